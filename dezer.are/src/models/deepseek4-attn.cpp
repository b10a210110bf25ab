// DeepSeek-V4 attention: one shared key/value head per token, attended over
// the raw window plus the compressed rows a layer's ratio gives (none, the
// indexer's top-k of the CSA rows, or every HCA row), with per-head sinks,
// the rotation undone on the output and a grouped low-rank projection.
//
// The compressors run inside the layer before its attention: new key and
// score rows from the block input, the rewind copies first, then the pooled
// rows of every block the micro-batch completes (a per-channel soft-max
// over the block's score rows weighting its key rows), then the snapshot
// and persist copies. The memory's plan names every row; an index equal to
// the row count selects the sentinel row (key 0, score -inf), which adds
// weight 0.
#include "models/deepseek4.h"

#include "rodiv-graph-attn.h"
#include "rodiv-kv-cache-dsv4.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

const rodiv_kv_cache_dsv4_ctx & dsv4_memory(const llm_graph_input_dsv4 * inp) {
    return *static_cast<const rodiv_kv_cache_dsv4_ctx *>(inp->mctx);
}

// A list shorter than the layer index gives null, as does a negative il, which wraps to a huge
// size_t. Null means no rotation: rotate passes its input through, build_compressor skips the
// multiply, and build_attention_impl drops from CSA to the raw window if the indexer has no
// matrix.
dade_tensor * rot_of(const std::vector<dade_tensor *> & rots, int il) {
    return size_t(il) < rots.size() ? rots[size_t(il)] : nullptr;
}

// the first n cells of a cache view {head, 1, cells, streams}
dade_tensor * first_cells(dade_context * ctx, dade_tensor * k, int64_t n) {
    // A view from offset 0 with the parent's strides, so nothing is copied and each stream keeps
    // its own first n cells. n may not exceed k->ne[2]; the callers check that first.
    return dade_view_4d(ctx, k, k->ne[0], k->ne[1], n, k->ne[3], k->nb[1], k->nb[2], k->nb[3], 0);
}

// the first n rows of a {width, rows} state
dade_tensor * first_rows(dade_context * ctx, dade_tensor * t, int64_t n) {
    return dade_view_2d(ctx, t, t->ne[0], n, t->nb[1], 0);
}

}  // namespace

// Keys and scores are copied by the same indices so that the two stay paired. The caller gets the
// results of the copies in place of the plain state, so whatever is built on them comes after the
// rewind. Without both index lists it gets the state as it is.
std::pair<dade_tensor *, dade_tensor *> dsv4_build_state_restore(dade_context * ctx,
                                                                 const llm_graph_input_dsv4::comp_input & ci,
                                                                 const rodiv_dsv4_comp_state & st, int il) {
    dade_tensor * kv = st.get_kv_all(ctx, il);
    dade_tensor * sc = st.get_score_all(ctx, il);
    if (ci.state_restore_src_idxs && ci.state_restore_dst_idxs) {
        kv = st.cpy_kv(ctx, dade_get_rows(ctx, kv, ci.state_restore_src_idxs), ci.state_restore_dst_idxs, il);
        sc = st.cpy_score(ctx, dade_get_rows(ctx, sc, ci.state_restore_src_idxs), ci.state_restore_dst_idxs, il);
    }
    return { kv, sc };
}

// Snapshot indices count through the restored state and then the new rows; persist indices count
// the new rows alone. With 10 restored rows, snapshot index 12 and persist index 2 name the same
// new row. In state_read_idxs, by contrast, new rows begin at n_rows.
void dsv4_build_state_copies(dade_context * ctx, dade_cgraph * gf, const llm_graph_input_dsv4::comp_input & ci,
                             const rodiv_dsv4_comp_state & st, std::pair<dade_tensor *, dade_tensor *> restored,
                             dade_tensor * kv, dade_tensor * sc, int il) {
    if (ci.state_snapshot_src_idxs && ci.state_snapshot_dst_idxs) {
        dade_tensor * kr = dade_get_rows(ctx, dade_concat(ctx, restored.first, kv, 1), ci.state_snapshot_src_idxs);
        dade_tensor * sr = dade_get_rows(ctx, dade_concat(ctx, restored.second, sc, 1), ci.state_snapshot_src_idxs);
        // The snapshot copies enter the graph before the persist copies because they read the
        // state that the latter write into. The other way round, a snapshot could pick up this
        // micro-batch's rows in place of the old ones.
        dade_build_forward_expand(gf, st.cpy_kv(ctx, kr, ci.state_snapshot_dst_idxs, il));
        dade_build_forward_expand(gf, st.cpy_score(ctx, sr, ci.state_snapshot_dst_idxs, il));
    }
    if (ci.state_persist_src_idxs && ci.state_persist_dst_idxs) {
        dade_build_forward_expand(
            gf, st.cpy_kv(ctx, dade_get_rows(ctx, kv, ci.state_persist_src_idxs), ci.state_persist_dst_idxs, il));
        dade_build_forward_expand(gf, st.cpy_score(ctx, dade_get_rows(ctx, sc, ci.state_persist_src_idxs),
                                                   ci.state_persist_dst_idxs, il));
    }
}

