// Zero, constant and reshaped tensors and the ranged fill of the video masks.
#include "core/tensor_fill.h"

#include "core/shape_ops.h"

#include <algorithm>
#include <utility>

namespace dv {

// Builds host tensors by value and overwrites index ranges in existing ones. The creating
// functions lean on the Tensor constructor, which zero-fills, and on reshape_, which edits a copy
// here. The range fill turns its range into equal contiguous runs, one for each combination of the
// dimensions above the chosen one.
template <typename T> Tensor<T> zeros(std::vector<int64_t> shape) {
    return Tensor<T>(std::move(shape));
}

template <typename T> Tensor<T> full(std::vector<int64_t> shape, T value) {
    Tensor<T> out(std::move(shape));
    std::fill(out.values().begin(), out.values().end(), value);
    return out;
}

template <typename T> Tensor<T> reshape(const Tensor<T> & tensor, std::vector<int64_t> new_shape) {
    Tensor<T> out = tensor;
    out.reshape_(std::move(new_shape));
    return out;
}

namespace ops {

template <typename T> void fill_slice(Tensor<T> * dst, size_t dim, int64_t start, int64_t end, T value) {
    if (dst == nullptr) {
        tensor_throw_invalid_argument("Tensor fill_slice requires non-null dst");
    }
    // The bounds are resolved before the first write, so a failure here leaves dst as it was.
    const auto [s, e]                  = resolve_slice_bounds(*dst, dim, start, end);
    const std::vector<int64_t> & shape = dst->shape();
    int64_t                      inner = 1;
    for (size_t d = 0; d < dim; ++d) {
        inner *= shape[d];
    }
    int64_t outer = 1;
    for (size_t d = dim + 1; d < shape.size(); ++d) {
        outer *= shape[d];
    }
    // For shape [4, 3, 2], dim 1 and range [1, 3), inner is 4, outer is 2 and run is 8: elements 4
    // to 11 and 16 to 23 are set.
    const int64_t run = (e - s) * inner;
    if (outer < 1 || run <= 0) {
        return;
    }
    const int64_t extent = shape[dim];
    T *           data   = dst->data();
    for (int64_t o = 0; o < outer; ++o) {
        T * first = data + (o * extent + s) * inner;
        std::fill(first, first + run, value);
    }
}

template void fill_slice<float>(Tensor<float> *, size_t, int64_t, int64_t, float);

} // namespace ops

template Tensor<float> zeros<float>(std::vector<int64_t>);
template Tensor<float> full<float>(std::vector<int64_t>, float);
template Tensor<float> reshape<float>(const Tensor<float> &, std::vector<int64_t>);

} // namespace dv
