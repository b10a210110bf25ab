// The DeepFilterNet2 network graph and its builders: the four outputs at
// T = 10 against the numpy DeepFilterNet2 of dfn_reference.py on the same
// seeded weight file and features; the builders' weight names and shapes as
// a table (grouped and depthwise convolutions, padding layers, transposes,
// the transposed convolution's width and column rule, grouped linears);
// the graph's shape refusals; graph reuse and rebuilds; and the node budget:
// T = 202 measured against the capacity, and a frame count beyond it
// refused with a message before anything is built.
#include <gtest/gtest.h>

#include <algorithm>

#include "dfn_test_util.h"

namespace test_deepfilternet2_graph {

using namespace engine::audio;
using namespace engine::core;
using audio_test::error_message;
using dfn_test::seeded;

namespace {

// Random network input for T frames: 32 band values per frame in erb, and 2 channels of 96 values
// per frame in spec. The values come from the seed, so two Features built with the same frame
// count and seed are interchangeable, which the reuse test relies on.
struct Features {
    int64_t T;
    std::vector<float> erb, spec;
    // For 10 frames this makes 320 and 1,920 values. The second array is drawn with seed + 1, so
    // the two inputs do not start from the same seed.
    explicit Features(int64_t frames, uint32_t seed = 3)
        : T(frames), erb(dfn_test::uniform(size_t(frames * 32), seed, -1.0f, 1.0f)),
          spec(dfn_test::uniform(size_t(frames * 192), seed + 1, -1.5f, 1.5f)) {}
    // The shapes must multiply out to the array sizes: 1 · 1 · T · 32 for erb and 1 · 2 · T · 96 =
    // T · 192 for spec.
    DeepFilterNet2FeatureOutput run(const DeepFilterNet2Model & m) const {
        return m.run_features(erb, {1, 1, T, 32}, spec, {1, 2, T, 96});
    }
};

// A scratch graph context over the seeded model's weights.
struct Scratch {
    // Owns the memory of the tensors and graphs made through this object. ctx below holds a raw
    // pointer into it, so no tensor or graph may be used after the Scratch is gone.
    DeepFilterNet2ContextPtr context;
    ModuleBuildContext ctx;
    Scratch() {
        dade_init_params p{};
        // 64 << 20 is 67,108,864 bytes, 64 MiB. It holds tensor and graph records, not tensor
        // data.
        p.mem_size = size_t(64) << 20;
        // Without data allocation a builder can be run for its shapes, operators and refusals
        // alone. A test that wants numbers has to give the tensors memory itself, as the column
        // rule test does with a graph allocator.
        p.no_alloc = true;
        context.reset(dade_init(p));
        ctx = ModuleBuildContext{context.get(), "test", BackendType::cpu};
    }
    TensorValue input(std::initializer_list<int64_t> dims) {
        return make_tensor(ctx, DADE_TYPE_F32, TensorShape::from_dims(dims));
    }
    // Operators of one kind in the graph of an output.
    size_t count(dade_tensor * out, dade_op op) {
        // The graph is made by walking back from out, so operators that other builder calls left
        // in the same context are not counted. Each call takes a new graph with room for 65,536
        // nodes out of the context's memory.
        dade_cgraph * g = dade_new_graph_custom(context.get(), 1 << 16, false);
        dade_build_forward_expand(g, out);
        size_t n = 0;
        // The comparison adds 0 or 1. Plain inputs and weights are leaves of the graph, not nodes,
        // so they do not appear in this loop.
        for (int i = 0; i < dade_graph_n_nodes(g); ++i) n += dade_graph_node(g, i)->op == op;
        return n;
    }
};

// A reference into the seeded model that the tests share. A test that needs other entries copies
// the map first, as without() does.
const DeepFilterNet2Weights & weights() { return seeded().model.state()->weights; }

// Removes one entry from a copy of the map. A builder given the copy fails on the first weight it
// cannot find, and its message tells under which name it looked.
DeepFilterNet2Weights without(const std::string & name) {
    DeepFilterNet2Weights w = weights();
    w.erase(name);
    return w;
}

}  // namespace

TEST(DeepFilterNet2Graph, ForwardMatchesNumpyNetwork) {
    const Features f(10);
    audio_test::ScratchDir dir;
    dfn_test::write_f32(dir / "erb.f32", f.erb);
    dfn_test::write_f32(dir / "spec.f32", f.spec);
    // The reference gets the same weight file and the same feature bytes as the C++ model. The
    // trailing 10 is the frame count and has to agree with Features f(10) above.
    const std::vector<double> expected = dfn_test::numbers(dfn_test::reference(
        "forward " + seeded().dir.file.string() + " " + (dir / "erb.f32").string() + " " + (dir / "spec.f32").string() +
        " 10"));
    const DeepFilterNet2FeatureOutput out = f.run(seeded().model);
    EXPECT_EQ(out.erb_mask.shape, (std::vector<int64_t>{1, 1, 10, 32}));
    EXPECT_EQ(out.df_coefficients.shape, (std::vector<int64_t>{1, 10, 96, 10}));
    EXPECT_EQ(out.lsnr.shape, (std::vector<int64_t>{1, 10, 1}));
    EXPECT_EQ(out.df_alpha.shape, (std::vector<int64_t>{1, 10, 1}));
    // The outputs are joined into one flat list, so their order here must be the order in which
    // the reference gives its numbers. The sizes are 320 + 9,600 + 10 + 10 = 9,940 values. A
    // failing "value" index below 320 lies in the mask, below 9,920 in the coefficients, below
    // 9,930 in lsnr, and otherwise in df_alpha.
    std::vector<float> got;
    for (const DeepFilterNet2Tensor * t : {&out.erb_mask, &out.df_coefficients, &out.lsnr, &out.df_alpha}) {
        got.insert(got.end(), t->values.begin(), t->values.end());
    }
    // An assertion that ends the test, since the loop below indexes expected by the size of got.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-4) << "value " << i;
    // The fixture must exercise the network: outputs that vary per frame and
    // band, away from saturation.
    const auto spread = [](const std::vector<float> & v) {
        // The iterators are dereferenced at once, so the vector must not be empty.
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        return std::pair<float, float>{*lo, *hi};
    };
    const auto [mlo, mhi] = spread(out.erb_mask.values);
    EXPECT_GT(mhi - mlo, 0.05f);
    // A mask pinned at 0 or 1 would agree with the reference within 1e-4 even if the layers before
    // it differed, so the smallest and largest values must stay clear of both ends.
    EXPECT_GT(mlo, 0.001f);
    EXPECT_LT(mhi, 0.999f);
    const auto [clo, chi] = spread(out.df_coefficients.values);
    EXPECT_GT(chi - clo, 0.1f);
    const auto [llo, lhi] = spread(out.lsnr.values);
    // The limits of lsnr are inclusive, because a value may come to rest on either end. The spread
    // check below then rules out ten equal values.
    EXPECT_GE(llo, -15.0f);
    EXPECT_LE(lhi, 35.0f);
    EXPECT_GT(lhi - llo, 0.01f);
    const auto [alo, ahi] = spread(out.df_alpha.values);
    EXPECT_GT(alo, 0.0f);
    EXPECT_LT(ahi, 1.0f);
}

TEST(DeepFilterNet2Graph, BuilderWeightNamesAndShapes) {
    struct Case {
        const char * name;
        // Gets a new Scratch for each case and is expected to throw.
        runtime_test::table_fn<void(Scratch &)> call;
        std::string message;
    };
    // The missing-weight cases pin how layers are numbered. A time kernel above 1 puts a padding
    // layer at index 0 and moves the convolution to 1, and a pointwise convolution, where there is
    // one, moves the norm one further. So df_dec.df_convp has padding 0, convolution 1, pointwise
    // 2 and norm 3, while erb_dec.conv3p, with neither, has convolution 0 and norm 1. The other
    // cases pass an input, weight or axis list that does not fit.
    const Case cases[] = {
        {"kt 1 has no padding layer: convolution at index 0",
         [](Scratch & s) { graph_conv2d_norm_act(s.ctx, s.input({1, 64, 4, 32}), without("enc.erb_conv1.0.weight"), "enc.erb_conv1", 64, 1, 3, 2, false); },
         "DeepFilterNet2 missing weight: enc.erb_conv1.0.weight"},
        {"kt 3 pads first: convolution at index 1",
         [](Scratch & s) { graph_conv2d_norm_act(s.ctx, s.input({1, 1, 4, 32}), without("enc.erb_conv0.1.weight"), "enc.erb_conv0", 64, 3, 3, 1, false); },
         "DeepFilterNet2 missing weight: enc.erb_conv0.1.weight"},
        {"groups 1: no pointwise, norm at index 2",
         [](Scratch & s) { graph_conv2d_norm_act(s.ctx, s.input({1, 1, 4, 32}), without("enc.erb_conv0.2.__bn_scale"), "enc.erb_conv0", 64, 3, 3, 1, false); },
         "DeepFilterNet2 missing weight: enc.erb_conv0.2.__bn_scale"},
        {"groups 2, kernel 5 x 1: pointwise at index 2",
         [](Scratch & s) { graph_conv2d_norm_act(s.ctx, s.input({1, 64, 4, 96}), without("df_dec.df_convp.2.weight"), "df_dec.df_convp", 10, 5, 1, 1, false); },
         "DeepFilterNet2 missing weight: df_dec.df_convp.2.weight"},
        {"groups 2, kernel 5 x 1: norm at index 3",
         [](Scratch & s) { graph_conv2d_norm_act(s.ctx, s.input({1, 64, 4, 96}), without("df_dec.df_convp.3.__bn_bias"), "df_dec.df_convp", 10, 5, 1, 1, false); },
         "DeepFilterNet2 missing weight: df_dec.df_convp.3.__bn_bias"},
        {"1 x 1 depthwise: norm at index 1",
         [](Scratch & s) { graph_conv2d_norm_act(s.ctx, s.input({1, 64, 4, 8}), without("erb_dec.conv3p.1.__bn_scale"), "erb_dec.conv3p", 64, 1, 1, 1, false); },
         "DeepFilterNet2 missing weight: erb_dec.conv3p.1.__bn_scale"},
        {"grouped convolution over the wrong channels",
         [](Scratch & s) { graph_conv2d_direct(s.ctx, s.input({1, 3, 4, 8}), weight(weights(), "df_dec.df_convp.1.weight"), 1, 0, 2, "p.1"); },
         "DeepFilterNet2 graph conv group shape mismatch: p.1"},
        {"convolution weight of rank 3",
         [](Scratch & s) { graph_conv2d_direct(s.ctx, s.input({1, 8, 4, 256}), weight(weights(), "enc.emb_gru.linear_in.0.weight"), 1, 0, 1, "q"); },
         "DeepFilterNet2 graph conv weight rank mismatch: q"},
        {"folded norm of another channel count",
         [](Scratch & s) { graph_batch_norm_act(s.ctx, s.input({1, 10, 4, 8}), weight(weights(), "enc.erb_conv1.2.__bn_scale"), weight(weights(), "enc.erb_conv1.2.__bn_bias"), true, false, "n"); },
         "DeepFilterNet2 graph batch norm fused shape mismatch: n"},
        {"grouped linear on 1,023 features",
         [](Scratch & s) { graph_grouped_linear(s.ctx, s.input({1, 4, 1023}), weights(), "enc.emb_gru.linear_in.0.weight", true); },
         "DeepFilterNet2 graph grouped linear input shape mismatch: enc.emb_gru.linear_in.0.weight"},
        {"grouped linear weight of rank 2",
         [](Scratch & s) { graph_grouped_linear(s.ctx, s.input({1, 4, 256}), weights(), "enc.lsnr_fc.0.weight", true); },
         "DeepFilterNet2 graph grouped linear weight rank mismatch: enc.lsnr_fc.0.weight"},
        {"linear of another input width",
         [](Scratch & s) { graph_linear(s.ctx, s.input({1, 255}), weight(weights(), "enc.lsnr_fc.0.weight"), nullptr, 1, "l"); },
         "DeepFilterNet2 graph linear shape mismatch: l"},
        {"linear bias of another width",
         [](Scratch & s) { graph_linear(s.ctx, s.input({1, 256}), weight(weights(), "enc.lsnr_fc.0.weight"), &weight(weights(), "enc.erb_conv1.2.__bn_bias"), 1, "l"); },
         "DeepFilterNet2 graph linear bias shape mismatch: l"},
        {"transpose axes repeated",
         [](Scratch & s) { graph_transpose(s.ctx, s.input({1, 64, 4, 8}), {0, 1, 1, 3}); },
         "DeepFilterNet2 transpose axes must be a permutation"},
        {"transpose axis out of range",
         [](Scratch & s) { graph_transpose(s.ctx, s.input({1, 64, 4, 8}), {0, 1, 2, 4}); },
         "DeepFilterNet2 transpose axes must be a permutation"},
        {"transpose of rank 3",
         [](Scratch & s) { graph_transpose(s.ctx, s.input({64, 4, 8}), {0, 1, 2, 3}); },
         "DeepFilterNet2 transpose rank mismatch"},
        {"transposed convolution over 32 channels",
         [](Scratch & s) { graph_conv_transpose2d_norm_act(s.ctx, s.input({1, 32, 4, 8}), weights(), "erb_dec.convt2"); },
         "DeepFilterNet2 graph conv transpose depthwise shape mismatch: erb_dec.convt2.0"},
    };
    for (const Case & c : cases) {
        // A new context per case, so tensors left by a build that stopped halfway do not pile up
        // in the next one.
        Scratch s;
        EXPECT_EQ(error_message([&] { c.call(s); }), c.message) << c.name;
    }

    // Shapes and structure of what the builders make.
    Scratch s;
    const TensorValue depthwise =
        graph_conv2d_norm_act(s.ctx, s.input({1, 64, 5, 8}), weights(), "erb_dec.conv3p", 64, 1, 1, 1, false);
    EXPECT_EQ(depthwise.shape.to_string(), TensorShape::from_dims({1, 64, 5, 8}).to_string());
    // Each group becomes a convolution of its own with one IM2COL operator, so the count of these
    // operators is the count of groups, plus one for a pointwise convolution if the layer has it.
    EXPECT_EQ(s.count(depthwise.tensor, DADE_OP_IM2COL), 64u);  // 64 single-channel 1 x 1 convolutions
    const TensorValue strided =
        graph_conv2d_norm_act(s.ctx, s.input({1, 64, 5, 32}), weights(), "enc.erb_conv1", 64, 1, 3, 2, false);
    // Stride 2 applies to the last axis: 32 columns become 16.
    EXPECT_EQ(strided.shape.dims[3], 16);
    EXPECT_EQ(s.count(strided.tensor, DADE_OP_IM2COL), 65u);  // 64 grouped, 1 pointwise
    const TensorValue padded =
        graph_conv2d_norm_act(s.ctx, s.input({1, 1, 5, 32}), weights(), "enc.erb_conv0", 64, 3, 3, 1, false);
    // A time kernel of 3 would shorten 5 frames to 3. Two more rows of padding keep the 5, as 5 +
    // 2 − 3 + 1 = 5.
    EXPECT_EQ(padded.shape.to_string(), TensorShape::from_dims({1, 64, 5, 32}).to_string());
    EXPECT_EQ(s.count(padded.tensor, DADE_OP_PAD), 1u);
    EXPECT_EQ(s.count(strided.tensor, DADE_OP_PAD), 0u);
    // Output axis i is input axis axes[i]: {1, 64, 7, 8} under {0, 2, 3, 1} gives {1, 7, 8, 64}.
    // The axes form a cycle of three, which is not its own inverse, so reading them the other way
    // round would give {1, 8, 64, 7} and fail here.
    EXPECT_EQ(graph_transpose(s.ctx, s.input({1, 64, 7, 8}), {0, 2, 3, 1}).shape.to_string(),
              TensorShape::from_dims({1, 7, 8, 64}).to_string());
    // The transposed convolution doubles the columns, 8 to 16 here and 16 to 32 below.
    EXPECT_EQ(graph_conv_transpose2d_norm_act(s.ctx, s.input({1, 64, 3, 8}), weights(), "erb_dec.convt2").shape.dims[3], 16);
    EXPECT_EQ(graph_conv_transpose2d_norm_act(s.ctx, s.input({1, 64, 3, 16}), weights(), "erb_dec.convt1").shape.dims[3], 32);
    // The frame count of 6 passes through unchanged, and the output linear named last sets the
    // width of 512.
    EXPECT_EQ(graph_squeezed_gru(s.ctx, s.input({1, 6, 256}), weights(), "erb_dec.emb_gru", 2, true,
                                 "erb_dec.emb_gru.linear_out.0.weight").shape.to_string(),
              TensorShape::from_dims({1, 6, 512}).to_string());
}

// The transposed convolution's column rule on a crafted input, through the
// graph: with the pointwise convolution and the norm taken out (identity
// pointwise weight, scale 1, bias 0 and a positive input so the ReLU
// passes), output column u is x[s] · w[u + 1 − 2s] summed over s.
TEST(DeepFilterNet2Graph, TransposedConvolutionColumnRule) {
    const int64_t C = 64, T = 2, F = 8;
    // A copy, so the crafted "x" weights do not end up in the shared model.
    DeepFilterNet2Weights w = weights();
    Scratch s;
    // The kernel is positive like the input. A negative kernel value could push a sum below zero,
    // where the ReLU would cut it to 0 and the plain sum below would no longer match.
    const std::vector<float> k = dfn_test::uniform(size_t(C * 3), 11, 0.1f, 1.0f);
    std::vector<float> identity(size_t(C * C), 0.0f);
    // The weight is indexed output channel first, so a 1 at c · C + c makes each output channel
    // copy the input channel of the same number.
    for (int64_t c = 0; c < C; ++c) identity[size_t(c * C + c)] = 1.0f;
    // The store uses the seeded model's backend, the same one that computes the graph below.
    auto s_store = std::make_shared<BackendWeightStore>(seeded().model.state()->backend, BackendType::cpu, "t", 1 << 20);
    w.erase("x.0.weight");
    add_f32_weight(w, *s_store, "x.0.weight", {C, 1, 1, 3}, k);
    add_f32_weight(w, *s_store, "x.1.weight", {C, C, 1, 1}, identity);
    add_f32_weight(w, *s_store, "x.2.__bn_scale", {C}, std::vector<float>(size_t(C), 1.0f));
    add_f32_weight(w, *s_store, "x.2.__bn_bias", {C}, std::vector<float>(size_t(C), 0.0f));
    // All four weights are added before this one upload, and it must come before the compute that
    // reads them.
    s_store->upload();
    const TensorValue x = s.input({1, C, T, F});
    const TensorValue y = graph_conv_transpose2d_norm_act(s.ctx, x, w, "x");
    // Marks y as a result to be read after the compute, so the allocator does not hand its memory
    // to another tensor.
    dade_set_output(y.tensor);
    dade_cgraph * g = dade_new_graph_custom(s.context.get(), 1 << 16, false);
    dade_build_forward_expand(g, y.tensor);
    dade_backend_t backend = seeded().model.state()->backend;
    dade_gallocr_t alloc = dade_gallocr_new(dade_backend_get_default_buffer_type(backend));
    // The context holds no data, so x and y have no memory until this call. Setting the input has
    // to come after it.
    ASSERT_TRUE(dade_gallocr_alloc_graph(alloc, g));
    const std::vector<float> xv = dfn_test::uniform(size_t(C * T * F), 12, 0.1f, 1.0f);
    // Sizes are in bytes, 4 per float. The values lie channel by channel, then frame by frame, so
    // column sc of frame t in channel c is at (c · T + t) · F + sc.
    dade_backend_tensor_set(x.tensor, xv.data(), 0, xv.size() * 4);
    ASSERT_EQ(dade_backend_graph_compute(backend, g), DADE_STATUS_SUCCESS);
    std::vector<float> got(size_t(C * T * 2 * F));
    dade_backend_tensor_get(y.tensor, got.data(), 0, got.size() * 4);
    for (int64_t c = 0; c < C; ++c) {
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t u = 0; u < 2 * F; ++u) {
                float e = 0.0f;
                for (int64_t sc = 0; sc < F; ++sc) {
                    // Only kernel positions 0 to 2 count. Column u = 3 takes j = 2 from sc = 1 and
                    // j = 0 from sc = 2, so e = x[1] · k[2] + x[2] · k[0]. Column u = 4 takes only
                    // j = 1 from sc = 2. The last column, u = 15, has just sc = 7 with j = 2, as
                    // sc = 8 lies outside the input.
                    const int64_t j = u + 1 - 2 * sc;
                    if (j >= 0 && j < 3) e += xv[size_t((c * T + t) * F + sc)] * k[size_t(c * 3 + j)];
                }
                ASSERT_NEAR(got[size_t((c * T + t) * 2 * F + u)], e, 1e-5f) << c << " " << t << " " << u;
            }
        }
    }
    // Freed after the output has been copied into got, because the memory of x and y belongs to
    // this allocator.
    dade_gallocr_free(alloc);
}

