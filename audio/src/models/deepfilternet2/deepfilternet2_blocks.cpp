// DeepFilterNet2's graph builders. They find weights by the trained
// network's names (prefix, layer index, parameter) and express grouped
// convolutions and linears as one product per group over slices, the GRU
// as one pair of products per layer and frame, and the depthwise transposed
// convolution as one broadcast product per tap whose shifted columns are
// summed and interleaved: output column u sums x[s] · w[u + 1 − 2s] over
// the input columns s in increasing order, which for each parity of u is a
// sum of whole-tensor shifts. A folded batch norm broadcasts its [C] scale
// and bias over frames and bins. The GRU's step, repeated per layer and frame,
// is written with the tensor library's operators on views, so the graph of
// the longest whole input keeps to about 31,000 nodes. Every error names
// the caller's prefix.
#include "models/deepfilternet2/deepfilternet2_graph.h"

#include <numeric>
#include <stdexcept>

#include "dade-ops-basic.h"
#include "dade-ops-model.h"
#include "framework/modules/activations.h"
#include "framework/modules/conv2d.h"
#include "framework/modules/layout.h"
#include "framework/modules/linear.h"
#include "framework/modules/primitives.h"

namespace engine::audio {

using namespace engine::core;
using namespace engine::modules;

namespace {

constexpr int64_t kHidden = 256;
constexpr int64_t kGates = 768;

TensorValue slice(ModuleBuildContext & ctx, const TensorValue & x, int32_t axis, int64_t start, int64_t length) {
    return SliceModule(SliceConfig{axis, start, length}).build(ctx, x);
}

TensorValue concat(ModuleBuildContext & ctx, const TensorValue & a, const TensorValue & b, int32_t axis) {
    return ConcatModule(ConcatConfig{axis, false}).build(ctx, a, b);
}

// Pieces joined in order: the first, then each next one appended.
TensorValue concat_all(ModuleBuildContext & ctx, const std::vector<TensorValue> & pieces, int32_t axis) {
    TensorValue out = pieces.front();
    for (size_t i = 1; i < pieces.size(); ++i) out = concat(ctx, out, pieces[i], axis);
    return out;
}

TensorValue reshaped(ModuleBuildContext & ctx, const TensorValue & x, std::initializer_list<int64_t> dims) {
    return reshape_tensor(ctx, ensure_backend_addressable_layout(ctx, x), TensorShape::from_dims(dims));
}

TensorValue add(ModuleBuildContext & ctx, const TensorValue & a, const TensorValue & b) {
    return AddModule().build(ctx, a, b);
}

TensorValue sigmoid(ModuleBuildContext & ctx, const TensorValue & x) { return SigmoidModule().build(ctx, x); }

TensorValue relu(ModuleBuildContext & ctx, const TensorValue & x) { return ReluModule().build(ctx, x); }

TensorValue scale_bias(ModuleBuildContext & ctx, const TensorValue & x, float s, float b) {
    const TensorValue c = ensure_backend_addressable_layout(ctx, x);
    return wrap_tensor(dade_scale_bias(ctx.dade, c.tensor, s, b), x.shape, DADE_TYPE_F32);
}

NamedWeight as_weight(const TensorValue & t) {
    return NamedWeight{std::vector<int64_t>(t.shape.dims.begin(), t.shape.dims.begin() + std::ptrdiff_t(t.shape.rank)),
                       {}, t};
}

// x [1, C, T, F] with zero columns added on the frequency axis.
TensorValue pad_columns(ModuleBuildContext & ctx, const TensorValue & x, int64_t before, int64_t after) {
    if (before == 0 && after == 0) return x;
    const TensorValue c = ensure_backend_addressable_layout(ctx, x);
    TensorShape shape = x.shape;
    shape.dims[3] += before + after;
    return wrap_tensor(dade_pad_ext(ctx.dade, c.tensor, int(before), int(after), 0, 0, 0, 0, 0, 0), shape,
                       DADE_TYPE_F32);
}

void require_linear_shapes(const NamedWeight & weight, const NamedWeight * bias, int64_t out_features,
                           int64_t in_features, const std::string & name) {
    if (weight.shape.size() != 2 || weight.shape[0] != out_features || weight.shape[1] != in_features) {
        dfn_fail("DeepFilterNet2 graph linear shape mismatch: " + name);
    }
    if (bias != nullptr && bias->shape != std::vector<int64_t>{out_features}) {
        dfn_fail("DeepFilterNet2 graph linear bias shape mismatch: " + name);
    }
}

}  // namespace

TensorValue graph_conv2d_norm_act(ModuleBuildContext & ctx, const TensorValue & x, const DeepFilterNet2Weights & w,
                                  const std::string & prefix, int64_t out_channels, int64_t kt, int64_t kf,
                                  int64_t stride, bool sigmoid_out) {
    const int64_t channels = x.shape.dims[1];
    const int64_t groups = std::gcd(channels < 0 ? -channels : channels, out_channels < 0 ? -out_channels : out_channels);
    TensorValue y = x;
    int64_t i = 0;
    if (kt >= 2) {
        // Causal in time: kt − 1 zero frames before the first, none after.
        const TensorValue c = ensure_backend_addressable_layout(ctx, x);
        TensorShape shape = x.shape;
        shape.dims[2] += kt - 1;
        y = wrap_tensor(dade_pad_ext(ctx.dade, c.tensor, 0, 0, int(kt - 1), 0, 0, 0, 0, 0), shape, DADE_TYPE_F32);
        i = 1;
    }
    const std::string conv = prefix + "." + std::to_string(i);
    y = graph_conv2d_direct(ctx, y, weight(w, conv + ".weight"), stride, kf / 2, groups, conv);
    int64_t norm = i + 1;
    if (groups >= 2 && std::max(kt, kf) >= 2) {
        const std::string point = prefix + "." + std::to_string(i + 1);
        y = graph_conv2d_direct(ctx, y, weight(w, point + ".weight"), 1, 0, 1, point);
        norm = i + 2;
    }
    const std::string bn = prefix + "." + std::to_string(norm);
    const NamedWeight & scale = weight(w, bn + ".__bn_scale");
    return graph_batch_norm_act(ctx, y, scale, weight(w, bn + ".__bn_bias"), !sigmoid_out, sigmoid_out, bn);
}

TensorValue graph_conv2d_direct(ModuleBuildContext & ctx, const TensorValue & x, const NamedWeight & weight,
                                int64_t stride, int64_t padding, int64_t groups, const std::string & name) {
    if (weight.shape.size() != 4) dfn_fail("DeepFilterNet2 graph conv weight rank mismatch: " + name);
    const int64_t O = weight.shape[0], Ig = weight.shape[1], Kt = weight.shape[2], Kf = weight.shape[3];
    const int64_t C = x.shape.dims[1];
    if (groups < 1 || C != groups * Ig || O % groups != 0) dfn_fail("DeepFilterNet2 graph conv group shape mismatch: " + name);
    const auto conv = [&](const TensorValue & input, const TensorValue & kernel, int64_t in, int64_t out) {
        return Conv2dModule(Conv2dConfig{in, out, Kt, Kf, 1, int32_t(stride), 0, int32_t(padding), 1, 1, false})
            .build(ctx, input, Conv2dWeights{kernel, std::nullopt});
    };
    if (groups == 1) return conv(x, weight.tensor, C, O);
    const int64_t Og = O / groups;
    std::vector<TensorValue> pieces;
    pieces.reserve(size_t(groups));
    for (int64_t g = 0; g < groups; ++g) {
        pieces.push_back(conv(slice(ctx, x, 1, g * Ig, Ig), slice(ctx, weight.tensor, 0, g * Og, Og), Ig, Og));
    }
    return concat_all(ctx, pieces, 1);
}

TensorValue graph_batch_norm_act(ModuleBuildContext & ctx, const TensorValue & x, const NamedWeight & scale,
                                 const NamedWeight & bias, bool relu_out, bool sigmoid_out, const std::string & name) {
    const int64_t C = x.shape.dims[1];
    if (scale.shape != std::vector<int64_t>{C} || bias.shape != std::vector<int64_t>{C}) {
        dfn_fail("DeepFilterNet2 graph batch norm fused shape mismatch: " + name);
    }
    const TensorValue xc = ensure_backend_addressable_layout(ctx, x);
    // [C] as the library's [1, 1, C, 1], broadcast over frames and bins by
    // the product and the sum themselves (no repeated copy of either).
    dade_tensor * s = dade_reshape_4d(ctx.dade, scale.tensor.tensor, 1, 1, C, 1);
    dade_tensor * b = dade_reshape_4d(ctx.dade, bias.tensor.tensor, 1, 1, C, 1);
    TensorValue y = wrap_tensor(dade_add(ctx.dade, dade_mul(ctx.dade, xc.tensor, s), b), x.shape, DADE_TYPE_F32);
    if (relu_out) y = relu(ctx, y);
    if (sigmoid_out) y = sigmoid(ctx, y);
    return y;
}

TensorValue graph_grouped_linear(ModuleBuildContext & ctx, const TensorValue & x, const DeepFilterNet2Weights & w,
                                 const std::string & weight_name, bool relu_out) {
    const NamedWeight & stored = weight(w, weight_name);
    if (stored.shape.size() != 3) dfn_fail("DeepFilterNet2 graph grouped linear weight rank mismatch: " + weight_name);
    const NamedWeight & wt = weight(w, weight_name + ".__linear");
    const int64_t G = stored.shape[0], I = stored.shape[1], O = stored.shape[2];
    if (x.shape.rank != 3 || x.shape.dims[2] != G * I) {
        dfn_fail("DeepFilterNet2 graph grouped linear input shape mismatch: " + weight_name);
    }
    std::vector<TensorValue> pieces;
    pieces.reserve(size_t(G));
    for (int64_t g = 0; g < G; ++g) {
        const TensorValue wg = reshaped(ctx, slice(ctx, wt.tensor, 0, g, 1), {O, I});
        pieces.push_back(graph_linear(ctx, slice(ctx, x, 2, g * I, I), as_weight(wg), nullptr, O, weight_name));
    }
    TensorValue y = concat_all(ctx, pieces, 2);
    return relu_out ? relu(ctx, y) : y;
}

TensorValue graph_linear(ModuleBuildContext & ctx, const TensorValue & x, const NamedWeight & weight,
                         const NamedWeight * bias, int64_t out_features, const std::string & name) {
    require_linear_shapes(weight, bias, out_features, x.shape.last_dim(), name);
    LinearWeights lw{weight.tensor, std::nullopt};
    if (bias != nullptr) lw.bias = bias->tensor;
    return LinearModule(LinearConfig{x.shape.last_dim(), out_features, bias != nullptr}).build(ctx, x, lw);
}

TensorValue graph_linear_sigmoid(ModuleBuildContext & ctx, const TensorValue & x, const DeepFilterNet2Weights & w,
                                 const std::string & prefix, float scale, float offset) {
    const NamedWeight & lw = weight(w, prefix + ".0.weight");
    const TensorValue y = graph_linear(ctx, x, lw, &weight(w, prefix + ".0.bias"), 1, prefix);
    return scale_bias(ctx, sigmoid(ctx, y), scale, offset);
}

TensorValue graph_squeezed_gru(ModuleBuildContext & ctx, const TensorValue & x, const DeepFilterNet2Weights & w,
                               const std::string & prefix, int layers, bool skip, const std::string & output_weight) {
    const TensorValue p = graph_grouped_linear(ctx, x, w, prefix + ".linear_in.0.weight", true);
    TensorValue s = p;
    dade_context * d = ctx.dade;
    for (int l = 0; l < layers; ++l) {
        const std::string layer = "_l" + std::to_string(l);
        const NamedWeight & w_ih = weight(w, prefix + ".gru.weight_ih" + layer);
        const NamedWeight & w_hh = weight(w, prefix + ".gru.weight_hh" + layer);
        const NamedWeight & b_ih = weight(w, prefix + ".gru.bias_ih" + layer);
        const NamedWeight & b_hh = weight(w, prefix + ".gru.bias_hh" + layer);
        const int64_t T = s.shape.dims[1], width = s.shape.last_dim();
        // The two products' shapes, as every step would check them.
        const std::string ih = prefix + ".gru" + layer + ".ih", hh = prefix + ".gru" + layer + ".hh";
        require_linear_shapes(w_ih, &b_ih, kGates, width, ih);
        require_linear_shapes(w_hh, &b_hh, kGates, kHidden, hh);
        // Every layer starts from a zero state made in the graph.
        dade_tensor * h =
            scale_bias(ctx, reshaped(ctx, slice(ctx, b_ih.tensor, 0, 0, kHidden), {1, kHidden}), 0.0f, 0.0f).tensor;
        // One step is a dozen small nodes, and there is one step per layer
        // and frame: the step reads its frame, its gates and its state as
        // views, without the copies the modules make of views, so that the
        // graph of the longest whole input stays well inside its capacity.
        dade_tensor * rows = reshaped(ctx, s, {T, width}).tensor;
        const auto gate = [&](dade_tensor * g, int64_t k) {
            return dade_view_2d(d, g, kHidden, 1, g->nb[1], size_t(k * kHidden) * sizeof(float));
        };
        dade_tensor * out = nullptr;
        for (int64_t t = 0; t < T; ++t) {
            dade_tensor * xt = dade_view_2d(d, rows, width, 1, rows->nb[1], size_t(t) * rows->nb[1]);
            dade_tensor * gi = dade_add(d, dade_mul_mat(d, w_ih.tensor.tensor, xt), b_ih.tensor.tensor);
            dade_tensor * gh = dade_add(d, dade_mul_mat(d, w_hh.tensor.tensor, h), b_hh.tensor.tensor);
            dade_tensor * r = dade_sigmoid(d, dade_add(d, gate(gi, 0), gate(gh, 0)));
            dade_tensor * z = dade_sigmoid(d, dade_add(d, gate(gi, 1), gate(gh, 1)));
            dade_tensor * n = dade_tanh(d, dade_add(d, gate(gi, 2), dade_mul(d, r, gate(gh, 2))));
            h = dade_add(d, dade_mul(d, dade_scale_bias(d, z, -1.0f, 1.0f), n), dade_mul(d, z, h));
            out = out == nullptr ? h : dade_concat(d, out, h, 1);
        }
        s = reshape_tensor(ctx, wrap_tensor(out, TensorShape::from_dims({T, kHidden}), DADE_TYPE_F32),
                           TensorShape::from_dims({1, T, kHidden}));
    }
    if (skip) s = add(ctx, s, p);
    if (!output_weight.empty()) s = graph_grouped_linear(ctx, s, w, output_weight, true);
    return s;
}

TensorValue graph_transpose(ModuleBuildContext & ctx, const TensorValue & x, const std::array<int, 4> & axes) {
    if (x.shape.rank != 4) dfn_fail("DeepFilterNet2 transpose rank mismatch");
    bool seen[4] = {false, false, false, false};
    for (const int a : axes) {
        if (a < 0 || a > 3 || seen[a]) dfn_fail("DeepFilterNet2 transpose axes must be a permutation");
        seen[a] = true;
    }
    const TensorValue c = ensure_backend_addressable_layout(ctx, x);
    // Logical input axis axes[i] becomes logical output axis i; the
    // library's permute names, for each of its input axes, the output axis.
    int perm[4];
    TensorShape shape = x.shape;
    for (int i = 0; i < 4; ++i) {
        perm[logical_axis_to_dade_axis(4, axes[size_t(i)])] = logical_axis_to_dade_axis(4, i);
        shape.dims[size_t(i)] = x.shape.dims[size_t(axes[size_t(i)])];
    }
    return wrap_tensor(dade_permute(ctx.dade, c.tensor, perm[0], perm[1], perm[2], perm[3]), shape, x.type);
}

TensorValue graph_conv_transpose2d_norm_act(ModuleBuildContext & ctx, const TensorValue & x,
                                            const DeepFilterNet2Weights & w, const std::string & prefix) {
    const NamedWeight & w0 = weight(w, prefix + ".0.weight");
    const int64_t C = x.shape.dims[1], T = x.shape.dims[2], F = x.shape.dims[3];
    if (w0.shape.size() != 4 || w0.shape[0] != C || w0.shape[1] != 1 || w0.shape[2] != 1 || w0.shape[3] < 1) {
        dfn_fail("DeepFilterNet2 graph conv transpose depthwise shape mismatch: " + prefix + ".0");
    }
    const int64_t K = w0.shape[3];
    const int64_t width = K + 2 * F - 3;  // stride 2, padding 1, output padding 1
    if (width < 1) dfn_fail("DeepFilterNet2 graph conv transpose depthwise shape mismatch: " + prefix + ".0");
    const TensorValue xc = ensure_backend_addressable_layout(ctx, x);
    // Tap j of every channel times every input column.
    std::vector<TensorValue> taps;
    for (int64_t j = 0; j < K; ++j) {
        const TensorValue wj = reshaped(ctx, slice(ctx, w0.tensor, 3, j, 1), {1, C, 1, 1});
        taps.push_back(wrap_tensor(dade_mul(ctx.dade, xc.tensor, wj.tensor), x.shape, DADE_TYPE_F32));
    }
    // Columns u = 2m + parity: tap j (of the parity's kind) adds its input
    // column s = m + (parity + 1 − j) / 2; taps in decreasing j visit s in
    // increasing order.
    const int64_t columns[2] = {(width + 1) / 2, width / 2};
    TensorValue sums[2];
    for (int parity = 0; parity < 2; ++parity) {
        const int64_t M = columns[parity];
        if (M == 0) continue;
        TensorValue sum;
        for (int64_t j = K - 1; j >= 0; --j) {
            if ((j + parity) % 2 != 1) continue;
            const int64_t d = (parity + 1 - j) / 2;  // s = m + d
            const int64_t s0 = std::max<int64_t>(0, d), s1 = std::min<int64_t>(F, M + d);
            if (s1 <= s0) continue;
            TensorValue part = taps[size_t(j)];
            if (s0 != 0 || s1 != F) part = slice(ctx, part, 3, s0, s1 - s0);
            part = pad_columns(ctx, part, s0 - d, M - (s1 - d));
            sum = sum.valid() ? add(ctx, sum, part) : part;
        }
        if (!sum.valid()) {
            // A parity without any term: zero columns.
            sum = scale_bias(ctx, pad_columns(ctx, slice(ctx, xc, 3, 0, 1), 0, M - 1), 0.0f, 0.0f);
        }
        sums[parity] = sum;
    }
    // Interleave even and odd columns: [C, T, M, 2] read as [1, C, T, 2M].
    const int64_t M = columns[0];
    TensorValue even = reshaped(ctx, sums[0], {C, T, M, 1});
    TensorValue odd = sums[1].valid() ? sums[1] : TensorValue{};
    if (!odd.valid() || odd.shape.dims[3] < M) {
        odd = odd.valid() ? pad_columns(ctx, odd, 0, M - odd.shape.dims[3])
                          : scale_bias(ctx, sums[0], 0.0f, 0.0f);
    }
    TensorValue y = reshaped(ctx, concat(ctx, even, reshaped(ctx, odd, {C, T, M, 1}), 3), {1, C, T, 2 * M});
    if (2 * M != width) y = slice(ctx, y, 3, 0, width);
    const std::string point = prefix + ".1";
    y = graph_conv2d_direct(ctx, y, weight(w, point + ".weight"), 1, 0, 1, point);
    const std::string bn = prefix + ".2";
    const NamedWeight & scale = weight(w, bn + ".__bn_scale");
    return graph_batch_norm_act(ctx, y, scale, weight(w, bn + ".__bn_bias"), true, false, bn);
}

}  // namespace engine::audio
