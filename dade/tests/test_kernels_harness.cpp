// The kernel test harness itself and the shared frame: the work buffer is
// the plan's and overruns are caught, every run starts from the same state,
// unwritten elements show, barriers work across the harness's threads, the
// divisions and per-thread slices are those the kernels rely on.

#include "kernel_harness.h"

namespace test_kernels_harness {

namespace {

// Writes one float past the end of its planned work buffer (on thread 0).
void overrunning_kernel(const struct dade_compute_params * params, struct dade_tensor * dst) {
    if (params->ith == 0 && params->wdata != nullptr) {
        float v = 1.0f;
        memcpy((char *) params->wdata + params->wsize, &v, sizeof(v));
    }
    (void) dst;
}

// Writes nothing.
void idle_kernel(const struct dade_compute_params *, struct dade_tensor *) {}

TEST(KernelHarness, WorkBufferIsThePlansAndOverrunsAreCaught) {
    kh::runner    r;
    dade_tensor * x = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 100, 4);
    dade_tensor * pos = dade_new_tensor_1d(r.ctx, DADE_TYPE_I32, 1);
    memset(pos->data, 0, 4);
    dade_tensor * out = dade_rope(r.ctx, dade_reshape_3d(r.ctx, x, 100, 4, 1), pos, 100, 0);

    const kh::run_info ok = r.compute(out, 3);
    EXPECT_TRUE(ok.canary_ok);
    dade_cplan plan = dade_graph_plan(r.graph(), 3, nullptr);
    EXPECT_EQ(ok.planned, plan.work_size);
    EXPECT_EQ(ok.given, plan.work_size);
    EXPECT_EQ(ok.planned, 3 * 4 * 100 + 64 * 3u) << "ROPE reserves a row of ne0 floats per thread";

    kh::set_kernel(DADE_OP_ROPE, overrunning_kernel);
    const kh::run_info bad = r.compute(out, 3);
    kh::set_kernel(DADE_OP_ROPE, dade_compute_forward_rope);
    EXPECT_FALSE(bad.canary_ok);
}

TEST(KernelHarness, EveryRunStartsFromTheSameStateAndUnwrittenElementsShow) {
    kh::runner    r;
    dade_tensor * x = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 16);
    kh::fill(x, [](int64_t k) { return (float) k; });
    // in place: each run would double the data again without the restore
    dade_tensor * out = dade_scale_inplace(r.ctx, x, 2.0f);
    r.compute_all(out);
    for (int64_t k = 0; k < 16; ++k) {
        EXPECT_EQ(kh::get(x, k), 2.0f * (float) k);
    }

    kh::runner    r2;
    dade_tensor * y  = dade_new_tensor_1d(r2.ctx, DADE_TYPE_F32, 4);
    dade_tensor * o2 = dade_scale(r2.ctx, y, 2.0f);
    kh::set_kernel(DADE_OP_SCALE, idle_kernel);
    r2.compute(o2, 2);
    kh::set_kernel(DADE_OP_SCALE, dade_compute_forward_scale);
    EXPECT_TRUE(std::isnan(kh::get(o2, 0))) << "results start as NaN bytes";
}

// ACC synchronises its threads at the pool barrier: it must run on the
// harness's threads at every count.
TEST(KernelHarness, KernelsMeetAtThePoolBarrier) {
    kh::runner    r;
    dade_tensor * a = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 64, 64);
    dade_tensor * b = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 8, 64);
    kh::fill_uniform(a, 1);
    kh::fill_uniform(b, 2);
    dade_tensor * out = dade_acc(r.ctx, a, b, a->nb[1], a->nb[2], a->nb[3], 16);
    r.compute_all(out);
    EXPECT_EQ(kh::get(out, 4, 10), kh::get(a, 4, 10) + kh::get(b, 0, 10));
    EXPECT_EQ(kh::get(out, 63, 63), kh::get(a, 63, 63));
}

// A graph the executor dispatches itself gives the same bits through
// dade_graph_compute and through the harness's loop.
TEST(KernelHarness, ThroughTheExecutor) {
    kh::runner    r;
    dade_tensor * a = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 33, 7);
    dade_tensor * b = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 33, 1);
    kh::fill_uniform(a, 3);
    kh::fill_uniform(b, 4);
    dade_tensor * out = dade_mul(r.ctx, dade_sub(r.ctx, a, b), b);
    const std::vector<uint8_t> direct = r.compute_all(out);
    ASSERT_TRUE(kh::executor_has_kernels(r.graph()));
    kh::run_opts o;
    o.through_graph = true;
    for (int n : { 1, 3, 8 }) {
        r.compute(out, n, o);
        EXPECT_TRUE(kh::bytes(out) == direct) << n << " threads";
    }
}

TEST(KernelFrame, BlockDivision) {
    // ten items on four threads: 3, 3, 3, 1
    const int64_t want[4][2] = { { 0, 3 }, { 3, 6 }, { 6, 9 }, { 9, 10 } };
    for (int ith = 0; ith < 4; ++ith) {
        int64_t a, b;
        dade_ops_block_range(10, ith, 4, &a, &b);
        EXPECT_EQ(a, want[ith][0]);
        EXPECT_EQ(b, want[ith][1]);
    }
    // more threads than items: the threads past the last block get nothing
    int64_t a, b;
    dade_ops_block_range(3, 7, 8, &a, &b);
    EXPECT_GE(a, b);
    int64_t i1, i2, i3;
    dade_ops_row_index(2 * 15 + 2 * 5 + 3, 5, 3, &i1, &i2, &i3); // extents ne1 5, ne2 3
    EXPECT_EQ(i1, 3);
    EXPECT_EQ(i2, 2);
    EXPECT_EQ(i3, 2);
}

TEST(KernelFrame, ThreadSlices) {
    std::vector<float>         buf(4 * (100 + 16));
    struct dade_compute_params p = { 2, 4, buf.size() * 4, buf.data(), nullptr, false };
    float                      fallback[DADE_OPS_FALLBACK_FLOATS];
    int64_t                    cap = 0;
    // the plan's reservation: row slices a cache line apart
    EXPECT_EQ(dade_ops_thread_slice(&p, 100, 1, fallback, DADE_OPS_FALLBACK_FLOATS, &cap), buf.data() + 2 * 116);
    EXPECT_EQ(cap, 100);
    // a longer row than reserved: whole units of what fits
    EXPECT_EQ(dade_ops_thread_slice(&p, 400, 32, fallback, DADE_OPS_FALLBACK_FLOATS, &cap), buf.data() + 2 * (96 + 16));
    EXPECT_EQ(cap, 96);
    // nothing reserved: the fallback
    p.wsize = 0;
    p.wdata = nullptr;
    EXPECT_EQ(dade_ops_thread_slice(&p, 400, 256, fallback, DADE_OPS_FALLBACK_FLOATS, &cap), fallback);
    EXPECT_EQ(cap, 1024);
}

} // namespace

}  // namespace test_kernels_harness
