// Saved state of the DeepSeek V4 memory: a "DSV4" header, the raw pair's
// section, the compressed K caches (full mode only; only complete rows of a
// sequence, and only source layers, since mirrors are refilled from their
// sources) and the three compressor windows. A sequence's windows are saved
// from its current rollback slot and always restored into slot 0, so a
// pending rollback survives a save and restore as the live window.
#include "rodiv-kv-cache-dsv4.h"

#include "rodiv-impl.h"

#include <stdexcept>

namespace {

// Stored low byte first, this value reads as the text "DSV4".
constexpr uint32_t DSV4_MAGIC = 0x34565344;

// Values go out as raw bytes in the machine's own byte order. The explicit type at each call fixes
// the width, so put and get calls must agree in both type and order.
template <typename T> void put(rodiv_io_write_i & io, T v) { io.write(&v, sizeof(v)); }

template <typename T> T get(rodiv_io_read_i & io) {
    T v{};
    io.read(&v, sizeof(v));
    return v;
}

// First stream and count written for seq_id of a store with n streams.
std::pair<uint32_t, uint32_t> write_streams(uint32_t n, rodiv_seq_id seq_id) {
    // A negative id selects all streams, and a store with one stream uses stream 0 for any
    // sequence. With 4 streams, sequence 2 gives {2, 1} and sequence 4 throws.
    if (seq_id < 0 || n < 2) {
        return { 0, seq_id < 0 ? n : 1 };
    }
    if ((uint32_t) seq_id >= n) {
        throw std::runtime_error("DSV4 state sequence id out of stream range");
    }
    return { (uint32_t) seq_id, 1 };
}

// Counterpart of write_streams() for loading: it returns the first stream to fill. The source
// stream's number is not saved, so a sequence saved from stream 3 can be loaded as sequence 1.
uint32_t dst_stream(uint32_t n, rodiv_seq_id seq_id, uint32_t streams) {
    if (seq_id < 0) {
        // A whole-memory state fits only a store with the same number of streams.
        if (streams != n) {
            throw std::runtime_error("DSV4 full state stream count mismatch");
        }
        return 0;
    }
    if (streams != 1) {
        throw std::runtime_error("DSV4 sequence state stream count mismatch");
    }
    if (n < 2) {
        return 0;
    }
    if ((uint32_t) seq_id < n) {
        return (uint32_t) seq_id;
    }
    throw std::runtime_error("DSV4 state sequence id out of stream range");
}

// Writes type, row width, row count and row size, followed by the first rows of each chosen
// stream. Streams lie along ne[2], each storage_rows rows long. With 8 storage rows of 64 bytes,
// saving 3 rows of stream 2 writes 192 bytes from offset 1024.
void write_tensor_streams(rodiv_io_write_i & io, const dade_tensor * t, uint64_t storage_rows, uint64_t rows,
                          uint32_t first, uint32_t count, const std::vector<uint32_t> * slices) {
    if (rows > storage_rows) {
        throw std::runtime_error("DSV4 state tensor row count exceeds storage");
    }
    const uint64_t row_size = dade_row_size(t->type, t->ne[0]);
    put<int32_t>(io, (int32_t) t->type);
    put<uint64_t>(io, (uint64_t) t->ne[0]);
    put<uint64_t>(io, rows);
    put<uint64_t>(io, row_size);
    // With no rows, the four header fields stand alone; the reader has the same test, so both
    // sides stay aligned.
    if (rows * row_size == 0) {
        return;
    }
    const uint64_t stride = storage_rows * row_size;
    if (slices && slices->size() != count) {
        throw std::runtime_error("DSV4 state tensor stream map size mismatch");
    }
    for (uint32_t i = 0; i < count; ++i) {
        // A slice map replaces the run first, first + 1, ..., because the compressor windows of
        // different sequences may sit in different rollback slots.
        const uint64_t h = slices ? (*slices)[i] : first + i;
        if (h >= (uint64_t) t->ne[2]) {
            throw std::runtime_error("DSV4 state tensor stream out of range");
        }
        io.write_tensor(t, h * stride, rows * row_size);
    }
}

void read_tensor_streams(rodiv_io_read_i & io, dade_tensor * t, uint64_t storage_rows, uint64_t expected_rows,
                         uint32_t first, uint32_t count) {
    const int32_t  type     = get<int32_t>(io);
    const uint64_t ne0      = get<uint64_t>(io);
    const uint64_t rows     = get<uint64_t>(io);
    const uint64_t row_size = get<uint64_t>(io);
    // Nothing is converted: type, row width, row size and row count must all match exactly. The
    // row count is compared with what the caller expects from the enclosing section.
    if (type != (int32_t) t->type || ne0 != (uint64_t) t->ne[0] || rows != expected_rows ||
        row_size != dade_row_size(t->type, t->ne[0])) {
        throw std::runtime_error("DSV4 state tensor metadata mismatch");
    }
    if (expected_rows > storage_rows) {
        throw std::runtime_error("DSV4 state tensor row count exceeds storage");
    }
    if (rows * row_size == 0 || count == 0) {
        return;
    }
    if (first + count > (uint64_t) t->ne[2]) {
        throw std::runtime_error("DSV4 state tensor stream out of range");
    }
    for (uint32_t k = 0; k < count; ++k) {
        // Loading always fills a contiguous run of streams and touches only the first rows of
        // each; later rows keep what they held.
        io.read_tensor(t, (first + k) * storage_rows * row_size, rows * row_size);
    }
}

void write_k_cache(rodiv_io_write_i & io, const rodiv_kv_cache & kv, const std::vector<int32_t> & layers,
                   rodiv_seq_id seq_id, rodiv_pos pos_max, uint32_t ratio) {
    const uint32_t cells = kv.get_size();
    uint32_t       rows  = cells;
    if (seq_id >= 0) {
        // Only complete groups of ratio positions have a row. With pos_max 9 and ratio 4 that is
        // 10 / 4 = 2 rows; an empty sequence (pos_max -1) has 0. The cell count caps the result.
        // For the whole memory, all rows are written.
        rows = pos_max < 0 ? 0 : std::min<uint32_t>(((uint32_t) pos_max + 1) / ratio, cells);
    }
    if (rows > cells) {
        throw std::runtime_error("DSV4 K-cache state row count exceeds cache size");
    }
    const auto [first, count] = write_streams(kv.get_n_stream(), seq_id);
    // This is the section's version. The reader also accepts 1, in which the row count had to
    // equal the cell count.
    put<uint32_t>(io, 2);
    put<uint32_t>(io, rows);
    put<uint32_t>(io, count);
    put<uint32_t>(io, (uint32_t) layers.size());
    for (int32_t il : layers) {
        put<int32_t>(io, il);
        write_tensor_streams(io, kv.get_k_storage(il), cells, rows, first, count, nullptr);
    }
}

void read_k_cache(rodiv_io_read_i & io, rodiv_kv_cache & kv, const std::vector<int32_t> & layers,
                  rodiv_seq_id seq_id) {
    const uint32_t version = get<uint32_t>(io);
    const uint32_t rows    = get<uint32_t>(io);
    const uint32_t streams = get<uint32_t>(io);
    const uint32_t n_layer = get<uint32_t>(io);
    if (version != 1 && version != 2) {
        throw std::runtime_error("DSV4 K-cache state version mismatch");
    }
    const uint32_t cells = kv.get_size();
    if (version == 1 && rows != cells) {
        RODIV_LOG_INFO("kv size ref %d kv %d\n", (int) rows, (int) cells);
        throw std::runtime_error("DSV4 K-cache state size mismatch");
    }
    // A version 2 section may hold fewer rows than the cache, but not more. The rows beyond are
    // not written here, which is why state_read_impl() clears a sequence before this call.
    if (rows > cells) {
        RODIV_LOG_INFO("kv rows ref %d kv %d\n", (int) rows, (int) cells);
        throw std::runtime_error("DSV4 K-cache state size mismatch");
    }
    const uint32_t first = dst_stream(kv.get_n_stream(), seq_id, streams);
    if (n_layer != layers.size()) {
        throw std::runtime_error("DSV4 K-cache layer count mismatch");
    }
    for (int32_t il : layers) {
        // The ids must come in the same order as in the layer list, so a state from another layer
        // layout is refused before that layer's data is read.
        if (get<int32_t>(io) != il) {
            throw std::runtime_error("DSV4 K-cache layer id mismatch");
        }
        read_tensor_streams(io, kv.get_k_storage(il), cells, rows, first, streams);
    }
}

}  // namespace

