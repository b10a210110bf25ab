// Scheduler: computing the splits over a queued accelerator and a CPU-type
// backend: numbers, ordering between the backends, input copies, the copy
// and evaluation callbacks, early downloads and failures.

#include "sched_fake_backend.h"

namespace test_sched_compute {

using namespace sched_test;

namespace {

const bool death_configured = configure_death_tests();

void expect_near_all(const std::vector<float> & got, const std::vector<float> & want, float tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_NEAR(got[i], want[i], tol) << "element " << i;
    }
}

// Runs the perceptron n_evals times with different inputs through one
// scheduler, checking each result; returns the last one.
std::vector<float> run_mlp(Rig & rig, bool with_acc, bool parallel, int n_evals, bool realloc_each) {
    rig.acc.ops.erase(DADE_OP_UNARY);
    Mlp mlp(with_acc ? rig.acc.get_buft() : dade_backend_cpu_buffer_type());
    dade_backend_sched_t s;
    if (with_acc) {
        s = rig.make(parallel);
    } else {
        dade_backend_t cpu = rig.cpu.get();
        s = rig.sched = dade_backend_sched_new(&cpu, nullptr, 1, 256, parallel, false);
    }
    std::vector<float> out;
    for (int k = 0; k < n_evals; k++) {
        if (k == 0 || realloc_each) {
            dade_backend_sched_reset(s);
            EXPECT_TRUE(dade_backend_sched_alloc_graph(s, mlp.g));
        }
        std::vector<float> xv = Mlp::values(Mlp::n_in * Mlp::batch, 10 + k);
        set_f32(mlp.x, xv);
        EXPECT_EQ(dade_backend_sched_graph_compute(s, mlp.g), DADE_STATUS_SUCCESS);
        out = get_f32(mlp.y);
        expect_near_all(out, mlp.reference(xv), 1e-5f);
    }
    if (with_acc) {
        EXPECT_EQ(split_layout(s), "ACC0[0..2) CPU[2..3) ACC0[3..4) CPU[4..6)");
        EXPECT_EQ(rig.acc.queue.pending(), 0u);
    }
    return out;
}

TEST(SchedCompute, PerceptronSameOnCpuAloneAndWithAccelerator) {
    std::vector<float> cpu_only;
    {
        Rig rig;
        cpu_only = run_mlp(rig, false, false, 1, false);
    }
    for (bool parallel : { false, true }) {
        Rig rig;
        std::vector<float> mixed = run_mlp(rig, true, parallel, 1, false);
        EXPECT_EQ(mixed, cpu_only) << "parallel " << parallel;
        // the accelerator ran two splits
        EXPECT_EQ(rig.acc.n_compute, 2);
        EXPECT_EQ(rig.cpu.n_compute, 2);
    }
}

TEST(SchedCompute, RepeatedEvaluations) {
    for (bool parallel : { false, true }) {
        for (bool realloc_each : { false, true }) {
            Rig rig;
            run_mlp(rig, true, parallel, 6, realloc_each);
        }
    }
}

TEST(SchedCompute, ParallelModeRecordsAnEventAfterEverySplit) {
    Rig rig;
    run_mlp(rig, true, true, 1, false);
    const auto & t = trace();
    int computes = 0;
    for (size_t i = 0; i < t.size(); i++) {
        if (t[i].rfind("ACC0:graph_compute", 0) == 0) {
            computes++;
            ASSERT_LT(i + 1, t.size());
            EXPECT_EQ(t[i + 1], "ACC0:event_record");
        }
    }
    EXPECT_EQ(computes, 2);
}

TEST(SchedCompute, ComputeAllocatesWhenNeededAndReusesAnAllocation) {
    Rig rig;
    rig.acc.ops.erase(DADE_OP_UNARY);
    Mlp mlp(rig.acc.get_buft());
    dade_backend_sched_t s = rig.make();
    std::vector<float> xv = Mlp::values(Mlp::n_in * Mlp::batch, 5);

    // only split: compute resets and allocates
    dade_backend_sched_split_graph(s, mlp.g);
    EXPECT_FALSE(s->is_reset);
    EXPECT_FALSE(s->is_alloc);
    EXPECT_EQ(dade_backend_sched_graph_compute(s, mlp.g), DADE_STATUS_SUCCESS);
    EXPECT_TRUE(s->is_alloc);
    set_f32(mlp.x, xv);
    const uint64_t uid = mlp.g->uid;
    EXPECT_EQ(dade_backend_sched_graph_compute(s, mlp.g), DADE_STATUS_SUCCESS);
    EXPECT_EQ(mlp.g->uid, uid);  // not split again
    expect_near_all(get_f32(mlp.y), mlp.reference(xv), 1e-5f);
}

// Splitting an allocated graph again re-creates its copies: the old
// allocation does not place them, so computing must allocate first.
TEST(SchedCompute, SplitAgainAfterAllocationComputesCorrectly) {
    Rig rig;
    rig.acc.ops.erase(DADE_OP_UNARY);
    Mlp mlp(rig.acc.get_buft());
    dade_backend_sched_t s = rig.make();
    ASSERT_TRUE(dade_backend_sched_alloc_graph(s, mlp.g));
    std::vector<float> xv = Mlp::values(Mlp::n_in * Mlp::batch, 6);
    set_f32(mlp.x, xv);
    ASSERT_EQ(dade_backend_sched_graph_compute(s, mlp.g), DADE_STATUS_SUCCESS);

    dade_backend_sched_split_graph(s, mlp.g);  // no reset
    EXPECT_FALSE(s->is_alloc);
    ASSERT_EQ(dade_backend_sched_graph_compute(s, mlp.g), DADE_STATUS_SUCCESS);
    set_f32(mlp.x, xv);
    ASSERT_EQ(dade_backend_sched_graph_compute(s, mlp.g), DADE_STATUS_SUCCESS);
    expect_near_all(get_f32(mlp.y), mlp.reference(xv), 1e-5f);
}

// Splits on different backends where the second has nothing to copy: the
// host waits for the first backend before queuing the second.
TEST(SchedCompute, HandOverWaitWithoutInputs) {
    for (bool parallel : { false, true }) {
        Rig rig;
        Ctx actx;
        dade_tensor * wa = named(dade_new_tensor_1d(actx, DADE_TYPE_F32, 4), "wa");
        Weights wba(actx, rig.acc.get_buft());
        Ctx cctx;
        dade_tensor * wc = named(dade_new_tensor_1d(cctx, DADE_TYPE_F32, 4), "wc");
        Weights wbc(cctx, dade_backend_cpu_buffer_type());
        set_f32(wa, { 1, 2, 3, 4 });
        set_f32(wc, { 5, 6, 7, 8 });
        Ctx ctx;
        dade_tensor * a = named(dade_add(ctx, wa, wa), "a");
        dade_tensor * c = named(dade_add(ctx, wc, wc), "c");
        dade_set_output(a);
        dade_cgraph * g = new_graph(ctx);
        dade_build_forward_expand(g, a);
        dade_build_forward_expand(g, c);
        dade_backend_sched_t s = rig.make(parallel);
        ASSERT_TRUE(dade_backend_sched_alloc_graph(s, g));
        ASSERT_EQ(split_layout(s), "ACC0[0..1) CPU[1..2)");
        trace().clear();
        ASSERT_EQ(dade_backend_sched_graph_compute_async(s, g), DADE_STATUS_SUCCESS);
        const int compute_a = trace_find("ACC0:graph_compute a");
        const int wait = trace_find(parallel ? "ACC0:event_synchronize" : "ACC0:synchronize", compute_a);
        const int compute_c = trace_find("CPU:graph_compute c");
        ASSERT_GE(compute_a, 0);
        ASSERT_GE(wait, 0);
        EXPECT_LT(wait, compute_c);
        EXPECT_EQ(rig.acc.queue.pending(), 0u);
        dade_backend_sched_synchronize(s);
        EXPECT_EQ(get_f32(a), std::vector<float>({ 2, 4, 6, 8 }));
        EXPECT_EQ(get_f32(c), std::vector<float>({ 10, 12, 14, 16 }));
    }
}

// A split that reads another backend's result in place (a queued backend
// computing in the CPU's buffer type) waits for it even when it also has
// inputs to copy from elsewhere.
TEST(SchedCompute, InPlaceReadsWaitForTheirProducer) {
    Rig rig;
    FakeAccel shared("ACC1");
    shared.extra_bufts.insert(dade_backend_cpu_buffer_type());
    Ctx actx;
    dade_tensor * w0 = named(dade_new_tensor_1d(actx, DADE_TYPE_F32, 4), "w0");
    Weights wb0(actx, rig.acc.get_buft());
    Ctx cctx;
    dade_tensor * w1 = named(dade_new_tensor_1d(cctx, DADE_TYPE_F32, 4), "w1");
    Weights wb1(cctx, dade_backend_cpu_buffer_type());
    set_f32(w0, { 1, 2, 3, 4 });
    set_f32(w1, { 10, 20, 30, 40 });

    Ctx ctx;
    dade_tensor * a0 = named(dade_add(ctx, w0, w0), "a0");
    dade_tensor * a1 = named(dade_add(ctx, w1, w1), "a1");
    dade_tensor * f  = named(dade_add(ctx, a0, a1), "f");
    dade_set_output(f);
    dade_cgraph * g = new_graph(ctx);
    dade_build_forward_expand(g, f);

    dade_backend_t backends[3] = { rig.acc.get(), shared.get(), rig.cpu.get() };
    dade_backend_buffer_type_t bufts[3] = { rig.acc.get_buft(), dade_backend_cpu_buffer_type(),
                                            dade_backend_cpu_buffer_type() };
    dade_backend_sched_t s = dade_backend_sched_new(backends, bufts, 3, 64, false, false);
    dade_backend_sched_set_tensor_backend(s, a1, shared.get());
    dade_backend_sched_set_tensor_backend(s, f, rig.cpu.get());
    ASSERT_TRUE(dade_backend_sched_alloc_graph(s, g));
    ASSERT_EQ(split_layout(s), "ACC0[0..1) ACC1[1..2) CPU[2..3)");
    EXPECT_EQ(input_names(s, 2), "a0");  // a1 is read in place
    trace().clear();
    ASSERT_EQ(dade_backend_sched_graph_compute_async(s, g), DADE_STATUS_SUCCESS);
    EXPECT_LT(trace_find("ACC1:synchronize"), trace_find("CPU:graph_compute f"));
    EXPECT_EQ(get_f32(f), std::vector<float>({ 22, 44, 66, 88 }));
    dade_backend_sched_free(s);
}

// x (user input on the CPU) and h (computed on the CPU) both cross to the
// accelerator, which offers queued copies.
struct CrossGraph {
    Ctx wctx;
    Ctx ctx;
    dade_tensor * w;
    dade_tensor * x;
    dade_tensor * h;
    dade_tensor * o;
    dade_cgraph * g;
    std::unique_ptr<Weights> wb;

