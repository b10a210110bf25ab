// AVX-512 form of the short-row f32 products by lanes (matmul-panel.h): sixteen
// src0 rows, one per lane; each lane repeats dade_vec_dot_f32's steps for
// its row.

#include "matmul-panel-lanes.h"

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
    static void store(float * p, reg v) { _mm512_storeu_ps(p, v); }
};

} // namespace

void dot_panel_f32(int n, const float * panel, const float * y, int64_t y_stride, int64_t count, float * out,
                   int64_t out_stride) {
    x86::dot_panel<Vec>(n, panel, y, y_stride, count, out, out_stride);
}

} // namespace dade::cpu::avx512
