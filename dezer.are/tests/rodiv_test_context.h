// A stand-in for the inference context in tests of memory updates: it serves
// the context services a memory update calls (parameters, scheduler, reserve
// graph result, graph computation, synchronisation) over one CPU backend and
// counts the calls. Only one stand-in serves at a time: its construction
// installs the services and its destruction withdraws them.
#pragma once

#include "rodiv-cparams.h"
#include "rodiv-graph.h"
#include "rodiv-memory.h"

#include "dade-backend-impl.h"
#include "dade-backend-sched.h"
#include "dade-backend.h"

namespace rodiv_test {

struct StandInContext {
    StandInContext();
    ~StandInContext();

    StandInContext(const StandInContext &)             = delete;
    StandInContext & operator=(const StandInContext &) = delete;

    // The handle memories receive; the services map it back to this object.
    rodiv_context * handle() { return reinterpret_cast<rodiv_context *>(this); }

    // From now on the scheduler's compute buffers cannot be obtained, so
    // allocating any graph fails.
    void fail_allocations();

    rodiv_cparams        cparams;
    dade_backend_t       cpu   = nullptr;
    dade_backend_sched_t sched = nullptr;
    llm_graph_result     res;

    dade_status compute_status = DADE_STATUS_SUCCESS;  // what graph_compute reports after computing

    int n_sync    = 0;
    int n_compute = 0;

  private:
    dade_backend_buffer_type failing_buft{};
};

} // namespace rodiv_test
