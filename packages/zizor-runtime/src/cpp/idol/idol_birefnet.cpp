// The matte network's dimensions read off its tensors, its decoder with the
// deformable ASPP, the model and the runner.
#include "idol/idol_birefnet.h"

#include "core/dade_extend.h"
#include "core/log.h"

#include <cmath>

namespace Idol {

namespace {

// Builds the graph that turns an RGB image into a one-channel matte, after reading the network's
// sizes from the stored tensors. The backbone runs at full and at half size, its paired features
// are squeezed into one context, and the decoder climbs from the coarsest grid back to the image,
// taking in image patches and stage features on the way. Width and height come first in a shape,
// channels third, and the batch is one. Sampling grids and backbone tables sit in shared caches,
// and one in_use list holds them from graph building until the run has ended.
constexpr int32_t kBilinearAligned = int32_t(DADE_SCALE_MODE_BILINEAR) | int32_t(DADE_SCALE_FLAG_ALIGN_CORNERS);

// A tensor that already has the wanted size comes back as it is, with no node added, so callers
// may ask for a resize without checking first. Otherwise the corner pixels of input and output are
// aligned, and channels and batch are kept.
dade_tensor * resized(dade_context * c, dade_tensor * x, int64_t W, int64_t H) {
    if (x->ne[0] == W && x->ne[1] == H) {
        return x;
    }
    return dade_interpolate(c, x, W, H, x->ne[2], x->ne[3], kBilinearAligned);
}

std::string dims_text(const TensorStorage & t, int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) {
        s += (i ? ", " : "") + std::to_string(t.ne[i]);
    }
    return s + "]";
}

} // namespace

std::string BiRefNetParams::invalid() const {
    std::string why = swin.invalid();
    if (!why.empty()) {
        return why;
    }
    if (swin.layers() != 4) {
        return "the decoder reads four backbone stages";
    }
    // The decoder's constructor takes C / 4 and C / 2 as channel counts by integer division. A
    // width of 6 would round C / 4 down to 1 and no longer keep the ratios between the blocks.
    if (swin.embed_dim % 4 != 0) {
        return "the embedding width must divide by 4 (the decoder's ipt blocks are an eighth of a stage's width)";
    }
    if (inter_channels <= 0 || aspp_channels <= 0 || gdt_channels <= 0 || ipt_channels <= 0) {
        return "every inner width must be positive";
    }
    if (aspp_kernels.empty()) {
        return "the ASPP needs at least one deformable branch";
    }
    // Padding by k / 2 keeps the grid size only for odd k: k = 3 pads 1 and gives W + 2 - 3 + 1 =
    // W, while k = 4 pads 2 and gives W + 1. The offset planes would then no longer match the W by
    // H sampling grids.
    for (int64_t k : aspp_kernels) {
        if (k <= 0 || k % 2 == 0) {
            return "an ASPP kernel must be odd (the reference pads by k // 2)";
        }
    }
    return {};
}

