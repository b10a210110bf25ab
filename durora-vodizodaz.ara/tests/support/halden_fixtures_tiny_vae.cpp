// The fixture files of the tiny image and video autoencoders, the Hunyuan
// video autoencoder and the MageVAE, under the names their runners read,
// each with a JSON record of its layout for the numpy references.
#include "halden_fixtures.h"

#include <string>
#include <vector>

namespace dv_fixture {

namespace {

// Collects the tensors in the order they are added; the builders below each fill one List and
// return its out. Convolution weights are F16, while norms, biases and linear layers are F32.
struct List {
    std::vector<FixtureTensor> out;

    // a k×k 2-D convolution (or kt×k×k 3-D, stored [kw, kh, kt, in·out])
    void conv(const std::string & name, int64_t in, int64_t o, int64_t k, bool bias = true, int64_t kt = 0) {
        if (kt > 0) {
            // With in and out merged into one dimension, the fan-in can't be read from the shape,
            // so it is passed along: k = 3, kt = 3 and in = 64 give 3 * 3 * 3 * 64 = 1728.
            out.push_back({ name + ".weight", { k, k, kt, in * o }, Fill::Fan, DADE_TYPE_F16, k * k * kt * in });
        } else {
            out.push_back({ name + ".weight", { k, k, in, o }, Fill::Fan, DADE_TYPE_F16 });
        }
        if (bias) {
            out.push_back({ name + ".bias", { o }, Fill::Bias, DADE_TYPE_F32 });
        }
    }
    void norm(const std::string & name, int64_t c, bool bias = true) {
        out.push_back({ name + ".weight", { c }, Fill::NormOne, DADE_TYPE_F32 });
        if (bias) {
            out.push_back({ name + ".bias", { c }, Fill::Bias, DADE_TYPE_F32 });
        }
    }
    void linear(const std::string & name, int64_t in, int64_t o) {
        out.push_back({ name + ".weight", { in, o }, Fill::Weight, DADE_TYPE_F32 });
        out.push_back({ name + ".bias", { o }, Fill::Bias, DADE_TYPE_F32 });
    }
};

std::string n(int64_t v) {
    return std::to_string(v);
}

// -- tiny image autoencoder --

void tae_block(List & l, const std::string & name, int64_t c, bool pool) {
    // The gaps in the numbers are steps without weights; the same holds for index 2 of the pool
    // below.
    for (const char * k : { ".conv.0", ".conv.2", ".conv.4" }) {
        l.conv(name + k, c, c, 3);
    }
    if (pool) {
        l.out.push_back({ name + ".pool.0.weight", { 1, 1, c, 4 * c }, Fill::Fan, DADE_TYPE_F16 });
        l.norm(name + ".pool.1", 4 * c);
        l.out.push_back({ name + ".pool.3.weight", { 1, 1, 4 * c, c }, Fill::Fan, DADE_TYPE_F16 });
    }
}

// -- tiny video autoencoder --

void mem_block(List & l, const std::string & name, int64_t c) {
    // Reads twice the block's width, since the features of a frame arrive joined with those of the
    // frame before it.
    l.conv(name + ".conv.0", 2 * c, c, 3);
    l.conv(name + ".conv.2", c, c, 3);
    l.conv(name + ".conv.4", c, c, 3);
}

// -- Hunyuan --

void hy_conv(List & l, const std::string & name, int64_t in, int64_t o, int64_t k) {
    // Passing k as the depth too makes the kernel a cube and selects the 3-D storage form, even
    // for k = 1. The layer sits one level down, under ".conv".
    l.conv(name + ".conv", in, o, k, true, k);
}

void hy_resnet(List & l, const std::string & name, int64_t in, int64_t o) {
    l.out.push_back({ name + ".norm1.gamma", { in }, Fill::NormOne, DADE_TYPE_F32 });
    hy_conv(l, name + ".conv1", in, o, 3);
    l.out.push_back({ name + ".norm2.gamma", { o }, Fill::NormOne, DADE_TYPE_F32 });
    hy_conv(l, name + ".conv2", o, o, 3);
    // The shortcut needs a projection only where the widths differ; with equal widths the input is
    // added as it is, and no tensor is stored.
    if (in != o) {
        hy_conv(l, name + ".nin_shortcut", in, o, 1);
    }
}

void hy_mid(List & l, const std::string & name, int64_t c) {
    hy_resnet(l, name + ".block_1", c, c);
    l.out.push_back({ name + ".attn_1.norm.gamma", { c }, Fill::NormOne, DADE_TYPE_F32 });
    for (const char * k : { ".q", ".k", ".v", ".proj_out" }) {
        // These layers have no ".conv" level in their names, so they bypass hy_conv, but a depth
        // of 1 still stores them in 3-D form as { 1, 1, 1, c * c }.
        l.conv(name + ".attn_1" + k, c, c, 1, true, 1);
    }
    hy_resnet(l, name + ".block_2", c, c);
}

// -- MageVAE --

void dico(List & l, const std::string & name, int64_t c, bool encoder) {
    // The flag chooses how a block is normalised: true gives it two learned norms, false gives it
    // a modulation layer with 6 * c outputs instead. The convolutions are the same in both.
    if (encoder) {
        l.norm(name + ".norm1", c);
        l.norm(name + ".norm2", c);
    }
    l.conv(name + ".conv1", c, c, 1);
    // A depthwise convolution: each of the c filters sees one channel, so the input dimension is
    // 1, a shape that conv() would not give with in = c.
    l.out.push_back({ name + ".conv2.weight", { 3, 3, 1, c }, Fill::Fan, DADE_TYPE_F16 });
    l.out.push_back({ name + ".conv2.bias", { c }, Fill::Bias, DADE_TYPE_F32 });
    l.conv(name + ".ca.1", c, c, 1);
    l.conv(name + ".conv3", c, c, 1);
    l.conv(name + ".conv4", c, 4 * c, 1);
    l.conv(name + ".conv5", 4 * c, c, 1);
    if (!encoder) {
        // the modulation kept small, so that 21 blocks keep their scale
        l.out.push_back({ name + ".adaLN_modulation.1.weight", { c, 6 * c }, Fill::Bias, DADE_TYPE_F32 });
        l.out.push_back({ name + ".adaLN_modulation.1.bias", { 6 * c }, Fill::Bias, DADE_TYPE_F32 });
    }
}

void group_norm(List & l, const std::string & name, int64_t c) {
    l.norm(name, c);
}

} // namespace

// The decoder comes first and the encoder is optional. With pixel_patchify the widths step through
// 256, 128 and 64 and the image side has 16 channels; without it all widths are 64 and the image
// has 3.
std::vector<FixtureTensor> taesd_tensors(const TAESDFixture & f) {
    List          l;
    const int64_t W = f.pixel_patchify ? 256 : 64, W1 = f.pixel_patchify ? 128 : 64, W2 = 64;
    const int64_t O = f.pixel_patchify ? 16 : 3, Z = f.latent_channels;
    const std::string d = "decoder.layers.";
    l.conv(d + "0", Z, W, 3);
    for (int i : { 2, 3, 4 }) {
        // Only the three blocks next to the latent can have a pool, here and at the far end of the
        // encoder.
        tae_block(l, d + n(i), W, f.latent_patchify);
    }
    // Index 5 is skipped, as are 1, 10 and 15: those layers hold no tensors, but they count in the
    // numbering.
    l.conv(d + "6", W, W1, 3, false);
    for (int i : { 7, 8, 9 }) {
        tae_block(l, d + n(i), W1, false);
    }
    l.conv(d + "11", W1, W2, 3, false);
    for (int i : { 12, 13, 14 }) {
        tae_block(l, d + n(i), W2, false);
    }
    l.conv(d + "16", W2, W2, 3, false);
    tae_block(l, d + "17", W2, false);
    l.conv(d + "18", W2, O, 3);
    if (f.encoder) {
        const std::string e = "encoder.layers.";
        const int         q = f.pixel_patchify ? 1 : 0;
        // Mirrors the decoder's widths: q = 1 gives 128 and 256, q = 0 leaves both at 64.
        const int64_t     w1 = 64 << q, w2 = 64 << (2 * q);
        // Maps a plain layer number to its key. With q = 0 nothing moves; with q = 1 layer 0
        // becomes 1 and each later one moves by 2, so 1 becomes 3 and 14 becomes 16.
        auto k = [&](int i) { return e + n(i + 2 * q - (i == 0 ? q : 0)); };
        l.conv(k(0), O == 16 ? 16 : 3, 64, 3);
        tae_block(l, k(1), 64, false);
        l.conv(k(2), 64, 64, 3, false);
        for (int i : { 3, 4, 5 }) {
            tae_block(l, k(i), 64, false);
        }
        l.conv(k(6), 64, w1, 3, false);
        for (int i : { 7, 8, 9 }) {
            tae_block(l, k(i), w1, false);
        }
        l.conv(k(10), w1, w2, 3, false);
        for (int i : { 11, 12, 13 }) {
            tae_block(l, k(i), w2, f.latent_patchify);
        }
        l.conv(k(14), w2, Z, 3);
    }
    return l.out;
}

// Layer numbers come from a running key, so the order of the calls decides the names. Z is the
// latent width and p the side of the pixel patch, which makes 3 * p * p image channels: 3, 12 or
// 48 for p = 1, 2 or 4.
std::vector<FixtureTensor> taehv_tensors(int64_t Z, int p, bool encoder) {
    List          l;
    const int64_t c[4] = { 256, 128, 64, 64 };
    l.conv("decoder.1", Z, c[0], 3);
    int key = 3;
    for (int s = 0; s < 3; ++s) {
        for (int j = 0; j < 3; ++j) {
            mem_block(l, "decoder." + n(key++), c[s]);
        }
        // Steps over a layer without weights. The first stage thus uses 3 to 5, 7 and 8, the
        // second starts at 9, and the third ends at 20, before the fixed "decoder.22".
        ++key;
        const int64_t stride = s == 0 ? 1 : 2;  // the default stage marks (no, yes, yes)
        // The outputs grow by the stride, to be split over that many frames: the second stage maps
        // 128 channels to 256.
        l.out.push_back({ "decoder." + n(key++) + ".conv.weight", { 1, 1, c[s], c[s] * stride }, Fill::Fan, DADE_TYPE_F16 });
        l.conv("decoder." + n(key++), c[s], c[s + 1], 3, false);
    }
    l.conv("decoder.22", 64, 3 * p * p, 3);
    if (encoder) {
        l.conv("encoder.0", 3 * p * p, 64, 3);
        key = 2;
        for (int s = 0; s < 3; ++s) {
            const int64_t stride = s == 2 ? 1 : 2;  // (yes, yes, no)
            // Here the stride widens the input instead, as neighbouring frames are joined: 128
            // channels to 64 in the first two stages, 64 to 64 in the last. The key ends at 16,
            // just before "encoder.17".
            l.out.push_back({ "encoder." + n(key++) + ".conv.weight", { 1, 1, 64 * stride, 64 }, Fill::Fan, DADE_TYPE_F16 });
            l.conv("encoder." + n(key++), 64, 64, 3, false);
            for (int j = 0; j < 3; ++j) {
                mem_block(l, "encoder." + n(key++), 64);
            }
        }
        l.conv("encoder.17", 64, Z, 3);
    }
    return l.out;
}

// An empty ec leaves the encoder out; the decoder is always written. Both loops read the next
// width while i < 4, so a list that is given needs at least five entries.
std::vector<FixtureTensor> hunyuan_vae_tensors(const std::vector<int64_t> & ec, const std::vector<int64_t> & dc,
                                               const std::string & prefix) {
    List          l;
    const int64_t z = 32;
    if (!ec.empty()) {
        const std::string e = prefix + ".encoder.";
        hy_conv(l, e + "conv_in", 3, ec[0], 3);
        int64_t in = ec[0];
        for (size_t i = 0; i < ec.size(); ++i) {
            const std::string s = e + "down." + n(int64_t(i));
            for (int j = 0; j < 2; ++j) {
                hy_resnet(l, s + ".block." + n(j), j == 0 ? in : ec[i], ec[i]);
            }
            if (i < 4) {
                // The convolution makes d / factor channels and folding the grid multiplies them
                // back to d: with the widths used below, 64 / 4 = 16 at level 0 and 64 / 8 = 8 at
                // level 2. The 8 also halves time. Each d must be divisible by its factor.
                const int64_t d = ec[i + 1], factor = i >= 2 ? 8 : 4;
                hy_conv(l, s + ".downsample.conv", ec[i], d / factor, 3);
                in = d;
            } else {
                in = ec[i];
            }
        }
        hy_mid(l, e + "mid", in);
        l.out.push_back({ e + "norm_out.gamma", { in }, Fill::NormOne, DADE_TYPE_F32 });
        // Twice the latent width, for a mean and a log-variance per channel.
        hy_conv(l, e + "conv_out", in, 2 * z, 3);
    }
    const std::string d = prefix + ".decoder.";
    hy_conv(l, d + "conv_in", z, dc[0], 3);
    hy_mid(l, d + "mid", dc[0]);
    int64_t in = dc[0];
    for (size_t i = 0; i < dc.size(); ++i) {
        const std::string s = d + "up." + n(int64_t(i));
        for (int j = 0; j < 3; ++j) {
            hy_resnet(l, s + ".block." + n(j), j == 0 ? in : dc[i], dc[i]);
        }
        if (i < 4) {
            // The reverse of the encoder: the convolution makes u * factor channels, which unfold
            // into a finer grid, and time grows in the first two levels. For dc as used below,
            // level 0 makes 64 * 8 = 512.
            const int64_t u = dc[i + 1], factor = i < 2 ? 8 : 4;
            hy_conv(l, s + ".upsample.conv", dc[i], u * factor, 3);
            in = u;
        } else {
            in = dc[i];
        }
    }
    l.out.push_back({ d + "norm_out.gamma", { dc.back() }, Fill::NormOne, DADE_TYPE_F32 });
    hy_conv(l, d + "conv_out", dc.back(), 3, 3);
    return l.out;
}

// Two networks share the prefix: "student.dconv_encoder", and "pipeline" with the decoder. Both
// run 21 modulated blocks at width C and have a timestep embedder of their own.
std::vector<FixtureTensor> magevae_tensors(const std::string & prefix) {
    List              l;
    const std::string p = prefix + ".";
    const int64_t     C = 384;
    const std::string e = p + "student.dconv_encoder.";
    l.conv(e + "patch_cond_embed", 3, 768, 16);
    dico(l, e + "head_blocks.0", 768, true);
    dico(l, e + "head_blocks.1", 768, true);
    l.conv(e + "proj_down", 768, C, 1);
    l.conv(e + "z_proj", 128, C, 1);
    l.conv(e + "fuse_proj", 768, C, 1);
    l.linear(e + "t_embedder.mlp.0", 256, C);
    l.linear(e + "t_embedder.mlp.2", C, C);
    for (int i = 0; i < 21; ++i) {
        // Passes false although this is the encoder: only the two head blocks above carry learned
        // norms, and these are modulated.
        dico(l, e + "blocks." + n(i), C, false);
    }
    l.norm(e + "norm_out", C);
    // Twice the 128 channels that z_proj takes in.
    l.conv(e + "proj_out", C, 256, 1);

    const std::string d = p + "pipeline.";
    const std::string y = d + "y_embedder.decoder.";
    l.conv(y + "conv_in", 128, C, 3);
    // The numbering alternates: residual blocks at 0, 2 and 4, attention blocks at 1 and 3 in the
    // next loop.
    for (int b : { 0, 2, 4 }) {
        const std::string r = y + "block." + n(b);
        group_norm(l, r + ".norm1", C);
        l.conv(r + ".conv1", C, C, 3);
        group_norm(l, r + ".norm2", C);
        l.conv(r + ".conv2", C, C, 3);
    }
    for (int b : { 1, 3 }) {
        const std::string a = y + "block." + n(b);
        group_norm(l, a + ".norm", C);
        for (const char * k : { ".q", ".k", ".v", ".proj_out" }) {
            l.conv(a + k, C, C, 1);
        }
    }
    group_norm(l, y + "norm_out", C);
    l.conv(y + "conv_out", C, C, 3);
    l.linear(d + "t_embedder.mlp.0", 256, C);
    l.linear(d + "t_embedder.mlp.2", C, C);
    l.conv(d + "s_embedder.proj1", 3, 128, 16, false);
    l.conv(d + "s_embedder.proj2", 512, C, 1);
    for (int i = 0; i < 21; ++i) {
        dico(l, d + "blocks." + n(i), C, false);
    }
    // 8192 is 256 * 32, that is 32 values, the width of dec_net, for each pixel of a 16 x 16
    // patch.
    l.conv(d + "y_embedder_x", C, 8192, 1);
    l.linear(d + "x_embedder.embedder.0", 99, 32);
    l.linear(d + "dec_net.input_proj", 32, 32);
    l.linear(d + "dec_net.cond_embed", C, 8192);
    for (int j = 0; j < 3; ++j) {
        const std::string r = d + "dec_net.res_blocks." + n(j);
        l.norm(r + ".in_ln", 32);
        l.linear(r + ".mlp.0", 32, 32);
        l.linear(r + ".mlp.2", 32, 32);
        // Three vectors of the block's width 32, where the larger blocks use six.
        l.linear(r + ".adaLN_modulation.1", 32, 96);
    }
    // Pushed directly because norm() would add a bias by default.
    l.out.push_back({ d + "final_layer.norm.weight", { 32 }, Fill::NormOne, DADE_TYPE_F32 });
    l.linear(d + "final_layer.linear", 32, 3);
    return l.out;
}

std::vector<FixtureSet> tiny_vae_fixture_sets() {
    std::vector<FixtureSet> sets;
    // Gives the set and its one file the same name, so each call below makes a set that can be
    // asked for alone.
    auto add = [&](const std::string & name, std::vector<FixtureTensor> tensors, uint64_t seed, std::string json) {
        FixtureFile file;
        file.file_name   = name + ".safetensors";
        file.tensors     = std::move(tensors);
        file.seed        = seed;
        file.config_json = std::move(json);
        sets.push_back({ name, { file } });
    };
    auto taesd = [&](const std::string & name, const TAESDFixture & f) {
        // The flags are written from the same record that shaped the tensors, so the JSON follows
        // every change to it.
        add(name, taesd_tensors(f), 131,
            "{\"latent_channels\": " + n(f.latent_channels) + ", \"latent_patchify\": " +
                (f.latent_patchify ? "true" : "false") + ", \"pixel_patchify\": " + (f.pixel_patchify ? "true" : "false") +
                ", \"encoder\": " + (f.encoder ? "true" : "false") + "}");
    };
    taesd("taesd", { 4, false, false, true });
    taesd("taesd-16", { 16, false, false, true });
    taesd("taesd-flux2", { 32, true, false, true });
    taesd("taesd-qwen21", { 64, false, true, true });
    taesd("taesd-decoder", { 4, false, false, false });
    // For these sets the JSON is typed by hand and repeats the first two arguments, so both have
    // to be changed together.
    add("taehv", taehv_tensors(16, 1, true), 133, "{\"latent_channels\": 16, \"patch\": 1}");
    add("taehv-hunyuan", taehv_tensors(32, 2, true), 133, "{\"latent_channels\": 32, \"patch\": 2}");
    // decoders only, at the other video families' latent widths: the
    // preview projection tables are fitted over their decodes
    add("taehv-wan22", taehv_tensors(48, 2, false), 139, "{\"latent_channels\": 48, \"patch\": 2}");
    add("taehv-minimax", taehv_tensors(24, 2, false), 139, "{\"latent_channels\": 24, \"patch\": 2}");
    add("taehv-ltxav", taehv_tensors(128, 4, false), 139, "{\"latent_channels\": 128, \"patch\": 4}");
    const std::vector<int64_t> ec = { 32, 64, 64, 64, 64 }, dc = { 64, 64, 64, 32, 32 };
    // Repeats ec and dc as text; a width changed in the lists above must be changed here as well.
    const std::string json = "{\"prefix\": \"first_stage_model\", \"encoder\": [32, 64, 64, 64, 64], "
                             "\"decoder\": [64, 64, 64, 32, 32]}";
    add("hunyuan-vae-small", hunyuan_vae_tensors(ec, dc, "first_stage_model"), 135, json);
    add("hunyuan-vae-small-decoder", hunyuan_vae_tensors({}, dc, "first_stage_model"), 135, json);
    add("magevae", magevae_tensors("first_stage_model"), 137, "{\"prefix\": \"first_stage_model\"}");
    return sets;
}

} // namespace dv_fixture
