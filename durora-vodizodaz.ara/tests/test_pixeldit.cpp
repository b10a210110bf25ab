// PixelDiT: detection as a table of catalogues (depths, gate interval,
// versions "1" and "1.5" with their LQ widths, scalar and per-channel
// gates) and its refusal of a version-1.5 LQ width; the position tables
// (the padded grid of a 1000 x 760 image, one patch row, the narrowest 2-D
// table, the 1-D table of one row, the pixel table); a patch block with
// zero modulation is the identity; the gate against the noise level; the
// miniature model (depths 2 and 1, width 64) over its configuration
// against tests/reference/pixeldit_reference.py (numpy); the runner's
// generic entry (the LQ latent from the first reference, the step's sigma)
// and its refusals; the text rows a long context gives.

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"
#include "support/recording_residency.h"
#include "support/tensor_catalogue.h"

#include "model/diffusion/pid/pid_runner.h"
#include "model_loader.h"

#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_pixeldit {

using block_test::close_to;
using dv_test::catalogue;
using dv_test::CatalogueEntry;
using dv_test::LogCapture;
using Pid::PixelDiTConfig;

// Kept without a trailing dot, the form in which detect_from_weights and PiDRunner take the prefix
// here; P puts the dot between it and a tensor name.
const std::string kPrefix = "model.diffusion_model.net";

std::string P(const std::string & n) {
    return kPrefix + "." + n;
}

// Builds names for indices 0 to n − 1, so numbered("patch_blocks.", 28, …) ends at block 27. The
// shape { 4 } is a filler: the cases built from it expect their depths and intervals from the
// names alone.
std::vector<CatalogueEntry> numbered(const std::string & what, int n, const std::string & rest) {
    std::vector<CatalogueEntry> e;
    for (int i = 0; i < n; ++i) {
        e.push_back({ P(what + std::to_string(i) + rest), { 4 } });
    }
    return e;
}

