// Two- and three-dimensional convolution modules on the CPU backend against
// numpy loops (Conv3d: weight rows o·in + i, output rows b·out + o), the
// causal 2-D forms as explicit zero padding plus convolution, the residual
// and upsampling blocks, and the failure table in check order.
#include <gtest/gtest.h>


#include "framework/modules/conv2d.h"
#include "module_test_util.h"
#include "table_fn.h"

namespace test_modules_conv2d {

using namespace engine::modules;
using namespace module_test;
using audio_test::error_message;

namespace {

// An explicit pads is (top, bottom, left, right) and overrides the symmetric p. The causal form
// pads K-1 rows above and none below, so an output row depends only on its own and earlier rows,
// while the width is padded on both sides to stay unchanged. K = 3 gives (2, 0, 1, 1), and K = 1
// gives no padding at all. pixnorm divides by the root mean square along an axis, with eps inside
// the root.
const char * kRef = R"(
def conv2d(x, w, s=(1, 1), p=(0, 0), d=(1, 1), pads=None):
    x = x.astype(np.float64); w = w.astype(np.float64)
    if pads is None:
        pads = (p[0], p[0], p[1], p[1])
    x = np.pad(x, ((0, 0), (0, 0), (pads[0], pads[1]), (pads[2], pads[3])))
    B, C, H, W = x.shape; O, _, KH, KW = w.shape
    Ho = (H - d[0] * (KH - 1) - 1) // s[0] + 1; Wo = (W - d[1] * (KW - 1) - 1) // s[1] + 1
    y = np.zeros((B, O, Ho, Wo))
    for i in range(Ho):
        for j in range(Wo):
            patch = x[:, :, i * s[0]:i * s[0] + d[0] * (KH - 1) + 1:d[0], j * s[1]:j * s[1] + d[1] * (KW - 1) + 1:d[1]]
            y[:, :, i, j] = np.einsum('bchw,ochw->bo', patch, w)
    return y
def causal(x, w, b, K):
    return conv2d(x, w, pads=(K - 1, 0, (K - 1) // 2, K - 1 - (K - 1) // 2)) + b[None, :, None, None]
def pixnorm(x, axis, eps):
    x = x.astype(np.float64)
    return x / np.sqrt((x ** 2).mean(axis, keepdims=True) + eps)
def silu(x):
    return x / (1 + np.exp(-x))
)";

}  // namespace

TEST(AudioModulesConv2d, Conv2dAgainstNumpy) {
    struct Case {
        const char * name;
        Conv2dConfig cfg;
        dade_type wtype;
        double tol;
    };
    // The config fields run in, out, then height and width pairs for kernel, stride, padding and
    // dilation, then use_bias. Each pair holds unequal values in at least one row, so swapped axes
    // show up. For the second row on a 7 by 8 input the height is (7+2-2-1)//2+1 = 4 and the width
    // is (8+4-4-1)//1+1 = 8.
    const Case cases[] = {
        {"plain_bias", {3, 4, 3, 2, 1, 1, 0, 0, 1, 1, true}, DADE_TYPE_F32, 1e-5},
        {"stride_pad_dilation_f16", {2, 3, 3, 3, 2, 1, 1, 2, 1, 2, false}, DADE_TYPE_F16, 3e-3},
        {"bf16", {2, 2, 2, 3, 1, 2, 1, 0, 2, 1, true}, DADE_TYPE_BF16, 3e-3},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const Conv2dConfig & k = c.cfg;
        ModuleGraph g;
        const TensorValue x = g.input({2, k.in_channels, 7, 8});
        Conv2dWeights w{g.input({k.out_channels, k.in_channels, k.kernel_h, k.kernel_w}, c.wtype), std::nullopt};
        // Requested last so that it becomes c in the script, after x as a and the weight as b.
        if (k.use_bias) w.bias = g.input({k.out_channels});
        // Formats a (height, width) tuple in the order in which the reference indexes s, p and d.
        const auto tup = [](int32_t a, int32_t b) { return "(" + std::to_string(a) + ", " + std::to_string(b) + ")"; };
        g.check(Conv2dModule(k).build(g.t.build, x, w),
                std::string(kRef) + "r = conv2d(a, b, " + tup(k.stride_h, k.stride_w) + ", " +
                    tup(k.padding_h, k.padding_w) + ", " + tup(k.dilation_h, k.dilation_w) + ")" +
                    (k.use_bias ? " + c[None, :, None, None]" : ""),
                c.tol);
    }
}

// Five logical axes are squeezed into four by merging the channel pair of the weight, and batch
// with channels of the data, into the first dimension. With 2 in and 3 out channels, the kernel
// for o = 2, i = 1 is weight row 2*2+1 = 5, and output channel 2 of batch item 1 is row 1*3+2 = 5.
// Exchanging the two factors would still give valid shapes but mix up the channels.
TEST(AudioModulesConv2d, Conv3dRowsAreBatchTimesChannels) {
    ModuleGraph g;
    const int64_t IC = 2, OC = 3, B = 2;
    const TensorValue x = g.input({B * IC, 4, 5, 4});
    const Conv3dWeights w{g.input({IC * OC, 2, 3, 2}), g.input({OC})};
    // After the channels come depth, height and width triples for kernel, stride, padding and
    // dilation. Depth is 4-2+1 = 3, height with padding 1 is 5+2-3+1 = 5, and width at stride 2 is
    // (4-2)//2+1 = 2.
    const Conv3dConfig cfg{IC, OC, 2, 3, 2, 1, 1, 2, 0, 1, 0, 1, 1, 1, true};
    const TensorValue y = Conv3dModule(cfg).build(g.t.build, x, w);
    EXPECT_EQ(y.shape.to_string(), "[6, 3, 5, 2]");
    // Only the height is padded, so the reference pads that axis up front and then slices without
    // further offsets. The bias is added once per output channel, after the sum over input
    // channels, not once per kernel.
    g.check(y, R"(x = np.pad(a.astype(np.float64), ((0, 0), (0, 0), (1, 1), (0, 0)))
w = b.astype(np.float64)
r = np.zeros((6, 3, 5, 2))
for bb in range(2):
    for o in range(3):
        for dd in range(3):
            for hh in range(5):
                for ww in range(2):
                    s = 0.0
                    for i in range(2):
                        s += (w[o * 2 + i] * x[bb * 2 + i, dd:dd + 2, hh:hh + 3, 2 * ww:2 * ww + 2]).sum()
                    r[bb * 3 + o, dd, hh, ww] = s + c[o])",
            1e-5);
}

TEST(AudioModulesConv2d, CausalFormsResidualBlockAndUpsample) {
    {
        ModuleGraph g;
        const TensorValue x = g.input({1, 2, 5, 6});
        const Conv2dWeights w{g.input({3, 2, 3, 3}), g.input({3})};
        // Two rows above and one column on each side keep the 5 by 6 size with a 3 by 3 kernel.
        const TensorValue y = SameWidthCausalConv2dModule({2, 3, 3, true}).build(g.t.build, x, w);
        EXPECT_EQ(y.shape.to_string(), "[1, 3, 5, 6]");
        g.check(y, std::string(kRef) + "r = causal(a, b, c, 3)");
    }
    {
        ModuleGraph g;
        const TensorValue x = g.input({1, 2, 4, 5});
        const Conv2dWeights w{g.input({2, 2, 2, 2}), std::nullopt};
        // The four padding values are left, right, top, bottom, width first, whereas the reference
        // takes height first: 1, 0, 2, 1 here is pads=(2, 1, 1, 0) there. The unequal values catch
        // a mix-up. The result has 4+3-1 = 6 rows and 5+1-1 = 5 columns.
        const CausalConv2dConfig cfg{{2, 2, 2, 2, 1, 1, 0, 0, 1, 1, false}, 1, 0, 2, 1};
        g.check(CausalConv2dModule(cfg).build(g.t.build, x, w), std::string(kRef) + "r = conv2d(a, b, pads=(2, 1, 1, 0))");
    }
    for (bool shortcut : {false, true}) {
        SCOPED_TRACE(shortcut);
        ModuleGraph g;
        // Without a shortcut the block adds its input directly, so the channel counts must agree
        // at 2. With a shortcut the output can widen to 3.
        const int64_t out = shortcut ? 3 : 2;
        const TensorValue x = g.input({1, 2, 4, 5});
        // Braced initialisers are evaluated left to right, so the two convolutions take b, c and
        // d, e in that order. The shortcut is requested afterwards and becomes f, g.
        PixelNormCausalConv2dResBlockWeights w{{g.input({out, 2, 3, 3}), g.input({out})},
                                               {g.input({out, out, 3, 3}), g.input({out})},
                                               std::nullopt};
        if (shortcut) w.shortcut = Conv2dWeights{g.input({out, 2, 1, 1}), g.input({out})};
        const TensorValue y = PixelNormCausalConv2dResBlockModule({2, out, 3, 1, 1e-8f}).build(g.t.build, x, w);
        // Each stage normalises over the channels, applies the activation and convolves last. The
        // shortcut sees the raw input, without normalisation or activation, and its 1 by 1 kernel
        // needs no padding.
        g.check(y, std::string(kRef) +
                       "h = causal(silu(pixnorm(a, 1, 1e-8)), b, c, 3)\n"
                       "h = causal(silu(pixnorm(h, 1, 1e-8)), d, e, 3)\n" +
                       (shortcut ? "res = causal(a, f, g, 1)\n" : "res = a\n") + "r = res + h",
                1e-4);
    }
    {
        ModuleGraph g;
        const TensorValue x = g.input({1, 2, 2, 3});
        const Conv2dWeights w{g.input({2, 2, 3, 3}), g.input({2})};
        // The 2 by 3 input is repeated to 4 by 6, convolved at that size, and then loses its first
        // row, leaving 3 by 6. The crop follows the convolution, so the dropped row still
        // contributes to the rows after it.
        const TensorValue y = CausalConv2dUpsampleModule({2, 3, 2, 2, 1, 0}).build(g.t.build, x, w);
        EXPECT_EQ(y.shape.to_string(), "[1, 2, 3, 6]");
        g.check(y, std::string(kRef) + "u = a.repeat(2, axis=2).repeat(2, axis=3)\nr = causal(u, b, c, 3)[:, :, 1:4]");
    }
}

TEST(AudioModulesConv2d, FailuresInCheckOrder) {
    runtime_test::CpuTensors t;
    ModuleBuildContext & ctx = t.build;
    auto make = [&](std::initializer_list<int64_t> d, dade_type ty = DADE_TYPE_F32) { return make_tensor(ctx, ty, dims(d)); };
    // Four rows and two channels: a 3-tap kernel fits without padding, while the 5-tap kernel of
    // c2_size leaves 4-5+1 = 0 rows.
    const TensorValue x = make({1, 2, 4, 4});
    const Conv2dConfig c2{2, 3, 3, 3, 1, 1, 0, 0, 1, 1, true};
    struct Case {
        const char * name;
        runtime_test::table_fn<void()> f;
        std::string message;
    };
    // As the bias is absent in c2_input, c2_size and c2_type although use_bias is set, these rows
    // also pin the input shape, output size and weight type checks ahead of the bias check. In
    // up_crop, two rows scaled by at most 2 give no more than 4, and cropping 3+1 = 4 leaves none.
    const Case cases[] = {
        {"c2_ctor", [&] { Conv2dModule({2, 3, 0, 3, 1, 1, 0, 0, 1, 1, false}); }, "Conv2dConfig dimensions must be positive"},
        {"c2_stride", [&] { Conv2dModule({2, 3, 3, 3, 1, 1, 0, 0, 0, 1, false}); }, "Conv2d stride and dilation must be positive"},
        {"c2_input", [&] { Conv2dModule(c2).build(ctx, make({1, 3, 4, 4}), {make({3, 2, 3, 3}), std::nullopt}); },
         "input shape mismatch: expected [1, 2, 4, 4], got [1, 3, 4, 4]"},
        {"c2_size", [&] { Conv2dModule({2, 3, 5, 3, 1, 1, 0, 0, 1, 1, true}).build(ctx, x, {make({3, 2, 5, 3}), std::nullopt}); },
         "Tensor dimensions must be positive"},
        {"c2_type", [&] { Conv2dModule(c2).build(ctx, x, {make({3, 2, 3, 3}, DADE_TYPE_I32), std::nullopt}); },
         "Conv2dModule does not support weight type with the current dade conv path: i32"},
        {"c2_bias", [&] { Conv2dModule(c2).build(ctx, x, {make({3, 2, 3, 3}), std::nullopt}); },
         "bias is required when Conv2dConfig.use_bias is true"},
        {"c3_multiple",
         [&] {
             // Ten rows cannot be split into groups of 4 input channels, so no batch size can be
             // derived from them.
             Conv3dModule({4, 2, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, false}).build(ctx, make({10, 2, 2, 2}), {make({8, 1, 1, 1}), std::nullopt});
         },
         "Conv3dModule input first dimension must be batch * in_channels"},
        {"c3_ctor", [&] { Conv3dModule({4, 2, 1, 0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, false}); }, "Conv3dConfig dimensions must be positive"},
        {"causal_pad", [&] { CausalConv2dModule({c2, 0, 0, -1, 0}); }, "CausalConv2d padding must be non-negative"},
        {"causal_conv_pad", [&] { CausalConv2dModule({{2, 3, 3, 3, 1, 1, 1, 0, 1, 1, false}, 0, 0, 0, 0}); },
         "CausalConv2d uses explicit Pad2d padding; Conv2dConfig padding must be zero"},
        {"causal_inner", [&] { CausalConv2dModule({{2, 3, 0, 3, 1, 1, 0, 0, 1, 1, false}, 0, 0, 0, 0}).build(ctx, x, {make({3, 2, 3, 3}), std::nullopt}); },
         "Conv2dConfig dimensions must be positive"},
        {"same_even", [&] { SameWidthCausalConv2dModule({2, 3, 4, false}); }, "SameWidthCausalConv2dConfig.kernel_size must be odd"},
        {"res_eps", [&] { PixelNormCausalConv2dResBlockModule({2, 2, 3, 1, 0.0f}); },
         "PixelNormCausalConv2dResBlockConfig.pixel_norm_eps must be positive"},
        {"res_no_shortcut",
         [&] {
             // Going from 2 to 3 channels without a shortcut is caught only by the final addition,
             // so the message comes from Add and names the untouched input as the expected shape.
             PixelNormCausalConv2dResBlockModule({2, 3, 1, 1, 1e-8f})
                 .build(ctx, x, {{make({3, 2, 1, 1}), make({3})}, {make({3, 3, 1, 1}), make({3})}, std::nullopt});
         },
         "Add rhs shape mismatch: expected [1, 2, 4, 4], got [1, 3, 4, 4]"},
        {"up_crop", [&] { CausalConv2dUpsampleModule({2, 3, 2, 1, 3, 1}).build(ctx, make({1, 2, 2, 3}), {make({2, 2, 3, 3}), make({2})}); },
         "CausalConv2dUpsample crop removes all rows"},
        {"up_odd", [&] { CausalConv2dUpsampleModule({2, 2, 2, 1, 0, 0}); }, "CausalConv2dUpsampleConfig.kernel_size must be odd"},
        {"up_crop_ctor", [&] { CausalConv2dUpsampleModule({2, 3, 2, 1, -1, 0}); }, "CausalConv2dUpsampleConfig crop must be non-negative"},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(error_message(c.f), c.message) << c.name;
    }
    // The schema is read without constructing a module. Position 5 matches the order used above:
    // input, two weight and bias pairs, then the shortcut weight, which is optional because a
    // block with equal channel counts has none.
    EXPECT_STREQ(PixelNormCausalConv2dResBlockModule::static_schema().inputs[5].name, "shortcut.weight");
    EXPECT_TRUE(PixelNormCausalConv2dResBlockModule::static_schema().inputs[5].optional);
    EXPECT_STREQ(Conv3dModule::static_schema().description,
                 "Applies a 3D convolution to dade-flattened channel-first inputs [batch * channels, depth, height, width].");
}

}  // namespace test_modules_conv2d
