// BERT: the token row plus the type-0 row and the position row, a layer
// norm, then per layer attention added back and layer-normed, and a GELU
// feed-forward block added back and layer-normed. Every norm is a layer norm.
#include "models/bert.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"

#include <cmath>
#include <memory>
#include <stdexcept>

llm_type rodiv_model_bert_type(uint32_t n_layer, uint32_t n_embd) {
    switch (n_layer) {
        case 3:  return llm_type_by_name("17M");
        case 6:  return llm_type_by_name("22M");
        case 12: return n_embd == 384 ? llm_type_by_name("33M") : n_embd == 768 ? llm_type_by_name("109M") : 0;
        case 24: return llm_type_by_name("335M");
        default: return 0;
    }
}

void rodiv_model_bert::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    type = rodiv_model_bert_type(hparams.n_layer(), hparams.n_embd);
}

void rodiv_model_bert::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &  hp       = hparams;
    const int64_t n_embd   = hp.n_embd;
    const int64_t n_embd_v = hp.n_embd_v_gqa(0);
    const int64_t n_ff     = hp.n_ff(0);
    const int64_t n_vocab  = vocab.n_tokens();
    const int64_t n_types  = vocab.n_token_types();
    if (n_types == 0) {
        throw std::runtime_error(arch_name() + " model needs to define token type count");
    }

    tok_embd  = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    type_embd = create_tensor(tn(LLM_TENSOR_TOKEN_TYPES, "weight"), { n_embd, n_types }, TENSOR_NOT_REQUIRED);
    pos_embd  = create_tensor(tn(LLM_TENSOR_POSITION_EMBD, "weight"), { n_embd, int64_t(hp.n_ctx_train) }, 0);
    tok_norm   = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD_NORM_OUT, "weight"), { n_embd }, 0);
    tok_norm_b = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD_NORM_OUT, "bias"), { n_embd }, 0);

    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        create_tensor_qkv(l, il, n_embd, n_embd, n_embd_v, n_embd_v, 0);
        l.wo               = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        l.bo               = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", il), { n_embd }, TENSOR_NOT_REQUIRED);
        l.attn_out_norm    = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT_NORM, "weight", il), { n_embd }, 0);
        l.attn_out_norm_b  = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT_NORM, "bias", il), { n_embd }, 0);
        l.ffn_up           = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_up_b         = create_tensor(tn(LLM_TENSOR_FFN_UP, "bias", il), { n_ff }, TENSOR_NOT_REQUIRED);
        l.ffn_down         = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_down_b       = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias", il), { n_embd }, TENSOR_NOT_REQUIRED);
        l.layer_out_norm   = create_tensor(tn(LLM_TENSOR_LAYER_OUTPUT_NORM, "weight", il), { n_embd }, 0);
        l.layer_out_norm_b = create_tensor(tn(LLM_TENSOR_LAYER_OUTPUT_NORM, "bias", il), { n_embd }, 0);
    }
}

struct rodiv_model_bert::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
        const int64_t n_head    = hparams.n_head(0);
        const int64_t n_head_kv = hparams.n_head_kv(0);

        // Nomic files rotate queries and keys instead of adding a position row
        const bool    rotary  = model.arch == LLM_ARCH_NOMIC_BERT || model.arch == LLM_ARCH_NOMIC_BERT_MOE;
        dade_tensor * inp_pos = build_inp_pos();
        dade_tensor * pos     = nullptr;
        if (!rotary) {
            pos = dade_get_rows(ctx0, model.pos_embd, inp_pos);
            dade_build_forward_order(gf, pos);
        }

        dade_tensor * x = build_inp_embd(model.tok_embd, 1.0f);
        if (model.type_embd) {
            // every token takes the type-0 row: there is no per-token type input
            dade_tensor * type0 = dade_view_1d(ctx0, model.type_embd, model.type_embd->ne[0], 0);
            if (type0->type != DADE_TYPE_F32) {
                type0 = dade_cast(ctx0, type0, DADE_TYPE_F32);
            }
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
            res->t_layer_inp[size_t(il)] = inpL;

            llm_graph_qkv qkv = build_qkv(layer, inpL, n_embd_head, n_head, n_head_kv, il);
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

            if (il == int(n_layer) - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            cur = build_norm(dade_add(ctx0, cur, inpL), layer.attn_out_norm, layer.attn_out_norm_b, LLM_NORM, il);
            cb(cur, "ffn_inp", il);

            dade_tensor * f = nullptr;
            if (layer.ffn_gate_inp) {
                // GELU experts without a gate, their weights neither renormalised nor scaled
                f = build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, nullptr, layer.ffn_down_exps, nullptr,
                                  n_expert, hparams.n_expert_used(0), LLM_FFN_GELU, false, hparams.expert_weights_scale,
                                  RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, il);
                cb(f, "ffn_moe_out", il);
            } else if (layer.ffn_gate) {
                // nomic-bert's biases are loaded, never added
                f = build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                              layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(f, "ffn_out", il);
            } else {
                f = build_ffn(cur, layer.ffn_up, layer.ffn_up_b, layer.ffn_up_s, nullptr, nullptr, nullptr,
                              layer.ffn_down, layer.ffn_down_b, layer.ffn_down_s, nullptr, LLM_FFN_GELU, LLM_FFN_SEQ,
                              il);
                cb(f, "ffn_out", il);
            }
            inpL = build_norm(dade_add(ctx0, f, cur), layer.layer_out_norm, layer.layer_out_norm_b, LLM_NORM, il);
            cb(inpL, "l_out", il);
        }
        if (n_layer == 0) {
            inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
        }
        cb(inpL, "result_embd", -1);
        res->t_embd = inpL;
        dade_build_forward_expand(gf, inpL);
    }
};

llm_graph_context * rodiv_model_bert::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}

llm_graph_context * rodiv_model_nomic_bert::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<rodiv_model_bert::graph>(params).release();
}
