// The qwen4exp latent experts: routing on the full input, the group
// latents, the experts on their group's latent, the group up-projections as
// one indexed product over the selected rows, and the ordered sum.
#include "models/qwen4exp-latent-moe.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>

// Only the conditions tested here are covered. The presence test has to come first because the
// later branches read the extents of those tensors without testing them for null again.
bool qwen4exp_latent_moe_ok(const qwen4exp_latent_moe_args & a, const char *& why) {
    const int64_t H = a.cur ? a.cur->ne[0] : 0;
    const int64_t E = a.n_expert;
    why             = nullptr;
    if (!a.latent_down || !a.latent_up || !a.group || !a.down_exps || !a.router) {
        why = "the latent down, latent up, group table, router and down-expert matrices must be present";
    } else if (a.latent_down->ne[0] != H || a.latent_down->ne[1] != a.latent_up->ne[0] * a.latent_up->ne[2]) {
        why = "the latent down matrix must be [H, G*L]";
    } else if (a.latent_up->ne[1] != H) {
        why = "the latent up matrix's second extent must be H";
    } else if (a.group->type != DADE_TYPE_I32 || dade_nelements(a.group) != E) {
        why = "the group table must hold one 32-bit integer per expert";
    } else if (a.router->ne[0] != H || a.router->ne[1] != E) {
        why = "the router must be [H, E]";
    } else if (a.down_exps->ne[1] != a.latent_up->ne[0] || a.down_exps->ne[2] != E) {
        why = "the down-expert matrix must be [F, L, E]";
    } else if (!a.gate_up_exps && !(a.gate_exps && a.up_exps)) {
        why = "the gate and up expert matrices, or their fused form, must be present";
    }
    return why == nullptr;
}

namespace {

// x {n, k, T} times the selected experts' entries of scale {E}
dade_tensor * qwen4exp_expert_scaled(dade_context * ctx, dade_tensor * x, dade_tensor * scale, dade_tensor * sel) {
    // An absent scale returns x itself and adds no node to the graph.
    if (scale == nullptr) {
        return x;
    }
    dade_tensor * s = dade_get_rows(ctx, dade_reshape_2d(ctx, scale, 1, scale->ne[0]), sel);  // {1, k, T}
    return dade_mul(ctx, x, s);
}

} // namespace

