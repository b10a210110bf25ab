// GLM-5-next's layers: the KDA recurrence, the key-pool input, the pooled-key
// selection and the DSA attention over it, and the feed-forward block.
//
// KDA: q, k and v each pass a short causal convolution (their carried
// inputs are three blocks of one recurrent row, q then k then v); q and k
// are L2-normalised, a per-channel decay gate and a per-head write strength
// drive the delta rule, and the output is normed per head and gated.
//
// Selection: every token writes its indexer key and gate into the indexer
// cache; a pool the micro-batch completes is pooled once into one key,
// stored in the slot of its last member's cell; the index heads score the
// visible pooled keys and the best pools, with the token's trailing
// partial pool when the tail is on, open their cells in the mask.
#include "models/glm5-next.h"

#include "models/mla-kpool.h"
#include "models/nextn.h"

#include "rodiv-graph-attn.h"
#include "rodiv-graph-mem.h"
#include "rodiv-impl.h"
#include "rodiv-kv-cache.h"
#include "rodiv-memory-ext.h"
#include "rodiv-memory-hybrid-idx.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <algorithm>
#include <cmath>
#include <memory>

// Number of cells one token may attend to: whole pools plus at most kpool - 1 cells of its
// unfinished pool. With top_k 64, kpool 4 and the tail on, 100 pools give 4 * 16 + 3 = 67, while
// 10 pools give 4 * 10 + 3 = 43. Both mask paths in build_kpool_select check their width against
// this value, so a change here must be matched there.
uint32_t rodiv_glm5_next_n_sel(uint32_t top_k, uint32_t kpool, bool tail, uint32_t n_pool) {
    return kpool * std::min(top_k / kpool, n_pool) + (tail ? kpool - 1 : 0);
}

// -- KDA layers --

