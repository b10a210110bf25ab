// AVX2 register-tile kernels of the blocked matrix multiply for 32-value
// block weights (q8_0, q4_0, q5_0, iq4_nl) against q8_0 activations, and the
// division of a slice's tiles among the threads.
//
// Each pair of blocks gives eight exact integer partial sums (four products
// each) that are scaled by the product of the two block scales and added
// lane by lane with fused multiply-adds; the eight lanes are reduced in a
// fixed order. The output is covered by tiles from 4 × 2 down to 1 × 1,
// chosen by what is left. Where the processor has AVX-VNNI the integer sums
// come from vpdpbusd on weight bytes shifted to unsigned; the sums, and so
// every result bit, are the same as the AVX2 form's, and the same holds for
// the AVX-512 form of the 4 × 2 tiles beside this file.

#include "dade-cpu/arch/x86/blockmm_q0_lanes.h"
#include "dade-cpu/blockmm/sgemm.h"
#include "dade-quants-codebooks.h"

#include <immintrin.h>
#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace {

// The 32 values of a block as signed bytes, and its scale.
__attribute__((always_inline)) inline __m256i values(const block_q8_0 & b) {
    return _mm256_loadu_si256((const __m256i *) b.qs);
}

// Nibbles t (low, t < 16) and t + 16 (high) of 16 bytes, in value order.
__attribute__((always_inline)) inline __m256i nibbles(const uint8_t * qs) {
    const __m128i v = _mm_loadu_si128((const __m128i *) qs);
    const __m128i m = _mm_set1_epi8(0x0F);
    return _mm256_setr_m128i(_mm_and_si128(v, m), _mm_and_si128(_mm_srli_epi16(v, 4), m));
}

__attribute__((always_inline)) inline __m256i values(const block_q4_0 & b) {
    return _mm256_sub_epi8(nibbles(b.qs), _mm256_set1_epi8(8));
}

__attribute__((always_inline)) inline __m256i values(const block_q5_0 & b) {
    uint32_t qh;
    memcpy(&qh, b.qh, 4);
    // bit t of qh to byte t: spread the word over the bytes, keep one bit each
    const __m256i shuf = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3,
                                          3, 3, 3, 3, 3);
    const __m256i bit  = _mm256_set1_epi64x((long long) 0x8040201008040201ULL);
    __m256i       hb   = _mm256_shuffle_epi8(_mm256_set1_epi32((int) qh), shuf);
    hb                 = _mm256_cmpeq_epi8(_mm256_and_si256(hb, bit), bit); // 0xFF where set
    const __m256i five = _mm256_and_si256(hb, _mm256_set1_epi8(16));
    return _mm256_sub_epi8(_mm256_or_si256(nibbles(b.qs), five), _mm256_set1_epi8(16));
}

__attribute__((always_inline)) inline __m256i values(const block_iq4_nl & b) {
    const __m256i table = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) kvalues_iq4nl));
    return _mm256_shuffle_epi8(table, nibbles(b.qs));
}

// p_q = Σ of the four products 4q .. 4q + 3, exact, as floats (ua: the
// magnitudes of a).
__attribute__((always_inline)) inline __m256 partial_sums(__m256i ua, __m256i a, __m256i b) {
    const __m256i p16 = _mm256_maddubs_epi16(ua, _mm256_sign_epi8(b, a));
    return _mm256_cvtepi32_ps(_mm256_madd_epi16(p16, _mm256_set1_epi16(1)));
}

// a + c as unsigned bytes: adding 128 is flipping the top bit; for the
// nibble types it is the stored nibbles before their offset.
__attribute__((always_inline)) inline __m256i shifted(const block_q8_0 & b) {
    return _mm256_xor_si256(values(b), _mm256_set1_epi8((char) 0x80));
}
__attribute__((always_inline)) inline __m256i shifted(const block_q4_0 & b) {
    return nibbles(b.qs);
}
__attribute__((always_inline)) inline __m256i shifted(const block_q5_0 & b) {
    return _mm256_add_epi8(values(b), _mm256_set1_epi8(16));
}
__attribute__((always_inline)) inline __m256i shifted(const block_iq4_nl & b) {
    return _mm256_xor_si256(values(b), _mm256_set1_epi8((char) 0x80));
}

// A block widened for vpmaddwd: its even-numbered values (0, 2, ..., 30)
// and its odd-numbered ones, sign-extended to 16 bits in place. Multiplied
// and added in pairs against another block widened alike, the even halves
// give lane q the products 4q and 4q + 2, the odd halves 4q + 1 and 4q + 3:
// their sum is the four-product sum p_q, exact, whatever the bytes.
struct widened {
    __m256i e, o;
};

