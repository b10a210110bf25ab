// The public functions of the inference context, the settings methods and
// the performance counters. No exception leaves a C function.
#include "rodiv-context.h"

#include "rodiv-impl.h"
#include "rodiv-memory.h"
#include "rodiv-model.h"
#include "rodiv-sampler.h"
#include "rodiv.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>

// Builds the settings by value, so a caller changes the fields it cares about and hands the struct
// to rodiv_init_from_model. The empty initializer zeroes every field first, so one added to the
// struct without a line here starts as zero or null.
rodiv_context_params rodiv_context_default_params(void) {
    rodiv_context_params p = {};
    // The size is 512 whatever the model was trained for. Zero is also accepted at creation, but
    // only when the model's n_ctx_train is non-zero.
    p.n_ctx                 = 512;
    p.n_batch               = 2048;
    p.n_ubatch              = 512;
    p.n_seq_max             = 1;
    p.n_rs_seq              = 0;
    p.n_outputs_max         = 0;
    p.n_outputs_max_per_seq = 1;
    p.n_threads             = 4;
    p.n_threads_batch       = 4;
    p.ctx_type              = RODIV_CONTEXT_TYPE_GENERAL;
    p.rope_scaling_type     = -1;
    // Creation treats -1 as no choice made: only another value that differs from the model's own
    // pooling type draws a warning.
    p.pooling_type          = -1;
    p.attention_type        = -1;
    // AUTO leaves the decision open. Creation turns it off for Grok, turns it on for tensor split
    // or a quantized V cache, and otherwise passes AUTO on to the context.
    p.flash_attn_type       = RODIV_FLASH_ATTN_TYPE_AUTO;
    p.rope_freq_base        = 0.0f;
    p.rope_freq_scale       = 0.0f;
    p.yarn_ext_factor       = -1.0f;
    p.yarn_attn_factor      = -1.0f;
    p.yarn_beta_fast        = -1.0f;
    p.yarn_beta_slow        = -1.0f;
    p.yarn_orig_ctx         = 0;
    p.cb_eval               = nullptr;
    p.cb_eval_user_data     = nullptr;
    // Both cache types start equal, which creation demands for some architectures. A caller
    // changing one of them for such a model must change the other too.
    p.type_k                = DADE_TYPE_F16;
    p.type_v                = DADE_TYPE_F16;
    p.moe_cache_size        = 0;
    p.moe_cache_param       = 0.0f;
    p.abort_callback        = nullptr;
    p.abort_callback_data   = nullptr;
    p.embeddings            = false;
    p.offload_kqv           = true;
    p.no_perf               = true;
    p.op_offload            = true;
    p.swa_full              = true;
    p.kv_unified            = false;
    p.samplers              = nullptr;
    p.n_samplers            = 0;
    p.ctx_other             = nullptr;
    p.stage_layer_range     = { 0, 0 };
    p.is_last_stage         = true;
    p.kv_hot_window         = 0;
    p.stage_attn            = nullptr;
    p.stage_attn_user_data  = nullptr;
    return p;
}

// The memory functions accept a null handle, which is what rodiv_get_memory gives for a null
// context. Here null means nothing is cleared.
void rodiv_memory_clear(rodiv_memory_t mem, bool data) {
    if (mem) {
        mem->clear(data);
    }
}

// Without a memory there is nothing to remove, so the call counts as a success. Otherwise the
// answer of the memory itself is passed on, and false must be handled by the caller.
bool rodiv_memory_seq_rm(rodiv_memory_t mem, rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1) {
    return mem ? mem->seq_rm(seq_id, p0, p1) : true;
}

void rodiv_memory_seq_cp(rodiv_memory_t mem, rodiv_seq_id seq_id_src, rodiv_seq_id seq_id_dst, rodiv_pos p0,
                         rodiv_pos p1) {
    if (mem) {
        mem->seq_cp(seq_id_src, seq_id_dst, p0, p1);
    }
}

void rodiv_memory_seq_keep(rodiv_memory_t mem, rodiv_seq_id seq_id) {
    if (mem) {
        mem->seq_keep(seq_id);
    }
}

void rodiv_memory_seq_add(rodiv_memory_t mem, rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, rodiv_pos delta) {
    if (mem) {
        mem->seq_add(seq_id, p0, p1, delta);
    }
}

void rodiv_memory_seq_div(rodiv_memory_t mem, rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, int d) {
    if (mem) {
        mem->seq_div(seq_id, p0, p1, d);
    }
}

// A null memory reports -1, so a caller must not use the result as a position before checking its
// sign.
rodiv_pos rodiv_memory_seq_pos_min(rodiv_memory_t mem, rodiv_seq_id seq_id) {
    return mem ? mem->seq_pos_min(seq_id) : -1;
}

rodiv_pos rodiv_memory_seq_pos_max(rodiv_memory_t mem, rodiv_seq_id seq_id) {
    return mem ? mem->seq_pos_max(seq_id) : -1;
}

