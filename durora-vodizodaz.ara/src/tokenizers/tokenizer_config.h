// TokenizerConfig: the tokenizer option text bound to the three tokenizer
// slots ("main", "clip-l", "clip-g"), and the checked creation of a slot's
// tokenizer-file tokenizer for the conditioner that owns that text encoder.
//
// The option is one path for "main", or "slot=path" entries separated by
// commas; nothing is trimmed. After every conditioner was built,
// validate_usage refuses a configured slot that none of them took, so a
// tokenizer the user named is never silently ignored.
#pragma once

#include "tokenizers/tokenizer.h"

#include <stdint.h>

#include <array>
#include <memory>
#include <string>

class TokenizerConfig {
  public:
    enum Slot { main = 0, clip_l = 1, clip_g = 2 };

    // Null or empty configures nothing; throws std::runtime_error on a
    // malformed text.
    explicit TokenizerConfig(const char * text);

    bool has(Slot slot) const { return !paths[slot].empty(); }
    // Null for a slot without a path. Otherwise the slot's file loaded with
    // the given padding and checked against `rows` embedding rows (and,
    // for a CLIP encoder, a single begin + A + end template); any failure
    // is a std::runtime_error "failed to load tokenizer '<path>': ...".
    std::shared_ptr<Tokenizer> create(Slot slot, int64_t rows, int32_t pad_id, bool pad_left,
                                      bool require_clip_template) const;
    // Throws naming the first configured slot that create never served.
    void validate_usage() const;

    static const char * slot_name(Slot slot);

  private:
    std::array<std::string, 3> paths;
    mutable std::array<bool, 3> used{};
};
