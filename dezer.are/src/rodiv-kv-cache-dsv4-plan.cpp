// Compression plans of the DeepSeek V4 memory, built on the host once per
// batch and shared by every layer of a kind.
//
// Row numbering the graph follows: with n_rows = n_stream x state_size live
// state slots and T tokens, reads address live slot i as i, token t as
// n_rows + t and the empty row (positions before a sequence starts) as
// n_rows + T; snapshots address slot i of snapshot h as h x n_rows + i and,
// as a source, token t as n_rows x (n_rs_seq + 1) + t. A compressed row
// lands in cell stream x kv_size + p / ratio; the last cell of each stream
// is the scratch row that fill rows (which keep tensor shapes fixed) write,
// so no real row may reach it.
#include "rodiv-batch.h"
#include "rodiv-graph-mem.h"
#include "rodiv-impl.h"
#include "rodiv-kv-cache-dsv4.h"

#include <map>
#include <stdexcept>
#include <utility>

namespace {

// Turns the positions and sequence ids of each micro-batch into plain index lists: the rows a new
// compressed row reads, the cell it lands in, and the tokens that refresh the live state and its
// snapshots. The builder walks the tokens once to collect finished rows and persist candidates,
// then adds fill rows, pads the visible cell count and appends the rollback lists. Micro-batches
// have to be planned in order, because a working copy of the rollback slots passes from one to the
// next and is zeroed for sequences already resumed. The reserve variant ignores positions and only
// sizes the lists.
struct persist_row {
    int32_t dst;
    int32_t tok;
    int32_t pos;
};

// One shared token is enough to take the whole micro-batch out of both the per-stream layout and
// the per-sequence fill.
bool any_coupled(const rodiv_ubatch & ub) {
    for (uint32_t t = 0; t < ub.n_tokens; ++t) {
        if (ub.n_seq_id[t] > 1) {
            return true;
        }
    }
    return false;
}

// Counts the streams present in the micro-batch, not those the cache has: 3 uncoupled sequences on
// 8 streams give 3, while a shared token or a lone sequence gives 1.
int64_t plan_n_stream(const rodiv_ubatch & ub, uint32_t n_stream) {
    if (n_stream <= 1 || ub.n_seqs_unq < 2 || any_coupled(ub)) {
        return 1;
    }
    return ub.n_seqs_unq;
}

// Serves exactly one micro-batch, since its maps and halves are only ever added to. It is
// initialised by position in dsv4_build_comp_plans, so reordering members means reordering that
// list too, and it keeps a reference to the micro-batch, which must outlive it.
struct plan_builder {
    const rodiv_ubatch & ub;
    uint32_t             ratio, state_size, kv_size, n_stream, n_rs_seq;
    bool                 overlap, per_seq_fill;
    int32_t              n_rows, T;

    // Token index by sequence and position, complete before any row is planned.
    std::map<std::pair<rodiv_seq_id, rodiv_pos>, int32_t> tok_map;
    // Read rows of the previous and the own window of each compressed row, kept apart until all
    // rows are known; both stay empty without overlap.
    std::vector<int32_t>                                  half_a, half_b;
    // Finished rows per sequence; fill rows are not counted, as this number decides how many are
    // needed.
    std::map<rodiv_seq_id, uint32_t>                      n_rows_of;

