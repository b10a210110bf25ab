// The Engram worker pool and background poster: the worker count for each
// hardware thread count, runs that cover every index exactly once (also
// with no index at all) with the caller taking part, tasks run one at a
// time in the order posted, the idle wait, and a process that ends while
// the detached threads still wait or work.
#include "models/hy-v4-flash-pool.h"

#include "dade-cpu.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(HyfPool, WorkerCountByHardwareThreads) {
    struct Case {
        unsigned hw, workers;
    };
    const Case cases[] = { { 0, 7 }, { 1, 2 }, { 2, 2 }, { 3, 2 }, { 4, 3 }, { 15, 14 }, { 16, 15 }, { 64, 15 } };
    for (const Case & c : cases) {
        EXPECT_EQ(hyf_pool_worker_count(c.hw), c.workers) << c.hw;
    }
    // by the processors the process may run, not the machine's
    EXPECT_EQ(hyf_get_pool().threads.size(), hyf_pool_worker_count((unsigned) dade_cpu_usable_count()));
    EXPECT_EQ(&hyf_get_pool(), &hyf_get_pool());
}

TEST(HyfPool, RunCoversEveryIndexOnceWithTheCaller) {
    hyf_pool & pool = hyf_get_pool();
    for (uint64_t n : { 0ull, 1ull, 3ull, 1000ull }) {
        std::vector<std::atomic<int>> hits(n);
        std::mutex              m;
        std::set<std::thread::id> ids;
        const uint64_t gen = pool.generation;
        const hyf_pool::job_fn job = [&](uint64_t i) {
            hits[i].fetch_add(1);
            std::lock_guard<std::mutex> lock(m);
            ids.insert(std::this_thread::get_id());
        };
        pool.run(n, job);
        for (uint64_t i = 0; i < n; ++i) {
            EXPECT_EQ(hits[i].load(), 1) << "n " << n << " index " << i;
        }
        // every worker has passed through the run, so none is left pending
        EXPECT_EQ(pool.pending, 0u);
        EXPECT_EQ(pool.generation, gen + 1);
    }
}

TEST(HyfPool, CallerWorksWhileWorkersAreBusy) {
    // a job that blocks until the caller itself has run an index: the run
    // only finishes when the calling thread claims work too
    hyf_pool & pool = hyf_get_pool();
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> caller_ran{ false };
    const uint64_t n = pool.threads.size() + 1;
    const hyf_pool::job_fn job = [&](uint64_t) {
        if (std::this_thread::get_id() == caller) {
            caller_ran = true;
            return;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!caller_ran && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
    };
    pool.run(n, job);
    EXPECT_TRUE(caller_ran.load());
}

TEST(HyfAsync, TasksRunInPostedOrderOneAtATime) {
    hyf_async & poster = hyf_get_async();
    std::mutex              m;
    std::condition_variable cv;
    bool                    release = false, first_running = false;
    std::vector<int>        order;
    std::atomic<int>        running{ 0 }, overlap{ 0 };
    auto track = [&](int id) {
        if (running.fetch_add(1) != 0) {
            overlap++;
        }
        std::lock_guard<std::mutex> lock(m);
        order.push_back(id);
        running.fetch_sub(1);
    };
    poster.post([&] {
        {
            std::unique_lock<std::mutex> lock(m);
            first_running = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        }
        track(1);
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return first_running; });
    }
    // the two tasks are queued while the first one runs
    poster.post([&] { track(2); });
    poster.post([&] { track(3); });
    {
        std::lock_guard<std::mutex> lock(poster.mutex);
        EXPECT_TRUE(poster.busy);
        EXPECT_EQ(poster.queue.size(), 2u);
    }
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    poster.wait_idle();
    EXPECT_EQ(order, (std::vector<int>{ 1, 2, 3 }));
    EXPECT_EQ(overlap.load(), 0);
}

TEST(HyfAsync, IdleWaitBlocksWhileATaskRuns) {
    hyf_async & poster = hyf_get_async();
    poster.wait_idle();  // returns at once when nothing is queued
    std::atomic<bool> done{ false };
    poster.post([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        done = true;
    });
    poster.wait_idle();
    EXPECT_TRUE(done.load());
}

TEST(HyfPoolDeathTest, ProcessEndsCleanlyUnderLiveThreads) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    // exit() runs the static destructors; a pool or poster destroyed there
    // would tear down a mutex a detached thread still holds or waits on
    EXPECT_EXIT(
        {
            hyf_get_pool();
            hyf_get_async().post([] { std::this_thread::sleep_for(std::chrono::seconds(5)); });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
