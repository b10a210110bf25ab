// Daroz: detection from tensor names and shapes as a table, each map also
// in reversed order, and its debug line; the feed-forward widths; the sizes,
// rotary axes and block gaps a load refuses; the parameter tree's names
// and shapes for a small configuration; the four conditioning, norm and
// feed-forward layers against plain loops over their weights; the model
// against tests/reference/daroz_reference.py (numpy) with references,
// through the reference switch, with flash attention, cut into segments at
// its marks; the runner's refusals.

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"
#include "support/image_runner_checks.h"
#include "support/tensor_catalogue.h"

#include "model/diffusion/daroz/daroz_runner.h"
#include "model_loader.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_daroz {

using block_test::close_to;
using Daroz::DarozConfig;
using dv_test::catalogue;
using dv_test::LogCapture;

using flux_test::kPrefix;
using image_test::P;

// A row leaves untested fields at the defaults, so each row also checks that a tensor changes no
// field it does not describe. The "empty" row is that baseline: 28 heads of 120 make 3360, and
// three axes of 40 make 120.
TEST(DarozConfig, DetectionTableInEitherOrder) {
    struct Case {
        const char *                         name;
        std::vector<dv_test::CatalogueEntry> entries;
        // Expected values are listed in the order the config is checked below, with dbl standing
        // for double_stream_layers. A shape lists the input width first, so a to_k of { 3072, 768
        // } maps 3072 inputs to 768 outputs, and 768 / 96 gives 8 key/value heads.
        int64_t hidden, heads, kv_heads, head_dim, in_channels, out_channels, modulation, layers, dbl, refiners;
        std::vector<int32_t> axes;
        int64_t              caption;
    };
    // Channel counts come from the patch width divided by the 4 latent pixels of a 2 x 2 patch: an
    // x_embedder input of 64 gives 16 channels and one of 128 gives 32. The modulation width
    // follows the hidden size up to 1024, hence 768 for hidden 768 but 1024 for 2304. Block counts
    // are the highest index plus one, so single_stream_layers.5 alone gives 6.
    const std::vector<Case> cases = {
        { "empty", {}, 3360, 28, 7, 120, 16, 16, 1024, 1, 0, 1, { 40, 40, 40 }, 4096 },
        // head width 96: 32 heads of 3072 and 8 key/value heads of a 768-wide key
        { "head_96",
          { { P("single_stream_layers.0.attn.norm_q.weight"), { 96 } },
            { P("single_stream_layers.0.attn.to_k.weight"), { 3072, 768 } },
            { P("time_caption_embed.caption_embedder.1.weight"), { 2560, 3072 } } },
          3072, 32, 8, 96, 16, 16, 1024, 1, 0, 1, { 32, 32, 32 }, 2560 },
        { "double_stream_head",
          { { P("double_stream_layers.0.img_self_attn.norm_q.weight"), { 120 } },
            { P("double_stream_layers.0.img_instruct_attn.processor.img_to_k.weight"), { 3360, 960 } },
            { P("double_stream_layers.1.img_norm1.linear.weight"), { 1024, 4 * 3360 } } },
          3360, 28, 8, 120, 16, 16, 1024, 1, 2, 1, { 40, 40, 40 }, 4096 },
        { "x_embedder_2304",
          { { P("x_embedder.weight"), { 64, 2304 } }, { P("norm_out.linear_2.weight"), { 2304, 64 } } },
          2304, 28, 7, 120, 16, 16, 1024, 1, 0, 1, { 40, 40, 40 }, 4096 },
        { "hidden_768", { { P("x_embedder.weight"), { 128, 768 } } }, 768, 28, 7, 120, 32, 16, 768, 1, 0, 1,
          { 40, 40, 40 }, 4096 },
        // refiners of different depths build the deepest in all three
        { "refiners_3_and_2",
          { { P("noise_refiner.2.attn.to_q.weight"), {} }, { P("context_refiner.1.attn.to_q.weight"), {} },
            { P("single_stream_layers.5.norm2.weight"), {} } },
          3360, 28, 7, 120, 16, 16, 1024, 6, 0, 3, { 40, 40, 40 }, 4096 },
        // a head width that is no multiple of 3 keeps the axes (refused at load)
        { "head_100", { { P("single_stream_layers.0.attn.norm_q.weight"), { 100 } } }, 3360, 33, 7, 100, 16, 16,
          1024, 1, 0, 1, { 40, 40, 40 }, 4096 },
    };
    // The lambda runs against the same entries in both map orders, so a result that depended on
    // which tensor is met first would fail one of the two runs. The x_embedder_2304 row shows that
    // heads stay at 28 when no norm_q gives a head width, while head_100 recomputes them as 3360 /
    // 100 = 33, rounded down.
    for (const Case & k : cases) {
        image_test::in_either_order(k.name, k.entries, [&](const TensorStorageMap & map) {
            const DarozConfig c = DarozConfig::detect_from_weights(map, kPrefix);
            EXPECT_EQ(c.hidden, k.hidden);
            EXPECT_EQ(c.heads, k.heads);
            EXPECT_EQ(c.kv_heads, k.kv_heads);
            EXPECT_EQ(c.head_dim, k.head_dim);
            // The rotary width has no column of its own because it must follow the detected head
            // width, also in head_100, where the axes still sum to 120. That mismatch is left for
            // validate() to refuse.
            EXPECT_EQ(c.rope_dim, k.head_dim);
            EXPECT_EQ(c.in_channels, k.in_channels);
            EXPECT_EQ(c.out_channels, k.out_channels);
            EXPECT_EQ(c.modulation_dim, k.modulation);
            EXPECT_EQ(c.layers, k.layers);
            EXPECT_EQ(c.double_stream_layers, k.dbl);
            EXPECT_EQ(c.refiner_layers, k.refiners);
            EXPECT_EQ(c.rope_axes, k.axes);
            EXPECT_EQ(c.caption_dim, k.caption);
        });
    }
}

// Detection itself writes the line, so the returned config is dropped. The capture has to exist
// before the call, and the count of exactly one also catches a line logged twice.
TEST(DarozConfig, DebugLine) {
    LogCapture log;
    DarozConfig::detect_from_weights(catalogue({}), kPrefix);
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "daroz_image: layers=1, double_stream_layers=0, refiner_layers=1, hidden=3360, "
                                      "heads=28, kv_heads=7, head_dim=120, in_channels=16, out_channels=16"),
              1u);
}

// The inner width is rounded up to the next multiple of the second argument. 4 * 3360 = 13440 is
// 52.5 times 256 and becomes 53 * 256 = 13568, while 4 * 2304 = 9216 is exactly 36 times 256 and
// stays. A value equal to the multiple must not gain another step.
TEST(DarozConfig, FeedForwardWidths) {
    EXPECT_EQ(Daroz::ffn_inner(4 * 3360, 256), 13568);
    EXPECT_EQ(Daroz::ffn_inner(4 * 2304, 256), 9216);
    EXPECT_EQ(Daroz::ffn_inner(256, 256), 256);
}

