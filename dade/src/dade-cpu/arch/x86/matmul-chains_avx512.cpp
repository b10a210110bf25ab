// The dot-product tiles' bits by an outer-product kernel (AVX-512). The dot
// product (dade_vec_dot_f32 / _f16) keeps four 8-lane accumulators over a
// row's 32-element blocks, so each of its 32 lanes is a plain chain of fused
// multiply-adds from +0 over the elements of one residue r of the position
// mod 32 (lane l of accumulator c: r = 8c + l); its end adds the 32 chains
// in a fixed tree, (c0 + c2) + (c1 + c3) lane by lane, then the lanes'
// fold. Here each product is 32 ordinary products over the residues' columns,
// the rows copied residue-major (f16 widened, which is exact, as is an f16
// product in f32): a register tile of 32 src0 rows (two vectors, one lane a
// result) by NT src1 rows (broadcast) runs one residue's chain for all its
// results at once, and the tile's 32 chains are added in the tree's order
// through a small stack as they end. Each result keeps one lane of state
// where the walk keeps eight, so a tile covers four times the results and
// loads far less per multiply-add. Rows with a tail past their last whole
// block, rows too short or too long and products too small to pay for the
// copies stay with the walk (matmul-tiles-walk.h), and so does a product
// whose src1 runs the work buffer does not hold.

#include "dade-cpu/matmul-tiles.h"

#include <immintrin.h>

#include <algorithm>
#include <vector>

namespace dade::cpu::avx512 {

namespace {

constexpr int     NT     = CHAINS_TILE_ROWS; // src1 rows of a register tile
constexpr int     V      = CHAINS_TILE_VECTORS; // 16-lane vectors of src0 rows a register tile
constexpr int64_t LANES  = 16 * V;              // src0 rows of a register tile
constexpr int     LEAVES = 32;               // residues: chains of a result
constexpr int     PASSES = 4;                // passes over the residues

// The tree's leaves in the order a stack evaluates it: leaf t = 8 j + 4 h +
// 2 a + b is the chain of lane j + 4 h (w_j's halves) of accumulator
// 2 b + a, so that leaves 4q .. 4q + 3 end (c0 + c2) + (c1 + c3) of one
// lane, leaves 8j .. 8j + 7 the lanes j and j + 4 that the fold adds first,
// and the whole sum is (w0 + w1) + (w2 + w3).
constexpr int residue_of(int t) {
    return (t >> 3) + 4 * ((t >> 2) & 1) + 8 * ((t >> 1) & 1) + 16 * (t & 1);
}

// Before leaf t the stack holds one sum for each level at which t is a
// right child (the bits of t that are set); after the leaf's chain, each
// trailing set bit adds the sum below to it, and the result is pushed
// (after the last leaf, onto the bottom: the whole sum).
constexpr int depth_before(int t) {
    return __builtin_popcount((unsigned) t);
}

constexpr int pops_after(int t) {
    return __builtin_ctz(~(unsigned) t);
}

// Stack slots: 0 and 1 in the job's store (the only slots that outlive a
// pass: after pass p the stack holds at most two sums), 2 and up the
// tile's own; the last leaf's push, the whole sum, goes to the result.
constexpr int SLOTS = 5;

// Every lane kept, for the zero-masked spellings of the shuffles (the
// plain ones leave gcc 12 warning about their undefined pass-through
// operand).
constexpr __mmask16 ALL16 = 0xffff;
constexpr __mmask8  ALL8  = 0xff;

inline __m512 load16(const float * x) {
    return _mm512_loadu_ps(x);
}

inline __m512 load16(const dade_fp16_t * x) {
    return _mm512_maskz_cvtph_ps(ALL16, _mm256_loadu_si256((const __m256i *) x));
}

// Steps of a leaf's chain by which src1's runs are fetched ahead (about
// 6 KB: nearer, the fetches arrive late; farther, they push out the
// stripe's runs).
constexpr int64_t B_AHEAD_STEPS = 128;

// One leaf of a tile: the chain of `steps` fused multiply-adds from +0 of
// 32 src0 lanes (a, 32 floats a step) by NT broadcast src1 values (b, NT a
// step), then the stack's additions and the push to push[c]. slot[d * NT +
// c] is where stack slot d keeps column c's lanes; lanes off `mask` are
// never stored.
template <int Pops>
__attribute__((always_inline)) inline void leaf(const float * a, const float * b, int64_t steps, float * const * slot,
                                                int depth, float * const * push, const __mmask16 * mask) {
    __m512 acc[NT][V];
#pragma GCC unroll 16
    for (int c = 0; c < NT; ++c) {
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) {
            acc[c][v] = _mm512_setzero_ps();
        }
    }
    for (int64_t s = 0; s < steps; ++s) {
        __m512 av[V];
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) {
            av[v] = _mm512_load_ps(a + LANES * s + 16 * v);
        }
        // src1's runs lie in the last-level cache or in memory: this
        // leaf's, then the next leaves' and tiles' (which follow them),
        // fetched a fixed distance ahead of the multiply-adds
        _mm_prefetch((const char *) (b + NT * (s + B_AHEAD_STEPS)), _MM_HINT_T0);
    #pragma GCC unroll 16
    for (int c = 0; c < NT; ++c) {
            const __m512 bc = _mm512_set1_ps(b[NT * s + c]);
#pragma GCC unroll 8
            for (int v = 0; v < V; ++v) {
                acc[c][v] = _mm512_fmadd_ps(av[v], bc, acc[c][v]);
            }
        }
    }
    int d = depth;
#pragma GCC unroll 8
    for (int p = 0; p < Pops; ++p) {
        --d;
#pragma GCC unroll 16
        for (int c = 0; c < NT; ++c) {
            float * at = slot[d * NT + c];
#pragma GCC unroll 8
            for (int v = 0; v < V; ++v) {
                acc[c][v] = _mm512_add_ps(_mm512_maskz_loadu_ps(mask[v], at + 16 * v), acc[c][v]);
            }
        }
    }
#pragma GCC unroll 16
    for (int c = 0; c < NT; ++c) {
        float * at = push[c];
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) {
            _mm512_mask_storeu_ps(at + 16 * v, mask[v], acc[c][v]);
        }
    }
}

