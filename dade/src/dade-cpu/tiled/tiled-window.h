// The walk over a window of weight blocks that every unpack of the tiled
// road shares, its portable and its vector forms alike (each includes it
// and inlines its own block decoder).
#pragma once

#include "dade-abort.h"
#include "dade-cpu/tiled/tiled-kernels.h"

namespace {

// Requests every cache line the n bytes at p touch (n > 0). Blocks of 144
// or 210 bytes rarely start on a line, so stepping 64 bytes from p over n
// bytes would leave their last line out: the last byte's line is requested
// as well (twice at worst). The trip count does not depend on where p
// lies, so a constant n unrolls into a few prefetches.
inline void prefetch_span(const void * p, size_t n) {
    const char * c = (const char *) p;
    for (size_t off = 0; off < n; off += 64) {
        __builtin_prefetch(c + off);
    }
    __builtin_prefetch(c + n - 1);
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
                // fetch it now, since rows lie far apart (one block, the
                // wide windows' step, with a constant span)
                const BLOCK * next = &x[(long long) j * step + count];
                if (count == 1) {
                    prefetch_span(next, sizeof(BLOCK));
                } else {
                    prefetch_span(next, count * sizeof(BLOCK));
                }
            }
            decode(x[(long long) j * step + i], j * count + i, 16 * i + j);
        }
    }
}

} // namespace
