// AVX-512 forms of the row routines of fused attention: for decoding, the
// dot products of a block of keys with the query rows of a group of heads,
// and the heads' accumulators over a block of value rows; for the tiled
// path, the block product, the key transposes and the soft-max steps of a
// block no mask touches. Each key or value chunk is widened from f16 once
// and serves every head while in a register. Every element goes through the
// same operations in the same order as the portable forms, so all forms
// store the same bits.
//
// A 16-lane accumulator of a dot product holds both 8-lane chains of the
// portable form side by side: chunk c of 8 values goes to chain c % 2, and
// the chunks at d and d + 8 (d a multiple of 16) are chains 0 and 1.

#if defined(__GNUC__) && !defined(__clang__)
// gcc 12 warns about the self-initialised placeholder inside its own
// AVX-512 intrinsics (shuffles, conversions), not about this file's code
#    pragma GCC diagnostic ignored "-Wuninitialized"
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "ops-attn-avx512.h"
#include "ops-attn-avx2.h"
#include "ops-attn-walk.h"
#include "fma-rows-avx512.h"
#include "transpose16-avx512.h"
#include "exp16-avx512.h"
#include "fold-avx2.h"
#include "../../ops-attn-rows.h"

#if DADE_OPS_HAVE_AVX2

#include <immintrin.h>
#include <math.h>

#include <algorithm>
#include <type_traits>

namespace dade::cpu::attn::avx512 {

namespace {

using x86::line_walk;
using x86::lone_block;
using x86::spread_walk;

template <bool F16> inline __m512 load_k16(const void * krow, int64_t d) {
    if (F16) {
        return _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *) ((const dade_fp16_t *) krow + d)));
    }
    return _mm512_loadu_ps((const float *) krow + d);
}

// Eight values in the low lanes; the high lanes are never used.
template <bool F16> inline __m512 load_k8(const void * krow, int64_t d) {
    if (F16) {
        const __m128i h = _mm_loadu_si128((const __m128i *) ((const dade_fp16_t *) krow + d));
        return _mm512_cvtph_ps(_mm256_castsi128_si256(h));
    }
    return _mm512_castps256_ps512(_mm256_loadu_ps((const float *) krow + d));
}

template <bool F16> inline float key_at(const void * krow, int64_t d) {
    return F16 ? _cvtsh_ss(((const dade_fp16_t *) krow)[d]) : ((const float *) krow)[d];
}

