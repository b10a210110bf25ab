// Graph planning and computation: thread counts, work sizes, the abort
// callback, nodes without a kernel, the fusion rule and its switch.

#include "test_cpu_util.h"
#include "dade-cpu/dade-cpu-impl.h"
#include "dade-cpu/matmul.h"

#include <cstdlib>
#include <string>

using namespace cpu_test;

namespace {

// The kernels here only produce small values such as 1, 2 and 4, so an element still holding this
// was not written. It is a whole number below 2^24, so float stores it exactly and tests can
// compare with ==.
const float kSentinel = -12345.0f;

// Writes floats straight through data by flat index, so the tensor must be F32 with adjacent
// elements; nothing here checks that. A tensor with no elements is left alone.
void fill(dade_tensor * t, float v) {
    for (int64_t i = 0; i < dade_nelements(t); ++i) {
        ((float *) t->data)[i] = v;
    }
}

TEST(CpuPlan, EmptyGraph) {
    context ctx(4);
    dade_cgraph * gf = dade_new_graph(ctx);
    dade_cplan plan = dade_graph_plan(gf, 8, nullptr);
    // Eight threads are requested, but with no nodes there are no tasks to share, so the plan
    // falls to one.
    EXPECT_EQ(plan.n_threads, 1);
    EXPECT_EQ(plan.work_size, 0u);
    EXPECT_EQ(dade_graph_compute(gf, &plan), DADE_STATUS_SUCCESS);
}

TEST(CpuPlan, ThreadCountResolution) {
    context ctx(4);
    dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 16);
    dade_cgraph * g_add = graph_of(ctx, {dade_add(ctx, a, a)});
    // Zero and negative requests both mean the default count, 4 when no pool is given. The ADD
    // node keeps all four although it has only 16 elements.
    EXPECT_EQ(dade_graph_plan(g_add, 0, nullptr).n_threads, 4);
    EXPECT_EQ(dade_graph_plan(g_add, -3, nullptr).n_threads, 4);
    dade_threadpool_params p = dade_threadpool_params_default(6);
    // The pool only lends its thread count to the plans below. No graph is computed on it, so its
    // workers need not run.
    p.paused = true;
    dade_threadpool * pool = dade_threadpool_new(&p);
    // With a pool, a request of 0 resolves to the pool's own 6 threads instead of the default 4,
    // and the plan keeps the pool pointer for the compute call.
    EXPECT_EQ(dade_graph_plan(g_add, 0, pool).n_threads, 6);
    EXPECT_EQ(dade_graph_plan(g_add, 0, pool).threadpool, pool);
    dade_threadpool_free(pool);

    // lowered to the largest task count of the graph
    dade_cgraph * g_sum = graph_of(ctx, {dade_sum(ctx, a)});
    EXPECT_EQ(dade_graph_plan(g_sum, 8, nullptr).n_threads, 1);
    // Two independent single-task nodes still plan one thread: the count is the maximum over the
    // nodes, max(1, 1), not their sum.
    dade_cgraph * g_sub = graph_of(ctx, {dade_sub(ctx, a, a), dade_sqr(ctx, a)});
    EXPECT_EQ(dade_graph_plan(g_sub, 8, nullptr).n_threads, 1);
    dade_cgraph * g_relu = graph_of(ctx, {dade_relu(ctx, a)});
    EXPECT_EQ(dade_graph_plan(g_relu, 8, nullptr).n_threads, 1);
    dade_cgraph * g_silu = graph_of(ctx, {dade_silu(ctx, a)});
    // SILU is split over all threads, unlike RELU above, so the request of 8 survives.
    EXPECT_EQ(dade_graph_plan(g_silu, 8, nullptr).n_threads, 8);
    // a node with no elements counts one task
    dade_tensor * e = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 0);
    // An ADD with elements would keep the 8 threads; this one has none, so only the element count
    // can lower the plan.
    dade_cgraph * g_empty = graph_of(ctx, {dade_add(ctx, e, e)});
    EXPECT_EQ(dade_graph_plan(g_empty, 8, nullptr).n_threads, 1);
}

