// AVX-512 forms of the repacked q4_K (8x8) products: the matrix-matrix one
// with a VNNI inner loop where the processor has it, and the matrix-vector
// one, which reads a whole step of a column group per vector.
//
// A 512-bit vector holds two neighbouring column groups, each 256-bit half
// exactly as the AVX2 form lays out its one group (32-bit lane k of a half
// is column order[k] of that group). Every row takes the same exact integer
// pair sums I(p, c), M(p, c) as in the AVX2 form and the same fused
// multiply-adds in the same order, one per sub-block pair, so each output
// has the AVX2 form's bits. The integer sums are exact by a different road
// on VNNI: a column's 32-bit lane collects its 32 nibble products of a
// sub-block directly (|sum| <= 32·15·128), and the scale is applied in
// single precision, where sc·L + sc'·H stays below 2^24 and is therefore
// exact too (63·61,440·2 < 16,777,216).

#if defined(__GNUC__) && !defined(__clang__)
// gcc 12 warns about the self-initialised placeholder inside its own
// AVX-512 intrinsics (casts, inserts), not about this file's code
#    pragma GCC diagnostic ignored "-Wuninitialized"
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "dade-cpu/dade-cpu-kernel.h"
#include "dade-cpu/repack/repack-kernels.h"
#include "dade-cpu/arch/x86/q4_K_scales_avx2.h"

#include <array>
#include <immintrin.h>
#include <string.h>
#include <type_traits>

namespace {

// Lane order of a column group inside each 256-bit half; its own inverse.
inline __m512i q4_K_order2() {
    return _mm512_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15);
}

inline __m512i join(__m256i lo, __m256i hi) {
    return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}

// Decoded scales of one sub-block spread to 32-bit lanes in the kernel's
// order, each scale in both 16-bit halves of its lane (for the word multiply).
inline __m256i scale_pairs(__m128i decoded) {
    const __m256i mask = _mm256_setr_epi8(0, -1, 0, -1, 1, -1, 1, -1, 4, -1, 4, -1, 5, -1, 5, -1, 2, -1, 2, -1, 3, -1,
                                          3, -1, 6, -1, 6, -1, 7, -1, 7, -1);
    return _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(decoded), mask);
}

// One sub-block pair of two column groups, unpacked once for all rows.
struct pair_w {
    // step j: low nibbles of bytes 0-3 and 4-7 of each column's 8-byte run,
    // then the high nibbles of the same bytes
    __m512i w[4][4];
    __m512i s0, s1; // scales of sub-blocks 2p and 2p + 1, paired per lane
    __m512  f0, f1; // the same scales as floats (VNNI road)
    __m512i mn;     // 16-bit (mn(2p, c), mn(2p + 1, c)) per lane
};

inline void unpack_pair(const block_q4_Kx8 & b0, const block_q4_Kx8 & b1, int p, pair_w & u) {
    const __m512i m4 = _mm512_set1_epi8(0x0F);
    for (int j = 0; j < 4; ++j) {
        const size_t  o  = (size_t) 64 * (4 * p + j);
        const __m512i r0 = join(_mm256_loadu_si256((const __m256i *) (b0.qs + o)),
                                _mm256_loadu_si256((const __m256i *) (b1.qs + o)));
        const __m512i r1 = join(_mm256_loadu_si256((const __m256i *) (b0.qs + o + 32)),
                                _mm256_loadu_si256((const __m256i *) (b1.qs + o + 32)));
        const __m512i v0 = _mm512_shuffle_epi32(r0, (_MM_PERM_ENUM) 0xD8);
        const __m512i v1 = _mm512_shuffle_epi32(r1, (_MM_PERM_ENUM) 0xD8);
        const __m512i a  = _mm512_unpacklo_epi64(v0, v1); // bytes 0-3 of columns 0 1 4 5 | 2 3 6 7, per half
        const __m512i c  = _mm512_unpackhi_epi64(v0, v1); // bytes 4-7, same order
        u.w[j][0]        = _mm512_and_si512(a, m4);
        u.w[j][1]        = _mm512_and_si512(c, m4);
        u.w[j][2]        = _mm512_and_si512(_mm512_srli_epi16(a, 4), m4);
        u.w[j][3]        = _mm512_and_si512(_mm512_srli_epi16(c, 4), m4);
    }
    const __m128i d00 = q4_K_decode(b0.scales + 24 * p), d01 = q4_K_decode(b0.scales + 24 * p + 12);
    const __m128i d10 = q4_K_decode(b1.scales + 24 * p), d11 = q4_K_decode(b1.scales + 24 * p + 12);
    u.s0              = join(scale_pairs(d00), scale_pairs(d10));
    u.s1              = join(scale_pairs(d01), scale_pairs(d11));
    const __m512i low = _mm512_set1_epi32(0xFFFF);
    u.f0              = _mm512_cvtepi32_ps(_mm512_and_si512(u.s0, low));
    u.f1              = _mm512_cvtepi32_ps(_mm512_and_si512(u.s1, low));
    u.mn              = _mm512_permutexvar_epi32(q4_K_order2(), join(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(d00, d01)),
                                                                     _mm256_cvtepu8_epi16(_mm_unpackhi_epi8(d10, d11))));
}

