// AVX2 form of the tiled micro-kernel.

#include "dade-cpu/arch/x86/tiled_microtile.h"
#include "dade-cpu/arch/x86/q4_K_scales_avx2.h"
#include "dade-cpu/tiled/tiled-window.h"

#include <string.h>

namespace {

struct madd_add {
    static __m256i step(__m256i acc, __m256i p, __m256i scale) {
        return _mm256_add_epi32(acc, _mm256_madd_epi16(p, scale));
    }
};

// Four vectors' dwords transposed within each 128-bit lane: out[j] holds
// dword j of in[k] at lane position k of its low half and dword 4 + j of
// in[k] at position k of its high half.
inline void transpose4(__m256i v0, __m256i v1, __m256i v2, __m256i v3, __m256i * out) {
    const __m256i t0 = _mm256_unpacklo_epi32(v0, v1);
    const __m256i t1 = _mm256_unpackhi_epi32(v0, v1);
    const __m256i t2 = _mm256_unpacklo_epi32(v2, v3);
    const __m256i t3 = _mm256_unpackhi_epi32(v2, v3);
    out[0]           = _mm256_unpacklo_epi64(t0, t2);
    out[1]           = _mm256_unpackhi_epi64(t0, t2);
    out[2]           = _mm256_unpacklo_epi64(t1, t3);
    out[3]           = _mm256_unpackhi_epi64(t1, t3);
}

// The 256 bytes of a K block as eight vectors, chunks 0-3 and 4-7 each
// transposed by dwords: in vectors 0-3 (4-7) the dword at position k of the
// low half belongs to bytes 0-15 of chunk k (k + 4), of the high half to
// bytes 16-31. Weights and activations get the same order, so every byte
// still meets its partner.
inline void transpose_block(const void * src, __m256i * out) {
    const __m256i * s = (const __m256i *) src;
    transpose4(_mm256_loadu_si256(s), _mm256_loadu_si256(s + 1), _mm256_loadu_si256(s + 2), _mm256_loadu_si256(s + 3),
               out);
    transpose4(_mm256_loadu_si256(s + 4), _mm256_loadu_si256(s + 5), _mm256_loadu_si256(s + 6),
               _mm256_loadu_si256(s + 7), out + 4);
}

// 32-bit entries as word pairs (e, e) (their low 16 bits, as the word
// multiply reads them).
inline __m256i word_pairs(__m256i v) {
    return _mm256_or_si256(_mm256_and_si256(v, _mm256_set1_epi32(0xFFFF)), _mm256_slli_epi32(v, 16));
}

// The byte products' pair sums in the instance's operand order.
template <bool has_mins> inline __m256i pair_sums(__m256i w, const __m256i * y) {
    if constexpr (has_mins) {
        return _mm256_maddubs_epi16(w, _mm256_load_si256(y)); // unsigned weight
    } else {
        return _mm256_maddubs_epi16(_mm256_load_si256(y), w); // y holds q + 128
    }
}

// The micro-kernel on transposed blocks, for the instances whose byte
// products are small enough to add several pair sums in 16 bits before the
// scale step. In a transposed vector each 16-bit lane sees one scale group
// only, so P vectors' pair sums are added as words and weighted by the group
// scales in one word multiply: the per-chunk word multiply of the plain
// order, which shares the one integer multiply port with the byte multiply,
// runs 8 / P times per block instead of 8 (P = 4: 8 products per word, at
// most 8 · 31 · 128 with minima, 8 · 4 · 255 for q3_K's offset values; P = 2
// for q6_K's: 4 · 32 · 255 = 32,640). The sums are exact and so are the
// 32-bit lanes, so the bits are those of the portable form.
template <int G, bool has_mins, int zero_point, bool biased_src1>
void microtile_transposed(const tiled_tile_src0 & a, const tiled_tile_src1 & b, int row0, int col0, int count,
                          int block, float * out, int ld) {
    constexpr int S     = 256 / G;
    constexpr int P     = biased_src1 && zero_point == 32 ? 2 : 4;
    const int     shift = count == 1 ? 8 : 4;
    const __m256i zp    = _mm256_set1_epi8((char) zero_point);
    constexpr int Q     = has_mins ? S / 2 : 1;
    __m256i       gpair[2][Q];
    bool          live[2];
    alignas(32) __m256i yt[16][8]; // the sixteen columns' transposed blocks
    for (int h = 0; h < 2; ++h) {
        const __m256 d1 = _mm256_loadu_ps(b.d + block * 16 + col0 + 8 * h);
        // eight padding columns (scale 0): their accumulators are never
        // stored, so they need no work
        live[h] = _mm256_movemask_ps(_mm256_cmp_ps(d1, _mm256_setzero_ps(), _CMP_NEQ_UQ)) != 0;
        if (!live[h]) {
            continue;
        }
        if constexpr (has_mins) {
            minima_group_pairs<G, Q>(b, block, shift, col0 + 8 * h, gpair[h]);
        }
        for (int c = 8 * h; c < 8 * h + 8; ++c) {
            __m256i t[8];
            transpose_block(b.q + (size_t) ((col0 + c) * count + block) * 256, t);
            for (int j = 0; j < 8; ++j) {
                _mm256_store_si256(&yt[c][j], t[j]);
            }
        }
    }
    if (!live[0] && !live[1]) {
        return;
    }
    const __m256i lanes = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    for (int i = 0; i < 16; ++i) {
        const int       R  = row0 + i;
        const int       pa = R * count + block;
        const int32_t * sc = a.scales + pa * S;
        __m256i         w[8];
        transpose_block(a.q + (size_t) pa * 256, w);
        if constexpr (biased_src1) {
            for (int j = 0; j < 8; ++j) {
                w[j] = _mm256_sub_epi8(w[j], zp); // signed x - zero_point
            }
        }
        // the group scale of every word of transposed vectors 0-3 and 4-7
        __m256i s_lo, s_hi;
        if constexpr (G == 32) {
            const __m256i v = _mm256_loadu_si256((const __m256i *) sc);
            s_lo            = word_pairs(_mm256_permute2x128_si256(v, v, 0x00));
            s_hi            = word_pairs(_mm256_permute2x128_si256(v, v, 0x11));
        } else {
            s_lo = word_pairs(_mm256_permutevar8x32_epi32(_mm256_loadu_si256((const __m256i *) sc), lanes));
            s_hi = word_pairs(_mm256_permutevar8x32_epi32(_mm256_loadu_si256((const __m256i *) (sc + 8)), lanes));
        }
        for (int h = 0; h < 2; ++h) {
            if (!live[h]) {
                continue;
            }
            const int C0 = col0 + 8 * h;
            __m256i   acc[8];
#pragma GCC unroll 8
            for (int c = 0; c < 8; ++c) {
                const __m256i * y = yt[8 * h + c];
                __m256i         sum = _mm256_setzero_si256();
#pragma GCC unroll 8
                for (int j0 = 0; j0 < 8; j0 += P) {
                    __m256i p = pair_sums<has_mins>(w[j0], y + j0);
                    for (int j = j0 + 1; j < j0 + P; ++j) {
                        p = _mm256_add_epi16(p, pair_sums<has_mins>(w[j], y + j));
                    }
                    sum = _mm256_add_epi32(sum, _mm256_madd_epi16(p, j0 < 4 ? s_lo : s_hi));
                }
                acc[c] = sum;
            }
            finish_row8<S, Q, has_mins, biased_src1>(
                a, acc, gpair[h], pa, block, R, _mm256_loadu_ps(b.d + block * 16 + C0), out + (size_t) R * ld + C0);
        }
    }
}

} // namespace

