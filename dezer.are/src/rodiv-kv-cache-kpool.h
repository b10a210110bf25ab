// The pooled key cache of indexer layers that select history in pools of
// kpool tokens: a key-only cache whose every row holds a token part and a
// pooled part, the per-sequence layout that groups each sequence's cells
// into pools, and per-sequence stale positions that tell the next batch
// from where pools must be rebuilt and their pooled keys recomputed.
//
// Beside it, the per-batch context that drives the cache in step with a
// sibling attention cache, works out after each micro-batch which pools
// exist and which need their pooled key computed now, and fills the
// indexer's index and mask inputs.
#pragma once

#include "rodiv-hparams.h"
#include "rodiv-kv-cache.h"
#include "rodiv-memory.h"

#include <stdint.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Which pools exist and which are new in the current micro-batch. A pool is
// new when its is_new entry equals the stamp; stamps make a rebuild cost
// nothing per cell.
struct rodiv_kpool_state {
    std::vector<uint32_t> is_new;      // per pool of the layout, in layout order
    std::vector<uint32_t> cell_stamp;  // per flat cell: marks a representative once per build
    uint32_t              stamp       = 0;
    uint32_t              n_pool_real = 0;  // pools in the layout
    uint32_t              n_pool_ub   = 0;  // pools of the sequences the micro-batch names
    uint32_t              n_new       = 0;  // pools marked new
    uint32_t              n_new_g     = 0;  // new-pool slots of the graph, at least 1
};

class rodiv_kv_cache_kpool {
  public:
    // One sequence's pools: pool k covers cells[pools[k]] ..
    // cells[pools[k] + kpool - 1], and its last cell's row carries the
    // pooled key.
    struct seq_layout {
        rodiv_pos                                  base   = 0;
        uint32_t                                   stream = 0;
        std::vector<std::pair<rodiv_pos, uint32_t>> cells;
        std::vector<uint32_t>                      pools;
        uint64_t                                   scan = 0;
    };
    struct layout {
        std::array<seq_layout, RODIV_MAX_SEQ> seqs;
        uint32_t                              total = 0;
    };

    static constexpr int32_t STALE_NONE = 2147483647;

    rodiv_kv_cache_kpool(const rodiv_model & model, bool no_alloc, dade_type type_k, dade_type type_v, bool v_trans,
                         bool offload, bool unified, uint32_t kv_size, uint32_t n_seq_max, uint32_t n_swa,
                         rodiv_swa_type swa_type, const rodiv_kv_cache::layer_filter_cb & filter);
    ~rodiv_kv_cache_kpool();

    // A row holds one pooled key, so two sequences that share a cell must
    // not get different pools that both end in it: one would read the
    // other's key. A removal, copy, shift or division that would do so is
    // refused: these say whether the edit may go ahead, and log an error
    // naming the operation, the sequences and the cell when it may not.
    // Nothing is changed either way; the edits below ask them first.
    bool seq_rm_ok(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1) const;
    bool seq_cp_ok(rodiv_seq_id seq_id_src, rodiv_seq_id seq_id_dst, rodiv_pos p0, rodiv_pos p1) const;
    bool seq_add_ok(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, rodiv_pos shift) const;
    bool seq_div_ok(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, int d) const;
    // The same for a batch placed where the sibling attention cache placed
    // it: a token that carries two sequences whose earlier cells differ
    // would end a pool of each in its one cell. The micro-batches are placed
    // in turn on trial and every cell is put back; a refusal is logged as
    // fn's.
    bool batch_ok(const std::vector<rodiv_ubatch> & ubatches, const rodiv_kv_cache::slot_info_vec_t & sinfos,
                  const char * fn = "init_batch");

