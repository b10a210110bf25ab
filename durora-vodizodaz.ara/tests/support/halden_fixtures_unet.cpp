// The UNet's fixture files: reduced UNets under "model.diffusion_model."
// with their version's block layout (levels, residual blocks per level,
// where the transformers stand, the tiny numbering) and the widths of the
// record.
#include "halden_fixtures.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace dv_fixture {

namespace {

// Names, extents, fills and types of tensors are listed here; no values are drawn. A UNetList
// appends to one vector in call order, its larger methods spelling a module out through linear,
// conv and norm. unet_tensors and control_net_tensors walk down the levels, tracking current
// width, downsampling factor and block number; unet_tensors then walks back up, popping the widths
// it stacked. The naming functions turn runtime names into diffusers names, and the set builders
// keep the runtime name as value_name, so both spellings stand for the same values. The list holds
// its fixture by reference, so the fixture must outlive it.
struct UNetList {
    std::vector<FixtureTensor> out;
    const UNetFixture &        f;

    explicit UNetList(const UNetFixture & fixture) : f(fixture) {}

    // The timestep and label embeddings and the input convolution, which a
    // UNet and its control network share.
    void embeddings_and_input(const std::string & p) {
        const int64_t mc  = f.model_channels;
        // The embedding is four times as wide as the model: 64 channels give 256. resblock repeats
        // this product as the input width of its emb_layers, so the two have to change together.
        const int64_t ted = 4 * mc;
        linear(p + "time_embed.0", mc, ted);
        linear(p + "time_embed.2", ted, ted);
        // A fixture with adm_in_channels at 0 has no label embedding tensors at all. With 24 and
        // 64 model channels the two layers go 24 to 256 and 256 to 256.
        if (f.adm_in_channels > 0) {
            linear(p + "label_emb.0.0", f.adm_in_channels, ted);
            linear(p + "label_emb.0.2", ted, ted);
        }
        conv(p + "input_blocks.0.0", f.in_channels, mc, 3);
    }

