// A small byte-level BPE tokenizer: a vocabulary record its owner fills, a
// tokenize function (special tokens cut out first, then the pre-tokenizer's
// expressions split each raw piece into words, then adjacent pieces merge
// in rank order, lowest first and leftmost on ties) and a decode function.
//
// The one idea: the merge-rank map is keyed by the joined pair text, so one
// lookup answers whether two adjacent pieces merge and how early. The
// Unicode helpers and the expression splitter are the language-model
// core's (dezer_unicode), called as they are.
//
// After the owner has filled the vocabulary and rebuilt its special-token
// list, tokenize and decode only read it: several calls may run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rodiv_tokenizer_bundled {

// Attribute bits of a token.
enum TokenAttribute : int32_t {
    kTokenNormal = 0,
    kTokenUnknown = 1,        // special, matched only with special parsing on
    kTokenControl = 2,        // special, matched only with special parsing on
    kTokenUserDefined = 4,    // special, always matched
    kTokenStripLeft = 8,      // whitespace bytes directly before a match are dropped
    kTokenStripRight = 16,    // whitespace bytes directly after a match are dropped
};

constexpr int32_t kTokenSpecialMask = kTokenUnknown | kTokenControl | kTokenUserDefined;

struct TokenData {
    std::string text;
    int32_t attributes = kTokenNormal;
};

// Heterogeneous lookup, so that a pair key built in a reused buffer is
// looked up without a copy.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The merge-rank map, from the pair key (left text, one zero byte, right
// text) to a rank. A vocabulary holds about a million pairs: the keys lie
// in one arena and an open-addressing table of hash tags and entry
// numbers finds them, so that loading is a few large allocations instead
// of a node per pair, and a lookup allocates nothing.
class BpeMergeRanks {
public:
    void reserve(size_t pairs, size_t key_bytes);
    // Adds the pair unless its key is present (an existing rank is kept);
    // returns whether it was added.
    bool insert(std::string_view left, std::string_view right, int32_t rank);
    // -1 when absent.
    int32_t find(std::string_view left, std::string_view right) const;
    size_t size() const { return entries_.size(); }
    size_t key_bytes() const { return arena_.size(); }

private:
    struct Entry {
        uint32_t offset;  // of the key in the arena
        uint32_t length;
        int32_t rank;
    };
    // The slot holding the key, or the empty slot where it belongs.
    size_t probe(std::string_view key, uint64_t hash) const;
    void grow(size_t slots);

    std::vector<char> arena_;
    std::vector<Entry> entries_;
    std::vector<uint64_t> slots_;  // 0: empty; else hash tag << 32 | entry number + 1
};

struct BpeVocabulary {
    std::unordered_map<std::string, int32_t, TextHash, std::equal_to<>> token_to_id;
    std::unordered_map<int32_t, TokenData> id_to_token;
    BpeMergeRanks merge_ranks;
    // Special ids, longest text first (rebuild_special_tokens_cache).
    std::vector<int32_t> special_tokens;
    int32_t pre_tokenizer_type = 0;

    // -1 when absent.
    int32_t text_to_token(std::string_view text) const;
    int32_t find_bpe_rank(std::string_view left, std::string_view right) const;
    // "rodiv tokenizer saw unknown token id: <id>" for an id without entry.
    const TokenData & require_token_data(int32_t id) const;
};

void rebuild_special_tokens_cache(BpeVocabulary & vocab);

// The expressions a pre-tokenizer type selects, in the order the splitter
// applies them, and whether words come back in the byte-level alphabet.
struct BpeSplitSettings {
    std::vector<std::string> expressions;
    bool byte_encoding = true;
};
BpeSplitSettings bpe_split_settings(int32_t pre_tokenizer_type);

std::vector<int32_t> tokenize_bpe(const BpeVocabulary & vocab, const std::string & text, bool parse_special);
std::string decode_bpe(const BpeVocabulary & vocab, const std::vector<int32_t> & ids, bool skip_special);

// The merge session of one tokenize call: its buffers are reused from word
// to word. Exposed for the tests of the merge order.
struct llm_symbol {
    int32_t prev = -1;
    int32_t next = -1;
    const char * text = nullptr;  // start of its bytes in the current word
    int64_t n = 0;                // byte count; 0 once merged into its left neighbour
};

struct llm_bigram_bpe {
    int32_t left = -1;
    int32_t right = -1;
    int64_t size = 0;  // byte length of the merged text (left text then right text)
    int32_t rank = -1;
};

class llm_tokenizer_bpe_session {
public:
    llm_tokenizer_bpe_session(const BpeVocabulary & vocab, const BpeSplitSettings & settings);

    // Appends the ids of one raw piece.
    void tokenize(const std::string & piece, std::vector<int32_t> & out);
    void add_new_bigram(int32_t left, int32_t right);

private:
    void merge_word();
    void append_symbol_ids(std::vector<int32_t> & out);

    const BpeVocabulary & vocab_;
    const BpeSplitSettings & settings_;
    std::vector<llm_symbol> symbols_;
    std::vector<llm_symbol> symbols_final_;
    std::vector<llm_bigram_bpe> queue_;  // binary heap by (rank, left)
};

}  // namespace rodiv_tokenizer_bundled
