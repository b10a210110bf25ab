// The two thread facilities of the Engram tables: a fixed pool of workers
// that runs an index job over a range with the caller taking part (the row
// gather's page touch and row copy), and a background poster that runs
// posted tasks one at a time in the order posted (read-ahead advice).
//
// Both are created on first use and never destroyed: their threads are
// detached, so a static destructor would tear down a mutex or condition
// variable under a thread that still waits on it when the process ends.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Workers for h hardware threads: 7 when unknown (0), else h - 1 up to 15,
// and never fewer than 2.
unsigned hyf_pool_worker_count(unsigned hw_threads);

struct hyf_pool {
    using job_fn = std::function<void(uint64_t)>;

    std::mutex               mutex;
    std::condition_variable  work_cv;
    std::condition_variable  done_cv;
    std::vector<std::thread> threads;
    const job_fn *           job = nullptr;  // the caller's object, never a copy
    std::atomic<uint64_t>    next{ 0 };
    uint64_t                 count      = 0;
    uint64_t                 pending    = 0;
    uint64_t                 generation = 0;
    std::mutex               run_mutex;

    explicit hyf_pool(unsigned n_workers);
    hyf_pool(const hyf_pool &) = delete;
    hyf_pool & operator=(const hyf_pool &) = delete;

    // Returns once job(i) has returned for every i in 0 .. n - 1. Every
    // worker passes through every run, so job may live on the caller's stack.
    void run(uint64_t n, const job_fn & job);

  private:
    void loop();
    void claim();
};

struct hyf_async {
    std::mutex                         mutex;
    std::condition_variable            work_cv;
    std::condition_variable            idle_cv;
    std::vector<std::function<void()>> queue;
    bool                               busy    = false;
    bool                               started = false;

    hyf_async() = default;
    hyf_async(const hyf_async &) = delete;
    hyf_async & operator=(const hyf_async &) = delete;

    void post(std::function<void()> task);
    // Blocks until the queue is empty and no task runs.
    void wait_idle();

  private:
    void loop();
};

// The process-wide pool, sized by the hardware thread count.
hyf_pool &  hyf_get_pool();
// The process-wide poster; its thread starts with the first post.
hyf_async & hyf_get_async();
