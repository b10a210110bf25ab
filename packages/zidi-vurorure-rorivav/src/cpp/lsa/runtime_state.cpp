// The sparse-attention section of a seat's state: a 131-byte header (magic,
// layer range, record count, positions, profile id, payload size and its
// SHA-256) and one record of projected keys per indexed layer.
//
// Buckets are not stored: the reader clusters the keys again, which gives
// the writer's buckets because clustering is a function of the rows and
// the configuration. The reader checks everything and rebuilds every
// layer's index before it replaces any, so a refused section leaves the
// seat as it was.

#include "runtime.h"

#include "sha256.h"

#include "dade-alloc.h"
#include "rodiv-impl.h"

#include <string.h>

#include <stdexcept>

namespace zorv_lsa {

namespace {

// Writing and reading mirror each other: both walk the layer map in ascending order and hash each
// record's 8-byte prefix followed by its keys, so a change to order or layout on one side must be
// made on the other. The digest sits in the header ahead of the records, which makes the writer go
// over the keys twice, while the reader can judge it only after the last record. Keys leave
// through a small reusable CPU tensor and come back into plain vectors.
constexpr char     kMagic[8]      = { 'Z', 'R', 'V', 'L', 'S', 'A', '0', '1' };
// Fields by offset: magic 0, layer_start 8, layer_end 12, record count 16, positions 20, the
// 71-character profile id 24, payload size 95 and digest 99, which ends at 131.
constexpr size_t   kHeaderBytes   = 131;
constexpr size_t   kPieceFloats   = 16384;
constexpr uint64_t kPayloadBound  = 1073741955;  // 1 GiB of keys and the header

[[noreturn]] void state_fail(const char * text) {
    throw std::invalid_argument(std::string("attention_profile: ") + text);
}

// Stores the lowest byte first whatever the machine's order: 258 becomes 02 01 00 00.
void put_u32(uint8_t * p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = (uint8_t) (v >> (8 * i));
    }
}

uint32_t get_u32(const uint8_t * p) {
    // Each byte is widened to unsigned before its shift; as a promoted int, a top byte of 0x80 or
    // more would shift into the sign bit.
    return (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16 | (uint32_t) p[3] << 24;
}

// The little-endian bytes of a float (this machine's order on the
// platforms this builds for).
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the state section is little-endian");

// A CPU tensor of at most kPieceFloats floats that hands keys to a writer.
struct StreamingTensor {
    dade_context *        ctx    = nullptr;
    dade_backend_buffer_t buffer = nullptr;
    dade_tensor *         t      = nullptr;

    explicit StreamingTensor(size_t floats) {
        dade_init_params ip{ dade_tensor_overhead(), nullptr, true };
        ctx = dade_init(ip);
        if (ctx) {
            t = dade_new_tensor_1d(ctx, DADE_TYPE_F32, (int64_t) floats);
            dade_set_name(t, "lsa_index");
            buffer = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_cpu_buffer_type());
        }
        if (!buffer) {
            // The destructor does not run when a constructor throws, so a context that was created
            // must be freed here.
            if (ctx) {
                dade_free(ctx);
            }
            state_fail("index streaming buffer allocation failed");
        }
    }
    ~StreamingTensor() {
        dade_backend_buffer_free(buffer);
        dade_free(ctx);
    }
    StreamingTensor(const StreamingTensor &)             = delete;
    StreamingTensor & operator=(const StreamingTensor &) = delete;
};

} // namespace

