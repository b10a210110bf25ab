// The LTX audio-video classic runner: the packed latent split and merged,
// the host rotary tables of one geometry (kept while it stays), the text
// contexts prepared for both streams, and one graph over the whole model.
#include "model/diffusion/ltxv/ltxav_runner.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "core/log.h"
#include "model/diffusion/ltxv/ltxv_rope.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace LTXV {

namespace {

using ll = long long;

// Shortens the refusal messages below, which are built by joining strings and numbers.
std::string num(int64_t v) {
    return std::to_string(v);
}

// The floats of a table of `tokens` tokens (at most kMaxTableRows) whose
// rows of all heads hold `pairs` rotations per token: tokens · pairs · 4,
// or -1 past the cap or out of 64 bits.
int64_t table_floats(int64_t tokens, int64_t pairs) {
    int64_t n = 0;
    // The order of the tests matters: the second multiplication reads the n that the first one
    // wrote, and is reached only if that one did not overflow. 1000 tokens of 2048 pairs give
    // 2,048,000 rotations and then 8,192,000 floats, four for each 2 x 2 matrix.
    if (tokens < 0 || tokens > kMaxTableRows || pairs < 0 || __builtin_mul_overflow(tokens, pairs, &n) ||
        __builtin_mul_overflow(n, int64_t(4), &n)) {
        return -1;
    }
    return n;
}

// The connector table's length for L context tokens: whole register tiles
// covering max(L, 1024).
int64_t connector_length(int64_t tokens, int64_t registers) {
    // A register count of zero or less is treated as 1, so the rounding below never divides by
    // zero.
    const int64_t r = std::max<int64_t>(registers, 1);
    // Rounds up to a multiple of r. With 128 registers, 77 tokens give 1024, which is 8 tiles
    // already, while 1100 tokens give (1100 + 127) / 128 = 9 tiles, or 1152.
    return (std::max<int64_t>(tokens, 1024) + r - 1) / r * r;
}

// How a context [D, L] becomes the two streams' contexts, decided on the
// host so that the tables built and the graph's path agree.
struct ContextPlan {
    bool    split     = false;  // two column ranges
    bool    raw       = false;  // split slices used as they are
    int64_t video_at  = 0, video_width = 0;
    int64_t audio_at  = 0, audio_width = 0;
    bool    video_connector = false, audio_connector = false;
    int64_t video_out = 0, audio_out = 0;  // widths the blocks receive
};

// Works on widths alone and touches no tensor data, so compute can call it to size the connector
// tables and preprocess_contexts can call it again while building the graph. Both must pass the
// same arguments, or a connector could be planned for which no table was built.
ContextPlan plan_contexts(const LTXAVConfig & c, bool has_caption, bool has_audio_caption, int64_t D, int64_t L,
                          bool has_audio) {
    ContextPlan p;
    // A context as wide as both attention widths together holds the video columns first and the
    // audio columns after them: widths of 4096 and 2048 make D = 6144, with audio starting at
    // column 4096. This test comes before the caption one and so wins if both widths happen to
    // match. From 1024 tokens on the slices are raw and skip projections and connectors.
    if (D == c.cross_attention_dim + c.audio_cross_attention_dim) {
        p       = { true, L >= 1024, 0, c.cross_attention_dim, c.cross_attention_dim, c.audio_cross_attention_dim };
    } else if (D == 2 * c.caption_channels) {
        // Two caption-wide halves side by side: with caption_channels 3840 and D = 7680, video
        // takes columns 0 to 3839 and audio 3840 to 7679.
        p.split = true;
        p.video_width = p.audio_width = c.caption_channels;
        p.audio_at                    = c.caption_channels;
    } else {
        // Any other width is not split, and both streams start from the whole context.
        p.video_width = p.audio_width = D;
    }
    // From here v and a follow the width of each context through the same steps, in the same
    // order, as preprocess_contexts applies to the tensors.
    int64_t v = p.video_width, a = p.audio_width;
    if (!p.raw) {
        // This flag sets whether the projection comes ahead of the connector or after it. It
        // matters for the width tests: a connector runs only if its own dimension equals the width
        // that reaches it, which is the projected width in the first case and the unprojected one
        // in the second.
        const bool before = c.caption_projection_norm_linear;
        if (before && has_caption && v == c.caption_channels) {
            v = c.hidden_size;
        }
        if (before && has_audio && has_audio_caption && a == c.caption_channels) {
            a = c.audio_hidden_size;
        }
        p.video_connector = c.has_video_connector && v == c.video_connector_dim;
        p.audio_connector = has_audio && c.has_audio_connector && a == c.audio_connector_dim;
        if (!before && has_caption && v == c.caption_channels) {
            v = c.hidden_size;
        }
        if (!before && has_audio && has_audio_caption && a == c.caption_channels) {
            a = c.audio_hidden_size;
        }
    }
    p.video_out = v;
    // Without audio the second context returned by the graph is the video one, so its width is
    // reported here too.
    p.audio_out = has_audio ? a : v;
    return p;
}

// Rejects NaN as well as both infinities. An empty tensor passes, so callers test for emptiness
// themselves.
bool finite_values(const dv::Tensor<float> & t) {
    for (int64_t i = 0; i < t.numel(); ++i) {
        if (!std::isfinite(t.data()[i])) {
            return false;
        }
    }
    return true;
}

// Extents past the first `keep` that are all 1.
bool trailing_ones(const dv::Tensor<float> & t, size_t keep) {
    // A tensor with `keep` or fewer extents passes, since the loop then has nothing to look at;
    // the callers bound the number of extents separately.
    for (size_t i = keep; i < size_t(t.dim()); ++i) {
        if (t.shape(int64_t(i)) != 1) {
            return false;
        }
    }
    return true;
}

} // namespace

