// Block counts from tensor names, with a bounded index.
#include "model/common/block_count.h"

#include <algorithm>
#include <stdexcept>

namespace dv {

// Turns tensor names into a block count: both count_blocks variants scan the whole map, cut the
// index piece out of each matching name and keep the largest index plus one. No match gives 0.
// checked_block_index parses each piece and bounds it.
int64_t checked_block_index(const std::string & piece, const std::string & name) {
    int64_t value = 0;
    for (size_t i = 0; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) {
        value = value * 10 + (piece[i] - '0');
        // Testing after every digit keeps value at 40959 or less, so a long run of digits cannot
        // overflow.
        if (value >= kMaxCountedBlocks) {
            throw std::runtime_error("block index in '" + name + "' is not below " +
                                     std::to_string(kMaxCountedBlocks));
        }
    }
    return value;
}

} // namespace dv

namespace Krea2 {

int64_t count_blocks(const TensorStorageMap & map, const std::string & prefix, const std::string & block_prefix) {
    const std::string stem  = prefix.empty() ? block_prefix : prefix + "." + block_prefix;
    int64_t           count = 0;
    for (const auto & [name, storage] : map) {
        if (name.compare(0, stem.size(), stem) != 0) {
            continue;
        }
        const size_t dot = name.find('.', stem.size());
        if (dot == std::string::npos) {
            continue;
        }
        // With stem "blocks.", "blocks.27.w" yields piece "27" and count 28.
        count = std::max(count, dv::checked_block_index(name.substr(stem.size(), dot - stem.size()), name) + 1);
    }
    return count;
}

} // namespace Krea2

namespace Daroz {

int64_t count_blocks(const TensorStorageMap & map, const std::string & prefix, const std::string & needle) {
    int64_t count = 0;
    for (const auto & [name, storage] : map) {
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const size_t at = name.find(needle);
        if (at == std::string::npos) {
            continue;
        }
        // For needle "layers", "model.layers.7.weight" has its dots at 12 and 14, giving piece "7"
        // and count 8. Without a second dot the piece runs to the end.
        const size_t first = name.find('.', at);
        if (first == std::string::npos) {
            continue;
        }
        const size_t second = name.find('.', first + 1);
        const size_t end    = second == std::string::npos ? name.size() : second;
        count = std::max(count, dv::checked_block_index(name.substr(first + 1, end - first - 1), name) + 1);
    }
    return count;
}

} // namespace Daroz