__attribute__((always_inline)) inline widened widen(__m256i v) {
    return {_mm256_srai_epi16(_mm256_slli_epi16(v, 8), 8), _mm256_srai_epi16(v, 8)};
}

// Block l of the four rows of A of a stripe, widened, each half of each
// widened vector in both halves (lo: values 0 .. 15, hi: 16 .. 31), and
// their scales.
struct halves {
    __m256i elo, olo, ehi, ohi;
};

struct alignas(32) stripe_block {
    halves a[4];
    float  d[4];
};

// Block l of the two rows j0, j1 of B of a 4 × 2 tile, widened, halves of
// the two rows side by side (elo: the lo half of j0's even values, then
// j1's), and their scales as the tile's scale products want them: d0 four
// times, then d1. Against a stripe row's halves, one vpmaddwd pair gives
// lanes 0-3 of both products' partial sums at once, the other lanes 4-7.
struct alignas(32) pair_block {
    halves b;
    float  d[8];
};

// The eight accumulators of a 4 × 2 tile between two slices of its blocks.
struct held_tile {
    __m256 c[8];
};

// Which block of columns of B a thread holds widened, within one call, and
// how many of its blocks l are done.
struct widened_columns {
    int64_t jj0 = -1, jj1 = -1, done = 0;
};

