// The base and indexer caches of models whose attention reads positions
// rather than cells: both caches are driven in lock step as in the indexer
// pair, and the batch context turns the base cache's cells into the
// position inputs (cell positions, the cell of each position and the
// position mask) that such a graph reads.
#pragma once

#include "rodiv-hparams.h"
#include "rodiv-kv-cache.h"
#include "rodiv-memory-ext.h"
#include "rodiv-memory-pair.h"

#include <memory>
#include <vector>

class rodiv_kv_cache_msa : public rodiv_memory_pair<rodiv_kv_cache, rodiv_kv_cache> {
  public:
    using layer_filter_cb = rodiv_kv_cache::layer_filter_cb;
    using layer_reuse_cb  = rodiv_kv_cache::layer_reuse_cb;

    // A window type that needs a window size refuses n_swa 0.
    rodiv_kv_cache_msa(const rodiv_model & model, bool no_alloc, dade_type type_k, dade_type type_v, bool v_trans,
                       bool offload, bool unified, uint32_t kv_size, uint32_t n_seq_max, uint32_t n_swa,
                       rodiv_swa_type swa_type, const layer_filter_cb & filter, const layer_filter_cb & filter_idx,
                       const layer_reuse_cb & reuse);
    ~rodiv_kv_cache_msa() override;

    rodiv_memory_context_ptr init_batch(rodiv_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) override;
    rodiv_memory_context_ptr init_full() override;
    rodiv_memory_context_ptr init_update(rodiv_context * lctx, bool optimize) override;

    bool get_can_shift() const override;

    bool seq_rm(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1) override;

    rodiv_pos seq_pos_min(rodiv_seq_id seq_id) const override;
    rodiv_pos seq_pos_max(rodiv_seq_id seq_id) const override;

    void state_write(rodiv_io_write_i & io, rodiv_seq_id seq_id, uint32_t flags) const override;
    void state_read(rodiv_io_read_i & io, rodiv_seq_id seq_id, uint32_t flags) override;

    rodiv_kv_cache * get_base() const { return kv_base.get(); }
    rodiv_kv_cache * get_idx() const { return kv_idx.get(); }

    uint32_t       get_n_seq_max() const { return n_seq_max; }
    uint32_t       get_n_swa() const { return n_swa; }
    rodiv_swa_type get_swa_type() const { return swa_type; }

    const rodiv_hparams & get_hparams_idx() const { return hparams_idx; }

  protected:
    rodiv_kv_cache * first_part() const override { return kv_base.get(); }
    rodiv_kv_cache * second_part() const override { return kv_idx.get(); }

  private:
    rodiv_hparams        hparams_idx;
    const uint32_t       n_stream;
    const uint32_t       n_seq_max;
    const uint32_t       n_swa;
    const rodiv_swa_type swa_type;

    std::unique_ptr<rodiv_kv_cache> kv_base;
    std::unique_ptr<rodiv_kv_cache> kv_idx;
};

// The base cache's context first, the indexer's second.
class rodiv_kv_cache_msa_context_impl : public rodiv_memory_pair_context<rodiv_kv_cache_msa_context> {
  public:
    explicit rodiv_kv_cache_msa_context_impl(rodiv_memory_status status);
    explicit rodiv_kv_cache_msa_context_impl(rodiv_kv_cache_msa * kv);
    rodiv_kv_cache_msa_context_impl(rodiv_kv_cache_msa * kv, rodiv_context * lctx, bool optimize);
    rodiv_kv_cache_msa_context_impl(rodiv_kv_cache_msa * kv, rodiv_kv_cache::slot_info_vec_t sinfos_base,
                                    rodiv_kv_cache::slot_info_vec_t sinfos_idx, std::vector<rodiv_ubatch> ubatches);

    const rodiv_kv_cache_context * get_base() const override;
    const rodiv_kv_cache_context * get_idx() const override;

    // Width of the position space: the smallest multiple of 256 above the
    // largest position the memory holds.
    uint32_t get_n_pos() const;
    // [n_kv, streams] I32: each cell's position / div, 0 for empty cells
    // and cells of other sequences.
    void set_input_cell_pos(dade_tensor * dst, const rodiv_ubatch & ubatch, int32_t div) const;
    // [n_pos, streams] I32 or F32: the cell that holds each position, none
    // where no cell of the stream's sequence holds it.
    void set_input_pos_slot(dade_tensor * dst, const rodiv_ubatch & ubatch, int32_t none = 0) const;
    // [n_pos, n_tokens] F32: 0 where a token may attend to a position.
    void set_input_pos_mask(dade_tensor * dst, const rodiv_ubatch & ubatch) const;

  private:
    rodiv_kv_cache_msa * kv = nullptr;
};
