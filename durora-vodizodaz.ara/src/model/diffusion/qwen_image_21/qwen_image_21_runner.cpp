// The Qwen Image 2.1 runner: the classic evaluation with its prefix cache
// policy, and one stage call of the staged road.
#include "model/diffusion/qwen_image_21/qwen_image_21_runner.h"

#include "core/log.h"
#include "core/util.h"
#include "pipeline/image_api.h"

#include "dade-backend-reg.h"
#include "dade-backend.h"

#include <stdexcept>

namespace Qwen {

namespace {

// A tensor of rank 0 or above 5 is refused here, before it is turned into a graph input.
bool rank_ok(const dv::Tensor<float> & t) {
    return t.dim() >= 1 && t.dim() <= 5;
}

// Copies the positions from token skip on; skip must lie between 0 and the token count. evaluate()
// passes 0, or prefix_tokens when the prefix is read back.
std::vector<std::vector<float>> tail_positions(const QwenImage21Layout & layout, int64_t skip) {
    return std::vector<std::vector<float>>(layout.positions.begin() + skip, layout.positions.end());
}

} // namespace

// The steps build on each other: the stage is applied to the detected config before the widths are
// checked, the model is built from the result, and the model args are parsed after that because a
// cache type is tested against hidden_size.
QwenImage21Runner::QwenImage21Runner(dade_backend * backend, const TensorStorageMap & map, std::string prefix_in,
                                     std::shared_ptr<DeviceResidencyManager> residency, const char * model_args,
                                     const QwenImage21StageSpec & stage) :
    DiffusionModelRunner(backend, prefix_in, std::move(residency)),
    config(QwenImage21Config::detect_from_weights(map, prefix_in)) {
    config.apply_stage(stage, map, prefix_in);
    // The lower bound on the head width is tested first, so the modulo never divides by zero. The
    // width must be even because the rotary input holds head_dim / 2 matrices per position. A
    // hidden size of 4096 with heads of 128 passes as 32 heads.
    if (config.attention_head_dim <= 0 || config.hidden_size < config.attention_head_dim ||
        config.hidden_size % config.attention_head_dim != 0 || config.attention_head_dim % 2 != 0) {
        throw std::runtime_error("qwen_image_2_1: hidden size " + std::to_string(config.hidden_size) +
                                 " is not a whole number of heads of width " +
                                 std::to_string(config.attention_head_dim));
    }
    model = std::make_unique<QwenImage21Model>(config);
    parse_model_args(model_args);
    model->init(params_ctx, map, prefix_in);
}

QwenImage21Runner::~QwenImage21Runner() = default;

// Keys other than the two below are passed over in silence. A value that cannot be used leaves the
// earlier setting in place and logs a warning.
void QwenImage21Runner::parse_model_args(const char * model_args) {
    for (const auto & [key, value] : parse_key_value_args(model_args, "model arg")) {
        if (key == "qwen_image_2_1_prefix_cache") {
            bool v = prefix_cache_enabled;
            if (parse_strict_bool(value, v)) {
                prefix_cache_enabled = v;
            } else {
                LOG_WARN("ignoring invalid Qwen Image 2.1 model arg '%s=%s'", key.c_str(), value.c_str());
            }
        } else if (key == "qwen_image_2_1_prefix_cache_type") {
            if (value == "auto") {
                // With auto, compute() picks F16 or F32 anew for every evaluation.
                prefix_cache_type = DADE_TYPE_COUNT;
                continue;
            }
            const dv_type_t dv = str_to_dv_type(value.c_str());
            // DV_TYPE_COUNT is carried over by hand, so the converter is not called with it.
            const dade_type t  = dv == DV_TYPE_COUNT ? DADE_TYPE_COUNT : dv_type_to_dade_type(dv);
            if (t == DADE_TYPE_COUNT) {
                LOG_WARN("ignoring unknown Qwen Image 2.1 cache type '%s'", value.c_str());
            } else if (!supports_prefix_cache_type(t)) {
                LOG_WARN("ignoring Qwen Image 2.1 cache type '%s': runtime conversion to and from F32 is unavailable",
                         value.c_str());
            } else if (config.hidden_size % dade_blck_size(t) != 0) {
                // A recorded row is hidden_size values long and must hold whole blocks: blocks of
                // 32 fit a width of 4096 but not one of 4100.
                LOG_WARN("ignoring Qwen Image 2.1 cache type '%s': block size %lld does not divide hidden size %lld",
                         value.c_str(), (long long) dade_blck_size(t), (long long) config.hidden_size);
            } else {
                prefix_cache_type = t;
            }
        }
    }
}

void QwenImage21Runner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    model->get_param_tensors(tensors, p);
}

