// AVX2 forms of the repacked q4_K (8x8) and q2_K (8x8) products.
//
// One 256-bit vector holds the eight columns of a column group (for the q4_K
// matrix-matrix kernel, a 32-bit lane per column; see q4_K_order). The
// integer dot products are exact: nibbles and 2-bit values are the unsigned
// side of the byte multiply, so no activation (-128 included) saturates it;
// the 16-bit pair sums stay far below the 16-bit limit before they are scaled
// into 32-bit lanes. Floating point is touched once per piece of a super-block: a
// sub-block pair for q4_K, a half for q2_K. The matrix-vector kernel adds the
// pieces in integers and takes one fused multiply-add per super-block; the
// matrix-matrix kernel takes one per piece, for every row the same, so its
// 16-row pass and its 4-row pass give a row the same bits.

#include "dade-cpu/dade-cpu-kernel.h"
#include "dade-cpu/repack/repack-kernels.h"
#include "dade-cpu/arch/x86/q4_K_scales_avx2.h"

#include <array>
#include <immintrin.h>
#include <string.h>

namespace {

// One activation row of one super-block: 8 consecutive elements from e (a
// multiple of 8) at qs + STRIDE·(e/8) + off; group sum g at gsum(g). A plain
// q8_K row has STRIDE 8; row m of an interleaved group STRIDE 32, off 8m.
template <int STRIDE> struct row_view {
    const int8_t *  qs;
    const int16_t * bsums;
    int             m;

    __m256i bcast8(int e) const {
        int64_t v;
        memcpy(&v, qs + STRIDE * (e / 8) + (STRIDE == 8 ? 0 : 8 * m), 8);
        return _mm256_set1_epi64x(v);
    }
    int gsum(int g) const { return STRIDE == 8 ? bsums[g] : bsums[16 * (g / 4) + 4 * m + g % 4]; }
    // The sums of groups 4q .. 4q + 3 (they lie side by side), added in
    // pairs: the 16-bit (P(2q), P(2q + 1)) in every 32-bit lane.
    __m256i pair_sums(int q) const {
        const int16_t * g = bsums + (STRIDE == 8 ? 4 * q : 16 * q + 4 * m);
        const __m128i   v = _mm_loadl_epi64((const __m128i *) g);
        return _mm256_broadcastd_epi32(_mm_hadd_epi16(v, v));
    }
};
using plain_row = row_view<8>;
using group_row = row_view<32>;

// Shuffle pattern that widens column c's byte (at stride·c + off among the
// 16 bytes of each 128-bit half) to 16 bits and repeats it over the four
// 16-bit lanes where column c's byte-multiply results lie; HALF 0 serves
// columns 0-3, HALF 1 columns 4-7.
constexpr std::array<int8_t, 32> make_spread(int half, int stride, int off) {
    std::array<int8_t, 32> mask{};
    for (int i = 0; i < 32; ++i) {
        const int lane16 = (i % 16) / 2 + 8 * (i / 16);
        const int col    = 4 * half + lane16 / 4;
        mask[i]          = (i % 2 == 0) ? (int8_t) (stride * col + off) : (int8_t) -1;
    }
    return mask;
}

template <int HALF, int STRIDE, int OFF> inline __m256i spread_cols(__m256i bytes) {
    alignas(32) static constexpr std::array<int8_t, 32> mask = make_spread(HALF, STRIDE, OFF);
    return _mm256_shuffle_epi8(bytes, _mm256_load_si256((const __m256i *) mask.data()));
}

// Natural column order from the pair-add of the two column halves.
inline __m256i columns(__m256i s0, __m256i s1) {
    const __m256i h = _mm256_hadd_epi32(s0, s1); // c0 c1 c4 c5 | c2 c3 c6 c7
    return _mm256_permutevar8x32_epi32(h, _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
}

// ---- q4_K -----------------------------------------------------------------------

// Integer sums of sub-block pair p of one column group against one row,
// left in the lane order of the two column halves (see columns()): the
// scaled quant sums in S0/S1, and the min sums M (natural order).
inline void q4_K_pair(const block_q4_Kx8 & b, int p, const int8_t * al_base, const int8_t * ah_base, int stride,
                      int P0, int P1, __m256i & S0, __m256i & S1, __m256i & M) {
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    __m256i       L0 = _mm256_setzero_si256(), L1 = L0, H0 = L0, H1 = L0;
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        const uint8_t * q  = b.qs + 64 * (4 * p + j);
        const __m256i   v0 = _mm256_loadu_si256((const __m256i *) q);
        const __m256i   v1 = _mm256_loadu_si256((const __m256i *) (q + 32));
        int64_t         lo, hi;
        memcpy(&lo, al_base + stride * j, 8);
        memcpy(&hi, ah_base + stride * j, 8);
        const __m256i al = _mm256_set1_epi64x(lo), ah = _mm256_set1_epi64x(hi);
        L0 = _mm256_add_epi16(L0, _mm256_maddubs_epi16(_mm256_and_si256(v0, m4), al));
        L1 = _mm256_add_epi16(L1, _mm256_maddubs_epi16(_mm256_and_si256(v1, m4), al));
        H0 = _mm256_add_epi16(H0, _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(v0, 4), m4), ah));
        H1 = _mm256_add_epi16(H1, _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(v1, 4), m4), ah));
    }
    const __m128i d0  = q4_K_decode(b.scales + 24 * p);
    const __m128i d1  = q4_K_decode(b.scales + 24 * p + 12);
    const __m256i sc0 = _mm256_broadcastsi128_si256(d0);
    const __m256i sc1 = _mm256_broadcastsi128_si256(d1);
    S0 = _mm256_add_epi32(_mm256_madd_epi16(L0, spread_cols<0, 1, 0>(sc0)), _mm256_madd_epi16(H0, spread_cols<0, 1, 0>(sc1)));
    S1 = _mm256_add_epi32(_mm256_madd_epi16(L1, spread_cols<1, 1, 0>(sc0)), _mm256_madd_epi16(H1, spread_cols<1, 1, 0>(sc1)));
    const __m256i mn = _mm256_cvtepu8_epi16(_mm_unpackhi_epi8(d0, d1));
    M = _mm256_madd_epi16(mn, _mm256_set1_epi32((int32_t) ((uint32_t) (uint16_t) P0 | ((uint32_t) P1 << 16))));
}

