// The walk of the dot-product tiles (../../matmul-tiles.h), written once
// over the tile's steps and instantiated by the AVX2 and AVX-512 forms,
// each in its own source compiled for its instruction set (everything here
// has internal linkage, so neither form's code serves the other). Steps
// gives steps(gn, w, a, b, len, acc, first): `len` steps of gn <=
// Steps::GROUPS neighbouring groups of four src0 rows (group i's vectors
// at a + 4 i len) by w <= Steps::tiles_at_once(gn) neighbouring tiles of
// three src1 rows (tile u's at b + 3 u len), each tile's twelve 8-lane
// chains acc[i w + u][slot(r, c)] += a_r[s] · b_c[s], each chain's sums in
// step order, the state from and back to acc (zero where first), and
// where the steps end chain o >= 0 (`ending`), end_chain(o, sum[.], acc[.]);
// Steps::slot(r, c) places row r's chain against column c in a tile's
// twelve vectors of state, and Steps::PIECE is the longest run whose
// chains run whole (piece_of).
//
// A job is a stripe of up to 64 src0 rows (the weights; 192 where the
// src1 rows are many, wide_stripes) by a range of blocks of 24 src1 rows
// of one matrix pair; a stripe's rows are cut into
// more ranges only where the product has too few stripes for every thread
// to take several jobs. The src1 rows are copied into runs once for all
// jobs where the work buffer holds them, else once per block of a job; the
// stripe's rows once per job (f16 widened there), then serve every block
// of its range. The runs are laid out in slices: slice (j, p) holds piece
// p of run j of every row, tile after tile, so that a pass reads each
// slice front to back. For each slice, each 4-row group's piece stays in
// the first-level cache while the 4 × 3 tiles of the block pass over it,
// running their twelve chains; the block's slice stays in the second-level
// cache while the groups of the stripe pass over it; the chains' state is
// kept between slices in the job's accumulator store. Where the src1 runs
// are shared, up to SHARING blocks of a job pass over each of the stripe's
// slices one after another, so that the slice fetched for the first serves
// the others from the second-level cache (the store then holds the state
// of all of them). While a group's tiles run, the next group's piece (for
// the first block of a slice's pass) and the block's next slice are
// fetched into the second-level cache, a share before each tile, so that
// the passes do not wait on the last-level cache each time they start on
// new data. src0 rows beyond the last whole tile take the dot product
// itself; the src1 rows' last tile is filled up with rows of zeros.

#pragma once

#include "../../vec.h"
#include "dade-cpu/matmul-tiles.h"
#include "fold-avx2.h"

#include <immintrin.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace dade::cpu::x86 {

namespace {

constexpr int64_t STRIPE          = 64;   // src0 rows per job
constexpr int64_t WIDE_STRIPE     = 192;  // src0 rows per job where the product's jobs stay long (wide_stripes)
constexpr int64_t WIDE_JOB_ROWS   = 512;  // src1 rows a job of the wide stripes keeps at least (or all of them)
constexpr int64_t WIDE_RUNS_BYTES = 8 << 20; // src1 runs of a pair from which the wide stripes pay
constexpr int64_t WIDE_ALL_BYTES  = 16 << 20; // the wide stripes' runs of all threads at most (half the last-level cache)
constexpr int64_t BLOCK           = 24;   // src1 rows per pass of a job (a multiple of 3)
constexpr int64_t JOBS_PER_THREAD = 8;    // jobs a product offers each thread at least, where it has them
constexpr int64_t SHARING         = 4;    // blocks of a job that share each pass over the stripe's slices

struct alignas(32) vec8 {
    float v[8];
};

inline float widen(dade_fp16_t h) {
    return _cvtsh_ss(h);
}

inline __m256 load8(const float * x) {
    return _mm256_loadu_ps(x);
}

inline __m256 load8(const dade_fp16_t * x) {
    return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) x));
}

