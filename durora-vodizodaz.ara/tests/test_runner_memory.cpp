// Memory requests and device placement of the runner: requests per measured
// backend (growth beyond the held buffers, the primary's extra bytes, budgets
// from the layer-split limits, saturation), fits with and without a manager,
// the 128 MiB headroom of the whole-graph check and the choice between one
// piece and segments on a GPU, node pinning after the weights' devices, and
// the layer-split wiring's failures and its no-cut warning given once, and a
// host buffer beyond what the address space allows refused before it is
// tried; a graph its context cannot hold and a host table that runs out of
// memory while a graph is built refused, the runner serving on.
#include <gtest/gtest.h>

#include "proc_status.h"
#include "dv_test_support.h"
#include "graph_test_util.h"
#include "recording_residency.h"
#include "runner_test_util.h"
#include "toy_runner.h"

#include "core/compute_workspace.h"
#include "core/system.h"

#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <new>
#include <vector>

namespace test_runner_memory {

using dv_test::MtlBackends;
using dv_test::RecordingResidencyManager;
using dv_test::ToyConfig;
using dv_test::ToyRunner;
using graph_test::CpuBackend;
using graph_test::Graph;

constexpr uint64_t kHeadroom = uint64_t(128) << 20;

struct BareRunner : DADERunner {
    using DADERunner::DADERunner;
    std::string get_desc() override { return "bare"; }
};

TEST(RunnerMemory, RequestsCarryGrowthExtraBytesAndBudgets) {
    MtlBackends    mtl;
    dade_backend_t c = MtlBackends::open(1);
    auto           m = std::make_shared<RecordingResidencyManager>();
    BareRunner     r(mtl.mtl0, m);
    r.max_graph_vram_bytes = 999;

    // without runtime backends every request carries the graph budget
    auto plain = r.memory_requests({ { mtl.mtl0, 100 }, { mtl.mtl1, 200 } }, 7);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0].budget_bytes, 999u);
    EXPECT_EQ(plain[1].budget_bytes, 999u);
    EXPECT_EQ(plain[0].extra_runtime_bytes, 107u);  // the extra bytes go to the primary only
    EXPECT_EQ(plain[1].extra_runtime_bytes, 200u);
    EXPECT_EQ(plain[0].owner, r.owner_id());
    EXPECT_EQ(plain[1].backend, mtl.mtl1);

    r.set_runtime_backends({ mtl.mtl1, c });
    r.set_graph_cut_layer_split_backend_vram_limits({ 11, 22 });
    auto split = r.memory_requests({ { mtl.mtl0, 1 }, { mtl.mtl1, 2 }, { c, 3 } }, 0);
    ASSERT_EQ(split.size(), 3u);
    EXPECT_EQ(split[0].budget_bytes, 11u);
    EXPECT_EQ(split[1].budget_bytes, 22u);
    EXPECT_EQ(split[2].budget_bytes, 999u);  // index 2 lies outside the limits

    // an overflowing sum saturates
    auto big = r.memory_requests({ { mtl.mtl0, UINT64_MAX } }, 10);
    EXPECT_EQ(big[0].extra_runtime_bytes, UINT64_MAX);
    dade_backend_free(c);
}

TEST(RunnerMemory, ASizeBelowWhatTheWorkspaceHoldsNeedsOnlyTheExtra) {
    CpuBackend cpu;
    BareRunner r(cpu, nullptr);
    Graph      g;
    g.expand(dade_scale(g.ctx, g.input("x", 1024), 2.0f));
    ASSERT_TRUE(r.workspace.allocate(g.gf, [](dade_backend_sched *, dade_cgraph *) {}));
    ASSERT_TRUE(r.workspace.segment_end());
    const uint64_t held = r.workspace.bytes(cpu);
    ASSERT_GT(held, 0u);
    auto req = r.memory_requests({ { cpu, held - 1 } }, 5);
    EXPECT_EQ(req[0].extra_runtime_bytes, 5u);
    EXPECT_EQ(req[0].current_runtime_bytes, held);
    req = r.memory_requests({ { cpu, held + 100 } }, 0);
    EXPECT_EQ(req[0].extra_runtime_bytes, 100u);
}

