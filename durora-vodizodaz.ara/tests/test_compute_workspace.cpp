// The compute workspace on the mock MTL devices with CPU fallback off (the
// process's default): the two refusal texts, measurement without
// allocation (placeholder weights, scheduler sizes, nothing touched in the
// measured graph), allocator reuse across graphs of one layout, prepare and
// release_excess keeping or dropping buffers, the scheduler's buffer types,
// the active window's refusals and aborts, and the messages of a failed
// synchronisation.
#include <gtest/gtest.h>

#include "graph_test_util.h"

#include "core/compute_workspace.h"

#include "dade-backend-impl.h"
#include "fake_gpu.h"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace test_compute_workspace {

using namespace dv;
using graph_test::CpuBackend;
using graph_test::Graph;

const bool death_tests = test_util::configure_death_tests();

const ComputeWorkspace::Pin kNoPin = [](dade_backend_sched *, dade_cgraph *) {};

struct Mtl : testing::Test {
    dade_backend_t mtl0 = nullptr;
    dade_backend_t mtl1 = nullptr;
    void SetUp() override {
        fake_device::mtl();
        fake_device::reset_mtl();
        set_cpu_fallback_allowed(false);
        mtl0 = dade_backend_dev_init(dade_backend_reg_dev_get(fake_device::mtl(), 0), nullptr);
        mtl1 = dade_backend_dev_init(dade_backend_reg_dev_get(fake_device::mtl(), 1), nullptr);
    }
    void TearDown() override {
        dade_backend_free(mtl0);
        dade_backend_free(mtl1);
        fake_device::reset_mtl();
    }
    fake_device::Config & cfg(int i) { return fake_device::mtl_device(i)->cfg; }
};

// x [64, rows] → a = 2x → p = pad(a) named "padded" → r = gelu(p).
struct PadGraph {
    Graph         g;
    dade_tensor * x;
    dade_tensor * r;
    explicit PadGraph(int64_t rows = 4) {
        x               = g.input("x", 64, rows);
        dade_tensor * a = dade_scale(g.ctx, x, 2.0f);
        dade_tensor * p = dade_pad(g.ctx, a, 2, 0, 0, 0);
        dade_set_name(p, "padded");
        r = dade_gelu(g.ctx, p);
        g.expand(r);
    }
};

// prod = a · b with a [64, 4] and b [64, 8192] (2 MiB): the second source
// is the largest tensor of the node.
struct ProductGraph {
    Graph         g;
    dade_tensor * prod;
    ProductGraph(int64_t a_rows, int64_t b_rows) {
        prod = dade_mul_mat(g.ctx, g.input("a", 64, a_rows), g.input("b", 64, b_rows));
        dade_set_name(prod, "prod");
        g.expand(prod);
    }
};

TEST_F(Mtl, RefusalWithoutKernel) {
    cfg(0).denied_ops = { "PAD" };
    ComputeWorkspace ws(mtl0);
    PadGraph         g;
    dv_test::LogCapture     log;
    EXPECT_TRUE(ws.refuses_graph(g.g.gf));
    const ComputeWorkspace::Measurement m = ws.measure(g.g.gf, 1000, nullptr, kNoPin);
    EXPECT_TRUE(m.buffer_sizes.empty());
    EXPECT_FALSE(m.uses_scheduler);
    EXPECT_FALSE(ws.allocate(g.g.gf, kNoPin));
    EXPECT_EQ(ws.gallocr, nullptr);
    const std::string text = "MTL0 cannot run PAD on the GPU: the backend has no kernel for it (f32, node 'padded'); "
                             "this host runs nothing on the CPU";
    EXPECT_EQ(log.at(DV_LOG_ERROR), (std::vector<std::string>{ text, text, text }));
    EXPECT_FALSE(ws.prepare(m));  // an empty measurement changes nothing
}

