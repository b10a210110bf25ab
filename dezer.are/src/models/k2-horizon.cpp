// K2 Horizon's hyper-parameters, tensors and graph. Every condition the
// graph would otherwise assert (head sizes, the group count dividing the
// width, the value-expert counts, the value router's gating) is a load
// refusal that names the value.
#include "models/k2-horizon.h"

#include "models/exaone.h"

#include "rodiv-graph-context.h"
#include "rodiv-impl.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>
#include <stdexcept>

// Validates the K2 Horizon settings, creates the tensors they imply and builds the decoder graph
// from both. The loading order matters: the hyper-parameters fix the group count, the gating
// function and the expert counts, the tensor step then fills one value_router entry per layer, and
// the graph reads those entries to choose between routed and plain values. The moe_layer test is
// shared by the loader and the graph, which keeps expert tensors and expert blocks on the same
// layers. The size label returned here depends on depth alone, except at 36 layers, where width
// 4096 gives 7B and 2560 gives 4B.
llm_type rodiv_model_k2_horizon_type(uint32_t n_layer, uint32_t n_embd) {
    const char * name = "?B";
    switch (n_layer) {
        case 28: name = "1B"; break;
        case 36: name = n_embd == 4096 ? "7B" : n_embd == 2560 ? "4B" : "?B"; break;
        case 48: name = "36B"; break;
        case 64: name = "32B"; break;
        default: break;
    }
    return llm_type_by_name(name);
}

void rodiv_model_k2_horizon::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    // The defaults are set before the optional reads, so a file without these keys keeps 32 and 1.
    hp.yarn_beta_fast  = 32.0f;
    hp.yarn_beta_slow  = 1.0f;
    ml.get_key(LLM_KV_ROPE_SCALING_YARN_BETA_FAST, hp.yarn_beta_fast, false);
    ml.get_key(LLM_KV_ROPE_SCALING_YARN_BETA_SLOW, hp.yarn_beta_slow, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    hp.n_norm_groups = 1;
    ml.get_key(LLM_KV_ATTENTION_GROUP_NORM_GROUPS, hp.n_norm_groups, false);
    // A count of zero is treated like a missing key: one group, which is a plain RMS norm over the
    // full width. This must come before the remainder below, which would otherwise divide by zero.
    if (hp.n_norm_groups == 0) {
        hp.n_norm_groups = 1;
    }
    // gnorm splits the width evenly: 4096 in 8 groups gives 512 each, while 3 groups would leave a
    // remainder of 1 and are refused.
    if (hp.n_embd % hp.n_norm_groups != 0) {
        throw std::runtime_error(format("k2-horizon: the width %u is not divisible by group_norm_groups %u",
                                        hp.n_embd, hp.n_norm_groups));
    }
    ml.get_key(LLM_KV_ATTENTION_VALUE_EXPERT_COUNT, hp.n_value_expert, false);
    ml.get_key(LLM_KV_ATTENTION_VALUE_EXPERT_USED_COUNT, hp.n_value_expert_used, false);
    // The expert keys are read only when there are experts; the value-expert keys above are read
    // either way.
    if (hp.n_expert != 0) {
        ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
        ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
        ml.get_key(LLM_KV_MOE_EVERY_N_LAYERS, hp.moe_every_n_layers, false);
        ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared, false);
        ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
        ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func, false);
        // Zero means the file named no gating function, and sigmoid is taken. The value router
        // uses this same field, so the default covers both routers.
        if (hp.expert_gating_func == 0) {
            hp.expert_gating_func = RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID;
        }
    }
    RODIV_LOAD_CHECK(hparams.n_value_expert <= RODIV_MAX_EXPERTS);
    if (hp.n_value_expert != 0) {
        RODIV_LOAD_CHECK(hparams.n_value_expert_used > 0);
        // The router picks this many distinct experts per token, so it cannot ask for more than
        // exist.
        RODIV_LOAD_CHECK(hparams.n_value_expert_used <= hparams.n_value_expert);
        // build_routed_value tests only for softmax and treats the rest as sigmoid. Without this
        // refusal another gating function would silently run as sigmoid.
        if (hp.n_expert != 0 && hp.expert_gating_func != RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX &&
            hp.expert_gating_func != RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID) {
            throw std::runtime_error("unsupported K2 Horizon value-router gating function");
        }
    } else {
        // A used count with no value experts is a contradictory file and is refused.
        RODIV_LOAD_CHECK(hparams.n_value_expert_used == 0);
    }
    type = rodiv_model_k2_horizon_type(hp.n_layer(), hp.n_embd);
}