TEST(RunnerMemory, FitsAsksTheManagerForEveryRequestInOrder) {
    CpuBackend cpu;
    auto       m = std::make_shared<RecordingResidencyManager>();
    BareRunner r(cpu, m);
    dade_tensor * w = dade_new_tensor_1d(r.params_ctx, DADE_TYPE_F32, 4);
    dade_set_name(w, "w");
    EXPECT_TRUE(r.fits({}, { w }));
    EXPECT_TRUE(m->log.empty());
    int asked = 0;
    m->fits_fn = [&](const DeviceMemoryRequest &, const std::vector<dade_tensor *> &) { return ++asked < 2; };
    DeviceMemoryRequest q;
    EXPECT_FALSE(r.fits({ q, q, q }, { w }));
    EXPECT_EQ(asked, 2);  // stops at the first refusal

    BareRunner alone(cpu, nullptr);
    EXPECT_TRUE(alone.fits({ q }, {}));
    EXPECT_FALSE(alone.fits({}, { w }));
}

TEST(RunnerMemory, ACuttableGraphOnAGpuRunsWholeOnlyWithHeadroom) {
    MtlBackends mtl;
    dv_test::ManagedToy toy_with(mtl.mtl0);
    auto &              m = toy_with.manager;
    ToyRunner &         toy = toy_with.toy;

    // room for the graph, but not for the graph and the headroom: segments
    m->fits_fn = [](const DeviceMemoryRequest & q, const std::vector<dade_tensor *> &) {
        return q.extra_runtime_bytes < kHeadroom;
    };
    ASSERT_TRUE(toy.run().has_value());
    EXPECT_EQ(toy.last_segment_count, 9u);
    ASSERT_FALSE(m->fit_requests.empty());
    EXPECT_GE(m->fit_requests[0].extra_runtime_bytes, kHeadroom);

    // every request fits: one piece
    m->fits_fn = nullptr;
    ASSERT_TRUE(toy.run().has_value());
    EXPECT_EQ(toy.last_segment_count, 1u);

    // a manager that segments nothing, or a CPU primary: one piece
    m->fits_fn   = [](const DeviceMemoryRequest & q, const std::vector<dade_tensor *> &) {
        return q.extra_runtime_bytes < kHeadroom;
    };
    m->segmented = false;
    ASSERT_TRUE(toy.run().has_value());
    EXPECT_EQ(toy.last_segment_count, 1u);

    CpuBackend cpu;
    dv_test::ManagedToy on_cpu_with(cpu);
    auto &              cm = on_cpu_with.manager;
    ToyRunner &         on_cpu = on_cpu_with.toy;
    cm->fits_fn = m->fits_fn;
    ASSERT_TRUE(on_cpu.run().has_value());
    EXPECT_EQ(on_cpu.last_segment_count, 1u);
}

TEST(RunnerMemory, AFailedSegmentCapacityCheckFailsTheGraph) {
    CpuBackend cpu;
    dv_test::ManagedToy toy_with(cpu);
    auto &              m = toy_with.manager;
    ToyRunner &         toy = toy_with.toy;
    toy.always_segment = true;
    m->fits_answer     = false;
    m->ensure_answer   = false;
    dv_test::LogCapture log;
    EXPECT_FALSE(toy.run().has_value());
    EXPECT_EQ(toy.status, -2);
    EXPECT_EQ(log.at(DV_LOG_ERROR),
              (std::vector<std::string>{ "toy segment 1/9 (layer.0) failed during weight preparation" }));
    EXPECT_EQ(m->calls("ensure").size(), 1u);

    // room made by the manager: the graph runs
    m->ensure_answer = true;
    ASSERT_TRUE(toy.run().has_value());
    EXPECT_EQ(toy.status, 0);
}

// One node that repeats a single value into `elements` floats: a compute
// buffer of about 4 x elements bytes from no weights at all.
struct RepeatRunner : DADERunner {
    using DADERunner::DADERunner;
    std::string get_desc() override { return "repeat"; }
    float       one = 1.0f;
    dade_cgraph * build(int64_t elements) {
        dade_cgraph * gf = new_graph_custom(16);
        dade_tensor * x  = dade_new_tensor_1d(compute_ctx, DADE_TYPE_F32, 1);
        set_backend_tensor_data(x, &one);
        dade_tensor * like = dade_new_tensor_1d(compute_ctx, DADE_TYPE_F32, elements);
        dade_build_forward_expand(gf, dade_repeat(compute_ctx, x, like));
        return gf;
    }
};

// The process's mapped address space (its VmSize).
uint64_t mapped_bytes() {
    const long long bytes = proc_status_bytes("VmSize");
    EXPECT_GE(bytes, 0) << "/proc/self/status gives no VmSize";
    return bytes < 0 ? 0 : (uint64_t) bytes;
}