    void clear(bool data);
    bool seq_rm(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1);
    void seq_cp(rodiv_seq_id seq_id_src, rodiv_seq_id seq_id_dst, rodiv_pos p0, rodiv_pos p1);
    void seq_keep(rodiv_seq_id seq_id);
    void seq_add(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, rodiv_pos shift);
    void seq_div(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, int d);
    void state_clear(rodiv_seq_id seq_id);
    // Restores into the cells the sibling attention cache restored into.
    void state_read(rodiv_io_read_i & io, rodiv_seq_id seq_id, uint32_t flags,
                    const std::vector<rodiv_kv_cache::slot_info> & mirror);

    // The first position an edit at pos may have changed: pos, or 0 when
    // nothing of the sequence lies before it.
    rodiv_pos stale_pos(rodiv_seq_id seq_id, rodiv_pos pos) const;
    // Lowers the stale entry of seq_id (every entry for a negative id) to at most pos.
    void      stale_set(rodiv_seq_id seq_id, rodiv_pos pos);
    rodiv_pos stale_get(rodiv_seq_id seq_id) const { return stale.at((size_t) seq_id); }
    const std::array<rodiv_pos, RODIV_MAX_SEQ> & stale_all() const { return stale; }
    // After a batch has honoured the edits: nothing is stale.
    void      stale_reset();

    const layout & layout_get() const;
    const layout & layout_update();

    rodiv_kv_cache &       get_cache() { return *kv; }
    const rodiv_kv_cache & get_cache() const { return *kv; }
    const rodiv_hparams &  get_hparams() const { return hparams; }

    // The stamp vectors outlive each batch context: a decode then neither
    // allocates nor clears a vector of the cache's size. A context takes
    // the kept state (or none, when another context holds it) and gives it
    // back when it ends.
    std::unique_ptr<rodiv_kpool_state> state_take() { return std::move(kept_st); }
    void state_give(std::unique_ptr<rodiv_kpool_state> st) { kept_st = std::move(st); }

  private:
    using cell_list = std::vector<std::pair<rodiv_pos, uint32_t>>;

    // Every sequence's pools searched from nothing over the cells as they
    // stand, by representative cell, with the sequences' streams.
    struct pool_view;
    pool_view pools_now() const;
    // Two sequences whose different pools would end in one cell once the
    // changed sequences hold the given cells; a clash already in before does
    // not count. False when there is none.
    bool pools_clash(const pool_view & before, const std::vector<std::pair<rodiv_seq_id, cell_list>> & changed,
                     rodiv_seq_id & a, rodiv_seq_id & b, uint32_t & cell) const;
    bool pools_clash(const std::vector<std::pair<rodiv_seq_id, cell_list>> & changed, rodiv_seq_id & a,
                     rodiv_seq_id & b, uint32_t & cell) const;
    // False when the batch surely leaves every pool that ends in a shared
    // cell as it is: each token carries one sequence, lands in a cell that
    // is empty and no other token takes, and comes after its sequence's
    // cells, which then stay the first cells of its list.
    bool batch_may_clash(const std::vector<rodiv_ubatch> & ubatches,
                         const rodiv_kv_cache::slot_info_vec_t & sinfos) const;
    // Whether moving the cells of seq_id in [p0, p1) to to(position) (below
    // 0: the cell empties) would make a clash; logs what as the refusal.
    bool move_ok(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, const std::function<rodiv_pos(rodiv_pos)> & to,
                 const char * fn, const std::string & what) const;

    // A cell that several sequences share moves for all of them: those
    // others turn stale from the lowest position a moved cell had or gets.
    void mark_sharers(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1,
                      const std::function<rodiv_pos(rodiv_pos)> & moved);

    rodiv_hparams                        hparams;
    std::unique_ptr<rodiv_kv_cache>      kv;
    std::unique_ptr<layout>              lay;
    std::array<rodiv_pos, RODIV_MAX_SEQ> stale;
    std::unique_ptr<rodiv_kpool_state>   kept_st;
};

