// Byte-level BPE encoding: pre-split, byte table, merge rounds through a
// heap of candidate pairs, vocabulary lookup with byte fallback. See
// bpe_tokenizer.h.
#include "tokenizers/bpe_tokenizer.h"

#include "core/log.h"
#include "core/util.h"

#include "runtime_json.h"

#include <stdio.h>

#include <algorithm>
#include <stdexcept>

// An empty pattern leaves pre_tokenizer null, which token_split reads as "no pre-split". A pattern
// that does not compile throws here with the regex's own reason, so a constructed tokenizer never
// holds a half-compiled pattern.
BPETokenizer::BPETokenizer(const std::string & pattern) {
    if (!pattern.empty()) {
        pre_tokenizer = std::make_unique<dv::Regex>();
        std::string reason;
        if (!pre_tokenizer->compile(pattern, &reason)) {
            throw std::runtime_error("invalid tokenizer regex: " + reason);
        }
    }
}

BPETokenizer::~BPETokenizer() = default;

// Gives every byte value a visible character of its own, so that any byte string can be written as
// vocabulary text and mapped back without loss. The table is built on the first call and shared by
// all tokenizers afterwards. Its order is the printable bytes first, then the rest, not plain byte
// order.
const std::vector<std::pair<int32_t, std::u32string>> & BPETokenizer::bytes_to_unicode() {
    static const std::vector<std::pair<int32_t, std::u32string>> table = [] {
        std::vector<std::pair<int32_t, std::u32string>> t;
        auto prints = [](int b) { return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255); };
        for (int b = 0; b < 256; ++b) {
            if (prints(b)) {
                t.emplace_back(b, std::u32string(1, char32_t(b)));
            }
        }
        // The 68 bytes that do not print take consecutive code points from 256, above every byte
        // value, so they cannot collide with the bytes that stand for themselves. Byte 0 becomes
        // 256, newline (10) becomes 266, space (32) becomes 288, and the last one, 173, becomes
        // 323.
        char32_t next = 256;
        for (int b = 0; b < 256; ++b) {
            if (!prints(b)) {
                t.emplace_back(b, std::u32string(1, next++));
            }
        }
        return t;
    }();
    return table;
}

// A piece is emitted only when its delimiter is reached, so a closing newline adds no empty last
// piece: "a b\nc d\n" gives "a b" and "c d". Two delimiters in a row do give an empty piece
// between them, which keeps the later line numbers, and with them the merge ranks, in place.
std::vector<std::u32string> BPETokenizer::split_utf32(const std::string & text, char32_t delimiter) {
    const std::u32string        all = utf8_to_utf32(text);
    std::vector<std::u32string> out;
    size_t                      start = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i] == delimiter) {
            out.emplace_back(all, start, i - start);
            start = i + 1;
        }
    }
    return out;
}

void BPETokenizer::load_byte_tables() {
    byte_encoder.clear();
    for (const auto & [byte, ch] : bytes_to_unicode()) {
        byte_encoder[byte] = ch;
        byte_decoder[ch]   = byte;
    }
}

// Mixes the second hash with shifts of the first before the xor, so the order of the pair counts:
// ("a", "b") and ("b", "a") are different merges. A plain xor of the two would give both the same
// value, and 0 for every pair of equal symbols.
size_t SymbolPairHash::operator()(const std::pair<std::u32string, std::u32string> & pair) const noexcept {
    const size_t a = std::hash<std::u32string>()(pair.first);
    const size_t b = std::hash<std::u32string>()(pair.second);
    return a ^ (b + 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2));
}

// The text a merge line produces, read the same way as in load_ranks: "th e" joins to "the", and a
// line without a space stands for a symbol merged with itself, so "a" gives "aa". Only the first
// space is removed.
std::u32string BPETokenizer::rule_join(const std::u32string & line) {
    const size_t sp = line.find(U' ');
    if (sp == std::u32string::npos) {
        return line + line;
    }
    std::u32string joined = line;
    joined.erase(sp, 1);
    return joined;
}