TEST(CpuPlan, WorkSizes) {
    context ctx(16);
    dade_tensor * w32 = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 64, 8);
    dade_tensor * wq  = dade_new_tensor_2d(ctx, DADE_TYPE_Q4_0, 64, 8);
    dade_tensor * x   = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 64, 5);

    // no conversion, no work space, and then no per-thread padding either
    dade_cgraph * g0 = graph_of(ctx, {dade_mul_mat(ctx, w32, x)});
    EXPECT_EQ(dade_graph_plan(g0, 3, nullptr).work_size, 0u);

    // src1 converted to q8_0: small enough for a copy per task
    dade_cgraph * g1 = graph_of(ctx, {dade_mul_mat(ctx, wq, x)});
    const size_t conv = dade_row_size(DADE_TYPE_Q8_0, 64 * 5);
    // Each of the three tasks gets its own copy, rounded up to a multiple of 64 bytes, and each
    // thread adds 64 bytes of padding. A conv of 340 bytes, for example, would round to 384 and
    // give 3 * 384 + 192 = 1344.
    EXPECT_EQ(dade_graph_plan(g1, 3, nullptr).work_size, 3 * (((conv + 63) / 64) * 64) + 64 * 3);

    // a larger src1 is converted once, shared by all tasks
    dade_tensor * xl = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 64, 600);
    dade_cgraph * gl = graph_of(ctx, {dade_mul_mat(ctx, wq, xl)});
    const size_t convl = dade_row_size(DADE_TYPE_Q8_0, 64 * 600);
    // Here the rounded copy is counted once, however many tasks there are; only the padding still
    // grows with the three threads.
    EXPECT_EQ(dade_graph_plan(gl, 3, nullptr).work_size, ((convl + 63) / 64) * 64 + 64 * 3);

    // experts: 4 matrices, 2 choices for each of 5 tokens
    dade_tensor * as  = dade_new_tensor_3d(ctx, DADE_TYPE_Q4_0, 64, 8, 4);
    dade_tensor * xs  = dade_new_tensor_3d(ctx, DADE_TYPE_F32, 64, 1, 5);
    dade_tensor * ids = dade_new_tensor_2d(ctx, DADE_TYPE_I32, 2, 5);
    dade_cgraph * g2  = graph_of(ctx, {dade_mul_mat_id(ctx, as, xs, ids)});
    const size_t c2   = dade_row_size(DADE_TYPE_Q8_0, 64 * 5) + 8;
    // All parts are summed first and rounded up to 64 once, then two threads add 128 bytes. Beside
    // the converted rows the fixed part is 288 + 320 + 80 = 688 bytes, where 10 is the 2 * 5
    // choices in ids. A change to the planner's layout for this operation has to be repeated here.
    const size_t want = ((c2 + 72 * 4 + 8 * 4 * 10 + 80 + 63) / 64) * 64 + 64 * 2;
    EXPECT_EQ(dade_graph_plan(g2, 2, nullptr).work_size, want);
}

TEST(CpuCompute, NodeWithoutKernelFailsBeforeAnythingRuns) {
    context ctx(8);
    dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 256);
    fill(a, 2.0f);
    // weights of a type without a dot product in this build
    dade_tensor * w = dade_new_tensor_2d(ctx, DADE_TYPE_IQ2_XXS, 256, 4);
    dade_tensor * first = dade_add(ctx, a, a);
    dade_tensor * prod  = dade_mul_mat(ctx, w, first);
    dade_tensor * last  = dade_add(ctx, prod, prod);
    dade_set_name(prod, "the_product");
    // Naming only the last node is enough: its sources are pulled in before it, giving the order
    // first, prod, last.
    dade_cgraph * gf = graph_of(ctx, {last});
    // first comes before the failing node and could be computed. Its surviving sentinel shows that
    // kernels are checked for the whole graph up front, not when execution reaches prod.
    fill(first, kSentinel);
    fill(last, kSentinel);

    std::string log;
    dade_status st;
    {
        // The text is copied out while cap is alive, because cap ends with this block. The
        // expectations come after it, so their own messages are not part of the capture.
        LogCapture cap;
        st = compute(gf, 4);
        log = cap.text();
    }

    EXPECT_EQ(st, DADE_STATUS_FAILED);
    EXPECT_NE(log.find("MUL_MAT"), std::string::npos) << log;
    EXPECT_NE(log.find("the_product"), std::string::npos) << log;
    EXPECT_NE(log.find("no CPU kernel"), std::string::npos) << log;
    EXPECT_EQ(((float *) first->data)[0], kSentinel); // nothing ran
    EXPECT_EQ(((float *) last->data)[0], kSentinel);
}

