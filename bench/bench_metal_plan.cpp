// The Metal planner's per-node cost: operator support and the product path
// choice over every node of a 2,000-node transformer graph, against a plain
// walk that reads the same fields of the same nodes (run both in one run;
// the figure is the ratio of their times per node).
#include "dade-metal/dade-metal-device.h"
#include "dade-metal/dade-metal-ops.h"
#include "dade-impl.h"
#include "dade-metal/dade-metal-common.h"
#include "dade-metal/dade-metal-encode.h"
#include "dade-ops-basic.h"
#include "fake_metal_device.h"

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <vector>

namespace {

struct Graph {
    std::deque<dade_tensor>     pool;
    std::vector<dade_tensor *>  nodes;

    dade_tensor * tensor(enum dade_type type, std::vector<int64_t> ne) {
        pool.emplace_back();
        dade_tensor * t = &pool.back();
        std::memset(t, 0, sizeof(*t));
        t->type = type;
        for (int i = 0; i < 4; ++i) {
            t->ne[i] = i < (int) ne.size() ? ne[i] : 1;
        }
        t->nb[0] = dade_type_size(type);
        t->nb[1] = dade_type_size(type) * (t->ne[0] / dade_blck_size(type));
        for (int i = 2; i < 4; ++i) {
            t->nb[i] = t->nb[i - 1] * t->ne[i - 1];
        }
        return t;
    }

    dade_tensor * node(enum dade_op op, enum dade_type type, std::vector<int64_t> ne, std::vector<dade_tensor *> src) {
        dade_tensor * t = tensor(type, ne);
        t->op           = op;
        for (size_t i = 0; i < src.size(); ++i) {
            t->src[i] = src[i];
        }
        nodes.push_back(t);
        return t;
    }