// The rank of a rule is its distance from line `first`, and bpe applies lower ranks first, so the
// order of the lines is the priority of the merges. An empty line still uses up a rank but can
// never apply, because bpe has no empty symbols.
void BPETokenizer::load_ranks(const std::vector<std::u32string> & lines, size_t first) {
    std::vector<std::pair<std::pair<std::u32string, std::u32string>, int32_t>> rules;
    rules.reserve(lines.size());
    for (size_t i = first; i < lines.size(); ++i) {
        const std::u32string & line = lines[i];
        const size_t           sp   = line.find(U' ');
        auto                   pair = sp == std::u32string::npos
                                          ? std::make_pair(line, line)
                                          : std::make_pair(line.substr(0, sp), line.substr(sp + 1));
        rules.emplace_back(std::move(pair), int32_t(i - first));
    }
    bpe_ranks.insert_or_assign_all(std::move(rules));
    // The min keeps the unsigned subtraction from wrapping when `first` lies past the end; the
    // count is then 0, in line with the loop above, which adds nothing.
    merges_count = int32_t(lines.size() - std::min(first, lines.size()));
}

// Matches are byte ranges [begin, end) into the text. Only matched text becomes a piece, so the
// pattern has to cover everything that should reach the encoder. On a regex failure the result is
// false and `pieces` stays empty.
bool BPETokenizer::token_split(const std::string & text, std::vector<std::string> & pieces,
                               std::string * error) const {
    pieces.clear();
    if (error != nullptr) {
        error->clear();
    }
    if (!pre_tokenizer) {
        if (!text.empty()) {
            pieces.push_back(text);
        }
        return true;
    }
    std::vector<std::pair<uint64_t, uint64_t>> matches;
    if (!pre_tokenizer->find_matches(text, matches, error)) {
        return false;
    }
    for (const auto & [begin, end] : matches) {
        // Zero-length matches are dropped, so a piece always has at least one byte.
        if (end > begin) {
            pieces.push_back(text.substr(size_t(begin), size_t(end - begin)));
        }
    }
    return true;
}

namespace {

// A candidate merge: the ranked pair of node `left` and its right neighbour
// as they were when the candidate was made (their lengths tell whether they
// are still the same two symbols, since symbols only grow).
struct Candidate {
    // `left` is an index into the symbol vector and the sizes count code points, not bytes.
    int32_t  rank;
    int32_t  left;
    uint32_t left_size;
    uint32_t right_size;
};

// Lowest rank first; within one rank, leftmost first.
bool heap_after(const Candidate & a, const Candidate & b) {
    // The standard heap functions keep the greatest element at the front, so this comparison is
    // inverted: it answers true when a must come later than b.
    return a.rank != b.rank ? a.rank > b.rank : a.left > b.left;
}

// A node of a doubly linked list kept in a vector, with -1 as the end on either side. Merged nodes
// are only marked dead and never erased, so the indices held by waiting candidates stay valid.
struct Symbol {
    std::u32string text;
    int32_t        prev;
    int32_t        next;
    bool           alive;
};

} // namespace

