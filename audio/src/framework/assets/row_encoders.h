// f32 values to the bytes of a tensor-library type: half precision,
// bfloat16 and block-quantised rows, and the dtype text under which a
// tensor-library type is recorded. Stateless; everything runs on the
// calling thread.
#pragma once

#include "dade.h"
#include "framework/core/tensor.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace engine::assets {

// The library's name of the type, ASCII lower-cased ("f16", "q8_0", "q4_k").
std::string dtype_for_dade_type(dade_type type);

// Two bytes a value, little-endian, in value order.
std::vector<uint8_t> f16_bytes(const std::vector<float> & values);
std::vector<uint8_t> bf16_bytes(const std::vector<float> & values);

// Quantises values row by row along the innermost dim; dims are outermost
// first, at least two of them.
std::vector<uint8_t> quantize_f32_rows(std::string_view name, const std::vector<float> & values,
                                       std::span<const int64_t> dims, dade_type type);
inline std::vector<uint8_t> quantize_f32_rows(std::string_view name, const std::vector<float> & values,
                                              const core::TensorShape & shape, dade_type type) {
    return quantize_f32_rows(name, values, std::span<const int64_t>(shape.dims.data(), shape.rank), type);
}

// Rows per quantisation call for rows of `row` values: about 1 Mi values a
// call, at least one row.
int64_t quantize_rows_per_chunk(int64_t row);

}  // namespace engine::assets