// Takes a by value, so the list handed in stays as it was; the entries of b follow those of a.
std::vector<CatalogueEntry> with(std::vector<CatalogueEntry> a, const std::vector<CatalogueEntry> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(PixelDiTConfig, DetectionTable) {
    // The presence of this tensor turns a case into version 1.5: every case that includes it
    // expects has_pit_head, replicated padding and a rotation base of 128, while the others expect
    // 64.
    const CatalogueEntry pit{ P("lq_proj.pit_head.weight"), { 512, 1536 } };
    // The channel count under test sits in the third dimension, after the 3 x 3 kernel; 512 is the
    // LQ hidden width that the log line test below expects.
    auto lq = [](int64_t channels) { return CatalogueEntry{ P("lq_proj.latent_proj.0.weight"), { 3, 3, channels, 512 } }; };
    // The second dimension decides the kind of gate: 1 is a scalar gate, 1536 (the full model's
    // hidden size) one gate value per channel.
    auto gate0 = [](int64_t width) {
        return CatalogueEntry{ P("lq_proj.gate_modules.0.content_proj.weight"), { 3072, width } };
    };
    struct Case {
        const char *                name;
        std::vector<CatalogueEntry> entries;
        // base stands for both rope_base_h and rope_base_w, which are compared with the same
        // column below.
        int64_t                     patch, pixel, interval, channels, down, unfold, base;
        bool                        pit, scalar, replicate;
    };
    // Each row declares just the tensors it is about; the remaining fields must come out as the
    // defaults 14, 2, 2, 16, 8, 1 and 64. Ten patch blocks leave the depth at 14, while 28 raise
    // it. The interval is the depth over the gate count, rounded up: 14 / 7 = 2, 14 / 5 gives 3,
    // and 14 / 1 = 14. With the pit head, 32 projection channels mean a 128-channel latent
    // unfolded 2 x 2, since 128 / 4 = 32; without it the channel count is taken as it stands, so
    // 64 stays 64.
    const std::vector<Case> cases = {
        { "depths_28_and_4",
          with(numbered("patch_blocks.", 28, ".norm_x1.weight"), numbered("pixel_blocks.", 4, ".norm1.weight")), 28, 4,
          2, 16, 8, 1, 64, false, false, false },
        { "patch_blocks_to_9_keep_14", numbered("patch_blocks.", 10, ".norm_x1.weight"), 14, 2, 2, 16, 8, 1, 64, false,
          false, false },
        { "seven_gates_interval_2", numbered("lq_proj.gate_modules.", 7, ".log_alpha"), 14, 2, 2, 16, 8, 1, 64, false,
          false, false },
        { "five_gates_interval_3", numbered("lq_proj.gate_modules.", 5, ".log_alpha"), 14, 2, 3, 16, 8, 1, 64, false,
          false, false },
        { "v1_ne2_16", { lq(16) }, 14, 2, 2, 16, 8, 1, 64, false, false, false },
        { "v1_ne2_64", { lq(64) }, 14, 2, 2, 64, 16, 1, 64, false, false, false },
        { "v15_ne2_32", { lq(32), pit }, 14, 2, 2, 128, 16, 2, 128, true, false, true },
        // (the one gate module named is a gate count of 1: interval 14)
        { "v15_ne2_16_scalar", { lq(16), pit, gate0(1) }, 14, 2, 14, 16, 8, 1, 128, true, true, true },
        { "v15_per_channel", { lq(16), pit, gate0(1536) }, 14, 2, 14, 16, 8, 1, 128, true, false, true },
        // a version-1 file's gate width is not read
        { "v1_gate_width_not_read", { lq(16), gate0(1) }, 14, 2, 14, 16, 8, 1, 64, false, false, false },
        { "outside_the_prefix", { { "model.diffusion_model.patch_blocks.40.x", { 4 } } }, 14, 2, 2, 16, 8, 1, 64,
          false, false, false },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        const PixelDiTConfig c = PixelDiTConfig::detect_from_weights(catalogue(k.entries), kPrefix);
        EXPECT_EQ(c.patch_depth, k.patch);
        EXPECT_EQ(c.pixel_depth, k.pixel);
        EXPECT_EQ(c.lq_interval, k.interval);
        EXPECT_EQ(c.lq_latent_channels, k.channels);
        EXPECT_EQ(c.lq_latent_down_factor, k.down);
        EXPECT_EQ(c.lq_latent_unpatchify_factor, k.unfold);
        EXPECT_EQ(c.rope_base_h, k.base);
        EXPECT_EQ(c.rope_base_w, k.base);
        EXPECT_EQ(c.has_pit_head, k.pit);
        EXPECT_EQ(c.lq_scalar_gate, k.scalar);
        EXPECT_EQ(c.lq_replicate_pad, k.replicate);
    }
}

TEST(PixelDiTConfig, LogLineAndTheRefusedVersion15Width) {
    {
        // Must exist before the call, as it is the line logged during detection that is checked;
        // the returned config is dropped. The inner scope ends the capture before the refusals.
        LogCapture log;
        PixelDiTConfig::detect_from_weights(catalogue({ { P("lq_proj.latent_proj.0.weight"), { 3, 3, 32, 512 } },
                                                        { P("lq_proj.pit_head.weight"), { 512, 1536 } } }),
                                            kPrefix);
        // The projection's 32 channels are reported as the latent's 128 = 32 · 2 · 2, and the
        // interval is the default 2 because no gate module is declared.
        EXPECT_EQ(log.count(DV_LOG_INFO, "pid: version = 1.5, patch_depth = 14, pixel_depth = 2, "
                                         "patch_mlp_hidden_dim = 4096, lq_latent_channels = 128, lq_hidden_dim = 512, "
                                         "lq_latent_down_factor = 16, lq_latent_unpatchify_factor = 2, lq_interval = 2"),
                  1u);
    }
    // A try block in place of EXPECT_THROW, because the message is compared too. The width 64
    // passes in the table above without the pit head; only the pair is refused.
    try {
        PixelDiTConfig::detect_from_weights(catalogue({ { P("lq_proj.latent_proj.0.weight"), { 3, 3, 64, 512 } },
                                                        { P("lq_proj.pit_head.weight"), { 512, 1536 } } }),
                                            kPrefix);
        // Reached only if detection returns normally; without it an accepted width would let the
        // test pass.
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()), "pid: model.diffusion_model.net.lq_proj.latent_proj.0.weight takes 64 "
                                         "channels; a version-1.5 LQ projection takes 16 or 32");
    }
    // The index 4096 is refused here as in the IndexBound test of the block counts, so one odd
    // tensor name cannot set a huge depth.
    EXPECT_THROW(PixelDiTConfig::detect_from_weights(catalogue({ { P("patch_blocks.4096.x"), { 1 } } }), kPrefix),
                 std::runtime_error);
}

