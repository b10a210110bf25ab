// The FLUX.3 runner: construction on both roads, the position ids and the
// rotary table, the classic evaluation and the stage step with its checks.
//
// Host tensors become F32 inputs of their own shape, except the hop, which
// enters as [hidden, rows, 1] once its value count is the geometry's. Row
// and value counts are formed in checked 64-bit arithmetic, so a geometry
// too large to describe is refused instead of wrapping into a small one.
#include "model/diffusion/flux/flux3_runner.h"

#include "core/log.h"

#include <stdexcept>

namespace Flux3 {

namespace {

// Joins the extents in storage order for the refusal messages, e.g. "[64, 48, 128]"; a tensor
// without extents gives "[]".
std::string shape_of(const dv::Tensor<float> & t) {
    std::string s = "[";
    for (int64_t i = 0; i < int64_t(t.dim()); ++i) {
        s += (i ? ", " : "") + std::to_string(t.shape(i));
    }
    return s + "]";
}

// Whether t holds a [w, h, c, 1] latent (trailing extents of 1 dropped or not).
bool is_latent(const dv::Tensor<float> & t, int64_t w, int64_t h, int64_t c) {
    // The rank is tested first, so the three extents are read only from a tensor that has them.
    // For a 64 x 48 latent of 128 channels, [64, 48, 128] and [64, 48, 128, 1, 1] both pass this
    // line.
    if (t.dim() < 3 || t.dim() > 5 || t.shape(0) != w || t.shape(1) != h || t.shape(2) != c) {
        return false;
    }
    // An extent above 1 past the channels would be a batch or extra frames, which the geometry
    // does not count: [64, 48, 128, 2] is rejected here.
    for (int64_t i = 3; i < int64_t(t.dim()); ++i) {
        if (t.shape(i) != 1) {
            return false;
        }
    }
    return true;
}

std::string latent_text(int64_t w, int64_t h, int64_t c) {
    return "[" + std::to_string(w) + ", " + std::to_string(h) + ", " + std::to_string(c) + ", 1]";
}

} // namespace

// The configuration must be filled before build runs, because build checks config.hidden_size and
// hands config to the model.
Flux3Runner::Flux3Runner(dade_backend * backend, const TensorStorageMap & map, const std::string & prefix,
                         std::shared_ptr<DeviceResidencyManager> residency, const Flux3StageSpec & spec) :
    DiffusionModelRunner(backend, prefix, std::move(residency)) {
    config_for_stage(spec, map, prefix);
    build(spec, map, prefix);
}

// Here the hyper-parameters, flow_map included, come from detection alone. With enabled false the
// record stands for the whole model, so the ownership flags set to false below do not drop the
// embedders or the final layer.
Flux3Runner::Flux3Runner(dade_backend * backend, const TensorStorageMap & map, const std::string & prefix,
                         std::shared_ptr<DeviceResidencyManager> residency) :
    DiffusionModelRunner(backend, prefix, std::move(residency)) {
    config.detect_from_weights(map, prefix);
    Flux3StageSpec whole;
    whole.enabled          = false;
    whole.depth            = 5;
    whole.single_depth     = 28;
    whole.owns_embedders   = false;
    whole.owns_final_layer = false;
    whole.flow_map         = true;
    build(whole, map, prefix);
}

Flux3Runner::~Flux3Runner() {
    zero_timestep = dv::Tensor<float>();
    rotary_values.clear();
    model.reset();
}

// Last step of both constructors; it needs config filled in already. The width test comes before
// anything is allocated, so a throw leaves no model behind.
void Flux3Runner::build(const Flux3StageSpec & spec, const TensorStorageMap & map, const std::string & prefix) {
    // The heads are 128 wide and split the width evenly; a file of another
    // width would build blocks whose products cannot meet.
    if (config.hidden_size < kHeadDim || config.hidden_size % kHeadDim != 0) {
        // 3072 passes as 24 x 128, while 3000 leaves a remainder of 56 and throws. The lower bound
        // is needed beside the remainder test because 0 and -128 divide evenly too.
        throw std::runtime_error("flux3: hidden_size " + std::to_string(config.hidden_size) +
                                 " is not a multiple of 128, the width of every attention head");
    }
    model         = std::make_unique<Model>(config, spec);
    // One zero, kept as a member so that the graph builders of both roads can feed it to the model
    // as the `clean` timestep.
    zero_timestep = dv::Tensor<float>({ 1 }, std::vector<float>{ 0.0f });
    model->init(params_ctx, map, prefix);
}

// Replaces config only and leaves the block tree alone. The step checks and the hop's shape read
// config, so it has to describe the same stage the model was built for.
Flux3Runner & Flux3Runner::config_for_stage(const Flux3StageSpec & spec, const TensorStorageMap & map,
                                            const std::string & prefix) {
    config = stage_config(spec, map, prefix);
    return *this;
}

void Flux3Runner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    model->get_param_tensors(tensors, p);
}

