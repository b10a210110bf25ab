// The Flux runner's classic road: inputs checked, the rotary table and the
// version's text-position axes chosen, one graph built over Flux::forward.
#include "model/diffusion/flux/flux_runner.h"

#include "core/log.h"
#include "core/tensor_util.h"
#include "core/util.h"

#include <cmath>
#include <set>

namespace Flux {

namespace {

// An empty tensor passes whatever its rank, because emptiness stands for an absent input; whether
// that input was required is a separate test made by the callers.
bool rank_ok(const dv::Tensor<float> & t) {
    return t.numel() == 0 || (t.dim() >= 1 && t.dim() <= 5);
}

// Used in refusal messages only: extents come in storage order, so a latent prints as "[64, 48,
// 16, 1]" and a tensor of rank 0 as "[]".
std::string shape_of(const dv::Tensor<float> & t) {
    std::string s = "[";
    for (int64_t i = 0; i < int64_t(t.dim()); ++i) {
        s += (i ? ", " : "") + std::to_string(t.shape(i));
    }
    return s + "]";
}

} // namespace

// The configuration is read from the weights before the body runs, then altered by the model
// arguments and the stage, and only then is the block tree built from it. prefix_in is handed on
// without a move because the detection, the stage and the weight creation still read it.
FluxRunner::FluxRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, std::string prefix_in,
                       ModelVersion version_in, std::shared_ptr<DeviceResidencyManager> residency,
                       const char * model_args, const FluxStageSpec & stage) :
    DiffusionModelRunner(backend, prefix_in, std::move(residency)),
    config(FluxConfig::detect_from_weights(tensor_storage_map, prefix_in, version_in)),
    version(version_in) {
    // Other keys are passed over without a message. v starts from the current setting and is
    // stored only after a successful parse, so an unreadable value leaves the flag as it was and
    // costs a warning.
    for (const auto & [key, value] : parse_key_value_args(model_args, "model arg")) {
        if (key != "chroma_use_dit_mask") {
            continue;
        }
        bool v = chroma_use_dit_mask;
        if (parse_strict_bool(value, v)) {
            chroma_use_dit_mask = v;
        } else {
            LOG_WARN("ignoring invalid Chroma DiT model arg '%s=%s'", key.c_str(), value.c_str());
        }
    }
    if (config.is_chroma) {
        LOG_INFO("Using pruned modulation (Chroma)");
    }
    // Has to come before the tree is made: Flux is constructed from config, so a stage merged
    // afterwards would not shape the blocks or the weights that init creates.
    apply_stage(config, stage, tensor_storage_map, prefix_in);
    flux = std::make_unique<Flux>(config);
    flux->init(params_ctx, tensor_storage_map, prefix_in);
}

FluxRunner::~FluxRunner() = default;

void FluxRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    flux->get_param_tensors(tensors, p);
}

// Unwraps the record for the tensor overload below. Only x, the timesteps and the Flux alternative
// are demanded here; other null pointers become empty tensors or lists, and the overload decides
// which of those it can do without.
dv::Tensor<float> FluxRunner::compute(int n_threads, const DiffusionParams & params) {
    if (params.x == nullptr || params.timesteps == nullptr) {
        LOG_ERROR("flux: diffusion_params.x != nullptr && diffusion_params.timesteps != nullptr failed");
        return {};
    }
    // std::get_if yields null when the variant holds another model family's alternative, which
    // turns a misrouted record into a logged refusal instead of an exception.
    const FluxExtra * extra = std::get_if<FluxExtra>(&params.extra);
    if (extra == nullptr) {
        LOG_ERROR("flux: extra != nullptr failed: the evaluation carries no Flux record");
        return {};
    }
    // Static, so the references passed on for absent inputs name objects that outlive the call.
    static const dv::Tensor<float>              kEmpty;
    static const std::vector<dv::Tensor<float>> kNoRefs;
    return compute(n_threads, *params.x, *params.timesteps, params.context ? *params.context : kEmpty,
                   params.c_concat ? *params.c_concat : kEmpty, params.c_vector ? *params.c_vector : kEmpty,
                   extra->guidance ? *extra->guidance : kEmpty, params.ref_latents ? *params.ref_latents : kNoRefs,
                   params.ref_image_params.ref_index_mode, extra->skip_layers ? *extra->skip_layers : std::vector<int>(),
                   extra->pulid_id ? *extra->pulid_id : kEmpty, extra->pulid_weight);
}

