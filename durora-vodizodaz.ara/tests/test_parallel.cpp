// The parallel executor and dv::parallel_for: the chunk table (known
// ranges), lazy worker start and the worker-per-chunk rule, inline runs
// (one thread, nested loops, no installed executor), argument checks, the
// rethrow after every chunk has returned, and the thread-local state of the
// threads that run chunks, and runs that shrink to the threads the system
// gives. Threaded cases stay small so they pass quickly
// on two cores.

#include "core/parallel.h"

#include "dv_test_support.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace test_parallel {

struct Chunk {
    int64_t         begin, end;
    std::thread::id thread;
    bool            active;
    dv::ParallelExecutor * executor;
};

// Runs one loop and returns its chunks in range order.
struct Recorder {
    std::mutex         m;
    std::vector<Chunk> chunks;

    void add(int64_t b, int64_t e) {
        std::lock_guard<std::mutex> lock(m);
        chunks.push_back({ b, e, std::this_thread::get_id(), dv::parallel_detail::active, dv::parallel_detail::executor });
    }
    std::vector<std::pair<int64_t, int64_t>> ranges() {
        std::sort(chunks.begin(), chunks.end(), [](const Chunk & a, const Chunk & b) { return a.begin < b.begin; });
        std::vector<std::pair<int64_t, int64_t>> r;
        for (const Chunk & c : chunks) {
            r.emplace_back(c.begin, c.end);
        }
        return r;
    }
};

using Ranges = std::vector<std::pair<int64_t, int64_t>>;

TEST(ParallelExecutor, ChunkTable) {
    const struct {
        int     threads;
        int64_t begin, end, grain;
        Ranges  expected;
    } cases[] = {
        { 4, 0, 10, 3, { { 0, 4 }, { 4, 7 }, { 7, 10 } } },
        { 4, 0, 100, 1, { { 0, 25 }, { 25, 50 }, { 50, 75 }, { 75, 100 } } },
        { 8, 0, 7, 2, { { 0, 3 }, { 3, 5 }, { 5, 7 } } },
        { 4, 3, 103, 10, { { 3, 28 }, { 28, 53 }, { 53, 78 }, { 78, 103 } } },
        { 3, 10, 21, 2, { { 10, 14 }, { 14, 18 }, { 18, 21 } } },
        { 8, 0, 131071, 65536, { { 0, 131071 } } },
        { 8, 0, 131072, 65536, { { 0, 65536 }, { 65536, 131072 } } },
        { 2, 0, 5, 3, { { 0, 5 } } },
        { 0, 0, 100, 1, { { 0, 100 } } },
        { -3, 0, 100, 1, { { 0, 100 } } },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, [" << c.begin << ", " << c.end << ") grain " << c.grain);
        dv::ParallelExecutor ex(c.threads);
        EXPECT_EQ(ex.thread_count(), c.threads < 2 ? 1 : c.threads);
        Recorder rec;
        ex.run(c.begin, c.end, c.grain, [&](int64_t b, int64_t e) { rec.add(b, e); });
        EXPECT_EQ(rec.ranges(), c.expected);
        EXPECT_EQ(ex.started_workers(), (int) c.expected.size() - 1);

        // dv::parallel_for hands the same range to the installed executor
        dv::ParallelExecutor ex2(c.threads);
        dv_test::ExecutorScope scope(&ex2);
        Recorder rec2;
        dv::parallel_for(c.begin, c.end, c.grain, [&](int64_t b, int64_t e) { rec2.add(b, e); });
        EXPECT_EQ(rec2.ranges(), c.expected);
    }
}

TEST(ParallelExecutor, WorkersStartLazilyAndKeepTheirChunk) {
    dv::ParallelExecutor ex(4);
    EXPECT_EQ(ex.started_workers(), 0);
    Recorder first;
    ex.run(0, 100, 1, [&](int64_t b, int64_t e) { first.add(b, e); });
    EXPECT_EQ(ex.started_workers(), 3);
    first.ranges();
    ASSERT_EQ(first.chunks.size(), 4u);
    EXPECT_EQ(first.chunks[0].thread, std::this_thread::get_id());  // chunk 0 on the caller
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_NE(first.chunks[i].thread, std::this_thread::get_id());
        for (size_t j = i + 1; j < 4; ++j) {
            EXPECT_NE(first.chunks[i].thread, first.chunks[j].thread);
        }
    }
    // a 2-chunk run wakes worker 1 only and creates no thread
    Recorder second;
    ex.run(0, 2, 1, [&](int64_t b, int64_t e) { second.add(b, e); });
    EXPECT_EQ(ex.started_workers(), 3);
    EXPECT_EQ(second.ranges(), (Ranges{ { 0, 1 }, { 1, 2 } }));
    EXPECT_EQ(second.chunks[1].thread, first.chunks[1].thread);
    // and a run of the same size again reuses the same threads in order
    Recorder third;
    ex.run(0, 100, 1, [&](int64_t b, int64_t e) { third.add(b, e); });
    third.ranges();
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(third.chunks[i].thread, first.chunks[i].thread) << i;
    }

    dv::ParallelExecutor fresh(8);
    fresh.run(0, 2, 1, [](int64_t, int64_t) {});
    EXPECT_EQ(fresh.started_workers(), 1);
}

