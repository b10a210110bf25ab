// x86 vector bodies (AVX2, FMA, F16C) of the quantised dot-product kernels
// and of the q8_0 / q8_1 activation converters.
//
// This file is built with AVX2 code generation and runs only after the
// run-time check in dade-cpu/quants.cpp. It therefore includes no header
// with C++ inline functions or templates of external linkage: an
// out-of-line copy compiled here could be picked by the linker for code
// that also runs on processors without AVX2. Every helper below, and those
// of quants_q4_0_rows.h, has internal linkage.
//
// The per-block integer sums are exactly those of the portable kernels;
// only the order in which per-block float products are accumulated differs.
#include "dade-common.h"
#include "dade-cpu/arch/x86/quants_avx2.h"
#include "q8-amax-avx2.h"

#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "quants_q4_0_rows.h"

extern const int8_t kvalues_fp4[16];
extern const int8_t kvalues_iq4nl[16];
// The CPU backend's conversion tables (dade-cpu-impl.h, not included here).
extern float dade_table_f32_e8m0_half[256];
extern float dade_table_f32_ue4m3[256];
extern float dade_table_f32_f8_e4m3[256];

namespace {

inline float fp16(dade_half h) {
    return _cvtsh_ss(h);
}

inline float fmaf_x(float a, float b, float c) {
    return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}

// Lanes 4..7 are added to lanes 0..3 giving t0..t3; the result is
// (t0 + t2) + (t1 + t3).
// Weight rows stream from memory once: asking for the lines some distance
// ahead keeps more of them in flight than the hardware prefetcher alone.
// At 4 KB a decode's q8_0 products read 6-9% faster than at 2 KB, about
// what the out-of-order window holds anyway (q4_0 rows, bound by their
// arithmetic, 1-2%).
constexpr int kPrefetchDistance = 4096;

inline void prefetch_ahead(const void * p, int bytes) {
    const char * c = (const char *) p + kPrefetchDistance;
    for (int off = 0; off < bytes; off += 64) {
        _mm_prefetch(c + off, _MM_HINT_T0);
    }
}

inline float hsum_float_8(__m256 x) {
    __m128 res = _mm_add_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1));
    res = _mm_add_ps(res, _mm_movehl_ps(res, res));
    res = _mm_add_ss(res, _mm_movehdup_ps(res));
    return _mm_cvtss_f32(res);
}

// (t0 + t2) + (t1 + t3) of four lanes.
inline float hsum_float_4(__m128 x) {
    __m128 res = _mm_add_ps(x, _mm_movehl_ps(x, x));
    res = _mm_add_ss(res, _mm_movehdup_ps(res));
    return _mm_cvtss_f32(res);
}

inline int hsum_i32_4(__m128i x) {
    const __m128i hi64 = _mm_unpackhi_epi64(x, x);
    const __m128i sum64 = _mm_add_epi32(hi64, x);
    const __m128i hi32 = _mm_shuffle_epi32(sum64, _MM_SHUFFLE(2, 3, 0, 1));
    return _mm_cvtsi128_si32(_mm_add_epi32(sum64, hi32));
}

// 32 nibbles: byte j low nibble -> byte j, high nibble -> byte j + 16.
inline __m256i bytes_from_nibbles_32(const uint8_t * p) {
    const __m256i both  = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) p));
    const __m256i bytes = _mm256_srlv_epi64(both, _mm256_set_epi64x(4, 4, 0, 0));
    return _mm256_and_si256(bytes, _mm256_set1_epi8(0x0F));
}

// 32 bits of a little-endian word -> 32 bytes, 0xFF where the bit is set.
inline __m256i bytes_from_bits_32(const uint8_t * p) {
    uint32_t x32;
    memcpy(&x32, p, sizeof(x32));
    const __m256i shuf_mask = _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202, 0x0101010101010101,
                                                0x0000000000000000);
    __m256i bytes = _mm256_shuffle_epi8(_mm256_set1_epi32((int) x32), shuf_mask);
    const __m256i bit_mask = _mm256_set1_epi64x(0x7FBFDFEFF7FBFDFE);
    bytes = _mm256_or_si256(bytes, bit_mask);
    return _mm256_cmpeq_epi8(bytes, _mm256_set1_epi64x(-1));
}

inline __m256i sum_i16_pairs(__m256i x) {
    return _mm256_madd_epi16(_mm256_set1_epi16(1), x);
}

// Unsigned bytes times signed bytes, four products per 32-bit lane.
inline __m256i mul_sum_us8_pairs_i32(__m256i ax, __m256i sy) {
    return sum_i16_pairs(_mm256_maddubs_epi16(ax, sy));
}

// Signed bytes times signed bytes (neither -128 on the activation side).
inline __m256i mul_sum_i8_pairs_i32(__m256i x, __m256i y) {
    const __m256i ax = _mm256_sign_epi8(x, x);
    const __m256i sy = _mm256_sign_epi8(y, x);
    return mul_sum_us8_pairs_i32(ax, sy);
}

inline __m256 mul_sum_us8_pairs_float(__m256i ax, __m256i sy) {
    return _mm256_cvtepi32_ps(mul_sum_us8_pairs_i32(ax, sy));
}

inline __m256 mul_sum_i8_pairs_float(__m256i x, __m256i y) {
    return _mm256_cvtepi32_ps(mul_sum_i8_pairs_i32(x, y));
}

// Sum of 32 signed bytes, four per 32-bit lane.
inline __m256i sum_i8_quads(__m256i y) {
    return mul_sum_us8_pairs_i32(_mm256_set1_epi8(1), y);
}

inline __m256i load256(const void * p) {
    return _mm256_loadu_si256((const __m256i *) p);
}

// 16-bit word w broadcast across a 128-bit register.
inline __m128i word_shuffle(int w) {
    return _mm_set1_epi16((short) (((2 * w + 1) << 8) | (2 * w)));
}

// Eight 16-bit scales in s: word a in every 16-bit lane of the low 128-bit
// lane, word b in the high one.
inline __m256i scale_pair(__m256i s_both, int a, int b) {
    return _mm256_shuffle_epi8(s_both, _mm256_set_m128i(word_shuffle(b), word_shuffle(a)));
}

// 16 codes through a 16-entry signed byte table, low nibbles first.
inline __m256i lookup_nibbles_32(__m128i values, const uint8_t * qs) {
    const __m128i q4  = _mm_loadu_si128((const __m128i *) qs);
    const __m128i m4b = _mm_set1_epi8(0x0F);
    const __m128i lo  = _mm_shuffle_epi8(values, _mm_and_si128(q4, m4b));
    const __m128i hi  = _mm_shuffle_epi8(values, _mm_and_si128(_mm_srli_epi16(q4, 4), m4b));
    return _mm256_set_m128i(hi, lo);
}

// 2-bit codes of 32 consecutive values of q2_0 from 8 bytes.
inline __m256i q2_0_codes_32(const uint8_t * q) {
    const __m128i v  = _mm_loadl_epi64((const __m128i *) q);
    const __m128i m3 = _mm_set1_epi8(3);
    const __m128i c0 = _mm_and_si128(v, m3);
    const __m128i c1 = _mm_and_si128(_mm_srli_epi16(v, 2), m3);
    const __m128i c2 = _mm_and_si128(_mm_srli_epi16(v, 4), m3);
    const __m128i c3 = _mm_and_si128(_mm_srli_epi16(v, 6), m3);
    const __m128i t01 = _mm_unpacklo_epi8(c0, c1);
    const __m128i t23 = _mm_unpacklo_epi8(c2, c3);
    return _mm256_set_m128i(_mm_unpackhi_epi16(t01, t23), _mm_unpacklo_epi16(t01, t23));
}

// Trit (p * 3) >> 8 of each byte p: 0 up to 85, 1 up to 170, else 2.
inline __m256i trits_256(__m256i p) {
    const __m256i flip = _mm256_set1_epi8((char) 0x80);
    const __m256i ps   = _mm256_xor_si256(p, flip);
    const __m256i c1   = _mm256_cmpgt_epi8(ps, _mm256_set1_epi8((char) (85 ^ 0x80)));
    const __m256i c2   = _mm256_cmpgt_epi8(ps, _mm256_set1_epi8((char) (170 ^ 0x80)));
    return _mm256_sub_epi8(_mm256_setzero_si256(), _mm256_add_epi8(c1, c2));
}

