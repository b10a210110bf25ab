// The pooled key cache. Pools are found incrementally: a sequence whose
// smallest position and older cells did not change keeps its pools and the
// search resumes where it stopped; any edit lowers the sequence's stale
// position, and the next update keeps only the pools that end before it.
//
// A row holds one pooled key, so every edit first checks, on the cells the
// edit would leave, that no two sequences get different pools ending in one
// shared cell; such an edit is refused before anything changes. A batch is
// checked the same way on the cells its placement would leave, for a token
// may carry two sequences whose earlier cells differ.
#include "rodiv-kv-cache-kpool.h"

#include "rodiv-impl.h"
#include "rodiv-model.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <string>

using cell_pairs = std::vector<std::pair<rodiv_pos, uint32_t>>;

// The pool search over a sequence's ordered cells from index m on: every
// kpool cells (rank mode), or runs of kpool consecutive positions aligned to
// base (position mode). Appends the pool starts; returns where the next
// search resumes.
static uint64_t kpool_search(const cell_pairs & cells, rodiv_pos base, uint64_t m, uint32_t kpool, bool by_rank,
                             std::vector<uint32_t> & pools) {
    // Returns the index of the first cell not yet settled. Fewer than kpool trailing cells are
    // left for the next call, so cells appended later can still complete a pool. With kpool 4 and
    // positions 0 to 9, both modes push starts 0 and 4 and return 8.
    const uint64_t n = cells.size();
    // Without this exit, position mode would take a remainder by zero and rank mode would loop
    // without advancing.
    if (kpool == 0) {
        return m;
    }
    while (m + kpool <= n) {
        if (by_rank) {
            pools.push_back((uint32_t) m);
            m += kpool;
            continue;
        }
        const rodiv_pos p = cells[m].first;
        // The cells are in ascending order and base is the smallest position, so the difference is
        // not negative. With base 3 and kpool 4, a pool may start at 3, 7, 11 and so on.
        if ((p - base) % (rodiv_pos) kpool != 0) {
            ++m;
            continue;
        }
        bool run = true;
        // A gap or a repeated position ends the run. For positions 0,1,2,3,5,6,7,8,9,10,11 with
        // kpool 4, the starts are index 0 and index 7, which holds position 8; the cells at 5, 6
        // and 7 join no pool.
        for (uint32_t j = 1; j < kpool && run; ++j) {
            run = cells[m + j].first == p + (rodiv_pos) j;
        }
        if (run) {
            pools.push_back((uint32_t) m);
            m += kpool;
        } else {
            // Only one cell is skipped, since a later cell in the failed run may itself sit on an
            // aligned position.
            ++m;
        }
    }
    return m;
}

// A sequence's pools searched from nothing, by representative cell: the
// cells of each pool in order.
static std::map<uint32_t, std::vector<uint32_t>> kpool_by_rep(const cell_pairs & cells, uint32_t kpool, bool by_rank) {
    std::map<uint32_t, std::vector<uint32_t>> out;
    std::vector<uint32_t>                     starts;
    // The base is the first cell's position, the same choice layout_update makes, so both find the
    // same pools for the same cells. An empty list gives an empty map.
    kpool_search(cells, cells.empty() ? 0 : cells.front().first, 0, kpool, by_rank, starts);
    for (uint32_t st : starts) {
        std::vector<uint32_t> members;
        for (uint32_t j = 0; j < kpool; ++j) {
            members.push_back(cells[st + j].second);
        }
        // The last cell stands for the pool and keys the map. It is read before members is moved
        // from. Pools do not overlap within a sequence, so a key is not met twice as long as the
        // list names each cell once.
        const uint32_t rep = members.back();
        out.emplace(rep, std::move(members));
    }
    return out;
}

rodiv_kv_cache_kpool::rodiv_kv_cache_kpool(const rodiv_model & model, bool no_alloc, dade_type type_k,
                                           dade_type type_v, bool v_trans, bool offload, bool unified,
                                           uint32_t kv_size, uint32_t n_seq_max, uint32_t n_swa,
                                           rodiv_swa_type swa_type, const rodiv_kv_cache::layer_filter_cb & filter) :
    hparams(model.hparams) {
    // These edits touch the cache's own copy of the parameters, not the model's. They have to be
    // done before kv is built from that copy further down.
    for (uint32_t il = 0; il < RODIV_MAX_LAYERS; ++il) {
        hparams.n_head_kv_arr[il] = 1;
    }
    // With pooling on, a row is widened to hold indexer_kpool_parts head-sized pieces; with
    // pooling off it holds a single one.
    hparams.n_embd_head_k = hparams.indexer_kpool != 0 ? hparams.indexer_head_size * hparams.indexer_kpool_parts
                                                        : hparams.indexer_head_size;
    // keys are never re-rotated, and key-only rows
    hparams.rope_type        = RODIV_ROPE_TYPE_NONE;
    hparams.key_length_mla   = hparams.indexer_head_size;
    hparams.value_length_mla = hparams.indexer_head_size;

    RODIV_LOG_INFO("%s: creating indexer KV cache, size = %u cells\n", "operator()", kv_size);
    kv = std::make_unique<rodiv_kv_cache>(model, no_alloc, hparams, type_k, type_v, v_trans, offload, unified, kv_size,
                                          n_seq_max, n_swa, swa_type, nullptr, filter, nullptr, nullptr, "idx_",
                                          false);
    // Nothing needs to be marked here: the first layout_update has no earlier cell list to resume
    // from and searches every sequence from the start.
    stale.fill(STALE_NONE);
}

