// The grammar engine on the 40-token grammar vocabulary: masking and
// accepting (exact texts, character classes, the lone lead byte 0xC3
// against positive and negated sets, token elements), the agreement of
// masking with accepting on every token, the errors (an accepted token that
// leaves no stack, end of generation before the text is complete) and the
// masking that follows them, lazy triggers (patterns with their replayed
// tails, tokens, whole-text patterns, the bounded search window), the
// table constructor's checks, clones and UTF-8 decoding with carried tails.
// The texts each grammar takes are checked against python3-regex in
// grammar_regex_test.py; here the expectations are written out.
#include "grammar_test_util.h"

#include <string>

namespace test_rodiv_grammar_engine {

namespace {

using namespace grammar_test;
using tokens = std::vector<rodiv_token>;

TEST(GrammarEngine, ExactTextThenEndOfGeneration) {
    GrammarPtr g(make("root ::= \"a\""));
    ASSERT_TRUE(g);
    EXPECT_EQ(kept_tokens(*g), tokens{letter('a')});
    rodiv_grammar_accept_impl(*g, letter('a'));
    EXPECT_EQ(kept_tokens(*g), (tokens{T_EOS, T_EOT}));
    // end of generation on a complete text changes nothing
    const rodiv_grammar_stacks before = g->stacks;
    rodiv_grammar_accept_impl(*g, T_EOS);
    EXPECT_EQ(g->stacks, before);
    EXPECT_EQ(kept_tokens(*g), (tokens{T_EOS, T_EOT}));
}

// The tokens whose piece is one character ("a" .. "z", "H", "{", "}", the
// space, "é"), with the lone lead byte 0xC3 when asked, but those in except.
tokens single_characters(bool with_lead_byte, std::initializer_list<rodiv_token> except = {}) {
    tokens out;
    for (rodiv_token id = with_lead_byte ? T_C3 : T_A; id <= T_E_ACUTE; ++id) {
        if (std::find(except.begin(), except.end(), id) == except.end()) {
            out.push_back(id);
        }
    }
    return out;
}

TEST(GrammarEngine, Masks) {
    struct Case {
        const char * name;
        std::string  grammar;
        std::string  prefix;  // accepted first
        tokens       kept;
    };
    tokens ascii_and_pairs = single_characters(false, {T_E_ACUTE});
    ascii_and_pairs.push_back(T_AB);
    ascii_and_pairs.push_back(T_AD);
    tokens all_but_a;
    for (rodiv_token id = 0; id < N_TOKENS; ++id) {
        if (id != letter('a') && id != T_EOS && id != T_EOT) {
            all_but_a.push_back(id);
        }
    }
    const Case cases[] = {
        {"ab_survives_ad_rejected", "root ::= \"a\" [b-c]*", "", {letter('a'), T_AB}},
        {"after_the_a", "root ::= \"a\" [b-c]*", "a", {T_EOS, T_EOT, letter('b'), letter('c')}},
        {"lead_byte_in_range", "root ::= [\\u00e0-\\u00ff]", "", {T_C3, T_E_ACUTE}},
        {"lead_byte_outside", "root ::= [a-z]", "", single_characters(false, {T_H, T_LBRACE, T_RBRACE, T_SPACE, T_E_ACUTE})},
        // a negated set takes the lead byte while some completion is left
        // (U+00C0 .. U+00DF here, every one but U+00E9 below)
        {"lead_byte_negated_in_part", "root ::= [^\\u00e0-\\u00ff]", "", single_characters(true, {T_E_ACUTE})},
        {"lead_byte_negated_one", "root ::= [^\\u00e9]", "", single_characters(true, {T_E_ACUTE})},
        {"lead_byte_negated_whole", "root ::= [^\\u00c0-\\u00ff] [^\\u00c0-\\u00ff]", "", ascii_and_pairs},
        {"any_character", "root ::= .", "", single_characters(true)},
        {"space_and_brace", "root ::= \"lo {\" | \"l\" [o]", "", {letter('l'), T_LO_BRACE}},
        {"token_reference", "root ::= <[38]> \"lo\" | <[33]>", "", {T_RBRACE, T_HEL}},
        // end of generation is decided by completeness alone, never as a token
        {"end_of_turn_reference", "root ::= \"a\" | <end_of_turn>", "", {letter('a')}},
        // a token element takes a whole token, never the rest of another's text
        {"token_after_text", "root ::= \"a\" <[36]>", "", {letter('a')}},
        {"token_after_text_next", "root ::= \"a\" <[36]>", "a", {T_AB}},
        {"not_token", "root ::= !<[5]>", "", all_but_a},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        GrammarPtr g(make(c.grammar));
        ASSERT_TRUE(g);
        if (!c.prefix.empty()) {
            rodiv_grammar_accept_str(*g, c.prefix);
        }
        tokens want = c.kept;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(kept_tokens(*g), want);
    }
}

// Every token masking keeps is taken by accept, every token it masks is
// refused (end of generation: taken exactly when the text is complete).
TEST(GrammarEngine, MaskingAgreesWithAccepting) {
    const char * grammars[] = {
        "root ::= \"a\" <[36]> | \"Hel\" \"lo {\" [a-z]*",
        "root ::= [^\\u00e0-\\u00e5]+ | \"H\" <end_of_turn>",
        "root ::= (\"ab\" | \"a\" [b-d] | \"\\u00e9\")* \"}\"",
        "root ::= !<[5]> [a-c]? \" \"",
    };
    for (const char * text : grammars) {
        SCOPED_TRACE(text);
        GrammarPtr g(make(text));
        ASSERT_TRUE(g);
        // walk a few steps, each time taking the smallest kept ordinary token
        for (int step = 0; step < 4; ++step) {
            SCOPED_TRACE(step);
            const tokens kept = kept_tokens(*g);
            rodiv_token  next = -1;
            for (rodiv_token id = 0; id < N_TOKENS; ++id) {
                GrammarPtr  probe(rodiv_grammar_clone_impl(*g));
                bool        taken = true;
                try {
                    rodiv_grammar_accept_impl(*probe, id);
                } catch (const std::runtime_error &) {
                    taken = false;
                }
                const bool is_kept = std::find(kept.begin(), kept.end(), id) != kept.end();
                EXPECT_EQ(taken, is_kept) << "token " << id << " '" << vocab().token_to_piece(id) << "'";
                if (is_kept && next < 0 && id != T_EOS && id != T_EOT) {
                    next = id;
                }
            }
            if (next < 0) {
                break;
            }
            rodiv_grammar_accept_impl(*g, next);
        }
    }
}

TEST(GrammarEngine, TokenTheGrammarCannotTake) {
    GrammarPtr g(make("root ::= \"a\" [b-c]*"));
    ASSERT_TRUE(g);
    EXPECT_EQ(rodiv_test::thrown_text([&] { rodiv_grammar_accept_impl(*g, T_AD); }),
              "Unexpected empty grammar stack after accepting piece: ad (37)");
    EXPECT_TRUE(g->stacks.empty());
    // masking goes on without tripping the non-empty invariant: only end of
    // generation stays open, and the state is reported
    rodiv_test::RodivLogCapture log;
    EXPECT_EQ(kept_tokens(*g), (tokens{T_EOS, T_EOT}));
    EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("rodiv_grammar_apply_impl: the grammar has no parse left"),
              std::string::npos);

