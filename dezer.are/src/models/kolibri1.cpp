// Kolibri-1's hyper-parameters, tensors and graph. Every key is required;
// a file without a window or with other than one shared expert is refused
// before any tensor is made.
#include "models/kolibri1.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>
#include <stdexcept>

// Loads a decoder whose layers share one shape and builds its compute graph. load_arch_hparams
// fills hparams, load_arch_tensors sizes the tensors from those values and the graph constructor
// reads both, so they must run in that order and agree on widths. In a layer, data passes through
// rotated or unrotated attention, a norm and a residual add, then through routed experts and the
// shared expert side by side, whose sum is normed and added back. Each layer's output feeds the
// next, and build_rms_head ends the chain.
void rodiv_model_kolibri1::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    // The graph has no branch for a missing window or shared expert: it asks for the window cache
    // pair and runs exactly one shared block of width n_ff_shexp per layer, so other settings have
    // to stop here.
    if (hp.n_swa == 0 || hp.n_expert_shared != 1 || hp.n_ff_shexp == 0) {
        throw std::runtime_error("Kolibri-1: invalid sliding window or shared expert configuration");
    }
    hp.swa_type = RODIV_SWA_TYPE_STANDARD;
    ml.get_key_or_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers, hp.n_layer_all);
    // The graph calls build_rope on window and full layers alike, so the choice rests on these
    // flags: a pattern of 1, 1, 1, 0 gives rope_layers 1, 1, 1, 0, and the fourth layer is not
    // rotated.
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        hp.rope_layers[il] = hp.swa_layers[il] != 0 ? 1 : 0;
    }
    hp.rope_freq_base_train_swa  = hp.rope_freq_base_train;
    hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
    type                         = llm_type_by_name(hp.n_layer() == 50 ? "78B.A3.5B" : "?B");
}

void rodiv_model_kolibri1::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    // The graph splits queries, keys and values by the one head width hd, and wo takes n_q inputs
    // worked out from the key width, so values of another width would not fit.
    RODIV_LOAD_CHECK(hparams.n_embd_head_v == hparams.n_embd_head_k);
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t hk      = hp.n_embd_head_k;
    // Head counts come from layer 0 both here and in the graph; the two must change together if
    // layers are ever to differ.
    const int64_t n_q     = hk * hp.n_head(0);
    if (hp.n_expert == 0 || hp.n_expert_used(0) == 0) {
        throw std::runtime_error("Kolibri-1: every layer routes experts, so n_expert and n_expert_used must be > 0");
    }
    const int64_t x = hp.n_expert, e = hp.n_ff_exp(0), s = hp.n_ff_shexp;

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l  = layers[il];
        const int     i  = int(il);
        l.attn_norm      = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
        l.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", i), { n_embd }, 0);
        create_tensor_qkv(l, i, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo              = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_q, n_embd }, 0);
        l.attn_q_norm     = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { hk }, 0);
        l.attn_k_norm     = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { hk }, 0);
        l.ffn_norm        = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
        l.ffn_post_norm   = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM, "weight", i), { n_embd }, 0);
        l.ffn_gate_inp    = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, x }, 0);
        l.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", i), { x }, 0);
        l.ffn_gate_exps   = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, e, x }, 0);
        l.ffn_up_exps     = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, e, x }, 0);
        l.ffn_down_exps   = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { e, n_embd, x }, 0);
        l.ffn_gate_shexp  = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", i), { n_embd, s }, 0);
        l.ffn_up_shexp    = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", i), { n_embd, s }, 0);
        l.ffn_down_shexp  = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i), { s, n_embd }, 0);
    }
}