    explicit CrossGraph(FakeAccel & acc) {
        w = named(dade_new_tensor_1d(wctx, DADE_TYPE_F32, 4), "w");
        wb = std::make_unique<Weights>(wctx, acc.get_buft());
        set_f32(w, { 1, 1, 1, 1 });
        x = named(dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4), "x");
        dade_set_input(x);
        h = named(dade_sqr(ctx, x), "h");        // CPU only
        o = named(dade_add(ctx, h, dade_add(ctx, x, w)), "o");
        dade_set_output(o);
        g = new_graph(ctx);
        dade_build_forward_expand(g, o);
    }
};

TEST(SchedCompute, UserInputsAreCopiedSynchronously) {
    Rig rig;
    rig.acc.async_cpy = true;
    rig.acc.rebuild();
    CrossGraph cg(rig.acc);
    dade_backend_sched_t s = rig.make();
    ASSERT_TRUE(dade_backend_sched_alloc_graph(s, cg.g));
    ASSERT_EQ(dade_backend_sched_get_n_splits(s), 2);
    set_f32(cg.x, { 1, 2, 3, 4 });
    trace().clear();
    ASSERT_EQ(dade_backend_sched_graph_compute(s, cg.g), DADE_STATUS_SUCCESS);
    EXPECT_GE(trace_find("ACC0:set_tensor ACC0#x#0"), 0);
    EXPECT_EQ(trace_with("ACC0:cpy_tensor_async x->").size(), 0u);
    // the computed tensor takes the queued copy
    EXPECT_GE(trace_find("ACC0:cpy_tensor_async h->ACC0#h#0"), 0);
    EXPECT_EQ(get_f32(cg.o), std::vector<float>({ 3, 7, 13, 21 }));
}

