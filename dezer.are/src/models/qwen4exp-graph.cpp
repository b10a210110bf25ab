// The qwen4exp graphs: the layer graph of a stage's block range and the
// next-token-prediction graph, with their inputs (the PLE rows and the
// pooled-key selection) and the steps they share.
//
// Streams are a tensor {n_embd, n_hc, T}. Before a block the streams are
// RMS-normed, gated by a low-rank projection of all of them and averaged
// into the block input; after it the block output is added back to every
// stream with a weight 2 sigmoid(inject). Rows handed between stages carry
// every stream of a token, stream after stream.
#include "models/qwen4exp.h"

#include "models/delta-net-base.h"
#include "models/hc-streams.h"
#include "models/rodiv.h"
#include "models/qwen4exp-latent-moe.h"
#include "models/qwen4exp-ple.h"

#include "rodiv-graph-attn.h"
#include "rodiv-graph-mem.h"
#include "rodiv-impl.h"
#include "rodiv-kv-cache-kpool.h"
#include "rodiv-kv-cache.h"
#include "rodiv-memory-ext.h"
#include "rodiv-memory-hybrid-idx.h"

#include "dade-backend.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

namespace {

// Builds the compute graphs that run a range of blocks or draft with the one block past the
// regular layers. Both graphs share a base whose steps mix the streams into one row per token, run
// attention or a recurrent update, run the experts, and write each result back to the streams.
// Input objects create their tensors while the graph is built, and set_input fills them from a
// batch. can_reuse first takes over the new memory context, then tells whether the old tensor
// shapes still fit. Cache writes are expanded into the graph ahead of the reads that depend on
// them, so the order of the build calls matters.
const rodiv_kv_cache_context * qwen4exp_attn_ctx(const rodiv_memory_context_i * mctx) {
    const auto * h = dynamic_cast<const rodiv_memory_hybrid_context *>(mctx);
    return h != nullptr ? h->get_attn() : nullptr;
}

// Null is a normal result here: the graphs then build no pooled-key input and every attention
// block takes the plain cached path.
const rodiv_memory_hybrid_idx_context * qwen4exp_idx_ctx(const rodiv_memory_context_i * mctx) {
    return dynamic_cast<const rodiv_memory_hybrid_idx_context *>(mctx);
}

// -- the PLE input --

struct llm_graph_input_qwen4exp_ple : llm_graph_input_i {
    // build_inp_ple sets exactly one of row_ids and rows on this object. set_input and can_reuse
    // tell the two modes apart by which pointer is not null.
    llm_graph_input_qwen4exp_ple(const rodiv_model_qwen4exp & model, const rodiv_kv_cache_context * attn) :
        model(model), attn(attn) {}

    // Hashes each token together with the n_gram - 1 tokens before it into H table rows. The row
    // numbers are then either uploaded for a lookup inside the graph, or used here to gather the
    // float rows, which are uploaded instead.
    void set_input(const rodiv_ubatch * ubatch) override {
        const rodiv_qwen4exp_ple & p = model.ple;
        const uint32_t             T = ubatch->n_tokens;
        const uint32_t             H = p.n_head;
        std::vector<int32_t>       idx(size_t(T) * H, 0);
        RODIV_GRAPH_CHECK(attn != nullptr);
        for (uint32_t i = 0; i < T; ++i) {
            // PLE n-gram embeddings do not support tokens shared by several sequences
            RODIV_GRAPH_CHECK(ubatch->n_seq_id[i] == 1);
        }
        const uint32_t n_prev = p.n_gram - 1;
        // The preceding tokens are asked from the attention cache context, so a stage that applies
        // the PLE needs the memory input even when it runs no block of its own.
        attn->get_prev_tokens(*ubatch, n_prev, prev);
        for (uint32_t i = 0; i < T; ++i) {
            // A row given as an embedding has no token id, so img_token takes its place in the
            // hash. The same happens for the whole batch when it carries no token array.
            const bool    embd_row = ubatch->type != nullptr && ubatch->type[i] != 0;
            const int32_t cur      = ubatch->token != nullptr && !embd_row ? ubatch->token[i] : int32_t(p.img_token);
            // Both buffers are laid out token after token. With n_gram 3 and H 4, token 5 reads
            // prev[10] and prev[11] and writes idx[20] to idx[23].
            qwen4exp_ple_hash(p, cur, prev.data() + size_t(i) * n_prev, idx.data() + size_t(i) * H);
        }
        if (row_ids != nullptr) {
            const dade_tensor * table = model.per_layer_tok_embd;
            // Only a table listed in prefetch_tensors gets its rows announced ahead of the lookup.
            // The const_cast merely fits the key type of that set.
            if (model.prefetch_tensors.count(const_cast<dade_tensor *>(table)) != 0) {
                rodiv_prefetch_rows(table, idx.data(), idx.size());
            }
            dade_backend_tensor_set(row_ids, idx.data(), 0, idx.size() * sizeof(int32_t));
            return;
        }
        RODIV_GRAPH_CHECK(qwen4exp_ple_mounted(&model));
        // H rows of width floats for each of the T tokens, which is the size of the {H_p W, T}
        // input tensor.
        data.resize(idx.size() * size_t(p.width));
        qwen4exp_ple_gather(&model, idx.data(), idx.size(), data.data());
        dade_backend_tensor_set(rows, data.data(), 0, data.size() * sizeof(float));
    }

    // The context is replaced before the shape test because the stored one belongs to the batch
    // the graph was built for, and set_input reads the token history through it. A graph with H 4
    // built for 8 tokens has 32 row ids and fits only batches of 8 tokens.
    bool can_reuse(const llm_graph_params & params) override {
        attn            = qwen4exp_attn_ctx(params.mctx);
        const int64_t T = params.ubatch.n_tokens;
        const int64_t H = model.ple.n_head;
        if (rows != nullptr) {
            return rows->ne[1] == T && rows->ne[0] == H * int64_t(model.ple.width);
        }
        if (row_ids != nullptr) {
            return row_ids->ne[0] == H * T;
        }
        return false;
    }

    dade_tensor * row_ids = nullptr;  // i32 {H_p T}: the in-model table's rows
    dade_tensor * rows    = nullptr;  // f32 {H_p W, T}: rows gathered from the mounted parts

    const rodiv_model_qwen4exp &   model;
    const rodiv_kv_cache_context * attn;
    std::vector<int32_t>           prev;
    // Scratch for the gathered rows; as a member it keeps its capacity from one batch to the next.
    std::vector<float>             data;
};

// -- the pooled-key input --

struct llm_graph_input_qwen4exp_kpool : llm_graph_input_i {
    explicit llm_graph_input_qwen4exp_kpool(const rodiv_memory_hybrid_idx_context * memory) : memory(memory) {}

    // The index cache fills the cell numbers its new keys go to, and the pool context fills
    // everything about pools: membership, visibility, leftover cells and the pools to be computed
    // in this batch.
    void set_input(const rodiv_ubatch * ubatch) override {
        const rodiv_kv_cache_kpool_context & kp = memory->get_kpool();
        kp.get_idx()->set_input_k_idxs(k_idxs, *ubatch);
        kp.set_input_kpool(pool_cells, pool_idxs, pool_mask, tail_idxs, nullptr, new_pool_idxs, new_pool_rep, ubatch,
                           new_pool_pos);
    }

    // Besides the token count, the number of pools, of index cells and of newly computed pools are
    // built into tensor sizes and constants, so a change in one of them forces a new graph. n_sel
    // needs no test, as it follows from the pool size and the number of pools.
    bool can_reuse(const llm_graph_params & params) override {
        memory = qwen4exp_idx_ctx(params.mctx);
        if (memory == nullptr || memory->get_kpool().get_idx() == nullptr) {
            return false;
        }
        const rodiv_kv_cache_kpool_context & kp = memory->get_kpool();
        const int64_t                        T  = params.ubatch.n_tokens;
        return k_idxs->ne[0] == T && pool_mask->ne[1] == T && tail_idxs->ne[1] == T &&
               pool_cells->ne[0] == int64_t(kp.get_n_kpool()) && n_kv == kp.get_idx()->get_n_kv() &&
               n_new == kp.get_n_kpool_new();
    }

    dade_tensor * k_idxs        = nullptr;
    dade_tensor * pool_cells    = nullptr;  // i32 {n_pool}: the row of each pool's pooled key
    dade_tensor * pool_idxs     = nullptr;  // i32 {kpool, n_pool}: each pool's cells
    dade_tensor * pool_mask     = nullptr;  // f16 {n_pool, T}
    dade_tensor * tail_idxs     = nullptr;  // i32 {kpool - 1, T}
    dade_tensor * new_pool_idxs = nullptr;  // i32 {kpool n_new}
    dade_tensor * new_pool_rep  = nullptr;  // i64 {n_new}
    dade_tensor * new_pool_pos  = nullptr;  // i32 {4 n_new}

