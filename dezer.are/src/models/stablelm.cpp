// StableLM: per layer a biased layer norm, Q, K and V, per-head layer norms
// of Q and K (a weight row per head, no bias) where the layer has them,
// NEOX rotation of the leading n_rot dimensions of each head, attention
// with its projection; the SwiGLU block reads the biased layer norm of the
// attention sum, or, without a feed-forward norm, the attention norm's
// output, so that both halves read one normed input (a parallel residual).
#include "models/starcoder.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

// Reads, allocates and runs a decoder whose layers take one of two forms, chosen by which optional
// tensors the file holds. Loading leaves the pointers of absent tensors null, and the graph
// branches on those pointers instead of on a hyperparameter. A layer with a feed-forward norm runs
// attention and then the block; one without it feeds both from the same normed input. The
// hyperparameters must be loaded before the tensors, and the tensors before the graph is built.
llm_type rodiv_model_stablelm_type(uint32_t n_layer) {
    switch (n_layer) {
        case 24: return llm_type_by_name("1B");
        case 32: return llm_type_by_name("3B");
        case 40: return llm_type_by_name("12B");
        default: return llm_type_by_name("?B");
    }
}

void rodiv_model_stablelm::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    type = rodiv_model_stablelm_type(hparams.n_layer());
}

void rodiv_model_stablelm::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &  hp      = hparams;
    // the graph's head-size condition, refused here with the file's name
    RODIV_LOAD_CHECK(hp.n_embd_head_v == hp.n_embd_head_k);
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // The Q and K norm weights are as long as one head, not as the embedding, because the norm
    // runs on each head separately.
    const int64_t hd      = hp.n_embd_head_k;
    const int     opt     = TENSOR_NOT_REQUIRED;

    tok_embd      = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm_b = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "bias"), { n_embd }, 0);
    output_norm   = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    // The head is required here: there is no fallback to the token table as in the StarCoder
    // loaders.
    output        = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l    = layers[il];
        const int64_t n_ff = hp.n_ff(il);
        l.attn_norm   = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        l.attn_norm_b = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "bias", il), { n_embd }, 0);
        // Q is n_embd wide, so head size times head count has to equal n_embd, as with 32 heads of
        // 80 for 2560; wo is square for the same reason.
        create_tensor_qkv(l, int(il), n_embd, n_embd, hp.n_embd_k_gqa(il), hp.n_embd_v_gqa(il), 0);
        l.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        l.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { hd, int64_t(hp.n_head(il)) }, opt);
        // K's norm has one row per K/V head, which are fewer than the Q heads when heads are
        // grouped: 32 Q heads with 8 K/V heads give 32 rows for Q and 8 for K.
        l.attn_k_norm =
            create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { hd, int64_t(hp.n_head_kv(il)) }, opt);
        // This pointer also selects the layer's form: when it is null, the graph takes the
        // parallel path.
        l.ffn_norm   = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, opt);
        l.ffn_norm_b = create_tensor(tn(LLM_TENSOR_FFN_NORM, "bias", il), { n_embd }, opt);
        l.ffn_gate   = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down   = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_up     = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
    }
}

struct rodiv_model_stablelm::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        // One head size is used for Q, K and V and for the attention scale, so the V and K sizes
        // have to match.
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));

        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        // Scales the Q-K products by one over the root of the head size; a head of 64 gives 0.125.
        const float   kq_scale    = 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            dade_tensor *       cur   = build_norm(inpL, layer.attn_norm, layer.attn_norm_b, LLM_NORM, il);
            cb(cur, "attn_norm", il);
            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(uint32_t(il)),
                                          hparams.n_head_kv(uint32_t(il)), il);
            dade_tensor * Q = qkv.q;
            dade_tensor * K = qkv.k;
            // The norms come before the rotation and act along the head dimension, so each head is
            // normed by itself. Q and K are tested separately, and a missing tensor leaves its
            // input as build_qkv made it.
            if (layer.attn_q_norm) {
                Q = build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM, il);
                cb(Q, "Qcur", il);
            }
            if (layer.attn_k_norm) {
                K = build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM, il);
                cb(K, "Kcur", il);
            }
            Q = build_rope(Q, inp_pos, il);
            K = build_rope(K, inp_pos, il);
            // With the norms present, the label Qcur or Kcur is given twice in a layer, first to
            // the normed tensor and then to the rotated one.
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            // The projection is passed in, so att is already back at n_embd width and can be added
            // to inpL; the null after layer.wo means the projection has no bias.
            dade_tensor * att = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, qkv.v, nullptr, nullptr,
                                           nullptr, kq_scale, il);
            // Unwanted rows can go only once attention has read all tokens, and in the last layer
            // alone, since earlier layers still need every row.
            if (il == int(n_layer) - 1) {
                att  = dade_get_rows(ctx0, att, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
                // cur needs the same selection because without a feed-forward norm it is the
                // block's input; its full row count would not match ffn_inp in the later sum. With
                // the norm present, cur is replaced below.
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, att, inpL);
            cb(ffn_inp, "ffn_inp", il);
            // When the norm is absent, cur still holds the attention norm's output. For layer
            // input x and its norm n, the layer then gives x + att(n) + ffn(n); with the norm it
            // gives s + ffn(norm(s)), where s = x + att(n).
            if (layer.ffn_norm) {
                cur = build_norm(ffn_inp, layer.ffn_norm, layer.ffn_norm_b, LLM_NORM, il);
                cb(cur, "ffn_norm", il);
            }
            cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                            nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            // ffn_inp already contains the layer input and the attention output, so this one sum
            // closes the residual in both forms.
            cur = build_cvec(dade_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, model.output_norm_b, LLM_NORM, -1);
        cb(cur, "result_norm", -1);
        // Keeps the normed rows as the embedding result before the head turns cur into logits.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

// Ownership of the finished graph passes to the caller through release().
llm_graph_context * rodiv_model_stablelm::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
