// The control network: its block tree per version built from the full-size
// presets without data (child keys, heads, the label embedding), the
// output list of full-size networks read off their graphs, and the runner
// end to end on the fixture writer's reduced networks ("controlnet-sd1",
// "controlnet-sdxl") against numpy (tests/reference/unet_reference.py's
// control_net_forward reading the same file by its own transcription of
// the names), with a context of batch 1 beside a latent of batch 2. Then
// the guided hint kept for the rest of a run and dropped by the run's
// reset, and the refusals at the runner's entry.

#include "unet_test_util.h"

#include "model/common/block.h"
#include "model/diffusion/control_net.h"
#include "model/diffusion/unet/unet_transformer.h"
#include "support/tensor_catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace test_control_net {

using block_test::close_to;

// The UNet's half-precision noise (unet_test::kTol) over the eight more
// half-precision convolutions of the hint block: measured 0.4e-3 to 2.2e-3
// at the worst element of each residual, 3.1e-3 at the SD 1.x middle one
// (the deepest); another control image moves the residuals by far more
// (GuidedHintKeptForTheRun).
constexpr double kTol = 5e-3;

bool has(const ControlNetBlock & b, const std::string & key) {
    return b.blocks.count(key) != 0;
}

const SpatialTransformer * transformer(const ControlNetBlock & b, const std::string & key) {
    auto it = b.blocks.find(key);
    return it == b.blocks.end() ? nullptr : static_cast<const SpatialTransformer *>(it->second.get());
}

TEST(ControlNetStructure, LayoutPerVersion) {
    struct Case {
        const char *     name;
        ModelVersion     version;
        std::vector<int> transformers;  // input block indices with a ".1"
        int              last_input;    // the highest input block
        int64_t          context_dim;
        bool             label;
    };
    const std::vector<Case> cases = {
        { "SD 1.x", VERSION_SD1, { 1, 2, 4, 5, 7, 8 }, 11, 768, false },
        { "SD 2.x", VERSION_SD2, { 1, 2, 4, 5, 7, 8 }, 11, 1024, false },
        { "SDXS (09)", VERSION_SDXS_09, { 1, 2, 4, 5, 7, 8 }, 11, 1024, false },
        { "SDXL", VERSION_SDXL, { 4, 5, 7, 8 }, 8, 2048, true },
        { "SDXL (SSD1B)", VERSION_SDXL_SSD1B, { 4, 5, 7, 8 }, 8, 2048, true },
        { "SVD", VERSION_SVD, { 1, 2, 4, 5, 7, 8 }, 11, 1024, true },
        { "SD3.x falls back", VERSION_SD3, { 1, 2, 4, 5, 7, 8 }, 11, 768, false },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        ControlNetBlock b(c.version);
        for (int k = 1; k <= 12; ++k) {
            const std::string in = "input_blocks." + std::to_string(k);
            const bool        t  = std::find(c.transformers.begin(), c.transformers.end(), k) != c.transformers.end();
            EXPECT_EQ(has(b, in + ".0"), k <= c.last_input) << in;
            EXPECT_EQ(has(b, in + ".1"), t) << in;
            EXPECT_EQ(has(b, "zero_convs." + std::to_string(k) + ".0"), k <= c.last_input) << k;
        }
        EXPECT_TRUE(has(b, "zero_convs.0.0"));
        EXPECT_TRUE(has(b, "middle_block_out.0"));
        EXPECT_EQ(has(b, "label_emb.0.0"), c.label);
        EXPECT_EQ(b.config.context_dim, c.context_dim);
        EXPECT_EQ(b.output_shapes().size(), size_t(c.last_input + 2));
    }
}

