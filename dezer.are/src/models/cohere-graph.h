// The parallel block the Cohere family shares: one norm of the layer input
// feeds the attention and the feed-forward block, and the layer's output is
// their sum with the input; the final norm, and the head with the logit
// scale. The members differ in the options and in their attention input.
#pragma once

#include "models/nextn.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"

#include <cmath>

struct rodiv_cohere_graph_opts {
    llm_norm_type norm       = LLM_NORM;
    bool          ffn_scales = false;  // the feed-forward weights' scale companions
    bool          head_scale = true;   // the head's scale companion
};

struct rodiv_cohere_graph : llm_graph_context {
    explicit rodiv_cohere_graph(const llm_graph_params & params) : llm_graph_context(params) {}

    // Q, K and V of one layer on the normed row, their per-head norms when
    // the layer has them, rotated where the layer rotates, and the attention.
    template <typename Inp>
    dade_tensor * build_parallel_attn(const rodiv_layer & layer, dade_tensor * x, dade_tensor * inp_pos, Inp * inp,
                                      llm_norm_type norm, const std::string & pfx, int il) const {
        const int64_t head = hparams.n_embd_head_k;
        llm_graph_qkv qkv  = build_qkv(layer, x, head, hparams.n_head(0), hparams.n_head_kv(0), il);
        dade_tensor * Q    = qkv.q;
        dade_tensor * K    = qkv.k;
        if (layer.attn_q_norm) {
            Q = build_norm(Q, layer.attn_q_norm, nullptr, norm, il);
        }
        Q = build_rope(Q, inp_pos, il);
        if (layer.attn_k_norm) {
            K = build_norm(K, layer.attn_k_norm, nullptr, norm, il);
        }
        K = build_rope(K, inp_pos, il);
        cb(Q, (pfx + "Qcur").c_str(), il);
        cb(K, (pfx + "Kcur").c_str(), il);
        cb(qkv.v, (pfx + "Vcur").c_str(), il);
        return build_attn(inp, layer.wo, nullptr, layer.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr,
                          1.0f / sqrtf(float(head)), il);
    }

    // The dense block, or the experts with the halved sum of routed and
    // shared experts.
    dade_tensor * build_parallel_ffn(const rodiv_layer & layer, dade_tensor * x, bool scales, const std::string & pfx,
                                     int il) const {
        if (layer.ffn_gate_inp) {
            return rodiv_moe_with_shared(*this, layer, x, pfx + "ffn_moe_out", pfx + "ffn_shexp", 0.5f, il);
        }
        return build_ffn(x, layer.ffn_up, nullptr, scales ? layer.ffn_up_s : nullptr, layer.ffn_gate, nullptr,
                         scales ? layer.ffn_gate_s : nullptr, layer.ffn_down, nullptr,
                         scales ? layer.ffn_down_s : nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    }

    // Every layer, the final norm ("h_nextn" when the model keeps NextN
    // rows) and the head.
    template <typename MakeInp> void build_parallel(const rodiv_cohere_graph_opts & o, MakeInp make_inp) {
        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = make_inp();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        const bool    nextn       = hparams.n_layer_nextn > 0;
        const bool    keep_rows   = nextn && cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;

            dade_tensor * x = build_norm(inpL, layer.attn_norm, nullptr, o.norm, il);
            cb(x, "attn_norm", il);
            dade_tensor * a = build_parallel_attn(layer, x, inp_pos, inp_attn, o.norm, "", il);
            if (il == int(n_layer) - 1 && !keep_rows) {
                a    = dade_get_rows(ctx0, a, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
                x    = dade_get_rows(ctx0, x, inp_out_ids);
            }
            dade_tensor * f = build_parallel_ffn(layer, x, o.ffn_scales, "", il);
            cb(f, "ffn_out", il);
            dade_tensor * cur = dade_add(ctx0, dade_add(ctx0, f, inpL), a);
            cur               = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        if (n_layer == 0 && !keep_rows) {
            inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
        }
        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, o.norm, -1);
        if (nextn) {
            cb(cur, "h_nextn", -1);
            res->t_h_nextn = cur;
            dade_build_forward_expand(gf, cur);
            if (keep_rows) {
                cur = dade_get_rows(ctx0, cur, inp_out_ids);
            }
        }
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        if (!cparams.is_last_stage) {
            dade_build_forward_expand(gf, cur);
            return;
        }
        cur = build_lora_mm(model.output, cur, o.head_scale ? model.output_s : nullptr);
        if (hparams.f_logit_scale != 0.0f) {
            cur = dade_scale(ctx0, cur, hparams.f_logit_scale);
        }
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};
