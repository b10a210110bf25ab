// Recurrent states in the graph: the input of state-row indices, the
// gather of a micro-batch's states (with the copy-back of the slots it does
// not update), the convolution-state store with its rollback snapshots,
// the token-shift load and store, and the hybrid inputs that pair an
// attention input with a recurrent one.
#include "rodiv-graph-mem.h"

#include "rodiv-graph-context.h"

#include "dade-backend.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"

// -- the recurrent input --

std::unique_ptr<llm_graph_input_rs> build_rs_inp_impl(dade_context * ctx, const rodiv_ubatch & ubatch,
                                                      const rodiv_memory_recurrent_context * mctx) {
    // Makes one i32 index per state row the context handles. The values are not known yet;
    // rodiv_fill_s_copy writes them before the graph runs.
    auto          inp  = std::make_unique<llm_graph_input_rs>(mctx);
    const int64_t n_rs = mctx->get_n_rs();
    inp->s_copy        = dade_new_tensor_1d(ctx, DADE_TYPE_I32, n_rs);
    dade_set_input(inp->s_copy);
    dade_set_name(inp->s_copy, "rs_s_copy");
    // Both views share the memory of s_copy, so filling it once fills them too. They overlap when
    // there are several sequences: with n_rs 5 and n_seqs 2, main covers entries 0 and 1, extra
    // covers 1 to 4.
    inp->s_copy_main  = dade_view_1d(ctx, inp->s_copy, ubatch.n_seqs, 0);
    inp->s_copy_extra = dade_view_1d(ctx, inp->s_copy, n_rs - 1, inp->s_copy->nb[0]);
    // Kept as plain numbers so that can_reuse_rs can compare them with a later context.
    inp->head         = mctx->get_head();
    inp->rs_z         = mctx->get_rs_z();
    return inp;
}

void rodiv_fill_s_copy(dade_tensor * s_copy, const rodiv_memory_recurrent_context * mctx) {
    // Writes through the data pointer, so callers first assert a host buffer. The loop runs to the
    // context's n_rs, so the tensor must have that length, which the reuse check ensures for a
    // kept graph.
    int32_t *      data = (int32_t *) s_copy->data;
    const uint32_t n_rs = mctx->get_n_rs();
    for (uint32_t i = 0; i < n_rs; ++i) {
        data[i] = mctx->s_copy((int) i);
    }
}

// The micro-batch is not needed, as the indices come from the context alone.
void llm_graph_input_rs::set_input(const rodiv_ubatch *) {
    // a graph that gathers no state leaves the indices without memory
    if (rodiv_tensor_allocated(s_copy)) {
        DADE_ASSERT(dade_backend_buffer_is_host(s_copy->buffer));
        rodiv_fill_s_copy(s_copy, mctx);
    }
}

bool llm_graph_input_rs::can_reuse_rs(const rodiv_memory_recurrent_context * ctx, const rodiv_ubatch & ubatch) const {
    // head and rs_z are view offsets of the built graph
    return s_copy->ne[0] == ctx->get_n_rs() && s_copy_main->ne[0] == ubatch.n_seqs && head == ctx->get_head() &&
           rs_z == ctx->get_rs_z() && (!in_place || ctx->states_in_place());
}

bool llm_graph_input_rs::can_reuse(const llm_graph_params & params) {
    // Rebinding comes first, so that set_input reads its indices from the new context.
    mctx = static_cast<const rodiv_memory_recurrent_context *>(params.mctx);
    return can_reuse_rs(mctx, params.ubatch);
}

llm_graph_input_rs * llm_graph_context::build_rs_inp() const {
    // The cast is unchecked: this builder fits only graphs whose memory context is the recurrent
    // one. Hybrid graphs use the build_inp_mem_hybrid functions.
    const auto * ctx = static_cast<const rodiv_memory_recurrent_context *>(mctx);
    return add_input(build_rs_inp_impl(ctx0, ubatch, ctx));
}

// -- state gather and stores --