template <int G, bool has_mins, int zero_point, bool biased_src1>
void tiled_run_microtile_avx2(const tiled_tile_src0 & a, const tiled_tile_src1 & b, int row0, int col0, int count,
                              int block, float * out, int ld) {
    if constexpr (has_mins || biased_src1) {
        microtile_transposed<G, has_mins, zero_point, biased_src1>(a, b, row0, col0, count, block, out, ld);
    } else {
        // iq4_xs: a pair sum of its signed values reaches 2 · 127 · 128,
        // so no two add in 16 bits
        tiled_microtile_body<madd_add, G, has_mins, zero_point, biased_src1>(a, b, row0, col0, count, block, out, ld);
    }
}

namespace {

// The largest run of byte positions whose pair sums one 16-bit lane can add
// before the scale step, in the column form below: each 16-bit lane of a
// byte multiply holds two products of one column, so a run of L positions
// adds 2L products, each at most WMAX · AMAX in magnitude (WMAX: the largest
// |weight| the tile's bytes read as, AMAX: the largest |activation|, 128 for
// signed quants, 255 for quants offset by 128). The run stays within one
// scale group (G / 4 positions) and is a power of two dividing it:
//   q4_K  (WMAX 15, AMAX 128): 16 · 1,920 = 30,720, the whole group of 32;
//   q5_K  (WMAX 31, AMAX 128):  8 · 3,968 = 31,744, half a group;
//   q2_K  (WMAX 3) and q3_K (|x − 4| ≤ 4, AMAX 255): the whole group of 16;
//   q6_K  (|x − 32| ≤ 32, AMAX 255): 4 · 8,160 = 32,640, half a group.
template <int G, bool biased_src1, int WMAX> constexpr int column_run() {
    const int amax = biased_src1 ? 255 : 128;
    int       run  = G / 4;
    while (2 * run * WMAX * amax > 32767) {
        run /= 2;
    }
    return run;
}

// Pins v to a register at this point of the program: the compiler would
// otherwise reassociate a run of 16-bit adds and hoist all its byte
// multiplies ahead of them, which holds more vectors than there are
// registers and spills them.
inline void in_order(__m256i & v) {
    __asm__("" : "+x"(v));
}

// Rows R at a time over NH live halves of eight columns: the activation
// strip holds, per half and byte position k (four bytes), the eight
// columns' bytes 4k .. 4k + 3 side by side, so that one weight dword
// broadcast against it gives every column's products in its own 32-bit
// lane. A run of positions adds in 16 bits (column_run), is weighted by
// the group scale in one word multiply, and the lanes end as the columns'
// exact integer sums, with no reduction across lanes.
// Rows row0 .. row0 + rows − 1 (rows a multiple of 16): the columns'
// minima pairs are formed once for all of them.
template <int G, bool has_mins, int zero_point, bool biased_src1, int WMAX, bool OFFSET, int NH>
void microtile_columns(const tiled_tile_src0 & a, const tiled_tile_src1 & b, const int8_t * ys, int row0, int rows,
                       int col0, int count, int block, float * out, int ld) {
    constexpr int S   = 256 / G;
    constexpr int RUN = column_run<G, biased_src1, WMAX>();
    constexpr int R   = NH == 2 ? 2 : 4;
    constexpr int Q   = has_mins ? S / 2 : 1;
    const int     shift = count == 1 ? 8 : 4;
    __m256i       gpair[NH][Q];
    if constexpr (has_mins) {
#pragma GCC unroll 2
        for (int h = 0; h < NH; ++h) {
            minima_group_pairs<G, Q>(b, block, shift, col0 + 8 * h, gpair[h]);
        }
    }
    const __m256i zp = _mm256_set1_epi8((char) zero_point);
    for (int i = 0; i < rows; i += R) {
        const uint8_t * x[R];
        const int32_t * sc[R];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const int pa = (row0 + i + r) * count + block;
            x[r]         = a.q + (size_t) pa * 256;
            sc[r]        = a.scales + pa * S;
        }
        __m256i acc[R][NH];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
#pragma GCC unroll 2
            for (int h = 0; h < NH; ++h) {
                acc[r][h] = _mm256_setzero_si256();
            }
        }
#pragma GCC unroll 1
        for (int g = 0; g < S; ++g) {
            __m256i s[R];
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                s[r] = _mm256_set1_epi16((int16_t) sc[r][g]);
            }
            const int8_t * yg = ys + g * (G / 4) * 32;
#pragma GCC unroll 8
            for (int c = 0; c < G / 4 / RUN; ++c) {
                __m256i p[R][NH];
#pragma GCC unroll 8
                for (int j = 0; j < RUN; ++j) {
                    const int k = c * RUN + j; // position within the group
                    __m256i   y[NH];
#pragma GCC unroll 2
                    for (int h = 0; h < NH; ++h) {
                        y[h] = _mm256_load_si256((const __m256i *) (yg + h * 2048 + k * 32));
                        in_order(y[h]); // one load for all R rows, not one folded into each multiply
                    }
#pragma GCC unroll 4
                    for (int r = 0; r < R; ++r) {
                        int32_t wd;
                        memcpy(&wd, x[r] + g * G + 4 * k, 4);
                        __m256i w = _mm256_set1_epi32(wd);
                        if constexpr (biased_src1 && !OFFSET) {
                            w = _mm256_sub_epi8(w, zp);
                        }
#pragma GCC unroll 2
                        for (int h = 0; h < NH; ++h) {
                            const __m256i pr =
                                biased_src1 ? _mm256_maddubs_epi16(y[h], w) : _mm256_maddubs_epi16(w, y[h]);
                            p[r][h]          = j == 0 ? pr : _mm256_add_epi16(p[r][h], pr);
                            in_order(p[r][h]);
                        }
                    }
                }
#pragma GCC unroll 4
                for (int r = 0; r < R; ++r) {
#pragma GCC unroll 2
                    for (int h = 0; h < NH; ++h) {
                        acc[r][h] = _mm256_add_epi32(acc[r][h], _mm256_madd_epi16(p[r][h], s[r]));
                    }
                }
            }
        }
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const int row = row0 + i + r;
            const int pa  = row * count + block;
            __m256i   mpair[Q];
            if constexpr (has_mins) {
                const int32_t * mn = a.mins + pa * S;
#pragma GCC unroll 8
                for (int q = 0; q < Q; ++q) {
                    mpair[q] = _mm256_set1_epi32((int32_t) ((uint32_t) mn[2 * q] | ((uint32_t) mn[2 * q + 1] << 16)));
                }
            }
            const __m256 d0 = _mm256_set1_ps(a.d[block * 16 + row]);
