// The gated delta-net graph base: carried convolution inputs, the
// recurrence operator and the write-back of states and rollback planes.
#include "models/delta-net-base.h"

#include "rodiv-graph-mem.h"
#include "rodiv-memory-ext.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <algorithm>

// Turns a recurrent layer's cached rows into graph inputs and schedules the copies that update
// them for the next micro-batch. Both convolution helpers put the carried columns ahead of the
// fresh ones along time and store the tail of the joined tensor, so a sequence cut into
// micro-batches sees the same convolution window as an uncut one. The caller turns their output
// into the recurrence's inputs and supplies the starting state. build_recurrent_attn then runs the
// operator, splits its flat result into token outputs and end states, and copies the states to the
// rows starting at the memory's head.
dade_tensor * llm_build_delta_net_base::build_conv_state(llm_graph_input_rs * inp, dade_tensor * conv_states_all,
                                                         dade_tensor * qkv_mixed, int64_t kernel, int64_t channels,
                                                         int il) const {
    const int64_t n_seqs = ubatch.n_seqs;
    dade_tensor * conv_states =
        build_rs(inp, conv_states_all, int32_t(hparams.n_embd_r()), int32_t(n_seqs));
    cb(conv_states, "conv_states", il);
    // The cached row must hold exactly (kernel - 1) · channels values per sequence: with kernel 4
    // and 512 channels, 1536.
    conv_states = dade_reshape_3d(ctx0, conv_states, kernel - 1, channels, n_seqs);
    cb(conv_states, "conv_states_reshaped", il);
    // Time has to be dimension 0 here, as in the carried columns, for the join to extend each
    // channel's history.
    dade_tensor * mixed = dade_transpose(ctx0, qkv_mixed);
    cb(mixed, "qkv_mixed_transposed", il);
    dade_tensor * conv_input = dade_concat(ctx0, conv_states, mixed, 0);
    cb(conv_input, "conv_input", il);
    build_conv_state_store(inp, conv_states_all, conv_input, kernel - 1, 0);
    return conv_input;
}

dade_tensor * llm_build_delta_net_base::build_kda_conv1d(llm_graph_input_rs * inp_rs, dade_tensor * r_all,
                                                         dade_tensor * conv_states, int64_t ch, dade_tensor * x,
                                                         dade_tensor * w, dade_tensor * conv_w, int64_t d_conv,
                                                         int64_t d_head, int64_t n_head, int64_t n_seq_tokens,
                                                         int64_t n_seqs) const {
    // A causal window of d_conv taps needs d_conv - 1 earlier inputs, so the first new token
    // already has a full window.
    const int64_t l  = d_conv - 1;
    const int64_t m  = d_head * n_head;
    const size_t  es = dade_element_size(conv_states);
    // Blocks of m · l values lie one after another in a sequence's row. With d_conv 4, d_head 64
    // and n_head 8, l is 3 and m is 512, so block 1 starts at element 1536 and block 2 at 3072.
    // The outer stride stays that of the whole row, which steps to the same block of the next
    // sequence.
    dade_tensor * carried =
        dade_view_3d(ctx0, conv_states, l, m, n_seqs, size_t(l) * es, conv_states->nb[1], size_t(ch * m * l) * es);
    dade_tensor * fresh   = dade_reshape_3d(ctx0, w ? build_lora_mm(w, x) : x, m, n_seq_tokens, n_seqs);
    dade_tensor * conv_in = dade_concat(ctx0, carried, dade_transpose(ctx0, fresh), 0);
    // The offset is in bytes of r_all, the tensor written, whose element size is taken separately
    // from that of the gathered conv_states. It must name the same block as the view above, or the
    // next micro-batch would read another stream's history.
    build_conv_state_store(inp_rs, r_all, conv_in, l, uint64_t(ch * m * l) * dade_element_size(r_all));
    // The joined input has l + n_seq_tokens columns, and sliding d_conv taps over it gives one
    // result per new token: 3 + 16 columns with 4 taps leave 16.
    dade_tensor * y = dade_silu(ctx0, dade_ssm_conv(ctx0, conv_in, dade_reshape_2d(ctx0, conv_w, d_conv, m)));
    return dade_reshape_4d(ctx0, y, d_head, n_head, n_seq_tokens, n_seqs);
}