// Callback data shared between a test and count_and_abort. The default stop_at of -1 never
// matches, since calls starts at 0 and only grows, so a fresh object counts without aborting.
struct abort_state {
    int calls    = 0;
    int stop_at  = -1; // call index (0-based) that returns true
};

bool count_and_abort(void * data) {
    abort_state * s = (abort_state *) data;
    // Compares the index of this call and then counts it. With stop_at 3, calls 0, 1 and 2 return
    // false and the fourth returns true, leaving calls at 4. The counter is a plain int, so exact
    // counts depend on the callback never running on two threads at once.
    return s->calls++ == s->stop_at;
}

// Nodes of 4,096 elements are one task each, which the calling thread
// computes alone at any thread count; nodes of 262,144 are split over every
// thread, which take the tasks together.
TEST(CpuCompute, AbortAfterNodeThreeOfTen) {
    for (int64_t n : {4096, 262144}) {
        context ctx(16);
        dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, n);
        fill(a, 1.0f);
        dade_tensor * outs[10];
        dade_cgraph * gf = dade_new_graph(ctx);
        for (int i = 0; i < 10; ++i) {
            // Every node reads only a, so nodes that did not run cannot disturb the others, and
            // each expansion adds exactly one node.
            outs[i] = dade_add(ctx, a, a);
            dade_build_forward_expand(gf, outs[i]);
        }
        // The checks below use i both as an index into outs and as the position in the graph, so
        // the two must agree.
        ASSERT_EQ(dade_graph_n_nodes(gf), 10);

        dade_threadpool_params p = dade_threadpool_params_default(4);
        p.poll = 0;
        dade_threadpool * pool = dade_threadpool_new(&p);

        for (int nt : {1, 4}) {
            // The previous thread count left 2.0 in every output, which would hide nodes that were
            // skipped.
            for (auto * t : outs) {
                fill(t, kSentinel);
            }
            abort_state s;
            s.stop_at = 3;
            EXPECT_EQ(compute(gf, nt, pool, count_and_abort, &s), DADE_STATUS_ABORTED);
            EXPECT_EQ(s.calls, 4); // asked after nodes 0..3 only
            for (int i = 0; i < 10; ++i) {
                // Node 3 counts as finished: the callback is asked after a node completes, so its
                // abort stops node 4 and later ones.
                const float want = i <= 3 ? 2.0f : kSentinel;
                // Samples instead of reading everything. For 262,144 elements the last sample is
                // 511 * 513 = 262,143, the final element; for 4,096 it is 4,088.
                for (int64_t k = 0; k < n; k += 511) {
                    ASSERT_EQ(((float *) outs[i]->data)[k], want) << "node " << i << " threads " << nt << " n " << n;
                }
            }

            // the pool starts the next graph afresh
            abort_state never;
            EXPECT_EQ(compute(gf, nt, pool, count_and_abort, &never), DADE_STATUS_SUCCESS);
            EXPECT_EQ(never.calls, 10);
            for (int i = 0; i < 10; ++i) {
                // Nodes 4 to 9 still held the sentinel from the aborted run, so 2.0 shows that
                // they ran this time.
                ASSERT_EQ(((float *) outs[i]->data)[n - 1], 2.0f);
            }
        }
        dade_threadpool_free(pool);
    }
}

