// Hunyuan video's transformer: detection on name-and-shape maps in both
// orders (the patch weight with and without its bias, 4-D and 5-D, block
// counts through the bounded parser, the MLP ratio, the key norm met before
// the patch weight, the vision and condition-type switches) and the widths a
// load refuses; miniatures through the configuration seam (hidden 256, two
// heads, one double and one single block) against
// tests/reference/hunyuan_video_reference.py (numpy), with the ByT5 tokens
// before or after the text and the halved time embedding, alone and inside
// a four-step guided pass of the engine; the inputs the runner refuses.

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"

#include "core/backend_manager.h"
#include "model/diffusion/hunyuan_video/hunyuan_video_runner.h"
#include "pipeline/model_builders.h"
#include "model_loader.h"
#include "pipeline/diffusion_engine.h"
#include "video_test_util.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_hunyuan_video {

using block_test::close_to;
using dv_test::LogCapture;
using Hunyuan::HunyuanVideoConfig;
using Hunyuan::HunyuanVideoRunner;

const std::string kPrefix = "model.diffusion_model";

// -- detection --

using Entry = std::pair<std::string, std::vector<int64_t>>;

TensorStorageMap storage(const std::vector<Entry> & list) {
    TensorStorageMap map;
    for (const auto & [name, ne] : list) {
        TensorStorage s;
        s.name   = kPrefix + "." + name;
        s.type   = DADE_TYPE_F32;
        s.n_dims = int(ne.size());
        for (size_t i = 0; i < ne.size(); ++i) {
            s.ne[i] = ne[i];
        }
        map[s.name] = s;
    }
    return map;
}

std::vector<Entry> reversed(std::vector<Entry> v) {
    return std::vector<Entry>(v.rbegin(), v.rend());
}

TEST(HunyuanVideoConfig, DetectionInBothMapOrders) {
    std::vector<Entry> full = {
        { "img_in.proj.weight", { 2, 2, 1, 133120 } },
        { "img_in.proj.bias", { 2048 } },
        { "txt_in.input_embedder.weight", { 3584, 2048 } },
        { "vision_in.proj.0.weight", { 1152 } },
        { "double_blocks.0.img_attn.norm.key_norm.scale", { 128 } },
        { "double_blocks.0.img_mlp.0.weight", { 2048, 7000 } },
        { "double_blocks.0.img_attn.qkv.bias", { 6144 } },
        { "single_blocks.x.linear1.weight", { 1, 1 } },
        { "byt5_in.fc1.weight", { 1472, 2048 } },
        { "time_r_in.in_layer.weight", { 256, 2048 } },
        { "cond_type_embedding.weight", { 2048, 3 } },
        { "final_layer.linear.weight", { 2048, 128 } },
    };
    for (int i = 53; i >= 1; --i) {
        full.push_back({ "double_blocks." + std::to_string(i) + ".img_mod.lin.weight", { 1, 1 } });
    }
    for (const auto & list : { full, reversed(full) }) {
        // the key norm meets the patch weight before or after it: the head
        // count comes from the detected width either way
        LogCapture         log;
        HunyuanVideoConfig c = HunyuanVideoConfig::detect_from_weights(storage(list), kPrefix);
        EXPECT_EQ(c.patch_size, std::make_tuple(1, 2, 2));
        EXPECT_EQ(c.in_channels, 65);
        EXPECT_EQ(c.hidden_size, 2048);
        EXPECT_EQ(c.context_in_dim, 3584);
        EXPECT_EQ(c.num_heads, 16);
        EXPECT_EQ(c.depth, 54);
        EXPECT_EQ(c.depth_single, 1);  // a letter reads as index 0
        EXPECT_EQ(c.mlp_ratio, 3.41796875f);
        EXPECT_EQ(c.out_channels, 32);
        EXPECT_TRUE(c.qkv_bias && c.byt5_embed && c.time_r_embed && c.cond_type_embedding && c.image_conditioned);
        EXPECT_FALSE(c.guidance_embed);
        EXPECT_EQ(c.vision_in_dim, 1152);
        EXPECT_NO_THROW(c.validate());
        EXPECT_EQ(log.count(DV_LOG_DEBUG, "hunyuan video: depth = 54, single depth = 1, in_channels = 65, "
                                          "out_channels = 32, hidden_size = 2048, context_in_dim = 3584, "
                                          "patch_size = 1x2x2"),
                  1u);
    }
    // the 4-D weight without its bias sets only the patch; a 5-D one both widths
    HunyuanVideoConfig c = HunyuanVideoConfig::detect_from_weights(storage({ { "img_in.proj.weight", { 2, 2, 1, 133120 } } }), kPrefix);
    EXPECT_EQ(c.in_channels, 65);
    EXPECT_EQ(c.hidden_size, 2048);
    c = HunyuanVideoConfig::detect_from_weights(storage({ { "img_in.proj.weight", { 2, 2, 1, 33, 3072 } },
                                                          { "double_blocks.0.img_attn.norm.key_norm.weight", { 128 } },
                                                          { "double_blocks.0.img_mlp.0.weight", { 3072, 12288 } } }),
                                                kPrefix);
    EXPECT_EQ(c.in_channels, 33);
    EXPECT_EQ(c.hidden_size, 3072);
    EXPECT_EQ(c.num_heads, 24);
    EXPECT_EQ(c.mlp_ratio, 4.0f);
    EXPECT_FALSE(c.qkv_bias);
    EXPECT_NO_THROW(c.validate());
    // an index the bounded parser refuses
    EXPECT_THROW(HunyuanVideoConfig::detect_from_weights(storage({ { "single_blocks.5000.x", { 1 } } }), kPrefix),
                 std::runtime_error);
    // names outside the prefix never count
    c = HunyuanVideoConfig::detect_from_weights(storage({ { "double_blocks.3.x", { 1 } } }), "first_stage_model");
    EXPECT_EQ(c.depth, 0);
}

