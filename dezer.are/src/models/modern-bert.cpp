// ModernBERT: the token rows layer-normed, then per encoder layer a layer
// norm (none on a layer 0 without one), the fused Q/K/V rotated (window
// layers at their own base), attention without a cache over the layer's
// mask (a symmetric window or everything), added back; a layer norm and the
// gated block whose one up projection holds the gate half and then the
// value half, added back. The final norm's rows are the result, or the
// decision head's scores when the file has decision blocks: per question
// type q the encoder's rows plus token-type row q run the decision blocks
// (biased norms and projections, no rotation, ReLU), then the scorer; the
// three score vectors are joined along the row.
#include "models/modern-bert.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

// Loads a cache-free encoder and builds its graph, which may end in a decision head made of the
// last n_decision_layers entries of the layer table. load_arch_hparams validates that split, and
// the tensor loading and the graph derive the same boundary n_enc from it. Encoder layers and
// decision blocks run through one layer method, where null tensors, a null position input and the
// feed-forward operation make the difference. Settings must be read first, because they fix the
// tensor shapes, the layers' windows and the operation the graph uses.
void rodiv_create_decision_block(rodiv_model_base & m, int il) {
    const int64_t n_embd = m.hparams.n_embd, n_ff = m.hparams.n_ff(uint32_t(il));
    rodiv_layer & l      = m.layers[size_t(il)];
    l.attn_norm          = m.create_tensor(m.tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
    l.attn_norm_b        = m.create_tensor(m.tn(LLM_TENSOR_ATTN_NORM, "bias", il), { n_embd }, 0);
    // One matrix yields query, key and value together, hence three times the width.
    l.wqkv               = m.create_tensor(m.tn(LLM_TENSOR_ATTN_QKV, "weight", il), { n_embd, 3 * n_embd }, 0);
    l.bqkv               = m.create_tensor(m.tn(LLM_TENSOR_ATTN_QKV, "bias", il), { 3 * n_embd }, 0);
    l.wo                 = m.create_tensor(m.tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
    l.bo                 = m.create_tensor(m.tn(LLM_TENSOR_ATTN_OUTPUT, "bias", il), { n_embd }, 0);
    l.ffn_norm           = m.create_tensor(m.tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
    l.ffn_norm_b         = m.create_tensor(m.tn(LLM_TENSOR_FFN_NORM, "bias", il), { n_embd }, 0);
    // The up projection is n_ff wide, not 2 * n_ff as in an encoder layer, because these blocks
    // run with a plain ReLU that has no gate half.
    l.ffn_up             = m.create_tensor(m.tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
    l.ffn_up_b           = m.create_tensor(m.tn(LLM_TENSOR_FFN_UP, "bias", il), { n_ff }, 0);
    l.ffn_down           = m.create_tensor(m.tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
    l.ffn_down_b         = m.create_tensor(m.tn(LLM_TENSOR_FFN_DOWN, "bias", il), { n_embd }, 0);
}

// Gives a label only. The loader passes the whole layer count, decision blocks included, so 22
// encoder layers with 2 blocks count as 24 and get "?B".
llm_type rodiv_model_modern_bert_type(uint32_t n_layer) {
    return llm_type_by_name(n_layer == 12 ? "47M" : n_layer == 22 ? "149M" : n_layer == 28 ? "395M" : "?B");
}

void rodiv_model_modern_bert::load_arch_hparams(rodiv_model_loader & ml) {
    auto & hp = hparams;
    uint32_t n_swa = 0;
    // A missing window and a window of 0 mean the same: every layer attends to everything.
    if (ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, n_swa, false) && n_swa != 0) {
        hp.n_swa    = n_swa;
        hp.swa_type = RODIV_SWA_TYPE_SYMMETRIC;
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
        load_swa_pattern(ml, 3, true);
    } else {
        hp.n_swa    = 0;
        hp.swa_type = RODIV_SWA_TYPE_NONE;
    }
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps);
    std::string act;
    // The default is set first and stands when the file names no activation.
    ffn_op = LLM_FFN_GEGLU_ERF;
    if (ml.get_key(LLM_KV_HIDDEN_ACTIVATION, act, false)) {
        ffn_op = llm_ffn_op_type_from_string(act, LLM_FFN_GEGLU_ERF);
    }
    // -1 marks a pooling type that nothing has set; a type chosen earlier is kept.
    if (hp.pooling_type == -1) {
        hp.pooling_type = 1;  // mean
    }
    // Looks for the key itself, since the field's value cannot tell a default from a choice made
    // by the file. A negative index means the key is absent.
    if (gguf_find_key(ml.metadata, ml.llm_kv(LLM_KV_CLASSIFIER_ACTIVATION).c_str()) < 0) {
        hp.cls_activation = DADE_UNARY_OP_GELU_ERF;
    }
    hp.n_decision_layers = 0;
    ml.get_key(LLM_KV_DECISION_BLOCK_COUNT, hp.n_decision_layers, false);
    if (hp.n_decision_layers != 0) {
        // At least one encoder layer has to remain. The test also keeps the unsigned subtraction
        // below from wrapping round.
        if (hp.n_decision_layers >= hp.n_layer()) {
            throw std::runtime_error("invalid number of decision blocks");
        }
        // With 24 layers and 2 decision blocks this covers layers 22 and 23. It has to follow
        // load_swa_pattern, which would otherwise set the windows of these layers again.
        for (uint32_t il = hp.n_layer() - hp.n_decision_layers; il < hp.n_layer(); ++il) {
            hp.swa_layers[il] = 0;  // the decision blocks attend fully
        }
        // a row holds the three types' score vectors (of one score a class)
        hp.n_embd_out = 3 * hp.n_cls_out;
    }
    type = rodiv_model_modern_bert_type(hp.n_layer());
}

void rodiv_model_modern_bert::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto & hp = hparams;
    RODIV_LOAD_CHECK(hp.n_embd_head_v == hp.n_embd_head_k);
    const int64_t  n_embd     = hp.n_embd;
    const int64_t  n_vocab    = vocab.n_tokens();
    const int64_t  n_cls_out  = hp.n_cls_out;
    const uint32_t n_decision = hp.n_decision_layers;
    const int      n_enc      = int(hp.n_layer() - n_decision);
    const int      opt        = TENSOR_NOT_REQUIRED;
    // The decision head reads one token-type row for each of its three passes, so the table must
    // have exactly three.
    if (n_decision != 0 && vocab.n_token_types() != 3) {
        throw std::runtime_error("decision model must have one token type per question type");
    }

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    tok_norm    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD_NORM_OUT, "weight"), { n_embd }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    for (int il = 0; il < n_enc; ++il) {
        rodiv_layer & l    = layers[size_t(il)];
        // All encoder layers share the feed-forward width of layer 0, while a decision block asks
        // for the width of its own layer.
        const int64_t n_ff = hp.n_ff(0);
        // Only layer 0 may lack this norm; the pointer is then null and the layer method skips the
        // step.
        l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, il == 0 ? opt : 0);
        l.wqkv      = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", il), { n_embd, 3 * n_embd }, 0);
        l.wo        = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        // The gated activation multiplies one half of this output by the other, so the down
        // projection takes half as many features: n_ff = 1152 means 2304 up and 1152 down.
        l.ffn_up    = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, 2 * n_ff }, 0);
        l.ffn_down  = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_norm  = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
    }
    // The two scorer biases are required only with decision blocks; a plain encoder loads without
    // them.
    const int with_decision = n_decision != 0 ? 0 : opt;
    cls_out    = create_tensor(tn(LLM_TENSOR_CLS_OUTPUT, "weight"), { n_embd, n_cls_out }, opt);
    cls_out_b  = create_tensor(tn(LLM_TENSOR_CLS_OUTPUT, "bias"), { n_cls_out }, opt);
    cls        = create_tensor(tn(LLM_TENSOR_CLS, "weight"), { n_embd, n_embd }, opt);
    cls_norm   = create_tensor(tn(LLM_TENSOR_CLS_NORM, "weight"), { n_embd }, opt);
    cls_b      = create_tensor(tn(LLM_TENSOR_CLS, "bias"), { n_embd }, with_decision);
    cls_norm_b = create_tensor(tn(LLM_TENSOR_CLS_NORM, "bias"), { n_embd }, with_decision);
    // A plain encoder ends here, with whatever optional classifier tensors the file had.
    if (n_decision == 0) {
        return;
    }
    type_embd = create_tensor(tn(LLM_TENSOR_TOKEN_TYPES, "weight"), { n_embd, 3 }, 0);
    // Decision blocks keep their index in the whole layer table, directly after the encoder
    // layers.
    for (int il = n_enc; il < int(hp.n_layer()); ++il) {
        rodiv_create_decision_block(*this, il);
    }
    // These four were requested as optional above, so a decision model has to check them here.
    // cls_b and cls_norm_b need no check, having been requested as required.
    if (!cls || !cls_norm || !cls_out || !cls_out_b) {
        throw std::runtime_error("decision model is missing the scorer tensors");
    }
}