    // The input width comes first in the extents, the reverse of PyTorch's order: a layer from 64
    // to 256 is { 64, 256 }. With bias false just the weight is added, as attention needs for its
    // query, key and value.
    void linear(const std::string & name, int64_t in, int64_t out_ch, bool bias = true) {
        out.push_back({ name + ".weight", { in, out_ch }, Fill::Weight, DADE_TYPE_F32 });
        if (bias) {
            out.push_back({ name + ".bias", { out_ch }, Fill::Bias, DADE_TYPE_F32 });
        }
    }
    void conv(const std::string & name, int64_t in, int64_t out_ch, int64_t k) {
        // Convolution weights are stored as F16 while their biases stay F32, so a file mixes both
        // types. The extents run kernel, kernel, input, output.
        out.push_back({ name + ".weight", { k, k, in, out_ch }, Fill::Fan, DADE_TYPE_F16 });
        out.push_back({ name + ".bias", { out_ch }, Fill::Bias, DADE_TYPE_F32 });
    }
    void norm(const std::string & name, int64_t c) {
        out.push_back({ name + ".weight", { c }, Fill::NormOne, DADE_TYPE_F32 });
        out.push_back({ name + ".bias", { c }, Fill::Bias, DADE_TYPE_F32 });
    }
    // Lists one residual block from `in` to `out_ch` channels. The first norm and convolution see
    // the incoming width; everything after them works at out_ch, including the temporal stack of a
    // video fixture.
    void resblock(const std::string & name, int64_t in, int64_t out_ch) {
        norm(name + ".in_layers.0", in);
        conv(name + ".in_layers.2", in, out_ch, 3);
        // Takes the output of time_embed, so its input width must equal the one
        // embeddings_and_input gives, whatever the block's own width is.
        linear(name + ".emb_layers.1", 4 * f.model_channels, out_ch);
        norm(name + ".out_layers.0", out_ch);
        conv(name + ".out_layers.3", out_ch, out_ch, 3);
        // The 1x1 shortcut exists just where the width changes. A 64 to 128 block has it, a 128 to
        // 128 block does not, and a name for it there would be a surplus tensor.
        if (in != out_ch) {
            conv(name + ".skip_connection", in, out_ch, 1);
        }
        // The temporal stack follows the spatial block, so it runs from out_ch to out_ch and has
        // no skip_connection. The single mix_factor value belongs to the residual block, beside
        // time_stack and not inside it.
        if (f.video) {
            const std::string t = name + ".time_stack";
            norm(t + ".in_layers.0", out_ch);
            temporal_conv(t + ".in_layers.2", out_ch, out_ch);
            linear(t + ".emb_layers.1", 4 * f.model_channels, out_ch);
            norm(t + ".out_layers.0", out_ch);
            temporal_conv(t + ".out_layers.3", out_ch, out_ch);
            out.push_back({ name + ".time_mixer.mix_factor", { 1 }, Fill::Bias, DADE_TYPE_F32 });
        }
    }
    // A convolution along the frames (kernel 3, 1, 1), its output and input
    // channels folded into one extent as the library holds it.
    void temporal_conv(const std::string & name, int64_t in, int64_t out_ch) {
        // The folded last extent hides how many inputs feed one output, so that count is given
        // outright as 3 * in. For 64 to 64 channels the extent is 4096 and the count 192.
        out.push_back({ name + ".weight", { 1, 1, 3, in * out_ch }, Fill::Fan, DADE_TYPE_F16, 3 * in });
        out.push_back({ name + ".bias", { out_ch }, Fill::Bias, DADE_TYPE_F32 });
    }
    // Lists one transformer block at width ch. attn1 takes its keys from the same ch channels and
    // attn2 from the context, so context_dim shows up in attn2's key and value weights and nowhere
    // else in the block.
    void basic_block(const std::string & b, int64_t ch, bool ff_in) {
        attention(b + ".attn1", ch, ch);
        attention(b + ".attn2", ch, f.context_dim);
        // The first layer makes twice what the second one takes, since its output is split into a
        // value and a gate that are multiplied. For ch = 64 it gives 512 channels and ff.net.2
        // reads 256.
        linear(b + ".ff.net.0.proj", ch, 8 * ch);
        linear(b + ".ff.net.2", 4 * ch, ch);
        for (const char * n : { ".norm1", ".norm2", ".norm3" }) {
            norm(b + n, ch);
        }
        // The blocks along the frames carry a second feed-forward with its own norm ahead of the
        // attention; transformer asks for it just for time_stack.
        if (ff_in) {
            norm(b + ".norm_in", ch);
            linear(b + ".ff_in.net.0.proj", ch, 8 * ch);
            linear(b + ".ff_in.net.2", 4 * ch, ch);
        }
    }
    // The query comes from dim channels, keys and values from key_width, and all three are
    // projected to dim. Equal widths make it self-attention; a different key_width, such as 48 for
    // sd2's context, changes the first extent of to_k and to_v.
    void attention(const std::string & name, int64_t dim, int64_t key_width) {
        linear(name + ".to_q", dim, dim, false);
        linear(name + ".to_k", key_width, dim, false);
        linear(name + ".to_v", key_width, dim, false);
        linear(name + ".to_out.0", dim, dim);
    }
    // Lists a transformer of `depth` blocks between its two projections. The width stays ch
    // throughout, and in a video fixture a time_stack block is added for each spatial one under
    // the same index.
    void transformer(const std::string & name, int64_t ch, int depth) {
        norm(name + ".norm", ch);
        // The choice shows in the number of extents, not only in the fill: linear gives { ch, ch
        // }, the 1x1 convolution { 1, 1, ch, ch }. proj_out below has to make the same choice.
        if (f.linear_projections) {
            linear(name + ".proj_in", ch, ch);
        } else {
            conv(name + ".proj_in", ch, ch, 1);
        }
        for (int i = 0; i < depth; ++i) {
            basic_block(name + ".transformer_blocks." + std::to_string(i), ch, false);
            if (f.video) {
                basic_block(name + ".time_stack." + std::to_string(i), ch, true);
            }
        }
        // The position embedding of the frames widens to four times ch and comes back to ch, so it
        // can be added to the transformer's input. It stands once per transformer, however deep
        // that is.
        if (f.video) {
            linear(name + ".time_pos_embed.0", ch, 4 * ch);
            linear(name + ".time_pos_embed.2", 4 * ch, ch);
            out.push_back({ name + ".time_mixer.mix_factor", { 1 }, Fill::Bias, DADE_TYPE_F32 });
        }
        if (f.linear_projections) {
            linear(name + ".proj_out", ch, ch);
        } else {
            conv(name + ".proj_out", ch, ch, 1);
        }
    }
};

// Compares against the downsampling factor, not the level index: with { 4, 2 } the levels at
// factors 2 and 4 get transformers and the first level, at factor 1, gets none. An empty list
// means none outside the middle block.
bool has_transformer(const UNetFixture & f, int ds) {
    for (int d : f.attention_factors) {
        if (d == ds) {
            return true;
        }
    }
    return false;
}

} // namespace