TEST(ControlNetStructure, HeadsDepthsAndWidths) {
    struct Heads {
        const char * key;
        int64_t      n_head, d_head, depth;
    };
    struct Case {
        const char *       name;
        ModelVersion       version;
        std::vector<Heads> heads;
    };
    const std::vector<Case> cases = {
        { "SD 1.x: 8 heads whose width grows", VERSION_SD1,
          { { "input_blocks.1.1", 8, 40, 1 }, { "input_blocks.4.1", 8, 80, 1 }, { "input_blocks.7.1", 8, 160, 1 },
            { "middle_block.1", 8, 160, 1 } } },
        { "SD 2.x: heads of 64 whose count grows", VERSION_SD2,
          { { "input_blocks.1.1", 5, 64, 1 }, { "input_blocks.4.1", 10, 64, 1 }, { "input_blocks.7.1", 20, 64, 1 } } },
        { "SDXL", VERSION_SDXL,
          { { "input_blocks.4.1", 10, 64, 2 }, { "input_blocks.7.1", 20, 64, 10 }, { "middle_block.1", 20, 64, 10 } } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        ControlNetBlock b(c.version);
        for (const Heads & h : c.heads) {
            const SpatialTransformer * t = transformer(b, h.key);
            ASSERT_NE(t, nullptr) << h.key;
            EXPECT_EQ(t->n_head, h.n_head) << h.key;
            EXPECT_EQ(t->d_head, h.d_head) << h.key;
            EXPECT_EQ(t->depth, h.depth) << h.key;
        }
    }
    // SVD reads eight latent channels, SDXL's label embedding 2816 inputs
    ControlNetBlock svd(VERSION_SVD), sdxl(VERSION_SDXL);
    EXPECT_EQ(static_cast<const Conv2d *>(svd.blocks.at("input_blocks.0.0").get())->in_channels, 8);
    EXPECT_EQ(static_cast<const Linear *>(svd.blocks.at("label_emb.0.0").get())->in_features, 768);
    EXPECT_EQ(static_cast<const Linear *>(sdxl.blocks.at("label_emb.0.0").get())->in_features, 2816);
}

// The widths come from the file, as the UNet takes them: a width-32 network
// can steer the width-32 UNet only if it is built at width 32.
TEST(ControlNetStructure, WidthsFromTheFile) {
    const TensorStorageMap m = block_test::catalogue_of(
        dv_fixture::control_net_tensors(dv_fixture::unet_fixture("sdxl"), ""));
    const ControlNetConfig c = ControlNetConfig::detect_from_weights(m, "", VERSION_SDXL);
    EXPECT_EQ(c.model_channels, 32);
    EXPECT_EQ(c.time_embed_dim, 128);
    EXPECT_EQ(c.context_dim, 64);  // the first transformer stands on level 1
    EXPECT_EQ(c.adm_in_channels, 24);
    EXPECT_EQ(c.in_channels, 4);
    const ControlNetConfig none = ControlNetConfig::detect_from_weights(TensorStorageMap(), "", VERSION_SDXL);
    EXPECT_EQ(none.model_channels, 320);
    EXPECT_EQ(none.context_dim, 2048);
    EXPECT_EQ(none.adm_in_channels, 2816);
    // a width the norms' 32 groups do not divide is refused before any block
    ControlNetConfig odd = c;
    odd.model_channels   = 48;
    EXPECT_NE(control_net_config_problem(odd).find("level 0 width 48"), std::string::npos);
}

// Full-size networks on maps without data: the graph alone gives the
// output list. The hint is the picture (eight times the latent).
TEST(ControlNetOutputs, FullSizeShapes) {
    struct Case {
        const char *                      name;
        ModelVersion                      version;
        int64_t                           latent, channels, context, label;
        std::vector<std::vector<int64_t>> shapes;  // [W, H, C] per output
    };
    const std::vector<Case> cases = {
        { "SD 1.x on 64x64", VERSION_SD1, 64, 4, 768, 0,
          { { 64, 64, 320 },   { 64, 64, 320 },  { 64, 64, 320 },  { 32, 32, 320 },  { 32, 32, 640 },
            { 32, 32, 640 },   { 16, 16, 640 },  { 16, 16, 1280 }, { 16, 16, 1280 }, { 8, 8, 1280 },
            { 8, 8, 1280 },    { 8, 8, 1280 },   { 8, 8, 1280 } } },
        { "SDXL on 128x128", VERSION_SDXL, 128, 4, 2048, 2816,
          { { 128, 128, 320 }, { 128, 128, 320 }, { 128, 128, 320 }, { 64, 64, 320 }, { 64, 64, 640 },
            { 64, 64, 640 },   { 32, 32, 640 },   { 32, 32, 1280 },  { 32, 32, 1280 }, { 32, 32, 1280 } } },
        { "SVD on 16x16", VERSION_SVD, 16, 8, 1024, 768,
          { { 16, 16, 320 }, { 16, 16, 320 }, { 16, 16, 320 },  { 8, 8, 320 },   { 8, 8, 640 },
            { 8, 8, 640 },   { 4, 4, 640 },   { 4, 4, 1280 },   { 4, 4, 1280 },  { 2, 2, 1280 },
            { 2, 2, 1280 },  { 2, 2, 1280 },  { 2, 2, 1280 } } },
    };
    dade_backend_t cpu = dv_backend_cpu_init();
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        ControlNet net(cpu, TensorStorageMap(), c.version, "", nullptr);
        const int64_t     n = 1;
        dv::Tensor<float> x({ c.latent, c.latent, c.channels, n });
        dv::Tensor<float> hint({ 8 * c.latent, 8 * c.latent, 3, n });
        dv::Tensor<float> ts({ n });
        dv::Tensor<float> ctx({ c.context, 2, 1 });
        dv::Tensor<float> y = c.label > 0 ? dv::Tensor<float>({ c.label, n }) : dv::Tensor<float>();
        EXPECT_EQ(net.check_inputs(x, hint, ts, ctx, y), "");
        ASSERT_TRUE(net.reset_compute_ctx());
        ASSERT_NE(net.build_graph(x, hint, ts, ctx, y), nullptr);
        ASSERT_EQ(net.controls.size(), c.shapes.size());
        for (size_t i = 0; i < c.shapes.size(); ++i) {
            const dade_tensor *        t   = net.controls[i];
            const std::vector<int64_t> got = { t->ne[0], t->ne[1], t->ne[2] };
            EXPECT_EQ(got, c.shapes[i]) << "output " << i;
            EXPECT_EQ(t->ne[3], n);
        }
        ASSERT_NE(net.guided_hint, nullptr);
        EXPECT_EQ(net.guided_hint->ne[0], c.latent);
        EXPECT_EQ(net.guided_hint->ne[2], 320);
        net.free_compute_ctx();
    }
    dade_backend_free(cpu);
}