TEST(DeepFilterNet2Graph, ShapeRefusals) {
    const DeepFilterNet2Model & m = seeded().model;
    struct Case {
        const char * name;
        runtime_test::table_fn<void()> call;
        std::string message;
    };
    // Zeros whose counts fit the shapes they are passed with: 10 · 32 = 320, 10 · 192 = 1,920 and
    // 11 · 192 = 2,112. With the counts right, each refusal below must come from the shapes or
    // from the missing model.
    const std::vector<float> erb10(320), spec10(1920), spec11(2112);
    const Case cases[] = {
        {"tensor4 of three dims", [] { tensor4_from_values({1, 2}, {1, 2, 1}, "feat_erb"); },
         "DeepFilterNet2 feat_erb shape must be [1,C,T,F]"},
        {"tensor4 of batch 2", [] { tensor4_from_values({1, 2}, {2, 1, 1, 1}, "erb_mask"); },
         "DeepFilterNet2 erb_mask shape must be [1,C,T,F]"},
        {"tensor4 value count", [] { tensor4_from_values({1, 2, 3}, {1, 1, 2, 2}, "feat_spec"); },
         "DeepFilterNet2 feat_spec value count mismatch"},
        {"frames differ", [&] { m.run_features(erb10, {1, 1, 10, 32}, spec11, {1, 2, 11, 96}); },
         "DeepFilterNet2 feature input shape mismatch"},
        {"31 bands", [&] { m.run_features(std::vector<float>(310), {1, 1, 10, 31}, spec10, {1, 2, 10, 96}); },
         "DeepFilterNet2 feature input shape mismatch"},
        {"default model", [&] { DeepFilterNet2Model().run_features(erb10, {1, 1, 10, 32}, spec10, {1, 2, 10, 96}); },
         "DeepFilterNet2 model is not initialized"},
    };
    for (const Case & c : cases) EXPECT_EQ(error_message(c.call), c.message) << c.name;

    // An embedding linear that does not turn 3,072 features into 512.
    const dfn_test::ModelDir bad([](std::vector<dfn_test::ValuedWeight> & w) {
        auto & e = audio_weights::find_weight(w, "enc.df_fc_emb.0.weight");
        // Eight groups of 380 take 3,040 features where the network supplies 3,072, or 384 per
        // group. The output side stays at 8 · 64 = 512.
        e.weight.shape = {8, 380, 64};
        // The values are cut to the new shape, so the file itself is consistent and gets past the
        // loader's size check.
        e.values.resize(8 * 380 * 64);
    });
    // Loading has to succeed: this weight's dims are not refused until the graph is built, on the
    // first run.
    const DeepFilterNet2Model model = bad.load();
    EXPECT_EQ(error_message([&] { Features(4).run(model); }),
              "DeepFilterNet2 graph grouped linear input shape mismatch: enc.df_fc_emb.0.weight");
}