// -- position tables --

TEST(PixelDiTTables, PaddedGridPositionsAndNarrowTables) {
    // 1000 x 760 pads to 1008 x 768: 48 rows of 63 patches
    const Rope::Embedding e = Pid::make_rope_2d(48, 63, 64, 10000.0f, 16.0f, 64, 64);
    // One id row (0, row, column) per patch, 48 · 63 = 3024 in all, with the column turning
    // fastest.
    ASSERT_EQ(e.ids.size(), size_t(48 * 63));
    // A head width of 64 has 32 frequencies, and each frequency stores a 2 x 2 rotation, hence the
    // factor 4.
    EXPECT_EQ(e.values.size(), size_t(48 * 63 * 32 * 4));
    // Positions spread evenly from 0 to 16 whatever the grid, so n points are 16 / (n − 1) apart:
    // 16 / 62 between columns and 16 / 47 between rows.
    EXPECT_EQ(e.ids[1], (std::vector<float>{ 0.0f, 0.0f, 16.0f / 62.0f }));
    // Id 63 is the first patch of the second row, as one row holds 63 columns.
    EXPECT_EQ(e.ids[63], (std::vector<float>{ 0.0f, 16.0f / 47.0f, 0.0f }));
    EXPECT_EQ(e.ids.back(), (std::vector<float>{ 0.0f, 16.0f, 16.0f }));
    ASSERT_EQ(e.positions.regions.size(), 1u);
    // The region's height is the row count times the row step, about 16.34, so it reaches one step
    // past the last position, 16.
    EXPECT_FLOAT_EQ(e.positions.regions[0].height, 48.0f * 16.0f / 47.0f);
    // the bases scaled by (63 / 64)^(32 / 30) and (48 / 64)^(32 / 30);
    // frequency k of a base b is b^(−2k / 32)
    ASSERT_EQ(e.frequencies.size(), 32u);
    // The two axes alternate: entry 2 belongs to the columns and entry 3 to the rows, each at k =
    // 1.
    EXPECT_EQ(e.frequencies[2].axis, 2);
    EXPECT_EQ(e.frequencies[3].axis, 1);
    // Entries 2 and 3 are the first that can show the scaled bases, since at k = 0 every base
    // gives ω = 1. The column base becomes about 9833 and ω about 0.563; the row base becomes
    // about 7358 and ω about 0.573.
    EXPECT_NEAR(e.frequencies[2].omega, 1.0 / std::pow(10000.0 * std::pow(63.0 / 64.0, 32.0 / 30.0), 2.0 / 32.0), 1e-6);
    EXPECT_NEAR(e.frequencies[3].omega, 1.0 / std::pow(10000.0 * std::pow(48.0 / 64.0, 32.0 / 30.0), 2.0 / 32.0), 1e-6);
    // one patch row: every row position 0, the row step 1.0
    const Rope::Embedding one = Pid::make_rope_2d(1, 5, 64, 10000.0f, 16.0f, 64, 64);
    // The spacing 16 / (n − 1) has a zero divisor for n = 1, so the expected row position is a
    // plain 0 and not a NaN.
    for (const auto & id : one.ids) {
        EXPECT_EQ(id[1], 0.0f);
    }
    EXPECT_EQ(one.positions.regions[0].height, 1.0f);
    // dim 4: no base scaling, one frequency per axis, ω = 1
    const Rope::Embedding narrow = Pid::make_rope_2d(3, 2, 4, 10000.0f, 16.0f, 64, 64);
    // Here each axis has width 2, for which the scaling exponent d / (d − 2) has no finite value;
    // this is why the base must stay unscaled.
    ASSERT_EQ(narrow.frequencies.size(), 2u);
    EXPECT_EQ(narrow.frequencies[0].omega, 1.0f);
    EXPECT_EQ(narrow.frequencies[1].omega, 1.0f);
    // the 1-D table of one row: identity rotations
    const std::vector<float> r1 = Pid::make_rope_1d(1, 8, 10000.0f);
    // Four frequencies for dim 8, each stored as cos, −sin, sin, cos at position 0. The comparison
    // holds for either sign of zero, as −0.0f == 0.0f.
    EXPECT_EQ(r1, (std::vector<float>{ 1, -0.0f, 0, 1, 1, -0.0f, 0, 1, 1, -0.0f, 0, 1, 1, -0.0f, 0, 1 }));
    // pixels: row 4 (pixel row 1, column 1) is E(1) then E(1); row 2 E(2)
    // then E(0), E(0) four zeros and four ones
    const std::vector<float> px = Pid::make_pixel_abs_pos(2, 3, 16);
    // Two pixel rows of three columns with 16 values each; pixel (row 1, column 1) is therefore
    // table row 1 · 3 + 1 = 4.
    ASSERT_EQ(px.size(), 6u * 16u);
    // The frequencies 10000^(−i / 4) for i = 0 to 3. The 16 values are split into 8 for the column
    // and then 8 for the row, and each 8 into four sines and four cosines.
    const double f[4] = { 1.0, 0.1, 0.01, 0.001 };
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(px[4 * 16 + i], std::sin(f[i]), 1e-6);
        EXPECT_NEAR(px[4 * 16 + 4 + i], std::cos(f[i]), 1e-6);
        EXPECT_NEAR(px[4 * 16 + 8 + i], std::sin(f[i]), 1e-6);
        EXPECT_NEAR(px[2 * 16 + i], std::sin(2 * f[i]), 1e-6);
        // Pixel 2 lies in pixel row 0, so its second half is sin 0 and cos 0, which are exact and
        // need no tolerance.
        EXPECT_EQ(px[2 * 16 + 8 + i], 0.0f);
        EXPECT_EQ(px[2 * 16 + 12 + i], 1.0f);
    }
}

