// The test corpus and the BPE trainer: see vocab_corpus.h.
#include "vocab_corpus.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <tuple>
#include <utility>

namespace vocab_fixtures {

const std::string & corpus() {
    // Built once on the first call and shared by reference afterwards. Some literals are split in
    // mid-word because a hex escape takes in every hex digit after it: without the break, the "e"
    // after \x9F and the "b" after \xBC would be read as part of the escape.
    static const std::string text =
        "The quick brown fox jumps over the lazy dog. The dog doesn't mind; it's the fox that's tired.\n"
        "When the weather is fine, we're walking through the old town and they've seen the river there.\n"
        "Tokenizers turn text into tokens, and tokens back into text: the round trip must hold.\n"
        "In 2024 there were 1234 tokens in the test, 56789 in the next one and 3.14 in the last.\n"
        "She said: \"I'll read the book tomorrow\", and he answered that he'd rather read it today.\n"
        "Caf\xC3\xA9 na\xC3\xAFve stra\xC3\x9F" "e \xC3\xBC" "ber \xE2\x80\x94 the words of other languages "
        "appear in the text as well.\n"
        "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80, "
        "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C, \xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF.\n"
        "The tokenizer reads the text, the tokenizer writes the tokens, and the tests check the tokens.\n"
        "Another line with    several spaces,\ttabs and\r\nline breaks for the splitter to see.\n"
        "Numbers like 100, 2000 and 30000 and words like running, jumping, reading and writing.\n"
        "the the the and and and of of of to to to in in in is is is that that that it it it\n";
    return text;
}

// Maps a byte to one printable character in UTF-8, as GPT-2 style vocabularies do. Printable bytes
// keep their value as code point; the others are numbered upwards from 256 in byte order. A space
// (0x20) has 32 such bytes before it, so it becomes 256 + 32 = 288, U+0120, written C4 A0.
std::string byte_symbol(uint8_t byte) {
    auto prints = [](int b) { return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF); };
    uint32_t cpt = byte;
    if (!prints(byte)) {
        uint32_t n = 0;
        for (int b = 0; b < byte; ++b) {
            n += prints(b) ? 0 : 1;
        }
        cpt = 256 + n;
    }
    std::string out;
    if (cpt < 0x80) {
        out += char(cpt);
    } else {
        // Two bytes are always enough: the highest code point is 323, for byte 0xAD, far below the
        // 0x800 where a third byte starts.
        out += char(0xC0 | (cpt >> 6));
        out += char(0x80 | (cpt & 0x3F));
    }
    return out;
}

// Each input byte becomes exactly one character, so utf8_chars on the result yields one symbol per
// original byte, even inside a multi-byte letter.
std::string byte_encode(const std::string & bytes) {
    std::string out;
    for (char c : bytes) {
        out += byte_symbol(uint8_t(c));
    }
    return out;
}

// Whitespace opens a new word and stays at its front, so joining the words gives the text back. "a
// b" becomes "a", " " and " b", since a second space closes the word that holds only the first.
std::vector<std::string> words_of(const std::string & text) {
    std::vector<std::string> words;
    std::string cur;
    for (char c : text) {
        if ((c == ' ' || c == '\n' || c == '\t' || c == '\r') && !cur.empty()) {
            words.push_back(cur);
            cur.clear();
        }
        cur += c;
    }
    if (!cur.empty()) {
        words.push_back(cur);
    }
    return words;
}

std::vector<std::string> utf8_chars(const std::string & s) {
    std::vector<std::string> out;
    for (size_t i = 0; i < s.size();) {
        const uint8_t c = uint8_t(s[i]);
        // The lead byte gives the length. A stray continuation byte (0x80 to 0xBF) counts as a
        // character of its own, and the next line cuts a sequence that runs past the end; n stays
        // at least 1, so the loop moves on.
        size_t n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        n = std::min(n, s.size() - i);
        out.push_back(s.substr(i, n));
        i += n;
    }
    return out;
}

