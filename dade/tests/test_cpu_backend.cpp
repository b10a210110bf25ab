// The CPU backend, device and registration objects: settings of a backend,
// its work buffer, graph plans, the extension-function table, the device's
// figures and the rules that decide which nodes the device accepts.

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dade-cpu/dade-cpu-backend-impl.h"
#include "dade-cpu/dade-cpu-impl.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"
#include "test_backend_fakes.h"

namespace test_cpu_backend {

namespace {

using backend_test::assert_re;
using backend_test::LogCapture;

// A namespace-scope constant, so its initialiser runs before main starts the tests. The value is
// never read here; the call made while computing it is what counts.
const bool death_tests_configured = backend_test::configure_death_tests();

// The cast is unchecked: the context pointer carries no type, so pass only handles that come from
// the CPU backend. Any other backend would have its own context read as CPU settings.
dade_backend_cpu_context * cpu_ctx(dade_backend_t backend) {
    return (dade_backend_cpu_context *) backend->context;
}

// Owns one CPU backend for the length of a scope. Copying is deleted because two copies would hold
// the same handle and free it twice.
struct Backend {
    dade_backend_t b = dade_backend_cpu_init();
    // Runs as well when a failed ASSERT returns early from a test, so the backend does not outlive
    // the test that made it.
    ~Backend() { dade_backend_free(b); }
    // Needed because the deleted copy constructor below is a user-declared constructor, which
    // stops the compiler from supplying a default one; without this line "Backend b;" would not
    // compile.
    Backend() = default;
    Backend(const Backend &) = delete;
    Backend & operator=(const Backend &) = delete;
    // Lets a Backend be passed straight to the C functions, which take the handle. The handle is
    // only lent and is valid until the Backend goes out of scope.
    operator dade_backend_t() const { return b; }
    dade_backend_cpu_context * ctx() const { return cpu_ctx(b); }
};

dade_backend_dev_t cpu_dev() {
    return dade_backend_reg_dev_get(dade_backend_cpu_reg(), 0);
}

// ---------------------------------------------------------------------------
// Backend object and settings
// ---------------------------------------------------------------------------

TEST(CpuBackend, FreshBackendHasDefaults) {
    Backend b;
    // An ASSERT, not an EXPECT, because the lines after it read through the handle.
    ASSERT_NE(b.b, nullptr);
    EXPECT_TRUE(dade_backend_is_cpu(b));
    EXPECT_STREQ(dade_backend_name(b), "CPU");
    EXPECT_EQ(dade_backend_get_device(b), cpu_dev());
    // Other tests count on this default of four: they compare the buffer with planned_work(4) and
    // expect four thread ids from a backend whose count was not set.
    EXPECT_EQ(b.ctx()->n_threads, 4);
    EXPECT_EQ(b.ctx()->threadpool, nullptr);
    EXPECT_EQ(b.ctx()->work_data, nullptr);
    EXPECT_EQ(b.ctx()->work_size, 0u);
    EXPECT_EQ(b.ctx()->abort_callback, nullptr);
    EXPECT_FALSE(b.ctx()->use_ref);

    // a synchronous backend without events or queued transfers
    EXPECT_EQ(b.b->iface.synchronize, nullptr);
    EXPECT_EQ(b.b->iface.set_tensor_async, nullptr);
    EXPECT_EQ(b.b->iface.cpy_tensor_async, nullptr);
    EXPECT_EQ(b.b->iface.event_record, nullptr);
    EXPECT_EQ(b.b->iface.graph_optimize, nullptr);
}

TEST(CpuBackend, BackendsAreIndependent) {
    Backend a;
    Backend b;
    // One setting is changed on each backend and both settings are then read on both, so a value
    // kept in shared state would show up on the wrong side.
    dade_backend_cpu_set_n_threads(a, 2);
    dade_backend_cpu_set_use_ref(b, true);
    EXPECT_EQ(a.ctx()->n_threads, 2);
    EXPECT_EQ(b.ctx()->n_threads, 4);
    EXPECT_FALSE(a.ctx()->use_ref);
    EXPECT_TRUE(b.ctx()->use_ref);

    // A third backend, made through the device. It must start from the default of 4, not from the
    // 2 given to the first one, and it is a bare handle, so it has to be freed by hand.
    dade_backend_t c = dade_backend_dev_init(cpu_dev(), "ignored parameters");
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(dade_backend_is_cpu(c));
    EXPECT_NE(c, a.b);
    EXPECT_EQ(cpu_ctx(c)->n_threads, 4);
    dade_backend_free(c);
}

TEST(CpuBackend, IsCpuRejectsOthers) {
    // Null is a valid question with the answer false. The setters' assertion relies on it: a null
    // backend fails the same check as a foreign one.
    EXPECT_FALSE(dade_backend_is_cpu(nullptr));
    backend_test::FakeDevice dev;
    backend_test::FakeBackend other(&dev.dev);
    EXPECT_FALSE(dade_backend_is_cpu(&other.backend));
}

TEST(CpuBackend, ThreadCountInRangeIsKept) {
    Backend b;
    // Both ends of the range, 1 and 512, and one value inside it.
    for (int n : { 1, 3, 512 }) {
        dade_backend_cpu_set_n_threads(b, n);
        EXPECT_EQ(b.ctx()->n_threads, n);
    }
}

TEST(CpuBackend, ThreadCountOutOfRangeIsRefused) {
    Backend b;
    // Six differs from the default of four, so a refusal that fell back to the default would not
    // pass for one that keeps the previous count.
    dade_backend_cpu_set_n_threads(b, 6);
    // 0 and 513 lie one step outside the limits; the two INT32 extremes would expose a check whose
    // arithmetic overflows.
    for (int n : { 0, -1, -4, 513, 100000, INT32_MIN, INT32_MAX }) {
        LogCapture log;
        dade_backend_cpu_set_n_threads(b, n);
        EXPECT_EQ(b.ctx()->n_threads, 6) << n;
        const std::string msg = "dade_backend_cpu_set_n_threads: thread count " + std::to_string(n) +
                                " is outside 1 .. 512, keeping 6\n";
        EXPECT_TRUE(log.contains(DADE_LOG_LEVEL_ERROR, msg)) << n;
    }
}

TEST(CpuBackend, SettersStoreTheirValues) {
    Backend b;
    // The lambda captures nothing, so it converts to a plain function pointer. The cast in the
    // comparison below makes that conversion explicit.
    auto cb = [](void *) { return false; };
    int data = 0;
    dade_backend_cpu_set_abort_callback(b, cb, &data);
    EXPECT_EQ(b.ctx()->abort_callback, (dade_abort_callback) cb);
    EXPECT_EQ(b.ctx()->abort_callback_data, &data);
    dade_backend_cpu_set_use_ref(b, true);
    EXPECT_TRUE(b.ctx()->use_ref);
    dade_backend_cpu_set_use_ref(b, false);
    EXPECT_FALSE(b.ctx()->use_ref);
}

TEST(CpuBackendDeathTest, SettersRequireACpuBackend) {
    backend_test::FakeDevice dev;
    backend_test::FakeBackend other(&dev.dev);
    dade_backend_t o = &other.backend;
    // One pattern serves the five calls, since each setter checks the backend with the same
    // expression before using it.
    const std::string re = assert_re("dade_backend_is_cpu(backend_cpu)");
    // EXPECT_DEATH runs its statement in a child process, so the abort does not reach this test
    // and the same fake serves the calls that follow.
    EXPECT_DEATH(dade_backend_cpu_set_n_threads(o, 2), re);
    EXPECT_DEATH(dade_backend_cpu_set_use_ref(o, true), re);
    EXPECT_DEATH(dade_backend_cpu_set_abort_callback(o, nullptr, nullptr), re);
    EXPECT_DEATH(dade_backend_cpu_set_threadpool(o, nullptr), re);
    EXPECT_DEATH(dade_backend_cpu_set_n_threads(nullptr, 2), re);
}

TEST(CpuBackend, ReplacingThePoolPausesTheOldOne) {
    dade_threadpool_params p = dade_threadpool_params_default(2);
    dade_threadpool_t a = dade_threadpool_new(&p);
    dade_threadpool_t b = dade_threadpool_new(&p);
    {
        // The inner block ends the backend's life before the pools are freed, so it never holds a
        // pool that is already gone.
        Backend be;
        dade_backend_cpu_set_threadpool(be, a);
        EXPECT_FALSE(a->pause_flag.load());
        dade_backend_cpu_set_threadpool(be, a); // same pool: left running
        EXPECT_FALSE(a->pause_flag.load());
        // A different pool takes over: the old one is paused so that its workers stop running for
        // a backend that no longer uses them, while the new one is left unpaused.
        dade_backend_cpu_set_threadpool(be, b);
        EXPECT_TRUE(a->pause_flag.load());
        EXPECT_FALSE(b->pause_flag.load());
        EXPECT_EQ(be.ctx()->threadpool, b);
    }
    // the pools stay the caller's: freeing the backend left them alive
    dade_threadpool_free(a);
    dade_threadpool_free(b);
}

// ---------------------------------------------------------------------------
// Graph compute, work buffer and plans
// ---------------------------------------------------------------------------

// result = a (bf16, k x m) times b (f32, k x n): the bf16 dot product needs
// b converted to bf16 in the work buffer, k * n * 2 bytes of it. All values
// are small integers, exact in every type and in the sums.
struct MatMulGraph {
    // Members are initialised in the order they are declared, so ctx is built before k, m and n.
    // Its size is therefore computed from the constructor's parameters; using the members there
    // would read unset values.
    backend_test::Ctx ctx;
    dade_tensor * a;
    dade_tensor * b;
    dade_tensor * out;
    dade_cgraph * graph;
    int64_t k, m, n;