TEST(SchedCompute, BlockingCopyWaitsForTheProducer) {
    Rig rig;
    rig.acc.ops.erase(DADE_OP_UNARY);
    Mlp mlp(rig.acc.get_buft());
    dade_backend_sched_t s = rig.make();
    ASSERT_TRUE(dade_backend_sched_alloc_graph(s, mlp.g));
    set_f32(mlp.x, Mlp::values(Mlp::n_in * Mlp::batch, 3));
    trace().clear();
    ASSERT_EQ(dade_backend_sched_graph_compute(s, mlp.g), DADE_STATUS_SUCCESS);
    // a1 leaves the accelerator only after the accelerator ran its split
    const int compute = trace_find("ACC0:graph_compute mm1,a1");
    const int sync    = trace_find("ACC0:synchronize", compute);
    const int read    = trace_find("ACC0:get_tensor a1");
    ASSERT_GE(compute, 0);
    ASSERT_GE(sync, 0);
    EXPECT_LT(sync, read);
}

// The copy callback is offered host weights read by the accelerator.
struct HostWeightGraph {
    Ctx wctx;
    Ctx ctx;
    dade_tensor * w;
    dade_tensor * x;
    dade_tensor * m;
    dade_cgraph * g;
    std::unique_ptr<Weights> wb;