using leaf_fn = void (*)(const float *, const float *, int64_t, float * const *, int, float * const *,
                         const __mmask16 *);

template <int Pops>
void leaf_of(const float * a, const float * b, int64_t steps, float * const * slot, int depth, float * const * push,
             const __mmask16 * mask) {
    leaf<Pops>(a, b, steps, slot, depth, push, mask);
}

constexpr leaf_fn LEAF_BY_POPS[6] = { leaf_of<0>, leaf_of<1>, leaf_of<2>, leaf_of<3>, leaf_of<4>, leaf_of<5> };

// The leaf whose chain runs over residue r (residue_of's inverse).
constexpr int leaf_of_residue(int r) {
    int t = 0;
    while (residue_of(t) != r) {
        ++t;
    }
    return t;
}

constexpr int LEAF_OF_RESIDUE[LEAVES] = {
#define DADE_CHAINS_L4(r) leaf_of_residue(r), leaf_of_residue(r + 1), leaf_of_residue(r + 2), leaf_of_residue(r + 3)
    DADE_CHAINS_L4(0),  DADE_CHAINS_L4(4),  DADE_CHAINS_L4(8),  DADE_CHAINS_L4(12),
    DADE_CHAINS_L4(16), DADE_CHAINS_L4(20), DADE_CHAINS_L4(24), DADE_CHAINS_L4(28),
#undef DADE_CHAINS_L4
};

