// The weight-file map: opened read-only, mapped privately from offset 0.
#include "core/mmap.h"

#include "core/file_open.h"
#include "core/util.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Maps a whole file into memory and hands it out as an owning wrapper. create opens and sizes the
// file, maps it and builds the object last, so each failure after the open has to close the
// descriptor itself; from then on the destructor unmaps and closes. copy_data reads from the
// mapping with a bounds check.
class MmapWrapperImpl : public MmapWrapper {
  public:
    MmapWrapperImpl(uint8_t * addr, uint64_t bytes, int descriptor) : fd(descriptor) {
        data = addr;
        size = bytes;
    }
    ~MmapWrapperImpl() override {
        munmap(data, (size_t) size);
        close(fd);
    }
    MmapWrapperImpl(const MmapWrapperImpl &) = delete;
    MmapWrapperImpl & operator=(const MmapWrapperImpl &) = delete;

    int32_t fd;
};

} // namespace

std::unique_ptr<MmapWrapper> MmapWrapper::create(const std::string & path, bool writable) {
    const int fd = open_regular_file(path);
    if (fd < 0) {
        return nullptr;
    }
    // mapping flags from the environment are read and discarded: no flag
    // changes the mapping
    const char * flags = getenv("DV_MMAP_FLAGS");
    if (flags != nullptr && flags[0] != '\0') {
        for (std::string item : split_string(flags, ',')) {
            item = trim(item);
            for (char & c : item) {
                c = (c >= 'A' && c <= 'Z') ? (char) (c - 'A' + 'a') : c;
            }
            (void) item;
        }
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        close(fd);
        return nullptr;
    }
    const size_t bytes = (size_t) st.st_size;
    void * addr = mmap(nullptr, bytes, PROT_READ | (writable ? PROT_WRITE : 0), MAP_PRIVATE, fd, 0);
    if (addr == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    return std::make_unique<MmapWrapperImpl>((uint8_t *) addr, (uint64_t) bytes, fd);
}

bool MmapWrapper::copy_data(void * dst, size_t n, size_t offset) const {
    // Subtracting from size instead of adding offset and n cannot overflow, because the first test
    // has already ensured offset < size. With size 100 and offset 90, n = 10 passes and n = 11
    // fails; offset 100 fails even for n = 0.
    if ((uint64_t) offset >= size || size - (uint64_t) offset < (uint64_t) n) {
        return false;
    }
    if (n > 0) {
        memcpy(dst, data + offset, n);
    }
    return true;
}