// The first three levels of reduce() over eight accumulators x[0..7]:
// 128-bit lane k holds the two pair sums of x[k], then the two of x[4 + k],
// ready for the last level.
inline __m512 reduce_w8(const __m512 * x) {
    __m512 y[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        // [chain 0 + chain 1 of x[2i] | the same of x[2i+1]]
        y[i] = _mm512_add_ps(_mm512_shuffle_f32x4(x[2 * i], x[2 * i + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                             _mm512_shuffle_f32x4(x[2 * i], x[2 * i + 1], _MM_SHUFFLE(3, 2, 3, 2)));
    }
    __m512 z[2];
#pragma GCC unroll 2
    for (int i = 0; i < 2; ++i) {
        // 128-bit lane k: l0+l4, l1+l5, l2+l6, l3+l7 of x[4i + k]
        z[i] = _mm512_add_ps(_mm512_shuffle_f32x4(y[2 * i], y[2 * i + 1], _MM_SHUFFLE(2, 0, 2, 0)),
                             _mm512_shuffle_f32x4(y[2 * i], y[2 * i + 1], _MM_SHUFFLE(3, 1, 3, 1)));
    }
    // lane k: the two pair sums of x[k], then of x[4 + k]
    return _mm512_add_ps(_mm512_shuffle_ps(z[0], z[1], _MM_SHUFFLE(1, 0, 1, 0)),
                         _mm512_shuffle_ps(z[0], z[1], _MM_SHUFFLE(3, 2, 3, 2)));
}

// reduce()'s last level over the w vectors of x[0..7] and of x[8..15].
inline __m512 reduce_last(__m512 w0, __m512 w1) {
    return _mm512_add_ps(_mm512_shuffle_ps(w0, w1, _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm512_shuffle_ps(w0, w1, _MM_SHUFFLE(3, 1, 3, 1)));
}

// N (8 or 16) accumulators x[i] reduced at once: element 4k + e of the
// result is the sum of x[4e + k] (for e < N / 4), each as the portable form
// sums one product (chains added lane by lane, then
// ((l0+l4)+(l2+l6))+((l1+l5)+(l3+l7))). The two halves of sixteen take
// their first three levels apart, so a caller may form them apart.
template <int N> inline __m512 reduce(const __m512 * x) {
    static_assert(N == 8 || N == 16, "eight or sixteen accumulators");
    const __m512 w0 = reduce_w8(x);
    return reduce_last(w0, N == 16 ? reduce_w8(x + 8) : w0);
}

// NQ heads times KB keys (NQ * KB <= 16) of one block, accumulator h * KB + j
// for head h and key j. The rows ahead are requested along each row (see
// line_walk), a lone head's too: its list holds key and value rows side by
// side, and across such rows the addresses jump between the two streams
// (16 lone heads over 1,024 positions, eight nodes a token: node time 152
// to 140 us median on a loaded machine, 12 alternating rounds, ahead in 10;
// on one thread 16.2 to 18.1 GB/s, 3 rounds).
template <bool F16, int NQ, int KB>
__attribute__((always_inline)) inline void dot_block(int64_t DK, const void * const * krows, int nk,
                                                     const float * const * q, float * out,
                                                     const void * const * ahead) {
    constexpr int64_t E  = F16 ? 2 : 4;
    constexpr int     NA = NQ * KB <= 8 ? 8 : 16; // accumulators
    __m512 acc[NA];
#pragma GCC unroll 16
    for (int i = 0; i < NA; ++i) {
        acc[i] = _mm512_setzero_ps();
    }
    const auto chunk = [&](int64_t d) __attribute__((always_inline)) {
        __m512 k[KB];
#pragma GCC unroll 16
        for (int j = 0; j < KB; ++j) {
            k[j] = load_k16<F16>(krows[j], d);
        }
#pragma GCC unroll 4
        for (int h = 0; h < NQ; ++h) {
            const __m512 qv = _mm512_loadu_ps(q[h] + d);
#pragma GCC unroll 16
            for (int j = 0; j < KB; ++j) {
                acc[h * KB + j] = _mm512_fmadd_ps(k[j], qv, acc[h * KB + j]);
            }
        }
    };
    int64_t   fetched = 0;
    line_walk walk(ahead, nk, DK * E);
    const auto fetch_to = [&](int64_t upto) __attribute__((always_inline)) {
        for (; fetched < upto * E; fetched += 64) {
            walk.next(nk);
        }
    };
    // two chunks per turn with one test of the requests: an f16 pair spans
    // one line of a row. Without rows ahead, no test in the loop.
    int64_t d = 0;
    if (NQ == 1 && KB == 8 && F16 && DK == 128 && nk == KB && ahead != nullptr) {
        // a lone head's block of f16 rows of 128: the same lines in the same
        // order as the walk below asks for them (two rows a turn), without
        // its tests
#pragma GCC unroll 4
        for (int t = 0; t < 4; ++t) {
            const char * a0 = (const char *) ahead[2 * t];
            const char * a1 = (const char *) ahead[2 * t + 1];
            _mm_prefetch(a0, _MM_HINT_T0);
            _mm_prefetch(a0 + 64, _MM_HINT_T0);
            _mm_prefetch(a0 + 128, _MM_HINT_T0);
            _mm_prefetch(a0 + 192, _MM_HINT_T0);
            _mm_prefetch(a1, _MM_HINT_T0);
            _mm_prefetch(a1 + 64, _MM_HINT_T0);
            _mm_prefetch(a1 + 128, _MM_HINT_T0);
            _mm_prefetch(a1 + 192, _MM_HINT_T0);
            chunk(32 * t);
            chunk(32 * t + 16);
        }
        d       = DK;
        fetched = DK * E;
    } else if (NQ == 4 && KB == 4 && F16 && DK == 64 && nk == KB && ahead != nullptr) {
        // four heads by four f16 keys of 64: each row's two lines, the rows
        // in order, all asked for as the block starts (the walk's lines in
        // the walk's order); the walk's pointer and tests took the general
        // registers and sent the key and query pointers to the stack
#pragma GCC unroll 4
        for (int j = 0; j < KB; ++j) {
            _mm_prefetch((const char *) ahead[j], _MM_HINT_T0);
            _mm_prefetch((const char *) ahead[j] + 64, _MM_HINT_T0);
        }
        chunk(0);
        chunk(16);
        chunk(32);
        chunk(48);
        d       = DK;
        fetched = DK * E;
    } else if (ahead != nullptr) {
        for (; d + 32 <= DK; d += 32) {
            fetch_to(d + 32);
            chunk(d);
            chunk(d + 16);
        }
    } else {
        for (; d + 32 <= DK; d += 32) {
            chunk(d);
            chunk(d + 16);
        }
    }
    if (d + 16 <= DK) {
        chunk(d);
        d += 16;
    }
    if (ahead != nullptr) {
        fetch_to(DK);
    }
    if (d + 8 <= DK) {
        // an even chunk: chain 0, the low lanes; chain 1 is left as it is
        __m512 k[KB];
#pragma GCC unroll 16
        for (int j = 0; j < KB; ++j) {
            k[j] = load_k8<F16>(krows[j], d);
        }
#pragma GCC unroll 4
        for (int h = 0; h < NQ; ++h) {
            const __m512 qv = _mm512_castps256_ps512(_mm256_loadu_ps(q[h] + d));
#pragma GCC unroll 16
            for (int j = 0; j < KB; ++j) {
                acc[h * KB + j] = _mm512_mask3_fmadd_ps(k[j], qv, acc[h * KB + j], 0x00FF);
            }
        }
        d += 8;
    }
    const __m512 r = reduce<NA>(acc);
    if (NQ == 4 && d == DK) {
        // key j's four products are the 128-bit lane j of r
        if (nk > 0) _mm_storeu_ps(out, _mm512_extractf32x4_ps(r, 0));
        if (nk > 1) _mm_storeu_ps(out + 8, _mm512_extractf32x4_ps(r, 1));
        if (nk > 2) _mm_storeu_ps(out + 16, _mm512_extractf32x4_ps(r, 2));
        if (nk > 3) _mm_storeu_ps(out + 24, _mm512_extractf32x4_ps(r, 3));
        return;
    }
    alignas(64) float s[16];
    _mm512_store_ps(s, r);
    for (int j = 0; j < nk; ++j) {
        for (int h = 0; h < NQ; ++h) {
            const int i = h * KB + j;
            float     x = s[(i % 4) * 4 + i / 4];
            for (int64_t t = d; t < DK; ++t) {
                x = fmaf(key_at<F16>(krows[j], t), q[h][t], x);
            }
            out[j * 8 + h] = x;
        }
    }
}

// Keys in blocks of KB; a last block shorter than KB repeats its last key in
// the missing places and keeps only the keys it has. The blocks are inlined
// and a whole block reads the caller's rows in place: a call and a copy of
// the row pointers per block cost a fifth of the products' time (measured
// on rows in the first-level cache). A lone head takes eight keys, not
// sixteen: sixteen row pointers and sixteen keys in flight do not fit the
// registers, and the spilled pointers cost more than the longer reduction
// saves.
template <bool F16, int NQ>
__attribute__((always_inline)) inline void dot_blocks(int64_t DK, const void * const * krows, int nk,
                                                      const float * const * q, float * out,
                                                      const void * const * ahead) {
    constexpr int KB = NQ == 1 ? 8 : 16 / NQ;
    for (int j0 = 0; j0 < nk; j0 += KB) {
        const int            n  = nk - j0 < KB ? nk - j0 : KB;
        const void * const * ka = ahead != nullptr ? ahead + j0 : nullptr;
        if (n == KB) {
            dot_block<F16, NQ, KB>(DK, krows + j0, n, q, out + (int64_t) j0 * 8, ka);
            continue;
        }
        const void * rows[KB];
        for (int j = 0; j < KB; ++j) {
            rows[j] = krows[j0 + (j < n ? j : n - 1)];
        }
        dot_block<F16, NQ, KB>(DK, rows, n, q, out + (int64_t) j0 * 8, ka);
    }
}

// Heads of 64 in groups of four (the grouped queries of the models) take
// the blocks compiled for that width: their bounds and offsets constant.
template <bool F16, int NQ>
void dot_keys_n(int64_t DK, const void * const * krows, int nk, const float * const * q, float * out,
                const void * const * ahead) {
    if (F16 && NQ == 4 && DK == 64) {
        dot_blocks<F16, NQ>(64, krows, nk, q, out, ahead);
    } else {
        dot_blocks<F16, NQ>(DK, krows, nk, q, out, ahead);
    }
}

template <bool F16>
void dot_keys_t(int64_t DK, const void * const * krows, int nk, const float * const * q, int nq, float * out,
                const void * const * ahead) {
    switch (nq) {
        case 1: dot_keys_n<F16, 1>(DK, krows, nk, q, out, ahead); break;
        case 2: dot_keys_n<F16, 2>(DK, krows, nk, q, out, ahead); break;
        case 3: dot_keys_n<F16, 3>(DK, krows, nk, q, out, ahead); break;
        default: dot_keys_n<F16, 4>(DK, krows, nk, q, out, ahead); break;
    }
}

inline __m512 load_v(const float * v, int64_t i, __mmask16 m) {
    return _mm512_maskz_loadu_ps(m, v + i);
}

inline __m512 load_v(const dade_fp16_t * v, int64_t i, __mmask16 m) {
    return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, v + i));
}

// The rows of acc_heads, with the requests ahead (FETCH) and the rescale
// tests (RISE) compiled in only where the block has them. With PAIRS each
// row ahead is two lines, both asked for with the row of the same place.
template <int HN, int W, bool FETCH, bool RISE, bool PAIRS = false, typename T>
__attribute__((always_inline)) inline void acc_heads_rows(__m512 (&a)[HN][W], const T * const * v, const float * ms,
                                                          const float * vs, int n_rows, int64_t i, uint64_t rise_rows,
                                                          __mmask16 last, int64_t o0, int64_t o1,
                                                          const void * const * ahead, line_walk & walk) {
    for (int t = 0; t < n_rows; ++t) {
        if (FETCH && PAIRS) {
            _mm_prefetch((const char *) ahead[t], _MM_HINT_T0);
            _mm_prefetch((const char *) ahead[t] + 64, _MM_HINT_T0);
        }
        for (int64_t o = o0; FETCH && !PAIRS && o < o1; o += 64) {
            if (HN > 1) {
                walk.next(1);
            } else {
                _mm_prefetch((const char *) ahead[t] + o, _MM_HINT_T0);
            }
        }
        __m512 x[W];
#pragma GCC unroll 8
        for (int r = 0; r < W; ++r) {
            x[r] = load_v(v[t], i + 16 * r, r == W - 1 ? last : 0xFFFF);
        }
        if (RISE && ((rise_rows >> t) & 1)) {
#pragma GCC unroll 8
            for (int h = 0; h < HN; ++h) {
                const __m512 m = _mm512_set1_ps(ms[t * 8 + h]);
#pragma GCC unroll 8
                for (int r = 0; r < W; ++r) {
                    a[h][r] = _mm512_mul_ps(a[h][r], m);
                }
            }
        }
#pragma GCC unroll 8
        for (int h = 0; h < HN; ++h) {
            const __m512 w = _mm512_set1_ps(vs[t * 8 + h]);
#pragma GCC unroll 8
            for (int r = 0; r < W; ++r) {
                a[h][r] = _mm512_fmadd_ps(x[r], w, a[h][r]);
            }
        }
    }
}

// HN heads (1 to 8), W vectors of each accumulator from i on (the last one
// limited to the lanes of `last`), over all rows: each value chunk is
// widened once for all heads. Row t rescales the accumulators only where
// bit t of `rise_rows` says that some head's maximum rose there:
// multiplying by an ms of 1 would change no bit, and after the first
// positions the maximum rarely rises.
template <int HN, int W, bool PAIRS = false, typename T>
__attribute__((always_inline)) inline void acc_heads(float * const * acc, const T * const * v, const float * ms,
                                                     const float * vs, int n_rows, int64_t i, uint64_t rise_rows,
                                                     __mmask16 last, const void * const * ahead, line_walk & walk) {
    // the lines of the rows ahead that hold the same elements
    const int64_t o0 = ((int64_t) sizeof(T) * i + 63) / 64 * 64;
    const int64_t o1 = (int64_t) sizeof(T) * (i + 16 * W);
    __m512 a[HN][W];
#pragma GCC unroll 8
    for (int h = 0; h < HN; ++h) {
#pragma GCC unroll 8
        for (int r = 0; r < W; ++r) {
            a[h][r] = _mm512_maskz_loadu_ps(r == W - 1 ? last : 0xFFFF, acc[h] + i + 16 * r);
        }
    }
    const bool fetch = ahead != nullptr && (PAIRS || o0 < o1);
    if (rise_rows == 0) {
        if (fetch) {
            acc_heads_rows<HN, W, true, false, PAIRS>(a, v, ms, vs, n_rows, i, rise_rows, last, o0, o1, ahead, walk);
        } else {
            acc_heads_rows<HN, W, false, false>(a, v, ms, vs, n_rows, i, rise_rows, last, o0, o1, ahead, walk);
        }
    } else if (fetch) {
        acc_heads_rows<HN, W, true, true, PAIRS>(a, v, ms, vs, n_rows, i, rise_rows, last, o0, o1, ahead, walk);
    } else {
        acc_heads_rows<HN, W, false, true>(a, v, ms, vs, n_rows, i, rise_rows, last, o0, o1, ahead, walk);
    }
#pragma GCC unroll 8
    for (int h = 0; h < HN; ++h) {
#pragma GCC unroll 8
        for (int r = 0; r < W; ++r) {
            _mm512_mask_storeu_ps(acc[h] + i + 16 * r, r == W - 1 ? last : 0xFFFF, a[h][r]);
        }
    }
}

template <int HN, typename T>
void acc_heads_row(int64_t n, float * const * acc, const T * const * v, const float * ms, const float * vs, int n_rows,
                   uint64_t rise_rows, const void * const * ahead) {
    line_walk walk(ahead, n_rows, (int64_t) sizeof(T) * n);
    int64_t   i = 0;
    if constexpr (HN == 1) {
        // a lone head's accumulator of 128 values fits the registers: each
        // value row is read once from its first line to its last
        for (; i + 128 <= n; i += 128) {
            acc_heads<HN, 8>(acc, v, ms, vs, n_rows, i, rise_rows, 0xFFFF, ahead, walk);
        }
    }
    if constexpr (HN <= 4) {
        for (; i + 64 <= n; i += 64) {
            acc_heads<HN, 4>(acc, v, ms, vs, n_rows, i, rise_rows, 0xFFFF, ahead, walk);
        }
    } else {
        // more heads than four: 32 values of each accumulator at a time,
        // so that every value chunk is widened once for all of them
        if (n == 64 && sizeof(T) == 2) {
            // rows of two lines (the 1.1B model's): the first half asks
            // for each row ahead whole, the second half asks for nothing.
            // The same lines in the same order as the walk's line a row in
            // each half, whose tests and state spilled the loop's pointers:
            // a block of 64 positions of eight heads from the caches, the
            // value sums 4.7-5.2 ns a position against 5.1-5.4, the node
            // at 768 positions 37.3-38.5 us against 37.5-41.0
            acc_heads<HN, 2, true>(acc, v, ms, vs, n_rows, 0, rise_rows, 0xFFFF, ahead, walk);
            acc_heads<HN, 2>(acc, v, ms, vs, n_rows, 32, rise_rows, 0xFFFF, nullptr, walk);
            return;
        }
        for (; i + 32 <= n; i += 32) {
            acc_heads<HN, 2>(acc, v, ms, vs, n_rows, i, rise_rows, 0xFFFF, ahead, walk);
        }
    }
    for (; i < n; i += 16) {
        const __mmask16 last = n - i >= 16 ? 0xFFFF : (__mmask16) ((1u << (n - i)) - 1);
        acc_heads<HN, 1>(acc, v, ms, vs, n_rows, i, rise_rows, last, ahead, walk);
    }
}

template <typename T>
void acc_rows_heads_t(int64_t n, int g, float * const * acc, const T * const * v, const float * ms, const float * vs,
                      int n_rows, const void * const * ahead) {
    const __mmask8 heads = (__mmask8) ((1u << g) - 1);
    const __m256   one   = _mm256_set1_ps(1.0f);
    uint64_t       rises = 0; // bit t: some head's maximum rose at row t
    for (int t = 0; t < n_rows; ++t) {
        // a lone head's one lane: not 1, or not a number (as the vector test)
        const bool rose = g == 1 ? !(ms[t * 8] == 1.0f)
                                 : _mm256_mask_cmp_ps_mask(heads, _mm256_loadu_ps(ms + t * 8), one, _CMP_NEQ_UQ) != 0;
        rises |= (uint64_t) rose << t;
    }
    if (g > 4) {
        switch (g) {
            case 5: acc_heads_row<5>(n, acc, v, ms, vs, n_rows, rises, ahead); break;
            case 6: acc_heads_row<6>(n, acc, v, ms, vs, n_rows, rises, ahead); break;
            case 7: acc_heads_row<7>(n, acc, v, ms, vs, n_rows, rises, ahead); break;
            default: acc_heads_row<8>(n, acc, v, ms, vs, n_rows, rises, ahead); break;
        }
        return;
    }
    for (int h0 = 0; h0 < g; h0 += 4) {
        const int            hn = g - h0 < 4 ? g - h0 : 4;
        const void * const * a  = h0 == 0 ? ahead : nullptr;
        switch (hn) {
            case 1: acc_heads_row<1>(n, acc + h0, v, ms + h0, vs + h0, n_rows, rises, a); break;
            case 2: acc_heads_row<2>(n, acc + h0, v, ms + h0, vs + h0, n_rows, rises, a); break;
            case 3: acc_heads_row<3>(n, acc + h0, v, ms + h0, vs + h0, n_rows, rises, a); break;
            default: acc_heads_row<4>(n, acc + h0, v, ms + h0, vs + h0, n_rows, rises, a); break;
        }
    }
}

// exp_row's sixteen lanes. With ABOVE false the lanes' test against the
// upper end of the range is left out, for the soft-max steps alone: their
// arguments are a score less the running maximum it does not pass, or the
// maximum less a score above it, so at most 0 (NaN where both are infinite
// of one sign, or a score is NaN). The two forms store the same bits on
// every input not above hi: there `in` is the same mask with or without
// its first comparison (x <= hi holds, and a NaN fails x >= lo too), and
// the only lanes the upper end's branch changes are those above hi. The
// steps of eight heads spend two fewer instructions a pair of positions on
// it (a comparison and a mask's and), one fewer on the out-of-range turn.
template <bool ABOVE = true> inline __m512 exp16(__m512 xv) {
    namespace c = exp_consts;
    const __m512 nn = _mm512_sub_ps(_mm512_fmadd_ps(xv, _mm512_set1_ps(c::log2e), _mm512_set1_ps(c::round)),
                                    _mm512_set1_ps(c::round));
    __m512 r = _mm512_fmadd_ps(nn, _mm512_set1_ps(-c::ln2_hi), xv);
    r        = _mm512_fmadd_ps(nn, _mm512_set1_ps(-c::ln2_lo), r);
    __m512 p = _mm512_set1_ps(c::p0);
    p        = _mm512_fmadd_ps(p, r, _mm512_set1_ps(c::p1));
    p        = _mm512_fmadd_ps(p, r, _mm512_set1_ps(c::p2));
    p        = _mm512_fmadd_ps(p, r, _mm512_set1_ps(c::p3));
    p        = _mm512_fmadd_ps(p, r, _mm512_set1_ps(c::p4));
    p        = _mm512_fmadd_ps(p, r, _mm512_set1_ps(c::p5));
    const __m512 e = _mm512_add_ps(_mm512_fmadd_ps(p, _mm512_mul_ps(r, r), r), _mm512_set1_ps(1.0f));
    // e 2^n in one step: the portable form's two factors 2^(n/2) and
    // 2^(n - n/2) are exact powers of two with a normal product after the
    // first, so both round the same exact product once
    const __m512 y = _mm512_scalef_ps(e, nn);
    // out of range (+INFINITY above, 0 below) or NaN (kept as it is): rare
    // in the soft-max, so one test for the usual case
    __mmask16 in = _mm512_cmp_ps_mask(xv, _mm512_set1_ps(c::lo), _CMP_GE_OQ);
    if (ABOVE) {
        in &= _mm512_cmp_ps_mask(xv, _mm512_set1_ps(c::hi), _CMP_LE_OQ);
    }
    if (__builtin_expect(in == 0xFFFF, 1)) {
        return y;
    }
    __m512 out = y;
    if (ABOVE) {
        out = _mm512_mask_mov_ps(out, _mm512_cmp_ps_mask(xv, _mm512_set1_ps(c::hi), _CMP_GT_OQ),
                                 _mm512_set1_ps(INFINITY));
    }
    out = _mm512_mask_mov_ps(out, _mm512_cmp_ps_mask(xv, _mm512_set1_ps(c::lo), _CMP_LT_OQ), _mm512_setzero_ps());
    return _mm512_mask_mov_ps(out, _mm512_cmp_ps_mask(xv, xv, _CMP_UNORD_Q), xv);
}

} // namespace

