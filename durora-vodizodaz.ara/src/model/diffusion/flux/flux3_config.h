// The two plain records that decide what a FLUX.3 transformer holds: the
// hyper-parameters read from the stored tensors' names and extents, and
// the description of one stage of the staged family (its block ranges, the
// groups it holds and the widths it declared).
//
// Three early stacks ("image", "image_cond", "txt") of one depth run over
// their own streams; a joint stack then runs over the joined sequence.
// Every head is 128 wide, four rotary axes of 32.
#pragma once

#include "model_io/tensor_storage.h"

#include <cstdint>
#include <string>

namespace Flux3 {

// Every head is this wide: the rotary axes are 32 + 32 + 32 + 32.
inline constexpr int64_t kHeadDim = 128;

struct Flux3Config {
    int64_t hidden_size     = 3072;
    int64_t context_dim     = 20480;
    int64_t in_channels     = 128;
    int64_t mlp_hidden_size = 9216;
    int32_t num_heads       = 24;
    int32_t depth           = 5;
    int32_t single_depth    = 28;
    bool    flow_map        = false;

    // Resets the record and adjusts it from the tensors under prefix + "."
    // (prefix without its trailing dot). Throws std::runtime_error naming
    // the tensor for a block index of 4,096 or more.
    void detect_from_weights(const TensorStorageMap & map, const std::string & prefix);
};

struct Flux3StageSpec {
    // false: the whole model, the ranges and flags unread
    bool    enabled          = false;
    int32_t depth            = 5;
    int32_t single_depth     = 28;
    int32_t image_begin      = 0;
    int32_t image_end        = 0;
    int32_t image_cond_begin = 0;
    int32_t image_cond_end   = 0;
    int32_t txt_begin        = 0;
    int32_t txt_end          = 0;
    int32_t single_begin     = 0;
    int32_t single_end       = 0;
    bool    owns_embedders   = false;
    bool    owns_modulation  = false;
    bool    owns_final_layer = false;
    int64_t hidden_size      = 0;
    int64_t context_dim      = 0;
    int64_t in_channels      = 0;
    bool    flow_map         = true;
};

// The configuration of a stage: detection, then every width and depth the
// stage record declares (above 0) in its place, its flow-map mode, and the
// feed-forward width of the first block the shard holds.
Flux3Config stage_config(const Flux3StageSpec & spec, const TensorStorageMap & map, const std::string & prefix);

} // namespace Flux3