// r[i] holds row i of a 16 x 16 block; after, r[j] holds its column j.
__attribute__((always_inline)) inline void transpose16(__m512 r[16]) {
    __m512 t[16];
    for (int i = 0; i < 8; ++i) {
        t[2 * i]     = _mm512_maskz_unpacklo_ps(ALL16, r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_maskz_unpackhi_ps(ALL16, r[2 * i], r[2 * i + 1]);
    }
    // u[4 i + e], in each 128-bit lane q: rows 4 i .. 4 i + 3 at column 4 q + e
    __m512 u[16];
    for (int i = 0; i < 4; ++i) {
        const __m512d t0 = _mm512_castps_pd(t[4 * i]), t1 = _mm512_castps_pd(t[4 * i + 1]);
        const __m512d t2 = _mm512_castps_pd(t[4 * i + 2]), t3 = _mm512_castps_pd(t[4 * i + 3]);
        u[4 * i]     = _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(ALL8, t0, t2));
        u[4 * i + 1] = _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(ALL8, t0, t2));
        u[4 * i + 2] = _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(ALL8, t1, t3));
        u[4 * i + 3] = _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(ALL8, t1, t3));
    }
    for (int e = 0; e < 4; ++e) {
        const __m512 a = _mm512_maskz_shuffle_f32x4(ALL16, u[e], u[4 + e], 0x88), b = _mm512_maskz_shuffle_f32x4(ALL16, u[e], u[4 + e], 0xdd);
        const __m512 c = _mm512_maskz_shuffle_f32x4(ALL16, u[8 + e], u[12 + e], 0x88);
        const __m512 d = _mm512_maskz_shuffle_f32x4(ALL16, u[8 + e], u[12 + e], 0xdd);
        r[e]      = _mm512_maskz_shuffle_f32x4(ALL16, a, c, 0x88);
        r[4 + e]  = _mm512_maskz_shuffle_f32x4(ALL16, b, d, 0x88);
        r[8 + e]  = _mm512_maskz_shuffle_f32x4(ALL16, a, c, 0xdd);
        r[12 + e] = _mm512_maskz_shuffle_f32x4(ALL16, b, d, 0xdd);
    }
}

// `Rows` rows (k = 32 S elements, `ld` apart; past `valid` rows of zeros)
// into runs side by side, one a leaf: leaf t's run holds element
// 32 s + residue_of(t) of each row at out[(t / 8) pass + ((t % 8) S + s)
// Rows + row], s = 0 .. S - 1. So a pass's eight leaves read one stretch
// of memory front to back, and no fetch ahead brings in another pass's
// runs. Each block of 32 elements of 16 rows is turned in registers, so
// that every run is written a whole step at a time. The rows go sixteen at
// a time from front to back, sixteen streams the processor's fetches keep
// up with, where all of a stripe's rows block by block left the loads
// waiting on memory (the copy of a 4,096 by 4,096 f32 product's stripes
// took a third of the chains' time with 64 src1 rows; the product ran 6 to 8%
// sooner this way on one thread, 8% and more on all threads).
template <typename T, int Rows>
inline void to_leaves(const T * x, int64_t ld, int64_t valid, int64_t S, int64_t pass, float * out) {
    for (int h = 0; h < Rows; h += 16) {
        const __mmask16 m = Rows - h >= 16 ? (__mmask16)0xffff : (__mmask16)((1u << (Rows - h)) - 1);
        for (int64_t s = 0; s < S; ++s) {
#pragma GCC unroll 2
            for (int half = 0; half < 2; ++half) {
                __m512 r[16];
#pragma GCC unroll 16
                for (int i = 0; i < 16; ++i) {
                    r[i] = _mm512_setzero_ps();
                    if (h + i < Rows && h + i < valid) {
                        const T * at = x + (h + i) * ld + 32 * s + 16 * half;
                        // (the block some steps on, which the next rows'
                        // reads would otherwise wait for)
                        if (half == 0) {
                            _mm_prefetch((const char *) (at + 32 * 24), _MM_HINT_T0);
                        }
                        r[i] = load16(at);
                    }
                }
                transpose16(r);
#pragma GCC unroll 16
                for (int q = 0; q < 16; ++q) {
                    const int t = LEAF_OF_RESIDUE[16 * half + q];
                    _mm512_mask_storeu_ps(out + (t / 8) * pass + ((t % 8) * S + s) * Rows + h, m, r[q]);
                }
            }
        }
    }
}

inline __mmask16 lanes_mask(int64_t lanes) {
    return lanes >= 16 ? (__mmask16) 0xffff : lanes <= 0 ? (__mmask16) 0 : (__mmask16) ((1u << lanes) - 1);
}

// A job's store of sums between passes, and its slots for the filled-in
// columns and for the tile's own stack: one of each a thread.
constexpr int64_t STORE_BYTES = 2 << 20;

inline std::vector<float> & store_of() {
    thread_local std::vector<float> v;
    return v;
}

inline std::vector<float> & dummy_of() {
    thread_local std::vector<float> v;
    return v;
}

inline std::vector<float> & own_of() {
    thread_local std::vector<float> v;
    return v;
}