// Sizes are collected in a local copy and checked as a whole by invalid() before *out is assigned,
// so on false *out is untouched and *error tells why. Names are looked up with the prefix in
// front.
bool settle_birefnet_params(const TensorStorageMap & stored, const std::string & prefix, BiRefNetParams * out,
                            std::string * error) {
    auto find = [&](const std::string & name) -> const TensorStorage * {
        auto it = stored.find(prefix + name);
        return it == stored.end() ? nullptr : &it->second;
    };
    // Checks presence and rank before a caller reads ne[]. On failure it overwrites why and
    // returns null, and the caller decides when to give up.
    auto required = [&](const std::string & name, int rank, std::string & why) -> const TensorStorage * {
        const TensorStorage * t = find(name);
        if (t == nullptr) {
            why = "the file has no " + prefix + name + ", which states a dimension of the network";
            return nullptr;
        }
        if (t->n_dims != rank) {
            why = prefix + name + " must have " + std::to_string(rank) + " dimensions, not " + std::to_string(t->n_dims);
            return nullptr;
        }
        return t;
    };
    BiRefNetParams p;
    std::string    why;
    const TensorStorage * pe = required("bb.patch_embed.proj.weight", 4, why);
    if (pe == nullptr) {
        *error = why;
        return false;
    }
    if (pe->ne[0] != pe->ne[1] || pe->ne[2] != 3) {
        *error = "bb.patch_embed.proj.weight must be [patch, patch, 3, width], not " + dims_text(*pe, 4);
        return false;
    }
    p.swin.patch     = pe->ne[0];
    p.swin.embed_dim = pe->ne[3];
    int64_t n        = 0;
    // Stages are counted by probing consecutive norm names, so a gap ends the count. The cap of 64
    // bounds the loop, and a count other than four is turned down later by invalid().
    while (n < 64 && find("bb.norm" + std::to_string(n) + ".weight") != nullptr) {
        ++n;
    }
    p.swin.depths.assign(size_t(n), 0);
    p.swin.heads.assign(size_t(n), 0);
    int64_t seen = 0;
    for (int64_t L = 0; L < n; ++L) {
        const std::string layer = "bb.layers." + std::to_string(L) + ".blocks.";
        int64_t           depth = 0;
        while (depth < 4096 && find(layer + std::to_string(depth) + ".norm1.weight") != nullptr) {
            ++depth;
        }
        const TensorStorage * bias = required(layer + "0.attn.rel_bias", 2, why);
        if (bias == nullptr) {
            *error = why;
            return false;
        }
        // A window of w has 2w - 1 relative offsets along each axis, so the bias table has (2w -
        // 1)² rows. 529 rows give s = 23 and w = 12. The root is rounded and then squared again to
        // catch counts that are no square, and an even s, zero included, cannot be 2w - 1.
        const int64_t rows = bias->ne[1];
        const int64_t s    = int64_t(std::llround(std::sqrt(double(rows))));
        if (s * s != rows || s % 2 == 0) {
            *error = layer + "0.attn.rel_bias has " + std::to_string(rows) +
                     " rows, which is not (2·window - 1)² for any window";
            return false;
        }
        const int64_t w = (s + 1) / 2;
        if (seen != 0 && w != seen) {
            *error = "window disagrees between layers: layer " + std::to_string(L) + "'s relative position bias says " +
                     std::to_string(w) + ", the layers before " + std::to_string(seen);
            return false;
        }
        p.swin.depths[size_t(L)] = depth;
        p.swin.heads[size_t(L)]  = bias->ne[0];
        seen                     = w;
    }
    // With no layer found, seen is still 0, and the window becomes 1 rather than 0.
    p.swin.window = seen < 2 ? 1 : seen;
    const TensorStorage * fc1 = required("bb.layers.0.blocks.0.mlp.fc1.weight", 2, why);
    if (fc1 == nullptr) {
        *error = why;
        return false;
    }
    // The test for a positive width stands before the remainder, so a zero width is refused
    // instead of dividing by zero. Widths [192, 768] give a ratio of 4.
    if (fc1->ne[0] != p.swin.embed_dim || fc1->ne[0] <= 0 || fc1->ne[1] % fc1->ne[0] != 0) {
        *error = "bb.layers.0.blocks.0.mlp.fc1.weight must be [width, ratio·width], not " + dims_text(*fc1, 2);
        return false;
    }
    p.swin.mlp_ratio = fc1->ne[1] / fc1->ne[0];
    const char * const widths[4] = { "squeeze_module.0.conv_in.weight", "squeeze_module.0.att.aspp1.dcn.reg.weight",
                                     "decoder.gdt_convs_4.0.weight", "decoder.ipt_blk5.conv1.weight" };
    const TensorStorage * w4[4];
    bool                  all = true;
    // All four are looked up before giving up, so when several are missing, why names the last of
    // them.
    for (int i = 0; i < 4; ++i) {
        w4[i] = required(widths[i], 4, why);
        all   = all && w4[i] != nullptr;
    }
    if (!all) {
        *error = why;
        return false;
    }
    // Convolution weights are laid out [k, k, in, out], so ne[3] is the output width of the layer,
    // which is the inner width wanted here.
    p.inter_channels = w4[0]->ne[3];
    p.aspp_channels  = w4[1]->ne[3];
    p.gdt_channels   = w4[2]->ne[3];
    p.ipt_channels   = w4[3]->ne[3];
    p.aspp_kernels.clear();
    // The branch number in the name is the index in aspp_kernels, and AsppDeformable rebuilds the
    // same names from that index. The first missing number ends the list.
    for (int64_t i = 0; i < 64; ++i) {
        const TensorStorage * t = find("squeeze_module.0.att.aspp_d." + std::to_string(i) + ".dcn.reg.weight");
        if (t == nullptr) {
            break;
        }
        p.aspp_kernels.push_back(t->ne[0]);
    }
    why = p.invalid();
    if (!why.empty()) {
        *error = "the settled dimensions cannot be built: " + why;
        return false;
    }
    *out = p;
    return true;
}

std::string numbered(const std::string & stem, int64_t n) {
    return stem + std::to_string(n);
}

// The reference returned stays valid because the entry is also pushed to in_use: a cache eviction
// while the graph is being built or run cannot free it. Call it before the run, and clear the list
// only after.
const SamplingGrids::Grid & SamplingGrids::at(int64_t W, int64_t H, std::vector<std::shared_ptr<const void>> & in_use) {
    auto entry = cache.get({ W, H }, [&] {
        Grid g{ dv::Tensor<float>({ W, H }), dv::Tensor<float>({ W, H }) };
        for (int64_t y = 0; y < H; ++y) {
            for (int64_t x = 0; x < W; ++x) {
                // Element y * W + x matches a tensor whose first dimension is W, so the grids line
                // up with the offset planes without a transpose.
                g.rows.data()[y * W + x] = float(y);
                g.cols.data()[y * W + x] = float(x);
            }
        }
        return g;
    });
    in_use.push_back(entry);
    return *entry;
}

