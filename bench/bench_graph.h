// One graph of the benchmarks: built by a function in a context of its own,
// planned once on a pool of n threads; run() computes it (and stops the
// program should the compute fail, so a figure never hides a failure).
#pragma once

#include "dade.h"
#include "dade-cpu.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

struct bench_graph {
    dade_context *       ctx  = nullptr;
    dade_cgraph *        gf   = nullptr;
    dade_threadpool *    pool = nullptr;
    dade_cplan           plan{};
    std::vector<uint8_t> work;

    bench_graph(size_t bytes, int n_threads, const std::function<dade_tensor *(dade_context *)> & build) {
        ctx = dade_init({ bytes, nullptr, false });
        gf  = dade_new_graph(ctx);
        dade_build_forward_expand(gf, build(ctx));
        dade_threadpool_params tpp = dade_threadpool_params_default(n_threads);
        pool = dade_threadpool_new(&tpp);
        plan = dade_graph_plan(gf, n_threads, pool);
        work.resize(plan.work_size);
        plan.work_data = work.empty() ? nullptr : work.data();
    }
    ~bench_graph() {
        dade_threadpool_free(pool);
        dade_free(ctx);
    }
    bench_graph(const bench_graph &) = delete;
    bench_graph & operator=(const bench_graph &) = delete;

    void run() {
        if (dade_graph_compute(gf, &plan) != DADE_STATUS_SUCCESS) {
            abort();
        }
    }
};
