// Generated test vocabularies: see vocab_fixtures.h.
#include "vocab_fixtures.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <utility>

namespace vocab_fixtures {

// Appends to tokens, scores and types in step, so one index reads all three and the returned index
// is the token's id. Duplicates are not looked for: a repeated text gets a second id.
int32_t Vocab::add(const std::string & text, float score, int32_t type) {
    tokens.push_back(text);
    scores.push_back(score);
    types.push_back(type);
    return int32_t(tokens.size() - 1);
}

// A linear scan that returns the lowest id when a text was added twice. The writers cast the
// result to uint32_t, so a text they look up must be present: -1 would become 4294967295.
int32_t Vocab::id(const std::string & text) const {
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i] == text) {
            return int32_t(i);
        }
    }
    return -1;
}

Vocab spm_vocab() {
    Vocab v;
    v.add("<unk>", 0.0f, TT_UNKNOWN);
    v.add("<s>", 0.0f, TT_CONTROL);
    v.add("</s>", 0.0f, TT_CONTROL);
    static const char hex[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
        // The two hex digits are the high and the low nibble: byte 10 gives "<0x0A>". Three tokens
        // come before, so byte b has id b + 3, here 13.
        v.add(std::string("<0x") + hex[b >> 4] + hex[b & 15] + ">", 0.0f, TT_BYTE);
    }

    std::map<std::string, int> counts;
    std::map<std::string, int> singles;
    for (std::string w : words_of(corpus())) {
        // words_of leaves the white space at the front of a word; it goes here because the escaped
        // space takes its place below.
        while (!w.empty() && (w[0] == ' ' || w[0] == '\n' || w[0] == '\t' || w[0] == '\r')) {
            w.erase(0, 1);
        }
        if (w.empty()) {
            continue;
        }
        const std::vector<std::string> c = utf8_chars(k_space_mark + w);
        for (size_t i = 0; i < c.size(); ++i) {
            singles[c[i]]++;
            std::string piece = c[i];
            // Starting at each character, piece grows to at most six characters. The mark counts
            // as one: the mark plus "the" yields three pieces from the mark, then "th", "the" and
            // "he". Single characters are counted apart, so the two maps share no text.
            for (size_t j = i + 1; j < c.size() && j < i + 6; ++j) {
                piece += c[j];
                counts[piece]++;
            }
        }
    }
    // The map iterates in byte order of the text, which keeps the ids the same on every run. A
    // character seen 250 times scores 0.25.
    for (const auto & s : singles) {
        v.add(s.first, float(s.second) / 1000.0f);
    }
    std::vector<std::pair<std::string, int>> ranked(counts.begin(), counts.end());
    // The list arrives sorted by text and the sort is stable, so equal counts stay in text order.
    // An unstable sort could hand out different ids under another standard library.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto & a, const auto & b) { return a.second > b.second; });
    for (size_t i = 0; i < ranked.size() && i < 300; ++i) {
        v.add(ranked[i].first, float(ranked[i].second) / 1000.0f);
    }
    return v;
}

Vocab bpe_vocab() {
    // trained once a process: the corpus is fixed, and a model's file asks
    // for the vocabulary twice (its size, then its tokens)
    static const Vocab trained = [] {
        Vocab v;
        // The symbols come first and in byte order, so a byte's id is its value: 'A' is token 65.
        for (int b = 0; b < 256; ++b) {
            v.add(byte_symbol(uint8_t(b)));
        }
        v.merges = train_bpe(corpus(), 300);
        for (const std::string & m : v.merges) {
            // The first space is the separator, since the alphabet writes the space byte itself as
            // another symbol. "t h" splits at 1 and joins to "th".
            const size_t sp = m.find(' ');
            const std::string joined = m.substr(0, sp) + m.substr(sp + 1);
            // Different merges can join to the same text, as "a bc" and "ab c" both give "abc".
            // The later one stays in merges at its rank but adds no token, so a merge's rank does
            // not give its token id.
            if (v.id(joined) < 0) {
                v.add(joined);
            }
        }
        v.add("<|endoftext|>", 0.0f, TT_CONTROL);
        v.add("<|im_end|>", 0.0f, TT_CONTROL);
        return v;
    }();
    // Returns a copy, so a caller may change its vocabulary without touching the shared one.
    return trained;
}