// Checks run before a graph exists, and a refusal returns an empty tensor. The rank tests come
// first because the later ones read extents; once a problem is recorded, those later tests are
// skipped and its message is the one logged.
dv::Tensor<float> FluxRunner::compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                      const dv::Tensor<float> & context, const dv::Tensor<float> & c_concat,
                                      const dv::Tensor<float> & y, const dv::Tensor<float> & guidance,
                                      const std::vector<dv::Tensor<float>> & ref_latents,
                                      Rope::RefIndexMode ref_index_mode, std::vector<int> skip_layers,
                                      const dv::Tensor<float> & pulid_id, float pulid_weight) {
    // Refusals a graph would otherwise end the process on.
    std::string problem;
    for (const dv::Tensor<float> * t : { &x, &timesteps, &context, &c_concat, &y, &guidance, &pulid_id }) {
        if (!rank_ok(*t)) {
            problem = "a tensor of rank " + std::to_string(t->dim()) + " (1 to 5 are taken)";
        }
    }
    // References are held to a stricter rule than the optional inputs: an empty entry is refused,
    // since a listed reference has to be a real latent. The numel test is needed because rank_ok
    // lets empty tensors through.
    for (const dv::Tensor<float> & r : ref_latents) {
        if (r.numel() == 0 || !rank_ok(r)) {
            problem = "reference latent " + shape_of(r) + " is not a latent [W, H, C, 1]";
        }
    }
    if (problem.empty() && (x.numel() == 0 || timesteps.numel() == 0)) {
        problem = "x " + shape_of(x) + " and timesteps " + shape_of(timesteps) + " are required";
    }
    if (problem.empty() && context.numel() == 0) {
        problem = "the text context is required";
    }
    // Dividing by the first three extents leaves the product of the rest, so rank 5 is covered
    // too: [64, 64, 16, 2] gives 131072 / 65536 = 2 and is refused. The emptiness test above keeps
    // the divisor from being zero. Ranks below 4 have no batch extent to check.
    if (problem.empty() && x.dim() >= 4 && x.numel() / (x.shape(0) * x.shape(1) * x.shape(2)) != 1) {
        problem = "x " + shape_of(x) + ": x->ne[3] == 1 failed (one image per call)";
    }
    if (!problem.empty()) {
        LOG_ERROR("flux: %s", problem.c_str());
        return {};
    }
    // The builder captures the arguments by reference and hands skip_layers on as a copy, so the
    // captured list stays intact should the builder run again.
    auto result = DADERunner::compute(
        [&]() {
            return build_graph(x, timesteps, context, c_concat, y, guidance, ref_latents, ref_index_mode, skip_layers,
                               pulid_id, pulid_weight);
        },
        n_threads, false, false);
    // Trailing extents of 1 can be missing from the computed tensor; with x of rank 4, a result of
    // [64, 64, 16] goes back as [64, 64, 16, 1].
    return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
}

