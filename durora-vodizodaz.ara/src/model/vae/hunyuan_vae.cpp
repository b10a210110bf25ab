// The Hunyuan video autoencoder's blocks, encoder, decoder and runner.
//
// The 3-D (un)shuffles, the channel-group mean and the channel repeat are
// reshapes and axis reorders (each permute followed by a contiguous copy),
// so that their index formulas hold without kernels of their own. Frame
// slices are contiguous as they are cut; the carried tensor is copied once.
#include "model/vae/hunyuan_vae.h"

#include "core/dade_extend.h"
#include "core/log.h"
#include "core/tensor_ops.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace Hunyuan {

namespace {

// The cast is unchecked, so B must be the very type the constructor stored under that key. A key
// that was never registered throws from at(), which is why forwards test the same conditions as
// the constructors before they ask for an optional child.
template <typename B> B & child(DADEBlock & parent, const std::string & key) {
    return *std::static_pointer_cast<B>(parent.blocks.at(key));
}

// An RMS norm whose gamma keeps a stored shape only when it holds exactly
// the norm's channels, so that a file declaring another size fails its
// load instead of reaching the graph.
class ChannelRMSNorm : public WAN::RMS_norm {
  public:
    using WAN::RMS_norm::RMS_norm;
    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override {
        const auto it = storage_map.find(prefix + "gamma");
        // A stored gamma of 128 elements shaped [1, 1, 1, 128] keeps those four dimensions for a
        // norm of 128 channels. With no entry, or with 256 elements, the parameter becomes a plain
        // vector of 128.
        if (it != storage_map.end() && it->second.n_dims >= 1 && it->second.n_dims <= 4 &&
            it->second.nelements() == dim) {
            params["gamma"] = dade_new_tensor(ctx, DADE_TYPE_F32, it->second.n_dims, it->second.ne);
        } else {
            params["gamma"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, dim);
        }
    }
};

// A cubic kernel of k. With k = 3 the convolution looks two frames back in time and one pixel to
// each side; with k = 1 it has no context at all and never touches a carry.
std::shared_ptr<CausalConv3d> causal(int64_t in, int64_t out, int k) {
    return std::make_shared<CausalConv3d>(in, out, CausalConv3d::Triple{ k, k, k });
}

// Cuts the half-open range [start, end) of axis 2, which is time in the [W, H, T, C] layout used
// throughout.
dade_tensor * frames(dade_context * c, dade_tensor * x, int64_t start, int64_t end) {
    return dade_ext_slice(c, x, 2, start, end, true);
}

// The permute only changes strides. The contiguous copy is what lets the callers reshape the
// result straight away, since a reshape reads the elements in memory order.
dade_tensor * swap12(dade_context * c, dade_tensor * x) {
    return dade_cont(c, dade_permute(c, x, 0, 2, 1, 3));
}

dade_tensor * swap23(dade_context * c, dade_tensor * x) {
    return dade_cont(c, dade_permute(c, x, 0, 1, 3, 2));
}

// x with p copies of its first and last slice on axis (0 or 1) around it.
dade_tensor * replicate_pad(dade_context * c, dade_tensor * x, int axis, int p) {
    if (p <= 0) {
        return x;
    }
    // Both edge slices are cut before the loop grows x, so each added copy is the original border
    // and not an already padded one. An axis of n becomes n + 2p: with p = 1, [a b c] turns into
    // [a a b c c].
    const int64_t n     = x->ne[axis];
    dade_tensor * first = dade_ext_slice(c, x, axis, 0, 1, true);
    dade_tensor * last  = dade_ext_slice(c, x, axis, n - 1, n, true);
    for (int i = 0; i < p; ++i) {
        x = dade_concat(c, first, x, axis);
        x = dade_concat(c, x, last, axis);
    }
    return x;
}

// Throws while the graph is being built, in every build type, so a broken shape or carry rule ends
// the build with the condition's text before any tensor is computed.
void check(bool ok, const char * condition) {
    if (!ok) {
        throw std::runtime_error(std::string("hunyuan_video_vae: broken precondition ") + condition);
    }
}

} // namespace

// -- helpers --

dade_tensor * pixel_unshuffle_3d(dade_context * c, dade_tensor * x, int ft, int fs) {
    // Folds each block of ft x fs x fs neighbouring values into channels. The original channel
    // varies fastest in the result: the value at offsets (w, h, t) in its block goes to channel c
    // + C * (w + fs * h + fs * fs * t). With ft = fs = 2 and C = 128, offsets (1, 0, 1) of channel
    // 3 land in channel 3 + 128 * 5 = 643 of 1024.
    check(x->ne[0] % fs == 0, "x->ne[0] % factor_s == 0");
    check(x->ne[1] % fs == 0, "x->ne[1] % factor_s == 0");
    check(x->ne[2] % ft == 0, "x->ne[2] % factor_t == 0");
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2], C = x->ne[3];
    const int64_t HT = (H / fs) * (T / ft);
    // Time is split first, while width and height are still one run of W * H values. The swap then
    // puts the ft offsets beside the channels and leaves the T / ft blocks next to the pixels.
    x = dade_reshape_4d(c, dade_ext_cont(c, x), W * H, ft, T / ft, C);
    x = swap12(c, x);
    // H and T / ft now lie next to each other, so they can be recut as fs rows by HT row blocks.
    // The width is split in the same manner two lines below.
    x = dade_reshape_4d(c, x, W, fs, HT, ft * C);
    x = swap12(c, x);
    x = dade_reshape_4d(c, x, fs, W / fs, HT, fs * ft * C);
    x = dade_cont(c, dade_ext_torch_permute(c, x, 1, 2, 0, 3));
    x = dade_reshape_4d(c, x, W / fs, HT, fs * fs * ft, C);
    // Moves C inside the block offsets. Without this swap the offsets would vary fastest, and both
    // the channel grouping in the shortcuts and the match with _pixel_shuffle_3d would break.
    x = swap23(c, x);
    return dade_reshape_4d(c, x, W / fs, H / fs, T / ft, C * fs * fs * ft);
}

