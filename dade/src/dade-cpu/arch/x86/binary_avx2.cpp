// AVX2 form of the all-f32 rows of the binary kernels: one IEEE operation
// per element, like the portable loop. The second operand is a row or one
// value for the whole row. Half-precision rows against an f32 row widen
// through F16C, take the same operation and round once, ties to even.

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

// body(vector op, scalar op) for the operation of kind
template <typename Body>
void with_op(enum dade_cpu_binary_kind kind, Body body) {
    switch (kind) {
        case DADE_CPU_BINARY_ADD:
            body([](__m256 x, __m256 y) { return _mm256_add_ps(x, y); }, [](float x, float y) { return x + y; });
            break;
        case DADE_CPU_BINARY_SUB:
            body([](__m256 x, __m256 y) { return _mm256_sub_ps(x, y); }, [](float x, float y) { return x - y; });
            break;
        case DADE_CPU_BINARY_MUL:
            body([](__m256 x, __m256 y) { return _mm256_mul_ps(x, y); }, [](float x, float y) { return x * y; });
            break;
        case DADE_CPU_BINARY_DIV:
            body([](__m256 x, __m256 y) { return _mm256_div_ps(x, y); }, [](float x, float y) { return x / y; });
            break;
    }
}

void rows(enum dade_cpu_binary_kind kind, int64_t n, float * dst, const float * a, const float * b, int64_t b_step) {
    with_op(kind, [&](auto vop, auto sop) { row(n, dst, a, b, b_step, vop, sop); });
}

// f16 row op f32 row into an f16 row (dst may be a): each group of eight is
// loaded before its store, so the row may be written in place
template <typename VecOp>
void half_row(int64_t n, dade_fp16_t * dst, const dade_fp16_t * a, const float * b, VecOp vop,
              enum dade_cpu_binary_kind kind) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 x = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (a + i)));
        const __m256 r = vop(x, _mm256_loadu_ps(b + i));
        _mm_storeu_si128((__m128i *) (dst + i), _mm256_cvtps_ph(r, _MM_FROUND_TO_NEAREST_INT));
    }
    if (i < n) {
        dade_cpu_binary_row_f16_f32(kind, n - i, dst + i, a + i, b + i);
    }
}

} // namespace

namespace dade::cpu::avx2 {

void binary_row_f16_f32(enum dade_cpu_binary_kind kind, int64_t n, dade_fp16_t * dst, const dade_fp16_t * a,
                        const float * b) {
    with_op(kind, [&](auto vop, auto) { half_row(n, dst, a, b, vop, kind); });
}

void binary_row_f32(enum dade_cpu_binary_kind kind, int64_t n, float * dst, const float * a, const float * b) {
    rows(kind, n, dst, a, b, 1);
}

void binary_row_scalar_f32(enum dade_cpu_binary_kind kind, int64_t n, float * dst, const float * a, float b) {
    rows(kind, n, dst, a, &b, 0);
}

} // namespace dade::cpu::avx2
