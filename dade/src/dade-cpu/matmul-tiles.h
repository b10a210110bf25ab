// Products of long f32 or f16 rows by register tiles with the bits of the
// general route's dot products. dade_vec_dot_f32 and dade_vec_dot_f16 keep
// four accumulators of eight lanes over the 32-element blocks of a row
// (accumulator j takes elements 32s + 8j ... 32s + 8j + 7 of block s), add
// them as (a0 + a2) + (a1 + a3), fold the eight lanes and add the tail
// elements one by one. Here each accumulator's elements are copied out of
// the rows side by side (a row becomes four runs, run j holding accumulator
// j's vectors in order, f16 widened to f32, which is exact, as is an f16
// product in f32), and a tile of 4 src0 rows by 3 src1 rows runs the same
// fused multiply-add chains on the runs, twelve chains at a time in
// registers, each src1 vector loaded once for four rows instead of once per
// result. The sums, the fold and the tail are then the dot product's own,
// so every result is the general route's bits whatever the thread count;
// the general route, one dot product per result, is the portable form.
#pragma once

#include "dade-cpu/dade-cpu-kernel.h"

#include <algorithm>

#include <stddef.h>
#include <stdint.h>

namespace dade::cpu {

// The shortest row and the fewest src1 rows the tiles take: below them the
// copies into runs cost more than they spare.
constexpr int64_t TILES_MIN_ROW  = 64;
constexpr int64_t TILES_MIN_ROWS = 12;

// Vectors of one accumulator's run that a slice holds: rows longer than 32
// times it take several slices, the chains' state stored between them. The
// AVX-512 form, whose two groups by two tiles read fewer src1 vectors a
// step, takes longer pieces: fewer round trips of the state (rows of
// 9,216 and 12,288 in three and four pieces of 96 where they went in five
// and six of 58 and 64).
constexpr int64_t TILES_PIECE        = 128;
constexpr int64_t TILES_PIECE_AVX512 = 192;

// One matrix pair of a product: C[j * ldc + i] = dot(A_i, B_j) for i < m,
// j < n, rows of k elements (f32, or f16 where f16 is set).
struct tiles_pair {
    const void * A;
    const void * B;
    float *      C;
};

// Bytes of the src1 rows of all pairs as runs (the rows in tiles of 3, the
// last filled up), which the work buffer may hold so that they are copied
// once for all jobs instead of once per job.
inline size_t tiles_runs_bytes(int64_t n_pairs, int64_t n, int64_t k) {
    return (size_t) n_pairs * (size_t) ((n + 2) / 3 * 3) * (size_t) (k & ~(int64_t) 31) * sizeof(float);
}

namespace avx2 {
// All pairs of one product node, every compute thread calling it with the
// same arguments. Jobs are claimed from the pool's chunk counter as the
// general route claims its chunks (the counter at nth on entry). With
// `runs` (tiles_runs_bytes of 32-byte aligned room), the threads first copy
// the src1 rows there together and wait for each other; without, each job
// copies its own.
void dot_tiles(const struct dade_compute_params * params, const tiles_pair * pairs, int64_t n_pairs, int64_t m,
               int64_t n, int64_t k, int64_t lda, int64_t ldb, int64_t ldc, bool f16, void * runs);
} // namespace avx2

namespace avx512 {
// The same walk and bits, two rows' chains to a register (AVX-512F/DQ).
void dot_tiles(const struct dade_compute_params * params, const tiles_pair * pairs, int64_t n_pairs, int64_t m,
               int64_t n, int64_t k, int64_t lda, int64_t ldb, int64_t ldc, bool f16, void * runs);

// The same bits by the residues' chains (arch/x86/matmul-chains_avx512.cpp),
// for k a multiple of 32: the threads first copy every pair's src1 rows
// residue-major into `runs` (chains_runs_floats(n, k) floats a pair,
// 64-byte aligned) together and wait for each other, then claim jobs as
// dot_tiles does.
void dot_chains(const struct dade_compute_params * params, const tiles_pair * pairs, int64_t n_pairs, int64_t m,
                int64_t n, int64_t k, int64_t lda, int64_t ldb, int64_t ldc, bool f16, void * runs);
} // namespace avx512

// The residues' chains (dot_chains): a register tile's src1 rows and
// 16-lane vectors of src0 rows; the rows they take, from CHAINS_MIN_ROW
// to CHAINS_MAX_ROW elements (shorter rows' chains are too short for the
// stack's additions; past 12,288 a pass of even the narrowest stripe, one
// register tile of src0 rows, outgrows its share of the second-level
// cache); the fewest src0 rows they take; and the jobs a product offers
// each thread at least. Long rows leave the stripes narrow, so that every
// stripe reads the src1 runs from memory again: the leaves fetch them
// ahead, which keeps those products at the walk's speed or better.
//
// Every job first copies its stripe of src0 rows residue-major, which the
// walk does not: the chains' multiply-adds must spare more than that copy
// costs, so they take CHAINS_MIN_ROWS1 src1 rows at least, and
// CHAINS_MIN_ROWS1_STREAMED where the copy waits the longest: on one
// thread (its stripes stay wide) and where src0 passes
// CHAINS_CACHED_SRC0_BYTES, beyond the last-level cache, so that each copy
// reads from memory. Rows of CHAINS_SHORT_ROW elements at most, where the
// walk's fold of every result weighs the most, take CHAINS_MIN_ROWS1_SHORT.
// (On the EPYC with AVX-512, f32 and f16 rows of 1,024 to 12,288: 48 and 64
// src1 rows ran at 0.55 to 1.2 of the walk's speed, 128 at 0.91 to 1.05 on
// one thread and 0.73 to 1.0 with 4,096 by 4,096 f32 weights on 8 threads,
// 0.9 to 1.4 otherwise, 256 at 0.93 to 1.4; f16 rows of 256 at 1.0 to 1.5
// from 48 src1 rows on.)
constexpr int     CHAINS_TILE_ROWS          = 12;
constexpr int     CHAINS_TILE_VECTORS       = 2;
constexpr int64_t CHAINS_MIN_ROW            = 256;
constexpr int64_t CHAINS_MAX_ROW            = 12288;
constexpr int64_t CHAINS_MIN_ROWS0          = 64;
constexpr int64_t CHAINS_MIN_ROWS1          = 128;
constexpr int64_t CHAINS_MIN_ROWS1_STREAMED = 256;
constexpr int64_t CHAINS_SHORT_ROW          = 256;
constexpr int64_t CHAINS_MIN_ROWS1_SHORT    = 48;
constexpr int64_t CHAINS_CACHED_SRC0_BYTES  = (int64_t)24 << 20;
constexpr int64_t CHAINS_JOBS_PER_THREAD    = 4;

// Floats of one pair's src1 rows as the chains' runs (the rows in tiles of
// CHAINS_TILE_ROWS, the last filled up with zeros).
inline size_t chains_runs_floats(int64_t n, int64_t k) {
    return (size_t) ((n + CHAINS_TILE_ROWS - 1) / CHAINS_TILE_ROWS * CHAINS_TILE_ROWS) * (size_t) k;
}

// src0 rows of a job of the chains: as many whole register tiles as keep
// one pass of the stripe (a quarter of its rows' elements) within a share
// of the second-level cache, from one tile to eight.
constexpr int64_t CHAINS_PASS_BYTES = 384 << 10;
inline int64_t chains_stripe(int64_t k) {
    const int64_t lanes = 16 * CHAINS_TILE_VECTORS;
    const int64_t tiles = CHAINS_PASS_BYTES / (k * (int64_t) sizeof(float) / 4) / lanes;
    return lanes * (tiles < 1 ? 1 : tiles > 8 ? 8 : tiles);
}

// A product's jobs for the chains: src0 rows of a stripe, and the ranges
// each stripe's src1 tiles are cut into. Every job copies its stripe's
// rows residue-major, a cost that only the job's src1 rows pay back: the
// stripes are narrowed first, down to one register tile, until every
// thread has CHAINS_JOBS_PER_THREAD jobs, and only then are the tiles cut,
// into ranges of CHAINS_JOB_TILES tiles at least. (Cutting the tiles first
// left 64 src1 rows on 8 threads in jobs of one register tile each, every
// stripe copied six times: 0.44 of the walk's speed.)
constexpr int64_t CHAINS_JOB_TILES = 16;

struct chains_jobs {
    int64_t stripe, stripes, cuts;
};

inline chains_jobs chains_jobs_of(int64_t m, int64_t n, int64_t k, int64_t n_pairs, int nth) {
    const int64_t lanes  = 16 * CHAINS_TILE_VECTORS;
    const int64_t want   = CHAINS_JOBS_PER_THREAD * nth;
    int64_t       stripe = chains_stripe(k);
    while (stripe > lanes && (m + stripe - 1) / stripe * n_pairs < want) {
        stripe -= lanes;
    }
    const int64_t stripes = (m + stripe - 1) / stripe;
    const int64_t tiles   = (n + CHAINS_TILE_ROWS - 1) / CHAINS_TILE_ROWS;
    const int64_t most    = std::max<int64_t>(1, tiles / CHAINS_JOB_TILES);
    return {stripe, stripes, std::clamp<int64_t>((want + stripes * n_pairs - 1) / (stripes * n_pairs), 1, most)};
}

// Whether the chains' jobs pay for their copies and keep the threads
// busy, given rows of k elements in CHAINS_MIN_ROW .. CHAINS_MAX_ROW and
// CHAINS_MIN_ROWS0 src0 rows or more (src0_bytes: a pair's src0 rows): the
// src1 rows above, and jobs that every thread gets as many of as the
// others, or two and more (fewer, and the threads left without a second
// job wait for the others where the walk's shorter jobs share out).
inline bool chains_pay(int64_t m, int64_t n, int64_t k, int64_t n_pairs, int64_t src0_bytes, int nth) {
    const bool    streamed = nth == 1 || src0_bytes > CHAINS_CACHED_SRC0_BYTES;
    const int64_t least    = k <= CHAINS_SHORT_ROW ? CHAINS_MIN_ROWS1_SHORT
                             : streamed            ? CHAINS_MIN_ROWS1_STREAMED
                                                   : CHAINS_MIN_ROWS1;
    if (n < least) {
        return false;
    }
    const chains_jobs j    = chains_jobs_of(m, n, k, n_pairs, nth);
    const int64_t     jobs = j.stripes * j.cuts * n_pairs;
    return jobs % nth == 0 || jobs >= 2 * (int64_t)nth;
}

} // namespace dade::cpu

