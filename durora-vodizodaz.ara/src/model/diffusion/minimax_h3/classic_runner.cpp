// MiniMax-H3's classic runner: the configuration read from the weights,
// the packed latent split and merged, the two streams' noise levels, the
// layout, rotary and timestep inputs on the host, and one graph over the
// whole transformer.
#include "model/diffusion/minimax_h3/classic_runner.h"

#include "core/dade_extend.h"
#include "core/log.h"
#include "core/tensor_util.h"

#include <cmath>
#include <set>
#include <stdexcept>

namespace MiniMaxH3 {

namespace {

using ll = long long;

// The pointer aims into the map itself, so it holds only while the map is left unchanged. Null
// marks an absent tensor, which lets detect_from_weights leave the matching field at its default.
const TensorStorage * find(const TensorStorageMap & map, const std::string & name) {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

std::string num(int64_t v) {
    return std::to_string(v);
}

// With keep at or beyond the number of dimensions the loop never runs and the answer is true, so
// callers test dim() as well. A shape [64, 64, 8, 16, 1] with keep 4 passes, and one ending in 2
// does not.
bool trailing_ones(const std::vector<int64_t> & shape, size_t keep) {
    for (size_t i = keep; i < shape.size(); ++i) {
        if (shape[i] != 1) {
            return false;
        }
    }
    return true;
}

// The distinct indices after prefix, as count_blocks reads them.
std::set<int64_t> block_indices(const TensorStorageMap & tensors, const std::string & prefix) {
    // A set, because one block owns many tensors and must count once, and because hole_in depends
    // on walking the indices in ascending order.
    std::set<int64_t> seen;
    for (const auto & [name, storage] : tensors) {
        (void) storage;
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const size_t dot = name.find('.', prefix.size());
        if (dot == std::string::npos) {
            continue;
        }
        // With the prefix "m.blocks.", the name "m.blocks.12.attn.q_norm.weight" has its next dot
        // after "12", so 12 is inserted. The match is anchored at the start of the name, so
        // "m.token_refiner.blocks.0" is not taken for a main block.
        seen.insert(std::atoll(name.substr(prefix.size(), dot - prefix.size()).c_str()));
    }
    return seen;
}

// "" when the indices are 0 .. n - 1, else the first one missing.
std::string hole_in(const std::set<int64_t> & indices, const std::string & list) {
    // The model is built from the number of blocks, not from their indices, so a gap would pair
    // the wrong blocks with the weights. For {0, 1, 3} expect has reached 2 when 3 arrives, and
    // block 2 is reported. An empty set gives "", so a missing list has to be caught by the layer
    // count in config_problem.
    int64_t expect = 0;
    for (int64_t i : indices) {
        if (i != expect) {
            return "the block list '" + list + "' has no block " + num(expect) + " before block " + num(i);
        }
        ++expect;
    }
    return {};
}

// Returns the first reason that applies, or "" for a usable configuration. The plain sizes come
// first because the later tests compare against them.
std::string config_problem(const Config & c) {
    if (c.hidden_size < 1 || c.heads < 1 || c.head_dim < 1 || c.ffn_hidden_size < 1 || c.video_channels < 1 ||
        c.audio_channels < 1 || c.time_embed_dim < 1 || c.num_layers < 1) {
        return "the detected sizes (hidden " + num(c.hidden_size) + ", " + num(c.heads) + " heads of " +
               num(c.head_dim) + ", feed-forward " + num(c.ffn_hidden_size) + ", " + num(c.num_layers) +
               " blocks) make no transformer";
    }
    // Each of the three position axes has rope_freqs angles, and each angle turns a pair of
    // values, so a head needs 3 * 2 * rope_freqs entries. In a head of 128, 21 frequencies take
    // 126 and fit, while 22 would take 132.
    if (c.rope_freqs < 1 || 6 * c.rope_freqs > c.head_dim) {
        return num(c.rope_freqs) + " rotary frequencies per axis do not fit a head of " + num(c.head_dim);
    }
    // Zero is allowed and means that there is no curve table; the time embedder is then used, and
    // the next test covers its sizes.
    if (c.adaln_curve_grid == 1 || c.adaln_curve_grid < 0) {
        return "an AdaLN curve table of " + num(c.adaln_curve_grid) + " rows has no two rows to interpolate";
    }
    if (c.adaln_curve_grid < 1 && (c.time_freq_dim < 2 || c.time_hidden_dim < 1)) {
        return "a time embedder over " + num(c.time_freq_dim) + " frequencies makes no time embedding";
    }
    return {};
}

// Runs inside the constructor's initializer list, so a bad set of weights throws before the
// transformer is created from its sizes. The holes are looked for before the sizes, since a count
// over a broken list says nothing useful.
Config detected(const TensorStorageMap & map, const std::string & prefix) {
    const Config c = Config::detect_from_weights(map, prefix);
    std::string  why = hole_in(block_indices(map, prefix + ".blocks."), prefix + ".blocks.");
    if (why.empty()) {
        why = hole_in(block_indices(map, prefix + ".token_refiner.blocks."), prefix + ".token_refiner.blocks.");
    }
    if (why.empty()) {
        why = config_problem(c);
    }
    if (!why.empty()) {
        throw std::runtime_error("minimax_h3: the weights under '" + prefix + "' make no usable model: " + why);
    }
    return c;
}

} // namespace

// This is the number of distinct indices, not the highest one plus one. The two agree only for a
// list without holes, which detected() checks separately.
int64_t Config::count_blocks(const TensorStorageMap & tensors, const std::string & prefix) {
    return int64_t(block_indices(tensors, prefix).size());
}

// Sizes are read from tensor shapes alone, where ne[0] of a linear weight is its input width and
// ne[1] its output width. A tensor that is absent leaves the Config default in place; only the two
// block counts are overwritten in every case.
Config Config::detect_from_weights(const TensorStorageMap & tensors, const std::string & prefix) {
    Config            c;
    const std::string p = prefix + ".";
    if (const TensorStorage * t = find(tensors, p + "video_patch_proj.weight")) {
        // The projection takes one flattened patch, and a 2x2 patch holds four values per channel:
        // an input width of 64 means 16 channels. patch_features computes the same product the
        // other way round.
        c.video_channels = t->ne[0] / 4;
        c.hidden_size    = t->ne[1];
    }
    if (const TensorStorage * t = find(tensors, p + "audio_patch_proj.weight")) {
        c.audio_channels = t->ne[0];
    }
    // No main blocks gives 0 here, which config_problem refuses. A refiner count of 0 is let
    // through.
    c.num_layers     = count_blocks(tensors, p + "blocks.");
    c.refiner_layers = count_blocks(tensors, p + "token_refiner.blocks.");
    if (const TensorStorage * t = find(tensors, p + "blocks.0.attn.q_norm.weight")) {
        c.head_dim = t->ne[0];
    }
    // Needs head_dim from the step above, since the joined projection puts out query, key and
    // value for all heads at once. An output of 18432 with heads of 128 gives 18432 / 384 = 48
    // heads. A head_dim of zero yields 0 heads instead of a division by zero, and config_problem
    // then refuses it.
    if (const std::optional<TensorStorage> t = joined_tensor(tensors, p + "blocks.0.attn.qkv_proj.weight")) {
        c.heads = c.head_dim > 0 ? t->ne[1] / (3 * c.head_dim) : 0;
    }
    // The output of fc1 counts as two feed-forward widths side by side, so half of it is the size
    // kept in the configuration.
    if (const TensorStorage * t = find(tensors, p + "blocks.0.mlp.fc1.weight")) {
        c.ffn_hidden_size = t->ne[1] / 2;
    }
    if (const TensorStorage * t = find(tensors, p + "condition_proj.weight")) {
        c.text_dim = t->ne[0];
    }
    // The presence of this table decides how time is embedded everywhere else: adaln_curve_grid
    // above zero selects interpolation between its rows, and the embedder's tensors are then not
    // even looked at.
    if (const TensorStorage * t = find(tensors, p + "adaln_t_table")) {
        c.time_embed_dim   = t->ne[0];
        c.adaln_curve_grid = t->ne[1];
    } else {
        if (const TensorStorage * t = find(tensors, p + "time_embedder.proj_in.weight")) {
            c.time_freq_dim   = t->ne[0];
            c.time_hidden_dim = t->ne[1];
        }
        if (const TensorStorage * t = find(tensors, p + "time_embedder.proj_out.weight")) {
            c.time_embed_dim = t->ne[1];
        }
    }
    if (const TensorStorage * t = find(tensors, p + "rope.inv_freq")) {
        c.rope_freqs = t->ne[0];
    }
    LOG_DEBUG("minimax_h3: layers=%lld, hidden=%lld, heads=%lld, head_dim=%lld, ffn=%lld, adaln_curve=%lld",
              (ll) c.num_layers, (ll) c.hidden_size, (ll) c.heads, (ll) c.head_dim, (ll) c.ffn_hidden_size,
              (ll) c.adaln_curve_grid);
    return c;
}

// X is the video's flow shift and Y the audio's. For a timestep of 500 with X = 4 and Y = 2, video
// is 0.5, unshifted is 0.5 / (-3 * 0.5 + 4) = 0.2, audio is 0.4 / 1.2 = 0.333 and ratio is 2.
NoiseLevels noise_levels(float first_timestep, float X, float Y) {
    NoiseLevels l;
    float       sv = first_timestep / 1000.0f;
    // The lower bound keeps the video level above zero, because build_graph divides the audio
    // level by it.
    sv             = sv < 0.000001f ? 0.000001f : (sv > 1.0f ? 1.0f : sv);
    l.video        = sv;
    // Solves s = X * u / ((X - 1) * u + 1) for u. The divisor equals X * (1 - sv) + sv, which
    // stays positive for a positive X and sv within (0, 1]; compute refuses other shifts
    // beforehand.
    l.unshifted    = sv / ((1.0f - X) * sv + X);
    l.audio        = Y * l.unshifted / ((Y - 1.0f) * l.unshifted + 1.0f);
    l.ratio        = X / Y;
    return l;
}

// Must give the same layout as the host table, because build_graph hands either one to the blocks.
// The angles of the three axes are stacked along the first dimension, giving 3F angles for each of
// the N tokens.
dade_tensor * build_rope(DADERunnerContext * ctx, MiniMaxH3Transformer3DModel & model, dade_tensor * positions) {
    dade_context * c   = ctx->dade_ctx;
    const int64_t  F   = model.config.rope_freqs, N = positions->ne[1];
    dade_tensor *  inv = dade_reshape_2d(c, model.params["rope.inv_freq"], F, 1);
    dade_tensor *  tpl = dade_new_tensor_2d(c, DADE_TYPE_F32, F, N);
    dade_tensor *  angles = nullptr;
    for (int64_t a = 0; a < 3; ++a) {
        // Positions are stored as three floats per token, so one axis is a strided column: axis 2
        // starts at byte 8 and steps by nb[1]. The copy packs it into a contiguous [1, N] row that
        // can be repeated over the F frequencies.
        dade_tensor * row = dade_cont(c, dade_view_2d(c, positions, 1, N, positions->nb[1], size_t(a) * sizeof(float)));
        // tpl lends only its shape [F, N] to the repeat; no data is ever written to it.
        dade_tensor * ang = dade_mul(c, dade_repeat(c, row, tpl), inv);
        angles            = angles == nullptr ? ang : dade_concat(c, angles, ang, 0);
    }
    dade_tensor * cs = dade_reshape_4d(c, dade_cos(c, angles), 1, 3 * F, N, 1);
    dade_tensor * sn = dade_reshape_4d(c, dade_sin(c, angles), 1, 3 * F, N, 1);
    // The reshape above gave cosine and sine a leading dimension of one, so joining along it
    // places cos, -sin, sin, cos next to each other for every angle. Those four values are the 2x2
    // rotation matrix, row by row.
    dade_tensor * q  = dade_concat(c, dade_concat(c, dade_concat(c, cs, dade_neg(c, sn), 0), sn, 0), cs, 0);
    return dade_reshape_4d(c, q, 2, 2, 3 * F, N);
}

MiniMaxH3Runner::MiniMaxH3Runner(dade_backend * backend, const TensorStorageMap & tensor_storage_map,
                                 const std::string & prefix_in, std::shared_ptr<DeviceResidencyManager> residency) :
    DiffusionModelRunner(backend, prefix_in, std::move(residency)),
    config(detected(tensor_storage_map, prefix_in)) {
    // An end block of -1 stands for the last layer, so this runner owns the whole block range
    // together with the embedders, refiner, final layer and shared tables. config is already
    // initialized here, as the base class and members come before the body.
    transformer = std::make_unique<MiniMaxH3Transformer3DModel>(config, StageOwnership{ 0, -1, true, true, true, true });
    transformer->init(params_ctx, tensor_storage_map, prefix_in);
}

void MiniMaxH3Runner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    transformer->get_param_tensors(tensors, p);
}

// Both outputs are emptied first, so a refused latent cannot leave the values of an earlier call
// behind. The channel dimension is the slowest one, which is why the video occupies one unbroken
// run at the front and can be copied as a range.
std::string MiniMaxH3Runner::split_av_latents(const dv::Tensor<float> & packed, int audio_length,
                                              dv::Tensor<float> & video, dv::Tensor<float> & audio) const {
    video = dv::Tensor<float>();
    audio = dv::Tensor<float>();
    if ((packed.dim() != 4 && packed.dim() != 5) || !trailing_ones(packed.shape(), 4)) {
        return "the packed latent " + dv::tensor_shape_to_string(packed) + " is not [W, H, T, C] or [W, H, T, C, 1]";
    }
    const int64_t W = packed.shape(0), H = packed.shape(1), T = packed.shape(2);
    const int64_t vn = W * H * T * config.video_channels;
    const int64_t an = audio_length > 0 ? int64_t(audio_length) * 2 * config.audio_channels : 0;
    // Only too few values are an error; a surplus is the zero padding that merge_av_latents adds.
    // With W = H = 4, T = 2, 16 video channels, 5 audio latents and 20 audio channels, the streams
    // need 512 + 200 = 712 values, and a packed latent of 23 channels holds 736.
    if (packed.numel() < vn + an) {
        return "the packed latent " + dv::tensor_shape_to_string(packed) + " holds " + num(packed.numel()) +
               " values and the video and " + num(audio_length) + " audio latents need " + num(vn + an);
    }
    video = dv::Tensor<float>({ W, H, T, config.video_channels, 1 },
                              std::vector<float>(packed.data(), packed.data() + vn));
    if (audio_length > 0) {
        audio = dv::Tensor<float>({ int64_t(audio_length), 2, config.audio_channels, 1 },
                                  std::vector<float>(packed.data() + vn, packed.data() + vn + an));
    }
    return {};
}

// The counterpart of split_av_latents inside the graph. The audio is flattened and padded to whole
// [W, H, T] planes: 200 values over planes of 32 get 24 zeros and become 7 further channels. The
// outer remainder makes the padding 0, not a full plane, when the audio already fits.
dade_tensor * MiniMaxH3Runner::merge_av_latents(dade_context * ctx, dade_tensor * video, dade_tensor * audio) const {
    const int64_t plane = video->ne[0] * video->ne[1] * video->ne[2];
    const int64_t d = dade_nelements(audio), pad = (plane - d % plane) % plane;
    dade_tensor * a = dade_reshape_4d(ctx, dade_cont(ctx, audio), d, 1, 1, 1);
    if (pad > 0) {
        a = dade_pad(ctx, a, int(pad), 0, 0, 0);
    }
    a = dade_reshape_4d(ctx, a, video->ne[0], video->ne[1], video->ne[2], (d + pad) / plane);
    return dade_concat(ctx, video, a, 3);
}

// Adapts the generic parameters to the explicit form below. get_if yields null when the variant
// holds another model's inputs, so that case is refused together with the missing pointers before
// anything is dereferenced. The conditions are borrowed pointers, not copies.
dv::Tensor<float> MiniMaxH3Runner::compute(int n_threads, const DiffusionParams & params) {
    const MiniMaxH3Extra * extra = std::get_if<MiniMaxH3Extra>(&params.extra);
    if (params.x == nullptr || params.timesteps == nullptr || params.context == nullptr || extra == nullptr) {
        LOG_ERROR("minimax_h3: an evaluation needs x, timesteps, a context and the MiniMax-H3 inputs (x %s, "
                  "timesteps %s, context %s, extra inputs %s)",
                  params.x ? "given" : "missing", params.timesteps ? "given" : "missing",
                  params.context ? "given" : "missing", extra ? "given" : "missing");
        return {};
    }
    Conditions c;
    c.videos           = params.ref_latents;
    c.audios           = extra->aux_tensors;
    c.token_tags       = extra->token_types;
    c.keyframe_indices = extra->input_pos;
    c.reference_blocks = extra->reference_blocks;
    return compute(n_threads, *params.x, *params.timesteps, *params.context, c, extra->num_audio_latents,
                   extra->video_shift, extra->audio_shift);
}

dv::Tensor<float> MiniMaxH3Runner::compute(int n_threads, const dv::Tensor<float> & x,
                                           const dv::Tensor<float> & timesteps, const dv::Tensor<float> & context,
                                           const Conditions & given, int audio_length, float video_shift,
                                           float audio_shift) {
    static const std::vector<dv::Tensor<float>>       kNoTensors;
    static const std::vector<MiniMaxH3ReferenceBlock> kNoBlocks;
    static const dv::Tensor<int>                      kNoInts;
    Conditions c;
    c.videos           = given.videos ? given.videos : &kNoTensors;
    c.audios           = given.audios ? given.audios : &kNoTensors;
    c.token_tags       = given.token_tags ? given.token_tags : &kNoInts;
    c.keyframe_indices = given.keyframe_indices ? given.keyframe_indices : &kNoInts;
    c.reference_blocks = given.reference_blocks ? given.reference_blocks : &kNoBlocks;
    auto refuse = [](const std::string & why) {
        LOG_ERROR("minimax_h3: %s", why.c_str());
        return dv::Tensor<float>();
    };
    // Tested here because split_av_latents accepts a length of zero and returns an empty audio
    // tensor, whereas build_graph always feeds an audio input.
    if (audio_length < 1) {
        return refuse("a clip has audio: " + num(audio_length) + " audio latents packed in " +
                      dv::tensor_shape_to_string(x));
    }
    // Writes straight into the member caches that build_graph reads, so a refusal further down
    // still leaves them replaced. Success also proves that x has at least four dimensions, which
    // the shape reads below rely on.
    std::string why = split_av_latents(x, audio_length, video_cache, audio_input_cache);
    if (!why.empty()) {
        return refuse(why);
    }
    const int64_t W = x.shape(0), H = x.shape(1), T = x.shape(2);
    if (W < 2 || H < 2 || T < 1 || W % config.patch_w != 0 || H % config.patch_h != 0) {
        return refuse("a " + num(W) + "x" + num(H) + "x" + num(T) + " target is not whole 2x2 patches of at least one "
                      "(the audio tokens sit at its first and last patch columns)");
    }
    // Two widths are accepted because refine_context projects and refines a context of text_dim,
    // and passes one of hidden_size through as already refined.
    if (context.empty() || context.dim() > 3 || !trailing_ones(context.shape(), 2) ||
        (context.shape(0) != config.text_dim && context.shape(0) != config.hidden_size)) {
        return refuse("the text context " + dv::tensor_shape_to_string(context) + " is not [" + num(config.text_dim) +
                      " or " + num(config.hidden_size) + ", L]");
    }
    // Only the first timestep is read; one noise level per stream serves the whole evaluation.
    if (timesteps.empty() || !std::isfinite(timesteps[0])) {
        return refuse("the first timestep of " + dv::tensor_shape_to_string(timesteps) + " is not a finite value");
    }
    if (!(std::isfinite(video_shift) && video_shift > 0.0f && std::isfinite(audio_shift) && audio_shift > 0.0f)) {
        return refuse("the flow shifts (video " + std::to_string(video_shift) + ", audio " +
                      std::to_string(audio_shift) + ") are not positive finite values");
    }
    // The order of this list has to match c.videos: a segment's source_index later selects the
    // ranges that embed_sequence builds in that same order. The dimension count is tested first,
    // since the other tests read shape(3).
    std::vector<ConditionVideoShape> videos;
    for (size_t i = 0; i < c.videos->size(); ++i) {
        const dv::Tensor<float> & v = (*c.videos)[i];
        if (v.dim() < 4 || v.dim() > 5 || !trailing_ones(v.shape(), 4) || v.shape(3) != config.video_channels ||
            v.shape(0) % config.patch_w != 0 || v.shape(1) % config.patch_h != 0 || v.shape(0) < 2 || v.shape(1) < 2) {
            return refuse("condition video " + num(int64_t(i)) + " " + dv::tensor_shape_to_string(v) +
                          " is not whole patches [w, h, t, " + num(config.video_channels) + "]");
        }
        videos.push_back({ v.shape(0), v.shape(1), v.shape(2) });
    }
    std::vector<int64_t> audios;
    for (size_t i = 0; i < c.audios->size(); ++i) {
        const dv::Tensor<float> & a = (*c.audios)[i];
        if (a.dim() < 3 || a.dim() > 4 || !trailing_ones(a.shape(), 3) || a.shape(1) != 2 ||
            a.shape(2) != config.audio_channels) {
            return refuse("condition audio " + num(int64_t(i)) + " " + dv::tensor_shape_to_string(a) +
                          " is not [n, 2, " + num(config.audio_channels) + "]");
        }
        audios.push_back(a.shape(0));
    }
    // Must come before the layout, which receives one minus each level as its times. Video 0.5 and
    // audio 0.333 become 0.5 and 0.667.
    levels = noise_levels(timesteps[0], video_shift, audio_shift);
    // why is still empty at this point, because the split succeeded, so text in it afterwards can
    // only come from the layout.
    layout = build_layout_for_shapes(context.shape(1), T, H, W, audio_length, videos, audios, *c.keyframe_indices,
                                     *c.reference_blocks, *c.token_tags, 1.0f - levels.video, 1.0f - levels.audio, &why);
    if (!why.empty()) {
        return refuse(why);
    }
    // Fills one set of time inputs and clears the other, following the same test on
    // adaln_curve_grid that build_graph and time_embedding use.
    if (config.adaln_curve_grid > 0) {
        const CurveLookup k = curve_lookup(layout.timesteps, config.adaln_curve_grid, &why);
        if (!why.empty()) {
            return refuse(why);
        }
        lower_cache    = k.lower;
        upper_cache    = k.upper;
        fraction_cache = k.fraction;
        sinusoid_cache.clear();
    } else {
        sinusoid_cache = timestep_embedding(layout.timesteps, int(config.time_freq_dim), 10000, true, 1.0f);
        lower_cache.clear();
        upper_cache.clear();
        fraction_cache.clear();
    }
    rows_cache = modulation_rows(layout.modulation_spans);
    // the table depends on the positions alone: kept while they stay
    const std::vector<float> inv = transformer->read_rope_inv_freq();
    // Empty frequencies mean the host could not read them. Clearing rope_cache is the signal for
    // build_graph to upload the positions and compute the table with build_rope.
    if (inv.empty()) {
        rope_cache.clear();
        inv_freq_cache.clear();
        position_cache = layout.positions;
    } else if (rope_cache.empty() || inv != inv_freq_cache || position_cache != layout.positions) {
        rope_cache     = host_rope_table(inv, layout.positions);
        inv_freq_cache = inv;
        position_cache = layout.positions;
        ++rope_builds;
    }
    // Everything build_graph needs besides context and c comes from the members set above, so all
    // of them must be final before this call.
    std::optional<dv::Tensor<float>> result =
        DADERunner::compute([&]() { return build_graph(context, c); }, n_threads, false, false);
    return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
}

// Relies on compute having validated the inputs and filled the caches; nothing is tested again
// here. N counts the tokens and n the timesteps, and rows_cache ties each token to one of the n
// modulation rows.
dade_cgraph * MiniMaxH3Runner::build_graph(const dv::Tensor<float> & context, const Conditions & conditions) {
    dade_cgraph *     gf  = new_graph_custom(131072);
    DADERunnerContext ctx = get_context(gf);
    dade_context *    c   = compute_ctx;
    const int64_t     N   = layout.tokens(), n = int64_t(layout.timesteps.size());
    const int64_t     W = video_cache.shape(0), H = video_cache.shape(1), T = video_cache.shape(2);
    const int64_t     A = audio_input_cache.shape(0);
    dade_tensor * video = make_optional_input(video_cache);
    // The packed audio is scaled to the video's noise level. Multiplying by audio / video brings
    // it to its own: 0.333 / 0.5 = 0.667 in the example of noise_levels.
    dade_tensor * audio = dade_ext_scale(c, make_optional_input(audio_input_cache), levels.audio / levels.video, false);
    dade_tensor * text  = make_optional_input(context);
    text                = dade_reshape_2d(c, text, text->ne[0], text->ne[1]);
    std::vector<dade_tensor *> videos, audios;
    for (const dv::Tensor<float> & v : *conditions.videos) {
        videos.push_back(make_optional_input(v));
    }
    for (const dv::Tensor<float> & a : *conditions.audios) {
        audios.push_back(make_optional_input(a));
    }
    dade_tensor * rope = nullptr;
    if (!rope_cache.empty()) {
        rope = dade_new_tensor_4d(c, DADE_TYPE_F32, 2, 2, 3 * int64_t(inv_freq_cache.size()), N);
        set_backend_tensor_data(rope, rope_cache.data());
    } else {
        dade_tensor * pos = dade_new_tensor_2d(c, DADE_TYPE_F32, 3, N);
        set_backend_tensor_data(pos, position_cache.data());
        rope = build_rope(&ctx, *transformer, pos);
    }
    // The inputs of the way not taken stay null, and time_embedding does not touch them.
    dade_tensor * sinusoid = nullptr, *lo = nullptr, *up = nullptr, *fr = nullptr;
    if (config.adaln_curve_grid > 0) {
        lo = dade_new_tensor_1d(c, DADE_TYPE_I32, n);
        up = dade_new_tensor_1d(c, DADE_TYPE_I32, n);
        // One value per column, so that the fraction broadcasts over the full embedding width of
        // each timestep.
        fr = dade_new_tensor_2d(c, DADE_TYPE_F32, 1, n);
        set_backend_tensor_data(lo, lower_cache.data());
        set_backend_tensor_data(up, upper_cache.data());
        set_backend_tensor_data(fr, fraction_cache.data());
    } else {
        sinusoid = dade_new_tensor_2d(c, DADE_TYPE_F32, config.time_freq_dim, n);
        set_backend_tensor_data(sinusoid, sinusoid_cache.data());
    }
    dade_tensor * rows = dade_new_tensor_1d(c, DADE_TYPE_I32, N);
    set_backend_tensor_data(rows, rows_cache.data());

    dade_tensor * seq = transformer->embed_sequence(&ctx, video, audio, text, videos, audios, layout.segments);
    dade_tensor * t   = transformer->time_embedding(&ctx, sinusoid, lo, up, fr);
    dade_tensor * h   = transformer->run_blocks(&ctx, seq, t, rows, rope);
    auto [v, a] = transformer->epilogue(&ctx, h, t, layout.video_span, layout.audio_span, W, H, T, A, 1);
    const float r  = levels.ratio;
    // Turns the audio prediction into a slope against the video's level. The packed audio is the
    // scaled one times r / ((r - 1) * s + 1), with s the audio level; differentiating that by the
    // video level gives these two factors. For r = 2 and s = 0.333 they are -1 and 1.333. Equal
    // shifts give 0 and 1, leaving the prediction as it is.
    dade_tensor * fa = dade_add(c, dade_ext_scale(c, audio, 1.0f - r, false),
                                dade_ext_scale(c, a, (r - 1.0f) * levels.audio + 1.0f, false));
    dade_build_forward_expand(gf, merge_av_latents(c, v, fa));
    return gf;
}

} // namespace MiniMaxH3
