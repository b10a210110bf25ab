// AVX-512 VNNI (and GFNI) form of the blocked quantised product's 4 × 2 tiles: 32-value
// block weights (q8_0, q4_0, q5_0, iq4_nl) against q8_0 activations.
//
// One idea: a 512-bit register holds the eight lanes of two output elements
// that share their weight row, (i, j) below and (i, j + 1) above, so each
// vpdpbusd, conversion, scale product and fused multiply-add does the work
// of two. Every lane sees exactly the chain of the 256-bit forms (the same
// exact four-product sums, the same single-precision scale product, the same
// multiply-adds in block order, the same reduction), so every result bit is
// the same; two neighbouring tiles (four rows of B) are run together so that
// the weight blocks are decoded once for both.

#if defined(__GNUC__) && !defined(__clang__)
// gcc 12 warns about the self-initialised placeholder inside its own
// AVX-512 intrinsics (casts, extracts), not about this file's code
#    pragma GCC diagnostic ignored "-Wuninitialized"
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "dade-cpu/blockmm/sgemm.h"
#include "dade-quants.h"

#include <immintrin.h>
#include <string.h>

namespace {

// The weight values shifted to unsigned bytes, u = v + c, in both halves;
// the shift is taken back through the accumulator's start (see bias).
template <typename TA> struct shift;
template <> struct shift<block_q8_0> {
    static constexpr int c = 128;
};
template <> struct shift<block_q4_0> {
    static constexpr int c = 8;
};
template <> struct shift<block_q5_0> {
    static constexpr int c = 16;
};
template <> struct shift<block_iq4_nl> {
    static constexpr int c = 128;
};

// The 16 nibble bytes in value order (low nibbles, then high) in each half,
// in one affine bit transform per byte: the matrix of the first and third
// 128-bit lanes keeps the low four bits, that of the other two moves the
// high four down.
__attribute__((always_inline)) inline __m512i nibbles(const uint8_t * qs) {
    const __m512i x     = _mm512_broadcast_i32x4(_mm_loadu_si128((const __m128i *) qs));
    const __m512i split = _mm512_set_epi64(0x1020408000000000, 0x1020408000000000, 0x0102040800000000,
                                           0x0102040800000000, 0x1020408000000000, 0x1020408000000000,
                                           0x0102040800000000, 0x0102040800000000);
    return _mm512_gf2p8affine_epi64_epi8(x, split, 0);
}

__attribute__((always_inline)) inline __m512i shifted(const block_q8_0 & b) {
    return _mm512_xor_si512(_mm512_broadcast_i64x4(_mm256_loadu_si256((const __m256i *) b.qs)),
                            _mm512_set1_epi8((char) 0x80));
}
__attribute__((always_inline)) inline __m512i shifted(const block_q4_0 & b) {
    return nibbles(b.qs);
}
__attribute__((always_inline)) inline __m512i shifted(const block_q5_0 & b) {
    uint32_t qh;
    memcpy(&qh, b.qh, 4);
    const __m512i nib = nibbles(b.qs);
    return _mm512_mask_add_epi8(nib, _cvtu64_mask64(qh | (uint64_t) qh << 32), nib, _mm512_set1_epi8(16));
}
__attribute__((always_inline)) inline __m512i shifted(const block_iq4_nl & b, __m512i table) {
    return _mm512_shuffle_epi8(table, nibbles(b.qs));
}

template <typename TA> struct decoder {
    __attribute__((always_inline)) __m512i operator()(const TA & b) const { return shifted(b); }
};
// iq4_nl values plus 128 as unsigned bytes, looked up by nibble
template <> struct decoder<block_iq4_nl> {
    __m512i table;
    decoder() {
        alignas(16) uint8_t t[16];
        for (int e = 0; e < 16; ++e) {
            t[e] = (uint8_t) (kvalues_iq4nl[e] + 128);
        }
        table = _mm512_broadcast_i32x4(_mm_load_si128((const __m128i *) t));
    }
    __attribute__((always_inline)) __m512i operator()(const block_iq4_nl & b) const { return shifted(b, table); }
};

// s_t = x_t + x_(t+4); (s0 + s2) + (s1 + s3): the 256-bit forms' order.
inline float reduce(__m256 x) {
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1));
    const __m128 u = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(u, _mm_movehdup_ps(u)));
}

