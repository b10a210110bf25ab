// Krea 2: detection from tensor names and shapes as a table (map order
// decides out_channels, the head width gives the heads and the rotary
// axes) and its debug line; the sizes a runner refuses at construction; the
// SwiGLU widths; the norm's adapter name; the model against
// tests/reference/krea2_reference.py (numpy, which reads the weights and
// inputs files the tests write) with and without reference latents, an odd
// latent cropped back, the flash path within half precision; the split
// modulation at timestep 0 against the uniform one; segments cut at the
// marks; the runner's refusals of inputs it cannot take.

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"
#include "support/tensor_catalogue.h"

#include "core/weight_adapter.h"
#include "model/diffusion/krea2/krea2_runner.h"
#include "model_loader.h"

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_krea2 {

using block_test::close_to;
using dv_test::catalogue;
using dv_test::LogCapture;
using Krea2::Krea2Config;

// Has no trailing dot. P() adds the separator, and detect_from_weights is given the prefix in this
// bare form, so a dot here would double up in every name P() builds.
const std::string kPrefix = "model.diffusion_model";

std::string P(const std::string & n) {
    return kPrefix + "." + n;
}

// -- configuration --

TEST(Krea2Config, DetectionTable) {
    // One row of detection input and the fields it must lead to. rope_dim and patch_size have no
    // column: the first is checked as the sum of axes, the second is 2 in each row.
    struct Case {
        const char *                        name;
        std::vector<dv_test::CatalogueEntry> entries;
        // The rows fill these seven by position, so 16, 32, 6144, 1, 48, 12, 20 reads as channels
        // 16, out_channels 32, features 6144, one layer, 48 heads, 12 kv heads and 20 text heads.
        int64_t channels, out_channels, features, layers, heads, kv_heads, text_heads;
        std::vector<int32_t> axes;
    };
    // A first.weight of { 64, 6144 } gives 64 / (2 x 2) = 16 channels and 6144 / 128 = 48 heads; a
    // last.linear.weight of 128 gives 128 / 4 = 32 out_channels. In heads_and_text_head the wk
    // width gives 1536 / 128 = 12 kv heads and the text head 2560 / 64 = 40 text heads. With a gap
    // the layer count is the highest block index plus one, 5 + 1 = 6, and "blocks.9" with nothing
    // after the number does not count. The axes are a quarter and twice three eighths of the head:
    // 96 gives 24, 36, 36.
    const std::vector<Case> cases = {
        { "first_only", { { P("first.weight"), { 64, 6144 } } }, 16, 16, 6144, 1, 48, 12, 20, { 32, 48, 48 } },
        // map order decides: the later of the two rules sets out_channels
        { "last_after_first", { { P("first.weight"), { 64, 6144 } }, { P("last.linear.weight"), { 6144, 128 } } },
          16, 32, 6144, 1, 48, 12, 20, { 32, 48, 48 } },
        { "first_after_last", { { P("last.linear.weight"), { 6144, 128 } }, { P("first.weight"), { 64, 6144 } } },
          16, 16, 6144, 1, 48, 12, 20, { 32, 48, 48 } },
        // the text head width sets the text heads only, never the main ones
        { "heads_and_text_head",
          { { P("first.weight"), { 64, 6144 } },
            { P("blocks.0.attn.qknorm.qnorm.scale"), { 128 } },
            { P("blocks.0.attn.wk.weight"), { 6144, 1536 } },
            { P("txtfusion.layerwise_blocks.0.attn.qknorm.qnorm.scale"), { 64 } } },
          16, 16, 6144, 1, 48, 12, 40, { 32, 48, 48 } },
        { "blocks_with_a_gap",
          { { P("blocks.0.x.w"), {} }, { P("blocks.1.x.w"), {} }, { P("blocks.5.x.w"), {} }, { P("blocks.9"), {} } },
          16, 16, 6144, 6, 48, 12, 20, { 32, 48, 48 } },
        { "width_3072_heads_24",
          { { P("first.weight"), { 64, 3072 } }, { P("blocks.0.attn.qknorm.qnorm.scale"), { 128 } } },
          16, 16, 3072, 1, 24, 12, 20, { 32, 48, 48 } },
        { "head_96", { { P("first.weight"), { 64, 2304 } }, { P("blocks.0.attn.qknorm.qnorm.scale"), { 96 } } },
          16, 16, 2304, 1, 24, 12, 20, { 24, 36, 36 } },
        // a one-dimensional first.weight is no rule's tensor
        { "wrong_rank", { { P("first.weight"), { 64 } } }, 16, 16, 6144, 1, 48, 12, 20, { 32, 48, 48 } },
    };
    for (const Case & k : cases) {
        // The rows share the same assertions, so a failure can only be told apart by the row name
        // added here.
        SCOPED_TRACE(k.name);
        const Krea2Config c = Krea2Config::detect_from_weights(catalogue(k.entries), kPrefix);
        EXPECT_EQ(c.channels, k.channels);
        EXPECT_EQ(c.out_channels, k.out_channels);
        EXPECT_EQ(c.features, k.features);
        EXPECT_EQ(c.layers, k.layers);
        EXPECT_EQ(c.heads, k.heads);
        EXPECT_EQ(c.kv_heads, k.kv_heads);
        EXPECT_EQ(c.text_heads, k.text_heads);
        EXPECT_EQ(c.axes_dim, k.axes);
        // The three axes together fill one head: 32 + 48 + 48 = 128, and 24 + 36 + 36 = 96 for the
        // narrower one.
        EXPECT_EQ(c.rope_dim, k.axes[0] + k.axes[1] + k.axes[2]);
        EXPECT_EQ(c.patch_size, 2);
    }
}

TEST(Krea2Config, TextSizesAndTheDebugLine) {
    // Must exist before the detection runs, because the debug line is written during that call.
    LogCapture        log;
    // With an empty prefix the names start directly at "txtfusion", with no leading dot. The
    // projector's 12 is the layer count and the prenorm's 64 the text width; a head of 16 then
    // gives 64 / 16 = 4 text heads and the wk width 32 / 16 = 2 text kv heads.
    const Krea2Config c = Krea2Config::detect_from_weights(
        catalogue({ { "txtfusion.projector.weight", { 12, 1 } },
                    { "txtfusion.layerwise_blocks.0.prenorm.scale", { 64 } },
                    { "txtfusion.layerwise_blocks.0.attn.qknorm.qnorm.scale", { 16 } },
                    { "txtfusion.layerwise_blocks.0.attn.wk.weight", { 64, 32 } } }),
        "");
    EXPECT_EQ(c.text_layers, 12);
    EXPECT_EQ(c.text_dim, 64);
    EXPECT_EQ(c.text_heads, 4);
    EXPECT_EQ(c.text_kv_heads, 2);
    // The whole line is matched, so it also pins the values no tensor here sets: layers, features,
    // heads, kv_heads and channels stay at their defaults. The count of one rules out a line
    // logged twice.
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "krea2: layers=1, features=6144, heads=48, kv_heads=12, text_dim=64, "
                                      "text_layers=12, text_heads=4, text_kv_heads=2, channels=16"),
              1u);
}

