// N-gram id lists of requests: the strict readers of "ngramIds" (three
// 32-bit ids per declared token) and "nTokens" (the declared token count, a
// number or, for batches, an array of per-item counts). The reader thread
// uses them to start prefetches early; the run handlers use them again
// before handing the ids to the stage.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace zorv_engram {

constexpr int64_t kTokenLimit = 262144;

enum NgramStatus : int {
    NGRAM_ABSENT    = 0,
    NGRAM_ACCEPTED  = 1,
    NGRAM_MALFORMED = 2,
    NGRAM_REJECTED  = 3,
};

struct NgramIds {
    NgramStatus          status = NGRAM_ABSENT;
    std::vector<int32_t> ids;
};

// The array under the key. True with present false when the key is absent
// (or not followed by a colon after spaces and tabs); true with present and
// out filled for a well-formed list; false for a malformed one.
bool parse_i32_list(const std::string & json, const char * key, std::vector<int32_t> & out, bool & present);
// 0..kTokenLimit, or -1 when "nTokens" is absent, malformed, negative or
// above the limit; an array counts the sum of its entries.
int64_t declared_tokens(const std::string & json);
NgramIds parse_ngram_ids(const std::string & json, int64_t n_tokens);

} // namespace zorv_engram
