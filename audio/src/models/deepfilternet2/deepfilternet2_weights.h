// The state a loaded DeepFilterNet2 model shares: its backend, the weight
// store holding every tensor of the file and the tensors derived at load
// (grouped-linear transposes, folded batch norms), the weights by name, and
// the cached network graph. Graph builders look weights up here by the
// trained network's names.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/core/backend.h"
#include "framework/core/tensor.h"
#include "framework/core/weight_store.h"
#include "models/deepfilternet2/deepfilternet2_model.h"

namespace engine::audio {

class DeepFilterNet2ForwardGraph;

struct NamedWeight {
    std::vector<int64_t> shape;  // outermost first, as stored
    std::vector<float> values;   // host copy; emptied after loading except for "mask.erb_inv_fb"
    engine::core::TensorValue tensor;
};

using DeepFilterNet2Weights = std::unordered_map<std::string, NamedWeight>;

// The graph's node count as a line in the frame count, measured on the
// model's own graph at two and three frames:
// nodes(T) = nodes_2 + nodes_per_frame · (T − 2) from T = 2 on (an upper
// bound at T = 1), and likewise for leafs and record-context bytes.
struct DeepFilterNet2GraphCost {
    bool measured = false;
    int64_t nodes_2 = 0, nodes_per_frame = 0;
    int64_t leafs_2 = 0, leafs_per_frame = 0;
    int64_t bytes_2 = 0, bytes_per_frame = 0;
};

struct DeepFilterNet2ModelState {
    dade_backend_t backend = nullptr;  // owned
    engine::core::BackendType backend_type = engine::core::BackendType::cpu;
    std::shared_ptr<engine::core::BackendWeightStore> store;
    DeepFilterNet2Weights weights;
    mutable std::unique_ptr<DeepFilterNet2ForwardGraph> forward_graph;
    mutable DeepFilterNet2GraphCost graph_cost;

    DeepFilterNet2ModelState();
    ~DeepFilterNet2ModelState();
    DeepFilterNet2ModelState(const DeepFilterNet2ModelState &) = delete;
    DeepFilterNet2ModelState & operator=(const DeepFilterNet2ModelState &) = delete;
};

inline constexpr size_t kDeepFilterNet2StoreBytes = 33554432;

[[noreturn]] inline void dfn_fail(const std::string & message) { throw std::runtime_error(message); }

const NamedWeight & weight(const DeepFilterNet2Weights & weights, std::string_view name);
const NamedWeight & require_weight(const DeepFilterNet2Weights & weights, std::string_view name,
                                   const std::vector<int64_t> & dims);
void add_f32_weight(DeepFilterNet2Weights & weights, engine::core::BackendWeightStore & store, const std::string & name,
                    const std::vector<int64_t> & dims, std::vector<float> values);
engine::core::TensorShape tensor_shape_from_vector(const std::vector<int64_t> & dims);

// The graph of the state's cache for T frames: kept when it serves T,
// otherwise the old one is destroyed first and a new one built.
DeepFilterNet2ForwardGraph & cached_forward_graph(const DeepFilterNet2ModelState & state, int64_t frames);

}  // namespace engine::audio