    // The context must hold b (k * n * 4 bytes), a (k * m * 2) and the result (m * n * 4), with 4
    // MiB on top for tensor headers, the graph and padding. For 1024, 2, 2048 the data is 8388608
    // + 4096 + 16384 = 8409088 bytes.
    MatMulGraph(int64_t k_, int64_t m_, int64_t n_)
        : ctx(false, (size_t) (k_ * n_ * 4 + k_ * m_ * 2 + m_ * n_ * 4) + (4u << 20)), k(k_), m(m_), n(n_) {
        a = dade_new_tensor_2d(ctx, DADE_TYPE_BF16, k, m);
        b = dade_new_tensor_2d(ctx, DADE_TYPE_F32, k, n);
        dade_bf16_t * ad = (dade_bf16_t *) a->data;
        for (int64_t i = 0; i < k * m; i++) {
            // Cycles through -2, 0, 2, -1, 1 as i goes from 0 to 4, then repeats.
            ad[i] = dade_fp32_to_bf16((float) ((i * 7) % 5) - 2.0f);
        }
        float * bd = (float *) b->data;
        for (int64_t i = 0; i < k * n; i++) {
            // Cycles through -3, 0, 3, -1, 2, -2, 1. With factors of at most 2 and 3 in size, a
            // sum over k = 1024 stays within 6144, far below the 2^24 up to which f32 holds each
            // integer, so the order of the additions cannot change the result.
            bd[i] = (float) ((i * 3) % 7) - 3.0f;
        }
        out   = dade_mul_mat(ctx, a, b);
        graph = dade_new_graph(ctx);
        dade_build_forward_expand(graph, out);
    }

    // The work size a plan for this graph needs, worked out without a backend or a pool. The size
    // may depend on the thread count, so pass the count the backend under test is using.
    size_t planned_work(int n_threads) const { return dade_graph_plan(graph, n_threads, nullptr).work_size; }

