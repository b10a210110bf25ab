// The latent attention of "hy_v4_flash" graphs and the key-pool selection of
// its indexer layers.
//
// Window layers and full layers without an indexer attend densely through
// the sliding-window pair's builder. An indexer layer (and the
// next-token-prediction block, when the indexer is on) first stores its
// compressor rows in the index cache and pools every group the micro-batch
// completes into one key; the indexer then scores the pooled keys, and the
// best groups plus the tail group become a mask over the full cache, which
// the layer attends through. The key pool's bookkeeping (groups, their
// cells, which are new, where their keys go) lives in the memory and
// reaches the graph only through the key-pool input.
#include "models/hy-v4-flash.h"

#include "models/mla-kpool.h"

#include "rodiv-graph-attn.h"
#include "rodiv-impl.h"
#include "rodiv-kv-cache.h"
#include "rodiv-memory-idx-iswa.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

// An index outside the vector, a negative one included, gives null, and build_attention reads null
// as "this layer's keys are not rotated".
dade_tensor * hyf_rot_of(const std::vector<dade_tensor *> & rots, int il) {
    return il >= 0 && size_t(il) < rots.size() ? rots[size_t(il)] : nullptr;
}

}  // namespace

// -- the key-pool input --

void rodiv_model_hy_v4_flash::llm_graph_input_kpool::set_input(const rodiv_ubatch * ubatch) {
    // The pool is read through memory, which can_reuse repoints at each new batch's context, so a
    // reused graph is filled from the current bookkeeping and not from that of the batch it was
    // built for. The index cache fills k_idxs, the pool context fills the rest.
    const rodiv_kv_cache_kpool_context & kp = memory->get_kpool();
    kp.get_idx()->set_input_k_idxs(k_idxs, *ubatch);
    kp.set_input_kpool(pool_ids, pool_cells, pool_mask, tail_cells, sel_mask, key_gate_ids, scatter_ids, ubatch,
                       new_pos);
    if (debug) {
        RODIV_LOG_DEBUG("%s: %u tokens, %lld pooled keys, %u new groups, %u selected cells of %u\n", "kpool",
                        ubatch->n_tokens, (long long) pool_ids->ne[0], n_new, n_sel, n_kv);
    }
}

// A graph is reusable when every size that build_inp_kpool took from the batch or the pool is
// unchanged. n_sel needs no test of its own: it follows from the model parameters and the number
// of pooled keys, which is compared below. A size newly taken from the batch or the pool must be
// added here too, or set_input would fill tensors of the wrong shape.
bool rodiv_model_hy_v4_flash::llm_graph_input_kpool::can_reuse(const llm_graph_params & params) {
    // The new context is stored before any test, because set_input reads it once reuse is granted.
    // The cast is unchecked, so the caller must hand in a context of this very type.
    memory = static_cast<const rodiv_memory_idx_iswa_context *>(params.mctx);
    if (memory == nullptr) {
        return false;
    }
    const rodiv_kv_cache_kpool_context & kp  = memory->get_kpool();
    const rodiv_kv_cache_context *       idx = kp.get_idx();
    if (idx == nullptr) {
        return false;
    }
    const int64_t T  = params.ubatch.n_tokens;
    bool          ok = k_idxs->ne[0] == T;
    ok               = ok && pool_ids->ne[0] == int64_t(kp.get_n_kpool());
    ok               = ok && pool_mask->ne[1] == T && tail_cells->ne[1] == T;
    // n_kv is fixed in the built nodes as the width of the selection mask, so a cache that now
    // spans more or fewer cells needs a new graph.
    ok               = ok && n_kv == idx->get_n_kv();
    // The floor of 1 must match the one in build_inp_kpool. With it, a batch that completes no
    // group and one that completes a single group have the same shapes and can share a graph.
    ok               = ok && n_new == std::max<uint32_t>(1, kp.get_n_kpool_new());
    // the switch decides whether the plain mask's input exists
    ok = ok && (sel_mask == nullptr) == params.cparams.fused_top_k_mask;
    ok = ok && (sel_mask == nullptr || sel_mask->ne[3] == T);
    return ok;
}