TEST(CpuCompute, EmptyNodeStillGetsTheAbortCheck) {
    context ctx(8);
    dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 8);
    dade_tensor * e = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 0);
    fill(a, 1.0f);
    dade_tensor * n0 = dade_add(ctx, e, e);
    dade_tensor * n1 = dade_add(ctx, a, a);
    dade_tensor * n2 = dade_sub(ctx, n1, a);
    // n1 enters the graph as a source of n2, which makes three nodes, and the callback is expected
    // once for each, including n0 without elements.
    dade_cgraph * gf = graph_of(ctx, {n0, n2});
    abort_state s;
    EXPECT_EQ(compute(gf, 2, nullptr, count_and_abort, &s), DADE_STATUS_SUCCESS);
    EXPECT_EQ(s.calls, 3);
    EXPECT_EQ(((float *) n2->data)[7], 1.0f);
}

TEST(CpuCompute, NodesWithoutTheComputeFlagAreSkipped) {
    context ctx(8);
    dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 8);
    fill(a, 1.0f);
    dade_tensor * n1 = dade_add(ctx, a, a);
    dade_tensor * n2 = dade_add(ctx, n1, a);
    dade_cgraph * gf = graph_of(ctx, {n2});
    fill(n1, kSentinel);
    // Cleared after the graph is built, so n1 remains a node of it but is neither computed nor
    // followed by a call to the callback. Only n2 is counted.
    n1->flags &= ~DADE_TENSOR_FLAG_COMPUTE;
    abort_state s;
    EXPECT_EQ(compute(gf, 2, nullptr, count_and_abort, &s), DADE_STATUS_SUCCESS);
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(((float *) n1->data)[0], kSentinel);
    // n2 reads whatever n1's memory holds, here -12345 + 1 = -12344, which shows that the skipped
    // node was left untouched.
    EXPECT_EQ(((float *) n2->data)[0], kSentinel + 1.0f);
}

TEST(CpuCompute, WithContextTakesTheWorkBufferFromIt) {
    context ctx(16);
    dade_tensor * w = dade_new_tensor_2d(ctx, DADE_TYPE_BF16, 64, 6);
    dade_tensor * x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 64, 3);
    std::mt19937 rng(5);
    fill_uniform(w, rng, -1.0f, 1.0f);
    fill_uniform(x, rng, -1.0f, 1.0f);
    dade_tensor * y = dade_mul_mat(ctx, w, x); // x converted to bf16 in the work buffer
    dade_cgraph * gf = graph_of(ctx, {y});
    // Measured after all tensors and the graph exist, so any growth must come from the compute
    // call itself.
    const size_t used = dade_used_mem(ctx);
    EXPECT_EQ(dade_graph_compute_with_ctx(ctx, gf, 3), DADE_STATUS_SUCCESS);
    EXPECT_GT(dade_used_mem(ctx), used);
    // This is the last element of the 6 by 3 result, so the product reached the end of the output.
    EXPECT_NE(get(y, 5, 2), 0.0f);
}

// ---------------------------------------------------------------------------
// Fusion of RMS_NORM with the MUL that follows
// ---------------------------------------------------------------------------

struct fusion_case {
    const char * what;
    bool         want;
};

