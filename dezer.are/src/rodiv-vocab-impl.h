// The vocabulary's private record and the tokenizer sessions, shared by the
// files of the vocabulary component (loading and queries, the SentencePiece
// session, the BPE session and its expressions, and the other families:
// WordPiece, Unigram, RWKV, PLaMo-2, hybrid DNA and whitespace).
#pragma once

#include "rodiv-vocab.h"

#include <array>
#include <climits>
#include <functional>
#include <set>
#include <stdexcept>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// The escaped space U+2581.
inline constexpr const char * k_escaped_space = "\xE2\x96\x81";

// The pre-tokenizer types (rows of the type table) whose behaviour the
// vocabulary's code tests by number.
inline constexpr int k_pre_gemma4   = 50;
inline constexpr int k_pre_mmbert   = 60;
inline constexpr int k_pre_flint    = 62;
inline constexpr int k_pre_nemotron = 64;
inline constexpr int k_pre_soprano  = 65;

// Two neighbouring characters (up to 4 bytes each) as one key. Characters
// that pack alike only ever keep text together, never split it wrongly.
inline uint64_t spm_junction(const char * a, size_t na, const char * b, size_t nb) {
    uint64_t k = 0;
    for (size_t i = 0; i < na && i < 4; ++i) {
        k |= uint64_t(uint8_t(a[i])) << (8 * i);
    }
    for (size_t i = 0; i < nb && i < 4; ++i) {
        k |= uint64_t(uint8_t(b[i])) << (32 + 8 * i);
    }
    return k;
}

// Spreads a hash over all its bits, for picking a slot.
inline uint64_t mix_bits(uint64_t h) {
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    return h;
}

// A set of pairs of neighbouring characters, keyed by spm_junction: pairs of
// two ASCII characters in a bit table, the others in an open-addressed set.
// Text cut between two characters whose pair is not in the set of a
// tokenizer's joins splits into parts that merge independently.
struct char_pair_set {
    // Replaces the set by the given keys (duplicates allowed).
    void build(std::vector<uint64_t> keys);

    // For two ASCII characters.
    bool holds_ascii(uint8_t a, uint8_t b) const {
        const unsigned bit = unsigned(a) * 128 + b;
        return (ascii_pairs[bit / 64] >> (bit % 64)) & 1;
    }

    bool holds(uint64_t k) const {
        if ((k & 0xFFFFFF80FFFFFF80ull) == 0) {  // two ASCII characters
            return holds_ascii(uint8_t(k), uint8_t(k >> 32));
        }
        if (k == 0) {
            return holds_zero;
        }
        for (size_t i = size_t(mix_bits(k)) & mask;; i = (i + 1) & mask) {
            if (keys[i] == k) {
                return true;
            }
            if (keys[i] == 0) {
                return false;
            }
        }
    }

  private:
    uint64_t              ascii_pairs[128 * 128 / 64] = {};  // bit a * 128 + b
    std::vector<uint64_t> keys = std::vector<uint64_t>(1, 0);  // 0: empty; key 0 itself is holds_zero
    size_t                mask       = 0;
    bool                  holds_zero = false;
};

// The SentencePiece tokenize path's look-ups, in flat tables built once per
// vocabulary:
// - token texts in an open-addressed table keyed by a polynomial hash, so a
//   merge finds the hash of its joined text from the hashes of its halves
//   (hash(a b) = hash(a) * k_mul^|b| + hash(b)) without reading the bytes;
// - the token of each single ASCII character, without hashing;
// - every pair of neighbouring characters inside some token text: text cut
//   between two characters that no token holds side by side splits into
//   parts that merge independently. Pairs of ASCII characters sit in a bit
//   table, the others in an open-addressed set of spm_junction keys.
struct spm_index {
    static constexpr uint64_t k_mul = 0x100000001B3ull;

