// The frame shared by the operator kernels: work-buffer slices, element
// conversions, row converters and the row routines with vector forms.

#include "ops.h"
#include "ops-misc.h"
#include "unary-ops.h"
#include "arch/x86/ops-avx2.h"
#include "dade-cpu-traits.h"
#include "dade-quants.h"
#include "vec.h"

#include <atomic>

// ---------------------------------------------------------------------------
// Work-buffer slices
// ---------------------------------------------------------------------------

float * dade_ops_thread_slice(const struct dade_compute_params * params, int64_t n, int64_t unit, float * fallback,
                              int64_t fallback_n, int64_t * cap) {
    // A unit below 1 is raised to 1, so the remainders taken below cannot divide by zero.
    if (unit < 1) {
        unit = 1;
    }
    const int64_t nth   = params->nth;
    // The capacity is counted in whole floats, and a missing buffer counts as 0, which leads to
    // the fallback.
    const int64_t avail = params->wdata != NULL ? (int64_t) (params->wsize / sizeof(float)) : 0;
    // The preferred case: each thread gets a full row of n floats plus the pad, at an offset of
    // its index times that size. Here *cap is n even if n is not a multiple of unit.
    if (n > 0 && avail >= nth * (n + DADE_OPS_SLICE_PAD)) {
        *cap = n;
        return (float *) params->wdata + (int64_t) params->ith * (n + DADE_OPS_SLICE_PAD);
    }
    // A buffer reserved for a shorter row: the longest slice that fits every
    // thread, in whole units.
    int64_t per = avail / nth - DADE_OPS_SLICE_PAD;
    // With 70 floats left per thread after the pad and a unit of 32, 70 % 32 = 6 is dropped and
    // the slice holds 64. If the pad alone exceeds the share, per is negative and fails the test
    // below. The caller must then work through its row in steps of at most *cap.
    per -= per % unit;
    if (per >= unit) {
        *cap = per;
        return (float *) params->wdata + (int64_t) params->ith * (per + DADE_OPS_SLICE_PAD);
    }
    // The fallback must hold at least one unit. It is returned without a thread offset, so each
    // thread has to pass storage of its own. Its capacity may exceed n, so a caller limits its
    // step by both.
    DADE_ASSERT(fallback != NULL && fallback_n >= unit);
    *cap = fallback_n - fallback_n % unit;
    return fallback;
}

// ---------------------------------------------------------------------------
// Element conversions
// ---------------------------------------------------------------------------

uint8_t dade_ops_f32_to_f8_e4m3(float x) {
    const uint32_t bits = dade_fp32_to_bits(x);
    // Moves the sign from bit 31 to bit 7. The magnitude is handled apart from it, so rounding and
    // saturation are symmetric about zero.
    const uint8_t  s    = (uint8_t) ((bits >> 24) & 0x80u);
    const uint32_t a    = bits & 0x7FFFFFFFu;
    if (a > 0x7F800000u) {
        return 0x7F; // NaN, whatever its sign
    }
    if (a >= 0x43E00000u) { // 448 and above, infinity included: saturate
        return (uint8_t) (s | 0x7E);
    }
    if (a < 0x3C800000u) {
        // below 2^-6 (zeros included): multiples of 2^-9, nearest with ties
        // to even; the scaling by 512 is exact, and so is the rounding
        const float q = dade_fp32_from_bits(a) * 512.0f;
        // Values just under 2^-6 can round to 8, which is the byte 0x08: exponent field 1,
        // mantissa 0, that is exactly 2^-6. The carry into the smallest normal number therefore
        // needs no special case. Ties to even depend on the default floating-point rounding mode.
        return (uint8_t) (s | (uint32_t) nearbyintf(q));
    }
    // |x| = 1.m * 2^(e - 127): exponent field E = e - 120, the 23 mantissa
    // bits rounded to 3 (nearest, ties to even), a carry into the exponent
    uint32_t       E    = (a >> 23) - 120u;
    uint32_t       n    = (a >> 20) & 7u;
    const uint32_t rest = a & 0xFFFFFu;
    // 1.1875 has n = 1 and rest = 0x80000, a tie with n odd, so it goes up to n = 2, or 1.25; with
    // E = 7 the byte is 0x3A. 1.0625 is a tie with n = 0 and stays at 1.0. A carry out of n = 7
    // clears the mantissa and raises the exponent.
    if (rest > 0x80000u || (rest == 0x80000u && (n & 1u))) {
        if (++n == 8u) {
            n = 0;
            ++E;
        }
    }
    if (E > 15u || (E == 15u && n >= 7u)) {
        return (uint8_t) (s | 0x7E);
    }
    return (uint8_t) (s | (E << 3) | n);
}

