// Creating, filling and reshaping host tensors the way the video latent
// preparation builds its masks: a zero or constant tensor of a shape, the
// elements of one index range along an axis set to a value, and a reshaped
// copy that leaves its source alone. Instantiated for float.
#pragma once

#include "core/tensor.h"

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace dv {

// Every element 0 (a shape holding a 0 gives an empty tensor).
template <typename T> Tensor<T> zeros(std::vector<int64_t> shape);
// Every element `value`.
template <typename T> Tensor<T> full(std::vector<int64_t> shape, T value);
// A copy with the new shape, the data in the same order; fails as
// Tensor::reshape_ does when the element counts differ.
template <typename T> Tensor<T> reshape(const Tensor<T> & tensor, std::vector<int64_t> new_shape);

namespace ops {

// Every element whose index along `dim` lies in [start, end) set to value
// (bounds as slice takes them); one contiguous run per outer index. A null
// dst fails with "Tensor fill_slice requires non-null dst".
template <typename T> void fill_slice(Tensor<T> * dst, size_t dim, int64_t start, int64_t end, T value);

} // namespace ops
} // namespace dv
