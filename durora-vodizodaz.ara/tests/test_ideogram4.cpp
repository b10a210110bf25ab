// Ideogram 4: the position ids and the interleaved rotary table (which
// frequency follows which axis, the angles of an image token, theta 5e6 as
// a float); the latent packing and the layer interleave against plain loops
// and their exact inverse; the choice of the unconditional model as a
// table; detection through the bounded parser and the fixed configuration
// declared on a data-less map; a miniature built through the configuration
// seam against tests/reference/ideogram4_reference.py (numpy), with and
// without a context and for the unconditional model; the runner's refusals.

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "graph_test_util.h"
#include "halden_fixtures.h"
#include "support/tensor_catalogue.h"

#include "core/graph_cut.h"
#include "model/diffusion/ideogram4/ideogram4_runner.h"
#include "model_loader.h"

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_ideogram4 {

using block_test::BlockRunner;
using block_test::close_to;
using dv_test::catalogue;
using dv_test::LogCapture;
using Ideogram4::Ideogram4Config;

// Has no dot at the end: names are built as kPrefix + "." + rest, while the reference script is
// given its prefix with the dot included.
const std::string kPrefix = "model.diffusion_model";

// -- positions and the rotary table --

TEST(Ideogram4Positions, TextThenTheOffsetGrid) {
    Rope::PositionLayout layout;
    // Three text tokens and a grid of two rows by two columns. A text token has its index on all
    // three axes; an image token has 65536 on the first, 65536 + row on the second and 65536 +
    // column on the third, with the column moving fastest.
    const Rope::Ids      ids = Ideogram4::gen_position_ids(3, 2, 2, &layout);
    const Rope::Ids      want = { { 0, 0, 0 },
                                  { 1, 1, 1 },
                                  { 2, 2, 2 },
                                  { 65536, 65536, 65536 },
                                  { 65536, 65536, 65537 },
                                  { 65536, 65537, 65536 },
                                  { 65536, 65537, 65537 } };
    EXPECT_EQ(ids, want);
    EXPECT_EQ(layout.token_count, 3 + 4);
    ASSERT_EQ(layout.regions.size(), 1u);
    // Without text the ids are the grid alone, 1 · 3 = 3, and the layout may be left out.
    EXPECT_EQ(Ideogram4::gen_position_ids(0, 1, 3).size(), 3u);
}

TEST(Ideogram4Positions, InterleavedAxesAndAngles) {
    const Ideogram4Config c;
    const float           theta = float(c.rope_theta);
    EXPECT_EQ(theta, 5e6f);
    Rope::Embedding e;
    // With no text, token r · 10 + c is row r and column c, so the last of the 60 tokens has the
    // largest and most distinct position on both axes.
    e.ids = Ideogram4::gen_position_ids(0, 6, 10);  // row 5, column 9 is the last token
    Rope::embed_interleaved_mrope(e, int(c.head_dim()), theta, c.mrope_section);
    // One frequency for each pair of head features: 4608 / 18 = 256 per head, hence 128.
    ASSERT_EQ(e.frequencies.size(), 128u);
    struct Case {
        int     i;
        int64_t axis;
    };
    // The axes take turns (0, 1, 2, 0, ...) until the row's and the column's shares are used up at
    // 58 and 59. From 60 on every checked frequency follows the first axis, up to the last one,
    // 127.
    for (const Case & k : std::vector<Case>{ { 0, 0 }, { 1, 1 }, { 2, 2 }, { 3, 0 }, { 57, 0 }, { 58, 1 }, { 59, 2 },
                                             { 60, 0 }, { 61, 0 }, { 62, 0 }, { 127, 0 } }) {
        EXPECT_EQ(e.frequencies[size_t(k.i)].axis, k.axis) << k.i;
    }
    const std::vector<float> f = Rope::rope_frequencies(256, 5e6f);
    ASSERT_EQ(e.values.size(), 60u * 128u * 4u);
    // Each token holds 128 frequencies of four values, so this is where token 59 begins. Within
    // the four, the cosine is at offset 0 and the sine at offset 2.
    const size_t last = 59u * 128u * 4u;
    struct Angle {
        int   i;
        float position;
    };
    for (const Angle & a : std::vector<Angle>{ { 58, 65536.0f + 5 }, { 59, 65536.0f + 9 }, { 60, 65536.0f } }) {
        SCOPED_TRACE(a.i);
        EXPECT_EQ(e.frequencies[size_t(a.i)].omega, f[size_t(a.i)]);
        // Multiplied in single precision like the table itself, because the values are compared
        // for equality; a product in double could differ in the last bit.
        const float angle = a.position * f[size_t(a.i)];
        EXPECT_EQ(e.values[last + 4 * size_t(a.i) + 0], std::cos(angle));
        EXPECT_EQ(e.values[last + 4 * size_t(a.i) + 2], std::sin(angle));
    }
    // wider sections interleave further: up to 118 for the row, 119 for the column
    Rope::Embedding wide;
    // There are no ids, so no values come out, but the choice of axis per frequency is still
    // filled in. With 40 frequencies each, the row's last is 1 + 3 · 39 = 118 and the column's
    // last 2 + 3 · 39 = 119.
    Rope::embed_interleaved_mrope(wide, 256, theta, { 24, 40, 40 });
    EXPECT_TRUE(wide.values.empty());
    EXPECT_EQ(wide.frequencies[118].axis, 1);
    EXPECT_EQ(wide.frequencies[119].axis, 2);
    EXPECT_EQ(wide.frequencies[121].axis, 0);
    EXPECT_EQ(wide.frequencies[120].axis, 0);
}

// -- layout changes --

dv::Tensor<float> counting(std::vector<int64_t> shape) {
    // Every element is its own flat index, so a value found after a rearrangement tells where it
    // came from. The largest tensor used here has 53248 elements, well below 2^24, up to which a
    // float holds every whole number.
    dv::Tensor<float> t(shape);
    for (int64_t i = 0; i < t.numel(); ++i) {
        t.values()[size_t(i)] = float(i);
    }
    return t;
}

TEST(Ideogram4Layout, PackingAndInterleaveAgainstLoopsAndTheirInverse) {
    graph_test::CpuBackend cpu;
    BlockRunner            runner(cpu.backend);
    // Width and height differ so that swapping them cannot go unnoticed. C is 32 · 2 · 2 = 128
    // channels.
    const int64_t          W = 3, H = 2, ae = 32, p = 2, C = ae * p * p;
    const dv::Tensor<float> latent = counting({ W, H, C, 1 });
    auto tokens = runner.run([&](DADERunnerContext * ctx) {
        return Ideogram4::pack_latent(ctx->dade_ctx, runner.make_optional_input(latent), ae, p);
    });
    auto back = runner.run([&](DADERunnerContext * ctx) {
        // Packs again inside this graph, as the tokens from the run above are a plain tensor
        // outside it.
        dade_tensor * t = Ideogram4::pack_latent(ctx->dade_ctx, runner.make_optional_input(latent), ae, p);
        return Ideogram4::unpack_tokens(ctx->dade_ctx, t, W, H, ae, p);
    });
    ASSERT_TRUE(tokens && back);
    ASSERT_EQ(tokens->numel(), C * W * H);
    EXPECT_EQ(back->values(), latent.values());  // the exact inverse
    size_t bad = 0;
    for (int64_t cell = 0; cell < W * H; ++cell) {
        for (int64_t k = 0; k < C; ++k) {
            // Splits channel k = i1 + 2 · i2 + 4 · c into the place within the patch and the
            // autoencoder channel, which the token stores the other way round, as c + 32 · (i1 + 2
            // · i2). Channel 6 is i1 = 0, i2 = 1, c = 1 and so becomes feature 65.
            const int64_t i1 = k % p, i2 = (k / p) % p, c = k / (p * p);
            bad += (*tokens)[cell * C + c + ae * (i1 + p * i2)] != latent[k * W * H + cell];
        }
    }
    EXPECT_EQ(bad, 0u);
    // latent channel 5 (i1 = 1, i2 = 0, c = 1) is token feature 33
    EXPECT_EQ((*tokens)[33], latent[5 * W * H]);

    // hidden unit h of layer l (feature h + m·l) becomes feature l + 13·h
    const int64_t           m = 4096, L = 1;
    const dv::Tensor<float> context = counting({ 13 * m, L });
    auto interleaved = runner.run([&](DADERunnerContext * ctx) {
        dade_tensor * x = runner.make_optional_input(context);
        return Ideogram4::interleave_layers(ctx->dade_ctx, dade_reshape_3d(ctx->dade_ctx, x, x->ne[0], L, 1));
    });
    ASSERT_TRUE(interleaved);
    // Index 29 is 3 + 13 · 2, and the value expected there is the source index 2 + 4096 · 3 =
    // 12290.
    EXPECT_EQ((*interleaved)[29], 12290.0f);  // unit 2 of layer 3
    bad = 0;
    for (int64_t l = 0; l < 13; ++l) {
        // Takes every 97th unit, 43 for each layer, in place of all 4096; the step shares no
        // factor with 4096, so the sample does not fall on a regular pattern of its powers of two.
        for (int64_t h = 0; h < m; h += 97) {
            bad += (*interleaved)[l + 13 * h] != float(h + m * l);
        }
    }
    EXPECT_EQ(bad, 0u);
}

// -- the unconditional model --

TEST(Ideogram4Uncond, SelectionTable) {
    const dv::Tensor<float> y = dv::Tensor<float>::from_vector({ 1.0f });
    const dv::Tensor<float> empty;
    struct Case {
        const char *              name;
        bool                      context, uncond;
        const dv::Tensor<float> * y;
        bool                      selected;
    };
    // One row selects the unconditional model: no context, the model present and a y that holds
    // something. Each of the others breaks one of these conditions, and a null y counts the same
    // as an empty one.
    const std::vector<Case> cases = {
        { "context_present", true, true, &y, false },  { "no_uncond_model", false, false, &y, false },
        { "y_missing", false, true, nullptr, false },  { "y_empty", false, true, &empty, false },
        { "uncond_with_y", false, true, &y, true },
    };
    for (const Case & k : cases) {
        EXPECT_EQ(Ideogram4::selects_uncond(k.context, k.uncond, k.y), k.selected) << k.name;
    }
}

// -- configuration --

TEST(Ideogram4Config, DetectionCountsMainBlocksThroughTheBoundedParser) {
    struct Case {
        const char *             name;
        std::vector<std::string> names;
        int64_t                  layers;
        size_t                   lines;
    };
    // The count is the highest block number plus one, so a gap does not lower it: 39 and 2 give
    // 40. A number counts only when a dot follows it, and the blocks below "uncond." are left out.
    // When nothing counts, the default of 34 stays and no line is logged, hence the 0.
    const std::vector<Case> cases = {
        { "up_to_33", { kPrefix + ".layers.0.x", kPrefix + ".layers.33.attention.o.weight" }, 34, 1 },
        { "up_to_39_with_gap", { kPrefix + ".layers.39.x", kPrefix + ".layers.2.x" }, 40, 1 },
        { "none", { kPrefix + ".input_proj.weight" }, 34, 0 },
        { "no_dot_after_number", { kPrefix + ".layers.50" }, 34, 0 },
        { "uncond_not_counted", { kPrefix + ".uncond.layers.70.x", kPrefix + ".layers.1.x" }, 2, 1 },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture log;
        EXPECT_EQ(Ideogram4Config::detect_from_weights(dv_test::catalogue_of_names(k.names), kPrefix).num_layers,
                  k.layers);
        EXPECT_EQ(log.count(DV_LOG_DEBUG, "ideogram4: num_layers = " + std::to_string(k.layers) +
                                              ", emb_dim = 4608, num_heads = 18, intermediate_size = 12288"),
                  k.lines);
    }
    // The parser's bound from both sides: block 4096 throws, while 4095 is accepted and means 4096
    // layers.
    EXPECT_THROW(Ideogram4Config::detect_from_weights(dv_test::catalogue_of_names({ kPrefix + ".layers.4096.x" }),
                                                      kPrefix),
                 std::runtime_error);
    EXPECT_EQ(Ideogram4Config::detect_from_weights(dv_test::catalogue_of_names({ kPrefix + ".layers.4095.x" }),
                                                   kPrefix)
                  .num_layers,
              4096);
}

TEST(Ideogram4Config, FixedConfigurationDeclaredOnADatalessMap) {
    // the family's widths need about 1 GB for the context projection alone:
    // declared, never allocated
    dade_backend_t                       cpu = dv_backend_cpu_init();
    // The map is empty, so the block count falls back to the default and no unconditional model is
    // found. The tensors are declared when the runner is built, and no buffer is requested for
    // them in this test.
    Ideogram4::Ideogram4Runner           r(cpu, catalogue({}), kPrefix, nullptr);
    std::map<std::string, dade_tensor *> params;
    r.get_param_tensors(params, kPrefix);
    EXPECT_EQ(r.get_desc(), "ideogram4");
    EXPECT_FALSE(r.has_uncond);
    EXPECT_EQ(r.config.num_layers, 34);
    // 12 tensors outside the blocks, 13 in each of the 34 blocks and 4 in the final layer: 458 in
    // all.
    EXPECT_EQ(params.size(), size_t(12 + 34 * 13 + 4));
    struct Shape {
        const char *         name;
        std::vector<int64_t> ne;
    };
    // The extents follow from the configuration: 53248 = 13 · 4096 for the stacked text layers,
    // 13824 = 3 · 4608 for the joined query, key and value, 256 = 4608 / 18 for one head, 18432 =
    // 4 · 4608 for the modulation and 128 = 32 · 4 for a packed latent.
    for (const Shape & s : std::vector<Shape>{ { "llm_cond_proj.weight", { 53248, 4608 } },
                                               { "llm_cond_norm.weight", { 53248 } },
                                               { "embed_image_indicator.weight", { 4608, 2 } },
                                               { "layers.33.attention.qkv.weight", { 4608, 13824 } },
                                               { "layers.0.attention.norm_q.weight", { 256 } },
                                               { "layers.0.adaln_modulation.weight", { 512, 18432 } },
                                               { "final_layer.linear.weight", { 4608, 128 } } }) {
        const auto it = params.find(kPrefix + "." + s.name);
        ASSERT_NE(it, params.end()) << s.name;
        // The extents are trimmed before the comparison, so the table can list a vector such as
        // the norm with a single number.
        EXPECT_EQ(flux_test::trimmed(flux_test::extents(it->second)), s.ne) << s.name;
    }
    dade_backend_free(cpu);
}

TEST(Ideogram4Config, ConfigurationsNoModelCanTakeAreRefused) {
    struct Case {
        const char *                          name;
        std::function<void(Ideogram4Config &)> change;
        std::string                           message;
    };
    // Each change breaks one rule between the fields: 4608 / 5 is not whole, 64 is not 32 · 4, 100
    // leaves 9 when divided by 13, and two sections do not cover three axes.
    const std::vector<Case> cases = {
        { "heads", [](Ideogram4Config & c) { c.num_heads = 5; },
          "ideogram4: emb_dim 4608 is not a whole number of heads of an even width (num_heads 5)" },
        { "channels", [](Ideogram4Config & c) { c.in_channels = 64; },
          "ideogram4: in_channels 64 is not ae_channels 32 times the patch's 4 cells" },
        { "context", [](Ideogram4Config & c) { c.llm_cond_dim = 100; },
          "ideogram4: llm_cond_dim 100 is not 13 hidden-state layers of one width" },
        { "sections", [](Ideogram4Config & c) { c.mrope_section = { 24, 20 }; },
          "ideogram4: mrope_section holds 2 sections; the table needs 3" },
    };
    dade_backend_t cpu = dv_backend_cpu_init();
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh default for each case, so a refusal comes from that case's change alone.
        Ideogram4Config c;
        k.change(c);
        try {
            Ideogram4::Ideogram4Runner r(cpu, catalogue({}), kPrefix, nullptr, c);
            // Reached when the constructor did not throw; without it a configuration that was
            // wrongly accepted would pass in silence.
            ADD_FAILURE() << "built";
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()), k.message);
        }
    }
    dade_backend_free(cpu);
}