// Static and free of model state, so a caller can size a hop before any runner exists. Zero counts
// are accepted here; refusal turns them away earlier. A 64 x 64 latent with 512 text tokens gives
// 4096 + 512 + 19 = 4627 rows, and one 32 x 32 reference raises that to 5651.
bool Flux3Runner::hop_rows(int64_t W, int64_t H_lat, int64_t n_txt, const SizeList & ref_hw, int64_t & rows) {
    // Signs are tested first because two negative extents would multiply to a plausible positive
    // area.
    if (W < 0 || H_lat < 0 || n_txt < 0) {
        return false;
    }
    int64_t sum = 0, area = 0;
    // The || chain stops at the first overflow, so an area that wrapped is never added to the sum.
    if (__builtin_mul_overflow(W, H_lat, &area) || __builtin_add_overflow(n_txt, area, &sum) ||
        __builtin_add_overflow(sum, Model::kHopExtraRows, &sum)) {
        return false;
    }
    for (const auto & [w, h] : ref_hw) {
        if (w < 0 || h < 0 || __builtin_mul_overflow(w, h, &area) || __builtin_add_overflow(sum, area, &sum)) {
            return false;
        }
    }
    // Written only on success: after a false return the caller's value is untouched.
    rows = sum;
    return true;
}

// The order of the ids is the order of the rows in the rotary table: target, references as listed,
// text. A caller joining tokens in another order would rotate them by the wrong positions.
Rope::Ids Flux3Runner::position_ids(int64_t W, int64_t H_lat, const SizeList & ref_hw, int64_t n_txt,
                                    Rope::PositionLayout * layout) {
    Rope::Ids ids;
    // Walks a row of the image at a time, width fastest, with steps of half a unit: row 3, column
    // 5 of the target becomes { 0, 1.5, 2.5, 0 }.
    auto      image = [&](int64_t w, int64_t h, float value) {
        for (int64_t i = 0; i < h; ++i) {
            for (int64_t j = 0; j < w; ++j) {
                ids.push_back({ 0.0f, 0.5f * float(i), 0.5f * float(j), value });
            }
        }
        if (layout != nullptr) {
            // Takes the height before the width, the reverse of the (w, h) pairs in ref_hw. The
            // two 0.5 steps repeat those of the ids above and must change together with them.
            layout->append_image(h, w, 1, 0.5f, 0.5f);
        }
    };
    image(W, H_lat, 0.0f);
    for (size_t k = 0; k < ref_hw.size(); ++k) {
        // The fourth coordinate tells images of equal size apart: 0 for the target, -1 for the
        // first reference, -2 for the second. The index is unsigned, so it becomes a float before
        // it is negated.
        image(ref_hw[k].first, ref_hw[k].second, -float(k + 1));
    }
    for (int64_t t = 0; t < n_txt; ++t) {
        // Text moves along the fourth axis only, counting up from 0, while references count down
        // from -1. The first text token thus shares { 0, 0, 0, 0 } with the target's first token.
        ids.push_back({ 0.0f, 0.0f, 0.0f, float(t) });
    }
    if (layout != nullptr) {
        // Text has no grid to record, so only the token count grows.
        layout->token_count += n_txt;
    }
    return ids;
}

