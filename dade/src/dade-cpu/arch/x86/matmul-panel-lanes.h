// The steps of the short-row f32 products by lanes (../../matmul-panel.h),
// written once over a vector type and instantiated by the AVX2 and AVX-512
// forms, each in its own source compiled for its instruction set.
//
// V gives the vector (`reg`), its lane count (`lanes`) and zero, load,
// broadcast, fused multiply-add, add and store.
#pragma once

#include "../../matmul-panel.h"

#include <stdint.h>

namespace dade::cpu::x86 {

// Each of R src1 rows against the panel, the R rows at once: every panel
// vector loaded serves the R rows, so that a step takes one panel load and
// R broadcasts for R fused multiply-adds instead of two loads for each.
// Each lane repeats dade_vec_dot_f32's steps for its row: the four
// accumulators of a lane element j (elements 32b + 8a + j of every block
// b, a = 0 .. 3) by fused multiply-adds, summed as (a0 + a2) + (a1 + a3);
// the eight lane elements' sums folded as ((s0 + s4) + (s1 + s5)) + ((s2 +
// s6) + (s3 + s7)); then the tail elements by fused multiply-adds. Chains
// a0 and a2 run together, then a1 and a3, so that the accumulators of the
// R rows fit in the registers.
template <class V, int R>
inline void rows_at_once(int n, int nb, const float * panel, const float * y, int64_t y_stride, float * out,
                         int64_t out_stride) {
    using reg       = typename V::reg;
    constexpr int L = V::lanes;
    reg           ls[8][R];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        reg s[R];
#pragma GCC unroll 2
        for (int half = 0; half < 2; ++half) {
            // half 0: chains a0 and a2 (elements j and j + 16 of each
            // block); half 1: a1 and a3 (j + 8 and j + 24)
            const int o = j + 8 * half;
            reg       lo[R], hi[R];
#pragma GCC unroll 4
            for (int c = 0; c < R; ++c) {
                lo[c] = V::zero();
                hi[c] = V::zero();
            }
            for (int b = 0; b < nb; ++b) {
                const int e  = 32 * b + o;
                const reg pl = V::load(panel + e * L);
                const reg ph = V::load(panel + (e + 16) * L);
#pragma GCC unroll 4
                for (int c = 0; c < R; ++c) {
                    lo[c] = V::fma(pl, V::set1(y[c * y_stride + e]), lo[c]);
                    hi[c] = V::fma(ph, V::set1(y[c * y_stride + e + 16]), hi[c]);
                }
            }
#pragma GCC unroll 4
            for (int c = 0; c < R; ++c) {
                s[c] = half == 0 ? V::add(lo[c], hi[c]) : V::add(s[c], V::add(lo[c], hi[c]));
            }
        }
#pragma GCC unroll 4
        for (int c = 0; c < R; ++c) {
            ls[j][c] = s[c];
        }
    }
#pragma GCC unroll 4
    for (int c = 0; c < R; ++c) {
        const auto w0  = V::add(ls[0][c], ls[4][c]);
        const auto w1  = V::add(ls[1][c], ls[5][c]);
        const auto w2  = V::add(ls[2][c], ls[6][c]);
        const auto w3  = V::add(ls[3][c], ls[7][c]);
        auto       sum = V::add(V::add(w0, w1), V::add(w2, w3));
        for (int i = 32 * nb; i < n; ++i) {
            sum = V::fma(V::load(panel + i * L), V::set1(y[c * y_stride + i]), sum);
        }
        V::store(out + c * out_stride, sum);
    }
}

template <class V>
inline void dot_panel(int n, const float * panel, const float * y, int64_t y_stride, int64_t count, float * out,
                      int64_t out_stride) {
    constexpr int R  = 4;
    const int     nb = n / 32;
    int64_t       c  = 0;
    for (; c + R <= count; c += R) {
        rows_at_once<V, R>(n, nb, panel, y + c * y_stride, y_stride, out + c * out_stride, out_stride);
    }
    for (; c < count; ++c) {
        rows_at_once<V, 1>(n, nb, panel, y + c * y_stride, y_stride, out + c * out_stride, out_stride);
    }
}

} // namespace dade::cpu::x86