// The matrix-vector kernel adds the pairs in integers, so the column order
// is restored once per super-block.
void gemv_q4_K(int n, float * s, const void * vx, const void * vy, int nc) {
    if (nc < 8) {
        return;
    }
    const int            nb = n / QK_K;
    const block_q4_Kx8 * w  = (const block_q4_Kx8 *) vx;
    const block_q8_K *   a  = (const block_q8_K *) vy;
    for (int x = 0; x < nc / 8; ++x) {
        __m256 acc = _mm256_setzero_ps(), macc = _mm256_setzero_ps();
        for (int l = 0; l < nb; ++l) {
            const block_q4_Kx8 & b  = w[(size_t) x * nb + l];
            // one super-block ahead: a weight read once is a stream
            for (size_t i = 0; i < sizeof(block_q4_Kx8); i += 64) {
                _mm_prefetch((const char *) (&b + 2) + i, _MM_HINT_T0);
            }
            __m256i              S0 = _mm256_setzero_si256(), S1 = S0, M = S0;
#pragma GCC unroll 4
            for (int p = 0; p < 4; ++p) {
                const int16_t * g  = a[l].bsums + 4 * p;
                __m256i         s0, s1, m;
                q4_K_pair(b, p, a[l].qs + 64 * p, a[l].qs + 64 * p + 32, 8, g[0] + g[1], g[2] + g[3], s0, s1, m);
                S0 = _mm256_add_epi32(S0, s0);
                S1 = _mm256_add_epi32(S1, s1);
                M  = _mm256_add_epi32(M, m);
            }
            const __m256 ad = _mm256_set1_ps(a[l].d);
            const __m256 d  = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) b.d));
            const __m256 dm = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) b.dmin));
            acc  = _mm256_fmadd_ps(_mm256_cvtepi32_ps(columns(S0, S1)), _mm256_mul_ps(d, ad), acc);
            macc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(M), _mm256_mul_ps(dm, ad), macc);
        }
        _mm256_storeu_ps(s + 8 * x, _mm256_sub_ps(acc, macc));
    }
}

