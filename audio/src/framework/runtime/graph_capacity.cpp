// Capacity selection by mode. Prepared capacities are read once per call,
// sorted and deduplicated; the doubling mode refuses sizes whose double
// would overflow.
#include "framework/runtime/graph_capacity.h"

#include <algorithm>
#include <stdexcept>

namespace engine::runtime {
namespace {

// Twice this value is 2^63 - 2, which still fits in int64_t; one more and the doubled size would
// overflow.
constexpr int64_t kMaxDoublable = 4611686018427387903;  // 2^62 - 1

// Callers rely on the ascending order: lower_bound and binary_search need it, and front() and
// back() are read as the smallest and largest capacity.
std::vector<int64_t> sorted_unique(std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// A request size below 1 skips the fit test. With a fixed capacity of 512, a request of 0 returns
// 512, while 600 throws.
int64_t checked_fixed(const IGraphCapacityAdapter & adapter, int64_t request_size) {
    const int64_t fixed = adapter.fixed_capacity();
    if (fixed < 1) throw std::runtime_error("fixed graph capacity must be positive");
    if (request_size >= 1 && fixed < request_size) throw std::runtime_error("request exceeds fixed graph capacity");
    return fixed;
}

// The capacity for a known request size (at least 1), from the sorted
// prepared capacities.
int64_t select_known(GraphCapacityMode mode, const IGraphCapacityAdapter & adapter,
                     const std::vector<int64_t> & prepared, int64_t request_size) {
    switch (mode) {
        case GraphCapacityMode::Fixed: return checked_fixed(adapter, request_size);
        case GraphCapacityMode::Tiered: {
            // With 128, 256 and 512 prepared, a request of 200 takes 256, and 600 goes to the
            // adapter. An existing larger graph wins over building a smaller tier: with only 1024
            // prepared, a request of 10 returns 1024.
            auto it = std::lower_bound(prepared.begin(), prepared.end(), request_size);
            return it != prepared.end() ? *it : adapter.canonical_capacity_for_request(request_size);
        }
        case GraphCapacityMode::Grow:
            // Looks only at the largest prepared capacity, not the tightest fit: with 128 and 512
            // prepared, a request of 100 returns 512.
            if (!prepared.empty() && prepared.back() >= request_size) return prepared.back();
            return adapter.canonical_capacity_for_request(request_size);
        case GraphCapacityMode::Double:
            // Tested before the prepared capacities, so an oversized request is refused even if a
            // prepared graph could hold it.
            if (request_size > kMaxDoublable) {
                throw std::runtime_error("graph capacity request size is too large to double");
            }
            if (!prepared.empty() && prepared.back() >= request_size) return prepared.back();
            // The adapter sees the doubled size: with 512 as the largest prepared capacity, a
            // request of 600 asks for the canonical capacity of 1200.
            return adapter.canonical_capacity_for_request(2 * request_size);
        default: throw std::runtime_error("graph capacity mode is unsupported");
    }
}

}  // namespace

// The switch has no default, so a value outside the enumerators falls through to "unknown", a name
// the parser does not accept.
std::string to_string(GraphCapacityMode mode) {
    switch (mode) {
        case GraphCapacityMode::Fixed: return "fixed";
        case GraphCapacityMode::Tiered: return "tiered";
        case GraphCapacityMode::Grow: return "grow";
        case GraphCapacityMode::Double: return "double";
        case GraphCapacityMode::Unsupported: return "unsupported";
    }
    return "unknown";
}

// Compares against to_string, so both directions share one set of spellings; the match is exact
// and case-sensitive. "unsupported" parses without error and is refused only when a capacity is
// selected.
GraphCapacityMode parse_graph_capacity_mode(const std::string & text) {
    for (GraphCapacityMode m : {GraphCapacityMode::Fixed, GraphCapacityMode::Tiered, GraphCapacityMode::Grow,
                                GraphCapacityMode::Double, GraphCapacityMode::Unsupported}) {
        if (to_string(m) == text) return m;
    }
    throw std::runtime_error("unsupported graph capacity mode: " + text);
}

GraphCapacityMode resolve_graph_capacity_mode(const SessionOptions & options, GraphCapacityMode fallback,
                                              std::initializer_list<const char *> keys) {
    for (const char * key : keys) {
        auto it = options.options.find(key);
        // An empty value counts as absent and the next key is tried. A non-empty value that does
        // not parse throws instead of falling back.
        if (it != options.options.end() && !it->second.empty()) return parse_graph_capacity_mode(it->second);
    }
    return fallback;
}

GraphCapacityMode resolve_graph_capacity_mode(const SessionOptions & options, GraphCapacityMode fallback) {
    return resolve_graph_capacity_mode(options, fallback, {"graph_capacity_mode"});
}

// The callbacks are stored and called for as long as the adapter lives, so whatever they capture
// by reference must outlive it.
MappedGraphCapacityAdapter::MappedGraphCapacityAdapter(int64_t base, int64_t fixed,
                                                       std::function<int64_t(int64_t)> canonical,
                                                       std::function<std::vector<int64_t>()> prepared,
                                                       std::function<void(int64_t)> prepare)
    : base_(base),
      fixed_(fixed),
      canonical_(std::move(canonical)),
      prepared_(std::move(prepared)),
      prepare_(std::move(prepare)) {}

DiscreteGraphCapacityAdapter::DiscreteGraphCapacityAdapter(std::vector<int64_t> capacities,
                                                           std::function<std::vector<int64_t>()> prepared,
                                                           std::function<void(int64_t)> prepare)
    : capacities_(sorted_unique(std::move(capacities))), prepared_(std::move(prepared)), prepare_(std::move(prepare)) {
    // The empty test must come before front(). As the list is sorted, testing its first element
    // covers all the others.
    if (capacities_.empty()) throw std::runtime_error("discrete graph capacity list must not be empty");
    if (capacities_.front() < 1) throw std::runtime_error("discrete graph capacities must be positive");
}

int64_t DiscreteGraphCapacityAdapter::canonical_capacity_for_request(int64_t request_size) const {
    if (request_size < 1) throw std::runtime_error("graph capacity request size must be positive");
    if (capacities_.empty()) throw std::runtime_error("graph capacity list must not be empty");
    auto it = std::lower_bound(capacities_.begin(), capacities_.end(), request_size);
    if (it == capacities_.end()) throw std::runtime_error("request exceeds configured graph capacity");
    return *it;
}

// Accepts only an exact member of the list: with 128 and 512 configured, 300 throws before the
// callback runs.
void DiscreteGraphCapacityAdapter::prepare_capacity(int64_t capacity) {
    if (!std::binary_search(capacities_.begin(), capacities_.end(), capacity)) {
        throw std::runtime_error("selected graph capacity is not configured");
    }
    prepare_(capacity);
}

// Only reports the choice: the capacity returned may have no graph yet, and building one is left
// to ensure_prepared.
int64_t GraphCapacityController::select_capacity_for_run(const IGraphCapacityAdapter & adapter,
                                                         int64_t request_size) const {
    const std::vector<int64_t> prepared = sorted_unique(adapter.prepared_capacities());
    if (request_size < 1) throw std::runtime_error("graph capacity request size must be positive");
    return select_known(mode_, adapter, prepared, request_size);
}

int64_t GraphCapacityController::ensure_prepared(IGraphCapacityAdapter & adapter, int64_t request_size) const {
    const std::vector<int64_t> prepared = sorted_unique(adapter.prepared_capacities());
    int64_t capacity = 0;
    if (request_size >= 1) {
        capacity = select_known(mode_, adapter, prepared, request_size);
    } else {
        switch (mode_) {
            case GraphCapacityMode::Fixed: capacity = checked_fixed(adapter, request_size); break;
            // For an unknown size, tiered mode takes the base capacity even if larger graphs are
            // prepared, whereas the growing modes keep the largest prepared one and use the base
            // only when there is none.
            case GraphCapacityMode::Tiered: capacity = adapter.base_capacity(); break;
            case GraphCapacityMode::Grow:
            case GraphCapacityMode::Double:
                capacity = prepared.empty() ? adapter.base_capacity() : prepared.back();
                break;
            default: throw std::runtime_error("graph capacity mode is unsupported");
        }
    }
    // Base and canonical capacities come from the adapter, so a zero or negative answer is caught
    // here, before it could reach prepare_capacity.
    if (capacity < 1) throw std::runtime_error("graph capacity selection must be positive");
    // Searches the list read at the start of the call, so a capacity that already has a graph is
    // not prepared again.
    if (!std::binary_search(prepared.begin(), prepared.end(), capacity)) adapter.prepare_capacity(capacity);
    return capacity;
}

}  // namespace engine::runtime
