// The KL autoencoder's fixture files: the checkpoint layout of the
// autoencoder with multipliers {1, 2, 4, 4}, two residual blocks per
// encoder level and three per decoder level, one middle attention each.
#include "halden_fixtures.h"

#include <cstring>

namespace dv_fixture {

namespace {

// Multipliers per level, level 0 first. With a base width of 32 the levels are 32, 64, 128 and 128
// wide, and back() gives the width of the middle blocks. The level loops count to four by
// literals, so a longer or shorter list needs them changed too.
const std::vector<int> kMult = { 1, 2, 4, 4 };

// Collects tensor records in call order; the larger helpers are built from norm and conv, so names
// and shapes are decided in one place. linear_attn has to be set before the first attn call,
// because attn reads it as it appends.
struct KLList {
    std::vector<FixtureTensor> out;
    bool                       linear_attn = false;

    // Shapes put the kernel sides first and the output channels last: the sd1 conv_in at base
    // width 32 is { 3, 3, 4, 128 }. Weights are half precision while biases stay F32.
    void conv(const std::string & name, int64_t in, int64_t out_ch, int64_t k) {
        out.push_back({ name + ".weight", { k, k, in, out_ch }, Fill::Fan, DADE_TYPE_F16 });
        out.push_back({ name + ".bias", { out_ch }, Fill::Bias, DADE_TYPE_F32 });
    }
    void norm(const std::string & name, int64_t c) {
        out.push_back({ name + ".weight", { c }, Fill::NormOne, DADE_TYPE_F32 });
        out.push_back({ name + ".bias", { c }, Fill::Bias, DADE_TYPE_F32 });
    }
    void resnet(const std::string & name, int64_t in, int64_t out_ch) {
        norm(name + ".norm1", in);
        conv(name + ".conv1", in, out_ch, 3);
        norm(name + ".norm2", out_ch);
        conv(name + ".conv2", out_ch, out_ch, 3);
        // The 1x1 shortcut exists just where the width changes. In a 32-wide decoder that is
        // up.1.block.0 (128 to 64) and up.0.block.0 (64 to 32); levels 3 and 2 both stay at 128.
        if (in != out_ch) {
            conv(name + ".nin_shortcut", in, out_ch, 1);
        }
    }
    void attn(const std::string & name, int64_t c) {
        norm(name + ".norm", c);
        for (const char * key : { "q", "k", "v", "proj_out" }) {
            // Both forms use the same tensor names and element counts, so a reader can tell them
            // apart by shape alone: { c, c } in F32 here, { 1, 1, c, c } in F16 from conv.
            if (linear_attn) {
                out.push_back({ name + "." + key + ".weight", { c, c }, Fill::Weight, DADE_TYPE_F32 });
                out.push_back({ name + "." + key + ".bias", { c }, Fill::Bias, DADE_TYPE_F32 });
            } else {
                conv(name + "." + key, c, c, 1);
            }
        }
    }
};

} // namespace

// A family that is neither flux2 nor sd3 falls through to 4 channels, so a misspelt name gives the
// sd1 layout instead of an error.
int kl_latent_channels(const std::string & family) {
    return family == "flux2" ? 32 : family == "sd3" ? 16 : 4;
}

bool kl_quant_convs(const std::string & family) {
    return family != "sd3";
}

// Lists the decoder first, from the latent up to the image, and then the encoder if the record
// asks for one. The quant convolutions sit beside the two halves, directly under the prefix, and
// post_quant_conv is written even without an encoder.
std::vector<FixtureTensor> kl_tensors(const KLFixture & f, const std::string & prefix) {
    KLList        l;
    const int64_t z    = kl_latent_channels(f.family);
    const int64_t ch   = f.decoder_ch;
    const int64_t top  = ch * kMult.back();
    const std::string p = prefix.empty() ? "" : prefix + ".";
    l.linear_attn       = f.linear_attn;

    const std::string d = p + "decoder.";
    l.conv(d + "conv_in", z, top, 3);
    l.resnet(d + "mid.block_1", top, top);
    l.attn(d + "mid.attn_1", top);
    l.resnet(d + "mid.block_2", top, top);
    // Carries the width of the level just finished into the next one, since a level's first block
    // has to accept what the level before it put out.
    int64_t block_in = top;
    // The decoder runs from the deepest level to level 0, but the names keep the level's own
    // number, so up.3 is listed first.
    for (int i = 3; i >= 0; --i) {
        const int64_t block_out = ch * kMult[size_t(i)];
        for (int j = 0; j < 3; ++j) {
            l.resnet(d + "up." + std::to_string(i) + ".block." + std::to_string(j), j == 0 ? block_in : block_out,
                     block_out);
        }
        // Level 0 is already at output resolution, so just levels 3, 2 and 1 carry an upsample
        // convolution.
        if (i != 0) {
            l.conv(d + "up." + std::to_string(i) + ".upsample.conv", block_out, block_out, 3);
        }
        block_in = block_out;
    }
    l.norm(d + "norm_out", ch);
    l.conv(d + "conv_out", ch, 3, 3);
    if (kl_quant_convs(f.family)) {
        l.conv(p + "post_quant_conv", z, z, 1);
    }
    if (f.encoder) {
        const std::string e   = p + "encoder.";
        // The encoder keeps this width whatever decoder_ch is, so a 32-wide decoder is paired with
        // an encoder of 128, 256, 512 and 512.
        const int64_t     ech = 128;
        l.conv(e + "conv_in", 3, ech, 3);
        for (int i = 0; i < 4; ++i) {
            const int64_t block_in_e = ech * (i == 0 ? 1 : kMult[size_t(i - 1)]);
            const int64_t block_out  = ech * kMult[size_t(i)];
            for (int j = 0; j < 2; ++j) {
                l.resnet(e + "down." + std::to_string(i) + ".block." + std::to_string(j),
                         j == 0 ? block_in_e : block_out, block_out);
            }
            if (i != 3) {
                l.conv(e + "down." + std::to_string(i) + ".downsample.conv", block_out, block_out, 3);
            }
        }
        const int64_t etop = ech * kMult.back();
        l.resnet(e + "mid.block_1", etop, etop);
        l.attn(e + "mid.attn_1", etop);
        l.resnet(e + "mid.block_2", etop, etop);
        l.norm(e + "norm_out", etop);
        // The encoder puts out a mean and a log variance for each latent channel, hence twice z: 8
        // for sd1 and 64 for flux2. quant_conv keeps that doubled width, while post_quant_conv
        // works on z.
        l.conv(e + "conv_out", etop, 2 * z, 3);
        if (kl_quant_convs(f.family)) {
            l.conv(p + "quant_conv", 2 * z, 2 * z, 1);
        }
    }
    return l.out;
}

// Written from the two layouts' block orders: the encoder's levels keep
// their numbers, the decoder's run the other way (diffusers up block k is
// up.(3 - k)), the middle blocks are numbered from 0, and the attention's
// projections take their linear names.
std::string kl_diffusers_name(const std::string & name) {
    static const std::pair<const char *, const char *> texts[] = {
        { "mid.block_1.", "mid_block.resnets.0." },   { "mid.block_2.", "mid_block.resnets.1." },
        { "mid.attn_1.norm.", "mid_block.attentions.0.group_norm." },
        { "mid.attn_1.q.", "mid_block.attentions.0.to_q." }, { "mid.attn_1.k.", "mid_block.attentions.0.to_k." },
        { "mid.attn_1.v.", "mid_block.attentions.0.to_v." },
        { "mid.attn_1.proj_out.", "mid_block.attentions.0.to_out.0." },
        { ".nin_shortcut.", ".conv_shortcut." },      { "norm_out.", "conv_norm_out." },
    };
    std::string out = name;
    // Each pair is applied once, at its first match, so the "norm_out." inside a fresh
    // "conv_norm_out." is not replaced again. The dots in the keys keep them to whole name parts.
    for (const auto & [runtime, diffusers] : texts) {
        const size_t at = out.find(runtime);
        if (at != std::string::npos) {
            out.replace(at, strlen(runtime), diffusers);
        }
    }
    // Renames a level only when the name starts with head, so names must come in without a
    // checkpoint prefix. "decoder.up.3.block.0.conv1.weight" gives i = 3 and becomes
    // "decoder.up_blocks.0.resnets.0.conv1.weight"; "encoder.down.0.downsample.conv.weight"
    // becomes "encoder.down_blocks.0.downsamplers.0.conv.weight".
    auto level = [&](const std::string & head, const char * sampler, const char * diffusers_sampler,
                     bool reversed) {
        if (out.rfind(head, 0) != 0) {
            return;
        }
        const size_t dot = out.find('.', head.size());
        const int    i   = std::stoi(out.substr(head.size(), dot - head.size()));
        std::string  rest = out.substr(dot + 1);
        if (rest.rfind("block.", 0) == 0) {
            rest = "resnets." + rest.substr(6);
        } else if (rest.rfind(std::string(sampler) + ".", 0) == 0) {
            rest = std::string(diffusers_sampler) + ".0." + rest.substr(strlen(sampler) + 1);
        }
        out = std::string(reversed ? "decoder.up_blocks." : "encoder.down_blocks.") +
              std::to_string(reversed ? 3 - i : i) + "." + rest;
    };
    level("encoder.down.", "downsample", "downsamplers", false);
    level("decoder.up.", "upsample", "upsamplers", true);
    return out;
}

std::string kl_fixture_json(const KLFixture & f, const std::string & prefix) {
    return "{\"family\": \"" + f.family + "\", \"decoder_ch\": " + std::to_string(f.decoder_ch) +
           ", \"encoder\": " + (f.encoder ? "true" : "false") + ", \"linear_attn\": " +
           (f.linear_attn ? "true" : "false") + ", \"prefix\": \"" + prefix + "\"}";
}

std::vector<FixtureSet> kl_fixture_sets() {
    const std::string       prefix = "first_stage_model";
    std::vector<FixtureSet> sets;
    // Tensors and JSON are made from the same record and prefix, which keeps the description true
    // to the file. The set takes the file's base name.
    auto add = [&](const std::string & name, const KLFixture & f) {
        FixtureFile file;
        file.file_name   = name + ".safetensors";
        file.tensors     = kl_tensors(f, prefix);
        file.seed        = 87;
        file.config_json = kl_fixture_json(f, prefix);
        sets.push_back({ name, { file } });
    };
    // The braces fill KLFixture by position, so a field inserted in the middle of that struct
    // would shift these values.
    add("kl-sd1-decoder", { "sd1", 32, false, false });
    add("kl-sd3-decoder", { "sd3", 32, false, false });
    add("kl-flux2-decoder", { "flux2", 32, false, true });
    add("kl-sd1", { "sd1", 32, true, false });
    add("kl-flux2", { "flux2", 32, true, true });
    return sets;
}

} // namespace dv_fixture
