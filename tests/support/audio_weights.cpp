// Writes the audio engine's test weight files; see audio_weights.h.
#include "audio_weights.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "gguf.h"
#include "gguf_builder.h"

namespace audio_weights {

namespace {

// Maps ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s) {
    for (char & c : s) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return s;
}

// Matches against the library's own type names, ignoring case. A block size above 1 is what counts
// as quantised here, so plain types never match. The null check must come first, since lower
// builds a string from the name.
dade_type quantised_type(const std::string & dtype) {
    const std::string d = lower(dtype);
    for (int t = 0; t < DADE_TYPE_COUNT; ++t) {
        const char * name = dade_type_name(dade_type(t));
        if (name && dade_blck_size(dade_type(t)) > 1 && lower(name) == d) return dade_type(t);
    }
    throw std::runtime_error("audio_weights: no quantised type " + dtype);
}

template <typename T>
std::vector<uint8_t> ints(const std::vector<float> & v) {
    std::vector<uint8_t> out(v.size() * sizeof(T));
    for (size_t i = 0; i < v.size(); ++i) {
        const T x = T(v[i] * 100.0f);
        std::memcpy(out.data() + i * sizeof(T), &x, sizeof(T));
    }
    return out;
}

// Accepts short and long spellings in either case. The shape matters only for quantised types; the
// others are converted as one flat run.
std::vector<uint8_t> encode(const std::string & dtype, const std::vector<float> & v,
                            const std::vector<int64_t> & shape) {
    const std::string d = lower(dtype);
    const int64_t n = int64_t(v.size());
    if (d == "f32" || d == "float32") {
        std::vector<uint8_t> out(v.size() * 4);
        // An empty vector may hand out a null pointer, which memcpy must not receive even for zero
        // bytes.
        if (n) std::memcpy(out.data(), v.data(), out.size());
        return out;
    }
    if (d == "f16" || d == "float16" || d == "fp16") {
        std::vector<uint8_t> out(v.size() * 2);
        dade_fp32_to_fp16_row(v.data(), reinterpret_cast<dade_fp16_t *>(out.data()), n);
        return out;
    }
    if (d == "bf16" || d == "bfloat16") {
        std::vector<uint8_t> out(v.size() * 2);
        dade_fp32_to_bf16_row(v.data(), reinterpret_cast<dade_bf16_t *>(out.data()), n);
        return out;
    }
    if (d == "i8" || d == "int8") return ints<int8_t>(v);
    if (d == "i16" || d == "int16") return ints<int16_t>(v);
    if (d == "i32" || d == "int32") return ints<int32_t>(v);
    if (d == "i64" || d == "int64") return ints<int64_t>(v);
    // Any name not matched above has to be a quantised type, otherwise this throws.
    const dade_type t = quantised_type(dtype);
    // Rows follow the last dim: shape {4, 64} gives 4 rows of 64 values. A scalar's empty shape
    // counts as one row, and a last dim of 0 gives no rows instead of a division by zero.
    const int64_t row = shape.empty() ? n : shape.back();
    const int64_t rows = row ? n / row : 0;
    std::vector<uint8_t> out(size_t(rows) * dade_row_size(t, row));
    if (rows) dade_quantize_chunk(t, v.data(), out.data(), 0, rows, row, nullptr);
    return out;
}

}  // namespace

// An empty shape yields 1, the single value of a scalar; a dim of 0 yields 0.
int64_t element_count(const std::vector<int64_t> & shape) {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    return n;
}

// The dtype plays no part in the draw, so an F32 and an F16 weight of one name start from the same
// numbers and differ only by conversion.
std::vector<float> values_of(const Weight & w) {
    return gguf_test_files::seeded_values(w.name, size_t(element_count(w.shape)));
}

std::vector<uint8_t> bytes_of(const Weight & w) { return encode(w.dtype, values_of(w), w.shape); }

engine::io::SafeTensorWriteEntry entry_of(const Weight & w) { return {w.name, w.dtype, w.shape, bytes_of(w)}; }

void write_safetensors(const std::filesystem::path & path, const std::vector<Weight> & weights) {
    std::vector<engine::io::SafeTensorWriteEntry> entries;
    for (const Weight & w : weights) entries.push_back(entry_of(w));
    engine::io::write_safetensors_file(path, entries);
}

// Scaling happens on the floats, before any conversion, so the dtype's rounding applies to the
// scaled values.
ValuedWeight scaled(const Weight & w, float scale) {
    std::vector<float> v = values_of(w);
    for (float & x : v) x *= scale;
    return {w, std::move(v)};
}

