// AVX2 forms of the repacked 4-bit products (8-row layouts of q4_0, iq4_nl
// and mxfp4) and of the 4x8 activation quantisers.
//
// The kernels form, per 32-element block, the exact integer dot product of
// each weight column with each activation row, then add it with one fused
// multiply-add by the product of the two scales (itself rounded once). The
// matrix-vector and matrix-matrix kernels share that per-block step, so an
// output does not depend on which of them, or which row tile, computed it.
// Byte products use the unsigned-by-signed multiply: iq4_nl weights (up to
// 127 in magnitude) take the activation's magnitude as the unsigned side, so
// an activation of -128 is exact too; q4_0 and mxfp4 weights are offset to
// small unsigned values, which lets four groups of pair sums add in 16 bits,
// and the offset times the activation sum is taken off at the end.

#include "dade-cpu/dade-cpu-kernel.h"
#include "dade-cpu/arch/x86/repack_stream.h"
#include "dade-cpu/repack/repack-kernels.h"
#include "dade-quants-codebooks.h"

#include <immintrin.h>
#include <algorithm>
#include <string.h>
#include <type_traits>

namespace {

// ---- Quantisers -------------------------------------------------------------

// Rounds to nearest, ties to even (the processor's default mode), and
// narrows eight lanes of a and of b into 16 bytes with signed saturation.
inline __m128i quantize16(__m256 a, __m256 b) {
    const __m256i ia = _mm256_cvtps_epi32(a);
    const __m256i ib = _mm256_cvtps_epi32(b);
    const __m256i w  = _mm256_packs_epi32(ia, ib); // a0-3 b0-3 | a4-7 b4-7
    const __m128i lo = _mm256_castsi256_si128(w);
    const __m128i hi = _mm256_extracti128_si256(w, 1);
    // order a0-3 a4-7 b0-3 b4-7
    const __m128i a16 = _mm_unpacklo_epi64(lo, hi);
    const __m128i b16 = _mm_unpackhi_epi64(lo, hi);
    return _mm_packs_epi16(a16, b16);
}

inline float max_abs8(const float * v, int n8) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256       m    = _mm256_setzero_ps();
    for (int i = 0; i < n8; ++i) {
        m = _mm256_max_ps(m, _mm256_andnot_ps(sign, _mm256_loadu_ps(v + 8 * i)));
    }
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    h        = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h        = _mm_max_ss(h, _mm_movehdup_ps(h));
    return _mm_cvtss_f32(h);
}

// Quantises n16 pairs of eight values at v by scale into bytes; value 8g + t
// goes to out[32g + 8·row + t], the IL-8 chunk of its row.
inline void quantize_row_chunks(const float * v, float scale, int n16, int row, int8_t * out) {
    const __m256 mul = _mm256_set1_ps(scale);
    for (int p = 0; p < n16; ++p) {
        const __m256  a = _mm256_mul_ps(_mm256_loadu_ps(v + 16 * p), mul);
        const __m256  b = _mm256_mul_ps(_mm256_loadu_ps(v + 16 * p + 8), mul);
        const __m128i q = quantize16(a, b);
        _mm_storel_epi64((__m128i *) (out + 32 * (2 * p) + 8 * row), q);
        _mm_storel_epi64((__m128i *) (out + 32 * (2 * p + 1) + 8 * row), _mm_unpackhi_epi64(q, q));
    }
}

// Four sums of sixteen values each, from their pair sums s[0..3] (eight
// lanes each), as 16-bit values in the low half of the result.
inline __m128i group_sums4(const __m256i s[4]) {
    const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(s[0], s[1]), _mm256_hadd_epi32(s[2], s[3]));
    const __m128i t = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    return _mm_packs_epi32(t, t);
}

// ---- Kernels ----------------------------------------------------------------

const int8_t kvalues_q4_0_signed[16] = {0, 1, 2, 3, 4, 5, 6, 7, -8, -7, -6, -5, -4, -3, -2, -1};

// One weight block decoded into signed bytes: w[2e + h] holds elements
// 8e .. 8e+7 of columns 4h .. 4h+3, one 64-bit lane per column.
struct decoded_block {
    __m256i w[8];
};

