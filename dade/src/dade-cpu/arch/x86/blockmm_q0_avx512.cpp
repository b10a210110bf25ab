// AVX-512 VNNI (with GFNI) form of the blocked quantised product's 4 × 2
// tiles: 32-value block weights (q8_0, q4_0, q5_0, iq4_nl) against q8_0
// activations.
//
// One idea: a 512-bit register holds the eight lanes of two output elements
// that share their weight row, (i, j) below and (i, j + 1) above, so each
// vpdpbusd, conversion, scale product and fused multiply-add does the work
// of two. Every lane sees exactly the chain of the 256-bit forms (the same
// exact four-product sums, converted exactly, the same single-precision
// scale product, the same multiply-adds in block order, the same
// reduction), so every result bit is the same. Two neighbouring tiles (four
// rows of B) are run together, and their activation blocks are made ready
// once, a slice of blocks at a time, for every row of A of a group; the
// accumulators wait between slices, which leaves each lane's chain as it
// is. The weight blocks of a window of rows are decoded once, by the first
// rows of B that meet them, into unsigned bytes and float scales that the
// others read back.

#if defined(__GNUC__) && !defined(__clang__)
// gcc 12 warns about the self-initialised placeholder inside its own
// AVX-512 intrinsics (casts, extracts), not about this file's code
#    pragma GCC diagnostic ignored "-Wuninitialized"
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "dade-cpu/arch/x86/blockmm_q0_lanes.h"
#include "dade-cpu/blockmm/sgemm.h"
#include "dade-quants-codebooks.h"

#include <immintrin.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace {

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

struct alignas(32) bytes32 {
    uint8_t v[32];
};