// Vectors of a run's piece, for a form whose chains run whole up to
// `piece` vectors (TILES_PIECE, TILES_PIECE_AVX512). A run of at most that
// many is one piece: each chain then runs whole in registers and the store
// keeps only ended chains. A longer run goes in even pieces of at most half
// of it, so that a group's piece and the tile's src1 vectors share the
// first-level cache (AVX2: 4 + 3 runs of 64 vectors, 14 KiB, against 28
// KiB at 128).
inline int64_t piece_of(int64_t S, int64_t piece) {
    if (S <= piece) {
        return S;
    }
    const int64_t pieces = (S + piece / 2 - 1) / (piece / 2);
    return (S + pieces - 1) / pieces;
}

// Row `row` of a set of `rows` rows (k elements, S blocks of 32 in whole
// blocks) into the set's slices: slice (j, p) holds piece p (piece_of(S)
// vectors, fewer in the last) of every row's run j, tile after tile of
// `ways` rows, each tile step by step with its rows' vectors side by side.
// A pass of the tiles over one slice then reads it front to back.
template <typename T>
inline void to_slices(const T * x, int64_t S, int64_t piece, int64_t ways, int64_t row, int64_t rows, vec8 * out) {
    const int64_t tile = row / ways, c = row % ways;
    const int64_t P = piece_of(S, piece);
    for (int64_t p0 = 0; p0 < S; p0 += P) {
        const int64_t len = std::min(P, S - p0);
        vec8 *        o   = out + p0 * rows + tile * ways * len + c;
        for (int64_t s = 0; s < len; ++s) {
            for (int j = 0; j < 4; ++j) {
                _mm256_store_ps(o[j * S * rows + s * ways].v, load8(x + 32 * (p0 + s) + 8 * j));
            }
        }
    }
}

// src1 rows in tiles of 3, the last one filled up with rows of zeros: the
// chains of a column are its own, so the rows filled in change no result
// and the last columns take the tiles instead of a dot product each.
inline int64_t tiled(int64_t rows) {
    return (rows + 2) / 3 * 3;
}

// Row c of the `n` rows at x (`ld` apart), or past them a row of k zeros.
template <typename T> inline const T * row_or_zeros(const T * x, int64_t c, int64_t n, int64_t ld, int64_t k) {
    if (c < n) {
        return x + c * ld;
    }
    thread_local std::vector<T> zeros;
    zeros.assign(size_t(k), T{});
    return zeros.data();
}

// Slice (j, p0) of a set of `rows` rows.
inline int64_t slice_at(int j, int64_t p0, int64_t S, int64_t rows) {
    return (j * S + p0) * rows;
}

// The next data a pass reads into the second-level cache ahead of it, as
// the passes that run before it leave time: the lines stream from the
// last-level cache while the tiles run on the data already near. The
// fetches change no result.
inline void prefetch_lines(const char * p, int64_t lines) {
    for (int64_t l = 0; l < lines; ++l) {
        _mm_prefetch(p + 64 * l, _MM_HINT_T1);
    }
}

// Share `t` of `shares` of the `lines` lines at p.
inline void prefetch_share(const char * p, int64_t lines, int64_t t, int64_t shares) {
    const int64_t per = (lines + shares - 1) / shares, l0 = t * per;
    prefetch_lines(p + 64 * l0, std::max<int64_t>(0, std::min(per, lines - l0)));
}

// The chains run in this order, so that a tile's store holds no more than
// two ended chains' sums: a0 + a2 once a2 ends, then a1 until a3 ends and
// the tile's sum becomes (a0 + a2) + (a1 + a3), the dot product's order.
constexpr int CHAIN_ORDER[4] = { 0, 2, 1, 3 };

// Where the tile's `o`-th chain keeps its state: slot 0 of the tile's store
// for a0 (then a0 + a2, then the whole sum), slot 1 for a2, then a1, and
// for a3 slot 2 where chains run over several pieces, else only registers
// and `scratch`.
inline __m256 * chain_slot(int o, __m256 * sum, int slots, __m256 * scratch) {
    return o == 0 ? sum : o < 3 ? sum + 12 : slots > 2 ? sum + 24 : scratch;
}

