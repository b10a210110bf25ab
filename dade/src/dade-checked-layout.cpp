// What the objects of DADE_CHECKED_OBJECT_SOURCES (dade/CMakeLists.txt)
// read of a build's definitions, besides what their source check keeps
// them from: the tensor record's members before its name (the name's
// length is the build's, and moves only what follows it). A worker's build
// of the library may link the shared build's objects of those sources only
// where its build agrees on all of them.
//
// Compiled twice into a check of its own: with the shared definitions it
// refers to the symbol of the shared layout, with the worker's (and
// DADE_LAYOUT_DEFINE) it defines the symbol of the worker's layout. Where
// the two differ the check fails to link, naming both layouts, instead of
// reading records of another shape.
#include "dade.h"

#include <cstddef>

template <size_t BufferOffset, size_t NeOffset, size_t NbOffset, size_t OpOffset, size_t OpParamsOffset,
          size_t FlagsOffset, size_t SrcOffset, size_t ViewSrcOffset, size_t ViewOffsOffset, size_t DataOffset,
          size_t NameOffset, int MaxDims, int MaxSrc, int MaxOpParams, int MemAlign>
struct checked_layout {
    static int id();
};

using checked_this_layout =
    checked_layout<offsetof(dade_tensor, buffer), offsetof(dade_tensor, ne), offsetof(dade_tensor, nb),
                   offsetof(dade_tensor, op), offsetof(dade_tensor, op_params), offsetof(dade_tensor, flags),
                   offsetof(dade_tensor, src), offsetof(dade_tensor, view_src), offsetof(dade_tensor, view_offs),
                   offsetof(dade_tensor, data), offsetof(dade_tensor, name), DADE_MAX_DIMS, DADE_MAX_SRC,
                   DADE_MAX_OP_PARAMS, DADE_MEM_ALIGN>;

#if defined(DADE_LAYOUT_DEFINE)
template <> int checked_this_layout::id() {
    return 1;
}
#else
extern "C" int checked_layout_of_shared_objects() {
    return checked_this_layout::id();
}
#endif