struct rodiv_model_modern_bert::graph : llm_graph_context {
    // The same object as model, under its concrete type, which gives access to ffn_op.
    const rodiv_model_modern_bert & mb;
    const int64_t                   n_embd_head;
    const float                     kq_scale;

    // One layer: norm, attention (rotated or not) added back, norm, the
    // feed-forward block added back; the rows of out_ids leave it when given.
    dade_tensor * layer(dade_tensor * x, int il, llm_graph_input_attn_no_cache * inp_attn, dade_tensor * inp_pos,
                        dade_tensor * out_ids, llm_ffn_op_type op) const {
        const rodiv_layer & l   = model.layers[size_t(il)];
        dade_tensor *       cur = x;
        // Without its own norm, layer 0 works on the token rows as the embedding norm left them.
        if (l.attn_norm) {
            cur = build_norm(x, l.attn_norm, l.attn_norm_b, LLM_NORM, il);
            cb(cur, "attn_norm", il);
        }
        llm_graph_qkv qkv = build_qkv(l, cur, n_embd_head, hparams.n_head(uint32_t(il)),
                                      hparams.n_head_kv(uint32_t(il)), il);
        // A null inp_pos turns the rotation off for query and key together, which is how the
        // decision blocks run.
        dade_tensor * Q   = inp_pos ? build_rope(qkv.q, inp_pos, il) : qkv.q;
        dade_tensor * K   = inp_pos ? build_rope(qkv.k, inp_pos, il) : qkv.k;
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(qkv.v, "Vcur", il);
        dade_tensor * a = build_attn(inp_attn, l.wo, l.bo, l.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr, kq_scale, il);
        cb(a, "kqv_out", il);
        // Rows are dropped only after attention, because the kept tokens must still attend to all
        // the others. The residual x is cut by the same ids so that the addition pairs matching
        // rows.
        if (out_ids) {
            a = dade_get_rows(ctx0, a, out_ids);
            x = dade_get_rows(ctx0, x, out_ids);
        }
        dade_tensor * ffn_inp = dade_add(ctx0, a, x);
        cb(ffn_inp, "ffn_inp", il);
        cur = build_norm(ffn_inp, l.ffn_norm, l.ffn_norm_b, LLM_NORM, il);
        cb(cur, "ffn_norm", il);
        // No gate tensor is passed: a gated op splits the output of ffn_up itself, while ReLU
        // keeps its full width.
        cur = build_ffn(cur, l.ffn_up, l.ffn_up_b, nullptr, nullptr, nullptr, nullptr, l.ffn_down, l.ffn_down_b,
                        nullptr, nullptr, op, LLM_FFN_SEQ, il);
        return dade_add(ctx0, cur, ffn_inp);
    }

