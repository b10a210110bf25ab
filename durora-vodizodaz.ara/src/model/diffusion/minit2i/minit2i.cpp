// The MiniT2I configuration detection, its position tables and the
// network's graphs. Heads are split as views of the fused qkv rows (per
// token: every head's q, then every head's k, then every head's v).
#include "model/diffusion/minit2i/minit2i.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "core/log.h"
#include "core/runner.h"
#include "model/common/block_count.h"
#include "model/diffusion/dit/dit.h"
#include "model/diffusion/z_image_l2p/token_runs.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace MiniT2I {

namespace {

// Shared by every RMSNorm built below, in both block types and in the final layer.
constexpr float kNormEps = 1e-6f;

using dv::token_runs::child;

// The length test has to come first: with a suffix longer than s, the unsigned subtraction would
// wrap round and compare would throw out_of_range.
bool ends_with(const std::string & s, const std::string & suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The count of pattern's indices in name: the second dot-separated piece
// from the pattern on.
void count_index(const std::string & name, const std::string & pattern, int64_t & count) {
    // Keeps the highest index seen plus one, so neither the order of the names nor a repeated
    // index changes the result. For "double_blocks.16.img_qkv.weight" the rest is
    // "16.img_qkv.weight", index 16, and the count becomes at least 17. A name without the pattern
    // leaves the count alone.
    const size_t at = name.find(pattern);
    if (at == std::string::npos) {
        return;
    }
    const std::string rest  = name.substr(at + pattern.size());
    count                   = std::max(count, dv::checked_block_index(rest, name) + 1);
}

// One token set's query, key and value, each [e, h, n, N]: head width, heads, tokens, batch.
struct Heads {
    dade_tensor * q, *k, *v;
};

// [3 h e, n, N] -> three [e, h, n, N] tensors made contiguous.
Heads split_heads(dade_context * c, dade_tensor * qkv, int64_t h, int64_t e) {
    // The three views differ only in their start within a token's row. With h = 12 and e = 64 a
    // row holds 2304 values: q starts at 0, k at 768, v at 1536. Stepping by e moves to the next
    // head, stepping by nb[1] to the next token. Each view skips the other two thirds of every
    // row, hence the copy into contiguous memory.
    const int64_t n = qkv->ne[1], N = qkv->ne[2];
    const size_t  s = dade_element_size(qkv);
    auto view = [&](int64_t at) {
        return dade_cont(c, dade_view_4d(c, qkv, e, h, n, N, size_t(e) * s, qkv->nb[1], qkv->nb[2], size_t(at) * s));
    };
    return { view(0), view(h * e), view(2 * h * e) };
}

// Rotates q and k only, so position affects which tokens attend to each other but not the values
// they pass on. q and k leave the rotation as [e, n, h N] while v is handed over still as [e, h,
// n, N]. No mask tensor is given: masked text tokens take part as well, after apply_text_mask has
// replaced their content.
dade_tensor * attention(DADERunnerContext * ctx, dade_tensor * q, dade_tensor * k, dade_tensor * v, dade_tensor * pe,
                        int64_t heads) {
    q = Rope::apply_rope(ctx, q, pe, false);  // [e, n, h N]
    k = Rope::apply_rope(ctx, k, pe, false);
    return dade_ext_attention_ext(ctx, q, k, v, heads, nullptr, true, ctx->flash_attn_enabled, 1.0f, nullptr);
}

} // namespace

// Given as bits so that the float is exact. mlp_width multiplies by it and truncates, so a ratio a
// hair lower could lose a whole unit of width.
float mlp_ratio_default() {
    return std::bit_cast<float>(uint32_t(0x402aab36u));
}

// Truncates toward zero: d = 768 with a ratio of 2.6667 gives 2048.03 and so 2048. SwiGLUMlp then
// rounds the width up to a multiple of 8.
int64_t mlp_width(int64_t d, float ratio) {
    return int64_t(float(d) * ratio);
}

MiniT2IConfig MiniT2IConfig::detect_from_weights(const TensorStorageMap & map, const std::string & prefix) {
    // Detection starts from the struct's defaults and overwrites only what a weight proves. A
    // tensor that is absent or has an unexpected number of dimensions leaves the current value in
    // place, and validate() judges the result.
    MiniT2IConfig c;
    for (const auto & [name, s] : map) {
        // An empty prefix matches every name.
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        if (ends_with(name, "img_embedder.proj1.weight")) {
            // Convolution weights are stored as [kernel w, kernel h, in, out], so the patch size
            // is the kernel width and the bottleneck is proj1's output, which is also proj2's
            // input.
            if (s.n_dims == 4) {
                c.patch = s.ne[0], c.in_channels = s.ne[2], c.bottleneck_dim = s.ne[3];
            }
        } else if (ends_with(name, "img_embedder.proj2.weight")) {
            if (s.n_dims == 4) {
                c.bottleneck_dim = s.ne[2], c.hidden_size = s.ne[3];
            }
        } else if (ends_with(name, "txt_embedder.weight")) {
            // Linear weights are stored as [in, out]: ne[0] is the width read and ne[1] the width
            // produced.
            if (s.n_dims == 2) {
                c.context_dim = s.ne[0], c.txt_hidden_size = s.ne[1];
            }
        } else if (ends_with(name, "pooled_embedder.weight")) {
            if (s.n_dims == 2) {
                c.pooled_dim = s.ne[1];
            }
        } else if (ends_with(name, "double_blocks.0.img_qkv.weight")) {
            if (s.n_dims == 2) {
                c.hidden_size = s.ne[0];
                // The head count can't be read from the weight alone, since its output is the
                // product 3 h e. Two widths have a fixed split, 24 x 52 = 1248 and 12 x 64 = 768.
                // Any other assumes heads of 64, and so 3 x 64 = 192 outputs per head: 3072
                // outputs give 16 heads.
                if (c.hidden_size == 1248) {
                    c.heads = 24, c.head_dim = 52;
                } else if (c.hidden_size == 768) {
                    c.heads = 12, c.head_dim = 64;
                } else if (s.ne[1] >= 3) {
                    c.head_dim = 64, c.heads = std::max<int64_t>(1, s.ne[1] / 192);
                }
            }
        } else if (ends_with(name, "final_layer.linear.weight")) {
            if (s.n_dims == 2) {
                c.hidden_size = s.ne[0];
                // a zero patch would divide by zero
                if (c.patch > 0) {
                    // Inverts FinalLayer's output width p * p * C: 768 outputs at patch 16 give
                    // 768 / 256 = 3 channels. The patch is the one known so far in the walk.
                    // Should proj1 come later, it sets the channels from its own shape.
                    c.in_channels = s.ne[1] / (c.patch * c.patch);
                }
            }
        }
        // Runs for each name under the prefix, whichever branch above took it, because a block's
        // index can appear on any of its weights.
        count_index(name, "double_blocks.", c.double_blocks);
        count_index(name, "txt_preamble_blocks.", c.txt_blocks);
    }
    // Reached when no block name was found; the depth is then chosen by the hidden width.
    if (c.double_blocks < 1) {
        c.double_blocks = c.hidden_size == 1248 ? 23 : 17;
    }
    if (c.txt_blocks < 1) {
        c.txt_blocks = 2;
    }
    // Covers a config whose heads are still unset after the walk. 1248 / 52 gives 24 heads and 768
    // / 64 gives 12, the same splits as above.
    if (c.head_dim < 1 || c.heads < 1) {
        c.head_dim = c.hidden_size == 1248 ? 52 : 64;
        c.heads    = c.hidden_size / c.head_dim;
    }
    LOG_DEBUG("minit2i: hidden_size=%lld, txt_hidden_size=%lld, heads=%lld, head_dim=%lld, double_blocks=%lld, "
              "txt_blocks=%lld, patch=%lld, in_channels=%lld",
              (long long) c.hidden_size, (long long) c.txt_hidden_size, (long long) c.heads, (long long) c.head_dim,
              (long long) c.double_blocks, (long long) c.txt_blocks, (long long) c.patch, (long long) c.in_channels);
    return c;
}

// Throws std::runtime_error at the first rule broken. The sizes are tested before the divisibility
// rules, so a zero is reported as such instead of passing as a multiple of 4.
void MiniT2IConfig::validate() const {
    auto fail = [](const std::string & what) { throw std::runtime_error("minit2i: " + what); };
    const std::pair<const char *, int64_t> sizes[] = { { "patch", patch },
                                                       { "in_channels", in_channels },
                                                       { "context_dim", context_dim },
                                                       { "hidden_size", hidden_size },
                                                       { "heads", heads },
                                                       { "head_dim", head_dim },
                                                       { "bottleneck_dim", bottleneck_dim } };
    for (const auto & [name, v] : sizes) {
        if (v < 1) {
            fail(std::string(name) + " " + std::to_string(v) + " is below 1; no network can be built from it");
        }
    }
    if (hidden_size % 4 != 0) {
        fail("hidden_size " + std::to_string(hidden_size) + " is not a multiple of 4 (the sine-cosine table)");
    }
    if (head_dim % 4 != 0) {
        fail("head_dim " + std::to_string(head_dim) + " is not a multiple of 4 (the image rotary table)");
    }
    // Being equal to hidden_size also keeps this width at 1 or more, which is why it is not in the
    // list above.
    if (txt_hidden_size != hidden_size) {
        fail("txt_hidden_size " + std::to_string(txt_hidden_size) + " differs from hidden_size " +
             std::to_string(hidden_size) + "; the streams are joined for the final layer");
    }
}

// -- position tables --

std::vector<float> make_2d_sincos_pos_embed(int grid, int dim) {
    // Each token's row has four quarters of q = dim / 4 values: sin x, cos x, sin y, cos y. The
    // frequencies fall from 1 towards 1/10000.
    DADE_ASSERT(dim % 4 == 0);
    const int          q = dim / 4;
    std::vector<float> omega(static_cast<size_t>(q));
    for (int i = 0; i < q; ++i) {
        omega[size_t(i)] = 1.0f / powf(10000.0f, float(i) / float(q));
    }
    std::vector<float> out(size_t(grid) * size_t(grid) * size_t(dim));
    for (int y = 0; y < grid; ++y) {
        for (int x = 0; x < grid; ++x) {
            // Rows run along x first, the order in which BottleneckPatchEmbed flattens its
            // patches. On a grid of 32, the token at y = 2, x = 3 is row 67. Another order would
            // add the wrong position to each patch.
            float * row = out.data() + (size_t(y) * size_t(grid) + size_t(x)) * size_t(dim);
            for (int i = 0; i < q; ++i) {
                row[i]         = sinf(float(x) * omega[size_t(i)]);
                row[q + i]     = cosf(float(x) * omega[size_t(i)]);
                row[2 * q + i] = sinf(float(y) * omega[size_t(i)]);
                row[3 * q + i] = cosf(float(y) * omega[size_t(i)]);
            }
        }
    }
    return out;
}

// Text tokens take the positions 0 to len - 1. The rows that Rope::rope returns are joined end to
// end, in order, into one flat array.
std::vector<float> make_text_rope(int len, int head_dim) {
    std::vector<float> positions(static_cast<size_t>(len));
    for (int t = 0; t < len; ++t) {
        positions[size_t(t)] = float(t);
    }
    std::vector<float> out;
    for (const std::vector<float> & row : Rope::rope(positions, Rope::rope_frequencies(head_dim, 10000.0f))) {
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// Half of a head's rotation pairs turn with the row and half with the column. A head_dim of 64 has
// 32 pairs, 16 per axis, each stored as four floats: 128 floats per token. The row comes first
// here, whereas the sine-cosine table puts x first.
Rope::Embedding make_vision_rope(int grid, int head_dim) {
    DADE_ASSERT(head_dim % 4 == 0);
    const int       half = head_dim / 2, quarter = head_dim / 4;
    Rope::Embedding e;
    e.batch_size = 1;
    e.layout     = Rope::EmbedNDLayout::MATRIX_2X2;
    e.positions.append_image(grid, grid, 1, 1.0f, 1.0f);
    std::vector<float> omega(static_cast<size_t>(quarter));
    for (int i = 0; i < quarter; ++i) {
        // With head_dim 64 the exponent is 2i / 32, so i = 8 gives 10000^-0.5 = 0.01.
        omega[size_t(i)] = 1.0f / powf(10000.0f, float(2 * i) / float(half));
    }
    // Axes 1 and 2 are the row and column entries of the ids pushed below; entry 0 stays zero.
    // This order has to match the order in which the values are written.
    for (int axis : { 1, 2 }) {
        for (int i = 0; i < quarter; ++i) {
            e.frequencies.push_back({ axis, omega[size_t(i)] });
        }
    }
    e.values.reserve(size_t(grid) * size_t(grid) * size_t(half) * 4);
    for (int y = 0; y < grid; ++y) {
        for (int x = 0; x < grid; ++x) {
            e.ids.push_back({ 0.0f, float(y), float(x) });
            for (int axis = 0; axis < 2; ++axis) {
                const float p = axis == 0 ? float(y) : float(x);
                for (int i = 0; i < quarter; ++i) {
                    const float th = p * omega[size_t(i)];
                    const float cs = cosf(th), sn = sinf(th);
                    // One 2 x 2 rotation matrix, row by row, as the MATRIX_2X2 layout set above
                    // declares.
                    e.values.insert(e.values.end(), { cs, -sn, sn, cs });
                }
            }
        }
    }
    return e;
}

// -- blocks --

SwiGLUMlp::SwiGLUMlp(int64_t d, int64_t m) {
    // Rounds up to a multiple of 8: 2041 to 2048 become 2048, and 2049 becomes 2056. The weights'
    // shapes depend on this width.
    const int64_t inner = ((m + 7) / 8) * 8;
    blocks["w1"]        = std::make_shared<Linear>(d, inner, false);
    blocks["w3"]        = std::make_shared<Linear>(d, inner, false);
    blocks["w2"]        = std::make_shared<Linear>(inner, d, false);
}

dade_tensor * SwiGLUMlp::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    // Computes w2(silu(w1 x) * w3 x): the activation is applied to the w1 branch only, which then
    // scales the w3 branch element by element.
    dade_tensor *  g = dade_silu(c, child<Linear>(*this, "w1")->forward(ctx, x));
    return child<Linear>(*this, "w2")->forward(ctx, dade_mul(c, g, child<Linear>(*this, "w3")->forward(ctx, x)));
}

PlainTextTransformerBlock::PlainTextTransformerBlock(int64_t d, int64_t h, int64_t e, float ratio) :
    heads(h),
    head_dim(e) {
    blocks["norm1"]     = std::make_shared<RMSNorm>(d, kNormEps);
    blocks["norm2"]     = std::make_shared<RMSNorm>(d, kNormEps);
    blocks["qkv"]       = std::make_shared<Linear>(d, 3 * h * e);
    // Maps the joined heads back to d, so h * e may differ from d.
    blocks["attn_proj"] = std::make_shared<Linear>(h * e, d);
    blocks["mlp"]       = std::make_shared<SwiGLUMlp>(d, mlp_width(d, ratio));
    // These norms span one head's width e, not h * e, so the same weights serve every head. They
    // can therefore run only after split_heads.
    blocks["q_norm"]    = std::make_shared<RMSNorm>(e, kNormEps);
    blocks["k_norm"]    = std::make_shared<RMSNorm>(e, kNormEps);
}

dade_tensor * PlainTextTransformerBlock::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe) {
    dade_context * c  = ctx->dade_ctx;
    dade_tensor *  u  = child<Linear>(*this, "qkv")->forward(ctx, child<RMSNorm>(*this, "norm1")->forward(ctx, x));
    Heads          hd = split_heads(c, u, heads, head_dim);
    hd.q              = child<RMSNorm>(*this, "q_norm")->forward(ctx, hd.q);
    hd.k              = child<RMSNorm>(*this, "k_norm")->forward(ctx, hd.k);
    dade_tensor * a   = attention(ctx, hd.q, hd.k, hd.v, pe, heads);
    // The attention result is added to the input that was not normalized, and the MLP below reads
    // this updated x, not the one the block was given.
    x                 = dade_add(c, x, child<Linear>(*this, "attn_proj")->forward(ctx, a));
    return dade_add(c, x,
                    child<SwiGLUMlp>(*this, "mlp")->forward(ctx, child<RMSNorm>(*this, "norm2")->forward(ctx, x)));
}

DoubleStreamDiTBlock::DoubleStreamDiTBlock(int64_t d_img, int64_t d_txt, int64_t h, int64_t e, float ratio) :
    heads(h),
    head_dim(e) {
    blocks["img_norm1"]     = std::make_shared<RMSNorm>(d_img, kNormEps);
    blocks["img_norm2"]     = std::make_shared<RMSNorm>(d_img, kNormEps);
    blocks["txt_norm1"]     = std::make_shared<RMSNorm>(d_txt, kNormEps);
    blocks["txt_norm2"]     = std::make_shared<RMSNorm>(d_txt, kNormEps);
    blocks["img_qkv"]       = std::make_shared<Linear>(d_img, 3 * h * e);
    blocks["txt_qkv"]       = std::make_shared<Linear>(d_txt, 3 * h * e);
    // A single pair of q and k norms serves both streams; the other layers exist once for the
    // image and once for the text.
    blocks["q_norm"]        = std::make_shared<RMSNorm>(e, kNormEps);
    blocks["k_norm"]        = std::make_shared<RMSNorm>(e, kNormEps);
    blocks["img_attn_proj"] = std::make_shared<Linear>(h * e, d_img);
    blocks["txt_attn_proj"] = std::make_shared<Linear>(h * e, d_txt);
    blocks["img_mlp"]       = std::make_shared<SwiGLUMlp>(d_img, mlp_width(d_img, ratio));
    blocks["txt_mlp"]       = std::make_shared<SwiGLUMlp>(d_txt, mlp_width(d_txt, ratio));
}

std::pair<dade_tensor *, dade_tensor *> DoubleStreamDiTBlock::forward(DADERunnerContext * ctx, dade_tensor * img,
                                                                      dade_tensor * txt, dade_tensor * pe) {
    dade_context * c = ctx->dade_ctx;
    // Token counts of the two streams, needed to cut the joint attention result apart again.
    const int64_t  T = img->ne[1], L = txt->ne[1];
    auto qkv = [&](const char * norm, const char * lin, dade_tensor * x) {
        return split_heads(c, child<Linear>(*this, lin)->forward(ctx, child<RMSNorm>(*this, norm)->forward(ctx, x)),
                           heads, head_dim);
    };
    const Heads i  = qkv("img_norm1", "img_qkv", img);
    const Heads t  = qkv("txt_norm1", "txt_qkv", txt);
    RMSNorm *   qn = child<RMSNorm>(*this, "q_norm");
    RMSNorm *   kn = child<RMSNorm>(*this, "k_norm");
    // Joins along axis 2, the token axis of [e, h, n, N], with text first. The rotary table pe
    // must follow the same order: L text rows, then T image rows.
    dade_tensor * q = dade_concat(c, qn->forward(ctx, t.q), qn->forward(ctx, i.q), 2);
    dade_tensor * k = dade_concat(c, kn->forward(ctx, t.k), kn->forward(ctx, i.k), 2);
    dade_tensor * v = dade_concat(c, t.v, i.v, 2);
    dade_tensor * a = attention(ctx, q, k, v, pe, heads);  // [h e, L + T, N]
    // The token axis is now 1, since attention has merged the heads into axis 0. With L = 256 and
    // T = 1024, rows 0 to 255 are text and 256 to 1279 image.
    dade_tensor * a_txt = dade_ext_slice(c, a, 1, 0, L, true);
    dade_tensor * a_img = dade_ext_slice(c, a, 1, L, L + T, true);
    img = dade_add(c, img, child<Linear>(*this, "img_attn_proj")->forward(ctx, a_img));
    txt = dade_add(c, txt, child<Linear>(*this, "txt_attn_proj")->forward(ctx, a_txt));
    // From here the streams no longer mix within this block; each MLP sees only its own tokens.
    img = dade_add(c, img,
                   child<SwiGLUMlp>(*this, "img_mlp")->forward(ctx, child<RMSNorm>(*this, "img_norm2")->forward(ctx, img)));
    txt = dade_add(c, txt,
                   child<SwiGLUMlp>(*this, "txt_mlp")->forward(ctx, child<RMSNorm>(*this, "txt_norm2")->forward(ctx, txt)));
    return { img, txt };
}

BottleneckPatchEmbed::BottleneckPatchEmbed(int64_t p, int64_t C, int64_t bottleneck, int64_t hidden) {
    const int k     = int(p);
    // Stride equals kernel and there is no padding, so the patches do not overlap: 512 pixels at
    // patch 16 give 32 positions. The 1 x 1 proj2 then widens the bottleneck to the hidden size.
    blocks["proj1"] = std::make_shared<Conv2d>(C, bottleneck, std::pair<int, int>{ k, k }, std::pair<int, int>{ k, k },
                                               std::pair<int, int>{ 0, 0 }, std::pair<int, int>{ 1, 1 }, false);
    blocks["proj2"] = std::make_shared<Conv2d>(bottleneck, hidden, std::pair<int, int>{ 1, 1 });
}

dade_tensor * BottleneckPatchEmbed::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  y = child<Conv2d>(*this, "proj1")->forward(ctx, x);
    y                = child<Conv2d>(*this, "proj2")->forward(ctx, y);
    // Goes from [w, h, hidden, N] to [w h, hidden, N], x running fastest, and then swaps the first
    // two axes to give [hidden, tokens, N]. The permute only changes strides, so a contiguous copy
    // follows.
    y                = dade_reshape_3d(c, y, y->ne[0] * y->ne[1], y->ne[2], y->ne[3]);
    return dade_cont(c, dade_permute(c, y, 1, 0, 2, 3));
}