    static uint64_t extend(uint64_t h, uint8_t b) { return h * k_mul + b + 1; }
    static uint64_t hash(const char * p, size_t n) {
        uint64_t h = 0;
        for (size_t i = 0; i < n; ++i) {
            h = extend(h, uint8_t(p[i]));
        }
        return h;
    }
    // The hash of a text joined from a left part and a right part of nb bytes;
    // nb must not exceed max_len().
    uint64_t join(uint64_t ha, uint64_t hb, size_t nb) const { return ha * pow[nb] + hb; }

    // The longest token text in bytes, at least 4 (one character).
    size_t max_len() const { return pow.size() - 1; }

    // The token whose text is the n bytes at p (h = hash(p, n)), or
    // RODIV_TOKEN_NULL.
    rodiv_token find(const char * p, size_t n, uint64_t h) const {
        const uint64_t m = mix(h);
        for (size_t i = size_t(m) & mask;; i = (i + 1) & mask) {
            const slot & s = slots[i];
            if (s.id < 0) {
                return RODIV_TOKEN_NULL;
            }
            if (s.tag == uint32_t(m >> 32) && text_offs[size_t(s.id) + 1] - text_offs[size_t(s.id)] == n) {
                // Token texts are short: a loop beats a call to memcmp.
                const char * t = texts.data() + text_offs[size_t(s.id)];
                size_t       k = 0;
                while (k < n && t[k] == p[k]) {
                    ++k;
                }
                if (k == n) {
                    return s.id;
                }
            }
        }
    }
    rodiv_token find(const char * p, size_t n) const { return find(p, n, hash(p, n)); }

    // The token of an ASCII character, or RODIV_TOKEN_NULL.
    rodiv_token ascii_token(uint8_t c) const { return ascii[c]; }

    // The byte token of a byte, or RODIV_TOKEN_NULL.
    rodiv_token byte_token(uint8_t c) const { return bytes[c]; }

    // The byte length of the UTF-8 character that starts with c (1 for a
    // stray continuation byte).
    static size_t char_len(uint8_t c) {
        static constexpr uint8_t len[16] = { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4 };
        return len[c >> 4];
    }

    float score(rodiv_token id) const { return scores[size_t(id)]; }

    // joins for two ASCII characters.
    bool joins_ascii(uint8_t a, uint8_t b) const { return pairs.holds_ascii(a, b); }

    // Whether some token holds the two characters packed in k (see
    // spm_junction) side by side.
    bool joins(uint64_t k) const { return pairs.holds(k); }

    // byte_tokens: the byte token of each of the 256 bytes, negative where
    // there is none (empty: none at all).
    void build(const std::vector<rodiv_vocab::token_data> & tokens, const std::vector<rodiv_token> & byte_tokens);

    static uint64_t mix(uint64_t h) { return mix_bits(h); }

  private:
    struct slot {
        uint32_t    tag;
        rodiv_token id;  // -1: empty
    };
    std::vector<slot>     slots;
    size_t                mask = 0;
    std::string           texts;      // every token text, one after the other
    std::vector<uint32_t> text_offs;  // token i: texts[text_offs[i], text_offs[i + 1])
    std::vector<float>    scores;
    std::vector<uint64_t> pow;        // k_mul^n
    rodiv_token           ascii[128] = {};
    rodiv_token           bytes[256] = {};
    char_pair_set         pairs;  // every pair of neighbouring characters inside a token text
};

// A byte trie over token texts: each node has at most one child per byte
// and may hold a value. Children live in one open-addressed table keyed by
// (node, byte), the root's in a table of 256, so a step is one probe
// whatever the node's fan-out.
struct naive_trie {
    naive_trie();

    // Walks or creates one child per byte and sets the last node's value
    // (inserting a text again overwrites it).
    void insert(std::string_view text, int32_t value);

    // The child of node for byte c, 0 when none (node 0 is the root, which is
    // no node's child).
    int32_t child(int32_t node, uint8_t c) const {
        if (node == 0) {
            return root[c];
        }
        const uint64_t key = (uint64_t(node) << 8) | c;
        for (size_t i = size_t(mix_bits(key)) & mask;; i = (i + 1) & mask) {
            if (slots[i].key == key) {
                return slots[i].child;
            }
            if (slots[i].key == 0) {
                return 0;
            }
        }
    }
    bool    has_value(int32_t node) const { return values[size_t(node)] != k_none; }
    int32_t value(int32_t node) const { return values[size_t(node)]; }
    bool    empty() const { return values.size() == 1; }