// Checks the upper bound only. Negative ids pass, because the edits use them to mean every
// sequence; the cast keeps the comparison signed, so -1 does not turn into a huge unsigned value.
bool rodiv_kpool_edit_ok(const char * fn, rodiv_seq_id seq_id) {
    if (seq_id >= (rodiv_seq_id) RODIV_MAX_SEQ) {
        RODIV_LOG_ERROR("%s: sequence id %d is out of range: at most %d sequences\n", fn, seq_id, RODIV_MAX_SEQ);
        return false;
    }
    return true;
}

bool rodiv_kpool_copy_ok(rodiv_seq_id seq_id_src, rodiv_seq_id seq_id_dst, rodiv_pos p0, rodiv_pos p1) {
    if (!rodiv_kpool_edit_ok("seq_cp", seq_id_src) || !rodiv_kpool_edit_ok("seq_cp", seq_id_dst)) {
        return false;
    }
    // A whole sequence is spelled p0 <= 0 with p1 < 0. An explicit end is refused even when it
    // lies past the last position.
    if (p0 > 0 || p1 >= 0) {
        RODIV_LOG_ERROR("%s: only whole sequences can be copied, not positions [%d, %d)\n", "seq_cp", p0, p1);
        return false;
    }
    return true;
}

rodiv_kv_cache_kpool::~rodiv_kv_cache_kpool() {
    lay.reset();
    kv.reset();
}

// Gives the position from which an edit starting at pos makes a sequence's pools stale. If the
// edit reaches the first cell, the base of the pool grid may change, so everything is stale and
// the result is 0. For a sequence starting at 0, pos 8 gives 8 and pos 0 gives 0. It reads the
// current cells, so the edits call it before they change them.
rodiv_pos rodiv_kv_cache_kpool::stale_pos(rodiv_seq_id seq_id, rodiv_pos pos) const {
    if (seq_id < 0) {
        return 0;
    }
    return kv->seq_pos_min(seq_id) < pos ? pos : 0;
}

// Positions only ever go down here, so several edits between two updates add up to the lowest one:
// 12, then 5, then 9 leaves 5. A negative id lowers every sequence. STALE_NONE has to compare
// above real positions for the min to work.
void rodiv_kv_cache_kpool::stale_set(rodiv_seq_id seq_id, rodiv_pos pos) {
    pos = std::max<rodiv_pos>(pos, 0);
    if (seq_id < 0) {
        for (auto & s : stale) {
            s = std::min(s, pos);
        }
        return;
    }
    DADE_ASSERT(seq_id < (rodiv_seq_id) RODIV_MAX_SEQ);
    stale[(size_t) seq_id] = std::min(stale[(size_t) seq_id], pos);
}

// layout_update reads the stale positions but does not clear them, so this has to follow it.
// Called before the update, it would lose the marks and let the search resume over edited cells.
void rodiv_kv_cache_kpool::stale_reset() { stale.fill(STALE_NONE); }

void rodiv_kv_cache_kpool::clear(bool data) {
    kv->clear(data);
    stale_set(-1, 0);
}

// A snapshot of every sequence's pools. Each map goes from a pool's last cell to all its cells in
// order, and strm gives the sequence's stream. It holds copies, so it stays as it was when the
// cells change afterwards.
struct rodiv_kv_cache_kpool::pool_view {
    std::vector<std::map<uint32_t, std::vector<uint32_t>>> seqs;
    std::vector<uint32_t>                                  strm;
};