dade_tensor * llm_graph_context::build_rs(dade_tensor * s, dade_tensor * state_copy, dade_tensor * state_copy_main,
                                          int32_t state_size, int32_t n_seqs, uint32_t n_rs, uint32_t rs_head,
                                          uint32_t rs_size, int32_t rs_zero,
                                          const get_state_rows_fn & get_state_rows) const {
    (void) rs_size;
    // Views the state tensor as one row per cell, so that cells can be gathered, cleared and
    // written back by row number.
    dade_tensor * states = dade_reshape_2d(ctx0, s, state_size, s->ne[1]);

    // the slot to clear is zeroed before it is read; a graph serves one
    // slot (its reuse checks it), so without one it has no fill node, which
    // would cost every thread a barrier for nothing
    if (rs_zero >= 0) {
        dade_tensor * zero = dade_view_1d(ctx0, states, state_size, (size_t) rs_zero * states->nb[1]);
        // The fill shares only memory with the gather below and is not one of its sources, so
        // adding it to the graph first is what puts it ahead of the read.
        dade_build_forward_expand(gf, dade_fill_inplace(ctx0, zero, 0.0f));
    }

    // The gather makes a copy, so the rows it holds stay intact when cells of the same tensor are
    // overwritten later.
    dade_tensor * rows = dade_get_rows(ctx0, states, state_copy);
    // With a callback, the caller's own operation reads the states of the active sequences.
    // Without one, they are the first n_seqs rows of the gather.
    dade_tensor * out  = get_state_rows ? get_state_rows(ctx0, states, state_copy_main)
                                        : dade_view_2d(ctx0, rows, state_size, n_seqs, rows->nb[1], 0);
    // Added before the copy-back, so that a callback reading the states directly does so before
    // cells are overwritten.
    dade_build_forward_expand(gf, out);

    // the states of slots the micro-batch does not update go back at once
    if ((int64_t) n_rs > n_seqs) {
        // m tells which index list was gathered. With n_rs 5 and n_seqs 2, the full list gives m 5
        // and a source start of row 2; the list without entry 0 gives m 4 and a start of row 1.
        // Both starts stand for entry 2 of s_copy, and 3 rows follow.
        const int64_t m   = state_copy->ne[0];
        const int64_t n_x = (int64_t) n_rs - n_seqs;
        dade_tensor * src = dade_view_2d(ctx0, rows, state_size, n_x, rows->nb[1], (size_t) (m + n_seqs - (int64_t) n_rs) * rows->nb[1]);
        // The target begins right after the cells of the active sequences, at rs_head + n_seqs.
        // Those cells themselves are left for the layer to store.
        dade_tensor * dst = dade_view_2d(ctx0, states, state_size, n_x, states->nb[1],
                                         (size_t) (rs_head + n_seqs) * states->nb[1]);
        dade_build_forward_expand(gf, dade_cpy(ctx0, src, dst));
    }
    return out;
}

dade_tensor * llm_graph_context::build_rs(llm_graph_input_rs * inp, dade_tensor * s, int32_t state_size,
                                          int32_t n_seqs, const get_state_rows_fn & get_state_rows) const {
    const auto * ctx = inp->mctx;
    // A callback fetches the active states through s_copy_main, so the gather can use the shorter
    // list. With one sequence it then holds just the rows to copy back and never duplicates the
    // active state.
    return build_rs(s, get_state_rows ? inp->s_copy_extra : inp->s_copy, inp->s_copy_main, state_size, n_seqs,
                    ctx->get_n_rs(), ctx->get_head(), ctx->get_size(), ctx->get_rs_z(), get_state_rows);
}

