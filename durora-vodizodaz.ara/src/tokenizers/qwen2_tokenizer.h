// The Qwen2-family tokenizer and its SenseNova-U1 variant: byte-level BPE
// whose vocabulary is built from the merge rules (the 256 byte characters,
// one join per rule, then the special tokens), so with the compiled-in
// 151,387 rules "<|endoftext|>" is 151643. Neither adds a begin or end id;
// both pad with 151643.
#pragma once

#include "tokenizers/bpe_tokenizer.h"

#include <string>
#include <vector>

// The 31 special tokens of the Qwen2 family, "<|endoftext|>" first.
const std::vector<std::string> & qwen2_special_tokens();
// SenseNova-U1's 29: the first 26 of Qwen2's, then "<IMG_CONTEXT>", "<img>"
// and "</img>".
const std::vector<std::string> & sensenova_u1_special_tokens();

class Qwen2Tokenizer : public BPETokenizer {
  public:
    // An empty merges text loads the compiled-in Qwen2 merges; the special
    // tokens are numbered after the rules' joins in list order.
    explicit Qwen2Tokenizer(const std::string & merges_text = "");
    Qwen2Tokenizer(const std::string & merges_text, const std::vector<std::string> & special_tokens);

    // Byte tables, ranks and the merges-built vocabulary; reads
    // special_tokens, so they are set first.
    void load_from_merges(const std::string & merges_text);
};

class SenseNovaU1Tokenizer : public Qwen2Tokenizer {
  public:
    // Qwen2's rules with SenseNova-U1's special tokens; the end token is
    // "<|im_end|>" (151645).
    explicit SenseNovaU1Tokenizer(const std::string & merges_text = "");
};