// Starts from the record's defaults and overrides just what a variant changes. A name without a
// branch keeps the defaults; among the listed variants that is "sd1". A new variant needs a branch
// here and an entry in unet_fixture_variants.
UNetFixture unet_fixture(const std::string & variant) {
    UNetFixture f;
    f.variant = variant;
    if (variant == "sd1_inpaint") {
        f.in_channels = 9;
    } else if (variant == "sd1_tiny") {
        f.context_dim = 40;
        f.tiny        = true;
    } else if (variant == "sd2_tiny") {
        // The tiny variants set no mults, since unet_tensors replaces them by { 1, 2, 4 } whenever
        // tiny is set.
        f.model_channels     = 64;
        f.context_dim        = 48;
        f.tiny               = true;
        f.linear_projections = true;
    } else if (variant == "vega") {
        f.context_dim        = 64;
        f.adm_in_channels    = 24;
        f.attention_factors  = { 4, 2 };
        f.mults              = { 1, 2, 4 };
        f.depths             = { 1, 1, 2 };
        f.linear_projections = true;
        // Without the middle transformer the second middle residual block goes too, so
        // middle_block.0 is all that remains of the middle.
        f.middle_attention   = false;
    } else if (variant == "sd2") {
        f.model_channels     = 64;
        f.context_dim        = 48;
        f.linear_projections = true;
    } else if (variant == "sd2_narrow") {
        // levels narrower than any preset's multipliers give: 64, 128, 128, 128
        f.model_channels     = 64;
        f.context_dim        = 48;
        f.mults              = { 1, 2, 2, 2 };
        f.linear_projections = true;
    } else if (variant == "sdxl_shallow") {
        // SDXL's three levels with transformer depths other than the preset's
        f.model_channels     = 64;
        f.context_dim        = 64;
        f.adm_in_channels    = 24;
        f.attention_factors  = { 4, 2 };
        f.mults              = { 1, 2, 2 };
        f.depths             = { 1, 1, 2 };
        f.linear_projections = true;
    } else if (variant == "sdxl") {
        f.context_dim        = 64;
        f.adm_in_channels    = 24;
        f.attention_factors  = { 4, 2 };
        f.mults              = { 1, 2, 4 };
        // One depth per level, although the first is not used: factor 1 is not in
        // attention_factors. Levels two and three get 2 and 10 blocks, and the middle takes the
        // last entry, 10.
        f.depths             = { 1, 2, 10 };
        f.linear_projections = true;
    } else if (variant == "svd") {
        f.model_channels     = 64;
        f.in_channels        = 8;
        f.adm_in_channels    = 24;
        f.linear_projections = true;
        f.video              = true;
    }
    return f;
}

std::vector<std::string> unet_fixture_variants() {
    return { "sd1", "sd1_inpaint", "sd1_tiny", "sd2_tiny", "vega", "sd2", "sd2_narrow", "sdxl", "sdxl_shallow", "svd" };
}

