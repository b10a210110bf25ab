// The recurrent memory's cells: construction of the per-layer state
// tensors, the sequence edits (with the tail removals that rollback
// snapshots allow), the slot search that gathers a micro-batch's cells into
// one contiguous range, and the per-batch context graph building reads.
//
// The one idea: a cell's `copy_src` says where its state is to be read from
// at the next state copy; the slot search stages it into `input_src` for the
// graph input and then points every used cell at itself, since after the
// micro-batch each cell's live row holds its own state.
#include "rodiv-memory-recurrent.h"

#include "rodiv-batch.h"
#include "rodiv-impl.h"
#include "rodiv-model.h"

#include "dade-backend.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

namespace {

// Stands for an open upper end. Every position range here is half-open, [p0, p1).
constexpr int32_t POS_END = INT32_MAX;

// Maps a negative or maximal p1 to POS_END, so -1 means "to the end". Zero stays zero and gives an
// empty range.
int32_t clamp_p1(rodiv_pos p1) { return p1 >= 0 && p1 < POS_END ? p1 : POS_END; }


}  // namespace

// `hparams` is a reference into the model, so the model must outlive this object. `cells` and
// `rs_idx` are both indexed by sequence id but have their own lengths, mem_size and n_seq_max,
// which is why the edits below check an id against each of them.
rodiv_memory_recurrent::rodiv_memory_recurrent(const rodiv_model & model, bool no_alloc, dade_type type_r,
                                               dade_type type_s, bool offload, uint32_t mem_size,
                                               uint32_t n_seq_max, uint32_t n_rs_seq, const layer_filter_cb & filter) :
    size(mem_size), n_rs_seq(n_rs_seq), hparams(model.hparams), n_seq_max(n_seq_max), bufs(no_alloc) {
    const uint32_t n_layer = hparams.n_layer();
    rs_idx.assign(n_seq_max, 0);
    cells.assign(mem_size, mem_cell{});
    r_l.assign(n_layer, nullptr);
    s_l.assign(n_layer, nullptr);
    p_l.assign(n_layer, nullptr);

    // Rows are indexed by 32-bit graph inputs (s_copy): refuse a memory whose
    // blocks would not fit instead of letting the count wrap.
    const uint64_t n_rows = (uint64_t) mem_size * ((uint64_t) n_rs_seq + 1);
    if (n_rows > (uint64_t) INT32_MAX) {
        throw std::runtime_error(format("rodiv_memory_recurrent: %u cells x %u rollback blocks (%llu rows) exceed the "
                                        "row index range",
                                        mem_size, n_rs_seq + 1, (unsigned long long) n_rows));
    }

    const uint32_t       ple_state = hparams.ple_conv_state();
    // The context size covers the headers of all layers' tensors: r and s for each, plus p when
    // the model has such a state. That is enough even if every layer lands in the same buffer
    // type.
    rodiv_memory_ctx_map ctx_map(size_t(ple_state != 0 ? 3 : 2) * n_layer * dade_tensor_overhead());

    for (uint32_t il = 0; il < n_layer; ++il) {
        // A skipped layer keeps its null entries in r_l, s_l and p_l, so whoever reads the tensors
        // by layer must expect null.
        if (filter && !filter((int32_t) il)) {
            RODIV_LOG_DEBUG("%s: layer %3d: skipped\n", "rodiv_memory_recurrent", il);
            continue;
        }
        const char *                     dev_name = nullptr;
        const dade_backend_buffer_type_t buft     = model.cache_buft_layer((int) il, offload, &dev_name);
        RODIV_LOG_DEBUG("%s, layer %3d: dev = %s\n", "rodiv_memory_recurrent", il, dev_name);

        dade_context * ctx = ctx_map.get(buft);
        if (!ctx) {
            throw std::runtime_error("failed to create dade context for rs cache");
        }
        // One row per cell and block: 4 cells with n_rs_seq = 3 give 16 rows, where rows 0 to 3
        // are live and block k starts at row 4 * k.
        dade_tensor * r = dade_new_tensor_2d(ctx, type_r, hparams.n_embd_r(), (int64_t) n_rows);
        dade_tensor * s = dade_new_tensor_2d(ctx, type_s, hparams.n_embd_s(), (int64_t) n_rows);
        dade_format_name(r, "cache_r_l%d", il);
        dade_format_name(s, "cache_s_l%d", il);
        r_l[il] = r;
        s_l[il] = s;
        if (ple_state != 0 && hparams.is_ple(il)) {
            dade_tensor * p = dade_new_tensor_2d(ctx, type_r, ple_state, (int64_t) n_rows);
            dade_format_name(p, "cache_ple_r_l%d", il);
            p_l[il] = p;
        }
    }

    // Runs only after every tensor has been created, because the buffer is made for the tensors a
    // context already holds. The context moves into `bufs`, which from then on keeps the tensors
    // behind r_l, s_l and p_l alive.
    for (auto & [buft, ctx] : ctx_map.ctxs) {
        dade_backend_buffer_t buf = bufs.emplace(std::move(ctx), buft, "rs cache");
        RODIV_LOG_INFO("%s: %10s RS buffer size = %8.2f MiB\n", "rodiv_memory_recurrent", dade_backend_buffer_name(buf),
                       dade_backend_buffer_get_size(buf) / 1024.0 / 1024.0);
    }

    uint32_t n_rs_seq_report = n_rs_seq;
    if (n_rs_seq > 0 && is_empty()) {
        RODIV_LOG_INFO("%s: disabling rollback snapshots because the memory module is empty\n",
                       "rodiv_memory_recurrent");
        n_rs_seq_report = 0;
    }

    const size_t mib_r = size_r_bytes();
    const size_t mib_s = size_s_bytes();
    const size_t mib_p = size_p_bytes();
    RODIV_LOG_INFO("%s: size = %7.2f MiB (%6u cells, %3d layers, %2u seqs %2u rs_seq), R (%s): %7.2f MiB, S (%s): "
                   "%7.2f MiB, P (%s): %7.2f MiB\n",
                   "rodiv_memory_recurrent", (double) ((float) (mib_r + mib_s + mib_p) / 1048576.0f), mem_size,
                   (int) n_layer, n_seq_max, n_rs_seq_report, dade_type_name(type_r),
                   (double) ((float) mib_r / 1048576.0f), dade_type_name(type_s), (double) ((float) mib_s / 1048576.0f),
                   dade_type_name(type_r), (double) ((float) mib_p / 1048576.0f));
}