rodiv_kv_cache_kpool::pool_view rodiv_kv_cache_kpool::pools_now() const {
    const uint32_t n_seq = std::min<uint32_t>(kv->get_n_seq_max(), RODIV_MAX_SEQ);
    pool_view      v;
    v.seqs.resize(n_seq);
    v.strm.assign(n_seq, 0);
    for (uint32_t s = 0; s < n_seq; ++s) {
        v.strm[s]      = kv->get_n_stream() == 1 ? 0 : kv->get_stream((rodiv_seq_id) s);
        const auto & S = kv->get_stream_cells(v.strm[s]).seq_pos_set((rodiv_seq_id) s);
        v.seqs[s]      = kpool_by_rep(cell_list(S.begin(), S.end()), hparams.indexer_kpool,
                                      hparams.indexer_kpool_by_rank);
    }
    return v;
}

bool rodiv_kv_cache_kpool::pools_clash(const std::vector<std::pair<rodiv_seq_id, cell_list>> & changed,
                                       rodiv_seq_id & a, rodiv_seq_id & b, uint32_t & cell) const {
    // Takes the cells as they stand now for the state before the edit, so this form is only right
    // while the edit has not been applied, not even on trial.
    return pools_clash(pools_now(), changed, a, b, cell);
}

// Each entry of changed carries the complete cell list the sequence would have after the edit, not
// a difference. On true, a and b name the two sequences and cell their shared last cell; on false
// the three are left untouched.
bool rodiv_kv_cache_kpool::pools_clash(const pool_view & before,
                                       const std::vector<std::pair<rodiv_seq_id, cell_list>> & changed,
                                       rodiv_seq_id & a, rodiv_seq_id & b, uint32_t & cell) const {
    const uint32_t kpool   = hparams.indexer_kpool;
    const bool     by_rank = hparams.indexer_kpool_by_rank;
    const uint32_t n_seq   = (uint32_t) before.seqs.size();
    const auto &   strm    = before.strm;
    // the pools after the change: searched anew for the changed sequences,
    // those of before for the others
    using pool_map = std::map<uint32_t, std::vector<uint32_t>>;
    // Sized once and not resized afterwards, because after keeps pointers to its elements.
    std::vector<pool_map>         anew(changed.size());
    std::vector<const pool_map *> after(n_seq);
    for (uint32_t q = 0; q < n_seq; ++q) {
        after[q] = &before.seqs[q];
    }
    for (size_t k = 0; k < changed.size(); ++k) {
        anew[k]                          = kpool_by_rep(changed[k].second, kpool, by_rank);
        after[(size_t) changed[k].first] = &anew[k];
    }
    // Only pairs with at least one changed sequence are compared, as two unchanged ones keep the
    // pools they had.
    for (const auto & ch : changed) {
        const rodiv_seq_id s = ch.first;
        for (const auto & [rep, members] : *after[(size_t) s]) {
            for (uint32_t q = 0; q < n_seq; ++q) {
                // Cell numbers are local to a stream, so equal numbers in two streams are
                // different rows.
                if ((rodiv_seq_id) q == s || strm[q] != strm[(size_t) s]) {
                    continue;
                }
                const auto it = after[q]->find(rep);
                // Two sequences may share a row when their pools have the same cells in the same
                // order. With kpool 4, pools 0,1,2,3 and 5,1,2,3 both end in cell 3 but differ in
                // their first cell, so one row cannot serve both.
                if (it == after[q]->end() || it->second == members) {
                    continue;
                }
                const auto was_s = before.seqs[(size_t) s].find(rep);
                const auto was_q = before.seqs[q].find(rep);
                // A pair that already differed at this cell before the edit does not count against
                // it; otherwise an unrelated edit to either sequence would be refused.
                if (was_s != before.seqs[(size_t) s].end() && was_q != before.seqs[q].end() &&
                    was_s->second != was_q->second) {
                    continue;  // not of this edit's making
                }
                a    = s;
                b    = (rodiv_seq_id) q;
                cell = rep;
                return true;
            }
        }
    }
    return false;
}

// Whether a changed sequence keeps a cell that another sequence holds too;
// a sequence that shares none has pools whose last cells are its own alone.
// A removal or a move leaves every kept cell with the holders it has.
static bool kpool_any_shared(const rodiv_kv_cache &                                  kv,
                             const std::vector<std::pair<rodiv_seq_id, cell_pairs>> & changed) {
    for (const auto & [s, cells] : changed) {
        const rodiv_kv_cells & c = kv.get_cells(s);
        for (const auto & pc : cells) {
            // The count includes the sequence itself, so more than 1 means a second holder.
            // Copying adds holders, which is why seq_cp_ok does not use this shortcut.
            if (c.cell_seq_count(pc.second) > 1) {
                return true;
            }
        }
    }
    return false;
}

