// Latent preparation of an image request: the starting latent (empty or
// encoded from the init image, repeated over an AnimateDiff clip), the
// image-to-image cut of the schedule, the mask in latent space, the extra
// channels that inpainting, fill, Flex.2, instruct-pix2pix and control
// models take by concatenation, the control image and the reference images
// with their latents. The record is shared with the video road, which fills
// its video fields.
//
// Tensors follow the host layout: images [width, height, channels, 1] in
// [0, 1], image latents [width / f, height / f, channels, frames], f the
// request's scale factor; concatenations run along dimension 2.
#pragma once

#include "core/tensor.h"
#include "pipeline/generation_engine.h"
#include "pipeline/image_api.h"
#include "pipeline/ref_image_params.h"
#include "pipeline/request.h"

#include <stdint.h>

#include <optional>
#include <vector>

namespace dv::pipeline {

struct ImageGenerationLatents {
    dv::Tensor<float>              init_latent;
    dv::Tensor<float>              concat_latent;
    dv::Tensor<float>              uncond_concat_latent;
    dv::Tensor<float>              audio_latent;
    dv::Tensor<float>              keyframe_positions;
    dv::Tensor<float>              control_image;
    std::vector<dv::Tensor<float>> condition_images;
    std::vector<dv::Tensor<float>> ref_latents;
    std::vector<dv::Tensor<float>> ref_audio_latents;
    std::vector<int32_t>           keyframe_indices;
    dv::Tensor<float>              denoise_mask;
    dv::Tensor<float>              clip_vision_output;
    dv::Tensor<float>              vace_context;
    dv::Tensor<float>              s2v_audio_window;
    int64_t                        vace_ref_latent_frames = 0;
    int64_t                        keyframe_latent_frames = 0;
    int64_t                        base_latent_frames     = 0;
    int32_t                        num_audio_latents      = 0;

    ImageGenerationLatents()                                           = default;
    ImageGenerationLatents(ImageGenerationLatents &&)                  = default;
    ImageGenerationLatents & operator=(ImageGenerationLatents &&)      = default;
    ImageGenerationLatents(const ImageGenerationLatents &)             = delete;
    ImageGenerationLatents & operator=(const ImageGenerationLatents &) = delete;
};

// Empty on failure, after one error line. May set the request's image
// guidance (instruct-pix2pix without a reference) and cut the plan's
// schedule (image-to-image).
std::optional<ImageGenerationLatents> prepare_image_generation_latents(GenerationEngine * engine,
                                                                       const dv_img_gen_params_t & params,
                                                                       GenerationRequest & request, SamplePlan & plan,
                                                                       const RefImageParams & ref_image_params);

// The image with `channels` channels (grey to RGB(A), an opaque alpha
// added or dropped); empty tensors and a matching count pass unchanged.
// Any other conversion, or a tensor that is not [W, H, C, N], is one error
// line and an empty result.
dv::Tensor<float> ensure_image_tensor_channels(dv::Tensor<float> image, int channels);

// The size a reference image is resized to before it is encoded: the
// output's size, or the aspect kept under a pixel-area cap, each side a
// multiple of 32 (the Qwen Image models) or 16.
void ref_image_vae_size(ModelVersion version, const RefImageParams & ref, int64_t out_w, int64_t out_h, int64_t w,
                        int64_t h, int64_t * new_w, int64_t * new_h);

} // namespace dv::pipeline

namespace dv::ops {

// Each element rounded to nearest, halves away from zero.
Tensor<float> round(const Tensor<float> & input);

// Max pooling over dimensions 0 and 1 (kernel, stride, padding: two values
// each); a window outside the input gives 0.
Tensor<float> max_pool_2d(const Tensor<float> & input, const std::vector<int64_t> & kernel,
                          const std::vector<int64_t> & stride, const std::vector<int64_t> & padding);

} // namespace dv::ops
