// Register-tile kernels of the blocked float matrix multiply, shared by the
// AVX2 form and the AVX-512 one (included by one source file of each).
//
// A tile of 4 rows of A by W rows of B keeps 4·W accumulators of eight
// floats; each step loads eight elements of every row once and does one
// fused multiply-add per accumulator. A k that is not a multiple of 8 ends
// with one step over the remaining elements, read exactly and padded with
// zeros in registers. Lane t of an accumulator is the chain over positions
// t, t + 8, ... in order, and the eight lanes are reduced in a fixed order.
//
// The AVX-512 form runs two row groups of a job through the same column
// tiles together, so that every B vector loaded from the second-level cache
// serves eight rows of A instead of four, and two neighbouring tiles at
// once in 512-bit registers, each half carrying one tile's 256-bit lanes.
// Every lane keeps its own chain, so the results are those of the 4-row
// tiles of the AVX2 form.
#pragma once

#include "dade-cpu/blockmm/sgemm.h"

#include <immintrin.h>
#include <string.h>

#include <algorithm>
#include <type_traits>
#include <vector>

namespace {

// Eight elements of a row as floats; `tail` of them (0: all eight) when the
// row ends inside the step, the rest zero and never read.
__attribute__((always_inline)) inline __m256 load8(const float * p, int tail) {
    if (tail == 0) {
        return _mm256_loadu_ps(p);
    }
    float t[8] = {};
    memcpy(t, p, (size_t) tail * sizeof(float));
    return _mm256_loadu_ps(t);
}

__attribute__((always_inline)) inline __m256 widen8(const dade_fp16_t *, __m128i v) {
    return _mm256_cvtph_ps(v);
}

__attribute__((always_inline)) inline __m256 widen8(const dade_bf16_t *, __m128i v) {
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(v), 16));
}

template <typename T> __attribute__((always_inline)) inline __m256 load8(const T * p, int tail) {
    static_assert(sizeof(T) == 2, "16-bit elements");
    if (tail == 0) {
        return widen8(p, _mm_loadu_si128((const __m128i *) p));
    }
    uint16_t t[8] = {};
    memcpy(t, p, (size_t) tail * sizeof(uint16_t));
    return widen8(p, _mm_loadu_si128((const __m128i *) t));
}

// Eight whole elements of a row as floats, stored unchanged at `to` too
// (a whole vector's alignment) on the way.
__attribute__((always_inline)) inline __m256 load8_copy(const float * p, float * to) {
    const __m256 v = _mm256_loadu_ps(p);
    _mm256_store_ps(to, v);
    return v;
}

template <typename T> __attribute__((always_inline)) inline __m256 load8_copy(const T * p, T * to) {
    const __m128i v = _mm_loadu_si128((const __m128i *) p);
    _mm_store_si128((__m128i *) to, v);
    return widen8(p, v);
}

// The sums of four accumulators, in order, each over its lanes x0 … x7 as
// s_t = x_t + x_(t+4), then (s0 + s2) + (s1 + s3): the additions of one
// accumulator done four accumulators wide, which spares the shuffles and
// scalar stores of reducing them one by one (a few per cent at k = 512).
// p and q hold the s of x0 | x2 and of x1 | x3; interleaving them pairs s0
// with s2 and s1 with s3 of every accumulator.
inline __m128 reduce4(__m256 x0, __m256 x1, __m256 x2, __m256 x3) {
    const __m256 p = _mm256_add_ps(_mm256_permute2f128_ps(x0, x2, 0x20), _mm256_permute2f128_ps(x0, x2, 0x31));
    const __m256 q = _mm256_add_ps(_mm256_permute2f128_ps(x1, x3, 0x20), _mm256_permute2f128_ps(x1, x3, 0x31));
    // lane 0: u0 and u1 of x0, x1; lane 1: of x2, x3
    const __m256 u  = _mm256_add_ps(_mm256_unpacklo_ps(p, q), _mm256_unpackhi_ps(p, q));
    const __m128 lo = _mm256_castps256_ps128(u), hi = _mm256_extractf128_ps(u, 1);
    return _mm_add_ps(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(1, 0, 1, 0)), _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 2, 3, 2)));
}

