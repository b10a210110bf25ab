// BF16 weights by F32 rows through register tiles (cpu/mul-mat-bf16.h),
// with the general route's bits: that route rounds each src1 row to bf16
// and takes dade_vec_dot_bf16 for every result, four accumulators of eight
// lanes over the 32-value blocks (accumulator j takes values 8j ... 8j + 7
// of each block), each product rounded before its addition (no fused
// step), the accumulators added as (a0 + a2) + (a1 + a3), the lanes folded
// as w_j = s_j + s_(j+4), (w0 + w2) + (w1 + w3), and the values past the
// last whole block added in double. Here a tile of 4 weight rows by 8 src1
// rows runs those chains side by side: one register holds the eight lanes
// of one chain for two weight rows, so that each src1 vector, loaded once,
// serves four rows, one chain a pass over the blocks. The src1 rows are
// laid out by chains when they are converted, and a job's weight rows
// widened the same way once, so that a pass reads both in order; a pass
// runs in pieces of 64 blocks, each piece of the src1 rows taken by every
// weight group of the job while it is in the first-level cache (the
// chains' sums kept in memory between pieces). Every result is computed
// whole by one thread, so the bits do not depend on the thread count
// either.
//
// Both operands of every product are bf16 values (8 significant bits), so
// a product has at most 16 significant bits and is exact in single
// precision unless it overflows or falls below the normal range; where it
// is exact, rounding it and adding equals one fused multiply-add bit for
// bit. Each row's range of exponents is found once (span_of), and a tile
// whose rows keep every product inside [2^-126, 2^128) takes one fused
// step a product, half the instructions; any other tile, and every row
// holding an infinity or a NaN, keeps the multiply and the add.
#include "cpu/mul-mat-bf16.h"

#include "dade-cpu.h"
#include "dade-cpu/matmul-tiles.h"

#include <algorithm>
#include <vector>

#include <stdint.h>
#include <string.h>

#if defined(__x86_64__)
#    include <immintrin.h>

#    define DADE_BF16_TILES __attribute__((target("avx512f,avx512bw,avx512dq")))