    const rodiv_memory_hybrid_idx_context * memory = nullptr;

    // Sizes fixed when the graph is built: cells per pool, pools whose key this batch computes,
    // cells of the index cache, and the largest number of cells one token can select.
    uint32_t kpool = 0, n_new = 0, n_kv = 0, n_sel = 0;
};

// -- the steps both graphs share --

struct qwen4exp_graph_base : llm_build_delta_net_base {
    // The unchecked cast holds because these graph types are local to this source and are created
    // only by build_arch_graph of that model class.
    explicit qwen4exp_graph_base(const llm_graph_params & params) :
        llm_build_delta_net_base(params), q4(static_cast<const rodiv_model_qwen4exp &>(*params.model)),
        hc(q4.n_hc) {}

    const rodiv_model_qwen4exp & q4;
    const int64_t                hc;
    // the rows of each state tensor read so far in this graph
    mutable std::map<dade_tensor *, dade_tensor *> conv_rows;

    // Normalizes along the first dimension, so every stream of every token is scaled by its own
    // RMS, then multiplies by the learned weight w, which broadcasts over the tokens.
    dade_tensor * streams_rms(dade_tensor * x, dade_tensor * w) const {
        return dade_mul(ctx0, dade_rms_norm(ctx0, x, norm_rms_eps), w);
    }

    // (mixed {n_embd, T}, inject logits {n_hc, T} or null)
    std::pair<dade_tensor *, dade_tensor *> build_hc_mix(dade_tensor * x, dade_tensor * norm, dade_tensor * down,
                                                         dade_tensor * up, dade_tensor * inject,
                                                         dade_tensor * down_inject, int il) const {
        // The down projection comes either alone or fused with the inject projection; one of the
        // two must be there. Passing neither inject tensor is allowed and yields null logits.
        RODIV_GRAPH_CHECK(norm != nullptr && up != nullptr && (down != nullptr || down_inject != nullptr));
        const int64_t T    = x->ne[2];
        const int64_t R    = up->ne[0];
        // The projections below run over all n_hc streams laid end to end, so their sums grow with
        // the number of streams; this factor turns them into averages.
        const float   inv  = 1.0f / float(hc);
        dade_tensor * h3   = streams_rms(x, dade_reshape_2d(ctx0, norm, n_embd, hc));
        dade_tensor * h    = dade_reshape_2d(ctx0, h3, n_embd * hc, T);
        cb(h, "hc_norm", il);
        dade_tensor * d   = nullptr;
        dade_tensor * inj = nullptr;
        if (down_inject != nullptr) {
            // The fused projection gives both results at once: the first R values feed the gate
            // and the last n_hc are the inject logits. With R 16 and 4 streams a token has 20
            // values and its logits start at value 16.
            dade_tensor * t = dade_scale(ctx0, dade_mul_mat(ctx0, down_inject, h), inv);  // {R + n_hc, T}
            d   = dade_view_2d(ctx0, t, R, T, t->nb[1], 0);
            // The view steps over R + n_hc values from token to token, so the copy packs the
            // logits into a dense {n_hc, T}.
            inj = dade_cont(ctx0, dade_view_2d(ctx0, t, hc, T, t->nb[1], size_t(R) * dade_element_size(t)));
            cb(inj, "hc_inject", il);
        } else {
            d = dade_scale(ctx0, dade_mul_mat(ctx0, down, h), inv);
        }
        dade_tensor * g = dade_mul_mat(ctx0, up, dade_silu(ctx0, dade_cont(ctx0, d)));  // {n_embd n_hc, T}
        cb(g, "hc_gate", il);
        // The gate multiplies the normed streams, not the raw ones, so the size of a raw stream
        // does not reach the block input. The raw x stays untouched for the write-back in
        // build_hc_combine.
        dade_tensor * gated = dade_mul(ctx0, h3, dade_sigmoid(ctx0, dade_reshape_3d(ctx0, g, n_embd, hc, T)));
        dade_tensor * mixed = nullptr;
        for (int64_t j = 0; j < hc; ++j) {
            // Stream j of every token: the view starts j streams into the first token and steps
            // one whole token, nb[2], per row. The sum over j times inv is the mean over the
            // streams.
            dade_tensor * v = dade_view_2d(ctx0, gated, n_embd, T, gated->nb[2], size_t(j) * gated->nb[1]);
            mixed           = mixed == nullptr ? v : dade_add(ctx0, mixed, v);
        }
        mixed = dade_scale(ctx0, mixed, inv);
        cb(mixed, "hc_mixed", il);
        // The separate inject projection is used only when the fused one is absent, so logits are
        // never computed twice. It reads the same normed streams as the gate.
        if (down_inject == nullptr && inject != nullptr) {
            inj = dade_scale(ctx0, dade_mul_mat(ctx0, inject, h), inv);
            cb(inj, "hc_inject", il);
        }
        return { mixed, inj };
    }

    // x_j + y 2 sigmoid(inj_j) for every stream j
    dade_tensor * build_hc_combine(dade_tensor * x, dade_tensor * y, dade_tensor * inj, int il) const {
        const int64_t T = x->ne[2];
        dade_tensor * y3 = dade_reshape_3d(ctx0, y, n_embd, 1, T);
        dade_tensor * add = y3;
        if (inj != nullptr) {
            // The weight lies between 0 and 2, and a logit of 0 gives exactly 1, the plain
            // residual addition.
            dade_tensor * post = dade_scale(ctx0, dade_sigmoid(ctx0, inj), 2.0f);
            // The output lacks the stream dimension and the weight lacks the embedding one.
            // Multiplication broadcasts only its second operand, so the output is first repeated
            // to full size.
            add                = dade_mul(ctx0, dade_repeat_4d(ctx0, y3, n_embd, hc, T, 1),
                                          dade_reshape_3d(ctx0, post, 1, hc, T));
        } else {
            // Without logits every stream receives the same output at weight 1.
            add = dade_repeat_4d(ctx0, y3, n_embd, hc, T, 1);
        }
        dade_tensor * out = dade_add(ctx0, x, add);
        cb(out, "hc_combine", il);
        return out;
    }

    // the carried columns of states joined with x {channels, t_s, n_s}
    dade_tensor * build_conv_state_at(llm_graph_input_rs * inp_rs, dade_tensor * states, dade_tensor * x,
                                      int64_t columns, int64_t channels, int il) const {
        // A state row holds the carried columns of every channel for one sequence; another width
        // would make the reshape below mix channels.
        RODIV_GRAPH_CHECK(states->ne[0] == columns * channels);
        const int64_t n_s = ubatch.n_seqs;
        // s refers to the map entry, so the row read on the first call is kept there. A second
        // call on the same state tensor within this graph reuses it and adds no second read.
        dade_tensor *& s  = conv_rows[states];
        if (s == nullptr) {
            s = build_rs(inp_rs, states, int32_t(columns * channels), int32_t(n_s));
        }
        dade_tensor * s3 = dade_reshape_3d(ctx0, s, columns, channels, n_s);
        cb(s3, "conv_state_at", il);
        // The state is {columns, channels, n_s}, so x is transposed to put time first before
        // joining. With 3 carried columns and 5 new tokens X has 8 columns, the oldest first, and
        // the next state is stored from it.
        dade_tensor * X = dade_concat(ctx0, s3, dade_transpose(ctx0, x), 0);
        build_conv_state_store(inp_rs, states, X, columns, 0);
        return X;
    }