// Detection accepts these sizes without complaint and validate() throws, so both calls sit inside
// the lambda. The whole message is compared, which means a change of wording or of the order of
// the checks has to be made here too.
TEST(DarozConfig, SizesNoModelCanTakeAreRefused) {
    struct Case {
        const char *                         name;
        std::vector<dv_test::CatalogueEntry> entries;
        std::string                          message;
    };
    // Each row is built to get past the checks it is not about. In axes_sum the hidden size is
    // 3200, so 32 heads of 100 fit and 8 key/value heads divide 32, which leaves only the axes
    // (120 against 100) to fail. In kv_not_dividing 600 / 120 gives 5, and 28 is no multiple of 5.
    // In no_channels an input of 2 divided by 4 is 0 in whole numbers.
    const std::vector<Case> cases = {
        { "axes_not_the_head", { { P("single_stream_layers.0.attn.norm_q.weight"), { 100 } } },
          "daroz_image: hidden 3360 is not a whole number of heads of 100 (heads 33)" },
        { "axes_sum",
          { { P("x_embedder.weight"), { 64, 3200 } }, { P("single_stream_layers.0.attn.norm_q.weight"), { 100 } },
            { P("single_stream_layers.0.attn.to_k.weight"), { 3200, 800 } } },
          "daroz_image: the rotary axes sum to 120, not the head width 100" },
        { "kv_not_dividing",
          { { P("single_stream_layers.0.attn.norm_q.weight"), { 120 } },
            { P("single_stream_layers.0.attn.to_k.weight"), { 3360, 600 } } },
          "daroz_image: heads 28 is not a multiple of kv_heads 5" },
        { "no_channels", { { P("x_embedder.weight"), { 2, 64 } } },
          "daroz_image: hidden 64, in_channels 0, out_channels 16 and caption_dim 4096 must be positive" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        image_test::expect_throws([&] { DarozConfig::detect_from_weights(catalogue(k.entries), kPrefix).validate(); },
                                  k.message);
    }
    // The defaults have to be a loadable model by themselves, since a file that lacks a telling
    // tensor falls back to them field by field.
    EXPECT_NO_THROW(DarozConfig::detect_from_weights(catalogue({}), kPrefix).validate());
    // block numbers go through the bounded parser
    EXPECT_THROW(DarozConfig::detect_from_weights(catalogue({ { P("noise_refiner.4096.x"), {} } }), kPrefix),
                 std::runtime_error);
    // 4095 is the largest block number accepted, and it counts as 4096 blocks. Together with the
    // throw for 4096 above, this pins the limit on both sides.
    EXPECT_EQ(
        DarozConfig::detect_from_weights(catalogue({ { P("double_stream_layers.4095.x"), {} } }), kPrefix)
            .double_stream_layers,
        4096);
}

// Counting uses the highest index, so a gap in the numbering would otherwise go unnoticed until
// the model is built. Here blocks 0 and 2 give a count of 3 although block 1 is absent, and
// require_block_weights has to name the first tensor it misses.
TEST(DarozConfig, EveryCountedBlockCarriesItsWeights) {
    std::vector<dv_test::CatalogueEntry> entries;
    for (const char * r : { "noise_refiner.0", "ref_image_refiner.0", "context_refiner.0", "single_stream_layers.0",
                            "single_stream_layers.2" }) {
        entries.push_back({ P(std::string(r) + ".attn.to_q.weight"), {} });
    }
    // The double-stream block has no plain attn.to_q, so its presence is shown by the image query
    // of its joint attention instead.
    entries.push_back({ P("double_stream_layers.0.img_instruct_attn.processor.img_to_q.weight"), {} });
    const TensorStorageMap map = catalogue(entries);
    const DarozConfig      c   = DarozConfig::detect_from_weights(map, kPrefix);
    EXPECT_EQ(c.layers, 3);
    image_test::expect_throws(
        [&] { Daroz::require_block_weights(c, map, kPrefix); },
        "daroz_image: the file has no weight model.diffusion_model.single_stream_layers.1.attn.to_q.weight");
    // The config detected from the gapped map is reused on purpose: filling in block 1 does not
    // change the count of 3, so only the map differs between the refusal and the accepted call.
    entries.push_back({ P("single_stream_layers.1.attn.to_q.weight"), {} });
    EXPECT_NO_THROW(Daroz::require_block_weights(c, catalogue(entries), kPrefix));
}

// The sizes are chosen so that different roles give different numbers where possible: 4 input but
// 3 output channels, and 2 key/value heads for 4 query heads. A swapped pair of dimensions then
// shows up as a wrong shape. The rotary axes keep their defaults, as only declared shapes are read
// and validate() is not called.
TEST(DarozImageModel, ParameterTree) {
    DarozConfig c;
    c.hidden               = 48;
    c.heads                = 4;
    c.kv_heads             = 2;
    c.head_dim             = 12;
    // With a multiple of 64 the feed-forward width 4 * 48 = 192 is already 3 * 64, which is the
    // output size expected of feed_forward.linear_1 below.
    c.ffn_multiple         = 64;
    c.caption_dim          = 20;
    c.modulation_dim       = 48;
    c.layers               = 2;
    c.double_stream_layers = 1;
    c.refiner_layers       = 1;
    c.in_channels          = 4;
    c.out_channels         = 3;
    Daroz::DarozImageModel model(c);
    // what the model declares on a context without data
    const flux_test::Shapes t = flux_test::declared_shapes(model, "m");
    // Looks a parameter up by its name below the prefix "m", so the expectations read like the
    // tensor names of a checkpoint.
    auto shape = [&](const std::string & n) { return image_test::declared(t, "m", n); };
    using V = std::vector<int64_t>;
    // One hidden-sized vector for each of five reference positions. The model test with six
    // references relies on this count, as the sixth has to reuse the last vector.
    EXPECT_EQ(shape("image_index_embedding"), (V{ 48, 5 }));
    // A patch is 2 x 2 pixels of 4 channels, so 16 values enter. On the way out norm_out.linear_2
    // gives 2 * 2 * 3 = 12 values per patch, because it follows out_channels rather than
    // in_channels.
    EXPECT_EQ(shape("x_embedder.weight"), (V{ 16, 48 }));
    EXPECT_EQ(shape("ref_image_patch_embedder.bias"), (V{ 48 }));
    EXPECT_EQ(shape("time_caption_embed.timestep_embedder.linear_1.weight"), (V{ 256, 48 }));
    EXPECT_EQ(shape("time_caption_embed.caption_embedder.0.weight"), (V{ 20 }));
    EXPECT_EQ(shape("time_caption_embed.caption_embedder.1.weight"), (V{ 20, 48 }));
    // the context refiner's first norm is a plain one, the others modulate
    EXPECT_EQ(shape("context_refiner.0.norm1.weight"), (V{ 48 }));
    // Four chunks of the hidden size come out of one projection: the first scales the normed
    // input, and the other three are handed back to the block, which uses them as gates and
    // scales.
    EXPECT_EQ(shape("noise_refiner.0.norm1.linear.weight"), (V{ 48, 4 * 48 }));
    EXPECT_EQ(shape("ref_image_refiner.0.norm1.norm.weight"), (V{ 48 }));
    // Keys and values are narrower than queries: 2 key/value heads of 12 make 24 outputs, against
    // 4 * 12 = 48 for the query.
    EXPECT_EQ(shape("single_stream_layers.1.attn.to_k.weight"), (V{ 48, 24 }));
    EXPECT_EQ(shape("single_stream_layers.1.feed_forward.linear_1.weight"), (V{ 48, 192 }));
    EXPECT_EQ(shape("double_stream_layers.0.img_instruct_attn.processor.instruct_to_v.weight"), (V{ 48, 24 }));
    EXPECT_EQ(shape("double_stream_layers.0.img_instruct_attn.processor.img_out.weight"), (V{ 48, 48 }));
    EXPECT_EQ(shape("double_stream_layers.0.img_norm3.linear.bias"), (V{ 4 * 48 }));
    EXPECT_EQ(shape("double_stream_layers.0.instruct_ffn_norm2.weight"), (V{ 48 }));
    EXPECT_EQ(shape("norm_out.linear_1.weight"), (V{ 48, 48 }));
    EXPECT_EQ(shape("norm_out.linear_2.weight"), (V{ 48, 12 }));
    EXPECT_EQ(t.count("m.norm_out.norm.weight"), 0u);  // the output layer norm has no parameters
    // These two absences matter as much as the shapes. The context refiner is built without
    // modulation, so a linear under its first norm would ask the file for a tensor it does not
    // have, and an index equal to the layer count would mean one block too many.
    EXPECT_EQ(t.count("m.context_refiner.0.norm1.linear.weight"), 0u);
    EXPECT_EQ(t.count("m.single_stream_layers.2.attn.to_q.weight"), 0u);
}

// -- layers against plain loops --

using Vec = std::vector<double>;

// Seeded values in [-scale, scale).
std::vector<float> values(size_t n, uint32_t seed, float scale = 0.5f) {
    std::vector<float> v(n);
    uint32_t           s = seed * 2654435761u + 1;
    for (float & x : v) {
        s = s * 1664525u + 1013904223u;
        x = scale * (float(s >> 8) / float(1 << 24) * 2.0f - 1.0f);
    }
    return v;
}

// y = W x + b over one row, W stored [in, out] (input fastest).
Vec linear(const std::vector<float> & w, const std::vector<float> * b, const Vec & x, size_t out) {
    // The input width is taken from x, so w must hold x.size() * out values, with the weights of
    // output o starting at o * x.size(). For 3 inputs, output 2 reads w[6] to w[8]. A null b means
    // a layer without bias. Sums run in double, which keeps the rounding of the expected value
    // well below the tolerances used.
    Vec y(out, 0.0);
    for (size_t o = 0; o < out; ++o) {
        for (size_t i = 0; i < x.size(); ++i) {
            y[o] += double(w[o * x.size() + i]) * x[i];
        }
        y[o] += b != nullptr ? double((*b)[o]) : 0.0;
    }
    return y;
}

// SiLU is v times the sigmoid of v: it is 0 at 0 and close to v for large positive input. The
// overload below applies it to each element and takes its vector by value, so the caller's copy is
// left alone.
double silu(double v) {
    return v / (1.0 + std::exp(-v));
}

Vec silu(Vec v) {
    for (double & x : v) {
        x = silu(x);
    }
    return v;
}

// RMS norm divides by the root of the mean square without subtracting a mean first, so a constant
// row does not vanish here as it does under a layer norm. For { 3, 4 } the mean square is 12.5 and
// the factor about 0.283. eps sits inside the root, so an all-zero row stays zero instead of
// dividing by zero. w needs one scale per element.
Vec rms(const Vec & x, const std::vector<float> & w, double eps) {
    double ss = 0.0;
    for (double v : x) {
        ss += v * v;
    }
    const double r = 1.0 / std::sqrt(ss / double(x.size()) + eps);
    Vec          y(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        y[i] = x[i] * r * w[i];
    }
    return y;
}

// Cuts out token t from storage where the d features of a token lie side by side, as in a tensor
// [d, L, 1]. With d = 8, token 1 covers elements 8 to 15. The caller must keep t within the stored
// tokens, as no bound is checked.
Vec row(const std::vector<float> & x, size_t t, size_t d) {
    return Vec(x.begin() + long(t * d), x.begin() + long((t + 1) * d));
}

::testing::AssertionResult near(const dv::Tensor<float> & got, const Vec & want, double tol) {
    if (size_t(got.numel()) != want.size()) {
        return ::testing::AssertionFailure() << got.numel() << " values, want " << want.size();
    }
    for (size_t i = 0; i < want.size(); ++i) {
        if (std::abs(double(got.values()[i]) - want[i]) > tol * std::max(1.0, std::abs(want[i]))) {
            return ::testing::AssertionFailure() << "at " << i << ": " << got.values()[i] << " vs " << want[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// Holds one block under test on the CPU together with the weights it was given, so that the loops
// read from w the same numbers the graph computes with. cpu is declared before runner because
// members are initialised in that order and the runner is built from the backend.
struct Layer {
    dade_backend_t                     cpu    = dv_backend_cpu_init();
    std::unique_ptr<block_test::BlockRunner> runner = std::make_unique<block_test::BlockRunner>(cpu);
    std::map<std::string, std::vector<float>> w;

    // Every parameter of the tree gets seeded values (norm weights near 1),
    // those named in zeros all zero.
    // edit, when given, changes a parameter's values by name last.
    bool place(DADEBlock & block, const std::vector<std::string> & zeros = {},
               const std::function<void(const std::string &, std::vector<float> &)> & edit = {}) {
        // Initialising with an empty storage map and the prefix "b" declares the parameters, which
        // is why the tests ask w for names such as "b.linear.weight". The tensors are known only
        // after this call, so the loop has to follow it.
        runner->init(block, TensorStorageMap{}, "b");
        uint32_t seed = 1;
        for (const auto & [name, t] : runner->tensors) {
            // The seed moves on for each tensor, also for one that is zeroed or edited afterwards.
            // Two placements of the same block therefore differ only in the tensors named by zeros
            // or edit, which the double-stream test needs for its exact comparisons.
            std::vector<float> v = values(size_t(dade_nelements(t)), seed++);
            // Norm scales are moved into [0.9, 1.1), since v lies in [-0.5, 0.5) and is multiplied
            // by 0.2. The test for "linear" leaves out names such as b.norm1.linear.weight, which
            // are modulation projections and keep their seeded values.
            if (name.find("norm") != std::string::npos && name.find("linear") == std::string::npos) {
                for (float & x : v) {
                    x = 1.0f + 0.2f * x;
                }
            }
            if (std::find(zeros.begin(), zeros.end(), name) != zeros.end()) {
                std::fill(v.begin(), v.end(), 0.0f);
            }
            if (edit) {
                edit(name, v);
            }
            // Stored after all changes, so the expected values see zeroed and edited weights as
            // well.
            w[name] = v;
        }
        return runner->place(w);
    }
    // The runner was built on the backend, so it has to go first. Left to the implicit member
    // destruction, it would be destroyed after this body, when the backend has already been freed.
    ~Layer() {
        runner.reset();
        dade_backend_free(cpu);
    }
};

// forward returns four results, and the loop runs the graph once per result because a run hands
// back one tensor. Result 0 is the normed input times 1 + chunk 0; results 1 to 3 are the raw
// chunks, before any tanh the block may apply.
TEST(DarozLayers, RMSNormZeroScalesByOnePlusTheFirstChunk) {
    const int64_t D = 8, C = 6, S = 3;
    Daroz::LuminaRMSNormZero block(D, C, 1e-5f);
    Layer                    l;
    ASSERT_TRUE(l.place(block));
    const dv::Tensor<float> x(std::vector<int64_t>{ D, S, 1 }, values(size_t(D * S), 40, 2.0f));
    const dv::Tensor<float> e(std::vector<int64_t>{ C, 1 }, values(size_t(C), 41, 2.0f));
    // The modulation is SiLU first, then the linear, giving 4 * 8 = 32 values for the single
    // embedding row. Chunk k covers k * 8 to k * 8 + 7, so chunk 2 is values 16 to 23.
    const Vec mod = linear(l.w["b.linear.weight"], &l.w["b.linear.bias"], silu(row(e.values(), 0, C)), 4 * D);
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        auto got = l.runner->run([&](DADERunnerContext * ctx) {
            return block.forward(ctx, l.runner->make_optional_input(x), l.runner->make_optional_input(e))[size_t(k)];
        });
        ASSERT_TRUE(got.has_value());
        Vec want;
        if (k == 0) {
            for (int64_t t = 0; t < S; ++t) {
                // The same scale applies to all three tokens, as there is one embedding per image,
                // while the norm is taken for each token separately.
                const Vec n = rms(row(x.values(), size_t(t), D), l.w["b.norm.weight"], 1e-5);
                for (int64_t i = 0; i < D; ++i) {
                    want.push_back(n[size_t(i)] * (1.0 + mod[size_t(i)]));
                }
            }
        } else {
            want = Vec(mod.begin() + k * D, mod.begin() + (k + 1) * D);
        }
        EXPECT_TRUE(near(*got, want, 1e-5));
    }
}

// The embedding yields a scale and nothing else. The first token is built to show that: centred it
// is all zeros, and any scale keeps it zero, so an added shift would be the one way for its output
// to differ from the bias.
TEST(DarozLayers, ContinuousNormHasNoShift) {
    const int64_t D = 8, C = 6, O = 5;
    Daroz::LuminaLayerNormContinuous block(D, C, O);
    Layer                            l;
    ASSERT_TRUE(l.place(block));
    // a constant token normalises to zero: only linear_2's bias is left
    std::vector<float> xs(size_t(D * 2), 0.75f);
    const std::vector<float> second = values(size_t(D), 42, 2.0f);
    std::copy(second.begin(), second.end(), xs.begin() + D);
    const dv::Tensor<float> x(std::vector<int64_t>{ D, 2, 1 }, xs);
    const dv::Tensor<float> e(std::vector<int64_t>{ C, 1 }, values(size_t(C), 43, 2.0f));
    auto got = l.runner->run([&](DADERunnerContext * ctx) {
        return block.forward(ctx, l.runner->make_optional_input(x), l.runner->make_optional_input(e));
    });
    ASSERT_TRUE(got.has_value());
    const Vec s = linear(l.w["b.linear_1.weight"], &l.w["b.linear_1.bias"], silu(row(e.values(), 0, C)), D);
    // Expected output of the constant token: five bias values. The second token's five values are
    // appended after it, matching the token order of the graph's output.
    Vec       want(l.w["b.linear_2.bias"].begin(), l.w["b.linear_2.bias"].end());
    Vec       t = row(xs, 1, D);
    // A layer norm without learned weights: the variance divides by D, not D - 1, and 1e-6 is
    // added under the root. The scale from the embedding is applied to the normed values before
    // the final linear.
    double    mean = 0.0, var = 0.0;
    for (double v : t) {
        mean += v / D;
    }
    for (double v : t) {
        var += (v - mean) * (v - mean) / D;
    }
    for (int64_t i = 0; i < D; ++i) {
        t[size_t(i)] = (t[size_t(i)] - mean) / std::sqrt(var + 1e-6) * (1.0 + s[size_t(i)]);
    }
    const Vec y = linear(l.w["b.linear_2.weight"], &l.w["b.linear_2.bias"], t, O);
    want.insert(want.end(), y.begin(), y.end());
    EXPECT_TRUE(near(*got, want, 1e-5));
}

// linear_1 feeds the gate through SiLU, linear_3 gives the values it multiplies, and linear_2
// projects the product back to D. Swapping linear_1 and linear_3 would change the result, since
// only one of them passes through SiLU. None of the three has a bias, hence the null arguments.
TEST(DarozLayers, FeedForwardIsSwiGLU) {
    const int64_t D = 8, S = 2;
    Daroz::LuminaFeedForward block(D, 4 * D, 16);  // 32 inner, already a multiple of 16
    Layer                    l;
    ASSERT_TRUE(l.place(block));
    const dv::Tensor<float> x(std::vector<int64_t>{ D, S, 1 }, values(size_t(D * S), 44, 2.0f));
    auto got = l.runner->run([&](DADERunnerContext * ctx) { return block.forward(ctx, l.runner->make_optional_input(x)); });
    ASSERT_TRUE(got.has_value());
    Vec want;
    for (int64_t t = 0; t < S; ++t) {
        const Vec xr = row(x.values(), size_t(t), D);
        const Vec a  = linear(l.w["b.linear_1.weight"], nullptr, xr, 32);
        const Vec b  = linear(l.w["b.linear_3.weight"], nullptr, xr, 32);
        Vec       h(32);
        for (size_t i = 0; i < 32; ++i) {
            h[i] = silu(a[i]) * b[i];
        }
        const Vec y = linear(l.w["b.linear_2.weight"], nullptr, h, size_t(D));
        want.insert(want.end(), y.begin(), y.end());
    }
    EXPECT_TRUE(near(*got, want, 1e-4));
    // linear_2 is inspected after the graph has run on the CPU, so a forced full precision
    // switched on during forward would be seen here as well.
    EXPECT_FALSE(static_cast<Linear *>(block.blocks["linear_2"].get())->force_prec_f32);  // the CPU keeps it
}

// The pair returned by forward is checked one half per run: first the time embedding, then the
// projected caption. They stay separate, so the caption rows must show no trace of the timestep.
TEST(DarozLayers, TimestepIsEmbeddedAtAThousandTimesAndCaptionApart) {
    const int64_t H = 16, Cap = 6, L = 2;
    Daroz::LuminaCombinedTimestepCaptionEmbedding block(H, Cap, 256, 1e-5f, 1000.0f);
    Layer                                         l;
    ASSERT_TRUE(l.place(block));
    const dv::Tensor<float> t = dv::Tensor<float>::from_vector({ 0.75f });
    const dv::Tensor<float> cap(std::vector<int64_t>{ Cap, L, 1 }, values(size_t(Cap * L), 45, 2.0f));
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        auto got = l.runner->run([&](DADERunnerContext * ctx) {
            auto r = block.forward(ctx, l.runner->make_optional_input(t), l.runner->make_optional_input(cap));
            return k == 0 ? r.first : r.second;
        });
        ASSERT_TRUE(got.has_value());
        Vec want;
        if (k == 0) {
            // The time 0.75 becomes 750 before the sinusoid. Angle j is 750 * 10000^(-j / 128),
            // which is 750 at j = 0 and 7.5 at j = 64. Cosines fill the first 128 places and sines
            // the last 128; the reverse order would feed linear_1 the wrong halves.
            Vec s(256);
            for (int j = 0; j < 128; ++j) {
                const double a = 750.0 * std::exp(-std::log(10000.0) * j / 128.0);
                s[size_t(j)]       = std::cos(a);
                s[size_t(128 + j)] = std::sin(a);
            }
            const std::string e = "b.timestep_embedder.";
            const Vec h = silu(linear(l.w[e + "linear_1.weight"], &l.w[e + "linear_1.bias"], s, size_t(H)));
            want        = linear(l.w[e + "linear_2.weight"], &l.w[e + "linear_2.bias"], h, size_t(H));
        } else {
            // Each caption token goes through an RMS norm over its own width of 6 and then a
            // linear with bias up to the hidden size.
            for (int64_t i = 0; i < L; ++i) {
                const Vec n = rms(row(cap.values(), size_t(i), Cap), l.w["b.caption_embedder.0.weight"], 1e-5);
                const Vec y = linear(l.w["b.caption_embedder.1.weight"], &l.w["b.caption_embedder.1.bias"], n, size_t(H));
                want.insert(want.end(), y.begin(), y.end());
            }
        }
        // Neighbouring floats around 750 lie about 6e-5 apart, and sine and cosine can pass such a
        // step on to the embedding, so this bound is wider than the 1e-5 of the norm tests.
        EXPECT_TRUE(near(*got, want, 2e-4));
    }
}

// -- attention and the transformer block --

// A 2 x 2 rotary table [2, 2, d/2, L]: pair i of token t turns by
// 0.1 (t + 1)(i + 1).
std::vector<float> rotary_table(int64_t d, int64_t L) {
    std::vector<float> pe;
    for (int64_t t = 0; t < L; ++t) {
        for (int64_t i = 0; i < d / 2; ++i) {
            const double a = 0.1 * double(t + 1) * double(i + 1);
            pe.insert(pe.end(), { float(std::cos(a)), float(-std::sin(a)), float(std::sin(a)), float(std::cos(a)) });
        }
    }
    return pe;
}

// The attention of projected rows q [L][H·h], k and v [L][K·h], as the
// description says: per-head RMS norms, adjacent pairs of row t turned by
// 0.1 (t + 1)(i + 1), softmax over all rows, head j on key/value head
// j / (H / K) -> [L][H·h] before the output projection.
std::vector<Vec> attend_loop(std::vector<Vec> q, std::vector<Vec> k, const std::vector<Vec> & v,
                             const std::vector<float> & qn, const std::vector<float> & kn, int64_t H, int64_t K,
                             int64_t h) {
    const size_t L = q.size();
    auto norm_turn = [&](Vec & r, size_t t, int64_t n, const std::vector<float> & nw) {
        for (int64_t j = 0; j < n; ++j) {
            // The head is copied out and normed before anything is written back, so both results
            // of a pair use the old values e and o. The norm comes before the turn, and one set of
            // h scales serves all heads.
            Vec hd = rms(Vec(r.begin() + j * h, r.begin() + (j + 1) * h), nw, 1e-5);
            for (int64_t i = 0; i < h / 2; ++i) {
                const double a = 0.1 * double(t + 1) * double(i + 1);
                const double e = hd[size_t(2 * i)], o = hd[size_t(2 * i + 1)];
                r[size_t(j * h + 2 * i)]     = e * std::cos(a) - o * std::sin(a);
                r[size_t(j * h + 2 * i + 1)] = e * std::sin(a) + o * std::cos(a);
            }
        }
    };
    for (size_t t = 0; t < L; ++t) {
        norm_turn(q[t], t, H, qn);
        norm_turn(k[t], t, K, kn);
    }
    std::vector<Vec> out(L, Vec(size_t(H * h), 0.0));
    for (int64_t j = 0; j < H; ++j) {
        // With H = 4 and K = 2 each key/value head serves two query heads: 0 and 1 read head 0, 2
        // and 3 read head 1.
        const int64_t g = j / (H / K);
        for (size_t t = 0; t < L; ++t) {
            Vec    s(L);
            double mx = -1e300;
            for (size_t u = 0; u < L; ++u) {
                double d = 0.0;
                for (int64_t i = 0; i < h; ++i) {
                    d += q[t][size_t(j * h + i)] * k[u][size_t(g * h + i)];
                }
                s[u] = d / std::sqrt(double(h));
                mx   = std::max(mx, s[u]);
            }
            double z = 0.0;
            // Subtracting the largest score makes the biggest exponent 0, so exp cannot overflow
            // and z is at least 1. The weights s / z are the same as without the shift.
            for (double & e : s) {
                e = std::exp(e - mx);
                z += e;
            }
            for (size_t u = 0; u < L; ++u) {
                for (int64_t i = 0; i < h; ++i) {
                    out[t][size_t(j * h + i)] += s[u] / z * v[u][size_t(g * h + i)];
                }
            }
        }
    }
    return out;
}

// Daroz::Attention over rows x [L][D] as a loop.
std::vector<Vec> attention_loop(std::map<std::string, std::vector<float>> & w, const std::string & b,
                                const std::vector<Vec> & x, int64_t H, int64_t K, int64_t h) {
    std::vector<Vec> q, k, v;
    for (const Vec & r : x) {
        q.push_back(linear(w[b + "to_q.weight"], nullptr, r, size_t(H * h)));
        k.push_back(linear(w[b + "to_k.weight"], nullptr, r, size_t(K * h)));
        v.push_back(linear(w[b + "to_v.weight"], nullptr, r, size_t(K * h)));
    }
    std::vector<Vec> out = attend_loop(q, k, v, w[b + "norm_q.weight"], w[b + "norm_k.weight"], H, K, h);
    for (Vec & r : out) {
        r = linear(w[b + "to_out.0.weight"], nullptr, r, x[0].size());
    }
    return out;
}

TEST(DarozBlocks, GroupedQueryAttentionEqualsALoop) {
    // four query heads over two key/value heads: heads 0-1 read head 0
    const int64_t D = 16, H = 4, K = 2, h = 4, L = 3;
    // The constructor takes the head width before the head counts: 4 heads of 4 make 16 for the
    // query, 2 heads of 4 make 8 for key and value.
    Daroz::Attention block(D, h, H, K, 1e-5f);
    Layer            l;
    ASSERT_TRUE(l.place(block));
    const dv::Tensor<float> x(std::vector<int64_t>{ D, L, 1 }, values(size_t(D * L), 46, 2.0f));
    const dv::Tensor<float> pe(std::vector<int64_t>{ 2, 2, h / 2, L }, rotary_table(h, L));
    auto got = l.runner->run([&](DADERunnerContext * ctx) {
        // The input is created once and passed as both query and context, which makes this
        // self-attention. The null last argument means no mask, as in the loop, where each row
        // attends to all rows.
        dade_tensor * xi = l.runner->make_optional_input(x);
        return block.forward(ctx, xi, xi, l.runner->make_optional_input(pe), nullptr);
    });
    ASSERT_TRUE(got.has_value());
    std::vector<Vec> rows;
    for (int64_t t = 0; t < L; ++t) {
        rows.push_back(row(x.values(), size_t(t), D));
    }
    Vec want;
    for (const Vec & r : attention_loop(l.w, "b.", rows, H, K, h)) {
        want.insert(want.end(), r.begin(), r.end());
    }
    EXPECT_TRUE(near(*got, want, 1e-4));
}

// The same block class is run in both its forms. With modulation, the gates are tested at zero;
// without it, the embedding is given and then left out, and the outputs must agree exactly.
TEST(DarozBlocks, ZeroModulationReturnsXAndTheUnmodulatedBlockIgnoresTemb) {
    const int64_t D = 16, L = 3;
    const dv::Tensor<float> x(std::vector<int64_t>{ D, L, 1 }, values(size_t(D * L), 47, 2.0f));
    const dv::Tensor<float> pe(std::vector<int64_t>{ 2, 2, 2, L }, rotary_table(4, L));
    const dv::Tensor<float> temb(std::vector<int64_t>{ D, 1 }, values(size_t(D), 48, 2.0f));
    auto run = [&](Daroz::DarozImageTransformerBlock & block, Layer & l, bool with_temb) {
        return l.runner->run([&](DADERunnerContext * ctx) {
            return block.forward(ctx, l.runner->make_optional_input(x), l.runner->make_optional_input(pe),
                                 with_temb ? l.runner->make_optional_input(temb) : nullptr, nullptr);
        });
    };
    {
        // tanh(0) gates both branches shut
        Daroz::DarozImageTransformerBlock block(D, 4, 2, 16, 1e-5f, true);
        Layer                             l;
        ASSERT_TRUE(l.place(block, { "b.norm1.linear.weight", "b.norm1.linear.bias" }));
        auto got = run(block, l, true);
        ASSERT_TRUE(got.has_value());
        // Exact equality is right here, as a branch multiplied by zero and added leaves the floats
        // of x unchanged. A tolerance would hide a gate that is only nearly closed.
        EXPECT_EQ(got->values(), x.values());
    }
    {
        Daroz::DarozImageTransformerBlock block(D, 4, 2, 16, 1e-5f, false);
        Layer                             l;
        ASSERT_TRUE(l.place(block));
        auto with = run(block, l, true), without = run(block, l, false);
        ASSERT_TRUE(with.has_value() && without.has_value());
        EXPECT_EQ(with->values(), without->values());
        // x + norm2(attn(norm1 x)), then the normed feed-forward added
        std::vector<Vec> n, rows;
        for (int64_t t = 0; t < L; ++t) {
            rows.push_back(row(x.values(), size_t(t), D));
            n.push_back(rms(rows.back(), l.w["b.norm1.weight"], 1e-5));
        }
        const std::vector<Vec> a = attention_loop(l.w, "b.attn.", n, 4, 2, 4);
        Vec                    want;
        // The feed-forward half starts from x1, the input after the attention was added, and not
        // from the original x. Each branch is normed twice, before its layer and again before the
        // addition. The inner width of 64 is 4 * 16, already a multiple of 16.
        for (int64_t t = 0; t < L; ++t) {
            Vec x1 = rows[size_t(t)];
            const Vec an = rms(a[size_t(t)], l.w["b.norm2.weight"], 1e-5);
            for (int64_t i = 0; i < D; ++i) {
                x1[size_t(i)] += an[size_t(i)];
            }
            const Vec f  = rms(x1, l.w["b.ffn_norm1.weight"], 1e-5);
            const Vec ga = linear(l.w["b.feed_forward.linear_1.weight"], nullptr, f, 64);
            const Vec up = linear(l.w["b.feed_forward.linear_3.weight"], nullptr, f, 64);
            Vec       hh(64);
            for (size_t i = 0; i < 64; ++i) {
                hh[i] = silu(ga[i]) * up[i];
            }
            const Vec y = rms(linear(l.w["b.feed_forward.linear_2.weight"], nullptr, hh, size_t(D)),
                              l.w["b.ffn_norm2.weight"], 1e-5);
            for (int64_t i = 0; i < D; ++i) {
                want.push_back(x1[size_t(i)] + y[size_t(i)]);
            }
        }
        EXPECT_TRUE(near(*with, want, 1e-4));
    }
}

// Both streams attend together over 2 + 3 = 5 rows, with one pair of query and key norms shared
// between them. Only the projections into and out of the attention differ by stream.
TEST(DarozBlocks, JointAttentionEqualsALoop) {
    // caption rows first, each stream through its own projections
    const int64_t D = 16, H = 4, K = 2, h = 4, Li = 3, Lc = 2;
    Daroz::DarozImageJointAttention block(D, h, H, K);
    Layer                           l;
    ASSERT_TRUE(l.place(block));
    const dv::Tensor<float> img(std::vector<int64_t>{ D, Li, 1 }, values(size_t(D * Li), 49, 2.0f));
    const dv::Tensor<float> cap(std::vector<int64_t>{ D, Lc, 1 }, values(size_t(D * Lc), 50, 2.0f));
    const dv::Tensor<float> pe(std::vector<int64_t>{ 2, 2, h / 2, Lc + Li }, rotary_table(h, Lc + Li));
    auto got = l.runner->run([&](DADERunnerContext * ctx) {
        return block.forward(ctx, l.runner->make_optional_input(img), l.runner->make_optional_input(cap),
                             l.runner->make_optional_input(pe), nullptr);
    });
    ASSERT_TRUE(got.has_value());
    std::vector<Vec> q, k, v;
    // Appends its rows to the shared q, k and v, so the order of the two calls below fixes which
    // rotary row each token gets: caption rows 0 and 1, image rows 2 to 4. Calling them the other
    // way round would turn each token by a wrong angle.
    auto             project = [&](const std::string & s, const dv::Tensor<float> & x, int64_t n) {
        for (int64_t t = 0; t < n; ++t) {
            const Vec r = row(x.values(), size_t(t), D);
            q.push_back(linear(l.w["b.processor." + s + "_to_q.weight"], nullptr, r, size_t(H * h)));
            k.push_back(linear(l.w["b.processor." + s + "_to_k.weight"], nullptr, r, size_t(K * h)));
            v.push_back(linear(l.w["b.processor." + s + "_to_v.weight"], nullptr, r, size_t(K * h)));
        }
    };
    project("instruct", cap, Lc);
    project("img", img, Li);
    const std::vector<Vec> o = attend_loop(q, k, v, l.w["b.norm_q.weight"], l.w["b.norm_k.weight"], H, K, h);
    Vec                    want;
    for (int64_t t = 0; t < Lc + Li; ++t) {
        // Each row passes two output projections: first the one of its own stream, chosen by
        // whether t is a caption row, then to_out.0, which both streams share.
        const Vec s = linear(l.w[t < Lc ? "b.processor.instruct_out.weight" : "b.processor.img_out.weight"], nullptr,
                             o[size_t(t)], size_t(D));
        const Vec y = linear(l.w["b.to_out.0.weight"], nullptr, s, size_t(D));
        want.insert(want.end(), y.begin(), y.end());
    }
    EXPECT_TRUE(near(*got, want, 1e-4));
}

// Tests which modulation chunks the block uses by changing weights and comparing whole outputs,
// without a loop of the block itself. The comparisons are exact, so the runs must share inputs and
// all weights not named by the edit.
TEST(DarozBlocks, DoubleStreamModulationRoles) {
    const int64_t D = 16, Li = 3, Lt = 2;
    const dv::Tensor<float> img(std::vector<int64_t>{ D, Li, 1 }, values(size_t(D * Li), 51, 2.0f));
    const dv::Tensor<float> txt(std::vector<int64_t>{ D, Lt, 1 }, values(size_t(D * Lt), 52, 2.0f));
    const dv::Tensor<float> pe_full(std::vector<int64_t>{ 2, 2, 2, Lt + Li }, rotary_table(4, Lt + Li));
    const dv::Tensor<float> pe_img(std::vector<int64_t>{ 2, 2, 2, Li }, rotary_table(4, Li));
    const dv::Tensor<float> temb(std::vector<int64_t>{ D, 1 }, values(size_t(D), 53, 2.0f));
    // Builds a new block and Layer for each call; the seeds start over, so equal arguments give
    // equal weights. The result is the image stream's 3 * 16 = 48 values followed by the text
    // stream's 32. EXPECT is used in place of ASSERT because a fatal assertion needs a function
    // that returns void.
    auto run = [&](const std::vector<std::string> & zeros,
                   const std::function<void(const std::string &, std::vector<float> &)> & edit) {
        Daroz::DarozImageDoubleStreamBlock block(D, 4, 2, 16, 1e-5f);
        Layer                              l;
        EXPECT_TRUE(l.place(block, zeros, edit));
        std::vector<float> out;
        for (int k = 0; k < 2; ++k) {
            auto got = l.runner->run([&](DADERunnerContext * ctx) {
                auto r = block.forward(ctx, l.runner->make_optional_input(img), l.runner->make_optional_input(txt),
                                       l.runner->make_optional_input(pe_full), l.runner->make_optional_input(pe_img),
                                       l.runner->make_optional_input(temb));
                return k == 0 ? r.first : r.second;
            });
            EXPECT_TRUE(got.has_value());
            if (got) {
                out.insert(out.end(), got->values().begin(), got->values().end());
            }
        }
        return out;
    };
    // zero modulation shuts every gate: both streams come back as they went in
    std::vector<std::string> all;
    for (const char * n : { "img_norm1", "img_norm2", "img_norm3", "instruct_norm1", "instruct_norm2" }) {
        all.push_back(std::string("b.") + n + ".linear.weight");
        all.push_back(std::string("b.") + n + ".linear.bias");
    }
    std::vector<float> both = img.values();
    both.insert(both.end(), txt.values().begin(), txt.values().end());
    EXPECT_EQ(run(all, {}), both);
    // chunks 2 and 3 of img_norm2, img_norm3 and instruct_norm2 are never read
    const std::vector<float> plain = run({}, {});
    EXPECT_NE(plain, both);
    const std::vector<float> unread = run({}, [&](const std::string & name, std::vector<float> & v) {
        for (const char * n : { "b.img_norm2.linear.", "b.img_norm3.linear.", "b.instruct_norm2.linear." }) {
            // A match at position 0 makes this a prefix test, covering the weight and the bias of
            // each listed projection.
            if (name.rfind(n, 0) == 0) {
                // the second half of the 4·D outputs: weight rows of D inputs, or bias entries
                const size_t per = name.find("weight") != std::string::npos ? size_t(D) : 1;
                // Output rows follow one another, so chunk 2 starts at output 2 * 16 = 32. For the
                // weight that is element 32 * 16 = 512 of 1024, for the bias entry 32 of 64.
                // Everything before it keeps its value, so chunks 0 and 1 are the same as in the
                // plain run.
                std::fill(v.begin() + long(2 * D * per), v.end(), 3.0f);
            }
        }
    });
    EXPECT_EQ(unread, plain);
    // while chunk 1 of img_norm3 (the self-attention's gate) is
    const std::vector<float> read = run({}, [&](const std::string & name, std::vector<float> & v) {
        if (name == "b.img_norm3.linear.bias") {
            // Entries 16 to 31 of the bias are chunk 1. This is the counterpart that proves an
            // edit of this kind can reach the output, so the equality above is not just a sign of
            // edits being ignored.
            std::fill(v.begin() + D, v.begin() + 2 * D, 3.0f);
        }
    });
    EXPECT_NE(read, plain);
}

// -- positions --

TEST(DarozPositions, CaptionReferencesAndImage) {
    struct Case {
        const char *                               name;
        // Sizes are latent width first, in pixels before patching. { 16, 24 } is therefore 8
        // columns and 12 rows of patches, and the row comes before the column in the ids.
        std::vector<std::pair<int64_t, int64_t>>   refs;  // (W, H)
        int64_t                                    count, image_offset;
        std::vector<int64_t>                       ref_offsets;
    };
    const std::vector<Case> cases = {
        // 100 caption tokens and a 64 x 48 latent: 24 x 32 patches at offset 100
        { "no_references", {}, 868, 100, {} },
        // a 16 x 16 grid at 100, a 12-row, 8-column grid at 116, the image at 128
        { "two_references", { { 32, 32 }, { 16, 24 } }, 1220, 128, { 100, 116 } },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        Rope::PositionLayout layout;
        // Counts by hand: 100 + 24 * 32 = 868 without references, and 100 + 16 * 16 + 12 * 8 + 768
        // = 1220 with two.
        const auto ids = Daroz::position_ids(100, k.refs, 64, 48, 2, 1, &layout);
        ASSERT_EQ(int64_t(ids.size()), k.count);
        EXPECT_EQ(ids[0], (std::vector<float>{ 0, 0, 0 }));
        EXPECT_EQ(ids[99], (std::vector<float>{ 99, 99, 99 }));
        // The image patches are the last 768 entries whatever comes before them. Entry 33 is one
        // full row of 32 plus one, so row 1, column 1, which would read differently if rows and
        // columns were swapped.
        const size_t img = size_t(k.count - 768);
        EXPECT_EQ(ids[img], (std::vector<float>{ float(k.image_offset), 0, 0 }));
        EXPECT_EQ(ids[img + 33], (std::vector<float>{ float(k.image_offset), 1, 1 }));
        EXPECT_EQ(ids.back(), (std::vector<float>{ float(k.image_offset), 23, 31 }));
        size_t at = 100;
        for (size_t r = 0; r < k.ref_offsets.size(); ++r) {
            EXPECT_EQ(ids[at], (std::vector<float>{ float(k.ref_offsets[r]), 0, 0 }));
            // Steps over one reference grid, with each side halved and rounded up, to reach the
            // first id of the next.
            at += size_t(((k.refs[r].first + 1) / 2) * ((k.refs[r].second + 1) / 2));
        }
        if (k.refs.size() == 2) {
            EXPECT_EQ(ids[100 + 256 + 95], (std::vector<float>{ 116, 11, 7 }));  // the second grid's last patch
        }
        // The layout holds one region per reference and one for the image, in that order; the
        // caption adds to token_count but has no region of its own.
        ASSERT_EQ(layout.regions.size(), k.refs.size() + 1);
        EXPECT_EQ(layout.regions.back().count, 768);
        EXPECT_EQ(layout.token_count, k.count);
    }
    // an odd side rounds up to whole patches; an empty grid appends nothing
    EXPECT_EQ(Daroz::position_ids(3, {}, 63, 5, 2, 1, nullptr).size(), size_t(3 + 32 * 3));
    std::vector<std::vector<float>> ids;
    Daroz::append_spatial_ids(ids, 2, 7, 0, 4);
    EXPECT_TRUE(ids.empty());
    // The 2 asks for the grid twice, and the copies follow each other whole: one row of two
    // patches, then the same row again, all at offset 7.
    Daroz::append_spatial_ids(ids, 2, 7, 1, 2);
    EXPECT_EQ(ids, (std::vector<std::vector<float>>{ { 7, 0, 0 }, { 7, 0, 1 }, { 7, 0, 0 }, { 7, 0, 1 } }));
}

// -- the model --

// A tiny Daroz of the fixture writer loaded into a runner on the CPU.
struct Loaded : image_test::FixtureRunner<Daroz::DarozImageRunner> {
    // The tensors are written out and loaded back under the model's prefix, so detection and the
    // block checks see stored weights as they would from a real file. The callback builds the
    // runner from what was stored, which is how the sizes of the fixture reach it.
    explicit Loaded(const dv_fixture::DarozFixture & f = {}) {
        load(dv_fixture::daroz_tensors(f, kPrefix), 61, kPrefix, [&](const TensorStorageMap & stored) {
            return std::make_unique<Daroz::DarozImageRunner>(cpu, stored, kPrefix, manager);
        });
    }

    // Runs the numpy script on the same weight file and inputs. The arguments follow compute's
    // order, x, t, context, but the input file is written with the context before the time. If it
    // cannot be written, an empty tensor is returned and the script is not started.
    dv::Tensor<float> reference(const dv::Tensor<float> & x, const dv::Tensor<float> & t,
                                const dv::Tensor<float> & context, const std::vector<dv::Tensor<float>> & refs) {
        const std::string ipath = flux_test::write_model_inputs(dir.path, x, context, t, refs);
        return ipath.empty() ? dv::Tensor<float>{}
                             : flux_test::reference_out("daroz_reference.py", "model " + path + " " + ipath);
    }
};

// Each reference gets its own seed, 31 + k, so references of equal size still differ in content.
// With six references, three of them 2 x 2, a mix-up in their order would change the output.
std::vector<dv::Tensor<float>> latents(const std::vector<std::pair<int64_t, int64_t>> & sizes, int64_t C) {
    std::vector<dv::Tensor<float>> out;
    for (size_t k = 0; k < sizes.size(); ++k) {
        out.push_back(flux_test::seeded({ sizes[k].first, sizes[k].second, C, 1 }, uint32_t(31 + k)));
    }
    return out;
}

// All cases share one loaded model, so each compute also follows runs with other sizes and
// reference counts and must not depend on them. The cases keep the output at the size of x,
// whatever references were put in front of it.
TEST(DarozImageModel, EqualsNumpy) {
    struct Case {
        const char *                             name;
        int64_t                                  W, H, L;
        std::vector<std::pair<int64_t, int64_t>> refs;  // (W, H)
        float                                    t;
    };
    const std::vector<Case> cases = {
        // an odd width padded to whole patches and cropped back; the model
        // embeds 1 - 0.25
        { "odd_width", 63, 2, 5, {}, 0.25f },
        // two references of different sizes (one with odd sides) before the image
        { "two_references", 6, 4, 3, { { 4, 4 }, { 3, 5 } }, 0.6f },
        // the fifth and the sixth reference share index vector 4
        { "six_references", 4, 2, 2, { { 2, 2 }, { 2, 4 }, { 4, 2 }, { 2, 2 }, { 4, 4 }, { 2, 2 } }, 0.9f },
    };
    Loaded m;
    ASSERT_TRUE(m.runner);
    EXPECT_EQ(m.runner->get_desc(), "daroz_image");
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        dv::Tensor<float>              x       = flux_test::seeded({ k.W, k.H, 4, 1 }, 21);
        dv::Tensor<float>              context = flux_test::seeded({ 32, k.L }, 22);
        dv::Tensor<float>              t       = dv::Tensor<float>::from_vector({ k.t });
        std::vector<dv::Tensor<float>> refs    = latents(k.refs, 4);
        const dv::Tensor<float>        got     = m.runner->compute(2, x, t, context, refs);
        const dv::Tensor<float>        want    = m.reference(x, t, context, refs);
        // The expected shape is given apart from the reference, so an output left at the padded
        // width of 64 instead of 63 is caught by its size.
        image_test::expect_reference_output(got, want, { k.W, k.H, 4, 1 });
    }
}

// The references stay attached to the parameters in both runs, and only the flag changes. p holds
// a pointer to refs, so the vector has to outlive both computes.
TEST(DarozImageModel, ReferencesOnlyThroughTheSwitch) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    dv::Tensor<float>              x       = flux_test::seeded({ 4, 4, 4, 1 }, 21);
    dv::Tensor<float>              context = flux_test::seeded({ 32, 3 }, 22);
    dv::Tensor<float>              t       = dv::Tensor<float>::from_vector({ 0.5f });
    std::vector<dv::Tensor<float>> refs    = latents({ { 4, 2 } }, 4);
    DiffusionParams                p       = image_test::image_inputs(x, t, context);
    p.ref_latents                          = &refs;
    p.ref_image_params.pass_to_dit = false;
    const dv::Tensor<float> off    = m.runner->compute(2, p);
    ASSERT_FALSE(off.empty());
    // Switched off, the result must match a call with no references at all, which shows that they
    // affect neither the tokens nor the positions of the image.
    EXPECT_TRUE(close_to(off, m.runner->compute(2, x, t, context, {}), 1e-6));
    p.ref_image_params.pass_to_dit = true;
    const dv::Tensor<float> on     = m.runner->compute(2, p);
    ASSERT_FALSE(on.empty());
    EXPECT_TRUE(close_to(on, m.reference(x, t, context, refs), 1e-4));
    // Guards the comparison above: if references had no influence on the output, both runs would
    // agree and the switch would prove nothing.
    EXPECT_NE(on.values(), off.values());
}

TEST(DarozImageModel, FlashAttentionStaysWithinHalfPrecisionOfNumpy) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    dv::Tensor<float>              x       = flux_test::seeded({ 4, 4, 4, 1 }, 21);
    dv::Tensor<float>              context = flux_test::seeded({ 32, 5 }, 22);
    dv::Tensor<float>              t       = dv::Tensor<float>::from_vector({ 0.7f });
    std::vector<dv::Tensor<float>> refs    = latents({ { 2, 4 } }, 4);
    // The sequence has 5 caption tokens, 1 x 2 reference patches and 2 x 2 image patches, 11 rows
    // in all, so the attention is exercised over the three kinds of tokens together. Both results
    // are passed as callables, which leaves it to the helper when to run them.
    image_test::expect_flash_within_half_precision(
        *m.runner, [&] { return m.runner->compute(2, x, t, context, refs); },
        [&] { return m.reference(x, t, context, refs); });
}

