// The LTX video autoencoder against the numpy autoencoder of
// tests/reference/ltx_vae_reference.py, which reads the same fixture file
// (halden's fixture writer, "ltx-vae") with the model's structure from the
// JSON beside it and computes every 3-D convolution as explicit sums over
// its taps with edge-frame padding: the loose blocks (convolution causal and
// not, the temporal upsample and downsample over one and several frames,
// the conditioned residual block, the last modulation's shift and scale,
// the statistics), a whole encode and decode. The block lists read from
// weight names are checked on name-and-shape maps; the streamed temporal
// decode against the one-graph decode of the same runner, with every
// decoder convolution's future time tap zeroed so that the tile's own back
// padding cannot differ from the true next frame.
#include "block_test_util.h"
#include "dv_test_support.h"
#include "fixture_run.h"
#include "halden_fixtures.h"

#include "model/vae/ltx_video_vae.h"
#include "model_loader.h"
#include "pipeline/diffusion_engine.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ltx_vae_test {

using dv_test::LogCapture;
using dv_test::RefCase;

// Prefix for the weight names in this test. The expected error and warning texts spell it out
// literally, so a change here means changing those strings too.
const std::string kPrefix = "first_stage_model";

using block_test::catalogue_of;

// A name-and-shape map: each entry a name after the prefix and its extents.
TensorStorageMap map_of(const std::vector<std::pair<std::string, std::vector<int64_t>>> & entries) {
    TensorStorageMap map;
    for (const auto & [name, ne] : entries) {
        // The full name is both the map key and the name inside the storage entry. Assignment
        // through the index means a repeated name replaces the earlier entry rather than adding
        // one.
        map[kPrefix + "." + name] = block_test::storage(kPrefix + "." + name, DADE_TYPE_F32, ne);
    }
    return map;
}

// Despite the name the values are a sine of the flat index, so they stay within -1 and 1 and
// repeat exactly from run to run. Two tensors with the same element count and step hold the same
// values whatever their shapes, which the picture tests rely on; a different step gives unrelated
// data.
dv::Tensor<float> ramp(std::vector<int64_t> shape, float step = 0.37f) {
    dv::Tensor<float> t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = std::sin(float(i) * step);
    }
    return t;
}

// The "ltx-vae" set in a temporary directory and a runner over it.
struct LtxRun : dv_test::FixtureRun<LTXVideoVAE> {
    // A fatal assertion cannot be used in a constructor, so a failed write is recorded here and
    // the test goes on to build, where it is expected to stop on its own assertion.
    LtxRun() { EXPECT_TRUE(write("ltx-vae")); }

    // Returns whether the weights loaded, so a caller has to assert on it before using vae. With
    // decode_only the encoder is left out, which is enough for the tests that just decode.
    bool build(bool decode_only = false) {
        vae = std::make_unique<LTXVideoVAE>(cpu, loader.tensor_storage_map, kPrefix, decode_only, VERSION_LTXAV,
                                            manager);
        return load_weights();
    }

    // Zeroes tap kt = 2 (the frame after the output's) of every decoder
    // convolution.
    void zero_future_taps() {
        // Edits the loaded weights in place, so it has to run after build and before the first
        // decode that should see the change. It is void because the fatal assertions below return
        // from it; they leave this helper, not the calling test.
        std::map<std::string, dade_tensor *> tensors;
        vae->get_param_tensors(tensors);
        for (const auto & [name, t] : tensors) {
            // The suffix is 12 characters long. The length test comes first because size() - 12 is
            // unsigned and would wrap for a shorter name, making compare throw.
            if (name.find(".decoder.") == std::string::npos || name.size() < 12 ||
                name.compare(name.size() - 12, 12, ".conv.weight") != 0) {
                continue;
            }
            // The buffer below reads the weights as two-byte values, so another type would be
            // misread. An all-zero half-precision pattern is 0.0, which lets the tap be cleared
            // without converting anything.
            ASSERT_EQ(t->type, DADE_TYPE_F16) << name;
            ASSERT_EQ(t->ne[2], 3) << name;
            std::vector<uint16_t> v(size_t(dade_nelements(t)));
            dade_backend_tensor_get(t, v.data(), 0, v.size() * 2);
            const int64_t plane = t->ne[0] * t->ne[1];
            // Time is the third extent, so each run of 3 planes is one time kernel. With a 3 by 3
            // plane of 9 values, elements 18 to 26 give 2 and are cleared, while element 27 gives
            // 3 % 3 = 0 and begins the next kernel.
            for (size_t i = 0; i < v.size(); ++i) {
                if ((int64_t(i) / plane) % 3 == 2) {
                    v[i] = 0;
                }
            }
            dade_backend_tensor_set(t, v.data(), 0, v.size() * 2);
        }
    }

    // The last argument of _compute picks the direction: true decodes, false encodes. runner_end
    // follows each decode so that the next one in the same test starts from a finished runner; the
    // result is an ordinary tensor and outlives it.
    dv::Tensor<float> decode_whole(const dv::Tensor<float> & z) {
        dv::Tensor<float> y = vae->_compute(2, z, true);
        vae->runner_end();
        return y;
    }

    // Tile and overlap are counted in latent frames, not output frames. The rank of z is passed
    // along as the rank the result should have.
    dv::Tensor<float> decode_streamed(const dv::Tensor<float> & z, int tile, int overlap) {
        dv::Tensor<float> y = vae->decode_temporal_tiled_streaming(2, z, size_t(z.dim()), { tile, overlap });
        vae->runner_end();
        return y;
    }
};

// -- detection --

// An encoder stage of n residual blocks of c channels at index i.
void res(std::vector<std::pair<std::string, std::vector<int64_t>>> & m, const std::string & side, int i, int n,
         int64_t c) {
    // One bias per block is enough for the config readers: its extent gives the stage's channel
    // count, and the run of indices 0 to n - 1 gives the number of layers.
    for (int j = 0; j < n; ++j) {
        m.push_back({ side + ".res_blocks." + std::to_string(j) + ".conv1.conv.bias", { c } });
    }
    (void) i;
}

