// The vocabulary of a language model: its token table, special ids, merge
// ranks and tokenizer flags, read once from the "tokenizer." metadata of a
// model file, and the tokenizing and detokenizing that stand on it.
//
// A loaded vocabulary never changes, so any number of threads may query,
// tokenize and detokenize at once. Tokenizing cuts the text at special
// tokens first and hands each stretch of ordinary text to a short-lived
// session of the vocabulary's tokenizer family (SentencePiece, byte-level
// BPE with its hybrid DNA and whitespace sessions, WordPiece, Unigram, RWKV,
// PLaMo-2; a plain hashing kind serves tests).
#pragma once

#include "rodiv.h"

#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct LLM_KV;
struct rodiv_model_loader;

struct rodiv_vocab {
    struct token_data {
        std::string      text;
        float            score;
        rodiv_token_attr attr;
    };

    struct normalizer_options {
        bool nfc           = false;
        bool lowercase     = true;
        bool strip_accents = true;
    };

    rodiv_vocab();
    ~rodiv_vocab();
    rodiv_vocab(const rodiv_vocab &) = delete;
    rodiv_vocab & operator=(const rodiv_vocab &) = delete;

    // Throws std::runtime_error when the metadata cannot make a vocabulary.
    void load(rodiv_model_loader & ml, const LLM_KV & kv);

    std::string get_tokenizer_model() const;
    std::string get_tokenizer_pre() const;

    enum rodiv_vocab_type get_type() const;
    int                   get_pre_type() const;

    uint32_t n_tokens() const;
    uint32_t n_token_types() const;

    std::string type_name() const;

    // Attribute tests: the id must be valid.
    bool is_normal(rodiv_token id) const;
    bool is_unknown(rodiv_token id) const;
    bool is_control(rodiv_token id) const;
    bool is_byte(rodiv_token id) const;
    bool is_user_defined(rodiv_token id) const;
    bool is_unused(rodiv_token id) const;
    bool is_eog(rodiv_token id) const;

    uint8_t     token_to_byte(rodiv_token id) const;
    rodiv_token byte_to_token(uint8_t ch) const;

    // RODIV_TOKEN_NULL for a text that is no token.
    rodiv_token text_to_token(std::string_view text) const;

    // std::out_of_range for an id outside the table.
    const token_data & get_token_data(rodiv_token id) const;
    const char *       token_get_text(rodiv_token id) const;
    float              token_get_score(rodiv_token id) const;
    rodiv_token_attr   token_get_attr(rodiv_token id) const;

    rodiv_token token_bos() const;
    rodiv_token token_eos() const;
    rodiv_token token_eot() const;
    rodiv_token token_eom() const;
    rodiv_token token_unk() const;
    rodiv_token token_sep() const;
    rodiv_token token_nl() const;
    rodiv_token token_pad() const;
    rodiv_token token_mask() const;

    rodiv_token token_prefix() const;
    rodiv_token token_middle() const;
    rodiv_token token_suffix() const;

    rodiv_token token_fim_pre() const;
    rodiv_token token_fim_suf() const;
    rodiv_token token_fim_mid() const;
    rodiv_token token_fim_pad() const;
    rodiv_token token_fim_rep() const;
    rodiv_token token_fim_sep() const;

    bool get_add_space_prefix() const;
    bool get_add_bos() const;
    bool get_add_eos() const;
    bool get_add_sep() const;
    bool get_dna_auto_tags() const;
    bool get_ignore_merges() const;
    bool get_clean_spaces() const;
    bool get_remove_extra_whitespaces() const;
    bool get_escape_whitespaces() const;
    bool get_treat_whitespace_as_suffix() const;

    const normalizer_options &       get_normalizer_opts() const;
    const std::vector<rodiv_token> & get_suppress_tokens() const;
    std::vector<char>                get_precompiled_charsmap() const;

    int max_token_len() const;

    // -1 when the pair is no merge; neither half may hold a space.
    int find_bpe_rank(std::string_view token_left, std::string_view token_right) const;
    // One "left right" entry per rank; ranks no pair holds stay empty.
    std::vector<std::string> get_bpe_merges() const;

    // Tokenizing fails with std::runtime_error when the vocabulary cannot
    // serve the request (no vocabulary; a begin, end or separator token that
    // the flags ask for but the vocabulary lacks) and with std::out_of_range
    // when a piece has no token at all.
    std::vector<rodiv_token> tokenize(const std::string & raw_text, bool add_special, bool parse_special = false) const;

    // The ids into a caller's buffer: their count, minus it when the buffer is
    // too small, INT32_MIN when the count does not fit an i32.
    int32_t tokenize(const char * text, int32_t text_len, rodiv_token * tokens, int32_t n_tokens_max,
                     bool add_special, bool parse_special) const;

    // Bytes written, or minus the size needed.
    int32_t token_to_piece(rodiv_token token, char * buf, int32_t length, int32_t lstrip, bool special) const;
    // The cached piece with special tokens shown.
    const std::string & token_to_piece(rodiv_token token) const;

    int32_t detokenize(const rodiv_token * tokens, int32_t n_tokens, char * text, int32_t text_len_max,
                       bool remove_special, bool unparse_special) const;
    std::string detokenize(const std::vector<rodiv_token> & tokens, bool special) const;

    void print_info() const;

    struct impl;

  private:
    std::unique_ptr<impl> pimpl;
};

// Space escaping of SentencePiece-style vocabularies (" " <-> U+2581).
void rodiv_escape_whitespace(std::string & text);
void rodiv_unescape_whitespace(std::string & word);

// Byte-level text back to bytes; a code point outside the byte alphabet
// becomes "[UNK_BYTE_0x<its bytes in hex><text>]".
std::string rodiv_decode_text(const std::string & text);

// The raw bytes an RWKV vocabulary's stored token text stands for: "\t",
// "\n", "\r", "\xhh" and "\<byte>" escapes. Hex digits are read as
// stored vocabularies were written with: lower-case letters by their value,
// every other byte as its code minus '0' (so upper-case letters read wrong).
std::vector<uint8_t> rodiv_unescape_rwkv_token(const std::string & escaped);

// The per-vocabulary tokenizer objects. The base has no behaviour; the BPE
// one holds the pre-tokenizer expressions of the vocabulary's type.
struct llm_tokenizer {
    llm_tokenizer() = default;
    virtual ~llm_tokenizer() = default;
};

struct llm_tokenizer_bpe : llm_tokenizer {
    explicit llm_tokenizer_bpe(const rodiv_vocab & vocab);

    // The expressions of a pre-tokenizer type, in application order, and
    // whether its words are rewritten into the byte-level alphabet.
    static std::vector<std::string> patterns_for(int pre_type, bool & byte_encode);

    std::vector<std::string> patterns;
    bool                     byte_encode = true;
};

// The pre-tokenizer expression texts by row number, 1 to 49 (empty outside).
const std::string & llm_bpe_pattern(int row);

// The pre-tokenizer type of a "tokenizer.dade.pre" name, -1 when unknown.
int rodiv_vocab_pre_type_from_name(const std::string & name);
