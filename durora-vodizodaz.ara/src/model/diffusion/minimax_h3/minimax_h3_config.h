// MiniMax-H3's hyper-parameters and the part of the transformer an owner
// holds.
//
// The defaults are the full-AdaLN variant's published widths, the values a
// field keeps when the weights do not state it. The curve-table variant
// (adaln_curve_grid > 0) interpolates an 8-wide time embedding from a table
// and has no time embedder; the stage engine runs only that one.
#pragma once

#include "model_io/tensor_storage.h"

#include <cstdint>
#include <string>

namespace MiniMaxH3 {

struct Config {
    int64_t hidden_size      = 5376;
    int64_t num_layers       = 50;
    int64_t refiner_layers   = 2;
    int64_t heads            = 56;
    int64_t head_dim         = 128;
    int64_t ffn_hidden_size  = 14336;
    int64_t video_channels   = 24;
    int64_t audio_channels   = 32;
    int64_t text_dim         = 5120;
    int64_t time_freq_dim    = 256;
    int64_t time_hidden_dim  = 5376;
    int64_t time_embed_dim   = 2688;
    int64_t rope_freqs       = 16;
    int64_t adaln_curve_grid = 0;  // 0: the full AdaLN variant
    int32_t patch_t          = 1;
    int32_t patch_h          = 2;
    int32_t patch_w          = 2;
    float   norm_eps         = 1e-5f;
    float   qk_norm_eps      = 1e-5f;
    float   final_norm_eps   = 1e-5f;

    // The defaults with what the weights under prefix (no trailing dot)
    // show; logs the detected sizes at the debug level (classic_runner.cpp).
    static Config detect_from_weights(const TensorStorageMap & tensors, const std::string & prefix);
    // The number of distinct block indices after prefix (which ends in a
    // dot): the text up to the next dot read as atoi reads it.
    static int64_t count_blocks(const TensorStorageMap & tensors, const std::string & prefix);
};

// Blocks [first_block, end_block) (a negative end: all), then the groups.
struct StageOwnership {
    int64_t first_block   = 0;
    int64_t end_block     = -1;
    bool    embedders     = true;
    bool    final_layer   = true;
    bool    refiner       = true;
    bool    shared_tables = true;  // rope.inv_freq and the AdaLN curve table
};

} // namespace MiniMaxH3
