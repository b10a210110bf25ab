// jais2: halves of each head turned, fused or separate Q/K/V with optional
// biases, the ungated squared-ReLU block; the head is the token table
// again when the file has no "output".
#include "models/jais.h"

#include "models/exaone.h"
#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

// Loads the rotary, ungated variant and builds its graph. The loader combines the head shared with
// EXAONE, the block tensors shared with jais and a Q/K/V set of its own widths. The graph's
// constructor then chains the layers through inpL, each adding its attention and its feed-forward
// output to the running sum, and leaves the normed state and the logits in res.
void rodiv_model_jais2::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    const uint32_t n = hparams.n_layer();
    type             = llm_type_by_name(n == 32 ? "8B" : n == 68 ? "70B" : "?B");
}

void rodiv_model_jais2::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const auto &  hp     = hparams;
    const int64_t n_embd = hp.n_embd;
    // Taken from the heads rather than from n_embd, so the two may differ: 32 heads of 128 give
    // 4096 whatever n_embd is. The output projection maps this width back to n_embd.
    const int64_t n_q    = int64_t(hp.n_embd_head_k) * hp.n_head(0);

    rodiv_exaone_head(*this);  // the same head: "output", or the token table again
    output_norm_b = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "bias"), { n_embd }, 0);
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l = layers[il];
        const int     i = int(il);
        rodiv_jais_block_tensors(*this, l, i, n_q);
        create_tensor_qkv(l, i, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
    }
}

struct rodiv_model_jais2::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_k;  // (checked at load)
        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        auto *        inp_attn    = build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        dade_tensor * inp_pos     = build_inp_pos();
        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            dade_tensor *       cur   = build_norm(inpL, layer.attn_norm, layer.attn_norm_b, LLM_NORM, il);
            cb(cur, "attn_norm", il);
            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(0), hparams.n_head_kv(0), il);
            // Only queries and keys are turned, and before the attention scores are taken:
            // position enters through their products, while the values stay unrotated.
            qkv.q             = build_rope(qkv.q, inp_pos, il);
            qkv.k             = build_rope(qkv.k, inp_pos, il);
            cb(qkv.q, "Qcur_rope", il);
            cb(qkv.k, "Kcur_rope", il);
            // The usual root scale: a head of 64 gives 1/8.
            cur = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr, nullptr,
                             1.0f / sqrtf(float(n_embd_head)), il);
            // Unwanted rows are dropped only after the last attention, which still needs their
            // keys and values; cur and inpL must be cut alike for the add that follows.
            if (il == int(n_layer) - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, layer.ffn_norm_b, LLM_NORM, il);
            cb(cur, "ffn_norm", il);
            // The three nulls leave the gate out, so the block is up, activation, down. The
            // squared ReLU turns -3 into 0 and 3 into 9.
            cur = build_ffn(cur, layer.ffn_up, layer.ffn_up_b, layer.ffn_up_s, nullptr, nullptr, nullptr,
                            layer.ffn_down, layer.ffn_down_b, layer.ffn_down_s, nullptr, LLM_FFN_RELU_SQR,
                            LLM_FFN_SEQ, il);
            cb(cur, "ffn_out", il);
            cur = build_cvec(dade_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        dade_tensor * cur = build_norm(inpL, model.output_norm, model.output_norm_b, LLM_NORM, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

// The caller owns the returned context, since release() gives up the unique_ptr's hold on it.
llm_graph_context * rodiv_model_jais2::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
