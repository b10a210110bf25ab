// AVX2 form of the all-f32 rows of the binary kernels: one IEEE operation
// per element, like the portable loop. The second operand is a row or one
// value for the whole row.

#include "../../binary-ops.h"

#include <immintrin.h>

namespace {

// b_step 0: b is one value for every element
template <typename VecOp, typename ScalarOp>
void row(int64_t n, float * dst, const float * a, const float * b, int64_t b_step, VecOp vop, ScalarOp sop) {
    int64_t i = 0;
    if (b_step == 0) {
        const __m256 bv = _mm256_set1_ps(*b);
        for (; i + 8 <= n; i += 8) {
            _mm256_storeu_ps(dst + i, vop(_mm256_loadu_ps(a + i), bv));
        }
    } else {
        for (; i + 8 <= n; i += 8) {
            _mm256_storeu_ps(dst + i, vop(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
        }
    }
    for (; i < n; ++i) {
        dst[i] = sop(a[i], b[i * b_step]);
    }
}

void rows(enum dade_cpu_binary_kind kind, int64_t n, float * dst, const float * a, const float * b, int64_t b_step) {
    switch (kind) {
        case DADE_CPU_BINARY_ADD:
            row(n, dst, a, b, b_step, [](__m256 x, __m256 y) { return _mm256_add_ps(x, y); },
                [](float x, float y) { return x + y; });
            break;
        case DADE_CPU_BINARY_SUB:
            row(n, dst, a, b, b_step, [](__m256 x, __m256 y) { return _mm256_sub_ps(x, y); },
                [](float x, float y) { return x - y; });
            break;
        case DADE_CPU_BINARY_MUL:
            row(n, dst, a, b, b_step, [](__m256 x, __m256 y) { return _mm256_mul_ps(x, y); },
                [](float x, float y) { return x * y; });
            break;
        case DADE_CPU_BINARY_DIV:
            row(n, dst, a, b, b_step, [](__m256 x, __m256 y) { return _mm256_div_ps(x, y); },
                [](float x, float y) { return x / y; });
            break;
    }
}


} // namespace

namespace dade::cpu::avx2 {

void binary_row_f32(enum dade_cpu_binary_kind kind, int64_t n, float * dst, const float * a, const float * b) {
    rows(kind, n, dst, a, b, 1);
}

void binary_row_scalar_f32(enum dade_cpu_binary_kind kind, int64_t n, float * dst, const float * a, float b) {
    rows(kind, n, dst, a, &b, 0);
}

} // namespace dade::cpu::avx2