// -- blocks --

dv::Tensor<float> run_block(block_test::BlockRunner & r, const std::vector<dv::Tensor<float>> & in,
                            const std::function<dade_tensor *(DADERunnerContext *, const std::vector<dade_tensor *> &)> & f) {
    // The input tensors are created inside the callback because they belong to the context of the
    // graph being built; in outlives the run, so the data pointers stay valid throughout.
    auto out = r.run([&](DADERunnerContext * ctx) {
        std::vector<dade_tensor *> t;
        for (const dv::Tensor<float> & v : in) {
            // Missing trailing dimensions become 1, so the one-element sigma turns into a [1, 1,
            // 1, 1] tensor. At least one dimension is required, since shape(0) is read
            // unconditionally.
            dade_tensor * x = dade_new_tensor_4d(ctx->dade_ctx, DADE_TYPE_F32, v.shape(0), v.dim() > 1 ? v.shape(1) : 1,
                                                 v.dim() > 2 ? v.shape(2) : 1, v.dim() > 3 ? v.shape(3) : 1);
            r.set_backend_tensor_data(x, v.data());
            t.push_back(x);
        }
        return f(ctx, t);
    });
    // A failed run gives an empty tensor, which the callers notice when they compare values or
    // element counts.
    return out.has_value() ? *out : dv::Tensor<float>{};
}

