// AMX form of the tiled micro-kernel for the types with minima or offset
// activations: the byte products of each scale group summed by the tile
// unit, the group scales and the float steps applied in AVX-512.
//
// A tile multiply sums whole rows of byte products, so each scale group gets
// its own 16 × 16 product (weights unsigned against activations signed) and
// the group scale weights the exact 32-bit group sums afterwards. The offset
// activation types need no offset here: the activation bytes go back to the
// signed quants while they are rearranged for the tile unit, and the zero
// point comes out through the activation group sums,
// Σ (x − zero_point) · q = Σ x · q − zero_point · Σ q. Every integer sum is the exact one the
// pair-sum forms build (the value ranges never saturate their 16-bit pairs),
// taken modulo 2^32, and the float steps are theirs: the results are the
// same bits.
//
// Where scale · (x − zero_point) fits 16 bits (the k-quants), the wide windows take a
// second form that needs no per-group step at all: each 16-row group of
// weights is prepared once as those products, split into a low byte
// (unsigned) and a high byte (signed), and the tile unit sums whole rows of
// each against the signed quants; 256 · high + low is the exact sum, and the
// preparation is shared by every strip of the window.

#if defined(__GNUC__) && !defined(__clang__)
// gcc 12 warns about the self-initialised placeholder inside its own
// AVX-512 intrinsics, not about this file's code
#    pragma GCC diagnostic ignored "-Wuninitialized"
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "dade-cpu/tiled/tiled-kernels.h"

#include "transpose16-avx512.h"

#include <immintrin.h>
#include <string.h>

namespace {

// The tile unit's configuration record (palette 1).
struct alignas(64) tile_config {
    uint8_t  palette;
    uint8_t  start_row;
    uint8_t  reserved[14];
    uint16_t colsb[16];
    uint8_t  rows[16];
};

// The group size the calling thread's tile registers are shaped for (0:
// none yet). Tiles 0-3 hold 16 × 16 sums, 4 and 5 sixteen weight rows of one
// group, 6 and 7 one group of sixteen activation columns. Shaped for 64,
// every tile is 16 rows of 64 bytes (the prepared weights' form).
thread_local int t_configured = 0;

template <int G> void configure() {
    if (t_configured == G) {
        return;
    }
    tile_config cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.palette = 1;
    for (int t = 0; t < 4; ++t) {
        cfg.rows[t]  = 16;
        cfg.colsb[t] = 64;
    }
    for (int t = 4; t < 6; ++t) {
        cfg.rows[t]  = 16;
        cfg.colsb[t] = G;
    }
    for (int t = 6; t < 8; ++t) {
        cfg.rows[t]  = G / 4;
        cfg.colsb[t] = 64;
    }
    // the compiler's tile-configuration load names only the record's first
    // bytes as read: make every store of the record happen first
    __asm__ __volatile__("" : : "r"(&cfg) : "memory");
    _tile_loadconfig(&cfg);
    t_configured = G;
}

// Sixteen activation columns of one K block (column c's 256 bytes at
// y[c], null: zeros) in the tile unit's layout: row k of dst holds bytes
// 4k .. 4k + 3 of every column, column by column. Offset activations
// (q + 128) go back to q.
template <bool biased_src1> inline void rearrange(const int8_t * const * y, int8_t * dst) {
    const __m512i flip = _mm512_set1_epi8((char) 0x80);
    for (int kb = 0; kb < 4; ++kb) {
        __m512i r[16];
        for (int c = 0; c < 16; ++c) {
            if (y[c] == nullptr) {
                r[c] = _mm512_setzero_si512();
                continue;
            }
            r[c] = _mm512_loadu_si512((const void *) (y[c] + 64 * kb));
            if constexpr (biased_src1) {
                r[c] = _mm512_xor_si512(r[c], flip);
            }
        }
        dade::cpu::x86_avx512::transpose16(r);
        for (int j = 0; j < 16; ++j) {
            _mm512_store_si512((void *) (dst + (16 * kb + j) * 64), r[j]);
        }
    }
}

// The same for sixteen columns cs bytes apart.
template <bool biased_src1> inline void rearrange(const int8_t * y, size_t cs, int8_t * dst) {
    const int8_t * cols[16];
    for (int c = 0; c < 16; ++c) {
        cols[c] = y + c * cs;
    }
    rearrange<biased_src1>(cols, dst);
}

// The 16 × 16 sums of groups s .. s + 3 into sums[s .. s + 3].
template <int G>
inline void group_products(const uint8_t * x, size_t xs, const int8_t * yv, int s, int32_t (*sums)[16][16]) {
    constexpr int YG = G / 4 * 64; // bytes of one group in the rearranged activations
    _tile_zero(0);
    _tile_zero(1);
    _tile_zero(2);
    _tile_zero(3);
    _tile_loadd(4, x + s * G, xs);
    _tile_loadd(6, yv + s * YG, 64);
    _tile_dpbusd(0, 4, 6);
    _tile_loadd(5, x + (s + 1) * G, xs);
    _tile_loadd(7, yv + (s + 1) * YG, 64);
    _tile_dpbusd(1, 5, 7);
    _tile_loadd(4, x + (s + 2) * G, xs);
    _tile_loadd(6, yv + (s + 2) * YG, 64);
    _tile_dpbusd(2, 4, 6);
    _tile_loadd(5, x + (s + 3) * G, xs);
    _tile_loadd(7, yv + (s + 3) * YG, 64);
    _tile_dpbusd(3, 5, 7);
    _tile_stored(0, sums[s], 64);
    _tile_stored(1, sums[s + 1], 64);
    _tile_stored(2, sums[s + 2], 64);
    _tile_stored(3, sums[s + 3], 64);
}

} // namespace