#pragma GCC unroll 2
            for (int h = 0; h < NH; ++h) {
                __m256i isum = acc[r][h];
                if constexpr (biased_src1) {
                    isum = _mm256_sub_epi32(isum, _mm256_set1_epi32(a.mins[pa * S]));
                }
                __m256 t = _mm256_mul_ps(d0, _mm256_cvtepi32_ps(isum));
                if constexpr (has_mins) {
                    __m256i msum = _mm256_madd_epi16(gpair[h][0], mpair[0]);
#pragma GCC unroll 8
                    for (int q = 1; q < Q; ++q) {
                        msum = _mm256_add_epi32(msum, _mm256_madd_epi16(gpair[h][q], mpair[q]));
                    }
                    t = _mm256_fnmadd_ps(_mm256_set1_ps(a.dmin[block * 16 + row]), _mm256_cvtepi32_ps(msum), t);
                }
                float *      o  = out + (size_t) row * ld + col0 + 8 * h;
                const __m256 d1 = _mm256_loadu_ps(b.d + block * 16 + col0 + 8 * h);
                _mm256_storeu_ps(o, _mm256_fmadd_ps(d1, t, _mm256_loadu_ps(o)));
            }
        }
    }
}

// Eight vectors' dwords transposed: out[k] holds dword k of in[0 .. 7].
// The loops are unrolled whole so that the vectors stay in registers; left
// to itself the compiler keeps them in stack arrays and every step waits
// on a store.
inline void transpose8(const __m256i * in, __m256i * out) {
    __m256i t[8], u[8];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        t[2 * j]     = _mm256_unpacklo_epi32(in[2 * j], in[2 * j + 1]);
        t[2 * j + 1] = _mm256_unpackhi_epi32(in[2 * j], in[2 * j + 1]);
    }