// Ratio 0 takes the plain base without scaling; a non-zero ratio takes the compressed base and the
// YaRN settings, 4 and 128 alike. Undoing a rotation needs the pos and ratio of the forward call,
// so build_grouped_out is handed the same two values as build_kv.
dade_tensor * rodiv_model_deepseek4::graph::rope_tail(dade_tensor * x, dade_tensor * pos, int64_t ratio,
                                                      bool back) const {
    const int   n_rot = int(hparams.n_rot);
    const int   mode  = hparams.rope_type;
    float       base = cparams.rope_freq_base, scale = 1.0f, ext = 0.0f, attn = 1.0f, fast = 0.0f, slow = 0.0f;
    int         orig = 0;
    if (ratio != 0) {
        base  = hparams.compress_rope_freq_base;
        scale = cparams.rope_freq_scale;
        ext   = cparams.yarn_ext_factor;
        // The inverse of YaRN's usual magnitude factor 1 + 0.1 ln(1/scale), so that the two
        // multiply to 1. For scale 1/16 the logarithm is 2.77, the factor 1.277 and attn about
        // 0.783.
        attn  = ext != 0.0f ? 1.0f / (1.0f + 0.1f * logf(1.0f / scale)) : 1.0f;
        fast  = cparams.yarn_beta_fast;
        slow  = cparams.yarn_beta_slow;
        orig  = int(cparams.n_ctx_orig_yarn);
    }
    dade_tensor * r = back ? dade_rope_ext_back(ctx0, x, pos, nullptr, n_rot, mode, orig, base, scale, ext, attn,
                                                fast, slow)
                           : dade_rope_ext(ctx0, x, pos, nullptr, n_rot, mode, orig, base, scale, ext, attn, fast,
                                           slow);
    // A 512-wide head with n_rot 64 gets offset 448, and channels 0 to 447 stay unrotated. The
    // offset must not be negative: load_arch_tensors checks this for the attention head,
    // build_lid_top_k for the indexer head.
    return dade_rope_set_offset(r, int(x->ne[0]) - n_rot);
}

dade_tensor * rodiv_model_deepseek4::graph::rotate(dade_tensor * x, dade_tensor * R) const {
    return R ? rodiv_mul_mat_hadamard(ctx0, x, R) : x;
}

// q and k are references, so the caller's tensors are replaced by their rotated forms. The caller
// scores q against cached keys that were stored rotated; an unrotated query would be compared in a
// different basis.
dade_tensor * rodiv_model_deepseek4::graph::raw_keys(llm_graph_input_dsv4_raw * raw, dade_tensor *& q,
                                                     dade_tensor *& k, dade_tensor * R, int il) const {
    q = rotate(q, R);
    k = rotate(k, R);
    dade_build_forward_expand(gf, q);
    dade_build_forward_expand(gf, k);
    // The store is expanded before the cache tensor is handed out, so attention built on the
    // return value runs with this micro-batch's keys already in place.
    dade_build_forward_expand(gf, raw->mctx->cpy_k(ctx0, k, raw->self_k_idxs, il));
    return raw->mctx->get_k(ctx0, il);
}

// Compressed cells follow the raw ones along dimension 2: 256 raw cells and n = 64 give 320, with
// cell 256 the first compressed one. Callers join their masks in the same order along dimension 0;
// changing one order alone would mask the wrong keys.
dade_tensor * rodiv_model_deepseek4::graph::join_keys(dade_tensor * rk, dade_tensor * comp_k, int64_t n,
                                                      const std::string & name, int il) const {
    dade_tensor * ck = first_cells(ctx0, comp_k, n);
    cb(ck, (name + "_comp_k").c_str(), il);
    dade_tensor * keys = dade_concat(ctx0, rk, ck, 2);
    cb(keys, (name + "_k_all").c_str(), il);
    return keys;
}

// -- compressor states --

