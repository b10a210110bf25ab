// The grammar code under hostile grammars and byte tokens, on the 558-token
// byte-level vocabulary (256 byte tokens, merges, two control tokens):
//
// - masks over byte tokens admit only bytes that start the UTF-8 form of a
//   code point the set holds, against a reference that encodes every
//   Unicode scalar value of the set (with the tokenizers' encoder, which
//   shares nothing with the grammar's decoder) and keeps the pieces that
//   prefix one
//   (so a negated set admits no byte F5 to FF, and an empty set nothing);
// - a rule of 200,000 literal alternatives masks, with the mask equal to
//   the pieces that prefix some word (a sorted word list is the
//   reference), under a wall-clock guard against the quadratic walk that
//   did not finish in 30 s; many alternatives referring to one long rule
//   do not multiply the table; a chain of rules that are empty through
//   each other is checked in linear time;
// - the bounds refuse with the bound and the value: the text's length,
//   the bytes of rule names, and the positions of parse stacks that
//   multiply with every rule or grow with a long reference chain.
#include "grammar_test_util.h"
#include "unicode.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <unordered_map>

namespace test_rodiv_grammar_bounds {

namespace {

using grammar_test::GrammarPtr;
using grammar_test::Parsed;

const rodiv_vocab & bytes_vocab() {
    return vocab_test::bpe();
}

rodiv_grammar * make_bytes(const std::string & text, std::string * log = nullptr) {
    rodiv_test::RodivLogCapture capture;
    testing::internal::CaptureStderr();
    rodiv_grammar * g = rodiv_grammar_init_impl(&bytes_vocab(), text.c_str(), "root", false, nullptr, 0, nullptr, 0);
    const std::string report = testing::internal::GetCapturedStderr();
    if (log) {
        *log = capture.text() + report;
    }
    return g;
}

// The ids of the whole vocabulary that keep a finite logit.
std::set<rodiv_token> kept(const rodiv_grammar & g) {
    const rodiv_vocab &           v = bytes_vocab();
    std::vector<rodiv_token_data> row;
    for (uint32_t id = 0; id < v.n_tokens(); ++id) {
        row.push_back({rodiv_token(id), 0.0f, 0.0f});
    }
    rodiv_token_data_array cur = {row.data(), row.size(), -1, false};
    rodiv_grammar_apply_impl(g, &cur);
    std::set<rodiv_token> out;
    for (const rodiv_token_data & d : row) {
        if (std::isfinite(d.logit)) {
            out.insert(d.id);
        }
    }
    return out;
}

// A piece of up to four bytes as one number (its length above its bytes).
uint64_t piece_key(const std::string & s) {
    uint64_t key = uint64_t(s.size()) << 32;
    for (size_t i = 0; i < s.size(); ++i) {
        key |= uint64_t(uint8_t(s[i])) << (8 * i);
    }
    return key;
}

// The reference mask of a grammar that takes one code point of a set: a
// token is kept when its piece prefixes the UTF-8 form of a scalar value
// of the set (end of generation never: one code point is still due).
std::set<rodiv_token> one_code_point_mask(bool (*in_set)(uint32_t)) {
    const rodiv_vocab &                    v = bytes_vocab();
    std::unordered_map<uint64_t, std::vector<rodiv_token>> by_piece;  // pieces of one to four bytes
    for (uint32_t id = 0; id < v.n_tokens(); ++id) {
        const std::string & piece = v.token_to_piece(rodiv_token(id));
        if (!v.is_eog(rodiv_token(id)) && !piece.empty() && piece.size() <= 4) {
            by_piece[piece_key(piece)].push_back(rodiv_token(id));
        }
    }
    std::set<rodiv_token> out;
    for (uint32_t c = 1; c <= 0x10FFFF; ++c) {
        if ((c >= 0xD800 && c <= 0xDFFF) || !in_set(c)) {
            continue;
        }
        const std::string s   = unicode_cpt_to_utf8(c);
        uint64_t          key = 0;  // piece_key of the first n bytes
        for (size_t n = 1; n <= s.size(); ++n) {
            key = (key & 0xFFFFFFFFull) | uint64_t(uint8_t(s[n - 1])) << (8 * (n - 1)) | uint64_t(n) << 32;
            const auto it = by_piece.find(key);
            if (it != by_piece.end()) {
                out.insert(it->second.begin(), it->second.end());
            }
        }
    }
    return out;
}

std::string shown(const std::set<rodiv_token> & ids) {
    std::string out;
    for (rodiv_token id : ids) {
        char buf[32];
        const std::string & piece = bytes_vocab().token_to_piece(id);
        snprintf(buf, sizeof buf, " %d(%s%02X)", id, piece.size() == 1 ? "" : "..",
                 piece.empty() ? 0 : unsigned(uint8_t(piece[0])));
        out += buf;
    }
    return out;
}

TEST(GrammarBytes, OneCodePointSetsAgainstEncodedScalars) {
    struct Case {
        const char * name;
        const char * grammar;
        bool (*in_set)(uint32_t);
    };
    const Case cases[] = {
        {"not_a", "root ::= [^a]", [](uint32_t c) { return c != 'a'; }},
        {"empty_language", "root ::= [^\\u0000-\\U0010FFFF]", [](uint32_t) { return false; }},
        {"any", "root ::= .", [](uint32_t) { return true; }},
        {"last_plane", "root ::= [\\U00100000-\\U0010FFFF]", [](uint32_t c) { return c >= 0x100000; }},
        {"past_the_last_plane", "root ::= [\\U00110000-\\U001FFFFF]", [](uint32_t) { return false; }},
        {"surrogate_block", "root ::= [\\uD000-\\uDFFF]", [](uint32_t c) { return c >= 0xD000 && c <= 0xDFFF; }},
        {"only_surrogates_left", "root ::= [^\\u0000-\\uD7FF\\uE000-\\U0010FFFF]", [](uint32_t) { return false; }},
        {"not_two_byte", "root ::= [^\\u0080-\\u07FF]", [](uint32_t c) { return c < 0x80 || c > 0x7FF; }},
        {"not_latin1", "root ::= [^\\u0000-\\u00FF]", [](uint32_t c) { return c > 0xFF; }},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        GrammarPtr g(make_bytes(c.grammar));
        ASSERT_TRUE(g);
        const std::set<rodiv_token> got = kept(*g), want = one_code_point_mask(c.in_set);
        std::set<rodiv_token>       extra, missing;
        std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::inserter(extra, extra.end()));
        std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::inserter(missing, missing.end()));
        EXPECT_TRUE(extra.empty() && missing.empty()) << "kept beyond the reference:" << shown(extra)
                                                      << "; refused:" << shown(missing);
    }
}

