// EuroBERT: an encoder of RMS-normed layers over the batch without a cache
// (its mask causal only where the file says so), NEOX-rotated heads and a
// SwiGLU block, no control vector; its output is the normed hidden rows
// ("result_embd"), from which the pooled embeddings are taken. It has no
// head.
#include "models/dream.h"
#include "models/plain-decoders.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

// Sets up an encoder in steps that depend on each other: the hyperparameters are read, the weights
// are created in shapes derived from them, and the graph is built from both. The graph carries one
// residual stream through pre-normed attention and a gated feed-forward block in each layer. No
// output head is created, so the result is left in res->t_embd and no logits tensor is set here.
void rodiv_model_eurobert::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    // Any other layer count leaves type as it was, and loading goes on.
    if (hparams.n_layer() == 12) {
        type = llm_type_by_name("0.1B");
    }
}

void rodiv_model_eurobert::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto & hp = hparams;
    // the graph's head-size condition, refused here with the file's name
    RODIV_LOAD_CHECK(hp.n_embd_head_v == hp.n_embd_head_k);
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l    = layers[il];
        const int64_t n_ff = hp.n_ff(il);
        l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        // The V width is passed for K as well, which holds because the two head sizes were checked
        // equal above. Q gets the full n_embd, so heads times head size has to come to n_embd, for
        // example 12 heads of 64 for a width of 768.
        create_tensor_qkv(l, int(il), n_embd, n_embd, hp.n_embd_v_gqa(il), hp.n_embd_v_gqa(il), 0);
        l.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
    }
}

struct rodiv_model_eurobert::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK_AS(n_embd_head == int64_t(hparams.n_embd_head_k), "n_embd_head == hparams.n_embd_head_k()");

        dade_tensor * inp_pos = build_inp_pos();
        dade_tensor * inpL    = build_inp_embd(model.tok_embd, 1.0f);
        cb(inpL, "inp_embd", -1);
        auto *        inp_attn    = build_attn_inp_no_cache();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        // A dot product over more terms has a wider spread, so it is scaled by the root of the
        // head size: 64 gives 1/8.
        const float   kq_scale    = 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            dade_tensor *       cur   = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            llm_graph_qkv       qkv   = build_qkv(layer, cur, n_embd_head, hparams.n_head(uint32_t(il)),
                                                  hparams.n_head_kv(uint32_t(il)), il);
            rodiv_plain_rope_qk(*this, qkv, inp_pos, il);
            cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr,
                             nullptr, kq_scale, il);
            cb(cur, "kqv_out", il);
            // Both tensors go in because they are added on the next line and must hold the same
            // rows.
            rodiv_plain_keep_out_rows(*this, il, inp_out_ids, cur, inpL);
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // Gate and up projection read the same normed input; SiLU of the gate multiplies the
            // up result before ffn_down returns it to n_embd.
            cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                            nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            inpL = dade_add(ctx0, cur, ffn_inp);
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_embd", -1);
        res->t_embd = cur;
        dade_build_forward_expand(gf, cur);
    }
};

// The constructor builds the whole graph, so release() hands over a finished object that the
// caller then owns.
llm_graph_context * rodiv_model_eurobert::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