TEST(PixelDiTBlocks, ZeroModulationPatchBlockIsTheIdentity) {
    dade_backend_t cpu = dv_backend_cpu_init();
    {
        // The inner scope destroys the runner and the block before the backend they use is freed;
        // the gate test does the same.
        block_test::BlockRunner r(cpu);
        Pid::MMDiTBlockT2I      block(32, 2, 48);
        r.init(block, TensorStorageMap{}, "b");
        ASSERT_TRUE(r.place({}));  // every weight and bias zero
        const dv::Tensor<float> x  = flux_test::seeded({ 32, 6, 1 }, 1);
        const dv::Tensor<float> y  = flux_test::seeded({ 32, 3, 1 }, 2);
        const dv::Tensor<float> c  = flux_test::seeded({ 32, 1 }, 3);
        // Rotations for the two token streams: a 2 x 2 matrix for each of 8 frequencies, matching
        // a head width of 16, with 6 and 3 tokens as in x and y.
        const dv::Tensor<float> xp = flux_test::seeded({ 2, 2, 8, 6 }, 4);
        const dv::Tensor<float> yp = flux_test::seeded({ 2, 2, 8, 3 }, 5);
        // run_block returns a single output, so the block runs twice and hands out one stream each
        // time.
        for (int which = 0; which < 2; ++which) {
            const dv::Tensor<float> got =
                run_block(r, { x, y, c, xp, yp }, [&](DADERunnerContext * ctx, const std::vector<dade_tensor *> & t) {
                    auto [xo, yo] = block.forward(ctx, t[0], t[1], t[2], t[3], t[4]);
                    return which == 0 ? xo : yo;
                });
            // Compared bit for bit: with zero modulation the branches must add exactly nothing to
            // either stream.
            EXPECT_EQ(got.values(), (which == 0 ? x : y).values()) << which;
        }
    }
    dade_backend_free(cpu);
}

TEST(PixelDiTBlocks, GateClosesAsTheNoiseRises) {
    dade_backend_t cpu = dv_backend_cpu_init();
    {
        for (bool scalar : { false, true }) {
            SCOPED_TRACE(scalar ? "scalar" : "per channel");
            block_test::BlockRunner r(cpu);
            Pid::SigmaAwareGate     gate(8, scalar);
            r.init(gate, TensorStorageMap{}, "g");
            // content_proj zero: the gate is sigmoid(−α σ), α = 10
            ASSERT_TRUE(r.place({ { "g.log_alpha", { std::log(10.0f) } } }));
            const dv::Tensor<float> x = flux_test::seeded({ 8, 5, 1 }, 1);
            const dv::Tensor<float> f = flux_test::seeded({ 8, 5, 1 }, 2);
            // The three levels give gates of 0.5, about 0.047 and about 0.000045, so the added
            // share of f shrinks from half to almost nothing.
            for (float sigma : { 0.0f, 0.3f, 1.0f }) {
                const dv::Tensor<float> s = dv::Tensor<float>::from_vector({ sigma });
                const dv::Tensor<float> got =
                    run_block(r, { x, f, s }, [&](DADERunnerContext * ctx, const std::vector<dade_tensor *> & t) {
                        return gate.forward(ctx, t[0], t[1], t[2]);
                    });
                const double g = 1.0 / (1.0 + std::exp(10.0 * sigma));
                // An ASSERT, as the loop indexes got and a failed run would leave it empty.
                ASSERT_EQ(got.numel(), x.numel());
                for (int64_t i = 0; i < x.numel(); ++i) {
                    EXPECT_NEAR(got[i], x[i] + g * f[i], 1e-6) << sigma << " " << i;
                }
            }
        }
    }
    dade_backend_free(cpu);
}

// -- the miniature model --

