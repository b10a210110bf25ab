// The walk over a window of weight blocks that every unpack of the tiled
// road shares, its portable and its vector forms alike (each includes it
// and inlines its own block decoder).
#pragma once

#include "dade-cpu/tiled/tiled.h"

namespace {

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
                const char * next = (const char *) &x[(long long) j * step + count];
                for (size_t off = 0; off < count * sizeof(BLOCK); off += 64) {
                    __builtin_prefetch(next + off);
                }
            }
            decode(x[(long long) j * step + i], j * count + i, 16 * i + j);
        }
    }
}

} // namespace
