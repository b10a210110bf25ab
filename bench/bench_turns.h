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
#include <utility>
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

// Runs the sides in `rounds` turns of a batch each, in their order. Each
// side is first run twice untimed (first touch of its outputs and work
// areas, then the run that sizes its batch to about `batch_seconds`). From
// then on every batch of a side follows a batch of another, so each starts
// from the cache state another side leaves and continues on its own.
// Seconds per run, one entry per batch, for each side.
inline std::vector<std::vector<double>> bench_take_turns_of(const std::vector<std::function<void()>> & sides,
                                                            int rounds, double batch_seconds) {
    using clock     = std::chrono::steady_clock;
    const auto once = [](const std::function<void()> & f) {
        const auto t0 = clock::now();
        f();
        return std::chrono::duration<double>(clock::now() - t0).count();
    };
    for (const auto & f : sides) {
        f();
    }
    std::vector<int> batches;
    for (const auto & f : sides) {
        batches.push_back(std::max(1, (int)std::ceil(batch_seconds / once(f))));
    }
    const auto batch = [](const std::function<void()> & f, int runs) {
        const auto t0 = clock::now();
        for (int r = 0; r < runs; ++r) {
            f();
        }
        return std::chrono::duration<double>(clock::now() - t0).count() / runs;
    };
    std::vector<std::vector<double>> t(sides.size());
    for (int r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < sides.size(); ++i) {
            t[i].push_back(batch(sides[i], batches[i]));
        }
    }
    return t;
}

// Two sides, a first.
inline bench_turns bench_take_turns(const std::function<void()> & a, const std::function<void()> & b, int rounds,
                                    double batch_seconds) {
    std::vector<std::vector<double>> t = bench_take_turns_of({a, b}, rounds, batch_seconds);
    return {std::move(t[0]), std::move(t[1])};
}
