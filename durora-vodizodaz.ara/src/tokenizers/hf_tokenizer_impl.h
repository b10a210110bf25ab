// The inside of HFTokenizer: the tables read from the file, the two tries of
// added tokens, the normalizer / pre-tokenizer / decoder step lists and the
// small UTF-8 and error helpers every part of the tokenizer-file tokenizer
// shares. Only the tokenizer's own sources and its tests include it.
//
// Steps are flat: a "Sequence" in the file is spliced into its list, so each
// pipeline is a plain loop over records. A step's pattern is shared between
// copies of the step.
#pragma once

#include "core/regex.h"
#include "tokenizers/hf_tokenizer.h"

#include "runtime_json.h"

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// Throws std::runtime_error("tokenizer.json: " + message) unless condition.
void tokenizer_require(bool condition, const std::string & message);
// Encode / decode time failures: into *error as "tokenizer.json: " + message
// when given, else logged at the error level. Always returns false.
bool report_error(std::string * error, const std::string & message);
// One UTF-8 character at `position`: its code point, `position` moved past
// it. An invalid or cut-off sequence reports "invalid UTF-8 input" and
// leaves `position` where it was.
bool tokenizer_next(const std::string & text, size_t & position, int32_t & code_point, std::string * error);
// Well-formed UTF-8 from any bytes: every ill-formed subpart becomes one
// U+FFFD, or, with all_or_nothing, every byte of the input does as soon as
// one subpart is ill-formed.
std::string tokenizer_lossy_utf8(const std::string & bytes, bool all_or_nothing);

struct HFTokenizer::Impl {
    // A literal text (possibly empty) or, when regex is set, an Oniguruma
    // regular expression.
    struct Pattern {
        std::string                 literal;
        std::shared_ptr<dv::Regex>  regex;

        Pattern() = default;
        // {"String": text} or {"Regex": pattern}; refuses anything else.
        explicit Pattern(const nlohmann::json & value);

        // Non-overlapping occurrences as byte ranges; an empty literal
        // matches at every character boundary.
        bool matches(const std::string & text, std::vector<std::pair<size_t, size_t>> & out,
                     std::string * error) const;
        bool split(const std::string & text, const std::string & behavior, bool invert,
                   std::vector<std::string> & pieces, std::string * error) const;
        bool replace(const std::string & text, const std::string & content, std::string & out,
                     std::string * error) const;
    };

    struct Step {
        std::string                    type;
        std::string                    content;
        std::string                    behavior;
        std::shared_ptr<const Pattern> pattern;
        bool                           invert           = false;
        bool                           add_prefix_space = true;
    };

    struct Merge {
        uint64_t rank;
        int32_t  id;
    };

    // Byte trie of token texts: match gives the longest token at an offset.
    struct Trie {
        struct Node {
            std::unordered_map<uint8_t, uint32_t> children;
            int32_t                               id = -1;
        };
        std::vector<Node> nodes;

        Trie();
        void add(const std::string & text, int32_t id);
        // (end offset, id) of the longest token starting at `start`, or
        // (start, -1) when none does.
        std::pair<size_t, int32_t> match(const std::string & text, size_t start) const;
    };

    std::unordered_map<std::string, int32_t> vocab;
    std::unordered_map<std::string, int32_t> added;
    std::unordered_map<int32_t, std::string> id_to_token;
    std::unordered_map<uint64_t, Merge>      merges;
    std::unordered_set<int32_t>              special_ids;
    std::vector<std::string>                 callback_tokens;
    std::vector<Step>                        normalizers;
    std::vector<Step>                        pre_tokenizers;
    std::vector<Step>                        decoders;
    Trie                                     raw_trie;
    Trie                                     normalized_trie;
    std::array<std::string, 256>             byte_encoder;
    std::unordered_map<int32_t, uint8_t>     byte_decoder;
    std::string                              word_suffix;
    int32_t                                  unk_id        = -1;
    bool                                     fuse_unk      = false;
    bool                                     byte_fallback = false;
    bool                                     ignore_merges = false;
    bool                                     has_decoder   = false;

    // Builds the byte table; every other table starts empty.
    Impl();

    static uint64_t merge_key(int32_t left, int32_t right) {
        return (static_cast<uint64_t>(static_cast<uint32_t>(left)) << 32) | static_cast<uint32_t>(right);
    }

    // `added` first, then `vocab`; -1 when neither holds the text.
    int32_t lookup(const std::string & text) const;
    void    add_token(const std::string & text, int32_t id, bool into_added);

    // Appends the steps of one section value ("normalizer", "pre_tokenizer"
    // or "decoder") to `list`.
    void parse_steps(const nlohmann::json & value, const std::string & section, std::vector<Step> & list,
                     int depth);

    bool normalize(const std::string & text, std::string & out, std::string * error) const;
    bool pre_tokenize(const std::string & text, std::vector<std::string> & pieces, std::string * error) const;
    // Runs the decoder steps over the token texts in place.
    bool apply_decoders(std::vector<std::string> & tokens, std::string * error) const;
    // The ids of one pre-tokenised piece through the word model.
    bool bpe(const std::string & word, std::vector<int32_t> & ids, std::string * error) const;
};

// A JSON id: an integer in 0 .. 2147483647.
int32_t tokenizer_id(const nlohmann::json & value);
