// Helpers of the grammar tests: the 40-token grammar vocabulary loaded once,
// parsing with the parser's report captured, rule tables written as short
// element lists, and masking a whole vocabulary row.
#pragma once

#include "rodiv-grammar.h"
#include "vocab_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

inline bool operator==(const rodiv_grammar_element & a, const rodiv_grammar_element & b) {
    return a.type == b.type && a.value == b.value;
}

namespace grammar_test {

// Token ids of the grammar vocabulary (vocab_fixtures::grammar_vocab).
enum : rodiv_token {
    T_UNK = 0, T_BOS = 1, T_EOS = 2, T_EOT = 3, T_C3 = 4, T_A = 5,  // "a" .. "z" are 5 .. 30
    T_H = 31, T_LBRACE = 32, T_RBRACE = 33, T_SPACE = 34, T_E_ACUTE = 35, T_AB = 36, T_AD = 37, T_HEL = 38,
    T_LO_BRACE = 39, N_TOKENS = 40,
};

inline rodiv_token letter(char c) {
    return rodiv_token(T_A + (c - 'a'));
}

inline const rodiv_vocab & vocab() {
    static std::unique_ptr<rodiv_vocab> v = [] {
        rodiv_test::RodivLogCapture quiet;
        return vocab_test::must_load(vocab_fixtures::write_grammar);
    }();
    return *v;
}

// A parse with its standard-error report.
struct Parsed {
    rodiv_grammar_parser parser;
    bool                 ok = false;
    std::string          report;

    explicit Parsed(const std::string & text, const rodiv_vocab * v = nullptr) : parser(v) {
        testing::internal::CaptureStderr();
        ok     = parser.parse(text.c_str());
        report = testing::internal::GetCapturedStderr();
    }
};

inline rodiv_grammar_element el(rodiv_gretype type, uint32_t value = 0) {
    return {type, value};
}

// "CHAR a, ALT, ..." for failure messages.
inline std::string describe(const rodiv_grammar_rule & rule) {
    static const char * names[] = {"END", "ALT", "REF", "CHAR", "NOT", "UPPER", "CALT", "ANY", "TOKEN", "TOKEN_NOT"};
    std::string out;
    for (const rodiv_grammar_element & e : rule) {
        out += out.empty() ? "" : ", ";
        out += uint32_t(e.type) < 10 ? names[e.type] : "?";
        out += " " + std::to_string(e.value);
    }
    return out;
}

// The ids of a row over the whole vocabulary that keep a finite logit after
// the grammar's masking.
inline std::vector<rodiv_token> kept_tokens(const rodiv_grammar & g) {
    std::vector<rodiv_token_data> row;
    for (rodiv_token id = 0; id < N_TOKENS; ++id) {
        row.push_back({id, float(id) * 0.25f, 0.0f});
    }
    rodiv_token_data_array cur = {row.data(), row.size(), -1, false};
    rodiv_grammar_apply_impl(g, &cur);
    std::vector<rodiv_token> kept;
    for (size_t i = 0; i < row.size(); ++i) {
        EXPECT_EQ(row[i].id, rodiv_token(i));  // order untouched
        if (std::isfinite(row[i].logit)) {
            EXPECT_EQ(row[i].logit, float(i) * 0.25f);
            kept.push_back(row[i].id);
        }
    }
    EXPECT_EQ(cur.size, row.size());
    EXPECT_EQ(cur.selected, -1);
    EXPECT_FALSE(cur.sorted);
    return kept;
}

struct GrammarPtr {
    rodiv_grammar * g = nullptr;
    explicit GrammarPtr(rodiv_grammar * g) : g(g) {}
    ~GrammarPtr() { rodiv_grammar_free_impl(g); }
    GrammarPtr(const GrammarPtr &) = delete;
    GrammarPtr & operator=(const GrammarPtr &) = delete;
    rodiv_grammar * operator->() const { return g; }
    rodiv_grammar & operator*() const { return *g; }
    explicit operator bool() const { return g != nullptr; }
};

// A grammar over the fixture vocabulary (null when refused); its log lines
// go to log when given.
inline rodiv_grammar * make(const std::string & text, std::string * log = nullptr, bool lazy = false,
                            std::vector<const char *> patterns = {}, std::vector<rodiv_token> tokens = {}) {
    rodiv_test::RodivLogCapture capture;
    testing::internal::CaptureStderr();
    rodiv_grammar * g = rodiv_grammar_init_impl(&vocab(), text.c_str(), "root", lazy, patterns.data(),
                                                patterns.size(), tokens.data(), tokens.size());
    const std::string report = testing::internal::GetCapturedStderr();
    if (log) {
        *log = capture.text() + report;
    }
    return g;
}

}  // namespace grammar_test