dade_tensor * Upsample::_pixel_shuffle_3d(dade_context * c, dade_tensor * x, int ft, int fs, int64_t B) {
    // The exact inverse of pixel_unshuffle_3d for the same factors: input channel c + C * (w + fs
    // * h + fs * fs * t) is written to offsets (w, h, t) of output channel c. The fourth axis is
    // read as channels alone, hence the batch of one. With ft = fs = 2, [W, H, T, 4096] becomes
    // [2W, 2H, 2T, 512].
    check(B == 1, "B == 1");
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2], C = x->ne[3] / (int64_t(ft) * fs * fs);
    x = dade_reshape_4d(c, dade_ext_cont(c, x), W, H * T, C, int64_t(ft) * fs * fs);
    x = swap23(c, x);
    // The offsets are peeled off one at a time, the fastest first: the fs width offsets are
    // interleaved with W here, then the height offsets with H, and last the ft offsets with T.
    x = dade_reshape_4d(c, x, W, H * T, fs, int64_t(ft) * fs * C);
    x = dade_cont(c, dade_ext_torch_permute(c, x, 2, 0, 1, 3));
    x = dade_reshape_4d(c, x, fs * W, H * T, fs, ft * C);
    x = swap12(c, x);
    x = dade_reshape_4d(c, x, int64_t(fs) * fs * W * H, T, ft, C);
    x = swap12(c, x);
    return dade_reshape_4d(c, x, fs * W, fs * H, ft * T, C);
}

dade_tensor * mean_channel_groups(dade_context * c, dade_tensor * x, int64_t g) {
    // Averages runs of g adjacent channels, so output channel j is the mean of inputs j * g to j *
    // g + g - 1. With g = 4, 1024 channels become 256 and output 1 averages inputs 4 to 7. For g =
    // 1 the input tensor itself is returned, not a copy.
    check(g > 0, "group_size > 0");
    check(x->ne[3] % g == 0, "x->ne[3] % group_size == 0");
    if (g == 1) {
        return x;
    }
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2], C = x->ne[3];
    dade_tensor * y = dade_reshape_3d(c, dade_ext_cont(c, x), W * H * T, g, C / g);
    // The row sum works along axis 0, so the group axis is brought there and the collapsed axis is
    // moved back afterwards, before the pixel axes are restored.
    y               = dade_cont(c, dade_permute(c, y, 1, 0, 2, 3));
    y               = dade_sum_rows(c, y);
    y               = dade_cont(c, dade_permute(c, y, 1, 0, 2, 3));
    y               = dade_reshape_4d(c, y, W, H, T, C / g);
    return dade_scale(c, y, 1.0f / float(g));
}

dade_tensor * repeat_interleave_channels(dade_context * c, dade_tensor * x, int64_t r, int64_t width, int64_t height,
                                         int64_t frames_n) {
    // Writes each channel r times in a row, so output channel k is input channel k / r: with r =
    // 2, channels 0, 1 become 0, 0, 1, 1. The copies are adjacent and not whole blocks after one
    // another, which the shortcut in Upsample relies on.
    check(r > 0, "repeats > 0");
    check(width * height * frames_n == x->ne[0] * x->ne[1] * x->ne[2],
          "width * height * frames == x->ne[0] * x->ne[1] * x->ne[2]");
    const int64_t C = x->ne[3], n = width * height * frames_n;
    x               = dade_ext_cont(c, x);
    if (r == 1) {
        return dade_reshape_4d(c, x, width, height, frames_n, C);
    }
    dade_tensor * y     = dade_reshape_3d(c, x, n, 1, C);
    // Only the dimensions of this tensor matter; it tells the repeat how far to stretch the axis
    // of size 1.
    dade_tensor * shape = dade_new_tensor_3d(c, DADE_TYPE_F32, n, r, C);
    y                   = dade_repeat(c, y, shape);
    return dade_reshape_4d(c, y, width, height, frames_n, C * r);
}

// -- CausalConv3d --

CausalConv3d::CausalConv3d(int64_t in_channels, int64_t out_channels, Triple kernel_size, Triple stride,
                           Triple padding, Triple dilation, bool bias) :
    in_channels(in_channels),
    out_channels(out_channels),
    kernel_size(kernel_size) {
    blocks["conv"] = std::make_shared<Conv3d>(in_channels, out_channels, kernel_size, stride, padding, dilation, bias);
}

