// The LTX video autoencoder: its causal 3-D blocks, the encoder and decoder
// that read their block lists from the weight names, the root block with the
// per-channel latent statistics, and the runner with its streamed decode.
//
// A video is [W, H, T, C] (batch 1 folded into C). Every convolution pads
// time by repeating edge frames, never with zeros. The streamed decode cuts
// a long latent clip into temporal tiles, one graph each: every time-padded
// convolution of the decoder saves the input frames the next tile needs in
// front of its own input in a numbered slot of the runner cache, so a tile's
// front padding is the true preceding frame and the tiles' outputs simply
// concatenate. The slots are handed out in the fixed order in which a tile
// visits the convolutions (the count threaded through the cached forwards),
// which is the same in every tile.
//
// Widths come from the stored tensors' shapes; malformed weights (no
// encoder blocks in a version-1 file, channel counts that are not positive
// or do not divide, a last modulation table of the wrong length, more
// time-padded convolutions than slots) throw BlockLoadError naming the
// tensor, so the load fails instead of the process.
#pragma once

#include "model/common/dade_block.h"
#include "model/vae/ltx_vae.h"
#include "model/vae/vae.h"

#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace LTXVAE {

// Slots of the streamed decode's feature cache.
constexpr int kTemporalSlots = 128;
// "ltx_vae_temporal_feat:" + i.
std::string temporal_slot_name(int i);

using Slots = std::vector<dade_tensor *>;

// The state one tile threads through the decoder's cached forwards.
struct TileState {
    Slots & slots;  // kTemporalSlots entries: in, the previous tile's; out, this tile's
    int &   count;  // the next slot number
    int     start;  // the tile's first latent frame
    int     trim;   // this tile's overlap, in frames of the current layer
};

// A 3-D convolution whose time axis is padded with repeated edge frames:
// causal puts k - 1 copies of the first frame in front, otherwise (k - 1) / 2
// on each side. Triples are (time, height, width).
class CausalConv3d : public DADEBlock {
  public:
    using Triple = std::tuple<int, int, int>;
    CausalConv3d(int64_t in_channels, int64_t out_channels, int kernel_size = 3, Triple stride = { 1, 1, 1 },
                 int time_dilation = 1, bool bias = true, bool f32_accumulation = false);

    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, bool causal);
    // The front padding from this convolution's slot when the previous tile
    // left one; saves the frames the next tile needs (before its trim).
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, TileState & tile, bool causal);

    int time_kernel_size;
    int64_t in_channels;
    int64_t out_channels;
};

// Each position's channels over their root mean square (plus eps); no scale.
class PixelNorm3D : public UnaryBlock {
  public:
    explicit PixelNorm3D(float eps = 1e-8f) : eps(eps) {}
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    float eps;
};

class PixArtAlphaCombinedTimestepSizeEmbeddings : public DADEBlock {
  public:
    explicit PixArtAlphaCombinedTimestepSizeEmbeddings(int64_t width);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * timestep);

    int64_t width;
};

// norm, (modulation,) SiLU, conv, twice, plus the input. The conditioned
// block's "scale_shift_table" [C, 4] holds the bases of shift 1, scale 1,
// shift 2 and scale 2.
class ResnetBlock3D : public DADEBlock {
  public:
    ResnetBlock3D(int64_t channels, float eps, bool timestep_conditioning);
    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * temb, bool causal);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * temb, bool causal, TileState & tile);

    int64_t channels;
    bool    timestep_conditioning;

  private:
    template <typename Conv>
    dade_tensor * body(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * temb, Conv && conv);
};

class UNetMidBlock3D : public DADEBlock {
  public:
    UNetMidBlock3D(int64_t channels, int num_layers, bool timestep_conditioning);
    // A non-empty group marks each residual block's output as a cut point
    // group + ".res." + j.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timestep, bool causal,
                          const std::string & group);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timestep, bool causal,
                          TileState & tile);

    int64_t channels;
    int     num_layers;
    bool    timestep_conditioning;
};

// [W, H, T, in] -> [W / ss, H / ss, ceil((T + st - 1) / st), out]: the
// convolution's space-and-time-to-depth plus the averaged shortcut.
class SpaceToDepthDownsample : public DADEBlock {
  public:
    SpaceToDepthDownsample(int64_t in_channels, int64_t out_channels, int time_stride, int space_stride,
                           bool f32_accumulation);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, bool causal);

    int64_t in_channels;
    int64_t out_channels;
    int     time_stride;
    int     space_stride;
};

