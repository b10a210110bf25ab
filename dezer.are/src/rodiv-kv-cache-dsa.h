// The memories of models whose attention reads a subset of past cells that
// a lightweight indexer picks: a main key/value cache and an indexer key
// cache driven in lock step, so an indexer score for cell c selects cell c
// of the main cache; and, for models that mix such layers with
// sliding-window layers, that pair beside a window cache.
#pragma once

#include "rodiv-hparams.h"
#include "rodiv-kv-cache.h"
#include "rodiv-memory-ext.h"
#include "rodiv-memory-pair.h"

#include <memory>
#include <vector>

// Splits the whole batch for a pair of caches: by the simple split with one
// stream, else by the sequential equal split. False when some token found
// no micro-batch.
bool rodiv_kv_pair_split(rodiv_batch_allocr & balloc, uint32_t n_ubatch, uint32_t n_stream,
                         std::vector<rodiv_ubatch> & ubatches);
// Drops what a cache holds of a sequence (everything for -1).
void rodiv_kv_drop_seq(rodiv_kv_cache & kv, rodiv_seq_id seq_id);

class rodiv_kv_cache_dsa : public rodiv_memory_pair<rodiv_kv_cache, rodiv_kv_cache> {
  public:
    using layer_filter_cb = rodiv_kv_cache::layer_filter_cb;
    using layer_reuse_cb  = rodiv_kv_cache::layer_reuse_cb;

    rodiv_kv_cache_dsa(const rodiv_model & model, bool no_alloc, dade_type type_k, dade_type type_v, bool v_trans,
                       bool offload, bool unified, uint32_t kv_size, uint32_t n_seq_max, uint32_t n_swa,
                       rodiv_swa_type swa_type, const layer_filter_cb & filter, const layer_filter_cb & filter_idx,
                       const layer_reuse_cb & reuse);
    ~rodiv_kv_cache_dsa() override;

    rodiv_memory_context_ptr init_batch(rodiv_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) override;
    rodiv_memory_context_ptr init_full() override;
    rodiv_memory_context_ptr init_update(rodiv_context * lctx, bool optimize) override;

    bool get_can_shift() const override;

    bool seq_rm(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1) override;

    rodiv_pos seq_pos_min(rodiv_seq_id seq_id) const override;
    rodiv_pos seq_pos_max(rodiv_seq_id seq_id) const override;

    void state_write(rodiv_io_write_i & io, rodiv_seq_id seq_id, uint32_t flags) const override;
    void state_read(rodiv_io_read_i & io, rodiv_seq_id seq_id, uint32_t flags) override;

    rodiv_kv_cache * get_mla() const { return kv_mla.get(); }
    rodiv_kv_cache * get_lid() const { return kv_lid.get(); }

    const rodiv_hparams & get_hparams_lid() const { return hparams_lid; }

    // Places every micro-batch in both caches (plans only); empty when
    // either cache has no room.
    bool prepare(const std::vector<rodiv_ubatch> & ubatches, rodiv_kv_cache::slot_info_vec_t & sinfos_mla,
                 rodiv_kv_cache::slot_info_vec_t & sinfos_lid);

  protected:
    rodiv_kv_cache * first_part() const override { return kv_mla.get(); }
    rodiv_kv_cache * second_part() const override { return kv_lid.get(); }

  private:
    // The indexer cache keeps a reference to this copy for its whole life.
    rodiv_hparams  hparams_lid;
    const uint32_t n_stream;

    std::unique_ptr<rodiv_kv_cache> kv_mla;
    std::unique_ptr<rodiv_kv_cache> kv_lid;
};