    // Recomputes the product with plain loops and compares it exactly. A failed ASSERT leaves only
    // this method, not the calling test, which carries on with its next line.
    void expect_result() const {
        const dade_bf16_t * ad = (const dade_bf16_t *) a->data;
        const float * bd = (const float *) b->data;
        const float * od = (const float *) out->data;
        // Samples the columns to keep big graphs quick. For n = 2048 the step is 292 + 1 = 293 and
        // seven columns are checked, 0 to 1758. The + 1 keeps the step above zero when n is less
        // than 7, where the loop would otherwise never end.
        for (int64_t j = 0; j < n; j += n / 7 + 1) {
            for (int64_t i = 0; i < m; i++) {
                float ref = 0.0f;
                for (int64_t t = 0; t < k; t++) {
                    // The first dimension is contiguous, so row i of a starts at i * k and row j
                    // of b at j * k; the result has rows of m values, hence od[j * m + i].
                    ref += dade_bf16_to_fp32(ad[i * k + t]) * bd[j * k + t];
                }
                ASSERT_EQ(od[j * m + i], ref) << "row " << i << " column " << j;
            }
        }
    }
};

TEST(CpuBackend, WorkBufferOnlyGrows) {
    MatMulGraph big(1024, 2, 2048);  // 4 MiB of converted rows
    MatMulGraph small(1024, 2, 512); // 1 MiB
    const size_t big_size   = big.planned_work(4);
    const size_t small_size = small.planned_work(4);
    // The converted rows alone take 1024 * 2048 * 2 bytes = 4 MiB. It is a lower bound because a
    // plan may ask for more than the rows.
    ASSERT_GE(big_size, (size_t) 4 << 20);
    ASSERT_GE(small_size, (size_t) 1 << 20);
    // The test depends on this order: if the second graph needed as much as the first, an
    // unchanged buffer would prove nothing.
    ASSERT_LT(small_size, big_size);

    Backend b;
    ASSERT_EQ(dade_backend_graph_compute(b, big.graph), DADE_STATUS_SUCCESS);
    big.expect_result();
    EXPECT_EQ(b.ctx()->work_size, big_size);
    // The address is kept so that the later checks can tell a reused buffer from one that was
    // reallocated at the same size.
    uint8_t * const data = b.ctx()->work_data;
    ASSERT_NE(data, nullptr);

    ASSERT_EQ(dade_backend_graph_compute(b, small.graph), DADE_STATUS_SUCCESS);
    small.expect_result();
    // Size and address both stay: the smaller graph runs in the front part of the larger buffer.
    EXPECT_EQ(b.ctx()->work_size, big_size);
    EXPECT_EQ(b.ctx()->work_data, data);

    // The first graph again, needing exactly the size already held. An equal need must not lead to
    // a new allocation either.
    ASSERT_EQ(dade_backend_graph_compute(b, big.graph), DADE_STATUS_SUCCESS);
    EXPECT_EQ(b.ctx()->work_data, data);
}

TEST(CpuBackend, WorkBufferGrowsToTheLargerGraph) {
    MatMulGraph small(1024, 2, 512);
    MatMulGraph big(1024, 2, 2048);

    Backend b;
    ASSERT_EQ(dade_backend_graph_compute(b, small.graph), DADE_STATUS_SUCCESS);
    EXPECT_EQ(b.ctx()->work_size, small.planned_work(4));

    // The need is now larger than the buffer, so it has to be replaced. The address is not
    // compared here, because an allocator is free to return the same one.
    ASSERT_EQ(dade_backend_graph_compute(b, big.graph), DADE_STATUS_SUCCESS);
    big.expect_result();
    EXPECT_EQ(b.ctx()->work_size, big.planned_work(4));
    // The work buffer must start on a 64-byte boundary, also after it has grown.
    EXPECT_EQ((uintptr_t) b.ctx()->work_data % 64, 0u);
}

TEST(CpuBackend, ThreadCountShapesThePlan) {
    MatMulGraph g(256, 8, 64);
    Backend b;
    // One thread comes first and three second because the buffer does not shrink: in the other
    // order, a larger size left by the first compute would hide what the second plan asked for.
    dade_backend_cpu_set_n_threads(b, 1);
    ASSERT_EQ(dade_backend_graph_compute(b, g.graph), DADE_STATUS_SUCCESS);
    g.expect_result();
    EXPECT_EQ(b.ctx()->work_size, g.planned_work(1));

    // The count is read at each compute, so the change applies to the next graph without a new
    // backend.
    dade_backend_cpu_set_n_threads(b, 3);
    ASSERT_EQ(dade_backend_graph_compute(b, g.graph), DADE_STATUS_SUCCESS);
    g.expect_result();
    EXPECT_EQ(b.ctx()->work_size, g.planned_work(3));
}

// Asks for a stop each time and counts the calls through the user pointer. The tests ask for at
// least one call rather than an exact number, because how often a compute polls is not what they
// check.
bool abort_always(void * data) {
    ++*(int *) data;
    return true;
}

TEST(CpuBackend, AbortCallbackStopsTheGraph) {
    MatMulGraph g(64, 4, 8);
    Backend b;
    int calls = 0;
    dade_backend_cpu_set_abort_callback(b, abort_always, &calls);
    EXPECT_EQ(dade_backend_graph_compute(b, g.graph), DADE_STATUS_ABORTED);
    EXPECT_GE(calls, 1);
}

TEST(CpuBackend, PlanKeepsTheSettingsOfItsCreation) {
    MatMulGraph g(1024, 2, 512);
    Backend b;
    // Made while no abort callback is set; the plan takes the settings as they are at this moment.
    dade_backend_graph_plan_t plan = dade_backend_graph_plan_create(b, g.graph);
    ASSERT_NE(plan, nullptr);

    // settings changed after creation do not reach the plan
    int calls = 0;
    dade_backend_cpu_set_abort_callback(b, abort_always, &calls);
    // Clears the result so that the values compared below have to come from this compute of the
    // plan.
    memset(g.out->data, 0, dade_nbytes(g.out));
    EXPECT_EQ(dade_backend_graph_plan_compute(b, plan), DADE_STATUS_SUCCESS);
    EXPECT_EQ(calls, 0);
    g.expect_result();
    // the plan has a work buffer of its own
    EXPECT_EQ(b.ctx()->work_data, nullptr);
    dade_backend_graph_plan_free(b, plan);

    // a plan made now aborts
    plan = dade_backend_graph_plan_create(b, g.graph);
    ASSERT_NE(plan, nullptr);
    // Same graph and same backend as the plan above; the difference is the callback, which was
    // already set when this plan was created.
    EXPECT_EQ(dade_backend_graph_plan_compute(b, plan), DADE_STATUS_ABORTED);
    EXPECT_GE(calls, 1);
    dade_backend_graph_plan_free(b, plan);
}

// The backend's own pool: a custom node records the kernel thread id of
// every thread that runs it, so a fresh pool per compute shows as new ids.
// Tasks go to whichever thread is free, so each call waits until all nth
// calls of the compute have started: a thread holds one task at a time,
// and the nth calls are then on nth different threads. The early calls
// sleep until the last one starts: calls that spun would keep the processors
// from the threads still to start, on a machine with fewer cores than
// threads.
struct ThreadIds {
    // Guards ids and started, which the threads of a compute update at the same time.
    std::mutex              lock;
    std::condition_variable all_started;
    std::set<pid_t>         ids;
    // Calls since the last take(). It runs on across computes, so it must be a multiple of nth
    // whenever a compute begins.
    int                     started = 0;
    // Hands over the ids seen so far and starts the count afresh. Call it when no compute is
    // running, and always before the thread count changes. After 1,000 computes of 4 the count is
    // 4000; left there, a compute of 6 would aim for 4002, reach it after two calls, and its other
    // four calls would then wait for 4008 and never return.
    std::set<pid_t>         take() {
        std::lock_guard<std::mutex> g(lock);
        std::set<pid_t> out;
        out.swap(ids);
        started = 0;
        return out;
    }
};

void record_thread_id(dade_tensor * dst, const dade_tensor * a, int ith, int nth, void * userdata) {
    ThreadIds *                  rec = (ThreadIds *) userdata;
    std::unique_lock<std::mutex> g(rec->lock);
    // The set keeps each id once, so its size is the number of different threads over any number
    // of computes.
    rec->ids.insert((pid_t) syscall(SYS_gettid));
    // The count at which this compute has all its calls: with nth = 4, calls 0 to 3 aim for 4 and
    // calls 4 to 7 for 8. The increment is part of the expression, so the comparison below already
    // includes this call.
    const int all = (rec->started++ / nth + 1) * nth;
    if (rec->started == all) {
        rec->all_started.notify_all();
    }
    // Waiting releases the lock, which lets the other calls in to register. The last call finds
    // the condition already true and does not sleep. If fewer than nth threads took part, the
    // compute would hang here.
    rec->all_started.wait(g, [&] { return rec->started >= all; });
    DADE_UNUSED(dst);
    DADE_UNUSED(a);
    DADE_UNUSED(ith);
}

// Threads of this process, from the kernel's own count.
int process_threads() {
    std::ifstream f("/proc/self/status");
    std::string   line;
    while (std::getline(f, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            // "Threads:" is 8 characters long; what follows is white space and the number, and
            // stoi skips leading white space.
            return std::stoi(line.substr(8));
        }
    }
    // Reached if the status file cannot be read or has no such line.
    return -1;
}

struct IdGraph {
    backend_test::Ctx ctx{false, 1 << 20};
    // The graph's node keeps a pointer to this recorder, so the IdGraph must stay where it is and
    // outlive the computes that run its graph.
    ThreadIds         rec;
    dade_cgraph *     graph;
    IdGraph() {
        dade_tensor * x = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 16);
        // With DADE_N_TASKS_MAX the node is split into one task for each thread of the compute, so
        // the number of ids recorded equals the thread count. The data of x is never set, because
        // the callback does not read it.
        dade_tensor * y = dade_map_custom1(ctx, x, record_thread_id, DADE_N_TASKS_MAX, &rec);
        graph           = dade_new_graph(ctx);
        dade_build_forward_expand(graph, y);
    }
};

TEST(CpuBackend, OwnPoolKeepsItsThreadsAcrossComputes) {
    IdGraph g;
    const pid_t caller = (pid_t) syscall(SYS_gettid);
    // The process may already have other threads, so the checks below compare with this figure and
    // not with a fixed number.
    const int   before = process_threads();
    std::set<pid_t> first;
    {
        Backend b;
        for (int i = 0; i < 1000; ++i) {
            ASSERT_EQ(dade_backend_graph_compute(b, g.graph), DADE_STATUS_SUCCESS) << i;
        }
        // The union over the 1,000 computes. A pool made anew for each compute would add fresh
        // worker ids and push the size past four.
        first = g.rec.take();
        // the calling thread and the same three workers, 1,000 times
        EXPECT_EQ(first.size(), 4u);
        EXPECT_EQ(first.count(caller), 1u);
        // This field is for a pool attached by the caller; the backend's own pool does not appear
        // in it.
        EXPECT_EQ(b.ctx()->threadpool, nullptr);
        // Four threads compute, but the caller is one of them and is already part of the earlier
        // count, which leaves three new ones.
        EXPECT_EQ(process_threads(), before + 3);

        // a new thread count replaces the workers
        dade_backend_cpu_set_n_threads(b, 6);
        for (int i = 0; i < 10; ++i) {
            ASSERT_EQ(dade_backend_graph_compute(b, g.graph), DADE_STATUS_SUCCESS) << i;
        }
        // The ids of the first phase were taken out above, so this set holds those of the
        // six-thread computes alone.
        const std::set<pid_t> second = g.rec.take();
        EXPECT_EQ(second.size(), 6u);
        EXPECT_EQ(second.count(caller), 1u);
        for (pid_t id : first) {
            EXPECT_TRUE(id == caller || second.count(id) == 0) << "worker " << id << " outlived its pool";
        }
        // Six threads less the caller. Had the three former workers stayed, the figure would be
        // before + 8.
        EXPECT_EQ(process_threads(), before + 5);

        // a plan without a pool of its own runs on the same workers
        dade_backend_graph_plan_t plan = dade_backend_graph_plan_create(b, g.graph);
        ASSERT_NE(plan, nullptr);
        for (int i = 0; i < 10; ++i) {
            ASSERT_EQ(dade_backend_graph_plan_compute(b, plan), DADE_STATUS_SUCCESS);
        }
        // Equality of the two sets, not just of their sizes: the plan may neither start threads of
        // its own nor leave out a worker.
        EXPECT_EQ(g.rec.take(), second);
        dade_backend_graph_plan_free(b, plan);
    }
    // freeing the backend released its workers
    EXPECT_EQ(process_threads(), before);
}

// A process made by fork has none of the parent's pool threads: the child
// computes on a pool of its own instead of waiting for them.
TEST(CpuBackend, ComputeAfterForkMakesANewPool) {
    IdGraph g;
    Backend b;
    ASSERT_EQ(dade_backend_graph_compute(b, g.graph), DADE_STATUS_SUCCESS);
    // Empties the recorder before the fork, so the child's copy starts with no ids and a count of
    // zero.
    g.rec.take();
    // The child gets copies of the graph, the recorder and the backend object, but of the threads
    // only the one that called fork.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20); // a child waiting for its parent's threads dies here
        // The order matters: the ids are counted once the compute has finished. Four means the
        // child's own thread and three new workers.
        const bool ok = dade_backend_graph_compute(b, g.graph) == DADE_STATUS_SUCCESS && g.rec.take().size() == 4;
        // _exit skips destructors and exit handlers, so the child neither tears down its copy of
        // the backend nor goes on to run the remaining tests.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // If the alarm ended the child, it died by a signal and WIFEXITED is false, so a hang is
    // reported as a failure and not as a stuck test.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // the parent's pool is still in use
    ASSERT_EQ(dade_backend_graph_compute(b, g.graph), DADE_STATUS_SUCCESS);
    EXPECT_EQ(g.rec.take().size(), 4u);
}

TEST(CpuBackend, PlanForMoreThreadsThanTheBackendNowHas) {
    IdGraph g;
    Backend b;
    // The plan is made while the count is five; the lowering to two afterwards applies to the
    // backend's own computes.
    dade_backend_cpu_set_n_threads(b, 5);
    dade_backend_graph_plan_t plan = dade_backend_graph_plan_create(b, g.graph);
    ASSERT_NE(plan, nullptr);
    dade_backend_cpu_set_n_threads(b, 2);
    ASSERT_EQ(dade_backend_graph_compute(b, g.graph), DADE_STATUS_SUCCESS);
    // Emptying the recorder here is also what allows the next compute to run with another thread
    // count.
    EXPECT_EQ(g.rec.take().size(), 2u);
    // the plan keeps its five threads
    ASSERT_EQ(dade_backend_graph_plan_compute(b, plan), DADE_STATUS_SUCCESS);
    EXPECT_EQ(g.rec.take().size(), 5u);
    dade_backend_graph_plan_free(b, plan);
}

TEST(CpuBackend, AttachedPoolIsUsedInsteadOfTheOwnOne) {
    IdGraph g;
    Backend b;
    ASSERT_EQ(dade_backend_graph_compute(b, g.graph), DADE_STATUS_SUCCESS);
    // Caller and workers of the backend's own pool, kept for comparison with the threads of the
    // attached one.
    const std::set<pid_t> own = g.rec.take();
    dade_threadpool_params p = dade_threadpool_params_default(4);
    dade_threadpool_t pool = dade_threadpool_new(&p);
    dade_backend_cpu_set_threadpool(b, pool);
    ASSERT_EQ(dade_backend_graph_compute(b, g.graph), DADE_STATUS_SUCCESS);
    const std::set<pid_t> attached = g.rec.take();
    EXPECT_EQ(attached.size(), 4u);
    int shared = 0;
    for (pid_t id : attached) {
        // count() on a set gives 0 or 1, so the sum is the number of threads the two sets have in
        // common.
        shared += (int) own.count(id);
    }
    EXPECT_EQ(shared, 1); // only the calling thread
    // Detached before it is freed: the backend lives until the end of the test and would otherwise
    // keep a pointer to a pool that no longer exists.
    dade_backend_cpu_set_threadpool(b, nullptr);
    dade_threadpool_free(pool);
}

// ---------------------------------------------------------------------------
// Registration and extension functions
// ---------------------------------------------------------------------------

TEST(CpuReg, RegistrationObject) {
    dade_backend_reg_t reg = dade_backend_cpu_reg();
    ASSERT_NE(reg, nullptr);
    // Repeated calls return the same object, so registrations can be compared by address, as the
    // device check below does.
    EXPECT_EQ(reg, dade_backend_cpu_reg());
    EXPECT_EQ(reg->api_version, 3);
    EXPECT_STREQ(dade_backend_reg_name(reg), "CPU");
    EXPECT_EQ(dade_backend_reg_dev_count(reg), 1u);
    dade_backend_dev_t dev = dade_backend_reg_dev_get(reg, 0);
    EXPECT_EQ(dev, cpu_dev());
    EXPECT_EQ(dade_backend_dev_backend_reg(dev), reg);
}

TEST(CpuRegDeathTest, OnlyDeviceZeroExists) {
    // The registration reports one device, so 1 is the first index out of range. It stops the
    // process instead of returning null.
    EXPECT_DEATH(dade_backend_reg_dev_get(dade_backend_cpu_reg(), 1), assert_re("index == 0"));
}

TEST(CpuReg, ProcAddressTable) {
    dade_backend_reg_t reg = dade_backend_cpu_reg();
    // The first two entries are found under general names without "cpu", while the functions
    // behind them are the CPU backend's own. Callers look them up by these strings, so renaming a
    // function must not change its entry.
    const struct {
        const char * name;
        void * fn;
    } named[] = {
        { "dade_backend_set_n_threads",      (void *) dade_backend_cpu_set_n_threads },
        { "dade_backend_set_abort_callback", (void *) dade_backend_cpu_set_abort_callback },
        { "dade_backend_cpu_numa_init",      (void *) dade_numa_init },
        { "dade_backend_cpu_is_numa",        (void *) dade_is_numa },
        { "dade_backend_cpu_set_use_ref",    (void *) dade_backend_cpu_set_use_ref },
        { "dade_threadpool_new",             (void *) dade_threadpool_new },
        { "dade_threadpool_free",            (void *) dade_threadpool_free },
        { "dade_backend_cpu_set_threadpool", (void *) dade_backend_cpu_set_threadpool },
    };
    for (const auto & e : named) {
        EXPECT_EQ(dade_backend_reg_get_proc_address(reg, e.name), e.fn) << e.name;
    }
    // These two are checked for presence alone; the tests further down call them and examine what
    // they return.
    EXPECT_NE(dade_backend_reg_get_proc_address(reg, "dade_backend_dev_get_extra_bufts"), nullptr);
    EXPECT_NE(dade_backend_reg_get_proc_address(reg, "dade_backend_get_features"), nullptr);

    // exact names only
    for (const char * name : { "", "dade_backend_set_n_thread", "DADE_BACKEND_SET_N_THREADS",
                               "dade_backend_set_n_threads ", "dade_backend_cpu_init", "dade_backend_comm_init" }) {
        // The list holds near misses (a letter short, upper case, a trailing blank) and names that
        // have no entry in the table. Each gives null, so a caller can probe for a function.
        EXPECT_EQ(dade_backend_reg_get_proc_address(reg, name), nullptr) << name;
    }
}

TEST(CpuReg, SetNThreadsThroughTheTable) {
    // The table returns an untyped pointer, so the cast has to name the exact signature; nothing
    // checks it at run time.
    auto fn = (dade_backend_set_n_threads_t) dade_backend_reg_get_proc_address(dade_backend_cpu_reg(),
                                                                               "dade_backend_set_n_threads");
    ASSERT_NE(fn, nullptr);
    Backend b;
    fn(b, 7);
    EXPECT_EQ(b.ctx()->n_threads, 7);
    // The range rule holds on this path too: zero is refused and the 7 stays.
    fn(b, 0);
    EXPECT_EQ(b.ctx()->n_threads, 7);
}

TEST(CpuReg, ExtraBufferTypesListIsNullTerminated) {
    auto fn = (dade_backend_dev_get_extra_bufts_t) dade_backend_reg_get_proc_address(
        dade_backend_cpu_reg(), "dade_backend_dev_get_extra_bufts");
    ASSERT_NE(fn, nullptr);
    dade_backend_buffer_type_t * list = fn(cpu_dev());
    ASSERT_NE(list, nullptr);
    // The C++ vector is the reference. The C list has the same order and one more entry, the null
    // by which a caller finds its end.
    const auto & bufts = dade_backend_cpu_get_extra_buffer_types();
    for (size_t i = 0; i < bufts.size(); i++) {
        EXPECT_EQ(list[i], bufts[i]);
    }
    EXPECT_EQ(list[bufts.size()], nullptr);
    EXPECT_EQ(fn(cpu_dev()), list); // built once
}

TEST(CpuReg, FeaturesAreTheExecutorsAndEndWithNull) {
    auto fn = (dade_backend_get_features_t) dade_backend_reg_get_proc_address(dade_backend_cpu_reg(),
                                                                              "dade_backend_get_features");
    ASSERT_NE(fn, nullptr);
    const dade_backend_feature * f = fn(dade_backend_cpu_reg());
    const dade_cpu_feature * expected = dade_cpu_get_features();
    // Declared outside the loop because its final value, the number of features, is the index of
    // the closing entry checked afterwards.
    size_t i = 0;
    for (; expected[i].name != nullptr; i++) {
        // Stops the test if the backend's list is shorter than the executor's; going on would pass
        // null names to the comparison and read past the end.
        ASSERT_NE(f[i].name, nullptr);
        EXPECT_STREQ(f[i].name, expected[i].name);
        EXPECT_STREQ(f[i].value, expected[i].value);
    }
    EXPECT_EQ(f[i].name, nullptr);
    EXPECT_EQ(f[i].value, nullptr);
    // The fixed names below are expected only on a machine with AVX2; elsewhere the comparison
    // with the executor's list is the whole test.
    if (dade_cpu_has_avx2()) {
        std::vector<std::string> names;
        for (size_t j = 0; f[j].name; j++) {
            names.push_back(f[j].name);
        }
        std::vector<std::string> head = { "SSE3", "SSSE3", "AVX", "AVX2", "F16C", "FMA", "BMI2" };
        if (dade_cpu_has_avx_vnni()) {
            // Position 3 is right after AVX, which gives SSE3, SSSE3, AVX, AVX_VNNI, AVX2 and so
            // on.
            head.insert(head.begin() + 3, "AVX_VNNI");
        }
        // Must come before the comparison: with fewer names, names.begin() + head.size() would lie
        // past the end of the vector.
        ASSERT_GE(names.size(), head.size());
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + head.size()), head);
    }
}