TEST_F(Mtl, RefusalNamesTheLargestTensorAgainstTheMaximum) {
    struct Case {
        const char * what;
        size_t       max;
        int64_t      a_rows, b_rows;
        const char * text;
    };
    const Case cases[] = {
        { "input above the maximum", 1 << 20, 4, 8192,
          "MTL0 cannot run MUL_MAT on the GPU: an input is 2.0 MB and the device binds at most 1.0 MB per tensor "
          "(node 'prod'); this host runs nothing on the CPU" },
        { "result above the maximum", 1 << 20, 8192, 64,
          "MTL0 cannot run MUL_MAT on the GPU: its result is 2.0 MB and the device binds at most 1.0 MB per tensor "
          "(node 'prod'); this host runs nothing on the CPU" },
        { "everything within the maximum", 3 << 20, 4, 8192,
          "MTL0 cannot run MUL_MAT on the GPU: the backend has no kernel for it (f32, node 'prod'); this host runs "
          "nothing on the CPU" },
        { "maximum 0", 0, 4, 8192,
          "MTL0 cannot run MUL_MAT on the GPU: the backend has no kernel for it (f32, node 'prod'); this host runs "
          "nothing on the CPU" },
        { "maximum 2^64 - 1", SIZE_MAX, 4, 8192,
          "MTL0 cannot run MUL_MAT on the GPU: the backend has no kernel for it (f32, node 'prod'); this host runs "
          "nothing on the CPU" },
    };
    for (const Case & c : cases) {
        cfg(0).denied_ops = { "MUL_MAT" };
        cfg(0).max_size   = c.max;
        ComputeWorkspace ws(mtl0);
        ProductGraph     g(c.a_rows, c.b_rows);
        dv_test::LogCapture     log;
        EXPECT_TRUE(ws.refuses_graph(g.g.gf)) << c.what;
        EXPECT_EQ(log.at(DV_LOG_ERROR), (std::vector<std::string>{ c.text })) << c.what;
    }
}

TEST_F(Mtl, WhoMayTakeARefusedNode) {
    cfg(0).denied_ops = { "PAD" };
    PadGraph g;
    {
        ComputeWorkspace ws(mtl0);  // MTL1 runs PAD: not refused, but scheduled
        ws.set_extra_backends({ mtl1 });
        EXPECT_FALSE(ws.refuses_graph(g.g.gf));
        EXPECT_TRUE(ws.needs_scheduler(g.g.gf));
    }
    {
        CpuBackend       cpu;  // an extra CPU backend does not count
        ComputeWorkspace ws(mtl0);
        ws.set_extra_backends({ cpu.backend });
        EXPECT_TRUE(ws.refuses_graph(g.g.gf));
    }
    {
        CpuBackend       cpu;  // a CPU primary never refuses
        ComputeWorkspace ws(cpu);
        EXPECT_FALSE(ws.refuses_graph(g.g.gf));
        EXPECT_FALSE(ws.needs_scheduler(g.g.gf));
    }
}

TEST_F(Mtl, ExtraBackendsAlwaysNeedTheScheduler) {
    ComputeWorkspace ws(mtl0);
    PadGraph         g;
    EXPECT_FALSE(ws.needs_scheduler(g.g.gf));
    ws.set_extra_backends({ mtl1 });
    EXPECT_TRUE(ws.needs_scheduler(g.g.gf));
    ComputeWorkspace::Measurement m;
    m.uses_scheduler = true;
    EXPECT_TRUE(ws.measurement_matches(g.g.gf, m));
    m.uses_scheduler = false;
    EXPECT_FALSE(ws.measurement_matches(g.g.gf, m));
}

TEST_F(Mtl, SingleBackendMeasureIsThePlannedSize) {
    ComputeWorkspace ws(mtl0);
    PadGraph         g;
    const auto       m = ws.measure(g.g.gf, 12345, nullptr, kNoPin);
    ASSERT_EQ(m.buffer_sizes.size(), 1u);
    EXPECT_EQ(m.buffer_sizes[0].backend, mtl0);
    EXPECT_EQ(m.buffer_sizes[0].bytes, 12345u);
    EXPECT_FALSE(m.uses_scheduler);
}

