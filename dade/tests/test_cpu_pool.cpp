// Thread pool: creation, CPU masks, pause and resume, graph counter,
// fewer active threads than workers, and waits that never spin without end
// (real-time priority, more threads than processors).

#include "test_cpu_util.h"
#include "test_product_util.h"
#include "cpu_mask_scope.h"
#include "dade-cpu/dade-cpu-impl.h"
#include "dade-cpu/weights-ahead.h"
#include "test_repack_util.h"
#include "dade-backend.h"
#include "dade-backend-impl.h"
#include "dade-ops-model.h"
#include "dade-quantize.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace test_cpu_pool {

using namespace cpu_test;

namespace {

dade_threadpool * make_pool(int n, uint32_t poll = 0, bool paused = false) {
    dade_threadpool_params p = dade_threadpool_params_default(n);
    p.poll   = poll;
    p.paused = paused;
    return dade_threadpool_new(&p);
}

// A k x m q8_0 weight of values uniform in [-1, 1].
dade_tensor * q8_0_weight(dade_context * ctx, std::mt19937 & rng, int64_t k, int64_t m) {
    std::vector<float> src((size_t) (k * m));
    test_util::uniform_float u(-1.0f, 1.0f);
    for (float & f : src) {
        f = u(rng);
    }
    dade_tensor * w = dade_new_tensor_2d(ctx, DADE_TYPE_Q8_0, k, m);
    dade_quantize_chunk(DADE_TYPE_Q8_0, src.data(), w->data, 0, m, k, nullptr);
    return w;
}

// What the pool planned for the graph it computed last.
struct plan_shape {
    std::vector<std::array<int32_t, 4>> units; // first, last, nth, group
    std::vector<int32_t>                order;
    std::vector<uint8_t>                info, barriers;
    bool operator==(const plan_shape & o) const {
        return units == o.units && order == o.order && info == o.info && barriers == o.barriers;
    }
};

plan_shape shape_of(dade_threadpool * pool) {
    const dade_cpu_job * job = dade_cpu_current_job(pool);
    plan_shape           p;
    for (const dade_cpu_unit & u : job->units) {
        p.units.push_back({ u.first, u.last, u.nth, u.group ? 1 : 0 });
    }
    p.order    = job->order;
    p.info     = job->node_info;
    p.barriers = pool->barrier_after;
    return p;
}

// A chain of n additions: each node reads the previous one, so a missing
// barrier shows as a wrong sum.
struct chain {
    dade_tensor * x;
    dade_tensor * last;
    dade_cgraph * gf;
};

chain make_chain(dade_context * ctx, int n, int64_t len = 64) {
    chain c;
    c.x = dade_new_tensor_1d(ctx, DADE_TYPE_F32, len);
    for (int64_t i = 0; i < len; ++i) {
        ((float *) c.x->data)[i] = 1.0f;
    }
    dade_tensor * cur = c.x;
    for (int i = 0; i < n; ++i) {
        cur = dade_add(ctx, cur, c.x);
    }
    c.last = cur;
    c.gf   = dade_new_graph(ctx);
    dade_build_forward_expand(c.gf, cur);
    return c;
}

// Layers of a product of 256 x 256 seeded weights, its norm times the
// norms' weight nw (a fused pair) and the sum with the layer's input, from
// the 256 values of x (seeded ones when x is null); h is the last sum.
struct norm_chain {
    dade_tensor * x, * nw, * h;
};

norm_chain make_norm_chain(dade_context * ctx, std::mt19937 & rng, int layers, dade_tensor * x = nullptr) {
    if (x == nullptr) {
        x = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 256);
        fill_uniform(x, rng, -1.0f, 1.0f);
    }
    norm_chain c{ x, dade_new_tensor_1d(ctx, DADE_TYPE_F32, 256), x };
    fill_uniform(c.nw, rng, -1.0f, 1.0f);
    for (int l = 0; l < layers; ++l) {
        dade_tensor * w = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 256, 256);
        fill_uniform(w, rng, -0.1f, 0.1f);
        c.h = dade_add(ctx, dade_mul(ctx, dade_rms_norm(ctx, dade_mul_mat(ctx, w, c.h), 1e-5f), c.nw), c.h);
    }
    return c;
}

// A graph on a CPU backend of n threads with a pool of its own, for the
// kept-plan tests: keep() computes it three times (both of the pool's job
// records then hold its plan), kept() asks for the plan by the calling
// thread's check, threads_find_it_stale() by the compute's threads (false:
// the plan held, and the graph was computed with it).
struct kept_plans {
    dade_cgraph *     gf;
    int               n;
    dade_threadpool * pool;
    dade_backend_t    be;

    kept_plans(dade_cgraph * g, int n_threads)
        : gf(g), n(n_threads), pool(make_pool(n_threads, 1)), be(dade_backend_cpu_init()) {
        dade_backend_cpu_set_n_threads(be, n);
        dade_backend_cpu_set_threadpool(be, pool);
    }
    ~kept_plans() {
        dade_backend_free(be);
        dade_threadpool_free(pool);
    }
    void keep() {
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(dade_backend_graph_compute(be, gf), DADE_STATUS_SUCCESS);
        }
    }
    bool kept() {
        dade_cplan plan;
        return dade_cpu_kept_plan(pool, gf, n, false, false, &plan);
    }
    bool threads_find_it_stale() {
        dade_cplan plan;
        // the settings alone decide whether the threads check it
        if (!dade_cpu_kept_plan_to_check(pool, gf, n, false, false, &plan)) {
            ADD_FAILURE() << "the plan is not left to the threads' check";
            return false;
        }
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.empty() ? nullptr : work.data();
        bool stale     = false;
        EXPECT_EQ(dade_cpu_graph_compute_checking(gf, &plan, n, &stale), DADE_STATUS_SUCCESS);
        return stale;
    }
};

void expect_chain(const chain & c, int n) {
    for (int64_t i = 0; i < c.last->ne[0]; ++i) {
        ASSERT_EQ(((float *) c.last->data)[i], (float) (n + 1)) << i;
    }
}

TEST(CpuPool, OneThreadPoolCountsGraphs) {
    context ctx(8);
    chain c = make_chain(ctx, 5);
    dade_threadpool * pool = make_pool(1);
    const int32_t w0 = pool->graph_word.load();
    ASSERT_EQ(compute(c.gf, 1, pool), DADE_STATUS_SUCCESS);
    ASSERT_EQ(compute(c.gf, 1, pool), DADE_STATUS_SUCCESS);
    const int32_t w1 = pool->graph_word.load();
    EXPECT_EQ(w1 & 0xffff, 1);
    EXPECT_EQ(((uint32_t) w1 >> 16) - ((uint32_t) w0 >> 16), 2u);
    expect_chain(c, 5);
    dade_threadpool_free(pool);
}

// Nodes large enough for every thread activate the requested count; a
// graph of small nodes, whose units are one task each, wakes no worker.
TEST(CpuPool, FewerActiveThreadsThanWorkers) {
    context ctx(32);
    chain c     = make_chain(ctx, 10, 1 << 18);
    chain small = make_chain(ctx, 40, 1000);
    dade_threadpool * pool = make_pool(6, 1);
    for (int nt : {2, 6, 1, 3}) {
        ASSERT_EQ(compute(c.gf, nt, pool), DADE_STATUS_SUCCESS);
        EXPECT_EQ(pool->graph_word.load() & 0xffff, nt);
        expect_chain(c, 10);
        ASSERT_EQ(compute(small.gf, nt, pool), DADE_STATUS_SUCCESS);
        EXPECT_EQ(pool->graph_word.load() & 0xffff, 1);
        expect_chain(small, 40);
    }
    dade_threadpool_free(pool);
}

TEST(CpuPool, MoreThreadsRequestedThanThePoolHas) {
    context ctx(16);
    chain c = make_chain(ctx, 8, 1 << 18);
    dade_threadpool * pool = make_pool(2);
    std::string log;
    {
        LogCapture cap;
        dade_cplan plan = dade_graph_plan(c.gf, 4, pool);
        EXPECT_EQ(plan.n_threads, 4);
        EXPECT_EQ(dade_graph_compute(c.gf, &plan), DADE_STATUS_SUCCESS);
        log = cap.text();
    }
    EXPECT_NE(log.find("cplan requested more threads (4) than available (2)"), std::string::npos) << log;
    EXPECT_EQ(pool->graph_word.load() & 0xffff, 2);
    expect_chain(c, 8);
    dade_threadpool_free(pool);
}

TEST(CpuPool, PauseResumeAndKickoffOnAPausedPool) {
    context ctx(8);
    chain c = make_chain(ctx, 12);

    dade_threadpool * pool = make_pool(4, 0, true);
    EXPECT_TRUE(pool->pause_flag.load());
    // starting a graph resumes it
    ASSERT_EQ(compute(c.gf, 4, pool), DADE_STATUS_SUCCESS);
    EXPECT_FALSE(pool->pause_flag.load());
    expect_chain(c, 12);

    dade_threadpool_pause(pool);
    dade_threadpool_pause(pool); // no change
    EXPECT_TRUE(pool->pause_flag.load());
    dade_threadpool_resume(pool);
    dade_threadpool_resume(pool);
    EXPECT_FALSE(pool->pause_flag.load());
    ASSERT_EQ(compute(c.gf, 4, pool), DADE_STATUS_SUCCESS);

    dade_threadpool_pause(pool);
    ASSERT_EQ(compute(c.gf, 3, pool), DADE_STATUS_SUCCESS);
    EXPECT_FALSE(pool->pause_flag.load());
    dade_threadpool_pause(pool);
    dade_threadpool_free(pool); // wakes the paused workers, which leave
    dade_threadpool_free(nullptr);
}

TEST(CpuPool, CpuMasks) {
    dade_threadpool_params p = dade_threadpool_params_default(3);
    p.paused        = true; // keeps the test thread's own placement
    p.strict_cpu    = true;
    p.cpumask[2]    = true;
    p.cpumask[5]    = true;
    // the workers bind themselves; CPUs missing on this machine only warn
    dade_threadpool * pool = dade_threadpool_new(&p);
    auto only = [](const dade_cpu_worker & w) {
        std::vector<int> on;
        for (int i = 0; i < DADE_MAX_N_THREADS; ++i) {
            if (w.cpumask[i]) {
                on.push_back(i);
            }
        }
        return on;
    };
    EXPECT_EQ(only(pool->workers[1]), std::vector<int>{2});
    EXPECT_EQ(only(pool->workers[2]), std::vector<int>{5});
    EXPECT_EQ(only(pool->workers[0]), std::vector<int>{2}); // the cursor wraps
    dade_threadpool_free(pool);

    dade_threadpool_params e = dade_threadpool_params_default(3);
    e.paused     = true;
    e.strict_cpu = true;
    pool = dade_threadpool_new(&e);
    for (int j = 0; j < 3; ++j) {
        EXPECT_TRUE(only(pool->workers[j]).empty());
    }
    dade_threadpool_free(pool);

    p.strict_cpu = false;
    pool = dade_threadpool_new(&p);
    for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(only(pool->workers[j]), (std::vector<int>{2, 5}));
    }
    dade_threadpool_free(pool);
}

// The count of threads worth running follows the calling thread's mask:
// under `taskset -c 0,1` on a machine of many processors it is two, and a
// pool of more threads than that spins as little as a crowded one.
TEST(CpuPool, UsableCountFollowsANarrowedMask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const int in_mask = CPU_COUNT(&set);
    const int before  = dade_cpu_usable_count();
    EXPECT_EQ(before, cpus_under_quota(in_mask));
    for (int k : { 1, 2 }) {
        if (k > in_mask) {
            continue;
        }
        {
            CpuMaskScope narrow(k);
            ASSERT_TRUE(narrow.ok()) << k;
            const int usable = dade_cpu_usable_count();
            EXPECT_EQ(usable, cpus_under_quota(k)) << k;
            for (int n : { usable, usable + 1 }) {
                dade_threadpool_params p = dade_threadpool_params_default(n);
                p.paused                 = true;
                dade_threadpool * pool   = dade_threadpool_new(&p);
                // an idle worker of a crowded pool sleeps at once
                EXPECT_EQ(pool->idle_spin == 0, n > usable) << k << " " << n;
                dade_threadpool_free(pool);
            }
        }
        EXPECT_EQ(dade_cpu_usable_count(), before) << k;
    }
}

// Runs body in a child process with the process confined to `cpus`
// processors; the child fails by timing out rather than hanging the suite.
template <typename F>
void in_confined_child(int cpus, F body) {
    EXPECT_EXIT(
        {
            alarm(60);
            cpu_set_t set;
            CPU_ZERO(&set);
            sched_getaffinity(0, sizeof(set), &set);
            cpu_set_t keep;
            CPU_ZERO(&keep);
            int n = 0;
            for (int i = 0; i < CPU_SETSIZE && n < cpus; ++i) {
                if (CPU_ISSET(i, &set)) {
                    CPU_SET(i, &keep);
                    ++n;
                }
            }
            sched_setaffinity(0, sizeof(keep), &keep);
            body();
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

using CpuPoolDeathTest = ::testing::Test;

// Real-time workers on one processor: a waiter that spun without end would
// keep the thread it waits for from ever running.
TEST_F(CpuPoolDeathTest, RealTimePriorityOnOneProcessorFinishes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    in_confined_child(1, [] {
        context ctx(8);
        chain c = make_chain(ctx, 30, 4096);
        dade_threadpool_params p = dade_threadpool_params_default(4);
        p.prio = DADE_SCHED_PRIO_REALTIME;
        dade_threadpool * pool = dade_threadpool_new(&p);
        for (int r = 0; r < 3; ++r) {
            if (compute(c.gf, 4, pool) != DADE_STATUS_SUCCESS) {
                exit(2);
            }
        }
        if (((float *) c.last->data)[7] != 31.0f) {
            exit(3);
        }
        dade_threadpool_free(pool);
    });
}

// Eight threads on two processors, a graph of many short nodes.
TEST_F(CpuPoolDeathTest, MoreThreadsThanProcessorsFinishes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    in_confined_child(2, [] {
        context ctx(32);
        chain c = make_chain(ctx, 400, 256);
        dade_threadpool * pool = make_pool(8, 50);
        for (int r = 0; r < 5; ++r) {
            if (compute(c.gf, 8, pool) != DADE_STATUS_SUCCESS) {
                exit(2);
            }
        }
        if (compute(c.gf, 8) != DADE_STATUS_SUCCESS) { // a pool for one call
            exit(2);
        }
        if (((float *) c.last->data)[255] != 401.0f) {
            exit(3);
        }
        dade_threadpool_free(pool);
    });
}

// A pool made where the system starts only some of its threads: the
// address space leaves room for a few thread stacks. The pool keeps the
// threads it started, says so, and computes with them; a backend that asks
// for the same count again keeps that pool instead of meeting the limit at
// every graph.
void compute_under_thread_limit() {
    alarm(60);
    context ctx(32);
    chain c = make_chain(ctx, 50, 1 << 16);

    if (!test_util::cap_address_space(size_t(48) << 20)) {
        _exit(101);
    }

    const int asked = 256;
    std::string log;
    dade_threadpool * pool = nullptr;
    {
        LogCapture cap;
        pool = make_pool(asked);
        log  = cap.text();
    }
    const int have = pool->thread_count;
    if (have < 1 || have >= asked) {
        _exit(2);
    }
    if (log.find("dade_threadpool_new: started " + std::to_string(have) + " of 256 threads (") == std::string::npos) {
        fprintf(stderr, "%s", log.c_str());
        _exit(3);
    }
    {
        LogCapture cap;
        if (compute(c.gf, asked, pool) != DADE_STATUS_SUCCESS) {
            _exit(4);
        }
        // the shortfall was told once, at creation
        if (!cap.text().empty()) {
            fprintf(stderr, "%s", cap.text().c_str());
            _exit(5);
        }
    }
    if ((pool->graph_word.load() & 0xffff) > have) {
        _exit(6);
    }
    for (int64_t i = 0; i < c.last->ne[0]; ++i) {
        if (((float *) c.last->data)[i] != 51.0f) {
            _exit(7);
        }
    }
    dade_threadpool_free(pool);

    dade_backend_t cpu = dade_backend_cpu_init();
    dade_backend_cpu_set_n_threads(cpu, asked);
    {
        LogCapture cap;
        for (int r = 0; r < 3; ++r) {
            memset(c.last->data, 0, dade_nbytes(c.last));
            if (dade_backend_graph_compute(cpu, c.gf) != DADE_STATUS_SUCCESS || ((float *) c.last->data)[9] != 51.0f) {
                _exit(8);
            }
        }
        const std::string text  = cap.text();
        const size_t      first = text.find("dade_threadpool_new: started");
        if (first == std::string::npos || text.find("dade_threadpool_new: started", first + 1) != std::string::npos) {
            fprintf(stderr, "%s", text.c_str());
            _exit(9);
        }
    }
    dade_backend_free(cpu);
    _exit(0);
}

using HostileThreadPoolDeathTest = ::testing::Test;

TEST_F(HostileThreadPoolDeathTest, ThreadsTheSystemWillNotStartAreDoneWithout) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(compute_under_thread_limit(), ::testing::ExitedWithCode(0), "");
}

// A 200-node graph whose every node reads row 0 of the previous one into all
// rows, so that every node needs a real barrier, and a 200-node chain of
// nodes of eight tasks each (L2_NORM keeps one task per thread). On two
// processors eight threads finish each in well under a second: waiters that
// find the thread they wait for descheduled give their processor away
// rather than spin.
TEST_F(CpuPoolDeathTest, EightThreadsOnTwoProcessorsFinishQuickly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    in_confined_child(2, [] {
        context ctx(32);
        dade_tensor * x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 16, 8);
        for (int64_t i = 0; i < 16 * 8; ++i) {
            ((float *) x->data)[i] = 1.0f;
        }
        dade_tensor * cur = x;
        for (int i = 0; i < 200; ++i) {
            cur = dade_add(ctx, x, dade_view_2d(ctx, cur, 16, 1, cur->nb[1], 0));
        }
        dade_tensor * wide = x;
        for (int i = 0; i < 200; ++i) {
            wide = dade_l2_norm(ctx, wide, 1e-6f);
        }
        dade_threadpool * pool = make_pool(8, 50);
        for (dade_cgraph * gf : {graph_of(ctx, {cur}), graph_of(ctx, {wide})}) {
            for (int r = 0; r < 3; ++r) {
                const auto t0 = std::chrono::steady_clock::now();
                if (compute(gf, 8, pool) != DADE_STATUS_SUCCESS) {
                    exit(2);
                }
                if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(500)) {
                    exit(4);
                }
            }
        }
        if (((float *) cur->data)[16 * 7 + 3] != 201.0f) {
            exit(3);
        }
        if (std::fabs(((float *) wide->data)[16 * 7 + 3] - 0.25f) > 1e-6f) { // 16 ones, normalised
            exit(3);
        }
        dade_threadpool_free(pool);
    });
}

// Processor time in seconds of the process or of the calling thread.
double cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return (double) ts.tv_sec + (double) ts.tv_nsec * 1e-9;
}
double process_cpu_seconds() { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID); }
double thread_cpu_seconds() { return cpu_seconds(CLOCK_THREAD_CPUTIME_ID); }

