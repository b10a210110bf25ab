// Element-wise arithmetic of dv::Tensor<float> with broadcasting, and the
// broadcasting loop it runs on.
//
// Broadcasting matches dimensions by index from dimension 0 (the fastest
// varying one): a shorter shape counts as having extent 1 in its missing
// higher dimensions, and an extent of 1 is reused along the other side's
// extent. So [2, 3] + [2] works and [2, 3] + [3] does not (numpy's
// trailing-axis rule, read in this layout's order). In-place forms never
// grow the left tensor. Shapes are the same only with the same rank: [4]
// and [4, 1] broadcast.
//
// Every operation is one parallel loop (core/parallel.h); results equal the
// element rule evaluated one element at a time in single precision, however
// many threads run it.
#pragma once

#include "core/parallel.h"
#include "core/tensor.h"

#include <stdint.h>

#include <vector>

namespace dv {

// The broadcast shape of two shapes, or the not-broadcastable failure.
std::vector<int64_t> tensor_broadcast_shape(const std::vector<int64_t> & lhs, const std::vector<int64_t> & rhs);

namespace tensor_detail {

// Checks one input of the broadcasting loop against the output shape (n its
// element count) and returns its effective strides: its own stride where
// its extent is not 1, 0 where it is.
std::vector<int64_t> broadcast_strides(int64_t n, const std::vector<int64_t> & output_shape,
                                       const std::vector<int64_t> & input_shape,
                                       const std::vector<int64_t> & input_strides);

// Contiguous strides of a shape: 1, e0, e0*e1, ...
std::vector<int64_t> contiguous_strides(const std::vector<int64_t> & shape);

// Merges neighbouring output dimensions that both inputs step through
// contiguously (or both skip), so the innermost run is as long as it can be.
void collapse_broadcast_dims(std::vector<int64_t> & extents, std::vector<int64_t> & lhs,
                             std::vector<int64_t> & rhs);

} // namespace tensor_detail

// Calls fn(output_index, lhs_offset, rhs_offset) once for every flat index
// of output_shape, the offsets locating the two inputs' elements that
// broadcast onto it. Each chunk unravels its first index once and then
// steps the coordinates like an odometer from dimension 0; the inner run
// along the (collapsed) first dimension is a plain strided loop.
template <typename Fn>
void tensor_for_each_broadcast_offset(const std::vector<int64_t> & output_shape, const std::vector<int64_t> & lhs_shape,
                                      const std::vector<int64_t> & lhs_strides,
                                      const std::vector<int64_t> & rhs_shape,
                                      const std::vector<int64_t> & rhs_strides, Fn && fn) {
    const int64_t n = tensor_numel(output_shape);
    std::vector<int64_t> ls = tensor_detail::broadcast_strides(n, output_shape, lhs_shape, lhs_strides);
    std::vector<int64_t> rs = tensor_detail::broadcast_strides(n, output_shape, rhs_shape, rhs_strides);
    if (n == 0) {
        return;
    }
    std::vector<int64_t> ext = output_shape;
    tensor_detail::collapse_broadcast_dims(ext, ls, rs);
    const size_t rank = ext.size();
    parallel_for(0, n, 16384, [&](int64_t b, int64_t e) {
        std::vector<int64_t> c = tensor_unravel_index(b, ext);
        int64_t lo = 0;
        int64_t ro = 0;
        for (size_t d = 0; d < rank; ++d) {
            lo += c[d] * ls[d];
            ro += c[d] * rs[d];
        }
        const int64_t e0 = ext[0];
        const int64_t l0 = ls[0];
        const int64_t r0 = rs[0];
        int64_t i = b;
        while (i < e) {
            const int64_t run = (e - i) < (e0 - c[0]) ? (e - i) : (e0 - c[0]);
            if (l0 == 1 && r0 == 1) {
                for (int64_t k = 0; k < run; ++k) {
                    fn(i + k, lo + k, ro + k);
                }
            } else if (l0 == 1 && r0 == 0) {
                for (int64_t k = 0; k < run; ++k) {
                    fn(i + k, lo + k, ro);
                }
            } else if (l0 == 0 && r0 == 1) {
                for (int64_t k = 0; k < run; ++k) {
                    fn(i + k, lo, ro + k);
                }
            } else {
                for (int64_t k = 0; k < run; ++k) {
                    fn(i + k, lo + k * l0, ro + k * r0);
                }
            }
            i += run;
            if (i >= e) {
                break;
            }
            lo += run * l0;
            ro += run * r0;
            c[0] += run;
            // carry: dimension 0 is complete here
            for (size_t d = 0; d < rank && c[d] == ext[d]; ++d) {
                c[d] = 0;
                lo -= ext[d] * ls[d];
                ro -= ext[d] * rs[d];
                if (d + 1 < rank) {
                    c[d + 1] += 1;
                    lo += ls[d + 1];
                    ro += rs[d + 1];
                }
            }
        }
    });
}

Tensor<float> operator+(Tensor<float> lhs, const Tensor<float> & rhs);
Tensor<float> operator-(Tensor<float> lhs, const Tensor<float> & rhs);
Tensor<float> operator*(Tensor<float> lhs, const Tensor<float> & rhs);
Tensor<float> operator/(Tensor<float> lhs, const Tensor<float> & rhs);

Tensor<float> & operator+=(Tensor<float> & lhs, const Tensor<float> & rhs);
Tensor<float> & operator-=(Tensor<float> & lhs, const Tensor<float> & rhs);
Tensor<float> & operator*=(Tensor<float> & lhs, const Tensor<float> & rhs);
Tensor<float> & operator/=(Tensor<float> & lhs, const Tensor<float> & rhs);

// A byte tensor of the same shape: 1 where the element is less than value,
// 0 elsewhere (a NaN element gives 0).
Tensor<unsigned char> operator<(const Tensor<float> & tensor, float value);

Tensor<float> & operator+=(Tensor<float> & lhs, float s);
Tensor<float> & operator-=(Tensor<float> & lhs, float s);
Tensor<float> & operator*=(Tensor<float> & lhs, float s);
// A true division by s, not a product with its reciprocal.
Tensor<float> & operator/=(Tensor<float> & lhs, float s);

namespace ops {

// exp of every element, computed in double precision and rounded.
template <typename T> Tensor<T> exp(const Tensor<T> & x);
// min_value below it, max_value above it, the element otherwise (NaN stays
// NaN); min_value must not exceed max_value.
template <typename T> Tensor<T> clamp(const Tensor<T> & x, const T & min_value, const T & max_value);

template <> Tensor<float> exp<float>(const Tensor<float> & x);
template <> Tensor<float> clamp<float>(const Tensor<float> & x, const float & min_value, const float & max_value);

} // namespace ops

} // namespace dv