void exp_row(int64_t n, const float * x, float * y) {
    for (int64_t i = 0; i < n; i += 16) {
        const __mmask16 m = n - i >= 16 ? 0xFFFF : (__mmask16) ((1u << (n - i)) - 1);
        _mm512_mask_storeu_ps(y + i, m, exp16(_mm512_maskz_loadu_ps(m, x + i)));
    }
}

namespace {

// Four heads or fewer (grouped queries of four heads per key head): the
// steps in 4-lane vectors, the exponentials of four positions per 16-lane
// vector.
void online_steps_heads4(int n, int g, const float * s, float * M, float * S, float * ms, float * vs) {
    alignas(64) float arg[MAX_STEPS * 4], e[MAX_STEPS * 4];
    __mmask8          grew[MAX_STEPS];
    const __mmask8    heads = (__mmask8) ((1u << g) - 1);
    __m128            m     = _mm_maskz_loadu_ps(heads, M);
    for (int t = 0; t < n; ++t) {
        const __m128 st = _mm_loadu_ps(s + t * 8);
        grew[t]         = _mm_cmp_ps_mask(st, m, _CMP_GT_OQ);
        _mm_store_ps(arg + t * 4, _mm_mask_blend_ps(grew[t], _mm_sub_ps(st, m), _mm_sub_ps(m, st)));
        // st where it is above m, else m (NaN in st included): the
        // instruction's own rule, one step on the chain from position to
        // position instead of a comparison and a blend
        m = _mm_max_ps(st, m);
    }
    for (int t = 0; t < n; t += 4) {
        const __mmask16 k = n - t >= 4 ? 0xFFFF : (__mmask16) ((1u << (4 * (n - t))) - 1);
        _mm512_mask_store_ps(e + t * 4, k, exp16<false>(_mm512_maskz_load_ps(k, arg + t * 4)));
    }
    const __m128 one = _mm_set1_ps(1.0f);
    __m128       sum = _mm_maskz_loadu_ps(heads, S);
    for (int t = 0; t < n; ++t) {
        const __m128 et = _mm_load_ps(e + t * 4);
        const __m128 mt = _mm_mask_blend_ps(grew[t], one, et);
        const __m128 vt = _mm_mask_blend_ps(grew[t], et, one);
        sum             = _mm_fmadd_ps(sum, mt, vt);
        _mm_storeu_ps(ms + t * 8, mt);
        _mm_storeu_ps(vs + t * 8, vt);
    }
    _mm_mask_storeu_ps(M, heads, m);
    _mm_mask_storeu_ps(S, heads, sum);
}

// A lone head: the same steps as online_steps_heads4 in lane 0, one
// position at a time, with the exponentials of sixteen positions per
// vector. Each value goes through the same operations (the running maximum
// by the vector maximum's rule, the sum by one fused multiply-add).
void online_steps_one(int n, const float * s, float * M, float * S, float * ms, float * vs) {
    alignas(64) float arg[MAX_STEPS], e[MAX_STEPS];
    uint64_t          grew = 0;
    float             m    = M[0];
    for (int t = 0; t < n; ++t) {
        const float st = s[t * 8];
        const bool  up = st > m;
        arg[t]         = up ? m - st : st - m;
        grew |= (uint64_t) up << t;
        m = up ? st : m;
    }
    for (int t = 0; t < n; t += 16) {
        const __mmask16 k = n - t >= 16 ? 0xFFFF : (__mmask16) ((1u << (n - t)) - 1);
        _mm512_mask_store_ps(e + t, k, exp16<false>(_mm512_maskz_load_ps(k, arg + t)));
    }
    __m128 sum = _mm_set_ss(S[0]);
    for (int t = 0; t < n; ++t) {
        const bool  up = (grew >> t) & 1;
        const float mt = up ? e[t] : 1.0f;
        const float vt = up ? 1.0f : e[t];
        sum            = _mm_fmadd_ss(sum, _mm_set_ss(mt), _mm_set_ss(vt));
        ms[t * 8]      = mt;
        vs[t * 8]      = vt;
    }
    M[0] = m;
    S[0] = _mm_cvtss_f32(sum);
}

// The steps of five to eight heads at positions t and t + 1 (st: their
// scores, lanes 8 j + h; without `two` position t alone) against the
// running maximum m and sum `sum`, ms and vs written at ms + t * 8: the
// two positions' operations side by side in sixteen lanes where they are
// the same, position t + 1 compared with and subtracted from the maximum
// after position t, and the sum's chain one fused multiply-add a position.
inline void steps_pair(__m512 st, bool two, __m256 & m, __m256 & sum, float * ms, float * vs) {
    const __m512    one = _mm512_set1_ps(1.0f);
    // st where it is above m, else m (NaN in st included): the
    // instruction's own rule, one step on the chain from position to
    // position instead of a comparison and a blend
    const __m256    m1  = _mm256_max_ps(_mm512_castps512_ps256(st), m);
    const __m512    mm  = _mm512_insertf32x8(_mm512_castps256_ps512(m), m1, 1);
    const __mmask16 up  = _mm512_cmp_ps_mask(st, mm, _CMP_GT_OQ);
    const __m512    e   = exp16<false>(_mm512_mask_blend_ps(up, _mm512_sub_ps(st, mm), _mm512_sub_ps(mm, st)));
    const __m512    mt  = _mm512_mask_blend_ps(up, one, e);
    const __m512    vt  = _mm512_mask_blend_ps(up, e, one);
    sum                 = _mm256_fmadd_ps(sum, _mm512_castps512_ps256(mt), _mm512_castps512_ps256(vt));
    if (two) {
        _mm512_storeu_ps(ms, mt);
        _mm512_storeu_ps(vs, vt);
        sum = _mm256_fmadd_ps(sum, _mm512_extractf32x8_ps(mt, 1), _mm512_extractf32x8_ps(vt, 1));
        m   = _mm256_max_ps(_mm512_extractf32x8_ps(st, 1), m1);
    } else {
        _mm256_storeu_ps(ms, _mm512_castps512_ps256(mt));
        _mm256_storeu_ps(vs, _mm512_castps512_ps256(vt));
        m = m1;
    }
}

} // namespace

