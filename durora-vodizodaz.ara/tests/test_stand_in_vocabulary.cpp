// The compiled-in Mistral vocabulary is a stand-in (the published file's
// form and counts, other ids): through the library, the tiny Ernie-Image
// set loads because its text encoder's file declares the stand-in in its
// metadata; the same encoder saved without the declaration, as a real
// checkpoint is, is refused at load with the file its publisher ships the
// tokenizer in, and a tokenizer named in dv_ctx_params_t::tokenizer is the
// one the load reads (a missing file is refused by path).

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"

#include "pipeline/image_api.h"
#include "tokenizers/tokenizer_config.h"

#include <string>
#include <vector>

namespace test_stand_in_vocabulary {

// new_dv_ctx on the Ernie-Image set's files with the encoder at llm; true
// when a context was made. The log lines go to log.
bool loads(const std::string & dir, const std::string & llm, const char * tokenizer) {
    const std::string dit = dir + "/ernie-image-diffusion-model.safetensors";
    const std::string vae = dir + "/ernie-image-vae.safetensors";
    dv_ctx_params_t   cp;
    dv_ctx_params_init(&cp);
    cp.diffusion_model_path = dit.c_str();
    cp.llm_path             = llm.c_str();
    cp.vae_path             = vae.c_str();
    cp.tokenizer            = tokenizer;
    cp.n_threads            = 2;
    cp.auto_fit             = false;
    dv_ctx_t * ctx          = new_dv_ctx(&cp);
    const bool made         = ctx != nullptr;
    if (ctx != nullptr) {
        free_dv_ctx(ctx);
    }
    return made;
}

TEST(StandInVocabulary, OnlyWeightsThatDeclareItTokenizeWithAStandIn) {
    block_test::TempDir dir;
    std::string         error;
    ASSERT_TRUE(dv_fixture::write_fixture_set("ernie-image", dir.path, &error)) << error;
    const dv_fixture::FixtureSet * set = dv_fixture::find_fixture_set("ernie-image");
    ASSERT_NE(set, nullptr);
    const dv_fixture::FixtureFile * te = nullptr;
    for (const dv_fixture::FixtureFile & f : set->files) {
        te = f.file_name == "ernie-image-llm.safetensors" ? &f : te;
    }
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->metadata.at(TokenizerConfig::kStandInKey), TokenizerConfig::kStandInValue);
    // the same weights without the declaration, as a published file holds them
    const std::string real = dir.path + "/real-llm.safetensors";
    ASSERT_TRUE(dv_fixture::write_fixture_file(real, te->tensors, te->seed, &error)) << error;

    const std::string refusal =
        "the Ministral 3 text encoder would tokenize with the compiled-in Mistral vocabulary, a stand-in whose ids "
        "are not the published model's; name the real tokenizer file in dv_ctx_params_t::tokenizer (main slot): "
        "tokenizer/tokenizer.json of the checkpoint's repository, beside its text_encoder/";
    {
        dv_test::LogCapture log;
        EXPECT_TRUE(loads(dir.path, dir.path + "/ernie-image-llm.safetensors", nullptr));
        EXPECT_EQ(log.count(DV_LOG_INFO, "the Ministral 3 text encoder tokenizes with the compiled-in Mistral stand-in "
                                         "vocabulary, which its weights declare"),
                  1u);
    }
    {
        dv_test::LogCapture log;
        EXPECT_FALSE(loads(dir.path, real, nullptr));
        EXPECT_EQ(log.count(DV_LOG_ERROR, "failed to build model runners: " + refusal), 1u);
    }
    {
        // a named file is read instead of the stand-in, and refused by path
        dv_test::LogCapture log;
        const std::string   missing = dir.path + "/tokenizer/tokenizer.json";
        EXPECT_FALSE(loads(dir.path, real, missing.c_str()));
        bool named = false;
        for (const auto & line : log.lines) {
            named = named || dv_test::LogCapture::message_of(line.text).find("failed to load tokenizer '" + missing +
                                                                             "'") != std::string::npos;
        }
        EXPECT_TRUE(named);
        EXPECT_EQ(log.count(DV_LOG_ERROR, "failed to build model runners: " + refusal), 0u);
    }
}

} // namespace test_stand_in_vocabulary
