// AVX2 form of the short-row f32 products by lanes (matmul-panel.h): eight
// src0 rows, one per lane; each lane repeats dade_vec_dot_f32's steps for
// its row.

#include "matmul-panel-lanes.h"

#include <immintrin.h>

namespace dade::cpu::avx2 {

namespace {

struct Vec {
    using reg                 = __m256;
    static constexpr int lanes = PANEL_LANES;
    static reg zero() { return _mm256_setzero_ps(); }
    static reg load(const float * p) { return _mm256_loadu_ps(p); }
    static reg set1(float x) { return _mm256_set1_ps(x); }
    static reg fma(reg a, reg b, reg c) { return _mm256_fmadd_ps(a, b, c); }
    static reg add(reg a, reg b) { return _mm256_add_ps(a, b); }
    static reg mul(reg a, reg b) { return _mm256_mul_ps(a, b); }
    static void store(float * p, reg v) { _mm256_storeu_ps(p, v); }
    static void stream(float * p, reg v) { _mm256_stream_ps(p, v); }
    static void fence() { _mm_sfence(); }
};

} // namespace

// One panel at a time, four src1 rows at once: eight accumulators and the
// two panel vectors of a step leave room in the sixteen registers.
void dot_panel_f32(int n, const float * panel, int panels, const float * y, int64_t y_stride, int64_t count,
                   float * out, int64_t out_stride, bool stream) {
    x86::dot_panels<Vec, 1, 4>(n, panel, panels, y, y_stride, count, out, out_stride, stream);
}

void pack_panel_f32(int n, const float * rows, int64_t row_stride, float * panel) {
    x86::pack_panel_from<PANEL_LANES>(n, 0, rows, row_stride, panel);
}

void scale_row_stream_f32(int64_t n, float * y, const float * x, float s) {
    x86::scale_row_stream<Vec>(n, y, x, s);
}

void stream_fence() {
    Vec::fence();
}

} // namespace dade::cpu::avx2
