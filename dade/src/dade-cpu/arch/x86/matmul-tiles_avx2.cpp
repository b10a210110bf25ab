// AVX2/FMA/F16C form of the dot-product tiles (matmul-tiles.h).
//
// A job is a stripe of up to 64 src0 rows by a block of up to 48 src1 rows
// of one matrix pair. The src1 rows are copied into runs once for all jobs
// where the work buffer holds them, else once per job; each group of 4
// src0 rows once per job; then for each accumulator
// j every 4 × 3 tile runs its twelve chains over run j, in pieces of
// PIECE vectors so that the 4 src0 runs' piece stays in the first-level
// cache while the tiles of the block pass over it, the chains' state kept
// between pieces in the job's accumulator store. Rows and columns beyond
// the last whole tile take the dot product itself.

#include "../../vec.h"
#include "dade-cpu/matmul-tiles.h"
#include "dade-cpu/dade-cpu-impl.h"
#include "fold-avx2.h"

#include <immintrin.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace dade::cpu::avx2 {

namespace {

constexpr int64_t STRIPE = 64;  // src0 rows per job
constexpr int64_t BLOCK  = 48;  // src1 rows per job (a multiple of 3)
constexpr int64_t PIECE  = 64;  // vectors of a run per pass over the tiles

struct alignas(32) vec8 {
    float v[8];
};

inline float widen(dade_fp16_t h) {
    return _cvtsh_ss(h);
}

// Row `x` (k elements, nb of them in whole blocks) as its four runs, the
// runs of `ways` rows side by side: vector s of run j at
// out[(j * S + s) * ways].
inline __m256 load8(const float * x) {
    return _mm256_loadu_ps(x);
}

inline __m256 load8(const dade_fp16_t * x) {
    return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) x));
}

template <typename T> inline void to_runs(const T * x, int64_t nb, int64_t ways, vec8 * out) {
    const int64_t S = nb / 32;
    for (int64_t s = 0; s < S; ++s) {
        for (int j = 0; j < 4; ++j) {
            _mm256_store_ps(out[(j * S + s) * ways].v, load8(x + 32 * s + 8 * j));
        }
    }
}

// `len` steps of the tile's twelve chains: acc[r][c] += a_r[s] · b_c[s],
// a holding the 4 rows' vectors side by side and b the 3 columns'. The
// accumulators come from and go back to `acc` (zero where first).
__attribute__((always_inline)) inline void tile_steps(const vec8 * a, const vec8 * b, int64_t len, __m256 * acc,
                                                      bool first) {
    __m256 c00, c01, c02, c10, c11, c12, c20, c21, c22, c30, c31, c32;
    if (first) {
        c00 = c01 = c02 = c10 = c11 = c12 = c20 = c21 = c22 = c30 = c31 = c32 = _mm256_setzero_ps();
    } else {
        c00 = acc[0], c01 = acc[1], c02 = acc[2], c10 = acc[3], c11 = acc[4], c12 = acc[5];
        c20 = acc[6], c21 = acc[7], c22 = acc[8], c30 = acc[9], c31 = acc[10], c32 = acc[11];
    }
    for (int64_t s = 0; s < len; ++s, a += 4, b += 3) {
        const __m256 y0 = _mm256_load_ps(b[0].v);
        const __m256 y1 = _mm256_load_ps(b[1].v);
        const __m256 y2 = _mm256_load_ps(b[2].v);
        __m256       x  = _mm256_load_ps(a[0].v);
        c00             = _mm256_fmadd_ps(x, y0, c00);
        c01             = _mm256_fmadd_ps(x, y1, c01);
        c02             = _mm256_fmadd_ps(x, y2, c02);
        x               = _mm256_load_ps(a[1].v);
        c10             = _mm256_fmadd_ps(x, y0, c10);
        c11             = _mm256_fmadd_ps(x, y1, c11);
        c12             = _mm256_fmadd_ps(x, y2, c12);
        x               = _mm256_load_ps(a[2].v);
        c20             = _mm256_fmadd_ps(x, y0, c20);
        c21             = _mm256_fmadd_ps(x, y1, c21);
        c22             = _mm256_fmadd_ps(x, y2, c22);
        x               = _mm256_load_ps(a[3].v);
        c30             = _mm256_fmadd_ps(x, y0, c30);
        c31             = _mm256_fmadd_ps(x, y1, c31);
        c32             = _mm256_fmadd_ps(x, y2, c32);
    }
    acc[0] = c00, acc[1] = c01, acc[2] = c02, acc[3] = c10, acc[4] = c11, acc[5] = c12;
    acc[6] = c20, acc[7] = c21, acc[8] = c22, acc[9] = c30, acc[10] = c31, acc[11] = c32;
}

