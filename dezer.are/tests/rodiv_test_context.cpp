// The context stand-in: services over one CPU backend and its scheduler.
#include "rodiv_test_context.h"

#include "dade-cpu.h"

namespace rodiv_test {

namespace {

// Each service receives a rodiv_context pointer that is really a StandInContext and casts it back
// here, so no other context may reach them. The constructor builds a CPU scheduler and installs
// the services; the destructor withdraws them before freeing what they use.
StandInContext * self(rodiv_context * lctx) { return reinterpret_cast<StandInContext *>(lctx); }

const rodiv_cparams & get_cparams(rodiv_context * lctx) { return self(lctx)->cparams; }

dade_backend_sched_t get_sched(rodiv_context * lctx) { return self(lctx)->sched; }

llm_graph_result * get_gf_res_reserve(rodiv_context * lctx) { return &self(lctx)->res; }

dade_status graph_compute(rodiv_context * lctx, dade_cgraph * graph, bool) {
    StandInContext * c = self(lctx);
    ++c->n_compute;
    const dade_status st = dade_backend_sched_graph_compute(c->sched, graph);
    // The graph really runs, and a real error wins; compute_status lets a test report failure
    // after a successful run.
    return st != DADE_STATUS_SUCCESS ? st : c->compute_status;
}

void synchronize(rodiv_context * lctx) {
    StandInContext * c = self(lctx);
    ++c->n_sync;
    dade_backend_sched_synchronize(c->sched);
}

// A null buffer is how a buffer type reports failed allocation.
dade_backend_buffer_t alloc_nothing(dade_backend_buffer_type_t, size_t) { return nullptr; }

dade_backend_sched_t new_sched(dade_backend_t cpu, dade_backend_buffer_type_t buft) {
    dade_backend_t             backends[1] = { cpu };
    dade_backend_buffer_type_t bufts[1]    = { buft };
    return dade_backend_sched_new(backends, bufts, 1, 8192, false, false);
}

} // namespace

StandInContext::StandInContext() : res(8192) {
    cpu   = dade_backend_cpu_init();
    sched = new_sched(cpu, dade_backend_cpu_buffer_type());

    rodiv_context_services svc;
    svc.get_cparams        = get_cparams;
    svc.get_sched          = get_sched;
    svc.get_gf_res_reserve = get_gf_res_reserve;
    svc.graph_compute      = graph_compute;
    svc.synchronize        = synchronize;
    rodiv_context_set_services(svc);
}

StandInContext::~StandInContext() {
    rodiv_context_set_services({});
    // The scheduler goes before the backend it runs on.
    dade_backend_sched_free(sched);
    dade_backend_free(cpu);
}

void StandInContext::fail_allocations() {
    // Changes a copy, leaving the shared CPU buffer type intact. Scheduler pointers obtained
    // earlier become invalid.
    failing_buft                    = *dade_backend_cpu_buffer_type();
    failing_buft.iface.alloc_buffer = alloc_nothing;
    dade_backend_sched_free(sched);
    sched = new_sched(cpu, &failing_buft);
}

} // namespace rodiv_test
