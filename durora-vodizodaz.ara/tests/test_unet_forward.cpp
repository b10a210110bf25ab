// The UNet runner end to end on reduced checkpoints: the fixture writer's
// "unet-<variant>" sets hold seeded weights under the version's layout;
// numpy (tests/reference/unet_reference.py) reads the same file by its own
// transcription of the names and prints its UNet's output for seeded
// inputs; the runner detects the configuration from that file, loads it
// through the model loader and must agree within unet_test::kTol (3e-3 of
// max(1, |numpy|) at every element: what the half-precision roundings of a
// whole UNet leave, see unet_test_util.h), and a dropped convolution tap
// must not. The cases cover SD 1.x with and without 13 control residuals,
// the inpaint model with a 5-channel c_concat of batch 1, a tiny UNet, a
// tiny SD 2.x UNet (linear projections, heads of 64) and a three-level
// SDXL-family UNet with its label embedding; every context has batch 1
// beside x of batch 2. Then the refusals at the runner's entry and the cut
// marks of the graph. Full-depth SD 2.x, SDXL and SVD: test_unet_full.cpp.

#include "unet_test_util.h"

#include "core/graph_cut.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace test_unet_forward {

using block_test::close_to;
using unet_test::Fixture;
using unet_test::kTol;
const std::string P = unet_test::kPrefix;

TEST(UNetForward, EqualsNumpy) {
    struct Case {
        const char * variant;
        ModelVersion version;
        int32_t      model_channels;
    };
    const std::vector<Case> cases = {
        { "sd1_inpaint", VERSION_SD1_INPAINT, 32 },
        { "sd1_tiny", VERSION_SD1_TINY_UNET, 32 },
        { "sd2_tiny", VERSION_SD2_TINY_UNET, 64 },
        { "vega", VERSION_SDXL_VEGA, 32 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.variant);
        Fixture f(c.variant, c.version);
        ASSERT_NE(f.runner, nullptr);
        EXPECT_EQ(f.runner->config.model_channels, c.model_channels);
        const dv::Tensor<float> out = f.run();
        ASSERT_EQ(out.dim(), 4);
        EXPECT_TRUE(close_to(out, f.t("out"), kTol));
    }
}

// The tolerance is no blanket: one tap of one 3x3 convolution set to zero
// (input_blocks.4.0.in_layers.2, output channel 3, input channel 5, the
// centre) moves the output by 9e-3, three times kTol, where the runner on
// the intact weights stays within half of it.
TEST(UNetForward, ToleranceCatchesADroppedTap) {
    Fixture f("sd1", VERSION_SD1);
    ASSERT_NE(f.runner, nullptr);
    ASSERT_TRUE(close_to(f.run(), f.t("out"), kTol));
    dade_tensor * w = f.tensors.at(P + ".input_blocks.4.0.in_layers.2.weight");
    ASSERT_EQ(w->type, DADE_TYPE_F16);
    ASSERT_EQ(w->ne[2], 32);  // [kw, kh, in, out]
    const size_t      at   = size_t(((3 * w->ne[2] + 5) * 3 + 1) * 3 + 1);
    const dade_fp16_t zero = dade_fp32_to_fp16(0.0f);
    dade_backend_tensor_set(w, &zero, at * sizeof(dade_fp16_t), sizeof(dade_fp16_t));
    EXPECT_FALSE(close_to(f.run(), f.t("out"), kTol));
}