// F32 needs no conversion. Another type must pass two tests: its traits hold both conversion
// functions, and the CPU device accepts the cast in both directions.
bool QwenImage21Runner::supports_prefix_cache_type(dade_type type) {
    if (type == DADE_TYPE_F32) {
        return true;
    }
    // The range is checked before the type is used to look up its traits.
    if (int(type) < 0 || type >= DADE_TYPE_COUNT) {
        return false;
    }
    const dade_type_traits * traits = dade_get_type_traits(type);
    if (traits == nullptr || traits->to_float == nullptr || traits->from_float_ref == nullptr) {
        return false;
    }
    dade_backend_dev_t cpu = dade_backend_dev_by_type(DADE_BACKEND_DEVICE_TYPE_CPU);
    if (cpu == nullptr) {
        return false;
    }
    // There is room for exactly three tensor headers: src, to and back. Nothing is computed; the
    // casts exist only so that the device can be asked about them.
    dade_init_params p = { 3 * dade_tensor_overhead(), nullptr, true };
    dade_context *   c = dade_init(p);
    if (c == nullptr) {
        return false;
    }
    // One block is the shortest row that a block type can hold.
    dade_tensor * src  = dade_new_tensor_1d(c, DADE_TYPE_F32, dade_blck_size(type));
    dade_tensor * to   = dade_cast(c, src, type);
    dade_tensor * back = dade_cast(c, to, DADE_TYPE_F32);
    // Both questions read tensors that live in c, so they are settled before the context is freed.
    const bool    ok   = dade_backend_dev_supports_op(cpu, to) && dade_backend_dev_supports_op(cpu, back);
    dade_free(c);
    return ok;
}

// One missing or different tensor is enough for false. compute() asks twice: before an evaluation,
// to choose between reading and recording, and after a recording, to see that it is complete. With
// no layers there is nothing to miss, so the answer is true.
bool QwenImage21Runner::has_prefix_cache(const QwenImage21PrefixCache & cache) {
    if (config.num_layers <= 0) {
        return true;
    }
    for (int32_t n = 0; n < config.num_layers; ++n) {
        for (const char * suffix : { ".k", ".v" }) {
            dade_tensor * t = runner_cache.get(cache.key_name + "." + std::to_string(n) + suffix);
            // The type and the token count are compared as well as the name, so a prefix that
            // changed its length, or a record kept in F16 when F32 is now wanted, leads to a new
            // recording.
            if (t == nullptr || t->type != cache.type || t->ne[0] != config.hidden_size ||
                t->ne[1] != cache.token_count || t->ne[2] != 1 || t->ne[3] != 1) {
                return false;
            }
        }
    }
    return true;
}

