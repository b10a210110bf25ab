// Ming-Image: split or fused projections chosen from the file (and the
// key/value heads of a split file from its key projection), the declared
// tensors of both fixture forms; the unpadded position rows (text ids 1 ..
// L, the image at index P + 1); both forms against
// tests/reference/ming_image_reference.py (numpy) on an odd latent; the
// refusals (reference images, a missing or empty condition), each an error
// line and an empty result. Through the library: a whole reduced checkpoint
// refused by new_dv_ctx for the text encoder's fixed sizes, and a picture
// through the engine with the text encoder at the set's sizes.

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"
#include "support/recording_residency.h"
#include "support/tensor_catalogue.h"

#include "model/diffusion/ming_image/ming_image.h"
#include "image_te_test_util.h"
#include "model_loader.h"
#include "support/whole_checkpoint.h"

#include "conditioning/conditioner_ming_image.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_ming_image {

using block_test::close_to;
using dv_test::catalogue;
using dv_test::LogCapture;
using MingImage::MingImageConfig;

const std::string kPrefix = "model.diffusion_model";

std::vector<dv_test::CatalogueEntry> entries_of(bool split) {
    std::vector<dv_test::CatalogueEntry> entries;
    for (const dv_fixture::FixtureTensor & t : dv_fixture::ming_image_tensors(dv_fixture::ZImageFixture{}, kPrefix,
                                                                              split)) {
        entries.push_back({ t.name, t.ne });
    }
    return entries;
}

TEST(MingImageConfig, SplitOrFusedFromTheFile) {
    for (bool split : { true, false }) {
        SCOPED_TRACE(split ? "split" : "fused");
        const auto             entries = entries_of(split);
        const TensorStorageMap map     = catalogue(entries);
        const MingImageConfig  c       = MingImageConfig::detect_from_weights(map, kPrefix);
        EXPECT_EQ(c.split_projections, split);
        EXPECT_EQ(c.num_heads, 2);
        EXPECT_EQ(c.num_kv_heads, 1);
        dade_backend_t cpu = dv_backend_cpu_init();
        {
            MingImage::MingImageRunner           r(cpu, map, kPrefix, nullptr);
            std::map<std::string, dade_tensor *> params;
            r.get_param_tensors(params, kPrefix);
            EXPECT_EQ(params.size(), entries.size());
            for (const auto & e : entries) {
                auto it = params.find(e.name);
                if (it == params.end()) {
                    ADD_FAILURE() << "missing " << e.name;
                    continue;
                }
                EXPECT_EQ(flux_test::trimmed(flux_test::extents(it->second)), flux_test::trimmed(e.ne)) << e.name;
            }
            EXPECT_EQ(params.count(kPrefix + ".layers.0.attention.to_q.weight"), split ? 1u : 0u);
            EXPECT_EQ(params.count(kPrefix + ".layers.0.attention.qkv.weight"), split ? 0u : 1u);
        }
        dade_backend_free(cpu);
    }
    // a key projection that is not whole heads
    auto bad = entries_of(true);
    for (auto & e : bad) {
        if (e.name == kPrefix + ".layers.0.attention.to_k.weight") {
            e.ne = { 256, 200 };
        }
    }
    dade_backend_t cpu = dv_backend_cpu_init();
    try {
        MingImage::MingImageRunner r(cpu, catalogue(bad), kPrefix, nullptr);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()),
                  "ming_image: layers.0.attention.to_k.weight has 200 rows, not a whole number of heads of 128");
    }
    dade_backend_free(cpu);
}