void rodiv_model_k2_horizon::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    // The graph uses one head size, dh, to reshape queries, keys and values alike, so the two
    // sizes must agree.
    RODIV_LOAD_CHECK(hparams.n_embd_head_v == hparams.n_embd_head_k);
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t dh      = hp.n_embd_head_k;
    const int64_t n_q     = dh * hp.n_head(0);
    const int64_t n_kv    = dh * hp.n_head_kv(0);
    const int64_t n_v     = hp.n_embd_v_gqa(0);
    const int64_t n_ff    = hp.n_ff(0);
    const int64_t n_vexp  = hp.n_value_expert;

    rodiv_exaone_head(*this);
    // Sized to the layer count even when no layer routes its values, because the graph indexes it
    // for each layer. Entries left null mean plain values.
    vrouters.assign(hp.n_layer(), {});
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l = layers[il];
        const int     i = int(il);
        const bool    moe = moe_layer(il);
        l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
        l.wq            = create_tensor(tn(LLM_TENSOR_ATTN_Q, "weight", i), { n_embd, n_q }, 0);
        l.wk            = create_tensor(tn(LLM_TENSOR_ATTN_K, "weight", i), { n_embd, hp.n_embd_k_gqa(0) }, 0);
        // Each head has its own row of dh weights, which lines up with the [dh, heads, T] shape
        // the queries have when they are normalised.
        l.attn_q_norm   = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { dh, hp.n_head(0) },
                                        TENSOR_NOT_REQUIRED | TENSOR_RESHAPE);
        l.attn_k_norm   = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { dh, n_kv / dh },
                                        TENSOR_NOT_REQUIRED | TENSOR_RESHAPE);
        // A layer gets either a value router or a plain wv, not both. With 3 dense lead layers and
        // value experts present, layers 0 to 2 load wv and layers from 3 on load the router.
        if (moe && n_vexp != 0) {
            value_router & r = vrouters[il];
            r.gate   = create_tensor(tn(LLM_TENSOR_ATTN_V_GATE, "weight", i), { n_embd, n_vexp }, 0);
            r.gate_b = create_tensor(tn(LLM_TENSOR_ATTN_V_GATE, "bias", i), { n_vexp }, TENSOR_NOT_REQUIRED);
            r.exps   = create_tensor(tn(LLM_TENSOR_ATTN_V_EXPS, "weight", i), { n_embd, n_v, n_vexp }, 0);
        } else {
            l.wv = create_tensor(tn(LLM_TENSOR_ATTN_V, "weight", i), { n_embd, n_v }, 0);
        }
        l.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_q, n_embd }, 0);
        // As wide as the joined query heads, because the gate multiplies the attention result
        // before the output projection.
        l.wq_gate  = create_tensor(tn(LLM_TENSOR_ATTN_GATE, "weight", i), { n_embd, n_q }, TENSOR_NOT_REQUIRED);
        l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
        if (!moe) {
            l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
            l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
            l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
            continue;
        }
        // The expert width and used count can differ by layer, so they are checked here, once the
        // layer is known to hold experts and before they shape its tensors.
        const int64_t f = hp.n_ff_exp(il);
        if (f == 0) {
            throw std::runtime_error("K2 Horizon MoE layer requires expert_feed_forward_length");
        }
        if (hp.n_expert_used(il) == 0) {
            throw std::runtime_error("k2-horizon: n_expert_used must be > 0 on an expert layer");
        }
        const int64_t x   = hp.n_expert;
        // An explicit shared width wins; otherwise it is the shared count times the expert width,
        // so 2 shared experts of 1024 become one block 2048 wide.
        const int64_t s   = hp.n_ff_shexp != 0 ? int64_t(hp.n_ff_shexp) : int64_t(hp.n_expert_shared) * f;
        l.ffn_gate_inp    = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, x }, 0);
        l.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", i), { x }, TENSOR_NOT_REQUIRED);
        l.ffn_up_exps     = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, f, x }, 0);
        l.ffn_gate_exps   = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, f, x }, 0);
        l.ffn_down_exps   = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { f, n_embd, x }, 0);
        if (hp.n_expert_shared != 0) {
            l.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", i), { n_embd, s }, 0);
            l.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", i), { n_embd, s }, 0);
            l.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i), { s, n_embd }, 0);
        }
    }
}

// Keeps a reference to the concrete model, since vrouters and moe_layer are not part of the base
// model.
struct rodiv_model_k2_horizon::graph : llm_graph_context {
    const rodiv_model_k2_horizon & k2;

    // x [n_embd, T] RMS-normalised in G equal groups, then times w
    dade_tensor * gnorm(dade_tensor * x, dade_tensor * w) const {
        // The norm works along the first dimension, so a [4096, T] input with 8 groups becomes
        // [512, 8, T], has each run of 512 normalised by itself, and is then folded back. The copy
        // to contiguous memory comes first because a reshape needs it.
        const int64_t g = hparams.n_norm_groups;  // (divides n_embd: checked at load)
        const int64_t T = x->ne[1];
        dade_tensor * y = dade_rms_norm(ctx0, dade_reshape_3d(ctx0, dade_cont(ctx0, x), x->ne[0] / g, g, T),
                                        hparams.f_norm_rms_eps);
        y = dade_reshape_2d(ctx0, y, x->ne[0], T);
        return w ? dade_mul(ctx0, y, w) : y;
    }

