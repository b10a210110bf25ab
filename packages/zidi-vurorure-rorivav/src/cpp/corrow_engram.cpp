// N-gram id lists: a hand-written scanner whose white-space rules are its own
// (spaces and tabs before the colon and the bracket, line ends too inside).

#include "corrow_engram.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

#include <algorithm>
#include <limits>

namespace zorv_engram {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

// The key is matched as quoted text at its first occurrence only, and what follows decides the
// result: no colon counts as absent, while a colon without a bracket counts as malformed. After a
// false return, out may still hold the ids read before the bad one, so callers must not use it.
bool parse_i32_list(const std::string & json, const char * key, std::vector<int32_t> & out, bool & present) {
    out.clear();
    present = false;
    const std::string quoted = std::string("\"") + key + "\"";
    const size_t      hit    = json.find(quoted);
    if (hit == std::string::npos) {
        return true;
    }
    size_t i = hit + quoted.size();
    while (i < json.size() && is_blank(json[i])) {
        ++i;
    }
    if (i >= json.size() || json[i] != ':') {
        return true;
    }
    ++i;
    while (i < json.size() && is_blank(json[i])) {
        ++i;
    }
    if (i >= json.size() || json[i] != '[') {
        return false;
    }
    ++i;
    present = true;
    // A list that reads ends at the first closing bracket, and holds at most
    // one id more than the commas before it: the ids go into a vector sized
    // once, however long the list.
    const size_t close = json.find(']', i);
    if (close == std::string::npos) {
        return false;
    }
    out.reserve((size_t) std::count(json.begin() + (ptrdiff_t) i, json.begin() + (ptrdiff_t) close, ',') + 1);
    while (true) {
        while (i < json.size() && is_space(json[i])) {
            ++i;
        }
        if (i >= json.size()) {
            return false;
        }
        // Reached at once for an empty list, which is well-formed: present is true and out stays
        // empty.
        if (json[i] == ']') {
            return true;
        }
        // An optional sign, then at least one digit, read as 64 bits.
        size_t j = i;
        if (json[j] == '+' || json[j] == '-') {
            ++j;
        }
        if (j >= json.size() || json[j] < '0' || json[j] > '9') {
            return false;
        }
        // The digit check above means strtoll consumes at least one character, so i moves on in
        // each round; the terminator of c_str() stops it at the end of the text.
        const char * start = json.c_str() + i;
        char *       end   = nullptr;
        // strtoll sets errno on overflow but does not clear it, so an old ERANGE would refuse a
        // good id.
        errno              = 0;
        const long long v  = strtoll(start, &end, 10);
        if (errno == ERANGE || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
            return false;
        }
        i += (size_t) (end - start);
        out.push_back((int32_t) v);
        while (i < json.size() && is_space(json[i])) {
            ++i;
        }
        if (i >= json.size()) {
            return false;
        }
        if (json[i] == ',') {
            ++i;
            continue;
        }
        // After an id only a comma or the closing bracket may follow: 1.5 reads as 1 and is then
        // refused at the point.
        return json[i] == ']';
    }
}

int64_t declared_tokens(const std::string & json) {
    const char * key = "\"nTokens\"";
    size_t       i   = json.find(key);
    if (i == std::string::npos) {
        return -1;
    }
    // Nine characters: the seven of the name and its two quotes.
    i += 9;
    while (i < json.size() && (json[i] == ':' || json[i] == ' ')) {
        ++i;
    }
    if (i >= json.size()) {
        return -1;
    }
    if (json[i] != '[') {
        const char * start = json.c_str() + i;
        char *       end   = nullptr;
        errno              = 0;
        const long long v  = strtoll(start, &end, 10);
        // When no digits are found, as with null or a quoted number, end stays at start.
        if (end == start || errno == ERANGE || v < 0 || v > kTokenLimit) {
            return -1;
        }
        return v;
    }
    std::vector<int32_t> counts;
    bool                 present = false;
    if (!parse_i32_list(json, "nTokens", counts, present) || !present) {
        return -1;
    }
    int64_t sum = 0;
    for (int32_t c : counts) {
        // A negative entry refuses the whole array instead of lowering the sum: [5,-2] gives -1,
        // not 3.
        if (c < 0) {
            return -1;
        }
        sum += c;
        // Checked after each addition, so the sum stays far below the 64-bit range however many
        // entries there are.
        if (sum > kTokenLimit) {
            return -1;
        }
    }
    return sum;
}

NgramIds parse_ngram_ids(const std::string & json, int64_t n_tokens) {
    NgramIds r;
    bool     present = false;
    if (!parse_i32_list(json, "ngramIds", r.ids, present)) {
        r.status = NGRAM_MALFORMED;
        r.ids.clear();
        return r;
    }
    if (!present) {
        r.status = NGRAM_ABSENT;
        return r;
    }
    // The bounds on n_tokens are tested first, so the product cannot overflow. Two tokens need
    // exactly six ids, and zero tokens accept only an empty list.
    if (n_tokens < 0 || n_tokens > kTokenLimit || (int64_t) r.ids.size() != 3 * n_tokens) {
        r.status = NGRAM_REJECTED;
        r.ids.clear();
        return r;
    }
    r.status = NGRAM_ACCEPTED;
    return r;
}

} // namespace zorv_engram
