// The BPE tokenizers against tests/reference/bpe_tokenizer_ref.py, which
// shares no code with them: the merge loop on random merge tables that the
// vocabulary fixtures' trainer learns from random slices of its corpus (as
// learned and shuffled), over random and repetitive words with and without
// an end-of-word suffix (the reference rescans every pair each round; the
// tokenizer uses a heap), and the Qwen2
// and Gemma ids of a mixed corpus of a few KB (prose, contractions, digits,
// other scripts, emoji, runs of spaces, tabs and line feeds, special tokens,
// characters without a vocabulary entry) over the committed texts. Then the
// T5 unigram tokenizer over the published T5 vocabulary against
// tests/reference/t5_unigram_ref.py (its own best path over characters, in
// float32 as the tokenizer adds): the ids of the 200 prompts of
// tests/t5_prompts.txt (image prompts, the checkpoint's task prefixes,
// punctuation, digits, accented and other scripts, emoji, special tokens
// and sentinels written out).
#include <gtest/gtest.h>

#include "core/util.h"
#include "tokenizers/gemma_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"
#include "tokenizers/t5_unigram_tokenizer.h"

#include "dv_test_support.h"
#include "vocab_corpus.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace test_tokenizer_reference {

std::string hex(const std::string & s) {
    static const char digits[] = "0123456789abcdef";
    std::string       out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "-" : out;
}

std::string temp_path(const std::string & name) {
    return (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()))).string();
}

TEST(TokenizerReference, MergeLoop) {
    std::mt19937       rng(7331);
    const std::string &corpus = vocab_fixtures::corpus();
    std::string        cases;
    std::vector<std::vector<std::string>> expected;
    for (int c = 0; c < 40; ++c) {
        const size_t      start = rng() % (corpus.size() / 2);
        const std::string slice = corpus.substr(start, 200 + rng() % 600);
        std::vector<std::string> rules = vocab_fixtures::train_bpe(slice, 5 + int(rng() % 150));
        // A learned table ranks every join before the pairs it forms; a
        // shuffled one also ranks pairs that only a merge creates below the
        // pair being merged.
        if (c % 2 == 1) {
            std::shuffle(rules.begin(), rules.end(), rng);
        }
        const std::string suffix = c % 3 == 0 ? "</w>" : "";
        BPETokenizer      t("");
        t.end_of_word_suffix = suffix;
        cases += "case " + hex(suffix) + "\n";
        for (size_t r = 0; r < rules.size(); ++r) {
            const size_t sp = rules[r].find(' ');
            t.bpe_ranks[{ utf8_to_utf32(rules[r].substr(0, sp)), utf8_to_utf32(rules[r].substr(sp + 1)) }] = int32_t(r);
            cases += "rule " + hex(rules[r].substr(0, sp)) + " " + hex(rules[r].substr(sp + 1)) + "\n";
        }
        // Words: byte-level spellings of pieces of the slice, random strings
        // over the slice's characters, and a short piece repeated (where
        // merges of one round overlap).
        const std::vector<std::string> chars = vocab_fixtures::utf8_chars(vocab_fixtures::byte_encode(slice));
        for (int w = 0; w < 60; ++w) {
            std::string word;
            const size_t at = rng() % slice.size();
            if (w % 3 == 0) {
                word = vocab_fixtures::byte_encode(slice.substr(at, 1 + rng() % 24));
            } else if (w % 3 == 1) {
                const std::string unit = vocab_fixtures::byte_encode(slice.substr(at, 1 + rng() % 4));
                for (size_t k = 0, n = 2 + rng() % 5; k < n; ++k) {
                    word += unit;
                }
            } else {
                for (size_t k = 0, n = 1 + rng() % 16; k < n; ++k) {
                    word += chars[rng() % chars.size()];
                }
            }
            cases += "word " + hex(word) + "\n";
            std::vector<std::string> symbols;
            for (const std::u32string & s : t.bpe(utf8_to_utf32(word))) {
                symbols.push_back(hex(utf32_to_utf8(s)));
            }
            expected.push_back(symbols);
        }
    }
    const std::string path = temp_path("dv-bpe-merge-cases");
    std::ofstream(path) << cases;
    const auto lines = dv_test::run_reference("bpe_tokenizer_ref.py", "merge '" + path + "'");
    std::filesystem::remove(path);
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        ASSERT_FALSE(lines[i].empty());
        EXPECT_EQ(std::vector<std::string>(lines[i].begin() + 1, lines[i].end()), expected[i]) << "word " << i;
    }
}