TEST(MingImagePositions, TextRowsThenImageRowsOfThePaddedLayout) {
    // L = 40 + 10 = 50, P = 64; a 128 x 128 latent in 2 x 2 patches
    const Rope::Embedding e = Rope::gen_z_image_pe(128, 128, 2, 1, 50, 32, {}, Rope::RefIndexMode::FIXED, 256,
                                                   { 32, 48, 48 });
    EXPECT_EQ(e.ids[0], (std::vector<float>{ 1, 0, 0 }));
    EXPECT_EQ(e.ids[49], (std::vector<float>{ 50, 0, 0 }));
    EXPECT_EQ(e.ids[64], (std::vector<float>{ 65, 0, 0 }));
    EXPECT_EQ(e.ids[64 + 4095], (std::vector<float>{ 65, 63, 63 }));
    const std::vector<float> rows = MingImage::MingImageRunner::unpadded_rows(e.values, 50, 4096, 128);
    ASSERT_EQ(rows.size(), size_t(4146) * 256);
    EXPECT_TRUE(std::equal(rows.begin(), rows.begin() + 50 * 256, e.values.begin()));
    EXPECT_TRUE(std::equal(rows.begin() + 50 * 256, rows.end(), e.values.begin() + 64 * 256));
}

struct Loaded : flux_test::LoadedRunner<MingImage::MingImageRunner> {
    block_test::TempDir dir;
    std::string         path;

    explicit Loaded(bool split) {
        path = dir.path + "/w.safetensors";
        std::string error;
        if (!dv_fixture::write_fixture_file(path, dv_fixture::ming_image_tensors(dv_fixture::ZImageFixture{}, kPrefix,
                                                                                 split),
                                            73, &error)) {
            ADD_FAILURE() << error;
            return;
        }
        weights = flux_test::load_runner(path, kPrefix, cpu, *manager, true, runner,
                                         [&](const TensorStorageMap & stored) {
                                             return std::make_unique<MingImage::MingImageRunner>(cpu, stored, kPrefix,
                                                                                                 manager);
                                         });
    }
    ~Loaded() {
        if (runner) {
            runner->runner_end();
        }
    }
};

TEST(MingImageModel, BothFormsEqualNumpy) {
    for (bool split : { true, false }) {
        SCOPED_TRACE(split ? "split" : "fused");
        Loaded m(split);
        ASSERT_TRUE(m.runner);
        EXPECT_EQ(m.runner->get_desc(), "ming_image");
        dv::Tensor<float> x      = flux_test::seeded({ 5, 6, 16, 1 }, 41);
        dv::Tensor<float> query  = flux_test::seeded({ 64, 7 }, 42);
        dv::Tensor<float> direct = flux_test::seeded({ 256, 3 }, 43);
        dv::Tensor<float> t      = dv::Tensor<float>::from_vector({ 640.0f });
        DiffusionParams   p;
        p.x         = &x;
        p.timesteps = &t;
        p.context   = &query;
        MingImageExtra extra;
        extra.extra_context     = &direct;
        p.extra                 = extra;
        const dv::Tensor<float> got = m.runner->compute(2, p);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.shape(), (std::vector<int64_t>{ 5, 6, 16, 1 }));
        const std::string ipath =
            flux_test::write_model_inputs(m.dir.path, x, query, t, {}, { { "direct", DADE_TYPE_F32, direct } });
        ASSERT_FALSE(ipath.empty());
        const dv::Tensor<float> want = flux_test::reference_out("ming_image_reference.py", "model " + m.path + " " + ipath);
        EXPECT_TRUE(close_to(got, want, 1e-4));
        // the padded layout the rows came from: 10 text tokens padded to 32, 3 x 3 patches at index 33
        ASSERT_GE(m.runner->last_ids.size(), 41u);
        EXPECT_EQ(m.runner->last_ids[32], (std::vector<float>{ 33, 0, 0 }));
        EXPECT_EQ(m.runner->pe_data.size(), size_t(10 + 9) * 256);
    }
}