    GrammarPtr s(make("root ::= \"ab\""));
    EXPECT_EQ(rodiv_test::thrown_text([&] { rodiv_grammar_accept_str(*s, "ax"); }),
              "Unexpected empty grammar stack after accepting piece: ax");
}

TEST(GrammarEngine, EndOfGenerationBeforeTheTextIsComplete) {
    GrammarPtr g(make("root ::= \"ab\""));
    rodiv_grammar_accept_impl(*g, letter('a'));
    const rodiv_grammar_stacks before = g->stacks;
    EXPECT_EQ(rodiv_test::thrown_text([&] { rodiv_grammar_accept_impl(*g, T_EOT); }),
              "Unexpected end of generation token 3: the grammar is not complete");
    EXPECT_EQ(g->stacks, before);  // still usable
    rodiv_grammar_accept_impl(*g, letter('b'));
    rodiv_grammar_accept_impl(*g, T_EOT);
}

TEST(GrammarEngine, LazyPatternReplaysFromTheCapture) {
    rodiv_test::RodivLogCapture quiet;  // the trigger lines
    GrammarPtr g(make("root ::= \"{\" [a-z]* \"}\"", nullptr, true, {"[\\s\\S]*?(\\{)[\\s\\S]*"}));
    ASSERT_TRUE(g);
    std::vector<rodiv_token_data> row;
    EXPECT_EQ(kept_tokens(*g).size(), size_t(N_TOKENS));  // nothing masked while waiting
    rodiv_grammar_accept_impl(*g, T_HEL);
    EXPECT_TRUE(g->awaiting_trigger);
    EXPECT_EQ(g->trigger_text, "Hel");
    EXPECT_EQ(kept_tokens(*g).size(), size_t(N_TOKENS));
    rodiv_grammar_accept_impl(*g, T_LO_BRACE);  // "lo {": only the brace reaches the grammar
    EXPECT_FALSE(g->awaiting_trigger);
    EXPECT_TRUE(g->trigger_text.empty());
    EXPECT_TRUE(g->trigger_text_tokens.empty());
    tokens want;
    for (char c = 'a'; c <= 'z'; ++c) {
        want.push_back(letter(c));
    }
    want.push_back(T_RBRACE);
    want.push_back(T_AB);
    want.push_back(T_AD);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(kept_tokens(*g), want);
}

TEST(GrammarEngine, LazyTriggerTokenFeedsItsPiece) {
    rodiv_test::RodivLogCapture quiet;  // the trigger lines
    GrammarPtr g(make("root ::= \"{\" \"a\"*", nullptr, true, {}, {T_LBRACE}));
    ASSERT_TRUE(g);
    rodiv_grammar_accept_impl(*g, T_HEL);
    EXPECT_TRUE(g->awaiting_trigger);
    rodiv_grammar_accept_impl(*g, T_LBRACE);
    EXPECT_FALSE(g->awaiting_trigger);
    EXPECT_EQ(kept_tokens(*g), (tokens{T_EOS, T_EOT, letter('a')}));
}

TEST(GrammarEngine, WholeTextPatterns) {
    rodiv_test::RodivLogCapture quiet;  // the trigger lines
    {
        // the whole text so far: a trigger
        GrammarPtr g(make("root ::= [a-zH {]*", nullptr, true, {"^Hel$"}));
        rodiv_grammar_accept_impl(*g, T_HEL);
        EXPECT_FALSE(g->awaiting_trigger);
    }
    // "Hello {" is more than the pattern's whole text: no trigger
    GrammarPtr g(make("root ::= \"Hel\" [a-z {]*", nullptr, true, {"^Hello$"}));
    rodiv_grammar_accept_impl(*g, T_HEL);
    rodiv_grammar_accept_impl(*g, T_LO_BRACE);
    EXPECT_TRUE(g->awaiting_trigger);
    EXPECT_EQ(g->trigger_text, "Hello {");
}

// The held text is searched only as far back as the patterns' bound (4 kB
// for unbounded ones) before the newest piece: a long wait stays cheap and
// within the regular-expression engine's stack, and the trigger's position
// is still counted in the whole text.
TEST(GrammarEngine, LazyWindow) {
    rodiv_test::RodivLogCapture quiet;  // the trigger lines
    GrammarPtr g(make("root ::= \"{\" [a-z]*", nullptr, true, {"[\\s\\S]*?(\\{)[\\s\\S]*"}));
    EXPECT_EQ(g->trigger_window, 4096u);
    for (int i = 0; i < 3000; ++i) {
        rodiv_grammar_accept_impl(*g, T_HEL);
    }
    EXPECT_EQ(g->trigger_text.size(), 9000u);
    rodiv_grammar_accept_impl(*g, T_LO_BRACE);
    EXPECT_FALSE(g->awaiting_trigger);
    EXPECT_EQ(kept_tokens(*g), (tokens{T_EOS, T_EOT, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                       22, 23, 24, 25, 26, 27, 28, 29, 30, T_AB, T_AD}));

    // a match that would start more than the window before the newest piece
    // is not looked for
    GrammarPtr far(make("root ::= [a-z {]*", nullptr, true, {"a[\\s\\S]*(\\{)"}));
    rodiv_grammar_accept_impl(*far, letter('a'));
    for (int i = 0; i < 1400; ++i) {
        rodiv_grammar_accept_impl(*far, T_HEL);
    }
    rodiv_grammar_accept_impl(*far, T_LO_BRACE);
    EXPECT_TRUE(far->awaiting_trigger);
    GrammarPtr near(make("root ::= [a-z {]*", nullptr, true, {"a[\\s\\S]*(\\{)"}));
    rodiv_grammar_accept_impl(*near, letter('a'));
    for (int i = 0; i < 1300; ++i) {
        rodiv_grammar_accept_impl(*near, T_HEL);
    }
    rodiv_grammar_accept_impl(*near, T_LO_BRACE);
    EXPECT_FALSE(near->awaiting_trigger);
}

TEST(GrammarEngine, TriggerWindowOfPatterns) {
    struct Case {
        std::vector<std::string> patterns;
        size_t                   window;
    };
    const Case cases[] = {
        {{"<tool_call>"}, 11},
        {{"a{3}b?", "(?:xy|z)"}, 4},
        {{"[<>]\\w\\b(?=ab)"}, 4},
        {{"^x{2,5}$", "[[:alpha:]]{3}"}, 5},
        {{"<tool>", "[\\s\\S]*?(<tool>)"}, 4096},
        {{"(a)\\1"}, 4096},
        {{"a{5000}"}, 4096},
        {{"a{2,}"}, 4096},
        {{"a{"}, 4096},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.patterns[0]);
        EXPECT_EQ(rodiv_grammar_trigger_window(c.patterns), c.window);
    }
}

