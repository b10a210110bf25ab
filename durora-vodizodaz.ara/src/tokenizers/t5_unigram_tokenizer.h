// The unigram tokenizer of the T5 and UMT5 text encoders. Every vocabulary
// piece has a log-probability score, and a text is cut into the pieces
// whose scores add up to the highest total: a best-path search over the
// text's byte positions, the pieces starting at each character found by
// walking a double-array trie byte by byte. A character that begins no
// single-character piece is the unknown id, scored 10 below the lowest
// piece. Before the search, runs of spaces become one space and the
// Metaspace step writes U+2581 in front of the text and for every space;
// a file whose pre-tokenizer splits at white space first (the published T5
// files) has the text cut into words at every run of white space, each word
// marked in front.
//
// After construction nothing changes: one object may encode on several
// threads at once.
#pragma once

#include "tokenizers/tokenizer.h"

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

struct MetaspacePreTokenizer {
    std::string replacement;
    bool        add_prefix_space = false;
    // A white-space split before the Metaspace step: runs of Unicode white
    // space (tabs and line feeds too) only separate words and leave no mark.
    bool        split_at_white_space = false;

    MetaspacePreTokenizer() = default;
    MetaspacePreTokenizer(std::string replacement, bool add_prefix_space, bool split_at_white_space = false);

    // `replacement` in front when add_prefix_space, and in place of every
    // space; a trailing space adds nothing ("a b " -> "\u2581a\u2581b").
    // With the split, every word gets `replacement` in front when
    // add_prefix_space ("\t a  b " -> "\u2581a\u2581b"; only white space:
    // nothing).
    std::string tokenize(const std::string & text) const;
};

class T5UniGramTokenizer : public Tokenizer {
  public:
    enum Status : int32_t {
        OK                        = 0,
        NO_PIECES_LOADED          = 1,
        NO_ENTRY_FOUND            = 2,
        BUILD_DOUBLE_ARRAY_FAILED = 3,
        INVALID_JSON              = 5,
    };

    // The compiled-in T5 (32,100 pieces, unknown id 2) or UMT5 (256,300
    // pieces, unknown id 3) vocabulary.
    explicit T5UniGramTokenizer(bool is_umt5 = false);
    // The same settings over a caller's tokenizer-file text. Its
    // "pre_tokenizer" is a Metaspace entry, alone or as a step of a
    // "Sequence" (the published files split at white space first). A text
    // that does not parse, lacks "model"."vocab", holds a malformed piece or
    // no piece, or has a mistyped "pre_tokenizer" or "unk_id" throws
    // std::runtime_error naming the fault.
    T5UniGramTokenizer(bool is_umt5, const std::string & json_text);
    ~T5UniGramTokenizer() override;

    MetaspacePreTokenizer                     pre_tokenizer;
    // The vocabulary: a piece's id is its position.
    std::vector<std::pair<std::string, float>> piece_score_pairs;
    float                                     min_score         = 3.4028235e38f;
    int32_t                                   trie_results_size = 0;
    Status                                    status            = OK;
    float                                     unk_penalty       = 10.0f;

    // The pieces of a tokenizer file; sets status INVALID_JSON on a text
    // that does not parse, lacks "model"."vocab" or holds a piece that is
    // not [string, float] (keeping the pieces before it).
    void InitializePieces(const std::string & json_text);
    // Sorts the (text, id) pairs and builds the trie (equal texts: the
    // smaller id).
    void BuildTrie(std::vector<std::pair<std::string, int32_t>> & pieces);
    // The best segmentation of one pre-tokenized text as (piece, id).
    std::vector<std::pair<std::string, int32_t>> EncodeOptimized(const std::string & normalized) const;

    // Runs of two or more spaces become one space (tabs and the rest stay).
    std::string normalize(const std::string & text) const override;
    // Never fails; special tokens map to the unknown, end or padding id
    // ("<s>" of UMT5 to none), other text is segmented word by word.
    bool        encode(const std::string & text, std::vector<int32_t> & ids, const TokenPieceCallback & on_piece,
                       std::string * error) override;
    // The piece as stored ("\u2581" marks kept); empty for an id outside the
    // vocabulary and for an empty piece.
    std::string decode_token(int32_t id) const override;

  private:
    struct Trie;
    std::unique_ptr<Trie> trie;
    // Why status is not OK, for the constructor's refusal.
    std::string           status_reason;

    void setup(bool is_umt5, const std::string & json_text);
};
