// The LTX video autoencoder's fixture file: the checkpoint layout of its
// encoder, its timestep-conditioned decoder and the per-channel latent
// statistics, at small widths.
#include "halden_fixtures.h"

namespace dv_fixture {

namespace {

// Gathers tensor records in call order; the helpers only append to `out`, so the order of calls is
// the order of records in the file.
struct LtxList {
    std::vector<FixtureTensor> out;

    void bias(const std::string & name, int64_t c, Fill fill = Fill::Bias) {
        out.push_back({ name + ".bias", { c }, fill, DADE_TYPE_F32 });
    }
    // A 3×3×3 convolution as the block tree names it ("<name>.conv.weight").
    void conv(const std::string & name, int64_t in, int64_t o) {
        // Input and output channels are folded into the last dimension, so the shape no longer
        // tells them apart and the fan is passed explicitly. For 8 to 48 channels the last
        // dimension is 384 and the fan 27 * 8 = 216.
        out.push_back({ name + ".conv.weight", { 3, 3, 3, in * o }, Fill::Fan, DADE_TYPE_F16, 27 * in });
        bias(name + ".conv", o);
    }
    void linear(const std::string & name, int64_t in, int64_t o) {
        out.push_back({ name + ".weight", { in, o }, Fill::Weight, DADE_TYPE_F32 });
        bias(name, o);
    }
    void time_embedder(const std::string & name, int64_t width) {
        linear(name + ".timestep_embedder.linear_1", 256, width);
        linear(name + ".timestep_embedder.linear_2", width, width);
    }
    // The blocks under side + "<i>" after a conv_in of `current` outputs;
    // the width entering the side's conv_out.
    int64_t stages(const std::string & side, const std::vector<LtxVaeBlock> & blocks, int64_t current,
                   bool conditioned) {
        // The index counts residual groups and plain convolutions alike, so a block's number in
        // its name is its position in the list.
        for (size_t i = 0; i < blocks.size(); ++i) {
            const std::string b = side + std::to_string(i);
            if (blocks[i].layers > 0) {
                // No tensor is written to change the width here: the group simply runs at its
                // listed channels, so the entry has to state the width that really arrives.
                current = blocks[i].channels;
                res_x(b, blocks[i].layers, current, conditioned);
            } else {
                // `current` stays as it was, because the width after this convolution is not its
                // output count but whatever the next residual entry lists. In the fixture's `up`
                // list the convolution goes from 32 to 128 and the next group runs at 16. A list
                // therefore has to end with a residual entry for the returned width to be right.
                conv(b + ".conv", current, blocks[i].channels);
            }
        }
        return current;
    }
    void res_x(const std::string & name, int layers, int64_t c, bool conditioned) {
        if (conditioned) {
            // One embedder serves the whole group. Its 4 * c outputs match the four vectors of
            // width c in each residual block's scale_shift_table: at c = 32, 128 values against a
            // { 32, 4 } table.
            time_embedder(name + ".time_embedder", 4 * c);
        }
        for (int j = 0; j < layers; ++j) {
            const std::string r = name + ".res_blocks." + std::to_string(j);
            conv(r + ".conv1", c, c);
            conv(r + ".conv2", c, c);
            if (conditioned) {
                out.push_back({ r + ".scale_shift_table", { c, 4 }, Fill::Bias, DADE_TYPE_F32 });
            }
        }
    }
};

std::string blocks_json(const std::vector<LtxVaeBlock> & blocks) {
    std::string out = "[";
    for (const LtxVaeBlock & b : blocks) {
        // The size test places the separator: only before the first entry does `out` hold just the
        // opening bracket. { 1, 4 }, { 0, 2 } gives [[1, 4], [0, 2]], and an empty list gives [].
        out += (out.size() > 1 ? ", [" : "[") + std::to_string(b.layers) + ", " + std::to_string(b.channels) + "]";
    }
    return out + "]";
}

} // namespace

// Each pair is { layers, channels }; zero layers marks a plain convolution between two residual
// groups.
LtxVaeFixture ltx_vae_fixture() {
    LtxVaeFixture f;
    f.down = { { 1, 4 }, { 0, 2 }, { 1, 8 }, { 0, 8 }, { 1, 16 }, { 0, 4 }, { 1, 32 }, { 0, 8 }, { 1, 64 } };
    f.up   = { { 1, 32 }, { 0, 128 }, { 1, 16 }, { 0, 64 }, { 1, 8 }, { 0, 64 }, { 1, 8 } };
    return f;
}

std::vector<FixtureTensor> ltx_vae_tensors(const LtxVaeFixture & f, const std::string & prefix) {
    LtxList           l;
    const std::string p = prefix.empty() ? "" : prefix + ".";
    if (f.encoder) {
        const std::string e = p + "encoder.";
        l.conv(e + "conv_in", 48, f.enc_conv_in);
        // `stages` runs while the arguments are evaluated, so the down blocks are recorded before
        // conv_out, whose input is the width they return (64 for the default list).
        l.conv(e + "conv_out", l.stages(e + "down_blocks.", f.down, f.enc_conv_in, false), 129);
    }
    const std::string d = p + "decoder.";
    l.conv(d + "conv_in", 128, f.dec_conv_in);
    const int64_t current = l.stages(d + "up_blocks.", f.up, f.dec_conv_in, f.conditioned);
    l.conv(d + "conv_out", current, 48);
    if (f.conditioned) {
        // The output stage uses two vectors where a residual block uses four, hence 2 * current:
        // with a final width of 8, the embedder gives 16 values for the { 8, 2 } table below.
        l.time_embedder(d + "last_time_embedder", 2 * current);
        l.out.push_back({ d + "timestep_scale_multiplier", { 1 }, Fill::Scalar, DADE_TYPE_F32 });
        l.out.push_back({ d + "last_scale_shift_table", { current, 2 }, Fill::Bias, DADE_TYPE_F32 });
    }
    // Written with or without the encoder; the 128 entries match the input channels of the
    // decoder's conv_in.
    l.out.push_back({ p + "per_channel_statistics.std-of-means", { 128 }, Fill::Scalar, DADE_TYPE_F32 });
    l.out.push_back({ p + "per_channel_statistics.mean-of-means", { 128 }, Fill::Bias, DADE_TYPE_F32 });
    return l.out;
}

std::string ltx_vae_fixture_json(const LtxVaeFixture & f, const std::string & prefix) {
    // The prefix goes in unescaped, so it must hold no quotes or backslashes. The encoder's widths
    // are listed even when its tensors are left out.
    return "{\"prefix\": \"" + prefix + "\", \"encoder\": " + (f.encoder ? "true" : "false") +
           ", \"conditioned\": " + (f.conditioned ? "true" : "false") +
           ", \"enc_conv_in\": " + std::to_string(f.enc_conv_in) + ", \"down\": " + blocks_json(f.down) +
           ", \"dec_conv_in\": " + std::to_string(f.dec_conv_in) + ", \"up\": " + blocks_json(f.up) + "}";
}

std::vector<FixtureSet> ltx_vae_fixture_sets() {
    const std::string prefix = "first_stage_model";
    FixtureFile       file;
    file.file_name   = "ltx-vae.safetensors";
    file.tensors     = ltx_vae_tensors(ltx_vae_fixture(), prefix);
    file.seed        = 154;
    // Has to describe the same fixture and prefix as the tensors above, since the JSON is the
    // file's record of the layout.
    file.config_json = ltx_vae_fixture_json(ltx_vae_fixture(), prefix);
    return { { "ltx-vae", { file } } };
}

} // namespace dv_fixture