// Computes one rotation row per token for a single batch. The hop's extra rows have no entry: 64 x
// 64 with 512 text tokens gives 4608 positions against 4627 hop rows.
dade_tensor * Flux3Runner::rotary_table(int64_t W, int64_t H_lat, const SizeList & ref_hw, int64_t n_txt) {
    static const std::vector<int32_t> kAxes = { 32, 32, 32, 32 };
    Rope::Embedding                    e;
    e.batch_size = 1;
    e.layout     = Rope::EmbedNDLayout::MATRIX_2X2;
    // Must precede embed_nd, which reads these ids; the call also fills e.positions on the way.
    e.ids        = position_ids(W, H_lat, ref_hw, n_txt, &e.positions);
    e.values     = Rope::embed_nd(e.ids, 1, 10000.0f, kAxes, Rope::EmbedNDLayout::MATRIX_2X2, &e.frequencies);
    // 128 is the sum of the four axes and the width of a head. The record is moved from here, so e
    // must not be read afterwards.
    return rope_pe_input(std::move(e), 128, rotary_values);
}

// -- the classic road --

dv::Tensor<float> Flux3Runner::compute(int n_threads, const DiffusionParams & params) {
    // References count only when the list is present, the parameters pass it to the transformer
    // and it is not empty; otherwise the run is a plain one and the limit below is not tested.
    const bool use_refs = params.ref_latents != nullptr && params.ref_image_params.pass_to_dit &&
                          !params.ref_latents->empty();
    if (use_refs && params.ref_latents->size() > kMaxReferences) {
        LOG_ERROR("FLUX.3 supports at most 10 reference images");
        return {};
    }
    // get_if yields null when the record carries another model's extra, which the assertion then
    // stops.
    const Flux3Extra * extra = std::get_if<Flux3Extra>(&params.extra);
    DADE_ASSERT(extra != nullptr);
    DADE_ASSERT(params.x && params.context && params.timesteps);
    DADE_ASSERT(!config.flow_map || extra->target_timestep);
    // The list of sizes and the joined references are locals of the lambda, so a repeated build
    // starts from empty ones instead of appending to the last build's.
    auto build_graph = [&]() -> dade_cgraph * {
        dade_cgraph * gf   = new_graph_custom(20480);
        dade_tensor * x    = make_optional_input(*params.x);
        dade_tensor * text = make_optional_input(*params.context);
        DADE_ASSERT(x != nullptr && text != nullptr);
        // Only batch 1 is taken, for the latent and the text alike.
        DADE_ASSERT(x->ne[3] == 1 && text->ne[2] == 1);
        SizeList      sizes;
        dade_tensor * refs = nullptr;
        if (use_refs) {
            for (const dv::Tensor<float> & r : *params.ref_latents) {
                dade_tensor * in = make_optional_input(r);
                DADE_ASSERT(in != nullptr);
                // Sizes are collected in the order the tokens are joined, which keeps reference
                // k's rows beside the ids that carry -k.
                sizes.emplace_back(in->ne[0], in->ne[1]);
                dade_tensor * t = DiT::patchify(compute_ctx, in, 1, 1, true);
                // Axis 1 is the token axis: two references of 1024 tokens become one run of 2048.
                refs            = refs == nullptr ? t : dade_concat(compute_ctx, refs, t, 1);
            }
        }
        dade_tensor * pe     = rotary_table(x->ne[0], x->ne[1], sizes, text->ne[1]);
        dade_tensor * t      = make_optional_input(*params.timesteps);
        dade_tensor * clean  = make_optional_input(zero_timestep);
        // Without flow-map mode the target stays null and forward receives it as such.
        dade_tensor * target = config.flow_map ? make_optional_input(*extra->target_timestep) : nullptr;
        DADE_ASSERT(t != nullptr && (!config.flow_map || target != nullptr));
        DADERunnerContext ctx = get_context(gf);
        dade_build_forward_expand(gf, model->forward(&ctx, x, text, refs, t, clean, target, pe));
        return gf;
    };
    auto result = DADERunner::compute(build_graph, n_threads, false, false);
    // Trailing extents of 1 are put back up to the rank of x, so a four-dimensional latent gets a
    // four-dimensional answer.
    return restore_trailing_singleton_dims(std::move(result), size_t(params.x->dim()));
}

