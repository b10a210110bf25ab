// Encoding with a tokenizer file: added tokens and callback tokens found by
// byte tries in the raw and in the normalised text, pre-tokenisation of the
// rest, and the byte-pair merge loop over each piece.
//
// The merge loop keeps candidate pairs in a priority queue and stamps every
// symbol with a version: a merge bumps the left symbol's version and kills
// the right one, so a queued candidate that no longer describes two live
// neighbours is recognised and dropped when it reaches the top, and a piece
// of n symbols costs n log n instead of a rescan of all pairs per merge.
#include "tokenizers/hf_tokenizer_impl.h"

#include "core/log.h"
#include "core/util.h"

#include <functional>
#include <queue>

namespace {

using Trie = HFTokenizer::Impl::Trie;

// One left-to-right pass over `text`: the longest added token (token_trie)
// or callback token (callback_trie) at each position is taken, the text
// between them goes to `ordinary`.
bool scan(const std::string & text, const Trie & token_trie, const Trie & callback_trie,
          const std::vector<std::string> & callback_tokens, const TokenPieceCallback & callback,
          std::vector<int32_t> & ids, const std::function<bool(const std::string &)> & ordinary) {
    size_t pending = 0;
    size_t pos     = 0;
    while (pos < text.size()) {
        const auto [t_end, t_id]    = token_trie.match(text, pos);
        const auto [c_end, c_index] = callback_trie.match(text, pos);
        const bool token_wins       = c_index == -1 || c_end < t_end;
        if (token_wins && t_id == -1) {
            ++pos;
            continue;
        }
        if (!ordinary(text.substr(pending, pos - pending))) {
            return false;
        }
        if (token_wins) {
            ids.push_back(t_id);
            pos = t_end;
        } else {
            if (!callback(callback_tokens[static_cast<size_t>(c_index)], ids)) {
                if (t_id != -1 && t_end == c_end) {
                    ids.push_back(t_id);
                } else if (!ordinary(text.substr(pos, c_end - pos))) {
                    return false;
                }
            }
            pos = c_end;
        }
        pending = pos;
    }
    return ordinary(text.substr(pending));
}

// A symbol of the merge loop. Indices are 32-bit (a piece of 4 G symbols
// cannot reach here), so one symbol is 20 bytes and a long piece's list
// stays in cache. `version` is a stamp unique within one call: the initial
// symbol i has stamp i and every merge gives the left symbol the next fresh
// one, so a stamp names one symbol in one state.
struct Symbol {
    int32_t  id;
    uint32_t prev, next;
    uint32_t version;
    bool     alive;
};

// A queued merge of the symbol `left` with its next neighbour. `key` is the
// rank in the high half and the left index in the low half, so one integer
// comparison orders by smallest rank, then smallest left index. The right
// symbol is named by its stamp (its index is the left symbol's next): the
// candidate is stale once the left symbol is dead or its next neighbour is
// no longer that symbol in that state. The left symbol's own state needs no
// stamp: it changes only by merging with its right neighbour, which dies.
struct Candidate {
    uint64_t key;
    uint32_t right_version;
    int32_t  id;
};

struct CandidateAfter {
    bool operator()(const Candidate & a, const Candidate & b) const { return a.key > b.key; }
};

}  // namespace

