// What the GGUF sources (reader, context interface, writer) read of a build's
// definitions: the tensor record (which their tensor info holds) and its
// name's length, the count and ids of types they test, the number of
// dimensions and the arena's alignment. A worker's build of the library, or
// its reader's fuzz target, may link the shared build's objects of those
// sources only where its build agrees on all of them.
//
// Compiled twice into a check of its own: with the shared definitions it
// refers to the symbol of the shared layout, with the worker's (and
// DADE_LAYOUT_DEFINE) it defines the symbol of the worker's layout. Where
// the two differ the check fails to link, naming both layouts, instead of
// reading records of another size.
#include "dade.h"

#include <cstddef>

template <size_t TensorSize, size_t NameOffset, int MaxName, int TypeCount, int TypeI8, int MaxDims, int MemAlign>
struct gguf_layout {
    static int id();
};

using gguf_this_layout = gguf_layout<sizeof(dade_tensor), offsetof(dade_tensor, name),
                                     DADE_MAX_NAME, DADE_TYPE_COUNT, DADE_TYPE_I8, DADE_MAX_DIMS, DADE_MEM_ALIGN>;

#if defined(DADE_LAYOUT_DEFINE)
template <> int gguf_this_layout::id() {
    return 1;
}
#else
extern "C" int gguf_layout_of_shared_objects() {
    return gguf_this_layout::id();
}
#endif
