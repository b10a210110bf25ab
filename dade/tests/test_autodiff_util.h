// Helpers of the automatic-differentiation and training tests: a context
// with room for a forward graph, its backward graph and their data, the
// gradient of a tensor read back by its strides, and a CPU evaluation.
#pragma once

#include "test_util.h"

#include "dade-autodiff.h"
#include "dade-cpu.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <random>
#include <vector>

namespace ad_test {

using test_util::assert_re;
using test_util::configure_death_tests;
using test_util::re_literal;

// A context that allocates tensor data in its arena.
struct context {
    dade_context * ctx;
    explicit context(size_t mib = 32) {
        struct dade_init_params p = { mib << 20, nullptr, false };
        ctx = dade_init(p);
    }
    ~context() { dade_free(ctx); }
    context(const context &) = delete;
    context & operator=(const context &) = delete;
    operator dade_context *() const { return ctx; }
};

// The values of any F32 tensor, contiguous or not, in index order.
inline std::vector<float> values(const dade_tensor * t) {
    std::vector<float> out;
    out.reserve((size_t) dade_nelements(t));
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
                for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
                    const char * p = (const char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] +
                                     i3 * t->nb[3];
                    out.push_back(*(const float *) p);
                }
            }
        }
    }
    return out;
}

inline void fill(dade_tensor * t, std::mt19937 & rng, float lo, float hi) {
    test_util::uniform_float d(lo, hi);
    float * p = (float *) t->data;
    for (int64_t i = 0; i < dade_nelements(t); ++i) {
        p[i] = d(rng);
    }
}

// A forward graph with gradient arrays ending in `loss`.
inline dade_cgraph * forward_graph(dade_context * ctx, dade_tensor * loss) {
    dade_cgraph * g = dade_new_graph_custom(ctx, DADE_DEFAULT_GRAPH_SIZE, true);
    dade_build_forward_expand(g, loss);
    return g;
}

} // namespace ad_test
