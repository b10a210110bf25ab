// Conversion entries, conversion tables and portable dot-product kernels of
// the quantised types, and the run-time choice of their x86 vector forms.
#include "dade-cpu/quants.h"

#include "dade-cpu/dade-cpu-kernel.h"
#include "dade-quants-rows.h"

#include <atomic>
#include <math.h>
#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
// Defined as 1 or 0 on every platform, so the blocks below test it with #if; an #ifdef would be
// true in both cases and would pull in x86 calls elsewhere.
#    define DADE_CPU_QUANTS_X86 1
#    include "dade-cpu/arch/x86/quants_avx2.h"
#    include "dade-cpu/arch/x86/quants_avx512.h"
#    include "dade-cpu/arch/x86/quants_avxvnni.h"
#else
#    define DADE_CPU_QUANTS_X86 0
#endif

// ---------------------------------------------------------------------------
// Run-time selection
// ---------------------------------------------------------------------------

namespace {

// While set, the AVX2 test fails, and with it the AVX-512 and AVX-VNNI tests, since both of those
// call the AVX2 one.
std::atomic<bool> g_force_generic{ false };

} // namespace

// The flag is read again on each call, so a change takes effect from the next dispatch on. Relaxed
// order is enough because the flag publishes no other data; a thread that is already inside a
// kernel finishes in the form it started with.
bool dade_cpu_quants_use_avx2(void) {
    return dade_cpu_x86_avx2() && !g_force_generic.load(std::memory_order_relaxed);
}

void dade_cpu_quants_force_generic(bool force) {
    g_force_generic.store(force, std::memory_order_relaxed);
}

namespace {
// The two caps are independent switches. This one rules out both AVX-512 and AVX-VNNI, the next
// one only AVX-512, so with both set the result is plain AVX2.
std::atomic<bool> g_limit_to_avx2{ false };
std::atomic<bool> g_limit_to_avx_vnni{ false };
} // namespace

