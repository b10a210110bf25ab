// The tiny autoencoders: small all-convolutional stand-ins for a family's
// full autoencoder, either as the engine's only first stage or as a
// decode-only preview beside the full one.
//
// The image one (TAESD) is three stages of residual blocks with 8x spatial
// scaling; its variants store latents 2x2 unshuffled (four times the
// channels at half the size) or read and write 2x2 unshuffled pixels with
// wider stages. The video one (TAEHV) adds a memory of the previous frame to
// each residual block, so it is causal in time, and grows or pools frames at
// the stages the version marks; the whole clip is one graph, each block
// reading its input shifted by one frame. Latents are the diffusion model's
// latents as they are: no scale or shift lies between the two.
//
// Both read and write pixels in [0, 1] (the base's range mapping is off)
// and clamp what they decode to that range, so that an 8-bit picture never
// wraps. Inputs a graph cannot take (a rank outside 1-5, a batch other than
// one clip for the video model, wrong latent channels, sides a patchify
// cannot split) are refused with an error line and an empty result before
// any graph is built.
//
// Conv2d_grouped is the grouped 2-D convolution the wide video decoder and
// the MageVAE use: one group is the plain convolution, one group per
// channel the depthwise kernel, anything else one convolution per group.
#pragma once

#include "model/common/dade_block.h"
#include "model/vae/vae.h"

#include <memory>
#include <string>
#include <utility>

// -- the grouped convolution --

// Geometry pairs are (height, width); x [W, H, in_channels, N].
class Conv2d_grouped : public UnaryBlock {
  public:
    Conv2d_grouped(int64_t in_channels, int64_t out_channels, int32_t groups, std::pair<int, int> kernel_size,
                   std::pair<int, int> stride = { 1, 1 }, std::pair<int, int> padding = { 0, 0 },
                   std::pair<int, int> dilation = { 1, 1 }, bool bias = true);

    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    std::string   get_desc() override { return "Conv2d_grouped"; }
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t             in_channels;
    int64_t             out_channels;
    int32_t             groups;
    std::pair<int, int> kernel_size;
    std::pair<int, int> stride;
    std::pair<int, int> padding;
    std::pair<int, int> dilation;
    bool                bias;
    float               scale = 1.0f;
    std::string         prefix;

  private:
    dade_tensor * plain(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * w, dade_tensor * b);
};

// -- pixel (un)shuffle --

// [W, H, C, N] -> [W/p, H/p, C·p·p, N]: channel c·p² + i·p + j holds channel
// c at row offset i, column offset j of each p×p cell. The fourth argument
// is accepted and ignored.
dade_tensor * patchify(dade_context * ctx, dade_tensor * x, int64_t p, int64_t b = 1);
// The exact inverse: [w, h, C, N] -> [p·w, p·h, C/(p·p), N]; b divides C.
dade_tensor * unpatchify(dade_context * ctx, dade_tensor * x, int64_t p, int64_t b = 1);

// -- the tiny image autoencoder --

class TAEBlock : public DADEBlock {
  public:
    TAEBlock(int64_t channels, bool use_pool);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int64_t channels;
    bool    use_pool;
};

class TinyDecoder : public UnaryBlock {
  public:
    TinyDecoder(int64_t latent_channels, bool latent_patchify, bool pixel_patchify);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * z) override;

    int64_t latent_channels;
    int64_t width;
    int64_t output_channels;
};

class TinyEncoder : public UnaryBlock {
  public:
    TinyEncoder(int64_t latent_channels, bool latent_patchify, bool pixel_patchify);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t input_channels;
    int64_t latent_channels;
    bool    pixel_patchify;
};

class TAESD : public DADEBlock {
  public:
    TAESD(bool decode_only, ModelVersion version);

    dade_tensor * decode(DADERunnerContext * ctx, dade_tensor * z);
    dade_tensor * encode(DADERunnerContext * ctx, dade_tensor * x);

    bool    decode_only;
    bool    latent_patchify = false;
    bool    pixel_patchify  = false;
    int64_t latent_channels = 4;
};

class TinyImageAutoEncoder : public VAE {
  public:
    TinyImageAutoEncoder(dade_backend * backend, const TensorStorageMap & storage_map, const std::string & prefix,
                         bool decode_only, ModelVersion version,
                         std::shared_ptr<DeviceResidencyManager> residency_manager);