// Pads time on the past side only, with kt - 1 frames, so that an output frame never depends on a
// later input frame. The padding comes from the carry when the previous piece left one, and
// otherwise from the first frame repeated. Cutting a video into pieces therefore gives a
// convolution the same inputs as one pass over the whole.
dade_tensor * CausalConv3d::forward(DADERunnerContext * ctx, dade_tensor * x, TemporalConvCarry * carry) {
    dade_context * c = ctx->dade_ctx;
    const auto [kt, kh, kw] = kernel_size;
    const int64_t pad_t     = kt - 1;
    // A kernel of one frame needs no past, so it neither reads nor writes an entry.
    if (kt > 1) {
        dade_tensor * front = nullptr;
        if (carry != nullptr && carry->input != nullptr) {
            check(carry->input_index < carry->input->size(), "input != nullptr && input_index < input->size()");
            // Entries carry no name and are matched by position alone. The convolutions of a step
            // must run in the order in which the step before pushed them, or one would be padded
            // with another's frames.
            front = (*carry->input)[carry->input_index++];
            check(front->ne[2] <= pad_t, "previous->ne[2] <= pad_t");
        } else {
            dade_tensor * first = frames(c, x, 0, 1);
            front               = first;
            for (int64_t i = 1; i < pad_t; ++i) {
                front = dade_concat(c, front, first, 2);
            }
        }
        x = dade_concat(c, front, dade_ext_cont(c, x), 2);
        if (carry != nullptr && carry->output != nullptr) {
            // The tail is taken from the padded input, so a piece shorter than pad_t still leaves
            // a full history: with kt = 3, front [a b] and the single frame [c], the frames [b c]
            // are handed on. It is taken before the spatial padding, which the next piece adds for
            // itself.
            carry->push(frames(c, x, x->ne[2] - pad_t, x->ne[2]));
        }
    }
    x = replicate_pad(c, x, 0, kw / 2);
    x = replicate_pad(c, x, 1, kh / 2);
    return child<Conv3d>(*this, "conv").forward(ctx, x);
}

// -- ResnetBlock, AttnBlock --

ResnetBlock::ResnetBlock(int64_t in_channels, int64_t out_channels) :
    in_channels(in_channels),
    out_channels(out_channels) {
    blocks["norm1"] = std::make_shared<ChannelRMSNorm>(in_channels);
    blocks["conv1"] = causal(in_channels, out_channels, 3);
    blocks["norm2"] = std::make_shared<ChannelRMSNorm>(out_channels);
    blocks["conv2"] = causal(out_channels, out_channels, 3);
    // The shortcut exists only when the widths differ, and forward tests the same condition before
    // it looks the child up.
    if (in_channels != out_channels) {
        blocks["nin_shortcut"] = causal(in_channels, out_channels, 1);
    }
}

dade_tensor * ResnetBlock::forward(DADERunnerContext * ctx, dade_tensor * x, TemporalConvCarry * carry) {
    dade_context * c = ctx->dade_ctx;
    // The activation may overwrite the norm's result, but x has to stay intact because the
    // shortcut reads it at the end.
    dade_tensor *  h = dade_silu_inplace(c, child<ChannelRMSNorm>(*this, "norm1").forward(ctx, x));
    h                = child<CausalConv3d>(*this, "conv1").forward(ctx, h, carry);
    h                = dade_silu_inplace(c, child<ChannelRMSNorm>(*this, "norm2").forward(ctx, h));
    h                = child<CausalConv3d>(*this, "conv2").forward(ctx, h, carry);
    // The shortcut gets no carry. Its kernel is one frame long, so the block adds exactly two
    // entries per step, conv1's and then conv2's.
    dade_tensor * s  = in_channels != out_channels ? child<CausalConv3d>(*this, "nin_shortcut").forward(ctx, x, nullptr)
                                                   : x;
    return dade_add(c, h, s);
}

AttnBlock::AttnBlock(int64_t channels) : channels(channels) {
    blocks["norm"] = std::make_shared<ChannelRMSNorm>(channels);
    for (const char * key : { "q", "k", "v", "proj_out" }) {
        blocks[key] = std::make_shared<Conv3d>(channels, channels, Conv3d::Triple{ 1, 1, 1 });
    }
}

dade_tensor * AttnBlock::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    // The fourth axis may hold several items behind one another, so N is recovered from the width
    // of the block.
    const int64_t  N = x->ne[3] / channels;
    dade_tensor *  h = child<ChannelRMSNorm>(*this, "norm").forward(ctx, x);
    const int64_t  C = h->ne[3] / N, W = x->ne[0], H = x->ne[1], T = x->ne[2], L = W * H * T;
    // Turns [W, H, T, C * N] into [C, L, N], one token of C values per pixel of every frame.
    auto           project = [&](const char * key) {
        dade_tensor * y = child<Conv3d>(*this, key).forward(ctx, h);
        y               = dade_reshape_3d(c, dade_ext_cont(c, y), L, C, N);
        return dade_cont(c, dade_permute(c, y, 1, 0, 2, 3));
    };
    dade_tensor * q = project("q");
    dade_tensor * k = project("k");
    dade_tensor * v = project("v");
    // One head and no mask: each position attends to all positions of all frames, later ones
    // included. The input must therefore be the whole sequence, which is why the decoder runs its
    // middle block before it starts stepping through frames.
    dade_tensor * o = dade_ext_attention_ext(ctx, q, k, v, 1, nullptr, false, ctx->flash_attn_enabled, 1.0f, nullptr);
    o               = dade_cont(c, dade_permute(c, o, 1, 0, 2, 3));
    o               = dade_reshape_4d(c, o, W, H, T, C * N);
    return dade_add(c, child<Conv3d>(*this, "proj_out").forward(ctx, o), x);
}

