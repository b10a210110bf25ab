// The WAN autoencoder's fixture files: the checkpoint layout of its encoder,
// decoder and 1×1 convolutions for the default, WAN 2.2 TI2V and Qwen Image
// 2.1 configurations at small widths, in 3-D (causal convolutions stored as
// [kw, kh, kt, in·out]) or 2-D form ([kw, kh, in, out]), and a set of loose
// blocks for the block tests.
#include "halden_fixtures.h"

namespace dv_fixture {

namespace {

// Writes the WAN autoencoder's tensors stage by stage, in the order encoder, decoder, then the
// closing 1×1 convolution. wan_fixture() turns a layout name into widths and flags, wan_tensors()
// walks the stages with a WanList that appends to one vector, and wan_fixture_json() describes the
// same record. The list's two_d flag is shared state: it decides the shape of convolutions, norms
// and time convolutions at the moment each is appended, and wan_tensors() switches it off for a
// while around some resamples. Block numbers in the names come from running counters, so the order
// of the calls is part of the layout.
struct WanList {
    std::vector<FixtureTensor> out;
    bool                       two_d = false;

    void bias(const std::string & name, int64_t c) { out.push_back({ name + ".bias", { c }, Fill::Bias, DADE_TYPE_F32 }); }
    // A k×k(×k) convolution of the residual blocks and the model.
    void conv(const std::string & name, int64_t in, int64_t o, int64_t k) {
        if (two_d) {
            out.push_back({ name + ".weight", { k, k, in, o }, Fill::Fan, DADE_TYPE_F16 });
        } else {
            // Inputs and outputs share the last dimension: 4 inputs, 6 outputs and k = 3 give {3,
            // 3, 3, 24}, against {3, 3, 4, 6} in 2-D form.
            out.push_back({ name + ".weight", { k, k, k, in * o }, Fill::Fan, DADE_TYPE_F16 });
        }
        bias(name, o);
    }
    // For convolutions that work on single frames. It ignores two_d and keeps inputs and outputs
    // apart in both forms.
    void conv2d(const std::string & name, int64_t in, int64_t o, int64_t k) {
        out.push_back({ name + ".weight", { k, k, in, o }, Fill::Fan, DADE_TYPE_F16 });
        bias(name, o);
    }
    // The checkpoints' gamma: (dim, 1, 1, 1) for 3-D models, (dim, 1, 1) for 2-D.
    void norm(const std::string & name, int64_t c) {
        std::vector<int64_t> ne = two_d ? std::vector<int64_t>{ 1, 1, c } : std::vector<int64_t>{ 1, 1, 1, c };
        out.push_back({ name + ".gamma", ne, Fill::NormOne, DADE_TYPE_F32 });
    }
    void residual(const std::string & name, int64_t in, int64_t o) {
        norm(name + ".residual.0", in);
        conv(name + ".residual.2", in, o, 3);
        norm(name + ".residual.3", o);
        conv(name + ".residual.6", o, o, 3);
        // The shortcut exists only where the width changes; with equal widths the block has no
        // such tensor.
        if (in != o) {
            conv(name + ".shortcut", in, o, 1);
        }
    }
    void attention(const std::string & name, int64_t c) {
        norm(name + ".norm", c);
        // Query, key and value come from one convolution, hence three times the channels.
        conv2d(name + ".to_qkv", c, 3 * c, 1);
        conv2d(name + ".proj", c, c, 1);
    }
    void resample(const std::string & name, int64_t dim, const std::string & mode, bool wan22) {
        // True for both upsample modes. Going up, the WAN 2.1 form halves the channels, so 32
        // become 16, while the WAN 2.2 form keeps them; going down keeps them in both.
        const bool up = mode.rfind("up", 0) == 0;
        conv2d(name + ".resample.1", dim, up && !wan22 ? dim / 2 : dim, 3);
        if (mode == "upsample3d" || mode == "downsample3d") {
            // Upsampling in time makes two frames out of one, so its convolution gives twice the
            // channels. For dim = 8 the 3-D weight is {1, 1, 3, 128} going up and {1, 1, 3, 64}
            // going down.
            const int64_t o = up ? 2 * dim : dim;
            if (two_d) {
                conv2d(name + ".time_conv", dim, o, 1);
            } else {
                out.push_back({ name + ".time_conv.weight", { 1, 1, 3, dim * o }, Fill::Fan, DADE_TYPE_F16 });
                bias(name + ".time_conv", o);
            }
        }
    }
};

// A stage past the end of the list counts as false, so a short list means no time resampling
// there.
bool at(const std::vector<bool> & list, size_t i) {
    return i < list.size() && list[i];
}

} // namespace

WanFixture wan_fixture(const std::string & layout, bool two_d) {
    WanFixture f;
    // A layout name that matches neither branch below keeps the widths and multipliers WanFixture
    // starts with; "default" works this way.
    f.layout = layout;
    f.two_d  = two_d;
    if (layout == "ti2v") {
        f.wan22 = true;
        f.image_channels = 12;
        f.z_dim          = 48;
    } else if (layout == "qwen21") {
        f.wan22          = true;
        f.image_channels = 4;
        f.z_dim          = 64;
        // Five multipliers make five stages, but the two temporal lists hold four entries, since
        // no resample follows the last stage.
        f.dim_mult       = { 1, 2, 4, 8, 8 };
        f.temporal_up    = { true, true, true, false };
        f.temporal_down  = { false, true, true, true };
    }
    // A 2-D model has no frames to merge or split, so its resamples become purely spatial. Four
    // multipliers give three false entries. The qwen21 layout keeps its own lists in 2-D too.
    if (two_d && layout != "qwen21") {
        f.temporal_up.assign(f.dim_mult.size() - 1, false);
        f.temporal_down.assign(f.dim_mult.size() - 1, false);
    }
    return f;
}

std::vector<FixtureTensor> wan_tensors(const WanFixture & f, const std::string & prefix) {
    WanList l;
    l.two_d                 = f.two_d;
    const std::string p     = prefix.empty() ? "" : prefix + ".";
    const size_t      n     = f.dim_mult.size();
    const int         res   = 2;
    if (f.encoder) {
        // Holds one entry more than there are stages: stage i goes from dims[i] to dims[i + 1]. A
        // dim of 8 with multipliers 1, 2, 4, 4 gives 8, 8, 16, 32, 32.
        std::vector<int64_t> dims = { f.dim };
        for (int m : f.dim_mult) {
            dims.push_back(f.dim * m);
        }
        const std::string e = p + "encoder.";
        l.conv(e + "conv1", f.image_channels, dims[0], 3);
        // Counts names under downsamples. The WAN 2.2 form spends one number per stage and nests
        // its blocks below it; the WAN 2.1 form is flat, so stage 0 takes 0 and 1 for its blocks
        // and 2 for its resample, and stage 1 starts at 3.
        int k = 0;
        for (size_t i = 0; i < n; ++i) {
            if (f.wan22) {
                const std::string s = e + "downsamples." + std::to_string(k++);
                for (int j = 0; j < res; ++j) {
                    l.residual(s + ".downsamples." + std::to_string(j), j == 0 ? dims[i] : dims[i + 1], dims[i + 1]);
                }
                if (i != n - 1) {
                    l.resample(s + ".downsamples." + std::to_string(res), dims[i + 1],
                               at(f.temporal_down, i) ? "downsample3d" : "downsample2d", true);
                }
                continue;
            }
            for (int j = 0; j < res; ++j) {
                l.residual(e + "downsamples." + std::to_string(k++), j == 0 ? dims[i] : dims[i + 1], dims[i + 1]);
            }
            if (i != n - 1) {
                // the WAN 2.1 stages build causal time convolutions in 2-D mode too
                const bool two_d = l.two_d;
                // Only time_conv reads the flag here, as the spatial convolution goes through
                // conv2d(). It must be put back afterwards, or the later stages of a 2-D model
                // would get 3-D shapes.
                l.two_d          = false;
                l.resample(e + "downsamples." + std::to_string(k++), dims[i + 1],
                           at(f.temporal_down, i) ? "downsample3d" : "downsample2d", false);
                l.two_d = two_d;
            }
        }
        const int64_t last = dims.back();
        l.residual(e + "middle.0", last, last);
        l.attention(e + "middle.1", last);
        l.residual(e + "middle.2", last, last);
        l.norm(e + "head.0", last);
        // Twice z_dim, for the mean and log-variance of each latent channel. The 1×1 conv1 after
        // it keeps that width and sits beside the encoder in the names, not inside it.
        l.conv(e + "head.2", last, 2 * f.z_dim, 3);
        l.conv(p + "conv1", 2 * f.z_dim, 2 * f.z_dim, 1);
    }
    // The widest entry stands twice, since the first stage keeps the middle blocks' width. A
    // dec_dim of 8 with multipliers 1, 2, 4, 4 gives 32, 32, 32, 16, 8.
    std::vector<int64_t> dims = { f.dec_dim * f.dim_mult.back() };
    for (size_t i = n; i-- > 0;) {
        dims.push_back(f.dec_dim * f.dim_mult[i]);
    }
    const std::string d = p + "decoder.";
    l.conv(d + "conv1", f.z_dim, dims[0], 3);
    l.residual(d + "middle.0", dims[0], dims[0]);
    l.attention(d + "middle.1", dims[0]);
    l.residual(d + "middle.2", dims[0], dims[0]);
    int k = 0;
    for (size_t i = 0; i < n; ++i) {
        if (f.wan22) {
            const std::string s = d + "upsamples." + std::to_string(k++);
            // The bound is inclusive: a decoder stage has three residual blocks where an encoder
            // stage has two, and the resample below takes the next index, 3.
            for (int j = 0; j <= res; ++j) {
                l.residual(s + ".upsamples." + std::to_string(j), j == 0 ? dims[i] : dims[i + 1], dims[i + 1]);
            }
            if (i != n - 1) {
                l.resample(s + ".upsamples." + std::to_string(res + 1), dims[i + 1],
                           at(f.temporal_up, i) ? "upsample3d" : "upsample2d", true);
            }
            continue;
        }
        // The WAN 2.1 upsample has halved the channels before stages 1 to 3. With dims 32, 32, 32,
        // 16, 8, stage 1 goes from 16 to 32, stage 2 from 16 to 16 and stage 3 from 8 to 8, so
        // only stage 1 gets a shortcut.
        int64_t in = (i >= 1 && i <= 3) ? dims[i] / 2 : dims[i];
        for (int j = 0; j <= res; ++j) {
            l.residual(d + "upsamples." + std::to_string(k++), in, dims[i + 1]);
            in = dims[i + 1];
        }
        if (i != n - 1) {
            const bool two_d = l.two_d;
            l.two_d          = false;
            l.resample(d + "upsamples." + std::to_string(k++), dims[i + 1],
                       at(f.temporal_up, i) ? "upsample3d" : "upsample2d", false);
            l.two_d = two_d;
        }
    }
    l.norm(d + "head.0", dims.back());
    l.conv(d + "head.2", dims.back(), f.image_channels, 3);
    // The decoder's 1×1 convolution on the latents, named beside it; unlike conv1 it is written
    // even when the encoder is left out.
    l.conv(p + "conv2", f.z_dim, f.z_dim, 1);
    return l.out;
}

std::string wan_fixture_json(const WanFixture & f, const std::string & prefix) {
    return "{\"layout\": \"" + f.layout + "\", \"two_d\": " + (f.two_d ? "true" : "false") +
           ", \"dim\": " + std::to_string(f.dim) + ", \"dec_dim\": " + std::to_string(f.dec_dim) +
           ", \"encoder\": " + (f.encoder ? "true" : "false") + ", \"prefix\": \"" + prefix + "\"}";
}

std::vector<FixtureTensor> wan_block_tensors(const std::string & prefix) {
    WanList           l;
    const std::string p = prefix + ".";
    l.conv(p + "conv3", 4, 6, 3);
    l.out.push_back({ p + "conv_t1.weight", { 3, 3, 1, 4 * 6 }, Fill::Fan, DADE_TYPE_F16 });
    l.bias(p + "conv_t1", 6);
    l.norm(p + "norm", 4);
    // The same four gamma values in two more shapes, flat and with the channels in the first
    // dimension, beside the usual one with them last.
    l.out.push_back({ p + "norm_flat.gamma", { 4 }, Fill::NormOne, DADE_TYPE_F32 });
    l.out.push_back({ p + "norm_ne0.gamma", { 4, 1, 1, 1 }, Fill::NormOne, DADE_TYPE_F32 });
    l.residual(p + "res", 4, 6);
    l.attention(p + "attn", 6);
    // At width 6 the spatial convolution goes from 6 to 3 and the time convolution from 6 to 12;
    // down3d keeps 6 in both.
    l.resample(p + "up3d", 6, "upsample3d", false);
    l.resample(p + "down3d", 6, "downsample3d", false);
    return l.out;
}

std::vector<FixtureSet> wan_fixture_sets() {
    const std::string       prefix = "first_stage_model";
    std::vector<FixtureSet> sets;
    // One record and one prefix feed both the tensors and the JSON, so a set can't describe a
    // model other than the one it holds.
    auto add = [&](const std::string & name, const WanFixture & f) {
        FixtureFile file;
        file.file_name   = name + ".safetensors";
        file.tensors     = wan_tensors(f, prefix);
        file.seed        = 88;
        file.config_json = wan_fixture_json(f, prefix);
        sets.push_back({ name, { file } });
    };
    add("wan-default", wan_fixture("default", false));
    add("wan-default-2d", wan_fixture("default", true));
    add("wan-ti2v", wan_fixture("ti2v", false));
    add("wan-ti2v-2d", wan_fixture("ti2v", true));
    add("wan-qwen21", wan_fixture("qwen21", false));
    FixtureFile blocks;
    blocks.file_name   = "wan-blocks.safetensors";
    blocks.tensors     = wan_block_tensors("blocks");
    blocks.seed        = 88;
    blocks.config_json = "{\"prefix\": \"blocks\"}";
    sets.push_back({ "wan-blocks", { blocks } });
    return sets;
}

} // namespace dv_fixture