// [W, H, T, in] -> [W · ss, H · ss, T · st (less the first frame when st > 1
// and the tile starts the clip), in / r].
class DepthToSpaceUpsample : public DADEBlock {
  public:
    DepthToSpaceUpsample(int64_t in_channels, int time_stride, int space_stride, int reduction, bool residual);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, bool causal);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, bool causal, TileState & tile);

    int64_t in_channels;
    int     time_stride;
    int     space_stride;
    int     reduction;
    bool    residual;

  private:
    dade_tensor * rearrange(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * h, bool drop);
};

// Input channel ((o · st + pt) · ss + ph) · ss + pw goes to frame t · st + pt,
// row h · ss + ph, column w · ss + pw of channel o.
dade_tensor * depth_to_space_3d(dade_context * ctx, dade_tensor * x, int64_t channels, int time_stride,
                                int space_stride, bool drop_first_frame);

// "std-of-means" and "mean-of-means", 128 values each, broadcast per channel.
class PerChannelStatistics : public DADEBlock {
  public:
    PerChannelStatistics() = default;
    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // (x - mean) / std
    dade_tensor * normalize(DADERunnerContext * ctx, dade_tensor * x);
    // x · std + mean
    dade_tensor * un_normalize(DADERunnerContext * ctx, dade_tensor * x);

    static constexpr int64_t kChannels = 128;
};

// One down or up block as the weight names declare it.
struct BlockEntry {
    std::string kind;        // "res_x", "compress_{time,space,all}_res" (encoder), "compress_{time,space,all}" (decoder)
    int         layers = 0;  // residual blocks of a "res_x" entry
    int         factor = 1;  // the encoder's channel multiplier, the decoder's reduction
};

struct EncoderConfig {
    int64_t                 conv_in_channels = 0;  // C0
    std::vector<BlockEntry> blocks;
};

struct DecoderConfig {
    int64_t                 conv_in_channels = 0;  // C0
    std::vector<BlockEntry> blocks;
};

// The encoder's list read from the names under prefix + ".encoder.down_blocks.",
// the nine-entry default for a version-2 file without any.
EncoderConfig read_encoder_config(const TensorStorageMap & storage_map, const std::string & prefix, int version);
DecoderConfig read_decoder_config(const TensorStorageMap & storage_map, const std::string & prefix,
                                  int64_t base_channels = 128);

class Encoder : public DADEBlock {
  public:
    Encoder(int version, const TensorStorageMap & storage_map, const std::string & prefix, int patch_size,
            int64_t in_channels = 3, int64_t latent_channels = 128);
    // patchified pixels [W / p, H / p, T, 3 · p²] -> [w, h, t, 2 · L]: the L
    // means and L copies of the shared log-variance.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int     version;
    int     patch_size;
    int64_t in_channels;
    int64_t latent_channels;
    int     num_blocks = 0;
};

class Decoder : public DADEBlock {
  public:
    Decoder(int version, const TensorStorageMap & storage_map, const std::string & prefix, int patch_size,
            bool causal, bool timestep_conditioning, int64_t latent_channels = 128, int64_t base_channels = 128);
    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // latents [w, h, t, 128] -> [W / p, H / p, T, 3 · p²], cut points marked.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * z, dade_tensor * timestep);
    // The same for one tile, without cut points; tile.trim ends in output frames.
    dade_tensor * forward_tiled_frame(DADERunnerContext * ctx, dade_tensor * z, dade_tensor * timestep,
                                      TileState & tile);
    // The time-padded convolutions a tile visits: the slots it needs.
    int temporal_convolutions() const;
    // [i]: the frames past a frame of up block i's input (i = num_blocks:
    // of conv_out's input) that the rest of the decoder reads to compute it.
    std::vector<int> frames_read_ahead() const;
    // The frames a decode of latent_frames gives: each time expansion
    // doubles them less the first.
    int64_t output_frames(int64_t latent_frames) const;

    int     version;
    int     patch_size;
    bool    causal;
    bool    timestep_conditioning;
    int64_t latent_channels;
    int64_t base_channels;  // the channels entering conv_out (the last modulation's width)
    int     num_blocks = 0;
    // A tile drops the overlap frames no kept frame reads before each up
    // block (off: every overlap frame is computed through to the end).
    bool    drop_unread_frames = true;

