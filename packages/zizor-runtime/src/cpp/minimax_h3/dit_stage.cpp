// The MiniMax-H3 stage runner: the weight check, the step's refusals in
// the order a caller meets them, the noise levels, and one graph per step
// whose resources are kept while the layout key stays the same.
#include "minimax_h3/dit_stage.h"

#include "varozi3/varozi3_text.h"

#include "core/dade_extend.h"
#include "core/log.h"

#include <cmath>

namespace MiniMaxH3Stage {
namespace {

using ll = long long;

bool add_to(int64_t & sum, int64_t a, int64_t b = 1) {
    int64_t p = 0;
    return !__builtin_mul_overflow(a, b, &p) && !__builtin_add_overflow(sum, p, &sum);
}

bool video_tokens(const MiniMaxH3::ConditionVideoShape & v, int64_t & sum) {
    if (v.width < 0 || v.height < 0 || v.frames < 0 || v.width > kMaxLatentSide || v.height > kMaxLatentSide ||
        v.frames > kMaxLatentFrames) {
        return false;
    }
    return add_to(sum, (v.width / 2) * (v.height / 2), v.frames);
}

bool shape_is(const dv::Tensor<float> * t, const std::vector<int64_t> & shape) {
    return t != nullptr && t->shape() == shape;
}

} // namespace

bool DitGeometry::condition_tokens(int64_t & out) const {
    out = 0;
    if (reference_blocks != nullptr && !reference_blocks->empty()) {
        for (const MiniMaxH3ReferenceBlock & b : *reference_blocks) {
            if (b.kind != MiniMaxH3::kBlockAudio && b.video >= 0 && size_t(b.video) < condition_videos.size() &&
                !video_tokens(condition_videos[size_t(b.video)], out)) {
                return false;
            }
            if ((b.kind == MiniMaxH3::kBlockAudio || b.kind == MiniMaxH3::kBlockVideoAudio) && b.audio >= 0 &&
                size_t(b.audio) < condition_audios.size()) {
                const int64_t n = condition_audios[size_t(b.audio)];
                if (n < 0 || n > kMaxSoundLatents || !add_to(out, 2, n)) {
                    return false;
                }
            }
        }
        return true;
    }
    for (const MiniMaxH3::ConditionVideoShape & v : condition_videos) {
        if (!video_tokens(v, out)) {
            return false;
        }
    }
    return true;
}

bool DitGeometry::sequence(int64_t & out) const {
    out = 0;
    if (W < 0 || H < 0 || T < 0 || S < 0 || N < 0 || W > kMaxLatentSide || H > kMaxLatentSide ||
        T > kMaxLatentFrames || S > kMaxSoundLatents || N > kMaxTextTokens) {
        return false;
    }
    int64_t c = 0;
    return condition_tokens(c) && add_to(out, N) && add_to(out, c) && add_to(out, 2, S) &&
           add_to(out, (W / 2) * (H / 2), T);
}

namespace detail {

std::string join(const std::vector<int64_t> & values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        out += (i ? ", " : "") + std::to_string(values[i]);
    }
    return out + "]";
}

bool expect(const ShapeMap & shapes, const std::string & name, const std::vector<int64_t> & extents,
            const std::string & why, std::string & error) {
    const auto it = shapes.find(name);
    if (it == shapes.end()) {
        error = "the file holds no '" + name + "' (" + why + ")";
        return false;
    }
    if (it->second != extents) {
        error = "'" + name + "' is " + join(it->second) + " and the declared dimensions need " + join(extents) + " (" +
                why + ")";
        return false;
    }
    return true;
}

} // namespace detail

