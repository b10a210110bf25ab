// Deterministic double-precision reductions over large float arrays, for
// the guiders' norms and the step caches' change measures.
//
// The range is cut into fixed blocks of 65,536 elements; each block adds
// its terms into its own N double partials (on the thread pool when one is
// installed), and the partials are added in block order. The result is the
// same on any thread count, and a sum over millions of elements keeps its
// precision (a single float accumulator stops absorbing small terms once
// the total is some 2^24 times larger than them).
#pragma once

#include "core/parallel.h"

#include <stdint.h>

#include <algorithm>
#include <vector>

namespace dv::reduce {

constexpr int64_t kBlock = 65536;

// body(lo, hi, acc) adds the terms of [lo, hi) to acc[0 .. N).
template <int N, typename Body>
void block_reduce(int64_t n, double (&total)[N], Body && body) {
    for (int j = 0; j < N; ++j) {
        total[j] = 0.0;
    }
    if (n <= 0) {
        return;
    }
    const int64_t blocks = (n + kBlock - 1) / kBlock;
    std::vector<double> partial((size_t) (blocks * N), 0.0);
    parallel_for(0, blocks, 1, [&](int64_t b, int64_t e) {
        for (int64_t blk = b; blk < e; ++blk) {
            const int64_t lo = blk * kBlock;
            body(lo, std::min(n, lo + kBlock), &partial[(size_t) (blk * N)]);
        }
    });
    for (int64_t blk = 0; blk < blocks; ++blk) {
        for (int j = 0; j < N; ++j) {
            total[j] += partial[(size_t) (blk * N + j)];
        }
    }
}

// Σ f(k) over [lo, hi) in double with eight independent accumulators, so
// that the additions pipeline (and vectorise).
template <typename Term>
double sum8(int64_t lo, int64_t hi, Term && term) {
    double s[8] = {};
    int64_t k = lo;
    for (; k + 8 <= hi; k += 8) {
        for (int j = 0; j < 8; ++j) {
            s[j] += term(k + j);
        }
    }
    for (; k < hi; ++k) {
        s[0] += term(k);
    }
    return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

} // namespace dv::reduce
