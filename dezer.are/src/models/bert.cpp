// BERT: the token row plus the type-0 row and the position row, a layer
// norm, then per layer attention added back and layer-normed, and a GELU
// feed-forward block added back and layer-normed. Every norm is a layer norm.
// The kin that share the graph (models/bert.h) swap the position row for
// rotations or ALiBi distances and add query, key and second attention
// norms or other feed-forward forms where their tensors say so.
#include "models/bert.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"

#include <cmath>
#include <memory>
#include <stdexcept>

// Loads BERT's settings and tensors and builds one encoder graph that serves BERT and three
// related models. The loading helpers are free functions taking the model, so a loader can combine
// the embedding, attention and feed-forward parts it needs. The graph picks its position handling
// from the architecture, and its optional norms and its feed-forward form mostly from which tensor
// pointers are set. Creating or leaving out a tensor in a loader therefore changes the
// computation, not just the memory used.
llm_type rodiv_model_bert_type(uint32_t n_layer, uint32_t n_embd) {
    switch (n_layer) {
        case 3:  return llm_type_by_name("17M");
        case 6:  return llm_type_by_name("22M");
        // Twelve layers are shared by two sizes, so the width decides: 384 gives 33M, 768 gives
        // 109M, and any other width falls back to 0, as an unlisted layer count does.
        case 12: return n_embd == 384 ? llm_type_by_name("33M") : n_embd == 768 ? llm_type_by_name("109M") : 0;
        case 24: return llm_type_by_name("335M");
        default: return 0;
    }
}

// The layer count and width must already be in hparams, since the size label is derived from them
// here.
void rodiv_model_bert::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    type = rodiv_model_bert_type(hparams.n_layer(), hparams.n_embd);
}

// Creates the token table, the type table and the norm applied to their sum. The flag says whether
// a missing type table is an error; when it is optional, the pointer can stay null and the graph
// skips the type row.
void rodiv_bert_embedding_tensors(rodiv_model_base & m, bool type_table_required) {
    const int64_t n_embd  = m.hparams.n_embd;
    const int64_t n_types = m.vocab.n_token_types();
    // The count gives the type table its second dimension, so an optional table still needs a
    // count above zero.
    if (!type_table_required && n_types == 0) {
        throw std::runtime_error(m.arch_name() + " model needs to define token type count");
    }
    m.tok_embd   = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, int64_t(m.vocab.n_tokens()) }, 0);
    m.type_embd  = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_TYPES, "weight"), { n_embd, n_types },
                                   type_table_required ? 0 : m.TENSOR_NOT_REQUIRED);
    m.tok_norm   = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD_NORM_OUT, "weight"), { n_embd }, 0);
    m.tok_norm_b = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD_NORM_OUT, "bias"), { n_embd }, 0);
}

