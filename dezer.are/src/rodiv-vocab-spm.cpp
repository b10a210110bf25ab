// SentencePiece tokenizing of one stretch of text: start from one symbol per
// UTF-8 character and keep merging the neighbour pair whose joined text is
// the highest-scoring token (the leftmost pair on equal scores) until no
// joined pair is a token; pieces that are no token become byte tokens.
//
// The text is first cut where no token can reach across (see tokenize), so
// the symbol lists stay small; most parts are a word or a single character,
// and a word seen before in the call takes the tokens it got then. Every
// look-up goes through the flat tables of spm_index; a symbol carries the
// hash of its text, so a candidate pair is hashed without reading its bytes
// again.
#include "rodiv-vocab-impl.h"

#include "unicode.h"

#include <algorithm>

// Written in place: a returned candidate would go through the stack, and
// this runs for every pair of neighbours.
inline void llm_tokenizer_spm_session::try_add_bigram(int32_t left, int32_t right, llm_bigram_spm & b) const {
    b.left  = left;
    b.right = right;
    b.id    = RODIV_TOKEN_NULL;
    if (left == -1 || right == -1) {
        return;
    }
    const symbol & l = symbols[size_t(left)];
    const symbol & r = symbols[size_t(right)];
    const size_t   n = size_t(l.n) + r.n;
    if (n > index.max_len()) {
        return;
    }
    b.h     = index.join(l.h, r.h, r.n);
    b.id    = index.find(l.text, n, b.h);
    b.size  = uint32_t(n);
    b.score = b.id == RODIV_TOKEN_NULL ? 0.0f : index.score(b.id);
}