// The matrix-matrix kernel works on column-group vectors in the lane order
// 0, 1, 4, 5, 2, 3, 6, 7 (lane k holds column order[k]), the order in which
// two 64-bit unpacks of the four-column halves leave a column's 4-byte runs.
// A 32-bit lane then belongs to one column from the byte multiply on, so no
// per-row horizontal add is needed; the order is its own inverse and is
// undone once at the store.
inline __m256i q4_K_order() {
    return _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
}

// Spreads the eight decoded scale bytes (of a 16-byte decode repeated in
// both halves) into 32-bit lanes in the kernel's order, each scale in both
// 16-bit halves of its lane.
constexpr std::array<int8_t, 32> make_scale_pairs() {
    constexpr int          order[8] = {0, 1, 4, 5, 2, 3, 6, 7};
    std::array<int8_t, 32> mask{};
    for (int i = 0; i < 32; ++i) {
        mask[i] = (i % 2 == 0) ? (int8_t) order[i / 4] : (int8_t) -1;
    }
    return mask;
}

inline __m256i q4_K_scale_pairs(__m128i decoded) {
    alignas(32) static constexpr std::array<int8_t, 32> mask = make_scale_pairs();
    return _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(decoded), _mm256_load_si256((const __m256i *) mask.data()));
}

// One sub-block pair of a column group, unpacked once for all rows of a tile.
struct q4_K_pair_w {
    // step j: low nibbles of bytes 0-3 and 4-7 of each column's 8-byte run,
    // then the high nibbles of the same bytes
    __m256i w[4][4];
    __m256i s0, s1; // scales of sub-blocks 2p and 2p + 1, paired per lane
    __m256i mn;     // 16-bit (mn(2p, c), mn(2p + 1, c)) per lane
};

inline void q4_K_unpack_pair(const block_q4_Kx8 & b, int p, q4_K_pair_w & u) {
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    for (int j = 0; j < 4; ++j) {
        const uint8_t * q  = b.qs + 64 * (4 * p + j);
        // halves [c0 c1 | c2 c3] and [c4 c5 | c6 c7], 8 bytes a column
        const __m256i   v0 = _mm256_shuffle_epi32(_mm256_loadu_si256((const __m256i *) q), 0xD8);
        const __m256i   v1 = _mm256_shuffle_epi32(_mm256_loadu_si256((const __m256i *) (q + 32)), 0xD8);
        const __m256i   a  = _mm256_unpacklo_epi64(v0, v1); // bytes 0-3 of columns 0 1 4 5 | 2 3 6 7
        const __m256i   c  = _mm256_unpackhi_epi64(v0, v1); // bytes 4-7, same order
        u.w[j][0]          = _mm256_and_si256(a, m4);
        u.w[j][1]          = _mm256_and_si256(c, m4);
        u.w[j][2]          = _mm256_and_si256(_mm256_srli_epi16(a, 4), m4);
        u.w[j][3]          = _mm256_and_si256(_mm256_srli_epi16(c, 4), m4);
    }
    const __m128i d0 = q4_K_decode(b.scales + 24 * p);
    const __m128i d1 = q4_K_decode(b.scales + 24 * p + 12);
    u.s0             = q4_K_scale_pairs(d0);
    u.s1             = q4_K_scale_pairs(d1);
    u.mn             = _mm256_permutevar8x32_epi32(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(d0, d1)), q4_K_order());
}

inline __m256i bcast4(const int8_t * p) {
    int32_t v;
    memcpy(&v, p, 4);
    return _mm256_set1_epi32(v);
}