void tiled_rearrange_src1_amx(const tiled_tile_src1 & b, int col0, int count, bool biased, int8_t * dst) {
    for (int block = 0; block < count; ++block) {
        const int8_t * y = b.q + (size_t) (col0 * count + block) * 256;
        if (biased) {
            rearrange<true>(y, (size_t) count * 256, dst + block * TILED_AMX_STRIP);
        } else {
            rearrange<false>(y, (size_t) count * 256, dst + block * TILED_AMX_STRIP);
        }
    }
}

void tiled_rearrange_columns_amx(const block_q8_K * const * columns, int n, int kb, int8_t * dst) {
    const int8_t * cols[16];
    for (int c = 0; c < 16; ++c) {
        cols[c] = c < n ? columns[c][kb].qs : nullptr;
    }
    rearrange<false>(cols, dst);
}

// The columns a window writes: columns are padded at the end with scale
// 0, and eight padding columns are left alone, as in the other forms.
inline __mmask16 live_columns(__m512 d1) {
    const __mmask16 nz = _mm512_cmp_ps_mask(d1, _mm512_setzero_ps(), _CMP_NEQ_UQ);
    return (__mmask16) (((nz & 0x00FF) != 0 ? 0x00FF : 0) | ((nz & 0xFF00) != 0 ? 0xFF00 : 0));
}

// The sixteen columns' activation sums of scale group s (two 16-value
// sums for groups of 32).
template <int G>
inline __m512i column_group_sums(const tiled_tile_src1 & b, int block, int shift, int col0, int s) {
    if constexpr (G == 16) {
        return _mm512_loadu_si512((const void *) (b.bsums + ((block * 16 + s) << shift) + col0));
    } else {
        return _mm512_add_epi32(
            _mm512_loadu_si512((const void *) (b.bsums + ((block * 16 + 2 * s) << shift) + col0)),
            _mm512_loadu_si512((const void *) (b.bsums + ((block * 16 + 2 * s + 1) << shift) + col0)));
    }
}

// For the minima term: the group sums paired as words (g(2q), g(2q + 1)),
// a group sum lying within ±4096.
template <int G, int Q>
inline void column_group_pairs(const tiled_tile_src1 & b, int block, int shift, int col0, __m512i * gpair) {
    const __m512i low = _mm512_set1_epi32(0xFFFF);
    for (int q = 0; q < Q; ++q) {
        gpair[q] = _mm512_or_si512(_mm512_and_si512(column_group_sums<G>(b, block, shift, col0, 2 * q), low),
                                   _mm512_slli_epi32(column_group_sums<G>(b, block, shift, col0, 2 * q + 1), 16));
    }
}

// One weight row's finish over sixteen columns: its scale times the integer
// sum, less its minima scale times the minima term, then out += d1 times
// that on the live columns.
template <bool has_mins, int Q>
inline void finish_row(const tiled_tile_src0 & a, int block, int R, __m512i isum, const int32_t * mn,
                       const __m512i * gpair, __m512 d1, __mmask16 live, float * o) {
    __m512 t = _mm512_mul_ps(_mm512_set1_ps(a.d[block * 16 + R]), _mm512_cvtepi32_ps(isum));
    if constexpr (has_mins) {
        // the minima are 4- or 6-bit: (mins(2q), mins(2q + 1)) as words
        __m512i msum = _mm512_setzero_si512();
#pragma GCC unroll 8
        for (int q = 0; q < Q; ++q) {
            const uint32_t m = (uint32_t) mn[2 * q] | ((uint32_t) mn[2 * q + 1] << 16);
            msum = _mm512_dpwssd_epi32(msum, gpair[q], _mm512_set1_epi32((int32_t) m));
        }
        t = _mm512_fnmadd_ps(_mm512_set1_ps(a.dmin[block * 16 + R]), _mm512_cvtepi32_ps(msum), t);
    } else {
        (void) mn;
        (void) gpair;
    }
    _mm512_mask_storeu_ps(o, live, _mm512_fmadd_ps(d1, t, _mm512_maskz_loadu_ps(live, o)));
}