  private:
    static constexpr int32_t k_none = INT32_MIN;
    struct slot {
        uint64_t key;  // (node << 8) | byte; 0: empty (the root has no slots)
        int32_t  child;
    };
    void grow();

    std::array<int32_t, 256> root{};
    std::vector<slot>        slots;
    size_t                   mask = 0;
    size_t                   used = 0;
    std::vector<int32_t>     values;  // per node, k_none when it holds none
};

// A fragment of the special-token partition: a stretch of the caller's text
// or one token.
struct fragment_buffer_variant {
    bool                is_token;
    rodiv_token         token;
    const std::string * raw_text;  // null in token fragments
    int64_t             offset;
    int64_t             length;

    static fragment_buffer_variant raw(const std::string & text, int64_t offset, int64_t length);
    static fragment_buffer_variant tok(rodiv_token id) { return { true, id, nullptr, 0, 0 }; }
};

struct rodiv_vocab::impl {
    // Merge pairs are looked up as views of the symbols being merged.
    struct pair_hash {
        using is_transparent = void;
        size_t operator()(const std::pair<std::string_view, std::string_view> & p) const {
            return std::hash<std::string_view>{}(p.first) ^ (std::hash<std::string_view>{}(p.second) << 1);
        }
        size_t operator()(const std::pair<std::string, std::string> & p) const {
            return (*this)(std::pair<std::string_view, std::string_view>(p.first, p.second));
        }
    };
    struct pair_equal {
        using is_transparent = void;
        template <typename A, typename B> bool operator()(const A & a, const B & b) const {
            return std::string_view(a.first) == std::string_view(b.first) &&
                   std::string_view(a.second) == std::string_view(b.second);
        }
    };

    uint32_t n_token_types = 0;

    std::string tokenizer_model;
    std::string tokenizer_pre;

    enum rodiv_vocab_type type     = RODIV_VOCAB_TYPE_SPM;
    int                   pre_type = 0;

    int max_token_len = 0;

    rodiv_token special_bos_id  = 1;
    rodiv_token special_eos_id  = 2;
    rodiv_token special_eot_id  = RODIV_TOKEN_NULL;
    rodiv_token special_eom_id  = RODIV_TOKEN_NULL;
    rodiv_token special_unk_id  = 0;
    rodiv_token special_sep_id  = RODIV_TOKEN_NULL;
    rodiv_token special_pad_id  = RODIV_TOKEN_NULL;
    rodiv_token special_mask_id = RODIV_TOKEN_NULL;

    rodiv_token newline_id = 13;

    rodiv_token special_fim_pre_id = RODIV_TOKEN_NULL;
    rodiv_token special_fim_suf_id = RODIV_TOKEN_NULL;
    rodiv_token special_fim_mid_id = RODIV_TOKEN_NULL;
    rodiv_token special_fim_pad_id = RODIV_TOKEN_NULL;
    rodiv_token special_fim_rep_id = RODIV_TOKEN_NULL;
    rodiv_token special_fim_sep_id = RODIV_TOKEN_NULL;

    bool add_space_prefix           = false;
    bool add_bos                    = false;
    bool add_eos                    = false;
    bool add_sep                    = false;
    bool dna_auto_tags              = false;
    bool ignore_merges              = false;
    bool clean_spaces               = false;
    bool remove_extra_whitespaces   = false;
    bool escape_whitespaces         = true;
    bool treat_whitespace_as_suffix = false;

    normalizer_options normalizer;

    uint32_t metaspace_prepend_scheme = 0;  // 0 never, 1 first, 2 always

    // Looked up with views of the caller's bytes, without building strings.
    struct text_hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, rodiv_token, text_hash, std::equal_to<>> token_to_id;
    std::vector<token_data>                      id_to_token;

    std::vector<rodiv_token> special_tokens_cache;
    std::vector<std::string> token_to_piece_cache;

