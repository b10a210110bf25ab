// The DeepSeek V4 memory's compressor windows and the plans that drive them.
//
// A compressor state keeps, per sequence stream, the rows of the window
// that has not yet become a compressed row, plus n_rs_seq snapshots of that
// window so a rejected draft can be rolled back. Along dimension 2 of each
// tensor, slice s + r x n_stream is stream s in rollback slot r (slot 0 is
// the live window).
//
// A compression plan tells the graph, for one micro-batch, which state and
// token rows every new compressed row is built from and where it goes; the
// graph only executes the index lists.
#pragma once

#include "rodiv-hparams.h"
#include "rodiv-kv-cache-iswa.h"
#include "rodiv-kv-cache.h"
#include "rodiv-memory-ext.h"
#include "rodiv-memory.h"

#include <stdint.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

struct rodiv_model;
struct rodiv_ubatch;

class rodiv_dsv4_comp_state {
  public:
    using layer_filter_cb = std::function<bool(int32_t il)>;

    rodiv_dsv4_comp_state(const rodiv_model & model, bool no_alloc, bool offload, bool unified, uint32_t n_seq_max,
                          uint32_t ratio, uint32_t state_size, uint32_t width, uint32_t n_rs_seq, const char * name,
                          const layer_filter_cb & filter);

    // Zeroes every slot of stream seq_id (every stream for a negative id); nothing without data.
    void clear(rodiv_seq_id seq_id, bool data);
    // Zeroes the destination now and queues the live-window copy for the next update.
    void seq_cp(rodiv_seq_id seq_id_src, rodiv_seq_id seq_id_dst);
    // Copies the live window of each listed source stream over its destination.
    void apply_copies(const stream_copy_info & info) const;

    uint32_t get_ratio() const { return ratio; }
    bool     is_overlap() const { return state_size == 2 * ratio; }
    uint32_t get_state_size() const { return state_size; }
    uint32_t get_width() const { return width; }
    uint32_t get_n_stream() const { return n_stream; }
    uint32_t get_n_rs_seq() const { return n_rs_seq; }
    uint32_t get_n_rows() const { return n_stream * state_size; }
    size_t   total_size() const;
    std::map<dade_backend_buffer_type_t, size_t> memory_breakdown() const { return bufs.memory_breakdown(); }

    // Every slot of every stream: [width, n_stream x state_size x (n_rs_seq + 1)].
    dade_tensor * get_kv_all(dade_context * ctx, int32_t il) const;
    dade_tensor * get_score_all(dade_context * ctx, int32_t il) const;
    // The live windows of all streams: the first n_stream x state_size rows.
    dade_tensor * get_kv(dade_context * ctx, int32_t il) const;
    dade_tensor * get_score(dade_context * ctx, int32_t il) const;
    dade_tensor * cpy_kv(dade_context * ctx, dade_tensor * rows, dade_tensor * idxs, int32_t il) const;
    dade_tensor * cpy_score(dade_context * ctx, dade_tensor * rows, dade_tensor * idxs, int32_t il) const;

    struct layer {
        int32_t                    il    = -1;
        dade_tensor *              kv    = nullptr;
        dade_tensor *              score = nullptr;
        std::vector<dade_tensor *> kv_stream;
        std::vector<dade_tensor *> score_stream;
    };
    const std::vector<layer> & get_layers() const { return layers; }

    // Pending stream copies, taken over by the owning memory's update context.
    stream_copy_info copies;

    // The sections of saved state; rs_idx names each sequence's current slot.
    void state_write(rodiv_io_write_i & io, rodiv_seq_id seq_id, const std::vector<uint32_t> & rs_idx) const;
    void state_read(rodiv_io_read_i & io, rodiv_seq_id seq_id);

  private:
    const layer & at(int32_t il) const { return layers.at(map_layer_ids.at(il)); }
    dade_tensor * view_rows(dade_context * ctx, dade_tensor * t, int64_t n_rows) const;

    uint32_t ratio;
    uint32_t state_size;
    uint32_t width;
    uint32_t n_stream;
    uint32_t n_rs_seq;

    std::vector<layer>                   layers;
    std::unordered_map<int32_t, int32_t> map_layer_ids;
    rodiv_memory_bufs                    bufs;
};

// Zeroes slice `stream` of a contiguous 3-D tensor through its backend.
void dsv4_clear_slice(dade_tensor * tensor, uint32_t stream);

using dsv4_comp_plan = rodiv_kv_cache_dsv4_context::comp_plan;

