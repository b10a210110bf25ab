// A read-only (copy-on-write when writable) memory map of a whole weight
// file. The wrapper owns the mapping and its descriptor and gives both up
// when destroyed; the loader reads `data` and `size` directly and keeps the
// wrapper alive while tensors point into the mapping. Writes into a writable
// map never reach the file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

class MmapWrapper {
  public:
    virtual ~MmapWrapper() = default;

    // Empty on any failure: a file that cannot be opened, sized or mapped,
    // and an empty file (a mapping needs at least one byte). DV_MMAP_FLAGS
    // is read and ignored.
    static std::unique_ptr<MmapWrapper> create(const std::string & path, bool writable = false);

    // Copies n bytes from `offset`; false, copying nothing, unless offset <
    // size and n <= size - offset.
    bool copy_data(void * dst, size_t n, size_t offset) const;

    uint8_t * data = nullptr;
    uint64_t  size = 0;
};