// SIGN_FLIP: the table is the nibble read as a signed 4-bit value plus 8,
// which is the nibble with its top bit flipped (q4_0): one XOR of the packed
// bytes does what eight table lookups would, and frees the shuffle ports
// for the rest of the block. The bytes are the same either way.
template <bool SIGN_FLIP> inline __m256i decode_nibbles(__m256i v, __m256i table) {
    if constexpr (SIGN_FLIP) {
        (void) table;
        return v;
    } else {
        return _mm256_shuffle_epi8(table, v);
    }
}

template <bool SIGN_FLIP>
inline void decode_block(const uint8_t * qs, __m256i table, decoded_block & d) {
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    // without SIGN_FLIP this XOR is with zero and folds away
    const __m256i flip = _mm256_set1_epi8(SIGN_FLIP ? (char) 0x88 : 0);
    const __m256i v0 = _mm256_xor_si256(_mm256_loadu_si256((const __m256i *) qs), flip);        // elements 0-7 / 16-23, columns 0-3
    const __m256i v1 = _mm256_xor_si256(_mm256_loadu_si256((const __m256i *) (qs + 32)), flip); // columns 4-7
    const __m256i v2 = _mm256_xor_si256(_mm256_loadu_si256((const __m256i *) (qs + 64)), flip); // elements 8-15 / 24-31
    const __m256i v3 = _mm256_xor_si256(_mm256_loadu_si256((const __m256i *) (qs + 96)), flip);
    d.w[0] = decode_nibbles<SIGN_FLIP>(_mm256_and_si256(v0, m4), table);
    d.w[1] = decode_nibbles<SIGN_FLIP>(_mm256_and_si256(v1, m4), table);
    d.w[2] = decode_nibbles<SIGN_FLIP>(_mm256_and_si256(v2, m4), table);
    d.w[3] = decode_nibbles<SIGN_FLIP>(_mm256_and_si256(v3, m4), table);
    d.w[4] = decode_nibbles<SIGN_FLIP>(_mm256_and_si256(_mm256_srli_epi16(v0, 4), m4), table);
    d.w[5] = decode_nibbles<SIGN_FLIP>(_mm256_and_si256(_mm256_srli_epi16(v1, 4), m4), table);
    d.w[6] = decode_nibbles<SIGN_FLIP>(_mm256_and_si256(_mm256_srli_epi16(v2, 4), m4), table);
    d.w[7] = decode_nibbles<SIGN_FLIP>(_mm256_and_si256(_mm256_srli_epi16(v3, 4), m4), table);
}

// hadd's order of the columns, c0 c1 c4 c5 | c2 c3 c6 c7, swaps lanes 2, 3
// with 4, 5: applied twice it is the identity.
inline __m256i hadd_order() {
    return _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
}