// Returns the merges in the order learned, each as "left right". The space is an unambiguous
// separator because byte_encode leaves no plain space in a symbol. The list is shorter than
// n_merges when the pairs run out first, and empty for empty text.
std::vector<std::string> train_bpe(const std::string & text, int n_merges) {
    // Symbols by number (one per distinct text, so that a merge making a
    // text that exists is that symbol), the distinct words with their
    // counts, and the count of each adjacent pair, kept up to date by
    // taking out and putting back the pairs of the words a merge changes:
    // each merge touches a few words, not the whole corpus again (the
    // writers train this for every model file they write).
    std::vector<std::string> texts;
    std::map<std::string, int> ids;
    auto id_of = [&](const std::string & t) {
        // The insert only takes effect for a new text, whose number is then the current size of
        // texts; a known text returns a smaller number, so the test below tells the two apart.
        auto it = ids.emplace(t, int(texts.size())).first;
        if (it->second == int(texts.size())) {
            texts.push_back(t);
        }
        return it->second;
    };
    std::map<std::string, int> counted;
    for (const std::string & w : words_of(text)) {
        counted[byte_encode(w)]++;
    }
    std::vector<std::pair<std::vector<int>, int>> words;
    for (const auto & w : counted) {
        std::vector<int> syms;
        for (const std::string & c : utf8_chars(w.first)) {
            syms.push_back(id_of(c));
        }
        words.emplace_back(std::move(syms), w.second);
    }
    std::map<std::pair<int, int>, int> pairs;
    auto add_pairs = [&](const std::vector<int> & w, int count) {
        for (size_t i = 1; i < w.size(); ++i) {
            auto it = pairs.emplace(std::make_pair(w[i - 1], w[i]), 0).first;
            it->second += count;
            // A pair that drops to zero must go, because the training loop takes an empty map as
            // its sign that nothing is left to merge.
            if (it->second == 0) {
                pairs.erase(it);
            }
        }
    };
    for (const auto & w : words) {
        add_pairs(w.first, w.second);
    }
    std::vector<std::string> merges;
    for (int m = 0; m < n_merges && !pairs.empty(); ++m) {
        // the most frequent pair, the smallest pair text first among equals
        auto best = pairs.begin();
        // Ties are settled by text and not by symbol number, as the numbers depend on the order in
        // which symbols were first met.
        for (auto it = std::next(pairs.begin()); it != pairs.end(); ++it) {
            if (it->second > best->second ||
                (it->second == best->second &&
                 std::tie(texts[it->first.first], texts[it->first.second]) <
                     std::tie(texts[best->first.first], texts[best->first.second]))) {
                best = it;
            }
        }
        // The pair is copied, not referenced: add_pairs below erases its map entry while a and b
        // are still in use.
        const auto [a, b] = best->first;
        merges.push_back(texts[a] + " " + texts[b]);
        const int joined = id_of(texts[a] + texts[b]);
        for (auto & w : words) {
            std::vector<int> & syms = w.first;
            bool found = false;
            for (size_t i = 1; i < syms.size() && !found; ++i) {
                found = syms[i - 1] == a && syms[i] == b;
            }
            if (!found) {
                continue;
            }
            // The word's old pairs are all taken out before the change and its new ones added
            // after it, with the same count both times. Neighbours of the merged symbols are
            // thereby corrected too.
            add_pairs(syms, -w.second);
            std::vector<int> out;
            for (size_t i = 0; i < syms.size(); ++i) {
                // Merges run left to right without overlap: for the pair (x, x), the word x x x
                // becomes xx x.
                if (i + 1 < syms.size() && syms[i] == a && syms[i + 1] == b) {
                    out.push_back(joined);
                    i++;
                } else {
                    out.push_back(syms[i]);
                }
            }
            syms = std::move(out);
            add_pairs(syms, w.second);
        }
    }
    return merges;
}

} // namespace vocab_fixtures