// -- the miniature --

Ideogram4Config mini_config(const dv_fixture::Ideogram4Fixture & f) {
    // Shrinks the sizes and keeps the relations the runner insists on: the context width stays a
    // multiple of 13 and the packed channels stay four times the autoencoder's. Fields not set
    // here keep the family's defaults.
    Ideogram4Config c;
    c.emb_dim           = f.emb_dim;
    c.num_heads         = f.heads;
    c.intermediate_size = f.intermediate;
    c.adaln_dim         = f.adaln_dim;
    c.llm_cond_dim      = 13 * f.llm_width;
    c.ae_channels       = int32_t(f.ae_channels);
    c.in_channels       = f.ae_channels * 4;
    c.num_layers        = f.layers;
    return c;
}

// The fixture writer's "ideogram4-mini" file (main and uncond models)
// loaded into a runner built over the miniature's configuration.
struct Loaded : flux_test::LoadedRunner<Ideogram4::Ideogram4Runner> {
    block_test::TempDir dir;
    std::string         path;

    Loaded() {
        std::string error;
        if (!dv_fixture::write_fixture_set("ideogram4-mini", dir.path, &error)) {
            // A constructor cannot use the ASSERT macros, which return from the function with a
            // value expression. It records the failure and leaves the runner null, so each test
            // has to check m.runner before using it.
            ADD_FAILURE() << error;
            return;
        }
        path    = dir.path + "/ideogram4-mini.safetensors";
        weights = flux_test::load_runner(path, kPrefix, cpu, *manager, true, runner,
                                         [&](const TensorStorageMap & stored) {
                                             return std::make_unique<Ideogram4::Ideogram4Runner>(
                                                 cpu, stored, kPrefix, manager,
                                                 mini_config(dv_fixture::Ideogram4Fixture{}));
                                         });
    }
    ~Loaded() {
        // The runner is null when the fixture could not be written. This body runs before the
        // base's members are destroyed, so the runner and its weights still exist while it ends.
        if (runner) {
            runner->runner_end();
        }
    }

