// The MiniMax-H3 video autoencoder: a causal 3-D convolutional encoder
// (16 x 16 in space, 4 x in time, 24 latent channels) and a transformer
// decoder that turns every latent cell into a 4-frame, 16 x 16-pixel patch,
// with its rotary grid table, and the runner that normalises pixels and
// latents and decodes long latents in overlapping chunks.
//
// The one idea of the chunked decode: chunks of 7 latent frames start every
// 5; a chunk decodes to 28 frames of which 3..19 are its own and 23..27
// show the same video frames as 3..7 of the next chunk, into which they are
// cross-faded. Finished frames go to a sink in video order while the next
// chunk decodes (walk_chunks); at most one chunk step runs on a worker
// thread at a time, so the walk's state and the sink are never shared.
//
// The widths live in a dimensions record whose defaults are the published
// model's; the runner settles them from the stored shapes, so a small file
// builds the same tree at its small widths.
#pragma once

#include "model/common/dade_block.h"
#include "model/vae/vae.h"

#include <stdint.h>

#include <array>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace MiniMaxH3VAE {

struct Dims {
    int64_t          base_channels   = 128;                 // encoder level 0
    std::vector<int> multipliers     = { 1, 2, 2, 4, 4, 8 };  // per encoder level
    int64_t          norm_groups     = 32;
    int64_t          latent_channels = 24;
    int64_t          hidden          = 2048;  // decoder width
    int64_t          heads           = 32;    // of 64 values each
    int64_t          ffn             = 8192;  // gated width (w1 gives twice this)
    int              blocks          = 36;
    int64_t          registers       = 4;
};

// The widths the stored tensors declare under prefix, over the defaults:
// the encoder base from "encoder.conv_in.bias" (norm groups 32, or the base
// when it is below 32), the decoder width, heads, gated width, block count
// and register tokens from the decoder's tensors. A value the file does not
// hold keeps its default.
Dims settle_dims(const TensorStorageMap & storage_map, const std::string & prefix);

constexpr int64_t kHeadDim = 64;

// Conv3d with reflection pads of one pixel (repeated) in height and width
// and 2 * causal_time_pad zero frames before the first frame; no padding of
// its own.
class CausalConv3d : public Conv3d {
  public:
    CausalConv3d(int64_t in, int64_t out, Triple kernel, Triple stride, int causal_time_pad, int reflect_pad_h,
                 int reflect_pad_w);
    // x [W, H, T, C]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int causal_time_pad;
    int reflect_pad_h;
    int reflect_pad_w;
};

// GroupNorm frame by frame: statistics never mix frames.
class TemporalGroupNorm : public GroupNorm {
  public:
    TemporalGroupNorm(int64_t groups, int64_t channels) : GroupNorm(groups, channels, 1e-6f, true) {}
    // x [W, H, T, C * B]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

class ResnetBlock3D : public DADEBlock {
  public:
    ResnetBlock3D(int64_t in, int64_t out, int64_t groups);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int64_t in;
    int64_t out;
};

class Downsample3D : public DADEBlock {
  public:
    Downsample3D(int64_t in, int64_t out, int temporal, int spatial);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int spatial;
};

class Encoder : public DADEBlock {
  public:
    static constexpr int kSpatialDown[6]  = { 2, 2, 2, 2, 1, 1 };
    static constexpr int kTemporalDown[6] = { 1, 2, 2, 1, 1, 1 };

    explicit Encoder(const Dims & dims);
    // x [W, H, T, 3] -> [W / 16, H / 16, 1 + (T - 1) / 4, 2 * latent]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int levels;
};

class DecoderAttention : public DADEBlock {
  public:
    DecoderAttention(int64_t hidden, int64_t heads);
    // x [hidden, L], rope [2, 2, 24, L]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * rope);
    // Whether ZORV_VAE_NO_QKV_VIEWS is set (read once).
    static bool no_qkv_views();

    int64_t heads;
};

class DecoderFeedForward : public DADEBlock {
  public:
    DecoderFeedForward(int64_t hidden, int64_t ffn);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

class DecoderBlock : public DADEBlock {
  public:
    DecoderBlock(int64_t hidden, int64_t heads, int64_t ffn);
    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * rope);

    int64_t hidden;
};

class Decoder : public DADEBlock {
  public:
    explicit Decoder(const Dims & dims);
    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // x [w, h, t, latent], rope from build_rope(w, h, t) -> [16 w, 16 h, 4 t, 3]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * rope);

    Dims dims;
};

class MiniMaxH3VideoVAE : public DADEBlock {
  public:
    MiniMaxH3VideoVAE(bool decode_only, const Dims & dims);
    // pixels [W, H, T, 3] in 0..1 -> latents [W / 16, H / 16, 1 + (T - 1) / 4, latent]
    dade_tensor * encode(DADERunnerContext * ctx, dade_tensor * pixels, dade_tensor * image_mean,
                         dade_tensor * image_std);
    // latents [w, h, t, latent] -> pixels [16 w, 16 h, 4 t, 3] in 0..1
    dade_tensor * decode(DADERunnerContext * ctx, dade_tensor * latents, dade_tensor * rope,
                         dade_tensor * image_mean, dade_tensor * image_std);

