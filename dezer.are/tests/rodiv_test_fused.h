// Fused graph nodes against the operator chains they replace: the two are
// built in one graph from the same inputs, computed on a given number of
// threads and compared bit for bit, row by row (a view's rows where they
// are).
#pragma once

#include "dade.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace rodiv_test {

// The bytes of an f32 tensor's rows.
inline std::vector<uint8_t> row_bytes(const dade_tensor * t) {
    const auto *         p = static_cast<const uint8_t *>(t->data);
    std::vector<uint8_t> out;
    for (int64_t r = 0; r < dade_nrows(t); ++r) {
        const int64_t   i1 = r % t->ne[1], i2 = (r / t->ne[1]) % t->ne[2], i3 = r / (t->ne[1] * t->ne[2]);
        const uint8_t * row = p + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
        out.insert(out.end(), row, row + t->ne[0] * sizeof(float));
    }
    return out;
}

using FusedPairs = std::vector<std::pair<dade_tensor *, dade_tensor *>>;

// Computes every (fused, chain) pair in one graph of ctx and expects each
// fused result to be its chain's to the bit.
inline void expect_fused_bits(dade_context * ctx, const FusedPairs & pairs, int threads) {
    dade_cgraph * gf = dade_new_graph(ctx);
    for (const auto & [fused, chain] : pairs) {
        dade_build_forward_expand(gf, fused);
        dade_build_forward_expand(gf, chain);
    }
    ASSERT_EQ(dade_graph_compute_with_ctx(ctx, gf, threads), DADE_STATUS_SUCCESS);
    for (size_t i = 0; i < pairs.size(); ++i) {
        const std::vector<uint8_t> want = row_bytes(pairs[i].second);
        const std::vector<uint8_t> got  = row_bytes(pairs[i].first);
        ASSERT_EQ(got.size(), want.size()) << "result " << i;
        EXPECT_TRUE(got == want) << "result " << i;
    }
}

}  // namespace rodiv_test
