// The PixArt transformer: the tensor lookup; detection as a table of
// catalogues with its debug line, the micro-condition warning and the
// refusals of sizes no model can be built from; the model arguments with
// their warnings (a base size below 1, a scale that is not a positive
// finite number); the position table (positions 0, 0.5, ..., 31.5) against
// tests/reference/pixart_reference.py (numpy); the tiny model against the
// same reference, with the learned-variance channels dropped, an odd
// latent side and a caption mask, and a -1e9 mask at one token against
// the reference that drops that token; the graph-cut marks; the runner's
// refusals.

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"
#include "support/recording_residency.h"
#include "support/tensor_catalogue.h"

#include "core/graph_cut.h"
#include "model/diffusion/pixart/pixart_runner.h"
#include "model_loader.h"

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_pixart {

using block_test::close_to;
using dv_test::catalogue;
using dv_test::CatalogueEntry;
using dv_test::LogCapture;
using PixArt::PixArtConfig;

// Written without a trailing dot, because `P` adds it. The same value goes to detection, to the
// fixture writer and to the runner, so the names in the hand-made catalogues and in the weight
// files follow one scheme.
const std::string kPrefix = "model.diffusion_model";

std::string P(const std::string & n) {
    return kPrefix + "." + n;
}

// The name is stored twice, with and without the prefix, and the shapes tell the two apart: an
// extent of 64 at index 3 can come from the prefixed entry alone, as the bare one has 1 there.
TEST(PixArtLookup, FindsThePrefixedNameOnly) {
    const TensorStorageMap m = catalogue({ { P("x_embedder.proj.weight"), { 2, 2, 4, 64 } },
                                           { "x_embedder.proj.weight", { 1, 1, 1, 1 } } });
    const TensorStorage *  s = PixArt::find_stored(m, kPrefix, "x_embedder.proj.weight");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ne[3], 64);
    // An absent tensor is reported as a null pointer, not as an exception.
    EXPECT_EQ(PixArt::find_stored(m, kPrefix, "final_layer.linear.weight"), nullptr);
    // The prefix has to match whole. "model" is only the beginning of the stored prefix, so the
    // lookup finds nothing under it.
    EXPECT_EQ(PixArt::find_stored(m, "model", "x_embedder.proj.weight"), nullptr);
}

// -- detection --

std::vector<CatalogueEntry> blocks(int n) {
    // One tensor per block is enough, since the depth is taken from the index in the name:
    // blocks(28) holds the indices 0 to 27 and gives depth 28. The extent 8 is a filler that none
    // of the expected sizes depends on.
    std::vector<CatalogueEntry> e;
    for (int i = 0; i < n; ++i) {
        e.push_back({ P("blocks." + std::to_string(i) + ".attn.qkv.weight"), { 8 } });
    }
    return e;
}