TEST(HunyuanVideoConfig, WidthsNoTreeFitsAreRefused) {
    struct Case {
        int64_t     hidden;
        int32_t     heads;
        std::string message;
    };
    for (const Case & k : std::vector<Case>{
             { 3072, 16, "hunyuan video: config.hidden_size / config.num_heads == config.axes_dim_sum failed (3072 / 16 "
                         "is not 128)" },
             { 3000, 16, "hunyuan video: config.hidden_size % config.num_heads == 0 failed (3000 over 16)" },
             { 3072, 0, "hunyuan video: num_heads 0 must be positive" } }) {
        HunyuanVideoConfig c;
        c.hidden_size = k.hidden;
        c.num_heads   = k.heads;
        try {
            c.validate();
            ADD_FAILURE() << k.message;
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()), k.message);
        }
    }
    // a key norm of the full width: no head count, no runner
    dade_backend_t cpu     = dv_backend_cpu_init();
    auto           manager = std::make_shared<dv_test::RecordingResidencyManager>();
    EXPECT_THROW(HunyuanVideoRunner(cpu, storage({ { "img_in.proj.weight", { 2, 2, 1, 65, 3072 } },
                                                   { "double_blocks.0.img_attn.norm.key_norm.scale", { 4096 } } }),
                                    kPrefix, VERSION_HUNYUAN_VIDEO, manager),
                 std::runtime_error);
    dade_backend_free(cpu);
}

TEST(HunyuanVideoConfig, TheBuildersFactoryDetectsOrRefusesTheLoad) {
    dv_ctx_params_t params;
    dv_ctx_params_init(&params);
    BackendManager backends;
    std::string    error;
    ASSERT_TRUE(backends.init("", "", "", &error)) << error;
    auto run = [&](int64_t key_norm, dv::model_builders::CoreRunners & out) {
        const TensorStorageMap tensors = storage({ { "img_in.proj.weight", { 2, 2, 1, 33, 3072 } },
                                                   { "double_blocks.0.img_attn.norm.key_norm.scale", { key_norm } },
                                                   { "double_blocks.1.img_mod.lin.weight", { 1, 1 } } });
        dv::model_builders::Context c;
        c.config    = &params;
        c.version   = VERSION_HUNYUAN_VIDEO;
        c.tensors   = &tensors;
        c.backends  = &backends;
        c.residency = std::make_shared<dv_test::RecordingResidencyManager>();
        return dv::model_builders::build_core_runners(c, out);
    };
    dv::model_builders::CoreRunners out;
    ASSERT_TRUE(run(128, out));
    auto * h = dynamic_cast<HunyuanVideoRunner *>(out.diffusion_model.get());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->get_desc(), "hunyuan_video");
    EXPECT_EQ(h->config.num_heads, 24);
    EXPECT_EQ(h->config.depth, 2);
    LogCapture                      log;
    dv::model_builders::CoreRunners none;
    EXPECT_FALSE(run(192, none));
    EXPECT_EQ(none.diffusion_model, nullptr);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "failed to build model runners: hunyuan video: config.hidden_size / "
                                      "config.num_heads == config.axes_dim_sum failed (3072 / 16 is not 128)"),
              1u);
}