// Flattens a block list into one string so that a mismatch prints readably. The number after res_x
// is the layer count, while after another kind it is the channel factor: a res_x entry of 2 layers
// followed by compress_time_res with factor 2 reads "res_x2 compress_time_resx2".
std::string kinds(const std::vector<LTXVAE::BlockEntry> & blocks) {
    std::string out;
    for (const LTXVAE::BlockEntry & b : blocks) {
        out += (out.empty() ? "" : " ") + b.kind + (b.kind == "res_x" ? std::to_string(b.layers) : "x" + std::to_string(b.factor));
    }
    return out;
}

TEST(LtxVaeDetect, VersionAndConditioningFromNames) {
    struct Case {
        const char * name;
        std::vector<std::pair<std::string, std::vector<int64_t>>> entries;
        int  version;
        bool conditioned;
    };
    // The version hangs on a convolution bias at down block 1; the same key at block 0 leaves it
    // at 1. Conditioning is read separately, from the presence of the timestep multiplier under
    // the decoder.
    const std::vector<Case> cases = {
        { "empty", {}, 1, false },
        { "version 2", { { "encoder.down_blocks.1.conv.conv.bias", { 8 } } }, 2, false },
        { "version 2, conditioned",
          { { "encoder.down_blocks.1.conv.conv.bias", { 8 } }, { "decoder.timestep_scale_multiplier", { 1 } } }, 2, true },
        { "down block 0 only", { { "encoder.down_blocks.0.conv.conv.bias", { 8 } } }, 1, false },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const TensorStorageMap map = map_of(c.entries);
        EXPECT_EQ(LTXVAE::detect_ltx_vae_version(map, kPrefix), c.version);
        EXPECT_EQ(LTXVAE::detect_ltx_vae_timestep_conditioning(map, kPrefix), c.conditioned);
    }
}