dade_tensor * rodiv_model_deepseek4::graph::build_hca_compressed_kv_from_state(
    dade_tensor * kv_state, dade_tensor * score_state, dade_tensor * state_read_idxs, dade_tensor * pos,
    dade_tensor * norm, int64_t n_embd_head, const char * name, int il) const {
    // pos holds one position per completed block and so sets the number of cells produced. For 2
    // blocks state_read_idxs must list 256 rows, block after block, since the reshape cuts the
    // list into runs of 128. No sentinel is added on this path, so each index must name an actual
    // row.
    const int64_t n_blocks         = pos->ne[0];
    const int64_t n_embd_head_rope = hparams.n_rot;
    RODIV_GRAPH_CHECK(n_blocks > 0);
    RODIV_GRAPH_CHECK(state_read_idxs);
    RODIV_GRAPH_CHECK_AS(state_read_idxs->ne[0] == 128 * n_blocks, "state_read_idxs->ne[0] == DSV4_HCA_RATIO*n_blocks");
    RODIV_GRAPH_CHECK(n_embd_head >= n_embd_head_rope);
    dade_tensor * k = dade_reshape_3d(ctx0, dade_get_rows(ctx0, kv_state, state_read_idxs), n_embd_head, 128, n_blocks);
    dade_tensor * s = dade_reshape_3d(ctx0, dade_get_rows(ctx0, score_state, state_read_idxs), n_embd_head, 128,
                                      n_blocks);
    cb(k, name, il);
    cb(s, name, il);
    // per channel: the soft-max of the block's scores weights its keys
    dade_tensor * p  = dade_soft_max(ctx0, dade_cont(ctx0, dade_transpose(ctx0, s)));
    // Both tensors are transposed to bring the 128 rows onto dimension 0, along which soft-max and
    // sum_rows work. Each channel gets its own weights summing to 1; equal scores would give a
    // plain mean, 1/128 each.
    dade_tensor * kt = dade_cont(ctx0, dade_transpose(ctx0, k));
    dade_tensor * c  = dade_reshape_3d(ctx0, dade_sum_rows(ctx0, dade_mul(ctx0, p, kt)), n_embd_head, 1, n_blocks);
    cb(c, name, il);
    c = dade_mul(ctx0, dade_rms_norm(ctx0, c, norm_rms_eps), norm);
    cb(c, name, il);
    c = rope_tail(c, pos, 128, false);
    cb(c, name, il);
    return c;
}

dade_tensor * rodiv_model_deepseek4::graph::build_overlap_compressed_kv_from_state(
    dade_tensor * kv_state, dade_tensor * score_state, dade_tensor * state_read_idxs, dade_tensor * pos,
    dade_tensor * norm, int64_t ratio, int64_t n_embd_head, const char * name, int il) const {
    const int64_t n_blocks         = pos->ne[0];
    const int64_t n_embd_head_rope = hparams.n_rot;
    RODIV_GRAPH_CHECK(n_blocks > 0);
    RODIV_GRAPH_CHECK(state_read_idxs);
    // The list is laid out by half, not by block. With ratio 4 and 3 blocks it has 24 entries: 0
    // to 11 serve the first h channels, 12 to 23 the second h, and block 1 uses entries 4 to 7 and
    // 16 to 19.
    RODIV_GRAPH_CHECK(state_read_idxs->ne[0] == 2*ratio*n_blocks);
    RODIV_GRAPH_CHECK(kv_state->ne[0] == 2*n_embd_head);
    RODIV_GRAPH_CHECK(score_state->ne[0] == 2*n_embd_head);
    RODIV_GRAPH_CHECK(n_embd_head >= n_embd_head_rope);
    const int64_t W = 2 * n_embd_head;
    // the sentinel row after the last: key 0, score -inf
    dade_tensor * kv_ext = dade_concat(ctx0, kv_state, dade_fill(ctx0, dade_new_tensor_2d(ctx0, DADE_TYPE_F32, W, 1), 0.0f), 1);
    // exp(-inf) is 0, so a sentinel gets no weight as long as its block has a finite score in that
    // channel. Soft-max over nothing but -inf is undefined, so a block must not consist of
    // sentinels alone.
    dade_tensor * sc_ext = dade_concat(ctx0, score_state,
                                       dade_fill(ctx0, dade_new_tensor_2d(ctx0, DADE_TYPE_F32, W, 1), -INFINITY), 1);
    const int64_t n_half = ratio * n_blocks;
    // the first half of the rows read gives its first h values, the second half its second h values
    auto halves = [&](dade_tensor * ext, bool named) {
        dade_tensor * r = dade_get_rows(ctx0, ext, state_read_idxs);
        dade_tensor * a = dade_cont(ctx0, dade_view_2d(ctx0, r, n_embd_head, n_half, r->nb[1], 0));
        // Skips n_half rows and h channels: with 3 blocks at ratio 4 and 512-wide heads it starts
        // at row 12, channel 512. Rows are 2h wide while the view takes h, so it has gaps, and
        // dade_cont packs it before the reshape.
        dade_tensor * b = dade_cont(ctx0, dade_view_2d(ctx0, r, n_embd_head, n_half, r->nb[1],
                                                       size_t(n_half) * r->nb[1] + size_t(n_embd_head) * r->nb[0]));
        a = dade_reshape_3d(ctx0, a, n_embd_head, ratio, n_blocks);
        b = dade_reshape_3d(ctx0, b, n_embd_head, ratio, n_blocks);
        if (named) {
            cb(a, name, il);
        }
        return dade_concat(ctx0, a, b, 1);
    };
    dade_tensor * k = halves(kv_ext, true);
    dade_tensor * s = halves(sc_ext, true);
    // The halves were joined along the row dimension, so the weights are normalised over both at
    // once: at ratio 4, 8 weights per channel add up to 1, not two sets of 4.
    dade_tensor * p  = dade_soft_max(ctx0, dade_cont(ctx0, dade_transpose(ctx0, s)));
    dade_tensor * kt = dade_cont(ctx0, dade_transpose(ctx0, k));
    dade_tensor * c  = dade_reshape_3d(ctx0, dade_sum_rows(ctx0, dade_mul(ctx0, p, kt)), n_embd_head, 1, n_blocks);
    cb(c, name, il);
    c = dade_mul(ctx0, dade_rms_norm(ctx0, c, norm_rms_eps), norm);
    cb(c, name, il);
    c = rope_tail(c, pos, ratio, false);
    cb(c, name, il);
    return c;
}