TEST(Krea2Config, SizesNoModelCanTakeAreRefused) {
    // The message is the full text of the exception, computed sizes included, so a change to the
    // wording or to the arithmetic behind it shows up here.
    struct Case {
        const char *                         name;
        std::vector<dv_test::CatalogueEntry> entries;
        std::string                          message;
    };
    // Head counts are whole divisions, checked afterwards: 100 / 16 gives 6 and leaves 4, while 64
    // / 128 gives 0. The head of 8 divides 64 evenly, so that row gets as far as the minimum
    // width. In kv_not_dividing, 96 / 16 = 6 heads and 64 / 16 = 4 kv heads, and 6 is no multiple
    // of 4. A first.weight of 2 gives 2 / 4 = 0 channels, which also becomes out_channels.
    const std::vector<Case> cases = {
        { "head_not_dividing",
          { { P("first.weight"), { 64, 100 } }, { P("blocks.0.attn.qknorm.qnorm.scale"), { 16 } } },
          "krea2: features 100 is not a whole number of heads (heads 6)" },
        { "head_wider_than_width",
          { { P("first.weight"), { 64, 64 } }, { P("blocks.0.attn.qknorm.qnorm.scale"), { 128 } } },
          "krea2: features 64 is not a whole number of heads (heads 0)" },
        { "head_8", { { P("first.weight"), { 64, 64 } }, { P("blocks.0.attn.qknorm.qnorm.scale"), { 8 } } },
          "krea2: the head width 8 is below 16, too narrow for the three rotary axes" },
        { "kv_not_dividing",
          { { P("first.weight"), { 64, 96 } }, { P("blocks.0.attn.qknorm.qnorm.scale"), { 16 } },
            { P("blocks.0.attn.wk.weight"), { 96, 64 } } },
          "krea2: heads 6 is not a multiple of kv_heads 4" },
        { "no_channels", { { P("first.weight"), { 2, 64 } } },
          "krea2: features 64, channels 0, out_channels 0, text_dim 2560 and text_layers 12 must be positive" },
        { "text_head_not_dividing",
          { { P("txtfusion.layerwise_blocks.0.prenorm.scale"), { 100 } },
            { P("txtfusion.layerwise_blocks.0.attn.qknorm.qnorm.scale"), { 16 } } },
          "krea2: text_dim 100 is not a whole number of heads (text_heads 6)" },
    };
    // One backend serves all the rows and is freed after the last check, so nothing in the loop
    // may return early.
    dade_backend_t cpu = dv_backend_cpu_init();
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        try {
            // Each row has to throw inside this constructor, before the runner could need the
            // weight manager that is passed as null here.
            Krea2::Krea2Runner r(cpu, catalogue(k.entries), kPrefix, nullptr);
            // Reached only if the constructor did not throw. The failure is non-fatal, so the
            // other rows still run and the backend is still freed.
            ADD_FAILURE() << "built";
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()), k.message);
        }
    }
    // block numbers go through the bounded parser: index 4096 is refused
    // before a single block is declared
    EXPECT_THROW(Krea2Config::detect_from_weights(catalogue({ { P("blocks.4096.x"), {} } }), kPrefix),
                 std::runtime_error);
    // The largest index that is accepted. The layer count is the index plus one, so a lone block
    // 4095 makes 4096 layers.
    EXPECT_EQ(Krea2Config::detect_from_weights(catalogue({ { P("blocks.4095.x"), {} } }), kPrefix).layers, 4096);
    dade_backend_free(cpu);
}

