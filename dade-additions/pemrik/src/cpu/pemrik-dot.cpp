// The integer dot products of the i8_s and i2_s kernels: the portable
// forms, which are the reference, and the choice of the AVX2 forms
// (arch/x86/pemrik-dot_avx2.cpp) by processor feature. Both give the exact
// 32-bit integer sums.

#include "dade.h"
#include "dade-cpu.h"
#include "pemrik-dot.h"

namespace {

// One block is 128 two-bit codes in 32 bytes, so each step of 32 bytes in x goes with 128 values
// of y.
constexpr int kI2Block = 128;

bool use_avx2() {
#if DADE_PEMRIK_DOT_X86
    // The processor is asked on the first call, and later calls reuse the stored answer.
    static const bool yes = dade_cpu_has_avx2() != 0;
    return yes;
#else
    return false;
#endif
}

} // namespace

void dade_vec_dot_i8_i8_scalar(int n, int32_t * s, size_t bs, const void * x, size_t bx, const int8_t * y, int nrc) {
    for (int r = 0; r < nrc; ++r) {
        const int8_t * xr  = (const int8_t *) ((const char *) x + (size_t) r * bx);
        int32_t        acc = 0;
        for (int i = 0; i < n; ++i) {
            acc += (int32_t) xr[i] * (int32_t) y[i];
        }
        // bs counts int32 elements, whereas bx above is a stride in bytes.
        s[(size_t) r * bs] = acc;
    }
}

void dade_vec_dot_i2_i8_scalar(int n, int32_t * s, size_t bs, const void * x, size_t bx, const int8_t * y, int nrc) {
    const int nb = n / kI2Block;
    for (int r = 0; r < nrc; ++r) {
        const uint8_t * xr  = (const uint8_t *) x + (size_t) r * bx;
        int32_t         acc = 0;
        for (int b = 0; b < nb; ++b) {
            const uint8_t * blk = xr + b * 32;
            const int8_t *  yb  = y + b * kI2Block;
            for (int i = 0; i < 32; ++i) {
                const int32_t v = blk[i];
                // The codes are used as stored, 0 to 2, which is the signed value plus one. The
                // total is therefore larger than the signed product by the sum of y over the same
                // positions, the sum that dade_i8_s_quantize_act hands out. Byte 0x86 holds codes
                // 2, 0, 1, 2 and adds 2*yb[i] + yb[64 + i] + 2*yb[96 + i].
                acc += (v >> 6) * yb[i] + ((v >> 4) & 3) * yb[32 + i] + ((v >> 2) & 3) * yb[64 + i] +
                       (v & 3) * yb[96 + i];
            }
        }
        s[(size_t) r * bs] = acc;
    }
}

void dade_vec_dot_i8_i8(int n, int32_t * s, size_t bs, const void * x, size_t bx, const int8_t * y, int nrc) {
#if DADE_PEMRIK_DOT_X86
    if (use_avx2()) {
        dade_vec_dot_i8_i8_avx2(n, s, bs, x, bx, y, nrc);
        return;
    }
#endif
    dade_vec_dot_i8_i8_scalar(n, s, bs, x, bx, y, nrc);
}

void dade_vec_dot_i2_i8(int n, int32_t * s, size_t bs, const void * x, size_t bx, const int8_t * y, int nrc) {
#if DADE_PEMRIK_DOT_X86
    if (use_avx2()) {
        dade_vec_dot_i2_i8_avx2(n, s, bs, x, bx, y, nrc);
        return;
    }
#endif
    dade_vec_dot_i2_i8_scalar(n, s, bs, x, bx, y, nrc);
}