// -- the staged road --

std::string Flux3Runner::refusal(int64_t W, int64_t H_lat, int64_t n_txt, const SizeList & ref_hw,
                                 const dv::Tensor<float> & latent, const dv::Tensor<float> & context,
                                 const dv::Tensor<float> & hop, const dv::Tensor<float> & timestep,
                                 const dv::Tensor<float> & target, const std::vector<dv::Tensor<float>> & refs) const {
    // The checks run from cheap to specific, and later ones lean on earlier ones: extents are
    // known to be at least 1 before shapes are compared.
    if (ref_hw.size() > kMaxReferences || refs.size() > kMaxReferences) {
        return "at most 10 reference images";
    }
    if (W < 1 || H_lat < 1 || n_txt < 1) {
        return "the geometry " + std::to_string(W) + " x " + std::to_string(H_lat) + " with " +
               std::to_string(n_txt) + " text tokens has no image or no text";
    }
    for (const auto & [w, h] : ref_hw) {
        if (w < 1 || h < 1) {
            return "a reference of " + std::to_string(w) + " x " + std::to_string(h) + " holds no tokens";
        }
    }
    const int64_t C = config.in_channels;
    // The embedder stage is judged by its latents, text and timesteps alone and returns before the
    // hop is looked at. The target timestep is required whatever config.flow_map says.
    if (model->spec.owns_embedders) {
        if (latent.numel() == 0 || context.numel() == 0 || timestep.numel() != 1 || target.numel() != 1) {
            return "the embedder stage needs the latent, the context, the timestep and the target timestep";
        }
        // Equal counts are what lets the loop below index ref_hw with the positions of refs.
        if (refs.size() != ref_hw.size()) {
            return std::to_string(refs.size()) + " reference latents for " + std::to_string(ref_hw.size()) + " sizes";
        }
        if (!is_latent(latent, W, H_lat, C)) {
            return "the latent " + shape_of(latent) + " is not the geometry's " + latent_text(W, H_lat, C);
        }
        for (size_t k = 0; k < refs.size(); ++k) {
            if (!is_latent(refs[k], ref_hw[k].first, ref_hw[k].second, C)) {
                return "reference latent " + std::to_string(k) + " " + shape_of(refs[k]) + " is not the " +
                       latent_text(ref_hw[k].first, ref_hw[k].second, C) + " its size gives";
            }
        }
        // The value count rules out a batch: for a context_dim of 20480 and 512 tokens, [20480,
        // 512] and [20480, 512, 1] pass and [20480, 512, 2] does not.
        if (context.dim() < 2 || context.dim() > 3 || context.shape(0) != config.context_dim ||
            context.shape(1) != n_txt || context.numel() != context.shape(0) * context.shape(1)) {
            return "the context " + shape_of(context) + " is not [" + std::to_string(config.context_dim) + ", " +
                   std::to_string(n_txt) + "]: " + std::to_string(config.context_dim) +
                   " values a token, n_txt tokens";
        }
        return "";
    }
    if (hop.numel() == 0) {
        return "a stage that does not own the embedders needs the hop";
    }
    int64_t rows = 0, values = 0;
    // The product is checked as well as the row count, since rows that fit 64 bits can still
    // overflow once multiplied by the width.
    if (!hop_rows(W, H_lat, n_txt, ref_hw, rows) || __builtin_mul_overflow(rows, config.hidden_size, &values)) {
        return "the geometry's hop of " + std::to_string(config.hidden_size) + "-wide rows does not fit 64 bits";
    }
    // Only the total is compared, so a hop of any rank will do. At a width of 3072, 4627 rows need
    // 14,214,144 values.
    if (hop.numel() != values) {
        char text[256];
        snprintf(text, sizeof text, "the hop has %lld values and this geometry needs %lld (%lld rows of %lld, "
                                    "references included)",
                 (long long) hop.numel(), (long long) values, (long long) rows, (long long) config.hidden_size);
        return text;
    }
    return "";
}