#pragma GCC unroll 2
    for (int j = 0; j < 2; ++j) {
        u[4 * j]     = _mm256_unpacklo_epi64(t[4 * j], t[4 * j + 2]);
        u[4 * j + 1] = _mm256_unpackhi_epi64(t[4 * j], t[4 * j + 2]);
        u[4 * j + 2] = _mm256_unpacklo_epi64(t[4 * j + 1], t[4 * j + 3]);
        u[4 * j + 3] = _mm256_unpackhi_epi64(t[4 * j + 1], t[4 * j + 3]);
    }
    // u[j] (j < 4) holds dwords j, 4 + j of in[0 .. 3] in its halves,
    // u[4 + j] the same of in[4 .. 7]
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        out[j]     = _mm256_permute2x128_si256(u[j], u[4 + j], 0x20);
        out[4 + j] = _mm256_permute2x128_si256(u[j], u[4 + j], 0x31);
    }
}

// Eight columns' 256 quants (y[c]) into one half of a block's strip, each
// byte XOR flip.
inline void rearrange_half(const int8_t * const * y, __m256i flip, int8_t * d) {
    const int8_t * p[8];
#pragma GCC unroll 8
    for (int c = 0; c < 8; ++c) {
        p[c] = y[c];
    }
#pragma GCC unroll 1
    for (int k0 = 0; k0 < 64; k0 += 8) {
        __m256i in[8], o[8];
#pragma GCC unroll 8
        for (int c = 0; c < 8; ++c) {
            in[c] = _mm256_xor_si256(_mm256_loadu_si256((const __m256i *) (p[c] + 4 * k0)), flip);
        }
        transpose8(in, o);
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
            _mm256_store_si256((__m256i *) (d + (k0 + j) * 32), o[j]);
        }
    }
}

} // namespace

void tiled_rearrange_src1_avx2(const tiled_tile_src1 & b, int col0, int count, int8_t * dst) {
    for (int block = 0; block < count; ++block) {
        for (int h = 0; h < 2; ++h) {
            const int8_t * y[8];
            for (int c = 0; c < 8; ++c) {
                y[c] = b.q + (size_t) ((col0 + 8 * h + c) * count + block) * 256;
            }
            rearrange_half(y, _mm256_setzero_si256(), dst + block * TILED_AVX2_STRIP + h * 2048);
        }
    }
}