// Over MTL0 and MTL1: a weight [256, 256] (256 KiB) named resident on MTL0
// takes no compute memory; without the placeholder it is counted. The
// measured graph is left as it was.
TEST_F(Mtl, SchedulerMeasureOnACopy) {
    Graph         g;
    dade_tensor * w  = g.input("w", 256, 256);
    dade_tensor * x  = g.input("x", 256, 8);
    dade_tensor * y  = dade_mul_mat(g.ctx, w, x);
    dade_tensor * z  = dade_gelu(g.ctx, y);
    g.expand(z);
    ComputeWorkspace ws(mtl0);
    ws.set_extra_backends({ mtl1 });
    int pins = 0;
    const ComputeWorkspace::Pin pin = [&](dade_backend_sched * s, dade_cgraph * copy) {
        ++pins;
        EXPECT_NE(copy, g.gf);  // the copy, never the graph itself
        EXPECT_EQ(copy->n_nodes, g.gf->n_nodes);
        EXPECT_NE(s, nullptr);
    };
    const auto before = graph_test::snapshot(g.ctx);
    const auto with   = ws.measure(g.gf, 0, [&](const dade_tensor * t) { return t == w ? mtl0 : nullptr; }, pin);
    const auto plain  = ws.measure(g.gf, 0, nullptr, pin);
    EXPECT_EQ(graph_test::snapshot(g.ctx), before);
    EXPECT_EQ(pins, 2);
    ASSERT_EQ(with.buffer_sizes.size(), 2u);
    ASSERT_EQ(plain.buffer_sizes.size(), 2u);
    EXPECT_TRUE(with.uses_scheduler);
    EXPECT_EQ(with.buffer_sizes[0].backend, mtl0);
    EXPECT_EQ(with.buffer_sizes[1].backend, mtl1);
    const uint64_t total_with  = with.buffer_sizes[0].bytes + with.buffer_sizes[1].bytes;
    const uint64_t total_plain = plain.buffer_sizes[0].bytes + plain.buffer_sizes[1].bytes;
    EXPECT_GE(total_with, dade_nbytes(y));
    EXPECT_GE(total_plain, total_with + dade_nbytes(w));
    EXPECT_EQ(ws.sched, nullptr);  // measuring made no buffers
    EXPECT_EQ(ws.gallocr, nullptr);
}

TEST_F(Mtl, AllocatorKeptForGraphsOfOneLayout) {
    ComputeWorkspace ws(mtl0);
    PadGraph         first;
    ASSERT_TRUE(ws.allocate(first.g.gf, kNoPin));
    ASSERT_NE(ws.gallocr, nullptr);
    dade_gallocr *              allocator = ws.gallocr;
    const std::vector<uint64_t> reserved  = ws.reserved_layout;
    const uint64_t              held      = ws.bytes(mtl0);
    EXPECT_GT(held, 0u);
    EXPECT_EQ(ws.bytes(mtl1), 0u);
    EXPECT_TRUE(ws.segment_end());

    PadGraph same;  // new tensors, the same layout
    ASSERT_TRUE(ws.allocate(same.g.gf, kNoPin));
    EXPECT_EQ(ws.gallocr, allocator);
    EXPECT_EQ(ws.reserved_layout, reserved);
    EXPECT_EQ(ws.bytes(mtl0), held);
    EXPECT_NE(same.r->data, nullptr);
    EXPECT_TRUE(ws.segment_end());

    // one more node: reserved again for the new layout
    PadGraph      longer;
    dade_tensor * extra = dade_scale(longer.g.ctx, longer.r, 3.0f);
    longer.g.expand(extra);
    ASSERT_TRUE(ws.allocate(longer.g.gf, kNoPin));
    EXPECT_NE(ws.reserved_layout, reserved);
    EXPECT_EQ(ws.gallocr, allocator);
    EXPECT_TRUE(ws.segment_end());
}

