// Portable forms of the vector helpers and the run-time choice between
// them and the vector forms.
//
// The portable forms reproduce the eight-lane arithmetic lane by lane: the
// same grouping of elements into accumulators, the same fused steps (fmaf)
// and the same folding order, so that both forms store the same bits.

#include "vec.h"
#include "dade-cpu/dade-cpu-kernel.h"
#include "dade-cpu/quants.h"

#include <math.h>

namespace {

// The rows with AVX-512 forms take them where the processor has them,
// unless the quantised products are held to their AVX2 forms (the switch
// the other row routines with such forms follow too).
inline bool use_avx512() {
    // Both conditions are read on every call. When this is false the callers still test for AVX2
    // before they fall back to the portable form.
    return dade_cpu_x86_avx512() && !dade_cpu_quants_limited_to_avx2();
}

inline float f16_to_f32(dade_fp16_t h) {
    // exact; the table may not be filled yet when a helper is called before
    // dade_cpu_init, so convert by bits
    return dade_compute_fp16_to_fp32(h);
}

inline float bf16_to_f32(dade_bf16_t h) {
    // A bf16 is the upper half of an f32, so the shift is exact: 0x3f80 becomes 0x3f800000, which
    // is 1.0. The cast comes first so that a set sign bit is not shifted into the sign of an int.
    return dade_fp32_from_bits((uint32_t) h.bits << 16);
}

// lanes j and j+4 first, then (w0 + w1) + (w2 + w3)
inline float fold_p(const float s[8]) {
    // Not interchangeable with fold_q, because float addition is not associative. With w = {2^24,
    // 1, -2^24, 0} this order loses the 1 and gives 0, while fold_q gives 1.
    float w[4];
    for (int j = 0; j < 4; ++j) {
        w[j] = s[j] + s[j + 4];
    }
    return (w[0] + w[1]) + (w[2] + w[3]);
}

// lanes j and j+4 first, then (w0 + w2) + (w1 + w3)
inline float fold_q(const float s[8]) {
    float w[4];
    for (int j = 0; j < 4; ++j) {
        w[j] = s[j] + s[j + 4];
    }
    return (w[0] + w[2]) + (w[1] + w[3]);
}

// Reader of one element as f32, per operand type.
struct read_f32 {
    // The readers borrow the pointer and convert on access, which lets one template serve every
    // mix of operand types.
    const float * p;
    float operator[](int i) const { return p[i]; }
};
struct read_f16 {
    const dade_fp16_t * p;
    float operator[](int i) const { return f16_to_f32(p[i]); }
};
struct read_bf16 {
    const dade_bf16_t * p;
    float operator[](int i) const { return bf16_to_f32(p[i]); }
};

// The 32-element block part shared by the dot products: four eight-lane
// accumulators, accumulator k taking elements 8k .. 8k+7 of each block.
// fused: A += x*y rounded once; otherwise the product is rounded first.
template <bool fused, typename X, typename Y>
void dot_blocks(int nb, const X & x, const Y & y, float acc[4][8]) {
    // Cleared here, so callers pass acc uninitialised. With nb = 0 the accumulators stay 0 and the
    // whole product comes from the caller's tail.
    for (int k = 0; k < 4; ++k) {
        for (int j = 0; j < 8; ++j) {
            acc[k][j] = 0.0f;
        }
    }
    // nb must be a multiple of 32: a partial last block would still read all 32 elements.
    for (int i = 0; i < nb; i += 32) {
        for (int k = 0; k < 4; ++k) {
            for (int j = 0; j < 8; ++j) {
                // For i = 32, k = 2, j = 3 this is element 51, which goes to lane 3 of accumulator
                // 2.
                const float a = x[i + 8 * k + j];
                const float b = y[i + 8 * k + j];
                if (fused) {
                    acc[k][j] = fmaf(a, b, acc[k][j]);
                } else {
                    const float p = a * b;
                    acc[k][j] = acc[k][j] + p;
                }
            }
        }
    }
}

// Tail of the f16 and bf16 products: in double, each product rounded to
// single first.
template <typename X, typename Y>
float tail_double(float sum, int i0, int n, const X & x, const Y & y) {
    // The running sum stays in double and is narrowed once at the end. From 2^24, two products of
    // 1 give 16777218, where single precision would drop both. With an empty tail the sum comes
    // back unchanged.
    double d = sum;
    for (int i = i0; i < n; ++i) {
        const float p = x[i] * y[i];
        d += (double) p;
    }
    return (float) d;
}

} // namespace