// ROWS activation rows (ROWS / 4 consecutive row groups at a) against the
// column group at w. Within a pair the four rows of a row group share each
// weight vector; every row takes one fused multiply-add per pair into each
// accumulator, so the 16-row and the 4-row pass agree bit for bit.
template <int ROWS> void q4_K_gemm_tile(int nb, float * s, size_t bs, const block_q4_Kx8 * w, const block_q8_Kx4 * a) {
    constexpr int G = ROWS / 4;
    const __m256i order = q4_K_order();
    __m256        acc[ROWS], macc[ROWS], dd[ROWS], dm[ROWS];
    q4_K_pair_w   u;
    for (int r = 0; r < ROWS; ++r) {
        acc[r] = macc[r] = _mm256_setzero_ps();
    }
    for (int l = 0; l < nb; ++l) {
        const block_q4_Kx8 & b    = w[l];
        const __m256         d    = _mm256_permutevar8x32_ps(_mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) b.d)), order);
        const __m256         dmin = _mm256_permutevar8x32_ps(_mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) b.dmin)), order);
        for (int r = 0; r < ROWS; ++r) {
            const __m256 ad = _mm256_set1_ps(a[(size_t) (r / 4) * nb + l].d[r % 4]);
            dd[r]           = _mm256_mul_ps(d, ad);
            dm[r]           = _mm256_mul_ps(dmin, ad);
        }
        for (int p = 0; p < 4; ++p) {
            // the weight is read once per tile of rows, from far caches:
            // fetch a quarter of the super-block after next with each pair
            for (size_t i = 64 * (size_t) p; i < sizeof(block_q4_Kx8); i += 256) {
                _mm_prefetch((const char *) (&b + 2) + i, _MM_HINT_T0);
            }
            q4_K_unpack_pair(b, p, u);
            for (int g = 0; g < G; ++g) {
                const block_q8_Kx4 & ag = a[(size_t) g * nb + l];
                __m256i              L[4], H[4];
                for (int m = 0; m < 4; ++m) {
                    L[m] = H[m] = _mm256_setzero_si256();
                }
                // one step at a time: its four weight vectors and the eight
                // row sums stay in registers
#pragma GCC unroll 1
                for (int j = 0; j < 4; ++j) {
                    const __m256i w0 = u.w[j][0], w1 = u.w[j][1], w2 = u.w[j][2], w3 = u.w[j][3];
                    const int8_t * lo = ag.qs + 32 * (8 * p + j);
                    const int8_t * hi = ag.qs + 32 * (8 * p + 4 + j);
#pragma GCC unroll 4
                    for (int m = 0; m < 4; ++m) {
                        const __m256i t = _mm256_add_epi16(_mm256_maddubs_epi16(w0, bcast4(lo + 8 * m)),
                                                           _mm256_maddubs_epi16(w1, bcast4(lo + 8 * m + 4)));
                        const __m256i h = _mm256_add_epi16(_mm256_maddubs_epi16(w2, bcast4(hi + 8 * m)),
                                                           _mm256_maddubs_epi16(w3, bcast4(hi + 8 * m + 4)));
                        L[m]            = _mm256_add_epi16(L[m], t);
                        H[m]            = _mm256_add_epi16(H[m], h);
                    }
                }
                // group-pair sums of the four rows: (P(2p), P(2p + 1)) of row m
                // in 32-bit lane 0, 1, 4, 5
                const __m256i bsv = _mm256_loadu_si256((const __m256i *) (ag.bsums + 16 * p));
                const __m256i ps  = _mm256_hadd_epi16(bsv, bsv);
#pragma GCC unroll 4
                for (int m = 0; m < 4; ++m) {
                    const int     r  = 4 * g + m;
                    const __m256i I  = _mm256_add_epi32(_mm256_madd_epi16(L[m], u.s0), _mm256_madd_epi16(H[m], u.s1));
                    const __m256i pm = _mm256_permutevar8x32_epi32(ps, _mm256_set1_epi32(m < 2 ? m : m + 2));
                    const __m256i M  = _mm256_madd_epi16(u.mn, pm);
                    acc[r]           = _mm256_fmadd_ps(_mm256_cvtepi32_ps(I), dd[r], acc[r]);
                    macc[r]          = _mm256_fmadd_ps(_mm256_cvtepi32_ps(M), dm[r], macc[r]);
                }
            }
        }
    }
    for (int r = 0; r < ROWS; ++r) {
        _mm256_storeu_ps(s + r * bs, _mm256_permutevar8x32_ps(_mm256_sub_ps(acc[r], macc[r]), order));
    }
}

void gemm_q4_K(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    if (nr < 4 || nc < 8) {
        return;
    }
    const int            nb  = n / QK_K;
    const int            r16 = nr - nr % 16;
    const block_q4_Kx8 * w   = (const block_q4_Kx8 *) vx;
    const block_q8_Kx4 * a   = (const block_q8_Kx4 *) vy;
    for (int y = 0; 4 * y < r16; y += 4) {
        for (int x = 0; x < nc / 8; ++x) {
            q4_K_gemm_tile<16>(nb, s + (size_t) 4 * y * bs + 8 * x, bs, w + (size_t) x * nb, a + (size_t) y * nb);
        }
    }
    for (int y = r16 / 4; y < nr / 4; ++y) {
        for (int x = 0; x < nc / 8; ++x) {
            q4_K_gemm_tile<4>(nb, s + (size_t) 4 * y * bs + 8 * x, bs, w + (size_t) x * nb, a + (size_t) y * nb);
        }
    }
}

