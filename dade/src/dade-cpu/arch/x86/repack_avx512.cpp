// AVX-512 VNNI forms of the repacked q4_0 (8x8) matrix-vector product (the
// driver and why it gives the AVX2 form's bits: repack_q4_0_vnni.h) and
// matrix-matrix product (below). A column's 8 bytes of a step lie in one
// 64-bit lane, two 32-bit lanes of four products each, so one 512-bit
// vector holds a step of a column group.

#if defined(__GNUC__) && !defined(__clang__)
// gcc 12 warns about the self-initialised placeholder inside its own
// AVX-512 intrinsics (casts, inserts), not about this file's code
#    pragma GCC diagnostic ignored "-Wuninitialized"
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "dade-cpu/arch/x86/repack_q4_0_vnni.h"
#include "dade-cpu/arch/x86/repack_q8_0_sums.h"
#include "dade-cpu/arch/x86/repack_stream.h"

#include <algorithm>
#include <immintrin.h>
#include <stddef.h>
#include <string.h>

namespace {

using namespace dade_repack_q4_0_vnni;

// The four steps of one activation block (elements 8e .. 8e+7), each
// broadcast to every 64-bit lane.
struct act_steps {
    __m512i a[4];
};

inline void load_steps(const int8_t * qs, act_steps & st) {
    for (int e = 0; e < 4; ++e) {
        int64_t bits;
        memcpy(&bits, qs + 8 * e, 8);
        st.a[e] = _mm512_set1_epi64(bits);
    }
}

// Sums of one block of a column group, two 32-bit lanes a column: column
// c's products in lanes 2c and 2c + 1 (low nibbles of the first 64 bytes
// are elements 0-7, of the next 64 elements 8-15; the high nibbles elements
// 16-23 and 24-31). A code with its top bit flipped, (v & 0x0F) ^ 0x08, is
// one ternary-logic instruction.
inline __m512i block_pairs(const uint8_t * qs, const act_steps & st) {
    const __m512i m4 = _mm512_set1_epi8(0x0F);
    const __m512i e8 = _mm512_set1_epi8(0x08);
    const __m512i v0 = _mm512_loadu_si512(qs);
    const __m512i v1 = _mm512_loadu_si512(qs + 64);
    constexpr int AND_XOR = 0x6A; // (a & b) ^ c
    __m512i s0 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_ternarylogic_epi32(v0, m4, e8, AND_XOR), st.a[0]);
    __m512i s1 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_ternarylogic_epi32(v1, m4, e8, AND_XOR), st.a[1]);
    s0 = _mm512_dpbusd_epi32(s0, _mm512_ternarylogic_epi32(_mm512_srli_epi16(v0, 4), m4, e8, AND_XOR), st.a[2]);
    s1 = _mm512_dpbusd_epi32(s1, _mm512_ternarylogic_epi32(_mm512_srli_epi16(v1, 4), m4, e8, AND_XOR), st.a[3]);
    return _mm512_add_epi32(s0, s1);
}

// Column c's sum in the low 32 bits of 64-bit lane c.
inline __m512i block_lanes(const uint8_t * qs, const act_steps & st) {
    const __m512i s = block_pairs(qs, st);
    return _mm512_add_epi32(s, _mm512_srli_epi64(s, 32));
}

// One column group after another, each read along its blocks: the weights
// of a chunk are then one stream through memory, in the order they lie.
// Several groups side by side (a stream each, 9 KiB apart at 2048 values a
// row) shared the activation's loads and ran faster from the caches, but
// from memory one thread read them at 18-22 GB/s where one stream reads
// 24-27 (and four threads 42 against 47). The lines of a block are asked
// for ahead (repack_stream.h): without these requests the kernel read
// 0.70-0.87 of a plain read's rate on four threads, where the plain read,
// with none, reads at its own. Each line is asked for once (a pair of
// blocks is 4.5 lines; three requests a block asked for some twice). Calls
// of 64 rows of 2048 values one after another, each starting its stream
// anew, read 0.94-0.96 of a plain read on one thread where calls of 1,024
// rows read 1.00-1.02: a new stream waits a memory latency for its first
// lines, more under four threads' load.
using dade_repack_stream::PREFETCH_BYTES;
using dade_repack_stream::asked_before;
using dade_repack_stream::line_up;

