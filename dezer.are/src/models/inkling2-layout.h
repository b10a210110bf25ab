// The layer numberings of the inkling2 models, apart from their weights
// and graphs. Three numberings meet here: physical layers (the file's
// blocks, 0 .. T-1), logical layers (the physical ones, then one per step
// of a later pass over the looped core [S, E); each has its own cache slot
// and rolling state) and execution positions (the order a stage graph runs
// them, and the numbering of a pipeline stage's range). The plain model is
// the layout without a core (S = E = 0, one pass), where all three agree.
// Also the shape of the hop row a stage hands on at each boundary: the
// current residual sum, the archived block sums and, inside a later pass,
// the previous pass's block sums and final sum.
#pragma once

#include <cstdint>

struct inkling2_hop_shape {
    int32_t blocks   = 0;      // archived block sums carried
    int32_t bank     = 0;      // block sums of the previous pass (with bank_out only)
    bool    bank_out = false;  // the previous pass's final sum is carried

    // vectors of n_embd values per token, the current sum included
    int32_t vecs() const { return blocks + bank + (bank_out ? 1 : 0) + 1; }
    bool    operator==(const inkling2_hop_shape &) const = default;
};

// What execution position p runs: the logical layer (its caches and
// callbacks), the physical layer (its weights and block position), the
// block sums that precede a later pass starting here (-1: none starts) and
// the loop record of the core position it runs (-1 outside later passes).
struct inkling2_loop_step {
    int32_t layer   = 0;
    int32_t phys    = 0;
    int32_t prelude = -1;
    int32_t loop    = -1;
    bool    operator==(const inkling2_loop_step &) const = default;
};

struct inkling2_layout {
    int32_t T = 0;  // physical layers
    int32_t B = 1;  // layers per residual block
    int32_t S = 0;  // first core layer
    int32_t E = 0;  // end of the core (exclusive)
    int32_t P = 1;  // passes over the core

    int32_t core() const { return E - S; }
    int32_t extra() const { return core() * (P - 1); }  // later-pass steps
    int32_t n_logical() const { return T + extra(); }

    int32_t            layer_phys(int32_t il) const;
    int32_t            stage_exec_pos(int32_t il) const;
    inkling2_loop_step step(int32_t p) const;
    // the boundary before execution position p
    inkling2_hop_shape hop_at(int32_t p) const;
    // whether a stage over the positions [start, end) needs physical
    // layer il's weights, and core layer i's loop tensors
    bool               stage_uses_weights(int32_t il, int32_t start, int32_t end) const;
    bool               stage_uses_loop_tensors(int32_t i, int32_t start, int32_t end) const;
    // the widest hop row over every boundary, in vectors of n_embd values
    int32_t            hop_vecs() const;
};

// The plain model's layout: T layers in blocks of B.
inkling2_layout inkling2_plain_layout(uint32_t T, uint32_t B);

// The looped model's layout from its file's counts; throws std::runtime_error
// with the load's refusal when the core, the passes, the gate rank or the
// block size do not fit the T physical layers (has_nextn: the file holds
// layers past them), or when the logical layers need more than 512 cache
// slots.
inkling2_layout inkling2_loop_layout(uint32_t T, uint32_t B, uint32_t S, uint32_t E, uint32_t P, uint32_t rank,
                                     bool varying, bool has_nextn);
