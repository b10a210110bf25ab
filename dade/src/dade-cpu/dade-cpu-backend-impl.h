// Internal records of the CPU backend object, for the code (and the tests)
// that look inside a CPU backend.
#pragma once

#include "dade-backend-impl.h"
#include "dade-cpu.h"

#include <stddef.h>
#include <stdint.h>

#include <vector>

// The context of one CPU backend object.
struct dade_backend_cpu_context {
    int32_t                  n_threads;  // threads used for each graph
    struct dade_threadpool * threadpool; // not owned; null: the backend's own pool

    // The backend's own pool, used whenever no pool is attached: made on the
    // first compute with n_threads threads, made anew when n_threads changes,
    // freed with the backend. Keeping it spares every compute the start and
    // join of its threads.
    struct dade_threadpool * own_pool;
    unsigned                 own_pool_fork; // fork count of the process when it was made

    uint8_t * work_data; // owned; reused across graph computes, only ever grown
    size_t    work_size;

    dade_abort_callback abort_callback;
    void *              abort_callback_data;

    bool use_ref; // reference kernels only
};

// The extra buffer types of the CPU device: buffer types whose tensors carry
// their own kernels, their contexts being dade::cpu::extra_buffer_type
// objects. Built once; empty when no such buffer type is part of the build.
std::vector<dade_backend_buffer_type_t> & dade_backend_cpu_get_extra_buffer_types();