namespace dade::cpu::portable {

void vec_dot_f32(int n, float * s, const float * x, const float * y) {
    // Rounds n down to a multiple of 32: n = 70 gives 64 elements in blocks and 6 in the tail.
    const int nb = n & ~31;
    float acc[4][8];
    dot_blocks<true>(nb, read_f32{x}, read_f32{y}, acc);
    float v[8];
    for (int j = 0; j < 8; ++j) {
        // Accumulators pair as 0 with 2 and 1 with 3. The pairing is part of the result's bits and
        // differs from the one in vec_dot_f16_f32.
        v[j] = (acc[0][j] + acc[2][j]) + (acc[1][j] + acc[3][j]);
    }
    float sum = fold_p(v);
    for (int i = nb; i < n; ++i) {
        // This tail continues in single precision with fused steps, unlike the f16 and bf16
        // products, which end in tail_double.
        sum = fmaf(x[i], y[i], sum);
    }
    *s = sum;
}

// Fused blocks and fold_p as in vec_dot_f32, but the tail is summed in double.
void vec_dot_f16(int n, float * s, const dade_fp16_t * x, const dade_fp16_t * y) {
    const int nb = n & ~31;
    float acc[4][8];
    dot_blocks<true>(nb, read_f16{x}, read_f16{y}, acc);
    float v[8];
    for (int j = 0; j < 8; ++j) {
        v[j] = (acc[0][j] + acc[2][j]) + (acc[1][j] + acc[3][j]);
    }
    *s = tail_double(fold_p(v), nb, n, read_f16{x}, read_f16{y});
}

void vec_dot_bf16(int n, float * s, const dade_bf16_t * x, const dade_bf16_t * y) {
    const int nb = n & ~31;
    float acc[4][8];
    // Unfused: each product is rounded before it is added, and the lanes are then folded by
    // fold_q. Changing either would change the stored bits.
    dot_blocks<false>(nb, read_bf16{x}, read_bf16{y}, acc);
    float v[8];
    for (int j = 0; j < 8; ++j) {
        v[j] = (acc[0][j] + acc[2][j]) + (acc[1][j] + acc[3][j]);
    }
    *s = tail_double(fold_q(v), nb, n, read_bf16{x}, read_bf16{y});
}

void vec_dot_f16_f32(int n, float * s, const dade_fp16_t * x, const float * y) {
    // Not const, since the loop of eights below advances it and leaves at most 7 elements for the
    // tail. For n = 45 it goes 32, 40, and the tail takes 5.
    int nb = n & ~31;
    float acc[4][8];
    dot_blocks<true>(nb, read_f16{x}, read_f32{y}, acc);
    // further blocks of eight go into the first accumulator
    for (; nb + 8 <= n; nb += 8) {
        for (int j = 0; j < 8; ++j) {
            acc[0][j] = fmaf(f16_to_f32(x[nb + j]), y[nb + j], acc[0][j]);
        }
    }
    float v[8];
    for (int j = 0; j < 8; ++j) {
        // Pairs 0 with 1 and 2 with 3, unlike the other dot products here.
        v[j] = (acc[0][j] + acc[1][j]) + (acc[2][j] + acc[3][j]);
    }
    *s = tail_double(fold_q(v), nb, n, read_f16{x}, read_f32{y});
}

void vec_silu_f32(int n, float * y, const float * x) {
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int j = 0; j < 8; ++j) {
            const float v = x[i + j];
            // For v = -200 the exponential is +inf and the quotient is -0, so large negative
            // inputs need no special case.
            y[i + j] = v / (1.0f + dade_vec_expf_lane(-v));
        }
    }
    for (; i < n; ++i) {
        const float v = x[i];
        // The tail uses the library's expf instead of the lane exponential, so the same input can
        // differ in its last bits depending on whether it falls in a full block of eight.
        y[i] = v / (1.0f + expf(-v));
    }
}

void vec_swiglu_f32(int n, float * y, const float * x, const float * g) {
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int j = 0; j < 8; ++j) {
            const float v = x[i + j];
            // The activation is rounded before it is multiplied by the gate g. Folding g into the
            // numerator would round differently.
            y[i + j] = (v / (1.0f + dade_vec_expf_lane(-v))) * g[i + j];
        }
    }
    for (; i < n; ++i) {
        const float v = x[i];
        y[i] = (v / (1.0f + expf(-v))) * g[i];
    }
}