// Each allocation gets a graph of its own, as a runner builds one per
// computation (a graph placed once keeps addresses in freed buffers).
TEST_F(Mtl, PrepareAndReleaseExcess) {
    ComputeWorkspace                       ws(mtl0);
    std::vector<std::unique_ptr<PadGraph>> graphs;
    auto allocate = [&] {
        graphs.push_back(std::make_unique<PadGraph>());
        return ws.allocate(graphs.back()->g.gf, kNoPin);
    };
    ASSERT_TRUE(allocate());
    EXPECT_FALSE(ws.release());  // a graph is allocated
    const uint64_t held = ws.bytes(mtl0);
    ASSERT_GT(held, 0u);
    ComputeWorkspace::Measurement fits;
    fits.buffer_sizes = { { mtl0, held } };
    EXPECT_FALSE(ws.release_excess({ { { mtl0, held - 1 } }, false }));  // refused while active
    EXPECT_NE(ws.gallocr, nullptr);
    ASSERT_TRUE(ws.segment_end());
    EXPECT_TRUE(ws.segment_end());  // nothing allocated: true again

    dade_gallocr * allocator = ws.gallocr;
    EXPECT_FALSE(ws.prepare({}));  // empty: false, buffers kept
    EXPECT_EQ(ws.gallocr, allocator);
    EXPECT_TRUE(ws.prepare(fits));
    EXPECT_EQ(ws.gallocr, allocator);  // no larger, same kind: kept
    EXPECT_FALSE(ws.release_excess(fits));
    EXPECT_EQ(ws.gallocr, allocator);
    EXPECT_TRUE(ws.prepare({ { { mtl0, held / 2 }, { mtl1, 0 } }, false }));
    EXPECT_EQ(ws.gallocr, allocator);
    EXPECT_TRUE(ws.prepare({ { { mtl0, held } }, true }));  // other kind
    EXPECT_EQ(ws.gallocr, nullptr);

    ASSERT_TRUE(allocate());
    ASSERT_TRUE(ws.segment_end());
    EXPECT_EQ(ws.bytes(mtl0), held);
    EXPECT_TRUE(ws.prepare({ { { mtl0, held + 1 } }, false }));  // outgrown
    EXPECT_EQ(ws.gallocr, nullptr);
    EXPECT_TRUE(ws.reserved_layout.empty());

    ASSERT_TRUE(allocate());
    ASSERT_TRUE(ws.segment_end());
    // entries of other backends are skipped; the primary holds more than needed
    EXPECT_TRUE(ws.release_excess({ { { mtl1, 0 }, { mtl0, held - 1 } }, false }));
    EXPECT_EQ(ws.gallocr, nullptr);
    EXPECT_TRUE(ws.release());
}

TEST_F(Mtl, SchedulerBufferTypes) {
    for (bool host : { true, false }) {
        cfg(0).has_host_buffer_type = host;
        ComputeWorkspace     ws(mtl0);
        dade_backend_sched * s = ws.make_scheduler(64);
        ASSERT_NE(s, nullptr);
        ASSERT_NE(ws.cpu_backend, nullptr);
        EXPECT_EQ(dade_backend_sched_get_n_backends(s), 2);
        EXPECT_EQ(dade_backend_sched_get_backend(s, 1), ws.cpu_backend);
        dade_backend_buffer_type_t want = host ? dade_backend_dev_host_buffer_type(dade_backend_get_device(mtl0))
                                               : dade_backend_get_default_buffer_type(ws.cpu_backend);
        EXPECT_EQ(dade_backend_sched_get_buffer_type(s, ws.cpu_backend), want) << host;
        dade_backend_sched_free(s);
    }
}

TEST_F(Mtl, ExtraBackendsScheduleTheGraph) {
    ComputeWorkspace ws(mtl0);
    ws.set_extra_backends({ mtl1 });
    PadGraph g;
    ASSERT_TRUE(ws.allocate(g.g.gf, kNoPin));
    ASSERT_NE(ws.sched, nullptr);
    EXPECT_EQ(ws.sched_graph_size, uint64_t(g.g.gf->n_nodes + g.g.gf->n_leafs + 8));
    EXPECT_EQ(ws.gallocr, nullptr);
    EXPECT_GT(ws.bytes(mtl0), 0u);
    ASSERT_TRUE(ws.segment_end());
    dade_backend_sched * s = ws.sched;
    PadGraph             smaller(2);
    ASSERT_TRUE(ws.allocate(smaller.g.gf, kNoPin));
    EXPECT_EQ(ws.sched, s);  // enough slots: kept
    ASSERT_TRUE(ws.segment_end());
    ws.set_extra_backends({ mtl1 });  // the same list: nothing happens
    EXPECT_EQ(ws.sched, s);
    ws.set_extra_backends({});
    EXPECT_EQ(ws.sched, nullptr);
}