std::pair<dade_tensor *, dade_tensor *> llm_build_delta_net_base::build_delta_net(dade_tensor * q, dade_tensor * k,
                                                                                  dade_tensor * v, dade_tensor * g,
                                                                                  dade_tensor * b,
                                                                                  dade_tensor * s) const {
    const int64_t S_k      = q->ne[0];
    const int64_t H_k      = q->ne[1];
    const int64_t n_tokens = q->ne[2];
    const int64_t n_seqs   = q->ne[3];
    const int64_t S_v      = v->ne[0];
    const int64_t H_v      = v->ne[1];

    RODIV_GRAPH_CHECK(S_k == S_v);
    RODIV_GRAPH_CHECK(H_v % H_k == 0);
    RODIV_GRAPH_CHECK(k->ne[0] == S_k && k->ne[1] == H_k && k->ne[2] == n_tokens && k->ne[3] == n_seqs);
    RODIV_GRAPH_CHECK(v->ne[0] == S_v && v->ne[1] == H_v && v->ne[2] == n_tokens && v->ne[3] == n_seqs);
    // The gate is either one value per head or one per component of the head; beta below is always
    // one value per head.
    RODIV_GRAPH_CHECK(g->ne[0] == 1 || g->ne[0] == S_v);
    RODIV_GRAPH_CHECK(g->ne[1] == H_v && g->ne[2] == n_tokens && g->ne[3] == n_seqs);
    RODIV_GRAPH_CHECK(b->ne[0] == 1 && b->ne[1] == H_v && b->ne[2] == n_tokens && b->ne[3] == n_seqs);
    RODIV_GRAPH_CHECK(s->ne[0] == S_v && s->ne[1] == S_v && s->ne[2] == H_v && s->ne[3] == n_seqs);

    // The last argument asks for one state per sequence, the one left after the final token.
    dade_tensor * r   = dade_gated_delta_net(ctx0, q, k, v, g, b, s, 1);
    const size_t  f   = sizeof(float);
    dade_tensor * out = dade_view_4d(ctx0, r, S_v, H_v, n_tokens, n_seqs, size_t(S_v) * f, size_t(S_v * H_v) * f,
                                     size_t(S_v * H_v * n_tokens) * f, 0);
    // The states follow all token outputs in the same float buffer. With S_v 64, H_v 8, 16 tokens
    // and 2 sequences, the outputs take 16384 floats, so the states start at byte 65536.
    dade_tensor * state =
        dade_view_4d(ctx0, r, S_v, S_v, H_v, n_seqs, size_t(S_v) * f, size_t(S_v * S_v) * f,
                     size_t(S_v * S_v * H_v) * f, size_t(S_v * H_v * n_tokens * n_seqs) * f);
    return { out, state };
}

dade_tensor * llm_build_delta_net_base::build_recurrent_attn(llm_graph_input_rs * inp, dade_tensor * ssm_states_all,
                                                             dade_tensor * q, dade_tensor * k, dade_tensor * v,
                                                             dade_tensor * g, dade_tensor * b, dade_tensor * s,
                                                             int il, dade_tensor ** store) const {
    const auto *   mctx_r   = inp->mctx;
    const int64_t  head     = mctx_r->get_head();
    const int64_t  size     = mctx_r->get_size();
    const int64_t  n_seqs   = s->ne[3];
    const uint32_t n_rs_seq = cparams.n_rs_seq;
    const int64_t  n_embd_s = hparams.n_embd_s();
    const size_t   row      = ssm_states_all->nb[1];
    const auto     place    = [&](dade_tensor * copy) {
        if (store) {
            *store = copy;
        } else {
            dade_build_forward_expand(gf, copy);
        }
    };

    if (n_rs_seq == 0) {
        auto [out, state] = build_delta_net(q, k, v, g, b, s);
        cb(out, "attn_output", il);
        cb(state, "new_state", il);
        // Without rollback each sequence has one row, and the n_seqs rows from head on are
        // overwritten. The copy pairs elements by count, so n_embd_s must equal S_v · S_v · H_v.
        dade_tensor * dst = dade_view_2d(ctx0, ssm_states_all, n_embd_s, n_seqs, row, size_t(head) * row);
        place(dade_cpy(ctx0, state, dst));
        return out;
    }

    const int64_t S_v      = v->ne[0];
    const int64_t H_v      = v->ne[1];
    const int64_t n_tokens = q->ne[2];
    // One plane for the current state and one for each of the n_rs_seq steps that can be undone.
    const int64_t K        = int64_t(n_rs_seq) + 1;
    const size_t  f        = sizeof(float);
    const size_t  one      = size_t(S_v * S_v * H_v) * f;

    // The operator is called directly because K states are wanted here, where build_delta_net asks
    // for one.
    dade_tensor * r   = dade_gated_delta_net(ctx0, q, k, v, g, b, s, K);
    dade_tensor * out = dade_view_4d(ctx0, r, S_v, H_v, n_tokens, n_seqs, size_t(S_v) * f, size_t(S_v * H_v) * f,
                                     size_t(S_v * H_v * n_tokens) * f, 0);
    cb(out, "attn_output", il);

    // only the planes the micro-batch reached: older planes keep their states
    const int64_t P   = std::min(n_tokens, K);
    // In the result, a plane is n_seqs states packed together, so planes lie one · n_seqs bytes
    // apart. With n_rs_seq 3, K is 4, and a 2-token micro-batch copies two planes.
    dade_tensor * src = dade_view_3d(ctx0, r, S_v * S_v * H_v, n_seqs, P, one, one * size_t(n_seqs),
                                     size_t(S_v * H_v * n_tokens * n_seqs) * f);
    // In the memory a plane spans all size rows, not just this micro-batch's sequences, so plane p
    // of the first sequence is row head + p · size. With size 8 and head 2, planes 0 and 1 land in
    // rows 2 and 10. Plane 0 is the same place the path without rollback writes.
    dade_tensor * dst = dade_view_3d(ctx0, ssm_states_all, S_v * S_v * H_v, n_seqs, P, row,
                                     size_t(size * n_embd_s) * dade_element_size(ssm_states_all), size_t(head) * row);
    place(dade_cpy(ctx0, src, dst));
    return out;
}