bool settle_dit_dims(const ShapeMap & shapes, const std::string & prefix, int64_t first, DeclaredDims & d,
                     std::string & error) {
    const std::string p   = prefix.empty() ? "" : prefix + ".";
    const std::string b   = p + "blocks." + std::to_string(first) + ".";
    const char *      why = "a block's own tensors state the model's widths";
    auto extent = [&](const std::string & name, size_t axis, int64_t & out) {
        const auto it = shapes.find(name);
        if (it == shapes.end() || it->second.size() <= axis) {
            error = "the file holds no '" + name + "' (" + why + ")";
            return false;
        }
        out = it->second[axis];
        return true;
    };
    int64_t v = 0;
    if (d.hidden == 0 && !extent(b + "norm1.weight", 0, d.hidden)) {
        return false;
    }
    if (d.head_dim == 0 && !extent(b + "attn.q_norm.weight", 0, d.head_dim)) {
        return false;
    }
    if (d.heads == 0) {
        if (!extent(b + "attn.qkv_proj.weight", 1, v)) {
            return false;
        }
        if (d.head_dim < 1 || v % (3 * d.head_dim) != 0) {
            error = "'" + b + "attn.qkv_proj.weight' is " + std::to_string(v) + " wide, not three times whole heads of " +
                    std::to_string(d.head_dim) + " (" + why + ")";
            return false;
        }
        d.heads = v / (3 * d.head_dim);
    }
    if (d.ffn == 0) {
        if (!extent(b + "mlp.fc1.weight", 1, v)) {
            return false;
        }
        d.ffn = v / 2;
    }
    if (d.grid == 0 && !extent(p + "adaln_t_table", 1, d.grid)) {
        return false;
    }
    return true;
}

bool read_dit_tensors(const ShapeMap & shapes, const std::string & prefix, int64_t first, int64_t end,
                      bool owns_embedders, bool owns_final_layer, const DeclaredDims & d, std::string & error) {
    using detail::expect;
    if (d.hidden < 1 || d.heads < 1 || d.head_dim < 1 || d.ffn < 1 || d.time_embed < 1 || d.grid < 1) {
        error = "a minimax-h3 dit stage declares hidden_size, heads, head_dim, ffn_hidden_size, time_embed_dim and "
                "adaln_curve_grid; a width it omits would be read off a block it may not hold";
        return false;
    }
    if (first >= end) {
        error = "a minimax-h3 dit stage must hold at least one block";
        return false;
    }
    const std::string p = prefix.empty() ? "" : prefix + ".";
    for (const auto & [name, extents] : shapes) {
        if (name.rfind(p + "time_embedder.", 0) == 0) {
            error = "the file holds '" + name +
                    "', the full AdaLN variant; the stage engine runs the curve-table variant only (the two read the "
                    "same block names and compute different modulations)";
            return false;
        }
    }
    if (!expect(shapes, p + "adaln_t_table", { d.time_embed, d.grid }, "every dit stage holds the AdaLN curve table",
                error)) {
        return false;
    }
    const auto rope = shapes.find(p + "rope.inv_freq");
    if (rope == shapes.end() || rope->second.size() != 1 || rope->second[0] < 1 || 6 * rope->second[0] > d.head_dim) {
        error = "the file holds no usable 'rope.inv_freq' (three axes of frequencies must fit in a head)";
        return false;
    }
    const int64_t F = d.hidden, HD = d.heads * d.head_dim;
    for (int64_t i = first; i < end; ++i) {
        const std::string b   = p + "blocks." + std::to_string(i) + ".";
        const char *      why = "a block's own tensors state the model's widths";
        const std::vector<std::pair<std::string, std::vector<int64_t>>> want = {
            { "attn.qkv_proj.weight", { F, 3 * HD } },       { "attn.out_proj.weight", { HD, F } },
            { "attn.q_norm.weight", { d.head_dim } },        { "attn.k_norm.weight", { d.head_dim } },
            { "mlp.fc1.weight", { F, 2 * d.ffn } },          { "mlp.fc2.weight", { d.ffn, F } },
            { "norm1.weight", { F } },                       { "norm2.weight", { F } },
            { "adaln_proj.linear.weight", { d.time_embed, 18 * F } }, { "adaln_proj.linear.bias", { 18 * F } },
        };
        for (const auto & [name, extents] : want) {
            if (!expect(shapes, b + name, extents, why, error)) {
                return false;
            }
        }
    }
    if (owns_embedders) {
        const char * why = "the embedders map the latents to the model's width";
        if (!expect(shapes, p + "video_patch_proj.weight", { 96, F }, why, error) ||
            !expect(shapes, p + "audio_patch_proj.weight", { 32, F }, why, error)) {
            return false;
        }
    }
    if (owns_final_layer) {
        const char * why = "the final layer maps the model's width back to the latents";
        if (!expect(shapes, p + "final_layer.video_out.weight", { F, 96 }, why, error) ||
            !expect(shapes, p + "final_layer.audio_out.weight", { F, 32 }, why, error) ||
            !expect(shapes, p + "final_layer.norm.weight", { F }, why, error) ||
            !expect(shapes, p + "final_layer.adaln_proj.linear.weight", { d.time_embed, 2 * F }, why, error)) {
            return false;
        }
    }
    return true;
}

