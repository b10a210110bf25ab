// The unigram tokenizer: tokenizer-file pieces, the double-array trie,
// the best-path search and the encode steps around it. See
// t5_unigram_tokenizer.h.
#include "tokenizers/t5_unigram_tokenizer.h"

#include "core/log.h"
#include "core/util.h"
#include "tokenizers/vocab_data.h"

#include <darts.h>
#include "runtime_json.h"

#include <algorithm>
#include <stdexcept>

namespace {

// Text stored for a piece that is empty in the file, so that the list keeps one entry per id;
// decode_token turns it back into an empty string.
const char kEmptyPiece[] = "<empty_token>";


} // namespace

struct T5UniGramTokenizer::Trie {
    Darts::DoubleArray array;
};

MetaspacePreTokenizer::MetaspacePreTokenizer(std::string r, bool prefix, bool split)
    : replacement(std::move(r)), add_prefix_space(prefix), split_at_white_space(split) {}

namespace {

// The byte length of the Unicode White_Space character at text[i], 0 when
// there is none.
size_t white_space_at(const std::string & text, size_t i) {
    // i must be below text.size(); the loops in tokenize check that first.
    const unsigned char c = (unsigned char) text[i];
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) {
        return 1;
    }
    // A position past the end reads as 0, which passes none of the tests, so a truncated character
    // does not count as white space.
    auto cont = [&](size_t k) { return i + k < text.size() ? (unsigned char) text[i + k] : 0u; };
    if (c == 0xC2 && (cont(1) == 0x85 || cont(1) == 0xA0)) {
        return 2;  // U+0085, U+00A0
    }
    if (c == 0xE1 && cont(1) == 0x9A && cont(2) == 0x80) {
        return 3;  // U+1680
    }
    // The lower bound on the third byte also rejects the 0 that stands for a position past the
    // end.
    if (c == 0xE2 && cont(1) == 0x80 && (cont(2) <= 0x8A || cont(2) == 0xA8 || cont(2) == 0xA9 || cont(2) == 0xAF) &&
        cont(2) >= 0x80) {
        return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (c == 0xE2 && cont(1) == 0x81 && cont(2) == 0x9F) {
        return 3;  // U+205F
    }
    if (c == 0xE3 && cont(1) == 0x80 && cont(2) == 0x80) {
        return 3;  // U+3000
    }
    return 0;
}

} // namespace

std::string MetaspacePreTokenizer::tokenize(const std::string & text) const {
    // In this mode runs of white space vanish and each word gets the mark in front: with "_" as
    // the mark and the prefix on, " a b" becomes "_a_b". A text of nothing but white space gives
    // an empty result.
    if (split_at_white_space) {
        std::string out;
        for (size_t i = 0; i < text.size();) {
            if (const size_t n = white_space_at(text, i)) {
                i += n;
                continue;
            }
            size_t end = i;
            // Going byte by byte is enough, because the lead bytes that white_space_at tests do
            // not occur as continuation bytes in UTF-8.
            while (end < text.size() && white_space_at(text, end) == 0) {
                ++end;
            }
            if (add_prefix_space) {
                out += replacement;
            }
            out.append(text, i, end - i);
            i = end;
        }
        return out;
    }
    // Here the spaces between words become marks: "a b" with "_" as the mark and the prefix on
    // gives "_a_b". Tabs and line breaks stay in the text, and an empty text still yields the
    // prefix.
    std::string out = add_prefix_space ? replacement : std::string();
    size_t      start = 0;
    bool        first = true;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        // The first word has its mark from the prefix, or none.
        if (!first) {
            out += replacement;
        }
        out.append(text, start, end - start);
        first = false;
        start = end + 1;
    }
    return out;
}

T5UniGramTokenizer::T5UniGramTokenizer(bool is_umt5) {
    setup(is_umt5, is_umt5 ? load_umt5_tokenizer_json() : load_t5_tokenizer_json());
}

T5UniGramTokenizer::T5UniGramTokenizer(bool is_umt5, const std::string & json_text) {
    setup(is_umt5, json_text);
}

// Defined where Trie is a complete type, as deleting through a std::unique_ptr requires.
T5UniGramTokenizer::~T5UniGramTokenizer() = default;

