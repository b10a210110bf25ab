// The tokenizer texts compiled into the program (third_party/README.md says where
// each comes from): every text is NUL-terminated read-only data, and each
// loader returns a fresh copy of one, without the NUL. The tokenizers call
// a loader when their caller supplies no text of its own and drop the copy
// once their tables are built. Any thread may call the loaders.
#pragma once

#include <string>

extern "C" {
extern const char clip_merges_utf8_c_str[];
extern const char qwen2_merges_utf8_c_str[];
extern const char mistral_merges_utf8_c_str[];
extern const char mistral_vocab_json_utf8_c_str[];
extern const char t5_tokenizer_json_str[];
extern const char umt5_tokenizer_json_str[];
extern const char gemma_merges_utf8_c_str[];
extern const char gemma_vocab_json_utf8_c_str[];
}

// CLIP: "#version: 0.2" and 48,894 rules, every line terminated.
std::string load_clip_merges();
// Qwen2: 151,387 terminated rules, no header.
std::string load_qwen2_merges();
// Mistral: 269,443 terminated rules and a JSON object of 131,072 token ids.
std::string load_mistral_merges();
std::string load_mistral_vocab_json();
// Unigram tokenizer files: T5 (32,100 pieces) and UMT5 (256,300 pieces).
std::string load_t5_tokenizer_json();
std::string load_umt5_tokenizer_json();
// Gemma: 514,906 rules, the last without a line feed, and a JSON object of
// 262,144 token ids.
std::string load_gemma_merges();
std::string load_gemma_vocab_json();
