// The tokenizer interface every text encoder of the image worker uses, and
// what all tokenizers share: special tokens that are never split (the text
// is cut around them before any encoding), the begin, end, padding and
// unknown tokens, the turning of a raw id list into fixed-length model input
// (begin and end ids, padding, chunking or truncation, weights and an
// attention mask) and decoding ids back to text.
//
// A subclass supplies `encode` (the ids of plain text, without begin, end or
// padding ids) and `decode_token` (the text of one id). Encoding failures are
// results, false with a reason, never exceptions. One object is used by one
// thread at a time: encoding may grow a subclass's tables.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

// Offered each special token and pre-token piece with the ids built so far;
// true means the callback dealt with the piece (it may have appended ids)
// and the encoder must not encode it. Textual-inversion words use it.
using TokenPieceCallback = std::function<bool(const std::string & piece, std::vector<int32_t> & ids)>;

// The text cut before and after every occurrence of a special token, each
// occurrence a segment of its own; never an empty segment. At one position
// the earliest occurrence wins, then the longest, then the first registered.
std::vector<std::string> split_with_special_tokens(const std::string &              text,
                                                   const std::vector<std::string> & special_tokens);

// The debug log's rendering of token texts: ["a", "b", ] ("[]" for none).
std::string render_token_texts(const std::vector<std::string> & texts);

class Tokenizer {
  public:
    // Matched by exact bytes; registration order kept; duplicates harmless.
    std::vector<std::string> special_tokens;
    bool                     add_bos_token        = false;
    bool                     add_eos_token        = false;
    bool                     pad_left             = false;
    // true: `normalize` runs once over the whole text before the special-token
    // split; false: the encoder normalizes each pre-token piece instead.
    bool                     normalize_whole_text = false;
    // Appended to the last symbol of each word; `decode` turns it into a space.
    std::string              end_of_word_suffix;
    std::string              unk_token;
    std::string              bos_token;
    std::string              eos_token;
    std::string              pad_token;
    int32_t                  unk_token_id = 0;
    int32_t                  bos_token_id = 0;
    int32_t                  eos_token_id = 0;
    int32_t                  pad_token_id = 0;

    virtual std::string decode_token(int32_t id) const = 0;
    virtual std::string normalize(const std::string & text) const;
    virtual ~Tokenizer();
    virtual void        add_special_token(const std::string & token);
    // Empties ids and *error at entry; on failure ids stay empty and *error
    // holds the reason.
    virtual bool        encode(const std::string & text, std::vector<int32_t> & ids,
                               const TokenPieceCallback & on_piece, std::string * error) = 0;
    // Skips the begin, end and padding ids, turns the end-of-word suffix into
    // a space, writes " ," as "," and trims the result.
    virtual bool        decode(const std::vector<int32_t> & ids, std::string & text, std::string * error) const;

    // `encode`, then with `padding` the fixed-length form of `pad_tokens`
    // (without it, no begin or end ids). A failed encode leaves ids empty.
    bool tokenize(const std::string & text, std::vector<int32_t> & ids, const TokenPieceCallback & on_piece,
                  bool padding, size_t padding_length, size_t max_length, bool allow_overflow,
                  std::string * error = nullptr);

    // Replaces ids (and *weights, read aligned with the ids, and *mask, when
    // given) with begin, ids, end and padding up to `padding_length` (0: no
    // padding). Beyond `max_length` (0: no limit) the ids are cut into
    // chunks of `padding_length` entries each when `allow_overflow`, or
    // truncated to `max_length` ending in the end id otherwise. A weight list
    // of another length than the ids is refused with an error log and
    // nothing changed.
    void pad_tokens(std::vector<int32_t> & ids, std::vector<float> * weights, std::vector<float> * mask,
                    size_t padding_length, size_t max_length, bool allow_overflow) const;

    bool is_special_token(const std::string & text) const;
};