// Builds the connectors' table: each position is scaled to a signed fraction, multiplied by a
// geometric ladder of frequencies, and turned into rotation matrices, one row per position and
// head. The unnamed last argument has no effect.
std::vector<float> build_1d_rope_matrix(int64_t count, int64_t dim, int64_t num_heads, float theta, float bound,
                                        bool) {
    DADE_ASSERT(dim % num_heads == 0);
    const int64_t       half = dim / 2;
    std::vector<double> f(size_t(std::max<int64_t>(half, 0)));
    for (int64_t k = 0; k < half; ++k) {
        // The ladder runs from π/2 at k = 0 to theta · π/2 at k = half - 1. A single frequency is
        // handled apart because half - 1 would then be a zero divisor.
        f[size_t(k)] = half == 1 ? M_PI / 2
                                 : std::exp(double(k) / double(half - 1) * std::log(double(theta))) * (M_PI / 2);
    }
    std::vector<std::vector<float>> rows(size_t(std::max<int64_t>(count, 0)), std::vector<float>(size_t(half)));
    for (int64_t i = 0; i < count; ++i) {
        // Maps positions 0 to bound onto -1 to 1: with a bound of 4096, position 1024 gives -0.5
        // and position 2048 gives 0. The product with the frequency stays in double until the
        // final narrowing, which keeps precision for large angles.
        const double p = 2.0 * double(i) / double(bound) - 1.0;
        for (int64_t k = 0; k < half; ++k) {
            rows[size_t(i)][size_t(k)] = float(f[size_t(k)] * p);
        }
    }
    // One head needs no split, so a row keeps its full dim / 2 rotations. With more heads every
    // position becomes num_heads rows of dim / num_heads, the row count that build_graph gives the
    // connector tensors.
    if (num_heads < 2) {
        return build_rope_matrix_from_frequencies(rows, dim);
    }
    return build_rope_matrix_from_frequencies(split_frequencies_by_heads(rows, dim, num_heads), dim / num_heads);
}

dade_tensor * connector_forward(DADERunnerContext * ctx, Embeddings1DConnector & connector, dade_tensor * x,
                                dade_tensor * pe) {
    // The registers have to join before the first layer, because pe was sized by connector_length
    // for whole register tiles and not for the bare context.
    x = connector.append_registers(ctx, x);
    for (int64_t i = 0; i < connector.num_layers; ++i) {
        x = connector.layer(i)->forward(ctx, x, pe, nullptr);
    }
    return dade_rms_norm(ctx->dade_ctx, x, kNormEps);
}

// Returns an empty string for a usable configuration, otherwise the first problem found. The table
// builder and the graph divide by these head counts and index the position bounds without testing
// them again, so this check has to come first.
std::string ltxav_config_problem(const LTXAVConfig & c) {
    auto heads_fit = [](const char * what, int64_t width, int64_t heads, int64_t head_dim) -> std::string {
        // Besides dividing the width, the heads must divide the number of rotation pairs, width /
        // 2. A width of 4096 with 32 heads gives 2048 / 32 = 64 pairs a head and passes; a width
        // of 96 with 32 heads is refused, as 48 pairs do not share out evenly. A head_dim of 0
        // turns off the last test, which is how the connectors are checked.
        if (heads < 1 || width < 2 || width % heads != 0 || (width / 2) % heads != 0 ||
            (head_dim > 0 && width != heads * head_dim)) {
            return std::string(what) + " of width " + num(width) + " is no " + num(heads) + " heads of " +
                   num(head_dim) + " with an even share of rotation pairs";
        }
        return {};
    };
    // An audio frame is flattened to bins times channels values before its projection, so 16 bins
    // of 8 channels need exactly 128 input channels.
    if (c.in_channels < 1 || c.audio_latent_bins < 1 || c.audio_latent_channels < 1 ||
        c.audio_latent_bins * c.audio_latent_channels != c.audio_in_channels) {
        return "the latents of " + num(c.in_channels) + " video channels and " + num(c.audio_latent_bins) + " x " +
               num(c.audio_latent_channels) + " audio values a frame do not feed an audio projection of " +
               num(c.audio_in_channels);
    }
    // The three video bounds are for time, row and column, in that order. From the audio bounds
    // only the first entry is read in the table builder.
    if (c.max_pos.size() != 3 || c.audio_max_pos.empty()) {
        return "the position bounds hold " + num(int64_t(c.max_pos.size())) + " video and " +
               num(int64_t(c.audio_max_pos.size())) + " audio values, not 3 and at least 1";
    }
    std::string why = heads_fit("the video stream", c.hidden_size, c.num_attention_heads, c.attention_head_dim);
    if (why.empty()) {
        why = heads_fit("the audio stream", c.audio_hidden_size, c.audio_num_attention_heads, c.audio_attention_head_dim);
    }
    // The audio-video attention uses the audio head count and head size, so its width must fit
    // those and not the video heads.
    if (why.empty()) {
        why = heads_fit("the audio-video attention", c.audio_cross_attention_dim, c.audio_num_attention_heads,
                        c.audio_attention_head_dim);
    }
    // Connector sizes are tested only where that connector exists; otherwise they may hold
    // anything as far as this check goes.
    if (why.empty() && c.has_video_connector) {
        why = heads_fit("the video connector", c.video_connector_dim, c.video_connector_heads, 0);
    }
    if (why.empty() && c.has_audio_connector) {
        why = heads_fit("the audio connector", c.audio_connector_dim, c.audio_connector_heads, 0);
    }
    return why;
}

