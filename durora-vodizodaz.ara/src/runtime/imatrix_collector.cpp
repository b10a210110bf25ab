// The process-wide importance-matrix collector.
#include "runtime/imatrix_collector.h"

// Keeps one map in a function-local static, built on the first call; lookups use find, so reading
// never adds names.
ImatrixCollector & get_imatrix_collector() {
    static ImatrixCollector collector;
    return collector;
}

std::vector<float> imatrix_weights_for(const std::string & name) {
    const ImatrixCollector & c = get_imatrix_collector();
    const auto it = c.find(name);
    return it == c.end() ? std::vector<float>() : it->second;
}