// Goes through the network in running order: down, middle, up, output. ch holds the width of the
// last block and skips the widths the up path will join, so neither half can be changed without
// the other.
std::vector<FixtureTensor> unet_tensors(const UNetFixture & f, const std::string & prefix) {
    UNetList          l(f);
    // The dot is added here, so callers pass the prefix without it; an empty prefix gives bare
    // names.
    const std::string p   = prefix.empty() ? "" : prefix + ".";
    const int64_t     mc  = f.model_channels;
    const int         res = f.tiny ? 1 : 2;
    // Tiny fixtures run three levels of one residual block whatever f.mults says. f.depths is
    // still indexed by level, so it must have at least three entries.
    const std::vector<int> mults = f.tiny ? std::vector<int>{ 1, 2, 4 } : f.mults;
    const int         n   = int(mults.size());
    auto in_key = [&](int k) { return p + "input_blocks." + std::to_string(k); };
    auto out_key = [&](int k) { return p + "output_blocks." + std::to_string(k); };

    l.embeddings_and_input(p);
    int64_t              ch = mc;
    // The input convolution is the first skip. With one per residual block and one per
    // downsampler, the stack ends at n * (res + 1) entries, exactly what the up path pops: 12 for
    // four levels of two, 6 for tiny.
    std::vector<int64_t> skips = { mc };
    int                  ds = 1, k = 0;
    for (int i = 0; i < n; ++i) {
        for (int r = 0; r < res; ++r) {
            const int64_t out = mults[size_t(i)] * mc;
            l.resblock(in_key(k + 1) + ".0", ch, out);
            ch = out;
            if (has_transformer(f, ds)) {
                l.transformer(in_key(k + 1) + ".1", ch, f.depths[size_t(i)]);
            }
            skips.push_back(ch);
            // The tiny numbering leaves a gap after each residual block. Its blocks stand at 1, 4
            // and 7 with downsamplers at 3 and 6; the full layout has blocks at 1 and 2, the
            // downsampler at 3, and so on.
            k += f.tiny ? 2 : 1;
        }
        // The last level has no downsampler, so ds stops at 2 to the power n - 1: 8 for four
        // levels. The up path starts from that value.
        if (i + 1 < n) {
            l.conv(in_key(k + 1) + ".0.op", ch, ch, 3);
            skips.push_back(ch);
            k += 1;
            ds *= 2;
        }
    }
    // Tiny fixtures have no middle block; their up path continues straight from the last input
    // block.
    if (!f.tiny) {
        l.resblock(p + "middle_block.0", ch, ch);
        if (f.middle_attention) {
            l.transformer(p + "middle_block.1", ch, f.depths.back());
            l.resblock(p + "middle_block.2", ch, ch);
        }
    }
    // Output blocks are numbered from 0 again, while ds and ch carry over from the down path.
    k = 0;
    for (int i = n - 1; i >= 0; --i) {
        // One block more than on the way down, because the downsampler or input convolution pushed
        // a skip as well.
        for (int j = 0; j <= res; ++j) {
            const int64_t s   = skips.back();
            const int64_t out = mults[size_t(i)] * mc;
            skips.pop_back();
            // The skip is joined to the current channels before the block, so its input is the
            // sum. In sd2_narrow the first is 128 + 128 = 256 to 128, and the third block of the
            // second-last level is 128 + 64 = 192 to 128.
            l.resblock(out_key(k) + ".0", ch + s, out);
            ch    = out;
            // u is the upsampler's position inside its block: 1 right after the residual block, 2
            // when a transformer stands between them.
            int u = 1;
            if (has_transformer(f, ds)) {
                l.transformer(out_key(k) + ".1", ch, f.depths[size_t(i)]);
                u = 2;
            }
            if (i > 0 && j == res) {
                // Tiny fixtures give the upsampler a block number of its own. After blocks 0 and 1
                // it is output_blocks.2.1, where it is always at position 1; the next follows
                // blocks 3 and 4 as block 5 and keeps the computed u.
                if (f.tiny) {
                    k += 1;
                    u = k == 2 ? 1 : u;
                }
                l.conv(out_key(k) + "." + std::to_string(u) + ".conv", ch, ch, 3);
                // Halved after the level's last block, so the transformer test above still saw
                // this level's factor.
                ds /= 2;
            }
            k += 1;
        }
    }
    // ch has ended at mults[0] * mc. The convolution after it reads mc, so the first multiplier
    // must be 1. The output has 4 channels even where the input has more, as with sd1_inpaint's 9.
    l.norm(p + "out.0", ch);
    l.conv(p + "out.2", mc, 4, 3);
    return l.out;
}

// Repeats the down path and the middle of unet_tensors with a 1x1 convolution per input block. It
// uses two residual blocks a level and a full middle regardless of tiny and middle_attention, so
// it suits fixtures with the full layout.
std::vector<FixtureTensor> control_net_tensors(const UNetFixture & f, const std::string & prefix) {
    UNetList          l(f);
    const std::string p   = prefix.empty() ? "" : prefix + ".";
    const int64_t     mc  = f.model_channels;
    const int         n   = int(f.mults.size());
    auto in_key   = [&](int k) { return p + "input_blocks." + std::to_string(k); };
    auto zero_key = [&](int k) { return p + "zero_convs." + std::to_string(k) + ".0"; };

    l.embeddings_and_input(p);
    l.conv(zero_key(0), mc, mc, 1);
    // Input and output channels of the hint convolutions, each pair starting where the one before
    // ended. The last ends at mc, the width input_blocks.0.0 gives, so that the two can be added.
    const int64_t hint[][2] = { { 3, 16 }, { 16, 16 }, { 16, 32 }, { 32, 32 }, { 32, 96 }, { 96, 96 }, { 96, 256 },
                                { 256, mc } };
    // Drawn eight times wider than a scale-keeping convolution: through
    // seven SiLUs the control image still reaches the residuals at the
    // latent's scale, as a trained hint block's does.
    for (int i = 0; i < 8; ++i) {
        // The convolutions stand at even positions, 0 to 14; the activations between them take the
        // odd ones and have no tensors.
        const std::string name = p + "input_hint_block." + std::to_string(2 * i);
        // The last value replaces the real input count of 9 * channels by an eighth of it: 16
        // channels give 18 in place of 144, and 3 channels give 27 / 8 = 3 in integer division.
        // The lower bound of 1 keeps it from reaching zero.
        l.out.push_back({ name + ".weight", { 3, 3, hint[i][0], hint[i][1] }, Fill::Fan, DADE_TYPE_F16,
                          std::max<int64_t>(1, 9 * hint[i][0] / 8) });
        l.out.push_back({ name + ".bias", { hint[i][1] }, Fill::Bias, DADE_TYPE_F32 });
    }
    int64_t ch = mc;
    int     ds = 1, k = 0;
    for (int i = 0; i < n; ++i) {
        for (int r = 0; r < 2; ++r) {
            const int64_t out = f.mults[size_t(i)] * mc;
            // Counted up before use here, unlike in unet_tensors, so that the block and its zero
            // convolution share k. Four levels give zero_convs 0 to 11, one per skip of the UNet,
            // and the middle has middle_block_out.
            k += 1;
            l.resblock(in_key(k) + ".0", ch, out);
            ch = out;
            if (has_transformer(f, ds)) {
                l.transformer(in_key(k) + ".1", ch, f.depths[size_t(i)]);
            }
            l.conv(zero_key(k), ch, ch, 1);
        }
        if (i + 1 < n) {
            k += 1;
            l.conv(in_key(k) + ".0.op", ch, ch, 3);
            l.conv(zero_key(k), ch, ch, 1);
            ds *= 2;
        }
    }
    l.resblock(p + "middle_block.0", ch, ch);
    l.transformer(p + "middle_block.1", ch, f.depths.back());
    l.resblock(p + "middle_block.2", ch, ch);
    l.conv(p + "middle_block_out.0", ch, ch, 1);
    return l.out;
}

