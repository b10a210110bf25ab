// The graph the Gemma family shares: scaled input rows, pre-norm attention
// and a GELU feed-forward block with a parallel gate, optionally with per-head
// Q and K norms and with sandwich norms, through the final norm; then the head
// over it, optionally softcapped. The members differ only in the options and in
// which attention input they build.
#pragma once

#include "models/gemma-inputs.h"
#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"

#include <cmath>
#include <memory>

struct rodiv_gemma_graph_opts {
    int64_t      n_embd_head       = 0;
    // true: every input row, token or given, is scaled by sqrt(n_embd);
    // false: token rows only
    bool         scale_given_rows  = false;
    bool         qk_norm           = false;
    bool         post_norms        = false;
    // the norm after the feed-forward block counts as its layer's, else as none
    bool         ffn_post_norm_own = false;
    float        q_scale           = 1.0f;
    // the name Q takes once scaled; null leaves it unnamed
    const char * q_scaled_name     = nullptr;
};

struct rodiv_gemma_graph : llm_graph_context {
    explicit rodiv_gemma_graph(const llm_graph_params & params) : llm_graph_context(params) {}

    // Every layer through the final norm, which it returns and keeps as
    // res->t_embd. make_inp_attn builds the attention input in its place among
    // the inputs.
    template <typename MakeInpAttn>
    dade_tensor * build_layers(const rodiv_gemma_graph_opts & o, MakeInpAttn make_inp_attn) {
        const int64_t n_head    = hparams.n_head(0);
        const int64_t n_head_kv = hparams.n_head_kv(0);

        dade_tensor * inpL = nullptr;
        if (o.scale_given_rows) {
            inpL = build_inp_embd(model.tok_embd, 1.0f);
            inpL = dade_scale(ctx0, inpL, sqrtf(float(n_embd)));
        } else {
            inpL = build_inp_embd(model.tok_embd, sqrtf(float(n_embd)));
        }
        cb(inpL, "inp_scaled", -1);

        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = make_inp_attn();
        dade_tensor * inp_out_ids = build_inp_out_ids();

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);

            llm_graph_qkv qkv = build_qkv(layer, cur, o.n_embd_head, n_head, n_head_kv, il);
            dade_tensor * Q   = qkv.q;
            dade_tensor * K   = qkv.k;
            if (o.qk_norm) {
                Q = build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
                cb(Q, "Qcur_normed", il);
                Q = build_rope(Q, inp_pos, il);
                K = build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
                cb(K, "Kcur_normed", il);
                K = build_rope(K, inp_pos, il);
            } else {
                Q = build_rope(Q, inp_pos, il);
                K = build_rope(K, inp_pos, il);
            }
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            Q = dade_scale(ctx0, Q, o.q_scale);
            if (o.q_scaled_name) {
                cb(Q, o.q_scaled_name, il);
            }

            cur = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr, 1.0f, il);
            if (il == int(n_layer) - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            if (o.post_norms) {
                cur = build_norm(cur, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "attn_post_norm", il);
            }
            dade_tensor * sa_out = dade_add(ctx0, cur, inpL);
            cb(sa_out, "sa_out", il);

            cur = build_norm(sa_out, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                            layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_GELU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            if (o.post_norms) {
                const int il_post = o.ffn_post_norm_own ? il : -1;
                cur               = build_norm(cur, layer.ffn_post_norm, nullptr, LLM_NORM_RMS, il_post);
                cb(cur, "ffn_post_norm", il_post);
            }
            cur = dade_add(ctx0, cur, sa_out);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        if (n_layer == 0) {
            inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        return cur;
    }

    // The rows of the per-layer table for the micro-batch's token ids, or
    // token 0's one row for a micro-batch of given rows (named after which),
    // through the input that uploads the ids and prefetches lazily read rows.
    dade_tensor * build_inp_per_layer_rows() const {
        auto          inp = std::make_unique<llm_graph_input_gemma4_ple>(model);
        dade_tensor * rows;
        if (ubatch.token) {
            inp->tokens = dade_new_tensor_1d(ctx0, DADE_TYPE_I32, n_tokens);
            dade_set_input(inp->tokens);
            dade_set_name(inp->tokens, "inp_per_layer_tokens");
            res->t_tokens = inp->tokens;
            rows          = dade_get_rows(ctx0, model.per_layer_tok_embd, inp->tokens);
            cb(rows, "inp_per_layer_selected", -1);
        } else {
            inp->one_id = dade_new_tensor_1d(ctx0, DADE_TYPE_I32, 1);
            dade_set_input(inp->one_id);
            dade_set_name(inp->one_id, "inp_per_layer_id");
            rows = dade_get_rows(ctx0, model.per_layer_tok_embd, inp->one_id);
            cb(rows, "inp_per_layer_multimodal", -1);
        }
        res->add_input(std::move(inp));
        return rows;
    }

    // The logits over the final norm, tanh-softcapped at the file's final cap
    // when softcap is set; without the head (not the last stage) the graph
    // ends at the norm.
    void build_head(dade_tensor * cur, bool softcap) {
        if (!cparams.is_last_stage) {
            dade_build_forward_expand(gf, cur);
            return;
        }
        cur = build_lora_mm(model.output, cur, model.output_s);
        if (softcap) {
            const float c = hparams.f_final_logit_softcapping;
            cur           = dade_scale(ctx0, cur, 1.0f / c);
            cur           = dade_tanh(ctx0, cur);
            cur           = dade_scale(ctx0, cur, c);
        }
        cb(cur, "result_output", -1);
        res->t_logits = cur;
    }
};