    std::unordered_map<std::pair<std::string, std::string>, int, pair_hash, pair_equal> bpe_ranks;

    std::set<rodiv_token> special_eog_ids;

    std::vector<rodiv_token> suppress_tokens;

    std::unique_ptr<llm_tokenizer> tokenizer;

    std::vector<char> precompiled_charsmap;

    // The texts of special_tokens_cache in a byte trie, so that one walk over
    // the input finds every occurrence of every special token; a node's rank
    // is the position of its token in the cache (-1: no token ends there).
    struct trie_node {
        std::vector<std::pair<uint8_t, int32_t>> next;  // sorted by byte
        int32_t                                  rank = -1;
    };
    std::vector<trie_node>      special_trie;
    std::array<int32_t, 256>    special_trie_root{};  // the root's child for each byte, 0: none
    void build_special_trie();

    // SentencePiece look-ups of the tokenize path, built with the tokenizer.
    spm_index spm;

    // WordPiece: every token text (as token_to_id holds it), for the
    // longest-match walk.
    naive_trie wpm_trie;

    // BPE: the last character of a merge's left text next to the first of
    // its right text, for every merge, built with the tokenizer. A merge
    // never joins two neighbours whose pair is missing here.
    char_pair_set bpe_joins;
    void          build_bpe_joins();

    // SentencePiece: the token of every byte, k_no_byte_token where none.
    static constexpr rodiv_token k_no_byte_token = -2;
    std::vector<rodiv_token>     byte_tokens;

    const rodiv_vocab & vocab;

    explicit impl(const rodiv_vocab & vocab) : vocab(vocab) {}

    void load(rodiv_model_loader & ml, const LLM_KV & kv);
    bool load_bpe_ranks(const gguf_context * ctx, const LLM_KV & kv);
    void init_tokenizer(enum rodiv_vocab_type type);

    void load_special_tokens();                        // recognition, unused marks, end-of-generation set
    void load_strip_rules(rodiv_model_loader & ml, const LLM_KV & kv);
    // Refuses a byte token its kind cannot render, naming it and the rule.
    void check_byte_tokens() const;

    std::vector<rodiv_token> tokenize(const std::string & raw_text, bool add_special, bool parse_special) const;
    // Cuts every raw-text fragment of the list at the special tokens, in
    // place.
    void tokenizer_st_partition(std::vector<fragment_buffer_variant> & buffer, bool parse_special) const;
    int32_t token_to_piece(rodiv_token token, char * buf, int32_t length, int32_t lstrip, bool special) const;
    std::string token_to_piece_for_cache(rodiv_token token, bool special) const;
    int32_t detokenize(const rodiv_token * tokens, int32_t n_tokens, char * text, int32_t text_len_max,
                       bool remove_special, bool unparse_special) const;

    rodiv_token_attr token_get_attr(rodiv_token id) const;
    uint8_t          token_to_byte(rodiv_token id) const;
    rodiv_token      byte_to_token(uint8_t ch) const;
    bool             has_attr(rodiv_token id, int bits) const;

    // The id of a token text; std::out_of_range when it is no token.
    rodiv_token id_of_text(std::string_view text) const;

    // Sets (or clears) attribute bits of the token with that text; the text
    // must be a token (std::out_of_range otherwise).
    void set_token_attr(const std::string & text, int bits, bool value);

    void print_info() const;
};

// Appends a begin, end or separator token the vocabulary's flags ask for; a
// vocabulary without that token cannot serve the request.
inline void rodiv_push_required(std::vector<rodiv_token> & out, rodiv_token id, const char * what) {
    if (id == RODIV_TOKEN_NULL) {
        throw std::runtime_error(std::string("the vocabulary asks for a ") + what + " token but has none");
    }
    out.push_back(id);
}

