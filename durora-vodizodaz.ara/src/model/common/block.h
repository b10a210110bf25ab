// The convolutional blocks the autoencoders and the UNets share: the UNet
// residual block (2-D, or 3-D along the frame axis of a clip), the
// autoencoder residual block and its temporal variant, a 2-D convolution
// followed by a temporal one, nearest-neighbour upsampling, strided
// downsampling, the single-head spatial self-attention and the learned
// blend factor of the video blocks.
//
// Child keys and parameter names are those of the checkpoints and bind
// exactly. Images are [W, H, C, N]; a clip is [P, T, C, B] (P = W·H pixel
// positions, T frames, B clips), the layout the temporal convolutions run
// along T in.
#pragma once

#include "model/common/dade_block.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

// dims 2: Conv2d(in, out, kernel, stride 1, padding); dims 3: a
// convolution along the frame axis only, kernel (kernel.first, 1, 1) and
// padding (padding.first, 0, 0). Any other dims is an internal error.
std::shared_ptr<UnaryBlock> conv_nd(int dims, int64_t in_channels, int64_t out_channels,
                                    std::pair<int, int> kernel_size, std::pair<int, int> padding);

// The UNet residual block, with an optional timestep embedding.
class ResBlock : public DADEBlock {
  public:
    // Note the order: swap_emb_dims before skip_t_emb.
    ResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels,
             std::pair<int, int> kernel_size = { 3, 3 }, int dims = 2, bool swap_emb_dims = false,
             bool skip_t_emb = false);

    // x [W, H, channels, N] (dims 2) or a clip [P, T, channels, B] (dims
    // 3); emb [emb_channels, N] or [emb_channels, d1, d2], null only with
    // skip_t_emb.
    virtual dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * emb = nullptr);

    int64_t             channels;
    int64_t             emb_channels;
    int64_t             out_channels;
    std::pair<int, int> kernel_size;
    int                 dims;
    bool                skip_t_emb;
    bool                swap_emb_dims;

  protected:
    // A convolution child of this block's dimensionality over x.
    dade_tensor *       conv(DADERunnerContext * ctx, const std::string & key, dade_tensor * x);
};

// norm1, conv1, norm2, conv2 and, when the width changes, nin_shortcut.
class ResnetBlock : public UnaryBlock {
  public:
    ResnetBlock(int64_t in_channels, int64_t out_channels);

    // x [W, H, in, N] -> [W, H, out, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t in_channels;
    int64_t out_channels;
};

// sigmoid(mix_factor) of a block's one-element parameter, as f32.
dade_tensor * blend_alpha(DADERunnerContext * ctx, dade_tensor * mix_factor);

// A ResnetBlock, then a temporal ResBlock across the frames of one clip,
// blended by sigmoid(mix_factor).
class VideoResnetBlock : public ResnetBlock {
  public:
    VideoResnetBlock(int64_t in_channels, int64_t out_channels, int video_kernel_size = 3);

    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // x [W, H, in, T], the T frames of one clip.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
    dade_tensor * get_alpha(DADERunnerContext * ctx);
};

// A Conv2d whose output then runs through "time_mix_conv" along the frames.
class AE3DConv : public Conv2d {
  public:
    AE3DConv(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size, int video_kernel_size = 3,
             std::pair<int, int> stride = { 1, 1 }, std::pair<int, int> padding = { 0, 0 },
             std::pair<int, int> dilation = { 1, 1 }, bool bias = true);

    // x [W, H, in, T] -> [W', H', out, T]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
};

// Nearest-neighbour upscale by 2, then "conv".
class UpSampleBlock : public DADEBlock {
  public:
    UpSampleBlock(int channels, int out_channels);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int channels;
    int out_channels;
};

// A stride-2 3×3 convolution: "conv" after one element of padding at the
// end of W and H (asymmetric_pad, circular where the context says), else
// "op" with padding 1 on every side.
class DownSampleBlock : public DADEBlock {
  public:
    DownSampleBlock(int channels, int out_channels, bool asymmetric_pad = false);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int  channels;
    int  out_channels;
    bool asymmetric_pad;
};

// One-head self-attention over the pixels with a residual. The projections
// are Linear layers or 1×1 convolutions; the weight file's "proj_out.weight"
// decides at init (2-D: linear, 4-D: convolutions).
class AttnBlock : public UnaryBlock {
  public:
    AttnBlock(int64_t in_channels, bool linear_projection = false);

    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // x [W, H, C, N] -> the same shape
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t in_channels;
    bool    linear_projection;

  private:
    void make_projections();
};

// The learned blend factor of the video blocks: "mix_factor", one f32.
class AlphaBlender : public DADEBlock {
  public:
    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // sigmoid(mix_factor), one f32 element.
    dade_tensor * get_alpha(DADERunnerContext * ctx);
};
