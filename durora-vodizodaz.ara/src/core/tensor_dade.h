// Graph tensors read back as host tensors.
//
// The host tensor keeps the graph tensor's extents with trailing extents of
// 1 dropped (at least one dimension); the values are read from the backend
// buffer of the tensor or of its view source, else from its data pointer,
// and a strided tensor is gathered element by element into the contiguous
// host layout.
#pragma once

#include "core/tensor.h"

#include "dade.h"

#include <cstdint>
#include <vector>

namespace dv {

// ne0 .. ne(d-1), d = dade_n_dims(tensor).
std::vector<int64_t> shape_from_dade(const dade_tensor * tensor);

// Null gives the empty tensor; a tensor whose element type is not T's ends
// the process ("dade tensor type does not match dv::Tensor type").
// Instantiated for float (F32) and int (I32).
template <typename T> Tensor<T> make_dv_tensor_from_dade(const dade_tensor * tensor);

extern template Tensor<float> make_dv_tensor_from_dade<float>(const dade_tensor * tensor);
extern template Tensor<int>   make_dv_tensor_from_dade<int>(const dade_tensor * tensor);

} // namespace dv