// Exact sums of the 32 products of each of the 8 columns with one activation
// row, in hadd's order (see hadd_order; block_sums puts them in column
// order). The row's elements 8e .. 8e+7 are the 8 bytes at a + e·stride.
//
// OFFSET 0: signed weights; the activation's magnitude is the unsigned
// operand and its sign moves onto the weight. OFFSET > 0: the table holds
// weight + OFFSET (small enough that four groups of pair sums fit in 16
// bits), and corr = OFFSET · Σa is taken off at the end.
template <int OFFSET>
inline __m256i block_sums_hadd(const decoded_block & d, const int8_t * a, int stride, int32_t corr) {
    const __m256i ones = _mm256_set1_epi16(1);
    if constexpr (OFFSET == 0) {
        __m256i s0 = _mm256_setzero_si256();
        __m256i s1 = _mm256_setzero_si256();
#pragma GCC unroll 4
        for (int e = 0; e < 4; ++e) {
            int64_t bits;
            memcpy(&bits, a + e * stride, 8);
            const __m256i ae = _mm256_set1_epi64x(bits);
            const __m256i ua = _mm256_abs_epi8(ae); // -128 reads as 128 unsigned
            const __m256i p0 = _mm256_maddubs_epi16(ua, _mm256_sign_epi8(d.w[2 * e], ae));
            const __m256i p1 = _mm256_maddubs_epi16(ua, _mm256_sign_epi8(d.w[2 * e + 1], ae));
            s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(p0, ones));
            s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(p1, ones));
        }
        (void) corr;
        return _mm256_hadd_epi32(s0, s1);
    } else {
        __m256i p0 = _mm256_setzero_si256();
        __m256i p1 = _mm256_setzero_si256();
#pragma GCC unroll 4
        for (int e = 0; e < 4; ++e) {
            int64_t bits;
            memcpy(&bits, a + e * stride, 8);
            const __m256i ae = _mm256_set1_epi64x(bits);
            p0 = _mm256_add_epi16(p0, _mm256_maddubs_epi16(d.w[2 * e], ae));
            p1 = _mm256_add_epi16(p1, _mm256_maddubs_epi16(d.w[2 * e + 1], ae));
        }
        __m256i s;
        if constexpr (OFFSET <= 8) {
            // an offset of 8 leaves unsigned weights of at most 15 (q4_0's):
            // a 16-bit lane of p0 or p1 is then at most 4·2·15·128 = 15360
            // in magnitude, two of them add in 16 bits, and one multiply-add
            // to 32 bits does the work of two, with the same lanes
            s = _mm256_madd_epi16(_mm256_hadd_epi16(p0, p1), ones);
        } else {
            s = _mm256_hadd_epi32(_mm256_madd_epi16(p0, ones), _mm256_madd_epi16(p1, ones));
        }
        return _mm256_sub_epi32(s, _mm256_set1_epi32(corr));
    }
}

// The same sums in column order.
template <int OFFSET>
inline __m256i block_sums(const decoded_block & d, const int8_t * a, int stride, int32_t corr) {
    return _mm256_permutevar8x32_epi32(block_sums_hadd<OFFSET>(d, a, stride, corr), hadd_order());
}

// Σ of the 32 quants of one plain activation block.
inline int32_t row_sum(const int8_t * qs) {
    const __m256i t = _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_set1_epi8(1), _mm256_loadu_si256((const __m256i *) qs)),
                                        _mm256_set1_epi16(1));
    __m128i h = _mm_add_epi32(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
    h         = _mm_hadd_epi32(h, h);
    h         = _mm_hadd_epi32(h, h);
    return _mm_cvtsi128_si32(h);
}

// Σ of the 32 quants of each of the four rows of an interleaved block.
inline void quad_sums(const int8_t * qs, int32_t out[4]) {
    const __m256i ones8 = _mm256_set1_epi8(1);
    __m256i       t     = _mm256_maddubs_epi16(ones8, _mm256_loadu_si256((const __m256i *) qs));
    for (int e = 1; e < 4; ++e) {
        t = _mm256_add_epi16(t, _mm256_maddubs_epi16(ones8, _mm256_loadu_si256((const __m256i *) (qs + 32 * e))));
    }
    // lanes 2m, 2m+1 hold row m; after hadd row m sits in lane 0, 1, 4, 5
    const __m256i s = _mm256_madd_epi16(t, _mm256_set1_epi16(1));
    const __m256i h = _mm256_hadd_epi32(s, s);
    out[0]          = _mm256_extract_epi32(h, 0);
    out[1]          = _mm256_extract_epi32(h, 1);
    out[2]          = _mm256_extract_epi32(h, 4);
    out[3]          = _mm256_extract_epi32(h, 5);
}

// Per-code-book details: the table (entries plus offset), where the quants
// start and the eight column scales.
struct avx2_q4_0 {
    static constexpr int    offset     = 8;
    static constexpr bool   sign_flip  = true;
    static constexpr size_t block_size = 144;
    static constexpr size_t qs_offset  = 16;
    static const int8_t *   table() { return kvalues_q4_0_signed; }
    static __m256           scales(const uint8_t * blk) {
        return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) blk));
    }
};
struct avx2_iq4_nl : avx2_q4_0 {
    static constexpr int  offset    = 0; // weights up to 127: the sign path
    static constexpr bool sign_flip = false;
    static const int8_t * table() { return kvalues_iq4nl; }
};
struct avx2_mxfp4 {
    static constexpr int    offset     = 12;
    static constexpr bool   sign_flip  = false;
    static constexpr size_t block_size = 136;
    static constexpr size_t qs_offset  = 8;
    static const int8_t *   table() { return kvalues_fp4; }
    static __m256           scales(const uint8_t * blk) {
        const float * t = dade_table_f32_e8m0_half;
        return _mm256_setr_ps(t[blk[0]], t[blk[1]], t[blk[2]], t[blk[3]], t[blk[4]], t[blk[5]], t[blk[6]], t[blk[7]]);
    }
};

