// The resolved reference-image settings of one generation: how reference
// images reach the encoders and the diffusion model. Presets and the
// argument text resolve into this record; the conditioners read it from the
// request and the denoising loop hands a copy to every model evaluation.
#pragma once

#include "model/common/rope.h"

#include <stdint.h>

enum RefImageResizeMode : int32_t {
    REF_IMAGE_RESIZE_NONE         = 0,
    REF_IMAGE_RESIZE_LONGEST_SIDE = 1,
    REF_IMAGE_RESIZE_AREA         = 2,
};

// With their built-in defaults.
struct RefImageParams {
    bool               pass_to_vlm             = false;
    bool               pass_to_dit             = true;
    Rope::RefIndexMode ref_index_mode          = Rope::RefIndexMode::FIXED;
    bool               force_ref_timestep_zero = false;
    bool               resize_before_vae       = true;
    int32_t            vae_input_max_pixels    = -1;  // -1: no budget
    RefImageResizeMode vlm_resize_mode         = REF_IMAGE_RESIZE_AREA;
    int32_t            vlm_min_size            = -1;
    int32_t            vlm_max_size            = -1;
    bool               resize_to_output_size   = false;

    bool operator==(const RefImageParams & other) const = default;
};
