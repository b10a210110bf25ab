// Small-block formats: the classic 32-value blocks (q4_0, q4_1, q5_0, q5_1,
// q8_0, q8_1), the low-bit blocks (q1_0, q2_0), the 4-bit floating-point
// blocks (mxfp4, nvfp4) and the E4M3 element type.
#include "dade-quants.h"
#include "dade-quants-impl.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include <vector>

using namespace dade_quants;

// Converts float rows to packed block formats and back. A block quantiser derives one or more
// scales from the values, stores them in reduced precision and packs integer codes; its
// dequantize_row counterpart has to mirror that bit layout exactly. The quantize_ functions at the
// end choose the plain path or, for four formats, an importance-weighted search, and return the
// bytes written. This constant table is the only shared data. Its entries are twice the values
// they stand for, so the 4-bit floating-point formats multiply them by half scales: 12 at scale 1
// gives 12 * 0.5 = 6.
const int8_t kvalues_fp4[16] = { 0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12 };

namespace {

// Truncates v toward zero into 0..hi; NaN and negative values give 0, so a
// code never wraps whatever the input.
inline int trunc_code(float v, int hi) {
    // Ordered comparisons with NaN are false, so the negated form catches NaN here; v <= 0.0f
    // would let it reach the int conversion, which is undefined for NaN.
    if (!(v > 0.0f)) {
        return 0;
    }
    // Has to precede the cast, since converting infinity or a float beyond the int range is
    // undefined.
    if (v >= (float) hi) {
        return hi;
    }
    return (int) v;
}

// Rounds to nearest with halfway cases away from zero, computed as the
// truncation of v + 0.49999997 carrying the sign of v, saturated to int8.
inline int8_t round_away_i8(float v) {
    // The constant is the largest float below 0.5. For v = 0.49999997 the sum stays below 1 and
    // truncates to 0, where adding 0.5 would round up to 1. For v = 0.5 the sum is a tie that the
    // float addition rounds to 1.0, so the halfway case still moves away from zero.
    const float r = v + copysignf(0.49999997f, v);
    if (!(r > -128.0f)) {
        return r != r ? 0 : -128;
    }
    if (r >= 127.0f) {
        return 127;
    }
    return (int8_t) (int) r;
}

// Writes byte by byte, so the stored order is little-endian on every host and p needs no
// alignment. load_u32_le is the exact inverse.
inline void store_u32_le(uint8_t * p, uint32_t v) {
    p[0] = (uint8_t) v;
    p[1] = (uint8_t) (v >> 8);
    p[2] = (uint8_t) (v >> 16);
    p[3] = (uint8_t) (v >> 24);
}

inline uint32_t load_u32_le(const uint8_t * p) {
    // The casts come before the shifts because a byte of 128 or more, promoted to int and shifted
    // by 24, would run into the sign bit.
    return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24);
}

// Index i of kvalues_fp4 minimising |kvalues_fp4[i] * h - x|; the first of
// equal errors wins, so code 8 (the second zero) is never chosen.
inline uint8_t best_fp4_code(float x, float h) {
    uint8_t best     = 0;
    float   best_err = fabsf((float) kvalues_fp4[0] * h - x);
    for (int i = 1; i < 16; ++i) {
        // A candidate that overflows to infinity has infinite error and cannot win against a
        // finite x. NaN in x makes each comparison false and leaves code 0, and so does h = 0,
        // where all the errors are equal. With h = 1 and x = 5, the entries 4 and 6 are both off
        // by 1 and the lower index, code 4, is kept.
        const float err = fabsf((float) kvalues_fp4[i] * h - x);
        if (err < best_err) {
            best_err = err;
            best     = (uint8_t) i;
        }
    }
    return best;
}

} // namespace

// ---------------------------------------------------------------------------
// Number encodings
// ---------------------------------------------------------------------------

float dade_e8m0_to_fp32_half(uint8_t e) {
    // 2^(e - 128): e = 0 and 1 are the binary32 subnormals 2^-128 and 2^-127.
    if (e < 2) {
        return f32_from_bits(0x00200000u << e);
    }
    // The binary32 exponent field has bias 127, so a field of e - 1 gives 2^(e - 128), half of the
    // scale 2^(e - 127). For e = 127 the result is 0.5. Even e = 255 yields a finite number,
    // 2^127.
    return f32_from_bits((uint32_t) (e - 1) << 23);
}

// Decodes four exponent bits (bias 7) and three mantissa bits, then halves the result to suit the
// doubled entries of kvalues_fp4. 0x38 has exponent 7 and mantissa 0, so it means 1.0 and returns
// 0.5. The pattern 0x7F returns 0 instead of a number.
float dade_ue4m3_to_fp32_half(uint8_t b) {
    if (b == 0x7F) {
        return 0.0f;
    }
    const int exp  = (b >> 3) & 15;
    const int mant = b & 7;
    float v;
    if (exp == 0) {
        // Exponent 0 has no implicit leading 1: codes 1 to 7 are multiples of 2^-9, ending at
        // 7/512, one step below the smallest normal value 2^-6 = 8/512.
        v = (float) mant * 0x1.0p-9f;
    } else {
        v = (1.0f + (float) mant * 0.125f) * ldexpf(1.0f, exp - 7);
    }
    return v * 0.5f;
}