// ---------------------------------------------------------------------------
// Row converters
// ---------------------------------------------------------------------------

static void dade_ops_from_f32_f32(const float * x, void * y, int64_t n) {
    // Converting a row onto itself is a no-op, and memmove allows partly overlapping buffers. The
    // n test also keeps a negative count from becoming a huge size.
    if (n > 0 && (const void *) x != y) {
        memmove(y, x, (size_t) n * sizeof(float));
    }
}

static void dade_ops_from_f32_f16(const float * x, void * y, int64_t n) {
    dade_cpu_fp32_to_fp16(x, (dade_fp16_t *) y, n);
}

static void dade_ops_from_f32_bf16(const float * x, void * y, int64_t n) {
    dade_cpu_fp32_to_bf16(x, (dade_bf16_t *) y, n);
}

static void dade_ops_from_f32_i32(const float * x, void * y, int64_t n) {
    int32_t * out = (int32_t *) y;
    for (int64_t i = 0; i < n; ++i) {
        out[i] = dade_ops_f32_to_i32(x[i]);
    }
}

#if DADE_HAS_TYPES_Q2_0_F8_E4M3 && DADE_HAS_F8_E4M3_KERNELS
static void dade_ops_from_f32_f8(const float * x, void * y, int64_t n) {
    uint8_t * out = (uint8_t *) y;
    for (int64_t i = 0; i < n; ++i) {
        out[i] = dade_ops_f32_to_f8_e4m3(x[i]);
    }
}
#endif

// The block formats' row dequantisers, for a type table whose slot is empty.
static dade_to_float_t dade_ops_dequantiser(enum dade_type type) {
    // dade_ops_is_block_row_type uses this list as its membership test, so adding or removing a
    // case changes that answer as well as the fallback in dade_ops_to_float.
    switch (type) {
        case DADE_TYPE_Q4_0:    return dequantize_row_q4_0;
        case DADE_TYPE_Q4_1:    return dequantize_row_q4_1;
        case DADE_TYPE_Q5_0:    return dequantize_row_q5_0;
        case DADE_TYPE_Q5_1:    return dequantize_row_q5_1;
        case DADE_TYPE_Q8_0:    return dequantize_row_q8_0;
        case DADE_TYPE_Q2_K:    return dequantize_row_q2_K;
        case DADE_TYPE_Q3_K:    return dequantize_row_q3_K;
        case DADE_TYPE_Q4_K:    return dequantize_row_q4_K;
        case DADE_TYPE_Q5_K:    return dequantize_row_q5_K;
        case DADE_TYPE_Q6_K:    return dequantize_row_q6_K;
        case DADE_TYPE_IQ2_XXS: return dequantize_row_iq2_xxs;
        case DADE_TYPE_IQ2_XS:  return dequantize_row_iq2_xs;
        case DADE_TYPE_IQ3_XXS: return dequantize_row_iq3_xxs;
        case DADE_TYPE_IQ1_S:   return dequantize_row_iq1_s;
        case DADE_TYPE_IQ4_NL:  return dequantize_row_iq4_nl;
        case DADE_TYPE_IQ3_S:   return dequantize_row_iq3_s;
        case DADE_TYPE_IQ2_S:   return dequantize_row_iq2_s;
        case DADE_TYPE_IQ4_XS:  return dequantize_row_iq4_xs;
        case DADE_TYPE_IQ1_M:   return dequantize_row_iq1_m;
        case DADE_TYPE_TQ1_0:   return dequantize_row_tq1_0;
        case DADE_TYPE_TQ2_0:   return dequantize_row_tq2_0;
        case DADE_TYPE_MXFP4:   return dequantize_row_mxfp4;
        case DADE_TYPE_NVFP4:   return dequantize_row_nvfp4;
        case DADE_TYPE_Q1_0:    return dequantize_row_q1_0;
#if DADE_HAS_TYPES_Q2_0_F8_E4M3
        case DADE_TYPE_Q2_0:    return dequantize_row_q2_0;
        case DADE_TYPE_F8_E4M3: return dequantize_row_f8_e4m3;
#endif
        default:                return NULL; // f32, q8_1, q8_K, integers, f64
    }
}

