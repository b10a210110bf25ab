// The GBNF parser: recursive descent over the text into a table of rules,
// one flat element run per rule, and the diagnostic printer of that table.
//
// Repetition operators are rewritten into plain rules as they are read
// (x* becomes x_r ::= x x_r | empty), so the table holds nothing but
// sequences, alternatives, character sets, tokens and references. Limits
// on nesting, repetition counts and the size of what a repetition copies
// bound the work any text can cause.
#include "rodiv-grammar.h"

#include "rodiv-vocab.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// Bounds the recursion between parse_sequence and parse_alternates, which goes one level deeper
// per open parenthesis: groups nested 256 deep parse, the 257th is refused.
constexpr uint32_t k_max_nesting_depth    = 256;
// Serves as the cap on a written minimum, on a written maximum (which becomes unbounded instead of
// failing) and on the product of stacked repetitions.
constexpr uint64_t k_max_repetitions      = 2000;
// Stands for a missing upper bound. The same number written out in a grammar cannot be confused
// with it: as a minimum it is over the cap and refused, as a maximum it means unbounded anyway.
constexpr uint64_t k_unbounded            = UINT64_MAX;
// Elements all repetitions of a text may copy: a 10 kB literal repeated
// 2000 times would otherwise make 20 M elements from a text of 10 kB.
constexpr uint64_t k_max_repeated_elements = 2000000;
// The longest grammar text read: a rule of 200,000 literal alternatives
// takes 2.6 MB, real grammars far less. With the repetition cap it bounds
// the rule table, and so every later step, by a fixed size.
constexpr size_t k_max_grammar_bytes = size_t(16) << 20;
// Bytes of all rule names, generated ones included: every group and
// repetition names a rule after its enclosing one, so a long rule name
// with many groups would otherwise take its length times their number.
constexpr uint64_t k_max_name_bytes = uint64_t(64) << 20;

bool is_digit_char(char c) {
    return '0' <= c && c <= '9';
}

// The underscore is not a word character, so a name read from the text can never equal a generated
// one such as root_3. A digit may start a name.
bool is_word_char(char c) {
    return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || c == '-' || is_digit_char(c);
}

// Reads exactly size hex digits and fails on fewer, since the loop stops at the first other
// character or at the terminating zero. Eight digits just fill the 32-bit value. For the four
// digits 00e9 the result is 0xE9.
std::pair<uint32_t, const char *> parse_hex(const char * src, int size) {
    const char * pos   = src;
    const char * end   = src + size;
    uint32_t     value = 0;
    for (; pos < end && *pos; pos++) {
        value <<= 4;
        const char c = *pos;
        if ('a' <= c && c <= 'f') {
            value += c - 'a' + 10;
        } else if ('A' <= c && c <= 'F') {
            value += c - 'A' + 10;
        } else if ('0' <= c && c <= '9') {
            value += c - '0';
        } else {
            break;
        }
    }
    if (pos != end) {
        throw std::runtime_error("expecting " + std::to_string(size) + " hex chars at " + src);
    }
    return std::make_pair(value, pos);
}

// Skips blanks and comments. A comment ends before its line break, so with newline_ok false the
// break stays in place for the caller; parse_rule relies on that to see where a top-level rule
// ends.
const char * parse_space(const char * src, bool newline_ok) {
    const char * pos = src;
    while (*pos == ' ' || *pos == '\t' || *pos == '#' || (newline_ok && (*pos == '\r' || *pos == '\n'))) {
        if (*pos == '#') {
            while (*pos && *pos != '\r' && *pos != '\n') {
                pos++;
            }
        } else {
            pos++;
        }
    }
    return pos;
}

const char * parse_name(const char * src) {
    const char * pos = src;
    while (is_word_char(*pos)) {
        pos++;
    }
    if (pos == src) {
        throw std::runtime_error(std::string("expecting name at ") + src);
    }
    return pos;
}

// Only finds the end of the digits and requires at least one; the value is left to parse_u64,
// which takes the span this returns.
const char * parse_int(const char * src) {
    const char * pos = src;
    while (is_digit_char(*pos)) {
        pos++;
    }
    if (pos == src) {
        throw std::runtime_error(std::string("expecting integer at ") + src);
    }
    return pos;
}