// Merges start from single characters. For "abab" with the rules "a b" (rank 0) and "ab ab" (rank
// 1), the first round merges at nodes 0 and 2 and finds the pair ("ab", "ab") on the way; the
// second round merges that, leaving the one symbol "abab".
std::vector<std::u32string> BPETokenizer::bpe(const std::u32string & word) const {
    if (word.empty()) {
        return {};
    }
    const std::u32string suffix = utf8_to_utf32(end_of_word_suffix);
    std::vector<Symbol>  symbols(word.size());
    for (size_t i = 0; i < word.size(); ++i) {
        symbols[i] = { std::u32string(1, word[i]), int32_t(i) - 1, i + 1 < word.size() ? int32_t(i + 1) : -1, true };
    }
    // The suffix joins the last character instead of becoming a symbol of its own, so merge rules
    // and vocabulary entries can tell a word's end from the same letters inside it. This must come
    // before any pair is looked up.
    symbols.back().text += suffix;
    if (symbols.size() == 1 || bpe_ranks.empty()) {
        std::vector<std::u32string> out;
        for (Symbol & s : symbols) {
            out.push_back(std::move(s.text));
        }
        return out;
    }

    std::vector<Candidate> heap;
    std::vector<Candidate> pending;
    // Looks up the pair that starts at `left` and records it if a rule exists; a missing neighbour
    // on either side is ignored. The target is a parameter because the first scan fills the heap
    // directly, while pairs found during a round must go to `pending`.
    auto consider = [&](int32_t left, std::vector<Candidate> & into) {
        if (left < 0 || symbols[size_t(left)].next < 0) {
            return;
        }
        const Symbol & a  = symbols[size_t(left)];
        const Symbol & b  = symbols[size_t(a.next)];
        const auto     it = bpe_ranks.find(std::make_pair(a.text, b.text));
        if (it != bpe_ranks.end()) {
            into.push_back({ it->second, left, uint32_t(a.text.size()), uint32_t(b.text.size()) });
        }
    };
    for (int32_t i = 0; i + 1 < int32_t(symbols.size()); ++i) {
        consider(i, heap);
    }
    std::make_heap(heap.begin(), heap.end(), heap_after);

    // One round per rank: every occurrence present when the round starts is
    // merged, left to right; pairs the round creates wait for the next round
    // (none of them can be the round's own pair, which is shorter).
    while (!heap.empty()) {
        // The rank is read afresh for each round, so a pair created by the last round goes next
        // even if its rank is lower than the one just finished.
        const int32_t rank = heap.front().rank;
        pending.clear();
        while (!heap.empty() && heap.front().rank == rank) {
            std::pop_heap(heap.begin(), heap.end(), heap_after);
            const Candidate c = heap.back();
            heap.pop_back();
            Symbol & a = symbols[size_t(c.left)];
            // Drops candidates that an earlier merge has overtaken. In "aaa" with the rule "a a",
            // merging at node 0 consumes node 1, so the candidate at node 1 is dead and the result
            // is "aa", "a". In "abc", once "b c" is merged, the candidate for "a b" expects a
            // right size of 1 but finds 2.
            if (!a.alive || a.next < 0 || a.text.size() != c.left_size ||
                symbols[size_t(a.next)].text.size() != c.right_size) {
                continue;
            }
            // Both references stay valid through the merge because the symbol vector is never
            // resized after it is filled.
            Symbol & b = symbols[size_t(a.next)];
            a.text += b.text;
            b.alive = false;
            a.next  = b.next;
            if (a.next >= 0) {
                symbols[size_t(a.next)].prev = c.left;
            }
            // A merge changes two pairs, the one with the previous symbol and the one with the
            // next. Both are looked up again, since their old candidates no longer match by size.
            consider(a.prev, pending);
            consider(c.left, pending);
        }
        for (const Candidate & c : pending) {
            heap.push_back(c);
            std::push_heap(heap.begin(), heap.end(), heap_after);
        }
    }

    std::vector<std::u32string> out;
    // Node 0 is always the head of the list: a merge keeps the left node, and nothing stands to
    // the left of node 0.
    for (int32_t i = 0; i >= 0; i = symbols[size_t(i)].next) {
        out.push_back(std::move(symbols[size_t(i)].text));
    }
    return out;
}

// `ids` is cleared at once and filled only at the very end, so a failed call leaves it empty, not
// partly filled. The method is not const because an unlisted special token adds an entry to
// `encoder`.
bool BPETokenizer::encode(const std::string & text, std::vector<int32_t> & ids, const TokenPieceCallback & on_piece,
                          std::string * error) {
    ids.clear();
    if (error != nullptr) {
        error->clear();
    }
    // Normalisation runs either here on the whole text or below on each piece, never both.
    const std::string        working = normalize_whole_text ? normalize(text) : text;
    std::vector<int32_t>     out;
    std::vector<std::string> recorded;
    std::vector<std::string> pieces;
    // The byte characters as one lookup each.
    std::u32string byte_chars[256];
    if (byte_level) {
        for (const auto & [byte, ch] : byte_encoder) {
            if (byte >= 0 && byte < 256) {
                byte_chars[byte] = ch;
            }
        }
    }
    for (const std::string & segment : split_with_special_tokens(working, special_tokens)) {
        if (is_special_token(segment)) {
            // The callback may claim a piece by appending its own ids to `out` and returning true;
            // the vocabulary is then not consulted. It is asked about special tokens and about
            // ordinary pieces before these are normalised.
            if (!(on_piece && on_piece(segment, out))) {
                // A special token without a vocabulary entry takes id 0 and
                // keeps it from then on.
                out.push_back(encoder[utf8_to_utf32(segment)]);
            }
            recorded.push_back(segment);
            continue;
        }
        if (!token_split(segment, pieces, error)) {
            return false;
        }
        for (const std::string & raw : pieces) {
            if (on_piece && on_piece(raw, out)) {
                recorded.push_back(raw);
                continue;
            }
            const std::string piece = normalize_whole_text ? raw : normalize(raw);
            std::u32string    symbols;
            if (byte_level) {
                // The unsigned type matters: bytes from 128 up would be negative indices where
                // char is signed. One character of several bytes becomes several symbols here; "é"
                // is the bytes 195 and 169 and starts as two.
                for (unsigned char c : piece) {
                    symbols += byte_chars[c];
                }
            } else {
                try {
                    symbols = utf8_to_utf32(piece);
                } catch (const std::range_error &) {
                    // Without a pre-split pattern nothing has checked the
                    // text before this point.
                    if (error != nullptr) {
                        *error = "prompt is not valid UTF-8";
                    }
                    return false;
                }
            }
            for (const std::u32string & symbol : bpe(symbols)) {
                const auto it = encoder.find(symbol);
                if (it != encoder.end()) {
                    out.push_back(it->second);
                    recorded.push_back(utf32_to_utf8(symbol));
                } else if (byte_fallback) {
                    // Spells the symbol as one token per UTF-8 byte, so one symbol can yield
                    // several ids: "é" looks up "<0xC3>" and then "<0xA9>". Each byte missing from
                    // the vocabulary falls back to unk_token_id by itself. A name takes 7 bytes
                    // with its terminator, which fits the buffer.
                    for (unsigned char c : utf32_to_utf8(symbol)) {
                        char name[8];
                        snprintf(name, sizeof(name), "<0x%02X>", unsigned(c));
                        const auto bt = encoder.find(utf8_to_utf32(name));
                        out.push_back(bt != encoder.end() ? bt->second : unk_token_id);
                        recorded.push_back(name);
                    }
                } else {
                    // Without byte fallback an unlisted symbol costs a single unknown id, whatever
                    // its length.
                    out.push_back(unk_token_id);
                    recorded.push_back(utf32_to_utf8(symbol));
                }
            }
        }
    }
    LOG_DEBUG("split prompt \"%s\" to %zu tokens %s", escape_newlines(text).c_str(), out.size(),
              escape_newlines(render_token_texts(recorded)).c_str());
    ids = std::move(out);
    return true;
}