    dv::Tensor<float> reference(const dv::Tensor<float> & x, const dv::Tensor<float> & t,
                                const dv::Tensor<float> & context, const std::string & prefix) {
        const std::string                   ipath = dir.path + "/inputs.safetensors";
        std::vector<block_test::FileWeight> w     = { { "x", DADE_TYPE_F32, x }, { "timesteps", DADE_TYPE_F32, t } };
        // An empty context is left out of the file altogether, so the script sees no such tensor,
        // just as the runner is given a null pointer. The input file is rewritten at each call.
        if (context.numel() > 0) {
            w.push_back({ "context", DADE_TYPE_F32, context });
        }
        if (!block_test::write_weights(ipath, block_test::WeightFormat::SAFETENSORS, w)) {
            ADD_FAILURE() << "cannot write " << ipath;
            return {};
        }
        return flux_test::reference_out("ideogram4_reference.py", "model " + path + " " + ipath + " prefix=" + prefix);
    }
};

TEST(Ideogram4Model, MiniatureThroughTheSeamEqualsNumpy) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    EXPECT_TRUE(m.runner->has_uncond);
    const dv::Tensor<float> y = dv::Tensor<float>::from_vector({ 0.5f, 0.25f });
    struct Case {
        const char * name;
        int64_t      W, H, L;
        bool         with_y;
        const char * model;  // the prefix the reference reads
    };
    // Together these walk the choice of model from end to end. The unconditional weights are
    // expected in the last case alone, where a y is present and the context is not; the
    // "no_context" case shows that a missing context is not enough.
    const std::vector<Case> cases = {
        { "context", 3, 2, 5, false, "model.diffusion_model." },
        // a context and a y: still the main model
        { "context_and_y", 2, 4, 3, true, "model.diffusion_model." },
        { "no_context", 4, 3, 0, false, "model.diffusion_model." },
        { "uncond", 4, 3, 0, true, "model.diffusion_model.uncond." },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        // The seeds are fixed, so runner and script work on the same numbers in every run. The
        // context is 13 · 16 = 208 wide, the miniature's thirteen layers of 16 units.
        dv::Tensor<float> x       = flux_test::seeded({ k.W, k.H, 128, 1 }, 41);
        dv::Tensor<float> context = k.L > 0 ? flux_test::seeded({ 13 * 16, k.L }, 42) : dv::Tensor<float>();
        dv::Tensor<float> t       = dv::Tensor<float>::from_vector({ 0.37f });
        dv::Tensor<float> yv      = y;
        DiffusionParams   p;
        p.x         = &x;
        p.timesteps = &t;
        p.context   = k.L > 0 ? &context : nullptr;
        p.c_vector  = k.with_y ? &yv : nullptr;
        const dv::Tensor<float> got  = m.runner->compute(2, p);
        const dv::Tensor<float> want = m.reference(x, t, context, k.model);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.shape(), (std::vector<int64_t>{ k.W, k.H, 128, 1 }));
        EXPECT_EQ(got.shape(), want.shape());
        EXPECT_TRUE(close_to(got, want, 1e-4));
        // One indicator for each token of the sequence, text and image together: 5 + 3 · 2 = 11 in
        // the first case.
        EXPECT_EQ(m.runner->indicator_ids.size(), size_t(k.L + k.W * k.H));
    }
    // the prediction is the negated network output: the main model's
    // answer without a context is not the uncond model's
    dv::Tensor<float> x = flux_test::seeded({ 2, 2, 128, 1 }, 43);
    dv::Tensor<float> t = dv::Tensor<float>::from_vector({ 0.5f });
    // The inputs are identical and just the flag that picks the unconditional model differs, so
    // equal answers would mean that both calls ran the same weights.
    EXPECT_FALSE(close_to(m.runner->compute(2, x, t, {}, false), m.runner->compute(2, x, t, {}, true), 1e-3));
}

