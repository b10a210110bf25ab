// Construction of the inference context, graph reservation and the compute
// of one micro-batch.
#include "rodiv-context.h"

#include "rodiv-impl.h"
#include "rodiv-kv-cache.h"
#include "rodiv-model.h"
#include "rodiv-moe-cache.h"
#include "rodiv-sampler.h"

#include "dade-backend-reg.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

// Integer division drops the remainder, so adding m - 1 first reaches the next multiple: 1000 with
// m = 256 gives 1255 / 256 = 4, then 1024. A multiple stays as it is and 0 stays 0. m must not be
// zero, and n + m - 1 has to fit in 32 bits.
static uint32_t round_up(uint32_t n, uint32_t m) {
    return (n + m - 1) / m * m;
}

// The YaRN magnitude scale of a context extended by the factor s.
static float yarn_mscale(float s, float m) {
    // For s = 4 and m = 1 this is 0.1 * 1.386 + 1, about 1.139. A factor of one or less means no
    // extension and gives exactly 1, which also keeps the logarithm from going negative.
    return s <= 1.0f ? 1.0f : 0.1f * m * logf(s) + 1.0f;
}

static bool arch_is(const rodiv_model & model, const char * name) {
    return model.arch_name() == name;
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

// What a memory update reaches of the context applying it.
static const rodiv_cparams & svc_get_cparams(rodiv_context * lctx) {
    return lctx->cparams;
}
static dade_backend_sched_t svc_get_sched(rodiv_context * lctx) {
    return lctx->get_sched();
}
static llm_graph_result * svc_get_gf_res_reserve(rodiv_context * lctx) {
    // the caller builds its own graph into the reserve result
    lctx->forget_reserved_graph();
    return lctx->get_gf_res_reserve();
}
static dade_status svc_graph_compute(rodiv_context * lctx, dade_cgraph * gf, bool batched) {
    return lctx->graph_compute(gf, batched);
}
static void svc_synchronize(rodiv_context * lctx) {
    lctx->synchronize();
}

// Hands the memory code a table of plain functions, so that it can reach a context's settings,
// scheduler and compute without calling the class directly. The functions take the context as an
// argument and the table holds no context of its own, so installing it again for a second context
// changes nothing.
static void install_context_services() {
    rodiv_context_services svc;
    svc.get_cparams        = svc_get_cparams;
    svc.get_sched          = svc_get_sched;
    svc.get_gf_res_reserve = svc_get_gf_res_reserve;
    svc.graph_compute      = svc_graph_compute;
    svc.synchronize        = svc_synchronize;
    rodiv_context_set_services(svc);
}

rodiv_context::rodiv_context(const rodiv_model & model, rodiv_context_params params) :
    model(model), cvec(std::make_shared<rodiv_adapter_cvec>()) {
    const rodiv_hparams & hp = model.hparams;

    // Done before the memory is created and before a graph is reserved, since a memory update
    // reaches the context through these functions.
    install_context_services();

    // 1.
    // a graph that cannot take a micro-batch of token ids and embedding
    // rows together never gets one: the batch is refused with a message
    balloc = std::make_unique<rodiv_batch_allocr>(
        hp.n_pos_per_embd(), params.ctx_type == RODIV_CONTEXT_TYPE_GENERAL && llm_arch_supports_mixed_batch(model.arch));
    RODIV_LOG_INFO("%s: constructing rodiv_context\n", "rodiv_context");
    t_start_us  = model.t_start_us;
    n_ctx_train = hp.n_ctx_train;
    t_load_us  = model.t_load_us;
    // Too many sequences are refused rather than clamped, while zero is raised to one just below.
    // From there on n_seq_max can serve as a divisor, as it does for n_ctx_seq and in
    // graph_reserve().
    if (params.n_seq_max > RODIV_MAX_SEQ) {
        throw std::runtime_error("n_seq_max must be <= " + std::to_string(RODIV_MAX_SEQ));
    }
    cparams.n_seq_max = std::max(1u, params.n_seq_max);

    // 2. Recurrent rollback is kept only for the architectures whose graphs
    // write every snapshot plane (the DeepSeek V4 memory's compressor
    // windows roll back the same way), and only in a causal model: any other
    // would accept a removal and go on from planes no graph wrote.
    cparams.n_rs_seq = params.n_rs_seq;
    // Both conditions must hold for rollback to stay on. Otherwise the request drops to 0 with a
    // debug message and construction goes on, so a caller that depends on rollback has to read the
    // value back from cparams.
    if (cparams.n_rs_seq != 0 && (!llm_arch_supports_rs_rollback(model.arch) || !hp.causal_attn)) {
        RODIV_LOG_DEBUG("%s: n_rs_seq=%u requested but model does not support recurrent partial rollback; clamping to 0\n",
                        "rodiv_context", cparams.n_rs_seq);
        cparams.n_rs_seq = 0;
    }
    cparams.n_threads       = params.n_threads;
    cparams.n_threads_batch = params.n_threads_batch;
    // A negative value in these four parameters means "take the model's value". Zero is a real
    // setting, so it cannot serve as the marker for unset.
    cparams.yarn_ext_factor  = params.yarn_ext_factor >= 0.0f ? params.yarn_ext_factor : hp.yarn_ext_factor;
    cparams.yarn_attn_factor = params.yarn_attn_factor >= 0.0f ? params.yarn_attn_factor : hp.yarn_attn_factor;
    cparams.yarn_beta_fast   = params.yarn_beta_fast >= 0.0f ? params.yarn_beta_fast : hp.yarn_beta_fast;
    cparams.yarn_beta_slow   = params.yarn_beta_slow >= 0.0f ? params.yarn_beta_slow : hp.yarn_beta_slow;
    cparams.embeddings              = params.embeddings;
    cparams.offload_kqv             = params.offload_kqv;
    cparams.embeddings_nextn        = false;
    cparams.embeddings_nextn_masked = false;
    cparams.stage_layer_range       = params.stage_layer_range;
    cparams.is_last_stage           = params.is_last_stage;
    cparams.kv_hot_window           = params.kv_hot_window;
    cparams.no_perf                 = params.no_perf;
    // One entry more than there are layers, in step with embd_layer_inp on the next line:
    // extract_layer_inputs() walks the flags and uses the same index for the buffers.
    cparams.embd_layer_inp_flags.assign(hp.n_layer() + 1, false);
    embd_layer_inp.assign(hp.n_layer() + 1, {});
    cparams.embd_layer_inp_dev = false;
    cparams.embd_nextn_dev     = false;
    cparams.ctx_state_src      = nullptr;

    // 3.-4.
    cparams.ctx_type          = params.ctx_type;
    // The raw request is stored here and may still be -1 for "unset". It is replaced by the
    // model's training value further down, and the code that tests for 0 and 2 relies on that
    // having happened.
    cparams.rope_scaling_type = params.rope_scaling_type;
    cparams.pooling_type      = params.pooling_type;
    cparams.n_ctx             = params.n_ctx == 0 ? hp.n_ctx_train : params.n_ctx;
    // Here zero, not a negative number, means unset, because a zero base or scale would be useless
    // for RoPE. The scale is later used as a divisor when the YaRN factor is worked out.
    cparams.rope_freq_base    = params.rope_freq_base == 0.0f ? hp.rope_freq_base_train : params.rope_freq_base;
    cparams.rope_freq_scale   = params.rope_freq_scale == 0.0f ? hp.rope_freq_scale_train : params.rope_freq_scale;
    cparams.n_ctx_orig_yarn   = params.yarn_orig_ctx != 0 ? params.yarn_orig_ctx
                              : hp.n_ctx_orig_yarn != 0 ? hp.n_ctx_orig_yarn
                                                        : hp.n_ctx_train;
    cparams.cb_eval              = params.cb_eval;
    cparams.cb_eval_user_data    = params.cb_eval_user_data;
    cparams.stage_attn           = params.stage_attn;
    cparams.stage_attn_user_data = params.stage_attn_user_data;
    // the graph builders call the hook through these
    cparams.attn_build_cb        = params.stage_attn;
    cparams.attn_build_cb_data   = params.stage_attn_user_data;
    cparams.ctx_other            = nullptr;

    // 10. Only draft heads read another context.
    const bool has_head = model.tok_embd != nullptr && model.output != nullptr;
    // These two architectures can run alone when the model carries both its token embedding and
    // its output tensor. Lacking either, they must be given another context, and construction
    // stops without one.
    if (arch_is(model, "dflash") || arch_is(model, "eagle3")) {
        if (!has_head && !params.ctx_other) {
            throw std::runtime_error(model.arch_name() +
                                     " requires ctx_other to be set (this warning is normal during memory fitting)");
        }
        // An eagle3 model with its own head drops the other context even if the caller passed one,
        // while dflash keeps whatever was passed. Later code tests cparams.ctx_other, not the
        // parameter, so this choice also decides which devices and which memory are shared.
        cparams.ctx_other = (arch_is(model, "eagle3") && has_head) ? nullptr : params.ctx_other;
    } else if (arch_is(model, "gemma4-assistant")) {
        if (!params.ctx_other) {
            throw std::runtime_error("Gemma4Assistant requires ctx_other to be set (this warning is normal during memory fitting)");
        }
        cparams.ctx_other = params.ctx_other;
    }

    // 5. RoPE scaling and the YaRN attention factor.
    if (cparams.rope_scaling_type == -1) {
        cparams.rope_scaling_type = hp.rope_scaling_type_train;
    }
    // With scaling type 0 the frequency scale is forced to 1, overriding both the caller's and the
    // model's value. This has to follow the replacement of -1 above, or a model trained without
    // scaling would keep a stray scale.
    if (cparams.rope_scaling_type == 0) {
        cparams.rope_freq_scale = 1.0f;
    }
    // Still negative here means that neither the caller nor the model gave a value. The scaling
    // type then decides: 1 for type 2 and 0 for the others, and 0 skips the whole attention factor
    // block below.
    if (cparams.yarn_ext_factor < 0.0f) {
        cparams.yarn_ext_factor = cparams.rope_scaling_type == 2 ? 1.0f : 0.0f;
    }
    // Inside this block yarn_attn_factor is assigned afresh, so a value given by the caller or the
    // model lasts only where yarn_ext_factor is zero. The block must run after the scale is
    // settled, as factor is its inverse: a scale of 0.25 gives a factor of 4.
    if (cparams.yarn_ext_factor != 0.0f) {
        const float factor = 1.0f / cparams.rope_freq_scale;
        if (hp.rope_yarn_log_mul != 0.0f) {
            const float m_all = hp.rope_yarn_log_mul;
            const float m     = arch_is(model, "deepseek2") ? m_all : 1.0f;
            // The ratio of two magnitude scales. For deepseek2 both use the same multiplier and
            // the ratio is 1; for other architectures the numerator uses 1 and the denominator the
            // model's value, so the two differ once factor exceeds 1.
            cparams.yarn_attn_factor = factor <= 1.0f ? 1.0f : yarn_mscale(factor, m) / yarn_mscale(factor, m_all);
            RODIV_LOG_WARN("%s: setting new yarn_attn_factor = %.4f (mscale == %.1f, mscale_all_dim = %.1f)\n",
                           "rodiv_context", cparams.yarn_attn_factor, m, m_all);
        } else {
            cparams.yarn_attn_factor = yarn_mscale(factor, 1.0f);
        }
        // Divides by the plain magnitude scale for the same factor. On the simple path the two
        // cancel: with factor 4 the value is about 1.139 and is multiplied by 1 / 1.139, giving 1,
        // so just the model's rope_attn_factor is left to act on the next line.
        cparams.yarn_attn_factor *= 1.0f / (0.1f * logf(factor) + 1.0f);
    }
    cparams.yarn_attn_factor *= hp.rope_attn_factor;

    // 6.-8.
    if (cparams.pooling_type == -1) {
        // Two levels of unset: -1 from the caller falls back to the model, and -1 from the model
        // falls back to 0. Code further down compares pooling_type with 0 and does not expect -1.
        cparams.pooling_type = hp.pooling_type == -1 ? 0 : hp.pooling_type;
    }
    // -1 takes the model's setting, 0 asks for causal attention and other values turn it off. The
    // result also decides whether the batch is capped by the context size.
    cparams.causal_attn = params.attention_type == -1 ? hp.causal_attn : params.attention_type == 0;
    // The automatic mode starts out as enabled, with auto_fa set beside it. resolve_fused_ops()
    // then builds a graph with flash attention on and switches it off if a node lands on another
    // device than its layer.
    cparams.flash_attn  = params.flash_attn_type != RODIV_FLASH_ATTN_TYPE_DISABLED;
    cparams.auto_fa     = params.flash_attn_type == RODIV_FLASH_ATTN_TYPE_AUTO;
    if (arch_is(model, "gemma4-assistant") && cparams.ctx_other) {
        const bool other = cparams.ctx_other->cparams.flash_attn;
        if (params.flash_attn_type != -1 && (params.flash_attn_type != 0) != other) {
            RODIV_LOG_WARN("%s: flash_attn = %d does not match the context the KV cache is shared with, using %d\n",
                           "rodiv_context", params.flash_attn_type, int(other));
        }
        // The K/V cache belongs to the other context, so its flash attention choice wins over the
        // caller's. Clearing auto_fa matters too: a probe could otherwise flip the flag and leave
        // the two contexts with different settings on one cache.
        cparams.flash_attn = other;
        cparams.auto_fa    = false;
    }
    // The fused paths start enabled and are probed during the first reservation, because a probe
    // returns at once when its flag is already false. The top-k mask is probed only for models
    // with a nonzero indexer_top_k.
    cparams.fused_dsv4_hc_pre = cparams.fused_dsv4_hc_comb = cparams.fused_dsv4_hc_post = true;
    cparams.auto_fused_dsv4_hc    = true;
    cparams.fused_top_k_mask      = true;
    cparams.auto_fused_top_k_mask = hp.indexer_top_k != 0;

    // 9. A causal batch never holds more tokens than the context.
    cparams.n_batch  = cparams.causal_attn ? std::min(cparams.n_ctx, params.n_batch) : params.n_batch;
    // Zero asks for micro-batches as large as the batch, and a larger request is cut to it. The
    // caps use n_ctx before its rounding below: with n_ctx 1000 and n_batch 2048 a causal context
    // gets a batch of 1000, though n_ctx ends as 1024.
    cparams.n_ubatch = std::min(params.n_ubatch == 0 ? cparams.n_batch : params.n_ubatch, cparams.n_batch);
    // Rollback keeps n_rs_seq + 1 tokens of every sequence for a later
    // micro-batch, which needs room for more than that tail.
    if (cparams.n_rs_seq > 0 && cparams.n_rs_seq + 1 >= cparams.n_ubatch) {
        // With n_rs_seq = 3 the tail is 4 tokens, so a micro-batch of 4 is refused and 5 is the
        // smallest accepted.
        throw std::runtime_error(format("n_ubatch (%u) must be greater than n_rs_seq + 1 (%u)", cparams.n_ubatch,
                                        cparams.n_rs_seq + 1));
    }

    // 11. One live context per windowed model: a second would share the
    // slot tensors and install experts behind the first one's slot map.
    if (model.active_expert_window > 0) {
        const_cast<rodiv_model &>(model).acquire_moe_slot_runtime();
        // Recorded only after the acquire call has returned. The claim tells the destructor that
        // there is something to give back, and tells the code below to build the slot runtime.
        moe_slot_claim.model = &model;
    }
    // Models with an encoder ignore the caller's limit and get room for a full batch of outputs,
    // as do callers who leave it at zero.
    cparams.n_outputs_max = (params.n_outputs_max != 0 && !rodiv_model_has_encoder(&model)) ? params.n_outputs_max : cparams.n_batch;
    // The output buffer holds at least one row per sequence.
    if (cparams.n_outputs_max < cparams.n_seq_max) {
        // Refused here because graph reservation later asks for one output per sequence, and
        // output_reserve() is called with the sequence count.
        throw std::runtime_error(format("n_outputs_max (%u) cannot be below n_seq_max (%u)", cparams.n_outputs_max,
                                        cparams.n_seq_max));
    }
    cparams.n_outputs_max_per_seq = params.n_outputs_max_per_seq != 0
                                        ? std::min(params.n_outputs_max_per_seq, cparams.n_outputs_max)
                                        : cparams.n_outputs_max;

    // 12. Backend samplers.
    if (params.samplers && params.n_samplers) {
        // The samplers are attached before the graph size is computed. graph_max_nodes() adds
        // nodes for them and graph_reserve() marks output rows for their sequences, so attaching
        // them after the reservation would leave the reserved graph too small for them.
        for (size_t i = 0; i < params.n_samplers; ++i) {
            rodiv_sampler * chain = params.samplers[i].chain;
            // A null chain is refused, and so is a sampler for which the chain lookup at index -1
            // gives nothing.
            if (!chain || !rodiv_sampler_chain_get(chain, -1)) {
                throw std::runtime_error("the backend samplers must be of type rodiv_sampler_chain");
            }
            if (set_sampler(params.samplers[i].seq_id, chain)) {
                RODIV_LOG_INFO("%s: setting backend sampler for seq_id %d (n = %d)\n", "rodiv_context",
                               params.samplers[i].seq_id, rodiv_sampler_chain_n(chain));
            }
        }
    }
    cparams.op_offload      = params.op_offload;
    cparams.kv_unified      = params.kv_unified;
    cparams.moe_cache_size  = params.moe_cache_size;
    cparams.moe_cache_param = params.moe_cache_param;
    // Starts off, and turns on only if the probe in resolve_fused_ops() finds flash attention
    // working over rows. The probe is requested for a unified cache alone.
    cparams.kv_rows         = false;
    cparams.auto_kv_rows    = cparams.kv_unified;
    // The mere presence of this variable counts, even with the value 0. The two variables below
    // are parsed as numbers instead, so 0 leaves their feature off.
    if (getenv("RODIV_KV_ROWS_DISABLE")) {
        cparams.auto_kv_rows = false;
        RODIV_LOG_INFO("%s: RODIV_KV_ROWS_DISABLE set, disabling kv_rows\n", "rodiv_context");
    }
    // A starting value: whether the devices allow pipelining can be judged only once the backends
    // exist, further down.
    cparams.pipeline_parallel = false;
    cparams.opt_kv_grads      = false;

    // 13.
    if (const char * v = getenv("RODIV_GRAPH_REUSE_DISABLE")) {
        graph_reuse_disable = atoi(v) != 0;
        if (graph_reuse_disable) {
            RODIV_LOG_WARN("%s: graph reuse disabled\n", "rodiv_context");
        }
    }
    cparams.moe_random_routing = false;
    if (const char * v = getenv("RODIV_MOE_RANDOM_ROUTING")) {
        cparams.moe_random_routing = atoi(v) != 0;
        if (cparams.moe_random_routing && hp.n_expert > 0) {
            RODIV_LOG_WARN("%s: MoE random routing enabled - the output is not valid, use for benchmarks only\n",
                           "rodiv_context");
        }
    }

    // 14.
    cparams.n_ctx = round_up(cparams.n_ctx, 256);
    if (cparams.kv_unified) {
        cparams.n_ctx_seq = cparams.n_ctx;
    } else {
        // Without a unified cache the context is split evenly and the share is brought to a
        // multiple of 256 again. A context of 4096 for 4 sequences gives 1024 each, and the
        // product matches n_ctx.
        cparams.n_ctx_seq = round_up(cparams.n_ctx / cparams.n_seq_max, 256);
        if (cparams.n_ctx_seq == 0) {
            throw std::runtime_error("n_ctx_seq == 0");
        }
        if (cparams.n_ctx_seq * cparams.n_seq_max != cparams.n_ctx) {
            cparams.n_ctx = cparams.n_ctx_seq * cparams.n_seq_max;
            RODIV_LOG_WARN("%s: n_ctx is not divisible by n_seq_max - rounding down to %u\n", "rodiv_context",
                           cparams.n_ctx);
        }
    }
    // a learned position table has one row per position a sequence may take
    if (model.pos_embd != nullptr && int64_t(cparams.n_ctx_seq) > model.pos_embd->ne[1]) {
        // The share per sequence is compared, not the total, since positions count within a
        // sequence. Eight sequences of 1024 positions fit a table of 1024 rows although n_ctx is
        // 8192.
        throw std::runtime_error(format("%s: a context of %u positions per sequence is longer than the %lld "
                                        "rows of its position table (n_ctx_train)",
                                        llm_arch_name(model.arch), cparams.n_ctx_seq,
                                        (long long) model.pos_embd->ne[1]));
    }

    // 15.
    const char * fn = "rodiv_context";
    RODIV_LOG_INFO("%s: n_seq_max             = %u\n", fn, cparams.n_seq_max);
    RODIV_LOG_INFO("%s: n_ctx                 = %u\n", fn, cparams.n_ctx);
    RODIV_LOG_INFO("%s: n_ctx_seq             = %u\n", fn, cparams.n_ctx_seq);
    RODIV_LOG_INFO("%s: n_batch               = %u\n", fn, cparams.n_batch);
    RODIV_LOG_INFO("%s: n_ubatch              = %u\n", fn, cparams.n_ubatch);
    RODIV_LOG_INFO("%s: causal_attn           = %d\n", fn, cparams.causal_attn);
    RODIV_LOG_INFO("%s: flash_attn            = %s\n", fn,
                   rodiv_flash_attn_type_name(rodiv_flash_attn_type(params.flash_attn_type)));
    RODIV_LOG_INFO("%s: kv_unified            = %s\n", fn, cparams.kv_unified ? "true" : "false");
    RODIV_LOG_INFO("%s: freq_base             = %.1f\n", fn, cparams.rope_freq_base);
    RODIV_LOG_INFO("%s: freq_scale            = %g\n", fn, cparams.rope_freq_scale);
    RODIV_LOG_INFO("%s: n_rs_seq              = %u\n", fn, cparams.n_rs_seq);
    RODIV_LOG_INFO("%s: n_outputs_max         = %u\n", fn, cparams.n_outputs_max);
    RODIV_LOG_INFO("%s: n_outputs_max_per_seq = %u\n", fn, cparams.n_outputs_max_per_seq);
    if (cparams.n_ctx_seq < hp.n_ctx_train) {
        RODIV_LOG_INFO("%s: n_ctx_seq (%u) < n_ctx_train (%u) -- the full capacity of the model will not be utilized\n",
                       fn, cparams.n_ctx_seq, hp.n_ctx_train);
    } else if (cparams.n_ctx_seq > hp.n_ctx_train) {
        RODIV_LOG_WARN("%s: n_ctx_seq (%u) > n_ctx_train (%u) -- possible training context overflow\n", fn,
                       cparams.n_ctx_seq, hp.n_ctx_train);
    }

    // 16.
    const uint32_t max_nodes = graph_max_nodes();
    // Three results of equal capacity: one for reservations and two for the graphs that decoding
    // runs. Keeping them apart lets a reserved graph be split again later without disturbing the
    // runtime ones.
    gf_res_reserve = std::make_unique<llm_graph_result>(max_nodes);
    gf_res_prev[0] = std::make_unique<llm_graph_result>(max_nodes);
    gf_res_prev[1] = std::make_unique<llm_graph_result>(max_nodes);

    // A vocabulary-only model has no tensors to compute with, so backends, output buffer, memory
    // and scheduler are left out. Methods such as synchronize() therefore test for a missing
    // scheduler first.
    if (!hp.vocab_only) {
        // 17. Backends: the model's devices, the other context's, the
        // accelerators, then the CPU.
        std::vector<dade_backend_dev_t> devs;
        for (const auto & d : model.devices) {
            devs.push_back(d.dev);
        }
        if (cparams.ctx_other) {
            for (const auto & d : cparams.ctx_other->model.devices) {
                // A draft often shares devices with its target, and a second backend on the same
                // device is avoided by this search. Devices that only the target uses must be
                // added, because the draft reads tensors the target keeps there.
                if (std::find(devs.begin(), devs.end(), d.dev) == devs.end()) {
                    devs.push_back(d.dev);
                }
            }
        }
        for (size_t i = 0; i < dade_backend_dev_count(); ++i) {
            dade_backend_dev_t d = dade_backend_dev_get(i);
            if (dade_backend_dev_type(d) == DADE_BACKEND_DEVICE_TYPE_ACCEL) {
                devs.push_back(d);
            }
        }
        for (dade_backend_dev_t d : devs) {
            dade_backend_t b = dade_backend_dev_init(d, nullptr);
            if (!b) {
                throw std::runtime_error(format("failed to initialize %s backend", dade_backend_dev_name(d)));
            }
            // Ownership passes to the vector at once, so a failure on a later device still frees
            // the backends created before it.
            backends.emplace_back(b);
        }
        // The raw pointer is kept besides the owning entry because graph_compute() sets the thread
        // pool on this backend. It stays valid until backends is cleared.
        backend_cpu = dade_backend_init_by_type(DADE_BACKEND_DEVICE_TYPE_CPU, nullptr);
        if (!backend_cpu) {
            throw std::runtime_error("failed to initialize CPU backend");
        }
        backends.emplace_back(backend_cpu);
        for (const auto & b : backends) {
            dade_backend_dev_t d   = dade_backend_get_device(b.get());
            dade_backend_reg_t reg = d ? dade_backend_dev_backend_reg(d) : nullptr;
            if (reg) {
                // Looked up by name in the backend's registry, so the context needs no link to a
                // particular backend. One without this function is left out of the list that
                // graph_compute() walks to set the thread count.
                auto f = (set_n_threads_fn) dade_backend_reg_get_proc_address(reg, "dade_backend_set_n_threads");
                if (f) {
                    set_n_threads_fns.emplace_back(b.get(), f);
                }
            }
        }
        set_abort_callback(params.abort_callback, params.abort_callback_data);

        const uint32_t got = output_reserve(int32_t(params.n_seq_max));
        // output_reserve() returns how many rows it got. Fewer than one per sequence would make
        // the first decode fail, so construction stops instead, and buf_output can be read for the
        // log line below.
        if (got < params.n_seq_max) {
            throw std::runtime_error("failed to reserve initial output buffer");
        }
        RODIV_LOG_INFO("%s: %10s  output buffer size = %8.2f MiB\n", fn, dade_backend_buffer_name(buf_output.get()),
                       dade_backend_buffer_get_size(buf_output.get()) / 1024.0 / 1024.0);

        // 18.
        rodiv_memory_params mp;
        // The memory is created from cparams as well as these parameters, so the sizes, offload
        // choice and sequence counts above must be final by now. For a draft, mem_other points at
        // memory owned by the other context and is not freed here.
        mp.type_k    = params.type_k;
        mp.type_v    = params.type_v;
        mp.swa_full  = params.swa_full;
        mp.ctx_type  = params.ctx_type;
        mp.mem_other = cparams.ctx_other ? cparams.ctx_other->memory.get() : nullptr;
        mp.no_alloc  = model.no_alloc();
        memory.reset(model.create_memory(mp, cparams));

        RODIV_LOG_DEBUG("%s: enumerating backends\n", fn);
        backend_buft.clear();
        backend_ptrs.clear();
        backend_buf_exp_size.clear();
        for (const auto & b : backends) {
            dade_backend_buffer_type_t buft = dade_backend_get_default_buffer_type(b.get());
            dade_backend_dev_t         d    = dade_backend_get_device(b.get());
            if (d && dade_backend_dev_type(d) == DADE_BACKEND_DEVICE_TYPE_CPU && !model.devices.empty()) {
                // Buffers on the CPU take the host buffer type of the first model device where it
                // offers one. Without such a type the CPU's own default stays.
                if (dade_backend_buffer_type_t host = dade_backend_dev_host_buffer_type(model.devices[0].dev)) {
                    buft = host;
                }
            }
            // These three vectors run in parallel: index i means the same backend in each. The
            // reservation and the destructor rely on that when they pair a pointer with its buffer
            // type and expected size.
            backend_buft.push_back(buft);
            backend_ptrs.push_back(b.get());
            backend_buf_exp_size.push_back(0);
        }
        if (moe_slot_claim.model) {
            // The slot runtime exists only together with the claim taken on the model earlier, and
            // is destroyed before the claim is given back.
            moe_slot_runtime = std::make_unique<rodiv_moe_slot_runtime>(model, backend_ptrs.data(), backend_ptrs.size());
        }
        if (cparams.moe_cache_size != 0) {
            moe_cache = std::make_unique<rodiv_moe_cache>(model, model.no_alloc(), backend_ptrs, backend_buft,
                                                          cparams.moe_cache_size, cparams.moe_cache_param);
            // the slot runtime and the cache never serve one layer: refused
            // here rather than met by graph building
            for (size_t il = 0; moe_slot_runtime && il < model.layers.size(); ++il) {
                // Both conditions are needed for a clash: the runtime uses the layer and the cache
                // holds this expert tensor. One match refuses the whole context, while a cache and
                // a runtime that serve different layers may live side by side.
                for (const dade_tensor * w : rodiv_moe_cache_layer_experts(model.layers[il])) {
                    if (moe_slot_runtime->uses_layer(int(il)) && moe_cache->get_experts(w)) {
                        throw std::runtime_error(format("layer %zu would be served by both the MoE cache and the MoE "
                                                        "slot runtime; the two are exclusive",
                                                        il));
                    }
                }
            }
        }
        RODIV_LOG_DEBUG("%s: backend_ptrs.size() = %zu\n", fn, backend_ptrs.size());

        // 19. Pipeline parallelism needs several devices that compute
        // asynchronously and all layers on them.
        bool pp = model.n_devices() > 1 && model.n_gpu_layers() > int32_t(hp.n_layer()) &&
                  model.split_mode() == RODIV_SPLIT_MODE_LAYER && cparams.offload_kqv &&
                  !model.has_tensor_overrides() && cparams.moe_cache_size == 0;
        // Once pp is false the loop leaves it so, because the test starts with pp: a later device
        // with good capabilities cannot undo an earlier refusal. The CPU is skipped and does not
        // count against pipelining. For a model of 32 layers, n_gpu_layers must be at least 33 to
        // get this far.
        for (dade_backend_t b : backend_ptrs) {
            dade_backend_dev_t d = dade_backend_get_device(b);
            if (pp && d && dade_backend_dev_type(d) != DADE_BACKEND_DEVICE_TYPE_CPU) {
                dade_backend_dev_props props;
                dade_backend_dev_get_props(d, &props);
                pp = props.caps.async && props.caps.events;
            }
        }
        cparams.pipeline_parallel = pp;
        if (pp) {
            RODIV_LOG_INFO("%s: pipeline parallelism enabled\n", fn);
        }

        // 21.
        sched_reserve();

        // 22.
        if (!cparams.flash_attn && dade_is_quantized(params.type_v)) {
            // Tested after the reservation on purpose. In automatic mode the probe may have just
            // switched flash attention off, and an earlier test would have seen the hopeful
            // starting value.
            throw std::runtime_error("quantized V cache was requested, but this requires Flash Attention");
        }
    }

    // 23.
    const int32_t n_vocab = rodiv_vocab_n_tokens(&model.vocab);
    // An identity table, where entry i holds token i, so that code expecting a list of candidate
    // ids can be given the whole vocabulary. A negative count is treated as an empty table.
    sampling.token_ids_full_vocab.resize(size_t(std::max(0, n_vocab)));
    for (int32_t i = 0; i < n_vocab; ++i) {
        sampling.token_ids_full_vocab[size_t(i)] = i;
    }
}

// Clearing the pointer makes a second call do nothing, so the model's runtime is given back once
// per claim. The const_cast mirrors the one at acquisition, as the context holds the model as
// const.
void rodiv_context::moe_slot_runtime_claim::release() {
    if (model) {
        const_cast<rodiv_model *>(model)->release_moe_slot_runtime();
        model = nullptr;
    }
}

// Without a slot runtime the caller gets value-initialised counters, not an error, so statistics
// can be read from a context of either kind.
rodiv_moe_slot_counters rodiv_context::moe_counters() const {
    return moe_slot_runtime ? moe_slot_runtime->counters() : rodiv_moe_slot_counters{};
}

int rodiv_context::moe_lookahead_k() const { return moe_slot_runtime ? moe_slot_runtime->lookahead_k() : 0; }

void rodiv_context::moe_lookahead_layers(std::vector<rodiv_moe_lookahead_layer> & out) const {
    // Cleared even when there is no runtime, so a caller who reuses the vector does not see the
    // layers of an earlier call.
    out.clear();
    if (moe_slot_runtime) {
        moe_slot_runtime->lookahead_layers(out);
    }
}

rodiv_moe_prefetch_stats rodiv_context::moe_prefetch() const {
    return moe_slot_runtime ? moe_slot_runtime->prefetch() : rodiv_moe_prefetch_stats{};
}

// Called by a draft from its own destructor. After it the target holds no pointer to the draft and
// will not write to it when the target is destroyed in turn. A draft that is not in the list is no
// error.
void rodiv_context::detach_draft(rodiv_context * draft) {
    drafts.erase(std::remove(drafts.begin(), drafts.end(), draft), drafts.end());
}

rodiv_context::~rodiv_context() {
    // Computation is submitted asynchronously and may still use the buffers freed below, so the
    // backends must finish first.
    synchronize();
    // a draft freed first leaves its target; a target freed first leaves its
    // drafts detached, whose next decode fails
    if (cparams.ctx_other != nullptr && !target_freed) {
        // Skipped once the target has gone first, since ctx_other would then point at a destroyed
        // context. The target sets target_freed in the loop below for exactly this test.
        cparams.ctx_other->detach_draft(this);
    }
    for (rodiv_context * d : drafts) {
        d->target_freed = true;
    }
    // The runtime goes before the claim. Releasing the claim lets another context take the model's
    // slots, which must not happen while this runtime still exists.
    moe_slot_runtime.reset();
    moe_slot_claim.release();
    // Compares the compute buffers in use now with the sizes noted at the last reservation. A
    // difference means that the buffers changed after it. A model loaded without allocation has
    // nothing to compare.
    if (!model.no_alloc() && sched) {
        for (size_t i = 0; i < backend_ptrs.size(); ++i) {
            dade_backend_buffer_type_t buft = backend_buft[i];
            const size_t               got  = dade_backend_sched_get_buffer_size(sched.get(), backend_ptrs[i]);
            const size_t               exp  = backend_buf_exp_size[i];
            if (got == exp) {
                RODIV_LOG_DEBUG("%s: %10s compute buffer size is %8.4f MiB, matches expectation of %8.4f MiB\n",
                                "~rodiv_context", dade_backend_buft_name(buft), got / 1024.0 / 1024.0,
                                exp / 1024.0 / 1024.0);
            } else {
                RODIV_LOG_WARN("%s: %10s compute buffer size of %8.4f MiB, does not match expectation of %8.4f MiB\n",
                               "~rodiv_context", dade_backend_buft_name(buft), got / 1024.0 / 1024.0,
                               exp / 1024.0 / 1024.0);
            }
        }
    }
    mem_storage.clear();
    h_nextn_dev.release();
    h_nextn_dev.free_events();
    layer_inp_dev.release();
    layer_inp_dev.free_events();
    buf_output.reset();
    gf_res_reserve.reset();
    gf_res_prev[0].reset();
    gf_res_prev[1].reset();
    // The scheduler was built on raw backend pointers, so it goes while the backends are alive.
    // The device rows, output buffer and memory hold backend memory too, which is why the vector
    // that owns the backends is cleared last.
    sched.reset();
    memory.reset();
    backend_ptrs.clear();
    backends.clear();
}

// Frees the rows but leaves the two events alone; those belong to free_events(). All pointers and
// pending flags return to their empty state, so a second call finds nothing to free.
void rodiv_context::device_rows::release() {
    if (buf) {
        dade_backend_buffer_free(buf);
    }
    if (ctx) {
        dade_free(ctx);
    }
    buf           = nullptr;
    ctx           = nullptr;
    tensor        = nullptr;
    backend       = nullptr;
    dev           = nullptr;
    write_pending = false;
    read_pending  = false;
}

void rodiv_context::device_rows::free_events() {
    if (ev_write) {
        dade_backend_event_free(ev_write);
    }
    if (ev_read) {
        dade_backend_event_free(ev_read);
    }
    ev_write = ev_read = nullptr;
}

// Waits for submitted work and then books the time and tokens since the last wait. The counts are
// cleared at the end, so calling it twice in a row adds nothing the second time. Without a
// scheduler it returns before touching the statistics.
void rodiv_context::synchronize() {
    if (!sched) {
        return;
    }
    {
        time_meas tm(phase_times.t_sync_us);
        dade_backend_sched_synchronize(sched.get());
    }
    const int64_t now = rodiv_time_us();
    // A single queued token counts as generation and more than one as prompt processing: 8 queued
    // tokens add 8 to n_p_eval, while 1 adds one to n_eval. With no_perf set the times stay
    // untouched but the counters still move.
    if (n_queued_tokens == 1) {
        if (!cparams.no_perf) {
            t_eval_us += now - t_compute_start_us;
        }
        n_eval++;
    } else if (n_queued_tokens > 1) {
        if (!cparams.no_perf) {
            t_p_eval_us += now - t_compute_start_us;
        }
        n_p_eval += int32_t(n_queued_tokens);
    }
    // The load time taken from the model is replaced once, at the first finished evaluation. It
    // then runs from the start of loading to the end of that evaluation and so includes the cost
    // of warming up.
    if (n_queued_tokens > 0 && !has_evaluated_once) {
        t_load_us          = now - t_start_us;
        has_evaluated_once = true;
    }
    n_queued_tokens    = 0;
    t_compute_start_us = 0;
}

// ---------------------------------------------------------------------------
// Reservation
// ---------------------------------------------------------------------------

uint32_t rodiv_context::graph_max_nodes() const {
    // An upper bound that keeps later size calculations within size_t, with 64 tensor overheads
    // allowed for a node, and that also fits a signed 32-bit count.
    const size_t limit_sz = std::min((SIZE_MAX - dade_graph_overhead()) / (64 * dade_tensor_overhead()),
                                     size_t(INT32_MAX));
    const uint64_t limit = limit_sz;
    auto add = [&](uint64_t & nodes, uint64_t extra) {
        // The comparison subtracts from the limit instead of adding to nodes, so it cannot wrap
        // around whatever the size of extra. It relies on nodes being at or below the limit
        // already.
        if (extra > limit - nodes) {
            throw std::overflow_error("graph node reservation exceeds allocation limits");
        }
        nodes += extra;
    };
    uint64_t per_tensor = uint64_t(model.n_tensors()) * model.graph_nodes_per_tensor();
    if (per_tensor > limit) {
        throw std::overflow_error("graph node reservation exceeds allocation limits");
    }
    // Small models get at least 1024 nodes. With 300 tensors and 8 nodes for a tensor the product
    // 2400 is used instead. The additions below go on top of this base.
    uint64_t nodes = std::max<uint64_t>(1024, per_tensor);
    if (cparams.moe_cache_size != 0) {
        add(nodes, 32ull * model.hparams.n_layer());
    }
    if (cparams.stage_attn) {
        const int32_t n_layer  = int32_t(model.hparams.n_layer());
        // A start below 1 means the first layer and an end below 1 means the last, so a range of 0
        // to 0 covers the whole model. il_end is exclusive: 4 to 8 covers the layers 4, 5, 6 and
        // 7.
        const int32_t il_start = cparams.stage_layer_range.il_start < 1 ? 0 : cparams.stage_layer_range.il_start;
        const int32_t il_end   = cparams.stage_layer_range.il_end < 1 ? n_layer : cparams.stage_layer_range.il_end;
        if (il_start > il_end || il_end > n_layer) {
            throw std::invalid_argument("invalid stage attention layer range");
        }
        uint64_t g = 0;
        for (int32_t il = il_start; il < il_end; ++il) {
            // Recurrent layers have no attention to hand to the hook, so they add no nodes. A
            // range made up of them leaves g at 0 and skips the addition, which also avoids
            // dividing by zero in the limit test.
            g += model.hparams.is_recr(uint32_t(il)) ? 0 : 1;
        }
        if (cparams.n_seq_max == 0) {
            throw std::invalid_argument("stage attention requires a positive sequence count");
        }
        // The token count is rounded up as graph_reserve() does it. With a micro-batch of 512 and
        // 3 sequences it is 513, so 10 attention layers add 10 * 513 * 32 = 164160 nodes.
        const uint64_t per = std::max<uint64_t>(cparams.n_seq_max, round_up(cparams.n_ubatch, cparams.n_seq_max));
        if (g > 0) {
            // Dividing the room left, rather than multiplying the request, tests the limit without
            // the product overflowing first.
            if ((limit - nodes) / 32 / g < per) {
                throw std::overflow_error("stage attention graph reservation exceeds allocation limits");
            }
            nodes += g * per * 32;
        }
    }
    for (const auto & [seq, chain] : sampling.samplers) {
        // A backend sampler is built into the graph once for an output row, so its node count is
        // multiplied by the outputs a sequence may have.
        add(nodes, uint64_t(rodiv_sampler_backend_n_nodes(chain)) * cparams.n_outputs_max_per_seq);
    }
    if (cparams.opt_kv_grads) {
        if (nodes > limit / 4) {
            throw std::overflow_error("graph node reservation exceeds allocation limits");
        }
        // Graphs that need gradients get four times the nodes. The limit is tested before the
        // multiplication, and the factor covers the additions above as well.
        return uint32_t(nodes * 4);
    }
    return uint32_t(nodes);
}

static bool sched_copy_experts_cb(dade_backend_t backend, const dade_tensor * src, dade_tensor * dst,
                                  dade_cgraph * graph, void * user) {
    auto * ctx = static_cast<rodiv_context *>(user);
    // The cache is asked first and may serve the whole tensor. If it declines, the code below can
    // still take parts of the tensor from it expert by expert.
    if (ctx->moe_cache && ctx->moe_cache->copy(backend, src, dst, graph)) {
        return true;
    }
    if (dade_graph_n_nodes(graph) == 0) {
        return false;
    }
    dade_tensor * node = dade_graph_node(graph, 0);
    // The partial copy is valid only if the graph starts with an expert multiplication that reads
    // dst as its weights. For other graphs false is returned, meaning that nothing has been copied
    // here.
    if (node->op != DADE_OP_MUL_MAT_ID || node->src[0] != dst) {
        return false;
    }
    const dade_tensor * ids = node->src[2];
    // No ids means that no expert is read, so the copy counts as done without moving data.
    if (dade_nelements(ids) == 0) {
        return true;
    }
    const int64_t n_expert = src->ne[2];
    const size_t  esize    = src->nb[2];
    auto &        ce       = ctx->copy_experts;
    // Several weight tensors of one layer are usually selected by the same ids tensor, so the
    // flags are kept and the ids are read once. Comparing pointers is enough only because
    // graph_compute() clears copy_experts before a run: the same tensor holds other ids the next
    // time.
    if (ce.ids != ids || int64_t(ce.used.size()) != n_expert) {
        ce.ids_values.resize(size_t(dade_nelements(ids)));
        dade_backend_tensor_get_async(backend, ids, ce.ids_values.data(), 0, dade_nbytes(ids));
        // The read above is asynchronous and its values are used right away, so it must finish
        // here.
        dade_backend_synchronize(backend);
        ce.used.assign(size_t(n_expert), false);
        for (int64_t r = 0; r < ids->ne[1]; ++r) {
            for (int64_t c = 0; c < ids->ne[0]; ++c) {
                // Rows and columns are addressed through the byte strides of the ids tensor, so
                // the position in the copied bytes matches the source even where its rows are
                // spaced apart.
                const int32_t id = *(const int32_t *) ((const char *) ce.ids_values.data() + r * ids->nb[1] +
                                                       c * ids->nb[0]);
                DADE_ASSERT(id >= 0 && id < n_expert);
                ce.used[size_t(id)] = true;
            }
        }
        ce.ids = ids;
    }
    // Neighbouring used experts are joined into runs and sent in one transfer. With experts 1, 2,
    // 3 and 6 in use, the runs are 1 to 3 and 6 to 6, and nothing is sent for 4 and 5.
    for (int64_t i = 0; i < n_expert;) {
        if (!ce.used[size_t(i)]) {
            ++i;
            continue;
        }
        int64_t j = i;
        while (j + 1 < n_expert && ce.used[size_t(j + 1)]) {
            ++j;
        }
        // experts the cache holds come from its banks on the device; the
        // rest of the run from host memory
        for (int64_t k = i; ctx->moe_cache && k <= j;) {
            // The result is the number of experts supplied from k on; zero or less means that k
            // must come from the host. In a run 2 to 6 with 4 and 5 cached, 2 and 3 are stepped
            // over, 4 yields 2, the host part 2 to 3 is sent, and 6 is left for the transfer
            // below.
            const int64_t f = ctx->moe_cache->copy_experts(backend, src, dst, k, j);
            if (f <= 0) {
                ++k;
                continue;
            }
            if (k > i) {
                // Sent without the extra bytes used further down, because the next expert was just
                // filled from the cache and must not be overwritten.
                dade_backend_tensor_set_async(backend, dst, (const char *) src->data + size_t(i) * esize,
                                              size_t(i) * esize, size_t(k - i) * esize);
            }
            k += f;
            i = k;
        }
        // The cache supplied the end of the run, so no host part is left to send.
        if (i > j) {
            i = j + 1;
            continue;
        }
        size_t size = size_t(j - i + 1) * esize;
        // Up to 512 bytes past the run are sent along, limited to the size of one expert so that
        // the read stays within the next one. That expert is not in use, as the run would have
        // included it otherwise. After the last expert there is nothing to read.
        if (j != n_expert - 1) {
            size += std::min<size_t>(esize, 512);
        }
        dade_backend_tensor_set_async(backend, dst, (const char *) src->data + size_t(i) * esize, size_t(i) * esize,
                                      size);
        i = j + 1;
    }
    return true;
}

static void sched_graph_realloc_cb(dade_backend_sched_t sched, dade_cgraph * graph, bool assignment_changed,
                                   bool size_changed, void * user) {
    // A change of backend assignment is not counted. The counters cover just the reallocations
    // that happen with assignments unchanged, split by whether sizes changed.
    if (assignment_changed) {
        return;
    }
    auto * ctx = static_cast<rodiv_context *>(user);
    if (size_changed) {
        ctx->n_reallocs_changed++;
    } else {
        ctx->n_reallocs_same++;
    }
    RODIV_LOG_INFO("%s: graph reallocation: nodes = %d (changed = %d), splits = %d, n_same = %d, n_diff = %d\n",
                   "sched_graph_realloc", dade_graph_n_nodes(graph), int(size_changed),
                   dade_backend_sched_get_n_splits(sched), int(ctx->n_reallocs_same), int(ctx->n_reallocs_changed));
}

void rodiv_context::sched_new(const sched_params & sp) {
    // A scheduler with more capacity than needed is kept, but both flags must match exactly. A
    // retry without pipelining therefore builds a new one even though max_nodes is the same.
    if (sched && sched_pipeline_parallel == sp.pipeline_parallel && sched_op_offload == sp.op_offload &&
        sched_max_nodes >= sp.max_nodes) {
        RODIV_LOG_DEBUG("%s: reusing scheduler: max_nodes = %zu (current max_nodes = %zu)\n", __func__, sp.max_nodes,
                        sched_max_nodes);
        return;
    }
    // The reserved graph was split and allocated by the scheduler about to be replaced, so it must
    // not be found by resplit_reserved_graph() afterwards.
    forget_reserved_graph();
    dade_backend_sched_t s = dade_backend_sched_new(backend_ptrs.data(), backend_buft.data(), int(backend_ptrs.size()),
                                                    sp.max_nodes, sp.pipeline_parallel, sp.op_offload);
    sched.reset(s);
    // Both callbacks get this context as a raw pointer, so the scheduler must not outlive it and
    // the context must stay at its address.
    dade_backend_sched_set_copy_callback(s, sched_copy_experts_cb, this);
    dade_backend_sched_set_realloc_callback(s, sched_graph_realloc_cb, this);
    sched_max_nodes         = sp.max_nodes;
    sched_pipeline_parallel = sp.pipeline_parallel;
    sched_op_offload        = sp.op_offload;
}

void rodiv_context::sched_reserve() {
    // Does nothing until something marks the reservation as stale. Settings that change the shape
    // of the graph take effect on the buffers through that flag.
    if (!sched_need_reserve) {
        return;
    }
    sched_need_reserve = false;
    RODIV_LOG_INFO("%s: reserving ...\n", __func__);
    // Earlier work may still run on the graphs and buffers that are reset below.
    synchronize();
    const int64_t t_start = rodiv_time_us();

    const uint32_t n_seqs    = cparams.n_seq_max;
    const uint32_t n_tokens  = std::min(cparams.n_ctx, cparams.n_ubatch);
    const uint32_t max_nodes = graph_max_nodes();
    RODIV_LOG_DEBUG("%s: max_nodes = %zu\n", __func__, size_t(max_nodes));
    // No graph is allocated for decoding from here on, so process_ubatch() builds a fresh one
    // instead of reusing a graph whose allocation is gone.
    gf_res_alloc = nullptr;
    for (llm_graph_result * r : { gf_res_reserve.get(), gf_res_prev[0].get(), gf_res_prev[1].get() }) {
        // The results must hold as many nodes as the scheduler is sized for, so they are resized
        // together with it.
        r->set_max_nodes(max_nodes);
        r->reset();
    }
    sched_new({ max_nodes, cparams.pipeline_parallel, cparams.op_offload });

    rodiv_memory_context_ptr mctx;
    if (memory) {
        RODIV_LOG_DEBUG("%s: reserving full memory module\n", __func__);
        // Gives a memory context that stands for a full memory, so the graph is measured at its
        // largest and not at the present fill level.
        mctx = memory->init_full();
        if (!mctx) {
            throw std::runtime_error("failed to initialize memory module");
        }
    }
    RODIV_LOG_DEBUG("%s: worst-case: n_tokens = %d, n_seqs = %d, n_outputs = %d\n", __func__, int(n_tokens),
                    int(n_seqs), int(n_seqs));

    // Runs before the measuring reservations, since switching a fused path off changes the graph
    // and with it the buffer sizes.
    resolve_fused_ops(mctx.get(), n_seqs);

    const bool     no_alloc  = model.no_alloc();
    const uint32_t n_outputs = std::min(cparams.n_outputs_max, n_tokens);
    // Without allocation the graph is only split, and the sizes it would need are written to
    // backend_buf_exp_size. Otherwise buffers are really allocated and the sizes are read back
    // further down.
    dade_cgraph *  gf = graph_reserve(n_tokens, n_seqs, n_outputs, mctx.get(), no_alloc,
                                      no_alloc ? backend_buf_exp_size.data() : nullptr);
    if (!gf) {
        if (cparams.pipeline_parallel) {
            // Pipelining keeps several copies of the inputs and so needs more memory. One retry
            // without it can succeed where the first attempt ran out, and the choice is stored in
            // cparams so that later schedulers agree.
            RODIV_LOG_WARN("%s: compute buffer allocation failed, retrying without pipeline parallelism\n", __func__);
            cparams.pipeline_parallel = false;
            sched_new({ max_nodes, false, cparams.op_offload });
            gf = graph_reserve(n_tokens, n_seqs, n_outputs, mctx.get(), false, nullptr);
        }
        if (!gf) {
            throw std::runtime_error("failed to allocate compute pp buffers");
        }
    }
    // Read at once, because the next reservation resets the scheduler and rebuilds the same result
    // object.
    const int pp_splits = dade_backend_sched_get_n_splits(sched.get());
    const int pp_nodes  = dade_graph_n_nodes(gf);
    const int pp_inputs = int(gf_res_reserve->inputs.size());
    const int pp_tensors = int(n_input_tensors);
    graph_has_logits    = gf_res_reserve->t_logits != nullptr;

    // The -1 values cannot match real counts, so when the second graph is skipped the log below
    // prints the pair form.
    int tg_splits = pp_splits, tg_nodes = pp_nodes, tg_inputs = -1, tg_tensors = -1;
    if (!cparams.opt_kv_grads) {
        // The generation shape: one token and one output per sequence. With 4 sequences that is 4
        // tokens, against a full micro-batch above.
        gf = graph_reserve(n_seqs, n_seqs, n_seqs, mctx.get(), no_alloc);
        if (!gf) {
            throw std::runtime_error("failed to allocate compute tg buffers");
        }
        tg_splits  = dade_backend_sched_get_n_splits(sched.get());
        tg_nodes   = dade_graph_n_nodes(gf);
        tg_inputs  = int(gf_res_reserve->inputs.size());
        tg_tensors = int(n_input_tensors);
    }

    const uint32_t s = (arch_is(model, "kimi-linear") || arch_is(model, "minimax-01")) ? 1 : n_seqs;
    // The large shape is reserved again so that it, and not the small generation graph, is what
    // the scheduler and the reserved record hold at the end. Two architectures are given a single
    // sequence here.
    if (!graph_reserve(n_tokens, s, n_outputs, mctx.get(), no_alloc)) {
        throw std::runtime_error("failed to allocate compute pp buffers");
    }

    for (size_t i = 0; i < backend_ptrs.size(); ++i) {
        if (!no_alloc) {
            backend_buf_exp_size[i] = dade_backend_sched_get_buffer_size(sched.get(), backend_ptrs[i]);
        }
        const size_t size = backend_buf_exp_size[i];
        if (size > 1) {
            RODIV_LOG_INFO("%s: %10s compute buffer size = %8.2f MiB\n", __func__,
                           dade_backend_buft_name(backend_buft[i]), size / 1024.0 / 1024.0);
        }
    }

    if (pp_splits == tg_splits && pp_nodes == tg_nodes && pp_inputs == tg_inputs && pp_tensors == tg_tensors) {
        RODIV_LOG_INFO("%s: graph%s: nodes = %d, splits = %d, input objects = %d, input tensors = %d\n", __func__, "",
                       pp_nodes, pp_splits, pp_inputs, pp_tensors);
    } else {
        const std::string suffix = format(" (pp bs=%d, tg bs=%d)", int(n_tokens), int(n_seqs));
        RODIV_LOG_INFO("%s: graph%s: nodes = %s, splits = %s, input objects = %s, input tensors = %s\n", __func__,
                       suffix.c_str(), format("%d / %d", pp_nodes, tg_nodes).c_str(),
                       format("%d / %d", pp_splits, tg_splits).c_str(), format("%d / %d", pp_inputs, tg_inputs).c_str(),
                       format("%d / %d", pp_tensors, tg_tensors).c_str());
    }
    RODIV_LOG_INFO("%s: reserve took %.2f ms, sched copies = %d\n", __func__, (rodiv_time_us() - t_start) / 1000.0,
                   dade_backend_sched_get_n_copies(sched.get()));
}

// A weight stored multiplied by a rotation gives right products only on
// activations rotated the same way, and a table whose rows are stored
// rotated must be rotated back after the lookup. Walks a reserved graph once
// and throws where either is missed.
static void verify_hadamard_graph(const rodiv_model & model, dade_cgraph * gf, const rodiv_moe_cache * cache) {
    const rodiv_hadamard_table & h      = model.hadamard;
    // the cache's device copy of a folded weight carries the weight's transform
    std::map<const dade_tensor *, rodiv_hadamard_fold> folded = h.folded;
    for (const auto & [w, fold] : h.folded) {
        // The copy is added beside the original, not in its place, as a graph may multiply by
        // either of them.
        if (const dade_tensor * v = cache ? cache->get_experts(w) : nullptr) {
            folded.emplace(v, fold);
        }
    }
    // Steps back through reshapes and views, which leave the values as they are, to find the
    // operation that really made the tensor.
    auto                         follow = [](dade_tensor * t) {
        while (t && (t->op == DADE_OP_RESHAPE || t->op == DADE_OP_VIEW)) {
            t = t->src[0];
        }
        return t;
    };
    // A rotation is told apart from an ordinary product by the value 1 in its second operation
    // parameter. A product without that mark is treated as a use of a weight.
    auto is_rotation = [](const dade_tensor * t) { return t && t->op == DADE_OP_MUL_MAT && t->op_params[1] == 1; };

    std::map<const dade_tensor *, bool> lookups;  // latent lookup -> rotated back
    for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
        dade_tensor * n = dade_graph_node(gf, i);
        if (n->op == DADE_OP_GET_ROWS && h.inverse.count(n->src[0])) {
            // Starts as not rotated back. Sources come before their users in the node order, so a
            // rotation met later in the same pass finds its lookup already recorded.
            lookups.emplace(n, false);
        } else if (is_rotation(n)) {
            auto it = lookups.find(follow(n->src[1]));
            if (it != lookups.end()) {
                it->second = true;
            }
        } else if (n->op == DADE_OP_MUL_MAT || n->op == DADE_OP_MUL_MAT_ID) {
            auto f = folded.find(n->src[0]);
            if (f != folded.end()) {
                const dade_tensor * r = follow(n->src[1]);
                // Being rotated is not enough: the activation must have gone through the very
                // rotation tensor recorded for this weight, or the product would still be wrong.
                if (!is_rotation(r) || r->src[0] != f->second.rotation) {
                    throw std::runtime_error(format("Hadamard-folded weight '%s' is consumed without its activation "
                                                    "transform; this graph's matmul path does not support "
                                                    "vornel.hadamard folding",
                                                    n->src[0]->name));
                }
            } else if (h.inverse.count(n->src[0])) {
                throw std::runtime_error(
                    format("Hadamard-latent table '%s' is used as a head without a forward transform", n->src[0]->name));
            }
        }
    }
    // A lookup left at false was not fed to a rotation. Its users are written to the debug log
    // first, to show where the graph went astray, and then construction of the graph is abandoned
    // with an exception.
    for (const auto & [lookup, inverted] : lookups) {
        if (inverted) {
            continue;
        }
        for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
            dade_tensor * n = dade_graph_node(gf, i);
            for (int j = 0; j < DADE_MAX_SRC; ++j) {
                if (n->src[j] == lookup) {
                    RODIV_LOG_DEBUG("%s: latent lookup '%s' consumed by op=%s name='%s' src%d hint=%d\n",
                                    "rodiv_verify_hadamard_graph", lookup->name, dade_op_name(n->op), n->name, j,
                                    int(n->op_params[1]));
                }
            }
        }
        throw std::runtime_error(
            format("Hadamard-latent table '%s' is read without the inverse transform", lookup->src[0]->name));
    }
}

