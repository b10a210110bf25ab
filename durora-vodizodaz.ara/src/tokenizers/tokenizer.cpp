// The shared tokenizer steps: the special-token split, the fixed-length
// sequence builder and decoding. See tokenizer.h.
#include "tokenizers/tokenizer.h"

#include "core/log.h"
#include "core/util.h"

#include <algorithm>

// Each round takes the nearest special token at or after the cursor, emits the plain text in front
// of it, then the token itself. With "<s>" registered, "x<s>y" gives "x" and "<s>" in the first
// round (cursor 4) and "y" in the second, which finds no token and ends the loop.
std::vector<std::string> split_with_special_tokens(const std::string &              text,
                                                   const std::vector<std::string> & special_tokens) {
    std::vector<std::string> out;
    size_t                   cursor = 0;
    while (cursor < text.size()) {
        size_t best_start = text.size();
        size_t best_len   = 0;
        for (const std::string & token : special_tokens) {
            // An empty token would match right at the cursor with length 0, and the loop could
            // then stop at the break below with the rest of the text lost.
            if (token.empty()) {
                continue;
            }
            const size_t at = text.find(token, cursor);
            if (at == std::string::npos) {
                continue;
            }
            // On a tie in position the longer token wins, so a token that is the beginning of
            // another does not cut the longer one in two.
            if (at < best_start || (at == best_start && token.size() > best_len)) {
                best_start = at;
                best_len   = token.size();
            }
        }
        if (best_start > cursor) {
            out.push_back(text.substr(cursor, best_start - cursor));
        }
        // No token was left; the tail has already been pushed as plain text.
        if (best_len == 0) {
            break;
        }
        out.push_back(text.substr(best_start, best_len));
        cursor = best_start + best_len;
    }
    return out;
}

std::string render_token_texts(const std::vector<std::string> & texts) {
    std::string out = "[";
    for (const std::string & t : texts) {
        out += '"';
        out += t;
        out += "\", ";
    }
    out += "]";
    return out;
}

Tokenizer::~Tokenizer() = default;

std::string Tokenizer::normalize(const std::string & text) const {
    return text;
}

void Tokenizer::add_special_token(const std::string & token) {
    special_tokens.push_back(token);
}

bool Tokenizer::is_special_token(const std::string & text) const {
    return std::find(special_tokens.begin(), special_tokens.end(), text) != special_tokens.end();
}

// Without `padding` the three length arguments have no effect, so the ids may then be longer than
// `max_length`.
bool Tokenizer::tokenize(const std::string & text, std::vector<int32_t> & ids, const TokenPieceCallback & on_piece,
                         bool padding, size_t padding_length, size_t max_length, bool allow_overflow,
                         std::string * error) {
    if (!encode(text, ids, on_piece, error)) {
        ids.clear();
        return false;
    }
    if (padding) {
        pad_tokens(ids, nullptr, nullptr, padding_length, max_length, allow_overflow);
    }
    return true;
}

namespace {

// The three lists stay parallel: entry i of each describes the same token, so any change of length
// has to be made to all three.
struct Sequence {
    std::vector<int32_t> ids;
    std::vector<float>   weights;
    std::vector<float>   mask;

    void push(int32_t id, float weight, float mask_value) {
        ids.push_back(id);
        weights.push_back(weight);
        mask.push_back(mask_value);
    }
};

// Appends begin, ids[start, start + count), end and padding up to `target`
// (all padding in front with pad_left) to `out`.
void build_sequence(const Tokenizer & tok, const std::vector<int32_t> & ids, const std::vector<float> * weights,
                    size_t start, size_t count, size_t target, Sequence & out) {
    const size_t specials = size_t(tok.add_bos_token) + size_t(tok.add_eos_token);
    // `target` is a minimum, not a limit. With both begin and end ids and a target of 77, 5 ids
    // get 70 padding entries, while 80 ids give 82 entries and no padding.
    const size_t length   = std::max(target, count + specials);
    const size_t pad      = length - (count + specials);
    auto add_padding = [&]() {
        for (size_t i = 0; i < pad; ++i) {
            // Padding has the neutral weight 1 and differs from real tokens only by its mask of 0.
            out.push(tok.pad_token_id, 1.0f, 0.0f);
        }
    };
    if (tok.pad_left) {
        add_padding();
    }
    if (tok.add_bos_token) {
        out.push(tok.bos_token_id, 1.0f, 1.0f);
    }
    for (size_t i = start; i < start + count; ++i) {
        out.push(ids[i], weights != nullptr ? (*weights)[i] : 1.0f, 1.0f);
    }
    if (tok.add_eos_token) {
        out.push(tok.eos_token_id, 1.0f, 1.0f);
    }
    if (!tok.pad_left) {
        add_padding();
    }
}

} // namespace