// One reduced network of the fixture writer with its weights loaded and
// numpy's case for it.
struct Fixture : block_test::RunnerFixture<ControlNet> {
    // reference: run numpy for the set's case.
    Fixture(const std::string & variant, ModelVersion version, bool reference = true) :
        RunnerFixture(
            "controlnet-" + variant, reference ? "unet_reference.py" : "", "controlnet " + variant + " 5", "",
            [version](dade_backend_t cpu, const TensorStorageMap & map,
                      std::shared_ptr<dv_test::RecordingResidencyManager> m) {
                return std::make_unique<ControlNet>(cpu, map, version, "", std::move(m));
            },
            [](ControlNet & r, std::map<std::string, dade_tensor *> & t) { r.get_param_tensors(t); }) {}

    std::optional<std::vector<dv::Tensor<float>>> run(const std::string & hint) {
        return runner->compute(2, t("x"), t(hint), t("timesteps"), t("context"), opt("y"));
    }
    ::testing::AssertionResult equals(const std::vector<dv::Tensor<float>> & got, const std::string & label) {
        for (size_t i = 0; i < got.size(); ++i) {
            ::testing::AssertionResult r = close_to(got[i], t(label + "." + std::to_string(i)), kTol);
            if (!r) {
                return r << " (output " << i << ")";
            }
        }
        return ::testing::AssertionSuccess();
    }
};

TEST(ControlNetRun, EqualsNumpy) {
    struct Case {
        const char * variant;
        ModelVersion version;
        size_t       outputs;
    };
    for (const Case & c : { Case{ "sd1", VERSION_SD1, 13 }, Case{ "sdxl", VERSION_SDXL, 10 } }) {
        SCOPED_TRACE(c.variant);
        Fixture f(c.variant, c.version);
        ASSERT_NE(f.runner, nullptr);
        const auto out = f.run("hint");
        ASSERT_TRUE(out.has_value());
        ASSERT_EQ(out->size(), c.outputs);
        EXPECT_TRUE(f.equals(*out, "control"));
        EXPECT_TRUE(f.runner->guided_hint_cached);
        EXPECT_TRUE(f.runner->controls.empty());
        EXPECT_EQ(f.runner->guided_hint, nullptr);
    }
}

