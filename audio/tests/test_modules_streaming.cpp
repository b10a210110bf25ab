// Streaming convolution modules (and the depthwise 2-D convolution under
// them) on the CPU backend against numpy loops: padding modes 0-2 with
// replicate and zero fill, the pointwise convolution in both forms, and the
// depthwise transposed convolution equal to a transposed convolution with
// the kernel reversed. Infinite edge frames stay out of the zero pads.
#include <gtest/gtest.h>

#include <cmath>

#include "framework/modules/conv2d.h"
#include "framework/modules/streaming_conv.h"
#include "module_test_util.h"
#include "table_fn.h"

namespace test_modules_streaming {

using namespace engine::modules;
using namespace module_test;
using audio_test::error_message;

namespace {

// These helpers are put in front of a check's script, which reads the graph's inputs as a, b, c in
// the order g.input made them and leaves its answer in r. conv1d pads first, then slides a window
// of d·(K-1)+1 frames in float64: 9 frames, K 3, stride 2 and one frame of padding on both sides
// give (11-2-1)//2+1 = 5 outputs. dw_conv_t adds the reversed kernel, scaled by frame j, at offset
// j·s, so overlapping copies sum.
const char * kRef = R"(
def conv1d(x, w, s, d, left, right, fill, groups=1):
    x = x.astype(np.float64); w = w.astype(np.float64)
    mode = 'edge' if fill == 'replicate' else 'constant'
    xp = np.pad(x, ((0, 0), (0, 0), (left, right)), mode=mode)
    B, C, T = xp.shape; O, Cg, K = w.shape
    To = (T - d * (K - 1) - 1) // s + 1
    y = np.zeros((B, O, To))
    for o in range(O):
        g = o // (O // groups)
        xs = xp[:, g * Cg:(g + 1) * Cg]
        for t in range(To):
            y[:, o, t] = np.einsum('bck,ck->b', xs[:, :, t * s:t * s + d * (K - 1) + 1:d], w[o])
    return y
def dw_conv_t(x, w, s):
    C, T = x.shape; K = w.shape[-1]; w = w.reshape(C, K)[:, ::-1].astype(np.float64)
    y = np.zeros((C, (T - 1) * s + K))
    for j in range(T):
        y[:, j * s:j * s + K] += x[:, j:j + 1].astype(np.float64) * w
    return y
)";

}  // namespace

// The first part runs the 1-D module with three storage types for the kernel. The second gives
// height and width different strides, paddings and dilations, so that mixing up the two axes would
// change the result.
TEST(AudioModulesStreaming, DepthwiseConv1dAndConv2d) {
    struct Case {
        int32_t stride, padding, dilation;
        dade_type wtype;
        int64_t t_out;
    };
    for (const Case c : {Case{1, 1, 1, DADE_TYPE_F32, 9}, Case{2, 1, 1, DADE_TYPE_F16, 5}, Case{1, 2, 2, DADE_TYPE_Q8_0, 9}}) {
        SCOPED_TRACE(dade_type_name(c.wtype));
        ModuleGraph g;
        // The Q8_0 case runs with 32 taps and 31 frames of padding at dilation 2: the kernel spans
        // 63 frames and the padded input has 9 + 62 = 71, which leaves 71 - 63 + 1 = 9 outputs.
        const int64_t K = c.wtype == DADE_TYPE_Q8_0 ? 32 : 3;
        const int32_t pad = c.wtype == DADE_TYPE_Q8_0 ? 31 : c.padding;
        const TensorValue x = g.input({2, 4, 9});
        // Braced initialisers are evaluated left to right, so the weight is created before the
        // bias and is b in the script, with the bias as c.
        const DepthwiseConv1dWeights w{g.input({4, 1, K}, c.wtype), g.input({4})};
        const TensorValue y = DepthwiseConv1dModule({4, K, c.stride, pad, c.dilation, true}).build(g.t.build, x, w);
        EXPECT_EQ(y.shape.dims[2], c.wtype == DADE_TYPE_Q8_0 ? 9 + 62 - 2 * 31 : c.t_out);
        // With 4 outputs in 4 groups, O // groups is 1, so g equals o and an output row reads its
        // own channel. The looser 2e-3 leaves room for the rounding of a kernel stored as F16 or
        // Q8_0.
        g.check(y,
                std::string(kRef) + "r = conv1d(a, b, " + std::to_string(c.stride) + ", " + std::to_string(c.dilation) +
                    ", " + std::to_string(pad) + ", " + std::to_string(pad) + ", 'zeros', 4) + c[None, :, None]",
                c.wtype == DADE_TYPE_F32 ? 1e-5 : 2e-3);
    }
    ModuleGraph g;
    const TensorValue x = g.input({1, 3, 5, 6});
    const Conv2dWeights w{g.input({3, 1, 2, 3}), std::nullopt};
    // After the channels come kernel 2x3, strides 2 and 1, paddings 1 and 0, dilations 1 and 2.
    // The height is (5+2-1-1)//2+1 = 3 and the width 6 - 2·2 = 2.
    const TensorValue y = DepthwiseConv2dModule({3, 2, 3, 2, 1, 1, 0, 1, 2, false}).build(g.t.build, x, w);
    EXPECT_EQ(y.shape.to_string(), "[1, 3, 3, 2]");
    g.check(y, R"(x = np.pad(a.astype(np.float64), ((0, 0), (0, 0), (1, 1), (0, 0)))
r = np.zeros((1, 3, 3, 2))
for c in range(3):
    for i in range(3):
        for j in range(2):
            r[0, c, i, j] = sum(b[c, 0, p, q] * x[0, c, 2 * i + p, j + 2 * q] for p in range(2) for q in range(3)))");
}