// Shared by both constructors. The order matters: the defaults come first because the file may
// replace unk_token_id, then the pieces are read, and min_score and the trie are computed from
// them.
void T5UniGramTokenizer::setup(bool is_umt5, const std::string & json_text) {
    unk_token    = "<unk>";
    unk_token_id = is_umt5 ? 3 : 2;
    bos_token    = is_umt5 ? "<s>" : "";
    bos_token_id = is_umt5 ? 2 : 0;
    eos_token    = "</s>";
    eos_token_id = 1;
    pad_token    = "<pad>";
    pad_token_id = 0;
    add_bos_token        = false;
    // encode below does not append the end id itself.
    add_eos_token        = true;
    pad_left             = false;
    normalize_whole_text = false;
    special_tokens       = { "<pad>", "</s>", "<unk>" };
    if (is_umt5) {
        special_tokens.push_back("<s>");
    }

    InitializePieces(json_text);
    // EncodeOptimized derives the score of an unknown character from this minimum.
    for (const auto & [piece, score] : piece_score_pairs) {
        min_score = std::min(min_score, score);
    }
    std::vector<std::pair<std::string, int32_t>> pieces;
    pieces.reserve(piece_score_pairs.size());
    for (size_t i = 0; i < piece_score_pairs.size(); ++i) {
        // The id travels with the text because sorting in BuildTrie loses the position.
        pieces.emplace_back(piece_score_pairs[i].first, int32_t(i));
    }
    BuildTrie(pieces);
    // A tokenizer that would encode every text to nothing is refused here.
    if (status != OK) {
        throw std::runtime_error("unigram tokenizer file: " + status_reason);
    }
}

// Reports failure in two ways: text that is not JSON or a malformed vocabulary sets status and
// returns, which setup turns into an exception, while a bad "unk_id" or "pre_tokenizer" throws at
// once. The position of an entry in piece_score_pairs is its id, so entries must be added in file
// order and none may be skipped.
void T5UniGramTokenizer::InitializePieces(const std::string & json_text) {
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(json_text);
    } catch (const nlohmann::json::parse_error & e) {
        status        = INVALID_JSON;
        status_reason = std::string("not JSON (") + e.what() + ")";
        return;
    }
    if (!root.is_object() || !root.contains("model") || !root["model"].is_object() ||
        !root["model"].contains("vocab")) {
        status        = INVALID_JSON;
        status_reason = "no \"model\".\"vocab\"";
        return;
    }
    const nlohmann::json & model = root["model"];
    // An absent "unk_id" keeps the value from setup; one that is present but null or a string is
    // refused.
    if (model.contains("unk_id")) {
        if (!model["unk_id"].is_number_integer()) {
            throw std::runtime_error("unigram tokenizer file: \"model\".\"unk_id\" is not an integer: " +
                                     model["unk_id"].dump());
        }
        unk_token_id = model["unk_id"].get<int32_t>();
    }
    const nlohmann::json * pre = root.contains("pre_tokenizer") ? &root["pre_tokenizer"] : nullptr;
    // The published T5 files split at white space before the Metaspace
    // step, as a sequence of the two; the Metaspace entry carries the mark.
    bool split = false;
    // The null default lets a missing "type" simply compare as unequal instead of throwing.
    if (pre != nullptr && pre->is_object() && pre->value("type", nlohmann::json()) == "Sequence" &&
        pre->contains("pretokenizers") && (*pre)["pretokenizers"].is_array()) {
        const nlohmann::json * meta = nullptr;
        for (const nlohmann::json & step : (*pre)["pretokenizers"]) {
            const nlohmann::json type = step.is_object() ? step.value("type", nlohmann::json()) : nlohmann::json();
            // A white-space split counts only in front of the first Metaspace step, where the
            // search ends.
            if (type == "WhitespaceSplit" && meta == nullptr) {
                split = true;
            } else if (type == "Metaspace") {
                meta = &step;
                break;
            }
        }
        // Without a Metaspace step this is null, and the next check throws.
        pre = meta;
    }
    if (pre == nullptr || !pre->is_object() || !pre->contains("replacement") || !(*pre)["replacement"].is_string() ||
        !pre->contains("add_prefix_space") || !(*pre)["add_prefix_space"].is_boolean()) {
        throw std::runtime_error(
            "unigram tokenizer file: \"pre_tokenizer\" (or its Metaspace step) needs a string \"replacement\" "
            "and a boolean \"add_prefix_space\"");
    }
    pre_tokenizer = MetaspacePreTokenizer((*pre)["replacement"].get<std::string>(),
                                          (*pre)["add_prefix_space"].get<bool>(), split);

    const nlohmann::json & vocab = model["vocab"];
    if (!vocab.is_array()) {
        status        = INVALID_JSON;
        status_reason = "\"model\".\"vocab\" is not a list";
        return;
    }
    for (size_t i = 0; i < vocab.size(); ++i) {
        const nlohmann::json & entry = vocab[i];
        // The score has to be written as a float: -2.0 is accepted, -2 is refused.
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number_float()) {
            status        = INVALID_JSON;
            status_reason = "piece " + std::to_string(i) + " is not [text, score]: " + entry.dump();
            return;
        }
        std::string piece = entry[0].get<std::string>();
        if (piece.empty()) {
            piece = kEmptyPiece;
        }
        piece_score_pairs.emplace_back(std::move(piece), entry[1].get<float>());
    }
}