void rodiv_dsv4_comp_state::state_write(rodiv_io_write_i & io, rodiv_seq_id seq_id,
                                        const std::vector<uint32_t> & rs_idx) const {
    const auto [first, count] = write_streams(n_stream, seq_id);
    std::vector<uint32_t> slices;
    for (uint32_t i = 0; i < count; ++i) {
        // For the whole memory, stream i takes the rollback slot of sequence i; for one sequence,
        // its own slot applies even when all share stream 0.
        const uint32_t q = seq_id >= 0 ? (uint32_t) seq_id : i;
        if (q >= rs_idx.size() || rs_idx[q] > n_rs_seq) {
            throw std::runtime_error("DSV4 recurrent state rollback index out of range");
        }
        // Rollback slots are laid out as blocks of n_stream streams. With 4 streams, sequence 2 in
        // slot 1 is at 1 * 4 + 2 = 6. The check above admits slots 0 to n_rs_seq.
        slices.push_back(rs_idx[q] * n_stream + first + i);
    }
    put<uint32_t>(io, 1);
    put<uint32_t>(io, ratio);
    put<uint32_t>(io, state_size);
    put<uint32_t>(io, width);
    put<uint32_t>(io, count);
    put<uint32_t>(io, (uint32_t) layers.size());
    for (const auto & l : layers) {
        put<int32_t>(io, l.il);
        write_tensor_streams(io, l.kv, state_size, state_size, first, count, &slices);
        write_tensor_streams(io, l.score, state_size, state_size, first, count, &slices);
    }
}