#if defined(__AVX512F__)
// reduce4 on both 256-bit halves of four 512-bit accumulators at once, the
// same additions in the same order: the low 128 bits of the result are the
// low halves' four sums, the high 128 bits the high halves'. Half the
// instructions of reducing the halves apart, with no extraction of them.
// (The zero-masked spellings with every lane kept: the plain ones leave gcc
// 12 warning about their undefined pass-through operand.)
inline __m256 reduce4x2(__m512 x0, __m512 x1, __m512 x2, __m512 x3) {
    const __mmask16 all = 0xffff;
    // per 128 bits: low half's s of x0, high half's s of x0, then x2's
    const __m512    p = _mm512_add_ps(_mm512_maskz_shuffle_f32x4(all, x0, x2, _MM_SHUFFLE(2, 0, 2, 0)),
                                      _mm512_maskz_shuffle_f32x4(all, x0, x2, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m512    q = _mm512_add_ps(_mm512_maskz_shuffle_f32x4(all, x1, x3, _MM_SHUFFLE(2, 0, 2, 0)),
                                      _mm512_maskz_shuffle_f32x4(all, x1, x3, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m512    u = _mm512_add_ps(_mm512_maskz_unpacklo_ps(all, p, q), _mm512_maskz_unpackhi_ps(all, p, q));
    // x2's and x3's next to x0's and x1's, per half
    const __m512    v = _mm512_maskz_shuffle_f32x4(all, u, u, _MM_SHUFFLE(3, 2, 3, 2));
    const __m512    r = _mm512_add_ps(_mm512_maskz_shuffle_ps(all, u, v, _MM_SHUFFLE(1, 0, 1, 0)),
                                      _mm512_maskz_shuffle_ps(all, u, v, _MM_SHUFFLE(3, 2, 3, 2)));
    return _mm512_maskz_extractf32x8_ps((__mmask8) 0xff, r, 0);
}
#endif

// Brings `rows` rows of `lines` cache lines (ld bytes apart) into the
// second-level cache, `per` lines a call, so that the next row group's A rows
// are there when its sweep starts instead of arriving one miss at a time
// from memory. Not into the first level: during a sweep that already holds
// the group's rows, the tile's B rows and the next tile's, more rows there
// pushed out lines still in use (measured 2-5% slower at one thread).
struct lookahead {
    const char * q     = nullptr; // next line to ask for
    int64_t      skip  = 0;       // from past a row's last line to the next row's first
    int64_t      lines = 0;       // per row
    int64_t      left  = 0;       // lines of q's row still to ask for
    int64_t      total = 0;       // lines still to ask for, all rows
    int64_t      per   = 0;       // per call

    int64_t      owed  = 0; // lines asked for by `add` and not yet requested

    // `rows` rows of `lines_` lines from p on, rows ld bytes apart.
    void set(const char * p, int64_t ld, int64_t rows, int64_t lines_, int64_t per_) {
        q     = p;
        skip  = ld - 64 * lines_;
        lines = left = lines_;
        total        = rows * lines_;
        per          = per_;
    }

    // The next line, whether or not it is owed (the caller has taken it).
    // The position advances by counting, not by dividing: a division per
    // line cost a tenth of the product's time.
    __attribute__((always_inline)) void next() {
        _mm_prefetch(q, _MM_HINT_T1);
        q += 64;
        if (--left == 0) {
            left = lines;
            q += skip;
        }
    }

    // Up to `most` of the owed lines, to be requested by as many `next`.
    __attribute__((always_inline)) int64_t take(int64_t most) {
        const int64_t n = std::min(std::min(owed, total), most);
        owed -= n;
        total -= n;
        return n;
    }

    __attribute__((always_inline)) void one() {
        if (take(1) != 0) {
            next();
        }
    }

    // One call's lines at once.
    void step() {
        add();
        rest();
    }

    // One call's lines, requested later one at a time through `one`: a
    // burst of requests to memory fills the first-level miss buffers and
    // stalls the loads of the tile that issued it.
    void add() { owed += per; }

    // The lines still owed, at once: for a sweep whose tiles were too short
    // to ask for them all one at a time.
    void rest() {
        for (int64_t n = take(owed); n > 0; --n) {
            next();
        }
    }
};

// S(b; c, s): start of item b when the first c items have size s and the
// rest s − 1.
inline int64_t start_of(int64_t b, int64_t c, int64_t s) {
    return b < c ? b * s : c * s + (b - c) * (s - 1);
}

// `n` (at least one) double steps of the 4 × 3 f32 tile `c` over A's rows
// at `a` (rows 4 KiB apart: the slice copy) and B's three rows at `b` (the
// block's copy: per 16 positions the rows' 64 bytes one after another),
// the first `pf` of them each asking for one line of the
// look-ahead. Written out by hand: the compiler's loop, once the tile is a
// function of its own or carries the look-ahead, reads the B vectors again
// as memory operands of the multiply-adds, moves accumulators between
// registers and spills some to the stack. Here the twelve accumulators stay
// in ymm0-11 (loaded, or zeroed, and stored around the loop), three B
// vectors are loaded once a step and A's four rows stream through one
// register: seven loads to twelve multiply-adds, each acc += a · b as in the
// intrinsic form.
//
// With COPY, the A rows are read from `src` instead (rows lda bytes apart)
// and stored at `a` as they go, filling the copy for the tiles after this
// one.
#define BLOCKMM_F32_4X3_STEP(LOAD_A, OFF)                                                                            \
    "vmovaps " #OFF "(%[b]), %%ymm12\n\t"                                                                             \
    "vmovaps " #OFF "+64(%[b]), %%ymm13\n\t"                                                                          \
    "vmovaps " #OFF "+128(%[b]), %%ymm14\n\t" LOAD_A(OFF, 0) "vfmadd231ps %%ymm12, %%ymm15, %%ymm0\n\t"        \
    "vfmadd231ps %%ymm13, %%ymm15, %%ymm1\n\t"                                                                        \
    "vfmadd231ps %%ymm14, %%ymm15, %%ymm2\n\t" LOAD_A(OFF, 1) "vfmadd231ps %%ymm12, %%ymm15, %%ymm3\n\t"             \
    "vfmadd231ps %%ymm13, %%ymm15, %%ymm4\n\t"                                                                        \
    "vfmadd231ps %%ymm14, %%ymm15, %%ymm5\n\t" LOAD_A(OFF, 2) "vfmadd231ps %%ymm12, %%ymm15, %%ymm6\n\t"             \
    "vfmadd231ps %%ymm13, %%ymm15, %%ymm7\n\t"                                                                        \
    "vfmadd231ps %%ymm14, %%ymm15, %%ymm8\n\t" LOAD_A(OFF, 3) "vfmadd231ps %%ymm12, %%ymm15, %%ymm9\n\t"             \
    "vfmadd231ps %%ymm13, %%ymm15, %%ymm10\n\t"                                                                       \
    "vfmadd231ps %%ymm14, %%ymm15, %%ymm11\n\t"
// A's row i from the copy
#define BLOCKMM_F32_COPIED_ROW(OFF, I) "vmovaps " #OFF "+" #I "*4096(%[a]), %%ymm15\n\t"
// A's row i in place, stored into the copy
#define BLOCKMM_F32_SRC_ROW(OFF, I)                                                                                  \
    "vmovups " #OFF "(" BLOCKMM_F32_SRC_##I "), %%ymm15\n\t"                                                          \
    "vmovaps %%ymm15, " #OFF "+" #I "*4096(%[a])\n\t"
// A's f16 row i in place, widened in the register (f16 positions: half the
// f32 offsets)
#define BLOCKMM_F16_PLACE_ROW(OFF, I) "vcvtph2ps " BLOCKMM_F16_OFF_##OFF "(" BLOCKMM_F32_SRC_##I "), %%ymm15\n\t"
#define BLOCKMM_F16_OFF_0             "0"
#define BLOCKMM_F16_OFF_32            "16"
#define BLOCKMM_F32_SRC_0 "%[s]"
#define BLOCKMM_F32_SRC_1 "%[s],%[lda],1"
#define BLOCKMM_F32_SRC_2 "%[s],%[lda],2"
#define BLOCKMM_F32_SRC_3 "%[s3]"
// One line of the look-ahead while pf is not zero, counted off; on at 2.
#define BLOCKMM_F32_AHEAD_LINE                                                                                       \
    "test %[pf], %[pf]\n\t"                                                                                           \
    "jz 2f\n\t"                                                                                                       \
    "prefetcht1 (%[q])\n\t"                                                                                           \
    "add $64, %[q]\n\t"                                                                                               \
    "dec %[pf]\n\t"                                                                                                   \
    "dec %[left]\n\t"                                                                                                 \
    "jnz 2f\n\t"                                                                                                      \
    "mov %[lines], %[left]\n\t"                                                                                       \
    "add %[skip], %[q]\n\t"
#define BLOCKMM_F32_4X3_LOOP(LOAD_A, ADVANCE_SRC)                                                                     \
    "test %[from], %[from]\n\t"                                                                                       \
    "jz 3f\n\t"                                                                                                       \
    "vmovups 0(%[from]), %%ymm0\n\t"                                                                                  \
    "vmovups 32(%[from]), %%ymm1\n\t"                                                                                 \
    "vmovups 64(%[from]), %%ymm2\n\t"                                                                                 \
    "vmovups 96(%[from]), %%ymm3\n\t"                                                                                 \
    "vmovups 128(%[from]), %%ymm4\n\t"                                                                                \
    "vmovups 160(%[from]), %%ymm5\n\t"                                                                                \
    "vmovups 192(%[from]), %%ymm6\n\t"                                                                                \
    "vmovups 224(%[from]), %%ymm7\n\t"                                                                                \
    "vmovups 256(%[from]), %%ymm8\n\t"                                                                                \
    "vmovups 288(%[from]), %%ymm9\n\t"                                                                                \
    "vmovups 320(%[from]), %%ymm10\n\t"                                                                               \
    "vmovups 352(%[from]), %%ymm11\n\t"                                                                               \
    "jmp 1f\n\t"                                                                                                      \
    "3:\n\t"                                                                                                          \
    "vxorps %%ymm0, %%ymm0, %%ymm0\n\t"                                                                               \
    "vxorps %%ymm1, %%ymm1, %%ymm1\n\t"                                                                               \
    "vxorps %%ymm2, %%ymm2, %%ymm2\n\t"                                                                               \
    "vxorps %%ymm3, %%ymm3, %%ymm3\n\t"                                                                               \
    "vxorps %%ymm4, %%ymm4, %%ymm4\n\t"                                                                               \
    "vxorps %%ymm5, %%ymm5, %%ymm5\n\t"                                                                               \
    "vxorps %%ymm6, %%ymm6, %%ymm6\n\t"                                                                               \
    "vxorps %%ymm7, %%ymm7, %%ymm7\n\t"                                                                               \
    "vxorps %%ymm8, %%ymm8, %%ymm8\n\t"                                                                               \
    "vxorps %%ymm9, %%ymm9, %%ymm9\n\t"                                                                               \
    "vxorps %%ymm10, %%ymm10, %%ymm10\n\t"                                                                            \
    "vxorps %%ymm11, %%ymm11, %%ymm11\n\t"                                                                            \
    "1:\n\t"                                                                                                          \
    BLOCKMM_F32_AHEAD_LINE                                                                                            \
    "2:\n\t" BLOCKMM_F32_4X3_STEP(LOAD_A, 0) BLOCKMM_F32_4X3_STEP(LOAD_A, 32) "add $64, %[a]\n\t"                     \
    "add $192, %[b]\n\t" ADVANCE_SRC "dec %[n]\n\t"                                                                   \
    "jnz 1b\n\t"                                                                                                      \
    "vmovups %%ymm0, 0(%[to])\n\t"                                                                                    \
    "vmovups %%ymm1, 32(%[to])\n\t"                                                                                   \
    "vmovups %%ymm2, 64(%[to])\n\t"                                                                                   \
    "vmovups %%ymm3, 96(%[to])\n\t"                                                                                   \
    "vmovups %%ymm4, 128(%[to])\n\t"                                                                                  \
    "vmovups %%ymm5, 160(%[to])\n\t"                                                                                  \
    "vmovups %%ymm6, 192(%[to])\n\t"                                                                                  \
    "vmovups %%ymm7, 224(%[to])\n\t"                                                                                  \
    "vmovups %%ymm8, 256(%[to])\n\t"                                                                                  \
    "vmovups %%ymm9, 288(%[to])\n\t"                                                                                  \
    "vmovups %%ymm10, 320(%[to])\n\t"                                                                                 \
    "vmovups %%ymm11, 352(%[to])\n\t"

#define BLOCKMM_F32_CLOBBERS                                                                                         \
    "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",      \
        "xmm13", "xmm14", "xmm15", "cc", "memory"

// The look-ahead's next `pf` lines: the fields of `lookahead` the loop
// advances.
struct f32_ahead {
    const char * q;
    int64_t      left, lines, skip, pf;
};

// The accumulators are loaded from `from` (zero where null) and stored at
// `to`, which may be `from`.
// The operands of the loops that read A's rows in place (`src`, rows lda
// elements of TS apart).
#define BLOCKMM_F32_SRC_OPERANDS                                                                                     \
    : [a] "+r"(ap), [b] "+r"(b), [n] "+r"(n), [s] "+r"(src), [s3] "+r"(s3), [q] "+r"(la.q), [left] "+r"(la.left),   \
      [pf] "+r"(la.pf)                                                                                                \
    : [from] "r"(from), [to] "r"(to), [lda] "r"(lda * (int64_t) sizeof(TS)), [lines] "r"(la.lines),                  \
      [skip] "r"(la.skip)                                                                                             \
    : BLOCKMM_F32_CLOBBERS

// f16 rows (TS) are always read in place and widened in the register as
// they are loaded: the loop then advances `a` without reading it.
template <bool COPY, typename TS = float>
__attribute__((always_inline)) inline void f32_4x3_steps(const __m256 * from, __m256 * to, const float * a,
                                                         const float * b, const TS * src, int64_t lda, int64_t n,
                                                         f32_ahead & la) {
    float * ap = (float *) a;
    if constexpr (std::is_same_v<TS, dade_fp16_t>) {
        static_assert(!COPY, "f16 rows widened in place, not copied");
        const TS * s3 = src + 3 * lda;
        asm volatile(BLOCKMM_F32_4X3_LOOP(BLOCKMM_F16_PLACE_ROW, "add $32, %[s]\n\tadd $32, %[s3]\n\t")
                         BLOCKMM_F32_SRC_OPERANDS);
    } else if constexpr (COPY) {
        const TS * s3 = src + 3 * lda;
        asm volatile(BLOCKMM_F32_4X3_LOOP(BLOCKMM_F32_SRC_ROW, "add $64, %[s]\n\tadd $64, %[s3]\n\t")
                         BLOCKMM_F32_SRC_OPERANDS);
    } else {
        (void) src, (void) lda;
        asm volatile(BLOCKMM_F32_4X3_LOOP(BLOCKMM_F32_COPIED_ROW, "")
                     : [a] "+r"(ap), [b] "+r"(b), [n] "+r"(n), [q] "+r"(la.q), [left] "+r"(la.left),
                       [pf] "+r"(la.pf)
                     : [from] "r"(from), [to] "r"(to), [lines] "r"(la.lines), [skip] "r"(la.skip)
                     : BLOCKMM_F32_CLOBBERS);
    }
}

#if defined(__AVX512F__)
// `n` (at least one) double steps of the AVX-512 form's f32 pair of 4 × 3
// tiles (see gemm_bloc_slice_cross) over the interleaved copy of A at `a`
// and the block's copy of B at `w`, the first `pf` of them each asking for
// one line of the look-ahead. Written out by hand for the reason the 4 × 3
// tile is: the compiler's loop, with 24 accumulators, six B registers and
// A's, spilled accumulators to the stack at every step. Here the
// accumulators stay in zmm0-23 (loaded and stored around the loop), row pair p's six in zmm 6p … 6p + 5 (three straight, three
// swapped), B in zmm24-26, swapped in zmm27-29, A through zmm30-31.
#define BLOCKMM_F32_CROSS_FMA(B, A, ACC) "vfmadd231ps %%zmm" #B ", %%zmm" #A ", %%zmm" #ACC "\n\t"
#define BLOCKMM_F32_CROSS_ROW(OFFA, P, AR, C0, C1, C2, C3, C4, C5)                                                   \
    "vmovaps " #OFFA "+" #P "*64(%[a]), %%zmm" #AR "\n\t" BLOCKMM_F32_CROSS_FMA(24, AR, C0)                           \
        BLOCKMM_F32_CROSS_FMA(25, AR, C1) BLOCKMM_F32_CROSS_FMA(26, AR, C2) BLOCKMM_F32_CROSS_FMA(27, AR, C3)          \
            BLOCKMM_F32_CROSS_FMA(28, AR, C4) BLOCKMM_F32_CROSS_FMA(29, AR, C5)
#define BLOCKMM_F32_CROSS_STEP(OFFA, OFFW)                                                                           \
    "vmovaps " #OFFW "(%[w]), %%zmm24\n\t"                                                                            \
    "vmovaps " #OFFW "+64(%[w]), %%zmm25\n\t"                                                                         \
    "vmovaps " #OFFW "+128(%[w]), %%zmm26\n\t" BLOCKMM_F32_CROSS_FMAS(OFFA)
// The step with B's six rows read in place (rows jj … jj + 2 from s0, jj +
// 3 … jj + 5 from s3, ldb bytes apart; OFFB bytes on) and stored into the
// block's copy as the copied step reads them.
#define BLOCKMM_F32_CROSS_B_ROWS(J, OFFW, OFFB, RS0, RS3)                                                           \
    "vmovups " #OFFB "(" RS0 "), %%ymm" #J "\n\t"                                                                      \
    "vinsertf32x8 $1, " #OFFB "(" RS3 "), %%zmm" #J ", %%zmm" #J "\n\t"                                                 \
    "vmovaps %%zmm" #J ", " #OFFW "(%[w])\n\t"
#define BLOCKMM_F32_CROSS_STEP_COPY(OFFA, OFFW, OFFB)                                                                \
    BLOCKMM_F32_CROSS_B_ROWS(24, OFFW, OFFB, "%[s0]", "%[s3]")                                                        \
    BLOCKMM_F32_CROSS_B_ROWS(25, OFFW + 64, OFFB, "%[s0],%[ldb],1", "%[s3],%[ldb],1")                                 \
    BLOCKMM_F32_CROSS_B_ROWS(26, OFFW + 128, OFFB, "%[s0],%[ldb],2", "%[s3],%[ldb],2") BLOCKMM_F32_CROSS_FMAS(OFFA)
// the rest of a step, B in zmm24-26
#define BLOCKMM_F32_CROSS_FMAS(OFFA)                                                                                 \
    "vshuff32x4 $0x4e, %%zmm24, %%zmm24, %%zmm27\n\t"                                                                 \
    "vshuff32x4 $0x4e, %%zmm25, %%zmm25, %%zmm28\n\t"                                                                 \
    "vshuff32x4 $0x4e, %%zmm26, %%zmm26, %%zmm29\n\t" BLOCKMM_F32_CROSS_ROW(OFFA, 0, 30, 0, 1, 2, 3, 4, 5)             \
        BLOCKMM_F32_CROSS_ROW(OFFA, 1, 31, 6, 7, 8, 9, 10, 11) BLOCKMM_F32_CROSS_ROW(OFFA, 2, 30, 12, 13, 14, 15, 16, 17) \
            BLOCKMM_F32_CROSS_ROW(OFFA, 3, 31, 18, 19, 20, 21, 22, 23)
#define BLOCKMM_F32_CROSS_ACC(OP, I, J, K, L)                                                                        \
    OP(I, I * 64) OP(J, J * 64) OP(K, K * 64) OP(L, L * 64)
#define BLOCKMM_F32_CROSS_LOAD(R, OFF) "vmovups " #OFF "(%[from]), %%zmm" #R "\n\t"
#define BLOCKMM_F32_CROSS_ZERO(R, OFF) "vpxord %%zmm" #R ", %%zmm" #R ", %%zmm" #R "\n\t"
#define BLOCKMM_F32_CROSS_STORE(R, OFF) "vmovups %%zmm" #R ", " #OFF "(%[to])\n\t"
#define BLOCKMM_F32_CROSS_ALL(OP)                                                                                    \
    BLOCKMM_F32_CROSS_ACC(OP, 0, 1, 2, 3)                                                                            \
    BLOCKMM_F32_CROSS_ACC(OP, 4, 5, 6, 7)                                                                            \
    BLOCKMM_F32_CROSS_ACC(OP, 8, 9, 10, 11)                                                                          \
    BLOCKMM_F32_CROSS_ACC(OP, 12, 13, 14, 15)                                                                        \
    BLOCKMM_F32_CROSS_ACC(OP, 16, 17, 18, 19) BLOCKMM_F32_CROSS_ACC(OP, 20, 21, 22, 23)

// The loop: the accumulators loaded from `from` (zero where null), then
// the steps.
#define BLOCKMM_F32_CROSS_LOOP                                                                                       \
    "test %[from], %[from]\n\t"                                                                                       \
    "jz 3f\n\t" BLOCKMM_F32_CROSS_ALL(BLOCKMM_F32_CROSS_LOAD) "jmp 1f\n\t"                                            \
    "3:\n\t" BLOCKMM_F32_CROSS_ALL(BLOCKMM_F32_CROSS_ZERO) BLOCKMM_F32_CROSS_STEPS
// the steps alone, from label 1
#define BLOCKMM_F32_CROSS_STEPS                                                                                      \
    "1:\n\t" BLOCKMM_F32_AHEAD_LINE                                                                                   \
    "2:\n\t" BLOCKMM_F32_CROSS_STEP(0, 0) BLOCKMM_F32_CROSS_STEP(256, 192) BLOCKMM_F32_CROSS_STEPS_ON
#define BLOCKMM_F32_CROSS_STEPS_ON                                                                                   \
    "add $512, %[a]\n\t"                                                                                              \
    "add $384, %[w]\n\t"                                                                                              \
    "dec %[n]\n\t"                                                                                                    \
    "jnz 1b\n\t"
// the same, copying B (see BLOCKMM_F32_CROSS_STEP_COPY)
#define BLOCKMM_F32_CROSS_STEPS_COPY                                                                                 \
    "1:\n\t" BLOCKMM_F32_AHEAD_LINE                                                                                   \
    "2:\n\t" BLOCKMM_F32_CROSS_STEP_COPY(0, 0, 0) BLOCKMM_F32_CROSS_STEP_COPY(256, 192, 32) "add $64, %[s0]\n\t"      \
    "add $64, %[s3]\n\t" BLOCKMM_F32_CROSS_STEPS_ON
#define BLOCKMM_F32_CROSS_CLOBBERS                                                                                   \
    "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",      \
        "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24",  \
        "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31", "cc", "memory"
// reduce4x2 of zmm X0 … X3 into ymm R, through zmm24-28 and E
#define BLOCKMM_F32_CROSS_REDUCE(X0, X1, X2, X3, R, E)                                                               \
    "vshuff32x4 $0x88, %%zmm" #X2 ", %%zmm" #X0 ", %%zmm24\n\t"                                                       \
    "vshuff32x4 $0xdd, %%zmm" #X2 ", %%zmm" #X0 ", %%zmm25\n\t"                                                       \
    "vaddps %%zmm25, %%zmm24, %%zmm24\n\t"                                                                            \
    "vshuff32x4 $0x88, %%zmm" #X3 ", %%zmm" #X1 ", %%zmm26\n\t"                                                       \
    "vshuff32x4 $0xdd, %%zmm" #X3 ", %%zmm" #X1 ", %%zmm27\n\t"                                                       \
    "vaddps %%zmm27, %%zmm26, %%zmm26\n\t"                                                                            \
    "vunpcklps %%zmm26, %%zmm24, %%zmm27\n\t"                                                                         \
    "vunpckhps %%zmm26, %%zmm24, %%zmm28\n\t"                                                                         \
    "vaddps %%zmm28, %%zmm27, %%zmm27\n\t"                                                                            \
    "vshuff32x4 $0xee, %%zmm27, %%zmm27, %%zmm28\n\t"                                                                 \
    "vshufps $0x44, %%zmm28, %%zmm27, %%zmm" #R "\n\t"                                                                \
    "vshufps $0xee, %%zmm28, %%zmm27, %%zmm" #E "\n\t"                                                                \
    "vaddps %%zmm" #E ", %%zmm" #R ", %%zmm" #R "\n\t"
// The sums of columns j and 3 + j of the pair into C (as the end of
// gemm_bloc_slice_cross): rows ii … ii + 3 in the low 128 bits, ii + 4 …
// ii + 7 in the high ones.
// (S: the straight accumulators of column j, X: the swapped ones)
#define BLOCKMM_F32_CROSS_PUT(S0, S1, S2, S3, X0, X1, X2, X3, COL, XCOL)                                             \
    BLOCKMM_F32_CROSS_REDUCE(S0, S1, S2, S3, 29, 30)                                                                  \
    BLOCKMM_F32_CROSS_REDUCE(X0, X1, X2, X3, 31, 30)                                                                  \
    "vmovups %%xmm29, " COL "\n\t"                                                                                    \
    "vextractf32x4 $1, %%ymm31, 16" COL "\n\t"                                                                       \
    "vmovups %%xmm31, " XCOL "\n\t"                                                                                   \
    "vextractf32x4 $1, %%ymm29, 16" XCOL "\n\t"

// All three columns' pairs of sums into C at `c` and `c3` (three columns
// on), columns `ldc` bytes apart; with _AT, from the registers named C, C3
// and LDC.
#define BLOCKMM_F32_CROSS_PUT_AT(C, C3, LDC)                                                                         \
    BLOCKMM_F32_CROSS_PUT(0, 6, 12, 18, 3, 9, 15, 21, "(" C ")", "(" C3 ")")                                          \
    BLOCKMM_F32_CROSS_PUT(1, 7, 13, 19, 4, 10, 16, 22, "(" C "," LDC ",1)", "(" C3 "," LDC ",1)")                     \
    BLOCKMM_F32_CROSS_PUT(2, 8, 14, 20, 5, 11, 17, 23, "(" C "," LDC ",2)", "(" C3 "," LDC ",2)")
#define BLOCKMM_F32_CROSS_PUT_ALL BLOCKMM_F32_CROSS_PUT_AT("%[c]", "%[c3]", "%[ldc]")

// `n` steps as above; the accumulators are then stored at `to`. The
// look-ahead's position is read from `la` and written back to it field by
// field: copied through a record of its own (f32_ahead), whose fields the
// compiler moves in pairs, the next tile's 16-byte read of two fields
// written apart waited for the stores before it, the tile's 24 sums among
// them (a third of the samples outside the steps fell on that read; one
// thread, 2048 × 2048 by 512 rows: up to 1% of the product).
inline void f32_cross_4x3_steps(const __m512 * from, __m512 * to, const float * a, const float * w, int64_t n,
                                lookahead & la, int64_t pf) {
    asm volatile(BLOCKMM_F32_CROSS_LOOP BLOCKMM_F32_CROSS_ALL(BLOCKMM_F32_CROSS_STORE)
                 : [a] "+r"(a), [w] "+r"(w), [n] "+r"(n), [q] "+r"(la.q), [left] "+r"(la.left), [pf] "+r"(pf)
                 : [from] "r"(from), [to] "r"(to), [lines] "r"(la.lines), [skip] "r"(la.skip)
                 : BLOCKMM_F32_CROSS_CLOBBERS);
}

// `n` steps as above that end the product: the sums go from the registers
// to C at `c` (row ii of column jj; columns ldc floats apart), without the
// round trip through memory of storing the accumulators and reducing them
// from there.
inline void f32_cross_4x3_steps_end(const __m512 * from, float * c, int64_t ldc, const float * a, const float * w,
                                    int64_t n, lookahead & la, int64_t pf) {
    float * const c3 = c + 3 * ldc;
    asm volatile(BLOCKMM_F32_CROSS_LOOP BLOCKMM_F32_CROSS_PUT_ALL
                 : [a] "+r"(a), [w] "+r"(w), [n] "+r"(n), [q] "+r"(la.q), [left] "+r"(la.left), [pf] "+r"(pf)
                 : [from] "r"(from), [c] "r"(c), [c3] "r"(c3), [ldc] "r"(ldc * (int64_t) sizeof(float)),
                   [lines] "r"(la.lines), [skip] "r"(la.skip)
                 : BLOCKMM_F32_CROSS_CLOBBERS);
}

// The pairs of a whole sweep's run of width 3 in one piece: `pairs` pairs
// one after another, each `n` double steps over the slice's copy of A at
// `a` and its own run of the block's copy of B (the pairs' runs follow
// each other from `w`), its sums from `s` (zero with ZERO) and back to `s`
// (1,536 bytes a pair) or, with END, into C from `c` on (six columns a
// pair, columns ldc floats apart). Each pair asks for its share of the
// look-ahead as the pairs one by one do: `per2` more lines owed, then as
// many as the owed, the lines left and the steps allow, one a step. Called
// pair by pair, the steps were 89.6% of a one-thread product and the
// C++ between them (the call, the look-ahead's counting through memory,
// the choice of the ending) 3.4%. In one piece, f16 rows by f32 rows,
// 2048 × 2048, 5632 × 2048 and 2048 × 5632 by 512 rows, in turns in one
// process: one thread 1.002-1.019 times as fast (the same code in both
// places 0.990-1.004), four threads 1.006-1.017 (0.984-1.000).
// With `b` the pairs read B's rows in place from b on (the
// first pair's first row at the slice's first position, rows ldb floats
// apart) and fill their runs of the block's copy as they go, where a pass
// of its own copied the block before its first sweep (one thread, as
// above: 1.011-1.026 times as fast; four threads level, 0.994-1.008).
#define BLOCKMM_F32_CROSS_LOAD_S(R, OFF) "vmovups " #OFF "(%[s]), %%zmm" #R "\n\t"
#define BLOCKMM_F32_CROSS_STORE_S(R, OFF) "vmovups %%zmm" #R ", " #OFF "(%[s])\n\t"
// (up to the steps, whose label 1 follows; m: the owed lines)
#define BLOCKMM_F32_CROSS_SWEEP_START                                                                                \
    "4:\n\t"                                                                                                          \
    ".if %c[zero]\n\t" BLOCKMM_F32_CROSS_ALL(BLOCKMM_F32_CROSS_ZERO) ".else\n\t"                                        \
        BLOCKMM_F32_CROSS_ALL(BLOCKMM_F32_CROSS_LOAD_S) ".endif\n\t"                                                   \
    "mov %[owed], %[m]\n\t"                                                                                           \
    "add 8(%[k]), %[m]\n\t"                                                                                           \
    "mov %[m], %[pf]\n\t"                                                                                             \
    "cmp (%[k]), %[pf]\n\t"                                                                                           \
    "cmovg (%[k]), %[pf]\n\t"                                                                                         \
    "cmp %[total], %[pf]\n\t"                                                                                         \
    "cmovg %[total], %[pf]\n\t"                                                                                       \
    "sub %[pf], %[m]\n\t"                                                                                             \
    "mov %[m], %[owed]\n\t"                                                                                           \
    "sub %[pf], %[total]\n\t"                                                                                         \
    "mov (%[k]), %[n]\n\t"
// (after the sums are put)
#define BLOCKMM_F32_CROSS_SWEEP_NEXT                                                                                 \
    "add $1536, %[s]\n\t"                                                                                             \
    "sub 16(%[k]), %[a]\n\t"                                                                                          \
    "decq 32(%[k])\n\t"                                                                                               \
    "jnz 4b\n\t"
#define BLOCKMM_F32_CROSS_SWEEP_OUT                                                                                  \
    [a] "+r"(a), [w] "+r"(w), [n] "=&r"(left_steps), [m] "=&r"(owed), [pf] "=&r"(pf), [s] "+r"(s), [q] "+r"(la.q), \
        [left] "+r"(la.left), [owed] "+m"(la.owed), [total] "+m"(la.total)
#define BLOCKMM_F32_CROSS_SWEEP_IN                                                                                   \
    [k] "r"(ctl), [lines] "m"(la.lines), [skip] "m"(la.skip), [zero] "i"(ZERO ? 1 : 0)
// One pair of f32_cross_4x3_sweep's (its sums from `s`, zero with ZERO,
// and back to `s`; `pf` lines of the look-ahead) that widens the slice's
// eight f16 rows of A from `src` on (rows lda halves apart) into the
// interleaved copy at `a` as it goes, for the sweep's other pairs: a
// pass of its own before the sweep waited for A's lines with nothing to
// overlap them (4-5% of a thread's time at four threads). Four threads,
// 2048 × 2048 and 2048 × 5632 by 512 rows, in turns in one process:
// 1.014-1.028 times as fast (the same code in both places 0.993-1.000);
// one thread level, 0.989-1.021.
#define BLOCKMM_F16_CROSS_WIDEN_PAIR(OFFA, OFFH, P, X, Y, RP, RQ)                                                     \
    "vcvtph2ps " #OFFH "(" RP "), %%ymm" #X "\n\t"                                                                     \
    "vcvtph2ps " #OFFH "(" RQ "), %%ymm" #Y "\n\t"                                                                     \
    "vinsertf32x8 $1, %%ymm" #Y ", %%zmm" #X ", %%zmm" #X "\n\t"                                                       \
    "vmovaps %%zmm" #X ", " #OFFA "+" #P "*64(%[a])\n\t"
#define BLOCKMM_F16_CROSS_WIDEN(OFFA, OFFH)                                                                          \
    BLOCKMM_F16_CROSS_WIDEN_PAIR(OFFA, OFFH, 0, 24, 25, "%[r0]", "%[r4]")                                             \
    BLOCKMM_F16_CROSS_WIDEN_PAIR(OFFA, OFFH, 1, 26, 27, "%[r0],%[lda],1", "%[r4],%[lda],1")                           \
    BLOCKMM_F16_CROSS_WIDEN_PAIR(OFFA, OFFH, 2, 28, 29, "%[r0],%[lda],2", "%[r4],%[lda],2")                           \
    BLOCKMM_F16_CROSS_WIDEN_PAIR(OFFA, OFFH, 3, 30, 31, "%[r3]", "%[r7]")
// With END the pair's sums go into C at `c` instead (as
// f32_cross_4x3_sweep's), through the row pointers' registers once the
// steps are done: all the general registers are taken during them.
template <bool ZERO, bool END = false>
inline void f32_cross_4x3_widen_pair(__m512 * s, float * a, const float * w, int64_t n, lookahead & la, int64_t pf,
                                     const dade_fp16_t * src, int64_t lda, float * c = nullptr, int64_t ldc = 0) {
    const int64_t ldab = lda * (int64_t) sizeof(dade_fp16_t);
    const char *  r0 = (const char *) src, *r3 = r0 + 3 * ldab, *r4 = r0 + 4 * ldab, *r7 = r4 + 3 * ldab;
    // (C's first column, its fourth and the columns' distance in bytes)
    const int64_t put[3] = {(int64_t) c, (int64_t) (c + 3 * ldc), ldc * (int64_t) sizeof(float)};
    asm volatile(".if %c[zero]\n\t" BLOCKMM_F32_CROSS_ALL(BLOCKMM_F32_CROSS_ZERO) ".else\n\t"
                     BLOCKMM_F32_CROSS_ALL(BLOCKMM_F32_CROSS_LOAD_S) ".endif\n\t"
                 "1:\n\t" BLOCKMM_F32_AHEAD_LINE "2:\n\t" BLOCKMM_F16_CROSS_WIDEN(0, 0) BLOCKMM_F32_CROSS_STEP(0, 0)
                     BLOCKMM_F16_CROSS_WIDEN(256, 16) BLOCKMM_F32_CROSS_STEP(256, 192) "add $32, %[r0]\n\t"
                 "add $32, %[r3]\n\t"
                 "add $32, %[r4]\n\t"
                 "add $32, %[r7]\n\t" BLOCKMM_F32_CROSS_STEPS_ON ".if %c[end]\n\t"
                 "mov %[put0], %[r0]\n\t"
                 "mov %[put1], %[r3]\n\t"
                 "mov %[put2], %[r4]\n\t" BLOCKMM_F32_CROSS_PUT_AT("%[r0]", "%[r3]", "%[r4]") ".else\n\t"
                     BLOCKMM_F32_CROSS_ALL(BLOCKMM_F32_CROSS_STORE_S) ".endif\n\t"
                 : [a] "+r"(a), [w] "+r"(w), [n] "+r"(n), [q] "+r"(la.q), [left] "+r"(la.left), [pf] "+r"(pf),
                   [r0] "+r"(r0), [r3] "+r"(r3), [r4] "+r"(r4), [r7] "+r"(r7)
                 : [s] "r"(s), [lda] "r"(ldab), [lines] "m"(la.lines), [skip] "m"(la.skip), [zero] "i"(ZERO ? 1 : 0),
                   [end] "i"(END ? 1 : 0), [put0] "m"(put[0]), [put1] "m"(put[1]), [put2] "m"(put[2])
                 : BLOCKMM_F32_CROSS_CLOBBERS);
}

template <bool ZERO, bool END>
inline void f32_cross_4x3_sweep(__m512 * s, float * c, int64_t ldc, const float * a, const float * w, int64_t n,
                                int64_t pairs, lookahead & la, int64_t per2, const float * b = nullptr,
                                int64_t ldb = 0) {
    float * c3 = c + 3 * ldc;
    // (steps, lines owed a pair, A's rewind, C's advance and B's in bytes,
    // pairs left: read through one register)
    // (then, for the copying form's END: C's columns, ldc's bytes)
    int64_t ctl[9] = {n,     per2, 512 * n, 6 * ldc * (int64_t) sizeof(float), pairs,
                      6 * ldb * (int64_t) sizeof(float) - 64 * n, (int64_t) c, (int64_t) c3,
                      ldc * (int64_t) sizeof(float)};
    int64_t left_steps, owed, pf; // (the steps' counter, the owed lines, this pair's share)
    if (b != nullptr) {
        // With END, B's row pointers take the registers of C's: C's
        // pointers wait in ctl across the steps and are read into the
        // step counter's, the owed lines' and the look-ahead share's,
        // free once the steps are done, to put the sums. (The last slice
        // was copied, and its A widened, in passes of their own before:
        // four threads, 2048 × 2048, 2048 × 5632 and 5632 × 2048 by 512
        // rows, in turns in one process, 0.990-1.016 times as fast, median
        // 1.005, the same code in both places 0.979-1.005, median 1.001;
        // one thread level.)
        const float * b3 = b + 3 * ldb;
        asm volatile(BLOCKMM_F32_CROSS_SWEEP_START BLOCKMM_F32_CROSS_STEPS_COPY ".if %c[end]\n\t"
                     "mov 48(%[k]), %[n]\n\t"
                     "mov 56(%[k]), %[m]\n\t"
                     "mov 64(%[k]), %[pf]\n\t" BLOCKMM_F32_CROSS_PUT_AT("%[n]", "%[m]", "%[pf]")
                     "mov 24(%[k]), %[n]\n\t"
                     "add %[n], 48(%[k])\n\t"
                     "add %[n], 56(%[k])\n\t"
                     ".else\n\t" BLOCKMM_F32_CROSS_ALL(BLOCKMM_F32_CROSS_STORE_S) ".endif\n\t"
                     "add 40(%[k]), %[s0]\n\t"
                     "add 40(%[k]), %[s3]\n\t" BLOCKMM_F32_CROSS_SWEEP_NEXT
                     : BLOCKMM_F32_CROSS_SWEEP_OUT, [s0] "+r"(b), [s3] "+r"(b3)
                     : BLOCKMM_F32_CROSS_SWEEP_IN, [ldb] "r"(ldb * (int64_t) sizeof(float)), [end] "i"(END ? 1 : 0)
                     : BLOCKMM_F32_CROSS_CLOBBERS);
        return;
    }
    asm volatile(BLOCKMM_F32_CROSS_SWEEP_START BLOCKMM_F32_CROSS_STEPS ".if %c[end]\n\t" BLOCKMM_F32_CROSS_PUT_ALL
                 "add 24(%[k]), %[c]\n\t"
                 "add 24(%[k]), %[c3]\n\t"
                 ".else\n\t" BLOCKMM_F32_CROSS_ALL(BLOCKMM_F32_CROSS_STORE_S) ".endif\n\t" BLOCKMM_F32_CROSS_SWEEP_NEXT
                 : BLOCKMM_F32_CROSS_SWEEP_OUT, [c] "+r"(c), [c3] "+r"(c3)
                 : BLOCKMM_F32_CROSS_SWEEP_IN, [ldc] "r"(ldc * (int64_t) sizeof(float)), [end] "i"(END ? 1 : 0)
                 : BLOCKMM_F32_CROSS_CLOBBERS);
}
#endif

// G: row groups of 4 a register tile may hold (1, or 2 with 32 registers).
template <typename TA, typename TB, int G> struct block_blas {
    // The four-row f16 tiles of sliced rows read B from the column block's
    // copy (see packed_b; f16 rows widened into it) and run the f32 tiles'
    // written-out steps, with A's rows read in place and widened in the
    // register as they are loaded: four conversions per twelve
    // multiply-adds, which a Zen 3 core hides (the 4 × 3 tile's steps over
    // cached rows: 6.1 cycles in place as from an f32 copy, the
    // multiply-adds' floor 6). Widening B in the steps too took seven.
    // Widening A's slices into f32 copies before each sweep took a pass
    // whose loads waited on the rows the look-ahead had only brought to
    // the second-level cache: a twelfth of the 2048 × 5632 product's time
    // in a one-thread 512-token prompt. Without it, one thread, 2048 × 5632 by 512
    // rows: in turns in one process, median 52-65 to 58-70 GFLOP/s, best
    // 73-77 to 75-82; against OpenBLAS's f32 product, 0.71-0.99 (median
    // 0.91) to 0.92-1.01 (0.95). The widened values are exact: the
    // results are unchanged.
    static constexpr bool WIDEN = G == 1 && std::is_same_v<TA, dade_fp16_t>;
    // The AVX-512 form's f16 rows by f32 rows run the f32 pairs of tiles
    // (see gemm_bloc_slice_cross) over slices of A widened as they are
    // copied, and B from the block's copy: converting and broadcasting
    // every A row in every step (gemm_bloc_slice_wide) held them to about
    // 0.8 of the f32 tiles' rate. One thread on a Zen 5 core, 2048 × 2048,
    // 5632 × 2048 and 2048 × 5632 by 512 rows, the two builds in turns:
    // 154-168 GFLOP/s before, 202-211 after (OpenBLAS's AVX-512 f32
    // product 201-211). The widened values are exact and each lane keeps
    // its chain, so the results are unchanged.
    static constexpr bool WIDE_F16 = G == 2 && std::is_same_v<TA, dade_fp16_t> && std::is_same_v<TB, float>;
    // elements of the slice copies of A, and of the steps' A vectors
    using CA = std::conditional_t<WIDEN || WIDE_F16, float, TA>;

    const dade_compute_params * params;
    const TA *                  A;
    const TB *                  B;
    float *                     C;
    int64_t                     k, lda, ldb, ldc;

    // One step over the eight positions from a0 and b0 on (tail: that
    // many, else all eight), for R rows of A.
    // With COPY (whole steps only) the A elements read are also stored at
    // `to`, rows `ts` apart.
    // (A's rows in place, TA, or from the slice's copy, CA.)
    template <int R, int W, bool COPY = false, typename PA = TA>
    static inline void step(const PA * a0, int64_t lda, const TB * b0, int64_t ldb, int tail, __m256 (&acc)[R][W],
                            PA * to = nullptr, int64_t ts = 0) {
        __m256 b[W];
#pragma GCC unroll 3
        for (int j = 0; j < W; ++j) {
            b[j] = load8(b0 + j * ldb, tail);
        }
#pragma GCC unroll 8
        for (int i = 0; i < R; ++i) {
            const __m256 a = COPY ? load8_copy(a0 + i * lda, to + i * ts) : load8(a0 + i * lda, tail);
#pragma GCC unroll 3
            for (int j = 0; j < W; ++j) {
                acc[i][j] = _mm256_fmadd_ps(a, b[j], acc[i][j]);
            }
        }
    }

    template <int R, int W>
    static void store(float * C, int64_t ldc, int64_t ii, int64_t jj, const __m256 (&acc)[R][W]) {
#pragma GCC unroll 2
        for (int g = 0; g < R; g += 4) {
#pragma GCC unroll 3
            for (int j = 0; j < W; ++j) {
                _mm_storeu_ps(C + (jj + j) * ldc + ii + g,
                              reduce4(acc[g][j], acc[g + 1][j], acc[g + 2][j], acc[g + 3][j]));
            }
        }
    }

    // The tiles of A rows ii … ii + R − 1 by B rows jj … jj + W − 1 over the
    // whole dot product. For f16 rows of 2048 the sweep asks for the
    // look-ahead's lines in one burst before each tile: spread evenly over
    // the tile's steps they were 1-10% slower, one per 32 positions from
    // the tile's start no different; A's rows asked for into the
    // first-level cache 64, 256 or 1024 positions ahead of the steps were
    // 0-8% slower (one thread, 2048 × 2048 and 5632 × 2048 by 512 rows, in
    // turns in one process).
    template <int R, int W> void gemm_bloc(int64_t ii, int64_t jj) const {
        __m256 acc[R][W];
#pragma GCC unroll 8
        for (int i = 0; i < R; ++i) {
#pragma GCC unroll 3
            for (int j = 0; j < W; ++j) {
                acc[i][j] = _mm256_setzero_ps();
            }
        }
        const TA *    a0   = A + ii * lda;
        const TB *    b0   = B + jj * ldb;
        const int64_t full = k - k % 8;
#pragma GCC unroll 4
        for (int64_t l = 0; l < full; l += 8) {
            step<R, W>(a0 + l, lda, b0 + l, ldb, 0, acc);
        }
        if (k % 8 != 0) {
            step<R, W>(a0 + full, lda, b0 + full, ldb, (int) (k % 8), acc);
        }
        store<R, W>(C, ldc, ii, jj, acc);
    }

    // The tiles' whole steps over positions l0 … l1 − 1, with A's R rows
    // read from `ap` (position l0 of row ii, rows `as` apart: the aligned
    // copy of the slice), carrying the accumulators in `saved` from
    // the previous slice (zero at l0 = 0); the slice that ends the whole
    // steps also does the tail step and stores the tiles. Every lane still
    // takes its positions in increasing order, so the results are those of
    // gemm_bloc. With COPY the tile reads A's rows in place instead and
    // fills the copy for the sweep's other tiles as it goes. Widened f16
    // tiles read A's rows in place always (no copy: see WIDEN).
    // The f32 tiles of 4 × 3 read B from `pb` instead: the tile's run of
    // the slice in the column block's copy (see packed_b).
    // With IN_PLACE the tile reads A's rows in place (rows lda apart) and
    // ignores `ap`.
    template <int R, int W, bool COPY = false, bool IN_PLACE = false>
    __attribute__((always_inline)) void gemm_bloc_slice(int64_t ii, int64_t jj, int64_t l0, int64_t l1, const CA * ap, int64_t as,
                         __m256 * saved, lookahead & ahead, const float * pb = nullptr) const {
        // the f32 4 × 3 tiles' written-out steps, which carry the sums
        constexpr bool WRITTEN = R == 4 && W == 3 && PACK_B && G == 1;
        __m256         acc[R][W];
        auto           carried = [&] {
#pragma GCC unroll 8
            for (int i = 0; i < R; ++i) {
#pragma GCC unroll 3
                for (int j = 0; j < W; ++j) {
                    acc[i][j] = l0 == 0 ? _mm256_setzero_ps() : saved[i * W + j];
                }
            }
        };
        if constexpr (!WRITTEN) {
            carried();
        }
        static_assert(!COPY || std::is_same_v<TA, CA>, "a copying tile copies A unchanged");
        const TB *    b0 = B + jj * ldb;
        const CA *    a0 = COPY ? (const CA *) (A + ii * lda) : ap;
        const int64_t sa = COPY ? lda : as, da = COPY ? 0 : l0;
        CA *          to = (CA *) ap;
        int64_t       l  = l0;
        auto one_step = [&](int64_t l) __attribute__((always_inline)) {
            if constexpr (WIDEN || IN_PLACE) {
                step<R, W>(A + ii * lda + l, lda, b0 + l, ldb, 0, acc);
            } else {
                step<R, W, COPY, CA>(a0 + (l - da), sa, b0 + l, ldb, 0, acc, to + (l - l0), as);
            }
        };
        // The AVX-512 form asks for the next tile's B rows (the following
        // rows of B) a line at a time while this tile runs, so that they come
        // from the first-level cache; a request past the end of B is
        // harmless. The AVX2 form does not: with its four-row tiles the
        // requests competed with the tile's own B loads for the miss
        // buffers (one thread on a Zen 2 core, alternating runs: 2048²
        // 0.74-0.78 to 0.79-0.80 of OpenBLAS, 4096 × 4096 by 512 rows
        // 0.74-0.78 to 0.80-0.91). It asks instead for the look-ahead's
        // owed lines, one per 16 positions, as the AVX-512 form does in its
        // pairs of tiles. Asked for in one burst before each tile, they
        // stalled the tile's first loads (a twentieth of the sweep's samples
        // at 4096 × 4096 by 512 rows), most where a sweep has few tiles and
        // so long bursts (by 32 rows: 11 tiles, 24 lines each). Six
        // alternating one-thread runs on a shared Zen 2 machine: by 32 rows
        // 1.47-1.59 to 1.56-1.69 of OpenBLAS, the other rows unchanged
        // within the machine's spread. The steps that ask run first, in a
        // loop of their own, so that the rest of the tile carries none of
        // the look-ahead's counting.
        if constexpr (G == 2) {
            for (; l + 16 <= l1; l += 16) {
#pragma GCC unroll 3
                for (int j = 0; j < W; ++j) {
                    _mm_prefetch((const char *) (b0 + (W + j) * ldb + l), _MM_HINT_T0);
                }
                one_step(l);
                one_step(l + 8);
            }
        } else if constexpr (WRITTEN) {
            // the copy's rows lie KC apart, as the written-out steps take them
            static_assert(KC * sizeof(float) == 4096, "copied rows 4 KiB apart");
            const int64_t steps = (l1 - l0) / 16;
            if (steps > 0) {
                // The sums go from `saved` (or zero) back to `saved` where
                // the slice has no more steps and the product goes on: in
                // and out of registers once, where passing them through the
                // tile's own copy on the stack cost 2-4% (one thread,
                // alternating runs against OpenBLAS: 4096 × 4096 by 512 rows
                // 0.90 to 0.93, 2048 × 5632 by 512 0.86 to 0.90).
                const bool done = l1 + 8 <= k && (l1 - l0) % 16 == 0;
                f32_ahead  la   = {ahead.q, ahead.left, ahead.lines, ahead.skip, ahead.take(steps)};
                f32_4x3_steps<COPY>(l0 == 0 ? nullptr : saved, done ? saved : &acc[0][0], to, pb,
                                    (const std::conditional_t<WIDEN, TA, float> *) (A + ii * lda + l0), lda, steps,
                                    la);
                ahead.q    = la.q;
                ahead.left = la.left;
                if (done) {
                    return;
                }
            } else {
                carried();
            }
            l += 16 * steps;
        } else {
            for (int64_t n = ahead.take((l1 - l0) / 16); n > 0; --n, l += 16) {
                ahead.next();
                one_step(l);
                one_step(l + 8);
            }
            for (; l + 16 <= l1; l += 16) {
                one_step(l);
                one_step(l + 8);
            }
        }
        for (; l < l1; l += 8) {
            one_step(l);
        }
        if (l1 + 8 <= k) {
#pragma GCC unroll 8
            for (int i = 0; i < R; ++i) {
#pragma GCC unroll 3
                for (int j = 0; j < W; ++j) {
                    saved[i * W + j] = acc[i][j];
                }
            }
            return;
        }
        if (k % 8 != 0) {
            step<R, W>(A + ii * lda + l1, lda, b0 + l1, ldb, (int) (k % 8), acc);
        }
        store<R, W>(C, ldc, ii, jj, acc);
    }

#if defined(__AVX512F__)
    // x in both halves (one broadcast load where x comes from memory).
    // (The zero-masked spelling with every lane kept: the plain one leaves
    // gcc 12 warning about its undefined pass-through operand.)
    static __attribute__((always_inline)) inline __m512 twice(__m256 x) {
        return _mm512_maskz_broadcast_f32x8((__mmask16) 0xffff, x);
    }

    // Two neighbouring tiles of width W for eight rows of A over the slice
    // l0 … l1 − 1, as gemm_bloc_slice, in 512-bit registers: accumulator
    // (i, j) carries the lanes of (ii + i, jj + j) in its low half and those
    // of (ii + i, jj + W + j) in its high half, the same chains as in two
    // 256-bit accumulators. A B register is two rows' eight elements side
    // by side; an A register is one row's eight elements twice. A's rows
    // are read from the aligned copy `ap` (rows KC apart); `saved` holds the
    // pair's 8 × W registers. The look-ahead's owed lines are asked for one
    // per 16 positions.
    template <int W>
    void gemm_bloc_slice_wide(int64_t ii, int64_t jj, int64_t l0, int64_t l1, const TA * ap, __m512 * saved,
                              lookahead & ahead) const {
        __m512 acc[8][W];
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
#pragma GCC unroll 3
            for (int j = 0; j < W; ++j) {
                acc[i][j] = l0 == 0 ? _mm512_setzero_ps() : _mm512_loadu_ps((const float *) (saved + i * W + j));
            }
        }
        // Rows are reached as a base and a multiple of one stride (three
        // rows per base): with one pointer per row, the 20 rows of A, B and
        // the next pair's B outnumber the general registers and the loop
        // reloads them from the stack at every step.
        const int64_t sb   = ldb * (int64_t) sizeof(TB);
        auto          step = [&](const TA * a0, int64_t sa, const char * p0, const char * p1, int tail)
                        __attribute__((always_inline)) {
            __m512 b[W];
#pragma GCC unroll 3
            for (int j = 0; j < W; ++j) {
                b[j] = _mm512_insertf32x8(twice(load8((const TB *) (p0 + j * sb), tail)),
                                          load8((const TB *) (p1 + j * sb), tail), 1);
            }
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) {
                const __m512 a = twice(load8(a0 + i * sa, tail));
#pragma GCC unroll 3
                for (int j = 0; j < W; ++j) {
                    acc[i][j] = _mm512_fmadd_ps(a, b[j], acc[i][j]);
                }
            }
        };
        const char * p0 = (const char *) (B + jj * ldb + l0);
        const char * p1 = p0 + W * sb;
        const TA *   a  = ap;
        int64_t      l  = l0;
        // the next pair's B rows, a line at a time (see gemm_bloc_slice)
        for (; l + 16 <= l1; l += 16) {
#pragma GCC unroll 3
            for (int j = 0; j < W; ++j) {
                _mm_prefetch(p1 + W * sb + j * sb, _MM_HINT_T0);
                _mm_prefetch(p1 + 2 * W * sb + j * sb, _MM_HINT_T0);
            }
            ahead.one();
            step(a, KS, p0, p1, 0);
            step(a + 8, KS, p0 + 8 * sizeof(TB), p1 + 8 * sizeof(TB), 0);
            a += 16;
            p0 += 16 * sizeof(TB);
            p1 += 16 * sizeof(TB);
        }
        for (; l < l1; l += 8) {
            step(a, KS, p0, p1, 0);
            a += 8;
            p0 += 8 * sizeof(TB);
            p1 += 8 * sizeof(TB);
        }
        if (l1 + 8 <= k) {
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) {
#pragma GCC unroll 3
                for (int j = 0; j < W; ++j) {
                    _mm512_storeu_ps((float *) (saved + i * W + j), acc[i][j]);
                }
            }
            return;
        }
        if (k % 8 != 0) {
            step(A + ii * lda + l1, lda, p0, p1, (int) (k % 8));
        }
#pragma GCC unroll 2
        for (int g = 0; g < 8; g += 4) {
#pragma GCC unroll 3
            for (int j = 0; j < W; ++j) {
                _mm_storeu_ps(C + (jj + j) * ldc + ii + g,
                              reduce4(_mm512_maskz_extractf32x8_ps((__mmask8) 0xff, acc[g][j], 0), _mm512_maskz_extractf32x8_ps((__mmask8) 0xff, acc[g + 1][j], 0),
                                      _mm512_maskz_extractf32x8_ps((__mmask8) 0xff, acc[g + 2][j], 0), _mm512_maskz_extractf32x8_ps((__mmask8) 0xff, acc[g + 3][j], 0)));
                _mm_storeu_ps(C + (jj + W + j) * ldc + ii + g,
                              reduce4(_mm512_maskz_extractf32x8_ps((__mmask8) 0xff, acc[g][j], 1), _mm512_maskz_extractf32x8_ps((__mmask8) 0xff, acc[g + 1][j], 1),
                                      _mm512_maskz_extractf32x8_ps((__mmask8) 0xff, acc[g + 2][j], 1), _mm512_maskz_extractf32x8_ps((__mmask8) 0xff, acc[g + 3][j], 1)));
            }
        }
    }

    // The f32 pairs of tiles with both operands two rows side by side: an
    // A register holds rows ii + p and ii + 4 + p (p < 4), eight positions
    // each, loaded whole from the slice's interleaved copy (see job); a B
    // register holds rows jj + j and jj + W + j from the block's copy, and
    // its halves swapped give the other two of the four products. Per step
    // four A loads, three B loads and three in-register swaps feed 8·W
    // multiply-adds, where broadcasting each A row into both halves took
    // eight loads that also occupy a vector pipe: on a Zen 5 core the
    // broadcasts alone held the multiply-adds to about 90% of their peak.
    // Accumulator (p, j) carries (ii + p, jj + j) in its low half and
    // (ii + 4 + p, jj + W + j) in its high half, (p, W + j) carries
    // (ii + p, jj + W + j) and (ii + 4 + p, jj + j): every lane still one
    // output's chain over its positions in order. `saved` holds them in
    // that order. The look-ahead's owed lines are asked for one per 16
    // positions; the next pair's B lines are not: the copy is one
    // sequential run, which the hardware fetches ahead by itself, and six
    // requests per 16 positions cost more than they won (one thread,
    // 4096 × 4096 by 128 and 512 rows, 1024², 2048²: 10-17% faster without
    // them, alternating in one process).
    template <int W>
    void gemm_bloc_slice_cross(int64_t ii, int64_t jj, int64_t l0, int64_t l1, const float * ap, __m512 * saved,
                               lookahead & ahead, const float * wb) const {
        alignas(64) __m512 acc[4][2 * W];
        auto               load = [&] {
#pragma GCC unroll 4
            for (int p = 0; p < 4; ++p) {
#pragma GCC unroll 6
                for (int j = 0; j < 2 * W; ++j) {
                    acc[p][j] = l0 == 0 ? _mm512_setzero_ps() : _mm512_loadu_ps((const float *) (saved + p * 2 * W + j));
                }
            }
        };
        auto step = [&](auto a_of, const __m512 (&b)[W]) __attribute__((always_inline)) {
            __m512 bx[W];
#pragma GCC unroll 3
            for (int j = 0; j < W; ++j) {
                bx[j] = _mm512_maskz_shuffle_f32x4((__mmask16) 0xffff, b[j], b[j], 0x4e);
            }
#pragma GCC unroll 4
            for (int p = 0; p < 4; ++p) {
                const __m512 a = a_of(p);
#pragma GCC unroll 3
                for (int j = 0; j < W; ++j) {
                    acc[p][j]     = _mm512_fmadd_ps(a, b[j], acc[p][j]);
                    acc[p][W + j] = _mm512_fmadd_ps(a, bx[j], acc[p][W + j]);
                }
            }
        };
        auto step_copied = [&](const float * a, const float * w) __attribute__((always_inline)) {
            __m512 b[W];
#pragma GCC unroll 3
            for (int j = 0; j < W; ++j) {
                b[j] = _mm512_load_ps(w + 16 * j);
            }
            step([&](int p) __attribute__((always_inline)) { return _mm512_load_ps(a + 16 * p); }, b);
        };
        const float * a = ap;
        const float * w = wb;
        int64_t       l = l0;
        const int64_t steps  = (l1 - l0) / 16;
        bool          summed = false; // acc holds the sums
        if constexpr (W == 3) {
            summed = steps > 0;
        }
        if (summed) {
            // the sums go from `saved` (or zero) to `saved` directly where
            // the slice has no more steps to take and the product goes on
            const bool done = l1 + 8 <= k && (l1 - l0) % 16 == 0;
            const int64_t pf = ahead.take(steps);
            // (or to C where they end the product)
            const bool end  = l1 == k && (l1 - l0) % 16 == 0;
            if (end) {
                f32_cross_4x3_steps_end(l0 == 0 ? nullptr : saved, C + jj * ldc + ii, ldc, a, w, steps, ahead, pf);
            } else {
                f32_cross_4x3_steps(l0 == 0 ? nullptr : saved, done ? saved : &acc[0][0], a, w, steps, ahead, pf);
            }
            if (done || end) {
                return;
            }
            a += 128 * steps;
            w += 32 * W * steps;
            l += 16 * steps;
        } else {
            load();
            for (; l + 16 <= l1; l += 16) {
                ahead.one();
                step_copied(a, w);
                step_copied(a + 64, w + 16 * W);
                a += 128;
                w += 32 * W;
            }
        }
        for (; l < l1; l += 8) {
            step_copied(a, w);
            a += 64;
            w += 16 * W;
        }
        if (l1 + 8 <= k) {
#pragma GCC unroll 4
            for (int p = 0; p < 4; ++p) {
#pragma GCC unroll 6
                for (int j = 0; j < 2 * W; ++j) {
                    _mm512_storeu_ps((float *) (saved + p * 2 * W + j), acc[p][j]);
                }
            }
            return;
        }
        if (k % 8 != 0) {
            // the last positions in place, read exactly
            const int     tail = (int) (k % 8);
            const TA *    a0   = A + ii * lda + l1;
            __m512        b[W];
#pragma GCC unroll 3
            for (int j = 0; j < W; ++j) {
                b[j] = _mm512_insertf32x8(twice(load8(B + (jj + j) * ldb + l1, tail)),
                                          load8(B + (jj + W + j) * ldb + l1, tail), 1);
            }
            step(
                [&](int p) __attribute__((always_inline)) {
                    return _mm512_insertf32x8(twice(load8(a0 + p * lda, tail)), load8(a0 + (4 + p) * lda, tail), 1);
                },
                b);
        }
        // (rows ii … ii + 3 in the low 128 bits, ii + 4 … ii + 7 in the high)
#pragma GCC unroll 3
        for (int j = 0; j < W; ++j) {
            const __m256 s = reduce4x2(acc[0][j], acc[1][j], acc[2][j], acc[3][j]);
            const __m256 x = reduce4x2(acc[0][W + j], acc[1][W + j], acc[2][W + j], acc[3][W + j]);
            _mm_storeu_ps(C + (jj + j) * ldc + ii, _mm256_castps256_ps128(s));
            _mm_storeu_ps(C + (jj + j) * ldc + ii + 4, _mm256_extractf128_ps(x, 1));
            _mm_storeu_ps(C + (jj + W + j) * ldc + ii, _mm256_castps256_ps128(x));
            _mm_storeu_ps(C + (jj + W + j) * ldc + ii + 4, _mm256_extractf128_ps(s, 1));
        }
    }
#endif

    // A tile reads its A rows from the first-level cache while the B rows
    // of the job's tiles stream past from the second level; that holds
    // while the rows fit in about a quarter of a 32 KiB first-level cache,
    // beside the tile's B rows and the next tile's, fetched ahead. Longer
    // rows are cut into slices of KC positions (4 KiB of a row's copy, 2 KiB
    // in the AVX-512 form, whose eight-row sweeps copy twice the rows): for each
    // slice, each row group (or pair of them) sweeps the whole column block,
    // its partial sums kept per tile in between. The slice's rows are
    // copied into one aligned run, rows KC apart: rows of a long A lie a
    // multiple of 4 KiB apart, so in place they all fall on the same cache
    // sets as each other and as the B rows, more lines than the sets have
    // ways, and each sweep keeps evicting the rows it reads next (one
    // thread at 2048² and 4096² × 512 on a Zen 2 core: 52 → 62 GFLOP/s;
    // 4 KiB slices copied reach 60). A row that does not start on a whole
    // vector load would also make every other load cross a cache line.
    // With four-row tiles the 4 KiB slices halve the visits of each tile and
    // their carried sums (16 KiB of copied A beside the B rows): on a shared
    // Zen 2 machine, interleaved one-thread runs at 2048² and 4096² × 512
    // were as fast or a few per cent faster than with 2 KiB, never clearly
    // slower; the spread of the machine (10-20%) hides more.
    static constexpr int64_t KC = (G == 1 ? 4096 : 2048) / (int64_t) sizeof(CA);
    // In the AVX-512 form a last slice of at most a quarter of KC joins the
    // one before it, so that rows of 576 (SmolLM2-135M's width) go in one
    // slice of 576, not 512 and 64: the short slice stored and reloaded
    // every tile's sums for four double steps. One thread, f16 rows by 512
    // f32 rows, 576 × 576, 192 × 576 and 1536 × 576, in turns: 262-268
    // GFLOP/s against 255-262 (the multiply-adds' peak 288); whole slices
    // of 1024 were slower from rows of 1536 on (224-242 against 255-261).
    // The four-row tiles' written-out steps take copies 4 KiB a row: no
    // slice of theirs is longer than KC.
    static constexpr int64_t KC_TAIL = G == 2 ? KC / 4 : 0;
    // rows of a slice's copy lie KS apart
    static constexpr int64_t KS = KC + KC_TAIL;
    // The end of the slice from l0 of positions below `end`.
    static int64_t slice_end(int64_t l0, int64_t end) { return end - l0 <= KS ? end : l0 + KC; }
    // Rows of up to 4 KiB that start on a whole vector are read in place,
    // unsliced, by four-row tiles (half that by the AVX-512 form's): at
    // 1024² the slices' copies and carried sums cost more than the evictions
    // they avoid (one thread: 64 against 75 GFLOP/s). f16 rows of 2048
    // halves are read whole too: in slices, with B from the block's copy,
    // they were no faster, whether A was widened into copies or in the
    // steps (one thread, 2048 × 2048 by 512 rows, in turns in one
    // process: best 78 whole against 74 sliced GFLOP/s). Slices of 512
    // positions, in which a tile's A and B rows fit the first-level cache
    // together, were slower still, and slower on the 2048 × 5632 product
    // too (one thread, in turns: 2048 × 2048 0.93-0.96 of OpenBLAS against
    // 0.98-1.05, 2048 × 5632 0.97-0.98 against 1.02). Taken apart in
    // bench_f16_slices (one column block of 2048 × 2048, one thread, the
    // thread's processor time, medians of five sets against whole rows):
    // slices of 512 | 1024 with A in place 0.97 | 0.98; A's slice copied
    // into one run first 0.99 | 1.00, padded the same (so the rows' shared
    // sets cost about 2%, and mending them only reaches whole rows); the
    // steps without the look-ahead's test 0.97 | 0.98; without carried
    // sums 0.98 | 0.98; each tile run for the stripe's four groups in turn
    // (its B read once from the second level, not four times) 0.85-0.97.
    // With every tile's B kept in the first level the slices reach 1.01 |
    // 1.03, with both A and B 1.02 | 1.04: streaming B costs the slices
    // what A costs whole rows, and whole rows are within 2-4% of the tile's
    // rate over cached rows (6.5-6.9 cycles a step against 6 for its
    // multiply-adds). Nor are the conversions in the steps that cost: A's
    // slices widened into f32 copies first were 0.94 | 0.96, and over
    // cached rows 0.99 | 1.03, no faster than the f16 steps.
    static constexpr int64_t WHOLE = 4096 / (int64_t) sizeof(TA) / G;

    // The four-row f32 tiles of width 3 (and the widened f16 ones) read
    // their B rows from a copy of the column block made once per block and
    // thread, laid out in the order the sweeps read it: per slice of KC
    // positions, per tile, per 16 positions the three rows' 64 bytes of
    // floats one after another. A sweep
    // then reads one sequential run instead of three rows a multiple of
    // 4 KiB apart that restart at every tile, which the hardware fetches
    // ahead better and which do not crowd the same cache sets as A's
    // copy. The block's B rows are the same for every stripe of A, and
    // with one thread or a few the next job is mostly the same block's,
    // so the copy costs one read of the block per thread.
    static constexpr bool PACK_B = G == 1 && std::is_same_v<CA, float> && (std::is_same_v<TB, float> || WIDEN);

    struct alignas(64) line {
        float v[16];
    };

    // The AVX-512 form's f32 pairs of tiles (and those of widened f16 rows
    // by f32 rows) read B from a copy of the column block too, in the order
    // of their sweeps: per slice of KC positions, per pair of tiles (those
    // of width RN from jj0 to jj1, then those of width RN − 1 to jj2; a tile
    // left without a pair reads B in place), per 8 positions one line per register: row jj + j's eight
    // elements, then row jj + W + j's. A step then loads each of its B
    // registers whole from one sequential run, where in place it took two
    // loads and an insert from six rows a multiple of 4 KiB apart, which
    // fall on the same first-level sets.
    static constexpr bool PACK_WIDE = G == 2 && (std::is_same_v<TA, float> || WIDE_F16) && std::is_same_v<TB, float>;

    // Tiles in one column block: one block below BN tiles (see run), one
    // block of all of them up to about 1.5 BN, and blocks of at most that
    // from there on.
    static constexpr int64_t MAX_BLOCK_TILES = WIDE_F16 ? 143 : PACK_WIDE ? 71 : 35;

    // Eight whole elements of A's row at `from` into a slice copy, widened.
    static __attribute__((always_inline)) inline void copy8(float * to, const TA * from) {
        if constexpr (std::is_same_v<TA, float>) {
            memcpy(to, from, 8 * sizeof(float));
        } else {
            _mm256_storeu_ps(to, load8(from, 0));
        }
    }

    // A thread's buffer of `lines` lines for a job's partial sums.
    static std::vector<line> & job_sums(size_t lines) {
        thread_local std::vector<line> sums;
        sums.resize(lines);
        return sums;
    }

    // The floats of a copy; null for an empty one, whose data() may be null
    // itself and so has no first line to take.
    static float * floats_of(std::vector<line> & packed) { return packed.empty() ? nullptr : packed.front().v; }

    // Floats of the wide copy per position of a slice.
    static int64_t wide_per_position(int64_t jj0, int64_t jj1, int64_t jj2, int RN) {
        const int64_t t = (jj1 - jj0) / RN, u = RN > 2 ? (jj2 - jj1) / (RN - 1) : 0;
        return 2 * RN * (t / 2) + 2 * (RN - 1) * (u / 2);
    }

    // The wide copy of the block's pairs over positions 0 … full − 1 (a
    // multiple of 8), made unless `have` says it is this block's already;
    // without `fill` only its room, for the caller to fill (see fill_wide).
    const float * packed_wide_b(int64_t jj0, int64_t jj1, int64_t jj2, int RN, int64_t full, int64_t & have,
                                bool fill = true) const {
        thread_local std::vector<line> packed;
        if (have != jj0) {
            packed.resize((size_t) ((wide_per_position(jj0, jj1, jj2, RN) * full + 15) / 16));
            if (fill) {
                fill_wide(floats_of(packed), jj0, jj1, jj2, RN, full, 0, full, true);
            }
            have = jj0;
        }
        // (none where the block has no pair)
        return floats_of(packed);
    }

    // The wide copy's slices from position lb to le (slice starts) into
    // `to`, the pairs of width RN among them only with `first_width`.
    // Filled one pair of source rows at a time, each read from start to
    // end: in the copy's order every slice of a block restarts at all of its
    // rows, short runs the hardware fetched ahead poorly.
    void fill_wide(float * to, int64_t jj0, int64_t jj1, int64_t jj2, int RN, int64_t full, int64_t lb, int64_t le,
                   bool first_width) const {
        const int64_t per = wide_per_position(jj0, jj1, jj2, RN);
        int64_t       at  = 0; // floats per position of the pairs before
        auto          pairs = [&](int64_t from, int64_t end, int W, bool on) {
            for (int64_t jj = from; W > 0 && jj + 2 * W <= end; jj += 2 * W, at += 2 * W) {
                for (int j = 0; on && j < W; ++j) {
                    const float * r0 = B + (jj + j) * ldb;
                    const float * r1 = B + (jj + W + j) * ldb;
                    for (int64_t l0 = lb; l0 < le; l0 = slice_end(l0, full)) {
                        const int64_t l1 = slice_end(l0, full);
                        float *       d  = to + per * l0 + at * (l1 - l0) + 16 * j;
                        for (int64_t l = l0; l < l1; l += 8, d += 16 * W) {
                            memcpy(d, r0 + l, 8 * sizeof(float));
                            memcpy(d + 8, r1 + l, 8 * sizeof(float));
                        }
                    }
                }
            }
        };
        pairs(jj0, jj1, RN, first_width);
        pairs(jj1, jj2, RN > 2 ? RN - 1 : 0, true);
    }

    // The copy of the t3 tiles of width 3 from B's row jj0 over positions
    // 0 … k16 − 1 (whole runs of 16), made unless `have` says it is this
    // block's already (have: first row of the block copied, −1: none).
    const float * packed_b(int64_t jj0, int64_t t3, int64_t k16, int64_t & have) const {
        static_assert(std::is_same_v<TB, float> || std::is_same_v<TB, dade_fp16_t>, "f32 or widened f16 rows");
        thread_local std::vector<line> packed;
        if (have != jj0) {
            packed.resize((size_t) (3 * t3 * (k16 / 16)));
            line * to = packed.data();
            for (int64_t l0 = 0; l0 < k16; l0 = slice_end(l0, k16)) {
                const int64_t l1 = slice_end(l0, k16);
                for (int64_t t = 0; t < t3; ++t) {
                    const TB * b = B + (jj0 + 3 * t) * ldb;
                    for (int64_t l = l0; l < l1; l += 16, to += 3) {
                        for (int j = 0; j < 3; ++j) {
                            if constexpr (std::is_same_v<TB, float>) {
                                memcpy(to[j].v, b + j * ldb + l, sizeof(line));
                            } else {
                                _mm256_store_ps(to[j].v, load8(b + j * ldb + l, 0));
                                _mm256_store_ps(to[j].v + 8, load8(b + j * ldb + l + 8, 0));
                            }
                        }
                    }
                }
            }
            have = jj0;
        }
        return floats_of(packed);
    }

    // The tiles of the R rows from ii over the column block, either whole
    // (gemm_bloc) or for the slice l0 … l1 − 1 (`saved`: per tile, R × RN
    // vectors). With fill_b the pairs of width 3 fill their part of the
    // block's copy of B for the slice as they read it (see
    // f32_cross_4x3_sweep; the caller sees that they run in one piece).
    // With widen_a (widened f16 rows) the first of them widens A's slice
    // into `ap` for the others (f32_cross_4x3_widen_pair).
    template <int RN, int R>
    void sweep(int64_t ii, int64_t jj0, int64_t jj1, int64_t jj2, int64_t l0, int64_t l1, const CA * ap, int64_t as,
               __m256 (*saved)[R * RN], lookahead ahead, const float * pb = nullptr, bool fill_b = false,
               bool widen_a = false) const {
        int64_t jj = jj0, t = 0;
        // the wide pairs' copy of B, at this slice's first pair
        const float * wb = nullptr;
        if constexpr (PACK_WIDE) {
            wb = pb;
        }
        (void) wb, (void) fill_b, (void) widen_a; // (read only where the pairs are compiled)
        // the tiles of width W up to `end`
        auto run = [&](auto width, int64_t end) {
            constexpr int W = decltype(width)::value;
#if defined(__AVX512F__)
            // eight rows: neighbouring tiles in pairs
            if constexpr (R == 8) {
                if constexpr (PACK_WIDE && W == 3) {
                    // the pairs in one piece where each ends the slice's
                    // steps whole (see f32_cross_4x3_sweep)
                    const int64_t steps = (l1 - l0) / 16;
                    const bool    last  = l1 == k;
                    const bool    whole = saved != nullptr && steps > 0 && (l1 - l0) % 16 == 0 && (last || l1 + 8 <= k);
                    if constexpr (WIDE_F16) {
                        if (whole && widen_a && jj + 2 * W <= end) {
                            // the first pair widens A's slice for the others
                            DADE_CHECK_TEXT(!fill_b, "!fill_b");
                            ahead.add();
                            ahead.add();
                            const int64_t  pf  = ahead.take(steps);
                            __m512 * const s   = (__m512 *) saved[t];
                            const TA *     src = A + ii * lda + l0;
                            float * const  c   = C + jj * ldc + ii;
                            float * const  ap1 = (float *) ap;
                            if (l0 == 0 && last) {
                                f32_cross_4x3_widen_pair<true, true>(s, ap1, wb, steps, ahead, pf, src, lda, c, ldc);
                            } else if (l0 == 0) {
                                f32_cross_4x3_widen_pair<true>(s, ap1, wb, steps, ahead, pf, src, lda);
                            } else if (last) {
                                f32_cross_4x3_widen_pair<false, true>(s, ap1, wb, steps, ahead, pf, src, lda, c, ldc);
                            } else {
                                f32_cross_4x3_widen_pair<false>(s, ap1, wb, steps, ahead, pf, src, lda);
                            }
                            jj += 2 * W;
                            t += 2;
                            wb += 2 * W * (l1 - l0);
                            widen_a = false;
                        }
                    }
                    const int64_t pairs = whole ? (end - jj) / (2 * W) : 0;
                    if (pairs > 0) {
                        __m512 * const s    = (__m512 *) saved[t];
                        float * const  c    = C + jj * ldc + ii;
                        const int64_t  per2 = 2 * ahead.per;
                        const float *  b    = fill_b ? B + jj * ldb + l0 : nullptr;
                        if (l0 == 0 && last) {
                            f32_cross_4x3_sweep<true, true>(s, c, ldc, ap, wb, steps, pairs, ahead, per2, b, ldb);
                        } else if (l0 == 0) {
                            f32_cross_4x3_sweep<true, false>(s, c, ldc, ap, wb, steps, pairs, ahead, per2, b, ldb);
                        } else if (last) {
                            f32_cross_4x3_sweep<false, true>(s, c, ldc, ap, wb, steps, pairs, ahead, per2, b, ldb);
                        } else {
                            f32_cross_4x3_sweep<false, false>(s, c, ldc, ap, wb, steps, pairs, ahead, per2, b, ldb);
                        }
                        fill_b = false;
                        jj += 2 * W * pairs;
                        t += 2 * pairs;
                        wb += 2 * W * (l1 - l0) * pairs;
                    }
                    DADE_CHECK_TEXT(!fill_b && !widen_a, "the pairs of width 3 filled their copies of A and B");
                }
                for (; saved != nullptr && jj + 2 * W <= end; jj += 2 * W, t += 2) {
                    ahead.add();
                    ahead.add();
                    if constexpr (PACK_WIDE) {
                        gemm_bloc_slice_cross<W>(ii, jj, l0, l1, ap, (__m512 *) saved[t], ahead, wb);
                        wb += 2 * W * (l1 - l0);
                    } else {
                        gemm_bloc_slice_wide<W>(ii, jj, l0, l1, ap, (__m512 *) saved[t], ahead);
                    }
                }
            }
#endif
            for (; jj < end; jj += W, ++t) {
                if (saved == nullptr) {
                    ahead.step();
                    gemm_bloc<R, W>(ii, jj);
                } else if constexpr (G == 1) {
                    // asked for inside the tile's loop; the first tile
                    // copies the slice of A's rows for the others
                    ahead.add();
                    const float * p = W == 3 && pb != nullptr ? pb + 48 * t * ((l1 - l0) / 16) : nullptr;
                    // (widened f16 rows are read in place)
                    constexpr bool COPY = !WIDEN;
                    if (COPY && t == 0) {
                        gemm_bloc_slice<R, W, COPY>(ii, jj, l0, l1, ap, as, saved[t], ahead, p);
                    } else {
                        gemm_bloc_slice<R, W>(ii, jj, l0, l1, ap, as, saved[t], ahead, p);
                    }
                } else if constexpr (PACK_WIDE && R == 8) {
                    // the copy holds the rows interleaved for the pairs: a
                    // tile left without a pair reads them in place
                    ahead.step();
                    gemm_bloc_slice<R, W, false, true>(ii, jj, l0, l1, nullptr, lda, saved[t], ahead);
                } else {
                    ahead.step();
                    gemm_bloc_slice<R, W>(ii, jj, l0, l1, ap, as, saved[t], ahead);
                }
            }
        };
        run(std::integral_constant<int, RN>{}, jj1);
        if constexpr (RN > 2) {
            // with width 2 every tile has full width
            run(std::integral_constant<int, RN - 1>{}, jj2);
        }
        if constexpr (G == 1) {
            ahead.rest();
        }
        DADE_CHECK_TEXT(jj == jj2, "jj == jj2");
    }

    // The tiles of the R rows from ii over the column block over the whole
    // dot product (as sweep, unsliced), from the block's last tile to its
    // first.
    template <int RN, int R>
    void sweep_back(int64_t ii, int64_t jj0, int64_t jj1, int64_t jj2, lookahead ahead) const {
        // first row of the tiles of width RN − 1 (none where RN is 2)
        const int64_t mid = std::max(jj0, jj1);
        DADE_CHECK_TEXT((mid - jj0) % RN == 0 && (RN > 2 ? (jj2 - mid) % (RN - 1) == 0 : jj2 == mid),
                        "whole tiles from both ends");
        if constexpr (RN > 2) {
            for (int64_t jj = jj2 - (RN - 1); jj >= mid; jj -= RN - 1) {
                ahead.step();
                gemm_bloc<R, RN - 1>(ii, jj);
            }
        }
        for (int64_t jj = mid - RN; jj >= jj0; jj -= RN) {
            ahead.step();
            gemm_bloc<R, RN>(ii, jj);
        }
    }

    // Rows of A that the four-row tiles read whole, in place (see WHOLE):
    // up to WHOLE positions of whole steps, starting on whole vectors
    // (or too short for a double step).
    bool rows_whole() const {
        const bool    aligned = ((uintptr_t) A | (uintptr_t) (lda * (int64_t) sizeof(TA))) % (8 * sizeof(TA)) == 0;
        const int64_t full    = k - k % 8;
        return full <= WHOLE && (aligned || full < 2 * 8);
    }

    // f16 rows by f32 rows read whole on one thread go tile by tile over
    // stripes of two jobs' rows (32 where m is a multiple of 16), each tile
    // for the stripe's row groups in turn, where each row group swept the
    // block's tiles: a tile's three B rows (24 KiB at rows of 2048) are then
    // read from the second-level cache once per 32 rows of A, not once per
    // four, and serve eight groups from the first level, while A's rows
    // (16 KiB a group, half B's bytes a step) stream past. Swept by row
    // groups, the steps took about 0.5 of their 7 cycles waiting for B (a
    // loop of the tile alone over a column block of 2048 × 2048 by 72 rows:
    // 6.55 cycles a step with one tile's B kept, 7.0 streamed, 6.2 with
    // every row in the first level; by tiles over 16 rows 6.9, over 32 and
    // 64 rows 6.8). One thread, 2048 × 2048 and 5632 × 2048 by 512 rows,
    // against main's binary in turns: 88.6-91.0 GFLOP/s against 85.8-88.0,
    // 1.00-1.03 of OpenBLAS's f32 product against 0.95-0.99. The look-ahead
    // brings the next stripe's rows to the second-level cache a share before
    // each tile, so only one thread, whose next stripe is known, takes this
    // order. Sliced rows go so too, slice by slice over the same pairs of
    // stripes (stripe_slices_by_tiles), their sums carried per tile and row
    // group from one slice to the next: a tile's B slice (12 KiB of the
    // block's copy) then serves eight groups from the first level while the
    // stripe's A slice (64 KiB of f16) comes from the second. One thread,
    // AVX2 form on a Zen 5 core, 2048 × 5632 by 512 rows, in turns with
    // each row group sweeping the block in one process: 1.016-1.035 times
    // as fast (an A/A 0.997-1.002), 1.03-1.05 of OpenBLAS's f32 product
    // against 1.00-1.02. (Zen 3, stripes of 16 rows: slower, 86.3 against
    // 88.6 GFLOP/s of processor time.) Asking for the next tile's B lines
    // in a share before each group's run was 4% slower; taking the groups
    // backward on every other tile, no different. Several threads keep the
    // row groups' sweeps: one job's 16 rows tile by tile, without the next
    // job's rows to ask for, gave 0.91-1.06 of them at 4 threads (an A/A
    // 0.93-0.99), no gain shown. The tiles' sums are the same in any order.
    static constexpr bool BY_TILES = G == 1 && WIDEN && std::is_same_v<TB, float>;

    // The stripe of S row groups from ii over the column block of `tiles`
    // tiles, tile by tile, over the whole dot product; the look-ahead asks
    // for the next_rows rows from next_ii (−1: none).
    template <int RN, int S>
    void stripe_by_tiles(int64_t ii, int64_t jj0, int64_t jj1, int64_t jj2, int64_t next_ii, int64_t next_rows,
                         int64_t tiles) const {
        const int64_t full = k - k % 8;
        lookahead     ahead;
        if (next_ii >= 0 && full > 0) {
            const int64_t lines = (full * (int64_t) sizeof(TA) + 63) / 64;
            ahead.set((const char *) (A + next_ii * lda), lda * (int64_t) sizeof(TA), next_rows, lines,
                      (next_rows * lines + S * tiles - 1) / (S * tiles));
        }
        int64_t jj  = jj0;
        auto    run = [&](auto width, int64_t end) {
            constexpr int W = decltype(width)::value;
            for (; jj < end; jj += W) {
                for (int r = 0; r < S; ++r) {
                    ahead.step();
                    gemm_bloc<4, W>(ii + 4 * r, jj);
                }
            }
        };
        run(std::integral_constant<int, RN>{}, jj1);
        if constexpr (RN > 2) {
            run(std::integral_constant<int, RN - 1>{}, jj2);
        }
        ahead.rest();
        DADE_CHECK_TEXT(jj == jj2, "jj == jj2");
    }

    // The stripe of S row groups from ii over the column block of `tiles`
    // tiles for sliced rows (see BY_TILES), slice by slice, each slice tile
    // by tile, each tile for the stripe's row groups in turn, their sums
    // carried in `saved` (per tile, per group, 4 × RN vectors) from one
    // slice to the next. The look-ahead asks for the stripe's next slice of
    // A, after its last slice for the first slice of the next_rows rows
    // from next_ii (−1: none). pb: the block's copy of B (see packed_b),
    // `per` floats a position; null where the block has no tiles of 3.
    template <int RN, int S>
    void stripe_slices_by_tiles(int64_t ii, int64_t jj0, int64_t jj1, int64_t jj2, int64_t next_ii,
                                int64_t next_rows, int64_t tiles, const float * pb, int64_t per,
                                __m256 * saved) const {
        const int64_t full = k - k % 8;
        for (int64_t l0 = 0; l0 < full; l0 = slice_end(l0, full)) {
            const int64_t l1   = slice_end(l0, full);
            int64_t       row  = -1, from = 0, to = 0, rows = 0;
            if (l1 < full) {
                row = ii, from = l1, to = slice_end(l1, full), rows = 4 * S;
            } else if (next_ii >= 0) {
                row = next_ii, from = 0, to = slice_end(0, full), rows = next_rows;
            }
            lookahead ahead;
            if (row >= 0 && rows > 0) {
                const int64_t lines = ((to - from) * (int64_t) sizeof(TA) + 63) / 64;
                ahead.set((const char *) (A + row * lda + from), lda * (int64_t) sizeof(TA), rows, lines,
                          (rows * lines + S * tiles - 1) / (S * tiles));
            }
            const float * ps = pb == nullptr ? nullptr : pb + per * l0;
            int64_t       jj = jj0, t = 0;
            auto          run = [&](auto width, int64_t end) {
                constexpr int W = decltype(width)::value;
                for (; jj < end; jj += W, ++t) {
                    const float * p = W == 3 && ps != nullptr ? ps + 48 * t * ((l1 - l0) / 16) : nullptr;
                    for (int r = 0; r < S; ++r) {
                        ahead.add();
                        gemm_bloc_slice<4, W>(ii + 4 * r, jj, l0, l1, nullptr, KS, saved + (t * S + r) * 4 * RN,
                                              ahead, p);
                    }
                }
            };
            run(std::integral_constant<int, RN>{}, jj1);
            if constexpr (RN > 2) {
                run(std::integral_constant<int, RN - 1>{}, jj2);
            }
            ahead.rest();
            DADE_CHECK_TEXT(jj == jj2, "jj == jj2");
        }
    }

    // Whether the first sweep of the slice l0 … l1 − 1 fills the block's
    // copy of B for its pairs of width 3 (from jj0 to jj1): they run in one
    // piece (f32_cross_4x3_sweep), on sums carried to another slice or put
    // into C by the last. (The same slices' other sweeps widen A's f16
    // rows in their first pair.)
    bool fill_b_in_sweep(int64_t jj0, int64_t jj1, int64_t l0, int64_t l1) const {
        return (jj1 - jj0) / 6 > 0 && l1 - l0 >= 16 && (l1 - l0) % 16 == 0 && (l1 + 8 <= k || l1 == k);
    }

    template <int RN, int BM>
    void job(int64_t ii, int64_t jj0, int64_t jj1, int64_t jj2, int64_t next_ii, int64_t & packed_jj0) const {
        // row groups a register tile holds
        constexpr int H       = BM < G ? BM : G;
        constexpr int R       = 4 * H;
        const int64_t full    = k - k % 8;
        // the pairs of tiles of the AVX-512 form run only in slices, which
        // need one whole step: below 8 positions the tail alone runs
        const bool    sliced  = (R == 8 && full > 0) || !rows_whole();
        const int64_t tiles   = (jj1 - jj0) / RN + (RN > 2 ? (jj2 - jj1) / (RN - 1) : 0);
        // The A rows the sweep after this one reads: the next row groups',
        // the first groups' in the next slice, or after the job's last sweep
        // the first groups' of the job that follows (next_ii, −1: none).
        auto ahead = [&](int r, int64_t l0, int64_t l1) {
            lookahead la;
            int64_t   row = -1, from = l0, to = l1;
            if (r + H < BM) {
                row = ii + 4 * (r + H);
            } else if (l1 < full) {
                row = ii, from = l1, to = slice_end(l1, full);
            } else if (next_ii >= 0) {
                row = next_ii, from = 0, to = slice_end(0, full);
            }
            if (row >= 0 && to > from) {
                const int64_t lines = ((to - from) * (int64_t) sizeof(TA) + 63) / 64;
                la.set((const char *) (A + row * lda + from), lda * (int64_t) sizeof(TA), R, lines,
                       (R * lines + tiles - 1) / tiles);
            }
            return la;
        };
        if (!sliced) {
            for (int r = 0; r < BM; r += H) {
                // Every other row group of A walks the block backward, so
                // that each sweep starts on the tiles whose B rows the one
                // before read last. A block's B rows of 2048 f32 elements
                // (590 KiB for 24 tiles) outgrow the second-level cache:
                // swept always in one direction, each sweep evicted the rows
                // the next one read first and took every B row from the
                // third level. One thread, alternating runs against
                // OpenBLAS's f32 product: f16 5632 × 2048 by 512 rows
                // 0.90-0.94 to 0.97-0.99, 2048 × 2048 0.92-0.96 to
                // 0.95-0.96. The tiles' sums are the same whatever their
                // order.
                if (G == 1 && (ii / 4 + r) % 2 == 1) {
                    sweep_back<RN, R>(ii + 4 * r, jj0, jj1, jj2, ahead(r, 0, full));
                } else {
                    sweep<RN, R>(ii + 4 * r, jj0, jj1, jj2, 0, 0, nullptr, 0, nullptr, ahead(r, 0, full));
                }
            }
            return;
        }
        // Partial sums between slices: per row group and tile, the tile's
        // 4 × width vectors; the H groups a sweep holds are consecutive, so
        // their sums lie together as the sweep's per tile R × width.
        const float * pb  = nullptr;
        int64_t       per = 0; // floats of pb per position
        if constexpr (PACK_B && RN == 3) {
            pb  = packed_b(jj0, (jj1 - jj0) / 3, full / 16 * 16, packed_jj0);
            per = 3 * ((jj1 - jj0) / 3);
        }
        // A block new to the thread has its copy of B filled slice by slice
        // by the slice's first sweep, whose pairs of width 3 read B's rows
        // in place and store them into the copy as they go (see
        // fill_b_in_sweep), where a pass of its own copied the whole block
        // before the job's first sweep.
        bool fresh = false;
        if constexpr (PACK_WIDE && R == 8) {
            fresh = RN == 3 && packed_jj0 != jj0;
            pb    = packed_wide_b(jj0, jj1, jj2, RN, full, packed_jj0, !fresh);
            per   = wide_per_position(jj0, jj1, jj2, RN);
        }
        // (the AVX-512 form's off the stack: 215 KiB for the widest block
        // of widened f16 rows)
        using sums_of_groups = __m256(*)[MAX_BLOCK_TILES][4 * RN];
        __m256         on_stack[G == 1 ? BM * MAX_BLOCK_TILES * 4 * RN : 1];
        sums_of_groups saved = (sums_of_groups) on_stack;
        if constexpr (G != 1) {
            saved = (sums_of_groups) floats_of(job_sums((size_t) (BM * MAX_BLOCK_TILES * 4 * RN / 2)));
        }
        // (none for widened f16 rows, read in place)
        alignas(64) CA ap[WIDEN ? 1 : R * KS];
        for (int64_t l0 = 0; l0 < full; l0 = slice_end(l0, full)) {
            const int64_t l1 = slice_end(l0, full);
            for (int r = 0; r < BM; r += H) {
                // (the four-row tiles' first tile of the sweep copies them
                // as it reads them, which overlaps the copy with the work)
                // (a slice whose pairs do not run in one piece and the pairs
                // of width RN − 1 copied apart)
                bool fill_b = false, widen_a = false;
                if constexpr (PACK_WIDE && R == 8) {
                    if (fresh && r == 0) {
                        fill_b = fill_b_in_sweep(jj0, jj1, l0, l1);
                        fill_wide((float *) pb, jj0, jj1, jj2, RN, full, l0, l1, !fill_b);
                    }
                    // (widened f16 rows: by the sweep's first pair, but for
                    // the sweeps that fill B's copy)
                    widen_a = WIDE_F16 && RN == 3 && !fill_b && fill_b_in_sweep(jj0, jj1, l0, l1);
                }
                if constexpr (PACK_WIDE && R == 8) {
                    const TA * a = A + (ii + 4 * r) * lda + l0;
                    // per 8 positions, rows p and 4 + p side by side for
                    // p < 4 (see gemm_bloc_slice_cross)
                    for (int64_t l = 0; !widen_a && l < l1 - l0; l += 8) {
                        for (int p = 0; p < 4; ++p) {
                            copy8(ap + 8 * l + 16 * p, a + p * lda + l);
                            copy8(ap + 8 * l + 16 * p + 8, a + (4 + p) * lda + l);
                        }
                    }
                } else if constexpr (!WIDEN) {
                    // (widened f16 rows are read in place)
                    for (int i = 0; G != 1 && i < R; ++i) {
                        const TA * a = A + (ii + 4 * r + i) * lda + l0;
                        if constexpr (WIDE_F16) {
                            for (int64_t l = 0; l < l1 - l0; l += 8) {
                                copy8(ap + i * KS + l, a + l);
                            }
                        } else {
                            memcpy(ap + i * KS, a, (size_t) (l1 - l0) * sizeof(TA));
                        }
                    }
                }
                sweep<RN, R>(ii + 4 * r, jj0, jj1, jj2, l0, l1, ap, KS, (__m256(*)[R * RN]) saved[r],
                             ahead(r, l0, l1), pb == nullptr ? nullptr : pb + per * l0, fill_b, widen_a);
            }
        }
    }

    template <int RN, int BM> void gemm(int64_t m, int64_t n, int64_t BN) const {
        DADE_CHECK_TEXT(m % (4 * BM) == 0, "m % (RM * BM) == 0");
        const int64_t Y       = m / (4 * BM);
        const int64_t xtiles  = (n + RN - 1) / RN;
        const int64_t F       = n - xtiles * (RN - 1);
        // Blocks are cut in units of U tiles: the eight-row sweeps take
        // their tiles in pairs, and a block of an odd count leaves one tile
        // to run alone at half the pairs' width. (Only the last block may
        // hold fewer.)
        constexpr int64_t U     = G == 2 && BM >= 2 ? 2 : 1;
        const int64_t     units = (xtiles + U - 1) / U;
        const int64_t     BU    = BN / U;
        const int64_t NB_BN   = units < BU ? 1 : (units + BU / 2) / BU;
        const int64_t SIZE_BN = (units + NB_BN - 1) / NB_BN;
        const int64_t jj_BN   = units - NB_BN * (SIZE_BN - 1);
        DADE_CHECK_TEXT(jj_BN * SIZE_BN + (NB_BN - jj_BN) * (SIZE_BN - 1) == units,
                        "jj_BN * SIZE_BN + (NB_BN - jj_BN) * (SIZE_BN - 1) == units");
        DADE_CHECK_TEXT(U * SIZE_BN <= MAX_BLOCK_TILES, "U * SIZE_BN <= MAX_BLOCK_TILES");
        // first tile of block b
        auto block_tile = [&](int64_t b) { return std::min(U * start_of(b, jj_BN, SIZE_BN), xtiles); };
        // One thread takes every job itself, in order (a unit of one task
        // has its counters to itself), so it may take two stripes at once.
        if constexpr (BY_TILES) {
            if (params->nth == 1) {
                const bool                     whole      = rows_whole();
                const int64_t                  full       = k - k % 8;
                int64_t                        packed_jj0 = -1;
                thread_local std::vector<line> sums;
                if (!whole) {
                    // per tile of a block, per group of two stripes, 4 × RN vectors
                    sums.resize((size_t) (MAX_BLOCK_TILES * 2 * BM * 4 * RN / 2));
                }
                for (int64_t b = 0; b < NB_BN; ++b) {
                    const int64_t jj0   = start_of(block_tile(b), F, RN);
                    const int64_t jj2   = start_of(block_tile(b + 1), F, RN);
                    const int64_t jj1   = std::min(jj2, F * RN);
                    const int64_t tiles = (jj1 - jj0) / RN + (RN > 2 ? (jj2 - jj1) / (RN - 1) : 0);
                    const float * pb    = nullptr;
                    int64_t       per   = 0; // floats of pb per position
                    if constexpr (RN == 3) {
                        if (!whole) {
                            pb  = packed_b(jj0, (jj1 - jj0) / 3, full / 16 * 16, packed_jj0);
                            per = 3 * ((jj1 - jj0) / 3);
                        }
                    }
                    for (int64_t y = 0; y < Y; y += 2) {
                        // the stripes after these two, in this block or the next
                        const int64_t next = y + 2 < Y ? y + 2 : b + 1 < NB_BN ? 0 : -1;
                        const int64_t rows  = next < 0 ? 0 : std::min<int64_t>(2, Y - next) * 4 * BM;
                        const int64_t ahead = next < 0 ? -1 : next * 4 * BM;
                        __m256 * const saved = (__m256 *) floats_of(sums);
                        if (whole && y + 1 < Y) {
                            stripe_by_tiles<RN, 2 * BM>(y * 4 * BM, jj0, jj1, jj2, ahead, rows, tiles);
                        } else if (whole) {
                            stripe_by_tiles<RN, BM>(y * 4 * BM, jj0, jj1, jj2, ahead, rows, tiles);
                        } else if (y + 1 < Y) {
                            stripe_slices_by_tiles<RN, 2 * BM>(y * 4 * BM, jj0, jj1, jj2, ahead, rows, tiles, pb,
                                                               per, saved);
                        } else {
                            stripe_slices_by_tiles<RN, BM>(y * 4 * BM, jj0, jj1, jj2, ahead, rows, tiles, pb, per,
                                                           saved);
                        }
                    }
                }
                return;
            }
        }
        // with the counter preset for this one product, no task waits for
        // another, neither here nor at the end; without a pool the caller
        // takes jobs ith, ith + nth, ...
        dade_threadpool * pool = params->threadpool;
        if (pool != nullptr && !params->chunks_preset) {
            if (params->ith == 0) {
                dade_threadpool_chunk_set(pool, params->nth);
            }
            dade_barrier(pool);
        }
        int64_t packed_jj0 = -1;
        for (int64_t jb = params->ith; jb < Y * NB_BN;) {
            const int64_t y = jb % Y, b = jb / Y;
            const int64_t ii  = y * 4 * BM;
            const int64_t jj0 = start_of(block_tile(b), F, RN);
            const int64_t jj2 = start_of(block_tile(b + 1), F, RN);
            const int64_t jj1 = std::min(jj2, F * RN);
            // With one thread its next job is the next one; with more it is
            // unknown until taken, and rows fetched on a guess would mostly
            // be read by another core, costing memory traffic where the
            // product is bound by it.
            const int64_t next = params->nth == 1 && jb + 1 < Y * NB_BN ? (jb + 1) % Y * 4 * BM : -1;
            job<RN, BM>(ii, jj0, jj1, jj2, next, packed_jj0);
            jb = pool != nullptr ? dade_threadpool_chunk_add(pool, 1) : jb + params->nth;
        }
        if (pool != nullptr && !params->chunks_preset) {
            dade_barrier(pool);
        }
    }

    void run(int64_t m, int64_t n, blockmm_plan plan) const {
        // The f32 pairs' blocks are twice as wide: each A row group then
        // sweeps twice the tiles per copy of its slice and is read from
        // memory half as often, and the block's B rows of a slice (144 KiB
        // at 4096 × 4096 by 512 rows) still lie in the second-level cache;
        // one thread 0-8% faster on 4096 × 4096 by 128 and 512 rows, 1024²
        // and 2048², all threads 6-9% (alternating in one process). For
        // sliced f16 rows (2048 × 5632 by 512, one thread) blocks of 6, 8,
        // 12 or 32 tiles were slower than 24: 0.84-0.97 of OpenBLAS's f32
        // product against 0.96-0.99.
        // On one thread the widened f16 rows take blocks twice as wide
        // again: each row's slices are then widened into their copy half as
        // often (once per block), and a slice of the block's B copy (528
        // KiB at n = 512) still lies in the second-level cache. One thread,
        // 2048 × 2048, 5632 × 2048 and 2048 × 5632 by 512 rows, in turns
        // in one process: 1.016-1.027 times as fast (medians; the same code
        // in both places of the comparison 1.00-1.01); at three threads,
        // where each thread copies every block it takes a job of, 0.96-1.00,
        // so several threads keep 48.
        const int64_t BN = WIDE_F16 && params->nth == 1 ? 96 : PACK_WIDE ? 48 : 24;
        switch (plan.rn * 10 + plan.bm) {
            case 34: gemm<3, 4>(m, n, BN); break;
            case 32: gemm<3, 2>(m, n, BN); break;
            case 31: gemm<3, 1>(m, n, BN); break;
            case 24: gemm<2, 4>(m, n, BN); break;
            case 22: gemm<2, 2>(m, n, BN); break;
            case 21: gemm<2, 1>(m, n, BN); break;
            default:
                dade_log_internal(DADE_LOG_LEVEL_ERROR, "mnpack<%d, %d> block size not supported\n", 4, plan.rn);
                DADE_CHECK_TEXT(false, "false");
        }
    }
};

// One slice of the product with the pair's kernels, G as above.
template <int G>
void blockmm_float_run(const dade_compute_params * params, int64_t m, int64_t n, int64_t k, const void * A,
                       int64_t lda, const void * B, int64_t ldb, float * C, int64_t ldc, int Atype, int Btype,
                       blockmm_plan plan) {
    auto run = [&](auto a, auto b) {
        using TA                      = decltype(a);
        using TB                      = decltype(b);
        const block_blas<TA, TB, G> bb = {params, (const TA *) A, (const TB *) B, C, k, lda, ldb, ldc};
        bb.run(m, n, plan);
    };
    if (Atype == DADE_KERNEL_TYPE_F32) {
        run(float{}, float{});
    } else if (Atype == DADE_KERNEL_TYPE_BF16) {
        run(dade_bf16_t{}, dade_bf16_t{});
    } else if (Btype == DADE_KERNEL_TYPE_F16) {
        run(dade_fp16_t{}, dade_fp16_t{});
    } else {
        run(dade_fp16_t{}, float{});
    }
}

} // namespace
