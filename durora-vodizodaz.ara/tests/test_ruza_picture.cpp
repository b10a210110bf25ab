// Ruza generating on the library road. The fixture writer's "ruza" set
// (the transformer over 128 latent channels and four 2,880-wide slices,
// the GPT-OSS text encoder at its fixed width in the 24 layers the family
// reads, the 32-channel KL autoencoder and a generated tokenizer file) as
// component paths with dv_ctx_params_t::tokenizer, through this build's
// factories save that the text encoder is built at the set's head layout:
// the family's own (64 query heads, 32 experts, a token table past id
// 199,999 at width 2,880) is beyond any fixture. A 64 x 64 picture (seed
// 7, 4 steps of euler, cfg 4, a negative prompt) against
// tests/reference/ruza_pipeline_reference.py (numpy) within 2 levels per
// sample and 0.25 on average; another prompt moves it by over 0.5 on
// average.
#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "support/whole_checkpoint.h"

#include "model/te/llm.h"
#include "model/te/llm_embedder.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace test_ruza_picture {

using dv_test::LogCapture;

constexpr const char * kPrompt   = "a lighthouse at dusk";
constexpr const char * kNegative = "blurry";

dv_img_gen_params_t request(const char * prompt) {
    dv_img_gen_params_t p            = dv_test::picture_request(prompt, kNegative);
    p.sample_params.sample_steps     = 4;
    p.sample_params.guidance.txt_cfg = 4.0f;
    p.sample_params.scheduler        = SCHEDULER_DISCRETE;
    return p;
}

std::vector<uint8_t> numpy_picture(const std::string & dir, const char * prompt) {
    const std::string out = dir + "/numpy.bin";
    dv_test::for_each_reference_line("ruza_pipeline_reference.py",
                                     "'" + dir + "' '" + prompt + "' '" + kNegative + "' 7 4 4 64 64 '" + out + "'",
                                     [](const std::vector<std::string_view> &) {});
    std::ifstream in(out, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

double mean_change(const std::vector<uint8_t> & a, const std::vector<uint8_t> & b) {
    double sum = 0.0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        sum += std::abs(int(a[i]) - int(b[i]));
    }
    return a.empty() ? 0.0 : sum / double(a.size());
}

TEST(RuzaLibrary, PictureEqualsTheNumpyPipeline) {
    block_test::TempDir dir;
    std::string         error;
    ASSERT_TRUE(dv_fixture::write_fixture_set("ruza", dir.path, &error)) << error;
    const dv_fixture::LLMFixture te = dv_fixture::ruza_llm_fixture();

    dv::model_builders::Factories factories = dv::model_builders::default_factories();
    factories.conditioners["LLMEmbedder"] =
        [&](const dv::model_builders::FactoryCall & c) -> std::shared_ptr<Conditioner> {
        bool           vision = false;
        LLM::LLMConfig config =
            LLM::LLMConfig::detect_from_weights(*c.context.tensors, "text_encoders.llm", LLM::LLMArch::GPT_OSS_20B,
                                                vision, {});
        config.num_heads    = te.num_heads;
        config.num_kv_heads = te.num_kv_heads;
        config.head_dim     = te.head_dim;
        config.num_experts  = te.num_experts;
        auto llm = std::make_shared<LLM::LLMRunner>(config, c.backend, *c.context.tensors, "text_encoders.llm",
                                                    c.context.residency);
        // the reduced table ends before the family's padding id: the set's
        // own end-of-text token stands in (the prompts are never padded)
        std::shared_ptr<Tokenizer> tokenizer =
            c.tokenizers.create(TokenizerConfig::main, config.vocab_size, int32_t(config.vocab_size - 1), false, false);
        return std::make_shared<LLMEmbedder>(c.spec.version, llm, tokenizer, nullptr);
    };
    const std::string diffusion = dir.path + "/ruza-diffusion-model.safetensors";
    const std::string text      = dir.path + "/ruza-llm.safetensors";
    const std::string vae       = dir.path + "/ruza-vae.safetensors";
    const std::string tokenizer = dir.path + "/ruza-tokenizer.json";
    dv_ctx_params_t   cp;
    dv_ctx_params_init(&cp);
    cp.diffusion_model_path = diffusion.c_str();
    cp.llm_path             = text.c_str();
    cp.vae_path             = vae.c_str();
    cp.tokenizer            = tokenizer.c_str();
    cp.n_threads            = 4;
    ZeziriZereduvivDADE engine;
    engine.model_factories = &factories;
    {
        LogCapture log;
        const bool ready = engine.init(&cp);
        ASSERT_TRUE(ready) << (log.at(DV_LOG_ERROR).empty() ? std::string() : log.at(DV_LOG_ERROR).back());
    }
    ASSERT_EQ(engine.version, VERSION_RUZA);

    const std::vector<uint8_t> lib = dv_test::generate_picture(&engine, request(kPrompt), 3);
    const std::vector<uint8_t> ref = numpy_picture(dir.path, kPrompt);
    dv_test::expect_the_numpy_picture(lib, ref, 64 * 64 * 3);
    EXPECT_LE(mean_change(lib, ref), 0.25);
    // the prompt is a small part of what the tiny transformer reads: another
    // one moves the picture by twice the tolerance on average
    const std::vector<uint8_t> other = dv_test::generate_picture(&engine, request("a red fox in snow"), 3);
    EXPECT_GT(mean_change(other, lib), 0.5);
}

} // namespace test_ruza_picture