dv::Tensor<float> Flux3Runner::compute_stage(int n_threads, int64_t W, int64_t H_lat, int64_t n_txt,
                                             const SizeList & ref_hw, const dv::Tensor<float> & latent,
                                             const dv::Tensor<float> & context, const dv::Tensor<float> & hop,
                                             const dv::Tensor<float> & timestep, const dv::Tensor<float> & target,
                                             const std::vector<dv::Tensor<float>> & refs) {
    // Nothing is built until the inputs pass; the shapes and divisions below rely on this.
    const std::string problem = refusal(W, H_lat, n_txt, ref_hw, latent, context, hop, timestep, target, refs);
    if (!problem.empty()) {
        LOG_ERROR("FLUX.3 stage: %s", problem.c_str());
        return {};
    }
    const Flux3StageSpec & s = model->spec;
    // Token counts per segment in joint order. Plain products suffice, as refusal has matched the
    // extents to existing tensors or run them through hop_rows.
    std::vector<int64_t>   counts = { W * H_lat };
    if (!ref_hw.empty()) {
        int64_t n_ref = 0;
        for (const auto & [w, h] : ref_hw) {
            n_ref += w * h;
        }
        // All references share one entry, left out when there are none. A 64 x 64 target with two
        // 32 x 32 references and 512 text tokens gives { 4096, 2048, 512 }.
        counts.push_back(n_ref);
    }
    counts.push_back(n_txt);
    auto build_graph = [&]() -> dade_cgraph * {
        dade_cgraph * gf = new_graph_custom(20480);
        dade_tensor * pe = rotary_table(W, H_lat, ref_hw, n_txt);
        dade_tensor * x = nullptr, *text = nullptr, *ref_tokens = nullptr, *t = nullptr, *tt = nullptr;
        dade_tensor * hop_in = nullptr;
        // Whichever branch is not taken leaves its tensors null: forward_stage sees either the
        // embedder inputs or the hop.
        if (s.owns_embedders) {
            x    = make_optional_input(latent);
            text = make_optional_input(context);
            t    = make_optional_input(timestep);
            tt   = make_optional_input(target);
            for (const dv::Tensor<float> & r : refs) {
                dade_tensor * tokens = DiT::patchify(compute_ctx, make_optional_input(r), 1, 1, true);
                ref_tokens = ref_tokens == nullptr ? tokens : dade_concat(compute_ctx, ref_tokens, tokens, 1);
            }
        } else {
            // Whatever rank the caller used, the hop enters as [hidden, rows, 1]. The division is
            // exact because refusal compared the value count.
            hop_in = dade_new_tensor_3d(compute_ctx, DADE_TYPE_F32, config.hidden_size,
                                        hop.numel() / config.hidden_size, 1);
            set_backend_tensor_data(hop_in, hop.data());
        }
        dade_tensor *     clean = make_optional_input(zero_timestep);
        DADERunnerContext ctx   = get_context(gf);
        dade_build_forward_expand(gf, model->forward_stage(&ctx, x, text, ref_tokens, t, clean, tt, pe, hop_in, counts,
                                                           W, H_lat));
        return gf;
    };
    auto result = DADERunner::compute(build_graph, n_threads, false, false);
    // Rank 4 restores the model output [W, H_lat, C, 1], rank 3 the hop [hidden, rows, 1].
    return restore_trailing_singleton_dims(std::move(result), s.owns_final_layer ? 4 : 3);
}

} // namespace Flux3
