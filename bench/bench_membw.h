// The memory-read anchor of the speed benchmarks: bytes per second of
// summing a large buffer split over n threads (best of three), measured in the
// same run as the figure it is set against. 0 when the processor lacks AVX2.
// A pass is timed from the moment every reader runs: starting and joining
// threads is not reading, and the products set against the anchor run on
// threads that already exist.
#pragma once

#include "dade-backend.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

__attribute__((target("avx2"))) inline float bench_read_sum(const float * p, size_t n) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    for (size_t i = 0; i + 32 <= n; i += 32) {
        a0 = _mm256_add_ps(a0, _mm256_loadu_ps(p + i));
        a1 = _mm256_add_ps(a1, _mm256_loadu_ps(p + i + 8));
        a2 = _mm256_add_ps(a2, _mm256_loadu_ps(p + i + 16));
        a3 = _mm256_add_ps(a3, _mm256_loadu_ps(p + i + 24));
    }
    float out[8];
    _mm256_storeu_ps(out, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
    return out[0];
}

// A buffer of n floats taken from the CPU backend's buffer type, so that it
// lies in the same kind of memory as the tensors set against it (large
// tensor memory asks for huge pages). Never freed.
inline std::pair<float *, size_t> bench_anchor_buffer(size_t n) {
    dade_backend_buffer_t b = dade_backend_buft_alloc_buffer(dade_backend_cpu_buffer_type(), n * sizeof(float));
    if (b == nullptr) {
        return { nullptr, 0 };
    }
    float * p = (float *) dade_backend_buffer_get_base(b);
    std::fill(p, p + n, 1.0f);
    return { p, n };
}

// The buffer of `bytes` for n readers, allocated once per size for the
// process; null when the processor lacks AVX2 or the memory is not there.
inline const std::pair<float *, size_t> * bench_read_buffer(size_t bytes) {
    if (!__builtin_cpu_supports("avx2")) {
        return nullptr;
    }
    static std::vector<std::pair<float *, size_t>> bufs;
    for (auto & b : bufs) {
        if (b.second == bytes / sizeof(float)) {
            return &b;
        }
    }
    bufs.push_back(bench_anchor_buffer(bytes / sizeof(float)));
    if (bufs.back().first == nullptr) {
        bufs.pop_back();
        return nullptr;
    }
    return &bufs.back();
}

// Seconds of one pass over the `count` floats at p split over n threads,
// and the bytes the pass read (count rounded down to whole shares); {0, 0}
// when the processor lacks AVX2. Any bits read as floats sum at the same
// speed (a NaN or a subnormal costs the adds nothing here), so the pass can
// read memory that holds other data, such as a mapped file's weights.
inline std::pair<double, double> bench_read_pass_over(const float * p, size_t count, int n) {
    if (p == nullptr || !__builtin_cpu_supports("avx2")) {
        return { 0.0, 0.0 };
    }
    const size_t             per = count / (size_t) n;
    std::atomic<float>       sink{ 0.0f };
    std::atomic<int>         ready{ 0 }, done{ 0 };
    std::atomic<bool>        go{ false };
    std::vector<std::thread> th;
    for (int i = 1; i < n; ++i) {
        th.emplace_back([&, i] {
            ready.fetch_add(1);
            while (!go.load()) {
                std::this_thread::yield();
            }
            sink.store(bench_read_sum(p + per * (size_t) i, per));
            done.fetch_add(1);
        });
    }
    while (ready.load() < n - 1) {
        std::this_thread::yield();
    }
    const auto t0 = std::chrono::steady_clock::now();
    go.store(true);
    sink.store(bench_read_sum(p, per));
    while (done.load() < n - 1) {
        std::this_thread::yield();
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (auto & t : th) {
        t.join();
    }
    return { s, (double) (per * (size_t) n * sizeof(float)) };
}

// Seconds of one pass over `bytes` split over n threads, and the bytes the
// pass read (bytes rounded down to whole shares); {0, 0} without a buffer.
inline std::pair<double, double> bench_read_pass(size_t bytes, int n) {
    const std::pair<float *, size_t> * buf = bench_read_buffer(bytes);
    if (buf == nullptr) {
        return { 0.0, 0.0 };
    }
    return bench_read_pass_over(buf->first, buf->second, n);
}

// Bytes per second, the best of three passes.
inline double bench_read_bandwidth(size_t bytes, int n) {
    double best = 0.0;
    for (int rep = 0; rep < 3; ++rep) {
        const auto [s, read] = bench_read_pass(bytes, n);
        if (s <= 0.0) {
            return 0.0;
        }
        best = std::max(best, read / s);
    }
    return best;
}
