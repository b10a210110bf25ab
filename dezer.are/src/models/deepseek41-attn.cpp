// DeepSeek-V4.1 attention: one shared key/value head over the raw window
// plus, on layers with a ratio, the compressed rows their kv source wrote,
// narrowed to the top-k their index source chose.
//
// Sharing works inside one graph: a kv-source layer pools its blocks into
// rows (latent, then indexer key) and leaves them for its readers; an
// index-source layer scores the rows it reads and leaves its top-k. The
// candidate source layer also picks the best blocks of rows (the block of a
// token's newest row pinned in), and later index sources choose only among
// those. With the sparse switch on, a step whose tokens each have a stream
// (or up to 32 tokens of one stream) gathers each token's own top-k rows
// instead of masking all of them.
#include "models/deepseek41.h"

#include "rodiv-graph-attn.h"
#include "rodiv-kv-cache-dsv4.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <algorithm>
#include <cmath>

namespace {

const rodiv_kv_cache_dsv4_ctx & dsv41_memory(const llm_graph_input_dsv4 * inp) {
    return *static_cast<const rodiv_kv_cache_dsv4_ctx *>(inp->mctx);
}

// Shares the tensor's memory and keeps its row stride, so it exposes the first n rows without a
// copy; n must not exceed the rows t has.
dade_tensor * dsv41_state_rows(dade_context * ctx, dade_tensor * t, int64_t n) {
    return dade_view_2d(ctx, t, t->ne[0], n, t->nb[1], 0);
}

// values [off, off + n) of the first cells of a cache view {width, 1, cells, streams}
dade_tensor * dsv41_row_part(dade_context * ctx, dade_tensor * k, int64_t off, int64_t n, int64_t cells) {
    // The strides stay those of the full row, so each cell still steps over the values left out.
    // With rows of h latent values followed by the indexer key, off = 0 and n = h gives the
    // latents, and off = h gives the keys.
    return dade_view_4d(ctx, k, n, 1, cells, k->ne[3], k->nb[1], k->nb[2], k->nb[3], size_t(off) * k->nb[0]);
}

}  // namespace

dade_tensor * rodiv_model_deepseek41::graph::join_chunks(std::vector<dade_tensor *> parts) const {
    // adjacent pairs, repeated: the chunks keep their order
    while (parts.size() > 1) {
        // Five chunks become three, then two, then one, so a chunk passes through about
        // log2(count) copies instead of one per append. An odd last chunk moves up unchanged and
        // stays last, which keeps token order along dimension 1. An empty list gives nullptr.
        std::vector<dade_tensor *> next;
        for (size_t i = 0; i + 1 < parts.size(); i += 2) {
            next.push_back(dade_concat(ctx0, parts[i], parts[i + 1], 1));
        }
        if (parts.size() % 2 != 0) {
            next.push_back(parts.back());
        }
        parts.swap(next);
    }
    return parts.empty() ? nullptr : parts[0];
}

