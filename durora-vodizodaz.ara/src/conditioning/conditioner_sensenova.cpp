// SenseNova U1.5 prompts: the query template and its tokenization within
// the model's length limit.
#include "conditioning/conditioner_sensenova.h"

#include "core/log.h"

#include <stdint.h>

#include <vector>

// Wraps a prompt in chat markers, encodes it and hands back the token ids in c_input_ids, the one
// field of the result it fills. The tokenizer is created here, so the object is ready for use at
// once and holds no network weights. get_learned_condition goes through tokenize_condition, which
// calls build_query and then checks the count; an empty condition stands for failure.
SenseNovaU1Conditioner::SenseNovaU1Conditioner() : tokenizer(std::make_shared<SenseNovaU1Tokenizer>()) {}

const std::string & SenseNovaU1Conditioner::system_message() {
    // Built once on the first call and kept for the life of the process, so the returned reference
    // stays valid.
    static const std::string message =
        "You are an image generation and editing assistant that accurately understands and executes user "
        "intent.\n\nYou support two modes:\n\n1. Think Mode:\nIf the task requires reasoning, you MUST start with a "
        "<think></think> block. Put all reasoning inside the block using plain text. DO NOT include any image tags. "
        "Keep it reasonable and directly useful for producing the final image.\n\n2. Non-Think Mode:\nIf no "
        "reasoning is needed, directly produce the final image.\n\nTask Types:\n\nA. Text-to-Image Generation:\n- "
        "Generate a high-quality image based on the user's description.\n- Ensure visual clarity, semantic "
        "consistency, and completeness.\n- DO NOT introduce elements that contradict or override the user's "
        "intent.\n\nB. Image Editing:\n- Use the provided image(s) as input or reference for modification or "
        "transformation.\n- The result can be an edited image or a new image based on the reference(s).\n- "
        "Preserve all unspecified attributes unless explicitly changed.\n\nGeneral Rules:\n- For any visible text "
        "in the image, follow the language specified for the rendered text in the user's description, not the "
        "language of the prompt. If no language is specified, use the user's input language.";
    return message;
}

// With prompt "a cat" the unconditional query is the user turn, the opened assistant turn and
// "<img>"; the conditional one puts the system turn in front. The prompt goes in verbatim.
std::string SenseNovaU1Conditioner::build_query(const std::string & prompt, bool unconditional) {
    std::string query;
    if (!unconditional) {
        query += "<|im_start|>system\n" + system_message() + "<|im_end|>\n";
    }
    query += "<|im_start|>user\n" + prompt + "<|im_end|>\n<|im_start|>assistant\n";
    // The think block is already closed, so what the model produces next follows "<img>" directly.
    query += unconditional ? "<img>" : "<think>\n\n</think>\n\n<img>";
    return query;
}

DiffusionCondition SenseNovaU1Conditioner::tokenize_condition(const std::string & prompt, bool unconditional) {
    std::vector<int32_t> ids;
    if (!tokenizer->encode(build_query(prompt, unconditional), ids, nullptr, nullptr)) {
        return DiffusionCondition();
    }
    // Both ends are inclusive: 1 and 12288 ids pass, 0 and 12289 are refused.
    if (ids.empty() || ids.size() > kMaxTokens) {
        LOG_ERROR("SenseNova U1.5 prompt token count %zu is outside [1, %zu]", ids.size(), kMaxTokens);
        return DiffusionCondition();
    }
    DiffusionCondition cond;
    cond.c_input_ids = dv::Tensor<int>::from_vector(std::vector<int>(ids.begin(), ids.end()));
    return cond;
}

// Takes the conditional form; the unconditional query is reached by calling tokenize_condition
// directly.
DiffusionCondition SenseNovaU1Conditioner::get_learned_condition(int, const ConditionerParams & params) {
    return tokenize_condition(params.text, false);
}