FinalLayer::FinalLayer(int64_t hidden, int64_t p, int64_t C) {
    blocks["norm_final"] = std::make_shared<RMSNorm>(hidden, kNormEps);
    // Each token yields the p * p * C values of its patch, which MMJiT::forward puts back into an
    // image.
    blocks["linear"]     = std::make_shared<Linear>(hidden, p * p * C);
}

dade_tensor * FinalLayer::forward(DADERunnerContext * ctx, dade_tensor * x) {
    return child<Linear>(*this, "linear")->forward(ctx, child<RMSNorm>(*this, "norm_final")->forward(ctx, x));
}

TimestepEmbedder::TimestepEmbedder(int64_t hidden, int64_t frequency_dim) {
    blocks["mlp.0"] = std::make_shared<Linear>(frequency_dim, hidden, true, true);
    blocks["mlp.2"] = std::make_shared<Linear>(hidden, hidden, true, true);
}

// -- the network --

MMJiT::MMJiT(const MiniT2IConfig & cfg) : config(cfg) {
    // The keys are the weight names that detect_from_weights looks for and the names forward()
    // fetches children by, so renaming one means changing all three places.
    blocks["img_embedder"] =
        std::make_shared<BottleneckPatchEmbed>(cfg.patch, cfg.in_channels, cfg.bottleneck_dim, cfg.hidden_size);
    blocks["txt_embedder"]    = std::make_shared<Linear>(cfg.context_dim, cfg.txt_hidden_size, false);
    blocks["t_embedder"]      = std::make_shared<TimestepEmbedder>(cfg.pooled_dim, 256);
    blocks["pooled_embedder"] = std::make_shared<Linear>(cfg.context_dim, cfg.pooled_dim, false);
    for (int64_t i = 0; i < cfg.txt_blocks; ++i) {
        blocks["txt_preamble_blocks." + std::to_string(i)] =
            std::make_shared<PlainTextTransformerBlock>(cfg.txt_hidden_size, cfg.heads, cfg.head_dim, cfg.mlp_ratio);
    }
    for (int64_t i = 0; i < cfg.double_blocks; ++i) {
        blocks["double_blocks." + std::to_string(i)] = std::make_shared<DoubleStreamDiTBlock>(
            cfg.hidden_size, cfg.txt_hidden_size, cfg.heads, cfg.head_dim, cfg.mlp_ratio);
    }
    blocks["final_layer"] = std::make_shared<FinalLayer>(cfg.hidden_size, cfg.patch, cfg.in_channels);
}

