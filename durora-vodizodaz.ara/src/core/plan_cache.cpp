// Plan cache look-up and least-recently-used replacement.
#include "core/plan_cache.h"

#include "core/graph_cut.h"
#include "core/log.h"

#include "dade-impl.h"

#include <cstring>

namespace dv::dade_graph_cut {

namespace {

// The checks after the layout's: leaf names, then the markers in place.
bool names_match(dade_cgraph * gf, const Plan & plan) {
    for (int i = 0; i < gf->n_leafs; ++i) {
        const dade_tensor * leaf = gf->leafs[i];
        // In range only because plan_matches_graph compares the leaf counts before calling this.
        const std::string & name = plan.leaf_names[size_t(i)];
        if (strnlen(leaf->name, sizeof(leaf->name)) != name.size() ||
            memcmp(leaf->name, name.data(), name.size()) != 0) {
            return false;
        }
    }
    // Walks plan.cut_nodes in step with the markers found in the graph; each must have the same
    // node index and name. A surplus marker fails inside the loop, a missing one at the final
    // comparison.
    size_t next = 0;
    for (int i = 0; i < gf->n_nodes; ++i) {
        const dade_tensor * node = gf->nodes[i];
        if (!is_graph_cut_tensor(node)) {
            continue;
        }
        if (next >= plan.cut_nodes.size()) {
            return false;
        }
        const auto & cut = plan.cut_nodes[next++];
        if (cut.first != i || cut.second != node->name) {
            return false;
        }
    }
    return next == plan.cut_nodes.size();
}

} // namespace

bool plan_matches_graph(dade_cgraph * gf, const Plan & plan, const std::vector<uint64_t> & layout) {
    DADE_ASSERT(gf != nullptr);
    return size_t(gf->n_leafs) == plan.leaf_names.size() && plan.layout == layout && names_match(gf, plan);
}

bool plan_matches_graph(dade_cgraph * gf, const Plan & plan, const GraphLayoutWords & layout) {
    DADE_ASSERT(gf != nullptr);
    return size_t(gf->n_leafs) == plan.leaf_names.size() && layout.equals(plan.layout) && names_match(gf, plan);
}

bool plan_matches_graph(dade_cgraph * gf, const Plan & plan) {
    return plan_matches_graph(gf, plan, GraphLayoutWords(gf, false));
}

// The match looks at the graph alone: params and label are used only when a plan has to be built.
const Plan & resolve_plan(dade_backend_t backend, dade_cgraph * gf, PlanCache * cache, const ParamSet & params,
                          const char * label) {
    DADE_ASSERT(backend != nullptr);
    DADE_ASSERT(gf != nullptr);
    DADE_ASSERT(cache != nullptr);

    // Computed once and compared with each cached plan in turn.
    const GraphLayoutWords layout(gf, false);
    for (auto it = cache->plans.begin(); it != cache->plans.end(); ++it) {
        if (it->built && plan_matches_graph(gf, *it, layout)) {
            if (it != cache->plans.begin()) {
                // splice relinks the list node without copying the plan, so references handed out
                // earlier stay valid.
                cache->plans.splice(cache->plans.begin(), cache->plans, it);
            }
            return cache->plans.front();
        }
    }

    const int64_t t0 = dade_time_ms();
    // build_plan finishes before the list is touched, so an exception from it leaves the cache as
    // it was. The list may then hold five plans for a moment; since hits move to the front, the
    // one dropped from the back is the least recently used.
    cache->plans.push_front(build_plan(backend, gf, params, label));
    if (cache->plans.size() > PlanCache::kCapacity) {
        cache->plans.pop_back();
    }
    if (label != nullptr) {
        LOG_INFO("%s build cached graph cut plan done (taking %lld ms)", label, (long long) (dade_time_ms() - t0));
    }
    return cache->plans.front();
}

} // namespace dv::dade_graph_cut
