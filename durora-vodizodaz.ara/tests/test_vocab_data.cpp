// The compiled-in tokenizer texts: each loader's length (the committed
// file's, checked by the generator's counts), first line and last byte,
// the NUL after every embedded text, and the loaders on several threads.
#include <gtest/gtest.h>

#include "tokenizers/vocab_data.h"

#include <string.h>

#include <string>
#include <thread>
#include <vector>

namespace test_vocab_data {

// Counts line feed bytes, not lines of text: "a\nb" gives 1 and an empty text gives 0, so a last
// line without its line feed is left out.
size_t count_lines(const std::string & s) {
    size_t n = 0;
    for (char c : s) {
        n += c == '\n';
    }
    return n;
}

// The first Gemma rule joins 30 line feeds and one, written escaped.
std::string gemma_first_rule() {
    std::string left;
    for (int i = 0; i < 30; ++i) {
        // Each turn appends two characters, a backslash and an n. The finished rule is 30 * 2 + 1
        // + 2 = 63 characters with no real line feed in it, so cutting the text at its first line
        // feed keeps the rule whole.
        left += "\\n";
    }
    return left + " \\n";
}

TEST(VocabData, Loaders) {
    struct Case {
        const char * name;
        std::string (*load)();
        const char * data;
        size_t       bytes;
        size_t       line_feeds;
        std::string  first_line;
        char         last;
    };
    const Case cases[] = {
        { "CLIP merges", load_clip_merges, clip_merges_utf8_c_str, 524619, 48895, "#version: 0.2", '\n' },
        { "Qwen2 merges", load_qwen2_merges, qwen2_merges_utf8_c_str, 1671839, 151387, "\xC4\xA0 \xC4\xA0", '\n' },
        { "Gemma merges", load_gemma_merges, gemma_merges_utf8_c_str, 5670963, 514905, gemma_first_rule(), 0 },
        { "Gemma vocabulary", load_gemma_vocab_json, gemma_vocab_json_utf8_c_str, 4829452, 0, "", '}' },
        { "Mistral merges", load_mistral_merges, mistral_merges_utf8_c_str, 3049260, 269443, "", '\n' },
        { "Mistral vocabulary", load_mistral_vocab_json, mistral_vocab_json_utf8_c_str, 2279460, 0, "", '}' },
        { "T5 file", load_t5_tokenizer_json, t5_tokenizer_json_str, 1389353, 0, "", '}' },
        { "UMT5 file", load_umt5_tokenizer_json, umt5_tokenizer_json_str, 7828332, 0, "{", '\n' },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = c.load();
        EXPECT_EQ(text.size(), c.bytes);
        EXPECT_EQ(strlen(c.data), c.bytes);  // NUL-terminated, no NUL inside
        // A 0 in the table means the count is not checked, not that the text is one line: the UMT5
        // row holds 0 although its text ends in a line feed.
        if (c.line_feeds > 0) {
            EXPECT_EQ(count_lines(text), c.line_feeds);
        }
        if (!c.first_line.empty()) {
            EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line);
        }
        // A last byte of 0 stands for a text that must not end in a line feed, as the Gemma merges
        // row has it.
        if (c.last != 0) {
            EXPECT_EQ(text.back(), c.last);
        } else {
            EXPECT_NE(text.back(), '\n');
        }
    }
}

TEST(VocabData, LoadersOnThreads) {
    const std::string        expected = load_qwen2_merges();
    std::vector<std::thread> threads;
    std::vector<int>         same(4, 0);
    for (size_t i = 0; i < same.size(); ++i) {
        // The index is captured by value because the loop goes on changing it. The results are
        // ints since neighbours in a vector<bool> share bytes, and writing them from several
        // threads would be a data race.
        threads.emplace_back([&, i] { same[i] = load_qwen2_merges() == expected && load_clip_merges().size() == 524619; });
    }
    for (auto & t : threads) {
        // The joins come before the results are read, and a std::thread destroyed while still
        // joinable would end the process.
        t.join();
    }
    EXPECT_EQ(same, std::vector<int>(4, 1));
}

} // namespace test_vocab_data
