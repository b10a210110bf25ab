// The lookup table of the BPE vocabularies and merge ranks: entries in one
// vector in insertion order, found through an open-addressing index of
// entry positions (linear probing, at most half full) beside their hashes.
// A vocabulary of a few hundred thousand entries then builds with one
// allocation per key text and no node per entry, several times faster than
// a node-based table, and frees as fast. It has only what the tokenizers
// use: insertion (a later equal key replaces the value), lookup, iteration;
// no erasure. Iterators and references stay valid until the next insertion.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

template <class Key, class Value, class Hash>
class FlatHashMap {
  public:
    using value_type     = std::pair<Key, Value>;
    using iterator       = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    size_t size() const { return entries_.size(); }
    bool   empty() const { return entries_.empty(); }
    void   clear() {
        entries_.clear();
        hashes_.clear();
        slots_.clear();
    }
    void reserve(size_t n) {
        entries_.reserve(n);
        hashes_.reserve(n);
        if (n * 2 > slots_.size()) {
            rehash(n * 2);
        }
    }

    iterator       begin() { return entries_.begin(); }
    iterator       end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    iterator find(const Key & key) {
        const size_t at = locate(key, Hash()(key));
        return at == kNone ? entries_.end() : entries_.begin() + ptrdiff_t(at);
    }
    const_iterator find(const Key & key) const {
        const size_t at = locate(key, Hash()(key));
        return at == kNone ? entries_.end() : entries_.begin() + ptrdiff_t(at);
    }
    size_t count(const Key & key) const { return find(key) == end() ? 0 : 1; }

    Value & at(const Key & key) {
        const auto it = find(key);
        if (it == end()) {
            throw std::out_of_range("FlatHashMap::at: no such key");
        }
        return it->second;
    }
    const Value & at(const Key & key) const {
        const auto it = find(key);
        if (it == end()) {
            throw std::out_of_range("FlatHashMap::at: no such key");
        }
        return it->second;
    }

    Value & operator[](const Key & key) {
        const size_t h  = Hash()(key);
        const size_t at = locate(key, h);
        if (at != kNone) {
            return entries_[at].second;
        }
        return append(Key(key), Value(), h).second;
    }

    void insert_or_assign(Key && key, Value value) {
        const size_t h  = Hash()(key);
        const size_t at = locate(key, h);
        if (at != kNone) {
            entries_[at].second = std::move(value);
        } else {
            append(std::move(key), std::move(value), h);
        }
    }
    void insert_or_assign(const Key & key, Value value) { insert_or_assign(Key(key), std::move(value)); }

    // insert_or_assign of every item in order, the hashes computed first so
    // that each slot is fetched from memory a few items ahead of its use (a
    // large table's slots miss the cache on nearly every insertion).
    void insert_or_assign_all(std::vector<value_type> && items) {
        reserve(size() + items.size());
        std::vector<size_t> hashes(items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            hashes[i] = Hash()(items[i].first);
        }
        const size_t mask = slots_.size() - 1;
        for (size_t i = 0; i < items.size(); ++i) {
            if (i + kAhead < items.size()) {
                __builtin_prefetch(&slots_[hashes[i + kAhead] & mask]);
            }
            const size_t at = locate(items[i].first, hashes[i]);
            if (at != kNone) {
                entries_[at].second = std::move(items[i].second);
            } else {
                append(std::move(items[i].first), std::move(items[i].second), hashes[i]);
            }
        }
        items.clear();
    }

  private:
    static constexpr size_t kNone  = ~size_t(0);
    static constexpr size_t kAhead = 16;

    // slots_ holds entry position + 1 (0: empty); its size is a power of two.
    std::vector<value_type> entries_;
    std::vector<size_t>     hashes_;
    std::vector<uint32_t>   slots_;

    size_t locate(const Key & key, size_t h) const {
        if (slots_.empty()) {
            return kNone;
        }
        const size_t mask = slots_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            const uint32_t s = slots_[i];
            if (s == 0) {
                return kNone;
            }
            if (hashes_[s - 1] == h && entries_[s - 1].first == key) {
                return s - 1;
            }
        }
    }

    value_type & append(Key && key, Value && value, size_t h) {
        if ((entries_.size() + 1) * 2 > slots_.size()) {
            rehash(std::max<size_t>(16, slots_.size() * 2));
        }
        entries_.emplace_back(std::move(key), std::move(value));
        hashes_.push_back(h);
        place(entries_.size() - 1);
        return entries_.back();
    }

    void place(size_t position) {
        const size_t mask = slots_.size() - 1;
        size_t       i    = hashes_[position] & mask;
        while (slots_[i] != 0) {
            i = (i + 1) & mask;
        }
        slots_[i] = uint32_t(position + 1);
    }

    void rehash(size_t wanted) {
        size_t n = 16;
        while (n < wanted) {
            n *= 2;
        }
        slots_.assign(n, 0);
        for (size_t p = 0; p < entries_.size(); ++p) {
            place(p);
        }
    }
};
