// The memories of hybrid models: an attention cache (one KV cache, or a
// full-plus-sliding-window pair) for the attention layers and a recurrent
// memory for the recurrent layers, driven as one memory. The recurrent part
// is always asked first: it prepares before the attention part computes
// slots, and a range removal it refuses never reaches the attention part.
#pragma once

#include "rodiv-memory-pair.h"
#include "rodiv-kv-cache-iswa.h"
#include "rodiv-kv-cache.h"
#include "rodiv-memory-ext.h"
#include "rodiv-memory-recurrent.h"

#include <memory>
#include <vector>

class rodiv_memory_hybrid : public rodiv_memory_pair<rodiv_kv_cache, rodiv_memory_recurrent> {
  public:
    using layer_filter_cb = rodiv_kv_cache::layer_filter_cb;

    // Empty filters put attention on the layers that are not recurrent and
    // recurrent state on the others.
    rodiv_memory_hybrid(const rodiv_model & model, bool no_alloc, dade_type type_k, dade_type type_v, bool v_trans,
                        uint32_t kv_size, uint32_t n_swa, rodiv_swa_type swa_type, dade_type type_r, dade_type type_s,
                        uint32_t rs_size, uint32_t n_seq_max, uint32_t n_rs_seq, bool offload, bool unified,
                        const layer_filter_cb & filter_attn, const layer_filter_cb & filter_recr);
    ~rodiv_memory_hybrid() override;

    rodiv_memory_context_ptr init_batch(rodiv_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) override;
    rodiv_memory_context_ptr init_full() override;
    rodiv_memory_context_ptr init_update(rodiv_context * lctx, bool optimize) override;

    bool get_can_shift() const override;

    bool seq_rm(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1) override;

    rodiv_pos seq_pos_min(rodiv_seq_id seq_id) const override;
    rodiv_pos seq_pos_max(rodiv_seq_id seq_id) const override;

    void state_write(rodiv_io_write_i & io, rodiv_seq_id seq_id, uint32_t flags) const override;
    void state_read(rodiv_io_read_i & io, rodiv_seq_id seq_id, uint32_t flags) override;

    rodiv_kv_cache *         get_mem_attn() const { return mem_attn.get(); }
    rodiv_memory_recurrent * get_mem_recr() const { return mem_recr.get(); }

  protected:
    // Splits the batch and places it in both parts (the recurrent part
    // first); false, after an error log where a part refused, on failure.
    bool prepare_batch(rodiv_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all,
                       std::vector<rodiv_ubatch> & ubatches, rodiv_kv_cache::slot_info_vec_t & sinfos);

    const rodiv_hparams & hparams;

    std::unique_ptr<rodiv_kv_cache>         mem_attn;
    std::unique_ptr<rodiv_memory_recurrent> mem_recr;
  protected:
    rodiv_kv_cache *         first_part() const override { return mem_attn.get(); }
    rodiv_memory_recurrent * second_part() const override { return mem_recr.get(); }

};

class rodiv_memory_hybrid_iswa : public rodiv_memory_pair<rodiv_kv_cache_iswa, rodiv_memory_recurrent> {
  public:
    using layer_filter_cb = rodiv_kv_cache::layer_filter_cb;

    rodiv_memory_hybrid_iswa(const rodiv_model & model, bool no_alloc, dade_type type_k, dade_type type_v,
                             bool v_trans, bool swa_full, uint32_t kv_size, uint32_t n_ubatch, dade_type type_r,
                             dade_type type_s, uint32_t rs_size, uint32_t n_seq_max, uint32_t n_rs_seq, bool offload,
                             bool unified, const layer_filter_cb & filter_attn, const layer_filter_cb & filter_recr);
    ~rodiv_memory_hybrid_iswa() override;

    rodiv_memory_context_ptr init_batch(rodiv_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) override;
    rodiv_memory_context_ptr init_full() override;
    rodiv_memory_context_ptr init_update(rodiv_context * lctx, bool optimize) override;

    bool get_can_shift() const override;

    bool seq_rm(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1) override;

    rodiv_pos seq_pos_min(rodiv_seq_id seq_id) const override;
    rodiv_pos seq_pos_max(rodiv_seq_id seq_id) const override;

    void state_write(rodiv_io_write_i & io, rodiv_seq_id seq_id, uint32_t flags) const override;
    void state_read(rodiv_io_read_i & io, rodiv_seq_id seq_id, uint32_t flags) override;

    rodiv_kv_cache_iswa *    get_mem_attn() const { return mem_attn.get(); }
    rodiv_memory_recurrent * get_mem_recr() const { return mem_recr.get(); }

  protected:
    rodiv_kv_cache_iswa *    first_part() const override { return mem_attn.get(); }
    rodiv_memory_recurrent * second_part() const override { return mem_recr.get(); }

  private:
    const rodiv_hparams & hparams;

    std::unique_ptr<rodiv_kv_cache_iswa>    mem_attn;
    std::unique_ptr<rodiv_memory_recurrent> mem_recr;
};

// The recurrent memory of a context's memory: the memory itself, or the
// recurrent part of a hybrid one; null for every other memory.
rodiv_memory_recurrent * rodiv_memory_recurrent_part(rodiv_memory_i * mem);

// One pass of a hybrid memory: the attention part's context and the
// recurrent part's, each with its own copy of the micro-batches.
class rodiv_memory_hybrid_context_impl : public rodiv_memory_pair_context<rodiv_memory_hybrid_context> {
  public:
    explicit rodiv_memory_hybrid_context_impl(rodiv_memory_status status);
    rodiv_memory_hybrid_context_impl(rodiv_memory_context_ptr ctx_attn, rodiv_memory_context_ptr ctx_recr);
    rodiv_memory_hybrid_context_impl(rodiv_memory_hybrid * mem, rodiv_kv_cache::slot_info_vec_t sinfos,
                                     std::vector<rodiv_ubatch> ubatches);

    const rodiv_kv_cache_context *         get_attn() const override;
    const rodiv_memory_recurrent_context * get_recr() const override;
};

class rodiv_memory_hybrid_iswa_context_impl : public rodiv_memory_pair_context<rodiv_memory_hybrid_iswa_context> {
  public:
    explicit rodiv_memory_hybrid_iswa_context_impl(rodiv_memory_status status);
    rodiv_memory_hybrid_iswa_context_impl(rodiv_memory_context_ptr ctx_attn, rodiv_memory_context_ptr ctx_recr);
    rodiv_memory_hybrid_iswa_context_impl(rodiv_memory_hybrid_iswa * mem, rodiv_kv_cache::slot_info_vec_t sinfos_base,
                                          rodiv_kv_cache::slot_info_vec_t sinfos_swa,
                                          std::vector<rodiv_ubatch> ubatches);

    const rodiv_kv_cache_iswa_context *    get_attn() const override;
    const rodiv_memory_recurrent_context * get_recr() const override;
};