bool rodiv_kv_cache_kpool::seq_rm_ok(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1) const {
    const uint32_t n_seq = std::min<uint32_t>(kv->get_n_seq_max(), RODIV_MAX_SEQ);
    // Without pooling there is nothing to clash, and an id past the cache's sequences is left for
    // kv to deal with.
    if (hparams.indexer_kpool == 0 || seq_id >= (rodiv_seq_id) n_seq) {
        return true;
    }
    const rodiv_pos lo = std::max<rodiv_pos>(p0, 0);
    // The range is half open, and a negative p1 stands for the end of the sequence.
    const rodiv_pos hi = p1 < 0 ? std::numeric_limits<rodiv_pos>::max() : p1;
    std::vector<std::pair<rodiv_seq_id, cell_list>> changed;
    for (uint32_t s = 0; s < n_seq; ++s) {
        if (seq_id >= 0 && (rodiv_seq_id) s != seq_id) {
            continue;
        }
        const auto & S = kv->get_cells((rodiv_seq_id) s).seq_pos_set((rodiv_seq_id) s);
        cell_list    kept;
        // Removing cells can regroup the ones after them. In rank mode with kpool 4, let two
        // sequences share cells 0 to 7 at positions 0 to 7. Removing [1, 5) from one leaves
        // 0,5,6,7, a pool ending in cell 7, while the other's pool there is 4,5,6,7, so the
        // removal is refused.
        std::copy_if(S.begin(), S.end(), std::back_inserter(kept),
                     [&](const std::pair<rodiv_pos, uint32_t> & pc) { return pc.first < lo || pc.first >= hi; });
        if (kept.size() != S.size()) {
            changed.emplace_back((rodiv_seq_id) s, std::move(kept));
        }
    }
    rodiv_seq_id a = -1, b = -1;
    uint32_t     cell = 0;
    // The cheap tests run first, so the pools of all sequences are only searched when a kept cell
    // is shared.
    if (changed.empty() || !kpool_any_shared(*kv, changed) || !pools_clash(changed, a, b, cell)) {
        return true;
    }
    const std::string whose = seq_id < 0 ? std::string("every sequence") : "sequence " + std::to_string(seq_id);
    RODIV_LOG_ERROR("%s: removing positions [%d, %d) of %s would give sequences %d and %d different pools ending in "
                    "cell %u, whose row holds one pooled key\n",
                    "seq_rm", p0, p1, whose.c_str(), a, b, cell);
    return false;
}

bool rodiv_kv_cache_kpool::seq_cp_ok(rodiv_seq_id seq_id_src, rodiv_seq_id seq_id_dst, rodiv_pos p0,
                                     rodiv_pos p1) const {
    const uint32_t n_seq = std::min<uint32_t>(kv->get_n_seq_max(), RODIV_MAX_SEQ);
    if (hparams.indexer_kpool == 0 || seq_id_src == seq_id_dst || seq_id_src < 0 || seq_id_dst < 0 ||
        seq_id_src >= (rodiv_seq_id) n_seq || seq_id_dst >= (rodiv_seq_id) n_seq) {
        return true;
    }
    // between streams the destination's stream becomes a copy of the source's
    const uint32_t strm = kv->get_stream(seq_id_dst);
    if (kv->get_stream(seq_id_src) != strm) {
        return true;
    }
    const rodiv_pos lo = std::max<rodiv_pos>(p0, 0);
    const rodiv_pos hi = p1 < 0 ? std::numeric_limits<rodiv_pos>::max() : p1;
    const auto &    D  = kv->get_stream_cells(strm).seq_pos_set(seq_id_dst);
    const auto &    S  = kv->get_stream_cells(strm).seq_pos_set(seq_id_src);
    cell_list       copied;
    std::copy_if(S.begin(), S.end(), std::back_inserter(copied),
                 [&](const std::pair<rodiv_pos, uint32_t> & pc) { return pc.first >= lo && pc.first < hi; });
    cell_list merged;
    // Both inputs are sorted by position and cell, as set_union requires. A cell the two sequences
    // already share at that position appears once, so an unchanged size means the copy adds
    // nothing.
    std::set_union(D.begin(), D.end(), copied.begin(), copied.end(), std::back_inserter(merged));
    if (merged.size() == D.size()) {
        return true;
    }
    rodiv_seq_id a = -1, b = -1;
    uint32_t     cell = 0;
    // Only the destination changes, but it is compared with every sequence of the stream, not just
    // with the source.
    if (!pools_clash({ { seq_id_dst, std::move(merged) } }, a, b, cell)) {
        return true;
    }
    RODIV_LOG_ERROR("%s: copying sequence %d into sequence %d would give sequences %d and %d different pools ending "
                    "in cell %u, whose row holds one pooled key\n",
                    "seq_cp", seq_id_src, seq_id_dst, a, b, cell);
    return false;
}

