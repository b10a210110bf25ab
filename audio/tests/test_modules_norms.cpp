// Normalisation and lookup modules on the CPU backend against numpy
// counterparts, the bias norm of a row equal to its bias (finite, zero),
// and the failure tables with exact messages.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "framework/modules/layout.h"
#include "framework/modules/lookup.h"
#include "framework/modules/normalization.h"
#include "module_test_util.h"
#include "table_fn.h"

namespace test_modules_norms {

using namespace engine::modules;
using namespace module_test;
using audio_test::error_message;

namespace {

// Runs small module graphs and compares their floats with numpy expressions kept as strings, which
// leave their answer in r. Inputs take the letters a, b, c in the order they join the ModuleGraph,
// so reordering the g.input calls changes what an expression means. The helper functions in this
// string work in float64, average over the last axis and add eps inside the square root; a test
// prepends the string when its expression calls ln or rms. The failure table uses no numpy: it
// builds modules on unallocated tensors and compares exception texts, and the schema test reads
// static descriptions alone.
const char * kLayerNorm = "def ln(x, eps):\n"
                          "    x = x.astype(np.float64)\n"
                          "    m = x.mean(-1, keepdims=True)\n"
                          "    return (x - m) / np.sqrt(((x - m) ** 2).mean(-1, keepdims=True) + eps)\n"
                          "def rms(x, eps):\n"
                          "    x = x.astype(np.float64)\n"
                          "    return x / np.sqrt((x ** 2).mean(-1, keepdims=True) + eps)\n";

}  // namespace

// A table of builders shares one loop; a case supplies the module, the parameters it takes and the
// matching numpy expression.
TEST(AudioModulesNorms, LastAxisNormsAgainstNumpy) {
    struct Case {
        const char * name;
        std::function<TensorValue(ModuleBuildContext &, const TensorValue &, const NormWeights &)> build;
        // These flags decide which parameter inputs the loop creates and must agree with
        // use_weight and use_bias in the builder. They also fix the letters: with a weight present
        // the bias is c, but without one it would become b.
        bool weight, bias;
        dade_type wtype;
        const char * expr;
        double tol;
    };
    const Case cases[] = {
        {"layernorm", [](auto & c, auto & x, auto & w) { return LayerNormModule({7, 1e-5f, true, true, false}).build(c, x, w); },
         true, true, DADE_TYPE_F32, "ln(a, 1e-5) * b + c", 1e-5},
        {"layernorm_plain_strided",
         [](auto & c, auto & x, auto & w) {
             // The transpose turns the [7, 5] input into [5, 7], so the norm receives a view whose
             // last dimension is not adjacent in memory. The reference uses a.T for the same
             // reason.
             const TensorValue xt = TransposeModule({{1, 0, 2, 3}, 2}).build(c, x);
             return LayerNormModule({7, 1e-3f, false, false, false}).build(c, xt, w);
         },
         false, false, DADE_TYPE_F32, "ln(a.T, 1e-3)", 1e-5},
        {"rmsnorm_f16_weight", [](auto & c, auto & x, auto & w) { return RMSNormModule({7, 1e-6f, true, false, false}).build(c, x, w); },
         true, false, DADE_TYPE_F16, "rms(a, 1e-6) * b", 1e-5},
        {"gemma", [](auto & c, auto & x, auto & w) { return GemmaRMSNormModule({7, 1e-6f, true, false, false}).build(c, x, w); },
         true, false, DADE_TYPE_BF16, "rms(a, 1e-6) * (1 + b)", 1e-5},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        ModuleGraph g;
        // The shape is picked by the case name: a name containing "strided" gets the two-axis
        // input its transpose expects. Renaming such a case would hand it the [2, 5, 7] input
        // instead.
        const bool strided = std::string(c.name).find("strided") != std::string::npos;
        const TensorValue x = strided ? g.input({7, 5}) : g.input({2, 5, 7});
        NormWeights w;
        // Weight is added before bias so that they become b and c. A parameter the case does not
        // use stays an empty TensorValue.
        if (c.weight) w.weight = g.input({7}, c.wtype);
        if (c.bias) w.bias = g.input({7});
        const TensorValue y = c.build(g.t.build, x, w);
        const std::vector<float> got = g.run(y);
        // The helper definitions go between the input prelude and the final assignment, since ln
        // and rms must exist before the expression calls them.
        runtime_test::expect_close(got, runtime_test::numpy_values(g.prelude() + kLayerNorm + "r = " + c.expr), c.tol);
    }
}

TEST(AudioModulesNorms, ChannelFirstNormsAgainstNumpy) {
    for (bool rank4 : {false, true}) {
        SCOPED_TRACE(rank4 ? "rank4" : "rank3");
        ModuleGraph g;
        // Eight channels in four groups give two channels a group, so one mean and variance cover
        // 2 * 11 = 22 values at rank 3 and 2 * 3 * 5 = 30 at rank 4. The reference gets the same
        // sets by reshaping to (2, 4, -1).
        const TensorValue x = rank4 ? g.input({2, 8, 3, 5}) : g.input({2, 8, 11});
        NormWeights w{g.input({8}), g.input({8})};
        const TensorValue y = GroupNormModule({8, 4, 1e-5f, true, true}).build(g.t.build, x, w);
        // Weight and bias hold one value a channel. The extra None axes line them up with axis 1;
        // without them numpy would try to match the 8 values with the last axis.
        const std::string bshape = rank4 ? "[None, :, None, None]" : "[None, :, None]";
        g.check(y,
                "x = a.astype(np.float64); gr = x.reshape(2, 4, -1)\n"
                "n = ((gr - gr.mean(-1, keepdims=True)) / np.sqrt(gr.var(-1, keepdims=True) + 1e-5)).reshape(x.shape)\n"
                "r = n * b" + bshape + " + c" + bshape,
                1e-4);
    }
    {
        // The eval form takes a ready scale and bias, so the expected result is a plain a * scale
        // + bias with no mean or variance taken from the input. The scale is F16 here to cover
        // mixed types.
        ModuleGraph g;
        const TensorValue x = g.input({2, 3, 6}), s = g.input({3}, DADE_TYPE_F16), b = g.input({3});
        g.check(BatchNorm1dEvalModule({3}).build(g.t.build, x, {s, b}), "a * b[None, :, None] + c[None, :, None]");
    }
    {
        ModuleGraph g;
        const TensorValue x = g.input({1, 4, 3, 2}), s = g.input({4}), b = g.input({4});
        g.check(BatchNorm2dEvalModule({4}).build(g.t.build, x, {s, b}),
                "a * b[None, :, None, None] + c[None, :, None, None]");
    }
    // Scale and shift come either as one value a channel, [8], or as a full tensor shaped like the
    // input. The per-channel form needs a trailing axis in numpy, [8, 1], to spread over the 9
    // steps.
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "full" : "per_channel");
        ModuleGraph g;
        const TensorValue x = g.input({2, 8, 9});
        const TensorValue ga = full ? g.input({2, 8, 9}) : g.input({8});
        const TensorValue be = full ? g.input({2, 8, 9}) : g.input({8});
        const std::string idx = full ? "" : "[:, None]";
        // ln averages over the last axis, which here is the 9 steps and not the 8 hidden channels,
        // so a channel is normalised on its own within its batch entry.
        g.check(AdaptiveInstanceNorm1dModule({8, 1e-5f}).build(g.t.build, x, {ga, be}),
                std::string(kLayerNorm) + "r = ln(a, 1e-5) * b" + idx + " + c" + idx, 1e-4);
    }
}