TEST(Krea2Layers, SwiGLUWidths) {
    struct Case {
        int64_t dim, mult, hidden;
    };
    // The expected widths are two thirds of dim x mult, rounded up to a multiple of 128. 6144 x 4
    // x 2 / 3 is exactly 16384; 2560 x 4 x 2 / 3 is about 6827 and goes up to 6912; 100 x 1 gives
    // about 67 and goes up to 128.
    for (const Case & k : std::vector<Case>{ { 6144, 4, 16384 }, { 2560, 4, 6912 }, { 100, 1, 128 }, { 32, 4, 128 },
                                             { 64, 4, 256 } }) {
        EXPECT_EQ(Krea2::swiglu_hidden(k.dim, k.mult), k.hidden) << k.dim << " x " << k.mult;
    }
}

// -- the model --

// The tiny Krea 2 of the fixture writer loaded into a runner on the CPU.
struct Loaded : flux_test::LoadedRunner<Krea2::Krea2Runner> {
    // Kept as a member because the directory is needed after construction: reference() writes the
    // inputs into it and passes the weights file in it to the script.
    block_test::TempDir dir;
    std::string         path;

    // On a failed write the constructor returns with the runner still null, which is why each test
    // asserts m.runner before using it. ADD_FAILURE is used because gtest's fatal assertions
    // return from the function and cannot be used in a constructor.
    Loaded() {
        path = dir.path + "/w.safetensors";
        std::string error;
        if (!dv_fixture::write_fixture_file(path, dv_fixture::krea2_tensors(dv_fixture::Krea2Fixture{}, kPrefix), 77,
                                            &error)) {
            ADD_FAILURE() << error;
            return;
        }
        // The runner is built from the tensors stored in the file just written, so its sizes come
        // from detection and not from the fixture struct. The prefix has to be the one the fixture
        // names were written with.
        weights = flux_test::load_runner(path, kPrefix, cpu, *manager, true, runner,
                                         [&](const TensorStorageMap & stored) {
                                             return std::make_unique<Krea2::Krea2Runner>(cpu, stored, kPrefix, manager);
                                         });
    }
    // Runs before the base class members are destroyed, so the runner is ended while the manager
    // and the backend still exist. The check covers a constructor that gave up early.
    ~Loaded() {
        if (runner) {
            runner->runner_end();
        }
    }

