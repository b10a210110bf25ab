// ZipEnhancer's loading, its Zipformer layer, its network and its 16 kHz
// road. One layer at S = 7, B = 3 and at S = 1, the whole network on five
// frames and the shifted softplus from −10⁴ to 3·10³⁸ are compared with
// the numpy layer, network and softplus of zipenhancer_reference.py; the
// network's outputs bit for bit against the digest recorded before its
// stacks became named builders; the Swoosh activations far from zero
// against their formula; the fused positional term bit for
// bit against a plain loop of its separate roundings at several thread
// counts, and its AVX2 row against the portable row; the relative-position constants are checked
// against plain loops written here (the offset embedding's cosines even and
// sines odd, a Toeplitz matrix, the one-row table at S = 1); the loading
// rows cover the F32-only rule, the rank limit, the scalar, the host values
// kept and a missing tensor that fails only when a graph is built; the road
// covers lengths (every sample back), scale, the kept graph and its
// rebuild, the window table through a tagging pass (a silent window stays
// silent) and its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio_test_util.h"
#include "audio_weights.h"
#include "framework/core/tensor_io.h"
#include "framework/modules/activations.h"
#include "models/zipenhancer/zipenhancer_graph.h"
#include "models/zipenhancer/zipenhancer_model.h"
#include "models/zipenhancer/zipenhancer_position_rows.h"
#include "runtime_test_util.h"
#include "vad_test_util.h"

namespace test_zipenhancer {

using namespace engine::audio;
using namespace engine::audio::zipenhancer;
using audio_test::error_message;
using audio_weights::ValuedWeight;
using engine::core::TensorShape;
using engine::core::TensorValue;

namespace {

std::vector<ValuedWeight> layer_weights() {
    std::vector<ValuedWeight> w;
    audio_weights::add_zipformer_layer_weights(w, "L");
    return w;
}

ZipEnhancerModel load(const audio_test::ScratchDir & dir, const std::vector<ValuedWeight> & w) {
    audio_weights::write_zipenhancer_model_dir(dir.path(), w);
    return ZipEnhancerModel::load_from_directory(dir.path(), {engine::core::BackendType::cpu, 0, 2});
}

// One layer on a graph of its own over x [S, B, 64].
std::vector<float> run_layer(const ZipEnhancerModelState & state, const std::vector<float> & x, int64_t S, int64_t B,
                             size_t * constant_count = nullptr) {
    runtime_test::CpuTensors t(64 << 20);
    const TensorValue in = engine::core::make_tensor(t.build, DADE_TYPE_F32, TensorShape::from_dims({S, B, 64}));
    std::vector<GraphConstant> constants;
    const TensorValue out = graph_zipformer_layer(t.build, constants, in, state.params, "L");
    EXPECT_EQ(out.shape.to_string(), in.shape.to_string());
    if (constant_count != nullptr) *constant_count = constants.size();
    dade_cgraph * g = dade_new_graph_custom(t.ctx, 8192, false);
    dade_build_forward_expand(g, out.tensor);
    t.alloc();
    engine::core::write_tensor_float(in, x);
    fill_graph_constants(constants);
    EXPECT_EQ(dade_backend_graph_compute(t.exec.backend(), g), DADE_STATUS_SUCCESS);
    return engine::core::read_tensor_f32(out.tensor);
}

}  // namespace

TEST(ZipEnhancerLayer, MatchesNumpyLayer) {
    audio_test::ScratchDir dir;
    const ZipEnhancerModel model = load(dir, layer_weights());
    struct Case {
        const char * name;
        int64_t S, B;
    };
    const Case cases[] = {{"seven positions, three sequences", 7, 3}, {"one position", 1, 2}};
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> x = audio_test::uniform_values(size_t(c.S * c.B * 64), 3, -1.0f, 1.0f);
        vad_test::write_f32(dir / "x.f32", x);
        size_t constants = 0;
        const std::vector<float> got = run_layer(*model.state(), x, c.S, c.B, &constants);
        EXPECT_EQ(constants, 16u);
        const std::vector<double> want = vad_test::numbers(audio_test::run_command(
            std::string(RUNTIME_PYTHON) + " " + AUDIO_MODELS_TESTS_DIR + "/zipenhancer_reference.py layer " +
            (dir / "zipenhancer.safetensors").string() + " L " + (dir / "x.f32").string() + " " +
            std::to_string(c.S) + " " + std::to_string(c.B)));
        ASSERT_EQ(got.size(), want.size());
        double worst = 0.0, moved = 0.0;
        for (size_t i = 0; i < got.size(); ++i) {
            worst = std::max(worst, std::fabs(double(got[i]) - want[i]));
            moved = std::max(moved, std::fabs(double(got[i]) - double(x[i])));
        }
        EXPECT_LT(worst, 1e-4);
        EXPECT_GT(moved, 0.1) << "the layer must change its input";
    }
}

