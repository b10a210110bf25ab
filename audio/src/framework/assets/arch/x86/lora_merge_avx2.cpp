// The f32 LoRA merge of lora_source.cpp in AVX2: 64 columns of a weight row
// held in eight registers while every rank step adds its product, each
// element multiplied then added in the portable form's order (no fused
// multiply-add), so both forms give the same bits.
#include <immintrin.h>

#include <cstdint>

#include "framework/assets/lora_merge_rows.h"

namespace engine::assets::detail {

__attribute__((target("avx2"))) void lora_merge_row_f32_avx2(float * row, const float * a, int64_t a_stride,
                                                             int64_t columns, const int64_t * ks, const float * ws,
                                                             int64_t steps) {
    int64_t j = 0;
    for (; j + 64 <= columns; j += 64) {
        __m256 acc[8];
        for (int r = 0; r < 8; r++) acc[r] = _mm256_loadu_ps(row + j + 8 * r);
        for (int64_t s = 0; s < steps; s++) {
            const float * ak = a + ks[s] * a_stride + j;
            const __m256 w = _mm256_set1_ps(ws[s]);
            for (int r = 0; r < 8; r++) acc[r] = _mm256_add_ps(acc[r], _mm256_mul_ps(_mm256_loadu_ps(ak + 8 * r), w));
        }
        for (int r = 0; r < 8; r++) _mm256_storeu_ps(row + j + 8 * r, acc[r]);
    }
    for (; j + 8 <= columns; j += 8) {
        __m256 acc = _mm256_loadu_ps(row + j);
        for (int64_t s = 0; s < steps; s++) {
            acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(a + ks[s] * a_stride + j), _mm256_set1_ps(ws[s])));
        }
        _mm256_storeu_ps(row + j, acc);
    }
    for (; j < columns; j++) {
        float v = row[j];
        for (int64_t s = 0; s < steps; s++) v += a[ks[s] * a_stride + j] * ws[s];
        row[j] = v;
    }
}

// Four rows w, w + w_stride, ... whose rank steps are all of k = 0 ..
// steps - 1 (none skipped), ws holding each row's steps one row after the
// other: 24 columns of the four rows stay in twelve registers, so each
// load of A serves four rows.
__attribute__((target("avx2"))) void lora_merge_rows4_f32_avx2(float * w, int64_t w_stride, const float * a,
                                                               int64_t a_stride, int64_t columns, const float * ws,
                                                               int64_t steps) {
    int64_t j = 0;
    for (; j + 24 <= columns; j += 24) {
        __m256 acc[4][3];
        for (int r = 0; r < 4; r++) {
            for (int c = 0; c < 3; c++) acc[r][c] = _mm256_loadu_ps(w + r * w_stride + j + 8 * c);
        }
        for (int64_t k = 0; k < steps; k++) {
            const float * ak = a + k * a_stride + j;
            const __m256 a0 = _mm256_loadu_ps(ak), a1 = _mm256_loadu_ps(ak + 8), a2 = _mm256_loadu_ps(ak + 16);
            for (int r = 0; r < 4; r++) {
                const __m256 f = _mm256_broadcast_ss(ws + r * steps + k);
                acc[r][0] = _mm256_add_ps(acc[r][0], _mm256_mul_ps(a0, f));
                acc[r][1] = _mm256_add_ps(acc[r][1], _mm256_mul_ps(a1, f));
                acc[r][2] = _mm256_add_ps(acc[r][2], _mm256_mul_ps(a2, f));
            }
        }
        for (int r = 0; r < 4; r++) {
            for (int c = 0; c < 3; c++) _mm256_storeu_ps(w + r * w_stride + j + 8 * c, acc[r][c]);
        }
    }
    for (; j < columns; j++) {
        for (int r = 0; r < 4; r++) {
            float v = w[r * w_stride + j];
            for (int64_t k = 0; k < steps; k++) v += a[k * a_stride + j] * ws[r * steps + k];
            w[r * w_stride + j] = v;
        }
    }
}

}  // namespace engine::assets::detail