TEST(MingImageRunner, RefusalsAreAnErrorLineAndAnEmptyResult) {
    Loaded m(true);
    ASSERT_TRUE(m.runner);
    dv::Tensor<float>              x      = flux_test::seeded({ 4, 4, 16, 1 }, 41);
    dv::Tensor<float>              query  = flux_test::seeded({ 64, 7 }, 42);
    dv::Tensor<float>              direct = flux_test::seeded({ 256, 3 }, 43);
    dv::Tensor<float>              empty;
    dv::Tensor<float>              t      = dv::Tensor<float>::from_vector({ 640.0f });
    std::vector<dv::Tensor<float>> refs   = { flux_test::seeded({ 4, 4, 16, 1 }, 44) };
    const std::string              both   = "Ming-Image requires both query and direct text conditions";
    struct Case {
        const char *                     name;
        dv::Tensor<float> *              query;
        dv::Tensor<float> *              direct;
        std::vector<dv::Tensor<float>> * refs;
        std::string                      message;
    };
    const std::vector<Case> cases = {
        { "reference_with_both_conditions", &query, &direct, &refs,
          "Ming-Image reference-image conditioning is not supported" },
        { "no_query", nullptr, &direct, nullptr, both },
        { "no_direct", &query, nullptr, nullptr, both },
        { "empty_direct", &query, &empty, nullptr, both },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture      log;
        DiffusionParams p;
        p.x           = &x;
        p.timesteps   = &t;
        p.context     = k.query;
        p.ref_latents = k.refs;
        MingImageExtra extra;
        extra.extra_context = k.direct;
        p.extra             = extra;
        EXPECT_TRUE(m.runner->compute(2, p).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, k.message), 1u);
    }
}

// -- the library road --

// A whole checkpoint of the reduced text encoder and the transformer
// through new_dv_ctx's model_path. The text encoder's widths and depths are
// the family's own, so a reduced one cannot be built: the context is
// refused with the construction's reason, and nothing stops the caller.
TEST(MingImageLibrary, ReducedTextEncoderRefusedByTheContext) {
    std::vector<dv_fixture::FixtureTensor> tensors =
        dv_fixture::ming_image_tensors(dv_fixture::ming_image_fixture(), "text_encoders.llm");
    for (dv_fixture::FixtureTensor & t : dv_fixture::ming_image_tensors(dv_fixture::ZImageFixture{}, kPrefix, true)) {
        tensors.push_back(std::move(t));
    }
    const auto log = dv_test::refused_context(tensors, 85);
    EXPECT_EQ(log->count(DV_LOG_INFO, "Version: Ming-Image "), 1u);
    EXPECT_EQ(log->count(DV_LOG_ERROR, "failed to build model runners: unsupported Ming-Image text encoder configuration"),
              1u);
}