dade_tensor * rodiv_model_glm5_next::graph::build_kda_layer(dade_tensor * cur, const rodiv_layer & layer,
                                                            llm_graph_input_rs * inp_rs, int64_t d_conv,
                                                            int64_t d_head, int64_t n_head, int64_t n_kda,
                                                            int64_t n_seq_tokens, int64_t n_seqs, int il) const {
    const rodiv_glm5_next_layer & gl = g5.g5_layers[size_t(il)];
    const auto *                  rs = inp_rs->mctx;
    const int64_t                 T  = cur->ne[1];

    dade_tensor * r_all       = rs->get_r_l(il);
    // The carried convolution inputs are fetched once for all sequences. The three calls below
    // differ in the block number 0, 1 or 2, which picks the q, k or v part of the row; swapping
    // the numbers would mix up the histories.
    dade_tensor * conv_states = build_rs(inp_rs, r_all, int32_t(hparams.n_embd_r()), int32_t(n_seqs));
    dade_tensor * qc = build_kda_conv1d(inp_rs, r_all, conv_states, 0, cur, layer.wq, layer.ssm_conv1d_q, d_conv,
                                        d_head, n_head, n_seq_tokens, n_seqs);
    dade_tensor * kc = build_kda_conv1d(inp_rs, r_all, conv_states, 1, cur, layer.wk, layer.ssm_conv1d_k, d_conv,
                                        d_head, n_head, n_seq_tokens, n_seqs);
    dade_tensor * vc = build_kda_conv1d(inp_rs, r_all, conv_states, 2, cur, layer.wv, layer.ssm_conv1d_v, d_conv,
                                        d_head, n_head, n_seq_tokens, n_seqs);
    cb(qc, "kda_q_conv", il);
    cb(kc, "kda_k_conv", il);
    cb(vc, "kda_v_conv", il);

    // one log-space decay per key channel
    dade_tensor * f = dade_add(ctx0, build_lora_mm(gl.ssm_f_b, build_lora_mm(layer.ssm_f_a, cur)), layer.ssm_dt_b);
    f               = dade_reshape_3d(ctx0, f, d_head, n_head, T);
    // One scale per head; the extents of 1 spread it over the head's channels and over all tokens.
    dade_tensor * A = dade_reshape_3d(ctx0, layer.ssm_a, 1, n_head, 1);
    const float   lb = hparams.kda_gate_lower_bound;
    dade_tensor * g  = nullptr;
    // Without a finite lower bound the decay is softplus(f) times the head's scale and can grow
    // without limit. With a bound it is squashed: for lb = -5, f * A = 0 gives -2.5, a large
    // positive product comes close to 0 and a large negative one close to -5.
    if (std::isnan(lb) || lb == -INFINITY) {
        g = dade_mul(ctx0, dade_softplus(ctx0, f), A);
    } else {
        // inside (lb, 0)
        g = dade_scale(ctx0, dade_sigmoid(ctx0, dade_neg(ctx0, dade_mul(ctx0, f, A))), lb);
    }
    cb(g, "kda_g1", il);
    // The flat token rows are split by sequence, because the recurrence runs along the tokens of
    // each sequence separately.
    g = dade_reshape_4d(ctx0, g, d_head, n_head, n_seq_tokens, n_seqs);

    // The sigmoid keeps the write strength between 0 and 1. There is one value per head and token,
    // with a leading extent of 1 so that it spreads over the head's channels.
    dade_tensor * beta = dade_sigmoid(ctx0, build_lora_mm(layer.ssm_beta, cur));
    beta               = dade_reshape_4d(ctx0, beta, 1, n_head, n_seq_tokens, n_seqs);
    cb(beta, "kda_beta", il);

    dade_tensor * s_all = rs->get_s_l(il);
    dade_tensor * state = build_rs(inp_rs, s_all, int32_t(hparams.n_embd_s()), int32_t(n_seqs));
    // The state is one d_head by d_head matrix per head and sequence, so n_embd_s() must equal
    // d_head * d_head * n_head or the reshape fails. For d_head 64 and 8 heads that is 32768
    // values.
    state               = dade_reshape_4d(ctx0, state, d_head, d_head, n_head, n_seqs);

    // x / sqrt(sum x^2 + 1e-6), as an RMS norm of 1e-6 / d_head times 1 / sqrt(d_head)
    const float inv = 1.0f / sqrtf(float(d_head));
    // The RMS norm divides by the root of the mean, and mean + 1e-6 / d equals (sum + 1e-6) / d,
    // so the factor 1 / sqrt(d) is all that remains to be applied. For d = 4 and x = (2, 0, 0, 0)
    // the norm gives about 2 and the scale 0.5 brings it to 1. The epsilon keeps an all-zero row
    // at zero instead of dividing by zero. The values in vc are left at their own length.
    dade_tensor * q = dade_scale(ctx0, dade_rms_norm(ctx0, qc, 1e-6f / float(d_head)), inv);
    dade_tensor * k = dade_scale(ctx0, dade_rms_norm(ctx0, kc, 1e-6f / float(d_head)), inv);

    dade_tensor * o = dade_cont(ctx0, build_recurrent_attn(inp_rs, s_all, q, k, vc, g, beta, state, il));
    cb(o, "kda_scan_out", il);

    // The output gate is a low-rank projection of the layer input, through d_head channels up to
    // one value per head channel. It depends on the current token only, not on the scan result.
    dade_tensor * g2 = build_lora_mm(gl.ssm_g_b, build_lora_mm(layer.ssm_g_a, cur));
    g2               = dade_reshape_3d(ctx0, g2, d_head, n_head, T);
    cb(g2, "kda_g2", il);
    // The norm runs over the channels of a single head, and its d_head weights are shared by all
    // heads.
    dade_tensor * on = build_norm(dade_reshape_3d(ctx0, o, d_head, n_head, T), layer.ssm_norm, nullptr,
                                  LLM_NORM_RMS, il);
    cb(on, "kda_normed", il);
    dade_tensor * y   = dade_cont(ctx0, dade_mul(ctx0, on, dade_sigmoid(ctx0, g2)));
    // The heads are joined into one row of n_kda values, the input width of this layer's output
    // projection.
    dade_tensor * out = dade_mul_mat(ctx0, layer.wo, dade_reshape_2d(ctx0, y, n_kda, T));
    cb(out, "kda_out", il);
    return out;
}

// -- the key-pool input --

rodiv_model_glm5_next::llm_graph_input_kpool::llm_graph_input_kpool(const rodiv_memory_hybrid_idx_context * mctx) :
    mctx(mctx) {}

// Fills the inputs for one micro-batch: k_idxs says where each token's indexer row is stored, and
// the pool tensors describe the visible pools, the tails and the pools being completed. sel_mask
// is null when the fused mask is in use.
void rodiv_model_glm5_next::llm_graph_input_kpool::set_input(const rodiv_ubatch * ubatch) {
    const rodiv_kv_cache_kpool_context & kp = mctx->get_kpool();
    kp.get_idx()->set_input_k_idxs(k_idxs, *ubatch);
    kp.set_input_kpool(pool_cells, pool_idxs, pool_mask, tail_idxs, sel_mask, new_pool_idxs, new_pool_rep, ubatch,
                       nullptr);
    if (debug) {
        RODIV_LOG_DEBUG("%s: %u tokens, %lld pool entries, %u new pools, %d selected cells of %u\n", "kpool",
                        ubatch->n_tokens, (long long) pool_cells->ne[0], n_new, n_sel, n_kv);
    }
}