// -- the condition projectors --

TEST(HunyuanVideoPieces, RefinerOfDepthZeroOrWithZeroGatesIsTheInputProjection) {
    dade_backend_t cpu = dv_backend_cpu_init();
    const int64_t  in = 6, heads = 2, hd = 4, W = heads * hd, L = 3;
    for (const int depth : { 0, 2 }) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        Hunyuan::TokenRefiner   refiner(in, heads, hd, depth, 4, true);
        block_test::BlockRunner runner(cpu);
        runner.init(refiner, TensorStorageMap());
        // everything else zero: the blocks' gates (adaLN_modulation.1) among them
        const dv::Tensor<float> w = flux_test::seeded({ in, W }, 1), b = flux_test::seeded({ W }, 2);
        std::map<std::string, std::vector<float>> values = { { "input_embedder.weight", w.values() },
                                                             { "input_embedder.bias", b.values() } };
        if (depth > 0) {
            // the blocks' own weights are not zero, so only the gates can silence them
            for (int i = 0; i < depth; ++i) {
                const std::string p = "individual_token_refiner.blocks." + std::to_string(i) + ".";
                values[p + "self_attn.qkv.weight"] = flux_test::seeded({ W, 3 * W }, 3 + i).values();
                values[p + "mlp.0.weight"]         = flux_test::seeded({ W, 4 * W }, 5 + i).values();
                values[p + "mlp.2.weight"]         = flux_test::seeded({ 4 * W, W }, 7 + i).values();
                values[p + "norm1.weight"]         = std::vector<float>(size_t(W), 1.0f);
                values[p + "norm2.weight"]         = std::vector<float>(size_t(W), 1.0f);
            }
        }
        ASSERT_TRUE(runner.place(values));
        const dv::Tensor<float> x = flux_test::seeded({ in, L, 1 }, 9);
        const dv::Tensor<float> t = dv::Tensor<float>::from_vector({ 500.0f });
        auto out = runner.run([&](DADERunnerContext * ctx) {
            return refiner.forward(ctx, runner.make_optional_input(x), runner.make_optional_input(t), nullptr);
        });
        ASSERT_TRUE(out.has_value());
        ASSERT_EQ(out->numel(), W * L);
        for (int64_t l = 0; l < L; ++l) {
            for (int64_t o = 0; o < W; ++o) {
                double want = b[o];
                for (int64_t i = 0; i < in; ++i) {
                    want += double(w[o * in + i]) * x[l * in + i];
                }
                EXPECT_NEAR((*out)[l * W + o], want, 1e-5) << l << "," << o;
            }
        }
    }
    dade_backend_free(cpu);
}

TEST(HunyuanVideoPieces, ByT5MapperWidths) {
    Hunyuan::ByT5Mapper m(1472, 3072);
    const flux_test::Shapes got = flux_test::declared_shapes(m, "byt5_in");
    const flux_test::Shapes want = {
        { "byt5_in.layernorm.weight", { 1472 } }, { "byt5_in.layernorm.bias", { 1472 } },
        { "byt5_in.fc1.weight", { 1472, 2048 } }, { "byt5_in.fc1.bias", { 2048 } },
        { "byt5_in.fc2.weight", { 2048, 2048 } }, { "byt5_in.fc2.bias", { 2048 } },
        { "byt5_in.fc3.weight", { 2048, 3072 } }, { "byt5_in.fc3.bias", { 3072 } },
    };
    EXPECT_EQ(got, want);
}

// -- the miniatures --

