// Graph capacities: a session that keeps compute graphs prepared for
// several input sizes asks the controller which capacity (largest input a
// graph accepts) a run uses, and whether a new graph must be built first.
// The mode decides: one fixed graph, the smallest prepared tier that fits,
// grow to the request, or grow to twice the request.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "framework/runtime/records.h"

namespace engine::runtime {

enum class GraphCapacityMode : int32_t { Fixed = 0, Tiered = 1, Grow = 2, Double = 3, Unsupported = 4 };

std::string to_string(GraphCapacityMode mode);
GraphCapacityMode parse_graph_capacity_mode(const std::string & text);
// The first key with a non-empty value in the session options decides.
GraphCapacityMode resolve_graph_capacity_mode(const SessionOptions & options, GraphCapacityMode fallback,
                                              std::initializer_list<const char *> keys);
GraphCapacityMode resolve_graph_capacity_mode(const SessionOptions & options, GraphCapacityMode fallback);

class IGraphCapacityAdapter {
public:
    virtual ~IGraphCapacityAdapter() = default;
    virtual int64_t base_capacity() const = 0;
    virtual int64_t fixed_capacity() const = 0;
    virtual int64_t canonical_capacity_for_request(int64_t request_size) const = 0;
    virtual std::vector<int64_t> prepared_capacities() const = 0;
    virtual void prepare_capacity(int64_t capacity) = 0;
};

class MappedGraphCapacityAdapter : public IGraphCapacityAdapter {
public:
    MappedGraphCapacityAdapter(int64_t base, int64_t fixed, std::function<int64_t(int64_t)> canonical,
                               std::function<std::vector<int64_t>()> prepared, std::function<void(int64_t)> prepare);
    int64_t base_capacity() const override { return base_; }
    int64_t fixed_capacity() const override { return fixed_; }
    int64_t canonical_capacity_for_request(int64_t request_size) const override { return canonical_(request_size); }
    std::vector<int64_t> prepared_capacities() const override { return prepared_(); }
    void prepare_capacity(int64_t capacity) override { prepare_(capacity); }

private:
    int64_t base_;
    int64_t fixed_;
    std::function<int64_t(int64_t)> canonical_;
    std::function<std::vector<int64_t>()> prepared_;
    std::function<void(int64_t)> prepare_;
};

// A fixed list of capacities: a request takes the smallest that fits.
class DiscreteGraphCapacityAdapter : public IGraphCapacityAdapter {
public:
    DiscreteGraphCapacityAdapter(std::vector<int64_t> capacities, std::function<std::vector<int64_t>()> prepared,
                                 std::function<void(int64_t)> prepare);
    int64_t base_capacity() const override { return capacities_.front(); }
    int64_t fixed_capacity() const override { return capacities_.front(); }
    int64_t canonical_capacity_for_request(int64_t request_size) const override;
    std::vector<int64_t> prepared_capacities() const override { return prepared_(); }
    void prepare_capacity(int64_t capacity) override;

private:
    std::vector<int64_t> capacities_;
    std::function<std::vector<int64_t>()> prepared_;
    std::function<void(int64_t)> prepare_;
};

class GraphCapacityController {
public:
    explicit GraphCapacityController(GraphCapacityMode mode) : mode_(mode) {}
    GraphCapacityMode mode() const { return mode_; }
    // A request size below 1 means "unknown". Prepares the chosen capacity
    // when no graph exists for it, as the last step.
    int64_t ensure_prepared(IGraphCapacityAdapter & adapter, int64_t request_size) const;
    // Changes nothing.
    int64_t select_capacity_for_run(const IGraphCapacityAdapter & adapter, int64_t request_size) const;

private:
    GraphCapacityMode mode_;
};

}  // namespace engine::runtime
