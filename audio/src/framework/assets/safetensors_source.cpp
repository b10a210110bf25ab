// The tensor source over one safetensors file. Names and shapes come from
// the parsed header; data from a read-only mapping of the whole file, which
// release_storage drops and the next data read maps again. Uploads whose
// stored type is the requested one go from the mapping to the backend
// tensor without a copy, and every read ends by advising the system that
// the tensor's pages are done with, so a model load need not keep the whole
// file resident.
#include "framework/assets/sources.h"

#include <algorithm>

#include "framework/assets/tensor_source_detail.h"
#include "framework/io/binary_file.h"
#include "framework/io/safetensors.h"

namespace engine::assets {

using namespace detail;

namespace {

// Two members carry the state: index_ answers names, dtypes and shapes for the object's whole
// life, while blob_ holds the mapped bytes and may come and go. A data read first finds its entry,
// then takes a bounds-checked pointer from range().
class SafeTensorSource final : public TensorSource {
public:
    explicit SafeTensorSource(const std::filesystem::path & path)
        : index_(io::load_safetensors_index(path)), blob_(io::read_binary_blob(path)) {}

    const std::filesystem::path & source_path() const override { return index_.path; }

    bool has_tensor(std::string_view name) const override { return index_.tensors.count(std::string(name)) != 0; }

    // Answered from the header alone, so it does not bring a released mapping back.
    TensorMetadata require_metadata(std::string_view name) const override {
        const io::SafeTensorInfo & e = entry(name);
        return {e.name, e.dtype, e.shape};
    }

    std::vector<TensorMetadata> tensors() const override {
        std::vector<TensorMetadata> out;
        out.reserve(index_.tensors.size());
        for (const auto & [name, e] : index_.tensors) {
            out.push_back({e.name, e.dtype, e.shape});
        }
        sort_by_name(out);
        return out;
    }

    // Pointers obtained from range() before this call are dead after it, so none may be kept
    // across a release.
    void release_storage() const override { blob_.reset(); }

    RawTensorData require_tensor_data(std::string_view name) const override {
        const io::SafeTensorInfo & e = entry(name);
        const Range r = range(e);
        RawTensorData raw{e.name, e.dtype, e.shape, std::vector<uint8_t>(r.data, r.data + r.size)};
        // Must follow the copy into raw, because the pages behind r are given up here.
        discard(e);
        return raw;
    }

    std::vector<float> require_f32(std::string_view name,
                                   const std::optional<std::vector<int64_t>> & expected) const override {
        const RawTensorData raw = require_tensor_data(name);
        // With no expected value nothing is compared, while an expected but empty list accepts
        // only a scalar.
        validate_expected_shape(name, raw.shape, expected);
        // The wider dtype table is used here, so an I64 tensor gets past this line and
        // decode_tensor_data_f32 decides whether it can be read as floats.
        const dade_type type = dade_type_for_tensor_dtype(raw.dtype);
        return decode_tensor_data_f32(name, decode_shape(raw.shape), type, raw.bytes.data(), raw.bytes.size());
    }

    std::optional<std::vector<float>> optional_f32(
        std::string_view name, const std::optional<std::vector<int64_t>> & expected) const override {
        // Only a missing name gives nullopt; a tensor that is present with other dims still
        // throws.
        if (!has_tensor(name)) {
            return std::nullopt;
        }
        return require_f32(name, expected);
    }

    void set_backend_tensor(dade_tensor * tensor, std::string_view name, TensorStorageType storage_type,
                            const std::vector<int64_t> & shape) const override {
        const io::SafeTensorInfo & e = entry(name);
        validate_expected_shape(name, e.shape, shape);
        // A stored scalar with an empty requested shape passes the comparison above but is refused
        // here, since the rank must be at least 1.
        const core::TensorShape target = shape_from_dims(shape);
        const dade_type type = dade_type_for_tensor_storage(resolve_tensor_storage_type(*this, name, storage_type));
        const Range r = range(e);
        if (raw_dtype_matches_dade_type(e.dtype, type)) {
            validate_raw_tensor_byte_size(name, target, type, r.size);
            set_tensor_bytes(tensor, r.data, r.size, name);
        } else {
            // Tensor data may start at any byte offset in the mapping, and the decoder reads
            // 16-bit elements through a cast pointer, so it gets an aligned copy.
            const std::vector<uint8_t> bytes(r.data, r.data + r.size);
            const dade_type stored = dade_type_for_tensor_storage(tensor_storage_type_for_dtype(e.dtype));
            const std::vector<float> values = decode_tensor_data_f32(name, target, stored, bytes.data(), bytes.size());
            set_backend_tensor_from_f32(tensor, name, values, target, type);
        }
        discard(e);
    }

    void set_backend_f32_tensor(dade_tensor * tensor, std::string_view name,
                                const std::vector<int64_t> & shape) const override {
        set_backend_tensor(tensor, name, TensorStorageType::f32, shape);
    }

    // The shape is not looked at: dims {} and {1} both pass as long as the entry spans exactly 8
    // bytes.
    int64_t require_i64_scalar(std::string_view name) const override {
        const io::SafeTensorInfo & e = entry(name);
        // The one dtype comparison that is exact: only "I64" qualifies.
        if (e.dtype != "I64" || e.data_end - e.data_begin != 8 || e.data_end < e.data_begin) {
            fail("tensor is not an I64 scalar: " + e.name);
        }
        return read_le_i64(range(e).data);
    }

private:
    // A view into blob_, not a copy; it is valid only while that mapping stays in place.
    struct Range {
        const uint8_t * data;
        size_t size;
    };

    const io::SafeTensorInfo & entry(std::string_view name) const {
        auto it = index_.tensors.find(std::string(name));
        if (it == index_.tensors.end()) {
            fail("missing tensor: " + std::string(name));
        }
        return it->second;
    }

    Range range(const io::SafeTensorInfo & e) const {
        // blob_ is empty after release_storage, so this is where a later read maps the file again.
        if (blob_.empty()) {
            blob_ = io::read_binary_blob(index_.path);
        }
        const uint64_t size = blob_.size();
        const uint64_t offset = index_.data_offset;
        const bool ordered = e.data_begin <= e.data_end;
        const uint64_t length = e.data_end - e.data_begin;
        // The order keeps the unsigned subtractions from wrapping: size - offset is formed only
        // once offset <= size, and length is taken off only once it fits. With size 100 and offset
        // 20, a tensor at 60..80 has length 20 and passes as 60 <= 60; at 60..81 the limit drops
        // to 59 and it fails.
        if (!ordered || offset > size || length > size - offset || e.data_begin > size - offset - length) {
            fail("tensor data range is out of bounds: " + e.name);
        }
        return {blob_.data() + offset + e.data_begin, static_cast<size_t>(length)};
    }

    // Repeats no bounds check, so it may be called only for an entry that range() has already
    // accepted.
    void discard(const io::SafeTensorInfo & e) const {
        blob_.discard_range(index_.data_offset + e.data_begin, e.data_end - e.data_begin);
    }

    io::SafeTensorIndex index_;
    // Mutable because const reads map the file again and release_storage drops it.
    mutable io::BinaryBlob blob_;
};

}  // namespace

TensorSourcePtr open_safetensors_source(const std::filesystem::path & path) {
    return std::make_shared<SafeTensorSource>(path);
}

}  // namespace engine::assets