    bool decode_only;
    Dims dims;
};

// The decoder's rotary table for one latent tile, kept until the tile size
// changes.
struct RopeGridCache {
    dv::Tensor<float>      table;
    std::array<int64_t, 3> key{ 0, 0, 0 };
    int64_t                builds = 0;

    const dv::Tensor<float> & get(const std::array<int64_t, 3> & k,
                                  const std::function<dv::Tensor<float>(int64_t, int64_t, int64_t)> & builder);
};

// The latent statistics by channel.
extern const float kLatentMean[24];
extern const float kLatentStd[24];

// The walk's form: from ZORV_VAE_NO_ASYNC_FRAMES (read once), or forced.
enum class WalkForm { kFromEnvironment, kSequential, kOverlapped };

class MiniMaxH3VideoVAERunner : public VAE {
  public:
    // (frames [W, H, n, C, N], index of the first, frames of the whole video) -> go on
    using Sink = std::function<bool(const dv::Tensor<float> &, int64_t, int64_t)>;

    MiniMaxH3VideoVAERunner(dade_backend * backend, const TensorStorageMap & storage_map, const std::string & prefix,
                            std::shared_ptr<DeviceResidencyManager> residency_manager, bool decode_only);

    std::string       get_desc() override { return "minimax_h3_video_vae"; }
    dv::Tensor<float> _compute(int n_threads, const dv::Tensor<float> & input, bool decode_graph) override;
    int  get_default_temporal_tile_frames(VAETemporalDirection) override { return 4; }
    int  get_encoder_output_channels(int) override { return 24; }
    dv_tiling_params_t resolve_tiling_params(dv_tiling_params_t tiling) override;

    using VAE::decode;
    using VAE::encode;
    dv::Tensor<float> encode(int n_threads, const dv::Tensor<float> & pixels, dv_tiling_params_t tiling, bool a,
                             bool b) override;
    dv::Tensor<float> decode(int n_threads, const dv::Tensor<float> & latents, dv_tiling_params_t tiling, bool a,
                             bool b, bool c, bool d) override;
    bool decode_frames(int n_threads, const dv::Tensor<float> & latents, dv_tiling_params_t tiling, const Sink & sink,
                       bool b, bool c, bool d);

    dv::Tensor<float> vae_output_to_latents(const dv::Tensor<float> & tensor, std::shared_ptr<RNG>) override {
        return tensor;
    }
    dv::Tensor<float> diffusion_to_vae_latents(const dv::Tensor<float> & latents) override;
    dv::Tensor<float> vae_to_diffusion_latents(const dv::Tensor<float> & latents) override;
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;
    void set_conv2d_scale(float) override {}

    // The refusal of an input the network cannot take (rank other than 4 or
    // 5, a batch other than 1, pixel sides under 32 when encoding), or empty.
    std::string refusal(const dv::Tensor<float> & input, bool decode_graph) const;

    // [W, H, C, N] -> [W, H, 1, C, N]; a 5-D tensor unchanged.
    static dv::Tensor<float> ensure_video_shape(const dv::Tensor<float> & tensor);
    // x followed by n copies of its last frame.
    static dv::Tensor<float> repeat_last_frame(const dv::Tensor<float> & x, int64_t n);
    // current with its first min(overlap, frames) frames faded from the end
    // of previous at weights k / K.
    static dv::Tensor<float> blend_temporal(const dv::Tensor<float> & previous, const dv::Tensor<float> & current,
                                            int64_t overlap);
    // The same fade written over current itself.
    static void              blend_temporal_in_place(const dv::Tensor<float> & previous, dv::Tensor<float> & current,
                                                     int64_t overlap);
    // The frames of the given ranges [first, end) (ascending, apart) of a
    // video, moved to the front of its own storage: no second copy of the
    // frames is made.
    static dv::Tensor<float> keep_frames(dv::Tensor<float> video,
                                         const std::vector<std::pair<int64_t, int64_t>> & ranges);
    // [2, 2, 24, W * H * T + 5]
    static dv::Tensor<float> build_rope(int64_t W, int64_t H, int64_t T);
    // Frames a latent of a frames hands on: 17 * ((a - 2) / 5) + 5, at least 1.
    static int64_t           frame_cap(int64_t latent_frames);

    // decode_chunk(chunk latents) -> frames (empty: failure); sink as above.
    // True when every chunk decoded and every sink call answered true.
    template <typename DecodeChunk, typename SinkFn>
    static bool walk_chunks(dv::Tensor<float> z, DecodeChunk && decode_chunk, SinkFn && sink,
                            WalkForm form = WalkForm::kFromEnvironment);
    static bool no_async_frames();

    bool              decode_only;
    MiniMaxH3VideoVAE network;
    dv::Tensor<float> image_mean;
    dv::Tensor<float> image_std;
    dv::Tensor<float> latents_mean;
    dv::Tensor<float> latents_std;
    RopeGridCache     rope_cache;