template <int G, bool has_mins, int zero_point, bool biased_src1>
void tiled_run_microtile_amx(const tiled_tile_src0 & a, const tiled_tile_src1 & b, int row0, int col0, int count,
                             int block, float * out, int ld) {
    alignas(64) int8_t yv[TILED_AMX_STRIP];
    rearrange<biased_src1>(b.q + (size_t) (col0 * count + block) * 256, (size_t) count * 256, yv);
    tiled_run_microtile_amx_rearranged<G, has_mins, zero_point, biased_src1>(a, b, yv, row0, col0, count, block, out,
                                                                             ld);
}

template <int G, bool has_mins, int zero_point, bool biased_src1>
void tiled_run_microtile_amx_rearranged(const tiled_tile_src0 & a, const tiled_tile_src1 & b, const int8_t * yv,
                                        int row0, int col0, int count, int block, float * out, int ld) {
    static_assert(has_mins || biased_src1, "the group sums serve the types with minima or offset activations");
    constexpr int S     = 256 / G;
    const int     shift = count == 1 ? 8 : 4;
    const __m512    d1   = _mm512_loadu_ps(b.d + block * 16 + col0);
    const __mmask16 live = live_columns(d1);
    if (live == 0) {
        return;
    }
    configure<G>();
    const size_t cs = (size_t) count * 256;
    alignas(64) int32_t sums[S][16][16];
    const uint8_t * x = a.q + (size_t) (row0 * count + block) * 256;
    for (int s = 0; s < S; s += 4) {
        group_products<G>(x, cs, yv, s, sums);
    }

    // the activation group sums of the sixteen columns: times the zero
    // point for the offset types, paired as words (g(2q), g(2q + 1)) for the
    // minima term (a group sum lies within ±4096)
    constexpr int Q = has_mins ? S / 2 : 1;
    __m512i       gz[biased_src1 ? S : 1], gpair[Q];
    if constexpr (biased_src1) {
        for (int s = 0; s < S; ++s) {
            gz[s] = _mm512_mullo_epi32(column_group_sums<G>(b, block, shift, col0, s), _mm512_set1_epi32(zero_point));
        }
    }
    if constexpr (has_mins) {
        column_group_pairs<G, Q>(b, block, shift, col0, gpair);
    }
    for (int i = 0; i < 16; ++i) {
        const int R  = row0 + i;
        const int pa = R * count + block;
        // the group scales as the signed low 16 bits of their entries
        alignas(64) int32_t sc[S];
        for (int h = 0; h < S; h += 8) {
            const __m256i v = _mm256_loadu_si256((const __m256i *) (a.scales + pa * S + h));
            _mm256_store_si256((__m256i *) (sc + h), _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16));
        }
        __m512i acc[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
#pragma GCC unroll 16
        for (int s = 0; s < S; ++s) {
            __m512i c = _mm512_load_si512((const void *) sums[s][i]);
            if constexpr (biased_src1) {
                c = _mm512_sub_epi32(c, gz[s]);
            }
            acc[s & 1] = _mm512_add_epi32(acc[s & 1], _mm512_mullo_epi32(c, _mm512_set1_epi32(sc[s])));
        }
        const __m512i isum = _mm512_add_epi32(acc[0], acc[1]);
        finish_row<has_mins, Q>(a, block, R, isum, has_mins ? a.mins + pa * S : nullptr, gpair, d1, live,
                            out + (size_t) R * ld + col0);
    }
}

template <int G, bool has_mins, int zero_point>
void tiled_prepare_src0_amx(const tiled_tile_src0 & a, int row0, int count, int block, int8_t * wv) {
    constexpr int S = 256 / G;
    const __m512i z = _mm512_set1_epi16(zero_point);
    for (int i = 0; i < 16; ++i) {
        const int       pa = (row0 + i) * count + block;
        const uint8_t * x  = a.q + (size_t) pa * 256;
        const int32_t * sc = a.scales + pa * S;
        for (int e = 0; e < 256; e += 32) {
            // values e .. e + 31 as words: one group of 32 or two of 16
            const __m256i xs = _mm256_loadu_si256((const __m256i *) (x + e));
            __m512i       sw;
            if constexpr (G == 16) {
                sw = _mm512_inserti64x4(_mm512_set1_epi16((short) sc[e / 16]),
                                        _mm256_set1_epi16((short) sc[e / 16 + 1]), 1);
            } else {
                sw = _mm512_set1_epi16((short) sc[e / 32]);
            }
            // the types' ranges keep scale · (x − zero_point) within 16 bits
            const __m512i p = _mm512_mullo_epi16(_mm512_sub_epi16(_mm512_cvtepu8_epi16(xs), z), sw);
            _mm256_store_si256((__m256i *) (wv + i * 256 + e), _mm512_cvtepi16_epi8(p));
            _mm256_store_si256((__m256i *) (wv + 4096 + i * 256 + e), _mm512_cvtepi16_epi8(_mm512_srai_epi16(p, 8)));
        }
    }
}