// One plan per micro-batch; throws on a micro-batch the compressed caches
// cannot serve. rs_idx (per sequence: 0, or the snapshot to resume from)
// is read, not changed.
std::vector<dsv4_comp_plan> dsv4_build_comp_plans(const std::vector<rodiv_ubatch> & ubatches, uint32_t ratio,
                                                  bool overlap, bool per_seq_fill, uint32_t state_size,
                                                  uint32_t kv_size, uint32_t n_stream, uint32_t n_rs_seq,
                                                  const std::vector<uint32_t> & rs_idx);

// The largest plan a micro-batch of this shape can need: lengths only, every entry 0.
dsv4_comp_plan dsv4_build_reserve_comp_plan(const rodiv_ubatch & ubatch, uint32_t ratio, bool overlap,
                                            uint32_t state_size, int64_t n_kv, uint32_t n_stream, uint32_t n_rs_seq);

// The sequence memory of the DeepSeek V4 architectures: a raw window pair,
// three K-only compressed caches (one row per `ratio` positions of a
// sequence) and their three compressor states. Always one stream per
// sequence. A tail removal of up to the sequence's rollback depth leaves
// the compressed stores as they are and records in rs_idx the snapshot the
// next batch's plans resume the compressor from.
class rodiv_kv_cache_dsv4 : public rodiv_memory_i {
  public:
    using layer_filter_cb = rodiv_kv_cache::layer_filter_cb;
    using layer_reuse_cb  = rodiv_kv_cache::layer_reuse_cb;

    rodiv_kv_cache_dsv4(const rodiv_model & model, bool no_alloc, dade_type type_k, dade_type type_v, bool v_trans,
                        bool offload, bool swa_full, bool kv_unified, uint32_t kv_size, uint32_t n_seq_max,
                        uint32_t n_ubatch, uint32_t n_rs_seq, const layer_filter_cb & filter,
                        const layer_reuse_cb & reuse);
    ~rodiv_kv_cache_dsv4() override;

    rodiv_memory_context_ptr init_batch(rodiv_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) override;
    rodiv_memory_context_ptr init_full() override;
    rodiv_memory_context_ptr init_update(rodiv_context * lctx, bool optimize) override;

    bool get_can_shift() const override { return false; }

    void clear(bool data) override;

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

    void clear_compressed(rodiv_seq_id seq_id, bool data);
    // After a batch: every sequence of a micro-batch is live again with a
    // rollback depth of its token count there (at most n_rs_seq).
    void update_rs_for_ubatches(const std::vector<rodiv_ubatch> & ubatches);
    // Copies each source layer's compressed rows over its device mirrors after a state read.
    void refill_comp_mirrors();

    rodiv_kv_cache_iswa *   get_raw() const { return raw.get(); }
    rodiv_kv_cache *        get_csa() const { return csa.get(); }
    rodiv_kv_cache *        get_hca() const { return hca.get(); }
    rodiv_kv_cache *        get_lid() const { return lid.get(); }
    rodiv_dsv4_comp_state * get_csa_state() const { return csa_state.get(); }
    rodiv_dsv4_comp_state * get_hca_state() const { return hca_state.get(); }
    rodiv_dsv4_comp_state * get_lid_state() const { return lid_state.get(); }
    int32_t                 get_comp_read_layer(int32_t il) const { return comp_read.at((size_t) il); }
    int32_t                 get_comp_src_layer(int32_t il) const { return comp_src.at((size_t) il); }
    uint32_t                get_n_rs_seq() const { return n_rs_seq; }
    uint32_t                get_n_seq_max() const { return n_seq_max; }
    const std::vector<uint32_t> & get_rs_idx() const { return rs_idx; }
    const std::vector<uint32_t> & get_rs_depth() const { return rs_depth; }
    bool                    get_mirrors_dirty() const { return mirrors_dirty; }

  private:
    bool seq_ok(rodiv_seq_id seq_id) const { return seq_id >= 0 && (uint32_t) seq_id < n_seq_max; }
    void state_read_impl(rodiv_io_read_i & io, rodiv_seq_id seq_id, uint32_t flags);

    rodiv_hparams hp_raw, hp_csa, hp_hca, hp_lid;

    uint32_t n_seq_max;
    uint32_t n_rs_seq;

    std::vector<uint32_t> rs_idx;
    std::vector<uint32_t> rs_depth;
    std::vector<int32_t>  comp_src;
    std::vector<int32_t>  comp_read;
    bool                  mirrors_dirty = false;

