// Whole-file reads. A file is mapped whole (read-only, private) and the
// descriptor closed at once; where mapping is not possible the file is read
// into a buffer instead, and only that road reports read failures.
#include "framework/io/binary_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string_view>

#include "framework/io/filesystem.h"

namespace engine::io {

namespace fs = std::filesystem;

BinaryBlob::BinaryBlob(std::vector<uint8_t> bytes) : owned_(std::move(bytes)) {}

// Takes ownership: data must be the start of a mapping of exactly size bytes, since reset passes
// both to munmap.
BinaryBlob::BinaryBlob(const uint8_t * data, size_t size) : mapped_data_(data), mapped_size_(size) {}

BinaryBlob::BinaryBlob(BinaryBlob && other) noexcept
    : owned_(std::move(other.owned_)), mapped_data_(other.mapped_data_), mapped_size_(other.mapped_size_) {
    // The source must forget the mapping, or both destructors would unmap the same range.
    other.owned_ = {};
    other.mapped_data_ = nullptr;
    other.mapped_size_ = 0;
}

BinaryBlob & BinaryBlob::operator=(BinaryBlob && other) noexcept {
    // Self-assignment has to be skipped, because reset would release the very data about to be
    // moved.
    if (this != &other) {
        reset();
        owned_ = std::move(other.owned_);
        mapped_data_ = other.mapped_data_;
        mapped_size_ = other.mapped_size_;
        other.owned_ = {};
        other.mapped_data_ = nullptr;
        other.mapped_size_ = 0;
    }
    return *this;
}

BinaryBlob::~BinaryBlob() { reset(); }

// A non-null mapping pointer decides which storage is in use; the owned buffer counts only without
// one.
const uint8_t * BinaryBlob::data() const { return mapped_data_ != nullptr ? mapped_data_ : owned_.data(); }

size_t BinaryBlob::size() const { return mapped_data_ != nullptr ? mapped_size_ : owned_.size(); }

// May be called repeatedly: the cleared pointer prevents a second munmap, and the blob is then
// empty. Pointers obtained from data() are invalid afterwards.
void BinaryBlob::reset() {
    if (mapped_data_ != nullptr) {
        ::munmap(const_cast<uint8_t *>(mapped_data_), mapped_size_);
        mapped_data_ = nullptr;
        mapped_size_ = 0;
    }
    // swap with a fresh vector so the memory itself is freed
    std::vector<uint8_t>().swap(owned_);
}

PageSpan discard_span(uint64_t offset, uint64_t length, uint64_t mapped_size, long page_size) {
    // The page size test also covers the -1 that sysconf returns on failure.
    if (length == 0 || offset >= mapped_size || page_size < 1) {
        return {};
    }
    const uint64_t page = static_cast<uint64_t>(page_size);
    // Rounds down to a page start. With 4096-byte pages and a 10000-byte mapping, offset 5000 and
    // length 100 give the span 4096 to 8192; offset 9000 and length 5000 give 8192 to 10000, the
    // end being cut twice, before and after rounding.
    const uint64_t begin = offset / page * page;
    // offset < mapped_size, so the sum is only formed when it cannot wrap
    uint64_t end = length > mapped_size - offset ? mapped_size : offset + length;
    end = (end + page - 1) / page * page;
    if (end > mapped_size) {
        end = mapped_size;
    }
    if (begin >= end) {
        return {};
    }
    return {begin, end};
}

namespace {

void system_page_advice(const void * addr, size_t length) {
    ::posix_madvise(const_cast<void *>(addr), length, POSIX_MADV_DONTNEED);
}

// Atomic so that the function can be exchanged while other threads are discarding ranges.
std::atomic<PageAdviceFn> g_page_advice{system_page_advice};

}  // namespace

PageAdviceFn set_page_advice_function(PageAdviceFn fn) {
    return g_page_advice.exchange(fn != nullptr ? fn : system_page_advice);
}

void BinaryBlob::discard_range(uint64_t offset, uint64_t length) const {
    if (mapped_data_ == nullptr) {
        return;
    }
    const PageSpan span = discard_span(offset, length, mapped_size_, ::sysconf(_SC_PAGESIZE));
    if (span.begin < span.end) {
        // span.begin is a multiple of the page size and mmap returns a page-aligned address, so
        // the address passed on is aligned, as posix_madvise requires.
        g_page_advice.load()(mapped_data_ + span.begin, static_cast<size_t>(span.end - span.begin));
    }
}

namespace {

constexpr std::string_view kLabel = "binary file";

// A regular file opened without waiting (see open_regular_file), with its
// size; a file that cannot be opened or measured fails as a missing one.
FileDescriptor open_sized(const fs::path & path, uint64_t & size, std::string_view label = kLabel) {
    FileDescriptor fd = open_regular_file(path, label);
    struct stat st {};
    // The descriptor is tested before fstat uses it. Measuring the open file, not the path, ties
    // the size to the file that is then read, even if the path is replaced meanwhile.
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_size < 0) {
        throw std::runtime_error("failed to open binary file: " + path.native());
    }
    size = static_cast<uint64_t>(st.st_size);
    return fd;
}

void read_exactly(int fd, void * dst, uint64_t size, const fs::path & path) {
    char * p = static_cast<char *>(dst);
    uint64_t done = 0;
    while (done < size) {
        // pread may return fewer bytes than asked, so the loop continues at done. The explicit
        // offset leaves the descriptor's own position untouched.
        const ssize_t n = ::pread(fd, p + done, static_cast<size_t>(size - done), static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended before its measured size; that is an error, so callers do not
        // get a buffer with an unfilled tail.
        if (n <= 0) throw std::runtime_error("failed to read binary file: " + path.native());
        done += static_cast<uint64_t>(n);
    }
}

template <typename T> std::vector<T> read_elements(const FileDescriptor & fd, uint64_t size, const fs::path & path) {
    // Checked before allocating: a 10-byte file read as 4-byte elements leaves 2 bytes over and is
    // refused. An empty file passes and gives an empty vector.
    if (size % sizeof(T) != 0) {
        throw std::runtime_error("binary file has invalid size for requested element type: " + path.native());
    }
    std::vector<T> values(size / sizeof(T));
    read_exactly(fd.get(), values.data(), size, path);
    return values;
}

}  // namespace

BinaryBlob read_binary_blob(const fs::path & path) {
    uint64_t size = 0;
    const FileDescriptor fd = open_sized(path, size);
    // mmap rejects a length of zero, so an empty file becomes an empty blob here.
    if (size == 0) {
        return BinaryBlob();
    }
    void * addr = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (addr != MAP_FAILED) {
        // The mapping outlives the descriptor, which closes when this function returns.
        return BinaryBlob(static_cast<const uint8_t *>(addr), static_cast<size_t>(size));
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    read_exactly(fd.get(), bytes.data(), size, path);
    return BinaryBlob(std::move(bytes));
}

std::vector<uint8_t> read_binary_file(const fs::path & path) {
    BinaryBlob blob = read_binary_blob(path);
    std::vector<uint8_t> bytes(blob.data(), blob.data() + blob.size());
    // Unmaps as soon as the copy exists; the returned vector does not depend on the mapping.
    blob.reset();
    return bytes;
}

// Reads straight into the float vector without a mapping, so a read failure arrives as an
// exception.
std::vector<float> read_f32_file(const fs::path & path) {
    uint64_t size = 0;
    const FileDescriptor fd = open_sized(path, size);
    return read_elements<float>(fd, size, path);
}

std::vector<float> read_bounded_f32_file(const fs::path & path, uint64_t max_bytes, std::string_view label) {
    uint64_t size = 0;
    const FileDescriptor fd = open_sized(path, size, label);
    // Compared before read_elements allocates. The same measured size then limits the read, so a
    // file that grows after this check is still read only up to that size.
    if (size > max_bytes) require_file_size_at_most(fd, path, max_bytes, label);
    return read_elements<float>(fd, size, path);
}

// Same road as read_f32_file, with the bytes taken unchanged as 32-bit integers.
std::vector<int32_t> read_i32_file(const fs::path & path) {
    uint64_t size = 0;
    const FileDescriptor fd = open_sized(path, size);
    return read_elements<int32_t>(fd, size, path);
}

}  // namespace engine::io
