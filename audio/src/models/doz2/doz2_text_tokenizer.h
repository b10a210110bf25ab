// The song family's text tokenizer: the tiktoken vocabulary sidecar
// ("doz2-qwen.tiktoken": base64 token bytes and a rank per line, the rank
// being both the id and the merge priority) read into the BPE core's
// vocabulary with pre-tokenizer type 25, plus the family's special tokens.
// Immutable after construction; copies share the vocabulary.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "framework/text/bpe_tokenizer/bpe_tokenizer.h"

namespace engine::models::doz2 {

constexpr int64_t kDoz2VocabularyRanks = 151643;
constexpr int32_t kDoz2FirstSpecialToken = 151643;  // "<|endoftext|>", the prompt start

class Doz2TextTokenizer {
public:
    explicit Doz2TextTokenizer(const std::filesystem::path & vocabulary_path);

    // Special tokens in the text are matched.
    std::vector<int32_t> encode(const std::string & text) const;
    // Special tokens keep their texts.
    std::string decode(const std::vector<int32_t> & ids) const;

    const rodiv_tokenizer_bundled::BpeVocabulary & vocabulary() const { return *vocab_; }

private:
    std::shared_ptr<const rodiv_tokenizer_bundled::BpeVocabulary> vocab_;
};

// The bytes of a base64 field (RFC 4648 section 4 alphabet); stops at the
// first "=", drops fewer than 8 bits left at the end, and throws "Doz2
// tiktoken vocabulary contains invalid base64 bytes" for any other
// character.
std::string decode_base64(std::string_view text);

}  // namespace engine::models::doz2