// After a graph, idle workers spin at most about a millisecond each, even at
// the default poll level, and then sleep.
TEST(CpuPool, IdleWorkersStopSpinningSoonAfterAGraph) {
    context ctx(8);
    chain c = make_chain(ctx, 20);
    dade_threadpool * pool = make_pool(4, 50);
    ASSERT_EQ(compute(c.gf, 4, pool), DADE_STATUS_SUCCESS);
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double burnt = process_cpu_seconds() - before;
    // three workers spinning all along would burn 0.9 s
    EXPECT_LT(burnt, 0.05);
    // and a graph after the sleep still wakes them
    ASSERT_EQ(compute(c.gf, 4, pool), DADE_STATUS_SUCCESS);
    expect_chain(c, 20);
    dade_threadpool_free(pool);
}

// The threads of the pools whose idle spins the tests below time: 4, or 2
// on two or three processors; 0 on one, where a pool of workers never spins.
int idle_spin_threads() {
    const int usable = dade_cpu_usable_count();
    return usable < 2 ? 0 : usable >= 4 ? 4 : 2;
}

// Such a pool, at the default poll level, and the chain of 20 wide
// additions these tests compute on it.
struct idle_spin_pool {
    context           ctx{ 32 };
    chain             c = make_chain(ctx, 20, 1 << 16);
    dade_threadpool * pool;
    explicit idle_spin_pool(int n) : pool(make_pool(n, 50)) {}
    ~idle_spin_pool() { dade_threadpool_free(pool); }
};

// A graph that came more than the idle spin's budget after the one before
// leaves the workers asleep at once: a spin would most likely run out before
// the next graph too. The graphs still compute right and wake the workers.
TEST(CpuPool, IdleWorkersSleepAtOnceAfterAGraphThatCameLate) {
    const int n = idle_spin_threads();
    if (n == 0) {
        GTEST_SKIP() << "one processor: a pool of workers never spins";
    }
    idle_spin_pool    p(n);
    chain &           c    = p.c;
    dade_threadpool * pool = p.pool;
    ASSERT_GT(pool->idle_spin, 0u);
    dade_cpu_count_waits(true);
    for (int k = 0; k < 4; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(compute(c.gf, n, pool), DADE_STATUS_SUCCESS);
    }
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const double burnt = process_cpu_seconds() - before;
    const dade_cpu_wait_counts counts = dade_cpu_wait_counts_get();
    dade_cpu_count_waits(false);
    ASSERT_GT(counts.computes, 0u) << "the graphs ran on the calling thread alone";
    // each worker spinning its idle millisecond would burn 1 ms
    EXPECT_LT(burnt, 0.0003 * (n - 1)) << n << " threads";
    ASSERT_EQ(compute(c.gf, n, pool), DADE_STATUS_SUCCESS);
    expect_chain(c, 20);
}

// What starting seven threads and parking them costs the process besides
// its calling thread, with nothing of the pool's: the floor under which a
// pool that burns nothing cannot go. On a busy machine thread starts cost
// far more processor time than on a quiet one.
double seven_parked_threads_cpu_seconds() {
    std::mutex              m;
    std::condition_variable cv;
    bool                    go = false;
    const double            all0 = process_cpu_seconds(), own0 = thread_cpu_seconds();
    std::vector<std::thread> threads;
    for (int i = 0; i < 7; ++i) {
        threads.emplace_back([&] {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return go; });
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double others = (process_cpu_seconds() - all0) - (thread_cpu_seconds() - own0);
    {
        std::lock_guard<std::mutex> lock(m);
        go = true;
    }
    cv.notify_all();
    for (std::thread & t : threads) {
        t.join();
    }
    return others;
}

// Graphs of tiny nodes run on the calling thread alone whatever the pool's
// size: the pool's other threads neither spin waiting for their first graph
// nor wake for graphs that do not need them, so they take no processor from
// the caller on a busy machine.
TEST(CpuPool, WorkersLeftOutOfEveryGraphBurnNothing) {
    context ctx(8);
    chain c = make_chain(ctx, 50);
    const double floor = seven_parked_threads_cpu_seconds();
    const double all0 = process_cpu_seconds(), own0 = thread_cpu_seconds();
    dade_threadpool * pool = make_pool(8, 50);
    for (int k = 0; k < 200; ++k) {
        ASSERT_EQ(compute(c.gf, 8, pool), DADE_STATUS_SUCCESS);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double others = (process_cpu_seconds() - all0) - (thread_cpu_seconds() - own0);
    expect_chain(c, 50);
    dade_threadpool_free(pool);
    // seven workers spinning their idle millisecond once would burn 7 ms
    // above what starting and parking seven threads costs
    EXPECT_LT(others - floor, 0.003) << "pool " << others << " s, seven parked threads " << floor << " s";
}

// Which barriers the executor leaves out: after an element-wise binary node
// of more than one task only when the next computed node reads it row for
// row (same shape, not broadcast) and writes nothing a node since the last
// barrier reads or writes. Expected flags are per graph node, views included (a view keeps
// its flag but never meets a barrier).
bool abort_never(void *) {
    return false;
}

TEST(CpuPool, BarriersLeftOutOnlyBetweenRowForRowNodes) {
    struct barrier_case {
        const char * name;
        dade_cgraph * (*build)(dade_context * ctx);
        std::vector<uint8_t> expect;
        bool with_abort_callback;
    };
    static dade_tensor * x;
    static dade_tensor * y;
    static dade_tensor * row;
    const barrier_case cases[] = {
        {"row for row chain",
         [](dade_context * ctx) {
             dade_tensor * a = dade_add(ctx, x, y);
             dade_tensor * b = dade_mul(ctx, a, y);
             return graph_of(ctx, {dade_sub(ctx, y, b)});
         },
         {0, 0, 1}, false},
        {"next node broadcasts a row of the previous one",
         [](dade_context * ctx) {
             dade_tensor * a = dade_add(ctx, x, y);
             return graph_of(ctx, {dade_add(ctx, x, dade_view_2d(ctx, a, 4096, 1, a->nb[1], 0))});
         },
         {1, 1, 1}, false},
        {"next node broadcasts the previous one",
         [](dade_context * ctx) {
             dade_tensor * a = dade_add(ctx, row, row);
             return graph_of(ctx, {dade_add(ctx, x, a)});
         },
         {1, 1}, false},
        {"next node writes what the previous one broadcasts",
         [](dade_context * ctx) {
             dade_tensor * a = dade_add(ctx, x, dade_view_2d(ctx, y, 4096, 1, y->nb[1], 0));
             return graph_of(ctx, {a, dade_add_inplace(ctx, y, x)});
         },
         {1, 1, 1}, false},
        {"another shape",
         [](dade_context * ctx) {
             dade_tensor * a = dade_add(ctx, x, y);
             return graph_of(ctx, {a, dade_add(ctx, row, row)});
         },
         {1, 1}, false},
        {"a matrix product between",
         [](dade_context * ctx) {
             dade_tensor * a = dade_add(ctx, x, y);
             dade_tensor * m = dade_mul_mat(ctx, y, a);
             return graph_of(ctx, {dade_add(ctx, m, m)});
         },
         {1, 1, 1}, false},
        {"nodes of one task each keep their barriers",
         [](dade_context * ctx) {
             dade_tensor * a = dade_add(ctx, row, row);
             return graph_of(ctx, {dade_mul(ctx, a, row)});
         },
         {1, 1}, false},
        {"an abort callback keeps every barrier",
         [](dade_context * ctx) {
             dade_tensor * a = dade_add(ctx, x, y);
             return graph_of(ctx, {dade_mul(ctx, a, y)});
         },
         {1, 1}, true},
    };
    dade_threadpool * pool = make_pool(4, 1);
    for (const barrier_case & tc : cases) {
        context ctx(16);
        x   = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 4096, 16);
        y   = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 4096, 16);
        row = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 4096, 1);
        std::mt19937 rng(3);
        fill_uniform(x, rng, -1.0f, 1.0f);
        fill_uniform(y, rng, -1.0f, 1.0f);
        fill_uniform(row, rng, -1.0f, 1.0f);
        dade_cgraph * gf = tc.build(ctx);
        ASSERT_EQ(compute(gf, 4, pool, tc.with_abort_callback ? abort_never : nullptr), DADE_STATUS_SUCCESS);
        EXPECT_EQ(pool->barrier_after, tc.expect) << tc.name;
    }
    dade_threadpool_free(pool);
}

// Chains of element-wise nodes over many rows, with and without the
// barriers the executor leaves out, give the one-thread bits on 2 to 8
// threads.
TEST(CpuPool, RowForRowRunsMatchOneThread) {
    context ctx(64);
    dade_tensor * x = dade_new_tensor_3d(ctx, DADE_TYPE_F32, 400, 17, 20);
    dade_tensor * y = dade_new_tensor_3d(ctx, DADE_TYPE_F32, 400, 17, 20);
    dade_tensor * h = dade_new_tensor_3d(ctx, DADE_TYPE_F16, 400, 17, 20);
    std::mt19937 rng(11);
    fill_uniform(x, rng, 0.5f, 1.5f);
    fill_uniform(y, rng, 0.5f, 1.5f);
    fill_uniform(h, rng, 0.5f, 1.5f);
    dade_tensor * cur = x;
    for (int i = 0; i < 60; ++i) {
        switch (i % 5) {
            case 0: cur = dade_add(ctx, cur, y); break;
            case 1: cur = dade_mul(ctx, cur, y); break;
            case 2: cur = dade_div(ctx, cur, y); break;
            case 3: cur = dade_sub(ctx, cur, dade_view_3d(ctx, x, 400, 1, 20, x->nb[1], x->nb[2], 0)); break;
            default: cur = dade_add(ctx, h, cur); break; // f16 operand, f16 result
        }
    }
    dade_tensor * out = dade_mul(ctx, cur, cur);
    dade_cgraph * gf = graph_of(ctx, {out});
    ASSERT_EQ(compute(gf, 1), DADE_STATUS_SUCCESS);
    const std::vector<uint8_t> ref = snapshot(out);
    for (int nt : {2, 3, 8}) {
        dade_threadpool * pool = make_pool(nt, 1);
        for (int r = 0; r < 20; ++r) {
            memset(out->data, 0, dade_nbytes(out));
            ASSERT_EQ(compute(gf, nt, pool), DADE_STATUS_SUCCESS);
            ASSERT_EQ(snapshot(out), ref) << nt << " threads, round " << r;
        }
        dade_threadpool_free(pool);
    }
}

// How the executor cuts a graph into units of tasks at 4 threads: a run of
// row-for-row nodes is one unit; small nodes of operators whose results do
// not depend on the split get fewer tasks than threads (a product of one row
// counts the bytes of its weight, a row store the rows it stores); everything
// else, and every large node, gets one task per thread.
// Rows 0..n-1 of src (16 floats each) copied, as a decoded token's key or
// value rows, into the last position of each head of an f16 cache of 64
// positions: rows that lie 2 KiB apart.
dade_tensor * cache_rows(dade_context * ctx, dade_tensor * src, int64_t n) {
    dade_tensor * cache = dade_new_tensor_3d(ctx, DADE_TYPE_F16, 16, 64, n);
    dade_tensor * rows  = dade_view_3d(ctx, src, 16, 1, n, src->nb[1], src->nb[1], 0);
    return dade_cpy(ctx, rows, dade_view_3d(ctx, cache, 16, 1, n, cache->nb[1], cache->nb[2], 63 * cache->nb[1]));
}

// Fused attention of `rows` query rows of four heads (64 values each) over
// an f16 cache of n_kv positions and two heads, all zero.
dade_tensor * decode_attention(dade_context * ctx, int64_t n_kv, int64_t rows = 1) {
    dade_tensor * q = dade_new_tensor_3d(ctx, DADE_TYPE_F32, 64, rows, 4);
    dade_tensor * k = dade_new_tensor_3d(ctx, DADE_TYPE_F16, 64, n_kv, 2);
    dade_tensor * v = dade_new_tensor_3d(ctx, DADE_TYPE_F16, 64, n_kv, 2);
    for (dade_tensor * t : { q, k, v }) {
        memset(t->data, 0, dade_nbytes(t));
    }
    return dade_flash_attn_ext(ctx, q, k, v, nullptr, 0.125f, 0.0f, 0.0f);
}

// An f32 matrix of rows of n values, m rows, zeroed (its contents play no
// part in a plan).
dade_tensor * short_rows(dade_context * ctx, int64_t n, int64_t m) {
    dade_tensor * t = dade_new_tensor_2d(ctx, DADE_TYPE_F32, n, m);
    memset(t->data, 0, dade_nbytes(t));
    return t;
}

