// The LTX latent upsampler: a video latent [W, H, T, C] enlarged in latent
// space, without decoding it. A weight file holds one of three kinds:
//   - spatial x2: a 2-D convolution to four times the channels, then a 2x2
//     pixel shuffle of every frame;
//   - temporal x2: a 3-D convolution to twice the channels, then a frame
//     shuffle (the first frame dropped: T frames become 2T - 1);
//   - rational: a convolution, a pixel shuffle by num, a binomial blur and a
//     downsample by den, for a factor of num/den (3/2, say).
// Around the upsample sit residual blocks of 3-D convolutions and video
// group norms; the kind and the sizes are read from the tensor names and
// shapes. Every stage of the forward marks a graph cut, so the runner can
// run the graph in segments.
//
// Files that cannot be built are refused with a sentence, never an abort:
// an unbuildable configuration, and a file whose residual blocks the names
// do not hold one by one (a stray "res_blocks.99999999" would otherwise
// declare a hundred million blocks).
#pragma once

#include "core/runner.h"
#include "model/common/dade_block.h"
#include "model_io/tensor_storage.h"

#include <memory>
#include <string>
#include <vector>

namespace LTXVUpsampler {

struct LatentUpsamplerConfig {
    int64_t in_channels          = 128;
    int64_t mid_channels         = 1024;
    int32_t num_blocks_per_stage = 4;
    int32_t dims                 = 3;
    bool    spatial_upsample     = true;
    bool    temporal_upsample    = false;
    bool    rational_resampler   = false;
    float   spatial_scale        = 2.0f;
    int32_t spatial_num          = 2;
    int32_t spatial_den          = 1;
    int32_t temporal_up_factor   = 1;

    // Defaults for whatever the names under prefix do not show.
    static LatentUpsamplerConfig detect_from_weights(const TensorStorageMap & weights, const std::string & prefix);
};

// "unsupported LTX latent upsampler config: ..." for a configuration the
// block tree cannot be built from; empty when it can.
std::string config_refusal(const LatentUpsamplerConfig & config);

// Why the file under prefix does not hold the tree that config builds, in
// one sentence: its first and last convolutions, the norm, the upsample and
// every residual block, each with the channel counts the config implies;
// empty when it does.
std::string structure_refusal(const TensorStorageMap & weights, const std::string & prefix,
                              const LatentUpsamplerConfig & config);

class VideoGroupNorm : public DADEBlock {
  public:
    explicit VideoGroupNorm(int64_t channels) : num_channels(channels) {}
    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // x [W, H, T, C]: 32 groups of consecutive channels, each over every
    // position of every frame.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int32_t     num_groups = 32;
    int64_t     num_channels;
    float       eps = 1e-5f;
    std::string prefix;
};

class ResBlock : public DADEBlock {
  public:
    ResBlock(int64_t channels, int dims);
    // SiLU(norm2(conv2(SiLU(norm1(conv1(x))))) + x)
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

// [W, H, C r², N] -> [W r, H r, C, N]: input channel c r² + i r + j goes to
// column w r + j, row h r + i of channel c.
class PixelShuffleND : public UnaryBlock {
  public:
    explicit PixelShuffleND(int32_t factor) : upscale_factor(factor) {}
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
    int32_t       upscale_factor;
};

// [W, H, T, C r] -> [W, H, T r, C]: input channel c r + j of frame t goes to
// frame t r + j of channel c.
class TemporalPixelShuffleND : public UnaryBlock {
  public:
    explicit TemporalPixelShuffleND(int32_t factor) : upscale_factor(factor) {}
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
    int32_t       upscale_factor;
};

// The 5x5 binomial blur ((1 4 6 4 1) squared / 256) of every channel, with a
// stride: [W, H, C, N] -> [(W - 1) / s + 1, (H - 1) / s + 1, C, N]. The
// kernel is built here and uploaded into each graph; it is not a weight.
class BlurDownsample : public DADEBlock {
  public:
    BlurDownsample(int64_t channels, int32_t stride);
    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int64_t            channels;
    int32_t            stride;
    std::vector<float>       kernel_data;
    std::vector<dade_fp16_t> kernel_half;  // the same taps, for the patch-matrix form
    std::string              kernel_name;
};

class SpatialRationalResampler : public DADEBlock {
  public:
    SpatialRationalResampler(int64_t channels, int32_t num, int32_t den);
    // [W, H, T, C] -> [W num / den, H num / den, T, C]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int64_t channels;
    int32_t num;
    int32_t den;
};

class LatentUpsampler : public DADEBlock {
  public:
    // Throws BlockLoadError with config_refusal's sentence for a
    // configuration it cannot build.
    explicit LatentUpsampler(const LatentUpsamplerConfig & config);
    // x [W, H, T, in] -> [W', H', T', in]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    LatentUpsamplerConfig config;
};

// The classic road's runner over un-normalised latents: the block under its
// prefix, one graph per compute. Without a block (a refused configuration,
// logged) every compute answers empty.
class LatentUpsamplerRunner : public DADERunner {
  public:
    LatentUpsamplerRunner(dade_backend * backend, const TensorStorageMap & weights, const std::string & prefix,
                          std::shared_ptr<DeviceResidencyManager> manager);
    ~LatentUpsamplerRunner() override;

    std::string       get_desc() override { return "ltx_latent_upsampler"; }
    bool              has_block() const { return upsampler != nullptr; }
    void              get_param_tensors(std::map<std::string, dade_tensor *> & tensors);
    // latent [W, H, T, in] or [W, H, T, in, 1]; empty (logged) on refusal or
    // failure.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & latent);
    dade_cgraph *     build_graph(const dv::Tensor<float> & latent);

    LatentUpsamplerConfig            config;
    std::shared_ptr<LatentUpsampler> upsampler;
    std::string                      prefix;
};

}  // namespace LTXVUpsampler