namespace {

constexpr int64_t MOST_GROUPS = 16;          // groups of four weight rows in one job
constexpr int64_t WIDE_BYTES  = 512 * 1024;  // a job's widened weight rows, about
constexpr int64_t PIECE       = 64;          // blocks of a chain a piece takes (16 KiB of src1 values)
constexpr int64_t FEWEST_ROWS = 16;          // below it the general route's dot products serve

inline float widen(dade_bf16_t h) {
    uint32_t bits = (uint32_t) h.bits << 16;
    float    f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

// lanes j and j + 4 first, then (w0 + w2) + (w1 + w3)
inline float fold_q(const float * s) {
    float w[4];
    for (int j = 0; j < 4; ++j) {
        w[j] = s[j] + s[j + 4];
    }
    return (w[0] + w[2]) + (w[1] + w[3]);
}

// The values past the last whole block, in double, each product rounded
// to single first.
inline float finish(float folded, const dade_bf16_t * a, const float * b, int64_t nb, int64_t k) {
    if (nb == k) {
        return folded;
    }
    double sum = folded;
    for (int64_t i = nb; i < k; ++i) {
        const float p = widen(a[i]) * b[i];
        sum += (double) p;
    }
    return (float) sum;
}

// Where value e (below nb) of a src1 row lies in its runs: accumulator
// (chain) c of the dot product takes values 8c ... 8c + 7 of every block;
// the runs hold chain 0's values block after block, then chain 1's, and so
// on. The values from nb on stay in place.
inline int64_t run_index(int64_t e, int64_t nb) {
    return (e % 32) / 8 * (nb / 4) + e / 32 * 8 + e % 8;
}

// One result the tiles leave (rows past the last whole tile): the dot
// product itself, written out, over a src1 row laid out in runs.
float one(const dade_bf16_t * a, const float * b, int64_t k) {
    const int64_t nb = k & ~(int64_t) 31;
    float         acc[4][8] = {};
    for (int64_t i = 0; i < nb; i += 32) {
        for (int j = 0; j < 4; ++j) {
            for (int l = 0; l < 8; ++l) {
                const int64_t e = i + 8 * j + l;
                const float   p = widen(a[e]) * b[run_index(e, nb)];
                acc[j][l]       = acc[j][l] + p;
            }
        }
    }
    float s[8];
    for (int l = 0; l < 8; ++l) {
        s[l] = (acc[0][l] + acc[2][l]) + (acc[1][l] + acc[3][l]);
    }
    return finish(fold_q(s), a, b, nb, k);
}

// Eight values of two weight rows at offset o, widened: lanes 0-7 row r,
// 8-15 row r + 1.
DADE_BF16_TILES inline __m512 pair_at(const dade_bf16_t * r0, const dade_bf16_t * r1, int64_t o) {
    const __m128i lo   = _mm_loadu_si128((const __m128i *) (r0 + o));
    const __m128i hi   = _mm_loadu_si128((const __m128i *) (r1 + o));
    const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    // (the zero-masked forms: the plain ones warn under this compiler)
    const __mmask16 all = 0xFFFF;
    return _mm512_castsi512_ps(_mm512_maskz_slli_epi32(all, _mm512_maskz_cvtepu16_epi32(all, both), 16));
}

// The four weight rows a[0..3] widened once for all the tile's src1 rows,
// in runs as the src1 rows are: chain c's blocks in order, each block the
// register of rows 0 and 1, then that of rows 2 and 3.
DADE_BF16_TILES void widen_rows(const dade_bf16_t * const * a, int64_t nb, __m512 * out) {
    const int64_t blocks = nb / 32;
    for (int c = 0; c < 4; ++c) {
        for (int64_t s = 0; s < blocks; ++s) {
            out[2 * (c * blocks + s)]     = pair_at(a[0], a[1], 32 * s + 8 * c);
            out[2 * (c * blocks + s) + 1] = pair_at(a[2], a[3], 32 * s + 8 * c);
        }
    }
}

// The magnitudes of a row's nonzero values as powers of two: each lies in
// [2^lo, 2^(hi + 1)). A row of zeros has lo above and hi below any real
// exponent; a row holding an infinity or a NaN has hi = SPECIAL, so that no
// sum of exponents passes the test in fused_fits.
struct Span {
    int lo, hi;
};
constexpr int NO_LOW  = 300;
constexpr int NO_HIGH = -300;
constexpr int SPECIAL = 10000;

// The span of one magnitude m (a bf16 pattern without its sign, nonzero and
// finite): a normal value's exponent; a subnormal one's m * 2^-133.
inline int exponent_of(unsigned m) {
    return m >= 0x80 ? (int) (m >> 7) - 127 : 31 - __builtin_clz(m) - 133;
}

inline Span span_of_keys(unsigned least, unsigned most) {
    if (most >= 0x7F80) {
        return { NO_LOW, SPECIAL };
    }
    if (most == 0) {
        return { NO_LOW, NO_HIGH };
    }
    return { exponent_of(least), exponent_of(most) };
}

// The span of k bf16 values: the least nonzero and the largest magnitude as
// 15-bit patterns (their order is that of the values).
DADE_BF16_TILES Span span_of(const dade_bf16_t * v, int64_t k) {
    const __m512i sign  = _mm512_set1_epi16(0x7FFF);
    __m512i       least = sign, most = _mm512_setzero_si512();
    int64_t       i     = 0;
    for (; i + 32 <= k; i += 32) {
        const __m512i   m  = _mm512_and_si512(_mm512_loadu_si512((const void *) (v + i)), sign);
        const __mmask32 nz = _mm512_test_epi16_mask(m, m);
        least              = _mm512_mask_min_epu16(least, nz, least, m);
        most               = _mm512_max_epu16(most, m);
    }
    uint16_t l[32], h[32];
    _mm512_storeu_si512((void *) l, least);
    _mm512_storeu_si512((void *) h, most);
    unsigned lo = 0x7FFF, hi = 0;
    for (int j = 0; j < 32; ++j) {
        lo = std::min<unsigned>(lo, l[j]);
        hi = std::max<unsigned>(hi, h[j]);
    }
    for (; i < k; ++i) {
        const unsigned m = v[i].bits & 0x7FFFu;
        lo               = m != 0 ? std::min(lo, m) : lo;
        hi               = std::max(hi, m);
    }
    return span_of_keys(lo, hi);
}

// The bounds of several spans together.
inline Span joined(const Span * s, int count) {
    Span all = { NO_LOW, NO_HIGH };
    for (int i = 0; i < count; ++i) {
        all.lo = std::min(all.lo, s[i].lo);
        all.hi = std::max(all.hi, s[i].hi);
    }
    return all;
}

// Whether every product of a value of span a by one of span b is exact in
// single precision: nonzero products lie in [2^(a.lo + b.lo), 2^(a.hi +
// b.hi + 2)), inside the normal range when a.lo + b.lo >= -126 and below
// 2^128 (so at most 0xFFFF * 2^112, a finite float) when a.hi + b.hi <= 126.
// Products with a zero are exact zeros of the same sign either way.
inline bool fused_fits(Span a, Span b) {
    return a.lo + b.lo >= -126 && a.hi + b.hi <= 126;
}

constexpr int TILE_COLS = 8;  // src1 rows of a tile

// Blocks s0 ... s1 - 1 of chain c for one tile: acc[p][j] holds the chain
// for the weight rows 2p, 2p + 1 of the group widened at w and src1 row j,
// both read in order from their runs; kept in memory between pieces, so
// that a piece of the src1 rows, once in the first-level cache, serves
// every weight group of a job. FUSED: one fused step a product, for tiles
// whose products are all exact.
template <bool FUSED>
DADE_BF16_TILES inline void piece(const __m512 * w, const float * const * b, int64_t o, int64_t s0, int64_t s1,
                                  bool first, __m512 * acc_mem) {
    __m512 acc[2][TILE_COLS];
#    pragma GCC unroll 8
    for (int j = 0; j < TILE_COLS; ++j) {
        acc[0][j] = first ? _mm512_setzero_ps() : acc_mem[j];
        acc[1][j] = first ? _mm512_setzero_ps() : acc_mem[TILE_COLS + j];
    }
    // (written out whole, so that the sixteen chains stay in registers)
    for (int64_t s = s0; s < s1; ++s) {
        const __m512 w0 = w[2 * s];
        const __m512 w1 = w[2 * s + 1];
#    pragma GCC unroll 8
        for (int j = 0; j < TILE_COLS; ++j) {
            const __m512 x = _mm512_maskz_broadcast_f32x8(0xFFFF, _mm256_loadu_ps(b[j] + o + 8 * s));
            if (FUSED) {
                acc[0][j] = _mm512_fmadd_ps(w0, x, acc[0][j]);
                acc[1][j] = _mm512_fmadd_ps(w1, x, acc[1][j]);
            } else {
                acc[0][j] = _mm512_add_ps(acc[0][j], _mm512_mul_ps(w0, x));
                acc[1][j] = _mm512_add_ps(acc[1][j], _mm512_mul_ps(w1, x));
            }
        }
    }
#    pragma GCC unroll 8
    for (int j = 0; j < TILE_COLS; ++j) {
        acc_mem[j]             = acc[0][j];
        acc_mem[TILE_COLS + j] = acc[1][j];
    }
}

// C[j * ldc + r] for the four weight rows a[r] by the TILE_COLS src1 rows
// b[j] from the four chains' sums (chain c's at acc_mem + 16c), taken as
// (a0 + a2) + (a1 + a3).
DADE_BF16_TILES void finish_tile(const dade_bf16_t * const * a, const __m512 * acc_mem, const float * const * b,
                                 int64_t k, float * C, int64_t ldc) {
    const int64_t nb = k & ~(int64_t) 31;
    for (int q = 0; q < 2 * TILE_COLS; ++q) {
        const __m512 s = _mm512_add_ps(_mm512_add_ps(acc_mem[q], acc_mem[2 * 2 * TILE_COLS + q]),
                                       _mm512_add_ps(acc_mem[2 * TILE_COLS + q], acc_mem[3 * 2 * TILE_COLS + q]));
        const int    p = q / TILE_COLS, j = q % TILE_COLS;
        float        lanes[16];
        _mm512_storeu_ps(lanes, s);
        for (int h = 0; h < 2; ++h) {
            const int r              = 2 * p + h;
            C[(int64_t) j * ldc + r] = finish(fold_q(lanes + 8 * h), a[r], b[j], nb, k);
        }
    }
}

// The four weight rows of group g.
inline void group_rows(const dade_bf16_t * A, int64_t g, int64_t k, const dade_bf16_t * a[4]) {
    for (int r = 0; r < 4; ++r) {
        a[r] = A + (4 * g + r) * k;
    }
}

bool processor_takes() {
    static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                               __builtin_cpu_supports("avx512dq");
    return avx512 && !dade_mul_mat_tiles_limited_to_avx2();
}

} // namespace

bool dade_halden_bf16_tiles_take(const struct dade_tensor * node) {
    const struct dade_tensor * src0 = node->src[0];
    const struct dade_tensor * src1 = node->src[1];
    return node->op == DADE_OP_MUL_MAT && node->op_params[1] == 0 && src0 != nullptr && src1 != nullptr &&
           src0->type == DADE_TYPE_BF16 && src1->type == DADE_TYPE_F32 && node->type == DADE_TYPE_F32 &&
           src0->ne[2] == 1 && src0->ne[3] == 1 && src1->ne[2] == 1 && src1->ne[3] == 1 && src0->ne[0] >= 32 &&
           src1->ne[0] == src0->ne[0] && node->ne[0] == src0->ne[1] && node->ne[1] == src1->ne[1] &&
           src1->ne[1] >= FEWEST_ROWS && dade_is_contiguous(src0) && dade_is_contiguous(src1) &&
           dade_is_contiguous(node) && processor_takes();
}

size_t dade_halden_bf16_tiles_work_size(const struct dade_tensor * node) {
    return dade_halden_bf16_tiles_take(node) ? (size_t) dade_nelements(node->src[1]) * sizeof(float) +
                                                   (size_t) node->src[1]->ne[1] * sizeof(Span)
                                             : 0;
}

bool dade_halden_bf16_tiles(const struct dade_compute_params * params, struct dade_tensor * dst) {
    if (params->use_ref || !dade_halden_bf16_tiles_take(dst) ||
        params->wsize < dade_halden_bf16_tiles_work_size(dst)) {
        return false;
    }
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];
    const int64_t              k = src0->ne[0], m = src0->ne[1], n = src1->ne[1];
    float *                    rows = (float *) params->wdata;
    Span *                     bspan = (Span *) (rows + n * k);

