// Host tensor arithmetic: same-shape routes are flat loops over contiguous
// arrays (this file compiles at -O3 so that they vectorise, with the
// overlap check that lets x *= x use the same route), the broadcasting
// route runs the odometer loop of tensor_ops.h. Grain sizes: 65536 for
// plain element-wise loops, 4096 for exp, 16384 for broadcasting.
#include "core/tensor_ops.h"

#include <math.h>

#include <string>

namespace dv {

namespace {

// Runs float tensor arithmetic, masking, comparison and clamping as parallel loops over raw
// element pointers. Operators pass an operation type to one of three templates: in place, into a
// result, or with a scalar. Equal shapes take a flat loop; other shapes get contiguous strides,
// which the broadcasting loop turns into effective strides and merges where it can. Shape checks
// come before the first write, so a refused operation leaves its operands unchanged.
constexpr int64_t kGrain          = 65536;
constexpr int64_t kGrainExp       = 4096;
constexpr int64_t kGrainBroadcast = 16384;

bool same_shape(const Tensor<float> & a, const Tensor<float> & b) {
    return a.shape() == b.shape();
}

// The operation is a type rather than a function pointer, so apply is bound at compile time and
// can be inlined into the loops below.
struct Add { static float apply(float a, float b) { return a + b; } };
struct Sub { static float apply(float a, float b) { return a - b; } };
struct Mul { static float apply(float a, float b) { return a * b; } };
struct Div { static float apply(float a, float b) { return a / b; } };

template <typename Op>
Tensor<float> & apply_inplace(Tensor<float> & lhs, const Tensor<float> & rhs) {
    if (same_shape(lhs, rhs)) {
        float * l = lhs.data();
        const float * r = rhs.data();
        // Each index reads and writes only its own element, so the chunks are independent and lhs
        // and rhs may be the same tensor.
        parallel_for(0, lhs.numel(), kGrain, [l, r](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i) {
                l[i] = Op::apply(l[i], r[i]);
            }
        });
        return lhs;
    }
    (void) tensor_broadcast_shape(lhs.shape(), rhs.shape());
    // The shape computed above is discarded; the call is there to reject incompatible shapes. A
    // right side that would widen lhs gets past it and is refused by broadcast_strides, because
    // lhs is also the output shape: [1] += [3] fails there.
    float * l = lhs.data();
    const float * r = rhs.data();
    const std::vector<int64_t> ls = tensor_detail::contiguous_strides(lhs.shape());
    const std::vector<int64_t> rs = tensor_detail::contiguous_strides(rhs.shape());
    // Output and left shape are the same, so each left element is visited exactly once and no two
    // chunks write the same one.
    tensor_for_each_broadcast_offset(lhs.shape(), lhs.shape(), ls, rhs.shape(), rs,
                                     [l, r](int64_t, int64_t lo, int64_t ro) { l[lo] = Op::apply(l[lo], r[ro]); });
    return lhs;
}

// lhs is the function's own tensor, so with equal shapes its storage becomes the result. Otherwise
// a new tensor is needed, since the result can be larger than either input: [4, 1] with [1, 3]
// gives [4, 3].
template <typename Op>
Tensor<float> apply_binary(Tensor<float> lhs, const Tensor<float> & rhs) {
    if (same_shape(lhs, rhs)) {
        apply_inplace<Op>(lhs, rhs);
        return lhs;
    }
    Tensor<float> out(tensor_broadcast_shape(lhs.shape(), rhs.shape()));
    float * o = out.data();
    const float * l = lhs.data();
    const float * r = rhs.data();
    const std::vector<int64_t> ls = tensor_detail::contiguous_strides(lhs.shape());
    const std::vector<int64_t> rs = tensor_detail::contiguous_strides(rhs.shape());
    tensor_for_each_broadcast_offset(out.shape(), lhs.shape(), ls, rhs.shape(), rs,
                                     [o, l, r](int64_t i, int64_t lo, int64_t ro) { o[i] = Op::apply(l[lo], r[ro]); });
    return out;
}

template <typename Op>
Tensor<float> & apply_scalar(Tensor<float> & lhs, float s) {
    float * l = lhs.data();
    parallel_for(0, lhs.numel(), kGrain, [l, s](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            l[i] = Op::apply(l[i], s);
        }
    });
    return lhs;
}

} // namespace

