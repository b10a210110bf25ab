// Weight files for the audio engine's tests: tiny seeded tensors (dims of
// at most 64) written as safetensors files with the engine's own writer, as
// GGUF packages with the package writer's "pemrik.*" keys (through the GGUF
// file builder), and as sharded indexes. The values of a tensor are seeded
// by its name, so every copy of a tensor has the same bytes and a test can
// recompute what a file holds. Grows with each audio model family.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dade.h"
#include "framework/io/safetensors.h"

namespace gguf_test_files {
class GgufBuilder;
}

namespace audio_weights {

struct Weight {
    std::string name;
    std::string dtype;           // safetensors dtype ("F32", "F16", "BF16", "Q8_0", "I64", ...)
    std::vector<int64_t> shape;  // outermost first
};

// Seeded values in [-1, 1) for the tensor's element count.
std::vector<float> values_of(const Weight & w);
int64_t element_count(const std::vector<int64_t> & shape);
// The stored bytes of a weight: its seeded values in the dtype (floats
// converted with the library's row conversions, quantised types quantised
// along the last dim, integer dtypes the values times 100 truncated).
std::vector<uint8_t> bytes_of(const Weight & w);

engine::io::SafeTensorWriteEntry entry_of(const Weight & w);
void write_safetensors(const std::filesystem::path & path, const std::vector<Weight> & weights);

struct GgufWeight {
    std::string name;            // logical name
    dade_type type = DADE_TYPE_F32;
    std::vector<int64_t> shape;  // logical dims, outermost first
};

struct GgufPackageOptions {
    // "pemrik.tensor_names": logical names, GGUF names then "tensor.<i>".
    bool names = true;
    // "pemrik.tensor_ranks" and "pemrik.tensor_shapes" from the shapes.
    bool exact_shapes = true;
    // Runs on the builder last, before the file is written (extra or
    // spoilt keys).
    std::function<void(gguf_test_files::GgufBuilder &)> tweak;
};

// Writes the package with the GGUF file builder (f32, f16 and quantised
// tensors hold seeded values, others pattern bytes); returns the stored
// bytes of every tensor in order.
std::vector<std::vector<uint8_t>> write_gguf_package(const std::filesystem::path & path,
                                                     const std::vector<GgufWeight> & weights,
                                                     const GgufPackageOptions & options = {});

// {"weight_map": {name: shard, ...}} with optional extra members.
void write_shard_index(const std::filesystem::path & path, const std::map<std::string, std::string> & weight_map);

}  // namespace audio_weights