TEST_F(Mtl, SynchronisationFailureAtSegmentEnd) {
    struct Case {
        const char *          what;
        std::function<void()> fails;
        const char *          text;
    };
    const Case cases[] = {
        { "std::exception", [] { throw std::runtime_error("device lost"); },
          "MTL0 workspace synchronization failed during segment cleanup: device lost" },
        { "anything else", [] { throw 7; },
          "MTL0 workspace synchronization failed during segment cleanup: unknown exception" },
    };
    for (const Case & c : cases) {
        ComputeWorkspace ws(mtl0);
        PadGraph         g;
        ASSERT_TRUE(ws.allocate(g.g.gf, kNoPin));
        cfg(0).on_synchronize = c.fails;
        dv_test::LogCapture log;
        EXPECT_FALSE(ws.segment_end()) << c.what;
        cfg(0).on_synchronize = nullptr;
        EXPECT_EQ(log.at(DV_LOG_ERROR), (std::vector<std::string>{ c.text })) << c.what;
        EXPECT_TRUE(ws.release()) << c.what;  // inactive afterwards
    }
}

using MtlDeathTest = Mtl;

TEST_F(MtlDeathTest, ActiveWindow) {
    ComputeWorkspace ws(mtl0);
    PadGraph         g;
    ASSERT_TRUE(ws.allocate(g.g.gf, kNoPin));
    ws.set_extra_backends({});  // unchanged list: allowed
    EXPECT_DEATH(ws.allocate(g.g.gf, kNoPin), test_util::assert_re("!active_"));
    EXPECT_DEATH(ws.prepare({ { { mtl0, 1 } }, false }), test_util::assert_re("!active_"));
    EXPECT_DEATH(ws.set_extra_backends({ mtl1 }), test_util::assert_re("!active_"));
    EXPECT_FALSE(ws.release());
    EXPECT_TRUE(ws.segment_end());
}

// The share of the pages of t's buffer the process has in memory.
double resident_share(const dade_tensor * t) {
    const long      page = sysconf(_SC_PAGESIZE);
    const uintptr_t base = uintptr_t(dade_backend_buffer_get_base(t->buffer));
    const uintptr_t end  = base + dade_backend_buffer_get_size(t->buffer);
    const uintptr_t from = base / uintptr_t(page) * uintptr_t(page);
    std::vector<unsigned char> in((end - from + uintptr_t(page) - 1) / uintptr_t(page));
    if (mincore(reinterpret_cast<void *>(from), end - from, in.data()) != 0) {
        return -1.0;
    }
    size_t n = 0;
    for (unsigned char c : in) {
        n += c & 1;
    }
    return double(n) / double(in.size());
}

TEST(CpuWorkspace, ANewHostBufferIsFaultedInBeforeTheGraphRuns) {
    // Fresh anonymous memory holds no pages until written: every page of
    // the buffer in memory before the graph has run shows the workspace
    // faulted it in, and a released workspace's next buffer is new again.
    CpuBackend       cpu;
    ComputeWorkspace ws(cpu);
    for (int round = 0; round < 2; ++round) {
        Graph         g;
        dade_tensor * x = g.input("x", 1 << 20, 4);  // 16 MiB
        dade_tensor * r = dade_gelu(g.ctx, dade_scale(g.ctx, x, 2.0f));
        g.expand(r);
        ASSERT_TRUE(ws.prepare({ { { cpu, 0 } }, false }));
        ASSERT_TRUE(ws.allocate(g.gf, kNoPin)) << round;
        ASSERT_NE(r->buffer, nullptr);
        EXPECT_GE(dade_backend_buffer_get_size(r->buffer), size_t(16) << 20);
        EXPECT_EQ(resident_share(r), 1.0) << round;
        EXPECT_TRUE(ws.segment_end());
        EXPECT_TRUE(ws.release());
    }
}

} // namespace test_compute_workspace
