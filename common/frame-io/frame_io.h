// Byte-level pieces of the workers' frame channels: exact reads, whole
// writes and the little-endian header fields. Both retry interrupted calls,
// so a signal that the host or a library uses never cuts a frame short.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace frame_io {

// No single read or write asks the kernel for more than this (Linux moves at
// most about 2 GiB per call anyway).
constexpr size_t kIoPieceMax = size_t(1) << 30;

// Reads exactly n bytes; false at the end of input or on an error.
bool read_exact(int fd, void * dst, size_t n);
// Writes all n bytes; false when the descriptor refuses any of them.
bool write_all(int fd, const void * src, size_t n);

inline uint32_t load_u32le(const uint8_t * p) {
    return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24);
}

inline uint64_t load_u64le(const uint8_t * p) {
    return (uint64_t) load_u32le(p) | ((uint64_t) load_u32le(p + 4) << 32);
}

inline void store_le(uint8_t * p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        p[i] = (uint8_t) (v >> (8 * i));
    }
}

}  // namespace frame_io
