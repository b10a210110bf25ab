// The Hunyuan video autoencoder: its blocks, encoder, decoder and runner.
//
// Activations are [W, H, T, C], one clip at a time. Every convolution is
// causal in time (the past side padded by repeating the first frame, or by
// the frames the previous decoding step carried over) and pads space by
// repeating edge pixels. Down- and up-sampling are 3-D pixel (un)shuffles
// with parameter-free shortcuts (a channel-group mean down, repeated
// channels up); the first frame of a clip takes a path of its own, so T
// frames map to 1 + (T - 1) / 2 down and back to 1 + 2 (T - 1) up.
//
// The decoder runs one latent frame per step inside one graph: each causal
// convolution pushes the last two frames of its padded input to a carry
// list, and the same convolution of the next step reads them back, in the
// fixed order in which a step meets its convolutions. Temporal tiles cut
// each step further, into one output frame at a time after the temporal
// up-samplings (frame steps, the same bits): a tile's graph then holds one
// full-resolution frame and the carried frames instead of a step's four
// frames. A causal convolution pads its input with one join in front (not
// one slice per frame), so the encoder's graph does not grow with the
// frame count; the runner still
// holds the encode graph to its node budget and refuses, naming the frame
// count, an encode that would exceed it.
//
// The widths are a configuration record: the runner builds the model's
// one configuration unless handed a narrower one (the tests' small
// models). Inputs the blocks' preconditions cannot take (sides that are
// not multiples of 16, frame counts other than 1 or 4k + 1 for an encode,
// a batch, the wrong channel count, a rank outside 1-5) are refused with an
// error line and an empty result before any graph is built.
#pragma once

#include "model/common/dade_block.h"
#include "model/vae/vae.h"
#include "model/vae/wan_vae.h"

#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace Hunyuan {

struct TemporalConvCarry {
    const std::vector<dade_tensor *> * input       = nullptr;
    std::vector<dade_tensor *> *       output      = nullptr;
    uint64_t                           input_index = 0;
    // When set, a pushed tensor joins this graph at once: it is then
    // computed as soon as its frames exist, and the padded input it copies
    // them from is freed after its own convolution instead of living until
    // the next step reads the copy.
    dade_cgraph * graph = nullptr;

    void push(dade_tensor * t) {
        if (output != nullptr) {
            output->push_back(t);
            if (graph != nullptr) {
                dade_build_forward_expand(graph, t);
            }
        }
    }
};

class CausalConv3d : public DADEBlock {
  public:
    using Triple = std::tuple<int, int, int>;
    CausalConv3d(int64_t in_channels, int64_t out_channels, Triple kernel_size, Triple stride = { 1, 1, 1 },
                 Triple padding = { 0, 0, 0 }, Triple dilation = { 1, 1, 1 }, bool bias = true);
    // x [W, H, T, in] -> [W, H, T, out]; carry may be null.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, TemporalConvCarry * carry);

    int64_t in_channels;
    int64_t out_channels;
    Triple  kernel_size;
};

class ResnetBlock : public UnaryBlock {
  public:
    ResnetBlock(int64_t in_channels, int64_t out_channels);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, TemporalConvCarry * carry);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override { return forward(ctx, x, nullptr); }

    int64_t in_channels;
    int64_t out_channels;
};

// Single-head attention over every position of every frame.
class AttnBlock : public UnaryBlock {
  public:
    explicit AttnBlock(int64_t channels);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t channels;
};

class Downsample : public DADEBlock {
  public:
    Downsample(int64_t in_channels, int64_t out_channels, bool temporal);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int64_t in_channels, out_channels;
    int     factor_t, factor_s, factor;
    int64_t group_size;
};

class Upsample : public DADEBlock {
  public:
    Upsample(int64_t in_channels, int64_t out_channels, bool temporal);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, TemporalConvCarry * carry);
    // [W, H, T, C·ft·fs·fs] -> [W·fs, H·fs, T·ft, C]; B is always 1.
    static dade_tensor * _pixel_shuffle_3d(dade_context * ctx, dade_tensor * x, int factor_t, int factor_s,
                                           int64_t B);

    int64_t in_channels, out_channels;
    int     factor_t, factor_s, factor;
    int64_t repeats;
};

class DownBlock : public UnaryBlock {
  public:
    DownBlock(int64_t in, int64_t out, int blocks_n, int64_t down_out, bool temporal);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int     n;
    int64_t d;
};

class UpBlock : public UnaryBlock {
  public:
    UpBlock(int64_t in, int64_t out, int blocks_n, int64_t up_out, bool temporal);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, TemporalConvCarry * carry);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override { return forward(ctx, x, nullptr); }

    int     n;
    int64_t u;
};

