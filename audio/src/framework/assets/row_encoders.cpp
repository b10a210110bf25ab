// Row encoders. Quantisation walks a tensor in chunks of about 1 Mi values
// so that each library call stays bounded; chunks do not change the result.
// Every shape product is formed with overflow checks, and only types the
// library can actually quantise reach it (its chunk quantiser ends the
// process on any other).
#include "framework/assets/row_encoders.h"

#include "dade-quantize.h"

#include <algorithm>
#include <stdexcept>

namespace engine::assets {

namespace {

[[noreturn]] void fail(const std::string & message) { throw std::runtime_error(message); }

// The block-quantised types with a row quantiser that needs no importance
// weights.
bool has_row_quantizer(dade_type type) {
    switch (type) {
        case DADE_TYPE_Q4_0:
        case DADE_TYPE_Q4_1:
        case DADE_TYPE_Q5_0:
        case DADE_TYPE_Q5_1:
        case DADE_TYPE_Q8_0:
        case DADE_TYPE_Q2_K:
        case DADE_TYPE_Q3_K:
        case DADE_TYPE_Q4_K:
        case DADE_TYPE_Q5_K:
        case DADE_TYPE_Q6_K:
        case DADE_TYPE_TQ1_0:
        case DADE_TYPE_TQ2_0:
        case DADE_TYPE_IQ4_NL:
        case DADE_TYPE_IQ4_XS:
        case DADE_TYPE_MXFP4:
        case DADE_TYPE_NVFP4:
        case DADE_TYPE_Q1_0:
            return true;
        default:
            return false;
    }
}

bool is_named_type(dade_type type) {
    if (static_cast<int>(type) < 0 || static_cast<int>(type) >= DADE_TYPE_COUNT) {
        return false;
    }
    const char * name = dade_type_name(type);
    // removed ids keep a placeholder text but no block size
    return name != nullptr && *name != '\0' && dade_blck_size(type) > 0;
}

}  // namespace

std::string dtype_for_dade_type(dade_type type) {
    if (!is_named_type(type)) {
        fail("GGUF tensor has an unknown dade type");
    }
    std::string name = dade_type_name(type);
    for (char & c : name) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return name;
}

namespace {

// One library row conversion over all values, two bytes a value.
template <typename Half>
std::vector<uint8_t> convert_all(const std::vector<float> & values, void (*convert)(const float *, Half *, int64_t)) {
    static_assert(sizeof(Half) == 2);
    std::vector<uint8_t> out(values.size() * sizeof(Half));
    if (!values.empty()) {
        convert(values.data(), reinterpret_cast<Half *>(out.data()), static_cast<int64_t>(values.size()));
    }
    return out;
}

}  // namespace

std::vector<uint8_t> f16_bytes(const std::vector<float> & values) {
    return convert_all<dade_fp16_t>(values, dade_fp32_to_fp16_row);
}

std::vector<uint8_t> bf16_bytes(const std::vector<float> & values) {
    return convert_all<dade_bf16_t>(values, dade_fp32_to_bf16_row);
}

int64_t quantize_rows_per_chunk(int64_t row) {
    const int64_t rows = row > 0 ? 1048576 / row : 1;
    return rows > 0 ? rows : 1;
}

std::vector<uint8_t> quantize_f32_rows(std::string_view name, const std::vector<float> & values,
                                       std::span<const int64_t> dims, dade_type type) {
    const std::string n(name);
    if (!is_named_type(type) || !dade_is_quantized(type)) {
        fail("tensor quantization target is not a quantized dade type");
    }
    if (dade_quantize_requires_imatrix(type)) {
        fail("tensor quantization target requires an importance matrix: " + n);
    }
    if (!has_row_quantizer(type)) {
        fail("tensor quantization target has no row quantizer: " + n);
    }
    if (dims.size() < 2) {
        fail("quantized tensor must have rank >= 2: " + n);
    }
    const int64_t row = dims.back();
    if (row % dade_blck_size(type) != 0) {
        fail("quantized tensor row size is not divisible by block size: " + n);
    }
    int64_t rows = 1;
    int64_t count = 0;
    bool valid = row > 0;
    for (size_t i = 0; i + 1 < dims.size() && valid; ++i) {
        valid = dims[i] > 0 && !__builtin_mul_overflow(rows, dims[i], &rows);
    }
    valid = valid && !__builtin_mul_overflow(rows, row, &count) && static_cast<uint64_t>(count) == values.size();
    if (!valid) {
        fail("quantized tensor shape does not match F32 value count: " + n);
    }

    const size_t row_size = dade_row_size(type, row);
    std::vector<uint8_t> out(row_size * static_cast<size_t>(rows));
    dade_quantize_init(type);
    const int64_t per_chunk = quantize_rows_per_chunk(row);
    size_t written = 0;
    for (int64_t first = 0; first < rows; first += per_chunk) {
        const int64_t nrows = std::min(per_chunk, rows - first);
        written += dade_quantize_chunk(type, values.data(), out.data(), first * row, nrows, row, nullptr);
    }
    if (written != out.size()) {
        fail("quantized tensor byte size mismatch: " + n);
    }
    return out;
}

}  // namespace engine::assets
