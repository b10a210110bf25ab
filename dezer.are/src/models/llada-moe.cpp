// LLaDA-MoE: LLaDA's bidirectional pass without a cache, each Q and K head
// RMS-normalised with its own weight before RoPE, and a soft-max router over
// experts whose weights are used as they are. The expert width is the
// file's, or n_ff shared among the experts used; a file without experts,
// with none used or with a width that comes to 0 is refused at load.
#include "models/llada.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>
#include <stdexcept>

// A LLaDA-MoE file is turned into a graph in three steps: hyperparameters, then tensors whose
// expert shapes depend on a width derived here, then the layers. The width is worked out once,
// from layer 0, and used for the expert tensors of all layers. Each layer adds attention and then
// the experts' output to the residual stream inpL. The same graph type serves two entry points,
// the model's own build method and a free function that lets the caller choose whether expert
// weights are renormalised.
int64_t rodiv_llada_moe_expert_width(uint32_t n_ff_exp, uint32_t n_ff, uint32_t n_expert_used) {
    if (n_ff_exp != 0) {
        return n_ff_exp;
    }
    // The division rounds down: 8192 over 3 experts gives 2730, and 4 over 8 gives 0. A count of 0
    // returns 0 instead of dividing by it, and the loader turns a width of 0 into an error.
    return n_expert_used != 0 ? int64_t(n_ff / n_expert_used) : 0;
}

void rodiv_model_llada_moe::load_arch_hparams(rodiv_model_loader & ml) {
    // The key is optional and may be a single value or one per layer. A width of 0 for layer 0
    // selects the shared n_ff instead.
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
    // The graph below takes the attention input without a cache, so causal attention has to be off
    // for the context to match it.
    hparams.causal_attn = false;
    type                = llm_type_by_name(hparams.n_layer() == 16 ? "A1.7B" : "?B");
}

void rodiv_model_llada_moe::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const auto &  hp       = hparams;
    const int64_t n_embd   = hp.n_embd;
    const int64_t n_vocab  = vocab.n_tokens();
    const int64_t n_expert = hp.n_expert;

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    // The output matrix is required here; there is no fallback to the token embedding as in the
    // dense model.
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    if (n_expert == 0) {
        throw std::runtime_error("n_expert must be > 0 for llada-moe");
    }
    // The width check further down does not cover this case: with a non-zero expert width in the
    // file, rodiv_llada_moe_expert_width returns it without looking at the number of experts used.
    if (hp.n_expert_used(0) == 0) {
        throw std::runtime_error("n_expert_used must be > 0 for llada-moe");
    }
    const int64_t w = rodiv_llada_moe_expert_width(hp.n_ff_exp(0), hp.n_ff(0), hp.n_expert_used(0));
    if (w <= 0) {
        throw std::runtime_error("llada-moe: the expert width comes to 0 (expert_feed_forward_length 0, "
                                 "feed_forward_length " + std::to_string(hp.n_ff(0)) + " over " +
                                 std::to_string(hp.n_expert_used(0)) + " experts used)");
    }
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l = layers[il];
        l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        // Queries take the full n_embd, and the output matrix below is square, so head count times
        // head size has to equal n_embd.
        create_tensor_qkv(l, int(il), n_embd, n_embd, hp.n_embd_v_gqa(il), hp.n_embd_v_gqa(il), 0);
        l.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        // The norm weights are one head long, so all heads of a layer share them.
        l.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { int64_t(hp.n_embd_head_k) }, 0);
        l.attn_k_norm = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { int64_t(hp.n_embd_head_k) }, 0);
        l.ffn_norm    = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate_inp  = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, n_expert }, 0);
        // The last dimension is the expert index. Gate and up share one shape, from n_embd to w,
        // while down maps w back to n_embd.
        l.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, w, n_expert }, 0);
        l.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { w, n_embd, n_expert }, 0);
        l.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, w, n_expert }, 0);
    }
}

struct rodiv_model_llada_moe::graph : llm_graph_context {
    // norm_w: the chosen experts' weights renormalised (RND1's), else as the
    // soft-max gives them (LLaDA-MoE's)
    explicit graph(const llm_graph_params & params, bool norm_w = false) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        // One head size serves the value reshape, the attention scale and RoPE, which therefore
        // turns the whole head.
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_rot));

        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_no_cache();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        const float   kq_scale    = 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(uint32_t(il)),
                                          hparams.n_head_kv(uint32_t(il)), il);
            // The learned weight scales single elements of a head, and RoPE mixes elements in
            // pairs, so normalising after the rotation would give different queries and keys.
            dade_tensor * Q   = build_norm(qkv.q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(Q, "Qcur_normed", il);
            dade_tensor * K = build_norm(qkv.k, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(K, "Kcur_normed", il);
            Q = build_rope(Q, inp_pos, il);
            K = build_rope(K, inp_pos, il);
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(qkv.v, "Vcur", il);

            cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr,
                             kq_scale, il);

            // The last layer's attention has already used all tokens, so only the requested rows
            // need the expert block. Both operands of the sum below are cut alike.
            if (il == int(n_layer) - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);

            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // Up comes before gate in this call. The two have equal shapes, so a swap would pass
            // any shape check and still change the result.
            cur = build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                                nullptr, n_expert, hparams.n_expert_used(uint32_t(il)), LLM_FFN_SILU, norm_w,
                                hparams.expert_weights_scale, RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, il);
            cb(cur, "ffn_moe_out", il);
            cur = dade_add(ctx0, cur, ffn_inp);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The embedding result is the normed state, taken before the output matrix is applied.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

// norm_w keeps its default of false here, so the soft-max weights are used unchanged.
llm_graph_context * rodiv_model_llada_moe::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}

// The caller owns the returned graph, and the model in params must carry the expert and Q/K norm
// tensors that the layers read.
llm_graph_context * rodiv_new_llada_moe_graph(const llm_graph_params & params, bool norm_w) {
    return std::make_unique<rodiv_model_llada_moe::graph>(params, norm_w).release();
}
