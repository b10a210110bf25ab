// LLaDA: the ROdIV layer without a cache or a causal mask. Its hyper-
// parameters switch causal attention off, so that a context takes every
// batch as one bidirectional pass; every layer attends through the input
// without a cache at 1/sqrt(head size). A file's attention-output bias,
// feed-forward biases and RoPE factors are loaded and not applied.
#include "models/llada.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

// Loading sets the parameters and creates the tensors, and the graph then runs attention and a
// gated feed-forward block per layer, each added to the residual stream inpL. The graph reads its
// tensors from the model in its parameters, so a free function can build it for another
// architecture that fills the same fields. The model's own build method goes through that function
// too. The RoPE override works alongside this by keeping loaded frequency factors out of the
// rotation parameters.
void rodiv_model_llada::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    hparams.causal_attn = false;
    // The layer count only chooses the name; a count other than 32 loads as "?B".
    type                = llm_type_by_name(hparams.n_layer() == 32 ? "8B" : "?B");
}

void rodiv_model_llada::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
    // With tied weights the file has no output matrix, and the token embedding is requested again
    // as a duplicate to take its place.
    if (!output) {
        output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    }
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l    = layers[il];
        // The query width follows from the layer's own head count, 32 heads of 128 giving 4096. It
        // need not equal n_embd, which is why the output matrix maps n_q back to n_embd.
        const int64_t n_q  = int64_t(hp.n_head(il)) * hp.n_embd_head_k;
        const int64_t n_ff = hp.n_ff(il);
        l.attn_norm        = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        create_tensor_qkv(l, int(il), n_embd, n_q, hp.n_embd_k_gqa(il), hp.n_embd_v_gqa(il), 0);
        l.wo         = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_q, n_embd }, 0);
        l.bo         = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", il), { n_embd }, TENSOR_NOT_REQUIRED);
        l.ffn_norm   = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        // There is one factor per rotated pair, so n_rot 128 means 64 entries. Layer 0 asks for
        // the tensor as optional, and later layers add the duplicate flag because they refer to
        // the same one.
        l.rope_freqs = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", il), { int64_t(hp.n_rot) / 2 },
                                     TENSOR_NOT_REQUIRED | (il != 0 ? TENSOR_DUPLICATED : 0));
        l.ffn_gate   = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down   = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_up     = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_gate_b = create_tensor(tn(LLM_TENSOR_FFN_GATE, "bias", il), { n_ff }, TENSOR_NOT_REQUIRED);
        l.ffn_down_b = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias", il), { n_embd }, TENSOR_NOT_REQUIRED);
        l.ffn_up_b   = create_tensor(tn(LLM_TENSOR_FFN_UP, "bias", il), { n_ff }, TENSOR_NOT_REQUIRED);
    }
}

// The base class fills in everything and only the factors are cleared, in the returned copy. The
// layers' rope_freqs tensors stay as loaded.
rodiv_rope_params rodiv_model_llada::get_rope_params(const rodiv_cparams & cparams, int il) const {
    rodiv_rope_params p = rodiv_model::get_rope_params(cparams, il);
    p.freq_factors      = nullptr;
    return p;
}

struct rodiv_model_llada::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        // The scale uses the value head size and the rotation uses n_rot, so both must agree with
        // the key head size before any node is built.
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
            // Only queries and keys are rotated; the values go into attention without positions.
            dade_tensor * Q   = build_rope(qkv.q, inp_pos, il);
            dade_tensor * K   = build_rope(qkv.k, inp_pos, il);
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(qkv.v, "Vcur", il);

            // The null after layer.wo is the place of the output bias, so l.bo does not enter the
            // sum even when the file has it.
            cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr,
                             kq_scale, il);

            // Attention needs every token of the batch, but nothing after it mixes tokens. With
            // 512 tokens and 10 requested rows, the last feed-forward block runs on 10. The
            // residual must be cut with the same indices for the sum to line up.
            if (il == int(n_layer) - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);

            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // Each weight is followed by two nulls, the first of them where its bias would go.
            // LLM_FFN_PAR runs the gate beside the up projection on the same input, not after it.
            cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                            nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            cur = dade_add(ctx0, cur, ffn_inp);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // Embeddings are taken after the final norm and before the output matrix, so they have
        // n_embd values per row and not n_vocab.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

// The caller takes ownership through release(). Because the model's build method calls this
// function, a change to the graph reaches every user of either entry point.
llm_graph_context * rodiv_new_llada_graph(const llm_graph_params & params) {
    return std::make_unique<rodiv_model_llada::graph>(params).release();
}

llm_graph_context * rodiv_model_llada::build_arch_graph(const llm_graph_params & params) const {
    return rodiv_new_llada_graph(params);
}