template <typename CODE> inline __m256i load_table() {
    int8_t t[16];
    for (int i = 0; i < 16; ++i) {
        t[i] = (int8_t) (CODE::table()[i] + CODE::offset);
    }
    return _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) t));
}

// Per-block values of the activation that every column group uses: its
// scale and, for offset code books, the offset times the sum of its quants.
using act_block = dade_repack_act_block;

// Blocks of the activation taken at a time; each pass hands its scales and
// sums to every column group, whose accumulators wait in s between passes.
constexpr int GEMV_SLICE = 256;

// The one-quad matrix-matrix form (gemm_quad) asks for a weight block's
// lines this far ahead, three requests a block, as the matrix-vector form
// did before its requests went as the AVX-512 form's (below). Measured then
// on that form (memory at about 15 GB/s a core): asked for into the
// second-level cache only, or as non-temporal, they read a decode's
// weights no faster on four threads (tokens alternating in one process:
// medians 0.99-1.0 of the time, within the alternation's own spread), nor
// did each line asked for once, 4 KiB ahead, or that with a second stream
// of requests into the second-level cache 16 KiB ahead (0.98-1.04 on four
// threads against an A/A of 0.987-1.016; 0.998-1.003 on one).
constexpr size_t GEMV_PREFETCH = 4096;

// Columns 8x .. 8x+7 over blocks l0 .. l1 of the activation (act holds
// those blocks' values, from l0 on). The groups go one after the other,
// each read along its blocks, so that a chunk's weights are one stream
// through memory in the order they lie: eight groups side by side (eight
// streams 9 KiB apart at 2048 values a row) shared the activation's loads,
// but from memory one thread read them at about 15 GB/s where one stream
// reads about 20 (and four threads 41 against 50).
//
// Fewer cycles a block do not make a decode faster. A block takes about
// 15.4 cycles from the second-level cache (53 instructions, one thread,
// 2048 values a row), against about 30 of memory time a core at 15 GB/s
// (four threads near 60 GB/s). Keeping the sums in hadd's order (no
// cross-lane permute a block) and two blocks a turn cut that to 13.2
// cycles and 51 instructions, but in a decode of the 1.1B-shaped q4_0
// model on four threads, the forms taking alternate tokens in one process,
// the products read their weights about 1.6% slower (median of 33
// repetitions, 0.95-1.09 each; the same in the 15 with memory at 45 GB/s
// or more), and each change alone was no faster: the block's sums stay in
// column order.
//
// The lines ahead are asked for as the AVX-512 form asks for them
// (repack_stream.h): each line once, 8 KiB ahead, on into the rows the
// thread reads next. Three requests a block 4 KiB ahead, each call a
// stream of its own, read 0.92-0.96 of a plain read on one thread where
// these read 0.96-0.98 (the kernel alone, calls of 64 and 1,024 rows of
// 2048 values), and in the 4-thread decode with memory at 170-210 tokens
// a second's worth the products read their weights at 0.81-0.96 of the
// read's rate where these read at 0.86-0.94.
template <typename CODE>
inline void gemv_group(int nb, int l0, int l1, bool first, float * s, const uint8_t * vx, const block_q8_0 * a,
                       const act_block * act, __m256i table, int x, const uint8_t * end) {
    using dade_repack_stream::PREFETCH_BYTES;
    const uint8_t * u   = vx + ((size_t) x * nb + l0) * CODE::block_size;
    __m256          acc = first ? _mm256_setzero_ps() : _mm256_loadu_ps(s + 8 * x);
    decoded_block   d;
    // the lines below PREFETCH_BYTES past the group's start were asked for
    // by the group before or by the call's start
    const uint8_t * next  = dade_repack_stream::line_up(u + PREFETCH_BYTES);
    auto            block = [&](int l, auto ahead) __attribute__((always_inline)) {
        const act_block & ab = act[l - l0];
        if constexpr (decltype(ahead)::value) {
            for (; next < u + CODE::block_size + PREFETCH_BYTES; next += 64) {
                dade_weight_stream::ask_line(next);
            }
        }
        decode_block<CODE::sign_flip>(u + CODE::qs_offset, table, d);
        const __m256 p = _mm256_mul_ps(CODE::scales(u), _mm256_set1_ps(ab.d));
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(block_sums<CODE::offset>(d, a[l].qs, 8, ab.corr)), p, acc);
        u += CODE::block_size;
    };
    const int fetched = dade_repack_stream::steps_fetching(u, end, (ptrdiff_t) CODE::block_size, l1 - l0);
    int       l       = l0;
    for (; l < l0 + fetched; ++l) {
        block(l, std::true_type{});
    }
    if (fetched > 0) {
        dade_repack_stream::asked_before = next;
    }
    for (; l < l1; ++l) {
        block(l, std::false_type{});
    }
    _mm256_storeu_ps(s + 8 * x, acc);
}

