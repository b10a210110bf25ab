// The MiniT2I network: detection as a table of catalogues with its debug
// line and the bounded block parser; the MLP widths of the stored ratio;
// the sizes refused at construction; the position tables' known values;
// the tiny network against tests/reference/minit2i_reference.py (numpy),
// which reads the files the tests write; the position cache (one upload
// per key, rebuilt for a new text length or circular flag); an output
// that no timestep changes and that an all-zero mask makes independent of
// the prompt; the graph-cut marks; the runner's refusals.

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"
#include "support/recording_residency.h"
#include "support/tensor_catalogue.h"

#include "core/graph_cut.h"
#include "model/diffusion/minit2i/minit2i_runner.h"
#include "model_loader.h"

#include <bit>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_minit2i {

using block_test::close_to;
using dv_test::catalogue;
using dv_test::CatalogueEntry;
using dv_test::LogCapture;
using MiniT2I::MiniT2IConfig;

// The same prefix names the catalogue entries, the tensors of the fixture file and the weights the
// runner loads. Changing it in one of these places would leave the others looking for names that
// are not there.
const std::string kPrefix = "model.diffusion_model.model.net";

std::string P(const std::string & n) {
    return kPrefix + "." + n;
}

// Each case gives the entries in the order the detector meets them, and several results depend on
// that order. Cases that leave a field alone repeat its default, so the row "empty" is the list of
// defaults.
TEST(MiniT2IConfig, DetectionTable) {
    struct Case {
        const char *                name;
        std::vector<CatalogueEntry> entries;
        // The columns follow the order of the checks in the loop below. All but the name and the
        // entries are plain int64_t, so two swapped numbers in a row still compile.
        int64_t hidden, heads, head_dim, doubles, texts, patch, in_channels;
    };
    // A block count is the highest index plus one: index 0 gives 1, index 22 gives 23 and index 3
    // gives 4. Width 1248 goes with 24 heads of 52 once a double block is present; without one the
    // heads stay at 12 of 64 and the count becomes 23, not 17. A final layer of 768 outputs is 3
    // channels of a 16 x 16 patch.
    const std::vector<Case> cases = {
        { "empty", {}, 768, 12, 64, 17, 2, 16, 3 },
        { "width_1248", { { P("double_blocks.0.img_qkv.weight"), { 1248, 3744 } } }, 1248, 24, 52, 1, 2, 16, 3 },
        { "width_1248_no_blocks", { { P("final_layer.linear.weight"), { 1248, 768 } } }, 1248, 12, 64, 23, 2, 16, 3 },
        { "width_1024", { { P("double_blocks.0.img_qkv.weight"), { 1024, 3072 } } }, 1024, 16, 64, 1, 2, 16, 3 },
        // indices 22 and 3, in either order
        { "indices", { { P("txt_preamble_blocks.3.qkv.weight"), { 8 } }, { P("double_blocks.22.x"), { 8 } } }, 768, 12,
          64, 23, 4, 16, 3 },
        { "indices_reversed", { { P("double_blocks.22.x"), { 8 } }, { P("txt_preamble_blocks.3.qkv.weight"), { 8 } } },
          768, 12, 64, 23, 4, 16, 3 },
        { "final_in_channels", { { P("final_layer.linear.weight"), { 768, 768 } } }, 768, 12, 64, 17, 2, 16, 3 },
        // the later tensor wins: final_layer first with the default patch
        { "patch_8_after_final",
          { { P("final_layer.linear.weight"), { 768, 256 } },
            { P("img_embedder.proj1.weight"), { 8, 8, 4, 128 } } },
          768, 12, 64, 17, 2, 8, 4 },
        // a zero patch before the final layer leaves the channels alone
        { "zero_patch",
          { { P("img_embedder.proj1.weight"), { 0, 0, 3, 128 } }, { P("final_layer.linear.weight"), { 768, 768 } } },
          768, 12, 64, 17, 2, 0, 3 },
        // a matching suffix of another rank has no effect
        { "wrong_rank", { { P("txt_embedder.weight"), { 64, 32, 1 } } }, 768, 12, 64, 17, 2, 16, 3 },
    };
    for (const Case & k : cases) {
        // The cases share the same checks, so the trace is what tells which row failed.
        SCOPED_TRACE(k.name);
        const MiniT2IConfig c = MiniT2IConfig::detect_from_weights(catalogue(k.entries), kPrefix);
        EXPECT_EQ(c.hidden_size, k.hidden);
        EXPECT_EQ(c.heads, k.heads);
        EXPECT_EQ(c.head_dim, k.head_dim);
        EXPECT_EQ(c.double_blocks, k.doubles);
        EXPECT_EQ(c.txt_blocks, k.texts);
        EXPECT_EQ(c.patch, k.patch);
        EXPECT_EQ(c.in_channels, k.in_channels);
    }
    // The context width is not a column of the table. It is the first dimension of the
    // two-dimensional weight, 64 here, and not the 32.
    EXPECT_EQ(MiniT2IConfig::detect_from_weights(catalogue({ { P("txt_embedder.weight"), { 64, 32 } } }), kPrefix)
                  .context_dim,
              64);
}

