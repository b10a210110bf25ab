// The cache's section of saved state: per stream the saved cells' metadata
// followed by their K and V rows, layer by layer. Tensor bytes move in the
// largest runs the cell layout allows: one transfer per range of
// consecutive cells and layer (per V row too when V is stored transposed).
//
// A whole-cache section restores into cells 0 .. n-1 of each stream; a
// one-sequence section restores wherever the placement search (or a mirror
// taken from a companion cache) puts it. Any failure inside a stream block,
// in the cell records as much as in the layer data, drops what the read
// had placed, so a failed restore never leaves half a sequence behind.
#include "rodiv-kv-cache.h"

#include "rodiv-batch.h"
#include "rodiv-impl.h"
#include "rodiv-model.h"

#include <stdexcept>

namespace {

// Stores the raw bytes of v with no tag or length. Callers name T explicitly to fix the field
// width, because the reader can only find its place by reading the same types in the same order.
template <typename T> void write_val(rodiv_io_write_i & io, const T & v) { io.write(&v, sizeof(v)); }

template <typename T> T read_val(rodiv_io_read_i & io) {
    T v;
    io.read(&v, sizeof(v));
    return v;
}

}  // namespace

// -- writing --

void rodiv_kv_cache::state_write(rodiv_io_write_i & io, rodiv_seq_id seq_id, uint32_t flags) const {
    // A cache over another cache's cells adds nothing to the section, not even a stream count.
    // state_read_sinfo returns on the same tests, so both sides skip together; changing one side
    // alone would shift every later read.
    if (other) {
        return;
    }
    // Bit 0 of flags leaves out a cache that has no attention window. A section written with this
    // bit has to be read with it too.
    if ((flags & 1) && swa_type == RODIV_SWA_TYPE_NONE) {
        return;
    }
    write_val<uint32_t>(io, n_stream);

    for (uint32_t s = 0; s < n_stream; ++s) {
        const rodiv_kv_cells & c = cells_of(s);
        cell_ranges_t cr;
        cr.strm = s;

        // The sequence's largest position is looked up once per stream, at the first cell found to
        // hold the sequence, and then reused for the window test on the remaining cells.
        rodiv_pos p_max    = -1;
        bool      have_max = false;

        uint32_t cell_count = 0;
        for (uint32_t i = 0; i < c.size(); ++i) {
            if (c.is_empty(i)) {
                continue;
            }
            // An id outside the cell table fails in seq_has (out_of_range)
            // at the first cell the stream holds.
            bool take = seq_id == -1;
            if (!take && c.seq_has(i, seq_id)) {
                if (!have_max) {
                    p_max    = c.seq_pos_max(seq_id);
                    have_max = true;
                }
                // a one-sequence section keeps only what the window still sees
                take = !rodiv_kv_cache_is_masked_swa(n_swa, swa_type, c.pos_get(i), p_max);
            }
            if (!take) {
                continue;
            }
            ++cell_count;
            // Ranges are half-open and grow while the taken cells are adjacent: cells 3, 4 and 7
            // become [3, 5) and [7, 8). A cell left out by the window test also ends a range.
            if (!cr.data.empty() && cr.data.back().second == i) {
                cr.data.back().second = i + 1;
            } else {
                cr.data.emplace_back(i, i + 1);
            }
        }
        uint32_t cell_count_check = 0;
        for (const auto & r : cr.data) {
            cell_count_check += r.second - r.first;
        }
        // The reader learns only this count, not the ranges, so a count that disagreed with the
        // ranges would make it misread everything after the cell records.
        DADE_ASSERT(cell_count == cell_count_check);

        // The count is written even when it is 0, which gives the reader exactly one count per
        // stream. Nothing else follows for an empty stream.
        write_val<uint32_t>(io, cell_count);
        if (cell_count == 0) {
            continue;
        }
        state_write_meta(io, cr, seq_id);
        state_write_data(io, cr);
    }
}

