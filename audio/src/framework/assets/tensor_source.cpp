// The tensor source interface: storage-type tables, shape and byte-size
// checks, decoding stored bytes to f32, encoding f32 values to a target
// type, and uploads into backend tensors. Every check runs before the
// backend tensor is written, so a failed upload leaves it untouched.
// Element counts and byte sizes are formed with overflow checks: dims come
// from files.
#include "framework/assets/tensor_source.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "dade-backend.h"
#include "framework/assets/row_encoders.h"
#include "framework/assets/tensor_source_detail.h"

namespace engine::assets {

namespace detail {

// Several functions below end in this call with no return after it, so it must always throw.
void fail(const std::string & message) { throw std::runtime_error(message); }

// Changes only A to Z and leaves other bytes alone, so the result does not depend on the locale:
// "BF16" becomes "bf16".
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char & c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

core::TensorShape shape_from_dims(std::span<const int64_t> dims) {
    // This has to come before the copy below, which has no bound of its own.
    if (dims.size() < 1 || dims.size() > 4) {
        fail("tensor rank must be between 1 and 4");
    }
    core::TensorShape shape;
    shape.rank = dims.size();
    std::copy(dims.begin(), dims.end(), shape.dims.begin());
    // with_last_dim runs the shape record's own positivity check
    return shape.with_last_dim(shape.dims[shape.rank - 1]);
}

// Gives a scalar, stored with no dims, the shape {1}, so the size checks count one element for it.
core::TensorShape decode_shape(const std::vector<int64_t> & dims) {
    static const int64_t one[1] = {1};
    return dims.empty() ? shape_from_dims(one) : shape_from_dims(dims);
}

void validate_expected_shape(std::string_view name, const std::vector<int64_t> & stored,
                             const std::optional<std::vector<int64_t>> & expected) {
    // The comparison is exact, with no allowance for equal element counts: {6} does not match {2,
    // 3} or {1, 6}.
    if (expected && *expected != stored) {
        fail("tensor shape mismatch for " + std::string(name));
    }
}

// Tells callers whether stored bytes can be used as they are. Only the spellings listed here
// count, in either case: "F32" matches, while "float32" or an unknown dtype gives false instead of
// throwing and sends the caller down the f32 conversion route.
bool raw_dtype_matches_dade_type(std::string_view dtype, dade_type type) {
    struct Pair {
        const char * dtype;
        dade_type type;
    };
    static const Pair pairs[] = {
        {"f32", DADE_TYPE_F32},   {"f16", DADE_TYPE_F16},   {"bf16", DADE_TYPE_BF16}, {"i8", DADE_TYPE_I8},
        {"q4_0", DADE_TYPE_Q4_0}, {"q4_1", DADE_TYPE_Q4_1}, {"q5_0", DADE_TYPE_Q5_0}, {"q5_1", DADE_TYPE_Q5_1},
        {"q8_0", DADE_TYPE_Q8_0}, {"q2_k", DADE_TYPE_Q2_K}, {"q3_k", DADE_TYPE_Q3_K}, {"q4_k", DADE_TYPE_Q4_K},
        {"q5_k", DADE_TYPE_Q5_K}, {"q6_k", DADE_TYPE_Q6_K}, {"nvfp4", DADE_TYPE_NVFP4},
    };
    const std::string lowered = lower_ascii(dtype);
    for (const Pair & p : pairs) {
        if (lowered == p.dtype) {
            return p.type == type;
        }
    }
    return false;
}

namespace {

// Rows of the last dim times the type's row size; nullopt when the row is
// not whole blocks or the product overflows.
std::optional<size_t> row_bytes(const core::TensorShape & shape, dade_type type) {
    const int64_t row = shape.last_dim();
    const int64_t block = dade_blck_size(type);
    // The test for block <= 0 comes first so that the remainder never divides by zero. With blocks
    // of 32 values, a last dim of 64 passes and 48 is refused.
    if (block <= 0 || row % block != 0) {
        return std::nullopt;
    }
    // Multiplies all dims but the last: {4, 3, 10} gives 12 rows. For f32 dims {2, 3} there are 2
    // rows of 12 bytes, 24 in total.
    size_t rows = 1;
    for (size_t i = 0; i + 1 < shape.rank; ++i) {
        if (__builtin_mul_overflow(rows, static_cast<size_t>(shape.dims[i]), &rows)) {
            return std::nullopt;
        }
    }
    size_t total = 0;
    if (__builtin_mul_overflow(rows, dade_row_size(type, row), &total)) {
        return std::nullopt;
    }
    return total;
}

// Starts the product at the element size, so the overflow check covers bytes and not just
// elements: {2, 3} with size 2 gives 12. The casts to size_t rely on the positive dims that
// shape_from_dims lets through.
std::optional<size_t> element_bytes(const core::TensorShape & shape, size_t element_size) {
    size_t total = element_size;
    for (size_t i = 0; i < shape.rank; ++i) {
        if (__builtin_mul_overflow(total, static_cast<size_t>(shape.dims[i]), &total)) {
            return std::nullopt;
        }
    }
    return total;
}

size_t element_count(const core::TensorShape & shape, std::string_view name) {
    const std::optional<size_t> n = element_bytes(shape, 1);
    if (!n) {
        fail("tensor byte size mismatch for " + std::string(name));
    }
    return *n;
}

}  // namespace

void validate_raw_tensor_byte_size(std::string_view name, const core::TensorShape & shape, dade_type type,
                                   size_t byte_count) {
    const std::optional<size_t> expected = row_bytes(shape, type);
    // An empty result, from partial blocks or overflow, is reported in the same way as a plain
    // size difference.
    if (!expected || *expected != byte_count) {
        fail("tensor byte size mismatch for " + std::string(name));
    }
}

// Turns stored bytes into one float per element. BF16, F16 and F32 are handled directly for every
// rank; other types go row by row through the library's conversion table. In each case byte_count
// must equal what shape and type imply before a byte is read.
std::vector<float> decode_tensor_data_f32(std::string_view name, const core::TensorShape & shape, dade_type type,
                                          const uint8_t * bytes, size_t byte_count) {
    const std::string n(name);
    // Shared by the two 16-bit types, which differ only in the label and the converter. A shape of
    // {3} needs 6 bytes and yields 3 floats.
    auto halves = [&](const char * label, void (*convert)(const uint16_t *, float *, int64_t)) {
        const std::optional<size_t> want = element_bytes(shape, 2);
        if (!want || *want != byte_count) {
            fail(std::string("invalid ") + label + " tensor byte size: " + n);
        }
        std::vector<float> out(byte_count / 2);
        if (!out.empty()) {
            convert(reinterpret_cast<const uint16_t *>(bytes), out.data(), static_cast<int64_t>(out.size()));
        }
        return out;
    };
    switch (type) {
        case DADE_TYPE_BF16:
            return halves("BF16", [](const uint16_t * s, float * d, int64_t k) {
                dade_bf16_to_fp32_row(reinterpret_cast<const dade_bf16_t *>(s), d, k);
            });
        case DADE_TYPE_F16:
            return halves("F16", [](const uint16_t * s, float * d, int64_t k) {
                dade_fp16_to_fp32_row(reinterpret_cast<const dade_fp16_t *>(s), d, k);
            });
        case DADE_TYPE_F32: {
            const std::optional<size_t> want = element_bytes(shape, 4);
            if (!want || *want != byte_count) {
                fail("invalid F32 tensor byte size: " + n);
            }
            std::vector<float> out(byte_count / 4);
            if (byte_count) {
                // Copied rather than cast, since bytes may not be aligned for float; the test
                // above keeps a possibly null pointer away from memcpy when there is nothing to
                // copy.
                std::memcpy(out.data(), bytes, byte_count);
            }
            return out;
        }
        default:
            break;
    }
    const dade_type_traits * traits = dade_get_type_traits(type);
    // A type can be known to the library and still have no float conversion, so both cases are
    // refused here.
    if (traits == nullptr || traits->to_float == nullptr) {
        fail("tensor type is not readable as F32 data: " + n);
    }
    // Applies to every type that reaches this path, so a one-dimensional tensor of such a type is
    // refused even when its byte count would fit.
    if (shape.rank < 2) {
        fail("quantized tensor must have rank >= 2: " + n);
    }
    const std::optional<size_t> want = row_bytes(shape, type);
    if (!want || *want != byte_count) {
        fail("quantized tensor byte size mismatch: " + n);
    }
    const int64_t row = shape.last_dim();
    const int64_t rows = shape.prefix_elements();
    const size_t row_size = dade_row_size(type, row);
    std::vector<float> out(element_count(shape, name));
    for (int64_t r = 0; r < rows; ++r) {
        // Input advances in bytes and output in values. For dims {2, 64}, row 1 is read from bytes
        // + row_size and written from out[64] on.
        traits->to_float(bytes + static_cast<size_t>(r) * row_size, out.data() + r * row, row);
    }
    return out;
}

// Only the default branch uses shape, because quantized blocks are laid out per row. The other
// branches encode however many values they are given, so a wrong count shows up later, in the size
// check of set_tensor_bytes.
std::vector<uint8_t> encode_f32_tensor_data(std::string_view name, const std::vector<float> & values,
                                            const core::TensorShape & shape, dade_type type) {
    switch (type) {
        case DADE_TYPE_BF16:
            return bf16_bytes(values);
        case DADE_TYPE_F16:
            return f16_bytes(values);
        case DADE_TYPE_F32: {
            std::vector<uint8_t> out(values.size() * sizeof(float));
            if (!values.empty()) {
                std::memcpy(out.data(), values.data(), out.size());
            }
            return out;
        }
        default:
            return quantize_f32_rows(name, values, shape, type);
    }
}

void set_tensor_bytes(dade_tensor * tensor, const void * data, size_t byte_count, std::string_view name) {
    // The null test has to come first, because the size and buffer checks both use the tensor.
    if (tensor == nullptr) {
        fail("cannot upload to a null backend tensor: " + std::string(name));
    }
    // Only byte counts are compared, not types, so the caller must have encoded the data for the
    // tensor's own type.
    if (byte_count != dade_nbytes(tensor)) {
        fail("backend tensor byte size mismatch for " + std::string(name));
    }
    // The library's write ends the process for a tensor outside any buffer.
    if (tensor->buffer == nullptr) {
        fail("backend tensor has no buffer: " + std::string(name));
    }
    dade_backend_tensor_set(tensor, data, 0, byte_count);
}

void set_backend_tensor_from_f32(dade_tensor * tensor, std::string_view name, const std::vector<float> & values,
                                 const core::TensorShape & shape, dade_type type, std::vector<uint8_t> * out) {
    // F32 values are uploaded from the vector itself, and a byte copy is made only when the caller
    // asked for one in out.
    if (type == DADE_TYPE_F32) {
        set_tensor_bytes(tensor, values.data(), values.size() * sizeof(float), name);
        if (out) {
            out->resize(values.size() * sizeof(float));
            if (!values.empty()) {
                std::memcpy(out->data(), values.data(), out->size());
            }
        }
        return;
    }
    std::vector<uint8_t> bytes = encode_f32_tensor_data(name, values, shape, type);
    set_tensor_bytes(tensor, bytes.data(), bytes.size(), name);
    // Filled after the upload, so out keeps its old contents when the upload throws; bytes can be
    // moved because nothing reads it any more.
    if (out) {
        *out = std::move(bytes);
    }
}

// Builds the value from p[7] down to p[0], so the result does not depend on the host's byte order
// or on alignment. Bytes 5, 1 and six zeros give 1 * 256 + 5 = 261. The caller must supply 8
// readable bytes.
int64_t read_le_i64(const uint8_t * p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return static_cast<int64_t>(v);
}

void sort_by_name(std::vector<TensorMetadata> & list) {
    // Plain string order, not numeric: "layer.10" comes before "layer.2", and "Z" before "a".
    std::sort(list.begin(), list.end(), [](const auto & a, const auto & b) { return a.name < b.name; });
}

}  // namespace detail

using namespace detail;

namespace {

// One storage type with two separate spelling lists: parse_names for what a caller may request,
// dtype_names for what a file may declare.
struct StorageRow {
    TensorStorageType type;
    dade_type dade;
    std::initializer_list<const char *> parse_names;
    std::initializer_list<const char *> dtype_names;
};

// The native row has no dtype spellings, so no file dtype resolves to it, and its DADE_TYPE_COUNT
// is only a filler that dade_type_for_tensor_storage refuses to return. A new type also needs
// entries in raw_dtype_matches_dade_type, or its bytes take the f32 route, and in
// dade_type_for_tensor_dtype.
const StorageRow kStorageRows[] = {
    {TensorStorageType::native, DADE_TYPE_COUNT, {"native", "source", "auto", "orig", "original"}, {}},
    {TensorStorageType::f32, DADE_TYPE_F32, {"f32", "float32"}, {"f32", "float32"}},
    {TensorStorageType::f16, DADE_TYPE_F16, {"f16", "float16", "fp16"}, {"f16", "float16", "fp16"}},
    {TensorStorageType::bf16, DADE_TYPE_BF16, {"bf16", "bfloat16"}, {"bf16", "bfloat16"}},
    {TensorStorageType::i8, DADE_TYPE_I8, {}, {"i8", "int8"}},
    {TensorStorageType::q4_0, DADE_TYPE_Q4_0, {"q4_0"}, {"q4_0"}},
    {TensorStorageType::q4_1, DADE_TYPE_Q4_1, {"q4_1"}, {"q4_1"}},
    {TensorStorageType::q5_0, DADE_TYPE_Q5_0, {"q5_0"}, {"q5_0"}},
    {TensorStorageType::q5_1, DADE_TYPE_Q5_1, {"q5_1"}, {"q5_1"}},
    {TensorStorageType::q2_k, DADE_TYPE_Q2_K, {"q2_k"}, {"q2_k"}},
    {TensorStorageType::q3_k, DADE_TYPE_Q3_K, {"q3_k"}, {"q3_k"}},
    {TensorStorageType::q4_k, DADE_TYPE_Q4_K, {"q4_k"}, {"q4_k"}},
    {TensorStorageType::q5_k, DADE_TYPE_Q5_K, {"q5_k"}, {"q5_k"}},
    {TensorStorageType::q6_k, DADE_TYPE_Q6_K, {"q6_k"}, {"q6_k"}},
    {TensorStorageType::q8_0, DADE_TYPE_Q8_0, {"q8_0"}, {"q8_0"}},
    {TensorStorageType::nvfp4, DADE_TYPE_NVFP4, {"nvfp4"}, {"nvfp4"}},
};

template <typename Names>
const StorageRow * find_row(std::string_view text, Names names) {
    // The names argument selects which spelling column is searched. The table is lower case, so
    // the text is lowered first, and the returned pointer refers to static data that outlives the
    // call.
    const std::string lowered = lower_ascii(text);
    for (const StorageRow & row : kStorageRows) {
        for (const char * spelling : row.*names) {
            if (lowered == spelling) {
                return &row;
            }
        }
    }
    return nullptr;
}

}  // namespace

// Accepts requested spellings only: "auto" gives native and "FP16" gives f16, while "i8" throws
// because its row has no parse names.
TensorStorageType parse_tensor_storage_type(std::string_view text) {
    const StorageRow * row = find_row(text, &StorageRow::parse_names);
    if (row == nullptr) {
        fail("unsupported tensor storage type: " + std::string(text));
    }
    return row->type;
}

// Except for i8, the name of a listed type can be parsed back to the same type. The view points at
// a string literal, so it stays valid.
std::string_view tensor_storage_type_name(TensorStorageType storage_type) {
    for (const StorageRow & row : kStorageRows) {
        if (row.type != storage_type) continue;
        // The name is the first spelling: i8 has only dtype spellings.
        return row.parse_names.size() != 0 ? *row.parse_names.begin() : *row.dtype_names.begin();
    }
    return "unknown";
}

// Never returns native. Dtypes such as I64 or BOOL have no storage type and throw.
TensorStorageType tensor_storage_type_for_dtype(std::string_view dtype) {
    const StorageRow * row = find_row(dtype, &StorageRow::dtype_names);
    if (row == nullptr) {
        fail("unsupported native tensor dtype: " + std::string(dtype));
    }
    return row->type;
}

dade_type dade_type_for_tensor_storage(TensorStorageType storage_type) {
    // Checked before the loop, which would otherwise match the native row and return its filler
    // value.
    if (storage_type == TensorStorageType::native) {
        fail("native tensor storage type must be resolved before creating a dade tensor");
    }
    for (const StorageRow & row : kStorageRows) {
        if (row.type == storage_type) {
            return row.dade;
        }
    }
    // Every named enumerator has a row, so only a value cast from some other integer gets here.
    fail("unknown tensor storage type");
}

// Several dtypes can share a result: "bool" and "int8" both give DADE_TYPE_I8, so the stored dtype
// cannot be recovered from it. Listing a dtype here does not make it a storage type.
dade_type dade_type_for_tensor_dtype(std::string_view dtype) {
    struct Row {
        const char * dtype;
        dade_type type;
    };
    static const Row rows[] = {
        {"f32", DADE_TYPE_F32},   {"float32", DADE_TYPE_F32}, {"f16", DADE_TYPE_F16},  {"float16", DADE_TYPE_F16},
        {"fp16", DADE_TYPE_F16},  {"bf16", DADE_TYPE_BF16},   {"bfloat16", DADE_TYPE_BF16}, {"i8", DADE_TYPE_I8},
        {"int8", DADE_TYPE_I8},   {"bool", DADE_TYPE_I8},     {"boolean", DADE_TYPE_I8}, {"i16", DADE_TYPE_I16},
        {"int16", DADE_TYPE_I16}, {"i32", DADE_TYPE_I32},     {"int32", DADE_TYPE_I32}, {"i64", DADE_TYPE_I64},
        {"int64", DADE_TYPE_I64}, {"q4_0", DADE_TYPE_Q4_0},   {"q4_1", DADE_TYPE_Q4_1}, {"q5_0", DADE_TYPE_Q5_0},
        {"q5_1", DADE_TYPE_Q5_1}, {"q8_0", DADE_TYPE_Q8_0},   {"q2_k", DADE_TYPE_Q2_K}, {"q3_k", DADE_TYPE_Q3_K},
        {"q4_k", DADE_TYPE_Q4_K}, {"q5_k", DADE_TYPE_Q5_K},   {"q6_k", DADE_TYPE_Q6_K}, {"nvfp4", DADE_TYPE_NVFP4},
    };
    const std::string lowered = lower_ascii(dtype);
    for (const Row & row : rows) {
        if (lowered == row.dtype) {
            return row.type;
        }
    }
    fail("unsupported tensor dtype for GGUF: " + std::string(dtype));
}

TensorStorageType resolve_tensor_storage_type(const TensorSource & source, std::string_view name,
                                              TensorStorageType storage_type) {
    // An explicit type returns without asking the source, so a missing tensor is noticed here only
    // for native.
    if (storage_type != TensorStorageType::native) {
        return storage_type;
    }
    return tensor_storage_type_for_dtype(source.require_metadata(name).dtype);
}

std::vector<float> tensor_data_to_f32(std::string_view name, const TensorData & data) {
    return decode_tensor_data_f32(name, data.shape, data.type, data.bytes.data(), data.bytes.size());
}

// Chunks are converted one after another on the calling thread and uploaded together once all are
// done. On that path shape is not consulted; the byte count must fit the tensor.
void set_backend_tensor_from_f32_parallel(dade_tensor * tensor, std::string_view name,
                                          const std::vector<float> & values, const core::TensorShape & shape,
                                          dade_type type, std::vector<uint8_t> * out) {
    constexpr size_t kChunked = size_t{1} << 20;
    constexpr size_t kChunk = 65536;
    // Small inputs and all other types take the ordinary route. Exactly 1048576 values is already
    // enough for chunking and makes 16 chunks.
    if (values.size() < kChunked || (type != DADE_TYPE_F16 && type != DADE_TYPE_BF16)) {
        set_backend_tensor_from_f32(tensor, name, values, shape, type, out);
        return;
    }
    std::vector<uint8_t> bytes(values.size() * 2);
    for (size_t first = 0; first < values.size(); first += kChunk) {
        // The last chunk may be short: 1100000 values make 16 full chunks and one of 51424.
        const int64_t n = static_cast<int64_t>(std::min(kChunk, values.size() - first));
        if (type == DADE_TYPE_F16) {
            // The cast comes before the addition, so first counts 16-bit elements: first = 65536
            // lands at byte 131072.
            dade_fp32_to_fp16_row(values.data() + first, reinterpret_cast<dade_fp16_t *>(bytes.data()) + first, n);
        } else {
            dade_fp32_to_bf16_row(values.data() + first, reinterpret_cast<dade_bf16_t *>(bytes.data()) + first, n);
        }
    }
    set_tensor_bytes(tensor, bytes.data(), bytes.size(), name);
    if (out) {
        *out = std::move(bytes);
    }
}

// ---- non-virtual members -------------------------------------------------

TensorDataF32 TensorSource::require_f32_tensor(std::string_view name) const {
    const std::vector<int64_t> dims = require_metadata(name).shape;
    // Runs before any data is read. A scalar's empty dims are refused here, although require_f32
    // can return one.
    const core::TensorShape shape = shape_from_dims(dims);
    return {shape, require_f32(name, std::optional<std::vector<int64_t>>(dims))};
}

TensorDataF32 TensorSource::require_f32_tensor(std::string_view name, std::initializer_list<int64_t> dims) const {
    std::vector<float> values = require_f32(name, dims);
    return {shape_from_dims(std::vector<int64_t>(dims)), std::move(values)};
}

std::vector<float> TensorSource::require_f32(std::string_view name, std::initializer_list<int64_t> dims) const {
    // Wrapping the list in an optional selects the virtual overload instead of calling this one
    // again. An empty list is still an expectation, that of a scalar.
    return require_f32(name, std::optional<std::vector<int64_t>>(std::vector<int64_t>(dims)));
}

TensorData TensorSource::require_tensor(std::string_view name, TensorStorageType storage_type,
                                        std::initializer_list<int64_t> dims) const {
    return require_tensor(name, storage_type, std::vector<int64_t>(dims));
}

TensorData TensorSource::require_tensor(std::string_view name, TensorStorageType storage_type,
                                        const std::vector<int64_t> & dims) const {
    // Without a reshape the steps are those of the reshaping read.
    return require_tensor_as_shape(name, storage_type, dims, dims);
}

TensorData TensorSource::require_tensor_as_shape(std::string_view name, TensorStorageType storage_type,
                                                 const std::vector<int64_t> & source_dims,
                                                 const std::vector<int64_t> & target_dims) const {
    const core::TensorShape target = shape_from_dims(target_dims);
    // Compares element counts before any data is read: {2, 6} to {3, 4} passes with 12 on both
    // sides. Empty source dims count as 1.
    int64_t source_count = 1;
    bool overflow = false;
    for (int64_t d : source_dims) {
        // Once a product has overflowed, the short circuit stops further multiplication and the
        // flag stays set.
        overflow = overflow || __builtin_mul_overflow(source_count, d, &source_count);
    }
    if (overflow || source_count != target.num_elements()) {
        fail("tensor source shape element count mismatch for " + std::string(name));
    }
    // Empty source dims can match a target of {1} above, but are refused here by the rank check.
    const core::TensorShape source_shape = shape_from_dims(source_dims);
    // Resolved before the read, so a native request for an unsupported dtype fails without loading
    // the bytes.
    const dade_type type = dade_type_for_tensor_storage(resolve_tensor_storage_type(*this, name, storage_type));
    RawTensorData raw = require_tensor_data(name);
    validate_expected_shape(name, raw.shape, source_dims);
    // Equal dims are required as well as equal types, because a new last dim changes where
    // quantized rows begin. Any reshape therefore goes through f32 values, even for plain f32
    // data.
    if (source_dims == target_dims && raw_dtype_matches_dade_type(raw.dtype, type)) {
        validate_raw_tensor_byte_size(name, target, type, raw.bytes.size());
        return {target, type, std::move(raw.bytes)};
    }
    const dade_type stored = dade_type_for_tensor_storage(tensor_storage_type_for_dtype(raw.dtype));
    const std::vector<float> values =
        decode_tensor_data_f32(name, source_shape, stored, raw.bytes.data(), raw.bytes.size());
    // Decoding used the source rows; encoding uses the target rows over the same values in the
    // same order.
    return {target, type, encode_f32_tensor_data(name, values, target, type)};
}

std::optional<TensorDataF32> TensorSource::optional_f32_tensor(std::string_view name) const {
    // Only absence yields nullopt; failures while reading a tensor that is present still reach the
    // caller as exceptions.
    if (!has_tensor(name)) {
        return std::nullopt;
    }
    return require_f32_tensor(name);
}

std::optional<TensorDataF32> TensorSource::optional_f32_tensor(std::string_view name,
                                                               std::initializer_list<int64_t> dims) const {
    if (!has_tensor(name)) {
        return std::nullopt;
    }
    return require_f32_tensor(name, dims);
}

std::optional<RawTensorData> TensorSource::optional_tensor_data(std::string_view name) const {
    if (!has_tensor(name)) {
        return std::nullopt;
    }
    return require_tensor_data(name);
}

std::optional<std::string> TensorSource::find_tensor_name(std::initializer_list<std::string_view> candidates) const {
    // The caller's order is the priority: the first candidate present wins, even if later ones
    // exist too.
    for (std::string_view c : candidates) {
        if (has_tensor(c)) {
            return std::string(c);
        }
    }
    return std::nullopt;
}

std::string TensorSource::require_tensor_name(std::initializer_list<std::string_view> candidates) const {
    std::optional<std::string> found = find_tensor_name(candidates);
    // An empty candidate list ends here as well.
    if (!found) {
        fail("none of the candidate tensor names were found");
    }
    return *found;
}

void TensorSource::set_backend_tensor(dade_tensor * tensor, std::string_view name, TensorStorageType storage_type,
                                      const std::vector<int64_t> & shape) const {
    if (shape.empty() || shape.size() > 4) {
        fail("tensor rank must be between 1 and 4");
    }
    // This default holds the whole tensor in memory before uploading; a source that can reach its
    // bytes directly overrides it. Passing the same dims twice leaves the untouched-bytes route
    // open.
    const TensorData data = require_tensor_as_shape(name, storage_type, shape, shape);
    set_tensor_bytes(tensor, data.bytes.data(), data.bytes.size(), name);
}

void TensorSource::set_backend_f32_tensor(dade_tensor * tensor, std::string_view name,
                                          const std::vector<int64_t> & shape) const {
    // There is no rank check here, so an empty shape is passed on as the expectation of a scalar.
    const std::vector<float> values = require_f32(name, std::optional<std::vector<int64_t>>(shape));
    set_tensor_bytes(tensor, values.data(), values.size() * sizeof(float), name);
}

}  // namespace engine::assets
