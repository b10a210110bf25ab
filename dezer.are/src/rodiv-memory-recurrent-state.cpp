// The recurrent memory's section of saved state: the selected cells' count,
// their positions and sequence sets, then per layer the r rows (with the
// per-layer-embedding rows beside them) and the s rows.
//
// The rows of a cell come from the snapshot block holding the sequence's
// current state, so a state saved while a rollback is pending is the
// rolled-back one; a restore always lands in block 0 of a contiguous run
// and leaves no rollback pending. A failed restore leaves the sequence (or
// the whole memory) cleared with its restored rows zeroed.
#include "rodiv-memory-recurrent.h"

#include "rodiv-batch.h"
#include "rodiv-impl.h"

#include "dade-backend.h"

#include <stdexcept>

namespace {

// Values are stored as their raw bytes with no tag, so the reader has to ask for the same types in
// the same order; the call sites name T explicitly to fix the width.
template <typename T> void write_val(rodiv_io_write_i & io, T v) { io.write(&v, sizeof(v)); }
template <typename T> T read_val(rodiv_io_read_i & io) {
    T v;
    io.read(&v, sizeof(v));
    return v;
}

// Tested as a bit of flags; when it is set, state_write accepts at most one contiguous range of
// cells.
constexpr uint32_t STATE_FLAG_DEVICE = 2;

}  // namespace

// Two range lists are built in one walk over the cells: cell_ranges tells where positions and
// sequence sets are, row_ranges where the tensor rows are. They can point to different places but
// must cover the same number of entries. The refusals all come before the first write, so a
// refused save puts nothing into io.
void rodiv_memory_recurrent::state_write(rodiv_io_write_i & io, rodiv_seq_id seq_id, uint32_t flags) const {
    std::vector<range_t> cell_ranges;
    std::vector<range_t> row_ranges;
    uint32_t             cell_count = 0;

    for (uint32_t i = 0; i < size; ++i) {
        const mem_cell & cell = cells[i];
        // For -1 each cell in use is selected, otherwise only the cells that hold the sequence.
        if (seq_id == -1 ? cell.is_empty() : !cell.has_seq_id(seq_id)) {
            continue;
        }
        ++cell_count;
        // Ranges are half-open, and neighbours are merged: cells 2, 3 and 4 become { 2, 5 }, and a
        // following cell 6 starts { 6, 7 }.
        if (!cell_ranges.empty() && cell_ranges.back().second == i) {
            cell_ranges.back().second = i + 1;
        } else {
            cell_ranges.push_back({ i, i + 1 });
        }

        // The snapshot block to read from; it stays 0 when the memory keeps no rollback snapshots.
        uint32_t b = 0;
        if (n_rs_seq > 0) {
            if (seq_id != -1) {
                DADE_ASSERT(seq_id >= 0 && (size_t) seq_id < rs_idx.size());
                b = rs_idx[seq_id];
            } else {
                // One row is saved per cell, so all sequences sharing the cell must be at the same
                // snapshot. If sequences 0 and 1 share it with indices 0 and 2, no single row fits
                // both and the save throws.
                bool first = true;
                for (const rodiv_seq_id cell_seq_id : cell.seq_id) {
                    DADE_ASSERT(cell_seq_id >= 0 && (size_t) cell_seq_id < rs_idx.size());
                    if (first) {
                        b     = rs_idx[cell_seq_id];
                        first = false;
                    } else if (rs_idx[cell_seq_id] != b) {
                        throw std::runtime_error("cannot write shared recurrent state with different rollback indices");
                    }
                }
            }
        }
        // Each block holds size rows, and a cell with copy_src set still has its state in that
        // other cell's row. With size 8, block 2 and cell 3 the row is 19; with copy_src 5 it is
        // 21.
        const uint32_t row = b * size + (uint32_t) (cell.copy_src >= 0 ? cell.copy_src : (int32_t) i);
        // Rows are merged only when they follow each other in cell order and are never sorted, so
        // the n-th row written belongs to the n-th cell of the meta part.
        if (!row_ranges.empty() && row_ranges.back().second == row) {
            row_ranges.back().second = row + 1;
        } else {
            row_ranges.push_back({ row, row + 1 });
        }
    }

    if ((flags & STATE_FLAG_DEVICE) && cell_ranges.size() > 1) {
        throw std::runtime_error("cannot save/load multiple ranges of cells to/from device memory\n");
    }
    uint32_t cell_count_check = 0;
    for (const auto & r : cell_ranges) {
        cell_count_check += r.second - r.first;
    }
    // The reader takes one position and one row for each counted cell, so a mismatch in either
    // list would shift all that follows in the stream.
    DADE_ASSERT(cell_count == cell_count_check);
    cell_count_check = 0;
    for (const auto & r : row_ranges) {
        cell_count_check += r.second - r.first;
    }
    DADE_ASSERT(cell_count == cell_count_check);

    write_val<uint32_t>(io, cell_count);
    state_write_meta(io, cell_ranges, seq_id);
    state_write_data(io, row_ranges);
}