// The candidate merges of one part of text being merged, as a binary heap
// of symbol indices: a symbol whose join with its right neighbour is a
// candidate is in it once, and its place is kept, so a candidate that
// changes is moved where it stands instead of being pushed again and left
// behind stale. The heap never holds more entries than the part has
// symbols. before(a, b): symbol a's candidate is taken before b's.
struct symbol_heap {
    // Empties the heap for a part of n symbols.
    void reset(size_t n) {
        heap.clear();
        if (n > slot.capacity()) {
            // Room for exactly this part, the old room freed first.
            std::vector<int32_t>().swap(slot);
            std::vector<int32_t>().swap(heap);
            slot.reserve(n);
            heap.reserve(n);
        }
        slot.assign(n, -1);
    }
    bool    empty() const { return heap.empty(); }
    int32_t top() const { return heap[0]; }

    // After symbol i's candidate changed: has says whether it has one now.
    template <class Before> void set(int32_t i, bool has, Before before) {
        const int32_t at = slot[size_t(i)];
        if (at < 0) {
            if (has) {
                heap.push_back(i);
                slot[size_t(i)] = int32_t(heap.size()) - 1;
                sift_up(heap.size() - 1, before);
            }
            return;
        }
        if (!has) {
            const int32_t last = heap.back();
            heap.pop_back();
            slot[size_t(i)] = -1;
            if (last == i) {
                return;
            }
            heap[size_t(at)]   = last;
            slot[size_t(last)] = at;
        }
        sift_down(sift_up(size_t(at), before), before);
    }

  private:
    template <class Before> size_t sift_up(size_t at, Before before) {
        const int32_t i = heap[at];
        while (at > 0) {
            const size_t up = (at - 1) / 2;
            if (!before(i, heap[up])) {
                break;
            }
            heap[at]               = heap[up];
            slot[size_t(heap[at])] = int32_t(at);
            at                     = up;
        }
        heap[at]        = i;
        slot[size_t(i)] = int32_t(at);
        return at;
    }
    template <class Before> void sift_down(size_t at, Before before) {
        const int32_t i = heap[at];
        while (true) {
            size_t down = 2 * at + 1;
            if (down >= heap.size()) {
                break;
            }
            if (down + 1 < heap.size() && before(heap[down + 1], heap[down])) {
                ++down;
            }
            if (!before(heap[down], i)) {
                break;
            }
            heap[at]               = heap[down];
            slot[size_t(heap[at])] = int32_t(at);
            at                     = down;
        }
        heap[at]        = i;
        slot[size_t(i)] = int32_t(at);
    }

    std::vector<int32_t> heap;  // symbol indices
    std::vector<int32_t> slot;  // per symbol: its place in heap, -1 when none
};

// SentencePiece text merged by score; one session serves the stretches of
// one tokenize call, so its buffers are reused.
struct llm_tokenizer_spm_session {
    llm_tokenizer_spm_session(const rodiv_vocab & vocab, const spm_index & index) : vocab(vocab), index(index) {}

    // Tokenizes raw text: its spaces escaped, behind an escaped space when
    // space_prefix is set.
    void tokenize(std::string_view raw, bool space_prefix, std::vector<rodiv_token> & output);

  private:
    // A character or merged run of characters; merged-away symbols keep
    // their slot with length 0.
    struct symbol {
        const char * text;  // into the caller's text
        int32_t      prev;  // -1: none
        int32_t      next;  // -1: none
        uint32_t     n;
        rodiv_token  id;  // the token of the text when known (merged), else RODIV_TOKEN_NULL
        uint64_t     h;   // spm_index::hash of the text
    };
    struct llm_bigram_spm {
        int32_t     left;
        int32_t     right;
        float       score;
        uint32_t    size;
        rodiv_token id;
        uint64_t    h;
    };
    // merge_by_heap: what a symbol and its right neighbour join into.
    struct candidate {
        uint64_t    h;
        float       score;
        rodiv_token id;  // RODIV_TOKEN_NULL: no token
    };

    // Parts of at most this many symbols merge by scanning, longer ones by
    // a heap.
    static constexpr size_t k_scan_max = 16;

    // Zero bytes behind the escaped text, so that the 4 bytes at the start
    // of any character can be read at once.
    static constexpr size_t k_pad = 3;

