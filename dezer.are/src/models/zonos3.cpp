// Zonos3: attention-residual routing over gated delta-net and gated
// attention layers.
//
// The stack holds [E, k, T]: the normed embedding, then each sublayer's
// output. A sublayer's input is sum_j p_j entry_j with p the softmax over
// the entries of the score vector's dot product with each RMS-normed
// entry; nothing is added to a sublayer's own input, so layer 0's first
// sublayer reads the normed embedding alone (weight 1).
//
// The delta-net layers take their q, k and v from a causal convolution
// over one mixed projection whose q and k parts are Hk heads of Dk and v Hv
// heads of Di / Hk; the projection is 3 Di wide, so the file must have
// Hk Dk = Di and Hk = Hv (checked at load).
#include "models/zonos3.h"

#include "models/delta-net-base.h"

#include "rodiv-graph-mem.h"
#include "rodiv-memory-recurrent.h"
#include "rodiv-model-loader.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

llm_type rodiv_zonos3_type(uint32_t n_layer) { return n_layer == 11 ? llm_type_by_name("0.8B") : 0; }

namespace {

struct zonos3_graph : llm_build_delta_net_base {
    const rodiv_model_zonos3 & zm;
    dade_tensor *              stack = nullptr;  // [E, k, T]

    void attn_res_push(dade_tensor * t) {
        t     = dade_reshape_3d(ctx0, t, t->ne[0], 1, t->ne[1]);
        stack = stack ? dade_concat(ctx0, stack, t, 1) : t;
    }

    dade_tensor * attn_res_route(dade_tensor * w, int il) const {
        const int64_t k = stack->ne[1], T = stack->ne[2];
        dade_tensor * s = dade_sum_rows(ctx0, dade_mul(ctx0, dade_rms_norm(ctx0, stack, hparams.f_norm_rms_eps), w));
        dade_tensor * p = dade_soft_max(ctx0, dade_reshape_2d(ctx0, s, k, T));
        cb(p, "attn_res_probs", il);
        return dade_dsv4_hc_pre(ctx0, dade_cont(ctx0, stack), p);
    }

    dade_tensor * build_layer_gdn(llm_graph_input_rs * inp, dade_tensor * cur, int il) const {
        const rodiv_layer & l  = model.layers[size_t(il)];
        const int64_t       Kc = hparams.ssm_d_conv, Di = hparams.ssm_d_inner, Dk = hparams.ssm_d_state;
        const int64_t       Hk = hparams.ssm_n_group, Hv = hparams.ssm_dt_rank, Dv = Di / Hk;
        const int64_t       Cc = Di + 2 * Hk * Dk;
        const int64_t       L = ubatch.n_seq_tokens, S = ubatch.n_seqs, T = n_tokens;
        DADE_ASSERT(S != 0);
        DADE_ASSERT(ubatch.equal_seqs());
        DADE_ASSERT(ubatch.n_tokens == L * S);
        DADE_ASSERT(Hk == Hv);

        dade_tensor * qkv = dade_reshape_3d(ctx0, build_lora_mm(l.wqkv, cur, l.wqkv_s), 3 * Di, L, S);
        cb(qkv, "linear_attn_qkv_mixed", il);
        dade_tensor * z = build_lora_mm(l.wq_gate, cur, l.wq_gate_s);
        cb(z, "z", il);
        dade_tensor * beta =
            dade_sigmoid(ctx0, dade_reshape_4d(ctx0, build_lora_mm(l.ssm_beta, cur, l.ssm_beta_s), 1, Hv, L, S));
        cb(beta, "beta_sigmoid", il);
        dade_tensor * gate = dade_reshape_3d(ctx0, build_lora_mm(l.ssm_alpha, cur, l.ssm_alpha_s), Hv, L, S);
        gate               = dade_mul(ctx0, dade_softplus(ctx0, dade_add(ctx0, gate, l.ssm_dt_b)), l.ssm_a);
        gate               = dade_reshape_4d(ctx0, gate, 1, Hv, L, S);
        cb(gate, "gate", il);

        const auto *  rs      = inp->mctx;
        dade_tensor * conv_in = build_conv_state(inp, rs->get_r_l(il), qkv, Kc, Cc, il);
        dade_tensor * s_all   = rs->get_s_l(il);
        dade_tensor * state   = dade_reshape_4d(ctx0, build_rs(inp, s_all, int32_t(hparams.n_embd_s()), int32_t(S)),
                                                Dv, Dv, Hv, S);
        dade_tensor * conv = dade_silu(ctx0, dade_ssm_conv(ctx0, conv_in, dade_reshape_2d(ctx0, l.ssm_conv1d, Kc, Cc)));
        cb(conv, "conv_output_silu", il);

        const size_t  es = dade_element_size(conv);
        auto          part = [&](int64_t first, int64_t width, int64_t heads) {
            return dade_view_4d(ctx0, conv, width, heads, L, S, size_t(width) * es, conv->nb[1], conv->nb[2],
                                size_t(first) * es);
        };
        // x / sqrt(sum x^2 + 1e-6): an RMS norm of epsilon 1e-6 / Dk times 1 / sqrt(Dk)
        const float   inv = 1.0f / std::sqrt(float(Dk));
        dade_tensor * q   = dade_scale(ctx0, dade_rms_norm(ctx0, part(0, Dk, Hk), 1e-6f / float(Dk)), inv);
        dade_tensor * k   = dade_scale(ctx0, dade_rms_norm(ctx0, part(Hk * Dk, Dk, Hk), 1e-6f / float(Dk)), inv);
        dade_tensor * v   = dade_cont(ctx0, part(2 * Hk * Dk, Dv, Hv));
        cb(q, "q_conv_predelta", il);
        cb(k, "k_conv_predelta", il);
        cb(v, "v_conv_predelta", il);

        dade_tensor * o = dade_cont(ctx0, build_recurrent_attn(inp, s_all, q, k, v, gate, beta, state, il));
        o               = build_norm(o, l.ssm_norm, nullptr, LLM_NORM_RMS, il);
        o = dade_mul(ctx0, o, dade_silu(ctx0, dade_reshape_4d(ctx0, z, Dv, Hv, L, S)));
        o = dade_reshape_2d(ctx0, o, Hv * Dv, T);
        cb(o, "linear_attn_gated", il);
        return build_lora_mm(l.ssm_out, o, l.ssm_out_s);
    }