// The shared check behind seq_add_ok and seq_div_ok. It maps each cell of seq_id in the range
// through to(), rebuilds the ordered cell list of every sequence holding such a cell, and looks
// for a clash among the results. A negative result from to() means the cell leaves its sequences.
bool rodiv_kv_cache_kpool::move_ok(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1,
                                   const std::function<rodiv_pos(rodiv_pos)> & to, const char * fn,
                                   const std::string & what) const {
    const uint32_t n_seq = std::min<uint32_t>(kv->get_n_seq_max(), RODIV_MAX_SEQ);
    if (hparams.indexer_kpool == 0 || seq_id < 0 || seq_id >= (rodiv_seq_id) n_seq) {
        return true;
    }
    const rodiv_pos lo = std::max<rodiv_pos>(p0, 0);
    const rodiv_pos hi = p1 < 0 ? std::numeric_limits<rodiv_pos>::max() : p1;
    // a moved cell moves for every sequence that holds it
    const uint32_t                strm = kv->get_n_stream() == 1 ? 0 : kv->get_stream(seq_id);
    const rodiv_kv_cells &        c    = kv->get_stream_cells(strm);
    std::map<uint32_t, rodiv_pos> moved;
    for (const auto & [p, i] : c.seq_pos_set(seq_id)) {
        if (p >= lo && p < hi) {
            moved[i] = to(p);
        }
    }
    if (moved.empty()) {
        return true;
    }
    std::vector<std::pair<rodiv_seq_id, cell_list>> changed;
    for (uint32_t q = 0; q < n_seq; ++q) {
        if ((kv->get_n_stream() == 1 ? 0 : kv->get_stream((rodiv_seq_id) q)) != strm) {
            continue;
        }
        const auto & S   = c.seq_pos_set((rodiv_seq_id) q);
        bool         any = false;
        cell_list    next;
        for (const auto & [p, i] : S) {
            const auto it = moved.find(i);
            if (it == moved.end()) {
                next.emplace_back(p, i);
            } else {
                any = true;
                if (it->second >= 0) {
                    next.emplace_back(it->second, i);
                }
            }
        }
        if (any) {
            // A moved cell can pass cells that stayed where they were, and the pool search relies
            // on ascending order.
            std::sort(next.begin(), next.end());
            changed.emplace_back((rodiv_seq_id) q, std::move(next));
        }
    }
    rodiv_seq_id a = -1, b = -1;
    uint32_t     cell = 0;
    if (!kpool_any_shared(*kv, changed) || !pools_clash(changed, a, b, cell)) {
        return true;
    }
    RODIV_LOG_ERROR("%s: %s would give sequences %d and %d different pools ending in cell %u, whose row holds one "
                    "pooled key\n",
                    fn, what.c_str(), a, b, cell);
    return false;
}

bool rodiv_kv_cache_kpool::seq_add_ok(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, rodiv_pos shift) const {
    if (shift == 0) {
        return true;
    }
    const std::string what = "shifting positions [" + std::to_string(p0) + ", " + std::to_string(p1) +
                             ") of sequence " + std::to_string(seq_id) + " by " + std::to_string(shift);
    return move_ok(
        seq_id, p0, p1,
        [shift](rodiv_pos p) {
            // The sum is taken in 64 bits and then capped at the largest position. Results below
            // zero become -1, which move_ok takes as dropped: position 3 shifted by -5 gives -2,
            // so the cell goes.
            const int64_t q = (int64_t) p + shift;
            return q < 0 ? -1 : (rodiv_pos) std::min<int64_t>(q, std::numeric_limits<rodiv_pos>::max());
        },
        "seq_add", what);
}

bool rodiv_kv_cache_kpool::seq_div_ok(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, int d) const {
    if (d <= 1) {
        return true;  // the cache refuses d <= 0 itself; 1 moves nothing
    }
    const std::string what = "dividing positions [" + std::to_string(p0) + ", " + std::to_string(p1) +
                             ") of sequence " + std::to_string(seq_id) + " by " + std::to_string(d);
    // Integer division can make positions equal, after which the cell number decides the order. If
    // position 4 is in cell 9 and position 5 in cell 2, dividing by 2 puts both at 2 and cell 2
    // now comes first, so pools can change even in rank mode.
    return move_ok(seq_id, p0, p1, [d](rodiv_pos p) { return p / d; }, "seq_div", what);
}