// The strings go in as they are, so variant and prefix must not contain quotes or backslashes.
std::string unet_fixture_json(const UNetFixture & f, const std::string & prefix) {
    return "{\"variant\": \"" + f.variant + "\", \"prefix\": \"" + prefix + "\"}";
}

namespace {

// The leading number of s and what follows the dot after it ("3.x" -> 3,
// "x"); false without a number and a dot.
bool split_index(const std::string & s, int & index, std::string & rest) {
    const size_t dot = s.find('.');
    // The first character that is not a digit has to be the dot, which turns down "op.weight" and
    // "1a.x". On false, index and rest keep their old values. "12.0.op" gives 12 and "0.op".
    if (dot == 0 || dot == std::string::npos || s.find_first_not_of("0123456789") != dot) {
        return false;
    }
    index = std::stoi(s.substr(0, dot));
    rest  = s.substr(dot + 1);
    return true;
}

// Translates the part of a name inside a residual block and keeps the ending: "in_layers.2.weight"
// becomes "conv1.weight". An empty result means the part has no counterpart in the table, as with
// the video fixtures' time_stack.
std::string diffusers_resnet(const std::string & rest) {
    static const std::pair<const char *, const char *> parts[] = {
        { "in_layers.0.", "norm1." },  { "in_layers.2.", "conv1." },  { "emb_layers.1.", "time_emb_proj." },
        { "out_layers.0.", "norm2." }, { "out_layers.3.", "conv2." }, { "skip_connection.", "conv_shortcut." },
    };
    for (const auto & [runtime, diffusers] : parts) {
        if (rest.rfind(runtime, 0) == 0) {
            return diffusers + rest.substr(strlen(runtime));
        }
    }
    return "";
}

} // namespace

