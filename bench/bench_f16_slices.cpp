// Where the blocked f16 product's sliced rows lose against rows read whole.
//
// One column block of the 1.1B model's f16 prompt products (an f16 weight of
// 2048 × 2048 by 72 rows of f32 activations, 24 tiles of 4 × 3), every
// stripe of 16 weight rows swept over it, on one thread, in the forms below.
// Each form takes the real tiles: the whole rows through block_blas's
// gemm_bloc, the slices through the written-out 4 × 3 steps that carry
// their sums between slices; each asks for the next row group's A rows
// into the second-level cache as the product's sweeps do (whole rows in a
// burst before each tile, slices one line a step). The forms differ in one
// thing at a time:
//
//   whole     rows of 2048 read whole, A and B in place (the product's form)
//   place     slices of `slice` positions, A's rows in place (4 KiB apart,
//             so all on the same first-level sets), B from the block's copy
//   copy      as place, each slice of a row group's A rows copied first into
//             one run, rows slice · 2 bytes apart
//   padded    as copy, the copy's rows one cache line further apart
//   no_test   as place, the steps without the look-ahead's test (its lines
//             asked for in a burst before each tile)
//   no_carry  as place, every slice's sums started from zero and stored,
//             never loaded (timing only: the results are not the product)
//   cached    as place, every tile over the first stripe's rows and the
//             first tile's B (timing only): the tile's rate from the
//             first-level cache, the ceiling of the others
//   hot_a     as cached for A only, B's tiles as in place (timing only)
//   hot_b     as cached for B only, A's stripes as in place (timing only)
//   tile_major  as place, but per slice each tile runs for the stripe's four
//             row groups before the next tile, so that its B rows are read
//             from the second-level cache once, not four times, while the
//             stripe's 16 rows of the slice stay in the first level; the
//             look-ahead asks for the stripe's next slice (or the next
//             stripe's first) over all the tiles
//   tile_major_copy  as tile_major, the stripe's slice copied first into one
//             run (rows slice · 2 bytes apart): in place, its 16 rows fall
//             on the same sets, more than their 8 ways
//   widened   as place, each slice of a row group's A rows widened first
//             into an f32 copy (rows 4 KiB apart, as the f32 tiles take
//             them), whose steps then load A without converting it
//   widened_cached  as widened over cached (timing only): with cached, the
//             price of the conversions in the steps
//
// The clock is the thread's processor time, so time the thread lost to
// others on a shared machine is not counted. Every form but those for
// timing only gives the whole form's bits (checked once before timing).
// Counters:
// GFLOP/s and `of_whole`, the form's rate over the whole form's, measured
// in turns within each iteration; `cycles_per_step`, the form's core cycles
// per 8-position step of a tile (twelve multiply-adds: six cycles at two a
// cycle), the clock taken from a chain of dependent additions beside it.
#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <time.h>

#include <cstring>
#include <random>
#include <vector>

#include "dade-cpu.h"
#include "dade-cpu/arch/x86/blockmm_float_tiles.h"

namespace {

constexpr int64_t M     = 2048; // weight rows
constexpr int64_t K     = 2048; // positions
constexpr int64_t TILES = 24;   // tiles of 3 activation rows: one column block
constexpr int64_t N     = 3 * TILES;
constexpr int     BM    = 4; // row groups of 4 per stripe

using bb = block_blas<dade_fp16_t, float, 1>;

double thread_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + 1e-9 * (double) t.tv_nsec;
}

// The core's clock in GHz: a chain of dependent additions, one a cycle.
double core_ghz() {
    const int64_t n  = 2000000;
    const double  t0 = thread_seconds();
    int64_t       x  = 0, i = n / 8;
    asm volatile("1:\n\t"
                 "add $1, %[x]\n\tadd $1, %[x]\n\tadd $1, %[x]\n\tadd $1, %[x]\n\t"
                 "add $1, %[x]\n\tadd $1, %[x]\n\tadd $1, %[x]\n\tadd $1, %[x]\n\t"
                 "dec %[i]\n\t"
                 "jnz 1b\n\t"
                 : [x] "+r"(x), [i] "+r"(i)
                 :
                 : "cc");
    return (double) n / (thread_seconds() - t0) * 1e-9;
}

