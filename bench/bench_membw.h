// The memory-read anchor of the speed benchmarks: bytes per second of
// summing a large buffer on n threads (best of three), measured in the same
// run as the figure it is set against. 0 when the processor lacks AVX2.
// A pass is timed from the moment every reader runs: waking the readers is
// not reading, and the products set against the anchor run on threads that
// already exist, as the readers do after a thread count's first pass.
#pragma once

#include "dade-backend.h"

#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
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

// The readers of the passes on n threads: n - 1 threads kept for the
// process, started at a thread count's first pass, each asleep between
// passes. A pass hands its bytes out in pieces from a shared counter, as the
// decode's pool hands out its rows: a reader that starts late, or shares its
// processor with another, reads fewer pieces while the others read more, and
// the pass ends within a piece of its fastest readers, not when the slowest
// of n equal shares ends. With new threads for every pass, each with an
// equal share, two readers often began on one processor (on 8 threads in
// 87 passes of 120), and even four readers on four processors did not end
// together (their processors do not read at one rate): on 15 threads the
// first reader ended at a median 0.24 of the pass, and 640 MB read at a
// median 127 GB/s, against 226 in pieces in the same sitting.
struct bench_read_pool {
    // Pieces of 1 MiB: each piece's start costs its reader a new stream (the
    // prefetcher's ramp, new pages), and a 640 MB pass read 8-12% faster in
    // pieces of 1 MiB than of 256 KiB on 2, 4 and 15 threads, 1-6% faster
    // than of 512 KiB, and no faster in larger ones; the last pieces still
    // end within about 50 us of each other. A pass of fewer bytes takes
    // pieces small enough for 8 a reader.
    static constexpr size_t most_piece = (1024 * 1024) / sizeof(float);

    int                      n;
    pid_t                    owner;  // a forked child has none of these threads
    std::mutex               busy;   // one pass at a time on these readers
    std::vector<std::thread> th;
    std::atomic<uint32_t>    turn{ 0 };  // bumped to start a pass (or to stop)
    std::atomic<bool>        stop{ false }, go{ false };
    std::atomic<int>         ready{ 0 }, done{ 0 };
    std::atomic<size_t>      next{ 0 };  // the next piece to take
    std::atomic<float>       sink{ 0.0f };
    const float *            p     = nullptr;
    size_t                   count = 0;
    size_t                   piece = most_piece;  // floats, whole 32-float blocks

    explicit bench_read_pool(int threads) : n(threads), owner(getpid()) {
        for (int i = 1; i < n; ++i) {
            th.emplace_back([this] { serve(); });
        }
    }

    ~bench_read_pool() {
        stop.store(true);
        turn.fetch_add(1);
        turn.notify_all();
        for (auto & t : th) {
            t.join();
        }
    }

    // Sums pieces until none is left.
    void read_pieces() {
        float s = 0.0f;
        for (size_t at; (at = next.fetch_add(1, std::memory_order_relaxed) * piece) < count;) {
            s += bench_read_sum(p + at, std::min(piece, count - at));
        }
        sink.store(s, std::memory_order_relaxed);
    }

    void serve() {
        uint32_t seen = 0;
        for (;;) {
            // asleep between passes, so that a kept reader takes no processor
            // from the work the pass is set against
            turn.wait(seen);
            seen = turn.load();
            if (stop.load()) {
                return;
            }
            ready.fetch_add(1);
            while (!go.load()) {
                std::this_thread::yield();
            }
            read_pieces();
            done.fetch_add(1);
        }
    }

    // Seconds of one pass over count floats at q; the caller reads too.
    double pass(const float * q, size_t c) {
        std::lock_guard<std::mutex> hold(busy);
        p     = q;
        count = c;
        piece = std::max<size_t>(32, std::min(most_piece, c / (8 * (size_t) n)) / 32 * 32);
        next.store(0);
        ready.store(0);
        done.store(0);
        go.store(false);
        turn.fetch_add(1);
        turn.notify_all();
        while (ready.load() < n - 1) {
            std::this_thread::yield();
        }
        const auto t0 = std::chrono::steady_clock::now();
        go.store(true);
        read_pieces();
        while (done.load() < n - 1) {
            std::this_thread::yield();
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
};

// The readers on n threads, started at the first call for n in this
// process. The pools are joined at exit; those a fork left behind (their
// threads were the parent's) are left as they are.
inline bench_read_pool & bench_read_readers(int n) {
    struct kept {
        std::mutex                                    lock;
        std::vector<std::unique_ptr<bench_read_pool>> pools;

        ~kept() {
            for (auto & pool : pools) {
                if (pool->owner != getpid()) {
                    (void) pool.release();
                }
            }
        }
    };
    static kept                 k;
    std::lock_guard<std::mutex> hold(k.lock);
    for (auto & pool : k.pools) {
        if (pool->owner != getpid()) {
            (void) pool.release();
        }
    }
    k.pools.erase(std::remove(k.pools.begin(), k.pools.end(), nullptr), k.pools.end());
    for (auto & pool : k.pools) {
        if (pool->n == n) {
            return *pool;
        }
    }
    k.pools.push_back(std::make_unique<bench_read_pool>(n));
    return *k.pools.back();
}

// Seconds of one pass over the `count` floats at p on n threads, and the
// bytes the pass read (count rounded down to whole 32-float blocks); {0, 0}
// when the processor lacks AVX2. Any bits read as floats sum at the same
// speed (a NaN or a subnormal costs the adds nothing here), so the pass can
// read memory that holds other data, such as a mapped file's weights.
inline std::pair<double, double> bench_read_pass_over(const float * p, size_t count, int n) {
    if (p == nullptr || !__builtin_cpu_supports("avx2")) {
        return { 0.0, 0.0 };
    }
    // whole blocks of the sum's 32 floats, so that the pieces read it all
    count -= count % 32;
    const double s = bench_read_readers(std::max(n, 1)).pass(p, count);
    return { s, (double) (count * sizeof(float)) };
}

// Seconds of one pass over `bytes` on n threads, and the bytes the pass
// read (bytes rounded down to whole blocks); {0, 0} without a buffer.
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