void online_steps_heads(int n, int g, const float * s, float * M, float * S, float * ms, float * vs) {
    if (g == 1) {
        online_steps_one(n, s, M, S, ms, vs);
        return;
    }
    if (g <= 4) {
        online_steps_heads4(n, g, s, M, S, ms, vs);
        return;
    }
    // two positions a turn, from the scores to the sums: the exponentials
    // of a turn (one 16-lane vector) need only the running maximum, so
    // they go on while the sum's chain of multiply-adds, one step per
    // position, waits on the turn before; in three passes (maxima, then
    // exponentials, then sums) that chain ran alone
    const __mmask8 heads = (__mmask8) ((1u << g) - 1);
    __m256         m     = _mm256_maskz_loadu_ps(heads, M);
    __m256         sum   = _mm256_maskz_loadu_ps(heads, S);
    for (int t = 0; t < n; t += 2) {
        const bool two = t + 1 < n;
        steps_pair(_mm512_maskz_loadu_ps(two ? 0xFFFF : 0x00FF, s + t * 8), two, m, sum, ms + t * 8, vs + t * 8);
    }
    _mm256_mask_storeu_ps(M, heads, m);
    _mm256_mask_storeu_ps(S, heads, sum);
}

void online_steps_scores(int n, int g, const float * dot, float scale, const float * mask, float * M, float * S,
                         float * ms, float * vs) {
    const __m512 vsc = _mm512_set1_ps(scale);
    // the scores of positions t and t + 1 (without `two` t alone)
    const auto scores = [&](int t, bool two) {
        __m512 mv = _mm512_setzero_ps();
        if (mask != nullptr) {
            mv = _mm512_insertf32x8(_mm512_set1_ps(mask[t]), _mm256_set1_ps(two ? mask[t + 1] : 0.0f), 1);
        }
        return _mm512_add_ps(_mm512_mul_ps(_mm512_maskz_loadu_ps(two ? 0xFFFF : 0x00FF, dot + t * 8), vsc), mv);
    };
    if (g > 4) {
        const __mmask8 heads = (__mmask8) ((1u << g) - 1);
        __m256         m     = _mm256_maskz_loadu_ps(heads, M);
        __m256         sum   = _mm256_maskz_loadu_ps(heads, S);
        for (int t = 0; t < n; t += 2) {
            const bool two = t + 1 < n;
            steps_pair(scores(t, two), two, m, sum, ms + t * 8, vs + t * 8);
        }
        _mm256_mask_storeu_ps(M, heads, m);
        _mm256_mask_storeu_ps(S, heads, sum);
        return;
    }
    alignas(64) float sc[MAX_STEPS * 8];
    for (int t = 0; t < n; t += 2) {
        const bool two = t + 1 < n;
        _mm512_mask_storeu_ps(sc + t * 8, two ? 0xFFFF : 0x00FF, scores(t, two));
    }
    online_steps_heads(n, g, sc, M, S, ms, vs);
}

void dot_keys(int64_t DK, const void * const * krows, int nk, bool k_f16, const float * const * q, int nq,
              float * out, const void * const * ahead) {
    if (k_f16) {
        dot_keys_t<true>(DK, krows, nk, q, nq, out, ahead);
    } else {
        dot_keys_t<false>(DK, krows, nk, q, nq, out, ahead);
    }
}

void acc_rows_heads(int64_t n, int g, float * const * acc, const float * const * v, const float * ms,
                    const float * vs, int n_rows, const void * const * ahead) {
    acc_rows_heads_t(n, g, acc, v, ms, vs, n_rows, ahead);
}

void acc_rows_heads_f16(int64_t n, int g, float * const * acc, const dade_fp16_t * const * v, const float * ms,
                        const float * vs, int n_rows, const void * const * ahead) {
    acc_rows_heads_t(n, g, acc, v, ms, vs, n_rows, ahead);
}