DitStageRunner::DitStageRunner(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
                               std::shared_ptr<DeviceResidencyManager> residency, const MiniMaxH3::Config & cfg,
                               const DitStageSpec & s) :
    DADERunner(backend, std::move(residency)),
    config(cfg),
    spec(s),
    transformer(cfg, { s.first_block, s.end_block, s.owns_embedders, s.owns_final_layer, false, true }) {
    transformer.init(params_ctx, stored, prefix);
}

std::string DitStageRunner::layout_key(const DitGeometry & g) {
    using std::to_string;
    std::string k = to_string(g.W) + "x" + to_string(g.H) + "x" + to_string(g.T) + "/s" + to_string(g.S) + "/c" +
                    to_string(g.N);
    if (g.token_tags != nullptr && g.token_tags->numel() != 0) {
        uint64_t h = 14695981039346656037ull;
        for (int64_t i = 0; i < g.token_tags->numel(); ++i) {
            h ^= uint64_t(int64_t(g.token_tags->data()[i]) + 2);
            h *= 1099511628211ull;
        }
        k += "/t" + to_string(h);
    }
    for (const auto & v : g.condition_videos) {
        k += "/v" + to_string(v.width) + "x" + to_string(v.height) + "x" + to_string(v.frames);
    }
    for (int64_t a : g.condition_audios) {
        k += "/a" + to_string(a);
    }
    if (g.keyframes != nullptr) {
        for (int64_t i = 0; i < g.keyframes->numel(); ++i) {
            k += "/k" + to_string(g.keyframes->data()[i]);
        }
    }
    if (g.reference_blocks != nullptr) {
        for (const auto & b : *g.reference_blocks) {
            k += "/b" + to_string(b.kind) + ":" + to_string(b.video) + ":" + to_string(b.audio);
        }
    }
    return k;
}

