// The Anima conditioner over the fixture writer's tiny Qwen3 encoder (width
// 64, the Qwen2 vocabulary's rows): the two token views of a prompt (the
// Qwen2 ids unweighted, the T5 ids weighted with the end id appended), the
// empty prompt's single pad id, and the context equal to the language
// model's own final states over the same ids (its numpy parity lives with
// the runner's tests).
#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "recording_residency.h"

#include "conditioning/conditioner_anima.h"
#include "core/dade_extend_backend.h"
#include "model_loader.h"
#include "tokenizers/qwen2_tokenizer.h"

#include <memory>
#include <string>
#include <vector>

namespace test_anima_conditioner {

struct Anima {
    dade_backend_t                                      cpu = dv_backend_cpu_init();
    block_test::TempDir                                 dir;
    ModelLoader                                         loader;
    std::shared_ptr<dv_test::RecordingResidencyManager> manager = std::make_shared<dv_test::RecordingResidencyManager>();
    std::unique_ptr<AnimaConditioner>                   cond;
    dade_backend_buffer_t                               weights = nullptr;

    Anima() {
        dv_fixture::LLMFixture f = dv_fixture::llm_fixture("qwen3");
        f.vocab_size             = 151936;
        const std::string path   = dir.path + "/anima-te.safetensors";
        std::string       error;
        EXPECT_TRUE(dv_fixture::write_fixture_file(path, dv_fixture::llm_text_tensors(f, "text_encoders.llm"), 17,
                                                   &error))
            << error;
        EXPECT_TRUE(loader.init_from_file(path, ""));
        // the head layout is not detectable at this width
        bool           vision = false;
        LLM::LLMConfig config = LLM::LLMConfig::detect_from_weights(loader.tensor_storage_map, "text_encoders.llm",
                                                                    LLM::LLMArch::QWEN3, vision, {});
        config.num_heads      = f.num_heads;
        config.num_kv_heads   = f.num_kv_heads;
        config.head_dim       = f.head_dim;
        cond = std::make_unique<AnimaConditioner>(cpu, loader.tensor_storage_map, manager, TokenizerConfig(nullptr),
                                                  config);
        std::map<std::string, dade_tensor *> params;
        cond->get_param_tensors(params);
        manager->register_context(cond->llm->params_ctx);
        weights = dade_backend_alloc_ctx_tensors(cond->llm->params_ctx, cpu);
        EXPECT_TRUE(loader.load_tensors(params, {}, false));
    }
    ~Anima() {
        cond.reset();
        dade_backend_buffer_free(weights);
        dade_backend_free(cpu);
    }
    Anima(const Anima &)             = delete;
    Anima & operator=(const Anima &) = delete;
};

std::vector<int32_t> encoded(Tokenizer & t, const std::string & text) {
    std::vector<int32_t> ids;
    EXPECT_TRUE(t.encode(text, ids, TokenPieceCallback(), nullptr));
    return ids;
}

TEST(AnimaConditioner, TwoViewsOfThePrompt) {
    Anima a;
    ASSERT_NE(dynamic_cast<Qwen2Tokenizer *>(a.cond->tokenizer.get()), nullptr);

    // the empty prompt: one pad id on the Qwen2 side, the end id alone on T5
    const AnimaTokens empty = a.cond->tokenize("");
    EXPECT_EQ(empty.qwen_ids, (std::vector<int32_t>{ 151643 }));
    EXPECT_EQ(empty.t5_ids, (std::vector<int32_t>{ a.cond->t5_tokenizer.eos_token_id }));
    EXPECT_EQ(empty.t5_weights, (std::vector<float>{ 1.0f }));

    // one word weighted 1.5: only its T5 ids carry the weight, pieces
    // encoded one by one on both sides, the T5 list never padded
    const AnimaTokens t = a.cond->tokenize("a (red:1.5) cat");
    std::vector<int32_t> q_want;
    std::vector<int32_t> t_want;
    std::vector<float>   w_want;
    for (const auto & [piece, weight] : std::vector<std::pair<std::string, float>>{ { "a ", 1.0f }, { "red", 1.5f },
                                                                                     { " cat", 1.0f } }) {
        for (int32_t id : encoded(*a.cond->tokenizer, piece)) {
            q_want.push_back(id);
        }
        for (int32_t id : encoded(a.cond->t5_tokenizer, piece)) {
            t_want.push_back(id);
            w_want.push_back(weight);
        }
    }
    t_want.push_back(a.cond->t5_tokenizer.eos_token_id);
    w_want.push_back(1.0f);
    EXPECT_EQ(t.qwen_ids, q_want);
    EXPECT_EQ(t.qwen_weights, std::vector<float>(q_want.size(), 1.0f));
    EXPECT_EQ(t.t5_ids, t_want);
    EXPECT_EQ(t.t5_weights, w_want);

    ConditionerParams params;
    params.text                  = "a (red:1.5) cat";
    const DiffusionCondition got = a.cond->get_learned_condition(2, params);
    ASSERT_EQ(got.c_crossattn.shape(), (std::vector<int64_t>{ 64, int64_t(q_want.size()), 1 }));
    const dv::Tensor<int>   ids({ int64_t(q_want.size()), 1 }, std::vector<int>(q_want.begin(), q_want.end()));
    const dv::Tensor<float> direct = a.cond->llm->compute(2, ids, {}, {}, {}, false, false, {}, {}, {}, {});
    EXPECT_EQ(got.c_crossattn.values(), direct.values());
    EXPECT_EQ(std::vector<int32_t>(got.c_aux_ids.values().begin(), got.c_aux_ids.values().end()), t_want);
    EXPECT_EQ(got.c_aux_weights.values(), w_want);
    EXPECT_TRUE(got.c_vector.empty() && got.c_input_ids.empty());

    params.text                    = "";
    const DiffusionCondition blank = a.cond->get_learned_condition(2, params);
    EXPECT_EQ(blank.c_crossattn.shape(), (std::vector<int64_t>{ 64, 1, 1 }));
}

} // namespace test_anima_conditioner
