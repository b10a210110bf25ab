// Checks the speech-enhancement families share when they load a weight file
// and build a graph: the file's "architecture" metadata, stored tensors
// that must hold 32-bit floats for their dims (with hostile dims kept from
// overflowing the size check), a batch norm folded into a scale and a bias
// from four tensors of one length, and the node count of a graph before
// it is expanded, since the tensor library ends the process when a graph
// outgrows its capacity. Each family passes its own message words, so its
// errors keep its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "dade.h"
#include "framework/assets/tensor_source.h"

namespace engine::core {

// Throws `message` followed by the path unless the safetensors file's
// "__metadata__" holds "architecture" equal to `architecture`. Reads the
// header only.
void require_safetensors_architecture(const std::filesystem::path & file, std::string_view architecture,
                                      const std::string & message);

// The words of a family's stored-tensor refusals; the tensor name follows
// `not_f32` and `byte_size`.
struct StoredF32Words {
    std::string not_f32;
    // Thrown as it stands for a dim below 1; empty lets zero dims through
    // (an empty dims list then counts as one element).
    std::string non_positive;
    std::string byte_size;
};

struct StoredF32 {
    std::string name;
    std::vector<int64_t> dims;  // outermost first, as stored
    std::vector<float> values;
};

// The tensor's stored values, which must be "F32" with 4 bytes per element
// of its dims.
StoredF32 require_stored_f32(const assets::TensorSource & source, std::string_view name, const StoredF32Words & words);

// An evaluation-mode batch norm as y = x · scale + bias:
// scale = weight / sqrt(var + eps), bias = stored bias − mean · scale, in
// 32-bit float. Four tensors of unequal length throw `model` + " batch
// norm tensors of unequal length: " + prefix.
struct FoldedBatchNorm {
    std::vector<float> scale;
    std::vector<float> bias;
};
FoldedBatchNorm fold_batch_norm(const std::vector<float> & weight, const std::vector<float> & bias,
                                const std::vector<float> & running_mean, const std::vector<float> & running_var,
                                float eps, std::string_view model, std::string_view prefix);

// The nodes and leafs that expanding a graph from these outputs, in order,
// would list (the tensor library's rule: a tensor without an operator that
// is not a parameter is a leaf, everything else a node); nothing is
// changed. Iterative, so a deep recurrence cannot run the stack out;
// `expected` (tensors, when known) sizes its visited set once.
struct GraphCount {
    size_t nodes = 0;
    size_t leafs = 0;
};
GraphCount count_graph(std::initializer_list<dade_tensor *> outputs, size_t expected = 0);
GraphCount count_graph(const std::vector<dade_tensor *> & outputs, size_t expected = 0);

}  // namespace engine::core