// Sixteen 16-bit lanes of (t - 1) * y for trits t: the activations are
// subtracted lane by lane, so a row of zero trits (t = 1) sums to exactly 0.
inline __m256i trit_products(__m256i t, __m256i q8) {
    return _mm256_sub_epi16(_mm256_maddubs_epi16(t, q8), _mm256_maddubs_epi16(_mm256_set1_epi8(1), q8));
}

inline __m256i mul3_epi8(__m256i v) {
    return _mm256_add_epi8(_mm256_add_epi8(v, v), v);
}

inline __m128i mul3_epi8_128(__m128i v) {
    return _mm_add_epi8(_mm_add_epi8(v, v), v);
}

// 6-bit scales (bytes 0..7) and mins (bytes 8..15) of q4_K / q5_K.
inline __m256i unpack_scales_mins_k4(const uint8_t * scales) {
    uint32_t utmp[4];
    memcpy(utmp, scales, 12);
    const uint32_t kmask1 = 0x3F3F3F3F;
    const uint32_t kmask2 = 0x0F0F0F0F;
    const uint32_t kmask3 = 0x03030303;
    utmp[3] = ((utmp[2] >> 4) & kmask2) | (((utmp[1] >> 6) & kmask3) << 4);
    const uint32_t uaux = utmp[1] & kmask1;
    utmp[1] = (utmp[2] & kmask2) | (((utmp[0] >> 6) & kmask3) << 4);
    utmp[2] = uaux;
    utmp[0] &= kmask1;
    return _mm256_cvtepu8_epi16(_mm_set_epi32((int) utmp[3], (int) utmp[2], (int) utmp[1], (int) utmp[0]));
}

// Signed q3_K scales S_j - 32 as sixteen bytes.
inline __m128i unpack_scales_q3_K(const uint8_t * s) {
    uint32_t aux[3];
    memcpy(aux, s, 12);
    const uint32_t m4 = 0x0F0F0F0F;
    const uint32_t m3 = 0x03030303;
    const uint32_t a0 = (aux[0] & m4) | (((aux[2] >> 0) & m3) << 4);
    const uint32_t a1 = (aux[1] & m4) | (((aux[2] >> 2) & m3) << 4);
    const uint32_t a2 = ((aux[0] >> 4) & m4) | (((aux[2] >> 4) & m3) << 4);
    const uint32_t a3 = ((aux[1] >> 4) & m4) | (((aux[2] >> 6) & m3) << 4);
    return _mm_sub_epi8(_mm_set_epi32((int) a3, (int) a2, (int) a1, (int) a0), _mm_set1_epi8(32));
}

} // namespace

#define DADE_AVX2_ARGS int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc
#define DADE_AVX2_UNUSED \
    (void) bs;           \
    (void) bx;           \
    (void) by;           \
    (void) nrc

// ---------------------------------------------------------------------------
// Small-block formats
// ---------------------------------------------------------------------------

// q4_0 x q8_0. Every x86 form (single-row and rows, AVX2, AVX-VNNI,
// AVX-512 VNNI) sums in one order, so that all of them give the same bits:
// lane j of one eight-lane accumulator takes block 8t + j of every whole
// eight-block step t, its exact integer sum times dx · dy by one fused
// multiply-add; the blocks past the last whole step (fewer than eight) go
// into lanes 0, 1, ... the same way, as a step whose missing blocks add
// nothing; the lanes are folded as hsum_float_8 folds them. A lane never
// holds -0 (it starts at +0 and a sum that cancels rounds to +0), so a
// missing block's fma(0, 0, lane) leaves it as it is. The integer sums are
// exact in any order, so each form may form them as its instructions
// allow; one multiply-add and one conversion serve eight blocks.
namespace {

// Sixteen 16-bit pair sums of (q - 8) * y for one q4_0 block: the unsigned
// codes go straight into maddubs and 8 * y is taken off afterwards, which
// saves the sign juggling of a signed-by-signed product. Each lane is at
// most 2 * 8 * 128 in magnitude, far from saturating.
inline __m256i q4_0_pairs(const block_q4_0 * x, const block_q8_0 * y) {
    const __m256i q  = bytes_from_nibbles_32(x->qs);
    const __m256i yv = load256(y->qs);
    return _mm256_sub_epi16(_mm256_maddubs_epi16(q, yv), _mm256_maddubs_epi16(_mm256_set1_epi8(8), yv));
}

// The exact integer sums of a whole step's eight blocks in order. The two
// halves of block p and of block p + 4 meet in one vector (at most 2 * 2048
// a 16-bit lane), which the fold takes four at a time (at most 16384 a
// lane) to one lane a block.
inline __m256i q4_0_step_sums(const block_q4_0 * x, const block_q8_0 * y) {
    __m256i a[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        a[j] = q4_0_pairs(x + j, y + j);
    }
    __m256i p[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        p[i] = _mm256_add_epi16(_mm256_permute2x128_si256(a[i], a[i + 4], 0x20),
                                _mm256_permute2x128_si256(a[i], a[i + 4], 0x31));
    }
    return _mm256_madd_epi16(q4_0_rows::fold16(p[0], p[1], p[2], p[3]), _mm256_set1_epi16(1));
}

// The exact integer sums of blocks 0 .. m - 1 (1 <= m <= 4) in lanes
// 0 .. m - 1 of four, 0 in the others: the four blocks' halves folded
// side by side (at most 4 * 2048 a 16-bit lane), then the two halves
// added (at most 16384).
inline __m128i q4_0_four_sums(const block_q4_0 * x, const block_q8_0 * y, int m) {
    __m256i a[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        a[j] = j < m ? q4_0_pairs(x + j, y + j) : _mm256_setzero_si256();
    }
    const __m256i f = q4_0_rows::fold16(a[0], a[1], a[2], a[3]);
    const __m128i h = _mm_add_epi16(_mm256_castsi256_si128(f), _mm256_extracti128_si256(f, 1));
    return _mm_madd_epi16(h, _mm_set1_epi16(1));
}

// dx * dy of blocks 0 .. m - 1 (1 <= m <= 4), 0 for the others.
inline __m128 q4_0_four_scales(const block_q4_0 * x, const block_q8_0 * y, int m) {
    __m128i hx = _mm_cvtsi32_si128(x[0].d), hy = _mm_cvtsi32_si128(y[0].d);
    if (m > 1) {
        hx = _mm_insert_epi16(hx, x[1].d, 1);
        hy = _mm_insert_epi16(hy, y[1].d, 1);
    }
    if (m > 2) {
        hx = _mm_insert_epi16(hx, x[2].d, 2);
        hy = _mm_insert_epi16(hy, y[2].d, 2);
    }
    if (m > 3) {
        hx = _mm_insert_epi16(hx, x[3].d, 3);
        hy = _mm_insert_epi16(hy, y[3].d, 3);
    }
    return _mm_mul_ps(_mm_cvtph_ps(hx), _mm_cvtph_ps(hy));
}

// The scales of eight q8_0 blocks (34 bytes apart) as floats in order: the
// scale of block j is word j of the 16 bytes at 32 * j.
inline __m256 q8_0_scales8(const block_q8_0 * y) {
    const char * c = (const char *) y;
    __m128i      h = _mm_loadu_si128((const __m128i *) c);
    h = _mm_blend_epi16(h, _mm_loadu_si128((const __m128i *) (c + 32)), 0x02);
    h = _mm_blend_epi16(h, _mm_loadu_si128((const __m128i *) (c + 64)), 0x04);
    h = _mm_blend_epi16(h, _mm_loadu_si128((const __m128i *) (c + 96)), 0x08);
    h = _mm_blend_epi16(h, _mm_loadu_si128((const __m128i *) (c + 128)), 0x10);
    h = _mm_blend_epi16(h, _mm_loadu_si128((const __m128i *) (c + 160)), 0x20);
    h = _mm_blend_epi16(h, _mm_loadu_si128((const __m128i *) (c + 192)), 0x40);
    h = _mm_blend_epi16(h, _mm_loadu_si128((const __m128i *) (c + 224)), 0x80);
    return _mm256_cvtph_ps(h);
}

// The tail blocks of a row from ib on (fewer than eight: blocks 0..3 of
// the tail into lanes 0..3, the rest into lanes 4..) and the fold. A
// short row (a head's keys, 64 or 128 values) is all tail.
inline float q4_0_row_end(const block_q4_0 * x, const block_q8_0 * y, int ib, int nb, __m256 acc) {
    const int r = nb - ib;
    if (r > 0) {
        const int m  = r < 4 ? r : 4;
        __m128    lo = _mm256_castps256_ps128(acc);
        __m128    hi = _mm256_extractf128_ps(acc, 1);
        lo = _mm_fmadd_ps(q4_0_four_scales(x + ib, y + ib, m), _mm_cvtepi32_ps(q4_0_four_sums(x + ib, y + ib, m)), lo);
        if (r > 4) {
            hi = _mm_fmadd_ps(q4_0_four_scales(x + ib + 4, y + ib + 4, r - 4),
                              _mm_cvtepi32_ps(q4_0_four_sums(x + ib + 4, y + ib + 4, r - 4)), hi);
        }
        acc = _mm256_set_m128(hi, lo);
    }
    return hsum_float_8(acc);
}

} // namespace