// The weight's element type is chosen from the stored tensor, with F32 passed as the default,
// while the bias is F32 whatever is stored.
void DirectConv::init_params(dade_context * ctx, const TensorStorageMap & stored, const std::string prefix) {
    const std::string name = prefix.empty() ? "weight" : prefix + ".weight";
    params["weight"] = dade_new_tensor_4d(ctx, block_storage_type(stored, name, DADE_TYPE_F32), kernel, kernel,
                                          in_channels, out_channels);
    if (has_bias) {
        params["bias"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, out_channels);
    }
}

dade_tensor * DirectConv::forward(DADERunnerContext * ctx, dade_tensor * x) {
    // Half the kernel as padding with stride 1 keeps width and height for odd kernels. The decoder
    // counts on this when it concatenates and adds tensors.
    const int pad = int(kernel / 2);
    return dade_ext_conv_2d(ctx->dade_ctx, x, params["weight"], has_bias ? params["bias"] : nullptr, 1, 1, pad, pad,
                            1, 1, true, false, false, 1.0f);
}

void FoldedBatchNorm::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    params["bn_scale"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, channels);
    params["bn_shift"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, channels);
}

// With fixed statistics a batch norm is one factor and one offset per channel, so no mean or
// variance is computed here. The reshape to [1, 1, channels, 1] makes both broadcast over the
// grid, and the scale must come before the shift.
dade_tensor * FoldedBatchNorm::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    x                = dade_mul(c, x, dade_reshape_4d(c, params["bn_scale"], 1, 1, channels, 1));
    return dade_add(c, x, dade_reshape_4d(c, params["bn_shift"], 1, 1, channels, 1));
}

namespace {

class SimpleConvs : public ParentBlock {
  public:
    SimpleConvs(int64_t in, int64_t out, int64_t inner) {
        blocks["conv1"]    = std::make_shared<DirectConv>(in, inner, 3, true);
        blocks["conv_out"] = std::make_shared<DirectConv>(inner, out, 3, true);
    }
    // There is no activation between the two convolutions; adding one would change what the
    // weights compute.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) {
        return unary("conv_out", ctx, unary("conv1", ctx, x));
    }
};

class AsppModule : public ParentBlock {
  public:
    AsppModule(int64_t in, int64_t out, int64_t k) {
        blocks["dcn"] = std::make_shared<DeformConv2d>(in, out, k);
        blocks["bn"]  = std::make_shared<FoldedBatchNorm>(out);
    }
    // The deformable layer is reached through child() because its forward takes the host as well,
    // which unary() does not pass.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, DeformHost & host) {
        return dade_relu(ctx->dade_ctx, unary("bn", ctx, child<DeformConv2d>("dcn")->forward(ctx, x, host)));
    }
};

} // namespace

// Two offsets and one modulation value per kernel tap: k = 3 gives 18 and 9 channels. "reg" is
// never run as a convolution; forward takes only its weight and applies it tap by tap, and it has
// no bias to add.
DeformConv2d::DeformConv2d(int64_t in, int64_t out, int64_t kernel) : in_channels(in), out_channels(out), k(kernel) {
    blocks["off"] = std::make_shared<DirectConv>(in, 2 * k * k, k, true);
    blocks["mod"] = std::make_shared<DirectConv>(in, k * k, k, true);
    blocks["reg"] = std::make_shared<DirectConv>(in, out, k, false);
}