TEST(GrammarEngine, TriggerPatternFind) {
    struct Case {
        const char * pattern;
        std::string  text;
        size_t       found;
    };
    const Case cases[] = {
        {"[\\s\\S]*?(<tool>)[\\s\\S]*", "say <tool>x", 4},
        {"x(y)?(z)", "axz", 2},  // an unmatched group is passed over
        {"()b", "ab", 1},        // an empty group is passed over
        {"^ab$", "ab", 0},
        {"^ab$", "abc", SIZE_MAX},
        {"b", "abc", 1},
        {"q", "abc", SIZE_MAX},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.pattern);
        const rodiv_grammar_trigger_pattern p = {c.pattern, runtime_regex(c.pattern)};
        EXPECT_EQ(p.find(c.text), c.found);
    }
}

// A search from a later position: the offset is into the whole text, the
// characters before it are seen by assertions, and a pattern opening with a
// run of any characters is tried there alone.
TEST(GrammarEngine, TriggerPatternFindFrom) {
    struct Case {
        const char * pattern;
        std::string  text;
        size_t       from;
        size_t       found;
    };
    const Case cases[] = {
        {"b", "abcb", 2, 3},
        {"\\bb", "ab b", 1, 3},  // the 'b' at 1 follows a word character
        {"^a", "aa", 1, SIZE_MAX},
        {"(?=a)", "ba", 1, 1},
        {"[\\s\\S]*?(<tool>)", "<tool> <tool>", 1, 7},
        {"x(y)(z)", "xyz xyz", 1, 5},
        {"^ab$", "ab", 1, SIZE_MAX},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.pattern);
        const rodiv_grammar_trigger_pattern p = {c.pattern, runtime_regex(c.pattern)};
        EXPECT_EQ(p.find(c.text, c.from), c.found);
    }
}