// Tells whether the built graph also fits the next micro-batch. The context pointer is replaced
// first because set_input reads the cache through it. The tests then compare each size that was
// fixed when the tensors were made.
bool rodiv_model_glm5_next::llm_graph_input_kpool::can_reuse(const llm_graph_params & params) {
    mctx = static_cast<const rodiv_memory_hybrid_idx_context *>(params.mctx);
    if (mctx == nullptr) {
        return false;
    }
    const rodiv_kv_cache_kpool_context & kp  = mctx->get_kpool();
    const rodiv_kv_cache_context *       idx = kp.get_idx();
    if (idx == nullptr) {
        return false;
    }
    const int64_t T  = params.ubatch.n_tokens;
    bool          ok = k_idxs->ne[0] == T;
    // A new pool count changes the tensor shapes and may change n_sel too. As n_sel otherwise
    // depends only on hyper-parameters, it needs no test of its own.
    ok               = ok && pool_cells->ne[0] == int64_t(kp.get_n_kpool());
    ok               = ok && pool_mask->ne[1] == T && tail_idxs->ne[1] == T;
    ok               = ok && n_kv == idx->get_n_kv();
    // The minimum of 1 has to match build_inp_kpool: batches that complete no pool and batches
    // that complete one both have n_new = 1 and can share a graph.
    ok               = ok && n_new == std::max<uint32_t>(1, kp.get_n_kpool_new());
    // the switch decides whether the plain mask's input exists
    ok = ok && (sel_mask == nullptr) == params.cparams.fused_top_k_mask;
    ok = ok && (sel_mask == nullptr || sel_mask->ne[3] == T);
    return ok;
}

rodiv_model_glm5_next::llm_graph_input_kpool *
rodiv_model_glm5_next::graph::build_inp_kpool(const rodiv_memory_hybrid_idx_context * mctx) const {
    const rodiv_kv_cache_context * mctx_idx = mctx ? mctx->get_kpool().get_idx() : nullptr;
    // The check must stay ahead of the next line, which dereferences mctx.
    RODIV_GRAPH_CHECK(mctx_idx != nullptr);
    const rodiv_kv_cache_kpool_context & kp     = mctx->get_kpool();
    const uint32_t                       P      = hparams.indexer_kpool;
    const bool                           tail   = hparams.indexer_kpool_select_tail;
    const uint32_t                       n_pool = kp.get_n_kpool();
    const int64_t                        T      = n_tokens;

    auto inp    = std::make_unique<llm_graph_input_kpool>(mctx);
    // Marks a tensor as input and puts it into the graph at once. That matters for tail_idxs,
    // which no selection node reads when the tail is switched off but which set_input still hands
    // over to be filled.
    auto input  = [&](dade_tensor * t) {
        dade_set_input(t);
        dade_build_forward_expand(gf, t);
        return t;
    };
    inp->k_idxs     = mctx_idx->build_input_k_idxs(ctx0, ubatch);
    dade_build_forward_expand(gf, inp->k_idxs);
    inp->pool_cells = input(dade_new_tensor_1d(ctx0, DADE_TYPE_I32, n_pool));
    inp->pool_idxs  = input(dade_new_tensor_2d(ctx0, DADE_TYPE_I32, P, n_pool));
    inp->pool_mask  = input(dade_new_tensor_2d(ctx0, DADE_TYPE_F16, n_pool, T));
    // An unfinished pool has at most P - 1 members, since the P-th would complete it. For P = 4
    // there are 3 entries per token.
    inp->tail_idxs  = input(dade_new_tensor_2d(ctx0, DADE_TYPE_I32, P - 1, T));
    inp->P          = P;
    inp->n_kv       = mctx_idx->get_n_kv();
    // At least one slot is kept so that the tensors for new pools are never empty, even when the
    // micro-batch completes none.
    inp->n_new      = std::max<uint32_t>(1, kp.get_n_kpool_new());
    inp->n_sel      = int32_t(rodiv_glm5_next_n_sel(hparams.indexer_top_k, P, tail, n_pool));
    // Only the scatter path of build_kpool_select reads this mask. can_reuse tests the same
    // switch, so a graph built for one path is not reused for the other.
    if (!cparams.fused_top_k_mask) {
        inp->sel_mask = input(dade_new_tensor_4d(ctx0, DADE_TYPE_F32, inp->n_sel, 1, 1, T));
    }
    inp->new_pool_idxs = input(dade_new_tensor_1d(ctx0, DADE_TYPE_I32, int64_t(P) * inp->n_new));
    inp->new_pool_rep  = input(dade_new_tensor_1d(ctx0, DADE_TYPE_I64, inp->n_new));
    // Ownership passes to the graph context; the returned pointer is only for wiring the layers.
    return add_input(std::move(inp));
}