// Fills `out` for the geometry in k and returns an empty string, or returns the reason it could
// not. A failure may come after video_pe was already overwritten, so the caller must not use `out`
// then, not even for the geometry it held before.
std::string build_ltxav_tables(const LTXAVConfig & c, const LTXAVTableKey & k, LTXAVTables & out) {
    const int64_t W = k.width, H = k.height, T = k.frames, n = k.audio_frames;
    int64_t       N = 0;
    // Extents are tested for being positive before they are multiplied, and the products are
    // checked for overflow before N is compared with the cap. Zero audio frames are valid and mean
    // video alone.
    if (W < 1 || H < 1 || T < 1 || n < 0 || __builtin_mul_overflow(W, H, &N) || __builtin_mul_overflow(N, T, &N) ||
        N > kMaxTableRows || n > kMaxTableRows) {
        return "a " + num(W) + "x" + num(H) + "x" + num(T) + " latent with " + num(n) +
               " audio frames is more than the " + num(kMaxTableRows) + " video tokens and audio frames one evaluation holds";
    }
    const int64_t D = c.hidden_size;
    // Three axes share the D / 2 rotations of a token, f_n frequencies each, and pad counts what
    // the division leaves over. For D = 4096 that is half = 2048, f_n = 682 and pad = 2048 - 2046
    // = 2.
    const int64_t half = D / 2, f_n = D / 6, pad = half - 3 * f_n;
    // one row of D / 2 rotations per token is the split-by-heads layout
    // already: row (token · heads + head) is slice head of the token's row
    if (table_floats(N, half) < 0) {
        return "the video table of " + num(N) + " tokens is more than one evaluation holds";
    }
    const bool  mid = c.positions_use_midpoints;
    const float r   = k.frame_rate;
    std::vector<std::array<float, 3>> values(static_cast<size_t>(N));
    // Kept beside the axis values because the audio-video table uses the middle of each token's
    // time span even when `mid` is off and the video table uses its start.
    std::vector<float>                time_mid(static_cast<size_t>(N));
    if (k.positions.empty()) {
        const float st = float(c.scale_factor_t), sh = float(c.scale_factor_h), sw = float(c.scale_factor_w);
        for (int64_t t = 0; t < T; ++t) {
            float a = float(t) * st, b = float(t + 1) * st;
            // The first latent frame then covers a single video frame and later ones cover st
            // each. With st = 8, t = 0 spans 0 to 1 and t = 1 spans 1 to 9; without the clamp at
            // zero, t = 0 would start at -7.
            if (c.causal_first_frame) {
                a = std::max(a + 1.0f - st, 0.0f);
                b = std::max(b + 1.0f - st, 0.0f);
            }
            // Dividing by the frame rate turns frame numbers into seconds. The span 1 to 9 at 24
            // frames a second has its middle at 5 / 24, about 0.208 s.
            const float tm   = (a / r + b / r) * 0.5f;
            const float time = mid ? tm : a / r;
            for (int64_t y = 0; y < H; ++y) {
                const float row = mid ? float(y) * sh + sh * 0.5f : float(y) * sh;
                for (int64_t x = 0; x < W; ++x) {
                    // Column runs fastest, then row, then time, the same order as the latent's own
                    // extents [W, H, T].
                    const size_t i = size_t((t * H + y) * W + x);
                    values[i]      = { time, row, mid ? float(x) * sw + sw * 0.5f : float(x) * sw };
                    time_mid[i]    = tm;
                }
            }
        }
    } else {
        // Six floats a token: start and end for time, row and column in turn. They replace the
        // computed grid entirely, and neither the scale factors nor the frame rate is applied to
        // them, so the times must already be in the unit of the video bounds.
        if (int64_t(k.positions.size()) != 6 * N) {
            return "the video positions hold " + num(int64_t(k.positions.size()) / 6) + " tokens and the latent has " +
                   num(N);
        }
        for (int64_t i = 0; i < N; ++i) {
            const float * q = k.positions.data() + i * 6;
            for (int a = 0; a < 3; ++a) {
                values[size_t(i)][size_t(a)] = mid ? (q[2 * a] + q[2 * a + 1]) * 0.5f : q[2 * a];
            }
            time_mid[size_t(i)] = (q[0] + q[1]) * 0.5f;
        }
    }
    const std::vector<float> f = rope_frequency_ladder(f_n, c.rope_theta);
    const float m[3] = { float(c.max_pos[0]), float(c.max_pos[1]), float(c.max_pos[2]) };
    out.video_pe.assign(size_t(N * half * 4), 0.0f);
    float * o = out.video_pe.data();
    for (int64_t i = 0; i < N; ++i) {
        // The left-over rotations come first in a token's row and have angle 0, which leaves the
        // features they act on unchanged.
        for (int64_t j = 0; j < pad; ++j) {
            o = write_rotation(o, 0.0f);
        }
        float p[3];
        for (int a = 0; a < 3; ++a) {
            // Brings a coordinate from 0 to its bound onto -1 to 1, so 512 under a bound of 2048
            // becomes -0.5. Values beyond the bound are not clamped and give more than 1.
            p[a] = 2.0f * (values[size_t(i)][size_t(a)] / m[a]) - 1.0f;
        }
        for (int64_t q = 0; q < f_n; ++q) {
            // The axes alternate inside each frequency: time, row and column for f[0], then the
            // three for f[1], and so on. With the padding this writes exactly the half · 4 floats
            // reserved per token.
            for (int a = 0; a < 3; ++a) {
                o = write_rotation(o, f[size_t(q)] * p[a]);
            }
        }
    }
    // Cleared before the early return, so that a geometry without audio does not keep the audio
    // tables of the one before it.
    out.audio_pe.clear();
    out.video_cross_pe.clear();
    out.audio_cross_pe.clear();
    if (n < 1) {
        return {};
    }
    const int64_t ah = c.audio_num_attention_heads, acd = c.audio_cross_attention_dim;
    if (table_floats(N, acd / 2) < 0 || table_floats(n, c.audio_hidden_size / 2) < 0) {
        return "the audio-video tables of " + num(N) + " tokens and " + num(n) + " audio frames are more than one "
               "evaluation holds";
    }
    // Both audio-video tables are scaled by the larger of the two time bounds. A video token and
    // an audio frame at the same moment thus get the same angle, which would fail if each stream
    // used its own bound. The audio stream's own table below keeps the audio bound.
    const int32_t bound = std::max(c.max_pos[0], c.audio_max_pos[0]);
    out.video_cross_pe  = build_1d_rope_matrix_from_coords(time_mid, acd, ah, c.rope_theta, float(bound));
    out.audio_pe        = build_audio_rope_matrix(n, int32_t(c.audio_hidden_size), int32_t(ah), c.rope_theta,
                                                  c.audio_max_pos[0], mid);
    // The last argument is fixed to true here, where audio_pe passes `mid`, in step with time_mid,
    // which holds midpoints for the video side under either setting.
    out.audio_cross_pe  = build_audio_rope_matrix(n, int32_t(acd), int32_t(ah), c.rope_theta, bound, true);
    return {};
}

