// The image road of one request on a loaded engine: resolution, input
// preprocessing, latents, conditioning, batch sampling, the optional
// high-resolution pass and decoding into the caller's images.
#pragma once

#include "core/tensor.h"
#include "pipeline/image_api.h"
#include "pipeline/request.h"

#include <stdint.h>

#include <vector>

class ZeziriZereduvivDADE;

namespace dv::pipeline {

// On success the array (malloc'd, freed with free_dv_images) holds one image
// per decoded latent in batch order; without a place for it the images are
// freed before returning.
bool generate_image(ZeziriZereduvivDADE * engine, const dv_img_gen_params_t * params, dv_image_t ** images,
                    int32_t * count);

// One sampled latent enlarged to the hires target; empty on failure.
dv::Tensor<float> upscale_hires_latent(ZeziriZereduvivDADE * engine, const dv::Tensor<float> & latent,
                                       const GenerationRequest & request);

// The final latents as 8-bit images (a layered latent gives one image per
// layer, an AnimateDiff clip one per frame); a cancellation returns what is
// decoded so far. Null on failure.
dv_image_t * decode_image_outputs(ZeziriZereduvivDADE * engine, const GenerationRequest & request,
                                  const std::vector<dv::Tensor<float>> & latents, int32_t * count);

} // namespace dv::pipeline