// -- batches --

rodiv_memory_context_ptr rodiv_memory_recurrent::init_batch(rodiv_batch_allocr & balloc, uint32_t n_ubatch,
                                                            bool embd_all) {
    // The split is asked to keep this many tokens together at the end, so that the last
    // micro-batch is short enough for find_slot() to grant snapshots. With n_rs_seq = 3 it is 4,
    // and n_ubatch must then be at least 5. The embd_all split takes no such tail and skips the
    // check.
    const uint32_t n_keep_tail = n_rs_seq > 0 ? n_rs_seq + 1 : 0;
    if (!embd_all && n_keep_tail > 0 && n_keep_tail >= n_ubatch) {
        // the context refuses such settings; a caller that bypasses it gets a failure, not the split's assertion
        RODIV_LOG_ERROR("%s: n_ubatch = %u must exceed n_rs_seq + 1 = %u\n", "init_batch", n_ubatch, n_keep_tail);
        return std::make_unique<rodiv_memory_recurrent_context_impl>(RODIV_MEMORY_STATUS_FAILED_PREPARE);
    }
    std::vector<rodiv_ubatch> ubatches;
    const bool                all = balloc.split_all(
        [&] { return embd_all ? balloc.split_seq(n_ubatch) : balloc.split_equal(n_ubatch, true, n_keep_tail); },
        ubatches);
    // The trial run happens before the context exists, so a batch that cannot be placed is
    // reported here with the cells unchanged.
    if (!all || !prepare(ubatches)) {
        return std::make_unique<rodiv_memory_recurrent_context_impl>(RODIV_MEMORY_STATUS_FAILED_PREPARE);
    }
    return std::make_unique<rodiv_memory_recurrent_context_impl>(this, std::move(ubatches));
}

// Needs no batch: the context reports all cells from 0, and its apply() places nothing.
rodiv_memory_context_ptr rodiv_memory_recurrent::init_full() {
    return std::make_unique<rodiv_memory_recurrent_context_impl>(this);
}

// There is never pending work to apply, so both arguments are ignored.
rodiv_memory_context_ptr rodiv_memory_recurrent::init_update(rodiv_context *, bool) {
    return std::make_unique<rodiv_memory_recurrent_context_impl>(RODIV_MEMORY_STATUS_NO_UPDATE);
}