// Encodes a scale without a sign bit. Zero, negative and NaN inputs give 0, and large ones,
// infinity included, saturate at 0x7E, which decodes to 448.
uint8_t dade_fp32_to_ue4m3(float s) {
    if (!(s > 0.0f)) {
        return 0;
    }
    const float c = s < 448.0f ? s : 448.0f;
    if (c < 0x1.0p-6f) {
        // Rounds to the nearest multiple of 2^-9, halves upward. Scales below 2^-10 become 0,
        // which nvfp4 decodes as an all-zero sub-block.
        const int n = (int) (c * 512.0f + 0.5f);
        return n <= 0 ? 0 : (uint8_t) (n < 7 ? n : 7);
    }
    if (c >= 256.0f) {
        return 0x7E;
    }
    const uint32_t bits = f32_bits(c);
    const int      e    = (int) ((bits >> 23) & 0xFF);
    const uint32_t man  = bits & 0x7FFFFFu;
    // Keeps the top three mantissa bits and adds the next bit to round. A sum of 8 is a carry into
    // the exponent, hence the separate return below. For 1.95 the top bits are 7 and the next is
    // 1, so m = 8 and the code is 8 * (127 - 119) = 64, which means 2.0.
    const int      m    = (int) (man >> 20) + (int) ((man >> 19) & 1);
    if (m < 8) {
        return (uint8_t) (8 * (e - 120) + m);
    }
    return c >= 128.0f ? 0x7E : (uint8_t) (8 * (e - 119));
}

float dade_fp8_e4m3_to_fp32(uint8_t b) {
    if ((b & 0x7F) == 0x7F) {
#if DADE_HAS_F8_E4M3_SIGNED_NAN
        return f32_from_bits((b & 0x80) ? 0xFFC00000u : 0x7FC00000u);
#else
        return f32_from_bits(0x7FC00000u);
#endif
    }
    const int exp  = (b >> 3) & 15;
    const int mant = b & 7;
    float v;
    if (exp == 0) {
        v = (float) mant * 0x1.0p-9f;
    } else {
        v = (1.0f + (float) mant * 0.125f) * ldexpf(1.0f, exp - 7);
    }
    return (b & 0x80) ? -v : v;
}

// Rounds to nearest with ties to even and saturates at 448 instead of producing infinity. The sign
// of zero is kept, while NaN becomes 0x7F whatever its sign.
uint8_t dade_fp32_to_fp8_e4m3(float x) {
    if (x != x) {
        return 0x7F;
    }
    const uint8_t sign = (f32_bits(x) & 0x80000000u) ? 0x80 : 0;
    const float   a    = fabsf(x);
    if (a == 0.0f) {
        return sign;
    }
    if (a >= 448.0f) { // also infinity
        return sign | 0x7E;
    }
    if (a < 0x1.0p-6f) {
        const float t    = a * 512.0f;
        int         n    = (int) floorf(t);
        const float frac = t - (float) n;
        // A tie moves only when n is odd, so 2.5 steps stay at 2 and 7.5 steps go to 8. The carry
        // to 8 needs no handling: byte 0x08 is exponent 1 with mantissa 0, exactly 2^-6.
        if (frac > 0.5f || (frac == 0.5f && (n & 1))) {
            ++n;
        }
        return sign | (uint8_t) n;
    }
    int         p;
    // frexpf returns f in 0.5..1 with a = f * 2^p, so 2f - 1 is the fraction after the leading 1
    // and the biased exponent is (p - 1) + 7 = p + 6. For 3.3, f = 0.825 and p = 2, so t = 5.2,
    // the mantissa is 5, the exponent 8, and the byte 0x45 decodes to 3.25.
    const float f    = frexpf(a, &p);
    const float t    = (2.0f * f - 1.0f) * 8.0f;
    int         n    = (int) floorf(t);
    const float frac = t - (float) n;
    if (frac > 0.5f || (frac == 0.5f && (n & 1))) {
        ++n;
    }
    int exp  = p + 6;
    int mant = n;
    // Rounding up from 7 crosses into the next power of two, where the mantissa restarts at 0.
    if (n == 8) {
        exp += 1;
        mant = 0;
    }
    if (exp <= 15 && !(exp == 15 && mant == 7)) {
        return sign | (uint8_t) (exp << 3) | (uint8_t) mant;
    }
    return sign | 0x7E;
}

// ---------------------------------------------------------------------------
// Classic 32-value blocks
// ---------------------------------------------------------------------------