    dade_tensor * build_layer_attn(llm_graph_input_attn_kv * inp, dade_tensor * cur, dade_tensor * inp_pos,
                                   int il) const {
        const rodiv_layer & l  = model.layers[size_t(il)];
        const int64_t       hd = hparams.n_embd_head_k, Nq = hparams.n_head(uint32_t(il)), T = n_tokens;
        DADE_ASSERT(hparams.n_embd_head_v == hparams.n_embd_head_k);
        llm_graph_qkv qkv = build_qkv(l, cur, hd, Nq, hparams.n_head_kv(uint32_t(il)), il);
        dade_tensor * g   = dade_sigmoid(ctx0, dade_reshape_3d(ctx0, build_lora_mm(l.attn_gate, cur), 1, Nq, T));
        cb(g, "attn_gate", il);
        dade_tensor * Q = dade_mul(ctx0, dade_rms_norm(ctx0, qkv.q, 1e-6f), l.attn_q_norm);
        dade_tensor * K = dade_rms_norm(ctx0, qkv.k, 1e-6f);
        cb(Q, "Qcur_normed", il);
        cb(K, "Kcur_normed", il);
        Q = build_rope(Q, inp_pos, il);
        K = build_rope(K, inp_pos, il);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(qkv.v, "Vcur", il);
        dade_tensor * o = build_attn(inp, nullptr, nullptr, nullptr, Q, K, qkv.v, nullptr, nullptr, nullptr,
                                     1.0f / std::sqrt(float(hd)), il);
        cb(o, "attn_pregate", il);
        o = dade_reshape_2d(ctx0, dade_mul(ctx0, dade_reshape_3d(ctx0, o, hd, Nq, T), g), hd * Nq, T);
        cb(o, "attn_gated", il);
        return build_lora_mm(l.wo, o, l.wo_s);
    }

