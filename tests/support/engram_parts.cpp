// Engram part files for tests, over the GGUF builder.
#include "engram_parts.h"

#include "gguf.h"

namespace engram_test_files {

namespace {

// Turns a PartSpec into a GGUF file and into the table bytes a test expects to find there. Both
// paths go through part_tensor, so the written table and the expected bytes share one name, type,
// shape and seed. Each part key is cast from int64_t to the stored type the spec picks, or left
// out for MISSING.
void set_key(gguf_context * ctx, const char * key, KeyKind kind, int64_t v) {
    switch (kind) {
        case KeyKind::U32:     gguf_set_val_u32(ctx, key, uint32_t(v)); break;
        case KeyKind::I32:     gguf_set_val_i32(ctx, key, int32_t(v)); break;
        case KeyKind::U64:     gguf_set_val_u64(ctx, key, uint64_t(v)); break;
        case KeyKind::I64:     gguf_set_val_i64(ctx, key, v); break;
        case KeyKind::STR:     gguf_set_val_str(ctx, key, std::to_string(v).c_str()); break;
        case KeyKind::MISSING: break;
    }
}

} // namespace

gguf_test_files::TensorSpec part_tensor(const PartSpec & spec) {
    gguf_test_files::TensorSpec t;
    t.name      = "per_layer_token_embd.weight";
    t.type      = spec.type;
    // Row width comes first, then the number of rows: the defaults give { 16, 2 }, while
    // table_rows = 3 gives { 16, 3 } with the row_count key still at 2.
    t.ne        = { spec.width, spec.table_rows >= 0 ? spec.table_rows : spec.row_count };
    t.seed_name = spec.seed.empty() ? "engram-part-" + std::to_string(spec.head) : spec.seed;
    t.bytes     = spec.bytes;
    return t;
}

bool write_part(const std::string & path, const PartSpec & spec) {
    gguf_test_files::GgufBuilder b;
    b.set_str("general.architecture", "hy_v4_flash");
    set_key(b.kv(), "hy_v4_flash.engram.part.head", spec.head_kind, spec.head);
    set_key(b.kv(), "hy_v4_flash.engram.part.row_start", spec.start_kind, spec.row_start);
    set_key(b.kv(), "hy_v4_flash.engram.part.row_count", spec.count_kind, spec.row_count);
    set_key(b.kv(), "hy_v4_flash.engram.part.module", spec.module_kind, spec.module);
    if (!spec.no_tensor) {
        b.add_tensor(part_tensor(spec));
    } else {
        // The part keys are already written by now, so this file has valid metadata and a tensor,
        // but none under the table's name.
        b.add_tensor({ "other.weight", DADE_TYPE_F32, { 4 } });
    }
    return b.write(path);
}

std::vector<uint8_t> part_table(const PartSpec & spec) { return gguf_test_files::tensor_bytes(part_tensor(spec)); }

} // namespace engram_test_files