namespace {

// The products of eight heads with keys k0 and k1, head h's with key j in
// lane 8 j + h: dot_block's accumulators (each f16 chunk widened once for
// all eight heads, not once per four), reduced sixteen at once. Accumulator
// 4 (h % 4) + 2 j + h / 4 is the one reduce() puts in that lane.
__attribute__((always_inline)) inline __m512 dots8x2(int64_t DK, const void * k0, const void * k1,
                                                     const float * const * q) {
    __m512 acc[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        acc[i] = _mm512_setzero_ps();
    }
#pragma GCC unroll 8
    for (int64_t d = 0; d < DK; d += 16) {
        const __m512 x0 = load_k16<true>(k0, d);
        const __m512 x1 = load_k16<true>(k1, d);
#pragma GCC unroll 8
        for (int h = 0; h < 8; ++h) {
            __m512 qv = _mm512_loadu_ps(q[h] + d);
            // one load for both keys: gcc folds it into each multiply-add
            // otherwise, and the doubled loads cost more than the products
            __asm__("" : "+v"(qv));
            const int    i  = 4 * (h % 4) + h / 4;
            acc[i]          = _mm512_fmadd_ps(x0, qv, acc[i]);
            acc[i + 2]      = _mm512_fmadd_ps(x1, qv, acc[i + 2]);
        }
    }
    return reduce<16>(acc);
}

// Heads of 64: the products of four of the eight heads with keys k0 and
// k1, the first three levels of dots8x2's sums over their eight
// accumulators (HALF 0: heads 0, 1, 4 and 5, accumulators 0 to 7; HALF 1:
// heads 2, 3, 6 and 7, accumulators 8 to 15), each accumulator's chunks in
// dots8x2's order. The four heads' query rows stay in sixteen registers for
// the whole block, where dots8x2 loads a query chunk for every two
// multiply-adds. HALF 0 widens the two keys from f16 and leaves them at kw
// (128 floats), HALF 1 reads them there: a widening costs about 0.6 of a
// cycle beside the multiply-adds (the two passes with the keys read as f32,
// eight widenings a position fewer, 22 cycles a position against 27), and
// widening every key once, not once per pass, took the block of eight heads
// over 64 positions from the first-level cache from 56.8 to 55.5 cycles a
// position (medians of 12 alternating runs).
template <int HALF>
__attribute__((always_inline)) inline __m512 dots4x2_w(const __m512 (&qv)[4][4], const void * k0, const void * k1,
                                                       float * kw) {
    __m512 acc[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        acc[i] = _mm512_setzero_ps();
    }
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
        __m512 x0, x1;
        if (HALF == 0) {
            x0 = load_k16<true>(k0, 16 * c);
            x1 = load_k16<true>(k1, 16 * c);
            _mm512_store_ps(kw + 32 * c, x0);
            _mm512_store_ps(kw + 32 * c + 16, x1);
        } else {
            x0 = _mm512_load_ps(kw + 32 * c);
            x1 = _mm512_load_ps(kw + 32 * c + 16);
        }
#pragma GCC unroll 4
        for (int hh = 0; hh < 4; ++hh) {
            const int h = 2 * HALF + hh % 2 + 4 * (hh / 2);
            const int i = 4 * (h % 4) + h / 4 - 8 * HALF;
            acc[i]      = _mm512_fmadd_ps(x0, qv[hh][c], acc[i]);
            acc[i + 2]  = _mm512_fmadd_ps(x1, qv[hh][c], acc[i + 2]);
        }
    }
    return reduce_w8(acc);
}

// The query rows of dots4x2_w's four heads.
template <int HALF> inline void load_q4x4(__m512 (&qv)[4][4], const float * const * q) {
#pragma GCC unroll 4
    for (int hh = 0; hh < 4; ++hh) {
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) {
            qv[hh][c] = _mm512_loadu_ps(q[2 * HALF + hh % 2 + 4 * (hh / 2)] + 16 * c);
        }
    }
}

// group_steps for heads of 64 (the 1.1B model's): the block's products in
// two passes of four heads, the first keeping each pair's sums of its four
// heads three levels up, the second finishing them with its own into the
// scores (dots8x2's operations in its order), with the steps of the pair
// LAG positions back in each of its turns. In a pass of their own after
// the products the steps' chains of maxima and sums ran with nothing
// beside them; taken in the turn of their own pair they waited on its
// products (see group_steps). Here their exponentials fill the products'
// turns: products and steps of a block of 32 positions from the
// first-level cache 241 ns against 254 (one pass of eight heads with the
// steps beside it: 258, the registers they need pushing the query chunks
// out). The steps stay in the order of the positions.
void group_steps64(const x86::group_block & b, float * ms, float * vs) {
    const float * q[8];
    for (int h = 0; h < 8; ++h) {
        q[h] = b.q[std::min(h, b.g - 1)]; // lanes past the last head: numbers, dropped
    }
    alignas(64) float w0[MAX_STEPS * 8 + 16]; // a pair's first half sums at 8 t
    alignas(64) float sc[MAX_STEPS * 8 + 16];
    alignas(64) float kw[MAX_STEPS * 64];     // a pair's two keys widened, at 64 t
    {
        __m512 qv[4][4];
        load_q4x4<0>(qv, q);
        for (int t = 0; t < b.n; t += 2) {
            const bool two = t + 1 < b.n;
            if (b.k_ahead != nullptr) {
                // rows of two lines: the turn's two rows whole
                _mm_prefetch((const char *) b.k_ahead[t], _MM_HINT_T0);
                _mm_prefetch((const char *) b.k_ahead[t] + 64, _MM_HINT_T0);
                if (two) {
                    _mm_prefetch((const char *) b.k_ahead[t + 1], _MM_HINT_T0);
                    _mm_prefetch((const char *) b.k_ahead[t + 1] + 64, _MM_HINT_T0);
                }
            }
            _mm512_store_ps(w0 + t * 8, dots4x2_w<0>(qv, b.k[t], b.k[two ? t + 1 : t], kw + t * 64));
        }
    }
    const __mmask8 heads = (__mmask8) ((1u << b.g) - 1);
    __m256         m     = _mm256_maskz_loadu_ps(heads, b.M);
    __m256         sum   = _mm256_maskz_loadu_ps(heads, b.S);
    constexpr int  LAG   = 8;
    int            ts    = 0; // the first position whose steps are not taken
    {
        __m512 qv[4][4];
        load_q4x4<1>(qv, q);
        const __m512 scale = _mm512_set1_ps(b.scale);
        for (int t = 0; t < b.n; t += 2) {
            const bool   two = t + 1 < b.n;
            const __m512 r   = reduce_last(_mm512_load_ps(w0 + t * 8), dots4x2_w<1>(qv, nullptr, nullptr, kw + t * 64));
            __m512       mv  = _mm512_setzero_ps();
            if (b.mask != nullptr) {
                mv = _mm512_insertf32x8(_mm512_set1_ps(b.mask[t]), _mm256_set1_ps(two ? b.mask[t + 1] : 0.0f), 1);
            }
            _mm512_store_ps(sc + t * 8, _mm512_add_ps(_mm512_mul_ps(r, scale), mv));
            if (t - ts >= LAG) {
                // positions ts and ts + 1 < t: both in the block
                steps_pair(_mm512_load_ps(sc + ts * 8), true, m, sum, ms + ts * 8, vs + ts * 8);
                ts += 2;
            }
        }
    }
    for (; ts < b.n; ts += 2) {
        steps_pair(_mm512_load_ps(sc + ts * 8), ts + 1 < b.n, m, sum, ms + ts * 8, vs + ts * 8);
    }
    _mm256_mask_storeu_ps(b.M, heads, m);
    _mm256_mask_storeu_ps(b.S, heads, sum);
}

// A pair of positions a turn from the keys to the soft-max steps: the
// products, the scores (dot * scale, then + the mask's value, as the walk
// forms them), then online_steps_heads' turn of two positions. The
// exponentials of a turn and the next turn's products go on while the
// sum's chain waits on the turn before.
void group_steps(const x86::group_block & b, float * ms, float * vs) {
    const float *  q[8];
    for (int h = 0; h < 8; ++h) {
        q[h] = b.q[std::min(h, b.g - 1)]; // lanes past the last head: numbers, dropped
    }
    const __mmask8 heads = (__mmask8) ((1u << b.g) - 1);
    const __m512   scale = _mm512_set1_ps(b.scale);
    __m256         m     = _mm256_maskz_loadu_ps(heads, b.M);
    __m256         sum   = _mm256_maskz_loadu_ps(heads, b.S);
    // the rows ahead, a turn's share of their lines each turn
    const int64_t  kbytes = b.DK * (int64_t) sizeof(dade_fp16_t);
    line_walk      walk(b.k_ahead, b.n, kbytes);
    const int      turns = (b.n + 1) / 2;
    const int      per   = (int) (((kbytes + 63) / 64 * b.n + turns - 1) / turns);
    // the scores of the block first, then the steps: from one pair's
    // products through its exponentials to the sums is a long chain, and
    // one pass with both held the next pairs' products back behind it
    alignas(64) float sc[MAX_STEPS * 8 + 16];
    for (int t = 0; t < b.n; t += 2) {
        const bool two = t + 1 < b.n;
        if (b.k_ahead != nullptr) {
            walk.next(per);
        }
        const __m512 r  = dots8x2(b.DK, b.k[t], b.k[two ? t + 1 : t], q);
        __m512       mv = _mm512_setzero_ps();
        if (b.mask != nullptr) {
            mv = _mm512_insertf32x8(_mm512_set1_ps(b.mask[t]), _mm256_set1_ps(two ? b.mask[t + 1] : 0.0f), 1);
        }
        _mm512_store_ps(sc + t * 8, _mm512_add_ps(_mm512_mul_ps(r, scale), mv));
    }
    for (int t = 0; t < b.n; t += 2) {
        steps_pair(_mm512_load_ps(sc + t * 8), t + 1 < b.n, m, sum, ms + t * 8, vs + t * 8);
    }
    if (b.k_ahead != nullptr) {
        walk.next(1 << 30); // what the turns left
    }
    _mm256_mask_storeu_ps(b.M, heads, m);
    _mm256_mask_storeu_ps(b.S, heads, sum);
}

} // namespace

