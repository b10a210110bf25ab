// The Qwen2 and SenseNova-U1 tokenizers. See qwen2_tokenizer.h.
#include "tokenizers/qwen2_tokenizer.h"

#include "core/log.h"
#include "core/util.h"
#include "tokenizers/vocab_data.h"

namespace {

// Contractions come first and ignore case, so "DON'T" gives "DON" and "'T". Digits are cut one at
// a time, and a run of punctuation takes the line breaks behind it.
const char kQwen2Pattern[] =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|"
    "\\s+(?!\\S)|\\s+";

} // namespace

const std::vector<std::string> & qwen2_special_tokens() {
    // The order sets the ids, since load_from_merges adds the tokens by position: "<|im_end|>" at
    // index 2 is 151643 + 2 = 151645 with the compiled-in rules.
    static const std::vector<std::string> tokens = {
        "<|endoftext|>",    "<|im_start|>",     "<|im_end|>",     "<|object_ref_start|>", "<|object_ref_end|>",
        "<|box_start|>",    "<|box_end|>",      "<|quad_start|>", "<|quad_end|>",         "<|vision_start|>",
        "<|vision_end|>",   "<|vision_pad|>",   "<|image_pad|>",  "<|video_pad|>",        "<tool_call>",
        "</tool_call>",     "<|fim_prefix|>",   "<|fim_middle|>", "<|fim_suffix|>",       "<|fim_pad|>",
        "<|repo_name|>",    "<|file_sep|>",     "<tool_response>", "</tool_response>",    "<think>",
        "</think>",         "<|boi_token|>",    "<|bor_token|>",  "<|eor_token|>",        "<|bot_token|>",
        "<|tms_token|>",
    };
    return tokens;
}

const std::vector<std::string> & sensenova_u1_special_tokens() {
    static const std::vector<std::string> tokens = [] {
        // Keeping the first 26, up to "</think>", leaves their ids as in the Qwen2 list.
        // "<IMG_CONTEXT>" then takes index 26, which is "<|boi_token|>" there.
        std::vector<std::string> t(qwen2_special_tokens().begin(), qwen2_special_tokens().begin() + 26);
        t.push_back("<IMG_CONTEXT>");
        t.push_back("<img>");
        t.push_back("</img>");
        return t;
    }();
    return tokens;
}

Qwen2Tokenizer::Qwen2Tokenizer(const std::string & merges_text) : Qwen2Tokenizer(merges_text, qwen2_special_tokens()) {}

Qwen2Tokenizer::Qwen2Tokenizer(const std::string & merges_text, const std::vector<std::string> & specials)
    : BPETokenizer(kQwen2Pattern) {
    unk_token            = "<|endoftext|>";
    // A fixed number, not looked up: it fits the vocabulary when the merges text has 151,387
    // lines, as 256 + 151,387 = 151,643.
    unk_token_id         = 151643;
    bos_token            = "";
    bos_token_id         = 0;
    eos_token            = "<|endoftext|>";
    eos_token_id         = 151643;
    pad_token            = "<|endoftext|>";
    pad_token_id         = 151643;
    add_bos_token        = false;
    add_eos_token        = false;
    pad_left             = false;
    normalize_whole_text = false;
    byte_level           = true;
    byte_fallback        = false;
    special_tokens       = specials;
    load_from_merges(merges_text.empty() ? load_qwen2_merges() : merges_text);
}

void Qwen2Tokenizer::load_from_merges(const std::string & merges_text) {
    load_byte_tables();
    const std::vector<std::u32string> lines = split_utf32(merges_text, U'\n');
    LOG_VERBOSE("merges size %zu", lines.size());
    std::vector<std::u32string> vocab;
    vocab.reserve(256 + lines.size() + special_tokens.size());
    // The position in vocab becomes the id, so the order of these three loops is fixed. Each line
    // adds one entry, so an extra line in the merges text moves the special tokens up by one id.
    for (const auto & [byte, ch] : bytes_to_unicode()) {
        vocab.push_back(ch);
    }
    for (const std::u32string & line : lines) {
        vocab.push_back(rule_join(line));
    }
    for (const std::string & t : special_tokens) {
        vocab.push_back(utf8_to_utf32(t));
    }
    load_vocab_list(std::move(vocab));
    LOG_VERBOSE("vocab size: %d", vocab_size);
    load_ranks(lines, 0);
}

SenseNovaU1Tokenizer::SenseNovaU1Tokenizer(const std::string & merges_text)
    : Qwen2Tokenizer(merges_text, sensenova_u1_special_tokens()) {
    // Set after the base constructor has built the vocabulary; the unknown and padding tokens keep
    // the base's "<|endoftext|>".
    eos_token    = "<|im_end|>";
    eos_token_id = 151645;
}