template <int G, bool has_mins, int zero_point>
void tiled_run_microtile_amx_prepared(const tiled_tile_src0 & a, const tiled_tile_src1 & b, const int8_t * wv,
                                      const int8_t * yv, int row0, int col0, int count, int block, float * out,
                                      int ld) {
    constexpr int S     = 256 / G;
    const int     shift = count == 1 ? 8 : 4;
    const __m512    d1   = _mm512_loadu_ps(b.d + block * 16 + col0);
    const __mmask16 live = live_columns(d1);
    if (live == 0) {
        return;
    }
    configure<64>();
    // low bytes (unsigned) and high bytes (signed) of the products against
    // the signed quants, 64 values per step
    _tile_zero(0);
    _tile_zero(1);
    _tile_loadd(4, yv, 64);
    _tile_loadd(2, wv, 256);
    _tile_dpbusd(0, 2, 4);
    _tile_loadd(3, wv + 4096, 256);
    _tile_dpbssd(1, 3, 4);
    _tile_loadd(5, yv + 1024, 64);
    _tile_loadd(6, wv + 64, 256);
    _tile_dpbusd(0, 6, 5);
    _tile_loadd(7, wv + 4096 + 64, 256);
    _tile_dpbssd(1, 7, 5);
    _tile_loadd(4, yv + 2048, 64);
    _tile_loadd(2, wv + 128, 256);
    _tile_dpbusd(0, 2, 4);
    _tile_loadd(3, wv + 4096 + 128, 256);
    _tile_dpbssd(1, 3, 4);
    _tile_loadd(5, yv + 3072, 64);
    _tile_loadd(6, wv + 192, 256);
    _tile_dpbusd(0, 6, 5);
    _tile_loadd(7, wv + 4096 + 192, 256);
    _tile_dpbssd(1, 7, 5);
    alignas(64) int32_t lo[16][16], hi[16][16];
    _tile_stored(0, lo, 64);
    _tile_stored(1, hi, 64);

    // the minima term's paired activation group sums
    constexpr int Q = has_mins ? S / 2 : 1;
    __m512i       gpair[Q];
    if constexpr (has_mins) {
        column_group_pairs<G, Q>(b, block, shift, col0, gpair);
    } else {
        (void) shift;
        gpair[0] = _mm512_setzero_si512();
    }
    for (int i = 0; i < 16; ++i) {
        const int     R    = row0 + i;
        const __m512i isum = _mm512_add_epi32(_mm512_slli_epi32(_mm512_load_si512((const void *) hi[i]), 8),
                                              _mm512_load_si512((const void *) lo[i]));
        finish_row<has_mins, Q>(a, block, R, isum, has_mins ? a.mins + (R * count + block) * S : nullptr, gpair, d1,
                                live, out + (size_t) R * ld + col0);
    }
}

#define DADE_TILED_AMX_PREPARED(G, M, Z)                                                                               \
    template void tiled_prepare_src0_amx<G, M, Z>(const tiled_tile_src0 &, int, int, int, int8_t *);                   \
    template void tiled_run_microtile_amx_prepared<G, M, Z>(const tiled_tile_src0 &, const tiled_tile_src1 &,          \
                                                            const int8_t *, const int8_t *, int, int, int, int,        \
                                                            float *, int);

DADE_TILED_AMX_PREPARED(16, true, 0)
DADE_TILED_AMX_PREPARED(32, true, 0)
DADE_TILED_AMX_PREPARED(16, false, 4)
DADE_TILED_AMX_PREPARED(16, false, 32)

#define DADE_TILED_AMX(G, M, Z, B)                                                                                     \
    template void tiled_run_microtile_amx<G, M, Z, B>(const tiled_tile_src0 &, const tiled_tile_src1 &, int, int, int, \
                                                      int, float *, int);                                              \
    template void tiled_run_microtile_amx_rearranged<G, M, Z, B>(const tiled_tile_src0 &, const tiled_tile_src1 &,     \
                                                                 const int8_t *, int, int, int, int, float *, int);

DADE_TILED_AMX(16, true, 0, false)
DADE_TILED_AMX(32, true, 0, false)
DADE_TILED_AMX(16, false, 4, true)
DADE_TILED_AMX(16, false, 32, true)