// Written from the two layouts' block orders, not from the loader's
// tables, so a fault in those shows as a tensor that does not load.
std::string unet_diffusers_name(const std::string & name, const UNetFixture & f) {
    static const std::pair<const char *, const char *> whole[] = {
        { "time_embed.0.", "time_embedding.linear_1." }, { "time_embed.2.", "time_embedding.linear_2." },
        { "label_emb.0.0.", "add_embedding.linear_1." }, { "label_emb.0.2.", "add_embedding.linear_2." },
        { "input_blocks.0.0.", "conv_in." },             { "out.0.", "conv_norm_out." },
        { "out.2.", "conv_out." },
    };
    // Tried first, which also takes input_blocks.0 out of the way: the level arithmetic further
    // down counts from block 1.
    for (const auto & [runtime, diffusers] : whole) {
        if (name.rfind(runtime, 0) == 0) {
            return diffusers + name.substr(strlen(runtime));
        }
    }
    const int   levels = int(f.mults.size());
    int         block = 0, layer = 0;
    std::string rest, inner;
    // Keeps an unknown part empty, so a caller does not get a bare head such as
    // "mid_block.resnets.0." for a name.
    auto        resnet_or_empty = [](const std::string & head, const std::string & r) {
        const std::string tail = diffusers_resnet(r);
        return tail.empty() ? std::string() : head + tail;
    };
    if (name.rfind("middle_block.", 0) == 0 && split_index(name.substr(13), layer, inner)) {
        if (layer == 1) {
            return "mid_block.attentions.0." + inner;
        }
        // Layers 0 and 2 are the residual blocks around the transformer, so halving gives resnets
        // 0 and 1.
        return resnet_or_empty("mid_block.resnets." + std::to_string(layer / 2) + ".", inner);
    }
    if (name.rfind("input_blocks.", 0) == 0 && split_index(name.substr(13), block, rest) &&
        split_index(rest, layer, inner)) {
        // three runtime blocks a level: two residual blocks (each with its
        // transformer), then the downsampler
        const int         level = (block - 1) / 3, pos = (block - 1) % 3;
        const std::string down  = "down_blocks." + std::to_string(level) + ".";
        if (pos == 2) {
            return inner.rfind("op.", 0) == 0 ? down + "downsamplers.0.conv." + inner.substr(3) : "";
        }
        if (layer == 1) {
            return down + "attentions." + std::to_string(pos) + "." + inner;
        }
        return resnet_or_empty(down + "resnets." + std::to_string(pos) + ".", inner);
    }
    if (name.rfind("output_blocks.", 0) == 0 && split_index(name.substr(14), block, rest) &&
        split_index(rest, layer, inner)) {
        // three blocks a level, deepest first; the upsampler follows the
        // third block's transformer, or its residual block on a level
        // without transformers
        const int         level = block / 3, pos = block % 3;
        const std::string up    = "up_blocks." + std::to_string(level) + ".";
        // level counts from the deepest here, so the factor runs the other way: with three levels,
        // level 0 stands at 1 << 2 = 4 and level 2 at 1.
        const bool        attn  = has_transformer(f, 1 << (levels - 1 - level));
        // Must come before the layer 1 test: on a level without transformers the upsampler is
        // layer 1 and would be named as an attention. For sdxl_shallow
        // "output_blocks.2.2.conv.weight" becomes "up_blocks.0.upsamplers.0.conv.weight".
        if (inner.rfind("conv.", 0) == 0 && layer == (attn ? 2 : 1)) {
            return up + "upsamplers.0." + inner;
        }
        if (layer == 1) {
            return up + "attentions." + std::to_string(pos) + "." + inner;
        }
        return resnet_or_empty(up + "resnets." + std::to_string(pos) + ".", inner);
    }
    return "";
}

std::string unet_sd1_diffusers_name(const std::string & name) {
    return unet_diffusers_name(name, unet_fixture("sd1"));
}

namespace {

// Model sets saved as the publisher's pipelines save them: one folder with
// model_index.json and a folder per component, each component's tensors
// without a prefix. Each set carries its twin: the same values in one file
// under the runtime's names ("<set>-runtime.safetensors"), which the folder
// must load into bit for bit.
struct DiffusersSet {
    // Components are added first and set is called last: component fills files, twin and index
    // side by side, and set puts them together. index is an open JSON object that grows by one
    // entry per component.
    std::string              name;
    std::vector<FixtureFile> files;
    FixtureFile              twin;
    std::string              index = "{";