void llm_graph_context::build_conv_state_store(llm_graph_input_rs * inp, dade_tensor * conv_states_all,
                                               dade_tensor * conv_x, int64_t n_keep, uint64_t byte_offset) const {
    const auto *  ctx  = inp->mctx;
    // conv_x holds the n_keep old columns followed by the new ones, so c counts the new ones: 10
    // columns with n_keep 3 give c 7.
    const int64_t c    = conv_x->ne[0] - n_keep;
    const size_t  row  = conv_states_all->nb[1];
    const size_t  el   = dade_element_size(conv_x);
    // Byte position of this state inside the first active cell; byte_offset allows a cell to hold
    // other data before it.
    const size_t  base = byte_offset + row * ctx->get_head();

    if (cparams.n_rs_seq == 0) {
        // Without rollback only the final state matters: the last n_keep columns, which start at
        // column c. For 10 columns and n_keep 3 these are columns 7 to 9.
        dade_tensor * src = dade_view_3d(ctx0, conv_x, n_keep, conv_x->ne[1], conv_x->ne[2], conv_x->nb[1],
                                         conv_x->nb[2], (size_t) c * el);
        dade_tensor * dst = dade_view_2d(ctx0, conv_states_all, n_keep * conv_x->ne[1], conv_x->ne[2], row, base);
        dade_build_forward_expand(gf, dade_cpy(ctx0, src, dst));
        return;
    }

    // rollback keeps the states after each of the last k new columns, the
    // newest in plane 0
    const int64_t k = (int64_t) cparams.n_rs_seq + 1;
    // A short micro-batch has fewer new states than planes. The planes from w upwards are then not
    // written by this store.
    const int64_t w = std::min(k, c);

    // Counts down from n_rs_seq to 0: with n_rs_seq 3 the values are 3, 2, 1, 0. The range is made
    // in floats and cast because the row write takes integer indices.
    dade_tensor * slots = dade_cast(ctx0, dade_scale_bias(ctx0, dade_arange(ctx0, 0.0f, (float) k, 1.0f), -1.0f,
                                                          (float) cparams.n_rs_seq),
                                    DADE_TYPE_I32);
    cb(slots, "s_slot_rev", -1);
    // Keeps the last w entries, so the list still ends in plane 0. With k 4 and w 2 it becomes 1,
    // 0.
    slots = dade_view_1d(ctx0, slots, w, (size_t) (k - w) * slots->nb[0]);

    // A stride of one element between windows makes them overlap, each one column further on. The
    // state after j new columns starts at column j, so with c 2 and w 2 the windows start at
    // columns 1 and 2. They go to planes 1 and 0, and no data is copied to form them.
    dade_tensor * windows = dade_view_4d(ctx0, conv_x, n_keep, w, conv_x->ne[1], conv_x->ne[2], el, conv_x->nb[1],
                                         conv_x->nb[2], (size_t) (c - w + 1) * el);
    // Planes lie a full set of cells apart (get_size rows), while sequences lie one row apart
    // within a plane. The state tensor thus needs k times get_size rows. The channel stride uses
    // the element size of conv_x, so both tensors must have elements of the same size.
    dade_tensor * dst = dade_view_4d(ctx0, conv_states_all, n_keep, k, conv_x->ne[1], conv_x->ne[2],
                                     (size_t) ctx->get_size() * row, (size_t) n_keep * el, row, base);
    dade_build_forward_expand(gf, dade_set_rows(ctx0, dst, windows, slots));
}

dade_tensor * llm_graph_context::build_rwkv_token_shift_load(llm_graph_input_rs * inp, const rodiv_ubatch & ub,
                                                             int il) const {
    const auto * ctx    = inp->mctx;
    const int64_t n_seqs = ub.n_seqs;
    // No row callback is given, so the states come from the plain gather, which also copies back
    // the cells this micro-batch does not update.
    dade_tensor * states = build_rs(ctx->get_r_l(il), inp->s_copy, inp->s_copy_main, (int32_t) hparams.n_embd_r(),
                                    (int32_t) n_seqs, ctx->get_n_rs(), ctx->get_head(), ctx->get_size(),
                                    ctx->get_rs_z());
    // The reshape holds only if n_embd_r equals n_embd times token_shift_count, so that a cell
    // contains the shift states and nothing else.
    return dade_reshape_3d(ctx0, states, hparams.n_embd, hparams.token_shift_count, n_seqs);
}