// The digits from src to end as an unsigned 64-bit number.
uint64_t parse_u64(const char * src, const char * end) {
    uint64_t value = 0;
    for (const char * p = src; p < end; ++p) {
        const uint64_t digit = uint64_t(*p - '0');
        // Tests before multiplying, because an unsigned product would wrap silently: value * 10 +
        // digit exceeds the maximum exactly when value is greater than (maximum - digit) / 10.
        if (value > (UINT64_MAX - digit) / 10) {
            throw std::out_of_range("number does not fit in 64 bits at " + std::string(src));
        }
        value = value * 10 + digit;
    }
    return value;
}

// One UTF-8 sequence, decoded without validation: a stray continuation byte
// stands for itself with its top bit cleared.
std::pair<uint32_t, const char *> decode_utf8(const char * src) {
    // Indexed by the top four bits of the first byte: 0 to 11 give length 1 (ASCII and
    // continuation bytes), 12 and 13 give 2, 14 gives 3, 15 gives 4.
    static const int lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    const uint8_t    first    = uint8_t(*src);
    const int        len      = lookup[first >> 4];
    uint32_t         value    = first & ((1u << (8 - len)) - 1);
    const char *     pos      = src + 1;
    // Stops at the terminating zero, so a sequence cut short by the end of the text is not read
    // past it. Traced for the bytes C3 A9: the first leaves 3, then 3 << 6 | 0x29 gives 0xE9.
    for (int i = 1; i < len && *pos; ++i, ++pos) {
        value = (value << 6) | (uint8_t(*pos) & 0x3F);
    }
    return std::make_pair(value, pos);
}

// Reads one character of a literal or a set, escaped or plain, and returns the position after it.
// Both quote and bracket are ordinary characters here; the caller must test for its closing
// delimiter first. A backslash at the end of the text falls into the default case and throws.
std::pair<uint32_t, const char *> parse_char(const char * src) {
    if (*src == '\\') {
        switch (src[1]) {
            case 'x': return parse_hex(src + 2, 2);
            case 'u': return parse_hex(src + 2, 4);
            case 'U': return parse_hex(src + 2, 8);
            case 't': return std::make_pair(uint32_t('\t'), src + 2);
            case 'r': return std::make_pair(uint32_t('\r'), src + 2);
            case 'n': return std::make_pair(uint32_t('\n'), src + 2);
            case '\\':
            case '"':
            case '[':
            case ']':
            case '-':
                return std::make_pair(uint32_t(uint8_t(src[1])), src + 2);
            default:
                throw std::runtime_error(std::string("unknown escape at ") + src);
        }
    }
    if (*src) {
        return decode_utf8(src);
    }
    throw std::runtime_error("unexpected end of input");
}

// "<[digits]>" or "<text>" at src (the '<'): the token id and the position
// after the '>'.
std::pair<uint32_t, const char *> parse_token(const rodiv_vocab * vocab, const char * src) {
    const char * pos = src;
    if (*pos != '<') {
        throw std::runtime_error(std::string("expecting '<' at ") + pos);
    }
    pos++;

    // The numeric form needs no vocabulary: <[42]> yields 42 even when vocab is null. The text
    // form below does need one.
    if (*pos == '[') {
        pos++;
        const char *   int_end = parse_int(pos);
        const uint64_t id      = [&] {
            try {
                return parse_u64(pos, int_end);
            } catch (const std::out_of_range &) {
                // An id too long for 64 bits is turned into the smallest value above the 32-bit
                // range, so it fails with the same message as one that is merely over 32 bits.
                return uint64_t(UINT32_MAX) + 1;
            }
        }();
        if (id > UINT32_MAX) {
            throw std::runtime_error(std::string("parsed token id is too big at ") + pos);
        }
        pos = int_end;
        if (*pos != ']') {
            throw std::runtime_error(std::string("expecting ']' at ") + pos);
        }
        pos++;
        if (*pos != '>') {
            throw std::runtime_error(std::string("expecting '>' at ") + pos);
        }
        pos++;
        return std::make_pair(uint32_t(id), pos);
    }

    if (vocab == nullptr) {
        throw std::runtime_error(std::string("no vocab to parse token at ") + src);
    }
    while (*pos && *pos != '>') {
        pos++;
    }
    if (!*pos) {
        throw std::runtime_error(std::string("expecting '>' at ") + pos);
    }
    pos++;
    // The angle brackets are part of the text handed to the vocabulary.
    const std::string reference(src, size_t(pos - src));
    // Room for two tokens is enough, since the only question is whether the text is exactly one
    // token.
    rodiv_token tokens[2];
    int32_t     n = 0;
    try {
        n = vocab->tokenize(reference.c_str(), int32_t(reference.size()), tokens, 2, false, true);
    } catch (const std::exception &) {
        n = 0;  // a text the vocabulary has no tokens for is no token either
    }
    if (n != 1) {
        throw std::runtime_error("invalid token '" + reference + "'");
    }
    return std::make_pair(uint32_t(tokens[0]), pos);
}

