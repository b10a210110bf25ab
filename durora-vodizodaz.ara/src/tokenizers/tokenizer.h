// Stand-in for the tokenizer base: the members the tokenizer-file tokenizer uses.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

using PieceCallback = std::function<bool(std::string &, std::vector<int32_t> &)>;

class Tokenizer {
  public:
    std::vector<std::string> special_tokens;
    bool                     add_bos_token        = false;
    bool                     add_eos_token        = false;
    bool                     pad_left             = false;
    bool                     normalize_whole_text = false;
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
    virtual std::string normalize(const std::string & text) const { return text; }
    virtual ~Tokenizer() = default;
    virtual void add_special_token(const std::string & token) { special_tokens.push_back(token); }
    virtual bool encode(const std::string & text, std::vector<int32_t> & ids, const PieceCallback & piece_callback,
                        std::string * error) = 0;
    virtual bool decode(const std::vector<int32_t> & ids, std::string & text, std::string * error) {
        (void) ids; (void) error; text.clear(); return true;
    }
};
