// Whole-file reads. A file is mapped whole (read-only, private) and the
// descriptor closed at once; where mapping is not possible the file is read
// through a stream instead, and only that road reports failures.
#include "framework/io/binary_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace engine::io {

namespace fs = std::filesystem;

BinaryBlob::BinaryBlob(std::vector<uint8_t> bytes) : owned_(std::move(bytes)) {}

BinaryBlob::BinaryBlob(const uint8_t * data, size_t size) : mapped_data_(data), mapped_size_(size) {}

BinaryBlob::BinaryBlob(BinaryBlob && other) noexcept
    : owned_(std::move(other.owned_)), mapped_data_(other.mapped_data_), mapped_size_(other.mapped_size_) {
    other.owned_ = {};
    other.mapped_data_ = nullptr;
    other.mapped_size_ = 0;
}

BinaryBlob & BinaryBlob::operator=(BinaryBlob && other) noexcept {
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

const uint8_t * BinaryBlob::data() const { return mapped_data_ != nullptr ? mapped_data_ : owned_.data(); }

size_t BinaryBlob::size() const { return mapped_data_ != nullptr ? mapped_size_ : owned_.size(); }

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
    if (length == 0 || offset >= mapped_size || page_size < 1) {
        return {};
    }
    const uint64_t page = static_cast<uint64_t>(page_size);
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
        g_page_advice.load()(mapped_data_ + span.begin, static_cast<size_t>(span.end - span.begin));
    }
}

namespace {

[[noreturn]] void throw_not_regular(const fs::path & path) {
    throw std::runtime_error("binary file is not a regular file: " + path.native());
}

// Opens a stream over a regular file and learns its size. The type is
// checked first: opening a FIFO for reading would wait for a writer.
std::ifstream open_sized_stream(const fs::path & path, uint64_t & size) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (!ec && fs::exists(st) && !fs::is_regular_file(st)) {
        throw_not_regular(path);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("failed to open binary file: " + path.native());
    }
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    in.seekg(0, std::ios::beg);
    if (!in || end < 0) {
        throw std::runtime_error("failed to read binary file: " + path.native());
    }
    size = static_cast<uint64_t>(end);
    return in;
}

void read_exactly(std::ifstream & in, void * dst, uint64_t size, const fs::path & path) {
    if (size > 0 && !in.read(static_cast<char *>(dst), static_cast<std::streamsize>(size))) {
        throw std::runtime_error("failed to read binary file: " + path.native());
    }
}

template <typename T> std::vector<T> read_elements(const fs::path & path) {
    uint64_t size = 0;
    std::ifstream in = open_sized_stream(path, size);
    if (size % sizeof(T) != 0) {
        throw std::runtime_error("binary file has invalid size for requested element type: " + path.native());
    }
    std::vector<T> values(size / sizeof(T));
    read_exactly(in, values.data(), size, path);
    return values;
}

}  // namespace

BinaryBlob read_binary_blob(const fs::path & path) {
    // Non-blocking, so that a FIFO opens at once and is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0) {
            if (!S_ISREG(st.st_mode)) {
                ::close(fd);
                throw_not_regular(path);
            }
            if (st.st_size == 0) {
                ::close(fd);
                return BinaryBlob();
            }
            if (st.st_size > 0) {
                const size_t size = static_cast<size_t>(st.st_size);
                void * addr = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
                ::close(fd);
                if (addr != MAP_FAILED) {
                    return BinaryBlob(static_cast<const uint8_t *>(addr), size);
                }
            } else {
                ::close(fd);
            }
        } else {
            ::close(fd);
        }
    }
    uint64_t size = 0;
    std::ifstream in = open_sized_stream(path, size);
    std::vector<uint8_t> bytes(size);
    read_exactly(in, bytes.data(), size, path);
    return BinaryBlob(std::move(bytes));
}

std::vector<uint8_t> read_binary_file(const fs::path & path) {
    BinaryBlob blob = read_binary_blob(path);
    std::vector<uint8_t> bytes(blob.data(), blob.data() + blob.size());
    blob.reset();
    return bytes;
}

std::vector<float> read_f32_file(const fs::path & path) { return read_elements<float>(path); }

std::vector<int32_t> read_i32_file(const fs::path & path) { return read_elements<int32_t>(path); }

}  // namespace engine::io
