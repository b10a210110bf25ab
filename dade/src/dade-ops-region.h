// Bounds of the strided region that SET and ACC address in their destination.
#pragma once

#include "dade-impl.h"

// Whether every byte that writing the elements of `src` into `dst` at byte
// `offset` with the byte strides nb1, nb2, nb3 touches lies inside `dst`.
// The backends address the region without any check of their own, so a
// region that reaches past the destination would overwrite foreign memory.
static inline bool dade_region_inside(const struct dade_tensor * dst, const struct dade_tensor * src, size_t nb1,
                                      size_t nb2, size_t nb3, size_t offset) {
    if (dade_is_empty(src)) {
        return true;
    }
    // 128-bit arithmetic: no wrap-around can make a huge region look small
    unsigned __int128 end = offset;
    end += (unsigned __int128) dade_row_size(dst->type, src->ne[0]);
    end += (unsigned __int128) (uint64_t) (src->ne[1] - 1) * nb1;
    end += (unsigned __int128) (uint64_t) (src->ne[2] - 1) * nb2;
    end += (unsigned __int128) (uint64_t) (src->ne[3] - 1) * nb3;
    return end <= (unsigned __int128) dade_nbytes(dst);
}
