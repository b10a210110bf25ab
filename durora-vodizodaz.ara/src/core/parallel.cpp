// The parallel executor's pool. One run at a time (run_mutex); each worker
// sleeps on a condition variable of its own, so a run wakes exactly the
// workers of its chunks, and the calling thread, after running chunk 0,
// sleeps on `done` until the last pool chunk has finished.
#include "core/parallel.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace dv {

namespace parallel_detail {

// Splits an index range into chunks and runs them on a lazily grown set of threads plus the
// caller. ParallelExecutor::run picks the number of chunks and either calls the body inline or
// goes to Impl::run, which publishes the job under a mutex, wakes the workers, runs chunk 0 itself
// and waits for the rest. The two thread-local values carry the current executor and whether a
// loop body is running, which is what keeps nested loops off the pool.
thread_local ParallelExecutor * executor = nullptr;
thread_local bool active = false;

void throw_bad_range() {
    throw std::invalid_argument("parallel_for requires begin >= 0 and grain_size > 0");
}

} // namespace parallel_detail

// The job fields (begin, count, chunk_count, fn) are written under `mutex` before has_work is
// raised, and execute then reads them without the lock. This holds because a run keeps run_mutex
// until pending is 0, so they do not change while a chunk is running. Lock order is run_mutex
// first, then mutex.
struct ParallelExecutor::Impl {
    struct Worker {
        std::condition_variable wake;
        std::thread             thread;
        bool                    has_work = false;
    };

    ParallelExecutor *                               owner;
    std::mutex                                       run_mutex;
    std::mutex                                       mutex;
    std::condition_variable                          done;
    // Held by pointer, since each thread keeps the address of its Worker while the vector grows.
    std::vector<std::unique_ptr<Worker>>             workers;
    bool                                             stopping    = false;
    bool                                             cannot_grow = false;
    int32_t                                          pending     = 0;
    int32_t                                          chunk_count = 1;
    int64_t                                          begin       = 0;
    int64_t                                          count       = 0;
    const std::function<void(int64_t, int64_t)> *    fn          = nullptr;
    std::exception_ptr                               error;

    explicit Impl(ParallelExecutor * o) : owner(o) {}

    ~Impl() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Set under the mutex, so that a worker that has just tested its predicate but is not
            // yet asleep cannot miss the notification.
            stopping = true;
        }
        for (auto & w : workers) {
            w->wake.notify_one();
        }
        for (auto & w : workers) {
            if (w->thread.joinable()) {
                w->thread.join();
            }
        }
    }

    void run(int64_t b, int64_t e, int chunks, const std::function<void(int64_t, int64_t)> & f) {
        std::lock_guard<std::mutex> run_lock(run_mutex);
        std::unique_lock<std::mutex> lock(mutex);
        while (!cannot_grow && (int) workers.size() < chunks - 1) {
            workers.push_back(std::make_unique<Worker>());
            Worker * w = workers.back().get();
            const int index = (int) workers.size();
            try {
                w->thread = std::thread([this, w, index] { worker_loop(w, index); });
            } catch (const std::system_error &) {
                // the system gives no further thread (address space or a
                // process limit): this run and every later one use the
                // threads there are
                workers.pop_back();
                cannot_grow = true;
            }
        }
        // With 8 chunks wanted but only 3 workers started, the range is cut into 4.
        chunks = std::min(chunks, (int) workers.size() + 1);
        begin       = b;
        count       = e - b;
        chunk_count = chunks;
        // Chunk 0 belongs to the caller and is not counted.
        pending     = chunks - 1;
        fn          = &f;
        error       = nullptr;
        for (int i = 1; i < chunks; ++i) {
            workers[(size_t) i - 1]->has_work = true;
        }
        lock.unlock();
        // woken after the unlock, so that a worker does not wake only to
        // wait for the mutex; the workers stay put while run_mutex is held
        for (int i = 1; i < chunks; ++i) {
            workers[(size_t) i - 1]->wake.notify_one();
        }
        // execute stores exceptions instead of letting them out, so the wait below is reached even
        // when chunk 0 throws; leaving earlier would let workers use fn after the caller's
        // function object is gone.
        execute(0);
        lock.lock();
        done.wait(lock, [this] { return pending == 0; });
        fn = nullptr;
        if (error) {
            std::exception_ptr e2 = error;
            error = nullptr;
            std::rethrow_exception(e2);
        }
    }

    void execute(int chunk) {
        ParallelExecutor * saved_executor = parallel_detail::executor;
        const bool saved_active = parallel_detail::active;
        parallel_detail::executor = owner;
        parallel_detail::active = true;

        // The first r chunks take one extra index. For begin 0, count 10 and 3 chunks, q = 3 and r
        // = 1, giving [0,4), [4,7) and [7,10).
        const int64_t q = count / chunk_count;
        const int64_t r = count % chunk_count;
        const int64_t start = begin + q * chunk + (chunk < r ? chunk : r);
        const int64_t stop = start + q + (chunk < r ? 1 : 0);
        try {
            (*fn)(start, stop);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            // The first exception stored wins and later ones are dropped; the other chunks still
            // run to their end.
            if (!error) {
                error = std::current_exception();
            }
        }

        parallel_detail::executor = saved_executor;
        parallel_detail::active = saved_active;
    }

    void worker_loop(Worker * w, int index) {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // The predicate also covers a new thread that gets here after has_work was set and its
            // notification sent: it goes straight to work.
            w->wake.wait(lock, [this, w] { return stopping || w->has_work; });
            if (stopping) {
                return;
            }
            w->has_work = false;
            lock.unlock();
            execute(index);
            lock.lock();
            if (--pending == 0) {
                done.notify_one();
            }
        }
    }
};

ParallelExecutor::ParallelExecutor(int threads)
    : n_threads(threads < 2 ? 1 : threads), impl(std::make_unique<Impl>(this)) {}

// Defined here because the unique_ptr needs the complete Impl to delete it.
ParallelExecutor::~ParallelExecutor() = default;

int ParallelExecutor::started_workers() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return (int) impl->workers.size();
}

void ParallelExecutor::run(int64_t begin, int64_t end, int64_t grain_size,
                           const std::function<void(int64_t, int64_t)> & fn) {
    if (begin < 0 || grain_size < 1) {
        parallel_detail::throw_bad_range();
    }
    if (begin >= end) {
        return;
    }
    // Rounding down keeps each chunk at grain_size or more: 100 indices with grain 30 give at most
    // 3 chunks, of 34, 33 and 33. The comparison is made in 64 bits, so the cast to int only sees
    // a value no larger than n_threads.
    const int64_t by_grain = (end - begin) / grain_size;
    const int chunks = (int) (by_grain < n_threads ? by_grain : n_threads);
    // A body that came back into the pool would wait for run_mutex, which its own run holds until
    // that body returns.
    if (!parallel_detail::active && chunks >= 2) {
        impl->run(begin, end, chunks, fn);
        return;
    }
    parallel_detail::ActiveGuard guard;
    fn(begin, end);
}

} // namespace dv