TEST(UNetForward, ControlsEqualNumpy) {
    Fixture f("sd1", VERSION_SD1);
    ASSERT_NE(f.runner, nullptr);
    std::vector<dv::Tensor<float>> controls;
    for (int i = 0; i < 13; ++i) {
        controls.push_back(f.t("control." + std::to_string(i)));
    }
    EXPECT_TRUE(close_to(f.run(controls, 0.7f), f.t("out_controls"), kTol));

    // no controls: the list absent and the list empty give the plain output
    std::vector<dv::Tensor<float>> none;
    DiffusionParams                params;
    dv::Tensor<float>              x = f.t("x"), ts = f.t("timesteps"), ctx = f.t("context");
    params.x         = &x;
    params.timesteps = &ts;
    params.context   = &ctx;
    UNetExtra extra;
    extra.control_strength = 0.7f;
    params.extra           = extra;
    const dv::Tensor<float> absent = f.runner->compute(2, params);
    EXPECT_TRUE(close_to(absent, f.t("out"), kTol));
    extra.controls = &none;
    params.extra   = extra;
    const dv::Tensor<float> empty = f.runner->compute(2, params);
    ASSERT_EQ(empty.numel(), absent.numel());
    EXPECT_EQ(empty.values(), absent.values());
}

TEST(UNetForward, EntryRefusesInputsThatDoNotFit) {
    Fixture f("sd1_tiny", VERSION_SD1_TINY_UNET);
    ASSERT_NE(f.runner, nullptr);
    const dv::Tensor<float> & x = f.t("x");
    const dv::Tensor<float> & ts = f.t("timesteps");
    const dv::Tensor<float> & ctx = f.t("context");
    const dv::Tensor<float>   none;
    struct Case {
        const char *                    name;
        dv::Tensor<float>               x, context, c_concat, y;
        std::vector<dv::Tensor<float>>  controls;
        int                             frames;
        std::string                     want;
    };
    const std::vector<Case> cases = {
        { "channels", dv::Tensor<float>({ 8, 8, 5, 2 }), ctx, none, none, {}, -1,
          "unet: x [8, 8, 5, 2] gives 5 channels, input_blocks.0.0 takes 4" },
        { "context width", x, dv::Tensor<float>({ 24, 3, 1 }), none, none, {}, -1,
          "unet: context [24, 3, 1] is not 40 wide" },
        { "control count", x, ctx, none, none, std::vector<dv::Tensor<float>>(5, dv::Tensor<float>({ 8, 8, 32, 2 })), -1,
          "unet: 5 control residuals, the UNet takes 0 or 7" },
        { "odd size", dv::Tensor<float>({ 6, 8, 4, 2 }), ctx, none, none, {}, -1,
          "unet: x [6, 8, 4, 2]: width and height must be multiples of 4" },
        { "label without embedding", x, ctx, none, dv::Tensor<float>({ 16, 2 }), {}, -1,
          "unet: y [16, 2] given to a UNet without a label embedding" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        dv_test::LogCapture log;
        const dv::Tensor<float> out =
            f.runner->compute(1, c.x, ts, c.context, c.c_concat, c.y, c.frames, c.controls, 1.0f, none, 1.0f);
        EXPECT_EQ(out.numel(), 0);
        EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ c.want });
    }
    // a record of another family
    DiffusionParams params;
    dv::Tensor<float> xx = x, tt = ts;
    params.x         = &xx;
    params.timesteps = &tt;
    dv_test::LogCapture log;
    EXPECT_EQ(f.runner->compute(1, params).numel(), 0);
    EXPECT_EQ(log.at(DV_LOG_ERROR),
              std::vector<std::string>{ "unet: extra != nullptr failed: the evaluation carries no UNet record" });
}

