// Writes new key/value rows into a cache tensor inside the graph with one
// row scatter (dade_set_rows) instead of copying the cache: build appends
// one row per sequence (a decode step), build_block a run of steps of one
// sequence (a prefill block). The cache is seen as a matrix of rows of
// heads x head_dim values; the returned value is the written cache, and
// later nodes must read the cache through it.
#pragma once

#include <cstdint>
#include <span>

#include "framework/core/tensor.h"
#include "framework/modules/module_schema.h"

namespace engine::modules {

using engine::core::ModuleBuildContext;
using engine::core::TensorValue;

struct FastKVSetRowsConfig {
    // 0: F32 cache, the row reshaped into the scatter source. 1: F32, F16 or
    // BF16 cache (the scatter converts the F32 rows on write), the row read
    // through a view, and the cache tensor itself recorded as the
    // destination source.
    int32_t mode = 0;
};

class FastKVSetRowsModule {
public:
    explicit FastKVSetRowsModule(FastKVSetRowsConfig config) : config_(config) {}
    const FastKVSetRowsConfig & config() const { return config_; }
    ENGINE_MODULE_SCHEMA_ACCESSORS
    // cache {B, S, H, D}, row {B, 1, H, D} F32, row_index {1} (the step, B
    // = 1) or {B} (flat rows b x S + step), I32 or I64.
    TensorValue build(ModuleBuildContext & ctx, const TensorValue & cache, const TensorValue & row,
                      const TensorValue & row_index) const;
    // cache {1, S, H, D}, rows {1, n, H, D} F32, indices {n}: the step of each row.
    TensorValue build_block(ModuleBuildContext & ctx, const TensorValue & cache, const TensorValue & rows,
                            const TensorValue & indices) const;

private:
    FastKVSetRowsConfig config_;
};

// The scatter does not bound its indices, so host-made row numbers go
// through here: each must lie in [0, cache_rows) (B x S for the batched
// form, S otherwise), then they are written to `indices` (I32 or I64, one
// entry per value). Indices a graph computes are the caller's to bound.
void upload_kv_row_indices(const TensorValue & indices, std::span<const int64_t> values, int64_t cache_rows);

}  // namespace engine::modules