TEST(AudioModulesNorms, PixelAndBiasNorm) {
    // The axis is pasted unchanged into numpy's mean, so -1 must count from the end in the module
    // as well. The sizes 2, 4 and 5 differ, which makes a mix-up of axes show in the values.
    for (int axis : {1, -1, 0}) {
        SCOPED_TRACE(axis);
        ModuleGraph g;
        const TensorValue x = g.input({2, 4, 5});
        g.check(PixelNormModule({axis, 1e-8f}).build(g.t.build, x),
                "r = a / np.sqrt((a.astype(np.float64) ** 2).mean(" + std::to_string(axis) + ", keepdims=True) + 1e-8)",
                1e-5);
    }
    // The scale is given as a logarithm: 0 multiplies by 1 and log(2) by 2. std::to_string keeps
    // six decimals, so numpy sees 0.693147; the relative error of about 2e-7 is well below the
    // 1e-5 tolerance.
    for (float log_scale : {0.0f, std::log(2.0f)}) {
        ModuleGraph g;
        const TensorValue x = g.input({3, 2, 6}), b = g.input({6});
        // The bias is subtracted only inside the root mean square; the numerator is the input
        // itself. The reference has no eps, so it needs rows that differ from the bias.
        g.check(BiasNormModule({6}).build(g.t.build, x, {b, log_scale}),
                "r = a / np.sqrt(((a.astype(np.float64) - b) ** 2).mean(-1, keepdims=True)) * np.exp(np.float32(" +
                    std::to_string(log_scale) + "))",
                1e-5);
    }
    // The second row equals the bias: its root mean square is zero, yet the
    // output stays finite (zero); the first row is normalised as usual.
    ModuleGraph g;
    // The six values fill two rows of three, and the last three repeat the bias exactly, so their
    // differences are exactly zero with no rounding left over.
    const TensorValue x = g.input({2, 3}, DADE_TYPE_F32, {1.0f, 2.0f, 3.0f, 0.5f, -0.5f, 0.25f});
    const TensorValue b = g.input({3}, DADE_TYPE_F32, {0.5f, -0.5f, 0.25f});
    const std::vector<float> y = g.run(BiasNormModule({3}).build(g.t.build, x, {b, 0.0f}));
    // A plain division would give 0.5 / 0, which is infinity, and this loop would catch it.
    for (int i = 3; i < 6; i++) {
        EXPECT_TRUE(std::isfinite(y[i])) << i;
    }
    // The first row minus the bias is 0.5, 2.5, 2.75, with squares 0.25, 6.25 and 7.5625. Their
    // mean is 4.6875 and its root about 2.165, so y[0] is about 0.462 and y[2] about 1.386.
    const double rms = std::sqrt((0.25 + 6.25 + 7.5625) / 3.0);
    EXPECT_NEAR(y[0], 1.0 / rms, 1e-6);
    EXPECT_NEAR(y[2], 3.0 / rms, 1e-6);
}

