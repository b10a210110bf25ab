// Vocabularies for tests, generated at test time and written into GGUF
// metadata with GgufBuilder.
//
// - SPM: "<unk>", "<s>", "</s>", the 256 "<0xXX>" byte tokens, then a few
//   hundred pieces (substrings of the corpus words with the escaped space in
//   front) scored by how often they occur in the corpus.
// - BPE: the 256 symbols of the byte-level alphabet, the merges a small
//   trainer learns from the same corpus, pre-tokenizer "rodiv-bpe", and the
//   control tokens "<|endoftext|>" and "<|im_end|>".
// - grammar: a small SentencePiece table whose pieces the grammar tests
//   reason about one by one (grammar_vocab below).
// - TEST and "none".
// The corpus, the byte-level alphabet and the trainer are in
// vocab_corpus.h.
#pragma once

#include "gguf_builder.h"
#include "vocab_corpus.h"

#include <stdint.h>

#include <string>
#include <vector>

namespace vocab_fixtures {

// Token types of the "tokenizer.dade.token_type" array.
enum : int32_t { TT_NORMAL = 1, TT_UNKNOWN = 2, TT_CONTROL = 3, TT_USER_DEFINED = 4, TT_UNUSED = 5, TT_BYTE = 6 };

// The escaped space U+2581.
inline const std::string k_space_mark = "\xE2\x96\x81";

struct Vocab {
    std::vector<std::string> tokens;
    std::vector<float>       scores;   // empty: no score array
    std::vector<int32_t>     types;    // empty: no type array
    std::vector<std::string> merges;   // "left right", empty: no merge array

    int32_t add(const std::string & text, float score = 0.0f, int32_t type = TT_NORMAL);
    int32_t id(const std::string & text) const;  // -1 when absent
};

Vocab spm_vocab();
Vocab bpe_vocab();
// 40 tokens: "<unk>", "<s>", "</s>" (end of sequence), "<end_of_turn>" (end
// of turn), the byte token "<0xC3>" (a lone lead byte of a two-byte
// character), the letters a to z, "H", "{", "}", the space, "é", and the
// pieces "ab", "ad", "Hel" and "lo {".
Vocab grammar_vocab();

// Writes the vocabulary's arrays under "tokenizer.dade." with the model name.
void write_vocab(gguf_test_files::GgufBuilder & b, const std::string & model, const Vocab & v);

// Complete fixtures: architecture "rodiv" and the tokenizer keys.
void write_spm(gguf_test_files::GgufBuilder & b);
void write_bpe(gguf_test_files::GgufBuilder & b);
void write_grammar(gguf_test_files::GgufBuilder & b);
void write_test(gguf_test_files::GgufBuilder & b, int n_tokens);
// dummy_tokens < 0: no "rodiv.vocab_size" key.
void write_none(gguf_test_files::GgufBuilder & b, int64_t dummy_tokens);

} // namespace vocab_fixtures