    // src1's rows as the general route converts them, kept widened, with
    // their spans
    {
        thread_local std::vector<dade_bf16_t> h;
        h.resize((size_t) k);
        for (int64_t j = params->ith; j < n; j += params->nth) {
            dade_cpu_fp32_to_bf16((const float *) src1->data + j * k, h.data(), k);
            bspan[j] = span_of(h.data(), k);
            const int64_t nb = k & ~(int64_t) 31;
            for (int64_t i = 0; i < k; ++i) {
                rows[j * k + (i < nb ? run_index(i, nb) : i)] = widen(h[(size_t) i]);
            }
        }
    }
    if (params->nth > 1) {
        dade_barrier(params->threadpool);
    }

    const dade_bf16_t * A      = (const dade_bf16_t *) src0->data;
    float *             C      = (float *) dst->data;
    const int64_t       ldc    = dst->ne[0];
    const int64_t       nb     = k & ~(int64_t) 31;
    const int64_t       blocks = nb / 32;
    const int64_t       groups = m / 4;  // whole groups of four weight rows
    // A job's weight groups, widened once, stay in the second-level cache
    // while every src1 row passes them; the jobs are a multiple of the
    // threads where there are enough groups, and even.
    const int64_t most = std::max<int64_t>(1, std::min<int64_t>(MOST_GROUPS, WIDE_BYTES / (16 * k)));
    int64_t       jobs = (groups + most - 1) / most;
    jobs               = std::max<int64_t>(1, std::min(groups, (jobs + params->nth - 1) / params->nth * params->nth));
    const int64_t room = (groups + jobs - 1) / jobs;  // the most groups of one job