// ---- the model's whole pass ------------------------------------------------------

std::pair<dade_tensor *, dade_tensor *> LTXAVModelBlock::preprocess_contexts(DADERunnerContext * ctx,
                                                                             dade_tensor * context,
                                                                             dade_tensor * video_connector_pe,
                                                                             dade_tensor * audio_connector_pe,
                                                                             bool has_audio) {
    if (context == nullptr) {
        return { nullptr, nullptr };
    }
    dade_context * c = ctx->dade_ctx;
    // Plans from the tensor's own extents, with ne[0] as the feature width D and ne[1] as the
    // token count L, just as compute did with the host tensor.
    const ContextPlan p =
        plan_contexts(config, blocks.count("caption_projection") != 0, blocks.count("audio_caption_projection") != 0,
                      context->ne[0], context->ne[1], has_audio);
    dade_tensor * v = context, *a = has_audio ? context : nullptr;
    if (p.split) {
        v = dade_ext_slice(c, context, 0, p.video_at, p.video_at + p.video_width, true);
        a = has_audio ? dade_ext_slice(c, context, 0, p.audio_at, p.audio_at + p.audio_width, true) : nullptr;
    }
    if (p.raw) {
        return { v, a != nullptr ? a : v };
    }
    // Hands x back untouched if it is null, if the block does not exist, or if its width is not
    // caption_channels. These are the conditions plan_contexts uses to change a width, so the
    // planned and the real widths stay equal.
    auto project = [&](bool before, dade_tensor * x, const char * name) {
        auto it = blocks.find(name);
        if (x == nullptr || it == blocks.end() || x->ne[0] != config.caption_channels) {
            return x;
        }
        // The two orders go with two different block types, and a block of the other type leaves x
        // as it is.
        if (before) {
            auto b = std::dynamic_pointer_cast<NormSingleLinearTextProjection>(it->second);
            return b ? b->forward(ctx, x) : x;
        }
        auto b = std::dynamic_pointer_cast<PixArtAlphaTextProjection>(it->second);
        return b ? b->forward(ctx, x) : x;
    };
    const bool before = config.caption_projection_norm_linear;
    if (before) {
        v = project(true, v, "caption_projection");
        a = project(true, a, "audio_caption_projection");
    }
    // Needs the table as well as the plan, so a null table means the context goes on without its
    // connector.
    if (p.video_connector && video_connector_pe != nullptr) {
        v = connector_forward(ctx, *child_block<Embeddings1DConnector>(*this, "video_embeddings_connector"), v,
                              video_connector_pe);
    }
    if (p.audio_connector && audio_connector_pe != nullptr && a != nullptr) {
        a = connector_forward(ctx, *child_block<Embeddings1DConnector>(*this, "audio_embeddings_connector"), a,
                              audio_connector_pe);
    }
    if (!before) {
        v = project(false, v, "caption_projection");
        a = project(false, a, "audio_caption_projection");
    }
    return { v, a != nullptr ? dade_cont(c, a) : v };
}

