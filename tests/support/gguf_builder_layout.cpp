// What the GGUF builder (gguf_builder.cpp) reads of a tensor library build's
// definitions (besides the trailers, which gguf_builder_trailer.cpp reads for
// each build): the ids of the two types it writes itself and the type
// traits' block size. A worker's build of the library may link the shared
// build's builder object only where its build agrees on all of them.
//
// Compiled twice into a check of its own: with the shared definitions it
// refers to the symbol of the shared layout, with the worker's (and
// DADE_LAYOUT_DEFINE) it defines the symbol of the worker's layout. Where
// the two differ the check fails to link, naming both layouts.
#include "dade.h"

#include <cstddef>

template <int TypeF32, int TypeF16, size_t TraitsSize, size_t BlockSizeOffset>
struct gguf_builder_layout {
    static int id();
};

using gguf_builder_this_layout =
    gguf_builder_layout<DADE_TYPE_F32, DADE_TYPE_F16, sizeof(dade_type_traits), offsetof(dade_type_traits, blck_size)>;

#if defined(DADE_LAYOUT_DEFINE)
template <> int gguf_builder_this_layout::id() {
    return 1;
}
#else
extern "C" int gguf_builder_layout_of_shared_object() {
    return gguf_builder_this_layout::id();
}
#endif