void MMJiT::init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) {
    // The parameter takes the type the weight is stored in, or F32 when the map gives none. One
    // token of context width is enough, as apply_text_mask repeats it.
    const dade_type t    = block_storage_type(storage_map, prefix + "mask_token", DADE_TYPE_F32);
    params["mask_token"] = dade_new_tensor_3d(ctx, t, config.context_dim, 1, 1);
}

dade_tensor * MMJiT::apply_text_mask(DADERunnerContext * ctx, dade_tensor * context, dade_tensor * mask) {
    dade_context * c     = ctx->dade_ctx;
    // Yields context * m + token * (1 - m): a mask of 1 keeps the text token, 0 puts the learned
    // mask token in its place. The mask goes from [L, N] to [1, L, N] so that one value covers a
    // token's whole width. The sequence keeps its length, so the rotary tables still fit.
    dade_tensor *  m     = dade_repeat(c, dade_reshape_3d(c, mask, 1, mask->ne[0], mask->ne[1]), context);
    dade_tensor *  kept  = dade_mul(c, context, m);
    dade_tensor *  inv   = dade_sub(c, dade_ext_ones_like(c, m), m);
    dade_tensor *  token = params["mask_token"];
    // The stored type may not be F32, and the token is about to be mixed with the context
    // arithmetically.
    if (token->type != DADE_TYPE_F32) {
        token = dade_cast(c, token, DADE_TYPE_F32);
    }
    return dade_add(c, kept, dade_mul(c, dade_repeat(c, token, context), inv));
}