    std::string       get_desc() override { return "taesd"; }
    dv::Tensor<float> _compute(int n_threads, const dv::Tensor<float> & x, bool decode) override;
    dade_cgraph *     build_graph(const dv::Tensor<float> & x, bool decode);
    int               get_encoder_output_channels(int input_channels) override;
    dv::Tensor<float> vae_output_to_latents(const dv::Tensor<float> & t, std::shared_ptr<RNG>) override { return t; }
    dv::Tensor<float> diffusion_to_vae_latents(const dv::Tensor<float> & t) override { return t; }
    dv::Tensor<float> vae_to_diffusion_latents(const dv::Tensor<float> & t) override { return t; }
    void              get_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;
    void              set_conv2d_scale(float) override {}

    // The failure line of an input the graph cannot take, or empty.
    std::string refusal(const dv::Tensor<float> & x, bool decode) const;

    TAESD taesd;
    bool  decode_only;
};

// -- the tiny video autoencoder --

// Activations [W, H, C, T]: frames outermost, one clip.
class MemBlock : public DADEBlock {
  public:
    MemBlock(int64_t channels, bool wide);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * past);

    int64_t channels;
    bool    wide;
};

class TGrow : public DADEBlock {
  public:
    TGrow(int64_t channels, int64_t stride);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int64_t channels;
    int64_t stride;
};

class TPool : public DADEBlock {
  public:
    TPool(int64_t channels, int64_t stride);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int64_t channels;
    int64_t stride;
};

// The version's settings of the tiny video autoencoder.
struct TAEHVConfig {
    int64_t latent_channels = 16;
    int     patch           = 1;
    bool    encoder_time_downscale[3] = { true, true, false };
    bool    decoder_time_upscale[3]   = { false, true, true };
};
TAEHVConfig taehv_config(ModelVersion version);

class TinyVideoDecoder : public DADEBlock {
  public:
    TinyVideoDecoder(const TAEHVConfig & config, bool wide_blocks);
    // z [w, h, Z, T] -> [8pw, 8ph, 3, F_up·T − F_up + 1]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * z);

    int64_t latent_channels;
    int64_t widths[4];
    int     patch;
    bool    time_upscale[3];
    int     frame_factor = 1;  // F_up
};

class TinyVideoEncoder : public DADEBlock {
  public:
    explicit TinyVideoEncoder(const TAEHVConfig & config);
    // x [W, H, 3, T], T a multiple of F_down -> [W/8p, H/8p, Z, T/F_down]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int64_t latent_channels;
    int     patch;
    bool    time_downscale[3];
    int     frame_factor = 1;  // F_down
};

class TAEHV : public DADEBlock {
  public:
    TAEHV(bool decode_only, ModelVersion version, bool wide_blocks);

    dade_tensor * decode(DADERunnerContext * ctx, dade_tensor * z);
    dade_tensor * encode(DADERunnerContext * ctx, dade_tensor * x);
    dade_tensor * encode_h3(DADERunnerContext * ctx, dade_tensor * x);

    // Versions whose host tensors put the frame axis before the channels.
    static bool frames_before_channels(ModelVersion version);

    bool         decode_only;
    ModelVersion version;
    bool         wide_blocks;
    TAEHVConfig  config;
};

class TinyVideoAutoEncoder : public VAE {
  public:
    TinyVideoAutoEncoder(dade_backend * backend, const TensorStorageMap & storage_map, const std::string & prefix,
                         bool decode_only, ModelVersion version,
                         std::shared_ptr<DeviceResidencyManager> residency_manager);

    std::string       get_desc() override { return "taehv"; }
    dv::Tensor<float> _compute(int n_threads, const dv::Tensor<float> & x, bool decode) override;
    dade_cgraph *     build_graph(const dv::Tensor<float> & x, bool decode);
    bool              supports_temporal_tiling(VAETemporalDirection direction) override;
    int               get_temporal_tile_output_scale(VAETemporalDirection direction) override;
    int               get_encoder_output_channels(int input_channels) override;
    dv::Tensor<float> vae_output_to_latents(const dv::Tensor<float> & t, std::shared_ptr<RNG>) override { return t; }
    dv::Tensor<float> diffusion_to_vae_latents(const dv::Tensor<float> & t) override { return t; }
    dv::Tensor<float> vae_to_diffusion_latents(const dv::Tensor<float> & t) override { return t; }
    void              get_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;
    void              set_conv2d_scale(float) override {}

    // Whether a tensor name holds the wide decoder's fourth convolution.
    static bool detect_wide_blocks(const TensorStorageMap & storage_map, const std::string & prefix);
    std::string refusal(const dv::Tensor<float> & x, bool decode) const;

    bool  decode_only;
    bool  wide_blocks;
    TAEHV taehv;
};
