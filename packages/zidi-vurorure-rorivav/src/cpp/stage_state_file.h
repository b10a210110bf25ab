// Chunked state files: a seat's state stream written to disk as it is, cut
// logically into fixed-size chunks, and proved by a manifest the host keeps
// beside the file (the byte count, the chunk size, one XXH64 per chunk and
// one over the chunk hashes). The manifest is never stored in the file.
//
// The reader checks each whole chunk against its hash before any byte of it
// reaches the consumer, and checks that the file ends exactly where the
// manifest says. Writer and reader hold one chunk in memory (at most 256
// MiB) whatever the state's size. Neither opens nor closes files; the first
// failure is final and its text stays in `error()`.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

namespace dudavo_state_file {

constexpr uint64_t kChunkMin     = 65536;
constexpr uint64_t kChunkMax     = 268435456;
constexpr uint64_t kChunkDefault = 67108864;

struct Manifest {
    uint64_t              bytes       = 0;
    uint64_t              chunk_bytes = 0;
    std::vector<uint64_t> chunks;
    uint64_t              hash = 0;
};

// XXH64 of len bytes (the published 64-bit xxHash).
uint64_t xxh64(const void * data, size_t len, uint64_t seed);

// XXH64 of bytes handed over in pieces of any size (the digest of libxxhash's
// streaming state, held here so that callers need not include its header).
class Xxh64 {
  public:
    explicit Xxh64(uint64_t seed);
    ~Xxh64();
    Xxh64(const Xxh64 &)             = delete;
    Xxh64 & operator=(const Xxh64 &) = delete;
    void     update(const void * data, size_t len);
    uint64_t digest() const;

  private:
    void * state_;  // XXH64_state_t
};
// XXH64 (seed 0) of the chunk hashes laid end to end, 8 little-endian bytes
// each.
uint64_t whole_hash(const std::vector<uint64_t> & chunks);
// ceil(bytes / chunk_bytes); 0 when chunk_bytes is 0.
uint64_t chunk_count(uint64_t bytes, uint64_t chunk_bytes);

// 16 lower-case hexadecimal digits, most significant first.
std::string hash_to_hex(uint64_t hash);
// Exactly 16 of '0'-'9', 'a'-'f'; anything else leaves out untouched.
bool        hash_from_hex(const std::string & text, uint64_t & out);
std::string hashes_to_hex(const std::vector<uint64_t> & chunks);
// Groups of 16 as hash_from_hex; out replaced only on success.
bool        hashes_from_hex(const std::string & text, std::vector<uint64_t> & out);

FILE * open_utf8(const char * path, const char * mode);
// fflush, then fsync of the stream's descriptor.
bool   flush_to_disk(FILE * file);
// The byte count, chunk size, hash count and whole hash agree; the reason
// into error (when given) otherwise.
bool   manifest_valid(const Manifest & manifest, std::string * error);

// One chunk's memory: fresh anonymous pages, in huge pages where the kernel
// gives them, so a 64 MiB chunk costs tens of faults rather than sixteen
// thousand; released with the object. Throws std::bad_alloc when the pages
// cannot be had.
class ChunkBuffer {
  public:
    explicit ChunkBuffer(size_t size);
    ~ChunkBuffer();
    ChunkBuffer(const ChunkBuffer &)             = delete;
    ChunkBuffer & operator=(const ChunkBuffer &) = delete;

    uint8_t * get() const { return data_; }

  private:
    uint8_t * data_ = nullptr;
    size_t    size_ = 0;
};

class ChunkWriter {
  public:
    // The chunk size is clamped to [kChunkMin, kChunkMax].
    ChunkWriter(FILE * file, uint64_t chunk_bytes);

    bool write(const void * data, size_t len);
    // Writes the last chunk, forces the file to disk and fills the
    // manifest; does not close the file.
    bool finish(Manifest & out);

    const std::string & error() const { return error_; }

  private:
    bool flush_chunk();

    // One chunk's room, not filled in: a state smaller than a chunk touches
    // only the pages it uses.
    FILE *                       file_;
    uint64_t                     chunk_bytes_;
    std::unique_ptr<ChunkBuffer> buffer_;
    uint64_t                   filled_ = 0;
    std::vector<uint64_t> chunks_;
    uint64_t              total_ = 0;
    std::string           error_;
};

class ChunkReader {
  public:
    // The manifest must have passed manifest_valid and outlive the reader.
    ChunkReader(FILE * file, const Manifest & manifest);

    bool read(void * dst, size_t len);
    // Loads and checks the first chunk before any byte is asked for, so a
    // foreign file is refused before its consumer is touched.
    bool preload();
    // The whole stream was read and the file holds nothing more.
    bool finish();

    const std::string & error() const { return error_; }

  private:
    bool load_chunk();

    FILE *                       file_;
    const Manifest *             manifest_;
    uint64_t                     capacity_;
    std::unique_ptr<ChunkBuffer> buffer_;
    uint64_t                   pos_        = 0;
    uint64_t             avail_      = 0;
    uint64_t             next_chunk_ = 0;
    uint64_t             total_      = 0;
    std::string          error_;
};

} // namespace dudavo_state_file
