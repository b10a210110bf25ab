// The DeepSeek V4 form of the memory harness: it does on the host what the
// DeepSeek V4 graphs do with a micro-batch's compression plans (restore the
// live windows from the snapshots, build every compressed row from the rows
// its plan reads, save the snapshots, persist the new window rows), with
// the toy compressor
//     compressed row = sum of the rows it reads
// over token rows of token_value, so every compressed cell and live window
// can be compared with sums over the tokens a sequence kept.
#pragma once

#include "memory_harness.h"
#include "rodiv-kv-cache-dsv4.h"

#include <map>
#include <string>
#include <vector>

namespace runtime_test {

// Executes the three plans of the applied micro-batch ub of ctx on every
// layer of mem's states and compressed caches (host memory).
void run_dsv4_ubatch(rodiv_kv_cache_dsv4 & mem, const rodiv_kv_cache_dsv4_ctx & ctx, const rodiv_ubatch & ub);

// A decode through init_batch that runs every micro-batch on the host;
// the status as decode() gives it.
int decode_dsv4(rodiv_kv_cache_dsv4 & mem, const std::vector<HarnessToken> & toks, uint32_t n_ubatch);

// Applies the memory's pending update (stream copies of every store).
void update_dsv4(rodiv_kv_cache_dsv4 & mem, rodiv_context * lctx);

// Empty when every complete compressed cell and the live window (in the
// slot the pending rollback names) of sequence s equal the sums over hist
// (position -> token); else what differs.
std::string check_dsv4_seq(const rodiv_kv_cache_dsv4 & mem, rodiv_seq_id s, const std::map<rodiv_pos, rodiv_token> & hist);

// Every byte of every store, the rollback counters and the position bounds.
struct Dsv4Dump {
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<uint32_t>             rs_idx, rs_depth;
    std::vector<rodiv_pos>            pos;

    bool operator==(const Dsv4Dump & o) const {
        return bytes == o.bytes && rs_idx == o.rs_idx && rs_depth == o.rs_depth && pos == o.pos;
    }
};
Dsv4Dump dump_dsv4(const rodiv_kv_cache_dsv4 & mem);

}  // namespace runtime_test
