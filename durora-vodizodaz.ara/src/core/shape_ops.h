// Cutting host tensors into pieces and putting them back: slice,
// slice_assign, concat and chunk along one dimension, with the bounds
// helper they share (negative bounds count from the end, once). The
// permutation is the member dv::Tensor<float>::permute (core/tensor.h).
//
// Along dimension d a tensor is a sequence of outer blocks (the product of
// the extents above d), each holding e_d runs of `inner` elements (the
// product of the extents below d); every operation here copies whole runs.
// Results are new tensors; only slice_assign writes into an existing one.
// Instantiated for float (shape_ops.cpp).
#pragma once

#include "core/tensor.h"

#include <stddef.h>
#include <stdint.h>

#include <utility>
#include <vector>

namespace dv {
namespace ops {

template <typename T>
std::pair<int64_t, int64_t> resolve_slice_bounds(const Tensor<T> & tensor, size_t dim, int64_t start, int64_t end);
template <typename T> Tensor<T> slice(const Tensor<T> & input, size_t dim, int64_t start, int64_t end);
template <typename T> void slice_assign(Tensor<T> * dst, size_t dim, int64_t start, int64_t end, const Tensor<T> & src);
template <typename T> Tensor<T> concat(const Tensor<T> & lhs, const Tensor<T> & rhs, size_t dim);
// Every part in order, written once (the list form of a chain of pairwise
// concats, which would copy the growing front again at each step).
template <typename T> Tensor<T> concat(const std::vector<Tensor<T>> & parts, size_t dim);
template <typename T> std::vector<Tensor<T>> chunk(const Tensor<T> & input, int64_t chunks, size_t dim);

} // namespace ops
} // namespace dv
