// CPU fallback of the compute workspace, in a process of its own (the set
// of warned backend/operator pairs lives as long as the process): the
// switch is off at start; with it on, a GPU graph with nodes the device
// declines runs through the scheduler with those nodes on the CPU, its
// values equal to the same graph run on the CPU alone, and each
// backend/operator pair is warned about once however many graphs hold it.
#include <gtest/gtest.h>

#include "graph_test_util.h"

#include "core/compute_workspace.h"

#include "fake_gpu.h"

namespace test_workspace_fallback {

using namespace dv;
using graph_test::CpuBackend;
using graph_test::Graph;

const ComputeWorkspace::Pin kNoPin = [](dade_backend_sched *, dade_cgraph *) {};

// x [16, 3] → p1 = pad(2x) → g = gelu(p1) → p2 = pad(g): two PAD nodes.
struct Graph2Pads {
    Graph         g;
    dade_tensor * x = g.input("x", 16, 3);
    dade_tensor * r;
    Graph2Pads() {
        dade_tensor * p1 = dade_pad(g.ctx, dade_scale(g.ctx, x, 2.0f), 1, 0, 0, 0);
        dade_set_name(p1, "p1");
        dade_tensor * gl = dade_gelu(g.ctx, p1);
        dade_set_name(gl, "gl");
        r = dade_pad(g.ctx, gl, 0, 1, 0, 0);
        dade_set_name(r, "p2");
        g.expand(r);
    }
    void set_input() {
        std::vector<float> v(48);
        for (size_t i = 0; i < v.size(); ++i) {
            v[i] = 0.1f * float(i) - 2.0f;
        }
        dade_backend_tensor_set(x, v.data(), 0, dade_nbytes(x));
    }
    std::vector<float> result() const {
        std::vector<float> out(size_t(dade_nelements(r)));
        dade_backend_tensor_get(r, out.data(), 0, dade_nbytes(r));
        return out;
    }
};

TEST(WorkspaceFallback, OffAtStartThenOneWarningPerPair) {
    EXPECT_FALSE(cpu_fallback_allowed());
    fake_device::mtl();
    fake_device::reset_mtl();
    fake_device::mtl_device(0)->cfg.denied_ops = { "PAD", "GELU" };
    fake_device::mtl_device(1)->cfg.denied_ops = { "PAD" };
    dade_backend_t mtl0 = dade_backend_dev_init(dade_backend_reg_dev_get(fake_device::mtl(), 0), nullptr);
    dade_backend_t mtl1 = dade_backend_dev_init(dade_backend_reg_dev_get(fake_device::mtl(), 1), nullptr);

    // the CPU-only run the fallback must reproduce
    CpuBackend            cpu;
    Graph2Pads            ref;
    dade_backend_buffer_t ref_buf = dade_backend_alloc_ctx_tensors(ref.g.ctx, cpu);
    ref.set_input();
    ASSERT_EQ(dade_backend_graph_compute(cpu, ref.g.gf), DADE_STATUS_SUCCESS);

    set_cpu_fallback_allowed(true);
    EXPECT_TRUE(cpu_fallback_allowed());
    dv_test::LogCapture log;
    {
        ComputeWorkspace ws(mtl0);
        for (int round = 0; round < 3; ++round) {  // three graphs of two PAD nodes each
            Graph2Pads g;
            EXPECT_FALSE(ws.refuses_graph(g.g.gf));
            const auto m = ws.measure(g.g.gf, 0, nullptr, kNoPin);
            EXPECT_TRUE(m.uses_scheduler);
            ASSERT_EQ(m.buffer_sizes.size(), 1u);
            EXPECT_EQ(m.buffer_sizes[0].backend, mtl0);
            ASSERT_TRUE(ws.prepare(m));
            ASSERT_TRUE(ws.allocate(g.g.gf, kNoPin));
            ASSERT_NE(ws.sched, nullptr);
            g.set_input();
            ASSERT_EQ(dade_backend_sched_graph_compute(ws.sched, g.g.gf), DADE_STATUS_SUCCESS);
            ASSERT_TRUE(ws.segment_end());
            EXPECT_EQ(g.result(), ref.result()) << round;
        }
        EXPECT_GT(fake_device::mtl_device(0)->n_computes, 0);  // the scale ran on the device
    }
    EXPECT_EQ(log.at(DV_LOG_WARN), (std::vector<std::string>{ "MTL0 cannot run PAD; running it on the CPU (f32, node 'p1')",
                                                          "MTL0 cannot run GELU; running it on the CPU (f32, node 'gl')" }));

    // another backend is another pair
    ComputeWorkspace ws1(mtl1);
    Graph2Pads       g;
    EXPECT_TRUE(ws1.needs_scheduler(g.g.gf));
    EXPECT_TRUE(ws1.needs_scheduler(g.g.gf));
    ASSERT_EQ(log.at(DV_LOG_WARN).size(), 3u);
    EXPECT_EQ(log.at(DV_LOG_WARN)[2], "MTL1 cannot run PAD; running it on the CPU (f32, node 'p1')");

    set_cpu_fallback_allowed(false);
    EXPECT_TRUE(ws1.refuses_graph(g.g.gf));
    dade_backend_buffer_free(ref_buf);
    dade_backend_free(mtl0);
    dade_backend_free(mtl1);
}

} // namespace test_workspace_fallback