    dade_tensor * build_layer_ffn(dade_tensor * cur, int il) const {
        const rodiv_layer & l = model.layers[size_t(il)];
        dade_tensor *       y = nullptr;
        if (l.ffn_gate_inp) {
            dade_tensor * logits = build_lora_mm(l.ffn_gate_inp, dade_rms_norm(ctx0, cur, hparams.f_norm_rms_eps));
            cb(logits, "ffn_moe_logits", il);
            dade_tensor * xl = build_lora_mm(l.ffn_latent_down, cur);
            cb(xl, "ffn_latent_in", il);
            dade_tensor * m = build_moe_ffn(xl, nullptr, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                            l.ffn_exp_probs_b, hparams.n_expert, hparams.n_expert_used(uint32_t(il)),
                                            LLM_FFN_SILU, hparams.expert_weights_norm, hparams.expert_weights_scale,
                                            rodiv_expert_gating_func_type(hparams.expert_gating_func), il, nullptr,
                                            nullptr, nullptr, nullptr, logits);
            cb(m, "ffn_moe_out", il);
            y = build_lora_mm(l.ffn_latent_up, m);
        } else {
            y = build_ffn(cur, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s, l.ffn_down, nullptr,
                          l.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        }
        cb(y, "ffn_out", il);
        return y;
    }

    explicit zonos3_graph(const llm_graph_params & params)
        : llm_build_delta_net_base(params), zm(static_cast<const rodiv_model_zonos3 &>(model)) {
        dade_tensor * x       = build_inp_embd(model.tok_embd, 1.0f);
        auto *        inp     = build_inp_mem_hybrid();
        dade_tensor * inp_pos = build_inp_pos();
        dade_tensor * out_ids = build_inp_out_ids();

        dade_tensor * e0 = dade_rms_norm(ctx0, x, hparams.f_norm_rms_eps);
        cb(e0, "emb_norm", -1);
        attn_res_push(e0);
        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & l = model.layers[size_t(il)];
            dade_tensor * h = build_norm(attn_res_route(zm.attn_res_score[size_t(il)], il), l.attn_norm, nullptr,
                                         LLM_NORM_RMS, il);
            cb(h, "attn_norm", il);
            dade_tensor * a = hparams.is_recr(uint32_t(il)) ? build_layer_gdn(inp->inp_rs.get(), h, il)
                                                            : build_layer_attn(inp->inp_attn.get(), h, inp_pos, il);
            cb(a, "attn_out", il);
            attn_res_push(a);
            dade_tensor * u = build_norm(attn_res_route(zm.ffn_res_score[size_t(il)], il), l.ffn_norm, nullptr,
                                         LLM_NORM_RMS, il);
            cb(u, "ffn_norm", il);
            dade_tensor * f = build_cvec(build_layer_ffn(u, il), il);
            cb(f, "l_out", il);
            attn_res_push(f);
        }
        dade_tensor * y = attn_res_route(zm.output_res_score, -1);
        if (out_ids) {
            y = dade_get_rows(ctx0, y, out_ids);
        }
        y = build_norm(y, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(y, "result_norm", -1);
        res->t_embd = y;
        y           = build_lora_mm(model.output, y, model.output_s);
        cb(y, "result_output", -1);
        res->t_logits = y;
        dade_build_forward_expand(gf, y);
    }
};

}  // namespace

void rodiv_model_zonos3::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
    ml.get_key(LLM_KV_SSM_INNER_SIZE, hp.ssm_d_inner);
    ml.get_key(LLM_KV_SSM_STATE_SIZE, hp.ssm_d_state);
    ml.get_key(LLM_KV_SSM_TIME_STEP_RANK, hp.ssm_dt_rank);
    ml.get_key(LLM_KV_SSM_GROUP_COUNT, hp.ssm_n_group);
    if (!ml.get_key_or_arr(LLM_KV_ATTENTION_RECURRENT_LAYERS, hp.recurrent_layer_arr, hp.n_layer_all, false)) {
        uint32_t every = 0;
        ml.get_key(LLM_KV_FULL_ATTENTION_INTERVAL, every);
        if (every == 0) {
            throw std::runtime_error("zonos3: full_attention_interval must be > 0");
        }
        for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
            hp.recurrent_layer_arr[il] = (il + 1) % every != 0;
        }
    }
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key(LLM_KV_MOE_LATENT_SIZE, hp.moe_latent_size);
    // the graph splits the 3 Di wide projection into Hk heads of q and k and
    // Hv heads of v: anything else would read past the convolution's rows
    const uint32_t Di = hp.ssm_d_inner, Dk = hp.ssm_d_state, Hk = hp.ssm_n_group, Hv = hp.ssm_dt_rank;
    if (Hk == 0 || Dk == 0 || Hk * Dk != Di || Hv != Hk) {
        throw std::runtime_error("zonos3: ssm.group_count " + std::to_string(Hk) + " x ssm.state_size " +
                                 std::to_string(Dk) + " must equal ssm.inner_size " + std::to_string(Di) +
                                 ", with ssm.time_step_rank " + std::to_string(Hv) + " equal to ssm.group_count");
    }
    if (hp.n_layer_dense_lead < hp.n_layer() && (hp.n_expert == 0 || hp.n_expert_used(0) == 0 ||
                                                 hp.n_expert_used(0) > hp.n_expert || hp.moe_latent_size == 0)) {
        throw std::runtime_error("zonos3: expert layers need expert_count (" + std::to_string(hp.n_expert) +
                                 ") at least expert_used_count (" + std::to_string(hp.n_expert_used(0)) +
                                 ") above 0 and moe_latent_size (" + std::to_string(hp.moe_latent_size) + ") above 0");
    }
    hp.expert_gating_func  = RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX_WEIGHT;
    hp.expert_weights_norm = false;
    type                   = rodiv_zonos3_type(hp.n_layer());
}

