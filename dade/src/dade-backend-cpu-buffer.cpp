// The CPU host buffer types: "CPU" buffers own page memory, "CPU_Mapped"
// buffers wrap memory owned by somebody else (typically a mapped file).
// Both are addressable by the CPU, so every transfer is a plain copy.

#include "dade-backend-impl.h"
#include "dade-impl.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

// ---------------------------------------------------------------------------
// Buffer operations (shared by both kinds; the context is the memory)
// ---------------------------------------------------------------------------

static void dade_backend_cpu_buffer_free_buffer(dade_backend_buffer_t buffer) {
    DADE_ASSERT(buffer);
    dade_aligned_free(buffer->context, buffer->size);
}

static void * dade_backend_cpu_buffer_get_base(dade_backend_buffer_t buffer) {
    DADE_ASSERT(buffer);
    uintptr_t data = (uintptr_t) buffer->context;
    // page memory and wrapped memory are aligned already; keep the promise anyway
    if (data % TENSOR_ALIGNMENT != 0) {
        data = DADE_PAD(data, TENSOR_ALIGNMENT);
    }
    return (void *) data;
}

static void dade_backend_cpu_buffer_memset_tensor(dade_backend_buffer_t buffer, struct dade_tensor * tensor,
                                                  uint8_t value, size_t offset, size_t size) {
    DADE_ASSERT(tensor);
    memset((char *) tensor->data + offset, value, size);
    DADE_UNUSED(buffer);
}

static void dade_backend_cpu_buffer_set_tensor(dade_backend_buffer_t buffer, struct dade_tensor * tensor,
                                               const void * data, size_t offset, size_t size) {
    DADE_ASSERT(tensor);
    memcpy((char *) tensor->data + offset, data, size);
    DADE_UNUSED(buffer);
}

static void dade_backend_cpu_buffer_get_tensor(dade_backend_buffer_t buffer, const struct dade_tensor * tensor,
                                               void * data, size_t offset, size_t size) {
    DADE_ASSERT(tensor);
    memcpy(data, (const char *) tensor->data + offset, size);
    DADE_UNUSED(buffer);
}

static bool dade_backend_cpu_buffer_cpy_tensor(dade_backend_buffer_t buffer, const struct dade_tensor * src,
                                               struct dade_tensor * dst) {
    DADE_ASSERT(src);
    if (dade_backend_buffer_is_host(src->buffer)) {
        memcpy(dst->data, src->data, dade_nbytes(src));
        return true;
    }
    DADE_UNUSED(buffer);
    return false;
}

static void dade_backend_cpu_buffer_clear(dade_backend_buffer_t buffer, uint8_t value) {
    DADE_ASSERT(buffer);
    memset(buffer->context, value, buffer->size);
}

static const struct dade_backend_buffer_i dade_backend_cpu_buffer_i = {
    /* .free_buffer   = */ dade_backend_cpu_buffer_free_buffer,
    /* .get_base      = */ dade_backend_cpu_buffer_get_base,
    /* .init_tensor   = */ NULL,
    /* .memset_tensor = */ dade_backend_cpu_buffer_memset_tensor,
    /* .set_tensor    = */ dade_backend_cpu_buffer_set_tensor,
    /* .get_tensor    = */ dade_backend_cpu_buffer_get_tensor,
    /* .set_tensor_2d = */ NULL,
    /* .get_tensor_2d = */ NULL,
    /* .cpy_tensor    = */ dade_backend_cpu_buffer_cpy_tensor,
    /* .clear         = */ dade_backend_cpu_buffer_clear,
    /* .reset         = */ NULL,
    /* .set_tensor_n  = */ NULL,
    /* .get_tensor_n  = */ NULL,
    /* .cpy_tensor_n  = */ NULL,
};

// Wrapped memory is never released by the buffer.
static const struct dade_backend_buffer_i dade_backend_cpu_buffer_from_ptr_i = {
    /* .free_buffer   = */ NULL,
    /* .get_base      = */ dade_backend_cpu_buffer_get_base,
    /* .init_tensor   = */ NULL,
    /* .memset_tensor = */ dade_backend_cpu_buffer_memset_tensor,
    /* .set_tensor    = */ dade_backend_cpu_buffer_set_tensor,
    /* .get_tensor    = */ dade_backend_cpu_buffer_get_tensor,
    /* .set_tensor_2d = */ NULL,
    /* .get_tensor_2d = */ NULL,
    /* .cpy_tensor    = */ dade_backend_cpu_buffer_cpy_tensor,
    /* .clear         = */ dade_backend_cpu_buffer_clear,
    /* .reset         = */ NULL,
    /* .set_tensor_n  = */ NULL,
    /* .get_tensor_n  = */ NULL,
    /* .cpy_tensor_n  = */ NULL,
};

// ---------------------------------------------------------------------------
// Buffer types
// ---------------------------------------------------------------------------

static const char * dade_backend_cpu_buffer_type_get_name(dade_backend_buffer_type_t buft) {
    DADE_UNUSED(buft);
    return "CPU";
}

static const char * dade_backend_cpu_buffer_from_ptr_type_get_name(dade_backend_buffer_type_t buft) {
    DADE_UNUSED(buft);
    return "CPU_Mapped";
}