std::pair<dade_tensor *, dade_tensor *> LTXAVModelBlock::forward(
    DADERunnerContext * ctx, dade_tensor * vx, dade_tensor * ax, dade_tensor * timestep, dade_tensor * audio_timestep,
    dade_tensor * context, dade_tensor * video_pe, dade_tensor * audio_pe, dade_tensor * cross_video_pe,
    dade_tensor * cross_audio_pe, dade_tensor * video_connector_pe, dade_tensor * audio_connector_pe) {
    // The latent extents are read before the prelude because the epilogue needs them to turn
    // tokens back into a [W, H, T] latent.
    const int64_t W = vx->ne[0], H = vx->ne[1], T = vx->ne[2];
    const int64_t frames = ax != nullptr ? ax->ne[1] : 0;
    PreludeOut    p      = prelude(ctx, vx, ax, timestep, audio_timestep);
    // Audio counts as present only if the prelude returned a non-empty audio tensor and there is
    // at least one frame. Every later audio argument hangs on this one flag, so the blocks never
    // see audio tables without audio tokens.
    const bool    audio  = p.ax != nullptr && dade_nelements(p.ax) > 0 && frames >= 1;
    auto [video_context, audio_context] =
        preprocess_contexts(ctx, context, video_connector_pe, audio_connector_pe, audio);
    dv::dade_graph_cut::mark_graph_cut(p.vx, "ltxav.prelude", "vx");
    if (audio) {
        dv::dade_graph_cut::mark_graph_cut(p.ax, "ltxav.prelude", "ax");
    }
    // A negative block_end stands for the end of the model; otherwise the range block_begin to
    // block_end lets one instance run just a part of the layers.
    const int32_t end = block_end < 0 ? int32_t(config.num_layers) : block_end;
    auto [v, a] = run_blocks(ctx, p.vx, audio ? p.ax : nullptr, video_context, audio_context, p.modulation, video_pe,
                             audio ? audio_pe : nullptr, audio ? cross_video_pe : nullptr,
                             audio ? cross_audio_pe : nullptr, block_begin, end);
    // An instance without the final layer returns the streams as the blocks left them, not
    // latents.
    if (owns_final_layer && v != nullptr) {
        return epilogue(ctx, v, a, p.modulation, W, H, T, audio ? frames : 0);
    }
    return { v, a };
}

// ---- the runner ----------------------------------------------------------------

LTXAVRunner::LTXAVRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map,
                         const std::string & prefix_in, std::shared_ptr<DeviceResidencyManager> residency,
                         const LTXAVConfig * given, int first_block, int last_block, bool prelude, bool epilogue,
                         bool text_blocks) :
    DiffusionModelRunner(backend, prefix_in, std::move(residency)),
    config(given != nullptr ? *given : LTXAVConfig::detect_from_weights(tensor_storage_map, prefix_in)) {
    // Checked before any block is built, since the blocks take their sizes from this
    // configuration. A configuration passed in by the caller goes through the same check as a
    // detected one.
    const std::string why = ltxav_config_problem(config);
    if (!why.empty()) {
        throw std::runtime_error("ltxav: the weights under '" + prefix_in + "' make no usable model: " + why);
    }
    model = std::make_unique<LTXAVModelBlock>(config, first_block, last_block, prelude, epilogue, text_blocks);
    model->init(params_ctx, tensor_storage_map, prefix_in);
}

void LTXAVRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    model->get_param_tensors(tensors, p);
}