TEST(CpuFusion, Rule) {
    context ctx(8);
    dade_tensor * x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 16, 4);
    dade_tensor * w = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 16);

    // Applies the rule at the first RMS_NORM that has a node after it. The loop stops one short
    // because the rule concerns a pair; a norm in last position is not tried and ends in the
    // failure below.
    auto last_pair = [&](dade_cgraph * gf) {
        for (int i = 0; i + 1 < gf->n_nodes; ++i) {
            if (gf->nodes[i]->op == DADE_OP_RMS_NORM) {
                return dade_cpu_can_fuse_rms_norm_mul(gf, i);
            }
        }
        ADD_FAILURE() << "no RMS_NORM";
        return false;
    };

    {   // the plain case, either operand order
        dade_tensor * r = dade_rms_norm(ctx, x, 1e-5f);
        EXPECT_TRUE(last_pair(graph_of(ctx, {dade_mul(ctx, r, w)})));
        dade_tensor * r2 = dade_rms_norm(ctx, x, 1e-5f);
        // Full 16 by 4 shape, since here the norm is the second operand and the result takes the
        // shape of the first.
        dade_tensor * wx = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 16, 4);
        EXPECT_TRUE(last_pair(graph_of(ctx, {dade_mul(ctx, wx, r2)})));
    }
    {   // used twice
        dade_tensor * r = dade_rms_norm(ctx, x, 1e-5f);
        dade_tensor * m = dade_mul(ctx, r, w);
        // m is listed first so that the MUL directly follows the norm. The refusal then comes from
        // the second use by the ADD, which needs the norm's values in memory.
        EXPECT_FALSE(last_pair(graph_of(ctx, {m, dade_add(ctx, r, x)})));
    }
    {   // an output
        dade_tensor * r = dade_rms_norm(ctx, x, 1e-5f);
        // The caller may read an output after the run, so its values have to be stored even though
        // the MUL is the only node using them.
        dade_set_output(r);
        EXPECT_FALSE(last_pair(graph_of(ctx, {dade_mul(ctx, r, w)})));
    }
    {   // MUL of another shape (r broadcast into a bigger result)
        // The norm has one row and the product four, so one row of the norm would have to serve
        // several rows of the result.
        dade_tensor * r  = dade_rms_norm(ctx, dade_new_tensor_2d(ctx, DADE_TYPE_F32, 16, 1), 1e-5f);
        dade_tensor * big = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 16, 4);
        EXPECT_FALSE(last_pair(graph_of(ctx, {dade_mul(ctx, big, r)})));
    }
    {   // the other operand is not f32
        dade_tensor * r  = dade_rms_norm(ctx, x, 1e-5f);
        dade_tensor * wh = dade_new_tensor_1d(ctx, DADE_TYPE_F16, 16);
        // Assembled by hand: an ordinary tensor becomes a MUL node once op and src are set, which
        // must happen before the graph is built from it.
        dade_tensor * m  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 16, 4);
        m->op     = DADE_OP_MUL;
        m->src[0] = r;
        m->src[1] = wh;
        EXPECT_FALSE(last_pair(graph_of(ctx, {m})));
    }
    {   // the next node is not a MUL of it
        dade_tensor * r = dade_rms_norm(ctx, x, 1e-5f);
        EXPECT_FALSE(last_pair(graph_of(ctx, {dade_add(ctx, r, w)})));
    }
}

using CpuFusionDeathTest = ::testing::Test;

// The switch is read once per process: each value is tried in a new one.
TEST_F(CpuFusionDeathTest, SwitchReadsExactlyOne) {
    // In this style the child process runs the test binary anew, so it has not read the switch
    // before the statement sets it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The values fit an integer reading compared with 1: "01" gives 1, "10" and "2" give other
    // numbers, and "yes" gives 0.
    struct {
        const char * value;
        int          disabled;
    } cases[] = {{nullptr, 0}, {"0", 0}, {"2", 0}, {"yes", 0}, {"1", 1}, {"01", 1}, {"10", 0}};
    for (const auto & c : cases) {
        EXPECT_EXIT(
            {
                if (c.value) {
                    // Runs in the child, so the test runner's own environment keeps its value. It
                    // must come before dade_cpu_init, after which a change would go unseen.
                    setenv("DADE_CPU_DISABLE_FUSION", c.value, 1);
                } else {
                    // The child inherits the runner's environment, where the variable may be set,
                    // so the unset case has to remove it.
                    unsetenv("DADE_CPU_DISABLE_FUSION");
                }
                dade_cpu_init();
                exit(dade_cpu_disable_fusion ? 1 : 0);
            },
            ::testing::ExitedWithCode(c.disabled), "")
            << (c.value ? c.value : "(unset)");
    }
}

} // namespace