    // Computes the expected output with the numpy script, from the same weights file the runner
    // was loaded from and the same inputs.
    dv::Tensor<float> reference(const dv::Tensor<float> & x, const dv::Tensor<float> & t,
                                const dv::Tensor<float> & context, const std::vector<dv::Tensor<float>> & refs,
                                const RefImageParams & rp) {
        // The argument order differs from this method's own: the context comes before the timestep
        // here.
        const std::string ipath = flux_test::write_model_inputs(dir.path, x, context, t, refs);
        // An empty path means the inputs could not be written. The empty tensor returned then has
        // no shape to match a real prediction.
        if (ipath.empty()) {
            return {};
        }
        // The options start with a space because they are appended straight to the inputs path.
        // The mode travels as the enum's integer value, so renumbering RefIndexMode means changing
        // the script as well.
        const std::string opts = std::string(" zero=") + (rp.force_ref_timestep_zero ? "1" : "0") + " mode=" +
                                 std::to_string(int(rp.ref_index_mode));
        return flux_test::reference_out("krea2_reference.py", "model " + path + " " + ipath + opts);
    }
};

// Sets just the two fields the tests vary; the others, pass_to_dit among them, keep their
// defaults.
RefImageParams ref_params(Rope::RefIndexMode mode, bool zero) {
    RefImageParams p;
    p.ref_index_mode          = mode;
    p.force_ref_timestep_zero = zero;
    return p;
}

TEST(Krea2Model, EqualsNumpy) {
    Loaded m;
    // Fatal on purpose, since the next line dereferences the runner.
    ASSERT_TRUE(m.runner);
    EXPECT_EQ(m.runner->get_desc(), "krea2");
    EXPECT_EQ(m.runner->config.heads, 2);
    EXPECT_EQ(m.runner->config.kv_heads, 1);
    EXPECT_EQ(m.runner->config.text_heads, 4);
    EXPECT_EQ(m.runner->config.text_kv_heads, 2);
    // The axes add up to 16, the narrowest head the constructor accepts, split by the same
    // proportions as the full size: 4, 6, 6.
    EXPECT_EQ(m.runner->config.axes_dim, (std::vector<int32_t>{ 4, 6, 6 }));
    struct Case {
        const char *         name;
        int64_t              W, H, L;
        float                t;
        // A flat list read two at a time: { 4, 4, 6, 2 } is a 4 x 4 reference followed by a 6 x 2
        // one.
        std::vector<int64_t> ref_sizes;  // W, H pairs
        Rope::RefIndexMode   mode;
        bool                 zero;
    };
    using M = Rope::RefIndexMode;
    // The odd row is padded from 5 x 7 to 6 x 8, which makes 3 x 4 = 12 image tokens. The last row
    // also has a reference with two odd sides, 3 x 5.
    const std::vector<Case> cases = {
        { "plain", 4, 4, 5, 0.65f, {}, M::FIXED, false },
        // padded by a column and a row, cropped back
        { "odd", 5, 7, 3, 0.3f, {}, M::FIXED, false },
        // two references side by side at one index, the step's modulation
        { "refs_fixed", 4, 6, 4, 0.8f, { 4, 4, 6, 2 }, M::FIXED, false },
        // one index each, the references modulated at timestep 0
        { "refs_increase_zero", 6, 4, 4, 0.8f, { 4, 4, 3, 5 }, M::INCREASE, true },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        dv::Tensor<float>              x       = flux_test::seeded({ k.W, k.H, 16, 1 }, 21);
        // Each prompt token carries the 12 encoder layers of width 64 in one row of 768 values; L
        // is the number of tokens.
        dv::Tensor<float>              context = flux_test::seeded({ 12 * 64, k.L }, 22);
        dv::Tensor<float>              t       = dv::Tensor<float>::from_vector({ k.t });
        std::vector<dv::Tensor<float>> refs;
        // Written as i + 1 < size so that an empty list ends the loop at once; size() - 1 would
        // wrap around on an unsigned zero.
        for (size_t i = 0; i + 1 < k.ref_sizes.size(); i += 2) {
            // i steps by two, so the seeds are 30 and 32. The references differ in content, which
            // lets a mix-up between them show in the output.
            refs.push_back(flux_test::seeded({ k.ref_sizes[i], k.ref_sizes[i + 1], 16, 1 }, uint32_t(30 + i)));
        }
        DiffusionParams p;
        // The params hold pointers, so x, t, context and refs have to stay alive until compute
        // returns.
        p.x                = &x;
        p.timesteps        = &t;
        p.context          = &context;
        p.ref_latents      = &refs;
        p.ref_image_params = ref_params(k.mode, k.zero);
        const dv::Tensor<float> got  = m.runner->compute(2, p);
        const dv::Tensor<float> want = m.reference(x, t, context, refs, p.ref_image_params);
        // An empty tensor is how the runner reports a refused input, so this has to hold before
        // shapes and values are compared.
        ASSERT_FALSE(got.empty());
        // The shape is that of the latent as given, not of the padded one: the odd row must come
        // back as 5 x 7.
        EXPECT_EQ(got.shape(), (std::vector<int64_t>{ k.W, k.H, 16, 1 }));
        EXPECT_EQ(got.shape(), want.shape());
        EXPECT_TRUE(close_to(got, want, 1e-4));
    }
}