void tiled_rearrange_columns_avx2(const block_q8_K * const * columns, int n, int kb, int count, bool biased,
                                  int8_t * dst) {
    alignas(32) static const int8_t zeros[256] = {};
    const __m256i flip = _mm256_set1_epi8(biased ? (char) 0x80 : 0);
    for (int block = 0; block < count; ++block) {
        for (int h = 0; h < 2; ++h) {
            const int8_t * y[8];
            for (int c = 0; c < 8; ++c) {
                y[c] = 8 * h + c < n ? columns[8 * h + c][kb + block].qs : zeros;
            }
            rearrange_half(y, flip, dst + block * TILED_AVX2_STRIP + h * 2048);
        }
    }
}

template <int G, bool has_mins, int zero_point, bool biased_src1, int WMAX, bool OFFSET>
void tiled_run_microtile_avx2_column_rows(const tiled_tile_src0 & a, const tiled_tile_src1 & b, const int8_t * ys,
                                          int row0, int rows, int col0, int count, int block, float * out, int ld) {
    // columns are padded at the end, with scale 0: eight padding columns
    // need no work, since their accumulators are never stored
    const __m256 zero = _mm256_setzero_ps();
    const bool lo = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(b.d + block * 16 + col0), zero, _CMP_NEQ_UQ)) != 0;
    const bool hi =
        _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(b.d + block * 16 + col0 + 8), zero, _CMP_NEQ_UQ)) != 0;
    if (hi) {
        microtile_columns<G, has_mins, zero_point, biased_src1, WMAX, OFFSET, 2>(a, b, ys, row0, rows, col0, count,
                                                                                 block, out, ld);
    } else if (lo) {
        microtile_columns<G, has_mins, zero_point, biased_src1, WMAX, OFFSET, 1>(a, b, ys, row0, rows, col0, count,
                                                                                 block, out, ld);
    }
}

template <int G, bool has_mins, int zero_point, bool biased_src1, int WMAX, bool OFFSET>
void tiled_run_microtile_avx2_columns(const tiled_tile_src0 & a, const tiled_tile_src1 & b, const int8_t * ys,
                                     int row0, int col0, int count, int block, float * out, int ld) {
    tiled_run_microtile_avx2_column_rows<G, has_mins, zero_point, biased_src1, WMAX, OFFSET>(a, b, ys, row0, 16, col0,
                                                                                             count, block, out, ld);
}

#define DADE_TILED_AVX2_COLUMNS(G, M, Z, B, W, O)                                                                      \
    template void tiled_run_microtile_avx2_columns<G, M, Z, B, W, O>(                                                  \
        const tiled_tile_src0 &, const tiled_tile_src1 &, const int8_t *, int, int, int, int, float *, int);           \
    template void tiled_run_microtile_avx2_column_rows<G, M, Z, B, W, O>(                                              \
        const tiled_tile_src0 &, const tiled_tile_src1 &, const int8_t *, int, int, int, int, int, float *, int);

DADE_TILED_AVX2_COLUMNS(16, true, 0, false, 3, false)   // q2_K
DADE_TILED_AVX2_COLUMNS(32, true, 0, false, 15, false)  // q4_K
DADE_TILED_AVX2_COLUMNS(32, true, 0, false, 31, false)  // q5_K
DADE_TILED_AVX2_COLUMNS(16, false, 4, true, 4, false)   // q3_K
DADE_TILED_AVX2_COLUMNS(16, false, 32, true, 32, false) // q6_K
DADE_TILED_AVX2_COLUMNS(16, false, 32, true, 32, true)  // q6_K, offset fill

#define DADE_TILED_AVX2(G, M, Z, B)                                                                                \
    template void tiled_run_microtile_avx2<G, M, Z, B>(const tiled_tile_src0 &, const tiled_tile_src1 &, int, int, \
                                                       int, int, float *, int);

DADE_TILED_AVX2(16, true, 0, false)
DADE_TILED_AVX2(32, true, 0, false)
DADE_TILED_AVX2(16, false, 4, true)
DADE_TILED_AVX2(16, false, 32, true)
DADE_TILED_AVX2(32, false, 128, false)

