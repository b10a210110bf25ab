// Shared by the AVX2 and AVX-512 VNNI forms of the sixteen-row q8_0 kernels
// and by the AVX-512 VNNI q4_0 (8x8) matrix product: the activation sums
// the VNNI forms take off their sums, and the walk that keeps a panel of
// weight groups in the core's second-level cache while every group of
// activation rows passes over it.

#pragma once

#include "dade-cpu/repack/repack-kernels.h"

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

namespace dade_repack_q8_0_16 {

constexpr int ROWS = 16;

// -128 times the sum of each block's quants of a plain row (nb blocks), the
// start of a VNNI sum over weights stored + 128.
inline void row_bias(const block_q8_0 * a, int nb, int32_t * out) {
    for (int l = 0; l < nb; ++l) {
        int32_t t = 0;
        for (int e = 0; e < QK8_0; ++e) {
            t += a[l].qs[e];
        }
        out[l] = -128 * t;
    }
}

// The same for the four rows of nq groups of block_q8_0x4 (8-byte
// interleave): out[(y·nb + l)·4 + m], the sums times `factor` (-128 for
// weights stored + 128, -8 for q4_0 codes read + 8).
inline void quad_bias(const block_q8_0x4 * a, int nb, int nq, int32_t * out, int32_t factor = -128) {
    for (int64_t b = 0; b < (int64_t) nb * nq; ++b) {
        int32_t t[4] = {};
        for (int c = 0; c < 16; ++c) {
            for (int i = 0; i < 8; ++i) {
                t[c % 4] += a[b].qs[8 * c + i];
            }
        }
        for (int m = 0; m < 4; ++m) {
            out[b * 4 + m] = factor * t[m];
        }
    }
}

// Weight groups a panel holds: about PANEL_BYTES of weights (at least two
// groups, an even count), which stay in the second-level cache while the
// activation groups pass; a pass of all the activations per group pair
// would read the weights again from the last-level cache for every group
// of four rows. A group's block takes block_bytes.
constexpr size_t PANEL_BYTES = 256 * 1024;
inline int panel_groups(int nb, size_t block_bytes = sizeof(block_q8_0x16)) {
    const size_t group = (size_t) std::max(nb, 1) * block_bytes;
    return std::max<int>(2, (int) (PANEL_BYTES / group) & ~1);
}

// Each thread's own store of activation sums, kept between calls.
inline int32_t * bias_store(size_t n) {
    thread_local std::vector<int32_t> v;
    if (v.size() < n) {
        v.resize(n);
    }
    return v.data();
}

} // namespace dade_repack_q8_0_16