    // With a single stream every id maps to base 0, so ids are checked only from two streams up,
    // where a wrong one would address rows outside its own stream.
    void check_seq(rodiv_seq_id s) const {
        if (n_stream >= 2 && (s < 0 || (uint32_t) s >= n_stream)) {
            throw std::runtime_error("DSV4 sequence id out of stream range");
        }
    }
    int32_t stream_base(rodiv_seq_id s) const {
        check_seq(s);
        return n_stream < 2 ? 0 : s * (int32_t) state_size;
    }
    int64_t cell_base(rodiv_seq_id s) const {
        check_seq(s);
        return n_stream < 2 ? 0 : (int64_t) s * kv_size;
    }
    // The batch is consulted before the state, because a position that arrives now is not yet in
    // its slot. With 2 streams of 8 slots and tokens at positions 10 to 13 of sequence 1, position
    // 9 gives 8 + 1 = 9, position 10 gives 16 + 0 = 16 and position -1 gives 16 + 4 = 20.
    int32_t slot(rodiv_seq_id s, rodiv_pos p) const {
        if (p < 0) {
            return n_rows + T;
        }
        auto it = tok_map.find({ s, p });
        if (it != tok_map.end()) {
            return n_rows + it->second;
        }
        return stream_base(s) + (int32_t) ((uint32_t) p % state_size);
    }
    // Adds ratio reads per row, doubled with overlap. A fill row repeats one anchor position for
    // all of them, so it has the length of a real row without needing a full window.
    void push_reads(dsv4_comp_plan & plan, rodiv_seq_id s, rodiv_pos prev, rodiv_pos own, bool fill) {
        for (uint32_t j = 0; j < ratio; ++j) {
            const int32_t a = fill ? slot(s, own) : slot(s, prev + (rodiv_pos) j);
            const int32_t b = fill ? slot(s, own) : slot(s, own + (rodiv_pos) j);
            if (overlap) {
                half_a.push_back(a);
                half_b.push_back(b);
            } else {
                plan.state_read_idxs.push_back(b);
            }
        }
    }
    void push_fill(dsv4_comp_plan & plan, rodiv_seq_id s, rodiv_pos p) {
        plan.state_write_idxs.push_back(cell_base(s) + kv_size - 1);
        plan.state_write_pos.push_back(0);
        push_reads(plan, s, 0, p, true);
    }
    // The first token of s with a position, the anchor of its fill row.
    int32_t anchor(rodiv_seq_id s) const {
        for (uint32_t t = 0; t < ub.n_tokens; ++t) {
            if (ub.pos[t] < 0) {
                continue;
            }
            // A token can belong to several sequences, so its whole id list is searched, not just
            // the first entry.
            for (int32_t k = 0; k < ub.n_seq_id[t]; ++k) {
                if (ub.seq_id[t][k] == s) {
                    return (int32_t) t;
                }
            }
        }
        return -1;
    }
    // The caller indexes with the result, so it must know beforehand that some token has a
    // position.
    int32_t first_positioned() const {
        for (uint32_t t = 0; t < ub.n_tokens; ++t) {
            if (ub.pos[t] >= 0) {
                return (int32_t) t;
            }
        }
        return -1;
    }