float dade_q4_0_row_end_avx2(const void * x, const void * y, int ib, int nb, const float * acc) {
    return q4_0_row_end((const block_q4_0 *) x, (const block_q8_0 *) y, ib, nb, _mm256_loadu_ps(acc));
}

void dade_vec_dot_q4_0_q8_0_avx2(DADE_AVX2_ARGS) {
    DADE_AVX2_UNUSED;
    const block_q4_0 * x  = (const block_q4_0 *) vx;
    const block_q8_0 * y  = (const block_q8_0 *) vy;
    const int          nb = n / QK8_0;
    __m256 acc = _mm256_setzero_ps();
    int ib = 0;
    for (; ib + 7 < nb; ib += 8) {
        prefetch_ahead(x + ib, 8 * (int) sizeof(block_q4_0));
        const __m256 d = _mm256_mul_ps(q4_0_rows::scales8(x + ib), q8_0_scales8(y + ib));
        acc = _mm256_fmadd_ps(d, _mm256_cvtepi32_ps(q4_0_step_sums(x + ib, y + ib)), acc);
    }
    *s = q4_0_row_end(x, y, ib, nb, acc);
}

// The activation's side of the q4_0 rows forms' eight-block steps (its
// quants laid out to meet the codes of two blocks loaded together, -8 · Σ y
// of each block, its scales), made once per call of a rows form
// (quants_q4_0_rows_avx2.cpp, quants_avxvnni.cpp).
void dade_q4_0_rows_prepare_avx2(const void * vy, int steps, dade_q4_0_rows_act * a) {
    const block_q8_0 * y     = (const block_q8_0 *) vy;
    const __m256i      ones8 = _mm256_set1_epi8(1);
    for (int t = 0; t < steps; ++t) {
        const block_q8_0 * b = y + 8 * t;
        __m256i            sy[4];
        for (int p = 0; p < 4; ++p) {
            const __m256i ya = load256(b[p].qs), yb = load256(b[p + 4].qs);
            const __m256i lo = _mm256_permute2x128_si256(ya, yb, 0x20);
            const __m256i hi = _mm256_permute2x128_si256(ya, yb, 0x31);
            _mm256_store_si256((__m256i *) a->lo[t][p], lo);
            _mm256_store_si256((__m256i *) a->hi[t][p], hi);
            sy[p] = _mm256_add_epi16(_mm256_maddubs_epi16(ones8, lo), _mm256_maddubs_epi16(ones8, hi));
        }
        // each block's sum of y by the step's own fold, times -8
        const __m256i c = _mm256_madd_epi16(q4_0_rows::fold16(sy[0], sy[1], sy[2], sy[3]), _mm256_set1_epi16(1));
        _mm256_store_si256((__m256i *) a->c[t], _mm256_mullo_epi32(c, _mm256_set1_epi32(-8)));
        _mm256_store_ps(a->dy[t], q8_0_scales8(b));
    }
}

void dade_vec_dot_q4_1_q8_1_avx2(DADE_AVX2_ARGS) {
    DADE_AVX2_UNUSED;
    const block_q4_1 * x  = (const block_q4_1 *) vx;
    const block_q8_1 * y  = (const block_q8_1 *) vy;
    const int          nb = n / QK8_1;
    __m256 acc   = _mm256_setzero_ps();
    float  summs = 0.0f;
    for (int ib = 0; ib < nb; ++ib) {
        prefetch_ahead(x + ib, (int) sizeof(block_q4_1));
        summs = fmaf_x(fp16(x[ib].m), fp16(y[ib].s), summs);
        const __m256  d  = _mm256_set1_ps(fp16(x[ib].d) * fp16(y[ib].d));
        const __m256i qx = bytes_from_nibbles_32(x[ib].qs);
        const __m256i qy = load256(y[ib].qs);
        acc = _mm256_fmadd_ps(d, mul_sum_us8_pairs_float(qx, qy), acc);
    }
    *s = hsum_float_8(acc) + summs;
}

void dade_vec_dot_q5_0_q8_0_avx2(DADE_AVX2_ARGS) {
    DADE_AVX2_UNUSED;
    const block_q5_0 * x  = (const block_q5_0 *) vx;
    const block_q8_0 * y  = (const block_q8_0 *) vy;
    const int          nb = n / QK8_0;
    const __m256i      hi_off = _mm256_set1_epi8((char) 0xF0);
    __m256 acc = _mm256_setzero_ps();
    for (int ib = 0; ib < nb; ++ib) {
        prefetch_ahead(x + ib, (int) sizeof(block_q5_0));
        const __m256 d = _mm256_set1_ps(fp16(x[ib].d) * fp16(y[ib].d));
        __m256i qx = bytes_from_nibbles_32(x[ib].qs);
        // A clear fifth bit makes the code nibble - 16: set the top nibble.
        const __m256i bxhi = _mm256_andnot_si256(bytes_from_bits_32(x[ib].qh), hi_off);
        qx = _mm256_or_si256(qx, bxhi);
        const __m256i qy = load256(y[ib].qs);
        acc = _mm256_fmadd_ps(d, mul_sum_i8_pairs_float(qx, qy), acc);
    }
    *s = hsum_float_8(acc);
}

void dade_vec_dot_q5_1_q8_1_avx2(DADE_AVX2_ARGS) {
    DADE_AVX2_UNUSED;
    const block_q5_1 * x  = (const block_q5_1 *) vx;
    const block_q8_1 * y  = (const block_q8_1 *) vy;
    const int          nb = n / QK8_1;
    const __m256i      bit4 = _mm256_set1_epi8(0x10);
    __m256 acc   = _mm256_setzero_ps();
    float  summs = 0.0f;
    for (int ib = 0; ib < nb; ++ib) {
        prefetch_ahead(x + ib, (int) sizeof(block_q5_1));
        summs = fmaf_x(fp16(x[ib].m), fp16(y[ib].s), summs);
        const __m256 d = _mm256_set1_ps(fp16(x[ib].d) * fp16(y[ib].d));
        __m256i qx = bytes_from_nibbles_32(x[ib].qs);
        qx = _mm256_or_si256(qx, _mm256_and_si256(bytes_from_bits_32(x[ib].qh), bit4));
        const __m256i qy = load256(y[ib].qs);
        acc = _mm256_fmadd_ps(d, mul_sum_us8_pairs_float(qx, qy), acc);
    }
    *s = hsum_float_8(acc) + summs;
}

namespace {

inline __m256 q8_0_block(const block_q8_0 * x, const block_q8_0 * y, __m256 acc) {
    const __m256 d = _mm256_set1_ps(fp16(x->d) * fp16(y->d));
    return _mm256_fmadd_ps(d, mul_sum_i8_pairs_float(load256(x->qs), load256(y->qs)), acc);
}

} // namespace