TEST(DeepFilterNet2Graph, GraphReuseAndRebuild) {
    const DeepFilterNet2Model & m = seeded().model;
    const Features f10(10), f100(100, 9);
    const DeepFilterNet2FeatureOutput a = f10.run(m);
    // Kept to compare addresses and not to be dereferenced, since a run with another frame count
    // may replace the graph.
    const DeepFilterNet2ForwardGraph * g10 = m.state()->forward_graph.get();
    const DeepFilterNet2FeatureOutput b = f10.run(m);
    EXPECT_EQ(m.state()->forward_graph.get(), g10);
    // Exact equality, not a tolerance: a second run on the same graph must not be affected by
    // anything the first one left in it.
    EXPECT_EQ(a.erb_mask.values, b.erb_mask.values);
    EXPECT_EQ(a.df_coefficients.values, b.df_coefficients.values);
    EXPECT_EQ(a.lsnr.values, b.lsnr.values);
    EXPECT_EQ(a.df_alpha.values, b.df_alpha.values);
    f100.run(m);
    // The rebuild is checked by frame count rather than by address, because a new graph could be
    // placed where the old one was.
    ASSERT_EQ(m.state()->forward_graph->frames(), 100);
    const DeepFilterNet2ForwardGraph * g100 = m.state()->forward_graph.get();
    const DeepFilterNet2FeatureOutput c = f100.run(m);
    EXPECT_EQ(m.state()->forward_graph.get(), g100);
    EXPECT_EQ(c.erb_mask.shape, (std::vector<int64_t>{1, 1, 100, 32}));
}

