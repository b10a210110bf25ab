// Images between the library interface's byte records (dv_image_t: width x
// height x channel bytes, pixel-interleaved, rows top to bottom) and float
// tensors [width, height, channels, batch] with values in [0, 1], for host
// tensors and tensor-library tensors; single frames out of video tensors
// [W, H, T, C, N]; the inpainting mask blend; and the CLIP vision encoders'
// preprocessing (resize, centre crop, normalisation).
//
// Broken preconditions end the process through the tensor library's
// assertion with the condition's text.
#pragma once

#include "core/api_types.h"
#include "core/tensor.h"

#include "dade.h"

#include <stdint.h>

// The published CLIP image statistics, per channel.
extern const float kClipMeans[3];
extern const float kClipStds[3];

// [W, H, C, 1] from the bytes (divided by 255 when scale), resampled by
// nearest neighbour to [target_width, target_height] when both targets are
// 0 or more and differ from the image's size.
dv::Tensor<float> dv_image_to_tensor(dv_image_t image, int target_width, int target_height, bool scale);

// Frame frame_index of a rank-4 tensor (image n) or of the first video of a
// rank-5 tensor (frame t) as W x H x C bytes: v <= 0 gives 0, v >= 1 gives
// 255, otherwise v * 255 rounded half up (NaN gives 0).
void preprocessing_tensor_frame_to_dv_image(const dv::Tensor<float> & tensor, int frame_index, uint8_t * image_data);
// The same into a new buffer the caller frees with free().
dv_image_t tensor_to_dv_image(const dv::Tensor<float> & tensor, int frame_index);

// image [W, H, 3, 1] to [target_width, target_height, 3, 1]: scaled so that
// both sides cover the target, centre-cropped, clamped to [0, 1] and
// normalised with the CLIP statistics.
dv::Tensor<float> clip_preprocess(const dv::Tensor<float> & image, int target_width, int target_height);

// Into a host F32 tensor [W, H, C, 1] of the image's size.
void dv_image_to_dade_tensor(dv_image_t image, dade_tensor * tensor, bool scale);
// F32 [W, H, C, ...] to W x H x C bytes, each value * 255 truncated (clamped
// to 0 .. 255); into image_data, or a new buffer (free()) when it is null.
uint8_t * dade_tensor_to_dv_image(dade_tensor * input, uint8_t * image_data);
// Image idx of [W, H, 3, N], or frame idx of the video [W, H, T, 3], as a
// new W x H x 3 buffer (free()).
uint8_t * dade_tensor_to_dv_image(dade_tensor * input, int idx, bool video);

// output = (1 - m) * (image - masked_value) + masked_value per pixel, m the
// mask (sampled at the output's resolution) rounded to 0 or 1 and written
// back where sampled. A mask value of 1 replaces the pixel by masked_value.
void dade_ext_tensor_apply_mask(dade_tensor * image_data, dade_tensor * mask, dade_tensor * output,
                                float masked_value);