// With false, the work buffer holds no runs and every job copies its own
// src1 rows, as for src1 rows past the buffer's limit, so that tests reach
// that form on small shapes. Set only while no graph is planned or runs.
void dade_mul_mat_tiles_share_runs(bool on);
// With true, the tiles' jobs take the wide stripes wherever a product has
// more src0 rows than one narrow stripe, so that tests reach them on small
// shapes (the walk asks dade_mul_mat_tiles_wide_stripes_taken). Set only
// while no graph runs.
void dade_mul_mat_tiles_take_wide_stripes(bool on);
bool dade_mul_mat_tiles_wide_stripes_taken();
// With true, the tiles hold the residues' chains (dot_chains) off and take
// the walk everywhere, so that tests reach the walk on every shape; with
// take_chains_anywhere, the chains take every product whose rows are whole
// 32-element blocks and whose src1 rows the work buffer holds, whatever
// its size, so that tests reach them on small shapes. Set only while no
// graph is planned or runs (the work buffer's size follows them).
void dade_mul_mat_tiles_hold_chains(bool on);
void dade_mul_mat_tiles_take_chains_anywhere(bool on);
// Whether the tiles take the node by the chains on n_threads threads as
// the switches stand.
bool dade_mul_mat_tiles_chains_take(const struct dade_tensor * node, int n_threads);
// With true, the tiles run their AVX2 form on a processor with AVX-512, so
// that tests and benchmarks reach both. Set only while no graph runs.
void dade_mul_mat_tiles_limit_to_avx2(bool on);
// Whether dade_mul_mat_tiles_limit_to_avx2 holds the tiles now.
bool dade_mul_mat_tiles_limited_to_avx2(void);