// Writes one record per cell in range order: position, number of sequence ids, the optional x, y
// and token, then the ids. The K and V rows follow in the same cell order, and that order is all
// that ties a record to its rows.
void rodiv_kv_cache::state_write_meta(rodiv_io_write_i & io, const cell_ranges_t & cr, rodiv_seq_id seq_id) const {
    const rodiv_kv_cells & c = cells_of(cr.strm);
    for (const auto & [first, end] : cr.data) {
        for (uint32_t i = first; i < end; ++i) {
            write_val<rodiv_pos>(io, c.pos_get(i));
            // A one-sequence section claims a single id even for a cell shared with other
            // sequences, since the reader refuses any other number there.
            const uint32_t n_seq_id = seq_id == -1 ? (uint32_t) c.cell_seq_count(i) : 1;
            write_val<uint32_t>(io, n_seq_id);
            if (has_cell_ext()) {
                const rodiv_kv_cell_ext & e = c.cell_ext(i);
                write_val<int32_t>(io, e.x);
                write_val<int32_t>(io, e.y);
                write_val<int32_t>(io, e.token);
            }
            // Must emit exactly as many ids as the count written above, because the reader loops
            // on that count.
            for (rodiv_seq_id s = 0; s < (rodiv_seq_id) n_seq_max; ++s) {
                if ((seq_id == -1 || s == seq_id) && c.seq_has(i, s)) {
                    write_val<rodiv_seq_id>(io, s);
                }
            }
        }
    }
}

// Writes four header fields, then K for all layers, then V for the layers that have it. The header
// and the per-layer type and size fields let state_read_data refuse an incompatible cache, since
// the bytes are copied without conversion.
void rodiv_kv_cache::state_write_data(rodiv_io_write_i & io, const cell_ranges_t & cr) const {
    write_val<uint32_t>(io, v_trans ? 1 : 0);
    write_val<uint32_t>(io, (uint32_t) layers.size());
    write_val<uint32_t>(io, n_rot_k);
    write_val<uint32_t>(io, n_rot_v);

    for (const auto & l : layers) {
        const dade_tensor * k        = l.k_streams[cr.strm];
        const uint64_t      size_row = dade_row_size(k->type, hparams.n_embd_k_gqa((uint32_t) l.il));
        write_val<int32_t>(io, (int32_t) k->type);
        write_val<uint64_t>(io, size_row);
        for (const auto & [first, end] : cr.data) {
            // Rows lie one after another, so a range is one block: with rows of 256 bytes, [3, 5)
            // is 512 bytes from offset 768.
            io.write_tensor(k, (size_t) first * size_row, (size_t) (end - first) * size_row);
        }
    }
    for (const auto & l : layers) {
        const dade_tensor * v = l.v_streams[cr.strm];
        // A layer without a V tensor is skipped without a marker, so the reading cache must lack V
        // in the same layers.
        if (v == nullptr) {
            continue;
        }
        const uint32_t n_embd_v_gqa = hparams.n_embd_v_gqa((uint32_t) l.il);
        write_val<int32_t>(io, (int32_t) v->type);
        if (!v_trans) {
            const uint64_t size_row = dade_row_size(v->type, n_embd_v_gqa);
            write_val<uint64_t>(io, size_row);
            for (const auto & [first, end] : cr.data) {
                io.write_tensor(v, (size_t) first * size_row, (size_t) (end - first) * size_row);
            }
        } else {
            // Transposed V keeps one component of all cells together, so component j of cell i is
            // element i + j * kv_size. With kv_size 1024 and 2-byte elements, component 2 of cells
            // [3, 5) is 4 bytes at offset (3 + 2048) * 2 = 4102.
            const uint32_t size_el = (uint32_t) dade_type_size(v->type);
            const uint64_t kv_size = get_size();
            write_val<uint32_t>(io, size_el);
            write_val<uint32_t>(io, n_embd_v_gqa);
            for (uint64_t j = 0; j < n_embd_v_gqa; ++j) {
                for (const auto & [first, end] : cr.data) {
                    io.write_tensor(v, (size_t) ((first + j * kv_size) * size_el), (size_t) (end - first) * size_el);
                }
            }
        }
    }
}