namespace {

// Eight rows of eight floats transposed: out[k] holds element k of in[0 .. 7].
inline void transpose8_ps(const __m256 * in, __m256 * out) {
    __m256 t[8], u[8];
#pragma GCC unroll 8
    for (int j = 0; j < 4; ++j) {
        t[2 * j]     = _mm256_unpacklo_ps(in[2 * j], in[2 * j + 1]);
        t[2 * j + 1] = _mm256_unpackhi_ps(in[2 * j], in[2 * j + 1]);
    }
#pragma GCC unroll 8
    for (int j = 0; j < 2; ++j) {
        u[4 * j]     = _mm256_shuffle_ps(t[4 * j], t[4 * j + 2], 0x44);
        u[4 * j + 1] = _mm256_shuffle_ps(t[4 * j], t[4 * j + 2], 0xEE);
        u[4 * j + 2] = _mm256_shuffle_ps(t[4 * j + 1], t[4 * j + 3], 0x44);
        u[4 * j + 3] = _mm256_shuffle_ps(t[4 * j + 1], t[4 * j + 3], 0xEE);
    }
#pragma GCC unroll 8
    for (int j = 0; j < 4; ++j) {
        out[j]     = _mm256_permute2f128_ps(u[j], u[4 + j], 0x20);
        out[4 + j] = _mm256_permute2f128_ps(u[j], u[4 + j], 0x31);
    }
}

// The window store on a column's destination (column(c): where its rows go).
template <typename COLUMN> void store_window(const float * acc, int n_rows, int n_cols, COLUMN column) {
    const int rows8 = n_rows / 8 * 8, cols8 = n_cols / 8 * 8;
    for (int c = 0; c < cols8; c += 8) {
        for (int r = 0; r < rows8; r += 8) {
            __m256 in[8], o[8];
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k) {
                in[k] = _mm256_loadu_ps(acc + (r + k) * 256 + c);
            }
            transpose8_ps(in, o);
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k) {
                _mm256_storeu_ps(column(c + k) + r, o[k]);
            }
        }
    }
    // the rows and columns past the last whole 8 × 8 block
    for (int c = 0; c < n_cols; ++c) {
        float * d = column(c);
        for (int r = c < cols8 ? rows8 : 0; r < n_rows; ++r) {
            d[r] = acc[r * 256 + c];
        }
    }
}

} // namespace

void tiled_store_window_avx2(const float * acc, int n_rows, int n_cols, float * dst, size_t ld) {
    store_window(acc, n_rows, n_cols, [dst, ld](int c) { return dst + c * ld; });
}

void tiled_store_window_scatter_avx2(const float * acc, int n_rows, int n_cols, float * const * dst_rows) {
    store_window(acc, n_rows, n_cols, [dst_rows](int c) { return dst_rows[c]; });
}

void tiled_unpack_src1_q8_K_sums_avx2(const block_q8_K * const * columns, int n, tiled_tile_src1 * tile, int kb,
                                      int count) {
    DADE_CHECK_TEXT(n <= TILED_TILE_ROWS, "n_rows <= TILED_TILE_ROWS");
    if (n <= 0 || count <= 0) {
        return;
    }
    const int n_cols = (n + 15) / 16 * 16;
    const int shift  = count == 1 ? 8 : 4;
    for (int i = 0; i < count; ++i) {
        int32_t * sums = tile->bsums + ((i * 16) << shift);
        for (int c0 = 0; c0 < n_cols; c0 += 8) {
            // eight columns' sixteen group sums, transposed by words within
            // each 128-bit lane: x[l] holds group l of the eight columns in
            // its low lane and group 8 + l in its high lane
            __m256i v[8];
#pragma GCC unroll 8
            for (int c = 0; c < 8; ++c) {
                v[c] = c0 + c < n ? _mm256_loadu_si256((const __m256i *) columns[c0 + c][kb + i].bsums)
                                  : _mm256_setzero_si256();
            }
            __m256i t[8], u[8], x[8];
#pragma GCC unroll 8
            for (int j = 0; j < 4; ++j) {
                t[2 * j]     = _mm256_unpacklo_epi16(v[2 * j], v[2 * j + 1]);
                t[2 * j + 1] = _mm256_unpackhi_epi16(v[2 * j], v[2 * j + 1]);
            }
#pragma GCC unroll 8
            for (int j = 0; j < 2; ++j) {
                u[4 * j]     = _mm256_unpacklo_epi32(t[4 * j], t[4 * j + 2]);
                u[4 * j + 1] = _mm256_unpackhi_epi32(t[4 * j], t[4 * j + 2]);
                u[4 * j + 2] = _mm256_unpacklo_epi32(t[4 * j + 1], t[4 * j + 3]);
                u[4 * j + 3] = _mm256_unpackhi_epi32(t[4 * j + 1], t[4 * j + 3]);
            }
#pragma GCC unroll 8
            for (int j = 0; j < 4; ++j) {
                x[2 * j]     = _mm256_unpacklo_epi64(u[j], u[4 + j]);
                x[2 * j + 1] = _mm256_unpackhi_epi64(u[j], u[4 + j]);
            }
#pragma GCC unroll 8
            for (int l = 0; l < 8; ++l) {
                _mm256_storeu_si256((__m256i *) (sums + (l << shift) + c0),
                                    _mm256_cvtepi16_epi32(_mm256_castsi256_si128(x[l])));
                _mm256_storeu_si256((__m256i *) (sums + ((8 + l) << shift) + c0),
                                    _mm256_cvtepi16_epi32(_mm256_extracti128_si256(x[l], 1)));
            }
#pragma GCC unroll 8
            for (int c = c0; c < c0 + 8; ++c) {
                tile->d[16 * i + c] = c < n ? columns[c][kb + i].d : 0.0f;
            }
        }
    }
}