// The capture lives in its own scope, so it has ended before the refused index is tried. The
// expected line shows that an empty catalogue is still reported, once, with the defaults.
TEST(MiniT2IConfig, LogLineAndBoundedIndices) {
    {
        LogCapture log;
        MiniT2IConfig::detect_from_weights(catalogue({}), kPrefix);
        EXPECT_EQ(log.count(DV_LOG_DEBUG, "minit2i: hidden_size=768, txt_hidden_size=768, heads=12, head_dim=64, "
                                          "double_blocks=17, txt_blocks=2, patch=16, in_channels=3"),
                  1u);
    }
    // Index 4096 is the first one refused. The message must carry the full tensor name, prefix
    // included. Without a throw the ADD_FAILURE fails the test; an exception of another type
    // leaves the handler and fails it too.
    try {
        MiniT2IConfig::detect_from_weights(catalogue({ { P("double_blocks.4096.img_qkv.bias"), { 8 } } }), kPrefix);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()), "block index in '" + P("double_blocks.4096.img_qkv.bias") +
                                             "' is not below 4096");
    }
}

// The ratio is compared by its bits because the widths are cut to whole numbers. It lies close to
// 8/3, and 768 * 8/3 is exactly 2048, so a slightly smaller ratio would give 2047. Width 1024
// shows the cut: about 2730.7 becomes 2730, not 2731.
TEST(MiniT2IConfig, MlpWidthsOfTheStoredRatio) {
    EXPECT_EQ(std::bit_cast<uint32_t>(MiniT2I::mlp_ratio_default()), 0x402aab36u);
    EXPECT_EQ(MiniT2I::mlp_width(768, MiniT2I::mlp_ratio_default()), 2048);
    EXPECT_EQ(MiniT2I::mlp_width(1248, MiniT2I::mlp_ratio_default()), 3328);
    EXPECT_EQ(MiniT2I::mlp_width(1024, MiniT2I::mlp_ratio_default()), 2730);
    // The layer does not keep the width it is given: 2730 is raised to 2736. Both w1 and w3
    // produce that width and w2 takes it back to 1024, so the three must agree.
    MiniT2I::SwiGLUMlp       m(1024, 2730);
    dade_init_params         p = { 256 * 1024 * 1024, nullptr, true };
    dade_context *           c = dade_init(p);
    m.init(c, TensorStorageMap{}, "m");
    std::map<std::string, dade_tensor *> t;
    m.get_param_tensors(t, "m");
    // Three tensors mean weights without biases. The count is asserted before the lookups because
    // t[name] creates a null entry for a name that is missing, and the lines below read through
    // the pointer.
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t["m.w1.weight"]->ne[1], 2736);
    EXPECT_EQ(t["m.w3.weight"]->ne[1], 2736);
    EXPECT_EQ(t["m.w2.weight"]->ne[0], 2736);
    EXPECT_EQ(t["m.w2.weight"]->ne[1], 1024);
    // The map holds raw pointers to tensors created in this context, so it is released after the
    // last of them is read.
    dade_free(c);
}

