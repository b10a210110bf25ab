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

// Lane element j of the four block accumulators (elements 32b + 8k + j of
// every block b), summed as (a0 + a2) + (a1 + a3).
template <class V> inline typename V::reg lane_sum(const float * panel, const float * y, int nb, int j) {
    constexpr int L  = V::lanes;
    auto          a0 = V::zero(), a1 = V::zero();
    auto          a2 = V::zero(), a3 = V::zero();
    for (int b = 0; b < nb; ++b) {
        const int e = 32 * b + j;
        a0          = V::fma(V::load(panel + (e + 0) * L), V::set1(y[e + 0]), a0);
        a1          = V::fma(V::load(panel + (e + 8) * L), V::set1(y[e + 8]), a1);
        a2          = V::fma(V::load(panel + (e + 16) * L), V::set1(y[e + 16]), a2);
        a3          = V::fma(V::load(panel + (e + 24) * L), V::set1(y[e + 24]), a3);
    }
    return V::add(V::add(a0, a2), V::add(a1, a3));
}

template <class V> inline typename V::reg one_row(int n, int nb, const float * panel, const float * y) {
    constexpr int L   = V::lanes;
    const auto    w0  = V::add(lane_sum<V>(panel, y, nb, 0), lane_sum<V>(panel, y, nb, 4));
    const auto    w1  = V::add(lane_sum<V>(panel, y, nb, 1), lane_sum<V>(panel, y, nb, 5));
    const auto    w2  = V::add(lane_sum<V>(panel, y, nb, 2), lane_sum<V>(panel, y, nb, 6));
    const auto    w3  = V::add(lane_sum<V>(panel, y, nb, 3), lane_sum<V>(panel, y, nb, 7));
    auto          sum = V::add(V::add(w0, w1), V::add(w2, w3));
    for (int i = 32 * nb; i < n; ++i) {
        sum = V::fma(V::load(panel + i * L), V::set1(y[i]), sum);
    }
    return sum;
}

template <class V>
inline void dot_panel(int n, const float * panel, const float * y, int64_t y_stride, int64_t count, float * out,
                      int64_t out_stride) {
    const int nb = n / 32;
    int64_t   c  = 0;
    // two src1 rows at a time: their tails are independent chains
    for (; c + 1 < count; c += 2) {
        const auto s0 = one_row<V>(n, nb, panel, y + c * y_stride);
        const auto s1 = one_row<V>(n, nb, panel, y + (c + 1) * y_stride);
        V::store(out + c * out_stride, s0);
        V::store(out + (c + 1) * out_stride, s1);
    }
    for (; c < count; ++c) {
        V::store(out + c * out_stride, one_row<V>(n, nb, panel, y + c * y_stride));
    }
}

} // namespace dade::cpu::x86
