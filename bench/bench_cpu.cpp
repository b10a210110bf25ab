// CPU executor throughput: float matrix products (GFLOP/s) beside the
// machine's fused multiply-add peak, quantised matrix-vector products (GB/s
// of weights) beside the measured memory read bandwidth, and products over
// weights re-laid in the CPU_REPACK buffer type beside the same weights in a
// plain buffer (the driver's vec_dot loop), and the tiled and blocked roads
// beside the plain road, the two taking turns; one token's expert products
// beside dense products of the same bytes; at one thread and at all
// threads; and the executor's hand-over from one unit to the next, in a
// chain of units whose tasks do nothing.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_graph.h"
#include "bench_threads.h"
#include "bench_membw.h"
#include "bench_tiles_chains.h"
#include "bench_turns.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include <immintrin.h>

#include "dade.h"
#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-cpu.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"
#include "dade-quantize.h"

#include "dade-cpu/blockmm/sgemm.h"

namespace {


// ---------------------------------------------------------------------------
// Machine figures
// ---------------------------------------------------------------------------

__attribute__((target("avx2,fma"))) double fma_loop(int64_t iters) {
    // twelve chains: enough to cover the latency of two FMA pipes, and
    // with x and y still within the sixteen vector registers
    __m256 a[12];
    for (int k = 0; k < 12; ++k) {
        a[k] = _mm256_set1_ps(0.0f);
    }
    const __m256 x = _mm256_set1_ps(0.999999f);
    const __m256 y = _mm256_set1_ps(1e-7f);
    for (int64_t i = 0; i < iters; ++i) {
#pragma GCC unroll 12
        for (int k = 0; k < 12; ++k) {
            a[k] = _mm256_fmadd_ps(a[k], x, y);
        }
    }
    __m256 s = a[0];
    for (int k = 1; k < 12; ++k) {
        s = _mm256_add_ps(s, a[k]);
    }
    float out[8];
    _mm256_storeu_ps(out, s);
    return out[0];
}

// GFLOP/s of independent 8-lane fused multiply-adds on n threads (best of
// three runs).
double fma_peak_once(int n) {
    const int64_t iters = 10000000;
    std::atomic<double> sink{0.0};
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> th;
    for (int i = 0; i < n; ++i) {
        th.emplace_back([&] {
            const double r = fma_loop(iters);
            double cur = sink.load();
            while (!sink.compare_exchange_weak(cur, cur + r)) {
            }
        });
    }
    for (auto & t : th) {
        t.join();
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(sink.load());
    return (double) n * (double) iters * 12 * 8 * 2 / s / 1e9;
}

double fma_peak(int n) {
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
        return 0.0;
    }
    double best = 0.0;
    for (int rep = 0; rep < 3; ++rep) {
        best = std::max(best, fma_peak_once(n));
    }
    return best;
}

// GB/s of reading a 512 MiB buffer, split over n threads.
double mem_bandwidth(int n) {
    return bench_read_bandwidth((size_t) 512 << 20, n) / 1e9;
}

struct machine {
    double peak1, peakn, mem1, memn;
};

const machine & machine_figures() {
    static const machine m = [] {
        machine r;
        r.peak1 = fma_peak(1);
        r.peakn = fma_peak(bench_all_threads());
        r.mem1  = mem_bandwidth(1);
        r.memn  = mem_bandwidth(bench_all_threads());
        return r;
    }();
    return m;
}

// ---------------------------------------------------------------------------
// Products through the graph executor
// ---------------------------------------------------------------------------

// The rows of a weight of k columns: up to 256 distinct quantised rows,
// repeated (large weight matrices without quantising all of them).
void fill_weight_rows(dade_tensor * w, int64_t k, int64_t rows, std::mt19937 & rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const int64_t      distinct = std::min<int64_t>(rows, 256);
    std::vector<float> src((size_t) (k * distinct));
    for (auto & v : src) {
        v = u(rng);
    }
    std::vector<float> imatrix((size_t) k, 1.0f);
    dade_quantize_chunk(w->type, src.data(), w->data, 0, distinct, k, imatrix.data());
    const size_t row = dade_row_size(w->type, k);
    for (int64_t r = distinct; r < rows; ++r) {
        memcpy((char *) w->data + (size_t) r * row, (const char *) w->data + (size_t) (r % distinct) * row, row);
    }
}

struct product {
    dade_context *    ctx = nullptr;
    dade_cgraph *     gf  = nullptr;
    dade_threadpool * pool = nullptr;
    dade_cplan        plan{};
    std::vector<uint8_t> work;