// The element kinds that belong to a character set. print_rule uses this both to check that a
// range end or an alternative follows such an element and to decide when to close the bracket.
bool is_char_element(const rodiv_grammar_element & elem) {
    switch (elem.type) {
        case RODIV_GRETYPE_CHAR:
        case RODIV_GRETYPE_CHAR_NOT:
        case RODIV_GRETYPE_CHAR_ALT:
        case RODIV_GRETYPE_CHAR_RNG_UPPER:
        case RODIV_GRETYPE_CHAR_ANY:
            return true;
        default:
            return false;
    }
}

// The id-to-name lookup of the printer, failing as std::map::at does.
const std::string & name_of(const std::map<uint32_t, std::string> & names, uint32_t id) {
    const auto it = names.find(id);
    if (it == names.end()) {
        throw std::out_of_range("map::at:  key not found");
    }
    return it->second;
}

void print_grammar_char(FILE * file, uint32_t c) {
    if (0x20 <= c && c <= 0x7f) {
        fprintf(file, "%c", char(c));
    } else {
        fprintf(file, "<U+%04X>", c);
    }
}

// Prints one rule from its flat element run, throwing on a malformed one. Since output is written
// as the elements are visited, an error can leave a partly printed line behind.
void print_rule(FILE * file, uint32_t rule_id, const rodiv_grammar_rule & rule,
                const std::map<uint32_t, std::string> & names) {
    if (rule.empty() || rule.back().type != RODIV_GRETYPE_END) {
        throw std::runtime_error("malformed rule, does not end with RODIV_GRETYPE_END: " + std::to_string(rule_id));
    }
    fprintf(file, "%s ::= ", name_of(names, rule_id).c_str());
    // The final END is left out of the loop, which also keeps the look-ahead to rule[i + 1] below
    // within the rule.
    for (size_t i = 0, end = rule.size() - 1; i < end; i++) {
        const rodiv_grammar_element & elem = rule[i];
        switch (elem.type) {
            case RODIV_GRETYPE_END:
                throw std::runtime_error("unexpected end of rule: " + std::to_string(rule_id) + "," + std::to_string(i));
            case RODIV_GRETYPE_ALT:
                fprintf(file, "| ");
                break;
            case RODIV_GRETYPE_RULE_REF:
                fprintf(file, "%s ", name_of(names, elem.value).c_str());
                break;
            case RODIV_GRETYPE_CHAR:
                fprintf(file, "[");
                print_grammar_char(file, elem.value);
                break;
            case RODIV_GRETYPE_CHAR_NOT:
                fprintf(file, "[^");
                print_grammar_char(file, elem.value);
                break;
            case RODIV_GRETYPE_CHAR_RNG_UPPER:
                if (i == 0 || !is_char_element(rule[i - 1])) {
                    throw std::runtime_error("RODIV_GRETYPE_CHAR_RNG_UPPER without preceding char: " +
                                             std::to_string(rule_id) + "," + std::to_string(i));
                }
                fprintf(file, "-");
                print_grammar_char(file, elem.value);
                break;
            case RODIV_GRETYPE_CHAR_ALT:
                if (i == 0 || !is_char_element(rule[i - 1])) {
                    throw std::runtime_error("RODIV_GRETYPE_CHAR_ALT without preceding char: " +
                                             std::to_string(rule_id) + "," + std::to_string(i));
                }
                print_grammar_char(file, elem.value);
                break;
            case RODIV_GRETYPE_CHAR_ANY:
                fprintf(file, ".");
                break;
            case RODIV_GRETYPE_TOKEN:
                fprintf(file, "<[%u]> ", elem.value);
                break;
            case RODIV_GRETYPE_TOKEN_NOT:
                fprintf(file, "!<[%u]> ", elem.value);
                break;
        }
        if (is_char_element(elem)) {
            // A set is closed only when the next element does not extend it. For CHAR a,
            // RANGE_UPPER z, CHAR_ALT _ the output grows as "[a", "-z", "_" and then "] ", while
            // the literal "ab" comes out as two sets, "[a] [b] ".
            switch (rule[i + 1].type) {
                case RODIV_GRETYPE_CHAR_ALT:
                case RODIV_GRETYPE_CHAR_RNG_UPPER:
                case RODIV_GRETYPE_CHAR_ANY:
                    break;
                default:
                    fprintf(file, "] ");
            }
        }
    }
    fprintf(file, "\n");
}

}  // namespace