// `a` is taken by value, so the caller's list stays as it was and the extended copy is returned.
std::vector<CatalogueEntry> with(std::vector<CatalogueEntry> a, const std::vector<CatalogueEntry> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(PixArtConfig, DetectionTable) {
    struct Case {
        const char *                name;
        std::vector<CatalogueEntry> entries;
        // The rows below fill these by position, and seven of them share one type, so swapping two
        // fields here would still compile and would silently compare the wrong numbers.
        int64_t in, out, hidden, context, caption, patch, mlp;
        int32_t depth;
    };
    // Output channels are the final rows divided by the patch area: 32 / (2 * 2) = 8, 16 / 4 = 4,
    // and 128 / (4 * 4) = 8 for patch_4. A size whose tensor is absent keeps its default. The
    // full_size row equals those defaults, so it is the smaller rows that show the tensors are
    // really read. In patch_4 the context stays 1152 beside a hidden size of 64: the defaults do
    // not follow the detected width.
    const std::vector<Case> cases = {
        { "full_size",
          with(blocks(28), { { P("x_embedder.proj.weight"), { 2, 2, 4, 1152 } },
                             { P("final_layer.linear.weight"), { 1152, 32 } },
                             { P("y_embedder.y_proj.fc1.weight"), { 4096, 1152 } },
                             { P("blocks.0.cross_attn.kv_linear.weight"), { 1152, 2304 } },
                             { P("blocks.0.mlp.fc1.weight"), { 1152, 4608 } } }),
          4, 8, 1152, 1152, 4096, 2, 4608, 28 },
        // 8 -> 4 output channels: weights without the variance channels
        { "four_out_channels",
          with(blocks(2), { { P("x_embedder.proj.weight"), { 2, 2, 4, 64 } },
                            { P("final_layer.linear.weight"), { 64, 16 } },
                            { P("y_embedder.y_proj.fc1.weight"), { 32, 64 } },
                            { P("blocks.0.cross_attn.kv_linear.weight"), { 48, 128 } },
                            { P("blocks.0.mlp.fc1.weight"), { 64, 256 } } }),
          4, 4, 64, 48, 32, 2, 256, 2 },
        // the patch of the kernel divides the final rows
        { "patch_4", { { P("x_embedder.proj.weight"), { 4, 4, 4, 64 } }, { P("final_layer.linear.weight"), { 64, 128 } } },
          4, 8, 64, 1152, 4096, 4, 4608, 28 },
        // a gap in the numbering still counts to the highest index
        { "gap", with(blocks(1), { { P("blocks.11.mlp.fc2.weight"), { 8 } } }), 4, 8, 1152, 1152, 4096, 2, 4608, 12 },
        { "other_prefix", { { "other.blocks.30.attn.qkv.weight", { 8 } } }, 4, 8, 1152, 1152, 4096, 2, 4608, 28 },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        const PixArtConfig c = PixArtConfig::detect_from_weights(catalogue(k.entries), kPrefix);
        EXPECT_EQ(c.in_channels, k.in);
        EXPECT_EQ(c.out_channels, k.out);
        EXPECT_EQ(c.hidden_size, k.hidden);
        EXPECT_EQ(c.context_dim, k.context);
        EXPECT_EQ(c.caption_channels, k.caption);
        EXPECT_EQ(c.patch_size, k.patch);
        EXPECT_EQ(c.mlp_hidden_size, k.mlp);
        EXPECT_EQ(c.depth, k.depth);
        // The head count is the same for each row, even at hidden size 64, where a head is only 64
        // / 16 = 4 wide.
        EXPECT_EQ(c.num_heads, 16);
    }
}

TEST(PixArtConfig, LayerLineAndMicroConditionWarning) {
    {
        // The inner scope ends this capture before the second one starts, so the lines of the
        // first detection cannot reach the check for silence below.
        LogCapture log;
        PixArtConfig::detect_from_weights(
            catalogue(with(blocks(28), { { P("x_embedder.proj.weight"), { 2, 2, 4, 1152 } },
                                         { P("csize_embedder.mlp.0.weight"), { 256, 1152 } } })),
            kPrefix);
        EXPECT_EQ(log.count(DV_LOG_DEBUG, "pixart: layers = 28, hidden_size = 1152"), 1u);
        EXPECT_EQ(log.count(DV_LOG_WARN, "pixart: resolution/aspect-ratio micro conditions are not supported; output "
                                         "may differ from the reference"),
                  1u);
    }
    LogCapture log;
    PixArtConfig::detect_from_weights(catalogue({ { "vae.x", { 1 } } }), kPrefix);
    // With no tensor under the prefix, detection stays silent at every level; even the debug line
    // with the layer count is left out.
    EXPECT_TRUE(log.lines.empty());
}

TEST(PixArtConfig, SizesNoModelCanBeBuiltFromAreRefused) {
    struct Case {
        const char *                name;
        std::vector<CatalogueEntry> entries;
        std::string                 message;
    };
    // Each row reaches a different refusal. Three final rows over a 2 x 2 patch would give 3 / 4 =
    // 0 channels in integer division; 72 / 16 leaves a remainder of 8; and index 4096 is the first
    // one refused, 4095 still being below the cap.
    const std::vector<Case> cases = {
        // a zero patch would divide the final rows by zero
        { "zero_patch",
          { { P("x_embedder.proj.weight"), { 0, 2, 4, 64 } }, { P("final_layer.linear.weight"), { 64, 32 } } },
          "pixart: tensor 'model.diffusion_model.x_embedder.proj.weight' has extent 0 at 0; no model can be built "
          "from it" },
        { "fewer_rows_than_a_channel",
          { { P("x_embedder.proj.weight"), { 2, 2, 4, 64 } }, { P("final_layer.linear.weight"), { 64, 3 } } },
          "pixart: tensor 'model.diffusion_model.final_layer.linear.weight' has 3 outputs, fewer than one channel of "
          "2 x 2 patches" },
        { "width_not_of_16_heads", { { P("x_embedder.proj.weight"), { 2, 2, 4, 72 } } },
          "pixart: hidden size 72 is not a multiple of the 16 heads" },
        { "block_index_at_the_cap", { { P("blocks.4096.attn.qkv.weight"), { 8 } } },
          "block index in 'model.diffusion_model.blocks.4096.attn.qkv.weight' is not below 4096" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        // The text is compared as well as the type, which is why the exception is caught by hand.
        // If nothing is thrown, the failure is recorded without ending the test, and the remaining
        // rows still run.
        try {
            PixArtConfig::detect_from_weights(catalogue(k.entries), kPrefix);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()), k.message);
        }
    }
}

