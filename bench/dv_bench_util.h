// What the image runtime's host-side benchmarks share: a thread pool per
// thread count installed for a scope, a heap that keeps large blocks for a
// scope, and the memcpy anchor of their ratios.
#pragma once

#include "core/parallel.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <string.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

namespace dv_bench {

inline dv::ParallelExecutor & executor(int threads) {
    static std::map<int, std::unique_ptr<dv::ParallelExecutor>> pool;
    auto & e = pool[threads];
    if (!e) {
        e = std::make_unique<dv::ParallelExecutor>(threads);
    }
    return *e;
}

// The runtime's parallel loops run on a pool of `threads` while this lives.
struct Installed {
    dv::ParallelExecutor * saved;
    explicit Installed(int threads) : saved(dv::parallel_detail::executor) {
        dv::parallel_detail::executor = &executor(threads);
    }
    ~Installed() { dv::parallel_detail::executor = saved; }
};

// Large blocks stay in the heap while the guard lives (heap:1), so that a
// new result reuses the pages of the last one.
struct RetainedHeap {
    bool on;
    explicit RetainedHeap(bool enable) : on(enable) {
        if (on) {
            mallopt(M_MMAP_MAX, 0);
            mallopt(M_TRIM_THRESHOLD, 1 << 30);
        }
    }
    ~RetainedHeap() {
        if (on) {
            mallopt(M_MMAP_MAX, 65536);
            mallopt(M_TRIM_THRESHOLD, 128 * 1024);
            malloc_trim(0);
        }
    }
};

// Seconds of one memcpy of `bytes` between two buffers already in memory, on
// one thread: the mean of ten copies after two, measured once per size.
inline double memcpy_mean_seconds(size_t bytes) {
    static std::map<size_t, double> cache;
    auto it = cache.find(bytes);
    if (it != cache.end()) {
        return it->second;
    }
    std::vector<char> a(bytes, 1), b(bytes, 2);
    memcpy(b.data(), a.data(), bytes);
    memcpy(a.data(), b.data(), bytes);
    const auto t0 = std::chrono::steady_clock::now();
    for (int rep = 0; rep < 10; ++rep) {
        memcpy(rep % 2 ? a.data() : b.data(), rep % 2 ? b.data() : a.data(), bytes);
        benchmark::ClobberMemory();
    }
    cache[bytes] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 10.0;
    return cache[bytes];
}

} // namespace dv_bench