// The `o`-th chain of a tile has ended at `mine`: fold it into the sums.
// (A form may fold its registers into the sums in place of storing them,
// with these additions in this order.)
inline void end_chain(int o, __m256 * sum, const __m256 * mine) {
    if (o == 1) {
        for (int e = 0; e < 12; ++e) {
            sum[e] = _mm256_add_ps(sum[e], mine[e]);
        }
    } else if (o == 3) {
        for (int e = 0; e < 12; ++e) {
            sum[e] = _mm256_add_ps(sum[e], _mm256_add_ps(sum[12 + e], mine[e]));
        }
    }
}

// The dot product's end for one result: the chains' sum folded, then the
// tail elements nb ... k - 1 as dade_vec_dot_f32 (fused, in f32) or
// dade_vec_dot_f16 (products in f32 summed in f64) adds them.
inline float finish(__m256 v, const float * x, const float * y, int64_t nb, int64_t k) {
    float sum = x86::fold_lanes(v);
    for (int64_t i = nb; i < k; ++i) {
        sum = fmaf(x[i], y[i], sum);
    }
    return sum;
}

inline float finish(__m256 v, const dade_fp16_t * x, const dade_fp16_t * y, int64_t nb, int64_t k) {
    double sum = x86::fold_lanes(v);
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

template <typename T, class Steps> struct job_runner {
    int64_t m, n, k, lda, ldb, ldc;
    int64_t nb, S;
    int64_t sharing; // blocks that share each pass where the src1 runs are shared

    // One job: rows [i0, i1) of A by rows [j0, j1) of B (j0 a multiple of
    // BLOCK), B's rows in whole tiles as runs at `shared` when copied
    // already. A's rows are copied into runs once, then serve every block.
    void run(const T * A, const T * B, float * C, int64_t i0, int64_t i1, int64_t j0, int64_t j1,
             const vec8 * shared) const {
        thread_local std::vector<vec8> own_runs, a_runs, store;
        const int64_t                   run4   = 4 * S;             // vectors of one row's four runs
        const int64_t                   it     = (i1 - i0) / 4 * 4; // rows in whole tiles
        const int64_t                   groups = it / 4;
        a_runs.resize(size_t(it * run4));
        for (int64_t r = 0; r < it; ++r) {
            to_slices(A + (i0 + r) * lda, S, Steps::PIECE, 4, r, it, a_runs.data());
        }
        // two slots a tile where each chain runs in one piece, three where
        // the chain being run keeps its state between pieces
        const int64_t P     = piece_of(S, Steps::PIECE);
        const int     slots = S > P ? 3 : 2;
        // blocks that share each pass over the stripe's slices (one where
        // every block copies its own runs)
        const int64_t ways      = shared == nullptr ? 1 : sharing;
        const int64_t per_block = groups * (BLOCK / 3) * slots * 12;
        // (one vector more, so that every tile's state starts on 64 bytes)
        store.resize(size_t(ways * per_block + 1));
        alignas(64) __m256 scratch[96];
        // src1 rows of the block starting at b0 in tiles, the last one
        // filled up with rows of zeros
        const auto tile_rows = [&](int64_t b0) { return tiled(std::min(BLOCK, j1 - b0)); };
        for (int64_t g0 = j0; g0 < j1; g0 += ways * BLOCK) {
            const int64_t g1     = std::min(g0 + ways * BLOCK, j1);
            const int64_t count  = (g1 - g0 + BLOCK - 1) / BLOCK;
            const vec8 *  b_runs = shared;
            int64_t       b_rows = tiled(n), b_first = g0;
            if (shared == nullptr) {
                const int64_t jt = tile_rows(g0);
                own_runs.resize(size_t(jt * run4));
                for (int64_t c = 0; c < jt; ++c) {
                    to_slices(row_or_zeros(B, g0 + c, n, ldb, k), S, Steps::PIECE, 3, c, jt, own_runs.data());
                }
                b_runs = own_runs.data(), b_rows = jt, b_first = 0;
            }
            __m256 * const acc0 = (__m256 *) (((uintptr_t) store.data() + 63) & ~(uintptr_t) 63);
            for (int o = 0; o < 4; ++o) {
                const int j = CHAIN_ORDER[o];
                for (int64_t p0 = 0; p0 < S; p0 += P) {
                    const int64_t len = std::min(P, S - p0);
                    const bool    end = p0 + len == S;
                    // the slice the groups pass over after this one's
                    // blocks: the chain's next piece, after its last the
                    // next chain's first, after the last chain the next
                    // blocks' first where the runs are shared
                    const int64_t n_p0 = end ? 0 : p0 + len, n_o = end ? o + 1 : o;
                    const int     n_j   = n_o < 4 ? CHAIN_ORDER[n_o] : 0;
                    const int64_t n_len = std::min(P, S - n_p0);
                    for (int64_t q = 0; q < count; ++q) {
                        const int64_t b0    = g0 + q * BLOCK;
                        const int64_t tiles = tile_rows(b0) / 3;
                        const int64_t calls = std::max<int64_t>(1, groups * tiles);
                        const bool    lastq = q + 1 == count;
                        const vec8 *  bs    = b_runs + slice_at(j, p0, S, b_rows) + (b_first + q * BLOCK) * len;
                        __m256 *      acc   = acc0 + q * per_block;
                        // the block's data fetched ahead: the next block's
                        // part of this slice, after the last block the
                        // first block's part of the next slice
                        const char *  ahead_b = nullptr;
                        int64_t       b_next  = 0;
                        if (!lastq) {
                            ahead_b = (const char *) (bs + BLOCK * len), b_next = tile_rows(b0 + BLOCK) * len;
                        } else if (n_o < 4) {
                            ahead_b = (const char *) (b_runs + slice_at(n_j, n_p0, S, b_rows) + b_first * n_len);
                            b_next  = tile_rows(g0) * n_len;
                        } else if (shared != nullptr && g1 < j1) {
                            ahead_b = (const char *) (b_runs + (b_first + ways * BLOCK) * n_len);
                            b_next  = tile_rows(g1) * n_len;
                        }
                        const int64_t b_lines = (b_next / 2 + calls - 1) / calls;
                        for (int64_t g = 0; g < groups;) {
                            // up to Steps::GROUPS neighbouring groups at once,
                            // their pieces one after another in the slice
                            const int    gn = (int) std::min<int64_t>(Steps::GROUPS, groups - g);
                            const vec8 * a  = a_runs.data() + slice_at(j, p0, S, it) + 4 * g * len;
                            // the next groups' pieces, while the first block
                            // passes over the slice (the later ones find it
                            // in the second-level cache); after the last
                            // groups of the last block, the next slice's
                            // first, and after the last slice the first
                            // again for the next blocks
                            const bool    last    = g + gn == groups;
                            const char *  ahead_a = (const char *) (last ? a_runs.data() + slice_at(n_j, n_p0, S, it)
                                                                         : a + 4 * gn * len);
                            const int64_t a_next  = last ? n_len * std::min<int64_t>(Steps::GROUPS, groups)
                                                         : len * std::min<int64_t>(Steps::GROUPS, groups - g - gn);
                            const int64_t a_lines = (last ? lastq : q == 0) ? 2 * a_next : 0;
                            for (int64_t t = 0; t < tiles;) {
                                // up to Steps::tiles_at_once(gn) neighbouring tiles
                                const int w = (int) std::min<int64_t>(Steps::tiles_at_once(gn), tiles - t);
                                __m256 *  sum[8], *mine[8];
                                for (int u = 0; u < w; ++u) {
                                    prefetch_share(ahead_a, a_lines, t + u, tiles);
                                }
                                for (int i = 0; i < gn; ++i) {
                                    for (int u = 0; u < w; ++u) {
                                        const int64_t at = (g + i) * tiles + t + u;
                                        if (ahead_b != nullptr) {
                                            prefetch_lines(ahead_b + at * b_lines * 64, b_lines);
                                        }
                                        sum[i * w + u]  = acc + at * slots * 12;
                                        mine[i * w + u] =
                                            chain_slot(o, sum[i * w + u], slots, scratch + 12 * (i * w + u));
                                    }
                                }
                                Steps::steps(gn, w, a, bs + 3 * t * len, len, mine, p0 == 0, end ? o : -1, sum);
                                t += w;
                            }
                            g += gn;
                        }
                    }
                }
            }
            for (int64_t q = 0; q < count; ++q) {
                const int64_t  b0    = g0 + q * BLOCK;
                const int64_t  b1    = std::min(b0 + BLOCK, j1);
                const int64_t  jt    = tile_rows(b0);
                const int64_t  tiles = jt / 3;
                const __m256 * acc   = acc0 + q * per_block;
                for (int64_t g = 0; g < groups; ++g) {
                    const int64_t i = i0 + 4 * g;
                    for (int64_t t = 0; t < tiles; ++t) {
                        const __m256 * s    = acc + (g * tiles + t) * slots * 12;
                        // (the filled-up rows of a last tile are not stored)
                        const int      cols = (int) std::min<int64_t>(3, b1 - b0 - 3 * t);
                        if (nb == k) {
                            // no tail: the four rows' sums of a column at once
                            for (int c = 0; c < cols; ++c) {
                                _mm_storeu_ps(C + (b0 + 3 * t + c) * ldc + i,
                                              x86::fold_lanes4(s[Steps::slot(0, c)], s[Steps::slot(1, c)],
                                                               s[Steps::slot(2, c)], s[Steps::slot(3, c)]));
                            }
                            continue;
                        }
                        for (int r = 0; r < 4; ++r) {
                            for (int c = 0; c < cols; ++c) {
                                const int     e  = Steps::slot(r, c);
                                const int64_t jj = b0 + 3 * t + c;
                                C[jj * ldc + i + r] = finish(s[e], A + (i + r) * lda, B + jj * ldb, nb, k);
                            }
                        }
                    }
                }
            }
        }
        // the stripe's rows below its last whole tile
        for (int64_t jj = j0; jj < j1; ++jj) {
            for (int64_t i = i0 + it; i < i1; ++i) {
                C[jj * ldc + i] = dot(A + i * lda, B + jj * ldb, k);
            }
        }
    }
};

// Each stripe's blocks in ranges (the result), enough jobs for every
// thread to take several.
inline int64_t cuts_of(int64_t stripes, int64_t n_pairs, int64_t blocks, int nth) {
    const int64_t want = (JOBS_PER_THREAD * nth + stripes * n_pairs - 1) / (stripes * n_pairs);
    return std::clamp<int64_t>(want, 1, blocks);
}

// Whether a product's jobs take WIDE_STRIPE src0 rows. Every job passes
// once over its src1 runs, which stream from the last-level cache or,
// past it, from memory (1,280 activation rows of 3,072 elements are 15.7
// MB of runs, of 12,288 elements 63 MB); stripes of three times the rows
// pass over them a third as often, while each block reads the stripe's
// runs again from the last-level cache. Taken where:
// - a pair's src1 runs come to WIDE_RUNS_BYTES or more (smaller ones stay
//   in the caches, and the narrow stripes' shared passes do better there);
// - the wide stripes' runs of all threads stay within WIDE_ALL_BYTES, so
//   that the blocks find them in the last-level cache, not in memory;
// - the jobs keep WIDE_JOB_ROWS src1 rows or all of them, so that the
//   stripe's copy stays a small share of a job;
// - every thread gets as many jobs as the others, or sixteen and more, so
//   that the tail does not grow.
inline bool wide_stripes(int64_t m, int64_t n, int64_t k, int64_t n_pairs, int nth) {
    if ((int64_t) tiles_runs_bytes(1, n, k) < WIDE_RUNS_BYTES ||
        WIDE_STRIPE * (k & ~int64_t(31)) * (int64_t) sizeof(float) * nth > WIDE_ALL_BYTES) {
        return false;
    }
    const int64_t stripes = (m + WIDE_STRIPE - 1) / WIDE_STRIPE;
    const int64_t blocks  = (n + BLOCK - 1) / BLOCK;
    const int64_t cuts    = cuts_of(stripes, n_pairs, blocks, nth);
    const int64_t jobs    = stripes * cuts * n_pairs;
    return m > STRIPE && (cuts == 1 || n / cuts >= WIDE_JOB_ROWS) && (jobs % nth == 0 || jobs >= 16 * nth);
}

template <class Steps>
void dot_tiles_walk(const struct dade_compute_params * params, const tiles_pair * pairs, int64_t n_pairs, int64_t m,
               int64_t n, int64_t k, int64_t lda, int64_t ldb, int64_t ldc, bool f16, void * runs) {
    // (the wide stripes' blocks pass over the slices one by one: sharing
    // the passes measured no faster there, their stripe's slice and store
    // already filling the second-level cache)
    const bool wide =
        dade_mul_mat_tiles_wide_stripes_taken() ? m > STRIPE : wide_stripes(m, n, k, n_pairs, params->nth);
    const int64_t stripe  = wide ? WIDE_STRIPE : STRIPE;
    const int64_t stripes = (m + stripe - 1) / stripe;
    const int64_t blocks  = (n + BLOCK - 1) / BLOCK;
    const int64_t cuts    = cuts_of(stripes, n_pairs, blocks, params->nth);
    const int64_t per     = stripes * cuts;
    const int64_t total   = per * n_pairs;
    const int64_t nb      = k & ~int64_t(31);
    const int64_t n3      = tiled(n);
    auto          each    = [&](auto zero) {
        using T = decltype(zero);
        const job_runner<T, Steps> jr{ m, n, k, lda, ldb, ldc, nb, nb / 32, wide ? 1 : SHARING };
        vec8 *              shared = (vec8 *) runs;
        if (shared != nullptr) {
            // this thread's share of every pair's rows, then all of them
            const int64_t rows = n_pairs * n3, r0 = rows * params->ith / params->nth;
            const int64_t r1 = rows * (params->ith + 1) / params->nth;
            for (int64_t r = r0; r < r1; ++r) {
                const int64_t c = r % n3;
                const T *     row = row_or_zeros((const T *) pairs[r / n3].B, c, n, ldb, k);
                to_slices(row, nb / 32, Steps::PIECE, 3, c, n3, shared + (r - c) * 4 * (nb / 32));
            }
            if (params->nth > 1) {
                dade_barrier(params->threadpool);
            }
        }
        // a stripe's ranges one after another, so that the threads working
        // at once share the stripe's src0 rows (the weights, read from
        // memory) while they are in the last-level cache
        for (int64_t cur = dade_threadpool_chunk_add(params->threadpool, 1) - params->nth; cur < total;
             cur = dade_threadpool_chunk_add(params->threadpool, 1) - params->nth) {
            const tiles_pair & p  = pairs[cur / per];
            const int64_t      q  = cur % per;
            const int64_t      i0 = (q / cuts) * stripe, cut = q % cuts;
            const int64_t      j0 = cut * blocks / cuts * BLOCK, j1 = std::min((cut + 1) * blocks / cuts * BLOCK, n);
            jr.run((const T *) p.A, (const T *) p.B, p.C, i0, std::min(i0 + stripe, m), j0, j1,
                   shared == nullptr ? nullptr : shared + (cur / per) * n3 * 4 * (nb / 32));
        }
    };
    if (f16) {
        each(dade_fp16_t{});
    } else {
        each(float{});
    }
}

} // namespace

} // namespace dade::cpu::x86