    // Creates the tensors of the pooled-key selection, sized from the present state of the pools.
    // Needs a memory context with an index cache; the callers test for it first.
    llm_graph_input_qwen4exp_kpool * build_inp_kpool(const rodiv_memory_hybrid_idx_context * memory) const {
        RODIV_GRAPH_CHECK(memory != nullptr && memory->get_kpool().get_idx() != nullptr);
        const rodiv_kv_cache_kpool_context & kp  = memory->get_kpool();
        const rodiv_kv_cache_context *       idx = kp.get_idx();
        const uint32_t                       P   = q4.kpool;
        const uint32_t                       n_p = kp.get_n_kpool();
        auto inp    = std::make_unique<llm_graph_input_qwen4exp_kpool>(memory);
        // Every input is expanded into the graph at once, so it has a place there even if no block
        // reads it, for instance when the compression ratio of each attention block is 0.
        // set_input fills them all regardless.
        auto input  = [&](dade_tensor * t) {
            dade_set_input(t);
            dade_build_forward_expand(gf, t);
            return t;
        };
        inp->k_idxs     = input(idx->build_input_k_idxs(ctx0, ubatch));
        inp->pool_cells = input(dade_new_tensor_1d(ctx0, DADE_TYPE_I32, n_p));
        inp->pool_idxs  = input(dade_new_tensor_2d(ctx0, DADE_TYPE_I32, P, n_p));
        inp->pool_mask  = input(dade_new_tensor_2d(ctx0, DADE_TYPE_F16, n_p, n_tokens));
        inp->tail_idxs  = input(dade_new_tensor_2d(ctx0, DADE_TYPE_I32, P - 1, n_tokens));
        inp->kpool      = P;
        inp->n_kv       = idx->get_n_kv();
        inp->n_new      = kp.get_n_kpool_new();
        // Whole pools are selected, at most as many as exist, plus up to P - 1 leftover cells.
        // With a top k of 64, P 4 and 100 pools, n_top is 16 and n_sel is 4 * 17 - 1 = 67, that is
        // 64 pool cells and 3 tail cells.
        const uint32_t n_top = std::min(hparams.indexer_top_k / P, n_p);
        inp->n_sel           = P * (n_top + 1) - 1;
        inp->new_pool_idxs   = input(dade_new_tensor_1d(ctx0, DADE_TYPE_I32, int64_t(P) * inp->n_new));
        inp->new_pool_rep    = input(dade_new_tensor_1d(ctx0, DADE_TYPE_I64, inp->n_new));
        // The multi-section rotation takes four position values per row, hence four per new pool.
        inp->new_pool_pos    = input(dade_new_tensor_1d(ctx0, DADE_TYPE_I32, 4 * int64_t(inp->n_new)));
        return add_input(std::move(inp));
    }

    // Rotates the full width of x with the rope settings of block il. Positions run along the
    // third dimension, so callers must put their tokens or pools there, with heads in the second.
    dade_tensor * indexer_rope(dade_tensor * x, dade_tensor * pos, int il) const {
        const rodiv_rope_params rp = model.get_rope_params(cparams, il);
        int                     sections[4];
        std::copy(hparams.rope_sections.begin(), hparams.rope_sections.begin() + 4, sections);
        return dade_rope_multi(ctx0, x, pos, nullptr, int(x->ne[0]), sections, rp.rope_type, rp.n_ctx_orig,
                               rp.freq_base, rp.freq_scale, rp.ext_factor, rp.attn_factor, rp.beta_fast,
                               rp.beta_slow);
    }

    // the selection mask {n_kv, T} of attention block il
    dade_tensor * build_qsa_sel(const rodiv_memory_hybrid_idx_context * memory, llm_graph_input_qwen4exp_kpool * kp_in,
                                dade_tensor * cur, dade_tensor * pos, int il) const {
        const rodiv_qwen4exp_layer & q = q4.q4_layers[size_t(il)];
        // The pool tensors are built for a single pool size, so a block with another compression
        // ratio cannot use them.
        RODIV_GRAPH_CHECK(kp_in->kpool == hparams.dsv4_compress_ratios[size_t(il)]);
        RODIV_GRAPH_CHECK(q.indexer_q_proj && q.indexer_k_proj && q.indexer_q_norm && q.indexer_k_norm);
        const rodiv_kv_cache_kpool_context & kp    = memory->get_kpool();
        const rodiv_kv_cache_context *       idx   = kp.get_idx();
        const int64_t                        ik    = hparams.indexer_head_size;
        const int64_t                        ih    = hparams.indexer_n_head;
        const int64_t                        P     = kp_in->kpool;
        const int64_t                        T     = cur->ne[1];
        const int64_t                        n_kv  = kp_in->n_kv;
        const int64_t                        n_new = kp_in->n_new;

        dade_tensor * k = dade_mul_mat(ctx0, q.indexer_k_proj, cur);
        cb(k, "indexer_k_raw", il);
        dade_tensor * zeros = dade_fill(ctx0, dade_new_tensor_2d(ctx0, DADE_TYPE_F32, ik, T), 0.0f);
        // A cached index row is twice the key width: the raw key of the token, then as many zeros.
        dade_tensor * row   = dade_reshape_3d(ctx0, dade_concat(ctx0, k, zeros, 0), 2 * ik, 1, T);
        // The raw keys of this batch must be stored before the gather below, because a pool
        // finished by this batch has some of its members among them.
        dade_build_forward_expand(gf, idx->cpy_k(ctx0, row, kp_in->k_idxs, il));

        const rodiv_kv_cache_kpool_context::kpool_access acc = kp.get_kpool_access(ctx0, il, ik);
        dade_tensor * members = dade_reshape_3d(ctx0, acc.gather_key_gate(kp_in->new_pool_idxs), ik, P, n_new);
        // The sum runs along the first dimension, so the permutation moves the P members there.
        // Dividing by P then leaves the mean key of each new pool.
        dade_tensor * mean    = dade_scale(ctx0, dade_sum_rows(ctx0, dade_cont(ctx0, dade_permute(ctx0, members, 1, 0, 2, 3))),
                                           1.0f / float(P));  // {1, ik, n_new}
        dade_tensor * pk      = dade_reshape_3d(ctx0, mean, ik, 1, n_new);
        // Norm and rotation come after the mean: the cached raw keys carry no position, and the
        // pooled key gets the single position given for its pool.
        pk                    = streams_rms(pk, q.indexer_k_norm);
        pk                    = indexer_rope(pk, kp_in->new_pool_pos, il);
        cb(pk, "indexer_pool_k_new", il);
        // Expanded ahead of the gather of all pooled keys below, so pools finished by this batch
        // can already be scored by its tokens.
        dade_build_forward_expand(gf, acc.scatter_pooled(dade_reshape_2d(ctx0, pk, ik, n_new), kp_in->new_pool_rep));

        const int64_t n_pool = kp_in->pool_cells->ne[0];
        dade_tensor * keys   = dade_reshape_3d(ctx0, acc.gather_pooled(kp_in->pool_cells), ik, 1, n_pool);
        cb(keys, "indexer_k", il);
        dade_tensor * qi = dade_reshape_3d(ctx0, dade_mul_mat(ctx0, q.indexer_q_proj, cur), ik, ih, T);
        // Queries get the same treatment as the pooled keys, norm then rotation, but at the
        // position of their own token.
        qi               = indexer_rope(streams_rms(qi, q.indexer_q_norm), pos, il);
        cb(qi, "indexer_q", il);
        // Every head has the same weight, the usual 1 / sqrt(width) factor of a dot product,
        // rather than a learned one per token.
        dade_tensor * w = dade_fill(ctx0, dade_new_tensor_2d(ctx0, DADE_TYPE_F32, ih, T), 1.0f / sqrtf(float(ik)));
        dade_tensor * score = dade_lightning_indexer(ctx0, qi, keys, w, kp_in->pool_mask);
        cb(score, "indexer_score", il);
        // Must be the same count as in build_inp_kpool, since n_sel was derived from it there.
        // With fewer pools than the limit, all of them are taken and the pool mask alone decides.
        const int64_t n_top = std::min<int64_t>(hparams.indexer_top_k / P, n_pool);
        dade_tensor * top   = dade_top_k(ctx0, score, int(n_top));
        cb(top, "indexer_top_k", il);
        // Flash attention takes its mask in half precision, the other path in full floats.
        const dade_type type = cparams.flash_attn ? DADE_TYPE_F16 : DADE_TYPE_F32;

        dade_tensor * mask = nullptr;
        if (cparams.fused_top_k_mask) {
            RODIV_GRAPH_CHECK(P * n_top + (P - 1) == int64_t(kp_in->n_sel));
            // One operation does the work of the else branch: from a row of zeros it derives the
            // mask that leaves only the cells of the picked pools and the tail open.
            dade_tensor * zero = dade_fill(ctx0, dade_new_tensor_1d(ctx0, type, n_kv), 0.0f);
            mask               = dade_top_k_mask(ctx0, zero, top, score, kp_in->pool_idxs, kp_in->tail_idxs);
            res->add_fused_node({ 5, mask, il });
        } else {
            // The picks of all tokens are flattened to look up the member cells in one go, then
            // regrouped per token. With P 4 and n_top 16 a token gets 64 cells, to which its P - 1
            // tail cells are appended.
            dade_tensor * ids  = dade_reshape_1d(ctx0, dade_cont(ctx0, top), n_top * T);
            dade_tensor * pool = dade_reshape_2d(ctx0, dade_get_rows(ctx0, kp_in->pool_idxs, ids), P * n_top, T);
            dade_tensor * cand = dade_concat(ctx0, pool, kp_in->tail_idxs, 0);
            const int64_t n_sel = cand->ne[0];
            RODIV_GRAPH_CHECK(n_sel == int64_t(kp_in->n_sel));
            dade_build_forward_expand(gf, cand);
            // 1 for a cell of a scored pool or a tail cell below n_kv, else 0
            dade_tensor * s3     = dade_reshape_3d(ctx0, dade_cont(ctx0, score), 1, n_pool, T);
            // Each token is a batch entry here, so its picks look up scores in its own row and not
            // in that of another token.
            dade_tensor * picked = dade_reshape_3d(ctx0, dade_get_rows(ctx0, s3, top), 1, n_top, T);
            // Top k returns n_top pools even when fewer are visible, so the scores tell which
            // picks count: minus infinity clamps to 0, while a score of 0 or more, raised by 1,
            // clamps to 1.
            dade_tensor * vpool  = dade_clamp(ctx0, dade_scale_bias(ctx0, picked, 1.0f, 1.0f), 0.0f, 1.0f);
            vpool = dade_reshape_2d(ctx0, dade_repeat_4d(ctx0, vpool, P, n_top, T, 1), P * n_top, T);
            dade_tensor * tailf = dade_cast(ctx0, kp_in->tail_idxs, DADE_TYPE_F32);
            // n_kv minus the cell number, clamped. With n_kv 256, cell 255 gives 1 and an unused
            // entry of 256 gives 0.
            dade_tensor * vtail = dade_clamp(ctx0, dade_scale_bias(ctx0, tailf, -1.0f, float(n_kv)), 0.0f, 1.0f);
            dade_tensor * valid = dade_concat(ctx0, vpool, vtail, 0);
            // Each candidate gets its own spare row past the real cells, where it is sent if it
            // does not count. The number of writes stays fixed this way whatever the validity.
            dade_tensor * spare = dade_arange(ctx0, float(n_kv), float(n_kv + n_sel), 1.0f);
            dade_tensor * cf    = dade_cast(ctx0, cand, DADE_TYPE_F32);
            // Chooses without a branch between the cell and its spare row. With n_kv 256,
            // candidate 2 has spare row 258: cell 40 gives (40 - 258) * 1 + 258 = 40 when valid
            // and 258 when not. Floats hold these integers exactly up to 2^24.
            dade_tensor * tgt   = dade_add(ctx0, dade_mul(ctx0, dade_sub(ctx0, cf, spare), valid), spare);
            tgt                 = dade_cast(ctx0, tgt, DADE_TYPE_I32);
            // Starts fully closed and opens the target rows by writing zeros. A cell named twice
            // is simply opened twice.
            dade_tensor * col = dade_fill(ctx0, dade_new_tensor_3d(ctx0, DADE_TYPE_F32, 1, n_kv + n_sel, T), -INFINITY);
            dade_tensor * z   = dade_fill(ctx0, dade_new_tensor_3d(ctx0, DADE_TYPE_F32, 1, n_sel, T), 0.0f);
            col               = dade_set_rows(ctx0, col, z, tgt);
            // Cuts off the spare rows and with them every write of a candidate that did not count,
            // leaving {n_kv, T}.
            mask              = dade_cont(ctx0, dade_view_2d(ctx0, col, n_kv, T, col->nb[2], 0));
            if (type != DADE_TYPE_F32) {
                mask = dade_cast(ctx0, mask, type);
            }
        }
        cb(mask, "indexer_sel", il);
        return mask;
    }

