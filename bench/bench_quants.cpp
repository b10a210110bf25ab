// Matrix-vector products of every quantised weight type, in weight bytes per
// second, beside the machine's memory bandwidth measured by a large memcpy.
//
// A product multiplies 14336 weight rows of 4096 values with one activation
// row, one row per dot-product call, on one thread or on all threads (which
// take chunks of 64 rows from a shared counter). Enough copies of the weight matrix are cycled
// through that every pass reads from main memory, not from the caches.
//
// Counters: weight_GBps is weight bytes read per second (1e9 bytes);
// of_memcpy is that rate over the memcpy bandwidth (read plus written bytes
// per second, all threads) measured at start-up.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "bench_threads.h"
#include "dade-cpu.h"
#include "dade-cpu/dade-cpu-traits.h"
#include "dade-quantize.h"
#include "dade.h"

namespace {

constexpr int64_t kRows        = 14336;
constexpr int64_t kCols        = 4096;
constexpr size_t  kTargetBytes = size_t(1) << 30; // weights cycled through per pass
constexpr size_t  kCopyBytes   = size_t(1) << 30; // memcpy buffer size

double g_memcpy_bw = 0.0; // read + written bytes per second, all threads

int n_threads_all() {
    return bench_all_threads();
}

struct AlignedFree {
    void operator()(void * p) const { free(p); }
};

std::unique_ptr<uint8_t, AlignedFree> alloc_bytes(size_t n) {
    void * p = aligned_alloc(64, (n + 63) / 64 * 64);
    if (!p) {
        fprintf(stderr, "bench_quants: out of memory (%zu bytes)\n", n);
        abort();
    }
    return std::unique_ptr<uint8_t, AlignedFree>((uint8_t *) p);
}

template <typename F>
void parallel(int nth, F f) {
    if (nth == 1) {
        f(0, 1);
        return;
    }
    std::vector<std::thread> th;
    th.reserve((size_t) nth);
    for (int t = 0; t < nth; ++t) {
        th.emplace_back([&, t] { f(t, nth); });
    }
    for (auto & t : th) {
        t.join();
    }
}

double measure_memcpy(int nth) {
    auto src = alloc_bytes(kCopyBytes);
    auto dst = alloc_bytes(kCopyBytes);
    parallel(nth, [&](int t, int n) {
        const size_t lo = kCopyBytes * t / n, hi = kCopyBytes * (t + 1) / n;
        memset(src.get() + lo, 1, hi - lo);
        memset(dst.get() + lo, 2, hi - lo);
    });
    double best = 0.0;
    for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        parallel(nth, [&](int t, int n) {
            const size_t lo = kCopyBytes * t / n, hi = kCopyBytes * (t + 1) / n;
            memcpy(dst.get() + lo, src.get() + lo, hi - lo);
        });
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, 2.0 * (double) kCopyBytes / s);
    }
    return best;
}

// Read-only streaming of 1 GiB (a sum of 64-bit words): the ceiling that a
// memory-bound matrix-vector product can reach, shown for reference.
double measure_read(int nth) {
    auto src = alloc_bytes(kCopyBytes);
    parallel(nth, [&](int t, int n) {
        const size_t lo = kCopyBytes * t / n, hi = kCopyBytes * (t + 1) / n;
        memset(src.get() + lo, 1, hi - lo);
    });
    double best = 0.0;
    std::atomic<uint64_t> sink{ 0 };
    for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        parallel(nth, [&](int t, int n) {
            const size_t     lo = kCopyBytes / 8 * t / n, hi = kCopyBytes / 8 * (t + 1) / n;
            const uint64_t * w  = (const uint64_t *) src.get();
            uint64_t         a0 = 0, a1 = 0, a2 = 0, a3 = 0;
            for (size_t i = lo; i + 3 < hi; i += 4) {
                a0 += w[i];
                a1 += w[i + 1];
                a2 += w[i + 2];
                a3 += w[i + 3];
            }
            sink += a0 + a1 + a2 + a3;
        });
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, (double) kCopyBytes / s);
    }
    return best;
}

// Copies of one weight matrix, quantised once and replicated.
struct Weights {
    enum dade_type type = DADE_TYPE_COUNT;
    size_t row_size = 0;
    size_t matrix_bytes = 0;
    int copies = 0;
    std::unique_ptr<uint8_t, AlignedFree> data;
    std::vector<uint8_t> act; // the activation row in the type's activation format
};

Weights & weights_for(enum dade_type type) {
    static Weights w;
    if (w.type == type) {
        return w;
    }
    w.data.reset();
    w.type         = type;
    w.row_size     = dade_row_size(type, kCols);
    w.matrix_bytes = w.row_size * kRows;
    w.copies       = (int) std::max<size_t>(1, (kTargetBytes + w.matrix_bytes - 1) / w.matrix_bytes);
    w.data         = alloc_bytes(w.matrix_bytes * w.copies);

    // 64 distinct quantised rows tile the matrices; the kernels' speed does
    // not depend on the values.
    const int64_t seed_rows = 64;
    std::mt19937 rng(11);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> x((size_t) (seed_rows * kCols));
    for (float & v : x) v = dist(rng);
    std::vector<uint8_t> q(w.row_size * seed_rows);
    dade_quantize_chunk(type, x.data(), q.data(), 0, seed_rows, kCols, nullptr);
    uint8_t * base = w.data.get();
    parallel(n_threads_all(), [&](int t, int n) {
        const int64_t total = kRows * w.copies;
        for (int64_t r = total * t / n; r < total * (t + 1) / n; ++r) {
            memcpy(base + (size_t) r * w.row_size, q.data() + (size_t) (r % seed_rows) * w.row_size, w.row_size);
        }
    });

    const auto * tr = dade_get_type_traits_cpu(type);
    std::vector<float> y((size_t) kCols);
    for (float & v : y) v = dist(rng);
    w.act.resize(dade_row_size(tr->vec_dot_type, kCols));
    if (tr->vec_dot_type == DADE_TYPE_F32) {
        memcpy(w.act.data(), y.data(), w.act.size());
    } else {
        dade_get_type_traits_cpu(tr->vec_dot_type)->from_float(y.data(), w.act.data(), kCols);
    }
    return w;
}