// "vision": vision tokens, a condition-type table (ByT5 before the text),
// guidance; otherwise no vision and no table (ByT5 after the text, the
// time embedding halved).
HunyuanVideoConfig mini_config(bool vision) {
    HunyuanVideoConfig c;
    c.in_channels         = 8;
    c.out_channels        = 4;
    c.hidden_size         = 256;
    c.num_heads           = 2;
    c.context_in_dim      = 32;
    c.vision_in_dim       = vision ? 16 : 0;
    c.mlp_ratio           = 2.0f;
    c.depth               = 1;
    c.depth_single        = 1;
    c.guidance_embed      = vision;
    c.byt5_embed          = true;
    c.cond_type_embedding = vision;
    c.time_r_embed        = true;
    c.image_conditioned   = vision;
    return c;
}

std::string config_json(const HunyuanVideoConfig & c) {
    std::ostringstream o;
    o << "{\"patch\": [1, 2, 2], \"in\": " << c.in_channels << ", \"hidden\": " << c.hidden_size
      << ", \"heads\": " << c.num_heads << ", \"ratio\": " << c.mlp_ratio << ", \"depth\": " << c.depth
      << ", \"single\": " << c.depth_single << ", \"vision\": " << (c.vision_in_dim > 0 ? "true" : "false")
      << ", \"cond_type\": " << (c.cond_type_embedding ? "true" : "false")
      << ", \"byt5\": " << (c.byt5_embed ? "true" : "false") << ", \"time_r\": " << (c.time_r_embed ? "true" : "false")
      << ", \"guidance\": " << (c.guidance_embed ? "true" : "false") << "}";
    return o.str();
}

std::vector<dv_fixture::FixtureTensor> mini_tensors(const HunyuanVideoConfig & c) {
    Hunyuan::HunyuanVideoModel             model(c);
    std::vector<dv_fixture::FixtureTensor> out;
    for (const auto & [name, ne] : flux_test::declared_shapes(model)) {
        dv_fixture::FixtureTensor t{ name, ne };
        const std::string         n    = name;
        auto                      ends = [&n](const char * s) { return flux_test::name_ends(n, s); };
        if (ends(".scale") || ends("norm1.weight") || ends("norm2.weight") || ends("layernorm.weight") ||
            ends("proj.0.weight") || ends("proj.4.weight")) {
            t.fill = dv_fixture::Fill::NormOne;
        } else if (ends(".bias")) {
            t.fill = dv_fixture::Fill::Bias;
        } else if (ends("img_in.proj.weight")) {
            t.fill   = dv_fixture::Fill::Fan;
            t.fan_in = ne[0] * ne[1] * ne[2] * c.in_channels;
        } else if (ends("cond_type_embedding.weight")) {
            t.fill = dv_fixture::Fill::Embedding;
        }
        out.push_back(t);
    }
    return out;
}

struct Mini : video_pass::Miniature<HunyuanVideoRunner> {
    HunyuanVideoConfig config;

    explicit Mini(bool vision) : config(mini_config(vision)) {
        load("hunyuan-mini", mini_tensors(config), config_json(config), [&](const TensorStorageMap & stored) {
            return std::make_unique<HunyuanVideoRunner>(cpu, stored, kPrefix, config, manager);
        });
    }
};

