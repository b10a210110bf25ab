// Checks and conversions shared by the tensor sources of this module; not
// for use outside it.
#pragma once

#include <span>

#include "framework/assets/tensor_source.h"

namespace engine::assets::detail {

[[noreturn]] void fail(const std::string & message);
std::string lower_ascii(std::string_view text);
core::TensorShape shape_from_dims(std::span<const int64_t> dims);
void validate_expected_shape(std::string_view name, const std::vector<int64_t> & stored,
                             const std::optional<std::vector<int64_t>> & expected);
bool raw_dtype_matches_dade_type(std::string_view dtype, dade_type type);
void validate_raw_tensor_byte_size(std::string_view name, const core::TensorShape & shape, dade_type type,
                                   size_t byte_count);
std::vector<float> decode_tensor_data_f32(std::string_view name, const core::TensorShape & shape, dade_type type,
                                          const uint8_t * bytes, size_t byte_count);
std::vector<uint8_t> encode_f32_tensor_data(std::string_view name, const std::vector<float> & values,
                                            const core::TensorShape & shape, dade_type type);
void set_tensor_bytes(dade_tensor * tensor, const void * data, size_t byte_count, std::string_view name);
void set_backend_tensor_from_f32(dade_tensor * tensor, std::string_view name, const std::vector<float> & values,
                                 const core::TensorShape & shape, dade_type type,
                                 std::vector<uint8_t> * out = nullptr);
// The shape used to decode stored dims to f32: a scalar reads as [1].
core::TensorShape decode_shape(const std::vector<int64_t> & dims);
int64_t read_le_i64(const uint8_t * p);
// Listings are sorted by name in byte order.
void sort_by_name(std::vector<TensorMetadata> & list);


}  // namespace engine::assets::detail