TEST(AudioModulesLookup, RowsByIdForEveryRankAndWeightType) {
    struct Case {
        std::vector<int64_t> ids;
        dade_type wtype;
        double tol;
    };
    // Tolerance is zero because a lookup picks out rows without computing on them, so the stored
    // weights should come back exactly, F16 and Q8_0 included.
    const Case cases[] = {{{3}, DADE_TYPE_F32, 0}, {{2, 5}, DADE_TYPE_F16, 0}, {{1, 2, 5}, DADE_TYPE_Q8_0, 0}};
    for (const auto & c : cases) {
        SCOPED_TRACE(dade_type_name(c.wtype));
        ModuleGraph g;
        const TensorShape s = TensorShape::from_dims(std::span<const int64_t>(c.ids));
        std::vector<float> ids;
        // Stepping by 7 modulo 9 keeps ids within the nine rows and out of order: 0, 7, 5, 3, 1,
        // 8, 6, 4, 2, then 0 again. The ten-id case therefore reads all nine rows and repeats one.
        for (int64_t i = 0; i < s.num_elements(); i++) ids.push_back((float) ((i * 7) % 9));
        TensorValue idx = make_tensor(g.t.build, DADE_TYPE_I32, s);
        // The index tensor is made by hand and registered with its data here, ahead of the weight,
        // so that the ids are a and the table is b. The ids are kept as floats, which hold such
        // small integers exactly, and numpy casts them back.
        g.inputs.push_back({idx, ids});
        const TensorValue w = g.input({9, 32}, c.wtype);
        const std::vector<std::function<TensorValue()>> builds = {
            [&] { return EmbeddingModule({9, 32}).build(g.t.build, idx, w); },
            [&] { return CodebookLookupModule({9, 32}).build(g.t.build, idx, w); }};
        // The rank picks the module: ranks 1 and 3 go through CodebookLookupModule, rank 2 through
        // EmbeddingModule. Only the chosen builder runs, so the other adds nothing to the graph.
        const TensorValue y = builds[c.ids.size() % 2]();
        // The result keeps the index shape and gains the row width as a new last axis: [2, 5] ids
        // give [2, 5, 32].
        EXPECT_EQ(y.shape.rank, s.rank + 1);
        EXPECT_EQ(y.shape.last_dim(), 32);
        g.check(y, "b[a.astype(int)].ravel()", c.tol);
    }
}