TEST(Krea2Model, FlashAttentionStaysWithinHalfPrecisionOfNumpy) {
    // keys and values go to half precision on the flash path, in the
    // text-fusion blocks and the single-stream ones alike
    Loaded m;
    ASSERT_TRUE(m.runner);
    dv::Tensor<float>              x       = flux_test::seeded({ 4, 6, 16, 1 }, 21);
    dv::Tensor<float>              context = flux_test::seeded({ 12 * 64, 4 }, 22);
    dv::Tensor<float>              t       = dv::Tensor<float>::from_vector({ 0.7f });
    std::vector<dv::Tensor<float>> refs    = { flux_test::seeded({ 4, 4, 16, 1 }, 23) };
    const RefImageParams           rp      = ref_params(Rope::RefIndexMode::INCREASE, true);
    // Taken before the switch is turned on, as the baseline that the last check compares the flash
    // result with.
    const dv::Tensor<float>        plain   = m.runner->compute(2, x, t, context, refs, rp);
    m.runner->flash_attn_enabled           = true;
    const dv::Tensor<float> got            = m.runner->compute(2, x, t, context, refs, rp);
    m.runner->flash_attn_enabled           = false;
    const dv::Tensor<float> want           = m.reference(x, t, context, refs, rp);
    ASSERT_FALSE(got.empty());
    // The tolerance is ten times that of the full-precision comparison, to leave room for the
    // rounding of keys and values.
    EXPECT_TRUE(block_test::close_to_scale(got, want, 1e-3));
    // Without this check an ignored switch would go unnoticed, because the plain result would pass
    // the tolerance above as well.
    EXPECT_NE(got.values(), plain.values());  // the flash path did run
}

TEST(Krea2Model, LargeOddLatentIsCroppedBack) {
    // 101 x 61 is padded to 102 x 62: 51 x 31 tokens, cropped back
    Loaded m;
    ASSERT_TRUE(m.runner);
    dv::Tensor<float>       x       = flux_test::seeded({ 101, 61, 16, 1 }, 24);
    dv::Tensor<float>       context = flux_test::seeded({ 12 * 64, 3 }, 25);
    dv::Tensor<float>       t       = dv::Tensor<float>::from_vector({ 0.5f });
    const dv::Tensor<float> got     = m.runner->compute(2, x, t, context, {}, RefImageParams{});
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.shape(), (std::vector<int64_t>{ 101, 61, 16, 1 }));
    // One position per token: 3 prompt tokens plus 51 x 31 = 1581 image tokens, 1584 in all.
    // Counting from the uncropped grid confirms that the padding took place before the tokens were
    // cut.
    EXPECT_EQ(m.runner->last_ids.size(), size_t(3 + 51 * 31));
    EXPECT_TRUE(close_to(got, m.reference(x, t, context, {}, RefImageParams{}), 1e-4));
}