// Each output is the same fused multiply-add chain over the blocks in order
// whichever pass or group count computes it: the bits do not depend on the
// slicing.
template <typename CODE> void gemv_8x8(int n, float * s, const void * vx, const void * vy, int nc) {
    if (nc < 8) {
        return;
    }
    const int          nb    = n / 32;
    const int          X     = nc / 8;
    const uint8_t *    w     = (const uint8_t *) vx;
    const uint8_t *    end   = w + (size_t) X * (size_t) nb * CODE::block_size;
    const uint8_t *    fetch_end = dade_repack_stream::begin_call(w, end);
    const __m256i      table = load_table<CODE>();
    const block_q8_0 * a     = (const block_q8_0 *) vy;
    act_block          own[GEMV_SLICE];
    auto               values = [a](int l0, int l1, act_block * out) {
        for (int l = l0; l < l1; ++l) {
            out[l - l0] = {dade_table_f32_f16[a[l].d], CODE::offset ? CODE::offset * row_sum(a[l].qs) : 0};
        }
    };
    // an offset code book's values made once for every call that reads the
    // same copy (a sign code book has no sums to keep)
    bool              made = false;
    act_block * const kept = CODE::offset ? dade_repack_kept_sums(vy, nb, CODE::offset, &made) : nullptr;
    if (kept != nullptr && !made) {
        values(0, nb, kept);
    }
    for (int l0 = 0; l0 < nb || l0 == 0; l0 += GEMV_SLICE) {
        const int         l1  = std::min(nb, l0 + GEMV_SLICE);
        const act_block * act = kept != nullptr ? kept + l0 : own;
        if (kept == nullptr) {
            values(l0, l1, own);
        }
        for (int x = 0; x < X; ++x) {
            gemv_group<CODE>(nb, l0, l1, l0 == 0, s, w, a, act, table, x, fetch_end);
        }
        if (l1 >= nb) {
            break;
        }
    }
    dade_repack_stream::end_call(end);
}

// QUADS row quads of activations (rows 4·q0 ..) against column group x.
template <typename CODE, int QUADS>
inline void gemm_tile(int nb, float * s, size_t bs, const uint8_t * wx, const block_q8_0x4 * a, __m256i table) {
    __m256        acc[4 * QUADS];
    decoded_block d;
    for (int r = 0; r < 4 * QUADS; ++r) {
        acc[r] = _mm256_setzero_ps();
    }
    // the accumulators hold their columns in hadd's order: the column
    // scales are put in that order once a block, the sums of every row
    // are not put back in column order, and the lanes are restored at the
    // end (each lane's operations are the same either way)
    for (int l = 0; l < nb; ++l) {
        const uint8_t * blk = wx + (size_t) l * CODE::block_size;
        decode_block<CODE::sign_flip>(blk + CODE::qs_offset, table, d);
        const __m256 dw = _mm256_permutevar8x32_ps(CODE::scales(blk), hadd_order());
#pragma GCC unroll 4
        for (int q = 0; q < QUADS; ++q) {
            const block_q8_0x4 & ab = a[(size_t) q * nb + l];
            int32_t              corr[4] = {0, 0, 0, 0};
            if (CODE::offset) {
                quad_sums(ab.qs, corr);
            }
#pragma GCC unroll 4
            for (int m = 0; m < 4; ++m) {
                // element 8e + t of row m sits at byte 32e + 8m + t
                const __m256   p     = _mm256_mul_ps(dw, _mm256_set1_ps(dade_table_f32_f16[ab.d[m]]));
                const __m256i  S     = block_sums_hadd<CODE::offset>(d, ab.qs + 8 * m, 32, CODE::offset * corr[m]);
                acc[4 * q + m] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(S), p, acc[4 * q + m]);
            }
        }
    }
    for (int r = 0; r < 4 * QUADS; ++r) {
        _mm256_storeu_ps(s + r * bs, _mm256_permutevar8x32_ps(acc[r], hadd_order()));
    }
}

