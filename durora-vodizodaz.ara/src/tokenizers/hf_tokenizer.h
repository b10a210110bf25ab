// HFTokenizer: a byte-pair-encoding tokenizer read at run time from a user's
// tokenizer.json file, for the text encoders that take their tokenizer from
// a file instead of a compiled-in one.
//
// Only a defined subset of the format loads: a "BPE" model with its vocab
// and merges, added tokens, "NFC" / "Lowercase" / "Replace" normalizers,
// "Split" / "ByteLevel" pre-tokenizers, "Replace" / "ByteLevel" /
// "ByteFallback" / "Fuse" decoders and a post-processor that gives at most
// one begin and one end id. Anything else refuses the file with a
// std::runtime_error whose text begins "tokenizer.json: "; the JSON reader's
// own exceptions (malformed text, missing members, wrong types) pass through
// unchanged. Encoding and decoding never throw: a bad text is a false result
// with the reason in *error.
//
// It is made by TokenizerConfig::create, which also sets the padding id and
// checks every id against the text encoder's embedding rows.
#pragma once

#include "tokenizers/tokenizer.h"

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

class HFTokenizer : public Tokenizer {
  public:
    // The tables, tries and step lists; defined in tokenizers/hf_tokenizer_impl.h.
    struct Impl;

    explicit HFTokenizer(const std::string & path);
    ~HFTokenizer() override;
    HFTokenizer(const HFTokenizer &)             = delete;
    HFTokenizer & operator=(const HFTokenizer &) = delete;

    bool encode(const std::string & text, std::vector<int32_t> & ids, const TokenPieceCallback & piece_callback,
                std::string * error) override;
    // Special ids and ids without text are skipped; the file's decoder steps
    // then run over the token texts, which are concatenated (joined with
    // single spaces when the file has no decoder).
    bool decode(const std::vector<int32_t> & ids, std::string & text, std::string * error) const override;
    // The id's text, or "" for an id the file does not hold.
    std::string decode_token(int32_t id) const override;
    // Also makes the text a callback token: encode offers its occurrences
    // to the piece callback.
    void add_special_token(const std::string & text) override;

    void set_padding(int32_t id, bool left);
    // Throws unless every id and the padding id fit into `rows` embeddings.
    void validate_vocab_size(int64_t rows) const;
    // The added tokens first, then the model vocabulary; -1 when absent.
    int32_t token_to_id(const std::string & text) const;

  private:
    std::unique_ptr<Impl> impl;
};