TEST(CpuPool, UnitsAndTheirTaskCounts) {
    struct unit {
        int32_t first, last, nth;
        bool    group = false;
        bool    operator==(const unit & o) const {
            return first == o.first && last == o.last && nth == o.nth && group == o.group;
        }
    };
    struct unit_case {
        const char * name;
        dade_cgraph * (*build)(dade_context * ctx);
        std::vector<unit> expect;
        bool with_abort_callback;
        std::vector<int32_t> order = {}; // of the nodes, when not the graph's
    };
    static dade_tensor * x;     // 16 x 8
    static dade_tensor * y;     // 16 x 8
    static dade_tensor * big;   // 65,536 x 4
    static dade_tensor * mid;   // 16,384 x 4
    static dade_tensor * ws;    // 16 x 64
    static dade_tensor * w;     // 64 x 64
    static dade_tensor * wv;    // 256 x 512
    static dade_tensor * v;     // 256 x 1
    static dade_tensor * pos;   // I32 {1}
    static dade_tensor * idx;   // I32 {1}
    static dade_tensor * gx;    // 5632 x 1
    static dade_tensor * gy;    // 5632 x 1
    static dade_tensor * buf;   // 1024 floats
    const unit_case cases[] = {
        {"small row-for-row nodes, each reading the one before: one unit of one task",
         [](dade_context * ctx) { return graph_of(ctx, {dade_sub(ctx, y, dade_mul(ctx, dade_add(ctx, x, y), y))}); },
         {{0, 2, 1}}, false},
        {"small nodes that do not read the one before: a unit and a task each",
         [](dade_context * ctx) { return graph_of(ctx, {dade_add(ctx, x, y), dade_mul(ctx, x, y)}); },
         {{0, 0, 1}, {1, 1, 1}}, false},
        {"a layer norm of one row (its norm, weight and bias) beside a product: one unit of one task, in no group",
         [](dade_context * ctx) {
             return graph_of(ctx, {dade_mul_mat(ctx, wv, v), dade_add(ctx, dade_mul(ctx, dade_norm(ctx, gx, 1e-5f), gy), gy)});
         },
         {{0, 0, 4}, {1, 3, 1}}, false},
        {"the same chain under an abort callback: a unit each",
         [](dade_context * ctx) { return graph_of(ctx, {dade_sub(ctx, y, dade_mul(ctx, dade_add(ctx, x, y), y))}); },
         {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}}, true},
        {"large row-for-row run: one unit, every thread",
         [](dade_context * ctx) { return graph_of(ctx, {dade_sub(ctx, big, dade_mul(ctx, dade_add(ctx, big, big), big))}); },
         {{0, 2, 4}}, false},
        {"large addition: every thread",
         [](dade_context * ctx) { return graph_of(ctx, {dade_add(ctx, big, big)}); },
         {{0, 0, 4}}, false},
        {"addition of 65,536 floats: two tasks",
         [](dade_context * ctx) { return graph_of(ctx, {dade_add(ctx, mid, mid)}); },
         {{0, 0, 2}}, false},
        {"small product, then a small sigmoid: a task each",
         [](dade_context * ctx) { return graph_of(ctx, {dade_sigmoid(ctx, dade_mul_mat(ctx, ws, x))}); },
         {{0, 0, 1}, {1, 1, 1}}, false},
        {"large product: every thread",
         [](dade_context * ctx) { return graph_of(ctx, {dade_mul_mat(ctx, w, dade_reshape_2d(ctx, big, 64, 4096))}); },
         {{1, 1, 4}}, false},
        {"one row by a weight of 512 KiB: every thread, the weight's bytes are what take time",
         [](dade_context * ctx) { return graph_of(ctx, {dade_mul_mat(ctx, wv, v)}); },
         {{0, 0, 4}}, false},
        {"rotation of one position's heads: one task",
         [](dade_context * ctx) { return graph_of(ctx, {dade_rope(ctx, dade_reshape_3d(ctx, x, 16, 8, 1), pos, 16, 0)}); },
         {{1, 1, 1}}, false},
        {"one row stored into a large tensor: one task",
         [](dade_context * ctx) { return graph_of(ctx, {dade_set_rows(ctx, mid, dade_view_1d(ctx, big, 16384, 0), idx)}); },
         {{1, 1, 1}}, false},
        {"gated activation of one row of 5632: an element costs five times a unary's, so four tasks",
         [](dade_context * ctx) { return graph_of(ctx, {dade_swiglu_split(ctx, gx, gy)}); },
         {{0, 0, 4}}, false},
        {"a unary over the same row: one task",
         [](dade_context * ctx) { return graph_of(ctx, {dade_silu(ctx, gx)}); },
         {{0, 0, 1}}, false},
        {"a mix of five stacked f32 vectors of 1,024 by four queries' weights: each result on its own, so every thread",
         [](dade_context * ctx) { return graph_of(ctx, {dade_mul_mat(ctx, short_rows(ctx, 5, 1024), short_rows(ctx, 5, 4))}); },
         {{0, 0, 4}}, false},
        {"the same by sixteen rows, which the lane products take: one task",
         [](dade_context * ctx) { return graph_of(ctx, {dade_mul_mat(ctx, short_rows(ctx, 5, 1024), short_rows(ctx, 5, 16))}); },
         {{0, 0, 1}}, false},
        {"a mix of 64 values by four queries: one task",
         [](dade_context * ctx) { return graph_of(ctx, {dade_mul_mat(ctx, short_rows(ctx, 5, 64), short_rows(ctx, 5, 4))}); },
         {{0, 0, 1}}, false},
        {"a tanh over the same row: a libm call per value, so every thread (the row is cut among them)",
         [](dade_context * ctx) { return graph_of(ctx, {dade_tanh(ctx, gx)}); },
         {{0, 0, 4}}, false},
        {"a sigmoid of 1,024 values costs a quarter of a tanh's: one task",
         [](dade_context * ctx) { return graph_of(ctx, {dade_sigmoid(ctx, dade_view_1d(ctx, gx, 1024, 0))}); },
         {{1, 1, 1}}, false},
        {"a GELU over a decoded token's feed-forward row of 3,072: a table lookup a value, so every thread",
         [](dade_context * ctx) { return graph_of(ctx, {dade_gelu(ctx, dade_view_1d(ctx, gx, 3072, 0))}); },
         {{1, 1, 4}}, false},
        {"a GELU of 128 values: one task",
         [](dade_context * ctx) { return graph_of(ctx, {dade_gelu(ctx, x)}); },
         {{0, 0, 1}}, false},
        {"a tanh of 128 values: one task",
         [](dade_context * ctx) { return graph_of(ctx, {dade_tanh(ctx, x)}); },
         {{0, 0, 1}}, false},
        {"an absolute value over a long row keeps one task",
         [](dade_context * ctx) { return graph_of(ctx, {dade_abs(ctx, gx)}); },
         {{0, 0, 1}}, false},
        {"one value gathered from each of 4,096 rows: each row has its own addresses, so every thread",
         [](dade_context * ctx) {
             dade_tensor * ids = dade_new_tensor_1d(ctx, DADE_TYPE_I32, 4096);
             memset(ids->data, 0, dade_nbytes(ids));
             return graph_of(ctx, {dade_get_rows(ctx, dade_reshape_2d(ctx, buf, 1, 1024), ids)});
         },
         {{1, 1, 4}}, false},
        {"one row of 5,632 gathered: one task",
         [](dade_context * ctx) {
             dade_tensor * ids = dade_new_tensor_1d(ctx, DADE_TYPE_I32, 1);
             memset(ids->data, 0, dade_nbytes(ids));
             return graph_of(ctx, {dade_get_rows(ctx, gx, ids)});
         },
         {{0, 0, 1}}, false},
        {"one token's four streams of 1,024: mixing matrix and stream input one task each, the stream write two",
         [](dade_context * ctx) {
             dade_tensor * mixes = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 24, 1);
             dade_tensor * scale = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 3);
             dade_tensor * base  = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 24);
             dade_tensor * xs    = dade_new_tensor_3d(ctx, DADE_TYPE_F32, 1024, 4, 1);
             dade_tensor * pre   = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 4, 1);
             dade_tensor * post  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 4, 1);
             for (dade_tensor * t : {mixes, scale, base, xs, pre, post}) {
                 memset(t->data, 0, dade_nbytes(t));
             }
             dade_tensor * comb = dade_dsv4_hc_comb(ctx, mixes, scale, base, 20, 1e-6f);
             dade_tensor * in   = dade_dsv4_hc_pre(ctx, xs, pre);
             return graph_of(ctx, {dade_dsv4_hc_post(ctx, in, xs, post, comb)});
         },
         {{0, 0, 1}, {1, 1, 1}, {2, 2, 2}}, false},
        {"the stream write of 64 tokens: every thread",
         [](dade_context * ctx) {
             dade_tensor * in   = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 1024, 64);
             dade_tensor * xs   = dade_new_tensor_3d(ctx, DADE_TYPE_F32, 1024, 4, 64);
             dade_tensor * post = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 4, 64);
             for (dade_tensor * t : {in, xs, post}) {
                 memset(t->data, 0, dade_nbytes(t));
             }
             return graph_of(ctx, {dade_dsv4_hc_post(ctx, in, xs, post, nullptr)});
         },
         {{0, 0, 4}}, false},
        {"a sort of eight router scores: one task",
         [](dade_context * ctx) {
             return graph_of(ctx, {dade_argsort(ctx, dade_view_2d(ctx, buf, 8, 1, 32, 0), DADE_SORT_ORDER_DESC)});
         },
         {{1, 1, 1}}, false},
        {"a norm of each of sixteen heads of 64 (a decoded key's): one task",
         [](dade_context * ctx) { return graph_of(ctx, {dade_l2_norm(ctx, dade_reshape_2d(ctx, buf, 64, 16), 1e-6f)}); },
         {{1, 1, 1}}, false},
        {"the same norm over 256 tokens: every thread",
         [](dade_context * ctx) { return graph_of(ctx, {dade_l2_norm(ctx, dade_reshape_2d(ctx, big, 1024, 256), 1e-6f)}); },
         {{1, 1, 4}}, false},
        {"small fused norm and product: one unit, one task",
         [](dade_context * ctx) { return graph_of(ctx, {dade_mul(ctx, dade_rms_norm(ctx, x, 1e-5f), y)}); },
         {{0, 1, 1}}, false},
        {"an operator not known to split alike keeps every thread; one of one task has one",
         [](dade_context * ctx) { return graph_of(ctx, {dade_sum_rows(ctx, dade_pad(ctx, x, 1, 0, 0, 0))}); },
         {{0, 0, 4}, {1, 1, 1}}, false},
        {"an abort callback makes every node a unit",
         [](dade_context * ctx) { return graph_of(ctx, {dade_mul(ctx, dade_add(ctx, x, y), y)}); },
         {{0, 0, 1}, {1, 1, 1}}, true},
        {"two products of one row reading the same operands: one group",
         [](dade_context * ctx) { return graph_of(ctx, {dade_mul_mat(ctx, wv, v), dade_mul_mat(ctx, wv, v)}); },
         {{0, 1, 4, true}}, false},
        {"a small copy before an independent product rides along with it",
         [](dade_context * ctx) {
             return graph_of(ctx, {dade_cpy(ctx, x, dade_new_tensor_2d(ctx, DADE_TYPE_F16, 16, 8)), dade_mul_mat(ctx, wv, v)});
         },
         {{0, 1, 4, true}}, false},
        {"a copy of the product's result waits for it",
         [](dade_context * ctx) {
             return graph_of(ctx, {dade_cpy(ctx, dade_mul_mat(ctx, wv, v), dade_new_tensor_1d(ctx, DADE_TYPE_F16, 512))});
         },
         {{0, 0, 4}, {1, 1, 1}}, false},
        {"a copy into the operand the product before it reads waits for it",
         [](dade_context * ctx) {
             dade_tensor * p = dade_mul_mat(ctx, wv, v);
             return graph_of(ctx, {p, dade_cpy(ctx, dade_view_2d(ctx, big, 256, 1, big->nb[1], 0), v)});
         },
         {{0, 0, 4}, {2, 2, 1}}, false},
        {"a product writing what the product before it wrote waits for it",
         [](dade_context * ctx) {
             dade_tensor * p = dade_mul_mat(ctx, wv, v);
             dade_tensor * q = dade_mul_mat(ctx, wv, v);
             q->data         = p->data;
             return graph_of(ctx, {p, q});
         },
         {{0, 0, 4}, {1, 1, 4}}, false},
        {"a product passes a one-task copy it does not touch and joins the product before it",
         [](dade_context * ctx) {
             dade_tensor * p = dade_mul_mat(ctx, wv, v);
             dade_tensor * c = dade_cpy(ctx, p, dade_new_tensor_2d(ctx, DADE_TYPE_F16, 512, 1));
             return graph_of(ctx, {c, dade_mul_mat(ctx, wv, v)});
         },
         {{0, 1, 4, true}, {2, 2, 1}}, false, {0, 2, 1}},
        {"a product passes a rotation it does not touch and joins the product before it",
         [](dade_context * ctx) {
             dade_tensor * p = dade_mul_mat(ctx, wv, v);
             dade_tensor * r = dade_rope(ctx, dade_reshape_3d(ctx, p, 16, 32, 1), pos, 16, 0);
             return graph_of(ctx, {r, dade_mul_mat(ctx, wv, v)});
         },
         {{0, 1, 4, true}, {3, 3, 1}}, false, {0, 3, 1, 2}},
        {"a product reading the rotation's result stays behind it",
         [](dade_context * ctx) {
             dade_tensor * r = dade_rope(ctx, dade_reshape_3d(ctx, dade_mul_mat(ctx, wv, v), 16, 32, 1), pos, 16, 0);
             return graph_of(ctx, {dade_mul_mat(ctx, wv, dade_reshape_2d(ctx, dade_view_1d(ctx, r, 256, 0), 256, 1))});
         },
         {{0, 0, 4}, {2, 2, 1}, {5, 5, 4}}, false},
        {"a product reading, through another view, bytes the copy writes stays behind it",
         [](dade_context * ctx) {
             dade_tensor * p = dade_mul_mat(ctx, wv, v);
             dade_tensor * c = dade_cpy(ctx, p, dade_view_2d(ctx, big, 512, 1, big->nb[1], 0));
             return graph_of(ctx, {c, dade_mul_mat(ctx, wv, dade_view_2d(ctx, big, 256, 1, big->nb[1], 256 * 4))});
         },
         {{0, 0, 4}, {2, 2, 1}, {4, 4, 4}}, false},
        {"a product reading another row of the buffer the copy writes passes it",
         [](dade_context * ctx) {
             dade_tensor * p = dade_mul_mat(ctx, wv, v);
             dade_tensor * c = dade_cpy(ctx, p, dade_view_2d(ctx, big, 512, 1, big->nb[1], 0));
             return graph_of(ctx, {c, dade_mul_mat(ctx, wv, dade_view_2d(ctx, big, 256, 1, big->nb[1], big->nb[1]))});
         },
         {{0, 1, 4, true}, {3, 3, 1}}, false, {0, 4, 1, 2, 3}},
        {"a product writing bytes the copy reads stays behind it",
         [](dade_context * ctx) {
             dade_tensor * s = dade_sigmoid(ctx, y);
             dade_tensor * c = dade_cpy(ctx, dade_view_1d(ctx, buf, 128, 0), dade_new_tensor_1d(ctx, DADE_TYPE_F16, 128));
             dade_tensor * p = dade_mul_mat(ctx, wv, v);
             p->data         = buf->data;
             return graph_of(ctx, {s, c, p});
         },
         {{0, 0, 1}, {2, 2, 1}, {3, 3, 4}}, false},
        {"one task before the copies: the product joins it",
         [](dade_context * ctx) {
             dade_tensor * s = dade_sigmoid(ctx, y);
             dade_tensor * c = dade_cpy(ctx, dade_view_1d(ctx, buf, 128, 0), dade_new_tensor_1d(ctx, DADE_TYPE_F16, 128));
             return graph_of(ctx, {s, c, dade_mul_mat(ctx, wv, v)});
         },
         {{0, 1, 4, true}, {3, 3, 1}}, false, {0, 3, 1, 2}},
        {"four f32 rows into rows of an f16 cache that lie apart: each row waits for its lines, so two tasks",
         [](dade_context * ctx) { return graph_of(ctx, {cache_rows(ctx, x, 4)}); },
         {{2, 2, 2}}, false},
        {"a key's and a value's rows into their caches (two tasks and three): one group of their work together",
         [](dade_context * ctx) { return graph_of(ctx, {cache_rows(ctx, x, 4), cache_rows(ctx, y, 8)}); },
         {{2, 5, 4, true}}, false},
        {"three products of one row by weights of 64 KiB, two tasks each: one group of every thread",
         [](dade_context * ctx) {
             dade_tensor * w64 = dade_view_2d(ctx, wv, 256, 64, wv->nb[1], 0);
             return graph_of(ctx, {dade_mul_mat(ctx, w64, v), dade_mul_mat(ctx, w64, v), dade_mul_mat(ctx, w64, v)});
         },
         {{1, 3, 4, true}}, false},
        {"one such product: two tasks",
         [](dade_context * ctx) { return graph_of(ctx, {dade_mul_mat(ctx, dade_view_2d(ctx, wv, 256, 64, wv->nb[1], 0), v)}); },
         {{1, 1, 2}}, false},
        {"a product passes a group of copies it does not touch and joins the product before it",
         [](dade_context * ctx) {
             dade_tensor * p = dade_mul_mat(ctx, wv, v);
             dade_tensor * k = cache_rows(ctx, dade_reshape_2d(ctx, p, 16, 32), 4);
             dade_tensor * c = cache_rows(ctx, dade_reshape_2d(ctx, p, 16, 32), 8);
             return graph_of(ctx, {k, c, dade_mul_mat(ctx, wv, v)});
         },
         {{0, 1, 4, true}, {5, 9, 4, true}}, false, {0, 9, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"an abort callback keeps independent products apart",
         [](dade_context * ctx) { return graph_of(ctx, {dade_mul_mat(ctx, wv, v), dade_mul_mat(ctx, wv, v)}); },
         {{0, 0, 4}, {1, 1, 4}}, true},
        {"a decoded row of four heads over 128 cached positions: one task",
         [](dade_context * ctx) { return graph_of(ctx, {decode_attention(ctx, 128)}); },
         {{0, 0, 1}}, false},
        {"the same over 384 positions: tasks by its work, each query row whole on one",
         [](dade_context * ctx) { return graph_of(ctx, {decode_attention(ctx, 384)}); },
         {{0, 0, 3}}, false},
        {"over 512 positions the keys are split, one merged record per task: every thread",
         [](dade_context * ctx) { return graph_of(ctx, {decode_attention(ctx, 512)}); },
         {{0, 0, 4}}, false},
        {"four query rows over 128 positions are four times the work",
         [](dade_context * ctx) { return graph_of(ctx, {decode_attention(ctx, 128, 4)}); },
         {{0, 0, 4}}, false},
    };
    dade_threadpool * pool = make_pool(4, 1);
    for (const unit_case & tc : cases) {
        context ctx(16);
        x   = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 16, 8);
        y   = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 16, 8);
        big = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 65536, 4);
        mid = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 16384, 4);
        ws  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 16, 64);
        w   = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 64, 64);
        wv  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 256, 512);
        v   = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 256, 1);
        pos = dade_new_tensor_1d(ctx, DADE_TYPE_I32, 1);
        idx = dade_new_tensor_1d(ctx, DADE_TYPE_I32, 1);
        gx  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 5632, 1);
        gy  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 5632, 1);
        buf = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 1024);
        ((int32_t *) pos->data)[0] = 7;
        ((int32_t *) idx->data)[0] = 2;
        std::mt19937 rng(5);
        for (dade_tensor * t : {x, y, big, mid, ws, w, wv, v, gx, gy, buf}) {
            fill_uniform(t, rng, -1.0f, 1.0f);
        }
        dade_cgraph * gf = tc.build(ctx);
        ASSERT_EQ(compute(gf, 4, pool, tc.with_abort_callback ? abort_never : nullptr), DADE_STATUS_SUCCESS);
        const dade_cpu_job * job = dade_cpu_current_job(pool);
        std::vector<unit>    got;
        for (const dade_cpu_unit & u : job->units) {
            got.push_back({u.first, u.last, u.nth, u.group});
        }
        std::vector<int32_t> order = tc.order;
        for (int i = (int) order.size(); i < dade_graph_n_nodes(gf); ++i) {
            order.push_back(i);
        }
        EXPECT_EQ(job->order, order) << tc.name;
        EXPECT_EQ(got.size(), tc.expect.size()) << tc.name;
        if (got.size() != tc.expect.size()) {
            continue;
        }
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_TRUE(got[i] == tc.expect[i]) << tc.name << ": unit " << i << " is nodes " << got[i].first << ".."
                                                << got[i].last << " in " << got[i].nth << " tasks"
                                                << (got[i].group ? ", a group" : "");
        }
    }
    dade_threadpool_free(pool);
}

// A pool keeps the plan of a graph computed again as it was; any change the
// plan depends on makes it plan afresh. Each case computes a graph three
// times (so that both of the pool's job records hold its plan), changes it
// and computes it twice more: the units, order, node facts and barriers of
// both computes must be those a fresh pool plans for the changed graph, and
// (but for the case that changes only contents) differ from the plan before
// the change, so that each case shows a change the plan must follow.
TEST(CpuPool, AKeptPlanFollowsEveryChangeOfItsGraph) {
    // two products of one row side by side (a group), a norm and its
    // weight (fused), an addition of the products, an addition of many rows
    struct graph_parts {
        dade_tensor * wv, * v, * v2, * m1, * m2, * norm, * sum, * big, * wide;
        dade_cgraph * gf;
    };
    struct change_case {
        const char * name;
        void (*change)(graph_parts & g);
        int  threads      = 4;
        bool abort        = false;
        bool plan_changes = true;
    };
    const change_case cases[] = {
        {"only the inputs' contents", [](graph_parts & g) { ((float *) g.v->data)[0] += 1.0f; }, 4, false, false},
        {"a product writes where the other writes", [](graph_parts & g) { g.m2->data = g.m1->data; }},
        {"a product reads what the other writes", [](graph_parts & g) { g.m2->src[1] = g.m1; }},
        {"an operand and the node reading it lose half their rows",
         [](graph_parts & g) {
             g.big->ne[1] /= 2;
             g.big->nb[2] = g.big->nb[3] = g.big->nb[1] * (size_t) g.big->ne[1];
             g.wide->ne[1] /= 2;
             g.wide->nb[2] = g.wide->nb[3] = g.wide->nb[1] * (size_t) g.wide->ne[1];
         }},
        {"a node no longer computed", [](graph_parts & g) { g.m2->flags &= ~DADE_TENSOR_FLAG_COMPUTE; }},
        {"another node in a place", [](graph_parts & g) { std::swap(g.gf->nodes[1], g.gf->nodes[5]); }},
        {"fewer nodes", [](graph_parts & g) { --g.gf->n_nodes; }},
        {"fusion turned off", [](graph_parts &) { dade_cpu_disable_fusion = true; }},
        {"fewer threads", [](graph_parts &) {}, 2},
        {"an abort callback", [](graph_parts &) {}, 4, true},
    };
    for (const change_case & tc : cases) {
        context ctx(32);
        graph_parts g;
        g.wv  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 256, 512);
        g.v   = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 256, 1);
        g.v2  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 256, 1);
        g.big = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 4096, 16);
        dade_tensor * nw = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 512);
        std::mt19937 rng(9);
        for (dade_tensor * t : { g.wv, g.v, g.v2, g.big, nw }) {
            fill_uniform(t, rng, -1.0f, 1.0f);
        }
        g.m1   = dade_mul_mat(ctx, g.wv, g.v);
        g.m2   = dade_mul_mat(ctx, g.wv, g.v2);
        g.norm = dade_mul(ctx, dade_rms_norm(ctx, g.m1, 1e-5f), nw);
        g.sum  = dade_add(ctx, g.norm, g.m2);
        g.wide = dade_add(ctx, g.big, g.big);
        g.gf   = graph_of(ctx, { g.m1, g.m2, g.norm, g.sum, g.wide });

        dade_threadpool * pool = make_pool(4, 1);
        for (int k = 0; k < 3; ++k) {
            ASSERT_EQ(compute(g.gf, 4, pool), DADE_STATUS_SUCCESS) << tc.name;
        }
        const plan_shape before = shape_of(pool);
        tc.change(g);
        dade_abort_callback cb = tc.abort ? abort_never : nullptr;
        plan_shape          kept[2];
        for (plan_shape & p : kept) {
            ASSERT_EQ(compute(g.gf, tc.threads, pool, cb), DADE_STATUS_SUCCESS) << tc.name;
            p = shape_of(pool);
        }
        const std::vector<uint8_t> sum_kept = snapshot(g.sum);
        dade_threadpool * fresh_pool = make_pool(4, 1);
        ASSERT_EQ(compute(g.gf, tc.threads, fresh_pool, cb), DADE_STATUS_SUCCESS) << tc.name;
        const plan_shape fresh = shape_of(fresh_pool);
        EXPECT_TRUE(kept[0] == fresh) << tc.name;
        EXPECT_TRUE(kept[1] == fresh) << tc.name;
        EXPECT_EQ(!(fresh == before), tc.plan_changes) << tc.name;
        EXPECT_EQ(snapshot(g.sum), sum_kept) << tc.name;
        dade_threadpool_free(fresh_pool);
        dade_threadpool_free(pool);
        dade_cpu_disable_fusion = false;
    }
}