static llm_graph_type graph_type_of(int32_t ctx_type) {
    switch (ctx_type) {
        case RODIV_CONTEXT_TYPE_GENERAL: return LLM_GRAPH_TYPE_DEFAULT;
        case RODIV_CONTEXT_TYPE_MTP:     return llm_graph_type(3);
        default:                         throw std::runtime_error("Unsupported ctx type");
    }
}

// Builds a graph for an invented micro-batch of the given shape and lets the scheduler split it or
// allocate for it. The graph lives in gf_res_reserve, so the returned pointer is good only until
// the next reservation. Null means that building or allocating failed.
dade_cgraph * rodiv_context::graph_reserve(uint32_t n_tokens, uint32_t n_seqs, uint32_t n_outputs,
                                           const rodiv_memory_context_i * mctx, bool split_only, size_t * sizes) {
    RODIV_LOG_DEBUG("%s: reserving a graph for ubatch with n_tokens = %4u, n_seqs = %2u, n_outputs = %4u\n", __func__,
                    n_tokens, n_seqs, n_outputs);
    DADE_ASSERT(n_outputs >= 1);
    if (n_tokens % n_seqs != 0) {
        // Blocks must be of equal length: 512 tokens for 3 sequences become 513, or 171 each. The
        // rounded number is also what goes into the reserved record.
        n_tokens = round_up(n_tokens, n_seqs);
        RODIV_LOG_DEBUG("%s: making n_tokens a multiple of n_seqs - n_tokens = %u, n_seqs = %u, n_outputs = %u\n",
                        __func__, n_tokens, n_seqs, n_outputs);
    }
    // Forgotten before the work starts, so a failure on the way leaves no record of a graph that
    // was not completed.
    forget_reserved_graph();
    dade_backend_sched_reset(sched.get());
    gf_res_prev[0]->reset();
    gf_res_prev[1]->reset();
    gf_res_alloc = nullptr;
    // graph_params() reads the member, not the argument, so the member is swapped for the build
    // and put back afterwards. The count of the last real batch must survive a reservation.
    const uint32_t save_n_outputs = this->n_outputs;
    this->n_outputs               = n_outputs;

    rodiv_batch_allocr ba(model.hparams.n_pos_per_embd(), false);
    const uint32_t     per_block = n_tokens / n_seqs;
    rodiv_ubatch       ubatch    = ba.ubatch_reserve(per_block, n_seqs);
    auto & data = *ubatch.data;
    // Sized once before the loop, because the loop stores pointers to its elements and a later
    // growth could move them.
    data.seq_id_data.resize(ubatch.n_tokens);
    for (uint32_t i = 0; i < ubatch.n_tokens; ++i) {
        data.seq_id_data[i] = rodiv_seq_id(i / per_block);
        data.seq_id[i]      = &data.seq_id_data[i];
        data.n_seq_id[i]    = 1;
        ubatch.output[i]    = 0;
    }
    // Rows of sequences sampled on the device first, then the first tokens
    // of the other blocks in turn.
    uint32_t       marked  = 0;
    const uint32_t per_seq = std::min(per_block, cparams.n_outputs_max_per_seq);
    for (const auto & [seq, chain] : sampling.samplers) {
        // A sampler may belong to a sequence beyond the shape being reserved; its rows would lie
        // outside the micro-batch.
        if (seq < 0 || uint32_t(seq) >= n_seqs) {
            continue;
        }
        for (uint32_t t = 0; t < per_seq && marked < n_outputs; ++t) {
            ubatch.output[uint32_t(seq) * per_block + t] = 1;
            marked++;
        }
    }
    // With 2 blocks of 4 tokens, 3 outputs and no samplers, the marks go to rows 0 and 4 for t =
    // 0, then to row 1 for t = 1. Spreading them gives each block a first output before one gets a
    // second.
    for (uint32_t t = 0; t < per_block && marked < n_outputs; ++t) {
        for (uint32_t s = 0; s < n_seqs && marked < n_outputs; ++s) {
            if (sampling.samplers.count(rodiv_seq_id(s))) {
                continue;
            }
            ubatch.output[s * per_block + t] = 1;
            marked++;
        }
    }

    const llm_graph_type gtype  = graph_type_of(cparams.ctx_type);
    llm_graph_params     params = graph_params(gf_res_reserve.get(), ubatch, mctx, gtype);
    gf_res_reserve->reset();
    dade_cgraph * gf = model.build_graph(params);

    // The walk costs time and the result rests on how the model builds its graph, so it is done
    // once for a context. The flag is set only after the check has passed without throwing.
    if (gf && !hadamard_verified && (!model.hadamard.folded.empty() || !model.hadamard.inverse.empty())) {
        verify_hadamard_graph(model, gf, moe_cache.get());
        hadamard_verified = true;
    }

    // Input tensors: leaves flagged as inputs among the nodes and their
    // sources.
    std::set<const dade_tensor *> inputs;
    // A set is used because one input often feeds many nodes and should count once. Index -1
    // stands for the node itself, the others for its sources.
    if (gf) {
        for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
            dade_tensor * node = dade_graph_node(gf, i);
            for (int j = -1; j < DADE_MAX_SRC; ++j) {
                const dade_tensor * t = j < 0 ? node : node->src[j];
                if (t && (t->flags & DADE_TENSOR_FLAG_INPUT)) {
                    DADE_ASSERT(t->op == DADE_OP_NONE);
                    inputs.insert(t);
                }
            }
        }
    }
    n_input_tensors = uint32_t(inputs.size());
    this->n_outputs = save_n_outputs;

    if (!gf) {
        RODIV_LOG_ERROR("%s: failed to allocate compute buffers\n", __func__);
        return nullptr;
    }
    // Splitting alone shows which backend a node goes to and allocates nothing, which is what the
    // probes need. With sizes given, the memory need of each backend is worked out as well.
    if (split_only) {
        if (sizes) {
            dade_backend_sched_reserve_size(sched.get(), gf, sizes);
        } else {
            dade_backend_sched_split_graph(sched.get(), gf);
        }
    } else if (!dade_backend_sched_reserve(sched.get(), gf)) {
        DADE_ASSERT(!sizes);
        RODIV_LOG_ERROR("%s: failed to allocate compute buffers\n", __func__);
        return nullptr;
    }
    // Set only on success. resplit_reserved_graph() compares its own request with these three
    // numbers.
    reserved = { n_tokens, n_seqs, n_outputs };
    return gf;
}