// -- Downsample, Upsample --

Downsample::Downsample(int64_t in_channels, int64_t out_channels, bool temporal) :
    in_channels(in_channels),
    out_channels(out_channels),
    factor_t(temporal ? 2 : 1),
    factor_s(2),
    factor(factor_t * 4) {
    // Both divisions below must be exact. From 128 to 256 channels with time halved, factor is 8:
    // the convolution gives 32 channels, which the unshuffle widens to 256, while the shortcut's
    // 128 * 8 = 1024 channels are averaged in groups of 4 to the same 256.
    if (out_channels % factor != 0 || (factor * in_channels) % out_channels != 0) {
        throw std::invalid_argument("hunyuan_video_vae: a down-sampling of " + std::to_string(in_channels) + " to " +
                                    std::to_string(out_channels) +
                                    " channels breaks out_channels % factor == 0 or "
                                    "factor * in_channels % out_channels == 0");
    }
    group_size     = factor * in_channels / out_channels;
    blocks["conv"] = causal(in_channels, out_channels / factor, 3);
}

// Adds a learned path, convolution then unshuffle, to a parameter-free one, unshuffle then channel
// mean. When time is halved, the first frame stays alone and the rest are paired, so 9 frames
// become 1 + 8 / 2 = 5, and 5 become 3.
dade_tensor * Downsample::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c  = ctx->dade_ctx;
    dade_tensor *  h  = child<CausalConv3d>(*this, "conv").forward(ctx, x, nullptr);
    dade_tensor *  hf = nullptr;
    dade_tensor *  sf = nullptr;
    if (factor_t == 2) {
        dade_tensor * h0 = pixel_unshuffle_3d(c, frames(c, h, 0, 1), 1, 2);
        // Unshuffled in space only, the first frame has half the channels of the paired frames, so
        // it is doubled by concatenation. Its shortcut has half the channels too and is averaged
        // in groups of half the size, which brings both to out_channels.
        hf               = dade_concat(c, h0, h0, 3);
        sf = mean_channel_groups(c, pixel_unshuffle_3d(c, frames(c, x, 0, 1), 1, 2), group_size / 2);
        if (x->ne[2] == 1) {
            return dade_add(c, hf, sf);
        }
        // The convolution has already run over all frames, so splitting the first one off here
        // does not cost the others their past.
        h = frames(c, h, 1, h->ne[2]);
        x = frames(c, x, 1, x->ne[2]);
        check(h->ne[2] % factor_t == 0, "h->ne[2] % factor_t == 0");
    }
    dade_tensor * a = pixel_unshuffle_3d(c, h, factor_t, 2);
    dade_tensor * s = mean_channel_groups(c, pixel_unshuffle_3d(c, x, factor_t, 2), group_size);
    if (factor_t == 2) {
        a = dade_concat(c, hf, a, 2);
        s = dade_concat(c, sf, s, 2);
    }
    return dade_add(c, a, s);
}

Upsample::Upsample(int64_t in_channels, int64_t out_channels, bool temporal) :
    in_channels(in_channels),
    out_channels(out_channels),
    factor_t(temporal ? 2 : 1),
    factor_s(2),
    factor(factor_t * 4) {
    // The repeat count must be whole. From 1024 to 512 channels with time doubled, factor is 8:
    // the convolution gives 4096 channels that shuffle into 512, and the shortcut repeats its 1024
    // channels 4 times to reach the same 4096.
    if ((out_channels * factor) % in_channels != 0) {
        throw std::invalid_argument("hunyuan_video_vae: an up-sampling of " + std::to_string(in_channels) + " to " +
                                    std::to_string(out_channels) +
                                    " channels breaks out_channels * factor % in_channels == 0");
    }
    repeats        = out_channels * factor / in_channels;
    blocks["conv"] = causal(in_channels, out_channels * factor, 3);
}

dade_tensor * Upsample::forward(DADERunnerContext * ctx, dade_tensor * x, TemporalConvCarry * carry) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  h = child<CausalConv3d>(*this, "conv").forward(ctx, x, carry);
    auto repeat = [&](dade_tensor * t, int64_t r) {
        return repeat_interleave_channels(c, t, r, t->ne[0], t->ne[1], t->ne[2]);
    };
    // With a carry from an earlier step, the frames here are not the start of the video and each
    // one doubles. Without such a carry, the first frame must yield a single frame, so a temporal
    // stage turns t frames into 2t - 1.
    if (factor_t != 2 || (carry != nullptr && carry->input != nullptr)) {
        return dade_add(c, _pixel_shuffle_3d(c, h, factor_t, 2, 1), _pixel_shuffle_3d(c, repeat(x, repeats), factor_t, 2, 1));
    }
    // Shuffled in space only, the first frame comes out with twice out_channels, and the first
    // half is kept. The shortcut needs no cut, because it repeats its channels only half as often.
    dade_tensor * hf = _pixel_shuffle_3d(c, frames(c, h, 0, 1), 1, 2, 1);
    hf               = dade_ext_slice(c, hf, 3, 0, out_channels, true);
    dade_tensor * sf = _pixel_shuffle_3d(c, repeat(frames(c, x, 0, 1), repeats / 2), 1, 2, 1);
    if (x->ne[2] == 1) {
        return dade_add(c, hf, sf);
    }
    dade_tensor * a = dade_concat(c, hf, _pixel_shuffle_3d(c, frames(c, h, 1, h->ne[2]), 2, 2, 1), 2);
    dade_tensor * s = dade_concat(c, sf, _pixel_shuffle_3d(c, repeat(frames(c, x, 1, x->ne[2]), repeats), 2, 2, 1), 2);
    return dade_add(c, a, s);
}