TEST(DeepFilterNet2Graph, NodeBudget) {
    const DeepFilterNet2Model & m = seeded().model;
    const DeepFilterNet2ModelState & state = *m.state();
    // T = 202, the longest whole input, fits: its graph's count is the
    // predicted one and stays under the capacity.
    Features(202).run(m);
    // Read after the run, because forward_graph holds the graph of the latest frame count. The int
    // is kept since later runs replace that graph.
    const int nodes = dade_graph_n_nodes(state.forward_graph->graph());
    // The refusal below relies on the predicted count alone, so a builder change that adds or
    // removes nodes must be matched in deepfilternet2_graph_nodes.
    EXPECT_EQ(int64_t(nodes), deepfilternet2_graph_nodes(state, 202));
    EXPECT_LT(size_t(nodes), kDeepFilterNet2GraphNodes);
    // The first frame count past the budget is refused before a graph is
    // built; the cached graph is dropped, the model stays usable.
    int64_t over = 202;
    while (deepfilternet2_graph_nodes(state, over) <= int64_t(kDeepFilterNet2GraphNodes)) ++over;
    std::printf("DeepFilterNet2 graph nodes at T = 202: %d of %zu; the first frame count refused: %lld\n", nodes,
                kDeepFilterNet2GraphNodes, static_cast<long long>(over));
    EXPECT_EQ(error_message([&] { Features(over).run(m); }),
              "DeepFilterNet2 input of " + std::to_string(over) + " frames exceeds the graph budget");
    // A length far past the limit, with 640,000 and 3,840,000 input values, gets the same message
    // as the first one over it.
    EXPECT_EQ(error_message([&] { Features(20000, 1).run(m); }),
              "DeepFilterNet2 input of 20000 frames exceeds the graph budget");
    // The other side of the limit: one frame fewer is accepted. As it runs after two refusals, it
    // also shows that the model can still build a graph.
    EXPECT_EQ(Features(over - 1).run(m).erb_mask.shape[2], over - 1);
}

}  // namespace test_deepfilternet2_graph