// A fused norm whose readers are all repacked products is made by their
// tasks, planned from the graph's count of the pair's readers: one reader
// more (in another split of the scheduler's graph, whose records this graph
// does not hold) must make the kept plan refused, by the calling thread's
// check and by the threads' check (the pair's result would not be written).
TEST(CpuPool, AKeptPlanFollowsTheReadersOfACarriedNorm) {
    if (!dade_cpu_x86_avx2()) {
        GTEST_SKIP() << "the processor's layout choice gives these weights no layout";
    }
    const int     n_threads = 4;
    const int64_t n         = 1024;
    std::mt19937  rng(47);
    repack_test::placed_weight wa(DADE_TYPE_Q4_0, n, 512, 1, repack_test::random_rows(DADE_TYPE_Q4_0, n, 512, rng),
                                  dade_backend_cpu_repack_buffer_type());
    repack_test::placed_weight wb(DADE_TYPE_Q4_0, n, 264, 1, repack_test::random_rows(DADE_TYPE_Q4_0, n, 264, rng),
                                  dade_backend_cpu_repack_buffer_type());
    context       ctx(64);
    dade_tensor * x = dade_new_tensor_1d(ctx, DADE_TYPE_F32, n);
    dade_tensor * w = dade_new_tensor_1d(ctx, DADE_TYPE_F32, n);
    fill_uniform(x, rng, -1.0f, 1.0f);
    fill_uniform(w, rng, -1.0f, 1.0f);
    dade_tensor * y  = dade_mul(ctx, dade_rms_norm(ctx, x, 1e-5f), w);
    dade_tensor * pa = dade_mul_mat(ctx, wa.t, y);
    dade_tensor * pb = dade_mul_mat(ctx, wb.t, y);
    // a chain beside them, so that the threads check the graph in slices
    dade_cgraph * gf = graph_of(ctx, { pa, pb, make_norm_chain(ctx, rng, 16).h });

    kept_plans k(gf, n_threads);
    k.keep();
    ASSERT_TRUE(k.kept());
    int reader = -1;
    for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
        reader = dade_graph_node(gf, i) == pa ? i : reader;
    }
    ASSERT_GE(dade_cpu_current_job(k.pool)->node_norm[(size_t) reader], 0) << "the readers make the norm";

    const size_t slot = dade_hash_find(&gf->visited_hash_set, y);
    ASSERT_NE(slot, DADE_HASHSET_FULL);
    gf->use_counts[slot] += 1;
    EXPECT_FALSE(k.kept()) << "a reader more, by the calling thread";
    EXPECT_TRUE(k.threads_find_it_stale()) << "a reader more, by the threads";
    gf->use_counts[slot] -= 1;
    k.keep();
    EXPECT_TRUE(k.kept());
}

// A backend computing a graph again takes the plan its pool keeps in place
// of planning. That plan must be the one planning would make: each case
// plans and computes a graph three times as the backend does, changes it or
// the settings and asks for the kept plan, which must be refused wherever
// planning may differ and, where it is given, equal planning's thread count
// and work size (a smaller work size would let kernels write past the
// buffer).
TEST(CpuPool, AKeptPlanStandsForPlanningOnlyWhereItIsTheSame) {
    struct settings {
        int  threads = 4;
        bool use_ref = false;
        bool abort   = false;
    };
    struct keep_case {
        const char * name;
        void (*change)(dade_tensor * product, dade_tensor * weight);
        settings     ask;
        bool         kept;
        bool         planned_elsewhere = false; // computed from plans made by someone else
    };
    const auto nothing = [](dade_tensor *, dade_tensor *) {};
    const keep_case cases[] = {
        {"nothing changed", nothing, {}, true},
        {"only the inputs' contents",
         [](dade_tensor * product, dade_tensor *) { ((float *) product->src[1]->data)[3] += 1.0f; }, {}, true},
        {"planning asked for fewer threads", nothing, {2}, false},
        {"planning asked for more threads", nothing, {6}, false},
        {"the reference switch", nothing, {4, true}, false},
        {"an abort callback", nothing, {4, false, true}, false},
        {"the weight's type (another work size)",
         [](dade_tensor *, dade_tensor * weight) {
             weight->type  = DADE_TYPE_F32;
             weight->nb[1] = weight->ne[0] * sizeof(float);
             weight->nb[2] = weight->nb[3] = weight->nb[1] * (size_t) weight->ne[1];
         },
         {}, false},
        {"the product's activation has more rows",
         [](dade_tensor * product, dade_tensor *) {
             dade_tensor * act = product->src[1];
             act->ne[1] = product->ne[1] = 4;
             act->nb[2] = act->nb[3] = act->nb[1] * 4;
             product->nb[2] = product->nb[3] = product->nb[1] * 4;
         },
         {}, false},
        {"computed from plans made elsewhere", nothing, {}, false, true},
    };
    for (const keep_case & tc : cases) {
        context ctx(32);
        std::mt19937 rng(21);
        // a q8_0 weight: its product quantises the activation into the
        // work buffer, so the work size follows the activation's rows
        dade_tensor * w  = q8_0_weight(ctx, rng, 256, 512);
        dade_tensor * v  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 256, 4);
        dade_tensor * x  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 512, 1);
        fill_uniform(v, rng, -1.0f, 1.0f);
        fill_uniform(x, rng, -1.0f, 1.0f);
        // a one-row view of v, so that a case may widen it to four rows
        dade_tensor * p  = dade_mul_mat(ctx, w, dade_view_2d(ctx, v, 256, 1, v->nb[1], 0));
        dade_cgraph * gf = graph_of(ctx, {dade_add(ctx, dade_rms_norm(ctx, p, 1e-5f), x)});

        dade_threadpool *    pool = make_pool(8, 1);
        std::vector<uint8_t> work;
        for (int k = 0; k < 3; ++k) {
            if (tc.planned_elsewhere) {
                ASSERT_EQ(compute(gf, 4, pool), DADE_STATUS_SUCCESS) << tc.name;
                continue;
            }
            dade_cplan plan = dade_graph_plan(gf, 4, pool);
            work.resize(std::max(work.size(), plan.work_size));
            plan.work_data = work.data();
            ASSERT_EQ(dade_cpu_graph_compute_planned(gf, &plan, 4, false), DADE_STATUS_SUCCESS) << tc.name;
        }
        const size_t planned_before = dade_graph_plan(gf, 4, pool).work_size;
        tc.change(p, w);
        if (strstr(tc.name, "work size") != nullptr || strstr(tc.name, "more rows") != nullptr) {
            // the change is one a stale work size would not survive
            EXPECT_NE(dade_graph_plan(gf, 4, pool).work_size, planned_before) << tc.name;
        }
        dade_cplan kept;
        const bool given = dade_cpu_kept_plan(pool, gf, tc.ask.threads, tc.ask.use_ref, tc.ask.abort, &kept);
        EXPECT_EQ(given, tc.kept) << tc.name;
        if (given) {
            const dade_cplan planned = dade_graph_plan(gf, tc.ask.threads, pool);
            EXPECT_EQ(kept.n_threads, planned.n_threads) << tc.name;
            EXPECT_EQ(kept.work_size, planned.work_size) << tc.name;
            EXPECT_EQ(kept.threadpool, pool) << tc.name;
            EXPECT_EQ(kept.work_data, nullptr) << tc.name;
        }
        dade_threadpool_free(pool);
    }
}

// A backend computing a large graph again lets the compute's threads check
// the kept plan together, each a slice of the graph, before the first node
// runs. A change in any slice must make it plan afresh; the settings still
// match in those cases, so only the threads' check can refuse the plan. Each
// case computes a chain of products, fused norms and additions three times
// on a backend (both job records then hold its plan), changes it, computes
// it twice more and compares the plan with a fresh pool's and, where the
// same nodes run, the result with the one-thread bits; a node no longer
// computed must keep the bytes it had (a compute with the stale plan would
// write it before any later check could tell).
TEST(CpuPool, ThreadsCheckingAKeptPlanTogetherFindAChangeInAnySlice) {
    struct check_case {
        const char * name;
        void (*change)(dade_cgraph * gf);
        bool         same_nodes;   // the change leaves what is computed as it was
        int          dropped = -1; // else the node no longer computed (from the end when negative)
    };
    const check_case cases[] = {
        {"nothing changed", [](dade_cgraph *) {}, true},
        {"the first node no longer computed", [](dade_cgraph * gf) { gf->nodes[0]->flags &= ~DADE_TENSOR_FLAG_COMPUTE; },
         false, 0},
        {"the last node no longer computed",
         [](dade_cgraph * gf) { gf->nodes[gf->n_nodes - 1]->flags &= ~DADE_TENSOR_FLAG_COMPUTE; }, false, 1},
        {"a middle product reads the chain's input",
         [](dade_cgraph * gf) {
             dade_tensor * p = gf->nodes[gf->n_nodes / 2 - gf->n_nodes / 2 % 4];
             p->src[1] = gf->nodes[0]->src[1];
         },
         true},
        {"fusion turned off", [](dade_cgraph *) { dade_cpu_disable_fusion = true; }, true},
    };
    const int n_threads = 4, layers = 24;
    for (const check_case & tc : cases) {
        context ctx(64);
        std::mt19937 rng(31);
        dade_tensor * h  = make_norm_chain(ctx, rng, layers).h;
        dade_cgraph * gf = graph_of(ctx, {h});

        dade_threadpool * pool = make_pool(n_threads, 1);
        dade_backend_t    be   = dade_backend_cpu_init();
        dade_backend_cpu_set_n_threads(be, n_threads);
        dade_backend_cpu_set_threadpool(be, pool);
        for (int k = 0; k < 3; ++k) {
            ASSERT_EQ(dade_backend_graph_compute(be, gf), DADE_STATUS_SUCCESS) << tc.name;
        }
        const plan_shape before = shape_of(pool);
        tc.change(gf);
        dade_cplan unchecked;
        ASSERT_TRUE(dade_cpu_kept_plan_to_check(pool, gf, n_threads, false, false, &unchecked)) << tc.name;
        dade_tensor * dropped = tc.dropped < 0 ? nullptr : gf->nodes[tc.dropped == 0 ? 0 : gf->n_nodes - 1];
        if (dropped != nullptr) {
            memset(dropped->data, 0x5a, dade_nbytes(dropped));
        }
        plan_shape kept[2];
        for (plan_shape & p : kept) {
            ASSERT_EQ(dade_backend_graph_compute(be, gf), DADE_STATUS_SUCCESS) << tc.name;
            p = shape_of(pool);
        }
        if (dropped != nullptr) {
            EXPECT_EQ(snapshot(dropped), std::vector<uint8_t>(dade_nbytes(dropped), 0x5a)) << tc.name;
        }
        const std::vector<uint8_t> got = snapshot(h);

        dade_threadpool * fresh_pool = make_pool(n_threads, 1);
        ASSERT_EQ(compute(gf, n_threads, fresh_pool), DADE_STATUS_SUCCESS) << tc.name;
        const plan_shape fresh = shape_of(fresh_pool);
        EXPECT_TRUE(kept[0] == fresh) << tc.name;
        EXPECT_TRUE(kept[1] == fresh) << tc.name;
        EXPECT_EQ(fresh == before, strcmp(tc.name, "nothing changed") == 0) << tc.name;
        if (tc.same_nodes) {
            ASSERT_EQ(compute(gf, 1), DADE_STATUS_SUCCESS) << tc.name;
            EXPECT_EQ(got, snapshot(h)) << tc.name;
        }
        dade_threadpool_free(fresh_pool);
        dade_backend_free(be);
        dade_threadpool_free(pool);
        dade_cpu_disable_fusion = false;
    }
}

// The kept plan's check compares every field of every record the plan was
// made from; a plan whose check let one field through would run a graph
// planned for another. Each case changes one field of one record (every
// field of the record before the name, the backend's extra and the buffer's
// type, for each node, operand and viewed tensor of a chain of products,
// fused norms, sums and a view) or one fact of the graph that fusion reads
// (its use counts); the plan must be refused, and given again once the
// field is back. The name plays no part and must keep the plan. The
// threads' check, slice by slice, is held to the same for changes a compute
// would survive (a stale plan then computes nothing, which the stale flag
// tells).
TEST(CpuPool, AKeptPlanIsRefusedWhenAnyFieldOfItsRecordsChanges) {
    const int n_threads = 4, layers = 16;
    context      ctx(64);
    std::mt19937 rng(41);
    // the input a view of a longer one, so that the walk meets a view
    dade_tensor * xs = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 512);
    fill_uniform(xs, rng, -1.0f, 1.0f);
    const norm_chain chain = make_norm_chain(ctx, rng, layers, dade_view_1d(ctx, xs, 256, 64 * sizeof(float)));
    dade_tensor *    nw    = chain.nw;
    dade_cgraph *    gf    = graph_of(ctx, { chain.h });
    // valid tensors and a buffer for fields that point at one, never read
    // by the graph
    dade_tensor *  spare  = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 256);
    dade_tensor *  spare2 = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 256);
    kept_plans            k(gf, n_threads);
    dade_backend_buffer_t buf = dade_backend_alloc_buffer(k.be, 256);
    ASSERT_NE(buf, nullptr);

    // every tensor whose record the plan depends on, once, in walk order
    std::vector<dade_tensor *> records;
    const auto add = [&](dade_tensor * t) {
        if (t != nullptr && std::find(records.begin(), records.end(), t) == records.end()) {
            records.push_back(t);
        }
    };
    for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
        dade_tensor * node = dade_graph_node(gf, i);
        add(node);
        add(node->view_src);
        for (dade_tensor * s : node->src) {
            add(s);
            add(s != nullptr ? s->view_src : nullptr);
        }
    }
    // one leaf in a backend buffer, for the buffer's type
    dade_tensor * in_buffer = nw;
    nw->buffer              = buf;

    k.keep();
    ASSERT_TRUE(k.kept());
    // the chain fuses its norms: the use counts are part of what is checked
    const dade_cpu_job * job   = dade_cpu_current_job(k.pool);
    int                  fused = -1;
    for (int i = 0; i < dade_graph_n_nodes(gf) && fused < 0; ++i) {
        fused = (job->node_info[(size_t) i] & DADE_CPU_NODE_FUSED) ? i : -1;
    }
    const bool fuses = fused >= 0;

    // a field: its name and a change (the record is put back whole after it)
    struct field {
        std::string                          name;
        std::function<void(dade_tensor * t)> change;
    };
    std::vector<field> fields = {
        { "type", [](dade_tensor * t) { t->type = t->type == DADE_TYPE_F32 ? DADE_TYPE_F16 : DADE_TYPE_F32; } },
        { "op", [](dade_tensor * t) { t->op = t->op == DADE_OP_ADD ? DADE_OP_SUB : DADE_OP_ADD; } },
        { "view_offs", [](dade_tensor * t) { t->view_offs ^= 64; } },
        { "data", [](dade_tensor * t) { t->data = (void *) ((uintptr_t) t->data ^ 64); } },
        { "extra", [](dade_tensor * t) { t->extra = (void *) ((uintptr_t) t->extra ^ 64); } },
        { "view_src", [&](dade_tensor * t) { t->view_src = t->view_src == nullptr ? spare : nullptr; } },
        { "buffer", [&](dade_tensor * t) { t->buffer = t->buffer == nullptr ? buf : nullptr; } },
    };
    for (int k = 0; k < DADE_MAX_DIMS; ++k) {
        fields.push_back({ "ne[" + std::to_string(k) + "]", [k](dade_tensor * t) { t->ne[k] ^= 2; } });
        fields.push_back({ "nb[" + std::to_string(k) + "]", [k](dade_tensor * t) { t->nb[k] ^= 4; } });
    }
    for (int k = 0; k < (int) (DADE_MAX_OP_PARAMS / sizeof(int32_t)); ++k) {
        fields.push_back({ "op_params[" + std::to_string(k) + "]", [k](dade_tensor * t) { t->op_params[k] ^= 1; } });
    }
    for (int32_t bit = 1; bit <= DADE_TENSOR_FLAG_COMPUTE; bit <<= 1) {
        fields.push_back({ "flag " + std::to_string(bit), [bit](dade_tensor * t) { t->flags ^= bit; } });
    }
    for (int k = 0; k < DADE_MAX_SRC; ++k) {
        fields.push_back({ "src[" + std::to_string(k) + "]", [&, k](dade_tensor * t) {
                              t->src[k] = t->src[k] == nullptr ? spare2 : nullptr;
                          } });
    }
    for (dade_tensor * t : records) {
        for (const field & f : fields) {
            const dade_tensor saved = *t;
            f.change(t);
            EXPECT_FALSE(k.kept()) << f.name << " of " << saved.name << " changed";
            *t = saved;
            ASSERT_TRUE(k.kept()) << f.name << " of " << t->name << " back";
        }
        // the name plays no part
        char name[DADE_MAX_NAME];
        memcpy(name, t->name, sizeof(name));
        dade_format_name(t, "renamed");
        EXPECT_TRUE(k.kept()) << "the name of " << name;
        memcpy(t->name, name, sizeof(name));
    }
    // the buffer's type, behind the buffer's pointer
    {
        dade_backend_buffer_type_t was = buf->buft;
        struct dade_backend_buffer_type other = *was;
        buf->buft = &other;
        EXPECT_FALSE(k.kept()) << "the type of " << in_buffer->name << "'s buffer";
        buf->buft = was;
        ASSERT_TRUE(k.kept());
    }
    // a fused node's result read once more: fusion no longer holds
    if (fuses) {
        const dade_tensor * node = dade_graph_node(gf, fused);
        const size_t        slot = dade_hash_find(&gf->visited_hash_set, node);
        ASSERT_NE(slot, DADE_HASHSET_FULL);
        gf->use_counts[slot] += 1;
        EXPECT_FALSE(k.kept()) << "a second reader of node " << fused;
        gf->use_counts[slot] -= 1;
        ASSERT_TRUE(k.kept());
    }

    // The threads' check, slice by slice: at each slice's first and last
    // node, changes a compute would survive (an unused parameter slot, the
    // output flag, the operand's data moved to a copy of its bytes).
    const dade_cpu_plan_key & key = dade_cpu_current_job(k.pool)->plan_key;
    ASSERT_GE(key.slice_node.size(), 3u) << "the graph is checked in slices";
    std::vector<int> at;
    for (size_t s = 0; s + 1 < key.slice_node.size(); ++s) {
        at.push_back(key.slice_node[s]);
        at.push_back(key.slice_node[s + 1] - 1);
    }
    std::vector<uint8_t> copy(256 * sizeof(float) * 256);
    struct safe_change {
        const char * name;
        std::function<void(dade_tensor * node, bool back)> change;
    };
    void * moved_from = nullptr;
    const safe_change safe[] = {
        { "an unused parameter slot", [](dade_tensor * node, bool) { node->op_params[15] ^= 1; } },
        { "the output flag", [](dade_tensor * node, bool) { node->flags ^= DADE_TENSOR_FLAG_OUTPUT; } },
        { "the first operand's data moved",
          [&](dade_tensor * node, bool back) {
              dade_tensor * s = node->src[0];
              if (!back) {
                  moved_from = s->data;
                  memcpy(copy.data(), s->data, dade_nbytes(s));
                  s->data = copy.data();
              } else {
                  s->data = moved_from;
              }
          } },
    };
    for (int i : at) {
        for (const safe_change & c : safe) {
            k.keep();
            c.change(dade_graph_node(gf, i), false);
            EXPECT_TRUE(k.threads_find_it_stale()) << c.name << " at node " << i;
            c.change(dade_graph_node(gf, i), true);
        }
    }
    nw->buffer = nullptr;
    dade_backend_buffer_free(buf);
}