dade_tensor * llm_graph_context::build_rwkv_token_shift_store(dade_tensor * token_shift, const rodiv_ubatch & ub,
                                                              int il) const {
    // Takes the context from the graph, not from an input as the load does, so the graph's memory
    // must itself be recurrent.
    const auto *  ctx    = static_cast<const rodiv_memory_recurrent_context *>(mctx);
    const int64_t n_seqs = ub.n_seqs;
    const int64_t n      = hparams.n_embd * hparams.token_shift_count * n_seqs;
    dade_tensor * r      = ctx->get_r_l(il);
    dade_tensor * src    = dade_view_1d(ctx0, token_shift, n, 0);
    // Covers whole cells from head onwards, in the order of the sequences. Its element count must
    // match that of src, which again needs n_embd_r to equal n_embd times token_shift_count.
    dade_tensor * dst    = dade_view_1d(ctx0, r, (int64_t) hparams.n_embd_r() * n_seqs,
                                        (size_t) ctx->get_head() * hparams.n_embd_r() * dade_element_size(r));
    // The copy is only returned, not added to the graph; the caller must expand it, or the new
    // state is never stored.
    return dade_cpy(ctx0, src, dst);
}

// -- hybrid inputs --

namespace {

// The context is passed in because the hybrid inputs rebind only their own mctx on reuse, not the
// one inside inp_rs.
void fill_rs_part(llm_graph_input_rs * inp_rs, const rodiv_memory_recurrent_context * recr) {
    if (inp_rs->s_copy && rodiv_tensor_allocated(inp_rs->s_copy)) {
        DADE_ASSERT(dade_backend_buffer_is_host(inp_rs->s_copy->buffer));
        rodiv_fill_s_copy(inp_rs->s_copy, recr);
    }
}

void fill_cache_part(const rodiv_kv_cache_context * c, dade_tensor * k_idxs, dade_tensor * v_idxs,
                     const llm_attn_mask & mask, const rodiv_ubatch * ub, bool causal) {
    // Indices and mask are tested separately, since either can be without memory in a given graph.
    // Value indices are filled only together with key indices.
    if (rodiv_tensor_allocated(k_idxs)) {
        c->set_input_k_idxs(k_idxs, *ub);
        if (v_idxs) {
            c->set_input_v_idxs(v_idxs, *ub);
        }
    }
    if (rodiv_tensor_allocated(mask.raw)) {
        set_input_attn_mask(c, mask, ub, causal);
    }
}

bool kidx_ok(const dade_tensor * k_idxs, const rodiv_ubatch & ub) {
    // Indices without memory are not filled, so their length cannot rule out reuse. Otherwise
    // there must be one index per token.
    return !rodiv_tensor_allocated(k_idxs) || k_idxs->ne[0] == ub.n_tokens;
}

}  // namespace

void llm_graph_input_mem_hybrid::set_input(const rodiv_ubatch * ubatch) {
    const rodiv_kv_cache_context * attn = mctx->get_attn();
    // Value indices and mask are filled in the same branch, so the key indices decide for the
    // whole attention half.
    if (rodiv_tensor_allocated(inp_attn->self_k_idxs)) {
        attn->set_input_k_idxs(inp_attn->self_k_idxs, *ubatch);
        attn->set_input_v_idxs(inp_attn->self_v_idxs, *ubatch);
        if (rodiv_tensor_allocated(inp_attn->self_lsa_slots)) {
            attn->set_input_lsa_slots(inp_attn->self_lsa_slots, *ubatch);
        }
        set_input_attn_mask(attn, inp_attn->self_attn_mask, ubatch, cparams.causal_attn);
    }
    fill_rs_part(inp_rs.get(), mctx->get_recr());
}