dade_cgraph * rodiv_context::resplit_reserved_graph(uint32_t n_tokens, uint32_t n_seqs, uint32_t n_outputs) {
    if (n_seqs > 0 && n_tokens % n_seqs != 0) {
        // Rounded the same way as in graph_reserve(), so a request for 512 tokens and 3 sequences
        // matches a record of 513.
        n_tokens = round_up(n_tokens, n_seqs);
    }
    // a setting changed since (samplers, adapters, ...) would build another
    // graph: the one held no longer speaks for it
    if (sched_need_reserve || reserved.n_tokens == 0 || reserved.n_tokens != n_tokens || reserved.n_seqs != n_seqs ||
        reserved.n_outputs != n_outputs || !gf_res_reserve || !gf_res_reserve->get_gf()) {
        // Null tells the caller that no matching graph is held and that a full reservation is
        // needed.
        return nullptr;
    }
    // The reservation's allocation reset the scheduler; a split restores
    // the sources an earlier split redirected, so the held graph splits as
    // a fresh build of it would.
    dade_backend_sched_reset(sched.get());
    // The runtime graphs were allocated by the scheduler just reset, so they are dropped and the
    // next micro-batch builds its own.
    gf_res_prev[0]->reset();
    gf_res_prev[1]->reset();
    gf_res_alloc     = nullptr;
    dade_cgraph * gf = gf_res_reserve->get_gf();
    dade_backend_sched_split_graph(sched.get(), gf);
    return gf;
}