PixelDiTConfig mini_config(const dv_fixture::PixelDiTFixture & f) {
    // Fields not copied from the fixture, such as the rotation bases, keep the config's defaults.
    PixelDiTConfig c;
    c.in_channels          = f.in_channels;
    c.hidden_size          = f.hidden;
    c.num_heads            = f.heads;
    c.patch_mlp_hidden_dim = f.patch_mlp;
    c.pixel_dim            = f.pixel_dim;
    c.pixel_attn_dim       = f.pixel_attn_dim;
    c.pixel_attn_heads     = f.pixel_attn_heads;
    c.patch_depth          = f.patch_depth;
    c.pixel_depth          = f.pixel_depth;
    c.patch_size           = f.patch_size;
    c.context_dim          = f.context_dim;
    c.max_text_tokens      = f.max_text_tokens;
    c.lq_latent_channels   = f.lq_channels;
    c.lq_hidden_dim        = f.lq_hidden;
    c.lq_num_res_blocks    = f.lq_res_blocks;
    c.lq_interval          = f.lq_interval;
    c.lq_scalar_gate       = f.scalar_gate;
    c.has_pit_head         = f.pit_head;
    // Follows the pit head, the pairing that the detection table expects of version 1.5 files.
    c.lq_replicate_pad     = f.pit_head;
    // In the fixture, lq_channels is the width the projection takes, whereas the config holds the
    // latent's own channels. The two differ only in this case, 128 against 32, so the value set
    // above is replaced.
    if (f.pit_head && f.lq_channels == 32) {
        // version 1.5's 128-channel latent, unfolded 2 x 2 into 32
        c.lq_latent_channels          = 128;
        c.lq_latent_down_factor       = 16;
        c.lq_latent_unpatchify_factor = 2;
    }
    return c;
}

// Writes a fixture's tensors to a temporary file and loads the runner from it. The numpy reference
// later reads the same file, so both sides compute with identical weights.
struct Mini : flux_test::LoadedRunner<Pid::PiDRunner> {
    block_test::TempDir      dir;
    std::string              path;
    dv_fixture::PixelDiTFixture fixture;

    explicit Mini(const dv_fixture::PixelDiTFixture & f) : fixture(f) {
        path = dir.path + "/w.safetensors";
        std::string error;
        // A constructor cannot use the ASSERT macros, which return from a void function. It
        // records the failure and leaves runner null, which is why each test checks m.runner
        // first.
        if (!dv_fixture::write_fixture_file(path, dv_fixture::pixeldit_tensors(f, kPrefix), 61, &error)) {
            ADD_FAILURE() << error;
            return;
        }
        // The config is given explicitly and not detected, since detection yields the full model's
        // widths while the file holds the miniature's.
        weights = flux_test::load_runner(path, kPrefix, cpu, *manager, true, runner, [&](const TensorStorageMap & s) {
            return std::make_unique<Pid::PiDRunner>(cpu, s, kPrefix, manager, mini_config(f));
        });
    }
    // This body runs before the base class members are destroyed, so the runner can still be ended
    // here; it is null if the setup failed.
    ~Mini() {
        if (runner) {
            runner->runner_end();
        }
    }

    dv::Tensor<float> reference(const dv::Tensor<float> & x, const dv::Tensor<float> & t,
                                const dv::Tensor<float> & context, const dv::Tensor<float> & lq, float sigma) {
        const std::string ipath = flux_test::write_model_inputs(
            dir.path, x, context, t, { lq }, { { "sigma", DADE_TYPE_F32, dv::Tensor<float>::from_vector({ sigma }) } });
        // With no input file there is nothing for the script to read, so the result is an empty
        // tensor.
        if (ipath.empty()) {
            return {};
        }
        // The interval and the padding mode come from the fixture that mini_config reads as well,
        // which keeps the script and the runner in step; replicate follows the pit head on both
        // sides.
        return flux_test::reference_out("pixeldit_reference.py", "model " + path + " " + ipath + " interval=" +
                                                                     std::to_string(fixture.lq_interval) +
                                                                     " replicate=" + (fixture.pit_head ? "1" : "0"));
    }
};

