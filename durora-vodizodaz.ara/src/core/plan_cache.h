// The plan cache of one runner: the four most recently used segment plans,
// matched to a new graph by layout, leaf names and cut markers, so that a
// graph built again with the same structure costs no allocator dry runs.
#pragma once

#include "core/graph_cut.h"
#include "core/segment_plan.h"

#include <list>

namespace dv::dade_graph_cut {

struct PlanCache {
    static constexpr size_t kCapacity = 4;
    std::list<Plan>         plans;  // most recently used first; nodes never move
};

bool plan_matches_graph(dade_cgraph * gf, const Plan & plan, const std::vector<uint64_t> & layout);
bool plan_matches_graph(dade_cgraph * gf, const Plan & plan, const GraphLayoutWords & layout);
bool plan_matches_graph(dade_cgraph * gf, const Plan & plan);

// The cached plan that fits gf, built first when none does. The reference
// stays valid until four newer plans have been built or the cache dies.
const Plan & resolve_plan(dade_backend_t backend, dade_cgraph * gf, PlanCache * cache, const ParamSet & params,
                          const char * label);

} // namespace dv::dade_graph_cut
