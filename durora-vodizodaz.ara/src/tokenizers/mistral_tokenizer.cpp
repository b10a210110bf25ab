// The Mistral tokenizer. See mistral_tokenizer.h.
#include "tokenizers/mistral_tokenizer.h"

#include "tokenizers/vocab_data.h"

namespace {

// The alternatives are tried in order. The first takes an optional leading symbol, uppercase
// letters and then at least one lowercase letter, so "HelloWorld" splits into "Hello" and "World";
// the second catches uppercase words. Digits go one by one: "2024" is four pieces. The \s+(?!\S)
// part stops one space short of a word, so "a", two spaces and "b" give "a", " ", " b".
const char kMistralPattern[] =
    "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+|"
    "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*|\\p{N}|"
    " ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

} // namespace

const std::vector<std::string> & mistral_special_tokens() {
    // Built once, on the first call; the returned reference stays valid for the rest of the
    // program.
    static const std::vector<std::string> tokens = [] {
        std::vector<std::string> m = { "<unk>",
                                       "<s>",
                                       "</s>",
                                       "[INST]",
                                       "[/INST]",
                                       "[AVAILABLE_TOOLS]",
                                       "[/AVAILABLE_TOOLS]",
                                       "[TOOL_RESULTS]",
                                       "[/TOOL_RESULTS]",
                                       "[TOOL_CALLS]",
                                       "[IMG]",
                                       "<pad>",
                                       "[IMG_BREAK]",
                                       "[IMG_END]",
                                       "[PREFIX]",
                                       "[MIDDLE]",
                                       "[SUFFIX]",
                                       "[SYSTEM_PROMPT]",
                                       "[/SYSTEM_PROMPT]",
                                       "[TOOL_CONTENT]" };
        // Starts at 20 because twenty names precede it, so the number in a name equals its index,
        // and the list ends with 1,000 entries.
        for (int i = 20; i < 1000; ++i) {
            m.push_back("<SPECIAL_" + std::to_string(i) + ">");
        }
        return m;
    }();
    return tokens;
}

MistralTokenizer::MistralTokenizer(const std::string & merges_text, const std::string & vocab_text)
    : BPETokenizer(kMistralPattern) {
    // The ids below are positions in mistral_special_tokens, where "<pad>" is at index 11.
    // Reordering that list means changing them too.
    unk_token            = "<unk>";
    unk_token_id         = 0;
    bos_token            = "<s>";
    bos_token_id         = 1;
    eos_token            = "</s>";
    eos_token_id         = 2;
    pad_token            = "<pad>";
    pad_token_id         = 11;
    add_bos_token        = true;
    add_eos_token        = false;
    pad_left             = false;
    normalize_whole_text = false;
    byte_level           = true;
    byte_fallback        = false;
    special_tokens       = mistral_special_tokens();
    if (!merges_text.empty() && !vocab_text.empty()) {
        load_from_merges(merges_text, vocab_text);
    } else {
        load_from_merges(load_mistral_merges(), load_mistral_vocab_json());
    }
}

void MistralTokenizer::load_from_merges(const std::string & merges_text, const std::string & vocab_text) {
    load_vocab_json_and_merges(merges_text, vocab_text, "Mistral tokenizer");
}
