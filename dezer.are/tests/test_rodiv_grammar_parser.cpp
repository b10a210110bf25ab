// The GBNF parser: one table of texts with the error each must give (every
// syntax error, limit and validation failure, the report on standard error
// and the emptied rules), the rule tables of the edge cases written out
// element by element, and the printer (its exact text, its refusals, and a
// printed grammar parsed again giving the same rules by name).
#include "grammar_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace test_rodiv_grammar_parser {

namespace {

using grammar_test::el;
using grammar_test::Parsed;

// Short local names keep the expected tables below readable as rows of elements.
// RODIV_GRETYPE_TOKEN_NOT has none and is spelled out in the one row that needs it.
constexpr rodiv_gretype END   = RODIV_GRETYPE_END;
constexpr rodiv_gretype ALT   = RODIV_GRETYPE_ALT;
constexpr rodiv_gretype REF   = RODIV_GRETYPE_RULE_REF;
constexpr rodiv_gretype CHAR  = RODIV_GRETYPE_CHAR;
constexpr rodiv_gretype CALT  = RODIV_GRETYPE_CHAR_ALT;
constexpr rodiv_gretype UPPER = RODIV_GRETYPE_CHAR_RNG_UPPER;
constexpr rodiv_gretype TOKEN = RODIV_GRETYPE_TOKEN;

// Wraps one literal in depth groups: nested(2) gives root ::= (("a")). A negative depth would turn
// into a huge size_t, so callers pass positive numbers only.
std::string nested(int depth) {
    return "root ::= " + std::string(size_t(depth), '(') + "\"a\"" + std::string(size_t(depth), ')');
}

// Each row must fail in three visible ways at once: ok is false, the rule table is empty, and
// standard error holds one exact report. Most messages end in "at " plus the unread rest of the
// text, so they also pin down where the parser stopped.
TEST(GrammarParser, Errors) {
    struct Case {
        const char * name;
        std::string  text;
        // Without the "parse: error parsing grammar: " prefix and the echoed grammar, which the
        // loop adds.
        std::string  message;  // the whole error text
        // Set for the rows that look up a token by its text; without a vocab such a token fails
        // earlier, with "no vocab to parse token".
        bool         with_vocab = false;
    };
    // One literal of 10000 characters, so 10000 elements. Against the limit of 2000000, {2000}
    // asks for 20000000 in one go. In the two-rule row {150} gives 1500000 and {60} gives 600000:
    // each passes alone and only their sum of 2100000 is refused, so the count must carry over
    // from rule to rule.
    const std::string big_literal = "\"" + std::string(10000, 'x') + "\"";
    // The two undefined rows differ through rule ids. In x* the name x takes id 1 and the
    // generated rule id 2, so x leaves an empty slot inside the table, reported without a name. In
    // plain x the id 1 lies past the end of a table holding only root, and the reference itself is
    // reported by name.
    const Case cases[] = {
        {"no_name", "::= \"a\"", "expecting name at ::= \"a\""},
        {"no_definition", "root \"a\"", "expecting ::= at \"a\""},
        {"text_after_body", "root ::= \"a\" )", "expecting newline or end at )"},
        {"token_without_digits", "root ::= <[x]>", "expecting integer at x]>"},
        {"unknown_escape", "root ::= \"\\q\"", "unknown escape at \\q\""},
        {"escape_at_end", "root ::= \"\\", "unknown escape at \\"},
        {"short_x", "root ::= \"\\x4\"", "expecting 2 hex chars at 4\""},
        {"short_u", "root ::= \"\\u12g4\"", "expecting 4 hex chars at 12g4\""},
        {"short_U", "root ::= [\\U0001F60]", "expecting 8 hex chars at 0001F60]"},
        {"open_string", "root ::= \"abc", "unexpected end of input"},
        {"open_class", "root ::= [ab", "unexpected end of input"},
        {"open_range", "root ::= [a-", "unexpected end of input"},
        {"open_group", "root ::= (\"a\" ", "expecting ')' at "},
        {"nested_257", nested(257), "grammar recursion depth limit exceeded (max 256), please reduce nesting depth"},
        {"brace_without_int", "root ::= \"a\"{x}", "expecting an int at x}"},
        {"brace_bad_separator", "root ::= \"a\"{2 x}", "expecting ',' at x}"},
        {"brace_unclosed", "root ::= \"a\"{2, 3", "expecting '}' at "},
        {"brace_too_large", "root ::= \"a\"{99999999999999999999}",
         "number does not fit in 64 bits at 99999999999999999999}"},
        {"min_2001", "root ::= \"a\"{2001}",
         "number of repetitions exceeds sane defaults, please reduce the number of repetitions"},
        {"max_below_min", "root ::= \"a\"{3,2}", "incorrect number of repetitions"},
        {"leading_star", "root ::= * \"a\"", "expecting preceding item to */+/?/{ at \"a\""},
        {"plus_after_empty_literal", "root ::= \"\" +", "expecting preceding item to */+/?/{ at "},
        {"stacked_repetitions", "root ::= \"a\"{50}{50}",
         "number of rules that are going to be repeated multiplied by the new repetition exceeds sane defaults, "
         "please reduce the number of repetitions or rule complexity"},
        {"group_of_many_rules", "root ::= (\"a\"{0,100}){30}",
         "number of rules that are going to be repeated multiplied by the new repetition exceeds sane defaults, "
         "please reduce the number of repetitions or rule complexity"},
        // 20 M elements from a 10 kB text: refused before anything is copied
        {"repeated_elements", "root ::= " + big_literal + "{2000}",
         "number of elements that are going to be repeated exceeds sane defaults (2000000), please reduce the "
         "number of repetitions or the size of the repeated item"},
        {"repeated_elements_over_rules", "a ::= " + big_literal + "{150}\nb ::= " + big_literal + "{60}",
         "number of elements that are going to be repeated exceeds sane defaults (2000000), please reduce the "
         "number of repetitions or the size of the repeated item"},
        {"bang_without_token", "root ::= !x", "expecting '<' at x"},
        {"token_id_too_big", "root ::= <[4294967296]>", "parsed token id is too big at 4294967296]>"},
        {"token_id_beyond_64_bits", "root ::= <[99999999999999999999]>",
         "parsed token id is too big at 99999999999999999999]>"},
        {"token_without_bracket", "root ::= <[12x", "expecting ']' at x"},
        {"token_without_angle", "root ::= <[12]x", "expecting '>' at x"},
        {"text_token_without_vocab", "root ::= <hello>", "no vocab to parse token at <hello>"},
        {"text_token_unclosed", "root ::= <end_of_turn", "expecting '>' at ", true},
        {"text_token_untokenizable", "root ::= <ab>", "invalid token '<ab>'", true},
        {"text_token_of_pieces", "root ::= <Hel>", "invalid token '<Hel>'", true},
        {"undefined_slot", "root ::= x*", "Undefined rule"},
        {"undefined_name", "root ::= x", "Undefined rule identifier 'x'"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p(c.text, c.with_vocab ? &grammar_test::vocab() : nullptr);
        EXPECT_FALSE(p.ok);
        // A failed parse must not leave the rules built before the error, or a caller could take
        // them for a usable grammar.
        EXPECT_TRUE(p.parser.rules.empty());
        // The report is the message, a blank line, then the whole grammar text and a newline.
        const std::string want = "parse: error parsing grammar: " + c.message + "\n\n" + c.text + "\n";
        // Only the first 200 characters are compared, so that a failing row does not print a 10 kB
        // literal. Prefix and message stay below 200 in every row, so the error text is compared
        // in full; the echoed text beyond that is checked by length alone.
        EXPECT_EQ(p.report.substr(0, 200), want.substr(0, 200));
        EXPECT_EQ(p.report.size(), want.size());
    }
}

// The expected tables fix the order in which ids are handed out as well as the elements. A change
// in when the parser registers a name or generates a rule shows up here even if the grammar still
// accepts the same texts.
TEST(GrammarParser, RuleTables) {
    struct Case {
        const char *                          name;
        std::string                           text;
        // The position in this vector is the rule id that REF elements point to.
        std::vector<rodiv_grammar_rule>       rules;
        std::map<std::string, uint32_t>       symbols;  // empty: not checked
        bool                                  with_vocab = false;
    };
    // The loop for "a"*: one 'a' and the same rule again, or nothing. An ALT directly before END
    // is the empty alternative. It refers to itself as rule 1, so it fits only rows where the
    // generated rule gets id 1.
    const rodiv_grammar_rule a_star = {el(CHAR, 'a'), el(REF, 1), el(ALT), el(END)};
    // A bounded repetition writes the required copies in place and nests the optional ones,
    // innermost first. For "x"{2,4} root holds two x and a reference to rule 2, which is x and
    // rule 1 or nothing; rule 1 is x or nothing. That makes two, three or four. A name takes its
    // id at first mention, so in x* the x gets 1 and the generated rule becomes root_2. A maximum
    // of 2001 is treated as no maximum, whereas a minimum of 2001 is an error. Rules generated for
    // an item that is later dropped or replaced stay in the table.
    const Case cases[] = {
        {"alternatives", "root ::= \"a\" | \"b\"", {{el(CHAR, 'a'), el(ALT), el(CHAR, 'b'), el(END)}}, {{"root", 0}}},
        {"star_before_definition",
         "root ::= x*\nx ::= \"x\"",
         {{el(REF, 2), el(END)}, {el(CHAR, 'x'), el(END)}, {el(REF, 1), el(REF, 2), el(ALT), el(END)}},
         {{"root", 0}, {"x", 1}, {"root_2", 2}}},
        {"breaks_inside_parentheses", "root ::= (\"a\"\n  \"b\")", {{el(REF, 1), el(END)}, {el(CHAR, 'a'), el(CHAR, 'b'), el(END)}}, {}},
        {"break_after_definition", "root ::=\n  \"a\"", {{el(CHAR, 'a'), el(END)}}, {}},
        {"break_after_bar", "root ::= \"a\" |\n  \"b\"", {{el(CHAR, 'a'), el(ALT), el(CHAR, 'b'), el(END)}}, {}},
        {"upper_bound_dropped", "root ::= \"a\"{0,2001}", {{el(REF, 1), el(END)}, a_star}, {}},
        {"star", "root ::= \"a\"*", {{el(REF, 1), el(END)}, a_star}, {}},
        {"zero_times", "root ::= \"b\" \"a\"{0}", {{el(CHAR, 'b'), el(END)}}, {}},
        {"two_to_four",
         "root ::= \"x\"{2,4}",
         {{el(CHAR, 'x'), el(CHAR, 'x'), el(REF, 2), el(END)},
          {el(CHAR, 'x'), el(ALT), el(END)},
          {el(CHAR, 'x'), el(REF, 1), el(ALT), el(END)}},
         {{"root", 0}, {"root_1", 1}, {"root_2", 2}}},
        // a repetition of an item that a repetition without an upper bound
        // closed is the item itself, or the item once or not at all: no
        // loop is built around the loop
        {"optional_of_star", "root ::= \"a\"*?", {{el(REF, 1), el(END)}, a_star}, {}},
        {"plus_of_plus", "root ::= \"a\"+++", {{el(CHAR, 'a'), el(REF, 1), el(END)}, {el(CHAR, 'a'), el(REF, 1), el(ALT), el(END)}}, {}},
        {"star_of_plus", "root ::= \"a\"+*",
         {{el(REF, 2), el(END)}, {el(CHAR, 'a'), el(REF, 1), el(ALT), el(END)}, {el(CHAR, 'a'), el(REF, 1), el(ALT), el(END)}}, {}},
        {"counted_of_star", "root ::= \"a\"*{3,5}+", {{el(REF, 1), el(END)}, a_star}, {}},
        {"next_item_repeats_alone", "root ::= \"a\"+ \"b\"+",
         {{el(CHAR, 'a'), el(REF, 1), el(CHAR, 'b'), el(REF, 2), el(END)},
          {el(CHAR, 'a'), el(REF, 1), el(ALT), el(END)},
          {el(CHAR, 'b'), el(REF, 2), el(ALT), el(END)}}, {}},
        {"zero_times_of_plus", "root ::= \"b\" \"a\"+{0}", {{el(CHAR, 'b'), el(END)}, {el(CHAR, 'a'), el(REF, 1), el(ALT), el(END)}}, {}},
        {"literal_pair_repeated", "root ::= \"ab\"+",
         {{el(CHAR, 'a'), el(CHAR, 'b'), el(REF, 1), el(END)}, {el(CHAR, 'a'), el(CHAR, 'b'), el(REF, 1), el(ALT), el(END)}}, {}},
        {"escaped_bracket", "root ::= [\\]]", {{el(CHAR, ']'), el(END)}}, {}},
        {"leading_dash", "root ::= [-a]", {{el(CHAR, '-'), el(CALT, 'a'), el(END)}}, {}},
        {"trailing_dash", "root ::= [a-]", {{el(CHAR, 'a'), el(CALT, '-'), el(END)}}, {}},
        {"ranges", "root ::= [a-z_0-9]", {{el(CHAR, 'a'), el(UPPER, 'z'), el(CALT, '_'), el(CALT, '0'), el(UPPER, '9'), el(END)}}, {}},
        {"negated_empty_class", "root ::= [^] \"a\"", {{el(CHAR, 'a'), el(END)}}, {}},
        {"escaped_e_acute", "root ::= \"\\u00e9\"", {{el(CHAR, 0xE9), el(END)}}, {}},
        {"raw_e_acute", "root ::= \"\xC3\xA9\"", {{el(CHAR, 0xE9), el(END)}}, {}},
        {"four_byte", "root ::= \"\xF0\x9F\x98\x80\" [\\U0001F600]", {{el(CHAR, 0x1F600), el(CHAR, 0x1F600), el(END)}}, {}},
        {"largest_token_id", "root ::= <[4294967295]>", {{el(TOKEN, 4294967295u), el(END)}}, {}},
        {"text_token", "root ::= <end_of_turn> !<[7]>", {{el(TOKEN, grammar_test::T_EOT), el(RODIV_GRETYPE_TOKEN_NOT, 7), el(END)}}, {}, true},
        {"defined_twice", "root ::= \"a\"\nroot ::= \"b\"", {{el(CHAR, 'b'), el(END)}}, {{"root", 0}}},
        {"comments", "# head\nroot ::= \"a\" # tail\n\n# end", {{el(CHAR, 'a'), el(END)}}, {}},
        {"crlf", "root ::= \"a\"\r\nb ::= \"b\"\r\n", {{el(CHAR, 'a'), el(END)}, {el(CHAR, 'b'), el(END)}}, {}},
        {"empty_text", "", {}, {}},
        {"blank_text", "  \n\t# only a comment\n", {}, {}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p(c.text, c.with_vocab ? &grammar_test::vocab() : nullptr);
        // ASSERT returns from the whole test, so the rows after a failing one do not run.
        ASSERT_TRUE(p.ok) << p.report;
        EXPECT_EQ(p.report, "");
        // The sizes must match before the loop below, which indexes the parsed rules by the
        // expected count.
        ASSERT_EQ(p.parser.rules.size(), c.rules.size());
        for (size_t i = 0; i < c.rules.size(); ++i) {
            EXPECT_EQ(p.parser.rules[i], c.rules[i]) << "rule " << i << ": " << grammar_test::describe(p.parser.rules[i]);
        }
        // For the empty and blank texts this also means that their symbol table goes unchecked.
        if (!c.symbols.empty()) {
            EXPECT_EQ(p.parser.symbols, c.symbols);
        }
    }
}

// Outside parentheses the newline closes the rule, so the parser looks for the name of a next rule
// and meets a literal. The same break inside a group is accepted in RuleTables.
TEST(GrammarParser, LineBreakOutsideParenthesesEndsTheRule) {
    Parsed p("root ::= \"a\"\n\"b\"");
    EXPECT_FALSE(p.ok);
    // rfind with position 0 tests for a prefix; the echoed grammar that follows is left out of the
    // comparison.
    EXPECT_EQ(p.report.rfind("parse: error parsing grammar: expecting name at \"b\"", 0), 0u) << p.report;
}

// The accepting side of the limit; 257 levels are refused in Errors.
TEST(GrammarParser, NestingLimit) {
    Parsed p(nested(256));
    ASSERT_TRUE(p.ok) << p.report.substr(0, 200);
    EXPECT_EQ(p.parser.rules.size(), 257u);  // root and one rule per group
    // Ids are given as the groups open, so the innermost group has the last id and is the one that
    // holds the literal.
    EXPECT_EQ(p.parser.rules[256], (rodiv_grammar_rule{el(CHAR, 'a'), el(END)}));
}

// Drives the parser's building blocks directly, without any text. The steps depend on each other:
// the generated id 2 follows from the two names registered before it.
TEST(GrammarParser, SymbolIds) {
    rodiv_grammar_parser p;
    EXPECT_EQ(p.get_symbol_id("root", 4), 0u);
    EXPECT_EQ(p.get_symbol_id("item", 4), 1u);
    EXPECT_EQ(p.get_symbol_id("root", 4), 0u);
    // A generated symbol always gets a new id, even for a known base name, and the id becomes the
    // suffix: root with id 2 is stored as root_2.
    EXPECT_EQ(p.generate_symbol_id("root"), 2u);
    EXPECT_EQ(p.symbols.at("root_2"), 2u);
    // Adding at id 4 grows the table to five slots. Those skipped stay empty, which is how a rule
    // that is referenced but not yet defined looks.
    p.add_rule(4, {el(END)});
    EXPECT_EQ(p.rules.size(), 5u);
    EXPECT_TRUE(p.rules[3].empty());
    const std::vector<const rodiv_grammar_element *> c = p.c_rules();
    ASSERT_EQ(c.size(), 5u);
    // The pointers lead into the parser's own vectors and are not copies, so the parser must
    // outlive them and its rules must stay unchanged while they are in use.
    EXPECT_EQ(c[4], p.rules[4].data());
}

// Returns what print writes to its stream, and hands over what it writes to standard error if
// errors is given. Capturing happens either way, so without errors a printer failure shows only
// through the returned text.
std::string printed(rodiv_grammar_parser & p, std::string * errors = nullptr) {
    char *   buf  = nullptr;
    size_t   size = 0;
    FILE *   f    = open_memstream(&buf, &size);
    testing::internal::CaptureStderr();
    p.print(f);
    const std::string err = testing::internal::GetCapturedStderr();
    // open_memstream sets buf and size reliably only after a flush or close, so the stream is
    // closed before they are read.
    fclose(f);
    std::string out(buf, size);
    // The buffer was allocated by open_memstream and belongs to the caller, who releases it with
    // free once the copy is made.
    free(buf);
    if (errors) {
        *errors = err;
    }
    return out;
}

// The output is not the input repeated: the literal "b" comes back as the class [b], each item is
// followed by a space, and a character outside ASCII is shown as <U+00E9>, a form meant for
// reading and not for parsing.
TEST(GrammarParser, PrintedText) {
    Parsed p("root ::= [a-z_] \"b\" | x\nx ::= <[5]> !<[6]> [^\\u00e9]");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(printed(p.parser), "root ::= [a-z_] [b] | x \nx ::= <[5]> !<[6]> [^<U+00E9>] \n");
}

// The numbers at the end of a message are the rule and the element: 0,1 is the second element of
// rule 0. A missing end concerns the whole rule, so that message gives the rule alone.
TEST(GrammarParser, PrinterRefusals) {
    struct Case {
        const char *       name;
        rodiv_grammar_rule rule;
        std::string        error;
    };
    // The text of the last row is what libc++ puts into the exception of std::map::at for a
    // missing key, with two spaces; another standard library words it differently.
    const Case cases[] = {
        {"no_end", {el(CHAR, 'a')}, "malformed rule, does not end with RODIV_GRETYPE_END: 0"},
        {"inner_end", {el(CHAR, 'a'), el(END), el(END)}, "unexpected end of rule: 0,1"},
        {"range_first", {el(UPPER, 'a'), el(END)}, "RODIV_GRETYPE_CHAR_RNG_UPPER without preceding char: 0,0"},
        {"alt_after_ref", {el(REF, 0), el(CALT, 'a'), el(END)}, "RODIV_GRETYPE_CHAR_ALT without preceding char: 0,1"},
        {"unknown_ref", {el(REF, 9), el(END)}, "map::at:  key not found"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        rodiv_grammar_parser p;
        // Registers id 0 only, so the rule under test has a name and reference 9 has none.
        p.get_symbol_id("root", 4);
        // The table is set directly, bypassing the parser, so that malformed rules can reach the
        // printer.
        p.rules = {c.rule};
        std::string errors;
        printed(p, &errors);
        EXPECT_EQ(errors, "\nprint: error printing grammar: " + c.error + "\n");
    }
}

// A parser's rules with references written as names, so that two parses
// that number their rules differently can be compared.
std::map<std::string, std::vector<std::string>> by_name(const rodiv_grammar_parser & p) {
    // The symbol table inverted, from id to name.
    std::map<uint32_t, std::string> names;
    for (const auto & kv : p.symbols) {
        names[kv.second] = kv.first;
    }
    std::map<std::string, std::vector<std::string>> out;
    for (size_t i = 0; i < p.rules.size(); ++i) {
        // Every rule needs a symbol here: at throws for an id without a name.
        std::vector<std::string> & row = out[names.at(uint32_t(i))];
        for (const rodiv_grammar_element & e : p.rules[i]) {
            // Each element becomes its type number, a colon and its value. Only a rule reference
            // has its value replaced by a name, since characters and token ids mean the same in
            // both parses.
            row.push_back(std::to_string(e.type) + ":" +
                          (e.type == REF ? names.at(e.value) : std::to_string(e.value)));
        }
    }
    return out;
}

// The printer writes what the parser reads for grammars of printable ASCII
// without generated rules (their names, "root_2", hold a '_', which names
// in the text cannot) whose rules end in a non-empty alternative, or whose
// last rule ends in the empty one: a character set prints as a class, a
// reference by name, a token by id.
TEST(GrammarParser, PrintedGrammarParsesToTheSameRules) {
    // A count such as "f"{2} is allowed because it is written out as two characters and generates
    // no rule. The empty alternative may stand only at the very end: a bar lets the body go on in
    // the next line, so after a printed "| " the name of a following rule would be read as part of
    // this one.
    const char * texts[] = {
        "root ::= [a-c] \"xy\" | item item\nitem ::= [^q0-9] <[5]> | !<[6]>",
        "root ::= value \"f\"{2}\nvalue ::= object | \"t\" | [0-9]\nobject ::= \"{\" value \"}\" | [b-d] \"e\"",
        "root ::= \"a\" tail\ntail ::= [-x-z] | \"b\" | ",
    };
    for (const char * text : texts) {
        SCOPED_TRACE(text);
        Parsed first(text);
        ASSERT_TRUE(first.ok) << first.report;
        const std::string out = printed(first.parser);
        Parsed            second(out);
        ASSERT_TRUE(second.ok) << out << second.report;
        EXPECT_EQ(by_name(first.parser), by_name(second.parser)) << out;
    }
}

// The seeds of the grammar reader's fuzz target (fuzz_grammar): grammars
// that reach each construct, the refusals and the bounds' neighbourhood.
TEST(GrammarSeedCorpus, Write) {
    const char * dir = getenv("GRAMMAR_FUZZ_CORPUS_DIR");
    // An empty value counts as unset; otherwise the files would be written to the root directory
    // as /seed-0 and so on.
    if (dir == nullptr || *dir == '\0') {
        GTEST_SKIP() << "GRAMMAR_FUZZ_CORPUS_DIR is not set";
    }
    // Some seeds are refused on purpose, such as the cut token <[12 and the unterminated string,
    // and two are left recursive, one of them only because e can be empty. The position in the
    // array gives the file number, so a seed inserted in the middle renames those after it.
    const std::string seeds[] = {
        "root ::= \"a\" | \"b\"",
        "root ::= object\nobject ::= \"{\" ws ( string \":\" ws value (\",\" ws string \":\" ws value)* )? \"}\"\n"
        "value ::= object | string | [0-9]+ | \"true\"\nstring ::= \"\\\"\" ( [^\"\\\\\\x00-\\x1F] | \"\\\\\" [nt] )* \"\\\"\"\n"
        "ws ::= [ \\t\\n]{0,4}",
        "root ::= [^a] [\\u00e0-\\u00ff]? . [\\U0001F600-\\U0001F64F]*",
        "root ::= \"ab\" | \"ac\" | \"ad\" | \"ae\"\n# comment\nx ::= a | b | c | d\na ::= \"xa\"\nb ::= \"xb\"\n"
        "c ::= \"xc\"\nd ::= \"xd\"",
        "root ::= root \"a\" | \"b\"",
        "root ::= e root \"x\" | \"y\"\ne ::= \"z\" | \"\"",
        "root ::= x{2,4} y{3} z{0,} (\"q\"){1,2000}\nx ::= \"x\"\ny ::= \"y\"\nz ::= \"z\"",
        "root ::= x{50}{50}",
        "root ::= <[4294967295]> !<[7]> <[12",
        std::string(300, '(') + "\"a\"" + std::string(300, ')'),
        "root ::= a3\na3 ::= a2 \"x\" | a2 \"y\"\na2 ::= a1 \"x\" | a1 \"y\"\na1 ::= \"z\"",
        "root ::= [\\]] [-a] [a-] \"\\x41\\t\\\\\" [^\\u0000-\\U0010FFFF]\n\nb ::= \"unterminated",
    };
    int i = 0;
    for (const std::string & seed : seeds) {
        // The directory must exist already, since ofstream does not create it. Binary mode keeps
        // the line breaks byte for byte, and the temporary stream is flushed and closed at the end
        // of the statement. A later run overwrites files of the same number.
        std::ofstream(std::string(dir) + "/seed-" + std::to_string(i++), std::ios::binary) << seed;
    }
}

}  // namespace

}  // namespace test_rodiv_grammar_parser
