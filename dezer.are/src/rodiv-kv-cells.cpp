// Cell metadata of one key/value cache stream; see rodiv-kv-cells.h for
// the indexes and the unlink-change-link rule every operation follows.
#include "rodiv-kv-cells.h"

#include "dade.h"

#include <limits>

namespace {

// Position arithmetic in 64 bits, saturated to the 32-bit range, so that a
// large shift can neither wrap a position nor its accumulated change.
int32_t saturate_i32(int64_t v) {
    if (v > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    if (v < std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    return (int32_t) v;
}

}  // namespace

void rodiv_kv_cells::resize(uint32_t n) {
    pos.resize(n);
    ext.resize(n);
    shift.resize(n);
    seq.resize(n);
    // Dropping the bit vectors lets seq_pos_inc allocate them again at the new size the first time
    // a sequence gains a cell.
    for (auto & bits : seq_cells) {
        bits.clear();
    }
    reset();
}

void rodiv_kv_cells::reset() {
    for (uint32_t i = 0; i < size(); ++i) {
        pos[i]   = -1;
        ext[i]   = {};
        shift[i] = 0;
        seq[i].reset();
    }
    has_shift = false;
    used.clear();
    for (auto & s : seq_pos) {
        s.clear();
    }
    // The vectors keep their length here, since the number of cells has not changed; only their
    // words go to zero.
    for (auto & bits : seq_cells) {
        std::fill(bits.begin(), bits.end(), 0);
    }
}

void rodiv_kv_cells::seq_pos_inc(rodiv_seq_id seq_id, uint32_t i) {
    // cells are mostly placed in ascending position order (a restore, a
    // batch): the end hint makes those inserts constant time
    seq_pos[seq_id].insert(seq_pos[seq_id].end(), { pos[i], i });
    auto & bits = seq_cells[seq_id];
    if (bits.empty()) {
        // Rounds up to whole 64-bit words, so 100 cells take two. A sequence that never held a
        // cell costs no words.
        bits.assign((size() + 63) / 64, 0);
    }
    // Cell 70, for example, is bit 6 of word 1.
    bits[i / 64] |= uint64_t(1) << (i % 64);
}

// Must run while pos[i] still holds the position the pair was inserted with; after a change the
// erase would look for the wrong key and leave a stale pair behind.
void rodiv_kv_cells::seq_pos_dec(rodiv_seq_id seq_id, uint32_t i) {
    seq_pos[seq_id].erase({ pos[i], i });
    auto & bits = seq_cells[seq_id];
    if (!bits.empty()) {
        bits[i / 64] &= ~(uint64_t(1) << (i % 64));
    }
}

void rodiv_kv_cells::link(uint32_t i) {
    for (int s = 0; s < RODIV_MAX_SEQ; ++s) {
        if (seq[i].test(s)) {
            seq_pos_inc(s, i);
        }
    }
}

// Reads both seq[i] and pos[i] to find the entries to remove, so callers change either one only
// after this returns.
void rodiv_kv_cells::unlink(uint32_t i) {
    for (int s = 0; s < RODIV_MAX_SEQ; ++s) {
        if (seq[i].test(s)) {
            seq_pos_dec(s, i);
        }
    }
}

// The cell is already unlinked.
void rodiv_kv_cells::empty_cell(uint32_t i) {
    seq[i].reset();
    pos[i]   = -1;
    ext[i]   = {};
    shift[i] = 0;
    used.erase(i);
}

rodiv_kv_cells::image rodiv_kv_cells::copy_cells(const std::vector<uint32_t> & idxs) const {
    image res;
    res.pos.reserve(idxs.size());
    res.ext.reserve(idxs.size());
    res.seq.reserve(idxs.size());
    for (uint32_t i : idxs) {
        res.pos.push_back(pos[i]);
        res.ext.push_back(ext[i]);
        res.seq.push_back(seq[i]);
    }
    return res;
}

void rodiv_kv_cells::set(const std::vector<uint32_t> & idxs, const image & other) {
    DADE_ASSERT(idxs.size() == other.size());
    for (uint32_t j = 0; j < other.size(); ++j) {
        const uint32_t idx = idxs[j];
        // The old and new positions are compared before the overwrite, so the used set changes
        // only when the cell goes from empty to occupied or back.
        if (pos[idx] == -1 && other.pos[j] != -1) {
            used.insert(idx);
        }
        if (pos[idx] != -1) {
            if (other.pos[j] == -1) {
                used.erase(idx);
            }
            unlink(idx);
        }
        pos[idx] = other.pos[j];
        ext[idx] = other.ext[j];
        seq[idx] = other.seq[j];
        if (pos[idx] != -1) {
            link(idx);
        }
    }
}

void rodiv_kv_cells::clear_cell(uint32_t i) {
    if (pos[i] == -1) {
        return;
    }
    unlink(i);
    empty_cell(i);
}

bool rodiv_kv_cells::seq_rm(uint32_t i, rodiv_seq_id seq_id) {
    // Clearing the bit first is harmless because seq_pos_dec looks only at the position, which
    // stays valid until empty_cell resets it.
    seq[i].reset(seq_id);
    seq_pos_dec(seq_id, i);
    if (seq[i].none()) {
        empty_cell(i);
        return true;
    }
    return false;
}

// Returns true only when an occupied cell was freed; a cell that was already empty gives false, as
// does one that is kept.
bool rodiv_kv_cells::seq_keep(uint32_t i, rodiv_seq_id seq_id) {
    if (seq[i].test(seq_id)) {
        unlink(i);
        seq[i].reset();
        seq[i].set(seq_id);
        seq_pos_inc(seq_id, i);
        return false;
    }
    if (seq[i].any()) {
        unlink(i);
        empty_cell(i);
        return true;
    }
    return false;
}

void rodiv_kv_cells::cell_seq_add(uint32_t i, rodiv_seq_id seq_id) {
    // A position has to be set first, through cell_pos_set, because the index pair is built from
    // it.
    DADE_ASSERT(pos[i] != -1);
    if (seq[i].test(seq_id)) {
        return;
    }
    seq[i].set(seq_id);
    seq_pos_inc(seq_id, i);
}

rodiv_seq_id rodiv_kv_cells::cell_seq(uint32_t i) const {
    DADE_ASSERT(seq[i].count() == 1);
    for (int s = 0; s < RODIV_MAX_SEQ; ++s) {
        if (seq[i].test(s)) {
            return s;
        }
    }
    return -1;
}

rodiv_pos rodiv_kv_cells::seq_pos_min(rodiv_seq_id seq_id) const {
    const auto & s = seq_pos[seq_id];
    // Pairs sort by position first, so the first one carries the lowest position; -1 means the
    // sequence holds no cells.
    return s.empty() ? -1 : s.begin()->first;
}

rodiv_pos rodiv_kv_cells::seq_pos_max(rodiv_seq_id seq_id) const {
    const auto & s = seq_pos[seq_id];
    return s.empty() ? -1 : s.rbegin()->first;
}

void rodiv_kv_cells::cell_pos_set(uint32_t i, rodiv_pos p) {
    DADE_ASSERT(pos[i] == -1);
    DADE_ASSERT(seq[i].none());
    pos[i] = p;
    used.insert(used.end(), i); // constant time for ascending cells, as a restore places them
}

bool rodiv_kv_cells::pos_add(uint32_t i, rodiv_pos d) {
    unlink(i);
    const rodiv_pos p_old = pos[i];
    pos[i]    = saturate_i32((int64_t) p_old + d);
    // Adds the distance really moved, not d: a position 2 below the 32-bit maximum shifted by 5
    // stops at the maximum and adds only 2.
    shift[i]  = saturate_i32((int64_t) shift[i] + ((int64_t) pos[i] - p_old));
    has_shift = true;
    // A cell at position 3 shifted by -5 would land at -2, so it is freed and true is returned. It
    // was unlinked above, so no index still refers to it.
    if (pos[i] < 0) {
        // The extension record stays: only the position marks emptiness.
        seq[i].reset();
        pos[i]   = -1;
        shift[i] = 0;
        used.erase(i);
        return true;
    }
    link(i);
    return false;
}

void rodiv_kv_cells::pos_divide(uint32_t i, int d) {
    // The cache refuses d <= 0 before it gets here.
    DADE_ASSERT(d > 0);
    unlink(i);
    const rodiv_pos p_old = pos[i];
    // Integer division, so position 7 divided by 2 becomes 3 and the pending shift drops by 4.
    // Neighbouring positions can then coincide, which the (position, cell) pairs allow.
    pos[i]    = p_old / d;
    shift[i]  = saturate_i32((int64_t) shift[i] + ((int64_t) pos[i] - p_old));
    has_shift = true;
    link(i);
}

// Drops only the pending changes; the positions keep their shifted values.
void rodiv_kv_cells::clear_shift() {
    has_shift = false;
    std::fill(shift.begin(), shift.end(), 0);
}

void rodiv_kv_cells::get_seq_cells(const std::vector<rodiv_kv_rows_slice> & slices, int32_t * dst, uint32_t n) const {
    if (used.empty()) {
        std::fill(dst, dst + slices.size() * (size_t) n, -1);
        return;
    }
    // Words up to the one holding the highest used cell: last cell 63 gives 1 word, 64 gives 2.
    // Later words have no bits to visit.
    const uint32_t words = (*used.rbegin() + 64) / 64;
    int32_t * const rows = dst;
    for (size_t r = 0; r < slices.size(); ++r) {
        dst                 = rows + r * (size_t) n;
        int32_t * const end = dst + n;
        for (uint32_t w = 0; w < words; ++w) {
            // Merging the sequences' words with OR lists a cell shared by several of them once,
            // and scanning from the lowest bit up keeps the row ascending.
            uint64_t bits = 0;
            for (rodiv_seq_id s : slices[r].seq_ids) {
                if (seq_cells[s].size() > w) {
                    bits |= seq_cells[s][w];
                }
            }
            while (bits) {
                const uint32_t c = 64 * w + (uint32_t) __builtin_ctzll(bits);
                // Clears the lowest set bit, the one just turned into c, so the loop runs once per
                // cell found.
                bits &= bits - 1;
                // With pos_min at -1 every linked cell passes, since occupied cells have positions
                // above that.
                if (pos[c] >= slices[r].pos_min) {
                    // The row width n must cover the slice's visible cells; the check comes before
                    // the write so that a row cannot spill into the next one.
                    DADE_ASSERT(dst < end);
                    *dst++ = (int32_t) c;
                }
            }
        }
        std::fill(dst, end, -1);
    }
}
