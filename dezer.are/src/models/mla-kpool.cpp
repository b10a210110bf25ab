// Latent attention with key-pool selection: the absorbed query and key, the
// value expansion, and the selection of a key pool in its two forms.
#include "models/mla-kpool.h"

#include "rodiv-model.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <algorithm>
#include <cmath>

// Appends graph nodes for attention over a cache of compressed keys, and for opening only chosen
// groups of kpool cells in that cache. Attention takes the query and key of rodiv_mla_absorbed_qk
// with the latent as value, and rodiv_mla_value_proj expands its result. For the selection, the
// count functions fix the tensor widths, pooled keys stand for whole groups, and the picked groups
// become cell lists and then a mask. The functions keep no state between calls.
rodiv_mla_qk rodiv_mla_absorbed_qk(const llm_graph_context & g, const rodiv_layer & layer, dade_tensor * cur,
                                   dade_tensor * pos, int il) {
    dade_context *        ctx     = g.ctx0;
    const rodiv_hparams & hp      = g.hparams;
    const int64_t         H       = hp.n_head(uint32_t(il));
    const int64_t         hk      = hp.key_length_mla;
    const int64_t         rot     = hp.n_rot;
    // Each query head holds its unrotated part first and its rotary part last: hk = 192 with rot =
    // 64 puts 128 plain features ahead of the rotary ones.
    const int64_t         nope    = hk - rot;
    const int64_t         kv_lora = hp.n_lora_kv;
    const int64_t         T       = cur->ne[1];

    rodiv_mla_qk r;
    r.q_resid = g.build_norm(g.build_lora_mm(layer.wq_a, cur), layer.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(r.q_resid, "q_resid", il);
    dade_tensor * q      = dade_reshape_3d(ctx, g.build_lora_mm(layer.wq_b, r.q_resid), hk, H, T);
    const size_t  es     = dade_element_size(q);
    dade_tensor * q_nope = dade_view_3d(ctx, q, nope, H, T, q->nb[1], q->nb[2], 0);
    dade_tensor * q_pe   = dade_view_3d(ctx, q, rot, H, T, q->nb[1], q->nb[2], es * size_t(nope));

    dade_tensor * kv      = g.build_lora_mm(layer.wkv_a_mqa, cur);
    dade_tensor * kv_cmpr = dade_view_2d(ctx, kv, kv_lora, T, kv->nb[1], 0);
    // The rotary key follows the kv_lora latent values in each row and has a single head. With
    // that middle dimension of 1, the token stride serves as both strides.
    dade_tensor * k_pe    = dade_view_3d(ctx, kv, rot, 1, T, kv->nb[1], kv->nb[1], es * size_t(kv_lora));

    // The views skip part of every row, so they are packed before the rotation.
    q_pe = g.build_rope(dade_cont(ctx, q_pe), pos, il);
    k_pe = g.build_rope(dade_cont(ctx, k_pe), pos, il);
    g.cb(q_pe, "q_pe", il);
    g.cb(k_pe, "k_pe", il);
    r.kv_cmpr = g.build_norm(dade_cont(ctx, kv_cmpr), layer.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(r.kv_cmpr, "kv_cmpr", il);

    // heads are the batch of the absorption
    dade_tensor * q_abs = dade_mul_mat(ctx, layer.wk_b, dade_permute(ctx, q_nope, 0, 2, 1, 3));
    // For a head matrix W, q·(W c) equals (W^T q)·c, so multiplying the query by wk_b spares
    // expanding every cached latent c for each head. The permute restores the order {kv_lora, H,
    // T}.
    q_abs               = dade_permute(ctx, q_abs, 0, 2, 1, 3);
    // Query and key must join their parts in the same order, latent then rotary, so that one dot
    // product adds the two scores. The key's single head is shared by all H query heads.
    r.q                 = dade_concat(ctx, q_abs, q_pe, 0);
    r.k                 = dade_concat(ctx, dade_reshape_3d(ctx, r.kv_cmpr, kv_lora, 1, T), k_pe, 0);
    return r;
}

dade_tensor * rodiv_mla_value_proj(dade_context * ctx, dade_tensor * out, dade_tensor * wv_b) {
    const int64_t r_kv   = wv_b->ne[0];
    const int64_t v_mla  = wv_b->ne[1];
    const int64_t n_head = wv_b->ne[2];
    // T comes from the element count, so the flat and the per-head layout of out are both
    // accepted.
    const int64_t T      = dade_nelements(out) / (r_kv * n_head);
    dade_tensor * o      = dade_reshape_3d(ctx, dade_cont(ctx, out), r_kv, n_head, T);
    o                    = dade_mul_mat(ctx, wv_b, dade_permute(ctx, o, 0, 2, 1, 3));  // {v_mla, T, n_head}
    // Puts the heads of one token side by side again, so the reshape can join them into one row.
    o                    = dade_cont(ctx, dade_permute(ctx, o, 0, 2, 1, 3));
    return dade_reshape_2d(ctx, o, v_mla * n_head, T);
}

uint32_t rodiv_kpool_n_top(uint32_t top_k, uint32_t kpool, bool tail, uint32_t n_kpool) {
    const uint32_t groups = top_k / kpool;
    // With top_k = 64 and kpool = 16 there are 4 groups, 3 when the tail takes one. The inner test
    // keeps 0 - 1 from wrapping round in unsigned arithmetic when top_k is below kpool.
    const uint32_t hist   = tail ? (groups > 0 ? groups - 1 : 0) : groups;
    return std::min(hist, n_kpool);
}

uint32_t rodiv_kpool_n_sel(uint32_t top_k, uint32_t kpool, bool tail, uint32_t n_kpool) {
    // Continuing that example, 16 * 3 + 16 gives 64 entries. The tail's kpool entries are counted
    // even when no group fits.
    return kpool * rodiv_kpool_n_top(top_k, kpool, tail, n_kpool) + (tail ? kpool : 0);
}

dade_tensor * rodiv_kpool_pooled_key(dade_context * ctx, dade_tensor * key_gate, dade_tensor * ape) {
    const int64_t d     = key_gate->ne[0] / 2;
    const int64_t kpool = key_gate->ne[1];
    const int64_t n_new = key_gate->ne[2];
    dade_tensor * value = dade_view_3d(ctx, key_gate, d, kpool, n_new, key_gate->nb[1], key_gate->nb[2], 0);
    dade_tensor * gate  = dade_view_3d(ctx, key_gate, d, kpool, n_new, key_gate->nb[1], key_gate->nb[2],
                                       dade_row_size(key_gate->type, d));
    // The same ape is added for every new group, so a gate depends on the member's place within
    // its group.
    gate                = dade_add(ctx, gate, ape);
    // members innermost: the soft-max and the sum run along rows
    dade_tensor * g = dade_soft_max(ctx, dade_cont(ctx, dade_permute(ctx, gate, 1, 0, 2, 3)));
    dade_tensor * v = dade_cont(ctx, dade_permute(ctx, value, 1, 0, 2, 3));
    // The weights of a feature sum to 1 over the members: two equal gates with values 1 and 3 pool
    // to 2.
    dade_tensor * s = dade_sum_rows(ctx, dade_mul(ctx, g, v));  // {1, d, n_new}
    return dade_reshape_2d(ctx, s, d, n_new);
}

dade_tensor * rodiv_kpool_sorted_top(dade_context * ctx, dade_tensor * scores, dade_tensor * top) {
    const int64_t n_top = top->ne[0];
    const int64_t T     = top->ne[1];
    // each token's scores as one-value rows, read at its picked groups
    dade_tensor * s     = dade_reshape_3d(ctx, dade_cont(ctx, scores), 1, scores->ne[0], T);
    dade_tensor * picked = dade_reshape_2d(ctx, dade_get_rows(ctx, s, top), n_top, T);
    // Groups {5, 2, 9} scoring {0.1, 0.7, 0.4} give the order {1, 2, 0}, which reads back as {2,
    // 9, 5}.
    dade_tensor * order  = dade_argsort(ctx, picked, DADE_SORT_ORDER_DESC);
    // The group ids pass through F32, which is exact for integers up to 2^24.
    dade_tensor * topf   = dade_reshape_3d(ctx, dade_cast(ctx, top, DADE_TYPE_F32), 1, n_top, T);
    dade_tensor * sorted = dade_reshape_2d(ctx, dade_get_rows(ctx, topf, order), n_top, T);
    return dade_cast(ctx, sorted, DADE_TYPE_I32);
}

dade_tensor * rodiv_kpool_sel_cells(dade_context * ctx, dade_tensor * pool_cells, dade_tensor * top,
                                    dade_tensor * tail) {
    const int64_t kpool = pool_cells->ne[0];
    const int64_t T     = top->ne[1];
    // One table of groups serves all tokens, so the picks are looked up as one flat list and then
    // split per token again.
    dade_tensor * ids   = dade_reshape_1d(ctx, dade_cont(ctx, top), dade_nelements(top));
    dade_tensor * cells = dade_reshape_2d(ctx, dade_get_rows(ctx, pool_cells, ids), kpool * top->ne[0], T);
    if (tail) {
        // The tail comes last; a sel_mask used with these cells has to follow the same order.
        cells = dade_concat(ctx, cells, tail, 0);
    }
    return cells;
}

dade_tensor * rodiv_kpool_scatter_mask(dade_context * ctx, dade_tensor * cells, dade_tensor * sel_mask, int64_t n_kv,
                                       dade_type type) {
    const int64_t n_sel = cells->ne[0];
    const int64_t T     = cells->ne[1];
    // row = (cell - spare) * valid + spare with valid = exp(sel_mask), 1 or 0:
    // the cell itself, or a spare row of its own past the cache
    dade_tensor * spare = dade_arange(ctx, float(n_kv), float(n_kv + n_sel), 1.0f);
    dade_tensor * valid = dade_exp(ctx, dade_reshape_2d(ctx, sel_mask, n_sel, T));
    dade_tensor * cf    = dade_cast(ctx, cells, DADE_TYPE_F32);
    // With n_kv = 100 and three entries, the spares are 100, 101 and 102. Entry 1 holding cell 7
    // gives (7 - 101) * 1 + 101 = 7 when open and 101 when masked. Cell ids must stay below n_kv +
    // n_sel, the row count of col.
    dade_tensor * row   = dade_add(ctx, dade_mul(ctx, dade_sub(ctx, cf, spare), valid), spare);
    row                 = dade_cast(ctx, row, DADE_TYPE_I32);

    dade_tensor * col = dade_fill(ctx, dade_new_tensor_3d(ctx, DADE_TYPE_F32, 1, n_kv + n_sel, T), -INFINITY);
    dade_tensor * z   = dade_fill(ctx, dade_new_tensor_3d(ctx, DADE_TYPE_F32, 1, n_sel, T), 0.0f);
    // A cell listed twice just receives the same 0 again.
    col               = dade_set_rows(ctx, col, z, row);
    // Keeps the first n_kv rows of each token, which cuts off the spare rows and whatever was
    // written there.
    dade_tensor * m   = dade_cont(ctx, dade_view_2d(ctx, col, n_kv, T, col->nb[2], 0));
    return type == DADE_TYPE_F32 ? m : dade_cast(ctx, m, type);
}

dade_tensor * rodiv_kpool_fused_mask(dade_context * ctx, dade_tensor * scores, dade_tensor * top,
                                     dade_tensor * pool_cells, dade_tensor * tail, int64_t n_kv, dade_type type) {
    // This row of zeros carries the cache width and the mask type into the node.
    dade_tensor * zero = dade_fill(ctx, dade_new_tensor_1d(ctx, type, n_kv), 0.0f);
    return dade_top_k_mask(ctx, zero, top, scores, pool_cells, tail);
}
