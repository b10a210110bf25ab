// The GGUF builder's one read of what differs between builds of the tensor
// library, kept out of its own object (gguf_builder_trailer.cpp).
#pragma once

#include "dade.h"

#include <stddef.h>

namespace gguf_test_files {

// Bytes a tensor of the type keeps after its element data in the build of
// the tensor library linked.
size_t type_trailer_bytes(dade_type type);

} // namespace gguf_test_files