  private:
    // The walk over z with the base's decode per chunk, then runner_end
    // (also when the walk throws); the walk's answer.
    bool decode_chunked(int n_threads, const dv::Tensor<float> & z, dv_tiling_params_t tiling, const Sink & sink,
                        bool b, bool c, bool d);
};

// ---- the chunk walk ---------------------------------------------------------------

namespace detail {

// The state one walk's chunk steps share.
struct ChunkWalk {
    static constexpr int64_t kKeepStart = 3;
    static constexpr int64_t kKeepEnd   = 20;
    static constexpr int64_t kTailFrom  = 23;
    static constexpr int64_t kBlend     = 5;

    dv::Tensor<float> tail;
    int64_t           frame_cap = 0;
    int64_t           emitted   = 0;

    // The chunk's frames are taken over: the piece handed on is made in
    // their own storage, so a step holds one chunk plus the tail.
    template <typename SinkFn> bool step(dv::Tensor<float> decoded, const VAETemporalTile & chunk, SinkFn & sink) {
        if (decoded.dim() != 5) {
            return false;
        }
        const int64_t     F = decoded.shape(2);
        const int64_t     e = std::min(F, kKeepEnd);
        const int64_t     s = std::min(e, kKeepStart);
        // the last chunk hands on its tail frames after the piece; another
        // keeps them for the next chunk's blend
        const bool        has_tail = F >= kTailFrom + 1;
        dv::Tensor<float> next_tail;
        std::vector<std::pair<int64_t, int64_t>> ranges = { { s, e } };
        if (has_tail && chunk.last) {
            ranges.push_back({ kTailFrom, F });
        } else if (has_tail) {
            next_tail = dv::ops::slice(decoded, 2, kTailFrom, F);
        }
        dv::Tensor<float> piece = MiniMaxH3VideoVAERunner::keep_frames(std::move(decoded), ranges);
        if (!tail.empty()) {
            // the fade reaches the piece's own frames only (kBlend < kKeepEnd - kKeepStart)
            MiniMaxH3VideoVAERunner::blend_temporal_in_place(tail, piece, kBlend);
        }
        tail = std::move(next_tail);
        if (piece.empty() || piece.shape(2) == 0) {
            return false;
        }
        const int64_t remaining = frame_cap - emitted;
        const int64_t n         = std::min(remaining, piece.shape(2));
        if (n <= 0) {
            return true;
        }
        if (remaining < piece.shape(2)) {
            piece = MiniMaxH3VideoVAERunner::keep_frames(std::move(piece), { { 0, n } });
        }
        if (!sink(piece, emitted, frame_cap)) {
            return false;
        }
        emitted += n;
        return true;
    }
};

}  // namespace detail

template <typename DecodeChunk, typename SinkFn>
bool MiniMaxH3VideoVAERunner::walk_chunks(dv::Tensor<float> z, DecodeChunk && decode_chunk, SinkFn && sink,
                                          WalkForm form) {
    const int64_t a = z.shape(2);
    detail::ChunkWalk walk;
    walk.frame_cap = frame_cap(a);
    int64_t pad    = (5 - (a + 3) % 5) % 5;
    if (a + pad < 7) {
        pad += 5;
    }
    if (pad > 0) {
        z = repeat_last_frame(z, pad);
    }
    const int64_t             L    = z.shape(2);
    const VAETemporalTilePlan plan = make_vae_temporal_tile_plan(L, { 7, 2 });
    DADE_ASSERT(plan.tiles.size() == static_cast<size_t>((L - 2) / 5) &&
                "plan.tiles.size() == static_cast<size_t>(num_chunks)");
    const bool sequential = form == WalkForm::kSequential || (form == WalkForm::kFromEnvironment && no_async_frames());
    if (sequential) {
        for (const VAETemporalTile & chunk : plan.tiles) {
            dv::Tensor<float> decoded = decode_chunk(dv::ops::slice(z, 2, chunk.start, chunk.end));
            if (decoded.empty() || !walk.step(std::move(decoded), chunk, sink)) {
                return false;
            }
        }
        return true;
    }
    std::future<bool> pending;
    for (const VAETemporalTile & chunk : plan.tiles) {
        dv::Tensor<float> decoded;
        try {
            decoded = decode_chunk(dv::ops::slice(z, 2, chunk.start, chunk.end));
        } catch (...) {
            if (pending.valid()) {
                pending.wait();
            }
            throw;
        }
        if (decoded.empty()) {
            if (pending.valid()) {
                pending.wait();
            }
            return false;
        }
        if (pending.valid() && !pending.get()) {
            return false;
        }
        // the frames move into the step, so they are freed when it ends,
        // not when the next chunk's step replaces this one
        pending = std::async(std::launch::async, [&walk, &sink, chunk, frames = std::move(decoded)]() mutable {
            return walk.step(std::move(frames), chunk, sink);
        });
    }
    return pending.valid() ? pending.get() : true;
}

}  // namespace MiniMaxH3VAE
