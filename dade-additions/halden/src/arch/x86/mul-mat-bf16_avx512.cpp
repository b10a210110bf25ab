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
// laid out by chains when they are converted, and each tile's weight rows
// widened the same way, so that a pass reads both in order. Every result
// is computed whole by one thread, so the bits do not depend on the thread
// count either.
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

constexpr int64_t WEIGHT_ROWS = 64;  // weight rows of one job
constexpr int64_t SRC1_BLOCK  = 32;  // src1 rows a job's tiles sweep at a time
constexpr int64_t FEWEST_ROWS = 16;  // below it the general route's dot products serve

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

constexpr int TILE_COLS = 8;  // src1 rows of a tile

// Chain c of a tile over every whole block: acc[p][j] holds it for the
// weight rows 2p, 2p + 1 and src1 row j, both read in order from their runs.
DADE_BF16_TILES inline void pass(const __m512 * wa, const float * const * b, int64_t nb, int c,
                                 __m512 acc[2][TILE_COLS]) {
    const int64_t blocks = nb / 32;
#    pragma GCC unroll 8
    for (int j = 0; j < TILE_COLS; ++j) {
        acc[0][j] = _mm512_setzero_ps();
        acc[1][j] = _mm512_setzero_ps();
    }
    const __m512 * w = wa + 2 * c * blocks;
    const int64_t  o = c * (nb / 4);
    // (written out whole, so that the sixteen chains stay in registers)
    for (int64_t s = 0; s < blocks; ++s) {
        const __m512 w0 = w[2 * s];
        const __m512 w1 = w[2 * s + 1];
#    pragma GCC unroll 8
        for (int j = 0; j < TILE_COLS; ++j) {
            const __m512 x = _mm512_maskz_broadcast_f32x8(0xFFFF, _mm256_loadu_ps(b[j] + o + 8 * s));
            acc[0][j]      = _mm512_add_ps(acc[0][j], _mm512_mul_ps(w0, x));
            acc[1][j]      = _mm512_add_ps(acc[1][j], _mm512_mul_ps(w1, x));
        }
    }
}

// C[j * ldc + r] for the four weight rows a[r] (widened in wa) by the
// TILE_COLS src1 rows b[j]. The chains run in the order 0, 2, 1, 3, their
// sums taken as (a0 + a2) + (a1 + a3).
DADE_BF16_TILES void tile(const dade_bf16_t * const * a, const __m512 * wa, const float * const * b, int64_t k,
                          float * C, int64_t ldc) {
    const int64_t nb = k & ~(int64_t) 31;
    __m512        acc[2][TILE_COLS], even[2][TILE_COLS], odd[2][TILE_COLS];
    pass(wa, b, nb, 0, even);
    pass(wa, b, nb, 2, acc);
    for (int p = 0; p < 2; ++p) {
        for (int j = 0; j < TILE_COLS; ++j) {
            even[p][j] = _mm512_add_ps(even[p][j], acc[p][j]);
        }
    }
    pass(wa, b, nb, 1, odd);
    pass(wa, b, nb, 3, acc);
    for (int p = 0; p < 2; ++p) {
        for (int j = 0; j < TILE_COLS; ++j) {
            const __m512 s = _mm512_add_ps(even[p][j], _mm512_add_ps(odd[p][j], acc[p][j]));
            float        lanes[16];
            _mm512_storeu_ps(lanes, s);
            for (int h = 0; h < 2; ++h) {
                const int r              = 2 * p + h;
                C[(int64_t) j * ldc + r] = finish(fold_q(lanes + 8 * h), a[r], b[j], nb, k);
            }
        }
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
    return dade_halden_bf16_tiles_take(node) ? (size_t) dade_nelements(node->src[1]) * sizeof(float) : 0;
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

    // src1's rows as the general route converts them, kept widened
    {
        thread_local std::vector<dade_bf16_t> h;
        h.resize((size_t) k);
        for (int64_t j = params->ith; j < n; j += params->nth) {
            dade_cpu_fp32_to_bf16((const float *) src1->data + j * k, h.data(), k);
            const int64_t nb = k & ~(int64_t) 31;
            for (int64_t i = 0; i < k; ++i) {
                rows[j * k + (i < nb ? run_index(i, nb) : i)] = widen(h[(size_t) i]);
            }
        }
    }
    if (params->nth > 1) {
        dade_barrier(params->threadpool);
    }

    const dade_bf16_t * A    = (const dade_bf16_t *) src0->data;
    float *             C    = (float *) dst->data;
    const int64_t       ldc  = dst->ne[0];
    const int64_t       jobs = (m + WEIGHT_ROWS - 1) / WEIGHT_ROWS;
    // a tile's weight rows widened, 64-byte aligned
    thread_local std::vector<float> wa_room;
    wa_room.resize((size_t) (16 * (k / 4 + 2) + 16));
    __m512 * const wa = (__m512 *) (((uintptr_t) wa_room.data() + 63) & ~(uintptr_t) 63);
    for (int64_t job = params->ith; job < jobs; job += params->nth) {
        const int64_t i0 = job * WEIGHT_ROWS, i1 = std::min(m, i0 + WEIGHT_ROWS);
        const int64_t it = i0 + (i1 - i0) / 4 * 4;
        for (int64_t j0 = 0; j0 < n; j0 += SRC1_BLOCK) {
            const int64_t j1 = std::min(n, j0 + SRC1_BLOCK), jt = j0 + (j1 - j0) / TILE_COLS * TILE_COLS;
            for (int64_t i = i0; i < it; i += 4) {
                const dade_bf16_t * a[4] = { A + i * k, A + (i + 1) * k, A + (i + 2) * k, A + (i + 3) * k };
                widen_rows(a, k & ~(int64_t) 31, wa);
                for (int64_t j = j0; j < jt; j += TILE_COLS) {
                    const float * b[TILE_COLS];
                    for (int c = 0; c < TILE_COLS; ++c) {
                        b[c] = rows + (j + c) * k;
                    }
                    tile(a, wa, b, k, C + j * ldc + i, ldc);
                }
                for (int64_t j = jt; j < j1; ++j) {
                    for (int r = 0; r < 4; ++r) {
                        C[j * ldc + i + r] = one(a[r], rows + j * k, k);
                    }
                }
            }
            for (int64_t i = it; i < i1; ++i) {
                for (int64_t j = j0; j < j1; ++j) {
                    C[j * ldc + i] = one(A + i * k, rows + j * k, k);
                }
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
