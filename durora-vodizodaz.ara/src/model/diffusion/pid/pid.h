// PixelDiT's model block and the host tables its runner uploads: the 2-D
// rotary table of the patch grid (positions normalised to 0 .. s over any
// grid, the bases scaled by the grid's size against a reference grid), the
// 1-D table of the text rows and the sinusoidal table of the pixels.
//
// Two levels: a joint text-image transformer over one token per patch,
// gated before every lq_interval-th block by a feature of the LQ latent;
// then pixel blocks over one token per pixel, modulated by their patch's
// final token. The output is the prediction for every pixel of the image.
#pragma once

#include "model/common/dade_block.h"
#include "model/common/rope.h"
#include "model/diffusion/pid/pid_blocks.h"
#include "model/diffusion/pid/pid_config.h"

#include <cstdint>
#include <vector>

namespace Pid {

class PixelDiT : public DADEBlock {
  public:
    explicit PixelDiT(const PixelDiTConfig & config);

    void init_params(dade_context * ctx, const TensorStorageMap & map, const std::string prefix) override;

    // x [W, H, C, N], timesteps [N], context [context_dim, L0, N], lq
    // [Wl, Hl, lq_latent_channels, N], sigma [1] -> [W, H, C, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps, dade_tensor * context,
                          dade_tensor * lq, dade_tensor * sigma, dade_tensor * patch_pe, dade_tensor * text_pe,
                          dade_tensor * pixel_pos, dade_tensor * pixel_pe);

    PixelDiTConfig config;
};

// [2, 2, dim/2, h·w]: even pairs turned by the column position, odd pairs
// by the row position.
Rope::Embedding    make_rope_2d(int64_t h, int64_t w, int64_t dim, float theta, float scale, int64_t base_h,
                                int64_t base_w);
// [2, 2, dim/2, n] over the positions 0 .. n − 1.
std::vector<float> make_rope_1d(int64_t n, int64_t dim, float theta);
// [dim, height·width]: per pixel (rows outer) the embedding of its column,
// then of its row.
std::vector<float> make_pixel_abs_pos(int64_t height, int64_t width, int64_t dim);

} // namespace Pid