// Under an address-space limit 1 GiB above what the process maps, a graph
// whose host buffer needs 4 GiB is refused before any allocation is tried,
// with the sizes in the error; the runner then computes a graph that fits.
TEST(RunnerMemory, AHostBufferBeyondWhatTheMachineGivesIsRefusedUntried) {
    CpuBackend   cpu;
    RepeatRunner r(cpu, nullptr);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    dv_test::LogCapture log;
    struct rlimit       capped = saved;
    capped.rlim_cur            = mapped_bytes() + (uint64_t(1) << 30);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
    const uint64_t obtainable = dv_host_memory_obtainable();
    const auto     out        = r.compute([&] { return r.build(int64_t(1) << 30); }, 1, true);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    EXPECT_LE(obtainable, uint64_t(1) << 30);
    EXPECT_GT(obtainable, uint64_t(1) << 29);
    EXPECT_FALSE(out.has_value());
    EXPECT_EQ(r.status, -2);
    const std::vector<std::string> errors = log.at(DV_LOG_ERROR);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].rfind("repeat needs a 40", 0), 0u) << errors[0];  // 4096 MB or a little more
    EXPECT_NE(errors[0].find(" MB compute buffer and the machine can give at most "), std::string::npos);
    EXPECT_EQ(errors[1], "repeat segment 1/1 (graph) failed during workspace sizing");

    const auto small = r.compute([&] { return r.build(64); }, 1, true);
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(small->numel(), 64);
    EXPECT_EQ(small->data()[63], 1.0f);
}

