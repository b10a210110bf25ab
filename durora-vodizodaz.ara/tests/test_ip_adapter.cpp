// The image-prompt adapter's projection runner: its form and sizes read
// from catalogues without data (the plus adapter's resampler from its
// stored latents and the unbroken run of layers, the plain adapter's token
// count from its projection and norm widths), the refusal of a projection
// that is no whole number of tokens, and both forms end to end on the
// fixture writer's reduced adapters against tests/reference/ip_adapter_ref.py
// (numpy, reading the same file by its own transcription of the names),
// for a batch of two embeddings that share the learned latents. Then the
// engine's image-prompt tokens over the reduced CLIP-H tower: the plain
// adapter reads the pooled embedding, the resampler the hidden states
// before the last layer, the unconditional tokens come from zeros, and a
// request without an image leaves no tokens.
#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "recording_residency.h"
#include "support/tensor_catalogue.h"

#include "core/image_convert.h"
#include "core/shape_ops.h"
#include "model/diffusion/ip_adapter.h"
#include "model/te/clip_vision.h"
#include "model_loader.h"
#include "pipeline/diffusion_engine.h"

#include <memory>
#include <string>
#include <vector>

namespace test_ip_adapter {

using block_test::close_to_scale;
using dv_test::CatalogueEntry;

const std::string P = "ip_adapter.image_proj.";

std::vector<CatalogueEntry> plus_layers(std::initializer_list<int> layers) {
    std::vector<CatalogueEntry> out = { { P + "latents", { 1280, 16, 1 } },
                                        { P + "proj_in.weight", { 1280, 1280 } },
                                        { P + "proj_out.weight", { 1280, 2048 } },
                                        { P + "layers.0.1.1.weight", { 1280, 5120 } } };
    for (int i : layers) {
        out.push_back({ P + "layers." + std::to_string(i) + ".0.to_q.weight", { 1280, 1280 } });
    }
    return out;
}

TEST(IPAdapterDetection, FormAndSizesFromTheFile) {
    struct Case {
        const char *                name;
        std::vector<CatalogueEntry> tensors;
        bool                        plus;
        int64_t                     tokens, token_width, embed_width, depth, heads;
    };
    const std::vector<Case> cases = {
        { "plus, layers 0 to 3", plus_layers({ 0, 1, 2, 3 }), true, 16, 2048, 1280, 4, 20 },
        { "plus, layer 2 missing", plus_layers({ 0, 1, 3 }), true, 16, 2048, 1280, 2, 20 },
        { "plus, eight layers", plus_layers({ 0, 1, 2, 3, 4, 5, 6, 7 }), true, 16, 2048, 1280, 8, 20 },
        { "plain, 4 tokens of 768",
          { { P + "proj.weight", { 1024, 3072 } }, { P + "norm.weight", { 768 } } }, false, 4, 768, 1024, 0, 0 },
        { "plain, 16 tokens of 768",
          { { P + "proj.weight", { 1024, 12288 } }, { P + "norm.weight", { 768 } } }, false, 16, 768, 1024, 0, 0 },
        { "plain, 4 tokens of 2048 from 1280",
          { { P + "proj.weight", { 1280, 4 * 2048 } }, { P + "norm.weight", { 2048 } } }, false, 4, 2048, 1280, 0, 0 },
        { "plain, every size by default", {}, false, 4, 768, 1024, 0, 0 },
    };
    dade_backend_t cpu = dv_backend_cpu_init();
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        IPAdapter::IPAdapterRunner r(cpu, dv_test::catalogue(c.tensors), "ip_adapter", nullptr);
        EXPECT_EQ(r.get_desc(), "ip_adapter");
        EXPECT_EQ(r.is_plus, c.plus);
        EXPECT_EQ(r.num_tokens(), c.tokens);
        if (c.plus) {
            ASSERT_NE(r.resampler, nullptr);
            EXPECT_EQ(r.image_proj, nullptr);
            EXPECT_EQ(r.resampler->output_dim, c.token_width);
            EXPECT_EQ(r.resampler->embedding_dim, c.embed_width);
            EXPECT_EQ(r.resampler->depth, c.depth);
            EXPECT_EQ(r.resampler->heads, c.heads);
        } else {
            ASSERT_NE(r.image_proj, nullptr);
            EXPECT_EQ(r.resampler, nullptr);
            EXPECT_EQ(r.image_proj->cross_attention_dim, c.token_width);
            EXPECT_EQ(r.image_proj->clip_embeddings_dim, c.embed_width);
        }
        std::map<std::string, dade_tensor *> params;
        r.get_param_tensors(params);
        EXPECT_EQ(params.count(c.plus ? P + "latents" : P + "proj.weight"), 1u);
        EXPECT_EQ(params.count(c.plus ? P + "proj.weight" : P + "latents"), 0u);
    }
    dade_backend_free(cpu);
}