// Returns the id of a name, giving a new name the next free one. Ids are dense from 0 because each
// equals the size of the table at insertion. A reference may come before its definition: it takes
// the id now, and the rule's slot stays empty until add_rule fills it.
uint32_t rodiv_grammar_parser::get_symbol_id(const char * src, size_t len) {
    const uint32_t next_id = uint32_t(symbols.size());
    const auto     result  = symbols.emplace(std::string(src, len), next_id);
    // Only a new name counts towards the byte limit; further uses of it store nothing.
    if (result.second) {
        count_name_bytes(len);
    }
    return result.first->second;
}

// Makes a fresh rule name from the enclosing rule's name and the new id. With three symbols known,
// a group inside root becomes root_3.
uint32_t rodiv_grammar_parser::generate_symbol_id(const std::string & base_name) {
    const uint32_t    next_id = uint32_t(symbols.size());
    const std::string suffix  = '_' + std::to_string(next_id);
    // Counted before the insertion, so a name that breaks the limit is never stored.
    count_name_bytes(base_name.size() + suffix.size());
    symbols[base_name + suffix] = next_id;
    return next_id;
}

// Keeps the running total of name bytes over the whole parse. The exception ends the parse, as
// parse catches it and reports failure.
void rodiv_grammar_parser::count_name_bytes(size_t bytes) {
    n_name_bytes += bytes;
    if (n_name_bytes > k_max_name_bytes) {
        throw std::runtime_error("rule names take more than " + std::to_string(k_max_name_bytes) +
                                 " bytes (groups and repetitions name their rules after the enclosing rule, here one "
                                 "of " + std::to_string(bytes) + " bytes), please use shorter rule names");
    }
}

// Stores a finished rule under its id. Groups are finished before the rule around them, so ids do
// not arrive in order; slots skipped by the resize stay empty, which parse later takes as
// undefined. A second definition of a name replaces the first.
void rodiv_grammar_parser::add_rule(uint32_t rule_id, const rodiv_grammar_rule & rule) {
    if (rules.size() <= rule_id) {
        rules.resize(size_t(rule_id) + 1);
    }
    rules[rule_id] = rule;
}