enum form { WHOLE_ROWS, PLACE, COPY, PADDED, NO_TEST, NO_CARRY, CACHED, HOT_A, HOT_B, TILE_MAJOR, TILE_MAJOR_COPY, WIDENED,
            WIDENED_CACHED };

// The written-out steps without the look-ahead's test (the loop of
// f32_4x3_steps for f16 rows in place, its first lines left out).
#pragma push_macro("BLOCKMM_F32_AHEAD_LINE")
#undef BLOCKMM_F32_AHEAD_LINE
#define BLOCKMM_F32_AHEAD_LINE ""
void steps_without_test(const __m256 * from, __m256 * to, const float * b, const dade_fp16_t * src, int64_t lda,
                        int64_t n) {
    using TS     = dade_fp16_t;
    f32_ahead la = {nullptr, 1, 1, 0, 0};
    float *   ap = nullptr;
    const TS * s3 = src + 3 * lda;
    asm volatile(BLOCKMM_F32_4X3_LOOP(BLOCKMM_F16_PLACE_ROW, "add $32, %[s]\n\tadd $32, %[s3]\n\t")
                     BLOCKMM_F32_SRC_OPERANDS);
}
#pragma pop_macro("BLOCKMM_F32_AHEAD_LINE")

struct block {
    std::vector<dade_fp16_t> a;
    std::vector<float>       b;
    // B's copy for slices of `slice` positions: per slice, per tile, per 16
    // positions the three rows' 16 floats one after another
    std::vector<bb::line>    packed;
    std::vector<dade_fp16_t> copy; // A's slice copy of one row group
    std::vector<float>       c;
    int64_t                  slice = 0;

    block() : a((size_t) (M * K)), b((size_t) (N * K)), c((size_t) (M * N)) {
        std::mt19937                          rng(7);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (auto & x : a) {
            x = dade_fp32_to_fp16(u(rng));
        }
        for (auto & x : b) {
            x = u(rng);
        }
    }

    void pack(int64_t s) {
        slice = s;
        packed.resize((size_t) (N * K / 16));
        bb::line * to = packed.data();
        for (int64_t l0 = 0; l0 < K; l0 += s) {
            for (int64_t t = 0; t < TILES; ++t) {
                for (int64_t l = l0; l < l0 + s; l += 16, to += 3) {
                    for (int j = 0; j < 3; ++j) {
                        memcpy(to[j].v, b.data() + (3 * t + j) * K + l, sizeof(bb::line));
                    }
                }
            }
        }
        copy.resize((size_t) (4 * BM * (s + 32)));
    }

    // The look-ahead of row group r of the stripe at ii, as the product's
    // jobs ask for it: the next group's rows of the slice from l0, else the
    // first group's of the next slice, else the next stripe's first slice.
    lookahead ahead(int64_t ii, int r, int64_t l0, int64_t len) const {
        lookahead     la;
        int64_t       row = -1, from = l0;
        if (r + 1 < BM) {
            row = ii + 4 * (r + 1);
        } else if (l0 + len < K) {
            row = ii, from = l0 + len;
        } else if (ii + 4 * BM < M) {
            row = ii + 4 * BM, from = 0;
        }
        if (row >= 0) {
            const int64_t lines = len * (int64_t) sizeof(dade_fp16_t) / 64;
            la.set((const char *) (a.data() + row * K + from), K * (int64_t) sizeof(dade_fp16_t), 4, lines,
                   (4 * lines + TILES - 1) / TILES);
        }
        return la;
    }

