// The Gemma tokenizer. See gemma_tokenizer.h.
#include "tokenizers/gemma_tokenizer.h"

#include "tokenizers/vocab_data.h"

#include <stdio.h>

// Supplies the settings, special tokens and tables for encoding whole segments without a word
// split. The special-token list is built once, on first use, and shared by reference; the
// constructor copies it and then loads the vocabulary and merges. The order of the list carries
// meaning: up to position 493 the position is also the id in the compiled-in vocabulary, so an
// entry inserted or moved would shift those after it. Normalization only swaps spaces for U+2581,
// the character the space runs in the list are made of.
const std::vector<std::string> & gemma_special_tokens() {
    static const std::vector<std::string> tokens = [] {
        std::vector<std::string> g = { "<pad>", "<eos>", "<bos>", "<unk>", "<mask>", "[multimodal]" };
        // Positions 6 to 104, which puts the two turn markers at 105 and 106.
        for (int i = 0; i < 99; ++i) {
            g.push_back("<unused" + std::to_string(i) + ">");
        }
        g.push_back("<start_of_turn>");
        g.push_back("<end_of_turn>");
        for (size_t n = 1; n <= 31; ++n) {
            g.push_back(std::string(n, '\n'));
        }
        // Starts at 2, unlike the newline runs: a lone U+2581, which a single space becomes, is
        // not a special token and stays open to merging.
        for (size_t n = 2; n <= 31; ++n) {
            std::string run;
            for (size_t i = 0; i < n; ++i) {
                run += "\xE2\x96\x81";
            }
            g.push_back(run);
        }
        for (const char * tag :
             { "table", "caption", "thead", "tbody", "tfoot", "tr", "th", "td" }) {
            g.push_back(std::string("<") + tag + ">");
        }
        for (const char * tag :
             { "table", "caption", "thead", "tbody", "tfoot", "tr", "th", "td" }) {
            g.push_back(std::string("</") + tag + ">");
        }
        for (const char * tag : { "h1", "h2", "h3", "h4", "h5", "h6", "blockquote" }) {
            g.push_back(std::string("<") + tag + ">");
        }
        for (const char * tag : { "h1", "h2", "h3", "h4", "h5", "h6", "blockquote" }) {
            g.push_back(std::string("</") + tag + ">");
        }
        for (const char * tag : { "strong", "em", "b", "i", "u", "s", "sub", "sup", "code" }) {
            g.push_back(std::string("<") + tag + ">");
        }
        for (const char * tag : { "strong", "em", "b", "i", "u", "s", "sub", "sup", "code" }) {
            g.push_back(std::string("</") + tag + ">");
        }
        for (const char * tag : { "a", "html", "body", "img", "span", "bbox", "ul", "li", "div", "iframe", "footer" }) {
            g.push_back(std::string("<") + tag + ">");
        }
        for (const char * tag : { "a", "html", "body", "img", "span", "bbox", "ul", "li", "div", "iframe", "footer" }) {
            g.push_back(std::string("</") + tag + ">");
        }
        // Byte b sits at position 238 + b, so 0x0A is "<0x0A>" at 248. Two upper-case hex digits
        // are the spelling byte fallback uses; six characters and the terminator fit the buffer.
        for (int b = 0; b < 256; ++b) {
            char name[8];
            snprintf(name, sizeof(name), "<0x%02X>", b);
            g.push_back(name);
        }
        // From here position and id part: the first tab run is at position 494 but has id 255968.
        for (size_t n = 1; n <= 31; ++n) {
            g.push_back(std::string(n, '\t'));
        }
        g.push_back("<start_of_image>");
        g.push_back("<end_of_image>");
        // Resumes the numbering where the first loop stopped, giving 6,143 names with ids 256001
        // to 262143.
        for (int i = 99; i <= 6241; ++i) {
            g.push_back("<unused" + std::to_string(i) + ">");
        }
        g.push_back("<image_soft_token>");
        return g;
    }();
    return tokens;
}

GemmaTokenizer::GemmaTokenizer(const std::string & merges_text, const std::string & vocab_text) : BPETokenizer("") {
    unk_token            = "<unk>";
    unk_token_id         = 3;
    bos_token            = "<bos>";
    bos_token_id         = 2;
    eos_token            = "<eos>";
    eos_token_id         = 1;
    pad_token            = "<pad>";
    pad_token_id         = 0;
    add_bos_token        = true;
    add_eos_token        = false;
    pad_left             = true;
    normalize_whole_text = false;
    byte_level           = false;
    byte_fallback        = true;
    special_tokens       = gemma_special_tokens();
    if (!merges_text.empty() && !vocab_text.empty()) {
        load_from_merges(merges_text, vocab_text);
    } else {
        load_from_merges(load_gemma_merges(), load_gemma_vocab_json());
    }
}

void GemmaTokenizer::load_from_merges(const std::string & merges_text, const std::string & vocab_text) {
    load_vocab_json_and_merges(merges_text, vocab_text, "Gemma tokenizer");
}

std::string GemmaTokenizer::normalize(const std::string & text) const {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Comparing single bytes is enough, as 0x20 never occurs inside a multi-byte UTF-8
        // character. "a b" grows from 3 to 5 bytes, so the reserved size is a starting point, not
        // a bound.
        if (c == ' ') {
            out += "\xE2\x96\x81";
        } else {
            out += c;
        }
    }
    return out;
}