// A single timestep stands for every entry of the batch, as the engine's
// batched condition and negative send it; a count that is neither 1 nor
// the batch is refused.
TEST(UNetForward, OneTimestepServesTheBatch) {
    Fixture f("sd1_tiny", VERSION_SD1_TINY_UNET);
    ASSERT_NE(f.runner, nullptr);
    const dv::Tensor<float> & x = f.t("x");
    ASSERT_EQ(x.shape(3), 2);
    const float             t0 = f.t("timesteps")[0];
    const dv::Tensor<float> none;
    const dv::Tensor<float> one = dv::Tensor<float>::from_vector({ t0 });
    const dv::Tensor<float> two = dv::Tensor<float>::from_vector({ t0, t0 });
    const dv::Tensor<float> a   = f.runner->compute(1, x, one, f.t("context"), none, none, -1, {}, 1.0f, none, 1.0f);
    const dv::Tensor<float> b   = f.runner->compute(1, x, two, f.t("context"), none, none, -1, {}, 1.0f, none, 1.0f);
    ASSERT_EQ(a.shape(), x.shape());
    ASSERT_EQ(b.shape(), x.shape());
    for (int64_t i = 0; i < a.numel(); ++i) {
        ASSERT_EQ(a[i], b[i]) << i;
    }
    dv_test::LogCapture     log;
    const dv::Tensor<float> three = dv::Tensor<float>::from_vector({ t0, t0, t0 });
    EXPECT_EQ(f.runner->compute(1, x, three, f.t("context"), none, none, -1, {}, 1.0f, none, 1.0f).numel(), 0);
    EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ "unet: 3 timesteps for a batch of 2" });
}

// One latent [W, H, C] alone gives a result of rank 3 equal to its entry of
// the batch: the entries do not see each other.
TEST(UNetForward, OutputRankFollowsX) {
    Fixture f("sd1_tiny", VERSION_SD1_TINY_UNET);
    ASSERT_NE(f.runner, nullptr);
    const dv::Tensor<float> & x = f.t("x");
    const int64_t W = x.shape(0), H = x.shape(1), C = x.shape(2);
    dv::Tensor<float> first({ W, H, C });
    for (int64_t i = 0; i < first.numel(); ++i) {
        first[i] = x[i];
    }
    const dv::Tensor<float> ts = dv::Tensor<float>::from_vector({ f.t("timesteps")[0] });
    const dv::Tensor<float> out =
        f.runner->compute(2, first, ts, f.t("context"), dv::Tensor<float>(), dv::Tensor<float>(), -1, {}, 1.0f,
                          dv::Tensor<float>(), 1.0f);
    ASSERT_EQ(out.shape(), (std::vector<int64_t>{ W, H, 4 }));
    dv::Tensor<float> want({ W, H, 4 });
    for (int64_t i = 0; i < want.numel(); ++i) {
        want[i] = f.t("out")[i];
    }
    EXPECT_TRUE(close_to(out, want, kTol));
}

std::set<std::string> cut_groups(dade_cgraph * gf) {
    std::set<std::string> groups;
    for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
        dade_tensor * t = dade_graph_node(gf, i);
        if (dv::dade_graph_cut::is_graph_cut_tensor(t)) {
            const std::string name = t->name + dv::dade_graph_cut::kCutPrefixLength;
            groups.insert(name.substr(0, name.find('|')));
        }
    }
    return groups;
}

TEST(UNetForward, CutMarks) {
    Fixture f("sd1_tiny", VERSION_SD1_TINY_UNET);
    ASSERT_NE(f.runner, nullptr);
    f.runner->alloc_compute_ctx();
    f.runner->prepare_build_in_tensor_before();
    dade_cgraph * gf = f.runner->build_graph(f.t("x"), f.t("timesteps"), f.t("context"), dv::Tensor<float>(),
                                             dv::Tensor<float>(), -1, {}, 1.0f, dv::Tensor<float>(), 1.0f);
    // without a middle block the last down-path tensor carries the middle's
    // mark in place of input block 7's
    const std::set<std::string> want = { "unet.input_blocks.1",  "unet.input_blocks.4",
                                         "unet.middle_block",    "unet.output_blocks.0", "unet.output_blocks.2",
                                         "unet.output_blocks.3", "unet.output_blocks.5", "unet.output_blocks.6",
                                         "unet.output_blocks.7" };
    EXPECT_EQ(cut_groups(gf), want);
    f.runner->free_compute_ctx();
}

