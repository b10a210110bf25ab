// Fused graph nodes against the operator chains they replace: the two are
// built in one graph from the same inputs, computed on a given number of
// threads and compared bit for bit, row by row (a view's rows where they
// are). The fused nodes take their exponentials, tangents and sigmoids from
// the CPU executor's vector forms, while the backend's EXP, TANH and
// SIGMOID operators keep the C library's functions: a chain takes those
// steps as the nodes below (vm_exp, vm_tanh, vm_sigmoid), and
// expect_fused_near compares a fused node with the chain of the backend's
// operators within a few units in the last place.
#pragma once

#include "dade-cpu.h"
#include "dade-ops-model.h"
#include "dade.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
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

// Computes every (fused, chain) pair in one graph of ctx.
inline bool compute_pairs(dade_context * ctx, const FusedPairs & pairs, int threads) {
    dade_cgraph * gf = dade_new_graph(ctx);
    for (const auto & [fused, chain] : pairs) {
        dade_build_forward_expand(gf, fused);
        dade_build_forward_expand(gf, chain);
    }
    return dade_graph_compute_with_ctx(ctx, gf, threads) == DADE_STATUS_SUCCESS;
}

// Computes every (fused, chain) pair in one graph of ctx and expects each
// fused result to be its chain's to the bit.
inline void expect_fused_bits(dade_context * ctx, const FusedPairs & pairs, int threads) {
    ASSERT_TRUE(compute_pairs(ctx, pairs, threads));
    for (size_t i = 0; i < pairs.size(); ++i) {
        const std::vector<uint8_t> want = row_bytes(pairs[i].second);
        const std::vector<uint8_t> got  = row_bytes(pairs[i].first);
        ASSERT_EQ(got.size(), want.size()) << "result " << i;
        EXPECT_TRUE(got == want) << "result " << i;
    }
}

using RowFn = void (*)(const float *, float *, int64_t);

inline void vm_rows(dade_tensor * dst, const dade_tensor * a, int ith, int nth, void * ud) {
    RowFn f = nullptr;
    std::memcpy(&f, &ud, sizeof(f));
    const int64_t rows = dade_nrows(dst);
    for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r) {
        const int64_t i1 = r % a->ne[1], i2 = (r / a->ne[1]) % a->ne[2], i3 = r / (a->ne[1] * a->ne[2]);
        const auto *  x  = reinterpret_cast<const float *>(static_cast<const char *>(a->data) + i1 * a->nb[1] +
                                                         i2 * a->nb[2] + i3 * a->nb[3]);
        f(x, static_cast<float *>(dst->data) + r * dst->ne[0], dst->ne[0]);
    }
}

// f on every row of an f32 tensor with contiguous rows.
inline dade_tensor * vm_map(dade_context * ctx, dade_tensor * x, RowFn f) {
    void * ud = nullptr;
    std::memcpy(&ud, &f, sizeof(f));
    return dade_map_custom1(ctx, x, vm_rows, DADE_N_TASKS_MAX, ud);
}

inline dade_tensor * vm_exp(dade_context * ctx, dade_tensor * x) { return vm_map(ctx, x, dade_cpu_exp_f32); }
inline dade_tensor * vm_tanh(dade_context * ctx, dade_tensor * x) { return vm_map(ctx, x, dade_cpu_tanh_f32); }
inline dade_tensor * vm_sigmoid(dade_context * ctx, dade_tensor * x) { return vm_map(ctx, x, dade_cpu_sigmoid_f32); }

// Computes every (fused, chain) pair in one graph of ctx and expects each
// fused value within rel |chain| + abs of its chain's.
inline void expect_fused_near(dade_context * ctx, const FusedPairs & pairs, int threads, double rel, double abs) {
    ASSERT_TRUE(compute_pairs(ctx, pairs, threads));
    for (size_t i = 0; i < pairs.size(); ++i) {
        const std::vector<uint8_t> want = row_bytes(pairs[i].second);
        const std::vector<uint8_t> got  = row_bytes(pairs[i].first);
        ASSERT_EQ(got.size(), want.size()) << "result " << i;
        const size_t n = want.size() / sizeof(float);
        double       worst = 0.0;
        for (size_t j = 0; j < n; ++j) {
            float w = 0, g = 0;
            std::memcpy(&w, want.data() + j * sizeof(float), sizeof(w));
            std::memcpy(&g, got.data() + j * sizeof(float), sizeof(g));
            if (std::isnan(w) || std::isnan(g)) {
                EXPECT_TRUE(std::isnan(w) && std::isnan(g)) << "result " << i << " value " << j;
                continue;
            }
            const double d = std::fabs(double(g) - double(w));
            worst          = std::max(worst, d / (rel * std::fabs(double(w)) + abs));
        }
        EXPECT_LE(worst, 1.0) << "result " << i << ": the largest difference over its bound";
    }
}

}  // namespace rodiv_test