inline __m256 halfs8(const dade_half * h) {
    return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) h));
}

// The integer sums of one row group against a pair, as floats: I for rows
// 0..3 of the group. VNNI collects a sub-block per 32-bit lane; the plain
// form adds 16 products per 16-bit lane and scales with the word multiply,
// as the AVX2 form does.
template <bool VNNI>
__attribute__((always_inline)) inline void group_sums(const pair_w & u, const int8_t * qs, int p, __m512 I[4]) {
    __m512i L[4], H[4];
    for (int m = 0; m < 4; ++m) {
        L[m] = H[m] = _mm512_setzero_si512();
    }
#pragma GCC unroll 1
    for (int j = 0; j < 4; ++j) {
        const __m512i  w0 = u.w[j][0], w1 = u.w[j][1], w2 = u.w[j][2], w3 = u.w[j][3];
        const int8_t * lo = qs + 32 * (8 * p + j);
        const int8_t * hi = qs + 32 * (8 * p + 4 + j);
#pragma GCC unroll 4
        for (int m = 0; m < 4; ++m) {
            int32_t b[4];
            memcpy(&b[0], lo + 8 * m, 4);
            memcpy(&b[1], lo + 8 * m + 4, 4);
            memcpy(&b[2], hi + 8 * m, 4);
            memcpy(&b[3], hi + 8 * m + 4, 4);
            const __m512i a0 = _mm512_set1_epi32(b[0]), a1 = _mm512_set1_epi32(b[1]);
            const __m512i a2 = _mm512_set1_epi32(b[2]), a3 = _mm512_set1_epi32(b[3]);
            if constexpr (VNNI) {
                L[m] = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(L[m], w0, a0), w1, a1);
                H[m] = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(H[m], w2, a2), w3, a3);
            } else {
                L[m] = _mm512_add_epi16(L[m], _mm512_add_epi16(_mm512_maddubs_epi16(w0, a0), _mm512_maddubs_epi16(w1, a1)));
                H[m] = _mm512_add_epi16(H[m], _mm512_add_epi16(_mm512_maddubs_epi16(w2, a2), _mm512_maddubs_epi16(w3, a3)));
            }
        }
    }
    for (int m = 0; m < 4; ++m) {
        if constexpr (VNNI) {
            I[m] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(H[m]), u.f1, _mm512_mul_ps(_mm512_cvtepi32_ps(L[m]), u.f0));
        } else {
            I[m] = _mm512_cvtepi32_ps(_mm512_add_epi32(_mm512_madd_epi16(L[m], u.s0), _mm512_madd_epi16(H[m], u.s1)));
        }
    }
}