void rodiv_dsv4_comp_state::state_read(rodiv_io_read_i & io, rodiv_seq_id seq_id) {
    const uint32_t version = get<uint32_t>(io);
    const uint32_t r       = get<uint32_t>(io);
    const uint32_t rows    = get<uint32_t>(io);
    const uint32_t w       = get<uint32_t>(io);
    const uint32_t streams = get<uint32_t>(io);
    const uint32_t n_layer = get<uint32_t>(io);
    if (version != 1) {
        throw std::runtime_error("DSV4 compressor state version mismatch");
    }
    // The window size and ratio shape the stored rows, so a state from a differently configured
    // compressor cannot be loaded.
    if (r != ratio || rows != state_size || w != width) {
        throw std::runtime_error("DSV4 compressor state metadata mismatch");
    }
    if (n_layer != layers.size()) {
        throw std::runtime_error("DSV4 compressor state layer count mismatch");
    }
    const uint32_t first = dst_stream(n_stream, seq_id, streams);
    for (const auto & l : layers) {
        if (get<int32_t>(io) != l.il) {
            throw std::runtime_error("DSV4 compressor state layer id mismatch");
        }
        // The targets are plain stream numbers below n_stream, which is rollback slot 0. The
        // caller must therefore set rs_idx back to 0 afterwards, as state_read_impl() does.
        read_tensor_streams(io, l.kv, state_size, state_size, first, streams);
        read_tensor_streams(io, l.score, state_size, state_size, first, streams);
    }
}

