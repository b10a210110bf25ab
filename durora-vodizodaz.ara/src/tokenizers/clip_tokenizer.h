// The tokenizer of the CLIP text encoders: lower-cased, white space
// collapsed, words split by the CLIP pattern, every word's last symbol
// marked "</w>", and the whole vocabulary built from the merge rules: the
// 256 byte characters, the same with "</w>", one entry per rule, then
// "<|startoftext|>" (49406) and "<|endoftext|>" (49407).
#pragma once

#include "tokenizers/bpe_tokenizer.h"

#include <stdint.h>

#include <string>

class CLIPTokenizer : public BPETokenizer {
  public:
    // An empty merges text loads the compiled-in CLIP merges. Some model
    // families pad with id 0 instead of the end id.
    explicit CLIPTokenizer(int32_t pad_token_id = 49407, const std::string & merges_text = "");

    // A CLIP merges text: a header line and 48,894 rules, every line ending
    // in a line feed. Another line count throws std::runtime_error naming
    // the count.
    void load_from_merges(const std::string & merges_text);

    // White-space runs become one space, the ends are trimmed and ASCII
    // capitals become small letters (other letters keep their case).
    std::string normalize(const std::string & text) const override;
};
