// The WAN video autoencoder: its blocks, its model and its runner.
//
// A video [W, H, T, C] is processed causally in chunks: the first frame
// alone, then groups of four frames (encode) or one latent frame at a time
// (decode), all built into one graph. Every causal convolution keeps the
// last two frames of its input in a slot of the model's feature cache, so
// the next chunk's convolution sees exactly the frames a convolution over
// the whole video would see. The slots are assigned by the fixed order in
// which a chunk visits the convolutions (the cursor feat_idx, reset for
// every chunk). The runner decodes long videos in temporal tiles that carry
// those slots from one tile's graph to the next through the runner cache,
// so tile after tile equals one whole decode.
//
// One model serves four configurations chosen by the version (the WAN 2.1
// layout with 16 latent channels, the WAN 2.2 TI2V layout with 48 and a 2×2
// patchify, the five-stage Qwen Image 2.1 layout with 64), each with causal
// 3-D or frame-wise 2-D convolutions as the weight file holds them. The
// widths live in a configuration record the version fills; the runner takes
// the encoder's and decoder's base widths from the stored tensors' shapes,
// so a small file builds the same tree at its small widths.
#pragma once

#include "model/common/dade_block.h"
#include "model/vae/vae.h"

#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace WAN {

// Frames a cached convolution keeps for the next chunk.
constexpr int CACHE_T = 2;

using FeatCache = std::vector<dade_tensor *>;

namespace detail {

// The child block of that name, as the class it was built as (the blocks'
// and the model's sources take it with `using detail::child`).
template <typename B> B & child(DADEBlock & parent, const std::string & key) {
    return *std::static_pointer_cast<B>(parent.blocks.at(key));
}

}  // namespace detail

// A causal 3-D convolution: zeros (or the cached frames) in front of the
// time axis only. Geometry triples are (time, height, width).
class CausalConv3d : public DADEBlock {
  public:
    using Triple = std::tuple<int, int, int>;
    CausalConv3d(int64_t in_channels, int64_t out_channels, Triple kernel_size, Triple stride = { 1, 1, 1 },
                 Triple padding = { 0, 0, 0 }, Triple dilation = { 1, 1, 1 }, bool bias = true);

    // A stored time kernel of 1 makes the block per-frame.
    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // x [W, H, T, in_channels]; cache_x (may be null) the frames before x.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * cache_x);

    int64_t in_channels;
    int64_t out_channels;
    Triple  kernel_size;
    Triple  stride;
    Triple  padding;
    Triple  dilation;
    bool    bias;
    float   scale = 1.0f;
};

// A 2-D convolution of every frame on its own: [W, H, T, C] in and out.
class Conv2dBut3d : public Conv2d {
  public:
    using Conv2d::Conv2d;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
};

// x / sqrt(mean of squares over the channels + 1e-12) · gamma.
class RMS_norm : public UnaryBlock {
  public:
    explicit RMS_norm(int64_t dim) : dim(dim) {}
    // gamma takes the stored shape when the file holds it.
    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t dim;
};

class ResidualBlock : public DADEBlock {
  public:
    ResidualBlock(int64_t in_dim, int64_t out_dim, bool conv_2d_mode);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, int64_t b, FeatCache & feat_cache, int & feat_idx);

    int64_t in_dim;
    int64_t out_dim;
    bool    conv_2d_mode;
};

// Single-head attention over the positions of each frame.
class AttentionBlock : public DADEBlock {
  public:
    explicit AttentionBlock(int64_t dim);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, int64_t b);

    int64_t dim;
};

// "upsample2d", "upsample3d", "downsample2d", "downsample3d" or "none".
class Resample : public DADEBlock {
  public:
    Resample(int64_t dim, const std::string & mode, bool wan22_layout, bool conv_2d_mode);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, int64_t b, FeatCache & feat_cache, int & feat_idx,
                          int chunk_idx);

    int64_t     dim;
    std::string mode;
};

// Space-and-time-to-depth, then the mean of each group of expanded channels.
class AvgDown3D : public DADEBlock {
  public:
    AvgDown3D(int64_t in_channels, int64_t out_channels, int factor_t, int factor_s);
    // x [W, H, T, in] -> [W / fs, H / fs, ceil(T / ft), out]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, int64_t B);

    int64_t in_channels;
    int64_t out_channels;
    int     factor_t;
    int     factor_s;
    int     factor;
    int64_t group_size;
};

// Each channel repeated, then depth-to-space-and-time.
class DupUp3D : public DADEBlock {
  public:
    DupUp3D(int64_t in_channels, int64_t out_channels, int factor_t, int factor_s);
    // x [W, H, T, in] -> [W · fs, H · fs, T · ft (less ft - 1 for the first chunk), out]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, bool first_chunk, int64_t B);