bool dade_ops_is_block_row_type(enum dade_type type) {
    return dade_ops_dequantiser(type) != NULL;
}

dade_to_float_t dade_ops_to_float(enum dade_type type) {
    // The range is checked before the type indexes the traits. A caller must be ready for NULL,
    // both here and when neither the table nor the list above has a converter.
    if ((int) type < 0 || (int) type >= DADE_TYPE_COUNT) {
        return NULL;
    }
    const dade_to_float_t f = dade_get_type_traits(type)->to_float;
    return f != NULL ? f : dade_ops_dequantiser(type);
}

dade_from_float_t dade_ops_from_float(enum dade_type type) {
    switch (type) {
        case DADE_TYPE_F32:     return dade_ops_from_f32_f32;
        case DADE_TYPE_F16:     return dade_ops_from_f32_f16;
        case DADE_TYPE_BF16:    return dade_ops_from_f32_bf16;
        case DADE_TYPE_I32:     return dade_ops_from_f32_i32;
#if DADE_HAS_TYPES_Q2_0_F8_E4M3 && DADE_HAS_F8_E4M3_KERNELS
        case DADE_TYPE_F8_E4M3: {
            // the CPU table's row quantiser encodes as the element conversion does
            const dade_from_float_t f = dade_get_type_traits_cpu(type)->from_float;
            return f != NULL ? f : dade_ops_from_f32_f8;
        }
#endif
        default:
            break;
    }
    // The range test comes first so that dade_is_quantized is not asked about a value outside the
    // enum. Unquantised types not handled in the switch, such as F64, end here with NULL.
    if ((int) type < 0 || (int) type >= DADE_TYPE_COUNT || !dade_is_quantized(type)) {
        return NULL;
    }
    // This slot may be empty, so NULL is a possible result for a quantised type too.
    return dade_get_type_traits_cpu(type)->from_float;
}

// ---------------------------------------------------------------------------
// Row routines
// ---------------------------------------------------------------------------

static std::atomic<bool> g_force_portable{false};

// The switch is process-wide and is read afresh by each row routine that has a vector form.
// Changing it while a graph runs can therefore give rows computed by different forms; a row
// already started keeps the form it chose.
void dade_ops_force_portable(bool force) {
    g_force_portable.store(force);
}