template <bool AHEAD> struct fetch_tag {
    static constexpr bool ahead = AHEAD;
};

struct avx512_form {
    static constexpr int WIDEST = 1;

    static int32_t sum(const int8_t * qs) {
        const __m256i t = _mm256_dpbusd_epi32(_mm256_setzero_si256(), _mm256_set1_epi8(1),
                                              _mm256_loadu_si256((const __m256i *) qs));
        __m128i h = _mm_add_epi32(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
        h         = _mm_add_epi32(h, _mm_unpackhi_epi64(h, h));
        h         = _mm_add_epi32(h, _mm_shuffle_epi32(h, 1));
        return _mm_cvtsi128_si32(h);
    }

    // Group x over blocks l0 .. l1, two blocks a step up to the multiply-add,
    // which takes them in order: block l's columns in lanes 0-7, block
    // l + 1's in 8-15. The requests stop at `end`: the pairs whose lines
    // PREFETCH_BYTES ahead lie past it ask for none.
    template <int G>
    static void groups(int nb, int l0, int l1, bool first, float * s, const uint8_t * vx, const block_q8_0 * a,
                       const act_block * act, int x, const uint8_t * end) {
        static_assert(G == 1, "one group at a time");
        const uint8_t * w0   = vx + ((size_t) x * nb + l0) * BLOCK;
        __m256          acc  = first ? _mm256_setzero_ps() : _mm256_loadu_ps(s + 8 * x);
        const __m512i   even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
        const __m512i   odd  = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
        const __m512i   di   = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 2, 2, 2, 2);
        const __m512i   ci   = _mm512_setr_epi32(1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 3, 3, 3, 3, 3, 3);
        act_steps       st0, st1;
        // the lines below PREFETCH_BYTES past the group's start were asked
        // for by the group before or by the call's start
        const uint8_t * next = line_up(w0 + PREFETCH_BYTES);
        auto pair = [&](int l, auto fetch) { // fetch: fetch_tag<true> or <false>
            load_steps(a[l].qs, st0);
            load_steps(a[l + 1].qs, st1);
            if constexpr (decltype(fetch)::ahead) {
                for (; next < w0 + 2 * BLOCK + PREFETCH_BYTES; next += 64) {
                    dade_weight_stream::ask_line(next);
                }
            }
            // {d, corr} of blocks l and l + 1
            const __m512  ab = _mm512_castps128_ps512(_mm_loadu_ps((const float *) &act[l - l0]));
            const __m512i t0 = block_pairs(w0 + QS, st0);
            const __m512i t1 = block_pairs(w0 + BLOCK + QS, st1);
            const __m512i S  = _mm512_sub_epi32(
                _mm512_add_epi32(_mm512_permutex2var_epi32(t0, even, t1), _mm512_permutex2var_epi32(t0, odd, t1)),
                _mm512_permutexvar_epi32(ci, _mm512_castps_si512(ab)));
            const __m256i h = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *) w0)),
                                                      _mm_loadu_si128((const __m128i *) (w0 + BLOCK)), 1);
            const __m512 p = _mm512_mul_ps(_mm512_cvtph_ps(h), _mm512_permutexvar_ps(di, ab));
            const __m512 f = _mm512_cvtepi32_ps(S);
            acc            = _mm256_fmadd_ps(_mm512_castps512_ps256(f), _mm512_castps512_ps256(p), acc);
            acc            = _mm256_fmadd_ps(_mm512_extractf32x8_ps(f, 1), _mm512_extractf32x8_ps(p, 1), acc);
            w0 += 2 * BLOCK;
        };
        // the pair at w0 + 2·BLOCK·j asks for lines below w0 + 2·BLOCK·(j + 1) + PREFETCH_BYTES
        const int fetched = dade_repack_stream::steps_fetching(w0, end, 2 * (ptrdiff_t) BLOCK, (l1 - l0) / 2);
        int       l       = l0;
        for (; l < l0 + 2 * fetched; l += 2) {
            pair(l, fetch_tag<true>{});
        }
        if (fetched > 0) {
            asked_before = next;
        }
        for (; l + 1 < l1; l += 2) {
            pair(l, fetch_tag<false>{});
        }
        if (l < l1) {
            load_steps(a[l].qs, st0);
            const act_block & ab = act[l - l0];
            const __m256i     S  = _mm256_sub_epi32(_mm512_cvtepi64_epi32(block_lanes(w0 + QS, st0)),
                                                    _mm256_set1_epi32(ab.corr));
            const __m256 p = _mm256_mul_ps(_mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) w0)), _mm256_set1_ps(ab.d));
            acc            = _mm256_fmadd_ps(_mm256_cvtepi32_ps(S), p, acc);
        }
        _mm256_storeu_ps(s + 8 * x, acc);
    }
};

} // namespace