// Appends the items of one alternative to rule and returns the position of the first character
// that starts neither an item nor an operator, such as '|', ')' or a line break; the caller
// decides whether that character is allowed. With is_nested set, line breaks count as blanks. No
// items at all is valid and gives an empty alternative.
const char * rodiv_grammar_parser::parse_sequence(const char * src, const std::string & rule_name,
                                                  rodiv_grammar_rule & rule, bool is_nested, uint32_t depth) {
    // Starts at the end of the rule, meaning there is no item yet. An operator at the start of a
    // later alternative therefore fails instead of rewriting the alternative before it.
    size_t       last_sym_start = rule.size();
    // The weight of the last item, measured in rules: 1 for a simple item, the number of symbols
    // added for a group, multiplied by every repetition applied to it.
    uint64_t     n_prev_rules   = 1;
    const char * pos            = src;
    // The span of the last item that a repetition without an upper bound
    // closed (Z = X{m,}), and whether it takes the empty text (m == 0).
    // Such a Z is its own Z+ (and Z* too when it is empty-capable), so a
    // further "+" or "*" only adds a loop around a loop: in a parse stack
    // every split of a run between the two loops is its own stack, and
    // "x+++..." multiplies the stacks with every operator and character.
    size_t closed_start = SIZE_MAX, closed_end = SIZE_MAX;
    bool   closed_empty = false;

    // Rewrites the most recent item (rule[last_sym_start:]) for {min_times,
    // max_times}; k_unbounded means no upper bound.
    auto handle_repetitions = [&](uint64_t min_times, uint64_t max_times) {
        // Too large a minimum is an error, but too large a maximum is loosened to no maximum:
        // {3000} is refused, while {2,5000} is read as {2,}.
        if (min_times > k_max_repetitions) {
            throw std::runtime_error(
                "number of repetitions exceeds sane defaults, please reduce the number of repetitions");
        }
        if (max_times != k_unbounded && max_times > k_max_repetitions) {
            max_times = k_unbounded;
        }
        if (max_times < min_times) {
            throw std::runtime_error("incorrect number of repetitions");
        }
        // Also reached after an empty literal and after {0}, since both leave no elements behind
        // to repeat.
        if (last_sym_start == rule.size()) {
            throw std::runtime_error(std::string("expecting preceding item to */+/?/{ at ") + pos);
        }
        // Both ends must match: any item read since the span was recorded moves last_sym_start,
        // and the operator then applies to that newer item.
        const bool was_closed = closed_start == last_sym_start && closed_end == rule.size();
        // A count of {0} is let through, because it must still remove the item. Traced: in x** the
        // second star returns here, and x+* becomes an optional x+ rather than a loop around a
        // loop.
        if (was_closed && max_times != 0) {
            if (closed_empty || min_times == 1) {
                return;  // Z{a,b} of an empty-capable Z, and Z{1,b}, are Z
            }
            if (min_times == 0) {
                max_times = 1;  // Z{0,b} of a Z that needs text is Z or nothing
            }
        }
        const bool no_max = max_times == k_unbounded;
        // any repetition of a closed Z is closed again (Z{a,b} is X{a*m,}),
        // and so is every repetition without an upper bound
        const bool closes      = max_times == k_unbounded || was_closed;
        const bool takes_empty = min_times == 0 || (was_closed && closed_empty);
        // The factor by which this repetition multiplies the item's weight: the upper bound if
        // there is one, otherwise the minimum, and at least 1. As the weight is kept between
        // operators, x{40}{60} reaches 2400 and is refused although each count alone is under the
        // cap.
        const uint64_t t = (max_times != 0 && !no_max) ? max_times : std::max<uint64_t>(min_times, 1);
        if (n_prev_rules * t > k_max_repetitions) {
            throw std::runtime_error(
                "number of rules that are going to be repeated multiplied by the new repetition exceeds sane "
                "defaults, please reduce the number of repetitions or rule complexity");
        }
        // Copies beyond the original: the further mandatory ones placed in line, plus one for each
        // generated rule. For x{2,4} that is 1 + 2 = 3.
        const uint64_t n_copies = (min_times > 0 ? min_times - 1 : 0) + (no_max ? 1 : max_times - min_times);
        const uint64_t n_item   = rule.size() - last_sym_start;
        // n_item is at most the text's length plus the cap (every element
        // comes from the text or from a counted copy) and n_copies below
        // 4000: the product cannot overflow
        if (n_repeated_elements + n_item * n_copies > k_max_repeated_elements) {
            throw std::runtime_error(
                "number of elements that are going to be repeated exceeds sane defaults (" +
                std::to_string(k_max_repeated_elements) +
                "), please reduce the number of repetitions or the size of the repeated item");
        }
        n_repeated_elements += n_item * n_copies;

        // Taken before rule changes, since the item may be cut from rule just below and is still
        // needed for the generated rules.
        const rodiv_grammar_rule prev_rule(rule.begin() + last_sym_start, rule.end());
        // With a minimum of 0 the item leaves the sequence and lives on only in generated rules.
        // Otherwise the original counts as the first mandatory copy, so the loop starts at 1.
        if (min_times == 0) {
            rule.resize(last_sym_start);
        } else {
            for (uint64_t i = 1; i < min_times; i++) {
                rule.insert(rule.end(), prev_rule.begin(), prev_rule.end());
            }
        }

        uint32_t       last_rec_rule_id = 0;
        // One self-referring rule covers an open end; a bounded range needs one rule per optional
        // copy, and an exact count such as {3} needs none.
        const uint64_t n_opt            = no_max ? 1 : max_times - min_times;
        rodiv_grammar_rule rec_rule(prev_rule);
        // Builds the optional tail from the inside out. For x{2,4} the first round makes R1 ::= x
        // | empty, the second R2 ::= x R1 | empty, and the sequence becomes x x R2. Without an
        // upper bound the single rule refers to itself instead.
        for (uint64_t i = 0; i < n_opt; i++) {
            // Cuts the reference, ALT and END of the previous round, leaving just the item.
            rec_rule.resize(prev_rule.size());
            const uint32_t rec_rule_id = generate_symbol_id(rule_name);
            if (i > 0 || no_max) {
                rec_rule.push_back({RODIV_GRETYPE_RULE_REF, no_max ? rec_rule_id : last_rec_rule_id});
            }
            // ALT directly followed by END is the empty alternative, which is what makes the copy
            // optional.
            rec_rule.push_back({RODIV_GRETYPE_ALT, 0});
            rec_rule.push_back({RODIV_GRETYPE_END, 0});
            add_rule(rec_rule_id, rec_rule);
            last_rec_rule_id = rec_rule_id;
        }
        if (n_opt > 0) {
            // Only the outermost rule, the last one made, is referenced from the sequence; it
            // leads to the others.
            rule.push_back({RODIV_GRETYPE_RULE_REF, last_rec_rule_id});
        }
        n_prev_rules *= t;
        // After {0} the item is empty and has no span to remember.
        if (closes && last_sym_start < rule.size()) {
            closed_start = last_sym_start;
            closed_end   = rule.size();
            closed_empty = takes_empty;
        } else {
            closed_start = closed_end = SIZE_MAX;
        }
    };

    while (*pos) {
        if (*pos == '"') {
            pos++;
            // The whole literal is one item, so an operator after "ab" repeats both characters and
            // not just the b.
            last_sym_start = rule.size();
            n_prev_rules   = 1;
            while (*pos != '"') {
                if (!*pos) {
                    throw std::runtime_error("unexpected end of input");
                }
                const auto char_pair = parse_char(pos);
                pos                  = char_pair.second;
                rule.push_back({RODIV_GRETYPE_CHAR, char_pair.first});
            }
            // At the top level a line break is not skipped, which ends the rule; inside
            // parentheses the sequence continues on the next line.
            pos = parse_space(pos + 1, is_nested);
        } else if (*pos == '[') {
            pos++;
            rodiv_gretype start_type = RODIV_GRETYPE_CHAR;
            if (*pos == '^') {
                pos++;
                start_type = RODIV_GRETYPE_CHAR_NOT;
            }
            last_sym_start = rule.size();
            n_prev_rules   = 1;
            while (*pos != ']') {
                if (!*pos) {
                    throw std::runtime_error("unexpected end of input");
                }
                const auto          char_pair = parse_char(pos);
                pos                           = char_pair.second;
                // The first element says whether the set is negated, the later ones only extend
                // it: [^a-z_] becomes CHAR_NOT a, RNG_UPPER z, CHAR_ALT _.
                const rodiv_gretype type      = last_sym_start < rule.size() ? RODIV_GRETYPE_CHAR_ALT : start_type;
                rule.push_back({type, char_pair.first});
                // A '-' directly before the closing bracket is a plain character, so [a-] holds a
                // and '-'. It is then read by the next round of the loop.
                if (pos[0] == '-' && pos[1] != ']') {
                    if (!pos[1]) {
                        throw std::runtime_error("unexpected end of input");
                    }
                    const auto endchar_pair = parse_char(pos + 1);
                    pos                     = endchar_pair.second;
                    rule.push_back({RODIV_GRETYPE_CHAR_RNG_UPPER, endchar_pair.first});
                }
            }
            pos = parse_space(pos + 1, is_nested);
        } else if (is_word_char(*pos)) {
            const char *   name_end    = parse_name(pos);
            // The name need not be defined yet; parse checks the references once the whole text is
            // read.
            const uint32_t ref_rule_id = get_symbol_id(pos, size_t(name_end - pos));
            pos                        = parse_space(name_end, is_nested);
            last_sym_start             = rule.size();
            n_prev_rules               = 1;
            rule.push_back({RODIV_GRETYPE_RULE_REF, ref_rule_id});
        } else if (*pos == '(') {
            if (depth >= k_max_nesting_depth) {
                throw std::runtime_error("grammar recursion depth limit exceeded (max " +
                                         std::to_string(k_max_nesting_depth) + "), please reduce nesting depth");
            }
            // Taken before the group's own symbol is made, so the difference counts that symbol,
            // those generated inside and names first seen there. A later repetition of the group
            // is weighed by this number.
            const size_t   n_symbols_before = symbols.size();
            pos                             = parse_space(pos + 1, true);
            const uint32_t sub_rule_id      = generate_symbol_id(rule_name);
            // The group becomes a rule of its own, built in a separate element list, and this
            // sequence receives only a reference to it. Rules generated inside are still named
            // after the top-level rule, as rule_name is passed on unchanged.
            pos                             = parse_alternates(pos, rule_name, sub_rule_id, true, depth + 1);
            last_sym_start                  = rule.size();
            n_prev_rules                    = std::max<uint64_t>(1, symbols.size() - n_symbols_before);
            rule.push_back({RODIV_GRETYPE_RULE_REF, sub_rule_id});
            if (*pos != ')') {
                throw std::runtime_error(std::string("expecting ')' at ") + pos);
            }
            pos = parse_space(pos + 1, is_nested);
        } else if (*pos == '<' || *pos == '!') {
            rodiv_gretype type = RODIV_GRETYPE_TOKEN;
            if (*pos == '!') {
                type = RODIV_GRETYPE_TOKEN_NOT;
                // Only the '!' is skipped; parse_token then insists on a '<' right after it.
                pos++;
            }
            const auto token_pair = parse_token(vocab, pos);
            const char * token_end = token_pair.second;
            last_sym_start         = rule.size();
            n_prev_rules           = 1;
            rule.push_back({type, token_pair.first});
            pos = parse_space(token_end, is_nested);
        } else if (*pos == '.') {
            last_sym_start = rule.size();
            n_prev_rules   = 1;
            rule.push_back({RODIV_GRETYPE_CHAR_ANY, 0});
            pos = parse_space(pos + 1, is_nested);
        } else if (*pos == '*') {
            pos = parse_space(pos + 1, is_nested);
            handle_repetitions(0, k_unbounded);
        } else if (*pos == '+') {
            pos = parse_space(pos + 1, is_nested);
            handle_repetitions(1, k_unbounded);
        } else if (*pos == '?') {
            pos = parse_space(pos + 1, is_nested);
            handle_repetitions(0, 1);
        } else if (*pos == '{') {
            // Accepts {m}, {m,} and {m,n}, with blanks between the parts. The minimum is required,
            // so {,5} is refused; for {m,} the maximum keeps its initial unbounded value.
            pos = parse_space(pos + 1, is_nested);
            if (!is_digit_char(*pos)) {
                throw std::runtime_error(std::string("expecting an int at ") + pos);
            }
            const char * int_end   = parse_int(pos);
            const uint64_t min_times = parse_u64(pos, int_end);
            pos                      = parse_space(int_end, is_nested);

            uint64_t max_times = k_unbounded;
            if (*pos == '}') {
                max_times = min_times;
                pos       = parse_space(pos + 1, is_nested);
            } else if (*pos == ',') {
                pos = parse_space(pos + 1, is_nested);
                if (is_digit_char(*pos)) {
                    const char * int_end = parse_int(pos);
                    max_times            = parse_u64(pos, int_end);
                    pos                  = parse_space(int_end, is_nested);
                }
                if (*pos != '}') {
                    throw std::runtime_error(std::string("expecting '}' at ") + pos);
                }
                pos = parse_space(pos + 1, is_nested);
            } else {
                throw std::runtime_error(std::string("expecting ',' at ") + pos);
            }
            handle_repetitions(min_times, max_times);
        } else {
            break;
        }
    }
    return pos;
}