TEST(LtxVaeDetect, EncoderBlockListsFromNamesAndShapes) {
    using Entries = std::vector<std::pair<std::string, std::vector<int64_t>>>;
    const std::string E = "encoder.down_blocks.";
    struct Case {
        const char * name;
        Entries      entries;
        std::string  want;
        std::string  warning;  // empty: none
    };
    // The list is taken by value, so each case grows its own copy and base stays the same for all
    // of them. Nested calls therefore read from the inside out, in block order.
    auto stage = [&](Entries e, int i, int n, int64_t c) {
        res(e, E + std::to_string(i), i, n, c);
        return e;
    };
    auto conv = [&](Entries e, int i, int64_t o) {
        e.push_back({ E + std::to_string(i) + ".conv.conv.bias", { o } });
        return e;
    };
    const Entries base = { { "encoder.conv_in.conv.bias", { 8 } } };
    // The kind comes from next width / convolution output: 16 / 8 = 2 is time, 16 / 4 = 4 is
    // space, 16 / 2 = 8 is both. The multiplier is next width / current width, here 16 / 8 = 2.
    // With two compressions in a row the first looks past the second to the 16 channels after it
    // and takes the whole multiplier, so the second starts at 16 and gets 16 / 16 = 1. A quotient
    // such as 12 / 4 = 3, or no following stage, falls back with a warning.
    const std::vector<Case> cases = {
        { "time: bias half the next width", stage(conv(stage(base, 0, 2, 8), 1, 8), 2, 1, 16), "res_x2 compress_time_resx2 res_x1", "" },
        { "space: a quarter", stage(conv(stage(base, 0, 1, 8), 1, 4), 2, 1, 16), "res_x1 compress_space_resx2 res_x1", "" },
        { "all: an eighth", stage(conv(stage(base, 0, 1, 8), 1, 2), 2, 1, 16), "res_x1 compress_all_resx2 res_x1", "" },
        { "same width: multiplier 1, half the bias", stage(conv(stage(base, 0, 1, 8), 1, 4), 2, 3, 8), "res_x1 compress_time_resx1 res_x3", "" },
        { "through a second compression", stage(conv(conv(stage(base, 0, 1, 8), 1, 4), 2, 4), 3, 1, 16),
          "res_x1 compress_space_resx2 compress_space_resx1 res_x1", "" },
        { "no block after it", conv(stage(base, 0, 1, 8), 1, 4), "res_x1 compress_all_resx1",
          "unexpected LTX VAE encoder downsample factor at 'first_stage_model.encoder.down_blocks.1': conv_out=4 "
          "current=8 next=0, falling back to compress_all_res x1" },
        { "a factor of 3", stage(conv(stage(base, 0, 1, 8), 1, 4), 2, 1, 12), "res_x1 compress_all_resx1 res_x1",
          "unexpected LTX VAE encoder downsample factor at 'first_stage_model.encoder.down_blocks.1': conv_out=4 "
          "current=8 next=12, falling back to compress_all_res x1" },
        { "down block 0 holds neither key", conv(base, 1, 8),
          "res_x4 compress_space_resx2 res_x6 compress_time_resx2 res_x6 compress_all_resx2 res_x2 compress_all_resx2 "
          "res_x2",
          "" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture                  log;
        const TensorStorageMap      map = map_of(c.entries);
        const LTXVAE::EncoderConfig cfg =
            LTXVAE::read_encoder_config(map, kPrefix, LTXVAE::detect_ltx_vae_version(map, kPrefix));
        EXPECT_EQ(cfg.conv_in_channels, 8);
        EXPECT_EQ(kinds(cfg.blocks), c.want);
        // The whole list of warnings is compared, so a stray extra warning fails a case just as a
        // missing one does.
        const std::vector<std::string> want_warnings =
            c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{ c.warning };
        EXPECT_EQ(log.at(DV_LOG_WARN), want_warnings);
    }
    // neither key and no version key: no default list
    try {
        // base holds no down block at all, and the version is passed as 1 by hand, so there is
        // neither a list to read nor a default to fall back on. The reader has to throw instead of
        // returning an empty encoder.
        LTXVAE::read_encoder_config(map_of(base), kPrefix, 1);
        ADD_FAILURE() << "a version-1 file without encoder blocks was accepted";
    } catch (const BlockLoadError & e) {
        // Searching backwards from position 0 can match at the start alone, so this is a prefix
        // test; the rest of the message is free to change.
        EXPECT_EQ(std::string(e.what()).rfind("LTX VAE encoder is only implemented for version >= 2", 0), 0u) << e.what();
    }
}

TEST(LtxVaeDetect, DecoderExpansionsByChannelRatio) {
    using Entries = std::vector<std::pair<std::string, std::vector<int64_t>>>;
    const std::string U = "decoder.up_blocks.";
    struct Case {
        const char * name;
        Entries      entries;
        std::string  want;
        bool         warns;
    };
    auto stage = [&](Entries e, int i, int n, int64_t c) {
        res(e, U + std::to_string(i), i, n, c);
        return e;
    };
    auto conv = [&](Entries e, int i, int64_t o) {
        e.push_back({ U + std::to_string(i) + ".conv.conv.bias", { o } });
        return e;
    };
    const Entries base = { { "decoder.conv_in.conv.bias", { 32 } } };
    // Here the convolution widens before the rearrangement, so the kind is convolution output /
    // next width: 64 / 16 = 4 is space, 64 / 32 = 2 is time, 128 / 16 = 8 is both. The reduction
    // is current / next, 32 / 16 = 2. Without a following stage the next width is taken as half of
    // 32, so 128 / 16 = 8 needs no warning. 48 / 16 = 3 fits no kind and does warn.
    const std::vector<Case> cases = {
        { "space, reduction 2", stage(conv(stage(base, 0, 1, 32), 1, 64), 2, 1, 16), "res_x1 compress_spacex2 res_x1", false },
        { "time, reduction 1", stage(conv(stage(base, 0, 1, 32), 1, 64), 2, 1, 32), "res_x1 compress_timex1 res_x1", false },
        { "all, reduction 2", stage(conv(stage(base, 0, 1, 32), 1, 128), 2, 1, 16), "res_x1 compress_allx2 res_x1", false },
        { "no block after it: half", conv(stage(base, 0, 1, 32), 1, 128), "res_x1 compress_allx2", false },
        { "a factor of 3", stage(conv(stage(base, 0, 1, 32), 1, 48), 2, 1, 16), "res_x1 compress_allx2 res_x1", true },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture                  log;
        const LTXVAE::DecoderConfig cfg = LTXVAE::read_decoder_config(map_of(c.entries), kPrefix);
        EXPECT_EQ(cfg.conv_in_channels, 32);
        EXPECT_EQ(kinds(cfg.blocks), c.want);
        EXPECT_EQ(log.at(DV_LOG_WARN).size(), c.warns ? 1u : 0u);
    }
    // no conv_in: the base width
    EXPECT_EQ(LTXVAE::read_decoder_config(TensorStorageMap{}, kPrefix).conv_in_channels, 128);
}

TEST(LtxVaeDetect, OnlyTheEighthEncoderEntryAccumulatesInF32) {
    // the default list, built over a map holding only the version key and conv_in
    const TensorStorageMap map = map_of({ { "encoder.conv_in.conv.bias", { 8 } },
                                          { "encoder.down_blocks.1.conv.conv.bias", { 8 } } });
    // down block 0 holds neither key: the default list at base 8
    LTXVAE::Encoder enc(2, map, kPrefix, 4);
    // The default list alternates residual stages with compressions, so the compressions sit at
    // indices 1, 3, 5 and 7. The count is asserted first because the loop looks up each index with
    // at(), which throws on a missing key.
    ASSERT_EQ(enc.num_blocks, 9);
    for (int i = 0; i < 9; ++i) {
        auto * down = dynamic_cast<LTXVAE::SpaceToDepthDownsample *>(enc.blocks.at("down_blocks." + std::to_string(i)).get());
        if (down == nullptr) {
            continue;
        }
        // The outer conv is the time-padding wrapper and the inner one the real convolution, which
        // is also why the weight names carry conv.conv. The flag is expected at index 7, the last
        // compression, and off at 1, 3 and 5.
        auto & conv = *std::static_pointer_cast<Conv3d>(down->blocks.at("conv")->blocks.at("conv"));
        EXPECT_EQ(conv.weight_type_im2col, i == 7) << "entry " << i;
    }
}

TEST(LtxVaeDetect, MalformedWeightsFailTheLoadNamingTheTensor) {
    struct Case {
        const char *     name;
        TensorStorageMap map;
        bool             decode_only;
        std::string      want;  // the message begins so
    };
    // A complete, valid catalogue of names and shapes. Each case below is a copy with one thing
    // changed, so the error it raises can be put down to that change.
    TensorStorageMap ok = catalogue_of(dv_fixture::ltx_vae_tensors(dv_fixture::ltx_vae_fixture(), kPrefix));
    TensorStorageMap zero_width = ok;
    zero_width[kPrefix + ".decoder.up_blocks.2.res_blocks.0.conv1.conv.bias"].ne[0] = 0;
    // The width after the compression no longer fits a known factor, so the reader falls back to a
    // multiplier of 1. That is why the expected message speaks of 4 -> 4 channels and not of 4 ->
    // 6.
    TensorStorageMap odd_down = ok;
    odd_down[kPrefix + ".encoder.down_blocks.2.res_blocks.0.conv1.conv.bias"].ne[0] = 6;  // 4 -> 6: a fall-back x1
    // 33 leaves a remainder of 1 when halved, so the first expansion cannot give a whole channel
    // count.
    TensorStorageMap odd_up = ok;
    odd_up[kPrefix + ".decoder.conv_in.conv.bias"].ne[0] = 33;
    // The table has two rows, so a row length of 16 makes 32 values, twice what the decoder's 8
    // channels need.
    TensorStorageMap table = ok;
    table[kPrefix + ".decoder.last_scale_shift_table"].ne[0] = 16;
    TensorStorageMap no_conv_in, version1;
    // One pass builds two reduced files. no_conv_in loses a single tensor; version1 loses the down
    // blocks, and with them the key that marks version 2, so its encoder has neither a list nor a
    // default.
    for (const auto & [name, s] : ok) {
        if (name != kPrefix + ".encoder.conv_in.conv.bias") {
            no_conv_in[name] = s;
        }
        if (name.find(".encoder.down_blocks.") == std::string::npos) {
            version1[name] = s;
        }
    }
    // a decoder of 65 one-layer stages: 2 + 65 · 2 slots
    TensorStorageMap deep = map_of({ { "decoder.conv_in.conv.bias", { 8 } } });
    // Each stage has one residual layer of two convolutions, and conv_in and conv_out add two
    // more: 2 + 65 * 2 = 132, over the limit of 128. A depth of 63 stages would land exactly on
    // 128.
    for (int i = 0; i < 65; ++i) {
        const std::string n = kPrefix + ".decoder.up_blocks." + std::to_string(i) + ".res_blocks.0.conv1.conv.bias";
        deep[n]             = block_test::storage(n, DADE_TYPE_F32, { 8 });
    }
    // Faults in the encoder need decode_only false, since otherwise the encoder is not built and
    // its weights are not looked at. The decoder faults use true, which keeps the encoder from
    // raising something first.
    const std::vector<Case> cases = {
        { "zero channels", zero_width, true,
          "LTX video VAE: 'first_stage_model.decoder.up_blocks.2.res_blocks.0.conv1.conv.bias' declares 0 channels" },
        { "a compression the widths cannot take", odd_down, false,
          "LTX video VAE encoder: 'first_stage_model.encoder.down_blocks.1.conv.conv.bias' gives 4 -> 4 channels, "
          "which a compress_all_res block cannot take" },
        { "a reduction that does not divide", odd_up, true,
          "LTX video VAE decoder: 'first_stage_model.decoder.up_blocks.1.conv.conv.bias' reduces 33 channels by 2" },
        { "last table of the wrong length", table, true,
          "LTX video VAE decoder: 'first_stage_model.decoder.last_scale_shift_table' holds 32 values in rows of 16" },
        { "no encoder conv_in", no_conv_in, false,
          "LTX video VAE encoder: the file holds no 'first_stage_model.encoder.conv_in.conv.bias'" },
        { "version 1 without encoder blocks", version1, false, "LTX VAE encoder is only implemented for version >= 2" },
        { "more convolutions than slots", deep, true,
          "LTX video VAE decoder under 'first_stage_model.decoder' has 132 time-padded convolutions; the streamed "
          "decode carries at most 128" },
    };
    dade_backend_t cpu = dv_backend_cpu_init();
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The error is expected from the constructor itself, while just names and shapes are
            // known and before weight data is read.
            LTXVideoVAE vae(cpu, c.map, kPrefix, c.decode_only, VERSION_LTXAV,
                            std::make_shared<dv_test::RecordingResidencyManager>());
            ADD_FAILURE() << "built";
        } catch (const BlockLoadError & e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.want, 0), 0u) << e.what();
        }
    }
    // the same file decode-only builds no encoder
    LTXVideoVAE dec(cpu, version1, kPrefix, true, VERSION_LTXAV, std::make_shared<dv_test::RecordingResidencyManager>());
    // The map that failed above as a full model is accepted here. Its version is still reported as
    // 1, and conditioning is still found because the multiplier sits under the decoder, whose
    // names were kept.
    EXPECT_EQ(dec.vae.blocks.count("encoder"), 0u);
    EXPECT_EQ(dec.ae_version, 1);
    EXPECT_TRUE(dec.timestep_conditioning);
    dade_backend_free(cpu);
}

