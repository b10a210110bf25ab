// What the graph layer reads of the extended sequence memories (sparse
// attention, compressed attention, DeepSeek V4, recurrent and hybrid): the
// getters of their per-batch contexts. The memories themselves are built
// elsewhere; several of these contexts hold ordinary KV-cache contexts and
// hand them out, so the attention inputs fill them like any other cache.
#pragma once

#include "rodiv-kv-cache-iswa.h"
#include "rodiv-kv-cache.h"
#include "rodiv-memory.h"

#include <stdint.h>

#include <vector>

// Sparse attention: a latent-attention (K-only) cache and the indexer's cache.
class rodiv_kv_cache_dsa_context : public rodiv_memory_context_i {
  public:
    virtual const rodiv_kv_cache_context * get_mla() const = 0;
    virtual const rodiv_kv_cache_context * get_lid() const = 0;
};

// Sparse attention on the full-attention layers, a K-only window cache on the others.
class rodiv_kv_cache_dsa_iswa_context : public rodiv_memory_context_i {
  public:
    virtual const rodiv_kv_cache_dsa_context * get_dsa() const = 0;
    virtual const rodiv_kv_cache_context *     get_swa() const = 0;
};

// Compressed attention: the base KV cache and its index cache.
class rodiv_kv_cache_msa_context : public rodiv_memory_context_i {
  public:
    virtual const rodiv_kv_cache_context * get_base() const = 0;
    virtual const rodiv_kv_cache_context * get_idx() const = 0;
};

// The raw sliding-window cache of the DeepSeek V4 memory.
class rodiv_kv_cache_dsv4_raw_context {
  public:
    virtual ~rodiv_kv_cache_dsv4_raw_context() = default;

    virtual uint32_t      get_n_kv() const    = 0;
    virtual uint32_t      get_n_write() const = 0;
    virtual dade_tensor * build_input_k_idxs(dade_context * ctx, const rodiv_ubatch & ubatch) const = 0;
    virtual void          set_input_k_idxs(dade_tensor * dst) const = 0;
    virtual void          set_input_attn_mask(dade_tensor * mask, const rodiv_ubatch * ubatch, bool causal) const = 0;
    virtual std::vector<dade_tensor *> get_k_rot() const = 0;
    // The window's keys of layer il as the micro-batch reads them, and the
    // write of the new keys k_cur at k_idxs.
    virtual dade_tensor * get_k(dade_context * ctx, int32_t il) const = 0;
    virtual dade_tensor * cpy_k(dade_context * ctx, dade_tensor * k_cur, dade_tensor * k_idxs, int32_t il) const = 0;
};

// One compressed cache of the DeepSeek V4 memory.
class rodiv_kv_cache_dsv4_comp_context {
  public:
    virtual ~rodiv_kv_cache_dsv4_comp_context() = default;

    virtual std::vector<dade_tensor *> get_k_rot() const = 0;
};

class rodiv_kv_cache_dsv4_context : public rodiv_memory_context_i {
  public:
    // What the compressor of one cache does for one micro-batch.
    struct comp_plan {
        std::vector<int32_t> state_pos;
        std::vector<int32_t> state_persist_src_idxs;
        std::vector<int32_t> state_persist_dst_idxs;
        std::vector<int32_t> state_restore_src_idxs;
        std::vector<int32_t> state_restore_dst_idxs;
        std::vector<int32_t> state_snapshot_src_idxs;
        std::vector<int32_t> state_snapshot_dst_idxs;
        std::vector<int32_t> state_read_idxs;
        std::vector<int64_t> state_write_idxs;
        std::vector<int32_t> state_write_pos;
        std::vector<int32_t> n_visible;  // per token: compressed cells of the view it may attend

        int64_t n_stream = 1;
        int64_t n_kv     = 0;
    };

    virtual const rodiv_kv_cache_dsv4_raw_context *  get_raw() const = 0;
    virtual const rodiv_kv_cache_dsv4_comp_context * get_csa() const = 0;
    virtual const rodiv_kv_cache_dsv4_comp_context * get_hca() const = 0;
    virtual const rodiv_kv_cache_dsv4_comp_context * get_lid() const = 0;

    virtual const comp_plan & get_csa_plan(const rodiv_ubatch & ubatch) const = 0;
    virtual const comp_plan & get_hca_plan(const rodiv_ubatch & ubatch) const = 0;
    virtual const comp_plan & get_lid_plan(const rodiv_ubatch & ubatch) const = 0;
};

// Per-sequence recurrent states: slots [head, head + n_rs) serve the micro-batch.
class rodiv_memory_recurrent_context : public rodiv_memory_context_i {
  public:
    virtual uint32_t      get_n_rs() const  = 0;
    virtual uint32_t      get_head() const  = 0;
    virtual int32_t       get_rs_z() const  = 0;  // slot to clear, negative for none
    virtual uint32_t      get_size() const  = 0;
    virtual dade_tensor * get_r_l(int32_t il) const = 0;
    virtual dade_tensor * get_s_l(int32_t il) const = 0;
    virtual dade_tensor * get_p_l(int32_t il) const = 0;
    // The memory row slot i reads; with partial rollback this consumes the
    // sequence's pending plane offset, hence the memory may change here.
    virtual int32_t s_copy(int i) const = 0;
    // Whether every slot of the micro-batch reads its own row (no state
    // moves between cells and no rollback plane is pending): a graph may
    // then read the states where they lie instead of gathering them. Asks
    // nothing of the rollback planes, unlike s_copy.
    virtual bool states_in_place() const = 0;
};

class rodiv_memory_hybrid_context : public rodiv_memory_context_i {
  public:
    virtual const rodiv_kv_cache_context *         get_attn() const = 0;
    virtual const rodiv_memory_recurrent_context * get_recr() const = 0;
};

class rodiv_memory_hybrid_iswa_context : public rodiv_memory_context_i {
  public:
    virtual const rodiv_kv_cache_iswa_context *    get_attn() const = 0;
    virtual const rodiv_memory_recurrent_context * get_recr() const = 0;
};