template <typename TA> struct block_blas_q0 {
    const TA *         A;
    const block_q8_0 * B;
    float *            C;
    int64_t            k, lda, ldb, ldc;
    int                ith, nth;
    bool               vnni;
    // vnni: -c · (sums of four activation values) of every block of B,
    // block l of row j at j · k + l
    const __m256i *    bias;
    // the AVX-512 form takes the 4 × 1 tiles too
    bool               wide;
    int                Atype;
    // Blocks per slice of the dot products in the AVX2 form's 4 × 2 tiles:
    // a stripe's slice (at most 17 KB, each half of its rows twice) and a
    // tile's (5 KB) stay in the first-level cache together. Measured on a
    // Zen 3 processor, one thread, the 1.1B model's products: 32 was 2-15%
    // faster than 48 at k = 176, alike at k = 64. Two stripes per pass
    // over each tile's slice of B, in slices of 16 blocks so that both
    // stripes' slices stay in the first-level cache and the second tile
    // finds B there, were slower in 8 of 9 turns at the same shapes (by
    // up to 7%; one thread, in turns in one process): the shorter slices'
    // extra passes cost more than the second tile saved.
    static constexpr int64_t slice_blocks = 32;
    // Bytes of B's widened rows a thread keeps for the chunks that follow
    // under the same columns (900 KB for 64 columns of 5,632 values).
    // Beyond them only the slice at hand is held, widened again for every
    // chunk: widened, a block takes five times its bytes, and for long
    // enough rows the whole of them would take gigabytes per thread.
    static constexpr size_t keep_bytes = (size_t) 4 << 20;

    // Every whole RM × RN tile of the region from (i0, j0), this thread's
    // share of them.
    template <int RM, int RN> void gemm(int64_t i0, int64_t m, int64_t j0, int64_t n) const {
        const int64_t Y = (m - i0) / RM, X = (n - j0) / RN, tiles = X * Y;
        const int64_t duty  = (tiles + nth - 1) / nth;
        const int64_t start = duty * ith, end = std::min(start + duty, tiles);
        if (RM == 4 && RN == 1 && X == 1 && wide) {
            // this thread's tiles are rows of A one under the other
            if (start < end) {
                blockmm_q0_tiles_avx512(A, lda, B, ldb, C, ldc, k, Atype, i0 + start * 4, i0 + end * 4, j0, j0 + 1);
            }
            return;
        }
        for (int64_t t = start; t < end; ++t) {
            tile<RM, RN>(i0 + (t / X) * RM, j0 + (t % X) * RN);
        }
    }

    // The 4 × 2 tiles whose first rows are ii0, ii0 + 4, ... < ii1 of A and
    // jj0, jj0 + 2, ... < jj1 of B.
    void rect(int64_t ii0, int64_t ii1, int64_t jj0, int64_t jj1, widened_columns & cols) const {
        if (vnni) {
            for (int64_t ii = ii0; ii < ii1; ii += 4) {
                for (int64_t jj = jj0; jj < jj1; jj += 2) {
                    tile<4, 2>(ii, jj);
                }
            }
            return;
        }
        const int64_t S = (ii1 - ii0) / 4, T = (jj1 - jj0) / 2;
        if (k <= 0) {
            for (int64_t jj = jj0; jj < jj1; ++jj) {
                std::fill(C + jj * ldc + ii0, C + jj * ldc + ii1, 0.0f);
            }
            return;
        }
        // Without vpdpbusd a block pair costs two 16-bit multiply-adds, an
        // addition, a conversion and a fused multiply-add once both blocks
        // are widened, so both are widened once: the rows of B of the group
        // for all its stripes, the four rows of a stripe for all its tiles.
        // The dot products are taken in slices of blocks, so that a
        // stripe's slice stays in the first-level cache while the tiles'
        // slices of B stream past it from the second; the accumulators wait
        // in memory between slices, which changes no bit of them.
        const int64_t slices = (k + slice_blocks - 1) / slice_blocks, kc = (k + slices - 1) / slices;
        thread_local std::vector<pair_block>   bw;
        thread_local std::vector<stripe_block> aw;
        thread_local std::vector<held_tile>    acc;
        const bool keep = (size_t) (T * k) * sizeof(pair_block) <= keep_bytes;
        if (!keep) {
            cols = {};
            bw.resize((size_t) (T * kc));
        } else if (cols.jj0 != jj0 || cols.jj1 != jj1) {
            cols = {jj0, jj1, 0};
            bw.resize((size_t) (T * k));
        }
        aw.resize((size_t) kc);
        if (slices > 1) {
            acc.resize((size_t) (S * T));
        }
        for (int64_t l0 = 0; l0 < k; l0 += kc) {
            const int64_t l1 = std::min(k, l0 + kc);
            pair_block * const slice = bw.data() + (keep ? T * l0 : 0);
            if (!keep || cols.done < l1) {
                widen_columns(jj0, T, l0, l1, slice);
                cols.done = keep ? l1 : 0;
            }
            for (int64_t s = 0; s < S; ++s) {
                const int64_t ii = ii0 + 4 * s;
                // the next stripe's slice of A is asked for while this
                // one's tiles run: rows a stride apart, it would otherwise
                // come from memory block by block as it is decoded
                const bool ahead = s + 1 < S;
                for (int64_t l = l0; l < l1; ++l) {
                    stripe_block & w = aw[l - l0];
                    for (int i = 0; i < 4; ++i) {
                        if (ahead) {
                            _mm_prefetch((const char *) &A[(ii + 4 + i) * lda + l], _MM_HINT_T0);
                        }
                        const TA &     blk = A[(ii + i) * lda + l];
                        const widened v   = widen(values(blk));
                        w.a[i]            = {_mm256_permute2x128_si256(v.e, v.e, 0x00),
                                             _mm256_permute2x128_si256(v.o, v.o, 0x00),
                                             _mm256_permute2x128_si256(v.e, v.e, 0x11),
                                             _mm256_permute2x128_si256(v.o, v.o, 0x11)};
                        w.d[i]            = dade_table_f32_f16[blk.d];
                    }
                }
                for (int64_t t = 0; t < T; ++t) {
                    float *            c0   = C + (jj0 + 2 * t) * ldc + ii;
                    held_tile *        held = slices > 1 ? &acc[(size_t) (s * T + t)] : nullptr;
                    const pair_block * bt   = slice + t * (l1 - l0);
                    tile_widened(aw.data(), bt, l1 - l0, held, l0 == 0, l1 == k, c0, c0 + ldc);
                }
            }
        }
    }

    // The slice l0 .. l1 - 1 of the rows jj0 .. jj0 + 2T - 1 of B widened
    // into `out`: the blocks of the pair of rows jj0 + 2t and the one after
    // it from t · (l1 - l0) on, so that the tiles read the slice from its
    // start to its end.
    void widen_columns(int64_t jj0, int64_t T, int64_t l0, int64_t l1, pair_block * out) const {
        for (int64_t t = 0; t < T; ++t) {
            const block_q8_0 * b0 = B + (jj0 + 2 * t) * ldb;
            const block_q8_0 * b1 = b0 + ldb;
            for (int64_t l = l0; l < l1; ++l) {
                pair_block & w = out[t * (l1 - l0) + l - l0];
                const widened v0 = widen(values(b0[l])), v1 = widen(values(b1[l]));
                w.b              = {_mm256_permute2x128_si256(v0.e, v1.e, 0x20),
                                    _mm256_permute2x128_si256(v0.o, v1.o, 0x20),
                                    _mm256_permute2x128_si256(v0.e, v1.e, 0x31),
                                    _mm256_permute2x128_si256(v0.o, v1.o, 0x31)};
                _mm256_store_ps(w.d, _mm256_set_m128(_mm_set1_ps(dade_table_f32_f16[b1[l].d]),
                                                     _mm_set1_ps(dade_table_f32_f16[b0[l].d])));
            }
        }
    }

    // One 4 × 2 tile over n widened blocks (a: the stripe's, b: the
    // tile's pair of rows of B): the sums and order of additions of
    // tile<4, 2>, with the lanes laid out otherwise: lo_i holds lanes 0-3
    // of output (i, j0) and of (i, j1), hi_i their lanes 4-7, so that one
    // scale vector [da_i db_j0 four times, da_i db_j1 four times] serves both
    // of a row's fused multiply-adds: a shuffle of the block's eight scale
    // products, where each output's own lanes took a broadcast load each.
    // The accumulators start at zero (first) or from held, and end reduced
    // into c0 and c1 (last) or back in held. They are named one by one:
    // held in an array, they were written back to the stack on every block.
    // Kept out of line: inlined into the loops above, it had its loop count
    // and pointers spilled to the stack.
    __attribute__((noinline)) static void tile_widened(const stripe_block * a, const pair_block * b, int64_t n,
                                                       held_tile * held, bool first, bool last, float * c0,
                                                       float * c1) {
        __m256 lo0, hi0, lo1, hi1, lo2, hi2, lo3, hi3;
        if (first) {
            lo0 = hi0 = lo1 = hi1 = lo2 = hi2 = lo3 = hi3 = _mm256_setzero_ps();
        } else {
            const __m256 * h = held->c;
            lo0 = h[0], lo1 = h[1], lo2 = h[2], lo3 = h[3];
            hi0 = h[4], hi1 = h[5], hi2 = h[6], hi3 = h[7];
        }
        for (int64_t l = 0; l < n; ++l) {
            block_step(a + l, b + l, lo0, hi0, lo1, hi1, lo2, hi2, lo3, hi3);
        }
        if (last) {
            reduce_quad(lo0, hi0, lo1, hi1, lo2, hi2, lo3, hi3, c0, c1);
        } else {
            __m256 * h = held->c;
            h[0] = lo0, h[1] = lo1, h[2] = lo2, h[3] = lo3;
            h[4] = hi0, h[5] = hi1, h[6] = hi2, h[7] = hi3;
        }
    }

    // One block of the tile: the block's eight scale products da_i · db_j
    // in one multiply, then for each row i its two halves' partial sums
    // (two vpmaddwd and an addition each, converted) times the scale vector
    // [da_i db_0 four times, da_i db_1 four times] (lane i of each half of
    // the products, shuffled in a register) added into lo_i and hi_i.
    // Written out register by register: from the same steps in intrinsics
    // the compiler pushed one or two accumulators to the stack on every
    // block. The products stay in ymm2 (the halves' sums take two
    // temporaries, renamed between them): formed a block ahead into a ring
    // in memory and shuffled from there, each block's store and four loads
    // of them cost about 4% of the tile on a Zen 3 processor. The
    // multiplications are the intrinsics' with their operands swapped,
    // which changes no bit. Each row's scale vector as its own product of
    // da_i, broadcast from memory, by [db_0 four times, db_1 four times]
    // (four multiplies in place of one and four shuffles) was about 5%
    // slower in a loop over cached blocks. Reordering a row's steps (the
    // low half's conversion before the high half's second vpmaddwd)
    // changed nothing measurable. The same loop took 14-23 cycles a block
    // on the shared machine, its instructions without their dependencies
    // and loads 13.4.
    //
    // Why it runs at about two thirds of the repacked 4-bit tile's rate: a
    // block pair here ends in eight lanes of four-product sums, each
    // converted and added with its own fused multiply-add, so a pair takes
    // five vector operations (two vpmaddwd, an addition, a conversion, the
    // multiply-add) whatever the integer steps: the byte forms (vpsignb,
    // vpmaddubsw and a vpmaddwd by ones; or the nibbles' vpmaddubsw, the
    // vpmaddwd and the offset's subtraction) take as many, two of them on
    // the same two multiply pipes. The repacked tile sums a whole block in
    // 16 bits and converts and adds one lane per output: for the same
    // products about half the operations, nine on the multiply pipes
    // against sixteen here, and other bits. Measured on the Zen 3 machine,
    // one thread, a tile's slice of 18 or 32 blocks in a loop, this step
    // takes 14.0 cycles a block. With steps taken away (wrong sums, for
    // the time alone): without the four shuffles of the scales 13.6-13.8,
    // with A from registers (no loads) 13.5, without the eight additions
    // 12.5. Slower or alike: the rows' halves stored once and loaded with
    // vbroadcasti128 (half the bytes) 15.7; each row's scale vector
    // broadcast and multiplied 15.0; two blocks a turn, or B asked for
    // four blocks ahead, 14.0-14.1. The mix's operations without their
    // dependencies take 12.3.
    __attribute__((always_inline)) static void block_step(const stripe_block * a, const pair_block * b, __m256 & lo0,
                                                          __m256 & hi0, __m256 & lo1, __m256 & hi1, __m256 & lo2,
                                                          __m256 & hi2, __m256 & lo3, __m256 & hi3) {
#define DADE_Q0_ROW(R, IMM, LO, HI)                                                                                    \
    "vpermilps $" #IMM ", %%ymm2, %%ymm3\n\t"                                                                          \
    "vpmaddwd " #R "*128(%[a]), %%ymm4, %%ymm0\n\t"                                                                   \
    "vpmaddwd " #R "*128+32(%[a]), %%ymm5, %%ymm1\n\t"                                                                \
    "vpaddd %%ymm1, %%ymm0, %%ymm0\n\t"                                                                                \
    "vcvtdq2ps %%ymm0, %%ymm0\n\t"                                                                                    \
    "vfmadd231ps %%ymm0, %%ymm3, %[" #LO "]\n\t"                                                                      \
    "vpmaddwd " #R "*128+64(%[a]), %%ymm6, %%ymm0\n\t"                                                                \
    "vpmaddwd " #R "*128+96(%[a]), %%ymm7, %%ymm1\n\t"                                                                \
    "vpaddd %%ymm1, %%ymm0, %%ymm0\n\t"                                                                                \
    "vcvtdq2ps %%ymm0, %%ymm0\n\t"                                                                                    \
    "vfmadd231ps %%ymm0, %%ymm3, %[" #HI "]\n\t"
        static_assert(sizeof(halves) == 128 && offsetof(stripe_block, a) == 0 && offsetof(pair_block, b) == 0,
                      "the rows' offsets below");
        __asm__("vbroadcastf128 %c[ad](%[a]), %%ymm2\n\t"
                "vmulps %c[bd](%[b]), %%ymm2, %%ymm2\n\t"
                "vmovdqa (%[b]), %%ymm4\n\t"
                "vmovdqa 32(%[b]), %%ymm5\n\t"
                "vmovdqa 64(%[b]), %%ymm6\n\t"
                "vmovdqa 96(%[b]), %%ymm7\n\t" DADE_Q0_ROW(0, 0x00, lo0, hi0) DADE_Q0_ROW(1, 0x55, lo1, hi1)
                    DADE_Q0_ROW(2, 0xAA, lo2, hi2) DADE_Q0_ROW(3, 0xFF, lo3, hi3)
                : [lo0] "+x"(lo0), [hi0] "+x"(hi0), [lo1] "+x"(lo1), [hi1] "+x"(hi1), [lo2] "+x"(lo2),
                  [hi2] "+x"(hi2), [lo3] "+x"(lo3), [hi3] "+x"(hi3)
                : [a] "r"(a), [b] "r"(b), [ad] "i"(offsetof(stripe_block, d)), [bd] "i"(offsetof(pair_block, d)),
                  "m"(*a), "m"(*b)
                : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7");
#undef DADE_Q0_ROW
    }

    // reduce() of the tile's eight outputs, whose lanes lo_i and hi_i hold,
    // in the same additions: lane t of either half of s_i = lo_i + hi_i is
    // its output's x_t + x_(t+4), v_i = s_i + (its lanes 2, 3, 0, 1) holds
    // s0 + s2 and s1 + s3 in lanes 0 and 1 of each half, and the last
    // addition takes those of the four rows at once, so that c0[0..3] and
    // c1[0..3] are each one store. One output at a time, the reductions
    // and their eight single stores were about a tenth of a tile's time at
    // 18 blocks (576 values).
    __attribute__((always_inline)) static void reduce_quad(__m256 lo0, __m256 hi0, __m256 lo1, __m256 hi1, __m256 lo2,
                                                           __m256 hi2, __m256 lo3, __m256 hi3, float * c0,
                                                           float * c1) {
        const __m256 s0 = _mm256_add_ps(lo0, hi0), s1 = _mm256_add_ps(lo1, hi1);
        const __m256 s2 = _mm256_add_ps(lo2, hi2), s3 = _mm256_add_ps(lo3, hi3);
        const __m256 v0 = _mm256_add_ps(s0, _mm256_permute_ps(s0, 0x4E));
        const __m256 v1 = _mm256_add_ps(s1, _mm256_permute_ps(s1, 0x4E));
        const __m256 v2 = _mm256_add_ps(s2, _mm256_permute_ps(s2, 0x4E));
        const __m256 v3 = _mm256_add_ps(s3, _mm256_permute_ps(s3, 0x4E));
        // w01: lanes 0, 1 of v0 and v1 interleaved; then the lanes 0 of the
        // four rows against their lanes 1
        const __m256d w01 = _mm256_castps_pd(_mm256_unpacklo_ps(v0, v1));
        const __m256d w23 = _mm256_castps_pd(_mm256_unpacklo_ps(v2, v3));
        const __m256  r   = _mm256_add_ps(_mm256_castpd_ps(_mm256_unpacklo_pd(w01, w23)),
                                          _mm256_castpd_ps(_mm256_unpackhi_pd(w01, w23)));
        _mm_storeu_ps(c0, _mm256_castps256_ps128(r));
        _mm_storeu_ps(c1, _mm256_extractf128_ps(r, 1));
    }

    template <int RM, int RN> void tile(int64_t ii, int64_t jj) const {
        if (vnni) {
            // Passes of at most two rows of A, so that the accumulators,
            // values and biases of a pass stay in the sixteen vector
            // registers: each element's chain of additions is its own, so
            // the split changes no bit.
            constexpr int R = RN <= 2 ? 2 : 1;
            int           r = 0;
            for (; r + R <= RM; r += R) {
                pass_vnni<R, RN>(ii + r, jj);
            }
            if (r < RM) {
                pass_vnni<1, RN>(ii + r, jj);
            }
            return;
        }
        __m256 acc[RM][RN];
        for (int i = 0; i < RM; ++i) {
            for (int j = 0; j < RN; ++j) {
                acc[i][j] = _mm256_setzero_ps();
            }
        }
        for (int64_t l = 0; l < k; ++l) {
            __m256i a[RM], ua[RM];
            float   da[RM];
#pragma GCC unroll 4
            for (int i = 0; i < RM; ++i) {
                const TA & blk = A[(ii + i) * lda + l];
                a[i]           = values(blk);
                ua[i]          = _mm256_abs_epi8(a[i]); // -128 reads as 128 unsigned
                da[i]          = dade_table_f32_f16[blk.d];
            }
#pragma GCC unroll 4
            for (int j = 0; j < RN; ++j) {
                const block_q8_0 & bb = B[(jj + j) * ldb + l];
                const __m256i      b  = values(bb);
                const float        db = dade_table_f32_f16[bb.d];
#pragma GCC unroll 4
                for (int i = 0; i < RM; ++i) {
                    acc[i][j] = _mm256_fmadd_ps(_mm256_set1_ps(da[i] * db), partial_sums(ua[i], a[i], b), acc[i][j]);
                }
            }
        }
        for (int j = 0; j < RN; ++j) {
            for (int i = 0; i < RM; ++i) {
                C[(jj + j) * ldc + ii + i] = k > 0 ? reduce(acc[i][j]) : 0.0f;
            }
        }
    }

    // The tile's sums and order of additions with vpdpbusd; the scale
    // product da · db is rounded as in the loop above.
    template <int R, int RN> __attribute__((target("avxvnni"))) void pass_vnni(int64_t ii, int64_t jj) const {
        const TA *         ar[R];
        const block_q8_0 * br[RN];
        const __m256i *    bs[RN];
        for (int i = 0; i < R; ++i) {
            ar[i] = A + (ii + i) * lda;
        }
        for (int j = 0; j < RN; ++j) {
            br[j] = B + (jj + j) * ldb;
            bs[j] = bias + (jj + j) * k;
        }
        const int64_t kk = k;
        __m256        acc[R][RN];
#pragma GCC unroll 2
        for (int i = 0; i < R; ++i) {
#pragma GCC unroll 4
            for (int j = 0; j < RN; ++j) {
                acc[i][j] = _mm256_setzero_ps();
            }
        }
        for (int64_t l = 0; l < kk; ++l) {
            __m256i b[RN], sb[RN];
            __m256  db[RN];
#pragma GCC unroll 4
            for (int j = 0; j < RN; ++j) {
                b[j]  = values(br[j][l]);
                db[j] = _mm256_broadcast_ss(&dade_table_f32_f16[br[j][l].d]);
                sb[j] = _mm256_load_si256(bs[j] + l);
            }
#pragma GCC unroll 2
            for (int i = 0; i < R; ++i) {
                const __m256i u  = shifted(ar[i][l]);
                const __m256  da = _mm256_broadcast_ss(&dade_table_f32_f16[ar[i][l].d]);
#pragma GCC unroll 4
                for (int j = 0; j < RN; ++j) {
                    const __m256 p = _mm256_cvtepi32_ps(_mm256_dpbusd_avx_epi32(sb[j], u, b[j]));
                    acc[i][j]      = _mm256_fmadd_ps(_mm256_mul_ps(da, db[j]), p, acc[i][j]);
                }
            }
        }
#pragma GCC unroll 4
        for (int j = 0; j < RN; ++j) {
#pragma GCC unroll 2
            for (int i = 0; i < R; ++i) {
                C[(jj + j) * ldc + ii + i] = kk > 0 ? reduce(acc[i][j]) : 0.0f;
            }
        }
    }

    void mnpack(int64_t i0, int64_t m, int64_t j0, int64_t n) const {
        for (;;) {
            const int64_t a = std::min<int64_t>(m - i0, 4), b = std::min<int64_t>(n - j0, 4);
            if (a <= 0 || b <= 0) {
                return;
            }
            int mc, nc;
            switch (a * 10 + b) {
                case 44: case 43: case 42: mc = 4; nc = 2; gemm<4, 2>(i0, m, j0, n); break;
                case 41: mc = 4; nc = 1; gemm<4, 1>(i0, m, j0, n); break;
                case 34: case 24: mc = 2; nc = 4; gemm<2, 4>(i0, m, j0, n); break;
                case 14: mc = 1; nc = 4; gemm<1, 4>(i0, m, j0, n); break;
                case 33: case 32: mc = 3; nc = 2; gemm<3, 2>(i0, m, j0, n); break;
                case 31: mc = 3; nc = 1; gemm<3, 1>(i0, m, j0, n); break;
                case 23: mc = 2; nc = 3; gemm<2, 3>(i0, m, j0, n); break;
                case 22: mc = 2; nc = 2; gemm<2, 2>(i0, m, j0, n); break;
                case 21: mc = 2; nc = 1; gemm<2, 1>(i0, m, j0, n); break;
                case 13: mc = 1; nc = 3; gemm<1, 3>(i0, m, j0, n); break;
                case 12: mc = 1; nc = 2; gemm<1, 2>(i0, m, j0, n); break;
                default: mc = 1; nc = 1; gemm<1, 1>(i0, m, j0, n); break;
            }
            const int64_t mp = m - (m - i0) % mc, np = n - (n - j0) % nc;
            mnpack(mp, m, j0, np);
            j0 = np;
        }
    }
};

// The shift's share of every block of B, once per call rather than once per
// tile row.
template <typename TA>
__attribute__((target("avxvnni"))) void shift_sums(const block_q8_0 * B, int64_t n, int64_t k, int64_t ldb,
                                                   __m256i * out) {
    const __m256i c = _mm256_set1_epi8((char) shift<TA>::c);
    for (int64_t j = 0; j < n; ++j) {
        for (int64_t l = 0; l < k; ++l) {
            const __m256i s = _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), c, values(B[j * ldb + l]));
            _mm256_store_si256(out + j * k + l, _mm256_sub_epi32(_mm256_setzero_si256(), s));
        }
    }
}

