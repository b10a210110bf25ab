// libFuzzer target over the grammar reader: the GBNF parser, the rule
// preparation (left factoring, the left-recursion check) and the engine's
// start, on every input taken as a grammar text (up to its first NUL).
//
// A text is read, refused with a report, or built into a grammar; any
// exception out of construction, a crash, a leak, a sanitizer report or a
// run past libFuzzer's time or memory limit is a finding (deep nesting,
// left recursion, long chains, repetitions and stacks that multiply are
// all bounded and refused). A built grammar is printed, then probed with a
// few texts: masking (the candidate walk) and accepting code point by code
// point must agree on which texts keep a parse alive, unless the grammar
// holds token elements (which only masking weighs), or one of them refuses
// for its bound.
#include "dade-abort.h"
#include "rodiv-grammar.h"
#include "rodiv-impl.h"
#include "rodiv-vocab.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <vector>

// The harness builds every grammar without a vocabulary: the vocabulary's
// members are never reached, the log goes nowhere, and a broken invariant
// ends the run as the library would.
uint32_t rodiv_vocab::n_tokens() const {
    abort();
}
bool rodiv_vocab::is_eog(rodiv_token) const {
    abort();
}
int32_t rodiv_vocab::tokenize(const char *, int32_t, rodiv_token *, int32_t, bool, bool) const {
    abort();
}
const std::string & rodiv_vocab::token_to_piece(rodiv_token) const {
    abort();
}
void rodiv_log_internal(dade_log_level, const char *, ...) {}
std::string format(const char * fmt, ...) {
    va_list args;
    va_start(args, fmt);
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}
void dade_abort(const char * file, int line, const char * fmt, ...) {
    va_list args;
    va_start(args, fmt);
    fprintf(stderr, "%s:%d: ", file, line);
    vfprintf(stderr, fmt, args);
    fprintf(stderr, "\n");
    va_end(args);
    abort();
}

namespace {

const char * const kProbes[] = {"a", "ab", "abc", "0", "12", " ", "x y", "{\"a\": 1}", "[1,2]", "true",
                                "\xC3\xA9", "\xC3", "\xF4\x8F", "\xF5", "\xED\xA0\x80", "\xE4\xB8\xAD"};

// The parser's report of a refused text goes to standard error with the
// whole text: quiet during the run (the sanitizers write to the descriptor,
// not through this stream).
FILE * quiet_stream() {
    static FILE * f = fopen("/dev/null", "w");
    return f;
}

bool has_token_elements(const rodiv_grammar_rules & rules) {
    for (const rodiv_grammar_rule & r : rules) {
        for (const rodiv_grammar_element & e : r) {
            if (e.type == RODIV_GRETYPE_TOKEN || e.type == RODIV_GRETYPE_TOKEN_NOT) {
                return true;
            }
        }
    }
    return false;
}

void probe(const rodiv_grammar & g, const std::string & text) {
    const auto decoded = rodiv_grammar_decode_utf8(text, {0, 0});
    if (decoded.second.remaining != 0 || decoded.first.size() < 2) {
        return;  // tails and invalid texts: masking alone decides them
    }
    bool rejected = false, alive = false;
    try {
        const rodiv_grammar_candidates one = {{0, decoded.first.data(), decoded.second, 0}};
        rejected = !rodiv_grammar_reject_candidates(*g.rules, g.stacks, one).empty();
        rodiv_grammar copy(g);
        for (size_t i = 0; i + 1 < decoded.first.size() && !copy.stacks.empty(); ++i) {
            rodiv_grammar_accept(&copy, decoded.first[i]);
        }
        alive = !copy.stacks.empty();
    } catch (const std::runtime_error &) {
        return;  // a bound refused the walk
    }
    if (rejected == alive) {
        fprintf(stderr, "fuzz_grammar: masking %s the text '%s', accepting %s it\n", rejected ? "rejects" : "keeps",
                text.c_str(), alive ? "keeps" : "rejects");
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const char *      src = text.c_str();

    FILE * const err = stderr;
    stderr           = quiet_stream();
    rodiv_grammar * g = nullptr;
    {
        rodiv_grammar_parser parser;
        if (parser.parse(src) && !parser.rules.empty()) {
            parser.print(quiet_stream());
        }
    }
    g      = rodiv_grammar_init_impl(nullptr, src, "root", false, nullptr, 0, nullptr, 0);
    stderr = err;
    if (g == nullptr) {
        return 0;
    }
    if (!g->stacks.empty() && !has_token_elements(*g->rules)) {
        for (const char * p : kProbes) {
            probe(*g, p);
        }
        // the input's own first characters, the likeliest text it takes
        probe(*g, text.substr(0, text.find_first_of("\n\r\"[(|:= ")));
    }
    rodiv_grammar_free_impl(g);
    return 0;
}