// Returns the vocabulary's own spelling; the byte characters are not turned back into bytes here,
// so a byte-level token for a space still shows code point 288.
std::string BPETokenizer::decode_token(int32_t id) const {
    return utf32_to_utf8(decoder.at(id));
}

void BPETokenizer::load_vocab_list(std::vector<std::u32string> && texts) {
    std::vector<std::pair<std::u32string, int32_t>> by_text;
    std::vector<std::pair<int32_t, std::u32string>> by_id;
    by_text.reserve(texts.size());
    by_id.reserve(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        // The text is copied here and moved on the next line; swapping the two would store empty
        // or unspecified keys in `encoder`.
        by_text.emplace_back(texts[i], int32_t(i));
        by_id.emplace_back(int32_t(i), std::move(texts[i]));
    }
    vocab_size = int32_t(texts.size());
    encoder.insert_or_assign_all(std::move(by_text));
    decoder.insert_or_assign_all(std::move(by_id));
}

namespace {

// The (text, id) entries of a vocabulary that is one JSON object of 32-bit
// integer ids, read from the parser's events without building the document:
// the document's tree of a few hundred thousand nodes, built, walked and
// freed, was most of a large vocabulary's load. Anything else (another
// value, a nested one, a syntax error) stops the read with false, and the
// caller reads the document instead, which names the fault.
class FlatVocabReader : public nlohmann::json_sax<nlohmann::json> {
  public:
    std::vector<std::pair<std::string, int32_t>> entries;

    // Only the outermost object passes: depth is 0 before it opens and 1 before any nested one,
    // which therefore stops the read.
    bool start_object(std::size_t) override { return depth++ == 0; }
    bool end_object() override { return --depth == 0; }
    bool key(string_t & text) override {
        pending = std::move(text);
        return true;
    }
    // The parser reports negative integers here and the others through number_unsigned, so each
    // needs its own range check before the value is narrowed to 32 bits.
    bool number_integer(number_integer_t v) override { return v >= INT32_MIN && v <= INT32_MAX && add(int32_t(v)); }
    bool number_unsigned(number_unsigned_t v) override { return v <= number_unsigned_t(INT32_MAX) && add(int32_t(v)); }
    bool null() override { return false; }
    bool boolean(bool) override { return false; }
    bool number_float(number_float_t, const string_t &) override { return false; }
    bool string(string_t &) override { return false; }
    bool binary(binary_t &) override { return false; }
    bool start_array(std::size_t) override { return false; }
    bool end_array() override { return false; }
    // Returning false makes sax_parse return false instead of throwing; the message comes from the
    // second, full parse in vocab_entries.
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override { return false; }