// After a lead byte the next byte token must continue a code point of the
// set: after F4 only 80-8F, after ED only 80-9F, after E0 only A0-BF.
TEST(GrammarBytes, SecondByteAfterALeadByte) {
    struct Case {
        const char * name;
        uint8_t      lead;
        uint8_t      lo, hi;  // the continuation bytes kept
    };
    const Case cases[] = {
        {"F4", 0xF4, 0x80, 0x8F},
        {"ED", 0xED, 0x80, 0x9F},
        {"E0", 0xE0, 0xA0, 0xBF},
        {"F0", 0xF0, 0x90, 0xBF},
        {"C2", 0xC2, 0x80, 0xBF},
    };
    const rodiv_vocab & v = bytes_vocab();
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        GrammarPtr g(make_bytes("root ::= [^a]"));
        ASSERT_TRUE(g);
        rodiv_grammar_accept_str(*g, std::string(1, char(c.lead)));
        std::set<int> bytes;  // the first bytes of the kept pieces
        for (rodiv_token id : kept(*g)) {
            bytes.insert(uint8_t(v.token_to_piece(id)[0]));
        }
        std::set<int> want;
        for (int b = c.lo; b <= c.hi; ++b) {
            want.insert(b);
        }
        EXPECT_EQ(bytes, want);
    }
}

// Words of letters, each distinct: "w" then the number in base 26.
std::vector<std::string> words(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
        std::string w = "w";
        for (size_t k = i;; k /= 26) {
            w += char('a' + k % 26);
            if (k < 26) {
                break;
            }
        }
        out.push_back(w);
    }
    return out;
}

std::string alternatives(const std::vector<std::string> & ws) {
    std::string text = "root ::= ";
    for (size_t i = 0; i < ws.size(); ++i) {
        text += (i ? " | \"" : "\"") + ws[i] + "\"";
    }
    return text + "\n";
}

