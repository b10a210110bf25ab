// The graph-building base of the RWKV-7 architectures: the time mix, whose
// memory per head is an H x H state updated by the WKV-7 rule (decay, a
// rank-one correction along the normalised key, the new key-value
// product), with a value residual to the graph's first layer and an
// optional output gate; and the token-shifted channel mix. The token-shift
// and state helpers are the RWKV-6 base's.
#pragma once

#include "models/rwkv6-base.h"

struct llm_build_rwkv7_base : llm_build_rwkv6_base {
    explicit llm_build_rwkv7_base(const llm_graph_params & params) : llm_build_rwkv6_base(params) {}

    // cur and x_prev [n_embd, n_seq_tokens, n_seqs] -> the same shape.
    // first_layer_value is null before the graph's first time mix, which
    // sets it to its value rows [n_embd, n_tokens]; later layers mix their
    // values toward it. The gate is used when time_mix_g1 and _g2 both
    // exist, the group norm when time_mix_ln and its bias do.
    dade_tensor * build_rwkv7_time_mix(llm_graph_input_rs * inp, dade_tensor * cur, dade_tensor * x_prev,
                                       dade_tensor *& first_layer_value, const rodiv_ubatch & ub, int il) const;
    // The same from the interpolation planes z [n_embd, n_tokens, P]
    // (rwkv7_lerp_planes of cur and x_prev with time_mix_lerp_fused).
    dade_tensor * build_rwkv7_time_mix_planes(llm_graph_input_rs * inp, dade_tensor * z,
                                              dade_tensor *& first_layer_value, const rodiv_ubatch & ub, int il) const;
    // cur and x_prev [n_embd, rows] -> [n_embd, rows]
    dade_tensor * build_rwkv7_channel_mix(const rodiv_layer & layer, dade_tensor * cur, dade_tensor * x_prev,
                                          llm_arch arch) const;
    // The same from the interpolated rows xk [n_embd, rows].
    dade_tensor * build_rwkv7_channel_mix_rows(const rodiv_layer & layer, dade_tensor * xk) const;
};