    dade_context *        wctx = nullptr; // the re-laid weight, when asked for
    dade_backend_buffer_t wbuf = nullptr;

    // repacked: the weight goes through one upload into a CPU_REPACK buffer.
    product(dade_type wtype, int64_t k, int64_t m, int64_t n, int n_threads, bool repacked = false) {
        const size_t bytes = dade_row_size(wtype, k) * (size_t) m + (size_t) (k * n + m * n) * 4 + 64 * 1024 * 1024;
        dade_init_params p = {bytes, nullptr, false};
        ctx = dade_init(p);
        dade_tensor * w = dade_new_tensor_2d(ctx, wtype, k, m);
        dade_tensor * x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, k, n);
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        fill_weight_rows(w, k, m, rng);
        for (int64_t i = 0; i < k * n; ++i) {
            ((float *) x->data)[i] = u(rng);
        }
        if (repacked) {
            dade_init_params wp = {dade_tensor_overhead() * 2, nullptr, true};
            wctx                = dade_init(wp);
            dade_tensor * wr    = dade_new_tensor_2d(wctx, wtype, k, m);
            dade_set_name(wr, "weight"); // the upload's debug line names it
            wbuf = dade_backend_alloc_ctx_tensors_from_buft(wctx, dade_backend_cpu_repack_buffer_type());
            dade_backend_tensor_set(wr, w->data, 0, dade_nbytes(w));
            if (wr->extra == nullptr) {
                abort(); // no layout on this processor
            }
            w = wr;
        }
        gf = dade_new_graph(ctx);
        dade_build_forward_expand(gf, dade_mul_mat(ctx, w, x));
        dade_threadpool_params tpp = dade_threadpool_params_default(n_threads);
        pool = dade_threadpool_new(&tpp);
        plan = dade_graph_plan(gf, n_threads, pool);
        work.resize(plan.work_size);
        plan.work_data = work.empty() ? nullptr : work.data();
    }
    ~product() {
        dade_threadpool_free(pool);
        dade_free(ctx);
        if (wbuf) {
            dade_backend_buffer_free(wbuf);
            dade_free(wctx);
        }
    }
    void run() {
        if (dade_graph_compute(gf, &plan) != DADE_STATUS_SUCCESS) {
            abort();
        }
    }
};


void BM_matmul(benchmark::State & state, dade_type wtype) {
    const int64_t n         = state.range(0);
    const int     n_threads = bench_threads_arg(state.range(1));
    const machine & mf      = machine_figures();
    product p(wtype, n, n, n, n_threads);
    for (auto _ : state) {
        p.run();
    }
    const double flops = 2.0 * (double) n * (double) n * (double) n;
    state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9 * (double) state.iterations(),
                                                   benchmark::Counter::kIsRate);
    state.counters["peak_GFLOP/s"] = n_threads == 1 ? mf.peak1 : mf.peakn;
    state.counters["threads"]      = n_threads;
}