// Within a run the hint block runs once: a later step builds no hint input
// (another image changes nothing); after the run's reset the next run
// encodes its own image.
TEST(ControlNetRun, GuidedHintKeptForTheRun) {
    Fixture f("sd1", VERSION_SD1);
    ASSERT_NE(f.runner, nullptr);
    const auto first = f.run("hint");
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(f.runner->guided_hint_cached);

    ASSERT_TRUE(f.runner->reset_compute_ctx());
    ASSERT_NE(f.runner->build_graph(f.t("x"), f.t("hint2"), f.t("timesteps"), f.t("context"), dv::Tensor<float>()),
              nullptr);
    EXPECT_EQ(f.runner->guided_hint, nullptr);  // taken from the cache
    f.runner->free_compute_ctx();
    const auto second = f.run("hint2");
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(f.equals(*second, "control"));

    f.runner->reset_run_state();
    EXPECT_FALSE(f.runner->guided_hint_cached);
    EXPECT_TRUE(f.runner->control_outputs.empty());
    const auto third = f.run("hint2");
    ASSERT_TRUE(third.has_value());
    EXPECT_TRUE(f.equals(*third, "control2"));
    EXPECT_FALSE(f.equals(*third, "control"));  // the image reaches the residuals

    // a kept hint that the cache lost: the call needs its image again
    ASSERT_TRUE(f.runner->guided_hint_cached);
    f.runner->runner_cache.clear();
    dv_test::LogCapture log;
    EXPECT_FALSE(f.runner->compute(2, f.t("x"), dv::Tensor<float>(), f.t("timesteps"), f.t("context"),
                                   dv::Tensor<float>())
                     .has_value());
    EXPECT_EQ(log.count(DV_LOG_ERROR,
                        "control_net: control image [] does not fit the latent [8, 8, 4, 2]: [64, 64, 3, 2] is taken"),
              1u);
    const auto fourth = f.run("hint");
    ASSERT_TRUE(fourth.has_value());
    EXPECT_TRUE(f.equals(*fourth, "control"));
}

TEST(ControlNetRun, EntryRefusesInputsThatDoNotFit) {
    Fixture f("sd1", VERSION_SD1, false);
    ASSERT_NE(f.runner, nullptr);
    const dv::Tensor<float> x({ 8, 8, 4, 2 });
    const dv::Tensor<float> hint({ 64, 64, 3, 1 });
    const dv::Tensor<float> ts({ 2 });
    const dv::Tensor<float> ctx({ 32, 3, 1 });
    const dv::Tensor<float> none;
    struct Case {
        const char *      name;
        dv::Tensor<float> x, hint, timesteps, context, y;
        std::string       want;
    };
    const std::vector<Case> cases = {
        { "control image of another size", x, dv::Tensor<float>({ 48, 64, 3, 1 }), ts, ctx, none,
          "control image [48, 64, 3, 1] does not fit the latent [8, 8, 4, 2]: [64, 64, 3, 2] is taken" },
        { "no control image", x, none, ts, ctx, none,
          "control image [] does not fit the latent [8, 8, 4, 2]: [64, 64, 3, 2] is taken" },
        { "latent channels", dv::Tensor<float>({ 8, 8, 5, 2 }), hint, ts, ctx, none,
          "x [8, 8, 5, 2] is not a latent [W, H, 4, N]" },
        { "latent size", dv::Tensor<float>({ 12, 8, 4, 2 }), dv::Tensor<float>({ 96, 64, 3, 1 }), ts, ctx, none,
          "x [12, 8, 4, 2]: width and height must be multiples of 8" },
        { "timesteps", x, hint, dv::Tensor<float>({ 3 }), ctx, none, "3 timesteps for a batch of 2" },
        { "context width", x, hint, ts, dv::Tensor<float>({ 24, 3, 1 }), none, "context [24, 3, 1] is not 32 wide" },
        { "label without embedding", x, hint, ts, ctx, dv::Tensor<float>({ 24, 2 }),
          "y [24, 2] given to a control network without a label embedding" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        dv_test::LogCapture log;
        EXPECT_FALSE(f.runner->compute(2, c.x, c.hint, c.timesteps, c.context, c.y).has_value());
        EXPECT_EQ(log.count(DV_LOG_ERROR, "control_net: " + c.want), 1u);
        EXPECT_TRUE(f.runner->control_outputs.empty());
    }
}

}  // namespace test_control_net
