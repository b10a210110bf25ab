// Typed transfer between host vectors and backend tensors. Before any byte
// moves, every path refuses a null tensor and one that has no backend
// memory (the library would abort on it), and a typed writer refuses a
// tensor whose own element type is not the one it writes, whatever the
// value declares: a declared f32 over an f16 tensor would otherwise write
// four bytes per element into a two-byte buffer.
#include "framework/core/tensor_io.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "dade-backend.h"

namespace engine::core {

namespace {

// Accepts null because require_count builds its message before the tensor pointer has been
// checked.
std::string tensor_name(const dade_tensor * t) { return t ? std::string(t->name) : std::string("<null>"); }

// Both pointers are tested, since a tensor record can exist before memory is assigned to it;
// weight_store.cpp, for example, creates its tensors that way and gives them a buffer in upload().
void require_backend_tensor(const char * op, const dade_tensor * t) {
    if (t == nullptr) {
        throw std::runtime_error(std::string(op) + " requires non-null tensor");
    }
    if (t->buffer == nullptr || t->data == nullptr) {
        throw std::runtime_error(std::string(op) + " requires a tensor allocated in a backend buffer: '" +
                                 tensor_name(t) + "'");
    }
}

// Reads t without a null test, so it must come after require_backend_tensor. If the library has no
// name for the stored type, the message shows its number instead.
void require_stored_type(const char * op, const dade_tensor * t, dade_type type) {
    if (t->type != type) {
        const char * have = dade_type_name(t->type);
        throw std::runtime_error(std::string(op) + " tensor '" + tensor_name(t) + "' stores " +
                                 (have ? have : std::to_string(static_cast<int>(t->type))) + ", not " +
                                 dade_type_name(type));
    }
}

// Counts elements, not bytes, and wants an exact match: shape [2, 3] takes 6 values, and 5 or 7
// are refused. Partial writes go through write_tensor_f32_slice.
void require_count(const char * op, const TensorValue & value, size_t count) {
    const int64_t n = value.shape.num_elements();
    if (static_cast<int64_t>(count) != n) {
        throw std::runtime_error(std::string(op) + " value count does not match tensor shape for tensor '" +
                                 tensor_name(value.tensor) + "': expected " + std::to_string(n) + ", got " +
                                 std::to_string(count));
    }
}

// The declared-type, count, tensor and stored-type checks shared by the
// float writers, in the order their messages are documented.
void check_float_write(const char * op, const char * type_text, dade_type type, const TensorValue & value,
                       size_t count) {
    if (value.type != type) {
        throw std::runtime_error(std::string(op) + " requires " + type_text + " tensor");
    }
    // The first two checks use only the value's declared fields, so they can run before the
    // pointer is known to be good; the stored-type check at the end dereferences it.
    require_count(op, value, count);
    require_backend_tensor(op, value.tensor);
    require_stored_type(op, value.tensor, type);
}

}  // namespace

// The count has been matched to the shape by the time it is scaled to bytes, so the write starts
// at offset 0 and covers the whole logical shape.
void write_tensor_f32(const TensorValue & value, const float * data, size_t count) {
    check_float_write("write_tensor_f32", "DADE_TYPE_F32", DADE_TYPE_F32, value, count);
    dade_backend_tensor_set(value.tensor, data, 0, count * sizeof(float));
}

void write_tensor_f32(const TensorValue & value, const std::vector<float> & data) {
    write_tensor_f32(value, data.data(), data.size());
}

// Overwrites a run of elements and leaves the others alone. Offset and count are in elements of
// the flattened tensor, with the last logical dim varying fastest.
void write_tensor_f32_slice(const TensorValue & value, size_t offset, const float * data, size_t count) {
    const char * op = "write_tensor_f32_slice";
    if (value.type != DADE_TYPE_F32) {
        throw std::runtime_error("write_tensor_f32_slice requires DADE_TYPE_F32 tensor");
    }
    const size_t n = static_cast<size_t>(value.shape.num_elements());
    // Comparing count with n - offset avoids the overflow that offset + count could hit, and the
    // first test keeps the subtraction from wrapping. With n = 10 and offset = 8, a count of 2
    // passes and 3 throws. An offset equal to n passes only with a count of 0.
    if (offset > n || count > n - offset) {
        throw std::runtime_error("write_tensor_f32_slice range exceeds tensor shape");
    }
    require_backend_tensor(op, value.tensor);
    require_stored_type(op, value.tensor, DADE_TYPE_F32);
    dade_backend_tensor_set(value.tensor, data, offset * sizeof(float), count * sizeof(float));
}

// Takes ordinary floats and narrows them into a temporary buffer of two-byte elements, so the byte
// length is computed from dade_fp16_t and not from float. The checks run first, so a refused write
// does no conversion.
void write_tensor_f16(const TensorValue & value, const float * data, size_t count) {
    check_float_write("write_tensor_f16", "DADE_TYPE_F16", DADE_TYPE_F16, value, count);
    std::vector<dade_fp16_t> buf(count);
    dade_fp32_to_fp16_row(data, buf.data(), static_cast<int64_t>(count));
    dade_backend_tensor_set(value.tensor, buf.data(), 0, count * sizeof(dade_fp16_t));
}

void write_tensor_f16(const TensorValue & value, const std::vector<float> & data) {
    write_tensor_f16(value, data.data(), data.size());
}

void write_tensor_bf16(const TensorValue & value, const float * data, size_t count) {
    check_float_write("write_tensor_bf16", "DADE_TYPE_BF16", DADE_TYPE_BF16, value, count);
    std::vector<dade_bf16_t> buf(count);
    dade_fp32_to_bf16_row(data, buf.data(), static_cast<int64_t>(count));
    dade_backend_tensor_set(value.tensor, buf.data(), 0, count * sizeof(dade_bf16_t));
}

void write_tensor_bf16(const TensorValue & value, const std::vector<float> & data) {
    write_tensor_bf16(value, data.data(), data.size());
}

// Picks the writer from the declared type. That writer then compares the tensor's stored type as
// well, so a value that declares f16 over an f32 tensor still throws. Integer and quantized types
// are refused.
void write_tensor_float(const TensorValue & value, const float * data, size_t count) {
    switch (value.type) {
        case DADE_TYPE_BF16: return write_tensor_bf16(value, data, count);
        case DADE_TYPE_F16: return write_tensor_f16(value, data, count);
        case DADE_TYPE_F32: return write_tensor_f32(value, data, count);
        default: throw std::runtime_error("write_tensor_float supports only f32/f16/bf16 tensors");
    }
}

void write_tensor_float(const TensorValue & value, const std::vector<float> & data) {
    write_tensor_float(value, data.data(), data.size());
}

// Integers are written as they are, without conversion. The order of checks follows the float
// writers: declared type, count, backend memory, stored type.
void write_tensor_i32(const TensorValue & value, const int32_t * data, size_t count) {
    const char * op = "write_tensor_i32";
    if (value.type != DADE_TYPE_I32) {
        throw std::runtime_error("write_tensor_i32 requires DADE_TYPE_I32 tensor");
    }
    if (static_cast<int64_t>(count) != value.shape.num_elements()) {
        throw std::runtime_error("write_tensor_i32 value count does not match tensor shape");
    }
    require_backend_tensor(op, value.tensor);
    require_stored_type(op, value.tensor, DADE_TYPE_I32);
    dade_backend_tensor_set(value.tensor, data, 0, count * sizeof(int32_t));
}

void write_tensor_i32(const TensorValue & value, const std::vector<int32_t> & data) {
    write_tensor_i32(value, data.data(), data.size());
}

// Copies raw bytes that must already be in the tensor's own format. Neither the declared type nor
// the logical shape is consulted; the byte count alone has to match. This makes it usable for
// types that the typed writers refuse, such as quantized ones.
void write_tensor_bytes(const TensorValue & value, const std::vector<uint8_t> & bytes) {
    const char * op = "write_tensor_bytes";
    // Null is tested here, ahead of require_backend_tensor, because dade_nbytes needs a tensor to
    // measure.
    if (value.tensor == nullptr) {
        throw std::runtime_error("write_tensor_bytes requires non-null tensor");
    }
    const size_t n = dade_nbytes(value.tensor);
    if (bytes.size() != n) {
        throw std::runtime_error("write_tensor_bytes byte count does not match tensor '" + tensor_name(value.tensor) +
                                 "': expected " + std::to_string(n) + ", got " + std::to_string(bytes.size()));
    }
    require_backend_tensor(op, value.tensor);
    dade_backend_tensor_set(value.tensor, bytes.data(), 0, n);
}

// Reads elements without converting them, so T must have the same size as one element of the
// expected type. The code compares the type tag but not this pairing; a new instantiation has to
// get it right. The output is resized to the element count, and any earlier contents are replaced.
template <typename T>
void read_tensor_typed_into(const dade_tensor * tensor, dade_type expected, std::vector<T> & out) {
    require_backend_tensor("read_tensor_typed", tensor);
    if (tensor->type != expected) {
        throw std::runtime_error("read_tensor_typed type mismatch");
    }
    out.resize(static_cast<size_t>(dade_nelements(tensor)));
    const size_t nbytes = dade_nbytes(tensor);
    // When elements are packed back to back, the backend bytes are already the wanted array and
    // can be fetched straight into the output.
    if (dade_is_contiguous(tensor) && tensor->nb[0] == sizeof(T)) {
        dade_backend_tensor_get(const_cast<dade_tensor *>(tensor), out.data(), 0, nbytes);
        return;
    }
    // Strided tensors are fetched once as a raw block and gathered on the host, which avoids a
    // backend transfer for each element.
    std::vector<uint8_t> raw(nbytes, 0);
    dade_backend_tensor_get(const_cast<dade_tensor *>(tensor), raw.data(), 0, nbytes);
    size_t k = 0;
    for (int64_t i3 = 0; i3 < tensor->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < tensor->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < tensor->ne[1]; i1++) {
                for (int64_t i0 = 0; i0 < tensor->ne[0]; i0++) {
                    // Strides are in bytes. With ne {2, 3} and nb {4, 16}, element i0 = 1, i1 = 2
                    // sits at 4 + 32 = 36, yet lands at index 5 of the output because the padding
                    // between rows is dropped.
                    const size_t off = i0 * tensor->nb[0] + i1 * tensor->nb[1] + i2 * tensor->nb[2] + i3 * tensor->nb[3];
                    // Copying bytes avoids reading a T through a pointer into a byte buffer, which
                    // could break alignment and aliasing rules.
                    std::memcpy(&out[k++], raw.data() + off, sizeof(T));
                }
            }
        }
    }
}