TEST(DarozImageModel, GraphCutMarksAndSegmentsCutThereEqualTheWholeGraph) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    dv::Tensor<float>              x       = flux_test::seeded({ 4, 2, 4, 1 }, 21);
    dv::Tensor<float>              context = flux_test::seeded({ 32, 3 }, 22);
    dv::Tensor<float>              t       = dv::Tensor<float>::from_vector({ 0.4f });
    std::vector<dv::Tensor<float>> refs    = latents({ { 2, 2 } }, 4);
    // The graph is built by hand here to read its marks. It needs the compute context allocated
    // first, and gf may only be used until that context is freed, so the marks are collected in
    // between.
    m.runner->alloc_compute_ctx();
    m.runner->prepare_build_in_tensor_before();
    dade_cgraph * gf = m.runner->build_graph(x, t, context, refs);
    // The names are block, index and the tensor that crosses the cut. A double-stream block has
    // two marks because the image and the text leave it as separate tensors; both have to be
    // carried into the next segment. After the streams are joined, one mark per block is enough.
    EXPECT_EQ(image_test::cut_marks(gf),
              (std::set<std::string>{ "daroz.context_refiner.0|txt|", "daroz.noise_refiner.0|img|",
                                      "daroz.ref_image_refiner.0|ref_img|", "daroz.double_stream_layers.0|img|",
                                      "daroz.double_stream_layers.0|txt|",
                                      "daroz.single_stream_layers.0|hidden_states|" }));
    m.runner->free_compute_ctx();

    // The check on the number of segments is needed because a graph that was not cut would equal
    // the whole one trivially.
    image_test::expect_segments_equal_whole(*m.runner, [&] { return m.runner->compute(2, x, t, context, refs); },
                                            [](size_t segments) { EXPECT_GT(segments, 1u); });
}