    std::unique_ptr<rodiv_kv_cache_iswa> raw;
    std::unique_ptr<rodiv_kv_cache>      csa, hca, lid;

    std::unique_ptr<rodiv_dsv4_comp_state> csa_state, hca_state, lid_state;
};

// The stream lists of a compressed cache's context, one per micro-batch.
std::vector<rodiv_kv_cache::slot_info> dsv4_build_comp_sinfos(const std::vector<rodiv_ubatch> & ubatches,
                                                              uint32_t n_stream);
// The layers of cache that produce their own compressed rows (mirrors left out).
std::vector<int32_t> dsv4_k_cache_state_layers(const rodiv_kv_cache & cache, const std::vector<int32_t> & comp_src);
// R(r): max(1, ceil(kv_size / r)) raised to a multiple of 256.
uint32_t dsv4_comp_cells(uint32_t kv_size, uint32_t ratio);

// The raw window pair's per-batch view: the micro-batches as written (a
// token of several sequences once per sequence) and as read (from the
// stream of its first sequence).
class rodiv_kv_cache_dsv4_raw_ctx : public rodiv_memory_context_i, public rodiv_kv_cache_dsv4_raw_context {
  public:
    explicit rodiv_kv_cache_dsv4_raw_ctx(rodiv_kv_cache_iswa * pair);
    rodiv_kv_cache_dsv4_raw_ctx(rodiv_kv_cache_iswa * pair, rodiv_context * lctx, bool optimize);
    rodiv_kv_cache_dsv4_raw_ctx(rodiv_kv_cache_iswa * pair, rodiv_kv_cache::slot_info_vec_t sinfos_base,
                                rodiv_kv_cache::slot_info_vec_t sinfos_write,
                                rodiv_kv_cache::slot_info_vec_t sinfos_read, std::vector<rodiv_ubatch> ubatches,
                                std::vector<rodiv_ubatch> ubatches_write);

    bool                 next() override;
    bool                 apply() override;
    const rodiv_ubatch & get_ubatch() const override { return ubatches[i_cur]; }
    rodiv_memory_status  get_status() const override { return status; }

    uint32_t      get_n_kv() const override { return n_kv; }
    uint32_t      get_n_write() const override;
    dade_tensor * build_input_k_idxs(dade_context * ctx, const rodiv_ubatch & ubatch) const override;
    void          set_input_k_idxs(dade_tensor * dst) const override;
    void          set_input_attn_mask(dade_tensor * mask, const rodiv_ubatch * ubatch, bool causal) const override;
    std::vector<dade_tensor *> get_k_rot() const override { return kv_swa->get_k_rot(); }

    dade_tensor * get_k(dade_context * ctx, int32_t il) const override;
    dade_tensor * cpy_k(dade_context * ctx, dade_tensor * k_cur, dade_tensor * k_idxs, int32_t il) const override;
    void          get_prev_tokens(const rodiv_ubatch & ubatch, uint32_t n, std::vector<int32_t> & out) const;

    const rodiv_kv_cache::slot_info & write_slot() const { return sinfos_write[i_cur]; }
    const rodiv_kv_cache::slot_info & read_slot() const { return sinfos_read[i_cur]; }

  private:
    size_t                          i_cur  = 0;
    rodiv_kv_cache *                kv_swa = nullptr;
    rodiv_kv_cache::slot_info_vec_t sinfos_write, sinfos_read;
    std::vector<rodiv_ubatch>       ubatches, ubatches_write;
    rodiv_memory_context_ptr        ctx_base, ctx_swa;
    uint32_t                        n_kv   = 0;
    rodiv_memory_status             status = RODIV_MEMORY_STATUS_SUCCESS;
};

// Which streams of one compressed cache the graph reads per micro-batch.
class rodiv_kv_cache_dsv4_comp_ctx : public rodiv_kv_cache_dsv4_comp_context {
  public:
    explicit rodiv_kv_cache_dsv4_comp_ctx(rodiv_kv_cache * cache);
    rodiv_kv_cache_dsv4_comp_ctx(rodiv_kv_cache * cache, rodiv_kv_cache::slot_info_vec_t sinfos,
                                 std::vector<rodiv_ubatch> ubatches);

