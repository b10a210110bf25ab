// AVX2 form of the all-f32 rows of the binary kernels: one IEEE operation
// per element, like the portable loop.

#include "../../binary-ops.h"

#include <immintrin.h>

namespace {

template <typename VecOp, typename ScalarOp>
void row(int64_t n, float * dst, const float * a, const float * b, VecOp vop, ScalarOp sop) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(dst + i, vop(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    }
    for (; i < n; ++i) {
        dst[i] = sop(a[i], b[i]);
    }
}

} // namespace

namespace dade::cpu::avx2 {

void binary_row_f32(enum dade_cpu_binary_kind kind, int64_t n, float * dst, const float * a, const float * b) {
    switch (kind) {
        case DADE_CPU_BINARY_ADD:
            row(n, dst, a, b, [](__m256 x, __m256 y) { return _mm256_add_ps(x, y); },
                [](float x, float y) { return x + y; });
            break;
        case DADE_CPU_BINARY_SUB:
            row(n, dst, a, b, [](__m256 x, __m256 y) { return _mm256_sub_ps(x, y); },
                [](float x, float y) { return x - y; });
            break;
        case DADE_CPU_BINARY_MUL:
            row(n, dst, a, b, [](__m256 x, __m256 y) { return _mm256_mul_ps(x, y); },
                [](float x, float y) { return x * y; });
            break;
        case DADE_CPU_BINARY_DIV:
            row(n, dst, a, b, [](__m256 x, __m256 y) { return _mm256_div_ps(x, y); },
                [](float x, float y) { return x / y; });
            break;
    }
}

} // namespace dade::cpu::avx2
