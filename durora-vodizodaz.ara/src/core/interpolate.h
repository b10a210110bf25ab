// Resizing a host tensor to a new shape of the same rank in eight modes:
// point sampling (nearest, nearest-exact), window reductions (max, min,
// area: point sampling when no dimension shrinks) and separable 2-D
// filters over dimensions 0 and 1 (bilinear, bicubic with a = -0.75,
// three-lobe lanczos), optionally antialiased (the kernel widened by the
// downscale factor). The filters weigh each output sample by per-dimension
// contributor lists: source index and weight, edge samples repeated by
// clamping.
#pragma once

#include "core/tensor.h"

#include <stdint.h>

#include <vector>

namespace dv {
namespace ops {

enum class InterpolateMode : int {
    Nearest      = 0,
    NearestExact = 1,
    Max          = 2,
    Min          = 3,
    Area         = 4,
    Bilinear     = 5,
    Bicubic      = 6,
    Lanczos      = 7,
};

struct InterpolateContributor {
    int64_t index;   // source index, within 0 .. input size - 1
    double  weight;
};

// align_corners is refused; antialias only applies to the filter modes.
template <typename T>
Tensor<T> interpolate(const Tensor<T> & input, std::vector<int64_t> output_shape, InterpolateMode mode,
                      bool align_corners = false, bool antialias = false);

// The filter modes: resizes dimensions 0 and 1 and keeps the others.
template <typename T>
Tensor<T> interpolate_2d_filter(const Tensor<T> & input, const std::vector<int64_t> & output_shape,
                                InterpolateMode mode, bool antialias);

// One contributor list per output position of one dimension.
std::vector<std::vector<InterpolateContributor>> make_interpolate_contributors(int64_t input_size,
                                                                               int64_t output_size,
                                                                               InterpolateMode mode, bool antialias);

} // namespace ops
} // namespace dv