// Pools this step's finished blocks into rows when il is its own kv source, stores them in the
// cache and leaves them in comp_new_per_layer for later readers. Other layers skip the pooling.
// Either way the result is the cache view this layer reads, with latent and indexer key side by
// side in each row.
dade_tensor * rodiv_model_deepseek41::graph::build_compressor41(llm_graph_input_dsv4 * inp, dade_tensor * cur,
                                                                int64_t ratio, int il) const {
    const rodiv_layer &                      layer = model.layers[size_t(il)];
    const rodiv_dsv4_layer &                 d     = dsv4.dsv4_layers[size_t(il)];
    const rodiv_kv_cache_dsv4_ctx &          mem   = dsv41_memory(inp);
    const llm_graph_input_dsv4::comp_input & ci    = ratio == 2 ? inp->inp_csa : inp->inp_hca;
    const rodiv_dsv4_comp_state *            state = ratio == 2 ? mem.get_csa_state() : mem.get_hca_state();
    const rodiv_kv_cache_dsv4_comp_ctx *     cache = ratio == 2 ? mem.get_csa() : mem.get_hca();
    const int64_t                            h     = hparams.n_embd_head_k;
    const int64_t                            T     = cur->ne[1];
    RODIV_GRAPH_CHECK_AS(int32_t(hparams.dsv41_kv_src[size_t(il)]) >= 0 && state != nullptr &&
                             (int64_t) state->get_ratio() == ratio,
                         "hparams.dsv41_kv_src[il] >= 0 && (int64_t) comp_state->get_ratio() == ratio");
    const int32_t src = int32_t(hparams.dsv41_kv_src[size_t(il)]);
    // Only the source holds comp_kv and the norms, so a reader must not enter here. Without
    // state_pos there is nothing to feed into the compressor in this step.
    if (src == il && ci.state_pos) {
        dade_tensor * kv = build_lora_mm(d.comp_kv, cur);
        cb(kv, "comp_kv", il);
        // a block of one row weighs it alone: scores 0
        dade_tensor * sc = ratio == 1 ? dade_fill(ctx0, dade_new_tensor_2d(ctx0, DADE_TYPE_F32, h, T), 0.0f)
                                      : build_lora_mm(d.comp_gate, cur);
        cb(sc, "comp_score", il);
        const auto st = dsv4_build_state_restore(ctx0, ci, *state, il);
        if (ci.state_write_idxs) {
            const int64_t n_blocks = ci.state_write_pos->ne[0];
            RODIV_GRAPH_CHECK_AS(ci.state_read_idxs && ci.state_read_idxs->ne[0] == ratio * n_blocks,
                                 "ci.state_read_idxs->ne[0] == ratio*n_blocks");
            const int64_t n_rows = state->get_n_rows();
            // Rows carried over from earlier steps come first and this batch's rows follow, so a
            // read index below n_rows picks a carried row and n_rows + t picks token t. With
            // n_rows = 4, index 6 is token 2 of the batch. A block may therefore begin in one step
            // and end in another.
            dade_tensor * rk = dade_get_rows(ctx0, dade_concat(ctx0, dsv41_state_rows(ctx0, st.first, n_rows), kv, 1),
                                             ci.state_read_idxs);
            dade_tensor * rs = dade_get_rows(ctx0, dade_concat(ctx0, dsv41_state_rows(ctx0, st.second, n_rows), sc, 1),
                                             ci.state_read_idxs);
            rk = dade_reshape_3d(ctx0, rk, h, ratio, n_blocks);
            rs = dade_reshape_3d(ctx0, rs, h, ratio, n_blocks);
            // per value: the soft-max over the block's rows of their scores
            dade_tensor * p  = dade_soft_max(ctx0, dade_cont(ctx0, dade_transpose(ctx0, rs)));
            dade_tensor * kt = dade_cont(ctx0, dade_transpose(ctx0, rk));
            dade_tensor * latent = dade_reshape_3d(ctx0, dade_sum_rows(ctx0, dade_mul(ctx0, p, kt)), h, 1, n_blocks);
            latent = build_norm(latent, d.comp_norm, nullptr, LLM_NORM_RMS, il);
            cb(latent, "comp_latent", il);
            // The indexer key is projected from the normalised latent before any rotation. The two
            // are then rotated separately at the block's position, so moving the latent's rotation
            // above this line would change the keys.
            dade_tensor * ik = build_lora_mm(layer.indexer_attn_k, dade_reshape_2d(ctx0, latent, h, n_blocks));
            ik = build_norm(ik, layer.indexer_k_norm, nullptr, LLM_NORM_RMS, il);
            ik = dade_reshape_3d(ctx0, ik, ik->ne[0], 1, n_blocks);
            latent = rope_tail(latent, ci.state_write_pos, ratio, false);
            ik     = rope_tail(ik, ci.state_write_pos, ratio, false);
            // Latent first, key second: dsv41_row_part relies on this order, and build_attention41
            // checks that the width is n_embd_head_k + indexer_head_size.
            dade_tensor * row = dade_concat(ctx0, latent, ik, 0);
            cb(row, "comp_row", il);
            // Nothing else in the graph need depend on the copy, so it is expanded into gf
            // explicitly; otherwise the write could be dropped.
            dade_build_forward_expand(gf, cache->cpy_k(ctx0, row, ci.state_write_idxs, il));
            comp_new_per_layer[size_t(il)] = row;
        }
        // Kept outside the write branch, so a step that completes no block still hands its values
        // and scores to the state.
        dsv4_build_state_copies(ctx0, gf, ci, *state, st, kv, sc, il);
    }
    // a reader with a slot of its own receives its source's new rows
    if (mem.get_comp_read_layer(il) == il && src != il && comp_new_per_layer[size_t(src)] && ci.state_write_idxs) {
        dade_build_forward_expand(gf, cache->cpy_k(ctx0, comp_new_per_layer[size_t(src)], ci.state_write_idxs, il));
    }
    return cache->get_k(ctx0, mem.get_comp_read_layer(il));
}