// -- stages --

DownBlock::DownBlock(int64_t in, int64_t out, int blocks_n, int64_t down_out, bool temporal) : n(blocks_n), d(down_out) {
    for (int i = 0; i < n; ++i) {
        blocks["block." + std::to_string(i)] = std::make_shared<ResnetBlock>(i == 0 ? in : out, out);
    }
    if (d > 0) {
        blocks["downsample"] = std::make_shared<Downsample>(out, d, temporal);
    }
}

dade_tensor * DownBlock::forward(DADERunnerContext * ctx, dade_tensor * x) {
    for (int i = 0; i < n; ++i) {
        x = child<ResnetBlock>(*this, "block." + std::to_string(i)).forward(ctx, x, nullptr);
    }
    return d > 0 ? child<Downsample>(*this, "downsample").forward(ctx, x) : x;
}

UpBlock::UpBlock(int64_t in, int64_t out, int blocks_n, int64_t up_out, bool temporal) : n(blocks_n), u(up_out) {
    for (int i = 0; i < n; ++i) {
        blocks["block." + std::to_string(i)] = std::make_shared<ResnetBlock>(i == 0 ? in : out, out);
    }
    if (u > 0) {
        blocks["upsample"] = std::make_shared<Upsample>(out, u, temporal);
    }
}

// The carry passes through the residual blocks and then the up-sampling, and this is the order of
// its entries. Reordering the calls is harmless only if every step does it alike.
dade_tensor * UpBlock::forward(DADERunnerContext * ctx, dade_tensor * x, TemporalConvCarry * carry) {
    for (int i = 0; i < n; ++i) {
        x = child<ResnetBlock>(*this, "block." + std::to_string(i)).forward(ctx, x, carry);
    }
    return u > 0 ? child<Upsample>(*this, "upsample").forward(ctx, x, carry) : x;
}

MidBlock::MidBlock(int64_t channels, int layers, bool attention) : m(layers), attention(attention) {
    blocks["block_1"] = std::make_shared<ResnetBlock>(channels, channels);
    for (int i = 1; i <= m; ++i) {
        if (attention) {
            blocks["attn_" + std::to_string(i)] = std::make_shared<AttnBlock>(channels);
        }
        blocks["block_" + std::to_string(i + 1)] = std::make_shared<ResnetBlock>(channels, channels);
    }
}

// Runs without a carry, so it must be given all frames at once.
dade_tensor * MidBlock::forward(DADERunnerContext * ctx, dade_tensor * x) {
    x = child<ResnetBlock>(*this, "block_1").forward(ctx, x, nullptr);
    for (int i = 1; i <= m; ++i) {
        if (attention) {
            x = child<AttnBlock>(*this, "attn_" + std::to_string(i)).forward(ctx, x);
        }
        x = child<ResnetBlock>(*this, "block_" + std::to_string(i + 1)).forward(ctx, x, nullptr);
    }
    return x;
}

// -- Encoder, Decoder --

Encoder::Encoder(int64_t in_channels, int64_t z_channels, std::vector<int64_t> list, int blocks_per_stage,
                 int spatial_ratio, int temporal_ratio, bool match) :
    z_channels(z_channels),
    block_out_channels(std::move(list)) {
    const std::vector<int64_t> & l = block_out_channels;
    // For ratios 16 and 4, n is 4 and s is 2: stages 0 to 3 halve width and height, and stages 2
    // and 3 halve time as well.
    const int n = int(std::floor(std::log2(double(spatial_ratio))));
    const int s = int(std::floor(std::log2(double(spatial_ratio / temporal_ratio))));
    blocks["conv_in"] = causal(in_channels, l[0], 3);
    int64_t in        = l[0];
    stages            = int(l.size());
    for (int i = 0; i < stages; ++i) {
        if (i < n) {
            // With match set, a stage already leaves at the next stage's width. The list must then
            // have more than n entries, five for a ratio of 16, or at() throws.
            const int64_t d = match ? l.at(size_t(i) + 1) : l[size_t(i)];
            blocks["down." + std::to_string(i)] =
                std::make_shared<DownBlock>(in, l[size_t(i)], blocks_per_stage, d, i >= s);
            in = d;
        } else {
            blocks["down." + std::to_string(i)] = std::make_shared<DownBlock>(in, l[size_t(i)], blocks_per_stage, 0, false);
            in = l[size_t(i)];
        }
    }
    blocks["mid"]      = std::make_shared<MidBlock>(in, 1, true);
    blocks["norm_out"] = std::make_shared<ChannelRMSNorm>(in);
    blocks["conv_out"] = causal(in, 2 * z_channels, 3);
}

