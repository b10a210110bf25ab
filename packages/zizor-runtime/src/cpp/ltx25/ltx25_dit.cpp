// The LTX-2.5 transformer stage: geometry refusals, the hop's layout and
// size, and one call of the runner.
#include "ltx25/ltx25_dit.h"

#include "varozi3/varozi3_text.h"

#include "core/log.h"

#include <chrono>
#include <cmath>

namespace Ltx25 {

namespace {

using Modulation = LTXV::LTXAVModelBlock::Modulation;

// It keeps the refusal sentences and the geometry key short to write.
std::string num(int64_t v) {
    return std::to_string(v);
}

// Every place that sizes, writes or reads the hop asks this one question, so they agree on one row
// or two. A single keyframe frame with no clean frames is enough for two.
bool two_timesteps(const DitGeometry & g) {
    return g.clean_frames > 0 || g.keyframe_frames > 0;
}

// The previous spans come back however compute leaves.
struct SpansScope {
    // Member initialisers run before the constructor body, so this holds the old value by the time
    // the body overwrites the global.
    LTXV::CleanTokenSpans saved = LTXV::clean_token_spans;
    explicit SpansScope(const LTXV::CleanTokenSpans & s) { LTXV::clean_token_spans = s; }
    ~SpansScope() { LTXV::clean_token_spans = saved; }
    // A copy would write the saved spans back a second time, possibly while the first scope is
    // still meant to hold.
    SpansScope(const SpansScope &)             = delete;
    SpansScope & operator=(const SpansScope &) = delete;
};

} // namespace

// The order of the checks matters: each later one computes with values the earlier ones have
// already bounded. hop_floats and compute both start here, so their plain products of W, H and F
// rest on it.
std::string geometry_refusal(const DitGeometry & g) {
    const int64_t W = g.width, H = g.height, F = g.frames, S = g.sound_latents;
    if (W <= 0 || H <= 0 || F <= 0 || S < 0) {
        return "a " + num(W) + "x" + num(H) + "x" + num(F) + " latent with " + num(S) + " sound latents is not a clip";
    }
    int64_t tokens = 0;
    // The builtins return true when a product does not fit, and the chain stops there, so tokens
    // is compared only when it is exact. A 60x34x33 latent gives 67320 tokens and passes the limit
    // of 131072.
    if (__builtin_mul_overflow(W, H, &tokens) || __builtin_mul_overflow(tokens, F, &tokens) || tokens > kMaxTokens) {
        return "a " + num(W) + "x" + num(H) + "x" + num(F) + " latent is more than the " + num(kMaxTokens) +
               " video tokens a stage runs";
    }
    if (S > kMaxTokens) {
        return num(S) + " sound latents are more than the " + num(kMaxTokens) + " a stage runs";
    }
    // The comparison is >= so that at least one frame remains to denoise: of 10 frames, 7 clean
    // and 2 keyframe frames pass, 8 and 2 do not.
    if (g.clean_frames < 0 || g.keyframe_frames < 0 || g.clean_frames + g.keyframe_frames >= F) {
        return num(g.clean_frames) + " clean and " + num(g.keyframe_frames) + " keyframe frames of a " + num(F) +
               "-frame sequence leave nothing to denoise";
    }
    if (g.keyframe_frames != 0) {
        // L is the last pixel frame of the clip without its keyframe frames. With F = 34 and one
        // keyframe frame, L = 33 * 8 - 8 = 256. With F = 2 and one keyframe frame L is 0, so no
        // index is accepted.
        const int64_t L = (F - g.keyframe_frames) * 8 - 8;
        if (g.keyframe_index <= 0 || g.keyframe_index > L) {
            return "a keyframe at pixel frame " + num(g.keyframe_index) + " is outside the clip's 1.." + num(L);
        }
        // Written as a negated >= so that NaN is refused along with rates below 1. 24 passes and
        // 23.976 does not; without keyframes the rate is not checked here.
        if (!(g.fps >= 1.0f) || std::floor(g.fps) != g.fps) {
            return "a keyframe is positioned in whole frames per second, and this step declares " +
                   std::to_string(g.fps);
        }
    } else if (g.keyframe_index != 0) {
        return "a keyframe index without keyframes";
    }
    return {};
}

// This list is the hop's wire order after the streams: hop_floats sums it, hop_parts writes by it
// and read_hop reads by it. A changed entry changes the hop for every stage at once, so all stages
// of a run must share it. The audio pieces are listed even for a clip without sound. With a D of
// 4096 the first piece is 24576 floats, or 36864 when cross_attention_adaln is set.
std::vector<ModulationPiece> modulation_layout(const LTXV::LTXAVConfig & c) {
    const int64_t D = c.hidden_size, A = c.audio_hidden_size, g = c.cross_attention_adaln ? 1 : 0;
    std::vector<ModulationPiece> out = {
        { &Modulation::timestep, D * (6 + 3 * g), true },
        { &Modulation::audio_timestep, A * (6 + 3 * g), false },
        { &Modulation::embedded_timestep, D, true },
        { &Modulation::audio_embedded_timestep, A, false },
        { &Modulation::av_ca_video_scale_shift, 4 * D, true },
        { &Modulation::av_ca_audio_scale_shift, 4 * A, false },
        { &Modulation::av_ca_a2v_gate, D, true },
        { &Modulation::av_ca_v2a_gate, A, false },
    };
    // The prompt pieces exist only with cross_attention_adaln and stay one row long even when the
    // step has two timesteps.
    if (g == 1) {
        out.push_back({ &Modulation::prompt_timestep, 2 * D, false });
        out.push_back({ &Modulation::audio_prompt_timestep, 2 * A, false });
    }
    return out;
}

int64_t hop_floats(const LTXV::LTXAVConfig & c, const DitGeometry & g) {
    if (!geometry_refusal(g).empty()) {
        return -1;
    }
    const int64_t rows = two_timesteps(g) ? 2 : 1;
    int64_t       n = 0, part = 0;
    // The unchecked product of the three sizes cannot overflow, since geometry_refusal has held it
    // to kMaxTokens; only the multiplication by the width needs the builtin.
    if (__builtin_mul_overflow(g.width * g.height * g.frames, c.hidden_size, &n) ||
        __builtin_mul_overflow(g.sound_latents, c.audio_hidden_size, &part) || __builtin_add_overflow(n, part, &n)) {
        return -1;
    }
    // Example: a 2x1x2 latent without sound, D = 8, A = 4, no cross_attention_adaln. The video
    // rows take 32 floats and the pieces 144, so 176. With one clean frame the four video pieces
    // double, adding 96, which makes 272.
    for (const ModulationPiece & p : modulation_layout(c)) {
        if (__builtin_mul_overflow(p.floats, p.per_video_timestep ? rows : 1, &part) ||
            __builtin_add_overflow(n, part, &n)) {
            return -1;
        }
    }
    return n;
}

// Frame counts become token counts here. For 60x34 and 34 frames with one clean and one keyframe
// frame, the result is { 69360, 2040, 2040 }.
LTXV::CleanTokenSpans token_spans(const DitGeometry & g) {
    const int64_t per_frame = g.width * g.height;
    return { two_timesteps(g) ? per_frame * g.frames : 0, g.clean_frames * per_frame, g.keyframe_frames * per_frame };
}

// The order fixes the meaning of the modulation rows: row 0 belongs to the step's timestep, row 1
// to timestep 0.
std::vector<float> video_timesteps(const DitGeometry & g, float t) {
    return two_timesteps(g) ? std::vector<float>{ t, 0.0f } : std::vector<float>{ t };
}

LTXV::LTXAVModelBlock::PreludeOut read_hop(dade_context * ctx, dade_tensor * hop, const LTXV::LTXAVConfig & c,
                                           const DitGeometry & g) {
    LTXV::LTXAVModelBlock::PreludeOut out;
    // Each call of view moves this offset on, so the calls below must come in the order hop_parts
    // writes. Nothing here checks the end of the hop; compute compares its count with hop_floats
    // before the graph is built.
    size_t                            at   = 0;  // floats
    auto                              view = [&](int64_t width, int64_t rows) {
        dade_tensor * v = dade_view_2d(ctx, hop, width, rows, size_t(width) * sizeof(float), at * sizeof(float));
        at += size_t(width * rows);
        return v;
    };
    out.vx = view(c.hidden_size, g.width * g.height * g.frames);
    // Without sound no rows are skipped: the modulation starts right after the video rows.
    if (g.sound_latents > 0) {
        out.ax = view(c.audio_hidden_size, g.sound_latents);
    }
    const int64_t rows = two_timesteps(g) ? 2 : 1;
    for (const ModulationPiece & p : modulation_layout(c)) {
        out.modulation.*p.member = view(p.floats, p.per_video_timestep ? rows : 1);
    }
    return out;
}

// The writing side of read_hop. The modulation is passed on as it came, so only the first stage
// has to embed the timestep. Each piece in the layout must be set in m, whether or not the clip
// has sound.
std::vector<dade_tensor *> hop_parts(dade_tensor * vx, dade_tensor * ax, const Modulation & m,
                                     const LTXV::LTXAVConfig & c) {
    std::vector<dade_tensor *> out{ vx };
    if (ax != nullptr) {
        out.push_back(ax);
    }
    for (const ModulationPiece & p : modulation_layout(c)) {
        out.push_back(m.*p.member);
    }
    return out;
}

// The block range and the ownership flags shape the model here, and compute branches on the same
// spec later, so spec and config must not be changed after construction.
DitStageRunner::DitStageRunner(dade_backend * backend, const TensorStorageMap & tensors, const std::string & prefix,
                               std::shared_ptr<DeviceResidencyManager> residency, const LTXV::LTXAVConfig & c,
                               const DitStageSpec & s) :
    DADERunner(backend, std::move(residency)),
    config(c),
    spec(s),
    model(c, s.block_begin, s.block_end, s.owns_embedders, s.owns_final_layer, false) {
    model.init(params_ctx, tensors, prefix);
}

void DitStageRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) {
    model.get_param_tensors(tensors, prefix);
}

