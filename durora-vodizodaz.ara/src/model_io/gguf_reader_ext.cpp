// The catalogue's own GGUF walk: bounds checks before every read and
// allocation, metadata skipped in 4 KiB steps, extra dimensions folded.

#include "model_io/gguf_reader_ext.h"

#include "core/file_open.h"

#include "core/log.h"

#include <fstream>
#include <limits>
#include <stdexcept>

namespace {

constexpr uint64_t kMaxKeyLength = 4096;
constexpr uint64_t kScratchBytes = 4096;

}  // namespace

bool GGUFReader::read_bytes(std::istream & in, void * dst, uint64_t n) {
    if (n > bytes_left) {
        return false;
    }
    if (n > 0 && !in.read(static_cast<char *>(dst), static_cast<std::streamsize>(n))) {
        return false;
    }
    bytes_left -= n;
    return true;
}

template <typename T> bool GGUFReader::read_value(std::istream & in, T & value) {
    return read_bytes(in, &value, sizeof(T));
}

bool GGUFReader::safe_read(std::istream & in, uint64_t & value) {
    return read_value(in, value);
}

bool GGUFReader::skip_bytes(std::istream & in, uint64_t n) {
    char scratch[kScratchBytes];
    while (n > 0) {
        const uint64_t step = n < kScratchBytes ? n : kScratchBytes;
        if (!read_bytes(in, scratch, step)) {
            return false;
        }
        n -= step;
    }
    return true;
}

bool GGUFReader::skip_metadata_values(std::istream & in, GGUFMetadataType type, uint64_t count) {
    if (count == 0) {
        return true;
    }
    uint64_t width = 0;
    switch (type) {
        case GGUF_META_UINT8:
        case GGUF_META_INT8:
        case GGUF_META_BOOL:
            width = 1;
            break;
        case GGUF_META_UINT16:
        case GGUF_META_INT16:
            width = 2;
            break;
        case GGUF_META_UINT32:
        case GGUF_META_INT32:
        case GGUF_META_FLOAT32:
            width = 4;
            break;
        case GGUF_META_UINT64:
        case GGUF_META_INT64:
        case GGUF_META_FLOAT64:
            width = 8;
            break;
        case GGUF_META_STRING:
            if (count > bytes_left / 8) {
                return false;
            }
            for (uint64_t i = 0; i < count; ++i) {
                uint64_t length = 0;
                if (!safe_read(in, length) || !skip_bytes(in, length)) {
                    return false;
                }
            }
            return true;
        default:
            LOG_ERROR("Unknown metadata type=%u", static_cast<unsigned>(type));
            return false;
    }
    if (count > bytes_left / width) {
        return false;
    }
    return skip_bytes(in, count * width);
}

bool GGUFReader::read_metadata(std::istream & in) {
    uint64_t key_length = 0;
    if (!safe_read(in, key_length) || key_length > kMaxKeyLength || key_length > bytes_left) {
        return false;
    }
    std::string key(key_length, '\0');
    if (!read_bytes(in, key.data(), key_length)) {
        return false;
    }
    uint32_t type = 0;
    if (!read_value(in, type)) {
        return false;
    }
    if (key == "general.alignment") {
        // The value is taken as 32 bits whatever type the entry declares:
        // that is how writers store it.
        uint32_t value = 0;
        if (!read_value(in, value)) {
            return false;
        }
        if (value != 0 && (value & (value - 1)) == 0) {
            alignment = value;
            LOG_DEBUG("Found alignment: %zu", static_cast<size_t>(alignment));
        } else {
            LOG_ERROR("Invalid alignment value %u, fallback to default %zu", value, static_cast<size_t>(alignment));
        }
        return true;
    }
    if (type != GGUF_META_ARRAY) {
        return skip_metadata_values(in, static_cast<GGUFMetadataType>(type), 1);
    }
    uint32_t element_type = 0;
    uint64_t count        = 0;
    if (!read_value(in, element_type) || !safe_read(in, count)) {
        return false;
    }
    return skip_metadata_values(in, static_cast<GGUFMetadataType>(element_type), count);
}

