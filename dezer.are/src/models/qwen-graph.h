// The decoder graph the Qwen classes share: pre-norm attention with RoPE
// over the KV cache (optionally with per-head RMS norms on Q and K), then a
// pre-norm feed-forward block the class supplies, each added back to the
// residual stream, the control vector last. Only the rows whose outputs are
// wanted leave the last layer of the range.
//
// A staged graph runs the stage's range of layers from the context and ends
// in the hidden rows "result_stage_hidden" unless the stage is last; a head
// alone (an empty range on a last stage) norms and projects its input rows.
// A whole-model graph runs every layer; without the head it ends at the
// final norm.
#pragma once

#include "models/rodiv.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>

struct rodiv_qwen_graph_opts {
    bool staged = false;
    // the position, attention and output-id inputs on every stage, also on
    // a head alone (else only where the range has layers)
    bool inputs_every_stage = false;
    bool qk_norm            = false;
    bool layer_inp          = false;  // each layer's input rows recorded
    bool check_head         = false;  // a last stage needs its output norm and output
    bool check_rot          = true;   // the rotation covers the whole head
    bool attn_out_bias      = true;   // the attention output's bias slot
    bool output_bias        = false;  // the head's bias, when the file has one
    // a head narrower than the vocabulary: its rows are the last entries,
    // the first ones can never be chosen
    bool     pad_head    = false;
    // slices 1..n of the input rows added after layers 0..n-1
    uint32_t n_deepstack = 0;
    // a last stage's logits; without them it ends at the final norm (a head
    // of the class's own reads those rows)
    bool logits = true;
    // callback names: the attention output ("attn_out", none when null), the
    // feed-forward input's norm, and the residual sum named "ffn_out" again
    const char * attn_out_name = nullptr;
    const char * ffn_norm_name = "ffn_norm";
    bool         ffn_sum_named = false;
};

struct rodiv_qwen_graph : llm_graph_context {
    explicit rodiv_qwen_graph(const llm_graph_params & params) : llm_graph_context(params) {}

    // down(silu(gate(x)) x up(x)), with the weights' scale tensors or without
    dade_tensor * dense_ffn(dade_tensor * x, const rodiv_layer & l, int il, bool scales) const {
        dade_tensor * cur = build_ffn(x, l.ffn_up, nullptr, scales ? l.ffn_up_s : nullptr, l.ffn_gate, nullptr,
                                      scales ? l.ffn_gate_s : nullptr, l.ffn_down, nullptr,
                                      scales ? l.ffn_down_s : nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        cb(cur, "ffn_out", il);
        return cur;
    }

    // Builds the whole graph; ffn(x, layer, il) is the feed-forward block over
    // the normed rows x and names its result.
    template <typename Ffn> void build_decoder(const rodiv_qwen_graph_opts & o, Ffn ffn) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
        if (o.check_rot) {
            RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_rot));
        }
        const int64_t n_head    = hparams.n_head(0);
        const int64_t n_head_kv = hparams.n_head_kv(0);

        int start = 0, end = int(n_layer);
        if (o.staged) {
            std::tie(start, end) = rodiv_stage_range(cparams.stage_layer_range.il_start,
                                                     cparams.stage_layer_range.il_end, int(n_layer));
        }
        const bool last  = cparams.is_last_stage;
        const bool empty = start >= end;

        dade_tensor *             inpL     = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor *             inp_pos  = nullptr;
        llm_graph_input_attn_kv * inp_attn = nullptr;
        dade_tensor *             out_ids  = nullptr;
        if (!o.staged || o.inputs_every_stage || !empty) {
            inp_pos  = build_inp_pos();
            inp_attn = build_attn_inp_kv();
            out_ids  = build_inp_out_ids();
        } else if (last && n_outputs < n_tokens) {
            out_ids = build_inp_out_ids();
        }
        dade_tensor * inp_rows = res->t_inp_embd;

        const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

        for (int il = start; il < end; ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            if (o.layer_inp) {
                res->t_layer_inp[size_t(il)] = inpL;
            }

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);

            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, n_head, n_head_kv, il);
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

            cur = build_attn(inp_attn, layer.wo, o.attn_out_bias ? layer.bo : nullptr, layer.wo_s, Q, K, qkv.v,
                             nullptr, nullptr, nullptr, kq_scale, il);
            if (o.attn_out_name) {
                cb(cur, o.attn_out_name, il);
            }

            const bool reduce = il == end - 1 && out_ids;
            if (reduce) {
                cur  = dade_get_rows(ctx0, cur, out_ids);
                inpL = dade_get_rows(ctx0, inpL, out_ids);
            }

            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);

            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, o.ffn_norm_name, il);
            cur = ffn(cur, layer, il);

            cur = dade_add(ctx0, cur, ffn_inp);
            if (o.ffn_sum_named) {
                cb(cur, "ffn_out", il);
            }
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);

            if (uint32_t(il) < o.n_deepstack) {
                dade_tensor * slice = dade_view_2d(ctx0, inp_rows, n_embd, inp_rows->ne[1], inp_rows->nb[1],
                                                   size_t(il + 1) * size_t(n_embd) * sizeof(float));
                if (reduce) {
                    slice = dade_get_rows(ctx0, slice, out_ids);
                }
                cur = dade_add(ctx0, cur, slice);
                cb(cur, "deepstack_out", il);
            }
            inpL = cur;
        }

        if (o.staged && !last) {
            cb(inpL, "result_stage_hidden", -1);
            res->t_embd = inpL;
            dade_build_forward_expand(gf, inpL);
            return;
        }
        if (o.check_head) {
            RODIV_GRAPH_CHECK(model.output_norm && "last stage missing output_norm");
            RODIV_GRAPH_CHECK(model.output && "last stage missing lm_head/output");
        }
        if (empty && out_ids) {
            inpL = dade_get_rows(ctx0, inpL, out_ids);
        }
        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        if (!last || !o.logits) {
            dade_build_forward_expand(gf, cur);
            return;
        }

        cur = build_lora_mm(model.output, cur, model.output_s);
        if (o.output_bias && model.output_b) {
            cur = dade_add(ctx0, cur, model.output_b);
        }
        if (o.pad_head) {
            const int64_t V = model.tok_embd->ne[1];
            const int64_t H = model.output->ne[1];
            RODIV_GRAPH_CHECK(H <= V && "invalid case");
            if (H < V) {
                // 0 x output_norm[0] - inf: minus infinity in a node of this graph
                dade_tensor * one = dade_view_1d(ctx0, model.output_norm, 1, 0);
                dade_tensor * inf = dade_scale_bias(ctx0, one, 0.0f, -INFINITY);
                dade_tensor * pad = dade_repeat_4d(ctx0, inf, V - H, cur->ne[1], 1, 1);
                cur               = dade_concat(ctx0, pad, cur, 0);
            }
        }
        cb(cur, "result_output", -1);
        res->t_logits = cur;
    }
};