// The 4 × 2 tiles of the rows 0 .. mp - 1 of A by 0 .. np - 1 of B in
// groups of up to SR stripes of four rows by TC tiles, handed out through
// the pool's chunk counter (as the float family's jobs): a thread that
// finishes early takes more, where a static division would leave it idle.
// Which thread computes a tile changes none of its bits. The AVX2 form
// widens a stripe's rows of A again for every group of columns, so its
// groups take 64 tiles (B's slice, 320 KB, still in the second-level
// cache), the others' 32.
template <typename TA>
void main_tiles(const dade_compute_params * params, const block_blas_q0<TA> & bb, int64_t mp, int64_t np,
                blockmm_q0_form form, int Atype) {
    const int64_t Y = mp / 4, X = np / 2, TC = form == BLOCKMM_Q0_AVX2 ? 64 : 32;
    const int64_t XC = (X + TC - 1) / TC;
    // groups of 64 rows of A where there are enough of them for every
    // thread to take several, smaller otherwise
    int64_t SR = 16;
    while (SR > 1 && (Y + SR - 1) / SR * XC < 4 * (int64_t) params->nth) {
        SR /= 2;
    }
    const int64_t YC = (Y + SR - 1) / SR, chunks = YC * XC;

    dade_threadpool * pool = params->threadpool;
    if (pool != nullptr && !params->chunks_preset) {
        if (params->ith == 0) {
            dade_threadpool_chunk_set(pool, params->nth);
        }
        dade_barrier(pool);
    }
    widened_columns cols;
    for (int64_t c = params->ith; c < chunks;) {
        // consecutive groups move down the rows of A under one block of
        // columns, which the threads then read at the same time
        const int64_t ii0 = c % YC * SR * 4, ii1 = std::min(mp, ii0 + SR * 4);
        const int64_t jj0 = c / YC * TC * 2, jj1 = std::min(np, jj0 + TC * 2);
        if (form == BLOCKMM_Q0_AVX512VNNI) {
            blockmm_q0_tiles_avx512(bb.A, bb.lda, bb.B, bb.ldb, bb.C, bb.ldc, bb.k, Atype, ii0, ii1, jj0, jj1);
        } else {
            bb.rect(ii0, ii1, jj0, jj1, cols);
        }
        c = pool != nullptr ? dade_threadpool_chunk_add(pool, 1) : c + params->nth;
    }
    if (pool != nullptr && !params->chunks_preset) {
        dade_barrier(pool);
    }
}

