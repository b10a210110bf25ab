// Two ways of doing the same work, timed in turns. This machine has spells
// of seconds in which CPU-bound work runs markedly slower; two figures
// taken at different moments can differ by that much even when nothing
// changed. Taken in alternating batches, a slow spell falls on both sides
// alike, and the median of each side's batches sets their ratio.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <vector>

inline double bench_median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t h = v.size() / 2;
    return v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

// The slowest batch over the fastest: how much the spells moved a side.
inline double bench_spread(const std::vector<double> & v) {
    return *std::max_element(v.begin(), v.end()) / *std::min_element(v.begin(), v.end());
}

// Seconds per run of each side, one entry per batch.
struct bench_turns {
    std::vector<double> a, b;
};

// Runs a and b in `rounds` turns of a batch each, a first. Each side is
// first run twice untimed (first touch of its outputs and work areas, then
// the run that sizes its batch to about `batch_seconds`). From then on
// every batch of either side follows a batch of the other, so both start
// from the cache state the other side leaves and continue on their own.
inline bench_turns bench_take_turns(const std::function<void()> & a, const std::function<void()> & b, int rounds,
                                    double batch_seconds) {
    using clock   = std::chrono::steady_clock;
    const auto once = [](const std::function<void()> & f) {
        const auto t0 = clock::now();
        f();
        return std::chrono::duration<double>(clock::now() - t0).count();
    };
    a();
    b();
    const int batch_a = std::max(1, (int) std::ceil(batch_seconds / once(a)));
    const int batch_b = std::max(1, (int) std::ceil(batch_seconds / once(b)));
    const auto batch  = [](const std::function<void()> & f, int runs) {
        const auto t0 = clock::now();
        for (int r = 0; r < runs; ++r) {
            f();
        }
        return std::chrono::duration<double>(clock::now() - t0).count() / runs;
    };
    bench_turns t;
    for (int r = 0; r < rounds; ++r) {
        t.a.push_back(batch(a, batch_a));
        t.b.push_back(batch(b, batch_b));
    }
    return t;
}