// Reads the feature map at one tap's moved positions by bilinear interpolation, returning [Cin, W
// H] already multiplied by the modulation mt. T is the map with a one-pixel zero border, stored as
// one row of channels per pixel, so a single row lookup fetches a whole pixel.
dade_tensor * DeformConv2d::sample_tap(dade_context * c, dade_tensor * T, dade_tensor * dy, dade_tensor * dx,
                                       dade_tensor * mt, dade_tensor * ys, dade_tensor * xs, int64_t W, int64_t H) {
    dade_tensor * py = dade_add(c, ys, dy);
    dade_tensor * px = dade_add(c, xs, dx);
    dade_tensor * y0 = dade_floor(c, py);
    dade_tensor * x0 = dade_floor(c, px);
    dade_tensor * fy = dade_sub(c, py, y0);
    dade_tensor * fx = dade_sub(c, px, x0);
    dade_tensor * gy = dade_scale_bias(c, fy, -1.0f, 1.0f);
    dade_tensor * gx = dade_scale_bias(c, fx, -1.0f, 1.0f);
    // Clamped into the zero border, so a position a pixel or more outside
    // reads zeros and every index lies inside the table before its cast.
    auto row = [&](float shift) {
        return dade_scale(c, dade_clamp(c, dade_scale_bias(c, y0, 1.0f, shift), 0.0f, float(H + 1)), float(W + 2));
    };
    auto col = [&](float shift) { return dade_clamp(c, dade_scale_bias(c, x0, 1.0f, shift), 0.0f, float(W + 1)); };
    dade_tensor * r0 = row(1.0f), * r1 = row(2.0f), * c0 = col(1.0f), * c1 = col(2.0f);
    const std::pair<dade_tensor *, dade_tensor *> corners[4] = { { r0, c0 }, { r0, c1 }, { r1, c0 }, { r1, c1 } };
    dade_tensor * const weights[4] = { dade_mul(c, gy, gx), dade_mul(c, gy, fx), dade_mul(c, fy, gx),
                                       dade_mul(c, fy, fx) };
    dade_tensor * sum = nullptr;
    for (int i = 0; i < 4; ++i) {
        // Row and column are added as floats before the cast, which is exact up to 16,777,216, so
        // (W + 2) * (H + 2) must stay within that.
        dade_tensor * idx = dade_cast(c, dade_add(c, corners[i].first, corners[i].second), DADE_TYPE_I32);
        idx               = dade_reshape_1d(c, idx, W * H);
        dade_tensor * s   = dade_get_rows(c, T, idx);  // [Cin, W H]
        // The lookup result is new and used nowhere else, so it can be multiplied in place. The
        // weights become [1, W H] and broadcast over the channels; the first corner's tensor then
        // serves as the accumulator.
        s = dade_mul_inplace(c, s, dade_reshape_2d(c, dade_mul(c, weights[i], mt), 1, W * H));
        sum = sum == nullptr ? s : dade_add_inplace(c, sum, s);
    }
    return sum;
}

// Computes a modulated deformable convolution as a sum over the k * k taps: sample the input at
// the tap's positions, multiply by that tap's weight matrix, add. Working tap by tap avoids
// holding samples for the whole kernel at once.
dade_tensor * DeformConv2d::forward(DADERunnerContext * ctx, dade_tensor * x, DeformHost & host) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  W = x->ne[0], H = x->ne[1], kk = k * k, half = k / 2;
    dade_tensor *  o  = unary("off", ctx, x);
    // The modulation lies between 0 and 2 and is 1 when "mod" answers 0, so with zero offsets as
    // well the layer equals a plain convolution with "reg".
    dade_tensor *  m  = dade_scale(c, dade_sigmoid(c, unary("mod", ctx, x)), 2.0f);
    dade_tensor *  Wk = child<DirectConv>("reg")->params.at("weight");
    // The zero border must be one pixel on all four sides, since sample_tap's shifts and its row
    // stride of W + 2 are built on it. The reshape after the permute leaves no room for a batch
    // above one.
    dade_tensor *  T  = dade_pad_ext(c, x, 1, 1, 1, 1, 0, 0, 0, 0);
    T                 = dade_cont(c, dade_permute(c, T, 1, 2, 0, 3));  // [Cin, W + 2, H + 2]
    T                 = dade_reshape_2d(c, T, in_channels, (W + 2) * (H + 2));
    const SamplingGrids::Grid & g = host.grids.at(W, H, host.in_use);
    dade_tensor * rows = host.inputs(g.rows), * cols = host.inputs(g.cols);
    auto plane = [&](dade_tensor * t, int64_t ch) {
        return dade_view_2d(c, t, W, H, t->nb[1], size_t(ch) * t->nb[2]);
    };
    dade_tensor * sum = nullptr;
    for (int64_t t = 0; t < kk; ++t) {
        // For k = 3, tap 5 has ky = 1 and kx = 2, so it starts at offset (0, +1) and reads offset
        // channels 10 and 11, vertical first. Swapping the pair would transpose the learned
        // offsets.
        const int64_t ky = t / k, kx = t % k;
        dade_tensor * ys      = dade_scale_bias(c, rows, 1.0f, float(ky - half));
        dade_tensor * xs      = dade_scale_bias(c, cols, 1.0f, float(kx - half));
        dade_tensor * samples = sample_tap(c, T, plane(o, 2 * t), plane(o, 2 * t + 1), plane(m, t), ys, xs, W, H);
        // Picks one kernel position out of [k, k, in, out] and turns it into [Cin, Cout], the
        // order in which the matrix product sums over input channels. The permuted view is not
        // contiguous, so it is copied before the reshape.
        dade_tensor * wt      = dade_view_4d(c, Wk, 1, 1, in_channels, out_channels, Wk->nb[1], Wk->nb[2], Wk->nb[3],
                                             size_t(kx) * Wk->nb[0] + size_t(ky) * Wk->nb[1]);
        wt                    = dade_reshape_2d(c, dade_cont(c, dade_permute(c, wt, 2, 3, 0, 1)), in_channels,
                                                out_channels);
        dade_tensor * r = dade_mul_mat(c, wt, samples);  // [Cout, W H]
        sum             = sum == nullptr ? r : dade_add_inplace(c, sum, r);
    }
    sum = dade_reshape_3d(c, sum, out_channels, W, H);
    // Moves the channels from first back to third, giving [W, H, Cout], and copies so that later
    // layers get contiguous data.
    return dade_cont(c, dade_permute(c, sum, 2, 0, 1, 3));
}