// Full-size runners over catalogues without data: graphs are built, never
// run.
struct DataLess {
    dade_backend_t                   cpu = dv_backend_cpu_init();
    std::unique_ptr<UNetModelRunner> runner;
    DataLess(ModelVersion version, const std::vector<dv_test::CatalogueEntry> & entries) {
        runner = std::make_unique<UNetModelRunner>(cpu, dv_test::catalogue(entries), P, version,
                                                   std::make_shared<dv_test::RecordingResidencyManager>());
        runner->alloc_compute_ctx();
    }
    ~DataLess() {
        runner.reset();
        dade_backend_free(cpu);
    }
    int nodes(const dv::Tensor<float> & x, int frames, const dv::Tensor<float> & c_concat = {},
              const dv::Tensor<float> & ip_tokens = {}, float ip_scale = 1.0f) {
        const dv::Tensor<float> ts({ x.shape(3) });
        const dv::Tensor<float> ctx({ runner->config.context_dim, 3, 1 });
        runner->reset_compute_ctx();
        runner->prepare_build_in_tensor_before();
        return dade_graph_n_nodes(
            runner->build_graph(x, ts, ctx, c_concat, {}, frames, {}, 1.0f, ip_tokens, ip_scale));
    }
};

// The levels as the checkpoint stores them, not as the version's preset
// has them: widths that no preset's multipliers give, SDXL's transformer
// depths other than the published ones, and the preset where the file
// agrees with it. The runner built over each catalogue declares exactly
// the stored tensors with their shapes, so nothing is refused at load.
TEST(UNetForward, LevelsFollowTheStoredBlocks) {
    struct Case {
        const char *         variant;
        ModelVersion         version;
        std::vector<int32_t> multipliers, depths, factors;
    };
    const std::vector<Case> cases = {
        { "sd2_narrow", VERSION_SD2, { 1, 2, 2, 2 }, { 1, 1, 1, 1 }, { 1, 2, 4 } },
        { "sdxl_shallow", VERSION_SDXL, { 1, 2, 2 }, { 1, 1, 2 }, { 2, 4 } },
        { "sd2", VERSION_SD2, { 1, 2, 4, 4 }, { 1, 1, 1, 1 }, { 1, 2, 4 } },
        { "sd1_tiny", VERSION_SD1_TINY_UNET, { 1, 2, 4 }, { 1, 1, 1 }, { 1, 2, 4 } },
        { "vega", VERSION_SDXL_VEGA, { 1, 2, 4 }, { 1, 1, 2 }, { 2, 4 } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.variant);
        std::vector<dv_test::CatalogueEntry> entries;
        std::map<std::string, std::vector<int64_t>> stored;
        for (const dv_fixture::FixtureTensor & t : dv_fixture::unet_tensors(dv_fixture::unet_fixture(c.variant), P)) {
            entries.push_back({ t.name, t.ne, t.type });
            stored[t.name] = t.ne;
        }
        DataLess d(c.version, entries);
        const UNetConfig & cfg = d.runner->config;
        EXPECT_EQ(cfg.channel_multipliers, c.multipliers);
        EXPECT_EQ(cfg.transformer_depths, c.depths);
        std::vector<int32_t> factors = cfg.attention_factors;
        std::sort(factors.begin(), factors.end());
        EXPECT_EQ(factors, c.factors);
        std::map<std::string, dade_tensor *> declared;
        d.runner->get_param_tensors(declared, P);
        EXPECT_EQ(declared.size(), stored.size());
        for (const auto & [name, t] : declared) {
            const auto it = stored.find(name);
            ASSERT_NE(it, stored.end()) << name << " is declared and not stored";
            EXPECT_EQ(std::vector<int64_t>(t->ne, t->ne + it->second.size()), it->second) << name;
        }
    }
}

const std::string kDown = P + ".motion_module.down_blocks.0.motion_modules.0.temporal_transformer.proj_in.weight";
const std::string kMid  = P + ".motion_module.mid_block.motion_modules.0.temporal_transformer.proj_in.weight";