    HostWeightGraph() {
        w = named(dade_new_tensor_2d(wctx, DADE_TYPE_F32, 2, 2), "w");
        wb = std::make_unique<Weights>(wctx, dade_backend_cpu_buffer_type());
        set_f32(w, { 1, 2, 3, 4 });
        x = named(dade_new_tensor_2d(ctx, DADE_TYPE_F32, 2, 1), "x");
        dade_set_input(x);
        m = named(dade_mul_mat(ctx, w, x), "m");
        dade_set_output(m);
        g = new_graph(ctx);
        dade_build_forward_expand(g, m);
    }
};

struct CopyCallbackLog {
    bool answer = true;
    std::vector<std::string> seen;
    static bool cb(dade_backend_t backend, const dade_tensor * input, dade_tensor * input_copy, dade_cgraph * graph,
                   void * ud) {
        auto * self = static_cast<CopyCallbackLog *>(ud);
        self->seen.push_back(std::string(dade_backend_name(backend)) + " " + input->name + "->" + input_copy->name +
                             " " + node_names(graph));
        if (self->answer) {
            // fills the copy itself: with values of its own choosing
            const float v[4] = { 10, 20, 30, 40 };
            dade_backend_tensor_set(input_copy, v, 0, sizeof(v));
        }
        return self->answer;
    }
};

