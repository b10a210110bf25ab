// The DFlash graph base shared by the draft graphs: the position and
// attention inputs, the injection of target features into the cache, the
// block's token input, the draft layers and the logits through d2t.
#pragma once

#include "models/dflash.h"

#include "rodiv-graph-attn.h"
#include "rodiv-graph-context.h"
#include "rodiv-kv-cache.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <limits>
#include <memory>

// Builds the two kinds of draft graph over one key/value cache: one that only fills the cache from
// target features, and one that runs a token block through the layers to logits. The constructor
// makes the position and attention inputs first, because both kinds read them. is_inject tells the
// kinds apart by the micro-batch's contents. An injecting graph ends with build_inject; a block
// graph passes the result of build_inp_tokens to build_layers and its hidden rows to build_logits.
// The results are published through res, which the const methods fill in.
struct rodiv_model_dflash::graph_base : llm_graph_context {
    const rodiv_model_dflash & dm;
    int64_t                    n_embd_head = 0;
    dade_tensor *              inp_pos     = nullptr;
    llm_graph_input_attn_kv *  inp_attn    = nullptr;

    explicit graph_base(const llm_graph_params & params) :
        llm_graph_context(params), dm(static_cast<const rodiv_model_dflash &>(model)) {
        n_embd_head = hparams.n_embd_head_v;
        // Keys and values are both reshaped with this single head width, so the two
        // hyperparameters must agree.
        RODIV_GRAPH_CHECK_AS(n_embd_head == int64_t(hparams.n_embd_head_k), "n_embd_head == hparams.n_embd_head_k()");
        inp_pos  = build_inp_pos();
        inp_attn = build_attn_inp_kv();
    }

    bool is_inject() const { return ubatch.embd != nullptr || ubatch.embd_row != nullptr; }

    // Fails the graph build when a micro-batch carries tokens and embeddings together, since a
    // graph here takes its rows from one or the other.
    void check_unmixed() const {
        RODIV_GRAPH_CHECK_AS(!ubatch.is_mixed(), "!(ubatch).is_mixed() && \"mixed token/embd ubatch is not supported here\"");
    }

    // Projects the features straight to each layer's keys and values and stores them; no query,
    // attention or feed-forward is built. The same x feeds every layer, so the layers do not
    // depend on one another.
    dade_tensor * build_inject() const {
        dade_tensor * x = build_inject_inp(*this, dm);
        cb(x, "inp_g_embeddings", -1);
        const rodiv_kv_cache_context * kv = inp_attn->mctx;
        // Layer 0's head count is used for all layers, here and in build_layers, so the layers
        // must share it.
        const int64_t                  n_head_kv = hparams.n_head_kv(0);
        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & l = model.layers[size_t(il)];
            dade_tensor *       k = build_lora_mm(l.wk, x, l.wk_s);
            // A layer without wv reuses the key projection as its value. v is taken before k is
            // normalised and rotated, so it carries neither the learned key norm nor the position;
            // it gets a plain RMS norm without weights instead.
            dade_tensor *       v = l.wv ? build_lora_mm(l.wv, x, l.wv_s) : k;
            k                     = dade_reshape_3d(ctx0, k, n_embd_head, n_head_kv, n_tokens);
            v                     = dade_reshape_3d(ctx0, v, n_embd_head, n_head_kv, n_tokens);
            k                     = build_norm(k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            if (!l.wv) {
                v = build_norm(v, nullptr, nullptr, LLM_NORM_RMS, il);
            }
            // Norm and position encoding must match what build_layers does to its own keys,
            // because queries of a later block are compared with these stored ones.
            k = build_rope(k, inp_pos, il);
            cb(k, "Kcur_injected", il);
            cb(v, "Vcur_injected", il);
            // The rotation lists may be shorter than the layer count or hold null entries; either
            // way the tensor is stored unrotated. The rotation comes last, after the position
            // encoding, so it applies to the finished key.
            if (dade_tensor * r = il < int(inp_attn->self_k_rot.size()) ? inp_attn->self_k_rot[size_t(il)] : nullptr) {
                k = build_rotate(k, r);
            }
            if (dade_tensor * r = il < int(inp_attn->self_v_rot.size()) ? inp_attn->self_v_rot[size_t(il)] : nullptr) {
                v = build_rotate(v, r);
            }
            // Nothing else in this graph reads the copies, so they must be expanded explicitly or
            // the cache writes would not be part of it.
            dade_build_forward_expand(gf, kv->cpy_k(ctx0, k, inp_attn->self_k_idxs, il));
            dade_build_forward_expand(gf, kv->cpy_v(ctx0, v, inp_attn->self_v_idxs, il));
        }
        res->t_embd = x;
        dade_build_forward_expand(gf, x);
        return x;
    }