void rodiv_memory_recurrent::state_write_meta(rodiv_io_write_i & io, const std::vector<range_t> & cell_ranges,
                                              rodiv_seq_id seq_id) const {
    for (const auto & [first, end] : cell_ranges) {
        for (uint32_t i = first; i < end; ++i) {
            const mem_cell & cell = cells[i];
            write_val<int32_t>(io, cell.pos);
            // The state of a single sequence is written without ids, so it can be restored under a
            // different id; state_read_meta refuses a nonzero count in that case.
            const uint32_t n_seq_id = seq_id == -1 ? (uint32_t) cell.seq_id.size() : 0;
            write_val<uint32_t>(io, n_seq_id);
            if (n_seq_id != 0) {
                for (const rodiv_seq_id id : cell.seq_id) {
                    write_val<int32_t>(io, id);
                }
            }
        }
    }
}

void rodiv_memory_recurrent::state_write_data(rodiv_io_write_i & io, const std::vector<range_t> & row_ranges) const {
    const uint32_t n_layer = hparams.n_layer();
    write_val<uint32_t>(io, 0);  // s_trans: s rows stored row by row
    write_val<uint32_t>(io, n_layer);

    // Ranges become byte offsets: with rows of 64 bytes, { 2, 5 } writes 192 bytes starting at
    // byte 128.
    auto write_rows = [&](const dade_tensor * t, uint64_t row_size) {
        for (const auto & [first, end] : row_ranges) {
            io.write_tensor(t, (size_t) first * row_size, (size_t) (end - first) * row_size);
        }
    };

    for (uint32_t il = 0; il < n_layer; ++il) {
        // A layer without an r tensor writes nothing, not even a marker, so the reader's memory
        // must have tensors on the same layers. The same goes for the s tensors in the second
        // loop.
        if (!r_l[il]) {
            continue;
        }
        write_val<int32_t>(io, (int32_t) r_l[il]->type);
        const uint64_t r_row_size = dade_row_size(r_l[il]->type, hparams.n_embd_r());
        write_val<uint64_t>(io, r_row_size);
        write_rows(r_l[il], r_row_size);
        // These rows use the same ranges as the r rows. Only their row size is stored, not their
        // type.
        if (p_l[il]) {
            const uint64_t p_row_size = dade_row_size(p_l[il]->type, hparams.ple_conv_state());
            write_val<uint64_t>(io, p_row_size);
            write_rows(p_l[il], p_row_size);
        }
    }
    for (uint32_t il = 0; il < n_layer; ++il) {
        if (!s_l[il]) {
            continue;
        }
        write_val<int32_t>(io, (int32_t) s_l[il]->type);
        const uint64_t s_row_size = dade_row_size(s_l[il]->type, hparams.n_embd_s());
        write_val<uint64_t>(io, s_row_size);
        write_rows(s_l[il], s_row_size);
    }
}

void rodiv_memory_recurrent::state_read(rodiv_io_read_i & io, rodiv_seq_id seq_id, uint32_t) {
    uint32_t cell_count = 0;
    bool     meta_ok    = false;
    bool     ok         = false;
    // Holds the start of the restored run for the cleanup. It is taken again after the meta part,
    // which is what sets head; if that part fails the count passed to state_clear is 0 and this
    // value is not used.
    uint32_t head_noted = head;
    // A read error anywhere in the section cleans up like a refusal: the
    // count and meta parts too, not only the rows.
    try {
        cell_count = read_val<uint32_t>(io);
        meta_ok    = state_read_meta(io, cell_count, seq_id);
        head_noted = head;
        ok         = meta_ok && state_read_data(io, cell_count);
    } catch (const std::exception &) {
        ok = false;
    }
    if (ok) {
        // The rows were read into block 0, so an older index would select a snapshot that the
        // restore did not fill.
        if (n_rs_seq > 0) {
            set_rs_idx(seq_id, 0);
        }
        return;
    }
    // The count is passed on only if the cells were placed; otherwise there is no known run of
    // rows to zero.
    state_clear(seq_id, head_noted, meta_ok ? cell_count : 0);
    throw std::runtime_error("failed to restore kv cache");
}

