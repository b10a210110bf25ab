// Anima prompts: each emphasis piece encoded on both vocabularies, the
// language model run once over the Qwen2 ids, the T5 ids and weights
// handed on with the end id appended.
#include "conditioning/conditioner_anima.h"

#include "core/log.h"
#include "tokenizers/qwen2_tokenizer.h"

AnimaConditioner::AnimaConditioner(dade_backend * backend, const TensorStorageMap & tensors,
                                   std::shared_ptr<DeviceResidencyManager> residency,
                                   const TokenizerConfig & tokenizer_config,
                                   const std::optional<LLM::LLMConfig> & config) {
    llm = config ? std::make_shared<LLM::LLMRunner>(*config, backend, tensors, "text_encoders.llm", residency)
                 : std::make_shared<LLM::LLMRunner>(LLM::LLMArch::QWEN3, backend, tensors, "text_encoders.llm", false,
                                                    residency, LLM::LLMStageSpec{});
    tokenizer = tokenizer_config.create(TokenizerConfig::main, llm->config.vocab_size, kPadId, false, false);
    if (tokenizer == nullptr) {
        tokenizer = std::make_shared<Qwen2Tokenizer>();
    }
}

void AnimaConditioner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    llm->get_param_tensors(tensors);
}
void AnimaConditioner::get_layer_split_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    get_param_tensors(tensors);
}

AnimaTokens AnimaConditioner::tokenize(std::string text) {
    const WeightedPrompt parsed = parse_prompt_logged(text);
    AnimaTokens          out;
    for (const auto & [piece, weight] : parsed) {
        std::vector<int32_t> ids;
        if (!tokenizer->tokenize(piece, ids, TokenPieceCallback(), false, 0, 100000000, false, nullptr)) {
            return {};
        }
        out.qwen_ids.insert(out.qwen_ids.end(), ids.begin(), ids.end());
        out.qwen_weights.insert(out.qwen_weights.end(), ids.size(), 1.0f);
    }
    if (out.qwen_ids.empty()) {
        out.qwen_ids.push_back(kPadId);
        out.qwen_weights.push_back(1.0f);
    }
    for (const auto & [piece, weight] : parsed) {
        std::vector<int32_t> ids;
        if (!t5_tokenizer.encode(piece, ids, TokenPieceCallback(), nullptr)) {
            return {};
        }
        out.t5_ids.insert(out.t5_ids.end(), ids.begin(), ids.end());
        out.t5_weights.insert(out.t5_weights.end(), ids.size(), weight);
    }
    t5_tokenizer.pad_tokens(out.t5_ids, &out.t5_weights, nullptr, 0, 100000000, false);
    return out;
}

DiffusionCondition AnimaConditioner::get_learned_condition(int n_threads, const ConditionerParams & params) {
    const int64_t start  = dade_time_ms();
    AnimaTokens   tokens = tokenize(params.text);
    if (tokens.qwen_ids.empty()) {
        return {};
    }
    const dv::Tensor<int> ids({ int64_t(tokens.qwen_ids.size()), 1 },
                              std::vector<int>(tokens.qwen_ids.begin(), tokens.qwen_ids.end()));
    dv::Tensor<float> hidden = llm->compute(n_threads, ids, dv::Tensor<float>(), {}, {}, false, false, {}, {},
                                            dv::Tensor<float>(), dv::Tensor<int>());
    if (hidden.empty()) {
        LOG_ERROR("Anima language-model encoding failed");
        return {};
    }
    DiffusionCondition out;
    out.c_crossattn   = apply_token_weights(std::move(hidden), tokens.qwen_weights);
    out.c_aux_ids     = dv::Tensor<int>::from_vector(std::vector<int>(tokens.t5_ids.begin(), tokens.t5_ids.end()));
    out.c_aux_weights = dv::Tensor<float>::from_vector(std::move(tokens.t5_weights));
    LOG_DEBUG("computing condition graph completed, taking %lld ms", (long long) (dade_time_ms() - start));
    return out;
}