// A projection width that is no whole number of tokens would build a
// "proj" narrower than the stored weight: refused at load instead.
TEST(IPAdapterDetection, ProjectionOfNoWholeTokenCountIsRefused) {
    const TensorStorageMap m =
        dv_test::catalogue({ { P + "proj.weight", { 1024, 3000 } }, { P + "norm.weight", { 768 } } });
    dade_backend_t cpu = dv_backend_cpu_init();
    try {
        IPAdapter::IPAdapterRunner r(cpu, m, "ip_adapter", nullptr);
        ADD_FAILURE() << "built " << r.num_tokens() << " tokens";
    } catch (const BlockLoadError & e) {
        EXPECT_STREQ(e.what(), "ip_adapter.image_proj.proj.weight: width 3000 is not a whole number of tokens of the "
                               "norm's width 768");
    }
    dade_backend_free(cpu);
}

struct Fixture : block_test::RunnerFixture<IPAdapter::IPAdapterRunner> {
    explicit Fixture(const std::string & set) :
        RunnerFixture(
            set, "ip_adapter_ref.py", "", "11",
            [](dade_backend_t cpu, const TensorStorageMap & map, std::shared_ptr<dv_test::RecordingResidencyManager> m) {
                return std::make_unique<IPAdapter::IPAdapterRunner>(cpu, map, "ip_adapter", std::move(m));
            },
            [](IPAdapter::IPAdapterRunner & r, std::map<std::string, dade_tensor *> & t) { r.get_param_tensors(t); }) {}
};

// Single-precision products against numpy's doubles: measured below 1e-6 of
// the largest token value.
constexpr double kTol = 1e-5;

TEST(IPAdapterRun, ProjectionsEqualNumpy) {
    struct Case {
        const char *         set;
        bool                 plus;
        std::vector<int64_t> shape;
    };
    for (const Case & c : { Case{ "ip-adapter", false, { 16, 4, 2 } }, Case{ "ip-adapter-plus", true, { 16, 4, 2 } } }) {
        SCOPED_TRACE(c.set);
        Fixture f(c.set);
        ASSERT_NE(f.runner, nullptr);
        EXPECT_EQ(f.runner->is_plus, c.plus);
        const dv::Tensor<float> tokens = f.runner->compute(2, f.t("embeds"));
        ASSERT_EQ(tokens.shape(), c.shape);
        EXPECT_TRUE(close_to_scale(tokens, f.t("tokens"), kTol));

        // each image of the batch alone gives its half: the batch shares the
        // stored latents, nothing passes between the images
        const size_t      last = size_t(f.t("embeds").dim() - 1);
        dv::Tensor<float> one  = dv::ops::slice(f.t("embeds"), last, 1, 2);
        const dv::Tensor<float> alone = f.runner->compute(2, one);
        EXPECT_TRUE(close_to_scale(alone, dv::ops::slice(f.t("tokens"), 2, 1, 2), kTol));
    }
}

TEST(IPAdapterRun, RefusesEmbeddingsOfAnotherWidth) {
    Fixture f("ip-adapter-plus");
    ASSERT_NE(f.runner, nullptr);
    dv_test::LogCapture log;
    EXPECT_TRUE(f.runner->compute(2, dv::Tensor<float>({ 20, 5, 1 })).empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR,
                        "ip_adapter: image embeddings [20, 5, 1] are not [32, T, N] for the resampler"),
              1u);
}

struct Tower : block_test::RunnerFixture<FrozenCLIPVisionEmbedder> {
    Tower() :
        RunnerFixture(
            "clip-vision-h", "", "", "",
            [](dade_backend_t cpu, const TensorStorageMap & map, std::shared_ptr<dv_test::RecordingResidencyManager> m) {
                CLIPVisionConfig c  = CLIPVisionConfig::of(CLIP_H);
                c.hidden_size       = 32;
                c.intermediate_size = 48;
                c.n_head            = 2;
                c.num_hidden_layers = 3;
                c.projection_dim    = 24;
                c.use_gelu          = 1;
                return std::make_unique<FrozenCLIPVisionEmbedder>(cpu, map, c, std::move(m));
            },
            [](FrozenCLIPVisionEmbedder & r, std::map<std::string, dade_tensor *> & t) { r.get_param_tensors(t); }) {}
};