void quantize_row_q4_0_ref(const float * x, void * vy, int64_t k) {
    block_q4_0 * y  = (block_q4_0 *) vy;
    // Only whole blocks are converted; with k not a multiple of the block size the trailing values
    // are left out.
    const int64_t nb = k / QK4_0;
    for (int64_t i = 0; i < nb; ++i) {
        const float * xb  = x + i * QK4_0;
        const float   max = block_signed_absmax(xb, QK4_0);
        // Dividing by -8 puts the value in max on code 0, the one end of the range that reaches a
        // magnitude of 8. With max = 4, d = -0.5 and 4 maps to code 0, decoded as -8 * -0.5 = 4,
        // while -4 saturates at code 15 and returns as -3.5.
        const float d  = max * -0.125f;
        // A zero scale must not be inverted. With id = 0 the codes all become 8, which decodes to
        // 0.
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = fp32_to_fp16(d);
        for (int j = 0; j < QK4_0 / 2; ++j) {
            const int q0 = trunc_code(xb[j] * id + 8.5f, 15);
            const int q1 = trunc_code(xb[j + QK4_0 / 2] * id + 8.5f, 15);
            // Value j goes in the low nibble and value j + 16 in the high one, so the two halves
            // of the block are interleaved, not neighbours.
            y[i].qs[j] = (uint8_t) (q0 | (q1 << 4));
        }
    }
}

// Spreads codes 0..15 over min..max and stores min as an offset. With min = -1 and max = 2, d =
// 0.2 and the value 0 gets code 5, decoded as 5 * 0.2 - 1 = 0. In a constant block d is 0, the
// codes are 0 and the offset alone restores the value.
void quantize_row_q4_1_ref(const float * x, void * vy, int64_t k) {
    block_q4_1 * y  = (block_q4_1 *) vy;
    const int64_t nb = k / QK4_1;
    for (int64_t i = 0; i < nb; ++i) {
        const float * xb  = x + i * QK4_1;
        float         min, max;
        block_min_max(xb, QK4_1, &min, &max);
        const float d  = (max - min) / 15.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = fp32_to_fp16(d);
        y[i].m = fp32_to_fp16(min);
        for (int j = 0; j < QK4_1 / 2; ++j) {
            const int q0 = trunc_code((xb[j] - min) * id + 0.5f, 15);
            const int q1 = trunc_code((xb[j + QK4_1 / 2] - min) * id + 0.5f, 15);
            y[i].qs[j] = (uint8_t) (q0 | (q1 << 4));
        }
    }
}

// Follows the q4_0 scheme with 32 levels: the bias is 16 and the scale is max / -16. With max = 8,
// d = -0.5 and x = -1 becomes code 18, stored as nibble 2 plus a high bit of 1.
void quantize_row_q5_0_ref(const float * x, void * vy, int64_t k) {
    block_q5_0 * y  = (block_q5_0 *) vy;
    const int64_t nb = k / QK5_0;
    for (int64_t i = 0; i < nb; ++i) {
        const float * xb  = x + i * QK5_0;
        const float   max = block_signed_absmax(xb, QK5_0);
        const float d  = max * -0.0625f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = fp32_to_fp16(d);
        uint32_t qh = 0;
        for (int j = 0; j < QK5_0 / 2; ++j) {
            const int q0 = trunc_code(xb[j] * id + 16.5f, 31);
            const int q1 = trunc_code(xb[j + QK5_0 / 2] * id + 16.5f, 31);
            y[i].qs[j] = (uint8_t) ((q0 & 15) | ((q1 & 15) << 4));
            // The fifth bit of value n of the block goes to bit n of qh: bits 0..15 for the first
            // half, 16..31 for the second. The dequantiser relies on this numbering.
            qh |= (uint32_t) ((q0 >> 4) & 1) << j;
            qh |= (uint32_t) ((q1 >> 4) & 1) << (j + QK5_0 / 2);
        }
        store_u32_le(y[i].qh, qh);
    }
}

// Combines the min-offset scheme of q4_1, here with 31 steps, with the split fifth bit of q5_0.
void quantize_row_q5_1_ref(const float * x, void * vy, int64_t k) {
    block_q5_1 * y  = (block_q5_1 *) vy;
    const int64_t nb = k / QK5_1;
    for (int64_t i = 0; i < nb; ++i) {
        const float * xb  = x + i * QK5_1;
        float         min, max;
        block_min_max(xb, QK5_1, &min, &max);
        const float d  = (max - min) / 31.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = fp32_to_fp16(d);
        y[i].m = fp32_to_fp16(min);
        uint32_t qh = 0;
        for (int j = 0; j < QK5_1 / 2; ++j) {
            const int q0 = trunc_code((xb[j] - min) * id + 0.5f, 31);
            const int q1 = trunc_code((xb[j + QK5_1 / 2] - min) * id + 0.5f, 31);
            y[i].qs[j] = (uint8_t) ((q0 & 15) | ((q1 & 15) << 4));
            qh |= (uint32_t) ((q0 >> 4) & 1) << j;
            qh |= (uint32_t) ((q1 >> 4) & 1) << (j + QK5_1 / 2);
        }
        store_u32_le(y[i].qh, qh);
    }
}