// A graph mixing units of one task, of a few and of every thread (products
// whose kernel meets its own barrier, soft-max, row-for-row runs), computed
// many times in a row on one pool: each result equals the one-thread bits,
// whichever threads took which tasks and however late a worker noticed a
// graph.
TEST(CpuPool, TasksTakenByAnyThreadGiveTheOneThreadBits) {
    context ctx(64);
    std::mt19937 rng(17);
    dade_tensor * x  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 96, 40);
    dade_tensor * w1 = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 96, 96);
    dade_tensor * w2 = dade_new_tensor_2d(ctx, DADE_TYPE_F16, 96, 96);
    dade_tensor * v  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 96, 1);
    for (dade_tensor * t : {x, w1, v}) {
        fill_uniform(t, rng, -1.0f, 1.0f);
    }
    fill_uniform(w2, rng, -1.0f, 1.0f);
    dade_tensor * cur = x;
    dade_tensor * h   = v;
    for (int i = 0; i < 6; ++i) {
        cur = dade_soft_max(ctx, dade_mul_mat(ctx, i % 2 ? w2 : w1, cur)); // every thread
        cur = dade_add(ctx, dade_mul(ctx, cur, cur), x);                      // a run
        h   = dade_tanh(ctx, dade_add(ctx, dade_mul_mat(ctx, w1, h), v));     // one task each
    }
    dade_cgraph * gf = graph_of(ctx, {cur, h});
    ASSERT_EQ(compute(gf, 1), DADE_STATUS_SUCCESS);
    const std::vector<uint8_t> ref_cur = snapshot(cur);
    const std::vector<uint8_t> ref_h   = snapshot(h);
    for (int nt : {2, 5, 8}) {
        dade_threadpool * pool = make_pool(nt, 1);
        for (int r = 0; r < 100; ++r) {
            memset(cur->data, 0, dade_nbytes(cur));
            memset(h->data, 0, dade_nbytes(h));
            ASSERT_EQ(compute(gf, nt, pool), DADE_STATUS_SUCCESS);
            ASSERT_EQ(snapshot(cur), ref_cur) << nt << " threads, round " << r;
            ASSERT_EQ(snapshot(h), ref_h) << nt << " threads, round " << r;
        }
        dade_threadpool_free(pool);
    }
}

// Row nodes whose units are theirs alone (norms, an RMS norm fused with its
// multiplication, a multiplication by a broadcast row, activations, copies of
// contiguous and of transposed rows, a join and an addition in place) share
// their rows out in pieces to whichever thread asks next: every row must be
// computed once, whatever the thread count and the order the threads come
// in, and give the one thread's bits. Rows of 515 values (vector tails), 3,999
// of them, so that every thread count up to 15 gets a task per thread. A run
// of additions and multiplications beside a product joins its group and
// must still give each task the rows it wrote. Every node's result is wiped
// before each compute, so that a row read before it was written shows.
TEST(CpuPool, RowNodesSharedInPiecesGiveTheOneThreadBits) {
    context       ctx(192);
    std::mt19937  rng(23);
    dade_tensor * x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 515, 3999);
    dade_tensor * b = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 515, 3999);
    dade_tensor * w = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 515, 1);
    for (dade_tensor * t : { x, b, w }) {
        fill_uniform(t, rng, -1.5f, 1.5f);
    }
    dade_tensor * normed  = dade_mul(ctx, dade_norm(ctx, x, 1e-5f), w);
    dade_tensor * act     = dade_silu(ctx, normed);
    dade_tensor * curved  = dade_tanh(ctx, normed);
    dade_tensor * rms_mul = dade_mul(ctx, dade_rms_norm(ctx, act, 1e-6f), w);
    dade_tensor * turned  = dade_cont(ctx, dade_transpose(ctx, curved));
    dade_tensor * joined  = dade_concat(ctx, rms_mul, x, 1);
    dade_tensor * rms     = dade_rms_norm(ctx, joined, 1e-6f);
    dade_tensor * sum     = dade_add_inplace(ctx, dade_cont(ctx, x), b);
    dade_tensor * weight  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 515, 96);
    fill_uniform(weight, rng, -1.0f, 1.0f);
    dade_tensor * product = dade_mul_mat(ctx, weight, sum);
    dade_tensor * run     = dade_add(ctx, dade_mul(ctx, dade_add(ctx, x, b), b), x);
    const std::vector<dade_tensor *> outs = { rms_mul, turned, rms, sum, product, run };
    dade_cgraph * gf = graph_of(ctx, { rms_mul, turned, rms, sum, product, run });
    ASSERT_EQ(compute(gf, 1), DADE_STATUS_SUCCESS);
    std::vector<std::vector<uint8_t>> ref;
    for (dade_tensor * t : outs) {
        ref.push_back(snapshot(t));
    }
    // the addition against a plain loop: one rounding each
    for (int64_t i = 0; i < dade_nelements(x); ++i) {
        ASSERT_EQ(((const float *) sum->data)[i], ((const float *) x->data)[i] + ((const float *) b->data)[i]) << i;
    }
    for (int nt : { 2, 3, 5, 8, 15 }) {
        dade_threadpool * pool = make_pool(nt, 1);
        for (int r = 0; r < (nt > 8 ? 3 : 8); ++r) {
            for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
                dade_tensor * t = dade_graph_node(gf, i);
                if (t->view_src == nullptr && t->data != nullptr) {
                    memset(t->data, 0xFF, dade_nbytes(t));
                }
            }
            ASSERT_EQ(compute(gf, nt, pool), DADE_STATUS_SUCCESS);
            for (size_t k = 0; k < outs.size(); ++k) {
                ASSERT_EQ(snapshot(outs[k]), ref[k]) << "output " << k << ", " << nt << " threads, round " << r;
            }
        }
        dade_threadpool_free(pool);
    }
}

// Products of f32 rows shorter than one block by a few rows (a mix of a few
// stacked vectors by several queries' weights), now shared among the
// threads: each result is the one thread's bits, whatever the thread count
// and whichever thread took which rows, and within rounding of a plain sum.
TEST(CpuPool, ShortRowProductsSharedOutGiveTheOneThreadBits) {
    struct shape {
        int64_t n, m, q; // row length, src0 rows, src1 rows
    };
    const shape shapes[] = { { 2, 1024, 4 }, { 3, 1024, 3 }, { 5, 1024, 4 }, { 5, 1023, 2 }, { 31, 517, 15 }, { 1, 96, 7 } };
    std::mt19937 rng(23);
    for (const shape & sh : shapes) {
        const std::string what = std::to_string(sh.n) + " x " + std::to_string(sh.m) + " by " + std::to_string(sh.q);
        context       ctx(64);
        dade_tensor * a = dade_new_tensor_2d(ctx, DADE_TYPE_F32, sh.n, sh.m);
        dade_tensor * b = dade_new_tensor_2d(ctx, DADE_TYPE_F32, sh.n, sh.q);
        fill_uniform(a, rng, -1.0f, 1.0f);
        fill_uniform(b, rng, -1.0f, 1.0f);
        dade_tensor * y  = dade_mul_mat(ctx, a, b);
        dade_cgraph * gf = graph_of(ctx, {y});
        ASSERT_EQ(compute(gf, 1), DADE_STATUS_SUCCESS) << what;
        const std::vector<uint8_t> ref = snapshot(y);
        const float * ya = (const float *) a->data;
        const float * yb = (const float *) b->data;
        for (int64_t j = 0; j < sh.q; ++j) {
            for (int64_t i = 0; i < sh.m; ++i) {
                double sum = 0, mag = 0;
                for (int64_t e = 0; e < sh.n; ++e) {
                    sum += (double) ya[i * sh.n + e] * yb[j * sh.n + e];
                    mag += std::fabs((double) ya[i * sh.n + e] * yb[j * sh.n + e]);
                }
                ASSERT_NEAR(((const float *) y->data)[j * sh.m + i], sum, 4e-7 * sh.n * mag + 1e-30)
                    << what << ", result " << i << ", " << j;
            }
        }
        for (int nt : {2, 3, 8, 15}) {
            dade_threadpool * pool = make_pool(nt, 1);
            for (int r = 0; r < 20; ++r) {
                memset(y->data, 0, dade_nbytes(y));
                ASSERT_EQ(compute(gf, nt, pool), DADE_STATUS_SUCCESS) << what;
                ASSERT_EQ(snapshot(y), ref) << what << ", " << nt << " threads, round " << r;
            }
            int wide = 0;
            for (const dade_cpu_unit & u : dade_cpu_current_job(pool)->units) {
                wide = u.nth > wide ? u.nth : wide;
            }
            // the shapes of 1,024 rows by several queries are shared out
            if (sh.m == 1024) {
                EXPECT_GT(wide, 1) << what << ", " << nt << " threads";
            }
            dade_threadpool_free(pool);
        }
    }
}

// Each unit's tasks are taken from a counter of the unit's own, the first
// by the thread that finished the unit before. A chain of custom nodes of
// one task and of every thread, in runs of each, computed many times: every
// task of every node runs exactly once (none twice, none with ith past its
// count, none left out) and only after every task of the node before it
// finished.
struct task_log {
    static const int NODES = 24, TASKS = 16;
    std::atomic<int> calls[NODES][TASKS];
    std::atomic<int> nth[NODES];
    std::atomic<int> done[NODES];
    std::atomic<size_t> thread[NODES]; // of the last task that ran
    std::atomic<int> early{0};   // tasks started before the node before finished
    std::atomic<int> outside{0}; // tasks with ith out of range
    void clear() {
        for (int n = 0; n < NODES; ++n) {
            for (int t = 0; t < TASKS; ++t) {
                calls[n][t] = 0;
            }
            nth[n]    = 0;
            done[n]   = 0;
            thread[n] = 0;
        }
        early   = 0;
        outside = 0;
    }
};

struct logged_node {
    task_log * log;
    int        index;
    int        sleep_us = 0; // task 0 sleeps this long after its linger
};

void log_task(dade_tensor *, const dade_tensor *, int ith, int nth, void * userdata) {
    const logged_node & n   = *(const logged_node *) userdata;
    task_log &          log = *n.log;
    if (n.index > 0 && (log.nth[n.index - 1] == 0 || log.done[n.index - 1] != log.nth[n.index - 1])) {
        ++log.early;
    }
    if (ith < 0 || ith >= nth || ith >= task_log::TASKS) {
        ++log.outside;
        return;
    }
    log.nth[n.index] = nth;
    // the first task lingers a little, so that the others are taken by
    // whichever threads come by
    if (ith == 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(n.index % 3 * 5);
        while (std::chrono::steady_clock::now() < until) {
        }
        if (n.sleep_us > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(n.sleep_us));
        }
    }
    log.thread[n.index] = std::hash<std::thread::id>()(std::this_thread::get_id());
    ++log.calls[n.index][ith];
    ++log.done[n.index];
}

// Whether each node's tasks ran once each (a task per thread of nt for the
// wide ones, one for the others), none before the node before finished and
// none out of range.
::testing::AssertionResult every_task_once(const task_log & log, const bool * wide, int nt) {
    if (log.early.load() != 0 || log.outside.load() != 0) {
        return ::testing::AssertionFailure() << log.early.load() << " early tasks, " << log.outside.load()
                                             << " out of range";
    }
    for (int i = 0; i < task_log::NODES; ++i) {
        const int n = wide[i] ? nt : 1;
        if (log.nth[i].load() != n) {
            return ::testing::AssertionFailure() << "node " << i << " ran as " << log.nth[i].load() << " tasks";
        }
        for (int t = 0; t < task_log::TASKS; ++t) {
            if (log.calls[i][t].load() != (t < n ? 1 : 0)) {
                return ::testing::AssertionFailure() << "node " << i << " task " << t << " ran "
                                                     << log.calls[i][t].load() << " times";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// A chain of the logged custom nodes over a small tensor: node i of a task
// per thread where wide[i], else of one task, its task 0 sleeping
// sleep_us[i] (none without sleep_us).
dade_tensor * logged_chain(dade_context * ctx, task_log & log, logged_node * nodes, const bool * wide,
                           const int * sleep_us = nullptr) {
    dade_tensor * cur = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 16);
    for (int i = 0; i < task_log::NODES; ++i) {
        nodes[i] = { &log, i, sleep_us ? sleep_us[i] : 0 };
        cur      = dade_map_custom1(ctx, cur, log_task, wide[i] ? DADE_N_TASKS_MAX : 1, &nodes[i]);
    }
    return cur;
}

TEST(CpuPool, EveryTaskOfEveryUnitRunsOnceAndInOrder) {
    context ctx(16);
    static task_log log;
    // true: a task per thread; false: one task
    const bool wide[task_log::NODES] = {true,  false, false, true, true,  false, true,  false,
                                        false, false, true,  true, true,  false, true,  false,
                                        true,  true,  false, true, false, false, false, true};
    logged_node   nodes[task_log::NODES];
    // Beside the chain, runs of additions in place of 65,536 and 98,304
    // floats, two and three tasks whatever the thread count: each of their
    // tasks adds one to its rows at every step, so a task run twice or
    // left out shows in the sums.
    const int     steps = 5;
    dade_tensor * ones  = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 256);
    std::fill((float *) ones->data, (float *) ones->data + 256, 1.0f);
    dade_tensor * sums[2] = {dade_new_tensor_2d(ctx, DADE_TYPE_F32, 256, 256),
                             dade_new_tensor_2d(ctx, DADE_TYPE_F32, 256, 384)};
    dade_tensor * ends[2];
    for (int s = 0; s < 2; ++s) {
        ends[s] = sums[s];
        for (int i = 0; i < steps; ++i) {
            ends[s] = dade_add_inplace(ctx, ends[s], ones);
        }
    }
    dade_cgraph * gf = graph_of(ctx, {logged_chain(ctx, log, nodes, wide), ends[0], ends[1]});
    // each task count of a unit (that of a chain node, 1, 2 or 3) fewer
    // than the running threads, as many, and many more (a test's running
    // count below the plan's)
    for (int nt : {1, 2, 3, 4, 8, 15}) {
        dade_threadpool * pool = make_pool(nt, 1);
        std::vector<int> runs = {nt};
        for (int run : {2, 1}) {
            if (run < nt) {
                runs.push_back(run);
            }
        }
        for (int run : runs) {
            dade_threadpool_force_run(pool, run);
            for (int r = 0; r < 100; ++r) {
                log.clear();
                for (dade_tensor * t : sums) {
                    memset(t->data, 0, dade_nbytes(t));
                }
                ASSERT_EQ(compute(gf, nt, pool), DADE_STATUS_SUCCESS);
                ASSERT_TRUE(every_task_once(log, wide, nt)) << nt << " threads, " << run << " running, round " << r;
                for (dade_tensor * t : sums) {
                    const float * v = (const float *) t->data;
                    const int64_t n = dade_nelements(t);
                    const int64_t off =
                        std::find_if(v, v + n, [](float x) { return x != (float) steps; }) - v;
                    ASSERT_EQ(off, n) << "element " << off << " of " << n << " is " << (off < n ? v[off] : 0.0f)
                                      << ", " << nt << " threads, " << run << " running, round " << r;
                }
            }
            if (nt >= 3) {
                std::vector<int32_t> counts;
                for (const dade_cpu_unit & u : dade_cpu_current_job(pool)->units) {
                    counts.push_back(u.nth);
                }
                EXPECT_NE(std::find(counts.begin(), counts.end(), 2), counts.end()) << nt << " threads";
                EXPECT_NE(std::find(counts.begin(), counts.end(), 3), counts.end()) << nt << " threads";
            }
        }
        dade_threadpool_force_run(pool, 0);
        dade_threadpool_free(pool);
    }
}

// The wait counts: a chain of custom nodes of every thread and of one task,
// each node's task 0 lingering a fixed time, computed a few times with the
// counts on. Every unit of the plan is counted once per compute, as wide or
// as one task; a unit lasts at least as long as its lingering task; the
// tails lie inside their units and the units inside the computes; with the
// counts off, or in a graph of one-task units (computed by the calling
// thread alone), nothing is counted.
constexpr int64_t LINGER_US = 100;

void linger_task(dade_tensor *, const dade_tensor *, int ith, int, void *) {
    if (ith == 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(LINGER_US);
        while (std::chrono::steady_clock::now() < until) {
        }
    }
}

TEST(CpuPool, WaitCountsFollowTheUnitsOfEachCompute) {
    context ctx(8);
    const bool    wide[] = { true, false, false, true, true, false, true, false, true, true, false, false };
    dade_tensor * cur    = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 16);
    dade_tensor * alone  = cur;
    for (bool w : wide) {
        cur   = dade_map_custom1(ctx, cur, linger_task, w ? DADE_N_TASKS_MAX : 1, nullptr);
        alone = dade_map_custom1(ctx, alone, linger_task, 1, nullptr);
    }
    dade_cgraph *     gf      = graph_of(ctx, { cur });
    dade_cgraph *     gf_one  = graph_of(ctx, { alone });
    const int         nt      = 4;
    const int         rounds  = 3;
    dade_threadpool * pool    = make_pool(nt, 1);

    dade_cpu_count_waits(true);
    dade_cpu_count_waits(false);
    ASSERT_EQ(compute(gf, nt, pool), DADE_STATUS_SUCCESS);
    EXPECT_EQ(dade_cpu_wait_counts_get().computes, 0u) << "counted while off";

    uint64_t n_wide = 0, n_one = 0;
    for (const dade_cpu_unit & u : dade_cpu_current_job(pool)->units) {
        ++(u.nth > 1 ? n_wide : n_one);
    }
    ASSERT_EQ(n_wide, 6u);
    ASSERT_EQ(n_one, 6u);

    dade_cpu_count_waits(true);
    for (int r = 0; r < rounds; ++r) {
        ASSERT_EQ(compute(gf, nt, pool), DADE_STATUS_SUCCESS);
    }
    ASSERT_EQ(compute(gf_one, nt, pool), DADE_STATUS_SUCCESS);
    const dade_cpu_wait_counts c = dade_cpu_wait_counts_get();
    dade_cpu_count_waits(false);
    EXPECT_EQ(c.computes, (uint64_t) rounds);
    EXPECT_EQ(c.units, rounds * n_wide);
    EXPECT_EQ(c.serial_units, rounds * n_one);
    EXPECT_GE(c.unit_ns, c.units * LINGER_US * 1000);
    EXPECT_GE(c.serial_ns, c.serial_units * LINGER_US * 1000);
    EXPECT_LE(c.tail_ns, c.unit_ns);
    EXPECT_LE(c.unit_ns + c.serial_ns, c.compute_ns);
    dade_threadpool_free(pool);
}

// The kept plan's check in the counts: once a compute that keeps its plan,
// by the compute's threads (its time inside the compute's and outside every
// unit's, which start when it ends) or, on one thread, by the calling thread
// before a compute that is not counted; the kickoff's time inside the
// compute's.
TEST(CpuPool, WaitCountsTellTheKeptPlansCheck) {
    context       ctx(64);
    std::mt19937  rng(43);
    dade_cgraph * gf     = graph_of(ctx, { make_norm_chain(ctx, rng, 16).h });
    const int     rounds = 3;
    for (int nt : { 1, 4 }) {
        kept_plans k(gf, nt);
        k.keep();
        dade_cpu_count_waits(true);
        for (int r = 0; r < rounds; ++r) {
            ASSERT_EQ(dade_backend_graph_compute(k.be, gf), DADE_STATUS_SUCCESS);
        }
        const dade_cpu_wait_counts c = dade_cpu_wait_counts_get();
        dade_cpu_count_waits(false);
        EXPECT_EQ(c.checks, (uint64_t) rounds) << nt << " threads";
        EXPECT_GT(c.check_ns, 0u) << nt << " threads";
        if (nt == 1) {
            EXPECT_EQ(c.computes, 0u);
            EXPECT_EQ(c.kickoff_ns, 0u);
        } else {
            EXPECT_EQ(c.computes, (uint64_t) rounds);
            EXPECT_GT(c.kickoff_ns, 0u);
            EXPECT_LE(c.kickoff_ns, c.compute_ns);
            EXPECT_LE(c.unit_ns + c.serial_ns + c.check_ns, c.compute_ns);
        }
    }
}

// The products' and the attention's share of the counts: a graph of three
// products (two of them side by side on one activation, as a layer's
// query, key and value, and one after), an attention node and wide and
// one-task nodes between them. Every product's weights count once a
// compute, whether its unit holds it alone or grouped with other nodes, and
// the product and attention units are among the units counted, their times
// within the units'.
TEST(CpuPool, WaitCountsTellTheProductsAndTheAttention) {
    context       ctx(64);
    std::mt19937  rng(31);
    dade_tensor * w1 = q8_0_weight(ctx, rng, 1024, 64);
    dade_tensor * w2 = q8_0_weight(ctx, rng, 1024, 256);
    dade_tensor * w3 = q8_0_weight(ctx, rng, 64, 96);
    dade_tensor * x  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 1024, 1);
    fill_uniform(x, rng, -1.0f, 1.0f);
    dade_tensor * y1  = dade_mul_mat(ctx, w1, x);
    dade_tensor * y2  = dade_mul_mat(ctx, w2, x);
    dade_tensor * cur = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 16);
    for (bool wide : { true, false, true }) {
        cur = dade_map_custom1(ctx, cur, linger_task, wide ? DADE_N_TASKS_MAX : 1, nullptr);
    }
    dade_tensor * z   = dade_mul_mat(ctx, w3, y1);
    dade_tensor * att = decode_attention(ctx, 512);
    dade_cgraph * gf  = graph_of(ctx, { cur, y2, z, att });
    const uint64_t weights = dade_nbytes(w1) + dade_nbytes(w2) + dade_nbytes(w3);
    for (int nt : { 2, 4 }) {
        dade_threadpool * pool = make_pool(nt, 1);
        ASSERT_EQ(compute(gf, nt, pool), DADE_STATUS_SUCCESS);
        const int rounds = 3;
        dade_cpu_count_waits(true);
        for (int r = 0; r < rounds; ++r) {
            ASSERT_EQ(compute(gf, nt, pool), DADE_STATUS_SUCCESS);
        }
        const dade_cpu_wait_counts c = dade_cpu_wait_counts_get();
        dade_cpu_count_waits(false);
        EXPECT_EQ(c.product_bytes, rounds * weights) << nt << " threads";
        EXPECT_GE(c.product_units, (uint64_t) rounds) << nt << " threads";
        EXPECT_LE(c.product_units, 3u * rounds) << nt << " threads";
        EXPECT_EQ(c.attn_units, (uint64_t) rounds) << nt << " threads";
        EXPECT_LE(c.product_units + c.attn_units, c.units + c.serial_units) << nt << " threads";
        EXPECT_GT(c.product_ns, 0u) << nt << " threads";
        EXPECT_GT(c.attn_ns, 0u) << nt << " threads";
        EXPECT_LE(c.product_ns + c.attn_ns, c.unit_ns + c.serial_ns) << nt << " threads";
        dade_threadpool_free(pool);
    }
}