bool llm_graph_input_mem_hybrid::can_reuse(const llm_graph_params & params) {
    mctx = static_cast<const rodiv_memory_hybrid_context *>(params.mctx);
    const rodiv_ubatch & ub = params.ubatch;
    bool res = inp_attn->self_k_idxs->ne[0] == ub.n_tokens;
    // The call stands before "&& res", so each check runs even when an earlier one has failed.
    // Keep that order if a check also updates state.
    res      = can_reuse_attn_mask(inp_attn->self_attn_mask, mctx->get_attn(), ub, cparams) && res;
    res      = inp_rs->can_reuse_rs(mctx->get_recr(), ub) && res;
    return res;
}

void llm_graph_input_mem_hybrid_k::set_input(const rodiv_ubatch * ubatch) {
    const rodiv_kv_cache_context * attn = mctx->get_attn();
    // This variant has key indices but no value indices, and it fills the keys without testing for
    // memory.
    attn->set_input_k_idxs(inp_attn->self_k_idxs, *ubatch);
    if (rodiv_tensor_allocated(inp_attn->self_attn_mask.raw)) {
        set_input_attn_mask(attn, inp_attn->self_attn_mask, ubatch, cparams.causal_attn);
    }
    if (inp_rs->s_copy) {
        DADE_ASSERT(dade_backend_buffer_is_host(inp_rs->s_copy->buffer));
        rodiv_fill_s_copy(inp_rs->s_copy, mctx->get_recr());
    }
}

bool llm_graph_input_mem_hybrid_k::can_reuse(const llm_graph_params & params) {
    mctx = static_cast<const rodiv_memory_hybrid_context *>(params.mctx);
    const rodiv_ubatch & ub = params.ubatch;
    // The rules are those of llm_graph_input_mem_hybrid, as value indices play no part there
    // either.
    bool res = inp_attn->self_k_idxs->ne[0] == ub.n_tokens;
    res      = can_reuse_attn_mask(inp_attn->self_attn_mask, mctx->get_attn(), ub, cparams) && res;
    res      = inp_rs->can_reuse_rs(mctx->get_recr(), ub) && res;
    return res;
}

void llm_graph_input_mem_hybrid_iswa::set_input(const rodiv_ubatch * ubatch) {
    const auto * attn = mctx->get_attn();
    // The base and window caches have their own cells, so each gets its own indices and mask from
    // its own context, though both describe the same tokens.
    fill_cache_part(attn->get_base(), inp_attn->self_k_idxs, inp_attn->self_v_idxs, inp_attn->self_attn_mask, ubatch,
                    cparams.causal_attn);
    fill_cache_part(attn->get_swa(), inp_attn->self_k_idxs_swa, inp_attn->self_v_idxs_swa,
                    inp_attn->self_attn_mask_swa, ubatch, cparams.causal_attn);
    fill_rs_part(inp_rs.get(), mctx->get_recr());
}

bool llm_graph_input_mem_hybrid_iswa::can_reuse(const llm_graph_params & params) {
    mctx = static_cast<const rodiv_memory_hybrid_iswa_context *>(params.mctx);
    const rodiv_ubatch & ub   = params.ubatch;
    const auto *         attn = mctx->get_attn();
    bool res = kidx_ok(inp_attn->self_k_idxs, ub);
    // Each mask is checked against its own cache, because the two can differ in cell count.
    res      = can_reuse_attn_mask(inp_attn->self_attn_mask, attn->get_base(), ub, cparams) && res;
    res      = kidx_ok(inp_attn->self_k_idxs_swa, ub) && res;
    res      = can_reuse_attn_mask(inp_attn->self_attn_mask_swa, attn->get_swa(), ub, cparams) && res;
    res      = inp_rs->can_reuse_rs(mctx->get_recr(), ub) && res;
    return res;
}