// -- blocks --

// Blocks of the "ltx-vae" file under the model prefix.
struct BlockRun : dv_test::FixtureBlocks {
    BlockRun() : FixtureBlocks("ltx-vae", kPrefix, "ltx_vae_reference.py", "5") {}
};

// Bound for the blocks that run convolutions. The shift, scale and statistics checks are plain
// arithmetic on a few values and use a tighter 1e-6.
constexpr double kBlockTol = 2e-4;

TEST(LtxVaeBlocks, EdgePaddedConvolutionCausalAndNot) {
    BlockRun r;
    for (const char * name : { "conv_t1", "conv_t4" }) {
        const RefCase & c = r.get(name);
        for (bool causal : { true, false }) {
            SCOPED_TRACE(std::string(name) + (causal ? " causal" : " not causal"));
            // Both modes load the same stored weights, so a difference between the two results
            // comes from where the edge frames are added. On a single frame the three time taps
            // all see copies of that frame; the longer clip is what tells the modes apart.
            LTXVAE::CausalConv3d conv(4, 4, 3);
            auto y = r.run(conv, "encoder.down_blocks.0.res_blocks.0.conv1", [&](block_test::BlockRunner & b, DADERunnerContext * ctx) {
                return conv.forward(ctx, b.make_optional_input(c.tensor("x")), causal);
            });
            ASSERT_TRUE(y.has_value());
            const dv::Tensor<float> & want = c.tensor(causal ? "causal" : "plain");
            EXPECT_EQ(y->shape(), want.shape());
            EXPECT_TRUE(block_test::close_to(*y, want, kBlockTol));
        }
    }
}

TEST(LtxVaeBlocks, TemporalResamplingFrameCounts) {
    BlockRun r;
    struct Case {
        const char *         name;
        bool                 up;
        std::vector<int64_t> shape;
    };
    // Doubling in time drops the first output frame, so 5 frames become 2 * 5 - 1 = 9 and 1 stays
    // 1. Halving goes the other way, (9 + 1) / 2 = 5, and again 1 stays 1. These counts keep clips
    // in the form of one leading frame plus whole groups.
    for (const Case & k : { Case{ "up_t1", true, { 6, 4, 1, 8 } }, Case{ "up_t5", true, { 6, 4, 9, 8 } },
                            Case{ "down_t9", false, { 4, 4, 5, 16 } }, Case{ "down_t1", false, { 4, 4, 1, 16 } } }) {
        SCOPED_TRACE(k.name);
        const RefCase &          c = r.get(k.name);
        // Declared outside the branches because the two block types differ. Each block ends with
        // its branch, while the result it produced is held here by value.
        std::optional<dv::Tensor<float>> y;
        if (k.up) {
            LTXVAE::DepthToSpaceUpsample up(8, 2, 2, 1, false);
            y = r.run(up, "decoder.up_blocks.5", [&](block_test::BlockRunner & b, DADERunnerContext * ctx) {
                return up.forward(ctx, b.make_optional_input(c.tensor("x")), false);
            });
        } else {
            LTXVAE::SpaceToDepthDownsample down(8, 16, 2, 1, false);
            y = r.run(down, "encoder.down_blocks.3", [&](block_test::BlockRunner & b, DADERunnerContext * ctx) {
                return down.forward(ctx, b.make_optional_input(c.tensor("x")), true);
            });
        }
        ASSERT_TRUE(y.has_value());
        EXPECT_EQ(y->shape(), k.shape);
        EXPECT_TRUE(block_test::close_to(*y, c.tensor("y"), kBlockTol));
    }
}