// Calls fn(k, ub, i, cells, strm, idx) for token i of micro-batch k, placed at
// cell idx of stream strm; fn returns false to stop the walk.
template <typename Fn>
static bool for_each_placed_token(const rodiv_kv_cache & kv, const std::vector<rodiv_ubatch> & ubatches,
                                  const rodiv_kv_cache::slot_info_vec_t & sinfos, Fn && fn) {
    for (size_t k = 0; k < ubatches.size(); ++k) {
        const rodiv_kv_cache::slot_info & si = sinfos[k];
        const uint32_t                    n  = si.size();
        for (uint32_t st = 0; st < si.n_stream(); ++st) {
            const rodiv_kv_cells & c = kv.get_stream_cells(si.strm[st]);
            for (uint32_t ii = 0; ii < n; ++ii) {
                // A micro-batch's tokens lie stream after stream, n to each. With n = 3, the third
                // token of the second stream is 1 * 3 + 2 = 5.
                if (!fn(k, ubatches[k], st * n + ii, c, si.strm[st], si.idxs[st][ii])) {
                    return false;
                }
            }
        }
    }
    return true;
}

// A quick filter: true means only that batch_ok must run the full trial. A batch passes when each
// token has one sequence, goes into an empty cell of its own and lies after that sequence's last
// position. Any pool it adds then ends in a cell no other sequence holds.
bool rodiv_kv_cache_kpool::batch_may_clash(const std::vector<rodiv_ubatch> &             ubatches,
                                           const rodiv_kv_cache::slot_info_vec_t & sinfos) const {
    std::vector<uint64_t> taken;
    const bool            plain = for_each_placed_token(
        *kv, ubatches, sinfos,
        [&](size_t, const rodiv_ubatch & ub, uint32_t i, const rodiv_kv_cells & c, uint32_t strm, uint32_t idx) {
            if (ub.n_seq_id[i] != 1 || !c.is_empty(idx) || ub.pos[i] <= kv->seq_pos_max(ub.seq_id[i][0])) {
                return false;
            }
            // One number per cell across streams, so that sorting brings together two tokens aimed
            // at the same cell, such as from two micro-batches. With 100 cells per stream, cell 5
            // of stream 2 becomes 205.
            taken.push_back((uint64_t) strm * kv->get_size() + idx);
            return true;
        });
    if (!plain) {
        return true;
    }
    std::sort(taken.begin(), taken.end());
    return std::adjacent_find(taken.begin(), taken.end()) != taken.end();
}

bool rodiv_kv_cache_kpool::batch_ok(const std::vector<rodiv_ubatch> &             ubatches,
                                    const rodiv_kv_cache::slot_info_vec_t & sinfos, const char * fn) {
    DADE_ASSERT(sinfos.size() == ubatches.size());
    if (hparams.indexer_kpool == 0 || !batch_may_clash(ubatches, sinfos)) {
        return true;
    }
    const uint32_t  n_seq  = std::min<uint32_t>(kv->get_n_seq_max(), RODIV_MAX_SEQ);
    // Taken before the trial starts, as the reference that every micro-batch is compared with.
    const pool_view before = pools_now();
    // the sequences each micro-batch changes, counted from the first: those
    // it names, and those holding a cell it overwrites (their older cells go
    // with it)
    std::vector<size_t>       upto(ubatches.size(), 0);
    std::vector<bool>                      seen(n_seq, false);
    std::vector<rodiv_seq_id>              so_far;
    auto                                   note = [&](rodiv_seq_id q) {
        if (q >= 0 && (uint32_t) q < n_seq && !seen[(size_t) q]) {
            seen[(size_t) q] = true;
            so_far.push_back(q);
        }
    };
    for_each_placed_token(
        *kv, ubatches, sinfos,
        [&](size_t k, const rodiv_ubatch & ub, uint32_t i, const rodiv_kv_cells & c, uint32_t, uint32_t idx) {
            for (int32_t j = 0; j < ub.n_seq_id[i]; ++j) {
                note(ub.seq_id[i][j]);
            }
            for (uint32_t q = 0; q < n_seq && !c.is_empty(idx); ++q) {
                if (c.seq_has(idx, (rodiv_seq_id) q)) {
                    note((rodiv_seq_id) q);
                }
            }
            upto[k] = so_far.size();
            return true;
        });
    for (size_t k = 1; k < upto.size(); ++k) {
        upto[k] = std::max(upto[k], upto[k - 1]);  // a micro-batch without tokens changes no more
    }
    rodiv_seq_id a = -1, b = -1;
    uint32_t     cell = 0;
    rodiv_pos    pos  = -1;
    // The callback runs during the trial and reads the cells kv holds at that moment, so the lists
    // are copied afresh for each k.
    const bool   ok   = kv->place_trial(ubatches, sinfos, [&](size_t k) {
        std::vector<std::pair<rodiv_seq_id, cell_list>> changed;
        for (size_t m = 0; m < upto[k]; ++m) {
            const rodiv_seq_id q = so_far[m];
            const auto & S = kv->get_stream_cells(before.strm[(size_t) q]).seq_pos_set(q);
            changed.emplace_back(q, cell_list(S.begin(), S.end()));
        }
        // The overload with an explicit before is needed here. The short one would take its
        // snapshot from the trial's own cells, and a clash made by the batch would then pass as
        // one that was already there.
        if (!pools_clash(before, changed, a, b, cell)) {
            return true;
        }
        // Read while the trial is still in place, because the cell may hold this position only
        // through the batch.
        pos = kv->get_stream_cells(before.strm[(size_t) a]).pos_get(cell);
        return false;
    });
    if (ok) {
        return true;
    }
    RODIV_LOG_ERROR("%s: the batch would give sequences %d and %d different pools ending at position %d in cell %u, "
                    "whose row holds one pooled key\n",
                    fn, a, b, pos, cell);
    return false;
}

