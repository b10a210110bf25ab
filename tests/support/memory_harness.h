// A host harness for sequence memories with per-sequence states: it does on
// the CPU what graph building does with a recurrent batch context (zero row
// rs_z, gather rows s_copy(i) across the snapshot blocks, fold the tokens,
// write the live rows and the snapshot rows k x size + cell, copy back the
// rows the micro-batch does not update), with the toy recurrence
//     state' = 0.5 * state + token value
// so a live state can be compared with a replay of the tokens it kept.
// Also a batch builder that drives a memory through init_batch / apply /
// next, and a dump of a memory's cells and tensor bytes for "nothing
// changed" checks.
#pragma once

#include "rodiv-batch.h"
#include "rodiv-memory-recurrent.h"

#include <stdint.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct rodiv_hparams;

namespace runtime_test {

// Recurrent hyper-parameters with small rows: r rows of (d_conv - 1) x
// d_inner values, s rows of d_state x d_inner values. Layers in recr get
// state; the others are attention layers with 2 KV heads of size 2.
void set_recurrent_hparams(rodiv_hparams & hp, uint32_t n_layer, const std::vector<uint32_t> & recr,
                           uint32_t d_inner = 2, uint32_t d_state = 2, uint32_t d_conv = 3);

// The value a token adds at element e.
float token_value(rodiv_token tok, size_t e);
// The state after folding toks into a zeroed row of width n.
std::vector<float> replay(const std::vector<rodiv_token> & toks, size_t n);

// Executes one applied micro-batch of ctx on every state tensor of mem
// (which must hold host memory).
void run_ubatch(rodiv_memory_recurrent & mem, const rodiv_memory_recurrent_context & ctx, const rodiv_ubatch & ub);

// Row `row` of a state tensor, as floats.
std::vector<float> state_row(const dade_tensor * t, uint32_t row);
// The live row of sequence s (block 0 of its tail cell), or empty.
std::vector<float> live_state(const rodiv_memory_recurrent & mem, const dade_tensor * t, rodiv_seq_id s);

// One token of a batch: id, position and its sequences.
struct HarnessToken {
    rodiv_token               id;
    rodiv_pos                 pos;
    std::vector<rodiv_seq_id> seqs;
};

// Builds the batch, splits it through mem.init_batch and applies every
// micro-batch; on_ubatch runs after each apply with the recurrent context
// (null for memories that have none). Returns the batch context's status,
// or -1 when the allocator refused the batch.
using ubatch_fn = std::function<void(const rodiv_memory_context_i & ctx, const rodiv_ubatch & ub)>;
int decode(rodiv_memory_i & mem, const std::vector<HarnessToken> & toks, uint32_t n_ubatch, uint32_t n_pos_per_embd,
           const ubatch_fn & on_ubatch, bool embd_all = false);

// Everything a refused operation must leave unchanged.
struct MemoryDump {
    uint32_t                                     head = 0, used = 0;
    std::vector<uint32_t>                        rs_idx;
    std::vector<rodiv_memory_recurrent::mem_cell> cells;
    std::vector<std::vector<uint8_t>>            bytes;

    bool operator==(const MemoryDump & o) const;
    std::string describe() const;
};
MemoryDump dump(const rodiv_memory_recurrent & mem);

}  // namespace runtime_test
