// The walk over a window of weight blocks that every unpack of the tiled
// road shares, its portable and its vector forms alike (each includes it
// and inlines its own block decoder).
#pragma once

#include "dade-cpu/tiled/tiled.h"

namespace {

// Requests every cache line the n bytes at p touch (n > 0). Blocks of 144
// or 210 bytes rarely start on a line, so stepping 64 bytes from p over n
// bytes would leave their last line out.
inline void prefetch_span(const void * p, size_t n) {
    const uintptr_t last = (uintptr_t) p + n - 1;
    for (uintptr_t a = (uintptr_t) p & ~(uintptr_t) 63; a <= last; a += 64) {
        __builtin_prefetch((const void *) a);
    }
}

// Decodes the window with decode(block, slot, d/dmin index).
template <typename BLOCK, typename DECODE>
inline void unpack_window(const BLOCK * x, long long step, int n_rows, int count, DECODE decode) {
    DADE_CHECK_TEXT(n_rows <= TILED_TILE_ROWS, "n_rows <= TILED_TILE_ROWS");
    if (n_rows <= 0 || count <= 0) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        for (int j = 0; j < n_rows; ++j) {
            if (i == 0) {
                // the frame reads the same rows' next window after this one:
                // fetch it now, since rows lie far apart
                prefetch_span(&x[(long long) j * step + count], count * sizeof(BLOCK));
            }
            decode(x[(long long) j * step + i], j * count + i, 16 * i + j);
        }
    }
}

} // namespace