TEST(HunyuanVideoModel, MiniaturesThroughTheSeamEqualNumpy) {
    struct Case {
        const char *         name;
        bool                 vision;
        std::vector<int64_t> shape;
        bool                 concat, byt5, time_r;
        int64_t              text_tokens = 5;
    };
    const std::vector<Case> cases = {
        { "vision, table: ByT5 before the text", true, { 4, 4, 2, 4 }, true, true, true },
        { "odd sides, no concat (zero channels), 5-D", true, { 5, 3, 2, 4, 1 }, false, true, false },
        { "no vision: ByT5 after the text, time embedding halved", false, { 4, 2, 2, 4 }, true, true, true },
        { "no vision, no second timestep, no ByT5", false, { 4, 2, 1, 4 }, true, false, false },
        { "one text token: the pooled vector is that token", false, { 2, 2, 1, 4 }, true, true, true, 1 },
    };
    std::unique_ptr<Mini> minis[2];
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        auto & m = minis[k.vision ? 1 : 0];
        if (!m) {
            m = std::make_unique<Mini>(k.vision);
        }
        ASSERT_TRUE(m->runner);
        const int64_t           W = k.shape[0], H = k.shape[1], T = k.shape[2];
        const dv::Tensor<float> x       = flux_test::seeded(k.shape, 11);
        const dv::Tensor<float> context = flux_test::seeded({ 32, k.text_tokens, 1 }, 12);
        const dv::Tensor<float> t       = dv::Tensor<float>::from_vector({ 613.0f });
        const dv::Tensor<float> none;
        const dv::Tensor<float> concat   = k.concat ? flux_test::seeded({ W, H, T, 4 }, 13) : none;
        const dv::Tensor<float> byt5     = k.byt5 ? flux_test::seeded({ 1472, 3, 1 }, 14) : none;
        const dv::Tensor<float> vision   = k.vision ? flux_test::seeded({ 16, 2, 1 }, 15) : none;
        const dv::Tensor<float> guidance = dv::Tensor<float>::from_vector({ 3.5f });
        const dv::Tensor<float> tr       = k.time_r ? dv::Tensor<float>::from_vector({ 0.25f }) : none;
        const dv::Tensor<float> got =
            m->runner->compute(2, x, t, context, concat, none, guidance, byt5, vision, tr);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.shape(), k.shape);
        std::vector<block_test::FileWeight> extra = { { "concat", DADE_TYPE_F32, concat },
                                                      { "guidance", DADE_TYPE_F32, guidance },
                                                      { "byt5", DADE_TYPE_F32, byt5 },
                                                      { "vision", DADE_TYPE_F32, vision },
                                                      { "timestep_r", DADE_TYPE_F32, tr } };
        const std::string ipath = flux_test::write_model_inputs(m->dir.path, x, context, t, {}, extra);
        const dv::Tensor<float> want = flux_test::reference_out("hunyuan_video_reference.py",
                                                                "model " + m->path + " " + ipath + " " + m->config_path);
        ASSERT_EQ(got.numel(), want.numel());
        EXPECT_TRUE(close_to(dv::Tensor<float>(want.shape(), got.values()), want, 1e-4));
    }
}

TEST(HunyuanVideoRunner, RefusesInputsItCannotTake) {
    Mini m(true);
    ASSERT_TRUE(m.runner);
    const dv::Tensor<float> none;
    const dv::Tensor<float> x       = flux_test::seeded({ 4, 4, 2, 4 }, 1);
    const dv::Tensor<float> context = flux_test::seeded({ 32, 3, 1 }, 2);
    const dv::Tensor<float> t       = dv::Tensor<float>::from_vector({ 500.0f });
    struct Case {
        const char *      name;
        dv::Tensor<float> x, context, concat, vision;
        std::string       message;
    };
    const std::vector<Case> cases = {
        { "channels", flux_test::seeded({ 4, 4, 2, 8 }, 3), context, none, none,
          "hunyuan_video: x [4, 4, 2, 8]: x->ne[3] == config.out_channels failed (4)" },
        { "concat too wide", x, context, flux_test::seeded({ 4, 4, 2, 5 }, 4), none,
          "hunyuan_video: x [4, 4, 2, 4] with the concat latent [4, 4, 2, 5]: x->ne[3] <= config.in_channels failed (8)" },
        { "no context", x, none, none, none, "hunyuan_video: context [] is not the text tokens [32, L, 1]" },
        { "vision width", x, context, none, flux_test::seeded({ 12, 2, 1 }, 5),
          "hunyuan_video: the vision tokens [12, 2, 1] are not [16, L, 1]" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture log;
        EXPECT_TRUE(m.runner->compute(1, k.x, t, k.context, k.concat, none, none, none, k.vision, none).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, k.message), 1u) << (log.lines.empty() ? "" : log.lines.back().text);
    }
}