// Order matters here: the host tables are written to members before tensors are pointed at them,
// and the positions are computed from the input tensors' extents, so the inputs are made first.
dade_cgraph * FluxRunner::build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                      const dv::Tensor<float> & context, const dv::Tensor<float> & c_concat,
                                      const dv::Tensor<float> & y, const dv::Tensor<float> & guidance,
                                      const std::vector<dv::Tensor<float>> & ref_latents,
                                      Rope::RefIndexMode ref_index_mode, std::vector<int> skip_layers,
                                      const dv::Tensor<float> & pulid_id, float pulid_weight) {
    dade_tensor * x_in  = make_optional_input(x);
    dade_tensor * t_in  = make_optional_input(timesteps);
    dade_tensor * c_in  = make_optional_input(context);
    dade_tensor * cc_in = make_optional_input(c_concat);
    dade_tensor * y_in  = make_optional_input(y);

    // Guidance is this call's or none: a model that embeds it and gets
    // none is refused by the pass, never fed the previous call's value.
    guidance_copy = dv::Tensor<float>();
    // For Chroma only the shape of the guidance counts: its values enter as zeros. The fill is
    // done on the member copy, so the caller's tensor keeps its numbers. A model that is neither
    // Chroma nor guidance-embedding gets no guidance, even when the call supplies one.
    if ((config.guidance_embed || config.is_chroma) && guidance.numel() != 0) {
        guidance_copy = guidance;
        if (config.is_chroma) {
            guidance_copy.fill_(0.0f);
        }
    }
    dade_tensor * g_in = make_optional_input(guidance_copy);

    std::vector<dade_tensor *> refs;
    for (const dv::Tensor<float> & r : ref_latents) {
        refs.push_back(make_optional_input(r));
    }

    dade_cgraph * gf = new_graph_custom(20480);

    dade_tensor * mod_index = nullptr;
    if (config.is_chroma) {
        // The tensor's length is taken from the filled vector, so the two cannot disagree. Refill
        // the vector before handing over its data pointer, as a reallocation afterwards would
        // leave that pointer dangling.
        mod_index_values = arange(0.0f, 344.0f, 1.0f);
        mod_index        = dade_new_tensor_1d(compute_ctx, DADE_TYPE_F32, int64_t(mod_index_values.size()));
        set_backend_tensor_data(mod_index, mod_index_values.data());
        // For Chroma, y reaches the transformer only while this flag holds, which is the default;
        // switched off, a y given by the caller is dropped.
        if (!chroma_use_dit_mask) {
            y_in = nullptr;
        }
    }

    std::set<int> txt_axes;
    // These versions also overrule the caller's reference index mode, to the same axis and mode
    // that build_stage_graph fixes for its table. Versions not named in either branch keep an
    // empty axis set and the caller's mode.
    if (version == VERSION_FLUX2 || version == VERSION_FLUX2_KLEIN || version == VERSION_SEFI_IMAGE) {
        txt_axes       = { 3 };
        ref_index_mode = Rope::RefIndexMode::INCREASE;
    } else if (version == VERSION_OVIS_IMAGE) {
        txt_axes = { 1, 2 };
    }
    // The positions of whole patches: the pass pads x up to them, and the
    // table's rounding to the nearest patch count would miss a partial
    // patch smaller than half a patch (Chroma Radiance's patch of 16).
    const int p_sz = config.patch_size;
    // Rounds up to a multiple of the patch: with a patch of 16, a height of 100 gives 115 / 16 *
    // 16 = 112, seven patches, where rounding to the nearest would stop at six. A height of 96
    // stays 96.
    const int h_pp = int((x_in->ne[1] + p_sz - 1) / p_sz * p_sz);
    const int w_pp = int((x_in->ne[0] + p_sz - 1) / p_sz * p_sz);
    Rope::Embedding e = Rope::gen_flux_pe(h_pp, w_pp, config.patch_size, int(x_in->ne[3]),
                                          int(c_in->ne[1]), txt_axes, refs, ref_index_mode, config.ref_position_scale,
                                          config.rope_theta, config.axes_dim, version == VERSION_LONGCAT_IMAGE);
    dade_tensor * pe = rope_pe_input(std::move(e), config.axes_dim_sum, pe_table);

    dade_tensor * dct = nullptr;
    if (version == VERSION_CHROMA_RADIANCE) {
        // The tensor is [freq_count², patch_size²], the layout fetch_dct_pos writes: the frequency
        // products of one pixel lie side by side. With a patch of 16 and 8 frequencies that is 64
        // by 256, or 16384 floats.
        dct_table = fetch_dct_pos(config.patch_size, config.nerf_freq_count);
        dct = dade_new_tensor_2d(compute_ctx, DADE_TYPE_F32, int64_t(config.nerf_freq_count) * config.nerf_freq_count,
                                 int64_t(config.patch_size) * config.patch_size);
        set_backend_tensor_data(dct, dct_table.data());
    }
    dade_tensor * pulid_in = make_optional_input(pulid_id);

    DADERunnerContext ctx = get_context(gf);
    dade_tensor * out = flux->forward(&ctx, x_in, t_in, c_in, cc_in, y_in, g_in, pe, mod_index, dct, refs,
                                      std::move(skip_layers), pulid_in, pulid_weight);
    // Tested before the graph is expanded, so a refusal by the pass travels up as a null graph and
    // not as a null node.
    if (out == nullptr) {
        return nullptr;
    }
    dade_build_forward_expand(gf, out);
    return gf;
}