    // The decision blocks once per question type, each pass scored; the
    // scores [3 * n_cls_out, rows], type 0's first.
    dade_tensor * build_decision_head(dade_tensor * y, llm_graph_input_attn_no_cache * inp_attn,
                                      dade_tensor * out_ids) const {
        const int     n_enc  = int(n_layer - int64_t(hparams.n_decision_layers));
        dade_tensor * scores = nullptr;
        for (int q = 0; q < 3; ++q) {
            // Row q starts q strides into the table; the view copies nothing.
            dade_tensor * row = dade_view_1d(ctx0, model.type_embd, n_embd, size_t(q) * model.type_embd->nb[1]);
            // A table stored in another type is converted to F32 before it is added to the
            // encoder's rows.
            if (row->type != DADE_TYPE_F32) {
                row = dade_cast(ctx0, row, DADE_TYPE_F32);
            }
            // Every pass starts again from the encoder's rows y, not from the pass before it. The
            // three passes share the block weights and differ only in the row added here.
            dade_tensor * x = dade_add(ctx0, y, row);
            for (int il = n_enc; il < int(n_layer); ++il) {
                // Only the last block drops rows, since the earlier ones still need every token
                // for attention.
                x = layer(x, il, inp_attn, nullptr, il + 1 == int(n_layer) ? out_ids : nullptr, LLM_FFN_RELU);
            }
            dade_tensor * h = build_norm(x, mb.cls_norm, mb.cls_norm_b, LLM_NORM, -1);
            // The scorer applies a dense step of unchanged width with GELU, then projects to
            // n_cls_out scores.
            h               = dade_gelu_erf(ctx0, dade_add(ctx0, build_lora_mm(mb.cls, h), mb.cls_b));
            dade_tensor * s = dade_add(ctx0, build_lora_mm(mb.cls_out, h), mb.cls_out_b);
            // Joined along the row: with n_cls_out = 4 a row has 12 scores, and those of type 1
            // sit at 4 to 7. The first pass has nothing to join to.
            scores          = scores ? dade_concat(ctx0, scores, s, 0) : s;
        }
        cb(scores, "decision_scores", -1);
        return scores;
    }

