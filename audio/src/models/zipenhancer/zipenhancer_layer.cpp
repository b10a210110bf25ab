// The Zipformer layer of ZipEnhancer and the small helpers every ZipEnhancer
// builder shares. A layer makes its four heads' attention weights once,
// with a relative-position term whose [S, S] constants are filled on the
// host after allocation (they depend only on S and the layer's positional
// projection), and reads them in the non-linear attention and both
// value-attention blocks. The Swoosh activations are the module library's
// (their shifted softplus the library's stable one, not log(exp(x − s) + 1)
// taken literally, which turns to +inf once x − s passes about 88.7); and
// the BiasNorm adds
// an epsilon under its square root: a channel vector equal to the bias
// would otherwise divide by zero.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "framework/modules/activations.h"
#include "framework/modules/layout.h"
#include "framework/modules/linear.h"
#include "framework/modules/primitives.h"
#include "framework/modules/streaming_conv.h"
#include "models/zipenhancer/zipenhancer_graph.h"
#include "models/zipenhancer/zipenhancer_position_rows.h"

namespace engine::audio::zipenhancer {

using namespace engine::modules;
using engine::core::validate_shape;
using engine::core::wrap_tensor;

namespace {

// Keeps the root in graph_bias_norm above zero: where a channel vector equals the bias the mean
// square is 0 and the divisor becomes sqrt(1e-8) = 1e-4, so the quotient stays finite. At a mean
// square near 1 the term is lost in float rounding.
constexpr float kBiasNormEps = 1e-8f;

TensorValue slice(ModuleBuildContext & ctx, const TensorValue & x, int axis, int64_t start, int64_t length) {
    return SliceModule({axis, start, length}).build(ctx, x);
}

// [S, B, C] ↔ [B, S, C], made contiguous for the products.
TensorValue swap01(ModuleBuildContext & ctx, const TensorValue & x) {
    // The permutation's fourth entry is not read at rank 3; it only fills the fixed-size array.
    // The copy matters because a permuted view's rows do not lie one after another.
    return graph_cont(ctx, graph_transpose(ctx, x, {1, 0, 2, 3}, 3));
}

struct AttentionWeights {
    std::vector<TensorValue> heads;  // [B, S, S] each
};

// Splits one 112-wide projection of the layer's input among four heads: channels 0..47 hold the
// queries (12 per head), 48..95 the keys (12 per head), 96..111 the positional queries (4 per
// head). Head 1, for example, takes 12..23, 60..71 and 100..103. A change to one width moves every
// offset after it.
AttentionWeights attention_weights(ModuleBuildContext & ctx, std::vector<GraphConstant> & constants,
                                   const TensorValue & x0, const Params & params, const std::string & L) {
    const TensorValue a = graph_linear(ctx, x0, params, L + ".self_attn_weights.in_proj", 112);
    const Param & W = require_param(params, L + ".self_attn_weights.linear_pos.weight");
    const int64_t S = x0.shape.dims[0];
    AttentionWeights out;
    for (int64_t h = 0; h < 4; ++h) {
        const TensorValue q = swap01(ctx, slice(ctx, a, 2, 12 * h, 12));
        // The keys become [B, 12, S] while the queries are [B, S, 12], so the product is [B, S, S]
        // with query position i along the rows and key position k along the columns, the same
        // layout as the constants.
        const TensorValue k = graph_cont(ctx, graph_transpose(ctx, slice(ctx, a, 2, 48 + 12 * h, 12), {1, 2, 0, 3}, 3));
        const TensorValue p = swap01(ctx, slice(ctx, a, 2, 96 + 4 * h, 4));
        const TensorValue scores = MatMulModule().build(ctx, q, k);
        dade_tensor * c[4];
        for (int64_t d = 0; d < 4; ++d) {
            // The tensor is only declared here and has no values until fill_graph_constants runs
            // on the allocated graph; computing earlier would read unset memory.
            c[d] = engine::core::make_tensor(ctx, DADE_TYPE_F32, TensorShape::from_dims({1, S, S})).tensor;
            // The entry keeps a pointer to the parameter, not a copy, so the Params map must
            // outlive the list until it is filled. Each layer appends 16 entries in a row, all of
            // the same length S.
            constants.push_back({c[d], S, h, d, &W});
        }
        const TensorValue biased = graph_position_scores(ctx, scores, c, p);
        // The positional term has to be in the scores before the softmax; added afterwards, the
        // weights would no longer be normalised.
        out.heads.push_back(SoftmaxModule().build(ctx, biased));
    }
    return out;
}

TensorValue graph_feed_forward(ModuleBuildContext & ctx, const TensorValue & x, const Params & params,
                               const std::string & N, int64_t hidden) {
    const TensorValue h = graph_linear(ctx, x, params, N + ".in_proj", hidden);
    return graph_linear(ctx, SwooshLModule().build(ctx, h), params, N + ".out_proj", 64);
}

// Mixes tanh(s) · v over the positions with the attention weights of head 0 alone, then multiplies
// by g. The 144 projected channels are three blocks of 48: s, v and g in that order.
TensorValue graph_nonlin_attention(ModuleBuildContext & ctx, const TensorValue & x, const AttentionWeights & w,
                                   const Params & params, const std::string & N) {
    const TensorValue n = graph_linear(ctx, x, params, N + ".in_proj", 144);
    // s, v and g are read in place: the element-wise operators take the
    // slices' rows where they lie, the same values as from copies
    dade_tensor * s = slice(ctx, n, 2, 0, 48).tensor;
    dade_tensor * v = slice(ctx, n, 2, 48, 48).tensor;
    dade_tensor * g = slice(ctx, n, 2, 96, 48).tensor;
    const TensorShape shape = TensorShape::from_dims({x.shape.dims[0], x.shape.dims[1], 48});
    const TensorValue t =
        swap01(ctx, wrap_tensor(dade_mul(ctx.dade, dade_tanh(ctx.dade, s), v), shape, DADE_TYPE_F32));
    // The product comes out as [B, S, 48]; swapping it back to [S, B, 48] lines it up with g,
    // which was never permuted, for the element-wise product.
    const TensorValue r = swap01(ctx, MatMulModule().build(ctx, w.heads[0], t));
    return graph_linear(ctx, wrap_tensor(dade_mul(ctx.dade, r.tensor, g), shape, DADE_TYPE_F32), params,
                        N + ".out_proj", 64);
}

// Each head mixes its own 8 of the 32 value channels with its own weights; head 2 reads channels
// 16..23. The weights come ready made from attention_weights, so no queries or keys are computed
// here.
TensorValue graph_self_attention(ModuleBuildContext & ctx, const TensorValue & x, const AttentionWeights & w,
                                 const Params & params, const std::string & N) {
    const TensorValue v = graph_linear(ctx, x, params, N + ".in_proj", 32);
    std::vector<TensorValue> heads;
    for (int64_t h = 0; h < 4; ++h) {
        const TensorValue vh = swap01(ctx, slice(ctx, v, 2, 8 * h, 8));
        heads.push_back(swap01(ctx, MatMulModule().build(ctx, w.heads[size_t(h)], vh)));
    }
    // Concatenating in head order along the channels rebuilds [S, B, 32] with each head's result
    // in the channels its values came from, the order out_proj's weight expects.
    return graph_linear(ctx, graph_concat_all(ctx, heads, 2), params, N + ".out_proj", 64);
}

// A gated convolution along the sequence: the first 64 projected channels are the signal, the last
// 64 pass through a sigmoid and scale it between 0 and 1, then each channel is filtered by its own
// 15-tap kernel.
TensorValue graph_conv_module(ModuleBuildContext & ctx, const TensorValue & x, const Params & params,
                              const std::string & N) {
    const TensorValue c = graph_linear(ctx, x, params, N + ".in_proj", 128);
    // both halves read in place, as in the non-linear attention
    dade_tensor * gate = dade_sigmoid(ctx.dade, slice(ctx, c, 2, 64, 64).tensor);
    const TensorValue y = wrap_tensor(dade_mul(ctx.dade, slice(ctx, c, 2, 0, 64).tensor, gate),
                                      TensorShape::from_dims({x.shape.dims[0], x.shape.dims[1], 64}), DADE_TYPE_F32);
    // The convolution runs along the innermost axis, so [S, B, 64] becomes [B, 64, S] first and is
    // turned back before the output projection.
    const TensorValue yt = graph_cont(ctx, graph_transpose(ctx, y, {1, 2, 0, 3}, 3));
    const std::string wname = N + ".depthwise_conv.weight", bname = N + ".depthwise_conv.bias";
    const Param & w = require_param(params, wname);
    const Param & b = require_param(params, bname);
    require_shape(w, {64, 1, 15}, wname);
    require_shape(b, {64}, bname);
    // Padding 7 on both sides with kernel 15 and stride 1 keeps the length, S + 14 − 15 + 1 = S,
    // which the residual addition in graph_zipformer_layer relies on.
    const TensorValue z = DepthwiseConv1dModule({64, 15, 1, 7, 1, true}).build(ctx, yt, {w.tensor, b.tensor});
    const TensorValue a = SwooshRModule().build(ctx, z);
    return graph_linear(ctx, graph_cont(ctx, graph_transpose(ctx, a, {2, 0, 1, 3}, 3)), params, N + ".out_proj", 64);
}

// Computes x / sqrt(mean((x − bias)²) + eps) · exp(log_scale), the mean taken over the channels of
// each vector. The bias enters only the divisor: for x = (3, 1) and bias (1, 1) the mean square is
// 2 and the quotient is about (2.12, 0.71), before the scale.
TensorValue graph_bias_norm(ModuleBuildContext & ctx, const TensorValue & x, const Params & params,
                            const std::string & L) {
    const Param & log_scale = require_param(params, L + ".norm.log_scale");
    // The scale is read from host memory while the graph is built and goes in as a plain number,
    // so this parameter needs host values and a later change to its tensor would not reach a built
    // graph.
    if (log_scale.values.empty()) throw std::runtime_error("ZipEnhancer BiasNorm log_scale is empty");
    const Param & bias = require_param(params, L + ".norm.bias");
    const int64_t C = x.shape.last_dim();
    const TensorValue b = engine::core::reshape_tensor(ctx, bias.tensor, TensorShape::from_dims({1, 1, C}));
    // the [1, 1, C] bias and the [S, B, 1] root broadcast in the operators
    // themselves, the same operation per element as against a repeated copy
    dade_tensor * centred = dade_sub(ctx.dade, x.tensor, b.tensor);
    dade_tensor * ms = dade_mean(ctx.dade, dade_sqr(ctx.dade, centred));
    dade_tensor * r = dade_sqrt(ctx.dade, dade_scale_bias(ctx.dade, ms, 1.0f, kBiasNormEps));
    dade_tensor * y = dade_div(ctx.dade, x.tensor, r);
    return wrap_tensor(dade_scale(ctx.dade, y, std::exp(log_scale.values[0])), x.shape, DADE_TYPE_F32);
}

}  // namespace

TensorValue graph_cont(ModuleBuildContext & ctx, const TensorValue & x) {
    return wrap_tensor(dade_cont(ctx.dade, x.tensor), x.shape, DADE_TYPE_F32);
}

// Output axis i takes input axis perm[i]: {1, 2, 0, 3} at rank 3 turns [S, B, C] into [B, C, S].
// Entries from `rank` on are ignored, and a repeated or out-of-range axis throws. The result may
// be a view, so callers that reshape or multiply it go through graph_cont.
TensorValue graph_transpose(ModuleBuildContext & ctx, const TensorValue & x, const std::array<int, 4> & perm,
                            size_t rank) {
    if (rank != x.shape.rank) throw std::runtime_error("ZipEnhancer transpose rank mismatch");
    bool seen[4] = {false, false, false, false};
    TransposeConfig config;
    config.rank = rank;
    for (size_t i = 0; i < rank; ++i) {
        const int a = perm[i];
        if (a < 0 || size_t(a) >= rank || seen[a]) {
            throw std::runtime_error("ZipEnhancer transpose axes must be a permutation");
        }
        seen[a] = true;
        config.axes[i] = a;
    }
    const TensorValue addressable = engine::core::ensure_backend_addressable_layout(ctx, x);
    return TransposeModule(config).build(ctx, addressable);
}

TensorValue graph_linear(ModuleBuildContext & ctx, const TensorValue & x, const Params & params,
                         const std::string & name, int64_t out) {
    const Param & w = require_param(params, name + ".weight");
    const Param & b = require_param(params, name + ".bias");
    return LinearModule({x.shape.last_dim(), out, true}).build(ctx, x, {w.tensor, b.tensor});
}

// Blends per channel, x_orig + (x − x_orig) · scale: 0 keeps the original, 1 takes the new value,
// and 0.25 between 2 and 6 gives 3. Both shapes are checked first, so a mismatched operand throws
// instead of being broadcast.
TensorValue graph_bypass(ModuleBuildContext & ctx, const TensorValue & x_orig, const TensorValue & x,
                         const Param & scale) {
    const int64_t C = x_orig.shape.last_dim();
    validate_shape(scale.tensor, TensorShape::from_dims({C}), "ZipEnhancer channel scale");
    validate_shape(x, x_orig.shape, "ZipEnhancer sub rhs");
    // The [C] scale broadcasts along the innermost axis as it stands.
    dade_tensor * diff = dade_sub(ctx.dade, x.tensor, x_orig.tensor);
    dade_tensor * y = dade_add(ctx.dade, x_orig.tensor, dade_mul(ctx.dade, diff, scale.tensor.tensor));
    return wrap_tensor(y, x_orig.shape, DADE_TYPE_F32);
}

TensorValue graph_softplus_shifted(ModuleBuildContext & ctx, const TensorValue & x, float shift) {
    const TensorValue c = engine::core::ensure_backend_addressable_layout(ctx, x);
    // The subtraction is a scale by 1 with bias −shift, one node; at x = shift the softplus then
    // gives ln 2, about 0.693.
    dade_tensor * u = dade_scale_bias(ctx.dade, c.tensor, 1.0f, -shift);
    return wrap_tensor(dade_softplus(ctx.dade, u), x.shape, DADE_TYPE_F32);
}

// Joins from left to right, so the list order is the order along the axis. A single tensor comes
// back as it is, and an empty list throws.
TensorValue graph_concat_all(ModuleBuildContext & ctx, const std::vector<TensorValue> & list, int axis) {
    if (list.empty()) throw std::runtime_error("ZipEnhancer graph concat requires at least one tensor");
    TensorValue out = list[0];
    for (size_t i = 1; i < list.size(); ++i) out = ConcatModule({axis}).build(ctx, out, list[i]);
    return out;
}

namespace detail {

// Float addition is not associative, so the order of the sums is part of the result. With x = 1e8
// and four products of 3, summing the products first gives 1e8 + 12, rounded to 100,000,016;
// adding them to x one by one would leave 1e8 unchanged.
void position_row(float * y, const float * x, const float * const * c, const float * p, int64_t n) {
    for (int64_t k = 0; k < n; ++k) {
        float pos = c[0][k] * p[0];
        pos = pos + c[1][k] * p[1];
        pos = pos + c[2][k] * p[2];
        pos = pos + c[3][k] * p[3];
        y[k] = x[k] + pos;
    }
}

bool position_row_has_avx2() {
    // The processor is asked once; initialisation of a function-local static is thread-safe, so
    // the graph's worker tasks may call this at the same time.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

}  // namespace detail

namespace {

// Sources: the scores, C_0 .. C_3 and p, all contiguous.
void add_position_node(dade_tensor * dst, int ith, int nth, void *) {
    // The source indices mirror the argument array in graph_position_scores: 0 the scores, 1 to 4
    // the constants, 5 the positional queries. Both places must change together.
    const dade_tensor * scores = dst->src[0];
    const dade_tensor * p = dst->src[5];
    // The sizes in ne run innermost first, so logical [B, S, S] has S in ne[0] and B in ne[2].
    const int64_t S = dst->ne[0], B = dst->ne[2];
    const auto row_fn = detail::position_row_has_avx2() ? detail::position_row_avx2 : detail::position_row;
    // rows by i first, so the four C rows stay in cache across the sequences
    const int64_t rows = S * B, per = (rows + nth - 1) / nth;
    // Each task gets a rounded-up share and both ends are clamped: 10 rows over 4 tasks give [0,
    // 3), [3, 6), [6, 9) and [9, 10), and surplus tasks get an empty range. The ranges do not
    // overlap, so tasks write without locks.
    const int64_t r0 = std::min(rows, per * ith), r1 = std::min(rows, r0 + per);
    for (int64_t r = r0; r < r1; ++r) {
        // Row r counts sequences fastest: with B = 3, r = 7 is position i = 2 of sequence b = 1.
        // In memory the sequence is the outer axis, hence the offset (b · S + i) · S below.
        const int64_t i = r / B, b = r % B;
        const size_t row = size_t(b * S + i) * size_t(S);
        const float * c[4];
        for (int d = 0; d < 4; ++d) c[d] = static_cast<const float *>(dst->src[1 + d]->data) + size_t(i) * size_t(S);
        row_fn(static_cast<float *>(dst->data) + row, static_cast<const float *>(scores->data) + row, c,
               static_cast<const float *>(p->data) + size_t(b * S + i) * 4, S);
    }
}

}  // namespace

TensorValue graph_position_scores(ModuleBuildContext & ctx, const TensorValue & scores, dade_tensor * const (&c)[4],
                                  const TensorValue & p) {
    const int64_t S = scores.shape.dims[1], B = scores.shape.dims[0];
    // The custom node walks raw host pointers with offsets computed from S and B alone, so every
    // source must be contiguous and exactly of the expected shape; a strided view would be read
    // wrongly.
    DADE_ASSERT(scores.shape.rank == 3 && scores.shape.dims[2] == S && dade_is_contiguous(scores.tensor));
    DADE_ASSERT(p.shape.rank == 3 && p.shape.dims[0] == B && p.shape.dims[1] == S && p.shape.dims[2] == 4 &&
                dade_is_contiguous(p.tensor));
    dade_tensor * args[6] = {scores.tensor, c[0], c[1], c[2], c[3], p.tensor};
    for (dade_tensor * t : c) {
        DADE_ASSERT(t->type == DADE_TYPE_F32 && dade_is_contiguous(t) && t->ne[0] == S && t->ne[1] == S &&
                    dade_nelements(t) == S * S);
    }
    return wrap_tensor(
        dade_custom_4d(ctx.dade, DADE_TYPE_F32, S, S, B, 1, args, 6, add_position_node, DADE_N_TASKS_MAX, nullptr),
        scores.shape, DADE_TYPE_F32);
}

// The attention weights are made once from the layer's input x0, before any block has changed it,
// and serve three blocks. Each block adds its result to its own input, while both bypasses blend
// against x0, so the skip path spans the layer.
TensorValue graph_zipformer_layer(ModuleBuildContext & ctx, std::vector<GraphConstant> & constants,
                                  const TensorValue & x0, const Params & params, const std::string & L) {
    const AttentionWeights w = attention_weights(ctx, constants, x0, params, L);
    const TensorValue x1 = AddModule().build(ctx, x0, graph_feed_forward(ctx, x0, params, L + ".feed_forward1", 192));
    const TensorValue x2 = AddModule().build(ctx, x1, graph_nonlin_attention(ctx, x1, w, params, L + ".nonlin_attention"));
    const TensorValue x3 = AddModule().build(ctx, x2, graph_self_attention(ctx, x2, w, params, L + ".self_attn1"));
    const TensorValue x4 = AddModule().build(ctx, x3, graph_conv_module(ctx, x3, params, L + ".conv_module1"));
    const TensorValue x5 = AddModule().build(ctx, x4, graph_feed_forward(ctx, x4, params, L + ".feed_forward2", 256));
    const TensorValue x6 = graph_bypass(ctx, x0, x5, require_param(params, L + ".bypass_mid.bypass_scale"));
    const TensorValue x7 = AddModule().build(ctx, x6, graph_self_attention(ctx, x6, w, params, L + ".self_attn2"));
    const TensorValue x8 = AddModule().build(ctx, x7, graph_conv_module(ctx, x7, params, L + ".conv_module2"));
    const TensorValue x9 = AddModule().build(ctx, x8, graph_feed_forward(ctx, x8, params, L + ".feed_forward3", 320));
    const TensorValue x10 = graph_bias_norm(ctx, x9, params, L);
    return graph_bypass(ctx, x0, x10, require_param(params, L + ".bypass.bypass_scale"));
}

std::vector<float> relative_position_table(int64_t S) {
    const float c = 4.8989797f, ln_c = 1.5890269f, lambda = 3.8197186f;
    // S must be at least 1. Offset j sits at row j + S − 1, so offset 0 is the middle row.
    std::vector<float> table(size_t(2 * S - 1) * 24);
    for (int64_t j = -(S - 1); j <= S - 1; ++j) {
        const float mag = float(j < 0 ? -j : j);
        // Compresses the distance logarithmically and keeps its sign, so near offsets are told
        // apart more finely than far ones: j = 1 gives an angle a of about 0.234, j = 100 about
        // 1.32. Subtracting ln_c makes the curve start from zero.
        const float x = j == 0 ? 0.0f : (j < 0 ? -1.0f : 1.0f) * c * (std::log(mag + c) - ln_c);
        const float a = std::atan(x / lambda);
        float * row = table.data() + size_t(j + S - 1) * 24;
        for (int m = 1; m <= 12; ++m) {
            row[2 * (m - 1)] = std::cos(float(m) * a);
            row[2 * (m - 1) + 1] = std::sin(float(m) * a);
        }
        // Replaces sin(12a), which the loop has just written, with a constant column; it must
        // therefore stay after the loop.
        row[23] = 1.0f;
    }
    return table;
}

std::vector<float> relative_position_values(const std::vector<float> & table, int64_t S, const Param & linear_pos,
                                            int64_t head, int64_t dim) {
    require_shape(linear_pos, {16, 24}, "ZipEnhancer relative position weight");
    if (linear_pos.values.size() != 16 * 24) throw std::runtime_error("ZipEnhancer relative position weight has no host values");
    // The projection's 16 rows are grouped by head, four dimensions each: head 2, dimension 3
    // reads row 11.
    const float * w = linear_pos.values.data() + size_t(4 * head + dim) * 24;
    std::vector<float> out(size_t(S * S));
    for (int64_t i = 0; i < S; ++i) {
        for (int64_t k = 0; k < S; ++k) {
            // Only the difference k − i picks the row, so the values are constant along diagonals.
            // With S = 3, i = 2 and k = 0 read row 0, the offset −2.
            const float * row = table.data() + size_t(k - i + S - 1) * 24;
            float acc = 0.0f;
            for (int l = 0; l < 24; ++l) acc += row[l] * w[l];
            out[size_t(i * S + k)] = acc;
        }
    }
    return out;
}

void fill_graph_constants(const std::vector<GraphConstant> & constants) {
    std::vector<float> table;
    int64_t table_length = 0;
    for (const GraphConstant & c : constants) {
        // The entries of one layer share a length, so its 16 constants use one table; the next
        // layer rebuilds it only if it attends over another length.
        if (table.empty() || table_length != c.sequence_length) {
            table = relative_position_table(c.sequence_length);
            table_length = c.sequence_length;
        }
        const std::vector<float> values =
            relative_position_values(table, c.sequence_length, *c.linear_pos, c.head, c.positional_dim);
        dade_backend_tensor_set(c.tensor, values.data(), 0, values.size() * sizeof(float));
    }
}

}  // namespace engine::audio::zipenhancer