// ROWS activation rows (ROWS / 4 consecutive row groups at a) against the
// column groups at w0 and w1 (the same group, with only the low half
// stored, for an odd last group).
template <bool VNNI, int ROWS>
void gemm_tile(int nb, float * s, size_t bs, const block_q4_Kx8 * w0, const block_q4_Kx8 * w1, bool two,
               const block_q8_Kx4 * a) {
    constexpr int G     = ROWS / 4;
    const __m512i order = q4_K_order2();
    __m512        acc[ROWS], macc[ROWS], dd[ROWS], dm[ROWS];
    pair_w        u;
    for (int r = 0; r < ROWS; ++r) {
        acc[r] = macc[r] = _mm512_setzero_ps();
    }
    for (int l = 0; l < nb; ++l) {
        const block_q4_Kx8 & b0 = w0[l];
        const block_q4_Kx8 & b1 = w1[l];
        const __m512 d    = _mm512_permutexvar_ps(order, _mm512_insertf32x8(_mm512_castps256_ps512(halfs8(b0.d)), halfs8(b1.d), 1));
        const __m512 dmin = _mm512_permutexvar_ps(
            order, _mm512_insertf32x8(_mm512_castps256_ps512(halfs8(b0.dmin)), halfs8(b1.dmin), 1));
        for (int r = 0; r < ROWS; ++r) {
            const __m512 ad = _mm512_set1_ps(a[(size_t) (r / 4) * nb + l].d[r % 4]);
            dd[r]           = _mm512_mul_ps(d, ad);
            dm[r]           = _mm512_mul_ps(dmin, ad);
        }
        for (int p = 0; p < 4; ++p) {
            // the weights are read once per tile of rows, from far caches:
            // fetch a quarter of the super-blocks after next with each pair
            for (size_t i = 64 * (size_t) p; i < sizeof(block_q4_Kx8); i += 256) {
                _mm_prefetch((const char *) (&b0 + 2) + i, _MM_HINT_T0);
                _mm_prefetch((const char *) (&b1 + 2) + i, _MM_HINT_T0);
            }
            unpack_pair(b0, b1, p, u);
            for (int g = 0; g < G; ++g) {
                const block_q8_Kx4 & ag = a[(size_t) g * nb + l];
                __m512               I[4];
                group_sums<VNNI>(u, ag.qs, p, I);
                // group-pair sums of the four rows: (P(2p), P(2p + 1)) of row
                // m in 32-bit lane 0, 1, 4, 5
                const __m256i bsv = _mm256_loadu_si256((const __m256i *) (ag.bsums + 16 * p));
                const __m512i ps  = _mm512_castsi256_si512(_mm256_hadd_epi16(bsv, bsv));
#pragma GCC unroll 4
                for (int m = 0; m < 4; ++m) {
                    const int     r  = 4 * g + m;
                    const __m512i pm = _mm512_permutexvar_epi32(_mm512_set1_epi32(m < 2 ? m : m + 2), ps);
                    const __m512i M  = _mm512_madd_epi16(u.mn, pm);
                    acc[r]           = _mm512_fmadd_ps(I[m], dd[r], acc[r]);
                    macc[r]          = _mm512_fmadd_ps(_mm512_cvtepi32_ps(M), dm[r], macc[r]);
                }
            }
        }
    }
    for (int r = 0; r < ROWS; ++r) {
        const __m512 v = _mm512_permutexvar_ps(order, _mm512_sub_ps(acc[r], macc[r]));
        if (two) {
            _mm512_storeu_ps(s + r * bs, v);
        } else {
            _mm256_storeu_ps(s + r * bs, _mm512_castps512_ps256(v));
        }
    }
}

template <bool VNNI> void gemm_q4_K(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    if (nr < 4 || nc < 8) {
        return;
    }
    const int            nb  = n / QK_K;
    const int            ng  = nc / 8;
    const int            r16 = nr - nr % 16;
    const block_q4_Kx8 * w   = (const block_q4_Kx8 *) vx;
    const block_q8_Kx4 * a   = (const block_q8_Kx4 *) vy;
    auto                 tile = [&](auto rows, int y, int x) {
        const bool two = x + 1 < ng;
        gemm_tile<VNNI, decltype(rows)::value>(nb, s + (size_t) 4 * y * bs + 8 * x, bs, w + (size_t) x * nb,
                                                w + (size_t) (two ? x + 1 : x) * nb, two, a + (size_t) y * nb);
    };
    for (int y = 0; 4 * y < r16; y += 4) {
        for (int x = 0; x < ng; x += 2) {
            tile(std::integral_constant<int, 16>(), y, x);
        }
    }
    for (int y = r16 / 4; y < nr / 4; ++y) {
        for (int x = 0; x < ng; x += 2) {
            tile(std::integral_constant<int, 4>(), y, x);
        }
    }
}

// The matrix-vector form reads a step of one column group (64 bytes, eight
// per column) as one vector, so 128-bit lane k holds columns 2k and 2k + 1.
// Spreads a sub-block's eight decoded scales so that 16-bit lane t of
// 128-bit lane k holds the scale of column 2k + t / 4.
constexpr std::array<int8_t, 64> make_gemv_scales() {
    std::array<int8_t, 64> mask{};
    for (int i = 0; i < 64; ++i) {
        const int k = i / 16, t = (i % 16) / 2;
        mask[i]     = (i % 2 == 0) ? (int8_t) (2 * k + t / 4) : (int8_t) -1;
    }
    return mask;
}

inline __m512i gemv_scales(__m128i decoded) {
    alignas(64) static constexpr std::array<int8_t, 64> mask = make_gemv_scales();
    return _mm512_shuffle_epi8(_mm512_broadcast_i32x4(decoded), _mm512_load_si512((const void *) mask.data()));
}

