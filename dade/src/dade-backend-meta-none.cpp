// Builds without the meta backend: no buffer is a meta buffer. The meta
// backend, when it is part of the build, provides these two functions in
// place of this file.

#include "dade-backend-impl.h"
#include "dade-impl.h"

bool dade_backend_buffer_is_meta(dade_backend_buffer_t buffer) {
    DADE_UNUSED(buffer);
    return false;
}

void dade_backend_meta_buffer_set_usage(dade_backend_buffer_t buffer, enum dade_backend_buffer_usage usage) {
    DADE_UNUSED(usage);
    DADE_ASSERT(dade_backend_buffer_is_meta(buffer));
}