    // Every stripe over the block in form f.
    void run(form f) {
        // (the sizes read at run time, as the product's are: known to the
        // compiler, they became constant offsets)
        static volatile int64_t k_at_run = K, m_at_run = M;
        const int64_t           k = k_at_run, m = m_at_run;
        const bb                p = {nullptr, a.data(), b.data(), c.data(), k, k, k, m};
        if (f == WHOLE_ROWS) {
            for (int64_t ii = 0; ii < M; ii += 4 * BM) {
                for (int r = 0; r < BM; ++r) {
                    const int64_t i  = ii + 4 * r;
                    lookahead     la = ahead(ii, r, 0, K);
                    // every other row group backward, as the product sweeps
                    for (int64_t u = 0; u < TILES; ++u) {
                        la.step();
                        p.gemm_bloc<4, 3>(i, 3 * ((i / 4) % 2 == 1 ? TILES - 1 - u : u));
                    }
                }
            }
            return;
        }
        alignas(64) static __m256 saved[BM][TILES][12];
        // a row group's slice widened (slices of at most 1024 positions)
        alignas(64) static float wide[4 * 1024];
        const float * pb = packed.front().v;
        if (f == TILE_MAJOR || f == TILE_MAJOR_COPY) {
            const int64_t steps = slice / 16;
            for (int64_t ii = 0; ii < M; ii += 4 * BM) {
                for (int64_t l0 = 0; l0 < K; l0 += slice) {
                    const dade_fp16_t * src = a.data() + ii * K + l0;
                    int64_t             lda = K;
                    if (f == TILE_MAJOR_COPY) {
                        lda = slice;
                        for (int q = 0; q < 4 * BM; ++q) {
                            memcpy(copy.data() + q * lda, src + q * K, (size_t) slice * sizeof(dade_fp16_t));
                        }
                        src = copy.data();
                    }
                    lookahead la;
                    if (l0 + slice < K || ii + 4 * BM < M) {
                        const int64_t lines = slice * (int64_t) sizeof(dade_fp16_t) / 64;
                        la.set((const char *) (l0 + slice < K ? a.data() + ii * K + l0 + slice
                                                              : a.data() + (ii + 4 * BM) * K),
                               K * (int64_t) sizeof(dade_fp16_t), 4 * BM, lines,
                               (4 * BM * lines + BM * TILES - 1) / (BM * TILES));
                    }
                    for (int64_t t = 0; t < TILES; ++t) {
                        const float * b0 = pb + N * l0 + 48 * t * steps;
                        for (int r = 0; r < BM; ++r) {
                            __m256 * sums = saved[r][t];
                            la.add();
                            f32_ahead fa = {la.q, la.left, la.lines, la.skip, la.take(steps)};
                            f32_4x3_steps<false, dade_fp16_t>(l0 == 0 ? nullptr : sums, sums, nullptr, b0,
                                                              src + 4 * r * lda, lda, steps, fa);
                            la.q    = fa.q;
                            la.left = fa.left;
                            if (l0 + slice == K) {
                                bb::store<4, 3>(c.data(), M, ii + 4 * r, 3 * t, *(const __m256(*)[4][3]) sums);
                            }
                        }
                    }
                    la.rest();
                }
            }
            return;
        }
        for (int64_t ii = 0; ii < M; ii += 4 * BM) {
            for (int64_t l0 = 0; l0 < K; l0 += slice) {
                const int64_t steps = slice / 16;
                for (int r = 0; r < BM; ++r) {
                    const int64_t       i   = ii + 4 * r;
                    const bool          hot = f == CACHED || f == HOT_A || f == WIDENED_CACHED;
                    const dade_fp16_t * src = a.data() + (hot ? 4 * r : i) * K + l0;
                    int64_t             lda = K;
                    lookahead           la  = ahead(ii, r, l0, slice);
                    if (f == COPY || f == PADDED) {
                        lda = f == COPY ? slice : slice + 32;
                        for (int q = 0; q < 4; ++q) {
                            memcpy(copy.data() + q * lda, src + q * K, (size_t) slice * sizeof(dade_fp16_t));
                        }
                        src = copy.data();
                    }
                    const bool widened = f == WIDENED || f == WIDENED_CACHED;
                    if (widened) {
                        for (int q = 0; q < 4; ++q) {
                            dade_cpu_fp16_to_fp32(src + q * K, wide + q * 1024, slice);
                        }
                    }
                    for (int64_t t = 0; t < TILES; ++t) {
                        const bool    b_hot = f == CACHED || f == HOT_B || f == WIDENED_CACHED;
                        const float * b0    = pb + N * l0 + 48 * (b_hot ? 0 : t) * steps;
                        __m256 *      sums = saved[r][t];
                        if (f == NO_TEST) {
                            // the tile's lines in one burst before it
                            la.step();
                            steps_without_test(l0 == 0 ? nullptr : sums, sums, b0, src, lda, steps);
                        } else if (widened) {
                            la.add();
                            f32_ahead fa = {la.q, la.left, la.lines, la.skip, la.take(steps)};
                            f32_4x3_steps<false>(l0 == 0 ? nullptr : sums, sums, wide, b0, (const float *) nullptr, 0,
                                                 steps, fa);
                            la.q    = fa.q;
                            la.left = fa.left;
                        } else {
                            la.add();
                            f32_ahead fa = {la.q, la.left, la.lines, la.skip, la.take(steps)};
                            f32_4x3_steps<false, dade_fp16_t>(l0 == 0 || f == NO_CARRY ? nullptr : sums, sums,
                                                              nullptr, b0, src, lda, steps, fa);
                            la.q    = fa.q;
                            la.left = fa.left;
                        }
                        if (l0 + slice == K) {
                            bb::store<4, 3>(c.data(), M, i, 3 * t, *(const __m256(*)[4][3]) sums);
                        }
                    }
                    la.rest();
                }
            }
        }
    }
};