// Each config starts from the defaults and breaks one rule, so the message shows which check of
// validate() answered.
TEST(MiniT2IConfig, SizesNoNetworkCanBeBuiltFromAreRefused) {
    struct Case {
        const char *  name;
        MiniT2IConfig c;
        std::string   message;
    };
    MiniT2IConfig odd;
    // Both widths are set together. With hidden_size alone changed, the streams would differ as
    // well and a second rule would be broken. 770 leaves 2 when divided by 4.
    odd.hidden_size = odd.txt_hidden_size = 770;
    MiniT2IConfig head;
    // 54 is 4 * 13 + 2. Twelve heads of 54 do not make 768 either, yet the expected message is the
    // one about the rotary table.
    head.head_dim = 54;
    MiniT2IConfig txt;
    txt.txt_hidden_size = 512;
    MiniT2IConfig patch;
    // Detection lets a zero patch through, as its table shows; validate() is where it is turned
    // down.
    patch.patch = 0;
    const std::vector<Case> cases = {
        { "hidden_not_of_4", odd, "minit2i: hidden_size 770 is not a multiple of 4 (the sine-cosine table)" },
        { "head_not_of_4", head, "minit2i: head_dim 54 is not a multiple of 4 (the image rotary table)" },
        { "streams_differ", txt,
          "minit2i: txt_hidden_size 512 differs from hidden_size 768; the streams are joined for the final layer" },
        { "zero_patch", patch, "minit2i: patch 0 is below 1; no network can be built from it" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        try {
            k.c.validate();
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()), k.message);
        }
    }
}

// -- the position tables --

TEST(MiniT2IPositions, KnownValues) {
    // A 1 x 1 grid has the single position (0, 0), so each sine is 0 and each cosine is 1. The 16
    // values are four sines and four cosines for one axis, then the same for the other, which is
    // why the width has to divide by 4.
    const std::vector<float> g1 = MiniT2I::make_2d_sincos_pos_embed(1, 16);
    EXPECT_EQ(g1, (std::vector<float>{ 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1 }));
    // text token 0: the identity for each of the 32 pairs
    const std::vector<float> t = MiniT2I::make_text_rope(3, 64);
    ASSERT_EQ(t.size(), size_t(3 * 32 * 4));
    for (size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(std::vector<float>(t.begin() + 4 * i, t.begin() + 4 * i + 4), (std::vector<float>{ 1, 0, 0, 1 }));
    }
    // Token 1 starts at 32 * 4 = 128, its pair 1 four floats later, and element 2 of the matrix is
    // the positive sine. At position 1 the angle is the frequency itself, 10000 to the power
    // -2/64.
    EXPECT_FLOAT_EQ(t[128 + 4 * 1 + 2], sinf(1.0f / powf(10000.0f, 2.0f / 64.0f)));
    // image token (y = 1, x = 0) of a 2 x 2 grid: rows turn the first 16
    // pairs by omega_i, the last 16 are the identity
    const Rope::Embedding v = MiniT2I::make_vision_rope(2, 64);
    ASSERT_EQ(v.values.size(), size_t(4 * 32 * 4));
    // Tokens run along a row first, so (y = 1, x = 0) is token 1 * 2 + 0 = 2, and each token takes
    // 32 * 4 floats.
    const float * row = v.values.data() + 2 * 32 * 4;
    for (int i = 0; i < 16; ++i) {
        // Each axis owns half of the head width, hence the divisor 32 and not 64. At row 1 the
        // angle equals omega_i.
        const float w = 1.0f / powf(10000.0f, float(2 * i) / 32.0f);
        EXPECT_FLOAT_EQ(row[4 * i + 0], cosf(w));
        EXPECT_FLOAT_EQ(row[4 * i + 2], sinf(w));
        // Column 0 turns nothing. The exact comparison holds even if the negated sine is -0,
        // because -0 equals 0 as a float.
        EXPECT_EQ(std::vector<float>(row + 4 * (16 + i), row + 4 * (16 + i) + 4), (std::vector<float>{ 1, 0, 0, 1 }));
    }
    // An id is (0, y, x): the first axis stays at 0 here and has no frequency. The 32 frequencies
    // are 16 for the rows, axis 1, followed by 16 for the columns, axis 2.
    EXPECT_EQ(v.ids[2], (std::vector<float>{ 0, 1, 0 }));
    ASSERT_EQ(v.frequencies.size(), 32u);
    EXPECT_EQ(v.frequencies[0].axis, 1);
    EXPECT_EQ(v.frequencies[16].axis, 2);
}

// -- the network --