    // The candidate of two neighbours (either -1: none) into b, the slot the
    // merging road keeps for the left one; id RODIV_TOKEN_NULL when their
    // joined text is no token.
    void try_add_bigram(int32_t left, int32_t right, llm_bigram_spm & b) const;
    // Joins symbol left and its right neighbour into the token of b.
    void merge(int32_t left, const llm_bigram_spm & b);
    // Appends the token of the n bytes at p (id, when known), or their byte
    // tokens when they are no token.
    void emit(const char * p, size_t n, rodiv_token id, std::vector<rodiv_token> & output);

    // Merges one part of the text: the characters from p to end.
    void merge_part(const char * p, const char * end, std::vector<rodiv_token> & output);

    // Text repeats its words, so the tokens of the parts merged so far are
    // kept for the rest of the call: parts of up to k_cache_text_max bytes,
    // at most k_cache_slots / 2 of them.
    static constexpr size_t k_cache_text_max = 64;
    static constexpr size_t k_cache_slots    = 16384;
    struct cached_part {
        uint64_t h;
        uint32_t text;    // into cache_texts
        uint32_t ids;     // into cache_ids
        uint16_t text_n;  // 0: empty slot
        uint16_t ids_n;
    };
    const cached_part * cache_find(const char * p, size_t n, uint64_t h) const;
    void cache_add(const char * p, size_t n, uint64_t h, const rodiv_token * ids, size_t ids_n);

    void merge_by_heap();
    void merge_by_scan();

    const rodiv_vocab &         vocab;
    const spm_index &           index;
    std::vector<symbol>         symbols;
    std::vector<llm_bigram_spm> best;        // merge_by_scan: the candidate of each symbol and its right neighbour
    std::vector<candidate>      candidates;  // merge_by_heap: the same, kept smaller for long parts
    symbol_heap                 heap;        // merge_by_heap: highest score first, the leftmost on ties
    std::string                 escaped;     // the text being tokenized, with k_pad zero bytes behind it

    std::vector<cached_part> cache;  // open-addressed by spm_index::mix(h); empty until needed
    size_t                   cache_used = 0;
    std::string              cache_texts;
    std::vector<rodiv_token> cache_ids;
};

// One tokenize call of a byte-level BPE vocabulary: words cut by the
// pre-tokenizer expressions, merged by rank, emitted as ids. A word is cut
// further where no merge can join two neighbouring characters, and each
// part's pieces are emitted as soon as it is merged, so beyond its words and
// output a call holds the state of one part, 28 bytes per character.
struct llm_tokenizer_bpe_session {
    llm_tokenizer_bpe_session(const rodiv_vocab & vocab, const llm_tokenizer_bpe & tokenizer,
                              const char_pair_set & joins)
        : vocab(vocab), tokenizer(tokenizer), joins(joins) {}
    virtual ~llm_tokenizer_bpe_session() = default;

    virtual void tokenize(const std::string & text, std::vector<rodiv_token> & output);

    // Add the begin or end token when the vocabulary asks for it.
    bool append_bos(std::vector<rodiv_token> & output) const;
    bool append_eos(std::vector<rodiv_token> & output) const;

  private:
    // One character or merged run of characters of the part being merged:
    // the live symbols form a list in text order, which a symbol merged into
    // its left neighbour leaves.
    struct symbol {
        uint32_t start;  // byte offset in the word
        uint32_t n;      // byte length
        int32_t  prev;   // -1: none
        int32_t  next;   // -1: none
    };
    // Merges the characters from begin to end of a word by rank (the lowest
    // first, the leftmost on ties) and emits the pieces.
    void merge_part(std::string_view word, size_t begin, size_t end, std::vector<rodiv_token> & output);
    // Appends the id of a piece, or its byte tokens when it is no token.
    void emit(std::string_view piece, std::vector<rodiv_token> & output) const;

    const rodiv_vocab &       vocab;
    const llm_tokenizer_bpe & tokenizer;
    const char_pair_set &     joins;

    std::vector<symbol>      symbols;
    std::vector<int32_t>     ranks;  // per symbol: the merge rank with its right neighbour, -1 when none
    symbol_heap              heap;   // the symbols whose rank is not -1
    std::vector<std::string> words;  // the words of the current stretch
};