void dade_gemv_q4_0_8x8_q8_0_avx512(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    (void) bs;
    (void) nr;
    const size_t    total = nc < 8 ? 0 : (size_t) (nc / 8) * (size_t) (n / 32) * BLOCK;
    const uint8_t * w     = (const uint8_t *) vx;
    const uint8_t * end   = w + total;
    gemv<avx512_form>(n, s, vx, vy, nc, dade_repack_stream::begin_call(w, end));
    dade_repack_stream::end_call(end);
}

// The matrix-matrix product: two column groups (sixteen columns) against
// QUADS groups of four activation rows, each row's sixteen sums in one
// vector. A block's codes, read + 8 as unsigned bytes, are laid out once
// for all the tile's rows as eight vectors, one for each four elements
// 4k .. 4k + 3: 32-bit lane j holds those four codes of column j (group x,
// j < 8, or group x + 1). Against the row's same four quants, broadcast,
// one byte dot product a vector adds them into lane j; eight of them,
// started from -8 · Σ a, leave each lane the block's exact integer sum, so
// the scaling (the column's scale times the row's, rounded once) and the
// fused multiply-add are the AVX2 form's, block by block: the same bits,
// with no horizontal additions and one instruction per four products of
// sixteen columns.
namespace {

namespace gemm512 {

// codes of one block's elements 8e .. 8e+7 / 8e+16 .. (see block_pairs)
struct block_codes {
    __m512i e[4];
};

inline void decode(const uint8_t * qs, block_codes & c) {
    const __m512i m4      = _mm512_set1_epi8(0x0F);
    const __m512i e8      = _mm512_set1_epi8(0x08);
    constexpr int AND_XOR = 0x6A; // (a & b) ^ c
    const __m512i v0      = _mm512_loadu_si512(qs);
    const __m512i v1      = _mm512_loadu_si512(qs + 64);
    c.e[0]                = _mm512_ternarylogic_epi32(v0, m4, e8, AND_XOR);
    c.e[1]                = _mm512_ternarylogic_epi32(v1, m4, e8, AND_XOR);
    c.e[2]                = _mm512_ternarylogic_epi32(_mm512_srli_epi16(v0, 4), m4, e8, AND_XOR);
    c.e[3]                = _mm512_ternarylogic_epi32(_mm512_srli_epi16(v1, 4), m4, e8, AND_XOR);
}

inline __m512i quad(const int8_t * p) {
    int32_t v;
    memcpy(&v, p, 4);
    return _mm512_set1_epi32(v);
}

// Groups x and x1 (x1 == x for a group alone, whose upper lanes are then
// not stored) against activation quads y .. y + QUADS - 1.
template <int QUADS>
void tile(int nb, float * s, size_t bs, const uint8_t * w, const block_q8_0x4 * a, const int32_t * bias, int x,
          int x1, int y) {
    __m512 acc[4 * QUADS];
#pragma GCC unroll 16
    for (int r = 0; r < 4 * QUADS; ++r) {
        acc[r] = _mm512_setzero_ps();
    }
    const __m512i   lo = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i   hi = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    const uint8_t * g0 = w + (size_t) x * nb * BLOCK;
    const uint8_t * g1 = w + (size_t) x1 * nb * BLOCK;
    for (int l = 0; l < nb; ++l) {
        const uint8_t * b0 = g0 + (size_t) l * BLOCK;
        const uint8_t * b1 = g1 + (size_t) l * BLOCK;
        block_codes     c0, c1;
        decode(b0 + QS, c0);
        decode(b1 + QS, c1);
        __m512i wk[8];
#pragma GCC unroll 4
        for (int e = 0; e < 4; ++e) {
            wk[2 * e]     = _mm512_permutex2var_epi32(c0.e[e], lo, c1.e[e]);
            wk[2 * e + 1] = _mm512_permutex2var_epi32(c0.e[e], hi, c1.e[e]);
        }
        const __m256i h  = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *) b0)),
                                                   _mm_loadu_si128((const __m128i *) b1), 1);
        const __m512  dw = _mm512_cvtph_ps(h);
