// Chunked state files: XXH64, the hex forms of hashes, the manifest checks,
// and the chunked writer and reader. A chunk is hashed in the one buffer it
// passes through, before it goes to the file and before any of it is
// handed out.

#include "stage_state_file.h"

#include <string.h>
#include <xxhash.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace dudavo_state_file {

namespace {

// Capitals answer -1 like any other foreign character, so each hash has just one accepted
// spelling. For 'c' the result is 2 + 10 = 12.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

} // namespace

Xxh64::Xxh64(uint64_t seed) : state_(XXH64_createState()) {
    if (!state_) {
        throw std::bad_alloc();
    }
    // A newly created state holds no defined contents; the reset seeds it and has to come before
    // the first update.
    XXH64_reset(static_cast<XXH64_state_t *>(state_), seed);
}

Xxh64::~Xxh64() {
    XXH64_freeState(static_cast<XXH64_state_t *>(state_));
}

void Xxh64::update(const void * data, size_t len) {
    // An empty piece is dropped here, so a null pointer with length 0 never reaches the library.
    if (len > 0) {
        XXH64_update(static_cast<XXH64_state_t *>(state_), data, len);
    }
}

// Taking the digest leaves the running state as it was, so further updates may follow.
uint64_t Xxh64::digest() const {
    return XXH64_digest(static_cast<const XXH64_state_t *>(state_));
}

uint64_t xxh64(const void * data, size_t len, uint64_t seed) {
    return XXH64(data, len, seed);
}

// Shifting the bytes out, lowest first, makes the result independent of the host's byte order:
// 0x0102 becomes 02 01 and six zero bytes. As the hashes are joined in order, swapping two
// different chunks changes the result too.
uint64_t whole_hash(const std::vector<uint64_t> & chunks) {
    std::vector<uint8_t> bytes(chunks.size() * 8);
    for (size_t i = 0; i < chunks.size(); ++i) {
        for (int b = 0; b < 8; ++b) {
            bytes[i * 8 + (size_t) b] = (uint8_t) (chunks[i] >> (8 * b));
        }
    }
    return xxh64(bytes.data(), bytes.size(), 0);
}

uint64_t chunk_count(uint64_t bytes, uint64_t chunk_bytes) {
    // The remainder test avoids the overflow that adding `chunk_bytes - 1` first could cause.
    // 150000 bytes in chunks of 65536 give 2 full chunks and a rest of 18928, so 3.
    return chunk_bytes == 0 ? 0 : bytes / chunk_bytes + (bytes % chunk_bytes != 0);
}

std::string hash_to_hex(uint64_t hash) {
    static const char digits[] = "0123456789abcdef";
    std::string       s(16, '0');
    // Filled from the last digit backwards, lowest four bits first, with leading zeros kept: 255
    // becomes fourteen zeros and "ff". The fixed width lets hashes_to_hex join hashes without
    // separators.
    for (int i = 15; i >= 0; --i, hash >>= 4) {
        s[(size_t) i] = digits[hash & 15];
    }
    return s;
}

bool hash_from_hex(const std::string & text, uint64_t & out) {
    if (text.size() != 16) {
        return false;
    }
    uint64_t v = 0;
    for (char c : text) {
        const int d = hex_value(c);
        if (d < 0) {
            return false;
        }
        // Sixteen digits of four bits fill the 64 bits exactly, so the length check above ensures
        // that no digit is shifted out.
        v = (v << 4) | (uint64_t) d;
    }
    out = v;
    return true;
}

std::string hashes_to_hex(const std::vector<uint64_t> & chunks) {
    std::string s;
    s.reserve(chunks.size() * 16);
    for (uint64_t h : chunks) {
        s += hash_to_hex(h);
    }
    return s;
}

bool hashes_from_hex(const std::string & text, std::vector<uint64_t> & out) {
    // Empty text passes and yields an empty list; 33 characters are refused before any are parsed.
    if (text.size() % 16 != 0) {
        return false;
    }
    std::vector<uint64_t> list(text.size() / 16);
    for (size_t i = 0; i < list.size(); ++i) {
        if (!hash_from_hex(text.substr(i * 16, 16), list[i])) {
            return false;
        }
    }
    out = std::move(list);
    return true;
}