TEST(LtxVaeBlocks, DepthToSpaceIndexFormulaAndMidBlockOfNoLayers) {
    // a plain loop over the index formula, strides (2, 2), 3 output channels
    const int64_t W = 2, H = 3, T = 2, c = 3, st = 2, ss = 2;
    dv::Tensor<float> x   = ramp({ W, H, T, c * st * ss * ss });
    dade_backend_t    cpu = dv_backend_cpu_init();
    {
    // The inner braces destroy the runner before the backend it was made on is freed at the end of
    // the test.
    block_test::BlockRunner runner(cpu);
    for (bool drop : { false, true }) {
        auto y = runner.run([&](DADERunnerContext * ctx) {
            return LTXVAE::depth_to_space_3d(ctx->dade_ctx, runner.make_optional_input(x), c, int(st), int(ss), drop);
        });
        ASSERT_TRUE(y.has_value());
        const int64_t d = drop ? 1 : 0;
        ASSERT_EQ(y->shape(), (std::vector<int64_t>{ W * ss, H * ss, T * st - d, c }));
        int bad = 0;
        for (int64_t o = 0; o < c; ++o)
            for (int64_t pt = 0; pt < st; ++pt)
                for (int64_t ph = 0; ph < ss; ++ph)
                    for (int64_t pw = 0; pw < ss; ++pw)
                        for (int64_t t = 0; t < T; ++t)
                            for (int64_t h = 0; h < H; ++h)
                                for (int64_t w = 0; w < W; ++w) {
                                    // The output channel varies slowest, then the time, height and
                                    // width position inside the cell. For o = 1, pt = 1, ph = 0,
                                    // pw = 1 this is ((1 * 2 + 1) * 2 + 0) * 2 + 1 = 13.
                                    const int64_t i   = ((o * st + pt) * ss + ph) * ss + pw;
                                    // With the first frame dropped the others move down by one, so
                                    // t = 0, pt = 0 gives -1 and is skipped. That leaves 2 * 2 - 1
                                    // = 3 output frames, matching the shape asserted above.
                                    const int64_t ft  = t * st + pt - d;
                                    if (ft < 0) {
                                        continue;
                                    }
                                    const float want = x.data()[((i * T + t) * H + h) * W + w];
                                    const float got  = y->data()[((o * (T * st - d) + ft) * H * ss + h * ss + ph) * W * ss +
                                                                 w * ss + pw];
                                    // The operation just moves values, so exact equality is right.
                                    // Counting the mismatches gives one failure line per mode
                                    // instead of one for each element.
                                    bad += got != want;
                                }
        EXPECT_EQ(bad, 0) << (drop ? "dropped" : "kept");
    }
    // no layers: the input node itself, no node added and no cut marked
    LTXVAE::UNetMidBlock3D mid(4, 0, false);
    dv::Tensor<float>      v = ramp({ 3, 2, 2, 4 });
    auto y = runner.run([&](DADERunnerContext * ctx) {
        dade_tensor * in  = runner.make_optional_input(v);
        dade_tensor * out = mid.forward(ctx, in, nullptr, false, "g");
        // Compares node pointers while the graph is being built, which is the one moment that can
        // show the block returned its input and not a copy with equal values.
        EXPECT_EQ(out, in);
        // The doubling gives the graph a computed node of its own to return, as the block under
        // test adds none.
        return dade_scale(ctx->dade_ctx, out, 2.0f);
    });
    ASSERT_TRUE(y.has_value());
    dv::Tensor<float> twice = v;
    for (int64_t i = 0; i < twice.numel(); ++i) {
        twice[i] *= 2.0f;
    }
    // Doubling a float is exact at these magnitudes, so no tolerance is needed.
    EXPECT_TRUE(block_test::close_to(*y, twice, 0.0));
    EXPECT_TRUE(block_test::cut_groups(runner.last_graph).empty());
    }
    dade_backend_free(cpu);
}

