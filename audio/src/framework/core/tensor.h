// Tensors by logical shape. Models write shapes outermost first
// ([batch, steps, hidden]); the tensor library keeps dims innermost first
// (ne[0] fastest). This file holds the one mapping between the two orders,
// the shape and value records, tensor creation, wrapping and reshaping under
// that mapping, the rule for a layout a backend can address directly, and
// the shape checks modules run on their inputs.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

#include "dade.h"

namespace engine::core {

enum class BackendType : int32_t;

struct TensorShape {
    std::array<int64_t, 4> dims{1, 1, 1, 1};
    size_t rank = 0;

    static TensorShape from_dims(std::span<const int64_t> dims);
    static TensorShape from_dims(std::initializer_list<int64_t> dims) {
        return from_dims(std::span<const int64_t>(dims.begin(), dims.size()));
    }
    int64_t at(size_t index) const;
    int64_t last_dim() const;
    int64_t prefix_elements() const;
    int64_t num_elements() const;
    TensorShape with_last_dim(int64_t dim) const;
    std::string to_string() const;
};

struct TensorValue {
    dade_tensor * tensor = nullptr;
    TensorShape shape;
    dade_type type = DADE_TYPE_F32;

    bool valid() const { return tensor != nullptr && shape.rank != 0; }
};

struct ModuleBuildContext {
    dade_context * dade = nullptr;
    const char * label = nullptr;
    BackendType backend_type{};
};

std::array<int64_t, 4> to_dade_dims(const TensorShape & shape);
int logical_axis_to_dade_axis(size_t rank, int axis);

TensorValue make_tensor(ModuleBuildContext & ctx, dade_type type, const TensorShape & shape);
TensorValue wrap_tensor(dade_tensor * tensor, const TensorShape & shape, dade_type type);
TensorValue reshape_tensor(ModuleBuildContext & ctx, const TensorValue & value, const TensorShape & new_shape);

bool has_backend_addressable_layout(const dade_tensor * tensor);
TensorValue ensure_backend_addressable_layout(ModuleBuildContext & ctx, const TensorValue & value);

void validate_shape(const TensorValue & value, const TensorShape & expected, const char * label);
void validate_last_dim(const TensorValue & value, int64_t expected, const char * label);
void validate_rank_between(const TensorValue & value, size_t min_rank, size_t max_rank, const char * label);

}  // namespace engine::core