// Feeds the same seeded inputs to the runner and to the numpy script. It works for every fixture
// with patch size 4, and the latent's channel count is taken from the runner's config.
void expect_equals_numpy(Mini & m) {
    struct Case {
        const char * name;
        int64_t      W, H, L, Wl, Hl;
        float        t, sigma;
    };
    // With patches of 4, the 8 x 8 image has a 2 x 2 grid and its latent already fits; the padded
    // 12 x 8 image has 3 x 2. In the unfolding fixture a 2 x 2 latent becomes 4 x 4 first, so
    // there the first case needs the resize and the last one fits.
    const std::vector<Case> cases = {
        { "two_by_two_patches", 8, 8, 4, 2, 2, 700.0f, 0.7f },
        // 10 x 7 pads to 12 x 8 and is cropped back; 9 text rows cut to 6
        { "padded_and_cut", 10, 7, 9, 3, 2, 250.0f, 0.25f },
        // a 2 x 2 latent resized to the 4 x 4 grid, nearest neighbour
        { "latent_resized", 16, 16, 3, 2, 2, 40.0f, 0.0f },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        const dv::Tensor<float> x   = flux_test::seeded({ k.W, k.H, 3, 1 }, 31);
        const dv::Tensor<float> ctx = flux_test::seeded({ 32, k.L, 1 }, 32);
        // Read from the config and not from the fixture: when unfolding, the fixture says 32 but
        // the runner takes 128.
        const dv::Tensor<float> lq  = flux_test::seeded({ k.Wl, k.Hl, m.runner->config.lq_latent_channels, 1 }, 33);
        const dv::Tensor<float> t   = dv::Tensor<float>::from_vector({ k.t });
        const dv::Tensor<float> got = m.runner->compute(2, x, t, ctx, lq, dv::Tensor<float>::from_vector({ k.sigma }));
        const dv::Tensor<float> want = m.reference(x, t, ctx, lq, k.sigma);
        ASSERT_FALSE(got.empty());
        // The output has the caller's size, 10 x 7 in the second case, and not the padded 12 x 8.
        EXPECT_EQ(got.shape(), (std::vector<int64_t>{ k.W, k.H, 3, 1 }));
        EXPECT_TRUE(close_to(got, want, 1e-4));
    }
}

TEST(PixelDiTModel, MiniatureEqualsNumpy) {
    Mini m(dv_fixture::PixelDiTFixture{});
    ASSERT_TRUE(m.runner);
    EXPECT_EQ(m.runner->get_desc(), "PiD");
    expect_equals_numpy(m);
}

TEST(PixelDiTModel, Version15MiniatureEqualsNumpy) {
    // the pit head and its gate on the pixel conditioning, scalar gates,
    // edge-replicated convolutions
    dv_fixture::PixelDiTFixture f;
    f.pit_head    = true;
    f.scalar_gate = true;
    Mini m(f);
    ASSERT_TRUE(m.runner);
    expect_equals_numpy(m);
}

TEST(PixelDiTModel, Version15UnfoldedLatentEqualsNumpy) {
    // 128 latent channels unfolded 2 x 2 into the 32 the projection takes,
    // then resized to the grid where the sizes differ
    dv_fixture::PixelDiTFixture f;
    f.pit_head    = true;
    f.lq_channels = 32;
    Mini m(f);
    ASSERT_TRUE(m.runner);
    // Confirms that mini_config took its unfolding branch; otherwise the comparison below could
    // succeed on a plain 32-channel latent.
    EXPECT_EQ(m.runner->config.lq_latent_channels, 128);
    expect_equals_numpy(m);
}