// The compensation pass: byte sums by unsigned-by-signed pair products with
// ones, weighted by the group scales in 32-bit lanes.
template <int SUB> void tiled_repack_src0_avx2(tiled_tile_src0 * tile, int n_rows, int count, int bias) {
    constexpr int S     = 256 / SUB;
    const __m256i ones8 = _mm256_set1_epi8(1);
    for (int i = 0; i < count; ++i) {
        for (int j = 0; j < n_rows; ++j) {
            const int       s  = j * count + i;
            const uint8_t * q  = tile->q + 256 * s;
            const int32_t * sc = tile->scales + S * s;
            __m256i         acc = _mm256_setzero_si256();
            for (int k = 0; k < 8; ++k) {
                __m256i scale;
                if constexpr (SUB == 16) {
                    scale =
                        _mm256_setr_m128i(_mm_set1_epi16((int16_t) sc[2 * k]), _mm_set1_epi16((int16_t) sc[2 * k + 1]));
                } else {
                    scale = _mm256_set1_epi16((int16_t) sc[k]);
                }
                const __m256i pairs = _mm256_maddubs_epi16(_mm256_loadu_si256((const __m256i *) (q + 32 * k)), ones8);
                acc                 = _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, scale));
            }
            __m128i h = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
            h         = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0x4E));
            h         = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0xB1));
            uint32_t sum = (uint32_t) _mm_cvtsi128_si32(h);
            for (int t = 0; t < S; ++t) {
                sum -= (uint32_t) (sc[t] * SUB * bias);
            }
            tile->mins[S * s] = (int32_t) (sum * 128u);
        }
    }
}

template void tiled_repack_src0_avx2<16>(tiled_tile_src0 *, int, int, int);
template void tiled_repack_src0_avx2<32>(tiled_tile_src0 *, int, int, int);

