// SentencePiece tokenizing of one stretch of text: start from one symbol per
// UTF-8 character and keep merging the neighbour pair whose joined text is
// the highest-scoring token (the leftmost pair on equal scores) until no
// joined pair is a token; pieces that are no token become byte tokens.
//
// Symbols only widen over the caller's bytes and merged-away symbols keep
// their slot with length 0, so a candidate taken from the heap is stale
// exactly when one side is empty or the two lengths no longer add up to the
// length it was made with.
//
// The text is first cut where no token can reach across (see tokenize), so
// the heaps and symbol lists stay small. Every look-up goes through the flat
// tables of spm_index; a symbol carries the hash of its text, so a candidate
// pair is hashed without reading its bytes again.
#include "rodiv-vocab-impl.h"

#include "unicode.h"

#include <algorithm>

void llm_tokenizer_spm_session::tokenize(std::string_view text, std::vector<rodiv_token> & output) {
    // Merges never cross a cut between two characters that no token holds
    // side by side, so the parts between such cuts merge on their own, each
    // with a small heap and symbol list, and give the same pieces as the
    // whole text would.
    symbols.clear();
    const char * p = text.data();
    size_t       offs = 0;
    while (offs < text.size()) {
        const uint8_t c = uint8_t(p[offs]);
        size_t        n = 1;
        uint64_t      h = spm_index::extend(0, c);
        if (c >= 0x80) {
            n = std::min(unicode_len_utf8(char(c)), text.size() - offs);
            h = spm_index::hash(p + offs, n);
        }
        if (!symbols.empty()) {
            const symbol & last = symbols.back();
            if (!index.joins(last.text, last.n, p + offs, n)) {
                merge_part(output);
                symbols.clear();
            }
        }
        const int32_t i = int32_t(symbols.size());
        symbols.push_back({ p + offs, i - 1, i + 1, uint32_t(n), RODIV_TOKEN_NULL, h });
        offs += n;
    }
    if (!symbols.empty()) {
        merge_part(output);
    }
}

void llm_tokenizer_spm_session::merge_part(std::vector<rodiv_token> & output) {
    if (symbols.size() == 1) {
        resegment(symbols[0], output);
        return;
    }
    symbols.back().next = -1;

    work_queue.clear();
    for (int32_t i = 1; i < int32_t(symbols.size()); ++i) {
        try_add_bigram(i - 1, i);
    }
    std::make_heap(work_queue.begin(), work_queue.end(), comparator());

    while (!work_queue.empty()) {
        std::pop_heap(work_queue.begin(), work_queue.end(), comparator());
        const bigram b = work_queue.back();
        work_queue.pop_back();

        symbol & left  = symbols[size_t(b.left)];
        symbol & right = symbols[size_t(b.right)];
        if (left.n == 0 || right.n == 0 || left.n + right.n != b.size) {
            continue;
        }

        left.n += right.n;
        left.h  = b.h;
        left.id = b.id;
        right.n   = 0;
        left.next = right.next;
        if (right.next >= 0) {
            symbols[size_t(right.next)].prev = b.left;
        }

        const size_t before = work_queue.size();
        try_add_bigram(left.prev, b.left);
        try_add_bigram(b.left, left.next);
        for (size_t k = before; k < work_queue.size(); ++k) {
            std::push_heap(work_queue.begin(), work_queue.begin() + ptrdiff_t(k) + 1, comparator());
        }
    }

    for (int32_t i = 0; i != -1; i = symbols[size_t(i)].next) {
        resegment(symbols[size_t(i)], output);
    }
}

void llm_tokenizer_spm_session::try_add_bigram(int32_t left, int32_t right) {
    if (left == -1 || right == -1) {
        return;
    }
    const symbol & l = symbols[size_t(left)];
    const symbol & r = symbols[size_t(right)];
    const size_t   n = size_t(l.n) + r.n;
    if (n > index.max_len()) {
        return;
    }
    const uint64_t    h  = index.join(l.h, r.h, r.n);
    const rodiv_token id = index.find(l.text, n, h);
    if (id == RODIV_TOKEN_NULL) {
        return;
    }
    work_queue.push_back({ left, right, index.score(id), uint32_t(n), id, h });
}