dade_tensor * Encoder::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  h = child<CausalConv3d>(*this, "conv_in").forward(ctx, x, nullptr);
    for (int i = 0; i < stages; ++i) {
        h = child<DownBlock>(*this, "down." + std::to_string(i)).forward(ctx, h);
    }
    h                   = child<MidBlock>(*this, "mid").forward(ctx, h);
    // The output convolution has a shortcut of its own: the middle block's channels averaged down
    // to 2 * z_channels. Their count must be a multiple of that, or mean_channel_groups throws.
    dade_tensor * skip  = mean_channel_groups(c, h, h->ne[3] / (2 * z_channels));
    dade_tensor * out   = dade_silu_inplace(c, child<ChannelRMSNorm>(*this, "norm_out").forward(ctx, h));
    out                 = dade_add(c, child<CausalConv3d>(*this, "conv_out").forward(ctx, out, nullptr), skip);
    // Only the first half of the 2 * z_channels outputs is returned, so the latent is a fixed
    // function of the input and nothing is sampled here.
    return dade_ext_slice(c, out, 3, 0, z_channels, true);
}

Decoder::Decoder(int64_t z_channels, int64_t out_channels, std::vector<int64_t> list, int b, int spatial_ratio,
                 int temporal_ratio, bool match) :
    z_channels(z_channels),
    block_out_channels(std::move(list)) {
    const std::vector<int64_t> & l = block_out_channels;
    // The shortcut around conv_in repeats each latent channel this often, so l[0] must be a
    // multiple of z_channels for the addition to fit: 1024 over 32 gives 32.
    repeat                         = l[0] / z_channels;
    blocks["conv_in"]              = causal(z_channels, l[0], 3);
    blocks["mid"]                  = std::make_shared<MidBlock>(l[0], 1, true);
    const double ls = std::log2(double(spatial_ratio)), lt = std::log2(double(temporal_ratio));
    int64_t      in = l[0];
    stages          = int(l.size());
    for (int i = 0; i < stages; ++i) {
        // The encoder's plan mirrored: for ratios 16 and 4, stages 0 to 3 double width and height,
        // and only stages 0 and 1 double time. temporal_stages then ends at 2, the first stage
        // after which the frame count no longer changes.
        if (double(i) < ls || double(i) < lt) {
            const int64_t u = match ? l.at(size_t(i) + 1) : l[size_t(i)];
            blocks["up." + std::to_string(i)] =
                std::make_shared<UpBlock>(in, l[size_t(i)], b + 1, u, double(i) < lt);
            in = u;
            if (double(i) < lt) {
                temporal_stages = i + 1;
            }
        } else {
            blocks["up." + std::to_string(i)] = std::make_shared<UpBlock>(in, l[size_t(i)], b + 1, 0, false);
            in = l[size_t(i)];
        }
    }
    blocks["norm_out"] = std::make_shared<ChannelRMSNorm>(l.back());
    blocks["conv_out"] = causal(l.back(), out_channels, 3);
}

// The input convolution and the middle block see all latent frames together. The up stages then
// take one latent frame per step, linked by the carry. The first step yields 1 frame and each
// later one 4 with two temporal stages, so t latent frames become 4 * (t - 1) + 1: 3 give 9.
dade_tensor * Decoder::forward(DADERunnerContext * ctx, dade_tensor * z) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  h = child<CausalConv3d>(*this, "conv_in").forward(ctx, z, nullptr);
    h = dade_add(c, h, repeat_interleave_channels(c, z, repeat, z->ne[0], z->ne[1], z->ne[2]));
    h = child<MidBlock>(*this, "mid").forward(ctx, h);

    // The stages from `first` on, the output norm and the output
    // convolution, all under one carry.
    auto finish = [&](dade_tensor * f, int first, TemporalConvCarry * carry) {
        for (int i = first; i < stages; ++i) {
            f = child<UpBlock>(*this, "up." + std::to_string(i)).forward(ctx, f, carry);
        }
        f = dade_silu_inplace(c, child<ChannelRMSNorm>(*this, "norm_out").forward(ctx, f));
        return child<CausalConv3d>(*this, "conv_out").forward(ctx, f, carry);
    };
    // Null in the plain mode, where the order of the nodes is left to the final expansion of the
    // graph.
    dade_cgraph * order = frame_steps ? ctx->gf : nullptr;

    std::vector<dade_tensor *> previous, current, out, frame_previous, frame_current;
    const int64_t              t = h->ne[2];
    for (int64_t step = 0; step < t; ++step) {
        dade_tensor * f = frames(c, h, step, step + 1);
        current.clear();
        TemporalConvCarry carry;
        // A null input marks the start of the video, both for the padding in CausalConv3d and for
        // the lone first frame in Upsample. The last step has no successor, so it gets no output
        // and cuts no tails.
        carry.input  = step == 0 ? nullptr : &previous;
        carry.output = step + 1 == t ? nullptr : &current;
        carry.graph  = order;
        if (!frame_steps) {
            out.push_back(finish(f, 0, &carry));
        } else {
            // Frame by frame, only the temporal stages run on the whole step. Their output, 1
            // frame in the first step and 4 in later ones when there are two such stages, is then
            // finished one frame at a time.
            for (int i = 0; i < temporal_stages; ++i) {
                f = child<UpBlock>(*this, "up." + std::to_string(i)).forward(ctx, f, &carry);
            }
            // The first frame reads the rest of the step's carry, each later
            // one its predecessor's, and the last hands its own on to the
            // next step after the temporal stages' entries, so that the next
            // step meets its convolutions' entries in their usual order.
            const int64_t n = f->ne[2];
            for (int64_t j = 0; j < n; ++j) {
                frame_current.clear();
                TemporalConvCarry frame;
                frame.input       = j == 0 ? carry.input : &frame_previous;
                frame.input_index = j == 0 ? carry.input_index : 0;
                frame.output      = j + 1 == n ? carry.output : &frame_current;
                frame.graph       = order;
                out.push_back(finish(frames(c, f, j, j + 1), temporal_stages, &frame));
                if (order != nullptr) {
                    // the frame's last convolution at once, not at the end of the graph
                    dade_build_forward_expand(order, out.back());
                }
                if (j == 0) {
                    // The first frame read from the step's own list under a copied index, so the
                    // position is written back for the check after the loop.
                    carry.input_index = frame.input_index;
                } else {
                    check(frame.input_index == frame_previous.size(), "input_index == input->size()");
                }
                frame_previous.swap(frame_current);
            }
        }
        // Entries left over mean that two steps ran different convolutions, and that some of them
        // were padded with the wrong history.
        check(carry.input == nullptr || carry.input_index == carry.input->size(),
              "input == nullptr || input_index == input->size()");
        // The swap makes this step's tails the next step's input. What lands in `current` is used
        // up and is cleared at the top of the loop.
        previous.swap(current);
    }
    return dade_ext_vec_concat(c, out, 2);
}