// One row quad against every column group x0 .. x1 - 1, as gemm_tile<CODE,
// 1> computes it (the same per-block step in the same order, so the same
// bits) but shaped like the matrix-vector form, which a verification's few
// rows make as much a stream of the weights as a decode: the quad's scales
// and offset sums are taken once for all groups instead of once a group,
// and each group's weights are one stream, prefetched ahead. The
// accumulators wait in s between passes over slices of the blocks.
template <typename CODE>
void gemm_quad(int nb, float * s, size_t bs, const uint8_t * w, const block_q8_0x4 * a, int X, __m256i table) {
    struct quad_block {
        float   d[4];
        int32_t corr[4];
    };
    quad_block act[GEMV_SLICE];
    for (int l0 = 0; l0 < nb || l0 == 0; l0 += GEMV_SLICE) {
        const int l1 = std::min(nb, l0 + GEMV_SLICE);
        for (int l = l0; l < l1; ++l) {
            quad_block & q       = act[l - l0];
            int32_t      corr[4] = {0, 0, 0, 0};
            if (CODE::offset) {
                quad_sums(a[l].qs, corr);
            }
            for (int m = 0; m < 4; ++m) {
                q.d[m]    = dade_table_f32_f16[a[l].d[m]];
                q.corr[m] = CODE::offset * corr[m];
            }
        }
        for (int x = 0; x < X; ++x) {
            const uint8_t * u = w + ((size_t) x * nb + l0) * CODE::block_size;
            // in hadd's order, as gemm_tile's
            __m256 acc[4];
            for (int m = 0; m < 4; ++m) {
                acc[m] = l0 == 0 ? _mm256_setzero_ps()
                                 : _mm256_permutevar8x32_ps(_mm256_loadu_ps(s + m * bs + 8 * x), hadd_order());
            }
            decoded_block d;
            for (int l = l0; l < l1; ++l) {
                const quad_block & q = act[l - l0];
                // a prefetch past the end of the weights is harmless
                _mm_prefetch((const char *) u + GEMV_PREFETCH, _MM_HINT_T0);
                _mm_prefetch((const char *) u + GEMV_PREFETCH + 64, _MM_HINT_T0);
                _mm_prefetch((const char *) u + GEMV_PREFETCH + 128, _MM_HINT_T0);
                decode_block<CODE::sign_flip>(u + CODE::qs_offset, table, d);
                const __m256 dw = _mm256_permutevar8x32_ps(CODE::scales(u), hadd_order());
#pragma GCC unroll 4
                for (int m = 0; m < 4; ++m) {
                    const __m256  p = _mm256_mul_ps(dw, _mm256_set1_ps(q.d[m]));
                    const __m256i S = block_sums_hadd<CODE::offset>(d, a[l].qs + 8 * m, 32, q.corr[m]);
                    acc[m]          = _mm256_fmadd_ps(_mm256_cvtepi32_ps(S), p, acc[m]);
                }
                u += CODE::block_size;
            }
            for (int m = 0; m < 4; ++m) {
                _mm256_storeu_ps(s + m * bs + 8 * x, _mm256_permutevar8x32_ps(acc[m], hadd_order()));
            }
        }
        if (l1 >= nb) {
            break;
        }
    }
}