void llm_tokenizer_spm_session::resegment(const symbol & sym, std::vector<rodiv_token> & output) {
    rodiv_token id = sym.id;
    if (id == RODIV_TOKEN_NULL) {
        id = sym.n == 1 && uint8_t(sym.text[0]) < 0x80 ? index.ascii_token(uint8_t(sym.text[0]))
                                                         : index.find(sym.text, sym.n, sym.h);
    }
    if (id != RODIV_TOKEN_NULL) {
        output.push_back(id);
        return;
    }
    for (size_t j = 0; j < sym.n; ++j) {
        output.push_back(vocab.byte_to_token(uint8_t(sym.text[j])));
    }
}

namespace {

size_t table_size_for(size_t count) {
    size_t size = 16;
    while (size < count * 2) {
        size *= 2;
    }
    return size;
}

} // namespace

void spm_index::build(const std::vector<rodiv_vocab::token_data> & tokens) {
    size_t total = 0, longest = 4;
    for (const auto & td : tokens) {
        total += td.text.size();
        longest = std::max(longest, td.text.size());
    }
    if (total > UINT32_MAX) {
        throw std::runtime_error("the token texts of the vocabulary exceed 4 GiB");
    }

    texts.clear();
    texts.reserve(total);
    text_offs.assign(1, 0);
    scores.clear();
    for (const auto & td : tokens) {
        texts += td.text;
        text_offs.push_back(uint32_t(texts.size()));
        scores.push_back(td.score);
    }

    pow.assign(longest + 1, 1);
    for (size_t i = 1; i <= longest; ++i) {
        pow[i] = pow[i - 1] * k_mul;
    }

    slots.assign(table_size_for(tokens.size()), slot{ 0, -1 });
    mask = slots.size() - 1;
    for (size_t id = 0; id < tokens.size(); ++id) {
        const std::string & t = tokens[id].text;
        const uint64_t      m = mix(hash(t.data(), t.size()));
        size_t              i = size_t(m) & mask;
        while (slots[i].id >= 0) {
            i = (i + 1) & mask;
        }
        slots[i] = { uint32_t(m >> 32), rodiv_token(id) };
    }

    for (int c = 0; c < 128; ++c) {
        const char ch = char(c);
        ascii[c] = find(&ch, 1);
    }

    std::fill(std::begin(ascii_pairs), std::end(ascii_pairs), 0);
    pairs_hold_zero = false;
    std::vector<uint64_t> keys;
    for (const auto & td : tokens) {
        const std::string & t = td.text;
        size_t prev = 0, prev_n = 0;
        for (size_t offs = 0; offs < t.size();) {
            const size_t n = std::min(unicode_len_utf8(t[offs]), t.size() - offs);
            if (offs > 0) {
                const char * a = t.data() + prev;
                const char * b = t.data() + offs;
                if (prev_n == 1 && n == 1 && uint8_t(*a) < 0x80 && uint8_t(*b) < 0x80) {
                    const unsigned bit = unsigned(uint8_t(*a)) * 128 + uint8_t(*b);
                    ascii_pairs[bit / 64] |= uint64_t(1) << (bit % 64);
                } else {
                    const uint64_t k = spm_junction(a, prev_n, b, n);
                    if (k == 0) {
                        pairs_hold_zero = true;
                    } else {
                        keys.push_back(k);
                    }
                }
            }
            prev   = offs;
            prev_n = n;
            offs += n;
        }
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    pairs.assign(table_size_for(keys.size()), 0);
    pair_mask = pairs.size() - 1;
    for (const uint64_t k : keys) {
        size_t i = size_t(mix(k)) & pair_mask;
        while (pairs[i] != 0) {
            i = (i + 1) & pair_mask;
        }
        pairs[i] = k;
    }
}
