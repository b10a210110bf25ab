// 1-D convolution modules on the CPU backend against plain numpy loops
// (correlation with stride, padding and dilation; transposed convolution as
// a scatter-add, on the CPU one product and the host's fold of its
// columns), the Metal per-tap lowering computed on the CPU (additions
// below 64 input channels, the accumulate operator from 64), the one-chain
// FastConv1d, and the failure table in check order.
#include <gtest/gtest.h>

#include <map>

#include "framework/core/backend.h"
#include "framework/modules/conv1d.h"
#include "framework/modules/layout.h"
#include "framework/modules/optimizations/fast_conv1d.h"
#include "module_test_util.h"
#include "table_fn.h"

namespace test_modules_conv1d {

using namespace engine::modules;
using namespace module_test;
using audio_test::error_message;

namespace {

// Both references work in float64 and are evaluated against the graph's float32 result. In conv1d
// the slice covers d*(K-1)+1 padded samples and its step d picks exactly K of them, so the weight
// is applied unflipped. With T=13, K=4, s=2, p=2, d=2 the length is (13+4-6-1)//2+1 = 6. The
// weight layouts differ: conv1d reads [out, in, K], conv_t reads [in, out, K]. The tests append an
// "r = ..." line, where a, b, c stand for the g.input tensors in the order they were requested.
const char * kConvRef = R"(
def conv1d(x, w, s, p, d):
    x = x.astype(np.float64); w = w.astype(np.float64)
    B, C, T = x.shape; O, _, K = w.shape
    xp = np.pad(x, ((0, 0), (0, 0), (p, p)))
    To = (T + 2 * p - d * (K - 1) - 1) // s + 1
    y = np.zeros((B, O, To))
    for t in range(To):
        y[:, :, t] = np.einsum('bck,ock->bo', xp[:, :, t * s:t * s + d * (K - 1) + 1:d], w)
    return y
def conv_t(x, w, s):
    x = x.astype(np.float64); w = w.astype(np.float64)
    B, C, T = x.shape; _, O, K = w.shape
    y = np.zeros((B, O, (T - 1) * s + K))
    for t in range(T):
        y[:, :, t * s:t * s + K] += np.einsum('bc,cok->bok', x[:, :, t], w)
    return y
)";

// Counts the operators in the forward graph that leads to out, which shows which lowering a module
// chose without running it. Only nodes reachable from out are counted, so tensors made by other
// builds in the same context do not disturb the numbers. An operator that is absent reads as 0
// through operator[], which also means the returned map must not be const where callers index it.
std::map<dade_op, int> op_counts(dade_context * ctx, const TensorValue & out) {
    dade_cgraph * g = dade_new_graph(ctx);
    dade_build_forward_expand(g, out.tensor);
    std::map<dade_op, int> n;
    for (int i = 0; i < dade_graph_n_nodes(g); i++) n[dade_graph_node(g, i)->op]++;
    return n;
}

}  // namespace

TEST(AudioModulesConv1d, Conv1dAgainstNumpy) {
    struct Case {
        const char * name;
        int64_t B, C, O, T, K;
        int32_t s, p, d;
        dade_type wtype;
        bool bias;
        double tol;
    };
    // The rows vary batch size, weight type, stride, padding and dilation together. The first
    // keeps its length: (11+2-2-1)//1+1 = 11. The third, without padding, gives (9-4-1)//3+1 = 2
    // frames, and the last, with a 32-tap kernel over 40 frames, gives 9. The half-precision
    // weight rows get the looser 3e-3 tolerance.
    const Case cases[] = {
        {"b1_f32_bias", 1, 3, 4, 11, 3, 1, 1, 1, DADE_TYPE_F32, true, 1e-5},
        {"b3_f16_stride_dilation", 3, 5, 2, 13, 4, 2, 2, 2, DADE_TYPE_F16, true, 3e-3},
        {"b1_bf16_odd", 1, 3, 3, 9, 5, 3, 0, 1, DADE_TYPE_BF16, false, 3e-3},
        {"b2_q8_0", 2, 2, 3, 40, 32, 1, 0, 1, DADE_TYPE_Q8_0, true, 1e-5},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        ModuleGraph g;
        const TensorValue x = g.input({c.B, c.C, c.T});
        // The request order fixes the script names: x is a, the weight is b and the bias, when
        // there is one, is c. Asking for the bias before the weight would silently swap b and c in
        // the reference.
        Conv1dWeights w{g.input({c.O, c.C, c.K}, c.wtype), std::nullopt};
        if (c.bias) w.bias = g.input({c.O});
        const TensorValue y = Conv1dModule({c.C, c.O, c.K, c.s, c.p, c.d, c.bias}).build(g.t.build, x, w);
        if (c.B > 1) {
            // The CPU path convolves each batch item separately and joins the results pairwise, so
            // B = 3 needs 2 concatenations.
            EXPECT_EQ(op_counts(g.t.ctx, y)[DADE_OP_CONCAT], (int) c.B - 1);
        }
        const std::string args = std::to_string(c.s) + ", " + std::to_string(c.p) + ", " + std::to_string(c.d);
        // The bias has one value per output channel, so c[None, :, None] broadcasts it over batch
        // and time. A case without bias must leave the term out, because no third input exists
        // then.
        g.check(y, std::string(kConvRef) + "r = conv1d(a, b, " + args + ")" + (c.bias ? " + c[None, :, None]" : ""),
                c.tol);
    }
}