    // Cached attention in which the selection mask is the only mask. The ordinary mask of inp is
    // not applied, so which cells a token may see rests entirely on the pool mask and tail cells
    // that went into the selection.
    dade_tensor * build_attn_qsa(llm_graph_input_attn_kv * inp, dade_tensor * Q, dade_tensor * K, dade_tensor * V,
                                 dade_tensor * mask, float kq_scale, int64_t n_sel, int il) const {
        const rodiv_kv_cache_context * kv    = inp->mctx;
        dade_tensor *                  k_rot = size_t(il) < inp->self_k_rot.size() ? inp->self_k_rot[size_t(il)] : nullptr;
        dade_tensor *                  v_rot = size_t(il) < inp->self_v_rot.size() ? inp->self_v_rot[size_t(il)] : nullptr;
        // Queries and keys must take the same rotation, which leaves their dot products as they
        // were. A list shorter than il counts as no rotation.
        if (k_rot) {
            Q = rotate_rows(Q, k_rot);
            K = rotate_rows(K, k_rot);
        }
        if (v_rot) {
            V = rotate_rows(V, v_rot);
        }
        for (dade_tensor * t : { Q, V, K }) {
            dade_build_forward_expand(gf, t);
        }
        // The reads below cover the cells written here, yet no tensor links the two. Expanding the
        // writes first is what makes this batch visible to itself.
        dade_build_forward_expand(gf, kv->cpy_k(ctx0, K, inp->self_k_idxs, il));
        dade_build_forward_expand(gf, kv->cpy_v(ctx0, V, inp->self_v_idxs, il));
        dade_tensor * k        = kv->get_k(ctx0, il);
        dade_tensor * v        = kv->get_v(ctx0, il);
        const int64_t n_stream = k->ne[3];
        // Cell numbers of the index cache are used as cell numbers of the attention cache, so both
        // must show equally many. The rows are then shared out among the streams of the cache: 8
        // tokens in 2 streams give {n_kv, 4, 1, 2}.
        RODIV_GRAPH_CHECK(mask->ne[0] == k->ne[2] && mask->ne[1] % n_stream == 0);
        dade_tensor * mask4 = dade_reshape_4d(ctx0, mask, mask->ne[0], mask->ne[1] / n_stream, 1, n_stream);
        cb(mask4, "kq_mask_qsa", il);
        dade_tensor * o = build_attn_mha(Q, k, v, nullptr, mask4, nullptr, nullptr, nullptr, n_sel, kq_scale, il);
        cb(o, "kqv_out", il);
        if (v_rot) {
            // The values were stored rotated, so the output is too; applying the same matrix again
            // restores it, as the rotation is its own inverse.
            o = rotate_rows(o, v_rot);
        }
        return o;
    }