// The dot product's end for one result: the chains' sum and fold, then the
// tail elements nb ... k - 1 as dade_vec_dot_f32 (fused, in f32) or
// dade_vec_dot_f16 (products in f32 summed in f64) adds them.
inline float finish(__m256 c0, __m256 c1, __m256 c2, __m256 c3, const float * x, const float * y, int64_t nb,
                    int64_t k) {
    float sum = x86::fold_chains(c0, c1, c2, c3);
    for (int64_t i = nb; i < k; ++i) {
        sum = fmaf(x[i], y[i], sum);
    }
    return sum;
}

inline float finish(__m256 c0, __m256 c1, __m256 c2, __m256 c3, const dade_fp16_t * x, const dade_fp16_t * y,
                    int64_t nb, int64_t k) {
    double sum = x86::fold_chains(c0, c1, c2, c3);
    for (int64_t i = nb; i < k; ++i) {
        const float p = widen(x[i]) * widen(y[i]);
        sum += (double) p;
    }
    return (float) sum;
}

// The general route's result for one element: the dot product itself.
inline float dot(const float * x, const float * y, int64_t k) {
    float s;
    dade::cpu::avx2::vec_dot_f32((int) k, &s, x, y);
    return s;
}

inline float dot(const dade_fp16_t * x, const dade_fp16_t * y, int64_t k) {
    float s;
    dade::cpu::avx2::vec_dot_f16((int) k, &s, x, y);
    return s;
}

template <typename T> struct job_runner {
    int64_t m, n, k, lda, ldb, ldc;
    int64_t nb, S;

    // One job: rows [i0, i1) of A by rows [j0, j1) of B (j0 a multiple of
    // 3), B's rows in whole tiles as runs at `shared` when copied already.
    void run(const T * A, const T * B, float * C, int64_t i0, int64_t i1, int64_t j0, int64_t j1,
             const vec8 * shared) const {
        thread_local std::vector<vec8> own_runs, a_runs, store;
        const int64_t                   run4  = 4 * S;              // vectors of one row's four runs
        const int64_t                   tiles = (j1 - j0) / 3;      // whole tiles of the block
        const int64_t                   jt    = 3 * tiles;
        const int64_t                   it    = (i1 - i0) / 4 * 4;  // rows in whole tiles
        a_runs.resize(size_t(4 * run4));
        store.resize(size_t(tiles * 4 * 12));
        const vec8 * b_runs = shared;
        if (shared != nullptr) {
            b_runs += j0 * run4;
        } else {
            own_runs.resize(size_t(jt * run4));
            for (int64_t c = 0; c < jt; ++c) {
                to_runs(B + (j0 + c) * ldb, nb, 3, own_runs.data() + (c / 3) * 3 * run4 + c % 3);
            }
            b_runs = own_runs.data();
        }
        for (int64_t i = i0; i < i0 + it; i += 4) {
            for (int r = 0; r < 4; ++r) {
                to_runs(A + (i + r) * lda, nb, 4, a_runs.data() + r);
            }
            __m256 * acc = (__m256 *) store.data();
            for (int j = 0; j < 4; ++j) {
                for (int64_t p0 = 0; p0 < S; p0 += PIECE) {
                    const int64_t len = std::min(PIECE, S - p0);
                    const vec8 *  a   = a_runs.data() + (j * S + p0) * 4;
                    for (int64_t t = 0; t < tiles; ++t) {
                        tile_steps(a, b_runs + t * 3 * run4 + (j * S + p0) * 3, len, acc + (t * 4 + j) * 12,
                                   p0 == 0);
                    }
                }
            }
            for (int64_t t = 0; t < tiles; ++t) {
                const __m256 * q = acc + t * 4 * 12;
                for (int r = 0; r < 4; ++r) {
                    for (int c = 0; c < 3; ++c) {
                        const int     e  = r * 3 + c;
                        const int64_t jj = j0 + 3 * t + c;
                        C[jj * ldc + i + r] = finish(q[e], q[12 + e], q[24 + e], q[36 + e], A + (i + r) * lda,
                                                     B + jj * ldb, nb, k);
                    }
                }
            }
        }
        // the stripe's rows below its last whole tile, and the block's
        // columns right of it
        for (int64_t jj = j0; jj < j1; ++jj) {
            const int64_t from = jj < j0 + jt ? i0 + it : i0;
            for (int64_t i = from; i < i1; ++i) {
                C[jj * ldc + i] = dot(A + i * lda, B + jj * ldb, k);
            }
        }
    }
};

} // namespace

