// Helpers of the graph-plumbing tests: the log capture's messages by level,
// a CPU backend per test, a graph in a no-allocation context, and a snapshot
// of the fields a measurement must leave alone.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dade.h"
#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-cpu.h"
#include "dade-impl.h"

#include "core/log.h"

#include "dv_test_support.h"

// The tensor library's test helpers (death-test set-up, assertion texts).
#include "test_util.h"

namespace graph_test {

struct CpuBackend {
    dade_backend_t backend = dade_backend_cpu_init();
    CpuBackend() = default;
    ~CpuBackend() { dade_backend_free(backend); }
    CpuBackend(const CpuBackend &)             = delete;
    CpuBackend & operator=(const CpuBackend &) = delete;
    operator dade_backend_t() const { return backend; }
};

// A no-allocation context with a graph of up to `size` nodes.
struct Graph {
    dade_context * ctx;
    dade_cgraph *  gf;
    explicit Graph(size_t size = 256) {
        dade_init_params p = { dade_tensor_overhead() * (4 * size + 16) + dade_graph_overhead_custom(size, false),
                               nullptr, true };
        ctx = dade_init(p);
        gf  = dade_new_graph_custom(ctx, size, false);
    }
    ~Graph() { dade_free(ctx); }
    Graph(const Graph &)             = delete;
    Graph & operator=(const Graph &) = delete;

    dade_tensor * input(const char * name, int64_t n0, int64_t n1 = 1, int64_t n2 = 1, int64_t n3 = 1) {
        dade_tensor * t = dade_new_tensor_4d(ctx, DADE_TYPE_F32, n0, n1, n2, n3);
        dade_set_name(t, name);
        return t;
    }
    void expand(dade_tensor * t) { dade_build_forward_expand(gf, t); }
};

// The fields of a tensor record a dry run must leave as it found them.
struct TensorState {
    const dade_tensor *   tensor;
    dade_backend_buffer * buffer;
    void *                data;
    void *                extra;
    int32_t               flags;
    bool operator==(const TensorState & o) const {
        return tensor == o.tensor && buffer == o.buffer && data == o.data && extra == o.extra && flags == o.flags;
    }
};

// Every tensor of the context, in creation order.
inline std::vector<TensorState> snapshot(dade_context * ctx) {
    std::vector<TensorState> out;
    for (dade_tensor * t = dade_get_first_tensor(ctx); t; t = dade_get_next_tensor(ctx, t)) {
        out.push_back({ t, t->buffer, t->data, t->extra, t->flags });
    }
    return out;
}

} // namespace graph_test