template <typename CODE> void gemm_8x8(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    if (nr < 4 || nc < 8) {
        return;
    }
    const int            nb    = n / 32;
    const int            nq    = nr / 4;
    const int            r16   = nr - nr % 16;
    const __m256i        table = load_table<CODE>();
    const block_q8_0x4 * a     = (const block_q8_0x4 *) vy;
    const uint8_t *      w     = (const uint8_t *) vx;
    for (int t = 0; 16 * t < r16; ++t) {
        for (int x = 0; x < nc / 8; ++x) {
            gemm_tile<CODE, 4>(nb, s + (size_t) 16 * t * bs + 8 * x, bs, w + (size_t) x * nb * CODE::block_size,
                               a + (size_t) 4 * t * nb, table);
        }
    }
    for (int y = r16 / 4; y < nq; ++y) {
        gemm_quad<CODE>(nb, s + (size_t) 4 * y * bs, bs, w, a + (size_t) y * nb, nc / 8, table);
    }
}

} // namespace

void dade_quantize_mat_q8_0_4x8_avx2(const float * x, void * vy, int64_t k) {
    const int64_t  nb = k / QK8_0;
    block_q8_0x4 * y  = (block_q8_0x4 *) vy;
    for (int64_t i = 0; i < nb; ++i) {
        for (int r = 0; r < 4; ++r) {
            const float * v    = x + r * k + i * QK8_0;
            const float   amax = max_abs8(v, 4);
            y[i].d[r]          = dade_cpu_f32_to_f16(amax / 127.0f);
            const float id     = amax != 0.0f ? 127.0f / amax : 0.0f;
            quantize_row_chunks(v, id, 2, r, y[i].qs);
        }
    }
}

void dade_quantize_mat_q8_K_4x8_avx2(const float * x, void * vy, int64_t k) {
    const int64_t  nb = k / QK_K;
    block_q8_Kx4 * y  = (block_q8_Kx4 *) vy;
    const __m256i  lo = _mm256_set1_epi32(-128), hi = _mm256_set1_epi32(127);
    for (int64_t i = 0; i < nb; ++i) {
        for (int r = 0; r < 4; ++r) {
            const float * v    = x + r * k + i * QK_K;
            const float   amax = max_abs8(v, QK_K / 8);
            // the sign follows +amax whenever it occurs
            bool          pos  = false;
            const __m256  top  = _mm256_set1_ps(amax);
            for (int j = 0; j < QK_K / 8 && !pos; ++j) {
                pos = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(v + 8 * j), top, _CMP_EQ_OQ)) != 0;
            }
            float iscale = 0.0f;
            if (amax != 0.0f) {
                iscale = pos ? -127.0f / amax : 127.0f / amax;
            }
            y[i].d[r] = amax != 0.0f ? 1.0f / iscale : 0.0f;

            // sixteen values a step: value 8g + t goes to qs[32g + 8r + t];
            // the sums of four steps (clamped as the narrowing saturates)
            // are bsums[16q + 4r .. + 3]
            const __m256 mul = _mm256_set1_ps(iscale);
            __m256i      sums[4];
            for (int p = 0; p < QK_K / 16; ++p) {
                const __m256i a = _mm256_min_epi32(
                    _mm256_max_epi32(_mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(v + 16 * p), mul)), lo), hi);
                const __m256i b = _mm256_min_epi32(
                    _mm256_max_epi32(_mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(v + 16 * p + 8), mul)), lo), hi);
                const __m256i w   = _mm256_packs_epi32(a, b); // a0-3 b0-3 | a4-7 b4-7
                const __m128i lo8 = _mm256_castsi256_si128(w);
                const __m128i hi8 = _mm256_extracti128_si256(w, 1);
                const __m128i q   = _mm_packs_epi16(_mm_unpacklo_epi64(lo8, hi8), _mm_unpackhi_epi64(lo8, hi8));
                _mm_storel_epi64((__m128i *) (y[i].qs + 32 * (2 * p) + 8 * r), q);
                _mm_storel_epi64((__m128i *) (y[i].qs + 32 * (2 * p + 1) + 8 * r), _mm_unpackhi_epi64(q, q));
                sums[p % 4] = _mm256_add_epi32(a, b);
                if (p % 4 == 3) {
                    _mm_storel_epi64((__m128i *) (y[i].bsums + 16 * (p / 4) + 4 * r), group_sums4(sums));
                }
            }
        }
    }
}

