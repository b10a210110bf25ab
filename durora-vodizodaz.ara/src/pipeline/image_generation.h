// The image road of one request on a loaded engine: resolution, input
// preprocessing, latents, conditioning, batch sampling, the optional
// high-resolution pass and decoding into the caller's images.
#pragma once

#include "core/tensor.h"
#include "pipeline/generation_engine.h"
#include "pipeline/image_api.h"
#include "pipeline/request.h"

#include <stdint.h>

#include <vector>

class UpscalerDADE;

namespace dv::pipeline {

// The engine's circular-padding flags for the autoencoder of one request:
// with tiling, an axis whose one tile covers the whole latent is padded by
// the autoencoder itself, so the engine's flag for it is cleared; the flags
// as they were are written back when the guard ends.
class ImageVaeAxesGuard {
  public:
    ImageVaeAxesGuard(GenerationEngine * engine, const dv_img_gen_params_t & params, const GenerationRequest & request);
    ~ImageVaeAxesGuard();
    ImageVaeAxesGuard(const ImageVaeAxesGuard &)             = delete;
    ImageVaeAxesGuard & operator=(const ImageVaeAxesGuard &) = delete;

  private:
    GenerationEngine * engine_;
    bool               x_ = false;
    bool               y_ = false;
};

// On success the array (malloc'd, freed with free_dv_images) holds one image
// per decoded latent in batch order; without a place for it the images are
// freed before returning.
bool generate_image(GenerationEngine * engine, const dv_img_gen_params_t * params, dv_image_t ** images,
                    int32_t * count);

// One sampled latent enlarged to the hires target; empty on failure. The
// "Model" upscaler needs the loaded model upscaler.
dv::Tensor<float> upscale_hires_latent(GenerationEngine * engine, const dv::Tensor<float> & latent,
                                       const GenerationRequest & request, UpscalerDADE * upscaler = nullptr);

// The final latents as 8-bit images (a layered latent gives one image per
// layer, an AnimateDiff clip one per frame); a cancellation returns what is
// decoded so far. Null on failure.
dv_image_t * decode_image_outputs(GenerationEngine * engine, const GenerationRequest & request,
                                  const std::vector<dv::Tensor<float>> & latents, int32_t * count);

} // namespace dv::pipeline