bool rodiv_memory_recurrent::state_read_meta(rodiv_io_read_i & io, uint32_t cell_count, rodiv_seq_id dest_seq_id) {
    // The id must also be below size because cells doubles as a table by sequence id: the tail of
    // sequence id is kept in cells[id].
    if (dest_seq_id != -1 && ((uint32_t) dest_seq_id >= n_seq_max || (uint32_t) dest_seq_id >= size)) {
        RODIV_LOG_ERROR("%s: invalid seq_id, %d is out of range [0, %u)\n", "state_read_meta", dest_seq_id, n_seq_max);
        return false;
    }
    if (cell_count > size) {
        RODIV_LOG_ERROR("%s: not enough cells in kv cache\n", "state_read_meta");
        return false;
    }

    if (dest_seq_id == -1) {
        // The whole memory is replaced: saved cells are laid out from cell 0 up, whatever their
        // places were when saved, and their tails are built anew.
        clear(true);
        for (uint32_t i = 0; i < cell_count; ++i) {
            mem_cell &     cell     = cells[i];
            const int32_t  pos      = read_val<int32_t>(io);
            const uint32_t n_seq_id = read_val<uint32_t>(io);
            cell.pos                = pos;
            for (uint32_t j = 0; j < n_seq_id; ++j) {
                const rodiv_seq_id id = read_val<int32_t>(io);
                if (id < 0 || (uint32_t) id >= n_seq_max || (uint32_t) id >= size) {
                    RODIV_LOG_ERROR("%s: invalid seq_id, %d is out of range [0, %u)\n", "state_read_meta", id,
                                    n_seq_max);
                    return false;
                }
                cell.seq_id.insert(id);
                int32_t & tail = cells[id].tail;
                // A sequence may have only one tail cell. If sequence 2 is listed in cell 5,
                // cells[2].tail becomes 5, and a later cell that lists sequence 2 again makes the
                // restore fail.
                if (tail != -1) {
                    RODIV_LOG_ERROR("%s: duplicate tail for seq_id %d in cell %d and %d\n", "state_read_meta", id, i,
                                    tail);
                    return false;
                }
                tail = (int32_t) i;
            }
        }
        // state_read_data places the rows from head on, so head has to match the cells just
        // filled.
        head       = 0;
        used_cells = cell_count;
    } else {
        // The sequence's former content goes first, over its full range, so an empty saved state
        // leaves the sequence empty.
        seq_rm(dest_seq_id, -1, -1);
        if (cell_count == 0) {
            return true;
        }
        // The saved cells are presented as a micro-batch of cell_count tokens of one sequence, so
        // that find_slot does the placing. The id vectors get their final size before pointers to
        // their elements are taken, as a later reallocation would leave those pointers dangling.
        rodiv_batch_allocr balloc(hparams.n_pos_per_embd(), false);
        rodiv_ubatch       ubatch = balloc.ubatch_reserve(cell_count, 1);
        ubatch.data->seq_id_data.assign(cell_count, dest_seq_id);
        ubatch.data->seq_id_unq.assign(1, dest_seq_id);
        ubatch.seq_id_unq = ubatch.data->seq_id_unq.data();
        for (uint32_t i = 0; i < cell_count; ++i) {
            const int32_t  pos      = read_val<int32_t>(io);
            const uint32_t n_seq_id = read_val<uint32_t>(io);
            if (n_seq_id != 0) {
                RODIV_LOG_ERROR("%s: invalid seq_id-agnostic kv cell\n", "state_read_meta");
                return false;
            }
            ubatch.pos[i]      = pos;
            ubatch.n_seq_id[i] = 1;
            ubatch.seq_id[i]   = &ubatch.data->seq_id_data[i];
        }
        // On success the chosen run starts at head, which both the check below and the row reads
        // rely on.
        if (!find_slot(ubatch)) {
            RODIV_LOG_ERROR("%s: failed to find available cells in kv cache\n", "state_read_meta");
            return false;
        }
        // a state that does not land where it says is refused, not trusted
        if (head + cell_count > size || cells[head].pos != ubatch.pos[0] ||
            cells[head + cell_count - 1].pos != ubatch.pos[cell_count - 1] ||
            !cells[head].has_seq_id(dest_seq_id) || !cells[head + cell_count - 1].has_seq_id(dest_seq_id)) {
            RODIV_LOG_ERROR("%s: restored cells do not match the saved state\n", "state_read_meta");
            return false;
        }
    }

    // Each cell now takes its state from its own row, the one state_read_data fills next; a
    // copy_src left from earlier use would send it to another row.
    for (uint32_t i = 0; i < cell_count; ++i) {
        cells[head + i].copy_src = (int32_t) (head + i);
    }
    return true;
}