template <typename TA> struct tiles_q0 {
    const TA *         A;
    const block_q8_0 * B;
    float *            C;
    int64_t            k, lda, ldb, ldc;
    decoder<TA>        decode;

    // Two rows of B side by side, made ready once per block for all the rows
    // of A that meet them: the values, the accumulators' start, and the two
    // scales. The start is magic_bits - c · (sum of four activation values):
    // the second term takes the shift back out of every exact sum, the first
    // leaves each lane's sum p as the bits of the float magic + p (|p| is at
    // most 4 · 128 · 128 = 2^16, well inside the 2^22 that the unit in the
    // last place of magic = 1.5 · 2^23 allows), so one exact subtraction
    // gives p as a float. The subtraction may run on either vector port,
    // where vcvtdq2ps shares its only one with vpdpbusd.
    struct alignas(64) ready {
        __m512i b, bias;
        __m512  db;
    };
    static constexpr int32_t magic_bits = 0x4B400000;
    static constexpr float   magic      = 12582912.0f;

    // blocks per slice of the dot products: the ready pairs of a slice stay
    // in the core's nearest cache while the rows of A pass over them
    static constexpr int64_t KS = 64;
    // rows of A whose accumulators wait between slices
    static constexpr int64_t RW = 64;

    // single: one row of B in both halves (a 4 × 1 tile)
    template <int P> void prepare(int64_t jj, int64_t l0, int64_t nl, ready (*out)[2], bool single) const {
        const __m512i c = _mm512_set1_epi8((char) shift<TA>::c);
        for (int p = 0; p < P; ++p) {
            const block_q8_0 * r0 = B + (jj + 2 * p) * ldb + l0;
            const block_q8_0 * r1 = single ? r0 : r0 + ldb;
            for (int64_t l = 0; l < nl; ++l) {
                const __m512i b = _mm512_inserti64x4(
                    _mm512_castsi256_si512(_mm256_loadu_si256((const __m256i *) r0[l].qs)),
                    _mm256_loadu_si256((const __m256i *) r1[l].qs), 1);
                out[l][p].b    = b;
                out[l][p].bias = _mm512_sub_epi32(_mm512_set1_epi32(magic_bits),
                                                  _mm512_dpbusd_epi32(_mm512_setzero_si512(), c, b));
                out[l][p].db   = _mm512_insertf32x8(
                    _mm512_castps256_ps512(_mm256_broadcast_ss(&dade_table_f32_f16[r0[l].d])),
                    _mm256_broadcast_ss(&dade_table_f32_f16[r1[l].d]), 1);
            }
        }
    }

    // A window of rows of A as unsigned bytes and float scales, unpacked once
    // for all the rows of B that meet it: block l of the window's row r at
    // r · k + l.
    struct window {
        __m256i * u;
        float *   d;
    };

    // Blocks l0 .. l0 + nl - 1 of rows ii .. ii + R - 1 of the window w
    // (rows counted from its first) against the P ready pairs of B rows from
    // jj: R / 4 by P tiles of 4 × 2. The
    // accumulators start at zero on the first slice and otherwise come from
    // (and go back to) keep; after the last slice they are reduced and
    // stored.
    template <int R, int P, bool FILL>
    void step(const window & w, int64_t ii, int64_t wi, int64_t jj, int64_t l0, int64_t nl, const ready (*pb)[2],
              __m512 * keep, bool first, bool last, bool single) const {
        const TA * ar[R];
        __m256i *  ur[R];
        float *    dr[R];
#pragma GCC unroll 8
        for (int i = 0; i < R; ++i) {
            ar[i] = A + (ii + i) * lda + l0;
            ur[i] = w.u + (wi + i) * k + l0;
            dr[i] = w.d + (wi + i) * k + l0;
        }
        __m512 acc[R][P];
#pragma GCC unroll 8
        for (int i = 0; i < R; ++i) {
#pragma GCC unroll 2
            for (int p = 0; p < P; ++p) {
                acc[i][p] = first ? _mm512_setzero_ps() : keep[i * 2 + p];
            }
        }
        for (int64_t l = 0; l < nl; ++l) {
            __m512i b[P], bias[P];
            __m512  db[P];
#pragma GCC unroll 2
            for (int p = 0; p < P; ++p) {
                b[p]    = pb[l][p].b;
                bias[p] = pb[l][p].bias;
                db[p]   = pb[l][p].db;
            }
#pragma GCC unroll 8
            for (int i = 0; i < R; ++i) {
                __m512i u;
                float   d;
                if (FILL) {
                    // both halves of the decoded register hold the same bytes
                    u = decode(ar[i][l]);
                    d = dade_table_f32_f16[ar[i][l].d];
                    _mm256_store_si256(ur[i] + l, _mm512_castsi512_si256(u));
                    dr[i][l] = d;
                } else {
                    u = _mm512_broadcast_i64x4(_mm256_load_si256(ur[i] + l));
                    d = dr[i][l];
                }
                const __m512 da = _mm512_set1_ps(d);
#pragma GCC unroll 2
                for (int p = 0; p < P; ++p) {
                    const __m512i q = _mm512_dpbusd_epi32(bias[p], u, b[p]);
                    const __m512  s = _mm512_sub_ps(_mm512_castsi512_ps(q), _mm512_set1_ps(magic));
                    acc[i][p]      = _mm512_fmadd_ps(_mm512_mul_ps(da, db[p]), s, acc[i][p]);
                }
            }
        }
        if (!last) {
#pragma GCC unroll 8
            for (int i = 0; i < R; ++i) {
#pragma GCC unroll 2
                for (int p = 0; p < P; ++p) {
                    keep[i * 2 + p] = acc[i][p];
                }
            }
            return;
        }
#pragma GCC unroll 2
        for (int p = 0; p < P; ++p) {
#pragma GCC unroll 8
            for (int i = 0; i < R; ++i) {
                float * out = C + (jj + 2 * p) * ldc + ii + i;
                out[0]      = reduce(_mm512_castps512_ps256(acc[i][p]));
                if (!single) {
                    out[ldc] = reduce(_mm512_extractf32x8_ps(acc[i][p], 1));
                }
            }
        }
    }

    // The tiles of rows ii0 .. ii1 - 1 (at most RW) of A against the P pairs
    // of B rows from jj, slice by slice.
    template <int P, bool FILL>
    void columns(const window & w, int64_t ii0, int64_t ii1, int64_t jj, bool single) const {
        alignas(64) ready  pb[KS][2];
        alignas(64) __m512 keep[RW * 2];
        for (int64_t l0 = 0; l0 < k; l0 += KS) {
            const int64_t nl = k - l0 < KS ? k - l0 : KS;
            const bool    first = l0 == 0, last = l0 + nl == k;
            prepare<P>(jj, l0, nl, pb, single);
            int64_t ii = ii0;
            for (; ii + 8 <= ii1; ii += 8) {
                step<8, P, FILL>(w, ii, ii - ii0, jj, l0, nl, pb, keep + (ii - ii0) * 2, first, last, single);
            }
            if (ii < ii1) {
                step<4, P, FILL>(w, ii, ii - ii0, jj, l0, nl, pb, keep + (ii - ii0) * 2, first, last, single);
            }
        }
    }

    void rect(int64_t ii0, int64_t ii1, int64_t jj0, int64_t jj1) const {
        if (k <= 0) {
            for (int64_t j = jj0; j < jj1; ++j) {
                for (int64_t i = ii0; i < ii1; ++i) {
                    C[j * ldc + i] = 0.0f;
                }
            }
            return;
        }
        // each thread's own, kept between calls
        thread_local std::vector<bytes32> u;
        thread_local std::vector<float>   d;
        const size_t                      size = (size_t) (std::min(RW, ii1 - ii0) * k);
        if (u.size() < size) {
            u.resize(size);
            d.resize(size);
        }
        const window w = {(__m256i *) u.data(), d.data()};
        for (int64_t iw = ii0; iw < ii1; iw += RW) {
            const int64_t iw1 = ii1 - iw < RW ? ii1 : iw + RW;
            // the first rows of B take the weights from A, while they arrive
            // from memory, and leave them unpacked for the others
            int64_t jj = jj0;
            if (jj + 4 <= jj1) {
                columns<2, true>(w, iw, iw1, jj, false);
                jj += 4;
                for (; jj + 4 <= jj1; jj += 4) {
                    columns<2, false>(w, iw, iw1, jj, false);
                }
                if (jj < jj1) {
                    columns<1, false>(w, iw, iw1, jj, jj + 1 == jj1);
                }
            } else if (jj < jj1) {
                columns<1, true>(w, iw, iw1, jj, jj + 1 == jj1);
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
        case DADE_KERNEL_TYPE_Q8_0: rect<block_q8_0>(A, lda, B, ldb, C, ldc, k, ii0, ii1, jj0, jj1); break;
        case DADE_KERNEL_TYPE_Q4_0: rect<block_q4_0>(A, lda, B, ldb, C, ldc, k, ii0, ii1, jj0, jj1); break;
        case DADE_KERNEL_TYPE_Q5_0: rect<block_q5_0>(A, lda, B, ldb, C, ldc, k, ii0, ii1, jj0, jj1); break;
        default: rect<block_iq4_nl>(A, lda, B, ldb, C, ldc, k, ii0, ii1, jj0, jj1); break;
    }
}
