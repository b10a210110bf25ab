// FastKVSetRows: every condition is checked before the first node, since
// the library's scatter stops the process on a broken precondition. No
// contiguous copy of a cache is ever made: a cache the backend cannot
// address in place is refused.
#include "framework/modules/optimizations/fast_kv_set_rows.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/core/tensor_io.h"
#include "framework/modules/linear.h"

namespace engine::modules {

using namespace engine::core;

namespace {

constexpr ModulePort kKvRowsPorts[] = {{"cache", false, false}, {"row", false, false}, {"row_index", false, false}};
constexpr ModuleSchema kKvRowsSchema{"FastKVSetRows", "tensor.optimization", kKvRowsPorts, 3, kOutputPorts, 1,
                               "Appends one or more flattened KV rows into a cache tensor using dade_set_rows."};

bool is_index_type(dade_type t) { return t == DADE_TYPE_I32 || t == DADE_TYPE_I64; }
// F32 is accepted in both modes, while the half-width types need mode 1. Both build paths ask this
// before they create a node.
bool is_cache_type(dade_type t, int32_t mode) {
    return t == DADE_TYPE_F32 || (mode == 1 && (t == DADE_TYPE_F16 || t == DADE_TYPE_BF16));
}

// One dade_set_rows over the cache seen as {rows, W}; mode 1 names the cache
// tensor itself as the write's destination source.
TensorValue scatter(ModuleBuildContext & ctx, const TensorValue & cache, int64_t rows, dade_tensor * source,
                    const TensorValue & indices, int32_t mode) {
    // Callers must have checked that rows equals the product of the first two cache dimensions,
    // since the reshape has to keep the element count. A {2, 100, 8, 64} cache becomes 200 rows of
    // 512 values, and the result is reshaped back to the four original dimensions.
    const auto & d = cache.shape.dims;
    const int64_t W = d[2] * d[3];
    const TensorValue matrix = reshape_tensor(ctx, cache, TensorShape::from_dims({rows, W}));
    dade_tensor * node = dade_set_rows(ctx.dade, matrix.tensor, source, indices.tensor);
    // The slot is set after the node is made and before anything uses it. It makes the cache
    // itself, not its reshaped form, a direct input of the write, so a graph walk reaches the
    // cache from this node.
    if (mode == 1) {
        node->src[2] = cache.tensor;
    }
    return reshape_tensor(ctx, wrap_tensor(node, matrix.shape, cache.type), cache.shape);
}

}  // namespace

const ModuleSchema & FastKVSetRowsModule::static_schema() { return kKvRowsSchema; }

TensorValue FastKVSetRowsModule::build(ModuleBuildContext & ctx, const TensorValue & cache, const TensorValue & row,
                                       const TensorValue & row_index) const {
    require_dade(ctx);
    validate_rank_between(cache, 4, 4, "cache");
    const int64_t B = cache.shape.dims[0], S = cache.shape.dims[1], H = cache.shape.dims[2], D = cache.shape.dims[3];
    validate_shape(row, TensorShape::from_dims({B, 1, H, D}), "row");
    if (!row_index.valid() || row_index.shape.rank != 1 ||
        (row_index.shape.dims[0] != 1 && row_index.shape.dims[0] != B)) {
        throw std::runtime_error("FastKVSetRowsModule row_index must have shape {1} or {batch}");
    }
    if (!is_cache_type(cache.tensor->type, config_.mode) || row.tensor->type != DADE_TYPE_F32) {
        throw std::runtime_error(config_.mode == 1
                                     ? "FastKVSetRowsModule requires an f32/f16/bf16 cache and an f32 row tensor"
                                     : "FastKVSetRowsModule requires f32 cache and row tensors");
    }
    if (!is_index_type(row_index.tensor->type)) {
        throw std::runtime_error("FastKVSetRowsModule requires i32 or i64 row_index tensor");
    }
    // Copying would send the write into the copy and leave the caller's cache unchanged. The row
    // is only read, so further down it may be copied into a suitable layout.
    if (!has_backend_addressable_layout(cache.tensor)) {
        throw std::runtime_error("FastKVSetRowsModule requires a contiguous cache tensor");
    }
    const int64_t k = row_index.shape.dims[0];
    // A lone index passes the shape check above for any batch size, but it cannot place several
    // rows. Past this point k equals B, which both source forms below rely on.
    if (k == 1 && B != 1) {
        throw std::runtime_error("FastKVSetRowsModule single row_index mode requires batch size 1");
    }
    const int64_t W = H * D;
    const TensorValue src = ensure_backend_addressable_layout(ctx, row);
    dade_tensor * source = nullptr;
    if (config_.mode == 1) {
        // The row is {B, 1, H, D}, and the library counts axes from the last one, so nb[3] is the
        // byte step from one sequence to the next. With H = 8 and D = 64 in packed F32, W is 512
        // and the step is 2048 bytes.
        source = dade_view_2d(ctx.dade, src.tensor, W, k, src.tensor->nb[3], 0);
    } else {
        source = reshape_tensor(ctx, src, TensorShape::from_dims({k, W})).tensor;
    }
    // The sequences lie one after another in the matrix, S rows each. With S = 100 and two
    // sequences both at step 5, the indices are 5 and 105.
    return scatter(ctx, cache, B * S, source, row_index, config_.mode);
}

// Unlike build, this reshapes the source in both modes; the mode decides only which cache types
// are accepted and whether scatter records the cache as a source.
TensorValue FastKVSetRowsModule::build_block(ModuleBuildContext & ctx, const TensorValue & cache,
                                             const TensorValue & rows, const TensorValue & indices) const {
    validate_rank_between(cache, 4, 4, "cache");
    validate_rank_between(rows, 4, 4, "rows");
    const int64_t S = cache.shape.dims[1], H = cache.shape.dims[2], D = cache.shape.dims[3];
    const int64_t n = rows.shape.dims[1];
    validate_shape(rows, TensorShape::from_dims({1, n, H, D}), "rows");
    validate_shape(indices, TensorShape::from_dims({n}), "indices");
    // A block longer than the cache is refused, as is an empty one. With a single sequence the
    // flat row number is simply the step, so S is the row count given to scatter.
    if (ctx.dade == nullptr || cache.shape.dims[0] != 1 || n < 1 || n > S || rows.tensor->type != DADE_TYPE_F32 ||
        !is_index_type(indices.tensor->type)) {
        throw std::runtime_error("FastKVSetRowsModule block requires one sequence, f32 rows and integer indices");
    }
    if (!is_cache_type(cache.tensor->type, config_.mode) || !has_backend_addressable_layout(cache.tensor)) {
        throw std::runtime_error("FastKVSetRowsModule block cache type or layout is unsupported");
    }
    const TensorValue src = ensure_backend_addressable_layout(ctx, rows);
    const TensorValue source = reshape_tensor(ctx, src, TensorShape::from_dims({n, H * D}));
    return scatter(ctx, cache, S, source.tensor, indices, config_.mode);
}

// Every check runs before the first write, so a rejected call leaves the index tensor as it was.
// Duplicates are accepted, so keeping the target rows distinct is up to the caller.
void upload_kv_row_indices(const TensorValue & indices, std::span<const int64_t> values, int64_t cache_rows) {
    if (!indices.valid() || !is_index_type(indices.tensor->type)) {
        throw std::runtime_error("FastKVSetRowsModule requires i32 or i64 row_index tensor");
    }
    const int64_t count = dade_nelements(indices.tensor);
    if ((int64_t) values.size() != count) {
        throw std::runtime_error("FastKVSetRowsModule row index count " + std::to_string(values.size()) +
                                 " does not match the index tensor of " + std::to_string(count) + " entries");
    }
    // cache_rows must match the form in use. For two sequences of 100 steps it is 200: index 199
    // passes and 200 throws, while passing 100 would reject the valid index 105.
    for (int64_t v : values) {
        if (v < 0 || v >= cache_rows) {
            throw std::runtime_error("FastKVSetRowsModule row index out of range: " + std::to_string(v) +
                                     " for a cache of " + std::to_string(cache_rows) + " rows");
        }
    }
    if (indices.tensor->type == DADE_TYPE_I32) {
        // The range check above makes this narrowing lossless as long as cache_rows is no more
        // than 2^31.
        std::vector<int32_t> narrow(values.begin(), values.end());
        write_tensor_i32(indices, narrow);
    } else {
        // 64-bit indices are written as raw bytes in host order, eight per entry, so three indices
        // make a 24-byte buffer.
        std::vector<uint8_t> bytes(values.size() * sizeof(int64_t));
        std::memcpy(bytes.data(), values.data(), bytes.size());
        write_tensor_bytes(indices, bytes);
    }
}

}  // namespace engine::modules