rodiv_model_hy_v4_flash::llm_graph_input_kpool *
rodiv_model_hy_v4_flash::graph_base::build_inp_kpool(const rodiv_memory_idx_iswa_context * memory) const {
    // Builds the one input object that the indexer layers share. Its sizes come from the pool's
    // state for this micro-batch, so the memory must have prepared the batch before this runs.
    RODIV_GRAPH_CHECK(memory != nullptr);
    const rodiv_kv_cache_kpool_context & kp  = memory->get_kpool();
    const rodiv_kv_cache_context *       idx = kp.get_idx();
    RODIV_GRAPH_CHECK(idx != nullptr);
    const uint32_t P       = hparams.indexer_kpool;
    const bool     tail    = hparams.indexer_kpool_select_tail;
    const uint32_t n_kpool = kp.get_n_kpool();
    const int64_t  T       = n_tokens;

    auto inp    = std::make_unique<llm_graph_input_kpool>(memory);
    inp->k_idxs = idx->build_input_k_idxs(ctx0, ubatch);

    // Marks a tensor as an input and puts it in the graph at once, whether or not a layer goes on
    // to read it.
    auto input = [&](dade_tensor * t) {
        dade_set_input(t);
        dade_build_forward_expand(gf, t);
        return t;
    };
    inp->pool_ids   = input(dade_new_tensor_1d(ctx0, DADE_TYPE_I32, n_kpool));
    // One column per pooled key, holding the P cells its group covers; this is how a chosen group
    // is turned back into cells of the full cache.
    inp->pool_cells = input(dade_new_tensor_2d(ctx0, DADE_TYPE_I32, P, n_kpool));
    inp->pool_mask  = input(dade_new_tensor_2d(ctx0, DADE_TYPE_F16, n_kpool, T));
    // One column per token. Without tail selection build_kpool_select passes no tails to the mask,
    // yet set_input still hands this tensor to the pool, so it has to exist in both cases.
    inp->tail_cells = input(dade_new_tensor_2d(ctx0, DADE_TYPE_I32, tail ? P : P - 1, T));
    inp->n_kv       = idx->get_n_kv();
    // The number of cells a token may attend to, which build_kpool_select checks against what it
    // really picks. With P = 4, 8 chosen groups and the tail on, that is 4 * 8 + 4 = 36 cells;
    // with the tail off, 32.
    inp->n_sel      = rodiv_kpool_n_sel(hparams.indexer_top_k, P, tail, n_kpool);
    if (!cparams.fused_top_k_mask) {
        inp->sel_mask = input(dade_new_tensor_4d(ctx0, DADE_TYPE_F32, inp->n_sel, 1, 1, T));
    }
    // At least 1, so that the three tensors sized by it are never empty, even when the batch
    // completes no group.
    inp->n_new        = std::max<uint32_t>(1, kp.get_n_kpool_new());
    // all expanded, so that a graph whose layers read none of them still
    // allocates what set_input fills
    inp->key_gate_ids = input(dade_new_tensor_1d(ctx0, DADE_TYPE_I32, int64_t(P) * inp->n_new));
    inp->scatter_ids  = input(dade_new_tensor_1d(ctx0, DADE_TYPE_I64, inp->n_new));
    inp->new_pos      = input(dade_new_tensor_1d(ctx0, DADE_TYPE_I32, inp->n_new));
    dade_build_forward_expand(gf, inp->k_idxs);
    // The graph context takes ownership; the returned pointer is borrowed and lives as long as the
    // context keeps the input.
    return add_input(std::move(inp));
}

// -- the indexer rotation --

dade_tensor * rodiv_model_hy_v4_flash::graph_base::build_indexer_rope(dade_tensor * x, dade_tensor * pos, int64_t dim,
                                                                      int il, float freq_base) const {
    // Rotates the last n_rot elements of each row of x {dim, heads, T} and passes the first dim -
    // n_rot through unchanged. With dim = 128 and n_rot = 32, elements 0 to 95 are kept and 96 to
    // 127 are rotated. Queries and pooled keys both come through here, so their split agrees when
    // they are scored.
    const int64_t n_rot  = hparams.n_rot;
    const int64_t n_nope = dim - n_rot;
    // Strictly positive, since the unrotated part is built as a view of its own and must not be
    // empty.
    RODIV_GRAPH_CHECK(n_nope > 0);
    RODIV_GRAPH_CHECK(x->ne[0] == dim);
    const int64_t           heads = x->ne[1];
    const int64_t           T     = x->ne[2];
    const size_t            es    = dade_element_size(x);
    const rodiv_rope_params rp    = model.get_rope_params(cparams, il);
    // The view keeps the strides of the full rows, so its rows are not adjacent in memory; the
    // copy packs them before the rotation.
    dade_tensor * pe = dade_cont(ctx0, dade_view_3d(ctx0, x, n_rot, heads, T, x->nb[1], x->nb[2], es * size_t(n_nope)));
    pe = dade_rope_ext(ctx0, pe, pos, nullptr, int(n_rot), rp.rope_type, rp.n_ctx_orig, freq_base, rp.freq_scale,
                       rp.ext_factor, rp.attn_factor, rp.beta_fast, rp.beta_slow);
    cb(pe, "indexer_rope", il);
    dade_tensor * nope = dade_cont(ctx0, dade_view_3d(ctx0, x, n_nope, heads, T, x->nb[1], x->nb[2], 0));
    return dade_concat(ctx0, nope, pe, 0);
}