struct rodiv_model_kolibri1::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t hd          = hparams.n_embd_head_k;  // (checked at load)
        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv_iswa();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        const float   kq_scale    = 1.0f / sqrtf(float(hd));
        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer  = model.layers[size_t(il)];
            const int64_t       n_used = hparams.n_expert_used(uint32_t(il));
            dade_tensor *       x      = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(x, "attn_norm", il);
            llm_graph_qkv qkv = build_qkv(layer, x, hd, hparams.n_head(0), hparams.n_head_kv(0), il);
            // The norm has to precede the rotation: its learned weights differ per element while
            // the rotation mixes pairs of elements, so swapping the steps gives other values.
            qkv.q             = build_norm(qkv.q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(qkv.q, "Qcur_normed", il);
            qkv.k = build_norm(qkv.k, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(qkv.k, "Kcur_normed", il);
            qkv.q = build_rope(qkv.q, inp_pos, il);
            cb(qkv.q, "Qcur_rope", il);
            qkv.k = build_rope(qkv.k, inp_pos, il);
            cb(qkv.k, "Kcur_rope", il);
            dade_tensor * a = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, qkv.q, qkv.k, qkv.v, nullptr,
                                         nullptr, nullptr, kq_scale, il);
            cb(a, "attn_out", il);
            a = build_norm(a, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(a, "attn_post_norm", il);
            // Rows without a requested output are dropped only after the last attention, which
            // still needs the keys and values of the whole micro-batch. Both a and inpL are cut,
            // or the add below would meet different row counts: with 512 tokens and one output,
            // each goes from 512 rows to 1.
            if (il == int(n_layer) - 1) {
                a    = dade_get_rows(ctx0, a, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, a, inpL);
            cb(ffn_inp, "ffn_inp", il);
            dade_tensor * y = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(y, "ffn_norm", il);
            // chosen by the biased raw logits; weighted by the gating of the unbiased ones
            dade_tensor * logits = build_lora_mm(layer.ffn_gate_inp, y);
            cb(logits, "ffn_moe_logits", il);
            dade_tensor * biased = dade_add(ctx0, logits, layer.ffn_exp_probs_b);
            cb(biased, "ffn_moe_logits_biased", il);
            // Picks the indices of the n_used largest biased logits. With logits 2.0, 1.5, 1.0,
            // biases 0, -1, 0 and n_used 2, the biased values are 2.0, 0.5, 1.0, so experts 0 and
            // 2 are chosen, yet their weights come from the unbiased 2.0 and 1.0.
            dade_tensor * selected = dade_argsort_top_k(ctx0, biased, int(n_used));
            cb(selected, "ffn_moe_topk", il);
            // The bias argument after the down tensors is null because the bias has already acted
            // through selected; the ready-made logits and selected go in as the last arguments so
            // that routing is not worked out again from the biased values.
            dade_tensor * f = build_moe_ffn(y, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps,
                                            layer.ffn_down_exps, nullptr, n_expert, n_used, LLM_FFN_SILU,
                                            hparams.expert_weights_norm, 1.0f,
                                            rodiv_expert_gating_func_type(hparams.expert_gating_func), il, nullptr,
                                            nullptr, nullptr, nullptr, logits, nullptr, selected);
            cb(f, "ffn_moe_out", il);
            dade_tensor * s = build_ffn(y, layer.ffn_up_shexp, nullptr, nullptr, layer.ffn_gate_shexp, nullptr,
                                        nullptr, layer.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU,
                                        LLM_FFN_PAR, il);
            cb(s, "ffn_shexp_out", il);
            // One norm covers the sum of both blocks, so neither is scaled by itself. The residual
            // is ffn_inp, which already holds the attention result.
            f    = build_norm(dade_add(ctx0, f, s), layer.ffn_post_norm, nullptr, LLM_NORM_RMS, il);
            inpL = build_cvec(dade_add(ctx0, f, ffn_inp), il);
            cb(inpL, "l_out", il);
        }
        build_rms_head(inpL);
    }
};

// release() hands the new graph over as a raw pointer, so the caller owns it and must delete it.
llm_graph_context * rodiv_model_kolibri1::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