void dot_tiles(const struct dade_compute_params * params, const tiles_pair * pairs, int64_t n_pairs, int64_t m,
               int64_t n, int64_t k, int64_t lda, int64_t ldb, int64_t ldc, bool f16, void * runs) {
    const int64_t stripes = (m + STRIPE - 1) / STRIPE;
    const int64_t blocks  = (n + BLOCK - 1) / BLOCK;
    const int64_t per     = stripes * blocks;
    const int64_t total   = per * n_pairs;
    const int64_t nb      = k & ~int64_t(31);
    const int64_t n3      = n / 3 * 3;
    auto          each    = [&](auto zero) {
        using T = decltype(zero);
        const job_runner<T> jr{ m, n, k, lda, ldb, ldc, nb, nb / 32 };
        vec8 *              shared = (vec8 *) runs;
        if (shared != nullptr) {
            // this thread's share of every pair's rows, then all of them
            const int64_t rows = n_pairs * n3, r0 = rows * params->ith / params->nth;
            const int64_t r1 = rows * (params->ith + 1) / params->nth;
            for (int64_t r = r0; r < r1; ++r) {
                const int64_t c = r % n3;
                to_runs((const T *) pairs[r / n3].B + c * ldb, nb, 3, shared + (r - c + c / 3 * 3) * 4 * (nb / 32) + c % 3);
            }
            if (params->nth > 1) {
                dade_barrier(params->threadpool);
            }
        }
        // jobs in block order within a stripe, so that the threads working
        // at once share the stripe's src0 rows (the weights, read from
        // memory) while they are in the last-level cache; the src1 rows
        // (activations, far fewer bytes) stay there throughout
        for (int64_t cur = dade_threadpool_chunk_add(params->threadpool, 1) - params->nth; cur < total;
             cur = dade_threadpool_chunk_add(params->threadpool, 1) - params->nth) {
            const tiles_pair & p  = pairs[cur / per];
            const int64_t      q  = cur % per;
            const int64_t      i0 = (q / blocks) * STRIPE, j0 = (q % blocks) * BLOCK;
            jr.run((const T *) p.A, (const T *) p.B, p.C, i0, std::min(i0 + STRIPE, m), j0, std::min(j0 + BLOCK, n),
                   shared == nullptr ? nullptr : shared + (cur / per) * n3 * 4 * (nb / 32));
        }
    };
    if (f16) {
        each(dade_fp16_t{});
    } else {
        each(float{});
    }
}

} // namespace dade::cpu::avx2