TEST(GrammarEngine, ConstructionRefusals) {
    struct Case {
        const char *             name;
        std::string              text;
        std::vector<const char *> patterns;
        std::string              log;
    };
    const Case cases[] = {
        {"parse_error", "root ::= (", {}, "rodiv_grammar_init_impl: failed to parse grammar\n"},
        {"no_rules", "  ", {}, "rodiv_grammar_init_impl: failed to parse grammar\n"},
        {"no_root", "item ::= \"a\"", {}, "rodiv_grammar_init_impl: grammar does not contain a 'root' symbol\n"},
        {"bad_pattern", "root ::= \"a\"", {"(unclosed"}, "rodiv_grammar_init_impl: invalid trigger pattern '(unclosed'"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        GrammarPtr  g(make(c.text, &log, !c.patterns.empty(), c.patterns));
        EXPECT_FALSE(g);
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
}

TEST(GrammarEngine, TableForm) {
    using grammar_test::el;
    const rodiv_grammar_element ok_root[]  = {el(RODIV_GRETYPE_RULE_REF, 1), el(RODIV_GRETYPE_END)};
    const rodiv_grammar_element ok_item[]  = {el(RODIV_GRETYPE_CHAR, 'a'), el(RODIV_GRETYPE_CHAR_RNG_UPPER, 'c'),
                                              el(RODIV_GRETYPE_CHAR_ALT, 'x'), el(RODIV_GRETYPE_END)};
    const rodiv_grammar_element bad_ref[]  = {el(RODIV_GRETYPE_RULE_REF, 5), el(RODIV_GRETYPE_END)};
    const rodiv_grammar_element alt_first[] = {el(RODIV_GRETYPE_CHAR_ALT, 'a'), el(RODIV_GRETYPE_END)};
    const rodiv_grammar_element two_uppers[] = {el(RODIV_GRETYPE_CHAR, 'a'), el(RODIV_GRETYPE_CHAR_RNG_UPPER, 'c'),
                                                el(RODIV_GRETYPE_CHAR_RNG_UPPER, 'e'), el(RODIV_GRETYPE_END)};
    const rodiv_grammar_element upper_after_any[] = {el(RODIV_GRETYPE_CHAR_ANY), el(RODIV_GRETYPE_CHAR_RNG_UPPER, 'e'),
                                                     el(RODIV_GRETYPE_END)};
    const rodiv_grammar_element unknown[]  = {{rodiv_gretype(12), 0}, el(RODIV_GRETYPE_END)};
    const rodiv_grammar_element left_rec[] = {el(RODIV_GRETYPE_RULE_REF, 0), el(RODIV_GRETYPE_CHAR, 'a'),
                                              el(RODIV_GRETYPE_END)};
    struct Case {
        const char *                               name;
        std::vector<const rodiv_grammar_element *> rules;
        size_t                                     start;
        std::string                                log;  // empty: accepted
    };
    const Case cases[] = {
        {"valid", {ok_root, ok_item}, 0, ""},
        {"no_rules", {}, 0, "rodiv_grammar_init_impl: invalid grammar: no rules\n"},
        {"start_outside", {ok_root, ok_item}, 2, "rodiv_grammar_init_impl: invalid grammar: start rule 2 outside the 2 rules\n"},
        {"null_rule", {ok_root, nullptr}, 0, "rodiv_grammar_init_impl: invalid grammar: rule 1 is null\n"},
        {"undefined_rule", {bad_ref}, 0, "rodiv_grammar_init_impl: invalid grammar: rule 0 references undefined rule 5\n"},
        {"set_continued_unopened", {alt_first}, 0,
         "rodiv_grammar_init_impl: invalid grammar: rule 0: element 0 continues a character set that was not opened\n"},
        {"range_of_a_range", {two_uppers}, 0,
         "rodiv_grammar_init_impl: invalid grammar: rule 0: element 2 ends a range without a character before it\n"},
        {"range_after_any", {upper_after_any}, 0,
         "rodiv_grammar_init_impl: invalid grammar: rule 0: element 1 ends a range without a character before it\n"},
        {"unknown_type", {unknown}, 0, "rodiv_grammar_init_impl: invalid grammar: rule 0: element 0 has the unknown type 12\n"},
        {"left_recursion", {left_rec}, 0,
         "rodiv_grammar_init_impl: unsupported grammar, left recursion detected for nonterminal at index 0"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        rodiv_test::RodivLogCapture                log;
        std::vector<const rodiv_grammar_element *> rules = c.rules;
        GrammarPtr g(rodiv_grammar_init_impl(&vocab(), rules.empty() ? nullptr : rules.data(), rules.size(), c.start));
        EXPECT_EQ(bool(g), c.log.empty());
        EXPECT_EQ(log.text(DADE_LOG_LEVEL_ERROR), c.log);
        if (g) {
            EXPECT_FALSE(g->lazy);
            EXPECT_EQ(kept_tokens(*g), (tokens{letter('a'), letter('b'), letter('c'), letter('x')}));
        }
    }
}

TEST(GrammarEngine, CloneContinuesIndependently) {
    GrammarPtr g(make("root ::= \"a\" [b-c]* \"}\""));
    rodiv_grammar_accept_impl(*g, letter('a'));
    GrammarPtr c(rodiv_grammar_clone_impl(*g));
    EXPECT_EQ(c->rules, g->rules);  // the table is shared
    EXPECT_EQ(c->stacks, g->stacks);
    rodiv_grammar_accept_impl(*c, T_RBRACE);
    EXPECT_EQ(kept_tokens(*c), (tokens{T_EOS, T_EOT}));
    EXPECT_EQ(kept_tokens(*g), (tokens{letter('b'), letter('c'), T_RBRACE}));
}

// A piece ending inside a sequence leaves the tail for the next one; the
// tokens masked next continue it.
TEST(GrammarEngine, CarriedTail) {
    GrammarPtr g(make("root ::= [\\u00e0-\\u00ff] \"a\""));
    rodiv_grammar_accept_impl(*g, T_C3);
    EXPECT_EQ(g->pending_utf8.remaining, 1);
    // 'a' (0x61) cannot continue the sequence; the letters are all refused
    EXPECT_EQ(kept_tokens(*g), tokens{});
    rodiv_grammar_accept_str(*g, "\xA9");
    EXPECT_EQ(g->pending_utf8.remaining, 0);
    EXPECT_EQ(kept_tokens(*g), tokens{letter('a')});
}

TEST(GrammarEngine, DecodeUtf8) {
    struct Case {
        const char *          name;
        std::string           text;
        rodiv_partial_utf8    carried;
        std::vector<uint32_t> code_points;  // without the terminator
        rodiv_partial_utf8    tail;
    };
    const Case cases[] = {
        {"ascii", "ab", {0, 0}, {'a', 'b'}, {'b', 0}},
        {"two_byte", "\xC3\xA9", {0, 0}, {0xE9}, {0xE9, 0}},
        {"four_byte", "\xF0\x9F\x98\x80", {0, 0}, {0x1F600}, {0x1F600, 0}},
        {"lone_lead", "\xC3", {0, 0}, {}, {3, 1}},
        {"cut_three_byte", "a\xE4\xB8", {0, 0}, {'a'}, {0x138, 1}},
        {"continued", "\xA9x", {3, 1}, {0xE9, 'x'}, {'x', 0}},
        {"continued_still_open", "\xB8", {4, 2}, {}, {0x138, 1}},
        {"bad_continuation", "x", {3, 1}, {}, {0, -1}},
        {"stray_continuation", "a\x80", {0, 0}, {}, {0, -1}},
        {"empty_keeps_tail", "", {3, 1}, {}, {3, 1}},
        // bytes no UTF-8 text holds there
        {"lead_not_continued", "\xC3" "a", {0, 0}, {}, {0, -1}},
        {"overlong_lead_C0", "\xC0\x80", {0, 0}, {}, {0, -1}},
        {"overlong_lead_C1", "\xC1\x81", {0, 0}, {}, {0, -1}},
        {"lead_F5", "\xF5\x80\x80\x80", {0, 0}, {}, {0, -1}},
        {"lead_F8", "\xF8\x88\x80\x80", {0, 0}, {}, {0, -1}},
        {"lead_FF", "a\xFF", {0, 0}, {}, {0, -1}},
        {"overlong_three_byte", "\xE0\x9F\xBF", {0, 0}, {}, {0, -1}},
        {"surrogate", "\xED\xA0\x80", {0, 0}, {}, {0, -1}},
        {"overlong_four_byte", "\xF0\x8F\xBF\xBF", {0, 0}, {}, {0, -1}},
        {"past_10FFFF", "\xF4\x90\x80\x80", {0, 0}, {}, {0, -1}},
        {"carried_surrogate", "\xA0\x80", {0xD, 2}, {}, {0, -1}},
        {"carried_past_10FFFF", "\x90", {4, 3}, {}, {0, -1}},
        {"last_before_surrogates", "\xED\x9F\xBF", {0, 0}, {0xD7FF}, {0xD7FF, 0}},
        {"last_code_point", "\xF4\x8F\xBF\xBF", {0, 0}, {0x10FFFF}, {0x10FFFF, 0}},
        {"lone_F4_stays_open", "\xF4", {0, 0}, {}, {4, 3}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = rodiv_grammar_decode_utf8(c.text, c.carried);
        std::vector<uint32_t> want = c.code_points;
        want.push_back(0);
        EXPECT_EQ(r.first, want);
        EXPECT_EQ(r.second.bits, c.tail.bits);
        EXPECT_EQ(r.second.remaining, c.tail.remaining);
    }
}

}  // namespace

}  // namespace test_rodiv_grammar_engine