bool DitStageRunner::check_conditions(const DitGeometry & g, const Inputs & in) const {
    const int64_t nv = int64_t(g.condition_videos.size()), na = int64_t(g.condition_audios.size());
    for (const auto & v : g.condition_videos) {
        if (v.width < 1 || v.height < 1 || v.frames < 1 || v.width % 2 != 0 || v.height % 2 != 0) {
            LOG_ERROR("minimax-h3 dit stage: a condition video of %lldx%lldx%lld is not a latent (extents are "
                      "multiples of the 2x2 patch)",
                      (ll) v.width, (ll) v.height, (ll) v.frames);
            return false;
        }
    }
    for (int64_t a : g.condition_audios) {
        if (a < 1) {
            LOG_ERROR("minimax-h3 dit stage: a reference audio of %lld latents", (ll) a);
            return false;
        }
    }
    const bool has_keys   = g.keyframes != nullptr && g.keyframes->numel() != 0;
    const bool has_blocks = g.reference_blocks != nullptr && !g.reference_blocks->empty();
    if (has_keys && has_blocks) {
        LOG_ERROR("minimax-h3 dit stage: keyframes and reference blocks are two layouts of the condition tokens and "
                  "cannot be mixed");
        return false;
    }
    if (has_blocks) {
        std::vector<int> video_uses(size_t(nv), 0), audio_uses(size_t(na), 0);
        for (const MiniMaxH3ReferenceBlock & b : *g.reference_blocks) {
            const bool audio_kind = b.kind == MiniMaxH3::kBlockAudio;
            const bool reads_audio = audio_kind || b.kind == MiniMaxH3::kBlockVideoAudio;
            if ((b.video < 0) != audio_kind || (b.audio >= 0) != reads_audio || b.video >= nv || b.audio >= na) {
                LOG_ERROR("minimax-h3 dit stage: a reference block (kind %d) names video %d and audio %d, which is not "
                          "what its kind reads of %lld videos and %lld audios",
                          b.kind, b.video, b.audio, (ll) nv, (ll) na);
                return false;
            }
            if (!audio_kind) {
                ++video_uses[size_t(b.video)];
            }
            if (reads_audio) {
                ++audio_uses[size_t(b.audio)];
            }
            if (b.kind == MiniMaxH3::kBlockImage && g.condition_videos[size_t(b.video)].frames != 1) {
                LOG_ERROR("minimax-h3 dit stage: a reference image is one latent frame");
                return false;
            }
        }
        for (int u : video_uses) {
            if (u != 1) {
                LOG_ERROR("minimax-h3 dit stage: every condition video is placed by exactly one reference block");
                return false;
            }
        }
        for (int u : audio_uses) {
            if (u != 1) {
                LOG_ERROR("minimax-h3 dit stage: every reference audio is placed by exactly one reference block");
                return false;
            }
        }
    } else {
        if (na > 0) {
            LOG_ERROR("minimax-h3 dit stage: reference audio is placed by a reference block, and none was sent");
            return false;
        }
        const int64_t nk = has_keys ? g.keyframes->numel() : 0;
        if (nk != nv) {
            LOG_ERROR("minimax-h3 dit stage: %lld condition videos and %lld keyframe indices; a keyframe names the frame "
                      "it conditions",
                      (ll) nv, (ll) nk);
            return false;
        }
        for (int64_t i = 0; i < nv; ++i) {
            const int key = g.keyframes->data()[i];
            if (key < 0 || g.condition_videos[size_t(i)].frames != 1) {
                LOG_ERROR("minimax-h3 dit stage: keyframe %lld is a latent frame at a non-negative frame index",
                          (ll) i);
                return false;
            }
            for (int64_t j = 0; j < i; ++j) {
                if (g.keyframes->data()[j] == key) {
                    LOG_ERROR("minimax-h3 dit stage: two keyframes at frame %d would sit at one position", key);
                    return false;
                }
            }
        }
    }
    const size_t sent_v = in.condition_videos ? in.condition_videos->size() : 0;
    const size_t sent_a = in.condition_audios ? in.condition_audios->size() : 0;
    if (spec.owns_embedders) {
        if (int64_t(sent_v) != nv || int64_t(sent_a) != na) {
            LOG_ERROR("minimax-h3 dit stage: the geometry declares %lld condition videos and %lld audios and the stage "
                      "was sent %zu and %zu",
                      (ll) nv, (ll) na, sent_v, sent_a);
            return false;
        }
        for (size_t i = 0; i < sent_v; ++i) {
            const auto & v = g.condition_videos[i];
            if ((*in.condition_videos)[i].shape() != std::vector<int64_t>{ v.width, v.height, v.frames, config.video_channels }) {
                LOG_ERROR("minimax-h3 dit stage: condition video %zu disagrees with its declared %lldx%lldx%lld extents",
                          i, (ll) v.width, (ll) v.height, (ll) v.frames);
                return false;
            }
        }
        for (size_t i = 0; i < sent_a; ++i) {
            const int64_t n = g.condition_audios[i];
            if ((*in.condition_audios)[i].shape() != std::vector<int64_t>{ n, 2, config.audio_channels }) {
                LOG_ERROR("minimax-h3 dit stage: reference audio %zu disagrees with its declared %lld latents", i, (ll) n);
                return false;
            }
        }
    } else if (sent_v != 0 || sent_a != 0) {
        LOG_ERROR("minimax-h3 dit stage: a stage that does not embed is sent no condition tensors");
        return false;
    }
    return true;
}

