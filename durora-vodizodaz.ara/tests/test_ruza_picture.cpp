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

#include "halden_fixtures.h"
#include "support/set_picture.h"

#include "model/te/llm.h"
#include "model/te/llm_embedder.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"

#include <memory>
#include <string>

namespace test_ruza_picture {

TEST(RuzaLibrary, PictureEqualsTheNumpyPipeline) {
    const dv_fixture::LLMFixture  te        = dv_fixture::ruza_llm_fixture();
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
        // the reduced table ends before the family's padding id: its last
        // row stands in (the family's prompts are never padded)
        std::shared_ptr<Tokenizer> tokenizer =
            c.tokenizers.create(TokenizerConfig::main, config.vocab_size, int32_t(config.vocab_size - 1), false, false);
        return std::make_shared<LLMEmbedder>(c.spec.version, llm, tokenizer, nullptr);
    };
    block_test::TempDir dir;
    ZeziriZereduvivDADE engine;
    ASSERT_TRUE(dv_test::init_set_engine(engine, "ruza", dir.path, &factories));
    ASSERT_EQ(engine.version, VERSION_RUZA);
    dv_test::expect_set_pictures(engine, "ruza_pipeline_reference.py", dir.path, "a lighthouse at dusk",
                                 "a red fox in snow", "blurry");
}

} // namespace test_ruza_picture