Vocab grammar_vocab() {
    Vocab v;
    v.add("<unk>", 0.0f, TT_UNKNOWN);
    v.add("<s>", 0.0f, TT_CONTROL);
    v.add("</s>", 0.0f, TT_CONTROL);
    v.add("<end_of_turn>", 0.0f, TT_CONTROL);
    v.add("<0xC3>", 0.0f, TT_BYTE);
    // The five tokens above put 'a' at id 5 and 'z' at 30; the nine pieces below take 31 to 39.
    for (char c = 'a'; c <= 'z'; ++c) {
        v.add(std::string(1, c), -1.0f);
    }
    // The lower score ranks these below the letters: "ab" at -2 equals "a" and "b" at -1 each. In
    // the last piece the hex escape ends before "{", which is no hex digit.
    for (const char * piece : { "H", "{", "}", "\xE2\x96\x81", "\xC3\xA9", "ab", "ad", "Hel", "lo\xE2\x96\x81{" }) {
        v.add(piece, -2.0f);
    }
    return v;
}


namespace {

std::string ascii_lower(std::string s) {
    for (char & c : s) {
        // Only the ASCII capitals match. The bytes of a multi-byte UTF-8 character lie outside
        // this range, so such characters pass through unbroken, and an accented capital stays a
        // capital.
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return s;
}

// The corpus's words without their leading white space.
std::vector<std::string> bare_words(const std::string & text) {
    std::vector<std::string> out;
    for (std::string w : words_of(text)) {
        while (!w.empty() && (w[0] == ' ' || w[0] == '\n' || w[0] == '\t' || w[0] == '\r')) {
            w.erase(0, 1);
        }
        // Two spaces in a row yield a word that is one space, empty by now. Repeated words are
        // kept, because the callers count occurrences.
        if (!w.empty()) {
            out.push_back(w);
        }
    }
    return out;
}

// Pieces of 2 to max_chars characters of the texts, most frequent first
// (ties by text), at most limit of them.
std::vector<std::pair<std::string, int>> frequent_pieces(const std::vector<std::string> & texts, size_t max_chars,
                                                         size_t limit) {
    std::map<std::string, int> counts;
    for (const std::string & t : texts) {
        const std::vector<std::string> c = utf8_chars(t);
        for (size_t i = 0; i < c.size(); ++i) {
            std::string piece = c[i];
            // Every occurrence counts, overlapping ones too: "aaa" with max_chars 3 gives "aa"
            // twice and "aaa" once. Single characters never appear in the result, so the callers
            // add those themselves.
            for (size_t j = i + 1; j < c.size() && j < i + max_chars; ++j) {
                piece += c[j];
                counts[piece]++;
            }
        }
    }
    std::vector<std::pair<std::string, int>> ranked(counts.begin(), counts.end());
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto & a, const auto & b) { return a.second > b.second; });
    // Only ever shrinks: resize on a shorter list would append empty pieces with count 0.
    if (ranked.size() > limit) {
        ranked.resize(limit);
    }
    return ranked;
}

// Adds text once.
void add_once(Vocab & v, std::set<std::string> & seen, const std::string & text, float score, int32_t type = TT_NORMAL) {
    // The first score and type given for a text win. seen must already hold the tokens added
    // through Vocab::add, which is why the callers fill it from v.tokens.
    if (seen.insert(text).second) {
        v.add(text, score, type);
    }
}

} // namespace