    bool     next();
    uint32_t get_n_kv() const { return n_kv; }
    const rodiv_kv_cache::slot_info & slot() const { return sinfos[ubatches.empty() ? 0 : i_cur]; }
    dade_tensor * get_k(dade_context * ctx, int32_t il) const { return kv->get_k(ctx, il, n_kv, slot()); }
    dade_tensor * cpy_k(dade_context * ctx, dade_tensor * k_cur, dade_tensor * k_idxs, int32_t il) const;
    std::vector<dade_tensor *> get_k_rot() const override { return kv->get_k_rot(); }

    size_t i_cur = 0;

  private:
    rodiv_kv_cache *                kv = nullptr;
    rodiv_kv_cache::slot_info_vec_t sinfos;
    std::vector<rodiv_ubatch>       ubatches;
    uint32_t                        n_kv = 0;
};

// The whole DeepSeek V4 memory's context: batch, reservation or update form.
class rodiv_kv_cache_dsv4_ctx : public rodiv_kv_cache_dsv4_context {
  public:
    explicit rodiv_kv_cache_dsv4_ctx(rodiv_memory_status status);
    explicit rodiv_kv_cache_dsv4_ctx(rodiv_kv_cache_dsv4 * mem);
    rodiv_kv_cache_dsv4_ctx(rodiv_kv_cache_dsv4 * mem, rodiv_context * lctx, bool optimize, stream_copy_info csa_cp,
                            stream_copy_info hca_cp, stream_copy_info lid_cp);
    rodiv_kv_cache_dsv4_ctx(rodiv_kv_cache_dsv4 * mem, rodiv_kv_cache::slot_info_vec_t sinfos_base,
                            rodiv_kv_cache::slot_info_vec_t sinfos_write, rodiv_kv_cache::slot_info_vec_t sinfos_read,
                            std::vector<rodiv_ubatch> ubatches, std::vector<rodiv_ubatch> ubatches_write);

    bool                 next() override;
    bool                 apply() override;
    const rodiv_ubatch & get_ubatch() const override { return ubatches[i_cur]; }
    rodiv_memory_status  get_status() const override { return status; }

    const rodiv_kv_cache_dsv4_raw_ctx *  get_raw() const override { return raw.get(); }
    const rodiv_kv_cache_dsv4_comp_ctx * get_csa() const override { return csa.get(); }
    const rodiv_kv_cache_dsv4_comp_ctx * get_hca() const override { return hca.get(); }
    const rodiv_kv_cache_dsv4_comp_ctx * get_lid() const override { return lid.get(); }
    rodiv_dsv4_comp_state * get_csa_state() const { return csa_state; }
    rodiv_dsv4_comp_state * get_hca_state() const { return hca_state; }
    rodiv_dsv4_comp_state * get_lid_state() const { return lid_state; }
    int32_t                 get_comp_read_layer(int32_t il) const { return mem->get_comp_read_layer(il); }

    const comp_plan & get_csa_plan() const { return plan_at(csa_plans); }
    const comp_plan & get_hca_plan() const { return plan_at(hca_plans); }
    const comp_plan & get_lid_plan() const { return plan_at(lid_plans); }
    const comp_plan & get_csa_plan(const rodiv_ubatch & ubatch) const override;
    const comp_plan & get_hca_plan(const rodiv_ubatch & ubatch) const override;
    const comp_plan & get_lid_plan(const rodiv_ubatch & ubatch) const override;

  private:
    const comp_plan & plan_at(const std::vector<comp_plan> & plans) const;
    const comp_plan & reserve_plan(comp_plan & slot, const rodiv_dsv4_comp_state * st,
                                   const rodiv_kv_cache_dsv4_comp_ctx * cc, const rodiv_ubatch & ub) const;

    size_t                         i_cur = 0;
    std::vector<rodiv_ubatch>      ubatches;
    std::vector<comp_plan>         csa_plans, hca_plans, lid_plans;
    std::unique_ptr<rodiv_kv_cache_dsv4_raw_ctx> raw;
    rodiv_memory_context_ptr       csa_mctx, hca_mctx, lid_mctx;
    std::unique_ptr<rodiv_kv_cache_dsv4_comp_ctx> csa, hca, lid;
    rodiv_dsv4_comp_state *        csa_state = nullptr;
    rodiv_dsv4_comp_state *        hca_state = nullptr;
    rodiv_dsv4_comp_state *        lid_state = nullptr;
    stream_copy_info               csa_copies, hca_copies, lid_copies;
    bool                           is_full = false;
    mutable comp_plan              csa_reserve, hca_reserve, lid_reserve;
    rodiv_memory_status            status = RODIV_MEMORY_STATUS_SUCCESS;
    rodiv_kv_cache_dsv4 *          mem    = nullptr;
};