    // Reads the rollback slots in R and zeroes those of the micro-batch's sequences before
    // returning.
    dsv4_comp_plan build(std::vector<uint32_t> & R) {
        dsv4_comp_plan plan;
        plan.n_visible.assign(T, 0);
        plan.n_stream = plan_n_stream(ub, n_stream);
        if (n_stream < 2 && ub.n_seqs_unq > 1) {
            throw std::runtime_error("DSV4 single compressed stream cannot serve multiple sequences");
        }

        // Done in a pass of its own so that a row can find every token of its window, wherever it
        // stands in the micro-batch.
        for (int32_t t = 0; t < T; ++t) {
            for (int32_t k = 0; k < ub.n_seq_id[t]; ++k) {
                tok_map[{ ub.seq_id[t][k], ub.pos[t] }] = t;
            }
        }

        std::vector<persist_row> persist;
        uint32_t                 n_real = 0;
        for (int32_t t = 0; t < T; ++t) {
            const rodiv_pos p = ub.pos[t];
            if (p < 0) {
                continue;
            }
            // Tokens without a position are skipped here, so this list can be shorter than
            // n_visible, which has an entry for every token.
            plan.state_pos.push_back((int32_t) ((uint32_t) p % ratio));
            // Counts the complete windows up to and including p, so a token sees the row it
            // finishes itself: with ratio 4, position 6 sees 1 row and position 7 sees 2.
            const int32_t vis = (int32_t) (((uint32_t) p + 1) / ratio);
            plan.n_visible[t] = vis;
            plan.n_kv         = std::max<int64_t>(plan.n_kv, vis);
            for (int32_t k = 0; k < ub.n_seq_id[t]; ++k) {
                const rodiv_seq_id s = ub.seq_id[t][k];
                const int32_t      d = stream_base(s) + (int32_t) ((uint32_t) p % state_size);
                bool               found = false;
                // Keeps one source token per state slot, the one with the highest position. With 8
                // slots, positions 3 and 11 both fall on slot 3 and 11 stays.
                for (auto & row : persist) {
                    if (row.dst == d) {
                        found = true;
                        if (row.pos < p) {
                            row.tok = t;
                            row.pos = p;
                        }
                        break;
                    }
                }
                if (!found) {
                    persist.push_back({ d, t, p });
                }
                // Only the last position of a window produces a row; until then its tokens live on
                // in the state.
                if (((uint32_t) p + 1) % ratio != 0) {
                    continue;
                }
                const uint32_t cell = (uint32_t) p / ratio;
                // With 256 cells the last real row is 254, as cell 255 takes the fill rows.
                if (cell + 1 >= kv_size) {
                    throw std::runtime_error(format("DSV4 compressed row %u of sequence %d is beyond the %u rows its "
                                                    "stream holds",
                                                    cell, s, kv_size - 1));
                }
                // First position of the finished window. With ratio 4 and p = 7, w is 4: the own
                // window is 4 to 7 and the previous one 0 to 3. For p = 3 the previous window
                // starts at -4, so all of its reads go to the empty row.
                const rodiv_pos w = p + 1 - (rodiv_pos) ratio;
                plan.state_write_idxs.push_back(cell_base(s) + cell);
                plan.state_write_pos.push_back(w);
                ++n_rows_of[s];
                ++n_real;
                push_reads(plan, s, w - (rodiv_pos) ratio, w, false);
            }
        }

        // Without any positioned token there is nothing to anchor a fill row to, and the row lists
        // stay empty.
        if (!plan.state_pos.empty()) {
            const bool coupled = any_coupled(ub);
            if (!per_seq_fill || coupled) {
                // One fill row is enough here: it only keeps the lists from being empty when no
                // window was finished.
                if (n_real == 0) {
                    const int32_t t = first_positioned();
                    push_fill(plan, ub.seq_id[t][0], ub.pos[t]);
                }
            } else {
                // The most rows n contiguous tokens can finish, n / ratio rounded up. With ratio
                // 4, six tokens give E = 2: positions 2 to 7 finish two rows, positions 0 to 5
                // only one and get a fill row.
                const uint32_t E = (std::max<uint32_t>(ub.n_seq_tokens, 1) + ratio - 1) / ratio;
                for (uint32_t i = 0; i < ub.n_seqs_unq; ++i) {
                    const rodiv_seq_id s = ub.seq_id_unq[i];
                    const uint32_t     c = n_rows_of.count(s) ? n_rows_of[s] : 0;
                    if (c >= E) {
                        continue;
                    }
                    // A contiguous run finishes either E rows or one fewer, so a larger shortfall
                    // means the positions have gaps.
                    if (E != c + 1) {
                        throw std::runtime_error("DSV4 CSA sequence positions are not contiguous");
                    }
                    const int32_t t = anchor(s);
                    if (t < 0) {
                        throw std::runtime_error(format("DSV4 sequence %d has no positioned token to anchor its fill "
                                                        "row",
                                                        s));
                    }
                    push_fill(plan, s, ub.pos[t]);
                }
            }
        }

        if (overlap) {
            // All previous halves come first, then all own halves, with the rows in the same order
            // in both parts.
            plan.state_read_idxs = half_a;
            plan.state_read_idxs.insert(plan.state_read_idxs.end(), half_b.begin(), half_b.end());
        }

        // Rounded up to a multiple of 256, and at least 256 even when no row is visible: 0 and 200
        // give 256, 257 gives 512.
        uint32_t kv = (uint32_t) plan.n_kv;
        kv          = (kv + 255u) / 256u * 256u;
        plan.n_kv   = kv == 0 ? 256 : kv;

        // Each destination occurs once, so sorting by it gives a definite order whatever order the
        // tokens came in.
        std::sort(persist.begin(), persist.end(), [](const persist_row & a, const persist_row & b) {
            return a.dst < b.dst;
        });
        for (const auto & row : persist) {
            plan.state_persist_src_idxs.push_back(row.tok);
            plan.state_persist_dst_idxs.push_back(row.dst);
        }

        // Has to run before R is zeroed below, since the restore sources depend on it.
        if (n_rs_seq > 0) {
            build_rollback_lists(plan, R);
        }

        if (dsv4_compress_debug()) {
            RODIV_LOG_DEBUG("%s: ratio=%u, n_tokens=%u, n_seqs_unq=%u, state_persist_dst=%s, state_write_pos=%s\n",
                            "dsv4_build_comp_plan", ratio, (uint32_t) T, ub.n_seqs_unq,
                            dsv4_plan_positions(plan.state_persist_dst_idxs).c_str(),
                            dsv4_plan_positions(plan.state_write_pos).c_str());
            // Logged ahead of the reset so that the rollback value is the one this plan used.
            for (uint32_t i = 0; i < ub.n_seqs_unq; ++i) {
                const rodiv_seq_id id = ub.seq_id_unq[i];
                const uint32_t     r  = id >= 0 && (size_t) id < R.size() ? R[id] : 0;
                RODIV_LOG_DEBUG("%s:   seq %d pos [%d, %d] rollback=%u\n", "dsv4_build_comp_plan", id,
                                T > 0 ? ub.pos[0] : -1, T > 0 ? ub.pos[T - 1] : -1, r);
            }
        }
        // A snapshot is resumed once; a later micro-batch of the same sequence must continue from
        // the live window, not restore again.
        for (uint32_t i = 0; i < ub.n_seqs_unq; ++i) {
            const rodiv_seq_id id = ub.seq_id_unq[i];
            if (id >= 0 && (size_t) id < R.size()) {
                R[id] = 0;
            }
        }
        return plan;
    }