TEST(ParallelExecutor, ChunksRunWithTheOwnerInstalledAndTheFlagSet) {
    dv::ParallelExecutor ex(3);
    ASSERT_EQ(dv::parallel_detail::executor, nullptr);
    Recorder rec;
    ex.run(0, 30, 10, [&](int64_t b, int64_t e) { rec.add(b, e); });
    ASSERT_EQ(rec.chunks.size(), 3u);
    for (const Chunk & c : rec.chunks) {
        EXPECT_TRUE(c.active);
        EXPECT_EQ(c.executor, &ex);
    }
    // the calling thread's state is back as it was
    EXPECT_FALSE(dv::parallel_detail::active);
    EXPECT_EQ(dv::parallel_detail::executor, nullptr);
}

TEST(ParallelFor, RunsInlineWithoutAnExecutorOrInsideALoop) {
    ASSERT_EQ(dv::parallel_detail::executor, nullptr);
    Recorder none;
    dv::parallel_for(0, 1 << 20, 1, [&](int64_t b, int64_t e) { none.add(b, e); });
    EXPECT_EQ(none.ranges(), (Ranges{ { 0, 1 << 20 } }));
    EXPECT_TRUE(none.chunks[0].active);
    EXPECT_FALSE(dv::parallel_detail::active);

    dv::ParallelExecutor one(1);
    {
        dv_test::ExecutorScope scope(&one);
        Recorder r;
        dv::parallel_for(0, 1000, 1, [&](int64_t b, int64_t e) { r.add(b, e); });
        EXPECT_EQ(r.ranges(), (Ranges{ { 0, 1000 } }));
    }
    EXPECT_EQ(one.started_workers(), 0);

    // a loop inside a chunk runs inline on that chunk's thread, everywhere
    dv::ParallelExecutor ex(4);
    dv_test::ExecutorScope scope(&ex);
    std::mutex m;
    std::vector<std::pair<std::thread::id, Ranges>> inner;
    dv::parallel_for(0, 400, 100, [&](int64_t b, int64_t e) {
        const std::thread::id outer = std::this_thread::get_id();
        Ranges mine;
        std::thread::id seen;
        dv::parallel_for(b, e, 1, [&](int64_t ib, int64_t ie) {
            mine.emplace_back(ib, ie);
            seen = std::this_thread::get_id();
        });
        EXPECT_EQ(seen, outer);
        std::lock_guard<std::mutex> lock(m);
        inner.emplace_back(outer, mine);
    });
    ASSERT_EQ(inner.size(), 4u);
    for (const auto & [tid, ranges] : inner) {
        EXPECT_EQ(ranges.size(), 1u);
        EXPECT_EQ(ranges[0].second - ranges[0].first, 100);
    }
    EXPECT_EQ(ex.started_workers(), 3);
}