    explicit DiffusersSet(const std::string & set) : name(set) {
        twin.file_name = set + "-runtime.safetensors";
        twin.seed      = 92;
    }
    // tensors: under their runtime names (with the runtime prefix, `cut`
    // long, which the component's file drops); rename gives each stored name.
    void component(const std::string & folder, const std::string & file, const std::string & library,
                   const std::string & cls, const std::vector<FixtureTensor> & tensors, size_t cut,
                   const std::function<std::string(const std::string &)> & rename) {
        // Inherits the twin's seed. Together with value_name this ties the renamed tensors to the
        // twin's values.
        FixtureFile out;
        out.file_name = name + "/" + folder + "/" + file;
        out.seed      = twin.seed;
        for (FixtureTensor t : tensors) {
            twin.tensors.push_back(t);
            // The runtime name is saved before the rename overwrites it. cut counts the prefix
            // with its dot, so rename sees "input_blocks.0.0.weight" and not a leading dot.
            t.value_name = t.name;
            t.name       = rename(t.name.substr(cut));
            out.tensors.push_back(t);
        }
        files.push_back(out);
        // index holds just the opening brace until the first component, so a size above 1 means a
        // comma is due.
        index += std::string(index.size() > 1 ? ", " : "") + "\"" + folder + "\": [\"" + library + "\", \"" + cls +
                 "\"]";
    }
    // Leaves the object unchanged and appends the twin after the component files. The opening
    // brace of index is dropped because the text starts its own object with the class name; at
    // least one component must have been added for the commas to come out right.
    FixtureSet set(const std::string & class_name) const {
        FixtureSet s{ name, files };
        s.files.push_back(twin);
        // The class names are the publisher's; the loader reads only which
        // component folders there are.
        s.texts.push_back({ name + "/model_index.json", "{\"_class_name\": \"" + class_name +
                                                            "\", \"_diffusers_version\": \"0.44.0\", " +
                                                            index.substr(1) + ", \"scheduler\": [\"diffusers\", " +
                                                            "\"EulerDiscreteScheduler\"], \"tokenizer\": " +
                                                            "[\"transformers\", \"CLIPTokenizer\"]}\n" });
        return s;
    }
};

std::string same(const std::string & name) {
    return name;
}

// transformers 5 saves a bare CLIP text model without "text_model.".
std::string without_text_model(const std::string & name) {
    return name.rfind("text_model.", 0) == 0 ? name.substr(11) : name;
}

// CLIPTextModelWithProjection keeps "text_model." and holds the projection
// beside it as a linear layer.
std::string projection_linear(const std::string & name) {
    // Compares the whole name, not a start, so the encoder's other tensors pass unchanged. The new
    // name gains ".weight" because the runtime's has no ending.
    return name == "text_model.text_projection" ? "text_projection.weight" : name;
}

// Each block builds one set. The list builders get prefixes without the closing dot and component
// gets the length with it, so the two spellings of a prefix must agree.
std::vector<FixtureSet> diffusers_sets() {
    const std::string       unet_p  = "model.diffusion_model.";
    const std::string       first   = "cond_stage_model.transformer.";
    const std::string       second  = "cond_stage_model.1.transformer.";
    const std::string       vae_p   = "first_stage_model.";
    const KLFixture         kl{ "sd1", 32, true, true };  // diffusers stores linear attention projections
    std::vector<FixtureSet> sets;

    // SD 2.x: a UNet whose level widths no preset gives, CLIP-H (4.x names)
    {
        DiffusersSet      d("unet-sd2-diffusers");
        const UNetFixture f = unet_fixture("sd2_narrow");
        d.component("unet", "diffusion_pytorch_model.safetensors", "diffusers", "UNet2DConditionModel",
                    unet_tensors(f, "model.diffusion_model"), unet_p.size(),
                    [&](const std::string & n) { return unet_diffusers_name(n, f); });
        d.component("vae", "diffusion_pytorch_model.safetensors", "diffusers", "AutoencoderKL",
                    kl_tensors(kl, "first_stage_model"), vae_p.size(), kl_diffusers_name);
        // The tensors are listed below "text_model" while the cut stops before it, so the stored
        // names keep "text_model." and a rename function can decide whether it stays.
        d.component("text_encoder", "model.safetensors", "transformers", "CLIPTextModel",
                    clip_text_tensors(clip_fixture("clip_h"), first + "text_model"), first.size(), same);
        sets.push_back(d.set("StableDiffusionPipeline"));
    }
    // SDXL: both encoders, the first saved by transformers 5
    const UNetFixture xl = unet_fixture("sdxl_shallow");
    {
        DiffusersSet d("unet-sdxl-diffusers");
        d.component("unet", "diffusion_pytorch_model.safetensors", "diffusers", "UNet2DConditionModel",
                    unet_tensors(xl, "model.diffusion_model"), unet_p.size(),
                    [&](const std::string & n) { return unet_diffusers_name(n, xl); });
        d.component("vae", "diffusion_pytorch_model.safetensors", "diffusers", "AutoencoderKL",
                    kl_tensors(kl, "first_stage_model"), vae_p.size(), kl_diffusers_name);
        d.component("text_encoder", "model.safetensors", "transformers", "CLIPTextModel",
                    clip_text_tensors(clip_fixture("clip_l"), first + "text_model"), first.size(),
                    without_text_model);
        d.component("text_encoder_2", "model.safetensors", "transformers", "CLIPTextModelWithProjection",
                    clip_text_tensors(clip_fixture("clip_g"), second + "text_model"), second.size(),
                    projection_linear);
        sets.push_back(d.set("StableDiffusionXLPipeline"));
    }
    // SDXL joined into one checkpoint: the diffusers UNet and autoencoder
    // names under the runtime's prefixes, the encoders in the runtime's
    {
        FixtureFile joined;
        joined.file_name = "unet-sdxl-joined.safetensors";
        joined.seed      = 92;
        // Copied while joined has a seed but no tensors, so both files start equal and differ in
        // file name and, later, in tensor names.
        FixtureFile twin = joined;
        twin.file_name   = "unet-sdxl-joined-runtime.safetensors";
        auto add         = [&](const std::vector<FixtureTensor> & tensors, const std::string & prefix,
                       const std::function<std::string(const std::string &)> & rename) {
            for (FixtureTensor t : tensors) {
                twin.tensors.push_back(t);
                t.value_name = t.name;
                // Unlike in a component folder, the prefix stays in the stored name and just the
                // part after it is renamed.
                t.name       = prefix + rename(t.name.substr(prefix.size()));
                joined.tensors.push_back(t);
            }
        };
        add(unet_tensors(xl, "model.diffusion_model"), unet_p, [&](const std::string & n) {
            return unet_diffusers_name(n, xl);
        });
        add(kl_tensors(kl, "first_stage_model"), vae_p, kl_diffusers_name);
        add(clip_text_tensors(clip_fixture("clip_l"), first + "text_model"), first, same);
        add(clip_text_tensors(clip_fixture("clip_g"), second + "text_model"), second, same);
        sets.push_back({ "unet-sdxl-joined", { joined, twin } });
    }
    // Flux.1: the transformer beside CLIP-L (saved by transformers 5), T5 and
    // the 16-channel autoencoder
    {
        DiffusersSet       d("flux1-folder");
        const std::string  dit = "model.diffusion_model.";
        const std::string  clip_l = "text_encoders.clip_l.transformer.";
        const std::string  t5 = "text_encoders.t5xxl.transformer.";
        const KLFixture    kl16{ "sd3", 32, true, true };
        d.component("transformer", "diffusion_pytorch_model.safetensors", "diffusers", "FluxTransformer2DModel",
                    flux_tensors(flux_fixture("flux1"), "model.diffusion_model"), dit.size(), same);
        d.component("vae", "diffusion_pytorch_model.safetensors", "diffusers", "AutoencoderKL",
                    kl_tensors(kl16, "first_stage_model"), vae_p.size(), kl_diffusers_name);
        d.component("text_encoder", "model.safetensors", "transformers", "CLIPTextModel",
                    clip_text_tensors(clip_fixture("clip_l"), clip_l + "text_model"), clip_l.size(),
                    without_text_model);
        d.component("text_encoder_2", "model.safetensors", "transformers", "T5EncoderModel",
                    t5_tensors(T5Fixture{}, "text_encoders.t5xxl.transformer"), t5.size(), same);
        sets.push_back(d.set("FluxPipeline"));
    }
    return sets;
}

}  // namespace