// Encodes the values carried by each weight and never redraws them, so their count must match the
// shape.
void write_safetensors(const std::filesystem::path & path, const std::vector<ValuedWeight> & weights,
                       const engine::io::SafeTensorMetadata & metadata) {
    std::vector<engine::io::SafeTensorWriteEntry> entries;
    for (const ValuedWeight & w : weights) {
        entries.push_back({w.weight.name, w.weight.dtype, w.weight.shape, encode(w.weight.dtype, w.values, w.weight.shape)});
    }
    engine::io::write_safetensors_file(path, entries, metadata);
}

namespace {

gguf_test_files::TensorSpec gguf_spec(const GgufWeight & w, const std::string & gguf_name) {
    gguf_test_files::TensorSpec spec;
    spec.name = gguf_name;
    spec.type = w.type;
    spec.seed_name = w.name;  // the same values as a safetensors weight of that name
    // GGUF lists dims innermost first, so {258, 1, 256} becomes {256, 1, 258}; the data order is
    // unchanged.
    spec.ne.assign(w.shape.rbegin(), w.shape.rend());
    // A scalar is stored as one dim of 1. Its true rank of 0 survives only in the rank list of
    // write_gguf_package.
    if (spec.ne.empty()) spec.ne.push_back(1);
    // the builder seeds floats and quantised types; other types get pattern bytes
    spec.seeded = w.type == DADE_TYPE_F32 || w.type == DADE_TYPE_F16 || dade_is_quantized(w.type);
    spec.scale = w.scale;
    spec.offset = w.offset;
    // Explicit values replace the seeded ones for F32 only and are stored as given, without scale
    // or offset. For other types the values field is ignored.
    if (!w.values.empty() && w.type == DADE_TYPE_F32) {
        spec.seeded = false;
        spec.bytes.resize(w.values.size() * sizeof(float));
        std::memcpy(spec.bytes.data(), w.values.data(), spec.bytes.size());
    }
    return spec;
}

}  // namespace

std::vector<std::vector<uint8_t>> write_gguf_package(const std::filesystem::path & path,
                                                     const std::vector<GgufWeight> & weights,
                                                     const GgufPackageOptions & options) {
    gguf_test_files::GgufBuilder b;
    std::vector<std::vector<uint8_t>> data;
    std::vector<std::string> names;
    std::vector<int32_t> ranks;
    std::vector<int64_t> dims;
    for (size_t i = 0; i < weights.size(); ++i) {
        const GgufWeight & w = weights[i];
        // the builder writes the bytes drawn here instead of drawing them
        // again (the full-size song autoencoder holds 265 MB of them)
        gguf_test_files::TensorSpec spec = gguf_spec(w, options.names ? "tensor." + std::to_string(i) : w.name);
        // Has to precede add_tensor, so that the builder and the returned list hold the same
        // bytes.
        spec.bytes = gguf_test_files::tensor_bytes(spec);
        data.push_back(spec.bytes);
        b.add_tensor(spec);
        names.push_back(w.name);
        ranks.push_back(int32_t(w.shape.size()));
        // All shapes share one flat list that the ranks cut apart: {2, 3} and {4} give dims 2, 3,
        // 4 with ranks 2, 1. A scalar adds rank 0 and no dims, which tells it from {1}.
        dims.insert(dims.end(), w.shape.begin(), w.shape.end());
    }
    // Entry i is the logical name of "tensor.<i>", so this list must keep the order in which the
    // tensors were added.
    if (options.names) b.set_arr_str("pemrik.tensor_names", names);
    if (options.exact_shapes) {
        b.set_arr_i32("pemrik.tensor_ranks", ranks);
        b.set_arr("pemrik.tensor_shapes", GGUF_TYPE_INT64, dims.data(), dims.size());
    }
    if (options.tweak) options.tweak(b);
    if (!b.write(path.string())) throw std::runtime_error("audio_weights: cannot write " + path.string());
    return data;
}

// The map iterates in key order, so equal contents give equal text. Names are written unescaped
// and must need no JSON escaping.
void write_shard_index(const std::filesystem::path & path, const std::map<std::string, std::string> & weight_map) {
    std::string text = "{\"metadata\": {\"total_size\": 0}, \"weight_map\": {";
    bool first = true;
    for (const auto & [name, shard] : weight_map) {
        text += (first ? "" : ", ") + std::string("\"") + name + "\": \"" + shard + "\"";
        first = false;
    }
    text += "}}\n";
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace audio_weights
