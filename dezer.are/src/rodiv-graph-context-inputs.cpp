// Inputs of the graph-building context for graphs other than the plain
// decoder: hidden state rows that continue a previous pass, the encoder's
// output for cross attention, and the relative-position buckets of
// encoder-decoder models. The decoder's buckets are filled by the key/value
// cache, which knows the positions of its cells.
#include "rodiv-graph-context.h"

#include "rodiv-cross.h"
#include "rodiv-kv-cache.h"

#include <cstring>

// ---------------------------------------------------------------------------
// Builders
// ---------------------------------------------------------------------------

dade_tensor * llm_graph_context::build_inp_embd_state(llm_graph_input_embd_h * embd_h, int64_t n_embd_state) const {
    // Rows named by the batch are taken straight from the tensor that the result's parameters
    // hold, so just one index per token is uploaded instead of a whole state vector. The source
    // must exist and be n_embd_state wide.
    if (ubatch.data && !ubatch.data->embd_state_row.empty()) {
        dade_tensor * h_nextn_src = res->get_params_h_nextn_src();
        DADE_ASSERT(h_nextn_src != nullptr && h_nextn_src->ne[0] == n_embd_state);
        embd_h->state_rows = dade_new_tensor_1d(ctx0, DADE_TYPE_I32, n_tokens);
        dade_set_input(embd_h->state_rows);
        dade_set_name(embd_h->state_rows, "mtp_h_rows");
        return dade_get_rows(ctx0, h_nextn_src, embd_h->state_rows);
    }
    // Without row indices the states come from the batch itself, one column of n_embd_state floats
    // per token. This tensor is returned but not stored in embd_h, whose set_input and can_reuse
    // read their own h field, so the caller has to put it there.
    dade_tensor * h = dade_new_tensor_2d(ctx0, DADE_TYPE_F32, n_embd_state, n_tokens);
    dade_set_input(h);
    dade_set_name(h, "mtp_h_input");
    return h;
}

dade_tensor * llm_graph_context::build_inp_cross_embd() const {
    auto inp = std::make_unique<llm_graph_input_cross_embd>(cross);
    // before the first encoder pass the width and length are the model's
    const bool    has_enc = cross && !cross->v_embd.empty();
    const int64_t n_embd_enc = has_enc ? cross->n_embd : int64_t(hparams.n_embd_inp_v());
    const int64_t n_enc      = has_enc ? cross->n_enc : int64_t(hparams.n_ctx_train);
    dade_tensor * t          = dade_new_tensor_2d(ctx0, DADE_TYPE_F32, n_embd_enc, n_enc);
    dade_set_input(t);
    dade_set_name(t, "cross_embd");
    // The input keeps a plain pointer to the graph's tensor and must be given it before ownership
    // moves to the result.
    inp->cross_embd = t;
    res->add_input(std::move(inp));
    return t;
}

dade_tensor * llm_graph_context::build_inp_pos_bucket_enc() const {
    auto          inp = std::make_unique<llm_graph_input_pos_bucket>(hparams.n_rel_attn_bkts);
    // The encoder sees its whole input at once, so the buckets are a square of tokens by tokens;
    // the decoder's below are cells by tokens.
    dade_tensor * t   = dade_new_tensor_2d(ctx0, DADE_TYPE_I32, n_tokens, n_tokens);
    dade_set_input(t);
    dade_set_name(t, "pos_bucket_enc");
    inp->pos_bucket = t;
    res->add_input(std::move(inp));
    return t;
}

dade_tensor * llm_graph_context::build_inp_pos_bucket_dec() const {
    // The cast gives null for any other kind of memory, and the assertion then stops the build.
    const auto * kv = dynamic_cast<const rodiv_kv_cache_context *>(mctx);
    DADE_ASSERT(kv != nullptr && "the decoder's position buckets need a key/value cache");
    auto          inp = std::make_unique<llm_graph_input_pos_bucket_kv>(kv);
    dade_tensor * t   = dade_new_tensor_2d(ctx0, DADE_TYPE_I32, kv->get_n_kv(), n_tokens);
    dade_set_input(t);
    dade_set_name(t, "pos_bucket_dec");
    inp->pos_bucket = t;
    res->add_input(std::move(inp));
    return t;
}

