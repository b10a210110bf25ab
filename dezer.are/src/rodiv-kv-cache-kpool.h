// The pooled key cache of indexer layers that select history in pools of
// kpool tokens: a key-only cache whose every row holds a token part and a
// pooled part, the per-sequence layout that groups each sequence's cells
// into pools, and per-sequence stale positions that tell the next batch
// from where pools must be rebuilt and their pooled keys recomputed.
#pragma once

#include "rodiv-hparams.h"
#include "rodiv-kv-cache.h"

#include <stdint.h>

#include <array>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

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

  private:
    // A cell that several sequences share moves for all of them: those
    // others turn stale from the lowest position a moved cell had or gets.
    void mark_sharers(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1,
                      const std::function<rodiv_pos(rodiv_pos)> & moved);

    rodiv_hparams                        hparams;
    std::unique_ptr<rodiv_kv_cache>      kv;
    std::unique_ptr<layout>              lay;
    std::array<rodiv_pos, RODIV_MAX_SEQ> stale;
};