TEST(AudioModulesConv1d, MetalPerTapPathEqualsImageToColumn) {
    struct Case {
        int64_t C;
        int64_t T;
        int add_taps, acc_taps;
    };
    // K = 3: two later taps. 63 channels → additions; 64 channels and
    // T_out = 10 ≥ 9 → the accumulate operator.
    for (const Case c : {Case{63, 12, 2, 0}, Case{64, 12, 0, 2}}) {
        SCOPED_TRACE(c.C);
        ModuleGraph g;
        // This only changes which lowering build selects. It has to be set before build is called,
        // since the choice is made while the graph is being constructed.
        g.t.build.backend_type = BackendType::metal;
        const TensorValue x = g.input({1, c.C, c.T});
        const Conv1dWeights w{g.input({5, c.C, 3}), g.input({5})};
        // The config fields run in channels, out channels, kernel, stride, padding, dilation,
        // use_bias. With 12 frames and no padding the output has 12-2 = 10 frames, which is enough
        // for the accumulate operator, so the channel count alone decides between the two cases.
        const TensorValue y = Conv1dModule({c.C, 5, 3, 1, 0, 1, true}).build(g.t.build, x, w);
        auto n = op_counts(g.t.ctx, y);
        EXPECT_EQ(n[DADE_OP_MUL_MAT_ACC], c.acc_taps);
        EXPECT_EQ(n[DADE_OP_IM2COL], 0);
        // The first tap is a plain product in both variants. With 63 channels the two later taps
        // are products too, giving 3; with 64 they become accumulating products, leaving 3-2 = 1.
        // The zero IM2COL count above shows that the general path was not taken in either case.
        EXPECT_EQ(n[DADE_OP_MUL_MAT], 3 - c.acc_taps);
        g.check(y, std::string(kConvRef) + "r = conv1d(a, b, 1, 0, 1) + c[None, :, None]", 2e-5);
    }
}

TEST(AudioModulesConv1d, ChannelFastPerTapHelperWithDilationAndBias) {
    ModuleGraph g;
    // Shapes passed to dims list the slowest axis first while ne lists the fastest first, so {12,
    // 5} becomes ne[0] = 5 channels and ne[1] = 12 frames.
    const TensorValue x = g.input({12, 5});  // channel-fast [in_channels 5, frames 12]
    const Conv1dWeights w{g.input({3, 5, 3}, DADE_TYPE_BF16), g.input({3}, DADE_TYPE_F16)};
    dade_tensor * y = conv1d_pertap_channel_fast(g.t.build, w, x.tensor, {5, 3, 3, 1, 0, 2, true});
    ASSERT_EQ(y->ne[0], 3);
    // Dilation 2 spreads three taps over 2*(3-1)+1 = 5 frames, so 12 frames leave 12-4 = 8. These
    // are ASSERTs because the wrap below declares the shape [8, 3], and a comparison under a wrong
    // shape would mean nothing.
    ASSERT_EQ(y->ne[1], 8);
    // The helper returns a raw tensor, so it is wrapped with its logical shape before the check.
    // The reference works channel-first: a.T[None] turns [12, 5] into [1, 5, 12], and [0].T brings
    // the result back to [8, 3].
    g.check(wrap_tensor(y, dims({8, 3}), DADE_TYPE_F32),
            std::string(kConvRef) + "r = (conv1d(a.T[None], b, 1, 0, 2) + c[None, :, None])[0].T", 3e-3);
}