void dade_vec_dot_q8_0_q8_0_avx2(DADE_AVX2_ARGS) {
    DADE_AVX2_UNUSED;
    const block_q8_0 * x  = (const block_q8_0 *) vx;
    const block_q8_0 * y  = (const block_q8_0 *) vy;
    const int          nb = n / QK8_0;
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps();
    __m256 acc3 = _mm256_setzero_ps();
    int ib = 0;
    for (; ib + 3 < nb; ib += 4) {
        prefetch_ahead(x + ib, 4 * (int) sizeof(block_q8_0));
        acc0 = q8_0_block(&x[ib], &y[ib], acc0);
        acc1 = q8_0_block(&x[ib + 1], &y[ib + 1], acc1);
        acc2 = q8_0_block(&x[ib + 2], &y[ib + 2], acc2);
        acc3 = q8_0_block(&x[ib + 3], &y[ib + 3], acc3);
    }
    for (; ib < nb; ++ib) {
        acc0 = q8_0_block(&x[ib], &y[ib], acc0);
    }
    *s = hsum_float_8(_mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3)));
}

// Several weight rows against one activation row, each with the four
// accumulators, the blocks and the sums of dade_vec_dot_q8_0_q8_0_avx2.
// The activation's scales are widened once per call for every row, and the
// rows are read one after the other: a single stream through memory, as
// the single-row form reads them (rows side by side read slower).
namespace {

constexpr int kRowsSlice = 256; // activation blocks whose scales are widened at a time
constexpr int kRowsGroup = 16;  // rows whose accumulators wait between slices

struct q8_0_row_acc {
    __m256 a[4];
};

inline void q8_0_row_blocks(const block_q8_0 * x, const block_q8_0 * y, const float * dy, int b0, int b1,
                            q8_0_row_acc & acc) {
    // four-block steps from b0 (a multiple of 4), then the tail into the first
    int ib = b0;
    for (; ib + 3 < b1; ib += 4) {
        prefetch_ahead(x + ib, 4 * (int) sizeof(block_q8_0));
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            const __m256 d = _mm256_set1_ps(fp16(x[ib + k].d) * dy[ib + k - b0]);
            acc.a[k] = _mm256_fmadd_ps(d, mul_sum_i8_pairs_float(load256(x[ib + k].qs), load256(y[ib + k].qs)), acc.a[k]);
        }
    }
    for (; ib < b1; ++ib) {
        const __m256 d = _mm256_set1_ps(fp16(x[ib].d) * dy[ib - b0]);
        acc.a[0] = _mm256_fmadd_ps(d, mul_sum_i8_pairs_float(load256(x[ib].qs), load256(y[ib].qs)), acc.a[0]);
    }
}

inline float q8_0_row_sum(const q8_0_row_acc & acc) {
    return hsum_float_8(_mm256_add_ps(_mm256_add_ps(acc.a[0], acc.a[1]), _mm256_add_ps(acc.a[2], acc.a[3])));
}

} // namespace

void dade_vec_dot_q8_0_q8_0_rows_avx2(int n, float * s, const void * vx, size_t bx, const void * vy, int nx) {
    const int          nb = n / QK8_0;
    const block_q8_0 * y  = (const block_q8_0 *) vy;
    float              dy[kRowsSlice];
    auto               row = [&](int i) { return (const block_q8_0 *) ((const char *) vx + (size_t) i * bx); };
    for (int i0 = 0; i0 < nx; i0 += kRowsGroup) {
        const int    g = nx - i0 < kRowsGroup ? nx - i0 : kRowsGroup;
        q8_0_row_acc acc[kRowsGroup];
        for (int r = 0; r < g; ++r) {
            for (auto & a : acc[r].a) {
                a = _mm256_setzero_ps();
            }
        }
        // a slice ends on a four-block step, except the last
        for (int b0 = 0; b0 < nb; b0 += kRowsSlice) {
            const int b1 = nb - b0 < kRowsSlice ? nb : b0 + kRowsSlice;
            for (int b = b0; b < b1; ++b) {
                dy[b - b0] = fp16(y[b].d);
            }
            for (int r = 0; r < g; ++r) {
                q8_0_row_blocks(row(i0 + r), y, dy, b0, b1, acc[r]);
            }
        }
        for (int r = 0; r < g; ++r) {
            s[i0 + r] = q8_0_row_sum(acc[r]);
        }
    }
}

void dade_vec_dot_mxfp4_q8_0_avx2(DADE_AVX2_ARGS) {
    DADE_AVX2_UNUSED;
    const block_mxfp4 * x  = (const block_mxfp4 *) vx;
    const block_q8_0 *  y  = (const block_q8_0 *) vy;
    const int           nb = n / QK_MXFP4;
    const __m128i       values = _mm_loadu_si128((const __m128i *) kvalues_fp4);
    __m256 acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps();
    int ib = 0;
    for (; ib + 1 < nb; ib += 2) {
        prefetch_ahead(x + ib, 2 * (int) sizeof(block_mxfp4));
        const __m256i q4_1 = lookup_nibbles_32(values, x[ib].qs);
        const __m256i q4_2 = lookup_nibbles_32(values, x[ib + 1].qs);
        const __m256i q8_1 = load256(y[ib].qs);
        const __m256i q8_2 = load256(y[ib + 1].qs);
        const float   d1   = dade_table_f32_e8m0_half[x[ib].e] * fp16(y[ib].d);
        const float   d2   = dade_table_f32_e8m0_half[x[ib + 1].e] * fp16(y[ib + 1].d);
        acc1 = _mm256_fmadd_ps(_mm256_set1_ps(d1), mul_sum_i8_pairs_float(q4_1, q8_1), acc1);
        acc2 = _mm256_fmadd_ps(_mm256_set1_ps(d2), mul_sum_i8_pairs_float(q4_2, q8_2), acc2);
    }
    float sumf = hsum_float_8(_mm256_add_ps(acc1, acc2));
    for (; ib < nb; ++ib) {
        int sumi = 0;
        for (int j = 0; j < QK_MXFP4 / 2; ++j) {
            sumi += kvalues_fp4[x[ib].qs[j] & 0x0F] * y[ib].qs[j] + kvalues_fp4[x[ib].qs[j] >> 4] * y[ib].qs[j + 16];
        }
        sumf = fmaf_x(dade_table_f32_e8m0_half[x[ib].e] * fp16(y[ib].d), (float) sumi, sumf);
    }
    *s = sumf;
}

void dade_vec_dot_nvfp4_q8_0_avx2(DADE_AVX2_ARGS) {
    DADE_AVX2_UNUSED;
    const block_nvfp4 * x  = (const block_nvfp4 *) vx;
    const block_q8_0 *  y  = (const block_q8_0 *) vy;
    const int           nb = n / QK_NVFP4;
    const __m128i       values = _mm_loadu_si128((const __m128i *) kvalues_fp4);
    const __m128i       m4b    = _mm_set1_epi8(0x0F);
    __m256 acc = _mm256_setzero_ps();
    for (int ib = 0; ib < nb; ++ib) {
        prefetch_ahead(x + ib, (int) sizeof(block_nvfp4));
        for (int a = 0; a < 2; ++a) {
            const block_q8_0 * ya = &y[2 * ib + a];
            const __m128i q  = _mm_loadu_si128((const __m128i *) (x[ib].qs + 16 * a));
            const __m128i lo = _mm_and_si128(q, m4b);
            const __m128i hi = _mm_and_si128(_mm_srli_epi16(q, 4), m4b);
            // Sub-block 2a: values 0..7 low nibbles, 8..15 high nibbles of
            // its 8 bytes; sub-block 2a + 1 likewise from the next 8.
            const __m128i s0 = _mm_shuffle_epi8(values, _mm_unpacklo_epi64(lo, hi));
            const __m128i s1 = _mm_shuffle_epi8(values, _mm_unpackhi_epi64(lo, hi));
            const __m256i qx = _mm256_set_m128i(s1, s0);
            const float   dy = fp16(ya->d);
            const __m256  d  = _mm256_set_m128(_mm_set1_ps(dy * dade_table_f32_ue4m3[x[ib].d[2 * a + 1]]),
                                               _mm_set1_ps(dy * dade_table_f32_ue4m3[x[ib].d[2 * a]]));
            acc = _mm256_fmadd_ps(d, mul_sum_i8_pairs_float(qx, load256(ya->qs)), acc);
        }
    }
    *s = hsum_float_8(acc);
}

