// Loading the song vocabulary. Each line gives a token's bytes and rank;
// the token's stored text is its bytes in the byte-level alphabet, and a
// merge-rank entry is added for every split of those bytes into two
// pieces, so that two adjacent pieces merge exactly when together they
// are a vocabulary token, with that token's rank as priority. The file is
// read line by line through one reused line buffer; its size is bounded
// before anything is read.
#include "models/doz2/doz2_text_tokenizer.h"

#include <array>
#include <charconv>
#include <istream>
#include <limits>
#include <stdexcept>

#include "framework/io/filesystem.h"
#include "models/doz2/doz2_config.h"
#include "unicode.h"

namespace engine::models::doz2 {

namespace rt = rodiv_tokenizer_bundled;
namespace fs = std::filesystem;

namespace {

constexpr int8_t kNotBase64 = -1;

const std::array<int8_t, 256> & base64_table() {
    // Built once; static initialisation is safe under concurrent first use.
    static const std::array<int8_t, 256> table = [] {
        std::array<int8_t, 256> t{};
        t.fill(kNotBase64);
        const char * alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = int8_t(i);
        return t;
    }();
    return table;
}

// The separators of a stream's word reads in the C locale.
bool is_field_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

// The byte-level alphabet as texts, one per byte value.
const std::array<std::string, 256> & byte_chars() {
    static const std::array<std::string, 256> chars = [] {
        std::array<std::string, 256> c;
        for (int b = 0; b < 256; ++b) c[size_t(b)] = unicode_byte_to_utf8(uint8_t(b));
        return c;
    }();
    return chars;
}

// Bounds that keep a hostile file from making the merge-rank map huge: a
// token of n bytes adds n - 1 pairs whose keys are each about as long as
// the token. The published vocabulary's longest token has 128 bytes, and
// its 824,326 pairs take 9.8 MB of keys.
constexpr size_t kMaxTokenBytes = 1024;
constexpr size_t kMaxMergePairs = size_t(4) << 20;
constexpr size_t kMaxMergeKeyBytes = size_t(64) << 20;

void add_token(rt::BpeVocabulary & vocab, const std::string & bytes, int32_t rank, std::string & stored) {
    if (bytes.size() > kMaxTokenBytes) {
        throw std::runtime_error("Doz2 tiktoken vocabulary token of rank " + std::to_string(rank) + " is longer than " +
                                 std::to_string(kMaxTokenBytes) + " bytes");
    }
    const std::array<std::string, 256> & chars = byte_chars();
    stored.clear();
    for (char b : bytes) stored += chars[static_cast<unsigned char>(b)];
    vocab.token_to_id.try_emplace(stored, rank);
    vocab.id_to_token.try_emplace(rank, rt::TokenData{stored, rt::kTokenNormal});
    // Split after byte k: the left piece's stored text is a prefix of the
    // whole, the right piece's the rest.
    const std::string_view text(stored);
    size_t left_chars = 0;
    for (size_t k = 1; k < bytes.size(); ++k) {
        left_chars += chars[static_cast<unsigned char>(bytes[k - 1])].size();
        vocab.merge_ranks.insert(text.substr(0, left_chars), text.substr(left_chars), rank);
    }
    if (vocab.merge_ranks.size() > kMaxMergePairs || vocab.merge_ranks.key_bytes() > kMaxMergeKeyBytes) {
        throw std::runtime_error("Doz2 tiktoken vocabulary has more merge pairs than " +
                                 std::to_string(kMaxMergePairs) + " or " + std::to_string(kMaxMergeKeyBytes) +
                                 " bytes of them");
    }
}

void add_special(rt::BpeVocabulary & vocab, const std::string & text, int32_t id) {
    // An existing entry is never replaced: "<abc>" gets a text entry for an
    // id whose own text stays "<extra_196>".
    vocab.token_to_id.try_emplace(text, id);
    vocab.id_to_token.try_emplace(id, rt::TokenData{text, rt::kTokenControl});
}

void register_doz2_special_tokens(rt::BpeVocabulary & vocab, int32_t first_id) {
    const char * named[] = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<R>", "<S>", "<X>", "<mask>", "<sep>"};
    int32_t id = first_id;
    for (const char * text : named) add_special(vocab, text, id++);
    for (int32_t n = 0; n < 200; ++n) add_special(vocab, "<extra_" + std::to_string(n) + ">", id++);
    add_special(vocab, "<abc>", 151847);
    add_special(vocab, "</abc>", 151848);
    add_special(vocab, "<music>", 151851);
    add_special(vocab, "</music>", 151852);
}

[[noreturn]] void invalid_line(const std::string & line) {
    throw std::runtime_error("Doz2 tiktoken vocabulary has an invalid line: " + line);
}

}  // namespace

std::string decode_base64(std::string_view text) {
    const std::array<int8_t, 256> & table = base64_table();
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t bits = 0;
    int pending = 0;
    for (char c : text) {
        if (c == '=') break;
        const int8_t v = table[static_cast<unsigned char>(c)];
        if (v == kNotBase64) throw std::runtime_error("Doz2 tiktoken vocabulary contains invalid base64 bytes");
        bits = (bits << 6) | uint32_t(v);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            out.push_back(char((bits >> pending) & 0xFF));
        }
    }
    return out;
}

