// The memory-read anchor of the speed benchmarks: bytes per second of
// summing a large buffer split over n threads (best of three), measured in the
// same run as the figure it is set against. 0 when the processor lacks AVX2.
// A pass is timed from the moment every reader runs: starting and joining
// threads is not reading, and the products set against the anchor run on
// threads that already exist.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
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

// The buffer stays allocated for the process, one per size asked for.
inline double bench_read_bandwidth(size_t bytes, int n) {
    if (!__builtin_cpu_supports("avx2")) {
        return 0.0;
    }
    static std::vector<std::vector<float>> bufs;
    std::vector<float> * buf = nullptr;
    for (auto & b : bufs) {
        if (b.size() == bytes / sizeof(float)) {
            buf = &b;
        }
    }
    if (!buf) {
        bufs.emplace_back(bytes / sizeof(float), 1.0f);
        buf = &bufs.back();
    }
    const size_t per  = buf->size() / (size_t) n;
    double       best = 0.0;
    for (int rep = 0; rep < 3; ++rep) {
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
                sink.store(bench_read_sum(buf->data() + per * (size_t) i, per));
                done.fetch_add(1);
            });
        }
        while (ready.load() < n - 1) {
            std::this_thread::yield();
        }
        const auto t0 = std::chrono::steady_clock::now();
        go.store(true);
        sink.store(bench_read_sum(buf->data(), per));
        while (done.load() < n - 1) {
            std::this_thread::yield();
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (auto & t : th) {
            t.join();
        }
        best = std::max(best, (double) (per * (size_t) n * sizeof(float)) / s);
    }
    return best;
}