// -- reading --

void rodiv_kv_cache::state_read(rodiv_io_read_i & io, rodiv_seq_id seq_id, uint32_t flags) {
    state_read_sinfo(io, seq_id, flags, nullptr, nullptr);
}

// Restores the section stream by stream. placements_out receives the cells each stream was
// restored into; passing that result as mirror when restoring a companion cache makes it use the
// same cells. Problems surface as exceptions, and the details of a failed record or layer are only
// logged.
void rodiv_kv_cache::state_read_sinfo(rodiv_io_read_i & io, rodiv_seq_id seq_id, uint32_t flags,
                                      std::vector<slot_info> * placements_out,
                                      const std::vector<slot_info> * mirror) {
    if (other) {
        return;
    }
    if ((flags & 1) && swa_type == RODIV_SWA_TYPE_NONE) {
        return;
    }
    // Any id other than -1 is used below as an index into seq_to_stream.
    DADE_ASSERT(seq_id == -1 || (seq_id >= 0 && (size_t) seq_id < seq_to_stream.size()));

    if (placements_out) {
        // Each stream starts with an empty slot, which is what remains for a stream that holds no
        // cells or fails to restore.
        placements_out->assign(n_stream, slot_info{});
    }
    if (mirror && mirror->size() != n_stream) {
        throw std::runtime_error("failed to restore kv cache: mirrored slot layout has the wrong stream count");
    }
    const uint32_t n_stream_cur = read_val<uint32_t>(io);
    // Thrown before anything is cleared, so a section with another stream count leaves the
    // existing cells as they were.
    if (n_stream_cur != n_stream) {
        throw std::runtime_error("n_stream mismatch");
    }
    if (seq_id == -1) {
        // Equivalent to clearing with the data: the restored cells are
        // overwritten below and only the rest of each stream is zeroed (of
        // it, only the rows that may hold data), so the bulk of the cache is
        // written once instead of twice, or not at all where it is unused.
        clear(false);
    }

    auto read_stream = [&](uint32_t i) {
        const uint32_t cell_count = read_val<uint32_t>(io);
        if (cell_count == 0) {
            if (seq_id == -1) {
                zero_cells(i, 0, get_size());
            }
            // Two caches driven in lock step must hold the same cells, so a mirror with cells for
            // a stream that is empty here is refused. Without a mirror the loop runs over an empty
            // temporary.
            bool mirror_holds = false;
            for (const auto & l : mirror ? (*mirror)[i].idxs : std::vector<std::vector<uint32_t>>{}) {
                mirror_holds = mirror_holds || !l.empty();
            }
            if (mirror_holds) {
                throw std::runtime_error("failed to restore kv cache: mirrored cache holds cells this one does not");
            }
            return;
        }
        // A whole-cache section restores stream i into stream i. A one-sequence section goes to
        // the stream its destination sequence uses now, whichever stream the cells were saved
        // from.
        const uint32_t strm = seq_id == -1 ? i : seq_to_stream[seq_id];
        // Declared outside the try block so that the cleanup can see which cells were chosen. It
        // is still empty if the failure came before placement.
        slot_info      sinfo;
        bool           ok = false;
        // The metadata has to come first: it picks the cells in sinfo that the tensor rows are
        // then read into.
        try {
            // A truncated or broken cell record is cleaned up as a layer-data
            // failure is: nothing this read placed may survive it.
            ok = state_read_meta(io, strm, cell_count, sinfo, seq_id, mirror ? &(*mirror)[i] : nullptr) &&
                 state_read_data(io, strm, cell_count, sinfo);
        } catch (const std::exception & e) {
            RODIV_LOG_ERROR("%s: %s\n", "state_read", e.what());
            ok = false;
        }
        if (!ok) {
            io.discard();
            // Cells may already be marked as used while their rows are missing or half written.
            // This empties the whole cache for seq_id -1, and otherwise removes the sequence and
            // zeroes the rows it was given.
            state_clear(seq_id, strm, sinfo);
            throw std::runtime_error("failed to restore kv cache");
        }
        // Runs only after the data was read. With 1024 cells and 100 restored, it covers cells 100
        // to 1023.
        if (seq_id == -1) {
            zero_cells(strm, cell_count, get_size() - cell_count);
        }
        if (placements_out) {
            (*placements_out)[i] = sinfo;
        }
    };
    // Lives outside the try block so that the handler knows which stream failed.
    uint32_t i = 0;
    try {
        for (; i < n_stream; ++i) {
            read_stream(i);
        }
    } catch (...) {
        // streams not reached yet keep no data from before the restore
        if (seq_id == -1) {
            // Starts at the failing stream itself, because an error while reading its cell count
            // does not pass through state_clear.
            for (uint32_t r = i; r < n_stream; ++r) {
                zero_cells(r, 0, get_size());
            }
        }
        throw;
    }
}

