// The song model's LoRA adapters: one unfused safetensors file for the
// language model ("doz2.ar_lora") and one for the flow model
// ("doz2.nar_lora", whose layers carry the "nar_" infix and which may also
// replace the four bridge tensors). Each file is checked strictly; the
// result serves the merged weights through the LoRA overlay, or is the
// base source itself when nothing is to be applied.
#pragma once

#include <cstdint>
#include <string>

#include "framework/assets/tensor_source.h"

namespace engine::models::doz2 {

// An empty path: that model gets no adapter.
assets::TensorSourcePtr make_doz2_lora_source(assets::TensorSourcePtr base, const std::string & ar_path, float ar_scale,
                                              int64_t layer_count, const std::string & nar_path, float nar_scale);

}  // namespace engine::models::doz2
