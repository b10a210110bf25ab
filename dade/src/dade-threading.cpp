// The library-wide lock for one-time initialisation, and the thread-pool
// parameter record that callers hand to the CPU backend.

#include "dade-impl.h"

#include <mutex>

// Constant-initialised, so it is usable before and during static construction.
static std::mutex g_critical_section_mutex;

void dade_critical_section_start(void) {
    g_critical_section_mutex.lock();
}

void dade_critical_section_end(void) {
    g_critical_section_mutex.unlock();
}

void dade_threadpool_params_init(struct dade_threadpool_params * p, int n_threads) {
    p->n_threads  = n_threads;
    p->prio       = DADE_SCHED_PRIO_NORMAL;
    p->poll       = 50;
    p->strict_cpu = false;
    p->paused     = false;
    memset(p->cpumask, 0, DADE_MAX_N_THREADS);
}

struct dade_threadpool_params dade_threadpool_params_default(int n_threads) {
    struct dade_threadpool_params p;
    dade_threadpool_params_init(&p, n_threads);
    return p;
}

bool dade_threadpool_params_match(const struct dade_threadpool_params * p0, const struct dade_threadpool_params * p1) {
    if (p0->n_threads  != p1->n_threads)  return false;
    if (p0->prio       != p1->prio)       return false;
    if (p0->poll       != p1->poll)       return false;
    if (p0->strict_cpu != p1->strict_cpu) return false;
    return memcmp(p0->cpumask, p1->cpumask, DADE_MAX_N_THREADS) == 0;
}