// Weight matrices of about 192 MiB, well beyond the caches, so that the
// figure compares with the memory bandwidth.
// avx2_only: every kernel that has a wider form takes its AVX2 form (the
// anchor of that form in the same run).
void BM_matvec(benchmark::State & state, dade_type wtype, bool avx2_only = false) {
    const int64_t k = 4096;
    const int64_t m = std::max<int64_t>(64, (int64_t) (192.0 * 1024 * 1024 / (double) dade_row_size(wtype, k)) / 64 * 64);
    const int n_threads = bench_threads_arg(state.range(0));
    const machine & mf  = machine_figures();
    product p(wtype, k, m, 1, n_threads);
    dade_cpu_limit_to_avx2(avx2_only);
    for (auto _ : state) {
        p.run();
    }
    dade_cpu_limit_to_avx2(false);
    const double bytes = (double) dade_row_size(wtype, k) * (double) m;
    state.counters["GB/s"] = benchmark::Counter(bytes * 1e-9 * (double) state.iterations(),
                                                benchmark::Counter::kIsRate);
    state.counters["mem_GB/s"] = n_threads == 1 ? mf.mem1 : mf.memn;
    state.counters["threads"]  = n_threads;
}

// One token's expert products against dense products of the same bytes,
// the two taking turns in the same run: E experts of m x k weights, read in
// E / used nodes that each choose `used` experts of their own (so every
// iteration streams all experts once, beyond the caches), and E / used
// dense products over row slices of one E * m-row weight. Counter "ratio" =
// dense time / expert time (1 when the expert product reads at the dense
// product's rate).
// The E / used products of one graph (experts when `experts`, else dense
// slices), tied into one output by adds of their short results.
dade_tensor * expert_products(dade_context * ctx, dade_type wtype, int64_t k, int64_t m, int64_t E, int64_t used,
                              bool experts) {
    std::mt19937 rng(1);
    dade_tensor * w = experts ? dade_new_tensor_3d(ctx, wtype, k, m, E) : dade_new_tensor_2d(ctx, wtype, k, m * E);
    fill_weight_rows(w, k, m * E, rng);
    dade_tensor * x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, k, 1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int64_t i = 0; i < k; ++i) {
        ((float *) x->data)[i] = u(rng);
    }
    dade_tensor * out = nullptr;
    for (int64_t g = 0; g < E / used; ++g) {
        dade_tensor * y = nullptr;
        if (experts) {
            dade_tensor * ids = dade_new_tensor_2d(ctx, DADE_TYPE_I32, used, 1);
            for (int64_t j = 0; j < used; ++j) {
                ((int32_t *) ids->data)[j] = (int32_t) ((j * (E / used) + g) % E); // scattered experts
            }
            y = dade_reshape_1d(ctx, dade_mul_mat_id(ctx, w, dade_reshape_3d(ctx, x, k, 1, 1), ids), m * used);
        } else {
            const size_t row = dade_row_size(wtype, k);
            y = dade_reshape_1d(ctx, dade_mul_mat(ctx, dade_view_2d(ctx, w, k, m * used, w->nb[1], (size_t) (g * m * used) * row), x),
                                m * used);
        }
        out = out ? dade_add(ctx, out, y) : y;
    }
    return out;
}