void llm_graph_input_mem_hybrid_iswa_rel::set_input(const rodiv_ubatch * ubatch) {
    const auto * attn = mctx->get_attn();
    fill_cache_part(attn->get_base(), inp_attn->self_k_idxs, inp_attn->self_v_idxs, inp_attn->self_attn_mask, ubatch,
                    cparams.causal_attn);
    if (rodiv_tensor_allocated(rel_pos)) {
        // Each table is filled by the cache whose cells it describes, with the maximum stored for
        // that cache when the graph was built.
        attn->get_base()->set_input_relative_pos(rel_pos, *ubatch, rel_pos_max);
    }
    fill_cache_part(attn->get_swa(), inp_attn->self_k_idxs_swa, inp_attn->self_v_idxs_swa,
                    inp_attn->self_attn_mask_swa, ubatch, cparams.causal_attn);
    if (rodiv_tensor_allocated(rel_pos_swa)) {
        attn->get_swa()->set_input_relative_pos(rel_pos_swa, *ubatch, rel_pos_max_swa);
    }
    fill_rs_part(inp_rs.get(), mctx->get_recr());
}

bool llm_graph_input_mem_hybrid_iswa_rel::can_reuse(const llm_graph_params & params) {
    mctx = static_cast<const rodiv_memory_hybrid_iswa_context *>(params.mctx);
    const rodiv_ubatch & ub   = params.ubatch;
    const auto *         attn = mctx->get_attn();
    // A unified cache is one stream for all sequences; otherwise each distinct sequence has its
    // own.
    const int64_t        ns   = cparams.kv_unified ? 1 : (int64_t) ub.n_seqs_unq;
    // Plain masks are compared by shape alone: 8 tokens of 2 distinct sequences in a split cache
    // need [n_kv, 4, 1, 2], in a unified one [n_kv, 8, 1, 1].
    auto plain = [&](const dade_tensor * m, const rodiv_kv_cache_context * c) {
        return m->ne[0] == c->get_n_kv() && m->ne[1] == ub.n_tokens / ns && m->ne[2] == 1 && m->ne[3] == ns;
    };
    bool res = kidx_ok(inp_attn->self_k_idxs, ub) && kidx_ok(inp_attn->self_k_idxs_swa, ub);
    res = res && plain(inp_attn->self_attn_mask.raw, attn->get_base()) &&
          plain(inp_attn->self_attn_mask_swa.raw, attn->get_swa());
    // The position tables are not split by stream: they keep one row for every token of the
    // micro-batch, whatever ns is.
    res = res && rel_pos->ne[0] == attn->get_base()->get_n_kv() && rel_pos->ne[1] == ub.n_tokens &&
          rel_pos_swa->ne[0] == attn->get_swa()->get_n_kv() && rel_pos_swa->ne[1] == ub.n_tokens;
    res = inp_rs->can_reuse_rs(mctx->get_recr(), ub) && res;
    return res;
}

llm_graph_input_mem_hybrid * llm_graph_context::build_inp_mem_hybrid() const {
    const auto * ctx = static_cast<const rodiv_memory_hybrid_context *>(mctx);
    // Each half is built from its own part of the hybrid context. Only the combined input is
    // registered with the graph, and it owns both halves.
    auto rs   = build_rs_inp_impl(ctx0, ubatch, ctx->get_recr());
    auto attn = build_attn_inp_kv_impl(ctx0, ubatch, hparams, cparams, ctx->get_attn());
    return add_input(std::make_unique<llm_graph_input_mem_hybrid>(cparams, std::move(attn), std::move(rs), ctx));
}

llm_graph_input_mem_hybrid_k * llm_graph_context::build_inp_mem_hybrid_k() const {
    const auto * ctx = static_cast<const rodiv_memory_hybrid_context *>(mctx);
    auto rs   = build_rs_inp_impl(ctx0, ubatch, ctx->get_recr());
    // Differs from build_inp_mem_hybrid only in the attention half, which is the key-only input.
    auto attn = build_attn_inp_k_impl(ctx0, ubatch, hparams, cparams, ctx->get_attn());
    return add_input(std::make_unique<llm_graph_input_mem_hybrid_k>(cparams, std::move(attn), std::move(rs), ctx));
}