// Expects head to be set by state_read_meta and reads in the order state_write_data wrote. Each
// header is compared with this memory's own tensors before the rows it describes are read, because
// a different size would misplace every later read.
bool rodiv_memory_recurrent::state_read_data(rodiv_io_read_i & io, uint32_t cell_count) {
    const uint32_t s_trans = read_val<uint32_t>(io);
    const uint32_t n_layer = read_val<uint32_t>(io);
    if (n_layer != hparams.n_layer()) {
        RODIV_LOG_ERROR("%s: mismatched layer count (%u instead of %u)\n", "state_read_data", n_layer,
                        hparams.n_layer());
        return false;
    }
    if (cell_count > size) {
        RODIV_LOG_ERROR("%s: not enough cells in kv cache to restore state (%u > %u)\n", "state_read_data",
                        cell_count, size);
        return false;
    }
    if (s_trans != 0) {
        RODIV_LOG_ERROR("%s: incompatible s transposition\n", "state_read_data");
        return false;
    }

    auto read_rows = [&](dade_tensor * t, size_t row_size) {
        // With no cells the rows are skipped, yet the headers are still read and checked, which
        // leaves the stream at the end of the section.
        if (cell_count > 0) {
            io.read_tensor(t, (size_t) head * row_size, (size_t) cell_count * row_size);
        }
    };

    for (uint32_t il = 0; il < n_layer; ++il) {
        dade_tensor * r = r_l[il];
        if (!r) {
            continue;
        }
        const int32_t r_type = read_val<int32_t>(io);
        // Type and row size are both compared: different types can have equal row sizes, and equal
        // types can differ in row length.
        if (r_type != (int32_t) r->type) {
            RODIV_LOG_ERROR("%s: mismatched r type (%d != %d, layer %d)\n", "state_read_data", (int32_t) r->type,
                            r_type, il);
            return false;
        }
        const uint64_t r_row_size = read_val<uint64_t>(io);
        const size_t   own_r      = dade_row_size(r->type, hparams.n_embd_r());
        if (r_row_size != own_r) {
            RODIV_LOG_ERROR("%s: mismatched r row size (%zu != %zu, layer %d)\n", "state_read_data", own_r,
                            (size_t) r_row_size, il);
            return false;
        }
        read_rows(r, own_r);
        // Nothing in the stream says whether these rows are present; the reader goes by its own
        // p_l, which therefore has to match the writer's layer by layer.
        if (dade_tensor * p = p_l[il]) {
            const uint64_t p_row_size = read_val<uint64_t>(io);
            const size_t   own_p      = dade_row_size(p->type, hparams.ple_conv_state());
            if (p_row_size != own_p) {
                RODIV_LOG_ERROR("%s: mismatched ple row size (%zu != %zu, layer %d)\n", "state_read_data", own_p,
                                (size_t) p_row_size, il);
                return false;
            }
            read_rows(p, own_p);
        }
    }
    // The s rows form a second pass over the layers, after the r rows of all layers.
    for (uint32_t il = 0; il < n_layer; ++il) {
        dade_tensor * s = s_l[il];
        if (!s) {
            continue;
        }
        const int32_t s_type = read_val<int32_t>(io);
        if (s_type != (int32_t) s->type) {
            RODIV_LOG_ERROR("%s: mismatched s type (%d != %d, layer %d)\n", "state_read_data", (int32_t) s->type,
                            s_type, il);
            return false;
        }
        const uint64_t s_row_size = read_val<uint64_t>(io);
        const size_t   own_s      = dade_row_size(s->type, hparams.n_embd_s());
        if (s_row_size != own_s) {
            RODIV_LOG_ERROR("%s: mismatched s row size (%zu != %zu, layer %d)\n", "state_read_data", own_s,
                            (size_t) s_row_size, il);
            return false;
        }
        read_rows(s, own_s);
    }
    return true;
}

void rodiv_memory_recurrent::state_clear(rodiv_seq_id seq_id, uint32_t head_at, uint32_t cell_count) {
    if (seq_id == -1) {
        clear(true);
        return;
    }
    // This gives up the cells; the loop below wipes the bytes left in their rows, as a failed read
    // may have filled some layers and not others.
    seq_rm(seq_id, -1, -1);
    // The second test keeps the byte range below inside the first block of rows.
    if (cell_count == 0 || head_at + cell_count > size) {
        return;
    }
    for (const auto * list : { &r_l, &s_l, &p_l }) {
        for (dade_tensor * t : *list) {
            // Layers without a tensor, and tensors without memory behind them, have nothing to
            // zero.
            if (t && t->data) {
                // nb[1] is the byte distance between rows: with head_at 4, two cells and 256-byte
                // rows, 512 bytes from byte 1024 are zeroed.
                rodiv_clear_tensor_data(t, (size_t) head_at * t->nb[1], (size_t) cell_count * t->nb[1]);
            }
        }
    }
}