bool DitStageRunner::compute(int n_threads, const DitGeometry & g, const Inputs & in, Result * result,
                             dade_tensor * hop_out) {
    const int64_t F = config.hidden_size, Cv = config.video_channels, Ca = config.audio_channels;
    const float   X = g.video_shift, Y = g.audio_shift;
    int64_t       seq = 0, floats = 0;
    if (!g.sequence(seq) || __builtin_mul_overflow(seq, F, &floats) || __builtin_mul_overflow(floats, 4, &floats)) {
        LOG_ERROR("minimax-h3 dit stage: a %lldx%lldx%lld latent with %lld sound latents and %lld text tokens is more "
                  "than one step holds (sides up to %lld, %lld frames, %lld sound latents and %lld text tokens)",
                  (ll) g.W, (ll) g.H, (ll) g.T, (ll) g.S, (ll) g.N, (ll) kMaxLatentSide, (ll) kMaxLatentFrames,
                  (ll) kMaxSoundLatents, (ll) kMaxTextTokens);
        return false;
    }
    if (hop_out != nullptr) {
        if (spec.owns_final_layer) {
            LOG_ERROR("minimax-h3 dit stage: the stage that owns the final layer answers the velocity, not a hop to hand "
                      "on");
            return false;
        }
        if (hop_out->type != DADE_TYPE_F32 || dade_nelements(hop_out) != F * seq) {
            LOG_ERROR("minimax-h3 dit stage: the tensor to leave the hop in holds %lld values and this geometry needs "
                      "%lld floats",
                      (ll) dade_nelements(hop_out), (ll) (F * seq));
            return false;
        }
    }
    if (g.W < 1 || g.H < 1 || g.T < 1 || g.S < 1 || g.N < 1 || g.W % 2 != 0 || g.H % 2 != 0) {
        LOG_ERROR("minimax-h3 dit stage: a %lldx%lldx%lld latent with %lld sound latents and %lld text tokens is not a "
                  "clip (the latent extents are multiples of the 2x2 patch, and a clip has sound)",
                  (ll) g.W, (ll) g.H, (ll) g.T, (ll) g.S, (ll) g.N);
        return false;
    }
    if (!(X > 0.0f) || !(Y > 0.0f)) {
        LOG_ERROR("minimax-h3 dit stage: the flow shifts are the schedule's and must be sent (video %f, audio %f)",
                  double(X), double(Y));
        return false;
    }
    if (!(std::fabs(g.fps - 24.0f) <= 0.001f)) {
        LOG_ERROR("minimax-h3 dit stage: H3 runs at 24 fps and positions its tokens by it (got %f)", double(g.fps));
        return false;
    }
    const bool needs_sound = spec.owns_embedders || spec.owns_final_layer;
    if (needs_sound && !shape_is(in.sound, { g.S, 2, Ca })) {
        LOG_ERROR("minimax-h3 dit stage: the audio carrier must be [%lld, 2, %lld]", (ll) g.S, (ll) Ca);
        return false;
    }
    if (spec.owns_embedders) {
        if (!shape_is(in.x, { g.W, g.H, g.T, Cv })) {
            LOG_ERROR("minimax-h3 dit stage: the latents disagree with the declared geometry");
            return false;
        }
        if (!shape_is(in.context, { F, g.N })) {
            LOG_ERROR("minimax-h3 dit stage: the refined context must be [%lld, %lld]", (ll) F, (ll) g.N);
            return false;
        }
    } else {
        const bool host = in.hop != nullptr && in.hop->numel() != 0;
        if (host && in.device_hop != nullptr) {
            LOG_ERROR("minimax-h3 dit stage: the hop is sent in host memory and on the device; it is one or the other");
            return false;
        }
        if (in.device_hop != nullptr) {
            if (in.device_hop->type != DADE_TYPE_F32 || dade_nelements(in.device_hop) != F * seq) {
                LOG_ERROR("minimax-h3 dit stage: the hop on the device is %lld values and this geometry needs %lld floats",
                          (ll) dade_nelements(in.device_hop), (ll) (F * seq));
                return false;
            }
        } else if ((host ? in.hop->numel() : 0) != F * seq) {
            LOG_ERROR("minimax-h3 dit stage: the hop is %lld floats and this geometry needs %lld",
                      (ll) (host ? in.hop->numel() : 0), (ll) (F * seq));
            return false;
        }
    }
    if (g.token_tags != nullptr && g.token_tags->numel() != 0 && g.token_tags->numel() != g.N) {
        LOG_ERROR("minimax-h3 dit stage: %lld text tags for %lld text tokens; there is one per token",
                  (ll) g.token_tags->numel(), (ll) g.N);
        return false;
    }
    if (!check_conditions(g, in)) {
        return false;
    }

    // The noise levels: sigma0 undoes the video schedule's shift, sigma_a
    // applies the audio schedule's to it.
    float sv = in.timestep / 1000.0f;
    sv       = sv < 0.000001f ? 0.000001f : (sv > 1.0f ? 1.0f : sv);
    if (!(sv == sv)) {
        sv = 1.0f;
    }
    const float s0 = sv / ((1.0f - X) * sv + X);
    const float sa = Y * s0 / ((Y - 1.0f) * s0 + 1.0f);
    const float r  = X / Y;

    static const dv::Tensor<int>                    kNoTensor;
    static const std::vector<MiniMaxH3ReferenceBlock> kNoBlocks;
    std::string                                     why;
    const MiniMaxH3::PackedSequenceLayout layout = MiniMaxH3::build_layout_for_shapes(
        g.N, g.T, g.H, g.W, g.S, g.condition_videos, g.condition_audios, g.keyframes ? *g.keyframes : kNoTensor,
        g.reference_blocks ? *g.reference_blocks : kNoBlocks, g.token_tags ? *g.token_tags : kNoTensor, 1.0f - sv,
        1.0f - sa, &why);
    if (!why.empty()) {
        LOG_ERROR("minimax-h3 dit stage: %s", why.c_str());
        return false;
    }
    if (layout.tokens() != seq) {
        LOG_ERROR("minimax-h3 dit stage: the layout has %lld tokens and the geometry says %lld", (ll) layout.tokens(),
                  (ll) seq);
        return false;
    }
    if (layout.modulation_spans.size() > kMaxSpans) {
        LOG_ERROR("minimax-h3 dit stage: the layout has %zu modulation spans and a step holds at most %zu (every run of "
                  "equal tokenTags is one)",
                  layout.modulation_spans.size(), kMaxSpans);
        return false;
    }
    const std::string k = layout_key(g);
    if (k != key) {
        runner_end();
        key = k;
        rope_table.clear();
        rope_freq_count = 0;
    }
    if (rope_table.empty()) {
        const std::vector<float> freqs = transformer.read_rope_inv_freq();
        if (freqs.empty()) {
            LOG_ERROR("minimax-h3 dit stage: the rotary frequencies are not resident, so the rotary table cannot be built");
            return false;
        }
        rope_freq_count = int64_t(freqs.size());
        rope_table      = MiniMaxH3::host_rope_table(freqs, layout.positions);
        ++rope_builds;
    }
    const MiniMaxH3::CurveLookup curve = MiniMaxH3::curve_lookup(layout.timesteps, config.adaln_curve_grid, &why);
    if (!why.empty()) {
        LOG_ERROR("minimax-h3 dit stage: %s", why.c_str());
        return false;
    }
    lower_    = curve.lower;
    upper_    = curve.upper;
    fraction_ = curve.fraction;
    rows_     = MiniMaxH3::modulation_rows(layout.modulation_spans);
    const int64_t T = int64_t(lower_.size());

    auto build = [&]() -> dade_cgraph * {
        dade_cgraph *     gf  = new_graph_custom(kGraphNodes);
        DADERunnerContext ctx = get_context(gf);
        dade_context *    c   = compute_ctx;
        dade_tensor *     pe  = dade_new_tensor_4d(c, DADE_TYPE_F32, 2, 2, 3 * rope_freq_count, seq);
        set_backend_tensor_data(pe, rope_table.data());
        dade_tensor * lo = dade_new_tensor_1d(c, DADE_TYPE_I32, T);
        dade_tensor * up = dade_new_tensor_1d(c, DADE_TYPE_I32, T);
        dade_tensor * fr = dade_new_tensor_2d(c, DADE_TYPE_F32, 1, T);
        dade_tensor * rows = dade_new_tensor_1d(c, DADE_TYPE_I32, seq);
        set_backend_tensor_data(lo, lower_.data());
        set_backend_tensor_data(up, upper_.data());
        set_backend_tensor_data(fr, fraction_.data());
        set_backend_tensor_data(rows, rows_.data());
        dade_tensor * temb  = transformer.time_embedding(&ctx, nullptr, lo, up, fr);
        dade_tensor * sound = needs_sound ? dade_ext_scale(c, make_optional_input(*in.sound), sa / sv, false) : nullptr;
        dade_tensor * h     = nullptr;
        if (spec.owns_embedders) {
            std::vector<dade_tensor *> videos, audios;
            for (const auto & t : *in.condition_videos) {
                videos.push_back(make_optional_input(t));
            }
            for (const auto & t : *in.condition_audios) {
                audios.push_back(make_optional_input(t));
            }
            h = transformer.embed_sequence(&ctx, make_optional_input(*in.x), sound, make_optional_input(*in.context),
                                           videos, audios, layout.segments);
        } else {
            dade_tensor * hop = in.device_hop != nullptr ? in.device_hop : make_optional_input(*in.hop);
            h                 = dade_reshape_2d(c, hop, F, seq);
        }
        h = transformer.run_blocks(&ctx, h, temb, rows, pe);
        std::vector<dade_tensor *> outputs;
        if (spec.owns_final_layer) {
            const auto vel = transformer.epilogue(&ctx, h, temb, layout.video_span, layout.audio_span, g.W, g.H, g.T,
                                                  g.S, 1);
            dade_tensor * so = dade_add(c, dade_ext_scale(c, sound, 1.0f - r, false),
                                        dade_ext_scale(c, dade_reshape_3d(c, vel.second, g.S, 2, Ca),
                                                       (r - 1.0f) * sa + 1.0f, false));
            outputs = { vel.first, so };
        } else {
            outputs = { h };
        }
        dade_tensor * out = nullptr;
        for (dade_tensor * o : outputs) {
            if (!dade_is_contiguous(o)) {
                o = dade_cont(c, o);
            }
            o   = dade_reshape_1d(c, o, dade_nelements(o));
            out = out == nullptr ? o : dade_concat(c, out, o, 0);
        }
        if (hop_out != nullptr) {
            out = dade_cpy(c, out, hop_out);
        }
        dade_build_forward_expand(gf, out);
        attention_path = Varozi3::attention_path_of(gf);
        return gf;
    };
    if (hop_out != nullptr) {
        *result = Result{};
        return DADERunner::compute(build, n_threads, false, true).has_value();
    }
    std::optional<dv::Tensor<float>> got = DADERunner::compute(build, n_threads, false, false);
    if (!got || got->numel() == 0) {
        return false;
    }
    if (spec.owns_final_layer) {
        const int64_t video = g.W * g.H * g.T * Cv, sound = 2 * g.S * Ca;
        if (got->numel() != video + sound) {
            LOG_ERROR("minimax-h3 dit stage: the final layer answered %lld floats for %lld video and %lld sound",
                      (ll) got->numel(), (ll) video, (ll) sound);
            return false;
        }
        const float * d = got->data();
        result->video   = dv::Tensor<float>({ g.W, g.H, g.T, Cv }, std::vector<float>(d, d + video));
        result->sound   = dv::Tensor<float>({ g.S, 2, Ca }, std::vector<float>(d + video, d + video + sound));
        return true;
    }
    if (got->numel() != F * seq) {
        LOG_ERROR("minimax-h3 dit stage: the graph answered %lld floats for a %lld-float hop", (ll) got->numel(),
                  (ll) (F * seq));
        return false;
    }
    result->video = dv::Tensor<float>({ F, seq }, got->values());
    result->sound = dv::Tensor<float>();
    return true;
}

} // namespace MiniMaxH3Stage
