// The i8_s and i2_s integer types: size rules, conversions to and from f32,
// the activation quantiser and the two integer dot products.
//
// Both types keep one f32 scale per tensor in a 32-byte trailer after the
// element data. i8_s codes are x / (amax/127) rounded half to even; i2_s
// codes are 0, 1, 2 for -1, 0, +1 times amax, four to a byte: value j of a
// 128-value block sits in byte j mod 32 at bit 6 - 2*(j/32). The portable
// dot products here are the reference of the AVX2 forms beside them
// (arch/x86/pemrik-dot_avx2.cpp), which must give the same integers.

#include "dade-impl.h"
#include "dade-cpu.h"
#include "pemrik-dot.h"

#include <math.h>
#include <string.h>

namespace {

constexpr size_t kTrailerBytes = 32;
constexpr int    kI2Block      = 128;

// x rounded half to even after clamping to [lo, hi] (integer bounds); NaN
// gives a code inside the bounds.
inline int32_t round_clamped(float v, float lo, float hi) {
    v = v < lo ? lo : (v > hi ? hi : v);
    const float t = v + 12582912.0f; // 1.5 * 2^23: the low mantissa bits hold the rounded value
    int32_t     i;
    memcpy(&i, &t, sizeof(i));
    int32_t q = (i & 0x007fffff) - 0x00400000;
    q         = q < (int32_t) lo ? (int32_t) lo : (q > (int32_t) hi ? (int32_t) hi : q);
    return q;
}

inline float abs_max(const float * x, int64_t n) {
    float amax = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        const float a = fabsf(x[i]);
        amax          = a > amax ? a : amax;
    }
    return amax;
}

// 1/d for a non-zero (or NaN) d, else 0.
inline float inverse_or_zero(float d) {
    return d != 0.0f ? 1.0f / d : 0.0f;
}

const float i2_s_map[4] = { -1.0f, 0.0f, 1.0f, 0.0f };

bool use_avx2() {
#if DADE_PEMRIK_DOT_X86
    static const bool yes = dade_cpu_has_avx2() != 0;
    return yes;
#else
    return false;
#endif
}

} // namespace

size_t dade_type_extra_bytes(enum dade_type type) {
    return type == DADE_TYPE_I8_S || type == DADE_TYPE_I2_S ? kTrailerBytes : 0;
}

double dade_type_sizef(enum dade_type type) {
    return (double) dade_type_size(type) / (double) dade_blck_size(type);
}

size_t dade_i8_s_from_float(const float * x, void * y, int64_t n) {
    int8_t *    q  = (int8_t *) y;
    const float d  = abs_max(x, n) / 127.0f;
    const float id = inverse_or_zero(d);
    for (int64_t i = 0; i < n; ++i) {
        q[i] = (int8_t) round_clamped(x[i] * id, -127.0f, 127.0f);
    }
    memcpy(q + n, &d, sizeof(d));
    return (size_t) n + kTrailerBytes;
}

void dade_i8_s_to_float(const void * x, float * y, int64_t n) {
    const int8_t * q = (const int8_t *) x;
    float          d;
    memcpy(&d, q + n, sizeof(d));
    for (int64_t i = 0; i < n; ++i) {
        y[i] = (float) q[i] * d;
    }
}

size_t dade_i2_s_from_float(const float * x, void * y, int64_t n) {
    // whole blocks only: a tail would be dropped and the trailer misplaced
    DADE_ASSERT(n % 128 == 0);
    uint8_t *   out  = (uint8_t *) y;
    const float amax = abs_max(x, n);
    const float id   = inverse_or_zero(amax);
    memset(out, 0, (size_t) (n / 4));
    for (int64_t b = 0; b < n / kI2Block; ++b) {
        uint8_t *     blk = out + b * 32;
        const float * xb  = x + b * kI2Block;
        for (int j = 0; j < kI2Block; ++j) {
            const int32_t v    = round_clamped(xb[j] * id, -1.0f, 1.0f);
            const uint8_t code = (uint8_t) (v + 1);
            blk[j % 32] |= (uint8_t) (code << (6 - 2 * (j / 32)));
        }
    }
    memcpy(out + n / 4, &amax, sizeof(amax));
    return (size_t) (n / 4) + kTrailerBytes;
}

void dade_i2_s_to_float(const void * x, float * y, int64_t n) {
    DADE_ASSERT(n % 128 == 0);
    const uint8_t * in = (const uint8_t *) x;
    const int64_t   nb = n / kI2Block;
    float           scale;
    memcpy(&scale, in + nb * 32, sizeof(scale));
    for (int64_t b = 0; b < nb; ++b) {
        const uint8_t * blk = in + b * 32;
        float *         yb  = y + b * kI2Block;
        for (int i = 0; i < 32; ++i) {
            const uint8_t v = blk[i];
            yb[i]           = i2_s_map[v >> 6] * scale;
            yb[32 + i]      = i2_s_map[(v >> 4) & 3] * scale;
            yb[64 + i]      = i2_s_map[(v >> 2) & 3] * scale;
            yb[96 + i]      = i2_s_map[v & 3] * scale;
        }
    }
}

float dade_i8_s_quantize_act(const float * x, int8_t * q, int64_t n, float * scale, int32_t * sum) {
    const float d   = abs_max(x, n) / 127.0f;
    const float id  = inverse_or_zero(d);
    int32_t     acc = 0;
    for (int64_t i = 0; i < n; ++i) {
        const int32_t c = round_clamped(x[i] * id, -127.0f, 127.0f);
        q[i]            = (int8_t) c;
        acc += c;
    }
    *scale = d;
    *sum   = acc;
    return d;
}

void dade_vec_dot_i8_i8_scalar(int n, int32_t * s, size_t bs, const void * x, size_t bx, const int8_t * y, int nrc) {
    for (int r = 0; r < nrc; ++r) {
        const int8_t * xr  = (const int8_t *) ((const char *) x + (size_t) r * bx);
        int32_t        acc = 0;
        for (int i = 0; i < n; ++i) {
            acc += (int32_t) xr[i] * (int32_t) y[i];
        }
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