// The src0 rows a job will copy next, fetched ahead a share at a time
// while this job's last passes run, so that the copy finds them in cache
// rather than waiting on memory.
template <typename T> struct ahead_rows {
    const T * A    = nullptr; // none when null
    int64_t   rows = 0;
};

// The passes over which those rows are fetched: the last two, so that the
// lines have time to settle in the last-level cache as the second-level
// cache's victims before the copy reads them.
constexpr int AHEAD_FROM_PASS = 2;

template <typename T> struct chains_runner {
    int64_t m, n, k, lda, ldc, S, tiles;

    // One job: src0 rows [i0, i1) by src1 tiles [t0, t1) of the pair's
    // runs (b_runs). The stripe is copied residue-major once and serves
    // every tile, pass after pass, so that one pass of the stripe (a
    // quarter of its rows' elements) stays in the second-level cache.
    void run(const T * A, float * C, int64_t i0, int64_t i1, int64_t t0, int64_t t1, const float * b_runs,
             ahead_rows<T> next) const {
        thread_local std::vector<float> a_runs;
        std::vector<float> &            store = store_of(), &dummy = dummy_of(), &own = own_of();
        const int64_t                   subs = (i1 - i0 + LANES - 1) / LANES;
        const int64_t                   wpad = subs * LANES;
        // (16 floats more, so that the runs start on 64 bytes)
        a_runs.resize(size_t(wpad * LEAVES * S + 16));
        float * const wr = (float *) (((uintptr_t) a_runs.data() + 63) & ~(uintptr_t) 63);
        for (int64_t sub = 0; sub < subs; ++sub) {
            const int64_t i = i0 + sub * LANES;
            to_leaves<T, LANES>(A + i * lda, lda, i1 - i, S, subs * 8 * S * LANES, wr + sub * 8 * S * LANES);
        }
        // the tiles in groups whose store of sums between passes stays
        // within STORE_BYTES, however many src1 rows the job has
        const int64_t group = std::max<int64_t>(1, STORE_BYTES / (2 * NT * wpad * (int64_t) sizeof(float)));
        store.resize(size_t(2 * std::min(group, t1 - t0) * NT * wpad));
        own.resize(size_t((SLOTS - 2) * NT * LANES));
        dummy.resize(size_t(NT * LANES));
        for (int64_t g0 = t0; g0 < t1; g0 += group) {
            passes(C, wr, subs, wpad, i0, i1, g0, std::min(g0 + group, t1), b_runs,
                   g0 + group >= t1 ? next : ahead_rows<T>{});
        }
    }

    // The four passes of the job's tiles [t0, t1) of one group.
    void passes(float * C, const float * wr, int64_t subs, int64_t wpad, int64_t i0, int64_t i1, int64_t t0,
                int64_t t1, const float * b_runs, ahead_rows<T> ahead_of) const {
        std::vector<float> &store = store_of(), &dummy = dummy_of(), &own = own_of();
        // the next rows' lines, spread over the last passes' leaves
        const int64_t row_lines    = (k * (int64_t) sizeof(T) + 63) / 64;
        const int64_t ahead        = ahead_of.A ? ahead_of.rows * row_lines : 0;
        const int64_t leaves_ahead = (t1 - t0) * subs * 8 * (PASSES - AHEAD_FROM_PASS);
        const int64_t per_leaf     = (ahead + leaves_ahead - 1) / leaves_ahead;
        int64_t       fetched      = 0;
        float *             slot[SLOTS * NT], *result[NT];
        float * const       second = store.data() + (t1 - t0) * NT * wpad;
        for (int p = 0; p < PASSES; ++p) {
            for (int64_t t = t0; t < t1; ++t) {
                const float * bt = b_runs + (p * tiles + t) * 8 * S * NT;
                for (int64_t sub = 0; sub < subs; ++sub) {
                    const int64_t i = i0 + sub * LANES;
                    for (int c = 0; c < NT; ++c) {
                        const int64_t j = t * NT + c;
                        // (the columns filled in past the last src1 row
                        // keep their sums aside)
                        result[c]    = j < n ? C + j * ldc + i : dummy.data() + c * LANES;
                        const int64_t at = (((t - t0) * subs + sub) * NT + c) * LANES;
                        slot[c]      = store.data() + at;
                        slot[NT + c] = second + at;
                        for (int d = 2; d < SLOTS; ++d) {
                            slot[d * NT + c] = own.data() + ((d - 2) * NT + c) * LANES;
                        }
                    }
                    __mmask16 mask[V];
                    for (int v = 0; v < V; ++v) {
                        mask[v] = lanes_mask(i1 - i - 16 * v);
                    }
                    const float *   a  = wr + (p * subs + sub) * 8 * S * LANES;
                    for (int l = 8 * p; l < 8 * p + 8; ++l) {
                        const int64_t at = (l % 8) * S;
                        if (p >= AHEAD_FROM_PASS) {
                            for (int64_t e = 0; e < per_leaf && fetched < ahead; ++e, ++fetched) {
                                const int64_t row = fetched / row_lines, line = fetched % row_lines;
                                _mm_prefetch((const char *) (ahead_of.A + row * lda) + 64 * line, _MM_HINT_T2);
                            }
                        }
                        const int d = depth_before(l) - pops_after(l);
                        LEAF_BY_POPS[pops_after(l)](a + at * LANES, bt + at * NT, S, slot, depth_before(l),
                                                    l + 1 == LEAVES ? result : slot + d * NT, mask);
                    }
                }
            }
        }
    }
};

} // namespace

