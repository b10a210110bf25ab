// Latent attention with key-pool selection, the pieces more than one
// architecture builds: the absorbed query and key of multi-head latent
// attention over a key-only cache, the per-head value expansion applied
// after attention, and the key pool's selection (its width, the pooled key
// of a group of cells, and the mask over the full cache that the chosen
// groups and the tail open, as one fused node or from plain operations).
//
// The two mask forms agree exactly: a chosen group whose score is -inf (a
// group the token may not see) opens nothing, nor does a cell at or past
// n_kv (a pad group's members, an unused tail slot).
#pragma once

#include "rodiv-graph-context.h"

#include "dade.h"

#include <stdint.h>

struct rodiv_layer;

// The absorbed latent attention of one layer over a key-only cache.
struct rodiv_mla_qk {
    dade_tensor * q_resid = nullptr;  // the normed query latent {q_lora_rank, T}
    dade_tensor * q       = nullptr;  // {r_kv + n_rot, n_head, T}: key expansion folded in
    dade_tensor * k       = nullptr;  // {r_kv + n_rot, 1, T}: the cached latent key
    dade_tensor * kv_cmpr = nullptr;  // the normed latent {r_kv, T}, also the value
};

// The query from "attn_q_a", its norm and "attn_q_b", the latent and the
// rotary key from "attn_kv_a_mqa"; both rotary parts turned for layer il,
// the no-rotation part of each query head multiplied by "attn_k_b". Names
// "q_resid", "q_pe", "k_pe" and "kv_cmpr".
rodiv_mla_qk rodiv_mla_absorbed_qk(const llm_graph_context & g, const rodiv_layer & layer, dade_tensor * cur,
                                   dade_tensor * pos, int il);

// The value expansion after attention: out {r_kv·n_head, T} (or {r_kv,
// n_head, T}) multiplied per head by wv_b {r_kv, v_mla, n_head}, as
// {v_mla·n_head, T}.
dade_tensor * rodiv_mla_value_proj(dade_context * ctx, dade_tensor * out, dade_tensor * wv_b);

// Groups a token picks: top_k / kpool, less the tail's when the tail is
// always selected, and never more than the pooled-key count.
uint32_t rodiv_kpool_n_top(uint32_t top_k, uint32_t kpool, bool tail, uint32_t n_kpool);
// Selection entries per token: kpool cells per picked group, plus the tail's kpool.
uint32_t rodiv_kpool_n_sel(uint32_t top_k, uint32_t kpool, bool tail, uint32_t n_kpool);

// The pooled keys of new groups: key_gate {2d, kpool, n_new} holds each
// member's value (first d) and gate (last d); with ape {d, kpool} added to
// the gates, a soft-max over the members for every feature weighs the
// values, summed to {d, n_new}.
dade_tensor * rodiv_kpool_pooled_key(dade_context * ctx, dade_tensor * key_gate, dade_tensor * ape);

// The picked groups top {n_top, T} ordered by score, highest first.
dade_tensor * rodiv_kpool_sorted_top(dade_context * ctx, dade_tensor * scores, dade_tensor * top);
// The member cells of the picked groups {kpool·n_top, T} (pool_cells
// {kpool, n_kpool}), followed by the tail cells {n_tail, T} when given.
dade_tensor * rodiv_kpool_sel_cells(dade_context * ctx, dade_tensor * pool_cells, dade_tensor * top,
                                    dade_tensor * tail);
// The mask {n_kv, T} of the given type: 0 at every cell whose entry of
// sel_mask {n_sel, 1, 1, T} is 0, -inf elsewhere. An entry of -inf is sent
// to a spare row past n_kv, so it opens nothing.
dade_tensor * rodiv_kpool_scatter_mask(dade_context * ctx, dade_tensor * cells, dade_tensor * sel_mask, int64_t n_kv,
                                       dade_type type);
// The same mask as one top-k-mask node; tail may be null.
dade_tensor * rodiv_kpool_fused_mask(dade_context * ctx, dade_tensor * scores, dade_tensor * top,
                                     dade_tensor * pool_cells, dade_tensor * tail, int64_t n_kv, dade_type type);
