// The hyper-parameters of the Qwen Image 2.1 transformer and the stage a
// model instance holds.
//
// detect_from_weights starts from the full model's widths and reads tensor
// names and the first two extents of the stored tensors (never their data);
// apply_stage overlays a stage declaration, since a block-range shard cannot
// see the model's totals, and checks it against what the weights do show.
// A declaration that contradicts the weights is refused with a
// std::runtime_error naming the broken condition and the values, so the
// worker reports a failed load instead of ending.
#pragma once

#include "model_io/tensor_storage.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Qwen {

// Block indices at or above this refuse the weights: the index sizes the
// block tree and the scans over it.
constexpr int64_t kMaxQwenImage21Blocks = 4096;

struct QwenImage21StageSpec {
    bool    enabled          = false;
    int32_t num_layers       = 0;  // blocks of the whole transformer
    int32_t block_begin      = 0;
    int32_t block_end        = 0;  // one past the last held block
    bool    owns_embedders   = true;
    bool    owns_final_layer = true;
    int64_t hidden_size      = 0;
    int64_t context_dim      = 0;
};

struct QwenImage21Config {
    int64_t              in_channels        = 64;
    int64_t              out_channels       = 64;
    int64_t              hidden_size        = 4096;
    int64_t              context_dim        = 4096;
    int64_t              attention_head_dim = 128;
    int64_t              mlp_hidden_dim     = 12288;
    int32_t              num_layers         = 32;
    bool                 gated_mlp          = false;
    std::vector<int32_t> axes_dim           = { 16, 56, 56 };
    QwenImage21StageSpec stage;

    int64_t num_heads() const { return attention_head_dim > 0 ? hidden_size / attention_head_dim : 0; }
    // The whole model, or the stage's own groups and blocks.
    bool holds_embedders() const { return !stage.enabled || stage.owns_embedders; }
    bool holds_final_layer() const { return !stage.enabled || stage.owns_final_layer; }
    bool holds_block(int32_t n) const { return !stage.enabled || (n >= stage.block_begin && n < stage.block_end); }

    // Throws std::runtime_error for a block index of 4096 or more.
    static QwenImage21Config detect_from_weights(const TensorStorageMap & tensor_storage_map, const std::string & prefix);
    // Throws std::runtime_error naming the first broken condition.
    void apply_stage(const QwenImage21StageSpec & spec, const TensorStorageMap & tensor_storage_map,
                     const std::string & prefix);

    // The block count the weights show (largest index + 1, 0 for none).
    static int32_t stored_layer_count(const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                                      int32_t * smallest = nullptr);
};

} // namespace Qwen
