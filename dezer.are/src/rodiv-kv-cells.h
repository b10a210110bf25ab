// Cell metadata of one stream of a key/value cache: per cell the stored
// position, the sequences that share it, the pending position change that
// the next update turns into a key rotation, and an extension record.
//
// Three indexes sit on top of the per-cell arrays and are kept exact by
// every operation: the ordered set of used cells, per sequence an ordered
// set of (position, cell) pairs (a position may repeat in one sequence, so
// pairs, never bare positions), and per sequence a bit vector of its cells.
// Any operation that moves a position unlinks the cell from the per-sequence
// indexes first and links it again afterwards. The record knows nothing of
// tensors.
#pragma once

#include "rodiv-batch.h"  // RODIV_MAX_SEQ
#include "rodiv.h"

#include <stdint.h>

#include <array>
#include <bitset>
#include <set>
#include <utility>
#include <vector>

struct rodiv_kv_cell_ext {
    int32_t x     = 0;   // third position plane (2-D inputs), else 0
    int32_t y     = 0;   // second position plane, else 0
    int32_t token = -1;  // token id held by the cell, -1 when unknown
};

// One group of tokens that shares a list of KV rows.
struct rodiv_kv_rows_slice {
    std::vector<rodiv_seq_id> seq_ids;
    rodiv_pos                 pos_min = -1;  // -1: no lower bound
};

class rodiv_kv_cells {
  public:
    using seq_set = std::bitset<RODIV_MAX_SEQ>;

    // Bytes the per-cell arrays take for one cell.
    static constexpr size_t cell_bytes = 2 * sizeof(rodiv_pos) + sizeof(rodiv_kv_cell_ext) + sizeof(seq_set);

    rodiv_kv_cells() = default;
    rodiv_kv_cells(rodiv_kv_cells &&) = default;
    rodiv_kv_cells & operator=(rodiv_kv_cells &&) = default;
    rodiv_kv_cells(const rodiv_kv_cells &) = delete;
    rodiv_kv_cells & operator=(const rodiv_kv_cells &) = delete;

    void resize(uint32_t n);
    void reset();

    uint32_t size() const { return (uint32_t) pos.size(); }
    bool     is_empty(uint32_t i) const { return pos[i] == -1; }
    uint32_t used_count() const { return (uint32_t) used.size(); }
    uint32_t used_end() const { return used.empty() ? 0 : *used.rbegin() + 1; }

    // A saved image of listed cells (position, extension, sequences), cell
    // j of the image for index j of the list; the shifts are not part of
    // it. Plain arrays, not a set of cells with its per-sequence indexes:
    // a decoded token's trial placement saves and restores one cell, where
    // building and dropping those indexes took some 10 us a token.
    struct image {
        std::vector<rodiv_pos>         pos;
        std::vector<rodiv_kv_cell_ext> ext;
        std::vector<seq_set>           seq;

        uint32_t size() const { return (uint32_t) pos.size(); }
    };

    // The image of the listed cells and its restoration.
    image copy_cells(const std::vector<uint32_t> & idxs) const;
    void  set(const std::vector<uint32_t> & idxs, const image & other);

    void clear_cell(uint32_t i);
    bool seq_rm(uint32_t i, rodiv_seq_id seq_id);
    bool seq_keep(uint32_t i, rodiv_seq_id seq_id);
    int  cell_seq_count(uint32_t i) const { return (int) seq[i].count(); }
    bool seq_has(uint32_t i, rodiv_seq_id seq_id) const { return seq[i].test(seq_id); }
    void cell_seq_add(uint32_t i, rodiv_seq_id seq_id);
    rodiv_seq_id cell_seq(uint32_t i) const;

    rodiv_pos seq_pos_min(rodiv_seq_id seq_id) const;
    rodiv_pos seq_pos_max(rodiv_seq_id seq_id) const;
    // The (position, cell) pairs of a sequence, ordered by position then cell.
    const std::set<std::pair<rodiv_pos, uint32_t>> & seq_pos_set(rodiv_seq_id seq_id) const { return seq_pos[seq_id]; }
    const std::vector<uint64_t> & seq_cell_bits(rodiv_seq_id seq_id) const { return seq_cells[seq_id]; }
    const std::set<uint32_t> &    used_set() const { return used; }

    rodiv_pos                 pos_get(uint32_t i) const { return pos[i]; }
    const rodiv_kv_cell_ext & cell_ext(uint32_t i) const { return ext[i]; }
    void                      cell_ext_set(uint32_t i, const rodiv_kv_cell_ext & e) { ext[i] = e; }
    rodiv_pos                 cell_shift(uint32_t i) const { return shift[i]; }

    bool cell_pos_in(uint32_t i, rodiv_pos p0, rodiv_pos p1) const { return pos[i] >= p0 && pos[i] < p1; }
    void cell_pos_set(uint32_t i, rodiv_pos p);

    bool pos_add(uint32_t i, rodiv_pos d);
    void pos_divide(uint32_t i, int d);

    bool get_has_shift() const { return has_shift; }
    void clear_shift();

    // One row of n cell indices per slice: the slice's visible cells in
    // ascending order, the rest -1.
    void get_seq_cells(const std::vector<rodiv_kv_rows_slice> & slices, int32_t * dst, uint32_t n) const;

  private:
    void seq_pos_inc(rodiv_seq_id seq_id, uint32_t i);
    void seq_pos_dec(rodiv_seq_id seq_id, uint32_t i);
    void link(uint32_t i);
    void unlink(uint32_t i);
    void empty_cell(uint32_t i);

    bool                           has_shift = false;
    std::set<uint32_t>             used;
    std::vector<rodiv_pos>         pos;
    std::vector<rodiv_kv_cell_ext> ext;
    std::vector<rodiv_pos>         shift;
    std::vector<seq_set>           seq;

    std::array<std::set<std::pair<rodiv_pos, uint32_t>>, RODIV_MAX_SEQ> seq_pos;
    std::array<std::vector<uint64_t>, RODIV_MAX_SEQ>                    seq_cells;
};