// -1.702 in single precision (bits 0xBFD9DB23)
static inline float gelu_quick_coef() {
    return dade_fp32_from_bits(0xbfd9db23u);
}

void vec_gelu_quick_f32(int n, float * y, const float * x) {
    const float c = gelu_quick_coef();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int j = 0; j < 8; ++j) {
            const float v = x[i + j];
            // c is negative, so v * c is already the negated exponent of the sigmoid and no
            // further minus sign is needed.
            y[i + j] = v / (1.0f + dade_vec_expf_lane(v * c));
        }
    }
    for (; i < n; ++i) {
        const float v = x[i];
        // The tail forms the reciprocal and then multiplies, which rounds once more than the
        // block's single division. The two expressions are not interchangeable bit for bit.
        y[i] = v * (1.0f / (1.0f + expf(v * c)));
    }
}

void vec_geglu_quick_f32(int n, float * y, const float * x, const float * g) {
    const float c = gelu_quick_coef();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int j = 0; j < 8; ++j) {
            const float v = x[i + j];
            y[i + j] = (v / (1.0f + dade_vec_expf_lane(v * c))) * g[i + j];
        }
    }
    for (; i < n; ++i) {
        const float v = x[i];
        // The order is reciprocal, then v, then the gate, matching the tail of vec_gelu_quick_f32
        // with g applied last.
        y[i] = ((1.0f / (1.0f + expf(v * c))) * v) * g[i];
    }
}

// Stores exp(x[i] - max) and returns the sum without normalising, so the caller still has to
// divide the row by it. With max the largest element, no exponent is above 0, nothing overflows,
// and the largest element contributes exactly 1.
double vec_soft_max_f32(int n, float * y, const float * x, float max) {
    double sum = 0.0;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        float v[8];
        for (int j = 0; j < 8; ++j) {
            v[j] = dade_vec_expf_lane(x[i + j] - max);
            y[i + j] = v[j];
        }
        // Each block is folded in single precision and only its total is added in double. Adding
        // the eight lanes separately in double would give other bits.
        sum += (double) fold_q(v);
    }
    for (; i < n; ++i) {
        const float v = expf(x[i] - max);
        y[i] = v;
        sum += (double) v;
    }
    return sum;
}

// Writes the centred row to y and returns the mean of the squared deviations, dividing by n and
// not n - 1. For x = {1, 3} and mean 2, y is {-1, 1} and the result is 1. An empty row gives 0.0 /
// 0.0, which is NaN.
double vec_cvar_f32(int n, float * y, const float * x, float mean) {
    double sum = 0.0;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        float v[8];
        for (int j = 0; j < 8; ++j) {
            const float d = x[i + j] - mean;
            y[i + j] = d;
            v[j] = d * d;
        }
        sum += (double) fold_q(v);
    }
    for (; i < n; ++i) {
        const float d = x[i] - mean;
        y[i] = d;
        sum += (double) (d * d);
    }
    return sum / (double) n;
}

// No block and tail split here: each element takes the same scalar function, so a result does not
// depend on its position.
void vec_gelu_f32(int n, float * y, const float * x) {
    for (int i = 0; i < n; ++i) {
        y[i] = dade_cpu_gelu_f32(x[i]);
    }
}

} // namespace dade::cpu::portable

// ---------------------------------------------------------------------------
// The exponential of the activation and soft-max blocks, one lane
// ---------------------------------------------------------------------------