  private:
    int         depth = 0;
    std::string pending;

    bool add(int32_t id) {
        // Refuses a document that is just a bare number, which arrives at depth 0 with no key
        // pending.
        if (depth != 1) {
            return false;
        }
        entries.emplace_back(std::move(pending), id);
        return true;
    }
};

// The vocabulary's entries in the order of the document's object (by text),
// or the fault that the document names.
std::vector<std::pair<std::string, int32_t>> vocab_entries(const std::string & vocab_text, const char * owner) {
    FlatVocabReader reader;
    if (nlohmann::json::sax_parse(vocab_text, &reader)) {
        // the document's object keeps its members by text, a later equal
        // text replacing the earlier one's id
        std::vector<std::pair<std::string, int32_t>> & e = reader.entries;
        // The sort has to be stable: equal texts must stay in file order so that the last of a run
        // is the latest entry.
        std::stable_sort(e.begin(), e.end(), [](const auto & a, const auto & b) { return a.first < b.first; });
        size_t kept = 0;
        for (size_t i = 0; i < e.size(); ++i) {
            // Keeps the last entry of each run of equal texts. {"b":1,"a":2,"b":3} sorts to a=2,
            // b=1, b=3 and is reduced to a=2, b=3. Looking ahead at i + 1 is sound because `kept`
            // never passes i, so that entry has not been moved yet.
            if (i + 1 < e.size() && e[i + 1].first == e[i].first) {
                continue;
            }
            // Avoids moving an entry onto itself, which could lose its text.
            if (kept != i) {
                e[kept] = std::move(e[i]);
            }
            ++kept;
        }
        e.resize(kept);
        // A member of a local object is not moved implicitly on return; without std::move the
        // whole list would be copied.
        return std::move(reader.entries);
    }
    // Reached only when the event reader refused the text; whatever it had collected is dropped
    // and the entries are gathered anew.
    nlohmann::json vocab;
    try {
        vocab = nlohmann::json::parse(vocab_text);
    } catch (const nlohmann::json::parse_error & e) {
        throw std::runtime_error(std::string(owner) + ": invalid vocab json str (" + e.what() + ")");
    }
    if (!vocab.is_object()) {
        throw std::runtime_error(std::string(owner) + ": vocab json is not an object");
    }
    std::vector<std::pair<std::string, int32_t>> entries;
    entries.reserve(vocab.size());
    for (const auto & [text, value] : vocab.items()) {
        if (!value.is_number_integer() || value.get<int64_t>() < INT32_MIN || value.get<int64_t>() > INT32_MAX) {
            throw std::runtime_error(std::string(owner) + ": vocab json entry \"" + text +
                                     "\" has no 32-bit integer id: " + value.dump());
        }
        entries.emplace_back(text, int32_t(value.get<int64_t>()));
    }
    return entries;
}

} // namespace

// Both inputs are plain text; `owner` only prefixes the error messages. A faulty vocabulary throws
// from vocab_entries before any table of the tokenizer is changed.
void BPETokenizer::load_vocab_json_and_merges(const std::string & merges_text, const std::string & vocab_text,
                                              const char * owner) {
    const std::vector<std::pair<std::string, int32_t>> entries = vocab_entries(vocab_text, owner);
    std::vector<std::pair<std::u32string, int32_t>> by_text;
    std::vector<std::pair<int32_t, std::u32string>> by_id;
    by_text.reserve(entries.size());
    by_id.reserve(entries.size());
    for (const auto & [text, id] : entries) {
        by_id.emplace_back(id, utf8_to_utf32(text));
        // Reuses the text just converted on the line above, so each entry is decoded from UTF-8
        // once.
        by_text.emplace_back(by_id.back().second, id);
    }
    encoder.insert_or_assign_all(std::move(by_text));
    decoder.insert_or_assign_all(std::move(by_id));
    // This counts entries and is not the highest id plus one; ids in the file may have gaps.
    vocab_size = int32_t(entries.size());
    LOG_VERBOSE("vocab size: %d", vocab_size);
    // encode reads byte_encoder only in byte-level mode, so the tables are filled only then.
    if (byte_level) {
        load_byte_tables();
    }
    const std::vector<std::u32string> lines = split_utf32(merges_text, U'\n');
    LOG_VERBOSE("merges size %zu", lines.size());
    // Every line counts as a rule, from rank 0. A heading line is not skipped; it would take rank
    // 0 and move the others up by one, which leaves their relative order unchanged.
    load_ranks(lines, 0);
}