TEST(AudioModulesConv1d, ConvTranspose1dStridesOneToFour) {
    // With a 4-tap kernel the strides run from heavy overlap to none: at s = 1 neighbouring
    // columns share three samples, at s = 4 they only touch. Folding errors in the overlaps would
    // show at the small strides, wrong offsets at the large ones.
    for (int32_t s = 1; s <= 4; s++) {
        for (dade_type wt : {DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_BF16}) {
            SCOPED_TRACE(std::to_string(s) + dade_type_name(wt));
            ModuleGraph g;
            const TensorValue x = g.input({2, 3, 5});
            // A transposed convolution's weight has the input channels first, [3, 2, 4] for 3 in
            // and 2 out, the reverse of Conv1dWeights.
            const ConvTranspose1dWeights w{g.input({3, 2, 4}, wt), g.input({2})};
            const TensorValue y = ConvTranspose1dModule({3, 2, 4, s, 0, 1, true}).build(g.t.build, x, w);
            // Five frames give (5-1)*s+4 samples, so 8 at stride 1 and 20 at stride 4.
            EXPECT_EQ(y.shape.to_string(), "[2, 2, " + std::to_string(4 * s + 4) + "]");
            // the CPU folds one product's columns per item on the host
            EXPECT_EQ(op_counts(g.t.ctx, y)[DADE_OP_CONV_TRANSPOSE_1D], 0);
            // The batch holds two items, and each gets its own host fold.
            EXPECT_EQ(op_counts(g.t.ctx, y)[DADE_OP_CUSTOM], 2);
            g.check(y, std::string(kConvRef) + "r = conv_t(a, b, " + std::to_string(s) + ") + c[None, :, None]",
                    wt == DADE_TYPE_F32 ? 1e-5 : 3e-3);
        }
    }
}

// A decoder's block shape: kernel twice the stride, output channels that
// the threads share unevenly, one item.
TEST(AudioModulesConv1d, ConvTranspose1dDecoderShapeOnTheHost) {
    // Kernel 10 at stride 5 makes every interior sample the sum of two columns, and the length is
    // (13-1)*5+10 = 70. Seven output channels is odd, so an even split between two or four threads
    // is impossible; a channel that is skipped or folded twice at a share's edge would fail the
    // numeric check.
    ModuleGraph g;
    const TensorValue x = g.input({1, 64, 13});
    const ConvTranspose1dWeights w{g.input({64, 7, 10}), g.input({7})};
    const TensorValue y = ConvTranspose1dModule({64, 7, 10, 5, 0, 1, true}).build(g.t.build, x, w);
    EXPECT_EQ(y.shape.to_string(), "[1, 7, 70]");
    g.check(y, std::string(kConvRef) + "r = conv_t(a, b, 5) + c[None, :, None]", 2e-5);
}