    thread_local std::vector<float> wa_room, acc_room;
    wa_room.resize((size_t) (room * 8 * blocks * 16 + 16));
    acc_room.resize((size_t) (room * 4 * 2 * TILE_COLS * 16 + 16));
    __m512 * const wa  = (__m512 *) (((uintptr_t) wa_room.data() + 63) & ~(uintptr_t) 63);
    __m512 * const acc = (__m512 *) (((uintptr_t) acc_room.data() + 63) & ~(uintptr_t) 63);
    const int64_t  nt  = n / TILE_COLS * TILE_COLS;
    Span           wspan[MOST_GROUPS];
    bool           fused[MOST_GROUPS];
    for (int64_t job = params->ith; job < jobs; job += params->nth) {
        const int64_t g0 = job * groups / jobs, g1 = (job + 1) * groups / jobs;
        for (int64_t g = g0; g < g1; ++g) {
            const dade_bf16_t * a[4];
            group_rows(A, g, k, a);
            widen_rows(a, nb, wa + (g - g0) * 8 * blocks);
            Span four[4];
            for (int r = 0; r < 4; ++r) {
                four[r] = span_of(a[r], k);
            }
            wspan[g - g0] = joined(four, 4);
        }
        for (int64_t j = 0; j < nt; j += TILE_COLS) {
            const float * b[TILE_COLS];
            for (int c = 0; c < TILE_COLS; ++c) {
                b[c] = rows + (j + c) * k;
            }
            const Span bs = joined(bspan + j, TILE_COLS);
            for (int64_t g = g0; g < g1; ++g) {
                fused[g - g0] = fused_fits(wspan[g - g0], bs);
            }
            for (int c = 0; c < 4; ++c) {
                for (int64_t s0 = 0; s0 < blocks; s0 += PIECE) {
                    const int64_t s1 = std::min(blocks, s0 + PIECE);
                    for (int64_t g = g0; g < g1; ++g) {
                        const __m512 * w  = wa + (g - g0) * 8 * blocks + 2 * c * blocks;
                        __m512 *       am = acc + ((g - g0) * 4 + c) * 2 * TILE_COLS;
                        if (fused[g - g0]) {
                            piece<true>(w, b, c * (nb / 4), s0, s1, s0 == 0, am);
                        } else {
                            piece<false>(w, b, c * (nb / 4), s0, s1, s0 == 0, am);
                        }
                    }
                }
            }
            for (int64_t g = g0; g < g1; ++g) {
                const dade_bf16_t * a[4];
                group_rows(A, g, k, a);
                finish_tile(a, acc + (g - g0) * 4 * 2 * TILE_COLS, b, k, C + j * ldc + 4 * g, ldc);
            }
        }
        // src1 rows past the last whole tile; the last job takes the weight
        // rows past the last whole group too
        const int64_t i1 = job == jobs - 1 ? m : 4 * g1;
        for (int64_t j = nt; j < n; ++j) {
            for (int64_t i = 4 * g0; i < i1; ++i) {
                C[j * ldc + i] = one(A + i * k, rows + j * k, k);
            }
        }
        for (int64_t i = 4 * g1; i < i1; ++i) {
            for (int64_t j = 0; j < nt; ++j) {
                C[j * ldc + i] = one(A + i * k, rows + j * k, k);
            }
        }
    }
    return true;
}

#else

bool dade_halden_bf16_tiles_take(const struct dade_tensor *) {
    return false;
}

size_t dade_halden_bf16_tiles_work_size(const struct dade_tensor *) {
    return 0;
}

bool dade_halden_bf16_tiles(const struct dade_compute_params *, struct dade_tensor *) {
    return false;
}

#endif