float dade_vec_expf_lane(float t) {
    // At this magnitude neighbouring floats are 1 apart, so the addition rounds to an integer and
    // leaves it in the low mantissa bits of z. For t = 1, z - shift gives n = 1.
    const float shift = dade_fp32_from_bits(0x4b400000u); // 0x1.8p23
    const float z     = fmaf(t, dade_fp32_from_bits(0x3fb8aa3bu), shift);
    const float n     = z - shift; // t * log2(e), rounded to an integer
    // ln 2 is subtracted in two parts, the first short enough that n times it is exact, so the
    // remainder b keeps its low digits. For t = 1, b is about 0.3069.
    float       b     = fmaf(-n, dade_fp32_from_bits(0x3f317200u), t);
    b                 = fmaf(-n, dade_fp32_from_bits(0x35bfbe8eu), b);

    // Moves the integer from the low bits of z into the exponent field, and the upper bits of z
    // fall off the top. For n = 1, k is 2, and 2 * exp(0.3069) is about 2.718.
    const uint32_t e = dade_fp32_to_bits(z) << 23;
    const float    k = dade_fp32_from_bits(e + 0x3f800000u); // 2^n while n is in range

    // The polynomial ends at b^5 with its own coefficients, while dade_vmath_expf goes to b^7, so
    // the two exponentials do not give the same bits and cannot replace each other.
    const float c1 = dade_fp32_from_bits(0x3f7ffff6u);
    const float c2 = dade_fp32_from_bits(0x3efffedbu);
    const float c3 = dade_fp32_from_bits(0x3e2aaf33u);
    const float c4 = dade_fp32_from_bits(0x3d2b9f17u);
    const float c5 = dade_fp32_from_bits(0x3c072010u);

    const float u = b * b;
    const float p = fmaf(u, fmaf(b, c5, c4), fmaf(b, c3, c2));
    const float m = c1 * b;
    const float j = fmaf(u, p, m); // exp(b) - 1

    const float an = fabsf(n);
    // Written as a negated comparison so that NaN, which fails every ordering test, leaves here
    // and is returned as NaN.
    if (!(an > 126.0f)) {
        return fmaf(k, j, k);
    }
    // Splits 2^n into s1 * s2, relying on unsigned wraparound. For n = 128, s1 = 2^127 and s2 = 2,
    // so exp(88.7) stays finite. For n = -130, s1 = 2^-125 and s2 = 2^-5.
    const uint32_t g  = (n <= 0.0f) ? 0x82000000u : 0u;
    const float    s1 = dade_fp32_from_bits(0x7f000000u + g);
    const float    s2 = dade_fp32_from_bits(e - g);
    // Must come before s2 is used: at n = 300 the shifted exponent would run into the sign bit.
    // Squaring s1 gives +inf for positive n and 0 for negative n, infinite inputs included.
    if (an > 192.0f) {
        return s1 * s1;
    }
    // s1 is applied last, so overflow or rounding to a subnormal happens only in this final
    // multiplication.
    return fmaf(s2, j, s2) * s1;
}

// ---------------------------------------------------------------------------
// Run-time choice
// ---------------------------------------------------------------------------

void dade_vec_dot_f32(int n, float * s, size_t, const void * x, size_t, const void * y, size_t, int) {
    if (dade_cpu_x86_avx2()) {
        dade::cpu::avx2::vec_dot_f32(n, s, (const float *) x, (const float *) y);
    } else {
        dade::cpu::portable::vec_dot_f32(n, s, (const float *) x, (const float *) y);
    }
}

void dade_vec_dot_f16(int n, float * s, size_t, const void * x, size_t, const void * y, size_t, int) {
    if (dade_cpu_x86_avx2()) {
        dade::cpu::avx2::vec_dot_f16(n, s, (const dade_fp16_t *) x, (const dade_fp16_t *) y);
    } else {
        dade::cpu::portable::vec_dot_f16(n, s, (const dade_fp16_t *) x, (const dade_fp16_t *) y);
    }
}

void dade_vec_dot_bf16(int n, float * s, size_t, const void * x, size_t, const void * y, size_t, int) {
    if (dade_cpu_x86_avx2()) {
        dade::cpu::avx2::vec_dot_bf16(n, s, (const dade_bf16_t *) x, (const dade_bf16_t *) y);
    } else {
        dade::cpu::portable::vec_dot_bf16(n, s, (const dade_bf16_t *) x, (const dade_bf16_t *) y);
    }
}

// The operands are not symmetric: x has to be the f16 row and y the f32 row, and the void pointers
// hide a swap from the compiler.
void dade_vec_dot_f16_f32(int n, float * s, size_t, const void * x, size_t, const void * y, size_t, int) {
    if (dade_cpu_x86_avx2()) {
        dade::cpu::avx2::vec_dot_f16_f32(n, s, (const dade_fp16_t *) x, (const float *) y);
    } else {
        dade::cpu::portable::vec_dot_f16_f32(n, s, (const dade_fp16_t *) x, (const float *) y);
    }
}

// Multiplies nx rows of x by the same y and writes s[0] to s[nx - 1]. bx is the distance between
// rows in bytes, not elements: with bx = 256, row 2 starts 512 bytes in.
void dade_vec_dot_f16_f32_rows(int n, float * s, const void * x, size_t bx, const void * y, int nx) {
    if (dade_cpu_x86_avx2()) {
        dade::cpu::avx2::vec_dot_f16_f32_rows(n, s, (const dade_fp16_t *) x, bx, (const float *) y, nx);
        return;
    }
    for (int i = 0; i < nx; ++i) {
        dade::cpu::portable::vec_dot_f16_f32(n, s + i, (const dade_fp16_t *) ((const char *) x + (size_t) i * bx),
                                             (const float *) y);
    }
}

