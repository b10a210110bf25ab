// The Gemma tokenizer: no pre-split (the text between special tokens is one
// word), one symbol per code point after every space became U+2581, merges
// over the whole segment, and symbols without an entry spelled as the
// "<0xXX>" byte tokens. Sequences begin with "<bos>" (2), get no end id and
// are padded in front with "<pad>" (0).
#pragma once

#include "tokenizers/bpe_tokenizer.h"

#include <string>
#include <vector>

// The 6,671 special tokens, in the order that with the compiled-in
// vocabulary gives ids 0-493 and 255968-262143 ("<image_soft_token>", the
// last, has no entry).
const std::vector<std::string> & gemma_special_tokens();

class GemmaTokenizer : public BPETokenizer {
  public:
    // Unless both texts are given, both compiled-in texts are used.
    GemmaTokenizer(const std::string & merges_text = "", const std::string & vocab_text = "");

    // A JSON object of text to id and a merges text without header (only
    // terminated lines count). Text that is not JSON, or an id that is not a
    // 32-bit integer, throws std::runtime_error.
    void load_from_merges(const std::string & merges_text, const std::string & vocab_text);

    // Every space byte becomes "\u2581"; nothing else changes.
    std::string normalize(const std::string & text) const override;
};
