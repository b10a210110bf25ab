// The Engram block and the latent expert block of "hy_v4_flash".
//
// The Engram gate is sigmoid(sign(d) sqrt(|d|)) of each stream's scaled dot
// product d: the signed square root keeps the gate responsive near zero and
// tames large products. The sign is built as 1 - 2 step(-d), so that d = 0
// counts as positive, and |d| is floored at 1e-6 before the root.
#include "models/hy-v4-flash-blocks.h"

#include "models/hy-v4-flash.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>

// All sizes come from x and lookup_norm, so no model parameters are read. The arithmetic on the
// streams runs in F32 and the result is cast back to the type of x.
dade_tensor * hyf_build_engram(const llm_graph_context & g, const hyf_engram_weights & w, dade_tensor * x,
                               dade_tensor * rows, dade_tensor * weights, int il) {
    dade_context * ctx    = g.ctx0;
    const int64_t  n_embd = x->ne[0];
    const int64_t  n_hc   = x->ne[1];
    const int64_t  nt     = x->ne[2];
    const int64_t  head_dim = w.lookup_norm->ne[0];
    const int64_t  n_cols   = w.lookup_norm->ne[1];
    RODIV_GRAPH_CHECK_AS(rows->ne[0] == head_dim && rows->ne[1] == n_cols && rows->ne[2] == nt,
                         "rows->ne[0] == head_dim && rows->ne[1] == n_cols && rows->ne[2] == nt");
    // Just the element count is tested, so the weights may arrive flat or already shaped by head
    // and token.
    RODIV_GRAPH_CHECK(dade_nelements(weights) == n_cols * nt);
    const float eps = hyf_engram_eps;

    // every head's row normalised, then weighted: a head of weight 0 adds nothing
    dade_tensor * wh = dade_reshape_3d(ctx, weights, 1, n_cols, nt);
    dade_tensor * r  = dade_mul(ctx, dade_rms_norm(ctx, rows, eps), w.lookup_norm);
    r                = dade_mul(ctx, r, wh);
    r                = dade_reshape_2d(ctx, r, head_dim * n_cols, nt);
    g.cb(r, "engram_rows_normed", il);

    // One projection gives n_hc + 1 columns per token. With n_hc = 4, columns 0 to 3 are the keys
    // of the streams and column 4 is the value they share, hence the offset of n_hc columns below.
    // The bias differs by column but not by token.
    dade_tensor * kv = dade_reshape_3d(ctx, g.build_lora_mm(w.kv, r), n_embd, n_hc + 1, nt);
    kv               = dade_add(ctx, kv, w.kv_b);
    g.cb(kv, "engram_kv", il);
    dade_tensor * keys  = dade_cont(ctx, dade_view_3d(ctx, kv, n_embd, n_hc, nt, kv->nb[1], kv->nb[2], 0));
    dade_tensor * value = dade_cont(ctx, dade_view_3d(ctx, kv, n_embd, 1, nt, kv->nb[1], kv->nb[2],
                                                      size_t(n_hc) * kv->nb[1]));

    dade_tensor * gw = w.gate->type == DADE_TYPE_F32 ? w.gate : dade_cast(ctx, w.gate, DADE_TYPE_F32);
    dade_tensor * xf = x->type == DADE_TYPE_F32 ? x : dade_cast(ctx, x, DADE_TYPE_F32);
    // With both sides normalised, the product measures direction rather than size; gw weights each
    // channel of each stream.
    dade_tensor * p  = dade_mul(ctx, dade_mul(ctx, dade_rms_norm(ctx, xf, eps), dade_rms_norm(ctx, keys, eps)), gw);
    // For n_embd = 1024 the factor is 1/32. With gate weights of 1 the sum lies within ±1024, so
    // the dot product stays within ±32.
    dade_tensor * dot = dade_scale(ctx, dade_sum_rows(ctx, p), 1.0f / std::sqrt(float(n_embd)));
    g.cb(dot, "engram_dot", il);

    // For a dot product of -4 the step gives 1, the sign -1 and the root 2, so the gate is
    // sigmoid(-2), about 0.12. For 0 the step gives 0, the sign 1 and the floored root 0.001, so
    // the gate is just above 0.5.
    dade_tensor * sign = dade_scale_bias(ctx, dade_step(ctx, dade_scale(ctx, dot, -1.0f)), -2.0f, 1.0f);
    dade_tensor * root = dade_sqrt(ctx, dade_clamp(ctx, dade_abs(ctx, dot), 1e-6f, INFINITY));
    dade_tensor * gate = dade_sigmoid(ctx, dade_mul(ctx, sign, root));
    g.cb(gate, "engram_gate", il);

    dade_tensor * v = dade_mul(ctx, dade_rms_norm(ctx, value, eps), w.pre_gamma);

    // The gate is one number per stream, widened to n_embd so that hc_scale can add its own offset
    // per channel: a gate of 0.5 and an offset of 0.1 scale the value by 0.6.
    dade_tensor * scale = dade_add(ctx, dade_repeat_4d(ctx, gate, n_embd, n_hc, nt, 1), w.hc_scale);
    g.cb(scale, "engram_scale", il);

    // 1 for a token with any weighted head, else 0
    dade_tensor * any = dade_step(ctx, dade_sum_rows(ctx, dade_reshape_2d(ctx, weights, n_cols, nt)));
    any               = dade_reshape_3d(ctx, any, 1, 1, nt);
    dade_tensor * delta = dade_mul(ctx, dade_repeat_4d(ctx, v, n_embd, n_hc, nt, 1), scale);
    delta               = dade_mul(ctx, delta, any);
    g.cb(delta, "engram_delta", il);

    dade_tensor * out = dade_add(ctx, xf, delta);
    return x->type == DADE_TYPE_F32 ? out : dade_cast(ctx, out, x->type);
}