// The header only declares the template and its body lives here, so these are the element types
// other source files can link against. Reading a new type needs another line in this list.
template void read_tensor_typed_into<float>(const dade_tensor *, dade_type, std::vector<float> &);
template void read_tensor_typed_into<int>(const dade_tensor *, dade_type, std::vector<int> &);
template void read_tensor_typed_into<uint16_t>(const dade_tensor *, dade_type, std::vector<uint16_t> &);
template void read_tensor_typed_into<dade_bf16_t>(const dade_tensor *, dade_type, std::vector<dade_bf16_t> &);

void read_tensor_f32_into(const dade_tensor * tensor, std::vector<float> & out) {
    read_tensor_typed_into<float>(tensor, DADE_TYPE_F32, out);
}

void read_tensor_i32_into(const dade_tensor * tensor, std::vector<int32_t> & out) {
    read_tensor_typed_into<int>(tensor, DADE_TYPE_I32, out);
}

// Fetches the half-precision bits as plain 16-bit integers, then views them as dade_fp16_t for the
// row conversion. This relies on both types having the same size. Strided input is already
// gathered by then, so the conversion sees one dense row.
void read_tensor_f16_into(const dade_tensor * tensor, std::vector<float> & out) {
    std::vector<uint16_t> raw;
    read_tensor_typed_into<uint16_t>(tensor, DADE_TYPE_F16, raw);
    out.resize(raw.size());
    dade_fp16_to_fp32_row(reinterpret_cast<const dade_fp16_t *>(raw.data()), out.data(), static_cast<int64_t>(raw.size()));
}