// Runs find_slot() for the micro-batches in order, each on top of the placement of the one before,
// then puts back cells, head and used_cells whether or not it worked. The head matters as much as
// the cells: the search starts there, so apply() repeats the same placement only from the same
// head. active_cells and rs_z keep their trial values until apply() sets them again.
bool rodiv_memory_recurrent::prepare(const std::vector<rodiv_ubatch> & ubatches) {
    const std::vector<mem_cell> cells_saved = cells;
    const uint32_t              head_saved  = head;
    const uint32_t              used_saved  = used_cells;

    bool ok = true;
    for (const auto & ub : ubatches) {
        if (!find_slot(ub)) {
            ok = false;
            break;
        }
    }
    cells      = cells_saved;
    head       = head_saved;
    used_cells = used_saved;
    return ok;
}

// Callers remove the last sequence id first. The position test keeps used_cells from being
// decremented twice for one cell. `tail` is left alone because it belongs to the sequence with
// this index, not to the state stored in the cell.
void rodiv_memory_recurrent::empty_cell(mem_cell & cell) {
    if (cell.pos >= 0) {
        used_cells--;
    }
    cell.pos      = -1;
    cell.copy_src = -1;
}

// Places one micro-batch in steps that depend on each other: extra sequences leave their cells,
// each set gets a cell of its own, those cells are swapped into a contiguous run, positions and
// ids are written, and last the copy sources are staged. It changes only bookkeeping; the tensors
// are moved by the graph, using what s_copy() returns.
bool rodiv_memory_recurrent::find_slot(const rodiv_ubatch & ubatch) {
    const uint32_t n_seq_tokens = ubatch.n_seq_tokens;
    const uint32_t n_seqs       = ubatch.n_seqs;

    // Goes back to the start when the head has run far past the occupied cells: with 3 used cells
    // and 2 sets, a head of 10 exceeds 7 and becomes 0.
    if (head > used_cells + 2 * n_seqs) {
        head = 0;
    }
    DADE_ASSERT(ubatch.equal_seqs());

    // Start values are reversed so that the first tail seen replaces both.
    int32_t min = (int32_t) size - 1;
    int32_t max = 0;

    for (uint32_t s = 0; s < n_seqs; ++s) {
        const uint32_t i = s * n_seq_tokens;
        for (int32_t j = 0; j < ubatch.n_seq_id[i]; ++j) {
            const rodiv_seq_id seq_id = ubatch.seq_id[i][j];
            // Ids index `cells` directly below, so they are checked before any use. Sets handled
            // earlier may already have been detached when this returns false; prepare() restores
            // the cells in that case.
            if (seq_id < 0 || (uint32_t) seq_id >= size) {
                RODIV_LOG_ERROR("%s: seq_id=%d >= n_seq_max=%u Try using a bigger n_seq_max\n", "find_slot", seq_id,
                                n_seq_max);
                return false;
            }
            if (j > 0) {
                // a set carrying several sequences: the others leave their own cells
                mem_cell & seq = cells[seq_id];
                if (seq.tail >= 0) {
                    mem_cell & cell = cells[seq.tail];
                    cell.seq_id.erase(seq_id);
                    seq.tail = -1;
                    // Emptying the cell now lets the search below hand it out again within the
                    // same micro-batch.
                    if (cell.seq_id.empty()) {
                        empty_cell(cell);
                    }
                }
            }
        }
    }

    // the next empty cell, searching from head with wrap-around
    uint32_t next_empty_cell = head;
    for (uint32_t i = 0; i < size; ++i) {
        if (next_empty_cell >= size) {
            next_empty_cell -= size;
        }
        if (cells[next_empty_cell].is_empty()) {
            break;
        }
        next_empty_cell += 1;
    }

    for (uint32_t s = 0; s < n_seqs; ++s) {
        const uint32_t     i      = s * n_seq_tokens;
        const rodiv_seq_id seq_id = ubatch.seq_id[i][0];
        mem_cell &         seq    = cells[seq_id];
        bool               has_cell = false;
        if (seq.tail >= 0) {
            mem_cell & cell = cells[seq.tail];
            DADE_ASSERT(cell.has_seq_id(seq_id));
            // A cell may be advanced in place only if no other sequence shares it; otherwise the
            // new tokens would also change the state of the others. A shared cell is split below.
            if (cell.seq_id.size() == 1) {
                has_cell = true;
            }
        }
        if (!has_cell) {
            mem_cell & empty = cells[next_empty_cell];
            DADE_ASSERT(empty.is_empty());
            if (seq.tail >= 0) {
                // Splitting copies no tensor data. The new cell takes over copy_src, so its first
                // state copy reads the same row as the shared cell would. The shared cell had at
                // least two ids, so it cannot become empty here.
                mem_cell & orig = cells[seq.tail];
                empty.pos      = orig.pos;
                empty.copy_src = orig.copy_src;
                orig.seq_id.erase(seq_id);
                empty.seq_id.insert(seq_id);
                DADE_ASSERT(!orig.is_empty());
            }
            seq.tail = (int32_t) next_empty_cell;
            if (s + 1 < n_seqs) {
                // Steps forward before testing, because a cell just given to a new sequence still
                // has no ids and would look empty. Its ids are written only after the gathering.
                for (uint32_t j = 0; j < size; ++j) {
                    next_empty_cell += 1;
                    if (next_empty_cell >= size) {
                        next_empty_cell -= size;
                    }
                    if (cells[next_empty_cell].is_empty()) {
                        break;
                    }
                }
            }
        }
        // Each set now has a different cell, so the span from min to max holds at least n_seqs
        // cells and the gathered run fits inside it.
        min = std::min(min, seq.tail);
        max = std::max(max, seq.tail);
    }

    // gather the sets' cells into [min, min + n_seqs)
    for (uint32_t s = 0; s < n_seqs; ++s) {
        // Example: cell 0 is shared by sequences 0 and 1, and both are in the batch. Sequence 0
        // splits off into cell 1 and sequence 1 keeps cell 0. Here set 0 wants cell 0 but sits in
        // cell 1, so the two are swapped; both still have copy_src 0 and read the same old row.
        const uint32_t i   = s * n_seq_tokens;
        const int32_t  dst = min + (int32_t) s;
        const int32_t  src = cells[ubatch.seq_id[i][0]].tail;
        if (dst != src) {
            mem_cell & a = cells[dst];
            mem_cell & b = cells[src];
            std::swap(a.pos, b.pos);
            std::swap(a.copy_src, b.copy_src);
            std::swap(a.seq_id, b.seq_id);
            // snapshot rows stay at the old index while the cells move: a
            // moved state has no usable snapshots (the micro-batch's own
            // cells get theirs back below)
            a.rollback_avail = 0;
            b.rollback_avail = 0;
            // `tail` was not swapped with the rest, since it is indexed by sequence. Instead,
            // every sequence pointing at either cell is redirected. The else branch matters: a
            // second plain test would turn a tail just changed to dst back into src.
            for (uint32_t k = 0; k < size; ++k) {
                int32_t & t = cells[k].tail;
                if (t == src) {
                    t = dst;
                } else if (t == dst) {
                    t = src;
                }
            }
        }
    }

    for (uint32_t s = 0; s < n_seqs; ++s) {
        const uint32_t  i    = s * n_seq_tokens;
        const int32_t   c    = min + (int32_t) s;
        const rodiv_pos last = ubatch.pos[i + n_seq_tokens - 1];
        mem_cell &      cell = cells[c];
        // Only a warning; the placement goes on with the batch's position. After position 9, a set
        // of 4 tokens is expected to end at 13. Batches with several positions per token are not
        // checked.
        if (ubatch.n_pos == 1 && cell.pos >= 0 && last != cell.pos + (rodiv_pos) n_seq_tokens) {
            RODIV_LOG_WARN("%s: non-consecutive token position %d after %d for sequence %d with %u new tokens\n",
                           "find_slot", last, cell.pos, ubatch.seq_id[i][0], n_seq_tokens);
        }
        cell.pos            = last;
        // With n_rs_seq = 3, a set of 4 tokens allows removing up to 3 of them, a single token
        // allows none, and a set of 5 also gets 0.
        cell.rollback_avail = n_seq_tokens <= n_rs_seq + 1 ? (int32_t) n_seq_tokens - 1 : 0;
        // The ids are rewritten from the batch. No other cell keeps a stale copy of them, because
        // the extra sequences were detached at the start and the first one was alone in its cell
        // or split off.
        cell.seq_id.clear();
        for (int32_t j = 0; j < ubatch.n_seq_id[i]; ++j) {
            const rodiv_seq_id id = ubatch.seq_id[i][j];
            cell.seq_id.insert(id);
            cells[id].tail = c;
        }
    }

    // the first cell of the range that no cell copies from holds the zeroed state
    std::vector<int32_t> refs(size, 0);
    // Counts sources over the whole memory, not just the range, so a row that some cell still has
    // to read is not picked for zeroing.
    for (uint32_t k = 0; k < size; ++k) {
        if (cells[k].copy_src >= 0) {
            refs[cells[k].copy_src]++;
        }
    }
    rs_z = -1;
    // If every row in the range is a source, rs_z stays -1, which is acceptable only when no cell
    // in the range needs a zero state; the assertion below checks that.
    for (int32_t k = min; k <= max; ++k) {
        if (refs[k] == 0) {
            rs_z = k;
            break;
        }
    }
    // Covers all cells from min to max, including those outside the batch, because the state copy
    // spans the whole range. In a fresh memory with sequences 0 and 1, both cells have no source,
    // rs_z becomes 0, and both get input_src 0; afterwards their copy_src values are 0 and 1.
    for (int32_t k = min; k <= max; ++k) {
        mem_cell & cell = cells[k];
        if (cell.copy_src >= 0) {
            cell.input_src = cell.copy_src;
        } else {
            DADE_ASSERT(rs_z >= 0);
            cell.input_src = rs_z;
        }
        cell.copy_src = k;
    }

    // The range can be wider than the batch. Tails 1 and 4 are gathered into cells 1 and 2, but
    // active_cells is 4: the former content of cell 2 now belongs to cell 4 and must be copied
    // there too.
    head         = (uint32_t) min;
    active_cells = (uint32_t) (max - min + 1);
    // Counted anew, since splitting, swapping and filling cells above did not keep the counter up
    // to date.
    used_cells   = 0;
    for (const auto & cell : cells) {
        used_cells += cell.is_empty() ? 0 : 1;
    }
    return active_cells >= n_seqs;
}

