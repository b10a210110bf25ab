// MiniMax-M2: routed experts (selection bias, weights normalised) in every
// layer; Q and K are normalised across all their heads at once, then split
// into heads and rotated.
#include "models/minimax.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"

#include <cmath>

// Reads the hyperparameters, creates the weight tensors and lays out the compute graph of one
// decoder. load_arch_hparams has to run first, because load_arch_tensors takes its shapes from
// hparams; build_arch_graph then relies on both. The graph is built whole in the constructor of
// minimax_m2_graph: the embeddings pass through attention and experts layer by layer, each adding
// to the residual stream, and end as logits in res. Tensor shapes and the graph's reshapes must
// agree, so a change on one side needs its match on the other.
void rodiv_model_minimax_m2::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, true);
    // a file without the key gets softmax gating: kind 0 names no gating
    // the expert block could run
    hp.expert_gating_func = RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX;
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func, false);
    // Any layer count but 62 leaves type at 0 and does not fail the load.
    type = hp.n_layer() == 62 ? llm_type_by_name("230B.A10B") : 0;
}

// Fills the model-wide tensors, then one rodiv_layer per index. layers must already hold n_layer()
// entries, since they are indexed here and not appended.
void rodiv_model_minimax_m2::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    // The graph splits Q, K and V with a single head size, so key and value heads of different
    // sizes are turned away before a tensor is created.
    RODIV_LOAD_CHECK(hparams.n_embd_head_v == hparams.n_embd_head_k);
    const int64_t n_embd  = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t hd      = hparams.n_embd_head_k;
    const int64_t n_ff    = hparams.n_ff(0);
    const int64_t E       = hparams.n_expert;

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    for (int il = 0; il < int(hparams.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        // Width of all query heads together, which need not equal n_embd: 48 heads of 64 give
        // 3072, and wo maps that back to n_embd.
        const int64_t q = hd * hparams.n_head(uint32_t(il));
        // The V width is passed for K as well, which the equal head sizes checked above allow.
        create_tensor_qkv(l, il, n_embd, q, hparams.n_embd_v_gqa(uint32_t(il)), hparams.n_embd_v_gqa(uint32_t(il)), 0);
        l.wo              = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { q, n_embd }, 0);
        l.attn_norm       = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        // As wide as all heads together, because the norm runs before the reshape; a norm per head
        // would hold hd weights.
        l.attn_q_norm     = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { q }, 0);
        l.attn_k_norm     = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il),
                                          { int64_t(hparams.n_embd_k_gqa(uint32_t(il))) }, 0);
        l.ffn_norm        = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate_inp    = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, E }, 0);
        l.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", il), { E }, 0);
        // The experts of a layer are stacked along the last dimension, so one tensor holds E
        // matrices.
        l.ffn_gate_exps   = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, n_ff, E }, 0);
        l.ffn_down_exps   = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { n_ff, n_embd, E }, 0);
        l.ffn_up_exps     = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, n_ff, E }, 0);
    }
}

namespace {

struct minimax_m2_graph : llm_graph_context {
    explicit minimax_m2_graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK_AS(n_embd_head == int64_t(hparams.n_embd_head_k), "n_embd_head == hparams.n_embd_head_k()");
        // Keeps the dot products from growing with the head size: 64 gives 1/8.
        const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

        dade_tensor * inpL     = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos  = build_inp_pos();
        auto *        inp_attn = build_attn_inp_kv();
        dade_tensor * out_ids  = build_inp_out_ids();

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & l = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;

            dade_tensor * cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);

            const int64_t n_head = hparams.n_head(uint32_t(il)), n_head_kv = hparams.n_head_kv(uint32_t(il));
            dade_tensor * Q      = build_lora_mm(l.wq, cur, l.wq_s);
            dade_tensor * K      = build_lora_mm(l.wk, cur, l.wk_s);
            dade_tensor * V      = build_lora_mm(l.wv, cur, l.wv_s);
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(V, "Vcur", il);
            // over the full width, before the split into heads
            Q = build_norm(Q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(Q, "Qcur_normed", il);
            K = build_norm(K, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(K, "Kcur_normed", il);
            // From [size * heads, tokens] to [size, heads, tokens]; K and V use n_head_kv, which
            // may be smaller than n_head.
            Q = dade_reshape_3d(ctx0, Q, n_embd_head, n_head, n_tokens);
            K = dade_reshape_3d(ctx0, K, n_embd_head, n_head_kv, n_tokens);
            V = dade_reshape_3d(ctx0, V, n_embd_head, n_head_kv, n_tokens);
            // RoPE puts the position into Q and K alone; V is left unrotated.
            Q = build_rope(Q, inp_pos, il);
            K = build_rope(K, inp_pos, il);
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(V, "Vcur", il);
            cur = build_attn(inp_attn, l.wo, nullptr, l.wo_s, Q, K, V, nullptr, nullptr, nullptr, kq_scale, il);
            // After the last attention only the rows picked by out_ids are needed, so the others
            // are dropped before the experts run. cur and inpL are cut alike, or the sum below
            // would not match in shape. A null out_ids keeps every row.
            if (il == int(n_layer) - 1 && out_ids) {
                cur  = dade_get_rows(ctx0, cur, out_ids);
                inpL = dade_get_rows(ctx0, inpL, out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);

            cur = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_moe_ffn(cur, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                l.ffn_exp_probs_b, hparams.n_expert, hparams.n_expert_used(uint32_t(il)),
                                LLM_FFN_SILU, true, hparams.expert_weights_scale,
                                rodiv_expert_gating_func_type(hparams.expert_gating_func), il);
            cb(cur, "ffn_moe_out", il);
            cur = dade_add(ctx0, cur, ffn_inp);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        // Expanding from the logits pulls in the nodes they depend on; a node they do not reach
        // would need an expand of its own.
        dade_build_forward_expand(gf, cur);
    }
};

}  // namespace

llm_graph_context * rodiv_model_minimax_m2::build_arch_graph(const llm_graph_params & params) const {
    // Construction builds the graph, so the object is complete on return. It comes from plain new,
    // and nothing here deletes it.
    return new minimax_m2_graph(params);
}