// -- HunyuanVideoVAERunner --

HunyuanVideoVAERunner::HunyuanVideoVAERunner(dade_backend * backend, const TensorStorageMap & storage_map,
                                             const std::string & prefix, bool decode_only_request,
                                             ModelVersion version,
                                             std::shared_ptr<DeviceResidencyManager> residency_manager,
                                             const HunyuanVAEConfig & config) :
    VAE(version, backend, prefix, std::move(residency_manager)),
    decode_only(decode_only_request || storage_map.find(prefix + ".encoder.conv_in.conv.weight") == storage_map.end()),
    encoder(3, 32, config.encoder_channels, 2, 16, 4, true),
    decoder(32, 3, config.decoder_channels, 2, 16, 4, true) {
    // The encoder's blocks are built in any case, but its parameters are created only when they
    // can be loaded. get_param_tensors tests the same flag, so a decode-only model never asks for
    // encoder weights.
    if (!decode_only) {
        encoder.init(params_ctx, storage_map, prefix + ".encoder");
    }
    decoder.init(params_ctx, storage_map, prefix + ".decoder");
}

// Returns the reason why an input cannot be run, or an empty string when it can. The rank is
// settled first because the later tests index the shape by position.
std::string HunyuanVideoVAERunner::refusal(const dv::Tensor<float> & x, bool decode_graph) const {
    const std::string d = "hunyuan_video_vae: ";
    if (x.dim() <= 0 || x.dim() > 5) {
        return d + "input of rank " + std::to_string(x.dim()) + ", expected 1 to 5 dimensions";
    }
    const std::string shape = dv::tensor_shape_to_string(x.shape());
    for (int64_t e : x.shape()) {
        if (e <= 0) {
            return d + "empty input " + shape;
        }
    }
    if (x.dim() < 4) {
        return d + "input " + shape + " is neither an image [W, H, C, N] nor a video [W, H, T, C, N]";
    }
    const int64_t batch = x.shape(size_t(x.dim()) - 1);
    if (batch != 1) {
        return d + "batch of " + std::to_string(batch) + " in " + shape + ", one image or video at a time";
    }
    // An image has no time axis, so its channels sit at index 2 where a video has its frames.
    const int64_t channels = x.dim() == 5 ? x.shape(3) : x.shape(2);
    const int64_t frames_n = x.dim() == 5 ? x.shape(2) : 1;
    if (decode_graph) {
        if (channels != 32) {
            return d + "latent of " + std::to_string(channels) + " channels in " + shape + ", this model decodes 32";
        }
        return {};
    }
    if (decode_only) {
        return {};  // the encode's own message
    }
    if (channels != 3) {
        return d + "video of " + std::to_string(channels) + " channels in " + shape + ", this model encodes 3";
    }
    // Four stages halve width and height, so a size that is no multiple of 16 would reach a stage
    // with an odd side and throw in pixel_unshuffle_3d.
    if (x.shape(0) % 16 != 0 || x.shape(1) % 16 != 0) {
        return d + "frames of " + std::to_string(x.shape(0)) + "x" + std::to_string(x.shape(1)) +
               ": width and height must be multiples of 16";
    }
    // Each of the two temporal stages sets the first frame apart and pairs the rest. 9 frames go
    // to 5 and then 3; 7 would go to 4, whose remaining 3 cannot be paired.
    if (frames_n != 1 && frames_n % 4 != 1) {
        return d + "an encode of " + std::to_string(frames_n) + " frames: the count must be 1 or 4k + 1 (5, 9, 13, ...)";
    }
    return {};
}

