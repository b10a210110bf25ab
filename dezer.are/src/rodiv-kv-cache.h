// The standard sequence memory of attention models: per cached layer a K
// tensor and (unless latent attention) a V tensor of kv_size cells per
// stream, the cell metadata of each stream, and the placement of
// micro-batches in those cells.
//
// A cache may be built over a source cache: it then shares the source's
// cells as they are and leaves every sequence operation to the source.
#pragma once

#include "rodiv-graph.h"
#include "rodiv-hparams.h"
#include "rodiv-kv-cells.h"
#include "rodiv-memory.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct rodiv_model;
struct rodiv_ubatch;
struct rodiv_cparams;

// Whole-stream copies queued by seq_cp, performed at the next update.
struct stream_copy_info {
    bool empty() const { return src_streams.empty(); }

    std::vector<uint32_t> src_streams;
    std::vector<uint32_t> dst_streams;
};

class rodiv_kv_cache : public rodiv_memory_i {
  public:
    using layer_filter_cb = std::function<bool(int32_t il)>;
    using layer_reuse_cb  = std::function<int32_t(int32_t il)>;
    using layer_share_cb  = std::function<int32_t(int32_t il)>;

    // Where one micro-batch goes: per sequence set a stream and its cells.
    struct slot_info {
        uint32_t strm_min = RODIV_MAX_SEQ;
        uint32_t strm_max = 0;

        std::vector<uint32_t>              strm;
        std::vector<std::vector<uint32_t>> idxs;

        uint32_t size() const;
        uint32_t n_stream() const { return (uint32_t) strm.size(); }
        uint32_t head() const;
        bool     empty() const { return idxs.empty(); }
    };
    using slot_info_vec_t = std::vector<slot_info>;

    struct kv_layer {
        int32_t       il      = -1;
        dade_tensor * k       = nullptr;
        dade_tensor * v       = nullptr;
        dade_tensor * k_scale = nullptr;
        dade_tensor * v_scale = nullptr;

        std::vector<dade_tensor *> k_streams;
        std::vector<dade_tensor *> v_streams;

        dade_tensor * k_rot = nullptr;
        dade_tensor * v_rot = nullptr;
    };

    rodiv_kv_cache(const rodiv_model & model, bool no_alloc, const rodiv_hparams & hparams, dade_type type_k,
                   dade_type type_v, bool v_trans, bool offload, bool unified, uint32_t kv_size, uint32_t n_seq_max,
                   uint32_t n_swa, rodiv_swa_type swa_type, rodiv_memory_i * other, const layer_filter_cb & filter,
                   const layer_reuse_cb & reuse, const layer_share_cb & share = nullptr, const char * prefix = "",
                   bool rope_indexer = false);
    ~rodiv_kv_cache() override;

    // -- memory interface --

    rodiv_memory_context_ptr init_batch(rodiv_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) override;
    rodiv_memory_context_ptr init_full() override;
    rodiv_memory_context_ptr init_update(rodiv_context * lctx, bool optimize) override;

    bool get_can_shift() const override;

    // -- updates (stream copies and the K shift) --

    bool get_has_shift() const;
    // Copies the queued streams, then re-rotates the stored keys by their
    // cells' pending shifts; true when a shift graph was computed.
    bool update(rodiv_context * lctx, bool do_shift, const stream_copy_info & copies);
    dade_cgraph * build_graph_shift(llm_graph_result * res, rodiv_context * lctx) const;
    dade_tensor * build_rope_shift(const rodiv_cparams & cparams, dade_context * ctx, dade_tensor * cur,
                                   dade_tensor * shift, dade_tensor * rot, int32_t il) const;
    // Per cell of every stream: 0 for an empty cell, else its pending shift.
    void set_input_k_shift(dade_tensor * dst) const;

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

    // Reads a section; placements_out receives per stream where its cells
    // went, and mirror (such a list from another cache) fixes where they go.
    void state_read_sinfo(rodiv_io_read_i & io, rodiv_seq_id seq_id, uint32_t flags,
                          std::vector<slot_info> * placements_out, const std::vector<slot_info> * mirror);
    // Drops a sequence (all for -1) and zeroes the rows of the cells it held alone.
    void state_clear(rodiv_seq_id seq_id);