    // List lengths depend only on the stream, slot and snapshot counts. Entries with nothing to do
    // copy a row onto itself.
    void build_rollback_lists(dsv4_comp_plan & plan, const std::vector<uint32_t> & R) const {
        const int32_t snap_tok = n_rows * (int32_t) (n_rs_seq + 1);
        for (uint32_t s = 0; s < n_stream; ++s) {
            // The sequence whose window stream s holds, or -1 if it is absent. A single stream may
            // serve any id, so there the first one listed is taken instead of comparing with s.
            rodiv_seq_id q     = -1;
            if (ub.n_seqs_unq > 0) {
                if (n_stream == 1) {
                    q = ub.seq_id_unq[0];
                } else {
                    for (uint32_t i = 0; i < ub.n_seqs_unq; ++i) {
                        if (ub.seq_id_unq[i] == (rodiv_seq_id) s) {
                            q = (rodiv_seq_id) s;
                        }
                    }
                }
            }
            const uint32_t r    = q >= 0 && (size_t) q < R.size() ? R[q] : 0;
            const int32_t  base = (int32_t) (s * state_size);
            for (uint32_t l = 0; l < state_size; ++l) {
                // With 16 rows per slot and r = 2, row 5 is restored from row 37. When r is 0 or
                // beyond the snapshots kept, source and destination are equal.
                const int32_t off = r >= 1 && r <= n_rs_seq ? (int32_t) r * n_rows : 0;
                plan.state_restore_src_idxs.push_back(base + (int32_t) l + off);
                plan.state_restore_dst_idxs.push_back(base + (int32_t) l);
            }
            std::vector<int32_t> L;
            if (q >= 0) {
                for (int32_t t = 0; t < T; ++t) {
                    for (int32_t k = 0; k < ub.n_seq_id[t]; ++k) {
                        if (ub.seq_id[t][k] == q) {
                            L.push_back(t);
                            break;
                        }
                    }
                }
            }
            const uint32_t u = (uint32_t) L.size();
            for (uint32_t h = 1; h <= n_rs_seq; ++h) {
                for (uint32_t l = 0; l < state_size; ++l) {
                    const int32_t dst = (int32_t) h * n_rows + base + (int32_t) l;
                    // The default keeps a snapshot as it is, which is what a stream without tokens
                    // needs.
                    int32_t       src = dst;
                    if (u > 0) {
                        src = base + (int32_t) l;
                        if (h < u) {
                            // Snapshot h is the window as it stood before the last h tokens. With
                            // 3 tokens and h = 1 the first two are applied and the third is left
                            // out; a later token on the same slot replaces an earlier one. From h
                            // = 3 on, no token counts and the live row is the source.
                            for (uint32_t i = 0; i < u - h; ++i) {
                                const rodiv_pos p = ub.pos[L[i]];
                                if (p >= 0 && (uint32_t) p % state_size == l) {
                                    src = snap_tok + L[i];
                                }
                            }
                        }
                    }
                    plan.state_snapshot_src_idxs.push_back(src);
                    plan.state_snapshot_dst_idxs.push_back(dst);
                }
            }
        }
    }
};

}  // namespace