TEST(SchedCompute, CopyCallbackTakesOverHostWeights) {
    for (bool answer : { true, false }) {
        for (bool async_cpy : { false, true }) {
            Rig rig;
            rig.acc.offload = true;
            rig.acc.async_cpy = async_cpy;
            rig.acc.rebuild();
            HostWeightGraph hw;
            dade_backend_sched_t s = rig.make(false, 256, true);
            CopyCallbackLog log;
            log.answer = answer;
            dade_backend_sched_set_copy_callback(s, CopyCallbackLog::cb, &log);
            ASSERT_TRUE(dade_backend_sched_alloc_graph(s, hw.g));
            ASSERT_EQ(split_layout(s), "ACC0[0..1)");
            set_f32(hw.x, { 1, 1 });
            trace().clear();
            ASSERT_EQ(dade_backend_sched_graph_compute(s, hw.g), DADE_STATUS_SUCCESS);
            // offered the weight only, not the user input
            ASSERT_EQ(log.seen.size(), 1u);
            EXPECT_EQ(log.seen[0], "ACC0 w->ACC0#w#0 m");
            if (answer) {
                EXPECT_EQ(trace_with("ACC0:cpy_tensor_async w").size(), 0u);
                EXPECT_EQ(get_f32(hw.m), std::vector<float>({ 30, 70 }));
            } else {
                EXPECT_EQ(trace_with("ACC0:cpy_tensor_async w").size(), async_cpy ? 1u : 0u);
                EXPECT_EQ(get_f32(hw.m), std::vector<float>({ 3, 7 }));
            }
        }
    }
}

// Split 0 (accelerator) produces t0..t30, split 1 (CPU) and split 2
// (accelerator, producing v) run between, split 3 (CPU) reads v and all of
// them: during split 2 the accelerator downloads t0..t29 ahead of time; v
// (written by split 2 itself) and t30 (the 31st candidate) are copied
// normally.
TEST(SchedCompute, PrefetchesAtMostThirtyInputs) {
    for (bool with_events : { true, false }) {
        Rig rig;
        rig.acc.with_events = with_events;
        rig.acc.ops.erase(DADE_OP_UNARY);
        rig.acc.async_get = true;
        rig.acc.rebuild();
        Ctx wctx;
        dade_tensor * w  = named(dade_new_tensor_1d(wctx, DADE_TYPE_F32, 4), "w");
        dade_tensor * w2 = named(dade_new_tensor_1d(wctx, DADE_TYPE_F32, 4), "w2");
        Weights wb(wctx, rig.acc.get_buft());
        set_f32(w, { 1, -1, 2, -2 });
        set_f32(w2, { 0.5f, 0.5f, 0.5f, 0.5f });

        Ctx ctx;
        dade_cgraph * g = new_graph(ctx, 512);
        std::vector<dade_tensor *> t;
        t.push_back(named(dade_add(ctx, w, w), "t0"));
        for (int i = 1; i < 31; i++) {
            t.push_back(dade_format_name(dade_add(ctx, t.back(), w), "t%d", i));
        }
        dade_build_forward_expand(g, t.back());
        dade_tensor * x = named(dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4), "x");
        dade_set_input(x);
        dade_tensor * u = named(dade_relu(ctx, x), "u");
        dade_set_output(u);
        dade_build_forward_expand(g, u);
        dade_tensor * v = named(dade_add(ctx, w2, w2), "v");
        dade_build_forward_expand(g, v);
        // v is the first input of the last split
        dade_tensor * sv = named(dade_relu(ctx, v), "sv");
        dade_set_output(sv);
        dade_build_forward_expand(g, sv);
        std::vector<dade_tensor *> outs;
        for (int i = 0; i < 31; i++) {
            outs.push_back(dade_format_name(dade_relu(ctx, t[i]), "s%d", i));
            dade_set_output(outs.back());
            dade_build_forward_expand(g, outs.back());
        }

        dade_backend_sched_t s = rig.make(false, 512);
        ASSERT_TRUE(dade_backend_sched_alloc_graph(s, g));
        ASSERT_EQ(dade_backend_sched_get_n_splits(s), 4);
        EXPECT_EQ(s->splits[3].n_inputs, 32);
        set_f32(x, { -1, 1, -1, 1 });
        trace().clear();
        ASSERT_EQ(dade_backend_sched_graph_compute(s, g), DADE_STATUS_SUCCESS);

        const auto downloads = trace_with("ACC0:get_tensor_async ");
        if (with_events) {
            ASSERT_EQ(downloads.size(), 30u);
            for (int i = 0; i < 30; i++) {
                EXPECT_EQ(downloads[i], "ACC0:get_tensor_async t" + std::to_string(i));
            }
            // queued before the split that runs on the same backend
            EXPECT_LT(trace_find("ACC0:get_tensor_async t0"), trace_find("ACC0:graph_compute v"));
            EXPECT_EQ(trace_find("ACC0:get_tensor t0"), -1);
        } else {
            // without an event to wait on, nothing is downloaded early
            EXPECT_EQ(downloads.size(), 0u);
            EXPECT_GE(trace_find("ACC0:get_tensor t0"), 0);
        }
        EXPECT_GE(trace_find("ACC0:get_tensor t30"), 0);
        EXPECT_GE(trace_find("ACC0:get_tensor v"), 0);

        // t_i = 2w + i w
        for (int i = 0; i < 31; i++) {
            const std::vector<float> wv = { 1, -1, 2, -2 };
            std::vector<float> want;
            for (float f : wv) {
                const float ti = (float) (2 + i) * f;
                want.push_back(ti > 0 ? ti : 0);
            }
            EXPECT_EQ(get_f32(outs[i]), want) << i;
        }
        EXPECT_EQ(get_f32(sv), std::vector<float>({ 1, 1, 1, 1 }));
        EXPECT_EQ(get_f32(u), std::vector<float>({ 0, 1, 0, 1 }));
    }
}