    // -- accessors --

    uint32_t  get_size() const;
    uint32_t  get_n_seq_max() const { return n_seq_max; }
    uint32_t  get_n_stream() const { return n_stream; }
    bool      get_v_trans() const { return v_trans; }
    uint32_t  get_n_swa() const { return n_swa; }
    rodiv_swa_type get_swa_type() const { return swa_type; }
    dade_type type_k() const;
    dade_type type_v() const;
    size_t    size_k_bytes() const;
    size_t    size_v_bytes() const;
    size_t    total_size() const;

    std::vector<int32_t> get_layer_ids() const;
    const std::vector<kv_layer> & get_layers() const { return layers; }
    dade_tensor * get_k_storage(int32_t il) const;
    dade_tensor * get_v_storage(int32_t il) const;

    const rodiv_kv_cells & get_cells(rodiv_seq_id seq_id) const;
    uint32_t               get_stream(rodiv_seq_id seq_id) const;
    const rodiv_kv_cells & get_stream_cells(uint32_t strm) const { return cells->at(strm); }
    uint32_t               get_head(uint32_t strm) const { return heads.at(strm); }
    void                   set_head(uint32_t strm, uint32_t head) { heads.at(strm) = head; }
    const stream_copy_info & get_pending_copies() const { return pending_copies; }

    uint32_t get_n_rot_k() const { return n_rot_k; }
    uint32_t get_n_rot_v() const { return n_rot_v; }
    int32_t  get_n_embd_head_k_all() const { return n_embd_head_k_all; }
    int32_t  get_n_embd_head_v_all() const { return n_embd_head_v_all; }
    const std::map<int64_t, std::vector<float>> & get_rot_matrices() const { return rot_matrices; }
    std::vector<dade_tensor *> get_k_rot() const;
    std::vector<dade_tensor *> get_v_rot() const;

    // -- graph views and index inputs --

    dade_tensor * get_k(dade_context * ctx, int32_t il, uint32_t n_kv, const slot_info & sinfo) const;
    dade_tensor * get_v(dade_context * ctx, int32_t il, uint32_t n_kv, const slot_info & sinfo) const;
    dade_tensor * get_k_scale(int32_t il) const;
    dade_tensor * get_v_scale(int32_t il) const;
    dade_tensor * cpy_k(dade_context * ctx, dade_tensor * k_cur, dade_tensor * k_idxs, int32_t il) const;
    dade_tensor * cpy_v(dade_context * ctx, dade_tensor * v_cur, dade_tensor * v_idxs, int32_t il) const;

    dade_tensor * build_input_k_idxs(dade_context * ctx, const rodiv_ubatch & ubatch) const;
    dade_tensor * build_input_v_idxs(dade_context * ctx, const rodiv_ubatch & ubatch) const;
    void set_input_k_idxs(dade_tensor * dst, const rodiv_ubatch & ubatch, const slot_info & sinfo) const;
    void set_input_v_idxs(dade_tensor * dst, const rodiv_ubatch & ubatch, const slot_info & sinfo) const;
    void set_input_pos_bucket(dade_tensor * dst, const rodiv_ubatch & ubatch) const;
    void set_input_relative_pos(dade_tensor * dst, const rodiv_ubatch & ubatch, uint32_t max_dist) const;
    bool has_cell_ext() const { return hparams.n_pos_per_embd() > 1 || hparams.n_ngram_ids != 0; }
    // Fills the row indices (when rows is set) and the attention mask (when
    // raw is set) of the micro-batch; f16 masks hold half values.
    void set_input_attn_mask(dade_tensor * raw, dade_tensor * rows, bool seq_first_pos, const rodiv_ubatch * ubatch,
                             bool causal_attn) const;
    // The same for the mask record an attention input holds.
    void set_input_attn_mask(const llm_attn_mask & attn_mask, const rodiv_ubatch * ubatch, bool causal_attn) const {
        set_input_attn_mask(attn_mask.raw, attn_mask.rows, attn_mask.seq_first_pos, ubatch, causal_attn);
    }
    void get_prev_tokens(const rodiv_ubatch & ubatch, uint32_t n, std::vector<int32_t> & out) const;

