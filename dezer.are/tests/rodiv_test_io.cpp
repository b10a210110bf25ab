// The in-memory state writer and reader.
#include "rodiv_test_io.h"

#include "dade-backend.h"

#include <cstring>
#include <stdexcept>

namespace rodiv_test {

// Copies state bytes to and from memory, testing the room before each copy so that a refused
// transfer throws with the buffer and position unchanged. MemWriter grows its vector up to limit,
// while SpanWriter and MemReader move pos through a fixed range.
void MemWriter::write(const void * src, size_t size) {
    if (buf.size() + size > limit) {
        throw std::runtime_error("unexpectedly reached end of buffer");
    }
    const uint8_t * p = (const uint8_t *) src;
    buf.insert(buf.end(), p, p + size);
}

void MemWriter::write_tensor(const dade_tensor * tensor, size_t offset, size_t size) {
    if (buf.size() + size > limit) {
        throw std::runtime_error("unexpectedly reached end of buffer");
    }
    // Recorded after the room test, so a refused write is not counted.
    transfers.push_back({ tensor, offset, size });
    const size_t at = buf.size();
    // Growing may move the vector's storage, so the place is kept as an offset and data() is taken
    // only afterwards.
    buf.resize(at + size);
    dade_backend_tensor_get(tensor, buf.data() + at, offset, size);
}

void SpanWriter::write(const void * src, size_t size) {
    // pos never passes cap through these writes, so the subtraction cannot wrap. With cap 10 and
    // pos 8, a size of 2 fits and 3 throws.
    if (size > cap - pos) {
        throw std::runtime_error("unexpectedly reached end of buffer");
    }
    memcpy(dst + pos, src, size);
    pos += size;
}

void SpanWriter::write_tensor(const dade_tensor * tensor, size_t offset, size_t size) {
    if (size > cap - pos) {
        throw std::runtime_error("unexpectedly reached end of buffer");
    }
    rodiv_tensor_get_bulk(tensor, dst + pos, offset, size);
    pos += size;
}

void MemReader::read(void * dst, size_t size) {
    if (size > buf.size() - pos) {
        throw std::runtime_error("unexpectedly reached end of buffer");
    }
    memcpy(dst, buf.data() + pos, size);
    pos += size;
}

void MemReader::read_tensor(dade_tensor * tensor, size_t offset, size_t size) {
    if (size > buf.size() - pos) {
        throw std::runtime_error("unexpectedly reached end of buffer");
    }
    transfers.push_back({ tensor, offset, size });
    rodiv_tensor_set_bulk(tensor, buf.data() + pos, offset, size);
    pos += size;
}

StreamBuilder & StreamBuilder::raw(const void * p, size_t n) {
    const uint8_t * b = (const uint8_t *) p;
    bytes.insert(bytes.end(), b, b + n);
    return *this;
}

StreamBuilder & StreamBuilder::u32(uint32_t v) {
    // Shifts fix the byte order whatever the host's: 0x01020304 is stored as 04 03 02 01.
    const uint8_t b[4] = { uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24) };
    return raw(b, 4);
}

StreamBuilder & StreamBuilder::i32(int32_t v) { return u32((uint32_t) v); }

StreamBuilder & StreamBuilder::u64(uint64_t v) {
    // Low half first, which keeps the eight bytes little-endian as a whole.
    u32((uint32_t) v);
    return u32((uint32_t) (v >> 32));
}

}  // namespace rodiv_test