Doz2TextTokenizer::Doz2TextTokenizer(const fs::path & vocabulary_path) {
    constexpr std::string_view kLabel = "Doz2 tiktoken vocabulary";
    io::FileDescriptor fd = io::open_regular_file(vocabulary_path, kLabel);
    if (!fd) throw std::runtime_error("failed to open Doz2 tiktoken vocabulary: " + vocabulary_path.native());
    io::require_file_size_at_most(fd, vocabulary_path, kDoz2MaxVocabularyBytes, kLabel);
    io::FileInputBuffer buffer(std::move(fd));
    std::istream in(&buffer);

    auto vocab = std::make_shared<rt::BpeVocabulary>();
    vocab->pre_tokenizer_type = 25;
    // About six merge pairs of twelve key bytes per token in the published
    // vocabulary.
    vocab->token_to_id.reserve(size_t(kDoz2VocabularyRanks) + 256);
    vocab->id_to_token.reserve(size_t(kDoz2VocabularyRanks) + 256);
    vocab->merge_ranks.reserve(size_t(kDoz2VocabularyRanks) * 6, size_t(kDoz2VocabularyRanks) * 72);

    std::string line, bytes, stored;
    int64_t counted = 0;
    uint64_t read_bytes = 0;
    while (std::getline(in, line)) {
        // The file may grow after its size was checked.
        read_bytes += line.size() + 1;
        if (read_bytes > kDoz2MaxVocabularyBytes + 1) {
            throw std::runtime_error(std::string(kLabel) + " is larger than " +
                                     std::to_string(kDoz2MaxVocabularyBytes) + " bytes: " + vocabulary_path.native());
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        size_t at = 0;
        while (at < line.size() && is_field_space(line[at])) ++at;
        const size_t field_begin = at;
        while (at < line.size() && !is_field_space(line[at])) ++at;
        const std::string_view field(line.data() + field_begin, at - field_begin);
        while (at < line.size() && is_field_space(line[at])) ++at;
        if (field.empty() || at == line.size()) invalid_line(line);
        // The rank is read as a stream reads a 64-bit integer (an optional
        // sign, then digits); whatever follows it is ignored.
        const char * first = line.data() + at;
        const char * last = line.data() + line.size();
        if (*first == '+' && last - first > 1 && first[1] >= '0' && first[1] <= '9') ++first;
        int64_t rank = 0;
        const std::from_chars_result parsed = std::from_chars(first, last, rank);
        if (parsed.ec != std::errc() || rank < 0 || rank > std::numeric_limits<int32_t>::max()) invalid_line(line);
        bytes = decode_base64(field);
        add_token(*vocab, bytes, int32_t(rank), stored);
        ++counted;
    }
    if (counted != kDoz2VocabularyRanks) throw std::runtime_error("Doz2 tiktoken mergeable rank count must be 151643");
    register_doz2_special_tokens(*vocab, kDoz2FirstSpecialToken);
    rt::rebuild_special_tokens_cache(*vocab);
    vocab_ = std::move(vocab);
}

std::vector<int32_t> Doz2TextTokenizer::encode(const std::string & text) const {
    return rt::tokenize_bpe(*vocab_, text, true);
}

std::string Doz2TextTokenizer::decode(const std::vector<int32_t> & ids) const {
    return rt::decode_bpe(*vocab_, ids, false);
}

}  // namespace engine::models::doz2
