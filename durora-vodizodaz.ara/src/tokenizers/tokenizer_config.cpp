// The tokenizer option's grammar and the creation of checked tokenizer-file
// tokenizers for its slots.
#include "tokenizers/tokenizer_config.h"

#include "core/log.h"
#include "tokenizers/hf_tokenizer.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

// The names serve both as the keys the constructor accepts and as the labels in logs and errors,
// so renaming one changes the option's grammar.
const char * TokenizerConfig::slot_name(Slot slot) {
    switch (slot) {
        case main:
            return "main";
        case clip_l:
            return "clip-l";
        case clip_g:
            return "clip-g";
    }
    return "?";
}

// Every entry must pass all checks before its path is stored, and the first bad one throws, so no
// half-configured object comes into being.
TokenizerConfig::TokenizerConfig(const char * text) {
    if (text == nullptr || *text == '\0') {
        return;
    }
    const std::string option(text);
    // One '=' anywhere switches the whole text to the keyed form. A bare path may therefore
    // contain commas, but a path with '=' in it has to be written as main=FILE.
    const bool        keyed = option.find('=') != std::string::npos;
    size_t            start = 0;
    for (;;) {
        // In the keyed form each comma ends an entry, so a path there cannot contain one. A
        // trailing comma leaves an empty last entry, which is refused for lacking '='.
        const size_t      comma = keyed ? option.find(',', start) : std::string::npos;
        const std::string entry = option.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::string       name  = "main";
        std::string       path  = entry;
        if (keyed) {
            // The split is at the first '=', so later ones belong to the path: "main=a=b.json"
            // names the file "a=b.json".
            const size_t eq = entry.find('=');
            if (eq == std::string::npos) {
                throw std::runtime_error("invalid tokenizer entry '" + entry +
                                         "'; expected main=FILE,clip-l=FILE,clip-g=FILE");
            }
            name = entry.substr(0, eq);
            path = entry.substr(eq + 1);
        }
        int slot = -1;
        // The loop and the arrays indexed by slot rely on the enum values running from 0 to 2
        // without a gap; a new slot needs the bound, the arrays and slot_name extended together.
        for (int s = main; s <= clip_g; ++s) {
            if (name == slot_name(static_cast<Slot>(s))) {
                slot = s;
            }
        }
        if (slot < 0) {
            throw std::runtime_error("unknown tokenizer slot '" + name + "'; expected main, clip-l or clip-g");
        }
        if (path.empty()) {
            throw std::runtime_error("tokenizer slot '" + name + "' requires a nonempty path");
        }
        // Empty paths were refused just above, so a nonempty one here means an earlier entry took
        // the slot.
        if (!paths[slot].empty()) {
            throw std::runtime_error("tokenizer slot '" + name + "' is specified more than once");
        }
        paths[slot] = path;
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
}

std::shared_ptr<Tokenizer> TokenizerConfig::create(Slot slot, int64_t rows, int32_t pad_id, bool pad_left,
                                                   bool require_clip_template) const {
    const std::string & path = paths[slot];
    if (path.empty()) {
        return nullptr;
    }
    try {
        auto tokenizer = std::make_shared<HFTokenizer>(path);
        tokenizer->set_padding(pad_id, pad_left);
        tokenizer->validate_vocab_size(rows);
        // A negative begin or end id counts as not having the required template.
        if (require_clip_template && (tokenizer->bos_token_id < 0 || tokenizer->eos_token_id < 0)) {
            throw std::runtime_error("CLIP requires a single BOS + A + EOS template");
        }
        // Set only after every check has passed; validate_usage reads it later. The array is
        // mutable so that this const method can record the use.
        used[slot] = true;
        LOG_INFO("using external tokenizer (%s): %s", slot_name(slot), path.c_str());
        return tokenizer;
    } catch (const std::exception & e) {
        // Also catches the template error thrown above, so every failure reaches the caller with
        // the path in front.
        throw std::runtime_error("failed to load tokenizer '" + path + "': " + e.what());
    }
}

// Meaningful only once all encoders have called create or read, since both mark a slot as used.
// Slots are checked in enum order and the first unused one is reported.
void TokenizerConfig::validate_usage() const {
    for (int s = main; s <= clip_g; ++s) {
        if (!paths[s].empty() && !used[s]) {
            throw std::runtime_error(std::string("tokenizer slot '") + slot_name(static_cast<Slot>(s)) +
                                     "' does not target an active, supported text encoder; SD3 uses the clip-l "
                                     "and clip-g slots");
        }
    }
}

std::string TokenizerConfig::read(Slot slot) const {
    const std::string & file = paths[slot];
    if (file.empty()) {
        return "";
    }
    // Binary mode hands the bytes on unchanged, without line-end translation on Windows.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("failed to load tokenizer '" + file + "': the file cannot be opened");
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw std::runtime_error("failed to load tokenizer '" + file + "': the file cannot be read");
    }
    used[slot] = true;
    LOG_INFO("using external tokenizer (%s): %s", slot_name(slot), file.c_str());
    return text;
}

// Looks only at the declaration, not at the configured paths, so it is for a caller that has
// already found no file for its slot.
void TokenizerConfig::require_stand_in_allowed(const std::string & encoder, const std::string & vocabulary,
                                               const std::string & where) const {
    if (stand_ins_declared) {
        LOG_INFO("%s tokenizes with the compiled-in %s stand-in vocabulary, which its weights declare", encoder.c_str(),
                 vocabulary.c_str());
        return;
    }
    throw std::runtime_error(encoder + " would tokenize with the compiled-in " + vocabulary +
                             " vocabulary, a stand-in whose ids are not the published model's; name the real "
                             "tokenizer file in dv_ctx_params_t::tokenizer (main slot): " + where);
}