// A symmetric scale maps the largest magnitude to 127 and stores no offset. With amax = 2.54, d is
// 0.02 and 1.0 becomes 50. An all-zero block gets zero codes through id = 0.
void quantize_row_q8_0_ref(const float * x, void * vy, int64_t k) {
    block_q8_0 * y  = (block_q8_0 *) vy;
    const int64_t nb = k / QK8_0;
    for (int64_t i = 0; i < nb; ++i) {
        const float * xb  = x + i * QK8_0;
        const float   amax = block_absmax(xb, QK8_0);
        const float d  = amax / 127.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = fp32_to_fp16(d);
        for (int j = 0; j < QK8_0; ++j) {
            y[i].qs[j] = round_away_i8(xb[j] * id);
        }
    }
}

// Encodes like q8_0 and also stores s, the sum of the codes times d. The sum is taken from the
// rounded codes, so it describes the decoded block, not the input.
void quantize_row_q8_1_ref(const float * x, void * vy, int64_t k) {
    block_q8_1 * y  = (block_q8_1 *) vy;
    const int64_t nb = k / QK8_1;
    for (int64_t i = 0; i < nb; ++i) {
        const float * xb  = x + i * QK8_1;
        const float   amax = block_absmax(xb, QK8_1);
        const float d  = amax / 127.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = fp32_to_fp16(d);
        int sum = 0;
        for (int j = 0; j < QK8_1; ++j) {
            y[i].qs[j] = round_away_i8(xb[j] * id);
            sum += y[i].qs[j];
        }
        y[i].s = fp32_to_fp16(d * (float) sum);
    }
}

// Removes the bias of 8 and returns low nibbles to the first half of the block, high nibbles to
// the second.
void dequantize_row_q4_0(const void * vx, float * y, int64_t k) {
    const block_q4_0 * x = (const block_q4_0 *) vx;
    const int64_t nb = k / QK4_0;
    for (int64_t i = 0; i < nb; ++i) {
        const float d = fp16_to_fp32(x[i].d);
        for (int j = 0; j < QK4_0 / 2; ++j) {
            const int q0 = (x[i].qs[j] & 15) - 8;
            const int q1 = (x[i].qs[j] >> 4) - 8;
            y[i * QK4_0 + j]             = (float) q0 * d;
            y[i * QK4_0 + j + QK4_0 / 2] = (float) q1 * d;
        }
    }
}

void dequantize_row_q4_1(const void * vx, float * y, int64_t k) {
    const block_q4_1 * x = (const block_q4_1 *) vx;
    const int64_t nb = k / QK4_1;
    for (int64_t i = 0; i < nb; ++i) {
        const float d = fp16_to_fp32(x[i].d);
        const float m = fp16_to_fp32(x[i].m);
        for (int j = 0; j < QK4_1 / 2; ++j) {
            const int q0 = x[i].qs[j] & 15;
            const int q1 = x[i].qs[j] >> 4;
            y[i * QK4_1 + j]             = (float) q0 * d + m;
            y[i * QK4_1 + j + QK4_1 / 2] = (float) q1 * d + m;
        }
    }
}

// Rebuilds each 5-bit code from its nibble and its bit in qh before removing the bias of 16:
// nibble 2 with high bit 1 is 18, hence 2 * d.
void dequantize_row_q5_0(const void * vx, float * y, int64_t k) {
    const block_q5_0 * x = (const block_q5_0 *) vx;
    const int64_t nb = k / QK5_0;
    for (int64_t i = 0; i < nb; ++i) {
        const float    d  = fp16_to_fp32(x[i].d);
        const uint32_t qh = load_u32_le(x[i].qh);
        for (int j = 0; j < QK5_0 / 2; ++j) {
            const int h0 = (int) ((qh >> j) & 1) << 4;
            const int h1 = (int) ((qh >> (j + QK5_0 / 2)) & 1) << 4;
            const int q0 = ((x[i].qs[j] & 15) | h0) - 16;
            const int q1 = ((x[i].qs[j] >> 4) | h1) - 16;
            y[i * QK5_0 + j]             = (float) q0 * d;
            y[i * QK5_0 + j + QK5_0 / 2] = (float) q1 * d;
        }
    }
}