// -- sequence edits --

void rodiv_memory_recurrent::clear(bool data) {
    // Resetting copy_src makes the next use of a cell start from the zeroed row, so sequences
    // start fresh even when `data` is false and the tensors keep their old contents.
    for (auto & cell : cells) {
        cell.pos            = -1;
        cell.seq_id.clear();
        cell.copy_src       = -1;
        cell.tail           = -1;
        cell.rollback_avail = 0;
    }
    head       = 0;
    used_cells = 0;
    if (data) {
        for (auto & [ctx, buf] : bufs.entries) {
            dade_backend_buffer_clear(buf.get(), 0);
        }
    }
    std::fill(rs_idx.begin(), rs_idx.end(), 0u);
}

// Records which block the next state copy of a sequence reads, 0 being the live one. A negative id
// clears the entry of every sequence and ignores idx.
void rodiv_memory_recurrent::set_rs_idx(rodiv_seq_id seq_id, uint32_t idx) {
    if (seq_id < 0) {
        std::fill(rs_idx.begin(), rs_idx.end(), 0u);
        return;
    }
    DADE_ASSERT((uint32_t) seq_id < n_seq_max);
    DADE_ASSERT(idx <= n_rs_seq);
    rs_idx[seq_id] = idx;
}

// Ends in one of three ways: the sequence leaves its cell, the last few tokens are rolled back
// through a snapshot, or the request is refused with false and the state stays as it is. A
// negative id becomes a huge unsigned value and is refused by the first check.
bool rodiv_memory_recurrent::seq_rm(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1) {
    const int32_t p0c = std::max(p0, 0);
    const int32_t p1c = clamp_p1(p1);

    if ((uint32_t) seq_id >= n_seq_max) {
        RODIV_LOG_ERROR("%s: invalid seq_id (%d) - larger than n_seq_max (%d)\n", "seq_rm", seq_id, (int) n_seq_max);
        return false;
    }
    // Dropping the whole sequence also drops its pending rollback; otherwise a new sequence with
    // this id would read its first state from a snapshot block.
    const bool whole = p0 <= 0 && (p1 < 0 || p1 >= POS_END);
    if (whole) {
        rs_idx[seq_id] = 0;
    }
    if ((uint32_t) seq_id >= size) {
        return false;
    }

    const int32_t tail = cells[seq_id].tail;
    if (tail >= 0) {
        mem_cell &    cell = cells[tail];
        const int32_t P    = cell.pos;
        if (p0 > 0 && p0c <= P && P < p1c) {
            // the last P - p0c + 1 positions: a rollback to a snapshot block
            if (cell.seq_id.size() > 1) {
                // The cell has one position and one state for all its sequences, so one of them
                // cannot be rolled back alone.
                return false;
            }
            // Without state tensors there is nothing to restore, so any tail length can be removed
            // by moving the position.
            if (is_empty()) {
                set_rs_idx(seq_id, 0);
                cell.pos = p0c - 1;
                return true;
            }
            // Snapshots are counted from the end of the last micro-batch, and one is already
            // chosen. Another rollback has to wait until s_copy() has consumed it.
            if (rs_idx[seq_id] != 0) {
                return false;
            }
            // With the last position at 9 and p0 = 8, k is 2: block 2 becomes pending and the
            // position drops to 7. The tensors are untouched until the next state copy.
            const int32_t k = P - p0c + 1;
            if (k < 1 || k > cell.rollback_avail) {
                return false;
            }
            set_rs_idx(seq_id, (uint32_t) k);
            cell.pos = p0c - 1;
            return true;
        }
        // Reached with p0 <= 0 when the range includes the last position: the sequence lets go of
        // its cell and the loop below removes its id. With the last position at 9, removing [2, 5)
        // is refused instead, while a range starting at 10 matches nothing and succeeds.
        if (p0c <= P && P < p1c) {
            cells[seq_id].tail = -1;
        } else if (p0c < p1c && p1c <= P && !is_empty()) {
            // a range before the last position: the state cannot forget those tokens
            return false;
        }
    }

    // The lowest cell freed may pull the head back, so the next search finds the gap first. A cell
    // that other sequences still use only loses this id.
    int32_t new_head = -1;
    for (uint32_t i = 0; i < size; ++i) {
        mem_cell & cell = cells[i];
        if (cell.pos >= p0c && cell.pos < p1c && cell.has_seq_id(seq_id)) {
            cell.seq_id.erase(seq_id);
            if (cell.seq_id.empty()) {
                empty_cell(cell);
                if (new_head < 0) {
                    new_head = (int32_t) i;
                }
            }
        }
    }
    if (new_head >= 0 && (uint32_t) new_head < head) {
        head = (uint32_t) new_head;
    }
    return true;
}

