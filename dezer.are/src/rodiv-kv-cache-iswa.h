// The sequence memory of models whose attention layers split into
// full-context layers and sliding-window layers: a base cache sized for the
// whole context and a window cache sized for the window (plus one
// micro-batch). Every operation goes to both caches; placement must succeed
// in both, and a saved state is the base section followed by the window
// section.
#pragma once

#include "rodiv-kv-cache.h"
#include "rodiv-memory-pair.h"

#include <functional>
#include <memory>
#include <vector>

class rodiv_kv_cache_iswa : public rodiv_memory_pair<rodiv_kv_cache, rodiv_kv_cache> {
  public:
    // hparams decide the window cache's window size and type; which layer
    // is a window layer is always the model's own word.
    rodiv_kv_cache_iswa(const rodiv_model & model, bool no_alloc, const rodiv_hparams & hparams, dade_type type_k,
                        dade_type type_v, bool v_trans, bool offload, bool swa_full, bool unified, uint32_t kv_size,
                        uint32_t n_seq_max, uint32_t n_ubatch, rodiv_memory_i * other,
                        const rodiv_kv_cache::layer_filter_cb & filter, const rodiv_kv_cache::layer_reuse_cb & reuse,
                        const rodiv_kv_cache::layer_share_cb & share = nullptr);
    rodiv_kv_cache_iswa(const rodiv_model & model, bool no_alloc, dade_type type_k, dade_type type_v, bool v_trans,
                        bool offload, bool swa_full, bool unified, uint32_t kv_size, uint32_t n_seq_max,
                        uint32_t n_ubatch, rodiv_memory_i * other, const rodiv_kv_cache::layer_filter_cb & filter,
                        const rodiv_kv_cache::layer_reuse_cb & reuse,
                        const rodiv_kv_cache::layer_share_cb & share = nullptr);
    ~rodiv_kv_cache_iswa() override;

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
    rodiv_kv_cache * get_swa() const { return kv_swa.get(); }

    // Builds the memory context of micro-batches placed in both caches.
    using make_context_cb = std::function<rodiv_memory_context_ptr(
        rodiv_kv_cache::slot_info_vec_t sinfos_base, rodiv_kv_cache::slot_info_vec_t sinfos_swa,
        std::vector<rodiv_ubatch> ubatches)>;

    // Splits the whole batch into micro-batches and places them in both
    // caches: without sequential streams the simple split first, then the
    // equal split (the sequence split for embd_all). make builds the context
    // of the first split both caches take; nullptr when neither is taken.
    rodiv_memory_context_ptr split_and_prepare(rodiv_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all,
                                               bool sequential, const make_context_cb & make);

    // Cells of the window cache for the given settings (rounded to 256).
    static uint32_t window_size(uint32_t n_swa, bool unified, uint32_t n_seq_max, uint32_t n_ubatch,
                                uint32_t kv_size, bool swa_full);

  protected:
    rodiv_kv_cache * first_part() const override { return kv_base.get(); }
    rodiv_kv_cache * second_part() const override { return kv_swa.get(); }

  private:
    const bool unified;

    std::unique_ptr<rodiv_kv_cache> kv_base;
    std::unique_ptr<rodiv_kv_cache> kv_swa;
};

// The full-attention cache's context first, the window cache's second.
class rodiv_kv_cache_iswa_context : public rodiv_memory_pair_context<rodiv_memory_context_i> {
  public:
    explicit rodiv_kv_cache_iswa_context(rodiv_memory_status status);
    // From init_full (lctx null) or init_update.
    rodiv_kv_cache_iswa_context(rodiv_kv_cache_iswa * kv, rodiv_memory_context_ptr ctx_base,
                                rodiv_memory_context_ptr ctx_swa);
    rodiv_kv_cache_iswa_context(rodiv_kv_cache_iswa * kv, rodiv_kv_cache::slot_info_vec_t sinfos_base,
                                rodiv_kv_cache::slot_info_vec_t sinfos_swa, std::vector<rodiv_ubatch> ubatches);

    const rodiv_kv_cache_context * get_base() const;
    const rodiv_kv_cache_context * get_swa() const;
};