void Tokenizer::pad_tokens(std::vector<int32_t> & ids, std::vector<float> * weights, std::vector<float> * mask,
                           size_t padding_length, size_t max_length, bool allow_overflow) const {
    // Checked before anything is built, because build_sequence reads the weights by the position
    // of each id.
    if (weights != nullptr && weights->size() != ids.size()) {
        LOG_ERROR("tokens size != weights size");
        return;
    }
    const size_t n        = ids.size();
    const size_t specials = size_t(add_bos_token) + size_t(add_eos_token);
    // The length the result would have without any limit; only when this exceeds `max_length` are
    // the ids chunked or truncated.
    const size_t natural  = std::max(padding_length, n + specials);

    Sequence result;
    if (max_length == 0 || max_length >= natural) {
        build_sequence(*this, ids, weights, 0, n, padding_length, result);
    } else if (allow_overflow) {
        // With no room for ids beside the begin and end ids, the chunk size below would be 0 or
        // wrap around as an unsigned value, so everything goes into one uncut sequence.
        if (padding_length <= specials) {
            build_sequence(*this, ids, weights, 0, n, padding_length, result);
        } else if (n > 0) {
            const size_t chunk = padding_length - specials;
            // Each chunk has its own begin and end ids, and the last one is padded. For 100 ids, a
            // padding length of 77 and both specials, chunks hold 75 ids: the second carries 25
            // ids and 50 padding entries, 154 entries in all.
            for (size_t start = 0; start < n; start += chunk) {
                build_sequence(*this, ids, weights, start, std::min(chunk, n - start), padding_length, result);
            }
        }
    } else {
        build_sequence(*this, ids, weights, 0, n, 0, result);
        result.ids.resize(max_length, 0);
        result.weights.resize(max_length, 0.0f);
        result.mask.resize(max_length, 0.0f);
        // Cutting an overlong sequence drops its end id, so the last kept entry is overwritten
        // with it. For 100 ids, both specials and a limit of 77, the 102 entries become begin, 75
        // ids and end.
        if (add_eos_token && !result.ids.empty()) {
            result.ids.back()     = eos_token_id;
            result.weights.back() = 1.0f;
            result.mask.back()    = 1.0f;
        }
    }
    ids = std::move(result.ids);
    if (weights != nullptr) {
        *weights = std::move(result.weights);
    }
    if (mask != nullptr) {
        *mask = std::move(result.mask);
    }
}

bool Tokenizer::decode(const std::vector<int32_t> & ids, std::string & text, std::string * error) const {
    text.clear();
    if (error != nullptr) {
        error->clear();
    }
    std::string joined;
    for (int32_t id : ids) {
        // These fields start at 0, so id 0 is left out of the text while any of them keeps its
        // initial value.
        if (id == bos_token_id || id == eos_token_id || id == pad_token_id) {
            continue;
        }
        std::string piece = decode_token(id);
        // With the suffix "</w>", the pieces "lo", "w</w>" join as "low " and the next word starts
        // after the space.
        if (!end_of_word_suffix.empty() && ends_with(piece, end_of_word_suffix)) {
            piece.resize(piece.size() - end_of_word_suffix.size());
            joined += piece;
            joined += ' ';
        } else {
            joined += piece;
        }
    }
    std::string out;
    out.reserve(joined.size());
    for (size_t i = 0; i < joined.size(); ++i) {
        // Just the one space directly before a comma is dropped: "a , b" becomes "a, b", but "a
        // ," keeps one space.
        if (joined[i] == ' ' && i + 1 < joined.size() && joined[i + 1] == ',') {
            out += ',';
            ++i;
        } else {
            out += joined[i];
        }
    }
    // The last word's suffix has also become a space, which the trim removes.
    text = trim(out);
    return true;
}