void T5UniGramTokenizer::BuildTrie(std::vector<std::pair<std::string, int32_t>> & pieces) {
    // Returning after an earlier failure keeps the first reason as the one reported.
    if (status != OK) {
        return;
    }
    if (pieces.empty()) {
        status        = NO_PIECES_LOADED;
        status_reason = "no pieces";
        return;
    }
    // std::string compares as unsigned bytes, a prefix before its extensions.
    std::sort(pieces.begin(), pieces.end());
    // Darts needs sorted keys, here without duplicates. The pointers refer into pieces, which must
    // stay unchanged until the lookups below are done.
    std::vector<const char *> keys;
    std::vector<size_t>       lengths;
    std::vector<int>          values;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0 && pieces[i].first == pieces[i - 1].first) {
            continue;  // the smaller id, sorted first, keeps the text
        }
        keys.push_back(pieces[i].first.c_str());
        lengths.push_back(pieces[i].first.size());
        values.push_back(pieces[i].second);
    }
    auto next = std::make_unique<Trie>();
    if (next->array.build(keys.size(), keys.data(), lengths.data(), values.data()) != 0) {
        trie.reset();
        status        = BUILD_DOUBLE_ARRAY_FAILED;
        status_reason = "the double array could not be built";
        return;
    }
    trie = std::move(next);
    std::vector<Darts::DoubleArray::result_type> results(256);
    int32_t                                      most = 0;
    // Looks each key up again as a check and keeps the largest number of pieces found at the front
    // of one key: for "a", "ab" and "abc" that is 3.
    for (size_t i = 0; i < keys.size(); ++i) {
        const size_t n = trie->array.commonPrefixSearch(keys[i], results.data(), results.size(), lengths[i]);
        most           = std::max(most, int32_t(n));
    }
    trie_results_size = most;
    // A key should at least find itself, so 0 means that the lookups do not work.
    if (most == 0) {
        status        = NO_ENTRY_FOUND;
        status_reason = "no piece is found in the double array";
    }
}

namespace {

// The best way found so far to reach one byte offset: the id of the last piece, the summed score
// from the start of the text, and the offset where that piece begins. A starts_at of -1 marks an
// offset not reached yet.
struct BestPathNode {
    int32_t id             = -1;
    float   best_path_score = 0.0f;
    int32_t starts_at      = -1;
};

// Judged by the top four bits of the lead byte: E2 gives 14 and so 3 bytes. A continuation byte
// counts as 1, so the length is at least 1 and a walk over malformed text still advances.
size_t char_length(unsigned char lead) {
    const unsigned hi = lead >> 4;
    return hi < 12 ? 1 : hi < 14 ? 2 : hi == 14 ? 3 : 4;
}

} // namespace