// Scores each compressed row for each token as the sum over indexer heads of weight * relu(query .
// key), plus the mask, and returns the indices of the best min(n_comp, indexer_top_k) rows. The
// candidate source also stores its block choice in cand_top_k, which later index sources add as a
// second mask.
dade_tensor * rodiv_model_deepseek41::graph::build_index_top_k(dade_tensor * comp_all,
                                                               const llm_graph_input_dsv4::comp_input & ci,
                                                               dade_tensor * qr, dade_tensor * cur, dade_tensor * pos,
                                                               dade_tensor * cand_pin, int64_t n_comp, int il) const {
    const rodiv_layer & layer = model.layers[size_t(il)];
    const int64_t       h = hparams.n_embd_head_k, I_d = hparams.indexer_head_size, I_h = hparams.indexer_n_head;
    // Dimension 3 of the cache view counts streams, so T tokens split into S groups of n_tok, and
    // query, weights and mask all take that shape.
    const int64_t       T = cur->ne[1], S = comp_all->ne[3], n_tok = T / S;
    const int64_t       ratio = hparams.dsv4_compress_ratios[size_t(il)];
    dade_tensor *       kq_mask = ci.kq_mask;
    const bool          use_li  = sparse && kq_mask->type == DADE_TYPE_F16;

    dade_tensor * k_idx = dsv41_row_part(ctx0, comp_all, h, I_d, n_comp);
    // A quantized view is widened to F32. The manual path needs contiguous keys for its reshape
    // below, while the indexer op receives the strided view as it is.
    if (dade_is_quantized(k_idx->type)) {
        k_idx = dade_cast(ctx0, k_idx, DADE_TYPE_F32);
    } else if (!use_li) {
        k_idx = dade_cont(ctx0, k_idx);
    }
    dade_tensor * q_idx = dade_reshape_3d(ctx0, build_lora_mm(layer.indexer_attn_q_b, qr), I_d, I_h, T);
    q_idx = rope_tail(q_idx, pos, ratio, false);
    q_idx = dade_reshape_4d(ctx0, dade_cont(ctx0, q_idx), I_d, I_h, n_tok, S);
    // The scale keeps the summed head scores from growing with the indexer's size: 4 heads of 64
    // values give a factor of 1/16.
    dade_tensor * w_idx = dade_scale(ctx0, build_lora_mm(layer.indexer_proj, cur), 1.0f / sqrtf(float(I_h * I_d)));
    w_idx = dade_reshape_4d(ctx0, dade_cont(ctx0, w_idx), I_h, n_tok, 1, S);
    RODIV_GRAPH_CHECK_AS(kq_mask->ne[1] == n_tok, "ci.kq_mask->ne[1] == n_tok");

    // Limits the {n_comp, I_h * m, S} product of one pass to 67108864 values, but never makes more
    // than 64 chunks. With I_h = 64, n_comp = 65536, S = 1 and n_tok = 512, the limit allows 16
    // tokens and the floor asks for 8, so 32 chunks of 16 run. The indexer op takes all tokens in
    // one pass.
    const int64_t chunk = use_li ? n_tok
                                 : std::max<int64_t>(1, std::max<int64_t>((n_tok + 63) / 64,
                                                                          67108864 / (I_h * n_comp * S)));
    const int32_t cs       = hparams.dsv41_cand_src;
    const int64_t bs       = hparams.dsv41_cand_block_size;
    // A layer either picks blocks (il == cs) or obeys them (il > cs), never both. Index sources
    // before cs do neither and search all rows.
    const bool    pick_blk = il == cs && cand_pin != nullptr;
    const bool    use_blk  = cs >= 0 && cs < il && cand_top_k != nullptr;
    const int64_t n_blk    = pick_blk || use_blk ? (n_comp + bs - 1) / bs : 0;
    RODIV_GRAPH_CHECK_AS(!pick_blk || cand_pin->ne[0] == n_blk, "!pick_blk || cand_pin->ne[0] == n_blk");
    // Block numbers only mean the same rows while both layers see the same number of compressed
    // rows.
    RODIV_GRAPH_CHECK_AS(!use_blk || cand_n_comp == n_comp, "!use_blk || cand_n_comp == n_comp");

    // the rows [s, s + m) of a {x, n_tok, y, S} tensor
    auto tok_rows = [&](dade_tensor * t, int64_t s, int64_t m) {
        return dade_view_4d(ctx0, t, t->ne[0], m, t->ne[2], t->ne[3], t->nb[1], t->nb[2], t->nb[3],
                            size_t(s) * t->nb[1]);
    };
    std::vector<dade_tensor *> tops, cands;
    dade_tensor *              kk = use_li ? nullptr : dade_reshape_3d(ctx0, k_idx, I_d, n_comp, S);
    for (int64_t s = 0; s < n_tok; s += chunk) {
        const int64_t m  = std::min(chunk, n_tok - s);
        dade_tensor * km = tok_rows(kq_mask, s, m);
        dade_tensor * score;
        if (use_li) {
            // Here chunk equals n_tok, so the loop runs once and the whole mask can be passed
            // instead of the slice km.
            score = dade_lightning_indexer(ctx0, q_idx, k_idx, w_idx, kq_mask);
        } else {
            dade_tensor * qc = dade_cont(ctx0, dade_view_4d(ctx0, q_idx, I_d, I_h, m, S, q_idx->nb[1], q_idx->nb[2],
                                                            q_idx->nb[3], size_t(s) * q_idx->nb[2]));
            // Heads and tokens are folded into one dimension so that a single multiplication per
            // stream covers them all; the reshape after it splits them again.
            qc = dade_reshape_3d(ctx0, qc, I_d, I_h * m, S);
            dade_tensor * dot = dade_relu(ctx0, dade_mul_mat(ctx0, kk, qc));  // {n_comp, I_h m, S}
            dot               = dade_reshape_4d(ctx0, dot, n_comp, I_h, m, S);
            dade_tensor * wc  = dade_reshape_4d(ctx0, dade_cont(ctx0, tok_rows(w_idx, s, m)), 1, I_h, m, S);
            dot = dade_mul(ctx0, dot, wc);
            // sum_rows adds along dimension 0, so heads and rows are swapped first, and the
            // swapped view is made contiguous.
            dot = dade_sum_rows(ctx0, dade_cont(ctx0, dade_permute(ctx0, dot, 1, 0, 2, 3)));  // {1, n_comp, m, S}
            score = dade_reshape_4d(ctx0, dot, n_comp, m, 1, S);
            dade_tensor * mf = km->type == DADE_TYPE_F32 ? km : dade_cast(ctx0, km, DADE_TYPE_F32);
            score = dade_add(ctx0, score, mf);
        }
        cb(score, "idx_score", il);
        if (pick_blk) {
            dade_tensor * sp = score;
            // Pooling needs whole blocks. With n_comp = 10 and bs = 4 there are 3 blocks, and 2
            // columns of -INFINITY complete the last one without ever winning the maximum. Only sp
            // is padded: score stays n_comp wide for this layer's own top-k, which the block
            // choice does not narrow.
            if (n_blk * bs != n_comp) {
                dade_tensor * fill = dade_fill(
                    ctx0, dade_new_tensor_4d(ctx0, DADE_TYPE_F32, n_blk * bs - n_comp, m, 1, S), -INFINITY);
                sp = dade_concat(ctx0, dade_cont(ctx0, score), fill, 0);
            }
            dade_tensor * blk = dade_pool_1d(ctx0, dade_cont(ctx0, sp), DADE_OP_POOL_MAX, int(bs), int(bs), 0);
            blk = dade_reshape_4d(ctx0, blk, n_blk, m, 1, S);
            // Added after pooling, the pin lifts the whole block of the newest visible row to the
            // top, whatever its rows scored.
            blk = dade_add(ctx0, blk, tok_rows(cand_pin, s, m));
            cb(blk, "cand_block_score", il);
            cands.push_back(dade_top_k(
                ctx0, blk, int(std::min<int64_t>(n_blk, hparams.dsv41_cand_top_blocks))));
        } else if (use_blk) {
            dade_tensor * zero = dade_fill(ctx0, dade_new_tensor_4d(ctx0, DADE_TYPE_F32, n_blk, m, 1, S), 0.0f);
            dade_tensor * bm   = llm_graph_context::build_top_k_mask(zero, tok_rows(cand_top_k, s, m), il);
            // Each block's mask value is spread over its bs rows, and the view below cuts the
            // padding off again: 3 blocks of 4 make 12 columns, of which the first 10 are kept.
            bm = dade_repeat_4d(ctx0, dade_reshape_4d(ctx0, bm, 1, n_blk, m, S), bs, n_blk, m, S);
            bm = dade_reshape_4d(ctx0, bm, bs * n_blk, m, 1, S);
            bm = dade_view_4d(ctx0, bm, n_comp, m, 1, S, bm->nb[1], bm->nb[2], bm->nb[3], 0);
            cb(bm, "cand_mask", il);
            score = dade_add(ctx0, score, bm);
        }
        tops.push_back(dade_top_k(ctx0, score, int(std::min<int64_t>(n_comp, hparams.indexer_top_k))));
    }
    if (pick_blk) {
        // Remembered together with its row count, because later index sources in this graph check
        // cand_n_comp before they use it.
        cand_top_k  = dade_cont(ctx0, join_chunks(cands));
        cand_n_comp = n_comp;
    }
    dade_tensor * top_k = dade_cont(ctx0, join_chunks(tops));
    cb(top_k, "idx_top_k", il);
    return top_k;
}

