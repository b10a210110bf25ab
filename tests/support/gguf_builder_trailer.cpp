// The builder's one read of what differs between builds of the tensor
// library (dade_type_extra_bytes: a constant where no type has a trailer, a
// call where some do), compiled for each build so that gguf_builder.cpp
// compiles once for all of them.
#include "gguf_builder_trailer.h"

namespace gguf_test_files {

size_t type_trailer_bytes(dade_type type) {
    return dade_type_extra_bytes(type);
}

} // namespace gguf_test_files
