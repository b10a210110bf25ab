// Activation modules computed on the CPU backend against numpy counterparts
// (GELU's exact form through Python's math.erf), the alias-free activation
// against a plain polyphase loop (two phase filters, interleave, scale by R,
// SnakeBeta, replicated left pad, stride-R down filter), and the failure
// table with exact messages.
#include <gtest/gtest.h>

#include <functional>

#include "framework/modules/activations.h"
#include "module_test_util.h"
#include "table_fn.h"

namespace test_modules_activations {

using namespace engine::modules;
using namespace module_test;
using audio_test::error_message;

namespace {

// Widened to float64 so the reference does not carry float32 rounding of its own, and wrapped in
// parentheses so that it can be spliced into a longer product, as the silu row does with "a * " in
// front of it.
const char * kSigmoid = "(1 / (1 + np.exp(-a.astype(np.float64))))";

}  // namespace

// For each row the module is built into a fresh graph, run, and compared with the value numpy
// gives for the row's expression over the same data. The input is named a in these expressions;
// tests with more inputs call them b, c and so on, in the order they were added to the graph.
TEST(AudioModulesActivations, ElementwiseFamilyAgainstNumpy) {
    using Build = std::function<TensorValue(ModuleBuildContext &, const TensorValue &)>;
    // Rows are filled by position, so a row that sets its own tolerance must also spell out the
    // positive flag before it, as gelu_tanh does with false, 1e-3.
    struct Case {
        const char * name;
        Build build;
        std::string expr;
        bool positive = false;
        double tol = 2e-5;
    };
    // The copy is needed because "a * " + sig requires a std::string on one side; two character
    // pointers cannot be added.
    const std::string sig = kSigmoid;
    // GeluModule's number picks the formula: 0 is the erf form, 1 the tanh form and 2 the sigmoid
    // form with factor 1.702. math.erf takes one scalar at a time, so that row loops over the
    // flattened input and assigns r itself. The softmax row subtracts the maximum along the last
    // axis before exponentiating, which leaves the quotient unchanged and keeps the exponentials
    // at or below 1.
    const Case cases[] = {
        {"relu", [](auto & c, auto & x) { return ReluModule().build(c, x); }, "np.maximum(a, 0)"},
        {"leaky", [](auto & c, auto & x) { return LeakyReluModule({0.1f}).build(c, x); },
         "np.where(a > 0, a, a * np.float32(0.1))"},
        {"sigmoid", [](auto & c, auto & x) { return SigmoidModule().build(c, x); }, sig},
        {"tanh", [](auto & c, auto & x) { return TanhModule().build(c, x); }, "np.tanh(a)"},
        {"sqrt", [](auto & c, auto & x) { return SqrtModule().build(c, x); }, "np.sqrt(a)", true},
        {"gelu_erf", [](auto & c, auto & x) { return GeluModule({0}).build(c, x); },
         "import math\nr = np.array([0.5 * v * (1 + math.erf(v / math.sqrt(2))) for v in a.astype(float).ravel()])"},
        {"gelu_tanh", [](auto & c, auto & x) { return GeluModule({1}).build(c, x); },
         "0.5 * a * (1 + np.tanh(np.sqrt(2 / np.pi) * (a + 0.044715 * a**3)))", false, 1e-3},  // the library's F16 table
        {"gelu_sigmoid", [](auto & c, auto & x) { return GeluModule({2}).build(c, x); },
         "a / (1 + np.exp(-1.702 * a.astype(np.float64)))"},
        {"silu", [](auto & c, auto & x) { return SiluModule().build(c, x); }, "a * " + sig},
        {"selu", [](auto & c, auto & x) { return SeluModule().build(c, x); },
         "1.050701 * np.where(a > 0, a, 1.6732632 * np.expm1(a))"},
        {"swooshl", [](auto & c, auto & x) { return SwooshLModule().build(c, x); },
         "np.log1p(np.exp(a - 4.0)) - 0.08 * a - 0.035"},
        {"swooshr", [](auto & c, auto & x) { return SwooshRModule().build(c, x); },
         "np.log1p(np.exp(a - 1.0)) - 0.08 * a - 0.3132617"},
        {"elu", [](auto & c, auto & x) { return EluModule().build(c, x); }, "np.where(a > 0, a, np.expm1(a))"},
        {"softmax", [](auto & c, auto & x) { return SoftmaxModule().build(c, x); },
         "np.exp(a - a.max(-1, keepdims=True)) / np.exp(a - a.max(-1, keepdims=True)).sum(-1, keepdims=True)"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        ModuleGraph g;
        std::vector<float> data = random_values(2 * 3 * 7, 11);
        // Rows marked positive take the absolute value first, since the square root of a negative
        // number is NaN and could not be compared.
        for (auto & v : data) v = c.positive ? std::fabs(v) * 4 : v * 4;
        const TensorValue x = g.input({2, 3, 7}, DADE_TYPE_F32, data);
        // The script must leave its result in r. A row that starts with an import already does so;
        // any other row is a bare expression, so "np.tanh(a)" becomes "r = np.tanh(a)".
        const std::string expr = c.expr.rfind("import", 0) == 0 ? c.expr : "r = " + c.expr;
        const std::vector<float> got = g.run(c.build(g.t.build, x));
        runtime_test::expect_close(got, runtime_test::numpy_values(g.prelude() + expr), c.tol);
    }
}

// Exact points where the closed forms are easy to get wrong. At minus infinity expm1 is -1, so
// SELU must settle at -1.050701 * 1.6732632 = -1.7580993. A formulation that multiplies the unused
// branch by zero would give NaN there, because 0 times infinity is NaN, and the comparison would
// fail.
TEST(AudioModulesActivations, SeluAndSwooshAtTheirEdges) {
    ModuleGraph g;
    const TensorValue x = g.input({3}, DADE_TYPE_F32, {0.0f, -INFINITY, 0.0f});
    const std::vector<float> selu = g.run(SeluModule().build(g.t.build, x));
    EXPECT_EQ(selu[0], 0.0f);
    EXPECT_NEAR(selu[1], -1.7580993f, 1e-6);
    ModuleGraph l, r;
    // At zero SwooshL is log(1 + e^-4) - 0.035 = 0.01815 - 0.035 = -0.01685. SwooshR is log(1 +
    // e^-1) - 0.3132617, where the offset cancels the logarithm, so the curve passes through the
    // origin.
    EXPECT_NEAR(l.run(SwooshLModule().build(l.t.build, l.input({1}, DADE_TYPE_F32, {0.0f})))[0], -0.01685f, 1e-5);
    EXPECT_NEAR(r.run(SwooshRModule().build(r.t.build, r.input({1}, DADE_TYPE_F32, {0.0f})))[0], 0.0f, 1e-6);
}

// The last dimension is split in two: the first half is the signal and the sigmoid of the second
// half scales it, so 6 values become 3. The contiguous_gate flag must not alter the numbers, which
// is why both settings share one expected expression.
TEST(AudioModulesActivations, GluGatesWithTheSecondHalfInEveryType) {
    struct Case {
        dade_type type;
        bool contiguous_gate;
        double tol;
    };
    // Tolerances widen with the element type because F16 keeps 10 fraction bits and BF16 keeps 7,
    // against 23 for F32.
    for (const Case c : {Case{DADE_TYPE_F32, false, 1e-6}, Case{DADE_TYPE_F32, true, 1e-6},
                         Case{DADE_TYPE_F16, false, 2e-3}, Case{DADE_TYPE_BF16, true, 2e-2}}) {
        SCOPED_TRACE(dade_type_name(c.type));
        ModuleGraph g;
        const TensorValue x = g.input({2, 3, 6}, c.type);
        const TensorValue y = GLUModule({c.contiguous_gate}).build(g.t.build, x);
        EXPECT_EQ(y.shape.to_string(), "[2, 3, 3]");
        g.check(y, "a[..., :3] / (1 + np.exp(-a[..., 3:].astype(np.float64)))", c.tol);
    }
}

TEST(AudioModulesActivations, SnakeFamilyPerChannel) {
    {
        ModuleGraph g;
        const TensorValue x = g.input({2, 8, 13});
        std::vector<float> alpha(8);
        // Alpha runs from 0.3 to 3.1 in steps of 0.4. Each channel gets a different value, so
        // applying one channel's alpha to another shows up, and none is zero, since the formula
        // divides by alpha.
        for (int i = 0; i < 8; i++) alpha[i] = 0.3f + 0.4f * (float) i;
        const TensorValue al = g.input({8}, DADE_TYPE_F32, alpha);
        g.check(Snake1dModule({8}).build(g.t.build, x, {al}),
                "a + np.sin(a * b[:, None]) ** 2 / b[:, None]", 2e-5);
    }
    {
        ModuleGraph g;
        // Snake1d also takes an alpha with the full shape of the input. Each element then has its
        // own value, so the reference needs no added time axis on b.
        const TensorValue x = g.input({1, 4, 5});
        std::vector<float> alpha = random_values(20, 4);
        for (auto & v : alpha) v = 0.5f + std::fabs(v);
        const TensorValue al = g.input({1, 4, 5}, DADE_TYPE_F32, alpha);
        g.check(Snake1dModule({4}).build(g.t.build, x, {al}), "a + np.sin(a * b) ** 2 / b", 2e-5);
    }
    // With log_scale the parameters are stored as logarithms and exponentiated before use, so raw
    // random values of either sign are valid. Without it they are used directly and are moved to
    // 0.5 or above to keep the divisor away from zero.
    for (bool log_scale : {false, true}) {
        SCOPED_TRACE(log_scale);
        ModuleGraph g;
        const TensorValue x = g.input({3, 6, 9});
        std::vector<float> ab = random_values(6, 8);
        if (!log_scale) {
            for (auto & v : ab) v = 0.5f + std::fabs(v);
        }
        // Alpha is added before beta, which makes them b and c in the expression. Beta must also
        // stay the last input added, because its data is edited below through g.inputs.back().
        const TensorValue al = g.input({6}, DADE_TYPE_F32, ab), be = g.input({6}, DADE_TYPE_F16);
        if (!log_scale) {
            // The round trip through F16 leaves values that the F16 tensor can hold exactly, so
            // storing them there adds no rounding that the reference would lack.
            for (auto & v : g.inputs.back().data) v = dade_fp16_to_fp32(dade_fp32_to_fp16(0.5f + std::fabs(v)));
        }
        // Alpha sets the frequency inside the sine and beta the divisor outside it. The small 1e-9
        // added to beta in the expression is part of the expected formula.
        const std::string A = log_scale ? "np.exp(b)[:, None]" : "b[:, None]";
        const std::string B = log_scale ? "np.exp(c)[:, None]" : "c[:, None]";
        g.check(SnakeBeta1dModule({6, log_scale}).build(g.t.build, x, {al, be}),
                "a + np.sin(a * " + A + ") ** 2 / (" + B + " + 1e-9)", 5e-5);
    }
}

TEST(AudioModulesActivations, AliasFreeActivationAgainstPolyphaseLoop) {
    // K = 12 taps at ratio 2 give P = 12 / 2 = 6 taps for each of the two phase filters. The
    // Python text repeats these sizes as literals, so a change here must be made there too.
    const int64_t C = 3, T = 10, K = 12, P = 6;
    ModuleGraph g;
    const TensorValue x = g.input({1, C, T});
    // The order of creation fixes the script's names: x is a, alpha b, inv_beta c, even d, odd e
    // and down f. The amplitude arrives already inverted and is multiplied in, so random values
    // near zero do no harm.
    const TensorValue alpha = g.input({C}), inv_beta = g.input({C});
    const TensorValue even = g.input({C, 1, 1, P}), odd = g.input({C, 1, 1, P}), down = g.input({C, 1, 1, K});
    const TensorValue y = AliasFreeActivationModule({C, K, 2, 0}).build(g.t.build, x, {alpha, inv_beta, even, odd, down});
    EXPECT_EQ(y.shape.to_string(), "[1, 3, 10]");
    // Each phase pads 5 zeros on the left, so output n sees inputs n-5 to n, without flipping the
    // filter. The 10 frames become 20 samples, then 31 after 11 copies of the first sample are put
    // in front. Window t starts at 2t and its last tap falls on upsampled sample 2t, so the result
    // is causal and again has 10 frames.
    g.check(y, R"(x = a[0].astype(np.float64)
C, T, K, P = 3, 10, 12, 6
def phase(f):
    xp = np.concatenate([np.zeros((C, P - 1)), x], 1)
    return np.array([[np.dot(f[ch], xp[ch, n:n + P]) for n in range(T)] for ch in range(C)])
u = np.empty((C, 2 * T))
u[:, 0::2] = phase(d.reshape(C, P))
u[:, 1::2] = phase(e.reshape(C, P))
u *= 2
act = u + np.sin(u * b[:, None]) ** 2 * c[:, None]
pad = np.concatenate([np.repeat(act[:, :1], K - 1, 1), act], 1)
fd = f.reshape(C, K)
r = np.array([[np.dot(fd[ch], pad[ch, 2 * t:2 * t + K]) for t in range(T)] for ch in range(C)]))",
            1e-4);
}

TEST(AudioModulesActivations, FailuresWithExactMessages) {
    runtime_test::CpuTensors t;
    ModuleBuildContext & ctx = t.build;
    // Default-constructed, so its dade pointer is null. Pairing it with another error shows which
    // check runs first: the bad GELU mode is reported even though the context is null as well.
    ModuleBuildContext null_ctx;
    // These tensors carry a shape and a type but no data, which is enough because no graph is run
    // in this test.
    auto f32 = [&](std::initializer_list<int64_t> d) { return make_tensor(ctx, DADE_TYPE_F32, dims(d)); };
    const TensorValue x = f32({1, 8, 100}), a8 = f32({8});
    const TensorValue c3 = f32({3}), p6 = f32({3, 1, 1, 6}), k12 = f32({3, 1, 1, 12});
    struct Case {
        const char * name;
        runtime_test::table_fn<void()> f;
        std::string message;
    };
    // Several rows pin down more than one rule. Snake1d with size 100 fails on [1, 8, 100], so the
    // last axis is not taken for the channels. SnakeBeta1d rejects a full-shape alpha that Snake1d
    // would accept. Ratio 0 gives the same message as 5, so it has to be caught before it is used
    // as a divisor. The channel mismatch is reported although the parameter list is empty, so that
    // check comes before the filters are looked at.
    const Case cases[] = {
        {"gelu_mode_before_ctx", [&] { GeluModule({3}).build(null_ctx, x); }, "Unsupported GELU approximation mode"},
        {"relu_null", [&] { ReluModule().build(null_ctx, x); }, "ModuleBuildContext.dade is null"},
        {"glu_odd", [&] { GLUModule().build(ctx, f32({2, 5})); }, "GLU input last dimension must be even"},
        {"snake_ctor", [&] { Snake1dModule({0}); }, "Snake1dConfig.hidden_size must be positive"},
        {"snake_axis", [&] { Snake1dModule({100}).build(ctx, x, {a8}); }, "Snake1d input hidden dimension mismatch"},
        {"snake_rank", [&] { Snake1dModule({8}).build(ctx, f32({8}), {a8}); },
         "input rank mismatch: expected between 2 and 4, got 1"},
        {"snake_alpha", [&] { Snake1dModule({8}).build(ctx, x, {f32({4})}); },
         "alpha shape mismatch: expected [8], got [4]"},
        {"snakebeta_ctor", [&] { SnakeBeta1dModule({0, false}); }, "SnakeBeta1dConfig.hidden_size must be positive"},
        {"snakebeta_full_alpha", [&] { SnakeBeta1dModule({8, false}).build(ctx, x, {x, a8}); },
         "alpha rank mismatch: expected [8], got [1, 8, 100]"},
        {"snakebeta_beta", [&] { SnakeBeta1dModule({8, false}).build(ctx, x, {a8, c3}); },
         "beta shape mismatch: expected [8], got [3]"},
        {"af_channels", [&] { AliasFreeActivationModule({0, 12, 2, 0}); },
         "AliasFreeActivationConfig.channels must be positive"},
        {"af_kernel", [&] { AliasFreeActivationModule({3, 0, 2, 0}); },
         "AliasFreeActivationConfig.kernel_size must be positive"},
        {"af_ratio", [&] { AliasFreeActivationModule({3, 12, 5, 0}); },
         "AliasFreeActivationConfig.upsample_ratio must divide kernel_size"},
        {"af_ratio0", [&] { AliasFreeActivationModule({3, 12, 0, 0}); },
         "AliasFreeActivationConfig.upsample_ratio must divide kernel_size"},
        {"af_channel", [&] { AliasFreeActivationModule({3, 12, 2, 0}).build(ctx, f32({1, 4, 10}), {}); },
         "AliasFreeActivation input channel mismatch"},
        {"af_down", [&] { AliasFreeActivationModule({3, 12, 2, 0}).build(ctx, f32({1, 3, 10}), {c3, c3, p6, p6, p6}); },
         "down_filter shape mismatch: expected [3, 1, 1, 12], got [3, 1, 1, 6]"},
        {"af_batch", [&] { AliasFreeActivationModule({3, 12, 2, 0}).build(ctx, f32({2, 3, 10}), {c3, c3, p6, p6, k12}); },
         "AliasFreeActivation requires batch 1, got 2"},
        {"af_r3",
         [&] {
             // Ratio 3 divides 12, so the constructor accepts it, and the phase filters have the
             // matching 12 / 3 = 4 taps. That leaves the ratio itself as the reason for the build
             // to fail.
             AliasFreeActivationModule({3, 12, 3, 0})
                 .build(ctx, f32({1, 3, 10}), {c3, c3, f32({3, 1, 1, 4}), f32({3, 1, 1, 4}), k12});
         },
         "AliasFreeActivation requires upsample_ratio 2, got 3"},
        {"af_kind", [&] { AliasFreeActivationModule({3, 12, 2, 1}).build(ctx, f32({1, 3, 10}), {c3, c3, p6, p6, k12}); },
         "Unsupported alias-free activation kind"},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(error_message(c.f), c.message) << c.name;
    }
}

TEST(AudioModulesActivations, Schemas) {
    // Entry i here belongs to entry i of the names below, so a new module must be added at the
    // same position in both arrays.
    const ModuleSchema * all[] = {&ReluModule::static_schema(),     &LeakyReluModule::static_schema(),
                                  &SigmoidModule::static_schema(),  &TanhModule::static_schema(),
                                  &SqrtModule::static_schema(),     &GeluModule::static_schema(),
                                  &SiluModule::static_schema(),     &SeluModule::static_schema(),
                                  &SwooshLModule::static_schema(),  &SwooshRModule::static_schema(),
                                  &EluModule::static_schema(),      &SoftmaxModule::static_schema(),
                                  &GLUModule::static_schema(),      &Snake1dModule::static_schema(),
                                  &SnakeBeta1dModule::static_schema(), &AliasFreeActivationModule::static_schema()};
    const char * names[] = {"ReLU", "LeakyReLU", "Sigmoid", "Tanh",   "Sqrt",    "GELU",    "SiLU",        "SELU",
                            "SwooshL", "SwooshR", "ELU", "Softmax", "GLU", "Snake1d", "SnakeBeta1d", "AliasFreeActivation"};
    // The literal 16 is the length of both arrays and has to grow with them, or later entries go
    // unchecked.
    for (size_t i = 0; i < 16; i++) {
        EXPECT_STREQ(all[i]->name, names[i]);
        EXPECT_STREQ(all[i]->category, "nn.activation");
        EXPECT_STREQ(all[i]->inputs[0].name, "input");
    }
    const ModuleSchema & af = AliasFreeActivationModule::static_schema();
    // An ASSERT, because the lines below read index 5 and must not run on a shorter table. The six
    // inputs are the activations followed by the five parameters in the order the build call takes
    // them.
    ASSERT_EQ(af.input_count, 6u);
    EXPECT_STREQ(af.inputs[5].name, "down_filter");
    EXPECT_TRUE(af.inputs[5].parameter);
    EXPECT_STREQ(SwooshLModule::static_schema().description, "Applies Zipformer SwooshL activation elementwise.");
    EXPECT_STREQ(SnakeBeta1dModule::static_schema().description,
                 "Applies SnakeBeta activation over channel-time tensors using per-channel alpha and beta.");
}

}  // namespace test_modules_activations