// Builds query and raw keys, then the compressed rows, then picks how to attend: raw window alone,
// each token's gathered rows, or all rows under a top-k mask. Layers must be built in ascending
// order, since a reader takes rows and top-k left by earlier ones.
dade_tensor * rodiv_model_deepseek41::graph::build_attention41(llm_graph_input_dsv4 * inp, dade_tensor * cur,
                                                               dade_tensor * pos, dade_tensor * cand_pin,
                                                               int il) const {
    const rodiv_layer &      layer  = model.layers[size_t(il)];
    const int64_t            h      = hparams.n_embd_head_k;
    const int64_t            n_head = hparams.n_head(uint32_t(il));
    const int64_t            G      = hparams.dsv4_o_group_count;
    const int64_t            T      = cur->ne[1];
    const int64_t            ratio  = hparams.dsv4_compress_ratios[size_t(il)];
    RODIV_GRAPH_CHECK(inp != nullptr && G > 0 && n_head % G == 0);

    auto [qr, q]     = build_query(cur, pos, ratio, false, il);
    dade_tensor * kv = build_kv(cur, pos, ratio, il);

    const float                              kq_scale = 1.0f / sqrtf(float(h));
    llm_graph_input_dsv4_raw *               raw      = inp->inp_raw.get();
    const llm_graph_input_dsv4::comp_input & ci       = ratio == 2 ? inp->inp_csa : inp->inp_hca;
    dade_tensor *                            o        = nullptr;
    // Called before the mask is tested, so blocks and state are still written in a step that has
    // no compressed rows to attend to.
    dade_tensor *                            comp_all = ratio != 0 ? build_compressor41(inp, cur, ratio, il) : nullptr;
    if (ratio == 0 || ci.kq_mask == nullptr) {
        o = build_raw_attention(raw, q, kv, layer.attn_sinks, kq_scale, il);
    } else {
        const int64_t n_comp = ci.kq_mask->ne[0];
        RODIV_GRAPH_CHECK_AS(comp_all->ne[0] == h + int64_t(hparams.indexer_head_size) && n_comp <= comp_all->ne[2],
                             "comp_all->ne[0] == n_embd_head + n_idx_embd && n_comp <= comp_all->ne[2]");
        const int64_t S   = comp_all->ne[3];
        const int32_t src = hparams.dsv41_idx_src[size_t(il)];
        dade_tensor * top_k = nullptr;
        if (src == il) {
            top_k = build_index_top_k(comp_all, ci, qr, cur, pos, cand_pin, n_comp, il);
            top_k_per_layer[size_t(il)] = top_k;
        } else if (src >= 0) {
            // The same tensor is reused as it is; the loader makes sure that the index source has
            // the same ratio and is not older than the kv source.
            top_k = top_k_per_layer[size_t(src)];
        }
        RODIV_GRAPH_CHECK_AS(top_k, "top_k && \"DeepSeek-V4.1: top-k source layer produced no top-k\"");
        const int64_t k = top_k->ne[0];

        dade_tensor * Rm       = size_t(il) < raw->self_k_rot.size() ? raw->self_k_rot[size_t(il)] : nullptr;
        dade_tensor * raw_k    = raw_keys(raw, q, kv, Rm, il);
        dade_tensor * raw_mask = raw->self_attn_mask.raw;
        // Both accepted shapes make T / S whole and let each token become its own batch entry. For
        // one stream the raw keys are then repeated once per token, so the limit of 32 bounds that
        // copy.
        const bool fast = sparse && cparams.flash_attn && raw_mask->type == DADE_TYPE_F16 &&
                          ci.kq_mask->type == DADE_TYPE_F16 && (T == S || (T <= 32 && S == 1));
        dade_tensor * K = nullptr, * mask = nullptr;
        int64_t       bound = 0;
        if (fast) {
            // Keyed by index source, so layers that share a top-k sort it once per graph.
            dade_tensor *& sorted = sorted_top_k_cache[src];
            if (sorted == nullptr) {
                RODIV_GRAPH_CHECK_AS(n_comp <= (INT64_C(1) << 24), "n_comp <= (INT64_C(1) << 24)");
                // the indices as floats (exact below 2^24), gathered in ascending order
                dade_tensor * tf  = dade_reshape_3d(ctx0, dade_cast(ctx0, top_k, DADE_TYPE_F32), 1, k, T);
                // tf holds rows of a single value, which lets get_rows reorder the indices within
                // each token: {7, 2, 5} sorts by {1, 2, 0} into {2, 5, 7}.
                dade_tensor * ord = dade_argsort(ctx0, dade_reshape_2d(ctx0, tf, k, T), DADE_SORT_ORDER_ASC);
                sorted = dade_cast(ctx0, dade_reshape_2d(ctx0, dade_get_rows(ctx0, tf, ord), k, T), DADE_TYPE_I32);
                cb(sorted, "comp_top_k_sorted", il);
            }
            // The gathered keys depend on the cache slot read as well as on the chosen indices,
            // hence the pair as key.
            dade_tensor *& sel = comp_k_sel_cache[{ dsv41_memory(inp).get_comp_read_layer(il), src }];
            if (sel == nullptr) {
                dade_tensor * lat = dsv41_row_part(ctx0, comp_all, 0, h, n_comp);
                lat = dade_view_3d(ctx0, lat, h, n_comp, S, comp_all->nb[2], comp_all->nb[3], 0);
                // get_rows gathers per stream, so the tokens' lists are joined end to end and
                // split afterwards. One stream with T = 4 and k = 8 fetches 32 rows, reshaped to 8
                // for each token.
                sel = dade_get_rows(ctx0, lat, dade_reshape_2d(ctx0, sorted, k * (T / S), S));
                sel = dade_reshape_4d(ctx0, sel, h, 1, k, T);
                if (Rm) {
                    sel = rodiv_mul_mat_hadamard(ctx0, sel, Rm);
                }
                if (sel->type != raw_k->type) {
                    sel = dade_cast(ctx0, sel, raw_k->type);
                }
                cb(sel, "comp_k_sel", il);
            }
            dade_tensor * rk = raw_k;
            if (S == 1 && T > 1) {
                rk = dade_repeat_4d(ctx0, rk, rk->ne[0], rk->ne[1], rk->ne[2], T);
            }
            K = dade_concat(ctx0, rk, sel, 2);
            dade_tensor *& ms = kq_mask_sel_cache[src];
            if (ms == nullptr) {
                const int64_t n_raw = raw_mask->ne[0];
                // Moves tokens from their place in the raw mask to dimension 3. With one stream
                // they are neighbouring rows, so the step is nb[1]; with a stream per token each
                // stream holds one row, so the step is nb[3].
                dade_tensor * rm    = S == 1 ? dade_view_4d(ctx0, raw_mask, n_raw, 1, 1, T, raw_mask->nb[1],
                                                            raw_mask->nb[1], raw_mask->nb[1], 0)
                                             : dade_view_4d(ctx0, raw_mask, n_raw, 1, 1, T, raw_mask->nb[1],
                                                            raw_mask->nb[2], raw_mask->nb[3], 0);
                dade_tensor * cm = dade_reshape_4d(ctx0, ci.kq_mask, 1, n_comp, T / S, S);
                // The top-k has k entries even for a token that sees fewer rows. With 3 visible
                // rows and k = 8, the other 5 must stay masked, so the mask values are gathered
                // with the same sorted indices as the keys.
                cm = dade_get_rows(ctx0, cm, dade_reshape_3d(ctx0, sorted, k, T / S, S));
                cm = dade_cast(ctx0, dade_reshape_4d(ctx0, cm, k, 1, 1, T), DADE_TYPE_F16);
                ms = dade_concat(ctx0, dade_cont(ctx0, rm), cm, 0);
                cb(ms, "comp_kq_mask_sel", il);
            }
            mask = ms;
        } else {
            dade_tensor * ck = dsv41_row_part(ctx0, comp_all, 0, h, n_comp);
            if (Rm) {
                ck = rodiv_mul_mat_hadamard(ctx0, dade_cast(ctx0, ck, DADE_TYPE_F32), Rm);
            }
            if (ck->type != raw_k->type) {
                ck = dade_cast(ctx0, ck, raw_k->type);
            }
            cb(ck, "comp_k", il);
            // Raw keys come first and compressed ones second, and the mask is joined in the same
            // order; the two must change together.
            K    = dade_concat(ctx0, raw_k, ck, 2);
            mask = dade_concat(ctx0, raw_mask, build_top_k_mask(ci.kq_mask, top_k, "comp_top_k_mask", il), 0);
            cb(mask, "comp_kq_mask", il);
            // Caps the raw part at the window and adds the k chosen rows: 4096 raw cells, a window
            // of 128 and k = 512 give 640. It stays 0 with the switch off and on the gathered
            // path.
            bound = sparse ? std::min<int64_t>(raw_mask->ne[0], hparams.n_swa) + k : 0;
        }
        // K serves as both key and value, so the output carries the rotation Rm applied to the
        // keys, which is why rotate gets the same Rm next.
        o = build_attn_mha(q, K, K, nullptr, mask, nullptr, layer.attn_sinks, nullptr, bound, kq_scale, il);
        o = rotate(o, Rm);
        cb(o, "attn_comp", il);
    }

    return build_grouped_out(o, pos, ratio, T, il);
}
