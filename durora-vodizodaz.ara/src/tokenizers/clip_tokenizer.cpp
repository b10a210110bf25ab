// The CLIP tokenizer: settings, the merges-built vocabulary and the
// normalization. See clip_tokenizer.h.
#include "tokenizers/clip_tokenizer.h"

#include "core/log.h"
#include "core/util.h"
#include "tokenizers/vocab_data.h"

#include <stdexcept>

namespace {

// Builds a CLIP encoder from a merges text alone. The constructor fixes the settings and then
// loads; a token's id is its place in a list assembled from the byte characters and the rules, so
// the order of the pushes is the id table. The constant ids 49406 and 49407 hold because the line
// count is checked before anything is numbered. Normalization uses none of these tables.
constexpr size_t kClipMergeLines = 48895;

// Digits match one at a time, letters and other marks in runs: "abc12!!" gives "abc", "1", "2",
// "!!". White space matches no branch and drops out.
const char kClipPattern[] = "(?i:'s|'t|'re|'ve|'m|'ll|'d)|\\p{L}+|\\p{N}|[^\\s\\p{L}\\p{N}]+";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

CLIPTokenizer::CLIPTokenizer(int32_t pad_id, const std::string & merges_text) : BPETokenizer(kClipPattern) {
    unk_token            = "<|endoftext|>";
    unk_token_id         = 49407;
    bos_token            = "<|startoftext|>";
    bos_token_id         = 49406;
    eos_token            = "<|endoftext|>";
    eos_token_id         = 49407;
    pad_token            = "<|endoftext|>";
    pad_token_id         = pad_id;
    end_of_word_suffix   = "</w>";
    add_bos_token        = true;
    add_eos_token        = true;
    pad_left             = false;
    normalize_whole_text = true;
    byte_level           = true;
    byte_fallback        = false;
    // Must follow the settings above, since the loader reads end_of_word_suffix.
    load_from_merges(merges_text.empty() ? load_clip_merges() : merges_text);
    add_special_token("<|startoftext|>");
    add_special_token("<|endoftext|>");
}

void CLIPTokenizer::load_from_merges(const std::string & merges_text) {
    load_byte_tables();
    const std::vector<std::u32string> lines = split_utf32(merges_text, U'\n');
    if (lines.size() != kClipMergeLines) {
        throw std::runtime_error("CLIP merges text has " + std::to_string(lines.size()) +
                                 " line-feed-terminated lines, expected " + std::to_string(kClipMergeLines));
    }
    const std::u32string        suffix = utf8_to_utf32(end_of_word_suffix);
    std::vector<std::u32string> vocab;
    vocab.reserve(512 + lines.size() + 1);
    for (const auto & [byte, ch] : bytes_to_unicode()) {
        vocab.push_back(ch);
    }
    for (const auto & [byte, ch] : bytes_to_unicode()) {
        vocab.push_back(ch + suffix);
    }
    for (size_t i = 1; i < lines.size(); ++i) {
        vocab.push_back(rule_join(lines[i]));
    }
    vocab.push_back(U"<|startoftext|>");
    vocab.push_back(U"<|endoftext|>");
    LOG_VERBOSE("vocab size: %zu", vocab.size());
    load_vocab_list(std::move(vocab));
    load_ranks(lines, 1);
}

std::string CLIPTokenizer::normalize(const std::string & text) const {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (is_space(text[i])) {
            while (i < text.size() && is_space(text[i])) {
                ++i;
            }
            out += ' ';
            continue;
        }
        const char c = text[i++];
        // Bytes of a multi-byte UTF-8 character lie outside A-Z and pass through unchanged.
        out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    return trim(out);
}