void rodiv_kv_cache_dsv4::state_write(rodiv_io_write_i & io, rodiv_seq_id seq_id, uint32_t flags) const {
    // The low bit of flags selects mode 1, which leaves out the compressed K caches. The raw
    // section and the three windows are written in both modes.
    const uint32_t mode = flags & 1;
    put<uint32_t>(io, DSV4_MAGIC);
    put<uint32_t>(io, 1);
    put<uint32_t>(io, mode);
    raw->state_write(io, seq_id, flags);
    if (mode == 0) {
        // The raw pair's last position decides how many compressed rows are complete. The -1 for
        // the whole memory is not used, since write_k_cache() then takes all rows.
        const rodiv_pos m = seq_id >= 0 ? raw->seq_pos_max(seq_id) : -1;
        write_k_cache(io, *csa, dsv4_k_cache_state_layers(*csa, comp_src), seq_id, m, csa_state->get_ratio());
        write_k_cache(io, *hca, dsv4_k_cache_state_layers(*hca, comp_src), seq_id, m, hca_state->get_ratio());
        write_k_cache(io, *lid, dsv4_k_cache_state_layers(*lid, comp_src), seq_id, m, 4);
    }
    csa_state->state_write(io, seq_id, rs_idx);
    hca_state->state_write(io, seq_id, rs_idx);
    lid_state->state_write(io, seq_id, rs_idx);
}

void rodiv_kv_cache_dsv4::state_read(rodiv_io_read_i & io, rodiv_seq_id seq_id, uint32_t flags) {
    DADE_ASSERT(seq_id < 0 || (uint32_t) seq_id < n_seq_max);
    const uint32_t magic   = get<uint32_t>(io);
    const uint32_t version = get<uint32_t>(io);
    const uint32_t mode    = get<uint32_t>(io);
    // The header checks run before any store is changed, so a state refused here leaves the memory
    // as it was.
    if (magic != DSV4_MAGIC) {
        throw std::runtime_error("DSV4 state magic mismatch");
    }
    if (version != 1) {
        throw std::runtime_error("DSV4 state version mismatch");
    }
    if (mode > 1) {
        throw std::runtime_error("DSV4 state mode mismatch");
    }
    // The mode decides which sections follow, so the flags must ask for the same mode the state
    // was saved in.
    if ((mode == 1) != ((flags & 1) != 0)) {
        throw std::runtime_error("DSV4 state flags mismatch");
    }
    // From here on a failure would leave one store restored and the others
    // not: the sequence (or the whole memory) is emptied in every store.
    try {
        state_read_impl(io, seq_id, flags);
    } catch (...) {
        // The raw pair is emptied by its own calls, and clear_compressed() covers the compressed
        // side. The bare throw then passes the original exception on to the caller.
        if (seq_id < 0) {
            raw->clear(true);
        } else {
            raw->seq_rm(seq_id, -1, -1);
        }
        clear_compressed(seq_id, true);
        throw;
    }
}

void rodiv_kv_cache_dsv4::state_read_impl(rodiv_io_read_i & io, rodiv_seq_id seq_id, uint32_t flags) {
    // Sections are read in the order in which state_write() put them: raw pair, K caches csa, hca,
    // lid, then the windows in the same order.
    raw->state_read(io, seq_id, flags);
    if ((flags & 1) == 0) {
        // A whole-memory section overwrites every row of every stored layer,
        // so only a sequence's rows need zeroing first.
        clear_compressed(seq_id, seq_id >= 0);
        read_k_cache(io, *csa, dsv4_k_cache_state_layers(*csa, comp_src), seq_id);
        read_k_cache(io, *hca, dsv4_k_cache_state_layers(*hca, comp_src), seq_id);
        read_k_cache(io, *lid, dsv4_k_cache_state_layers(*lid, comp_src), seq_id);
        // Only source layers were loaded, so the mirror layers no longer match them until
        // refill_comp_mirrors() runs, which a context's apply() calls.
        mirrors_dirty = true;
    }
    csa_state->state_read(io, seq_id);
    hca_state->state_read(io, seq_id);
    lid_state->state_read(io, seq_id);
    if (seq_id >= 0) {
        // The windows were loaded into slot 0, so the slot index must point there; an old index
        // would select a window from before the load. The depth goes to 0 with it, since the other
        // slots do not belong to the loaded history.
        rs_idx[seq_id]   = 0;
        rs_depth[seq_id] = 0;
    } else {
        std::fill(rs_idx.begin(), rs_idx.end(), 0);
        std::fill(rs_depth.begin(), rs_depth.end(), 0);
    }
}