// Runs up to three evaluations: the planned one, one with F32 records when flash attention was
// refused for F16, and one without the cache when an evaluation that involved it ran out of
// memory. Bad input gives an empty tensor and a log line, not an exception.
dv::Tensor<float> QwenImage21Runner::compute(int n_threads, const DiffusionParams & params) {
    const dv::Tensor<float> * x  = params.x;
    const dv::Tensor<float> * c  = params.context;
    const dv::Tensor<float> * ts = params.timesteps;
    // The null tests stand first because the later terms read through the pointers. Width and
    // height of x are left open; the layout takes them as they come.
    if (x == nullptr || c == nullptr || ts == nullptr || c->dim() < 2 || !rank_ok(*c) ||
        c->shape(0) != config.context_dim || ts->numel() != 1 || !rank_ok(*ts) || x->dim() != 4 ||
        x->shape(3) != 1 || x->shape(2) != config.in_channels) {
        LOG_ERROR("Qwen Image 2.1 requires an image latent and text conditioning with batch size 1");
        return {};
    }
    // The static empties give the references below something lasting to bind to when the caller
    // passes no latents or no token types.
    static const std::vector<dv::Tensor<float>> kNoRefs;
    const std::vector<dv::Tensor<float>> & refs =
        params.ref_latents != nullptr ? *params.ref_latents : kNoRefs;
    std::vector<std::pair<int64_t, int64_t>> sizes;
    for (const dv::Tensor<float> & r : refs) {
        if (r.dim() != 4 || r.shape(2) != config.in_channels || r.shape(3) != 1) {
            LOG_ERROR("Qwen Image 2.1: invalid reference latent shape");
            return {};
        }
        // Latents are shaped width first while the layout wants height first. References go in
        // slot order and the target must come last.
        sizes.emplace_back(r.shape(1), r.shape(0));
    }
    sizes.emplace_back(x->shape(1), x->shape(0));

    const QwenImage21Extra * extra = std::get_if<QwenImage21Extra>(&params.extra);
    static const dv::Tensor<int> kNoIds;
    const dv::Tensor<int> &      ids = extra != nullptr && extra->token_types != nullptr ? *extra->token_types : kNoIds;
    QwenImage21Layout layout;
    try {
        layout = QwenImage21Layout::build(c->shape(1), ids, sizes);
    } catch (const std::runtime_error & e) {
        LOG_ERROR("%s", e.what());
        return {};
    }

    // the prefix cache policy
    if (!runner_started) {
        // Both flags are cleared as long as runner_started is false. Once it is set they keep
        // their values, so a fallback met at one step holds for the following steps.
        cache_disabled_for_run = false;
        f32_fallback_for_run   = false;
    }
    QwenImage21PrefixCache cache;
    // Slot 0 gives no identity to file a record under, and an empty prefix leaves nothing to
    // record. extra is tested for null before its slot is read. When attempt is false the record
    // keeps mode 0.
    const bool attempt = prefix_cache_enabled && extra != nullptr && !cache_disabled_for_run && extra->slot != 0 &&
                         layout.prefix_tokens > 0;
    if (attempt) {
        cache.key_name    = qwen_image_21_prefix_key(extra->slot, circular_x_enabled, circular_y_enabled);
        cache.token_count = layout.prefix_tokens;
        if (prefix_cache_type != DADE_TYPE_COUNT) {
            cache.type = prefix_cache_type;
        } else {
            // F16 is picked only with flash attention on, sage attention off and the attention
            // scale unset or 1. A scale of 0 counts as unset, while 0.5 leads to F32. A refusal
            // earlier in the run rules F16 out too.
            const bool f16 = !f32_fallback_for_run && flash_attn_enabled && !sage_attn_enabled &&
                             (attention_scale_override <= 0.0f || attention_scale_override == 1.0f);
            cache.type = f16 ? DADE_TYPE_F16 : DADE_TYPE_F32;
        }
        // The lookup compares name, type and token count, so all three must be set before this
        // line.
        cache.mode = has_prefix_cache(cache) ? 2 : 1;
    }
    bool              ok     = true;
    dv::Tensor<float> result = evaluate(n_threads, *x, *ts, *c, refs, layout, cache, ok);
    // evaluate() hands out a pointer to ok only for an F16 record chosen by auto, so this fallback
    // does not replace a type named in the model args.
    if (result.empty() && !ok) {
        // What was recorded in F16 is dropped before the type changes, which is why the mode
        // becomes record and not read. The flag makes the next steps choose F32 at once.
        free_cache_ctx_and_buffer();
        f32_fallback_for_run = true;
        cache.type           = DADE_TYPE_F32;
        cache.mode           = 1;
        LOG_VERBOSE("Qwen Image 2.1: Flash Attention unavailable; using F32 prefix caching for this sampling run");
        result = evaluate(n_threads, *x, *ts, *c, refs, layout, cache, ok);
    }
    if (result.empty()) {
        // A second try makes sense only if caching is involved: either this evaluation used it, or
        // runner_cache.committed still holds something that can be freed. In other cases the empty
        // result goes back to the caller.
        if (status == -2 && (cache.mode != 0 || !runner_cache.committed.empty())) {
            free_cache_ctx_and_buffer();
            cache_disabled_for_run = true;
            LOG_WARN("Qwen Image 2.1: insufficient memory for prefix caching; retrying without it for this sampling "
                     "run");
            // A default record has mode 0, so the whole sequence is evaluated and nothing is
            // recorded.
            return evaluate(n_threads, *x, *ts, *c, refs, layout, QwenImage21PrefixCache(), ok);
        }
        return result;
    }
    // The result is good even if the recording turned out incomplete, so it is returned in both
    // cases; only the caching ends for this run. extra is not null here, since mode 1 is set only
    // under attempt.
    if (cache.mode == 1) {
        if (has_prefix_cache(cache)) {
            LOG_VERBOSE("Qwen Image 2.1: cached prefix %llu (%lld tokens, %s)", (unsigned long long) extra->slot,
                        (long long) cache.token_count, dade_type_name(cache.type));
        } else {
            free_cache_ctx_and_buffer();
            cache_disabled_for_run = true;
            LOG_WARN("Qwen Image 2.1: incomplete prefix cache; disabling it for this sampling run");
        }
    }
    return result;
}