namespace {

// A mirror slot must describe one stream and exactly the cells being restored.
bool check_mirror(const rodiv_kv_cache::slot_info * m, uint32_t cell_count) {
    // Handled apart from the check below, whose message reads idxs[0] and needs at least one
    // entry.
    if (m->idxs.empty()) {
        RODIV_LOG_ERROR("%s: mirrored slot layout holds %d cells, this cache restores %d\n", "state_read_meta", 0,
                        (int) cell_count);
        return false;
    }
    if (m->idxs.size() != 1 || m->strm.size() != 1 || m->idxs[0].size() != cell_count) {
        RODIV_LOG_ERROR("%s: mirrored slot layout holds %d cells, this cache restores %d\n", "state_read_meta",
                        (int) m->idxs[0].size(), (int) cell_count);
        return false;
    }
    return true;
}

}  // namespace

// Reads the cell records and decides where the cells go. With dest_seq_id -1 the records are
// written straight into cells 0 .. n-1; otherwise they are gathered in a ubatch and placed as a
// new batch would be. On success sinfo.idxs[0][i] is the cell of the i-th record. On failure it
// returns false and leaves the cleanup to the caller.
bool rodiv_kv_cache::state_read_meta(rodiv_io_read_i & io, uint32_t strm, uint32_t cell_count, slot_info & sinfo,
                                     rodiv_seq_id dest_seq_id, const slot_info * mirror) {
    const char * fn = "state_read_meta";
    rodiv_kv_cells & c = cells_of(strm);
    // The count comes from the section, so it is bounded before it sizes the ubatch or indexes a
    // cell.
    if (cell_count > c.size()) {
        RODIV_LOG_ERROR("%s: not enough cells in kv cache\n", fn);
        return false;
    }
    // Signed 64-bit, so that a token id of -1 compares as a negative number.
    const int64_t n_vocab = model.vocab.n_tokens();
    // Token ids are only checked against a known vocabulary; -1 marks a
    // row that carried no token.
    auto token_ok = [&](int32_t t) { return t >= -1 && (n_vocab == 0 || t < n_vocab); };

    if (dest_seq_id == -1) {
        // Comparing counts is enough here: whole-cache restores fill cells 0 .. n-1, so two of
        // them with equal counts have the same layout.
        if (mirror && !check_mirror(mirror, cell_count)) {
            return false;
        }
        for (uint32_t i = 0; i < cell_count; ++i) {
            const rodiv_pos pos      = read_val<rodiv_pos>(io);
            const uint32_t  n_seq_id = read_val<uint32_t>(io);
            // Saved cells are non-empty ones, so a negative position or a cell without sequences
            // means a broken record.
            if (pos < 0 || n_seq_id == 0) {
                RODIV_LOG_ERROR("%s: cell %u has position %d and %u sequence ids\n", fn, i, pos, n_seq_id);
                return false;
            }
            c.cell_pos_set(i, pos);
            if (has_cell_ext()) {
                rodiv_kv_cell_ext e;
                e.x     = read_val<int32_t>(io);
                e.y     = read_val<int32_t>(io);
                e.token = read_val<int32_t>(io);
                if (!token_ok(e.token)) {
                    RODIV_LOG_ERROR("%s: invalid token id %d in cell %u\n", fn, e.token, i);
                    return false;
                }
                c.cell_ext_set(i, e);
            }
            for (uint32_t j = 0; j < n_seq_id; ++j) {
                const rodiv_seq_id s = read_val<rodiv_seq_id>(io);
                if (s < 0 || (uint32_t) s >= n_seq_max) {
                    RODIV_LOG_ERROR("%s: invalid seq_id, %d is out of range [0, %u)\n", fn, s, n_seq_max);
                    return false;
                }
                c.cell_seq_add(i, s);
            }
        }
        // Describes the fixed layout as a slot, so that state_read_data and a mirroring cache can
        // treat both kinds of restore alike.
        sinfo.strm_min = strm;
        sinfo.strm_max = strm;
        sinfo.strm     = { strm };
        sinfo.idxs.assign(1, {});
        for (uint32_t i = 0; i < cell_count; ++i) {
            sinfo.idxs[0].push_back(i);
        }
        // Raises the bound before the rows are written. zero_cells takes rows from the bound up as
        // already zero and would otherwise skip restored data later on.
        note_rows_used(strm, cell_count);
        heads[strm] = 0;
        return true;
    }

    // Drops the sequence's old cells first. They would otherwise mix with the restored ones, and
    // those no other sequence holds become free for the placement below.
    seq_rm(dest_seq_id, -1, -1);

    rodiv_batch_allocr balloc(hparams.n_pos_per_embd(), false);
    rodiv_ubatch       ubatch = balloc.ubatch_reserve(cell_count, 1);
    // Each ubatch.seq_id entry points at this local, so it has to stay alive until apply_ubatch is
    // done.
    rodiv_seq_id       dest   = dest_seq_id;
    ubatch.seq_id_unq[0]      = dest_seq_id;
    // The order matters when dest_seq_id is 0: both lines then write the same entry, and it must
    // end up as 0.
    ubatch.seq_idx[0]         = -1;
    ubatch.seq_idx[dest_seq_id] = 0;

    const bool                     ext = has_cell_ext();
    std::vector<rodiv_kv_cell_ext> records;
    for (uint32_t i = 0; i < cell_count; ++i) {
        const rodiv_pos pos      = read_val<rodiv_pos>(io);
        const uint32_t  n_seq_id = read_val<uint32_t>(io);
        // Only cells saved for a single sequence fit here, so a section with shared cells is
        // refused.
        if (n_seq_id != 1) {
            RODIV_LOG_ERROR("%s: invalid seq_id-agnostic kv cell\n", fn);
            return false;
        }
        rodiv_kv_cell_ext e;
        if (ext) {
            e.x     = read_val<int32_t>(io);
            e.y     = read_val<int32_t>(io);
            e.token = read_val<int32_t>(io);
            // ubatch.pos holds one block of cell_count values per dimension. With 4 cells, record
            // 1 has its position at index 1, y at index 5 and x at index 9.
            if (hparams.n_pos_per_embd() >= 2) {
                ubatch.pos[cell_count + i]     = e.y;
                ubatch.pos[2 * cell_count + i] = e.x;
            }
            records.push_back(e);
        }
        if (pos < 0 || !token_ok(e.token)) {
            RODIV_LOG_ERROR("%s: cell %u has position %d and token id %d\n", fn, i, pos, e.token);
            return false;
        }
        // The saved sequence id is read next only to move past it. The cells join dest_seq_id, so
        // a section saved from sequence 3 can be restored as sequence 5.
        ubatch.token[i] = e.token;
        (void) read_val<rodiv_seq_id>(io);
        ubatch.pos[i]      = pos;
        ubatch.n_seq_id[i] = 1;
        ubatch.seq_id[i]   = &dest;
    }

    if (mirror) {
        if (!check_mirror(mirror, cell_count)) {
            return false;
        }
        // The mirrored cells must exist and be empty here, or the restore would overwrite another
        // sequence's cells.
        for (uint32_t idx : mirror->idxs[0]) {
            if (idx >= c.size() || !c.is_empty(idx)) {
                RODIV_LOG_ERROR("%s: cell %u of the mirrored slot layout is not free\n", fn, idx);
                return false;
            }
        }
        // Takes over the companion's cell indices but not its stream number, which is replaced by
        // this cache's own.
        sinfo          = *mirror;
        sinfo.strm_min = strm;
        sinfo.strm_max = strm;
        sinfo.strm[0]  = strm;
    } else {
        // The cells found need not be adjacent; state_read_data splits them into runs.
        sinfo = find_slot(ubatch);
        if (sinfo.empty()) {
            RODIV_LOG_ERROR("%s: failed to find %d available cells in kv cache\n", fn, (int) cell_count);
            return false;
        }
    }

    // From here on the cells count as used although their rows are not read yet, so a later
    // failure has to go through state_clear.
    apply_ubatch(sinfo, ubatch);
    // Written after apply_ubatch so that the cells end up with the saved values, including x and y
    // when the ubatch carries no such positions.
    for (size_t i = 0; i < records.size(); ++i) {
        c.cell_ext_set(sinfo.idxs[0][i], records[i]);
    }

    RODIV_LOG_DEBUG("%s: cell_count = %d, dest_seq_id = %d\n", fn, (int) cell_count, dest_seq_id);
    DADE_ASSERT(sinfo.n_stream() == 1);
    DADE_ASSERT(sinfo.idxs[0].size() == cell_count);
    // Confirms that entry i of the slot holds record i, the order in which the tensor rows arrive.
    for (uint32_t i = 0; i < cell_count; ++i) {
        const uint32_t idx = sinfo.idxs[0][i];
        DADE_ASSERT(c.pos_get(idx) == ubatch.pos[i]);
        DADE_ASSERT(c.seq_has(idx, dest_seq_id));
    }
    return true;
}

