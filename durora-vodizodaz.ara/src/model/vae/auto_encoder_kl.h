// The KL autoencoder: the convolutional image autoencoder with a Gaussian
// latent of the Stable Diffusion generations and the later families that
// share its layout, and its runner with the latent conversions.
//
// One block tree covers latents of 4, 16 and 32 channels; the version
// chooses the configuration. The 32-channel families fold each 2×2 block of
// latent pixels into channels (channel 4c + 2·dy + dx), so their diffusion
// models see 128 channels at 1/16 of the image size, and normalise them
// with fixed per-channel statistics. Two properties come from the weight
// file itself: the decoder's base width (from "decoder.conv_in.weight") and
// whether the middle attention projects with linear layers or 1×1
// convolutions (each attention block follows its own "proj_out.weight").
#pragma once

#include "model/common/block.h"
#include "model/vae/vae.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

// The families whose autoencoder has 32 latent channels folded to 128.
bool kl_is_32_channel(ModelVersion version);
// The families with 16 latent channels and no quant convolutions.
bool kl_is_16_channel(ModelVersion version);

// The 128 per-channel means and standard deviations of the folded latent of
// every 32-channel family.
extern const float kKLLatentMean[128];
extern const float kKLLatentStd[128];

class KLEncoder : public DADEBlock {
  public:
    KLEncoder(int ch, std::vector<int> ch_mult, int num_res_blocks, int in_channels, int z_channels,
              bool double_z, bool linear_projection);
    // x [W, H, in_channels, N] -> [W / 2^(L-1), H / 2^(L-1), (double_z ? 2 : 1) z, N]
    virtual dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int              ch;
    std::vector<int> ch_mult;
    int              num_res_blocks;
    int              in_channels;
    int              z_channels;
    bool             double_z;
};

class KLDecoder : public DADEBlock {
  public:
    KLDecoder(int ch, int out_ch, std::vector<int> ch_mult, int num_res_blocks, int z_channels,
              bool linear_projection, bool video_decoder, int video_kernel_size);

    virtual std::shared_ptr<UnaryBlock> get_conv_out(int64_t in_channels, int64_t out_channels,
                                                     std::pair<int, int> kernel_size, std::pair<int, int> stride,
                                                     std::pair<int, int> padding);
    virtual std::shared_ptr<UnaryBlock> get_resnet_block(int64_t in_channels, int64_t out_channels);
    // z [W, H, z_channels, N] (N frames for the video decoder) -> pixels
    virtual dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * z);

    int              ch;
    int              out_ch;
    std::vector<int> ch_mult;
    int              num_res_blocks;
    int              z_channels;
    bool             video_decoder;
    int              video_kernel_size;
};

class AutoEncoderKLModel : public DADEBlock {
  public:
    // The map and prefix serve the decoder-width detection only.
    AutoEncoderKLModel(ModelVersion version, bool decode_only, bool linear_projection, bool video_decoder,
                       const TensorStorageMap & storage_map, const std::string & prefix);

    // The decoder width from "decoder.conv_in.weight" (its output channels
    // over the last multiplier); ch is left as it is when that fails.
    void               detect_decoder_ch(const TensorStorageMap & storage_map, const std::string & prefix, int & ch);
    static std::string get_tensor_name(const std::string & prefix, const std::string & name);

    // x [W, H, in_channels, N] -> the moments, or for the 32-channel
    // families the folded mean [W/16, H/16, 128, N].
    dade_tensor * encode(DADERunnerContext * ctx, dade_tensor * x);
    // z -> [W, H, out_channels, N]
    dade_tensor * decode(DADERunnerContext * ctx, dade_tensor * z);

    ModelVersion     version;
    bool             decode_only;
    bool             video_decoder;
    bool             use_quant_convs = true;
    int              embed_channels  = 4;
    int              latent_channels = 4;
    int              in_channels     = 3;
    int              out_channels    = 3;
    int              base_channels   = 128;
    std::vector<int> channel_multipliers = { 1, 2, 4, 4 };
    int              num_res_blocks      = 2;
    bool             double_latent       = true;
    int              decoder_channels    = 128;  // as detected
};

// Folds each 2×2 pixel block into channels: out[w, h, 4c + 2dy + dx, n] =
// x[2w + dx, 2h + dy, c, n]; W and H must be even.
dade_tensor * kl_fold_2x2(dade_context * ctx, dade_tensor * x);
// The exact inverse; the channels must be a multiple of 4.
dade_tensor * kl_unfold_2x2(dade_context * ctx, dade_tensor * x);

class AutoEncoderKL : public VAE {
  public:
    AutoEncoderKL(dade_backend * backend, const TensorStorageMap & storage_map, const std::string & prefix,
                  bool decode_only, bool video_decoder, ModelVersion version,
                  std::shared_ptr<DeviceResidencyManager> residency_manager);

    std::string       get_desc() override { return "vae"; }
    // Refuses, with an error line and an empty result, an encode on a
    // decode-only runner, a tensor of rank 0 or above 5, and inputs the
    // 32-channel fold cannot take.
    dv::Tensor<float> _compute(int n_threads, const dv::Tensor<float> & tensor, bool decode_graph) override;
    dade_cgraph *     build_graph(const dv::Tensor<float> & tensor, bool decode_graph);
    int               get_encoder_output_channels(int input_channels) override;
    dv::Tensor<float> vae_output_to_latents(const dv::Tensor<float> & moments, std::shared_ptr<RNG> rng) override;
    dv::Tensor<float> diffusion_to_vae_latents(const dv::Tensor<float> & latents) override;
    dv::Tensor<float> vae_to_diffusion_latents(const dv::Tensor<float> & latents) override;
    void              get_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;
    void              set_conv2d_scale(float scale) override;

    // The statistics shaped to broadcast along channel_dim; false after an
    // error line unless a 32-channel family's latent has 128 channels there.
    bool get_latents_mean_std(const dv::Tensor<float> & latents, int channel_dim, dv::Tensor<float> & mean,
                              dv::Tensor<float> & std);
    // mean + exp(0.5 · clamp(logvar, -30, 20)) · noise, one normal value per
    // element of the mean drawn in storage order.
    dv::Tensor<float> gaussian_latent_sample(const dv::Tensor<float> & moments, std::shared_ptr<RNG> rng);

    float              scale_factor = 1.0f;
    float              shift_factor = 0.0f;
    bool               decode_only;
    AutoEncoderKLModel model;
};
