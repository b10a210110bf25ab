// Helpers of the tiled-product tests: weight unpacks behind one signature and
// random q8_K activation blocks with consistent group sums.
#pragma once

#include "test_repack_util.h"

#include "dade-cpu/tiled/tiled.h"

#include <functional>
#include <memory>

namespace tiled_test {

using namespace repack_test;

using unpack_fn = std::function<void(const void *, long long, int, tiled_tile_src0 *, int)>;

template <typename B> unpack_fn unpacker() {
    return [](const void * x, long long step, int n, tiled_tile_src0 * t, int count) {
        tiled_unpack_src0((const B *) x, step, n, t, count);
    };
}

// n_blocks q8_K blocks of random quants in -127..127; scale d, or a random
// one when d is 0.
inline std::vector<block_q8_K> random_q8_K(int n_blocks, std::mt19937 & rng, float d = 0.0f) {
    std::vector<block_q8_K> v(n_blocks);
    for (auto & b : v) {
        b.d = d != 0.0f ? d : (float) (rng() % 1000) / 997.0f;
        for (int t = 0; t < 16; ++t) {
            int sum = 0;
            for (int k = 0; k < 16; ++k) {
                b.qs[16 * t + k] = (int8_t) (rng() % 255 - 127);
                sum += b.qs[16 * t + k];
            }
            b.bsums[t] = (int16_t) sum;
        }
    }
    return v;
}

} // namespace tiled_test