std::vector<int64_t> tensor_broadcast_shape(const std::vector<int64_t> & lhs, const std::vector<int64_t> & rhs) {
    const size_t rank = lhs.size() > rhs.size() ? lhs.size() : rhs.size();
    std::vector<int64_t> out(rank);
    for (size_t i = 0; i < rank; ++i) {
        const int64_t a = i < lhs.size() ? lhs[i] : 1;
        const int64_t b = i < rhs.size() ? rhs[i] : 1;
        if (a != 1 && b != 1 && a != b) {
            tensor_throw_invalid_argument("Tensor shapes are not broadcastable: lhs_shape=" +
                                          tensor_shape_to_string(lhs) + ", rhs_shape=" + tensor_shape_to_string(rhs));
        }
        // Taking the other side's extent, rather than the larger one, keeps an extent of 0: 1
        // against 0 gives 0.
        out[i] = a == 1 ? b : a;
    }
    return out;
}

namespace tensor_detail {

// Shape [4, 3, 2] gives 1, 4, 12.
std::vector<int64_t> contiguous_strides(const std::vector<int64_t> & shape) {
    std::vector<int64_t> s(shape.size());
    int64_t stride = 1;
    for (size_t i = 0; i < shape.size(); ++i) {
        s[i] = stride;
        stride *= shape[i];
    }
    return s;
}

std::vector<int64_t> broadcast_strides(int64_t n, const std::vector<int64_t> & output_shape,
                                       const std::vector<int64_t> & input_shape,
                                       const std::vector<int64_t> & input_strides) {
    // A rank-0 input holds no element, yet its missing extents would count as 1 below and the loop
    // would read an element that does not exist. With an empty output nothing is read, so this
    // test is passed over.
    if (n > 0 && (input_shape.empty() || tensor_numel(input_shape) == 0)) {
        tensor_throw_invalid_argument("Tensor broadcast requires non-empty inputs and matching strides");
    }
    if (input_strides.size() != input_shape.size()) {
        tensor_throw_invalid_argument("Tensor broadcast requires non-empty inputs and matching strides");
    }
    const size_t out_rank = output_shape.size();
    // Going up to the larger rank also checks input dimensions beyond the output's. They must be 1
    // and get no stride.
    const size_t rank = out_rank > input_shape.size() ? out_rank : input_shape.size();
    std::vector<int64_t> eff(out_rank, 0);
    for (size_t i = 0; i < rank; ++i) {
        const int64_t b = i < input_shape.size() ? input_shape[i] : 1;
        const int64_t c = i < out_rank ? output_shape[i] : 1;
        if (b != 1 && b != c) {
            tensor_throw_invalid_argument("Tensor broadcast cannot expand the destination: input_shape=" +
                                          tensor_shape_to_string(input_shape) +
                                          ", output_shape=" + tensor_shape_to_string(output_shape));
        }
        if (i < out_rank) {
            // A stride of 0 makes the single element repeat. Input [1, 3] with strides 1, 1 onto
            // [4, 3] gives 0, 1.
            eff[i] = b != 1 ? input_strides[i] : 0;
        }
    }
    return eff;
}

void collapse_broadcast_dims(std::vector<int64_t> & extents, std::vector<int64_t> & lhs, std::vector<int64_t> & rhs) {
    std::vector<int64_t> e, l, r;
    for (size_t d = 0; d < extents.size(); ++d) {
        if (extents[d] == 1) {
            continue;  // its coordinate is always 0
        }
        // A dimension joins the previous one when, for both inputs, its stride is where the
        // previous run ends. Extents 4, 3 with strides 1, 4 on both sides become one run of 12. If
        // the right side is [4], its strides are 1, 0 and the two stay apart; if it is [1], its
        // strides are 0, 0 and they merge. The flat output order is the same either way.
        if (!e.empty() && lhs[d] == l.back() * e.back() && rhs[d] == r.back() * e.back()) {
            e.back() *= extents[d];
            continue;
        }
        e.push_back(extents[d]);
        l.push_back(lhs[d]);
        r.push_back(rhs[d]);
    }
    // All extents were 1. One dimension is kept because the broadcasting loop reads entry 0 of
    // each list without asking.
    if (e.empty()) {
        e = { 1 };
        l = { 0 };
        r = { 0 };
    }
    extents = std::move(e);
    lhs = std::move(l);
    rhs = std::move(r);
}

} // namespace tensor_detail

// lhs comes by value and is moved on, so in a + b + c with equal shapes the buffer holding a + b
// also receives the final sum.
Tensor<float> operator+(Tensor<float> lhs, const Tensor<float> & rhs) { return apply_binary<Add>(std::move(lhs), rhs); }
Tensor<float> operator-(Tensor<float> lhs, const Tensor<float> & rhs) { return apply_binary<Sub>(std::move(lhs), rhs); }
Tensor<float> operator*(Tensor<float> lhs, const Tensor<float> & rhs) { return apply_binary<Mul>(std::move(lhs), rhs); }
Tensor<float> operator/(Tensor<float> lhs, const Tensor<float> & rhs) { return apply_binary<Div>(std::move(lhs), rhs); }