TEST(PixelDiTRunner, GenericEntryTakesTheFirstReferenceAndTheStepsSigma) {
    Mini m(dv_fixture::PixelDiTFixture{});
    ASSERT_TRUE(m.runner);
    dv::Tensor<float>              x   = flux_test::seeded({ 8, 8, 3, 1 }, 31);
    dv::Tensor<float>              ctx = flux_test::seeded({ 32, 4, 1 }, 32);
    dv::Tensor<float>              t   = dv::Tensor<float>::from_vector({ 600.0f });
    // Two references of equal shape but different seeds, so taking the second instead of the first
    // would change the output.
    std::vector<dv::Tensor<float>> refs = { flux_test::seeded({ 2, 2, 16, 1 }, 33), flux_test::seeded({ 2, 2, 16, 1 }, 34) };
    DiffusionParams                p;
    // The params hold pointers, so x, t, ctx and refs have to stay alive until the last compute
    // with p.
    p.x           = &x;
    p.timesteps   = &t;
    p.context     = &ctx;
    p.ref_latents = &refs;
    const dv::Tensor<float> got  = m.runner->compute(2, p);
    // The explicit call gets σ = 600 / 1000 = 0.6, the noise level the generic entry must derive
    // from the timestep. Same model and inputs, so equality is exact.
    const dv::Tensor<float> at   = m.runner->compute(2, x, t, ctx, refs[0], dv::Tensor<float>::from_vector({ 0.6f }));
    const dv::Tensor<float> zero = m.runner->compute(2, x, t, ctx, refs[0], dv::Tensor<float>::from_vector({ 0.0f }));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.values(), at.values());
    EXPECT_NE(got.values(), zero.values());  // the gates see the step's noise level
    // An empty list behind a valid pointer, not a null pointer, is the case without references.
    std::vector<dv::Tensor<float>> none;
    p.ref_latents = &none;
    // Starts after the successful runs, so the counts below concern the refusals only.
    LogCapture log;
    EXPECT_TRUE(m.runner->compute(2, p).empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR, "pid: the LQ latent is required: the evaluation has no reference latent"), 1u);
    // The context is 31 wide where the model takes 32. Such input is refused with an empty result
    // and an error line, not with an exception.
    EXPECT_TRUE(m.runner->compute(2, x, t, flux_test::seeded({ 31, 4, 1 }, 1), refs[0],
                                  dv::Tensor<float>::from_vector({ 0.0f }))
                    .empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR, "pid: context [31, 4, 1] is not [32, L, N]"), 1u);
    // a context past the table is cut: 9 rows give the miniature's 6, 512
    // the full model's 300 (its tensors declared, none loaded)
    EXPECT_EQ(m.runner->text_rows(9), 6);
    // An empty catalogue leaves the config at the full model's defaults. Declared after m, whose
    // backend and manager it uses, so it is destroyed first.
    Pid::PiDRunner full(m.cpu, TensorStorageMap{}, kPrefix, m.manager);
    EXPECT_EQ(full.text_rows(512), 300);
    EXPECT_EQ(full.config.hidden_size, 1536);
}

TEST(PixelDiTRunner, A1000By760ImagePadsAndCropsBack) {
    dv_fixture::PixelDiTFixture f;
    // With patches of 16, 1000 / 16 = 62.5 and 760 / 16 = 47.5 round up to 63 x 48, which is the
    // size of the latent below, so no resize is involved.
    f.patch_size = 16;
    Mini m(f);
    ASSERT_TRUE(m.runner);
    const dv::Tensor<float> x   = flux_test::seeded({ 1000, 760, 3, 1 }, 31);
    const dv::Tensor<float> ctx = flux_test::seeded({ 32, 4, 1 }, 32);
    const dv::Tensor<float> lq  = flux_test::seeded({ 63, 48, 16, 1 }, 33);
    const dv::Tensor<float> got = m.runner->compute(2, x, dv::Tensor<float>::from_vector({ 500.0f }), ctx, lq,
                                                    dv::Tensor<float>::from_vector({ 0.5f }));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.shape(), (std::vector<int64_t>{ 1000, 760, 3, 1 }));
    // The tables cover the padded 1008 x 768 image: 8 values per pixel here, and per patch 8
    // frequencies of 4 rotation values.
    EXPECT_EQ(m.runner->pixel_pos.size(), size_t(1008 * 768 * 8));
    EXPECT_EQ(m.runner->patch_pe.size(), size_t(63 * 48 * 8 * 4));
    // A sample of about 2290 of the 2.28 million values; as 997 shares no factor with the width
    // 1000, the samples wander over the columns.
    for (int64_t i = 0; i < got.numel(); i += 997) {
        ASSERT_TRUE(std::isfinite(got[i])) << i;
    }
}

} // namespace test_pixeldit