bool rodiv_kv_cache_kpool::seq_rm(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1) {
    if (!seq_rm_ok(seq_id, p0, p1)) {
        return false;
    }
    // Worked out from the cells before the removal and recorded after it, whether or not kv
    // reports success. A false result can therefore mean a refusal by the check above or a failure
    // in kv.
    const rodiv_pos d  = stale_pos(seq_id, p0);
    const bool      ok = kv->seq_rm(seq_id, p0, p1);
    stale_set(seq_id, d);
    return ok;
}

void rodiv_kv_cache_kpool::seq_cp(rodiv_seq_id seq_id_src, rodiv_seq_id seq_id_dst, rodiv_pos p0, rodiv_pos p1) {
    if (!seq_cp_ok(seq_id_src, seq_id_dst, p0, p1)) {
        return;
    }
    kv->seq_cp(seq_id_src, seq_id_dst, p0, p1);
    // The copied cells can fall anywhere among the destination's own, so its pools are searched
    // from the start.
    stale_set(seq_id_dst, 0);
}

void rodiv_kv_cache_kpool::seq_keep(rodiv_seq_id seq_id) {
    kv->seq_keep(seq_id);
    stale_set(-1, 0);
}

// Moving a cell moves it for every sequence that holds it, so the others' pools go stale as well.
// This lowers their stale positions; the caller handles seq_id itself. It must run before the
// move, since it needs the old positions and the current smallest position of each sharer.
void rodiv_kv_cache_kpool::mark_sharers(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1,
                                        const std::function<rodiv_pos(rodiv_pos)> & moved) {
    if (seq_id < 0 || seq_id >= (rodiv_seq_id) RODIV_MAX_SEQ || (uint32_t) seq_id >= kv->get_n_seq_max()) {
        return;
    }
    p0 = std::max<rodiv_pos>(p0, 0);
    if (p1 < 0) {
        p1 = std::numeric_limits<rodiv_pos>::max();
    }
    const rodiv_kv_cells & cells = kv->get_cells(seq_id);
    std::array<rodiv_pos, RODIV_MAX_SEQ> lo;
    lo.fill(STALE_NONE);
    bool any = false;
    for (const auto & [p, i] : cells.seq_pos_set(seq_id)) {
        if (p < p0 || p >= p1 || cells.cell_seq_count(i) < 2) {
            continue;
        }
        // Both the place a cell leaves and the place it reaches are affected, so the lower one
        // counts: 10 moved to 6 gives 6, 10 moved to 14 gives 10.
        const rodiv_pos low = std::min(p, moved(p));
        for (uint32_t q = 0; q < RODIV_MAX_SEQ; ++q) {
            if ((rodiv_seq_id) q != seq_id && cells.seq_has(i, (rodiv_seq_id) q)) {
                lo[q] = std::min(lo[q], low);
                any   = true;
            }
        }
    }
    if (!any) {
        return;
    }
    for (uint32_t q = 0; q < RODIV_MAX_SEQ; ++q) {
        if (lo[q] != STALE_NONE) {
            stale_set((rodiv_seq_id) q, stale_pos((rodiv_seq_id) q, lo[q]));
        }
    }
}

void rodiv_kv_cache_kpool::seq_add(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, rodiv_pos shift) {
    if (!seq_add_ok(seq_id, p0, p1, shift)) {
        return;
    }
    // cells moved down land before p0
    const rodiv_pos g = shift < 0 ? p0 + shift : p0;
    const rodiv_pos d = seq_id >= 0 && kv->seq_pos_min(seq_id) < g ? g : 0;
    if (shift != 0) {
        mark_sharers(seq_id, p0, p1, [shift](rodiv_pos p) { return p + shift; });
    }
    kv->seq_add(seq_id, p0, p1, shift);
    stale_set(seq_id, d);
}