// Collects the alternatives of one rule into a flat run with ALT between them and END at the
// close: "a" | "b" becomes CHAR a, ALT, CHAR b, END. The rule is stored only once it is complete,
// after any rules generated within it.
const char * rodiv_grammar_parser::parse_alternates(const char * src, const std::string & rule_name, uint32_t rule_id,
                                                    bool is_nested, uint32_t depth) {
    rodiv_grammar_rule rule;
    const char *       pos = parse_sequence(src, rule_name, rule, is_nested, depth);
    while (*pos == '|') {
        rule.push_back({RODIV_GRETYPE_ALT, 0});
        // Line breaks are allowed after '|' even at the top level, so a rule can go on in the next
        // line if the bar ends the current one. A bar that starts the next line does not continue
        // a top-level rule.
        pos = parse_space(pos + 1, true);
        pos = parse_sequence(pos, rule_name, rule, is_nested, depth);
    }
    rule.push_back({RODIV_GRETYPE_END, 0});
    add_rule(rule_id, rule);
    return pos;
}

// Reads one definition, name ::= alternatives, up to and including its line break. The name and
// ::= must share a line, while the body may start on a later one.
const char * rodiv_grammar_parser::parse_rule(const char * src) {
    const char *      name_end = parse_name(src);
    const char *      pos      = parse_space(name_end, false);
    const size_t      name_len = size_t(name_end - src);
    const uint32_t    rule_id  = get_symbol_id(src, name_len);
    const std::string name(src, name_len);

    if (!(pos[0] == ':' && pos[1] == ':' && pos[2] == '=')) {
        throw std::runtime_error(std::string("expecting ::= at ") + pos);
    }
    pos = parse_space(pos + 3, true);
    pos = parse_alternates(pos, name, rule_id, false, 0);

    // Takes \r\n as one line break. Anything else left over, such as an unmatched ')', is a
    // character the alternatives could not use and is an error.
    if (*pos == '\r') {
        pos += pos[1] == '\n' ? 2 : 1;
    } else if (*pos == '\n') {
        pos++;
    } else if (*pos) {
        throw std::runtime_error(std::string("expecting newline or end at ") + pos);
    }
    // Skips blank and comment lines too, so parse finds either the next rule's name or the end of
    // the text.
    return parse_space(pos, true);
}