// Checks the header, then reads the rows into the cells listed in sinfo. The destination runs need
// not match the saved ranges, as only the cell order counts: cells saved from [3, 5) and [7, 8)
// can go into [0, 3) as one transfer of three rows. A mismatch in a later layer is found after
// earlier ones were overwritten, so the caller must clean up on false.
bool rodiv_kv_cache::state_read_data(rodiv_io_read_i & io, uint32_t strm, uint32_t cell_count,
                                     const slot_info & sinfo) {
    const char * fn = "state_read_data";

    // consecutive destination cells, each read with one transfer per layer
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    // The slot's order is kept and must not be sorted: cells 5, 6, 2 give [5, 7) and then [2, 3),
    // so the third saved row lands in cell 2.
    for (uint32_t idx : sinfo.idxs[0]) {
        if (!runs.empty() && runs.back().second == idx) {
            runs.back().second = idx + 1;
        } else {
            runs.emplace_back(idx, idx + 1);
        }
    }

    const uint32_t v_trans_saved = read_val<uint32_t>(io);
    const uint32_t n_layer_saved = read_val<uint32_t>(io);
    const uint32_t n_rot_k_saved = read_val<uint32_t>(io);
    const uint32_t n_rot_v_saved = read_val<uint32_t>(io);

    if (n_layer_saved != layers.size()) {
        RODIV_LOG_ERROR("%s: mismatched layer count (%u instead of %u)\n", fn, n_layer_saved, (uint32_t) layers.size());
        return false;
    }
    if (cell_count > get_size()) {
        RODIV_LOG_ERROR("%s: not enough cells in kv cache to restore state (%u > %u)\n", fn, cell_count, get_size());
        return false;
    }
    // Transposed and plain V arrive in a different byte order, and nothing here converts between
    // them.
    if (v_trans != (v_trans_saved != 0)) {
        RODIV_LOG_ERROR("%s: incompatible V transposition\n", fn);
        return false;
    }
    if (n_rot_k_saved != n_rot_k) {
        RODIV_LOG_ERROR("%s: incompatible key rotation (%u instead of %u)\n", fn, n_rot_k_saved, n_rot_k);
        return false;
    }
    if (n_rot_v_saved != n_rot_v) {
        RODIV_LOG_ERROR("%s: incompatible value rotation (%u instead of %u)\n", fn, n_rot_v_saved, n_rot_v);
        return false;
    }

    for (const auto & l : layers) {
        dade_tensor *  k        = l.k_streams[strm];
        const int32_t  type     = read_val<int32_t>(io);
        if (type != (int32_t) k->type) {
            RODIV_LOG_ERROR("%s: mismatched key type (%d != %d, layer %d)\n", fn, (int) k->type, type, l.il);
            return false;
        }
        const uint64_t size_row       = dade_row_size(k->type, hparams.n_embd_k_gqa((uint32_t) l.il));
        const uint64_t size_row_saved = read_val<uint64_t>(io);
        // Equal types can still differ in width: with 2-byte elements, 1024 values take 2048 bytes
        // and 768 take 1536.
        if (size_row != size_row_saved) {
            RODIV_LOG_ERROR("%s: mismatched key row size (%zu != %zu, layer %d)\n", fn, (size_t) size_row,
                            (size_t) size_row_saved, l.il);
            return false;
        }
        for (const auto & [first, end] : runs) {
            io.read_tensor(k, (size_t) first * size_row, (size_t) (end - first) * size_row);
        }
    }

    for (const auto & l : layers) {
        dade_tensor * v = l.v_streams[strm];
        if (v == nullptr) {
            continue;
        }
        const uint32_t n_embd_v_gqa = hparams.n_embd_v_gqa((uint32_t) l.il);
        const int32_t  type         = read_val<int32_t>(io);
        if (type != (int32_t) v->type) {
            RODIV_LOG_ERROR("%s: mismatched value type (%d != %d, layer %d)\n", fn, (int) v->type, type, l.il);
            return false;
        }
        if (!v_trans) {
            const uint64_t size_row       = dade_row_size(v->type, n_embd_v_gqa);
            const uint64_t size_row_saved = read_val<uint64_t>(io);
            if (size_row != size_row_saved) {
                RODIV_LOG_ERROR("%s: mismatched value row size (%zu != %zu, layer %d)\n", fn, (size_t) size_row,
                                (size_t) size_row_saved, l.il);
                return false;
            }
            for (const auto & [first, end] : runs) {
                io.read_tensor(v, (size_t) first * size_row, (size_t) (end - first) * size_row);
            }
        } else {
            const size_t   size_el       = dade_type_size(v->type);
            const uint32_t size_el_saved = read_val<uint32_t>(io);
            if (size_el != size_el_saved) {
                RODIV_LOG_ERROR("%s: mismatched value element size (%zu != %zu, layer %d)\n", fn, size_el,
                                (size_t) size_el_saved, l.il);
                return false;
            }
            const uint32_t n_embd_saved = read_val<uint32_t>(io);
            // The transposed form has no row size to compare, so element size and width are
            // checked separately.
            if (n_embd_saved != n_embd_v_gqa) {
                RODIV_LOG_ERROR("%s: mismatched GQA embedding size (%u != %u, layer %d)\n", fn, n_embd_v_gqa,
                                n_embd_saved, l.il);
                return false;
            }
            // The stride is this cache's own size, not the saved one, so a transposed section can
            // be restored into a cache with a different number of cells.
            const uint64_t kv_size = get_size();
            for (uint64_t j = 0; j < n_embd_v_gqa; ++j) {
                for (const auto & [first, end] : runs) {
                    io.read_tensor(v, (size_t) ((first + j * kv_size) * size_el), (size_t) (end - first) * size_el);
                }
            }
        }
    }
    return true;
}