    // Takes the normalised hidden vectors [n_embd, T] and returns values [n_v, T], the same layout
    // the plain wv product gives, so the caller treats both alike.
    dade_tensor * build_routed_value(const value_router & r, dade_tensor * n, int il) const {
        const int64_t n_vexp = hparams.n_value_expert, k = hparams.n_value_expert_used, T = n->ne[1];
        dade_tensor * logits = build_lora_mm(r.gate, n);
        cb(logits, "v_moe_logits", il);
        dade_tensor * p = hparams.expert_gating_func == RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX
                              ? dade_soft_max(ctx0, logits)
                              : dade_sigmoid(ctx0, logits);
        cb(p, "v_moe_probs", il);
        dade_tensor * score = p;
        // The bias steers only which experts are chosen. With probabilities 0.6 and 0.5, biases 0
        // and 0.2 and one slot, the scores are 0.6 and 0.7: the second expert wins, yet its weight
        // stays 0.5.
        if (r.gate_b) {
            score = dade_add(ctx0, p, r.gate_b);
            cb(score, "v_moe_probs_biased", il);
        }
        // Holds k expert indices per token. Below, the probabilities are reshaped to [1, n_vexp,
        // T], one per row, so that picking rows by these indices gives weights of shape [1, k, T].
        dade_tensor * top = dade_argsort_top_k(ctx0, score, int(k));
        cb(top->src[0], "v_moe_argsort", il);
        cb(top, "v_moe_topk", il);
        // the weights are the unbiased probabilities of the chosen experts
        dade_tensor * w = dade_get_rows(ctx0, dade_reshape_3d(ctx0, p, 1, n_vexp, T), top);
        cb(w, "v_moe_weights", il);
        if (hparams.expert_weights_norm) {
            // Makes the chosen weights of a token sum to one: 0.6 and 0.2 become 0.75 and 0.25.
            // The lower clamp keeps a token whose chosen probabilities are all near zero from
            // dividing by zero.
            dade_tensor * sum = dade_sum_rows(ctx0, dade_reshape_2d(ctx0, w, k, T));
            sum               = dade_clamp(ctx0, sum, 6.103515625e-5f, INFINITY);
            w = dade_reshape_3d(ctx0, dade_div(ctx0, dade_reshape_2d(ctx0, w, k, T), sum), 1, k, T);
            cb(w, "v_moe_weights_norm", il);
        }
        const float scale = hparams.expert_weights_scale;
        // A scale of 0 means unset and leaves the weights alone instead of zeroing the values; 1
        // would change nothing, so no node is added.
        if (scale != 0.0f && scale != 1.0f) {
            w = dade_scale(ctx0, w, scale);
            cb(w, "v_moe_weights_scaled", il);
        }
        // Each token becomes a one-column matrix, so its chosen experts apply to that token only
        // and the result is [n_v, k, T]. The [1, k, T] weights then broadcast over n_v.
        dade_tensor * e = build_lora_mm_id(r.exps, dade_reshape_3d(ctx0, n, n->ne[0], 1, T), top);
        dade_tensor * y = dade_mul(ctx0, dade_silu(ctx0, e), w);
        cb(y, "v_moe_weighted", il);
        const int64_t n_v = y->ne[0];
        // Each view takes one slot for all tokens: the stride nb[2] steps from token to token and
        // the offset s * nb[1] selects the slot. With k = 2 the result is slot 0 plus slot 1.
        dade_tensor * v   = dade_view_2d(ctx0, y, n_v, T, y->nb[2], 0);
        for (int64_t s = 1; s < k; ++s) {
            v = dade_add(ctx0, v, dade_view_2d(ctx0, y, n_v, T, y->nb[2], size_t(s) * y->nb[1]));
        }
        // With a single slot no addition has run and v is still a view into y, so it is copied
        // into a tensor of its own.
        if (k == 1) {
            v = dade_cont(ctx0, v);
        }
        cb(v, "Vcur_routed", il);
        return v;
    }