TEST(AudioModulesConv1d, Col2imPathIsBuiltForGpuBackends) {
    // This test inspects graph structure and error text only. Nothing here is computed, so plain
    // tensors are enough and no reference script is needed.
    runtime_test::CpuTensors t;
    t.build.backend_type = BackendType::metal;
    const TensorValue x = make_tensor(t.build, DADE_TYPE_F32, dims({2, 3, 10}));
    const ConvTranspose1dWeights w{make_tensor(t.build, DADE_TYPE_F16, dims({3, 2, 4})),
                                   make_tensor(t.build, DADE_TYPE_F32, dims({2}))};
    // Padding 1 is allowed on this path, while the general path insists on 0. It trims one sample
    // from each end: (10-1)*2+4-2*1 = 20 frames.
    const ConvTranspose1dConfig cfg{3, 2, 4, 2, 1, 1, true};
    EXPECT_TRUE(is_conv_transpose1d_col2im_fast_path_eligible(t.build, cfg));
    const TensorValue y = ConvTranspose1dModule(cfg).build(t.build, x, w);
    EXPECT_EQ(y.shape.to_string(), "[2, 2, 20]");
    // One column-to-signal operator per batch item.
    EXPECT_EQ(op_counts(t.ctx, y)[DADE_OP_COL2IM_1D], 2);
    // The missing bias is reported in this path's own words, which differ from the general path's
    // "bias is required when ConvTranspose1dConfig.use_bias is true".
    EXPECT_EQ(error_message([&] { ConvTranspose1dModule(cfg).build(t.build, x, {w.weight, std::nullopt}); }),
              "ConvTranspose1dModule col2im fast path requires bias when use_bias is true");
    // A copy of the context is switched to the CPU, so t.build stays on Metal for the checks that
    // follow. The first check isolates the backend as the reason for refusal, the second isolates
    // dilation 2, since all else matches the eligible config.
    ModuleBuildContext cpu = t.build;
    cpu.backend_type = BackendType::cpu;
    EXPECT_FALSE(is_conv_transpose1d_col2im_fast_path_eligible(cpu, cfg));
    EXPECT_FALSE(is_conv_transpose1d_col2im_fast_path_eligible(t.build, {3, 2, 4, 2, 1, 2, true}));
    // The helper changes the layout. The input is channel-fast, with ne[0] = 3 channels and ne[1]
    // = 10 frames, but the output comes back time-fast, with ne[0] = 20 frames and ne[1] = 2
    // channels. A caller that chains it with another channel-fast step must transpose first.
    const TensorValue xf = make_tensor(t.build, DADE_TYPE_F32, dims({10, 3}));
    dade_tensor * yf = conv_transpose1d_col2im_channel_fast(t.build, w, xf.tensor, cfg);
    EXPECT_EQ(yf->ne[0], 20);
    EXPECT_EQ(yf->ne[1], 2);
}

TEST(AudioModulesConv1d, FastConv1dOneChainForTheWholeBatch) {
    // The two flags are separate because this module adds a bias whenever one is supplied. The F32
    // case sets use_bias to false yet passes a bias, and the reference still adds c; use_bias only
    // makes its absence an error.
    struct Case {
        dade_type wtype;
        bool use_bias, bias_present;
    };
    for (const Case c : {Case{DADE_TYPE_F32, false, true}, Case{DADE_TYPE_BF16, false, false}, Case{DADE_TYPE_F16, true, true}}) {
        SCOPED_TRACE(dade_type_name(c.wtype));
        ModuleGraph g;
        const TensorValue x = g.input({4, 3, 17});
        Conv1dWeights w{g.input({5, 3, 4}, c.wtype), std::nullopt};
        if (c.bias_present) w.bias = g.input({5});
        const TensorValue y = FastConv1dModule({3, 5, 4, 2, 1, 2, c.use_bias}, FastConv1dKind::im2col_fast_1d)
                                  .build(g.t.build, x, w);
        auto n = op_counts(g.t.ctx, y);
        // One column extraction and one product serve all four items, so there is nothing to
        // concatenate, where Conv1dModule on the CPU would need three joins. The output length is
        // (17+2-6-1)//2+1 = 7.
        EXPECT_EQ(n[DADE_OP_IM2COL_FAST_1D], 1);
        EXPECT_EQ(n[DADE_OP_MUL_MAT], 1);
        EXPECT_EQ(n[DADE_OP_CONCAT], 0);
        g.check(y, std::string(kConvRef) + "r = conv1d(a, b, 2, 1, 2)" + (c.bias_present ? " + c[None, :, None]" : ""),
                c.wtype == DADE_TYPE_F32 ? 1e-5 : 3e-3);
    }
}