TEST(Krea2Model, SplitModulationAtTimestepZeroEqualsTheUniformOne) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    dv::Tensor<float>              x       = flux_test::seeded({ 4, 4, 16, 1 }, 26);
    dv::Tensor<float>              context = flux_test::seeded({ 12 * 64, 4 }, 27);
    std::vector<dv::Tensor<float>> refs    = { flux_test::seeded({ 4, 4, 16, 1 }, 28) };
    const dv::Tensor<float>        zero    = dv::Tensor<float>::from_vector({ 0.0f });
    const dv::Tensor<float>        step    = dv::Tensor<float>::from_vector({ 0.7f });
    using M                                = Rope::RefIndexMode;
    // The step itself is at timestep 0, so modulating the references at 0 gives them the same
    // values as the rest of the sequence. The index mode is the same in both calls, leaving the
    // modulation as the one difference.
    const dv::Tensor<float> split   = m.runner->compute(2, x, zero, context, refs, ref_params(M::INCREASE, true));
    const dv::Tensor<float> uniform = m.runner->compute(2, x, zero, context, refs, ref_params(M::INCREASE, false));
    ASSERT_FALSE(split.empty());
    // Both results come from the same runner, so the tolerance can be much tighter than the one
    // against numpy.
    EXPECT_TRUE(close_to(split, uniform, 1e-6));
    // away from 0 the reference modulation does change the prediction
    const dv::Tensor<float> a = m.runner->compute(2, x, step, context, refs, ref_params(M::INCREASE, true));
    const dv::Tensor<float> b = m.runner->compute(2, x, step, context, refs, ref_params(M::INCREASE, false));
    // Guards the equality above, which would also hold if force_ref_timestep_zero had no effect at
    // all.
    EXPECT_FALSE(close_to(a, b, 1e-4));
}

TEST(Krea2Model, SegmentsCutAtTheMarksEqualTheWholeGraph) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    dv::Tensor<float>              x       = flux_test::seeded({ 6, 4, 16, 1 }, 21);
    dv::Tensor<float>              context = flux_test::seeded({ 12 * 64, 3 }, 22);
    dv::Tensor<float>              t       = dv::Tensor<float>::from_vector({ 0.6f });
    std::vector<dv::Tensor<float>> refs    = { flux_test::seeded({ 4, 4, 16, 1 }, 23) };
    // Timestep 0 for the references adds their own modulation input, so that one has to be carried
    // across the cuts too.
    const RefImageParams           rp      = ref_params(Rope::RefIndexMode::INCREASE, true);
    const dv::Tensor<float> whole = m.runner->compute(2, x, t, context, refs, rp);
    ASSERT_FALSE(whole.empty());
    // Establishes that the baseline ran uncut; otherwise the comparison below would set one
    // segmented run against another.
    EXPECT_EQ(m.runner->last_segment_count, 1u);
    // Switched on the same runner, so the weights are identical and only the cutting differs
    // between the two results.
    m.runner->always_segment    = true;
    const dv::Tensor<float> cut = m.runner->compute(2, x, t, context, refs, rp);
    // the prelude (the sequence and the three modulation inputs, the
    // reference one included), the block and the closing segment
    EXPECT_EQ(m.runner->last_segment_count, 3u);
    ASSERT_FALSE(cut.empty());
    EXPECT_TRUE(close_to(cut, whole, 1e-6));
}

// Records the names the norms and modulations ask an adapter for.
struct NameAdapter : WeightAdapter {
    // A set, so a name asked for several times is kept once and count() yields 0 or 1.
    std::set<std::string> names;
    // Records the name and hands the weight back unchanged, so the graph is the same as without an
    // adapter.
    dade_tensor * patch_weight(dade_context *, dade_backend *, dade_tensor * w, const std::string & name) override {
        names.insert(name);
        return w;
    }
    // Does the layer's plain product itself and does not record the name. A weight that passes
    // only through here is therefore absent from names.
    dade_tensor * forward_with_lora(dade_context * c, dade_backend *, dade_tensor * x, dade_tensor * w,
                                    dade_tensor * b, const std::string &, ForwardParams) override {
        dade_tensor * y = dade_mul_mat(c, w, x);
        // The bias is null for a layer that has none.
        return b != nullptr ? dade_add(c, y, b) : y;
    }
    dade_tensor * add_lora_to_output(dade_context *, dade_backend *, dade_tensor *, dade_tensor *, dade_tensor * out,
                                     const std::string &, ForwardParams) override {
        return out;
    }
    // Nothing is added to the graph beyond the plain product and bias, so no extra room is
    // requested.
    size_t get_extra_graph_size() override { return 0; }
};

