// GTCRN's layer builders for one STFT frame. Everything is plain graph
// nodes but the grouped GRU sequences, which on the CPU are one host node
// each (the intra-frame GRUs over all 33 bins in both directions would be
// thousands of nodes of a few multiplications); elsewhere they are unrolled
// step by step. Three rearrangements are written as one
// reshape and concatenation each instead of a slice and a concatenation per
// bin or channel, with the same values: the zero insertion of the
// transposed convolution (each bin followed by a zero bin), the subband
// features (for each channel its previous, own and next bin as three
// channels) and the channel shuffle of the grouped temporal block (the
// block's channels interleaved with the untouched half). Every one holds
// for a single frame and batch, which is all the frame graph builds.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "dade-ops-basic.h"
#include "dade-ops-model.h"
#include "framework/modules/activations.h"
#include "framework/modules/layout.h"
#include "framework/modules/primitives.h"
#include "models/gtcrn/gtcrn_graph.h"

namespace engine::audio::gtcrn {

using namespace engine::core;
using namespace engine::modules;

namespace {

TensorValue contiguous(ModuleBuildContext & ctx, const TensorValue & x) {
    return ensure_backend_addressable_layout(ctx, x);
}

// Element-wise a op b on a's shape; b is a's shape or broadcasts over it.
template <typename Op>
TensorValue binary(ModuleBuildContext & ctx, const TensorValue & a, const TensorValue & b, Op op) {
    const TensorValue ac = contiguous(ctx, a), bc = contiguous(ctx, b);
    return wrap_tensor(op(ctx.dade, ac.tensor, bc.tensor), a.shape, DADE_TYPE_F32);
}
TensorValue sub(ModuleBuildContext & ctx, const TensorValue & a, const TensorValue & b) { return binary(ctx, a, b, dade_sub); }
TensorValue div(ModuleBuildContext & ctx, const TensorValue & a, const TensorValue & b) { return binary(ctx, a, b, dade_div); }

TensorValue unary(ModuleBuildContext & ctx, const TensorValue & x, dade_tensor * (*op)(dade_context *, dade_tensor *)) {
    return wrap_tensor(op(ctx.dade, contiguous(ctx, x).tensor), x.shape, DADE_TYPE_F32);
}

TensorValue scale_bias(ModuleBuildContext & ctx, const TensorValue & x, float s, float b) {
    return wrap_tensor(dade_scale_bias(ctx.dade, contiguous(ctx, x).tensor, s, b), x.shape, DADE_TYPE_F32);
}

// A frequency bin of zeros shaped like one bin of x.
TensorValue zero_bin(ModuleBuildContext & ctx, const TensorValue & x) {
    const TensorValue bin = contiguous(ctx, slice(ctx, x, 3, 0, 1));
    return wrap_tensor(dade_scale(ctx.dade, bin.tensor, 0.0f), bin.shape, DADE_TYPE_F32);
}

// Pieces [1, C, T, F] of one channel count interleaved channel by channel:
// output channel k·n + j is channel k of piece j.
TensorValue interleave_channels(ModuleBuildContext & ctx, const std::vector<TensorValue> & pieces) {
    const TensorShape s = pieces.front().shape;
    const int64_t C = s.dims[1], T = s.dims[2], F = s.dims[3];
    if (s.dims[0] != 1) throw std::runtime_error("GTCRN channel interleave needs a batch of 1");
    dade_tensor * acc = nullptr;
    for (const TensorValue & p : pieces) {
        if (p.shape.dims != s.dims) throw std::runtime_error("GTCRN channel interleave shape mismatch");
        dade_tensor * r = dade_reshape_4d(ctx.dade, contiguous(ctx, p).tensor, F, T, 1, C);
        acc = acc == nullptr ? r : dade_concat(ctx.dade, acc, r, 2);
    }
    const int64_t n = int64_t(pieces.size());
    return wrap_tensor(dade_reshape_4d(ctx.dade, acc, F, T, n * C, 1), TensorShape::from_dims({1, n * C, T, F}),
                       DADE_TYPE_F32);
}

Conv2dConfig conv_config(const Conv2dLayer & l, int64_t in, int64_t out) {
    return Conv2dConfig{in,         out,        l.kernel_h,   l.kernel_w,   l.stride_h, l.stride_w,
                        l.pad_h,    l.pad_w,    l.dilation_h, l.dilation_w, true};
}



}  // namespace

TensorValue add(ModuleBuildContext & ctx, const TensorValue & a, const TensorValue & b) { return binary(ctx, a, b, dade_add); }
TensorValue mul(ModuleBuildContext & ctx, const TensorValue & a, const TensorValue & b) { return binary(ctx, a, b, dade_mul); }

TensorValue transpose(ModuleBuildContext & ctx, const TensorValue & x, std::array<int32_t, 4> axes, size_t rank) {
    return TransposeModule(TransposeConfig{axes, rank}).build(ctx, x);
}

TensorValue slice(ModuleBuildContext & ctx, const TensorValue & x, int32_t axis, int64_t start, int64_t length) {
    return SliceModule(SliceConfig{axis, start, length}).build(ctx, x);
}

TensorValue concat(ModuleBuildContext & ctx, const TensorValue & a, const TensorValue & b, int32_t axis) {
    return ConcatModule(ConcatConfig{axis, false}).build(ctx, a, b);
}

TensorValue reshape(ModuleBuildContext & ctx, const TensorValue & x, std::initializer_list<int64_t> dims) {
    return reshape_tensor(ctx, contiguous(ctx, x), TensorShape::from_dims(dims));
}

TensorValue linear(ModuleBuildContext & ctx, const TensorValue & x, const LinearWeights & w) {
    const int64_t out = w.weight.shape.dims[0], in = w.weight.shape.dims[1];
    return LinearModule(LinearConfig{in, out, w.bias.has_value()}).build(ctx, x, w);
}

TensorValue pad_freq(ModuleBuildContext & ctx, const TensorValue & x, int64_t count) {
    const TensorValue z = zero_bin(ctx, x);
    TensorValue r = x;
    for (int64_t i = 0; i < count; ++i) r = concat(ctx, z, r, 3);
    return concat(ctx, r, z, 3);
}

TensorValue prelu(ModuleBuildContext & ctx, const TensorValue & x, const TensorValue & slope) {
    const TensorValue r = unary(ctx, x, dade_relu);
    const TensorValue s = wrap_tensor(dade_reshape_4d(ctx.dade, slope.tensor, 1, 1, 1, 1),
                                      TensorShape::from_dims({1, 1, 1, 1}), DADE_TYPE_F32);
    return add(ctx, r, mul(ctx, sub(ctx, x, r), s));
}

TensorValue conv2d_grouped(ModuleBuildContext & ctx, const TensorValue & x, const Conv2dLayer & l) {
    const int64_t in = l.in_channels, out = l.out_channels, G = l.groups;
    if (G == 1) return Conv2dModule(conv_config(l, in, out)).build(ctx, x, l.weights);
    if (G == in && G == out) {
        return DepthwiseConv2dModule(DepthwiseConv2dConfig{in, l.kernel_h, l.kernel_w, l.stride_h, l.stride_w, l.pad_h,
                                                           l.pad_w, l.dilation_h, l.dilation_w, true})
            .build(ctx, x, l.weights);
    }
    if (G < 1 || in % G != 0 || out % G != 0) throw std::runtime_error("GTCRN grouped conv shape mismatch");
    const int64_t ig = in / G, og = out / G;
    TensorValue y;
    for (int64_t g = 0; g < G; ++g) {
        const Conv2dWeights wg{slice(ctx, l.weights.weight, 0, g * og, og), slice(ctx, *l.weights.bias, 0, g * og, og)};
        const TensorValue part = Conv2dModule(conv_config(l, ig, og)).build(ctx, slice(ctx, x, 1, g * ig, ig), wg);
        y = g == 0 ? part : concat(ctx, y, part, 1);
    }
    return y;
}

TensorValue conv_transpose2d_freq_stride2(ModuleBuildContext & ctx, const TensorValue & x, const Conv2dLayer & l) {
    // Each bin followed by a zero bin: the frame's bins as the second axis
    // of [C, F, 2], the zeros in the innermost position.
    const int64_t C = x.shape.dims[1], T = x.shape.dims[2], F = x.shape.dims[3];
    if (x.shape.dims[0] != 1 || T != 1) throw std::runtime_error("GTCRN transposed conv needs one frame");
    dade_tensor * bins = dade_reshape_4d(ctx.dade, contiguous(ctx, x).tensor, 1, F, C, 1);
    dade_tensor * u = dade_concat(ctx.dade, bins, dade_scale(ctx.dade, bins, 0.0f), 0);
    const TensorValue spread = wrap_tensor(dade_reshape_4d(ctx.dade, u, 2 * F, 1, C, 1),
                                           TensorShape::from_dims({1, C, 1, 2 * F}), DADE_TYPE_F32);
    Conv2dLayer direct = l;
    direct.stride_w = 1;
    direct.pad_w = 0;
    return conv2d_grouped(ctx, pad_freq(ctx, spread, 2), direct);
}

TensorValue sfe_freq(ModuleBuildContext & ctx, const TensorValue & x) {
    const int64_t F = x.shape.dims[3];
    const TensorValue z = zero_bin(ctx, x);
    const TensorValue previous = slice(ctx, concat(ctx, z, x, 3), 3, 0, F);
    const TensorValue next = slice(ctx, concat(ctx, x, z, 3), 3, 1, F);
    return interleave_channels(ctx, {previous, x, next});
}

TensorValue batch_norm(ModuleBuildContext & ctx, const TensorValue & x, int64_t channels, const BatchNorm2dEvalWeights & w) {
    return BatchNorm2dEvalModule(BatchNorm2dEvalConfig{channels}).build(ctx, x, w);
}

TensorValue conv_block(ModuleBuildContext & ctx, const TensorValue & x, const ConvBlockWeights & w) {
    const TensorValue y = batch_norm(ctx, conv2d_grouped(ctx, x, w.conv), w.bn_channels, w.bn);
    return w.is_last ? unary(ctx, y, dade_tanh) : prelu(ctx, y, w.act);
}

TensorValue gru_step(ModuleBuildContext & ctx, const TensorValue & x, const TensorValue & h, const TensorValue & ones,
                     const GruWeights & w) {
    const int64_t H = w.hidden_size;
    const TensorValue gi = linear(ctx, x, w.ih);
    const TensorValue gh = linear(ctx, h, w.hh);
    const auto gate = [&](const TensorValue & g, int64_t k) { return slice(ctx, g, 1, k * H, H); };
    const TensorValue r = unary(ctx, add(ctx, gate(gi, 0), gate(gh, 0)), dade_sigmoid);
    const TensorValue z = unary(ctx, add(ctx, gate(gi, 1), gate(gh, 1)), dade_sigmoid);
    const TensorValue n = unary(ctx, add(ctx, gate(gi, 2), mul(ctx, r, gate(gh, 2))), dade_tanh);
    return add(ctx, mul(ctx, sub(ctx, ones, z), n), mul(ctx, z, h));
}

namespace {

// One GRU step of a row in plain loops: weights [3H, I] and [3H, H] row by
// row, gates in PyTorch's order (reset, update, new).
void gru_row_step(const float * x, float * h, const float * wi, const float * bi, const float * wh, const float * bh,
                  int64_t I, int64_t H) {
    float gi[3 * 64], gh[3 * 64];
    for (int64_t o = 0; o < 3 * H; ++o) {
        float a = bi[o], b = bh[o];
        for (int64_t k = 0; k < I; ++k) a += wi[o * I + k] * x[k];
        for (int64_t k = 0; k < H; ++k) b += wh[o * H + k] * h[k];
        gi[o] = a;
        gh[o] = b;
    }
    for (int64_t j = 0; j < H; ++j) {
        const float r = 1.0f / (1.0f + std::exp(-(gi[j] + gh[j])));
        const float z = 1.0f / (1.0f + std::exp(-(gi[H + j] + gh[H + j])));
        // tanh through one exponential (the library's tanhf takes the longer
        // expm1 road): within a few units of 1e-7, the saturation exact
        const float e = std::exp(2.0f * (gi[2 * H + j] + r * gh[2 * H + j]));
        const float n = 1.0f - 2.0f / (e + 1.0f);
        h[j] = (1.0f - z) * n + z * h[j];
    }
}

const float * f32_data(const dade_tensor * t) { return static_cast<const float *>(t->data); }

// The whole grouped sequence as one node: src x [N, L, C], h0 [N, H1 + H2]
// and for each GRU its input and hidden weights and its two biases joined; rows shared out among the threads.
// A frame's intra-frame GRUs are 33 steps of a dozen tiny products each,
// where the unrolled graph spent its time on the nodes' bookkeeping.
void grouped_gru_node(dade_tensor * dst, int ith, int nth, void * userdata) {
    const bool reverse = userdata != nullptr;
    const dade_tensor * x = dst->src[0];
    const int64_t C = x->ne[0], L = x->ne[1], N = x->ne[2];
    const int64_t I1 = dst->src[2]->ne[0], H1 = dst->src[2]->ne[1] / 3;
    const int64_t I2 = dst->src[5]->ne[0], H2 = dst->src[5]->ne[1] / 3;
    const int64_t H = H1 + H2;
    const int64_t per = (N + nth - 1) / nth, r0 = std::min(N, per * ith), r1 = std::min(N, r0 + per);
    for (int64_t r = r0; r < r1; ++r) {
        float h[128];
        std::copy_n(f32_data(dst->src[1]) + r * H, H, h);
        for (int64_t n = 0; n < L; ++n) {
            const int64_t t = reverse ? L - 1 - n : n;
            const float * xt = f32_data(x) + (r * L + t) * C;
            gru_row_step(xt, h, f32_data(dst->src[2]), f32_data(dst->src[4]), f32_data(dst->src[3]),
                         f32_data(dst->src[4]) + 3 * H1, I1, H1);
            gru_row_step(xt + I1, h + H1, f32_data(dst->src[5]), f32_data(dst->src[7]), f32_data(dst->src[6]),
                         f32_data(dst->src[7]) + 3 * H2, I2, H2);
            std::copy_n(h, H, static_cast<float *>(dst->data) + (r * L + t) * H);
        }
    }
}

bool host_f32(const TensorValue & t) { return t.tensor->type == DADE_TYPE_F32 && dade_is_contiguous(t.tensor); }

// Whether the grouped sequence can run as one host node: a CPU graph, f32
// weights with biases, widths within the node's stack rows.
bool fits_gru_node(const ModuleBuildContext & ctx, const TensorValue & x, const GroupedGruWeights & w) {
    if (ctx.backend_type != BackendType::cpu || x.shape.rank != 3) return false;
    for (const GruWeights * g : {&w.rnn1, &w.rnn2}) {
        if (!g->ih.bias || !g->hh.bias || g->hidden_size > 64 || !host_f32(g->ih.weight) || !host_f32(g->hh.weight) ||
            !host_f32(*g->ih.bias) || !host_f32(*g->hh.bias) || g->ih.weight.tensor->ne[1] != 3 * g->hidden_size ||
            g->hh.weight.tensor->ne[0] != g->hidden_size) {
            return false;
        }
    }
    return w.rnn1.ih.weight.tensor->ne[0] + w.rnn2.ih.weight.tensor->ne[0] <= x.shape.dims[2];
}

}  // namespace

TensorValue grouped_gru_sequence(ModuleBuildContext & ctx, const TensorValue & x, const TensorValue & h0,
                                 const TensorValue & ones, const GroupedGruWeights & w, bool reverse) {
    const int64_t N = x.shape.dims[0], L = x.shape.dims[1], C = x.shape.dims[2];
    if (fits_gru_node(ctx, x, w)) {
        static const bool kReverse = true;
        // a node takes fewer operands than ten: each GRU's two biases go as one
        const auto biases = [&](const GruWeights & g) { return dade_concat(ctx.dade, g.ih.bias->tensor, g.hh.bias->tensor, 0); };
        dade_tensor * args[8] = {contiguous(ctx, x).tensor, contiguous(ctx, h0).tensor,
                                 w.rnn1.ih.weight.tensor,   w.rnn1.hh.weight.tensor,
                                 biases(w.rnn1),            w.rnn2.ih.weight.tensor,
                                 w.rnn2.hh.weight.tensor,   biases(w.rnn2)};
        const int64_t H = w.rnn1.hidden_size + w.rnn2.hidden_size;
        return wrap_tensor(dade_custom_4d(ctx.dade, DADE_TYPE_F32, H, L, N, 1, args, 8, grouped_gru_node,
                                          DADE_N_TASKS_MAX, reverse ? const_cast<bool *>(&kReverse) : nullptr),
                           TensorShape::from_dims({N, L, H}), DADE_TYPE_F32);
    }
    const int64_t I1 = w.rnn1.input_size, I2 = w.rnn2.input_size;
    const int64_t H1 = w.rnn1.hidden_size, H2 = w.rnn2.hidden_size;
    TensorValue h = h0;
    std::vector<TensorValue> out(static_cast<size_t>(L));
    for (int64_t n = 0; n < L; ++n) {
        const int64_t t = reverse ? L - 1 - n : n;
        const TensorValue xt = reshape(ctx, slice(ctx, x, 1, t, 1), {N, C});
        const TensorValue a = gru_step(ctx, slice(ctx, xt, 1, 0, I1), slice(ctx, h, 1, 0, H1), ones, w.rnn1);
        const TensorValue b = gru_step(ctx, slice(ctx, xt, 1, I1, I2), slice(ctx, h, 1, H1, H2), ones, w.rnn2);
        h = concat(ctx, a, b, 1);
        out[size_t(t)] = h;
    }
    TensorValue y = reshape(ctx, out[0], {N, 1, H1 + H2});
    for (int64_t t = 1; t < L; ++t) y = concat(ctx, y, reshape(ctx, out[size_t(t)], {N, 1, H1 + H2}), 1);
    return y;
}

TensorValue layer_norm_width_hidden(ModuleBuildContext & ctx, const TensorValue & x, const NormWeights & w) {
    if (!w.weight || !w.bias) throw std::runtime_error("GTCRN layer norm requires weight and bias");
    const auto mean_all = [&](const TensorValue & v) {
        return ReduceMeanModule(ReduceConfig{2}).build(ctx, ReduceMeanModule(ReduceConfig{3}).build(ctx, v));
    };
    const TensorValue c = sub(ctx, x, mean_all(x));
    const TensorValue var = mean_all(unary(ctx, c, dade_sqr));
    const TensorValue std_dev = unary(ctx, scale_bias(ctx, var, 1.0f, 1e-8f), dade_sqrt);
    const int64_t A = x.shape.dims[2], B = x.shape.dims[3];
    const TensorValue W = reshape(ctx, *w.weight, {1, 1, A, B});
    const TensorValue Bv = reshape(ctx, *w.bias, {1, 1, A, B});
    return add(ctx, mul(ctx, c, div(ctx, W, std_dev)), Bv);
}

GTBlockOutput gt_block(ModuleBuildContext & ctx, const TensorValue & x, const TensorValue & cache,
                       const TensorValue & tra_state, const TensorValue & ones16, const GTConvBlockWeights & w,
                       bool transposed) {
    const TensorValue x1 = slice(ctx, x, 1, 0, 8);
    const TensorValue x2 = slice(ctx, x, 1, 8, 8);
    TensorValue h = prelu(ctx, batch_norm(ctx, conv2d_grouped(ctx, sfe_freq(ctx, x1), w.point_conv1),
                                          w.point_bn1_channels, w.point_bn1),
                          w.point_act);
    const int64_t P = cache.shape.dims[2];
    const TensorValue hp = concat(ctx, cache, h, 2);
    TensorValue d;
    if (transposed) {
        Conv2dLayer layer = w.depth_conv;
        layer.pad_w = 0;
        d = conv2d_grouped(ctx, pad_freq(ctx, hp, 1), layer);
    } else {
        d = conv2d_grouped(ctx, hp, w.depth_conv);
    }
    const TensorValue new_cache = P == 1 ? h : concat(ctx, slice(ctx, cache, 2, 1, P - 1), h, 2);
    h = prelu(ctx, batch_norm(ctx, d, w.depth_bn_channels, w.depth_bn), w.depth_act);
    h = batch_norm(ctx, conv2d_grouped(ctx, h, w.point_conv2), w.point_bn2_channels, w.point_bn2);

    // Temporal recurrent attention over the channels' mean energies.
    TensorValue e = ReduceMeanModule(ReduceConfig{3}).build(ctx, unary(ctx, h, dade_sqr));
    e = reshape(ctx, transpose(ctx, e, {0, 2, 1, 3}), {1, 8});
    const TensorValue s = gru_step(ctx, e, tra_state, ones16, w.att_gru);
    const TensorValue a = unary(ctx, linear(ctx, s, w.att_fc), dade_sigmoid);
    h = mul(ctx, h, reshape(ctx, a, {1, 8, 1, 1}));
    return {interleave_channels(ctx, {h, x2}), new_cache, s};
}

DPGRNNOutput dpgrnn(ModuleBuildContext & ctx, const TensorValue & x, const TensorValue & inter_state,
                    const TensorValue & intra_h0, const TensorValue & ones4, const TensorValue & ones33x8,
                    const DPGRNNWeights & w) {
    const TensorValue xp = transpose(ctx, transpose(ctx, x, {0, 2, 1, 3}), {0, 1, 3, 2});  // [1, 1, 33, 16]
    const int64_t F = xp.shape.dims[2], C = xp.shape.dims[3];
    const TensorValue s = reshape(ctx, xp, {1, F, C});
    const TensorValue fwd = grouped_gru_sequence(ctx, s, intra_h0, ones4, w.intra_rnn, false);
    const TensorValue bwd = grouped_gru_sequence(ctx, s, intra_h0, ones4, w.intra_rnn_reverse, true);
    const TensorValue r1 = concat(ctx, slice(ctx, fwd, 2, 0, 4), slice(ctx, bwd, 2, 0, 4), 2);
    const TensorValue r2 = concat(ctx, slice(ctx, fwd, 2, 4, 4), slice(ctx, bwd, 2, 4, 4), 2);
    const TensorValue r = layer_norm_width_hidden(ctx, reshape(ctx, linear(ctx, concat(ctx, r1, r2, 2), w.intra_fc),
                                                               {1, 1, F, C}),
                                                  w.intra_ln);
    const TensorValue intra_out = add(ctx, xp, r);

    const TensorValue t = reshape(ctx, transpose(ctx, intra_out, {0, 2, 1, 3}), {F, 1, C});
    const TensorValue g = grouped_gru_sequence(ctx, t, inter_state, ones33x8, w.inter_rnn, false);
    const TensorValue next_state = reshape(ctx, slice(ctx, g, 1, 0, 1), {F, C});
    TensorValue v = transpose(ctx, reshape(ctx, linear(ctx, g, w.inter_fc), {1, F, 1, C}), {0, 2, 1, 3});
    v = layer_norm_width_hidden(ctx, v, w.inter_ln);
    const TensorValue out = add(ctx, intra_out, v);
    return {transpose(ctx, transpose(ctx, out, {0, 1, 3, 2}), {0, 2, 1, 3}), next_state};
}

}  // namespace engine::audio::gtcrn