// Probes whether the backends really run a fused path where the model put
// each layer; a path that falls back elsewhere is switched off.
void rodiv_context::resolve_fused_ops(const rodiv_memory_context_i * mctx, uint32_t n_seqs) {
    struct probe {
        int32_t      kind;
        const char * name;
        bool *       flag;
    };
    auto run = [&](const probe & p) {
        if (!*p.flag) {
            return;
        }
        const uint32_t n = n_seqs;
        // One token for each sequence is enough, since the question is where a node is placed and
        // not how large it is. The flag under test is on during the build, so the graph contains
        // the fused nodes.
        if (!graph_reserve(n, n_seqs, n, mctx, true)) {
            throw std::runtime_error(std::string("failed to reserve graph for ") + p.name + " check");
        }
        for (const auto & fn : gf_res_reserve->fused_nodes) {
            if (fn.kind != p.kind) {
                continue;
            }
            DADE_ASSERT(fn.il >= 0);
            dade_backend_dev_t dev_layer = model.dev_layer(fn.il);
            dade_backend_t     b         = dade_backend_sched_get_tensor_backend(sched.get(), fn.node);
            dade_backend_dev_t dev_got   = b ? dade_backend_get_device(b) : nullptr;
            // The scheduler moves a node elsewhere when the layer's own device cannot run it. A
            // single misplaced node turns the path off for the whole context, as the flag is not
            // kept per layer.
            if (dev_got != dev_layer) {
                RODIV_LOG_WARN("%s: layer %d is assigned to device %s but %s is assigned to device %s (usually due to "
                               "missing support)\n",
                               "resolve_fused_ops", fn.il, dev_layer ? dade_backend_dev_name(dev_layer) : "none", p.name,
                               dev_got ? dade_backend_dev_name(dev_got) : "none");
                RODIV_LOG_WARN("%s: %s not supported, set to disabled\n", "resolve_fused_ops", p.name);
                *p.flag = false;
                return;
            }
        }
        RODIV_LOG_INFO("%s: %s enabled\n", "resolve_fused_ops", p.name);
    };
    if (cparams.auto_fa) {
        run({ 0, "Flash Attention", &cparams.flash_attn });
        // Cleared after the first answer, so later reservations keep the result and do not probe
        // again. The other probes below follow the same rule.
        cparams.auto_fa = false;
    }
    if (cparams.auto_kv_rows) {
        // Starts from the flash attention result, so this probe must come second. If flash
        // attention was just switched off, kv_rows is false and the probe returns without building
        // a graph.
        cparams.kv_rows = cparams.flash_attn;
        run({ 1, "Flash Attention over K/V rows", &cparams.kv_rows });
        cparams.auto_kv_rows = false;
    }
    if (cparams.auto_fused_dsv4_hc) {
        RODIV_LOG_INFO("%s: resolving fused DeepSeek V4 HC support:\n", "resolve_fused_ops");
        run({ 2, "fused DeepSeek V4 HC pre", &cparams.fused_dsv4_hc_pre });
        run({ 3, "fused DeepSeek V4 HC comb", &cparams.fused_dsv4_hc_comb });
        run({ 4, "fused DeepSeek V4 HC post", &cparams.fused_dsv4_hc_post });
        cparams.auto_fused_dsv4_hc = false;
    }
    if (cparams.auto_fused_top_k_mask) {
        RODIV_LOG_INFO("%s: resolving fused top-k mask support:\n", "resolve_fused_ops");
        run({ 5, "fused top-k mask", &cparams.fused_top_k_mask });
        cparams.auto_fused_top_k_mask = false;
    }
}