void dade_vec_dot_q1_0_q8_0_avx2(DADE_AVX2_ARGS) {
    DADE_AVX2_UNUSED;
    const block_q1_0 * x  = (const block_q1_0 *) vx;
    const block_q8_0 * y  = (const block_q8_0 *) vy;
    const int          nb = n / QK1_0;
    __m256 acc = _mm256_setzero_ps();
    for (int ib = 0; ib < nb; ++ib) {
        prefetch_ahead(x + ib, (int) sizeof(block_q1_0));
        __m256 f = _mm256_setzero_ps();
        for (int j = 0; j < 4; ++j) {
            const block_q8_0 * ya = &y[4 * ib + j];
            // Negate the activations whose sign bit is clear.
            const __m256i clear = _mm256_xor_si256(bytes_from_bits_32(x[ib].qs + 4 * j), _mm256_set1_epi8(-1));
            const __m256i qy    = load256(ya->qs);
            const __m256i sy    = _mm256_sub_epi8(_mm256_xor_si256(qy, clear), clear);
            const __m256  lanes = _mm256_cvtepi32_ps(sum_i8_quads(sy));
            f = _mm256_fmadd_ps(_mm256_set1_ps(fp16(ya->d)), lanes, f);
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(fp16(x[ib].d)), f, acc);
    }
    *s = hsum_float_8(acc);
}

namespace {

inline __m256 q2_0_block(const block_q2_0 * xb, const block_q8_0 * yb, __m256 acc) {
    const float dx = fp16(xb->d);
    for (int j = 0; j < 2; ++j) {
        const __m256i c  = q2_0_codes_32(xb->qs + 8 * j);
        const __m256i qy = load256(yb[j].qs);
        // (c - 1) * y summed as c * y minus the sum of y.
        const __m256i lanes = _mm256_sub_epi32(mul_sum_us8_pairs_i32(c, qy), sum_i8_quads(qy));
        acc = _mm256_fmadd_ps(_mm256_set1_ps(dx * fp16(yb[j].d)), _mm256_cvtepi32_ps(lanes), acc);
    }
    return acc;
}

} // namespace

void dade_vec_dot_q2_0_q8_0_avx2(DADE_AVX2_ARGS) {
    DADE_AVX2_UNUSED;
    const block_q2_0 * x  = (const block_q2_0 *) vx;
    const block_q8_0 * y  = (const block_q8_0 *) vy;
    const int          nb = n / QK2_0;
    __m256 acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps();
    int ib = 0;
    for (; ib + 1 < nb; ib += 2) {
        prefetch_ahead(x + ib, 2 * (int) sizeof(block_q2_0));
        acc1 = q2_0_block(&x[ib], &y[2 * ib], acc1);
        acc2 = q2_0_block(&x[ib + 1], &y[2 * ib + 2], acc2);
    }
    if (ib < nb) {
        acc1 = q2_0_block(&x[ib], &y[2 * ib], acc1);
    }
    *s = hsum_float_8(_mm256_add_ps(acc1, acc2));
}

void dade_vec_dot_f8_e4m3_f32_avx2(DADE_AVX2_ARGS) {
    DADE_AVX2_UNUSED;
    const uint8_t * x  = (const uint8_t *) vx;
    const float *   y  = (const float *) vy;
    const int       ng = n > 0 ? n / 32 : 0;
    __m256 acc[4] = { _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps() };
    for (int g = 0; g < ng; ++g) {
        for (int a = 0; a < 4; ++a) {
            const int     i   = 32 * g + 8 * a;
            const __m256i idx = _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i *) (x + i)));
            const __m256  w   = _mm256_i32gather_ps(dade_table_f32_f8_e4m3, idx, 4);
            acc[a] = _mm256_fmadd_ps(w, _mm256_loadu_ps(y + i), acc[a]);
        }
    }
    const __m256 r = _mm256_add_ps(_mm256_add_ps(acc[0], acc[2]), _mm256_add_ps(acc[1], acc[3]));
    const __m128 t = _mm_add_ps(_mm256_castps256_ps128(r), _mm256_extractf128_ps(r, 1));
    const __m128 h = _mm_hadd_ps(t, t); // t0 + t1, t2 + t3
    float sum = _mm_cvtss_f32(_mm_add_ss(h, _mm_movehdup_ps(h)));
    for (int i = 32 * ng; i < n; ++i) {
        sum = fmaf_x(dade_table_f32_f8_e4m3[x[i]], y[i], sum);
    }
    *s = sum;
}

// ---------------------------------------------------------------------------
// Activation converters
// ---------------------------------------------------------------------------

namespace {

// One q8 block: codes into qs, returns d; *sum receives the code sum.
inline float quantize_block_q8_avx2(const float * x, int8_t * qs, int * sum) {
    __m256 v0 = _mm256_loadu_ps(x);
    __m256 v1 = _mm256_loadu_ps(x + 8);
    __m256 v2 = _mm256_loadu_ps(x + 16);
    __m256 v3 = _mm256_loadu_ps(x + 24);
    const float amax = q8_block_amax_avx2(v0, v1, v2, v3);

    const float  d   = amax / 127.0f;
    const __m256 mul = _mm256_set1_ps(amax != 0.0f ? 127.0f / amax : 0.0f);
    v0 = _mm256_round_ps(_mm256_mul_ps(v0, mul), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    v1 = _mm256_round_ps(_mm256_mul_ps(v1, mul), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    v2 = _mm256_round_ps(_mm256_mul_ps(v2, mul), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    v3 = _mm256_round_ps(_mm256_mul_ps(v3, mul), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256i i0 = _mm256_cvtps_epi32(v0);
    __m256i i1 = _mm256_cvtps_epi32(v1);
    __m256i i2 = _mm256_cvtps_epi32(v2);
    __m256i i3 = _mm256_cvtps_epi32(v3);
    if (sum) {
        const __m256i t = _mm256_add_epi32(_mm256_add_epi32(i0, i1), _mm256_add_epi32(i2, i3));
        *sum = hsum_i32_4(_mm_add_epi32(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1)));
    }
    i0 = _mm256_packs_epi32(i0, i1);
    i2 = _mm256_packs_epi32(i2, i3);
    i0 = _mm256_packs_epi16(i0, i2);
    // The packs work within 128-bit lanes: restore the element order.
    i0 = _mm256_permutevar8x32_epi32(i0, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256((__m256i *) qs, i0);
    return d;
}

} // namespace

void quantize_row_q8_0_avx2(const float * x, void * vy, int64_t k) {
    block_q8_0 * y  = (block_q8_0 *) vy;
    const int64_t nb = k / QK8_0;
    for (int64_t i = 0; i < nb; ++i) {
        const float d = quantize_block_q8_avx2(x + i * QK8_0, y[i].qs, nullptr);
        y[i].d = _cvtss_sh(d, _MM_FROUND_TO_NEAREST_INT);
    }
}

void quantize_row_q8_1_avx2(const float * x, void * vy, int64_t k) {
    block_q8_1 * y  = (block_q8_1 *) vy;
    const int64_t nb = k / QK8_1;
    for (int64_t i = 0; i < nb; ++i) {
        int sum = 0;
        const float d = quantize_block_q8_avx2(x + i * QK8_1, y[i].qs, &sum);
        y[i].d = _cvtss_sh(d, _MM_FROUND_TO_NEAREST_INT);
        y[i].s = _cvtss_sh(d * (float) sum, _MM_FROUND_TO_NEAREST_INT);
    }
}

// ---------------------------------------------------------------------------
// K-quant and ternary formats
// ---------------------------------------------------------------------------

void dade_vec_dot_q2_K_q8_K_avx2(DADE_AVX2_ARGS) {
    DADE_AVX2_UNUSED;
    const block_q2_K * x  = (const block_q2_K *) vx;
    const block_q8_K * y  = (const block_q8_K *) vy;
    const int          nb = n / QK_K;
    const __m256i      m3 = _mm256_set1_epi8(3);
    const __m128i      m4 = _mm_set1_epi8(0x0F);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        prefetch_ahead(x + i, (int) sizeof(block_q2_K));
        const float dall = y[i].d * fp16(x[i].d);
        const float dmin = -(y[i].d * fp16(x[i].dmin));

        const __m128i mins_and_scales = _mm_loadu_si128((const __m128i *) x[i].scales);
        const __m128i scales8 = _mm_and_si128(mins_and_scales, m4);
        const __m128i mins8   = _mm_and_si128(_mm_srli_epi16(mins_and_scales, 4), m4);
        const __m256i mins    = _mm256_cvtepi8_epi16(mins8);
        const __m256i prod    = _mm256_madd_epi16(mins, load256(y[i].bsums));
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(prod), _mm256_set1_ps(dmin), acc);

        const __m256i all_scales = _mm256_cvtepi8_epi16(scales8);
        const __m256i sc[2] = { _mm256_permute2x128_si256(all_scales, all_scales, 0x00),
                                _mm256_permute2x128_si256(all_scales, all_scales, 0x11) };
        __m256i sumi = _mm256_setzero_si256();
        for (int h = 0; h < 2; ++h) {
            const __m256i q2bits = load256(x[i].qs + 32 * h);
            const int8_t * q8 = y[i].qs + 128 * h;
            const __m256i q0 = _mm256_and_si256(q2bits, m3);
            const __m256i q1 = _mm256_and_si256(_mm256_srli_epi16(q2bits, 2), m3);
            const __m256i q2 = _mm256_and_si256(_mm256_srli_epi16(q2bits, 4), m3);
            const __m256i q3 = _mm256_and_si256(_mm256_srli_epi16(q2bits, 6), m3);
            __m256i p0 = _mm256_maddubs_epi16(q0, load256(q8));
            __m256i p1 = _mm256_maddubs_epi16(q1, load256(q8 + 32));
            __m256i p2 = _mm256_maddubs_epi16(q2, load256(q8 + 64));
            __m256i p3 = _mm256_maddubs_epi16(q3, load256(q8 + 96));
            p0 = _mm256_madd_epi16(scale_pair(sc[h], 0, 1), p0);
            p1 = _mm256_madd_epi16(scale_pair(sc[h], 2, 3), p1);
            p2 = _mm256_madd_epi16(scale_pair(sc[h], 4, 5), p2);
            p3 = _mm256_madd_epi16(scale_pair(sc[h], 6, 7), p3);
            sumi = _mm256_add_epi32(sumi, _mm256_add_epi32(_mm256_add_epi32(p0, p1), _mm256_add_epi32(p2, p3)));
        }
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi), _mm256_set1_ps(dall), acc);
    }
    *s = hsum_float_8(acc);
}

