// The records of one conditioning call: `ConditionerParams`, what a prompt
// is encoded with, and `DiffusionCondition`, what the encoder produced.
//
// Only the members the stage adapters read exist so far; the classic
// conditioners add the rest together with the `Conditioner` interface.
#pragma once

#include "core/tensor.h"

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

struct ConditionerParams {
    std::string                             text;
    int32_t                                 clip_skip   = -1;
    int32_t                                 width       = -1;
    int32_t                                 height      = -1;
    bool                                    zero_masked = false;
    const std::vector<dv::Tensor<float>> *  ref_images  = nullptr;  // may be null
    const std::vector<std::pair<int32_t, int32_t>> * ref_image_sizes = nullptr;  // may be null
};

// Every member empty by default; a member is present when it holds data.
struct DiffusionCondition {
    dv::Tensor<float>              c_crossattn;
    dv::Tensor<float>              c_vector;
    dv::Tensor<float>              c_concat;
    dv::Tensor<int>                c_aux_ids;
    dv::Tensor<float>              c_aux_weights;
    dv::Tensor<int>                c_input_ids;
    dv::Tensor<int>                c_ids_b;
    dv::Tensor<int>                c_ids_c;
    dv::Tensor<int>                c_ids_d;
    std::vector<std::pair<int32_t, dv::Tensor<float>>> c_placed_embeds;
    std::vector<dv::Tensor<float>> c_ref_latents;
    std::vector<dv::Tensor<float>> c_extra_tensors;
    std::vector<dv::Tensor<float>> c_contexts;
};