// Collects one set per UNet variant, two control networks, sd1 under diffusers names and the sets
// with model folders. The UNet files share seed 90, which the renamed sd1 file relies on.
std::vector<FixtureSet> unet_fixture_sets() {
    const std::string       prefix = "model.diffusion_model";
    std::vector<FixtureSet> sets;
    for (const std::string & v : unet_fixture_variants()) {
        FixtureFile file;
        file.file_name   = "unet-" + v + ".safetensors";
        file.tensors     = unet_tensors(unet_fixture(v), prefix);
        file.seed        = 90;
        file.config_json = unet_fixture_json(unet_fixture(v), prefix);
        sets.push_back({ "unet-" + v, { file } });
    }
    for (const char * name : { "sd1", "sdxl" }) {
        const std::string v = name;
        FixtureFile file;
        file.file_name   = "controlnet-" + v + ".safetensors";
        // The empty prefix gives control network names that start at "time_embed" and
        // "input_blocks"; the JSON record carries the same empty prefix.
        file.tensors     = control_net_tensors(unet_fixture(v), "");
        file.seed        = 91;
        file.config_json = unet_fixture_json(unet_fixture(v), "");
        sets.push_back({ "controlnet-" + v, { file } });
    }
    FixtureFile diffusers;
    diffusers.file_name = "unet-sd1-diffusers.safetensors";
    diffusers.seed      = 90;
    for (FixtureTensor t : unet_tensors(unet_fixture("sd1"), prefix)) {
        // With the same seed and the runtime name as value_name, this file stands for the values
        // of unet-sd1.safetensors. The + 1 skips the dot that prefix lacks.
        t.value_name = t.name;
        t.name       = "unet." + unet_sd1_diffusers_name(t.name.substr(prefix.size() + 1));
        diffusers.tensors.push_back(t);
    }
    sets.push_back({ "unet-sd1-diffusers", { diffusers } });
    for (FixtureSet & set : diffusers_sets()) {
        sets.push_back(std::move(set));
    }
    return sets;
}

} // namespace dv_fixture