// Whether an edit of a memory with a pooled key cache may go ahead. A
// sequence id past the pooled key cache's table, and a copy of less than a
// whole sequence, are refused with an error log naming fn before any part
// of the memory changes.
bool rodiv_kpool_edit_ok(const char * fn, rodiv_seq_id seq_id);
bool rodiv_kpool_copy_ok(rodiv_seq_id seq_id_src, rodiv_seq_id seq_id_dst, rodiv_pos p0, rodiv_pos p1);

// Pool slots of a graph input: the count with its low 6 bits cleared plus
// 64, so there is always at least one pad slot.
uint32_t kpool_pad(uint32_t n);

class rodiv_kv_cache_kpool_context {
  public:
    using kpool_state = rodiv_kpool_state;

    // One layer's rows split into the token part and the pooled part.
    struct kpool_access {
        kpool_access(dade_context * ctx, dade_tensor * k, int64_t n_embd);

        dade_tensor * gather_key_gate(dade_tensor * idx) const;
        dade_tensor * scatter_pooled(dade_tensor * src, dade_tensor * idx) const;
        dade_tensor * gather_pooled(dade_tensor * idx) const;

        dade_context * ctx    = nullptr;
        dade_tensor *  tok    = nullptr;
        dade_tensor *  pooled = nullptr;
    };

    // Empty: failed prepares and memories without a pooled key cache.
    rodiv_kv_cache_kpool_context();
    // Whole-cache worst case, for graph reservation.
    explicit rodiv_kv_cache_kpool_context(rodiv_kv_cache_kpool * kpool);
    // The owned cache's pending updates.
    rodiv_kv_cache_kpool_context(rodiv_kv_cache_kpool * kpool, rodiv_context * lctx, bool optimize);
    // One batch, placed where the sibling attention cache placed it.
    rodiv_kv_cache_kpool_context(rodiv_kv_cache_kpool * kpool, rodiv_kv_cache::slot_info_vec_t sinfos,
                                 std::vector<rodiv_ubatch> ubatches);
    ~rodiv_kv_cache_kpool_context();

    rodiv_kv_cache_kpool_context(rodiv_kv_cache_kpool_context &&) noexcept;
    rodiv_kv_cache_kpool_context & operator=(rodiv_kv_cache_kpool_context &&) noexcept;

    bool next();
    // ok is the sibling's apply result; the idx context is applied either way.
    bool apply(bool ok);

    rodiv_memory_status            get_status() const;
    const rodiv_kv_cache_context * get_idx() const;
    uint32_t                       get_n_stream() const;

    bool        kpool_track() const;
    kpool_state kpool_build_sizes() const;

    const kpool_state & kpool_cur() const;
    uint32_t            get_n_kpool() const;
    uint32_t            get_n_kpool_new() const;

    kpool_access get_kpool_access(dade_context * ctx, int32_t il, int64_t n_embd) const;

    // Fills the indexer inputs of the current micro-batch; sel_mask and
    // new_pool_pos may be null.
    void set_input_kpool(dade_tensor * pool_cells, dade_tensor * pool_idxs, dade_tensor * pool_mask,
                         dade_tensor * tail_idxs, dade_tensor * sel_mask, dade_tensor * new_pool_idxs,
                         dade_tensor * new_pool_rep, const rodiv_ubatch * ubatch, dade_tensor * new_pool_pos) const;

    const std::array<rodiv_pos, RODIV_MAX_SEQ> & stale_snapshot() const { return stale_snap; }

  private:
    void kpool_build_state(const rodiv_ubatch & ubatch);
    const rodiv_kv_cache_context * idx_ctx() const;

    rodiv_kv_cache_kpool *               mem = nullptr;
    std::vector<uint32_t>                ns_ubatch;
    rodiv_kv_cache::slot_info_vec_t      sinfos;  // rank mode only
    rodiv_memory_context_ptr             ctx_idx;
    size_t                               i_cur = 0;
    std::unique_ptr<kpool_state>         kpool_st;
    size_t                               i_kpool = (size_t) -1;
    std::array<rodiv_pos, RODIV_MAX_SEQ> stale_snap;
};
