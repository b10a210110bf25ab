// The deterministic 2 MB mixed corpus that the text benchmarks share: words
// in several scripts with digits, punctuation, contractions and line breaks.
#pragma once

#include <iterator>
#include <random>
#include <string>

namespace bench_corpus {

inline const std::string & mixed_2mb() {
    static const std::string text = [] {
        const char * const words[] = {
            "the", "Tokenizer", "don't", "we're", "HELLO", "world", "caf\u00E9", "na\u00EFve", "stra\u00DFe",
            "\u043F\u0440\u0438\u0432\u0435\u0442", "\u4E2D\u6587\u5B57", "\u3053\u3093\u306B\u3061\u306F",
            "\u0645\u0631\u062D\u0628\u0627", "e\u0301t\u00E9", "12345", "2024", "\u0661\u0662\u0663",
            "3.14", "(x)", "a+b=c", "$100", "\u20AC5", "--", "...", "it's", "I'LL", "\u017Fun",
        };
        const char * const gaps[] = {" ", " ", " ", " ", "  ", "\n", "\n\n", "\t", ", ", ". ", "\r\n", "\u3000"};
        std::mt19937 rng(2024);
        std::uniform_int_distribution<size_t> w(0, std::size(words) - 1);
        std::uniform_int_distribution<size_t> g(0, std::size(gaps) - 1);
        std::string out;
        while (out.size() < (size_t(2) << 20)) {
            out += words[w(rng)];
            out += gaps[g(rng)];
        }
        return out;
    }();
    return text;
}

// The first megabyte of the corpus, cut back to a character boundary.
inline const std::string & mixed_1mb() {
    static const std::string text = [] {
        std::string t = mixed_2mb().substr(0, 1000000);
        while (!t.empty() && ((unsigned char) t.back() & 0xC0) == 0x80) {
            t.pop_back();
        }
        if (!t.empty() && (unsigned char) t.back() >= 0xC0) {
            t.pop_back();
        }
        return t;
    }();
    return text;
}

} // namespace bench_corpus
