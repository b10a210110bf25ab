// WordPiece (the BERT family), and the byte trie the other families share.
//
// Preprocessing turns text into words: accents are stripped by decomposing
// first, controls vanish, white space separates words, and punctuation,
// ASCII symbols and CJK ideographs stand as words of their own. Each word,
// behind the escaped space that marks a word start, is covered greedily by
// the longest token at each position; a word that cannot be covered whole
// becomes one unknown token. Words are covered as they complete, so a call
// holds one word, not the text's word list.
#include "rodiv-vocab-impl.h"

#include "unicode.h"

// ---------------------------------------------------------------------------
// naive_trie
// ---------------------------------------------------------------------------

naive_trie::naive_trie() : slots(16, slot{ 0, 0 }), mask(15), values(1, k_none) {}

void naive_trie::grow() {
    std::vector<slot> old;
    old.swap(slots);
    slots.assign(old.size() * 2, slot{ 0, 0 });
    mask = slots.size() - 1;
    for (const slot & s : old) {
        if (s.key == 0) {
            continue;
        }
        size_t i = size_t(mix_bits(s.key)) & mask;
        while (slots[i].key != 0) {
            i = (i + 1) & mask;
        }
        slots[i] = s;
    }
}

void naive_trie::insert(std::string_view text, int32_t value) {
    int32_t node = 0;
    for (char ch : text) {
        const uint8_t c    = uint8_t(ch);
        int32_t       next = child(node, c);
        if (next == 0) {
            next = int32_t(values.size());
            values.push_back(k_none);
            if (node == 0) {
                root[c] = next;
            } else {
                if (2 * (used + 1) > slots.size()) {
                    grow();
                }
                const uint64_t key = (uint64_t(node) << 8) | c;
                size_t         i   = size_t(mix_bits(key)) & mask;
                while (slots[i].key != 0) {
                    i = (i + 1) & mask;
                }
                slots[i] = slot{ key, next };
                used++;
            }
        }
        node = next;
    }
    values[size_t(node)] = value;
}

// ---------------------------------------------------------------------------
// WordPiece
// ---------------------------------------------------------------------------

namespace {

bool is_chinese_char(uint32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x2F800 && c <= 0x2FA1F);
}

// Walks the words of a text in order, calling emit for each non-empty one.
template <class Emit> void wpm_words(const std::string & text, const rodiv_vocab::normalizer_options & opts, Emit emit) {
    std::vector<uint32_t> cpts = unicode_cpts_from_utf8(text);
    if (opts.strip_accents) {
        // the whole decomposition, not its first code point: a Hangul
        // syllable is its jamo, none of them a mark, and all of them stay
        cpts = unicode_cpts_decompose_nfd(cpts);
    }
    std::string word;
    for (uint32_t c : cpts) {
        const unicode_cpt_flags flags = unicode_cpt_flags_from_cpt(c);
        if (flags.is_whitespace()) {
            if (!word.empty()) {
                emit(word);
                word.clear();
            }
            continue;
        }
        if (c == 0 || c == 0xFFFD || flags.is_control()) {
            continue;
        }
        if (opts.strip_accents && flags.is_mark()) {
            continue;
        }
        const std::string s = unicode_cpt_to_utf8(opts.lowercase ? unicode_tolower(c) : c);
        if (flags.is_punctuation() || (c < 0x7F && flags.is_symbol()) || is_chinese_char(c)) {
            if (!word.empty()) {
                emit(word);
                word.clear();
            }
            emit(s);
        } else {
            word += s;
        }
    }
    if (!word.empty()) {
        emit(word);
    }
}

} // namespace

std::vector<std::string> llm_tokenizer_wpm_session::preprocess(const std::string & text,
                                                                const rodiv_vocab::normalizer_options & opts) {
    std::vector<std::string> words;
    wpm_words(text, opts, [&](const std::string & w) { words.push_back(w); });
    return words;
}

void llm_tokenizer_wpm_session::tokenize(const std::string & text, std::vector<rodiv_token> & output) {
    wpm_words(text, vocab.get_normalizer_opts(), [&](const std::string & w) { word(w, output); });
}

void llm_tokenizer_wpm_session::word(const std::string & w, std::vector<rodiv_token> & output) {
    marked.assign(k_escaped_space);
    marked += w;
    const size_t n     = marked.size();
    const size_t start = output.size();
    // The longest token from i within the window: the trie walk ends where
    // no token text goes on, so no window wider than the longest token is
    // ever searched.
    const size_t window = size_t(vocab.max_token_len()) + 1;
    for (size_t i = 0; i < n;) {
        const size_t end  = std::min(n, i + window);
        int32_t      node = 0;
        rodiv_token  best = RODIV_TOKEN_NULL;
        size_t       best_end = i;
        for (size_t j = i; j < end; ++j) {
            node = trie.child(node, uint8_t(marked[j]));
            if (node == 0) {
                break;
            }
            if (trie.has_value(node)) {
                best     = trie.value(node);
                best_end = j + 1;
            }
        }
        if (best == RODIV_TOKEN_NULL) {
            output.resize(start);
            break;
        }
        output.push_back(best);
        i = best_end;
    }
    if (output.size() == start) {
        rodiv_push_unknown(output, vocab.token_unk(), "WordPiece");
    }
}
