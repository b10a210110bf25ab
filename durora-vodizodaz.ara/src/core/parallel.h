// The worker pool behind dv::parallel_for, and the loop itself.
//
// dv::parallel_for cuts an index range into at most n_threads contiguous
// chunks of at least grain_size indices (lengths differing by one at most,
// the longer ones first) and runs the first on the calling thread, the
// others on the pool. It does so only on a thread whose current executor
// (dv::parallel_detail::executor) is set, outside any other loop's body;
// everywhere else, and for ranges under two grains, it calls the body once
// inline. The body of a loop therefore never re-enters the pool: a loop
// started inside it runs inline on that thread.
//
// Whoever runs a generation installs its executor for the duration of the
// call and puts the previous value back afterwards. Pool threads start on the
// first run that needs them (worker i always runs chunk i) and sleep between
// runs until the executor is destroyed. When the system refuses a thread,
// that run and every later one are cut into as many chunks as there are
// threads (down to the calling thread alone); nothing fails.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>

namespace dv {

class ParallelExecutor {
  public:
    // Below 2 threads every run is inline.
    explicit ParallelExecutor(int n_threads);
    ~ParallelExecutor();
    ParallelExecutor(const ParallelExecutor &) = delete;
    ParallelExecutor & operator=(const ParallelExecutor &) = delete;

    // Runs fn over [begin, end) in min(threads, (end - begin) / grain_size)
    // chunks and returns when all have returned; the first exception of a
    // chunk is rethrown then.
    void run(int64_t begin, int64_t end, int64_t grain_size, const std::function<void(int64_t, int64_t)> & fn);

    int thread_count() const { return n_threads; }
    // Pool threads started so far (the calling thread not counted).
    int started_workers() const;

    struct Impl;

  private:
    int                   n_threads;
    std::unique_ptr<Impl> impl;
};

namespace parallel_detail {

// The thread's current executor (not owned); none when the thread starts.
extern thread_local ParallelExecutor * executor;
// True while the thread runs the body of a parallel loop.
extern thread_local bool active;

[[noreturn]] void throw_bad_range();

// Sets the active flag for the lifetime of the guard, restoring the previous
// value on return or throw.
struct ActiveGuard {
    bool saved;
    ActiveGuard() : saved(active) { active = true; }
    ~ActiveGuard() { active = saved; }
    ActiveGuard(const ActiveGuard &) = delete;
    ActiveGuard & operator=(const ActiveGuard &) = delete;
};

} // namespace parallel_detail

// Calls fn(chunk_begin, chunk_end) on disjoint sub-ranges covering
// [begin, end); begin must be 0 or more and grain_size 1 or more.
template <typename Fn>
void parallel_for(int64_t begin, int64_t end, int64_t grain_size, Fn && fn) {
    if (begin < 0 || grain_size < 1) {
        parallel_detail::throw_bad_range();
    }
    if (begin >= end) {
        return;
    }
    ParallelExecutor * ex = parallel_detail::executor;
    if (ex != nullptr && !parallel_detail::active && ex->thread_count() >= 2 && (end - begin) / grain_size >= 2) {
        ex->run(begin, end, grain_size, [&fn](int64_t b, int64_t e) { fn(b, e); });
        return;
    }
    parallel_detail::ActiveGuard guard;
    fn(begin, end);
}

// Calls fn(i) for every i in [0, n), each chunk in increasing order.
template <typename Fn>
void tensor_for_each(int64_t n, Fn && fn, int64_t grain_size) {
    parallel_for(0, n, grain_size, [&fn](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            fn(i);
        }
    });
}

} // namespace dv