AsppDeformable::AsppDeformable(const BiRefNetParams & p) :
    branch_count(int64_t(p.aspp_kernels.size())),
    A(p.aspp_channels) {
    const int64_t N = p.inter_channels;
    blocks["aspp1"] = std::make_shared<AsppModule>(N, A, 1);
    for (int64_t i = 0; i < branch_count; ++i) {
        blocks["aspp_d." + std::to_string(i)] = std::make_shared<AsppModule>(N, A, p.aspp_kernels[size_t(i)]);
    }
    blocks["gap.1"] = std::make_shared<DirectConv>(N, A, 1, false);
    blocks["gap.2"] = std::make_shared<FoldedBatchNorm>(A);
    // The two extra inputs are the 1x1 branch and the pooled branch: three kernels give 5 * A
    // channels. The order in which forward concatenates them is the order this layer's weights
    // expect.
    blocks["conv1"] = std::make_shared<DirectConv>(A * (branch_count + 2), N, 1, false);
    blocks["bn1"]   = std::make_shared<FoldedBatchNorm>(N);
}

// Averages each channel over the grid, projects the result to A channels and spreads it back over
// W by H, so it can be concatenated with the other branches. The assertion guards the reshape, and
// the new tensor passed to the repeat only supplies a shape.
dade_tensor * AsppDeformable::pooled_branch(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    DADE_ASSERT(dade_is_contiguous(x));
    const int64_t W = x->ne[0], H = x->ne[1], N = x->ne[2];
    dade_tensor * g = dade_mean(c, dade_reshape_2d(c, x, W * H, N));  // [1, N]
    g               = dade_reshape_4d(c, g, 1, 1, N, 1);
    g               = dade_relu(c, unary("gap.2", ctx, unary("gap.1", ctx, g)));
    return dade_repeat(c, g, dade_new_tensor_4d(c, DADE_TYPE_F32, W, H, A, 1));
}

dade_tensor * AsppDeformable::forward(DADERunnerContext * ctx, dade_tensor * x, DeformHost & host) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  y = child<AsppModule>("aspp1")->forward(ctx, x, host);
    for (int64_t i = 0; i < branch_count; ++i) {
        y = dade_concat(c, y, child<AsppModule>("aspp_d." + std::to_string(i))->forward(ctx, x, host), 2);
    }
    y = dade_concat(c, y, pooled_branch(ctx, x), 2);
    return dade_relu(c, unary("bn1", ctx, unary("conv1", ctx, y)));
}

BasicDecBlk::BasicDecBlk(const BiRefNetParams & p, int64_t in, int64_t out) {
    const int64_t N    = p.inter_channels;
    blocks["conv_in"]  = std::make_shared<DirectConv>(in, N, 3, true);
    blocks["bn_in"]    = std::make_shared<FoldedBatchNorm>(N);
    blocks["att"]      = std::make_shared<AsppDeformable>(p);
    blocks["conv_out"] = std::make_shared<DirectConv>(N, out, 3, true);
    blocks["bn_out"]   = std::make_shared<FoldedBatchNorm>(out);
}

// Width and height pass through unchanged. The output has no activation after its norm, so it can
// be negative.
dade_tensor * BasicDecBlk::forward(DADERunnerContext * ctx, dade_tensor * x, DeformHost & host) {
    dade_tensor * y = dade_relu(ctx->dade_ctx, unary("bn_in", ctx, unary("conv_in", ctx, x)));
    y               = child<AsppDeformable>("att")->forward(ctx, y, host);
    return unary("bn_out", ctx, unary("conv_out", ctx, y));
}