template <typename TA>
void run(const dade_compute_params * params, int64_t m, int64_t n, int64_t k, const void * A, int64_t lda,
         const void * B, int64_t ldb, float * C, int64_t ldc, blockmm_q0_form form, int Atype) {
    // the AVX-512 form's other margins take the AVX2 sign trick, which
    // every processor with AVX-512 runs, and the same bits
    const bool vnni = form == BLOCKMM_Q0_AVXVNNI;
    // each thread's own, kept between calls
    struct alignas(32) lanes {
        int32_t v[8];
    };
    thread_local std::vector<lanes> sums;
    if (vnni) {
        sums.resize((size_t) (n * k));
        shift_sums<TA>((const block_q8_0 *) B, n, k, ldb, (__m256i *) sums.data());
    }
    const block_blas_q0<TA> bb = {(const TA *) A,
                                  (const block_q8_0 *) B,
                                  C,
                                  k,
                                  lda,
                                  ldb,
                                  ldc,
                                  params->ith,
                                  params->nth,
                                  vnni,
                                  (const __m256i *) sums.data(),
                                  form == BLOCKMM_Q0_AVX512VNNI,
                                  Atype};
    if (m < 4 || n < 2) {
        bb.mnpack(0, m, 0, n);
        return;
    }
    // mnpack(0, m, 0, n) with its first kernel's 4 × 2 tiles taken apart:
    // the margins below and to the right of them keep their own split
    const int64_t mp = m - m % 4, np = n - n % 2;
    bb.mnpack(mp, m, 0, np);
    bb.mnpack(0, m, np, n);
    main_tiles(params, bb, mp, np, form, Atype);
}

} // namespace

