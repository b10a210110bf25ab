// The model upscalers' fixture files: ESRGAN under the upscaler's names and
// under the old sequential checkpoint layout, and MoSR.
#include "halden_fixtures.h"

#include <string>
#include <utility>

namespace dv_fixture {

namespace {

// Describes small upscaler networks as lists of tensors and groups the resulting files into sets.
// add_conv supplies the weight and bias pairs from which esrgan_tensors and mosr_tensors build
// their networks; the file helpers add a seed and a JSON record of the same fixture, and
// upscaler_fixture_sets chooses the variants. For the old ESRGAN layout the stored names change
// while value_name keeps the new ones, so that files of one seed stand for the same values in
// either layout.
void add_conv(std::vector<FixtureTensor> & out, const std::string & name, int64_t k, int64_t in, int64_t ch,
              dade_type type, const std::string & value_name = {}) {
    FixtureTensor w{ name + "weight", { k, k, in, ch }, Fill::Fan, type };
    // Left empty when the tensor is stored under its own name; otherwise weight and bias both get
    // the ending, since value_name is passed as a stem closed by a dot.
    w.value_name = value_name.empty() ? std::string() : value_name + "weight";
    // Biases stay F32 whatever type is asked for, so an F16 fixture holds both types.
    FixtureTensor b{ name + "bias", { ch }, Fill::Bias, DADE_TYPE_F32 };
    b.value_name = value_name.empty() ? std::string() : value_name + "bias";
    out.push_back(std::move(w));
    out.push_back(std::move(b));
}

// The old layout's head positions by scale: conv_up1, conv_up2, conv_hr,
// conv_last (-1: absent).
struct OldHead {
    // Positions in the sequential model, where layers without weights take numbers too.
    int up1, up2, hr, last;
};

OldHead old_head(int scale) {
    // Each upsampling stage moves what follows by three: hr stands at 2, 5 and 8 and last at 4, 7
    // and 10 for none, one and two stages. A scale other than 4 or 2 gets the head without
    // upsampling.
    return scale == 4 ? OldHead{ 3, 6, 8, 10 } : scale == 2 ? OldHead{ 3, -1, 5, 7 } : OldHead{ -1, -1, 2, 4 };
}

std::string esrgan_json(const ESRGANFixture & f) {
    return "{\"family\": \"esrgan\", \"scale\": " + std::to_string(f.scale) +
           ", \"num_block\": " + std::to_string(f.num_block) +
           ", \"old_layout\": " + (f.old_layout ? "true" : "false") + "}";
}

std::string mosr_json(const MoSRFixture & f) {
    return "{\"family\": \"mosr\", \"scale\": " + std::to_string(f.scale) + ", \"n_block\": " +
           std::to_string(f.n_block) + ", \"dim\": " + std::to_string(f.dim) + ", \"hidden\": " +
           std::to_string(f.hidden) + ", \"conv_ch\": " + std::to_string(f.conv_ch) + ", \"kernel_size\": " +
           std::to_string(f.kernel_size) + "}";
}

FixtureFile esrgan_file(const std::string & name, const ESRGANFixture & f, uint64_t seed) {
    FixtureFile file;
    file.file_name   = name + ".safetensors";
    file.tensors     = esrgan_tensors(f);
    file.seed        = seed;
    file.config_json = esrgan_json(f);
    return file;
}

FixtureFile mosr_file(const std::string & name, const MoSRFixture & f, uint64_t seed) {
    FixtureFile file;
    file.file_name   = name + ".safetensors";
    file.tensors     = mosr_tensors(f);
    file.seed        = seed;
    file.config_json = mosr_json(f);
    return file;
}

} // namespace

// Lists the network once and lets the conv helper pick the stored name, so both layouts have the
// same tensors in the same order. Width is 64 between blocks, and a dense block grows by 32 per
// convolution.
std::vector<FixtureTensor> esrgan_tensors(const ESRGANFixture & f) {
    constexpr int64_t          feat = 64, grow = 32;
    std::vector<FixtureTensor> out;
    const OldHead              head = old_head(f.scale);
    // the stored name, its new-layout name (the values' name)
    auto conv = [&](const std::string & now, const std::string & old, int64_t in, int64_t ch) {
        if (f.old_layout) {
            add_conv(out, old, 3, in, ch, f.type, now);
        } else {
            add_conv(out, now, 3, in, ch, f.type);
        }
    };
    auto model = [](int n) { return "model." + std::to_string(n) + "."; };
    conv("conv_first.", model(0), 3, feat);
    for (int b = 0; b < f.num_block; ++b) {
        for (int r = 1; r <= 3; ++r) {
            for (int c = 1; c <= 5; ++c) {
                const std::string now = "body." + std::to_string(b) + ".rdb" + std::to_string(r) + ".conv" +
                                        std::to_string(c) + ".";
                const std::string old = "model.1.sub." + std::to_string(b) + ".RDB" + std::to_string(r) + ".conv" +
                                        std::to_string(c) + ".0.";
                // Each convolution reads the block's input and all earlier outputs: inputs of 64,
                // 96, 128, 160 and 192 channels for c = 1 to 5. The fifth returns to 64 so that
                // the block can be added to its input.
                conv(now, old, feat + (c - 1) * grow, c == 5 ? feat : grow);
            }
        }
    }
    // In the old layout this convolution takes the number after the last block: with one block it
    // is model.1.sub.1.
    conv("conv_body.", "model.1.sub." + std::to_string(f.num_block) + ".", feat, feat);
    // The old positions decide for the new layout as well: -1 leaves the upsampling convolution
    // out under either name.
    if (head.up1 >= 0) {
        conv("conv_up1.", model(head.up1), feat, feat);
    }
    if (head.up2 >= 0) {
        conv("conv_up2.", model(head.up2), feat, feat);
    }
    conv("conv_hr.", model(head.hr), feat, feat);
    conv("conv_last.", model(head.last), feat, 3);
    return out;
}

// Follows the gblocks numbering: 0 is the input convolution, 1 to n the gated blocks, and n + 1, n
// + 3 and n + 5 the closing convolutions. The numbers between have no tensors; for one block the
// closing ones are 2, 4 and 6.
std::vector<FixtureTensor> mosr_tensors(const MoSRFixture & f) {
    std::vector<FixtureTensor> out;
    const int                  n = f.n_block;
    auto g = [](int i) { return "gblocks." + std::to_string(i) + "."; };
    add_conv(out, g(0), 3, 3, f.dim, f.type);
    for (int i = 1; i <= n; ++i) {
        out.push_back({ g(i) + "norm.weight", { f.dim }, Fill::NormOne, DADE_TYPE_F32 });
        out.push_back({ g(i) + "norm.bias", { f.dim }, Fill::Bias, DADE_TYPE_F32 });
        // fc1 makes twice the channels fc2 reads, since one half gates the other: hidden = 8 gives
        // 16 out of fc1 and 8 into fc2.
        add_conv(out, g(i) + "fc1.", 3, f.dim, 2 * f.hidden, f.type);
        // One input channel per filter makes this a depthwise convolution over conv_ch channels.
        // It is F32 whatever f.type says, as are the norms.
        out.push_back({ g(i) + "conv.weight", { f.kernel_size, f.kernel_size, 1, f.conv_ch }, Fill::Fan, DADE_TYPE_F32 });
        out.push_back({ g(i) + "conv.bias", { f.conv_ch }, Fill::Bias, DADE_TYPE_F32 });
        add_conv(out, g(i) + "fc2.", 3, f.hidden, f.dim, f.type);
    }
    add_conv(out, g(n + 1), 3, f.dim, 2 * f.dim, f.type);
    add_conv(out, g(n + 3), 3, 2 * f.dim, f.dim, f.type);
    add_conv(out, g(n + 5), 1, f.dim, f.dim, f.type);
    add_conv(out, "shortcut.block.0.", 3, 3, f.dim, f.type);
    add_conv(out, "shortcut.block.2.", 3, f.dim, f.dim, f.type);
    add_conv(out, "shortcut.conv11.", 1, 3, f.dim, f.type);
    // Three colours times scale squared, which a pixel shuffle spreads over the enlarged image: 12
    // channels for scale 2, 27 for 3 and 48 for 4.
    add_conv(out, "upsampler.0.", 3, f.dim, 3 * f.scale * f.scale, f.type);
    return out;
}

std::vector<FixtureSet> upscaler_fixture_sets() {
    std::vector<FixtureSet> sets;
    {
        FixtureSet s{ "esrgan-x2", {} };
        s.files.push_back(esrgan_file("esrgan-x2", ESRGANFixture{ 2, 1, false, DADE_TYPE_F16 }, 161));
        // Same seed and tensor names as the file above, with the weights in F32, so the two differ
        // in storage type alone.
        s.files.push_back(esrgan_file("esrgan-x2-f32", ESRGANFixture{ 2, 1, false, DADE_TYPE_F32 }, 161));
        s.files.push_back(esrgan_file("esrgan-x1", ESRGANFixture{ 1, 1, false, DADE_TYPE_F16 }, 162));
        sets.push_back(std::move(s));
    }
    {
        FixtureSet s{ "esrgan-x4-old-layout", {} };
        s.files.push_back(esrgan_file("esrgan-x4-old-layout", ESRGANFixture{ 4, 1, true, DADE_TYPE_F16 }, 163));
        // Shares seed 163 with the old-layout file, whose value names are the names stored here.
        // Changing one seed alone would break the match between the two.
        s.files.push_back(esrgan_file("esrgan-x4", ESRGANFixture{ 4, 1, false, DADE_TYPE_F16 }, 163));
        sets.push_back(std::move(s));
    }
    {
        FixtureSet s{ "mosr-x2", {} };
        s.files.push_back(mosr_file("mosr-x2", MoSRFixture{ 2, 1, 8, 8, 4, 3, DADE_TYPE_F16 }, 164));
        s.files.push_back(mosr_file("mosr-x2-f32", MoSRFixture{ 2, 1, 8, 8, 4, 3, DADE_TYPE_F32 }, 164));
        sets.push_back(std::move(s));
    }
    {
        FixtureSet s{ "mosr-x3", {} };
        s.files.push_back(mosr_file("mosr-x3", MoSRFixture{ 3, 1, 8, 8, 8, 3, DADE_TYPE_F16 }, 165));
        s.files.push_back(mosr_file("mosr-x4", MoSRFixture{ 4, 1, 8, 8, 4, 3, DADE_TYPE_F16 }, 166));
        sets.push_back(std::move(s));
    }
    return sets;
}

} // namespace dv_fixture