// Finds the split with the highest sum of scores. nodes[e] holds the best path ending at byte e;
// the forward pass extends paths from each character start, and the pieces are then read backwards
// from the end. With "a" at -1, "b" at -2 and "ab" at -2.5, the text "ab" becomes one piece, as
// -2.5 beats -3.
std::vector<std::pair<std::string, int32_t>> T5UniGramTokenizer::EncodeOptimized(const std::string & text) const {
    const size_t n = text.size();
    if (status != OK || !trie || n == 0) {
        return {};
    }
    const float               unknown_score = min_score - unk_penalty;
    std::vector<BestPathNode> nodes(n + 1);
    auto offer = [&](size_t end, int32_t id, float candidate, size_t start) {
        BestPathNode & node = nodes[end];
        // On a tie the earlier offer stays. Starts are visited in rising order, so that is the one
        // with the longer last piece.
        if (node.starts_at == -1 || candidate > node.best_path_score) {
            node = { id, candidate, int32_t(start) };
        }
    };
    for (size_t p = 0; p < n;) {
        // This offset has been reached: it is the start of the text, or the previous round covered
        // the character before it with a piece or the unknown id.
        const float  base   = nodes[p].best_path_score;
        // Cut to the bytes left, so nodes[p + length] exists even for a character truncated at the
        // end.
        const size_t length = std::min(char_length((unsigned char) text[p]), n - p);
        bool         single = false;
        size_t       node   = 0;
        for (size_t e = p; e < n; ++e) {
            size_t     key_pos = e;
            // traverse goes on from node, one byte per call, so earlier bytes are not matched
            // again. It returns -2 when no piece continues this way, -1 when the bytes are just
            // the beginning of a piece, and otherwise the stored id.
            const auto value   = trie->array.traverse(text.data(), node, key_pos, e + 1);
            if (value == -2) {
                break;
            }
            if (value >= 0) {
                offer(e + 1, int32_t(value), piece_score_pairs[size_t(value)].second + base, p);
                single = single || e + 1 - p == length;
            }
        }
        // When no piece covers exactly this character, the unknown id does, so the end of the text
        // can be reached whatever the pieces are.
        if (!single) {
            offer(p + length, unk_token_id, unknown_score + base, p);
        }
        p += length;
    }
    std::vector<std::pair<std::string, int32_t>> out;
    for (size_t e = n; e > 0;) {
        const BestPathNode & node = nodes[e];
        if (node.starts_at < 0) {
            break;  // unreachable: every character start reaches its end
        }
        out.emplace_back(text.substr(size_t(node.starts_at), e - size_t(node.starts_at)), node.id);
        e = size_t(node.starts_at);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::string T5UniGramTokenizer::normalize(const std::string & text) const {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Compares with the input, not with out, so a run of spaces leaves its first one: "a",
        // three spaces and "b" become "a b". Other white space is left alone.
        if (text[i] == ' ' && i > 0 && text[i - 1] == ' ') {
            continue;
        }
        out += text[i];
    }
    return out;
}

// Special tokens are cut out first; the text between them goes through the pre-tokenizer and the
// path search one segment at a time, so a prefix mark is added per segment. ids is cleared at the
// start and receives the result at the end.
bool T5UniGramTokenizer::encode(const std::string & text, std::vector<int32_t> & ids,
                                const TokenPieceCallback & on_piece, std::string * error) {
    ids.clear();
    if (error != nullptr) {
        error->clear();
    }
    const std::string working = normalize(text);
    if (working.empty()) {
        return true;
    }
    std::vector<std::string> segments = split_with_special_tokens(working, special_tokens);
    if (segments.empty()) {
        segments.push_back(working);
    }
    std::vector<int32_t>     out;
    std::vector<std::string> recorded;
    for (const std::string & segment : segments) {
        if (is_special_token(segment)) {
            // The callback comes before the standard handling; when it returns true, no standard
            // id is added for this token.
            if (on_piece && on_piece(segment, out)) {
                recorded.push_back(segment);
                continue;
            }
            if (segment == unk_token) {
                out.push_back(unk_token_id);
                recorded.push_back(unk_token);
            } else if (segment == eos_token) {
                out.push_back(eos_token_id);
                recorded.push_back(eos_token);
            } else if (segment == pad_token) {
                out.push_back(pad_token_id);
                recorded.push_back(pad_token);
            }
            continue;
        }
        // The returned vector lives until the loop ends and owns its strings, so the pieces can be
        // moved out.
        for (auto & [piece, id] : EncodeOptimized(pre_tokenizer.tokenize(segment))) {
            out.push_back(id);
            recorded.push_back(std::move(piece));
        }
    }
    LOG_DEBUG("split prompt \"%s\" to tokens %s", escape_newlines(text).c_str(),
              escape_newlines(render_token_texts(recorded)).c_str());
    ids = std::move(out);
    return true;
}

std::string T5UniGramTokenizer::decode_token(int32_t id) const {
    // The range check comes first because it guards the index. A piece is returned raw, with its
    // white-space mark, and an id outside the list gives an empty text.
    if (id < 0 || size_t(id) >= piece_score_pairs.size() || piece_score_pairs[size_t(id)].first == kEmptyPiece) {
        return "";
    }
    return piece_score_pairs[size_t(id)].first;
}