void rodiv_kv_cache_kpool::seq_div(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, int d) {
    if (!seq_div_ok(seq_id, p0, p1, d)) {
        return;
    }
    // Besides skipping a division that moves nothing, the test keeps d = 0 out of the lambda's
    // division.
    if (d > 1) {
        mark_sharers(seq_id, p0, p1, [d](rodiv_pos p) { return p / d; });
    }
    kv->seq_div(seq_id, p0, p1, d);
    stale_set(seq_id, 0);
}

void rodiv_kv_cache_kpool::state_clear(rodiv_seq_id seq_id) {
    kv->state_clear(seq_id);
    stale_set(seq_id, 0);
}

void rodiv_kv_cache_kpool::state_read(rodiv_io_read_i & io, rodiv_seq_id seq_id, uint32_t flags,
                                      const std::vector<rodiv_kv_cache::slot_info> & mirror) {
    kv->state_read_sinfo(io, seq_id, flags, nullptr, &mirror);
    if (!mirror.empty()) {
        stale_set(seq_id, 0);
    }
}

// Needs at least one earlier layout_update. That call refills the same object in place, so a
// reference obtained here shows the new contents after the next update.
const rodiv_kv_cache_kpool::layout & rodiv_kv_cache_kpool::layout_get() const {
    DADE_ASSERT(lay != nullptr);
    return *lay;
}

// Brings each sequence's cell list, pool starts and resume index up to date with kv. The layout
// object is kept between calls because its lists are what the next search resumes from.
const rodiv_kv_cache_kpool::layout & rodiv_kv_cache_kpool::layout_update() {
    if (!lay) {
        lay = std::make_unique<layout>();
    }
    lay->total             = 0;
    const uint32_t kpool   = hparams.indexer_kpool;
    const uint32_t n_strm  = kv->get_n_stream();
    const bool     by_rank = hparams.indexer_kpool_by_rank;

    for (uint32_t s = 0; s < RODIV_MAX_SEQ; ++s) {
        seq_layout & sq = lay->seqs[s];
        uint32_t     strm = 0;
        // With several streams, ids from n_strm on have no stream to read, so their layouts are
        // emptied and add nothing to the total.
        if (n_strm != 1) {
            if (s >= n_strm) {
                sq = seq_layout{};
                continue;
            }
            strm = kv->get_stream((rodiv_seq_id) s);
        }
        sq.stream      = strm;
        const auto & S = kv->get_stream_cells(strm).seq_pos_set((rodiv_seq_id) s);

        bool           resumed = false;
        const rodiv_pos t      = stale[s];
        // Resuming needs an earlier list, an unchanged smallest position and a first cell that is
        // not stale. Position mode aligns its pools to base, so a new base would move every pool.
        if (!sq.cells.empty() && !S.empty() && sq.base == S.begin()->first && t > sq.base) {
            if (t == STALE_NONE) {
                // With no edit recorded, new cells can only have come after the last known one, so
                // the ones before it are not read again.
                for (auto it = S.upper_bound(sq.cells.back()); it != S.end(); ++it) {
                    sq.cells.push_back(*it);
                }
            } else {
                // Cell 0 is the lowest number, so the pair { t, 0 } sorts before every other cell
                // at position t and all of them are cut.
                auto cut = std::lower_bound(sq.cells.begin(), sq.cells.end(), std::pair<rodiv_pos, uint32_t>{ t, 0 });
                sq.cells.erase(cut, sq.cells.end());
                // Drops pools that reach past the cut. With kpool 4, positions 0 to 11 and pools
                // at 0, 4 and 8, t = 6 leaves 6 cells: the pools at 8 and 4 go, the one at 0
                // stays, and the scan resumes at 4.
                while (!sq.pools.empty() && sq.pools.back() + (uint64_t) kpool > sq.cells.size()) {
                    sq.pools.pop_back();
                }
                sq.scan = sq.pools.empty() ? 0 : sq.pools.back() + (uint64_t) kpool;
                for (auto it = S.lower_bound({ t, 0 }); it != S.end(); ++it) {
                    sq.cells.push_back(*it);
                }
            }
            // If the patched list and the set differ in size, cells changed in a way the stale
            // position did not cover, and the sequence is rebuilt from nothing below.
            resumed = sq.cells.size() == S.size();
        }
        if (!resumed) {
            sq.cells.assign(S.begin(), S.end());
            sq.pools.clear();
            sq.scan = 0;
            sq.base = S.empty() ? 0 : S.begin()->first;
        }

        sq.scan = kpool_search(sq.cells, sq.base, sq.scan, kpool, by_rank, sq.pools);
        // Pools are counted per sequence, so one shared by two sequences adds 2.
        lay->total += (uint32_t) sq.pools.size();
    }
    return *lay;
}