TEST(Ideogram4Model, GraphCutMarksAndSegmentsCutThereEqualTheWholeGraph) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    dv::Tensor<float> x       = flux_test::seeded({ 3, 2, 128, 1 }, 41);
    dv::Tensor<float> context = flux_test::seeded({ 208, 4 }, 42);
    dv::Tensor<float> t       = dv::Tensor<float>::from_vector({ 0.4f });
    // The graph lives in the compute context, which has to exist before build_graph and is
    // released again below. The names are copied into strings, so the set stays valid after that.
    m.runner->alloc_compute_ctx();
    dade_cgraph *         gf = m.runner->build_graph(x, t, context, false);
    std::set<std::string> marks;
    for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
        const std::string name = dade_graph_node(gf, i)->name;
        // True when the name begins with the prefix: the search may match at position 0 only. The
        // rest of the name is the mark itself.
        if (name.rfind(dv::dade_graph_cut::kCutPrefix, 0) == 0) {
            marks.insert(name.substr(dv::dade_graph_cut::kCutPrefixLength));
        }
    }
    EXPECT_EQ(marks, (std::set<std::string>{ "ideogram4.prelude|hidden|", "ideogram4.prelude|c|",
                                             "ideogram4.layers.0|hidden|", "ideogram4.layers.1|hidden|" }));
    m.runner->free_compute_ctx();

    const dv::Tensor<float> whole = m.runner->compute(2, x, t, context, false);
    ASSERT_FALSE(whole.empty());
    // Set after the whole graph has run, so the first result is the yardstick. From here on the
    // same runner cuts its graph at the marks listed above.
    m.runner->always_segment    = true;
    const dv::Tensor<float> cut = m.runner->compute(2, x, t, context, false);
    // the prelude, two blocks and the closing segment
    EXPECT_EQ(m.runner->last_segment_count, 4u);
    ASSERT_FALSE(cut.empty());
    EXPECT_TRUE(close_to(cut, whole, 1e-6));
}

