// DBRX: layer norms, one fused Q/K/V clamped to the file's bound when it
// is above 0, and every layer soft-max routed with the chosen weights
// renormalised; the head is required. Zero experts are refused before any
// tensor is made.
#include "models/deepseek.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>
#include <stdexcept>

void rodiv_model_dbrx::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps);
    ml.get_key(LLM_KV_ATTENTION_CLAMP_KQV, hp.f_clamp_kqv);
    // The label depends on depth alone: 40 layers give "16x12B", any other count "?B".
    type = llm_type_by_name(hp.n_layer() == 40 ? "16x12B" : "?B");
}

void rodiv_model_dbrx::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const auto & hp = hparams;
    // The expert count becomes a dimension of the router and of every expert tensor below, so zero
    // would leave them empty.
    if (hp.n_expert == 0) {
        throw std::runtime_error("DBRX model cannot have zero experts");
    }
    // At least one expert has to be chosen, or there would be no weights to renormalise.
    if (hp.n_expert_used(0) == 0) {
        throw std::runtime_error("n_expert_used must be > 0");
    }
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Layer 0's feed-forward width sizes the experts of every layer.
    const int64_t n_ff    = hp.n_ff(0);
    const int64_t x       = hp.n_expert;

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l = layers[il];
        const int     i = int(il);
        l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
        // The output holds the query, key and value side by side. With n_embd 6144 and 8 key/value
        // heads of 128, that is 6144 + 2 * 1024 = 8192. Counting the key at the value's width
        // relies on equal head sizes.
        l.wqkv = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", i), { n_embd, n_embd + 2 * int64_t(hp.n_embd_v_gqa(0)) },
                               0);
        l.wo            = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_embd, n_embd }, 0);
        // Despite its name, this norm is not applied to the attention output alone: the graph
        // applies it after the residual add, as the norm in front of the experts.
        l.attn_out_norm = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT_NORM, "weight", i), { n_embd }, 0);
        // The router yields one score per expert for each token; the three tensors after it stack
        // the experts along their last dimension.
        l.ffn_gate_inp  = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, x }, 0);
        l.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, n_ff, x }, 0);
        l.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { n_ff, n_embd, x }, 0);
        l.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, n_ff, x }, 0);
    }
}

struct rodiv_model_dbrx::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_k;  // (checked at load)
        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        // Attention scores are scaled by the inverse root of the head size: 128 gives about 0.088.
        const float   kq_scale    = 1.0f / sqrtf(float(n_embd_head));
        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            dade_tensor *       cur   = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM, il);
            cb(cur, "attn_norm", il);
            // (the fused projection is clamped inside when the bound is above 0)
            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(0), hparams.n_head_kv(0), il);
            // Only the query and key are rotated, since position matters to the scores and not to
            // the values. The clamp has already been applied by this point, so it bounds the
            // unrotated projections.
            qkv.q             = build_rope(qkv.q, inp_pos, il);
            qkv.k             = build_rope(qkv.k, inp_pos, il);
            cb(qkv.q, "Qcur", il);
            cb(qkv.k, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr, nullptr,
                             kq_scale, il);
            // Rows are dropped only after the last attention, because every token's key and value
            // must still reach the cache. Both cur and inpL are cut, or the residual add below
            // would meet mismatched rows. With 512 tokens and one wanted output, the last expert
            // block and the head handle a single row.
            if (il == int(n_layer) - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.attn_out_norm, nullptr, LLM_NORM, il);
            cb(cur, "attn_out_norm", il);
            // The expert tensors go in as up, gate, down, unlike their creation order. The true
            // flag renormalises the chosen weights: 0.4 and 0.2 become about 0.67 and 0.33 before
            // any further scale.
            cur = build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                                nullptr, n_expert, hparams.n_expert_used(uint32_t(il)), LLM_FFN_SILU, true,
                                hparams.expert_weights_scale, RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, il);
            cb(cur, "ffn_moe_out", il);
            // The residual is the sum from before the norm, not the normed input the experts saw.
            cur = dade_add(ctx0, cur, ffn_inp);
            cb(cur, "ffn_out", il);
            // The control vector is applied after the residual, so the next layer takes the
            // adjusted state as its input.
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM, -1);
        cb(cur, "result_norm", -1);
        // The embedding result is taken after the final norm and before the head, as cur is reused
        // for the logits next.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        // Expanding from the logits pulls in everything they depend on, the embedding result
        // included.
        dade_build_forward_expand(gf, cur);
    }
};

llm_graph_context * rodiv_model_dbrx::build_arch_graph(const llm_graph_params & params) const {
    // Ownership passes to the caller through the base pointer; should the constructor throw,
    // nothing is handed out.
    return std::make_unique<graph>(params).release();
}
