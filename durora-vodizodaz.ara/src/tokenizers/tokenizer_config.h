// TokenizerConfig: the tokenizer option text bound to the three tokenizer
// slots ("main", "clip-l", "clip-g"), and the checked creation of a slot's
// tokenizer-file tokenizer for the conditioner that owns that text encoder.
//
// The option is one path for "main", or "slot=path" entries separated by
// commas; nothing is trimmed. After every conditioner was built,
// validate_usage refuses a configured slot that none of them took, so a
// tokenizer the user named is never silently ignored.
//
// Two compiled-in vocabularies (UMT5, Mistral) are stand-ins: the published
// files' forms and counts with other ids. A text encoder that would
// tokenize with one refuses (require_stand_in_allowed) unless the weights
// loaded declare they were made for it (stand_ins_declared, set by the
// builders from the files' metadata: the fixture writer's tiny sets), so a
// real checkpoint is never fed ids it does not know.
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

    // The slot's file as text, marked used, for a tokenizer that reads the
    // file's form itself; empty for a slot without a path. A file that
    // cannot be read throws "failed to load tokenizer '<path>': <reason>".
    std::string read(Slot slot) const;
    const std::string & path(Slot slot) const { return paths[slot]; }

    // Throws, unless stand_ins_declared, "<encoder> would tokenize with
    // the compiled-in <vocabulary> vocabulary, a stand-in whose ids are not
    // the published model's; name the real tokenizer file in
    // dv_ctx_params_t::tokenizer (main slot): <where>".
    void require_stand_in_allowed(const std::string & encoder, const std::string & vocabulary,
                                  const std::string & where) const;

    static const char * slot_name(Slot slot);

    // The metadata entry (key, value) by which a weights file declares its
    // embedding rows index the compiled-in stand-in vocabularies.
    static constexpr const char * kStandInKey   = "dv.vocabulary";
    static constexpr const char * kStandInValue = "stand-in";

    bool stand_ins_declared = false;

  private:
    std::array<std::string, 3> paths;
    mutable std::array<bool, 3> used{};
};