// -- the staged road --

namespace {

// Counts patches per side to the nearest whole patch, unlike the rounding up in build_graph. For w
// = 65, h = 64 and p = 2 it gives 32 * 33 = 1056 tokens.
int64_t patch_tokens(int64_t w, int64_t h, int64_t p) {
    return ((h + p / 2) / p) * ((w + p / 2) / p);
}

} // namespace

// Example with a patch of 1: a 64x64 latent, one 32x32 reference and 512 text tokens give 4096 +
// 1024 + 512 + 16 = 5648 rows. check_stage_inputs holds an incoming hop to this count, and
// unpack_hop relies on it to find the tail.
int64_t FluxRunner::hop_rows(const StageGeometry & g) const {
    int64_t n_img = patch_tokens(g.latent_w, g.latent_h, config.patch_size);
    for (const auto & [w, h] : g.ref_hw) {
        n_img += patch_tokens(w, h, config.patch_size);
    }
    return g.n_txt + n_img + kHopExtraRows;
}

// A 64x48 latent with 512 text tokens, one 32x32 reference and no skipped layers reads
// "64x48:512:1:0/32x32". The skip list enters by its length alone, not by its layer numbers.
// Refusal messages reuse the text with a skip count of 0.
std::string FluxRunner::geometry_key(const StageGeometry & g, size_t n_refs, size_t n_skip) {
    std::string key = std::to_string(g.latent_w) + "x" + std::to_string(g.latent_h) + ":" + std::to_string(g.n_txt) +
                      ":" + std::to_string(n_refs) + ":" + std::to_string(n_skip);
    for (const auto & [w, h] : g.ref_hw) {
        key += "/" + std::to_string(w) + "x" + std::to_string(h);
    }
    return key;
}