std::vector<dsv4_comp_plan> dsv4_build_comp_plans(const std::vector<rodiv_ubatch> & ubatches, uint32_t ratio,
                                                  bool overlap, bool per_seq_fill, uint32_t state_size,
                                                  uint32_t kv_size, uint32_t n_stream, uint32_t n_rs_seq,
                                                  const std::vector<uint32_t> & rs_idx) {
    // A working copy, so the caller's slots stay unchanged while build clears entries between
    // micro-batches.
    std::vector<uint32_t>       R = rs_idx;
    std::vector<dsv4_comp_plan> plans;
    plans.reserve(ubatches.size());
    for (const auto & ub : ubatches) {
        plan_builder b{ ub, ratio, state_size, kv_size, n_stream, n_rs_seq, overlap, per_seq_fill,
                        (int32_t) (n_stream * state_size), (int32_t) ub.n_tokens, {}, {}, {}, {} };
        plans.push_back(b.build(R));
    }
    return plans;
}

dsv4_comp_plan dsv4_build_reserve_comp_plan(const rodiv_ubatch & ub, uint32_t ratio, bool overlap,
                                            uint32_t state_size, int64_t n_kv, uint32_t n_stream, uint32_t n_rs_seq) {
    dsv4_comp_plan plan;
    const uint32_t T = ub.n_tokens;
    plan.n_visible.assign(T, 0);
    plan.n_stream = plan_n_stream(ub, n_stream);
    plan.n_kv     = n_kv;
    // An empty micro-batch keeps its n_kv, but all index lists stay empty.
    if (T == 0) {
        return plan;
    }
    const uint32_t S = n_stream * state_size;
    // Finished rows plus room for one partial window per sequence. For 10 tokens, ratio 4 and
    // n_seqs = 2 this is 2 + 2 = 4, which two sequences of 5 tokens reach when each finishes 2
    // rows.
    const uint32_t B = std::max<uint32_t>(ub.n_seqs, 1) + T / ratio;
    plan.state_pos.assign(T, 0);
    // A slot takes at most one token, so with one sequence per token neither the slot count nor
    // the token count can be exceeded.
    plan.state_persist_src_idxs.assign(std::min(S, T), 0);
    plan.state_persist_dst_idxs.assign(std::min(S, T), 0);
    plan.state_restore_src_idxs.assign(n_rs_seq > 0 ? S : 0, 0);
    plan.state_restore_dst_idxs.assign(n_rs_seq > 0 ? S : 0, 0);
    plan.state_snapshot_src_idxs.assign((size_t) S * n_rs_seq, 0);
    plan.state_snapshot_dst_idxs.assign((size_t) S * n_rs_seq, 0);
    plan.state_read_idxs.assign((size_t) B * ratio * (overlap ? 2 : 1), 0);
    plan.state_write_idxs.assign(B, 0);
    plan.state_write_pos.assign(B, 0);
    return plan;
}