// ---------------------------------------------------------------------------
// Device
// ---------------------------------------------------------------------------

TEST(CpuDevice, NamesTypeAndMemory) {
    dade_backend_dev_t dev = cpu_dev();
    EXPECT_STREQ(dade_backend_dev_name(dev), "CPU");
    EXPECT_STREQ(dade_backend_dev_description(dev), dade_cpu_get_description());
    EXPECT_EQ(dade_backend_dev_type(dev), DADE_BACKEND_DEVICE_TYPE_CPU);

    size_t free = 1, total = 2;
    dade_backend_dev_memory(dev, &free, &total);
    EXPECT_GT(total, 0u);
    // free is the system's available memory: never more than the total, and
    // the same figure the executor reports
    EXPECT_GT(free, 0u);
    EXPECT_LE(free, total);
    // Physical pages times page size. Each factor is widened to size_t first, so the product is
    // formed in that type.
    EXPECT_EQ(total, (size_t) sysconf(_SC_PHYS_PAGES) * (size_t) sysconf(_SC_PAGESIZE));
    size_t cpu_free = 0, cpu_total = 0;
    dade_cpu_get_memory(&cpu_free, &cpu_total);
    // The totals alone are compared, because the amount of free memory can change between the two
    // queries.
    EXPECT_EQ(cpu_total, total);
}

