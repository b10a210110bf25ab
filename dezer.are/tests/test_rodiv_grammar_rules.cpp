// Rule preparation: left factoring on the four shapes that matter (a shared
// prefix, one reached through referenced rules, alternatives that differ
// at once, a prefix that would cut a character set), written out element by
// element with the new rule's id; the left-recursion check on direct
// recursion, recursion behind rules that can be empty (also when only
// through another rule), and the depth limit of leftmost chains at 256.
#include "grammar_test_util.h"

#include <string>

namespace test_rodiv_grammar_rules {

namespace {

using grammar_test::el;
using grammar_test::Parsed;

constexpr rodiv_gretype END   = RODIV_GRETYPE_END;
constexpr rodiv_gretype ALT   = RODIV_GRETYPE_ALT;
constexpr rodiv_gretype REF   = RODIV_GRETYPE_RULE_REF;
constexpr rodiv_gretype CHAR  = RODIV_GRETYPE_CHAR;

rodiv_grammar_rules parsed_rules(const std::string & text) {
    Parsed p(text);
    EXPECT_TRUE(p.ok) << p.report;
    return p.parser.rules;
}

TEST(GrammarLeftFactor, Examples) {
    struct Case {
        const char *        name;
        std::string         text;
        rodiv_grammar_rules factored;  // empty: unchanged
    };
    const Case cases[] = {
        {"shared_prefix",
         "root ::= \"ab\" | \"ac\" | \"ad\" | \"ae\"",
         {{el(CHAR, 'a'), el(REF, 1), el(END)},
          {el(CHAR, 'b'), el(ALT), el(CHAR, 'c'), el(ALT), el(CHAR, 'd'), el(ALT), el(CHAR, 'e'), el(END)}}},
        {"three_alternatives", "root ::= \"ab\" | \"ac\" | \"ad\"", {}},
        {"through_rules",
         "root ::= a | b | c | d\na ::= \"xa\"\nb ::= \"xb\"\nc ::= \"xc\"\nd ::= \"xd\"",
         {{el(CHAR, 'x'), el(REF, 5), el(END)},
          {el(CHAR, 'x'), el(CHAR, 'a'), el(END)},
          {el(CHAR, 'x'), el(CHAR, 'b'), el(END)},
          {el(CHAR, 'x'), el(CHAR, 'c'), el(END)},
          {el(CHAR, 'x'), el(CHAR, 'd'), el(END)},
          {el(CHAR, 'a'), el(ALT), el(CHAR, 'b'), el(ALT), el(CHAR, 'c'), el(ALT), el(CHAR, 'd'), el(END)}}},
        {"one_sequence_alternative", "root ::= a | b | c | d \"y\"\na ::= \"xa\"\nb ::= \"xb\"\nc ::= \"xc\"\nd ::= \"xd\"",
         {}},
        {"set_kept_whole", "root ::= [a-c] \"x\" | [a-d] \"y\" | [a-e] \"z\" | [a-f] \"w\"", {}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const rodiv_grammar_rules before = parsed_rules(c.text);
        rodiv_grammar_rules       rules  = before;
        rodiv_grammar_left_factor(rules);
        const rodiv_grammar_rules & want = c.factored.empty() ? before : c.factored;
        ASSERT_EQ(rules.size(), want.size());
        for (size_t i = 0; i < rules.size(); ++i) {
            EXPECT_EQ(rules[i], want[i]) << "rule " << i << ": " << grammar_test::describe(rules[i]);
        }
    }
}

// The engine keeps one stack for the shared prefix, and the factored
// grammar takes the same texts.
TEST(GrammarLeftFactor, EngineSharesThePrefix) {
    grammar_test::GrammarPtr g(grammar_test::make("root ::= \"ab\" | \"ac\" | \"ad\" | \"ae\""));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->stacks.size(), 1u);
    EXPECT_EQ(grammar_test::kept_tokens(*g), (std::vector<rodiv_token>{grammar_test::letter('a'), grammar_test::T_AB,
                                                                        grammar_test::T_AD}));
}

TEST(GrammarLeftRecursion, Cases) {
    struct Case {
        const char * name;
        std::string  text;
        size_t       index;  // SIZE_MAX: none
    };
    const Case cases[] = {
        {"direct", "root ::= root \"a\" | \"b\"", 0},
        {"behind_empty_capable", "root ::= e root \"x\" | \"y\"\ne ::= \"z\" | \"\"", 0},
        {"behind_empty_through_a_rule", "root ::= f root \"x\" | \"y\"\nf ::= e\ne ::= \"\" | \"z\"", 0},
        // the index is the rule the check started from
        {"through_another_rule", "root ::= \"q\" | a\na ::= b \"x\"\nb ::= a | \"y\"", 0},
        {"not_leftmost", "root ::= \"a\" root | \"b\"", SIZE_MAX},
        {"after_a_character", "root ::= e \"c\" root | \"y\"\ne ::= \"z\" | \"\"", SIZE_MAX},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const rodiv_grammar_rules rules = parsed_rules(c.text);
        EXPECT_EQ(rodiv_grammar_left_recursion_index(rules), c.index);
        std::string                log;
        grammar_test::GrammarPtr   g(grammar_test::make(c.text, &log));
        if (c.index == SIZE_MAX) {
            EXPECT_TRUE(g) << log;
        } else {
            EXPECT_FALSE(g);
            EXPECT_NE(log.find("rodiv_grammar_init_impl: unsupported grammar, left recursion detected for nonterminal "
                               "at index " + std::to_string(c.index) + "\n"),
                      std::string::npos)
                << log;
        }
    }
}

// Rule i starts with a reference to rule i + 1, the last one is "a".
rodiv_grammar_rules chain(size_t last) {
    rodiv_grammar_rules rules;
    for (size_t i = 0; i < last; ++i) {
        rules.push_back({el(REF, uint32_t(i + 1)), el(END)});
    }
    rules.push_back({el(CHAR, 'a'), el(END)});
    return rules;
}

TEST(GrammarLeftRecursion, ChainDepth) {
    EXPECT_EQ(rodiv_grammar_left_recursion_index(chain(256)), SIZE_MAX);
    EXPECT_EQ(rodiv_test::thrown_text([] { rodiv_grammar_left_recursion_index(chain(257)); }),
              "grammar rules are chained more than 256 levels deep");

    // the table constructor refuses it with the error text, the text form too
    for (size_t last : {256u, 257u}) {
        SCOPED_TRACE(last);
        const rodiv_grammar_rules                  rules = chain(last);
        std::vector<const rodiv_grammar_element *> ptrs;
        for (const rodiv_grammar_rule & r : rules) {
            ptrs.push_back(r.data());
        }
        rodiv_test::RodivLogCapture log;
        grammar_test::GrammarPtr    g(rodiv_grammar_init_impl(&grammar_test::vocab(), ptrs.data(), ptrs.size(), 0));
        EXPECT_EQ(bool(g), last == 256);
        if (last == 257) {
            EXPECT_EQ(log.text(DADE_LOG_LEVEL_ERROR),
                      "rodiv_grammar_init_impl: unsupported grammar: grammar rules are chained more than 256 levels "
                      "deep\n");
        }
    }
    std::string text;
    for (int i = 0; i < 257; ++i) {
        text += "r" + std::to_string(i) + " ::= r" + std::to_string(i + 1) + "\n";
    }
    text += "r257 ::= \"a\"\nroot ::= r0";
    std::string log;
    grammar_test::GrammarPtr g(grammar_test::make(text, &log));
    EXPECT_FALSE(g);
    EXPECT_NE(log.find("unsupported grammar: grammar rules are chained more than 256 levels deep\n"),
              std::string::npos);
}

}  // namespace

}  // namespace test_rodiv_grammar_rules
