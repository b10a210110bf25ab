// StarCoder: the token's embedding plus the learned row of its position,
// then per layer a biased layer norm, the fused biased Q/K/V without any
// rotation, attention with the biased projection added back, a biased
// layer norm and the biased GELU block added back. The position table has
// n_ctx_train rows, so a context longer than that is refused when made.
#include "models/starcoder.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

// Builds a decoder that learns its positions from a table, and holds the loaders and graph pieces
// that other models call as free functions. The member methods are thin: loading checks the head
// sizes and passes the model to learned_position_tensors, and the graph constructor passes itself
// to learned_position_decoder. The free functions work on the model or graph they are given, so a
// change to one affects each of its callers. Within the decoder each layer ends in
// starcoder_layer_tail, whose result feeds the next layer, and starcoder_head closes the graph.
llm_type rodiv_model_starcoder_type(uint32_t n_layer) {
    // One entry per even layer count from 24 to 42: 24 is index 0 (1B), 36 is index 6 (3B), 40 is
    // index 8 (15B) and 42 is index 9 (7B).
    static const char * const k_names[] = { "1B", "?B", "?B", "?B", "?B", "?B", "3B", "?B", "15B", "7B" };
    // This test must precede the lookup: a count below 24 would wrap in the unsigned subtraction,
    // 44 would give index 10, past the ten entries, and 25 would round down to index 0 and be
    // labelled 1B.
    if (n_layer < 24 || n_layer > 42 || n_layer % 2 != 0) {
        return llm_type_by_name("?B");
    }
    return llm_type_by_name(k_names[(n_layer - 24) / 2]);
}

void rodiv_model_starcoder::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    type = rodiv_model_starcoder_type(hparams.n_layer());
}

void rodiv_model_starcoder::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    // the graph's head-size condition, refused here with the file's name
    RODIV_LOAD_CHECK(hparams.n_embd_head_v == hparams.n_embd_head_k);
    learned_position_tensors(*this, false);
}

void learned_position_tensors(rodiv_model_base & m, bool head_bias) {
    const auto &  hp      = m.hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = m.vocab.n_tokens();
    const int     opt     = m.TENSOR_NOT_REQUIRED;

    m.tok_embd      = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    // One row per position of the training context; the decoder uses the token's position as the
    // row index.
    m.pos_embd      = m.create_tensor(m.tn(LLM_TENSOR_POSITION_EMBD, "weight"), { n_embd, int64_t(hp.n_ctx_train) }, 0);
    m.output_norm   = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    m.output_norm_b = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT_NORM, "bias"), { n_embd }, 0);
    m.output        = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, opt);
    // The bias stays optional even when asked for, and starcoder_head adds it only when the
    // pointer is set.
    if (head_bias) {
        m.output_b = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT, "bias"), { n_vocab }, opt);
    }
    // Without a separate head the token table is used in both places, and the flag marks the
    // repeat.
    if (!m.output) {
        m.output = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, m.TENSOR_DUPLICATED);
    }
    starcoder_layer_tensors(m);
}