TEST(CpuDevice, Props) {
    dade_backend_dev_props props;
    // Fills the structure with ones so that a field the device fails to set stands out: an
    // untouched device_id would not be null and an untouched flag would not be false.
    memset(&props, 0xff, sizeof(props));
    dade_backend_dev_get_props(cpu_dev(), &props);
    EXPECT_STREQ(props.name, "CPU");
    EXPECT_STREQ(props.description, dade_cpu_get_description());
    EXPECT_EQ(props.type, DADE_BACKEND_DEVICE_TYPE_CPU);
    EXPECT_LE(props.memory_free, props.memory_total);
    EXPECT_GT(props.memory_free, 0u);
    EXPECT_EQ(props.device_id, nullptr);
    EXPECT_FALSE(props.caps.async);
    // The flags have to agree with what the device does: no host buffer type and no events, as the
    // next test finds, but buffers over caller memory, as the one after it shows.
    EXPECT_FALSE(props.caps.host_buffer);
    EXPECT_TRUE(props.caps.buffer_from_host_ptr);
    EXPECT_FALSE(props.caps.events);
    EXPECT_TRUE(props.caps.mapped_weights);
}

TEST(CpuDevice, BufferTypes) {
    dade_backend_dev_t dev = cpu_dev();
    EXPECT_EQ(dade_backend_dev_buffer_type(dev), dade_backend_cpu_buffer_type());
    EXPECT_EQ(dade_backend_dev_host_buffer_type(dev), nullptr);
    EXPECT_EQ(dade_backend_event_new(dev), nullptr);
    EXPECT_TRUE(dade_backend_dev_supports_buft(dev, dade_backend_cpu_buffer_type()));

    // A fake type as it is first made does not report host memory, and the device declines it.
    backend_test::FakeBuft device_mem;
    EXPECT_FALSE(dade_backend_dev_supports_buft(dev, device_mem.get()));
    backend_test::FakeBuft host_mem;
    // The same kind of fake, now reporting host memory. That is enough for the device, although
    // the type is not one of its own.
    host_mem.has_is_host = true;
    host_mem.host        = true;
    host_mem.rebuild();
    EXPECT_TRUE(dade_backend_dev_supports_buft(dev, host_mem.get()));
}