// The codes are unsigned here; the stored minimum m takes the place of the bias.
void dequantize_row_q5_1(const void * vx, float * y, int64_t k) {
    const block_q5_1 * x = (const block_q5_1 *) vx;
    const int64_t nb = k / QK5_1;
    for (int64_t i = 0; i < nb; ++i) {
        const float    d  = fp16_to_fp32(x[i].d);
        const float    m  = fp16_to_fp32(x[i].m);
        const uint32_t qh = load_u32_le(x[i].qh);
        for (int j = 0; j < QK5_1 / 2; ++j) {
            const int h0 = (int) ((qh >> j) & 1) << 4;
            const int h1 = (int) ((qh >> (j + QK5_1 / 2)) & 1) << 4;
            const int q0 = (x[i].qs[j] & 15) | h0;
            const int q1 = (x[i].qs[j] >> 4) | h1;
            y[i * QK5_1 + j]             = (float) q0 * d + m;
            y[i * QK5_1 + j + QK5_1 / 2] = (float) q1 * d + m;
        }
    }
}

void dequantize_row_q8_0(const void * vx, float * y, int64_t k) {
    const block_q8_0 * x = (const block_q8_0 *) vx;
    const int64_t nb = k / QK8_0;
    for (int64_t i = 0; i < nb; ++i) {
        const float d = fp16_to_fp32(x[i].d);
        for (int j = 0; j < QK8_0; ++j) {
            y[i * QK8_0 + j] = (float) x[i].qs[j] * d;
        }
    }
}

// ---------------------------------------------------------------------------
// q1_0 and q2_0
// ---------------------------------------------------------------------------

void quantize_row_q1_0_ref(const float * x, void * vy, int64_t k) {
    block_q1_0 * y  = (block_q1_0 *) vy;
    const int64_t nb = k / QK1_0;
    for (int64_t i = 0; i < nb; ++i) {
        const float * xb  = x + i * QK1_0;
        float         sum = 0.0f;
        for (int j = 0; j < QK1_0; ++j) {
            sum += fabsf(xb[j]);
        }
        // 0.0078125 is 1/128, so d is the mean magnitude for a block of 128 values. The factor is
        // tied to that block size and has to change along with it.
        y[i].d = fp32_to_fp16(sum * 0.0078125f);
        // The bits are ORed in below, so leftover bytes in the output buffer would corrupt the
        // codes.
        memset(y[i].qs, 0, sizeof(y[i].qs));
        for (int j = 0; j < QK1_0; ++j) {
            // A set bit means +d and a clear one -d. Zero counts as positive and NaN leaves the
            // bit clear; no code exists for zero itself.
            if (xb[j] >= 0.0f) {
                y[i].qs[j / 8] |= (uint8_t) (1u << (j % 8));
            }
        }
    }
}

void dequantize_row_q1_0(const void * vx, float * y, int64_t k) {
    const block_q1_0 * x = (const block_q1_0 *) vx;
    const int64_t nb = k / QK1_0;
    for (int64_t i = 0; i < nb; ++i) {
        const float d = fp16_to_fp32(x[i].d);
        for (int j = 0; j < QK1_0; ++j) {
            y[i * QK1_0 + j] = ((x[i].qs[j / 8] >> (j % 8)) & 1) ? d : -d;
        }
    }
}

// Codes 0..3 stand for -1, 0, 1 and 2 times the scale, four to a byte with the first value in the
// lowest bits. With amax = 2, 0.9 rounds to 0 (code 1) and -1.2 rounds to -1 (code 0, decoded as
// -2).
void quantize_row_q2_0_ref(const float * x, void * vy, int64_t k) {
    block_q2_0 * y  = (block_q2_0 *) vy;
    const int64_t nb = k / QK2_0;
    for (int64_t i = 0; i < nb; ++i) {
        const float * xb  = x + i * QK2_0;
        const float   amax = block_absmax(xb, QK2_0);
        y[i].d = fp32_to_fp16(amax);
        const float id = amax > 0.0f ? 1.0f / amax : 0.0f;
        memset(y[i].qs, 0, sizeof(y[i].qs));
        for (int j = 0; j < QK2_0; ++j) {
            const float r = roundf(xb[j] * id);
            int c;
            // A small negative input rounds to -0.0, which compares equal to 0 and so correctly
            // goes on to code 1 below.
            if (!(r >= 0.0f)) {
                c = 0; // negative, or NaN
            } else if (r >= 2.0f) {
                c = 3;
            } else {
                c = (int) r + 1;
            }
            y[i].qs[j / 4] |= (uint8_t) (c << (2 * (j % 4)));
        }
    }
}

void dequantize_row_q2_0(const void * vx, float * y, int64_t k) {
    const block_q2_0 * x = (const block_q2_0 *) vx;
    const int64_t nb = k / QK2_0;
    for (int64_t i = 0; i < nb; ++i) {
        const float d = fp16_to_fp32(x[i].d);
        for (int j = 0; j < QK2_0; ++j) {
            const int c = (x[i].qs[j / 4] >> (2 * (j % 4))) & 3;
            y[i * QK2_0 + j] = (float) (c - 1) * d;
        }
    }
}

// ---------------------------------------------------------------------------
// mxfp4, nvfp4
// ---------------------------------------------------------------------------