double seconds_of(bench_graph & g) {
    const auto t0 = std::chrono::steady_clock::now();
    g.run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Arguments: used experts, threads (0: one per processor). E experts of
// m x k: 64 of 1536 x 1024 (Kimi Linear's in the decode benchmark) unless
// the capture names others.
void BM_expert_matvec(benchmark::State & state, dade_type wtype, int64_t k = 1024, int64_t m = 1536,
                      int64_t E = 64) {
    const int64_t used      = state.range(0);
    const int     n_threads = bench_threads_arg(state.range(1));
    const size_t  bytes = dade_row_size(wtype, k) * (size_t) (m * E) + 64 * 1024 * 1024;
    bench_graph   moe(bytes, n_threads, [&](dade_context * ctx) { return expert_products(ctx, wtype, k, m, E, used, true); });
    bench_graph   dense(bytes, n_threads,
                        [&](dade_context * ctx) { return expert_products(ctx, wtype, k, m, E, used, false); });
    double moe_s = 0, dense_s = 0;
    for (auto _ : state) {
        dense_s += seconds_of(dense);
        const double t = seconds_of(moe);
        moe_s += t;
        state.SetIterationTime(t);
    }
    const double read = (double) dade_row_size(wtype, k) * (double) (m * E) * (double) state.iterations();
    state.counters["GB/s"]       = read * 1e-9 / moe_s;
    state.counters["dense_GB/s"] = read * 1e-9 / dense_s;
    state.counters["ratio"]      = dense_s / moe_s;
}

// inkling2_loop's experts (4 used): the merged gate/up product's rows of
// 1024 and the down product's of 1792, 32 experts of each so that an
// iteration streams well past the caches.
void inkling_expert_args(benchmark::internal::Benchmark * b) {
    for (int64_t t : {1, 4, 8, 0}) {
        b->Args({4, t});
    }
    b->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(0.3);
}

void expert_args(benchmark::internal::Benchmark * b) {
    for (int64_t used : {1, 2, 8}) {
        for (int64_t t : {1, 2, 0}) {
            b->Args({used, t});
        }
    }
    b->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(0.3);
}

// A k = 4096 product of m weight rows with M activation rows, the weight
// re-laid (repacked) or plain. Weight GB/s is the rate at which the weight
// matrix is streamed once per product; at M = 1 it compares with the memory
// bandwidth.
void BM_repack(benchmark::State & state, dade_type wtype, bool repacked, bool avx2_only = false) {
    const int64_t   k         = 4096;
    const int64_t   m         = state.range(0);
    const int64_t   M         = state.range(1);
    const int       n_threads = bench_threads_arg(state.range(2));
    const machine & mf        = machine_figures();
    product p(wtype, k, m, M, n_threads, repacked);
    // the plain weight: the driver's own vec_dot loop, not the optional
    // tiled or blocked roads
    p.plan.use_ref = !repacked;
    dade_cpu_limit_to_avx2(avx2_only);
    for (auto _ : state) {
        p.run();
    }
    dade_cpu_limit_to_avx2(false);
    const double it    = (double) state.iterations();
    const double bytes = (double) dade_row_size(wtype, k) * (double) m;
    state.counters["GB/s"]     = benchmark::Counter(bytes * 1e-9 * it, benchmark::Counter::kIsRate);
    state.counters["GFLOP/s"]  = benchmark::Counter(2.0 * k * m * M * 1e-9 * it, benchmark::Counter::kIsRate);
    state.counters["mem_GB/s"] = n_threads == 1 ? mf.mem1 : mf.memn;
    state.counters["threads"]  = n_threads;
}

// A k = 4096 by 4096 product with M activation rows through the optional
// roads (tiled for the super-block types, blocked for the others) and
// through the plain road (reference mode, where they decline and the
// driver's vec_dot loop runs). Both run on the same graph, inputs, work
// area and thread pool, taking turns batch by batch (bench_take_turns), so
// that the ratio holds across the machine's slow spells. The row of each
// road reports its own median time; both rows carry the pair's counters.
// The road's row measures and leaves the figures for the plain row of the
// same shape, which measures anew only when run alone.
struct road_key {
    dade_type wtype;
    int64_t   M;
    int       n_threads;
    bool operator<(const road_key & o) const {
        return std::tie(wtype, M, n_threads) < std::tie(o.wtype, o.M, o.n_threads);
    }
};

std::map<road_key, std::deque<bench_turns>> & road_figures() {
    static std::map<road_key, std::deque<bench_turns>> f;
    return f;
}

bench_turns road_turns(dade_type wtype, int64_t M, int n_threads, bool force_avx2) {
    product p(wtype, 4096, 4096, M, n_threads);
    // both roads as on a processor with AVX2 alone, the blocked one taking
    // its AVX2 form for every row count
    dade_cpu_limit_to_avx2(force_avx2);
    dade_blockmm_q0_force_avx2(force_avx2);
    // plain first, then ours, in every round
    const bench_turns t = bench_take_turns(
        [&] {
            p.plan.use_ref = true;
            p.run();
        },
        [&] {
            p.plan.use_ref = false;
            p.run();
        },
        7, 0.05);
    dade_blockmm_q0_force_avx2(false);
    dade_cpu_limit_to_avx2(false);
    return t;
}

// force_avx2: the blocked road's AVX2 form of the block-quantised products
// against the plain road, both held to their AVX2 forms, whether the entry
// takes it or not; such a row measures for itself and leaves nothing for
// the plain row.
void BM_road(benchmark::State & state, dade_type wtype, bool ours, bool force_avx2 = false) {
    const int64_t  k = 4096, m = 4096, M = state.range(0);
    const int      n_threads = bench_threads_arg(state.range(1));
    const road_key key{wtype, M, n_threads};
    auto &         queue = road_figures()[key];
    bench_turns    t;
    if (!ours && !queue.empty()) {
        t = queue.front();
        queue.pop_front();
    } else {
        t = road_turns(wtype, M, n_threads, force_avx2);
        if (ours && !force_avx2) {
            queue.push_back(t);
        }
    }
    const double plain = bench_median(t.a), road = bench_median(t.b);
    for (auto _ : state) {
        state.SetIterationTime(ours ? road : plain);
    }
    state.counters["GFLOP/s"]      = 2.0 * k * m * M * 1e-9 / (ours ? road : plain);
    state.counters["plain_ms"]     = plain * 1e3;
    state.counters["road_ms"]      = road * 1e3;
    state.counters["plain_spread"] = bench_spread(t.a);
    state.counters["road_spread"]  = bench_spread(t.b);
    state.counters["ratio"]        = plain / road;
    // the same ratio within each round, whose two batches ran back to
    // back: how far the machine's spells moved it
    double lo = 1e300, hi = 0;
    for (size_t r = 0; r < t.a.size(); ++r) {
        lo = std::min(lo, t.a[r] / t.b[r]);
        hi = std::max(hi, t.a[r] / t.b[r]);
    }
    state.counters["round_ratio_min"] = lo;
    state.counters["round_ratio_max"] = hi;
    state.counters["threads"]      = n_threads;
}

// The blocked road's AVX2 form forced: also below the 8 rows from which
// the entry takes it.
void blocked_avx2_args(benchmark::internal::Benchmark * b) {
    for (int64_t M : {4, 8, 32, 128, 512}) {
        for (int64_t t : {1, 0}) { // 0: all threads
            b->Args({M, t});
        }
    }
    b->ArgNames({"M", "threads"})->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
}

void tiled_args(benchmark::internal::Benchmark * b) {
    for (int64_t M : {8, 32, 128, 512}) {
        for (int64_t t : {1, 0}) { // 0: all threads
            b->Args({M, t});
        }
    }
    b->ArgNames({"M", "threads"})->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
}

void repack_args(benchmark::internal::Benchmark * b) {
    for (int64_t m : {4096, 14336}) {
        for (int64_t M : {1, 8, 32, 128, 512}) {
            for (int64_t t : {1, 0}) { // 0: all threads
                b->Args({m, M, t});
            }
        }
    }
    b->ArgNames({"rows", "M", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.2);
}

// One decode step's key rows (16 heads of width 128, f32) written into the
// last position of an f16 cache of 1,024 positions through a strided view,
// as the decode graph does per layer.
void BM_cache_row_copy(benchmark::State & state) {
    constexpr int64_t D = 128, KV = 1024, H = 16;
    const int n_threads = bench_threads_arg(state.range(0));
    dade_init_params  p = {(size_t) (D * KV * H * 2 + D * H * 4) + 1024 * 1024, nullptr, false};
    dade_context *    ctx   = dade_init(p);
    dade_tensor *     cache = dade_new_tensor_3d(ctx, DADE_TYPE_F16, D, KV, H);
    dade_tensor *     k     = dade_new_tensor_3d(ctx, DADE_TYPE_F32, D, 1, H);
    memset(cache->data, 0, dade_nbytes(cache));
    for (int64_t i = 0; i < D * H; ++i) {
        ((float *) k->data)[i] = (float) (i % 97) * 0.01f - 0.5f;
    }
    dade_tensor * slot = dade_view_3d(ctx, cache, D, 1, H, cache->nb[1], cache->nb[2], (size_t) (KV - 1) * cache->nb[1]);
    dade_cgraph * gf   = dade_new_graph(ctx);
    dade_build_forward_expand(gf, dade_cpy(ctx, k, slot));
    dade_threadpool_params tpp  = dade_threadpool_params_default(n_threads);
    dade_threadpool *      pool = dade_threadpool_new(&tpp);
    dade_cplan             plan = dade_graph_plan(gf, n_threads, pool);
    std::vector<uint8_t>   work(plan.work_size);
    plan.work_data = work.empty() ? nullptr : work.data();
    for (auto _ : state) {
        if (dade_graph_compute(gf, &plan) != DADE_STATUS_SUCCESS) {
            abort();
        }
    }
    state.counters["threads"] = n_threads;
    dade_threadpool_free(pool);
    dade_free(ctx);
}

// The executor's hand-over between units: a chain of custom nodes whose
// tasks do nothing, one task per thread each, so the time a unit takes is
// what opening it, sharing out its tasks and seeing them all end costs.
void empty_task(dade_tensor *, const dade_tensor *, int, int, void *) {}

void BM_unit_handover(benchmark::State & state) {
    constexpr int UNITS     = 400;
    const int     n_threads = bench_threads_arg(state.range(0));
    bench_graph   g((size_t) UNITS * 1024 + 1024 * 1024, n_threads, [](dade_context * ctx) {
        dade_tensor * cur = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 16);
        for (int i = 0; i < UNITS; ++i) {
            cur = dade_map_custom1(ctx, cur, empty_task, DADE_N_TASKS_MAX, nullptr);
        }
        return cur;
    });
    for (auto _ : state) {
        g.run();
    }
    state.counters["threads"] = n_threads;
    // seconds a unit, printed with its prefix (ns, us)
    state.counters["per_unit"] = benchmark::Counter((double) UNITS * (double) state.iterations(),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void matmul_args(benchmark::internal::Benchmark * b) {
    for (int64_t n : {512, 1024, 2048, 4096}) {
        for (int64_t t : {1, 0}) { // 0: all threads
            b->Args({n, t});
        }
    }
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
}

void matvec_args(benchmark::internal::Benchmark * b) {
    b->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
}

} // namespace

BENCHMARK_CAPTURE(BM_matmul, f32, DADE_TYPE_F32)->Apply(matmul_args);
BENCHMARK_CAPTURE(BM_matmul, f16, DADE_TYPE_F16)->Apply(matmul_args);

BENCHMARK_CAPTURE(BM_expert_matvec, f16, DADE_TYPE_F16)->Apply(expert_args);
BENCHMARK_CAPTURE(BM_expert_matvec, f16_gate_up_3584x1024, DADE_TYPE_F16, 1024, 3584, 32)->Apply(inkling_expert_args);
BENCHMARK_CAPTURE(BM_expert_matvec, f16_down_1024x1792, DADE_TYPE_F16, 1792, 1024, 32)->Apply(inkling_expert_args);
BENCHMARK_CAPTURE(BM_expert_matvec, q8_0, DADE_TYPE_Q8_0)->Apply(expert_args);
BENCHMARK_CAPTURE(BM_expert_matvec, q4_0, DADE_TYPE_Q4_0)->Apply(expert_args);
BENCHMARK_CAPTURE(BM_matvec, f32, DADE_TYPE_F32)->Apply(matvec_args);
BENCHMARK_CAPTURE(BM_matvec, f16, DADE_TYPE_F16)->Apply(matvec_args);
BENCHMARK_CAPTURE(BM_matvec, bf16, DADE_TYPE_BF16)->Apply(matvec_args);
BENCHMARK_CAPTURE(BM_matvec, q8_0, DADE_TYPE_Q8_0)->Apply(matvec_args);
BENCHMARK_CAPTURE(BM_matvec, q8_0_avx2, DADE_TYPE_Q8_0, true)->Apply(matvec_args);
BENCHMARK_CAPTURE(BM_matvec, q4_0, DADE_TYPE_Q4_0)->Apply(matvec_args);
BENCHMARK_CAPTURE(BM_matvec, q4_0_avx2, DADE_TYPE_Q4_0, true)->Apply(matvec_args);
BENCHMARK_CAPTURE(BM_matvec, q4_1, DADE_TYPE_Q4_1)->Apply(matvec_args);
BENCHMARK_CAPTURE(BM_matvec, q5_0, DADE_TYPE_Q5_0)->Apply(matvec_args);
BENCHMARK_CAPTURE(BM_matvec, q5_1, DADE_TYPE_Q5_1)->Apply(matvec_args);
BENCHMARK_CAPTURE(BM_matvec, q2_K, DADE_TYPE_Q2_K)->Apply(matvec_args);
BENCHMARK_CAPTURE(BM_matvec, q3_K, DADE_TYPE_Q3_K)->Apply(matvec_args);
BENCHMARK_CAPTURE(BM_matvec, q4_K, DADE_TYPE_Q4_K)->Apply(matvec_args);
BENCHMARK_CAPTURE(BM_matvec, q5_K, DADE_TYPE_Q5_K)->Apply(matvec_args);
BENCHMARK_CAPTURE(BM_matvec, q6_K, DADE_TYPE_Q6_K)->Apply(matvec_args);
BENCHMARK_CAPTURE(BM_matvec, iq4_nl, DADE_TYPE_IQ4_NL)->Apply(matvec_args);
BENCHMARK_CAPTURE(BM_matvec, iq4_xs, DADE_TYPE_IQ4_XS)->Apply(matvec_args);
BENCHMARK_CAPTURE(BM_matvec, tq1_0, DADE_TYPE_TQ1_0)->Apply(matvec_args);
BENCHMARK_CAPTURE(BM_matvec, tq2_0, DADE_TYPE_TQ2_0)->Apply(matvec_args);
BENCHMARK_CAPTURE(BM_matvec, mxfp4, DADE_TYPE_MXFP4)->Apply(matvec_args);
BENCHMARK_CAPTURE(BM_matvec, nvfp4, DADE_TYPE_NVFP4)->Apply(matvec_args);
BENCHMARK_CAPTURE(BM_matvec, q1_0, DADE_TYPE_Q1_0)->Apply(matvec_args);
BENCHMARK_CAPTURE(BM_matvec, q2_0, DADE_TYPE_Q2_0)->Apply(matvec_args);
BENCHMARK_CAPTURE(BM_matvec, f8_e4m3, DADE_TYPE_F8_E4M3)->Apply(matvec_args);

BENCHMARK_CAPTURE(BM_repack, q4_0_repacked, DADE_TYPE_Q4_0, true)->Apply(repack_args);
BENCHMARK_CAPTURE(BM_repack, q4_0_repacked_avx2, DADE_TYPE_Q4_0, true, true)->Apply(repack_args);
BENCHMARK_CAPTURE(BM_repack, q4_0_plain, DADE_TYPE_Q4_0, false)->Apply(repack_args);
BENCHMARK_CAPTURE(BM_repack, iq4_nl_repacked, DADE_TYPE_IQ4_NL, true)->Apply(repack_args);
BENCHMARK_CAPTURE(BM_repack, iq4_nl_plain, DADE_TYPE_IQ4_NL, false)->Apply(repack_args);
BENCHMARK_CAPTURE(BM_repack, mxfp4_repacked, DADE_TYPE_MXFP4, true)->Apply(repack_args);
BENCHMARK_CAPTURE(BM_repack, mxfp4_plain, DADE_TYPE_MXFP4, false)->Apply(repack_args);
BENCHMARK_CAPTURE(BM_repack, q4_K_repacked, DADE_TYPE_Q4_K, true)->Apply(repack_args);
BENCHMARK_CAPTURE(BM_repack, q4_K_repacked_avx2, DADE_TYPE_Q4_K, true, true)->Apply(repack_args);
BENCHMARK_CAPTURE(BM_repack, q4_K_plain, DADE_TYPE_Q4_K, false)->Apply(repack_args);
BENCHMARK_CAPTURE(BM_road, q4_K_tiled, DADE_TYPE_Q4_K, true)->Apply(tiled_args);
BENCHMARK_CAPTURE(BM_road, q4_K_plain, DADE_TYPE_Q4_K, false)->Apply(tiled_args);
BENCHMARK_CAPTURE(BM_road, q6_K_tiled, DADE_TYPE_Q6_K, true)->Apply(tiled_args);
BENCHMARK_CAPTURE(BM_road, q6_K_plain, DADE_TYPE_Q6_K, false)->Apply(tiled_args);
BENCHMARK_CAPTURE(BM_road, q8_0_blocked, DADE_TYPE_Q8_0, true)->Apply(tiled_args);
BENCHMARK_CAPTURE(BM_road, q8_0_plain, DADE_TYPE_Q8_0, false)->Apply(tiled_args);
BENCHMARK_CAPTURE(BM_road, q8_0_blocked_avx2, DADE_TYPE_Q8_0, true, true)->Apply(blocked_avx2_args);
BENCHMARK_CAPTURE(BM_road, q4_0_blocked, DADE_TYPE_Q4_0, true)->Apply(tiled_args);
BENCHMARK_CAPTURE(BM_road, q4_0_plain, DADE_TYPE_Q4_0, false)->Apply(tiled_args);
BENCHMARK_CAPTURE(BM_road, q4_0_blocked_avx2, DADE_TYPE_Q4_0, true, true)->Apply(blocked_avx2_args);
BENCHMARK_CAPTURE(BM_road, q5_0_blocked, DADE_TYPE_Q5_0, true)->Apply(tiled_args);
BENCHMARK_CAPTURE(BM_road, q5_0_plain, DADE_TYPE_Q5_0, false)->Apply(tiled_args);
BENCHMARK_CAPTURE(BM_road, q5_0_blocked_avx2, DADE_TYPE_Q5_0, true, true)->Apply(blocked_avx2_args);
BENCHMARK_CAPTURE(BM_road, iq4_nl_blocked, DADE_TYPE_IQ4_NL, true)->Apply(tiled_args);
BENCHMARK_CAPTURE(BM_road, iq4_nl_plain, DADE_TYPE_IQ4_NL, false)->Apply(tiled_args);
BENCHMARK_CAPTURE(BM_road, iq4_nl_blocked_avx2, DADE_TYPE_IQ4_NL, true, true)->Apply(blocked_avx2_args);
BENCHMARK_CAPTURE(BM_tiles_chains, f32, DADE_TYPE_F32)->Apply(bench_tiles_chains_args);
BENCHMARK_CAPTURE(BM_road, f32_blocked, DADE_TYPE_F32, true)->Apply(tiled_args);
BENCHMARK_CAPTURE(BM_road, f32_plain, DADE_TYPE_F32, false)->Apply(tiled_args);

BENCHMARK(BM_cache_row_copy)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_unit_handover)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->ArgName("threads")->Unit(benchmark::kMicrosecond)->UseRealTime();

RUNTIME_BENCHMARK_MAIN();