// Fills `video` as [W, H, T, channels] and, if there is audio, `audio` as [bins, n, channels, 1].
// Returns an empty string on success, which includes an empty x and a latent with no audio in it.
std::string LTXAVRunner::split_av_latents(const dv::Tensor<float> & x, int n, dv::Tensor<float> & video,
                                          dv::Tensor<float> & audio) const {
    // Both outputs are reset first because compute passes members that still hold the previous
    // evaluation's latents; a video-only call would otherwise pick up old audio.
    video = dv::Tensor<float>();
    audio = dv::Tensor<float>();
    if (x.empty()) {
        return {};
    }
    if ((x.dim() != 4 && x.dim() != 5) || !trailing_ones(x, 4)) {
        return "the packed latent " + dv::tensor_shape_to_string(x) + " is not [W, H, T, C] or [W, H, T, C, 1]";
    }
    const int64_t W = x.shape(0), H = x.shape(1), T = x.shape(2), C = x.shape(3);
    if (C < config.in_channels) {
        return "the packed latent " + dv::tensor_shape_to_string(x) + " has fewer than the " + num(config.in_channels) +
               " video channels";
    }
    // Channels are the slowest extent, so the video is one unbroken run at the front and the audio
    // starts directly at float vn.
    const int64_t plane = W * H * T, vn = plane * config.in_channels;
    video = dv::Tensor<float>({ W, H, T, config.in_channels }, std::vector<float>(x.data(), x.data() + vn));
    if (n < 1 || C == config.in_channels) {
        return {};
    }
    int64_t need = 0;
    // The channels past the video ones are a flat store for audio, with no meaning as planes. With
    // 16 x 8 values a frame, 10 frames need 1280 floats; a plane of 1000 then needs two extra
    // channels, and the 720 floats after the audio are padding that is ignored.
    if (__builtin_mul_overflow(config.audio_latent_bins * config.audio_latent_channels, int64_t(n), &need) ||
        plane * (C - config.in_channels) < need) {
        return "the packed latent " + dv::tensor_shape_to_string(x) + " holds " +
               num(plane * (C - config.in_channels)) + " audio values and " + num(n) + " audio frames need " +
               num(need);
    }
    audio = dv::Tensor<float>({ config.audio_latent_bins, int64_t(n), config.audio_latent_channels, 1 },
                              std::vector<float>(x.data() + vn, x.data() + vn + need));
    return {};
}

// The reverse of split_av_latents, done on graph tensors: the audio is flattened, padded to whole
// planes and appended as extra channels. Without audio the video goes back unchanged.
dade_tensor * LTXAVRunner::merge_av_latents(dade_context * ctx, dade_tensor * video, dade_tensor * audio) const {
    if (audio == nullptr || dade_nelements(audio) == 0 || audio->ne[1] == 0) {
        return video;
    }
    const int64_t W = video->ne[0], H = video->ne[1], T = video->ne[2], plane = W * H * T;
    // The outer remainder turns a full plane of padding into none. For A = 1280 and a plane of
    // 1000, pad is 720 and two channels are added; for A = 2000 it is 0.
    const int64_t A = dade_nelements(audio), pad = (plane - A % plane) % plane;
    dade_tensor * flat = dade_reshape_1d(ctx, dade_cont(ctx, audio), A);
    if (pad > 0) {
        flat = dade_pad(ctx, flat, int(pad), 0, 0, 0);
    }
    return dade_concat(ctx, video, dade_reshape_4d(ctx, flat, W, H, T, (A + pad) / plane), 3);
}

dv::Tensor<float> LTXAVRunner::compute(int n_threads, const DiffusionParams & params) {
    // get_if gives a null pointer if the parameters carry another model's extra inputs, and the
    // test below reports that as missing.
    const LTXAVExtra * extra = std::get_if<LTXAVExtra>(&params.extra);
    if (params.x == nullptr || params.timesteps == nullptr || extra == nullptr) {
        LOG_ERROR("ltxav: an evaluation needs x, timesteps and the LTX audio-video inputs (x %s, timesteps %s, "
                  "extra inputs %s)",
                  params.x ? "given" : "missing", params.timesteps ? "given" : "missing", extra ? "given" : "missing");
        return {};
    }
    // Static, so that the reference or_empty returns for a missing optional input stays valid
    // throughout the call.
    static const dv::Tensor<float> kEmpty;
    auto or_empty = [](const dv::Tensor<float> * t) -> const dv::Tensor<float> & { return t ? *t : kEmpty; };
    // The extra fields are matched by position: `first` is the separate audio latent,
    // plain_timesteps the audio timesteps and extra_av_tensor the video positions.
    return compute(n_threads, *params.x, *params.timesteps, or_empty(params.context), or_empty(extra->first),
                   or_empty(extra->plain_timesteps), extra->num_audio_latents, extra->frame_rate,
                   or_empty(extra->extra_av_tensor));
}