dade_tensor * MMJiT::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context, dade_tensor * mask,
                             dade_tensor * pos_embed, dade_tensor * txt_pe, dade_tensor * joint_pe) {
    dade_context * c      = ctx->dade_ctx;
    const int      p      = int(config.patch);
    // Size of the patch grid; its product must equal the image token count for unpatchify to place
    // the patches.
    const int64_t  grid_h = x->ne[1] / p, grid_w = x->ne[0] / p;
    dade_tensor *  cond   = apply_text_mask(ctx, context, mask);
    dade_tensor *  img    = child<BottleneckPatchEmbed>(*this, "img_embedder")->forward(ctx, x);
    // Added once, before the blocks; pos_embed needs one row per patch in the embedder's order.
    img                   = dade_add(c, img, pos_embed);
    dade_tensor * txt     = child<Linear>(*this, "txt_embedder")->forward(ctx, cond);
    // The text runs through its own blocks first, with a table for the L text positions alone. The
    // joint blocks below use a table covering L + T positions.
    for (int64_t i = 0; i < config.txt_blocks; ++i) {
        const std::string name = "txt_preamble_blocks." + std::to_string(i);
        txt                    = child<PlainTextTransformerBlock>(*this, name)->forward(ctx, txt, txt_pe);
        dv::dade_graph_cut::mark_graph_cut(txt, "minit2i." + name, "txt");
    }
    for (int64_t i = 0; i < config.double_blocks; ++i) {
        const std::string name = "double_blocks." + std::to_string(i);
        std::tie(img, txt)     = child<DoubleStreamDiTBlock>(*this, name)->forward(ctx, img, txt, joint_pe);
        // Both streams are marked because the next block takes both as input.
        dv::dade_graph_cut::mark_graph_cut(img, "minit2i." + name, "x");
        dv::dade_graph_cut::mark_graph_cut(txt, "minit2i." + name, "txt");
    }
    const int64_t L   = txt->ne[1], T = img->ne[1];
    // Text goes first, as in the joint attention. The final layer treats each token on its own, so
    // the text rows do not affect the image rows, and the slice below drops them.
    dade_tensor * h   = dade_concat(c, txt, img, 1);
    dade_tensor * out = child<FinalLayer>(*this, "final_layer")->forward(ctx, h);
    out               = dade_ext_slice(c, out, 1, L, L + T, true);
    return DiT::unpatchify(c, out, grid_h, grid_w, p, p, false);
}

} // namespace MiniT2I