GGUFTensorInfo GGUFReader::read_tensor_info(std::istream & in) {
    GGUFTensorInfo info;
    uint64_t       name_length = 0;
    if (!safe_read(in, name_length)) {
        throw std::runtime_error("read tensor name length failed");
    }
    if (name_length > bytes_left) {
        throw std::runtime_error("read tensor name failed");
    }
    info.name.resize(name_length);
    if (!read_bytes(in, info.name.data(), name_length)) {
        throw std::runtime_error("read tensor name failed");
    }
    uint32_t n_dims = 0;
    if (!read_value(in, n_dims)) {
        throw std::runtime_error("read tensor dims failed");
    }
    if (n_dims > bytes_left / 8) {
        throw std::runtime_error("read tensor shape failed");
    }
    info.shape.resize(n_dims);
    for (uint32_t i = 0; i < n_dims; ++i) {
        if (!safe_read(in, info.shape[i])) {
            throw std::runtime_error("read tensor shape failed");
        }
    }
    // Records hold signed extents: a dimension, or the product of the
    // folded ones, beyond the signed 64-bit range describes no tensor.
    constexpr uint64_t kMaxExtent = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    for (uint64_t d : info.shape) {
        if (d > kMaxExtent) {
            throw std::runtime_error("invalid tensor dimensions");
        }
    }
    if (n_dims > 4) {
        folded_dims = true;
        uint64_t folded = info.shape[3];
        for (uint32_t i = 4; i < n_dims; ++i) {
            const uint64_t d = info.shape[i];
            if (d != 0 && folded > kMaxExtent / d) {
                throw std::runtime_error("invalid tensor dimensions");
            }
            folded *= d;
        }
        info.shape[3] = folded;
        info.shape.resize(4);
    }
    if (!read_value(in, info.type)) {
        throw std::runtime_error("read tensor type failed");
    }
    if (!safe_read(in, info.offset)) {
        throw std::runtime_error("read tensor offset failed");
    }
    return info;
}

bool GGUFReader::load_stream(std::istream & in, uint64_t size) {
    bytes_left = size;
    char magic[4];
    if (size <= 3 || !read_bytes(in, magic, 4) || std::string(magic, 4) != "GGUF") {
        LOG_ERROR("not a valid GGUF file");
        return false;
    }
    uint32_t version     = 0;
    uint64_t tensor_count = 0;
    uint64_t kv_count     = 0;
    if (!read_value(in, version) || !safe_read(in, tensor_count) || !safe_read(in, kv_count)) {
        return false;
    }
    LOG_DEBUG("GGUF v%u, tensor_count=%llu, metadata_kv_count=%llu", version,
              static_cast<unsigned long long>(tensor_count), static_cast<unsigned long long>(kv_count));
    for (uint64_t i = 0; i < kv_count; ++i) {
        if (!read_metadata(in)) {
            LOG_ERROR("read meta data failed");
            return false;
        }
    }
    tensors.clear();
    try {
        for (uint64_t i = 0; i < tensor_count; ++i) {
            tensors.push_back(read_tensor_info(in));
        }
    } catch (const std::exception & e) {
        LOG_ERROR("%s", e.what());
        return false;
    }
    const std::streamoff pos = in.tellg();
    if (pos < 0) {
        return false;
    }
    const uint64_t p = static_cast<uint64_t>(pos);
    data_offset      = (p + alignment - 1) / alignment * alignment;
    return true;
}

bool GGUFReader::load(const std::string & path) {
    RegularFileStream in;
    if (!in.open(path)) {
        LOG_ERROR("failed to open '%s'", path.c_str());
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (end < 0) {
        return false;
    }
    in.seekg(0, std::ios::beg);
    bool ok = false;
    if (in.good()) {
        ok = load_stream(in, static_cast<uint64_t>(end));
    }
    in.close();
    return ok;
}