dv::Tensor<float> LTXAVRunner::compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                       const dv::Tensor<float> & context, const dv::Tensor<float> & audio_given,
                                       const dv::Tensor<float> & audio_timesteps, int audio_length, float frame_rate,
                                       const dv::Tensor<float> & video_positions) {
    // Every refusal is logged and returned as an empty tensor, so callers recognise a failed
    // evaluation by its emptiness; this path throws nothing itself.
    auto refuse = [](const std::string & why) {
        LOG_ERROR("ltxav: %s", why.c_str());
        return dv::Tensor<float>();
    };
    if (x.empty()) {
        return refuse("no packed latent");
    }
    // The halves go into members because build_graph reads them from there and ignores the x it is
    // given.
    std::string why = split_av_latents(x, audio_length, video_latent, audio_latent);
    if (!why.empty()) {
        return refuse(why);
    }
    // A separately given audio latent replaces whatever was unpacked from x, so x may then hold
    // the video channels alone. Its frame count must equal audio_length.
    if (!audio_given.empty()) {
        if (audio_length < 1) {
            return refuse("an audio latent " + dv::tensor_shape_to_string(audio_given) + " was given with " +
                          num(audio_length) + " audio frames");
        }
        if (audio_given.dim() < 3 || audio_given.dim() > 4 || !trailing_ones(audio_given, 3) ||
            audio_given.shape(0) != config.audio_latent_bins || audio_given.shape(1) != audio_length ||
            audio_given.shape(2) != config.audio_latent_channels) {
            return refuse("the audio latent " + dv::tensor_shape_to_string(audio_given) + " is not [" +
                          num(config.audio_latent_bins) + ", " + num(audio_length) + ", " +
                          num(config.audio_latent_channels) + "]");
        }
        audio_latent = dv::Tensor<float>({ config.audio_latent_bins, int64_t(audio_length),
                                           config.audio_latent_channels, 1 },
                                         audio_given.values());
    }
    if (timesteps.empty() || timesteps.dim() > 5 || !finite_values(timesteps)) {
        return refuse("the timesteps " + dv::tensor_shape_to_string(timesteps) + " are not one or more finite values");
    }
    // Empty audio timesteps are allowed and reach the model as a null input. Otherwise there is
    // one value for the whole audio or as many as there are video timesteps.
    if (!audio_timesteps.empty() && (audio_timesteps.dim() > 5 || !finite_values(audio_timesteps) ||
                                     (audio_timesteps.numel() != 1 && audio_timesteps.numel() != timesteps.numel()))) {
        return refuse("the audio timesteps " + dv::tensor_shape_to_string(audio_timesteps) +
                      " are neither one finite value nor one per video timestep");
    }
    // Taken after the override above, so audio from either source counts.
    const bool has_audio = !audio_latent.empty();
    if (context.empty() || context.dim() > 3 || !trailing_ones(context, 2) || context.shape(1) < 1) {
        return refuse("the text context " + dv::tensor_shape_to_string(context) + " is not [D, L] with L >= 1 tokens");
    }
    const ContextPlan p =
        plan_contexts(config, model->blocks.count("caption_projection") != 0,
                      model->blocks.count("audio_caption_projection") != 0, context.shape(0), context.shape(1), has_audio);
    // A context of the wrong width is turned away here with both widths named, before any table or
    // graph is built. The audio width is compared only when there is audio.
    if (p.video_out != config.cross_attention_dim || (has_audio && p.audio_out != config.audio_cross_attention_dim)) {
        return refuse("a text context " + num(context.shape(0)) + " wide gives contexts of " + num(p.video_out) +
                      " and " + num(p.audio_out) + " features and the blocks read " + num(config.cross_attention_dim) +
                      " and " + num(config.audio_cross_attention_dim));
    }
    // The extents are start and end, then the three axes, then the token, with the first running
    // fastest. This is the six-float layout the table builder reads.
    if (!video_positions.empty()) {
        const auto & s = video_positions.shape();
        const int64_t N = x.shape(0) * x.shape(1) * x.shape(2);
        if ((s.size() != 3 && s.size() != 4) || s[0] != 2 || s[1] != 3 || (s.size() == 4 && s[3] != 1) || s[2] != N) {
            return refuse("the video positions " + dv::tensor_shape_to_string(video_positions) + " are not [2, 3, " +
                          num(N) + "]");
        }
    }
    // The key gathers what the tables depend on apart from the fixed configuration. A new input to
    // the tables has to be added here and to the key's comparison, or old tables would be reused.
    LTXAVTableKey key;
    key.width                  = x.shape(0);
    key.height                 = x.shape(1);
    key.frames                 = x.shape(2);
    key.audio_frames           = has_audio ? audio_latent.shape(1) : 0;
    // Zero, negative and NaN rates all fail the comparison and fall back to 24.
    key.frame_rate             = frame_rate > 0.0f ? frame_rate : 24.0f;
    key.positions              = video_positions.values();
    // A length of 0 marks a connector that does not run. The length depends on rounded tiles, so
    // prompts of 77 and 200 tokens share one table if both round to the same number.
    key.video_connector_length = p.video_connector ? connector_length(context.shape(1), config.video_connector_registers) : 0;
    key.audio_connector_length = p.audio_connector ? connector_length(context.shape(1), config.audio_connector_registers) : 0;
    if (key.video_connector_length > kMaxTableRows || key.audio_connector_length > kMaxTableRows) {
        return refuse("a text context of " + num(context.shape(1)) + " tokens is more than the " + num(kMaxTableRows) +
                      " positions a connector's table holds");
    }
    if (!tables_valid || !(key == table_key)) {
        // Must be cleared before building starts: a failure can leave half-replaced tables, and
        // the old key would otherwise still match them on the next call.
        tables_valid = false;
        why          = build_ltxav_tables(config, key, tables);
        if (!why.empty()) {
            return refuse(why);
        }
        video_connector_pe = key.video_connector_length > 0
                                 ? build_1d_rope_matrix(key.video_connector_length, config.video_connector_dim,
                                                        config.video_connector_heads, 10000.0f, 4096.0f, false)
                                 : std::vector<float>();
        audio_connector_pe = key.audio_connector_length > 0
                                 ? build_1d_rope_matrix(key.audio_connector_length, config.audio_connector_dim,
                                                        config.audio_connector_heads, 10000.0f, 4096.0f, false)
                                 : std::vector<float>();
        // Stored after all tables succeeded, and moved to avoid copying the positions. `key` must
        // not be read past this point; build_graph takes its sizes from table_key.
        table_key    = std::move(key);
        tables_valid = true;
        ++table_builds;
    }
    // The graph is built inside this call through the lambda. It captures by reference, which
    // holds because the arguments outlive the call.
    std::optional<dv::Tensor<float>> result = DADERunner::compute(
        [&]() { return build_graph(x, timesteps, context, audio_timesteps, frame_rate, video_positions); }, n_threads,
        false, false);
    return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
}