TEST(PixArtConfig, ModelArgumentsAndTheirWarnings) {
    struct Case {
        const char * name;
        const char * args;
        int64_t      base;
        float        scale;
        std::string  warned;  // the one warning, empty: none
    };
    // 64 and 2.0 are the defaults that a rejected or absent argument leaves in place. Both ';' and
    // ',' separate arguments, and a space after the separator is accepted. A fractional base is
    // rejected, not truncated: 1.5 leaves 64, not 1.
    const std::vector<Case> cases = {
        { "none", nullptr, 64, 2.0f, "" },
        { "both", "pixart_pos_embed_base_size=128; pixart_interpolation_scale=1", 128, 1.0f, "" },
        { "later_overrides", "pixart_interpolation_scale=3,pixart_interpolation_scale=0.5", 64, 0.5f, "" },
        { "other_keys_silent", "pixart_vae_scale_factor=0.13,flux_x=1", 64, 2.0f, "" },
        { "scale_not_a_number", "pixart_interpolation_scale=wide", 64, 2.0f, "pixart_interpolation_scale=wide" },
        { "base_fractional", "pixart_pos_embed_base_size=1.5", 64, 2.0f, "pixart_pos_embed_base_size=1.5" },
        // the faults: each would make positions of inf or NaN
        { "base_zero", "pixart_pos_embed_base_size=0", 64, 2.0f, "pixart_pos_embed_base_size=0" },
        { "base_negative", "pixart_pos_embed_base_size=-8", 64, 2.0f, "pixart_pos_embed_base_size=-8" },
        { "scale_zero", "pixart_interpolation_scale=0", 64, 2.0f, "pixart_interpolation_scale=0" },
        { "scale_negative", "pixart_interpolation_scale=-1", 64, 2.0f, "pixart_interpolation_scale=-1" },
        { "scale_inf", "pixart_interpolation_scale=inf", 64, 2.0f, "pixart_interpolation_scale=inf" },
        { "scale_nan", "pixart_interpolation_scale=nan", 64, 2.0f, "pixart_interpolation_scale=nan" },
        // an invalid value keeps the previous valid one
        { "keeps_previous", "pixart_interpolation_scale=1.5;pixart_interpolation_scale=nan", 64, 1.5f,
          "pixart_interpolation_scale=nan" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture   log;
        // A fresh config for each row, so that a value accepted in one row cannot pass for the
        // default in the next.
        PixArtConfig c;
        c.apply_model_args(k.args);
        EXPECT_EQ(c.pos_embed_base_size, k.base);
        // Exact comparison is fine here, since 0.5, 1, 1.5 and 2 have exact float forms. A NaN
        // that slipped through would fail as well, because it equals nothing.
        EXPECT_EQ(c.interpolation_scale, k.scale);
        size_t warnings = 0;
        // Counts warnings of any text. The check of the exact message further down would not
        // notice an additional, different warning.
        for (const auto & line : log.lines) {
            warnings += line.level == DV_LOG_WARN;
        }
        EXPECT_EQ(warnings, k.warned.empty() ? 0u : 1u);
        if (!k.warned.empty()) {
            EXPECT_EQ(log.count(DV_LOG_WARN, "ignoring invalid PixArt model arg '" + k.warned + "'"), 1u);
        }
    }
}

// -- the position table --

TEST(PixArtPositions, HalfStepsUpTo31AndAHalfOnBothAxes) {
    // a 128 x 128 latent: a 64 x 64 grid; with D = 8 the second frequency
    // is 1/100, so atan2 of its sine and cosine reads the position back
    const std::vector<float> t = PixArt::sincos_pos_table(64, 64, 8, 64, 2.0f);
    // Fatal on purpose: the loops below read through a raw pointer, so a short table must stop the
    // test here.
    ASSERT_EQ(t.size(), size_t(8 * 64 * 64));
    for (int64_t i = 0; i < 64; ++i) {
        for (int64_t j = 0; j < 64; ++j) {
            // Tokens run row by row, 8 values each. The first four encode the column j and the
            // last four the row i, each as two sines followed by two cosines; the second frequency
            // therefore sits at 1 and 3 for j, and at 5 and 7 for i.
            const float * r = t.data() + (i * 64 + j) * 8;
            // The largest angle is 31.5 / 100 = 0.315, well inside the range atan2 returns without
            // wrapping. The first frequency is 1 and would wrap at these positions. Multiplying by
            // 100 also scales the error, so 2e-4 allows about 2e-6 on the angle.
            EXPECT_NEAR(std::atan2(r[1], r[3]) * 100.0f, 0.5f * float(j), 2e-4f) << i << " " << j;
            EXPECT_NEAR(std::atan2(r[5], r[7]) * 100.0f, 0.5f * float(i), 2e-4f) << i << " " << j;
        }
    }
}

TEST(PixArtPositions, TableEqualsNumpy) {
    struct Case {
        int64_t W, H, D, base;
        float   scale;
    };
    // 96 x 128 latent: pos_w = j / 0.75 / 2, pos_h = i / 1 / 2; a width not
    // of 4 leaves its last entries zero
    for (const Case & k : { Case{ 48, 64, 16, 64, 2.0f }, Case{ 5, 3, 10, 16, 1.0f } }) {
        SCOPED_TRACE(std::to_string(k.W) + "x" + std::to_string(k.H));
        // The script receives the same five values as the C++ call below, so a parameter added to
        // one side has to be added to the other.
        const auto cases = dv_test::reference_cases(
            "pixart_reference.py", "pos " + std::to_string(k.W) + " " + std::to_string(k.H) + " " +
                                       std::to_string(k.D) + " base=" + std::to_string(k.base) +
                                       " scale=" + std::to_string(k.scale));
        ASSERT_EQ(cases.size(), 1u);
        const std::vector<float> t = PixArt::sincos_pos_table(k.W, k.H, k.D, k.base, k.scale);
        // The embedding width is the first extent and the tokens are the second, matching the flat
        // layout of the table.
        EXPECT_TRUE(close_to(dv::Tensor<float>({ k.D, k.W * k.H }, t), cases[0].tensor("table"), 1e-6));
    }
    // D = 10: sin | cos of the column in 0..3, of the row in 5..8
    const std::vector<float> odd = PixArt::sincos_pos_table(5, 3, 10, 16, 1.0f);
    for (size_t n = 0; n < 15; ++n) {
        // Each half is 10 / 2 = 5 long but holds only 10 / 4 = 2 sines and 2 cosines, which leaves
        // index 4 and index 9 unfilled. They must be exactly zero, hence no tolerance.
        EXPECT_EQ(odd[n * 10 + 4], 0.0f);
        EXPECT_EQ(odd[n * 10 + 9], 0.0f);
    }
}

// -- the model --

struct Loaded : flux_test::LoadedRunner<PixArt::PixArtRunner> {
    block_test::TempDir dir;
    std::string         path;

    explicit Loaded(const dv_fixture::PixArtFixture & f, const char * args = nullptr) {
        path = dir.path + "/w.safetensors";
        std::string error;
        if (!dv_fixture::write_fixture_file(path, dv_fixture::pixart_tensors(f, kPrefix), 43, &error)) {
            // A constructor cannot use the fatal assertions, so the failure is recorded and
            // `runner` stays null for the test to catch.
            ADD_FAILURE() << error;
            return;
        }
        weights = flux_test::load_runner(path, kPrefix, cpu, *manager, true, runner,
                                         [&](const TensorStorageMap & stored) {
                                             // The lambda is how `args` reaches the runner, since
                                             // load_runner has no parameter for it. `stored` is
                                             // the tensor map from which the runner's config is
                                             // detected.
                                             return std::make_unique<PixArt::PixArtRunner>(cpu, stored, kPrefix,
                                                                                           manager, args);
                                         });
    }
    ~Loaded() {
        // Null when the constructor gave up early. This body runs before the members and the base
        // are destroyed, so the runner is ended while the weights and the manager still exist.
        if (runner) {
            runner->runner_end();
        }
    }

    // `more` carries options for the script. It does not see the runner's model arguments, so a
    // test that passes some to `Loaded` must repeat them here in the script's own form.
    dv::Tensor<float> reference(const dv::Tensor<float> & x, const dv::Tensor<float> & t,
                                const dv::Tensor<float> & context, const dv::Tensor<float> & mask,
                                const std::string & more = "") {
        // Note the order: the context comes before the timestep here, the reverse of this
        // function's own parameters. The caption mask travels under the name "y".
        const std::string ipath =
            flux_test::write_model_inputs(dir.path, x, context, t, {}, { { "y", DADE_TYPE_F32, mask } });
        if (ipath.empty()) {
            return {};
        }
        return flux_test::reference_out("pixart_reference.py", "model " + path + " " + ipath + " " + more);
    }
};

// The caller must have checked `m.runner`. The captions are made 64 wide, so the fixture has to
// have 64 caption channels.
void expect_equals_numpy(Loaded & m, const std::string & more) {
    struct Case {
        const char * name;
        int64_t      W, H, L;
        float        t;
        bool         mask;
    };
    const std::vector<Case> cases = {
        { "square", 8, 8, 5, 650.0f, false },
        // an odd side: 65 wide gives a prediction 64 wide
        { "odd_width", 9, 6, 3, 120.0f, true },
        { "tall", 4, 12, 4, 999.0f, true },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        dv::Tensor<float> x       = flux_test::seeded({ k.W, k.H, 4, 1 }, 21);
        dv::Tensor<float> context = flux_test::seeded({ 64, k.L }, 22);
        dv::Tensor<float> mask    = k.mask ? flux_test::seeded({ k.L }, 23, 2.0f) : dv::Tensor<float>{};
        dv::Tensor<float> t       = dv::Tensor<float>::from_vector({ k.t });
        // This path goes through DiffusionParams, where the mask travels as `c_vector` and null
        // means no mask; the other tests use the overload that takes tensors. The struct holds
        // pointers, so the tensors above must live until compute returns.
        DiffusionParams   p;
        p.x         = &x;
        p.timesteps = &t;
        p.context   = &context;
        p.c_vector  = k.mask ? &mask : nullptr;
        const dv::Tensor<float> got  = m.runner->compute(2, p);
        const dv::Tensor<float> want = m.reference(x, t, context, mask, more);
        // An empty result is how the runner reports a refusal. The assertion leaves only this
        // helper, skipping its remaining rows.
        ASSERT_FALSE(got.empty());
        // Sides are rounded down to a multiple of the patch: 9 / 2 * 2 = 8. The channel count is 4
        // for the fixture with 8 outputs too.
        EXPECT_EQ(got.shape(), (std::vector<int64_t>{ k.W / 2 * 2, k.H / 2 * 2, 4, 1 }));
        EXPECT_TRUE(close_to(got, want, 1e-4));
    }
}

TEST(PixArtModel, EqualsNumpy) {
    Loaded m(dv_fixture::PixArtFixture{});
    ASSERT_TRUE(m.runner);
    EXPECT_EQ(m.runner->get_desc(), "pixart");
    EXPECT_EQ(m.runner->config.depth, 2);
    EXPECT_EQ(m.runner->config.out_channels, 8);
    expect_equals_numpy(m, "");
}

TEST(PixArtModel, FourOutputChannelsAndModelArgumentsEqualNumpy) {
    dv_fixture::PixArtFixture f;
    f.out_channels     = 4;
    f.caption_channels = 64;
    // Differs from the caption width, so mixing up the two sizes would not go unnoticed.
    f.context_dim      = 32;
    // The reference reads the same file, so any rounding to half precision in it is common to both
    // sides.
    f.type             = DADE_TYPE_F16;
    // These values move the positions visibly: on the 4 x 4 grid of the square case they are j /
    // (4 / 4) / 0.5 = 0, 2, 4, 6, where the defaults would give 0, 8, 16, 24.
    Loaded m(f, "pixart_pos_embed_base_size=4;pixart_interpolation_scale=0.5");
    ASSERT_TRUE(m.runner);
    EXPECT_EQ(m.runner->config.out_channels, 4);
    EXPECT_EQ(m.runner->config.context_dim, 32);
    expect_equals_numpy(m, "base=4 scale=0.5");
}

TEST(PixArtModel, LargeNegativeMaskEqualsDroppingTheToken) {
    Loaded m(dv_fixture::PixArtFixture{});
    ASSERT_TRUE(m.runner);
    dv::Tensor<float> x       = flux_test::seeded({ 6, 6, 4, 1 }, 31);
    dv::Tensor<float> context = flux_test::seeded({ 64, 5 }, 32, 3.0f);
    dv::Tensor<float> t       = dv::Tensor<float>::from_vector({ 400.0f });
    // The mask is not a set of 0/1 flags: 0 keeps a token and a large negative value removes it.
    // This one keeps all five and gives the baseline for the last check in the loop.
    dv::Tensor<float> none({ 5 });
    const dv::Tensor<float> all = m.runner->compute(2, x, t, context, none);
    for (int drop : { 0, 3 }) {
        SCOPED_TRACE(drop);
        dv::Tensor<float> mask({ 5 });
        mask[drop]                    = -1e9f;
        const dv::Tensor<float> got   = m.runner->compute(2, x, t, context, mask);
        // The reference gets the full context and no mask, and removes the token itself.
        const dv::Tensor<float> want  = m.reference(x, t, context, {}, "drop=" + std::to_string(drop));
        ASSERT_FALSE(got.empty());
        EXPECT_TRUE(close_to(got, want, 1e-4));
        // The bound is ten times looser than the one above, so the change caused by the mask
        // cannot be mistaken for the error allowed there.
        EXPECT_FALSE(close_to(got, all, 1e-3));  // the token mattered
    }
}

TEST(PixArtModel, OneCutMarkPerBlock) {
    Loaded m(dv_fixture::PixArtFixture{});
    ASSERT_TRUE(m.runner);
    dv::Tensor<float> x       = flux_test::seeded({ 4, 4, 4, 1 }, 21);
    dv::Tensor<float> context = flux_test::seeded({ 64, 3 }, 22);
    dv::Tensor<float> t       = dv::Tensor<float>::from_vector({ 500.0f });
    // build_graph needs the compute context, and the nodes are read before it is freed at the end.
    // The graph is only inspected here, never computed.
    m.runner->alloc_compute_ctx();
    dade_cgraph *         gf = m.runner->build_graph(x, t, context, {});
    std::set<std::string> marks;
    for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
        const std::string name = dade_graph_node(gf, i)->name;
        // rfind with start 0 tests for a prefix without searching the rest of the name.
        if (name.rfind(dv::dade_graph_cut::kCutPrefix, 0) == 0) {
            marks.insert(name.substr(dv::dade_graph_cut::kCutPrefixLength));
        }
    }
    // The fixture has two blocks, hence two marks. Comparing sets makes the order of the nodes
    // irrelevant.
    EXPECT_EQ(marks, (std::set<std::string>{ "pixart.blocks.0|h|", "pixart.blocks.1|h|" }));
    m.runner->free_compute_ctx();
}