    dade_tensor * mul_mat(dade_tensor * x, int64_t rows) {
        return node(DADE_OP_MUL_MAT, DADE_TYPE_F32, { rows, x->ne[1] }, { tensor(DADE_TYPE_Q4_0, { x->ne[0], rows }), x });
    }
};

// A decoder of 4096 wide layers over `tokens` rows, 17 nodes a layer.
Graph transformer(int64_t tokens, int n_nodes) {
    Graph         g;
    dade_tensor * x = g.tensor(DADE_TYPE_F32, { 4096, tokens });
    while ((int) g.nodes.size() + 17 <= n_nodes) {
        dade_tensor * n  = g.node(DADE_OP_RMS_NORM, DADE_TYPE_F32, { 4096, tokens }, { x });
        dade_tensor * h  = g.node(DADE_OP_MUL, DADE_TYPE_F32, { 4096, tokens }, { n, g.tensor(DADE_TYPE_F32, { 4096 }) });
        dade_tensor * q  = g.mul_mat(h, 4096);
        dade_tensor * k  = g.mul_mat(h, 1024);
        dade_tensor * v  = g.mul_mat(h, 1024);
        dade_tensor * pos = g.tensor(DADE_TYPE_I32, { tokens });
        dade_tensor * qr = g.node(DADE_OP_ROPE, DADE_TYPE_F32, { 128, 32, tokens }, { q, pos });
        dade_tensor * kr = g.node(DADE_OP_ROPE, DADE_TYPE_F32, { 128, 8, tokens }, { k, pos });
        dade_tensor * a  = g.node(DADE_OP_FLASH_ATTN_EXT, DADE_TYPE_F32, { 128, 32, tokens },
                                  { qr, g.tensor(DADE_TYPE_F16, { 128, 512, 8 }), g.tensor(DADE_TYPE_F16, { 128, 512, 8 }),
                                    g.tensor(DADE_TYPE_F16, { 512, tokens }) });
        (void) kr;
        (void) v;
        dade_tensor * o  = g.mul_mat(g.tensor(DADE_TYPE_F32, { 4096, tokens }), 4096);
        (void) a;
        dade_tensor * r  = g.node(DADE_OP_ADD, DADE_TYPE_F32, { 4096, tokens }, { o, x });
        dade_tensor * n2 = g.node(DADE_OP_RMS_NORM, DADE_TYPE_F32, { 4096, tokens }, { r });
        dade_tensor * h2 = g.node(DADE_OP_MUL, DADE_TYPE_F32, { 4096, tokens }, { n2, g.tensor(DADE_TYPE_F32, { 4096 }) });
        dade_tensor * up = g.mul_mat(h2, 14336);
        dade_tensor * gt = g.mul_mat(h2, 14336);
        dade_tensor * gl = g.node(DADE_OP_GLU, DADE_TYPE_F32, { 14336, tokens }, { gt, up });
        gl->op_params[0] = DADE_GLU_OP_SWIGLU;
        dade_tensor * dn = g.mul_mat(gl, 4096);
        x                = g.node(DADE_OP_ADD, DADE_TYPE_F32, { 4096, tokens }, { dn, r });
    }
    return g;
}

// The time per node of the graph, as the figure reads it.
void per_node(benchmark::State & state, size_t n_nodes) {
    state.counters["per_node"] = benchmark::Counter(
        double(n_nodes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// What the plain walks read of a node: a field of it and one of its first source.
int64_t plain_read(const dade_tensor * t) {
    return int64_t(t->op) + int64_t(t->type) + t->ne[0] + (t->src[0] ? t->src[0]->ne[1] : 0);
}

void BM_plain_walk(benchmark::State & state) {
    Graph g = transformer(state.range(0), 2000);
    for (auto _ : state) {
        int64_t sum = 0;
        for (const dade_tensor * t : g.nodes) {
            sum += plain_read(t);
        }
        benchmark::DoNotOptimize(sum);
    }
    per_node(state, g.nodes.size());
}

void BM_supports_and_path(benchmark::State & state) {
    fake_metal::install({});
    dade_metal_device * dev = dade_metal_device_get(0, 1);
    Graph               g   = transformer(state.range(0), 2000);
    for (auto _ : state) {
        int64_t sum = 0;
        for (const dade_tensor * t : g.nodes) {
            sum += dade_metal_device_supports_op(dev, t) ? 1 : 0;
            if (t->op == DADE_OP_MUL_MAT) {
                sum += dade_metal_op_mul_mat_plan(dev->library, &dev->props, t).pipeline.nsg;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    per_node(state, g.nodes.size());
}

// A real graph of about 2,000 nodes (norms with their weights, products
// with added biases, additions, activations, soft-max) for the reordering,
// the fusion lookups and the driver.
struct RealGraph {
    dade_context * ctx = nullptr;
    dade_cgraph *  g   = nullptr;
    RealGraph() {
        ctx = dade_init({ size_t(64) << 20, nullptr, true });
        g   = dade_new_graph_custom(ctx, 8192, false);
        const int64_t D = 64, T = 8;
        dade_tensor * x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, D, T);
        dade_tensor * w = dade_new_tensor_1d(ctx, DADE_TYPE_F32, D);
        dade_tensor * m = dade_new_tensor_2d(ctx, DADE_TYPE_F16, D, D);
        while (g->n_nodes < 2000 - 10) {
            dade_tensor * h = dade_add(ctx, dade_mul(ctx, dade_rms_norm(ctx, x, 1e-6f), w), x);
            dade_tensor * q = dade_add(ctx, dade_mul_mat(ctx, m, h), h);
            dade_tensor * k = dade_silu(ctx, dade_mul_mat(ctx, m, h));
            dade_tensor * s = dade_soft_max(ctx, dade_scale(ctx, q, 0.125f));
            x               = dade_add(ctx, dade_add(ctx, s, k), h);
            dade_build_forward_expand(g, x);
        }
    }
    ~RealGraph() { dade_free(ctx); }
};

// The driver over every node of the graph, into a new recording; the steps.
size_t encode_graph(dade_metal_device * dev, dade_cgraph * g) {
    dade_metal_encoder enc;
    dade_metal_op *    op = dade_metal_op_init(dev, &enc, g, dev->fusion, 0, g->n_nodes, true, false, 0);
    for (int i = 0; i < dade_metal_op_n_nodes(op);) {
        i += dade_metal_op_encode(op, i);
    }
    dade_metal_op_free(op);
    return enc.steps.size();
}

// The figure itself: each iteration reorders and encodes the graph, then
// walks its nodes plainly, each timed on its own, so that
// `plain_walk_ratio` sets the planner against the anchor under the same
// load (the time reported is the planner's alone).
void BM_reorder_fuse_encode(benchmark::State & state) {
    using clock = std::chrono::steady_clock;
    fake_metal::install({});
    dade_metal_device *        dev = dade_metal_device_get(0, 1);
    RealGraph                  rg;
    std::vector<dade_tensor *> order(rg.g->nodes, rg.g->nodes + rg.g->n_nodes);
    double                     walk_s = 0, plan_s = 0;
    for (auto _ : state) {
        const clock::time_point t0 = clock::now();
        std::copy(order.begin(), order.end(), rg.g->nodes);
        dade_graph_optimize(rg.g);
        benchmark::DoNotOptimize(encode_graph(dev, rg.g));
        const clock::time_point t1  = clock::now();
        int64_t                 sum = 0;
        for (const dade_tensor * t : order) {
            sum += plain_read(t);
        }
        benchmark::DoNotOptimize(sum);
        const clock::time_point t2 = clock::now();
        plan_s += std::chrono::duration<double>(t1 - t0).count();
        walk_s += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    per_node(state, order.size());
    state.counters["plain_walk_ratio"] = walk_s > 0 ? plan_s / walk_s : 0;
}

// The figure's two halves, for finding where its time goes: the reordering
// alone, and the driver alone over the reordered graph.
void BM_reorder_only(benchmark::State & state) {
    RealGraph                  rg;
    std::vector<dade_tensor *> order(rg.g->nodes, rg.g->nodes + rg.g->n_nodes);
    for (auto _ : state) {
        std::copy(order.begin(), order.end(), rg.g->nodes);
        dade_graph_optimize(rg.g);
        benchmark::DoNotOptimize(rg.g->nodes[0]);
    }
    per_node(state, order.size());
}

void BM_encode_only(benchmark::State & state) {
    fake_metal::install({});
    dade_metal_device * dev = dade_metal_device_get(0, 1);
    RealGraph           rg;
    dade_graph_optimize(rg.g);
    for (auto _ : state) {
        benchmark::DoNotOptimize(encode_graph(dev, rg.g));
    }
    per_node(state, size_t(rg.g->n_nodes));
}

// The driver alone with fusion switched off: what its fusion lookups cost
// is the difference to BM_encode_only.
void BM_encode_only_unfused(benchmark::State & state) {
    fake_metal::install({});
    dade_metal_device * dev = dade_metal_device_get(0, 1);
    RealGraph           rg;
    dade_graph_optimize(rg.g);
    const bool was = dade_metal_fusion_info_enabled(dev->fusion);
    dade_metal_fusion_info_set_enabled(dev->fusion, false);
    for (auto _ : state) {
        benchmark::DoNotOptimize(encode_graph(dev, rg.g));
    }
    dade_metal_fusion_info_set_enabled(dev->fusion, was);
    per_node(state, size_t(rg.g->n_nodes));
}

void BM_plain_walk_real(benchmark::State & state) {
    RealGraph rg;
    for (auto _ : state) {
        int64_t sum = 0;
        for (int i = 0; i < rg.g->n_nodes; ++i) {
            sum += plain_read(rg.g->nodes[i]);
        }
        benchmark::DoNotOptimize(sum);
    }
    per_node(state, size_t(rg.g->n_nodes));
}

}  // namespace

BENCHMARK(BM_plain_walk_real);
BENCHMARK(BM_reorder_fuse_encode)->UseManualTime();
BENCHMARK(BM_reorder_only);
BENCHMARK(BM_encode_only);
BENCHMARK(BM_encode_only_unfused);
// one decoded token and a 512-token prompt
BENCHMARK(BM_plain_walk)->Arg(1)->Arg(512);
BENCHMARK(BM_supports_and_path)->Arg(1)->Arg(512);
RUNTIME_BENCHMARK_MAIN();