Tensor<float> & operator+=(Tensor<float> & lhs, const Tensor<float> & rhs) { return apply_inplace<Add>(lhs, rhs); }
Tensor<float> & operator-=(Tensor<float> & lhs, const Tensor<float> & rhs) { return apply_inplace<Sub>(lhs, rhs); }
Tensor<float> & operator*=(Tensor<float> & lhs, const Tensor<float> & rhs) { return apply_inplace<Mul>(lhs, rhs); }
Tensor<float> & operator/=(Tensor<float> & lhs, const Tensor<float> & rhs) { return apply_inplace<Div>(lhs, rhs); }

Tensor<float> & operator+=(Tensor<float> & lhs, float s) { return apply_scalar<Add>(lhs, s); }
Tensor<float> & operator-=(Tensor<float> & lhs, float s) { return apply_scalar<Sub>(lhs, s); }
Tensor<float> & operator*=(Tensor<float> & lhs, float s) { return apply_scalar<Mul>(lhs, s); }
Tensor<float> & operator/=(Tensor<float> & lhs, float s) { return apply_scalar<Div>(lhs, s); }

template <typename T>
Tensor<T> & Tensor<T>::fill_(T value) {
    T * d = data();
    parallel_for(0, numel(), kGrain, [d, value](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            d[i] = value;
        }
    });
    return *this;
}

template Tensor<float> & Tensor<float>::fill_(float value);

template <typename T>
Tensor<T> & Tensor<T>::masked_fill_(const Tensor<unsigned char> & mask, const T & value) {
    // An empty tensor returns before the mask's shape is looked at, so any mask is accepted for
    // it.
    if (empty()) {
        return *this;
    }
    (void) tensor_broadcast_shape(shape(), mask.shape());
    const std::vector<int64_t> ts = tensor_detail::contiguous_strides(shape());
    const std::vector<int64_t> ms = tensor_detail::contiguous_strides(mask.shape());
    T *                        d  = data();
    const unsigned char *      m  = mask.data();
    // A mask of [1, 3] on a tensor of [4, 3] uses byte 2 for elements 8 to 11. The lambda holds
    // its own copy of value, which matters when the reference points at an element of this tensor
    // that the loop overwrites.
    tensor_for_each_broadcast_offset(shape(), shape(), ts, mask.shape(), ms, [d, m, value](int64_t, int64_t at, int64_t mo) {
        if (m[mo] != 0) {
            d[at] = value;
        }
    });
    return *this;
}

template Tensor<float> & Tensor<float>::masked_fill_(const Tensor<unsigned char> & mask, const float & value);

// The result has the mask type masked_fill_ takes and the same shape, so it can be passed there
// for this tensor directly.
Tensor<unsigned char> operator<(const Tensor<float> & tensor, float value) {
    Tensor<unsigned char> out(tensor.shape());
    const float *         in = tensor.data();
    unsigned char *       o  = out.data();
    parallel_for(0, tensor.numel(), kGrain, [in, o, value](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            o[i] = in[i] < value ? 1 : 0;
        }
    });
    return out;
}

namespace ops {

template <>
Tensor<float> exp<float>(const Tensor<float> & x) {
    Tensor<float> y(x.shape());
    const float * in = x.data();
    float * out = y.data();
    // The leading :: reaches the C library function; an unqualified exp would find this
    // namespace's template first.
    tensor_for_each(x.numel(), [in, out](int64_t i) { out[i] = (float) ::exp((double) in[i]); }, kGrainExp);
    return y;
}

template <>
Tensor<float> clamp<float>(const Tensor<float> & x, const float & min_value, const float & max_value) {
    // A NaN bound passes this test and then limits nothing on its side, since every comparison
    // with it below is false.
    if (min_value > max_value) {
        tensor_throw_invalid_argument("Tensor clamp requires min_value <= max_value");
    }
    Tensor<float> y(x.shape());
    const float * in = x.data();
    float * out = y.data();
    const float lo = min_value;
    const float hi = max_value;
    tensor_for_each(x.numel(), [in, out, lo, hi](int64_t i) {
        const float v = in[i];
        out[i] = v < lo ? lo : (v > hi ? hi : v);
    }, kGrain);
    return y;
}

} // namespace ops

} // namespace dv
