// The backend weight store: records first, one allocation, then the queued
// writes in order. See weight_store.h.
#include "framework/core/weight_store.h"

#include <cstring>
#include <stdexcept>

#include "dade-alloc.h"
#include "dade-quantize.h"

namespace engine::core {

using assets::TensorStorageType;

namespace {

// The noreturn mark tells the compiler that control stops here, so code after a failed check can
// rely on the condition it tested.
[[noreturn]] void fail(const std::string & message) { throw std::runtime_error(message); }

// Copies only the first rank entries, so the padding ones in the fixed array do not turn into
// extra dims. The order stays logical, outermost first.
std::vector<int64_t> dims_of(const TensorShape & shape) {
    return std::vector<int64_t>(shape.dims.begin(), shape.dims.begin() + static_cast<std::ptrdiff_t>(shape.rank));
}

}  // namespace

// Decides the element type a weight will really get, which may differ from the one requested.
// Native counts as f32 here; load paths that want the stored type resolve native before calling.
dade_type weight_dade_type_for_shape(TensorStorageType storage, const TensorShape & shape) {
    const dade_type type =
        storage == TensorStorageType::native ? DADE_TYPE_F32 : assets::dade_type_for_tensor_storage(storage);
    if (dade_is_quantized(type)) {
        const int64_t block = dade_blck_size(type);
        // Quantized rows are made of whole blocks, so a vector or a row that does not divide
        // evenly falls back to f32. With a block of 32, a last dim of 96 stays quantized, while 80
        // leaves a remainder of 16 and becomes f32.
        if (shape.rank <= 1 || shape.last_dim() % block != 0) return DADE_TYPE_F32;
    }
    return type;
}

// Sets up a context for tensor records only. The backend handle is kept for upload() and is not
// freed by the destructor, so it must stay usable until then.
BackendWeightStore::BackendWeightStore(dade_backend_t backend, BackendType backend_type, std::string name,
                                       size_t context_bytes, dade_backend_buffer_type_t buffer_type)
    : backend_(backend), backend_type_(backend_type), name_(std::move(name)), buffer_type_(buffer_type) {
    if (backend_ == nullptr) fail(name_ + " backend is not initialized");
    if (context_bytes == 0) fail(name_ + " context bytes must be non-zero");
    dade_init_params params{};
    params.mem_size = context_bytes;
    params.mem_buffer = nullptr;
    // With no_alloc set, context_bytes has to cover the tensor records and not the weight data,
    // which gets its memory in upload().
    params.no_alloc = true;
    context_.reset(dade_init(params));
    if (!context_) fail("failed to initialize " + name_ + " weight context");
}

// The buffer is released while the context with its tensor records still exists, and the context
// goes last. Tensor values handed out by the store point into that context, so they must not be
// used after the store is gone.
BackendWeightStore::~BackendWeightStore() {
    if (buffer_ != nullptr) dade_backend_buffer_free(buffer_);
    pending_.clear();
    context_.reset();
}

TensorValue BackendWeightStore::make_backend_tensor(const TensorShape & shape, dade_type type) {
    // The buffer is allocated once for the tensors present at that moment, so one added later
    // would never receive memory.
    if (buffer_ != nullptr) fail(name_ + " cannot add weights after upload");
    const auto dims = to_dade_dims(shape);
    dade_tensor * tensor = dade_new_tensor(context_.get(), type, static_cast<int>(shape.rank), dims.data());
    if (tensor == nullptr) fail("failed to create " + name_ + " weight tensor");
    return wrap_tensor(tensor, shape, type);
}

// The floats are copied into a byte vector owned by the queue, so the caller's data need not
// survive until upload(). The returned value can be used to build on straight away, but its
// contents are not there until upload() has run.
TensorValue BackendWeightStore::make_f32(const TensorShape & shape, std::vector<float> values) {
    TensorValue value = make_backend_tensor(shape, DADE_TYPE_F32);
    if (static_cast<int64_t>(values.size()) != shape.num_elements()) {
        fail(name_ + " F32 tensor value count does not match shape");
    }
    std::vector<uint8_t> bytes(values.size() * sizeof(float));
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    append_upload(value.tensor, std::move(bytes));
    return value;
}

// Queues finished bytes under kind 2, the branch of upload() that needs no source. Checking the
// size here reports a mismatch at the call that caused it, before any memory is allocated.
void BackendWeightStore::append_upload(dade_tensor * tensor, std::vector<uint8_t> bytes) {
    if (tensor == nullptr) fail(name_ + " cannot upload a null tensor");
    if (bytes.size() != dade_nbytes(tensor)) fail(name_ + " tensor byte size mismatch");
    PendingUpload entry;
    entry.tensor = tensor;
    entry.kind = 2;
    entry.bytes = std::move(bytes);
    pending_.push_back(std::move(entry));
}

TensorValue BackendWeightStore::load_f32_tensor(const assets::TensorSourcePtr & source, std::string_view name,
                                                const std::vector<int64_t> & dims) {
    const TensorShape shape = shape_from_dims(dims);
    TensorValue value = make_backend_tensor(shape, DADE_TYPE_F32);
    PendingUpload entry;
    entry.tensor = value.tensor;
    // The entry shares ownership of the source, because nothing is read until upload() and the
    // caller may have dropped its own pointer by then.
    entry.source = source;
    // The name is copied into a string, since the characters behind a string_view may be gone when
    // upload() runs.
    entry.tensor_name = std::string(name);
    entry.storage_type = TensorStorageType::f32;
    entry.expected_dims = dims;
    entry.kind = 1;
    pending_.push_back(std::move(entry));
    return value;
}

TensorValue BackendWeightStore::load_f32_tensor(const assets::TensorSourcePtr & source, std::string_view name,
                                                std::initializer_list<int64_t> dims) {
    return load_f32_tensor(source, name, std::vector<int64_t>(dims));
}

// Checks the rank first so that the message speaks of a weight tensor; from_dims then refuses dims
// of zero or less.
TensorShape BackendWeightStore::shape_from_dims(const std::vector<int64_t> & dims) {
    if (dims.empty() || dims.size() > 4) fail("weight tensor rank must be between 1 and 4");
    return TensorShape::from_dims(std::span<const int64_t>(dims.data(), dims.size()));
}

// Runs once, after all weights have been declared: it allocates memory for the whole context, then
// fills the tensors in the order they were queued. An explicit buffer type takes precedence over
// the backend's default.
void BackendWeightStore::upload() {
    if (buffer_ != nullptr) fail(name_ + " weights were already uploaded");
    dade_backend_buffer_t buffer = buffer_type_ != nullptr
                                       ? dade_backend_alloc_ctx_tensors_from_buft(context_.get(), buffer_type_)
                                       : dade_backend_alloc_ctx_tensors(context_.get(), backend_);
    if (buffer == nullptr) fail("failed to allocate " + name_ + " backend weight buffer");
    // Stored before the writes begin, so if one of them throws, the destructor still frees the
    // buffer. A second upload() is then refused, as is adding weights.
    buffer_ = buffer;
    dade_backend_buffer_set_usage(buffer_, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
    for (PendingUpload & entry : pending_) {
        // Kind 0 asks the source for a given storage type, kind 1 asks it for f32, and any other
        // kind carries its own bytes.
        if (entry.kind == 0) {
            entry.source->set_backend_tensor(entry.tensor, entry.tensor_name, entry.storage_type, entry.expected_dims);
        } else if (entry.kind == 1) {
            entry.source->set_backend_f32_tensor(entry.tensor, entry.tensor_name, entry.expected_dims);
        } else {
            upload_bytes(entry.tensor, entry.bytes);
            // Swapping with an empty vector gives the memory back at once, whereas clear() would
            // keep the capacity. Host memory therefore shrinks as the loop advances instead of
            // staying full until the end.
            std::vector<uint8_t>().swap(entry.bytes);
        }
        // The source's last holder may be this entry; let it go as soon as
        // the tensor is written.
        entry.source.reset();
    }
    pending_.clear();
    pending_.shrink_to_fit();
}

void BackendWeightStore::upload_bytes(dade_tensor * tensor, const std::vector<uint8_t> & bytes) const {
    if (tensor == nullptr) fail(name_ + " cannot upload a null tensor");
    if (bytes.size() != dade_nbytes(tensor)) fail(name_ + " tensor byte size mismatch");
    if (!bytes.empty()) dade_backend_tensor_set(tensor, bytes.data(), 0, bytes.size());
}

TensorValue BackendWeightStore::load_tensor(const assets::TensorSourcePtr & source, std::string_view name,
                                            TensorStorageType storage, std::initializer_list<int64_t> dims) {
    return load_tensor(source, name, storage, std::vector<int64_t>(dims));
}

// Fixes the element type and creates the record now, but leaves the data in the source until
// upload(). The source must not be null, since its metadata may be needed to resolve the type.
TensorValue BackendWeightStore::load_tensor(const assets::TensorSourcePtr & source, std::string_view name,
                                            TensorStorageType storage, const std::vector<int64_t> & dims) {
    const TensorShape shape = shape_from_dims(dims);
    TensorStorageType resolved = backend_safe_loaded_storage_type(*source, name, storage);
    const dade_type type = weight_dade_type_for_shape(resolved, shape);
    // If the shape forced a fallback to f32, the storage type passed to the source must follow, or
    // it would be asked for quantized data to fill an f32 tensor. A quantized request for a rank-1
    // weight takes this path.
    if (type == DADE_TYPE_F32) resolved = TensorStorageType::f32;
    TensorValue value = make_backend_tensor(shape, type);
    PendingUpload entry;
    entry.tensor = value.tensor;
    entry.source = source;
    entry.tensor_name = std::string(name);
    entry.storage_type = resolved;
    entry.expected_dims = dims;
    entry.kind = 0;
    pending_.push_back(std::move(entry));
    return value;
}

// An explicit request is returned unchanged; only native is resolved, from the dtype recorded in
// the source. On Vulkan and Metal a stored bf16 becomes f16, while other backends keep it.
TensorStorageType BackendWeightStore::backend_safe_loaded_storage_type(const assets::TensorSource & source,
                                                                       std::string_view name,
                                                                       TensorStorageType requested) const {
    if (requested != TensorStorageType::native) return requested;
    const TensorStorageType stored = assets::tensor_storage_type_for_dtype(source.require_metadata(name).dtype);
    if ((backend_type_ == BackendType::vulkan || backend_type_ == BackendType::metal) &&
        stored == TensorStorageType::bf16) {
        return TensorStorageType::f16;
    }
    return stored;
}

// For weights computed on the host. Unlike load_tensor, it converts or quantizes at once and
// queues the resulting bytes. Native storage gives f32 here, as there is no source whose type
// could be used.
TensorValue BackendWeightStore::make_from_f32(const TensorShape & shape, TensorStorageType storage,
                                              std::vector<float> values) {
    const dade_type type = weight_dade_type_for_shape(storage, shape);
    TensorValue value = make_backend_tensor(shape, type);
    if (static_cast<int64_t>(values.size()) != shape.num_elements()) {
        fail(name_ + " derived tensor value count does not match shape");
    }
    append_upload(value.tensor, values_to_bytes(shape, type, values));
    return value;
}

// Encodes floats in the tensor's element type; append_upload then checks the length against the
// tensor. Types that are neither f32, f16, bf16 nor quantized are refused.
std::vector<uint8_t> BackendWeightStore::values_to_bytes(const TensorShape & shape, dade_type type,
                                                         const std::vector<float> & values) const {
    const auto n = static_cast<int64_t>(values.size());
    if (type == DADE_TYPE_F32) {
        std::vector<uint8_t> out(values.size() * sizeof(float));
        if (n) std::memcpy(out.data(), values.data(), out.size());
        return out;
    }
    if (type == DADE_TYPE_F16) {
        std::vector<uint8_t> out(values.size() * 2);
        dade_fp32_to_fp16_row(values.data(), reinterpret_cast<dade_fp16_t *>(out.data()), n);
        return out;
    }
    if (type == DADE_TYPE_BF16) {
        std::vector<uint8_t> out(values.size() * 2);
        dade_fp32_to_bf16_row(values.data(), reinterpret_cast<dade_bf16_t *>(out.data()), n);
        return out;
    }
    if (!dade_is_quantized(type)) fail(name_ + " unsupported derived tensor storage type");
    // The quantizer is called below with a null importance matrix, so types that depend on one
    // have to be stopped first.
    if (dade_quantize_requires_imatrix(type)) fail(name_ + " derived tensor storage type requires an importance matrix");
    if (shape.rank < 2) fail(name_ + " cannot quantize rank-1 derived tensor");
    // Quantization works row by row along the last logical dim, which is the library's fastest
    // one. Shape [4, 8, 64] is handled as 32 rows of 64 values, and the output holds 32 times the
    // encoded size of one row.
    const int64_t row = shape.last_dim();
    if (row % dade_blck_size(type) != 0) fail(name_ + " derived tensor row size is not divisible by quant block size");
    const int64_t rows = shape.prefix_elements();
    std::vector<uint8_t> out(static_cast<size_t>(rows) * dade_row_size(type, row), 0);
    const size_t written = dade_quantize_chunk(type, values.data(), out.data(), 0, rows, row, nullptr);
    if (written != out.size()) fail(name_ + " derived quantized tensor byte size mismatch");
    return out;
}

// Loads a weight whose shape in the source differs from the one the model wants. The source is
// read during this call, so it may be released afterwards, but the bytes occupy host memory until
// upload().
TensorValue BackendWeightStore::load_tensor_as_shape(const assets::TensorSource & source, std::string_view name,
                                                     TensorStorageType storage,
                                                     const std::vector<int64_t> & source_dims,
                                                     const TensorShape & target) {
    TensorStorageType resolved = backend_safe_loaded_storage_type(source, name, storage);
    // The target shape decides the type, because its last dim is the row length that must fit the
    // quantization block. The source's own last dim may be different.
    const dade_type type = weight_dade_type_for_shape(resolved, target);
    if (type == DADE_TYPE_F32) resolved = TensorStorageType::f32;
    TensorValue value = make_backend_tensor(target, type);
    assets::TensorData data = require_tensor_as_shape(source, name, resolved, source_dims, target);
    append_upload(value.tensor, std::move(data.bytes));
    return value;
}

assets::TensorData BackendWeightStore::require_tensor_as_shape(const assets::TensorSource & source,
                                                               std::string_view name, TensorStorageType storage,
                                                               const std::vector<int64_t> & source_dims,
                                                               const TensorShape & target) const {
    if (source_dims.empty() || source_dims.size() > 4) fail(name_ + " source tensor rank must be between 1 and 4");
    const size_t s = source_dims.size();
    const size_t t = target.rank;
    // Ranks 2 and 3 may be exchanged, while 1 and 4 must stay the same. Source dims [512, 64, 1]
    // can load as [512, 64], but [64] cannot load as [64, 1].
    const bool allowed = (s == 1 && t == 1) || ((s == 2 || s == 3) && (t == 2 || t == 3)) || (s == 4 && t == 4);
    if (!allowed) fail(name_ + " unsupported tensor reshape rank");
    return source.require_tensor_as_shape(name, storage, source_dims, dims_of(target));
}

}  // namespace engine::core