BiRefNetDecoder::BiRefNetDecoder(const BiRefNetParams & p) : params(p) {
    const int64_t C = p.swin.embed_dim, P = p.swin.patch, I = p.ipt_channels;
    // An image cut into tiles the size of stage n - 1's grid has 3 * P² * 4^(n - 2) channels for n
    // from 2 to 5; P = 4 gives 48, 192, 768 and 3072. Entry 1 takes the uncut image.
    const int64_t ipt_in[5]  = { 3, 3 * P * P, 3 * 4 * P * P, 3 * 16 * P * P, 3 * 64 * P * P };
    const int64_t ipt_out[5] = { C / 4, C / 2, C, 2 * C, 2 * C };
    for (int64_t n = 1; n <= 5; ++n) {
        blocks[numbered("ipt_blk", n)] = std::make_shared<SimpleConvs>(ipt_in[n - 1], ipt_out[n - 1], I);
    }
    // The first term is what arrives from the level below, the second what the image patches add,
    // ipt_out[n]. With C = 192 the inputs are 480, 960, 1920 and 3456, and the outputs 192, 384,
    // 768 and 1536.
    const int64_t dec_in[4]  = { 2 * C + C / 2, 4 * C + C, 8 * C + 2 * C, 16 * C + 2 * C };
    const int64_t dec_out[4] = { C, 2 * C, 4 * C, 8 * C };
    for (int64_t n = 1; n <= 4; ++n) {
        blocks[numbered("dblk", n)] = std::make_shared<BasicDecBlk>(p, dec_in[n - 1], dec_out[n - 1]);
    }
    blocks["conv_out1.0"] = std::make_shared<DirectConv>(C + C / 4, 1, 1, true);
    for (int64_t n = 2; n <= 4; ++n) {
        // Level n's block output and the paired features of stage n - 1 both have C << (n - 1)
        // channels, so one L serves the gate and the lateral layer. Level 1 has neither.
        const int64_t L = C << (n - 1);
        blocks[numbered("lateral_block", n) + ".conv"] = std::make_shared<DirectConv>(L, L, 1, true);
        blocks[numbered("gdt_convs_", n) + ".0"]       = std::make_shared<DirectConv>(L, p.gdt_channels, 3, true);
        blocks[numbered("gdt_convs_", n) + ".1"]       = std::make_shared<FoldedBatchNorm>(p.gdt_channels);
        blocks[numbered("gdt_convs_attn_", n) + ".0"]  = std::make_shared<DirectConv>(p.gdt_channels, 1, 1, true);
    }
}

// Cuts the image into wg by hg tiles of x's size, stacks them as channels, and joins them to x
// after a small convolution block. The image sides must be multiples of x's, and 3 * wg * hg must
// equal the input width of ipt_blk n.
dade_tensor * BiRefNetDecoder::join_image_patches(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * image,
                                                  int64_t n) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  w = x->ne[0], h = x->ne[1], wg = image->ne[0] / w, hg = image->ne[1] / h;
    DADE_ASSERT(wg * w == image->ne[0] && hg * h == image->ne[1]);
    dade_tensor * patches = image;
    if (wg != 1 || hg != 1) {
        // These are whole tiles, not interleaved pixels. With a 1024 by 1024 image and a 32 by 32
        // grid, pixel (33, 0) of the first colour lands at (1, 0) in channel 1, and there are 3072
        // channels. Another permutation keeps the shape but feeds the weights the wrong pixels.
        patches = dade_reshape_4d(c, dade_cont(c, image), w, wg, h, hg * 3);
        patches = dade_cont(c, dade_permute(c, patches, 0, 2, 1, 3));
        patches = dade_reshape_4d(c, patches, w, h, 3 * hg * wg, 1);
    }
    return dade_concat(c, x, child<SimpleConvs>(numbered("ipt_blk", n))->forward(ctx, patches), 2);
}

// A single-channel map between 0 and 1 is computed from x and multiplies all of its channels, so
// it can only dampen values.
dade_tensor * BiRefNetDecoder::gate(DADERunnerContext * ctx, dade_tensor * x, int64_t n) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  a = unary(numbered("gdt_convs_", n) + ".0", ctx, x);
    a                = dade_relu(c, unary(numbered("gdt_convs_", n) + ".1", ctx, a));
    a                = dade_sigmoid(c, unary(numbered("gdt_convs_attn_", n) + ".0", ctx, a));
    return dade_mul(c, x, a);
}

// Level n uses ipt_blk n + 1, because ipt_blk 1 is kept for the full-size step at the end of
// forward.
dade_tensor * BiRefNetDecoder::block(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * image, int64_t n,
                                     DeformHost & host) {
    return child<BasicDecBlk>(numbered("dblk", n))->forward(ctx, join_image_patches(ctx, x, image, n + 1), host);
}