TEST(Ideogram4Runner, RefusesInputsItCannotTake) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    dv::Tensor<float> x       = flux_test::seeded({ 2, 2, 128, 1 }, 41);
    dv::Tensor<float> context = flux_test::seeded({ 208, 3 }, 42);
    dv::Tensor<float> t       = dv::Tensor<float>::from_vector({ 0.5f });
    struct Case {
        const char *      name;
        dv::Tensor<float> x, context;
        std::string       message;
    };
    // Each bad input is paired with a good partner, so just one of the two can be the cause. In
    // the last row 221 = 13 · 17 passes for a stack of thirteen layers, but the miniature's are 16
    // wide.
    const std::vector<Case> cases = {
        { "five_dims", flux_test::seeded({ 2, 2, 1, 128, 1 }, 1), context,
          "ideogram4: x [2, 2, 1, 128, 1] is five-dimensional; the model takes one packed latent [W, H, 128, 1]" },
        { "batch_2", flux_test::seeded({ 2, 2, 128, 2 }, 1), context,
          "ideogram4: x [2, 2, 128, 2]: x->ne[3] == 1 failed (one latent per call)" },
        { "channels", flux_test::seeded({ 2, 2, 32, 1 }, 1), context,
          "ideogram4: x [2, 2, 32, 1] is not a packed latent [W, H, 128, 1]" },
        // another multiple of 13 than the model's width
        { "context_width", x, flux_test::seeded({ 221, 3 }, 1), "ideogram4: context [221, 3] is not [208, L, 1]" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture log;
        // A refusal comes back as an empty tensor and one error line, not as an exception. The
        // same runner goes on to the next case, so a refusal must not leave it unable to take
        // another call.
        EXPECT_TRUE(m.runner->compute(2, k.x, t, k.context, false).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, k.message), 1u);
    }
    LogCapture      log;
    DiffusionParams p;
    // Leaves x null and sets the time alone; the parameters have to be checked before either
    // pointer is followed.
    p.timesteps = &t;
    EXPECT_TRUE(m.runner->compute(2, p).empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR,
                        "ideogram4: diffusion_params.x != nullptr && diffusion_params.timesteps != nullptr failed"),
              1u);
}

} // namespace test_ideogram4