void BM_matvec(benchmark::State & state) {
    const enum dade_type type = (enum dade_type) state.range(0);
    const int nth = state.range(1) == 0 ? n_threads_all() : (int) state.range(1);
    Weights & w = weights_for(type);
    const dade_vec_dot_t vec_dot = dade_get_type_traits_cpu(type)->vec_dot;
    std::vector<float> out((size_t) kRows);
    // Threads take chunks of rows from a shared counter, as the CPU
    // backend's product driver does, so a thread that is held up by another
    // process does not hold up the whole product.
    const int64_t chunk   = 64;
    const int64_t nchunks = (kRows + chunk - 1) / chunk;
    for (auto _ : state) {
        std::atomic<int64_t> next{ 0 };
        parallel(nth, [&](int, int) {
            for (;;) {
                const int64_t c = next.fetch_add(1, std::memory_order_relaxed);
                if (c >= nchunks * w.copies) {
                    break;
                }
                const uint8_t * m  = w.data.get() + (size_t) (c / nchunks) * w.matrix_bytes;
                const int64_t   r0 = (c % nchunks) * chunk;
                const int64_t   r1 = std::min(kRows, r0 + chunk);
                for (int64_t r = r0; r < r1; ++r) {
                    vec_dot((int) kCols, &out[(size_t) r], 0, m + (size_t) r * w.row_size, 0, w.act.data(), 0, 1);
                }
            }
        });
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    const double bytes = (double) w.matrix_bytes * w.copies * (double) state.iterations();
    state.counters["weight_GBps"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsRate);
    state.counters["of_memcpy"]   = benchmark::Counter(bytes / g_memcpy_bw, benchmark::Counter::kIsRate);
    state.counters["threads"]     = nth;
    state.SetLabel(dade_type_name(type));
}

void BM_memcpy(benchmark::State & state) {
    const int nth = state.range(0) == 0 ? n_threads_all() : (int) state.range(0);
    static auto src = alloc_bytes(kCopyBytes);
    static auto dst = alloc_bytes(kCopyBytes);
    static const bool touched = [] {
        memset(src.get(), 1, kCopyBytes);
        memset(dst.get(), 2, kCopyBytes);
        return true;
    }();
    (void) touched;
    for (auto _ : state) {
        parallel(nth, [&](int t, int n) {
            const size_t lo = kCopyBytes * t / n, hi = kCopyBytes * (t + 1) / n;
            memcpy(dst.get() + lo, src.get() + lo, hi - lo);
        });
        benchmark::ClobberMemory();
    }
    const double bytes = 2.0 * (double) kCopyBytes * (double) state.iterations();
    state.counters["rw_GBps"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsRate);
    state.counters["threads"] = nth;
}

const enum dade_type kTypes[] = {
    DADE_TYPE_Q4_0, DADE_TYPE_Q4_1, DADE_TYPE_Q5_0,  DADE_TYPE_Q5_1,  DADE_TYPE_Q8_0,   DADE_TYPE_Q2_K,
    DADE_TYPE_Q3_K, DADE_TYPE_Q4_K, DADE_TYPE_Q5_K,  DADE_TYPE_Q6_K,  DADE_TYPE_IQ4_NL, DADE_TYPE_IQ4_XS,
    DADE_TYPE_TQ1_0, DADE_TYPE_TQ2_0, DADE_TYPE_MXFP4, DADE_TYPE_NVFP4, DADE_TYPE_Q1_0, DADE_TYPE_Q2_0,
    DADE_TYPE_F8_E4M3,
};

void register_benchmarks() {
    benchmark::RegisterBenchmark("memcpy_1GiB/threads:1", BM_memcpy)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("memcpy_1GiB/threads:all", BM_memcpy)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
    for (enum dade_type t : kTypes) {
        for (int nth : { 1, 0 }) {
            const std::string name = std::string("matvec_14336x4096/") + dade_type_name(t) +
                                     (nth == 1 ? "/threads:1" : "/threads:all");
            benchmark::RegisterBenchmark(name.c_str(), BM_matvec)
                ->Args({ (int64_t) t, nth })
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.5);
        }
    }
}

} // namespace

int main(int argc, char ** argv) {
    // the options first: --help and a mistyped option answer before the
    // bandwidth measurements below
    if (!bench_initialize(&argc, argv)) {
        return 2;
    }
    dade_cpu_init();
    g_memcpy_bw = measure_memcpy(n_threads_all());
    const double one  = measure_memcpy(1);
    const double read = measure_read(n_threads_all());
    fprintf(stderr,
            "memory bandwidth (memcpy of 1 GiB, bytes read + written): %.1f GB/s with %d threads, %.1f GB/s with 1 "
            "thread; read-only streaming: %.1f GB/s with %d threads\n",
            g_memcpy_bw / 1e9, n_threads_all(), one / 1e9, read / 1e9, n_threads_all());
    fflush(stderr);
    register_benchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