// Both forms take the same weight and must match one formula, a matrix product over the channels
// at each time step. That holds because the kernel axis has length 1; the failures test below has
// a width of 2 refused.
TEST(AudioModulesStreaming, PointwiseAsConvolutionAndAsLinear) {
    for (bool as_linear : {false, true}) {
        SCOPED_TRACE(as_linear);
        ModuleGraph g;
        const TensorValue x = g.input({2, 3, 7});
        const Conv1dWeights w{g.input({5, 3, 1}), g.input({5})};
        g.check(PointwiseConv1dModule({3, 5, true, as_linear}).build(g.t.build, x, w),
                "np.einsum('bct,oc->bot', a, b[:, :, 0]) + c[None, :, None]");
    }
}

TEST(AudioModulesStreaming, StreamingConv1dPaddingModesAndFills) {
    struct Case {
        const char * name;
        StreamingPaddingMode mode;
        StreamingPadFill fill;
        // For the causal modes, left and right are what the module should work out by itself: at
        // dilation 1, K - stride = 1 for stride_causal and K - 1 = 2 for full_causal. With
        // full_causal, 9 frames give (9+2-3)//2+1 = 5 outputs, while 8 frames give 7//2+1 = 4, the
        // remainder being dropped.
        int64_t T, left, right, t_out;
    };
    const Case cases[] = {
        {"stride_causal_T8", StreamingPaddingMode::stride_causal, StreamingPadFill::zeros, 8, 1, 0, 4},
        {"full_causal_T8", StreamingPaddingMode::full_causal, StreamingPadFill::zeros, 8, 2, 0, 4},
        {"stride_causal_T9", StreamingPaddingMode::stride_causal, StreamingPadFill::replicate, 9, 1, 0, 4},
        {"full_causal_T9_replicate", StreamingPaddingMode::full_causal, StreamingPadFill::replicate, 9, 2, 0, 5},
        {"explicit_zeros", StreamingPaddingMode::explicit_padding, StreamingPadFill::zeros, 7, 3, 2, 5},
        {"explicit_replicate", StreamingPaddingMode::explicit_padding, StreamingPadFill::replicate, 7, 1, 3, 5},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        ModuleGraph g;
        const TensorValue x = g.input({2, 3, c.T});
        const Conv1dWeights w{g.input({4, 3, 3}), g.input({4})};
        StreamingConv1dConfig cfg{3, 4, 3, 2, 1, true, c.fill, c.mode, 0, 0};
        // The explicit fields are filled in for the explicit mode alone. In the causal rows the
        // expected padding goes to numpy but not to the module, so a wrong amount shows in the
        // values or the length.
        if (c.mode == StreamingPaddingMode::explicit_padding) {
            cfg.explicit_left = c.left;
            cfg.explicit_right = c.right;
        }
        const TensorValue y = StreamingConv1dModule(cfg).build(g.t.build, x, w);
        EXPECT_EQ(y.shape.dims[2], c.t_out);
        // Stride 2 and dilation 1 are written out here and must agree with cfg above.
        g.check(y, std::string(kRef) + "r = conv1d(a, b, 2, 1, " + std::to_string(c.left) + ", " +
                       std::to_string(c.right) + ", '" +
                       (c.fill == StreamingPadFill::replicate ? "replicate" : "zeros") + "') + c[None, :, None]");
    }
}