// levels run from fine to coarse and hold the first three stages; top is the squeezed context on
// the fourth stage's grid. The result is one channel of raw scores, before any sigmoid.
dade_tensor * BiRefNetDecoder::forward(DADERunnerContext * ctx, dade_tensor * image,
                                       const std::array<dade_tensor *, 3> & levels, dade_tensor * top,
                                       DeformHost & host) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  p = gate(ctx, block(ctx, top, image, 4, host), 4);
    for (int64_t n = 3; n >= 1; --n) {
        dade_tensor * l = levels[size_t(n - 1)];
        dade_tensor * s = unary(numbered("lateral_block", n + 1) + ".conv", ctx, l);
        // The coarser result must be enlarged to the level's grid before the addition, and the
        // image patches are joined only after it, since the tiles are cut to the grid p has then.
        p               = dade_add(c, resized(c, p, l->ne[0], l->ne[1]), s);
        p               = block(ctx, p, image, n, host);
        if (n > 1) {
            p = gate(ctx, p, n);
        }
    }
    p = resized(c, p, image->ne[0], image->ne[1]);
    return unary("conv_out1.0", ctx, join_image_patches(ctx, p, image, 1));
}

BiRefNetModel::BiRefNetModel(const BiRefNetParams & p) : params(p) {
    const std::string why = p.invalid();
    // A constructor has no error to return, so a bad configuration ends the program. Callers that
    // want a message instead should check invalid() first, as settle_birefnet_params does.
    if (!why.empty()) {
        LOG_ERROR("%s: %s", "IDOL BiRefNet", why.c_str());
        dade_abort(__FILE__, __LINE__, "%s: invalid configuration", "IDOL BiRefNet");
    }
    int64_t widths = 0;
    for (int64_t i = 0; i < 4; ++i) {
        widths += p.swin.width(i);
    }
    blocks["bb"]               = std::make_shared<SwinBackbone>(p.swin);
    // The factor 2 comes from encode, which pairs the features of two backbone runs. For C = 192
    // the widths sum to 2880, so the block takes 5760 channels and gives 3072.
    blocks["squeeze_module.0"] = std::make_shared<BasicDecBlk>(p, 2 * widths, 2 * p.swin.width(3));
    blocks["decoder"]          = std::make_shared<BiRefNetDecoder>(p);
}

// Both runs share one set of backbone weights. The half-size features are enlarged to the
// full-size run's grid and appended after its channels; this order, and the stage order in the
// context, are fixed by the weights that read them.
BiRefNetModel::Encoded BiRefNetModel::encode(DADERunnerContext * ctx, dade_tensor * x, HostInputs & in,
                                             SwinTables & tables, const Varozi3::AttentionBudget & budget) {
    dade_context * c  = ctx->dade_ctx;
    SwinBackbone * bb = child<SwinBackbone>("bb");
    const std::vector<dade_tensor *> f  = bb->forward(ctx, x, in, tables, budget);
    dade_tensor *                    xh = dade_interpolate(c, x, x->ne[0] / 2, x->ne[1] / 2, x->ne[2], x->ne[3],
                                                           kBilinearAligned);
    const std::vector<dade_tensor *> g  = bb->forward(ctx, xh, in, tables, budget);
    Encoded                          e;
    for (size_t i = 0; i < 4; ++i) {
        e.features[i] = dade_concat(c, f[i], resized(c, g[i], f[i]->ne[0], f[i]->ne[1]), 2);
    }
    const int64_t W3 = e.features[3]->ne[0], H3 = e.features[3]->ne[1];
    e.context        = resized(c, e.features[0], W3, H3);
    for (size_t i = 1; i < 4; ++i) {
        e.context = dade_concat(c, e.context, resized(c, e.features[i], W3, H3), 2);
    }
    return e;
}

dade_tensor * BiRefNetModel::forward(DADERunnerContext * ctx, dade_tensor * image, dade_tensor * mean,
                                     dade_tensor * std, BiRefNetTables & tables,
                                     const Varozi3::AttentionBudget & budget) {
    dade_context * c = ctx->dade_ctx;
    HostInputs     in(ctx);
    // The sampling grids are pinned in the backbone's in_use list, so compute has only that list
    // to clear.
    DeformHost     host{ in, tables.grids, tables.swin.in_use };
    dade_tensor *  x = dade_div(c, dade_sub(c, image, mean), std);
    if (dade_n_dims(x) < 4) {
        x = dade_reshape_4d(c, x, x->ne[0], x->ne[1], x->ne[2], 1);
    }
    const Encoded e = encode(ctx, x, in, tables.swin, budget);
    dade_tensor * s = child<BasicDecBlk>("squeeze_module.0")->forward(ctx, e.context, host);
    // The decoder gets the normalised image, not the one passed in, so its patches are on the same
    // scale as the backbone's input.
    dade_tensor * y = child<BiRefNetDecoder>("decoder")->forward(ctx, x, { e.features[0], e.features[1],
                                                                           e.features[2] }, s, host);
    return dade_sigmoid(c, y);
}