// Fills the rule table from a zero-terminated text and returns whether that worked. Errors thrown
// by the functions above end here, are printed to stderr and leave the table empty. A text without
// rules succeeds with an empty table, so callers that need a certain rule have to look for it
// themselves.
bool rodiv_grammar_parser::parse(const char * src) {
    const size_t length = strlen(src);
    if (length > k_max_grammar_bytes) {
        // the report leaves out the text itself, which is the problem
        fprintf(stderr, "%s: error parsing grammar: the grammar text of %zu bytes is longer than the bound of %zu "
                        "bytes\n", "parse", length, k_max_grammar_bytes);
        rules.clear();
        return false;
    }
    try {
        const char * pos = parse_space(src, true);
        // Each round consumes at least one character, since parse_name throws on an empty name, so
        // the loop ends.
        while (*pos) {
            pos = parse_rule(pos);
        }
        // every referenced rule must be defined
        for (const rodiv_grammar_rule & rule : rules) {
            // An empty slot is an id that was handed out to a name but never defined; a defined
            // rule holds at least END.
            if (rule.empty()) {
                throw std::runtime_error("Undefined rule");
            }
            for (const rodiv_grammar_element & elem : rule) {
                if (elem.type == RODIV_GRETYPE_RULE_REF) {
                    // An undefined name can lie past the end of the table, because only add_rule
                    // grows it. In "root ::= foo", foo has id 1 while the table has one rule. The
                    // search through symbols then finds the name for the message.
                    if (elem.value >= rules.size() || rules[elem.value].empty()) {
                        for (const auto & kv : symbols) {
                            if (kv.second == elem.value) {
                                throw std::runtime_error("Undefined rule identifier '" + kv.first + "'");
                            }
                        }
                    }
                }
            }
        }
    } catch (const std::exception & err) {
        fprintf(stderr, "%s: error parsing grammar: %s\n\n%s\n", "parse", err.what(), src);
        rules.clear();
        return false;
    }
    return true;
}

// Inverts the symbol table to get names by id and prints the rules in id order, generated ones
// included. Errors are reported on stderr and not passed on.
void rodiv_grammar_parser::print(FILE * file) {
    try {
        std::map<uint32_t, std::string> names;
        for (const auto & kv : symbols) {
            names[kv.second] = kv.first;
        }
        for (size_t i = 0, end = rules.size(); i < end; i++) {
            print_rule(file, uint32_t(i), rules[i], names);
        }
    } catch (const std::exception & err) {
        fprintf(stderr, "\n%s: error printing grammar: %s\n", "print", err.what());
    }
}

// Returns one pointer per rule, indexed by rule id. The pointers refer to the parser's own
// storage, so they hold only while the parser lives and its rules are unchanged. No lengths are
// given: a reader finds the end of a rule by its END element.
std::vector<const rodiv_grammar_element *> rodiv_grammar_parser::c_rules() const {
    std::vector<const rodiv_grammar_element *> ret;
    ret.reserve(rules.size());
    for (const rodiv_grammar_rule & rule : rules) {
        ret.push_back(rule.data());
    }
    return ret;
}
