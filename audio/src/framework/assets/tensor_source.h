// Named tensors read from weight files. Every weight file (a safetensors
// file, a sharded index, a GGUF package or a namespace of one) is a
// TensorSource: it lists its tensors, hands out stored bytes, converts a
// tensor to f32 values or to a storage type a caller asks for, and uploads
// a tensor straight into a backend tensor. Stored bytes whose type already
// is the requested one pass through untouched; everything else goes through
// f32 values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dade.h"
#include "framework/core/tensor.h"

namespace engine::assets {

enum class TensorStorageType : int32_t {
    native = 0,
    f32 = 1,
    f16 = 2,
    bf16 = 3,
    i8 = 4,
    q4_0 = 5,
    q4_1 = 6,
    q5_0 = 7,
    q5_1 = 8,
    q2_k = 9,
    q3_k = 10,
    q4_k = 11,
    q5_k = 12,
    q6_k = 13,
    q8_0 = 14,
    nvfp4 = 15,
};

struct TensorMetadata {
    std::string name;
    std::string dtype;           // as the file names it
    std::vector<int64_t> shape;  // outermost first, as stored; empty for a scalar
};

struct RawTensorData {
    std::string name;
    std::string dtype;
    std::vector<int64_t> shape;
    std::vector<uint8_t> bytes;  // stored bytes, unchanged
};

struct TensorData {
    core::TensorShape shape;
    dade_type type = DADE_TYPE_F32;
    std::vector<uint8_t> bytes;
};

struct TensorDataF32 {
    core::TensorShape shape;
    std::vector<float> values;
};

class TensorSource {
public:
    virtual ~TensorSource() = default;

    virtual const std::filesystem::path & source_path() const = 0;
    virtual bool has_tensor(std::string_view name) const = 0;
    virtual TensorMetadata require_metadata(std::string_view name) const = 0;
    // Sorted by name, byte order.
    virtual std::vector<TensorMetadata> tensors() const = 0;
    // Drops cached file storage; later reads load it again.
    virtual void release_storage() const {}
    virtual RawTensorData require_tensor_data(std::string_view name) const = 0;
    // With an expected shape, the stored dims must equal it exactly.
    virtual std::vector<float> require_f32(std::string_view name,
                                           const std::optional<std::vector<int64_t>> & expected_shape) const = 0;
    virtual std::optional<std::vector<float>> optional_f32(
        std::string_view name, const std::optional<std::vector<int64_t>> & expected_shape) const = 0;
    // Uploads the tensor converted to storage_type; the requested dims must
    // be the stored ones.
    virtual void set_backend_tensor(dade_tensor * tensor, std::string_view name, TensorStorageType storage_type,
                                    const std::vector<int64_t> & shape) const;
    virtual void set_backend_f32_tensor(dade_tensor * tensor, std::string_view name,
                                        const std::vector<int64_t> & shape) const;
    virtual int64_t require_i64_scalar(std::string_view name) const = 0;

    TensorDataF32 require_f32_tensor(std::string_view name) const;
    TensorDataF32 require_f32_tensor(std::string_view name, std::initializer_list<int64_t> dims) const;
    std::vector<float> require_f32(std::string_view name, std::initializer_list<int64_t> dims) const;
    TensorData require_tensor(std::string_view name, TensorStorageType storage_type,
                              std::initializer_list<int64_t> dims) const;
    TensorData require_tensor(std::string_view name, TensorStorageType storage_type,
                              const std::vector<int64_t> & dims) const;
    TensorData require_tensor_as_shape(std::string_view name, TensorStorageType storage_type,
                                       const std::vector<int64_t> & source_dims,
                                       const std::vector<int64_t> & target_dims) const;
    std::optional<TensorDataF32> optional_f32_tensor(std::string_view name) const;
    std::optional<TensorDataF32> optional_f32_tensor(std::string_view name, std::initializer_list<int64_t> dims) const;
    std::optional<RawTensorData> optional_tensor_data(std::string_view name) const;
    std::optional<std::string> find_tensor_name(std::initializer_list<std::string_view> candidates) const;
    std::string require_tensor_name(std::initializer_list<std::string_view> candidates) const;
};

using TensorSourcePtr = std::shared_ptr<const TensorSource>;

TensorStorageType parse_tensor_storage_type(std::string_view text);
// The type's name ("native", "f32", ..., "nvfp4"); "unknown" off the table.
std::string_view tensor_storage_type_name(TensorStorageType storage_type);
TensorStorageType tensor_storage_type_for_dtype(std::string_view dtype);
dade_type dade_type_for_tensor_storage(TensorStorageType storage_type);
// A wider mapping than the storage types: integer and boolean dtypes too.
dade_type dade_type_for_tensor_dtype(std::string_view dtype);
TensorStorageType resolve_tensor_storage_type(const TensorSource & source, std::string_view name,
                                              TensorStorageType storage_type);
std::vector<float> tensor_data_to_f32(std::string_view name, const TensorData & data);
// From 1 Mi values, f16 and bf16 are converted in 64 Ki-value chunks into
// one buffer; out, when given, receives the uploaded bytes.
void set_backend_tensor_from_f32_parallel(dade_tensor * tensor, std::string_view name,
                                          const std::vector<float> & values, const core::TensorShape & shape,
                                          dade_type type, std::vector<uint8_t> * out = nullptr);

// Opening by path: the file name decides the kind of source.
TensorSourcePtr open_tensor_source(const std::filesystem::path & path);
// The namespace `prefix` of the source at path; the empty prefix is the
// whole source.
TensorSourcePtr open_tensor_source(const std::filesystem::path & path, std::string_view prefix);

// Shows the tensors "<prefix>/<name>" of source under "<name>".
TensorSourcePtr make_prefixed_tensor_source(TensorSourcePtr source, std::string_view prefix);

}  // namespace engine::assets