void group_heads_block(const x86::group_block & b) {
    alignas(64) float ms[MAX_STEPS * 8], vs[MAX_STEPS * 8];
    // heads of 64, the 1.1B model's, with the products' bounds constant
    (b.DK == 64 ? group_steps64 : group_steps)(b, ms, vs);
    acc_rows_heads_t(b.DV, b.g, b.acc, b.v, ms, vs, b.n, b.v_ahead);
}

void load_keys_t(float * KT, const void * const * rows, int64_t DK, bool f16) {
    const int64_t DK16 = DK - DK % 16;
    for (int jb = 0; jb < 64; jb += 16) {
        for (int64_t d = 0; d < DK16; d += 16) {
            __m512 r[16];
#pragma GCC unroll 16
            for (int i = 0; i < 16; ++i) {
                const void * row = rows[jb + i];
                if (row == NULL) {
                    r[i] = _mm512_setzero_ps();
                } else if (f16) {
                    r[i] = _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *) ((const dade_fp16_t *) row + d)));
                } else {
                    r[i] = _mm512_loadu_ps((const float *) row + d);
                }
            }
            // the transpose moves words: the floats' bits as they are
            __m512i w[16];
#pragma GCC unroll 16
            for (int i = 0; i < 16; ++i) {
                w[i] = _mm512_castps_si512(r[i]);
            }
            x86_avx512::transpose16(w);
#pragma GCC unroll 16
            for (int i = 0; i < 16; ++i) {
                _mm512_storeu_si512(KT + (d + i) * 64 + jb, w[i]);
            }
        }
        for (int64_t d = DK16; d < DK; ++d) {
            for (int i = 0; i < 16; ++i) {
                const void * row = rows[jb + i];
                float        x   = 0.0f;
                if (row != NULL) {
                    x = f16 ? _cvtsh_ss(((const dade_fp16_t *) row)[d]) : ((const float *) row)[d];
                }
                KT[d * 64 + jb + i] = x;
            }
        }
    }
}

void simd_gemm_rows(float * const * C, const float * const * A, const float * B, int K, int N, int M,
                    bool from_zero) {
    // in tiles of six rows; the rows left over run together, as in the
    // AVX2 form
    using namespace dade::cpu::x86_avx512;
    for (int i = 0; i < M; i += FMA_TILE_ROWS) {
        const int rows = M - i < FMA_TILE_ROWS ? M - i : FMA_TILE_ROWS;
        fma_rows(rows, C + i, A + i, (const char *) B, (size_t) N * sizeof(float), K, N, from_zero);
    }
}

namespace {

// The largest of a row's 64 floats (NaN ignored) in the eight-lane form's
// order: each lane's running maximum over the row's eight chunks in turn,
// then the lanes folded as max_f32 folds them.
inline float max64(const __m512 x[4]) {
    __m256 m = _mm256_set1_ps(-INFINITY);
#pragma GCC unroll 4
    for (int v = 0; v < 4; ++v) {
        m = _mm256_max_ps(_mm512_castps512_ps256(x[v]), m);
        m = _mm256_max_ps(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x[v]), 1)), m);
    }
    return dade::cpu::x86::fold_max(m);
}

// The half sums of eight vectors e[i][w] (four rows i, two vectors w of
// each) as halves_sums forms each, every addition with the same operands
// in the same order, but eight vectors to a shuffle: lane 4k + i holds row
// i's k-th half (e[i][0]'s low and high half, then e[i][1]'s).
inline __m512 halves_sums4(const __m512 e[4][2]) {
    // the pairs l_j + l_(j+4): for each row, its four halves as quads
    __m512 p[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        p[i] = _mm512_add_ps(_mm512_shuffle_f32x4(e[i][0], e[i][1], _MM_SHUFFLE(2, 0, 2, 0)),
                             _mm512_shuffle_f32x4(e[i][0], e[i][1], _MM_SHUFFLE(3, 1, 3, 1)));
    }
    // (l0 + l4) + (l2 + l6) and (l1 + l5) + (l3 + l7): rows 0 and 1, 2 and 3
    const __m512 q01 = _mm512_add_ps(_mm512_shuffle_ps(p[0], p[1], _MM_SHUFFLE(1, 0, 1, 0)),
                                     _mm512_shuffle_ps(p[0], p[1], _MM_SHUFFLE(3, 2, 3, 2)));
    const __m512 q23 = _mm512_add_ps(_mm512_shuffle_ps(p[2], p[3], _MM_SHUFFLE(1, 0, 1, 0)),
                                     _mm512_shuffle_ps(p[2], p[3], _MM_SHUFFLE(3, 2, 3, 2)));
    // the two sums added: each quad k holds the four rows' k-th half
    return _mm512_add_ps(_mm512_shuffle_ps(q01, q23, _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm512_shuffle_ps(q01, q23, _MM_SHUFFLE(3, 1, 3, 1)));
}

} // namespace

void block_steps(int rows, float * S, float scale, float * M, float * L, float * const * acc, int64_t n,
                 bool * flagged, const float * mask, uint64_t dead) {
    // rows in groups of four, their scaled scores in registers from the
    // product's result to the exponentials, and the four rows' sums (each a
    // chain of double additions) side by side
    constexpr int G  = 4; // halves_sums4 takes four rows
    const __m512  vs = _mm512_set1_ps(scale);
    const __m512  closed = _mm512_set1_ps(-INFINITY);
    // by vector of a row, its columns closed to every row
    const __mmask16 gone[4] = { (__mmask16) dead, (__mmask16) (dead >> 16), (__mmask16) (dead >> 32),
                                (__mmask16) (dead >> 48) };
    for (int t0 = 0; t0 < rows; t0 += G) {
        const int g = rows - t0 < G ? rows - t0 : G;
        __m512    x[G][4];
        __m512    top[G];
        bool      open[G];
#pragma GCC unroll 4
        for (int i = 0; i < G; ++i) {
            // a row past the last or flagged still goes through the
            // exponentials, on zeros, and its results are dropped
            open[i] = false;
            top[i]  = _mm512_setzero_ps();
            if (i >= g) {
                x[i][0] = x[i][1] = x[i][2] = x[i][3] = _mm512_setzero_ps();
                continue;
            }
            const int t = t0 + i;
            float *   s = S + (int64_t) t * 64;
#pragma GCC unroll 4
            for (int v = 0; v < 4; ++v) {
                x[i][v] = _mm512_mul_ps(_mm512_loadu_ps(s + 16 * v), vs);
            }
            // fix_scores on the scaled row: a dead column, or one the mask
            // closes, is -INFINITY, any other takes its mask value added
            if (mask != NULL) {
                const float * m = mask + (int64_t) (t % 64) * 64;
#pragma GCC unroll 4
                for (int v = 0; v < 4; ++v) {
                    const __m512    mv   = _mm512_loadu_ps(m + 16 * v);
                    const __mmask16 shut = _mm512_cmp_ps_mask(mv, closed, _CMP_EQ_OQ) | gone[v];
                    x[i][v]              = _mm512_mask_mov_ps(_mm512_add_ps(x[i][v], mv), shut, closed);
                }
            } else if (dead != 0) {
#pragma GCC unroll 4
                for (int v = 0; v < 4; ++v) {
                    x[i][v] = _mm512_mask_mov_ps(x[i][v], gone[v], closed);
                }
            }
            const float mx = max64(x[i]);
            flagged[t]     = mx == -INFINITY;
            if (flagged[t]) {
                // the caller clears the row before the value product
                x[i][0] = x[i][1] = x[i][2] = x[i][3] = _mm512_setzero_ps();
                continue;
            }
            const float Mnew = fmaxf(M[t], mx);
            if (Mnew > M[t]) {
                const float  ms = expf(M[t] - Mnew);
                const __m512 vm = _mm512_set1_ps(ms);
                float *      o  = acc[t];
                int64_t      j  = 0;
                for (; j + 16 <= n; j += 16) {
                    _mm512_storeu_ps(o + j, _mm512_mul_ps(_mm512_loadu_ps(o + j), vm));
                }
                if (j < n) {
                    const __mmask16 k = (__mmask16) ((1u << (n - j)) - 1u);
                    _mm512_mask_storeu_ps(o + j, k, _mm512_mul_ps(_mm512_maskz_loadu_ps(k, o + j), vm));
                }
                L[t] = L[t] * ms;
            }
            M[t]    = Mnew;
            top[i]  = _mm512_set1_ps(Mnew);
            open[i] = true;
        }
        // the four rows' exponentials, two vectors of each at a time: their
        // sixteen half sums in one vector, row by row within each step, so
        // that the rows' sums take their eight steps as lanes of one vector
        __m256d sum = _mm256_setzero_pd();
#pragma GCC unroll 2
        for (int v = 0; v < 4; v += 2) {
            __m512 e[G][2];
#pragma GCC unroll 4
            for (int i = 0; i < G; ++i) {
#pragma GCC unroll 2
                for (int w = 0; w < 2; ++w) {
                    e[i][w] = dade::cpu::x86::expf16(_mm512_sub_ps(x[i][v + w], top[i]));
                    if (open[i]) {
                        _mm512_storeu_ps(S + (int64_t) (t0 + i) * 64 + 16 * (v + w), e[i][w]);
                    }
                }
            }
            const __m512 h = halves_sums4(e);
            sum            = _mm256_add_pd(sum, _mm256_cvtps_pd(_mm512_extractf32x4_ps(h, 0)));
            sum            = _mm256_add_pd(sum, _mm256_cvtps_pd(_mm512_extractf32x4_ps(h, 1)));
            sum            = _mm256_add_pd(sum, _mm256_cvtps_pd(_mm512_extractf32x4_ps(h, 2)));
            sum            = _mm256_add_pd(sum, _mm256_cvtps_pd(_mm512_extractf32x4_ps(h, 3)));
        }
        double sums[G];
        _mm256_storeu_pd(sums, sum);
#pragma GCC unroll 4
        for (int i = 0; i < G; ++i) {
            if (open[i]) {
                L[t0 + i] = (float) ((double) L[t0 + i] + sums[i]);
            }
        }
    }
}

