// The Mamba mixers over the recurrent memory. Every projection product is
// split into views (x, z, B, C, dt) rather than copied; the scan reads each
// sequence's input state straight from the layer's state matrix through the
// memory's cell indices, and its one result holds the outputs followed by
// the new states (with rollback, one block per kept token), so the
// write-back is a plain copy of a view.
#include "models/mamba-base.h"

#include "rodiv-graph-mem.h"
#include "rodiv-memory-ext.h"
#include "rodiv-model-loader.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <algorithm>
#include <stdexcept>

// These routines read and check the state-space sizes, then build one Mamba or Mamba-2 layer over
// recurrent memory. A layer fetches the convolution columns and scan states of its sequences,
// joins the old columns to the new tokens, convolves, scans, gates the result and projects it
// back. Two state matrices are shared with the memory: one holds the last convolution inputs, the
// other the scan states. The store helpers add the write-backs to the graph, starting at the
// memory's head cell. The size checks must have passed before a layer is built, because shapes and
// divisions depend on them.
void rodiv_load_mamba_keys(rodiv_model_loader & ml, rodiv_hparams & hp, const char * arch, bool mamba2) {
    ml.get_key(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
    ml.get_key(LLM_KV_SSM_INNER_SIZE, hp.ssm_d_inner);
    ml.get_key(LLM_KV_SSM_STATE_SIZE, hp.ssm_d_state);
    ml.get_key(LLM_KV_SSM_TIME_STEP_RANK, hp.ssm_dt_rank);
    if (mamba2) {
        ml.get_key(LLM_KV_SSM_GROUP_COUNT, hp.ssm_n_group);
    } else {
        ml.get_key(LLM_KV_SSM_DT_B_C_RMS, hp.ssm_dt_b_c_rms, false);
    }
    rodiv_check_mamba_sizes(hp, arch, mamba2);
}

// This only reads hp, so it can also check sizes that were not filled by rodiv_load_mamba_keys.
// The order matters: both divisors are tested for 0 before the remainders are taken.
void rodiv_check_mamba_sizes(const rodiv_hparams & hp, const char * arch, bool mamba2) {
    // The layers keep d_conv - 1 earlier columns per sequence. A kernel of 1 keeps none, while 0
    // would give a negative count.
    if (hp.ssm_d_conv == 0) {
        throw std::runtime_error(format("%s: ssm.conv_kernel must be at least 1, not 0", arch));
    }
    if (hp.ssm_dt_rank == 0) {
        throw std::runtime_error(format("%s: ssm.time_step_rank must be greater than 0", arch));
    }
    if (!mamba2) {
        return;
    }
    if (hp.ssm_n_group == 0) {
        throw std::runtime_error(format("%s: ssm.group_count must be greater than 0", arch));
    }
    // In Mamba-2 the time step rank is the number of heads, so this makes the head size a whole
    // number: 1536 over 24 heads gives 64.
    if (hp.ssm_d_inner % hp.ssm_dt_rank != 0) {
        throw std::runtime_error(format("%s: ssm.inner_size (%u) must be a multiple of ssm.time_step_rank (%u)", arch,
                                        hp.ssm_d_inner, hp.ssm_dt_rank));
    }
    if (hp.ssm_d_inner % hp.ssm_n_group != 0) {
        throw std::runtime_error(format("%s: ssm.inner_size (%u) must be a multiple of ssm.group_count (%u)", arch,
                                        hp.ssm_d_inner, hp.ssm_n_group));
    }
}

// Keeps the last kernel - 1 time columns of conv_x, which the next micro-batch puts in front of
// its own tokens. With kernel 4 and 2 new tokens, conv_x has 3 + 2 = 5 columns and the view starts
// at 5 - 3 = 2, so one old column and both new ones are kept. Short batches therefore still leave
// a full history.
void llm_build_mamba_base::store_conv_columns(llm_graph_input_rs * inp, dade_tensor * conv_states_all,
                                              dade_tensor * conv_x, int64_t kernel) const {
    const int64_t channels = conv_x->ne[1], n_seqs = conv_x->ne[2];
    const size_t  cel      = dade_element_size(conv_x);
    dade_tensor * last     = dade_view_3d(ctx0, conv_x, kernel - 1, channels, n_seqs, conv_x->nb[1], conv_x->nb[2],
                                          size_t(conv_x->ne[0] - (kernel - 1)) * cel);
    // The destination is one unbroken run from the head cell over n_seqs rows, which requires each
    // row of the state matrix to hold exactly (kernel - 1) * channels values.
    dade_tensor * dst      = dade_view_1d(ctx0, conv_states_all, (kernel - 1) * channels * n_seqs,
                                          size_t(inp->mctx->get_head()) * conv_states_all->nb[1]);
    // No later node reads this copy, so it has to be added to the graph explicitly or the state
    // would not be updated. The same holds for the two store functions below.
    dade_build_forward_expand(gf, dade_cpy(ctx0, last, dst));
}

// Copies the final states out of the scan result y, where they follow the outputs, to n_seqs
// consecutive rows from the head cell. out_bytes is the size of the outputs and must be exact, or
// output values would land in the state.
void llm_build_mamba_base::store_scan_states(llm_graph_input_rs * inp, dade_tensor * ssm_states_all, dade_tensor * y,
                                             size_t out_bytes, int64_t n_seqs) const {
    const int64_t n   = ssm_states_all->ne[0] * n_seqs;
    dade_tensor * src = dade_view_1d(ctx0, y, n, out_bytes);
    dade_tensor * dst = dade_view_1d(ctx0, ssm_states_all, n, size_t(inp->mctx->get_head()) * ssm_states_all->nb[1]);
    dade_build_forward_expand(gf, dade_cpy(ctx0, src, dst));
}

// Writes several recent states per sequence so that the memory can step back by tokens. The number
// written is the smaller of n_rs_seq + 1 and the tokens per sequence: with n_rs_seq 3, a batch of
// 10 tokens writes 4 snapshots and a batch of 2 writes 2.
void llm_build_mamba_base::store_scan_snapshots(llm_graph_input_rs * inp, dade_tensor * ssm_states_all,
                                                dade_tensor * y, size_t out_bytes, int64_t n_seqs,
                                                int64_t n_seq_tokens) const {
    // snapshot k (the state k tokens before the last) goes to slot k of the
    // cell; slots the micro-batch did not reach keep their states
    const int64_t m   = std::min(int64_t(cparams.n_rs_seq) + 1, n_seq_tokens);
    const int64_t n_s = ssm_states_all->ne[0];
    const size_t  yel = dade_element_size(y);
    const size_t  row = ssm_states_all->nb[1];
    const size_t  at  = size_t(inp->mctx->get_head()) * row;
    // one slot is one contiguous run, which every thread shares; more slots
    // are rows of rows, which the copy shares out by row
    dade_tensor * src = m == 1 ? dade_view_1d(ctx0, y, n_s * n_seqs, out_bytes)
                               : dade_view_3d(ctx0, y, n_s, n_seqs, m, size_t(n_s) * yel, size_t(n_s * n_seqs) * yel,
                                              out_bytes);
    // Slots lie a whole memory apart: slot k of cell c is row c + k * size. With size 8 and head
    // 2, the snapshots of one sequence go to rows 2, 10 and 18. In y they are packed one after
    // another, hence the different outer strides.
    dade_tensor * dst = m == 1 ? dade_view_1d(ctx0, ssm_states_all, n_s * n_seqs, at)
                               : dade_view_3d(ctx0, ssm_states_all, n_s, n_seqs, m, row,
                                              size_t(inp->mctx->get_size()) * row, at);
    dade_build_forward_expand(gf, dade_cpy(ctx0, src, dst));
}

// Builds one Mamba layer and returns one output column per token, flattened over the sequences.
// Tokens are handled as n_seqs runs of equal length, and both states are written back while the
// layer is built.
dade_tensor * llm_build_mamba_base::build_mamba_layer(llm_graph_input_rs * inp, dade_tensor * cur,
                                                      const rodiv_ubatch & ub, int il) const {
    const auto *        mctx_r = inp->mctx;
    const rodiv_layer & layer  = model.layers[size_t(il)];

    const int64_t d_conv       = hparams.ssm_d_conv;
    const int64_t d_inner      = hparams.ssm_d_inner;
    const int64_t d_state      = hparams.ssm_d_state;
    const int64_t dt_rank      = hparams.ssm_dt_rank;
    const int64_t n_seqs       = ub.n_seqs;
    const int64_t n_seq_tokens = ub.n_seq_tokens;

    // The reshapes below lay the batch out as tokens by sequences, so 12 tokens must be, for
    // example, 3 sequences of exactly 4.
    RODIV_GRAPH_CHECK(n_seqs != 0);
    RODIV_GRAPH_CHECK(ub.equal_seqs());
    RODIV_GRAPH_CHECK(ub.n_tokens == n_seq_tokens * n_seqs);

    dade_tensor * conv_states_all = mctx_r->get_r_l(il);
    dade_tensor * ssm_states_all  = mctx_r->get_s_l(il);

    // Fetches the earlier columns for this batch's sequences. The reshape fits only if a state row
    // has (d_conv - 1) * d_inner values.
    dade_tensor * conv = build_rs(inp, conv_states_all, int32_t(hparams.n_embd_r()), int32_t(n_seqs));
    conv               = dade_reshape_3d(ctx0, conv, d_conv - 1, d_inner, n_seqs);

    cur               = dade_reshape_3d(ctx0, cur, cur->ne[0], n_seq_tokens, n_seqs);
    dade_tensor * xz  = build_lora_mm(layer.ssm_in, cur, layer.ssm_in_s);
    const size_t  el  = dade_element_size(xz);
    // The input projection is 2 * d_inner wide: the first half runs through convolution and scan,
    // the second is kept aside and gates the result at the end.
    dade_tensor * x   = dade_view_3d(ctx0, xz, d_inner, xz->ne[1], xz->ne[2], xz->nb[1], xz->nb[2], 0);
    dade_tensor * z   = dade_view_3d(ctx0, xz, d_inner, xz->ne[1], xz->ne[2], xz->nb[1], xz->nb[2], size_t(d_inner) * el);

    // Transposing puts time in dimension 0, so the join places the old columns directly before the
    // new tokens.
    dade_tensor * conv_x = dade_concat(ctx0, conv, dade_transpose(ctx0, x), 0);

    // one slot only, whatever rollback keeps for other layers
    store_conv_columns(inp, conv_states_all, conv_x, d_conv);

    // The joined columns serve as left context, so the result is back to one column per new token.
    x = dade_ssm_conv(ctx0, conv_x, layer.ssm_conv1d);
    if (layer.ssm_conv1d_b) {
        x = dade_add(ctx0, x, layer.ssm_conv1d_b);
    }
    x = dade_silu(ctx0, x);

    // Each token's row holds dt, B and C in that order. With dt_rank 48 and d_state 16, B starts
    // at 48 and C at 64 of 80 values.
    dade_tensor * x_db = build_lora_mm(layer.ssm_x, x);
    const size_t  xel  = dade_element_size(x_db);
    dade_tensor * dt   = dade_view_3d(ctx0, x_db, dt_rank, n_seq_tokens, n_seqs, x_db->nb[1], x_db->nb[2], 0);
    dade_tensor * B    = dade_view_4d(ctx0, x_db, d_state, 1, n_seq_tokens, n_seqs, size_t(d_state) * xel,
                                      x_db->nb[1], x_db->nb[2], size_t(dt_rank) * xel);
    dade_tensor * C    = dade_view_4d(ctx0, x_db, d_state, 1, n_seq_tokens, n_seqs, size_t(d_state) * xel,
                                      x_db->nb[1], x_db->nb[2], size_t(dt_rank + d_state) * xel);

    // The norms run when the flag is set or when all three weights are present. Otherwise dt is
    // still a view with gaps between its rows and is packed before the product below.
    if (hparams.ssm_dt_b_c_rms || (layer.ssm_dt_norm && layer.ssm_b_norm && layer.ssm_c_norm)) {
        dt = build_norm(dt, layer.ssm_dt_norm, nullptr, LLM_NORM_RMS, il);
        B  = build_norm(B, layer.ssm_b_norm, nullptr, LLM_NORM_RMS, il);
        C  = build_norm(C, layer.ssm_c_norm, nullptr, LLM_NORM_RMS, il);
    } else {
        dt = dade_cont(ctx0, dt);
    }

    dt = build_lora_mm(layer.ssm_dt, dt);
    dt = dade_add(ctx0, dt, layer.ssm_dt_b);

    // The scan works on heads, so each of the d_inner channels is presented as a head of size 1. B
    // and C likewise carry a group dimension of 1.
    dade_tensor * x4 = dade_reshape_4d(ctx0, x, 1, d_inner, n_seq_tokens, n_seqs);

    dade_tensor * ssm_a = layer.ssm_a;
    // build_rs calls this with the state matrix and the cell indices, so the scan looks up its
    // input states itself. The final 1 asks for one state per sequence, which is all that
    // store_scan_states writes.
    auto get_ssm_rows = [&](dade_context * ctx, dade_tensor * states, dade_tensor * ids) {
        dade_tensor * s = dade_reshape_4d(ctx, states, d_state, 1, d_inner, states->ne[1]);
        return dade_ssm_scan(ctx, s, x4, dt, ssm_a, B, C, ids, 1);
    };
    dade_tensor * y_ssm = build_rs(inp, ssm_states_all, int32_t(hparams.n_embd_s()), int32_t(n_seqs), get_ssm_rows);

    // The outputs have as many values as x4, so its byte size is the offset at which the new
    // states begin.
    store_scan_states(inp, ssm_states_all, y_ssm, dade_nbytes(x4), n_seqs);

    dade_tensor * y = dade_view_3d(ctx0, y_ssm, d_inner, n_seq_tokens, n_seqs, x4->nb[2], x4->nb[3], 0);
    y = dade_add(ctx0, y, dade_mul(ctx0, x, layer.ssm_d));
    // z is a view whose rows are 2 * d_inner apart, so it is packed before it gates y.
    y = dade_swiglu_split(ctx0, dade_cont(ctx0, z), y);

    cur = build_lora_mm(layer.ssm_out, y, layer.ssm_out_s);
    return dade_reshape_2d(ctx0, cur, cur->ne[0], n_seq_tokens * n_seqs);
}

// Builds one Mamba-2 layer. Unlike the layer above, a single projection yields z, x, B, C and dt,
// so B and C pass through the convolution together with x. Channels are grouped into heads that
// share a time step, and the scan can return several states for rollback.
dade_tensor * llm_build_mamba_base::build_mamba2_layer(llm_graph_input_rs * inp, dade_tensor * cur,
                                                       const rodiv_ubatch & ub, int il) const {
    const auto *        mctx_r = inp->mctx;
    const rodiv_layer & layer  = model.layers[size_t(il)];

    const int64_t d_conv       = hparams.ssm_d_conv;
    const int64_t d_inner      = hparams.ssm_d_inner;
    const int64_t d_state      = hparams.ssm_d_state;
    const int64_t n_head       = hparams.ssm_dt_rank;
    const int64_t n_group      = hparams.ssm_n_group;
    const int64_t n_seqs       = ub.n_seqs;
    const int64_t n_seq_tokens = ub.n_seq_tokens;

    RODIV_GRAPH_CHECK(n_seqs != 0);
    RODIV_GRAPH_CHECK(ub.equal_seqs());
    RODIV_GRAPH_CHECK(ub.n_tokens == n_seq_tokens * n_seqs);
    // These repeat the load-time checks next to the divisions that rely on them.
    RODIV_GRAPH_CHECK(n_head != 0 && d_inner % n_head == 0);
    RODIV_GRAPH_CHECK(n_group != 0 && d_inner % n_group == 0);

    // With d_inner 1536, 24 heads, 1 group and d_state 128, head_dim is 64 and conv_dim is 1536 +
    // 2 * 128 = 1792.
    const int64_t head_dim = d_inner / n_head;
    const int64_t conv_dim = d_inner + 2 * n_group * d_state;
    // One state for the latest token and one for each token that can be rolled back.
    const int64_t K        = int64_t(cparams.n_rs_seq) + 1;

    dade_tensor * conv_states_all = mctx_r->get_r_l(il);
    dade_tensor * ssm_states_all  = mctx_r->get_s_l(il);

    dade_tensor * conv = build_rs(inp, conv_states_all, int32_t(hparams.n_embd_r()), int32_t(n_seqs));
    conv               = dade_reshape_3d(ctx0, conv, d_conv - 1, conv_dim, n_seqs);

    cur                  = dade_reshape_3d(ctx0, cur, cur->ne[0], n_seq_tokens, n_seqs);
    // With the sizes above, a row holds z in 0 to 1535, xBC from 1536 and dt from 3328. The three
    // views have to follow this order.
    dade_tensor * zxBCdt = build_lora_mm(layer.ssm_in, cur, layer.ssm_in_s);
    const size_t  el     = dade_element_size(zxBCdt);

    dade_tensor * z   = dade_view_4d(ctx0, zxBCdt, head_dim, n_head, n_seq_tokens, n_seqs, size_t(head_dim) * el,
                                     zxBCdt->nb[1], zxBCdt->nb[2], 0);
    dade_tensor * xBC = dade_view_3d(ctx0, zxBCdt, conv_dim, n_seq_tokens, n_seqs, zxBCdt->nb[1], zxBCdt->nb[2],
                                     size_t(d_inner) * el);
    dade_tensor * dt  = dade_view_3d(ctx0, zxBCdt, n_head, n_seq_tokens, n_seqs, zxBCdt->nb[1], zxBCdt->nb[2],
                                     size_t(2 * d_inner + 2 * n_group * d_state) * el);

    dade_tensor * conv_x = dade_concat(ctx0, conv, dade_transpose(ctx0, xBC), 0);
    // This call takes the number of columns to keep, d_conv - 1, whereas store_conv_columns takes
    // the kernel size.
    build_conv_state_store(inp, conv_states_all, conv_x, d_conv - 1, 0);

    xBC = dade_ssm_conv(ctx0, conv_x, layer.ssm_conv1d);
    if (layer.ssm_conv1d_b) {
        xBC = dade_add(ctx0, xBC, layer.ssm_conv1d_b);
    }
    xBC = dade_silu(ctx0, xBC);

    const size_t  cel = dade_element_size(xBC);
    // The parts are cut from the convolved tensor, not from the projection, so their offsets start
    // again at 0: x at 0, B at 1536 and C at 1664 in the same example.
    dade_tensor * x   = dade_view_4d(ctx0, xBC, head_dim, n_head, n_seq_tokens, n_seqs, size_t(head_dim) * cel,
                                     xBC->nb[1], xBC->nb[2], 0);
    dade_tensor * B   = dade_view_4d(ctx0, xBC, d_state, n_group, n_seq_tokens, n_seqs, size_t(d_state) * cel,
                                     xBC->nb[1], xBC->nb[2], size_t(d_inner) * cel);
    dade_tensor * C   = dade_view_4d(ctx0, xBC, d_state, n_group, n_seq_tokens, n_seqs, size_t(d_state) * cel,
                                     xBC->nb[1], xBC->nb[2], size_t(d_inner + n_group * d_state) * cel);

    // the sum is contiguous, as the scan takes it
    dt = dade_add(ctx0, dt, layer.ssm_dt_b);

    dade_tensor * ssm_a = layer.ssm_a;
    // A state row is read as d_state x head_dim x n_head. K must match the n_rs_seq + 1 used by
    // store_scan_snapshots, which expects that many states after the outputs unless the batch is
    // shorter.
    auto get_ssm_rows = [&](dade_context * ctx, dade_tensor * states, dade_tensor * ids) {
        dade_tensor * s = dade_reshape_4d(ctx, states, d_state, head_dim, n_head, states->ne[1]);
        return dade_ssm_scan(ctx, s, x, dt, ssm_a, B, C, ids, K);
    };
    dade_tensor * y_ssm = build_rs(inp, ssm_states_all, int32_t(hparams.n_embd_s()), int32_t(n_seqs), get_ssm_rows);

    // x is a view with gaps between its rows, so the offset is counted from its elements and not
    // from the bytes it spans.
    store_scan_snapshots(inp, ssm_states_all, y_ssm, size_t(dade_nelements(x)) * dade_element_size(y_ssm), n_seqs,
                         n_seq_tokens);

    const size_t  yel = dade_element_size(y_ssm);
    // The scan result is packed, so the strides are computed from the sizes; those of x would skip
    // over B and C.
    dade_tensor * y   = dade_view_4d(ctx0, y_ssm, head_dim, n_head, n_seq_tokens, n_seqs, size_t(head_dim) * yel,
                                     size_t(head_dim * n_head) * yel, size_t(head_dim * n_head * n_seq_tokens) * yel, 0);
    y = dade_add(ctx0, y, dade_mul(ctx0, x, layer.ssm_d));
    cb(y, "mamba2_y_add_d", il);
    y = dade_swiglu_split(ctx0, dade_cont(ctx0, z), y);

    // The norm is optional and works within each group: the reshape makes dimension 0 one group
    // long, d_inner / n_group values.
    if (layer.ssm_norm) {
        y = dade_reshape_4d(ctx0, y, d_inner / n_group, n_group, n_seq_tokens, n_seqs);
        // A positive f_ssm_norm_eps is used for this norm alone; otherwise build_norm supplies the
        // epsilon.
        if (hparams.f_ssm_norm_eps > 0.0f) {
            y = dade_mul(ctx0, dade_rms_norm(ctx0, y, hparams.f_ssm_norm_eps), layer.ssm_norm);
        } else {
            y = build_norm(y, layer.ssm_norm, nullptr, LLM_NORM_RMS, il);
        }
    }

    // Groups or heads are merged again, because the output projection takes d_inner values per
    // token.
    y   = dade_reshape_3d(ctx0, y, d_inner, n_seq_tokens, n_seqs);
    cur = build_lora_mm(layer.ssm_out, y, layer.ssm_out_s);
    cb(cur, "mamba_out", il);
    return dade_reshape_2d(ctx0, cur, cur->ne[0], n_seq_tokens * n_seqs);
}