// The keys must stay unchanged for the whole call, since the digest from the first walk describes
// the bytes sent in the second.
void Runtime::write_state(rodiv_io_write_i & writer, uint32_t seat, uint32_t positions) const {
    check_seat(seat);
    for (const auto & [il, layer] : layers_) {
        // The reader derives each record's length from the single position count in the header, so
        // one layer of another length would make the section unreadable. The test precedes the
        // first write, so a refusal sends nothing.
        if (layer->index(seat).length() != positions) {
            state_fail("KV and index state positions disagree");
        }
    }
    uint8_t      header[kHeaderBytes] = {};
    sha256_state sha;
    sha256_init(&sha);
    uint64_t payload = 0;
    for (const auto & [il, layer] : layers_) {
        const std::vector<float> & keys = layer->index(seat).projected_keys();
        uint8_t                    rec[8];
        put_u32(rec, il);
        put_u32(rec + 4, (uint32_t) keys.size());
        // The digest covers the layer number and float count as well as the keys, but not the
        // header.
        sha256_update(&sha, rec, 8);
        sha256_update(&sha, keys.data(), keys.size() * sizeof(float));
        payload += 8 + keys.size() * sizeof(float);
    }
    memcpy(header, kMagic, 8);
    put_u32(header + 8, layer_start_);
    put_u32(header + 12, layer_end_);
    put_u32(header + 16, (uint32_t) layers_.size());
    put_u32(header + 20, positions);
    memcpy(header + 24, profile_id_.data(), std::min<size_t>(71, profile_id_.size()));
    put_u32(header + 95, (uint32_t) payload);
    sha256_final(&sha, header + 99);
    writer.write(header, kHeaderBytes);

    for (const auto & [il, layer] : layers_) {
        const std::vector<float> & keys = layer->index(seat).projected_keys();
        uint8_t                    rec[8];
        put_u32(rec, il);
        put_u32(rec + 4, (uint32_t) keys.size());
        writer.write(rec, 8);
        // At position zero the record is just its 8-byte prefix with a count of 0; skipping here
        // avoids allocating a tensor of no elements.
        if (keys.empty()) {
            continue;
        }
        // One tensor serves all pieces of a layer: 40000 floats go out as 16384, 16384 and 7232.
        // It is refilled each time, so the writer must be done with the bytes when write_tensor
        // returns.
        StreamingTensor piece(std::min(keys.size(), kPieceFloats));
        for (size_t at = 0; at < keys.size(); at += kPieceFloats) {
            const size_t n = std::min(kPieceFloats, keys.size() - at);
            dade_backend_tensor_set(piece.t, keys.data() + at, 0, n * sizeof(float));
            writer.write_tensor(piece.t, 0, n * sizeof(float));
        }
    }
}

void Runtime::read_state(rodiv_io_read_i & reader, uint64_t bytes, uint32_t seat, uint32_t positions) {
    // The lower bound also keeps the later subtraction of the header size from wrapping. The upper
    // one allows 8 bytes of record prefix per layer on top of the fixed limit.
    if (bytes < kHeaderBytes || bytes > 8ull * layers_.size() + kPayloadBound) {
        state_fail("index state byte count exceeds its bound");
    }
    uint8_t header[kHeaderBytes];
    reader.read(header, kHeaderBytes);
    // The section loads only into a runtime with the same profile, layer range and layer count,
    // and at the position the caller expects. The id's length is tested before 71 bytes of it are
    // compared.
    if (memcmp(header, kMagic, 8) != 0 || get_u32(header + 8) != layer_start_ || get_u32(header + 12) != layer_end_ ||
        get_u32(header + 16) != layers_.size() || get_u32(header + 20) != positions ||
        profile_id_.size() != 71 || memcmp(header + 24, profile_id_.data(), 71) != 0 ||
        kHeaderBytes + (uint64_t) get_u32(header + 95) != bytes) {
        state_fail("index state identity, layer range or position mismatch");
    }
    uint64_t                        remaining = bytes - kHeaderBytes;
    std::vector<std::vector<float>> keys;
    keys.reserve(layers_.size());
    sha256_state sha;
    sha256_init(&sha);
    for (const auto & [il, layer] : layers_) {
        // Each subtraction from remaining follows a test that enough is left; the value is
        // unsigned and would otherwise wrap to a huge count.
        if (remaining < 8) {
            state_fail("truncated index state layer record");
        }
        uint8_t rec[8];
        reader.read(rec, 8);
        remaining -= 8;
        const uint64_t floats = get_u32(rec + 4);
        // The count must equal what the configuration and position imply, 32 * 100 = 3200 for
        // example, and fit in the bytes left. Both are settled before the vector is allocated.
        if (config_.max_context < positions || get_u32(rec) != il ||
            floats != (uint64_t) config_.index_dim * positions || floats * 4 > remaining) {
            state_fail("index state layer shape mismatch");
        }
        std::vector<float> v((size_t) floats);
        if (floats > 0) {
            reader.read(v.data(), (size_t) floats * 4);
        }
        remaining -= floats * 4;
        sha256_update(&sha, rec, 8);
        sha256_update(&sha, v.data(), v.size() * sizeof(float));
        keys.push_back(std::move(v));
    }
    uint8_t digest[32];
    sha256_final(&sha, digest);
    // Bytes left over after the last layer are refused even if the digest matches.
    if (remaining != 0 || memcmp(digest, header + 99, 32) != 0) {
        state_fail("index state checksum mismatch");
    }
    // The new indexes are built aside, so an exception from append still leaves the seat's present
    // indexes in place.
    std::vector<FlatIndex> fresh;
    fresh.reserve(layers_.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        FlatIndex ix(config_);
        ix.append(keys[i]);
        fresh.push_back(std::move(ix));
    }
    check_seat(seat);
    size_t i = 0;
    for (auto & [il, layer] : layers_) {
        // Position i in fresh belongs to the i-th layer of the map, because the records were read
        // in that same order.
        layer->replace(seat, std::move(fresh[i++]));
    }
}

} // namespace zorv_lsa