struct Loaded : flux_test::LoadedRunner<MiniT2I::MiniT2IRunner> {
    // The weights file and the inputs for the numpy script are both written in this directory, so
    // it has to last as long as the fixture.
    block_test::TempDir dir;
    std::string         path;

    // ASSERT macros cannot be used in a constructor, because they return a value-less result. A
    // failed write therefore records a failure and leaves the runner null, and each test asserts
    // m.runner before it goes on.
    explicit Loaded(const dv_fixture::MiniT2IFixture & f) {
        path = dir.path + "/w.safetensors";
        std::string error;
        if (!dv_fixture::write_fixture_file(path, dv_fixture::minit2i_tensors(f, kPrefix), 47, &error)) {
            ADD_FAILURE() << error;
            return;
        }
        weights = flux_test::load_runner(path, kPrefix, cpu, *manager, true, runner,
                                         [&](const TensorStorageMap & stored) {
                                             return std::make_unique<MiniT2I::MiniT2IRunner>(cpu, stored, kPrefix,
                                                                                             manager);
                                         });
    }
    // The body of this destructor runs before the base class releases its members, so the runner
    // is ended while they still exist. The check covers a constructor that returned early.
    ~Loaded() {
        if (runner) {
            runner->runner_end();
        }
    }

    // Runs the numpy script on the same weights file and the same inputs as the runner. The
    // timestep is fixed at 0.5, the default of run(). If the inputs cannot be written, the result
    // is an empty tensor.
    dv::Tensor<float> reference(const dv::Tensor<float> & x, const dv::Tensor<float> & context,
                                const dv::Tensor<float> & mask) {
        const std::string ipath = flux_test::write_model_inputs(dir.path, x, context, dv::Tensor<float>::from_vector({ 0.5f }),
                                                                {}, { { "mask", DADE_TYPE_F32, mask } });
        if (ipath.empty()) {
            return {};
        }
        return flux_test::reference_out("minit2i_reference.py", "model " + path + " " + ipath);
    }

    dv::Tensor<float> run(const dv::Tensor<float> & x, const dv::Tensor<float> & context,
                          const dv::Tensor<float> & mask, float t = 0.5f) {
        dv::Tensor<float> ts = dv::Tensor<float>::from_vector({ t });
        return runner->compute(2, x, ts, context, mask);
    }
};

// The length is taken before the vector is moved from; reading v.size() inside the return
// statement could see the emptied vector.
dv::Tensor<float> mask_of(std::vector<float> v) {
    const int64_t n = int64_t(v.size());
    return dv::Tensor<float>({ n }, std::move(v));
}

TEST(MiniT2IModel, EqualsNumpy) {
    Loaded m(dv_fixture::MiniT2IFixture{});
    ASSERT_TRUE(m.runner);
    EXPECT_EQ(m.runner->get_desc(), "MiniT2I");
    // These sizes are read back from the file that was just written, so they check detection on
    // stored tensors before any output is compared. 128 over 2 heads keeps the head width at 64.
    EXPECT_EQ(m.runner->config.hidden_size, 128);
    EXPECT_EQ(m.runner->config.heads, 2);
    EXPECT_EQ(m.runner->config.double_blocks, 1);
    EXPECT_EQ(m.runner->config.txt_blocks, 1);
    struct Case {
        const char *       name;
        int64_t            side, L;
        std::vector<float> mask;
    };
    // With a patch of 16, side 32 gives 2 x 2 image tokens and side 48 gives 3 x 3. The first case
    // masks half of its prompt; the second has the shortest prompt used here, one token.
    const std::vector<Case> cases = {
        { "grid_2", 32, 4, { 1, 1, 0, 0 } },
        { "grid_3_one_token", 48, 1, { 1 } },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        const dv::Tensor<float> x       = flux_test::seeded({ k.side, k.side, 3, 1 }, 51);
        const dv::Tensor<float> context = flux_test::seeded({ 64, k.L }, 52);
        const dv::Tensor<float> mask    = mask_of(k.mask);
        DiffusionParams         p;
        // DiffusionParams takes addresses, so the inputs are copied into named variables that
        // outlive the compute call.
        dv::Tensor<float>       xx = x, cc = context, mm = mask, ts = dv::Tensor<float>::from_vector({ 0.5f });
        p.x         = &xx;
        p.timesteps = &ts;
        p.context   = &cc;
        p.extra     = MiniT2IExtra{ &mm };
        // This goes through the DiffusionParams overload, while run() in the other tests passes
        // the tensors one by one. An empty result means a refused or failed run and is ruled out
        // before the shapes are compared.
        const dv::Tensor<float> got  = m.runner->compute(2, p);
        const dv::Tensor<float> want = m.reference(x, context, mask);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.shape(), x.shape());
        EXPECT_TRUE(close_to(got, want, 1e-4));
    }
}

