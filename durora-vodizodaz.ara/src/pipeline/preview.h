// Preview pictures of a latent while it samples: the per-family linear
// projections of latent channels to RGB (and, for Qwen Image 2.1, alpha),
// the choice of projection by channel count and model version, and the
// routine that projects a whole latent (every frame of a video) into 8-bit
// interleaved pixels.
//
// The tables live in preview_tables.cpp. Their sizes, biases, the two
// 4-row tables and every first row are the families' published values; the
// other rows are a least-squares fit over the project's tiny autoencoders'
// decodes, written by scripts/fit-preview-tables.
#pragma once

#include "core/tensor.h"
#include "pipeline/model_version.h"

#include <stddef.h>
#include <stdint.h>

struct dade_tensor;

extern const float sd_latent_rgb_proj[4][3];
extern const float sd_latent_rgb_bias[3];
extern const float sdxl_latent_rgb_proj[4][3];
extern const float sdxl_latent_rgb_bias[3];
extern const float sd3_latent_rgb_proj[16][3];
extern const float sd3_latent_rgb_bias[3];
extern const float flux_latent_rgb_proj[16][3];
extern const float flux_latent_rgb_bias[3];
extern const float wan_21_latent_rgb_proj[16][3];
extern const float wan_21_latent_rgb_bias[3];
extern const float minimax_latent_rgb_proj[24][3];
extern const float minimax_latent_rgb_bias[3];
extern const float wan_22_latent_rgb_proj[48][3];
extern const float wan_22_latent_rgb_bias[3];
extern const float qwen21_latent_rgb_proj[64][3];
extern const float qwen21_latent_rgb_bias[3];
extern const float qwen21_latent_alpha_proj[64];
extern const float qwen21_latent_alpha_bias;
extern const float flux2_latent_rgb_proj[32][3];
extern const float flux2_latent_rgb_bias[3];
extern const float ltxav_latent_rgb_proj[128][3];
extern const float ltxav_latent_rgb_bias[3];

// How one family's latent becomes pixels. rgb_proj null: channels 0-2 are
// red, green and blue as they stand.
struct PreviewProjection {
    const float (*rgb_proj)[3] = nullptr;
    const float * rgb_bias     = nullptr;
    int           patch_size   = 1;
    const float * alpha_proj   = nullptr;
    float         alpha_bias   = 0.0f;
    int           channels     = 3;  // of the pixels: 3, or 4 with alpha
};

enum class PreviewProjectionLookup {
    FOUND,
    NO_VERSION,   // a known channel count that this version's rows do not list
    NO_CHANNELS,  // a channel count no family has
};

// The projection for a latent of `channels` channels (the model's latent
// channel count) of `version`.
PreviewProjectionLookup find_preview_projection(int64_t channels, ModelVersion version, PreviewProjection * out);

// Bytes of the pixel buffer of `frames` frames of (patch·width) x
// (patch·height) pixels of `channels` bytes, in size_t; false when an
// extent is negative or the product does not fit.
bool preview_buffer_bytes(int64_t channels, int64_t frames, int64_t width, int64_t height, int64_t patch,
                          size_t * bytes);

// Projects latents [W, H, C, ...] (one frame) or [W, H, T, C, 1] (T frames)
// into `buffer`, frame after frame, rows top to bottom, 3 bytes a pixel, 4
// with alpha_proj. Each colour is c·0.5 + 0.5 clamped to [0, 1], times 255,
// truncated (NaN gives 0); alpha is a + alpha_bias clamped, times 255,
// truncated. patch_size p >= 2 reads the latent as p×p sub-positions per
// cell: output pixel (x, y) takes, for each unpatched channel d, channel
// d·p² + (y mod p)·p + (x mod p) of cell (x/p, y/p). Nothing is written for
// zero frames or a zero output side.
void preview_latent_video(uint8_t * buffer, const dv::Tensor<float> & latents, const float (*rgb_proj)[3],
                          const float * rgb_bias, int patch_size, const float * alpha_proj, float alpha_bias);
// The same over an F32 tensor of the tensor library read through its byte
// strides: [W, H, C] (or [W, H, C, 1]) is one frame, [W, H, T, C] with C > 1
// is T frames.
void preview_latent_video(uint8_t * buffer, dade_tensor * latents, const float (*rgb_proj)[3],
                          const float * rgb_bias, int patch_size, const float * alpha_proj, float alpha_bias);
