// The CLIP vision tower on the CPU against tests/reference/clip_vision_ref.py,
// a numpy tower written from the model description (its weight names
// transcribed from it, the text reference's layer without a mask), both
// reading the fixture writer's CLIP-H tower at width 32: hidden states and
// pooled embeddings of a batch of two images, with clip skip 2 and without,
// separate and fused q, k, v. Then the full CLIP-H sizes on a map without
// data, the layer a clip skip stops at, and the refusal of pixels of
// another size.
#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "recording_residency.h"

#include "core/graph_cut.h"
#include "model/te/clip_vision.h"
#include "model_loader.h"

#include <memory>
#include <string>
#include <vector>

namespace test_clip_vision {

using block_test::close_to_scale;

CLIPVisionConfig reduced() {
    CLIPVisionConfig c  = CLIPVisionConfig::of(CLIP_H);
    c.hidden_size       = 32;
    c.intermediate_size = 48;
    c.n_head            = 2;
    c.num_hidden_layers = 3;
    c.projection_dim    = 24;
    c.use_gelu          = 1;  // CLIP-H's activation at the reduced width
    return c;
}

struct Fixture : block_test::RunnerFixture<FrozenCLIPVisionEmbedder> {
    // reference: run numpy for the set's case.
    explicit Fixture(const std::string & set, bool reference = true) :
        RunnerFixture(
            set, reference ? "clip_vision_ref.py" : "", "",
            std::string("32 2 3 ") + (set.find("fused") != std::string::npos ? "1" : "0") + " 7",
            [](dade_backend_t cpu, const TensorStorageMap & map, std::shared_ptr<dv_test::RecordingResidencyManager> m) {
                return std::make_unique<FrozenCLIPVisionEmbedder>(cpu, map, reduced(), std::move(m));
            },
            [](FrozenCLIPVisionEmbedder & r, std::map<std::string, dade_tensor *> & t) { r.get_param_tensors(t); }) {}
};

// Single-precision sums in another order than numpy's doubles, with the
// GELU's half-precision roundings now and then landing on the neighbouring
// value: measured up to 7e-5 of the largest hidden value and 3e-7 of the
// largest pooled one; a layer fewer moves the result by far more.
constexpr double kTol = 2e-4;

TEST(ClipVision, EqualsNumpy) {
    for (const char * set : { "clip-vision-h", "clip-vision-h-fused" }) {
        SCOPED_TRACE(set);
        Fixture f(set);
        ASSERT_NE(f.runner, nullptr);
        struct Run {
            const char * label;
            bool         pooled;
            int          clip_skip;
            std::vector<int64_t> shape;
        };
        for (const Run & r : { Run{ "hidden", false, -1, { 32, 257, 2 } }, Run{ "hidden_skip2", false, 2, { 32, 257, 2 } },
                               Run{ "pooled", true, -1, { 24, 2 } }, Run{ "pooled_skip2", true, 2, { 24, 2 } } }) {
            SCOPED_TRACE(r.label);
            const dv::Tensor<float> out = f.runner->compute(2, f.t("pixels"), r.pooled, r.clip_skip);
            ASSERT_EQ(out.shape(), r.shape);
            EXPECT_TRUE(close_to_scale(out, f.t(r.label), kTol));
        }
        // a skip of 2 is not the full tower
        EXPECT_FALSE(close_to_scale(f.runner->compute(2, f.t("pixels"), true, 2), f.t("pooled"), kTol));
    }
}

TEST(ClipVision, RefusesPixelsOfAnotherSize) {
    Fixture f("clip-vision-h", false);
    ASSERT_NE(f.runner, nullptr);
    for (const std::vector<int64_t> & shape : { std::vector<int64_t>{ 224, 200, 3, 1 },
                                                std::vector<int64_t>{ 224, 224, 4, 1 }, std::vector<int64_t>{} }) {
        dv_test::LogCapture log;
        const dv::Tensor<float> pixels(shape);
        EXPECT_TRUE(f.runner->compute(2, pixels, true, -1).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, "clip_vision: pixel values " + dv::tensor_shape_to_string(shape) +
                                              " are not [224, 224, 3, N]"),
                  1u);
    }
}