// Returns at the first misfit. The order is deliberate: stage and version, then geometry, then
// ranks, and only then extents, since shape() is read for dimensions that must exist. It covers
// the conditions build_stage_graph and unpack_hop assert, so ill-fitting input ends in a message
// before an assertion is reached.
std::string FluxRunner::check_stage_inputs(const StageGeometry & g, const dv::Tensor<float> & timestep,
                                           const dv::Tensor<float> & x, const dv::Tensor<float> & context,
                                           const dv::Tensor<float> & hop, const std::vector<dv::Tensor<float>> & refs,
                                           const dv::Tensor<float> & guidance) const {
    const FluxStageSpec & s = config.stage;
    if (!s.enabled) {
        return "stage.enabled failed: the runner was not built for a stage";
    }
    if (!model_version_is_flux2(version) || config.is_chroma) {
        return "the staged road serves Flux.2 models only";
    }
    if (g.latent_w <= 0 || g.latent_h <= 0 || g.n_txt <= 0) {
        return "geometry " + geometry_key(g, refs.size(), 0) + " has an empty latent or no text";
    }
    for (const dv::Tensor<float> * t : { &timestep, &x, &context, &hop, &guidance }) {
        if (!rank_ok(*t)) {
            return "a tensor of rank " + std::to_string(t->dim()) + " (1 to 5 are taken)";
        }
    }
    const int64_t p = config.patch_size;
    // Only the stage that computes the modulation reads the timestep and guidance; a stage without
    // it takes vec and the modulation rows from the hop.
    if (s.owns_modulation && timestep.numel() == 0) {
        return "the stage owns the modulation and got no timestep";
    }
    if (s.owns_modulation && config.guidance_embed && guidance.numel() == 0) {
        return "the model embeds guidance and the call gave none";
    }
    if (s.owns_embedders) {
        if (x.numel() == 0 || context.numel() == 0) {
            return "x != nullptr && context != nullptr failed: the stage owns the embedders";
        }
        // in_channels counts the values of one token after patching, so the latent holds
        // in_channels / p² channels: 128 with a patch of 2 means 32. The rank test stands first to
        // guard the extent reads, and the numel comparison forces any further extents to be 1.
        if (x.dim() < 3 || x.shape(0) != g.latent_w || x.shape(1) != g.latent_h ||
            x.shape(2) * p * p != config.in_channels || x.numel() != x.shape(0) * x.shape(1) * x.shape(2)) {
            return "latent " + shape_of(x) + " is not the geometry's [" + std::to_string(g.latent_w) + ", " +
                   std::to_string(g.latent_h) + ", " + std::to_string(config.in_channels / (p * p)) + ", 1]";
        }
        if (context.dim() < 2 || context.shape(0) != config.context_in_dim ||
            context.numel() != context.shape(0) * context.shape(1)) {
            return "context " + shape_of(context) + " is not [" + std::to_string(config.context_in_dim) + ", n_txt, 1]";
        }
        // The text length must match the declared one because the rotary table is laid out, and
        // the hop later split, by geometry.n_txt and not by the context itself.
        if (context.shape(1) != g.n_txt) {
            return "context->ne[1] == geometry.n_txt failed: the context holds " + std::to_string(context.shape(1)) +
                   " tokens, the geometry " + std::to_string(g.n_txt);
        }
        // Equal counts are established before the loop, which indexes ref_hw by the position in
        // refs.
        if (refs.size() != g.ref_hw.size()) {
            return std::to_string(refs.size()) + " reference latents for a geometry of " +
                   std::to_string(g.ref_hw.size());
        }
        for (size_t i = 0; i < refs.size(); ++i) {
            const dv::Tensor<float> & r = refs[i];
            // The rank is tested here because the common rank loop above leaves the references
            // out.
            if (!rank_ok(r) || r.dim() < 3 || r.shape(0) != g.ref_hw[i].first || r.shape(1) != g.ref_hw[i].second ||
                r.shape(2) * p * p != config.in_channels || r.numel() != r.shape(0) * r.shape(1) * r.shape(2)) {
                return "reference " + std::to_string(i) + " " + shape_of(r) + " is not [" +
                       std::to_string(g.ref_hw[i].first) + ", " + std::to_string(g.ref_hw[i].second) + ", " +
                       std::to_string(config.in_channels / (p * p)) + ", 1]";
            }
        }
        // A stage that owns the embedders is done at this point: a hop passed to it is neither
        // checked nor used.
        return "";
    }
    if (hop.numel() == 0) {
        return "hop != nullptr failed: the stage starts from a hop and got none";
    }
    const int64_t rows = hop_rows(g);
    // The row count ties the hop to the geometry: a hop made for another text length or reference
    // size is caught here, unless its total happens to be the same. A stage starting from a hop
    // looks at ref_hw for the references, not at the latents in refs.
    if (hop.dim() < 2 || hop.shape(0) != config.hidden_size || hop.shape(1) != rows ||
        hop.numel() != hop.shape(0) * hop.shape(1)) {
        return "hop " + shape_of(hop) + " is not [" + std::to_string(config.hidden_size) + ", " +
               std::to_string(rows) + ", 1] for geometry " + geometry_key(g, g.ref_hw.size(), 0);
    }
    return "";
}