// Inputs are checked first, then the tables are renewed if the geometry changed, then the graph is
// built and run, and its single flat answer is split or passed on. The result is written only
// after the answer's size is confirmed.
bool DitStageRunner::compute(int n_threads, const DitGeometry & g, const Inputs & in, Result & result) {
    const std::string refusal = geometry_refusal(g);
    if (!refusal.empty()) {
        LOG_ERROR("ltx-2.5 dit stage: %s", refusal.c_str());
        return false;
    }
    const LTXV::LTXAVConfig & c = config;
    const int64_t W = g.width, H = g.height, F = g.frames, S = g.sound_latents, N = W * H * F;
    // A refused geometry has already returned, so -1 can only mean an overflow here, and no hop's
    // count matches it.
    const int64_t hop_size = hop_floats(c, g);
    if (spec.owns_embedders) {
        const bool latents_ok = in.latents != nullptr &&
                                in.latents->shape() == std::vector<int64_t>{ W, H, F, c.in_channels };
        // With sound the shape must match exactly; without it a sound tensor may be absent or
        // empty, but one with content is refused.
        const bool sound_ok = S > 0 ? in.sound != nullptr &&
                                          in.sound->shape() == std::vector<int64_t>{ c.audio_latent_bins, S,
                                                                                     c.audio_latent_channels }
                                    : in.sound == nullptr || in.sound->empty();
        if (!latents_ok || !sound_ok) {
            LOG_ERROR("ltx-2.5 dit stage: the latents or sound disagree with the declared geometry");
            return false;
        }
    } else {
        // a hop of no rank or of more than five would reach the graph input
        // conversion, which only takes ranks 1 to 5
        const int64_t count = in.hop == nullptr ? 0 : in.hop->numel();
        const int64_t rank  = in.hop == nullptr ? 0 : in.hop->dim();
        if (count != hop_size || rank < 1 || rank > 5) {
            LOG_ERROR("ltx-2.5 dit stage: the hop is %lld floats and this geometry needs %lld", (long long) count,
                      (long long) hop_size);
            return false;
        }
    }
    if (in.context == nullptr || in.context->dim() != 2 || in.context->shape(0) != c.cross_attention_dim) {
        LOG_ERROR("ltx-2.5 dit stage: the video context must be [%lld, n]", (long long) c.cross_attention_dim);
        return false;
    }
    // Both contexts must have the same length n.
    const int64_t n = in.context->shape(1);
    if (S > 0 && (in.audio_context == nullptr ||
                  in.audio_context->shape() != std::vector<int64_t>{ c.audio_cross_attention_dim, n })) {
        LOG_ERROR("ltx-2.5 dit stage: a clip with sound needs the audio context [%lld, %lld]",
                  (long long) c.audio_cross_attention_dim, (long long) n);
        return false;
    }
    // The key holds what sets the tables and the graph's sizes, including the context length.
    // Sigma is left out because it changes from step to step without changing either. An example
    // is 60x34x33/s0/c256/fps24.000000/k0/kf0@0.
    const std::string key = num(W) + "x" + num(H) + "x" + num(F) + "/s" + num(S) + "/c" + num(n) + "/fps" +
                            std::to_string(g.fps) + "/k" + num(g.clean_frames) + "/kf" + num(g.keyframe_frames) + "@" +
                            num(g.keyframe_index);
    if (key != geometry_key) {
        runner_end();
        // no key until the tables are had: a build that throws (an
        // allocation) leaves none, and the next call builds again
        geometry_key.clear();
        positions    = host_positions(positions_inputs(c, g), std::move(positions));
        geometry_key = key;
    }
    // These are locals of compute rather than of the lambda, so the pointers given to the graph
    // inputs stay valid until the run has ended.
    const std::vector<float> vt    = video_timesteps(g, in.sigma);
    const float              st[1] = { in.sigma };
    const bool               two   = two_timesteps(g);
    // The spans are state outside this runner, so they must be set before build runs; the scope
    // then covers every return below.
    SpansScope spans(token_spans(g));

    auto build = [&]() -> dade_cgraph * {
        const auto        t0  = std::chrono::steady_clock::now();
        dade_cgraph *     gf  = new_graph_custom(102400);
        DADERunnerContext ctx = get_context(gf);
        dade_context *    cc  = compute_ctx;
        auto table = [&](const std::vector<float> & values, int64_t head_dim, int64_t heads, int64_t tokens) {
            // One 2x2 block per pair of head channels, for each head of each token. A head_dim of
            // 8 with 2 heads and 3 tokens needs 2 * 2 * 4 * 6 = 96 floats in values.
            dade_tensor * t = dade_new_tensor_4d(cc, DADE_TYPE_F32, 2, 2, head_dim / 2, heads * tokens);
            set_backend_tensor_data(t, values.data());
            return t;
        };
        dade_tensor * video_pe = table(positions->video_pe, c.attention_head_dim, c.num_attention_heads, N);
        dade_tensor * audio_pe = nullptr, *cross_video_pe = nullptr, *cross_audio_pe = nullptr;
        if (S > 0) {
            audio_pe       = table(positions->audio_pe, c.audio_attention_head_dim, c.audio_num_attention_heads, S);
            // the frames' rows repeated over their tokens: row (frame · W · H
            // + token) · heads + head
            const int64_t ah = c.audio_num_attention_heads, hd = c.audio_attention_head_dim;
            dade_tensor * frames = table(positions->cross_video_pe, hd, ah, F);
            // All heads of a frame are joined into one row, so that the repeat keeps them together
            // for each token. With W·H = 4, F = 3, 2 heads and head_dim 8, 96 floats become [32,
            // 1, 3], repeat to [32, 4, 3], and end as [2, 2, 4, 24].
            frames               = dade_reshape_4d(cc, frames, 2 * hd * ah, 1, F, 1);
            cross_video_pe       = dade_reshape_4d(cc, dade_repeat_4d(cc, frames, 2 * hd * ah, W * H, F, 1), 2, 2,
                                                   hd / 2, ah * N);
            cross_audio_pe = table(positions->cross_audio_pe, c.audio_attention_head_dim, c.audio_num_attention_heads, S);
        }
        dade_tensor * context       = make_optional_input(*in.context);
        // Without sound the audio context may be null, as the check above lets it pass, so the
        // video context fills the argument.
        dade_tensor * audio_context = S > 0 ? make_optional_input(*in.audio_context) : context;
        LTXV::LTXAVModelBlock::PreludeOut p;
        if (spec.owns_embedders) {
            dade_tensor * latents = make_optional_input(*in.latents);
            dade_tensor * sound   = S > 0 ? make_optional_input(*in.sound) : nullptr;
            dade_tensor * t       = dade_new_tensor_1d(cc, DADE_TYPE_F32, int64_t(vt.size()));
            set_backend_tensor_data(t, vt.data());
            dade_tensor * at = nullptr;
            // With two video timesteps t no longer holds just the step's own, so sigma is also
            // passed alone.
            if (two) {
                at = dade_new_tensor_1d(cc, DADE_TYPE_F32, 1);
                set_backend_tensor_data(at, st);
            }
            p = model.prelude(&ctx, latents, sound, t, at);
        } else {
            dade_tensor * hop = dade_new_tensor_1d(cc, DADE_TYPE_F32, hop_size);
            set_backend_tensor_data(hop, in.hop->data());
            // Both branches yield the same structure, so the blocks run alike whether the streams
            // were embedded here or came from another stage.
            p = read_hop(cc, hop, c, g);
        }
        auto [vx, ax] = model.run_blocks(&ctx, p.vx, p.ax, context, audio_context, p.modulation, video_pe, audio_pe,
                                         cross_video_pe, cross_audio_pe, spec.block_begin, spec.block_end);
        if (vx == nullptr) {
            return nullptr;
        }
        std::vector<dade_tensor *> parts;
        if (spec.owns_final_layer) {
            auto [v, a] = model.epilogue(&ctx, vx, ax, p.modulation, W, H, F, S);
            // Video goes before sound; the split at V after the run depends on it.
            parts.push_back(v);
            if (S > 0) {
                parts.push_back(a);
            }
        } else {
            parts = hop_parts(vx, S > 0 ? ax : nullptr, p.modulation, c);
        }
        dade_tensor * out = nullptr;
        for (dade_tensor * t : parts) {
            // Pieces may be views with gaps, and a reshape needs contiguous data, hence the
            // dade_cont first.
            dade_tensor * flat = dade_reshape_1d(cc, dade_cont(cc, t), dade_nelements(t));
            out                = out == nullptr ? flat : dade_concat(cc, out, flat, 0);
        }
        dade_build_forward_expand(gf, out);
        // The path is read from the graph's nodes, so this has to follow the expansion.
        attention_path = Varozi3::attention_path_of(gf);
        build_seconds  = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return gf;
    };
    std::optional<dv::Tensor<float>> got = DADERunner::compute(build, n_threads, false);
    if (!got || got->empty()) {
        return false;
    }
    if (spec.owns_final_layer) {
        // For a 2x1x2 latent with 4 output channels V is 16; 3 sound latents of 2 bins and 2
        // channels make Y 12. The answer must then be 28 floats, with sound starting at index 16.
        const int64_t V = N * c.out_channels;
        const int64_t Y = S > 0 ? S * c.audio_latent_bins * c.audio_latent_channels : 0;
        if (got->numel() != V + Y) {
            LOG_ERROR("ltx-2.5 dit stage: the final layer answered %lld floats for %lld video and %lld sound",
                      (long long) got->numel(), (long long) V, (long long) Y);
            return false;
        }
        const float * d = got->data();
        result.video    = dv::Tensor<float>({ W, H, F, c.out_channels }, std::vector<float>(d, d + V));
        result.sound    = S > 0 ? dv::Tensor<float>({ c.audio_latent_bins, S, c.audio_latent_channels },
                                                    std::vector<float>(d + V, d + V + Y))
                                : dv::Tensor<float>();
        return true;
    }
    // The next stage makes the same comparison on its input, so a hop that passes here fits there
    // under the same config and geometry.
    if (got->numel() != hop_size) {
        LOG_ERROR("ltx-2.5 dit stage: the graph answered %lld floats for a %lld-float hop", (long long) got->numel(),
                  (long long) hop_size);
        return false;
    }
    // The count is taken before the values are moved out of the tensor. The result has rank 1,
    // which the next stage's rank check accepts.
    const int64_t floats = got->numel();
    result.video         = dv::Tensor<float>({ floats }, std::move(got->values()));
    result.sound         = dv::Tensor<float>();
    return true;
}

} // namespace Ltx25