FILE * open_utf8(const char * path, const char * mode) {
    return fopen(path, mode);
}

bool flush_to_disk(FILE * file) {
    // The order matters: fsync covers only what the kernel already has, so the stream's own buffer
    // must be pushed out first.
    return fflush(file) == 0 && fsync(fileno(file)) == 0;
}

// The first failed check gives the reason. The chunk size is bounded before it is used to count
// chunks, and the hash over the list is computed only once its length is right.
bool manifest_valid(const Manifest & m, std::string * error) {
    std::string why;
    if (m.bytes == 0) {
        why = "a state of 0 bytes";
    } else if (m.chunk_bytes < kChunkMin || m.chunk_bytes > kChunkMax) {
        why = "chunk size " + std::to_string(m.chunk_bytes) + " out of range";
    } else if (m.chunks.size() != chunk_count(m.bytes, m.chunk_bytes)) {
        why = std::to_string(m.chunks.size()) + " chunk hashes for " +
              std::to_string(chunk_count(m.bytes, m.chunk_bytes)) + " chunks";
    } else if (whole_hash(m.chunks) != m.hash) {
        why = "the chunk hashes do not match the whole hash";
    }
    if (!why.empty() && error) {
        *error = why;
    }
    return why.empty();
}

ChunkBuffer::ChunkBuffer(size_t size) : size_(size) {
    void * p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        throw std::bad_alloc();
    }
    // The result is ignored because a refusal only means ordinary pages; the mapping works either
    // way.
    madvise(p, size, MADV_HUGEPAGE); // advice only
    data_ = (uint8_t *) p;
}

ChunkBuffer::~ChunkBuffer() {
    munmap(data_, size_);
}

// A requested chunk size of 1000 becomes 65536, and finish records the clamped value, not the
// requested one. The buffer is sized from `chunk_bytes_`, so that member must stay declared before
// it.
ChunkWriter::ChunkWriter(FILE * file, uint64_t chunk_bytes) :
    file_(file),
    chunk_bytes_(std::min(std::max(chunk_bytes, kChunkMin), kChunkMax)),
    buffer_(std::make_unique<ChunkBuffer>((size_t) chunk_bytes_)) {}

bool ChunkWriter::flush_chunk() {
    // Nothing pending is a success, so a state that ends exactly on a chunk boundary gets no empty
    // chunk at its end.
    if (filled_ == 0) {
        return true;
    }
    chunks_.push_back(xxh64(buffer_->get(), (size_t) filled_, 0));
    if (fwrite(buffer_->get(), 1, (size_t) filled_, file_) != filled_) {
        // `total_` already includes the pending bytes, so the difference is the offset at which
        // this chunk starts. The hash pushed above does no harm, since a set error stops finish
        // from filling a manifest.
        error_ = "short write at byte " + std::to_string(total_ - filled_);
        return false;
    }
    filled_ = 0;
    return true;
}

bool ChunkWriter::write(const void * data, size_t len) {
    if (!error_.empty()) {
        return false;
    }
    const uint8_t * p = (const uint8_t *) data;
    while (len > 0) {
        // With chunks of 65536 and 60000 bytes pending, a write of 10000 takes 5536, flushes the
        // full chunk and keeps 4464 for the next. Flushing as soon as a chunk is full means there
        // is room on every pass.
        const size_t n = (size_t) std::min<uint64_t>(len, chunk_bytes_ - filled_);
        memcpy(buffer_->get() + filled_, p, n);
        filled_ += n;
        total_ += n;
        p += n;
        len -= n;
        if (filled_ == chunk_bytes_ && !flush_chunk()) {
            return false;
        }
    }
    return true;
}

// `out` is filled only after the last chunk is written and the flush has succeeded, so a failed
// finish leaves it untouched.
bool ChunkWriter::finish(Manifest & out) {
    if (!error_.empty() || !flush_chunk()) {
        return false;
    }
    if (!flush_to_disk(file_)) {
        error_ = "flush to disk failed";
        return false;
    }
    out.bytes       = total_;
    out.chunk_bytes = chunk_bytes_;
    out.chunks      = chunks_;
    out.hash        = whole_hash(chunks_);
    return true;
}