TEST(AudioModulesConv1d, FailuresInCheckOrder) {
    runtime_test::CpuTensors t;
    ModuleBuildContext & ctx = t.build;
    ModuleBuildContext null_ctx;
    auto make = [&](std::initializer_list<int64_t> d, dade_type ty = DADE_TYPE_F32) { return make_tensor(ctx, ty, dims(d)); };
    // x has 3 channels and only 4 frames. The 5-tap w is therefore one frame too long for an
    // unpadded convolution, while the 3-tap w3 fits and leaves 2 frames. The cases choose between
    // them to decide whether the size check fires.
    const TensorValue x = make({1, 3, 4}), w = make({2, 3, 5}), w3 = make({2, 3, 3});
    const TensorValue wi32 = make({2, 3, 3}, DADE_TYPE_I32), wq = make({2, 3, 32}, DADE_TYPE_Q8_0);
    struct Case {
        const char * name;
        runtime_test::table_fn<void()> f;
        std::string message;
    };
    // Several cases carry more than one fault, so the expected message also fixes which check
    // comes first. In weight_before_size, w3 contradicts the 5-tap config and the output would be
    // 4-5+1 = 0 frames, yet the weight shape is reported. In t_out_zero the required bias is
    // missing too, but the size comes first. In weight_type_before_bias the i32 type wins over the
    // missing bias. Reordering checks inside a module breaks these cases even if each check still
    // works.
    const Case cases[] = {
        {"ctor_dims", [&] { Conv1dModule({3, 0, 5, 1, 0, 1, false}); }, "Conv1dConfig dimensions must be positive"},
        {"ctor_stride", [&] { Conv1dModule({3, 2, 5, 0, 0, 1, false}); }, "Conv1d stride and dilation must be positive"},
        {"null_ctx", [&] { Conv1dModule({3, 2, 5, 1, 0, 1, false}).build(null_ctx, x, {w, std::nullopt}); },
         "ModuleBuildContext.dade is null"},
        {"rank", [&] { Conv1dModule({3, 2, 5, 1, 0, 1, false}).build(ctx, make({3, 4}), {w, std::nullopt}); },
         "input rank mismatch: expected between 3 and 3, got 2"},
        {"input_channels", [&] { Conv1dModule({4, 2, 5, 1, 0, 1, false}).build(ctx, x, {w, std::nullopt}); },
         "input shape mismatch: expected [1, 4, 4], got [1, 3, 4]"},
        {"weight_before_size", [&] { Conv1dModule({3, 2, 5, 1, 0, 1, false}).build(ctx, x, {w3, std::nullopt}); },
         "weight shape mismatch: expected [2, 3, 5], got [2, 3, 3]"},
        {"t_out_zero", [&] { Conv1dModule({3, 2, 5, 1, 0, 1, true}).build(ctx, x, {w, std::nullopt}); },
         "Tensor dimensions must be positive"},
        {"weight_type_before_bias", [&] { Conv1dModule({3, 2, 3, 1, 0, 1, true}).build(ctx, x, {wi32, std::nullopt}); },
         "Conv1dModule does not support weight type with the current dade conv path: i32"},
        {"bias_required", [&] { Conv1dModule({3, 2, 3, 1, 0, 1, true}).build(ctx, x, {w3, std::nullopt}); },
         "bias is required when Conv1dConfig.use_bias is true"},
        {"bias_shape", [&] { Conv1dModule({3, 2, 3, 1, 0, 1, true}).build(ctx, x, {w3, make({3})}); },
         "bias shape mismatch: expected [2], got [3]"},
        {"ct_ctor", [&] { ConvTranspose1dModule({3, 2, 0, 1, 0, 1, false}); },
         "ConvTranspose1dConfig dimensions must be positive"},
        {"ct_dilation_ctor", [&] { ConvTranspose1dModule({3, 2, 3, 1, 0, 0, false}); },
         "ConvTranspose1d stride and dilation must be positive"},
        {"ct_weight", [&] { ConvTranspose1dModule({3, 2, 3, 1, 0, 1, false}).build(ctx, x, {w3, std::nullopt}); },
         "weight shape mismatch: expected [3, 2, 3], got [2, 3, 3]"},
        {"ct_padding", [&] { ConvTranspose1dModule({3, 2, 3, 2, 1, 1, false}).build(ctx, x, {make({3, 2, 3}), std::nullopt}); },
         "ConvTranspose1dModule general path requires padding=0, got 1"},
        {"ct_dilation", [&] { ConvTranspose1dModule({3, 2, 3, 2, 0, 2, false}).build(ctx, x, {make({3, 2, 3}), std::nullopt}); },
         "ConvTranspose1dModule general path requires dilation=1, got 2"},
        {"ct_type",
         [&] { ConvTranspose1dModule({3, 2, 3, 1, 0, 1, false}).build(ctx, x, {make({3, 2, 3}, DADE_TYPE_I32), std::nullopt}); },
         "ConvTranspose1dModule does not support weight type with the current dade conv-transpose path: i32"},
        {"ct_bias", [&] { ConvTranspose1dModule({3, 2, 3, 1, 0, 1, true}).build(ctx, x, {make({3, 2, 3}), std::nullopt}); },
         "bias is required when ConvTranspose1dConfig.use_bias is true"},
        {"fast_ctor", [&] { FastConv1dModule({0, 2, 3, 1, 0, 1, false}, FastConv1dKind::im2col_fast_1d); },
         "FastConv1dModule dimensions must be positive"},
        {"fast_stride", [&] { FastConv1dModule({3, 2, 3, 1, 0, 0, false}, FastConv1dKind::im2col_fast_1d); },
         "FastConv1dModule stride and dilation must be positive"},
        {"fast_q8",
         [&] {
             // Padding 16 is needed to reach the type check: 4+32-31 = 5 frames. Without it the
             // 32-tap kernel would not fit in 4 frames.
             FastConv1dModule({3, 2, 32, 1, 16, 1, false}, FastConv1dKind::im2col_fast_1d).build(ctx, x, {wq, std::nullopt});
         },
         "FastConv1dModule does not support weight type with the current dade conv path: q8_0"},
        {"fast_bias", [&] { FastConv1dModule({3, 2, 3, 1, 0, 1, true}, FastConv1dKind::im2col_fast_1d).build(ctx, x, {w3, std::nullopt}); },
         "bias is required when Conv1dConfig.use_bias is true"},
        {"fast_kind", [&] { FastConv1dModule({3, 2, 3, 1, 0, 1, false}, (FastConv1dKind) 1).build(ctx, x, {w3, std::nullopt}); },
         "FastConv1dModule failed to select an implementation"},
        {"pertap_padding", [&] { conv1d_pertap_channel_fast(ctx, {w3, std::nullopt}, make({3, 8}).tensor, {3, 2, 3, 1, 1, 1, false}); },
         "conv1d_pertap_channel_fast requires padding=0 and stride=1"},
        {"pertap_layout", [&] { conv1d_pertap_channel_fast(ctx, {w3, std::nullopt}, make({3, 8}).tensor, {3, 2, 3, 1, 0, 1, false}); },
         "conv1d_pertap_channel_fast requires contiguous F32 [in_channels, frames] input"},
        {"pertap_null", [&] { conv1d_pertap_channel_fast(ctx, {w3, std::nullopt}, nullptr, {3, 2, 3, 1, 0, 1, false}); },
         "conv1d_pertap_channel_fast requires a dade context and an input tensor"},
        {"col2im_ineligible",
         [&] { conv_transpose1d_col2im_channel_fast(ctx, {w3, std::nullopt}, make({8, 3}).tensor, {3, 2, 3, 1, 0, 1, false}); },
         "conv_transpose1d_col2im_channel_fast called with an ineligible config"},
    };
    for (const auto & c : cases) {
        // The full text is compared, so rewording a module's error message means changing the
        // table as well. The case name identifies the failing row.
        EXPECT_EQ(error_message(c.f), c.message) << c.name;
    }
}

TEST(AudioModulesConv1d, InputsUnchangedAndRepeatedBuildsIndependent) {
    ModuleGraph g;
    const TensorValue x = g.input({2, 3, 9});
    const Conv1dWeights w{g.input({4, 3, 3}), g.input({4})};
    const Conv1dModule m({3, 4, 3, 1, 1, 1, true});
    // The failed build comes first on purpose: the same module and context must still give correct
    // results afterwards.
    EXPECT_THROW(m.build(g.t.build, x, {w.weight, std::nullopt}), std::runtime_error);
    const TensorValue y1 = m.build(g.t.build, x, w);
    const TensorValue y2 = m.build(g.t.build, x, w);
    EXPECT_NE(y1.tensor, y2.tensor);
    // Joining along the batch axis puts both results into one graph, so a single check covers
    // them. If the second build had altered x, the weights or the first result, one half would
    // differ from the reference.
    const TensorValue both = ConcatModule({0, false}).build(g.t.build, y1, y2);
    g.check(both, std::string(kConvRef) + "y = conv1d(a, b, 1, 1, 1) + c[None, :, None]\nr = np.concatenate([y, y])");
}

}  // namespace test_modules_conv1d
