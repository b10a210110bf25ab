// The tensor source over one GGUF package. The GGUF reader gives the tensor
// infos; the package writer's "pemrik.tensor_names" gives logical names and
// "pemrik.tensor_ranks" with "pemrik.tensor_shapes" the exact dims, which
// keep the outer dims of size 1 that the library's dims drop. Exact dims
// are checked against the stored tensor's element count while building, so
// a package whose two descriptions disagree never opens. Tensor bytes come
// from the file bytes held in a blob, dropped by release_storage and loaded
// again on the next data read.
#include <algorithm>
#include <unordered_map>

#include "framework/assets/row_encoders.h"
#include "framework/assets/sources.h"
#include "framework/assets/tensor_source_detail.h"
#include "framework/io/binary_file.h"
#include "gguf.h"

namespace engine::assets {

using namespace detail;

namespace {

// One tensor as the constructor describes it. name is the key callers look up, while gguf_name is
// the name stored in the file and the one the library's context knows. shape runs from the
// outermost dim to the innermost. offset counts from the start of the data section, so
// data_offset_ must be added to reach a position in the file.
struct GgufTensorInfo {
    std::string name;
    std::string gguf_name;
    std::string dtype;
    std::vector<int64_t> shape;
    dade_type type = DADE_TYPE_F32;
    uint64_t offset = 0;
    uint64_t size = 0;
};

// Frees the reader's two contexts on every way out of the build.
struct GgufContexts {
    gguf_context * gguf = nullptr;
    dade_context * meta = nullptr;
    // Either pointer may be null here: after a failed read, or once the constructor has freed the
    // contexts early and cleared them.
    ~GgufContexts() {
        gguf_free(gguf);
        dade_free(meta);
    }
};

// The key must already have been found, not be a negative lookup result. The element type is asked
// for only after the value is known to be an array.
bool is_array_of(const gguf_context * ctx, int64_t key, gguf_type element) {
    return gguf_get_kv_type(ctx, key) == GGUF_TYPE_ARRAY && gguf_get_arr_type(ctx, key) == element;
}

// The constructor turns the metadata into infos_ and index_, which stay unchanged afterwards.
// Reads then go through require_info for the description and require_data_range for the bytes, and
// the latter loads the file again if its storage was released.
class GgufTensorSource final : public TensorSource {
public:
    // The resolved path is kept because the file may be read from it again long after opening.
    explicit GgufTensorSource(const std::filesystem::path & given) : path_(std::filesystem::weakly_canonical(given)) {
        GgufContexts c;
        gguf_init_params params{true, &c.meta};
        c.gguf = gguf_init_from_file(path_.c_str(), params);
        if (c.gguf == nullptr || c.meta == nullptr) {
            fail("failed to read GGUF tensor source: " + path_.string());
        }
        data_offset_ = gguf_get_data_offset(c.gguf);
        const int64_t n = gguf_get_n_tensors(c.gguf);

        const int64_t names_key = gguf_find_key(c.gguf, "pemrik.tensor_names");
        // Entry i of the names array belongs to tensor i, so the counts must be equal. Without the
        // key, the stored names serve as logical names.
        if (names_key >= 0 && (!is_array_of(c.gguf, names_key, GGUF_TYPE_STRING) ||
                               gguf_get_arr_n(c.gguf, names_key) != static_cast<size_t>(n))) {
            fail("GGUF pemrik.tensor_names metadata is invalid");
        }
        const int64_t ranks_key = gguf_find_key(c.gguf, "pemrik.tensor_ranks");
        const int64_t shapes_key = gguf_find_key(c.gguf, "pemrik.tensor_shapes");
        const bool exact = ranks_key >= 0 && shapes_key >= 0;
        // The two keys come together or not at all. Ranks hold one entry per tensor and shapes
        // hold all dims end to end: tensors of [1, 80, 512] and [80] give ranks 3, 1 and shapes 1,
        // 80, 512, 80.
        if ((ranks_key >= 0) != (shapes_key >= 0) ||
            (exact && (!is_array_of(c.gguf, ranks_key, GGUF_TYPE_INT32) ||
                       gguf_get_arr_n(c.gguf, ranks_key) != static_cast<size_t>(n) ||
                       !is_array_of(c.gguf, shapes_key, GGUF_TYPE_INT64)))) {
            fail("GGUF pemrik exact tensor shape metadata is invalid");
        }
        const int32_t * ranks = exact ? static_cast<const int32_t *>(gguf_get_arr_data(c.gguf, ranks_key)) : nullptr;
        const int64_t * dims = exact ? static_cast<const int64_t *>(gguf_get_arr_data(c.gguf, shapes_key)) : nullptr;
        const size_t dims_count = exact ? gguf_get_arr_n(c.gguf, shapes_key) : 0;

        // Position in the flat shapes array of the next tensor's first dim. It never passes
        // dims_count, so the subtraction in the rank check cannot wrap.
        size_t cursor = 0;
        for (int64_t i = 0; i < n; ++i) {
            GgufTensorInfo info;
            info.gguf_name = gguf_get_tensor_name(c.gguf, i);
            info.name = names_key >= 0 ? gguf_get_arr_str(c.gguf, names_key, i) : info.gguf_name;
            info.type = gguf_get_tensor_type(c.gguf, i);
            info.dtype = dtype_for_dade_type(info.type);
            info.offset = gguf_get_tensor_offset(c.gguf, i);
            info.size = gguf_get_tensor_size(c.gguf, i);
            const dade_tensor * meta = dade_get_tensor(c.meta, info.gguf_name.c_str());
            if (meta == nullptr) {
                fail("GGUF tensor metadata is missing: " + info.gguf_name);
            }
            if (!exact) {
                // The library puts the innermost dim first, so the dims are pushed in reverse: ne
                // of 512, 80, 1, 1 becomes [80, 512].
                for (int d = dade_n_dims(meta) - 1; d >= 0; --d) {
                    info.shape.push_back(meta->ne[d]);
                }
            } else {
                // The unsigned cast lets one comparison refuse negative ranks too: -1 becomes
                // 4294967295, which is above 4.
                const uint32_t rank = static_cast<uint32_t>(ranks[i]);
                if (rank > 4 || rank > dims_count - cursor) {
                    fail("GGUF contains invalid exact tensor dimensions");
                }
                info.shape.assign(dims + cursor, dims + cursor + rank);
                cursor += rank;
                check_exact_shape(info, dade_nelements(meta));
            }
            // The index is taken before the push, so infos_.size() is the position this entry is
            // about to get.
            if (!index_.emplace(info.name, infos_.size()).second) {
                fail("GGUF contains duplicate logical tensor name: " + info.name);
            }
            infos_.push_back(std::move(info));
        }
        // The ranks must use up the shapes array exactly. Ranks 3 and 1 consume four dims, so a
        // fifth means the arrays do not belong together.
        if (exact && cursor != dims_count) {
            fail("GGUF exact tensor shape metadata has trailing dimensions");
        }
        // The metadata is released before the whole file is loaded. The pointers are cleared so
        // that the destructor of c does not free them a second time.
        gguf_free(c.gguf);
        c.gguf = nullptr;
        dade_free(c.meta);
        c.meta = nullptr;
        storage_ = io::read_binary_blob(path_);
    }

