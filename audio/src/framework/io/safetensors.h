// Safetensors files: an unsigned 64-bit little-endian header length N, N
// bytes of JSON header (tensor entries and an optional "__metadata__" map of
// strings), then the data section. The header is read by a scanner of its
// own rather than a JSON library: it accepts exactly the members a tensor
// entry has and skips anything else only inside "__metadata__".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace engine::io {

struct SafeTensorInfo {
    std::string name;
    std::string dtype;
    std::vector<int64_t> shape;
    uint64_t data_begin = 0;  // from the start of the data section
    uint64_t data_end = 0;
};

struct SafeTensorIndex {
    std::filesystem::path path;
    std::unordered_map<std::string, std::string> metadata;
    std::unordered_map<std::string, SafeTensorInfo> tensors;
    uint64_t data_offset = 0;  // N + 8
};

struct SafeTensorWriteEntry {
    std::string name;
    std::string dtype;
    std::vector<int64_t> shape;
    std::vector<uint8_t> bytes;
};

// The largest header accepted; the published format sets the same bound.
inline constexpr uint64_t kSafetensorsMaxHeaderBytes = 100000000;
// The deepest nesting of values skipped inside "__metadata__".
inline constexpr int kSafetensorsMaxSkipDepth = 64;

// Reads the length and the header only; the data section is not touched.
SafeTensorIndex load_safetensors_index(const std::filesystem::path & path);

// Scans a header text into the index's metadata and tensors.
void scan_safetensors_header(std::string_view header, SafeTensorIndex & index);

// String pairs of a header's "__metadata__" object, written first in this
// order; none writes no object.
using SafeTensorMetadata = std::vector<std::pair<std::string, std::string>>;

// The padded header text the writer puts in front of the entries' data.
std::string build_safetensors_header(const std::vector<SafeTensorWriteEntry> & entries,
                                     const SafeTensorMetadata & metadata = {});

// Writes a whole file as an output file (output_file.h): a file is replaced
// only once everything is written, so a failure leaves any old file; a
// device or FIFO is written in place.
void write_safetensors_file(const std::filesystem::path & path, const std::vector<SafeTensorWriteEntry> & entries,
                            const SafeTensorMetadata & metadata = {});

}  // namespace engine::io