void dade_quantize_row_q8_K_avx2(const float * x, void * vy, int64_t k) {
    const int64_t nb = k / QK_K;
    block_q8_K *  y  = (block_q8_K *) vy;
    for (int64_t i = 0; i < nb; ++i, x += QK_K) {
        const float amax = max_abs8(x, QK_K / 8);
        if (amax == 0.0f) {
            memset(&y[i], 0, sizeof(y[i]));
            continue;
        }
        // the first value of the largest magnitude decides the sign, as in
        // the plain quantiser, so both write the same bits
        const __m256 sign = _mm256_set1_ps(-0.0f);
        const __m256 top  = _mm256_set1_ps(amax);
        float        max  = amax;
        for (int j = 0; j < QK_K / 8; ++j) {
            const __m256 v    = _mm256_loadu_ps(x + 8 * j);
            const int    hits = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_andnot_ps(sign, v), top, _CMP_EQ_OQ));
            if (hits != 0) {
                max = x[8 * j + __builtin_ctz((unsigned) hits)];
                break;
            }
        }
        const float   iscale = -127.0f / max;
        const __m256  mul    = _mm256_set1_ps(iscale);
        const __m256i lo     = _mm256_set1_epi32(-127), hi = _mm256_set1_epi32(127);
        // the plain quantiser's rounding (1.5·2^23 added, the integer read
        // from the low mantissa bits), which also fixes what a scale that
        // overflowed to infinity gives
        const __m256  magic  = _mm256_set1_ps(12582912.0f);
        const __m256i mant   = _mm256_set1_epi32(0x007FFFFF), bias = _mm256_set1_epi32(0x00400000);
        // sixteen values a step: their quants, and their sum for bsums
        __m256i       sums[4];
        for (int g = 0; g < QK_K / 16; ++g) {
            __m256i q[2];
            for (int h = 0; h < 2; ++h) {
                const __m256  w = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(x + 16 * g + 8 * h), mul), magic);
                const __m256i r = _mm256_sub_epi32(_mm256_and_si256(_mm256_castps_si256(w), mant), bias);
                q[h]            = _mm256_min_epi32(_mm256_max_epi32(r, lo), hi);
            }
            const __m256i w  = _mm256_packs_epi32(q[0], q[1]); // 0-3 8-11 | 4-7 12-15
            const __m128i b  = _mm_packs_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
            // b holds 0-3 8-11 4-7 12-15; put them in order
            _mm_storeu_si128((__m128i *) (y[i].qs + 16 * g),
                             _mm_shuffle_epi32(b, _MM_SHUFFLE(3, 1, 2, 0)));
            sums[g % 4] = _mm256_add_epi32(q[0], q[1]);
            if (g % 4 == 3) {
                _mm_storel_epi64((__m128i *) (y[i].bsums + g - 3), group_sums4(sums));
            }
        }
        y[i].d = 1.0f / iscale;
    }
}

#define DADE_REPACK_AVX2(name, CODE)                                                                          \
    void dade_gemv_##name##_avx2(int n, float * s, size_t bs, const void * vx, const void * vy, int nr,       \
                                 int nc) {                                                                     \
        (void) bs;                                                                                             \
        (void) nr;                                                                                             \
        gemv_8x8<CODE>(n, s, vx, vy, nc);                                                                     \
    }                                                                                                          \
    void dade_gemm_##name##_avx2(int n, float * s, size_t bs, const void * vx, const void * vy, int nr,       \
                                 int nc) {                                                                     \
        gemm_8x8<CODE>(n, s, bs, vx, vy, nr, nc);                                                             \
    }

DADE_REPACK_AVX2(q4_0_8x8_q8_0, avx2_q4_0)
DADE_REPACK_AVX2(iq4_nl_8x8_q8_0, avx2_iq4_nl)
DADE_REPACK_AVX2(mxfp4_8x8_q8_0, avx2_mxfp4)