    const std::filesystem::path & source_path() const override { return path_; }

    bool has_tensor(std::string_view name) const override { return index_.count(std::string(name)) != 0; }

    TensorMetadata require_metadata(std::string_view name) const override {
        const GgufTensorInfo & info = require_info(name);
        return {info.name, info.dtype, info.shape};
    }

    std::vector<TensorMetadata> tensors() const override {
        std::vector<TensorMetadata> out;
        out.reserve(infos_.size());
        for (const GgufTensorInfo & info : infos_) {
            out.push_back({info.name, info.dtype, info.shape});
        }
        sort_by_name(out);
        return out;
    }

    void release_storage() const override { storage_.reset(); }

    RawTensorData require_tensor_data(std::string_view name) const override {
        const GgufTensorInfo & info = require_info(name);
        const uint8_t * data = require_data_range(info);
        RawTensorData raw{info.name, info.dtype, info.shape, std::vector<uint8_t>(data, data + info.size)};
        // data points into storage_, so the range is given up only after raw holds its own copy.
        storage_.discard_range(data_offset_ + info.offset, info.size);
        return raw;
    }

    std::vector<float> require_f32(std::string_view name,
                                   const std::optional<std::vector<int64_t>> & expected) const override {
        const RawTensorData raw = require_tensor_data(name);
        validate_expected_shape(name, raw.shape, expected);
        // The info is needed again for its dade_type, since the raw data carries the type only as
        // a dtype string.
        const GgufTensorInfo & info = require_info(name);
        return decode_tensor_data_f32(name, decode_shape(raw.shape), info.type, raw.bytes.data(), raw.bytes.size());
    }