    // -- placement --

    slot_info_vec_t prepare(const std::vector<rodiv_ubatch> & ubatches);
    // Places the micro-batches one after another at the given slots (where a
    // sibling cache placed them), asks check(i) after micro-batch i with the
    // cells as they would then stand, and puts every cell back. False when
    // check said no.
    bool            place_trial(const std::vector<rodiv_ubatch> & ubatches, const slot_info_vec_t & sinfos,
                                const std::function<bool(size_t)> & check);
    slot_info       find_slot(const rodiv_ubatch & ubatch) const;
    void            apply_ubatch(const slot_info & sinfo, const rodiv_ubatch & ubatch);
    uint32_t        get_n_kv(const slot_info & sinfo) const;
    uint32_t        get_n_kv_rows(const rodiv_ubatch & ubatch) const;

    static uint32_t get_n_kv_slices(const rodiv_ubatch & ubatch);

    // The normalized Sylvester-Hadamard matrix of size n (a power of two), row-major.
    static std::vector<float> hadamard(int64_t n);

  private:
    // Saved cells of one stream, as half-open [first, end) ranges.
    struct cell_ranges_t {
        uint32_t                                  strm = 0;
        std::vector<std::pair<uint32_t, uint32_t>> data;
    };

    void state_write_meta(rodiv_io_write_i & io, const cell_ranges_t & cr, rodiv_seq_id seq_id) const;
    void state_write_data(rodiv_io_write_i & io, const cell_ranges_t & cr) const;
    bool state_read_meta(rodiv_io_read_i & io, uint32_t strm, uint32_t cell_count, slot_info & sinfo,
                         rodiv_seq_id dest_seq_id, const slot_info * mirror);
    bool state_read_data(rodiv_io_read_i & io, uint32_t strm, uint32_t cell_count, const slot_info & sinfo);
    void state_clear(rodiv_seq_id seq_id, uint32_t strm, const slot_info & sinfo);
    // Zeroes the K and V rows of cells [first, first + count) of a stream in every layer.
    void zero_cells(uint32_t strm, uint32_t first, uint32_t count);

    // Cells saved before a trial placement changes them.
    struct cells_image {
        uint32_t              strm = 0;
        std::vector<uint32_t> idxs;
        rodiv_kv_cells::image cells;
    };

    void init_rotation(const char * prefix);
    void apply_ubatch_impl(const slot_info & sinfo, const rodiv_ubatch & ubatch, std::vector<cells_image> * purged);
    // Applies the micro-batches in turn, at the slots of at or at the ones
    // find_slot picks, then undoes them; stops early when no slot is found
    // or check (when set) says no. The slots used, or empty on a stop.
    slot_info_vec_t place_undo(const std::vector<rodiv_ubatch> & ubatches, const slot_info_vec_t * at,
                               const std::function<bool(size_t)> & check);

    rodiv_kv_cells & cells_of(uint32_t strm) { return (*cells)[strm]; }
    const rodiv_kv_cells & cells_of(uint32_t strm) const { return (*cells)[strm]; }
    void check_seq_id(rodiv_seq_id seq_id) const;

    const rodiv_model &   model;
    const rodiv_hparams & hparams;

    bool     v_trans   = true;
    uint32_t n_seq_max = 1;
    uint32_t n_stream  = 1;
    uint32_t n_swa     = 0;
    bool     rope_indexer = false;

    uint32_t n_rot_k = 0;
    uint32_t n_rot_v = 0;
    int32_t  n_embd_head_k_all = 0;
    int32_t  n_embd_head_v_all = 0;

    std::map<int64_t, std::vector<float>> rot_matrices;
    rodiv_memory_bufs                     rot_bufs;