void dade_vec_dot_q3_K_q8_K_avx2(DADE_AVX2_ARGS) {
    DADE_AVX2_UNUSED;
    const block_q3_K * x  = (const block_q3_K *) vx;
    const block_q8_K * y  = (const block_q8_K *) vy;
    const int          nb = n / QK_K;
    const __m256i      m3   = _mm256_set1_epi8(3);
    const __m256i      four = _mm256_set1_epi8(4);
    const __m256i      zero = _mm256_setzero_si256();
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        prefetch_ahead(x + i, (int) sizeof(block_q3_K));
        const float   d          = y[i].d * fp16(x[i].d);
        const __m256i all_scales = _mm256_cvtepi8_epi16(unpack_scales_q3_K(x[i].scales));
        const __m256i sc[2]      = { _mm256_permute2x128_si256(all_scales, all_scales, 0x00),
                                     _mm256_permute2x128_si256(all_scales, all_scales, 0x11) };
        const __m256i hbits      = load256(x[i].hmask);
        __m256i sumi = _mm256_setzero_si256();
        for (int h = 0; h < 2; ++h) {
            const __m256i q3bits = load256(x[i].qs + 32 * h);
            for (int sh = 0; sh < 4; ++sh) {
                const __m256i lowsh = _mm256_and_si256(_mm256_srl_epi16(q3bits, _mm_cvtsi32_si128(2 * sh)), m3);
                const __m256i hb    = _mm256_and_si256(hbits, _mm256_set1_epi8((char) (1 << (4 * h + sh))));
                const __m256i sub4  = _mm256_and_si256(_mm256_cmpeq_epi8(hb, zero), four);
                const __m256i q8    = load256(y[i].qs + 128 * h + 32 * sh);
                __m256i p = _mm256_sub_epi16(_mm256_maddubs_epi16(lowsh, q8), _mm256_maddubs_epi16(sub4, q8));
                p = _mm256_madd_epi16(scale_pair(sc[h], 2 * sh, 2 * sh + 1), p);
                sumi = _mm256_add_epi32(sumi, p);
            }
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi), acc);
    }
    *s = hsum_float_8(acc);
}

namespace {

// unpack_scales_mins_k4 with byte shuffles instead of scalar shifts: the 16
// bytes read are the 12 scale bytes and the first 4 code bytes of the same
// block, which are masked out.
inline __m256i unpack_scales_mins_q4_K(const uint8_t * scales) {
    const __m128i v = _mm_loadu_si128((const __m128i *) scales);
    // Bytes 0..3: s0..s3, 4..7: s8..s11 (scales 0..7), 8..11: s4..s7,
    // 12..15: s8..s11 (mins 0..7); low six bits or a nibble of each.
    const __m128i a  = _mm_shuffle_epi8(v, _mm_set_epi8(11, 10, 9, 8, 7, 6, 5, 4, 11, 10, 9, 8, 3, 2, 1, 0));
    const __m128i lo = _mm_or_si128(
        _mm_and_si128(a, _mm_set_epi8(0, 0, 0, 0, 0x3F, 0x3F, 0x3F, 0x3F, 0x0F, 0x0F, 0x0F, 0x0F, 0x3F, 0x3F, 0x3F, 0x3F)),
        _mm_and_si128(_mm_srli_epi16(a, 4),
                      _mm_set_epi8(0x0F, 0x0F, 0x0F, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)));
    // Top two bits of s0..s3 (scales 4..7) and s4..s7 (mins 4..7) as bits 4, 5.
    const __m128i b  = _mm_shuffle_epi8(v, _mm_set_epi8(7, 6, 5, 4, -1, -1, -1, -1, 3, 2, 1, 0, -1, -1, -1, -1));
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(b, 2), _mm_set1_epi8(0x30));
    return _mm256_cvtepu8_epi16(_mm_or_si128(lo, hi));
}

// Sub-block j's 16-bit scale in every 16-bit lane (j a constant, so that the
// shuffle mask is one too).
template <int J> inline __m256i scale_of(__m256i sc) {
    return _mm256_shuffle_epi8(sc, _mm256_set1_epi16((short) (((2 * J + 1) << 8) | (2 * J))));
}

// 32-bit lanes of sc_(2P) * (low nibbles . y) + sc_(2P+1) * (high nibbles . y)
// for the 64 values of q4_K pair P.
template <int P> inline __m256i q4_K_pair(__m256i sc, const uint8_t * q4, const int8_t * q8) {
    const __m256i m4     = _mm256_set1_epi8(0x0F);
    const __m256i q4bits = load256(q4 + 32 * P);
    const __m256i q4l    = _mm256_and_si256(q4bits, m4);
    const __m256i q4h    = _mm256_and_si256(_mm256_srli_epi16(q4bits, 4), m4);
    const __m256i pl     = _mm256_madd_epi16(scale_of<2 * P>(sc), _mm256_maddubs_epi16(q4l, load256(q8 + 64 * P)));
    const __m256i ph = _mm256_madd_epi16(scale_of<2 * P + 1>(sc), _mm256_maddubs_epi16(q4h, load256(q8 + 64 * P + 32)));
    return _mm256_add_epi32(pl, ph);
}

} // namespace