// -- the selection --

dade_tensor * rodiv_model_hy_v4_flash::graph_base::build_kpool_select(dade_tensor * cur, dade_tensor * q_resid,
                                                                      dade_tensor * pos, float freq_base,
                                                                      const rodiv_memory_idx_iswa_context * memory,
                                                                      llm_graph_input_kpool * kpool, int il) const {
    // Returns a mask over the n_kv cells of the full cache for each token. The steps share the
    // index cache through memory, not through tensor arguments, so the order of the
    // dade_build_forward_expand calls is what makes them correct: store the rows, pool the new
    // groups, write their keys, then read all keys.
    const rodiv_layer &             layer = model.layers[size_t(il)];
    const rodiv_hy_v4_flash_layer & fl    = hyf.flash_layers[size_t(il)];
    RODIV_GRAPH_CHECK(memory != nullptr && kpool != nullptr);
    RODIV_GRAPH_CHECK(layer.indexer_attn_q_b && layer.indexer_attn_k && layer.indexer_k_norm && layer.indexer_proj);
    RODIV_GRAPH_CHECK(fl.indexer_compressor_value && fl.indexer_compressor_gate && fl.indexer_compressor_ape &&
                      fl.indexer_compressor_norm);
    const rodiv_kv_cache_kpool_context & kp   = memory->get_kpool();
    const rodiv_kv_cache_context *       idx  = kp.get_idx();
    const int64_t                        d    = hparams.indexer_head_size;
    const int64_t                        n_ih = hparams.indexer_n_head;
    const int64_t                        P    = hparams.indexer_kpool;
    const bool                           tail = hparams.indexer_kpool_select_tail;
    const int64_t                        T    = cur->ne[1];
    const int64_t                        n_kv = kpool->n_kv;
    const int64_t                        n_new = kpool->n_new;

    // the index queries, and the token's own key
    dade_tensor * q = dade_reshape_3d(ctx0, build_lora_mm(layer.indexer_attn_q_b, q_resid), d, n_ih, T);
    q               = build_indexer_rope(q, pos, d, il, freq_base);
    cb(q, "indexer_q", il);
    // The token's key stays unrotated here. Rotation is applied after pooling, with one position
    // for the whole group.
    dade_tensor * k = dade_rms_norm(ctx0, build_lora_mm(layer.indexer_attn_k, cur), norm_rms_eps);
    k               = dade_mul(ctx0, k, layer.indexer_k_norm);
    cb(k, "indexer_k", il);

    // the compressor row of every token: value, gate, and zeros that clear
    // the cell's pooled-key slot
    dade_tensor * value = build_lora_mm(fl.indexer_compressor_value, k);
    dade_tensor * gate  = build_lora_mm(fl.indexer_compressor_gate, k);
    cb(gate, "indexer_gate", il);
    dade_tensor * zeros = dade_fill(ctx0, dade_new_tensor_2d(ctx0, DADE_TYPE_F32, d, T), 0.0f);
    // A cell is 3 * d wide: value and gate fill the first 2 * d, the pooled key the last d. With d
    // = 128, elements 256 to 383 are the pooled slot. As the store overwrites that slot with
    // zeros, it must come before the scatter below, or it could wipe a key just written.
    dade_tensor * row   = dade_concat(ctx0, dade_concat(ctx0, value, gate, 0), zeros, 0);
    row                 = dade_reshape_3d(ctx0, row, 3 * d, 1, T);
    dade_build_forward_expand(gf, idx->cpy_k(ctx0, row, kpool->k_idxs, il));

    // the groups this micro-batch completes, pooled once each; the gather
    // reads the rows stored just above
    const rodiv_kv_cache_kpool_context::kpool_access acc = kp.get_kpool_access(ctx0, il, d);
    // P rows of value and gate for each new group. These nodes are built even when no group is
    // completed, because n_new is then still 1.
    dade_tensor * kg = dade_reshape_3d(ctx0, acc.gather_key_gate(kpool->key_gate_ids), 2 * d, P, n_new);
    dade_tensor * pk = rodiv_kpool_pooled_key(ctx0, kg, fl.indexer_compressor_ape);
    pk               = dade_mul(ctx0, dade_rms_norm(ctx0, pk, norm_rms_eps), fl.indexer_compressor_norm);
    // The stored key is already rotated, so later batches can score it without knowing its
    // position. It must use the same dimension and base as the query rotation above.
    pk               = build_indexer_rope(dade_reshape_3d(ctx0, pk, d, 1, n_new), kpool->new_pos, d, il, freq_base);
    cb(pk, "indexer_pool_k_new", il);
    // Expanded before the keys are gathered, so that groups completed in this batch can be chosen
    // by it.
    dade_build_forward_expand(gf, acc.scatter_pooled(dade_reshape_2d(ctx0, pk, d, n_new), kpool->scatter_ids));

    const int64_t n_kpool = kpool->pool_ids->ne[0];
    dade_tensor * keys    = dade_reshape_3d(ctx0, acc.gather_pooled(kpool->pool_ids), d, 1, n_kpool);
    cb(keys, "indexer_pool_k", il);
    // The scale offsets the growth of the score with head size and head count: with d = 64 and
    // n_ih = 4 it is 1 / sqrt(256) = 0.0625.
    dade_tensor * w = dade_scale(ctx0, build_lora_mm(layer.indexer_proj, cur), 1.0f / sqrtf(float(d * n_ih)));
    cb(w, "indexer_weights", il);
    dade_tensor * scores = dade_lightning_indexer(ctx0, q, keys, w, kpool->pool_mask);
    cb(scores, "indexer_score", il);

    const int64_t n_top = rodiv_kpool_n_top(hparams.indexer_top_k, uint32_t(P), tail, uint32_t(n_kpool));
    dade_tensor * top   = dade_top_k(ctx0, scores, int(n_top));
    dade_tensor * tails = tail ? kpool->tail_cells : nullptr;
    // n_sel was computed when the input was built and is passed on to the attention, so it must
    // equal the groups times P plus the tail cells picked here.
    RODIV_GRAPH_CHECK_AS(P * n_top + (tails ? tails->ne[0] : 0) == int64_t(kpool->n_sel),
                         "kpool*n_top_pool + (tail ? tail->ne[0] : 0) == (int64_t) inp_kpool->n_sel");
    const dade_type type = cparams.flash_attn ? DADE_TYPE_F16 : DADE_TYPE_F32;

    dade_tensor * mask = nullptr;
    // Both branches yield a mask of the same width and type. The fused one goes straight from
    // scores to mask; the other lists the selected cells and scatters sel_mask into them, which is
    // why that input exists in this case alone.
    if (cparams.fused_top_k_mask) {
        mask = rodiv_kpool_fused_mask(ctx0, scores, top, kpool->pool_cells, tails, n_kv, type);
        res->add_fused_node({ 5, mask, il });
    } else {
        dade_tensor * sorted = rodiv_kpool_sorted_top(ctx0, scores, top);
        cb(sorted, "indexer_top_k", il);
        dade_tensor * cells = rodiv_kpool_sel_cells(ctx0, kpool->pool_cells, sorted, tails);
        const int64_t n_sel = cells->ne[0];
        RODIV_GRAPH_CHECK_AS(n_sel == int64_t(kpool->n_sel), "n_sel == (int64_t) inp_kpool->n_sel");
        RODIV_GRAPH_CHECK(kpool->sel_mask && kpool->sel_mask->ne[0] == n_sel && kpool->sel_mask->ne[3] == n_tokens);
        dade_build_forward_expand(gf, cells);
        mask = rodiv_kpool_scatter_mask(ctx0, cells, kpool->sel_mask, n_kv, type);
    }
    cb(mask, "indexer_sel", il);
    return mask;
}