void starcoder_layer_tensors(rodiv_model_base & m) {
    const auto &  hp     = m.hparams;
    const int64_t n_embd = hp.n_embd;
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l     = m.layers[il];
        const int64_t n_ff  = hp.n_ff(il);
        // The fused width is n_embd for Q plus the V width twice, so it relies on K being as wide
        // as V. With n_embd = 2048, heads of 128 and a single K/V head, it is 2048 + 2 * 128 =
        // 2304.
        const int64_t n_qkv = n_embd + 2 * int64_t(hp.n_embd_v_gqa(il));
        l.attn_norm   = m.create_tensor(m.tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        l.attn_norm_b = m.create_tensor(m.tn(LLM_TENSOR_ATTN_NORM, "bias", il), { n_embd }, 0);
        l.wqkv        = m.create_tensor(m.tn(LLM_TENSOR_ATTN_QKV, "weight", il), { n_embd, n_qkv }, 0);
        l.bqkv        = m.create_tensor(m.tn(LLM_TENSOR_ATTN_QKV, "bias", il), { n_qkv }, 0);
        l.wo          = m.create_tensor(m.tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        l.bo          = m.create_tensor(m.tn(LLM_TENSOR_ATTN_OUTPUT, "bias", il), { n_embd }, 0);
        l.ffn_norm    = m.create_tensor(m.tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_norm_b  = m.create_tensor(m.tn(LLM_TENSOR_FFN_NORM, "bias", il), { n_embd }, 0);
        l.ffn_down    = m.create_tensor(m.tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_down_b  = m.create_tensor(m.tn(LLM_TENSOR_FFN_DOWN, "bias", il), { n_embd }, 0);
        l.ffn_up      = m.create_tensor(m.tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_up_b    = m.create_tensor(m.tn(LLM_TENSOR_FFN_UP, "bias", il), { n_ff }, 0);
    }
}

struct rodiv_model_starcoder::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
        // Everything is built by the shared function, which adds its nodes to this context; the
        // head sizes are checked first because it uses one size for Q, K and V.
        learned_position_decoder(*this);
    }
};

void learned_position_decoder(llm_graph_context & g) {
    const int64_t n_embd_head = g.hparams.n_embd_head_v;
    dade_tensor * inpL        = g.build_inp_embd(g.model.tok_embd, 1.0f);
    dade_tensor * inp_pos     = g.build_inp_pos();
    auto *        inp_attn    = g.build_attn_inp_kv();
    // The positions act as row numbers into the table here, not as rotation angles: position 5
    // fetches row 5.
    dade_tensor * pos         = dade_get_rows(g.ctx0, g.model.pos_embd, inp_pos);
    g.cb(pos, "pos_embd", -1);
    // Position enters the values only through this sum, as Q and K go to attention unrotated; it
    // must therefore come before the first layer.
    inpL = dade_add(g.ctx0, inpL, pos);
    g.cb(inpL, "inpL", -1);
    dade_tensor * inp_out_ids = g.build_inp_out_ids();
    const float   kq_scale    = 1.0f / sqrtf(float(n_embd_head));

    for (int il = 0; il < int(g.n_layer); ++il) {
        const rodiv_layer & layer = g.model.layers[size_t(il)];
        dade_tensor *       cur   = g.build_norm(inpL, layer.attn_norm, layer.attn_norm_b, LLM_NORM, il);
        g.cb(cur, "attn_norm", il);
        llm_graph_qkv qkv = g.build_qkv(layer, cur, n_embd_head, g.hparams.n_head(uint32_t(il)),
                                        g.hparams.n_head_kv(uint32_t(il)), il);
        // The projection and its bias are applied within this call, so cur is ready to be added to
        // the layer input.
        cur = g.build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr,
                           nullptr, kq_scale, il);
        inpL = starcoder_layer_tail(g, layer, cur, inpL, inp_out_ids, il);
    }

    starcoder_head(g, inpL);
}

// Takes the attention output and the layer input before they are summed, with equal row counts,
// and returns the next layer's input. It must be called once for each layer with its true index,
// since the index decides whether rows are dropped.
dade_tensor * starcoder_layer_tail(const llm_graph_context & g, const rodiv_layer & layer, dade_tensor * attn,
                                   dade_tensor * inpL, dade_tensor * inp_out_ids, int il) {
    // Both tensors are cut to the wanted rows, or their sum would not fit. Attention has already
    // used all tokens by now, so only the remaining block and the head do less work.
    if (il == int(g.n_layer) - 1) {
        attn = dade_get_rows(g.ctx0, attn, inp_out_ids);
        inpL = dade_get_rows(g.ctx0, inpL, inp_out_ids);
    }
    dade_tensor * ffn_inp = dade_add(g.ctx0, attn, inpL);
    g.cb(ffn_inp, "ffn_inp", il);
    dade_tensor * cur = g.build_norm(ffn_inp, layer.ffn_norm, layer.ffn_norm_b, LLM_NORM, il);
    g.cb(cur, "ffn_norm", il);
    // With no gate tensor the block runs in sequence: up, GELU, then down.
    cur = g.build_ffn(cur, layer.ffn_up, layer.ffn_up_b, nullptr, nullptr, nullptr, nullptr, layer.ffn_down,
                      layer.ffn_down_b, nullptr, nullptr, LLM_FFN_GELU, LLM_FFN_SEQ, il);
    g.cb(cur, "ffn_out", il);
    cur = g.build_cvec(dade_add(g.ctx0, cur, ffn_inp), il);
    g.cb(cur, "l_out", il);
    return cur;
}

// Expects inpL to be already reduced to the output rows, which the last layer sees to; embeddings
// and logits thus have the same row count.
void starcoder_head(llm_graph_context & g, dade_tensor * inpL) {
    dade_tensor * cur = g.build_norm(inpL, g.model.output_norm, g.model.output_norm_b, LLM_NORM, -1);
    g.cb(cur, "result_norm", -1);
    // Stored before the head is applied, because cur is reused for the logits.
    g.res->t_embd = cur;
    cur           = g.build_lora_mm(g.model.output, cur, g.model.output_s);
    if (g.model.output_b) {
        cur = dade_add(g.ctx0, cur, g.model.output_b);
    }
    g.cb(cur, "result_output", -1);
    g.res->t_logits = cur;
    // Expanding from the logits brings in the nodes they depend on, so this comes last.
    dade_build_forward_expand(g.gf, cur);
}

// The returned graph is complete and belongs to the caller.
llm_graph_context * rodiv_model_starcoder::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
