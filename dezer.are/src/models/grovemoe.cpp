// GroveMoE's hyper-parameters, tensors and graph. The expert counts are
// checked before any width is derived from them: an expert width of 0
// falls back to n_ff / n_expert_used, and the chunk count is n_expert /
// experts_per_group, which must divide exactly or the last routed experts
// would map to a chunk expert that does not exist.
#include "models/grovemoe.h"

#include "models/exaone.h"
#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

// Loads a GroveMoE model and builds a decoder whose layers run attention, then the routed experts,
// then the smaller chunk experts on what the routed ones produced. Loading the tensors also
// completes hparams, by writing back a chunk width the file left out, so it must follow
// load_arch_hparams. The loader and the graph each derive the chunk count from n_expert and
// n_group_experts, and the two must agree, because that count is the last dimension of the chunk
// tensors.
void rodiv_model_grovemoe::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key(LLM_KV_EXPERT_CHUNK_FEED_FORWARD_LENGTH, hp.n_ff_chexp, false);
    ml.get_key(LLM_KV_EXPERT_GROUP_SCALE, hp.expert_group_scale);
    ml.get_key(LLM_KV_EXPERTS_PER_GROUP, hp.n_group_experts);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    type = llm_type_by_name(hp.n_layer() == 48 ? "30B.A3B" : "?B");
}

// Each check stands before the division that relies on it: the group size before the remainder and
// the chunk count, the used count before the expert width.
void rodiv_model_grovemoe::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    auto & hp = hparams;
    rodiv_exaone_head(*this);  // the same head: "output", or the token table again
    if (hp.n_expert == 0) {
        throw std::runtime_error("n_expert must be > 0 for GROVEMOE");
    }
    if (hp.n_expert_used(0) == 0) {
        throw std::runtime_error("n_expert_used must be > 0 for GROVEMOE");
    }
    if (hp.n_group_experts == 0) {
        throw std::runtime_error("n_group_experts must be > 0 for GROVEMOE");
    }
    // With 64 experts in groups of 2 there are 32 chunk experts. Groups of 3 would give 64 / 3 =
    // 21 chunks, numbered 0 to 20, while expert 63 would belong to chunk 21.
    if (hp.n_expert % hp.n_group_experts != 0) {
        throw std::runtime_error("grovemoe: n_expert " + std::to_string(hp.n_expert) +
                                 " is not a multiple of experts_per_group " + std::to_string(hp.n_group_experts));
    }
    const int64_t n_embd   = hp.n_embd;
    // The joint width of the heads need not equal n_embd, which is why the output matrix below
    // maps n_q back to n_embd.
    const int64_t n_q      = int64_t(hp.n_embd_head_k) * hp.n_head(0);
    const int64_t x        = hp.n_expert;
    const int64_t n_chunk  = x / hp.n_group_experts;
    // The fallback is an integer division: n_ff 12288 over 8 used experts gives 1536, but n_ff 6
    // over 8 gives 0, which the check below refuses.
    const int64_t n_ff_exp = hp.n_ff_exp(0) != 0 ? int64_t(hp.n_ff_exp(0)) : hp.n_ff(0) / hp.n_expert_used(0);
    // The fallback, one head's width, goes into hparams and not just into a local, so later
    // readers of n_ff_chexp see the width the tensors were created with.
    if (hp.n_ff_chexp == 0) {
        hp.n_ff_chexp = hp.n_embd_head_k;
    }
    const int64_t n_ff_ch = hp.n_ff_chexp;
    if (n_ff_exp == 0) {
        throw std::runtime_error("grovemoe: the expert width is 0 (feed_forward_length " + std::to_string(hp.n_ff(0)) +
                                 " over " + std::to_string(hp.n_expert_used(0)) + " used experts)");
    }

    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l = layers[il];
        const int     i = int(il);
        l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
        create_tensor_qkv(l, i, n_embd, n_q, hp.n_embd_v_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo              = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_q, n_embd }, 0);
        // The Q and K norms are one head wide, so a single set of weights serves all heads of the
        // layer.
        l.attn_k_norm     = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { int64_t(hp.n_embd_head_k) }, 0);
        l.attn_q_norm     = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { int64_t(hp.n_embd_head_k) }, 0);
        l.ffn_norm        = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
        l.ffn_gate_inp    = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, x }, 0);
        l.ffn_gate_exps   = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, n_ff_exp, x }, 0);
        l.ffn_down_exps   = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { n_ff_exp, n_embd, x }, 0);
        l.ffn_up_exps     = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, n_ff_exp, x }, 0);
        // The chunk tensors hold n_chunk experts where the routed ones hold x; the router matrix
        // has no chunk twin, since both stages share its logits.
        l.ffn_gate_chexps = create_tensor(tn(LLM_TENSOR_FFN_GATE_CHEXPS, "weight", i), { n_embd, n_ff_ch, n_chunk }, 0);
        l.ffn_down_chexps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_CHEXPS, "weight", i), { n_ff_ch, n_embd, n_chunk }, 0);
        l.ffn_up_chexps   = create_tensor(tn(LLM_TENSOR_FFN_UP_CHEXPS, "weight", i), { n_embd, n_ff_ch, n_chunk }, 0);
    }
}