ChunkReader::ChunkReader(FILE * file, const Manifest & manifest) :
    file_(file),
    manifest_(&manifest),
    // no chunk is longer than the state itself
    capacity_(std::min(std::min(manifest.chunk_bytes, kChunkMax), manifest.bytes)),
    buffer_(capacity_ ? std::make_unique<ChunkBuffer>((size_t) capacity_) : nullptr) {}

bool ChunkReader::load_chunk() {
    const Manifest & m = *manifest_;
    const uint64_t   k = next_chunk_;
    if (k >= m.chunks.size()) {
        error_ = "read past the state's " + std::to_string(m.bytes) + " bytes";
        return false;
    }
    // The last chunk may be shorter: for 150000 bytes in chunks of 65536, chunk 2 has 150000 -
    // 131072 = 18928. The subtraction relies on the manifest's hash count matching its byte count,
    // or it could wrap.
    const uint64_t length = std::min(m.bytes - k * m.chunk_bytes, m.chunk_bytes);
    if (length > capacity_) {
        error_ = "chunk size " + std::to_string(m.chunk_bytes) + " out of range";
        return false;
    }
    // Read in slices hashed while they are still in the cache: the chunk is
    // verified with no second pass over it.
    constexpr size_t kSlice = 1u << 20;
    Xxh64            hash(0);
    size_t           got = 0;
    while (got < length) {
        const size_t want = (size_t) std::min<uint64_t>(length - got, kSlice);
        const size_t n    = fread(buffer_->get() + got, 1, want, file_);
        hash.update(buffer_->get() + got, n);
        got += n;
        if (n < want) {
            // A short read means end of file or an error; the length check below reports both.
            break;
        }
    }
    if (got != length) {
        error_ = "chunk " + std::to_string(k) + " is short: " + std::to_string(got) + " of " +
                 std::to_string(length) + " bytes";
        return false;
    }
    if (hash.digest() != m.chunks[(size_t) k]) {
        error_ = "chunk " + std::to_string(k) + " failed its checksum";
        return false;
    }
    // The window that read serves from is opened only after the checksum matches. On a failure
    // `pos_` still equals `avail_`, so none of the rejected bytes can be handed out.
    pos_        = 0;
    avail_      = length;
    next_chunk_ = k + 1;
    return true;
}

bool ChunkReader::read(void * dst, size_t len) {
    if (!error_.empty()) {
        return false;
    }
    uint8_t * p = (uint8_t *) dst;
    while (len > 0) {
        // The next chunk is loaded only when more bytes are wanted, so a read ending on a boundary
        // does not touch it. If a later chunk fails, `dst` may already hold bytes from earlier
        // ones, and the caller must discard them.
        if (pos_ == avail_ && !load_chunk()) {
            return false;
        }
        const size_t n = (size_t) std::min<uint64_t>(len, avail_ - pos_);
        memcpy(p, buffer_->get() + pos_, n);
        pos_ += n;
        total_ += n;
        p += n;
        len -= n;
    }
    return true;
}

bool ChunkReader::preload() {
    if (!error_.empty()) {
        return false;
    }
    // Once a chunk has been loaded this does nothing, so repeated calls skip no data; the next
    // read starts from the chunk already in the buffer.
    return next_chunk_ > 0 || load_chunk();
}

bool ChunkReader::finish() {
    if (!error_.empty()) {
        return false;
    }
    const uint64_t bytes = manifest_->bytes;
    // `total_` counts bytes handed to the consumer, not bytes loaded, so a consumer that stops
    // early fails here even if the chunks were intact. Only at the full count is one more byte
    // tried, to detect a file that goes on.
    if (total_ == bytes) {
        uint8_t extra = 0;
        if (fread(&extra, 1, 1, file_) == 1) {
            error_ = "the file is longer than its " + std::to_string(bytes) + " bytes";
            return false;
        }
        return true;
    }
    error_ = "the stream ended at byte " + std::to_string(total_) + " of " + std::to_string(bytes);
    return false;
}

} // namespace dudavo_state_file