    // Only a missing tensor gives an empty result; one that is present with the wrong shape still
    // fails as in require_f32.
    std::optional<std::vector<float>> optional_f32(
        std::string_view name, const std::optional<std::vector<int64_t>> & expected) const override {
        if (!has_tensor(name)) {
            return std::nullopt;
        }
        return require_f32(name, expected);
    }

    void set_backend_tensor(dade_tensor * tensor, std::string_view name, TensorStorageType storage_type,
                            const std::vector<int64_t> & shape) const override {
        const GgufTensorInfo & info = require_info(name);
        validate_expected_shape(name, info.shape, shape);
        const core::TensorShape target = shape_from_dims(shape);
        const dade_type type = dade_type_for_tensor_storage(resolve_tensor_storage_type(*this, name, storage_type));
        const uint8_t * data = require_data_range(info);
        // Equal types pass the stored bytes through unchanged, after a size check. Otherwise the
        // values are decoded to floats and encoded again in the target type.
        if (type == info.type) {
            validate_raw_tensor_byte_size(name, target, type, info.size);
            set_tensor_bytes(tensor, data, info.size, name);
        } else {
            const std::vector<uint8_t> bytes(data, data + info.size);
            const std::vector<float> values = decode_tensor_data_f32(name, target, info.type, bytes.data(), bytes.size());
            set_backend_tensor_from_f32(tensor, name, values, target, type);
        }
        storage_.discard_range(data_offset_ + info.offset, info.size);
    }

    void set_backend_f32_tensor(dade_tensor * tensor, std::string_view name,
                                const std::vector<int64_t> & shape) const override {
        set_backend_tensor(tensor, name, TensorStorageType::f32, shape);
    }

    int64_t require_i64_scalar(std::string_view name) const override {
        const GgufTensorInfo & info = require_info(name);
        // Eight bytes of I64 is exactly one element, so shape [1] is accepted as well as rank 0.
        // Other integer types are refused, not converted.
        if (info.type != DADE_TYPE_I64 || info.size != 8) {
            fail("tensor is not an I64 scalar: " + std::string(name));
        }
        return read_le_i64(require_data_range(info));
    }

private:
    // Exact dims must be positive (rank 0 is a scalar) and describe as many
    // elements as the stored tensor holds.
    static void check_exact_shape(const GgufTensorInfo & info, int64_t stored_elements) {
        int64_t count = 1;
        for (int64_t d : info.shape) {
            // The overflow check keeps huge dims from wrapping round to a matching count. For [1,
            // 80, 512] the count is 40960, equal to a stored 80 by 512 tensor.
            if (d < 1 || __builtin_mul_overflow(count, d, &count)) {
                fail("GGUF contains invalid exact tensor dimensions");
            }
        }
        if (count != stored_elements) {
            fail("GGUF exact tensor shape element count mismatch: " + info.name);
        }
    }

    const GgufTensorInfo & require_info(std::string_view name) const {
        auto it = index_.find(std::string(name));
        if (it == index_.end()) {
            fail("missing tensor: " + std::string(name));
        }
        return infos_[it->second];
    }

    // The returned pointer is valid only while storage_ keeps its bytes, so it must not be used
    // after release_storage.
    const uint8_t * require_data_range(const GgufTensorInfo & info) const {
        if (storage_.empty()) {
            storage_ = io::read_binary_blob(path_);
        }
        const uint64_t size = storage_.size();
        // Each test makes the next subtraction safe, and no sum is formed that could overflow.
        // With a 1000-byte file, data at 200 and offset 700, 100 bytes remain, so a size of 101
        // fails.
        if (data_offset_ > size || info.offset > size - data_offset_ ||
            info.size > size - data_offset_ - info.offset) {
            fail("GGUF tensor data range is out of bounds: " + info.name);
        }
        return storage_.data() + data_offset_ + info.offset;
    }

    std::filesystem::path path_;
    uint64_t data_offset_ = 0;
    // Kept in file order. index_ stores positions in it, so tensors() sorts a copy instead.
    std::vector<GgufTensorInfo> infos_;
    std::unordered_map<std::string, size_t> index_;
    // Mutable because const reads load it on demand and release_storage empties it.
    mutable io::BinaryBlob storage_;
};

}  // namespace

TensorSourcePtr open_gguf_source(const std::filesystem::path & path) {
    return std::make_shared<GgufTensorSource>(path);
}

}  // namespace engine::assets
