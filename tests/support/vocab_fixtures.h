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
// - WordPiece ("bert"): "[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", then
//   every character of the lower-cased corpus with and without the escaped
//   space in front, frequent words behind it and frequent inner pieces.
// - Unigram ("t5"): "<pad>", "</s>", "<unk>", the user-defined "<sep>", then
//   characters and pieces of the corpus scored by their log frequency, with
//   a character map built here (xcda_charsmap) or none.
// - RWKV: escaped texts of every byte but "q", "Z" and 0x7F (each of which
//   still begins a longer token), corpus pieces, and the stored «\x4A»,
//   which upper-case hex reads as "Q".
// - PLaMo-2 and PLaMo-3: the 256 "<0xXX>" byte tokens and corpus pieces of
//   one to four code points scored by log frequency.
// - TEST and "none".
// The corpus, the byte-level alphabet and the trainer are in
// vocab_corpus.h.
#pragma once

#include "gguf_builder.h"
#include "vocab_corpus.h"

#include <stdint.h>

#include <string>
#include <utility>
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

// The families' vocabularies (see above).
Vocab wpm_vocab();
Vocab ugm_vocab();
Vocab rwkv_vocab();
Vocab plamo2_vocab();

// A precompiled character map: a 4-byte little-endian size, the packed
// nodes of an XOR-compressed double array over the rules' keys, and the
// NUL-terminated replacements the leaves point to. Keys must be non-empty
// and hold no zero byte.
std::vector<uint8_t> xcda_charsmap(const std::vector<std::pair<std::string, std::string>> & rules);
// The Unigram fixture's rules: full-width letters, the "fi" ligature, the
// ellipsis, tab and line feed to a space, the decomposed e-acute composed,
// the soft hyphen deleted.
const std::vector<std::pair<std::string, std::string>> & ugm_rules();

// The stored form of raw bytes in an RWKV vocabulary (lower-case hex).
std::string rwkv_escape(const std::string & bytes);

// Writes the vocabulary's arrays under "tokenizer.dade." with the model name.
void write_vocab(gguf_test_files::GgufBuilder & b, const std::string & model, const Vocab & v);

// Complete fixtures: architecture "rodiv" and the tokenizer keys.
void write_spm(gguf_test_files::GgufBuilder & b);
void write_bpe(gguf_test_files::GgufBuilder & b);
void write_grammar(gguf_test_files::GgufBuilder & b);
void write_test(gguf_test_files::GgufBuilder & b, int n_tokens);
// "bert" with the special ids written as keys.
void write_wpm(gguf_test_files::GgufBuilder & b);
// The same with its one-character tokens typed as byte tokens, which no
// WordPiece vocabulary can render (a file a load must refuse).
void write_wpm_bytes(gguf_test_files::GgufBuilder & b);
// "t5"; with_map: the character map of ugm_rules, add_space_prefix and
// remove_extra_whitespaces, else no map and every space kept as it stands
// (the lossless form).
void write_ugm(gguf_test_files::GgufBuilder & b, bool with_map);
// "rwkv" with "<unk>" (id 0) as the unknown token.
void write_rwkv(gguf_test_files::GgufBuilder & b);
void write_plamo(gguf_test_files::GgufBuilder & b, bool plamo3);
// dummy_tokens < 0: no "rodiv.vocab_size" key.
void write_none(gguf_test_files::GgufBuilder & b, int64_t dummy_tokens);

} // namespace vocab_fixtures