// Whether every thread asleep on a word of the pool's graphs wakes (within
// two seconds) once its graph finished: a sleeper no call reached stays.
bool graph_sleepers_leave(dade_threadpool * pool) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        int asleep = pool->barrier_sleepers.load();
        for (const dade_cpu_job & job : pool->jobs) {
            asleep += job.units_sleepers.load() + job.joined_sleepers.load();
        }
        if (asleep == 0) {
            return true;
        }
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// Waits that end asleep: with no spin at all every wait sleeps, and the
// thread that opens a unit or ends a barrier must wake them. Graphs back to
// back of one-task units between units of every thread, with a product
// whose conversion meets a barrier, on pools whose workers also sleep
// between graphs: every task still runs
// once and in order, the product gives the one-thread bits, and the waits
// yielded and went to sleep; after each graph no thread stays asleep on its
// words.
TEST(CpuPool, SleepersAllWakeAtEveryUnit) {
    context ctx(64);
    static task_log log;
    std::mt19937 rng(29);
    dade_tensor * w = q8_0_weight(ctx, rng, 256, 64);
    dade_tensor * x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 256, 24); // converted behind a barrier
    fill_uniform(x, rng, -1.0f, 1.0f);
    logged_node   nodes[task_log::NODES];
    dade_tensor * cur = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 16);
    for (int i = 0; i < task_log::NODES; ++i) {
        nodes[i] = { &log, i };
        cur      = dade_map_custom1(ctx, cur, log_task, i % 3 == 0 ? DADE_N_TASKS_MAX : 1, &nodes[i]);
    }
    dade_tensor * y  = dade_mul_mat(ctx, w, x);
    dade_cgraph * gf = graph_of(ctx, { cur, y });
    ASSERT_EQ(compute(gf, 1), DADE_STATUS_SUCCESS);
    const std::vector<uint8_t> ref_y = snapshot(y);
    for (int nt : { 2, 3, 8 }) {
        dade_threadpool * pool = make_pool(nt, 0);
        pool->barrier_spin_ns  = 0;
        dade_cpu_count_waits(true);
        for (int r = 0; r < 150; ++r) {
            log.clear();
            memset(y->data, 0, dade_nbytes(y));
            ASSERT_EQ(compute(gf, nt, pool), DADE_STATUS_SUCCESS);
            ASSERT_EQ(log.early.load(), 0) << nt << " threads, round " << r;
            ASSERT_EQ(log.outside.load(), 0) << nt << " threads, round " << r;
            for (int i = 0; i < task_log::NODES; ++i) {
                ASSERT_EQ(log.done[i].load(), i % 3 == 0 ? nt : 1) << "node " << i << ", " << nt << " threads";
            }
            ASSERT_EQ(snapshot(y), ref_y) << nt << " threads, round " << r;
            ASSERT_TRUE(graph_sleepers_leave(pool)) << nt << " threads, round " << r;
        }
        const dade_cpu_wait_counts c = dade_cpu_wait_counts_get();
        dade_cpu_count_waits(false);
        EXPECT_GT(c.sleeps, 0u) << nt << " threads";
        EXPECT_GT(c.wakes, 0u) << nt << " threads";
        // a wait yields once before it sleeps, and its time away is counted
        EXPECT_GT(c.yields, 0u) << nt << " threads";
        EXPECT_GT(c.yield_ns, 0u) << nt << " threads";
        dade_threadpool_free(pool);
    }
}

// A node whose tasks each wait (asleep, so that no thread loses its
// processor to the waiting ones) until `need` of the node's tasks (0: all)
// have started, or until the deadline: it ends before the deadline only
// when that many threads take part.
struct rendezvous {
    std::mutex                            m;
    std::condition_variable               cv;
    int                                   need    = 0;
    int                                   arrived = 0;
    bool                                  missed  = false;
    std::chrono::steady_clock::time_point deadline;
    void reset(std::chrono::milliseconds within) {
        arrived  = 0;
        missed   = false;
        deadline = std::chrono::steady_clock::now() + within;
    }
};

void meet(dade_tensor *, const dade_tensor *, int, int nth, void * userdata) {
    rendezvous &                 r    = *(rendezvous *) userdata;
    const int                    need = r.need > 0 ? r.need : nth;
    std::unique_lock<std::mutex> lock(r.m);
    if (++r.arrived >= need) {
        r.cv.notify_all();
        return;
    }
    if (!r.cv.wait_until(lock, r.deadline, [&r, need] { return r.arrived >= need; })) {
        r.missed = true;
    }
}

void pause_200us(dade_tensor *, const dade_tensor *, int, int, void *) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// No wake-up is lost: with no spin anywhere every worker sleeps between
// graphs and at every wait, and a graph whose first and last nodes each
// need all of its threads at once (between them a lone task of 200 us, which
// the others sleep through) finishes only when the kickoff reached every
// sleeper and the unit's opening woke them again. Pools of 2 to 16 threads,
// and one pool of 16 running graphs of 2 to 16 threads in a shuffled order,
// so that workers sleep through graphs that do not need them and the
// wake-up goes through workers that are still busy or asleep since graphs
// before. A lost wake shows as a node that waited out its deadline (no hang).
TEST(CpuPool, EverySleeperOfAGraphWakesForIt) {
    context     ctx(8);
    rendezvous  first, last;
    dade_tensor * x   = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 16);
    dade_tensor * cur = dade_map_custom1(ctx, x, meet, DADE_N_TASKS_MAX, &first);
    cur               = dade_map_custom1(ctx, cur, pause_200us, 1, nullptr);
    cur               = dade_map_custom1(ctx, cur, meet, DADE_N_TASKS_MAX, &last);
    dade_cgraph * gf  = graph_of(ctx, { cur });
    const auto run = [&](dade_threadpool * pool, int nt, int round) {
        first.reset(std::chrono::seconds(5));
        last.reset(std::chrono::seconds(10));
        ASSERT_EQ(compute(gf, nt, pool), DADE_STATUS_SUCCESS);
        ASSERT_FALSE(first.missed) << nt << " threads, round " << round << ": a worker missed the kickoff";
        ASSERT_FALSE(last.missed) << nt << " threads, round " << round << ": a worker missed the unit's opening";
        ASSERT_EQ(first.arrived, nt);
        ASSERT_EQ(last.arrived, nt);
    };
    for (int nt = 2; nt <= 16; ++nt) {
        dade_threadpool * pool = make_pool(nt, 0);
        pool->barrier_spin_ns  = 0;
        for (int r = 0; r < 4; ++r) {
            run(pool, nt, r);
            if (HasFatalFailure()) {
                dade_threadpool_free(pool);
                return;
            }
        }
        dade_threadpool_free(pool);
    }
    std::vector<int> counts;
    for (int r = 0; r < 3; ++r) {
        for (int nt = 2; nt <= 16; ++nt) {
            counts.push_back(nt);
        }
    }
    std::mt19937 rng(278);
    std::shuffle(counts.begin(), counts.end(), rng);
    dade_threadpool * pool = make_pool(16, 0);
    pool->barrier_spin_ns  = 0;
    for (size_t r = 0; r < counts.size() && !HasFatalFailure(); ++r) {
        run(pool, counts[r], (int) r);
    }
    dade_threadpool_free(pool);
}

// A chain of one-task units stays on one thread: the thread that finishes a
// unit's last task runs the next unit's only task itself, whoever else
// waits. Task 0 of some nodes sleeps (shorter than the spin, past it, for
// milliseconds), so that the others wait, spin, sleep and are woken or come
// by late; with the default spin and with none, at 1, 2, 3, 4, 8 and 15
// threads: every task runs once and in order, every link of a chain ran on
// the thread of the link before, and no thread stays asleep after a graph.
TEST(CpuPool, OneTaskChainStaysOnTheThreadThatEndedTheUnitBefore) {
    context ctx(8);
    static task_log log;
    const bool wide[task_log::NODES] = { true,  false, false, true,  true,  false, true,  false,
                                         false, false, true,  true,  true,  false, true,  false,
                                         true,  true,  false, true,  false, false, true,  false };
    // the last: the computing thread may wait for a worker running it
    const int  sleep_us[task_log::NODES] = { 0,   5,  0, 60, 0, 0,   200, 0, 0, 5, 0, 900,
                                             0, 1500, 0, 0,  5, 0, 2500, 0, 60, 0, 0, 1500 };
    logged_node   nodes[task_log::NODES];
    dade_cgraph * gf = graph_of(ctx, { logged_chain(ctx, log, nodes, wide, sleep_us) });
    for (bool spin : { true, false }) {
        for (int nt : { 1, 2, 3, 4, 8, 15 }) {
            dade_threadpool * pool = make_pool(nt, 0);
            if (!spin) {
                pool->barrier_spin_ns = 0;
            }
            for (int r = 0; r < 12; ++r) {
                log.clear();
                ASSERT_EQ(compute(gf, nt, pool), DADE_STATUS_SUCCESS);
                ASSERT_TRUE(every_task_once(log, wide, nt)) << nt << " threads, spin " << spin << ", round " << r;
                for (int i = 1; i < task_log::NODES; ++i) {
                    if (!wide[i] && !wide[i - 1]) {
                        EXPECT_EQ(log.thread[i].load(), log.thread[i - 1].load())
                            << "chain link " << i << " moved, " << nt << " threads, spin " << spin;
                    }
                }
                ASSERT_TRUE(graph_sleepers_leave(pool)) << nt << " threads, spin " << spin << ", round " << r;
            }
            dade_threadpool_free(pool);
        }
    }
}

// A pool freed right after a graph, while its workers still spin, while
// they go to sleep and once they sleep, with more threads than processors
// too: every free returns.
TEST(CpuPool, APoolFreedWhileItsWorkersWaitStops) {
    context ctx(8);
    chain      c       = make_chain(ctx, 4, 1 << 16); // large enough for every thread
    const int  crowded = 2 * dade_cpu_usable_count();
    const auto t0      = std::chrono::steady_clock::now();
    for (int nt : { 2, 8, crowded }) {
        for (int r = 0; r < 12; ++r) {
            dade_threadpool * pool = make_pool(nt, r % 2 ? 50 : 0);
            ASSERT_EQ(compute(c.gf, nt, pool), DADE_STATUS_SUCCESS);
            if (r % 3 == 1) {
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            } else if (r % 3 == 2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            dade_threadpool_free(pool);
            expect_chain(c, 4);
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

// Independent products grouped into one unit, with copies riding along,
// computed many times on pools of several sizes: each result equals the
// one-thread bits. The products convert their operand into the work buffer,
// each task for itself (one row) or all tasks together behind a barrier
// (many rows), so two grouped products sharing a slice of the work buffer or
// a chunk counter would show as wrong bits.
TEST(CpuPool, GroupedProductsGiveTheOneThreadBits) {
    context ctx(64);
    std::mt19937 rng(23);
    auto q8_weight = [&](int64_t k, int64_t m) { return q8_0_weight(ctx, rng, k, m); };
    dade_tensor * wq = q8_weight(256, 2048); // one row: enough chunks to share through the counter
    dade_tensor * wk = q8_weight(256, 128);
    dade_tensor * wv = q8_weight(256, 128);
    dade_tensor * x  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 256, 1);
    dade_tensor * rows_a = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 256, 64);  // a converted copy above 16 KiB
    dade_tensor * rows_c = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 256, 64);
    dade_tensor * rows_b = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 256, 256); // room for two such copies
    dade_tensor * kc = dade_new_tensor_2d(ctx, DADE_TYPE_F16, 128, 8);
    dade_tensor * vc = dade_new_tensor_2d(ctx, DADE_TYPE_F16, 128, 8);
    for (dade_tensor * t : {x, rows_a, rows_c, rows_b, kc, vc}) {
        fill_uniform(t, rng, -1.0f, 1.0f);
    }
    dade_tensor * h  = dade_rms_norm(ctx, x, 1e-5f);
    dade_tensor * q  = dade_mul_mat(ctx, wq, h);
    dade_tensor * q2 = dade_mul_mat(ctx, wq, h);
    dade_tensor * k  = dade_mul_mat(ctx, wk, h);
    dade_tensor * ck = dade_cpy(ctx, dade_reshape_2d(ctx, k, 128, 1), dade_view_2d(ctx, kc, 128, 1, kc->nb[1], 7 * kc->nb[1]));
    dade_tensor * v  = dade_mul_mat(ctx, wv, h);
    dade_tensor * cv = dade_cpy(ctx, dade_reshape_2d(ctx, v, 128, 1), dade_view_2d(ctx, vc, 128, 1, vc->nb[1], 7 * vc->nb[1]));
    dade_tensor * ma = dade_mul_mat(ctx, wk, rows_a);
    dade_tensor * mb = dade_mul_mat(ctx, wv, rows_c);
    dade_tensor * mc = dade_mul_mat(ctx, wv, rows_b);
    dade_cgraph * gf = graph_of(ctx, {q, q2, ck, cv, ma, mb, mc});
    const std::vector<dade_tensor *> outs = {q, q2, kc, vc, ma, mb, mc};
    auto clear = [&] {
        for (dade_tensor * t : {q, q2, ma, mb, mc}) {
            memset(t->data, 0, dade_nbytes(t));
        }
        memset((char *) kc->data + 7 * kc->nb[1], 0, kc->nb[1]);
        memset((char *) vc->data + 7 * vc->nb[1], 0, vc->nb[1]);
    };
    ASSERT_EQ(compute(gf, 1), DADE_STATUS_SUCCESS);
    std::vector<std::vector<uint8_t>> ref;
    for (dade_tensor * t : outs) {
        ref.push_back(snapshot(t));
    }
    for (int nt : {2, 3, 8}) {
        dade_threadpool * pool = make_pool(nt, 1);
        for (int r = 0; r < 50; ++r) {
            clear();
            ASSERT_EQ(compute(gf, nt, pool), DADE_STATUS_SUCCESS);
            for (size_t i = 0; i < outs.size(); ++i) {
                ASSERT_EQ(snapshot(outs[i]), ref[i]) << nt << " threads, round " << r << ", output " << i;
            }
        }
        // the products of one row, the copies and both products of many
        // rows were grouped
        int                  grouped_products = 0;
        const dade_cpu_job * job              = dade_cpu_current_job(pool);
        for (const dade_cpu_unit & u : job->units) {
            for (int p = u.first; u.group && p <= u.last; ++p) {
                grouped_products += dade_graph_node(gf, job->order[(size_t) p])->op == DADE_OP_MUL_MAT;
            }
        }
        EXPECT_GE(grouped_products, 5) << nt << " threads";
        dade_threadpool_free(pool);
    }
}

// Computes gf `rounds` times on pool at nt threads, every tensor of outs
// cleared before each compute: each must hold its bits of ref every time.
testing::AssertionResult keeps_bits(dade_cgraph * gf, const std::vector<dade_tensor *> & outs,
                                    const std::vector<std::vector<uint8_t>> & ref, int nt, dade_threadpool * pool,
                                    int rounds) {
    for (int r = 0; r < rounds; ++r) {
        for (dade_tensor * t : outs) {
            memset(t->data, 0, dade_nbytes(t));
        }
        if (compute(gf, nt, pool) != DADE_STATUS_SUCCESS) {
            return testing::AssertionFailure() << "compute failed, round " << r;
        }
        for (size_t i = 0; i < outs.size(); ++i) {
            if (snapshot(outs[i]) != ref[i]) {
                return testing::AssertionFailure() << "round " << r << ", output " << i << " differs";
            }
        }
    }
    return testing::AssertionSuccess();
}

// Products of one row back to back, each feeding the next, of weights from
// 32 K to 512 K values, so that units of every thread, of a few tasks and of
// one follow each other: every unit's chunk counter is set at the kickoff,
// and a counter set again for a later unit while its own unit still took
// chunks off it left rows of these products at zero. Every product is
// cleared before each compute and must be the one-thread bits at 2, 3, 4,
// 8 and 15 threads.
TEST(CpuPool, BackToBackProductsTakeTheirChunksFromTheirOwnCounters) {
    context ctx(64);
    std::mt19937 rng(29);
    // k x m: 512 K, 256 K, 128 K, 32 K, 32 K and 256 K values
    const int64_t shapes[][2] = { { 256, 2048 }, { 2048, 128 }, { 128, 1024 }, { 1024, 32 }, { 32, 1024 }, { 1024, 256 } };
    std::vector<dade_tensor *> w;
    for (const auto & km : shapes) {
        w.push_back(q8_0_weight(ctx, rng, km[0], km[1]));
    }
    dade_tensor * x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 256, 1);
    fill_uniform(x, rng, -1.0f, 1.0f);
    std::vector<dade_tensor *> products;
    dade_tensor *              cur = x;
    for (int rep = 0; rep < 3; ++rep) {
        for (dade_tensor * wi : w) {
            cur = dade_mul_mat(ctx, wi, cur);
            products.push_back(cur);
        }
    }
    dade_cgraph * gf = graph_of(ctx, { cur });
    ASSERT_EQ(compute(gf, 1), DADE_STATUS_SUCCESS);
    std::vector<std::vector<uint8_t>> ref;
    for (dade_tensor * t : products) {
        ref.push_back(snapshot(t));
    }
    for (int nt : { 2, 3, 4, 8, 15 }) {
        dade_threadpool * pool = make_pool(nt, 1);
        ASSERT_TRUE(keeps_bits(gf, products, ref, nt, pool, 50)) << nt << " threads";
        // one unit a product, and from 4 threads up neighbours of
        // different task counts of several tasks
        const dade_cpu_job * job = dade_cpu_current_job(pool);
        ASSERT_EQ(job->units.size(), products.size()) << nt << " threads";
        std::vector<int32_t> nth;
        for (const dade_cpu_unit & u : job->units) {
            nth.push_back(u.nth);
        }
        if (nt >= 4) {
            bool differ = false;
            for (size_t i = 1; i < nth.size(); ++i) {
                differ = differ || (nth[i] > 1 && nth[i - 1] > 1 && nth[i] != nth[i - 1]);
            }
            EXPECT_TRUE(differ) << nt << " threads: " << testing::PrintToString(nth);
        }
        dade_threadpool_free(pool);
    }
}