TEST(HunyuanVideoRunner, TokensOfAnEmbedderTheModelLacksTakeNoPosition) {
    // vision tokens handed to a model without "vision_in" join no sequence,
    // so they must not shift the image tokens' rotary rows either
    Mini m(false);
    ASSERT_TRUE(m.runner);
    const dv::Tensor<float> none;
    const dv::Tensor<float> x       = flux_test::seeded({ 4, 2, 2, 4 }, 1);
    const dv::Tensor<float> context = flux_test::seeded({ 32, 3, 1 }, 2);
    const dv::Tensor<float> t       = dv::Tensor<float>::from_vector({ 400.0f });
    const dv::Tensor<float> byt5    = flux_test::seeded({ 1472, 2, 1 }, 3);
    const dv::Tensor<float> without = m.runner->compute(1, x, t, context, none, none, none, byt5, none, none);
    const dv::Tensor<float> with =
        m.runner->compute(1, x, t, context, none, none, none, byt5, flux_test::seeded({ 16, 4, 1 }, 4), none);
    ASSERT_FALSE(without.empty());
    EXPECT_EQ(with.values(), without.values());
    EXPECT_EQ(m.runner->pe_vec.size(), size_t((3 + 2 + 4) * 64 * 4));  // text, ByT5, image rows
}

// -- inside the engine's sampling pass --

TEST(HunyuanVideoEngine, FourStepGuidedPassEqualsTheNumpyLoop) {
    const int64_t W = 4, H = 4, T = 2;
    Mini          m(true);
    ASSERT_TRUE(m.runner);
    video_pass::Engine e;
    ASSERT_TRUE(e.init(VERSION_HUNYUAN_VIDEO, m.runner.get(), 4));

    DiffusionCondition cond, uncond, img_cond;
    cond.c_crossattn   = flux_test::seeded({ 32, 6, 1 }, 61);
    uncond.c_crossattn = flux_test::seeded({ 32, 2, 1 }, 62);
    cond.c_contexts    = { flux_test::seeded({ 1472, 3, 1 }, 63) };
    uncond.c_contexts  = { flux_test::seeded({ 1472, 1, 1 }, 64) };
    cond.c_vector      = flux_test::seeded({ 16, 2, 1 }, 65);
    uncond.c_vector    = flux_test::seeded({ 16, 2, 1 }, 66);
    cond.c_concat      = flux_test::seeded({ W, H, T, 4 }, 67);
    uncond.c_concat    = cond.c_concat;
    dv_guidance_params_t guidance{};
    guidance.txt_cfg            = 4.0f;
    guidance.img_cfg            = 4.0f;
    guidance.distilled_guidance = 3.5f;
    dv::Tensor<float>       init({ W, H, T, 4 });
    dv::Tensor<float>       noise  = flux_test::seeded({ W, H, T, 4 }, 68);
    const dv::Tensor<float> latent = e.engine->sample(
        e.model, false, init, noise, cond, uncond, img_cond, dv::Tensor<float>(), 1.0f, guidance, 1.0f, 0,
        SAMPLE_METHOD_EULER, true, nullptr, e.sigmas, {}, RefImageParams(), dv::Tensor<float>(), dv::Tensor<float>(),
        1.0f, 0, 0.0f, nullptr, false, dv::Tensor<float>());
    ASSERT_EQ(latent.numel(), W * H * T * 4);

    std::vector<block_test::FileWeight> w = {
        { "noise", DADE_TYPE_F32, noise },
        { "concat", DADE_TYPE_F32, cond.c_concat },
        { "guidance", DADE_TYPE_F32, dv::Tensor<float>::from_vector({ 3.5f }) },
    };
    for (const auto & [name, c] : { std::pair<std::string, const DiffusionCondition *>{ "cond_", &cond },
                                    std::pair<std::string, const DiffusionCondition *>{ "uncond_", &uncond } }) {
        w.push_back({ name + "context", DADE_TYPE_F32, c->c_crossattn });
        w.push_back({ name + "byt5", DADE_TYPE_F32, c->c_contexts[0] });
        w.push_back({ name + "vision", DADE_TYPE_F32, c->c_vector });
    }
    const dv::Tensor<float> want = video_pass::reference_latent("hunyuan_video_reference.py", m.dir.path, m.path,
                                                                m.config_path, w, 4.0f, e.sigmas, { W, H, T, 4 });
    ASSERT_EQ(want.numel(), latent.numel());
    EXPECT_TRUE(close_to(dv::Tensor<float>({ W, H, T, 4 }, latent.values()), want, 1e-4));
}

} // namespace test_hunyuan_video