// An accelerator that computes on the CPU's buffers as well: split 2 reads
// q in place, and the copy of p made for split 3 takes q's memory once q is
// no longer needed. Downloading p into that copy ahead of split 2 would
// overwrite q before split 2 reads it, so nothing is downloaded early.
TEST(SchedCompute, NoPrefetchIntoBuffersTheProducerReads) {
    Rig rig;
    rig.acc.ops.erase(DADE_OP_UNARY);
    rig.acc.async_get = true;
    rig.acc.read_host = true;
    rig.acc.rebuild();
    Ctx wctx;
    dade_tensor * wa = named(dade_new_tensor_1d(wctx, DADE_TYPE_F32, 4), "wa");
    dade_tensor * W  = named(dade_new_tensor_2d(wctx, DADE_TYPE_F32, 4, 4), "W");
    Weights wb(wctx, rig.acc.get_buft());
    set_f32(wa, { 1, 2, 3, 4 });
    set_f32(W, { 1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4 });

    Ctx ctx;
    dade_tensor * x = named(dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4), "x");
    dade_set_input(x);
    dade_tensor * p  = named(dade_add(ctx, wa, wa), "p");
    dade_tensor * q  = named(dade_relu(ctx, x), "q");
    dade_tensor * r  = named(dade_mul_mat(ctx, W, q), "r");
    dade_tensor * sp = named(dade_relu(ctx, p), "sp");
    dade_set_output(r);
    dade_set_output(sp);
    dade_cgraph * g = new_graph(ctx);
    for (dade_tensor * t : { p, q, r, sp }) {
        dade_build_forward_expand(g, t);
    }
    dade_backend_sched_t s = rig.make();
    ASSERT_TRUE(dade_backend_sched_alloc_graph(s, g));
    ASSERT_EQ(split_layout(s), "ACC0[0..1) CPU[1..2) ACC0[2..3) CPU[3..4)");
    EXPECT_EQ(input_names(s, 2), "");  // q is read in place
    EXPECT_EQ(input_names(s, 3), "p");
    EXPECT_EQ(sp->src[0]->data, q->data);  // the situation this test is about
    set_f32(x, { 5, -6, 7, -8 });
    trace().clear();
    ASSERT_EQ(dade_backend_sched_graph_compute(s, g), DADE_STATUS_SUCCESS);
    EXPECT_EQ(trace_with("ACC0:get_tensor_async").size(), 0u);
    EXPECT_EQ(get_f32(r), std::vector<float>({ 5, 0, 21, 0 }));
    EXPECT_EQ(get_f32(sp), std::vector<float>({ 2, 4, 6, 8 }));
}