bool dade_cpu_quants_use_avx512(void) {
#if DADE_CPU_QUANTS_X86
    // The processor test runs once, on the first call, and its result is kept. The override flags
    // stay out of the static initialiser, because a value frozen there would make later calls of
    // the setters useless.
    static const bool vnni = dade_cpu_x86_avx512() && __builtin_cpu_supports("avx512vnni");
    return vnni && dade_cpu_quants_use_avx2() && !g_limit_to_avx2.load(std::memory_order_relaxed) &&
           !g_limit_to_avx_vnni.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

// True only when the AVX-512 form is not chosen, so at most one of the two tests holds at a time.
// On a processor with both, this becomes true once dade_cpu_quants_limit_to_avx_vnni(true) has
// switched AVX-512 off.
bool dade_cpu_quants_use_avx_vnni(void) {
#if DADE_CPU_QUANTS_X86
    return dade_cpu_x86_avx_vnni() && dade_cpu_quants_use_avx2() && !dade_cpu_quants_use_avx512() &&
           !g_limit_to_avx2.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

// Caps the choice from above and cannot switch anything on: without AVX-VNNI in the processor the
// dispatch falls back to AVX2 or the portable form.
void dade_cpu_quants_limit_to_avx_vnni(bool on) {
    g_limit_to_avx_vnni.store(on, std::memory_order_relaxed);
}

void dade_cpu_quants_limit_to_avx2(bool on) {
    g_limit_to_avx2.store(on, std::memory_order_relaxed);
}

bool dade_cpu_quants_limited_to_avx2(void) {
    return g_limit_to_avx2.load(std::memory_order_relaxed);
}

// The stored 16 bits of the half serve directly as the table index, so the argument has to be a
// raw half field and not a float. The d of a q8_K block is used without this macro in the kernels
// below.
#define FP16_TO_FP32(h) (dade_table_f32_f16[(h)])

// ---------------------------------------------------------------------------
// Conversion entries
// ---------------------------------------------------------------------------

void quantize_row_q4_0(const float * x, void * y, int64_t k) { quantize_row_q4_0_ref(x, y, k); }
void quantize_row_q4_1(const float * x, void * y, int64_t k) { quantize_row_q4_1_ref(x, y, k); }
void quantize_row_q5_0(const float * x, void * y, int64_t k) { quantize_row_q5_0_ref(x, y, k); }
void quantize_row_q5_1(const float * x, void * y, int64_t k) { quantize_row_q5_1_ref(x, y, k); }

// The _generic names give a way to reach the reference conversion whatever the processor and the
// flags say; the plain names below choose at run time.
void quantize_row_q8_0_generic(const float * x, void * y, int64_t k) { quantize_row_q8_0_ref(x, y, k); }
void quantize_row_q8_1_generic(const float * x, void * y, int64_t k) { quantize_row_q8_1_ref(x, y, k); }

// Tests the widest form first: use_avx2 is also true whenever use_avx512 is, so the reverse order
// would never reach the AVX-512 branch.
void quantize_row_q8_0(const float * x, void * y, int64_t k) {
#if DADE_CPU_QUANTS_X86
    if (dade_cpu_quants_use_avx512()) {
        quantize_row_q8_0_avx512(x, y, k);
        return;
    }
    if (dade_cpu_quants_use_avx2()) {
        quantize_row_q8_0_avx2(x, y, k);
        return;
    }
#endif
    quantize_row_q8_0_generic(x, y, k);
}

// There is no AVX-512 branch here, so a processor with AVX-512 VNNI takes the AVX2 form for q8_1.
void quantize_row_q8_1(const float * x, void * y, int64_t k) {
#if DADE_CPU_QUANTS_X86
    if (dade_cpu_quants_use_avx2()) {
        quantize_row_q8_1_avx2(x, y, k);
        return;
    }
#endif
    quantize_row_q8_1_generic(x, y, k);
}

void quantize_row_q2_K(const float * x, void * y, int64_t k) { quantize_row_q2_K_ref(x, y, k); }
void quantize_row_q3_K(const float * x, void * y, int64_t k) { quantize_row_q3_K_ref(x, y, k); }
void quantize_row_q4_K(const float * x, void * y, int64_t k) { quantize_row_q4_K_ref(x, y, k); }
void quantize_row_q5_K(const float * x, void * y, int64_t k) { quantize_row_q5_K_ref(x, y, k); }
void quantize_row_q6_K(const float * x, void * y, int64_t k) { quantize_row_q6_K_ref(x, y, k); }
// Not dispatched: the plain and the _generic name both run the same reference conversion, so
// forcing the generic path changes nothing for q8_K.
void quantize_row_q8_K(const float * x, void * y, int64_t k) { quantize_row_q8_K_ref(x, y, k); }
void quantize_row_q8_K_generic(const float * x, void * y, int64_t k) { quantize_row_q8_K_ref(x, y, k); }

void quantize_row_tq1_0(const float * x, void * y, int64_t k) { quantize_row_tq1_0_ref(x, y, k); }
void quantize_row_tq2_0(const float * x, void * y, int64_t k) { quantize_row_tq2_0_ref(x, y, k); }
void quantize_row_iq4_nl(const float * x, void * y, int64_t k) { quantize_row_iq4_nl_ref(x, y, k); }
// Goes through an entry that takes a row count, with a count of 1 and k values in that row, and
// passes null as the last argument.
void quantize_row_iq4_xs(const float * x, void * y, int64_t k) { quantize_iq4_xs(x, y, 1, k, nullptr); }

void quantize_row_mxfp4(const float * x, void * y, int64_t k) { quantize_row_mxfp4_ref(x, y, k); }
void quantize_row_nvfp4(const float * x, void * y, int64_t k) { quantize_row_nvfp4_ref(x, y, k); }
void quantize_row_q1_0(const float * x, void * y, int64_t k) { quantize_row_q1_0_ref(x, y, k); }
void quantize_row_q2_0(const float * x, void * y, int64_t k) { quantize_row_q2_0_ref(x, y, k); }
void quantize_row_f8_e4m3(const float * x, void * y, int64_t k) { quantize_row_f8_e4m3_ref(x, y, k); }

// ---------------------------------------------------------------------------
// Portable kernels of the small-block formats
// ---------------------------------------------------------------------------

#define DADE_VEC_DOT_ARGS \
    int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc
// These kernels compute one product of one row pair and ignore the strides and nrc. The macro
// keeps the shared signature free of unused-parameter warnings.
#define DADE_VEC_DOT_UNUSED \
    (void) bs;              \
    (void) bx;              \
    (void) by;              \
    (void) nrc

// Sums each block in integers and applies the scales once per block. The block count is n divided
// by the block size, rounded down, so n should be a multiple of it: values past the last full
// block are not read. With n below one block the result is 0.
void dade_vec_dot_q4_0_q8_0_generic(DADE_VEC_DOT_ARGS) {
    DADE_VEC_DOT_UNUSED;
    const block_q4_0 * x  = (const block_q4_0 *) vx;
    const block_q8_0 * y  = (const block_q8_0 *) vy;
    const int          nb = n / QK8_0;
    float sumf = 0.0f;
    for (int ib = 0; ib < nb; ++ib) {
        int sumi = 0;
        for (int j = 0; j < QK4_0 / 2; ++j) {
            // The low nibbles hold the first half of the block and the high nibbles the second
            // half, not neighbouring pairs. Subtracting 8 maps codes 0..15 to -8..7: byte 0x2F
            // gives v0 = 15 - 8 = 7 for value j and v1 = 2 - 8 = -6 for value j + QK4_0 / 2.
            const int v0 = (x[ib].qs[j] & 0x0F) - 8;
            const int v1 = (x[ib].qs[j] >> 4) - 8;
            sumi += v0 * y[ib].qs[j] + v1 * y[ib].qs[j + QK4_0 / 2];
        }
        // The sum is multiplied by x's scale first, which may round, and only then fused with y's
        // scale. Most kernels below multiply the two scales together first; regrouping here can
        // change the last bits of the result.
        sumf = fmaf((float) sumi * FP16_TO_FP32(x[ib].d), FP16_TO_FP32(y[ib].d), sumf);
    }
    *s = sumf;
}

// Here x stands for d * code + m with unsigned codes 0..15, so the block's product splits into dx
// * dy * sum(code * y) plus m times the scaled sum of y.
void dade_vec_dot_q4_1_q8_1_generic(DADE_VEC_DOT_ARGS) {
    DADE_VEC_DOT_UNUSED;
    const block_q4_1 * x  = (const block_q4_1 *) vx;
    const block_q8_1 * y  = (const block_q8_1 *) vy;
    const int          nb = n / QK8_1;
    float sumf = 0.0f;
    for (int ib = 0; ib < nb; ++ib) {
        int sumi = 0;
        for (int j = 0; j < QK4_1 / 2; ++j) {
            const int v0 = x[ib].qs[j] & 0x0F;
            const int v1 = x[ib].qs[j] >> 4;
            sumi += v0 * y[ib].qs[j] + v1 * y[ib].qs[j + QK4_1 / 2];
        }
        const float dxy = FP16_TO_FP32(x[ib].d) * FP16_TO_FP32(y[ib].d);
        // No y scale is applied to the m term, so y's s must already be the sum of the block's
        // values times its d. The block total is rounded once by the fused step and once more when
        // it is added to sumf.
        sumf = sumf + fmaf(dxy, (float) sumi, FP16_TO_FP32(x[ib].m) * FP16_TO_FP32(y[ib].s));
    }
    *s = sumf;
}

void dade_vec_dot_q5_0_q8_0_generic(DADE_VEC_DOT_ARGS) {
    DADE_VEC_DOT_UNUSED;
    const block_q5_0 * x  = (const block_q5_0 *) vx;
    const block_q8_0 * y  = (const block_q8_0 *) vy;
    const int          nb = n / QK8_0;
    float sumf = 0.0f;
    for (int ib = 0; ib < nb; ++ib) {
        // qh is a byte array, so it is copied rather than read through a cast pointer, which could
        // break alignment and aliasing rules. On a little-endian machine bit j is then the fifth
        // bit of value j.
        uint32_t qh;
        memcpy(&qh, x[ib].qh, sizeof(qh));
        int sumi = 0;
        for (int j = 0; j < QK5_0 / 2; ++j) {
            // Bits 0..15 of qh belong to the first half of the block and bits 16..31 to the second
            // half. Each is moved to weight 16, above the nibble.
            const int h0 = (int) ((qh >> j) & 1) << 4;
            const int h1 = (int) ((qh >> (j + 16)) & 1) << 4;
            // Codes 0..31 become -16..15. A nibble of 3 with its high bit set gives 19 - 16 = 3;
            // with the bit clear it gives 3 - 16 = -13.
            const int v0 = ((x[ib].qs[j] & 0x0F) | h0) - 16;
            const int v1 = ((x[ib].qs[j] >> 4) | h1) - 16;
            sumi += v0 * y[ib].qs[j] + v1 * y[ib].qs[j + QK5_0 / 2];
        }
        // A product of two halves has at most 22 significant bits and so is exact in a float; the
        // only rounding is that of the fused step.
        sumf = fmaf(FP16_TO_FP32(x[ib].d) * FP16_TO_FP32(y[ib].d), (float) sumi, sumf);
    }
    *s = sumf;
}

void dade_vec_dot_q5_1_q8_1_generic(DADE_VEC_DOT_ARGS) {
    DADE_VEC_DOT_UNUSED;
    const block_q5_1 * x  = (const block_q5_1 *) vx;
    const block_q8_1 * y  = (const block_q8_1 *) vy;
    const int          nb = n / QK8_1;
    float sumf = 0.0f;
    for (int ib = 0; ib < nb; ++ib) {
        uint32_t qh;
        memcpy(&qh, x[ib].qh, sizeof(qh));
        int sumi = 0;
        for (int j = 0; j < QK5_1 / 2; ++j) {
            const int h0 = (int) ((qh >> j) & 1) << 4;
            const int h1 = (int) ((qh >> (j + 16)) & 1) << 4;
            // Same bit layout as q5_0 but without the -16 offset: codes stay 0..31, and m carries
            // the offset of the block.
            const int v0 = (x[ib].qs[j] & 0x0F) | h0;
            const int v1 = (x[ib].qs[j] >> 4) | h1;
            sumi += v0 * y[ib].qs[j] + v1 * y[ib].qs[j + QK5_1 / 2];
        }
        const float dxy = FP16_TO_FP32(x[ib].d) * FP16_TO_FP32(y[ib].d);
        // The m term enters the fused step and sumf is added after it, as in the q4_1 kernel.
        // Fusing with sumf instead would round differently.
        sumf = fmaf(dxy, (float) sumi, FP16_TO_FP32(x[ib].m) * FP16_TO_FP32(y[ib].s)) + sumf;
    }
    *s = sumf;
}

void dade_vec_dot_q8_0_q8_0_generic(DADE_VEC_DOT_ARGS) {
    DADE_VEC_DOT_UNUSED;
    const block_q8_0 * x  = (const block_q8_0 *) vx;
    const block_q8_0 * y  = (const block_q8_0 *) vy;
    const int          nb = n / QK8_0;
    float sumf = 0.0f;
    for (int ib = 0; ib < nb; ++ib) {
        int sumi = 0;
        for (int j = 0; j < QK8_0; ++j) {
            // With 32 values a block, the sum stays within 32 * 128 * 128 = 524288, far from int
            // overflow and below 2^24, so its conversion to float is exact.
            sumi += x[ib].qs[j] * y[ib].qs[j];
        }
        sumf = fmaf((float) sumi, FP16_TO_FP32(x[ib].d) * FP16_TO_FP32(y[ib].d), sumf);
    }
    *s = sumf;
}

void dade_vec_dot_mxfp4_q8_0_generic(DADE_VEC_DOT_ARGS) {
    DADE_VEC_DOT_UNUSED;
    const block_mxfp4 * x  = (const block_mxfp4 *) vx;
    const block_q8_0 *  y  = (const block_q8_0 *) vy;
    const int           nb = n / QK_MXFP4;
    float sumf = 0.0f;
    for (int ib = 0; ib < nb; ++ib) {
        int sumi = 0;
        for (int j = 0; j < QK_MXFP4 / 2; ++j) {
            // Each 4-bit code indexes a table of integers, which keeps the block sum exact. The
            // high nibbles pair with y values from 16 on, so the fixed 16 must stay equal to
            // QK_MXFP4 / 2.
            sumi += kvalues_fp4[x[ib].qs[j] & 0x0F] * y[ib].qs[j] + kvalues_fp4[x[ib].qs[j] >> 4] * y[ib].qs[j + 16];
        }
        // The block's scale is a single byte e, turned into a float by table lookup instead of the
        // half conversion used for y.
        const float d = dade_table_f32_e8m0_half[x[ib].e] * FP16_TO_FP32(y[ib].d);
        sumf = fmaf(d, (float) sumi, sumf);
    }
    *s = sumf;
}

// One x block spans two q8_0 blocks and has four runs of 16 values, each with a scale of its own,
// so the float accumulation happens per run and not per block.
void dade_vec_dot_nvfp4_q8_0_generic(DADE_VEC_DOT_ARGS) {
    DADE_VEC_DOT_UNUSED;
    const block_nvfp4 * x  = (const block_nvfp4 *) vx;
    const block_q8_0 *  y  = (const block_q8_0 *) vy;
    const int           nb = n / QK_NVFP4;
    float sumf = 0.0f;
    for (int ib = 0; ib < nb; ++ib) {
        for (int j = 0; j < 4; ++j) {
            // Run j lies in y block j / 2, in its first or second 16 values. For j = 3 that is y[2
            // * ib + 1] from offset 16, with the codes in bytes 24..31 of x.
            const block_q8_0 * ya = &y[2 * ib + j / 2];
            const int          o  = 16 * (j % 2);
            const uint8_t *    qs = x[ib].qs + 8 * j;
            int sumi = 0;
            for (int k = 0; k < 8; ++k) {
                // The halves are those of the run, not of the block: the low nibbles of its 8
                // bytes are values 0..7 and the high nibbles values 8..15.
                sumi += kvalues_fp4[qs[k] & 0x0F] * ya->qs[o + k] + kvalues_fp4[qs[k] >> 4] * ya->qs[o + k + 8];
            }
            const float d = dade_table_f32_ue4m3[x[ib].d[j]] * FP16_TO_FP32(ya->d);
            sumf = fmaf(d, (float) sumi, sumf);
        }
    }
    *s = sumf;
}

// One bit per value: a set bit counts y as it is, a clear bit counts it negated. An x block covers
// four q8_0 blocks, each with its own scale, so y must hold four times as many blocks as x.
void dade_vec_dot_q1_0_q8_0_generic(DADE_VEC_DOT_ARGS) {
    DADE_VEC_DOT_UNUSED;
    const block_q1_0 * x  = (const block_q1_0 *) vx;
    const block_q8_0 * y  = (const block_q8_0 *) vy;
    const int          nb = n / QK1_0;
    float sumf = 0.0f;
    for (int ib = 0; ib < nb; ++ib) {
        float f = 0.0f;
        for (int j = 0; j < 4; ++j) {
            const block_q8_0 * ya = &y[4 * ib + j];
            int sumi = 0;
            for (int k = 0; k < 32; ++k) {
                const int bit = 32 * j + k;
                const int yv  = ya->qs[k];
                // Bits are taken from the lowest up: value 37 (j = 1, k = 5) is bit 5 of byte 4.
                sumi += ((x[ib].qs[bit / 8] >> (bit % 8)) & 1) ? yv : -yv;
            }
            // The four sums are joined under their y scales first; x's scale is common to all of
            // them and is applied once, after the loop.
            f = fmaf((float) sumi, FP16_TO_FP32(ya->d), f);
        }
        sumf = fmaf(FP16_TO_FP32(x[ib].d), f, sumf);
    }
    *s = sumf;
}

void dade_vec_dot_q2_0_q8_0_generic(DADE_VEC_DOT_ARGS) {
    DADE_VEC_DOT_UNUSED;
    const block_q2_0 * x  = (const block_q2_0 *) vx;
    const block_q8_0 * y  = (const block_q8_0 *) vy;
    const int          nb = n / QK2_0;
    float sumf = 0.0f;
    for (int ib = 0; ib < nb; ++ib) {
        int sumi[2] = { 0, 0 };
        for (int j = 0; j < 2; ++j) {
            const block_q8_0 * ya = &y[2 * ib + j];
            for (int k = 0; k < 32; ++k) {
                const int v = 32 * j + k;
                // Four 2-bit codes per byte, lowest first: value 37 is in byte 9, shifted right by
                // 2. Subtracting 1 below maps codes 0..3 to -1..2.
                const int c = (x[ib].qs[v / 4] >> (2 * (v % 4))) & 3;
                sumi[j] += (c - 1) * ya->qs[k];
            }
        }
        // The two y blocks have different scales, so their sums must stay apart until here. The
        // inner step, with 0.0f added, is just the rounded product for block 0; the outer one
        // fuses block 1 onto it.
        const float t = fmaf((float) sumi[1], FP16_TO_FP32(y[2 * ib + 1].d),
                             fmaf((float) sumi[0], FP16_TO_FP32(y[2 * ib].d), 0.0f));
        sumf = fmaf(t, FP16_TO_FP32(x[ib].d), sumf);
    }
    *s = sumf;
}

// ---------------------------------------------------------------------------
// f8_e4m3 x f32 (a single kernel; the vector body keeps this exact order)
// ---------------------------------------------------------------------------

namespace {

// Keeps 32 running sums, laid out as four groups of eight lanes, so that each addition happens in
// the order a four-register vector loop would use. A plain left-to-right loop would give a
// slightly different sum.
void vec_dot_f8_e4m3_f32_scalar(int n, float * s, const uint8_t * x, const float * y) {
    float acc[4][8] = {};
    // A negative n gives no groups here and no turns of the tail loop, so the result is 0, as it
    // is for n = 0.
    const int ng = n > 0 ? n / 32 : 0;
    for (int g = 0; g < ng; ++g) {
        for (int a = 0; a < 4; ++a) {
            for (int l = 0; l < 8; ++l) {
                const int i = 32 * g + 8 * a + l;
                acc[a][l] = fmaf(dade_table_f32_f8_e4m3[x[i]], y[i], acc[a][l]);
            }
        }
    }
    float r[8];
    for (int l = 0; l < 8; ++l) {
        // The pairing is part of the result: float addition is not associative, so groups 0 and 2,
        // then 1 and 3, then lanes l and l + 4 have to be joined in this order.
        r[l] = (acc[0][l] + acc[2][l]) + (acc[1][l] + acc[3][l]);
    }
    float t[4];
    for (int l = 0; l < 4; ++l) {
        t[l] = r[l] + r[l + 4];
    }
    float sum = (t[0] + t[1]) + (t[2] + t[3]);
    // Values past the last full group of 32 are added one by one to the already reduced sum. For n
    // = 70 two groups cover 0..63 and this loop takes 64..69.
    for (int i = 32 * ng; i < n; ++i) {
        sum = fmaf(dade_table_f32_f8_e4m3[x[i]], y[i], sum);
    }
    *s = sum;
}

} // namespace

void dade_vec_dot_f8_e4m3_f32(DADE_VEC_DOT_ARGS) {
#if DADE_CPU_QUANTS_X86
    if (dade_cpu_quants_use_avx2()) {
        dade_vec_dot_f8_e4m3_f32_avx2(n, s, bs, vx, bx, vy, by, nrc);
        return;
    }
#endif
    DADE_VEC_DOT_UNUSED;
    vec_dot_f8_e4m3_f32_scalar(n, s, (const uint8_t *) vx, (const float *) vy);
}

// ---------------------------------------------------------------------------
// Portable kernels of the K-quant and ternary formats
// ---------------------------------------------------------------------------

namespace {

// Unpacks scale j and min j, six bits each, for j in 0..7 from 12 bytes. Bytes 0..3 and 4..7 hold
// scales and mins 0..3 in their low six bits; their top two bits complete entries 4..7, whose low
// nibbles share bytes 8..11. For j = 5 with q[1] = 0x80, q[5] = 0x40 and q[9] = 0x3A, d is 10 + 32
// = 42 and m is 3 + 16 = 19.
inline void get_scale_min_k4(int j, const uint8_t * q, int * d, int * m) {
    if (j < 4) {
        *d = q[j] & 63;
        *m = q[j + 4] & 63;
    } else {
        *d = (q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4);
        *m = (q[j + 4] >> 4) | ((q[j] >> 6) << 4);
    }
}

// Code of value v of the 2-bit layout (q2_K, q3_K low bits, tq2_0).
inline int code_2bit(const uint8_t * qs, int v) {
    // Each 128 values take 32 bytes, and the four codes in a byte are 32 values apart. Value 200
    // is in byte 32 + 8 = 40, and since (200 % 128) / 32 = 2, its code is in bits 4 and 5.
    return (qs[32 * (v / 128) + v % 32] >> (2 * ((v % 128) / 32))) & 3;
}

// Adds strictly from lane 0 to lane 7; adding in pairs would round differently.
inline float sum_lanes_in_order(const float * F) {
    float r = 0.0f;
    for (int l = 0; l < 8; ++l) {
        r = r + F[l];
    }
    return r;
}

} // namespace

// Each byte packs up to five ternary digits, and the 256 values come in three stretches: 160 from
// bytes 0..31, 80 from bytes 32..47 and 16 from the four qh bytes. Within a stretch the digit
// number is the outer index, so neighbouring values come from neighbouring bytes.
void dade_vec_dot_tq1_0_q8_K_generic(DADE_VEC_DOT_ARGS) {
    DADE_VEC_DOT_UNUSED;
    const block_tq1_0 * x  = (const block_tq1_0 *) vx;
    const block_q8_K *  y  = (const block_q8_K *) vy;
    const int           nb = n / QK_K;
    static const uint8_t pow3[5] = { 1, 3, 9, 27, 81 };
    float sumf = 0.0f;
    for (int i = 0; i < nb; ++i) {
        int sum = 0;
        int v   = 0;
        for (int d = 0; d < 5; ++d) {
            for (int m = 0; m < 32; ++m) {
                // The product must wrap at 8 bits: that drops the digits before d, and the next
                // line reads the top remaining one by multiplying by 3 and keeping what passes
                // 256. Byte 200 gives q = 200, 88 and 8 for d = 0..2, so t = 2, 1 and 0, which
                // count as 1, 0 and -1.
                const uint8_t q = (uint8_t) (x[i].qs[m] * pow3[d]);
                const int     t = ((uint16_t) q * 3) >> 8;
                sum += (t - 1) * y[i].qs[m + 32 * d];
            }
        }
        v = 160;
        for (int d = 0; d < 5; ++d) {
            for (int m = 0; m < 16; ++m) {
                // The stride is 16 here instead of 32, so byte 32 + m supplies values 160 + m, 176
                // + m and so on up to 224 + m.
                const uint8_t q = (uint8_t) (x[i].qs[32 + m] * pow3[d]);
                const int     t = ((uint16_t) q * 3) >> 8;
                sum += (t - 1) * y[i].qs[v + m + 16 * d];
            }
        }
        v = 240;
        // Only four digits are read from each qh byte, as 4 * 4 values fill the block up to 256; a
        // fifth would index past the end of y's values.
        for (int d = 0; d < 4; ++d) {
            for (int j = 0; j < 4; ++j) {
                const uint8_t q = (uint8_t) (x[i].qh[j] * pow3[d]);
                const int     t = ((uint16_t) q * 3) >> 8;
                sum += (t - 1) * y[i].qs[v + j + 4 * d];
            }
        }
        sumf = fmaf((float) sum, FP16_TO_FP32(x[i].d) * y[i].d, sumf);
    }
    *s = sumf;
}

void dade_vec_dot_tq2_0_q8_K_generic(DADE_VEC_DOT_ARGS) {
    DADE_VEC_DOT_UNUSED;
    const block_tq2_0 * x  = (const block_tq2_0 *) vx;
    const block_q8_K *  y  = (const block_q8_K *) vy;
    const int           nb = n / QK_K;
    float sumf = 0.0f;
    for (int i = 0; i < nb; ++i) {
        int sum = 0;
        for (int v = 0; v < QK_K; ++v) {
            // Codes 0..3 stand for -1..2, with no sub-block scales, so one integer sum covers the
            // whole block.
            sum += (code_2bit(x[i].qs, v) - 1) * y[i].qs[v];
        }
        const float d = y[i].d * FP16_TO_FP32(x[i].d);
        sumf = fmaf(d, (float) sum, sumf);
    }
    *s = sumf;
}

// The x value is d * scale * code - dmin * min, with a 4-bit scale and a 4-bit min for each run of
// 16 values. The code part and the min part are summed apart as integers and joined once per
// block.
void dade_vec_dot_q2_K_q8_K_generic(DADE_VEC_DOT_ARGS) {
    DADE_VEC_DOT_UNUSED;
    const block_q2_K * x  = (const block_q2_K *) vx;
    const block_q8_K * y  = (const block_q8_K *) vy;
    const int          nb = n / QK_K;
    float sumf = 0.0f;
    for (int i = 0; i < nb; ++i) {
        int summs = 0;
        for (int j = 0; j < 16; ++j) {
            // The min is constant over a run, so it multiplies the run's sum of y values, taken
            // from bsums, which must agree with y's qs. The high nibble is the min; the low
            // nibble, used further down, is the scale.
            summs += y[i].bsums[j] * (x[i].scales[j] >> 4);
        }
        int isum = 0;
        for (int j = 0; j < 16; ++j) {
            int sub = 0;
            for (int l = 0; l < 16; ++l) {
                const int v = 16 * j + l;
                sub += code_2bit(x[i].qs, v) * y[i].qs[v];
            }
            isum += (x[i].scales[j] & 0xF) * sub;
        }
        const float dall = y[i].d * FP16_TO_FP32(x[i].d);
        const float dmin = y[i].d * FP16_TO_FP32(x[i].dmin);
        sumf = sumf + fmaf(dall, (float) isum, -(dmin * (float) summs));
    }
    *s = sumf;
}

// Values are 3-bit codes split between qs (low two bits) and hmask (high bit), with a signed 6-bit
// scale for each 16 values and no min. Sums are kept in eight lanes by v % 8 and stay apart until
// all blocks are done.
void dade_vec_dot_q3_K_q8_K_generic(DADE_VEC_DOT_ARGS) {
    DADE_VEC_DOT_UNUSED;
    const block_q3_K * x  = (const block_q3_K *) vx;
    const block_q8_K * y  = (const block_q8_K *) vy;
    const int          nb = n / QK_K;
    float F[8] = {};
    for (int i = 0; i < nb; ++i) {
        int sc[16];
        for (int j = 0; j < 16; ++j) {
            // Low four bits: scales 0..7 in the low nibbles of bytes 0..7, scales 8..15 in the
            // high nibbles of the same bytes. The upper two bits come from bytes 8..11. For j = 9
            // these are scales[1] >> 4 and bits 4 and 5 of scales[9]; with 5 and 2 the scale is 5
            // + 32 - 32 = 5.
            const int low  = j < 8 ? (x[i].scales[j] & 0xF) : (x[i].scales[j - 8] >> 4);
            const int high = (x[i].scales[8 + j % 4] >> (2 * (j / 4))) & 3;
            sc[j] = (low | (high << 4)) - 32;
        }
        int L[8] = {};
        for (int v = 0; v < QK_K; ++v) {
            // hmask byte v % 32 holds the high bits of eight values that are 32 apart. The bit
            // adds 4 and the fixed -4 centres the range, so a lies in -4..3.
            const int hi = (x[i].hmask[v % 32] >> (v / 32)) & 1;
            const int a  = code_2bit(x[i].qs, v) + 4 * hi - 4;
            L[v % 8] += sc[v / 16] * (y[i].qs[v] * a);
        }
        const float D = FP16_TO_FP32(x[i].d) * y[i].d;
        for (int l = 0; l < 8; ++l) {
            // Each lane is rounded on its own into its float sum. Adding up L first and scaling
            // once would be mathematically equal but would not give the same bits.
            F[l] = fmaf((float) L[l], D, F[l]);
        }
    }
    *s = sum_lanes_in_order(F);
}

namespace {

// Shared body of q4_K and q5_K, which use the same scale packing and the same nibble layout. The
// flag must match the block type behind vx, since it decides the stride between blocks and where
// each field is read.
void vec_dot_q4_5_K_generic(int n, float * s, const void * vx, const block_q8_K * y, bool five) {
    const int nb = n / QK_K;
    float F[8] = {};
    float sumf = 0.0f;
    for (int i = 0; i < nb; ++i) {
        const uint8_t * scales;
        const uint8_t * qs;
        // Stays null for q4_K, and the value loop uses that as its sign that there is no fifth
        // bit.
        const uint8_t * qh = nullptr;
        dade_half       hd, hdmin;
        if (five) {
            // The cast comes before the addition, so i steps over whole blocks of the chosen type.
            const block_q5_K * x = (const block_q5_K *) vx + i;
            scales = x->scales;
            qs     = x->qs;
            qh     = x->qh;
            hd     = x->d;
            hdmin  = x->dmin;
        } else {
            const block_q4_K * x = (const block_q4_K *) vx + i;
            scales = x->scales;
            qs     = x->qs;
            hd     = x->d;
            hdmin  = x->dmin;
        }
        int sc[8], m[8];
        for (int j = 0; j < 8; ++j) {
            get_scale_min_k4(j, scales, &sc[j], &m[j]);
        }
        int sumi = 0;
        for (int k = 0; k < 16; ++k) {
            // A min covers 32 values but a bsums entry only 16, so entries k and k + 1, for even
            // k, share min k / 2.
            sumi += y[i].bsums[k] * m[k / 2];
        }
        int L[8] = {};
        for (int v = 0; v < QK_K; ++v) {
            const int p  = v / 64;
            const int hi = (v % 64) / 32;
            const int l  = v % 32;
            // Each 64 values take 32 bytes, the first 32 in the low nibbles and the next 32 in the
            // high ones. Value 100 has p = 1, hi = 1 and l = 4: the high nibble of byte 36, with
            // its fifth bit in bit 3 of qh[4].
            int q = hi ? (qs[32 * p + l] >> 4) : (qs[32 * p + l] & 0xF);
            if (qh) {
                q += ((qh[l] >> (2 * p + hi)) & 1) << 4;
            }
            L[v % 8] += sc[v / 32] * (y[i].qs[v] * q);
        }
        const float D = FP16_TO_FP32(hd) * y[i].d;
        for (int l = 0; l < 8; ++l) {
            F[l] = fmaf((float) L[l], D, F[l]);
        }
        const float dmin = FP16_TO_FP32(hdmin) * y[i].d;
        // The mins of all blocks gather in sumf while the lanes gather in F, and the lanes join
        // only after the last block. Mixing them earlier would change the order of rounding.
        sumf = fmaf(-(float) sumi, dmin, sumf);
    }
    for (int l = 0; l < 8; ++l) {
        sumf = sumf + F[l];
    }
    *s = sumf;
}

} // namespace

void dade_vec_dot_q4_K_q8_K_generic(DADE_VEC_DOT_ARGS) {
    DADE_VEC_DOT_UNUSED;
    vec_dot_q4_5_K_generic(n, s, vx, (const block_q8_K *) vy, false);
}

void dade_vec_dot_q5_K_q8_K_generic(DADE_VEC_DOT_ARGS) {
    DADE_VEC_DOT_UNUSED;
    vec_dot_q4_5_K_generic(n, s, vx, (const block_q8_K *) vy, true);
}

// Values are 6-bit codes less 32, so -32..31, with one scale for each 16 values. The low four bits
// are in ql and the high two in qh; each half block of 128 values uses 64 bytes of ql and 32 of
// qh.
void dade_vec_dot_q6_K_q8_K_generic(DADE_VEC_DOT_ARGS) {
    DADE_VEC_DOT_UNUSED;
    const block_q6_K * x  = (const block_q6_K *) vx;
    const block_q8_K * y  = (const block_q8_K *) vy;
    const int          nb = n / QK_K;
    float F[8] = {};
    for (int i = 0; i < nb; ++i) {
        int L[8] = {};
        for (int h = 0; h < 2; ++h) {
            const uint8_t * ql = x[i].ql + 64 * h;
            const uint8_t * qh = x[i].qh + 32 * h;
            for (int l = 0; l < 32; ++l) {
                // One qh byte completes four values that lie 32 apart: its bit pairs, from the
                // lowest up, go to the low nibbles of ql[l] and ql[l + 32], then to their high
                // nibbles.
                const int q[4] = {
                    (ql[l] & 0xF) | (((qh[l] >> 0) & 3) << 4),
                    (ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4),
                    (ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4),
                    (ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4),
                };
                for (int r = 0; r < 4; ++r) {
                    // Position in the block, used to find the y value, the scale and the lane.
                    // Value 170 arises from h = 1, r = 1, l = 10 and takes scale 10 and lane 2.
                    const int v = 128 * h + 32 * r + l;
                    L[v % 8] += x[i].scales[v / 16] * (y[i].qs[v] * (q[r] - 32));
                }
            }
        }
        const float D = FP16_TO_FP32(x[i].d) * y[i].d;
        for (int l = 0; l < 8; ++l) {
            F[l] = fmaf((float) L[l], D, F[l]);
        }
    }
    *s = sum_lanes_in_order(F);
}

// ---------------------------------------------------------------------------
// Portable kernels of iq4_nl and iq4_xs
// ---------------------------------------------------------------------------

void dade_vec_dot_iq4_nl_q8_0_generic(DADE_VEC_DOT_ARGS) {
    // The codes are indexes into a table of levels, not numbers on an even scale, so no offset is
    // subtracted. Nibble order is as in q4_0: low nibbles for the first half of the block, high
    // ones for the second.
    DADE_VEC_DOT_UNUSED;
    const block_iq4_nl * x  = (const block_iq4_nl *) vx;
    const block_q8_0 *   y  = (const block_q8_0 *) vy;
    const int            nb = n / QK4_NL;
    float sumf = 0.0f;
    for (int ib = 0; ib < nb; ++ib) {
        const float d = FP16_TO_FP32(y[ib].d) * FP16_TO_FP32(x[ib].d);
        int sumi = 0;
        for (int j = 0; j < QK4_NL / 2; ++j) {
            sumi += y[ib].qs[j] * kvalues_iq4nl[x[ib].qs[j] & 0xF] +
                    y[ib].qs[j + QK4_NL / 2] * kvalues_iq4nl[x[ib].qs[j] >> 4];
        }
        sumf = fmaf(d, (float) sumi, sumf);
    }
    *s = sumf;
}

void dade_vec_dot_iq4_xs_q8_K_generic(DADE_VEC_DOT_ARGS) {
    DADE_VEC_DOT_UNUSED;
    const block_iq4_xs * x  = (const block_iq4_xs *) vx;
    const block_q8_K *   y  = (const block_q8_K *) vy;
    const int            nb = n / QK_K;
    float sumf = 0.0f;
    for (int ibl = 0; ibl < nb; ++ibl) {
        const float     D  = FP16_TO_FP32(x[ibl].d) * y[ibl].d;
        const int8_t *  q8 = y[ibl].qs;
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            // Builds the 6-bit scale of sub-block ib from a nibble of scales_l and two bits of
            // scales_h. For ib = 5 these are the high nibble of byte 2 and bits 10 and 11; with 9
            // and 1 the result is 9 + 16 = 25, used below as 25 - 32 = -7.
            const int ls = ((x[ibl].scales_l[ib / 2] >> (4 * (ib % 2))) & 0xF) |
                           (((x[ibl].scales_h >> (2 * ib)) & 3) << 4);
            const uint8_t * qs   = x[ibl].qs + 16 * ib;
            int             sumi = 0;
            for (int j = 0; j < 16; ++j) {
                sumi += q8[32 * ib + j] * kvalues_iq4nl[qs[j] & 0xF] + q8[32 * ib + j + 16] * kvalues_iq4nl[qs[j] >> 4];
            }
            // Accumulates in float after every 32 values, eight times a block, with the scale
            // folded into D first. Gathering the scaled sums in an integer for the whole block
            // would round differently.
            sumf = fmaf(D * (float) (ls - 32), (float) sumi, sumf);
        }
    }
    *s = sumf;
}

// ---------------------------------------------------------------------------
// Grid i-quant types
// ---------------------------------------------------------------------------

#define DADE_GRID_VEC_DOT(name, TYPE)                                                               \
    void dade_vec_dot_##name##_q8_K_generic(DADE_VEC_DOT_ARGS) {                                    \
        DADE_VEC_DOT_UNUSED;                                                                        \
        (void) n;                                                                                   \
        (void) s;                                                                                   \
        (void) vx;                                                                                  \
        (void) vy;                                                                                  \
        dade_quants_grid_unsupported("dade_vec_dot_" #name "_q8_K_generic", (enum dade_type) TYPE); \
    }                                                                                               \
    void dade_vec_dot_##name##_q8_K(DADE_VEC_DOT_ARGS) {                                            \
        DADE_VEC_DOT_UNUSED;                                                                        \
        (void) n;                                                                                   \
        (void) s;                                                                                   \
        (void) vx;                                                                                  \
        (void) vy;                                                                                  \
        dade_quants_grid_unsupported("dade_vec_dot_" #name "_q8_K", (enum dade_type) TYPE);         \
    }

// For the grid types both the plain and the _generic name compute nothing: they pass their own
// name and the type to dade_quants_grid_unsupported and never write to *s.
DADE_GRID_VEC_DOT(iq2_xxs, DADE_QUANTS_TYPE_IQ2_XXS)
DADE_GRID_VEC_DOT(iq2_xs, DADE_QUANTS_TYPE_IQ2_XS)
DADE_GRID_VEC_DOT(iq2_s, DADE_QUANTS_TYPE_IQ2_S)
DADE_GRID_VEC_DOT(iq3_xxs, DADE_QUANTS_TYPE_IQ3_XXS)
DADE_GRID_VEC_DOT(iq3_s, DADE_QUANTS_TYPE_IQ3_S)
DADE_GRID_VEC_DOT(iq1_s, DADE_QUANTS_TYPE_IQ1_S)
DADE_GRID_VEC_DOT(iq1_m, DADE_QUANTS_TYPE_IQ1_M)

#undef DADE_GRID_VEC_DOT

// ---------------------------------------------------------------------------
// Plain-named kernels: the vector body where the processor has it
// ---------------------------------------------------------------------------

#if DADE_CPU_QUANTS_X86
#    define DADE_DISPATCH_VEC_DOT(name)                              \
        void name(DADE_VEC_DOT_ARGS) {                               \
            if (dade_cpu_quants_use_avx2()) {                        \
                name##_avx2(n, s, bs, vx, bx, vy, by, nrc);          \
            } else {                                                 \
                name##_generic(n, s, bs, vx, bx, vy, by, nrc);       \
            }                                                        \
        }
#else
#    define DADE_DISPATCH_VEC_DOT(name)                              \
        void name(DADE_VEC_DOT_ARGS) { name##_generic(n, s, bs, vx, bx, vy, by, nrc); }
#endif

// The two products that also have AVX-512 VNNI forms.
#if DADE_CPU_QUANTS_X86
#    define DADE_DISPATCH_VEC_DOT512(name)                           \
        void name(DADE_VEC_DOT_ARGS) {                               \
            if (dade_cpu_quants_use_avx512()) {                      \
                name##_avx512(n, s, bs, vx, bx, vy, by, nrc);        \
            } else if (dade_cpu_quants_use_avx2()) {                 \
                name##_avx2(n, s, bs, vx, bx, vy, by, nrc);          \
            } else {                                                 \
                name##_generic(n, s, bs, vx, bx, vy, by, nrc);       \
            }                                                        \
        }
#else
#    define DADE_DISPATCH_VEC_DOT512(name) DADE_DISPATCH_VEC_DOT(name)
#endif

DADE_DISPATCH_VEC_DOT512(dade_vec_dot_q4_0_q8_0)

// The rows forms of the products that have them; the portable form calls
// the single-row product row by row.
#if DADE_CPU_QUANTS_X86
#    define DADE_DISPATCH_VEC_DOT_ROWS(name, one)                  \
        void name(int n, float * s, const void * vx, size_t bx, const void * vy, int nx) { \
            if (dade_cpu_quants_use_avx512()) {                      \
                name##_avx512(n, s, vx, bx, vy, nx);                 \
                return;                                              \
            }                                                        \
            if (dade_cpu_quants_use_avx2()) {                        \
                name##_avx2(n, s, vx, bx, vy, nx);                   \
                return;                                              \
            }                                                        \
            for (int i = 0; i < nx; ++i) {                           \
                one(n, s + i, 0, (const char *) vx + (size_t) i * bx, 0, vy, 0, 1); \
            }                                                        \
        }
#else
#    define DADE_DISPATCH_VEC_DOT_ROWS(name, one)                  \
        void name(int n, float * s, const void * vx, size_t bx, const void * vy, int nx) { \
            for (int i = 0; i < nx; ++i) {                           \
                one(n, s + i, 0, (const char *) vx + (size_t) i * bx, 0, vy, 0, 1); \
            }                                                        \
        }
#endif

DADE_DISPATCH_VEC_DOT_ROWS(dade_vec_dot_q8_0_q8_0_rows, dade_vec_dot_q8_0_q8_0)
#if DADE_CPU_QUANTS_X86
// the q4_0 rows also have an AVX-VNNI form, between the two
void dade_vec_dot_q4_0_q8_0_rows(int n, float * s, const void * vx, size_t bx, const void * vy, int nx) {
    // Multiplies nx rows of x, bx bytes apart, with the same y row and writes one result per row
    // to s[0] up to s[nx - 1]. AVX-VNNI must be tested before AVX2, because the AVX2 test is true
    // wherever the AVX-VNNI one is.
    if (dade_cpu_quants_use_avx512()) {
        dade_vec_dot_q4_0_q8_0_rows_avx512(n, s, vx, bx, vy, nx);
    } else if (dade_cpu_quants_use_avx_vnni()) {
        dade_vec_dot_q4_0_q8_0_rows_avxvnni(n, s, vx, bx, vy, nx);
    } else if (dade_cpu_quants_use_avx2()) {
        dade_vec_dot_q4_0_q8_0_rows_avx2(n, s, vx, bx, vy, nx);
    } else {
        for (int i = 0; i < nx; ++i) {
            // Only x and s advance; y stays the same. The stride is in bytes, hence the char
            // pointer, and i is widened before the multiplication so that large offsets do not
            // overflow an int.
            dade_vec_dot_q4_0_q8_0(n, s + i, 0, (const char *) vx + (size_t) i * bx, 0, vy, 0, 1);
        }
    }
}
#else
// Without x86 forms the macro's row-by-row loop is all there is, and the single-row product it
// calls is the portable one.
DADE_DISPATCH_VEC_DOT_ROWS(dade_vec_dot_q4_0_q8_0_rows, dade_vec_dot_q4_0_q8_0)
#endif
DADE_DISPATCH_VEC_DOT(dade_vec_dot_q4_1_q8_1)
DADE_DISPATCH_VEC_DOT(dade_vec_dot_q5_0_q8_0)
DADE_DISPATCH_VEC_DOT(dade_vec_dot_q5_1_q8_1)
DADE_DISPATCH_VEC_DOT512(dade_vec_dot_q8_0_q8_0)
DADE_DISPATCH_VEC_DOT(dade_vec_dot_mxfp4_q8_0)
DADE_DISPATCH_VEC_DOT(dade_vec_dot_nvfp4_q8_0)
DADE_DISPATCH_VEC_DOT(dade_vec_dot_q1_0_q8_0)
DADE_DISPATCH_VEC_DOT(dade_vec_dot_q2_0_q8_0)
DADE_DISPATCH_VEC_DOT(dade_vec_dot_q2_K_q8_K)
DADE_DISPATCH_VEC_DOT(dade_vec_dot_q3_K_q8_K)
DADE_DISPATCH_VEC_DOT(dade_vec_dot_q4_K_q8_K)
DADE_DISPATCH_VEC_DOT(dade_vec_dot_q5_K_q8_K)
DADE_DISPATCH_VEC_DOT(dade_vec_dot_q6_K_q8_K)
DADE_DISPATCH_VEC_DOT(dade_vec_dot_tq1_0_q8_K)
DADE_DISPATCH_VEC_DOT(dade_vec_dot_tq2_0_q8_K)
DADE_DISPATCH_VEC_DOT(dade_vec_dot_iq4_nl_q8_0)
DADE_DISPATCH_VEC_DOT(dade_vec_dot_iq4_xs_q8_K)

#undef DADE_DISPATCH_VEC_DOT
#undef DADE_DISPATCH_VEC_DOT512