// A graph whose records its context cannot hold (the WAN autoencoder asked
// for one per latent frame of a 4093-frame clip), and a host table beyond
// memory thrown while a graph is built (a rotary table of millions of
// positions): each a refusal with its sizes or reason, and no graph is
// left behind: the runner computes the next graph, and reserves for one.
TEST(RunnerMemory, AGraphItsContextCannotHoldIsRefusedAndTheRunnerServesOn) {
    CpuBackend   cpu;
    RepeatRunner r(cpu, nullptr);
    struct Case {
        const char *                    name;
        std::function<dade_cgraph *()> build;
        std::string                     message;  // the error's beginning
    };
    const std::vector<Case> cases = {
        { "10 million nodes", [&] { return r.new_graph_custom(10485760); }, "repeat: a graph of 10485760 nodes needs " },
        { "a count that overflows", [&] { return r.new_graph_custom(SIZE_MAX); }, "repeat: a graph of " },
        { "a table beyond memory",
          [&]() -> dade_cgraph * {
              dade_cgraph * gf = r.build(64);
              throw std::bad_alloc();
              return gf;
          },
          "repeat: out of host memory while building its graph" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        dv_test::LogCapture log;
        EXPECT_FALSE(r.compute(c.build, 1, true).has_value());
        EXPECT_EQ(r.status, -2);
        ASSERT_FALSE(log.at(DV_LOG_ERROR).empty());
        EXPECT_EQ(log.at(DV_LOG_ERROR)[0].rfind(c.message, 0), 0u) << log.at(DV_LOG_ERROR)[0];
        EXPECT_FALSE(r.reserve_compute(c.build));

        const auto small = r.compute([&] { return r.build(64); }, 1, true);
        ASSERT_TRUE(small.has_value());
        EXPECT_EQ(small->numel(), 64);
        EXPECT_EQ(small->data()[63], 1.0f);
    }
    dv_test::LogCapture log;
    EXPECT_FALSE(r.compute([&] { return r.new_graph_custom(10485760); }, 1, true).has_value());
    const std::string e = log.at(DV_LOG_ERROR).at(0);
    EXPECT_NE(e.find(" MB of records and its context has "), std::string::npos) << e;
    EXPECT_EQ(e.substr(e.size() - 8), " MB left") << e;
}

// A workspace reserved for the largest graph of a series keeps that size
// through the smaller graphs, which run in it correctly; unreserved, it is
// sized by the first graph and grows at the larger one. A graph that cannot
// be built reserves nothing.
TEST(RunnerMemory, AReservedWorkspaceServesSmallerGraphsWithoutGrowing) {
    CpuBackend   cpu;
    RepeatRunner r(cpu, nullptr);
    ASSERT_TRUE(r.reserve_compute([&] { return r.build(4096); }));
    EXPECT_EQ(r.status, 0);
    const uint64_t reserved = r.workspace.bytes(cpu);
    EXPECT_GE(reserved, 4096u * sizeof(float));
    const auto small = r.compute([&] { return r.build(1024); }, 1, false);
    ASSERT_TRUE(small.has_value());
    ASSERT_EQ(small->numel(), 1024);
    EXPECT_EQ(small->data()[0], 1.0f);
    EXPECT_EQ(small->data()[1023], 1.0f);
    EXPECT_EQ(r.workspace.bytes(cpu), reserved);
    ASSERT_TRUE(r.compute([&] { return r.build(4096); }, 1, false).has_value());
    EXPECT_EQ(r.workspace.bytes(cpu), reserved);
    r.runner_end();

    ASSERT_TRUE(r.compute([&] { return r.build(1024); }, 1, false).has_value());
    const uint64_t first = r.workspace.bytes(cpu);
    EXPECT_LT(first, reserved);
    ASSERT_TRUE(r.compute([&] { return r.build(4096); }, 1, false).has_value());
    EXPECT_GT(r.workspace.bytes(cpu), first);
    r.runner_end();

    EXPECT_FALSE(r.reserve_compute([] { return static_cast<dade_cgraph *>(nullptr); }));
    EXPECT_EQ(r.workspace.bytes(cpu), 0u);
}

// Weights a on the primary's device and b on MTL1's, both in buffers of
// weights usage. Nodes: 0 b·x, 1 2·(0), 2 reshape(1), 3 gelu(2), 4 a·(3).
struct PinGraph {
    Graph                 g;
    dade_tensor *         a = g.input("a", 8, 8);
    dade_tensor *         b = g.input("b", 8, 8);
    dade_tensor *         x = g.input("x", 8, 2);
    dade_backend_buffer_t ba = nullptr, bb = nullptr;
    std::vector<dade_tensor *> nodes;
    PinGraph(dade_backend_t primary, dade_backend_t other) {
        ba = alloc(primary, a);
        bb = alloc(other, b);
        dade_tensor * n0 = dade_mul_mat(g.ctx, b, x);
        dade_tensor * n1 = dade_scale(g.ctx, n0, 2.0f);
        dade_tensor * n2 = dade_reshape_1d(g.ctx, n1, 16);
        dade_tensor * n3 = dade_gelu_erf(g.ctx, dade_reshape_2d(g.ctx, n2, 8, 2));
        dade_tensor * n4 = dade_mul_mat(g.ctx, a, n3);
        g.expand(n4);
        for (int i = 0; i < g.gf->n_nodes; ++i) {
            nodes.push_back(g.gf->nodes[i]);
        }
    }
    ~PinGraph() {
        dade_backend_buffer_free(ba);
        dade_backend_buffer_free(bb);
    }
    static dade_backend_buffer_t alloc(dade_backend_t backend, dade_tensor * t) {
        dade_backend_buffer_t buf = dade_backend_alloc_buffer(backend, 1024);
        dade_backend_buffer_set_usage(buf, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        dade_tallocr alloc = dade_tallocr_new(buf);
        dade_tallocr_alloc(&alloc, t);
        return buf;
    }
};

TEST(RunnerMemory, NodesFollowTheirWeightsDevices) {
    MtlBackends mtl;
    MtlBackends::config(1).denied_ops = { "GELU_ERF" };
    BareRunner r(mtl.mtl0, nullptr);
    r.set_runtime_backends({ mtl.mtl1 });
    PinGraph pg(mtl.mtl0, mtl.mtl1);
    ASSERT_EQ(pg.nodes.size(), 6u);  // b·x, scale, reshape, reshape, gelu, a·(…)

    dv::ComputeWorkspace ws(mtl.mtl0);
    ws.set_extra_backends({ mtl.mtl1 });
    dade_backend_sched * sched = ws.make_scheduler(64);
    ASSERT_NE(sched, nullptr);
    r.pin_multi_device_nodes(sched, pg.g.gf, nullptr);
    EXPECT_EQ(dade_backend_sched_get_tensor_backend(sched, pg.nodes[0]), mtl.mtl1);  // its weight's device
    EXPECT_EQ(dade_backend_sched_get_tensor_backend(sched, pg.nodes[1]), mtl.mtl1);  // follows the node before
    EXPECT_EQ(dade_backend_sched_get_tensor_backend(sched, pg.nodes[2]), nullptr);   // a reshape: never pinned
    EXPECT_EQ(dade_backend_sched_get_tensor_backend(sched, pg.nodes[4]), nullptr);   // MTL1 cannot run it
    EXPECT_EQ(dade_backend_sched_get_tensor_backend(sched, pg.nodes[5]), mtl.mtl0);  // back on the primary
    dade_backend_sched_free(sched);

    // the layer split's choice wins over the weights, looked up by key node
    Graph keys;
    for (int i = 0; i < pg.g.gf->n_nodes; ++i) {
        dade_graph_add_node(keys.gf, keys.input("k", 1));
    }
    r.node_backends[keys.gf->nodes[0]] = mtl.mtl0;
    sched = ws.make_scheduler(64);
    r.pin_multi_device_nodes(sched, pg.g.gf, keys.gf);
    EXPECT_EQ(dade_backend_sched_get_tensor_backend(sched, pg.nodes[0]), mtl.mtl0);
    EXPECT_EQ(dade_backend_sched_get_tensor_backend(sched, pg.nodes[1]), mtl.mtl0);
    dade_backend_sched_free(sched);
    r.pin_multi_device_nodes(nullptr, pg.g.gf, nullptr);  // nothing to do
}

TEST(RunnerMemory, LayerSplitFailures) {
    {
        CpuBackend cpu;
        dv_test::ManagedToy toy_with(cpu);
        ToyRunner &         toy = toy_with.toy;
        toy.set_graph_cut_layer_split_enabled(true);
        dv_test::LogCapture log;
        EXPECT_FALSE(toy.run().has_value());
        EXPECT_EQ(toy.status, -1);
        EXPECT_EQ(log.at(DV_LOG_ERROR),
                  (std::vector<std::string>{ "toy graph-cut layer split requires multiple runtime backends" }));
    }
    MtlBackends mtl;
    MtlBackends::config(0).memory_free = size_t(64) << 30;
    MtlBackends::config(1).memory_free = size_t(64) << 30;
    {
        ToyRunner toy(mtl.mtl0, nullptr);
        toy.set_runtime_backends({ mtl.mtl1 });
        toy.set_graph_cut_layer_split_enabled(true);
        dv_test::LogCapture log;
        EXPECT_FALSE(toy.run().has_value());
        EXPECT_EQ(log.at(DV_LOG_ERROR),
                  (std::vector<std::string>{ "toy weight manager is not set for graph-cut layer split" }));
    }
    {
        dv_test::ManagedToy toy_with(mtl.mtl0, ToyConfig(), false);
        auto &              m = toy_with.manager;
        ToyRunner &         toy = toy_with.toy;
        m->assign_answer = false;
        toy.set_runtime_backends({ mtl.mtl1 });
        toy.set_graph_cut_layer_split_enabled(true);
        dv_test::LogCapture log;
        EXPECT_FALSE(toy.run().has_value());
        EXPECT_EQ(toy.status, -1);
        EXPECT_EQ(log.at(DV_LOG_ERROR),
                  (std::vector<std::string>{ "toy graph-cut layer split failed to assign params to MTL0" }));
        EXPECT_FALSE(toy.layer_split_param_backends.empty());  // kept as far as it was filled
    }
}

TEST(RunnerMemory, AGraphWithoutCutsUnderLayerSplitWarnsOnce) {
    MtlBackends mtl;
    ToyConfig   cfg;
    cfg.mark_cuts = false;
    dv_test::ManagedToy toy_with(mtl.mtl0, cfg, false);
    auto &              m = toy_with.manager;
    ToyRunner &         toy = toy_with.toy;
    m->on_assign = [&](const std::vector<dade_tensor *> & list, dade_backend * b) { return toy.place(list, b); };
    toy.set_runtime_backends({ mtl.mtl1 });
    toy.set_graph_cut_layer_split_enabled(true);

    const std::string text = "toy graph-cut layer split: graph has no mark_graph_cut segments; using primary backend "
                             "MTL0 for 16 graph params";
    dv_test::LogCapture      log;
    auto              first = toy.run();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(log.at(DV_LOG_WARN), (std::vector<std::string>{ text }));
    ASSERT_TRUE(toy.run().has_value());
    EXPECT_EQ(log.at(DV_LOG_WARN).size(), 1u);
    size_t debug = 0;
    for (const std::string & line : log.at(DV_LOG_DEBUG)) {
        debug += line == text;
    }
    EXPECT_EQ(debug, 1u);
    EXPECT_EQ(m->calls("assign MTL0").size(), 2u);
    for (dade_tensor * w : toy.weights) {
        EXPECT_EQ(toy.layer_split_param_backends.at(w), mtl.mtl0);
    }
    EXPECT_EQ(fake_device::mtl_device(1)->n_computes, 0);  // everything ran on the primary

    CpuBackend cpu;
    dv_test::ManagedToy reference_with(cpu, cfg);
    ToyRunner &         reference = reference_with.toy;
    auto expected = reference.run();
    ASSERT_TRUE(expected.has_value());
    EXPECT_TRUE(dv_test::same_tensor(*first, *expected));
}

} // namespace test_runner_memory
