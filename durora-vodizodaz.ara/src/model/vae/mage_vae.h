// The MageVAE: the first stage of the Mage Flow family.
//
// The encoder maps an RGB image to 256 channels on a grid 16 times smaller
// (the mean and log-variance of a 128-channel Gaussian latent); the runner
// draws the latent from them. The decoder is a conditional pixel denoiser
// evaluated once, with zero noisy pixels and a zero timestep: a
// convolutional decoder turns the latent into 384 features per cell, a
// trunk of 21 DiCo blocks refines them, and a per-pixel network predicts
// each of a cell's 16 x 16 pixels from the cell's features, a position code
// and the (zero) noisy pixels. Decoding is one deterministic pass; only
// the latent sampling draws random numbers.
//
// Every width, depth, patch size and window is fixed: nothing is read from
// the weights to shape the model. The decoder attends inside 32 x 32
// windows of the latent grid, padded by repeating the last row and column.
// Inputs the graph cannot take (a rank outside 1-5, the wrong channel
// count, an image smaller than one 16 x 16 cell) and moments that cannot be
// split are refused with an error line and an empty result.
#pragma once

#include "model/common/dade_block.h"
#include "model/vae/vae.h"

#include <memory>
#include <string>
#include <vector>

namespace MageVAE {

class LayerNorm2d : public UnaryBlock {
  public:
    LayerNorm2d(int64_t channels, bool affine) : channels(channels), affine(affine) {}
    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t     channels;
    bool        affine;
    std::string prefix;
};

class EncoderDiCoBlock : public UnaryBlock {
  public:
    explicit EncoderDiCoBlock(int64_t channels);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
};

class TimestepEmbedder : public DADEBlock {
  public:
    TimestepEmbedder();
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * t);
};

class DiCoBlock : public DADEBlock {
  public:
    explicit DiCoBlock(int64_t channels);
    // x [W, H, C, N], c [C, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * c);

    int64_t channels;
};

class DConvEncoder : public UnaryBlock {
  public:
    DConvEncoder();
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
};

class MageResnetBlock : public UnaryBlock {
  public:
    explicit MageResnetBlock(int64_t channels);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
};

class MageAttnBlock : public UnaryBlock {
  public:
    MageAttnBlock(int64_t channels, int32_t window);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t channels;
    int32_t window;
};

class Decoder : public UnaryBlock {
  public:
    Decoder();
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * z) override;
};

class MLPResBlock : public DADEBlock {
  public:
    MLPResBlock();
    // x, y [32, P, T]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * y);
};

class DConvDenoiser : public DADEBlock {
  public:
    DConvDenoiser();
    // z [w, h, 128, N], pos [64, 256] -> [16w, 16h, 3, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * z, dade_tensor * pos);
};

class MageVAEModel : public DADEBlock {
  public:
    MageVAEModel();
    dade_tensor * encode(DADERunnerContext * ctx, dade_tensor * x);
    dade_tensor * decode(DADERunnerContext * ctx, dade_tensor * z, dade_tensor * pos);
};

// x with its last column repeated pad_w times, then its last row pad_h times.
dade_tensor * replicate_pad_right_bottom(dade_context * ctx, dade_tensor * x, int32_t pad_w, int32_t pad_h);

// The 16384 entries of the patch position table (256 rows of 64).
std::vector<float> patch_position_table();

class MageVAERunner : public VAE {
  public:
    MageVAERunner(dade_backend * backend, const TensorStorageMap & storage_map, const std::string & prefix,
                  std::shared_ptr<DeviceResidencyManager> residency_manager);

    std::string       get_desc() override { return "mage_vae"; }
    dv::Tensor<float> _compute(int n_threads, const dv::Tensor<float> & x, bool decode_graph) override;
    dade_cgraph *     build_graph(const dv::Tensor<float> & x, bool decode_graph);
    int               get_encoder_output_channels(int) override { return 256; }
    dv::Tensor<float> vae_output_to_latents(const dv::Tensor<float> & moments, std::shared_ptr<RNG> rng) override;
    dv::Tensor<float> diffusion_to_vae_latents(const dv::Tensor<float> & t) override { return t; }
    dv::Tensor<float> vae_to_diffusion_latents(const dv::Tensor<float> & t) override { return t; }
    void              get_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;
    void              set_conv2d_scale(float) override {}

    std::string refusal(const dv::Tensor<float> & x, bool decode_graph) const;

    MageVAEModel       model;
    std::vector<float> patch_table;
};

} // namespace MageVAE
