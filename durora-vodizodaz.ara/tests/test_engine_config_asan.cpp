// The engine's configuration copy owns everything it points to. This program
// is built with the address sanitizer: the caller's parameters, texts and
// embeddings are heap memory freed before the copy is read, so a field
// still pointing into them is a use after free that ends the run.
#include <gtest/gtest.h>

#include "pipeline/diffusion_engine.h"

#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace test_engine_config_asan {

using Field = const char * dv_ctx_params_t::*;

// Every text field of the context parameters, from the record's declaration.
const Field kTextFields[] = {
    &dv_ctx_params_t::model_path,
    &dv_ctx_params_t::clip_l_path,
    &dv_ctx_params_t::clip_g_path,
    &dv_ctx_params_t::clip_vision_path,
    &dv_ctx_params_t::t5xxl_path,
    &dv_ctx_params_t::llm_path,
    &dv_ctx_params_t::llm_vision_path,
    &dv_ctx_params_t::diffusion_model_path,
    &dv_ctx_params_t::high_noise_diffusion_model_path,
    &dv_ctx_params_t::uncond_diffusion_model_path,
    &dv_ctx_params_t::embeddings_connectors_path,
    &dv_ctx_params_t::vae_path,
    &dv_ctx_params_t::audio_vae_path,
    &dv_ctx_params_t::audio_encoder_path,
    &dv_ctx_params_t::taesd_path,
    &dv_ctx_params_t::control_net_path,
    &dv_ctx_params_t::ip_adapter_path,
    &dv_ctx_params_t::motion_module_path,
    &dv_ctx_params_t::photo_maker_path,
    &dv_ctx_params_t::pulid_weights_path,
    &dv_ctx_params_t::tensor_type_rules,
    &dv_ctx_params_t::max_vram,
    &dv_ctx_params_t::backend,
    &dv_ctx_params_t::params_backend,
    &dv_ctx_params_t::split_mode,
    &dv_ctx_params_t::rpc_servers,
    &dv_ctx_params_t::model_args,
    &dv_ctx_params_t::tokenizer,
    &dv_ctx_params_t::flash_attn_mode,
    &dv_ctx_params_t::conv_direct_mode,
};

// Longer than any in-place string buffer, so that every text is heap memory.
std::string text_of(size_t i) {
    return "caller-owned text of field number " + std::to_string(i);
}

TEST(EngineConfigOwnership, EveryTextAndEmbeddingOutlivesTheCallersMemory) {
    auto params = std::make_unique<dv_ctx_params_t>();
    dv_ctx_params_init(params.get());
    std::vector<std::unique_ptr<char[]>> texts;
    auto heap_text = [&](const std::string & s) {
        texts.push_back(std::make_unique<char[]>(s.size() + 1));
        memcpy(texts.back().get(), s.c_str(), s.size() + 1);
        return texts.back().get();
    };
    const size_t fields = sizeof(kTextFields) / sizeof(kTextFields[0]);
    for (size_t i = 0; i < fields; ++i) {
        // every third field null: the copy holds "" for it
        params.get()->*kTextFields[i] = i % 3 == 1 ? nullptr : heap_text(text_of(i));
    }
    auto embeddings = std::make_unique<dv_embedding_t[]>(3);
    for (int i = 0; i < 3; ++i) {
        embeddings[i].name = i == 2 ? nullptr : heap_text("embedding name number " + std::to_string(i));
        embeddings[i].path = i == 1 ? nullptr : heap_text("embedding path number " + std::to_string(i));
    }
    params->embeddings      = embeddings.get();
    params->embedding_count = 3;
    params->n_threads       = 7;
    params->batch_cond_uncond = false;

    auto config = std::make_unique<ZeziriZereduvivDADE::ModelConfig>(*params);
    // the caller frees all of it
    params.reset();
    embeddings.reset();
    texts.clear();

    for (size_t i = 0; i < fields; ++i) {
        const char * got = config.get()->*kTextFields[i];
        ASSERT_NE(got, nullptr) << "field " << i;
        EXPECT_STREQ(got, i % 3 == 1 ? "" : text_of(i).c_str()) << "field " << i;
    }
    EXPECT_EQ(config->n_threads, 7);
    EXPECT_FALSE(config->batch_cond_uncond);
    ASSERT_EQ(config->embedding_count, 3u);
    ASSERT_NE(config->embeddings, nullptr);
    EXPECT_STREQ(config->embeddings[0].name, "embedding name number 0");
    EXPECT_STREQ(config->embeddings[0].path, "embedding path number 0");
    EXPECT_STREQ(config->embeddings[1].name, "embedding name number 1");
    EXPECT_STREQ(config->embeddings[1].path, "");
    EXPECT_STREQ(config->embeddings[2].name, "");
    EXPECT_STREQ(config->embeddings[2].path, "embedding path number 2");
    EXPECT_EQ(config->control_net_file_id, 0u);
    EXPECT_FALSE(config->tae_loaded || config->audio_vae_loaded || config->photomaker_loaded ||
                 config->motion_module_loaded);
}

TEST(EngineConfigOwnership, NoEmbeddingsGiveNoPointer) {
    dv_ctx_params_t params;
    dv_ctx_params_init(&params);
    dv_embedding_t one = { "name", "path" };
    params.embeddings      = &one;  // a pointer with a count of 0 names nothing
    params.embedding_count = 0;
    ZeziriZereduvivDADE::ModelConfig config(params);
    EXPECT_EQ(config.embedding_count, 0u);
    EXPECT_EQ(config.embeddings, nullptr);
    EXPECT_TRUE(config.owned_embeddings.empty());
}

} // namespace test_engine_config_asan
