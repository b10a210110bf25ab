// The image-prompt adapter's projection runner: its form and sizes read
// from catalogues without data (the plus adapter's resampler from its
// stored latents and the unbroken run of layers, the plain adapter's token
// count from its projection and norm widths), the refusal of a projection
// that is no whole number of tokens, and both forms end to end on the
// fixture writer's reduced adapters against tests/reference/ip_adapter_ref.py
// (numpy, reading the same file by its own transcription of the names),
// for a batch of two embeddings that share the learned latents.
#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "recording_residency.h"
#include "support/tensor_catalogue.h"

#include "core/shape_ops.h"
#include "model/diffusion/ip_adapter.h"
#include "model_loader.h"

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
                        "ip_adapter: image embeddings [20, 5, 1] are not [24, T, N] for the resampler"),
              1u);
}

}  // namespace test_ip_adapter
