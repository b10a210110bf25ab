// GGUF model files for tests, written with the project's own GGUF writer.
//
// GgufBuilder collects pairs and tensors (filled with a pattern seeded by the
// tensor's name, so every copy of a tensor has the same bytes) and writes one
// file. The free functions cut a model into split files, write shard sets and
// per-layer embedding tables, and spoil files in the ways loaders must catch.
#pragma once

#include "dade.h"
#include "gguf.h"
#include "table_fn.h"

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace gguf_test_files {

struct TensorSpec {
    std::string          name;
    dade_type            type = DADE_TYPE_F32;
    std::vector<int64_t> ne;
    // Finite values in [-1, 1] seeded by the name, stored in the type (f16
    // converted, quantised types quantised) instead of raw pattern bytes.
    bool seeded = false;
    // With seeded f32 data: element nan_at is a NaN.
    int64_t nan_at = -1;
    // Seeds the data (values or pattern bytes) in place of the name: a
    // tensor stored under another name keeps the bytes of its own.
    std::string seed_name = {};
    // Seeded values become value x scale + offset before conversion, so a
    // tensor can hold small weights or factors that must stay positive.
    float scale  = 1.0f;
    float offset = 0.0f;
    // Seeded values joined from several names, each (name, count) giving
    // the values of a tensor of that name and size: a fused tensor whose
    // rows are those of its parts, in order.
    std::vector<std::pair<std::string, int64_t>> seed_parts = {};
    // When not empty, the data as stored (tensor_nbytes bytes) in place of
    // seeded or pattern bytes: a table several files must hold alike.
    std::vector<uint8_t> bytes = {};
};

class GgufBuilder {
  public:
    GgufBuilder();
    ~GgufBuilder();
    GgufBuilder(const GgufBuilder &) = delete;
    GgufBuilder & operator=(const GgufBuilder &) = delete;

    // The pairs, for any gguf_set_* call.
    gguf_context * kv() { return ctx_; }

    GgufBuilder & set_str(const std::string & key, const std::string & v);
    GgufBuilder & set_u16(const std::string & key, uint16_t v);
    GgufBuilder & set_u32(const std::string & key, uint32_t v);
    GgufBuilder & set_i32(const std::string & key, int32_t v);
    GgufBuilder & set_f32(const std::string & key, float v);
    GgufBuilder & set_bool(const std::string & key, bool v);

    // Arrays; strings may hold any bytes but a zero.
    GgufBuilder & set_arr_str(const std::string & key, const std::vector<std::string> & v);
    GgufBuilder & set_arr_i32(const std::string & key, const std::vector<int32_t> & v);
    GgufBuilder & set_arr_f32(const std::string & key, const std::vector<float> & v);
    GgufBuilder & set_arr_u8(const std::string & key, const std::vector<uint8_t> & v);
    GgufBuilder & set_arr(const std::string & key, gguf_type type, const void * data, size_t n);

    GgufBuilder & add_tensor(const TensorSpec & spec);
    GgufBuilder & add_tensors(const std::vector<TensorSpec> & specs);

    const std::vector<TensorSpec> & tensors() const { return specs_; }

    // The whole file; false when it cannot be written.
    bool write(const std::string & path) const;
    std::vector<uint8_t> bytes() const;
    // Sixteen hexadecimal digits that change with anything write() would
    // write differently (the keys and values, every tensor's spec, the way
    // the data is made), read from the specs without making the data: a
    // name for a file made from this builder that stays valid while its
    // content does.
    std::string content_key() const;

  private:
    gguf_context *          ctx_;
    std::vector<TensorSpec> specs_;
};

// The data bytes of a tensor of that name.
std::vector<uint8_t> pattern_bytes(const std::string & name, size_t n);
// The bytes the builder writes for the tensor (pattern or seeded values).
std::vector<uint8_t> tensor_bytes(const TensorSpec & spec);
// The seeded values of a tensor before conversion to its type.
std::vector<float> seeded_values(const std::string & name, size_t n);
size_t               tensor_nbytes(const TensorSpec & spec);

// A small decoder-only model: token embedding, output norm and head, and per
// block an attention norm and the four attention projections.
std::vector<TensorSpec> tiny_model_tensors(int n_layer, int n_embd = 32, int n_vocab = 64,
                                           dade_type type = DADE_TYPE_F32);

// Writes one file per part as prefix-0000k-of-0000n.gguf with "split.no"
// (u16), "split.count" (u16) and "split.tensors.count" (i32, the sum over
// the parts) and the architecture in the first file. tweak runs on each file
// before it is written. Returns the paths in split order.
std::vector<std::string> write_split_files(const std::string & prefix, const std::string & arch,
                                           const std::vector<std::vector<TensorSpec>> & parts,
                                           const runtime_test::table_fn<void(size_t, GgufBuilder &)> & tweak = {});

// Writes complete files without split keys, dir/shard-k.gguf, the first with
// the architecture. Returns the paths.
std::vector<std::string> write_shard_set(const std::string & dir, const std::string & arch,
                                         const std::vector<std::vector<TensorSpec>> & shards);

// A file that holds only "per_layer_token_embd.weight".
void write_ple_table(const std::string & path, const std::vector<int64_t> & ne, dade_type type = DADE_TYPE_F32);

// Corrupt variants.
bool truncate_file(const std::string & path, size_t size);
// Writes the builder's file with an 8-byte alignment and a filler pair so that
// its data section starts off any 32-byte boundary. Returns the offset.
size_t write_misaligned(GgufBuilder & b, const std::string & path);

// Removes a directory of test files (gguf_test::make_temp_dir makes one).
void remove_dir(const std::string & dir);

// One tensor of a file as the independent Python reader
// (tests/reference/gguf_reader.py) indexes it: its type name, its extents
// ("ne0,ne1,...") and the absolute offset of its data.
struct ReferenceIndexLine {
    std::string type, shape;
    size_t      offset = 0;
};
// The reader's index of one file by tensor name, run with the given Python;
// `types` names a worker's build whose element types it reads (empty: the
// shared ones). A failed run is a test failure and gives what was read.
std::map<std::string, ReferenceIndexLine> reference_index(const std::string & python, const std::string & reader,
                                                          const std::string & path, const std::string & types = "");

} // namespace gguf_test_files