// pe_table must already hold its 2 · 2 · head_dim / 2 · n_pos floats, because its data is taken by
// pointer: heads of 128 over 100 positions need 25600. masks gets one entry per element of
// segment_masks, nullptr included, so its indices still match the segments.
dade_tensor * QwenImage21Runner::pe_and_mask_inputs(int64_t n_pos, std::vector<dade_tensor *> & masks) {
    dade_tensor * pe = dade_new_tensor_4d(compute_ctx, DADE_TYPE_F32, 2, 2, config.attention_head_dim / 2, n_pos);
    set_backend_tensor_data(pe, pe_table.data());
    for (const dv::Tensor<float> & m : segment_masks) {
        masks.push_back(m.empty() ? nullptr : make_optional_input(m));
    }
    return pe;
}

// Evaluates the full sequence or, when the prefix is read back, the target's tokens alone. The
// position table and the masks are prepared first, as the graph builder below binds their memory.
dv::Tensor<float> QwenImage21Runner::evaluate(int n_threads, const dv::Tensor<float> & x,
                                              const dv::Tensor<float> & timesteps, const dv::Tensor<float> & context,
                                              const std::vector<dv::Tensor<float>> & refs,
                                              const QwenImage21Layout & layout, const QwenImage21PrefixCache & cache,
                                              bool & ok) {
    ok                          = true;
    QwenImage21PrefixCache copy = cache;
    // An F16 record chosen by auto lets the attentions report into ok, and compute() answers a
    // false with F32. A type set by hand gets no such flag.
    if (prefix_cache_type == DADE_TYPE_COUNT && cache.type == DADE_TYPE_F16 && cache.mode != 0) {
        copy.flag = &ok;
    }
    const bool    read = cache.mode == 2;
    const int64_t skip = read ? layout.prefix_tokens : 0;

    Rope::Embedding e;
    e.ids       = tail_positions(layout, skip);
    e.positions = layout.position_layout;
    if (read) {
        // Regions count from token 0 of the full sequence. Those of the prefix are dropped and the
        // target's are moved to the front: with a prefix of 19, a region that begins at 19 begins
        // at 0.
        e.positions.regions.clear();
        for (Rope::SpatialRegion r : layout.position_layout.regions) {
            if (r.begin >= skip) {
                r.begin -= skip;
                e.positions.regions.push_back(r);
            }
        }
        e.positions.token_count -= skip;
    }
    e.values   = Rope::embed_nd(e.ids, 1, 10000.0f, config.axes_dim, Rope::EmbedNDLayout::MATRIX_2X2, &e.frequencies);
    // e is moved away here, so the position count below is taken from the layout.
    pe_table   = finish_rope_pe(std::move(e));
    const int64_t n_pos = int64_t(layout.positions.size()) - skip;

    // A reading evaluation needs no masks: only text segments have one, and all of them lie in the
    // prefix.
    segment_masks.clear();
    if (!read) {
        segment_masks = layout.segment_masks();
    }

    // The lambda captures by reference, so layout, copy and the input tensors must outlive the
    // compute call below.
    auto build = [&]() -> dade_cgraph * {
        dade_cgraph * gf = new_graph_custom(40960);
        std::vector<dade_tensor *> masks;
        dade_tensor *              pe = pe_and_mask_inputs(n_pos, masks);
        std::vector<dade_tensor *> ref_in;
        if (!read) {
            for (const dv::Tensor<float> & r : refs) {
                ref_in.push_back(make_optional_input(r));
            }
        }
        DADERunnerContext ctx  = get_context(gf);
        dade_tensor *     x_in = make_optional_input(x);
        dade_tensor *     t_in = make_optional_input(timesteps);
        // Text and references belong to the prefix, so a reading evaluation passes neither; the
        // target and the timestep are needed in both cases.
        dade_tensor *     c_in = read ? nullptr : make_optional_input(context);
        dade_tensor *     out  = model->forward_stage(&ctx, x_in, t_in, c_in, ref_in, nullptr, pe, layout, masks, copy,
                                                      x.shape(0), x.shape(1));
        // ok can turn false while the blocks are being built. No graph is handed back then, and
        // compute() looks for just that pair: an empty result with ok false.
        if (!ok) {
            return nullptr;
        }
        dade_build_forward_expand(gf, out);
        return gf;
    };
    return restore_trailing_singleton_dims(DADERunner::compute(build, n_threads, false), size_t(x.dim()));
}

