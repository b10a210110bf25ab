// AVX-512 form of the short-row f32 products by lanes (matmul-panel.h): sixteen
// src0 rows, one per lane; each lane repeats dade_vec_dot_f32's steps for
// its row.

#if defined(__GNUC__) && !defined(__clang__)
// gcc 12 warns about the self-initialised placeholder inside its own
// AVX-512 shuffles, not about this file's code
#    pragma GCC diagnostic ignored "-Wuninitialized"
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "matmul-panel-lanes.h"
#include "transpose16-avx512.h"

#include <immintrin.h>

namespace dade::cpu::avx512 {

namespace {

struct Vec {
    using reg                 = __m512;
    static constexpr int lanes = PANEL_LANES;
    static reg zero() { return _mm512_setzero_ps(); }
    static reg load(const float * p) { return _mm512_loadu_ps(p); }
    static reg set1(float x) { return _mm512_set1_ps(x); }
    static reg fma(reg a, reg b, reg c) { return _mm512_fmadd_ps(a, b, c); }
    static reg add(reg a, reg b) { return _mm512_add_ps(a, b); }
    static reg mul(reg a, reg b) { return _mm512_mul_ps(a, b); }
    static void store(float * p, reg v) { _mm512_storeu_ps(p, v); }
    static void stream(float * p, reg v) { _mm512_stream_ps(p, v); }
    static void fence() { _mm_sfence(); }
};

} // namespace

// Two panels at a time, four src1 rows at once: sixteen accumulators, and
// a step's four panel vectors and eight broadcasts feed sixteen fused
// multiply-adds where one panel's two vectors and eight broadcasts fed
// eight.
void dot_panel_f32(int n, const float * panel, int panels, const float * y, int64_t y_stride, int64_t count,
                   float * out, int64_t out_stride, bool stream) {
    x86::dot_panels<Vec, 2, 4>(n, panel, panels, y, y_stride, count, out, out_stride, stream);
}

// Sixteen rows' elements sixteen at a time by a transpose in registers,
// the last n % 16 one by one.
void pack_panel_f32(int n, const float * rows, int64_t row_stride, float * panel) {
    int e0 = 0;
    for (; e0 + 16 <= n; e0 += 16) {
        __m512i r[16];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            r[i] = _mm512_castps_si512(_mm512_loadu_ps(rows + i * row_stride + e0));
        }
        x86_avx512::transpose16(r);
#pragma GCC unroll 16
        for (int j = 0; j < 16; ++j) {
            _mm512_storeu_si512((__m512i *) (panel + (e0 + j) * PANEL_LANES), r[j]);
        }
    }
    x86::pack_panel_from<PANEL_LANES>(n, e0, rows, row_stride, panel);
}

void scale_row_stream_f32(int64_t n, float * y, const float * x, float s) {
    x86::scale_row_stream<Vec>(n, y, x, s);
}

void stream_fence() {
    Vec::fence();
}

} // namespace dade::cpu::avx512