bool dade_ops_use_avx2(void) {
#if DADE_OPS_HAVE_AVX2
    // The relaxed load makes this cheap enough to ask per row. It orders no other memory, so the
    // flag cannot be used to publish data between threads.
    return dade_cpu_x86_avx2() && !g_force_portable.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

void dade_ops_scale_row(int64_t n, float * y, const float * x, float s) {
#if DADE_OPS_HAVE_AVX2
    if (dade_ops_use_avx2()) {
        dade::cpu::ops_avx2::scale_row(n, y, x, s);
        return;
    }
#endif
    for (int64_t i = 0; i < n; ++i) {
        y[i] = x[i] * s;
    }
}

// The plain loop reads x[i] before it writes y[i], so it also works with y equal to x.
void dade_ops_scale_bias_row(int64_t n, float * y, const float * x, float s, float b) {
#if DADE_OPS_HAVE_AVX2
    if (dade_ops_use_avx2()) {
        dade::cpu::ops_avx2::scale_bias_row(n, y, x, s, b);
        return;
    }
#endif
    for (int64_t i = 0; i < n; ++i) {
        y[i] = x[i] * s + b;
    }
}

void dade_ops_softplus_row(int64_t n, float * y, const float * x) {
#if DADE_OPS_HAVE_AVX2
    if (dade_ops_use_avx2()) {
        dade::cpu::ops_avx2::softplus_row(n, y, x);
        return;
    }
#endif
    for (int64_t i = 0; i < n; ++i) {
        y[i] = dade::cpu::unary::softplus(x[i]);
    }
}

void dade_ops_sigmoid_row(int64_t n, float * y, const float * x) {
#if DADE_OPS_HAVE_AVX2
    if (dade_ops_use_avx2()) {
        dade::cpu::ops_avx2::sigmoid_row(n, y, x);
        return;
    }
#endif
    for (int64_t i = 0; i < n; ++i) {
        y[i] = dade::cpu::unary::sigmoid(x[i]);
    }
}

void dade_ops_scale_mul_row(int64_t n, float * y, const float * x, float s, const float * w) {
#if DADE_OPS_HAVE_AVX2
    if (dade_ops_use_avx2()) {
        dade::cpu::ops_avx2::scale_mul_row(n, y, x, s, w);
        return;
    }
#endif
    for (int64_t i = 0; i < n; ++i) {
        // The grouping matters: x = 1e-30 with s = w = 1e30 gives 1e30, while forming s * w first
        // would overflow to infinity.
        y[i] = (x[i] * s) * w[i];
    }
}

double dade_ops_sum_sq_f64(int64_t n, const float * x) {
    // the additions depend on each other in index order, so there is
    // nothing for a vector form to gain over this loop
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        // Each square is rounded to f32 before it is widened, so the double total does not extend
        // the range of a single term: x = 1e20 squares to infinity. Squaring in double would
        // change the results.
        const float sq = x[i] * x[i];
        sum += (double) sq;
    }
    return sum;
}

float dade_ops_sum_f32(int64_t n, const float * x) {
#if DADE_OPS_HAVE_AVX2
    if (dade_ops_use_avx2()) {
        return dade::cpu::ops_avx2::sum_f32(n, x);
    }
#endif
    // eight lanes, lane j taking elements j, j+8, ... of the whole groups of
    // eight, folded as ((l0+l4)+(l1+l5)) + ((l2+l6)+(l3+l7)); the remaining
    // elements are then added in index order
    float   lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int64_t i       = 0;
    // With n = 19, two passes cover elements 0 to 15 and the last loop adds elements 16, 17 and
    // 18. Below eight elements the lanes stay zero and just that last loop contributes.
    for (; i + 8 <= n; i += 8) {
        for (int j = 0; j < 8; ++j) {
            lane[j] += x[i + j];
        }
    }
    float w[4];
    // Float addition is not associative, so another lane count or folding order can change the
    // last bits of the sum.
    for (int j = 0; j < 4; ++j) {
        w[j] = lane[j] + lane[j + 4];
    }
    float s = (w[0] + w[1]) + (w[2] + w[3]);
    for (; i < n; ++i) {
        s += x[i];
    }
    return s;
}

// Takes the pointer before the length, the reverse of dade_ops_sum_f32.
float dade_cpu_sum_f32(const float * x, int64_t n) { return dade_ops_sum_f32(n, x); }

float dade_cpu_dot_f32(const float * x, const float * y, int64_t n) {
    float s = 0.0f;
    // The length is narrowed to int here, so n must stay within int's range.
    dade_vec_dot_f32((int) n, &s, 0, x, 0, y, 0, 1);
    return s;
}

// Adapts the argument order alone: x and s come first here, n and y first in the routine it calls.
void dade_cpu_axpy_f32(const float * x, float s, float * y, int64_t n) { dade_ops_axpy_f32(n, y, x, s); }