// The four pairs of a block are unrolled with constant shuffle masks and
// summed as a tree; the half-precision factors come from the conversion
// table.
void dade_vec_dot_q4_K_q8_K_avx2(DADE_AVX2_ARGS) {
    DADE_AVX2_UNUSED;
    const block_q4_K * x  = (const block_q4_K *) vx;
    const block_q8_K * y  = (const block_q8_K *) vy;
    const int          nb = n / QK_K;
    __m256 acc   = _mm256_setzero_ps();
    __m128 acc_m = _mm_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        prefetch_ahead(x + i, (int) sizeof(block_q4_K));
        const float d    = y[i].d * fp16(x[i].d);
        const float dmin = -(y[i].d * fp16(x[i].dmin));

        const __m256i mins_and_scales = unpack_scales_mins_q4_K(x[i].scales);
        const __m256i q8sums = load256(y[i].bsums);
        const __m128i q8s    = _mm_hadd_epi16(_mm256_castsi256_si128(q8sums), _mm256_extracti128_si256(q8sums, 1));
        const __m128i prod   = _mm_madd_epi16(_mm256_extracti128_si256(mins_and_scales, 1), q8s);
        acc_m = _mm_fmadd_ps(_mm_cvtepi32_ps(prod), _mm_set1_ps(dmin), acc_m);

        const __m256i   sc = _mm256_permute2x128_si256(mins_and_scales, mins_and_scales, 0x00);
        const int8_t *  q8 = y[i].qs;
        const uint8_t * q4 = x[i].qs;
        const __m256i sumi = _mm256_add_epi32(_mm256_add_epi32(q4_K_pair<0>(sc, q4, q8), q4_K_pair<1>(sc, q4, q8)),
                                              _mm256_add_epi32(q4_K_pair<2>(sc, q4, q8), q4_K_pair<3>(sc, q4, q8)));
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi), acc);
    }
    *s = hsum_float_4(acc_m) + hsum_float_8(acc);
}

void dade_vec_dot_q5_K_q8_K_avx2(DADE_AVX2_ARGS) {
    DADE_AVX2_UNUSED;
    const block_q5_K * x  = (const block_q5_K *) vx;
    const block_q8_K * y  = (const block_q8_K *) vy;
    const int          nb = n / QK_K;
    const __m256i      m4 = _mm256_set1_epi8(0x0F);
    const __m256i      m1 = _mm256_set1_epi8(1);
    __m256 acc  = _mm256_setzero_ps();
    float  summ = 0.0f;
    for (int i = 0; i < nb; ++i) {
        prefetch_ahead(x + i, (int) sizeof(block_q5_K));
        const __m256i mins_and_scales = unpack_scales_mins_k4(x[i].scales);
        const __m256i q8sums = load256(y[i].bsums);
        const __m128i q8s    = _mm_hadd_epi16(_mm256_castsi256_si128(q8sums), _mm256_extracti128_si256(q8sums, 1));
        const __m128i prod   = _mm_madd_epi16(_mm256_extracti128_si256(mins_and_scales, 1), q8s);
        const int     sumi_m = hsum_i32_4(prod);
        summ = fmaf_x(-(float) sumi_m, y[i].d * fp16(x[i].dmin), summ);

        const __m256i sc    = _mm256_permute2x128_si256(mins_and_scales, mins_and_scales, 0x00);
        const int8_t *  q8 = y[i].qs;
        const uint8_t * q5 = x[i].qs;
        __m256i hbits = load256(x[i].qh);
        __m256i sumi  = _mm256_setzero_si256();
        for (int p = 0; p < 4; ++p) {
            const __m256i scale_l = scale_pair(sc, 2 * p, 2 * p);
            const __m256i scale_h = scale_pair(sc, 2 * p + 1, 2 * p + 1);
            const __m256i q5bits  = load256(q5 + 32 * p);
            // Bit 2p of qh[l] belongs to value 64p + l, bit 2p + 1 to 64p + 32 + l.
            const __m256i hl = _mm256_slli_epi16(_mm256_and_si256(hbits, m1), 4);
            const __m256i hh = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hbits, 1), m1), 4);
            hbits = _mm256_srli_epi16(hbits, 2);
            const __m256i q5l = _mm256_or_si256(_mm256_and_si256(q5bits, m4), hl);
            const __m256i q5h = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(q5bits, 4), m4), hh);
            __m256i pl = _mm256_maddubs_epi16(q5l, load256(q8 + 64 * p));
            __m256i ph = _mm256_maddubs_epi16(q5h, load256(q8 + 64 * p + 32));
            pl = _mm256_madd_epi16(scale_l, pl);
            ph = _mm256_madd_epi16(scale_h, ph);
            sumi = _mm256_add_epi32(sumi, _mm256_add_epi32(pl, ph));
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(y[i].d * fp16(x[i].d)), _mm256_cvtepi32_ps(sumi), acc);
    }
    *s = summ + hsum_float_8(acc);
}

void dade_vec_dot_q6_K_q8_K_avx2(DADE_AVX2_ARGS) {
    DADE_AVX2_UNUSED;
    const block_q6_K * x  = (const block_q6_K *) vx;
    const block_q8_K * y  = (const block_q8_K *) vy;
    const int          nb = n / QK_K;
    const __m256i      m4 = _mm256_set1_epi8(0x0F);
    const __m256i      m2 = _mm256_set1_epi8(0x03);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        prefetch_ahead(x + i, (int) sizeof(block_q6_K));
        const float d = y[i].d * fp16(x[i].d);
        const __m128i scales8 = _mm_loadu_si128((const __m128i *) x[i].scales);
        // 32 * sum_j scales[j] * bsums[j], spread over the eight lanes.
        const __m256i scales16 = _mm256_cvtepi8_epi16(scales8);
        const __m256i qsub     = _mm256_slli_epi32(_mm256_madd_epi16(scales16, load256(y[i].bsums)), 5);
        const __m256i sc[2]    = { _mm256_permute2x128_si256(scales16, scales16, 0x00),
                                   _mm256_permute2x128_si256(scales16, scales16, 0x11) };

        __m256i sumi = _mm256_setzero_si256();
        for (int h = 0; h < 2; ++h) {
            const uint8_t * ql = x[i].ql + 64 * h;
            const int8_t *  q8 = y[i].qs + 128 * h;
            const __m256i q4bits1 = load256(ql);
            const __m256i q4bits2 = load256(ql + 32);
            const __m256i q4bitsH = load256(x[i].qh + 32 * h);
            const __m256i h0 = _mm256_slli_epi16(_mm256_and_si256(q4bitsH, m2), 4);
            const __m256i h1 = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(q4bitsH, 2), m2), 4);
            const __m256i h2 = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(q4bitsH, 4), m2), 4);
            const __m256i h3 = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(q4bitsH, 6), m2), 4);
            const __m256i q0 = _mm256_or_si256(_mm256_and_si256(q4bits1, m4), h0);
            const __m256i q1 = _mm256_or_si256(_mm256_and_si256(q4bits2, m4), h1);
            const __m256i q2 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(q4bits1, 4), m4), h2);
            const __m256i q3 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(q4bits2, 4), m4), h3);
            __m256i p0 = _mm256_maddubs_epi16(q0, load256(q8));
            __m256i p1 = _mm256_maddubs_epi16(q1, load256(q8 + 32));
            __m256i p2 = _mm256_maddubs_epi16(q2, load256(q8 + 64));
            __m256i p3 = _mm256_maddubs_epi16(q3, load256(q8 + 96));
            p0 = _mm256_madd_epi16(scale_pair(sc[h], 0, 1), p0);
            p1 = _mm256_madd_epi16(scale_pair(sc[h], 2, 3), p1);
            p2 = _mm256_madd_epi16(scale_pair(sc[h], 4, 5), p2);
            p3 = _mm256_madd_epi16(scale_pair(sc[h], 6, 7), p3);
            sumi = _mm256_add_epi32(sumi, _mm256_add_epi32(_mm256_add_epi32(p0, p1), _mm256_add_epi32(p2, p3)));
        }
        sumi = _mm256_sub_epi32(sumi, qsub);
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi), _mm256_set1_ps(d), acc);
    }
    *s = hsum_float_8(acc);
}