TEST(PixArtRunner, RefusesWhatTheModelCannotTake) {
    Loaded m(dv_fixture::PixArtFixture{});
    ASSERT_TRUE(m.runner);
    struct Case {
        const char *      name;
        dv::Tensor<float> x, context, mask;
        std::string       message;
    };
    // Each row breaks one rule and keeps the rest valid. In mask_not_a_row the mask does hold
    // three values, but as [1, 3], so the shape is checked and not just the count. In
    // below_a_patch a width of 1 gives 1 / 2 = 0 patches.
    const std::vector<Case> cases = {
        { "mask_length", flux_test::seeded({ 4, 4, 4, 1 }, 1), flux_test::seeded({ 64, 3 }, 2),
          flux_test::seeded({ 4 }, 3),
          "pixart: caption mask [4] does not hold one value for each of the 3 caption tokens" },
        { "mask_not_a_row", flux_test::seeded({ 4, 4, 4, 1 }, 1), flux_test::seeded({ 64, 3 }, 2),
          flux_test::seeded({ 1, 3 }, 3),
          "pixart: caption mask [1, 3] does not hold one value for each of the 3 caption tokens" },
        { "no_context", flux_test::seeded({ 4, 4, 4, 1 }, 1), {}, {},
          "pixart: the caption features are required: every block attends to them" },
        { "context_width", flux_test::seeded({ 4, 4, 4, 1 }, 1), flux_test::seeded({ 63, 3 }, 2), {},
          "pixart: context [63, 3] is not [64, L, 1]" },
        { "channels", flux_test::seeded({ 4, 4, 16, 1 }, 1), flux_test::seeded({ 64, 3 }, 2), {},
          "pixart: x [4, 4, 16, 1] is not a latent [W, H, 4, 1]" },
        { "batch", flux_test::seeded({ 4, 4, 4, 2 }, 1), flux_test::seeded({ 64, 3 }, 2), {},
          "pixart: x [4, 4, 4, 2]: x->ne[3] == 1 failed (one latent per call)" },
        { "below_a_patch", flux_test::seeded({ 1, 4, 4, 1 }, 1), flux_test::seeded({ 64, 3 }, 2), {},
          "pixart: x [1, 4, 4, 1] is smaller than one 2 x 2 patch" },
    };
    dv::Tensor<float> t = dv::Tensor<float>::from_vector({ 500.0f });
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture log;
        // Unlike detection, compute does not throw: a refusal is an empty tensor plus one error
        // line. The same runner therefore serves all rows, each of which has its own log capture.
        EXPECT_TRUE(m.runner->compute(2, k.x, t, k.context, k.mask).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, k.message), 1u);
    }
}

} // namespace test_pixart
