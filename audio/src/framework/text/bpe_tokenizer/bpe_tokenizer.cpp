// The byte-level BPE tokenizer: special-token partitioning over a list of
// fragments, the pre-tokenizer's expressions per type, the rank-ordered
// merge of one word through a binary heap, byte fall-back, and decoding.
//
// Candidates are never removed from the heap when a merge outdates them:
// each is checked when it is taken. A symbol only grows by absorbing its
// right neighbour, so a candidate whose two symbols both still hold bytes
// is current exactly when their lengths still add up to its merged length.
#include "framework/text/bpe_tokenizer/bpe_tokenizer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <list>
#include <stdexcept>

#include "unicode.h"

namespace rodiv_tokenizer_bundled {

// Turns text into token ids and ids back into text, with the vocabulary as the shared, read-only
// input of both directions. tokenize_bpe cuts out special tokens and hands each remaining piece to
// one session, which splits it into words, merges the symbols of each word and then looks up the
// ids of what survived. Merging asks the rank map about neighbouring symbols, and a negative rank
// means that they do not merge. The special-token list must be rebuilt after id_to_token changes,
// because partitioning walks that list and not the map.
int32_t BpeVocabulary::text_to_token(std::string_view text) const {
    auto it = token_to_id.find(text);
    return it == token_to_id.end() ? -1 : it->second;
}

namespace {

// The pair key in a buffer of the calling thread: built once per lookup,
// never allocated after the first long pair.
std::string_view pair_key(std::string_view left, std::string_view right) {
    // The returned view points into this buffer, so it holds until the next pair_key call on the
    // same thread. The zero byte keeps pairs apart whose joined text is equal, such as "ab" + "c"
    // and "a" + "bc".
    thread_local std::string key;
    key.assign(left);
    key.push_back('\0');
    key.append(right);
    return key;
}

uint64_t key_hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

// Masks the low half of a slot, which holds the entry number plus one. It is also the upper limit
// for arena offsets and entry counts, since both are kept in 32 bits.
constexpr uint64_t kSlotEntry = 0xFFFFFFFFu;

}  // namespace

// Sizes the table so that the announced pairs fit without a rehash: 1000 pairs need 2000 slots,
// and doubling from 1024 gives 2048. A smaller request than the present table leaves it as it is.
void BpeMergeRanks::reserve(size_t pairs, size_t key_bytes) {
    entries_.reserve(pairs);
    arena_.reserve(key_bytes);
    size_t slots = 1024;
    while (slots < pairs * 2) slots *= 2;
    if (slots > slots_.size()) grow(slots);
}

// Rebuilds the table from the entries and the arena, which stay untouched, so entry numbers
// survive. The slot count must be a power of two, because probe wraps around with a bit mask.
void BpeMergeRanks::grow(size_t slots) {
    slots_.assign(slots, 0);
    for (size_t i = 0; i < entries_.size(); ++i) {
        const std::string_view key(arena_.data() + entries_[i].offset, entries_[i].length);
        const uint64_t h = key_hash(key);
        // The high hash half becomes the tag. Storing i + 1 keeps a used slot different from zero
        // even for entry 0 with a zero tag.
        slots_[probe(key, h)] = (h >> 32 << 32) | uint64_t(i + 1);
    }
}

// Linear probing that ends on the key or on an empty slot, so the table must have at least one
// empty slot. With no slots at all the mask would wrap to the largest value; callers have to rule
// that out.
size_t BpeMergeRanks::probe(std::string_view key, uint64_t hash) const {
    const size_t mask = slots_.size() - 1;
    const uint64_t tag = hash >> 32;
    for (size_t i = size_t(hash) & mask;; i = (i + 1) & mask) {
        const uint64_t slot = slots_[i];
        if (slot == 0) return i;
        // The tag comes from the hash bits above those kept in the low half, and a mismatch saves
        // the trip to the arena. Equal tags prove nothing, so the full key is still compared
        // below.
        if ((slot >> 32) != tag) continue;
        const Entry & e = entries_[(slot & kSlotEntry) - 1];
        if (std::string_view(arena_.data() + e.offset, e.length) == key) return i;
    }
}

bool BpeMergeRanks::insert(std::string_view left, std::string_view right, int32_t rank) {
    // At most half full, so that a probe stays short.
    if ((entries_.size() + 1) * 2 > slots_.size()) grow(std::max<size_t>(1024, slots_.size() * 2));
    // The slot is searched after any growth, since a position found earlier would belong to the
    // old table.
    const std::string_view key = pair_key(left, right);
    const uint64_t h = key_hash(key);
    const size_t at = probe(key, h);
    if (slots_[at] != 0) return false;
    // Checked before anything is stored, so a full map throws with its entries and arena unchanged
    // and no offset is cut to 32 bits.
    if (arena_.size() + key.size() > kSlotEntry || entries_.size() >= kSlotEntry) {
        throw std::length_error("BPE merge-rank map is full");
    }
    // The entry takes the arena size as its offset, so it must be pushed before the key bytes are
    // appended.
    entries_.push_back(Entry{uint32_t(arena_.size()), uint32_t(key.size()), rank});
    arena_.insert(arena_.end(), key.begin(), key.end());
    // After the push the entry count is already the entry number plus one, which is the form a
    // slot stores.
    slots_[at] = (h >> 32 << 32) | uint64_t(entries_.size());
    return true;
}

int32_t BpeMergeRanks::find(std::string_view left, std::string_view right) const {
    // A map that was neither reserved nor filled has no slots, and probe cannot run on it.
    if (entries_.empty()) return -1;
    const std::string_view key = pair_key(left, right);
    const uint64_t slot = slots_[probe(key, key_hash(key))];
    return slot == 0 ? -1 : entries_[(slot & kSlotEntry) - 1].rank;
}

int32_t BpeVocabulary::find_bpe_rank(std::string_view left, std::string_view right) const {
    return merge_ranks.find(left, right);
}

// The reference points into id_to_token and holds as long as that entry is not erased.
const TokenData & BpeVocabulary::require_token_data(int32_t id) const {
    auto it = id_to_token.find(id);
    if (it == id_to_token.end()) {
        throw std::runtime_error("rodiv tokenizer saw unknown token id: " + std::to_string(id));
    }
    return it->second;
}

void rebuild_special_tokens_cache(BpeVocabulary & vocab) {
    vocab.special_tokens.clear();
    for (const auto & [id, data] : vocab.id_to_token) {
        // The mask leaves out the strip bits, so a token that has only those is not special and is
        // not cut out of the text.
        if (data.attributes & kTokenSpecialMask) vocab.special_tokens.push_back(id);
    }
    // Longest first, so that a token holding a shorter one is cut out
    // before it; ties by id only to make the order independent of the map.
    std::sort(vocab.special_tokens.begin(), vocab.special_tokens.end(), [&](int32_t a, int32_t b) {
        const size_t la = vocab.id_to_token.at(a).text.size(), lb = vocab.id_to_token.at(b).text.size();
        return la != lb ? la > lb : a < b;
    });
}

namespace {

// Types that share a case label split alike. Most differences lie in digits and whitespace:
// \p{N}{1,3} cuts 12345 into 123 and 45, while a bare \p{N} yields one digit at a time. In
// \s+(?!\S) the lookahead gives back the last blank before a word, so that the blank can become
// the word's prefix.
std::vector<std::string> split_expressions(int32_t type) {
    switch (type) {
        case 0:
        case 2:
        case 3:
        case 32:
            return {R"re((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re"};
        case 1:
            // Blank runs are taken here in fixed sizes, largest first. Five spaces before "word"
            // give one match of four spaces, and the fifth goes with the word as " word".
            return {R"re((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s{512}(?!\S)|\s{256}(?!\S)|\s{128}(?!\S)|\s{64}(?!\S)|\s{32}(?!\S)|\s{16}(?!\S)|\s{8}(?!\S)|\s{4}(?!\S)|\s{1,2}(?!\S)|\s{1})re"};
        case 4:
            return {"[\r\n]",
                    R"re(\s?[A-Za-zµÀ-ÖØ-öø-ƺƼ-ƿǄ-ʓʕ-ʯͰ-ͳͶͷͻ-ͽͿΆΈ-ΊΌΎ-ΡΣ-ϵϷ-ҁҊ-ԯԱ-ՖႠ-ჅᎠ-Ᏽᏸ-ᏽᲐ-ᲺᲽ-Ჿᴀ-ᴫᵫ-ᵷᵹ-ᶚḀ-ἕἘ-Ἕἠ-ὅὈ-Ὅὐ-ὗὙὛὝὟ-ώᾀ-ᾴᾶ-ᾼιῂ-ῄῆ-ῌῐ-ΐῖ-Ίῠ-Ῥῲ-ῴῶ-ῼℂℇℊ-ℓℕℙ-ℝℤΩℨK-ℭℯ-ℴℹℼ-ℿⅅ-ⅉⅎↃↄⰀ-ⱻⱾ-ⳤⳫ-ⳮⳲⳳꙀ-ꙭꚀ-ꚛꜢ-ꝯꝱ-ꞇꞋ-ꞎꭰ-ꮿﬀ-ﬆﬓ-ﬗＡ-Ｚａ-ｚ𐐀-𐑏𐒰-𐓓𐓘-𐓻𐲀-𐲲𐳀-𐳲𑢠-𑣟𞤀-𞥃]+)re",
                    R"re(\s?[!-/:-~！-／：-～‘-‟　-。]+)re",
                    R"re(\s+$)re",
                    R"re([一-龥ࠀ-一가-퟿]+)re",
                    R"re(\p{N}+)re"};
        case 5:
        case 6:
        case 7:
            return {R"re(\p{N}{1,3})re",
                    R"re([一-龥぀-ゟ゠-ヿ]+)re",
                    R"re([!"#$%&'()*+,\-./:;<=>?@\[\\\]^_`{|}~][A-Za-z]+|[^\r\n\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+| ?[\p{P}\p{S}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re"};
        case 8:
            return {R"re([가-힣ㄱ-ㆎ]+|[！…“”‘’—：；，、-〿︰-﹏]+|[ㄅ-ㄯ]+|[一-龥぀-ゟ゠-ヿ]+)re",
                    R"re([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)re"};
        case 9:
            return {"[\r\n]",
                    R"re(\s?\p{L}+)re",
                    R"re(\s?\p{P}+)re",
                    R"re([一-龥ࠀ-一가-퟿]+)re",
                    R"re(\p{N})re"};
        case 10:
            return {R"re([\p{P}\$\+<=>\^~\|`]+)re",
                    R"re('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S))re",
                    R"re([0-9][0-9][0-9])re"};
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
        case 16:
        case 17:
            return {R"re(\p{N})re",
                    R"re('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S))re"};
        case 18:
        case 19:
        case 20:
        case 21:
        case 22:
        case 23:
            return {R"re('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S))re"};
        case 24:
        case 25:
        case 27:
        case 28:
        case 43:
            return {R"re((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re"};
        case 26:
            return {R"re((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re"};
        case 29:
        case 30:
        case 31:
            return {R"re( ?[^(\s|.,!?…。，、।۔،)]+)re"};
        case 33:
            return {R"re( ?[^(\s|.,!?…。，、।۔،)]+)re",
                    R"re(\p{N})re"};
        case 34:
            // The two lookahead groups split where a lower-case letter meets an ASCII capital:
            // "helloWorld" gives "hello" and "World".
            return {R"re([^\r\n\p{L}\p{N}]?((?=[\p{L}])([^a-z]))*((?=[\p{L}])([^A-Z]))+|[^\r\n\p{L}\p{N}]?((?=[\p{L}])([^a-z]))+((?=[\p{L}])([^A-Z]))*|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)re"};
        case 35:
            return {R"re(<sentinel:[0-9]+>)re",
                    R"re((IMGIMG)((A|B|C|D|E|F|G|H|I){1,4})Z)re",
                    R"re(([\t\n]|    |  ))re",
                    R"re(\p{N})re",
                    R"re([\p{P}!-/:-@\[-`{-~])re",
                    R"re('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S))re"};
        case 36:
        case 37:
            return {R"re([^\r\n\p{L}\p{N}]?((?=[\p{L}])([^a-z]))*((?=[\p{L}])([^A-Z]))+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|[^\r\n\p{L}\p{N}]?((?=[\p{L}])([^a-z]))+((?=[\p{L}])([^A-Z]))*(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)re"};
        case 38:
            // Groups digits from the right, since the lookahead demands whole groups of three up
            // to the word boundary: 1234567 gives 1, 234, 567, where \p{N}{1,3} alone would give
            // 123, 456, 7.
            return {R"re(\d{1,3}(?=(?:\d{3})*\b))re",
                    R"re([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)re"};
        case 39:
            return {R"re(\p{Han}+)re"};
        case 40:
            // The second expression consumes nothing. It matches where the digits left are a
            // multiple of three, which in 1234567 is before the 2 and before the 5.
            return {R"re(\p{N}+)re",
                    R"re((?=(\d{3})+(?!\d)))re"};
        case 41:
            return {R"re('(?:[sSdDmMtT]|[lL][lL]|[vV][eE]|[rR][eE])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]|\s+(?!\S)|\s+)re"};
        case 42:
            return {R"re((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1}| ?[^\s\p{L}\p{N}\r\n]+|\s*[\r\n]+|\s+(?!\S)|\s+)re"};
        case 44:
            return {R"re(\p{AFMoE_digits})re",
                    R"re([一-鿿㐀-䶿豈-﫿぀-ゟ゠-ヿ･-ﾟ⼀-⿟เ-๿຀-໿ក-៿က-႟ꩠ-ꩿꧠ-꧿가-힯ᄀ-ᇿ]+)re",
                    R"re([!"#$%&'()*+,\-./:;<=>?@\[\\\]^_`{|}~][A-Za-z]+|[^\r\n\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+| ?[\p{P}\p{S}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re"};
        case 45:
            return {R"re((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?(?:\p{L}\p{M}*(?: \p{L}\p{M}*)*)+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]?|\s*[\r\n]|\s+(?!\S)|\s+)re"};
        case 46:
        case 47:
            // Splits only between newline runs and everything else, so "a b\n\nc" gives "a b",
            // "\n\n" and "c", and merges may run across blanks.
            return {R"re([^\n]+|[\n]+)re"};
        default:
            // A type number without a case of its own ends here and is not an error.
            return {R"re([\p{P}\$\+<=>\^~\|]+)re",
                    R"re('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S))re",
                    R"re(\p{N}+)re",
                    R"re([0-9][0-9][0-9])re"};
    }
}

// One piece of the text being tokenized: raw bytes still to split, or a
// special token already matched.
struct fragment_buffer_variant {
    // Selects the fields that count: token for a match, offset and length (bytes in the whole
    // text) for a raw piece.
    bool is_token = false;
    int32_t token = -1;
    int64_t offset = 0;
    int64_t length = 0;
};

// The cast matters because isspace is undefined for negative values, which bytes from 0x80 up
// become where char is signed.
bool is_space_byte(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Cuts every raw fragment at each occurrence of the special token `id`.
void partition_on_token(const std::string & text, int32_t id, const TokenData & data,
                        std::list<fragment_buffer_variant> & fragments) {
    const std::string & needle = data.text;
    // An empty text would match everywhere without consuming anything.
    if (needle.empty()) return;
    for (auto it = fragments.begin(); it != fragments.end(); ++it) {
        // A matched token is not cut again, so the token tried first wins where two overlap.
        if (it->is_token) continue;
        int64_t offset = it->offset;
        int64_t length = it->length;
        for (;;) {
            const size_t found = std::string_view(text).substr(size_t(offset), size_t(length)).find(needle);
            if (found == std::string_view::npos) break;
            const int64_t match = offset + int64_t(found);
            const int64_t match_end = match + int64_t(needle.size());
            // Marks the last inserted node, so that left piece, token and right piece land in text
            // order behind the fragment they replace. Cutting "<x>" out of "a<x>b" leaves raw
            // (0,1), the token and raw (4,1).
            auto at = it;
            if (match > offset) {
                int64_t left_length = match - offset;
                if (data.attributes & kTokenStripLeft) {
                    while (left_length > 0 && is_space_byte(text[size_t(offset + left_length - 1)])) --left_length;
                }
                // A left piece that stripping has emptied is not inserted, because tokenize_bpe
                // rejects raw fragments shorter than one byte.
                if (left_length > 0) at = fragments.insert(std::next(at), {false, -1, offset, left_length});
            }
            at = fragments.insert(std::next(at), {true, id, 0, 0});
            int64_t right_offset = match_end;
            int64_t right_length = offset + length - match_end;
            if (right_length > 0 && (data.attributes & kTokenStripRight)) {
                while (right_length > 0 && is_space_byte(text[size_t(right_offset)])) {
                    ++right_offset;
                    --right_length;
                }
            }
            // The old fragment goes only now, since the new nodes were inserted relative to it.
            fragments.erase(it);
            if (right_length <= 0) {
                it = at;  // the loop's increment moves past the token
                break;
            }
            // The rest becomes a fragment of its own and the inner loop searches it again, so
            // several matches in one piece are found in a single pass.
            it = fragments.insert(std::next(at), {false, -1, right_offset, right_length});
            offset = right_offset;
            length = right_length;
        }
    }
}

}  // namespace

BpeSplitSettings bpe_split_settings(int32_t pre_tokenizer_type) {
    BpeSplitSettings s;
    s.expressions = split_expressions(pre_tokenizer_type);
    // Words of these two types stay in plain UTF-8, which also changes how append_symbol_ids
    // spells a single byte in its fall-back.
    s.byte_encoding = pre_tokenizer_type != 46 && pre_tokenizer_type != 47;
    return s;
}

// Both arguments are kept as references and must outlive the session.
llm_tokenizer_bpe_session::llm_tokenizer_bpe_session(const BpeVocabulary & vocab, const BpeSplitSettings & settings)
    : vocab_(vocab), settings_(settings) {}

namespace {

// Lowest rank on top, then the lower left index.
bool bigram_after(const llm_bigram_bpe & a, const llm_bigram_bpe & b) {
    // The standard heap functions put the greatest element on top, so the comparison is turned
    // round: of ranks 5 and 2 the 5 counts as smaller and the 2 is taken first.
    return a.rank != b.rank ? a.rank > b.rank : a.left > b.left;
}

}  // namespace

// An index of -1 stands for the end of the word, which lets merge_word pass on neighbours without
// testing them.
void llm_tokenizer_bpe_session::add_new_bigram(int32_t left, int32_t right) {
    if (left == -1 || right == -1) return;
    const llm_symbol & l = symbols_[size_t(left)];
    const llm_symbol & r = symbols_[size_t(right)];
    const int32_t rank =
        vocab_.find_bpe_rank(std::string_view(l.text, size_t(l.n)), std::string_view(r.text, size_t(r.n)));
    if (rank < 0) return;
    // The length is fixed at this moment; merge_word compares it with the lengths it finds later.
    queue_.push_back({left, right, l.n + r.n, rank});
    std::push_heap(queue_.begin(), queue_.end(), bigram_after);
}

void llm_tokenizer_bpe_session::merge_word() {
    while (!queue_.empty()) {
        std::pop_heap(queue_.begin(), queue_.end(), bigram_after);
        // Copied, because the next line removes the element and add_new_bigram may move the
        // queue's storage.
        const llm_bigram_bpe bigram = queue_.back();
        queue_.pop_back();
        llm_symbol & left = symbols_[size_t(bigram.left)];
        llm_symbol & right = symbols_[size_t(bigram.right)];
        // With "bc" ranked before "ab", the word "abc" first turns b into "bc". The waiting
        // candidate for a and b has size 2, but the lengths are now 1 + 2, so it is dropped.
        if (left.n == 0 || right.n == 0 || left.n + right.n != bigram.size) continue;
        // Neighbouring symbols lie next to each other in the word's bytes, so lengthening the left
        // one is enough and no text is copied.
        left.n += right.n;
        right.n = 0;
        left.next = right.next;
        if (right.next != -1) symbols_[size_t(right.next)].prev = bigram.left;
        // The merged symbol has new text, so the pairs on both sides of it need a fresh rank
        // lookup. This comes after the relinking, which supplies the right neighbours.
        add_new_bigram(left.prev, bigram.left);
        add_new_bigram(bigram.left, left.next);
    }
}

void llm_tokenizer_bpe_session::tokenize(const std::string & piece, std::vector<int32_t> & out) {
    // The symbols point into these strings, so the vector has to live until append_symbol_ids has
    // run.
    const std::vector<std::string> words = unicode_regex_split(piece, settings_.expressions, settings_.byte_encoding);
    symbols_final_.clear();
    for (const std::string & word : words) {
        queue_.clear();
        symbols_.clear();
        int32_t index = 0;
        size_t offset = 0;
        while (offset < word.size()) {
            llm_symbol sym;
            sym.text = word.data() + offset;
            // The length derived from the first byte is limited to what is left, so a sequence cut
            // off at the word's end is not read past it.
            sym.n = int64_t(std::min(unicode_len_utf8(word[offset]), word.size() - offset));
            sym.prev = index - 1;
            offset += size_t(sym.n);
            sym.next = offset == word.size() ? -1 : index + 1;
            ++index;
            symbols_.push_back(sym);
        }
        // Every adjacent pair is entered before the first merge, so that the lowest rank in the
        // whole word is taken first.
        for (int32_t i = 1; i < int32_t(symbols_.size()); ++i) add_new_bigram(i - 1, i);
        merge_word();
        for (const llm_symbol & sym : symbols_) {
            if (sym.n == 0) continue;
            llm_symbol final_sym = sym;
            // Survivors of all words form one chain in text order. Links inside a word are
            // rewritten, because their indices referred to symbols_, which the next word clears.
            final_sym.prev = int32_t(symbols_final_.size()) - 1;
            final_sym.next = -1;
            if (!symbols_final_.empty()) symbols_final_.back().next = int32_t(symbols_final_.size());
            symbols_final_.push_back(final_sym);
        }
    }
    append_symbol_ids(out);
}

void llm_tokenizer_bpe_session::append_symbol_ids(std::vector<int32_t> & out) {
    // The walk below starts at index 0, which an empty chain does not have.
    if (symbols_final_.empty()) return;
    char hex[8];
    for (int32_t i = 0; i != -1; i = symbols_final_[size_t(i)].next) {
        const llm_symbol & sym = symbols_final_[size_t(i)];
        const std::string_view text(sym.text, size_t(sym.n));
        const int32_t id = vocab_.text_to_token(text);
        if (id >= 0) {
            out.push_back(id);
            continue;
        }
        // Byte fall-back: a byte without a token of its own is dropped.
        for (char c : text) {
            int32_t byte_id = -1;
            if (settings_.byte_encoding) {
                byte_id = vocab_.text_to_token(std::string_view(&c, 1));
            } else {
                // Without byte encoding a byte is looked up by its spelled-out form: a newline
                // becomes "<0x0A>", whose six characters and terminator fit the buffer.
                std::snprintf(hex, sizeof hex, "<0x%02X>", unsigned(static_cast<unsigned char>(c)));
                byte_id = vocab_.text_to_token(hex);
            }
            if (byte_id >= 0) out.push_back(byte_id);
        }
    }
}

std::vector<int32_t> tokenize_bpe(const BpeVocabulary & vocab, const std::string & text, bool parse_special) {
    std::vector<int32_t> out;
    if (text.empty()) return out;
    const BpeSplitSettings settings = bpe_split_settings(vocab.pre_tokenizer_type);
    std::list<fragment_buffer_variant> fragments;
    // Starts with one raw fragment covering the whole text, which each special token in turn
    // divides further.
    fragments.push_back({false, -1, 0, int64_t(text.size())});
    for (int32_t id : vocab.special_tokens) {
        const TokenData & data = vocab.require_token_data(id);
        // A skipped token stays ordinary text and is split and merged like its surroundings.
        if (!parse_special && (data.attributes & (kTokenUnknown | kTokenControl))) continue;
        partition_on_token(text, id, data, fragments);
    }
    // One session serves every raw piece to reuse its buffers; merges still cannot cross a special
    // token, as each piece is tokenized by itself.
    llm_tokenizer_bpe_session session(vocab, settings);
    std::string piece;
    for (const fragment_buffer_variant & f : fragments) {
        if (f.is_token) {
            out.push_back(f.token);
            continue;
        }
        if (f.offset < 0 || f.length < 1 || f.offset + f.length > int64_t(text.size())) {
            throw std::runtime_error("invalid raw fragment passed to rodiv tokenizer");
        }
        piece.assign(text, size_t(f.offset), size_t(f.length));
        session.tokenize(piece, out);
    }
    return out;
}

std::string decode_bpe(const BpeVocabulary & vocab, const std::vector<int32_t> & ids, bool skip_special) {
    std::string out;
    for (int32_t id : ids) {
        const TokenData & data = vocab.require_token_data(id);
        if (data.attributes & kTokenSpecialMask) {
            if (!skip_special) out += data.text;
            continue;
        }
        // Ordinary token text is in the byte-level alphabet, so each code point is turned back
        // into one byte. A character whose bytes are spread over two tokens becomes whole again in
        // the output, while ids that end inside a character leave it incomplete.
        for (uint32_t cpt : unicode_cpts_from_utf8(data.text)) {
            try {
                out.push_back(char(unicode_cpt_to_byte(cpt)));
            } catch (const std::out_of_range &) {
                // A code point outside that alphabet stands for itself and is written as UTF-8.
                out += unicode_cpt_to_utf8(cpt);
            }
        }
    }
    return out;
}

}  // namespace rodiv_tokenizer_bundled