// A rule of many literal alternatives after a shared first letter: its
// masks must equal the pieces that prefix some word after the text
// accepted. The first mask walked every pair of the alternatives' stacks
// (200,000 did not finish in 30 s); the guard only catches that hang.
TEST(GrammarBounds, ManyLiteralAlternativesMask) {
    const std::vector<std::string> ws   = words(200000);
    const std::string              text = alternatives(ws);
    std::vector<std::string>       sorted(ws);
    std::sort(sorted.begin(), sorted.end());
    auto is_prefix_of_a_word = [&](const std::string & s) {
        const auto it = std::lower_bound(sorted.begin(), sorted.end(), s);
        return it != sorted.end() && it->compare(0, s.size(), s) == 0;
    };

    const auto      t0 = std::chrono::steady_clock::now();
    GrammarPtr      g(make_bytes(text));
    ASSERT_TRUE(g);
    const rodiv_vocab & v = bytes_vocab();
    // "wq" is a word and the start of others
    for (const std::string & prefix : {std::string(""), std::string("w"), std::string("wq")}) {
        SCOPED_TRACE("after '" + prefix + "'");
        GrammarPtr c(rodiv_grammar_clone_impl(*g));
        if (!prefix.empty()) {
            rodiv_grammar_accept_str(*c, prefix);
        }
        const bool            complete = std::binary_search(sorted.begin(), sorted.end(), prefix);
        std::set<rodiv_token> want;
        for (uint32_t id = 0; id < v.n_tokens(); ++id) {
            const std::string & piece = v.token_to_piece(rodiv_token(id));
            if (v.is_eog(rodiv_token(id)) ? complete : !piece.empty() && is_prefix_of_a_word(prefix + piece)) {
                want.insert(rodiv_token(id));
            }
        }
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(kept(*c), want);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(seconds, 20.0) << "three masks of 200,000 alternatives";
}

// Alternatives that each name one long rule: factoring them through the
// referenced bodies would copy the body once per alternative (4,000 x
// 4,000 elements); the prepared table stays within a small multiple of
// the text and matches the same texts.
TEST(GrammarBounds, RepeatedReferencesDoNotMultiplyTheTable) {
    const std::string body = std::string(4000, 'x');
    std::string       text = "root ::= b";
    for (int i = 0; i < 4000; ++i) {
        text += " | a";
    }
    text += "\na ::= \"p" + body + "\"\nb ::= \"pz\"\n";
    GrammarPtr g(make_bytes(text));
    ASSERT_TRUE(g);
    size_t elements = 0;
    for (const rodiv_grammar_rule & r : rodiv_grammar_get_rules(g.g)) {
        elements += r.size();
    }
    EXPECT_LT(elements, 3 * text.size());
    rodiv_grammar_accept_str(*g, "p" + body);
    bool complete = false;
    for (const rodiv_grammar_stack & s : g->stacks) {
        complete = complete || s.empty();
    }
    EXPECT_TRUE(complete);
}

// 300,000 rules, each empty only through the next: which rules can be
// empty was found by sweeping the table once per link (about 4.5e10
// steps); the chain then fails the depth check as before.
TEST(GrammarBounds, LongEmptyChainIsCheckedInLinearTime) {
    std::string text;
    const int   n = 300000;
    for (int i = 0; i < n; ++i) {
        text += "r" + std::to_string(i) + " ::= r" + std::to_string(i + 1) + "\n";
    }
    text += "r" + std::to_string(n) + " ::= \"\"\nroot ::= r0\n";
    const auto  t0 = std::chrono::steady_clock::now();
    std::string log;
    GrammarPtr  g(make_bytes(text, &log));
    EXPECT_FALSE(g);
    EXPECT_NE(log.find("unsupported grammar: grammar rules are chained more than 256 levels deep"),
              std::string::npos)
        << log.substr(0, 300);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(seconds, 20.0);
}

TEST(GrammarBounds, Refusals) {
    // rules whose alternatives each go on through the next rule: 2^40
    // stacks at the start
    std::string doubling = "root ::= a40\n";
    for (int i = 40; i > 1; --i) {
        doubling += "a" + std::to_string(i) + " ::= a" + std::to_string(i - 1) + " \"x\" | a" +
                    std::to_string(i - 1) + " \"y\"\n";
    }
    doubling += "a1 ::= \"z\"\n";
    // a chain of leftmost references that the depth check passes (each
    // rule is checked after the one it names): every link adds a position
    // to the stack, so the start would copy 100,000 stacks of up to
    // 100,000 positions
    std::string chain = "r0 ::= \"x\"\n";
    for (int i = 1; i <= 100000; ++i) {
        chain += "r" + std::to_string(i) + " ::= r" + std::to_string(i - 1) + " \"x\"\n";
    }
    chain += "root ::= r100000\n";
    // a 100,000-byte rule name named again by each of 700 groups
    const std::string name  = std::string(100000, 'n');
    std::string       names = "root ::= " + name + "\n" + name + " ::= ";
    for (int i = 0; i < 700; ++i) {
        names += "(\"a\")";
    }
    names += "\n";

    struct Case {
        const char * name;
        std::string  text;
        const char * log;  // what the refusal says
    };
    const Case cases[] = {
        {"text_too_long", "root ::= \"a\"\n" + std::string((size_t(16) << 20), ' '),
         "the grammar text of 16777229 bytes is longer than the bound of 16777216 bytes"},
        {"doubling_stacks", doubling, "unsupported grammar: the grammar's parse stacks take more than 16777216 positions"},
        {"deep_chain", chain, "unsupported grammar: the grammar's parse stacks take more than 16777216 positions"},
        {"long_names", names, "rule names take more than 67108864 bytes"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const auto  t0 = std::chrono::steady_clock::now();
        std::string log;
        GrammarPtr  g(make_bytes(c.text, &log));
        EXPECT_FALSE(g);
        EXPECT_NE(log.find(c.log), std::string::npos) << log.substr(0, 400);
        EXPECT_LT(log.size(), 4096u + (c.text.size() < 1000000 ? c.text.size() : 0));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(seconds, 20.0);
    }
    // the next grammar is served as before
    GrammarPtr g(make_bytes("root ::= \"ab\""));
    ASSERT_TRUE(g);
    EXPECT_FALSE(kept(*g).empty());
}

// "." with 80 "+" after it: each "+" used to add a loop around the loops
// before it, and the parse stacks multiplied with every character (one
// masking step of "[1,2]" passed the bound after seconds). The parser now
// keeps one loop, so the text masks and accepts at once, and both agree.
TEST(GrammarBounds, StackedRepetitionsKeepOneLoop) {
    const std::string text = "root ::= \"[\" ." + std::string(80, '+') + " \"]\"\n";
    GrammarPtr        g(make_bytes(text));
    ASSERT_TRUE(g);
    EXPECT_EQ(rodiv_grammar_get_rules(g.g).size(), 2u);
    const auto t0 = std::chrono::steady_clock::now();
    for (const char * probe : {"[1,2]", "[]]]", "[x", "(1,2]"}) {
        SCOPED_TRACE(probe);
        const auto                     decoded  = rodiv_grammar_decode_utf8(probe, {0, 0});
        const rodiv_grammar_candidates one      = {{0, decoded.first.data(), decoded.second, 0}};
        const bool                     rejected = !rodiv_grammar_reject_candidates(*g->rules, g->stacks, one).empty();
        GrammarPtr                     c(rodiv_grammar_clone_impl(*g));
        for (size_t i = 0; i + 1 < decoded.first.size() && !c->stacks.empty(); ++i) {
            rodiv_grammar_accept(c.g, decoded.first[i]);
            EXPECT_LE(c->stacks.size(), 4u);
        }
        EXPECT_EQ(rejected, probe[0] != '[');
        EXPECT_EQ(rejected, c->stacks.empty());
    }
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
}

// The loops that stacked operators made, written as a rule table (which
// no parser rewrites): r_k ::= . r_1 .. r_k | empty, root ::= "[" . r_1 ..
// r_80 "]". Masking one long text builds a list of stacks per character;
// the bound counts the positions of all the lists of one masking walk, so
// the walk is refused after one bound's work, not after one per character.
TEST(GrammarBounds, OneBoundPerMaskingWalk) {
    using grammar_test::el;
    const uint32_t                  n = 80;
    std::vector<rodiv_grammar_rule> rules(n + 1);
    rules[0] = {el(RODIV_GRETYPE_CHAR, '['), el(RODIV_GRETYPE_CHAR_ANY)};
    for (uint32_t k = 1; k <= n; ++k) {
        rules[0].push_back(el(RODIV_GRETYPE_RULE_REF, k));
        rules[k].push_back(el(RODIV_GRETYPE_CHAR_ANY));
        for (uint32_t j = 1; j <= k; ++j) {
            rules[k].push_back(el(RODIV_GRETYPE_RULE_REF, j));
        }
        rules[k].push_back(el(RODIV_GRETYPE_ALT));
        rules[k].push_back(el(RODIV_GRETYPE_END));
    }
    rules[0].push_back(el(RODIV_GRETYPE_CHAR, ']'));
    rules[0].push_back(el(RODIV_GRETYPE_END));
    std::vector<const rodiv_grammar_element *> table;
    for (const rodiv_grammar_rule & r : rules) {
        table.push_back(r.data());
    }
    GrammarPtr g(rodiv_grammar_init_impl(&bytes_vocab(), table.data(), table.size(), 0));
    ASSERT_TRUE(g);
    const auto                     decoded = rodiv_grammar_decode_utf8("[1,2,3,4,5,6,7,8,9,10,11,12]", {0, 0});
    const rodiv_grammar_candidates one     = {{0, decoded.first.data(), decoded.second, 0}};
    const auto                     t0      = std::chrono::steady_clock::now();
    try {
        rodiv_grammar_reject_candidates(*g->rules, g->stacks, one);
        ADD_FAILURE() << "the walk was not refused";
    } catch (const std::runtime_error & e) {
        EXPECT_NE(std::string(e.what()).find("the grammar's parse stacks take more than 16777216 positions"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 20.0);
}

}  // namespace

}  // namespace test_rodiv_grammar_bounds