// The unnamed parameters are already accounted for: the latent sits in video_latent and
// audio_latent, and the frame rate and positions went into the tables.
dade_cgraph * LTXAVRunner::build_graph(const dv::Tensor<float> &, const dv::Tensor<float> & timesteps,
                                       const dv::Tensor<float> & context, const dv::Tensor<float> & audio_timesteps,
                                       float, const dv::Tensor<float> &) {
    dade_cgraph *     gf  = new_graph_custom(102400);
    DADERunnerContext ctx = get_context(gf);
    dade_context *    c   = compute_ctx;
    // Wraps a host table as [2, 2, head_dim / 2, rows], so the vector must hold 2 · head_dim ·
    // rows floats. For 32 heads of 128 that is 8192 a token, the same as half · 4 with half =
    // 2048. An empty table becomes a null tensor.
    auto table = [&](const std::vector<float> & values, int64_t head_dim, int64_t rows) -> dade_tensor * {
        if (values.empty()) {
            return nullptr;
        }
        dade_tensor * t = dade_new_tensor_4d(c, DADE_TYPE_F32, 2, 2, head_dim / 2, rows);
        set_backend_tensor_data(t, values.data());
        return t;
    };
    const int64_t N = table_key.width * table_key.height * table_key.frames, n = table_key.audio_frames;
    // The audio table and both cross tables share this head layout and differ in whether they have
    // a row per audio frame or per video token.
    const int64_t ah = config.audio_num_attention_heads, ahd = config.audio_attention_head_dim;
    dade_tensor * video_pe = table(tables.video_pe, config.attention_head_dim, config.num_attention_heads * N);
    dade_set_name(video_pe, "ltxav_video_pe");
    dade_tensor * audio_pe = nullptr, *video_cross_pe = nullptr, *audio_cross_pe = nullptr;
    if (n > 0) {
        audio_pe       = table(tables.audio_pe, ahd, ah * n);
        video_cross_pe = table(tables.video_cross_pe, ahd, ah * N);
        audio_cross_pe = table(tables.audio_cross_pe, ahd, ah * n);
        dade_set_name(audio_pe, "ltxav_audio_pe");
        dade_set_name(video_cross_pe, "ltxav_video_cross_pe");
        dade_set_name(audio_cross_pe, "ltxav_audio_cross_pe");
    }
    // The vector is empty when the connector does not run, which gives a null tensor and makes
    // preprocess_contexts skip it.
    dade_tensor * video_conn = table(video_connector_pe, config.video_connector_dim / config.video_connector_heads,
                                     table_key.video_connector_length * config.video_connector_heads);
    dade_tensor * audio_conn = table(audio_connector_pe, config.audio_connector_dim / config.audio_connector_heads,
                                     table_key.audio_connector_length * config.audio_connector_heads);
    if (video_conn != nullptr) {
        dade_set_name(video_conn, "ltxav_video_connector_pe");
    }
    if (audio_conn != nullptr) {
        dade_set_name(audio_conn, "ltxav_audio_connector_pe");
    }
    dade_tensor * vx = make_optional_input(video_latent);
    dade_tensor * ax = make_optional_input(audio_latent);
    dade_tensor * t  = make_optional_input(timesteps);
    // Timesteps may arrive with up to five extents and are flattened to one list for the model;
    // the audio ones get the same treatment if present.
    t                = dade_reshape_1d(c, t, dade_nelements(t));
    dade_tensor * at = make_optional_input(audio_timesteps);
    if (at != nullptr) {
        at = dade_reshape_1d(c, at, dade_nelements(at));
    }
    dade_tensor * text = make_optional_input(context);
    text               = dade_reshape_2d(c, text, text->ne[0], text->ne[1]);
    auto [v, a] = model->forward(&ctx, vx, ax, t, at, text, video_pe, audio_pe, video_cross_pe, audio_cross_pe,
                                 video_conn, audio_conn);
    // No video output means there is nothing to evaluate, and the null graph passes that on to the
    // caller.
    if (v == nullptr) {
        return nullptr;
    }
    // The result is packed like the input, with audio appended as padded channels after the video,
    // so the caller can treat it as one latent.
    dade_build_forward_expand(gf, merge_av_latents(c, v, n > 0 ? a : nullptr));
    return gf;
}

} // namespace LTXV