// A null memory cannot shift, so a caller that asks here first will not go on to
// rodiv_memory_seq_add.
bool rodiv_memory_can_shift(rodiv_memory_t mem) {
    return mem ? mem->get_can_shift() : false;
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

static bool type_in(const std::string & name, std::initializer_list<const char *> names) {
    for (const char * n : names) {
        if (name == n) {
            return true;
        }
    }
    return false;
}

// Checks the settings against the model, settles the flash attention choice, then constructs the
// context. Each refusal logs its reason and returns null. The settings arrive by value, so
// adjustments made here reach the constructor but not the caller's struct. The caller owns the
// result and ends it with rodiv_free; the context keeps referring to the model, which must outlive
// it.
rodiv_context * rodiv_init_from_model(rodiv_model * model, rodiv_context_params params) {
    const char * fn = "rodiv_init_from_model";
    if (!model) {
        RODIV_LOG_ERROR("%s: model cannot be NULL\n", fn);
        return nullptr;
    }
    // This case is tested apart from the next one only to give a clearer message, since a zero
    // n_batch is refused either way.
    if (params.n_batch == 0 && params.n_ubatch == 0) {
        RODIV_LOG_ERROR("%s: n_batch and n_ubatch cannot both be zero\n", fn);
        return nullptr;
    }
    // A zero n_batch with a micro-batch size would give a context that
    // accepts no token at all.
    if (params.n_batch == 0) {
        RODIV_LOG_ERROR("%s: n_batch cannot be zero when n_ubatch is %u\n", fn, params.n_ubatch);
        return nullptr;
    }
    // A zero n_ctx needs a training length to fall back on, so at least one of the two must be
    // non-zero.
    if (params.n_ctx == 0 && model->hparams.n_ctx_train == 0) {
        RODIV_LOG_ERROR("%s: n_ctx and model->hparams.n_ctx_train cannot both be zero\n", fn);
        return nullptr;
    }
    // A removed id, or one outside the type table, has no blocks to size a
    // cache by.
    for (const auto & [cache, type] : { std::pair{ "K", params.type_k }, std::pair{ "V", params.type_v } }) {
        if (dade_blck_size(type) == 0) {
            RODIV_LOG_ERROR("%s: %s cache type %d is not an element type\n", fn, cache, (int) type);
            return nullptr;
        }
    }
    const std::string arch = model->arch_name();
    // This must come before the tensor split and V cache checks, which read the settled value.
    // Grok with AUTO becomes DISABLED here, so asking for tensor split as well ends in the error
    // below instead of AUTO being raised to ENABLED.
    if (params.flash_attn_type != RODIV_FLASH_ATTN_TYPE_DISABLED && arch == "grok") {
        RODIV_LOG_WARN("%s: flash_attn is not compatible with Grok - forcing off\n", fn);
        params.flash_attn_type = RODIV_FLASH_ATTN_TYPE_DISABLED;
    }
    if (model->split_mode() == RODIV_SPLIT_MODE_TENSOR) {
        if (params.flash_attn_type == RODIV_FLASH_ATTN_TYPE_DISABLED) {
            RODIV_LOG_ERROR("%s: SPLIT_MODE_TENSOR requires flash_attn to be enabled\n", fn);
            return nullptr;
        }
        // Only AUTO may be raised. An explicit DISABLED was refused just above, so a caller's
        // clear choice is never silently reversed in this block.
        if (params.flash_attn_type == RODIV_FLASH_ATTN_TYPE_AUTO) {
            RODIV_LOG_INFO("%s: enabling flash_attn since it is required for SPLIT_MODE_TENSOR\n", fn);
            params.flash_attn_type = RODIV_FLASH_ATTN_TYPE_ENABLED;
        }
        if (model->n_devices() <= 1) {
            RODIV_LOG_WARN("%s: SPLIT_MODE_TENSOR being used for a single device is not recommended\n", fn);
        }
    }
    // These models take one type for both caches: F16 with F16 passes, while Q8_0 for K with F16
    // for V is refused.
    if ((model->hparams.is_mla() || arch == "deepseek4" || arch == "deepseek41") && params.type_k != params.type_v) {
        RODIV_LOG_ERROR("%s: model does not support different K (%s) and V (%s) cache types\n", fn,
                        dade_type_name(params.type_k), dade_type_name(params.type_v));
        return nullptr;
    }
    // One FP8 cache, K or V, is enough to bring in these checks. The architecture is tested first,
    // so the scale tensors are read only for a model that could use such a cache.
    if (params.type_k == DADE_TYPE_F8_E4M3 || params.type_v == DADE_TYPE_F8_E4M3) {
        if (model->hparams.is_mla() ||
            type_in(arch, { "qwen4exp", "deepseek32", "deepseek4", "deepseek41", "glm-dsa", "dots3note", "hy_v4",
                            "mistral-large4", "glm5-next", "minimax-m3", "dflash" })) {
            RODIV_LOG_ERROR("%s: FP8 cache is not supported for architecture '%s'\n", fn, arch.c_str());
            return nullptr;
        }
        // The second bound protects the indexing of layers, whose length is not assumed to match
        // the layer count in hparams. Layers without a KV cache have no scale to check.
        for (uint32_t il = 0; il < model->hparams.n_layer() && il < model->layers.size(); ++il) {
            if (!model->hparams.has_kv(il)) {
                continue;
            }
            for (const dade_tensor * t : { model->layers[il].k_cache_scale, model->layers[il].v_cache_scale }) {
                // A scale is optional, and a tensor without a buffer has no data to read yet. Both
                // are passed over, so a model loaded without its weights is not refused for them.
                if (!t || !t->buffer) {
                    continue;
                }
                float v = 0.0f;
                // The value may live in device memory, so it is copied out through the backend
                // instead of being read through the tensor's data pointer. Exactly one float is
                // taken, from offset 0.
                dade_backend_tensor_get(t, &v, 0, sizeof(v));
                // A scale of zero, infinity or NaN would ruin every value scaled by it, so one bad
                // layer refuses the whole context.
                if (!std::isfinite(v) || v == 0.0f) {
                    RODIV_LOG_ERROR("%s: FP8 cache scale '%s' must be finite and nonzero\n", fn, t->name);
                    return nullptr;
                }
            }
        }
    }
    // By now the flag is final for Grok and tensor split. A quantized V cache then raises a
    // remaining AUTO to ENABLED, while DISABLED is an error, whether the caller chose it or the
    // Grok rule set it.
    if (dade_is_quantized(params.type_v) && params.flash_attn_type != RODIV_FLASH_ATTN_TYPE_ENABLED) {
        if (params.flash_attn_type == RODIV_FLASH_ATTN_TYPE_DISABLED) {
            RODIV_LOG_ERROR("%s: quantized V cache requires flash_attn to be enabled\n", fn);
            return nullptr;
        }
        RODIV_LOG_INFO("%s: enabling flash_attn since it is required for quantized V cache\n", fn);
        params.flash_attn_type = RODIV_FLASH_ATTN_TYPE_ENABLED;
    }
    // Cache rows are viewed head by head, so a quantised block must never
    // straddle two heads, with flash attention or without: a K head of 24
    // values in Q8_0 blocks read neighbouring heads' values, and shifting it
    // copied 24-value rows into 32-value blocks.
    const int64_t bk = dade_blck_size(params.type_k);
    const int64_t bv = dade_blck_size(params.type_v);
    // Head sizes are asked for layer by layer because they can differ, and a single misfit refuses
    // the context. With blocks of 32 values, a head of 64 passes since 64 % 32 is 0, while a head
    // of 48 leaves 16 and fails. Types that are not quantized skip the test.
    for (uint32_t il = 0; il < model->hparams.n_layer(); ++il) {
        if (dade_is_quantized(params.type_k) && model->hparams.n_embd_head_k_l(il) % bk != 0) {
            RODIV_LOG_ERROR("%s: K cache type %s with block size %u does not divide n_embd_head_k=%u\n", fn,
                            dade_type_name(params.type_k), unsigned(bk), model->hparams.n_embd_head_k_l(il));
            return nullptr;
        }
        if (dade_is_quantized(params.type_v) && model->hparams.n_embd_head_v_l(il) % bv != 0) {
            RODIV_LOG_ERROR("%s: V cache type %s with block size %u does not divide n_embd_head_v=%u\n", fn,
                            dade_type_name(params.type_v), unsigned(bv), model->hparams.n_embd_head_v_l(il));
            return nullptr;
        }
    }
    // A differing pooling type is only reported. The caller's value stays in params and goes to
    // the constructor.
    if (params.pooling_type != -1 && params.pooling_type != model->hparams.pooling_type) {
        RODIV_LOG_WARN("%s: model default pooling_type is [%d], but [%d] was specified\n", fn,
                       model->hparams.pooling_type, params.pooling_type);
    }
    // Unlike the pooling mismatch this ends the call, although it is logged as a warning: without
    // such layers the requested context type has nothing to run.
    if (params.ctx_type == RODIV_CONTEXT_TYPE_MTP && model->hparams.n_layer_nextn == 0) {
        RODIV_LOG_WARN("%s: context type MTP requested but model doesn't contain MTP layers\n", fn);
        return nullptr;
    }
    rodiv_context * ctx = nullptr;
    // The constructor reports failure by throwing. Catching it here keeps the exception from
    // crossing the C interface, and the language frees the storage of an object whose constructor
    // threw.
    try {
        ctx = new rodiv_context(*model, params);
    } catch (const std::exception & e) {
        RODIV_LOG_ERROR("%s: failed to initialize the context: %s\n", fn, e.what());
        return nullptr;
    }
    // The link is made only after construction has succeeded, so the other context never receives
    // a pointer to a half-built one.
    if (ctx->cparams.ctx_other != nullptr) {
        ctx->cparams.ctx_other->attach_draft(ctx);
    }
    // A custom YaRN scaling changes this context's view of the training
    // context; the model is shared by other contexts and stays as loaded.
    const rodiv_cparams & cp = ctx->cparams;
    if (cp.rope_scaling_type == 2 && cp.rope_freq_scale != model->hparams.rope_freq_scale_train) {
        RODIV_LOG_INFO("%s: custom YaRN scaling detected, re-adjusting n_ctx_train(%u)...\n", fn, ctx->n_ctx_train);
        // Dividing by the scale gives the stretched length: an original context of 8192 with a
        // frequency scale of 0.25 gives 32768. The cast drops any fraction.
        ctx->n_ctx_train = uint32_t(float(cp.n_ctx_orig_yarn) / cp.rope_freq_scale);
        RODIV_LOG_INFO("%s: n_ctx_train adjusted to %u\n", fn, ctx->n_ctx_train);
    }
    return ctx;
}

// Deleting null does nothing, so the null result of a failed rodiv_init_from_model may be passed
// here.
void rodiv_free(rodiv_context * ctx) {
    delete ctx;
}

uint32_t rodiv_n_ctx(const rodiv_context * ctx) { return ctx->n_ctx(); }
uint32_t rodiv_n_ctx_seq(const rodiv_context * ctx) { return ctx->n_ctx_seq(); }
uint32_t rodiv_n_batch(const rodiv_context * ctx) { return ctx->n_batch(); }
uint32_t rodiv_n_ubatch(const rodiv_context * ctx) { return ctx->n_ubatch(); }
uint32_t rodiv_n_seq_max(const rodiv_context * ctx) { return ctx->n_seq_max(); }
uint32_t rodiv_n_rs_seq(const rodiv_context * ctx) { return ctx->cparams.n_rs_seq; }
int32_t  rodiv_n_threads(const rodiv_context * ctx) { return ctx->n_threads(); }
int32_t  rodiv_n_threads_batch(const rodiv_context * ctx) { return ctx->n_threads_batch(); }
int32_t  rodiv_pooling_type(const rodiv_context * ctx) { return ctx->pooling_type(); }

const rodiv_model * rodiv_get_model(const rodiv_context * ctx) { return &ctx->model; }
// This getter accepts a null context, unlike its neighbours, which dereference theirs. The context
// keeps ownership of the memory, so the handle must not be used after rodiv_free.
rodiv_memory_t      rodiv_get_memory(const rodiv_context * ctx) { return ctx ? ctx->get_memory() : nullptr; }
rodiv_context *     rodiv_get_ctx_other(const rodiv_context * ctx) { return ctx->cparams.ctx_other; }

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

void rodiv_context::attach_threadpool(dade_threadpool_t tp, dade_threadpool_t tp_batch) {
    RODIV_LOG_DEBUG("%s: call\n", __func__);
    threadpool       = tp;
    // Without a separate batch pool one pool serves both kinds of work, so threadpool_batch is
    // null only when both arguments are.
    threadpool_batch = tp_batch ? tp_batch : tp;
}

void rodiv_context::detach_threadpool() {
    RODIV_LOG_DEBUG("%s: call\n", __func__);
    threadpool       = nullptr;
    threadpool_batch = nullptr;
}

void rodiv_context::set_n_threads(int32_t n, int32_t n_batch) {
    RODIV_LOG_DEBUG("%s: n_threads = %d, n_threads_batch = %d\n", __func__, n, n_batch);
    cparams.n_threads       = n;
    cparams.n_threads_batch = n_batch;
}

// Keeps the callback for the context and hands it to each backend that offers a setter. The data
// pointer is stored as given, so it must stay valid for as long as the callback is installed.
void rodiv_context::set_abort_callback(bool (*fn)(void *), void * data) {
    RODIV_LOG_DEBUG("%s: call\n", __func__);
    abort_callback      = fn;
    abort_callback_data = data;
    for (const auto & b : backends) {
        dade_backend_dev_t d   = dade_backend_get_device(b.get());
        dade_backend_reg_t reg = d ? dade_backend_dev_backend_reg(d) : nullptr;
        // A backend without a device has no registry to search, so it is skipped and the others
        // are still served.
        if (!reg) {
            continue;
        }
        using set_abort_fn = void (*)(dade_backend_t, bool (*)(void *), void *);
        // The setter is found by name at run time, so nothing checks the cast: the alias above
        // must match the signature the backend exports. A backend lacking the function gives null
        // and is left alone.
        if (auto f = (set_abort_fn) dade_backend_reg_get_proc_address(reg, "dade_backend_set_abort_callback")) {
            f(b.get(), fn, data);
        }
    }
}

void rodiv_context::set_embeddings(bool value) {
    RODIV_LOG_DEBUG("%s: value = %d\n", __func__, value);
    // Reserving the graphs again is costly, so repeating the current value leaves the flag
    // untouched. The flag is only raised here, never lowered.
    if (cparams.embeddings != value) {
        cparams.embeddings = value;
        sched_need_reserve = true;
    }
}

void rodiv_context::set_embeddings_nextn(bool value, bool masked) {
    RODIV_LOG_DEBUG("%s: value = %d, masked = %d\n", __func__, value, masked);
    // The comparison has to happen before the two assignments, or no change would ever be seen.
    const bool changed = cparams.embeddings_nextn != value || cparams.embeddings_nextn_masked != masked;
    cparams.embeddings_nextn        = value;
    cparams.embeddings_nextn_masked = masked;
    // The device copy is allowed only while the output is on and unmasked, the same condition
    // set_embeddings_nextn_dev tests. When that stops holding, the flag is cleared first so that
    // h_nextn_dev_alloc works from the new state.
    if ((!value || masked) && cparams.embd_nextn_dev) {
        cparams.embd_nextn_dev = false;
        h_nextn_dev_alloc();
    }
    if (changed) {
        sched_need_reserve = true;
    }
}

bool rodiv_context::set_embeddings_nextn_dev(bool value) {
    RODIV_LOG_DEBUG("%s: value = %d\n", __func__, value);
    // A refused request leaves every setting as it was. To get the device copy, a caller must
    // first call set_embeddings_nextn with value true and masked false.
    if (value && (!cparams.embeddings_nextn || cparams.embeddings_nextn_masked)) {
        return false;
    }
    if (cparams.embd_nextn_dev != value) {
        sched_need_reserve = true;
    }
    cparams.embd_nextn_dev = value;
    // The allocation follows the assignment because it takes no argument and can see the request
    // only through the context's fields.
    if (!h_nextn_dev_alloc()) {
        return false;
    }
    // The flag is read back after the allocation, so true tells the caller that the requested
    // state is really in force.
    return cparams.embd_nextn_dev == value;
}

void rodiv_context::set_embeddings_layer_inp(uint32_t lid, bool enable) {
    RODIV_LOG_DEBUG("%s: lid = %d, enable = %d\n", __func__, int(lid), enable);
    // The bound includes n_layer itself: a model of 32 layers accepts 0 to 32, which is 33 values.
    // Anything higher stops the program before the flag array is written.
    DADE_ASSERT(lid <= model.hparams.n_layer());
    cparams.embd_layer_inp_flags[lid] = enable;
    // The set of chosen layers has just changed, so existing device storage is brought in line
    // with it. With the device option off there is none to adjust.
    if (cparams.embd_layer_inp_dev) {
        layer_inp_dev_alloc();
    }
    sched_need_reserve = true;
}

void rodiv_context::set_embeddings_layer_inp_dev(bool value) {
    RODIV_LOG_DEBUG("%s: value = %d\n", __func__, value);
    if (cparams.embd_layer_inp_dev != value) {
        sched_need_reserve = true;
    }
    cparams.embd_layer_inp_dev = value;
    layer_inp_dev_alloc();
}

bool rodiv_context::set_ctx_state_src(rodiv_context * src) {
    if (cparams.ctx_state_src != src) {
        sched_need_reserve = true;
    }
    cparams.ctx_state_src = src;
    // The answer is taken after the new source is stored. A false result does not undo the
    // assignment, so a caller that gets false and wants the former source must set it again.
    return supports_state_row();
}

void rodiv_context::set_causal_attn(bool value) {
    RODIV_LOG_DEBUG("%s: value = %d\n", __func__, value);
    cparams.causal_attn = value;
}

// Chooses whether a sequence is sampled inside the graph or on the host. True means the request
// was met, which includes removal by a null chain; false means the sequence has no backend sampler
// and the caller must sample on the host.
bool rodiv_context::set_sampler(rodiv_seq_id seq_id, rodiv_sampler * chain) {
    const char * fn     = "set_sampler";
    auto         remove = [&]() {
        // Erase returns how many entries went, so removing a sampler that was never set does not
        // force a new reservation.
        if (sampling.samplers.erase(seq_id)) {
            sched_need_reserve = true;
        }
    };
    if (!chain) {
        RODIV_LOG_DEBUG("%s: seq_id = %d, sampler = %p\n", fn, seq_id, (void *) nullptr);
        remove();
        return true;
    }
    RODIV_LOG_DEBUG("%s: seq_id = %d, sampler = %p\n", fn, seq_id, (void *) chain);
    if (model.split_mode() == RODIV_SPLIT_MODE_TENSOR) {
        static bool warned = false;
        // The warning appears once per process, not once per context, because this call may be
        // repeated for each sequence. The refusal itself happens every time.
        if (!warned) {
            warned = true;
            RODIV_LOG_WARN("%s: backend sampling not supported with SPLIT_MODE_TENSOR; using CPU\n", fn);
        }
        // Any chain set earlier for this sequence is dropped too, so that a refused call never
        // leaves an old sampler running behind the caller's back.
        remove();
        return false;
    }
    // Only a chain can be counted and prepared; anything else runs on the host.
    const bool is_chain = rodiv_sampler_chain_get(chain, -1) != nullptr;
    // All conditions are needed: a real chain, both backend functions, and at least one sampler in
    // it. An empty chain falls through to the host path.
    if (is_chain && chain->iface->backend_init && chain->iface->backend_apply && rodiv_sampler_chain_n(chain) > 0) {
        dade_backend_dev_t         dev  = model.dev_output();
        // The chain's inputs are placed with the device that produces the model's output, or in
        // ordinary CPU memory when the model names none.
        dade_backend_buffer_type_t buft = dev ? dade_backend_dev_buffer_type(dev) : dade_backend_cpu_buffer_type();
        // A chain is prepared once and for good. Its device inputs are
        // tensors of the graphs of the context that prepared it, so setting
        // it again here (on any sequence) reuses that preparation, and any
        // other context refuses it: a graph it reused would read inputs that
        // no longer belong to it.
        if (sampling.owner_id == 0) {
            // Zero marks a context without an id, so numbering starts at 1. The counter is shared
            // by all contexts and atomic, so two of them creating ids at once still get different
            // ones. Ids are not handed out again after a context is freed, which a pointer used as
            // identity could not promise.
            static std::atomic<uint64_t> next_owner{ 1 };
            sampling.owner_id = next_owner++;
        }
        const uint64_t owner = rodiv_sampler_chain_owner(chain);
        // An owner of 0 means the chain was never prepared. The mark is set only after
        // backend_init returns, so an exception there leaves the chain unclaimed. If this context
        // has id 1 and another has id 2, a chain marked 1 is reused here and refused there.
        if (owner == 0) {
            chain->iface->backend_init(chain, buft, cparams.n_outputs_max_per_seq);
            rodiv_sampler_chain_set_owner(chain, sampling.owner_id);
        } else if (owner != sampling.owner_id) {
            RODIV_LOG_WARN("%s: sampler '%s' for seq_id = %d is prepared for another context and cannot be offloaded "
                           "here; give each context its own chain (rodiv_sampler_clone)\n",
                           fn, rodiv_sampler_name(chain), seq_id);
            remove();
            return false;
        }
        sampling.samplers[seq_id] = chain;
        // Raised even when the same chain is set again, since its contents may call for a
        // different graph.
        sched_need_reserve        = true;
        return true;
    }
    RODIV_LOG_WARN("%s: sampler '%s' for seq_id = %d, cannot be offloaded to the backend\n", fn,
                   rodiv_sampler_name(chain), seq_id);
    remove();
    return false;
}

bool rodiv_context::adapters_lora_are_same(rodiv_adapter_lora ** adapters, size_t n, const float * scales) const {
    RODIV_LOG_DEBUG("%s: adapters = %p\n", __func__, (void *) adapters);
    size_t n_nonzero = 0;
    for (size_t i = 0; i < n; ++i) {
        // An adapter at scale zero has no effect and is never stored, so it counts as absent. With
        // one adapter stored at 1.0, a request for it at 1.0 plus a second at 0.0 still matches.
        if (scales[i] == 0.0f) {
            continue;
        }
        n_nonzero++;
        auto it = loras.find(adapters[i]);
        // Written as a negated equality so that a NaN scale, which equals nothing, counts as
        // different.
        if (it == loras.end() || !(it->second == scales[i])) {
            return false;
        }
    }
    // Catches stored adapters that the request leaves out: an empty request passes the loop
    // untouched, but 0 differs from a stored count of 1.
    return n_nonzero == loras.size();
}

void rodiv_context::set_adapters_lora(rodiv_adapter_lora ** adapters, size_t n, const float * scales) {
    RODIV_LOG_DEBUG("%s: adapters = %p\n", __func__, (void *) adapters);
    if (adapters_lora_are_same(adapters, n, scales)) {
        return;
    }
    // The list given replaces the whole set instead of adding to it, so an empty list or one with
    // only zero scales removes all adapters. The new map is complete before the old one is
    // dropped.
    rodiv_adapter_loras next;
    for (size_t i = 0; i < n; ++i) {
        if (scales[i] != 0.0f) {
            next.emplace(adapters[i], scales[i]);
        }
    }
    loras              = std::move(next);
    sched_need_reserve = true;
}

void rodiv_attach_threadpool(rodiv_context * ctx, dade_threadpool * tp, dade_threadpool * tp_batch) {
    ctx->attach_threadpool(tp, tp_batch);
}
void rodiv_detach_threadpool(rodiv_context * ctx) { ctx->detach_threadpool(); }
void rodiv_set_n_threads(rodiv_context * ctx, int32_t n, int32_t n_batch) { ctx->set_n_threads(n, n_batch); }
void rodiv_set_abort_callback(rodiv_context * ctx, rodiv_abort_callback fn, void * data) {
    ctx->set_abort_callback(fn, data);
}
void rodiv_set_embeddings(rodiv_context * ctx, bool value) { ctx->set_embeddings(value); }
void rodiv_set_causal_attn(rodiv_context * ctx, bool value) { ctx->set_causal_attn(value); }
bool rodiv_get_causal_attn(const rodiv_context * ctx) { return ctx->get_causal_attn(); }
void rodiv_set_embeddings_nextn(rodiv_context * ctx, bool value, bool masked) {
    ctx->set_embeddings_nextn(value, masked);
}
bool rodiv_set_embeddings_nextn_dev(rodiv_context * ctx, bool value) { return ctx->set_embeddings_nextn_dev(value); }
bool rodiv_set_ctx_state_src(rodiv_context * ctx, rodiv_context * src) { return ctx->set_ctx_state_src(src); }
void rodiv_set_embeddings_layer_inp(rodiv_context * ctx, uint32_t lid, bool enable) {
    ctx->set_embeddings_layer_inp(lid, enable);
}
void rodiv_set_embeddings_layer_inp_dev(rodiv_context * ctx, bool value) { ctx->set_embeddings_layer_inp_dev(value); }
void rodiv_set_nextn_layer_offset(rodiv_context * ctx, int32_t offset) { ctx->set_nextn_layer_offset(offset); }
bool rodiv_set_sampler(rodiv_context * ctx, rodiv_seq_id seq_id, rodiv_sampler * chain) {
    return ctx->set_sampler(seq_id, chain);
}

int32_t rodiv_set_adapters_lora(rodiv_context * ctx, rodiv_adapter_lora ** adapters, size_t n_adapters,
                                float * scales) {
    // Null arrays are accepted only with a count of zero, which is how a caller clears all
    // adapters. Any other mismatch stops the program instead of returning an error code.
    DADE_ASSERT((n_adapters == 0 || (adapters && scales)) && "invalid rodiv_set_adapters_lora call");
    ctx->set_adapters_lora(adapters, n_adapters, scales);
    return 0;
}

int32_t rodiv_set_adapter_cvec(rodiv_context * ctx, const float * data, size_t len, int32_t n_embd, int32_t il_start,
                               int32_t il_end) {
    RODIV_LOG_DEBUG("%s: il_start = %d, il_end = %d\n", __func__, il_start, il_end);
    const bool ok           = ctx->set_adapter_cvec(data, len, n_embd, il_start, il_end);
    ctx->sched_need_reserve = true;
    return ok ? 0 : -1;
}

dade_cgraph * rodiv_graph_reserve(rodiv_context * ctx, uint32_t n_tokens, uint32_t n_seqs, uint32_t n_outputs) {
    try {
        rodiv_memory_context_ptr mctx;
        // A context without a memory reserves with a null memory context. The holder is declared
        // outside the condition so that it lives until graph_reserve has finished with the
        // pointer.
        if (ctx->memory) {
            mctx = ctx->memory->init_full();
        }
        return ctx->graph_reserve(n_tokens, n_seqs, n_outputs, mctx.get(), false, nullptr);
    } catch (const std::exception & e) {
        RODIV_LOG_ERROR("%s: %s\n", __func__, e.what());
        return nullptr;
    }
}

// Type 1 decodes and type 0 encodes. Any other value returns -1 in silence, the same code a caught
// exception gives after being logged. The batch must not be null, since dereferencing null is not
// an exception the handler could catch.
int32_t rodiv_process(rodiv_context * ctx, int32_t type, const rodiv_batch_ext * batch) {
    try {
        switch (type) {
            case 1:  return ctx->decode(*batch);
            case 0:  return ctx->encode(*batch);
            default: return -1;
        }
    } catch (const std::exception & e) {
        RODIV_LOG_ERROR("%s: %s\n", __func__, e.what());
        return -1;
    }
}

// ---------------------------------------------------------------------------
// Decoding
// ---------------------------------------------------------------------------

int32_t rodiv_decode(rodiv_context * ctx, rodiv_batch batch) {
    const int64_t t0  = rodiv_time_us();
    int32_t       ret = -1;
    try {
        ret = ctx->decode(batch);
    } catch (const std::exception & e) {
        RODIV_LOG_ERROR("%s: %s\n", __func__, e.what());
        ret = -1;
    }
    // Time and count are added for failed calls as well, so an average over n_decodes covers all
    // attempts. Both values run until rodiv_stage_phase_times_take clears them.
    ctx->phase_times.t_decode_us += rodiv_time_us() - t0;
    ctx->phase_times.n_decodes++;
    // A result of 1 is passed on without an error line, leaving the caller to deal with it; every
    // other non-zero result is logged.
    if (ret != 0 && ret != 1) {
        RODIV_LOG_ERROR("%s: failed to decode, ret = %d\n", __func__, ret);
    }
    return ret;
}

int32_t rodiv_encode(rodiv_context * ctx, rodiv_batch batch) {
    int32_t ret = -1;
    try {
        ret = ctx->encode(batch);
    } catch (const std::exception & e) {
        RODIV_LOG_ERROR("%s: %s\n", __func__, e.what());
        ret = -1;
    }
    // Unlike decoding, every non-zero result is logged here, and encoding adds nothing to the
    // phase times.
    if (ret != 0) {
        RODIV_LOG_ERROR("%s: failed to encode, ret = %d\n", __func__, ret);
    }
    return ret;
}

void rodiv_synchronize(rodiv_context * ctx) {
    ctx->synchronize();
}

// ---------------------------------------------------------------------------
// Outputs
// ---------------------------------------------------------------------------

float * rodiv_get_logits(rodiv_context * ctx) {
    // Computation may still be running when decode returns, so each getter in this group waits
    // before it looks up its result. Without the wait the caller could read a buffer that is still
    // being written.
    ctx->synchronize();
    return ctx->get_logits();
}

float * rodiv_get_logits_ith(rodiv_context * ctx, int32_t i) {
    ctx->synchronize();
    // A row left by a backend sampler takes precedence over the plain logits. Such a row need not
    // span the vocabulary, so its length has to come from rodiv_get_sampled_logits_count_ith.
    if (float * s = ctx->get_sampled_logits_ith(i)) {
        return s;
    }
    return ctx->get_logits_ith(i);
}

float * rodiv_get_embeddings(rodiv_context * ctx) {
    ctx->synchronize();
    return ctx->get_embeddings();
}

float * rodiv_get_embeddings_ith(rodiv_context * ctx, int32_t i) {
    ctx->synchronize();
    return ctx->get_embeddings_ith(i);
}

float * rodiv_get_embeddings_seq(rodiv_context * ctx, rodiv_seq_id seq_id) {
    ctx->synchronize();
    return ctx->get_embeddings_seq(seq_id);
}

float * rodiv_get_embeddings_nextn(rodiv_context * ctx) {
    ctx->synchronize();
    return ctx->get_embeddings_nextn();
}

float * rodiv_get_embeddings_nextn_ith(rodiv_context * ctx, int32_t i) {
    ctx->synchronize();
    return ctx->get_embeddings_nextn_ith(i);
}

float * rodiv_get_embeddings_layer_inp(rodiv_context * ctx, uint32_t lid) {
    ctx->synchronize();
    return ctx->get_embeddings_layer_inp(lid);
}

rodiv_token rodiv_get_sampled_token_ith(rodiv_context * ctx, int32_t i) {
    ctx->synchronize();
    return ctx->get_sampled_token_ith(i);
}

float * rodiv_get_sampled_probs_ith(rodiv_context * ctx, int32_t i) {
    ctx->synchronize();
    return ctx->get_sampled_probs_ith(i);
}

float * rodiv_get_sampled_logits_ith(rodiv_context * ctx, int32_t i) {
    ctx->synchronize();
    return ctx->get_sampled_logits_ith(i);
}

// The candidates are read together with their count, and both must be asked for with the same i.
rodiv_token * rodiv_get_sampled_candidates_ith(rodiv_context * ctx, int32_t i) {
    ctx->synchronize();
    return ctx->get_sampled_candidates_ith(i);
}

uint32_t rodiv_get_sampled_candidates_count_ith(rodiv_context * ctx, int32_t i) {
    ctx->synchronize();
    return ctx->get_sampled_candidates_count(i);
}

uint32_t rodiv_get_sampled_logits_count_ith(rodiv_context * ctx, int32_t i) {
    ctx->synchronize();
    return ctx->get_sampled_logits_count(i);
}

uint32_t rodiv_get_sampled_probs_count_ith(rodiv_context * ctx, int32_t i) {
    ctx->synchronize();
    return ctx->get_sampled_probs_count(i);
}

// The rows are written to storage the caller provides, so dst must have room for all n of them.
// The result has to be checked before dst is used.
bool rodiv_get_embeddings_nextn_rows(rodiv_context * ctx, int64_t row0, int64_t n, float * dst) {
    return ctx->get_h_nextn_rows(row0, n, dst);
}

bool rodiv_set_embeddings_nextn_rows(rodiv_context * ctx, int64_t row0, int64_t n, const float * src) {
    return ctx->set_h_nextn_rows(row0, n, src);
}

bool rodiv_supports_embd_row(const rodiv_context * ctx) {
    return ctx->supports_embd_row();
}

// ---------------------------------------------------------------------------
// Counters and breakdown
// ---------------------------------------------------------------------------

rodiv_perf_context_data rodiv_context::perf_get_data() const {
    rodiv_perf_context_data d = {};
    // Times are kept in microseconds and reported in milliseconds, so 2500000 becomes 2500.
    d.t_start_ms               = 1e-3 * double(t_start_us);
    d.t_load_ms                = 1e-3 * double(t_load_us);
    d.t_p_eval_ms              = 1e-3 * double(t_p_eval_us);
    d.t_eval_ms                = 1e-3 * double(t_eval_us);
    // The floor of 1 keeps the per-token divisions in rodiv_perf_context_print from dividing by
    // zero. It also means that a context that has done no work reports one token and one run.
    d.n_p_eval                 = std::max(1, n_p_eval);
    d.n_eval                   = std::max(1, n_eval);
    d.n_reused                 = std::max(0, n_reused);
    d.n_graph_reallocs_same    = int32_t(n_reallocs_same);
    d.n_graph_reallocs_changed = int32_t(n_reallocs_changed);
    return d;
}

void rodiv_context::perf_reset() {
    // The start moves to now, so the total printed later covers only the time since the reset. The
    // load time and the reallocation counts are not touched and go on from where they were.
    t_start_us  = rodiv_time_us();
    n_p_eval    = 0;
    n_eval      = 0;
    n_reused    = 0;
    t_p_eval_us = 0;
    t_eval_us   = 0;
}

std::map<dade_backend_buffer_type_t, rodiv_memory_breakdown_data> rodiv_context::memory_breakdown() const {
    std::map<dade_backend_buffer_type_t, rodiv_memory_breakdown_data> out;
    for (const auto & [buft, n] : model.memory_breakdown()) {
        // Indexing creates a zeroed entry on first use, and adding keeps what is there. Model,
        // context and compute sizes that share a buffer type therefore end up in one entry.
        out[buft].model += n;
    }
    if (memory) {
        for (const auto & [buft, n] : memory->memory_breakdown()) {
            out[buft].context += n;
        }
    }
    // Without a scheduler the loop does not run at all, which also protects the calls on it in the
    // body.
    for (size_t i = 0; i < backend_ptrs.size() && sched; ++i) {
        dade_backend_buffer_type_t buft = dade_backend_sched_get_buffer_type(sched.get(), backend_ptrs[i]);
        // A model loaded without allocation has no real buffers to measure, so the expected sizes
        // stand in, matched to the backends by index. Adding matters because two backends may
        // share a buffer type.
        out[buft].compute += model.no_alloc() ? backend_buf_exp_size[i]
                                              : dade_backend_sched_get_buffer_size(sched.get(), backend_ptrs[i]);
    }
    return out;
}

std::map<dade_backend_buffer_type_t, rodiv_memory_breakdown_data> rodiv_get_memory_breakdown(const rodiv_context * ctx) {
    return ctx->memory_breakdown();
}

void rodiv_stage_phase_times_take(rodiv_context * ctx, rodiv_stage_phase_times * out) {
    // If either pointer is null nothing is cleared, so the measurements are not lost to a call
    // that could not deliver them.
    if (!ctx || !out) {
        return;
    }
    *out             = ctx->phase_times;
    // Clearing after the copy makes each call report only the decodes since the previous one:
    // after three decodes the first call gives 3, and a second one straight after it gives 0.
    ctx->phase_times = {};
}

rodiv_perf_context_data rodiv_perf_context(const rodiv_context * ctx) {
    return ctx ? ctx->perf_get_data() : rodiv_perf_context_data{};
}

void rodiv_perf_context_print(const rodiv_context * ctx) {
    const rodiv_perf_context_data d   = rodiv_perf_context(ctx);
    const double                  now = 1e-3 * double(rodiv_time_us());
    const char *                  fn  = __func__;
    RODIV_LOG_INFO("%s:        load time = %10.2f ms\n", fn, d.t_load_ms);
    // With 100 tokens in 500 ms this prints 5.00 ms per token, and 1e3 / 500 * 100 gives 200.00
    // tokens per second.
    RODIV_LOG_INFO("%s: prompt eval time = %10.2f ms / %5d tokens (%8.2f ms per token, %8.2f tokens per second)\n", fn,
                   d.t_p_eval_ms, d.n_p_eval, d.t_p_eval_ms / d.n_p_eval, 1e3 / d.t_p_eval_ms * d.n_p_eval);
    RODIV_LOG_INFO("%s:        eval time = %10.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n", fn,
                   d.t_eval_ms, d.n_eval, d.t_eval_ms / d.n_eval, 1e3 / d.t_eval_ms * d.n_eval);
    // Elapsed time is measured from t_start_ms, so it includes idle time between calls and can
    // exceed the sum of the lines above.
    RODIV_LOG_INFO("%s:       total time = %10.2f ms / %5d tokens\n", fn, now - d.t_start_ms, d.n_p_eval + d.n_eval);
    RODIV_LOG_INFO("%s:    graphs reused = %10d\n", fn, d.n_reused);
    RODIV_LOG_INFO("%s:   graph reallocs = %10d    / %5d        (same size) / (changed size)\n", fn,
                   d.n_graph_reallocs_same, d.n_graph_reallocs_changed);
}

void rodiv_perf_context_reset(rodiv_context * ctx) {
    ctx->perf_reset();
}

// Accepts each tensor without looking at either argument, for callers who want no parameter left
// out of training.
bool rodiv_opt_param_filter_all(const dade_tensor *, void *) {
    return true;
}

void rodiv_opt_init(rodiv_context * ctx, rodiv_model * model, rodiv_opt_params lopt_params) {
    // The function returns nothing, so a missing argument shows only in the log and the context
    // stays unprepared for rodiv_opt_epoch.
    if (!ctx || !model) {
        RODIV_LOG_ERROR("%s: a context and its model are needed\n", __func__);
        return;
    }
    ctx->opt_init(model, lopt_params);
}

void rodiv_opt_epoch(rodiv_context * ctx, dade_opt_dataset_t dataset, dade_opt_result_t result_train,
                     dade_opt_result_t result_eval, int64_t idata_split, dade_opt_epoch_callback callback_train,
                     dade_opt_epoch_callback callback_eval) {
    if (!ctx) {
        RODIV_LOG_ERROR("%s: a context is needed\n", __func__);
        return;
    }
    ctx->opt_epoch(dataset, result_train, result_eval, idata_split, callback_train, callback_eval);
}

bool rodiv_context::set_adapter_cvec(const float * data, size_t len, int32_t n_embd, int32_t il_start,
                                     int32_t il_end) {
    RODIV_LOG_DEBUG("%s: il_start = %d, il_end = %d\n", __func__, il_start, il_end);
    // Raised before the vector is applied, so the graphs are reserved again even if apply fails or
    // throws after changing part of its state.
    sched_need_reserve = true;
    return cvec->apply(model, data, len, n_embd, il_start, il_end);
}

