// The DeepFilterNet2 network as one graph for a fixed frame count, and the
// builders it is assembled from. Feature maps are [N, C, T, F] (batch,
// channels, frames, frequency) and sequences [N, T, features], outermost
// first. Grouped convolutions and linears become one product per group,
// the GRU is unrolled over the frames, so the graph grows linearly with T;
// its node count is checked against the graph's capacity before anything
// is expanded.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dade-alloc.h"
#include "dade-backend.h"
#include "framework/core/tensor.h"
#include "models/deepfilternet2/deepfilternet2_weights.h"

namespace engine::audio {

inline constexpr size_t kDeepFilterNet2GraphNodes = 65536;
inline constexpr size_t kDeepFilterNet2GraphContextBytes = 134217728;

struct DeepFilterNet2ContextDeleter {
    void operator()(dade_context * ctx) const { dade_free(ctx); }
};
using DeepFilterNet2ContextPtr = std::unique_ptr<dade_context, DeepFilterNet2ContextDeleter>;

struct Tensor4 {
    int64_t n = 1, c = 0, t = 0, f = 0;
    std::vector<float> values;  // row-major [n][c][t][f]
};

Tensor4 tensor4_from_values(std::vector<float> values, const std::vector<int64_t> & dims, const std::string & name);

struct DeepFilterNet2GraphOutput {
    DeepFilterNet2Tensor mask;          // [1, 1, T, 32]
    DeepFilterNet2Tensor coefficients;  // [1, T, 96, 10]
    DeepFilterNet2Tensor lsnr;          // [1, T, 1]
    DeepFilterNet2Tensor alpha;         // [1, T, 1]
};

class DeepFilterNet2ForwardGraph {
public:
    DeepFilterNet2ForwardGraph(const DeepFilterNet2Weights & weights, dade_backend_t backend,
                               engine::core::BackendType backend_type, int64_t frames);
    ~DeepFilterNet2ForwardGraph();
    DeepFilterNet2ForwardGraph(const DeepFilterNet2ForwardGraph &) = delete;
    DeepFilterNet2ForwardGraph & operator=(const DeepFilterNet2ForwardGraph &) = delete;

    int64_t frames() const { return frames_; }
    dade_cgraph * graph() const { return graph_; }
    DeepFilterNet2GraphOutput run(const Tensor4 & erb, const Tensor4 & spec) const;
    DeepFilterNet2Tensor read_tensor(dade_tensor * tensor, const engine::core::TensorShape & shape) const;

private:
    dade_backend_t backend_ = nullptr;
    engine::core::BackendType backend_type_ = engine::core::BackendType::cpu;
    int64_t frames_ = 0;
    DeepFilterNet2ContextPtr context_;
    dade_tensor * erb_input_ = nullptr;
    dade_tensor * spec_input_ = nullptr;
    dade_tensor * mask_output_ = nullptr;
    dade_tensor * coefficients_output_ = nullptr;
    dade_tensor * lsnr_output_ = nullptr;
    dade_tensor * alpha_output_ = nullptr;
    engine::core::TensorShape mask_shape_, coefficients_shape_, lsnr_shape_, alpha_shape_;
    dade_cgraph * graph_ = nullptr;
    dade_gallocr_t allocator_ = nullptr;
    dade_backend_graph_plan_t plan_ = nullptr;
};

// The network's outputs, built into ctx from the two inputs.
struct DeepFilterNet2Outputs {
    engine::core::TensorValue mask, coefficients, lsnr, alpha;
};
DeepFilterNet2Outputs build_deepfilternet2_network(engine::core::ModuleBuildContext & ctx,
                                                   const DeepFilterNet2Weights & weights,
                                                   const engine::core::TensorValue & erb,
                                                   const engine::core::TensorValue & spec);

// Refuses, before any graph is made, a frame count whose graph would not
// fit the node capacity or the record context (measured once per state).
void check_deepfilternet2_graph_budget(const DeepFilterNet2ModelState & state, int64_t frames);
// The predicted node count for T frames (measures the state's line first).
int64_t deepfilternet2_graph_nodes(const DeepFilterNet2ModelState & state, int64_t frames);

// Builders.
using engine::core::ModuleBuildContext;
using engine::core::TensorValue;

TensorValue graph_conv2d_norm_act(ModuleBuildContext & ctx, const TensorValue & x, const DeepFilterNet2Weights & w,
                                  const std::string & prefix, int64_t out_channels, int64_t kt, int64_t kf,
                                  int64_t stride, bool sigmoid);
TensorValue graph_conv2d_direct(ModuleBuildContext & ctx, const TensorValue & x, const NamedWeight & weight,
                                int64_t stride, int64_t padding, int64_t groups, const std::string & name);
TensorValue graph_batch_norm_act(ModuleBuildContext & ctx, const TensorValue & x, const NamedWeight & scale,
                                 const NamedWeight & bias, bool relu, bool sigmoid, const std::string & name);
TensorValue graph_grouped_linear(ModuleBuildContext & ctx, const TensorValue & x, const DeepFilterNet2Weights & w,
                                 const std::string & weight_name, bool relu);
TensorValue graph_linear(ModuleBuildContext & ctx, const TensorValue & x, const NamedWeight & weight,
                         const NamedWeight * bias, int64_t out_features, const std::string & name);
TensorValue graph_linear_sigmoid(ModuleBuildContext & ctx, const TensorValue & x, const DeepFilterNet2Weights & w,
                                 const std::string & prefix, float scale, float offset);
TensorValue graph_squeezed_gru(ModuleBuildContext & ctx, const TensorValue & x, const DeepFilterNet2Weights & w,
                               const std::string & prefix, int layers, bool skip, const std::string & output_weight);
TensorValue graph_transpose(ModuleBuildContext & ctx, const TensorValue & x, const std::array<int, 4> & axes);
TensorValue graph_conv_transpose2d_norm_act(ModuleBuildContext & ctx, const TensorValue & x,
                                            const DeepFilterNet2Weights & w, const std::string & prefix);

}  // namespace engine::audio