TEST(CpuDevice, BufferFromHostPointer) {
    // Static and aligned to 64 bytes, so the memory outlives the buffer laid over it and starts on
    // the boundary the CPU backend's own work buffer uses.
    alignas(64) static float mem[64];
    dade_backend_buffer_t buf = dade_backend_dev_buffer_from_host_ptr(cpu_dev(), mem, sizeof(mem), 16);
    ASSERT_NE(buf, nullptr);
    // The same address as given: the buffer uses the caller's memory in place and makes no copy.
    EXPECT_EQ(dade_backend_buffer_get_base(buf), (void *) mem);
    EXPECT_EQ(dade_backend_buffer_get_size(buf), sizeof(mem));
    EXPECT_TRUE(dade_backend_buffer_is_host(buf));
    // Releases the buffer object; the array has static storage and must be left alone.
    dade_backend_buffer_free(buf);
}

// ---------------------------------------------------------------------------
// Which nodes the device accepts
// ---------------------------------------------------------------------------

// Nodes made by hand: only the fields the rules read are set.
struct Nodes {
    backend_test::Ctx ctx{ true, 1 << 20 };

    dade_tensor * leaf(dade_type type, int64_t ne0 = 64, int64_t ne1 = 4, int64_t ne2 = 1, int64_t ne3 = 1) {
        return dade_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    }
    // Fills in the fields directly, so no operator constructor checks types or shapes, and
    // combinations can be put to the device that it should refuse. The result is 64 values long
    // whatever the operator, so these nodes are for asking and must not be computed.
    dade_tensor * node(dade_op op, dade_type type, std::initializer_list<dade_tensor *> srcs) {
        dade_tensor * t = dade_new_tensor_1d(ctx, type, 64);
        t->op = op;
        int i = 0;
        for (dade_tensor * s : srcs) {
            // The position in the list becomes the source number, which matters where a rule looks
            // at one particular source.
            t->src[i++] = s;
        }
        return t;
    }
    dade_tensor * mul_mat(dade_type t0, dade_type t1, dade_type dst = DADE_TYPE_F32) {
        return node(DADE_OP_MUL_MAT, dst, { leaf(t0, 256), leaf(t1, 256) });
    }
};

bool supports(const dade_tensor * op) {
    return dade_backend_dev_supports_op(cpu_dev(), op);
}

// A build whose f16 weights multiply f16 activations (DADE_TEST_F16_DOT_F16)
// widens no other 16-bit input to f16 or f32 operands: f32 weights decline
// f16 input, f16 weights bf16 input.
#if defined(DADE_TEST_F16_DOT_F16)
const bool kF32WeightsTakeF16 = false;
const bool kF16WeightsTakeBf16 = false;
#else
const bool kF32WeightsTakeF16 = true;
const bool kF16WeightsTakeBf16 = true;
#endif

TEST(CpuDeviceSupportsOp, MulMatByWeightAndActivationType) {
    Nodes n;
    // The table shows the rule: f32 activations go with the weights listed here, and another type
    // is accepted if it is the one the weight's dot product takes, such as q8_0 for q4_0, q8_1 for
    // q4_1 and q8_K for q4_K. Float weights may take further 16-bit types, in part depending on
    // the build.
    const struct {
        dade_type t0, t1;
        bool expected;
    } cases[] = {
        { DADE_TYPE_Q4_0, DADE_TYPE_F32, true },
        { DADE_TYPE_Q4_0, DADE_TYPE_Q8_0, true },   // q4_0's second operand type
        { DADE_TYPE_Q4_0, DADE_TYPE_F16, false },
        { DADE_TYPE_Q4_0, DADE_TYPE_Q8_1, false },
        { DADE_TYPE_Q4_1, DADE_TYPE_Q8_1, true },
        { DADE_TYPE_Q4_K, DADE_TYPE_Q8_K, true },
        { DADE_TYPE_Q4_K, DADE_TYPE_Q8_0, false },
        { DADE_TYPE_Q4_K, DADE_TYPE_BF16, false },
        { DADE_TYPE_F32, DADE_TYPE_F16, kF32WeightsTakeF16 }, // f32 rows take f16 and bf16 activations
        { DADE_TYPE_F32, DADE_TYPE_BF16, true },
        { DADE_TYPE_F16, DADE_TYPE_F32, true },
        { DADE_TYPE_F16, DADE_TYPE_F16, true },
        { DADE_TYPE_F16, DADE_TYPE_BF16, kF16WeightsTakeBf16 },
        { DADE_TYPE_BF16, DADE_TYPE_BF16, true },
        { DADE_TYPE_BF16, DADE_TYPE_F16, false },
        { DADE_TYPE_BF16, DADE_TYPE_F32, true },
        { DADE_TYPE_IQ2_XS, DADE_TYPE_Q8_K, true },
        { DADE_TYPE_IQ2_XS, DADE_TYPE_Q8_0, false },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(supports(n.mul_mat(c.t0, c.t1)), c.expected)
            << dade_type_name(c.t0) << " x " << dade_type_name(c.t1);
    }
}

TEST(CpuDeviceSupportsOp, MulMatWithHadamardHint) {
    Nodes n;
    // The same node as a plain product plus the hint, so a different answer for the same types can
    // only come from the hint.
    auto hinted = [&](dade_type t0, dade_type t1, dade_type dst) {
        dade_tensor * t = n.mul_mat(t0, t1, dst);
        dade_mul_mat_set_hint(t, 1);
        return t;
    };
    EXPECT_TRUE(supports(hinted(DADE_TYPE_F32, DADE_TYPE_F32, DADE_TYPE_F32)));
    // True in both builds: the transform reads f16 itself, also where kF32WeightsTakeF16 is false
    // for a plain product.
    EXPECT_TRUE(supports(hinted(DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_F32)));
    // bf16 would do for a plain product, not for the transform
    EXPECT_TRUE(supports(n.mul_mat(DADE_TYPE_F32, DADE_TYPE_BF16)));
    EXPECT_FALSE(supports(hinted(DADE_TYPE_F32, DADE_TYPE_BF16, DADE_TYPE_F32)));
    // without an f32 weight or an f32 result the hint plays no part
    EXPECT_EQ(supports(hinted(DADE_TYPE_F16, DADE_TYPE_BF16, DADE_TYPE_F32)), kF16WeightsTakeBf16);
    EXPECT_TRUE(supports(hinted(DADE_TYPE_F16, DADE_TYPE_F32, DADE_TYPE_F32)));
    // The pair refused above, f32 by bf16, is accepted here because the result is f16, so the
    // ordinary rule applies.
    EXPECT_TRUE(supports(hinted(DADE_TYPE_F32, DADE_TYPE_BF16, DADE_TYPE_F16)));
    // Refused by the ordinary rule already; the hint does not make an unsupported pair acceptable.
    EXPECT_FALSE(supports(hinted(DADE_TYPE_Q4_0, DADE_TYPE_F16, DADE_TYPE_F32)));
}