// Non-owning handles on a fixture's runner for the engine's members.
template <typename T> std::shared_ptr<T> borrowed(const std::unique_ptr<T> & p) {
    return std::shared_ptr<T>(p.get(), [](T *) {});
}

TEST(IPAdapterEngine, TokensFromTheReferenceImage) {
    Tower tower;
    ASSERT_NE(tower.runner, nullptr);
    std::vector<uint8_t> bytes(40 * 30 * 3);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = uint8_t((i * 37 + 11) % 251);
    }
    const dv_image_t        image  = { 40, 30, 3, bytes.data() };
    const dv::Tensor<float> pixels = clip_preprocess(dv_image_to_tensor(image, -1, -1, true), 224, 224);
    for (const char * set : { "ip-adapter", "ip-adapter-plus" }) {
        SCOPED_TRACE(set);
        Fixture adapter(set);
        ASSERT_NE(adapter.runner, nullptr);
        const bool          plus = adapter.runner->is_plus;
        ZeziriZereduvivDADE engine;
        engine.n_threads   = 2;
        engine.clip_vision = borrowed(tower.runner);
        engine.ip_adapter  = borrowed(adapter.runner);
        {
            dv_test::LogCapture log;
            engine.compute_ip_adapter_tokens(image, 0.6f);
            EXPECT_EQ(log.count(DV_LOG_INFO, "IP-Adapter: 4 image tokens, strength 0.60"), 1u);
        }
        EXPECT_EQ(engine.ip_adapter_scale, 0.6f);
        const dv::Tensor<float> embeds = tower.runner->compute(2, pixels, !plus, plus ? 2 : -1);
        const dv::Tensor<float> other  = tower.runner->compute(2, pixels, plus, plus ? -1 : 2);
        ASSERT_EQ(engine.ip_adapter_cond_tokens.shape(), (std::vector<int64_t>{ 16, 4, 1 }));
        EXPECT_TRUE(close_to_scale(engine.ip_adapter_cond_tokens, adapter.runner->compute(2, embeds), 1e-6));
        if (plus) {  // the full tower's hidden states give other tokens
            EXPECT_FALSE(close_to_scale(engine.ip_adapter_cond_tokens, adapter.runner->compute(2, other), 1e-3));
        }
        EXPECT_TRUE(close_to_scale(engine.ip_adapter_uncond_tokens,
                                   adapter.runner->compute(2, dv::Tensor<float>(embeds.shape())), 1e-6));

        // a request without an image: no tokens of the last one, nothing logged
        dv_test::LogCapture log;
        engine.compute_ip_adapter_tokens(dv_image_t{ 0, 0, 3, nullptr }, 1.0f);
        EXPECT_TRUE(engine.ip_adapter_cond_tokens.empty());
        EXPECT_TRUE(engine.ip_adapter_uncond_tokens.empty());
        EXPECT_EQ(engine.ip_adapter_scale, 1.0f);
        EXPECT_TRUE(log.lines.empty());
    }
}

// Zeros of the output's shape without running the tower (no pixels given).
TEST(IPAdapterEngine, ZeroImageEmbeddingSkipsTheTower) {
    Tower tower;
    ASSERT_NE(tower.runner, nullptr);
    ZeziriZereduvivDADE engine;
    engine.clip_vision = borrowed(tower.runner);
    const dv::Tensor<float> pooled = engine.get_clip_vision_output(dv::Tensor<float>(), true, -1, true);
    const dv::Tensor<float> hidden = engine.get_clip_vision_output(dv::Tensor<float>(), false, 2, true);
    EXPECT_EQ(pooled.shape(), (std::vector<int64_t>{ 24 }));
    EXPECT_EQ(hidden.shape(), (std::vector<int64_t>{ 32, 257 }));
    for (const dv::Tensor<float> * t : { &pooled, &hidden }) {
        for (int64_t i = 0; i < t->numel(); ++i) {
            ASSERT_EQ((*t)[i], 0.0f);
        }
    }
}

}  // namespace test_ip_adapter