// Expects arguments that passed qwen4exp_latent_moe_ok. Returns nullptr when n_used is zero, since
// no expert is then summed.
dade_tensor * qwen4exp_build_latent_moe(const llm_graph_context & g, const qwen4exp_latent_moe_args & a) {
    dade_context * ctx = g.ctx0;
    const int      il  = a.il;
    const int64_t  H   = a.cur->ne[0];
    const int64_t  T   = a.cur->ne[1];
    const int64_t  E   = a.n_expert;
    const int64_t  k   = a.n_used;
    const int64_t  L   = a.latent_up->ne[0];
    const int64_t  G   = a.latent_up->ne[2];

    dade_tensor * logits = dade_mul_mat(ctx, a.router, a.cur);
    g.cb(logits, "ffn_moe_logits", il);
    dade_tensor * probs = dade_soft_max(ctx, logits);
    g.cb(probs, "ffn_moe_probs", il);
    dade_tensor * sel = dade_argsort_top_k(ctx, probs, int(k));
    if (sel->src[0] != nullptr) {
        g.cb(sel->src[0], "ffn_moe_argsort", il);
    }
    g.cb(sel, "ffn_moe_topk", il);

    // Reshaping to {1, E, T} gives each token its own table of E one-element rows, so the gather
    // picks token t's weights by token t's selection.
    dade_tensor * w = dade_get_rows(ctx, dade_reshape_3d(ctx, probs, 1, E, T), sel);  // {1, k, T}
    g.cb(w, "ffn_moe_weights", il);
    dade_tensor * sum = dade_sum_rows(ctx, dade_reshape_2d(ctx, w, k, T));  // {1, T}
    g.cb(sum, "ffn_moe_weights_sum", il);
    // The floor keeps the division below finite when the selected probabilities are close to zero.
    sum = dade_clamp(ctx, sum, 6.103515625e-5f, INFINITY);
    g.cb(sum, "ffn_moe_weights_sum_clamped", il);
    w = dade_div(ctx, w, dade_reshape_3d(ctx, sum, 1, 1, T));
    g.cb(w, "ffn_moe_weights_norm", il);
    // Expanding here puts the routing nodes into the graph ahead of the expert nodes.
    dade_build_forward_expand(g.gf, w);

    dade_tensor * lat = dade_mul_mat(ctx, a.latent_down, a.cur);
    g.cb(lat, "ffn_latent_down", il);
    // Splits each token's G*L vector into G rows: with L = 4 and G = 3, entries 4 to 7 become the
    // latent of group 1.
    lat = dade_reshape_3d(ctx, lat, L, G, T);
    if (a.in_scale) {
        lat = dade_mul(ctx, lat, a.in_scale);
        g.cb(lat, "ffn_latent_in_scaled", il);
    }

    // the group of every selected expert, through float rows (the gather
    // reads float tables); group indices are small integers, exact in f32
    dade_tensor * gtab = dade_reshape_2d(ctx, dade_cast(ctx, a.group, DADE_TYPE_F32), 1, E);
    // One table serves all tokens, so the selection is flattened to a single list of k*T indices.
    // The selection may be a view into the wider sort result, and the copy makes it contiguous for
    // the reshape.
    dade_tensor * grp  = dade_get_rows(ctx, gtab, dade_reshape_1d(ctx, dade_cont(ctx, sel), k * T));  // {1, k T}
    grp                = dade_cast(ctx, dade_reshape_2d(ctx, grp, k, T), DADE_TYPE_I32);
    g.cb(grp, "ffn_latent_group", il);

    // Experts of the same group selected for one token each get a copy of the same latent row.
    dade_tensor * rows = dade_get_rows(ctx, lat, grp);  // {L, k, T}
    g.cb(rows, "ffn_latent_rows", il);

    dade_tensor * gate = nullptr;
    dade_tensor * up   = nullptr;
    if (a.gate_up_exps) {
        dade_tensor * gu = dade_mul_mat_id(ctx, a.gate_up_exps, rows, sel);  // {2 F, k, T}
        // In the fused form up_s scales both halves; gate_s is read only in the split form.
        gu               = qwen4exp_expert_scaled(ctx, gu, a.up_s, sel);
        g.cb(gu, "ffn_moe_gate_up", il);
        const int64_t F = gu->ne[0] / 2;
        // Both views keep the strides of the fused tensor, so each step skips the other half. With
        // 2 F = 512, F is 256: the gate covers elements 0 to 255 of a row and up starts at element
        // 256.
        gate            = dade_view_3d(ctx, gu, F, k, T, gu->nb[1], gu->nb[2], 0);
        up              = dade_view_3d(ctx, gu, F, k, T, gu->nb[1], gu->nb[2], size_t(F) * dade_element_size(gu));
    } else {
        up = qwen4exp_expert_scaled(ctx, dade_mul_mat_id(ctx, a.up_exps, rows, sel), a.up_s, sel);
        g.cb(up, "ffn_moe_up", il);
        gate = qwen4exp_expert_scaled(ctx, dade_mul_mat_id(ctx, a.gate_exps, rows, sel), a.gate_s, sel);
        g.cb(gate, "ffn_moe_gate", il);
    }
    dade_tensor * act = dade_swiglu_split(ctx, gate, up);
    g.cb(act, "ffn_moe_swiglu", il);

    dade_tensor * d = qwen4exp_expert_scaled(ctx, dade_mul_mat_id(ctx, a.down_exps, act, sel), a.down_s, sel);
    g.cb(d, "ffn_moe_down", il);  // {L, k, T}

    // Each (expert slot, token) pair becomes its own batch entry with one matrix index, its group,
    // so slot j of token t sits at t*k + j. With k = 2 and T = 3 that is six products, and the
    // reshape below restores the slot and token axes.
    dade_tensor * out = dade_mul_mat_id(ctx, a.latent_up, dade_reshape_3d(ctx, d, L, 1, k * T),
                                        dade_reshape_2d(ctx, grp, 1, k * T));  // {H, 1, k T}
    out = dade_reshape_3d(ctx, out, H, k, T);
    g.cb(out, "ffn_latent_up", il);
    out = dade_mul(ctx, out, w);
    g.cb(out, "ffn_moe_weighted", il);
    dade_build_forward_expand(g.gf, out);

    // A smaller n_sum drops the later slots, but the weights stay normalised over all k.
    const int64_t n_sum = a.n_sum > 0 ? a.n_sum : k;
    dade_tensor * acc   = nullptr;
    for (int64_t j = 0; j < n_sum && j < k; ++j) {
        // Takes slot j of every token: the offset selects the slot and the stride nb[2] steps from
        // token to token.
        dade_tensor * v = dade_view_2d(ctx, out, H, T, out->nb[2], size_t(j) * out->nb[1]);
        dade_build_forward_expand(g.gf, v);
        acc = acc == nullptr ? v : dade_add(ctx, acc, v);
        // Floating-point addition depends on order, so each partial sum is expanded at once to
        // keep the additions in slot order.
        dade_build_forward_expand(g.gf, acc);
    }
    // With a single term no addition has run and acc is still a strided view into out; the copy
    // makes the result contiguous.
    if (acc != nullptr && n_sum == 1) {
        acc = dade_cont(ctx, acc);
    }
    if (acc != nullptr) {
        g.cb(acc, "ffn_moe_out", il);
    }
    return acc;
}