TEST(CpuDeviceSupportsOp, CopiesIntoTypesWithoutAConversion) {
    Nodes n;
    const dade_type refused[] = { DADE_TYPE_IQ2_XXS, DADE_TYPE_IQ2_XS, DADE_TYPE_IQ3_XXS, DADE_TYPE_IQ1_S,
                                  DADE_TYPE_IQ3_S,   DADE_TYPE_IQ2_S,  DADE_TYPE_IQ1_M };
    const dade_type accepted[] = { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_BF16, DADE_TYPE_Q4_0,
                                   DADE_TYPE_Q8_0, DADE_TYPE_Q4_K, DADE_TYPE_IQ4_NL, DADE_TYPE_IQ4_XS };
    // Both operators write into an existing tensor and convert to its type, so one list of
    // destination types serves the two.
    for (dade_op op : { DADE_OP_CPY, DADE_OP_SET_ROWS }) {
        for (dade_type t : refused) {
            // The source is plain f32 each time, so the answer depends on the destination type
            // alone.
            EXPECT_FALSE(supports(n.node(op, t, { n.leaf(DADE_TYPE_F32), n.leaf(t) }))) << dade_type_name(t);
        }
        for (dade_type t : accepted) {
            EXPECT_TRUE(supports(n.node(op, t, { n.leaf(DADE_TYPE_F32), n.leaf(t) }))) << dade_type_name(t);
        }
    }
    // other operators into the same types are not concerned
    EXPECT_TRUE(supports(n.node(DADE_OP_DUP, DADE_TYPE_IQ2_XS, { n.leaf(DADE_TYPE_IQ2_XS, 256) })));
}

// The row gather declines the tables its kernel cannot widen (it would stop
// the process), and takes the float, integer and quantised ones.
TEST(CpuDeviceSupportsOp, RowGatherByTableType) {
    Nodes n;
    const struct {
        dade_type type;
        bool      supported;
    } cases[] = {
        { DADE_TYPE_F32, true },   { DADE_TYPE_F16, true },  { DADE_TYPE_BF16, true },
        { DADE_TYPE_I32, true },   { DADE_TYPE_Q4_0, true }, { DADE_TYPE_Q8_0, true },
        { DADE_TYPE_Q6_K, true },  { DADE_TYPE_I8, false },  { DADE_TYPE_I16, false },
        { DADE_TYPE_I64, false },  { DADE_TYPE_F64, false }, { DADE_TYPE_Q8_K, false },
    };
    for (const auto & c : cases) {
        // An i32 table is gathered as i32, while the others are asked for as f32, the type the
        // kernel would have to widen them to.
        const dade_type out = c.type == DADE_TYPE_I32 ? DADE_TYPE_I32 : DADE_TYPE_F32;
        EXPECT_EQ(supports(n.node(DADE_OP_GET_ROWS, out, { n.leaf(c.type, 256), n.leaf(DADE_TYPE_I32, 4, 1) })),
                  c.supported)
            << dade_type_name(c.type);
    }
}

TEST(CpuDeviceSupportsOp, GradientAndBackwardOperators) {
    Nodes n;
    const auto F32 = DADE_TYPE_F32, F16 = DADE_TYPE_F16, BF16 = DADE_TYPE_BF16;

    EXPECT_TRUE(supports(n.node(DADE_OP_GET_ROWS_BACK, F32, { n.leaf(F32), n.leaf(DADE_TYPE_I32) })));
    EXPECT_TRUE(supports(n.node(DADE_OP_GET_ROWS_BACK, F32, { n.leaf(F16), n.leaf(DADE_TYPE_I32) })));
    EXPECT_FALSE(supports(n.node(DADE_OP_GET_ROWS_BACK, F32, { n.leaf(BF16), n.leaf(DADE_TYPE_I32) })));

    // The two sources have different rules: the first must be f32, the second may be f32 or f16.
    EXPECT_TRUE(supports(n.node(DADE_OP_IM2COL_BACK, F32, { n.leaf(F32), n.leaf(F32) })));
    EXPECT_TRUE(supports(n.node(DADE_OP_IM2COL_BACK, F32, { n.leaf(F32), n.leaf(F16) })));
    EXPECT_FALSE(supports(n.node(DADE_OP_IM2COL_BACK, F32, { n.leaf(F32), n.leaf(BF16) })));
    EXPECT_FALSE(supports(n.node(DADE_OP_IM2COL_BACK, F32, { n.leaf(F16), n.leaf(F32) })));

    auto soft_max_back = [&](dade_type t0, dade_type t1, float max_bias) {
        dade_tensor * t = n.node(DADE_OP_SOFT_MAX_BACK, F32, { n.leaf(t0), n.leaf(t1) });
        const float params[2] = { 1.0f, max_bias };
        // op_params holds integers, as the scan test below also uses it, so the floats are copied
        // bit by bit. An assignment would convert instead and turn a bias of 0.5 into 0.
        memcpy(t->op_params, params, sizeof(params));
        return t;
    };
    EXPECT_TRUE(supports(soft_max_back(F32, F32, 0.0f)));
    // Minus zero has a different bit pattern from zero but compares equal to it, so the rule has
    // to compare the value as a float.
    EXPECT_TRUE(supports(soft_max_back(F32, F32, -0.0f)));
    EXPECT_FALSE(supports(soft_max_back(F32, F32, 0.5f)));
    EXPECT_FALSE(supports(soft_max_back(F32, F16, 0.0f)));
    EXPECT_FALSE(supports(soft_max_back(F16, F32, 0.0f)));
}

TEST(CpuDeviceSupportsOp, OuterProduct) {
    Nodes n;
    const auto F32 = DADE_TYPE_F32;
    // ne2_0 and ne2_1 are the third dimensions of the two sources, so each case states directly
    // whether they agree.
    auto out_prod = [&](dade_type dst, dade_type t0, int64_t ne2_0, dade_type t1, int64_t ne2_1) {
        return n.node(DADE_OP_OUT_PROD, dst, { n.leaf(t0, 256, 4, ne2_0, 1), n.leaf(t1, 64, 4, ne2_1, 1) });
    };
    EXPECT_TRUE(supports(out_prod(F32, F32, 2, F32, 4)));  // f32 weights broadcast freely
    EXPECT_TRUE(supports(out_prod(F32, DADE_TYPE_F16, 3, F32, 3)));
    // One against three would need broadcasting, which is accepted for f32 weights but not for f16
    // or quantised ones.
    EXPECT_FALSE(supports(out_prod(F32, DADE_TYPE_F16, 1, F32, 3)));
    EXPECT_TRUE(supports(out_prod(F32, DADE_TYPE_Q4_0, 2, F32, 2)));
    EXPECT_FALSE(supports(out_prod(F32, DADE_TYPE_Q4_0, 1, F32, 2)));
    // The dimensions agree here, so the refusal is due to the bf16 weights. In the next two lines
    // it is due to a result and a second source that are not f32.
    EXPECT_FALSE(supports(out_prod(F32, DADE_TYPE_BF16, 2, F32, 2)));
    EXPECT_FALSE(supports(out_prod(DADE_TYPE_F16, F32, 1, F32, 1)));
    EXPECT_FALSE(supports(out_prod(F32, F32, 1, DADE_TYPE_F16, 1)));
    // the fourth dimension counts as well
    dade_tensor * t = n.node(DADE_OP_OUT_PROD, F32, { n.leaf(DADE_TYPE_F16, 256, 4, 1, 2), n.leaf(F32, 64, 4, 1, 3) });
    // The third dimensions agree (1 and 1) and the fourth do not (2 and 3), so a rule that
    // compared only the third would accept this node.
    EXPECT_FALSE(supports(t));
}