bool HFTokenizer::Impl::bpe(const std::string & word, std::vector<int32_t> & ids, std::string * error) const {
    ids.clear();
    if (ignore_merges) {
        const auto whole = vocab.find(word);
        if (whole != vocab.end()) {
            ids.push_back(whole->second);
            return true;
        }
    }
    bool        pending_unk = false;
    size_t      pos         = 0;
    std::string symbol;
    char        byte_token[8];
    while (pos < word.size()) {
        const size_t start = pos;
        int32_t      cp    = 0;
        if (!tokenizer_next(word, pos, cp, error)) {
            ids.clear();
            return false;
        }
        symbol.assign(word, start, pos - start);
        if (pos == word.size()) {
            symbol += word_suffix;
        }
        const auto it = vocab.find(symbol);
        if (it != vocab.end()) {
            if (pending_unk) {
                ids.push_back(unk_id);
                pending_unk = false;
            }
            ids.push_back(it->second);
            continue;
        }
        if (byte_fallback) {
            std::vector<int32_t> bytes;
            bytes.reserve(symbol.size());
            for (unsigned char b : symbol) {
                snprintf(byte_token, sizeof byte_token, "<0x%02X>", b);
                const auto bt = vocab.find(byte_token);
                if (bt == vocab.end()) {
                    break;
                }
                bytes.push_back(bt->second);
            }
            if (bytes.size() == symbol.size()) {
                ids.insert(ids.end(), bytes.begin(), bytes.end());
                continue;
            }
        }
        if (unk_id != -1) {
            if (pending_unk && !fuse_unk) {
                ids.push_back(unk_id);
            }
            pending_unk = true;
        }
    }
    if (pending_unk) {
        ids.push_back(unk_id);
    }

    const uint32_t n = static_cast<uint32_t>(ids.size());
    if (n < 2) {
        return true;
    }
    std::vector<Symbol> symbols(n);
    for (uint32_t i = 0; i < n; ++i) {
        symbols[i] = { ids[i], i == 0 ? n : i - 1, i + 1, i, true };
    }
    auto candidate = [&](uint32_t i, Candidate & c) {
        if (i == n || symbols[i].next == n) {
            return false;
        }
        const Symbol & a  = symbols[i];
        const Symbol & b  = symbols[a.next];
        const auto     it = merges.find(merge_key(a.id, b.id));
        if (it == merges.end()) {
            return false;
        }
        c = { (it->second.rank << 32) | i, b.version, it->second.id };
        return true;
    };
    std::vector<Candidate> initial;
    initial.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        Candidate c;
        if (candidate(i, c)) {
            initial.push_back(c);
        }
    }
    std::priority_queue<Candidate, std::vector<Candidate>, CandidateAfter> queue(CandidateAfter(), std::move(initial));
    uint32_t next_version = n;
    while (!queue.empty()) {
        const Candidate c = queue.top();
        queue.pop();
        const uint32_t l    = static_cast<uint32_t>(c.key);
        Symbol &       left = symbols[l];
        if (!left.alive || left.next == n || symbols[left.next].version != c.right_version) {
            continue;
        }
        Symbol & right = symbols[left.next];
        left.id        = c.id;
        left.next      = right.next;
        left.version   = next_version++;
        right.alive    = false;
        if (left.next != n) {
            symbols[left.next].prev = l;
        }
        Candidate fresh;
        if (candidate(left.prev, fresh)) {
            queue.push(fresh);
        }
        if (candidate(l, fresh)) {
            queue.push(fresh);
        }
    }
    ids.clear();
    for (const Symbol & s : symbols) {
        if (s.alive) {
            ids.push_back(s.id);
        }
    }
    return true;
}

bool HFTokenizer::encode(const std::string & text, std::vector<int32_t> & ids, const TokenPieceCallback & piece_callback,
                         std::string * error) {
    ids.clear();
    if (error) {
        error->clear();
    }
    const Impl & im = *impl;
    for (size_t pos = 0; pos < text.size();) {
        int32_t cp = 0;
        if (!tokenizer_next(text, pos, cp, error)) {
            return false;
        }
    }

    Impl::Trie raw_callbacks, normalized_callbacks;
    if (piece_callback) {
        for (size_t i = 0; i < im.callback_tokens.size(); ++i) {
            raw_callbacks.add(im.callback_tokens[i], static_cast<int32_t>(i));
            std::string normalized;
            if (!im.normalize(im.callback_tokens[i], normalized, error)) {
                return false;
            }
            if (!normalized.empty()) {
                normalized_callbacks.add(normalized, static_cast<int32_t>(i));
            }
        }
    }

    std::vector<int32_t>     out;
    std::vector<int32_t>     word_ids;
    std::vector<std::string> pieces;
    auto encode_pieces = [&](const std::string & segment) {
        if (!im.pre_tokenize(segment, pieces, error)) {
            return false;
        }
        for (const std::string & piece : pieces) {
            if (piece_callback && piece_callback(piece, out)) {
                continue;
            }
            if (!im.bpe(piece, word_ids, error)) {
                return false;
            }
            out.insert(out.end(), word_ids.begin(), word_ids.end());
        }
        return true;
    };
    auto encode_segment = [&](const std::string & segment) {
        std::string normalized;
        if (!im.normalize(segment, normalized, error)) {
            return false;
        }
        return scan(normalized, im.normalized_trie, normalized_callbacks, im.callback_tokens, piece_callback, out,
                    encode_pieces);
    };
    if (!scan(text, im.raw_trie, raw_callbacks, im.callback_tokens, piece_callback, out, encode_segment)) {
        return false;
    }

    std::string rendered = "[";
    for (int32_t id : out) {
        const auto it = im.id_to_token.find(id);
        rendered += '"';
        rendered += it != im.id_to_token.end() ? it->second : "<id:" + std::to_string(id) + ">";
        rendered += "\", ";
    }
    rendered += "]";
    LOG_DEBUG("split prompt \"%s\" to %zu tokens %s", escape_newlines(text).c_str(), out.size(),
              escape_newlines(rendered).c_str());
    ids = std::move(out);
    return true;
}