// -- the selection --

dade_tensor * rodiv_model_glm5_next::graph::build_kpool_select(dade_tensor * x, dade_tensor * q_resid,
                                                               const rodiv_layer & layer,
                                                               const rodiv_memory_hybrid_idx_context * mctx,
                                                               llm_graph_input_kpool * inp_kpool, int il) const {
    const rodiv_glm5_next_layer & gl = g5.g5_layers[size_t(il)];
    // The loader lets shared indexer layers omit these tensors, so this method may be called only
    // for layers that make their own selection.
    RODIV_GRAPH_CHECK(layer.indexer_attn_q_b && layer.indexer_attn_k && layer.indexer_proj);
    RODIV_GRAPH_CHECK(gl.indexer_compressor_gate && gl.indexer_compressor_ape);
    const rodiv_kv_cache_kpool_context & kp    = mctx->get_kpool();
    const rodiv_kv_cache_context *       idx   = kp.get_idx();
    const int64_t                        dI    = hparams.indexer_head_size;
    const int64_t                        hI    = hparams.indexer_n_head;
    const int64_t                        P     = hparams.indexer_kpool;
    const bool                           tail  = hparams.indexer_kpool_select_tail;
    const int64_t                        T     = x->ne[1];
    const int64_t                        n_kv  = inp_kpool->n_kv;
    const int64_t                        n_new = inp_kpool->n_new;

    // no rotation anywhere
    dade_tensor * iq = dade_reshape_3d(ctx0, build_lora_mm(layer.indexer_attn_q_b, q_resid), dI, hI, T);
    cb(iq, "indexer_q", il);
    // This is a layer norm with its own epsilon, not the RMS norm used elsewhere in the layer.
    // Scale and bias are applied only if present.
    dade_tensor * ik = dade_norm(ctx0, build_lora_mm(layer.indexer_attn_k, x), hparams.f_norm_eps);
    if (layer.indexer_k_norm) {
        ik = dade_mul(ctx0, ik, layer.indexer_k_norm);
    }
    if (layer.indexer_k_norm_b) {
        ik = dade_add(ctx0, ik, layer.indexer_k_norm_b);
    }
    cb(ik, "indexer_k", il);
    dade_tensor * ig = build_lora_mm(gl.indexer_compressor_gate, x);
    cb(ig, "indexer_gate", il);

    // the indexer row of every token: key, gate, and zeros that clear its pooled-key slot
    dade_tensor * zeros = dade_fill(ctx0, dade_new_tensor_2d(ctx0, DADE_TYPE_F32, dI, T), 0.0f);
    // Layout of a cache row is key, gate, pooled key, each dI wide. With dI = 128 the key takes 0
    // to 127, the gate 128 to 255 and the pooled key 256 to 383. The 2 * dI read below relies on
    // key and gate coming first.
    dade_tensor * row   = dade_reshape_3d(ctx0, dade_concat(ctx0, dade_concat(ctx0, ik, ig, 0), zeros, 0), 3 * dI, 1, T);
    // No tensor links this store to the gather below; they meet only in the cache. Expanding the
    // store here places it earlier in the graph, so a pool whose last members arrive in this
    // micro-batch is pooled from their fresh rows.
    dade_build_forward_expand(gf, idx->cpy_k(ctx0, row, inp_kpool->k_idxs, il));

    // the pools this micro-batch completes, pooled once each; the gather
    // reads the rows stored just above
    const rodiv_kv_cache_kpool_context::kpool_access acc = kp.get_kpool_access(ctx0, il, dI);
    // The gathered rows are regrouped by pool: with P = 4 and two new pools, 8 rows become 2
    // groups of 4. new_pool_idxs must therefore list the members of one pool next to each other.
    dade_tensor * kg = dade_reshape_3d(ctx0, acc.gather_key_gate(inp_kpool->new_pool_idxs), 2 * dI, P, n_new);
    dade_tensor * pk = rodiv_kpool_pooled_key(ctx0, kg, gl.indexer_compressor_ape);
    cb(pk, "indexer_pool_k_new", il);
    // Expanded before the pooled keys are gathered for scoring, for the same reason as the store
    // above: a pool completed in this micro-batch can then be scored in it.
    dade_build_forward_expand(gf, acc.scatter_pooled(pk, inp_kpool->new_pool_rep));

    const int64_t n_pool = inp_kpool->pool_cells->ne[0];
    // There is one key per pool for all index heads, hence the middle extent of 1 against the hI
    // heads of the query.
    dade_tensor * keys   = dade_reshape_3d(ctx0, acc.gather_pooled(inp_kpool->pool_cells), dI, 1, n_pool);
    cb(keys, "indexer_pool_k", il);
    // One weight per index head and token. The factor evens out the size of the score: for dI =
    // 128 and hI = 8 it is 1 / sqrt(1024) = 1 / 32.
    dade_tensor * w = dade_scale(ctx0, build_lora_mm(layer.indexer_proj, x), 1.0f / sqrtf(float(dI * hI)));
    cb(w, "indexer_weights", il);
    dade_tensor * score = dade_lightning_indexer(ctx0, iq, keys, w, inp_kpool->pool_mask);
    cb(score, "indexer_score", il);

    // The division is exact because the loader refuses a top_k that is not a multiple of the pool
    // size. A short context may have fewer pools than wanted: with top_k 64 and P = 4 the target
    // is 16, but 5 pools give 5.
    const int64_t n_top = std::min<int64_t>(n_pool, hparams.indexer_top_k / P);
    dade_tensor * top   = dade_top_k(ctx0, score, int(n_top));
    dade_tensor * tails = tail ? inp_kpool->tail_idxs : nullptr;
    const dade_type type = cparams.flash_attn ? DADE_TYPE_F16 : DADE_TYPE_F32;

    dade_tensor * mask = nullptr;
    // Both branches open the same number of cells per token. The fused one takes scores, top pools
    // and tails directly; the other first lists the chosen cells and then scatters sel_mask into a
    // mask of n_kv columns.
    if (cparams.fused_top_k_mask) {
        RODIV_GRAPH_CHECK_AS(P * n_top + (tails ? tails->ne[0] : 0) == int64_t(inp_kpool->n_sel),
                             "kpool*n_top_pool + (tail ? tail->ne[0] : 0) == (int64_t) inp_kpool->n_sel");
        mask = rodiv_kpool_fused_mask(ctx0, score, top, inp_kpool->pool_idxs, tails, n_kv, type);
        res->add_fused_node({ 5, mask, il });
    } else {
        dade_tensor * sorted = rodiv_kpool_sorted_top(ctx0, score, top);
        cb(sorted, "indexer_top_k", il);
        dade_tensor * cells = rodiv_kpool_sel_cells(ctx0, inp_kpool->pool_idxs, sorted, tails);
        const int64_t n_sel = cells->ne[0];
        // sel_mask was sized from n_sel when the inputs were built, so the cell list must have
        // exactly that width, with one mask row per token.
        RODIV_GRAPH_CHECK_AS(n_sel == int64_t(inp_kpool->n_sel), "n_sel == (int64_t) inp_kpool->n_sel");
        RODIV_GRAPH_CHECK_AS(inp_kpool->sel_mask && inp_kpool->sel_mask->ne[0] == n_sel &&
                                 inp_kpool->sel_mask->ne[3] == n_tokens,
                             "inp_kpool->sel_mask->ne[0] == n_sel && inp_kpool->sel_mask->ne[3] == n_tokens");
        mask = rodiv_kpool_scatter_mask(ctx0, cells, inp_kpool->sel_mask, n_kv, type);
    }
    cb(mask, "indexer_sel", il);
    return mask;
}