// Makes dst share the cell of src without copying tensor data; find_slot() separates them once
// either gets new tokens. The position range is ignored, because a folded state cannot be copied
// in part.
void rodiv_memory_recurrent::seq_cp(rodiv_seq_id src, rodiv_seq_id dst, rodiv_pos, rodiv_pos) {
    if (src == dst || (uint32_t) src >= size || (uint32_t) dst >= size) {
        return;
    }
    mem_cell & tdst = cells[dst];
    // dst leaves its old cell first. If it already shared the cell of src, src is still in there,
    // so the cell is not emptied and dst simply joins again.
    if (tdst.tail >= 0) {
        mem_cell & cell = cells[tdst.tail];
        cell.seq_id.erase(dst);
        tdst.tail = -1;
        if (cell.seq_id.empty()) {
            empty_cell(cell);
        }
    }
    const int32_t tsrc = cells[src].tail;
    if (tsrc >= 0) {
        cells[tsrc].seq_id.insert(dst);
        tdst.tail = tsrc;
    }
    // The copy shares the source's current state, a pending rollback
    // included: the sequences of one cell always carry the same pending block.
    if ((uint32_t) src < n_seq_max && (uint32_t) dst < n_seq_max) {
        rs_idx[dst] = tsrc >= 0 ? rs_idx[src] : 0;
    }
}