void quantize_row_mxfp4_ref(const float * x, void * vy, int64_t k) {
    block_mxfp4 * y  = (block_mxfp4 *) vy;
    const int64_t nb = k / QK_MXFP4;
    for (int64_t i = 0; i < nb; ++i) {
        const float * xb  = x + i * QK_MXFP4;
        const float   amax = block_absmax(xb, QK_MXFP4);
        uint8_t e = 0;
        if (amax > 0.0f) {
            // The scale is 2^floor(log2 amax) / 4. An exponent below the
            // smallest E8M0 value is clamped to it (a wrapped byte would mean
            // a huge scale); 255 is the invalid exponent and never written.
            const float ef = floorf(log2f(amax)) - 2.0f + 127.0f;
            if (ef <= 0.0f) {
                e = 0;
            } else if (ef >= 254.0f) {
                e = 254;
            } else {
                e = (uint8_t) (int) ef;
            }
        }
        // The scale is decoded from the byte that is stored, so codes are chosen against the
        // factor the dequantiser will use. With amax = 6, e is 127 and h = 0.5, so 6 is matched
        // exactly by the entry 12.
        const float h = dade_e8m0_to_fp32_half(e);
        y[i].e = e;
        for (int j = 0; j < QK_MXFP4 / 2; ++j) {
            const uint8_t c0 = best_fp4_code(xb[j], h);
            const uint8_t c1 = best_fp4_code(xb[j + QK_MXFP4 / 2], h);
            y[i].qs[j] = (uint8_t) (c0 | (c1 << 4));
        }
    }
}

void dequantize_row_mxfp4(const void * vx, float * y, int64_t k) {
    const block_mxfp4 * x = (const block_mxfp4 *) vx;
    const int64_t nb = k / QK_MXFP4;
    for (int64_t i = 0; i < nb; ++i) {
        const float h = dade_e8m0_to_fp32_half(x[i].e);
        for (int j = 0; j < QK_MXFP4 / 2; ++j) {
            y[i * QK_MXFP4 + j]                = (float) kvalues_fp4[x[i].qs[j] & 15] * h;
            y[i * QK_MXFP4 + j + QK_MXFP4 / 2] = (float) kvalues_fp4[x[i].qs[j] >> 4] * h;
        }
    }
}

// Each sub-block has its own scale byte and its own run of code bytes, and the low and high
// nibbles split the sub-block, not the whole block as in mxfp4.
void quantize_row_nvfp4_ref(const float * x, void * vy, int64_t k) {
    block_nvfp4 * y  = (block_nvfp4 *) vy;
    const int64_t nb = k / QK_NVFP4;
    for (int64_t i = 0; i < nb; ++i) {
        for (int s = 0; s < QK_NVFP4 / QK_NVFP4_SUB; ++s) {
            const float * xs  = x + i * QK_NVFP4 + s * QK_NVFP4_SUB;
            const float   amax = block_absmax(xs, QK_NVFP4_SUB);
            // The largest table entry is worth 6 at scale 1, so dividing by 6 brings amax to the
            // top code. Rounding the scale to eight bits can shift it, so h is decoded from b
            // again before codes are searched.
            const uint8_t b = dade_fp32_to_ue4m3(amax / 6.0f);
            y[i].d[s] = b;
            const float h = dade_ue4m3_to_fp32_half(b);
            uint8_t * qs = y[i].qs + s * (QK_NVFP4_SUB / 2);
            for (int j = 0; j < QK_NVFP4_SUB / 2; ++j) {
                const uint8_t c0 = best_fp4_code(xs[j], h);
                const uint8_t c1 = best_fp4_code(xs[j + QK_NVFP4_SUB / 2], h);
                qs[j] = (uint8_t) (c0 | (c1 << 4));
            }
        }
    }
}