// -- clearing --

void rodiv_kv_cache::state_clear(rodiv_seq_id seq_id, uint32_t strm, const slot_info & sinfo) {
    // Used after a failed restore and by the one-argument form. Zeroes exactly the cells in sinfo,
    // so the caller must list only cells whose rows no other sequence needs.
    if (seq_id == -1) {
        clear(true);
        return;
    }
    seq_rm(seq_id, -1, -1);
    // Nothing was placed, so there are no rows to zero.
    if (sinfo.idxs.empty() || sinfo.idxs[0].empty()) {
        return;
    }
    const std::vector<uint32_t> & idxs = sinfo.idxs[0];
    const uint32_t n = (uint32_t) idxs.size();
    // Adjacent cells are zeroed with one call instead of one per cell: 4, 5, 6 becomes a single
    // call for 3 cells from 4, while 4, 6 takes two.
    bool contiguous = sinfo.idxs.size() == 1;
    for (uint32_t i = 1; contiguous && i < n; ++i) {
        contiguous = idxs[i] == idxs[0] + i;
    }
    if (contiguous) {
        zero_cells(strm, idxs[0], n);
    } else {
        for (uint32_t idx : idxs) {
            zero_cells(strm, idx, 1);
        }
    }
}

void rodiv_kv_cache::zero_cells(uint32_t strm, uint32_t first, uint32_t count) {
    // Rows from rows_used up are zero already. A cache over a source's cells
    // is written at the source's placements and keeps no bound of its own.
    if (!other) {
        // With rows_used 100, cells [40, 140) shrink to 60 rows and the bound drops to 40. Cells
        // [10, 30) are zeroed in full but leave the bound at 100, since rows above them may hold
        // data. Cells [120, 130) need no work.
        const uint32_t end = first + count;
        count              = first < rows_used[strm] ? std::min(end, rows_used[strm]) - first : 0;
        if (end >= rows_used[strm]) {
            rows_used[strm] = std::min(rows_used[strm], first);
        }
    }
    if (count == 0) {
        return;
    }
    const uint64_t kv_size = get_size();
    for (const auto & l : layers) {
        dade_tensor *  k     = l.k_streams[strm];
        const uint64_t row_k = dade_row_size(k->type, hparams.n_embd_k_gqa((uint32_t) l.il));
        rodiv_clear_tensor_data(k, (size_t) (first * row_k), (size_t) (count * row_k));
        dade_tensor * v = l.v_streams[strm];
        if (v == nullptr) {
            continue;
        }
        const uint32_t n_v = hparams.n_embd_v_gqa((uint32_t) l.il);
        if (!v_trans) {
            const uint64_t row_v = dade_row_size(v->type, n_v);
            rodiv_clear_tensor_data(v, (size_t) (first * row_v), (size_t) (count * row_v));
        } else {
            const uint64_t size_el = dade_type_size(v->type);
            // A cell's transposed values are spread over the tensor, so each component needs its
            // own clear.
            for (uint64_t j = 0; j < n_v; ++j) {
                rodiv_clear_tensor_data(v, (size_t) ((first + j * kv_size) * size_el), (size_t) (count * size_el));
            }
        }
    }
}

// Removes a sequence together with its data. The cells are collected before seq_rm runs, because
// afterwards nothing would tell which ones belonged to it.
void rodiv_kv_cache::state_clear(rodiv_seq_id seq_id) {
    if (seq_id == -1) {
        clear(true);
        return;
    }
    DADE_ASSERT(seq_id >= 0 && (size_t) seq_id < seq_to_stream.size());
    const uint32_t         strm = seq_to_stream[seq_id];
    const rodiv_kv_cells & c    = cells_of(strm);
    slot_info sinfo;
    sinfo.strm_min = strm;
    sinfo.strm_max = strm;
    sinfo.strm     = { strm };
    sinfo.idxs.assign(1, {});
    for (uint32_t i = 0; i < c.size(); ++i) {
        // A cell shared with another sequence only loses this one and keeps its rows, which the
        // other still reads.
        if (!c.is_empty(i) && c.cell_seq_count(i) == 1 && c.seq_has(i, seq_id)) {
            sinfo.idxs[0].push_back(i);
        }
    }
    state_clear(seq_id, strm, sinfo);
}