inline __m512i bcast8(const int8_t * p) {
    int64_t v;
    memcpy(&v, p, 8);
    return _mm512_set1_epi64(v);
}

// As the AVX2 form: the pairs are added in integers and each column takes
// one fused multiply-add per super-block into each accumulator.
void gemv_q4_K(int n, float * s, const void * vx, const void * vy, int nc) {
    if (nc < 8) {
        return;
    }
    const int            nb = n / QK_K;
    const block_q4_Kx8 * w  = (const block_q4_Kx8 *) vx;
    const block_q8_K *   a  = (const block_q8_K *) vy;
    const __m512i        m4 = _mm512_set1_epi8(0x0F);
    for (int x = 0; x < nc / 8; ++x) {
        __m256 acc = _mm256_setzero_ps(), macc = _mm256_setzero_ps();
        for (int l = 0; l < nb; ++l) {
            const block_q4_Kx8 & b = w[(size_t) x * nb + l];
            // one super-block ahead: a weight read once is a stream
            for (size_t i = 0; i < sizeof(block_q4_Kx8); i += 64) {
                _mm_prefetch((const char *) (&b + 2) + i, _MM_HINT_T0);
            }
            __m512i I = _mm512_setzero_si512();
            __m256i M = _mm256_setzero_si256();
#pragma GCC unroll 4
            for (int p = 0; p < 4; ++p) {
                __m512i L = _mm512_setzero_si512(), H = L;
#pragma GCC unroll 4
                for (int j = 0; j < 4; ++j) {
                    const __m512i v = _mm512_loadu_si512((const void *) (b.qs + 64 * (4 * p + j)));
                    L = _mm512_add_epi16(L, _mm512_maddubs_epi16(_mm512_and_si512(v, m4), bcast8(a[l].qs + 64 * p + 8 * j)));
                    H = _mm512_add_epi16(H, _mm512_maddubs_epi16(_mm512_and_si512(_mm512_srli_epi16(v, 4), m4),
                                                                 bcast8(a[l].qs + 64 * p + 32 + 8 * j)));
                }
                const __m128i d0 = q4_K_decode(b.scales + 24 * p);
                const __m128i d1 = q4_K_decode(b.scales + 24 * p + 12);
                I = _mm512_add_epi32(I, _mm512_add_epi32(_mm512_madd_epi16(L, gemv_scales(d0)),
                                                         _mm512_madd_epi16(H, gemv_scales(d1))));
                const int16_t * g  = a[l].bsums + 4 * p;
                const int       P0 = g[0] + g[1], P1 = g[2] + g[3];
                const __m256i   mn = _mm256_cvtepu8_epi16(_mm_unpackhi_epi8(d0, d1));
                M = _mm256_add_epi32(M, _mm256_madd_epi16(mn, _mm256_set1_epi32((int32_t) ((uint32_t) (uint16_t) P0 |
                                                                                           ((uint32_t) P1 << 16)))));
            }
            // column c lies in 32-bit lanes 2c and 2c + 1
            const __m256i Ic = _mm512_cvtepi64_epi32(_mm512_add_epi32(I, _mm512_shuffle_epi32(I, (_MM_PERM_ENUM) 0xB1)));
            const __m256  ad = _mm256_set1_ps(a[l].d);
            acc  = _mm256_fmadd_ps(_mm256_cvtepi32_ps(Ic), _mm256_mul_ps(halfs8(b.d), ad), acc);
            macc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(M), _mm256_mul_ps(halfs8(b.dmin), ad), macc);
        }
        _mm256_storeu_ps(s + 8 * x, _mm256_sub_ps(acc, macc));
    }
}

} // namespace

bool dade_repack_x86_avx512_vnni(void) {
    static const bool vnni = dade_cpu_x86_avx512() && __builtin_cpu_supports("avx512vnni");
    return vnni;
}

void dade_gemv_q4_K_8x8_q8_K_avx512(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    (void) bs;
    (void) nr;
    gemv_q4_K(n, s, vx, vy, nc);
}
void dade_gemm_q4_K_8x8_q8_K_avx512(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    (dade_repack_x86_avx512_vnni() ? gemm_q4_K<true> : gemm_q4_K<false>)(n, s, bs, vx, vy, nr, nc);
}
void dade_gemm_q4_K_8x8_q8_K_avx512_novnni(int n, float * s, size_t bs, const void * vx, const void * vy, int nr,
                                            int nc) {
    gemm_q4_K<false>(n, s, bs, vx, vy, nr, nc);
}