void read_tensor_bf16_into(const dade_tensor * tensor, std::vector<float> & out) {
    std::vector<dade_bf16_t> raw;
    read_tensor_typed_into<dade_bf16_t>(tensor, DADE_TYPE_BF16, raw);
    out.resize(raw.size());
    dade_bf16_to_fp32_row(raw.data(), out.data(), static_cast<int64_t>(raw.size()));
}

// Chooses by the type the tensor stores, since no declared type is available here. The backend
// check comes first because the switch dereferences the pointer.
void read_tensor_float_into(const dade_tensor * tensor, std::vector<float> & out) {
    require_backend_tensor("read_tensor_float", tensor);
    switch (tensor->type) {
        case DADE_TYPE_BF16: return read_tensor_bf16_into(tensor, out);
        case DADE_TYPE_F16: return read_tensor_f16_into(tensor, out);
        case DADE_TYPE_F32: return read_tensor_f32_into(tensor, out);
        default: throw std::runtime_error("read_tensor_float supports only f32/f16/bf16 tensors");
    }
}

// Returns the tensor's memory as it lies, in its stored type. Unlike the typed readers it does not
// gather strides, so the bytes of a strided view keep their gaps.
void read_tensor_bytes_into(const dade_tensor * tensor, std::vector<uint8_t> & out) {
    if (tensor == nullptr) {
        throw std::runtime_error("read_tensor_bytes requires non-null tensor");
    }
    require_backend_tensor("read_tensor_bytes", tensor);
    const size_t n = dade_nbytes(tensor);
    out.resize(n, 0);
    dade_backend_tensor_get(const_cast<dade_tensor *>(tensor), out.data(), 0, n);
}

