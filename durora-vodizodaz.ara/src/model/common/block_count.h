// Block counts read from the tensor names of a model's weights.
//
// A count is the largest block index found plus one, not the number of
// distinct blocks, so a gap in the numbering still counts. An index is the
// decimal digits at the start of its piece of the name (none: 0); one that
// reaches kMaxCountedBlocks refuses the weights instead of declaring that
// many blocks.
#pragma once

#include "model_io/tensor_storage.h"

#include <cstdint>
#include <string>

namespace dv {

inline constexpr int64_t kMaxCountedBlocks = 4096;

// The leading decimal digits of piece, 0 for none. Throws std::runtime_error
// naming the tensor `name` for an index of kMaxCountedBlocks or more.
int64_t checked_block_index(const std::string & piece, const std::string & name);

} // namespace dv

namespace Krea2 {

// Names that begin with prefix + "." + block_prefix (block_prefix alone
// for an empty prefix) and go on past the index to a further dot.
int64_t count_blocks(const TensorStorageMap & map, const std::string & prefix, const std::string & block_prefix);

} // namespace Krea2

namespace Daroz {

// Names that begin with prefix and hold needle: the index is the second
// dot-separated piece from the needle's first occurrence on.
int64_t count_blocks(const TensorStorageMap & map, const std::string & prefix, const std::string & needle);

} // namespace Daroz