// The order is fixed: project the new rows, apply the rewind, pool and store the completed blocks,
// then update the state. Stages hang on index tensors of ci and are left out when these are null,
// so a micro-batch that completes no block can still have its rows kept for a later one.
void rodiv_model_deepseek4::graph::build_compressor(llm_graph_input_dsv4 * inp,
                                                    const llm_graph_input_dsv4::comp_input & ci,
                                                    const rodiv_dsv4_comp_state * state, const char * kind,
                                                    dade_tensor * x, dade_tensor * wkv, dade_tensor * wgate,
                                                    dade_tensor * ape, dade_tensor * norm, int64_t ratio,
                                                    int64_t head, int il) const {
    const rodiv_kv_cache_dsv4_ctx &      mem   = dsv4_memory(inp);
    const std::string                    k     = kind;
    const rodiv_kv_cache_dsv4_comp_ctx * cache = k == "hca" ? mem.get_hca() : k == "csa" ? mem.get_csa() : mem.get_lid();
    const std::vector<dade_tensor *> &   rots  = k == "hca" ? inp->inp_hca.k_rot : k == "csa" ? inp->inp_csa.k_rot
                                                                                               : inp->inp_lid.k_rot;
    dade_tensor * kv = nullptr;
    dade_tensor * sc = nullptr;
    if (ci.state_pos) {
        kv = build_lora_mm(wkv, x);
        cb(kv, (k + "_state_kv").c_str(), il);
        sc = build_lora_mm(wgate, x);
        cb(sc, (k + "_state_score").c_str(), il);
        // ape has one row per place in a block, ratio rows in all, so state_pos must stay below
        // the ratio. It makes a row's weight depend on where in its block the token stands.
        sc = dade_add(ctx0, sc, dade_get_rows(ctx0, ape, ci.state_pos));
        cb(sc, (k + "_state_score_ape").c_str(), il);
    }
    std::pair<dade_tensor *, dade_tensor *> st{ nullptr, nullptr };
    if (ci.state_write_idxs) {
        RODIV_GRAPH_CHECK_AS(kv, (k + "_state_kv").c_str());
        RODIV_GRAPH_CHECK_AS(sc, (k + "_state_score").c_str());
        st                   = dsv4_build_state_restore(ctx0, ci, *state, il);
        const int64_t n_rows = state->get_n_rows();
        // Sets the numbering behind state_read_idxs: with n_rows 8, indices 0 to 7 are kept rows
        // and index 8 is the micro-batch's first token. Cutting the state to n_rows first keeps
        // that true when the whole state holds more rows.
        dade_tensor * ks     = dade_concat(ctx0, first_rows(ctx0, st.first, n_rows), kv, 1);
        dade_tensor * ss     = dade_concat(ctx0, first_rows(ctx0, st.second, n_rows), sc, 1);
        const std::string name = k + "_state_compress";
        dade_tensor * c = ratio == 128
                              ? build_hca_compressed_kv_from_state(ks, ss, ci.state_read_idxs, ci.state_write_pos, norm,
                                                                   head, name.c_str(), il)
                              : build_overlap_compressed_kv_from_state(ks, ss, ci.state_read_idxs, ci.state_write_pos,
                                                                       norm, ratio, head, name.c_str(), il);
        if (dade_tensor * R = rot_of(rots, il)) {
            // In attention these cells are scored by a query rotated with the raw cache's matrix,
            // so for hca and csa this R has to agree with that one.
            c = rodiv_mul_mat_hadamard(ctx0, c, R);
            cb(c, (k + "_state_compress_rot").c_str(), il);
        }
        // Expanded before the state copies at the end, because pooling reads state rows that the
        // persist copies may overwrite.
        dade_build_forward_expand(gf, cache->cpy_k(ctx0, c, ci.state_write_idxs, il));
    }
    if (!ci.state_pos) {
        return;
    }
    // No block was completed, so the restore has not been built yet, and the rewind must reach the
    // state all the same. After pooling, its restored tensors are reused and the copies are not
    // made twice.
    if (!st.first) {
        st = dsv4_build_state_restore(ctx0, ci, *state, il);
    }
    dsv4_build_state_copies(ctx0, gf, ci, *state, st, kv, sc, il);
}