// Bad input has to be turned down with a message instead of reaching an assertion or a wrong read
// inside the graph. Each case changes one input and takes the others from the valid set above, so
// the message can be traced to that input.
TEST(DarozImageRunner, RefusesInputsItCannotTake) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    dv::Tensor<float> x       = flux_test::seeded({ 4, 4, 4, 1 }, 21);
    dv::Tensor<float> context = flux_test::seeded({ 32, 5 }, 22);
    dv::Tensor<float> t       = dv::Tensor<float>::from_vector({ 0.5f });
    dv::Tensor<float> empty;
    struct Case {
        const char *                   name;
        dv::Tensor<float>              x, t, context;
        std::vector<dv::Tensor<float>> refs;
        std::string                    message;
    };
    // The expected texts print the shape as it was passed, so a two-dimensional context shows as
    // [16, 5]. References are counted from 0: the first one in reference_channels is the valid x,
    // and the message must therefore blame reference 1.
    const std::vector<Case> cases = {
        { "five_dims", flux_test::seeded({ 4, 4, 4, 1, 1 }, 1), t, context, {},
          "daroz_image: x [4, 4, 4, 1, 1] is not a latent [W, H, 4, 1]" },
        { "batch_2", flux_test::seeded({ 4, 4, 4, 2 }, 1), t, context, {},
          "daroz_image: x [4, 4, 4, 2]: x->ne[3] == 1 failed (one image per call)" },
        { "channels_8", flux_test::seeded({ 4, 4, 8, 1 }, 1), t, context, {},
          "daroz_image: x [4, 4, 8, 1] is not a latent [W, H, 4, 1]" },
        { "two_timesteps", x, dv::Tensor<float>::from_vector({ 0.5f, 0.5f }), context, {},
          "daroz_image: timesteps [2] must hold the one timestep of the image" },
        { "no_context", x, t, empty, {}, "daroz_image: the prompt context is required: !context_tensor.empty() failed" },
        { "context_width", x, t, flux_test::seeded({ 16, 5 }, 1), {},
          "daroz_image: context [16, 5] is not [32, L, 1]" },
        { "context_batch_2", x, t, flux_test::seeded({ 32, 5, 2 }, 1), {},
          "daroz_image: context [32, 5, 2] is not [32, L, 1]" },
        { "reference_channels", x, t, context, { x, flux_test::seeded({ 2, 2, 3, 1 }, 1) },
          "daroz_image: reference 1 [2, 2, 3, 1] is not a latent [W, H, 4, 1]" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        image_test::expect_refused([&] { return m.runner->compute(2, k.x, k.t, k.context, k.refs); }, k.message);
    }
    // A missing latent is checked by the shared helper, which takes the runner's name as the start
    // of the message it expects.
    image_test::expect_latent_required(*m.runner, t, "daroz_image");
}

} // namespace test_daroz