TEST(Krea2Model, NormsAndModulationsAskTheAdapterForTheirWeightNames) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    auto adapter              = std::make_shared<NameAdapter>();
    // Has to be set before compute, since the names are collected while that call runs.
    m.runner->weight_adapter  = adapter;
    dv::Tensor<float> x       = flux_test::seeded({ 4, 4, 16, 1 }, 21);
    dv::Tensor<float> context = flux_test::seeded({ 12 * 64, 2 }, 22);
    dv::Tensor<float> t       = dv::Tensor<float>::from_vector({ 0.5f });
    // The prediction is ignored; the call is made for the names it leaves in the adapter.
    m.runner->compute(2, x, t, context, {}, RefImageParams{});
    // The norms are asked for as "scale.weight" although the stored tensor's name ends in "scale",
    // so an adapter keyed by the stored name would not match. The list covers the single-stream
    // block, the text refiner and the last layer.
    for (const char * name : { "model.diffusion_model.blocks.0.attn.qknorm.qnorm.scale.weight",
                               "model.diffusion_model.blocks.0.prenorm.scale.weight",
                               "model.diffusion_model.txtfusion.refiner_blocks.1.attn.qknorm.knorm.scale.weight",
                               "model.diffusion_model.blocks.0.mod.lin.weight",
                               "model.diffusion_model.last.modulation.lin.weight" }) {
        EXPECT_EQ(adapter->names.count(name), 1u) << name;
    }
    m.runner->weight_adapter = nullptr;
}

TEST(Krea2Runner, RefusesInputsItCannotTake) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    // x, context and t are valid together; each row below replaces or adds one thing, so that its
    // message can only come from that.
    dv::Tensor<float> x       = flux_test::seeded({ 4, 4, 16, 1 }, 21);
    dv::Tensor<float> context = flux_test::seeded({ 12 * 64, 5 }, 22);
    dv::Tensor<float> t       = dv::Tensor<float>::from_vector({ 0.5f });
    dv::Tensor<float> empty;
    struct Case {
        const char *                   name;
        dv::Tensor<float>              x, context;
        std::vector<dv::Tensor<float>> refs;
        std::string                    message;
    };
    const std::vector<Case> cases = {
        { "five_dims", flux_test::seeded({ 4, 4, 1, 16, 1 }, 1), context, {},
          "krea2: x [4, 4, 1, 16, 1] is five-dimensional; the model takes one latent [W, H, 16, 1]" },
        { "batch_2", flux_test::seeded({ 4, 4, 16, 2 }, 1), context, {},
          "krea2: x [4, 4, 16, 2]: x->ne[3] == 1 failed (one image per call)" },
        { "channels_4", flux_test::seeded({ 4, 4, 4, 1 }, 1), context, {},
          "krea2: x [4, 4, 4, 1] is not a latent [W, H, 16, 1]" },
        { "no_context", x, empty, {}, "krea2: the prompt context is required: !context_tensor.empty() failed" },
        { "context_width", x, flux_test::seeded({ 64, 5 }, 1), {},
          "krea2: context [64, 5] is not [768, L, 1] (12 encoder layers of 64)" },
        { "reference_channels", x, context, { flux_test::seeded({ 4, 4, 8, 1 }, 1) },
          "krea2: reference latent 0 [4, 4, 8, 1] is not a latent [W, H, 16, 1]" },
    };
    // The same runner takes all the rows and still has to compute afterwards, so a refusal must
    // leave it usable.
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        // Created anew for each row, so the count does not include messages of the rows before.
        LogCapture log;
        // Bad inputs give an empty result and a logged error, unlike bad sizes, which throw at
        // construction.
        EXPECT_TRUE(m.runner->compute(2, k.x, t, k.context, k.refs, RefImageParams{}).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, k.message), 1u);
    }
    {
        // with the switch off the engine's references are not passed on
        std::vector<dv::Tensor<float>> bad = { flux_test::seeded({ 4, 4, 8, 1 }, 1) };
        DiffusionParams                p;
        p.x                            = &x;
        p.timesteps                    = &t;
        p.context                      = &context;
        p.ref_latents                  = &bad;
        // The same 8-channel reference is refused in the table above, so a result here shows that
        // it was dropped before the check.
        p.ref_image_params.pass_to_dit = false;
        EXPECT_FALSE(m.runner->compute(2, p).empty());
    }
    LogCapture      log;
    // x is left null and only the timesteps are set, so the combined null check has to fail on x.
    DiffusionParams p;
    p.timesteps = &t;
    EXPECT_TRUE(m.runner->compute(2, p).empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR,
                        "krea2: diffusion_params.x != nullptr && diffusion_params.timesteps != nullptr failed"),
              1u);
}

} // namespace test_krea2