// Bad configurations must throw from the constructor, and bad tensors from build. The tensors
// carry type and shape but are never allocated, so the checks have to work without reading data.
TEST(AudioModulesNorms, FailuresWithExactMessages) {
    runtime_test::CpuTensors t;
    ModuleBuildContext & ctx = t.build;
    auto f32 = [&](std::initializer_list<int64_t> d) { return make_tensor(ctx, DADE_TYPE_F32, dims(d)); };
    const TensorValue x = f32({2, 7}), w7 = f32({7}), ids = make_tensor(ctx, DADE_TYPE_I32, dims({3}));
    struct Case {
        const char * name;
        runtime_test::table_fn<void()> f;
        std::string message;
    };
    // NaN compares false with everything, so norm_eps_nan passes only if the check asks for eps >
    // 0 rather than refusing eps <= 0. Some rows break two rules to pin the order of checks:
    // emb_type_first has a float type and rank 4, and the type message must win; bn2_rank also
    // lacks parameters, yet the rank is reported.
    const Case cases[] = {
        {"norm_hidden", [&] { LayerNormModule({0, 1e-5f, false, false, false}); }, "NormConfig.hidden_size must be positive"},
        {"norm_eps", [&] { RMSNormModule({7, 0.0f, false, false, false}); }, "NormConfig.eps must be positive"},
        {"norm_eps_nan", [&] { RMSNormModule({7, NAN, false, false, false}); }, "NormConfig.eps must be positive"},
        {"gemma_flags", [&] { GemmaRMSNormModule({7, 1e-5f, true, true, false}); },
         "GemmaRMSNormConfig requires use_weight=true and use_bias=false"},
        {"rms_weight", [&] { RMSNormModule({7, 1e-5f, true, false, false}).build(ctx, x, {}); },
         "weight is required when NormConfig.use_weight is true"},
        {"ln_bias", [&] { LayerNormModule({7, 1e-5f, false, true, false}).build(ctx, x, {}); },
         "bias is required when NormConfig.use_bias is true"},
        {"gemma_weight", [&] { GemmaRMSNormModule({7, 1e-5f, true, false, false}).build(ctx, f32({2, 3}), {}); },
         "GemmaRMSNorm weight is required"},
        {"ln_input", [&] { LayerNormModule({8, 1e-5f, false, false, false}).build(ctx, x, {}); },
         "input last dimension mismatch: expected 8, got 7"},
        {"gn_div", [&] { GroupNormModule({6, 4, 1e-5f, false, false}); }, "GroupNormConfig.channels must be divisible by groups"},
        {"gn_groups", [&] { GroupNormModule({6, 0, 1e-5f, false, false}); }, "GroupNormConfig.groups must be positive"},
        {"gn_eps", [&] { GroupNormModule({6, 3, -1.0f, false, false}); }, "GroupNormConfig.eps must be positive"},
        {"gn_channels", [&] { GroupNormModule({8, 4, 1e-5f, false, false}).build(ctx, f32({2, 6, 100}), {}); },
         "GroupNorm input channel count mismatch"},
        {"gn_weight", [&] { GroupNormModule({8, 4, 1e-5f, true, false}).build(ctx, f32({2, 8, 10}), {}); },
         "GroupNorm weight is required"},
        {"pixel_eps", [&] { PixelNormModule({1, 0.0f}); }, "PixelNormConfig.eps must be positive"},
        {"pixel_axis", [&] { PixelNormModule({3, 1e-8f}).build(ctx, f32({2, 3, 4})); }, "Reduce axis out of range"},
        {"biasnorm_ctor", [&] { BiasNormModule({0}); }, "BiasNormConfig.hidden_size must be positive"},
        {"biasnorm_bias", [&] { BiasNormModule({7}).build(ctx, x, {f32({6}), 0.0f}); },
         "bias shape mismatch: expected [7], got [6]"},
        {"adain_eps", [&] { AdaptiveInstanceNorm1dModule({8, 0.0f}); }, "AdaptiveInstanceNorm1dConfig.eps must be positive"},
        {"adain_hidden", [&] { AdaptiveInstanceNorm1dModule({8, 1e-5f}).build(ctx, f32({1, 50, 8}), {}); },
         "AdaptiveInstanceNorm1d input hidden dimension mismatch"},
        {"bn1_ctor", [&] { BatchNorm1dEvalModule({0}); }, "BatchNorm1dEvalConfig.channels must be positive"},
        {"bn2_rank", [&] { BatchNorm2dEvalModule({16}).build(ctx, f32({1, 16, 32}), {}); },
         "input rank mismatch: expected between 4 and 4, got 3"},
        {"bn1_channels", [&] { BatchNorm1dEvalModule({4}).build(ctx, f32({1, 3, 5}), {}); },
         "BatchNorm1dEval input channel count mismatch"},
        {"bn1_empty_bias", [&] { BatchNorm1dEvalModule({3}).build(ctx, f32({1, 3, 5}), {f32({3}), {}}); },
         "bias is invalid"},
        {"emb_ctor", [&] { EmbeddingModule({0, 4}); }, "EmbeddingConfig dimensions must be positive"},
        {"pitch_ctor", [&] { PitchEmbedModule({0, 4}); }, "IndexedEmbeddingConfig dimensions must be positive"},
        {"emb_type_first", [&] { EmbeddingModule({9, 4}).build(ctx, f32({1, 1, 1, 1}), f32({9, 4})); },
         "Embedding indices must be DADE_TYPE_I32"},
        {"emb_rank",
         [&] { EmbeddingModule({9, 4}).build(ctx, make_tensor(ctx, DADE_TYPE_I32, dims({1, 1, 1, 2})), f32({9, 4})); },
         "indices rank mismatch: expected between 1 and 3, got 4"},
        {"emb_weight", [&] { EnergyEmbedModule({9, 4}).build(ctx, ids, f32({4, 9})); },
         "weight shape mismatch: expected [9, 4], got [4, 9]"},
    };
    for (const auto & c : cases) {
        // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all differing
        // messages, with the case name to tell them apart.
        EXPECT_EQ(error_message(c.f), c.message) << c.name;
    }
    (void) w7;
}

