// jais: no rotation; the scores are scaled by 1/head (not its root) and the
// soft-max adds each head's ALiBi slope times the negative distances.
#include "models/jais.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <memory>

// Loads a decoder with fused Q/K/V and builds its graph. The hyper-parameters come first because
// they size the tensors; the graph's constructor then reads those tensors from the model and its
// layers and does the whole build, from token embedding to logits. The block helper creates the
// tensors jais2 has as well, while the fused projection and the gate are added by the loader here.
void rodiv_model_jais::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    // The false makes the key optional: a file without it keeps the value already in hparams.
    ml.get_key(LLM_KV_ATTENTION_MAX_ALIBI_BIAS, hparams.f_max_alibi_bias, false);
    const uint32_t n = hparams.n_layer();
    type             = llm_type_by_name(n == 24 ? "1.3B" : n == 40 ? "13B" : "?B");
}

void rodiv_model_jais::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto & hp = hparams;
    // The graph hands build_qkv one head size, n_embd_head_k, and n_qkv below counts the value
    // width for the keys too, so both head sizes must agree.
    RODIV_LOAD_CHECK(hp.n_embd_head_v == hp.n_embd_head_k);
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_ff    = hp.n_ff(0);
    // Output width of the fused projection: full-width queries plus keys and values at the grouped
    // width. With n_embd 2048 and as many key/value heads as query heads it is 2048 + 2 * 2048 =
    // 6144.
    const int64_t n_qkv   = n_embd + 2 * int64_t(hp.n_embd_v_gqa(0));

    tok_embd      = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm   = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output_norm_b = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "bias"), { n_embd }, 0);
    output        = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l = layers[il];
        const int     i = int(il);
        rodiv_jais_block_tensors(*this, l, i, n_embd);
        l.wqkv       = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", i), { n_embd, n_qkv }, 0);
        l.bqkv       = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "bias", i), { n_qkv }, 0);
        l.ffn_gate   = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
        l.ffn_gate_b = create_tensor(tn(LLM_TENSOR_FFN_GATE, "bias", i), { n_ff }, 0);
    }
}

// n_q is the width of all query heads together, which the output projection brings back to n_embd.
// jais passes n_embd itself, jais2 its head size times its head count. Layer 0's feed-forward
// width serves every layer.
void rodiv_jais_block_tensors(rodiv_model_base & m, rodiv_layer & l, int il, int64_t n_q) {
    const int64_t n_embd = m.hparams.n_embd;
    const int64_t n_ff   = m.hparams.n_ff(0);
    l.attn_norm          = m.create_tensor(m.tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
    l.attn_norm_b        = m.create_tensor(m.tn(LLM_TENSOR_ATTN_NORM, "bias", il), { n_embd }, 0);
    l.wo                 = m.create_tensor(m.tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_q, n_embd }, 0);
    l.bo                 = m.create_tensor(m.tn(LLM_TENSOR_ATTN_OUTPUT, "bias", il), { n_embd }, 0);
    l.ffn_norm           = m.create_tensor(m.tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
    l.ffn_norm_b         = m.create_tensor(m.tn(LLM_TENSOR_FFN_NORM, "bias", il), { n_embd }, 0);
    l.ffn_up             = m.create_tensor(m.tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
    l.ffn_up_b           = m.create_tensor(m.tn(LLM_TENSOR_FFN_UP, "bias", il), { n_ff }, 0);
    l.ffn_down           = m.create_tensor(m.tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
    l.ffn_down_b         = m.create_tensor(m.tn(LLM_TENSOR_FFN_DOWN, "bias", il), { n_embd }, 0);
}

struct rodiv_model_jais::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_k;  // (checked at load)
        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        auto *        inp_attn    = build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            dade_tensor *       cur   = build_norm(inpL, layer.attn_norm, layer.attn_norm_b, LLM_NORM, il);
            cb(cur, "attn_norm", il);
            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(0), hparams.n_head_kv(0), il);
            // A head of 64 gives a scale of 1/64, where the root would give 1/8.
            cur = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr, nullptr,
                             1.0f / float(n_embd_head), il);
            // Only the rows whose output is wanted go on past the last attention. The cut waits
            // until here because attention needs the keys and values of the other tokens too, and
            // it takes cur and inpL by the same ids so that the residual add below still pairs
            // matching rows.
            if (il == int(n_layer) - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, layer.ffn_norm_b, LLM_NORM, il);
            cb(cur, "ffn_norm", il);
            cur = build_ffn(cur, layer.ffn_up, layer.ffn_up_b, layer.ffn_up_s, layer.ffn_gate, layer.ffn_gate_b,
                            layer.ffn_gate_s, layer.ffn_down, layer.ffn_down_b, layer.ffn_down_s, nullptr,
                            LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            cur = build_cvec(dade_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        dade_tensor * cur = build_norm(inpL, model.output_norm, model.output_norm_b, LLM_NORM, -1);
        cb(cur, "result_norm", -1);
        // Stored before cur is replaced by the logits, so the embeddings are the normed hidden
        // state.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

// release() passes ownership of the finished graph context to the caller.
llm_graph_context * rodiv_model_jais::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