// Lets the memory carry out pending changes, then reserves again for the worst case. False means
// that there was no memory, nothing to do, or a failure while preparing; in those cases the
// present graphs stay in place.
bool rodiv_context::memory_update(bool optimize) {
    if (!memory) {
        return false;
    }
    rodiv_memory_context_ptr mctx = memory->init_update(this, optimize);
    switch (mctx ? mctx->get_status() : RODIV_MEMORY_STATUS_NO_UPDATE) {
        case RODIV_MEMORY_STATUS_SUCCESS:
            break;
        case RODIV_MEMORY_STATUS_NO_UPDATE:
            return false;
        default:
            RODIV_LOG_ERROR("%s: failed to prepare memory update\n", __func__);
            return false;
    }
    // These graphs were built for the memory as it was before the update, and the update may use
    // the scheduler for a graph of its own, so neither can be reused.
    gf_res_prev[0]->reset();
    gf_res_prev[1]->reset();
    gf_res_alloc = nullptr;
    if (!mctx->apply()) {
        RODIV_LOG_ERROR("%s: failed to apply memory update\n", __func__);
    }
    rodiv_memory_context_ptr full = memory->init_full();
    if (!full) {
        throw std::runtime_error("failed to initialize memory context");
    }
    const uint32_t n_tokens = std::min(cparams.n_ctx, cparams.n_ubatch);
    if (!graph_reserve(n_tokens, cparams.n_seq_max, std::min(cparams.n_outputs_max, n_tokens), full.get())) {
        RODIV_LOG_ERROR("%s: failed to reserve graph after the memory update\n", __func__);
    }
    return true;
}