// The fused positional term against a plain loop of the separate roundings
// (each product, the sums in the order d = 0 .. 3, then the score), bit for
// bit, at thread counts that split the rows unevenly and at lengths with
// tails; the values span several binades so that an FMA, another order or
// a row read from the wrong sequence changes bits.
TEST(ZipEnhancerLayer, PositionScoresKeepTheSeparateRoundings) {
    struct Case {
        int64_t S, B;
        int32_t threads;
    };
    const Case cases[] = {{7, 3, 1}, {7, 3, 2}, {33, 2, 3}, {33, 2, 8}, {1, 1, 2}, {5, 1, 8}, {18, 5, 3}};
    for (const Case & c : cases) {
        SCOPED_TRACE(std::to_string(c.S) + " positions, " + std::to_string(c.B) + " sequences, " +
                     std::to_string(c.threads) + " threads");
        const int64_t S = c.S, B = c.B;
        runtime_test::CpuTensors t(8 << 20, c.threads);
        const TensorValue scores = engine::core::make_tensor(t.build, DADE_TYPE_F32, TensorShape::from_dims({B, S, S}));
        const TensorValue p = engine::core::make_tensor(t.build, DADE_TYPE_F32, TensorShape::from_dims({B, S, 4}));
        dade_tensor * cs[4];
        for (dade_tensor *& ct : cs) {
            ct = engine::core::make_tensor(t.build, DADE_TYPE_F32, TensorShape::from_dims({1, S, S})).tensor;
        }
        const TensorValue out = graph_position_scores(t.build, scores, cs, p);
        EXPECT_EQ(out.shape.to_string(), scores.shape.to_string());
        dade_cgraph * g = dade_new_graph_custom(t.ctx, 64, false);
        dade_build_forward_expand(g, out.tensor);
        t.alloc();
        std::vector<float> s = audio_test::uniform_values(size_t(B * S * S), 11, -3.0f, 3.0f);
        std::vector<float> pv = audio_test::uniform_values(size_t(B * S * 4), 12, -1.0f, 1.0f);
        for (size_t i = 0; i < pv.size(); ++i) pv[i] *= std::ldexp(1.0f, int(i % 7) - 3);
        std::vector<std::vector<float>> cv(4);
        for (int d = 0; d < 4; ++d) {
            cv[size_t(d)] = audio_test::uniform_values(size_t(S * S), 13 + uint32_t(d), -2.0f, 2.0f);
            dade_backend_tensor_set(cs[d], cv[size_t(d)].data(), 0, cv[size_t(d)].size() * sizeof(float));
        }
        engine::core::write_tensor_float(scores, s);
        engine::core::write_tensor_float(p, pv);
        ASSERT_EQ(dade_backend_graph_compute(t.exec.backend(), g), DADE_STATUS_SUCCESS);
        const std::vector<float> got = engine::core::read_tensor_f32(out.tensor);
        ASSERT_EQ(got.size(), s.size());
        size_t wrong = 0;
        for (int64_t b = 0; b < B; ++b) {
            for (int64_t i = 0; i < S; ++i) {
                const float * pr = pv.data() + size_t(b * S + i) * 4;
                for (int64_t k = 0; k < S; ++k) {
                    const size_t ck = size_t(i * S + k), at = size_t((b * S + i) * S + k);
                    float pos = cv[0][ck] * pr[0];
                    for (int d = 1; d < 4; ++d) {
                        const float term = cv[size_t(d)][ck] * pr[d];
                        pos = pos + term;
                    }
                    const float want = s[at] + pos;
                    if (std::memcmp(&want, &got[at], sizeof(float)) != 0 && wrong++ < 5) {
                        ADD_FAILURE() << "b " << b << " i " << i << " k " << k << ": want " << want << " got " << got[at];
                    }
                }
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

// The positional row's AVX2 form against its portable form, bit for bit:
// every length 0 .. 40 (tails of every size) and a time layer's 321, from a
// start that moves, with a guard after the row, and in place.
TEST(ZipEnhancerLayer, PositionRowFormsGiveTheSameBits) {
    if (!detail::position_row_has_avx2()) GTEST_SKIP() << "no AVX2 here";
    const int64_t most = 321 + 3;
    const std::vector<float> x = audio_test::uniform_values(size_t(most), 21, -3.0f, 3.0f);
    std::vector<std::vector<float>> cv;
    for (uint32_t d = 0; d < 4; ++d) cv.push_back(audio_test::uniform_values(size_t(most), 22 + d, -2.0f, 2.0f));
    const float p[4] = {0.37f, -1.9f, 0.0071f, 13.5f};
    std::vector<int64_t> lengths;
    for (int64_t n = 0; n <= 40; ++n) lengths.push_back(n);
    lengths.push_back(321);
    for (const int64_t n : lengths) {
        const int64_t at = n % 3;
        SCOPED_TRACE("length " + std::to_string(n));
        const float * c[4] = {cv[0].data() + at, cv[1].data() + at, cv[2].data() + at, cv[3].data() + at};
        std::vector<float> portable(size_t(n + 1), -7.0f), vector(size_t(n + 1), -7.0f);
        detail::position_row(portable.data(), x.data() + at, c, p, n);
        detail::position_row_avx2(vector.data(), x.data() + at, c, p, n);
        EXPECT_EQ(std::memcmp(portable.data(), vector.data(), vector.size() * sizeof(float)), 0);
        EXPECT_EQ(vector[size_t(n)], -7.0f) << "written past the row";
        std::vector<float> in_place(x.begin() + at, x.begin() + at + n);
        detail::position_row_avx2(in_place.data(), in_place.data(), c, p, n);
        EXPECT_EQ(std::memcmp(portable.data(), in_place.data(), in_place.size() * sizeof(float)), 0) << "in place";
    }
}

TEST(ZipEnhancerLayer, ChannelsEqualToTheNormBiasStayFinite) {
    // With every bypass scale 1 and every block's output projection zero,
    // x9 = x0; an input equal to the BiasNorm bias then has zero RMS.
    std::vector<ValuedWeight> w = layer_weights();
    std::vector<float> bias;
    for (ValuedWeight & v : w) {
        const std::string & n = v.weight.name;
        if (n.find("bypass_scale") != std::string::npos) std::fill(v.values.begin(), v.values.end(), 1.0f);
        if (n.find(".out_proj.") != std::string::npos) std::fill(v.values.begin(), v.values.end(), 0.0f);
        if (n == "L.norm.bias") bias = v.values;
    }
    audio_test::ScratchDir dir;
    const ZipEnhancerModel model = load(dir, w);
    std::vector<float> x;
    for (int i = 0; i < 4; ++i) x.insert(x.end(), bias.begin(), bias.end());
    for (const float v : run_layer(*model.state(), x, 2, 2)) ASSERT_TRUE(std::isfinite(v));
}

TEST(ZipEnhancerLayer, SwooshStaysFiniteFarFromZero) {
    // log(exp(x - s) + 1) taken literally overflows past x - s of about
    // 88.7; the layer's activations keep the limit x - s there.
    const std::vector<float> x = {200.0f, 95.0f, -200.0f, 0.0f};
    runtime_test::CpuTensors t;
    const TensorValue in = engine::core::make_tensor(t.build, DADE_TYPE_F32, TensorShape::from_dims({4}));
    const TensorValue l = engine::modules::SwooshLModule().build(t.build, in);
    const TensorValue r = engine::modules::SwooshRModule().build(t.build, in);
    dade_cgraph * g = dade_new_graph(t.ctx);
    dade_build_forward_expand(g, l.tensor);
    dade_build_forward_expand(g, r.tensor);
    t.alloc();
    engine::core::write_tensor_float(in, x);
    ASSERT_EQ(dade_backend_graph_compute(t.exec.backend(), g), DADE_STATUS_SUCCESS);
    const std::vector<float> gl = engine::core::read_tensor_f32(l.tensor), gr = engine::core::read_tensor_f32(r.tensor);
    for (size_t i = 0; i < x.size(); ++i) {
        const double v = x[i];
        EXPECT_NEAR(gl[i], std::log1p(std::exp(v - 4.0)) - 0.08 * v - 0.035, 1e-4 * (1.0 + std::fabs(v))) << v;
        EXPECT_NEAR(gr[i], std::log1p(std::exp(v - 1.0)) - 0.08 * v - 0.313261687, 1e-4 * (1.0 + std::fabs(v))) << v;
    }
}

TEST(ZipEnhancerLayer, RelativePositionConstants) {
    Param W;
    W.dims = {16, 24};
    W.values = audio_test::uniform_values(16 * 24, 9, -1.0f, 1.0f);
    // S = 1: the one row is 1, 0, 1, 0, ..., 1, 0, 1, 1.
    const std::vector<float> one = relative_position_table(1);
    ASSERT_EQ(one.size(), 24u);
    for (int l = 0; l < 23; ++l) EXPECT_EQ(one[size_t(l)], l % 2 == 0 ? 1.0f : 0.0f) << l;
    EXPECT_EQ(one[23], 1.0f);
    for (int64_t h = 0; h < 4; ++h) {
        for (int64_t d = 0; d < 4; ++d) {
            float want = W.values[size_t(4 * h + d) * 24 + 23];
            for (int l = 0; l < 23; l += 2) want += W.values[size_t(4 * h + d) * 24 + size_t(l)];
            EXPECT_NEAR(relative_position_values(one, 1, W, h, d)[0], want, 1e-5);
        }
    }
    // S = 6: offset j's row from the formula; rows −j and j mirror.
    const int64_t S = 6;
    const std::vector<float> table = relative_position_table(S);
    for (int64_t j = -(S - 1); j <= S - 1; ++j) {
        const double c = std::sqrt(24.0);
        const double x = (j > 0 ? 1.0 : j < 0 ? -1.0 : 0.0) * c * (std::log(std::fabs(double(j)) + c) - std::log(c));
        const double a = std::atan(x * 2.0 * M_PI / 24.0);
        for (int m = 1; m <= 12; ++m) {
            EXPECT_NEAR(table[size_t((j + S - 1) * 24 + 2 * (m - 1))], std::cos(m * a), 1e-5);
            if (m < 12) {
                EXPECT_NEAR(table[size_t((j + S - 1) * 24 + 2 * m - 1)], std::sin(m * a), 1e-5);
            }
        }
        EXPECT_EQ(table[size_t((j + S - 1) * 24 + 23)], 1.0f);
        for (int l = 0; l < 24; ++l) {
            const float pos = table[size_t((j + S - 1) * 24 + l)], neg = table[size_t((-j + S - 1) * 24 + l)];
            EXPECT_FLOAT_EQ(l % 2 == 1 && l != 23 ? -neg : neg, pos);
        }
    }
    const std::vector<float> c = relative_position_values(table, S, W, 2, 3);
    for (int64_t i = 0; i < S; ++i) {
        for (int64_t k = 0; k < S; ++k) {
            double want = 0.0;
            for (int l = 0; l < 24; ++l) want += double(table[size_t((k - i + S - 1) * 24 + l)]) * W.values[size_t(11 * 24 + l)];
            EXPECT_NEAR(c[size_t(i * S + k)], want, 1e-5);
            if (i > 0 && k > 0) {
                EXPECT_EQ(c[size_t(i * S + k)], c[size_t((i - 1) * S + k - 1)]) << "Toeplitz";
            }
        }
    }
    Param wrong;
    wrong.dims = {16, 12};
    EXPECT_EQ(error_message([&] { relative_position_values(table, S, wrong, 0, 0); }),
              "ZipEnhancer tensor shape mismatch: ZipEnhancer relative position weight");
}

TEST(ZipEnhancerLayer, HelperRefusals) {
    runtime_test::CpuTensors t;
    const TensorValue x = engine::core::make_tensor(t.build, DADE_TYPE_F32, TensorShape::from_dims({2, 3, 4}));
    EXPECT_EQ(error_message([&] { graph_transpose(t.build, x, {0, 0, 1, 2}, 3); }),
              "ZipEnhancer transpose axes must be a permutation");
    EXPECT_EQ(error_message([&] { graph_transpose(t.build, x, {0, 1, 2, 3}, 4); }), "ZipEnhancer transpose rank mismatch");
    EXPECT_EQ(graph_transpose(t.build, x, {2, 0, 1, 3}, 3).shape.to_string(),
              TensorShape::from_dims({4, 2, 3}).to_string());
    EXPECT_EQ(error_message([&] { graph_concat_all(t.build, {}, 0); }),
              "ZipEnhancer graph concat requires at least one tensor");
}

TEST(ZipEnhancerLoad, Rows) {
    struct Case {
        const char * name;
        std::function<void(std::vector<ValuedWeight> &)> change;
        std::string error;
    };
    const Case cases[] = {
        {"an F16 tensor", [](std::vector<ValuedWeight> & w) { w[3].weight.dtype = "F16"; },
         "ZipEnhancer only supports F32 tensors: L.feed_forward1.in_proj.weight"},
        {"rank 5", [](std::vector<ValuedWeight> & w) {
             w.push_back(audio_weights::scaled({"extra.five", "F32", {1, 1, 1, 2, 2}}, 1.0f));
         }, "ZipEnhancer tensor rank exceeds DADE wrapper rank"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ValuedWeight> w = layer_weights();
        c.change(w);
        audio_test::ScratchDir dir;
        EXPECT_EQ(error_message([&] { load(dir, w); }), c.error);
    }
}

TEST(ZipEnhancerLoad, HostValuesScalarsAndMissingTensors) {
    std::vector<ValuedWeight> w = layer_weights();
    w.push_back({{"extra.scalar", "F32", {}}, {2.5f}});
    w.push_back({{"E.downsample_t.bias", "F32", {2}}, {0.1f, 0.2f}});
    w.erase(std::remove_if(w.begin(), w.end(), [](const ValuedWeight & v) { return v.weight.name == "L.bypass.bypass_scale"; }),
            w.end());
    audio_test::ScratchDir dir;
    ZipEnhancerModel model = load(dir, w);
    const Params & params = model.state()->params;
    EXPECT_EQ(params.at("extra.scalar").tensor.shape.to_string(), TensorShape::from_dims({1}).to_string());
    for (const auto & [name, p] : params) {
        const bool kept = name == "L.self_attn_weights.linear_pos.weight" || name == "L.norm.log_scale" ||
                          name == "E.downsample_t.bias";
        EXPECT_EQ(!p.values.empty(), kept) << name;
    }
    EXPECT_EQ(params.at("E.downsample_t.bias").values, (std::vector<float>{0.1f, 0.2f}));
    EXPECT_EQ(model.state()->backend_type, engine::core::BackendType::cpu);
    EXPECT_EQ(error_message([&] { run_layer(*model.state(), std::vector<float>(64, 0.5f), 1, 1); }),
              "missing ZipEnhancer tensor: L.bypass.bypass_scale");
    ZipEnhancerModel moved(std::move(model));
    EXPECT_EQ(model.state(), nullptr);
    EXPECT_NE(moved.state(), nullptr);
}

}  // namespace test_zipenhancer

namespace test_zipenhancer {

namespace {

struct Seeded {
    audio_test::ScratchDir dir;
    ZipEnhancerModel model;
    Seeded() : model(load(dir, audio_weights::zipenhancer_weights())) {}
};

Seeded & seeded() {
    static Seeded s;
    return s;
}

}  // namespace

TEST(ZipEnhancerDenoise, ShortInputsArePaddedToTwoSeconds) {
    const MonoAudioResult r = seeded().model.denoise_mono_16k({0.25f});
    EXPECT_EQ(r.sample_rate, 16000);
    ASSERT_EQ(r.samples.size(), 1u);
    EXPECT_TRUE(std::isfinite(r.samples[0]));
    EXPECT_EQ(seeded().model.state()->forward_graph != nullptr, true);
}

TEST(ZipEnhancerDenoise, WholePassLengthScaleAndGraphCache) {
    const ZipEnhancerModelState & state = *seeded().model.state();
    const std::vector<float> x = audio_test::uniform_values(3050, 21, -0.5f, 0.5f);
    const MonoAudioResult a = denoise_mono_16k_whole(state, x);
    ASSERT_EQ(a.samples.size(), x.size()) << "every input sample comes back, the last 50 too";
    double moved = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_TRUE(std::isfinite(a.samples[i]));
        moved = std::max(moved, std::fabs(double(a.samples[i]) - x[i]));
    }
    EXPECT_GT(moved, 0.01);
    const ZipEnhancerForwardGraph * graph = state.forward_graph.get();

    // The level normalisation cancels a scale: 4x in, 4x out.
    std::vector<float> louder = x;
    for (float & v : louder) v *= 4.0f;
    const MonoAudioResult b = denoise_mono_16k_whole(state, louder);
    EXPECT_EQ(state.forward_graph.get(), graph) << "one graph per frame count";
    ASSERT_EQ(b.samples.size(), x.size());
    for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(b.samples[i], 4.0f * a.samples[i], 1e-4 * (1.0 + std::fabs(4.0 * a.samples[i])));
    EXPECT_EQ(denoise_mono_16k_whole(state, x).samples, a.samples) << "a second run on the kept graph computes the same";

    const std::vector<float> longer = audio_test::uniform_values(4000, 22, -0.5f, 0.5f);
    EXPECT_EQ(denoise_mono_16k_whole(state, longer).samples.size(), 4000u);
    EXPECT_NE(state.forward_graph.get(), nullptr);
    const MonoAudioResult again = denoise_mono_16k_whole(state, x);
    EXPECT_EQ(again.samples, a.samples) << "a rebuilt graph computes the same";

    EXPECT_EQ(error_message([&] { denoise_mono_16k_whole(state, std::vector<float>(500, 0.0f)); }),
              "ZipEnhancer input waveform has zero energy");
    std::vector<float> nan = x;
    nan[7] = std::nanf("");
    EXPECT_EQ(error_message([&] { denoise_mono_16k_whole(state, nan); }), "ZipEnhancer input waveform has zero energy");
    EXPECT_EQ(error_message([&] { denoise_mono_16k_whole(state, {}); }), "ZipEnhancer input waveform is empty");
}

TEST(ZipEnhancerDenoise, WindowTable) {
    struct Case {
        size_t n, padded;
        std::vector<size_t> offsets;
    };
    const Case cases[] = {
        {96001, 104000, {0, 24000, 48000, 72000}},
        {128000, 128000, {0, 24000, 48000, 72000, 96000}},
        {120001, 128000, {0, 24000, 48000, 72000, 96000}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.n);
        const ZipEnhancerWindowPlan plan = zipenhancer_window_plan(c.n);
        EXPECT_EQ(plan.padded_length, c.padded);
        std::vector<size_t> offsets;
        std::vector<int> writes(plan.padded_length, 0);
        for (const auto & w : plan.windows) {
            offsets.push_back(w.offset);
            for (size_t i = w.from; i < w.to; ++i) ++writes[w.offset + i];
        }
        EXPECT_EQ(offsets, c.offsets);
        EXPECT_EQ(std::count(writes.begin(), writes.end(), 1), std::ptrdiff_t(plan.padded_length)) << "each sample once";
        // Through a pass that tags each window: output sample i comes from
        // the window the plan names, a silent window gives zeros, and n
        // samples come back.
        std::vector<float> x(c.n, 1.0f);
        std::fill(x.begin() + 24000, x.begin() + 56000, 0.0f);  // the window at 24,000 is silent
        int calls = 0;
        const MonoAudioResult r = zipenhancer_denoise_windowed(x, [&](const std::vector<float> & w) {
            ++calls;
            MonoAudioResult o{16000, w};
            for (float & v : o.samples) v = v * 0.0f + float(calls);
            return o;
        });
        ASSERT_EQ(r.samples.size(), c.n);
        EXPECT_EQ(calls, int(c.offsets.size()) - 1);
        EXPECT_EQ(r.samples[27999], 1.0f);
        EXPECT_EQ(r.samples[28000], 0.0f) << "the silent window's span";
        EXPECT_EQ(r.samples[51999], 0.0f);
        EXPECT_EQ(r.samples[52000], 2.0f);
        EXPECT_EQ(r.samples[c.n - 1], float(calls));
    }
    EXPECT_EQ(error_message([&] {
                  zipenhancer_denoise_windowed(std::vector<float>(96001, 0.0f), [](const std::vector<float> & w) {
                      return MonoAudioResult{16000, w};
                  });
              }),
              "ZipEnhancer input waveform has zero energy");
}

TEST(ZipEnhancerDenoise, RefusalsAndAMissingTensorAtTheFirstCall) {
    std::vector<ValuedWeight> w = audio_weights::zipenhancer_weights();
    w.erase(std::remove_if(w.begin(), w.end(),
                           [](const ValuedWeight & v) { return v.weight.name == "phase_decoder.phase_conv_i.bias"; }),
            w.end());
    audio_test::ScratchDir dir;
    ZipEnhancerModel model = load(dir, w);
    const std::vector<float> x = audio_test::uniform_values(300, 4, -0.5f, 0.5f);
    EXPECT_EQ(error_message([&] { denoise_mono_16k_whole(*model.state(), x); }),
              "missing ZipEnhancer tensor: phase_decoder.phase_conv_i.bias");
    EXPECT_EQ(model.state()->forward_graph, nullptr) << "a failed build leaves no graph";
    EXPECT_EQ(error_message([&] { model.denoise_mono_16k({}); }), "ZipEnhancer input waveform is empty");
    ZipEnhancerModel taken(std::move(model));
    EXPECT_EQ(error_message([&] { model.denoise_mono_16k(x); }), "ZipEnhancerModel is not loaded");
    EXPECT_EQ(error_message([&] { ZipEnhancerModel().denoise_mono_16k(x); }), "ZipEnhancerModel is not loaded");
}

}  // namespace test_zipenhancer

namespace test_zipenhancer {

namespace {

// The mask, phase real and phase imaginary outputs of the network over the
// seeded checkpoint on a [1, 2, T, 201] input, one after the other.
std::vector<float> network_outputs(int64_t T, const std::vector<float> & x) {
    runtime_test::CpuTensors t(256 << 20);
    const TensorValue in = engine::core::make_tensor(t.build, DADE_TYPE_F32, TensorShape::from_dims({1, 2, T, 201}));
    std::vector<GraphConstant> constants;
    const NetworkOutputs o = build_zipenhancer_network(t.build, constants, in, seeded().model.state()->params);
    EXPECT_EQ(constants.size(), 8u * 16u);
    dade_cgraph * g = dade_new_graph_custom(t.ctx, 65536, false);
    for (const TensorValue * v : {&o.mask, &o.phase_real, &o.phase_imag}) {
        EXPECT_EQ(v->shape.to_string(), TensorShape::from_dims({1, 1, T, 201}).to_string());
        dade_build_forward_expand(g, v->tensor);
    }
    t.alloc();
    engine::core::write_tensor_float(in, x);
    fill_graph_constants(constants);
    EXPECT_EQ(dade_backend_graph_compute(t.exec.backend(), g), DADE_STATUS_SUCCESS);
    std::vector<float> got;
    for (const TensorValue * v : {&o.mask, &o.phase_real, &o.phase_imag}) {
        const std::vector<float> part = engine::core::read_tensor_f32(v->tensor);
        got.insert(got.end(), part.begin(), part.end());
    }
    return got;
}

// Five frames: the stacks' halving gives 3 frames and 51 positions, each
// upsampled back with its padded row dropped.
constexpr int64_t kNetworkFrames = 5;

std::vector<float> network_input() { return audio_test::uniform_values(size_t(2 * kNetworkFrames * 201), 8, -1.0f, 1.0f); }

}  // namespace

TEST(ZipEnhancerNetwork, MatchesNumpyNetwork) {
    const int64_t T = kNetworkFrames;
    const std::vector<float> x = network_input();
    vad_test::write_f32(seeded().dir / "features.f32", x);
    const std::vector<float> got = network_outputs(T, x);
    const std::vector<double> want = vad_test::numbers(audio_test::run_command(
        std::string(RUNTIME_PYTHON) + " " + AUDIO_MODELS_TESTS_DIR + "/zipenhancer_reference.py network " +
        (seeded().dir / "zipenhancer.safetensors").string() + " " + (seeded().dir / "features.f32").string() + " " +
        std::to_string(T)));
    ASSERT_EQ(got.size(), want.size());
    double worst = 0.0, spread = 0.0;
    for (size_t i = 0; i < got.size(); ++i) {
        worst = std::max(worst, std::fabs(double(got[i]) - want[i]));
        spread = std::max(spread, std::fabs(want[i] - want[0]));
    }
    EXPECT_LT(worst, 1e-4);
    EXPECT_GT(spread, 0.05) << "the outputs must vary";
}

// The network assembled from its named stack builders gives, bit for bit,
// the outputs it gave when the stacks were inline in the assembly: the
// FNV-1a digest of the output bytes recorded then. The bits are those of
// the CPU backend's AVX-512 kernels; other hosts round some products
// differently, so the digest is checked only there.
TEST(ZipEnhancerNetwork, NamedBuildersKeepTheNetworkBits) {
#if defined(__x86_64__)
    // The CPU backend's own test for its AVX-512 rows: F, DQ, BW and VL.
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
#else
    const bool avx512 = false;
#endif
    if (!avx512) GTEST_SKIP() << "the recorded bits are those of the AVX-512 kernels";
    const std::vector<float> got = network_outputs(kNetworkFrames, network_input());
    ASSERT_EQ(got.size(), size_t(3 * kNetworkFrames * 201));
    uint64_t h = 0xcbf29ce484222325ull;
    const auto * bytes = reinterpret_cast<const unsigned char *>(got.data());
    for (size_t i = 0; i < got.size() * sizeof(float); ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
    EXPECT_EQ(h, 0xf495806a7e6ecf9dull);
}

// The shifted softplus against numpy's log-add-exp in float64, across the
// range where log(exp(x − s) + 1) taken literally turns to +inf (x − s past
// about 88.7) or to 0 (x − s below about −17, where the value is exp(x − s)).
TEST(ZipEnhancerLayer, ShiftedSoftplusMatchesNumpy) {
    const std::vector<float> x = {-1.0e4f, -200.0f, -103.0f, -90.0f, -87.0f, -40.0f, -17.5f, -5.0f, -1.0f, -1.0e-3f,
                                  0.0f,    1.0e-3f, 0.5f,    1.0f,   3.9f,   4.0f,   4.1f,   10.0f, 17.0f, 30.0f,
                                  80.0f,   88.0f,   89.0f,   92.7f,  95.0f,  200.0f, 1.0e4f, 3.0e38f};
    audio_test::ScratchDir dir;
    vad_test::write_f32(dir / "x.f32", x);
    for (const float shift : {4.0f, 1.0f, 0.0f}) {
        SCOPED_TRACE(shift);
        runtime_test::CpuTensors t;
        const TensorValue in =
            engine::core::make_tensor(t.build, DADE_TYPE_F32, TensorShape::from_dims({int64_t(x.size())}));
        const TensorValue out = graph_softplus_shifted(t.build, in, shift);
        EXPECT_EQ(out.shape.to_string(), in.shape.to_string());
        dade_cgraph * g = dade_new_graph(t.ctx);
        dade_build_forward_expand(g, out.tensor);
        t.alloc();
        engine::core::write_tensor_float(in, x);
        ASSERT_EQ(dade_backend_graph_compute(t.exec.backend(), g), DADE_STATUS_SUCCESS);
        const std::vector<float> got = engine::core::read_tensor_f32(out.tensor);
        const std::vector<double> want = vad_test::numbers(audio_test::run_command(
            std::string(RUNTIME_PYTHON) + " " + AUDIO_MODELS_TESTS_DIR + "/zipenhancer_reference.py softplus " +
            std::to_string(shift) + " " + (dir / "x.f32").string()));
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < x.size(); ++i) {
            ASSERT_TRUE(std::isfinite(got[i])) << x[i];
            EXPECT_NEAR(got[i], want[i], 1e-37 + 2e-6 * std::fabs(want[i])) << x[i];
        }
    }
}

}  // namespace test_zipenhancer