// Appends the unknown token for text no token covers; a vocabulary without
// one cannot serve the text (an id of -1 would reach the model).
inline void rodiv_push_unknown(std::vector<rodiv_token> & out, rodiv_token unk, const char * family) {
    if (unk == RODIV_TOKEN_NULL) {
        throw std::runtime_error(std::string("the text holds a piece that no ") + family +
                                 " token covers, and the vocabulary has no unknown token");
    }
    out.push_back(unk);
}

// WordPiece: words normalised under the vocabulary's options, each covered
// by the longest tokens from its start ("\u2581" marks the start); a word
// that cannot be covered is one unknown token.
struct llm_tokenizer_wpm_session {
    // trie: every token text with its id.
    llm_tokenizer_wpm_session(const rodiv_vocab & vocab, const naive_trie & trie) : vocab(vocab), trie(trie) {}

    void tokenize(const std::string & text, std::vector<rodiv_token> & output);

    // The words of a text (the list preprocess gives).
    static std::vector<std::string> preprocess(const std::string & text, const rodiv_vocab::normalizer_options & opts);

  private:
    void word(const std::string & w, std::vector<rodiv_token> & output);

    const rodiv_vocab & vocab;
    const naive_trie &  trie;
    std::string         marked;  // the word being covered, behind the escaped space
};

// Unigram: the tokenizer holds the character map and two tries; a session
// normalises a text and picks the segmentation of the highest total score.
struct llm_tokenizer_ugm : llm_tokenizer {
    // charsmap: the vocabulary's map bytes, which must outlive the tokenizer.
    llm_tokenizer_ugm(const rodiv_vocab & vocab, const std::vector<char> & charsmap);

    const char * prefix_replacements      = nullptr;
    size_t       prefix_replacements_size = 0;
    const uint32_t * xcda_array           = nullptr;
    size_t           xcda_array_size      = 0;

    naive_trie user_defined_token_matcher;
    naive_trie token_matcher;

    float min_score           = 3.40282347e38f;
    float unknown_token_score_penalty = 10.0f;
    float unknown_token_score = 0.0f;

    std::vector<double> scores;  // per token: its score in the search (0 for user-defined tokens)

  private:
    std::vector<uint32_t> nodes;  // the node array, copied so its entries are aligned
};

struct llm_tokenizer_ugm_session {
    // How normalize treats spaces: the vocabulary's flags by default.
    struct space_rules {
        bool escape  = true;   // spaces become U+2581
        bool prepend = false;  // one space before the first run
        bool append  = false;  // one space at the end
        bool merge   = false;  // one space before every run, no other spaces
    };

    llm_tokenizer_ugm_session(const rodiv_vocab & vocab, const llm_tokenizer_ugm & tokenizer);

    void tokenize(const std::string & text, std::vector<rodiv_token> & output);
    void normalize(const std::string & input, std::string & normalized) const;
    void normalize(const std::string & input, std::string & normalized, const space_rules & rules) const;

    struct normalization_result {
        const char * normalized;
        size_t       normalized_len;
        size_t       consumed_input;
    };
    normalization_result normalize_prefix(const std::string & input, size_t input_offset) const;

  private:
    struct best_tokenization {
        rodiv_token token_id;
        size_t      input_offset;
        double      score_sum;
    };

    const rodiv_vocab &       vocab;
    const llm_tokenizer_ugm & tokenizer;
    rodiv_token               unk_id;
    std::string               normalized;
    std::string               fffd;  // the bytes of U+FFFD, for input that is no UTF-8
    std::string               cpt;   // the bytes of one code point passed on unchanged
    std::vector<best_tokenization> best;
};

// RWKV: stored token texts are escaped; the trie holds their raw bytes.
struct llm_tokenizer_rwkv : llm_tokenizer {
    explicit llm_tokenizer_rwkv(const rodiv_vocab & vocab);
    naive_trie token_matcher;
};

struct llm_tokenizer_rwkv_session {
    llm_tokenizer_rwkv_session(const rodiv_vocab & vocab, const llm_tokenizer_rwkv & tokenizer);
    void tokenize(const std::string & text, std::vector<rodiv_token> & output);