TEST(CpuDeviceSupportsOp, ConvolutionAndScan) {
    Nodes n;
    dade_tensor * kernel = n.leaf(DADE_TYPE_F32, 3, 3, 8, 16);
    EXPECT_TRUE(supports(n.node(DADE_OP_CONV_2D, DADE_TYPE_F32, { kernel, n.leaf(DADE_TYPE_F32) })));
    dade_tensor * permuted = dade_permute(n.ctx, kernel, 1, 0, 2, 3);
    // Swapping the first two axes of a 3 x 3 kernel leaves the shape as it was and changes only
    // the strides, so the refusal comes from the memory layout.
    EXPECT_FALSE(supports(n.node(DADE_OP_CONV_2D, DADE_TYPE_F32, { permuted, n.leaf(DADE_TYPE_F32) })));

    auto scan = [&](int32_t K, int64_t a_ne0) {
        dade_tensor * A = n.leaf(DADE_TYPE_F32, a_ne0, 4);
        dade_tensor * t = n.node(DADE_OP_SSM_SCAN, DADE_TYPE_F32,
                                 { n.leaf(DADE_TYPE_F32), n.leaf(DADE_TYPE_F32), n.leaf(DADE_TYPE_F32), A });
        // The value the rule reads from the node, together with the first dimension of the fourth
        // source. The cases show that 1 goes with either size, while 4 needs that dimension to be
        // 1.
        t->op_params[0] = K;
        return t;
    };
    EXPECT_TRUE(supports(scan(1, 16)));
    EXPECT_TRUE(supports(scan(4, 1)));
    EXPECT_FALSE(supports(scan(4, 16)));
}

TEST(CpuDeviceSupportsOp, ViewsAndOtherOperatorsAlways) {
    Nodes n;
    for (dade_op op : { DADE_OP_NONE, DADE_OP_RESHAPE, DADE_OP_VIEW, DADE_OP_PERMUTE, DADE_OP_TRANSPOSE }) {
        // even over an odd type
        EXPECT_TRUE(supports(n.node(op, DADE_TYPE_IQ1_M, { n.leaf(DADE_TYPE_IQ1_M, 256) })));
    }
    // A quantised first operand of an ADD is taken without a rule of its own, as are the two
    // operators below.
    EXPECT_TRUE(supports(n.node(DADE_OP_ADD, DADE_TYPE_F32, { n.leaf(DADE_TYPE_Q4_0, 256), n.leaf(DADE_TYPE_F32) })));
    EXPECT_TRUE(supports(n.node(DADE_OP_SOFT_MAX, DADE_TYPE_F32, { n.leaf(DADE_TYPE_F32) })));
    EXPECT_TRUE(supports(n.node(DADE_OP_ROPE, DADE_TYPE_F16, { n.leaf(DADE_TYPE_F16), n.leaf(DADE_TYPE_I32) })));
}

// ---------------------------------------------------------------------------
// Extra buffer types decide for the nodes that read their tensors
// ---------------------------------------------------------------------------

struct FakeExtra : dade::cpu::extra_buffer_type {
    // The reply is set by the test, while asked and last record the questions. That tells an
    // answer given by this type from the same answer reached by the device's ordinary rules.
    bool answer = false;
    int  asked  = 0;
    const dade_tensor * last = nullptr;
    bool supports_op(dade_backend_device *, const dade_tensor * op) override {
        ++asked;
        last = op;
        return answer;
    }
    dade::cpu::tensor_traits * get_tensor_traits(const dade_tensor *) override { return nullptr; }
};

// Adds a fake extra buffer type to the CPU device's list for one test.
struct ExtraBuftScope {
    FakeExtra extra;
    backend_test::FakeBuft fake;
    dade_backend_buffer_t buffer;

    // The device finds supports_op through the context of the buffer type, so the pointer is set
    // before the type joins the list. The list belongs to the whole process, which is why the
    // destructor has to take the entry out again.
    ExtraBuftScope() {
        fake.buft.context = &extra;
        dade_backend_cpu_get_extra_buffer_types().push_back(fake.get());
        // An empty buffer with no memory and no functions: it is there to link a tensor to the
        // fake buffer type.
        buffer = dade_backend_buffer_init(fake.get(), dade_backend_buffer_i{}, nullptr, 0);
    }
    ~ExtraBuftScope() {
        dade_backend_buffer_free(buffer);
        // Removes the last entry, which is this one as long as scopes end in the reverse order of
        // their creation and nothing else is added in between.
        dade_backend_cpu_get_extra_buffer_types().pop_back();
    }
};

TEST(CpuDeviceSupportsOp, ExtraBufferTypeDecides) {
    Nodes n;
    ExtraBuftScope scope;
    dade_tensor * w = n.leaf(DADE_TYPE_Q4_0, 256);
    // Set by hand, because these nodes are made without being allocated. The buffer's type is what
    // brings the fake into the decision.
    w->buffer = scope.buffer;

    // an ADD is always accepted on its own, and a copy into iq2_xs never
    dade_tensor * add = n.node(DADE_OP_ADD, DADE_TYPE_F32, { w, n.leaf(DADE_TYPE_F32) });
    dade_tensor * cpy = n.node(DADE_OP_CPY, DADE_TYPE_IQ2_XS, { w, n.leaf(DADE_TYPE_IQ2_XS, 256) });
    // Each reply is the opposite of the ordinary one: false for the ADD, true for the copy into
    // iq2_xs. Agreement with the fake therefore proves that its word replaces the usual rules.
    scope.extra.answer = false;
    EXPECT_FALSE(supports(add));
    EXPECT_EQ(scope.extra.last, add);
    scope.extra.answer = true;
    EXPECT_TRUE(supports(cpy));
    EXPECT_EQ(scope.extra.last, cpy);

    // the fourth source is looked at, the fifth is not
    scope.extra.asked = 0;
    dade_tensor * third = n.node(DADE_OP_MUL_MAT, DADE_TYPE_F32,
                                 { n.leaf(DADE_TYPE_Q4_0, 256), n.leaf(DADE_TYPE_F16, 256), n.leaf(DADE_TYPE_F32), w });
    EXPECT_TRUE(supports(third)); // q4_0 x f16 alone would be refused
    // Asked once for the node, although the three sources before w lie in no extra buffer.
    EXPECT_EQ(scope.extra.asked, 1);
    dade_tensor * fifth = n.node(DADE_OP_MUL_MAT, DADE_TYPE_F32,
                                 { n.leaf(DADE_TYPE_Q4_0, 256), n.leaf(DADE_TYPE_F16, 256), n.leaf(DADE_TYPE_F32),
                                   n.leaf(DADE_TYPE_F32), w });
    // The fake would still say yes, but w is now in a slot that is not looked at, so q4_0 by f16
    // is refused as usual and the count stays at 1.
    EXPECT_FALSE(supports(fifth));
    EXPECT_EQ(scope.extra.asked, 1);

    // views never ask
    scope.extra.answer = false;
    EXPECT_TRUE(supports(n.node(DADE_OP_VIEW, DADE_TYPE_Q4_0, { w })));
    EXPECT_EQ(scope.extra.asked, 1);

    // a source in an ordinary buffer does not make the type decide
    backend_test::FakeBuft plain;
    // Its type was never added to the device's list, unlike the one in scope.
    dade_backend_buffer_t plain_buf = dade_backend_buffer_init(plain.get(), dade_backend_buffer_i{}, nullptr, 0);
    dade_tensor * v = n.leaf(DADE_TYPE_F32);
    v->buffer = plain_buf;
    // The fake still answers false, so this acceptance comes from the ordinary rules, and the
    // unchanged count confirms that it was not asked.
    EXPECT_TRUE(supports(n.node(DADE_OP_ADD, DADE_TYPE_F32, { v, n.leaf(DADE_TYPE_F32) })));
    EXPECT_EQ(scope.extra.asked, 1);
    dade_backend_buffer_free(plain_buf);

    // the device can use the extra type's buffers although they are not host memory
    EXPECT_TRUE(dade_backend_dev_supports_buft(cpu_dev(), scope.fake.get()));
}

} // namespace

}  // namespace test_cpu_backend
