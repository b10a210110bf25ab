// The Engram worker pool and background poster. A run publishes the job and
// a new generation under the pool's mutex; workers that see the generation
// change claim indices from one atomic counter, as the caller does, and the
// last to finish wakes the caller. Runs never overlap (run_mutex), which is
// what lets job and count be plain fields read after the generation change.
#include "hy-v4-flash-pool.h"

#include "dade-cpu.h"

#include <utility>

unsigned hyf_pool_worker_count(unsigned hw_threads) {
    unsigned n = 7;
    if (hw_threads != 0) {
        n = hw_threads <= 15 ? hw_threads - 1 : 15;
    }
    return n < 2 ? 2 : n;
}

hyf_pool::hyf_pool(unsigned n_workers) {
    threads.reserve(n_workers);
    for (unsigned i = 0; i < n_workers; ++i) {
        threads.emplace_back([this] { loop(); });
        threads.back().detach();
    }
}

void hyf_pool::claim() {
    for (uint64_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
        (*job)(i);
    }
}

void hyf_pool::run(uint64_t n, const job_fn & fn) {
    std::lock_guard<std::mutex> run_lock(run_mutex);
    {
        std::lock_guard<std::mutex> lock(mutex);
        job   = &fn;
        count = n;
        next.store(0);
        pending = threads.size();
        ++generation;
    }
    work_cv.notify_all();
    claim();
    std::unique_lock<std::mutex> lock(mutex);
    done_cv.wait(lock, [this] { return pending == 0; });
}

void hyf_pool::loop() {
    uint64_t seen = 0;
    for (;;) {
        uint64_t gen;
        {
            std::unique_lock<std::mutex> lock(mutex);
            work_cv.wait(lock, [&] { return generation != seen; });
            gen = generation;
        }
        claim();
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (--pending == 0) {
                done_cv.notify_all();
            }
        }
        seen = gen;
    }
}

void hyf_async::post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex);
    queue.push_back(std::move(task));
    if (!started) {
        started = true;
        std::thread([this] { loop(); }).detach();
    }
    work_cv.notify_one();
}

void hyf_async::wait_idle() {
    std::unique_lock<std::mutex> lock(mutex);
    idle_cv.wait(lock, [this] { return queue.empty() && !busy; });
}

void hyf_async::loop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex);
            work_cv.wait(lock, [this] { return !queue.empty(); });
            task = std::move(queue.front());
            queue.erase(queue.begin());
            busy = true;
        }
        task();
        {
            std::lock_guard<std::mutex> lock(mutex);
            busy = false;
        }
        idle_cv.notify_all();
    }
}

// Allocated once and left to the end of the process (see the header).
hyf_pool & hyf_get_pool() {
    static hyf_pool * pool = new hyf_pool(hyf_pool_worker_count((unsigned) dade_cpu_usable_count()));
    return *pool;
}

hyf_async & hyf_get_async() {
    static hyf_async * poster = new hyf_async();
    return *poster;
}
