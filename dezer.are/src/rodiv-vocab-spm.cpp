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
// the heaps and symbol lists stay small.
#include "rodiv-vocab-impl.h"

#include "unicode.h"

#include <algorithm>

void llm_tokenizer_spm_session::tokenize(const std::string & text, std::vector<rodiv_token> & output) {
    // Merges never cross a cut between two characters that no token holds
    // side by side, so the parts between such cuts merge on their own, each
    // with a small heap and symbol list, and give the same pieces as the
    // whole text would.
    symbols.clear();
    size_t offs = 0;
    while (offs < text.size()) {
        const size_t n = std::min(unicode_len_utf8(text[offs]), text.size() - offs);
        if (!symbols.empty()) {
            const symbol & last = symbols.back();
            if (!junctions.count(spm_junction(last.text, last.n, text.c_str() + offs, n))) {
                merge_part(output);
                symbols.clear();
            }
        }
        const int32_t index = int32_t(symbols.size());
        symbols.push_back({ index - 1, index + 1, text.c_str() + offs, n });
        offs += n;
    }
    if (!symbols.empty()) {
        merge_part(output);
    }
}

void llm_tokenizer_spm_session::merge_part(std::vector<rodiv_token> & output) {
    symbols.back().next = -1;

    work_queue.clear();
    building = true;
    for (int32_t i = 1; i < int32_t(symbols.size()); ++i) {
        try_add_bigram(i - 1, i);
    }
    std::make_heap(work_queue.begin(), work_queue.end(), comparator());
    building = false;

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
        right.n   = 0;
        left.next = right.next;
        if (right.next >= 0) {
            symbols[size_t(right.next)].prev = b.left;
        }

        try_add_bigram(left.prev, b.left);
        try_add_bigram(b.left, left.next);
    }

    for (int32_t i = 0; i != -1; i = symbols[size_t(i)].next) {
        resegment(symbols[size_t(i)], output);
    }
}

void llm_tokenizer_spm_session::try_add_bigram(int32_t left, int32_t right) {
    if (left == -1 || right == -1) {
        return;
    }
    const std::string_view text(symbols[left].text, symbols[left].n + symbols[right].n);
    const rodiv_token      id = vocab.text_to_token(text);
    if (id == RODIV_TOKEN_NULL || uint32_t(id) >= vocab.n_tokens()) {
        return;
    }
    work_queue.push_back({ left, right, vocab.token_get_score(id), text.size() });
    if (!building) {
        std::push_heap(work_queue.begin(), work_queue.end(), comparator());
    }
}

void llm_tokenizer_spm_session::resegment(const symbol & sym, std::vector<rodiv_token> & output) {
    const rodiv_token id = vocab.text_to_token(std::string_view(sym.text, sym.n));
    if (id != RODIV_TOKEN_NULL) {
        output.push_back(id);
        return;
    }
    for (size_t j = 0; j < sym.n; ++j) {
        output.push_back(vocab.byte_to_token(uint8_t(sym.text[j])));
    }
}

void rodiv_vocab::impl::build_spm_junctions() {
    spm_junctions.clear();
    for (const token_data & td : id_to_token) {
        const std::string & t = td.text;
        size_t prev = 0, prev_n = 0;
        for (size_t offs = 0; offs < t.size();) {
            const size_t n = std::min(unicode_len_utf8(t[offs]), t.size() - offs);
            if (offs > 0) {
                spm_junctions.insert(spm_junction(t.data() + prev, prev_n, t.data() + offs, n));
            }
            prev   = offs;
            prev_n = n;
            offs += n;
        }
    }
}
