// The Mistral tokenizer: byte-level BPE with its own pre-split pattern and
// a vocabulary read from JSON, the 1,000 control tokens first ("<unk>" 0,
// "<s>" 1, "</s>" 2, "[INST]" 3, ..., "<SPECIAL_999>"). Sequences begin with
// "<s>" (1), get no end id and are padded behind with "<pad>" (11).
#pragma once

#include "tokenizers/bpe_tokenizer.h"

#include <string>
#include <vector>

// "<unk>" to "[TOOL_CONTENT]" (ids 0-19), then "<SPECIAL_20>" to
// "<SPECIAL_999>".
const std::vector<std::string> & mistral_special_tokens();

class MistralTokenizer : public BPETokenizer {
  public:
    // Unless both texts are given, both compiled-in texts are used.
    MistralTokenizer(const std::string & merges_text = "", const std::string & vocab_text = "");

    // As GemmaTokenizer::load_from_merges, with the byte tables.
    void load_from_merges(const std::string & merges_text, const std::string & vocab_text);
};