  private:
    const rodiv_vocab &        vocab;
    const llm_tokenizer_rwkv & tokenizer;
};

// PLaMo-2 and PLaMo-3: the split of highest summed score over code points,
// by a walk from the text's end over a flat table of suffix blocks; code
// points no piece covers fall back to byte tokens.
struct llm_tokenizer_plamo2 : llm_tokenizer {
    explicit llm_tokenizer_plamo2(bool plamo3_mode) : plamo3_mode(plamo3_mode) {}

    // Throws std::runtime_error when a byte value has no byte token.
    void build(const rodiv_vocab & vocab);

    std::vector<rodiv_token> encode(const std::string & text) const;
    std::vector<rodiv_token> encode_cpts(const std::vector<uint32_t> & cpts) const;

    static constexpr int32_t k_invalid_score = -20000000;
    static constexpr int32_t k_unknown_score = -10000000;

    struct table_row {
        int32_t piece_length;
        int32_t token_id;
        int32_t score;
        int32_t piece_id;
    };

    std::vector<rodiv_token>             byte_tokens;
    std::unordered_map<int64_t, int32_t> suffix_code_to_id;
    std::vector<table_row>               suffix_table;
    bool                                 plamo3_mode = false;
};

// The k-mer texts of hybrid DNA vocabularies end with U+E000.
extern const std::string dna_kmer_marker;

// Hybrid DNA: DNA between "<dna>" and "</dna>" (and, when the vocabulary
// asks, DNA-looking runs of plain text) becomes k-mer tokens framed by the
// tags' ids; everything else is plain BPE.
struct llm_tokenizer_hybriddna_session : llm_tokenizer_bpe_session {
    llm_tokenizer_hybriddna_session(const rodiv_vocab & vocab, const llm_tokenizer_bpe & tokenizer,
                                    const char_pair_set & joins)
        : llm_tokenizer_bpe_session(vocab, tokenizer, joins), vocab(vocab) {}

    void tokenize(const std::string & text, std::vector<rodiv_token> & output) override;

    void tokenize_text(const std::string & text, std::vector<rodiv_token> & output);
    void tokenize_dna(const std::string & text, bool add_open, bool add_close, std::vector<rodiv_token> & output);
    static std::string normalize_spaced_dna(const std::string & text);

    std::string dna_open_tag  = "<dna>";
    std::string dna_close_tag = "</dna>";
    size_t      kmer_size     = 6;
    rodiv_token dna_open_id   = RODIV_TOKEN_NULL;
    rodiv_token dna_close_id  = RODIV_TOKEN_NULL;
    rodiv_token oov_id        = RODIV_TOKEN_NULL;
    char        pad_base      = 'A';

  protected:
    // Plain text to the BPE session (called directly, never back through
    // tokenize); tests record the calls here.
    virtual void bpe(const std::string & text, std::vector<rodiv_token> & output) {
        llm_tokenizer_bpe_session::tokenize(text, output);
    }

  private:
    void plain(const std::string & text, std::vector<rodiv_token> & output);
    rodiv_token kmer_to_token(const uint32_t * first, const uint32_t * last) const;

    const rodiv_vocab & vocab;
};

// Whitespace: words cut at white space, each lower-cased when the
// vocabulary asks, then merged as BPE.
struct llm_tokenizer_whitespace_session : llm_tokenizer_bpe_session {
    llm_tokenizer_whitespace_session(const rodiv_vocab & vocab, const llm_tokenizer_bpe & tokenizer,
                                     const char_pair_set & joins)
        : llm_tokenizer_bpe_session(vocab, tokenizer, joins), vocab(vocab) {}

    void tokenize(const std::string & text, std::vector<rodiv_token> & output) override;

  protected:
    // Each word to the BPE session; tests record the calls here.
    virtual void bpe(const std::string & word, std::vector<rodiv_token> & output) {
        llm_tokenizer_bpe_session::tokenize(word, output);
    }

  private:
    const rodiv_vocab & vocab;
};
