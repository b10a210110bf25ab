// An in-memory state writer and reader for tests of saved state: bytes go
// to (and come from) a plain vector, tensor ranges are copied at once, and
// every tensor transfer is recorded so tests can count the runs.
#pragma once

#include "rodiv-impl.h"

#include <stdint.h>

#include <string>
#include <vector>

namespace rodiv_test {

struct TensorTransfer {
    const dade_tensor * tensor;
    size_t              offset;
    size_t              size;
};

struct MemWriter : rodiv_io_write_i {
    std::vector<uint8_t>        buf;
    std::vector<TensorTransfer> transfers;
    size_t                      limit = SIZE_MAX;  // bytes the destination can take

    void   write(const void * src, size_t size) override;
    void   write_tensor(const dade_tensor * tensor, size_t offset, size_t size) override;
    size_t n_bytes() override { return buf.size(); }
};

// A writer into memory the caller owns (as a buffer writer of saved state
// does): no growth, no zero fill; past the capacity it throws.
struct SpanWriter : rodiv_io_write_i {
    SpanWriter(uint8_t * dst, size_t cap) : dst(dst), cap(cap) {}

    uint8_t * dst;
    size_t    cap;
    size_t    pos = 0;

    void   write(const void * src, size_t size) override;
    void   write_tensor(const dade_tensor * tensor, size_t offset, size_t size) override;
    size_t n_bytes() override { return pos; }
};

struct MemReader : rodiv_io_read_i {
    explicit MemReader(std::vector<uint8_t> data) : buf(std::move(data)) {}

    std::vector<uint8_t>        buf;
    size_t                      pos = 0;
    std::vector<TensorTransfer> transfers;
    int                         n_discard = 0;

    void   read(void * dst, size_t size) override;
    void   read_tensor(dade_tensor * tensor, size_t offset, size_t size) override;
    void   discard() override { ++n_discard; }
    size_t n_bytes() override { return pos; }
};

// Little-endian field appenders for hand-written state streams.
struct StreamBuilder {
    std::vector<uint8_t> bytes;

    StreamBuilder & u32(uint32_t v);
    StreamBuilder & i32(int32_t v);
    StreamBuilder & u64(uint64_t v);
    StreamBuilder & raw(const void * p, size_t n);
};

}  // namespace rodiv_test