    explicit graph(const llm_graph_params & params) :
        llm_graph_context(params),
        mb(static_cast<const rodiv_model_modern_bert &>(model)),
        n_embd_head(hparams.n_embd_head_v),
        kq_scale(1.0f / sqrtf(float(hparams.n_embd_head_v))) {
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
        const int n_enc = int(n_layer - int64_t(hparams.n_decision_layers));

        dade_tensor * inp_pos = build_inp_pos();
        dade_tensor * x       = build_inp_embd(model.tok_embd, 1.0f);
        cb(x, "inp_embd", -1);
        x = build_norm(x, model.tok_norm, nullptr, LLM_NORM, 0);
        cb(x, "inp_norm", 0);
        dade_tensor * inp_out_ids = build_inp_out_ids();
        // One attention input serves the encoder layers and all three decision passes.
        auto *        inp_attn    = build_attn_inp_no_cache();

        for (int il = 0; il < n_enc; ++il) {
            // the rows leave the last layer only when no decision block follows
            x = layer(x, il, inp_attn, inp_pos, il + 1 == int(n_layer) ? inp_out_ids : nullptr, mb.ffn_op);
        }
        // When decision blocks follow, this norm still sees every token, because no encoder layer
        // has dropped rows.
        dade_tensor * y = build_norm(x, model.output_norm, nullptr, LLM_NORM, -1);
        cb(y, "final_norm_out", -1);
        if (hparams.n_decision_layers > 0) {
            y = build_decision_head(y, inp_attn, inp_out_ids);
        }
        // The result goes out as embeddings in both cases: rows of n_embd features, or rows of 3 *
        // n_cls_out scores, the width set in n_embd_out.
        res->t_embd = y;
        // Expanding from y adds every node it depends on to the graph.
        dade_build_forward_expand(gf, y);
    }
};

llm_graph_context * rodiv_model_modern_bert::build_arch_graph(const llm_graph_params & params) const {
    // The caller owns the returned graph, which reaches its model through params.
    return std::make_unique<graph>(params).release();
}