    dade_tensor * build_inp_tokens() const { return rodiv_draft_inp_tokens(*this); }

    // Rows the context hands out as the graph's next-n rows (a lattice).
    void set_nextn_rows(dade_tensor * t, const char * name) const {
        cb(t, name, -1);
        dade_set_output(t);
        res->t_h_nextn = t;
        // Expanded here so the rows are computed even if the logits do not depend on them.
        dade_build_forward_expand(gf, t);
    }

    dade_tensor * build_layers(dade_tensor * tokens) const {
        // A zero scale means unset and falls back to one over the square root of the head width:
        // 64 gives 0.125.
        const float kq_scale =
            hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale : 1.0f / std::sqrt(float(n_embd_head));
        const int64_t n_head    = hparams.n_head(0);
        const int64_t n_head_kv = hparams.n_head_kv(0);
        dade_tensor * cur       = dade_get_rows(ctx0, get_tok_embd(*this, dm), tokens);
        if (hparams.f_embedding_scale != 0.0f) {
            cur = dade_scale(ctx0, cur, hparams.f_embedding_scale);
        }
        cb(cur, "inp_noise_embd", -1);
        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer &        l    = model.layers[size_t(il)];
            const rodiv_dflash_layer & d    = dm.dlayers[size_t(il)];
            dade_tensor *              inpL = cur;
            dade_tensor *              h    = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(h, "noise_norm", il);
            // one set of taps per position serves both sides of a sub-block
            auto conv_side = [&](dade_tensor * x, dade_tensor * taps, dade_tensor * base, int side, const char * name) {
                // A layer without a tap projection skips the convolution on both sides and passes
                // x through unchanged.
                if (!taps) {
                    return x;
                }
                x = build_dflash2_conv(*this, x, taps, base, side);
                cb(x, name, il);
                return x;
            };
            // The taps come from the normalised input before h is replaced by its convolved form.
            // The output side reuses them, so this line has to stay ahead of the next.
            dade_tensor * conv = d.attn_conv_proj ? build_lora_mm(d.attn_conv_proj, h) : nullptr;
            h                  = conv_side(h, conv, d.attn_conv_base, 0, "attn_conv_in");
            dade_tensor * q = build_lora_mm(l.wq, h, l.wq_s);
            dade_tensor * k = build_lora_mm(l.wk, h, l.wk_s);
            dade_tensor * v = l.wv ? build_lora_mm(l.wv, h, l.wv_s) : k;
            q               = dade_reshape_3d(ctx0, q, n_embd_head, n_head, n_tokens);
            k               = dade_reshape_3d(ctx0, k, n_embd_head, n_head_kv, n_tokens);
            v               = dade_reshape_3d(ctx0, v, n_embd_head, n_head_kv, n_tokens);
            q               = build_norm(q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            k               = build_norm(k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            if (!l.wv) {
                v = build_norm(v, nullptr, nullptr, LLM_NORM_RMS, il);
            }
            q = build_rope(q, inp_pos, il);
            k = build_rope(k, inp_pos, il);
            cb(q, "Qcur", il);
            cb(k, "Kcur", il);
            cb(v, "Vcur", il);
            dade_tensor * a = build_attn(inp_attn, l.wo, nullptr, l.wo_s, q, k, v, nullptr, l.attn_sinks, nullptr,
                                         kq_scale, il);
            // Attention output is linear in the values and the output projection has no bias, so
            // one factor here has the effect of scaling v. Zero leaves the output as it is.
            if (hparams.f_attn_value_scale != 0.0f) {
                a = dade_scale(ctx0, a, hparams.f_attn_value_scale);
                cb(a, "attn_out_scaled", il);
            }
            a = conv_side(a, conv, d.attn_conv_base, 1, "attn_conv_out");
            if (l.attn_post_norm) {
                a = build_norm(a, l.attn_post_norm, nullptr, LLM_NORM_RMS, il);
                cb(a, "attn_post_norm", il);
            }
            // The residual is the layer's input before its norm and convolution; a post-norm
            // touches only the attention branch.
            dade_tensor * ffn_inp = dade_add(ctx0, a, inpL);
            cb(ffn_inp, "ffn_inp", il);
            dade_tensor * f = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(f, "ffn_norm", il);
            // As with attention, the taps are computed from the normalised input before it is
            // convolved, and serve again after the feed-forward.
            dade_tensor * w = d.ffn_conv_proj ? build_lora_mm(d.ffn_conv_proj, f) : nullptr;
            f               = conv_side(f, w, d.ffn_conv_base, 0, "ffn_conv_in");
            f = build_ffn(f, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s, l.ffn_down, nullptr,
                          l.ffn_down_s, nullptr, llm_ffn_op_type(dm.ffn_op), LLM_FFN_PAR, il);
            cb(f, "ffn_out", il);
            f = conv_side(f, w, d.ffn_conv_base, 1, "ffn_conv_out");
            if (l.ffn_post_norm) {
                f = build_norm(f, l.ffn_post_norm, nullptr, LLM_NORM_RMS, il);
                cb(f, "ffn_post_norm", il);
            }
            cur = dade_add(ctx0, f, ffn_inp);
            // This multiplies the whole stream, residual included, so its effect carries into the
            // layers above.
            if (d.out_scale) {
                cur = dade_mul(ctx0, cur, d.out_scale);
            }
            cb(cur, "l_out", il);
        }
        cur = build_norm(cur, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        return cur;
    }

    dade_tensor * build_logits(dade_tensor * hidden) const {
        const auto [head, head_s] = get_lm_head(*this, dm);
        dade_tensor * logits      = build_lora_mm(head, hidden, head_s);
        // Scaling and soft capping are applied only when the model's selector_hidden is set;
        // otherwise the head's raw logits go on.
        if (dm.selector_hidden) {
            if (hparams.f_logit_scale != 0.0f) {
                logits = dade_scale(ctx0, logits, hparams.f_logit_scale);
            }
            const float c = hparams.f_final_logit_softcapping;
            // Squeezes logits smoothly into the range from -c to c and barely changes small ones:
            // with c 30, a logit of 60 becomes 30 · tanh(2), about 28.9, and 3 becomes about 2.99.
            // A cap of zero or less turns this off.
            if (c > 0.0f) {
                logits = dade_scale(ctx0, dade_tanh(ctx0, dade_scale(ctx0, logits, 1.0f / c)), c);
            }
        }
        // With a reduced draft vocabulary, the logits are spread to the target's token ids, and
        // ids the draft cannot produce get minus infinity, hence zero probability. This must
        // follow the capping, since tanh would turn minus infinity into a finite -c.
        if (dm.d2t) {
            logits = rodiv_draft_scatter_d2t(*this, logits, dm.d2t, dm.vocab.n_tokens(),
                                             -std::numeric_limits<float>::infinity());
        }
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        return logits;
    }
};

