// The full plus sliding-window attention pair with a pooled key cache for
// indexer layers, which must be full-attention layers. The pooled key cache
// spans the whole context and follows the pair's full cache: it is placed
// where the full cache was placed, edited once the pair accepted, and
// restored into the cells the full cache's section used.
#pragma once

#include "rodiv-kv-cache-iswa.h"
#include "rodiv-kv-cache-kpool.h"

#include <memory>

// Edits should go through this class and not through one of the two caches alone: the methods here
// check that the pooled cache can follow and then change both, which keeps their cells in step.
class rodiv_memory_idx_iswa : public rodiv_memory_i {
  public:
    using layer_filter_cb = rodiv_kv_cache::layer_filter_cb;

    // filter selects the layers of the pair, filter_idx the layers of the pooled cache; an assert
    // fires if filter_idx picks a sliding-window layer.
    rodiv_memory_idx_iswa(const rodiv_model & model, bool no_alloc, dade_type type_k, dade_type type_v, bool v_trans,
                          bool offload, bool swa_full, bool unified, uint32_t kv_size, uint32_t n_seq_max,
                          uint32_t n_ubatch, const layer_filter_cb & filter, const layer_filter_cb & filter_idx);
    ~rodiv_memory_idx_iswa() override;

    rodiv_memory_context_ptr init_batch(rodiv_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) override;
    rodiv_memory_context_ptr init_full() override;
    rodiv_memory_context_ptr init_update(rodiv_context * lctx, bool optimize) override;

    bool get_can_shift() const override;

    void clear(bool data) override;

    // A false result from the pooled cache's checks means that nothing was removed; the other
    // edits below return nothing and skip a refused request without telling the caller.
    bool seq_rm(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1) override;
    void seq_cp(rodiv_seq_id seq_id_src, rodiv_seq_id seq_id_dst, rodiv_pos p0, rodiv_pos p1) override;
    void seq_keep(rodiv_seq_id seq_id) override;
    void seq_add(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, rodiv_pos shift) override;
    void seq_div(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, int d) override;

    rodiv_pos seq_pos_min(rodiv_seq_id seq_id) const override;
    rodiv_pos seq_pos_max(rodiv_seq_id seq_id) const override;

    std::map<dade_backend_buffer_type_t, size_t> memory_breakdown() const override;

    void state_write(rodiv_io_write_i & io, rodiv_seq_id seq_id, uint32_t flags) const override;
    void state_read(rodiv_io_read_i & io, rodiv_seq_id seq_id, uint32_t flags) override;

    // Empties one sequence in all the caches, or the whole memory for a negative id; state_read
    // calls it when a restore throws.
    void state_drop(rodiv_seq_id seq_id);

    // The pointers stay owned by this object and end with it.
    rodiv_kv_cache_iswa *  get_mem_attn() const { return mem_attn.get(); }
    rodiv_kv_cache_kpool * get_mem_idx() const { return mem_idx.get(); }

  private:
    std::unique_ptr<rodiv_kv_cache_iswa>  mem_attn;
    std::unique_ptr<rodiv_kv_cache_kpool> mem_idx;
};

// As a subclass of the pair's context it can be used wherever that one is expected, with the
// pooled cache's context carried beside it.
class rodiv_memory_idx_iswa_context : public rodiv_kv_cache_iswa_context {
  public:
    explicit rodiv_memory_idx_iswa_context(rodiv_memory_status status);
    // Whole-memory and update passes.
    rodiv_memory_idx_iswa_context(rodiv_memory_idx_iswa * mem, rodiv_memory_context_ptr ctx_base,
                                  rodiv_memory_context_ptr ctx_swa, rodiv_kv_cache_kpool_context ctx_kpool);
    // Batch passes: sinfos_kpool holds the same placements as sinfos_base, and each part keeps its
    // own micro-batches.
    rodiv_memory_idx_iswa_context(rodiv_memory_idx_iswa * mem, rodiv_kv_cache::slot_info_vec_t sinfos_base,
                                  rodiv_kv_cache::slot_info_vec_t sinfos_swa,
                                  rodiv_kv_cache::slot_info_vec_t sinfos_kpool, std::vector<rodiv_ubatch> ubatches);
    ~rodiv_memory_idx_iswa_context() override;

    bool                next() override;
    bool                apply() override;
    rodiv_memory_status get_status() const override { return status; }

    const rodiv_kv_cache_kpool_context & get_kpool() const { return ctx_kpool; }

  private:
    // It must stay declared before status, whose initialiser reads it.
    rodiv_kv_cache_kpool_context ctx_kpool;
    rodiv_memory_status          status = RODIV_MEMORY_STATUS_SUCCESS;
};