// Validation comes before any state changes, so a refused call leaves the stored key and the
// runner as they were.
dv::Tensor<float> FluxRunner::compute_stage(int n_threads, const StageGeometry & geometry,
                                            const dv::Tensor<float> & timestep, const dv::Tensor<float> & x,
                                            const dv::Tensor<float> & context, const dv::Tensor<float> & hop,
                                            const std::vector<dv::Tensor<float>> & refs,
                                            const dv::Tensor<float> & guidance, std::vector<int> skip_layers) {
    const std::string problem = check_stage_inputs(geometry, timestep, x, context, hop, refs, guidance);
    if (!problem.empty()) {
        LOG_ERROR("flux: %s", problem.c_str());
        return {};
    }
    const std::string key = geometry_key(geometry, refs.size(), skip_layers.size());
    // The stored key starts empty and geometry_key never returns an empty text, so the first
    // accepted call also passes through runner_end. Later calls with an unchanged key skip it.
    if (key != stage_graph_key) {
        runner_end();
        stage_graph_key = key;
    }
    auto result = DADERunner::compute(
        [&]() { return build_stage_graph(geometry, timestep, x, context, hop, refs, guidance, skip_layers); },
        n_threads, false, false);
    // the hop [hidden, R, 1], the velocity [W, H, C, 1], whatever extents
    // of 1 the computed tensor dropped
    return restore_trailing_singleton_dims(std::move(result), config.stage.owns_head ? 4 : 3);
}