// The cursor of the next product's weight lines (weights-ahead.h): every
// line it asks for starts inside the bytes it was aimed at, however the
// asks are cut, it asks for each once, and aimed at the same weight again
// it does not start over.
TEST(CpuPool, TheLinesAskedAheadStayInsideTheirWeight) {
    std::vector<char> buf(10000);
    struct {
        const char * name;
        size_t       off, bytes;
        int          per_ask;
    } table[] = {
        { "whole lines", 0, 4096, 16 },          { "a part line at the end", 0, 4100, 7 },
        { "an odd start", 3, 1000, 1 },          { "fewer bytes than a line", 5, 10, 4 },
        { "one ask takes them all", 0, 640, 1000 }, { "nothing to ask", 0, 0, 4 },
    };
    for (const auto & c : table) {
        SCOPED_TRACE(c.name);
        const char * w = buf.data() + c.off;
        dade_cpu_set_ahead(w, c.bytes);
        size_t total = 0;
        for (int n; (n = dade_cpu_ask_ahead(c.per_ask)) > 0;) {
            ASSERT_LE(n, c.per_ask);
            total += (size_t) n;
            // the last line asked for starts inside the weight
            ASSERT_EQ(dade_cpu_ahead.next, w + 64 * total);
            ASSERT_LT(w + 64 * (total - 1), w + c.bytes);
        }
        EXPECT_EQ(total, (c.bytes + 63) / 64);
        EXPECT_EQ(dade_cpu_ask_ahead(c.per_ask), 0);
        dade_cpu_set_ahead(w, c.bytes);
        EXPECT_EQ(dade_cpu_ask_ahead(c.per_ask), 0);
        dade_cpu_clear_ahead();
        EXPECT_EQ(dade_cpu_ahead.target, nullptr);
        EXPECT_EQ(dade_cpu_ask_ahead(c.per_ask), 0);
    }
}

// What the cursor of the thread running each task of a custom node holds.
struct ahead_seen {
    std::mutex                              mu;
    std::vector<dade_cpu_lines_ahead>       seen;
    std::vector<int>                        places;
    void clear() {
        std::lock_guard<std::mutex> l(mu);
        seen.clear();
        places.clear();
    }
};

void record_ahead(dade_tensor * dst, const dade_tensor * src, int ith, int nth, void * userdata) {
    ahead_seen & a = *(ahead_seen *) userdata;
    // the row goes on unchanged (with one task, its only task copies it)
    const int64_t n = dade_nelements(dst), from = n * ith / nth, to = n * (ith + 1) / nth;
    memcpy((float *) dst->data + from, (const float *) src->data + from, (size_t) (to - from) * sizeof(float));
    std::lock_guard<std::mutex> l(a.mu);
    a.seen.push_back(dade_cpu_ahead);
    a.places.push_back(dade_cpu_thread_place_wide());
}

// The weight lines a thread asks for while it runs the work before a
// product: custom nodes before, between and after two one-row products
// record their threads' cursors. On four threads over repacked weights
// each thread's cursor holds the first bytes (at most 256 KiB) of the share
// of the next product that its place starts on, on eight those of its
// place's first chunk, inside the weight; after
// the last product, and after every compute, it holds nothing. Plain
// weights, whose products keep no shares, and one thread, get nothing
// asked.
TEST(CpuPool, TheNextProductsLinesAreAskedOnlyInsideItsWeight) {
    std::mt19937                  rng(41);
    const int64_t                 k = 2048, m_big = 2048, m_small = 64;
    const auto                    big   = repack_test::random_rows(DADE_TYPE_Q4_0, k, m_big, rng);
    const auto                    small = repack_test::random_rows(DADE_TYPE_Q4_0, m_big, m_small, rng);
    repack_test::backend_holder   be;
    static ahead_seen             before, between, after;
    for (bool repacked : { false, true }) {
        dade_backend_buffer_type_t buft = repacked ? dade_backend_cpu_repack_buffer_type() : dade_backend_cpu_buffer_type();
        repack_test::placed_weight wb(DADE_TYPE_Q4_0, k, m_big, 1, big, buft);
        repack_test::placed_weight ws(DADE_TYPE_Q4_0, m_big, m_small, 1, small, buft);
        test_util::Context         ctx(dade_tensor_overhead() * 16 + dade_graph_overhead(), true);
        dade_tensor * x  = dade_new_tensor_1d(ctx, DADE_TYPE_F32, k);
        dade_tensor * c0 = dade_map_custom1(ctx, x, record_ahead, 1, &before);
        dade_tensor * c1 = dade_map_custom1(ctx, c0, record_ahead, DADE_N_TASKS_MAX, &before);
        dade_tensor * p1 = dade_mul_mat(ctx, wb.t, c1);
        dade_tensor * c2 = dade_map_custom1(ctx, p1, record_ahead, DADE_N_TASKS_MAX, &between);
        dade_tensor * p2 = dade_mul_mat(ctx, ws.t, c2);
        dade_tensor * c3 = dade_map_custom1(ctx, p2, record_ahead, DADE_N_TASKS_MAX, &after);
        dade_cgraph * gf = dade_new_graph(ctx);
        dade_build_forward_expand(gf, c3);
        dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_cpu_buffer_type());
        const std::vector<float> xv = repack_test::random_floats((size_t) k, rng);
        dade_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
        for (int nt : { 1, 4, 8 }) {
            SCOPED_TRACE(testing::Message() << (repacked ? "repacked" : "plain") << " weights, " << nt << " threads");
            for (ahead_seen * a : { &before, &between, &after }) {
                a->clear();
            }
            dade_backend_cpu_set_n_threads(be.b, nt);
            for (int rep = 0; rep < 3; ++rep) {
                ASSERT_EQ(dade_backend_graph_compute(be.b, gf), DADE_STATUS_SUCCESS);
                // nothing is left set on the computing thread
                EXPECT_EQ(dade_cpu_ahead.target, nullptr);
                EXPECT_EQ(dade_cpu_ask_ahead(1000), 0);
            }
            const struct {
                ahead_seen *          a;
                const dade_tensor *   w;
                const dade_tensor *   product;
            } nodes[] = { { &before, wb.t, p1 }, { &between, ws.t, p2 }, { &after, nullptr, nullptr } };
            size_t aimed = 0;
            for (const auto & n : nodes) {
                ASSERT_FALSE(n.a->seen.empty());
                for (size_t i = 0; i < n.a->seen.size(); ++i) {
                    const dade_cpu_lines_ahead & s = n.a->seen[i];
                    if (s.target == nullptr) {
                        continue;
                    }
                    ASSERT_NE(n.w, nullptr);
                    ASSERT_TRUE(repacked && nt > 1);
                    const char * data = (const char *) n.w->data;
                    const char * from = (const char *) s.target;
                    EXPECT_GE(from, data);
                    EXPECT_LE(s.end, data + dade_nbytes(n.w));
                    EXPECT_LE((size_t) (s.end - from), (size_t) 256 * 1024);
                    EXPECT_GE(s.next, from);
                    EXPECT_LE(s.next, s.end);
                    // the head of the share, or the first chunk, of the thread's place
                    const char * head  = nullptr;
                    size_t       bytes = 0;
                    bool         found = false;
                    for (int tasks = 2; tasks <= nt && !found; ++tasks) {
                        found = dade_repack_share_head(n.product, tasks, n.a->places[i], &head, &bytes) &&
                                head == from && s.end == from + std::min<size_t>(bytes, 256 * 1024);
                    }
                    EXPECT_TRUE(found) << "place " << n.a->places[i];
                    EXPECT_EQ((size_t) (from - data) % n.w->nb[1], 0u);
                    ++aimed;
                }
            }
            // a machine without the repacked layouts keeps plain weights
            EXPECT_EQ(aimed > 0, repacked && nt > 1 && wb.t->extra != nullptr);
        }
        dade_backend_buffer_free(buf);
    }
}

// Six products of one row by f16 weights of 128 KiB (a later pass's gain
// and forget gates), four tasks' worth each, side by side: one group of
// their work together, every thread of 8 and 15, and each result the
// one-thread bits at 2, 3, 8 and 15 threads.
TEST(CpuPool, AGroupOfSmallProductsTakesTheirWorkTogether) {
    context ctx(64);
    std::mt19937 rng(29);
    dade_tensor * z = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 64, 1);
    fill_uniform(z, rng, -1.0f, 1.0f);
    std::vector<dade_tensor *> outs;
    for (int i = 0; i < 6; ++i) {
        dade_tensor * w = dade_new_tensor_2d(ctx, DADE_TYPE_F16, 64, 1024);
        fill_uniform(w, rng, -1.0f, 1.0f);
        outs.push_back(dade_mul_mat(ctx, w, z));
    }
    dade_cgraph * gf = graph_of(ctx, {outs[0], outs[1], outs[2], outs[3], outs[4], outs[5]});
    ASSERT_EQ(compute(gf, 1), DADE_STATUS_SUCCESS);
    std::vector<std::vector<uint8_t>> ref;
    for (dade_tensor * t : outs) {
        ref.push_back(snapshot(t));
    }
    for (int nt : {2, 3, 8, 15}) {
        dade_threadpool * pool = make_pool(nt, 1);
        ASSERT_TRUE(keeps_bits(gf, outs, ref, nt, pool, 30)) << nt << " threads";
        const dade_cpu_job * job = dade_cpu_current_job(pool);
        ASSERT_EQ(job->units.size(), 1u) << nt << " threads";
        EXPECT_TRUE(job->units[0].group) << nt << " threads";
        EXPECT_EQ(job->units[0].nth, nt) << nt << " threads";
        dade_threadpool_free(pool);
    }
}

// The threads that ran the tasks of a custom node.
struct task_threads {
    std::mutex                   m;
    std::vector<std::thread::id> by_task;
    int                          nth = 0;
};

void note_thread(dade_tensor *, const dade_tensor *, int ith, int nth, void * userdata) {
    task_threads &              t = *(task_threads *) userdata;
    std::lock_guard<std::mutex> lock(t.m);
    t.nth = nth;
    if ((size_t) ith < t.by_task.size()) {
        t.by_task[(size_t) ith] = std::this_thread::get_id();
    }
}

// A graph run on fewer threads than its plan uses keeps the plan's tasks:
// every node has its task count and the results are the one-thread bits,
// a product whose tasks meet at a barrier (a converted operand of many
// rows) calls the threads left out in rather than waiting for ever, and
// without such a barrier the tasks run on the running threads alone.
TEST(CpuPool, FewerRunningThreadsKeepTheTasksAndTheirBits) {
    context ctx(64);
    std::mt19937 rng(41);
    dade_tensor * wq   = q8_0_weight(ctx, rng, 256, 2048);
    dade_tensor * wk   = q8_0_weight(ctx, rng, 256, 128);
    dade_tensor * x    = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 256, 1);
    dade_tensor * rows = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 256, 64); // converted behind a barrier
    for (dade_tensor * t : {x, rows}) {
        fill_uniform(t, rng, -1.0f, 1.0f);
    }
    static task_threads noted;
    dade_tensor * q   = dade_mul_mat(ctx, wq, dade_rms_norm(ctx, x, 1e-5f));
    dade_tensor * m   = dade_mul_mat(ctx, wk, rows);
    dade_tensor * tag = dade_map_custom1(ctx, q, note_thread, DADE_N_TASKS_MAX, &noted);
    dade_cgraph * with_barrier = graph_of(ctx, {q, m});
    dade_cgraph * without      = graph_of(ctx, {q, tag});
    ASSERT_EQ(compute(with_barrier, 1), DADE_STATUS_SUCCESS);
    const std::vector<uint8_t> ref_q = snapshot(q), ref_m = snapshot(m);

    dade_threadpool * pool = make_pool(4, 1);
    for (int run : {1, 2, 3, 0}) {
        dade_threadpool_force_run(pool, run);
        for (int r = 0; r < 20; ++r) {
            memset(q->data, 0, dade_nbytes(q));
            memset(m->data, 0, dade_nbytes(m));
            ASSERT_EQ(compute(with_barrier, 4, pool), DADE_STATUS_SUCCESS);
            ASSERT_EQ(snapshot(q), ref_q) << run << " running, round " << r;
            ASSERT_EQ(snapshot(m), ref_m) << run << " running, round " << r;
            EXPECT_EQ(dade_cpu_current_job(pool)->n_run, run > 0 ? run : 4);

            noted.by_task.assign(4, std::thread::id());
            ASSERT_EQ(compute(without, 4, pool), DADE_STATUS_SUCCESS);
            ASSERT_EQ(snapshot(q), ref_q) << run << " running, round " << r;
            EXPECT_EQ(noted.nth, 4) << run; // the plan's tasks
            if (run == 1) {
                for (int k = 0; k < 4; ++k) {
                    EXPECT_EQ(noted.by_task[(size_t) k], std::this_thread::get_id()) << "task " << k;
                }
            }
        }
    }
    dade_threadpool_free(pool);
}

// The running count the timings keep: the fewer threads only when the
// median of their computes is shorter by more than an eighth.
TEST(CpuPool, FewerThreadsAreKeptOnlyWhenClearlyFaster) {
    struct Case {
        std::vector<uint64_t> full, fewer;
        int                   kept;
    };
    const Case cases[] = {
        {{100, 100, 100, 100, 100}, {80, 80, 80, 80, 80}, 4},
        {{100, 100, 100, 100, 100}, {87, 87, 87, 87, 87}, 4},
        {{100, 100, 100, 100, 100}, {88, 89, 89, 89, 89}, 8}, // 100 / 89 is under nine eighths
        {{100, 100, 100, 100, 100}, {90, 90, 90, 90, 90}, 8},
        {{100, 100, 100, 100, 100}, {100, 100, 100, 100, 100}, 8},
        {{300, 100, 100, 400, 100}, {80, 80, 500, 80, 600}, 4}, // medians, not means: stray slow computes
        {{100, 100, 100, 500, 600}, {80, 80, 80, 80, 80}, 4},   // the full count's median is 100
        {{100, 100, 120, 120, 120}, {110, 110, 110, 110, 110}, 8},
        {{60, 60, 60, 60, 60}, {100, 100, 100, 100, 100}, 8},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(dade_cpu_choose_run(c.full.data(), c.fewer.data(), 5, 8, 4), c.kept)
            << c.full[0] << " / " << c.fewer[0];
    }
}

// A round ends early only where the other count cannot win: its fastest
// compute more than a quarter over the slowest on the count in use after
// the first pair, an eighth after more; a stray slow compute on either side
// keeps it going.
TEST(CpuPool, ARoundEndsEarlyOnlyWhereTheOtherCountHasLost) {
    struct Case {
        std::vector<uint64_t> in_use, other;
        bool                  lost;
    };
    const Case cases[] = {
        {{100}, {180}, true},                  // a decode step on half of four threads
        {{100}, {126}, true},
        {{100}, {125}, false},                 // a quarter over exactly: not yet
        {{100}, {120}, false},                 // an eighth is not enough after one pair
        {{100}, {80}, false},                  // the other ahead
        {{100, 100}, {120, 125}, true},        // after two pairs an eighth is
        {{100, 100}, {112, 130}, false},       // an eighth over exactly
        {{100, 130}, {180, 140}, false},       // a slow compute on the count in use
        {{100, 100}, {180, 110}, false},       // the other's first compute slowed
        {{100, 100, 100}, {200, 190, 113}, true},
        {{}, {}, false},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(dade_cpu_round_lost(c.in_use.data(), c.other.data(), (int) c.in_use.size()), c.lost)
            << c.in_use.size() << " pairs, the other's first " << (c.other.empty() ? 0 : c.other[0]);
    }
}

// The count timed next: after a step that paid, another the same way at
// once (never below two threads, never above the plan's); else, a round
// later, the way not timed last.
TEST(CpuPool, TheNextCountTimedFollowsTheStepThatPaid) {
    struct Case {
        int  full, was, other, now;
        int  next;
        bool at_once;
    };
    const Case cases[] = {
        {15, 15, 8, 8, 4, true},   // halved: halve again
        {15, 8, 4, 4, 2, true},
        {15, 4, 2, 2, 4, false},   // at two: up, later
        {15, 15, 8, 15, 8, false}, // the plan's count held: down again, later
        {15, 8, 4, 8, 15, false},  // half lost: up next
        {15, 8, 15, 8, 4, false},  // up lost: down next
        {8, 2, 4, 4, 8, true},     // doubled: double again
        {8, 4, 8, 8, 4, false},    // back at the plan's count
        {6, 6, 3, 3, 2, true},
        {4, 4, 2, 4, 2, false},
    };
    for (const Case & c : cases) {
        bool at_once = !c.at_once;
        EXPECT_EQ(dade_cpu_next_run(c.full, c.was, c.other, c.now, &at_once), c.next)
            << c.full << " " << c.was << " " << c.other << " " << c.now;
        EXPECT_EQ(at_once, c.at_once) << c.full << " " << c.was << " " << c.other << " " << c.now;
    }
}

// A graph of a few milliseconds bound by its weights' reads, computed again
// and again with one plan, is timed on its plan's threads and on half of
// them, in turn, and its results stay the same bits whichever count ran;
// a product of as many weights over eight rows, bound by its arithmetic,
// always runs on every thread.
TEST(CpuPool, ATimedGraphKeepsItsBitsOnEitherCount) {
    context ctx(64);
    std::mt19937 rng(43);
    dade_tensor * w = q8_0_weight(ctx, rng, 4096, 4096); // 18 MB
    dade_tensor * x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 4096, 1);
    fill_uniform(x, rng, -1.0f, 1.0f);
    dade_tensor * y  = dade_mul_mat(ctx, w, x);
    dade_cgraph * gf = graph_of(ctx, {y});
    ASSERT_EQ(compute(gf, 1), DADE_STATUS_SUCCESS);
    const std::vector<uint8_t> ref = snapshot(y);

    dade_threadpool * pool = make_pool(4, 1);
    std::vector<int>  runs;
    for (int r = 0; r < 14; ++r) {
        memset(y->data, 0, dade_nbytes(y));
        ASSERT_EQ(compute(gf, 4, pool), DADE_STATUS_SUCCESS);
        ASSERT_EQ(snapshot(y), ref) << "compute " << r;
        runs.push_back(dade_cpu_current_job(pool)->n_run);
    }
    // the two computes that plan run on every thread, then the timed ones
    // take turns (unless half has lost after a pair: then the round ends
    // on every thread), then the choice holds
    EXPECT_EQ(std::vector<int>(runs.begin(), runs.begin() + 4), (std::vector<int>{4, 4, 4, 2}));
    bool ended = false;
    for (size_t r = 4; r < 12; ++r) {
        ended = ended || (r % 2 == 1 && runs[r] == 4);
        EXPECT_EQ(runs[r], ended || r % 2 == 0 ? 4 : 2) << r;
    }
    for (size_t r = 12; r < runs.size(); ++r) {
        EXPECT_EQ(runs[r], runs[12]) << r;
        EXPECT_TRUE(runs[r] == 4 || runs[r] == 2) << runs[r];
    }

    dade_tensor * x8 = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 4096, 8);
    fill_uniform(x8, rng, -1.0f, 1.0f);
    dade_cgraph * rows = graph_of(ctx, {dade_mul_mat(ctx, w, x8)});
    for (int r = 0; r < 14; ++r) {
        ASSERT_EQ(compute(rows, 4, pool), DADE_STATUS_SUCCESS);
        EXPECT_EQ(dade_cpu_current_job(pool)->n_run, 4) << "compute " << r;
    }
    dade_threadpool_free(pool);
}

