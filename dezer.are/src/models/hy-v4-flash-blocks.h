// Two blocks of the "hy_v4_flash" layer graph, as free builders over a graph
// context so that they can be built and checked on small tensors without a
// whole model: the Engram block, which mixes a layer's gathered Engram rows
// into the hyper-connection streams through a per-stream gate, and the
// latent expert block, whose routed experts may run in a narrower latent
// space than the shared experts and the router.
#pragma once

#include "rodiv-graph-context.h"

// The Engram tensors of one layer.
struct hyf_engram_weights {
    dade_tensor * kv          = nullptr;  // {D H, n_embd (n_hc + 1)}
    dade_tensor * kv_b        = nullptr;  // {n_embd, n_hc + 1}
    dade_tensor * gate        = nullptr;  // {n_embd, n_hc}
    dade_tensor * lookup_norm = nullptr;  // {D, H}
    dade_tensor * pre_gamma   = nullptr;  // {n_embd}
    dade_tensor * hc_scale    = nullptr;  // {n_embd, n_hc}
};

// The normalisations of the Engram block use the float32 machine epsilon,
// not the model's RMS epsilon.
constexpr float hyf_engram_eps = 1.1920929e-7f;

// x + delta for streams x {n_embd, n_hc, T}, rows {D, H, T} and head
// weights {H T} of the layer's module. Each head's row is normalised and
// weighted; the rows project to n_hc keys and one value; each stream's gate
// is sigmoid of the signed square root of its normalised dot product with
// its key; delta is the normalised value times (gate + hc_scale), and is 0
// for a token none of whose heads has weight. Callbacks "engram_rows_normed",
// "engram_kv", "engram_dot", "engram_gate", "engram_scale", "engram_delta".
dade_tensor * hyf_build_engram(const llm_graph_context & g, const hyf_engram_weights & w, dade_tensor * x,
                               dade_tensor * rows, dade_tensor * weights, int il);

// The expert block of a latent-expert layer for x {n_embd, T}: the router
// reads x; the routed experts read routed_down · x when routed_down is given
// (else x) and their sum is lifted by routed_up when given; the shared
// experts read x. Callbacks "ffn_moe_logits", "ffn_moe_out", "ffn_moe_up",
// "ffn_shexp".
dade_tensor * hyf_build_latent_moe(const llm_graph_context & g, const rodiv_layer & layer, dade_tensor * routed_down,
                                   dade_tensor * routed_up, dade_tensor * x, int il);