void dot_chains(const struct dade_compute_params * params, const tiles_pair * pairs, int64_t n_pairs, int64_t m,
                int64_t n, int64_t k, int64_t lda, int64_t ldb, int64_t ldc, bool f16, void * runs) {
    const int64_t S       = k / 32;
    const int64_t     tiles   = (n + NT - 1) / NT;
    const int64_t per_row = tiles * NT * k; // floats of a pair's runs
    const chains_jobs jobs    = chains_jobs_of(m, n, k, n_pairs, params->nth);
    const int64_t     stripe  = jobs.stripe;
    const int64_t     cuts    = jobs.cuts;
    const int64_t     per     = jobs.stripes * cuts;
    const int64_t total = per * n_pairs;
    float * const b_all = (float *) runs;
    auto          each  = [&](auto zero) {
        using T = decltype(zero);
        // this thread's share of every pair's src1 tiles, then all of them
        const int64_t all = n_pairs * tiles, u0 = all * params->ith / params->nth;
        const int64_t u1 = all * (params->ith + 1) / params->nth;
        for (int64_t u = u0; u < u1; ++u) {
            const int64_t pair = u / tiles, t = u % tiles;
            to_leaves<T, NT>((const T *) pairs[pair].B + t * NT * ldb, ldb, n - t * NT, S, tiles * 8 * S * NT,
                             b_all + pair * per_row + t * 8 * S * NT);
        }
        if (params->nth > 1) {
            dade_barrier(params->threadpool);
        }
        const chains_runner<T> cr{ m, n, k, lda, ldc, S, tiles };
        // a stripe's ranges one after another, so that the threads working
        // at once share the stripe's src0 rows while they are in the
        // last-level cache
        for (int64_t cur = dade_threadpool_chunk_add(params->threadpool, 1) - params->nth; cur < total;
             cur = dade_threadpool_chunk_add(params->threadpool, 1) - params->nth) {
            const int64_t pair = cur / per, q = cur % per;
            const int64_t i0 = (q / cuts) * stripe, cut = q % cuts;
            const int64_t t0 = cut * tiles / cuts, t1 = (cut + 1) * tiles / cuts;
            // the job this thread claims next, unless it copies the same
            // rows: known on one thread only (above, the threads' claims
            // race, and fetching the likeliest one measured no faster)
            ahead_rows<T> next;
            const int64_t nx = cur + 1;
            if (params->nth == 1 && nx < total) {
                const int64_t npair = nx / per, ni0 = ((nx % per) / cuts) * stripe;
                if (npair != pair || ni0 != i0) {
                    next.A    = (const T *) pairs[npair].A + ni0 * lda;
                    next.rows = std::min(ni0 + stripe, m) - ni0;
                }
            }
            cr.run((const T *) pairs[pair].A, pairs[pair].C, i0, std::min(i0 + stripe, m), t0, t1,
                   b_all + pair * per_row, next);
        }
    };
    if (f16) {
        each(dade_fp16_t{});
    } else {
        each(float{});
    }
}

} // namespace dade::cpu::avx512