// Infinity times zero is NaN, so a pad made by scaling the edge frame by zero, or inserted zeros
// made by scaling a real frame, would spoil the outputs next to it. Both halves place an infinity
// where such a product would reach a checked value.
TEST(AudioModulesStreaming, InfiniteEdgeFramesStayOutOfZeros) {
    {
        ModuleGraph g;
        const TensorValue x = g.input({1, 1, 3}, DADE_TYPE_F32, {INFINITY, 1.0f, 2.0f});
        const Conv1dWeights w{g.input({1, 1, 3}, DADE_TYPE_F32, {0.5f, 0.25f, 1.0f}), std::nullopt};
        const std::vector<float> y =
            g.run(StreamingConv1dModule({1, 1, 3, 1, 1, false, StreamingPadFill::zeros,
                                         StreamingPaddingMode::full_causal, 0, 0})
                      .build(g.t.build, x, w));
        ASSERT_EQ(y.size(), 3u);
        EXPECT_EQ(y[0], INFINITY);  // 0.5·0 + 0.25·0 + 1·inf: the pad is a real zero
    }
    ModuleGraph g;
    // Stride 3 with 3 taps gives (3-1)·3+3 = 9 outputs and no overlap between frames, so the
    // infinity in frame 1 belongs in y[3..5] and nowhere else.
    const TensorValue x = g.input({1, 3}, DADE_TYPE_F32, {1.0f, INFINITY, 2.0f});
    const DepthwiseConvTranspose1dWeights w{g.input({1, 1, 1, 3}, DADE_TYPE_F32, {1.0f, 2.0f, 3.0f}), std::nullopt};
    const std::vector<float> y = g.run(DepthwiseConvTranspose1dModule({1, 3, 3}).build(g.t.build, x, w));
    ASSERT_EQ(y.size(), 9u);
    // u = [1, 0, 0, inf, 0, 0, 2]: the taps of y[6..8] see only the zeros
    // inserted after the infinite frame and the last frame.
    EXPECT_EQ(y[6], 6.0f);
    // The window here holds 0, 2 and the padding past the end: 1·0 + 2·2 + 3·0 = 4. The last frame
    // thus comes out as 6, 4, 2, which is the reversed kernel times 2.
    EXPECT_EQ(y[7], 4.0f);
    EXPECT_EQ(y[8], 2.0f);
}

// The rows give 7, 6 and 14 outputs. At stride 3 with 3 taps the kernel copies just touch; at
// stride 2 with 4 taps neighbours overlap by two. The input may be [1, 4, T] or [4, T] and the
// output keeps its rank, but a batch of 2 is refused in the failures test.
TEST(AudioModulesStreaming, DepthwiseConvTransposeIsReversedKernelTransposedConv) {
    struct Case {
        int32_t stride;
        int64_t T, K;
        bool rank3, bias;
    };
    for (const Case c : {Case{1, 5, 3, false, false}, Case{3, 2, 3, true, true}, Case{2, 6, 4, false, true}}) {
        SCOPED_TRACE(c.stride);
        ModuleGraph g;
        const TensorValue x = c.rank3 ? g.input({1, 4, c.T}) : g.input({4, c.T});
        DepthwiseConvTranspose1dWeights w{g.input({4, 1, 1, c.K}), std::nullopt};
        // Made after the weight, the bias is the third input; a case without it has no c, hence
        // the conditional term in the script.
        if (c.bias) w.bias = g.input({4});
        const TensorValue y = DepthwiseConvTranspose1dModule({4, c.K, c.stride}).build(g.t.build, x, w);
        EXPECT_EQ(y.shape.last_dim(), (c.T - 1) * c.stride + c.K);
        EXPECT_EQ(y.shape.rank, c.rank3 ? 3u : 2u);
        // The reshape drops the batch axis of the rank 3 case, so one 2-D reference serves both
        // ranks.
        g.check(y, std::string(kRef) + "r = dw_conv_t(a.reshape(4, -1), b, " + std::to_string(c.stride) + ")" +
                       (c.bias ? " + c[:, None]" : ""));
    }
}