TEST(ParallelFor, BadArgumentsThrowWithoutALine) {
    dv::ParallelExecutor ex(4);
    const std::string message = "parallel_for requires begin >= 0 and grain_size > 0";
    int calls = 0;
    auto body = [&](int64_t, int64_t) { ++calls; };
    for (const auto & args : { std::pair<int64_t, int64_t>{ -1, 1 }, std::pair<int64_t, int64_t>{ 0, 0 },
                               std::pair<int64_t, int64_t>{ 0, -5 } }) {
        testing::internal::CaptureStderr();
        try {
            dv::parallel_for(args.first, 5, args.second, body);
            ADD_FAILURE() << "parallel_for did not throw";
        } catch (const std::invalid_argument & e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        try {
            ex.run(args.first, 5, args.second, body);
            ADD_FAILURE() << "run did not throw";
        } catch (const std::invalid_argument & e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    dv::parallel_for(5, 5, 1, body);
    dv::parallel_for(7, 5, 1, body);
    ex.run(5, 5, 1, body);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(ex.started_workers(), 0);
}

TEST(ParallelExecutor, ThrowingChunksRethrowOneAfterAllReturned) {
    dv::ParallelExecutor ex(4);
    std::atomic<int> finished{ 0 };
    try {
        ex.run(0, 4, 1, [&](int64_t b, int64_t) {
            if (b == 1 || b == 2) {
                throw std::runtime_error("chunk " + std::to_string(b));
            }
            // the two others are slow: the rethrow must wait for them
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            finished.fetch_add(1);
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error & e) {
        const std::string what = e.what();
        EXPECT_TRUE(what == "chunk 1" || what == "chunk 2") << what;
    }
    EXPECT_EQ(finished.load(), 2);
    // the pool stays usable, and the error of a run is not carried on
    Recorder rec;
    ex.run(0, 4, 1, [&](int64_t b, int64_t e) { rec.add(b, e); });
    EXPECT_EQ(rec.ranges().size(), 4u);

    // the calling thread's own chunk throwing is no different
    try {
        ex.run(0, 4, 1, [&](int64_t b, int64_t) {
            if (b == 0) {
                throw std::logic_error("first");
            }
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error & e) {
        EXPECT_STREQ(e.what(), "first");
    }
    EXPECT_FALSE(dv::parallel_detail::active);

    // an inline run restores the active flag when its body throws
    dv::ParallelExecutor one(1);
    EXPECT_THROW(one.run(0, 4, 1, [](int64_t, int64_t) { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_FALSE(dv::parallel_detail::active);
}

// When the system refuses pool threads (here an address-space limit a few
// thread stacks above what the process maps), runs are cut into as many
// chunks as there are threads: every index is still visited once, nothing
// throws, and no further thread is tried later.
TEST(ParallelExecutor, ARefusedThreadShrinksTheRunInsteadOfFailingIt) {
    unsigned long long pages = 0;
    FILE *             f     = fopen("/proc/self/statm", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fscanf(f, "%llu", &pages), 1);
    fclose(f);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    struct rlimit capped = saved;
    capped.rlim_cur      = pages * (uint64_t) sysconf(_SC_PAGESIZE) + (uint64_t(24) << 20);

    dv::ParallelExecutor ex(64);
    std::vector<int>     seen(1000, 0);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
    bool threw = false;
    try {
        ex.run(0, 1000, 1, [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i) {
                ++seen[(size_t) i];
            }
        });
    } catch (...) {
        threw = true;
    }
    const int started = ex.started_workers();
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    EXPECT_FALSE(threw);
    EXPECT_LT(started, 63);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 1000);
    // later runs keep to the threads there are
    ex.run(0, 1000, 1, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            ++seen[(size_t) i];
        }
    });
    EXPECT_EQ(ex.started_workers(), started);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 2), 1000);
}

TEST(ParallelExecutor, TwoThreadsShareOneExecutorInTurn) {
    dv::ParallelExecutor ex(3);
    std::vector<int64_t> sums(2, 0);
    auto work = [&](int slot) {
        dv_test::ExecutorScope scope(&ex);
        for (int round = 0; round < 50; ++round) {
            std::atomic<int64_t> sum{ 0 };
            dv::parallel_for(0, 3000, 100, [&](int64_t b, int64_t e) {
                int64_t s = 0;
                for (int64_t i = b; i < e; ++i) {
                    s += i;
                }
                sum.fetch_add(s);
            });
            sums[(size_t) slot] += sum.load();
        }
    };
    std::thread t1(work, 0), t2(work, 1);
    t1.join();
    t2.join();
    EXPECT_EQ(sums[0], 50 * (2999LL * 3000 / 2));
    EXPECT_EQ(sums[1], 50 * (2999LL * 3000 / 2));
    EXPECT_EQ(ex.started_workers(), 2);
}

TEST(TensorForEach, EachChunkVisitsItsIndicesInOrder) {
    dv::ParallelExecutor ex(4);
    dv_test::ExecutorScope scope(&ex);
    std::mutex m;
    std::vector<std::pair<std::thread::id, int64_t>> visits;
    dv::tensor_for_each(1000, [&](int64_t i) {
        std::lock_guard<std::mutex> lock(m);
        visits.emplace_back(std::this_thread::get_id(), i);
    }, 100);
    ASSERT_EQ(visits.size(), 1000u);
    // four chunks of 250 on four threads: per thread one increasing run
    std::vector<std::thread::id> threads;
    for (const auto & v : visits) {
        if (std::find(threads.begin(), threads.end(), v.first) == threads.end()) {
            threads.push_back(v.first);
        }
    }
    ASSERT_EQ(threads.size(), 4u);
    std::vector<int> hits(1000, 0);
    for (const std::thread::id & t : threads) {
        std::vector<int64_t> mine;
        for (const auto & v : visits) {
            if (v.first == t) {
                mine.push_back(v.second);
            }
        }
        ASSERT_EQ(mine.size(), 250u);
        EXPECT_EQ(mine.front() % 250, 0);
        for (size_t k = 0; k < mine.size(); ++k) {
            EXPECT_EQ(mine[k], mine.front() + (int64_t) k);
            hits[(size_t) mine[k]] += 1;
        }
    }
    EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), 1000);
}

} // namespace test_parallel
