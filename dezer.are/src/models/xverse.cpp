// XVERSE: the pre-norm decoder with adjacent-pair rotation of whole heads
// and a SwiGLU block, its head required (no tied fallback). Its graph also
// serves Refact, which leaves the rotation and the position input out.
#include "models/xverse.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

// Labels the model by depth, loads its one setting and its tensors, and builds a decoder graph
// that can run with or without rotation. A depth of 32, 40 or 80 layers gives a size label and any
// other gives "?B", which does not stop the load. The tensors created in load_arch_tensors are
// what plain_swiglu_graph reads, layer by layer, and build_arch_graph asks for that graph with
// rotation on through the function shared with other models.
llm_type rodiv_xverse_type(uint32_t n_layer) {
    return llm_type_by_name(n_layer == 32 ? "7B" : n_layer == 40 ? "13B" : n_layer == 80 ? "65B" : "?B");
}

void rodiv_model_xverse::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = rodiv_xverse_type(hparams.n_layer());
}

void rodiv_model_xverse::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // This width and n_ff are taken from layer 0 and used for every layer, so a file whose layers
    // differ in them does not fit the shapes requested below.
    const int64_t n_gqa   = hp.n_embd_v_gqa(0);
    const int64_t n_ff    = hp.n_ff(0);

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        // Queries are n_embd wide, while keys and values share n_gqa. With 32 heads of 128 and 32
        // key heads both are 4096; fewer key heads narrow only the latter.
        create_tensor_qkv(l, il, n_embd, n_embd, n_gqa, n_gqa, 0);
        l.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
    }
}

namespace {

struct plain_swiglu_graph : llm_graph_context {
    plain_swiglu_graph(const llm_graph_params & params, bool rotate) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        // One head size serves the Q, K and V split and the score scale, so key and value heads
        // must agree. The rotary width matters only when heads are turned, and must then cover the
        // whole head.
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
        if (rotate) {
            RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_rot));
        }

        dade_tensor * inpL     = build_inp_embd(model.tok_embd, 1.0f);
        // Without rotation no position input is created, and the null pointer is not used because
        // both build_rope calls are skipped.
        dade_tensor * inp_pos  = rotate ? build_inp_pos() : nullptr;
        auto *        inp_attn = build_attn_inp_kv();
        dade_tensor * out_ids  = build_inp_out_ids();
        // Keeps the spread of the dot products independent of head size; a head of 64 gives 1 / 8
        // = 0.125.
        const float   kq_scale = 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(uint32_t(il)),
                                          hparams.n_head_kv(uint32_t(il)), il);
            dade_tensor * Q   = rotate ? build_rope(qkv.q, inp_pos, il) : qkv.q;
            dade_tensor * K   = rotate ? build_rope(qkv.k, inp_pos, il) : qkv.k;
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr,
                             kq_scale, il);

            // A null out_ids means no selection, and all rows go on. Otherwise the attention
            // output and the residual are cut alike, since the addition below needs matching rows:
            // 10 tokens with 1 output leave one row in each.
            if (il == int(n_layer) - 1 && out_ids) {
                cur  = dade_get_rows(ctx0, cur, out_ids);
                inpL = dade_get_rows(ctx0, inpL, out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                            nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            cur = build_cvec(dade_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        build_rms_head(inpL);
    }
};

}  // namespace

// Ownership passes to the caller as a raw base pointer.
llm_graph_context * rodiv_new_plain_swiglu_graph(const llm_graph_params & params, bool rotate) {
    return std::make_unique<plain_swiglu_graph>(params, rotate).release();
}

llm_graph_context * rodiv_model_xverse::build_arch_graph(const llm_graph_params & params) const {
    return rodiv_new_plain_swiglu_graph(params, true);
}