TEST(LtxVaeBlocks, ConditionedResidualShiftScaleAndStatistics) {
    BlockRun r;
    {
        const RefCase &       c = r.get("res_cond");
        // The last argument turns conditioning on, so forward needs the embedding as well as the
        // input. The reference case supplies both.
        LTXVAE::ResnetBlock3D block(32, 1e-6f, true);
        auto y = r.run(block, "decoder.up_blocks.0.res_blocks.0", [&](block_test::BlockRunner & b, DADERunnerContext * ctx) {
            return block.forward(ctx, b.make_optional_input(c.tensor("x")), b.make_optional_input(c.tensor("temb")), false);
        });
        ASSERT_TRUE(y.has_value());
        EXPECT_TRUE(block_test::close_to(*y, c.tensor("y"), kBlockTol));
    }
    {
        const RefCase & c = r.get("shift_scale");
        // A graph run hands back one tensor, so the pair is fetched in two runs, shift from first
        // and scale from second.
        for (int part : { 0, 1 }) {
            SCOPED_TRACE(part == 0 ? "shift" : "scale");
            block_test::BlockRunner runner(r.cpu);
            // A minimal block that declares the one table, so that the ordinary loader can fill it
            // without building a decoder. The parameter name has to match the stored name after
            // the decoder prefix, and the shape is 8 channels by 2 rows, one for shift and one for
            // scale.
            struct Table : DADEBlock {
                void init_params(dade_context * ctx, const TensorStorageMap &, const std::string) override {
                    params["last_scale_shift_table"] = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 8, 2);
                }
            } table;
            runner.init(table, r.loader.tensor_storage_map, kPrefix + ".decoder");
            ASSERT_TRUE(runner.load(r.loader));
            auto y = runner.run([&](DADERunnerContext * ctx) {
                auto p = LTXVAE::get_shift_scale(ctx->dade_ctx, table.params["last_scale_shift_table"],
                                                 runner.make_optional_input(c.tensor("e")), 8, 2);
                return part == 0 ? p.first : p.second;
            });
            ASSERT_TRUE(y.has_value());
            // The leading extents of 1 let the 8 values spread over width, height and frames when
            // applied. They are folded away below because the reference stores a flat list.
            EXPECT_EQ(y->shape(), (std::vector<int64_t>{ 1, 1, 1, 8 }));
            dv::Tensor<float> got = *y;
            got.reshape_({ 8 });
            EXPECT_TRUE(block_test::close_to(got, c.tensor(part == 0 ? "shift" : "scale"), 1e-6));
        }
    }
    {
        const RefCase &              c = r.get("stats");
        LTXVAE::PerChannelStatistics stats;
        // Both directions are given the same x, so "restored" is x * std + mean of the raw input
        // and not the inverse of "normalized". The round trip is a separate check after this loop.
        for (bool normalize : { true, false }) {
            auto y = r.run(stats, "per_channel_statistics", [&](block_test::BlockRunner & b, DADERunnerContext * ctx) {
                dade_tensor * x = b.make_optional_input(c.tensor("x"));
                return normalize ? stats.normalize(ctx, x) : stats.un_normalize(ctx, x);
            });
            ASSERT_TRUE(y.has_value());
            EXPECT_TRUE(block_test::close_to(*y, c.tensor(normalize ? "normalized" : "restored"), 1e-6));
        }
        auto y = r.run(stats, "per_channel_statistics", [&](block_test::BlockRunner & b, DADERunnerContext * ctx) {
            return stats.un_normalize(ctx, stats.normalize(ctx, b.make_optional_input(c.tensor("x"))));
        });
        ASSERT_TRUE(y.has_value());
        EXPECT_TRUE(block_test::close_to(*y, c.tensor("x"), 1e-6));
    }
}

// -- model --

TEST(LtxVaeModel, EncodeAndDecodeAgainstNumpy) {
    LtxRun r;
    ASSERT_TRUE(r.build());
    std::vector<RefCase> cases = dv_test::reference_cases("ltx_vae_reference.py", "model '" + r.path + "' 9 64 64 9");
    // The cases are picked by position below, encode first and decode second, so the count has to
    // hold before either is read.
    ASSERT_EQ(cases.size(), 2u);
    // the pixels [W, H, T, 3, 1] in [-1, 1]; the runner's _compute takes them as they are
    dv::Tensor<float> x = cases[0].tensor("x");
    x.reshape_({ 64, 64, 9, 3, 1 });
    dv::Tensor<float> latents = r.vae->_compute(2, x, false);
    r.vae->runner_end();
    // Space shrinks by 32, 64 / 32 = 2, and time by 8 after the first frame, 1 + (9 - 1) / 8 = 2.
    // The trailing 1 is the batch.
    EXPECT_EQ(latents.shape(), (std::vector<int64_t>{ 2, 2, 2, 128, 1 }));
    dv::Tensor<float> want = cases[0].tensor("y");
    want.reshape_({ 2, 2, 2, 128, 1 });
    EXPECT_TRUE(block_test::close_to_scale(latents, want, 2e-3));

    // The decode starts from the reference's own latents and not from the ones encoded above, so
    // an encoder error cannot carry over into this half. The frame count runs back as 1 + 8 * (2 -
    // 1) = 9.
    dv::Tensor<float> z = cases[1].tensor("z");
    z.reshape_({ 2, 2, 2, 128, 1 });
    dv::Tensor<float> pixels = r.decode_whole(z);
    EXPECT_EQ(pixels.shape(), (std::vector<int64_t>{ 64, 64, 9, 3, 1 }));
    want = cases[1].tensor("y");
    want.reshape_({ 64, 64, 9, 3, 1 });
    EXPECT_TRUE(block_test::close_to_scale(pixels, want, 2e-3));
}

TEST(LtxVaeModel, EncodeCutsToOnePlusEightFramesAndKeepsTheMeans) {
    LtxRun r;
    ASSERT_TRUE(r.build());
    dv::Tensor<float> clip = ramp({ 64, 64, 12, 3, 1 }, 0.011f);
    dv::Tensor<float> first9 = dv::ops::slice(clip, 2, 0, 9);
    dv::Tensor<float> a, b;
    {
        LogCapture log;
        // The largest 1 + 8k that fits into 12 frames is 9, since the next is 17. The last three
        // frames have to be ignored, not squeezed in or padded.
        a = r.vae->_compute(2, clip, false);
        EXPECT_EQ(log.at(DV_LOG_WARN),
                  std::vector<std::string>{ "LTX video VAE encodes 1 + 8k frames: using the first 9 of 12" });
    }
    b = r.vae->_compute(2, first9, false);
    EXPECT_EQ(a.shape(), (std::vector<int64_t>{ 2, 2, 2, 128, 1 }));
    // Both calls should run the same graph on the same nine frames, so the results have to agree
    // exactly.
    EXPECT_TRUE(block_test::close_to(a, b, 0.0));
    // one picture [W, H, 3, 1]: one latent frame, rank kept
    dv::Tensor<float> picture = dv::ops::slice(clip, 2, 0, 1);
    picture.reshape_({ 64, 64, 3, 1 });
    {
        LogCapture log;
        dv::Tensor<float> one = r.vae->_compute(2, picture, false);
        EXPECT_EQ(one.shape(), (std::vector<int64_t>{ 2, 2, 1, 128, 1 }));
        // A single frame is 1 + 8 * 0, already a valid length, so nothing is cut and no warning is
        // due.
        EXPECT_TRUE(log.at(DV_LOG_WARN).empty());
    }
    r.vae->runner_end();
    // the encoder output's 256 channels reduced to the first 128
    dv::Tensor<float> wide = ramp({ 2, 2, 1, 256, 1 });
    dv::Tensor<float> kept = r.vae->vae_output_to_latents(wide, nullptr);
    EXPECT_EQ(kept.shape(), (std::vector<int64_t>{ 2, 2, 1, 128, 1 }));
    EXPECT_TRUE(block_test::close_to(kept, dv::ops::slice(wide, 3, 0, 128), 0.0));
    // A tensor that already has 128 channels passes through unchanged, so applying the reduction
    // twice does no harm.
    EXPECT_TRUE(block_test::close_to(r.vae->vae_output_to_latents(kept, nullptr), kept, 0.0));
    EXPECT_EQ(r.vae->get_encoder_output_channels(3), 256);
}

