// ZipEnhancer's graph builders, shared by the network and its tests: the
// parameter lookups, the Zipformer layer with its helpers, and the
// relative-position constants whose values are computed on the host once a
// graph is allocated. Shapes are logical, outermost first; a sequence
// tensor is [S, B, 64], S positions along the attended axis.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/core/tensor.h"
#include "models/zipenhancer/zipenhancer_model.h"

namespace engine::audio::zipenhancer {

using engine::core::ModuleBuildContext;
using engine::core::TensorShape;
using engine::core::TensorValue;

const Param & require_param(const Params & params, const std::string & name);
void require_shape(const Param & param, const std::vector<int64_t> & dims, const std::string & label);
TensorShape tensor_shape_from_vector(const std::vector<int64_t> & dims);

// One [1, S, S] constant of a layer's positional term: head h, positional
// dimension d, filled from the layer's [16, 24] positional projection.
struct GraphConstant {
    dade_tensor * tensor = nullptr;
    int64_t sequence_length = 0;
    int64_t head = 0;
    int64_t positional_dim = 0;
    const Param * linear_pos = nullptr;
};

TensorValue graph_transpose(ModuleBuildContext & ctx, const TensorValue & x, const std::array<int, 4> & perm,
                            size_t rank);
TensorValue graph_linear(ModuleBuildContext & ctx, const TensorValue & x, const Params & params,
                         const std::string & name, int64_t out);
TensorValue graph_bypass(ModuleBuildContext & ctx, const TensorValue & x_orig, const TensorValue & x,
                         const Param & scale);
TensorValue graph_concat_all(ModuleBuildContext & ctx, const std::vector<TensorValue> & list, int axis);
TensorValue graph_zipformer_layer(ModuleBuildContext & ctx, std::vector<GraphConstant> & constants,
                                  const TensorValue & x, const Params & params, const std::string & prefix);

// The 2S − 1 rows of 24 floats for the offsets −(S − 1) .. S − 1.
std::vector<float> relative_position_table(int64_t S);
// C[i][k] = row(k − i) · W[4h + d], S × S floats row-major.
std::vector<float> relative_position_values(const std::vector<float> & table, int64_t S, const Param & linear_pos,
                                            int64_t head, int64_t dim);
// Writes every constant of the list into its allocated tensor, rebuilding
// the positional table only where the length changes along the list.
void fill_graph_constants(const std::vector<GraphConstant> & constants);

}  // namespace engine::audio::zipenhancer