namespace {

// Row x (n floats) scaled by s in place, and its max_f32 in *max: each lane
// of that routine's 8-lane chain keeps the first of its largest elements
// (NaN passed over), which four chains over the row's parts, taken by value,
// give too, unless a lane's parts hold largest values that are equal with
// different bits (+0 and -0): the one chain's order then decides, and it
// runs again.
inline void scale_max_row(int64_t n, float * x, float s, float * max) {
    const __m512 vs   = _mm512_set1_ps(s);
    const __m512 ninf = _mm512_set1_ps(-INFINITY);
    __m512       m[4] = { ninf, ninf, ninf, ninf };
    int64_t      i    = 0;
    for (; i + 64 <= n; i += 64) {
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) {
            const __m512 y = _mm512_mul_ps(_mm512_loadu_ps(x + i + 16 * v), vs);
            _mm512_storeu_ps(x + i + 16 * v, y);
            m[v] = _mm512_max_ps(y, m[v]);
        }
    }
    for (; i + 16 <= n; i += 16) {
        const __m512 y = _mm512_mul_ps(_mm512_loadu_ps(x + i), vs);
        _mm512_storeu_ps(x + i, y);
        m[0] = _mm512_max_ps(y, m[0]);
    }
    if (i + 8 <= n) {
        const __mmask16 k = 0x00FF;
        const __m512    y = _mm512_mul_ps(_mm512_maskz_loadu_ps(k, x + i), vs);
        _mm512_mask_storeu_ps(x + i, k, y);
        m[1] = _mm512_mask_max_ps(m[1], k, y, m[1]);
        i += 8;
    }
    for (int64_t j = i; j < n; ++j) {
        x[j] = x[j] * s;
    }
    const __m512 c   = _mm512_max_ps(_mm512_max_ps(m[0], m[1]), _mm512_max_ps(m[2], m[3]));
    const __m256 top = _mm256_max_ps(_mm512_castps512_ps256(c),
                                     _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(c), 1)));
    const __m512 t2  = _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(top)),
                                                           _mm256_castps_pd(top), 1));
    __mmask16 tied = 0;
#pragma GCC unroll 4
    for (int v = 0; v < 4; ++v) {
        tied |= _mm512_cmp_ps_mask(m[v], t2, _CMP_EQ_OQ) &
                _mm512_cmpneq_epi32_mask(_mm512_castps_si512(m[v]), _mm512_castps_si512(t2));
    }
    if (tied != 0) {
        // the scaled row is in place: the chain itself over it
        *max = dade::cpu::attn::avx2::max_f32(n, x);
        return;
    }
    float r = dade::cpu::x86::fold_max(top);
    for (; i < n; ++i) {
        r = x[i] > r ? x[i] : r;
    }
    *max = r;
}

} // namespace

void soft_max_rows4(float * const * rows, int64_t n, float scale, double * sums) {
    constexpr int G = 4; // halves_sums4 takes four rows
    __m512        top[G];
    float         mx[G];
#pragma GCC unroll 4
    for (int r = 0; r < G; ++r) {
        scale_max_row(n, rows[r], scale, &mx[r]);
        top[r] = _mm512_set1_ps(mx[r]);
    }
    // two vectors of each row at a time (then one, then a half), their half
    // sums in one vector, so that the four rows' sums, each a chain of
    // double additions in dade_vec_soft_max_f32's order, go side by side
    __m256d  sum = _mm256_setzero_pd();
    int64_t  i   = 0;
    auto     add = [&](const __m512 e[G][2], int halves) {
        const __m512 h = halves_sums4(e);
        sum            = _mm256_add_pd(sum, _mm256_cvtps_pd(_mm512_extractf32x4_ps(h, 0)));
        if (halves > 1) {
            sum = _mm256_add_pd(sum, _mm256_cvtps_pd(_mm512_extractf32x4_ps(h, 1)));
        }
        if (halves > 2) {
            sum = _mm256_add_pd(sum, _mm256_cvtps_pd(_mm512_extractf32x4_ps(h, 2)));
            sum = _mm256_add_pd(sum, _mm256_cvtps_pd(_mm512_extractf32x4_ps(h, 3)));
        }
    };
    for (; i + 32 <= n; i += 32) {
        __m512 e[G][2];
#pragma GCC unroll 4
        for (int r = 0; r < G; ++r) {
#pragma GCC unroll 2
            for (int w = 0; w < 2; ++w) {
                e[r][w] = dade::cpu::x86::expf16(_mm512_sub_ps(_mm512_loadu_ps(rows[r] + i + 16 * w), top[r]));
                _mm512_storeu_ps(rows[r] + i + 16 * w, e[r][w]);
            }
        }
        add(e, 4);
    }
    // then one vector (both halves), then the low half of one
    for (int halves = 2; halves >= 1; --halves) {
        if (i + 8 * halves > n) {
            continue;
        }
        const __mmask16 k = halves == 2 ? (__mmask16) 0xFFFF : (__mmask16) 0x00FF;
        __m512          e[G][2];
#pragma GCC unroll 4
        for (int r = 0; r < G; ++r) {
            e[r][0] = dade::cpu::x86::expf16(_mm512_sub_ps(_mm512_maskz_loadu_ps(k, rows[r] + i), top[r]));
            e[r][1] = _mm512_setzero_ps();
            _mm512_mask_storeu_ps(rows[r] + i, k, e[r][0]);
        }
        add(e, halves);
        i += 8 * halves;
    }
    _mm256_storeu_pd(sums, sum);
    for (int r = 0; r < G; ++r) {
        for (int64_t j = i; j < n; ++j) {
            const float v = expf(rows[r][j] - mx[r]);
            rows[r][j]    = v;
            sums[r] += (double) v;
        }
    }
}

namespace {

// Lone heads side by side: each position's key and value rows of every
// head are one run of bytes in the cache row, so the block reads whole
// cache rows where a walk head by head reads a 128-byte piece of each.
// The arithmetic of a head is its walk's: the products in tiles of four
// heads by four positions (the accumulators of dot_block, reduced sixteen
// at once), the soft-max steps with one lane a head (online_steps_heads'
// operations), the value sums four heads at a time (acc_heads').
//
// Heads of 64 (GPT-2's) whose rows of a position lie one after the other
// take the forms compiled for that width and stride (DC = 64): every
// offset a constant, so that a tile's sixteen key rows are four position
// rows in registers and the rest displacements, where the general form
// kept sixteen row pointers, spilled them and reloaded one for each chunk.

// Products of heads [h0, h0 + 4) by positions [t0, t0 + 4) (past the last
// head or position, the last one again) into s[t * 16 + h].
template <bool F16, int64_t DC>
__attribute__((always_inline)) inline void lone_dots(const lone_block & b, int h0, int t0, float * s) {
    const int64_t DK = DC > 0 ? DC : b.DK;
    const size_t  hk = DC > 0 ? (size_t) DC * (F16 ? 2 : 4) : b.hk;
    const char *  kr[4]; // the tile's position rows at head h0
    size_t        off[4]; // the tile's heads from head h0
    const float * q[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const int h = std::min(h0 + i, b.H - 1);
        q[i]        = b.q[h];
        off[i]      = (size_t) (h - h0) * hk;
        kr[i]       = b.k[std::min(t0 + i, b.n - 1)] + (size_t) h0 * hk;
    }
    __m512 acc[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        acc[i] = _mm512_setzero_ps();
    }
#pragma GCC unroll 8
    for (int64_t d = 0; d < DK; d += 16) {
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            const __m512 qv = _mm512_loadu_ps(q[i] + d);
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) {
                // head i, position j: lane 4 j + i of the reduction
                acc[4 * i + j] = _mm512_fmadd_ps(load_k16<F16>(kr[j] + off[i], d), qv, acc[4 * i + j]);
            }
        }
    }
    const __m512 r = reduce<16>(acc);
    _mm_storeu_ps(s + (t0 + 0) * 16 + h0, _mm512_extractf32x4_ps(r, 0));
    _mm_storeu_ps(s + (t0 + 1) * 16 + h0, _mm512_extractf32x4_ps(r, 1));
    _mm_storeu_ps(s + (t0 + 2) * 16 + h0, _mm512_extractf32x4_ps(r, 2));
    _mm_storeu_ps(s + (t0 + 3) * 16 + h0, _mm512_extractf32x4_ps(r, 3));
}