// -- the DSA attention --

std::pair<dade_tensor *, dade_tensor *> rodiv_model_glm5_next::graph::build_dsa_layer(
    dade_tensor * x, const rodiv_layer & layer, const rodiv_memory_hybrid_idx_context * mctx,
    llm_graph_input_attn_k * inp_attn, llm_graph_input_kpool * inp_kpool, dade_tensor * sel, int il) const {
    // With no rotary part the whole query of dk values goes through wk_b, and the latent row is
    // exactly lkv wide, as the reshape of kv requires.
    RODIV_GRAPH_CHECK(hparams.n_rot == 0 && "GLM5-Next MLA is nope-only");
    const int64_t H   = hparams.n_head(0);
    const int64_t dk  = hparams.key_length_mla;
    const int64_t lkv = hparams.n_lora_kv;
    const int64_t T   = x->ne[1];

    dade_tensor * q_resid =
        build_norm(build_lora_mm(layer.wq_a, x), layer.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
    cb(q_resid, "q_resid", il);
    dade_tensor * q  = dade_reshape_3d(ctx0, build_lora_mm(layer.wq_b, q_resid), dk, H, T);
    dade_tensor * kv = build_norm(build_lora_mm(layer.wkv_a_mqa, x), layer.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
    kv               = dade_reshape_3d(ctx0, kv, lkv, 1, T);
    cb(kv, "kv_cmpr", il);
    // heads are the batch of the absorption
    dade_tensor * q_abs = dade_mul_mat(ctx0, layer.wk_b, dade_permute(ctx0, q, 0, 2, 1, 3));
    // Absorption moves the key up-projection onto the query: wk_b takes each head's dk values to
    // lkv, so queries can be compared with the cached latent rows directly. The first permute made
    // heads the batch dimension for wk_b; this one restores the order width, head, token.
    q_abs               = dade_permute(ctx0, q_abs, 0, 2, 1, 3);
    cb(q_abs, "q_absorbed", il);

    const rodiv_kv_cache_context * kvc = inp_attn->mctx;
    dade_tensor *                  k   = kvc->get_k(ctx0, il);
    // The values are the same cached latent rows as the keys, seen through a view without a copy.
    // wv_b, passed to the attention below, turns the result into real value channels.
    dade_tensor * v = dade_view_4d(ctx0, k, lkv, k->ne[1], k->ne[2], k->ne[3], k->nb[1], k->nb[2], k->nb[3], 0);

    // The NextN block and full indexer layers compute a selection; other DSA layers take over the
    // one passed in.
    const bool own = il >= int(n_layer) || hparams.is_indexer_full(uint32_t(il));
    if (own) {
        sel                    = build_kpool_select(x, q_resid, layer, mctx, inp_kpool, il);
        const int64_t n_stream = k->ne[3];
        RODIV_GRAPH_CHECK(sel->ne[0] == k->ne[2] && sel->ne[1] % n_stream == 0);
        // The mask gets the stream layout of the cache: 12 tokens over 3 streams become 4 rows in
        // each. It is returned in this shape, so a shared layer can use it unchanged.
        sel = dade_reshape_4d(ctx0, sel, sel->ne[0], T / n_stream, 1, n_stream);
    } else {
        // The first DSA layer of the stage must be a full one, since sel starts out null.
        RODIV_GRAPH_CHECK(sel != nullptr && "shared indexer layer must follow a full indexer layer");
    }
    dade_build_forward_expand(gf, q_abs);
    dade_build_forward_expand(gf, kv);
    // The new latent rows are stored ahead of the attention nodes in graph order, so that tokens
    // can attend to others of the same micro-batch.
    dade_build_forward_expand(gf, kvc->cpy_k(ctx0, kv, inp_attn->self_k_idxs, il));
    cb(sel, "kq_mask_dsa", il);
    // The scale uses dk, the head width before absorption, although the compared vectors are lkv
    // wide: absorption leaves the dot products unchanged. For dk = 256 it is 1 / 16.
    dade_tensor * out = build_attn_mha(q_abs, k, v, nullptr, sel, nullptr, nullptr, layer.wv_b,
                                       int64_t(inp_kpool->n_sel), 1.0f / sqrtf(float(dk)), il);
    cb(out, "kqv_out", il);
    out = dade_mul_mat(ctx0, layer.wo, out);
    cb(out, "attn_out", il);
    return { out, sel };
}

// -- the feed-forward --

dade_tensor * rodiv_model_glm5_next::graph::build_ffn_block(dade_tensor * cur, const rodiv_layer & layer,
                                                            const char * pfx, int il) const {
    // A missing router marks a dense layer; the loader creates ffn_gate_inp only for expert
    // layers. The dense form multiplies an up projection by a SiLU gate beside it and projects
    // down.
    if (!layer.ffn_gate_inp) {
        return build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                         nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    }
    // The prefix only affects tensor names, so the MTP graph reports mtp_ffn_moe_out where the
    // stage graph has ffn_moe_out.
    const std::string p(pfx);
    return rodiv_moe_with_shared(*this, layer, cur, p + "ffn_moe_out", p + "ffn_shexp", 1.0f, il);
}