size_t dade_vec_dot_f16_f32_rows_lead(size_t row_bytes) {
    // Without AVX2 the lead is 0, as the portable loop handles the rows one at a time.
    return dade_cpu_x86_avx2() ? dade::cpu::avx2::vec_dot_f16_f32_rows_lead(row_bytes) : 0;
}

void dade_vec_dot_f32_rows(int n, float * s, const void * x, size_t bx, const void * y, int nx) {
    if (dade_cpu_x86_avx2()) {
        dade::cpu::avx2::vec_dot_f32_rows(n, s, (const float *) x, bx, (const float *) y, nx);
        return;
    }
    // Each row goes through the single-row product, so in the portable form s[i] has the same bits
    // as a separate call for that row.
    for (int i = 0; i < nx; ++i) {
        dade::cpu::portable::vec_dot_f32(n, s + i, (const float *) ((const char *) x + (size_t) i * bx),
                                         (const float *) y);
    }
}

void dade_vec_silu_f32(int n, float * y, const float * x) {
    // The widest form is tested first, since the AVX2 test could also hold on a processor with
    // AVX-512 and would then take the call.
    if (use_avx512()) {
        dade::cpu::avx512::vec_silu_f32(n, y, x);
    } else if (dade_cpu_x86_avx2()) {
        dade::cpu::avx2::vec_silu_f32(n, y, x);
    } else {
        dade::cpu::portable::vec_silu_f32(n, y, x);
    }
}

void dade_vec_swiglu_f32(int n, float * y, const float * x, const float * g) {
    if (use_avx512()) {
        dade::cpu::avx512::vec_swiglu_f32(n, y, x, g);
    } else if (dade_cpu_x86_avx2()) {
        dade::cpu::avx2::vec_swiglu_f32(n, y, x, g);
    } else {
        dade::cpu::portable::vec_swiglu_f32(n, y, x, g);
    }
}

void dade_vec_gelu_quick_f32(int n, float * y, const float * x) {
    if (dade_cpu_x86_avx2()) {
        dade::cpu::avx2::vec_gelu_quick_f32(n, y, x);
    } else {
        dade::cpu::portable::vec_gelu_quick_f32(n, y, x);
    }
}

void dade_vec_gelu_f32(int n, float * y, const float * x) {
    if (dade_cpu_x86_avx2()) {
        dade::cpu::avx2::vec_gelu_f32(n, y, x);
    } else {
        dade::cpu::portable::vec_gelu_f32(n, y, x);
    }
}

void dade_vec_geglu_quick_f32(int n, float * y, const float * x, const float * g) {
    if (dade_cpu_x86_avx2()) {
        dade::cpu::avx2::vec_geglu_quick_f32(n, y, x, g);
    } else {
        dade::cpu::portable::vec_geglu_quick_f32(n, y, x, g);
    }
}

double dade_vec_soft_max_f32(int n, float * y, const float * x, float max) {
    if (use_avx512()) {
        return dade::cpu::avx512::vec_soft_max_f32(n, y, x, max);
    }
    if (dade_cpu_x86_avx2()) {
        return dade::cpu::avx2::vec_soft_max_f32(n, y, x, max);
    }
    return dade::cpu::portable::vec_soft_max_f32(n, y, x, max);
}

// Stores x[i] - max, not the finished log-soft-max: the caller has to subtract the returned
// logarithm from each element. For x = {0, 0} and max = 0, y is {0, 0} and the result is about
// 0.693, giving -0.693, the log of 0.5.
double dade_vec_log_soft_max_f32(int n, float * y, const float * x, float max) {
    // element by element in every form: the sum is exact enough in double
    // and the row is read once
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const float v = x[i] - max;
        y[i] = v;
        sum += (double) expf(v);
    }
    // The sum is narrowed to float before the logarithm. An empty row has sum 0 and returns -inf.
    return (double) logf((float) sum);
}

double dade_vec_cvar_f32(int n, float * y, const float * x, float mean) {
    if (dade_cpu_x86_avx2()) {
        return dade::cpu::avx2::vec_cvar_f32(n, y, x, mean);
    }
    return dade::cpu::portable::vec_cvar_f32(n, y, x, mean);
}