// True once n workers of the pool are aside, false after a few seconds.
bool wait_aside(dade_threadpool * pool, int n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (dade_threadpool_n_aside(pool) != n) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A worker aside looks at no graph for as long as it is aside, so the
// workers the wake-up would reach through it are woken for it: worker 1
// (through which half the others are reached) steps aside after a graph of
// two threads that the others slept through; a graph of 16 threads whose
// node needs 15 threads at once then finishes long before worker 1 comes
// back.
TEST(CpuPool, TheWorkersBelowOneAsideWakeWithoutIt) {
    context       ctx(8);
    rendezvous    r;
    r.need             = 15;
    dade_tensor * x    = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 16);
    dade_tensor * wide = dade_map_custom1(ctx, x, pause_200us, DADE_N_TASKS_MAX, nullptr);
    dade_cgraph * gf   = graph_of(ctx, { dade_map_custom1(ctx, x, meet, DADE_N_TASKS_MAX, &r) });
    dade_threadpool * pool = make_pool(16, 0);
    dade_threadpool_ask_aside(pool, 30ull * 1000000000ull);
    ASSERT_EQ(compute(graph_of(ctx, { wide }), 2, pool), DADE_STATUS_SUCCESS);
    ASSERT_TRUE(wait_aside(pool, 1));
    r.reset(std::chrono::seconds(5));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(compute(gf, 16, pool), DADE_STATUS_SUCCESS);
    EXPECT_FALSE(r.missed) << "the workers below worker 1 slept while it was aside";
    EXPECT_EQ(r.arrived, 16);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    dade_threadpool_free(pool);
}

// Whether pred() holds within seconds, looked at every 100 us.
template <typename Pred> bool holds_within(Pred pred, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

bool workers_asleep(dade_threadpool * pool, int from = 1) {
    for (int j = from; j < pool->thread_count; ++j) {
        if (pool->workers[j].asleep.load() == 0) {
            return false;
        }
    }
    return true;
}

// The threads that check a kept plan together reset its units' task and
// chunk counters too, as the check's first item, before the first unit
// opens, where the kickoff wakes workers from their sleep. A compute that
// met the counters as the compute two before left them (each job record
// holds a set) would never end a unit (its finished counts full; with the
// reset left out the test hangs there), and with the chunk counters alone
// left as they were its tasks would take no chunk past their first and
// leave rows unwritten. Each case wipes every node's result before each of
// eight computes through the threads' check (four a job record, two of
// them after the workers fell asleep, two right after a graph) and wants
// the one-thread bits, at 2, 3, 4 and 8 threads, and at 4 with worker 1
// aside, whose part of the check and of the units the others take.
TEST(CpuPool, ThreadsCheckingAKeptPlanResetItsUnitsBeforeTheFirstOpens) {
    struct reset_case {
        const char * name;
        int          n;
        bool         one_aside;
    };
    const reset_case cases[] = {
        { "2 threads", 2, false },
        { "3 threads", 3, false },
        { "4 threads", 4, false },
        { "8 threads", 8, false },
        { "4 threads, worker 1 aside", 4, true },
    };
    for (const reset_case & tc : cases) {
        SCOPED_TRACE(tc.name);
        context       ctx(64);
        std::mt19937  rng(37);
        dade_tensor * h  = make_norm_chain(ctx, rng, 24).h;
        dade_cgraph * gf = graph_of(ctx, { h });
        ASSERT_EQ(compute(gf, 1), DADE_STATUS_SUCCESS);
        const std::vector<uint8_t> want = snapshot(h);
        kept_plans                 k(gf, tc.n);
        if (tc.one_aside) {
            dade_tensor * x = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 16);
            dade_threadpool_ask_aside(k.pool, 30ull * 1000000000ull);
            ASSERT_EQ(compute(graph_of(ctx, { dade_map_custom1(ctx, x, pause_200us, DADE_N_TASKS_MAX, nullptr) }), 2,
                              k.pool),
                      DADE_STATUS_SUCCESS);
            ASSERT_TRUE(wait_aside(k.pool, 1));
            // the others take their ask after their next graph: a
            // microsecond aside
            dade_threadpool_ask_aside(k.pool, 1000);
        }
        k.keep();
        for (int r = 0; r < 8; ++r) {
            if (r % 4 < 2) {
                // the kickoff then wakes sleepers, and the reset is the
                // check's; right after a graph the workers spin and it
                // comes before the kickoff
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                ASSERT_TRUE(holds_within([&] { return workers_asleep(k.pool, tc.one_aside ? 2 : 1); }, 5));
            }
            for (int i = 0; i < gf->n_nodes; ++i) {
                dade_tensor * node = gf->nodes[i];
                if (node->view_src == nullptr) {
                    memset(node->data, 0x5a, dade_nbytes(node));
                }
            }
            EXPECT_FALSE(k.threads_find_it_stale()) << "compute " << r;
            EXPECT_EQ(snapshot(h), want) << "compute " << r;
        }
    }
}

// A wake-up ahead of a graph reaches every sleeping worker through the
// tree (each takes it, which it does only once awake), the workers go back
// to sleep after their spin, which is bounded, and a graph that needs every
// thread at once still finds them all; with the call on the pool and on
// every pool of the process, at 2 to 16 threads (as many as the processors
// allow: with more the workers never spin and the call leaves them asleep),
// and with worker 1 aside, whose part of the tree its waker wakes. A tree
// of one child a worker fails at 3 threads; a spread without the workers
// aside at 4. The call on every pool leaves a pool that computed no graph
// asleep.
TEST(CpuPool, AWakeAheadReachesEverySleeperAndItSleepsAgain) {
    context       ctx(8);
    rendezvous    all;
    dade_tensor * x      = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 16);
    dade_cgraph * gf     = graph_of(ctx, { dade_map_custom1(ctx, x, meet, DADE_N_TASKS_MAX, &all) });
    dade_cgraph * gf_two = graph_of(ctx, { dade_map_custom1(ctx, x, pause_200us, DADE_N_TASKS_MAX, nullptr) });
    const int     most   = std::min(16, dade_cpu_usable_count());
    struct wake_case {
        const char * name;
        bool         every_pool;
        bool         one_aside;
    };
    const wake_case cases[] = {
        { "the pool's", false, false },
        { "every pool's", true, false },
        { "the pool's, worker 1 aside", false, true },
    };
    for (const wake_case & tc : cases) {
        for (int nt = tc.one_aside ? 4 : 2; nt <= most; ++nt) {
            SCOPED_TRACE(std::string(tc.name) + ", " + std::to_string(nt) + " threads");
            dade_threadpool * pool = make_pool(nt, 50);
            ASSERT_GT(pool->idle_spin, 0u);
            // the tasks of a worker aside wait for a thread to end its own
            all.need = tc.one_aside ? nt - 1 : 0;
            if (tc.one_aside) {
                // worker 1 alone joins a graph of two and steps aside after it
                dade_threadpool_ask_aside(pool, 30ull * 1000000000ull);
                ASSERT_EQ(compute(gf_two, 2, pool), DADE_STATUS_SUCCESS);
                ASSERT_TRUE(wait_aside(pool, 1));
                // the others take their ask after their next graph: a
                // microsecond aside
                dade_threadpool_ask_aside(pool, 1000);
            }
            for (int r = 0; r < 3; ++r) {
                // the first graph of a pool and one after a long gap leave
                // the workers asleep at once
                all.reset(std::chrono::seconds(5));
                ASSERT_EQ(compute(gf, nt, pool), DADE_STATUS_SUCCESS);
                ASSERT_FALSE(all.missed);
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                const int from = tc.one_aside ? 2 : 1;
                ASSERT_TRUE(holds_within([&] { return workers_asleep(pool, from); }, 5)) << "round " << r;
                const int32_t before = pool->ahead_seq.load();
                if (tc.every_pool) {
                    dade_threadpool * unused = make_pool(2, 50);
                    dade_threadpool_wake_ahead_all();
                    EXPECT_EQ(unused->ahead_seq.load(), 0) << "a pool that computed nothing was woken";
                    dade_threadpool_free(unused);
                } else {
                    dade_threadpool_wake_ahead(pool);
                }
                ASSERT_EQ(pool->ahead_seq.load(), before + 1);
                const auto taken = [&] {
                    for (int j = from; j < nt; ++j) {
                        if (pool->workers[j].ahead_seen.load() != before + 1) {
                            return false;
                        }
                    }
                    return true;
                };
                const bool reached = holds_within(taken, 5);
                EXPECT_TRUE(reached) << "round " << r << ": a sleeper missed the wake-up ahead";
                const bool slept = holds_within([&] { return workers_asleep(pool, from); }, 5);
                EXPECT_TRUE(slept) << "round " << r << ": a worker woken ahead kept spinning";
                if (!reached || !slept) {
                    dade_threadpool_free(pool);
                    return;
                }
            }
            all.reset(std::chrono::seconds(5));
            dade_threadpool_wake_ahead(pool);
            ASSERT_EQ(compute(gf, nt, pool), DADE_STATUS_SUCCESS);
            EXPECT_FALSE(all.missed);
            EXPECT_EQ(all.arrived, nt);
            dade_threadpool_free(pool);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

// A wake-up ahead that its graph overtakes (the graph starts before the
// woken workers run, so each sees the two at once) was for that graph: the
// workers sleep after it as after any graph that came late, instead of
// spinning the wake-up's millisecond on processors whose next work is not
// theirs. With the wake-up taken only after the graph, each worker burnt
// about 1 ms.
TEST(CpuPool, AWakeAheadThatItsGraphOvertookIsTakenByTheGraph) {
    const int n = idle_spin_threads();
    if (n == 0) {
        GTEST_SKIP() << "one processor: a pool of workers never spins";
    }
    idle_spin_pool    p(n);
    dade_threadpool * pool = p.pool;
    ASSERT_GT(pool->idle_spin, 0u);
    // a wake-up ahead reaches the threads of the pool's last graph; before
    // the first it reaches them all, and those the graph then runs without
    // spin their millisecond
    ASSERT_EQ(compute(p.c.gf, n, pool), DADE_STATUS_SUCCESS);
    dade_cpu_count_waits(true);
    double most = 0;
    for (int k = 0; k < 4; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(holds_within([&] { return workers_asleep(pool); }, 5));
        const int32_t before = pool->ahead_seq.load();
        dade_threadpool_wake_ahead(pool);
        ASSERT_EQ(compute(p.c.gf, n, pool), DADE_STATUS_SUCCESS);
        const double t0 = process_cpu_seconds();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // the pool may run the chain on fewer threads than it has; the
        // others neither woke for it nor for the wake-up ahead
        const int ran = pool->graph_word.load() & 0xffff;
        most          = std::max(most, (process_cpu_seconds() - t0) / std::max(1, ran - 1));
        for (int j = 1; j < ran; ++j) {
            EXPECT_EQ(pool->workers[j].ahead_seen.load(), before + 1) << "worker " << j << ", graph " << k;
        }
    }
    const dade_cpu_wait_counts counts = dade_cpu_wait_counts_get();
    dade_cpu_count_waits(false);
    ASSERT_GT(counts.computes, 0u) << "the graphs ran on the calling thread alone";
    // a worker spinning the wake-up's millisecond burns about 1 ms
    EXPECT_LT(most, 0.0003) << n << " threads";
    expect_chain(p.c, 20);
}

// Pools made, given a graph and freed while another thread wakes every
// pool again and again: a pool is out of the process's list before its
// workers go, so the wake-ups never touch a freed one (with the list left
// as it was, the second thread reads freed pools, which the sanitizers'
// build of scripts/sanitize reports).
TEST(CpuPool, AWakeOfEveryPoolNeverMeetsOneBeingFreed) {
    context           ctx(8);
    dade_tensor *     x  = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 16);
    dade_cgraph *     gf = graph_of(ctx, { dade_map_custom1(ctx, x, pause_200us, DADE_N_TASKS_MAX, nullptr) });
    std::atomic<bool> done{ false };
    std::thread       waker([&] {
        while (!done.load()) {
            dade_threadpool_wake_ahead_all();
        }
    });
    for (int k = 0; k < 60; ++k) {
        dade_threadpool * a = make_pool(2 + k % 5, 50);
        dade_threadpool * b = make_pool(3, 50);
        EXPECT_EQ(compute(gf, 2 + k % 5, a), DADE_STATUS_SUCCESS);
        dade_threadpool_free(a);
        dade_threadpool_wake_ahead(b);
        dade_threadpool_free(b);
    }
    done.store(true);
    waker.join();
}

// Workers that lost their processor step aside for a while. With every
// worker of the pool aside for far longer than the test, the graphs still
// finish quickly and give the one-thread bits: the computing thread takes
// the tasks of the products of one column, and the product of many columns,
// whose tasks convert its activations together behind a barrier, calls the
// workers back (without that, the first graph would wait out the whole
// step aside). Freeing the pool wakes them.
TEST(CpuPool, WorkersAsideLeaveTheirTasksAndComeBackForABarrier) {
    context ctx(64);
    std::mt19937 rng(23);
    dade_tensor * w    = q8_0_weight(ctx, rng, 256, 64);
    dade_tensor * wide = q8_0_weight(ctx, rng, 1024, 512); // enough work for every thread
    dade_tensor * many = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 256, 96); // 96 converted rows: 26 KB
    dade_tensor * one  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 1024, 1);
    fill_uniform(many, rng, -1.0f, 1.0f);
    fill_uniform(one, rng, -1.0f, 1.0f);
    dade_tensor * v  = dade_mul_mat(ctx, wide, one);
    dade_tensor * u  = dade_mul_mat(ctx, wide, dade_scale(ctx, one, 0.5f));
    dade_tensor * y  = dade_mul_mat(ctx, w, many);
    dade_cgraph * gf_one  = graph_of(ctx, {v, u});
    dade_cgraph * gf_many = graph_of(ctx, {y});
    ASSERT_EQ(compute(gf_one, 1), DADE_STATUS_SUCCESS);
    ASSERT_EQ(compute(gf_many, 1), DADE_STATUS_SUCCESS);
    const std::vector<uint8_t> ref_v = snapshot(v), ref_u = snapshot(u), ref_y = snapshot(y);

    dade_threadpool * pool = make_pool(4, 1);
    ASSERT_EQ(compute(gf_one, 4, pool), DADE_STATUS_SUCCESS);
    dade_threadpool_ask_aside(pool, 20ull * 1000000000ull);
    ASSERT_EQ(compute(gf_one, 4, pool), DADE_STATUS_SUCCESS); // the workers leave it and step aside
    ASSERT_TRUE(wait_aside(pool, 3));

    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < 20; ++r) {
        memset(v->data, 0, dade_nbytes(v));
        memset(u->data, 0, dade_nbytes(u));
        memset(y->data, 0, dade_nbytes(y));
        ASSERT_EQ(compute(r % 2 ? gf_many : gf_one, 4, pool), DADE_STATUS_SUCCESS);
        if (r % 2) {
            ASSERT_EQ(snapshot(y), ref_y) << "round " << r;
        } else {
            ASSERT_EQ(snapshot(v), ref_v) << "round " << r;
            ASSERT_EQ(snapshot(u), ref_u) << "round " << r;
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    // called back for a graph, they went back aside after it
    EXPECT_TRUE(wait_aside(pool, 3));

    const auto t1 = std::chrono::steady_clock::now();
    dade_threadpool_free(pool);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(10));
}

// What a thread of the pool does after a look, by where the other threads
// of the pool were at theirs. A thread that lost its processor to another
// of the pool's threads moves to a free processor and keeps its affinity;
// one that lost it to another program, or finds no processor free, steps
// aside. The test thread looks as the pool's last worker (the idle workers
// compute no graph, so they do not look).
TEST(CpuPool, AThreadThatLostItsProcessorMovesOrStepsAside) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int c = 0; c < DADE_CPU_OWNED; ++c) {
        if (CPU_ISSET(c, &allowed)) {
            cpus.push_back(c);
        }
    }
    const int n = (int) cpus.size() + 2;
    if (n > DADE_MAX_N_THREADS) {
        GTEST_SKIP() << "more processors than a pool has threads";
    }
    dade_threadpool * pool = make_pool(n);
    const int self = n - 1;
    const uint64_t lost = 2000000; // 2 ms
    auto place_others = [&](std::initializer_list<int> on) {
        for (int j = 0; j < self; ++j) {
            pool->workers[j].cpu.store(-1);
        }
        int j = 0;
        for (int c : on) {
            pool->workers[j++].cpu.store(c);
        }
    };

    // little lost: nothing changes, but the thread says where it is
    place_others({});
    EXPECT_EQ(dade_cpu_look(pool, self, 1000), DADE_CPU_KEPT);
    const int here = pool->workers[self].cpu.load();
    EXPECT_TRUE(CPU_ISSET(here, &allowed));
    EXPECT_EQ(pool->cpu_owner[here].load(), self);

    // alone on its processor: lost to another program
    EXPECT_EQ(dade_cpu_look(pool, self, lost), DADE_CPU_LOST);

    // another of the pool's threads on every processor it may use: nowhere to go
    place_others({});
    for (size_t i = 0; i < cpus.size(); ++i) {
        pool->workers[i].cpu.store(cpus[i]);
    }
    EXPECT_EQ(dade_cpu_look(pool, self, lost), DADE_CPU_LOST);

    if (cpus.size() > 1) {
        // another thread on its processor and one free: it moves there
        place_others({});
        const int at = sched_getcpu();
        place_others({at});
        for (int c = 0; c < DADE_CPU_OWNED; ++c) {
            pool->cpu_owner[c].store(-1);
        }
        EXPECT_EQ(dade_cpu_look(pool, self, lost), DADE_CPU_MOVED);
        const int to = pool->workers[self].cpu.load();
        EXPECT_NE(to, at);
        EXPECT_TRUE(CPU_ISSET(to, &allowed));
        EXPECT_EQ(pool->cpu_owner[to].load(), self);
        cpu_set_t after;
        ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
        EXPECT_TRUE(CPU_EQUAL(&after, &allowed)); // its affinity is what it was
    }
    dade_threadpool_free(pool);
}

TEST(CpuPool, PriorityLevelZeroLeavesTheThreadAlone) {
    int policy = -1;
    sched_param before{};
    pthread_getschedparam(pthread_self(), &policy, &before);
    dade_cpu_set_thread_priority(DADE_SCHED_PRIO_NORMAL);
    int policy2 = -1;
    sched_param after{};
    pthread_getschedparam(pthread_self(), &policy2, &after);
    EXPECT_EQ(policy, policy2);
    EXPECT_EQ(before.sched_priority, after.sched_priority);
}

} // namespace

}  // namespace test_cpu_pool