// These by-value forms start with a fresh vector on each call; the _into forms let a caller that
// reads repeatedly reuse one vector's storage.
std::vector<float> read_tensor_f32(const dade_tensor * t) { std::vector<float> v; read_tensor_f32_into(t, v); return v; }
std::vector<float> read_tensor_f16(const dade_tensor * t) { std::vector<float> v; read_tensor_f16_into(t, v); return v; }
std::vector<float> read_tensor_bf16(const dade_tensor * t) { std::vector<float> v; read_tensor_bf16_into(t, v); return v; }
std::vector<float> read_tensor_float(const dade_tensor * t) { std::vector<float> v; read_tensor_float_into(t, v); return v; }
std::vector<int32_t> read_tensor_i32(const dade_tensor * t) { std::vector<int32_t> v; read_tensor_i32_into(t, v); return v; }
std::vector<uint8_t> read_tensor_bytes(const dade_tensor * t) { std::vector<uint8_t> v; read_tensor_bytes_into(t, v); return v; }

void round_f32_to_bf16_in_place(float * data, size_t count) {
    if (count == 0) {
        return;
    }
    std::vector<dade_bf16_t> buf(count);
    dade_fp32_to_bf16_row(data, buf.data(), static_cast<int64_t>(count));
    dade_bf16_to_fp32_row(buf.data(), data, static_cast<int64_t>(count));
}

void round_f32_to_bf16_in_place(std::vector<float> & data) { round_f32_to_bf16_in_place(data.data(), data.size()); }

}  // namespace engine::core