namespace {

// The first 4 bytes at p, the first in the low byte.
inline uint32_t load_le32(const char * p) {
    const auto * b = reinterpret_cast<const uint8_t *>(p);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// spm_junction of two characters that have at least 4 readable bytes each.
inline uint64_t junction_of(const char * a, size_t na, const char * b, size_t nb) {
    static constexpr uint32_t keep[5] = { 0, 0xFF, 0xFFFF, 0xFFFFFF, 0xFFFFFFFF };
    return uint64_t(load_le32(a) & keep[na]) | uint64_t(load_le32(b) & keep[nb]) << 32;
}

} // namespace

void llm_tokenizer_spm_session::tokenize(std::string_view raw, bool space_prefix, std::vector<rodiv_token> & output) {
    escaped.clear();
    if (space_prefix) {
        escaped += k_escaped_space;
    }
    for (size_t from = 0; from < raw.size();) {
        const size_t space = std::min(raw.find(' ', from), raw.size());
        escaped.append(raw, from, space - from);
        if (space < raw.size()) {
            escaped += k_escaped_space;
        }
        from = space + 1;
    }
    if (escaped.empty()) {
        return;
    }
    escaped.append(k_pad, '\0');

    // Merges never cross a cut between two characters that no token holds
    // side by side, so the parts between such cuts merge on their own, each
    // with a small symbol list, and give the same pieces as the whole text
    // would.
    const char * p      = escaped.data();
    const char * end    = p + escaped.size() - k_pad;
    const char * part   = p;
    size_t       prev_n = std::min(spm_index::char_len(uint8_t(*p)), size_t(end - p));
    for (p += prev_n; p < end;) {
        const uint8_t c = uint8_t(*p);
        size_t        n = 1;
        bool          joined;
        if (c < 0x80 && prev_n == 1 && uint8_t(p[-1]) < 0x80) {
            joined = index.joins_ascii(uint8_t(p[-1]), c);
        } else {
            n      = std::min(spm_index::char_len(c), size_t(end - p));
            joined = index.joins(junction_of(p - prev_n, prev_n, p, n));
        }
        if (!joined) {
            // Most parts are one character: no symbols to merge.
            if (part + prev_n == p) {
                emit(part, prev_n, RODIV_TOKEN_NULL, output);
            } else {
                merge_part(part, p, output);
            }
            part = p;
        }
        prev_n = n;
        p += n;
    }
    if (part + prev_n == end) {
        emit(part, prev_n, RODIV_TOKEN_NULL, output);
    } else {
        merge_part(part, end, output);
    }
}

void llm_tokenizer_spm_session::merge_part(const char * p, const char * end, std::vector<rodiv_token> & output) {
    const size_t   len       = size_t(end - p);
    const bool     cacheable = len <= k_cache_text_max;
    const uint64_t h         = cacheable ? spm_index::hash(p, len) : 0;
    if (cacheable) {
        if (const cached_part * c = cache_find(p, len, h)) {
            const rodiv_token * ids = cache_ids.data() + c->ids;
            output.insert(output.end(), ids, ids + c->ids_n);
            return;
        }
    }
    const size_t first = output.size();
    const char * start = p;

    symbols.clear();
    if (size_t(end - p) > symbols.capacity()) {
        // A long part gets room for exactly its characters, the old room
        // freed first: growing by doubling would hold up to three times
        // what the part needs.
        size_t count = 0;
        for (const char * q = p; q < end; ++count) {
            q += std::min(spm_index::char_len(uint8_t(*q)), size_t(end - q));
        }
        if (count > symbols.capacity()) {
            std::vector<symbol>().swap(symbols);
            symbols.reserve(count);
        }
    }
    for (int32_t i = 0; p < end; ++i) {
        const size_t n = std::min(spm_index::char_len(uint8_t(*p)), size_t(end - p));
        symbols.push_back({ p, i - 1, i + 1, uint32_t(n), RODIV_TOKEN_NULL, spm_index::hash(p, n) });
        p += n;
    }
    symbols.back().next = -1;

    // Most parts are a few symbols: a scan for the best pair costs less
    // than a heap there, and the heap keeps long parts from turning
    // quadratic. Both take the highest score, the leftmost on ties.
    if (symbols.size() <= k_scan_max) {
        merge_by_scan();
    } else {
        merge_by_heap();
    }

    for (int32_t i = 0; i != -1; i = symbols[size_t(i)].next) {
        const symbol & sym = symbols[size_t(i)];
        emit(sym.text, sym.n, sym.id, output);
    }
    if (cacheable) {
        cache_add(start, len, h, output.data() + first, output.size() - first);
    }
}

const llm_tokenizer_spm_session::cached_part * llm_tokenizer_spm_session::cache_find(const char * p, size_t n,
                                                                                     uint64_t h) const {
    if (cache.empty()) {
        return nullptr;
    }
    const size_t mask = cache.size() - 1;
    for (size_t i = size_t(spm_index::mix(h)) & mask;; i = (i + 1) & mask) {
        const cached_part & c = cache[i];
        if (c.text_n == 0) {
            return nullptr;
        }
        if (c.h == h && c.text_n == n && memcmp(cache_texts.data() + c.text, p, n) == 0) {
            return &c;
        }
    }
}

void llm_tokenizer_spm_session::cache_add(const char * p, size_t n, uint64_t h, const rodiv_token * ids,
                                          size_t ids_n) {
    if ((cache_used + 1) * 2 > cache.size()) {
        if (cache.size() >= k_cache_slots) {
            return;  // full: later parts merge every time
        }
        std::vector<cached_part> old = std::move(cache);
        cache.assign(old.empty() ? 256 : old.size() * 2, cached_part{});
        for (const cached_part & c : old) {
            if (c.text_n != 0) {
                size_t i = size_t(spm_index::mix(c.h)) & (cache.size() - 1);
                while (cache[i].text_n != 0) {
                    i = (i + 1) & (cache.size() - 1);
                }
                cache[i] = c;
            }
        }
    }
    const size_t mask = cache.size() - 1;
    size_t       i    = size_t(spm_index::mix(h)) & mask;
    while (cache[i].text_n != 0) {
        i = (i + 1) & mask;
    }
    cache[i] = { h, uint32_t(cache_texts.size()), uint32_t(cache_ids.size()), uint16_t(n), uint16_t(ids_n) };
    cache_texts.append(p, n);
    cache_ids.insert(cache_ids.end(), ids, ids + ids_n);
    ++cache_used;
}

void llm_tokenizer_spm_session::merge(int32_t left, const llm_bigram_spm & b) {
    symbol & l = symbols[size_t(left)];
    symbol & r = symbols[size_t(l.next)];
    l.n += r.n;
    l.h  = b.h;
    l.id = b.id;
    r.n  = 0;
    l.next = r.next;
    if (r.next >= 0) {
        symbols[size_t(r.next)].prev = left;
    }
}

void llm_tokenizer_spm_session::merge_by_scan() {
    // best[i]: the token that symbol i and its right neighbour join into,
    // id RODIV_TOKEN_NULL where none.
    if (best.size() < symbols.size()) {
        best.resize(symbols.size());
    }
    for (size_t i = 0; i < symbols.size(); ++i) {
        try_add_bigram(int32_t(i), symbols[i].next, best[i]);
    }
    while (true) {
        int32_t pick = -1;
        for (int32_t i = 0; i != -1; i = symbols[size_t(i)].next) {
            const llm_bigram_spm & b = best[size_t(i)];
            if (b.id != RODIV_TOKEN_NULL && (pick < 0 || b.score > best[size_t(pick)].score)) {
                pick = i;
            }
        }
        if (pick < 0) {
            return;
        }
        merge(pick, best[size_t(pick)]);
        const symbol & l = symbols[size_t(pick)];
        try_add_bigram(pick, l.next, best[size_t(pick)]);
        if (l.prev >= 0) {
            try_add_bigram(l.prev, pick, best[size_t(l.prev)]);
        }
    }
}

void llm_tokenizer_spm_session::merge_by_heap() {
    const size_t n = symbols.size();
    if (n > candidates.size()) {
        std::vector<candidate>().swap(candidates);
        candidates.resize(n);
    }
    heap.reset(n);
    const auto before = [this](int32_t a, int32_t b) {
        const float sa = candidates[size_t(a)].score, sb = candidates[size_t(b)].score;
        return sa > sb || (sa == sb && a < b);
    };
    const auto offer = [&](int32_t i) {
        llm_bigram_spm b;
        try_add_bigram(i, symbols[size_t(i)].next, b);
        // (a candidate is read only while its symbol is in the heap)
        if (b.id != RODIV_TOKEN_NULL) {
            candidates[size_t(i)] = { b.h, b.score, b.id };
        }
        heap.set(i, b.id != RODIV_TOKEN_NULL, before);
    };
    for (int32_t i = 0; i + 1 < int32_t(n); ++i) {
        offer(i);
    }
    while (!heap.empty()) {
        const int32_t     left  = heap.top();
        const int32_t     right = symbols[size_t(left)].next;
        const candidate & c     = candidates[size_t(left)];
        llm_bigram_spm    b;
        b.left  = left;
        b.right = right;
        b.h     = c.h;
        b.id    = c.id;
        merge(left, b);
        heap.set(right, false, before);
        offer(left);
        if (symbols[size_t(left)].prev >= 0) {
            offer(symbols[size_t(left)].prev);
        }
    }
}

void llm_tokenizer_spm_session::emit(const char * p, size_t n, rodiv_token id, std::vector<rodiv_token> & output) {
    if (id == RODIV_TOKEN_NULL) {
        id = n == 1 && uint8_t(*p) < 0x80 ? index.ascii_token(uint8_t(*p)) : index.find(p, n);
    }
    if (id != RODIV_TOKEN_NULL) {
        output.push_back(id);
        return;
    }
    for (size_t j = 0; j < n; ++j) {
        const uint8_t     c    = uint8_t(p[j]);
        const rodiv_token byte = index.byte_token(c);
        // A byte without a byte token is refused the way the vocabulary's
        // own look-up refuses it.
        output.push_back(byte != RODIV_TOKEN_NULL ? byte : vocab.byte_to_token(c));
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

void spm_index::build(const std::vector<rodiv_vocab::token_data> & tokens,
                      const std::vector<rodiv_token> & byte_tokens) {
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
    for (size_t c = 0; c < 256; ++c) {
        bytes[c] = c < byte_tokens.size() && byte_tokens[c] >= 0 ? byte_tokens[c] : RODIV_TOKEN_NULL;
    }

    std::vector<uint64_t> keys;
    for (const auto & td : tokens) {
        const std::string & t = td.text;
        size_t prev = 0, prev_n = 0;
        for (size_t offs = 0; offs < t.size();) {
            const size_t n = std::min(unicode_len_utf8(t[offs]), t.size() - offs);
            if (offs > 0) {
                keys.push_back(spm_junction(t.data() + prev, prev_n, t.data() + offs, n));
            }
            prev   = offs;
            prev_n = n;
            offs += n;
        }
    }
    pairs.build(std::move(keys));
}

void char_pair_set::build(std::vector<uint64_t> all) {
    std::fill(std::begin(ascii_pairs), std::end(ascii_pairs), 0);
    holds_zero = false;
    std::vector<uint64_t> others;
    for (const uint64_t k : all) {
        if ((k & 0xFFFFFF80FFFFFF80ull) == 0) {  // two ASCII characters: as holds reads them
            const unsigned bit = unsigned(k) * 128 + unsigned(k >> 32);
            ascii_pairs[bit / 64] |= uint64_t(1) << (bit % 64);
        } else if (k == 0) {
            holds_zero = true;
        } else {
            others.push_back(k);
        }
    }
    std::sort(others.begin(), others.end());
    others.erase(std::unique(others.begin(), others.end()), others.end());
    keys.assign(table_size_for(others.size()), 0);
    mask = keys.size() - 1;
    for (const uint64_t k : others) {
        size_t i = size_t(mix_bits(k)) & mask;
        while (keys[i] != 0) {
            i = (i + 1) & mask;
        }
        keys[i] = k;
    }
}
