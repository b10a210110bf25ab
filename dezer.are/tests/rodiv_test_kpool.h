// A host harness for pooled key caches: it does on the CPU what a
// pooled-key layer's graph does with a pooled key context. Every token
// writes a fresh token part into its own cell (through the idx context's
// key indices), every new-pool slot stores the exact sum of its cells'
// token parts as the pooled key of its representative (through
// new_pool_idxs / new_pool_rep), and the pooled keys of the micro-batch's
// sequences are read back through pool_cells. With integer-valued parts the
// sums are exact, so a stale pooled key shows as an inequality.
//
// Also the from-scratch pool search both modes follow, for comparisons with
// the incremental layout, and host tensors for the inputs.
#pragma once

#include "rodiv-kv-cache-kpool.h"

#include "dade-backend.h"

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace rodiv_test {

// One host tensor of its own context and buffer.
struct HostTensor {
    HostTensor(dade_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1);
    ~HostTensor();
    HostTensor(const HostTensor &)             = delete;
    HostTensor & operator=(const HostTensor &) = delete;

    int32_t i(int64_t k) const { return ((const int32_t *) t->data)[k]; }
    int64_t l(int64_t k) const { return ((const int64_t *) t->data)[k]; }
    float   f(int64_t k) const;  // F32 or F16

    dade_context *        ctx = nullptr;
    dade_backend_buffer_t buf = nullptr;
    dade_tensor *         t   = nullptr;
};

// The pools of one sequence searched from nothing over the cache's cells:
// every kpool cells (rank mode), or runs of kpool consecutive positions
// aligned to the smallest position (position mode).
rodiv_kv_cache_kpool::seq_layout kpool_scratch(const rodiv_kv_cache & kv, rodiv_seq_id s, uint32_t kpool,
                                               bool by_rank);

// The inputs of one micro-batch, sized by the context's getters.
struct KpoolInputs {
    // n_tail_slots is kpool or kpool - 1; n_sel 0 and n_pos_planes 0 leave
    // those inputs out.
    KpoolInputs(const rodiv_kv_cache_kpool_context & c, uint32_t kpool, uint32_t n_tokens, uint32_t n_tail_slots,
                uint32_t n_sel = 0, uint32_t n_pos_planes = 0, dade_type mask_type = DADE_TYPE_F32);
    void fill(const rodiv_kv_cache_kpool_context & c, const rodiv_ubatch & ub) const;

    uint32_t                    n_pool, n_new_g;
    std::unique_ptr<HostTensor> pool_cells, pool_idxs, pool_mask, tail_idxs, sel_mask, new_idxs, new_rep, new_pos;
};

struct KpoolHarness {
    KpoolHarness(rodiv_kv_cache_kpool & kp, int32_t il) : kp(kp), il(il) {}

    // Runs the layer over one applied micro-batch; returns a description of
    // the first pool read through pool_cells whose pooled key is not the sum
    // of its cells' token parts, or the empty text.
    std::string run_ubatch(const rodiv_kv_cache_kpool_context & c, const rodiv_ubatch & ub);
    // The same check over every pool of a from-scratch search of the given
    // sequences.
    std::string check(const std::vector<rodiv_seq_id> & seqs) const;

    // Token part element e of a flat cell, and the pooled part.
    float token_part(int64_t flat, int64_t e) const;
    float pooled_part(int64_t flat, int64_t e) const;

    rodiv_kv_cache_kpool & kp;
    int32_t                il;
    float                  next_value = 1;
    uint32_t               n_new_seen = 0;  // real new pools written, over all runs

  private:
    float * row(int64_t flat) const;
    std::string check_pool(const std::vector<int64_t> & cells, int64_t rep, const char * what) const;
};

}  // namespace rodiv_test