    int debug = 0;

    rodiv_swa_type swa_type = RODIV_SWA_TYPE_NONE;

    rodiv_memory_bufs kv_bufs;

    std::vector<uint32_t> heads;

    // Per stream, the end of the rows that may hold data: every row at or
    // above it is zero in every layer (the buffers start cleared), so a
    // restore need not zero those rows again. Rows are written only through
    // placed cells, restores, stream copies and the K shift; each raises it.
    // (A store written at rows of its owner's choosing, such as the DeepSeek
    // V4 compressed caches, is cleared by its owner and never zeroed here.)
    std::vector<uint32_t> rows_used;
    void note_rows_used(uint32_t strm, uint32_t end) { rows_used[strm] = std::max(rows_used[strm], end); }

    rodiv_memory_i * other = nullptr;

    std::shared_ptr<std::vector<rodiv_kv_cells>> cells;

    std::vector<uint32_t> seq_to_stream;

    stream_copy_info pending_copies;

    std::vector<kv_layer> layers;

    std::unordered_map<int32_t, int32_t> map_layer_ids;
};

// The per-call context of a cache: status only, a full-cache pass for
// graph reservation, or the micro-batches of one batch with their
// placements, applied one at a time.
class rodiv_kv_cache_context : public rodiv_memory_context_i {
  public:
    explicit rodiv_kv_cache_context(rodiv_memory_status status);
    explicit rodiv_kv_cache_context(rodiv_kv_cache * cache);
    rodiv_kv_cache_context(rodiv_kv_cache * cache, rodiv_context * lctx, bool do_shift, stream_copy_info copies);
    rodiv_kv_cache_context(rodiv_kv_cache * cache, rodiv_kv_cache::slot_info_vec_t slots,
                           std::vector<rodiv_ubatch> ubatches);
    ~rodiv_kv_cache_context() override;

    bool                next() override;
    bool                apply() override;
    const rodiv_ubatch & get_ubatch() const override { return ubatches[cur]; }
    rodiv_memory_status get_status() const override { return status; }

    uint32_t get_n_kv() const { return n_kv; }
    uint32_t get_n_kv_rows() const { return n_kv_rows; }
    const rodiv_kv_cache::slot_info & get_slot() const { return slots[cur]; }

    dade_type type_k() const { return cache->type_k(); }
    dade_type type_v() const { return cache->type_v(); }
    std::vector<dade_tensor *> get_k_rot() const { return cache->get_k_rot(); }
    std::vector<dade_tensor *> get_v_rot() const { return cache->get_v_rot(); }

    // Views, row writes and inputs of the current micro-batch's placement.
    dade_tensor * get_k(dade_context * ctx, int32_t il) const { return cache->get_k(ctx, il, n_kv, slots[cur]); }
    dade_tensor * get_v(dade_context * ctx, int32_t il) const { return cache->get_v(ctx, il, n_kv, slots[cur]); }
    dade_tensor * get_k_scale(int32_t il) const { return cache->get_k_scale(il); }
    dade_tensor * get_v_scale(int32_t il) const { return cache->get_v_scale(il); }
    dade_tensor * cpy_k(dade_context * ctx, dade_tensor * k_cur, dade_tensor * k_idxs, int32_t il) const {
        return cache->cpy_k(ctx, k_cur, k_idxs, il);
    }
    dade_tensor * cpy_v(dade_context * ctx, dade_tensor * v_cur, dade_tensor * v_idxs, int32_t il) const {
        return cache->cpy_v(ctx, v_cur, v_idxs, il);
    }
    dade_tensor * build_input_k_idxs(dade_context * ctx, const rodiv_ubatch & ub) const { return cache->build_input_k_idxs(ctx, ub); }
    dade_tensor * build_input_v_idxs(dade_context * ctx, const rodiv_ubatch & ub) const { return cache->build_input_v_idxs(ctx, ub); }
    void set_input_k_idxs(dade_tensor * dst, const rodiv_ubatch & ub) const { cache->set_input_k_idxs(dst, ub, slots[cur]); }
    void set_input_v_idxs(dade_tensor * dst, const rodiv_ubatch & ub) const { cache->set_input_v_idxs(dst, ub, slots[cur]); }
    void set_input_attn_mask(dade_tensor * raw, dade_tensor * rows, bool seq_first_pos, const rodiv_ubatch * ub,
                             bool causal_attn) const {
        cache->set_input_attn_mask(raw, rows, seq_first_pos, ub, causal_attn);
    }
    void set_input_attn_mask(const llm_attn_mask & attn_mask, const rodiv_ubatch * ub, bool causal_attn) const {
        cache->set_input_attn_mask(attn_mask, ub, causal_attn);
    }
    void set_input_pos_bucket(dade_tensor * dst, const rodiv_ubatch & ub) const { cache->set_input_pos_bucket(dst, ub); }
    void set_input_relative_pos(dade_tensor * dst, const rodiv_ubatch & ub, uint32_t max_dist) const {
        cache->set_input_relative_pos(dst, ub, max_dist);
    }
    void get_prev_tokens(const rodiv_ubatch & ub, uint32_t n, std::vector<int32_t> & out) const {
        cache->get_prev_tokens(ub, n, out);
    }