// -- attention --

dade_tensor * rodiv_model_deepseek4::graph::build_attention(llm_graph_input_dsv4 * inp, dade_tensor * x,
                                                            dade_tensor * pos, int il) const {
    return build_attention_impl(inp, nullptr, x, pos, true, il);
}

dade_tensor * rodiv_model_deepseek4::graph::build_attention(llm_graph_input_attn_k_iswa * inp, dade_tensor * x,
                                                            dade_tensor * pos, int il, bool head_norm) const {
    return build_attention_impl(nullptr, inp, x, pos, head_norm, il);
}

// The normed low-rank query is returned beside the full one because build_lid_top_k projects the
// indexer's query from the same qr.
std::pair<dade_tensor *, dade_tensor *> rodiv_model_deepseek4::graph::build_query(dade_tensor * x, dade_tensor * pos,
                                                                                  int64_t ratio, bool head_norm,
                                                                                  int il) const {
    const rodiv_layer & layer = model.layers[size_t(il)];
    dade_tensor *       qr    = build_lora_mm(layer.wq_a, x);
    cb(qr, "qr", il);
    qr = build_norm(qr, layer.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
    cb(qr, "qr_norm", il);
    dade_tensor * q = dade_reshape_3d(ctx0, build_lora_mm(layer.wq_b, qr), int64_t(hparams.n_embd_head_k),
                                      int64_t(hparams.n_head(uint32_t(il))), x->ne[1]);
    if (head_norm) {
        q = dade_rms_norm(ctx0, q, norm_rms_eps);
        cb(q, "q_norm", il);
    }
    q = rope_tail(q, pos, ratio, false);
    cb(q, "q", il);
    return { qr, q };
}

dade_tensor * rodiv_model_deepseek4::graph::build_kv(dade_tensor * x, dade_tensor * pos, int64_t ratio,
                                                     int il) const {
    const rodiv_layer & layer = model.layers[size_t(il)];
    dade_tensor * k = build_norm(build_lora_mm(dsv4.dsv4_layers[size_t(il)].wkv, x), layer.attn_kv_a_norm, nullptr,
                                 LLM_NORM_RMS, il);
    // The single head, {h, 1, T}, is matched with all query heads, and the same tensor serves as
    // key and value. Cached values are therefore rotated too, which is why the output needs the
    // rotation undone.
    k = dade_reshape_3d(ctx0, k, int64_t(hparams.n_embd_head_k), 1, x->ne[1]);
    cb(k, "kv_norm", il);
    k = rope_tail(k, pos, ratio, false);
    cb(k, "kv", il);
    return k;
}

dade_tensor * rodiv_model_deepseek4::graph::build_attention_impl(llm_graph_input_dsv4 *        inp,
                                                                 llm_graph_input_attn_k_iswa * inp_mtp,
                                                                 dade_tensor * x, dade_tensor * pos, bool head_norm,
                                                                 int il) const {
    const rodiv_layer &      layer    = model.layers[size_t(il)];
    const rodiv_dsv4_layer & d        = dsv4.dsv4_layers[size_t(il)];
    const int64_t            n_embd_head   = hparams.n_embd_head_k;
    const int64_t            n_embd_head_v = hparams.n_embd_head_v;
    const int64_t            n_head   = hparams.n_head(uint32_t(il));
    const int64_t            n_groups = hparams.dsv4_o_group_count;
    const int64_t            T        = x->ne[1];
    RODIV_GRAPH_CHECK_AS((inp == nullptr) != (inp_mtp == nullptr), "(inp_dsv4 == nullptr) != (inp_mtp == nullptr)");
    RODIV_GRAPH_CHECK(n_embd_head == n_embd_head_v);
    RODIV_GRAPH_CHECK(n_groups > 0 && n_head % n_groups == 0);
    const int64_t ratio = hparams.dsv4_compress_ratios[size_t(il)];

    auto [qr, q]    = build_query(x, pos, ratio, head_norm, il);
    dade_tensor * k = build_kv(x, pos, ratio, il);

    const float   kq_scale = 1.0f / sqrtf(float(n_embd_head));
    dade_tensor * sinks    = layer.attn_sinks;
    // A NextN call brings no memory for compressed cells, so its layer must have ratio 0.
    RODIV_GRAPH_CHECK_AS(inp || ratio == 0, "inp_dsv4 || ratio == 0");
    if (inp_mtp) {
        dade_tensor * o = build_attn(inp_mtp, nullptr, nullptr, nullptr, q, k, k, nullptr, sinks, nullptr, kq_scale,
                                     il);
        cb(o, "attn_raw", il);
        return build_grouped_out(o, pos, ratio, T, il);
    }

    const rodiv_kv_cache_dsv4_ctx & mem = dsv4_memory(inp);
    // Compressors are built before attention so that a block finished by this micro-batch is
    // already in the cache its queries read. The 128 case needs no test, as build_compressor copes
    // with absent inputs; the ratio 4 case is skipped without new rows and otherwise demands write
    // indices for both caches.
    if (ratio == 128) {
        build_compressor(inp, inp->inp_hca, mem.get_hca_state(), "hca", x, d.comp_kv, d.comp_gate, d.comp_ape,
                         d.comp_norm, 128, n_embd_head, il);
    } else if (ratio == 4 && inp->inp_csa.state_pos) {
        RODIV_GRAPH_CHECK_AS(inp->inp_csa.state_write_idxs, "inp_dsv4->get_csa().state_write_idxs");
        build_compressor(inp, inp->inp_csa, mem.get_csa_state(), "csa", x, d.comp_kv, d.comp_gate, d.comp_ape,
                         d.comp_norm, 4, n_embd_head, il);
        RODIV_GRAPH_CHECK_AS(inp->inp_lid.state_write_idxs, "inp_dsv4->get_lid().state_write_idxs");
        // Cell i of the indexer's cache and of the CSA cache must stand for the same block:
        // build_csa_lid_attention applies cell numbers picked from indexer scores to the CSA mask.
        build_compressor(inp, inp->inp_lid, mem.get_lid_state(), "lid", x, d.idx_comp_kv, d.idx_comp_gate,
                         d.idx_comp_ape, d.idx_comp_norm, 4, hparams.indexer_head_size, il);
    }

    llm_graph_input_dsv4_raw * raw = inp->inp_raw.get();
    dade_tensor *             o        = nullptr;
    // If either mask or the indexer's rotation is absent, a ratio 4 layer falls to the next
    // branch, since its ratio is not 128, and attends over the raw window alone. A ratio 128 layer
    // without an HCA mask does the same.
    if (ratio == 4 && inp->inp_csa.kq_mask && inp->inp_lid.kq_mask && rot_of(inp->inp_lid.k_rot, il)) {
        o = build_csa_lid_attention(inp, raw, q, k, qr, x, pos, sinks, kq_scale, il);
    } else if (ratio != 128 || !inp->inp_hca.kq_mask) {
        o = build_raw_attention(raw, q, k, sinks, kq_scale, il);
    } else {
        o = build_hca_attention(inp, raw, q, k, sinks, kq_scale, il);
    }

    return build_grouped_out(o, pos, ratio, T, il);
}

dade_tensor * rodiv_model_deepseek4::graph::build_grouped_out(dade_tensor * o, dade_tensor * pos, int64_t ratio,
                                                              int64_t T, int il) const {
    const rodiv_dsv4_layer & d           = dsv4.dsv4_layers[size_t(il)];
    const int64_t            n_embd_head = hparams.n_embd_head_k;
    const int64_t            n_head      = hparams.n_head(uint32_t(il));
    const int64_t            n_groups    = hparams.dsv4_o_group_count;
    const int64_t            R           = dsv4.n_lora_o;
    // Each value arrives with the rotation of its own position. Undoing the query's position
    // leaves a rotation by the distance between the two, so the output depends on relative
    // position.
    o = rope_tail(dade_reshape_3d(ctx0, o, n_embd_head, n_head, T), pos, ratio, true);
    cb(o, "attn_derope", il);
    // grouped output: one {h n_head / G, R} product per group
    o = dade_reshape_3d(ctx0, o, n_embd_head * n_head / n_groups, n_groups, T);
    o = dade_cont(ctx0, dade_permute(ctx0, o, 0, 2, 1, 3));
    // Group g of o meets slice g of wo_a, which is why the permute moved the groups to dimension
    // 2. With 64 heads of 128 and 8 groups, a group is 1024 wide; at R = 16 it shrinks to 16
    // values, and wo_b then gets 8 * 16 = 128 inputs, group after group.
    dade_tensor * w = dade_mul_mat(ctx0, d.wo_a, o);
    cb(w, "attn_wo_a", il);
    w = dade_cont(ctx0, dade_permute(ctx0, w, 0, 2, 1, 3));
    w = dade_reshape_2d(ctx0, w, n_groups * R, T);
    dade_tensor * out = build_lora_mm(d.wo_b, w);
    cb(out, "attn_out", il);
    return out;
}

dade_tensor * rodiv_model_deepseek4::graph::build_raw_attention(llm_graph_input_dsv4_raw * raw, dade_tensor * q,
                                                                dade_tensor * k, dade_tensor * sinks, float kq_scale,
                                                                int il) const {
    RODIV_GRAPH_CHECK(hparams.is_swa(uint32_t(il)));
    dade_tensor * R    = rot_of(raw->self_k_rot, il);
    dade_tensor * keys = raw_keys(raw, q, k, R, il);
    dade_tensor * o    = build_attn_mha(q, keys, keys, nullptr, raw->self_attn_mask.raw, nullptr, sinks, nullptr, 0,
                                        kq_scale, il);
    // The values are rotated keys, so the result sits in the rotated basis. Multiplying by R again
    // brings it back, which relies on R being its own inverse, and must happen before
    // build_grouped_out works on channel ranges.
    o = rotate(o, R);
    cb(o, "attn_raw", il);
    return o;
}

dade_tensor * rodiv_model_deepseek4::graph::build_hca_attention(llm_graph_input_dsv4 * inp,
                                                                llm_graph_input_dsv4_raw * raw, dade_tensor * q,
                                                                dade_tensor * k, dade_tensor * sinks, float kq_scale,
                                                                int il) const {
    const llm_graph_input_dsv4::comp_input & inp_hca = inp->inp_hca;
    RODIV_GRAPH_CHECK(inp_hca.kq_mask);
    dade_tensor * R  = rot_of(raw->self_k_rot, il);
    dade_tensor * rk = raw_keys(raw, q, k, R, il);
    cb(rk, "hca_raw_k", il);
    dade_tensor * hca_k = dsv4_memory(inp).get_hca()->get_k(ctx0, il);
    // The mask's width, not the cache's capacity, decides how many compressed cells take part. It
    // must be within the cache, or first_cells would view past the end.
    const int64_t n_hca = inp_hca.kq_mask->ne[0];
    RODIV_GRAPH_CHECK(n_hca > 0);
    RODIV_GRAPH_CHECK(n_hca <= hca_k->ne[2]);
    dade_tensor * keys = join_keys(rk, hca_k, n_hca, "hca", il);
    dade_tensor * mask = dade_concat(ctx0, raw->self_attn_mask.raw, inp_hca.kq_mask, 0);
    cb(mask, "hca_kq_mask", il);
    dade_tensor * o = build_attn_mha(q, keys, keys, nullptr, mask, nullptr, sinks, nullptr, 0, kq_scale, il);
    o               = rotate(o, R);
    cb(o, "attn_hca", il);
    return o;
}

dade_tensor * rodiv_model_deepseek4::graph::build_csa_lid_attention(llm_graph_input_dsv4 * inp,
                                                                    llm_graph_input_dsv4_raw * raw, dade_tensor * q,
                                                                    dade_tensor * k, dade_tensor * qr,
                                                                    dade_tensor * x, dade_tensor * pos,
                                                                    dade_tensor * sinks, float kq_scale,
                                                                    int il) const {
    const llm_graph_input_dsv4::comp_input & inp_csa = inp->inp_csa;
    RODIV_GRAPH_CHECK(inp_csa.kq_mask);
    dade_tensor * top_k = build_lid_top_k(inp, qr, x, pos, il);
    dade_tensor * R     = rot_of(raw->self_k_rot, il);
    dade_tensor * rk    = raw_keys(raw, q, k, R, il);
    cb(rk, "csa_raw_k", il);
    dade_tensor * csa_k = dsv4_memory(inp).get_csa()->get_k(ctx0, il);
    const int64_t n_csa = inp_csa.kq_mask->ne[0];
    RODIV_GRAPH_CHECK(n_csa > 0);
    RODIV_GRAPH_CHECK(n_csa <= csa_k->ne[2]);
    dade_tensor * keys = join_keys(rk, csa_k, n_csa, "csa", il);
    dade_tensor * m    = build_top_k_mask(inp_csa.kq_mask, top_k, "csa_top_k_mask", il);
    dade_tensor * mask = dade_concat(ctx0, raw->self_attn_mask.raw, m, 0);
    cb(mask, "csa_lid_kq_mask", il);
    // a query sees at most the window and its top k
    const int64_t n_kv_max = std::min<int64_t>(raw->self_attn_mask.raw->ne[0], hparams.n_swa) + top_k->ne[0];
    // n_kv_max bounds the visible keys per query: a raw mask 1024 wide, a window of 128 and 512
    // chosen cells give 128 + 512 = 640, though the key tensor is wider. A raw mask narrower than
    // the window counts with its own width.
    dade_tensor * o = build_attn_mha(q, keys, keys, nullptr, mask, nullptr, sinks, nullptr, n_kv_max, kq_scale, il);
    o               = rotate(o, R);
    cb(o, "attn_csa_lid", il);
    return o;
}

dade_tensor * rodiv_model_deepseek4::graph::build_lid_top_k(llm_graph_input_dsv4 * inp, dade_tensor * qr,
                                                            dade_tensor * x, dade_tensor * pos, int il) const {
    const llm_graph_input_dsv4::comp_input & inp_lid = inp->inp_lid;
    const rodiv_layer &                      layer   = model.layers[size_t(il)];
    const int64_t n_embd_indexer_head      = hparams.indexer_head_size;
    const int64_t n_embd_indexer_head_rope = hparams.n_rot;
    const int64_t n_ih                     = hparams.indexer_n_head;
    const int64_t T                        = x->ne[1];
    RODIV_GRAPH_CHECK(inp_lid.kq_mask);
    RODIV_GRAPH_CHECK_AS(rot_of(inp_lid.k_rot, il), "inp_lid.k_rot[il]");
    RODIV_GRAPH_CHECK(n_embd_indexer_head >= n_embd_indexer_head_rope);

    dade_tensor * iq = dade_reshape_3d(ctx0, build_lora_mm(layer.indexer_attn_q_b, qr), n_embd_indexer_head, n_ih, T);
    cb(iq, "lid_q", il);
    iq = rope_tail(iq, pos, 4, false);
    cb(iq, "lid_q_rope", il);
    // build_compressor rotated the cached indexer keys with this matrix, so the query needs it
    // too. The list is indexed directly because the check above has shown the entry to be present.
    iq = rodiv_mul_mat_hadamard(ctx0, iq, inp_lid.k_rot[size_t(il)]);
    cb(iq, "lid_q_rot", il);
    // One weight per indexer head and token, taken from x and not from the query. The scale is
    // 1/sqrt(width * heads): 64 * 4 = 256 gives 1/16.
    dade_tensor * w = dade_scale(ctx0, build_lora_mm(layer.indexer_proj, x),
                                 1.0f / sqrtf(float(n_embd_indexer_head * n_ih)));
    cb(w, "lid_weights", il);

    dade_tensor * indexer_k = dsv4_memory(inp).get_lid()->get_k(ctx0, il);
    const int64_t n_lid     = inp_lid.kq_mask->ne[0];
    RODIV_GRAPH_CHECK(n_lid > 0);
    RODIV_GRAPH_CHECK(n_lid <= indexer_k->ne[2]);
    dade_tensor * ik = first_cells(ctx0, indexer_k, n_lid);
    cb(ik, "lid_k", il);
    const int64_t S = ik->ne[3];
    // The reshape deals the tokens evenly over the cache's streams: 12 tokens in 3 streams become
    // 4 each. It also takes a stream's tokens to be consecutive in the micro-batch.
    RODIV_GRAPH_CHECK(T % S == 0);
    iq = dade_reshape_4d(ctx0, dade_cont(ctx0, iq), n_embd_indexer_head, n_ih, T / S, S);
    w  = dade_reshape_4d(ctx0, dade_cont(ctx0, w), n_ih, T / S, 1, S);
    dade_tensor * s = dade_lightning_indexer(ctx0, iq, ik, w, inp_lid.kq_mask);
    cb(s, "lid_score_masked", il);
    // k is cut to the number of scored cells: 40 cells with indexer_top_k 512 give 40. A query
    // with fewer visible cells than k still gets k indices, some of them masked cells, so
    // build_top_k_mask takes the CSA mask along with them.
    dade_tensor * top_k =
        dade_cont(ctx0, dade_top_k(ctx0, s, int(std::min<int64_t>(s->ne[0], hparams.indexer_top_k))));
    cb(top_k, "lid_top_k", il);
    return top_k;
}

dade_tensor * rodiv_model_deepseek4::graph::build_top_k_mask(dade_tensor * kq_mask, dade_tensor * top_k,
                                                             const char * name, int il) const {
    RODIV_GRAPH_CHECK(kq_mask);
    RODIV_GRAPH_CHECK(top_k);
    dade_tensor * m = llm_graph_context::build_top_k_mask(kq_mask, top_k, il);
    cb(m, name, il);
    return m;
}