block & the_block() {
    static block b;
    return b;
}

void BM_f16_slices(benchmark::State & state) {
    if (!dade_cpu_has_avx2() || !dade_cpu_has_fma() || !dade_cpu_has_f16c()) {
        state.SkipWithError("needs AVX2, FMA and F16C");
        return;
    }
    const form    f     = (form) state.range(0);
    const int64_t slice = state.range(1);
    block &       blk   = the_block();
    blk.pack(slice);
    blk.run(WHOLE_ROWS);
    const std::vector<float> want = blk.c;
    blk.run(f);
    if ((f < NO_CARRY || f == TILE_MAJOR || f == TILE_MAJOR_COPY || f == WIDENED) && memcmp(want.data(), blk.c.data(), want.size() * sizeof(float)) != 0) {
        state.SkipWithError("the form's results differ from the whole rows'");
        return;
    }
    double whole = 0, own = 0, cycles = 0;
    for (auto _ : state) {
        const double ghz = core_ghz();
        double       t0  = thread_seconds();
        blk.run(WHOLE_ROWS);
        const double t1 = thread_seconds();
        blk.run(f);
        const double t2 = thread_seconds();
        whole += t1 - t0;
        own += t2 - t1;
        cycles += (t2 - t1) * ghz * 1e9;
        state.SetIterationTime(t2 - t1);
        benchmark::DoNotOptimize(blk.c.data());
    }
    const double flops             = 2.0 * M * N * K * (double) state.iterations();
    state.counters["GFLOP/s"]      = flops / own * 1e-9;
    state.counters["whole_GFLOP/s"] = flops / whole * 1e-9;
    state.counters["of_whole"]     = whole / own;
    // per step of a tile: 8 positions of 4 × 3 outputs, 12 multiply-adds
    state.counters["cycles_per_step"] = cycles / (flops / (2.0 * 8 * 12));
}

void forms(benchmark::internal::Benchmark * b) {
    for (int64_t s : {256, 512, 1024}) {
        for (int f : {PLACE, COPY, PADDED, NO_TEST, NO_CARRY, CACHED, HOT_A, HOT_B, TILE_MAJOR, TILE_MAJOR_COPY, WIDENED,
                      WIDENED_CACHED}) {
            b->Args({f, s});
        }
    }
    b->Args({PLACE, 2048});
    b->Args({NO_TEST, 2048});
}

} // namespace

BENCHMARK(BM_f16_slices)
    ->ArgNames({"form", "slice"})
    ->Apply(forms)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

RUNTIME_BENCHMARK_MAIN();
