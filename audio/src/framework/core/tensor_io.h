// Host data into backend tensors and back. Writers decide by a value's
// declared type and logical shape; readers by the tensor's own type and its
// dims and strides, gathering strided views into the library's element
// order (ne[0] fastest). Half and bfloat16 go through the library's row
// conversions. Every check runs before any byte moves.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/core/tensor.h"

namespace engine::core {

void write_tensor_f32(const TensorValue & value, const float * data, size_t count);
void write_tensor_f32(const TensorValue & value, const std::vector<float> & data);
void write_tensor_f32_slice(const TensorValue & value, size_t offset, const float * data, size_t count);
void write_tensor_f16(const TensorValue & value, const float * data, size_t count);
void write_tensor_f16(const TensorValue & value, const std::vector<float> & data);
void write_tensor_bf16(const TensorValue & value, const float * data, size_t count);
void write_tensor_bf16(const TensorValue & value, const std::vector<float> & data);
void write_tensor_float(const TensorValue & value, const float * data, size_t count);
void write_tensor_float(const TensorValue & value, const std::vector<float> & data);
void write_tensor_i32(const TensorValue & value, const int32_t * data, size_t count);
void write_tensor_i32(const TensorValue & value, const std::vector<int32_t> & data);
void write_tensor_bytes(const TensorValue & value, const std::vector<uint8_t> & bytes);

template <typename T>
void read_tensor_typed_into(const dade_tensor * tensor, dade_type expected, std::vector<T> & out);

void read_tensor_f32_into(const dade_tensor * tensor, std::vector<float> & out);
void read_tensor_f16_into(const dade_tensor * tensor, std::vector<float> & out);
void read_tensor_bf16_into(const dade_tensor * tensor, std::vector<float> & out);
void read_tensor_float_into(const dade_tensor * tensor, std::vector<float> & out);
void read_tensor_i32_into(const dade_tensor * tensor, std::vector<int32_t> & out);
void read_tensor_bytes_into(const dade_tensor * tensor, std::vector<uint8_t> & out);

std::vector<float> read_tensor_f32(const dade_tensor * tensor);
std::vector<float> read_tensor_f16(const dade_tensor * tensor);
std::vector<float> read_tensor_bf16(const dade_tensor * tensor);
std::vector<float> read_tensor_float(const dade_tensor * tensor);
std::vector<int32_t> read_tensor_i32(const dade_tensor * tensor);
std::vector<uint8_t> read_tensor_bytes(const dade_tensor * tensor);

void round_f32_to_bf16_in_place(float * data, size_t count);
void round_f32_to_bf16_in_place(std::vector<float> & data);

}  // namespace engine::core