TEST(MiniT2IModel, TimestepsAndAZeroMaskedPromptDoNotReachTheOutput) {
    Loaded m(dv_fixture::MiniT2IFixture{});
    ASSERT_TRUE(m.runner);
    const dv::Tensor<float> x = flux_test::seeded({ 32, 32, 3, 1 }, 61);
    const dv::Tensor<float> a = flux_test::seeded({ 64, 3 }, 62), b = flux_test::seeded({ 64, 3 }, 63);
    const dv::Tensor<float> ones = mask_of({ 1, 1, 1 }), zeros = mask_of({ 0, 0, 0 });
    const dv::Tensor<float> base = m.run(x, a, ones, 0.1f);
    ASSERT_FALSE(base.empty());
    // Compared bit for bit: any use of the timestep, however small, would show between 0.1 and
    // 0.9.
    EXPECT_EQ(m.run(x, a, ones, 0.9f).values(), base.values());
    // This run uses t = 0.5 and the base used 0.1. The line above has shown that the timestep
    // changes nothing, so the difference comes from the prompt.
    EXPECT_FALSE(close_to(m.run(x, b, ones), base, 1e-3));  // the prompt matters with the mask on
    EXPECT_EQ(m.run(x, a, zeros).values(), m.run(x, b, zeros).values());
}

TEST(MiniT2IModel, OneUploadPerCacheKey) {
    Loaded m(dv_fixture::MiniT2IFixture{});
    ASSERT_TRUE(m.runner);
    const dv::Tensor<float> x = flux_test::seeded({ 32, 32, 3, 1 }, 71);
    const dv::Tensor<float> c3 = flux_test::seeded({ 64, 3 }, 72), c5 = flux_test::seeded({ 64, 5 }, 73);
    const dv::Tensor<float> m3 = mask_of({ 1, 1, 1 }), m5 = mask_of({ 1, 1, 1, 1, 0 });
    // The second run repeats the key of the first, so the counter must still read 1.
    ASSERT_FALSE(m.run(x, c3, m3).empty());
    ASSERT_FALSE(m.run(x, c3, m3).empty());
    EXPECT_EQ(m.runner->position_cache_uploads, 1u);
    ASSERT_FALSE(m.run(x, c5, m5).empty());  // a new text length rebuilds all three
    EXPECT_EQ(m.runner->position_cache_uploads, 2u);
    // The 32 x 32 image has 4 tokens. The joint table covers text and image, 5 + 4 = 9 rows; the
    // masked fifth text token keeps its row, since the length counts and not the mask.
    EXPECT_EQ(m.runner->pos_embed->ne[1], 4);
    EXPECT_EQ(m.runner->joint_pe->ne[3], 5 + 4);
    // The flag is set on the live runner between runs. The first run after it rebuilds and the
    // second reuses, so two runs add one upload.
    m.runner->circular_x_enabled = true;  // the flag changes: once
    ASSERT_FALSE(m.run(x, c5, m5).empty());
    ASSERT_FALSE(m.run(x, c5, m5).empty());
    EXPECT_EQ(m.runner->position_cache_uploads, 3u);
    // The text is unchanged here, but the image grows from 2 x 2 to 3 x 3 tokens, which is a new
    // key as well.
    ASSERT_FALSE(m.run(flux_test::seeded({ 48, 48, 3, 1 }, 74), c5, m5).empty());
    EXPECT_EQ(m.runner->position_cache_uploads, 4u);
}