    graph(const llm_graph_params & params, const rodiv_model_k2_horizon & m) : llm_graph_context(params), k2(m) {
        const int64_t dh          = hparams.n_embd_head_k;  // (checked at load)
        const int64_t n_head_     = hparams.n_head(0);
        const int64_t n_head_kv_  = hparams.n_head_kv(0);
        dade_tensor * h           = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        const float   kq_scale    = 1.0f / sqrtf(float(dh));
        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer &  layer = model.layers[size_t(il)];
            const value_router & r     = k2.vrouters[size_t(il)];
            if (size_t(il) < res->t_layer_inp.size()) {
                res->t_layer_inp[size_t(il)] = h;
            }
            dade_tensor * n = gnorm(h, layer.attn_norm);
            cb(n, "attn_norm", il);
            const int64_t T = n->ne[1];
            dade_tensor * q = dade_reshape_3d(ctx0, build_lora_mm(layer.wq, n), dh, n_head_, T);
            dade_tensor * k = dade_reshape_3d(ctx0, build_lora_mm(layer.wk, n), dh, n_head_kv_, T);
            // A non-null exps marks the layers the loader gave a router; on the others wv is set.
            dade_tensor * v = r.exps ? build_routed_value(r, n, il) : build_lora_mm(layer.wv, n);
            // The value head count follows from the width, so 1024 with a head size of 128 gives 8
            // heads, whichever branch made v.
            v               = dade_reshape_3d(ctx0, v, dh, v->ne[0] / dh, T);
            if (layer.attn_q_norm) {
                q = build_norm(q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            }
            if (layer.attn_k_norm) {
                k = build_norm(k, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            }
            // Positions are applied after the optional norms, and only to queries and keys; the
            // values stay unrotated.
            q = build_rope(q, inp_pos, il);
            k = build_rope(k, inp_pos, il);
            cb(q, "Qcur", il);
            cb(k, "Kcur", il);
            cb(v, "Vcur", il);
            dade_tensor * o = nullptr;
            // With a gate, no output matrix is passed to build_attn, so the joined heads come back
            // n_q wide; the gate scales them element by element and wo is applied last. Without a
            // gate, build_attn applies wo itself.
            if (layer.wq_gate) {
                o = build_attn(inp_attn, nullptr, nullptr, nullptr, q, k, v, nullptr, nullptr, nullptr, kq_scale, il);
                // The gate is computed as softplus(g * ln 2) / ln 2. A raw value of 0 gives
                // exactly 1 and leaves the attention output unchanged, 1 gives about 1.585, and
                // large negative values close it towards 0.
                dade_tensor * g = build_lora_mm(layer.wq_gate, n);
                // log2(1 + 2^g)
                g = dade_scale(ctx0, dade_softplus(ctx0, dade_scale(ctx0, g, 0.6931472f)), 1.442695f);
                o = build_lora_mm(layer.wo, dade_mul(ctx0, o, g));
            } else {
                o = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, q, k, v, nullptr, nullptr, nullptr, kq_scale,
                               il);
            }
            // Attention has already seen the full batch, so the last layer can keep just the rows
            // whose output is wanted. The residual h is cut the same way, or the sum below would
            // not match.
            if (il == int(n_layer) - 1) {
                o = dade_get_rows(ctx0, o, inp_out_ids);
                h = dade_get_rows(ctx0, h, inp_out_ids);
            }
            dade_tensor * rsum = dade_add(ctx0, o, h);
            cb(rsum, "ffn_inp", il);
            dade_tensor * mm = gnorm(rsum, layer.ffn_norm);
            cb(mm, "ffn_norm", il);
            dade_tensor * f = nullptr;
            if (k2.moe_layer(uint32_t(il))) {
                f = build_moe_ffn(mm, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                                  layer.ffn_exp_probs_b, n_expert, hparams.n_expert_used(uint32_t(il)), LLM_FFN_SILU,
                                  hparams.expert_weights_norm, hparams.expert_weights_scale,
                                  rodiv_expert_gating_func_type(hparams.expert_gating_func), il);
                // The shared expert reads the same normalised input as the routed ones, and its
                // output is added without a router weight.
                if (layer.ffn_gate_shexp) {
                    f = dade_add(ctx0, f,
                                 build_ffn(mm, layer.ffn_up_shexp, nullptr, nullptr, layer.ffn_gate_shexp, nullptr,
                                           nullptr, layer.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU,
                                           LLM_FFN_PAR, il));
                }
            } else {
                f = build_ffn(mm, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                              nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            }
            cb(f, "ffn_out", il);
            h = build_cvec(dade_add(ctx0, f, rsum), il);
            cb(h, "l_out", il);
        }
        // The final norm is grouped like those in the layers. Its result is stored as the
        // embedding before the output matrix turns it into logits.
        dade_tensor * cur = gnorm(h, model.output_norm);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        // Adds the logits and what they depend on to the graph, so it has to come after the last
        // node is built.
        dade_build_forward_expand(gf, cur);
    }
};

llm_graph_context * rodiv_model_k2_horizon::build_arch_graph(const llm_graph_params & params) const {
    // The constructor builds the full graph; releasing the pointer passes ownership to the caller.
    return std::make_unique<graph>(params, *this).release();
}