  private:
    dade_tensor * scaled_timestep(DADERunnerContext * ctx, dade_tensor * timestep);
    dade_tensor * head(DADERunnerContext * ctx, dade_tensor * h, dade_tensor * timestep);
};

class VideoVAE : public DADEBlock {
  public:
    VideoVAE(int version, bool decode_only, bool timestep_conditioning, int patch_size,
             const TensorStorageMap & storage_map, const std::string & prefix, float decode_timestep = 0.05f);

    // pixels [W, H, T, 3] -> normalised latents [W / 32, H / 32, t, 128]
    dade_tensor * encode(DADERunnerContext * ctx, dade_tensor * x);
    // normalised latents -> pixels [W, H, T, 3]
    dade_tensor * decode(DADERunnerContext * ctx, dade_tensor * z, dade_tensor * timestep);
    // The frames a decode of latent_frames gives.
    int64_t       output_frames(int64_t latent_frames);
    // One tile of the streamed decode: its trailing overlap cut off.
    dade_tensor * decode_tiled_chunk(DADERunnerContext * ctx, dade_tensor * z, dade_tensor * timestep, Slots & slots,
                                     int start, int overlap, int & count);
    dade_tensor * normalize_latents(DADERunnerContext * ctx, dade_tensor * x);
    dade_tensor * un_normalize_latents(DADERunnerContext * ctx, dade_tensor * x);

    int   version;
    float decode_timestep;
    bool  timestep_conditioning;
    int   patch_size;
    bool  decode_only;
};

} // namespace LTXVAE

class LTXVideoVAE : public VAE {
  public:
    // Throws BlockLoadError for weights the model cannot be built from.
    LTXVideoVAE(dade_backend * backend, const TensorStorageMap & storage_map, const std::string & prefix,
                bool decode_only, ModelVersion version, std::shared_ptr<DeviceResidencyManager> residency_manager);

    std::string       get_desc() override { return "ltx_video_vae"; }
    dv::Tensor<float> _compute(int n_threads, const dv::Tensor<float> & tensor, bool decode_graph) override;
    dade_cgraph *     build_graph(const dv::Tensor<float> & tensor, bool decode_graph);
    bool              supports_temporal_tiling(VAETemporalDirection direction) override;
    dv::Tensor<float> _compute_temporal_tiled(int n_threads, const dv::Tensor<float> & tensor,
                                              VAETemporalDirection direction,
                                              const VAETemporalTilingConfig & config) override;
    // Tile by tile with the causal slots carried; empty on failure.
    dv::Tensor<float> decode_temporal_tiled_streaming(int n_threads, const dv::Tensor<float> & latents,
                                                      size_t rank, const VAETemporalTilingConfig & config);
    dade_cgraph *     build_temporal_tile_graph(const dv::Tensor<float> & latents, int start, int overlap);
    // Copies a tile graph's output frames y into out (made at the first
    // tile: total frames, rank dimensions) after the written ones.
    bool              place_tile_frames(dade_tensor * y, int64_t total, size_t rank, dv::Tensor<float> & out,
                                        int64_t & written);
    int               get_encoder_output_channels(int) override { return 256; }
    // The first 128 channels of a wider tensor, else a copy.
    dv::Tensor<float> vae_output_to_latents(const dv::Tensor<float> & tensor, std::shared_ptr<RNG> rng) override;
    dv::Tensor<float> diffusion_to_vae_latents(const dv::Tensor<float> & tensor) override { return tensor; }
    dv::Tensor<float> vae_to_diffusion_latents(const dv::Tensor<float> & tensor) override { return tensor; }
    void              get_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;
    void              set_conv2d_scale(float) override {}

    // The per-channel statistics alone, normalising or un-normalising; the
    // result has the rank of x, empty on failure.
    dv::Tensor<float> apply_latent_statistics(int n_threads, const dv::Tensor<float> & x, bool normalize);
    dade_cgraph *     build_latent_statistics_graph(const dv::Tensor<float> & x, bool normalize);

    int               ae_version            = 1;
    bool              timestep_conditioning = false;
    int               patch_size            = 4;
    bool              decode_only;
    dv::Tensor<float> decode_timestep;
    LTXVAE::VideoVAE  vae;
};