dade_cgraph * FluxRunner::build_stage_graph(const StageGeometry & g, const dv::Tensor<float> & timestep,
                                            const dv::Tensor<float> & x, const dv::Tensor<float> & context,
                                            const dv::Tensor<float> & hop, const std::vector<dv::Tensor<float>> & refs,
                                            const dv::Tensor<float> & guidance, std::vector<int> skip_layers) {
    const FluxStageSpec & s = config.stage;
    DADE_ASSERT(s.enabled);
    DADE_ASSERT(model_version_is_flux2(version));
    DADE_ASSERT(!config.is_chroma);
    // Inputs are made only for what the stage consumes. x and context exist exactly when the stage
    // owns the embedders, the hop exactly when it does not, and timestep and guidance go with the
    // modulation.
    dade_tensor * t_in = s.owns_modulation ? make_optional_input(timestep) : nullptr;
    dade_tensor * x_in = s.owns_embedders ? make_optional_input(x) : nullptr;
    dade_tensor * c_in = s.owns_embedders ? make_optional_input(context) : nullptr;
    dade_tensor * h_in = s.owns_embedders ? nullptr : make_optional_input(hop);

    guidance_copy = dv::Tensor<float>();
    // Cleared first and refilled only for a stage that owns the modulation, so the member never
    // carries a former call's guidance into this graph.
    if (config.guidance_embed && s.owns_modulation && guidance.numel() != 0) {
        guidance_copy = guidance;
    }
    dade_tensor * g_in = s.owns_modulation ? make_optional_input(guidance_copy) : nullptr;

    std::vector<dade_tensor *> ref_in;
    if (s.owns_embedders) {
        DADE_ASSERT(x_in != nullptr && c_in != nullptr);
        DADE_ASSERT(c_in->ne[1] == g.n_txt);
        DADE_ASSERT(x_in->ne[0] == g.latent_w && x_in->ne[1] == g.latent_h);
        for (const dv::Tensor<float> & r : refs) {
            ref_in.push_back(make_optional_input(r));
        }
    } else {
        DADE_ASSERT(h_in != nullptr);
        for (const auto & [w, h] : g.ref_hw) {
            ref_in.push_back(dade_new_tensor_4d(compute_ctx, DADE_TYPE_F32, w, h, config.in_channels, 1));
        }
    }

    dade_cgraph * gf = new_graph_custom(20480);

    // Built from the declared geometry, not from input tensors, so stages given the same geometry
    // and position settings rotate their tokens alike wherever the model is cut.
    Rope::Embedding e = Rope::gen_flux_pe(int(g.latent_h), int(g.latent_w), config.patch_size, 1, int(g.n_txt), { 3 },
                                          ref_in, Rope::RefIndexMode::INCREASE, config.ref_position_scale,
                                          config.rope_theta, config.axes_dim, false);
    dade_tensor * pe = rope_pe_input(std::move(e), config.axes_dim_sum, pe_table);

    DADERunnerContext ctx = get_context(gf);
    FluxStageIO       start;
    if (!s.owns_embedders) {
        // An empty double range, such as 8 to 8, means the stage begins in the single blocks and
        // wants the joint sequence. With the embedders owned, start stays at its defaults.
        start = unpack_hop(h_in, g.n_txt, s.double_begin < s.double_end, ctx.dade_ctx);
    }
    const int64_t     p     = config.patch_size;
    // Counts the latent's own tokens only; the reference tokens, which hop_rows adds in, are not
    // part of n_img.
    const int64_t     n_img = patch_tokens(g.latent_w, g.latent_h, p);
    const FluxStageIO r     = flux->forward_stage_pipeline(&ctx, start, x_in, t_in, c_in, nullptr, nullptr, g_in, pe,
                                                           g.n_txt, n_img, g.latent_h, g.latent_w, nullptr, ref_in,
                                                           std::move(skip_layers), nullptr, 1.0f);
    dade_tensor * out = nullptr;
    // The head's output wins; otherwise the hop is packed, provided the pass returned a vec. With
    // neither, out stays null and so does the graph.
    if (s.owns_head) {
        out = r.out;
    } else if (r.vec != nullptr) {
        out = pack_hop(r, ctx.dade_ctx);
    }
    if (out == nullptr) {
        return nullptr;
    }
    dade_build_forward_expand(gf, out);
    return gf;
}

// Text goes before image when the streams are still separate, so both forms give the same row
// order and the next stage can split or join them as it needs.
dade_tensor * FluxRunner::pack_hop(const FluxStageIO & io, dade_context * c) {
    dade_tensor * rows = io.txt_img;
    if (rows == nullptr) {
        DADE_ASSERT(io.txt != nullptr && io.img != nullptr);
        rows = dade_concat(c, io.txt, io.img, 1);
    }
    DADE_ASSERT(io.vec != nullptr);
    DADE_ASSERT(io.ds_img_mods != nullptr && io.ds_txt_mods != nullptr && io.ss_mods != nullptr);
    const int64_t hidden = rows->ne[0];
    // The tail is vec, six image rows, six text rows and three single-block rows: 1 + 6 + 6 + 3 =
    // kHopExtraRows. unpack_hop finds them by these offsets, so the order and counts must change
    // in both places together. dade_cont comes first because a reshape needs contiguous data and
    // the records may be views.
    rows = dade_concat(c, rows, dade_reshape_3d(c, dade_cont(c, io.vec), hidden, 1, 1), 1);
    rows = dade_concat(c, rows, dade_reshape_3d(c, dade_cont(c, io.ds_img_mods), hidden, 6, 1), 1);
    rows = dade_concat(c, rows, dade_reshape_3d(c, dade_cont(c, io.ds_txt_mods), hidden, 6, 1), 1);
    rows = dade_concat(c, rows, dade_reshape_3d(c, dade_cont(c, io.ss_mods), hidden, 3, 1), 1);
    return rows;
}