void dequantize_row_nvfp4(const void * vx, float * y, int64_t k) {
    const block_nvfp4 * x = (const block_nvfp4 *) vx;
    const int64_t nb = k / QK_NVFP4;
    for (int64_t i = 0; i < nb; ++i) {
        for (int s = 0; s < QK_NVFP4 / QK_NVFP4_SUB; ++s) {
            const float     h  = dade_ue4m3_to_fp32_half(x[i].d[s]);
            const uint8_t * qs = x[i].qs + s * (QK_NVFP4_SUB / 2);
            float *         ys = y + i * QK_NVFP4 + s * QK_NVFP4_SUB;
            for (int j = 0; j < QK_NVFP4_SUB / 2; ++j) {
                ys[j]                    = (float) kvalues_fp4[qs[j] & 15] * h;
                ys[j + QK_NVFP4_SUB / 2] = (float) kvalues_fp4[qs[j] >> 4] * h;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// f8_e4m3
// ---------------------------------------------------------------------------

void quantize_row_f8_e4m3_ref(const float * x, void * vy, int64_t k) {
    uint8_t * y = (uint8_t *) vy;
    // One byte per value, so k may have any length.
    for (int64_t i = 0; i < k; ++i) {
        y[i] = dade_fp32_to_fp8_e4m3(x[i]);
    }
}

void dequantize_row_f8_e4m3(const void * vx, float * y, int64_t k) {
    const uint8_t * x = (const uint8_t *) vx;
    for (int64_t i = 0; i < k; ++i) {
        y[i] = dade_fp8_e4m3_to_fp32(x[i]);
    }
}

// ---------------------------------------------------------------------------
// Row quantisers with importance weights
// ---------------------------------------------------------------------------

namespace {

// Per-row weights of the weighted q4_0/q4_1/q5_0/q5_1 searches.
void row_weights(const float * x, const float * imatrix, int64_t n_per_row, float * w) {
    // The weight is the importance times sqrt(mean square of the row + x^2), so zeros still count
    // in a row that is not all zero. For a row {0, 4} the mean square is 8 and the factors are
    // about 2.83 and 4.90.
    float sum_x2 = 0.0f;
    for (int64_t j = 0; j < n_per_row; ++j) {
        sum_x2 += x[j] * x[j];
    }
    const float sigma2 = sum_x2 / (float) n_per_row;
    for (int64_t j = 0; j < n_per_row; ++j) {
        w[j] = imatrix[j] * sqrtf(sigma2 + x[j] * x[j]);
    }
}

// The search supplies both scale and codes. L has to hold codes already shifted into 0..15, since
// they are packed unmasked and the dequantiser subtracts 8.
void quantize_row_q4_0_weighted(const float * x, block_q4_0 * y, int64_t n_per_row, const float * imatrix,
                                float * w) {
    row_weights(x, imatrix, n_per_row, w);
    int8_t L[QK4_0];
    for (int64_t ib = 0; ib < n_per_row / QK4_0; ++ib) {
        const float d = make_qx_quants(QK4_0, 8, x + QK4_0 * ib, L, w + QK4_0 * ib);
        y[ib].d = fp32_to_fp16(d);
        for (int j = 0; j < QK4_0 / 2; ++j) {
            y[ib].qs[j] = (uint8_t) (L[j] | (L[j + QK4_0 / 2] << 4));
        }
    }
}

void quantize_row_q5_0_weighted(const float * x, block_q5_0 * y, int64_t n_per_row, const float * imatrix,
                                float * w) {
    row_weights(x, imatrix, n_per_row, w);
    int8_t L[QK5_0];
    for (int64_t ib = 0; ib < n_per_row / QK5_0; ++ib) {
        const float d = make_qx_quants(QK5_0, 16, x + QK5_0 * ib, L, w + QK5_0 * ib);
        y[ib].d = fp32_to_fp16(d);
        uint32_t qh = 0;
        for (int j = 0; j < QK5_0 / 2; ++j) {
            const int q0 = L[j];
            const int q1 = L[j + QK5_0 / 2];
            y[ib].qs[j] = (uint8_t) ((q0 & 15) | ((q1 & 15) << 4));
            qh |= (uint32_t) ((q0 >> 4) & 1) << j;
            qh |= (uint32_t) ((q1 >> 4) & 1) << (j + QK5_0 / 2);
        }
        store_u32_le(y[ib].qh, qh);
    }
}

// The offset from the search is negated when stored because dequantize_row_q4_1 adds m. L receives
// the final codes in 0..15; Laux is scratch space for the search.
void quantize_row_q4_1_weighted(const float * x, block_q4_1 * y, int64_t n_per_row, const float * imatrix,
                                float * w) {
    row_weights(x, imatrix, n_per_row, w);
    uint8_t L[QK4_1];
    uint8_t Laux[QK4_1];
    for (int64_t ib = 0; ib < n_per_row / QK4_1; ++ib) {
        float the_min = 0.0f;
        const float d = make_qkx3_quants(QK4_1, 15, x + QK4_1 * ib, w + QK4_1 * ib, L, &the_min, Laux,
                                         -0.9f, 0.05f, 36);
        y[ib].d = fp32_to_fp16(d);
        y[ib].m = fp32_to_fp16(-the_min);
        for (int j = 0; j < QK4_1 / 2; ++j) {
            y[ib].qs[j] = (uint8_t) (L[j] | (L[j + QK4_1 / 2] << 4));
        }
    }
}

void quantize_row_q5_1_weighted(const float * x, block_q5_1 * y, int64_t n_per_row, const float * imatrix,
                                float * w) {
    row_weights(x, imatrix, n_per_row, w);
    uint8_t L[QK5_1];
    uint8_t Laux[QK5_1];
    for (int64_t ib = 0; ib < n_per_row / QK5_1; ++ib) {
        float the_min = 0.0f;
        const float d = make_qkx3_quants(QK5_1, 31, x + QK5_1 * ib, w + QK5_1 * ib, L, &the_min, Laux,
                                         -0.9f, 0.05f, 36);
        y[ib].d = fp32_to_fp16(d);
        y[ib].m = fp32_to_fp16(-the_min);
        uint32_t qh = 0;
        for (int j = 0; j < QK5_1 / 2; ++j) {
            const int q0 = L[j];
            const int q1 = L[j + QK5_1 / 2];
            y[ib].qs[j] = (uint8_t) ((q0 & 15) | ((q1 & 15) << 4));
            qh |= (uint32_t) ((q0 >> 4) & 1) << j;
            qh |= (uint32_t) ((q1 >> 4) & 1) << (j + QK5_1 / 2);
        }
        store_u32_le(y[ib].qh, qh);
    }
}

// Quantises row by row because the weights depend on the mean square of a row. The buffer w is
// allocated once and overwritten for each row, and every row uses the same imatrix of n_per_row
// entries.
template <typename Block>
size_t quantize_rows_weighted(const float * src, void * dst, int64_t nrows, int64_t n_per_row,
                              const float * imatrix,
                              void (*row)(const float *, Block *, int64_t, const float *, float *)) {
    // The literal 32 limits this template to block types that hold 32 values.
    const size_t row_size = (size_t) (n_per_row / 32) * sizeof(Block);
    std::vector<float> w((size_t) n_per_row);
    char * out = (char *) dst;
    for (int64_t r = 0; r < nrows; ++r) {
        row(src + r * n_per_row, (Block *) (out + (size_t) r * row_size), n_per_row, imatrix, w.data());
    }
    return (size_t) nrows * row_size;
}

// Treats the rows as one long run, which works because each block is encoded independently.
// n_per_row has to be a multiple of block_values, or blocks would straddle rows and the returned
// size would not match.
size_t quantize_all_ref(void (*ref)(const float *, void *, int64_t), size_t block_bytes, int64_t block_values,
                        const float * src, void * dst, int64_t nrows, int64_t n_per_row) {
    ref(src, dst, nrows * n_per_row);
    return (size_t) nrows * (size_t) (n_per_row / block_values) * block_bytes;
}

} // namespace

// A null imatrix selects the plain quantiser. Both paths produce the same block layout, so
// dequantize_row_q4_0 reads either.
size_t quantize_q4_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    if (!imatrix) {
        return quantize_all_ref(quantize_row_q4_0_ref, sizeof(block_q4_0), QK4_0, src, dst, nrows, n_per_row);
    }
    return quantize_rows_weighted<block_q4_0>(src, dst, nrows, n_per_row, imatrix, quantize_row_q4_0_weighted);
}

size_t quantize_q4_1(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    if (!imatrix) {
        return quantize_all_ref(quantize_row_q4_1_ref, sizeof(block_q4_1), QK4_1, src, dst, nrows, n_per_row);
    }
    return quantize_rows_weighted<block_q4_1>(src, dst, nrows, n_per_row, imatrix, quantize_row_q4_1_weighted);
}

size_t quantize_q5_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    if (!imatrix) {
        return quantize_all_ref(quantize_row_q5_0_ref, sizeof(block_q5_0), QK5_0, src, dst, nrows, n_per_row);
    }
    return quantize_rows_weighted<block_q5_0>(src, dst, nrows, n_per_row, imatrix, quantize_row_q5_0_weighted);
}

size_t quantize_q5_1(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    if (!imatrix) {
        return quantize_all_ref(quantize_row_q5_1_ref, sizeof(block_q5_1), QK5_1, src, dst, nrows, n_per_row);
    }
    return quantize_rows_weighted<block_q5_1>(src, dst, nrows, n_per_row, imatrix, quantize_row_q5_1_weighted);
}

// The remaining small-block types have no weighted search: the importance
// vector is accepted and not read.
size_t quantize_q8_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float *) {
    return quantize_all_ref(quantize_row_q8_0_ref, sizeof(block_q8_0), QK8_0, src, dst, nrows, n_per_row);
}

size_t quantize_q1_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float *) {
    return quantize_all_ref(quantize_row_q1_0_ref, sizeof(block_q1_0), QK1_0, src, dst, nrows, n_per_row);
}

size_t quantize_q2_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float *) {
    return quantize_all_ref(quantize_row_q2_0_ref, sizeof(block_q2_0), QK2_0, src, dst, nrows, n_per_row);
}

size_t quantize_mxfp4(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float *) {
    return quantize_all_ref(quantize_row_mxfp4_ref, sizeof(block_mxfp4), QK_MXFP4, src, dst, nrows, n_per_row);
}

size_t quantize_nvfp4(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float *) {
    return quantize_all_ref(quantize_row_nvfp4_ref, sizeof(block_nvfp4), QK_NVFP4, src, dst, nrows, n_per_row);
}

// A block here is one value in one byte, so the result equals the number of values.
size_t quantize_f8_e4m3(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float *) {
    return quantize_all_ref(quantize_row_f8_e4m3_ref, 1, 1, src, dst, nrows, n_per_row);
}