BiRefNetRunner::BiRefNetRunner(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
                               std::shared_ptr<DeviceResidencyManager> residency, const BiRefNetParams & p) :
    StageRunner(backend, std::move(residency), "BiRefNet stage"),
    model(p),
    mean(image_mean()),
    std(image_std()) {
    model.init(params_ctx, stored, prefix);
}

// W and H are written only when the image is accepted; an empty string means it was.
std::string matte_image_refusal(const BiRefNetParams & bp, const dv::Tensor<float> & image, int64_t & W,
                                int64_t & H) {
    const std::vector<int64_t> & s = image.shape();
    if (!((s.size() == 3 && s[2] == 3) || (s.size() == 4 && s[2] == 3 && s[3] == 1))) {
        return "the image must be [W, H, 3] or [W, H, 3, 1]";
    }
    const SwinParams & p = bp.swin;
    // Multiplication binds before the shift: patch 4 with four stages gives (2 * 4) << 3 = 64. A
    // side of 1024 passes, and 1000 leaves a remainder of 40 and is refused. A side of 0 falls to
    // the test against m.
    const int64_t      m = 2 * p.patch << (p.layers() - 1);
    if (s[0] < m || s[1] < m || s[0] % m != 0 || s[1] % m != 0) {
        return "the image sides must be positive multiples of " + std::to_string(m) +
               " (three patch mergings and the half-resolution run need even grids), not " + std::to_string(s[0]) +
               " by " + std::to_string(s[1]);
    }
    W = s[0];
    H = s[1];
    return {};
}

std::string BiRefNetRunner::invalid_image(const dv::Tensor<float> & image, int64_t & W, int64_t & H) const {
    return matte_image_refusal(model.params, image, W, H);
}

// An upper estimate of the graph's node count, which compute hands to run. It must grow with the
// code it counts, so adding operations to the tap loop or the decoder means revisiting the
// constants.
int64_t BiRefNetRunner::node_bound(int64_t W, int64_t H) const {
    const BiRefNetParams & bp = model.params;
    const SwinParams &     p  = bp.swin;
    int64_t                D  = 0;
    for (int64_t d : p.depths) {
        D += d;
    }
    int64_t h = 1;
    if (budget.chunk_bytes != 0) {
        const int64_t w = p.window;
        for (int64_t i = 0; i < p.layers(); ++i) {
            const int64_t side = p.patch << i;
            const int64_t n    = ((H / side + w - 1) / w) * ((W / side + w - 1) / w);
            if (n >= 2) {
                // One window's attention takes heads * w⁴ floats of 4 bytes. With w = 12, 6 heads
                // and a 64 MiB budget, 134 windows fit in a chunk; a 1024 by 1024 image has 22 *
                // 22 = 484 windows in the first stage, so h becomes 4. A budget below one window
                // still counts one per chunk.
                const uint64_t per = std::max<uint64_t>(
                    1, budget.chunk_bytes / (uint64_t(p.heads[size_t(i)]) * uint64_t(w * w * w * w) * 4));
                h = std::max<int64_t>(h, (n + int64_t(per) - 1) / int64_t(per));
            }
        }
    }
    int64_t k2 = 0;
    for (int64_t k : bp.aspp_kernels) {
        k2 += k * k;
    }
    // 320 is five decoder blocks, the squeeze included, times 64 nodes per tap, and the 1 is the
    // 1x1 branch. D is doubled for the two backbone runs. Kernels 1, 3 and 7, 24 backbone blocks
    // and h = 4 give 19,200 + 26,112 + 2,560 = 47,872.
    return 320 * (1 + k2) + 2 * D * (512 + 8 * h) + 2560;
}

// Returns the matte as [W, H], or an empty tensor after logging the reason when the image is
// refused or the answer has the wrong size.
dv::Tensor<float> BiRefNetRunner::compute(int n_threads, const dv::Tensor<float> & image) {
    int64_t           W = 0, H = 0;
    const std::string why = invalid_image(image, W, H);
    if (!why.empty()) {
        log_refusal(label, why);
        return {};
    }
    // Drops whatever an earlier call may have left pinned, before this graph adds its own tables.
    tables.swin.in_use.clear();
    dv::Tensor<float> out = run(n_threads, size_t(node_bound(W, H)), [&](DADERunnerContext * ctx) {
        return model.forward(ctx, make_optional_input(image), make_optional_input(mean), make_optional_input(std),
                             tables, budget);
    });
    // the graph has run: its tables may go when the caches evict them
    tables.swin.in_use.clear();
    // The count is checked before the reshape, so an empty or wrongly sized answer ends as a
    // logged refusal.
    if (out.numel() != W * H) {
        log_refusal(label, "the graph answered " + std::to_string(out.numel()) + " floats, not " + std::to_string(W * H));
        return {};
    }
    out.reshape_({ W, H });
    return out;
}

} // namespace Idol