llm_graph_input_mem_hybrid_iswa * llm_graph_context::build_inp_mem_hybrid_iswa() const {
    const auto * ctx = static_cast<const rodiv_memory_hybrid_iswa_context *>(mctx);
    auto rs   = build_rs_inp_impl(ctx0, ubatch, ctx->get_recr());
    // The last argument permits masks in the rows form, which the relative-position variant below
    // must exclude.
    auto attn = build_attn_inp_kv_iswa_impl(ctx0, ubatch, hparams, cparams, ctx->get_attn(), false);
    return add_input(std::make_unique<llm_graph_input_mem_hybrid_iswa>(cparams, std::move(attn), std::move(rs), ctx));
}

llm_graph_input_mem_hybrid_iswa_rel * llm_graph_context::build_inp_mem_hybrid_iswa_rel(uint32_t rel_pos_max,
                                                                                      uint32_t rel_pos_max_swa) const {
    const auto * ctx = static_cast<const rodiv_memory_hybrid_iswa_context *>(mctx);
    auto rs   = build_rs_inp_impl(ctx0, ubatch, ctx->get_recr());
    // Plain masks are required here: build_attn asserts that the mask has no rows, and can_reuse
    // compares the shapes of the raw masks.
    auto attn = build_attn_inp_kv_iswa_impl(ctx0, ubatch, hparams, cparams, ctx->get_attn(), true);
    auto inp  = std::make_unique<llm_graph_input_mem_hybrid_iswa_rel>(cparams, std::move(attn), std::move(rs), ctx);
    // One entry for each pair of cell and token, sized by the cell count of the cache it belongs
    // to; can_reuse checks both dimensions.
    inp->rel_pos = dade_new_tensor_2d(ctx0, DADE_TYPE_I32, ctx->get_attn()->get_base()->get_n_kv(), n_tokens);
    dade_set_input(inp->rel_pos);
    dade_set_name(inp->rel_pos, "attn_inp_rel_pos");
    inp->rel_pos_swa = dade_new_tensor_2d(ctx0, DADE_TYPE_I32, ctx->get_attn()->get_swa()->get_n_kv(), n_tokens);
    dade_set_input(inp->rel_pos_swa);
    dade_set_name(inp->rel_pos_swa, "attn_inp_rel_pos_swa");
    inp->rel_pos_max     = rel_pos_max;
    inp->rel_pos_max_swa = rel_pos_max_swa;
    return add_input(std::move(inp));
}

dade_tensor * llm_graph_context::build_attn(llm_graph_input_mem_hybrid_iswa_rel * inp, dade_tensor * wo,
                                            dade_tensor * wo_b, dade_tensor * wo_s, dade_tensor * q_cur,
                                            dade_tensor * k_cur, dade_tensor * v_cur, dade_tensor * rel_bias,
                                            dade_tensor * sinks, float kq_scale, int il) const {
    llm_graph_input_attn_kv_iswa * attn = inp->inp_attn.get();
    // The layer type selects the mask, so rel_bias must have been made from the position table of
    // the same cache.
    const llm_attn_mask & attn_mask = hparams.is_swa((uint32_t) il) ? attn->self_attn_mask_swa : attn->self_attn_mask;
    DADE_ASSERT(attn_mask.rows == nullptr);
    // The bias joins the scores before their scale, so it is given as
    // bias / kq_scale; it stays f32 there, where flash attention's f16 mask
    // would round a bias of a few units by 1e-3 (and the attention output
    // with it), so this attention never takes the flash path.
    dade_tensor * kq_b = dade_scale(ctx0, rel_bias, 1.0f / kq_scale);
    cb(kq_b, "kq_b_rel_pos", il);
    // The implementation multiplies the sum by kq_scale, which restores the bias. With a scale of
    // 0.125 and a bias of 2, kq_b is 16, and (score + 16) * 0.125 equals score * 0.125 + 2. The
    // scale must therefore not be 0.
    return build_attn_iswa_impl(attn, attn_mask, wo, wo_b, wo_s, q_cur, k_cur, v_cur, kq_b, sinks, nullptr, kq_scale,
                                il);
}