    // Gated attention of one block. The query projection is twice as wide as the heads need, and
    // its second half becomes a sigmoid gate on the attention output before the output projection.
    dade_tensor * build_layer_attn(llm_graph_input_attn_kv * inp_attn, const rodiv_memory_hybrid_idx_context * memory,
                                   llm_graph_input_qwen4exp_kpool * kp_in, dade_tensor * cur, dade_tensor * pos,
                                   int il) const {
        const rodiv_layer & l  = model.layers[size_t(il)];
        const int64_t       hd = hparams.n_embd_head_k;
        RODIV_GRAPH_CHECK(int64_t(hparams.n_embd_head_v) == hd);
        RODIV_GRAPH_CHECK(l.wq != nullptr && l.wk != nullptr && l.wv != nullptr);
        const int64_t n_head = hparams.n_head(0), n_head_kv = hparams.n_head_kv(0);
        const int64_t T      = cur->ne[1];

        dade_tensor * sel = nullptr;
        // A compression ratio of 0 marks a block that attends to the full cache even when pools
        // are available.
        if (kp_in != nullptr && hparams.dsv4_compress_ratios[size_t(il)] != 0) {
            sel = build_qsa_sel(memory, kp_in, cur, pos, il);
        }
        dade_tensor * qf = build_lora_mm(l.wq, cur, l.wq_s);
        cb(qf, "Qcur_full", il);
        const size_t  es = dade_element_size(qf);
        // Query and gate alternate head by head, so the stride between heads is twice the head
        // width. With a width of 64, head 3 has its query at 384 and its gate at 448.
        dade_tensor * Q  = dade_view_3d(ctx0, qf, hd, n_head, T, size_t(2 * hd) * es, qf->nb[1], 0);
        cb(Q, "Qcur_reshaped", il);
        Q = build_norm(Q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        cb(Q, "Qcur_normed", il);
        dade_tensor * K = build_lora_mm(l.wk, cur, l.wk_s);
        cb(K, "Kcur", il);
        dade_tensor * V = build_lora_mm(l.wv, cur, l.wv_s);
        cb(V, "Vcur", il);
        K = build_norm(dade_reshape_3d(ctx0, K, hd, n_head_kv, T), l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        cb(K, "Kcur_normed", il);
        dade_tensor * gate = dade_view_3d(ctx0, qf, hd, n_head, T, size_t(2 * hd) * es, qf->nb[1], size_t(hd) * es);
        // The gate takes no norm and no rotation. The copy closes the gaps left by the queries so
        // that the result can be flattened to the shape of the attention output.
        gate               = dade_reshape_2d(ctx0, dade_cont(ctx0, gate), hd * n_head, T);
        cb(gate, "gate_reshaped", il);
        V = dade_reshape_3d(ctx0, V, hd, n_head_kv, T);
        Q = build_rope(Q, pos, il);
        K = build_rope(K, pos, il);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(V, "Vcur", il);
        const float   kq_scale = 1.0f / sqrtf(float(hd));
        // Both paths get the same prepared Q, K and V and no output tensor, because the gate has
        // to come before the output projection done below.
        dade_tensor * o        = sel ? build_attn_qsa(inp_attn, Q, K, V, sel, kq_scale, int64_t(kp_in->n_sel), il)
                                     : build_attn(inp_attn, nullptr, nullptr, nullptr, Q, K, V, nullptr, nullptr,
                                                  nullptr, kq_scale, il);
        cb(o, "attn_pregate", il);
        dade_tensor * gs = dade_sigmoid(ctx0, gate);
        cb(gs, "gate_sigmoid", il);
        o = dade_mul(ctx0, o, gs);
        cb(o, "attn_gated", il);
        o = build_lora_mm(l.wo, o, l.wo_s);
        cb(o, "attn_output", il);
        return o;
    }

    // The recurrent counterpart of build_layer_attn. Joint q, k and v rows pass a causal
    // convolution with carried columns, then update a d_k by d_k state per value head; the normed
    // result is gated by z and projected. Its cost per token does not grow with the context.
    dade_tensor * build_layer_attn_linear(llm_graph_input_rs * inp_rs, dade_tensor * cur, int il) const {
        const rodiv_layer & l   = model.layers[size_t(il)];
        const int64_t       n_s = ubatch.n_seqs;
        const int64_t       t_s = ubatch.n_seq_tokens;
        RODIV_GRAPH_CHECK(n_s != 0);
        RODIV_GRAPH_CHECK(ubatch.equal_seqs());
        // The reshapes to {.., t_s, n_s} below assume the batch is laid out sequence after
        // sequence with equally many tokens in each.
        RODIV_GRAPH_CHECK(ubatch.n_tokens == t_s * n_s);
        const int64_t d_k = hparams.ssm_d_state, n_k = hparams.ssm_n_group, n_v = hparams.ssm_dt_rank;
        const int64_t d_inner = hparams.ssm_d_inner;
        RODIV_GRAPH_CHECK(d_inner == d_k * n_v);

        dade_tensor * qkv = nullptr;
        dade_tensor * z   = nullptr;
        if (l.wqkv_gate) {
            dade_tensor * p = build_lora_mm(l.wqkv_gate, cur);
            cb(p, "linear_attn_qkvz", il);
            // The gate z is the last d_inner values of the fused projection, so whatever precedes
            // it is the joint q, k and v. That rest must match the channel count used for the
            // convolution state.
            const int64_t w = p->ne[0] - d_k * n_v;
            qkv             = dade_view_3d(ctx0, p, w, t_s, n_s, p->nb[1], p->nb[1] * size_t(t_s), 0);
            z = dade_view_2d(ctx0, p, d_k * n_v, p->ne[1], p->nb[1], size_t(w) * dade_element_size(p));
        } else {
            qkv = dade_reshape_3d(ctx0, build_lora_mm(l.wqkv, cur, l.wqkv_s), 2 * d_k * n_k + d_inner, t_s, n_s);
            z   = build_lora_mm(l.wq_gate, cur, l.wq_gate_s);
        }
        cb(qkv, "linear_attn_qkv_mixed", il);
        cb(z, "z", il);

        dade_tensor * beta  = nullptr;
        dade_tensor * alpha = nullptr;
        if (l.ssm_beta_alpha) {
            dade_tensor * ba = build_lora_mm(l.ssm_beta_alpha, cur);
            cb(ba, "beta_alpha", il);
            const size_t es = dade_element_size(ba);
            // beta and alpha share one projection: n_v values of beta, then n_v of alpha. The
            // leading dimension of 1 lets beta broadcast over the width of a head.
            beta  = dade_view_4d(ctx0, ba, 1, n_v, t_s, n_s, es, ba->nb[1], ba->nb[1] * size_t(t_s), 0);
            alpha = dade_view_3d(ctx0, ba, n_v, t_s, n_s, ba->nb[1], ba->nb[1] * size_t(t_s), size_t(n_v) * es);
        } else {
            beta  = dade_reshape_4d(ctx0, build_lora_mm(l.ssm_beta, cur, l.ssm_beta_s), 1, n_v, t_s, n_s);
            alpha = dade_reshape_3d(ctx0, build_lora_mm(l.ssm_alpha, cur, l.ssm_alpha_s), n_v, t_s, n_s);
        }
        cb(beta, "beta", il);
        cb(alpha, "alpha", il);
        dade_tensor * beta_s = dade_sigmoid(ctx0, beta);
        cb(beta_s, "beta_sigmoid", il);
        // Softplus is positive, so the sign of the gate is that of ssm_a alone.
        dade_tensor * a = dade_softplus(ctx0, dade_add(ctx0, alpha, l.ssm_dt_b));
        cb(a, "a_softplus", il);
        dade_tensor * g = dade_reshape_4d(ctx0, dade_mul(ctx0, a, l.ssm_a), 1, n_v, t_s, n_s);
        cb(g, "gate", il);

        const auto *  rs       = inp_rs->mctx;
        const int64_t channels = 2 * d_k * n_k + d_inner;
        // A kernel of d_conv taps needs d_conv - 1 earlier columns to give an output for the first
        // new token; a kernel of 4 carries 3.
        dade_tensor * X = build_conv_state_at(inp_rs, rs->get_r_l(il), qkv, int64_t(hparams.ssm_d_conv) - 1, channels,
                                              il);
        dade_tensor * S = build_rs(inp_rs, rs->get_s_l(il), int32_t(hparams.n_embd_s()), int32_t(n_s));
        S               = dade_reshape_4d(ctx0, S, d_k, d_k, n_v, n_s);
        cb(S, "state_predelta", il);

        dade_tensor * c = dade_ssm_conv(ctx0, X, l.ssm_conv1d);
        cb(c, "conv_output_raw", il);
        c = dade_silu(ctx0, c);
        cb(c, "conv_output_silu", il);
        const size_t  es = dade_element_size(c);
        // The convolved channels are split in the order q, k, v. With d_k 128, 16 key groups and
        // 32 value heads, q starts at channel 0, k at 2048 and v at 4096, and v ends at 8191.
        dade_tensor * q  = dade_view_4d(ctx0, c, d_k, n_k, t_s, n_s, size_t(d_k) * es, c->nb[1], c->nb[2], 0);
        dade_tensor * k  = dade_view_4d(ctx0, c, d_k, n_k, t_s, n_s, size_t(d_k) * es, c->nb[1], c->nb[2],
                                        size_t(d_k * n_k) * es);
        dade_tensor * v  = dade_view_4d(ctx0, c, d_k, n_v, t_s, n_s, size_t(d_k) * es, c->nb[1], c->nb[2],
                                        size_t(2 * d_k * n_k) * es);
        cb(q, "q_conv", il);
        cb(k, "k_conv", il);
        cb(v, "v_conv", il);
        const float n_inv = 1.0f / sqrtf(float(d_k));
        // RMS norm times 1 / sqrt(d_k) is division by the Euclidean length: (3, 4) has RMS 3.536
        // and becomes (0.6, 0.8). Dividing the epsilon by d_k makes it act on the sum of squares
        // rather than on their mean.
        q = dade_scale(ctx0, dade_rms_norm(ctx0, q, hparams.f_norm_rms_eps / float(d_k)), n_inv);
        k = dade_scale(ctx0, dade_rms_norm(ctx0, k, hparams.f_norm_rms_eps / float(d_k)), n_inv);
        cb(q, "q_conv_predelta", il);
        cb(k, "k_conv_predelta", il);
        cb(v, "v_conv_predelta", il);

        dade_tensor * o  = build_recurrent_attn(inp_rs, rs->get_s_l(il), q, k, v, g, beta_s, S, il);
        // From the fused projection z is a strided view, which cannot be reshaped, so it is copied
        // first; the separate projection is dense already.
        dade_tensor * z4 = dade_reshape_4d(ctx0, dade_is_contiguous(z) ? z : dade_cont(ctx0, z), d_k, n_v, t_s, n_s);
        o = dade_mul(ctx0, build_norm(o, l.ssm_norm, nullptr, LLM_NORM_RMS, il), dade_sigmoid(ctx0, z4));
        o = dade_reshape_2d(ctx0, o, d_inner, t_s * n_s);
        cb(o, "final_output", il);
        o = build_lora_mm(l.ssm_out, o, l.ssm_out_s);
        cb(o, "linear_attn_out", il);
        return o;
    }

    // Runs the routed experts on the mixed row and, where the block has one, adds a shared expert.
    // The routed part has two forms, one working in a smaller latent width and the ordinary one.
    dade_tensor * build_layer_ffn(dade_tensor * cur, int il) const {
        const rodiv_layer &          l = model.layers[size_t(il)];
        const rodiv_qwen4exp_layer & q = q4.q4_layers[size_t(il)];
        RODIV_GRAPH_CHECK(l.ffn_gate_inp != nullptr);
        dade_tensor * m = nullptr;
        // Both conditions are needed: the model may define a latent width while this block lacks
        // the projection into it, and then the ordinary form is used.
        if (hparams.expert_latent_length != 0 && l.ffn_latent_down != nullptr) {
            // the latent experts apply no LoRA adapter
            RODIV_GRAPH_CHECK_AS(loras == nullptr || loras->empty(), "qwen4exp latent MoE with a LoRA adapter");
            qwen4exp_latent_moe_args a;
            a.cur          = cur;
            a.router       = l.ffn_gate_inp;
            a.latent_down  = l.ffn_latent_down;
            a.latent_up    = l.ffn_latent_up;
            a.group        = q.ffn_latent_group;
            a.in_scale     = q.ffn_latent_in_scale;
            a.gate_exps    = l.ffn_gate_exps;
            a.up_exps      = l.ffn_up_exps;
            a.gate_up_exps = l.ffn_gate_up_exps;
            a.down_exps    = l.ffn_down_exps;
            a.up_s         = l.ffn_up_exps_s;
            a.gate_s       = l.ffn_gate_exps_s;
            a.down_s       = l.ffn_down_exps_s;
            a.n_expert     = hparams.n_expert;
            a.n_used       = hparams.n_expert_used(uint32_t(il));
            a.n_sum        = a.n_used;
            a.il           = il;
            const char * why = nullptr;
            RODIV_GRAPH_CHECK_AS(qwen4exp_latent_moe_ok(a, why), why);
            m = qwen4exp_build_latent_moe(*this, a);
        } else {
            dade_tensor * up   = l.ffn_up_exps;
            dade_tensor * gate = l.ffn_gate_exps;
            if (l.ffn_gate_up_exps) {
                // gate rows first, then up rows, per expert
                dade_tensor * gu = l.ffn_gate_up_exps;
                // Half of the fused rows belong to each part: with 1024 rows, the gate is rows 0
                // to 511 and the up projection rows 512 to 1023 of every expert.
                const int64_t f  = gu->ne[1] / 2;
                gate = dade_view_3d(ctx0, gu, gu->ne[0], f, gu->ne[2], gu->nb[1], gu->nb[2], 0);
                up   = dade_view_3d(ctx0, gu, gu->ne[0], f, gu->ne[2], gu->nb[1], gu->nb[2], size_t(f) * gu->nb[1]);
            }
            m = build_moe_ffn(cur, l.ffn_gate_inp, up, gate, l.ffn_down_exps, nullptr, hparams.n_expert,
                              hparams.n_expert_used(uint32_t(il)), LLM_FFN_SILU, true, hparams.expert_weights_scale,
                              RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, il, l.ffn_up_exps_s, l.ffn_gate_exps_s,
                              l.ffn_down_exps_s);
        }
        cb(m, "ffn_moe_out", il);
        if (l.ffn_up_shexp == nullptr) {
            return m;
        }
        dade_tensor * s = build_ffn(cur, l.ffn_up_shexp, nullptr, l.ffn_up_shexp_s, l.ffn_gate_shexp, nullptr,
                                    l.ffn_gate_shexp_s, l.ffn_down_shexp, nullptr, l.ffn_down_shexp_s, nullptr,
                                    LLM_FFN_SILU, LLM_FFN_PAR, il);
        cb(s, "ffn_shexp", il);
        // The shared expert is not routed; its share is set by a sigmoid gate computed from the
        // same input, then added to the routed sum.
        dade_tensor * g = build_lora_mm(l.ffn_gate_inp_shexp, cur);
        cb(g, "shared_expert_gate", il);
        g = dade_sigmoid(ctx0, g);
        cb(g, "shared_expert_gate_sigmoid", il);
        s = dade_mul(ctx0, s, g);
        cb(s, "ffn_shexp_gated", il);
        dade_tensor * out = dade_add(ctx0, m, s);
        cb(out, "ffn_out", il);
        return out;
    }

    // the expert half of block il on streams x: its mix, the experts, the write-back
    dade_tensor * build_ffn_half(dade_tensor * x, const rodiv_qwen4exp_layer & q, int il) const {
        // Mixes afresh from streams that already contain the attention output, with weights of its
        // own, so the experts see the result of the first half.
        auto [m2, inj2] = build_hc_mix(x, q.hc_ffn_norm, q.hc_ffn_down, q.hc_ffn_up, q.hc_ffn_inject,
                                       q.hc_ffn_down_inject, il);
        dade_tensor * f = build_layer_ffn(m2, il);
        cb(f, "ffn_out", il);
        return build_hc_combine(x, f, inj2, il);
    }

    // the mounted rows, or the in-model table's rows {H_p W, T}
    std::pair<llm_graph_input_qwen4exp_ple *, dade_tensor *> build_inp_ple(const rodiv_kv_cache_context * attn) const {
        const rodiv_qwen4exp_ple & p   = q4.ple;
        auto                       inp = std::make_unique<llm_graph_input_qwen4exp_ple>(q4, attn);
        const int64_t              HW  = int64_t(p.n_head) * p.width;
        dade_tensor *              e   = nullptr;
        // Mounted tables are gathered outside the graph, which then needs only a float input.
        // Otherwise the graph does the lookup and just the row numbers are an input. The pointer
        // set here steers set_input later.
        if (qwen4exp_ple_mounted(&q4)) {
            inp->rows = dade_new_tensor_2d(ctx0, DADE_TYPE_F32, HW, n_tokens);
            dade_set_input(inp->rows);
            e = inp->rows;
        } else {
            RODIV_GRAPH_CHECK_AS(q4.per_layer_tok_embd != nullptr, "qwen4exp PLE table neither mounted nor in the model");
            inp->row_ids = dade_new_tensor_1d(ctx0, DADE_TYPE_I32, int64_t(p.n_head) * n_tokens);
            dade_set_input(inp->row_ids);
            e = dade_get_rows(ctx0, q4.per_layer_tok_embd, inp->row_ids);
            // The presence of the scale tensor only switches the scaling on; the factor itself is
            // the plain number ple_scale.
            if (q4.per_layer_tok_embd_scale != nullptr) {
                e = dade_scale(ctx0, e, q4.ple_scale);
            }
            // The lookup gives H_p rows of W values per token, and the reshape puts them side by
            // side: 4 rows of 256 become one row of 1024.
            e = dade_reshape_2d(ctx0, e, HW, n_tokens);
        }
        cb(e, "ple_embd", -1);
        return { add_input(std::move(inp)), e };
    }

    // x {n_embd, n_hc, T} plus the gated, convolved PLE of block il
    dade_tensor * build_ple(llm_graph_input_rs * inp_rs, dade_tensor * e, dade_tensor * x, int il) const {
        const rodiv_qwen4exp_layer & q = q4.q4_layers[size_t(il)];
        const int64_t                T = x->ne[2];
        // The joined PLE row has to be as wide as the embedding, so heads times head width must
        // equal n_embd.
        RODIV_GRAPH_CHECK(e->ne[0] == n_embd);
        // The key has a part for each stream, while the value below is one row shared by all
        // streams and differs between them only through the gate.
        dade_tensor * key   = dade_reshape_3d(ctx0, dade_mul_mat(ctx0, q.ple_key, e), n_embd, hc, T);
        dade_tensor * value = dade_mul_mat(ctx0, q.ple_value, e);
        dade_tensor * kn    = streams_rms(key, dade_reshape_2d(ctx0, q.ple_norm_key, n_embd, hc));
        dade_tensor * qn    = streams_rms(x, dade_reshape_2d(ctx0, q.ple_norm_query, n_embd, hc));
        dade_tensor * s     = dade_scale(ctx0, dade_sum_rows(ctx0, dade_mul(ctx0, kn, qn)), 1.0f / sqrtf(float(n_embd)));
        // A signed square root flattens large scores before the sigmoid: 4 gives sigmoid(2), about
        // 0.88, and -4 about 0.12. The floor keeps the root away from 0, and a score of exactly 0
        // has sign 0 and gives a gate of 0.5.
        dade_tensor * mag   = dade_sqrt(ctx0, dade_clamp(ctx0, dade_abs(ctx0, s), 1e-6f, INFINITY));
        dade_tensor * gate  = dade_sigmoid(ctx0, dade_mul(ctx0, dade_sgn(ctx0, s), mag));  // {1, n_hc, T}
        cb(gate, "ple_gate", il);
        dade_tensor * gv = dade_mul(ctx0, dade_repeat_4d(ctx0, dade_reshape_3d(ctx0, value, n_embd, 1, T), n_embd, hc, T, 1),
                                    gate);
        cb(gv, "ple_gated_value", il);
        // Only the convolution reads the normed copy; the gated value itself is added to the
        // streams without this norm.
        dade_tensor * c = streams_rms(gv, dade_reshape_2d(ctx0, q.ple_norm_conv, n_embd, hc));

        const int64_t N    = q4.ple.n_gram;
        const int64_t K    = q4.ple.conv;
        const int64_t ch   = n_embd * hc;
        const int64_t t_s  = ubatch.n_seq_tokens;
        const int64_t n_s  = ubatch.n_seqs;
        // The taps of the kernel lie N tokens apart, so K taps reach back N * (K - 1) tokens. With
        // N 3 and K 4 that makes 9 carried columns.
        const int64_t cols = N * (K - 1);
        c                  = dade_reshape_3d(ctx0, c, ch, t_s, n_s);
        dade_tensor * X    = build_conv_state_at(inp_rs, inp_rs->mctx->get_p_l(il), c, cols, ch, il);
        dade_tensor * w    = q.ple_conv1d->type == DADE_TYPE_F32 ? q.ple_conv1d : dade_cast(ctx0, q.ple_conv1d, DADE_TYPE_F32);
        dade_tensor * wt   = dade_cont(ctx0, dade_transpose(ctx0, w));  // {ch, K}
        dade_tensor * out  = nullptr;
        for (int64_t i = 0; i < K; ++i) {
            // Tap i is the joined history shifted by i * N columns. With 9 carried columns, new
            // token t reads columns t, t + 3, t + 6 and t + 9; the last is the token itself, so
            // nothing later is read.
            dade_tensor * xi = dade_view_3d(ctx0, X, t_s, ch, n_s, X->nb[1], X->nb[2], size_t(i * N) * X->nb[0]);
            // One weight per channel for tap i, shaped {1, ch} so that it broadcasts over the
            // tokens and channels stay separate.
            dade_tensor * wi = dade_view_2d(ctx0, wt, 1, ch, wt->nb[0], size_t(i) * wt->nb[1]);
            dade_tensor * ti = dade_mul(ctx0, xi, wi);
            out              = out == nullptr ? ti : dade_add(ctx0, out, ti);
        }
        dade_tensor * conv = dade_silu(ctx0, dade_cont(ctx0, dade_transpose(ctx0, out)));  // {ch, t_s, n_s}
        conv               = dade_reshape_3d(ctx0, conv, n_embd, hc, T);
        cb(conv, "ple_conv_out", il);
        return dade_add(ctx0, x, dade_add(ctx0, gv, conv));
    }

    // Reinterprets the same memory, one row per token with its streams end to end; streams_of is
    // the inverse. This is the form row picks and the handover between stages need.
    dade_tensor * rows_of(dade_tensor * streams) const {
        return dade_reshape_2d(ctx0, streams, n_embd * hc, streams->ne[2]);
    }
    dade_tensor * streams_of(dade_tensor * rows) const {
        return dade_reshape_3d(ctx0, rows, n_embd, hc, rows->ne[1]);
    }
    // Row picks work on the second dimension, which in stream form is the stream and not the
    // token, hence the detour through flat rows.
    dade_tensor * out_rows(dade_tensor * streams, dade_tensor * out_ids) const {
        return streams_of(dade_get_rows(ctx0, rows_of(streams), out_ids));
    }
};

// -- the layer graph --

struct qwen4exp_graph : qwen4exp_graph_base {
    // Runs blocks start to end on the streams. The first stage makes the streams from embeddings,
    // a later one receives them; the last stage adds the head and logits, the others stop at the
    // stream rows.
    explicit qwen4exp_graph(const llm_graph_params & params) : qwen4exp_graph_base(params) {
        auto [start, end] = rodiv_stage_range(cparams.stage_layer_range.il_start, cparams.stage_layer_range.il_end,
                                              int(n_layer));
        const bool last     = cparams.is_last_stage;
        const bool first    = start < 1;
        const bool empty    = start >= end;
        // When the states for next-token prediction are wanted for all tokens, rows must not be
        // dropped before h_nextn is recorded; the cut then moves to just ahead of the head.
        const bool keep_all = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;

        // The PLE is needed where this stage applies it: a PLE block whose
        // tensors it holds (a later stage holding the block has none; the
        // first stage applied it).
        bool has_attn = false, has_ple = false;
        auto applies  = [&](int il) { return hparams.is_ple(uint32_t(il)) && q4.q4_layers[size_t(il)].ple_key; };
        for (int il = start; il < end; ++il) {
            has_attn = has_attn || !hparams.is_recr(uint32_t(il));
            has_ple  = has_ple || applies(il);
        }
        // The first stage also applies the PLE of blocks beyond its own range, in the loop after
        // its blocks. This condition has to match that loop, or the PLE input would be missing
        // there.
        for (int j = end; first && j < int(n_layer); ++j) {
            has_ple = has_ple || applies(j);
        }
        has_ple = has_ple && q4.ple.n_head != 0;

        llm_graph_input_mem_hybrid *            mem    = nullptr;
        const rodiv_memory_hybrid_idx_context * memory = nullptr;
        // A stage without blocks and without PLE touches no memory, so no memory input is built;
        // the later uses of mem depend on this same condition.
        if (!empty || has_ple) {
            mem    = build_inp_mem_hybrid();
            memory = qwen4exp_idx_ctx(mctx);
            if (memory != nullptr && memory->get_kpool().get_idx() != nullptr && has_attn) {
                // The selection mask is indexed by cells of the index cache but masks cells of the
                // attention cache, so both must span the same number.
                RODIV_GRAPH_CHECK(memory->get_kpool().get_idx()->get_n_kv() == mem->inp_attn->mctx->get_n_kv());
            }
        }
        dade_tensor * ple_e = nullptr;
        if (has_ple && mem != nullptr) {
            ple_e = build_inp_ple(mem->inp_attn->mctx).second;
        }
        // a later stage reads the incoming streams even where it holds the
        // token table (a last stage keeps it for drafting)
        dade_tensor * inp = build_inp_embd(first ? model.tok_embd : nullptr, 1.0f);
        cb(inp, "model.input_embed", -1);
        dade_build_forward_expand(gf, inp);

        llm_graph_input_qwen4exp_kpool * kp_in = nullptr;
        // Without this input every attention block of the stage attends to the full cache.
        if (has_attn && memory != nullptr && memory->get_kpool().get_idx() != nullptr && q4.kpool != 0) {
            kp_in = build_inp_kpool(memory);
        }
        dade_tensor * pos     = nullptr;
        dade_tensor * out_ids = nullptr;
        if (!empty || has_ple) {
            if (has_attn) {
                pos = build_inp_pos();
            }
            out_ids = build_inp_out_ids();
        } else if (last && n_outputs < n_tokens) {
            // A last stage without blocks still has to drop the rows nobody asked for. When every
            // token is an output, the ids stay null and nothing is cut.
            out_ids = build_inp_out_ids();
        }

        dade_tensor * x = nullptr;
        if (first) {
            // All streams start as copies of the embedding and drift apart only through the
            // per-stream gates and inject weights.
            x = dade_repeat_4d(ctx0, dade_reshape_3d(ctx0, inp, n_embd, 1, n_tokens), n_embd, hc, n_tokens, 1);
            cb(x, "hc_init", -1);
        } else {
            x = dade_reshape_3d(ctx0, inp, n_embd, hc, n_tokens);
        }

        const auto & cap = cparams.embd_layer_inp_flags;
        for (int il = start; il < end; ++il) {
            const rodiv_qwen4exp_layer & q = q4.q4_layers[size_t(il)];
            if (size_t(il) < cap.size() && cap[size_t(il)]) {
                // Records the mean of the streams, as one row per token, before the PLE of this
                // block is added.
                dade_tensor * m = rodiv_hc_mean(*this, x, hc);
                cb(m, "layer_inp", il);
                res->t_layer_inp[size_t(il)] = m;
            }
            if (mem != nullptr && ple_e != nullptr && hparams.is_ple(uint32_t(il)) && q.ple_key != nullptr) {
                x = build_ple(mem->inp_rs.get(), ple_e, x, il);
            }
            auto [m, inj] = build_hc_mix(x, q.hc_attn_norm, q.hc_attn_down, q.hc_attn_up, q.hc_attn_inject,
                                         q.hc_attn_down_inject, il);
            dade_build_forward_expand(gf, m);
            dade_tensor * a = hparams.is_recr(uint32_t(il))
                                  ? build_layer_attn_linear(mem->inp_rs.get(), m, il)
                                  : build_layer_attn(mem->inp_attn.get(), memory, kp_in, m, pos, il);
            // Attention or the recurrent update has run on all tokens by now, as the caches need
            // them; only the experts can skip rows. The output, its logits and the streams must be
            // cut with the same ids to stay aligned. For 512 tokens with one output, the experts
            // of this block see a single row.
            if (il == end - 1 && last && out_ids != nullptr && !keep_all) {
                a = dade_get_rows(ctx0, a, out_ids);
                if (inj != nullptr) {
                    inj = dade_get_rows(ctx0, inj, out_ids);
                }
                x = out_rows(x, out_ids);
            }
            x = build_ffn_half(build_hc_combine(x, a, inj, il), q, il);
            cb(x, "l_last", il);
        }
        // These blocks run in later stages, which lack the PLE tensors, so their PLE goes into the
        // streams here before they are handed on.
        for (int j = end; first && j < int(n_layer); ++j) {
            if (mem != nullptr && ple_e != nullptr && hparams.is_ple(uint32_t(j)) && q4.q4_layers[size_t(j)].ple_key) {
                x = build_ple(mem->inp_rs.get(), ple_e, x, j);
            }
        }

        if (!last) {
            dade_tensor * rows = rows_of(x);
            // Only the output rows are handed on, and the next stage reads them as {n_embd, n_hc,
            // T} again.
            if (out_ids != nullptr) {
                rows = dade_get_rows(ctx0, rows, out_ids);
            }
            cb(rows, "result_stage_hidden", -1);
            res->t_embd = rows;
            dade_build_forward_expand(gf, rows);
            return;
        }
        // The cut normally happens inside the last block; a stage without blocks has to make it
        // here.
        if (empty && out_ids != nullptr && !keep_all) {
            x = out_rows(x, out_ids);
        }
        RODIV_GRAPH_CHECK(q4.output_hc_norm != nullptr && model.output != nullptr);
        dade_tensor * h = rows_of(x);
        cb(h, "h_nextn", -1);
        // Holds the streams of all tokens when keep_all is set, otherwise just those left after
        // the cut. In the first case the rows are cut only after this point, for the head.
        res->t_h_nextn = h;
        dade_build_forward_expand(gf, h);
        if (out_ids != nullptr && keep_all) {
            x = out_rows(x, out_ids);
        }
        // The head reuses the stream mix to get one row per token. It passes no inject tensors
        // because nothing is written back afterwards.
        dade_tensor * r = build_hc_mix(x, q4.output_hc_norm, q4.output_hc_down, q4.output_hc_up, nullptr, nullptr, -1).first;
        cb(r, "result_norm", -1);
        res->t_embd = r;
        dade_tensor * logits = build_lora_mm(model.output, r, model.output_s);
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        dade_build_forward_expand(gf, logits);
    }
};

// -- the next-token-prediction graph --

struct qwen4exp_graph_mtp : qwen4exp_graph_base {
    // Drafts one step: joins the embedding of each token with the stream state handed in for it,
    // runs a single attention and expert block on the result, and ends in logits and a new stream
    // state for the step after.
    explicit qwen4exp_graph_mtp(const llm_graph_params & params) : qwen4exp_graph_base(params) {
        RODIV_GRAPH_CHECK(hparams.n_layer_nextn == 1);
        // The prediction block is stored right after the regular layers, so its index equals their
        // count, and the check above allows just one.
        const int                    il = int(n_layer);
        const rodiv_layer &          l  = model.layers[size_t(il)];
        const rodiv_qwen4exp_layer & q  = q4.q4_layers[size_t(il)];
        // The state handed over must be as wide as all streams together, not as a single
        // embedding.
        RODIV_GRAPH_CHECK(int64_t(hparams.n_embd_out_v()) == n_embd * hc);
        RODIV_GRAPH_CHECK(l.nextn_eh_proj && l.nextn_enorm && q.nextn_hnorm && q.nextn_hc_head_norm);
        RODIV_GRAPH_CHECK(ubatch.token != nullptr);
        RODIV_GRAPH_CHECK(model.tok_embd != nullptr && model.output != nullptr);

        auto inp    = std::make_unique<llm_graph_input_embd_h>(int64_t(hparams.n_embd_inp_v()), n_embd * hc);
        inp->tokens = dade_new_tensor_1d(ctx0, DADE_TYPE_I32, n_tokens);
        inp->embd   = dade_new_tensor_2d(ctx0, DADE_TYPE_F32, int64_t(hparams.n_embd_inp_v()), n_tokens);
        dade_set_input(inp->tokens);
        dade_set_input(inp->embd);
        dade_build_forward_expand(gf, inp->tokens);
        // The token lookup does not read the embedding tensor, so it is expanded by hand to belong
        // to the graph as an input.
        dade_build_forward_expand(gf, inp->embd);
        dade_tensor * e = dade_get_rows(ctx0, model.tok_embd, inp->tokens);
        cb(e, "mtp_tok_embd", il);
        dade_tensor * hid = build_inp_embd_state(inp.get(), n_embd * hc);
        if (!inp->state_rows) {
            inp->h = hid;
        }
        add_input(std::move(inp));

        llm_graph_input_mem_hybrid * mem = build_inp_mem_hybrid();
        // This graph has no recurrent block that would pull in s_copy, although the hybrid memory
        // input still contains it, so it is added explicitly.
        dade_build_forward_expand(gf, mem->inp_rs->s_copy);
        const rodiv_memory_hybrid_idx_context * memory = qwen4exp_idx_ctx(mctx);
        llm_graph_input_qwen4exp_kpool *        kp_in  = nullptr;
        if (memory != nullptr && memory->get_kpool().get_idx() != nullptr && q4.kpool != 0) {
            RODIV_GRAPH_CHECK(memory->get_kpool().get_idx()->get_n_kv() == mem->inp_attn->mctx->get_n_kv());
            kp_in = build_inp_kpool(memory);
        }
        dade_tensor * pos     = build_inp_pos();
        dade_tensor * out_ids = build_inp_out_ids();

        dade_tensor * h  = dade_reshape_3d(ctx0, hid, n_embd, hc, n_tokens);
        dade_tensor * hn = streams_rms(h, dade_reshape_2d(ctx0, q.nextn_hnorm, n_embd, hc));
        cb(hn, "mtp_hnorm", il);
        dade_tensor * en = build_norm(e, l.nextn_enorm, nullptr, LLM_NORM_RMS, il);
        en = dade_repeat_4d(ctx0, dade_reshape_3d(ctx0, en, n_embd, 1, n_tokens), n_embd, hc, n_tokens, 1);
        cb(en, "mtp_enorm", il);
        // Embedding and state are normed separately, so neither outweighs the other by scale.
        // Joined they are 2 n_embd wide per stream, and one projection common to the streams
        // brings them back to n_embd.
        dade_tensor * x = dade_mul_mat(ctx0, l.nextn_eh_proj, dade_concat(ctx0, en, hn, 0));
        cb(x, "mtp_eh_proj", il);

        auto [m, inj] = build_hc_mix(x, q.hc_attn_norm, q.hc_attn_down, q.hc_attn_up, q.hc_attn_inject,
                                     q.hc_attn_down_inject, il);
        dade_tensor * a = build_layer_attn(mem->inp_attn.get(), memory, kp_in, m, pos, il);
        x = build_ffn_half(build_hc_combine(x, a, inj, il), q, il);

        dade_tensor * rows = rows_of(x);
        // The cut comes after the whole block here, so the experts run on all tokens, and the head
        // and logits only on the requested ones.
        dade_tensor * sel  = out_ids != nullptr ? dade_get_rows(ctx0, rows, out_ids) : rows;
        // The masked setting returns states for the output rows only; otherwise every token of the
        // batch keeps its state.
        dade_tensor * hnx  = cparams.embeddings_nextn_masked ? sel : rows;
        cb(hnx, "h_nextn", il);
        res->t_h_nextn = hnx;
        dade_build_forward_expand(gf, hnx);
        // The final mix has tensors of its own in this block, while the output matrix is the one
        // the main graph uses.
        dade_tensor * r = build_hc_mix(streams_of(sel), q.nextn_hc_head_norm, q.nextn_hc_head_down, q.nextn_hc_head_up,
                                       nullptr, nullptr, il)
                              .first;
        cb(r, "result_norm", -1);
        res->t_embd          = r;
        dade_tensor * logits = build_lora_mm(model.output, r, model.output_s);
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        dade_build_forward_expand(gf, logits);
    }
};

} // namespace

llm_graph_context * rodiv_model_qwen4exp::build_arch_graph(const llm_graph_params & params) const {
    // Graph type 3 selects the drafting graph; every other type gets the layer graph. Either way
    // the caller takes ownership of the returned pointer.
    if (params.gtype == llm_graph_type(3)) {
        return std::make_unique<qwen4exp_graph_mtp>(params).release();
    }
    return std::make_unique<qwen4exp_graph>(params).release();
}