namespace {

// A q4_K block into tile slot s: the integer work of the portable unpack
// (scales, minima, low and high nibbles of each 32-byte run) in vectors; d
// and dmin, adjacent in the block, widened together (exact, as the portable
// conversion).
inline void unpack_q4_K(const block_q4_K & b, tiled_tile_src0 * tile, int s, int f) {
    int32_t dm;
    memcpy(&dm, &b.dm, sizeof(dm));
    const __m128 dd  = _mm_cvtph_ps(_mm_cvtsi32_si128(dm));
    tile->d[f]       = _mm_cvtss_f32(dd);
    tile->dmin[f]    = _mm_cvtss_f32(_mm_movehdup_ps(dd));
    const __m128i sm = q4_K_decode(b.scales);
    _mm256_storeu_si256((__m256i *) (tile->scales + 8 * s), _mm256_cvtepu8_epi32(sm));
    _mm256_storeu_si256((__m256i *) (tile->mins + 8 * s), _mm256_cvtepu8_epi32(_mm_srli_si128(sm, 8)));
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    uint8_t *     q  = tile->q + 256 * s;
    for (int m = 0; m < 4; ++m) {
        const __m256i v = _mm256_loadu_si256((const __m256i *) (b.qs + 32 * m));
        _mm256_storeu_si256((__m256i *) (q + 64 * m), _mm256_and_si256(v, m4));
        _mm256_storeu_si256((__m256i *) (q + 64 * m + 32), _mm256_and_si256(_mm256_srli_epi16(v, 4), m4));
    }
}

// A q6_K block into tile slot s: four low bits from ql and two high bits
// from qh per value, 32 values per mask, shift and or. With COMP it also
// writes the slot's offset compensation while the bytes are in registers,
// the value the compensation pass would write after it (exact integers:
// 128 · (Σ byte · scale − 16 · 32 · Σ scale)); a separate pass would read
// back a whole window of bytes that no longer sits in the first-level cache.
template <bool COMP, bool OFFSET = false>
inline void unpack_q6_K(const block_q6_K & b, tiled_tile_src0 * tile, int s, int f) {
    tile->d[f] = _cvtsh_ss(b.d);
    const __m128i sc = _mm_loadu_si128((const __m128i *) b.scales);
    const __m256i sc_lo = _mm256_cvtepi8_epi32(sc), sc_hi = _mm256_cvtepi8_epi32(_mm_srli_si128(sc, 8));
    _mm256_storeu_si256((__m256i *) (tile->scales + 16 * s), sc_lo);
    _mm256_storeu_si256((__m256i *) (tile->scales + 16 * s + 8), sc_hi);
    const __m256i m4  = _mm256_set1_epi8(0x0F);
    const __m256i m45 = _mm256_set1_epi8(0x30);
    uint8_t *     q   = tile->q + 256 * s;
    // the scales of run r (32 bytes): bytes of scale 2r in the lower half,
    // of scale 2r + 1 in the upper half. A pair sum of byte (0..63) times
    // scale (−128..127) lies within [−16,128, 16,002], so the pair sums of
    // two runs add in 16 bits (within [−32,256, 32,004]) before the one word
    // multiply that widens them: four a block instead of eight
    const __m256i sc2  = _mm256_broadcastsi128_si256(sc);
    __m256i       comp = _mm256_setzero_si256();
    const __m256i bias = _mm256_set1_epi8(32);
    auto          put  = [&](int r, __m256i v) {
        _mm256_storeu_si256((__m256i *) (q + 32 * r), OFFSET ? _mm256_sub_epi8(v, bias) : v);
        if constexpr (!COMP) {
            return _mm256_setzero_si256();
        }
        const __m256i idx = _mm256_setr_m128i(_mm_set1_epi8((char) (2 * r)), _mm_set1_epi8((char) (2 * r + 1)));
        return _mm256_maddubs_epi16(v, _mm256_shuffle_epi8(sc2, idx));
    };
    auto widen = [&](__m256i p0, __m256i p1) {
        if constexpr (COMP) {
            comp = _mm256_add_epi32(comp, _mm256_madd_epi16(_mm256_add_epi16(p0, p1), _mm256_set1_epi16(1)));
        }
    };
    for (int h = 0; h < 2; ++h) {
        const __m256i l0 = _mm256_loadu_si256((const __m256i *) (b.ql + 64 * h));
        const __m256i l1 = _mm256_loadu_si256((const __m256i *) (b.ql + 64 * h + 32));
        const __m256i hv = _mm256_loadu_si256((const __m256i *) (b.qh + 32 * h));
        // 16-bit shifts: the bits that cross into the neighbouring byte are
        // masked off
        const __m256i p0 =
            put(4 * h, _mm256_or_si256(_mm256_and_si256(l0, m4), _mm256_and_si256(_mm256_slli_epi16(hv, 4), m45)));
        const __m256i p1 =
            put(4 * h + 1, _mm256_or_si256(_mm256_and_si256(l1, m4), _mm256_and_si256(_mm256_slli_epi16(hv, 2), m45)));
        widen(p0, p1);
        const __m256i p2 =
            put(4 * h + 2, _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l0, 4), m4), _mm256_and_si256(hv, m45)));
        const __m256i p3 = put(4 * h + 3, _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l1, 4), m4),
                                                          _mm256_and_si256(_mm256_srli_epi16(hv, 2), m45)));
        widen(p2, p3);
    }
    if constexpr (COMP) {
        // each scale covers 16 bytes of bias 32
        comp      = _mm256_sub_epi32(comp, _mm256_slli_epi32(_mm256_add_epi32(sc_lo, sc_hi), 9));
        __m128i t = _mm_add_epi32(_mm256_castsi256_si128(comp), _mm256_extracti128_si256(comp, 1));
        t         = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0x4E));
        t         = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xB1));
        tile->mins[16 * s] = (int32_t) ((uint32_t) _mm_cvtsi128_si32(t) * 128u);
    }
}

} // namespace

void tiled_unpack_q4_K_avx2(const block_q4_K * x, long long step, int n_rows, tiled_tile_src0 * tile, int count) {
    unpack_window(x, step, n_rows, count, [tile](const block_q4_K & b, int s, int f) { unpack_q4_K(b, tile, s, f); });
}

void tiled_unpack_q6_K_avx2(const block_q6_K * x, long long step, int n_rows, tiled_tile_src0 * tile, int count) {
    unpack_window(x, step, n_rows, count,
                  [tile](const block_q6_K & b, int s, int f) { unpack_q6_K<false>(b, tile, s, f); });
}

void tiled_unpack_q6_K_compensated_avx2(const block_q6_K * x, long long step, int n_rows, tiled_tile_src0 * tile,
                                        int count) {
    unpack_window(x, step, n_rows, count,
                  [tile](const block_q6_K & b, int s, int f) { unpack_q6_K<true>(b, tile, s, f); });
}

void tiled_unpack_q6_K_offset_avx2(const block_q6_K * x, long long step, int n_rows, tiled_tile_src0 * tile,
                                   int count) {
    unpack_window(x, step, n_rows, count,
                  [tile](const block_q6_K & b, int s, int f) { unpack_q6_K<true, true>(b, tile, s, f); });
}
