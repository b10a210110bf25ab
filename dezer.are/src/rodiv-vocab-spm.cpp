// SentencePiece tokenizing of one stretch of text: start from one symbol per
// UTF-8 character and keep merging the neighbour pair whose joined text is
// the highest-scoring token (the leftmost pair on equal scores) until no
// joined pair is a token; pieces that are no token become byte tokens.
//
// Symbols only widen over the caller's bytes and merged-away symbols keep
// their slot with length 0, so a candidate taken from the heap is stale
// exactly when one side is empty or the two lengths no longer add up to the
// length it was made with.
#include "rodiv-vocab-impl.h"

#include "unicode.h"

void llm_tokenizer_spm_session::tokenize(const std::string & text, std::vector<rodiv_token> & output) {
    int    index = 0;
    size_t offs  = 0;
    while (offs < text.size()) {
        symbol sym;
        const size_t len = unicode_len_utf8(text[offs]);
        sym.text = text.c_str() + offs;
        sym.n    = std::min(len, text.size() - offs);
        offs += sym.n;
        sym.prev = index - 1;
        sym.next = offs == text.size() ? -1 : index + 1;
        index++;
        symbols.push_back(sym);
    }

    for (int i = 1; i < int(symbols.size()); ++i) {
        try_add_bigram(i - 1, i);
    }

    while (!work_queue.empty()) {
        const bigram b = work_queue.top();
        work_queue.pop();

        symbol & left  = symbols[b.left];
        symbol & right = symbols[b.right];
        if (left.n == 0 || right.n == 0 || left.n + right.n != b.size) {
            continue;
        }

        left.n += right.n;
        right.n = 0;
        left.next = right.next;
        if (right.next >= 0) {
            symbols[right.next].prev = b.left;
        }

        try_add_bigram(left.prev, b.left);
        try_add_bigram(b.left, left.next);
    }

    for (int i = 0; i != -1 && i < int(symbols.size()); i = symbols[i].next) {
        resegment(symbols[i], output);
    }
}

void llm_tokenizer_spm_session::try_add_bigram(int32_t left, int32_t right) {
    if (left == -1 || right == -1) {
        return;
    }
    const std::string text(symbols[left].text, symbols[left].n + symbols[right].n);
    const rodiv_token id = vocab.text_to_token(text);
    if (id == RODIV_TOKEN_NULL || uint32_t(id) >= vocab.n_tokens()) {
        return;
    }
    work_queue.push({ left, right, vocab.token_get_score(id), text.size() });
}

void llm_tokenizer_spm_session::resegment(const symbol & sym, std::vector<rodiv_token> & output) {
    const std::string text(sym.text, sym.n);
    const rodiv_token id = vocab.text_to_token(text);
    if (id != RODIV_TOKEN_NULL) {
        output.push_back(id);
        return;
    }
    for (size_t j = 0; j < sym.n; ++j) {
        output.push_back(vocab.byte_to_token(uint8_t(sym.text[j])));
    }
}
