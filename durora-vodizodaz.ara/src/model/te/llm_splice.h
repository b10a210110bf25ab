// Image embeddings in a language model's input: the rows of given spans of
// the token embeddings replaced by image features, so that the model reads
// the features at the positions of its image placeholder tokens.
//
// The spans are the caller's to order: increasing positions, none
// overlapping, each inside the sequence, every embedding as wide as the
// tokens. Rows inside a span are replaced, never shifted; a list that
// breaks these rules ends the process through the tensor library's
// assertion (it is a fault of the caller, not of the input).
#pragma once

#include "core/runner.h"

#include "dade.h"

#include <utility>
#include <vector>

namespace LLM {

// x [D, L, 1] and (position, [D, len]) pairs -> [D, L] in the element type
// of the first embedding; x itself when the list is empty.
dade_tensor * splice_image_embeds(DADERunnerContext * ctx, dade_tensor * x,
                                  const std::vector<std::pair<int, dade_tensor *>> & image_embeds);

} // namespace LLM
