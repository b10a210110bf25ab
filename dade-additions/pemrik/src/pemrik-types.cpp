// The i8_s and i2_s integer types: size rules, conversions to and from f32
// and the activation quantiser.
//
// Both types keep one f32 scale per tensor in a 32-byte trailer after the
// element data. i8_s codes are x / (amax/127) rounded half to even; i2_s
// codes are 0, 1, 2 for -1, 0, +1 times amax, four to a byte: value j of a
// 128-value block sits in byte j mod 32 at bit 6 - 2*(j/32). The integer dot
// products over these layouts are the CPU backend's (cpu/pemrik-dot.cpp).

#include "dade-impl.h"
#include "pemrik-round.h"

#include <math.h>
#include <string.h>

namespace {

constexpr size_t kTrailerBytes = 32;
constexpr int    kI2Block      = 128;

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

} // namespace

size_t dade_type_extra_bytes(enum dade_type type) {
    return type == DADE_TYPE_I8_S || type == DADE_TYPE_I2_S ? kTrailerBytes : 0;
}

size_t dade_i8_s_from_float(const float * x, void * y, int64_t n) {
    int8_t * q = (int8_t *) y;
    float    d;
    int32_t  sum;
    dade_i8_s_quantize_act(x, q, n, &d, &sum);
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
            const int32_t v    = dade_pemrik_round_clamped(xb[j] * id, -1.0f, 1.0f);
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

// The codes of one row at the scale amax/127: both the tensor quantiser and
// the activations of the integer products.
float dade_i8_s_quantize_act(const float * x, int8_t * q, int64_t n, float * scale, int32_t * sum) {
    const float d   = abs_max(x, n) / 127.0f;
    const float id  = inverse_or_zero(d);
    int32_t     acc = 0;
    for (int64_t i = 0; i < n; ++i) {
        const int32_t c = dade_pemrik_round_clamped(x[i] * id, -127.0f, 127.0f);
        q[i]            = (int8_t) c;
        acc += c;
    }
    *scale = d;
    *sum   = acc;
    return d;
}