    int64_t in_channels;
    int64_t out_channels;
    int     factor_t;
    int     factor_s;
    int     factor;
    int64_t repeats;
};

class Down_ResidualBlock : public DADEBlock {
  public:
    Down_ResidualBlock(int64_t in_dim, int64_t out_dim, int mult, bool temporal_down, bool down_flag,
                       bool conv_2d_mode);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, int64_t b, FeatCache & feat_cache, int & feat_idx,
                          int chunk_idx);

    int  mult;
    bool down_flag;
};

class Up_ResidualBlock : public DADEBlock {
  public:
    Up_ResidualBlock(int64_t in_dim, int64_t out_dim, int mult, bool temporal_up, bool up_flag, bool conv_2d_mode);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, int64_t b, FeatCache & feat_cache, int & feat_idx,
                          int chunk_idx);

    int  mult;
    bool up_flag;
};

// The cached convolution step: the convolution with the slot at feat_idx,
// which then holds the last CACHE_T frames of x; feat_idx advances.
// A k×k (k×k×k causal) convolution of stride 1 and "same" padding: frame-wise
// in the 2-D mode, causal otherwise.
std::shared_ptr<DADEBlock> conv_block(int64_t in, int64_t out, int k, bool conv_2d_mode);

dade_tensor * cached_conv(DADERunnerContext * ctx, CausalConv3d & conv, dade_tensor * x, FeatCache & feat_cache,
                          int & feat_idx);

class Encoder3d : public DADEBlock {
  public:
    Encoder3d(int64_t dim, int64_t z_out, int64_t in_channels, std::vector<int> dim_mult, int num_res_blocks,
              std::vector<bool> temporal_downsample, bool wan22_layout, bool conv_2d_mode);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, int64_t b, FeatCache & feat_cache, int & feat_idx,
                          int chunk_idx);

    std::vector<int64_t> dims;
    int                  num_res_blocks;
    int                  stage_blocks = 0;  // children "downsamples.<k>"
    bool                 wan22_layout;
    bool                 conv_2d_mode;
};

class Decoder3d : public DADEBlock {
  public:
    Decoder3d(int64_t dim, int64_t z_dim, int64_t out_channels, std::vector<int> dim_mult, int num_res_blocks,
              std::vector<bool> temporal_upsample, bool wan22_layout, bool conv_2d_mode);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, int64_t b, FeatCache & feat_cache, int & feat_idx,
                          int chunk_idx);

    std::vector<int64_t> dims;
    int                  stage_blocks = 0;  // children "upsamples.<k>"
    bool                 wan22_layout;
    bool                 conv_2d_mode;
};

// The widths and lists of one configuration.
struct WanVAEConfig {
    bool              wan22_layout   = false;
    int64_t           image_channels = 3;
    int               patch_size     = 1;
    int64_t           dim            = 96;
    int64_t           dec_dim        = 96;
    int64_t           z_dim          = 16;
    std::vector<int>  dim_mult       = { 1, 2, 4, 4 };
    int               num_res_blocks = 2;
    std::vector<bool> temporal_upsample   = { true, true, false };
    std::vector<bool> temporal_downsample = { false, true, true };
    bool              conv_2d_mode    = false;
    bool              conv_scale      = false;  // every convolution at scale 1/128
    int               dec_cache_slots = 33;
    int               enc_cache_slots = 28;
};

// The version's configuration; dim and dec_dim above 0 replace its widths.
WanVAEConfig wan_vae_config(ModelVersion version, bool conv_2d_mode, int64_t dim = 0, int64_t dec_dim = 0);

class WanVAE : public DADEBlock {
  public:
    WanVAE(bool decode_only, ModelVersion version, bool conv_2d_mode);
    WanVAE(bool decode_only, const WanVAEConfig & config);

    // x [W, H, T, image channels before patchify] -> the mean [W', H', T', z_dim].
    dade_tensor * encode(DADERunnerContext * ctx, dade_tensor * x, int64_t b);
    // z [W', H', T', z_dim] -> frames [W, H, 1 + 2^u (T' - 1), channels].
    dade_tensor * decode(DADERunnerContext * ctx, dade_tensor * z, int64_t b);
    // The frames of latent frames chunk_start onward, with the decoder cache
    // as the caller left it; the cache stays filled.
    dade_tensor * decode_tiled_chunk(DADERunnerContext * ctx, dade_tensor * z, int64_t chunk_start, int64_t b);
    void          clear_cache();