// The full CLIP-H tower on a map without data: the pooled embedding is
// 1024 wide, the hidden states 1280 x 257 x N, a clip skip of 2 without
// pooling stops after layer 31 of 32 (its last cut is layers.30), and a
// checkpoint with "self_attn.in_proj" switches every layer to the fused
// projection.
TEST(ClipVision, FullSizesOnDatalessMaps) {
    dade_backend_t cpu = dv_backend_cpu_init();
    {
        FrozenCLIPVisionEmbedder tower(cpu, TensorStorageMap(), nullptr);
        EXPECT_EQ(tower.get_desc(), "clip_vision");
        EXPECT_EQ(tower.hidden_size(), 1280);
        EXPECT_EQ(tower.projection_dim(), 1024);
        EXPECT_EQ(tower.image_size(), 224);
        std::map<std::string, dade_tensor *> tensors;
        tower.get_param_tensors(tensors);
        EXPECT_EQ(tensors.count("cond_stage_model.transformer.vision_model.encoder.layers.31.self_attn.out_proj.bias"),
                  1u);
        EXPECT_EQ(tensors.count("cond_stage_model.transformer.vision_model.encoder.layers.32.self_attn.out_proj.bias"),
                  0u);
        EXPECT_EQ(tensors.at("cond_stage_model.transformer.visual_projection.weight")->ne[1], 1024);
        const dv::Tensor<float> pixels({ 224, 224, 3, 2 });
        struct Case {
            bool                 pooled;
            int                  clip_skip;
            std::vector<int64_t> ne;
            const char *         last_cut;
            const char *         absent_cut;
        };
        for (const Case & c : { Case{ true, -1, { 1024, 2, 1, 1 }, "clip_vision.layers.31", "" },
                                Case{ false, -1, { 1280, 257, 2, 1 }, "clip_vision.layers.31", "" },
                                Case{ false, 2, { 1280, 257, 2, 1 }, "clip_vision.layers.30", "clip_vision.layers.31" },
                                Case{ true, 2, { 1024, 2, 1, 1 }, "clip_vision.layers.30", "clip_vision.layers.31" } }) {
            ASSERT_TRUE(tower.reset_compute_ctx());
            dade_cgraph * gf = tower.build_graph(pixels, c.pooled, c.clip_skip);
            ASSERT_NE(gf, nullptr);
            const dade_tensor * out = dade_graph_node(gf, -1);
            EXPECT_EQ(std::vector<int64_t>(out->ne, out->ne + 4), c.ne);
            const std::set<std::string> groups = block_test::cut_groups(gf);
            EXPECT_EQ(groups.count("clip_vision.prelude"), 1u);
            EXPECT_EQ(groups.count(c.last_cut), 1u);
            if (c.absent_cut[0] != '\0') {
                EXPECT_EQ(groups.count(c.absent_cut), 0u);
            }
            tower.free_compute_ctx();
        }
    }
    {
        TensorStorageMap fused;
        fused["cond_stage_model.transformer.vision_model.encoder.layers.0.self_attn.in_proj.weight"] = TensorStorage();
        FrozenCLIPVisionEmbedder             tower(cpu, fused, nullptr);
        std::map<std::string, dade_tensor *> tensors;
        tower.get_param_tensors(tensors);
        EXPECT_EQ(tensors.count("cond_stage_model.transformer.vision_model.encoder.layers.20.self_attn.in_proj.weight"),
                  1u);
        EXPECT_EQ(tensors.count("cond_stage_model.transformer.vision_model.encoder.layers.20.self_attn.q_proj.weight"),
                  0u);
    }
    dade_backend_free(cpu);
}

}  // namespace test_clip_vision