dade_tensor * hyf_build_latent_moe(const llm_graph_context & g, const rodiv_layer & layer, dade_tensor * routed_down,
                                   dade_tensor * routed_up, dade_tensor * x, int il) {
    const rodiv_hparams & hp = g.hparams;

    // The logits are computed here and handed to build_moe_ffn, because the router reads the
    // full-width x while the experts may read a narrower input.
    dade_tensor * logits = g.build_lora_mm(layer.ffn_gate_inp, x);
    g.cb(logits, "ffn_moe_logits", il);

    dade_tensor * xr  = routed_down ? g.build_lora_mm(routed_down, x) : x;
    // The router argument is null since the logits come last in the call. The number of experts
    // used is looked up per layer.
    dade_tensor * moe = g.build_moe_ffn(xr, nullptr, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                                        layer.ffn_exp_probs_b, g.n_expert, hp.n_expert_used(uint32_t(il)), LLM_FFN_SILU,
                                        hp.expert_weights_norm, hp.expert_weights_scale,
                                        rodiv_expert_gating_func_type(hp.expert_gating_func), il, nullptr, nullptr,
                                        nullptr, nullptr, logits);
    g.cb(moe, "ffn_moe_out", il);
    // The lift must bring the routed sum back to the width of the shared experts' output, or the
    // final addition would not fit. So a routed_down that narrows x needs a routed_up as well.
    if (routed_up) {
        moe = g.build_lora_mm(routed_up, moe);
        g.cb(moe, "ffn_moe_up", il);
    }

    dade_tensor * shared = g.build_ffn(x, layer.ffn_up_shexp, nullptr, layer.ffn_up_shexp_s, layer.ffn_gate_shexp,
                                       nullptr, layer.ffn_gate_shexp_s, layer.ffn_down_shexp, nullptr,
                                       layer.ffn_down_shexp_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    g.cb(shared, "ffn_shexp", il);
    return dade_add(g.ctx0, moe, shared);
}

dade_tensor * rodiv_model_hy_v4_flash::graph_base::build_engram(dade_tensor * x, dade_tensor * rows,
                                                                dade_tensor * weights, int il) const {
    // Gathers the layer's tensors for the free builder, after checking the streams and rows
    // against the model's own sizes, which the free builder cannot see.
    const rodiv_hy_v4_flash_layer & l = hyf.flash_layers[size_t(il)];
    RODIV_GRAPH_CHECK(x->ne[0] == n_embd && x->ne[1] == hc);
    RODIV_GRAPH_CHECK_AS(rows->ne[0] == int64_t(hyf.engram.row_width) && rows->ne[1] == int64_t(hyf.engram.n_head) &&
                             rows->ne[2] == x->ne[2],
                         "rows->ne[0] == head_dim && rows->ne[1] == n_cols && rows->ne[2] == nt");
    hyf_engram_weights w;
    w.kv          = l.engram_kv;
    w.kv_b        = l.engram_kv_b;
    w.gate        = l.engram_gate;
    w.lookup_norm = l.engram_lookup_norm;
    w.pre_gamma   = l.engram_pre_gamma;
    w.hc_scale    = l.engram_hc_scale;
    return hyf_build_engram(*this, w, x, rows, weights, il);
}

dade_tensor * rodiv_model_hy_v4_flash::graph_base::build_latent_moe(dade_tensor * x, int il) const {
    // The two projections come from the flash-specific layer record, the experts and router from
    // the common one; either projection may be null.
    const rodiv_hy_v4_flash_layer & l = hyf.flash_layers[size_t(il)];
    return hyf_build_latent_moe(*this, model.layers[size_t(il)], l.ffn_routed_down, l.ffn_routed_up, x, il);
}