// ---------------------------------------------------------------------------
// Inputs
// ---------------------------------------------------------------------------

void llm_graph_input_pos_bucket_kv::set_input(const rodiv_ubatch * ubatch) {
    if (pos_bucket) {
        mctx->set_input_pos_bucket(pos_bucket, *ubatch);
    }
}

void llm_graph_input_embd_h::set_input(const rodiv_ubatch * ubatch) {
    DADE_ASSERT(!(*ubatch).is_mixed() && "mixed token/embd ubatch is not supported here");
    const int64_t n_tokens = ubatch->n_tokens;
    // One of tokens or embd is filled, by what the micro-batch carries. The sizes are checked
    // first because the byte count comes from the batch, not from the tensor.
    if (ubatch->token) {
        DADE_ASSERT(tokens != nullptr && tokens->ne[0] == n_tokens);
        dade_backend_tensor_set(tokens, ubatch->token, 0, sizeof(int32_t) * size_t(n_tokens));
    } else {
        DADE_ASSERT(ubatch->embd);
        DADE_ASSERT(n_embd == embd->ne[0]);
        dade_backend_tensor_set(embd, ubatch->embd, 0, sizeof(float) * size_t(n_embd * n_tokens));
    }
    // Which branch runs was fixed when the graph was built: a graph with state_rows needs indices
    // in every micro-batch it serves, one without needs embd_state.
    if (state_rows) {
        DADE_ASSERT(ubatch->data && ubatch->data->embd_state_row.size() == (size_t) n_tokens);
        dade_backend_tensor_set(state_rows, ubatch->data->embd_state_row.data(), 0, sizeof(int32_t) * size_t(n_tokens));
    } else {
        DADE_ASSERT(ubatch->embd_state && "this graph requires a state embedding, see rodiv_batch_ext_set_embd_state()");
        DADE_ASSERT(n_embd_state == h->ne[0]);
        dade_backend_tensor_set(h, ubatch->embd_state, 0, sizeof(float) * size_t(n_embd_state * n_tokens));
    }
}

// A graph fits when each input the new micro-batch brings has a tensor for the same token count. A
// graph built for 32 tokens is refused for 31, as its tensors are fixed in size.
bool llm_graph_input_embd_h::can_reuse(const llm_graph_params & params) {
    const rodiv_ubatch & ub       = params.ubatch;
    const int64_t        n_tokens = ub.n_tokens;
    bool                 ok       = true;
    if (ub.token) {
        ok &= tokens && tokens->ne[0] == n_tokens;
    }
    if (ub.embd) {
        ok &= embd && embd->ne[1] == n_tokens;
    }
    if (ub.embd_state) {
        ok &= h && h->ne[1] == n_tokens;
    }
    const bool has_rows = ub.data && !ub.data->embd_state_row.empty();
    // Row-indexed and uploaded states lead to different nodes, so the two kinds must agree in both
    // directions, not just when rows are present.
    ok &= (state_rows != nullptr) == has_rows;
    if (state_rows) {
        ok &= state_rows->ne[0] == n_tokens;
    }
    return ok;
}

void llm_graph_input_cross_embd::set_input(const rodiv_ubatch * ubatch) {
    (void) ubatch;
    // With no encoder output yet there is nothing to upload, and the tensor is left as it is.
    if (!cross || cross->v_embd.empty()) {
        return;
    }
    // a state that changed size since the build would be read past its end
    DADE_ASSERT(cross->v_embd.size() >= size_t(dade_nelements(cross_embd)));
    dade_backend_tensor_set(cross_embd, cross->v_embd.data(), 0, dade_nbytes(cross_embd));
}