void rodiv_model_zonos3::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const rodiv_hparams & hp = hparams;
    const int64_t         E  = hp.n_embd;
    const int64_t         V  = vocab.n_tokens();
    const int64_t         Kc = hp.ssm_d_conv, Di = hp.ssm_d_inner, Dk = hp.ssm_d_state, Hv = hp.ssm_dt_rank;
    const int64_t         hd = hp.n_embd_head_k, Nq = hp.n_head(0);
    const int64_t         F = hp.n_ff(0), X = hp.n_expert, Lt = hp.moe_latent_size;

    tok_embd         = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { E, V }, 0);
    output_norm      = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { E }, 0);
    output_res_score = create_tensor(tn(LLM_TENSOR_OUTPUT_RES_SCORE, "weight"), { E }, 0);
    output           = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { E, V }, TENSOR_DUPLICATED);

    attn_res_score.assign(hp.n_layer(), nullptr);
    ffn_res_score.assign(hp.n_layer(), nullptr);
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        auto          w = [&](llm_tensor t, std::initializer_list<int64_t> ne, const char * suffix = "weight") {
            return create_tensor(tn(t, suffix, il), ne, 0);
        };
        l.attn_norm                 = w(LLM_TENSOR_ATTN_NORM, { E });
        l.ffn_norm                  = w(LLM_TENSOR_FFN_NORM, { E });
        attn_res_score[size_t(il)]  = w(LLM_TENSOR_ATTN_RES_SCORE, { E });
        ffn_res_score[size_t(il)]   = w(LLM_TENSOR_FFN_RES_SCORE, { E });
        if (hp.is_recr(uint32_t(il))) {
            l.wqkv       = w(LLM_TENSOR_ATTN_QKV, { E, 3 * Di });
            l.wq_gate    = w(LLM_TENSOR_ATTN_GATE, { E, Di });
            l.ssm_conv1d = w(LLM_TENSOR_SSM_CONV1D, { Kc, 3 * Di });
            l.ssm_dt_b   = w(LLM_TENSOR_SSM_DT, { Hv }, "bias");
            l.ssm_a      = w(LLM_TENSOR_SSM_A, { Hv }, nullptr);
            l.ssm_alpha  = w(LLM_TENSOR_SSM_ALPHA, { E, Hv });
            l.ssm_beta   = w(LLM_TENSOR_SSM_BETA, { E, Hv });
            l.ssm_norm   = w(LLM_TENSOR_SSM_NORM, { Dk });
            l.ssm_out    = w(LLM_TENSOR_SSM_OUT, { Di, E });
        } else {
            create_tensor_qkv(l, il, E, Nq * hd, hp.n_embd_k_gqa(uint32_t(il)), hp.n_embd_v_gqa(uint32_t(il)), 0);
            l.wo          = w(LLM_TENSOR_ATTN_OUTPUT, { Nq * hd, E });
            l.attn_q_norm = w(LLM_TENSOR_ATTN_Q_NORM, { hd, Nq });
            l.attn_gate   = w(LLM_TENSOR_ATTN_GATE, { E, Nq });
        }
        if (uint32_t(il) < hp.n_layer_dense_lead) {
            l.ffn_gate = w(LLM_TENSOR_FFN_GATE, { E, F });
            l.ffn_up   = w(LLM_TENSOR_FFN_UP, { E, F });
            l.ffn_down = w(LLM_TENSOR_FFN_DOWN, { F, E });
        } else {
            const int64_t Fx  = hp.n_ff_exp(uint32_t(il));
            l.ffn_gate_inp    = w(LLM_TENSOR_FFN_GATE_INP, { E, X });
            l.ffn_exp_probs_b = w(LLM_TENSOR_EXP_PROBS_B, { X }, "bias");
            l.ffn_latent_down = w(LLM_TENSOR_FFN_LATENT_DOWN, { E, Lt });
            l.ffn_latent_up   = w(LLM_TENSOR_FFN_LATENT_UP, { Lt, E });
            l.ffn_gate_exps   = w(LLM_TENSOR_FFN_GATE_EXPS, { Lt, Fx, X });
            l.ffn_up_exps     = w(LLM_TENSOR_FFN_UP_EXPS, { Lt, Fx, X });
            l.ffn_down_exps   = w(LLM_TENSOR_FFN_DOWN_EXPS, { Fx, Lt, X });
        }
    }
}

llm_graph_context * rodiv_model_zonos3::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<zonos3_graph>(params).release();
}