// ---------------------------------------------------------------------------
// One micro-batch
// ---------------------------------------------------------------------------

static bool backend_supports_tensor_buft(const rodiv_context & ctx, const dade_tensor * t) {
    // A tensor without a buffer has not been allocated yet and counts as unusable. Otherwise one
    // backend of this context that can read the buffer type is enough.
    if (!t || !t->buffer) {
        return false;
    }
    dade_backend_buffer_type_t buft = dade_backend_buffer_get_type(t->buffer);
    for (const auto & b : ctx.backends) {
        if (dade_backend_supports_buft(b.get(), buft)) {
            return true;
        }
    }
    return false;
}

// Gathers what a graph depends on. process_ubatch() hands the same bundle to can_reuse() and to
// the model's builder, so a setting that alters the graph has to be in here, or an outdated graph
// could be taken for a match.
llm_graph_params rodiv_context::graph_params(llm_graph_result * res, const rodiv_ubatch & ubatch,
                                             const rodiv_memory_context_i * mctx, llm_graph_type gtype) const {
    llm_graph_params p;
    p.model       = &model;
    p.cparams     = cparams;
    p.ubatch      = ubatch;
    p.gtype       = gtype;
    p.sched       = sched.get();
    p.backend_cpu = backend_cpu;
    p.cvec        = cvec.get();
    p.loras       = &loras;
    p.mctx        = mctx;
    p.cross       = &cross;
    p.moe_cache   = moe_cache.get();
    p.layer_inp_dev = layer_inp_dev.tensor;
    // The target's rows are used directly only if a backend of this context can read the buffer
    // they lie in. Otherwise layer_inp_src is not set here.
    if (arch_is(model, "dflash") && cparams.ctx_other && backend_supports_tensor_buft(*this, cparams.ctx_other->layer_inp_dev.tensor)) {
        p.layer_inp_src = cparams.ctx_other->layer_inp_dev.tensor;
    }
    p.h_nextn_dev = cparams.embd_nextn_dev ? h_nextn_dev.tensor : nullptr;
    if (cparams.ctx_type == RODIV_CONTEXT_TYPE_MTP && supports_state_row()) {
        p.h_nextn_src = cparams.ctx_state_src->h_nextn_dev.tensor;
    }
    p.samplers  = sampling.samplers;
    p.n_outputs = n_outputs;
    p.cb        = graph_get_cb();
    p.res       = res;
    p.moe_slots = moe_slot_runtime.get();
    return p;
}