// Creates one layer's attention tensors and the two norms that follow its sub-layers. The caller
// decides through out_bias_flags whether the output bias may be missing; the norm weights and
// biases are required.
void rodiv_bert_layer_tensors(rodiv_model_base & m, int il, int out_bias_flags) {
    const int64_t n_embd   = m.hparams.n_embd;
    const int64_t n_embd_v = m.hparams.n_embd_v_gqa(0);
    rodiv_layer & l        = m.layers[size_t(il)];
    // Queries span the full n_embd, while keys and values share one width, which can be smaller
    // when there are fewer key-value heads. Using the value width for keys relies on equal head
    // sizes, which the graph checks.
    m.create_tensor_qkv(l, il, n_embd, n_embd, n_embd_v, n_embd_v, 0);
    l.wo               = m.create_tensor(m.tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
    l.bo               = m.create_tensor(m.tn(LLM_TENSOR_ATTN_OUTPUT, "bias", il), { n_embd }, out_bias_flags);
    l.attn_out_norm    = m.create_tensor(m.tn(LLM_TENSOR_ATTN_OUTPUT_NORM, "weight", il), { n_embd }, 0);
    l.attn_out_norm_b  = m.create_tensor(m.tn(LLM_TENSOR_ATTN_OUTPUT_NORM, "bias", il), { n_embd }, 0);
    l.layer_out_norm   = m.create_tensor(m.tn(LLM_TENSOR_LAYER_OUTPUT_NORM, "weight", il), { n_embd }, 0);
    l.layer_out_norm_b = m.create_tensor(m.tn(LLM_TENSOR_LAYER_OUTPUT_NORM, "bias", il), { n_embd }, 0);
}

// Creates an ungated feed-forward block: up to n_ff, then back to n_embd. Both biases are
// optional, and the width comes from layer 0 for each layer.
void rodiv_bert_gelu_tensors(rodiv_model_base & m, int il) {
    const int64_t n_embd = m.hparams.n_embd;
    const int64_t n_ff   = m.hparams.n_ff(0);
    rodiv_layer & l      = m.layers[size_t(il)];
    l.ffn_up     = m.create_tensor(m.tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
    l.ffn_up_b   = m.create_tensor(m.tn(LLM_TENSOR_FFN_UP, "bias", il), { n_ff }, m.TENSOR_NOT_REQUIRED);
    l.ffn_down   = m.create_tensor(m.tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
    l.ffn_down_b = m.create_tensor(m.tn(LLM_TENSOR_FFN_DOWN, "bias", il), { n_embd }, m.TENSOR_NOT_REQUIRED);
}

void rodiv_model_bert::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    rodiv_bert_embedding_tensors(*this, false);
    // The position table has one row per trained position, so it covers positions 0 to n_ctx_train
    // - 1. The graph looks rows up by position, and a longer input would have no row to take.
    pos_embd = create_tensor(tn(LLM_TENSOR_POSITION_EMBD, "weight"), { hparams.n_embd, int64_t(hparams.n_ctx_train) },
                             0);
    for (int il = 0; il < int(hparams.n_layer()); ++il) {
        // Neither helper creates a gate, expert tensors, query and key norms or a second attention
        // norm, so BERT takes the plain ungated branch of the graph.
        rodiv_bert_layer_tensors(*this, il, TENSOR_NOT_REQUIRED);
        rodiv_bert_gelu_tensors(*this, il);
    }
}

// The four builders at the end construct this same type. What differs between them comes from
// model.arch and from the tensors each layer holds.
struct rodiv_model_bert::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        // One head size is used for reshaping queries, keys and values and for the attention
        // scale, so the key and value sizes have to match.
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
        const int64_t n_head    = hparams.n_head(0);
        const int64_t n_head_kv = hparams.n_head_kv(0);

        // Nomic and Jina v3 files rotate queries and keys instead of adding a
        // position row; Jina v2 has neither: its attention mask carries the
        // distances that its ALiBi slopes weigh
        const llm_arch arch    = model.arch;
        const bool     jina_v2 = arch == LLM_ARCH_JINA_BERT_V2;
        const bool     rotary  = arch == LLM_ARCH_NOMIC_BERT || arch == LLM_ARCH_NOMIC_BERT_MOE ||
                            arch == LLM_ARCH_JINA_BERT_V3;
        // The position input is created only for the models that read it, either to look up rows
        // or to rotate. Where it is null, both of those steps are skipped as well.
        dade_tensor * inp_pos = jina_v2 ? nullptr : build_inp_pos();
        dade_tensor * pos     = nullptr;
        if (!rotary && !jina_v2) {
            pos = dade_get_rows(ctx0, model.pos_embd, inp_pos);
            dade_build_forward_order(gf, pos);
        }

        dade_tensor * x = build_inp_embd(model.tok_embd, 1.0f);
        if (model.type_embd) {
            // every token takes the type-0 row: there is no per-token type input
            dade_tensor * type0 = dade_view_1d(ctx0, model.type_embd, model.type_embd->ne[0], 0);
            // The view keeps the table's storage type, so a table that is not F32 is converted
            // before it is added to the embeddings. Only the one row is cast, not the table.
            if (type0->type != DADE_TYPE_F32) {
                type0 = dade_cast(ctx0, type0, DADE_TYPE_F32);
            }
            // The single row is spread over all tokens by the addition.
            x = dade_add(ctx0, x, type0);
        }
        if (pos) {
            x = dade_add(ctx0, x, pos);
        }
        cb(x, "inp_embd", -1);

        dade_tensor * inpL = build_norm(x, model.tok_norm, model.tok_norm_b, LLM_NORM, 0);
        cb(inpL, "inp_norm", 0);

        auto *        inp_attn    = build_attn_inp_no_cache();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        const float   kq_scale    = 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            // The layer input is recorded before the last layer drops rows, so each entry covers
            // all tokens.
            res->t_layer_inp[size_t(il)] = inpL;

            llm_graph_qkv qkv = build_qkv(layer, inpL, n_embd_head, n_head, n_head_kv, il);
            // The norms come before the rotation, so it is the normalised queries and keys that
            // get rotated.
            if (layer.attn_q_norm) {
                qkv.q = whole_row_norm(qkv.q, layer.attn_q_norm, layer.attn_q_norm_b, il);
            }
            if (layer.attn_k_norm) {
                qkv.k = whole_row_norm(qkv.k, layer.attn_k_norm, layer.attn_k_norm_b, il);
            }
            if (rotary) {
                qkv.q = build_rope(qkv.q, inp_pos, il);
                qkv.k = build_rope(qkv.k, inp_pos, il);
            }
            cb(qkv.q, "Qcur", il);
            cb(qkv.k, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            dade_tensor * cur = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, qkv.q, qkv.k, qkv.v, nullptr,
                                           nullptr, nullptr, kq_scale, il);
            cb(cur, "kqv_out", il);

            // Only the output rows are carried past the last attention. The layer input is cut
            // with them because it is added back below, once or twice, and the row counts must
            // match.
            if (il == int(n_layer) - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            cur = build_norm(dade_add(ctx0, cur, inpL), layer.attn_out_norm, layer.attn_out_norm_b, LLM_NORM, il);
            // This runs on the result of the first norm, so such a layer adds its input twice with
            // a norm after each addition.
            if (layer.attn_norm_2) {
                // the second norm takes the layer's input again, not the attention's
                cur = build_norm(dade_add(ctx0, cur, inpL), layer.attn_norm_2, layer.attn_norm_2_b, LLM_NORM, il);
            }
            cb(cur, "ffn_inp", il);

            dade_tensor * f = nullptr;
            // The order of these tests matters. Experts come first, and the Jina v2 gate is tested
            // ahead of the general one, which would otherwise catch it and use SiLU without
            // biases. The width test separates the paired form: with n_ff 3072, an up projection
            // of 6144 splits into two halves whose product has the 3072 values ffn_down takes.
            if (layer.ffn_gate_inp) {
                // GELU experts without a gate, their weights neither renormalised nor scaled
                f = build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, nullptr, layer.ffn_down_exps, nullptr,
                                  n_expert, hparams.n_expert_used(0), LLM_FFN_GELU, false, hparams.expert_weights_scale,
                                  RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, il);
                cb(f, "ffn_moe_out", il);
            } else if (jina_v2 && layer.ffn_gate) {
                f = build_ffn(cur, layer.ffn_up, layer.ffn_up_b, layer.ffn_up_s, layer.ffn_gate, nullptr,
                              layer.ffn_gate_s, layer.ffn_down, layer.ffn_down_b, layer.ffn_down_s, nullptr,
                              LLM_FFN_GELU, LLM_FFN_PAR, il);
                cb(f, "ffn_out", il);
            } else if (jina_v2 && layer.ffn_up->ne[1] != layer.ffn_down->ne[0]) {
                // an up projection twice n_ff wide (the only other width the
                // class loads): GELU of its first half times its second
                f = build_ffn(cur, layer.ffn_up, layer.ffn_up_b, layer.ffn_up_s, nullptr, nullptr, nullptr,
                              layer.ffn_down, layer.ffn_down_b, layer.ffn_down_s, nullptr, LLM_FFN_GEGLU,
                              LLM_FFN_SEQ, il);
                cb(f, "ffn_out", il);
            } else if (layer.ffn_gate) {
                // nomic-bert's biases are loaded, never added
                f = build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                              layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(f, "ffn_out", il);
            } else {
                // The plain form, and the one BERT's own loader leads to. Its biases are passed as
                // they are, null where the file had none.
                f = build_ffn(cur, layer.ffn_up, layer.ffn_up_b, layer.ffn_up_s, nullptr, nullptr, nullptr,
                              layer.ffn_down, layer.ffn_down_b, layer.ffn_down_s, nullptr, LLM_FFN_GELU, LLM_FFN_SEQ,
                              il);
                cb(f, "ffn_out", il);
            }
            // The feed-forward result is added to its own input, cur, and the sum is normalised,
            // so the stream leaves each layer already normed and no final norm follows the loop.
            inpL = build_norm(dade_add(ctx0, f, cur), layer.layer_out_norm, layer.layer_out_norm_b, LLM_NORM, il);
            cb(inpL, "l_out", il);
        }
        // Without layers the row selection inside the loop never runs, so it is done here to keep
        // the result limited to the output rows.
        if (n_layer == 0) {
            inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
        }
        cb(inpL, "result_embd", -1);
        // The result is the embedding of the selected rows; this graph sets no logits.
        res->t_embd = inpL;
        dade_build_forward_expand(gf, inpL);
    }

    // A layer norm over each token's whole row of heads [n_embd_head, heads, T].
    dade_tensor * whole_row_norm(dade_tensor * x, dade_tensor * w, dade_tensor * b, int il) const {
        // Heads are joined so that the norm's mean and variance cover the full row: 12 heads of 64
        // are normalised as 768 values, not as 12 separate groups.
        const int64_t width = x->ne[0] * x->ne[1];
        // A reshape only relabels memory and needs it contiguous; otherwise the data is first
        // copied into a contiguous tensor of the same shape.
        dade_tensor * rows  = dade_is_contiguous(x) ? dade_reshape_2d(ctx0, x, width, x->ne[2])
                                                    : dade_cont_2d(ctx0, x, width, x->ne[2]);
        rows = build_norm(rows, w, b, LLM_NORM, il);
        // The split by heads is restored from x, which still has its original shape, because
        // rotation and attention work on separate heads.
        return dade_reshape_3d(ctx0, rows, x->ne[0], x->ne[1], x->ne[2]);
    }
};

// The caller receives a finished graph and owns it, as with the three builders below.
llm_graph_context * rodiv_model_bert::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}

// Reuses the BERT graph, which sees the Nomic architecture in the model and rotates queries and
// keys.
llm_graph_context * rodiv_model_nomic_bert::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<rodiv_model_bert::graph>(params).release();
}

// With this architecture the same graph creates no position input and can take the two
// feed-forward forms reserved for Jina v2.
llm_graph_context * rodiv_model_jina_bert_v2::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<rodiv_model_bert::graph>(params).release();
}

// Here the shared graph follows the rotary path, so no position table is read.
llm_graph_context * rodiv_model_jina_bert_v3::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<rodiv_model_bert::graph>(params).release();
}