// ---- q2_K -----------------------------------------------------------------------

struct avx2_q2_K {
    using block                = block_q2_Kx8;
    static constexpr int npiece = 2; // halves

    struct piece {
        __m256i q[4][4][2]; // step j, shift group g, column half
        __m256i sc[4][2][2]; // shift group g, member u of its pair, column half
        __m256i mn[4];       // pair 4h + g: 16-bit (mn(2p, c), mn(2p+1, c)) per lane c
        int     h;
    };

    static void unpack(const block & b, int h, piece & u) {
        const __m256i m3 = _mm256_set1_epi8(3);
        for (int j = 0; j < 4; ++j) {
            for (int c = 0; c < 2; ++c) {
                const __m256i v = _mm256_loadu_si256((const __m256i *) (b.qs + 64 * (4 * h + j) + 32 * c));
                for (int g = 0; g < 4; ++g) {
                    u.q[j][g][c] = _mm256_and_si256(_mm256_srli_epi16(v, 2 * g), m3);
                }
            }
        }
        const __m128i m4 = _mm_set1_epi8(0x0F);
        for (int g = 0; g < 4; ++g) {
            // pair p = 4h + g holds sub-blocks 8h + 2g and 8h + 2g + 1
            const __m128i raw = _mm_loadu_si128((const __m128i *) (b.scales + 16 * (4 * h + g)));
            const __m256i sc  = _mm256_broadcastsi128_si256(_mm_and_si128(raw, m4));
            u.sc[g][0][0] = spread_cols<0, 2, 0>(sc);
            u.sc[g][0][1] = spread_cols<1, 2, 0>(sc);
            u.sc[g][1][0] = spread_cols<0, 2, 1>(sc);
            u.sc[g][1][1] = spread_cols<1, 2, 1>(sc);
            u.mn[g] = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(raw, 4), m4));
        }
        u.h = h;
    }

    template <typename ROW> static void sums(const piece & u, const ROW & a, __m256i & I, __m256i & M) {
        __m256i S[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
        M            = _mm256_setzero_si256();
        for (int g = 0; g < 4; ++g) {
            for (int m = 0; m < 2; ++m) { // steps 2m, 2m + 1 lie in sub-block 8h + 2g + m
                __m256i T[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
                for (int j = 2 * m; j < 2 * m + 2; ++j) {
                    const __m256i av = a.bcast8(128 * u.h + 32 * g + 8 * j);
                    for (int c = 0; c < 2; ++c) {
                        T[c] = _mm256_add_epi16(T[c], _mm256_maddubs_epi16(u.q[j][g][c], av));
                    }
                }
                for (int c = 0; c < 2; ++c) {
                    S[c] = _mm256_add_epi32(S[c], _mm256_madd_epi16(T[c], u.sc[g][m][c]));
                }
            }
            const int t0 = 8 * u.h + 2 * g;
            const int A0 = a.gsum(t0), A1 = a.gsum(t0 + 1);
            M            = _mm256_add_epi32(
                M, _mm256_madd_epi16(u.mn[g], _mm256_set1_epi32((int32_t) ((uint32_t) (uint16_t) A0 | ((uint32_t) A1 << 16)))));
        }
        I = columns(S[0], S[1]);
    }
};

template <typename K> inline __m256 scales8(const dade_half * h) {
    return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) h));
}