void rodiv_memory_recurrent::seq_keep(rodiv_seq_id seq_id) {
    int32_t new_head = -1;
    for (uint32_t i = 0; i < size; ++i) {
        mem_cell & cell = cells[i];
        // Here the index is a sequence id, while the rest of the loop body treats the same entry
        // as a cell. The two roles are independent: the kept sequence may live in a cell with
        // another index.
        if ((rodiv_seq_id) i != seq_id) {
            cell.tail = -1;
        }
        if (!cell.has_seq_id(seq_id)) {
            // Cells that were already empty come through here too, so only those with a position
            // lower the counter.
            if (cell.pos >= 0) {
                used_cells--;
            }
            cell.pos      = -1;
            cell.copy_src = -1;
            cell.seq_id.clear();
            if (new_head < 0) {
                new_head = (int32_t) i;
            }
        } else {
            cell.seq_id.clear();
            cell.seq_id.insert(seq_id);
        }
    }
    if (new_head >= 0 && (uint32_t) new_head < head) {
        head = (uint32_t) new_head;
    }
}

// Shifts only the recorded position; the state itself is not touched. It applies when the cell's
// last position lies in [p0, p1), and any sequence sharing the cell moves along, as the position
// belongs to the cell.
void rodiv_memory_recurrent::seq_add(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, rodiv_pos shift) {
    const int32_t p0c = std::max(p0, 0);
    const int32_t p1c = clamp_p1(p1);
    if (shift == 0 || p0c == p1c || seq_id < 0 || (uint32_t) seq_id >= size) {
        return;
    }
    const int32_t tail = cells[seq_id].tail;
    if (tail >= 0) {
        mem_cell & cell = cells[tail];
        if (cell.has_seq_id(seq_id) && p0c <= cell.pos && cell.pos < p1c) {
            cell.pos += shift;
        }
    }
}