// The main cache's context first, the indexer's second.
class rodiv_kv_cache_dsa_context_impl : public rodiv_memory_pair_context<rodiv_kv_cache_dsa_context> {
  public:
    explicit rodiv_kv_cache_dsa_context_impl(rodiv_memory_status status);
    explicit rodiv_kv_cache_dsa_context_impl(rodiv_kv_cache_dsa * kv);
    rodiv_kv_cache_dsa_context_impl(rodiv_kv_cache_dsa * kv, rodiv_context * lctx, bool optimize);
    rodiv_kv_cache_dsa_context_impl(rodiv_kv_cache_dsa * kv, rodiv_kv_cache::slot_info_vec_t sinfos_mla,
                                    rodiv_kv_cache::slot_info_vec_t sinfos_lid, std::vector<rodiv_ubatch> ubatches);

    const rodiv_kv_cache_context * get_mla() const override;
    const rodiv_kv_cache_context * get_lid() const override;
};

class rodiv_kv_cache_dsa_iswa : public rodiv_memory_pair<rodiv_kv_cache_dsa, rodiv_kv_cache> {
  public:
    using layer_filter_cb = rodiv_kv_cache::layer_filter_cb;
    using layer_reuse_cb  = rodiv_kv_cache::layer_reuse_cb;

    rodiv_kv_cache_dsa_iswa(const rodiv_model & model, bool no_alloc, dade_type type_k, dade_type type_v,
                            bool v_trans, bool offload, bool swa_full, bool unified, uint32_t kv_size,
                            uint32_t n_seq_max, uint32_t n_ubatch, const layer_filter_cb & filter,
                            const layer_filter_cb & filter_idx, const layer_reuse_cb & reuse);
    ~rodiv_kv_cache_dsa_iswa() override;

    rodiv_memory_context_ptr init_batch(rodiv_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) override;
    rodiv_memory_context_ptr init_full() override;
    rodiv_memory_context_ptr init_update(rodiv_context * lctx, bool optimize) override;

    bool get_can_shift() const override;

    bool seq_rm(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1) override;

    rodiv_pos seq_pos_min(rodiv_seq_id seq_id) const override;
    rodiv_pos seq_pos_max(rodiv_seq_id seq_id) const override;

    void state_write(rodiv_io_write_i & io, rodiv_seq_id seq_id, uint32_t flags) const override;
    void state_read(rodiv_io_read_i & io, rodiv_seq_id seq_id, uint32_t flags) override;

    rodiv_kv_cache_dsa * get_dsa() const { return kv_dsa.get(); }
    rodiv_kv_cache *     get_swa() const { return kv_swa.get(); }

  protected:
    rodiv_kv_cache_dsa * first_part() const override { return kv_dsa.get(); }
    rodiv_kv_cache *     second_part() const override { return kv_swa.get(); }

  private:
    const bool unified;

    std::unique_ptr<rodiv_kv_cache_dsa> kv_dsa;
    std::unique_ptr<rodiv_kv_cache>     kv_swa;
};

// The indexer pair's context first, the window cache's second.
class rodiv_kv_cache_dsa_iswa_context_impl
    : public rodiv_memory_pair_context<rodiv_kv_cache_dsa_iswa_context, rodiv_kv_cache_dsa_context_impl> {
  public:
    explicit rodiv_kv_cache_dsa_iswa_context_impl(rodiv_memory_status status);
    explicit rodiv_kv_cache_dsa_iswa_context_impl(rodiv_kv_cache_dsa_iswa * kv);
    rodiv_kv_cache_dsa_iswa_context_impl(rodiv_kv_cache_dsa_iswa * kv, rodiv_context * lctx, bool optimize);
    rodiv_kv_cache_dsa_iswa_context_impl(rodiv_kv_cache_dsa_iswa * kv, rodiv_kv_cache::slot_info_vec_t sinfos_mla,
                                         rodiv_kv_cache::slot_info_vec_t sinfos_lid,
                                         rodiv_kv_cache::slot_info_vec_t sinfos_swa,
                                         std::vector<rodiv_ubatch>       ubatches);

    const rodiv_kv_cache_dsa_context * get_dsa() const override;
    const rodiv_kv_cache_context *     get_swa() const override;
};