template <typename K> void gemv_k(int n, float * s, const void * vx, const void * vy, int nc) {
    if (nc < 8) {
        return;
    }
    const int                 nb = n / QK_K;
    const typename K::block * w  = (const typename K::block *) vx;
    const block_q8_K *        a  = (const block_q8_K *) vy;
    typename K::piece         u;
    for (int x = 0; x < nc / 8; ++x) {
        __m256 acc = _mm256_setzero_ps(), macc = _mm256_setzero_ps();
        for (int l = 0; l < nb; ++l) {
            const typename K::block & b = w[(size_t) x * nb + l];
            const plain_row           r = {a[l].qs, a[l].bsums, 0};
            __m256i                   I = _mm256_setzero_si256(), M = _mm256_setzero_si256();
            for (int p = 0; p < K::npiece; ++p) {
                __m256i Ip, Mp;
                K::unpack(b, p, u);
                K::sums(u, r, Ip, Mp);
                I = _mm256_add_epi32(I, Ip);
                M = _mm256_add_epi32(M, Mp);
            }
            const __m256 ad = _mm256_set1_ps(a[l].d);
            acc  = _mm256_fmadd_ps(_mm256_cvtepi32_ps(I), _mm256_mul_ps(scales8<K>(b.d), ad), acc);
            macc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(M), _mm256_mul_ps(scales8<K>(b.dmin), ad), macc);
        }
        _mm256_storeu_ps(s + 8 * x, _mm256_sub_ps(acc, macc));
    }
}

// ROWS activation rows (ROWS / 4 consecutive row groups at a) against the
// column group at w; each piece of weights is unpacked once for all rows.
template <typename K, int ROWS>
void gemm_tile(int nb, float * s, size_t bs, const typename K::block * w, const block_q8_Kx4 * a) {
    __m256            acc[ROWS], macc[ROWS];
    typename K::piece u;
    for (int r = 0; r < ROWS; ++r) {
        acc[r] = macc[r] = _mm256_setzero_ps();
    }
    for (int l = 0; l < nb; ++l) {
        const typename K::block & b    = w[l];
        const __m256              d    = scales8<K>(b.d);
        const __m256              dmin = scales8<K>(b.dmin);
        for (int p = 0; p < K::npiece; ++p) {
            K::unpack(b, p, u);
#pragma GCC unroll 4
            for (int r = 0; r < ROWS; ++r) {
                const block_q8_Kx4 & g  = a[(size_t) (r / 4) * nb + l];
                const int            m  = r % 4;
                const group_row      rv = {g.qs, g.bsums, m};
                __m256i              I, M;
                K::sums(u, rv, I, M);
                const __m256 ad = _mm256_set1_ps(g.d[m]);
                acc[r]  = _mm256_fmadd_ps(_mm256_cvtepi32_ps(I), _mm256_mul_ps(d, ad), acc[r]);
                macc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(M), _mm256_mul_ps(dmin, ad), macc[r]);
            }
        }
    }
    for (int r = 0; r < ROWS; ++r) {
        _mm256_storeu_ps(s + r * bs, _mm256_sub_ps(acc[r], macc[r]));
    }
}

template <typename K> void gemm_k(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    if (nr < 4 || nc < 8) {
        return;
    }
    const int                 nb  = n / QK_K;
    const int                 r16 = nr - nr % 16;
    const typename K::block * w   = (const typename K::block *) vx;
    const block_q8_Kx4 *      a   = (const block_q8_Kx4 *) vy;
    for (int y = 0; 4 * y < r16; y += 4) {
        for (int x = 0; x < nc / 8; ++x) {
            gemm_tile<K, 16>(nb, s + (size_t) 4 * y * bs + 8 * x, bs, w + (size_t) x * nb, a + (size_t) y * nb);
        }
    }
    for (int y = r16 / 4; y < nr / 4; ++y) {
        for (int x = 0; x < nc / 8; ++x) {
            gemm_tile<K, 4>(nb, s + (size_t) 4 * y * bs + 8 * x, bs, w + (size_t) x * nb, a + (size_t) y * nb);
        }
    }
}

} // namespace

void dade_gemv_q4_K_8x8_q8_K_avx2(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    (void) bs;
    (void) nr;
    gemv_q4_K(n, s, vx, vy, nc);
}
void dade_gemm_q4_K_8x8_q8_K_avx2(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    gemm_q4_K(n, s, bs, vx, vy, nr, nc);
}
void dade_gemv_q2_K_8x8_q8_K_avx2(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    (void) bs;
    (void) nr;
    gemv_k<avx2_q2_K>(n, s, vx, vy, nc);
}
void dade_gemm_q2_K_8x8_q8_K_avx2(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    gemm_k<avx2_q2_K>(n, s, bs, vx, vy, nr, nc);
}