dv::Tensor<float> HunyuanVideoVAERunner::_compute(int n_threads, const dv::Tensor<float> & x, bool decode_graph) {
    if (!decode_graph && decode_only) {
        LOG_ERROR("Hunyuan Video VAE encoder weights are not available");
        return {};
    }
    const std::string refused = refusal(x, decode_graph);
    if (!refused.empty()) {
        LOG_ERROR("%s", refused.c_str());
        return {};
    }
    dv::Tensor<float> work  = x;
    const bool        image = x.dim() == 4;
    if (image) {
        work.reshape_({ x.shape(0), x.shape(1), 1, x.shape(2), x.shape(3) });
    }
    // build_graph can report a refusal only through this member, so an old message must be gone
    // before the run. It is read right after compute, ahead of any use of the result.
    budget_failure.clear();
    auto result = compute([&]() { return build_graph(work, decode_graph); }, n_threads, false, false);
    if (!budget_failure.empty()) {
        LOG_ERROR("%s", budget_failure.c_str());
        return {};
    }
    // The batch of 1 at the end of the shape can get lost on the way through the graph's four
    // axes, so the rank is restored before the axes are addressed by index.
    dv::Tensor<float> out = restore_trailing_singleton_dims(std::move(result), size_t(work.dim()));
    if (image && !out.empty()) {
        // Drops the time axis again. This fits because a single frame stays a single frame in both
        // directions.
        out.reshape_({ out.shape(0), out.shape(1), out.shape(3), out.shape(4) });
    }
    return out;
}

dade_cgraph * HunyuanVideoVAERunner::build_graph(const dv::Tensor<float> & x, bool decode_graph) {
    const int64_t frames_n = x.dim() > 2 ? x.shape(2) : 1;
    // The encode graph gets room beyond its budget, so that an encode past
    // the budget is counted and refused instead of overflowing the graph.
    const size_t budget = decode_graph ? std::max<size_t>(65536, size_t(8192) * size_t(frames_n))
                                       : std::max<size_t>(65536, encode_node_budget);
    dade_cgraph * gf = new_graph_custom(budget);
    const std::vector<int64_t> & s = x.shape();
    int64_t                      ne[4] = { 1, 1, 1, 1 };
    for (size_t i = 0; i < s.size(); ++i) {
        // Graph tensors have four axes, so everything from the fourth dimension on is multiplied
        // into the last: [W, H, T, 32, 1] becomes [W, H, T, 32].
        ne[std::min<size_t>(i, 3)] *= s[i];
    }
    dade_tensor * in = dade_new_tensor(compute_ctx, DADE_TYPE_F32, int(std::min<size_t>(s.size(), 4)), ne);
    set_backend_tensor_data(in, x.data());
    // The graph is handed to the context only for frame-wise decoding, where the decoder adds
    // nodes to it while it is still being built.
    DADERunnerContext ctx = get_context(decode_graph && decoder.frame_steps ? gf : nullptr);
    dade_tensor *     out = decode_graph ? decoder.forward(&ctx, in) : encoder.forward(&ctx, in);
    dade_build_forward_expand(gf, out);
    if (!decode_graph && size_t(dade_graph_n_nodes(gf)) > encode_node_budget) {
        budget_failure = "hunyuan_video_vae: an encode of " + std::to_string(frames_n) + " frames needs " +
                         std::to_string(dade_graph_n_nodes(gf)) + " graph nodes, more than its budget of " +
                         std::to_string(encode_node_budget);
        return nullptr;
    }
    return gf;
}

// Only decoding can be split in time; an encode gets its frames in one piece.
bool HunyuanVideoVAERunner::supports_temporal_tiling(VAETemporalDirection direction) {
    return direction == VAETemporalDirection::DECODE;
}

dv::Tensor<float> HunyuanVideoVAERunner::_compute_temporal_tiled(int n_threads, const dv::Tensor<float> & x,
                                                                 VAETemporalDirection            direction,
                                                                 const VAETemporalTilingConfig & config) {
    // Puts the old value back when the function is left, by an exception too, so that a later
    // decode without temporal tiling does not inherit the frame-wise mode.
    struct Restore {
        bool & flag;
        bool   was;
        ~Restore() { flag = was; }
    } restore{ decoder.frame_steps, decoder.frame_steps };
    decoder.frame_steps = true;
    return VAE::_compute_temporal_tiled(n_threads, x, direction, config);
}

dv::Tensor<float> HunyuanVideoVAERunner::diffusion_to_vae_latents(const dv::Tensor<float> & t) {
    dv::Tensor<float> x = t;
    // Must stay the inverse of vae_to_diffusion_latents: the diffusion side works on scaled
    // latents, the decoder on unscaled ones.
    x /= kHunyuanLatentScale;
    return x;
}

dv::Tensor<float> HunyuanVideoVAERunner::vae_to_diffusion_latents(const dv::Tensor<float> & t) {
    dv::Tensor<float> x = t;
    x *= kHunyuanLatentScale;
    return x;
}

void HunyuanVideoVAERunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    if (!decode_only) {
        encoder.get_param_tensors(tensors, prefix + ".encoder");
    }
    decoder.get_param_tensors(tensors, prefix + ".decoder");
}

} // namespace Hunyuan