Vocab wpm_vocab() {
    Vocab v;
    v.add("[PAD]", 0.0f, TT_CONTROL);
    v.add("[UNK]", 0.0f, TT_UNKNOWN);
    v.add("[CLS]", 0.0f, TT_CONTROL);
    v.add("[SEP]", 0.0f, TT_CONTROL);
    v.add("[MASK]", 0.0f, TT_CONTROL);
    std::set<std::string> seen(v.tokens.begin(), v.tokens.end());
    const std::string lower = ascii_lower(corpus());
    // The fixed list guarantees these characters a token even if the corpus lacks one. The
    // corpus's own are appended with repeats, which add_once drops.
    std::string       chars = "abcdefghijklmnopqrstuvwxyz0123456789.,;:!?'\"()-$";
    for (const std::string & c : utf8_chars(lower)) {
        if (c != " " && c != "\n" && c != "\t" && c != "\r") {
            chars += c;
        }
    }
    // Each character gets a form that starts a word and a bare one that continues it: "a" takes
    // ids 5 and 6, "b" 7 and 8. Any word made of these characters can thus be spelled out.
    for (const std::string & c : utf8_chars(chars)) {
        add_once(v, seen, k_space_mark + c, 0.0f);
        add_once(v, seen, c, 0.0f);
    }
    const std::vector<std::string> words = bare_words(lower);
    std::map<std::string, int>     counts;
    for (const std::string & w : words) {
        counts[w]++;
    }
    std::vector<std::pair<std::string, int>> ranked(counts.begin(), counts.end());
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto & a, const auto & b) { return a.second > b.second; });
    // The limit counts ranks, not additions: a word skipped below, or already present such as a
    // one-letter word, is not replaced by the next in rank.
    for (size_t i = 0; i < ranked.size() && i < 120; ++i) {
        // a word with punctuation at its end is no word of the normalised text
        const std::string & w = ranked[i].first;
        // Looks through the whole word, so a mark in the middle rules it out too. The apostrophe
        // is not in the set: "don't" can pass.
        if (w.find_first_of(".,;:!?\"") == std::string::npos) {
            add_once(v, seen, k_space_mark + w, 0.0f);
        }
    }
    // These words carry no escaped space, so the pieces are all continuation forms. Repeats in
    // words weigh each piece by how often its word occurs.
    for (const auto & piece : frequent_pieces(words, 4, 200)) {
        add_once(v, seen, piece.first, 0.0f);
    }
    return v;
}

Vocab ugm_vocab() {
    Vocab v;
    v.add("<pad>", 0.0f, TT_CONTROL);
    v.add("</s>", 0.0f, TT_CONTROL);
    v.add("<unk>", 0.0f, TT_UNKNOWN);
    v.add("<sep>", 0.0f, TT_USER_DEFINED);
    std::set<std::string> seen(v.tokens.begin(), v.tokens.end());
    std::map<std::string, int> singles;
    std::vector<std::string>   marked;
    for (const std::string & w : bare_words(corpus())) {
        marked.push_back(k_space_mark + w);
        for (const std::string & c : utf8_chars(k_space_mark + w)) {
            singles[c]++;
        }
    }
    // A double, so that the divisions below are not integer divisions, which would give 0 for
    // nearly every character.
    double total = 0;
    for (const auto & s : singles) {
        total += s.second;
    }
    // log-probabilities: frequent pieces score higher than rare ones
    for (const auto & s : singles) {
        add_once(v, seen, s.first, float(std::log(s.second / total)));
    }
    // These are replacements from ugm_rules, so text rewritten by the character map finds tokens.
    // One that is already a corpus character keeps its frequency score; "fi" and "..." keep -9
    // even if the pieces below contain them.
    for (const char * extra : { "fi", "...", "A", "B" }) {
        add_once(v, seen, extra, -9.0f);
    }
    for (const auto & piece : frequent_pieces(marked, 6, 400)) {
        // A piece's count is divided by the number of characters, then lowered by 1. With 20 in
        // 1000 it scores about -3.9 - 1 = -4.9, still above two characters of 50 in 1000 each,
        // about -6.0 together.
        add_once(v, seen, piece.first, float(std::log(piece.second / total)) - 1.0f);
    }
    return v;
}

