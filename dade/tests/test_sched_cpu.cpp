// Scheduler end to end with the CPU backend object: a small perceptron on
// the CPU alone and on a queued accelerator in front of the CPU.

#include "sched_fake_backend.h"

namespace test_sched_cpu {

using namespace sched_test;

namespace {

struct CpuBackend {
    dade_backend_t backend;
    CpuBackend() {
        backend = dade_backend_cpu_init();
        dade_backend_cpu_set_n_threads(backend, 2);
    }
    ~CpuBackend() { dade_backend_free(backend); }
    CpuBackend(const CpuBackend &) = delete;
    CpuBackend & operator=(const CpuBackend &) = delete;
};

void expect_near_all(const std::vector<float> & got, const std::vector<float> & want, float tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_NEAR(got[i], want[i], tol) << "element " << i;
    }
}

// Evaluates the perceptron for inputs seeded 20, 21, ... and returns all
// outputs, each checked against plain loops.
std::vector<std::vector<float>> evaluate(Mlp & mlp, dade_backend_sched_t s, int n_evals) {
    std::vector<std::vector<float>> outs;
    for (int k = 0; k < n_evals; k++) {
        dade_backend_sched_reset(s);
        EXPECT_TRUE(dade_backend_sched_alloc_graph(s, mlp.g));
        const std::vector<float> xv = Mlp::values(Mlp::n_in * Mlp::batch, 20 + k);
        set_f32(mlp.x, xv);
        EXPECT_EQ(dade_backend_sched_graph_compute(s, mlp.g), DADE_STATUS_SUCCESS);
        outs.push_back(get_f32(mlp.y));
        expect_near_all(outs.back(), mlp.reference(xv), 1e-5f);
    }
    return outs;
}

TEST(SchedCpu, PerceptronSameOnCpuAloneAndWithAccelerator) {
    trace().clear();
    CpuBackend cpu;
    std::vector<std::vector<float>> cpu_only;
    {
        Mlp mlp(dade_backend_cpu_buffer_type());
        dade_backend_sched_t s = dade_backend_sched_new(&cpu.backend, nullptr, 1, 256, false, false);
        cpu_only = evaluate(mlp, s, 3);
        EXPECT_EQ(dade_backend_sched_get_n_splits(s), 1);
        dade_backend_sched_free(s);
    }
    for (bool parallel : { false, true }) {
        FakeAccel acc("ACC0");
        acc.ops.erase(DADE_OP_UNARY);
        Mlp mlp(acc.get_buft());
        dade_backend_t backends[2] = { acc.get(), cpu.backend };
        dade_backend_sched_t s = dade_backend_sched_new(backends, nullptr, 2, 256, parallel, false);
        const auto mixed = evaluate(mlp, s, 3);
        EXPECT_EQ(dade_backend_sched_get_n_splits(s), 4);
        EXPECT_EQ(acc.n_compute, 2 * 3);
        EXPECT_EQ(mixed, cpu_only) << "parallel " << parallel;
        dade_backend_sched_free(s);
    }
}

// The CPU backend's own abort callback stops its split: the scheduler
// reports it and runs nothing after it.
TEST(SchedCpu, CpuAbortIsReported) {
    trace().clear();
    CpuBackend cpu;
    FakeAccel acc("ACC0");
    acc.ops.erase(DADE_OP_UNARY);
    Mlp mlp(acc.get_buft());
    dade_backend_t backends[2] = { acc.get(), cpu.backend };
    dade_backend_sched_t s = dade_backend_sched_new(backends, nullptr, 2, 256, false, false);
    dade_backend_cpu_set_abort_callback(cpu.backend, [](void *) { return true; }, nullptr);
    ASSERT_TRUE(dade_backend_sched_alloc_graph(s, mlp.g));
    set_f32(mlp.x, Mlp::values(Mlp::n_in * Mlp::batch, 1));
    EXPECT_EQ(dade_backend_sched_graph_compute_async(s, mlp.g), DADE_STATUS_ABORTED);
    EXPECT_EQ(acc.n_compute, 1);  // the accelerator's second split never started
    EXPECT_EQ(acc.queue.pending(), 0u);
    dade_backend_sched_free(s);
}

TEST(SchedCpu, EvalCallbackStopIsReported) {
    trace().clear();
    CpuBackend cpu;
    FakeAccel acc("ACC0");
    acc.ops.erase(DADE_OP_UNARY);
    Mlp mlp(acc.get_buft());
    dade_backend_t backends[2] = { acc.get(), cpu.backend };
    dade_backend_sched_t s = dade_backend_sched_new(backends, nullptr, 2, 256, false, false);
    // watch h (the CPU's relu) and stop there
    auto stop_at_h = [](dade_tensor * t, bool ask, void *) { return ask ? std::string(t->name) == "h" : false; };
    dade_backend_sched_set_eval_callback(s, stop_at_h, nullptr);
    ASSERT_TRUE(dade_backend_sched_alloc_graph(s, mlp.g));
    set_f32(mlp.x, Mlp::values(Mlp::n_in * Mlp::batch, 1));
    EXPECT_EQ(dade_backend_sched_graph_compute(s, mlp.g), DADE_STATUS_ABORTED);
    EXPECT_EQ(acc.n_compute, 1);
    dade_backend_sched_free(s);
}

}  // namespace

}  // namespace test_sched_cpu