// -- the staged road --

bool QwenImage21Runner::hop_rows(const StageGeometry & g, int64_t & rows) {
    // A count of 4964 tokens makes 4974 rows. Read rows only after a true, since the addition may
    // store a wrapped value when it overflows.
    int64_t n = 0;
    if (!qwen_image_21_token_count(g.width, g.height, g.text_tokens, g.references, n) ||
        __builtin_add_overflow(n, kHopExtraRows, &rows)) {
        return false;
    }
    return true;
}

// A 64 x 64 target with references of 32 x 32 and 16 x 32 gives 64x64/32x32/16x32. The order of
// the references counts.
std::string QwenImage21Runner::stage_key(const StageGeometry & g) {
    std::string key = std::to_string(g.width) + "x" + std::to_string(g.height);
    for (const auto & [w, h] : g.references) {
        key += "/" + std::to_string(w) + "x" + std::to_string(h);
    }
    return key;
}

// A stage that owns the embedders starts from latent, text, timestep and references; another stage
// starts from hop alone. Both build the same layout from the declared geometry, so the inputs are
// first held against it.
dv::Tensor<float> QwenImage21Runner::compute_stage(int n_threads, const StageGeometry & g,
                                                   const dv::Tensor<float> & timesteps,
                                                   const dv::Tensor<float> & latent, const dv::Tensor<float> & context,
                                                   const dv::Tensor<float> & hop,
                                                   const std::vector<dv::Tensor<float>> & refs,
                                                   const dv::Tensor<int> & slot_ids) {
    DADE_ASSERT(config.stage.enabled);
    const bool embed = config.stage.owns_embedders;
    if (embed) {
        // Emptiness and rank are tested before the shapes are read. The shapes must equal the
        // geometry exactly, because the layout is built from the geometry and not from the
        // tensors.
        if (latent.empty() || context.empty() || !rank_ok(latent) || !rank_ok(context) || context.dim() < 2 ||
            latent.dim() < 3 || context.shape(0) != config.context_dim || context.shape(1) != g.text_tokens ||
            latent.shape(0) != g.width || latent.shape(1) != g.height || latent.shape(2) != config.in_channels ||
            refs.size() != g.references.size() || timesteps.numel() != 1 || !rank_ok(timesteps)) {
            LOG_ERROR("Qwen Image 2.1 stage: the latent, context or references disagree with the declared geometry");
            return {};
        }
        for (size_t i = 0; i < refs.size(); ++i) {
            // The check above made refs and g.references equally long, so one index serves both.
            const dv::Tensor<float> & r = refs[i];
            if (!rank_ok(r) || r.dim() < 3 || r.shape(0) != g.references[i].first ||
                r.shape(1) != g.references[i].second || r.shape(2) != config.in_channels) {
                LOG_ERROR("Qwen Image 2.1 stage: the latent, context or references disagree with the declared "
                          "geometry");
                return {};
            }
        }
    } else {
        // rows is filled in by hop_rows() before the last comparison reads it; the order of the
        // terms matters.
        int64_t rows = 0;
        if (hop.empty() || !rank_ok(hop) || hop.dim() < 2 || !hop_rows(g, rows) ||
            hop.shape(0) != config.hidden_size || hop.shape(1) != rows) {
            LOG_ERROR("Qwen Image 2.1 stage: the hop does not match the declared geometry");
            return {};
        }
    }
    std::vector<std::pair<int64_t, int64_t>> sizes;
    for (const auto & [w, h] : g.references) {
        // The geometry names width first, the layout height first, so each pair is swapped.
        sizes.emplace_back(h, w);
    }
    sizes.emplace_back(g.height, g.width);
    QwenImage21Layout layout;
    try {
        layout = QwenImage21Layout::build(g.text_tokens, slot_ids, sizes);
    } catch (const std::runtime_error & e) {
        LOG_ERROR("%s", e.what());
        return {};
    }
    pe_table      = Rope::embed_nd(layout.positions, 1, 10000.0f, config.axes_dim);
    // A stage call covers prefix and target together, so positions and masks are built for the
    // full sequence.
    segment_masks = layout.segment_masks();

    const std::string key = stage_key(g);
    // When the geometry changes, runner_end() is called before the new key is stored; calls with
    // an equal key leave the runner as it is.
    if (key != stage_graph_key) {
        runner_end();
        stage_graph_key = key;
    }
    const int64_t n_pos = int64_t(layout.positions.size());
    auto build = [&]() -> dade_cgraph * {
        dade_cgraph * gf = new_graph_custom(40960);
        std::vector<dade_tensor *> masks;
        dade_tensor *              pe = pe_and_mask_inputs(n_pos, masks);
        std::vector<dade_tensor *> ref_in;
        // Inputs that this stage does not take stay null: h_in for a stage with the embedders, the
        // other three for one without.
        dade_tensor *              x_in = nullptr, *t_in = nullptr, *c_in = nullptr, *h_in = nullptr;
        if (embed) {
            for (const dv::Tensor<float> & r : refs) {
                ref_in.push_back(make_optional_input(r));
            }
            x_in = make_optional_input(latent);
            t_in = make_optional_input(timesteps);
            c_in = make_optional_input(context);
        } else {
            h_in = make_optional_input(hop);
        }
        DADERunnerContext ctx = get_context(gf);
        dade_tensor * out = model->forward_stage(&ctx, x_in, t_in, c_in, ref_in, h_in, pe, layout, masks,
                                                 QwenImage21PrefixCache(), g.width, g.height);
        dade_build_forward_expand(gf, out);
        return gf;
    };
    // With the final layer the output is an image latent of rank 4; without it, hidden rows of
    // rank 3. The rank is given here because trailing axes of length 1 have to be restored.
    return restore_trailing_singleton_dims(DADERunner::compute(build, n_threads, false),
                                           config.stage.owns_final_layer ? 4 : 3);
}

} // namespace Qwen
