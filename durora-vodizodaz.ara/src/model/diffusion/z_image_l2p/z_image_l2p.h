// Z-Image L2P: the Z-Image trunk over 16 x 16 patches of the noisy RGB
// image itself, with a small convolutional U-Net in place of the final
// layer. The U-Net encodes the input pixels in four 2x-pooled levels,
// joins the trunk's per-patch features at the bottom (the 16x reduction of
// the four levels is the patch size) and decodes back to pixels through
// the skips, so the family needs no autoencoder.
#pragma once

#include "model/diffusion/z_image/z_image.h"

#include <array>
#include <cstdint>
#include <string>

namespace ZImageL2P {

struct ZImageL2PConfig : ZImage::ZImageConfig {
    // The patch embedder's input width the file shows; 0 when it holds none.
    int64_t x_embedder_in = 0;

    // Z-Image's detection, then the pixel-space sizes: three channels in
    // and out, the patch from the embedder's width; logs them at debug
    // level. Throws std::runtime_error for a block index not below 4096.
    static ZImageL2PConfig detect_from_weights(const TensorStorageMap & map, const std::string & prefix);
    // Z-Image's rules and the decoder's: a patch of 16 (its four levels
    // reduce by 16) whose 3·p·p inputs are the embedder's width. Throws
    // std::runtime_error naming the size and the rule.
    void validate() const;
};

class LocalDecoder : public DADEBlock {
  public:
    static constexpr std::array<int64_t, 4> CHANNELS = { 64, 128, 256, 512 };

    LocalDecoder(int64_t in_channels, int64_t hidden_size);

    // x [W, H, c0, B] with W and H multiples of 16, cond [W/16, H/16, D, B]
    // -> [W, H, c0, B]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * cond);

    int64_t in_channels;
    int64_t hidden_size;
};

class ZImageL2PModel : public DADEBlock {
  public:
    explicit ZImageL2PModel(const ZImageL2PConfig & config);

    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;

    // x [W, H, 3, B] (W and H multiples of the patch), timesteps [B],
    // context [cap_feat_dim, L, B], pe the table of the padded sequence
    // -> the predicted image [W, H, 3, B]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps, dade_tensor * context,
                          dade_tensor * pe);

    ZImageL2PConfig config;
};

} // namespace ZImageL2P
