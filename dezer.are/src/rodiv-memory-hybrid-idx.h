// A hybrid memory (attention cache beside a recurrent memory) with a pooled
// key cache for the indexer layers of models that select history in pools.
// The pooled key cache is driven in lock step with the attention cache: its
// batch context gets the attention cache's placements, every edit reaches
// it after the attention part accepted, and its state section follows the
// hybrid's two and is restored into the cells the attention section used.
// Built without an indexer filter it is exactly the hybrid memory.
#pragma once

#include "rodiv-kv-cache-kpool.h"
#include "rodiv-memory-hybrid.h"

#include <memory>

class rodiv_memory_hybrid_idx : public rodiv_memory_hybrid {
  public:
    rodiv_memory_hybrid_idx(const rodiv_model & model, bool no_alloc, dade_type type_k, dade_type type_v,
                            bool v_trans, uint32_t kv_size, uint32_t n_swa, rodiv_swa_type swa_type, dade_type type_r,
                            dade_type type_s, uint32_t rs_size, uint32_t n_seq_max, uint32_t n_rs_seq, bool offload,
                            bool unified, const layer_filter_cb & filter_attn, const layer_filter_cb & filter_recr,
                            const layer_filter_cb & filter_idx);
    ~rodiv_memory_hybrid_idx() override;

    rodiv_memory_context_ptr init_batch(rodiv_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) override;
    rodiv_memory_context_ptr init_full() override;
    rodiv_memory_context_ptr init_update(rodiv_context * lctx, bool optimize) override;

    void clear(bool data) override;

    bool seq_rm(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1) override;
    void seq_cp(rodiv_seq_id seq_id_src, rodiv_seq_id seq_id_dst, rodiv_pos p0, rodiv_pos p1) override;
    void seq_keep(rodiv_seq_id seq_id) override;
    void seq_add(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, rodiv_pos shift) override;
    void seq_div(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, int d) override;

    std::map<dade_backend_buffer_type_t, size_t> memory_breakdown() const override;

    void state_write(rodiv_io_write_i & io, rodiv_seq_id seq_id, uint32_t flags) const override;
    void state_read(rodiv_io_read_i & io, rodiv_seq_id seq_id, uint32_t flags) override;

    // What a failed restore leaves: nothing of the sequence in any part.
    void state_drop(rodiv_seq_id seq_id);

    rodiv_kv_cache_kpool * get_mem_idx() const { return mem_idx.get(); }

  private:
    std::unique_ptr<rodiv_kv_cache_kpool> mem_idx;
};

class rodiv_memory_hybrid_idx_context : public rodiv_memory_hybrid_context_impl {
  public:
    explicit rodiv_memory_hybrid_idx_context(rodiv_memory_status status);
    // Whole-memory and update passes.
    rodiv_memory_hybrid_idx_context(rodiv_memory_context_ptr ctx_attn, rodiv_memory_context_ptr ctx_recr,
                                    rodiv_kv_cache_kpool_context ctx_kpool);
    rodiv_memory_hybrid_idx_context(rodiv_memory_hybrid_idx * mem, rodiv_kv_cache::slot_info_vec_t sinfos,
                                    rodiv_kv_cache::slot_info_vec_t sinfos_kpool, std::vector<rodiv_ubatch> ubatches);
    ~rodiv_memory_hybrid_idx_context() override;

    bool next() override;
    bool apply() override;

    const rodiv_kv_cache_kpool_context & get_kpool() const { return ctx_kpool; }

  private:
    rodiv_kv_cache_kpool_context ctx_kpool;
};
