// Ming-Image prompts: template, tokenizer, the length limit checked before
// any table of the sequence is built, one encoder run, and the split of its
// output into the caption features and the direct features.
#include "conditioning/conditioner_ming_image.h"

#include "core/log.h"
#include "core/shape_ops.h"

#include <stdexcept>

MingImageEmbedder::MingImageEmbedder(dade_backend * backend, const TensorStorageMap & tensors,
                                     std::shared_ptr<DeviceResidencyManager> residency,
                                     const TokenizerConfig & tokenizer_config,
                                     const std::optional<MingImageTE::MingImageTEConfig> & config) {
    if (!tokenizer_config.has(TokenizerConfig::main)) {
        throw std::runtime_error("Ming-Image requires the Ling tokenizer.json; set the tokenizer path");
    }
    using Runner = MingImageTE::MingImageTextRunner;
    text_runner  = config ? std::make_shared<Runner>(*config, backend, tensors, prefix, residency)
                          : std::make_shared<Runner>(backend, tensors, prefix, residency);
    tokenizer = tokenizer_config.create(TokenizerConfig::main, text_runner->config.backbone.vocab_size,
                                        MingImageTE::kPadId, false, false);
}

void MingImageEmbedder::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    text_runner->get_param_tensors(tensors);
}
void MingImageEmbedder::get_param_tensor_ops(std::map<dade_tensor *, dade_op> & ops) {
    text_runner->model.get_param_tensor_ops(ops);
}
void MingImageEmbedder::get_layer_split_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    get_param_tensors(tensors);
}

std::string MingImageEmbedder::prompt_text(const std::string & text) {
    // the system text is UTF-8: "You are a friendly AI assistant." in Chinese
    static const std::string head =
        "<role>SYSTEM</role>"
        "\xe4\xbd\xa0\xe6\x98\xaf\xe4\xb8\x80\xe4\xb8\xaa\xe5\x8f\x8b\xe5\xa5\xbd\xe7\x9a\x84"
        "AI\xe5\x8a\xa9\xe6\x89\x8b\xe3\x80\x82"
        "\n\ndetailed thinking off<|role_end|><role>HUMAN</role>";
    return head + text + "<|role_end|><role>ASSISTANT</role>";
}

DiffusionCondition MingImageEmbedder::get_learned_condition(int n_threads, const ConditionerParams & params) {
    if (params.ref_images != nullptr && !params.ref_images->empty()) {
        LOG_ERROR("Ming-Image currently supports text-to-image only");
        return {};
    }
    std::vector<int32_t> ids;
    if (!tokenizer->encode(prompt_text(params.text), ids, TokenPieceCallback(), nullptr)) {
        return {};
    }
    // the masks grow with the square of the sequence: refused before any is built
    if (int64_t(ids.size()) > MingImageTE::kMaxPromptTokens) {
        LOG_ERROR("Ming-Image prompt exceeds the text encoder context length");
        return {};
    }
    const dv::Tensor<float> out = text_runner->compute(n_threads, ids);
    if (out.empty()) {
        return {};
    }
    const int64_t      Q = text_runner->config.queries;
    const int64_t      n = int64_t(ids.size());
    DiffusionCondition c;
    c.c_crossattn = dv::ops::slice(dv::ops::slice(out, 1, 0, Q), 0, 0, text_runner->config.caption_dim);
    c.c_contexts.push_back(dv::ops::slice(out, 1, Q, Q + n));
    return c;
}