class MidBlock : public UnaryBlock {
  public:
    MidBlock(int64_t channels, int layers, bool attention);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int  m;
    bool attention;
};

// [W, H, T, C] -> [W/fs, H/fs, T/ft, C·ft·fs·fs], channel ((dt·fs + dy)·fs + dx)·C + c.
dade_tensor * pixel_unshuffle_3d(dade_context * ctx, dade_tensor * x, int factor_t, int factor_s);
// Output channel j the mean of input channels j·g .. j·g + g − 1.
dade_tensor * mean_channel_groups(dade_context * ctx, dade_tensor * x, int64_t group_size);
// Output channel j = input channel j / r, shaped [width, height, frames, C·r].
dade_tensor * repeat_interleave_channels(dade_context * ctx, dade_tensor * x, int64_t repeats, int64_t width,
                                         int64_t height, int64_t frames);

class Encoder : public DADEBlock {
  public:
    Encoder(int64_t in_channels, int64_t z_channels, std::vector<int64_t> block_out_channels, int blocks_per_stage,
            int spatial_ratio, int temporal_ratio, bool match);
    // x [W, H, T, 3] -> the mean [W/16, H/16, 1 + (T − 1)/4, z]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int64_t              z_channels;
    std::vector<int64_t> block_out_channels;
    int                  stages = 0;
};

class Decoder : public DADEBlock {
  public:
    Decoder(int64_t z_channels, int64_t out_channels, std::vector<int64_t> block_out_channels, int blocks_per_stage,
            int spatial_ratio, int temporal_ratio, bool match);
    // z [w, h, t, z] -> [16w, 16h, 1 + 4 (t − 1), 3]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * z);

    int64_t              z_channels;
    std::vector<int64_t> block_out_channels;
    int64_t              repeat;
    int                  stages = 0;
    // The leading stages through the last one that up-samples in time.
    int temporal_stages = 0;
    // Frame steps: inside each latent step, the stages after the temporal
    // ones, the output norm and the output convolution run one output
    // frame at a time, every causal convolution carrying its two past
    // frames from frame to frame as it does from step to step. Those stages
    // treat frames alone but for that carry, so the values are the same
    // bits, while the largest activations (the full-resolution patch
    // matrices) span one frame instead of a step's four. With ctx->gf set
    // the carried frames and each frame's output also join that graph as
    // they are made, so that it computes and frees them in that order.
    bool frame_steps = false;
};

// The encoder's and the decoder's block output channels.
struct HunyuanVAEConfig {
    std::vector<int64_t> encoder_channels = { 128, 256, 512, 1024, 1024 };
    std::vector<int64_t> decoder_channels = { 1024, 1024, 512, 256, 128 };
};

constexpr float kHunyuanLatentScale = 1.03682f;

class HunyuanVideoVAERunner : public VAE {
  public:
    HunyuanVideoVAERunner(dade_backend * backend, const TensorStorageMap & storage_map, const std::string & prefix,
                          bool decode_only, ModelVersion version,
                          std::shared_ptr<DeviceResidencyManager> residency_manager,
                          const HunyuanVAEConfig & config = HunyuanVAEConfig{});

    std::string       get_desc() override { return "hunyuan_video_vae"; }
    dv::Tensor<float> _compute(int n_threads, const dv::Tensor<float> & x, bool decode_graph) override;
    dade_cgraph *     build_graph(const dv::Tensor<float> & z, bool decode_graph);
    bool              supports_temporal_tiling(VAETemporalDirection direction) override;
    int               get_temporal_tile_output_scale(VAETemporalDirection) override { return 4; }
    // The base's blended tiles, each tile decoded in frame steps: the road
    // that exists to bound a decode's memory takes the lean graph, while a
    // whole decode keeps its steps of one latent frame.
    dv::Tensor<float> _compute_temporal_tiled(int n_threads, const dv::Tensor<float> & x,
                                              VAETemporalDirection            direction,
                                              const VAETemporalTilingConfig & config) override;
    int               get_encoder_output_channels(int) override { return 32; }
    dv::Tensor<float> vae_output_to_latents(const dv::Tensor<float> & t, std::shared_ptr<RNG>) override { return t; }
    dv::Tensor<float> diffusion_to_vae_latents(const dv::Tensor<float> & t) override;
    dv::Tensor<float> vae_to_diffusion_latents(const dv::Tensor<float> & t) override;
    void              get_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;
    void              set_conv2d_scale(float) override {}

    std::string refusal(const dv::Tensor<float> & x, bool decode_graph) const;

    bool    decode_only;
    Encoder encoder;
    Decoder decoder;
    // The encode graph's node budget (a test lowers it).
    size_t  encode_node_budget = 65536;

  private:
    std::string budget_failure;
};

} // namespace Hunyuan