// A JSON string of UTF-8 text (other bytes pass as they are).
std::string json_string(const std::string & s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::vector<std::string> mixed_corpus() {
    std::vector<std::string> prompts;
    for (const std::string & line : split_string(vocab_fixtures::corpus(), '\n')) {
        if (!line.empty()) {
            prompts.push_back(line);
        }
    }
    prompts.push_back(vocab_fixtures::corpus());  // one prompt with every line feed
    const std::vector<std::string> more = {
        "a photo of a cat, highly detailed, 8k, trending on artstation",
        "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\nDraw a fox.<|im_end|>",
        "<start_of_turn>user\nDescribe the   scene:\t\ta castle<end_of_turn>\n<start_of_turn>model\n",
        "It's, they're, we've, I'm, you'll, he'd, IT'S, THEY'RE",
        "Prices: 3.14159, 1,000,000 and 42nd street; phone 555-0199.",
        "\xF0\x9F\x98\x80\xF0\x9F\x8E\xA8 emoji and \xE2\x9C\xA8 sparkles \xF0\x9F\xA6\x8A",
        "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC, \xD7\xA2\xD7\x91\xD7\xA8\xD7\x99\xD7\xAA, "
        "\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\xA8\xE0\xA5\x8D\xE0\xA4\xA6\xE0\xA5\x80 and \xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4",
        "rare \xF0\xAA\x9B\x96 and \xE0\xB6\x9E characters\n\n\n\nafter four line feeds",
        "<table><tr><td>cell</td></tr></table> <b>bold</b> <0x41>",
        "  leading spaces and trailing   ",
        "\t\ttabs\t\t\tinside\n\r\nwindows line ends\r\n",
        "mixedCASEWordsAndCamelCase snake_case kebab-case path/to/file.txt",
        "<think>step</think><tool_call>{\"x\": 1}</tool_call><|endoftext|>",
        "\xE2\x96\x81\xE2\x96\x81 already marked \xE2\x96\x81",
        "",
    };
    prompts.insert(prompts.end(), more.begin(), more.end());
    return prompts;
}

void compare_with_reference(Tokenizer & t, const std::string & which) {
    const std::vector<std::string> prompts = mixed_corpus();
    std::string                    file;
    size_t                         bytes = 0;
    for (const std::string & p : prompts) {
        file += json_string(p) + "\n";
        bytes += p.size();
    }
    EXPECT_GT(bytes, 2500u);
    const std::string path = temp_path("dv-bpe-prompts-" + which);
    std::ofstream(path) << file;
    const auto lines = dv_test::run_reference("bpe_tokenizer_ref.py",
                                              "encode " + which + " '" DV_TOKENIZER_DATA_DIR "' '" + path + "'");
    std::filesystem::remove(path);
    ASSERT_EQ(lines.size(), prompts.size());
    for (size_t i = 0; i < prompts.size(); ++i) {
        std::vector<int32_t> ids;
        std::string          error;
        ASSERT_TRUE(t.encode(prompts[i], ids, nullptr, &error)) << error;
        std::vector<std::string> words;
        for (int32_t id : ids) {
            words.push_back(std::to_string(id));
        }
        EXPECT_EQ(std::vector<std::string>(lines[i].begin() + 1, lines[i].end()), words) << "prompt " << prompts[i];
    }
}

TEST(TokenizerReference, Qwen2MixedCorpus) {
    Qwen2Tokenizer t;
    compare_with_reference(t, "qwen2");
}

TEST(TokenizerReference, GemmaMixedCorpus) {
    GemmaTokenizer t;
    compare_with_reference(t, "gemma");
}

TEST(TokenizerReference, T5PublishedVocabulary200Prompts) {
    std::vector<std::string> prompts;
    std::ifstream            in(DV_T5_PROMPTS);
    for (std::string line; std::getline(in, line);) {
        prompts.push_back(line);
    }
    ASSERT_EQ(prompts.size(), 200u);
    const auto lines = dv_test::run_reference(
        "t5_unigram_ref.py", "encode '" DV_TOKENIZER_DATA_DIR "/t5_tokenizer.json' '" DV_T5_PROMPTS "'");
    ASSERT_EQ(lines.size(), prompts.size());
    T5UniGramTokenizer t(false);
    size_t             unknown = 0;
    for (size_t i = 0; i < prompts.size(); ++i) {
        std::vector<int32_t> ids;
        ASSERT_TRUE(t.encode(prompts[i], ids, nullptr, nullptr));
        std::vector<std::string> words;
        for (int32_t id : ids) {
            words.push_back(std::to_string(id));
            unknown += id == 2;
        }
        EXPECT_EQ(std::vector<std::string>(lines[i].begin() + 1, lines[i].end()), words) << "prompt " << prompts[i];
    }
    EXPECT_GT(unknown, 3u);  // the unknown path was taken
}

} // namespace test_tokenizer_reference
