// Host tensor resizing. Point sampling maps each output coordinate to a
// source index per dimension; window reductions visit the input box of each
// output element in a fixed order (last dimension fastest) and combine in
// single precision; the 2-D filters sum input x column weight x row weight
// in double precision, row contributors outermost, and narrow once. Output
// elements are independent, so they are spread over a parallel loop without
// changing any result.
#include "core/interpolate.h"

#include "core/parallel.h"

#include <math.h>

#include <string>

namespace dv {
namespace ops {

namespace {

std::string shapes_text(const std::vector<int64_t> & in, const std::vector<int64_t> & out) {
    return "input_shape=" + tensor_shape_to_string(in) + ", output_shape=" + tensor_shape_to_string(out);
}

// Floor of n * c / m, taken in 128 bits so that the product can't overflow. For c below m the
// result stays below n. Shrinking 5 samples to 3 picks 0, 1 and 3.
int64_t nearest_index(int64_t n, int64_t m, int64_t c) {
    return (int64_t) (((__int128) n * c) / m);
}

// Samples at the centre of each output element instead of its left edge: 5 samples to 3 picks 0, 2
// and 4, where nearest_index picks 0, 1 and 3. The two bounds catch rounding in the double
// arithmetic.
int64_t nearest_exact_index(int64_t n, int64_t m, int64_t c) {
    const double scale = (double) n / (double) m;
    const double v = floor(((double) c + 0.5) * scale - 0.5 + 0.5);
    if (v < 0.0) {
        return 0;
    }
    if (v > (double) (n - 1)) {
        return n - 1;
    }
    return (int64_t) v;
}

// Repeats the edge sample for positions outside the input. It needs n of at least 1; with n = 0 it
// would return -1, which is why make_interpolate_contributors rejects an empty input first.
int64_t clamp_index(int64_t i, int64_t n) {
    return i < 0 ? 0 : (i > n - 1 ? n - 1 : i);
}

// Expects a distance, so y is never negative here. The threshold avoids dividing 0 by 0 at the
// centre.
double sinc(double y) {
    if (y < 1e-12) {
        return 1.0;
    }
    const double p = M_PI * y;
    return sin(p) / p;
}

// The kernel weight at distance x (already divided by the antialias width);
// 0 where the kernel has no support.
double kernel_weight(InterpolateMode mode, double x) {
    switch (mode) {
        case InterpolateMode::Bilinear:
            return x < 1.0 ? 1.0 - x : 0.0;
        case InterpolateMode::Bicubic:
            // The two cubic pieces both reach 0 at x = 1, and the outer one again at x = 2, so a
            // sample that falls exactly on a source position keeps its value. Halfway between
            // samples the weights are 0.59375 at 0.5 and -0.09375 at 1.5, which sum to 1 over the
            // four neighbours.
            if (x <= 1.0) {
                return (1.25 * x - 2.25) * (x * x) + 1.0;
            }
            if (x < 2.0) {
                return ((-0.75 * x + 3.75) * x - 6.0) * x + 3.0;
            }
            return 0.0;
        // Any other mode would land here too; the mode check in make_interpolate_contributors is
        // what keeps the non-filter modes out.
        default:  // lanczos
            return x >= 3.0 ? 0.0 : sinc(x) * sinc(x / 3.0);
    }
}

// Each output element copies one input element. Its offset is a sum of table entries, one per
// dimension, so the index mapping is computed once per coordinate rather than once per element.
// Ranks must match and extents be positive, which interpolate checks. Every mode except
// NearestExact uses nearest_index.
template <typename T>
void point_sample(const Tensor<T> & input, Tensor<T> & out, InterpolateMode mode) {
    const std::vector<int64_t> & is = input.shape();
    const std::vector<int64_t> & os = out.shape();
    const size_t rank = os.size();
    // the source offset of every output coordinate, per dimension
    std::vector<std::vector<int64_t>> src(rank);
    int64_t stride = 1;
    for (size_t d = 0; d < rank; ++d) {
        src[d].resize((size_t) os[d]);
        for (int64_t c = 0; c < os[d]; ++c) {
            const int64_t i = mode == InterpolateMode::NearestExact ? nearest_exact_index(is[d], os[d], c)
                                                                   : nearest_index(is[d], os[d], c);
            // Stored already multiplied by the input stride: in a 4 x 3 input, index 1 of
            // dimension 1 is stored as 4.
            src[d][(size_t) c] = i * stride;
        }
        stride *= is[d];
    }
    const T * in = input.data();
    T * o = out.data();
    parallel_for(0, out.numel(), 16384, [&](int64_t b, int64_t e) {
        // A chunk may start anywhere, so its first coordinates are derived from the linear index;
        // after that they are only counted up.
        std::vector<int64_t> c = tensor_unravel_index(b, os);
        for (int64_t i = b; i < e; ++i) {
            int64_t off = 0;
            for (size_t d = 0; d < rank; ++d) {
                off += src[d][(size_t) c[d]];
            }
            o[i] = in[off];
            for (size_t d = 0; d < rank; ++d) {
                // Counts like an odometer with dimension 0 fastest, the order in which out is laid
                // out. A dimension that reaches its extent returns to 0 and carries into the next.
                if (++c[d] < os[d]) {
                    break;
                }
                c[d] = 0;
            }
        }
    });
}

// Reduces the box of input elements that each output element covers. Along a dimension the box
// runs from floor(n * c / m) up to, but not including, ceil(n * (c + 1) / m). For 5 samples to 2
// the ranges are 0 .. 2 and 2 .. 4, so neighbouring boxes may overlap and sample 2 counts in both.
template <typename T>
void window_reduce(const Tensor<T> & input, Tensor<T> & out, InterpolateMode mode) {
    const std::vector<int64_t> & is = input.shape();
    const std::vector<int64_t> & os = out.shape();
    const size_t rank = os.size();
    std::vector<int64_t> in_stride(rank);
    int64_t stride = 1;
    for (size_t d = 0; d < rank; ++d) {
        in_stride[d] = stride;
        stride *= is[d];
    }
    const T * in = input.data();
    T * o = out.data();
    parallel_for(0, out.numel(), 4096, [&](int64_t b, int64_t e) {
        std::vector<int64_t> start(rank), stop(rank), k(rank);
        for (int64_t i = b; i < e; ++i) {
            const std::vector<int64_t> c = tensor_unravel_index(i, os);
            int64_t count = 1;
            for (size_t d = 0; d < rank; ++d) {
                const int64_t n = is[d], m = os[d];
                const int64_t s0 = nearest_index(n, m, c[d]);
                // Adding m - 1 before the division rounds it up; 128 bits again keep the product
                // from overflowing.
                const int64_t s1 = (int64_t) (((__int128) m + (__int128) n * (c[d] + 1) - 1) / m);
                start[d] = s0 < 0 ? 0 : s0;
                stop[d] = s1 > n ? n : s1;
                count *= stop[d] - start[d];
            }
            float acc = mode == InterpolateMode::Max ? -3.4028235e38f
                                                     : (mode == InterpolateMode::Min ? 3.4028235e38f : 0.0f);
            // The walk below reads an element before it tests for the end, so it must not start on
            // an empty box.
            if (count > 0) {
                // the box, last dimension fastest and dimension 0 slowest
                k = start;
                for (;;) {
                    int64_t off = 0;
                    for (size_t d = 0; d < rank; ++d) {
                        off += k[d] * in_stride[d];
                    }
                    const float v = (float) in[off];
                    if (mode == InterpolateMode::Max) {
                        // A NaN sample fails the comparison and is passed over by Max and Min,
                        // whereas Area adds it and returns NaN.
                        acc = v > acc ? v : acc;
                    } else if (mode == InterpolateMode::Min) {
                        acc = v < acc ? v : acc;
                    } else {
                        acc += v;
                    }
                    bool done = true;
                    // Advances the last dimension first. For Area this order is part of the
                    // result: single-precision sums depend on the order of the terms, so another
                    // walk could change the last bits.
                    for (size_t d = rank; d-- > 0;) {
                        if (++k[d] < stop[d]) {
                            done = false;
                            break;
                        }
                        k[d] = start[d];
                    }
                    if (done) {
                        break;
                    }
                }
            }
            if (mode == InterpolateMode::Area) {
                acc = acc / (float) count;
            }
            o[i] = (T) acc;
        }
    });
}

} // namespace

// Gives, for each output position along one axis, the source indices and weights to sum. Halving 4
// samples with Bilinear, output 0 has its centre at 0.5: without antialias, samples 0 and 1 get
// 0.5 each. With antialias the kernel is twice as wide and positions -1 to 2 get 0.125, 0.375,
// 0.375 and 0.125, the first of them falling on sample 0.
std::vector<std::vector<InterpolateContributor>> make_interpolate_contributors(int64_t input_size,
                                                                               int64_t output_size,
                                                                               InterpolateMode mode, bool antialias) {
    if (mode != InterpolateMode::Bilinear && mode != InterpolateMode::Bicubic && mode != InterpolateMode::Lanczos) {
        tensor_throw_invalid_argument("Unsupported 2D filter interpolate mode: mode=" + std::to_string((int) mode));
    }
    std::vector<std::vector<InterpolateContributor>> lists;
    // Tested before the input size, so an empty output yields an empty result even for an empty
    // input.
    if (output_size <= 0) {
        return lists;
    }
    // without a source sample every clamped index would lie outside the input
    if (input_size <= 0) {
        tensor_throw_invalid_argument("Tensor interpolate contributors require a positive input size: input_size=" +
                                      std::to_string(input_size) + ", output_size=" + std::to_string(output_size));
    }
    const double scale = (double) input_size / (double) output_size;
    // The kernel is widened only when shrinking; when enlarging, antialias leaves its width alone.
    const double s = antialias && scale > 1.0 ? scale : 1.0;
    const double support = mode == InterpolateMode::Bilinear ? s : (mode == InterpolateMode::Bicubic ? 2.0 * s : 3.0 * s);
    // Plain Bilinear and Bicubic weights already sum to 1, apart from rounding. Lanczos weights
    // don't, and without this step a constant image would not stay constant.
    const bool normalise = antialias || mode == InterpolateMode::Lanczos;
    lists.resize((size_t) output_size);
    for (int64_t o = 0; o < output_size; ++o) {
        std::vector<InterpolateContributor> & list = lists[(size_t) o];
        const double center = ((double) o + 0.5) * scale - 0.5;
        const int64_t lo = (int64_t) ceil(center - support);
        const int64_t hi = (int64_t) floor(center + support);
        double sum = 0.0;
        for (int64_t i = lo; i <= hi; ++i) {
            const double x = fabs(center - (double) i) / s;
            const double w = kernel_weight(mode, x);
            if (w == 0.0) {
                continue;
            }
            // Positions beyond the edge keep their weight and give it to the edge sample, so one
            // index may appear several times in a list. Users must add up the entries, not look up
            // an index.
            list.push_back({ clamp_index(i, input_size), w });
            sum += w;
        }
        if (normalise && !list.empty() && fabs(sum) > 1e-12) {
            for (InterpolateContributor & c : list) {
                c.weight /= sum;
            }
        }
        // Keeps every list non-empty, so that an output element always has a source: the nearest
        // sample, at full weight.
        if (list.empty()) {
            list.push_back({ clamp_index((int64_t) floor(center + 0.5), input_size), 1.0 });
        }
    }
    return lists;
}

// Everything beyond the first two dimensions is treated as a stack of independent planes: a 64 x
// 32 x 3 x 2 input is filtered as 6 planes of 64 x 32.
template <typename T>
Tensor<T> interpolate_2d_filter(const Tensor<T> & input, const std::vector<int64_t> & output_shape,
                                InterpolateMode mode, bool antialias) {
    const std::vector<int64_t> & is = input.shape();
    if (is.size() < 2) {
        tensor_throw_invalid_argument("2D filter interpolate requires rank >= 2: " + shapes_text(is, output_shape));
    }
    // The rank comparison comes first and also ends the loop, so a shorter output_shape is never
    // indexed past its end.
    bool others_equal = output_shape.size() == is.size();
    for (size_t d = 2; others_equal && d < is.size(); ++d) {
        others_equal = is[d] == output_shape[d];
    }
    if (!others_equal) {
        tensor_throw_invalid_argument("2D filter interpolate only supports resizing dimensions 0 and 1: " +
                                      shapes_text(is, output_shape));
    }
    // reached directly as well as through interpolate: a plane without
    // samples on either side has nothing to filter
    for (size_t d = 0; d < 2; ++d) {
        if (output_shape[d] < 1) {
            tensor_throw_invalid_argument("Tensor interpolate output shape must be positive: " +
                                          shapes_text(is, output_shape));
        }
    }
    for (size_t d = 0; d < 2; ++d) {
        // Also protects the plane count below, which divides by W * H.
        if (is[d] < 1) {
            tensor_throw_invalid_argument("Tensor interpolate input shape must be positive: " +
                                          shapes_text(is, output_shape));
        }
    }
    Tensor<T> out(output_shape);
    const int64_t W = is[0], H = is[1], W2 = output_shape[0], H2 = output_shape[1];
    const int64_t P = input.numel() / (W * H);
    // Both tables are built once, before the parallel loop, and are only read inside it.
    const auto cols = make_interpolate_contributors(W, W2, mode, antialias);
    const auto rows = make_interpolate_contributors(H, H2, mode, antialias);
    const T * in = input.data();
    T * o = out.data();
    // Aims at about 16384 output elements per chunk and never falls below one row: a width of 512
    // gives 32 rows.
    const int64_t grain = W2 >= 16384 ? 1 : 16384 / W2;
    parallel_for(0, P * H2, grain, [&](int64_t b, int64_t e) {
        for (int64_t line = b; line < e; ++line) {
            const int64_t p = line / H2;
            const int64_t y = line % H2;
            const T * plane = in + p * W * H;
            T * dst = o + line * W2;
            const std::vector<InterpolateContributor> & ry = rows[(size_t) y];
            for (int64_t x = 0; x < W2; ++x) {
                const std::vector<InterpolateContributor> & cx = cols[(size_t) x];
                double sum = 0.0;
                for (const InterpolateContributor & r : ry) {
                    const T * src = plane + r.index * W;
                    for (const InterpolateContributor & c : cx) {
                        sum += (double) src[c.index] * c.weight * r.weight;
                    }
                }
                // The sum isn't clamped. Bicubic and Lanczos have negative weights, so near sharp
                // edges the result can go beyond the range of the input.
                dst[x] = (T) sum;
            }
        }
    });
    return out;
}

// Checks the arguments, then picks one of three methods. The mode and align_corners checks come
// before the equal-shape shortcut, so an unsupported request throws even when there is nothing to
// resize.
template <typename T>
Tensor<T> interpolate(const Tensor<T> & input, std::vector<int64_t> output_shape, InterpolateMode mode,
                      bool align_corners, bool antialias) {
    const int m = (int) mode;
    // The enumerator values matter in this function: 0 and 1 are point sampling, 2 to 4 window
    // reductions, 5 to 7 the 2-D filters. Renumbering InterpolateMode would send modes down the
    // wrong path.
    if (m < 0 || m > 7) {
        tensor_throw_invalid_argument("Unsupported interpolate mode: mode=" + std::to_string(m));
    }
    if (antialias && m < 5) {
        tensor_throw_invalid_argument("Tensor interpolate antialias requires a 2D filter mode: mode=" +
                                      std::to_string(m));
    }
    const std::vector<int64_t> & is = input.shape();
    if (align_corners) {
        tensor_throw_invalid_argument("align_corners is not supported for tensor interpolate: " +
                                      shapes_text(is, output_shape));
    }
    // Comes before the extent checks, so an empty tensor asked for its own shape is returned
    // rather than rejected. No filter runs either, even with antialias set.
    if (output_shape == is) {
        return input;
    }
    if (output_shape.size() != is.size()) {
        tensor_throw_invalid_argument("Tensor interpolate requires matching rank: input_dim=" +
                                      std::to_string(is.size()) + ", output_dim=" +
                                      std::to_string(output_shape.size()) + ", " + shapes_text(is, output_shape));
    }
    for (size_t d = 0; d < is.size(); ++d) {
        if (output_shape[d] < 1) {
            tensor_throw_invalid_argument("Tensor interpolate output shape must be positive: " +
                                          shapes_text(is, output_shape));
        }
        if (is[d] < 1) {
            tensor_throw_invalid_argument("Tensor interpolate input shape must be positive: " +
                                          shapes_text(is, output_shape));
        }
    }
    if (m >= 5) {
        return interpolate_2d_filter(input, output_shape, mode, antialias);
    }
    // output_shape is moved from here, so the loop below reads the extents from out.
    Tensor<T> out(std::move(output_shape));
    bool shrinks = false;
    for (size_t d = 0; d < is.size(); ++d) {
        shrinks = shrinks || out.shape()[d] < is[d];
    }
    // One shrinking dimension is enough for the window reduction, which then covers all
    // dimensions: 4 x 4 to 8 x 2 goes that way. When nothing shrinks, the reducing modes fall back
    // to nearest sampling.
    if (m <= 1 || !shrinks) {
        point_sample(input, out, mode);
    } else {
        window_reduce(input, out, mode);
    }
    return out;
}

// The template bodies are in this source file, so an element type other than float needs its own
// instantiation here before other sources can link against it.
template Tensor<float> interpolate<float>(const Tensor<float> &, std::vector<int64_t>, InterpolateMode, bool, bool);
template Tensor<float> interpolate_2d_filter<float>(const Tensor<float> &, const std::vector<int64_t> &,
                                                    InterpolateMode, bool);

} // namespace ops
} // namespace dv
