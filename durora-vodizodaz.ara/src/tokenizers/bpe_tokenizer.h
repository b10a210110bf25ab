// Byte-pair encoding over merge rules, the common encoder of the CLIP,
// Gemma, Mistral, Qwen2 and SenseNova-U1 tokenizers. Text is cut around the
// special tokens, pre-split by a regular expression into words, each word
// becomes symbols (one per byte through the fixed byte-to-character table,
// or one per code point), adjacent symbols merge by rank until no ranked
// pair is left, and the symbols are looked up in the vocabulary; unknown
// symbols become the unknown id or, with byte fallback, "<0xXX>" byte
// tokens.
//
// The merge rounds are those of the classic loop (each round merges every
// non-overlapping occurrence of the lowest-ranked pair, left to right), but
// found through a heap of candidate pairs instead of a rescan per round, so
// a long word (Gemma merges a whole segment as one word) costs k log k, not
// k squared. The subclasses fill the tables; this class holds none of its
// own data.
#pragma once

#include "core/regex.h"
#include "tokenizers/flat_hash_map.h"
#include "tokenizers/tokenizer.h"

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Hash of a (left, right) symbol pair.
struct SymbolPairHash {
    size_t operator()(const std::pair<std::u32string, std::u32string> & pair) const noexcept;
};

class BPETokenizer : public Tokenizer {
  public:
    // An empty pattern leaves the pre-split out (a whole segment is one
    // word); a pattern that does not compile throws std::runtime_error
    // "invalid tokenizer regex: <reason>".
    explicit BPETokenizer(const std::string & pattern);
    ~BPETokenizer() override;

    std::unique_ptr<dv::Regex>                                   pre_tokenizer;
    std::map<int32_t, std::u32string>                            byte_encoder;
    std::map<std::u32string, int32_t>                            byte_decoder;
    // The vocabulary and the merge ranks are flat hash tables: only lookups
    // are made in them, and a vocabulary of several hundred thousand
    // entries builds and frees several times faster than as trees.
    FlatHashMap<std::u32string, int32_t, std::hash<std::u32string>>                      encoder;
    FlatHashMap<int32_t, std::u32string, std::hash<int32_t>>                             decoder;
    FlatHashMap<std::pair<std::u32string, std::u32string>, int32_t, SymbolPairHash> bpe_ranks;
    int32_t                                                      vocab_size    = 0;
    int32_t                                                      merges_count  = 0;
    bool                                                         byte_level    = true;
    bool                                                         byte_fallback = false;

    // The 256 (byte, character) pairs: bytes 33-126, 161-172 and 174-255 as
    // the code point of the same value, in that order, then the other 68
    // bytes in ascending order as U+0100, U+0101, ... U+0143.
    static const std::vector<std::pair<int32_t, std::u32string>> & bytes_to_unicode();
    // The delimiter-terminated pieces of a UTF-8 text, delimiter dropped;
    // text after the last delimiter is not a piece. Malformed UTF-8 throws
    // std::range_error.
    static std::vector<std::u32string> split_utf32(const std::string & text, char32_t delimiter);

    // The non-empty matches of the pre-split pattern (the whole text without
    // one); false with the matcher's reason on invalid UTF-8.
    bool token_split(const std::string & text, std::vector<std::string> & pieces, std::string * error) const;
    // The merged symbols of one word, the last carrying end_of_word_suffix.
    std::vector<std::u32string> bpe(const std::u32string & word) const;

    bool        encode(const std::string & text, std::vector<int32_t> & ids, const TokenPieceCallback & on_piece,
                       std::string * error) override;
    // The stored text of the id (byte characters are not turned back into
    // bytes); an unknown id throws std::out_of_range.
    std::string decode_token(int32_t id) const override;

  protected:
    // Fills byte_encoder and byte_decoder from bytes_to_unicode.
    void load_byte_tables();
    // Ranks the "left right" lines from `first` on, rank 0 first (a line
    // without a space is the rule (line, line)); a repeated rule keeps its
    // last rank. Sets merges_count.
    void load_ranks(const std::vector<std::u32string> & lines, size_t first);
    // Left followed by right of one "left right" rule line (the line twice
    // for a line without a space).
    static std::u32string rule_join(const std::u32string & line);
    // Numbers the texts in order into encoder and decoder (a later equal
    // text takes the id) and sets vocab_size.
    void load_vocab_list(std::vector<std::u32string> && texts);
    // The vocabulary from a JSON object of text to id, and the ranks of the
    // merges text's terminated lines (no header). Text that is not JSON, a
    // root that is not an object or an id that is not a 32-bit integer
    // throws std::runtime_error naming `owner` ("Gemma tokenizer", ...).
    void load_vocab_json_and_merges(const std::string & merges_text, const std::string & vocab_text,
                                    const char * owner);
};