TEST(LtxVaeModel, DecodeOnlyRunnerRefusesEncodesAndDecodesPictures) {
    LtxRun r;
    ASSERT_TRUE(r.build(true));
    LogCapture log;
    // A missing encoder is reported by an empty tensor and one logged error, not by an exception,
    // so callers have to test for an empty result.
    EXPECT_TRUE(r.vae->_compute(2, ramp({ 64, 64, 1, 3, 1 }), false).empty());
    EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ "LTX video VAE encode requires encoder weights" });
    const dv::Tensor<float> clip = r.decode_whole(ramp({ 1, 1, 1, 128, 1 }));
    EXPECT_EQ(clip.shape(), (std::vector<int64_t>{ 32, 32, 1, 3, 1 }));
    // a picture latent [w, h, 128, 1] is one latent frame, decoded to a picture
    dv::Tensor<float> picture = r.decode_whole(ramp({ 1, 1, 128, 1 }));
    ASSERT_EQ(picture.shape(), (std::vector<int64_t>{ 32, 32, 3, 1 }));
    picture.reshape_({ 32, 32, 1, 3, 1 });
    // Both inputs have 128 elements and the same step, so they hold the same values in two ranks.
    // The outputs may then differ in shape but not in one value.
    EXPECT_TRUE(block_test::close_to(picture, clip, 0.0));
}

// -- streamed decode --

TEST(LtxVaeStreaming, TilesEqualTheOneGraphDecodeWithTheFutureTapZeroed) {
    LtxRun r;
    ASSERT_TRUE(r.build(true));
    r.zero_future_taps();
    // Ten latent frames decode to 1 + 9 * 8 = 73. The decode over the whole clip has to come after
    // the taps are zeroed, since both sides of the comparison need the altered weights.
    const dv::Tensor<float> z     = ramp({ 1, 1, 10, 128, 1 }, 0.173f);
    const dv::Tensor<float> whole = r.decode_whole(z);
    ASSERT_EQ(whole.shape(), (std::vector<int64_t>{ 32, 32, 73, 3, 1 }));
    {
        // three tiles of 17, 24 and 32 frames
        LogCapture        log;
        dv::Tensor<float> streamed = r.decode_streamed(z, 4, 1);
        EXPECT_TRUE(block_test::close_to(streamed, whole, 1e-5));
        std::vector<std::string> tiles;
        for (const std::string & line : log.at(DV_LOG_DEBUG)) {
            // The debug log may hold other lines, so the tiling messages are picked out by their
            // opening words before the exact comparison.
            if (line.rfind("LTX VAE temporal tile", 0) == 0 || line.rfind("Using streaming", 0) == 0) {
                tiles.push_back(line);
            }
        }
        // Tiles advance by 4 - 1 = 3 latent frames, starting at 0, 3 and 6, and the third ends
        // exactly at 10. The first two leave their overlap frame to the next tile and so
        // contribute 3 each; the last has no successor and keeps all 4. In output frames that is 1
        // + 2 * 8 = 17, then 24 and 32, together 73.
        EXPECT_EQ(tiles, (std::vector<std::string>{
                             "Using streaming temporal tiling: temporal_tile_frames=4, temporal_tile_overlap=1, total "
                             "latent frames=10, resulting in 3 tiles",
                             "LTX VAE temporal tile 1/3: latent frames [0, 4), overlap=1",
                             "LTX VAE temporal tile 2/3: latent frames [3, 7), overlap=1",
                             "LTX VAE temporal tile 3/3: latent frames [6, 10), overlap=0" }));
    }
    // a tile length not below T: one tile
    EXPECT_TRUE(block_test::close_to(r.decode_streamed(z, 10, 1), whole, 1e-5));
    EXPECT_TRUE(block_test::close_to(r.decode_streamed(z, 16, 2), whole, 1e-5));
    // slots left by a tile graph run outside a decode are not read by the next decode's first tile
    const dv::Tensor<float> other = ramp({ 1, 1, 4, 128, 1 }, 0.291f);
    // Runs a first-tile graph directly on different latents, so frames carried over from it would
    // visibly change the next decode.
    auto left = r.vae->compute([&]() { return r.vae->build_temporal_tile_graph(other, 0, 1); }, 2, false);
    ASSERT_TRUE(left.has_value());
    // Confirms that slot 0 really is filled at this point; otherwise the comparison that follows
    // would pass without having tested anything.
    ASSERT_NE(r.vae->runner_cache.get(LTXVAE::temporal_slot_name(0)), nullptr);
    EXPECT_TRUE(block_test::close_to(r.decode_streamed(z, 4, 1), whole, 1e-5));
    // After the decode and its runner_end the slot is gone again, so carried frames do not outlive
    // the clip they belong to.
    EXPECT_EQ(r.vae->runner_cache.get(LTXVAE::temporal_slot_name(0)), nullptr);
}