void rodiv_memory_recurrent::seq_div(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, int d) {
    if (d <= 0) {
        RODIV_LOG_ERROR("%s: invalid divisor %d for seq_id %d\n", "seq_div", d, seq_id);
        return;
    }
    const int32_t p0c = std::max(p0, 0);
    const int32_t p1c = clamp_p1(p1);
    if (d == 1 || p0c == p1c || seq_id < 0 || (uint32_t) seq_id >= size) {
        return;
    }
    const int32_t tail = cells[seq_id].tail;
    if (tail >= 0) {
        mem_cell & cell = cells[tail];
        if (cell.has_seq_id(seq_id) && p0c <= cell.pos && cell.pos < p1c) {
            // Integer division, so position 9 with d = 2 becomes 4.
            cell.pos /= d;
        }
    }
}

rodiv_pos rodiv_memory_recurrent::seq_pos_min(rodiv_seq_id seq_id) const {
    // POS_END doubles as "nothing found" and is turned into -1 for a sequence that has no cell.
    int32_t result = POS_END;
    for (const auto & cell : cells) {
        if (cell.has_seq_id(seq_id)) {
            result = std::min(result, cell.pos);
        }
    }
    return result == POS_END ? -1 : result;
}

rodiv_pos rodiv_memory_recurrent::seq_pos_max(rodiv_seq_id seq_id) const {
    int32_t result = -1;
    for (const auto & cell : cells) {
        if (cell.has_seq_id(seq_id)) {
            result = std::max(result, cell.pos);
        }
    }
    return result;
}

std::map<dade_backend_buffer_type_t, size_t> rodiv_memory_recurrent::memory_breakdown() const {
    return bufs.memory_breakdown();
}

size_t rodiv_memory_recurrent::total_size() const {
    size_t n = 0;
    for (const auto & [ctx, buf] : bufs.entries) {
        // Adds up the allocated buffer sizes, whereas the size_*_bytes() methods add up the
        // tensors themselves.
        n += dade_backend_buffer_get_size(buf.get());
    }
    return n;
}

namespace {

size_t bytes_of(const std::vector<dade_tensor *> & ts) {
    size_t n = 0;
    for (const dade_tensor * t : ts) {
        // Null entries belong to layers that have no such tensor.
        n += t ? dade_nbytes(t) : 0;
    }
    return n;
}

}  // namespace

size_t rodiv_memory_recurrent::size_r_bytes() const { return bytes_of(r_l); }
size_t rodiv_memory_recurrent::size_s_bytes() const { return bytes_of(s_l); }
size_t rodiv_memory_recurrent::size_p_bytes() const { return bytes_of(p_l); }

// -- the per-batch context --

rodiv_memory_recurrent_context_impl::rodiv_memory_recurrent_context_impl(rodiv_memory_status status) :
    status(status) {}

// With no micro-batches stored, the getters describe the whole memory from cell 0 instead of the
// last placement.
rodiv_memory_recurrent_context_impl::rodiv_memory_recurrent_context_impl(rodiv_memory_recurrent * mem) :
    status(RODIV_MEMORY_STATUS_SUCCESS), mem(mem), is_full(true) {}

