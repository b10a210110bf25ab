// Whole files as bytes. BinaryBlob holds either a read-only private mapping
// of the whole file or a buffer with its contents; weight readers keep one
// per file and hand each tensor's pages back once it has been read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace engine::io {

class BinaryBlob {
public:
    BinaryBlob() = default;
    explicit BinaryBlob(std::vector<uint8_t> bytes);
    // Adopts an existing mapping; the blob unmaps it.
    BinaryBlob(const uint8_t * data, size_t size);
    BinaryBlob(BinaryBlob && other) noexcept;
    BinaryBlob & operator=(BinaryBlob && other) noexcept;
    BinaryBlob(const BinaryBlob &) = delete;
    BinaryBlob & operator=(const BinaryBlob &) = delete;
    ~BinaryBlob();

    const uint8_t * data() const;
    size_t size() const;
    bool empty() const { return size() == 0; }
    bool is_mapped() const { return mapped_data_ != nullptr; }

    void reset();
    // Advice that the bytes will not be needed soon; a later read sees the
    // file's data again. Never fails, changes nothing for owned buffers.
    void discard_range(uint64_t offset, uint64_t length) const;

private:
    std::vector<uint8_t> owned_;
    const uint8_t * mapped_data_ = nullptr;
    size_t mapped_size_ = 0;
};

// The pages that discard_range advises for a mapping of mapped_size bytes:
// whole pages touched by [offset, offset + length), cut at the mapping's
// end. begin == end when nothing is advised.
struct PageSpan {
    uint64_t begin = 0;
    uint64_t end = 0;
};
PageSpan discard_span(uint64_t offset, uint64_t length, uint64_t mapped_size, long page_size);

// Replaces the page advice call (a test seam); null restores the system's.
// Returns the previous function.
using PageAdviceFn = void (*)(const void * addr, size_t length);
PageAdviceFn set_page_advice_function(PageAdviceFn fn);

// Mapped when possible, read otherwise. Anything but a regular file is
// refused: a FIFO or device would block or never end.
BinaryBlob read_binary_blob(const std::filesystem::path & path);
std::vector<uint8_t> read_binary_file(const std::filesystem::path & path);
// Raw arrays of 32-bit elements in the machine's byte order.
std::vector<float> read_f32_file(const std::filesystem::path & path);
// The same for a named input whose size has a known bound: anything but a
// regular file throws "<label> is not a regular file: <path>", a file of
// more than max_bytes "<label> is larger than <max_bytes> bytes: <path>",
// before anything is read.
std::vector<float> read_bounded_f32_file(const std::filesystem::path & path, uint64_t max_bytes,
                                         std::string_view label);
std::vector<int32_t> read_i32_file(const std::filesystem::path & path);

}  // namespace engine::io