// The inverse of pack_hop for a batch of one. The strict comparison with n_txt guarantees at least
// one image row, so the image view below is never empty.
FluxStageIO FluxRunner::unpack_hop(dade_tensor * hop, int64_t n_txt, bool split, dade_context * c) const {
    const int64_t hidden      = hop->ne[0];
    const int64_t n           = hop->ne[2];
    const int64_t hidden_rows = hop->ne[1] - kHopExtraRows;
    DADE_ASSERT(n == 1);
    DADE_ASSERT(hidden == config.hidden_size);
    DADE_ASSERT(hidden_rows > n_txt);
    const size_t r = hop->nb[1];
    FluxStageIO  io;
    // The token streams are copied out of the hop, whereas vec and the modulations further down
    // stay views of it. With 512 text tokens and 5632 token rows, the image starts at row 512 and
    // has 5120 rows.
    if (split) {
        io.txt = dade_cont(c, dade_view_3d(c, hop, hidden, n_txt, 1, r, hop->nb[2], 0));
        io.img = dade_cont(c, dade_view_3d(c, hop, hidden, hidden_rows - n_txt, 1, r, hop->nb[2], size_t(n_txt) * r));
    } else {
        io.txt_img = dade_cont(c, dade_view_3d(c, hop, hidden, hidden_rows, 1, r, hop->nb[2], 0));
    }
    const size_t t = size_t(hidden_rows);
    // With 5632 token rows, vec is row 5632, the image modulation 5633 to 5638, the text
    // modulation 5639 to 5644 and the single one 5645 to 5647. Both strides of a modulation view
    // are one row, giving [hidden, 1, multiplier], in which chunk k begins k rows in, as
    // Modulation::unpack expects.
    io.vec         = dade_view_2d(c, hop, hidden, 1, r, t * r);
    io.ds_img_mods = dade_view_3d(c, hop, hidden, 1, 6, r, r, (t + 1) * r);
    io.ds_txt_mods = dade_view_3d(c, hop, hidden, 1, 6, r, r, (t + 7) * r);
    io.ss_mods     = dade_view_3d(c, hop, hidden, 1, 3, r, r, (t + 13) * r);
    return io;
}

std::vector<float> FluxRunner::fetch_dct_pos(int patch_size, int freq_count) {
    const int          P = patch_size, F = freq_count;
    std::vector<float> pos(size_t(P > 0 ? P : 0));
    for (int i = 0; i < P; ++i) {
        // Spreads the pixels over 0 to 1 with both ends included: for P = 16, pixel 15 lands on 1.
        // The test on P avoids 0 / 0 for a patch of one pixel.
        pos[size_t(i)] = P > 1 ? float(i) / float(P - 1) : 0.0f;
    }
    const float        pi = 3.1415927f;
    std::vector<float> table(size_t(P) * P * F * F);
    for (int row = 0; row < P; ++row) {
        for (int col = 0; col < P; ++col) {
            const int   q  = row * P + col;
            const float xq = pos[size_t(col)], yq = pos[size_t(row)];
            for (int a = 0; a < F; ++a) {
                for (int b = 0; b < F; ++b) {
                    // a follows the column and b the row. With P = 16 and F = 8, row 1, column 2,
                    // a = 3, b = 4 is pixel 18 and lands at 18 * 64 + 3 * 8 + 4 = 1180. The
                    // divisor damps mixed frequencies: at pixel 0 the entry for a = b = 1 is 1 /
                    // 2, while entries with a or b at 0 are not scaled.
                    table[size_t(q) * F * F + size_t(a) * F + size_t(b)] =
                        std::cos(pi * float(a) * xq) * std::cos(pi * float(b) * yq) / (1.0f + float(a) * float(b));
                }
            }
        }
    }
    return table;
}

} // namespace Flux