rodiv_memory_recurrent_context_impl::rodiv_memory_recurrent_context_impl(rodiv_memory_recurrent * mem,
                                                                         std::vector<rodiv_ubatch> ubatches) :
    status(RODIV_MEMORY_STATUS_SUCCESS), mem(mem), ubatches(std::move(ubatches)) {}

// The index starts at the first micro-batch, so the order is apply(), build and run the graph,
// then next(). Once this returns false, apply() and get_ubatch() must not be called again on a
// batch context.
bool rodiv_memory_recurrent_context_impl::next() {
    DADE_ASSERT(status == RODIV_MEMORY_STATUS_SUCCESS);
    return ++i_next < ubatches.size();
}

bool rodiv_memory_recurrent_context_impl::apply() {
    DADE_ASSERT(!rodiv_memory_status_is_fail(status));
    if (!ubatches.empty()) {
        // Repeats for real the placement that prepare() tried, which holds only if the memory has
        // not been edited since init_batch().
        mem->find_slot(ubatches[i_next]);
    }
    return true;
}

const rodiv_ubatch & rodiv_memory_recurrent_context_impl::get_ubatch() const {
    DADE_ASSERT(i_next < ubatches.size());
    return ubatches[i_next];
}

// In batch form these getters read the memory's current values, which the latest find_slot()
// wrote. They describe this micro-batch only after its apply() and before the next one.
uint32_t rodiv_memory_recurrent_context_impl::get_n_rs() const { return is_full ? mem->size : mem->active_cells; }
uint32_t rodiv_memory_recurrent_context_impl::get_head() const { return is_full ? 0 : mem->head; }
int32_t  rodiv_memory_recurrent_context_impl::get_rs_z() const { return is_full ? 0 : mem->rs_z; }
uint32_t rodiv_memory_recurrent_context_impl::get_size() const { return mem->size; }

dade_tensor * rodiv_memory_recurrent_context_impl::get_r_l(int32_t il) const { return mem->r_l[il]; }
dade_tensor * rodiv_memory_recurrent_context_impl::get_s_l(int32_t il) const { return mem->s_l[il]; }
dade_tensor * rodiv_memory_recurrent_context_impl::get_p_l(int32_t il) const { return mem->p_l[il]; }

bool rodiv_memory_recurrent_context_impl::states_in_place() const {
    // the whole-memory form (graph reservation) sizes the gathering graph
    if (is_full || mem == nullptr || mem->n_rs_seq != 0) {
        return false;
    }
    // True only if each active cell reads its own row. The first batch of a fresh memory with two
    // sequences has both reading row 0 and gives false; the next batch on the same two cells gives
    // true. With snapshots enabled the answer above is false, since a copy may have to read from
    // another block.
    for (uint32_t i = 0; i < get_n_rs(); ++i) {
        if (mem->cells[(size_t) (get_head() + i)].input_src != (int32_t) (get_head() + i)) {
            return false;
        }
    }
    return true;
}

// Gives the source row for the i-th cell counted from the head. Although const, it clears the
// pending rollbacks through `mem`, so it must be called once per cell and micro-batch: a second
// call would return the live row instead of the snapshot.
int32_t rodiv_memory_recurrent_context_impl::s_copy(int i) const {
    const rodiv_memory_recurrent::mem_cell & cell = mem->cells[(size_t) (get_head() + (uint32_t) i)];
    const int32_t                            r    = cell.input_src;
    if (mem->n_rs_seq == 0) {
        return r;
    }
    uint32_t b = 0;
    if (!cell.seq_id.empty()) {
        // The first id can speak for all of them, because seq_cp() gives sequences that share a
        // cell the same pending block. An empty cell reads block 0.
        const rodiv_seq_id s = *cell.seq_id.begin();
        if (s >= 0 && (uint32_t) s < mem->n_seq_max) {
            b = mem->rs_idx[s];
        }
        // the cell holds one state: the copy consumes the pending block of
        // every sequence in it, not only of the first
        for (const rodiv_seq_id id : cell.seq_id) {
            if (id >= 0 && (uint32_t) id < mem->n_seq_max) {
                mem->rs_idx[id] = 0;
            }
        }
    }
    // With 8 cells, source cell 2 and pending block 3, the row is 2 + 3 * 8 = 26. The
    // constructor's limit on the number of rows keeps this within 32 bits.
    return r + (int32_t) (b * mem->size);
}