// Value sums of HN heads from h0, W vectors of each accumulator from i,
// requesting a share of the rows ahead at each position. With
// RISE some head's maximum rose in the block: a position where one of the
// HN heads' rose rescales all HN, the others by their ms of exactly 1,
// which changes no bit, instead of a test per head.
template <bool F16, int64_t DC, int HN, int W, bool RISE>
__attribute__((always_inline)) inline void lone_values(const lone_block & b, int h0, int64_t i0, const float * ms,
                                                       const float * vs, const uint16_t * grew,
                                                       spread_walk & ahead) {
    const int64_t        i    = DC > 0 ? 0 : i0; // heads of DC: one pass of the whole row
    // the block's fields in locals: the requests ahead write memory, and
    // the compiler would read every field again after each
    const char * const * rows = b.v;
    const int            n    = b.n;
    const size_t         hv   = DC > 0 ? (size_t) DC * (F16 ? 2 : 4) : b.hv;
    const size_t         o0   = (size_t) h0 * hv + (size_t) i * (F16 ? 2 : 4);
    float * const *      acc  = b.acc + h0;
    size_t               off[HN];
#pragma GCC unroll 4
    for (int h = 0; h < HN; ++h) {
        off[h] = (size_t) h * hv;
    }
    __m512 a[HN][W];
#pragma GCC unroll 4
    for (int h = 0; h < HN; ++h) {
#pragma GCC unroll 4
        for (int r = 0; r < W; ++r) {
            a[h][r] = _mm512_loadu_ps(acc[h] + i + 16 * r);
        }
    }
    const unsigned quad = ((1u << HN) - 1) << h0;
    for (int t = 0; t < n; ++t) {
        ahead.next();
        const char * row = rows[t] + o0;
        if (RISE && (grew[t] & quad) != 0) {
#pragma GCC unroll 4
            for (int h = 0; h < HN; ++h) {
                const __m512 m = _mm512_set1_ps(ms[t * 16 + h0 + h]);
#pragma GCC unroll 4
                for (int r = 0; r < W; ++r) {
                    a[h][r] = _mm512_mul_ps(a[h][r], m);
                }
            }
        }
#pragma GCC unroll 4
        for (int h = 0; h < HN; ++h) {
            const __m512 w = _mm512_set1_ps(vs[t * 16 + h0 + h]);
#pragma GCC unroll 4
            for (int r = 0; r < W; ++r) {
                // a plain load the widening takes as its operand (a
                // masked one is an instruction of its own)
                a[h][r] = _mm512_fmadd_ps(load_k16<F16>(row + off[h], 16 * r), w, a[h][r]);
            }
        }
    }
#pragma GCC unroll 4
    for (int h = 0; h < HN; ++h) {
#pragma GCC unroll 4
        for (int r = 0; r < W; ++r) {
            _mm512_storeu_ps(acc[h] + i + 16 * r, a[h][r]);
        }
    }
}

template <bool F16, int64_t DC, int HN, int W>
inline void lone_values_rise(const lone_block & b, int h0, int64_t i, const float * ms, const float * vs,
                             const uint16_t * grew, unsigned rises, spread_walk & ahead) {
    if ((rises >> h0) & ((1u << HN) - 1)) {
        lone_values<F16, DC, HN, W, true>(b, h0, i, ms, vs, grew, ahead);
    } else {
        lone_values<F16, DC, HN, W, false>(b, h0, i, ms, vs, grew, ahead);
    }
}

// The value sums of every head, W vectors from i, four heads a pass.
template <bool F16, int64_t DC, int W>
void lone_values_pass(const lone_block & b, int64_t i, const float * ms, const float * vs, const uint16_t * grew,
                      unsigned rises, spread_walk & ahead) {
    for (int h0 = 0; h0 < b.H; h0 += 4) {
        switch (std::min(4, b.H - h0)) {
            case 1: lone_values_rise<F16, DC, 1, W>(b, h0, i, ms, vs, grew, rises, ahead); break;
            case 2: lone_values_rise<F16, DC, 2, W>(b, h0, i, ms, vs, grew, rises, ahead); break;
            case 3: lone_values_rise<F16, DC, 3, W>(b, h0, i, ms, vs, grew, rises, ahead); break;
            default: lone_values_rise<F16, DC, 4, W>(b, h0, i, ms, vs, grew, rises, ahead); break;
        }
    }
}

// The block's products into s[t * 16 + h] (and the rows its last tile
// writes past the last position), the next block's keys requested meanwhile.
template <bool F16, int64_t DC> void lone_dots_block(const lone_block & b, float * s) {
    const int Q = (b.H + 3) / 4; // head quads
    // the rows ahead requested along each row, rising runs of addresses
    // (see line_walk): a share at each tile, each value pass and position;
    // requested by head quad across the rows instead (the tile's own lines
    // of its positions' rows) the node from memory took 75 us against 66
    spread_walk kahead(b.k_ahead, b.nk >= 0 ? b.nk : b.na, b.span, (int64_t) Q * ((b.n + 3) / 4));
    for (int t0 = 0; t0 < b.n; t0 += 4) {
        for (int h0 = 0; h0 < b.H; h0 += 4) {
            kahead.next();
            lone_dots<F16, DC>(b, h0, t0, s);
        }
    }
}

template <bool F16, int64_t DC> void lone_heads_t(const lone_block & b) {
    alignas(64) float own[(MAX_STEPS + 4) * 16];
    alignas(64) float ms[MAX_STEPS * 16], vs[MAX_STEPS * 16];
    uint16_t          grew[MAX_STEPS];
    const int         Q = (b.H + 3) / 4; // head quads
    const float *     s = b.dots;
    if (s == nullptr) {
        lone_dots_block<F16, DC>(b, own);
        s = own;
    }
    // one lane a head; lanes past the last head stay 0
    const __mmask16 heads = (__mmask16) ((1u << b.H) - 1);
    const __m512    scale = _mm512_set1_ps(b.scale);
    const __m512    one   = _mm512_set1_ps(1.0f);
    __m512          m     = _mm512_maskz_loadu_ps(heads, b.M);
    __m512          sum   = _mm512_maskz_loadu_ps(heads, b.S);
    unsigned        rises = 0;
    for (int t = 0; t < b.n; ++t) {
        // the walk's score, dot * scale + the mask's value (0 without one)
        const __m512 st = _mm512_add_ps(_mm512_mul_ps(_mm512_maskz_loadu_ps(heads, s + t * 16), scale),
                                        _mm512_set1_ps(b.mask != nullptr ? b.mask[t] : 0.0f));
        const __mmask16 up  = _mm512_mask_cmp_ps_mask(heads, st, m, _CMP_GT_OQ);
        const __m512    arg = _mm512_mask_blend_ps(up, _mm512_maskz_sub_ps(heads, st, m), _mm512_sub_ps(m, st));
        m                   = _mm512_mask_max_ps(m, heads, st, m);
        const __m512 e      = exp16(arg);
        const __m512 mt     = _mm512_mask_blend_ps(up, one, e);
        const __m512 vt     = _mm512_mask_blend_ps(up, e, one);
        sum                 = _mm512_fmadd_ps(sum, mt, vt);
        _mm512_store_ps(ms + t * 16, mt);
        _mm512_store_ps(vs + t * 16, vt);
        grew[t] = up;
        rises |= up;
    }
    _mm512_mask_storeu_ps(b.M, heads, m);
    _mm512_mask_storeu_ps(b.S, heads, sum);
    const int64_t DV = DC > 0 ? DC : b.DV;
    spread_walk   vahead(b.v_ahead, b.na, b.span, (DV + 63) / 64 * Q * b.n);
    int64_t       i = 0;
    for (; i + 64 <= DV; i += 64) {
        lone_values_pass<F16, DC, 4>(b, i, ms, vs, grew, rises, vahead);
    }
    for (; i < DV; i += 16) {
        lone_values_pass<F16, DC, 1>(b, i, ms, vs, grew, rises, vahead);
    }
}

} // namespace

void lone_heads_block(const lone_block & b) {
    const size_t e = b.f16 ? 2 : 4;
    if (b.DK == 64 && b.DV == 64 && b.hk == 64 * e && b.hv == 64 * e) {
        (b.f16 ? lone_heads_t<true, 64> : lone_heads_t<false, 64>)(b);
    } else {
        (b.f16 ? lone_heads_t<true, 0> : lone_heads_t<false, 0>)(b);
    }
}

// The products take the form lone_heads_block takes for the block.
void lone_heads_dots(const lone_block & b, float * s) {
    const size_t e = b.f16 ? 2 : 4;
    if (b.DK == 64 && b.DV == 64 && b.hk == 64 * e && b.hv == 64 * e) {
        (b.f16 ? lone_dots_block<true, 64> : lone_dots_block<false, 64>)(b, s);
    } else {
        (b.f16 ? lone_dots_block<true, 0> : lone_dots_block<false, 0>)(b, s);
    }
}

} // namespace dade::cpu::attn::avx512

#endif