TEST(AudioModulesNorms, Schemas) {
    EXPECT_STREQ(GemmaRMSNormModule::static_schema().description,
                 "Applies Gemma RMS normalization over the last logical dimension using x * (1 + weight).");
    EXPECT_STREQ(BatchNorm2dEvalModule::static_schema().description,
                 "Applies precomputed 2D batch-normalization eval scale and bias to [batch, channels, height, width] "
                 "tensors.");
    // Schema inputs are looked up by position, so inserting or reordering an entry changes which
    // one these indices check.
    const ModuleSchema & bn = BatchNorm1dEvalModule::static_schema();
    EXPECT_STREQ(bn.category, "nn.normalization");
    EXPECT_TRUE(bn.inputs[2].optional);
    EXPECT_FALSE(bn.inputs[1].optional);
    EXPECT_TRUE(LayerNormModule::static_schema().inputs[1].optional);
    EXPECT_STREQ(CodebookLookupModule::static_schema().name, "CodebookLookup");
    EXPECT_STREQ(CodebookLookupModule::static_schema().category, "nn.lookup");
    EXPECT_STREQ(PitchEmbedModule::static_schema().inputs[0].name, "indices");
    EXPECT_TRUE(PitchEmbedModule::static_schema().inputs[1].parameter);
}

}  // namespace test_modules_norms