// Whether the graph's embedding and NextN rows hold what the context copies
// out of them at the widths its buffers keep (the model's output width and
// the NextN width); an architecture whose rows are narrower would be read
// past their end. Empty when they do, else the reason.
static std::string output_rows_short(const rodiv_context & ctx, const llm_graph_result & res,
                                     const rodiv_ubatch & ubatch, bool encoder) {
    // Pooled output does not have one row per token, so the row counts below do not apply to it.
    if (ctx.cparams.pooling_type != 0) {
        return {};
    }
    const rodiv_hparams & hp      = ctx.model.hparams;
    const int64_t         n_out   = int64_t(ctx.n_outputs);
    const dade_tensor *   t_embd  = res.t_embd_pooled ? res.t_embd_pooled : res.t_embd;
    const int64_t         w_embd  = int64_t(hp.n_embd_out_v());
    // With 4 outputs and a model width of 1024 the copy takes 4096 floats; a graph with rows of
    // 768 holds 3072 and is reported.
    if (ctx.cparams.embeddings && t_embd && dade_nelements(t_embd) < n_out * w_embd) {
        return format("the graph's embedding rows hold %lld floats, short of %lld outputs of the model's output "
                      "width %lld",
                      (long long) dade_nelements(t_embd), (long long) n_out, (long long) w_embd);
    }
    const dade_tensor * t_h = res.t_h_nextn;
    if (ctx.cparams.embeddings_nextn && t_h && !ctx.cparams.embd_nextn_dev) {
        // An encoder or masked mode yields one row per output, otherwise there is one per token of
        // the micro-batch. Rows kept on the device are not checked, as they are not copied to host
        // memory here.
        const int64_t rows = encoder || ctx.cparams.embeddings_nextn_masked ? n_out : int64_t(ubatch.n_tokens);
        const int64_t w_h  = int64_t(hp.n_embd_nextn());
        if (dade_nelements(t_h) < rows * w_h) {
            return format("the graph's NextN rows hold %lld floats, short of %lld rows of width %lld",
                          (long long) dade_nelements(t_h), (long long) rows, (long long) w_h);
        }
    }
    return {};
}