#pragma GCC unroll 4
        for (int q = 0; q < QUADS; ++q) {
            const block_q8_0x4 & ab = a[(size_t) (y + q) * nb + l];
            const int32_t *      br = bias + ((size_t) (y + q) * nb + l) * 4;
#pragma GCC unroll 4
            for (int m = 0; m < 4; ++m) {
                // elements 4k .. 4k + 3 of row m: byte 32 (k / 2) + 8m + 4 (k % 2)
                __m512i S = _mm512_set1_epi32(br[m]);
#pragma GCC unroll 8
                for (int k = 0; k < 8; ++k) {
                    S = _mm512_dpbusd_epi32(S, wk[k], quad(ab.qs + 32 * (k >> 1) + 8 * m + 4 * (k & 1)));
                }
                const __m512 p   = _mm512_mul_ps(dw, _mm512_set1_ps(dade_table_f32_f16[ab.d[m]]));
                acc[4 * q + m] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(S), p, acc[4 * q + m]);
            }
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < 4 * QUADS; ++r) {
        float * out = s + (size_t) (4 * y + r) * bs + (size_t) 8 * x;
        if (x1 != x) {
            _mm512_storeu_ps(out, acc[r]);
        } else {
            _mm256_storeu_ps(out, _mm512_castps512_ps256(acc[r]));
        }
    }
}

// Tiles of QUADS quads from quad y on, over the group pairs x0 .. x1 - 1
// (a last group alone); returns the first quad they leave.
template <int QUADS>
int row_tiles(int nb, float * s, size_t bs, const uint8_t * w, const block_q8_0x4 * a, const int32_t * bias, int x0,
              int x1, int y, int nq) {
    for (; y + QUADS <= nq; y += QUADS) {
        int x = x0;
        for (; x + 2 <= x1; x += 2) {
            tile<QUADS>(nb, s, bs, w, a, bias, x, x + 1, y);
        }
        if (x < x1) {
            tile<QUADS>(nb, s, bs, w, a, bias, x, x, y);
        }
    }
    return y;
}

} // namespace gemm512

} // namespace

void dade_gemm_q4_0_8x8_q8_0_avx512(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    const int nb = n / 32, ng = nc / 8, nq = nr / 4;
    if (ng == 0 || nq == 0) {
        return;
    }
    const uint8_t *      w    = (const uint8_t *) vx;
    const block_q8_0x4 * a    = (const block_q8_0x4 *) vy;
    int32_t *            bias = dade_repack_q8_0_16::bias_store((size_t) nb * nq * 4);
    dade_repack_q8_0_16::quad_bias(a, nb, nq, bias, -8);
    // a panel of group pairs stays in the second-level cache while every
    // row tile passes over it; tiles of sixteen rows (then eight, then
    // four): the 1.1B model's products by 512 rows ran at 686-725 GFLOP/s
    // on one thread against 638-673 with tiles of eight
    const int panel = dade_repack_q8_0_16::panel_groups(nb, BLOCK);
    for (int x0 = 0; x0 < ng; x0 += panel) {
        const int x1 = x0 + panel < ng ? x0 + panel : ng;
        int       y  = gemm512::row_tiles<4>(nb, s, bs, w, a, bias, x0, x1, 0, nq);
        y            = gemm512::row_tiles<2>(nb, s, bs, w, a, bias, x0, x1, y, nq);
        gemm512::row_tiles<1>(nb, s, bs, w, a, bias, x0, x1, y, nq);
    }
}