void dade_vec_dot_tq1_0_q8_K_avx2(DADE_AVX2_ARGS) {
    DADE_AVX2_UNUSED;
    const block_tq1_0 * x  = (const block_tq1_0 *) vx;
    const block_q8_K *  y  = (const block_q8_K *) vy;
    const int           nb = n / QK_K;
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        prefetch_ahead(x + i, (int) sizeof(block_tq1_0));
        const int8_t * q8 = y[i].qs;
        __m256i sum16 = _mm256_setzero_si256();
        // Bytes 0..31: digit n holds values 32n .. 32n + 31.
        __m256i p = load256(x[i].qs);
        for (int d = 0; d < 5; ++d) {
            sum16 = _mm256_add_epi16(sum16, trit_products(trits_256(p), load256(q8 + 32 * d)));
            p = mul3_epi8(p);
        }
        // Bytes 32..47: digit n holds values 160 + 16n .. + 15.
        const __m128i q16 = _mm_loadu_si128((const __m128i *) (x[i].qs + 32));
        const __m128i p0  = q16;
        const __m128i p1  = mul3_epi8_128(p0);
        const __m128i p2  = mul3_epi8_128(p1);
        const __m128i p3  = mul3_epi8_128(p2);
        const __m128i p4  = mul3_epi8_128(p3);
        sum16 = _mm256_add_epi16(sum16, trit_products(trits_256(_mm256_set_m128i(p1, p0)), load256(q8 + 160)));
        sum16 = _mm256_add_epi16(sum16, trit_products(trits_256(_mm256_set_m128i(p3, p2)), load256(q8 + 192)));
        // The four qh bytes: digit n of byte j is value 240 + j + 4n.
        uint32_t qh32;
        memcpy(&qh32, x[i].qh, sizeof(qh32));
        const __m128i h0 = _mm_set1_epi32((int) qh32);
        const __m128i h1 = mul3_epi8_128(h0);
        const __m128i h2 = mul3_epi8_128(h1);
        const __m128i h3 = mul3_epi8_128(h2);
        __m128i hq = _mm_blend_epi32(h0, h1, 0x2);
        hq = _mm_blend_epi32(hq, h2, 0x4);
        hq = _mm_blend_epi32(hq, h3, 0x8);
        sum16 = _mm256_add_epi16(sum16, trit_products(trits_256(_mm256_set_m128i(hq, p4)), load256(q8 + 224)));
        const __m256 lanes = _mm256_cvtepi32_ps(sum_i16_pairs(sum16));
        acc = _mm256_add_ps(acc, _mm256_mul_ps(lanes, _mm256_set1_ps(y[i].d * fp16(x[i].d))));
    }
    *s = hsum_float_8(acc);
}

void dade_vec_dot_tq2_0_q8_K_avx2(DADE_AVX2_ARGS) {
    DADE_AVX2_UNUSED;
    const block_tq2_0 * x  = (const block_tq2_0 *) vx;
    const block_q8_K *  y  = (const block_q8_K *) vy;
    const int           nb = n / QK_K;
    const __m256i       m3 = _mm256_set1_epi8(3);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        prefetch_ahead(x + i, (int) sizeof(block_tq2_0));
        __m256i sum16 = _mm256_setzero_si256();
        for (int h = 0; h < 2; ++h) {
            const __m256i qx = load256(x[i].qs + 32 * h);
            const int8_t * q8 = y[i].qs + 128 * h;
            for (int l = 0; l < 4; ++l) {
                const __m256i t = _mm256_and_si256(_mm256_srl_epi16(qx, _mm_cvtsi32_si128(2 * l)), m3);
                sum16 = _mm256_add_epi16(sum16, trit_products(t, load256(q8 + 32 * l)));
            }
        }
        const __m256 lanes = _mm256_cvtepi32_ps(sum_i16_pairs(sum16));
        acc = _mm256_add_ps(acc, _mm256_mul_ps(lanes, _mm256_set1_ps(y[i].d * fp16(x[i].d))));
    }
    *s = hsum_float_8(acc);
}

// ---------------------------------------------------------------------------
// iq4_nl, iq4_xs
// ---------------------------------------------------------------------------

void dade_vec_dot_iq4_nl_q8_0_avx2(DADE_AVX2_ARGS) {
    DADE_AVX2_UNUSED;
    const block_iq4_nl * x  = (const block_iq4_nl *) vx;
    const block_q8_0 *   y  = (const block_q8_0 *) vy;
    const int            nb = n / QK4_NL;
    const __m128i        values = _mm_loadu_si128((const __m128i *) kvalues_iq4nl);
    __m256 acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps();
    int ib = 0;
    for (; ib + 1 < nb; ib += 2) {
        prefetch_ahead(x + ib, 2 * (int) sizeof(block_iq4_nl));
        const __m256i q4_1 = lookup_nibbles_32(values, x[ib].qs);
        const __m256i q4_2 = lookup_nibbles_32(values, x[ib + 1].qs);
        const float   d1   = fp16(y[ib].d) * fp16(x[ib].d);
        const float   d2   = fp16(y[ib + 1].d) * fp16(x[ib + 1].d);
        acc1 = _mm256_fmadd_ps(_mm256_set1_ps(d1), mul_sum_i8_pairs_float(q4_1, load256(y[ib].qs)), acc1);
        acc2 = _mm256_fmadd_ps(_mm256_set1_ps(d2), mul_sum_i8_pairs_float(q4_2, load256(y[ib + 1].qs)), acc2);
    }
    float sumf = hsum_float_8(_mm256_add_ps(acc1, acc2));
    for (; ib < nb; ++ib) {
        int sumi = 0;
        for (int j = 0; j < QK4_NL / 2; ++j) {
            sumi += y[ib].qs[j] * kvalues_iq4nl[x[ib].qs[j] & 0xF] +
                    y[ib].qs[j + QK4_NL / 2] * kvalues_iq4nl[x[ib].qs[j] >> 4];
        }
        sumf = fmaf_x(fp16(y[ib].d) * fp16(x[ib].d), (float) sumi, sumf);
    }
    *s = sumf;
}

void dade_vec_dot_iq4_xs_q8_K_avx2(DADE_AVX2_ARGS) {
    DADE_AVX2_UNUSED;
    const block_iq4_xs * x  = (const block_iq4_xs *) vx;
    const block_q8_K *   y  = (const block_q8_K *) vy;
    const int            nb = n / QK_K;
    const __m128i        values = _mm_loadu_si128((const __m128i *) kvalues_iq4nl);
    __m256 acc = _mm256_setzero_ps();
    for (int ibl = 0; ibl < nb; ++ibl) {
        prefetch_ahead(x + ibl, (int) sizeof(block_iq4_xs));
        const uint8_t * qs = x[ibl].qs;
        const int8_t *  q8 = y[ibl].qs;
        __m256i sumi = _mm256_setzero_si256();
        for (int ib = 0; ib < QK_K / 32; ib += 2) {
            const __m256i q4_1 = lookup_nibbles_32(values, qs + 16 * ib);
            const __m256i q4_2 = lookup_nibbles_32(values, qs + 16 * ib + 16);
            const __m256i q8_1 = load256(q8 + 32 * ib);
            const __m256i q8_2 = load256(q8 + 32 * ib + 32);
            const __m256i p16_1 = _mm256_maddubs_epi16(_mm256_sign_epi8(q4_1, q4_1), _mm256_sign_epi8(q8_1, q4_1));
            const __m256i p16_2 = _mm256_maddubs_epi16(_mm256_sign_epi8(q4_2, q4_2), _mm256_sign_epi8(q8_2, q4_2));
            const int ls1 = ((x[ibl].scales_l[ib / 2] & 0xF) | (((x[ibl].scales_h >> (2 * ib)) & 3) << 4)) - 32;
            const int ls2 = ((x[ibl].scales_l[ib / 2] >> 4) | (((x[ibl].scales_h >> (2 * ib + 2)) & 3) << 4)) - 32;
            const __m256i p_1 = _mm256_madd_epi16(p16_1, _mm256_set1_epi16((short) ls1));
            const __m256i p_2 = _mm256_madd_epi16(p16_2, _mm256_set1_epi16((short) ls2));
            sumi = _mm256_add_epi32(sumi, _mm256_add_epi32(p_1, p_2));
        }
        const float D = fp16(x[ibl].d) * y[ibl].d;
        acc = _mm256_fmadd_ps(_mm256_set1_ps(D), _mm256_cvtepi32_ps(sumi), acc);
    }
    *s = hsum_float_8(acc);
}