// Each text block leaves one mark and each double block two, one for x and one for txt: 2 * 1 + 17
// * 2 = 36. The small width keeps a network of this depth cheap, and one head of 64 keeps the head
// width.
TEST(MiniT2IModel, ThirtySixCutMarksForTwoTextAndSeventeenDoubleBlocks) {
    dv_fixture::MiniT2IFixture f;
    f.txt_blocks    = 2;
    f.double_blocks = 17;
    f.hidden_size   = 64;
    f.heads         = 1;
    Loaded m(f);
    ASSERT_TRUE(m.runner);
    const dv::Tensor<float> x = flux_test::seeded({ 16, 16, 3, 1 }, 81);
    const dv::Tensor<float> c = flux_test::seeded({ 64, 2 }, 82);
    const dv::Tensor<float> k = mask_of({ 1, 1 });
    // The graph is built but not run, so the steps that compute() would take around it are done by
    // hand: open the context, prepare, build, and free at the end.
    m.runner->alloc_compute_ctx();
    m.runner->prepare_build_in_tensor_before();  // the ones of the text mask
    dade_cgraph *         gf = m.runner->build_graph(x, dv::Tensor<float>::from_vector({ 0.0f }), c, k);
    // A set, so a name that occurs on several nodes counts once.
    std::set<std::string> marks;
    for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
        const std::string name = dade_graph_node(gf, i)->name;
        // rfind with position 0 tests for a prefix without searching the rest of the name.
        if (name.rfind(dv::dade_graph_cut::kCutPrefix, 0) == 0) {
            marks.insert(name);
        }
    }
    EXPECT_EQ(marks.size(), 36u);
    EXPECT_EQ(marks.count(std::string(dv::dade_graph_cut::kCutPrefix) + "minit2i.double_blocks.0|x|"), 1u);
    EXPECT_EQ(marks.count(std::string(dv::dade_graph_cut::kCutPrefix) + "minit2i.double_blocks.0|txt|"), 1u);
    EXPECT_EQ(marks.count(std::string(dv::dade_graph_cut::kCutPrefix) + "minit2i.txt_preamble_blocks.1|txt|"), 1u);
    // The nodes are read before this call, as the graph was built in the context it frees.
    m.runner->free_compute_ctx();
}

TEST(MiniT2IRunner, RefusesWhatTheNetworkCannotTake) {
    Loaded m(dv_fixture::MiniT2IFixture{});
    ASSERT_TRUE(m.runner);
    struct Case {
        const char *      name;
        dv::Tensor<float> x, context, mask;
        std::string       message;
    };
    // Each case breaks one rule. 32 and 48 are both multiples of 16, so "not_square" fails on
    // shape alone; 40 is 2 * 16 + 8 and fails on alignment alone. The mask must have one value for
    // each of the two context tokens.
    const std::vector<Case> cases = {
        { "not_square", flux_test::seeded({ 32, 48, 3, 1 }, 1), flux_test::seeded({ 64, 2 }, 2), mask_of({ 1, 1 }),
          "minit2i: x [32, 48, 3, 1] is not a square image with sides a multiple of the patch 16" },
        { "unaligned", flux_test::seeded({ 40, 40, 3, 1 }, 1), flux_test::seeded({ 64, 2 }, 2), mask_of({ 1, 1 }),
          "minit2i: x [40, 40, 3, 1] is not a square image with sides a multiple of the patch 16" },
        { "mask_length", flux_test::seeded({ 32, 32, 3, 1 }, 1), flux_test::seeded({ 64, 2 }, 2), mask_of({ 1 }),
          "minit2i: text mask [1] is not [2, 1]" },
        { "context_width", flux_test::seeded({ 32, 32, 3, 1 }, 1), flux_test::seeded({ 32, 2 }, 2), mask_of({ 1, 1 }),
          "minit2i: context [32, 2] is not [64, L, 1]" },
        { "channels", flux_test::seeded({ 32, 32, 4, 1 }, 1), flux_test::seeded({ 64, 2 }, 2), mask_of({ 1, 1 }),
          "minit2i: x [32, 32, 4, 1] is not an image [W, H, 3, N]" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture log;
        // A refusal is an empty result and one error line, not an exception. The capture is made
        // anew for each case, so earlier messages do not count.
        EXPECT_TRUE(m.run(k.x, k.context, k.mask).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, k.message), 1u);
    }
    LogCapture      log;
    DiffusionParams p;
    // None of the pointers is set. One message names all the required inputs, instead of one
    // message for each.
    EXPECT_TRUE(m.runner->compute(2, p).empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR, "minit2i: x, timesteps, context and the text mask are required"), 1u);
}

} // namespace test_minit2i
