// The graph-building base of architectures with gated delta-rule layers: a
// linear-attention layer whose memory is one square state matrix per head
// and sequence, decayed and updated token by token by the delta rule, fed by
// a short causal convolution whose last inputs are carried between
// micro-batches in the recurrent memory. The convolution, projections, q/k
// normalisation, gate and beta are the caller's.
#pragma once

#include "rodiv-graph-context.h"

#include <utility>

struct llm_build_delta_net_base : llm_graph_context {
    explicit llm_build_delta_net_base(const llm_graph_params & params) : llm_graph_context(params) {}

    // The carried inputs of each sequence joined with the micro-batch's
    // rows qkv_mixed [channels, n_seq_tokens, n_seqs], as
    // [kernel - 1 + n_seq_tokens, channels, n_seqs]; the last kernel - 1
    // columns are stored back as the new carried inputs.
    dade_tensor * build_conv_state(llm_graph_input_rs * inp, dade_tensor * conv_states_all, dade_tensor * qkv_mixed,
                                   int64_t kernel, int64_t channels, int il) const;

    // The recurrence over the micro-batch; the new state (and with rollback
    // the last n_rs_seq + 1 states of each sequence, as planes) is written
    // back into the layer's s tensor. Returns [S_v, H_v, n_seq_tokens, n_seqs].
    // With store, the copy that writes the states back is handed there for
    // the caller to place in the graph instead of being placed at once.
    dade_tensor * build_recurrent_attn(llm_graph_input_rs * inp, dade_tensor * ssm_states_all, dade_tensor * q,
                                       dade_tensor * k, dade_tensor * v, dade_tensor * g, dade_tensor * b,
                                       dade_tensor * s, int il, dade_tensor ** store = nullptr) const;

    // KDA's short convolution of block ch (0 q, 1 k, 2 v) of each
    // sequence's carried row conv_states {n_embd_r, n_seqs}: the carried
    // columns joined with w · x, the last d_conv - 1 columns stored back
    // into block ch of r_all, convolved with conv_w's taps and activated by
    // SiLU. Without w, x is the projected stream itself (a slice of a fused
    // projection). Returns [d_head, n_head, n_seq_tokens, n_seqs].
    dade_tensor * build_kda_conv1d(llm_graph_input_rs * inp_rs, dade_tensor * r_all, dade_tensor * conv_states,
                                   int64_t ch, dade_tensor * x, dade_tensor * w, dade_tensor * conv_w, int64_t d_conv,
                                   int64_t d_head, int64_t n_head, int64_t n_seq_tokens, int64_t n_seqs) const;

    // The bare recurrence after its shape checks (each failing the graph
    // build): the output rows [S_v, H_v, n_seq_tokens, n_seqs] and the final
    // state [S_v, S_v, H_v, n_seqs], views of one result.
    std::pair<dade_tensor *, dade_tensor *> build_delta_net(dade_tensor * q, dade_tensor * k, dade_tensor * v,
                                                            dade_tensor * g, dade_tensor * b, dade_tensor * s) const;
};
