// RWKV: token texts are stored escaped; the tokenizer indexes the raw bytes
// they stand for, and a text is covered greedily, byte by byte, by the
// longest token from the left, with no normalisation.
//
// The unescaping keeps the stored vocabularies' reading of hex digits: a
// lower-case letter counts by its value and any other byte as its code minus
// '0', so an upper-case digit reads wrong («\xAB» is 0x22), as the files
// were written against.
#include "rodiv-vocab-impl.h"

std::vector<uint8_t> rodiv_unescape_rwkv_token(const std::string & escaped) {
    std::vector<uint8_t> output;
    output.reserve(escaped.size());
    bool    escaping       = false;
    uint8_t hex_remaining  = 0;
    uint8_t hex_acc        = 0;
    for (char ch : escaped) {
        const uint8_t c = uint8_t(ch);
        if (hex_remaining != 0) {
            const uint8_t value = c >= 'a' && c <= 0x7F ? uint8_t(c - 'a' + 10) : uint8_t(c - '0');
            hex_acc             = uint8_t(hex_acc * 16 + value);
            hex_remaining--;
            if (hex_remaining == 0) {
                output.push_back(hex_acc);
                hex_acc = 0;
            }
            continue;
        }
        if (escaping) {
            if (c == 't') {
                output.push_back('\t');
            } else if (c == 'n') {
                output.push_back('\n');
            } else if (c == 'r') {
                output.push_back('\r');
            } else if (c == 'x') {
                hex_remaining = 2;
            } else {
                output.push_back(c);
            }
            escaping = false;
            continue;
        }
        if (c == '\\') {
            escaping = true;
            continue;
        }
        output.push_back(c);
    }
    return output;
}

llm_tokenizer_rwkv::llm_tokenizer_rwkv(const rodiv_vocab & vocab) {
    const uint32_t n = vocab.n_tokens();
    for (uint32_t id = 0; id < n; ++id) {
        const std::vector<uint8_t> raw = rodiv_unescape_rwkv_token(vocab.get_token_data(rodiv_token(id)).text);
        token_matcher.insert(std::string_view(reinterpret_cast<const char *>(raw.data()), raw.size()), rodiv_token(id));
    }
}

llm_tokenizer_rwkv_session::llm_tokenizer_rwkv_session(const rodiv_vocab & vocab, const llm_tokenizer_rwkv & tokenizer)
    : vocab(vocab), tokenizer(tokenizer) {}

void llm_tokenizer_rwkv_session::tokenize(const std::string & text, std::vector<rodiv_token> & output) {
    const naive_trie & trie = tokenizer.token_matcher;
    const size_t       n    = text.size();
    for (size_t p = 0; p < n;) {
        int32_t node = trie.child(0, uint8_t(text[p]));
        // A byte that begins no token, or that only begins longer tokens
        // none of which matches here, is one unknown id: the walk never
        // goes back before p, so the loop always advances.
        rodiv_token id  = RODIV_TOKEN_NULL;
        size_t      end = p + 1;
        for (size_t q = p + 1; node != 0; ++q) {
            if (trie.has_value(node)) {
                id  = trie.value(node);
                end = q;
            }
            if (q == n) {
                break;
            }
            node = trie.child(node, uint8_t(text[q]));
        }
        if (id == RODIV_TOKEN_NULL) {
            rodiv_push_unknown(output, vocab.token_unk(), "RWKV");
            p += 1;
        } else {
            output.push_back(id);
            p = end;
        }
    }
}