    // [W, H, T, C] -> [W / p, H / p, T, p·p·C], channel c·p·p + (w mod p)·p + (h mod p).
    static dade_tensor * patchify(dade_context * ctx, dade_tensor * x, int64_t patch_size, int64_t b);
    static dade_tensor * unpatchify(dade_context * ctx, dade_tensor * x, int64_t patch_size, int64_t b);

    WanVAEConfig config;
    bool         wan22_layout;
    bool         decode_only;
    int64_t      image_channels;
    int          patch_size;
    int64_t      dim;
    int64_t      dec_dim;
    int64_t      z_dim;
    bool         conv_2d_mode;
    int          dec_cache_slots;
    int          dec_feat_idx = 0;
    FeatCache    dec_feat_cache;
    int          enc_cache_slots;
    int          enc_feat_idx = 0;
    FeatCache    enc_feat_cache;

  private:
    dade_tensor * one_by_one(DADERunnerContext * ctx, const std::string & key, dade_tensor * x);
};

// The latent statistics of 16, 48 and 64 channels.
extern const float kWanLatentMean16[16];
extern const float kWanLatentStd16[16];
extern const float kWanLatentMean48[48];
extern const float kWanLatentStd48[48];
extern const float kWanLatentMean64[64];
extern const float kWanLatentStd64[64];

// Widths replacing the version's (0: the version's).
struct WanVAEWidths {
    int64_t dim     = 0;
    int64_t dec_dim = 0;
};

class WanVAERunner : public VAE {
  public:
    WanVAERunner(dade_backend * backend, const TensorStorageMap & storage_map, const std::string & prefix,
                 bool decode_only, ModelVersion version, std::shared_ptr<DeviceResidencyManager> residency_manager);

    std::string       get_desc() override { return "wan_vae"; }
    // Refuses, with an error line and an empty result, an encode on a
    // decode-only runner, a rank outside 1-5, a batch other than 1 and the
    // cases the model leaves unsettled.
    dv::Tensor<float> _compute(int n_threads, const dv::Tensor<float> & tensor, bool decode_graph) override;
    dade_cgraph *     build_graph(const dv::Tensor<float> & tensor, bool decode_graph);
    bool              supports_temporal_tiling(VAETemporalDirection direction) override;
    int64_t           max_graph_decode_latent_frames() const override;
    int64_t           max_graph_encode_frames() const override;
    uint64_t          decode_activation_bytes(int64_t out_w, int64_t out_h, int64_t latent_frames) const override;
    int               get_temporal_tile_output_scale(VAETemporalDirection direction) override;
    // Decode only: tiles without overlap, the causal caches carried.
    dv::Tensor<float> _compute_temporal_tiled(int n_threads, const dv::Tensor<float> & z,
                                              VAETemporalDirection direction,
                                              const VAETemporalTilingConfig & config) override;
    dade_cgraph *     build_temporal_tile_graph(const dv::Tensor<float> & z_tile, int64_t chunk_start);
    int               get_encoder_output_channels(int input_channels) override;
    dv::Tensor<float> vae_output_to_latents(const dv::Tensor<float> & tensor, std::shared_ptr<RNG> rng) override;
    // False after an error line for a channel count without statistics.
    bool              get_latents_mean_std(const dv::Tensor<float> & latents, dv::Tensor<float> & mean,
                                           dv::Tensor<float> & std);
    dv::Tensor<float> diffusion_to_vae_latents(const dv::Tensor<float> & latents) override;
    dv::Tensor<float> vae_to_diffusion_latents(const dv::Tensor<float> & latents) override;
    void              get_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;
    void              set_conv2d_scale(float) override {}

    // The 2-D mode test on the stored "decoder.conv1.weight".
    static bool         detect_conv_2d_mode(const TensorStorageMap & storage_map, const std::string & prefix);
    // The base widths the stored tensors declare: the encoder's from the
    // bias of its first convolution (dims[0] = dim), the decoder's from the
    // gamma of its last norm (dim · dim_mult[0]); 0 where the file holds
    // no such tensor, or one whose size the configuration cannot take or
    // that is past 65536 channels.
    static WanVAEWidths detect_widths(const TensorStorageMap & storage_map, const std::string & prefix,
                                      const WanVAEConfig & config);

    float  scale_factor = 1.0f;
    bool   decode_only;
    WanVAE ae;

  private:
    // The failure line of an input the graph cannot take, or empty.
    std::string refusal(const dv::Tensor<float> & tensor, bool decode_graph) const;
    dade_tensor * input_tensor(const dv::Tensor<float> & tensor);
};

} // namespace WAN