// Messages are compared in full, so rewording one in a module means changing it here too. The rows
// need shapes and types but no tensor data, since no graph is computed.
TEST(AudioModulesStreaming, FailuresWithExactMessages) {
    runtime_test::CpuTensors t;
    ModuleBuildContext & ctx = t.build;
    auto f32 = [&](std::initializer_list<int64_t> d) { return make_tensor(ctx, DADE_TYPE_F32, dims(d)); };
    const TensorValue x = f32({1, 3, 8});
    struct Case {
        const char * name;
        runtime_test::table_fn<void()> f;
        std::string message;
    };
    using M = StreamingPaddingMode;
    // The dw_bias row expects a message that names DepthwiseConv2dConfig, because the 1-D module
    // leaves the bias check to the 2-D one under it.
    const Case cases[] = {
        {"dw_ctor", [&] { DepthwiseConv1dModule({0, 3, 1, 0, 1, false}); }, "DepthwiseConv1dConfig dimensions must be positive"},
        {"dw_stride", [&] { DepthwiseConv1dModule({3, 3, 0, 0, 1, false}); }, "DepthwiseConv1d stride and dilation must be positive"},
        {"dw_bias", [&] { DepthwiseConv1dModule({3, 3, 1, 1, 1, true}).build(ctx, x, {f32({3, 1, 3}), std::nullopt}); },
         "bias is required when DepthwiseConv2dConfig.use_bias is true"},
        {"dw2d_type",
         [&] {
             DepthwiseConv2dModule({3, 1, 3, 1, 1, 0, 1, 1, 1, false})
                 .build(ctx, f32({1, 3, 1, 8}), {make_tensor(ctx, DADE_TYPE_I32, dims({3, 1, 1, 3})), std::nullopt});
         },
         "DepthwiseConv2dModule does not support weight type with the current dade depthwise conv path: i32"},
        {"pw_linear_weight", [&] { PointwiseConv1dModule({3, 2, false, true}).build(ctx, x, {f32({2, 3, 2}), std::nullopt}); },
         "weight shape mismatch: expected [2, 3, 1], got [2, 3, 2]"},
        {"st_ctor", [&] { StreamingConv1dModule({3, 2, 0, 1, 1, false, StreamingPadFill::zeros, M::full_causal, 0, 0}); },
         "StreamingConv1dConfig dimensions must be positive"},
        {"st_explicit", [&] { StreamingConv1dModule({3, 2, 3, 1, 1, false, StreamingPadFill::zeros, M::explicit_padding, -1, 0}); },
         "StreamingConv1d explicit padding must be non-negative"},
        {"st_negative",
         [&] {
             // One tap at stride 2 would need 1 - 2 = -1 frames on the left under stride_causal.
             // Kernel and stride are both valid alone; their combination is what is refused.
             StreamingConv1dModule({3, 2, 1, 2, 1, false, StreamingPadFill::zeros, M::stride_causal, 0, 0})
                 .build(ctx, x, {f32({2, 3, 1}), std::nullopt});
         },
         "StreamingConv1dModule computed negative padding"},
        {"st_mode_before_input",
         [&] {
             // The cast makes a mode outside the named ones, and the input is an empty
             // TensorValue. Getting the message about the mode shows that the mode is checked
             // before the input.
             StreamingConv1dModule({3, 2, 3, 1, 1, false, StreamingPadFill::zeros, (M) 3, 0, 0})
                 .build(ctx, TensorValue{}, {f32({2, 3, 3}), std::nullopt});
         },
         "StreamingConv1dModule unknown padding mode"},
        {"dwt_ctor", [&] { DepthwiseConvTranspose1dModule({3, 3, 0}); }, "DepthwiseConvTranspose1d stride must be positive"},
        {"dwt_batch", [&] { DepthwiseConvTranspose1dModule({3, 3, 2}).build(ctx, f32({2, 3, 8}), {f32({3, 1, 1, 3}), std::nullopt}); },
         "input shape mismatch: expected [1, 3, 8], got [2, 3, 8]"},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(error_message(c.f), c.message) << c.name;
    }
}

}  // namespace test_modules_streaming