namespace {
bool force_avx2    = false;
bool q0_limit_avx2 = false;
} // namespace

void dade_blockmm_q0_force_avx2(bool on) {
    force_avx2 = on;
}

void dade_blockmm_q0_limit_to_avx2(bool on) {
    q0_limit_avx2 = on;
}

bool blockmm_q0_best_form(blockmm_q0_form & form, int Atype, int64_t n) {
    static const int best = dade_cpu_x86_avx512() && __builtin_cpu_supports("avx512vnni") &&
                                    __builtin_cpu_supports("gfni")
                                ? BLOCKMM_Q0_AVX512VNNI
                            : dade_cpu_x86_avx_vnni() ? BLOCKMM_Q0_AVXVNNI
                                                      : -1;
    if (!dade_cpu_x86_avx2()) {
        return false;
    }
    if (best >= 0 && !q0_limit_avx2) {
        form = (blockmm_q0_form) best;
        return true;
    }
    // Without vpdpbusd, measured on a Zen 2 processor, one thread and eight
    // alike: the AVX2 form beats the driver's own loop from 4 rows of B on
    // (1.2-1.4x there, 1.4-2.5x from 32 rows), except for q4_0, whose loop
    // is the fastest: 0.93x at 4 rows, 1.1x at 8. Fewer rows were not
    // measured; they keep the loop.
    const int64_t fewest = Atype == DADE_KERNEL_TYPE_Q4_0 ? 8 : 4;
    if (n < fewest && !force_avx2) {
        return false;
    }
    form = BLOCKMM_Q0_AVX2;
    return true;
}

void blockmm_q0_gemm_avx2(const struct dade_compute_params * params, int64_t m, int64_t n, int64_t k, const void * A,
                          int64_t lda, const void * B, int64_t ldb, float * C, int64_t ldc, int Atype,
                          blockmm_q0_form form) {
    switch (Atype) {
        case DADE_KERNEL_TYPE_Q8_0: run<block_q8_0>(params, m, n, k, A, lda, B, ldb, C, ldc, form, Atype); break;
        case DADE_KERNEL_TYPE_Q4_0: run<block_q4_0>(params, m, n, k, A, lda, B, ldb, C, ldc, form, Atype); break;
        case DADE_KERNEL_TYPE_Q5_0: run<block_q5_0>(params, m, n, k, A, lda, B, ldb, C, ldc, form, Atype); break;
        default: run<block_iq4_nl>(params, m, n, k, A, lda, B, ldb, C, ldc, form, Atype); break;
    }
}