TEST(UNetForward, MotionModulesRunFromTwoFrames) {
    DataLess plain(VERSION_SD1, {});
    DataLess motion(VERSION_SD1, { { kDown, { 320, 320 } } });
    DataLess with_mid(VERSION_SD1, { { kDown, { 320, 320 } }, { kMid, { 1280, 1280 } } });
    const dv::Tensor<float> x({ 8, 8, 4, 2 });
    const int base = plain.nodes(x, -1);
    EXPECT_EQ(motion.nodes(x, 1), base);  // one frame: no module runs
    const int two = motion.nodes(x, -1);  // -1: the batch, 2 frames
    EXPECT_GT(two, base);
    EXPECT_EQ(motion.nodes(x, 2), two);
    EXPECT_GT(with_mid.nodes(x, 2), two);  // the middle module as well
    // the 20 modules add the same nodes each: the middle's is one more share
    EXPECT_EQ((with_mid.nodes(x, 2) - base) * 20, (two - base) * 21);

    const dv::Tensor<float> none;
    struct Case {
        const char *      name;
        dv::Tensor<float> x;
        int               frames;
        std::string       want;
    };
    const std::vector<Case> cases = {
        { "frames beside the batch", dv::Tensor<float>({ 8, 8, 4, 4 }), 2, "unet: motion modules over 2 frames in a batch of 4" },
        { "beyond the table", dv::Tensor<float>({ 8, 8, 4, 33 }), -1, "unet: 33 frames, the motion modules' position table holds 32" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ("unet: " + motion.runner->check_inputs(c.x, dv::Tensor<float>({ c.x.shape(3) }), none, none, none,
                                                           c.frames, {}, none),
                  c.want);
    }
}

TEST(UNetForward, VideoFramesTravelInTheBatch) {
    DataLess svd(VERSION_SVD, {});
    const dv::Tensor<float> x({ 8, 8, 4, 3 }), c_concat({ 8, 8, 4, 1 }), none;
    EXPECT_GT(svd.nodes(x, -1, c_concat), 0);
    EXPECT_EQ(svd.runner->check_inputs(x, dv::Tensor<float>({ 3 }), none, c_concat, none, -1, {}, none), "");
    EXPECT_EQ(svd.runner->check_inputs(x, dv::Tensor<float>({ 3 }), none, c_concat, none, 2, {}, none),
              "a video of 2 frames in a batch of 3 (one video per call)");
    // c_concat repeats along the batch only: its channels are its own
    EXPECT_EQ(svd.runner->check_inputs(x, dv::Tensor<float>({ 3 }), none, dv::Tensor<float>({ 8, 8, 2, 1 }), none, -1,
                                       {}, none),
              "x [8, 8, 4, 3] with c_concat [8, 8, 2, 1] gives 6 channels, input_blocks.0.0 takes 8");
    EXPECT_EQ(svd.runner->check_inputs(x, dv::Tensor<float>({ 3 }), none, dv::Tensor<float>({ 8, 8, 4, 2 }), none, -1,
                                       {}, none),
              "c_concat [8, 8, 4, 2] does not fit x [8, 8, 4, 3]");
}

// The runner hands image-prompt tokens to the cross-attentions that carry
// "to_k_ip": one such layer here, two attentions more, nothing at scale 0.
TEST(UNetForward, ImagePromptTokensReachTheCrossAttention) {
    const std::string attn = P + ".input_blocks.1.1.transformer_blocks.0.attn2.";
    DataLess u(VERSION_SD1, { { attn + "to_k_ip.weight", { 64, 320 } }, { attn + "to_v_ip.weight", { 64, 320 } } });
    const dv::Tensor<float> x({ 8, 8, 4, 2 }), tokens({ 64, 4, 2 });
    const int none = u.nodes(x, -1);
    EXPECT_EQ(u.nodes(x, -1, {}, tokens, 0.0f), none);
    const int with = u.nodes(x, -1, {}, tokens, 0.6f);
    EXPECT_GT(with, none);
    DataLess plain(VERSION_SD1, {});
    EXPECT_EQ(plain.nodes(x, -1, {}, tokens, 0.6f), none);  // no layer takes them
}

}  // namespace test_unet_forward