static dade_backend_buffer_t dade_backend_cpu_buffer_type_alloc_buffer(dade_backend_buffer_type_t buft, size_t size) {
    void * data = dade_aligned_malloc(size);
    if (data == NULL) {
        DADE_LOG_ERROR("%s: failed to allocate buffer of size %zu\n", "dade_backend_cpu_buffer_type_alloc_buffer", size);
        return NULL;
    }
    return dade_backend_buffer_init(buft, dade_backend_cpu_buffer_i, data, size);
}

static size_t dade_backend_cpu_buffer_type_get_alignment(dade_backend_buffer_type_t buft) {
    DADE_UNUSED(buft);
    return TENSOR_ALIGNMENT;
}

static bool dade_backend_cpu_buffer_type_is_host(dade_backend_buffer_type_t buft) {
    DADE_UNUSED(buft);
    return true;
}

dade_backend_buffer_type_t dade_backend_cpu_buffer_type(void) {
    static struct dade_backend_buffer_type dade_backend_cpu_buffer_type = {
        /* .iface = */ {
            /* .get_name         = */ dade_backend_cpu_buffer_type_get_name,
            /* .alloc_buffer     = */ dade_backend_cpu_buffer_type_alloc_buffer,
            /* .alloc_buffer_n   = */ NULL,
            /* .get_alignment    = */ dade_backend_cpu_buffer_type_get_alignment,
            /* .get_max_size     = */ NULL,
            /* .get_alloc_size   = */ NULL,
            /* .get_alloc_size_n = */ NULL,
            /* .is_host          = */ dade_backend_cpu_buffer_type_is_host,
        },
        /* .device  = */ NULL,
        /* .context = */ NULL,
    };
    return &dade_backend_cpu_buffer_type;
}

static dade_backend_buffer_type_t dade_backend_cpu_buffer_from_ptr_type(void) {
    static struct dade_backend_buffer_type dade_backend_cpu_buffer_type = {
        /* .iface = */ {
            /* .get_name         = */ dade_backend_cpu_buffer_from_ptr_type_get_name,
            /* .alloc_buffer     = */ dade_backend_cpu_buffer_type_alloc_buffer,
            /* .alloc_buffer_n   = */ NULL,
            /* .get_alignment    = */ dade_backend_cpu_buffer_type_get_alignment,
            /* .get_max_size     = */ NULL,
            /* .get_alloc_size   = */ NULL,
            /* .get_alloc_size_n = */ NULL,
            /* .is_host          = */ dade_backend_cpu_buffer_type_is_host,
        },
        /* .device  = */ NULL,
        /* .context = */ NULL,
    };
    return &dade_backend_cpu_buffer_type;
}

// ---------------------------------------------------------------------------
// Wrapped memory
// ---------------------------------------------------------------------------

// Finds a writable shared mapping of a regular file that overlaps
// [ptr, ptr + size); its path goes to *path. Writes into such memory go
// back into the file. Without /proc nothing can be found and the answer is
// false.
static bool range_in_shared_file_mapping(const void * ptr, size_t size, std::string * path) {
    if (size == 0) {
        return false;
    }
    FILE * maps = fopen("/proc/self/maps", "r");
    if (maps == NULL) {
        return false;
    }
    const uintptr_t lo = (uintptr_t) ptr;
    const uintptr_t hi = size > UINTPTR_MAX - lo ? UINTPTR_MAX : lo + size;

    bool found = false;
    char line[4096 + 256];
    while (!found && fgets(line, sizeof(line), maps) != NULL) {
        unsigned long long start = 0, end = 0, inode = 0;
        char perms[8] = {0};
        int path_pos = 0;
        if (sscanf(line, "%llx-%llx %7s %*s %*s %llu %n", &start, &end, perms, &inode, &path_pos) < 4) {
            continue;
        }
        if (end <= lo || start >= hi) {
            continue;
        }
        if (perms[1] != 'w' || perms[3] != 's' || inode == 0) {
            continue;
        }
        std::string p = line + path_pos;
        while (!p.empty() && (p.back() == '\n' || p.back() == ' ')) {
            p.pop_back();
        }
        // anonymous shared memory and unlinked files show as "(deleted)"
        static const std::string deleted = " (deleted)";
        if (p.empty() || p[0] != '/' ||
            (p.size() >= deleted.size() && p.compare(p.size() - deleted.size(), deleted.size(), deleted) == 0)) {
            continue;
        }
        struct stat st;
        if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            *path = p;
            found = true;
        }
    }
    fclose(maps);
    return found;
}

dade_backend_buffer_t dade_backend_cpu_buffer_from_ptr(void * ptr, size_t size) {
    DADE_ASSERT((uintptr_t)ptr % TENSOR_ALIGNMENT == 0 && "buffer pointer must be aligned");

    // Tensor writes (uploads, clears, results) must never reach a file on
    // disk: mapped files are wrapped only when mapped privately or read-only.
    std::string path;
    if (range_in_shared_file_mapping(ptr, size, &path)) {
        DADE_LOG_ERROR("%s: memory at %p is a writable shared mapping of %s; writes to the buffer would change "
                       "the file, map it privately (MAP_PRIVATE) or read-only\n",
                       "dade_backend_cpu_buffer_from_ptr", ptr, path.c_str());
        return NULL;
    }
    return dade_backend_buffer_init(dade_backend_cpu_buffer_from_ptr_type(), dade_backend_cpu_buffer_from_ptr_i, ptr, size);
}