template <typename TA> struct tiles_q0 {
    const TA *         A;
    const block_q8_0 * B;
    float *            C;
    int64_t            k, lda, ldb, ldc;
    decoder<TA>        decode;

    // Rows jj .. jj + 2·P - 1 of B against rows ii .. ii + R - 1 of A:
    // R / 4 by P tiles of 4 × 2, so that each block of B is loaded and
    // prepared once for R rows and each block of A decoded once for 2·P
    // columns.
    template <int R, int P> void run(int64_t ii, int64_t jj) const {
        const TA *         ar[R];
        const block_q8_0 * br[2 * P];
#pragma GCC unroll 8
        for (int i = 0; i < R; ++i) {
            ar[i] = A + (ii + i) * lda;
        }
#pragma GCC unroll 4
        for (int j = 0; j < 2 * P; ++j) {
            br[j] = B + (jj + j) * ldb;
        }
        const __m512i c = _mm512_set1_epi8((char) shift<TA>::c);
        __m512        acc[R][P];
#pragma GCC unroll 8
        for (int i = 0; i < R; ++i) {
#pragma GCC unroll 2
            for (int p = 0; p < P; ++p) {
                acc[i][p] = _mm512_setzero_ps();
            }
        }
        for (int64_t l = 0; l < k; ++l) {
            __m512i b[P], bias[P];
            __m512  db[P];
#pragma GCC unroll 2
            for (int p = 0; p < P; ++p) {
                const block_q8_0 & b0 = br[2 * p][l];
                const block_q8_0 & b1 = br[2 * p + 1][l];
                b[p]  = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256((const __m256i *) b0.qs)),
                                           _mm256_loadu_si256((const __m256i *) b1.qs), 1);
                // -c · (sum of four activation values): the start that
                // takes the shift back out of every exact sum
                bias[p] = _mm512_sub_epi32(_mm512_setzero_si512(), _mm512_dpbusd_epi32(_mm512_setzero_si512(), c, b[p]));
                db[p]   = _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_broadcast_ss(&dade_table_f32_f16[b0.d])),
                                             _mm256_broadcast_ss(&dade_table_f32_f16[b1.d]), 1);
            }
#pragma GCC unroll 8
            for (int i = 0; i < R; ++i) {
                const TA &    blk = ar[i][l];
                const __m512i u   = decode(blk);
                const __m512  da  = _mm512_set1_ps(dade_table_f32_f16[blk.d]);
#pragma GCC unroll 2
                for (int p = 0; p < P; ++p) {
                    const __m512 s = _mm512_cvtepi32_ps(_mm512_dpbusd_epi32(bias[p], u, b[p]));
                    acc[i][p]      = _mm512_fmadd_ps(_mm512_mul_ps(da, db[p]), s, acc[i][p]);
                }
            }
        }
#pragma GCC unroll 2
        for (int p = 0; p < P; ++p) {
#pragma GCC unroll 8
            for (int i = 0; i < R; ++i) {
                float * out             = C + (jj + 2 * p) * ldc + ii + i;
                out[0]   = k > 0 ? reduce(_mm512_castps512_ps256(acc[i][p])) : 0.0f;
                out[ldc] = k > 0 ? reduce(_mm512_extractf32x8_ps(acc[i][p], 1)) : 0.0f;
            }
        }
    }

    void rect(int64_t ii0, int64_t ii1, int64_t jj0, int64_t jj1) const {
        int64_t ii = ii0;
        for (; ii + 8 <= ii1; ii += 8) {
            int64_t jj = jj0;
            for (; jj + 4 <= jj1; jj += 4) {
                run<8, 2>(ii, jj);
            }
            if (jj < jj1) {
                run<8, 1>(ii, jj);
            }
        }
        if (ii < ii1) {
            int64_t jj = jj0;
            for (; jj + 4 <= jj1; jj += 4) {
                run<4, 2>(ii, jj);
            }
            if (jj < jj1) {
                run<4, 1>(ii, jj);
            }
        }
    }
};

template <typename TA>
void rect(const void * A, int64_t lda, const void * B, int64_t ldb, float * C, int64_t ldc, int64_t k, int64_t ii0,
          int64_t ii1, int64_t jj0, int64_t jj1) {
    const tiles_q0<TA> t = {(const TA *) A, (const block_q8_0 *) B, C, k, lda, ldb, ldc, {}};
    t.rect(ii0, ii1, jj0, jj1);
}

} // namespace

void blockmm_q0_tiles_avx512(const void * A, int64_t lda, const void * B, int64_t ldb, float * C, int64_t ldc,
                             int64_t k, int Atype, int64_t ii0, int64_t ii1, int64_t jj0, int64_t jj1) {
    switch (Atype) {
        case DADE_TYPE_Q8_0: rect<block_q8_0>(A, lda, B, ldb, C, ldc, k, ii0, ii1, jj0, jj1); break;
        case DADE_TYPE_Q4_0: rect<block_q4_0>(A, lda, B, ldb, C, ldc, k, ii0, ii1, jj0, jj1); break;
        case DADE_TYPE_Q5_0: rect<block_q5_0>(A, lda, B, ldb, C, ldc, k, ii0, ii1, jj0, jj1); break;
        default: rect<block_iq4_nl>(A, lda, B, ldb, C, ldc, k, ii0, ii1, jj0, jj1); break;
    }
}
