// Engram part files of "hy_v4_flash" for tests: one head's f8_e4m3 table
// with the four part keys, written with the GGUF builder, and the ways a
// part can be spoilt (a key missing or of another type, the wrong element
// type or width, no table at all, a cut file).
#pragma once

#include "gguf_builder.h"

#include <stdint.h>

#include <string>
#include <vector>

namespace engram_test_files {

// How one part key is stored.
enum class KeyKind { U32, I32, U64, I64, STR, MISSING };

struct PartSpec {
    int64_t head      = 0;
    int64_t row_start = 0;
    int64_t row_count = 2;
    int64_t module    = 0;
    int64_t width     = 16;  // bytes (values) per row

    KeyKind head_kind = KeyKind::U32, start_kind = KeyKind::U32, count_kind = KeyKind::U32,
            module_kind = KeyKind::U32;
    dade_type type       = DADE_TYPE_F8_E4M3;
    bool      no_tensor  = false;
    int64_t   table_rows = -1;  // the tensor's second extent; -1: row_count
    std::string seed     = {};  // seeds the row bytes; empty: "engram-part-<head>"
    // The row bytes as stored, in place of seeded ones: the rows of a
    // model's own table (tiny_hyf_parts).
    std::vector<uint8_t> bytes = {};
};

// The tensor of the part as the builder writes it.
gguf_test_files::TensorSpec part_tensor(const PartSpec & spec);
// Writes the part; false when the file cannot be written.
bool write_part(const std::string & path, const PartSpec & spec);
// The table bytes the part holds: row j at j x width.
std::vector<uint8_t> part_table(const PartSpec & spec);

} // namespace engram_test_files