struct rodiv_model_grovemoe::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_k;  // (checked at load)
        // The division is exact, as the loader has refused any remainder.
        const int64_t n_chunk     = int64_t(hparams.n_expert / hparams.n_group_experts);
        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        // The usual 1/sqrt(head width): heads of 128 give about 0.088.
        const float   kq_scale    = 1.0f / sqrtf(float(n_embd_head));
        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            dade_tensor *       cur   = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(0), hparams.n_head_kv(0), il);
            // Normalising must precede the rotation. The norm weighs each dimension separately
            // while the rotation mixes them in pairs, so swapping the two steps would change the
            // result.
            qkv.q             = build_norm(qkv.q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(qkv.q, "Qcur_normed", il);
            qkv.q = build_rope(qkv.q, inp_pos, il);
            qkv.k = build_norm(qkv.k, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(qkv.k, "Kcur_normed", il);
            qkv.k = build_rope(qkv.k, inp_pos, il);
            cb(qkv.q, "Qcur", il);
            cb(qkv.k, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr, nullptr,
                             kq_scale, il);
            // The cut to the wanted rows comes before the router logits are computed, so the
            // logits, the routed output and the residual all have the same row count in the last
            // layer.
            if (il == int(n_layer) - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // The router runs here, outside build_moe_ffn, so that one set of logits can steer
            // both expert stages. Both calls therefore pass a null router matrix and hand the
            // logits in as the last argument.
            dade_tensor * logits = build_lora_mm(layer.ffn_gate_inp, cur, nullptr);
            cb(logits, "ffn_moe_logits", il);
            const int64_t used = hparams.n_expert_used(uint32_t(il));
            dade_tensor * moe  = build_moe_ffn(cur, nullptr, layer.ffn_up_exps, layer.ffn_gate_exps,
                                               layer.ffn_down_exps, nullptr, n_expert, used, LLM_FFN_SILU, true,
                                               hparams.expert_weights_scale, RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, il,
                                               nullptr, nullptr, nullptr, nullptr, logits);
            cb(moe, "ffn_moe_out", il);
            // The input is the routed output, not the normed input the routed experts read. The
            // logits still hold n_expert values per token although only n_chunk experts exist
            // here. The used count is capped because no more chunk experts can be chosen than
            // there are: 8 used with 4 chunks becomes 4.
            dade_tensor * adj = build_moe_ffn(moe, nullptr, layer.ffn_up_chexps, layer.ffn_gate_chexps,
                                              layer.ffn_down_chexps, nullptr, n_chunk, std::min(used, n_chunk),
                                              LLM_FFN_SILU, true, hparams.expert_weights_scale,
                                              RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, il, nullptr, nullptr, nullptr,
                                              nullptr, logits);
            cb(adj, "ffn_adj_moe_out", il);
            // The chunk result is a scaled correction on top of the routed output. With a group
            // scale of 0.05, a routed value of 2 and a chunk value of 4 give 2.2.
            cur = dade_add(ctx0, moe, dade_scale(ctx0, adj, hparams.expert_group_scale));
            cb(cur, "ffn_final_moe_out", il);
            cur = build_cvec(dade_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // Stored before the output matrix is applied, so the embeddings are the normed states and
        // not logits.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

llm_graph_context * rodiv_model_grovemoe::build_arch_graph(const llm_graph_params & params) const {
    // Ownership passes to the caller with the raw pointer.
    return std::make_unique<graph>(params).release();
}