TEST(LtxVaeStreaming, WithTheFutureTapTheTilesDifferButEveryFrameIsThere) {
    // the stored weights: a tile pads its end with its own last frame, so the
    // streamed clip differs from the one-graph decode (which is why the
    // equality test zeroes the tap), with the same frame count
    LtxRun r;
    ASSERT_TRUE(r.build(true));
    // With a tile of 3 and an overlap of 1 the tiles are [0, 3) and [2, 5). They keep 2 and 3
    // latent frames, which give 9 and 24 output frames, 33 in all.
    const dv::Tensor<float> z        = ramp({ 1, 1, 5, 128, 1 }, 0.173f);
    const dv::Tensor<float> whole    = r.decode_whole(z);
    const dv::Tensor<float> streamed = r.decode_streamed(z, 3, 1);
    ASSERT_EQ(streamed.shape(), whole.shape());
    EXPECT_EQ(whole.shape(2), 33);
    // If this difference ever vanished, zeroing the tap in the equality test would no longer be
    // needed, and that test's premise would have to be looked at again.
    EXPECT_FALSE(block_test::close_to(streamed, whole, 1e-5));
}

TEST(LtxVaeStreaming, DroppingTheUnreadOverlapFramesKeepsEveryKeptFrame) {
    // With the stored weights every convolution reads the frame after its
    // output, so a tile's last kept frames depend on its overlap frames: a
    // tile that dropped one frame the rest of the decoder still reads would
    // change them. The reference is the same decode with every overlap
    // frame computed through to the end.
    LtxRun r;
    ASSERT_TRUE(r.build(true));
    // The list below runs from the decoder's start to its end and is easiest to follow backwards.
    // 1 becomes 3 through a residual layer; an expansion turns 3 into 2 + 1 = 3; then 3 + 2 = 5, 5
    // into 3 + 1 = 4, 4 + 2 = 6, 6 into 3 + 1 = 4, and 4 + 2 = 6. A change of the fixture's stages
    // or layer counts changes these numbers.
    auto & decoder = static_cast<LTXVAE::Decoder &>(*r.vae->vae.blocks.at("decoder"));
    // from conv_out's one frame back: each residual layer reads two more,
    // an expansion halves the count (rounded up) and adds its own one
    EXPECT_EQ(decoder.frames_read_ahead(), (std::vector<int>{ 6, 4, 6, 4, 5, 3, 3, 1 }));
    const dv::Tensor<float> z       = ramp({ 1, 1, 10, 128, 1 }, 0.173f);
    const dv::Tensor<float> dropped = r.decode_streamed(z, 4, 1);
    // The switch stays set on this decoder, so the decode with frames dropped has to be done
    // before it. Both runs use the same tiles and weights and differ in this setting alone.
    decoder.drop_unread_frames      = false;
    const dv::Tensor<float> full    = r.decode_streamed(z, 4, 1);
    ASSERT_EQ(full.shape(), (std::vector<int64_t>{ 32, 32, 73, 3, 1 }));
    EXPECT_TRUE(block_test::close_to(dropped, full, 1e-6));
}

TEST(LtxVaeStreaming, StatisticsGraphNormalisesAndRestores) {
    LtxRun r;
    ASSERT_TRUE(r.build(true));
    const dv::Tensor<float> x = ramp({ 2, 3, 2, 128, 1 });
    const dv::Tensor<float> n = r.vae->apply_latent_statistics(2, x, true);
    ASSERT_EQ(n.shape(), x.shape());
    const dv::Tensor<float> back = r.vae->apply_latent_statistics(2, n, false);
    r.vae->runner_end();
    EXPECT_TRUE(block_test::close_to(back, x, 1e-5));
    // Without this check a pair of calls that both returned their input untouched would pass the
    // round trip.
    EXPECT_FALSE(block_test::close_to(n, x, 1e-3));
}

TEST(LtxVaeStreaming, EngineNormalisesThroughTheLtxAutoencoder) {
    // the statistics as the fixture writer draws them, applied in a plain loop
    LtxRun r;
    ASSERT_TRUE(r.build(true));
    std::vector<float> mean, std;
    for (const dv_fixture::FixtureTensor & t : dv_fixture::ltx_vae_tensors(dv_fixture::ltx_vae_fixture(), kPrefix)) {
        if (t.name == kPrefix + ".per_channel_statistics.mean-of-means") {
            mean = dv_fixture::fixture_values(t, 154);
        } else if (t.name == kPrefix + ".per_channel_statistics.std-of-means") {
            std = dv_fixture::fixture_values(t, 154);
        }
    }
    // Stops here if a statistics tensor was not found under its expected name, since the loop
    // below indexes both vectors up to channel 127.
    ASSERT_EQ(mean.size(), 128u);
    ASSERT_EQ(std.size(), 128u);
    const dv::Tensor<float> x    = ramp({ 2, 3, 2, 128, 1 });
    const int64_t           cell = 2 * 3 * 2;
    dv::Tensor<float>       want_n = x, want_u = x;
    for (int64_t i = 0; i < x.numel(); ++i) {
        // One channel covers 2 * 3 * 2 = 12 consecutive values, as channels vary slowest with a
        // batch of 1. Elements 0 to 11 use the statistics of channel 0, and element 12 moves on to
        // channel 1.
        const size_t c = size_t(i / cell);
        want_n[i]      = (x[i] - mean[c]) / std[c];
        want_u[i]      = x[i] * std[c] + mean[c];
    }
    auto e               = std::make_unique<ZeziriZereduvivDADE>();
    e->version           = VERSION_LTXAV;
    e->n_threads         = 2;
    // Ownership moves to the engine and r.vae is null from here on, so the helpers of r must not
    // be called again. The fields set above are filled by hand because no model is loaded through
    // the engine.
    e->first_stage_model = std::shared_ptr<VAE>(r.vae.release());
    LogCapture              log;
    const dv::Tensor<float> n = e->normalize_ltx_video_latents(x);
    const dv::Tensor<float> u = e->un_normalize_ltx_video_latents(x);
    EXPECT_EQ(n.shape(), x.shape());
    EXPECT_TRUE(block_test::close_to(n, want_n, 1e-5));
    EXPECT_TRUE(block_test::close_to(u, want_u, 1e-5));
    EXPECT_TRUE(block_test::close_to(e->un_normalize_ltx_video_latents(n), x, 1e-5));
    EXPECT_TRUE(log.at(DV_LOG_ERROR).empty());
    // The autoencoder was built on the backend and manager of r, so it is ended and the engine
    // released while r is still alive.
    e->first_stage_model->runner_end();
    e.reset();
}

} // namespace ltx_vae_test