std::string rwkv_escape(const std::string & bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string       out;
    for (char ch : bytes) {
        // Where char is signed, a byte from 0x80 up is negative; without the cast the shift below
        // would index before the hex table.
        const uint8_t c = uint8_t(ch);
        // Doubling the backslash keeps the form unambiguous: a backslash followed by "n" in the
        // input cannot be taken for an escaped line feed.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c >= 0x20 && c < 0x7F) {
            out += char(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

Vocab rwkv_vocab() {
    Vocab v;
    v.add("<unk>", 0.0f, TT_UNKNOWN);
    std::set<std::string> seen(v.tokens.begin(), v.tokens.end());
    for (int b = 0; b < 256; ++b) {
        if (b != 'q' && b != 'Z' && b != 0x7F) {
            // The length-one constructor keeps byte 0 as a real character, stored as "\x00";
            // building from a C string would give an empty text.
            add_once(v, seen, rwkv_escape(std::string(1, char(b))), 0.0f);
        }
    }
    // On "qa" a longest match gets one byte into "qu" and has no one-byte token to fall back on.
    for (const char * longer : { "qu", "Zh", "\x7F\x7F" }) {
        add_once(v, seen, rwkv_escape(longer), 0.0f);
    }
    // The words keep their leading white space, so pieces such as " th" occur. Escaping comes
    // after the counting, so no piece can end in the middle of an escape.
    for (const auto & piece : frequent_pieces(words_of(corpus()), 6, 400)) {
        add_once(v, seen, rwkv_escape(piece.first), 0.0f);
    }
    // stored upper-case hex: reads as 0x4 * 16 + ('A' - '0') = 'Q', a later
    // token for the same bytes as the escaped "Q" above
    add_once(v, seen, "\\x4A", 0.0f);
    return v;
}

Vocab plamo2_vocab() {
    Vocab v;
    v.add("<unk>", 0.0f, TT_UNKNOWN);
    v.add("<|plamo:bos|>", 0.0f, TT_CONTROL);
    v.add("<|plamo:eos|>", 0.0f, TT_CONTROL);
    v.add("<|plamo:pad|>", 0.0f, TT_CONTROL);
    static const char hex[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
        v.add(std::string("<0x") + hex[b >> 4] + hex[b & 15] + ">", 0.0f, TT_BYTE);
    }
    std::set<std::string>      seen(v.tokens.begin(), v.tokens.end());
    std::map<std::string, int> singles;
    // Takes the corpus whole, white space included, so spaces and line breaks are candidates for
    // tokens of their own here.
    for (const std::string & c : utf8_chars(corpus())) {
        singles[c]++;
    }
    double total = 0;
    for (const auto & s : singles) {
        total += s.second;
    }
    for (const auto & s : singles) {
        if (s.second > 1) {  // the rare characters fall back to bytes
            add_once(v, seen, s.first, float(std::log(s.second / total)));
        }
    }
    for (const auto & piece : frequent_pieces(words_of(corpus()), 4, 400)) {
        add_once(v, seen, piece.first, float(std::log(piece.second / total)) - 0.5f);
    }
    return v;
}

std::vector<uint8_t> xcda_charsmap(const std::vector<std::pair<std::string, std::string>> & rules) {
    // The replacement area and a trie of the keys.
    std::string area;
    // One byte of a key leads to each child, named by its index in trie. value stays -1 unless a
    // key ends at this node, as offset 0 is a valid one.
    struct node {
        std::map<uint8_t, int> next;
        int64_t                value = -1;  // offset into the area
    };
    std::vector<node> trie(1);
    for (const auto & r : rules) {
        int at = 0;
        for (char ch : r.first) {
            auto it = trie[size_t(at)].next.find(uint8_t(ch));
            if (it == trie[size_t(at)].next.end()) {
                // The new child's index is the size before emplace_back. Nodes are reached by
                // index each time because emplace_back may move them all.
                trie[size_t(at)].next[uint8_t(ch)] = int(trie.size());
                at                                 = int(trie.size());
                trie.emplace_back();
            } else {
                at = it->second;
            }
        }
        // With ugm_rules the offsets run 0, 2, 4, 7, 11: "fi" and its terminator fill 4 to 6. An
        // empty replacement is just its terminator. If a key repeats, the later rule's offset
        // wins.
        trie[size_t(at)].value = int64_t(area.size());
        area += r.second;
        area += '\0';
    }

    // A node at state s keeps its children at s ^ label and its value (the
    // child of label 0) at s itself; a unit holds its label, whether the
    // node it leads to has a value, and the XOR from its place to that
    // node's state.
    std::vector<uint32_t> units(1, 0);
    // Slot 0 belongs to the root's unit and is taken from the start, so no state equals one of its
    // labels: s ^ label would be 0.
    std::vector<bool>     used(1, true);
    auto                  is_free = [&](size_t i) { return i >= used.size() || !used[i]; };
    auto                  take    = [&](size_t i, uint32_t v) {
        if (i >= units.size()) {
            units.resize(i + 1, 0);
            used.resize(i + 1, false);
        }
        units[i] = v;
        used[i]  = true;
    };
    // Finds the lowest state whose slots are all free, fills them, then places the children depth
    // first and returns the state. A std::function, since the lambda has to call itself.
    std::function<size_t(int)> place = [&](int at) -> size_t {
        const node & nd = trie[size_t(at)];
        size_t       s  = 1;
        // Always ends: a label changes only the low eight bits of s, so in a block of 256 beyond
        // the used slots everything is free. Keys without a zero byte keep s apart from every s ^
        // label.
        for (;; ++s) {
            bool ok = nd.value < 0 || is_free(s);
            for (const auto & kv : nd.next) {
                ok = ok && is_free(s ^ kv.first);
            }
            if (ok) {
                break;
            }
        }
        if (nd.value >= 0) {
            take(s, 0x80000000u | uint32_t(nd.value));
        }
        // All siblings are claimed before the first recursion; otherwise one child's subtree could
        // settle in a slot that a later sibling needs.
        for (const auto & kv : nd.next) {
            take(s ^ kv.first, 0);  // reserved until the child has its state
        }
        for (const auto & kv : nd.next) {
            const size_t p     = s ^ kv.first;
            const size_t child = place(kv.second);
            const bool   leaf  = trie[size_t(kv.second)].value >= 0;
            // With s = 1, label 0x41 and a child with a value at state 2, p is 0x40 and the unit
            // (0x42 << 10) | 0x100 | 0x41 = 0x10941. A reader gets back 0x40 ^ 0x42 = 2. The XOR
            // must stay below 2^21, or it reaches the top bit that marks a value.
            units[p]           = uint32_t((p ^ child) << 10) | (leaf ? 0x100u : 0u) | kv.first;
        }
        return s;
    };
    // From place 0 the XOR is the root's state itself. place may reallocate units; C++17 evaluates
    // the right side before units[0] is taken.
    units[0] = uint32_t(place(0) << 10);
    // Every state s reads s ^ c for any byte c: the array ends on a whole
    // block of 256.
    units.resize((units.size() + 255) / 256 * 256, 0);

    std::vector<uint8_t> out;
    // Counts the bytes of the units only, so the replacements start at 4 + size. 512 units give
    // 2048, written as 00 08 00 00.
    const uint32_t       size = uint32_t(units.size() * 4);
    for (int i = 0; i < 4; ++i) {
        out.push_back(uint8_t(size >> (8 * i)));
    }
    // Shifting the bytes out makes the result independent of the host's byte order.
    for (uint32_t u : units) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(uint8_t(u >> (8 * i)));
        }
    }
    out.insert(out.end(), area.begin(), area.end());
    return out;
}

// The first three keys share their first byte and the first two differ only in the last, so the
// trie gets both shared and branching nodes. The reference stays valid for the whole run.
const std::vector<std::pair<std::string, std::string>> & ugm_rules() {
    static const std::vector<std::pair<std::string, std::string>> rules = {
        { "\xEF\xBC\xA1", "A" },               // full-width A
        { "\xEF\xBC\xA2", "B" },               // full-width B
        { "\xEF\xAC\x81", "fi" },              // the ligature fi
        { "\xE2\x80\xA6", "..." },             // ellipsis
        { "\t", " " },
        { "\n", " " },
        { "e\xCC\x81", "\xC3\xA9" },           // e + combining acute -> e-acute
        { "\xC2\xAD", "" },                    // soft hyphen: deleted
        { "\xE3\x80\x80", " " },               // ideographic space
    };
    return rules;
}

// Ids are not written: a token's place in the array is its id, so scores and types must be empty
// or as long as tokens.
void write_vocab(gguf_test_files::GgufBuilder & b, const std::string & model, const Vocab & v) {
    b.set_str("tokenizer.dade.model", model);
    b.set_arr_str("tokenizer.dade.tokens", v.tokens);
    if (!v.scores.empty()) {
        b.set_arr_f32("tokenizer.dade.scores", v.scores);
    }
    if (!v.types.empty()) {
        b.set_arr_i32("tokenizer.dade.token_type", v.types);
    }
    if (!v.merges.empty()) {
        b.set_arr_str("tokenizer.dade.merges", v.merges);
    }
}

void write_spm(gguf_test_files::GgufBuilder & b) {
    b.set_str("general.architecture", "rodiv");
    write_vocab(b, "rodiv", spm_vocab());
}

void write_bpe(gguf_test_files::GgufBuilder & b) {
    const Vocab v = bpe_vocab();
    b.set_str("general.architecture", "rodiv");
    write_vocab(b, "gpt2", v);
    b.set_str("tokenizer.dade.pre", "rodiv-bpe");
    // One token serves as both beginning and end; "<|im_end|>" gets no key and is known only by
    // its text and control type.
    b.set_u32("tokenizer.dade.bos_token_id", uint32_t(v.id("<|endoftext|>")));
    b.set_u32("tokenizer.dade.eos_token_id", uint32_t(v.id("<|endoftext|>")));
}

void write_grammar(gguf_test_files::GgufBuilder & b) {
    const Vocab v = grammar_vocab();
    b.set_str("general.architecture", "rodiv");
    write_vocab(b, "rodiv", v);
    b.set_u32("tokenizer.dade.bos_token_id", uint32_t(v.id("<s>")));
    b.set_u32("tokenizer.dade.eos_token_id", uint32_t(v.id("</s>")));
    b.set_u32("tokenizer.dade.eot_token_id", uint32_t(v.id("<end_of_turn>")));
    b.set_u32("tokenizer.dade.unknown_token_id", uint32_t(v.id("<unk>")));
}

void write_test(gguf_test_files::GgufBuilder & b, int n_tokens) {
    Vocab v;
    for (int i = 0; i < n_tokens; ++i) {
        v.add("t" + std::to_string(i));
    }
    // add filled both arrays; emptied, they make write_vocab leave their keys out.
    v.scores.clear();
    v.types.clear();
    b.set_str("general.architecture", "rodiv");
    write_vocab(b, "test", v);
}

namespace {

void write_wpm_typed(gguf_test_files::GgufBuilder & b, bool byte_tokens) {
    Vocab v = wpm_vocab();
    if (byte_tokens) {
        v.types.resize(v.tokens.size(), TT_NORMAL);
        for (size_t i = 0; i < v.tokens.size(); ++i) {
            // The size is in bytes, so this picks bare ASCII characters. A two-byte "é" and any
            // form with the escaped space stay as they were.
            if (v.tokens[i].size() == 1) {
                v.types[i] = TT_BYTE;
            }
        }
    }
    b.set_str("general.architecture", "rodiv");
    write_vocab(b, "bert", v);
    b.set_u32("tokenizer.dade.bos_token_id", uint32_t(v.id("[CLS]")));
    b.set_u32("tokenizer.dade.seperator_token_id", uint32_t(v.id("[SEP]")));
    b.set_u32("tokenizer.dade.unknown_token_id", uint32_t(v.id("[UNK]")));
    b.set_u32("tokenizer.dade.padding_token_id", uint32_t(v.id("[PAD]")));
    b.set_u32("tokenizer.dade.mask_token_id", uint32_t(v.id("[MASK]")));
}

} // namespace

void write_wpm(gguf_test_files::GgufBuilder & b) { write_wpm_typed(b, false); }

void write_wpm_bytes(gguf_test_files::GgufBuilder & b) { write_wpm_typed(b, true); }

void write_ugm(gguf_test_files::GgufBuilder & b, bool with_map) {
    const Vocab v = ugm_vocab();
    b.set_str("general.architecture", "rodiv");
    write_vocab(b, "t5", v);
    if (with_map) {
        b.set_bool("tokenizer.dade.add_space_prefix", true);
        b.set_arr_u8("tokenizer.dade.precompiled_charsmap", xcda_charsmap(ugm_rules()));
        b.set_bool("tokenizer.dade.remove_extra_whitespaces", true);
    }
}

void write_rwkv(gguf_test_files::GgufBuilder & b) {
    b.set_str("general.architecture", "rodiv");
    write_vocab(b, "rwkv", rwkv_vocab());
    // rwkv_vocab adds "<unk>" first, which fixes its id at 0.
    b.set_u32("tokenizer.dade.unknown_token_id", 0);
}

void write_plamo(gguf_test_files::GgufBuilder & b, bool plamo3) {
    b.set_str("general.architecture", "rodiv");
    // Both models share one table; only the model name differs.
    write_vocab(b, plamo3 ? "plamo3" : "plamo2", plamo2_vocab());
}

void write_none(gguf_test_files::GgufBuilder & b, int64_t dummy_tokens) {
    b.set_str("general.architecture", "rodiv");
    b.set_str("tokenizer.dade.model", "none");
    // A count of 0 still writes the key, with the value 0.
    if (dummy_tokens >= 0) {
        b.set_u32("rodiv.vocab_size", uint32_t(dummy_tokens));
    }
}

} // namespace vocab_fixtures