// ---------------------------------------------------------------------------
// Evaluation callback
// ---------------------------------------------------------------------------

struct EvalLog {
    std::vector<std::string> calls;
    int stop_after = -1;  // answer false to the n-th observation (0-based)
    int observed   = 0;
    std::vector<std::vector<float>> values;  // what was seen at each observation
    static bool cb(dade_tensor * t, bool ask, void * ud) {
        auto * self = static_cast<EvalLog *>(ud);
        self->calls.push_back(std::string(ask ? "ask " : "see ") + t->name);
        if (ask) {
            return true;
        }
        self->values.push_back(get_f32(t));
        return self->observed++ != self->stop_after;
    }
};

TEST(SchedCompute, EvalCallbackObservesEveryNodeAfterItsComputation) {
    Rig rig;
    rig.acc.ops.erase(DADE_OP_UNARY);
    Mlp mlp(rig.acc.get_buft());
    dade_backend_sched_t s = rig.make();
    EvalLog log;
    dade_backend_sched_set_eval_callback(s, EvalLog::cb, &log);
    ASSERT_TRUE(dade_backend_sched_alloc_graph(s, mlp.g));
    std::vector<float> xv = Mlp::values(Mlp::n_in * Mlp::batch, 4);
    set_f32(mlp.x, xv);
    trace().clear();
    ASSERT_EQ(dade_backend_sched_graph_compute(s, mlp.g), DADE_STATUS_SUCCESS);

    const std::vector<std::string> names = { "mm1", "a1", "h", "mm2", "a2", "y" };
    std::vector<std::string> want;
    for (const auto & n : names) {
        want.push_back("ask " + n);
        want.push_back("see " + n);
    }
    EXPECT_EQ(log.calls, want);
    // one node at a time, each synchronised before it is shown
    const auto computes = trace_with("ACC0:graph_compute");
    EXPECT_EQ(computes, std::vector<std::string>({ "ACC0:graph_compute mm1", "ACC0:graph_compute a1",
                                                   "ACC0:graph_compute mm2" }));
    // the observed accelerator node holds its computed value
    ASSERT_EQ(log.values.size(), 6u);
    EXPECT_EQ(log.values[5], get_f32(mlp.y));
    expect_near_all(get_f32(mlp.y), mlp.reference(xv), 1e-5f);
    std::vector<float> relu_in = log.values[1];
    for (size_t i = 0; i < relu_in.size(); i++) {
        EXPECT_EQ(log.values[2][i], relu_in[i] > 0 ? relu_in[i] : 0.0f);
    }
}

TEST(SchedCompute, EvalCallbackUnwatchedNodesFormOneRange) {
    Rig rig;
    rig.acc.ops.erase(DADE_OP_UNARY);
    Mlp mlp(rig.acc.get_buft());
    dade_backend_sched_t s = rig.make();
    auto only_y = [](dade_tensor * t, bool ask, void *) { return !ask || std::string(t->name) == "y"; };
    dade_backend_sched_set_eval_callback(s, only_y, nullptr);
    ASSERT_TRUE(dade_backend_sched_alloc_graph(s, mlp.g));
    set_f32(mlp.x, Mlp::values(Mlp::n_in * Mlp::batch, 4));
    trace().clear();
    ASSERT_EQ(dade_backend_sched_graph_compute(s, mlp.g), DADE_STATUS_SUCCESS);
    EXPECT_EQ(trace_with("ACC0:graph_compute"),
              std::vector<std::string>({ "ACC0:graph_compute mm1,a1", "ACC0:graph_compute mm2" }));
    EXPECT_EQ(trace_with("CPU:graph_compute"),
              std::vector<std::string>({ "CPU:graph_compute h", "CPU:graph_compute a2,y" }));
}