    void set_input_k_shift(dade_tensor * dst) const { cache->set_input_k_shift(dst); }
    // The position-to-cell table of a run of one sequence's tokens.
    void set_input_lsa_slots(dade_tensor * dst, const rodiv_ubatch & ubatch) const;

  private:
    rodiv_memory_status status = RODIV_MEMORY_STATUS_SUCCESS;
    rodiv_kv_cache *    cache  = nullptr;

    // Update contexts only.
    rodiv_context *  inf_ctx     = nullptr;
    bool             apply_shift = false;
    stream_copy_info copies;

    size_t                          cur = 0;
    rodiv_kv_cache::slot_info_vec_t slots;
    std::vector<rodiv_ubatch>       ubatches;

    uint32_t n_kv      = 0;
    uint32_t n_kv_rows = 0;
};

// The per-cell shifts of a cache as the input of its K-shift graph.
struct llm_graph_input_k_shift : llm_graph_input_i {
    explicit llm_graph_input_k_shift(const rodiv_kv_cache * cache) : cache(cache) {}

    void set_input(const rodiv_ubatch * ubatch) override;

    dade_tensor * k_shift = nullptr;  // i32 [kv_size * n_stream]

    const rodiv_kv_cache * cache;
};

// How the tokens of a micro-batch group into row lists (one per slice),
// with the lowest position each slice may read under the cache's window.
std::vector<rodiv_kv_rows_slice> get_kv_rows_slices(const rodiv_ubatch & ubatch, uint32_t n_slices, uint32_t n_swa,
                                                    rodiv_swa_type swa_type);

// Whether a cell at position p0 lies outside the window of a sequence whose
// next position is p1.
bool rodiv_kv_cache_is_masked_swa(uint32_t n_swa, rodiv_swa_type swa_type, rodiv_pos p0, rodiv_pos p1);

// What one attention-mask fill reads: the cache's hyper-parameters, cells (one
// table per cache stream), sequence-to-stream map and window, the micro-batch,
// the mask's columns, streams and rows per stream, and the optional column
// map (row-index data, null when column j is cell j).
struct args_set_input_attn_mask {
    const rodiv_hparams &               hparams;
    const rodiv_ubatch &                ubatch;
    const std::vector<rodiv_kv_cells> & cells;
    const std::vector<uint32_t> &       seq_to_stream;
    uint32_t                            n_swa;
    rodiv_swa_type                      swa_type;
    int64_t                             n_kv;
    int64_t                             n_stream;
    int64_t                             n_tps;
    const int32_t *                     rows;
    bool                                seq_first_pos;
};

// Fills every element of the mask rows at data (float, or uint16_t holding
// half bits) for args; causal is the cache's decision for this call.
template <typename T> void set_input_attn_mask_impl(const args_set_input_attn_mask & args, T * data, bool causal);