llm_graph_result * rodiv_context::process_ubatch(const rodiv_ubatch & ubatch, llm_graph_type gtype,
                                                 rodiv_memory_context_i * mctx, dade_status & ret) {
    // Applied before the graph parameters are gathered, so the graph and its inputs see the memory
    // state that belongs to this micro-batch.
    if (mctx && !mctx->apply()) {
        RODIV_LOG_ERROR("%s: failed to apply memory context\n", __func__);
        ret = DADE_STATUS_FAILED;
        return nullptr;
    }
    const int64_t t0 = rodiv_time_us();
    phase_times.n_ubatches++;

    llm_graph_result * res    = get_gf_res_prev();
    llm_graph_params   params = graph_params(res, ubatch, mctx, gtype);

    // Matching parameters are not enough: the result must also be the one whose graph the
    // scheduler has allocated now. A reservation or memory update clears gf_res_alloc and so
    // forces a rebuild.
    if (!graph_reuse_disable && res == gf_res_alloc && res->can_reuse(params)) {
        if (cparams.pipeline_parallel) {
            time_meas tm(phase_times.t_sync_us);
            // With pipelining an earlier run of this same graph may still be reading its inputs,
            // and set_inputs() below would overwrite them.
            dade_backend_sched_synchronize(sched.get());
        }
        n_reused++;
    } else {
        // Cleared first and set again only after the allocation succeeds. A return on an error in
        // between then leaves no half-built graph marked as reusable.
        gf_res_alloc = nullptr;
        res->reset();
        dade_backend_sched_reset(sched.get());
        dade_backend_sched_set_eval_callback(sched.get(), cparams.cb_eval, cparams.cb_eval_user_data);
        phase_times.n_graph_builds++;
        dade_cgraph * gf = model.build_graph(params);
        const int64_t t_built = rodiv_time_us();
        phase_times.t_build_us += t_built - t0;
        if (!gf) {
            RODIV_LOG_ERROR("%s: failed to initialize graph\n", __func__);
            ret = DADE_STATUS_FAILED;
            return nullptr;
        }
        const bool allocated = dade_backend_sched_alloc_graph(sched.get(), gf);
        phase_times.t_alloc_us += rodiv_time_us() - t_built;
        if (!allocated) {
            RODIV_LOG_ERROR("%s: failed to allocate graph\n", __func__);
            res->reset();
            ret = DADE_STATUS_ALLOC_FAILED;
            return nullptr;
        }
        gf_res_alloc = res;
    }
    // Checked before computing, on reused graphs too, since the number of outputs and the
    // micro-batch differ from call to call.
    if (const std::string why = output_rows_short(*this, *res, ubatch, gtype == LLM_GRAPH_TYPE_ENCODER); !why.empty()) {
        RODIV_LOG_ERROR("%s: %s\n", __func__, why.c_str());
        ret = DADE_STATUS_FAILED;
        return nullptr;
    }
    const int64_t t_set = rodiv_time_us();
    // Inputs are written after the allocation, because their tensors have no memory before it. A
    // reused graph needs this as well: its shape is the same but its values are new.
    res->set_inputs(&ubatch);
    const int64_t t_end = rodiv_time_us();
    phase_times.t_inputs_us += t_end - t_set;
    phase_times.t_graph_us += t_end - t0;

    dade_status status;
    {
        time_meas tm(phase_times.t_submit_us);
        // More than one token selects the batch thread settings, a single token the generation
        // ones.
        status = graph_compute(res->get_gf(), ubatch.n_tokens > 1);
    }
    if (status != DADE_STATUS_SUCCESS) {
        RODIV_LOG_ERROR("%s: failed to compute graph, compute status: %d\n", __func__, int(status));
        ret = status;
        return nullptr;
    }
    // Success means that the work was submitted. The results can be read after synchronize() or
    // through the scheduler's asynchronous reads.
    ret = DADE_STATUS_SUCCESS;
    return res;
}

dade_status rodiv_context::graph_compute(dade_cgraph * gf, bool batched) {
    const int         n_threads = batched ? cparams.n_threads_batch : cparams.n_threads;
    dade_threadpool_t tp        = batched ? threadpool_batch : threadpool;
    if (backend_cpu) {
        dade_backend_dev_t d   = dade_backend_get_device(backend_cpu);
        dade_backend_reg_t reg = d ? dade_backend_dev_backend_reg(d) : nullptr;
        if (reg) {
            using set_tp_fn = void (*)(dade_backend_t, dade_threadpool_t);
            if (auto f = (set_tp_fn) dade_backend_reg_get_proc_address(reg, "dade_backend_cpu_set_threadpool")) {
                // The pool is set before every graph, as prompt and generation graphs may use
                // different ones and the backend keeps the last one given.
                f(backend_cpu, tp);
            }
        }
    }
    for (const auto & [b, f] : set_n_threads_fns) {
        f(b, n_threads);
    }
    // Forgets which experts the previous graph used. Without this a reused graph would present the
    // same ids tensor, and sched_copy_experts_cb() would copy last time's experts.
    copy_experts = {};
    const dade_status status = dade_backend_sched_graph_compute_async(sched.get(), gf);
    if (status != DADE_STATUS_SUCCESS) {
        RODIV_LOG_ERROR("%s: dade_backend_sched_graph_compute_async failed with error %d\n", __func__, int(status));
    }
    return status;
}

// Names the tensor "name-il", cut as dade_format_name(t, "%s-%d", name, il)
// would cut it, without printf: the callback names thousands of tensors a
// rebuilt graph, and printf took about a sixth of building one.
static void name_layer_tensor(dade_tensor * t, const char * name, int il) {
    // The extra 16 bytes hold the dash, up to 11 characters for a 32-bit number with its sign, and
    // the final zero. The name "ffn_out" with layer 12 becomes "ffn_out-12".
    char   buf[DADE_MAX_NAME + 16];
    size_t k = 0;
    for (; k < DADE_MAX_NAME && name[k] != '\0'; ++k) {
        buf[k] = name[k];
    }
    buf[k++]                          = '-';
    // to_chars writes no terminating zero, so the end given to it is one short of the buffer and
    // the zero is added at the returned position.
    const std::to_chars_result digits = std::to_chars(buf + k, buf + sizeof(buf) - 1, il);
    *digits.ptr                       = '\0';
    dade_set_name(t, buf);
}

llm_graph_cb rodiv_context::graph_get_cb() const {
    return [this](const rodiv_ubatch & ubatch, dade_tensor * cur, const char * name, int il) {
        if (il >= 0) {
            name_layer_tensor(cur, name, il);
        } else {
            dade_set_name(cur, name);
        }
        // Pins two kinds of tensors to the device of their layer, so the scheduler does not place
        // them elsewhere. This is done for micro-batches below 32 tokens, or at any size when
        // n_gpu_layers exceeds the layer count.
        if (il != -1 && (ubatch.n_tokens < 32 || model.n_gpu_layers() > int32_t(model.hparams.n_layer())) &&
            (strcmp(name, "norm") == 0 || strcmp(name, "l_last") == 0)) {
            dade_backend_dev_t dev = model.dev_layer(il);
            for (const auto & b : backends) {
                // The backend must sit on the layer's device and also support the operation; if
                // none does, the scheduler's own choice stands.
                if (dade_backend_get_device(b.get()) == dev && dade_backend_supports_op(b.get(), cur)) {
                    dade_backend_sched_set_tensor_backend(sched.get(), cur, b.get());
                }
            }
        }
    };
}

// Copies the requested layer inputs of one micro-batch into the host buffers, starting at row
// dst_row. The return value says whether a copy was started. The reads are asynchronous, so the
// data is complete only after synchronize().
bool rodiv_context::extract_layer_inputs(const llm_graph_result * res, size_t dst_row, size_t n_tokens) {
    const auto & flags = cparams.embd_layer_inp_flags;
    // Inputs kept on the device need no host copy, and without a requested layer there is nothing
    // to do.
    if (cparams.embd_layer_inp_dev || std::find(flags.begin(), flags.end(), true) == flags.end()) {
        return false;
    }
    DADE_ASSERT(n_tokens > 0);
    bool copied = false;
    for (size_t il = 0; il < flags.size(); ++il) {
        if (!flags[il]) {
            continue;
        }
        DADE_ASSERT(embd_layer_inp[il].has_data() && "output layer input buffer not allocated");
        const dade_tensor * t = il < res->t_layer_inp.size() ? res->t_layer_inp[il] : nullptr;
        DADE_ASSERT(t != nullptr && "layer input tensor not found");
        const size_t nfloats = size_t(dade_nelements(t));
        DADE_ASSERT(nfloats % n_tokens == 0);
        const size_t row_floats = nfloats / n_tokens;
        DADE_ASSERT(row_floats == size_t(model.hparams.n_embd));
        // Offsets are in floats. With rows of 4096, 8 tokens and dst_row 16, the copy starts at
        // 65536 and writes 32768 values, so the buffer must hold at least 98304.
        const size_t dst_offset = dst_row * row_floats;
        DADE_ASSERT(dst_offset + nfloats <= embd_layer_inp[il].size);
        dade_backend_t backend = dade_backend_sched_get_tensor_backend(sched.get(), const_cast<dade_tensor *>(t));
        DADE_ASSERT(backend != nullptr);
        dade_backend_tensor_get_async(backend, t, embd_layer_inp[il].data + dst_offset, 0, nfloats * sizeof(float));
        copied = true;
    }
    return copied;
}
