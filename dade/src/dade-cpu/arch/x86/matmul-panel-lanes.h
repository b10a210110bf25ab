// The steps of the short-row f32 products by lanes (../../matmul-panel.h),
// written once over a vector type and instantiated by the AVX2 and AVX-512
// forms, each in its own source compiled for its instruction set.
//
// V gives the vector (`reg`), its lane count (`lanes`) and zero, load,
// broadcast, fused multiply-add, add, multiply, store and stream (a store past the
// caches, to an address aligned to a vector).
#pragma once

#include "../../matmul-panel.h"

#include <stdint.h>

#include <type_traits>

namespace dade::cpu::x86 {

// Each of R src1 rows against P neighbouring panels (panel p at panel + p
// n L), the R rows at once: every panel vector loaded serves the R rows and
// every src1 element broadcast serves the P panels, so that a step takes P
// panel loads and R broadcasts for P R fused multiply-adds instead of two
// loads for each.
// Each lane repeats dade_vec_dot_f32's steps for its row: the four
// accumulators of a lane element j (elements 32b + 8a + j of every block
// b, a = 0 .. 3) by fused multiply-adds, summed as (a0 + a2) + (a1 + a3);
// the eight lane elements' sums folded as ((s0 + s4) + (s1 + s5)) + ((s2 +
// s6) + (s3 + s7)); then the tail elements by fused multiply-adds. Chains
// a0 and a2 run together, then a1 and a3, so that the accumulators of the
// R rows fit in the registers.
template <class V, int P, int R, bool Stream>
inline void rows_at_once(int n, int nb, const float * panel, const float * y, int64_t y_stride, float * out,
                         int64_t out_stride) {
    using reg       = typename V::reg;
    constexpr int L = V::lanes;
    const int64_t ps = (int64_t) n * L;  // floats from one panel to the next
    reg           ls[8][P][R];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        reg s[P][R];
#pragma GCC unroll 2
        for (int half = 0; half < 2; ++half) {
            // half 0: chains a0 and a2 (elements j and j + 16 of each
            // block); half 1: a1 and a3 (j + 8 and j + 24)
            const int o = j + 8 * half;
            reg       lo[P][R], hi[P][R];
#pragma GCC unroll 4
            for (int p = 0; p < P; ++p) {
#pragma GCC unroll 8
                for (int c = 0; c < R; ++c) {
                    lo[p][c] = V::zero();
                    hi[p][c] = V::zero();
                }
            }
            for (int b = 0; b < nb; ++b) {
                const int e = 32 * b + o;
                reg       pl[P], ph[P];
#pragma GCC unroll 4
                for (int p = 0; p < P; ++p) {
                    pl[p] = V::load(panel + p * ps + e * L);
                    ph[p] = V::load(panel + p * ps + (e + 16) * L);
                }
#pragma GCC unroll 8
                for (int c = 0; c < R; ++c) {
                    const reg yl = V::set1(y[c * y_stride + e]);
                    const reg yh = V::set1(y[c * y_stride + e + 16]);
#pragma GCC unroll 4
                    for (int p = 0; p < P; ++p) {
                        lo[p][c] = V::fma(pl[p], yl, lo[p][c]);
                        hi[p][c] = V::fma(ph[p], yh, hi[p][c]);
                    }
                }
            }
#pragma GCC unroll 4
            for (int p = 0; p < P; ++p) {
#pragma GCC unroll 8
                for (int c = 0; c < R; ++c) {
                    s[p][c] = half == 0 ? V::add(lo[p][c], hi[p][c]) : V::add(s[p][c], V::add(lo[p][c], hi[p][c]));
                }
            }
        }
#pragma GCC unroll 4
        for (int p = 0; p < P; ++p) {
#pragma GCC unroll 8
            for (int c = 0; c < R; ++c) {
                ls[j][p][c] = s[p][c];
            }
        }
    }
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) {
#pragma GCC unroll 8
        for (int c = 0; c < R; ++c) {
            const auto w0  = V::add(ls[0][p][c], ls[4][p][c]);
            const auto w1  = V::add(ls[1][p][c], ls[5][p][c]);
            const auto w2  = V::add(ls[2][p][c], ls[6][p][c]);
            const auto w3  = V::add(ls[3][p][c], ls[7][p][c]);
            auto       sum = V::add(V::add(w0, w1), V::add(w2, w3));
            for (int i = 32 * nb; i < n; ++i) {
                sum = V::fma(V::load(panel + p * ps + i * L), V::set1(y[c * y_stride + i]), sum);
            }
            if constexpr (Stream) {
                V::stream(out + p * L + c * out_stride, sum);
            } else {
                V::store(out + p * L + c * out_stride, sum);
            }
        }
    }
}

// `panels` panels one after another against `count` src1 rows: P panels
// at a time (each group's vectors staying in the first-level cache while
// the src1 rows pass over them), R src1 rows at a time. With `stream`, the
// results go past the caches (out and out_stride aligned to a vector), and
// are ordered before the caller's next stores.
template <class V, int P, int R>
inline void dot_panels(int n, const float * panel, int panels, const float * y, int64_t y_stride, int64_t count,
                       float * out, int64_t out_stride, bool stream) {
    constexpr int L  = V::lanes;
    const int     nb = n / 32;
    int           p  = 0;
    auto          group = [&](auto width, auto streamed) {
        constexpr int  W = decltype(width)::value;
        constexpr bool S = decltype(streamed)::value;
        const float *  pp = panel + (int64_t) p * n * L;
        float *        op = out + p * L;
        int64_t        c  = 0;
        for (; c + R <= count; c += R) {
            rows_at_once<V, W, R, S>(n, nb, pp, y + c * y_stride, y_stride, op + c * out_stride, out_stride);
        }
        for (; c < count; ++c) {
            rows_at_once<V, W, 1, S>(n, nb, pp, y + c * y_stride, y_stride, op + c * out_stride, out_stride);
        }
    };
    auto all = [&](auto streamed) {
        for (; p + P <= panels; p += P) {
            group(std::integral_constant<int, P>{}, streamed);
        }
        for (; p < panels; ++p) {
            group(std::integral_constant<int, 1>{}, streamed);
        }
    };
    if (stream) {
        all(std::true_type{});
        V::fence();
    } else {
        all(std::false_type{});
    }
}

// y[i] = x[i] * s: the elements before y's first whole vector and after its
// last one by single stores, the vectors between past the caches (V's
// store of a vector's product is the same rounding of each element).
template <class V>
inline void scale_row_stream(int64_t n, float * y, const float * x, float s) {
    constexpr int L = V::lanes;
    int64_t       i = 0;
    for (; i < n && (uintptr_t) (y + i) % (L * sizeof(float)) != 0; ++i) {
        y[i] = x[i] * s;
    }
    const typename V::reg vs = V::set1(s);
    for (; i + L <= n; i += L) {
        V::stream(y + i, V::mul(V::load(x + i), vs));
    }
    for (; i < n; ++i) {
        y[i] = x[i] * s;
    }
}

// L rows of n elements (row r at rows + r * row_stride) into one panel:
// element e of row r at panel[e * L + r], elements from e0 on.
template <int L>
inline void pack_panel_from(int n, int e0, const float * rows, int64_t row_stride, float * panel) {
    for (int r = 0; r < L; ++r) {
        const float * row = rows + r * row_stride;
        for (int e = e0; e < n; ++e) {
            panel[e * L + r] = row[e];
        }
    }
}

} // namespace dade::cpu::x86