// The reduced set generating through the engine of the library road: one
// checkpoint (the reduced text encoder, the transformer with split and then
// with fused projections, the WAN autoencoder with four picture channels)
// as model_path with this build's factories, save that the text encoder is
// built at the set's sizes (the builders' registry seam; the family's own
// sizes are fixed). A 64 x 64
// picture of four channels, 3 steps, a negative prompt at cfg 3, against
// tests/reference/ming_image_pipeline_reference.py (numpy) within 2 levels
// per sample; the prompt reaches the picture.
void picture_of(bool split) {
    block_test::TempDir            dir;
    const dv_fixture::ZImageFixture dit;
    dv_fixture::MingImageFixture   te = dv_fixture::ming_image_fixture();
    te.caption_dim                     = dit.cap_feat_dim;
    te.diffusion_dim                   = dit.hidden;
    dv_fixture::WanFixture vae         = dv_fixture::wan_fixture("default", false);
    vae.image_channels                 = 4;
    std::vector<dv_fixture::FixtureTensor> tensors = dv_fixture::ming_image_tensors(te, "text_encoders.llm");
    for (std::vector<dv_fixture::FixtureTensor> part : { dv_fixture::ming_image_tensors(dit, kPrefix, split),
                                                         dv_fixture::wan_tensors(vae, "first_stage_model") }) {
        tensors.insert(tensors.end(), part.begin(), part.end());
    }
    const std::string path = dir.path + "/ming-image.safetensors";
    std::string       error;
    ASSERT_TRUE(dv_fixture::write_fixture_file(path, tensors, 89, &error)) << error;

    dv::model_builders::Factories                 factories = dv::model_builders::default_factories();
    std::optional<MingImageTE::MingImageTEConfig> config;
    factories.conditioners["MingImageEmbedder"] =
        [&](const dv::model_builders::FactoryCall & c) -> std::shared_ptr<Conditioner> {
        const TensorStorageMap & map = *c.context.tensors;
        config.emplace();
        config->backbone      = image_te_test::reduced(map, "text_encoders.llm.backbone.", LLM::LLMArch::BAILING_MOE,
                                                       te.backbone);
        config->connector     = image_te_test::reduced(map, "text_encoders.llm.connector.", LLM::LLMArch::QWEN2,
                                                       te.connector);
        config->queries       = te.queries;
        config->caption_dim   = te.caption_dim;
        config->diffusion_dim = te.diffusion_dim;
        return std::make_shared<MingImageEmbedder>(c.backend, map, c.context.residency, c.tokenizers, *config);
    };
    dv_test::TempTokenizerFile tokenizer{ dv_test::byte_level_bpe_document("", {}).dump() };
    dv_ctx_params_t            cp;
    dv_ctx_params_init(&cp);
    cp.model_path = path.c_str();
    cp.tokenizer  = tokenizer.path.c_str();
    cp.n_threads  = 2;
    ZeziriZereduvivDADE engine;
    engine.model_factories = &factories;
    {
        LogCapture log;
        const bool ready = engine.init(&cp);
        ASSERT_TRUE(ready) << (log.at(DV_LOG_ERROR).empty() ? std::string() : log.at(DV_LOG_ERROR).back());
    }
    auto * embedder = dynamic_cast<MingImageEmbedder *>(engine.cond_stage_model.get());
    ASSERT_NE(embedder, nullptr);

    // 3 steps: Ming-Image's schedule ends on two zeros, so two are taken,
    // the middle one at the shift of the picture's size
    const char * negative = "blurry";
    auto         request  = [&](const char * prompt) {
        dv_img_gen_params_t p        = dv_test::picture_request(prompt, negative);
        p.sample_params.sample_steps = 3;
        return p;
    };
    const std::vector<uint8_t> lib = dv_test::generate_picture(&engine, request("a red fox"), 4);
    Tokenizer &       t    = *embedder->tokenizer;
    const std::string json = "{\"weights\":\"" + path + "\",\"config\":{\"queries\":" + std::to_string(te.queries) +
                             ",\"backbone\":" + image_te_test::llm_json("bailing_moe", config->backbone) +
                             ",\"connector\":" + image_te_test::llm_json("qwen2", config->connector) +
                             "},\"caption_dim\":" + std::to_string(te.caption_dim) + ",\"ids\":" +
                             dv_test::ids_json(t, MingImageEmbedder::prompt_text("a red fox")) + ",\"negative_ids\":" +
                             dv_test::ids_json(t, MingImageEmbedder::prompt_text(negative)) +
                             ",\"seed\":7,\"steps\":3,\"cfg\":3,\"width\":64,\"height\":64,\"vae\":{\"dim\":" +
                             std::to_string(vae.dim) + ",\"dec_dim\":" + std::to_string(vae.dec_dim) +
                             ",\"two_d\":" + (vae.two_d ? "1" : "0") + "}}";
    dv_test::expect_the_numpy_picture(lib, dv_test::pipeline_reference("ming_image_pipeline_reference.py", dir.path,
                                                                       json),
                                      64 * 64 * 4);
    const std::vector<uint8_t> other = dv_test::generate_picture(&engine, request("a blue boat"), 4);
    EXPECT_GT(dv_test::largest_change(other, lib), 8);
}

TEST(MingImageLibrary, PictureEqualsTheNumpyPipeline) {
    for (bool split : { true, false }) {
        SCOPED_TRACE(split ? "split" : "fused");
        picture_of(split);
    }
}

} // namespace test_ming_image