// Asking to stop ends the whole computation: no later node or split runs
// and the result says so.
TEST(SchedCompute, EvalCallbackStopAbortsTheWholeCompute) {
    Rig rig;
    rig.acc.ops.erase(DADE_OP_UNARY);
    Mlp mlp(rig.acc.get_buft());
    dade_backend_sched_t s = rig.make();
    EvalLog log;
    log.stop_after = 1;  // stop at a1, the end of the first split
    dade_backend_sched_set_eval_callback(s, EvalLog::cb, &log);
    ASSERT_TRUE(dade_backend_sched_alloc_graph(s, mlp.g));
    set_f32(mlp.x, Mlp::values(Mlp::n_in * Mlp::batch, 4));
    trace().clear();
    EXPECT_EQ(dade_backend_sched_graph_compute_async(s, mlp.g), DADE_STATUS_ABORTED);
    EXPECT_EQ(log.calls, std::vector<std::string>({ "ask mm1", "see mm1", "ask a1", "see a1" }));
    EXPECT_EQ(trace_with("CPU:graph_compute").size(), 0u);
    EXPECT_EQ(rig.acc.queue.pending(), 0u);

    // stopping inside a split: the rest of it does not run either
    dade_backend_sched_reset(s);
    EvalLog log2;
    log2.stop_after = 0;
    dade_backend_sched_set_eval_callback(s, EvalLog::cb, &log2);
    trace().clear();
    EXPECT_EQ(dade_backend_sched_graph_compute(s, mlp.g), DADE_STATUS_ABORTED);
    EXPECT_EQ(trace_with("ACC0:graph_compute"), std::vector<std::string>({ "ACC0:graph_compute mm1" }));
    EXPECT_EQ(trace_with("CPU:graph_compute").size(), 0u);
}

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------

// A backend failing: its status is returned, no later split starts, and the
// work queued on the other backends has finished before the call returns.
TEST(SchedCompute, BackendFailureStopsAndWaitsForTheOthers) {
    struct Case {
        bool        cpu_fails;
        int         fail_at;
        dade_status status;
        int         acc_computes;
        int         cpu_computes;
    };
    const Case cases[] = {
        { true, 1, DADE_STATUS_FAILED, 1, 1 },   // split 1 (CPU) fails with split 0 still queued
        { false, 2, DADE_STATUS_ABORTED, 2, 1 }, // split 2 (accelerator) stops
        { true, 2, DADE_STATUS_ALLOC_FAILED, 2, 2 },
    };
    for (const Case & c : cases) {
        Rig rig;
        rig.acc.ops.erase(DADE_OP_UNARY);
        Mlp mlp(rig.acc.get_buft());
        if (c.cpu_fails) {
            rig.cpu.fail_at     = c.fail_at;
            rig.cpu.fail_status = c.status;
        } else {
            rig.acc.fail_at     = c.fail_at;
            rig.acc.fail_status = c.status;
        }
        dade_backend_sched_t s = rig.make();
        ASSERT_TRUE(dade_backend_sched_alloc_graph(s, mlp.g));
        set_f32(mlp.x, Mlp::values(Mlp::n_in * Mlp::batch, 4));
        EXPECT_EQ(dade_backend_sched_graph_compute_async(s, mlp.g), c.status);
        EXPECT_EQ(rig.acc.n_compute, c.acc_computes);
        EXPECT_EQ(rig.cpu.n_compute, c.cpu_computes);
        EXPECT_EQ(rig.acc.queue.pending(), 0u);
        // the caller may now free everything
        dade_backend_sched_free(s);
        rig.sched = nullptr;
    }
}

}  // namespace

}  // namespace test_sched_compute