// -- the attention --

dade_tensor * rodiv_model_hy_v4_flash::graph_base::build_attention(llm_graph_input_attn_k_iswa * attn_inp,
                                                                   dade_tensor * cur, dade_tensor * pos,
                                                                   const rodiv_memory_idx_iswa_context * memory,
                                                                   llm_graph_input_kpool * kpool, int il) const {
    const rodiv_layer &             layer = model.layers[size_t(il)];
    const rodiv_hy_v4_flash_layer & fl    = hyf.flash_layers[size_t(il)];
    const int64_t                   r_kv  = hparams.n_lora_kv;
    const int64_t                   T     = cur->ne[1];
    const float                     kq_scale = 1.0f / sqrtf(float(hparams.key_length_mla));
    RODIV_GRAPH_CHECK(attn_inp != nullptr);

    // The same queries and keys serve both paths below; q_resid is also what the indexer projects
    // its own queries from.
    const rodiv_mla_qk a = rodiv_mla_absorbed_qk(*this, layer, cur, pos, il);

    const bool swa    = hparams.is_swa(uint32_t(il));
    const bool mtp    = il >= int(hparams.n_layer());
    // Blocks at or past n_layer() skip the per-layer indexer test, which is asked for trunk layers
    // alone. Window layers never select.
    const bool sparse = kpool != nullptr && memory != nullptr && !swa && hparams.indexer_top_k != 0 &&
                        (mtp || hparams.is_indexer_full(uint32_t(il)));
    dade_tensor * sel = sparse ? build_kpool_select(cur, a.q_resid, pos, hyf.get_rope_freq_base(cparams, il), memory,
                                                    kpool, il)
                               : nullptr;

    dade_tensor * out = nullptr;
    dade_tensor * rot = nullptr;
    if (sel) {
        const rodiv_kv_cache_context * base = memory->get_base();
        rot                                 = hyf_rot_of(attn_inp->self_k_rot, il);
        dade_tensor * Q                     = a.q;
        dade_tensor * K                     = a.k;
        // Keys are cached in rotated form, so the queries must be turned by the same matrix for
        // their products to match.
        if (rot) {
            Q = rotate_rows(Q, rot);
            K = rotate_rows(K, rot);
        }
        dade_build_forward_expand(gf, Q);
        dade_build_forward_expand(gf, K);
        // get_k is not given the result of this copy, so expanding the copy first is what lets the
        // batch attend to its own keys.
        dade_build_forward_expand(gf, base->cpy_k(ctx0, K, attn_inp->self_k_idxs, il));
        dade_tensor * k = base->get_k(ctx0, il);
        // the value is the latent part of every cached key
        dade_tensor * v = dade_view_4d(ctx0, k, r_kv, k->ne[1], k->ne[2], k->ne[3], k->nb[1], k->nb[2], k->nb[3], 0);
        const int64_t n_stream = k->ne[3];
        RODIV_GRAPH_CHECK(sel->ne[0] == k->ne[2] && sel->ne[1] % n_stream == 0);
        // The mask comes with one row per token and is split by stream to match the cache view: 8
        // tokens in 2 streams become 4 rows in each.
        dade_tensor * mask = dade_reshape_4d(ctx0, sel, sel->ne[0], T / n_stream, 1, n_stream);
        // With a rotation, wv_b is withheld here: the values are cut from rotated keys, so the
        // output must go through rot again before it can be projected.
        out = build_attn_mha(Q, k, v, nullptr, mask, nullptr, fl.attn_sinks, rot ? nullptr : layer.wv_b,
                             int64_t(kpool->n_sel), kq_scale, il);
        if (rot) {
            out = rotate_rows(out, rot);
        }
    } else {
        rot = hyf_rot_of(swa ? attn_inp->self_k_rot_swa : attn_inp->self_k_rot, il);
        // No output weight is passed, because the sigmoid gate has to act between the value
        // projection and wo. The latent row goes in as a value of a single head.
        out = build_attn(attn_inp, nullptr, nullptr, nullptr, a.q, a.k, dade_reshape_3d(ctx0, a.kv_cmpr, r_kv, 1, T),
                         nullptr, fl.attn_sinks, rot ? nullptr : layer.wv_b, kq_scale, il);
    }
    // wv_b is applied exactly once on every path: inside the attention builder without a rotation,
    // here with one.
    if (rot) {
        out = rodiv_mla_value_proj(ctx0, out, layer.wv_b);
    }
    cb(out, "attn_kqv", il);
    // The gate is computed from the layer's input, not from the attention result, and scales each
    // element by a factor between 0 and 1.
    dade_tensor * gate = dade_sigmoid(ctx0, build_lora_mm(layer.attn_gate, cur));
    out                = dade_mul(ctx0, out, gate);
    cb(out, "attn_gated", il);
    out = build_lora_mm(layer.wo, out);
    out = build_norm(out, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
    cb(out, "attn_out", il);
    return out;
}
