// Helpers of the tiling and autoencoder tests: seeded tensors, the plain
// reference operations the tile functions are checked against (nearest
// upsample, block average), the largest element difference, and the number
// of threads of this process.
#pragma once

#include "core/tensor.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <random>
#include <vector>

namespace dv_test {

inline dv::Tensor<float> seeded_tensor(std::vector<int64_t> shape, uint32_t seed, float lo = 0.0f, float hi = 1.0f) {
    dv::Tensor<float>                     t(std::move(shape));
    std::mt19937                          rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    for (float & v : t.values()) {
        v = d(rng);
    }
    return t;
}

// Element (x, y, plane p) of a tensor [W, H, ...].
inline float at2d(const dv::Tensor<float> & t, int64_t x, int64_t y, int64_t p) {
    return t[(p * t.shape(1) + y) * t.shape(0) + x];
}

// out(x, y, p) = in(x / s, y / s, p)
inline dv::Tensor<float> nearest_upsample(const dv::Tensor<float> & in, int s) {
    std::vector<int64_t> shape = in.shape();
    shape[0] *= s;
    shape[1] *= s;
    dv::Tensor<float> out(shape);
    const int64_t     planes = in.numel() / (in.shape(0) * in.shape(1));
    for (int64_t p = 0; p < planes; ++p) {
        for (int64_t y = 0; y < shape[1]; ++y) {
            for (int64_t x = 0; x < shape[0]; ++x) {
                out[(p * shape[1] + y) * shape[0] + x] = at2d(in, x / s, y / s, p);
            }
        }
    }
    return out;
}

// out(x, y, p) = mean of the s x s block of in at (x s, y s)
inline dv::Tensor<float> block_average(const dv::Tensor<float> & in, int s) {
    std::vector<int64_t> shape = in.shape();
    shape[0] /= s;
    shape[1] /= s;
    dv::Tensor<float> out(shape);
    const int64_t     planes = in.numel() / (in.shape(0) * in.shape(1));
    for (int64_t p = 0; p < planes; ++p) {
        for (int64_t y = 0; y < shape[1]; ++y) {
            for (int64_t x = 0; x < shape[0]; ++x) {
                double sum = 0.0;
                for (int dy = 0; dy < s; ++dy) {
                    for (int dx = 0; dx < s; ++dx) {
                        sum += at2d(in, x * s + dx, y * s + dy, p);
                    }
                }
                out[(p * shape[1] + y) * shape[0] + x] = float(sum / (s * s));
            }
        }
    }
    return out;
}

// The largest |a - b|; infinity when the shapes differ.
inline float max_abs_diff(const dv::Tensor<float> & a, const dv::Tensor<float> & b) {
    if (a.shape() != b.shape()) {
        return INFINITY;
    }
    float m = 0.0f;
    for (int64_t i = 0; i < a.numel(); ++i) {
        m = std::max(m, std::fabs(a[i] - b[i]));
    }
    return m;
}

inline int thread_count() {
    int   n   = 0;
    DIR * dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return -1;
    }
    while (dirent * e = readdir(dir)) {
        n += e->d_name[0] != '.';
    }
    closedir(dir);
    return n;
}

// The thread count once it has fallen to `expected`, or after two seconds:
// a joined thread can still be listed for a moment after the join returns
// (the kernel wakes the joiner before it removes the task), a leaked one
// stays.
inline int settled_thread_count(int expected) {
    int n = thread_count();
    for (int i = 0; i < 2000 && n > expected; ++i) {
        usleep(1000);
        n = thread_count();
    }
    return n;
}

} // namespace dv_test
