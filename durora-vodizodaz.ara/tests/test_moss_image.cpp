// MOSS-Image: configuration detection on name-and-shape catalogues and the
// sizes the runner refuses; the position ids and the timestep input; the
// capped activations; the model against
// tests/reference/moss_image_reference.py (numpy, which reads the weights
// and inputs files the tests write), with and without a skip list, and cut
// at its marks; the runner's refusals.
#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"
#include "support/tensor_catalogue.h"
#include "support/builders_call.h"
#include "support/set_picture.h"
#include "support/whole_checkpoint.h"

#include "model/diffusion/moss_image/moss_image_runner.h"
#include "model_loader.h"
#include "pipeline/model_builders.h"
#include "tokenizers/tokenizer_config.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_moss_image {

using block_test::close_to;
using dv_test::LogCapture;
using MOSSImage::MOSSImageConfig;
using MOSSImage::MOSSImageRunner;

// Written without a closing dot, so code that joins a tensor name to it has to add the dot itself,
// as the detect helper further down does. The fixtures, the detection calls and the runners all
// share this one root; if the writer and the reader used different roots, detection would see no
// blocks and keep its defaults.
const std::string kPrefix = "model.diffusion_model";

// Turns the fixture's tensor list into a catalogue in memory, so detection and the builders table
// can be tested without writing a weights file. The fixture's sizes reach the code under test only
// through the names and shapes of these tensors.
TensorStorageMap catalogue_of(const dv_fixture::MOSSImageFixture & f) {
    return block_test::catalogue_of(dv_fixture::moss_image_tensors(f, kPrefix));
}

// -- configuration --

TEST(MOSSImageConfig, DetectionReadsSizesAndDepth) {
    struct Case {
        const char *         name;
        // An empty list leaves the fixture to its own depth of 28 blocks; a filled one names the
        // block indices to write instead.
        std::vector<int64_t> layers;
        int64_t              depth;
    };
    // The expected depth is the largest block index plus one, not the number of blocks found: with
    // blocks 0 and 30 alone the result is 30 + 1 = 31, not 2, and f.depth = 28 plays no part.
    const std::vector<Case> cases = {
        { "blocks_0_to_27", {}, 28 },
        { "gap_counts_by_largest", { 0, 30 }, 31 },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        // The sizes all differ from one another, so a detector that read one size from the wrong
        // tensor, or from the wrong side of a shape, could not pass by chance.
        dv_fixture::MOSSImageFixture f;
        f.dim        = 96;
        f.head_dim   = 24;
        f.ffn_dim    = 40;
        f.text_dim   = 48;
        f.channels   = 12;
        f.time_dim   = 32;
        f.depth      = 28;
        f.layer_list = k.layers;
        // The capture has to exist before detection runs, because the debug line checked at the
        // end of the loop is written during that call.
        LogCapture            log;
        const MOSSImageConfig c = MOSSImageConfig::detect_from_weights(catalogue_of(f), kPrefix);
        EXPECT_EQ(c.dim, 96);
        EXPECT_EQ(c.head_dim, 24);
        // heads() is derived rather than stored on its own account: dim 96 over head_dim 24 gives
        // 4.
        EXPECT_EQ(c.heads(), 4);
        EXPECT_EQ(c.ffn_dim, 40);
        EXPECT_EQ(c.text_dim, 48);
        EXPECT_EQ(c.channels, 12);
        EXPECT_EQ(c.time_dim, 32);
        EXPECT_EQ(c.depth, k.depth);
        // A count of exactly 1 also catches a summary line that is logged twice. The depth in the
        // text comes from the case, so the second case expects "depth = 31".
        EXPECT_EQ(log.count(DV_LOG_DEBUG, "moss_image: dim = 96, ffn_dim = 40, depth = " + std::to_string(k.depth) +
                                              ", head_dim = 24"),
                  1u);
    }
}

// Sizes and depth come from different tensors. The embedder's shape { 16, 64 } supplies channels
// 16 and dim 64, while nothing here can supply a depth or a head width, so 42 and 128 have to be
// the defaults. Dim 64 is not a whole number of heads of 128, yet detection returns normally:
// checking the sizes is left to validate().
TEST(MOSSImageConfig, NoBlocksKeepsTheDefaultsSilently) {
    TensorStorageMap map;
    map["model.diffusion_model.video_embedder.weight"] = block_test::storage("x", DADE_TYPE_F32, { 16, 64 });
    // This name contains "layers.3." but lies outside the prefix. A search for "layers." anywhere
    // in the name would count it and give a depth of 4.
    map["other.layers.3.norm1.weight"]                 = block_test::storage("y", DADE_TYPE_F32, { 64 });
    LogCapture            log;
    const MOSSImageConfig c = MOSSImageConfig::detect_from_weights(map, kPrefix);
    EXPECT_EQ(c.depth, 42);
    EXPECT_EQ(c.dim, 64);
    EXPECT_EQ(c.channels, 16);
    EXPECT_EQ(c.head_dim, 128);
    // Looks through the captured lines at whatever level they were logged, so a summary moved from
    // debug to another level would still be noticed.
    for (const LogCapture::Line & l : log.lines) {
        EXPECT_EQ(l.text.find("moss_image:"), std::string::npos) << l.text;
    }
}

TEST(MOSSImageConfig, BadBlockNamesAndSizesAreRefused) {
    // Detects on a catalogue of a single tensor, so the outcome depends on the block name alone.
    // The shape { 4 } is a filler.
    auto detect = [](const std::string & key) {
        TensorStorageMap map;
        map[kPrefix + "." + key] = block_test::storage("x", DADE_TYPE_F32, { 4 });
        return MOSSImageConfig::detect_from_weights(map, kPrefix);
    };
    // There is no digit after "layers.", so no index can be read and detection throws instead of
    // taking the block as number 0.
    EXPECT_THROW(detect("layers.x.norm1.weight"), std::runtime_error);
    EXPECT_THROW(detect("layers.99999999999.norm1.weight"), std::runtime_error);  // no huge block count
    // Only the leading digits count and the trailing letter is ignored: "4095x" reads as 4095, and
    // the depth is 4095 + 1 = 4096.
    EXPECT_EQ(detect("layers.4095x.norm1.weight").depth, 4096);

    struct Case {
        const char * name;
        int64_t      dim, head_dim;
        std::string  message;
    };
    // The rows follow the checks one by one. Zero must be refused before anything is divided by
    // head_dim. 60 / 16 = 3.75 is not a whole number of heads. 48 / 12 = 4 passes that check, so
    // the last row reaches the rotary one, where 12 / 4 = 3 is odd.
    const std::vector<Case> cases = {
        { "head_0", 64, 0, "MOSS-Image: head_dim 0 is not positive" },
        { "not_whole_heads", 60, 16, "MOSS-Image: dim 60 is not a whole number of heads of head_dim 16" },
        { "odd_axis", 48, 12,
          "MOSS-Image: head_dim 12 does not split into four rotary axes of an even width (head_dim / 4 must be even)" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        MOSSImageConfig c;
        c.dim      = k.dim;
        c.head_dim = k.head_dim;
        // EXPECT_THROW would check only the type of the exception. Catching it by hand lets the
        // whole message be compared, and ADD_FAILURE covers the case where validate() returns
        // without throwing.
        try {
            c.validate();
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()), k.message);
        }
    }
}

// -- host tables --

TEST(MOSSImageRunner, PositionIds) {
    // The arguments are width 4, height 2 and text length 3, which gives 4 x 2 = 8 image rows,
    // then 3 text rows. Image positions are centred: column i of 4 sits at i - 1.5 and row j of 2
    // at j - 0.5, with the column running fastest. The second axis holds the text length, 3, for
    // all image rows, just past the text rows' own 0, 1 and 2.
    const Rope::Ids ids = MOSSImageRunner::position_ids(4, 2, 3);
    const Rope::Ids want = {
        { 0, 3, -0.5f, -1.5f }, { 0, 3, -0.5f, -0.5f }, { 0, 3, -0.5f, 0.5f }, { 0, 3, -0.5f, 1.5f },
        { 0, 3, 0.5f, -1.5f },  { 0, 3, 0.5f, -0.5f },  { 0, 3, 0.5f, 0.5f },  { 0, 3, 0.5f, 1.5f },
        { 0, 0, 0, 0 },         { 0, 1, 0, 0 },         { 0, 2, 0, 0 },
    };
    // Exact equality is fair here, since whole numbers and halves have exact float values.
    EXPECT_EQ(ids, want);
}

TEST(MOSSImageRunner, TimeInput) {
    const std::vector<float> zero = MOSSImageRunner::time_input(256, 0.0f);
    ASSERT_EQ(zero.size(), 256u);
    // At timestep 0 all the angles are 0, so the cosine half (indices 0 to 127) is 1 and the sine
    // half (128 to 255) is 0. This fixes the order of the halves: cosines come first.
    for (size_t i = 0; i < 256; ++i) {
        EXPECT_EQ(zero[i], i < 128 ? 1.0f : 0.0f) << i;
    }
    // An odd width has half = 3 frequencies: cosines at 0 to 2, sines at 3 to 5, and index 6 left
    // over as a zero.
    const std::vector<float> odd = MOSSImageRunner::time_input(7, 500.0f);
    ASSERT_EQ(odd.size(), 7u);
    EXPECT_EQ(odd[6], 0.0f);
    for (int i = 0; i < 3; ++i) {
        // For i = 0, 1 and 2 the angles are 500, about 23.2 and about 1.08. The divisor is the
        // half width 3, not 7 or half - 1, so the last frequency stays above 1 / 10000.
        const double a = 500.0 * std::pow(10000.0, -i / 3.0);
        EXPECT_NEAR(odd[size_t(i)], std::cos(a), 1e-6);
        EXPECT_NEAR(odd[size_t(3 + i)], std::sin(a), 1e-6);
    }
    // Width 1 leaves no room for a cosine and sine pair, so the result is the padding zero alone
    // whatever the timestep.
    EXPECT_EQ(MOSSImageRunner::time_input(1, 3.0f), std::vector<float>{ 0.0f });
}

// -- activations --

TEST(MOSSImageActivations, CappedSiluAndSoftcapAreBounded) {
    // The values cover zero, the nearly linear range, and both signs far into saturation. The
    // pairs at 200 and 1000 show that large inputs settle at the bound instead of overflowing into
    // infinity or NaN.
    const std::vector<float> g = { 0.0f, 1.0f, -2.0f, 40.0f, 200.0f, -200.0f, 1000.0f, -1000.0f };
    // The context has 4 MiB for tensors and graph together. The input is written straight into
    // in->data below, so tensor memory must be there as soon as a tensor is created.
    dade_init_params         p   = { size_t(4) << 20, nullptr, false };
    dade_context *           ctx = dade_init(p);
    dade_tensor *            in  = dade_new_tensor_1d(ctx, DADE_TYPE_F32, int64_t(g.size()));
    std::copy(g.begin(), g.end(), static_cast<float *>(in->data));
    dade_tensor * cs = MOSSImage::capped_silu(ctx, in);
    dade_tensor * sc = MOSSImage::softcap(ctx, in);
    dade_cgraph * gf = dade_new_graph(ctx);
    dade_build_forward_expand(gf, cs);
    dade_build_forward_expand(gf, sc);
    // The two operations only describe a graph until this call, so cs->data and sc->data hold
    // results only after it. Hence the assertion: comparing after a failed compute would read
    // meaningless memory.
    ASSERT_EQ(dade_graph_compute_with_ctx(ctx, gf, 1), DADE_STATUS_SUCCESS);
    const float * a = static_cast<const float *>(cs->data);
    const float * b = static_cast<const float *>(sc->data);
    for (size_t i = 0; i < g.size(); ++i) {
        SCOPED_TRACE(g[i]);
        const double x = g[i];
        // The expected value is worked out in double from the formula. For x = 1 it is 4 *
        // tanh(0.25) / (1 + exp(-1)), about 0.716. For x = -1000 the exponential overflows to
        // infinity and the quotient is a zero, which the float result has to match as well.
        EXPECT_NEAR(a[i], 4.0 * std::tanh(0.25 * x) / (1.0 + std::exp(-x)), 1e-6);
        EXPECT_NEAR(b[i], 25.0 * std::tanh(0.04 * x), 1e-5);
        // The bounds are checked without a tolerance, because a cap that rounding could push past
        // its limit would not be a cap.
        EXPECT_LE(std::fabs(b[i]), 25.0f);
        EXPECT_LE(a[i], 4.0f);
    }
    EXPECT_EQ(a[0], 0.0f);
    EXPECT_EQ(b[0], 0.0f);
    EXPECT_NEAR(a[4], 4.0f, 1e-6);  // the cap
    // At 200 the softcap is 25 * tanh(8), a few millionths below 25, so the limit is compared with
    // a tolerance.
    EXPECT_NEAR(b[4], 25.0f, 1e-3);
    EXPECT_EQ(b[5], -b[4]);  // odd
    dade_free(ctx);
}

// -- the model --

// A tiny MOSS-Image of the fixture writer loaded into a runner on the CPU.
struct Loaded : flux_test::LoadedRunner<MOSSImageRunner> {
    // Holds the weights file and is also the directory handed to the reference script, so it has
    // to last as long as the loaded runner is being compared.
    block_test::TempDir dir;
    std::string         path;

    // A constructor cannot return a status and gtest's ASSERT macros do not work in one. A failed
    // write is therefore recorded with ADD_FAILURE and leaves runner null, which is why tests
    // begin with ASSERT_TRUE(m.runner).
    explicit Loaded(const dv_fixture::MOSSImageFixture & f = {}) {
        path = dir.path + "/w.safetensors";
        std::string error;
        if (!dv_fixture::write_fixture_file(path, dv_fixture::moss_image_tensors(f, kPrefix), 91, &error)) {
            ADD_FAILURE() << error;
            return;
        }
        // The factory lambda passes the runner the stored catalogue and the prefix but not the
        // fixture, so the runner has to find its sizes in the file itself. A fixture of another
        // depth needs no further setting.
        weights = flux_test::load_runner(path, kPrefix, cpu, *manager, true, runner,
                                         [&](const TensorStorageMap & stored) {
                                             return std::make_unique<MOSSImageRunner>(cpu, stored, kPrefix, manager);
                                         });
    }
    ~Loaded() {
        // The runner is null when the fixture file could not be written. The destructor body runs
        // before the members and the base are destroyed, so the runner is ended while all it was
        // given still exists.
        if (runner) {
            runner->runner_end();
        }
    }

    // Runs the model once on the given inputs. The parameters hold plain pointers, so ts must stay
    // alive until compute() returns, and the const_casts are there because those pointers are not
    // const. An empty result means that the runner refused the inputs.
    dv::Tensor<float> run(const dv::Tensor<float> & x, float t, const dv::Tensor<float> & context,
                          const std::vector<int> * skip = nullptr) {
        dv::Tensor<float> ts = dv::Tensor<float>::from_vector({ t });
        DiffusionParams   p;
        p.x         = const_cast<dv::Tensor<float> *>(&x);
        p.timesteps = &ts;
        p.context   = const_cast<dv::Tensor<float> *>(&context);
        // A null skip leaves extra at its default, while a pointer to an empty list still sends a
        // SkipLayersExtra. The skip test uses the second form to check that an empty list leaves
        // out nothing.
        if (skip != nullptr) {
            p.extra = SkipLayersExtra{ skip };
        }
        return runner->compute(2, p);
    }

    // Evaluates the same weights file and inputs with the numpy script. The skip list is
    // comma-separated text, "3,5" becoming "skip=3,5"; without one, an empty argument is passed.
    dv::Tensor<float> reference(const dv::Tensor<float> & x, float t, const dv::Tensor<float> & context,
                                const std::string & skip = "") {
        return flux_test::model_reference_out("moss_image_reference.py", dir.path, path, x,
                                              dv::Tensor<float>::from_vector({ t }), context,
                                              skip.empty() ? "" : "skip=" + skip);
    }
};

TEST(MOSSImageModel, EqualsNumpy) {
    struct Case {
        const char *                 name;
        int64_t                      W, H, L;
        float                        t;
    };
    // timesteps on the sampler's scale, so that the sines of the input vary
    const std::vector<Case> cases = {
        { "rectangle", 4, 3, 5, 700.0f },
        { "one_token", 1, 1, 2, 250.0f },
        { "wide", 6, 2, 3, 0.0f },
    };
    // One runner serves all the cases, so the graph must follow changing sizes: 12 image and 5
    // text tokens, then 1 and 2, then 12 and 3.
    Loaded m;
    ASSERT_TRUE(m.runner);
    EXPECT_EQ(m.runner->get_desc(), "MOSS-Image");
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        dv::Tensor<float>       x       = flux_test::seeded({ k.W, k.H, 16, 1 }, 21);
        dv::Tensor<float>       context = flux_test::seeded({ 32, k.L }, 22);
        const dv::Tensor<float> got     = m.run(x, k.t, context);
        const dv::Tensor<float> want    = m.reference(x, k.t, context);
        // A failed compute gives an empty tensor, so this stops the test before the values are
        // compared.
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.shape(), (std::vector<int64_t>{ k.W, k.H, 16, 1 }));
        EXPECT_EQ(got.shape(), want.shape());
        EXPECT_TRUE(close_to(got, want, 1e-4));
    }
}

TEST(MOSSImageModel, SkipListLeavesOutBlocksAndTheirMarks) {
    dv_fixture::MOSSImageFixture f;
    // With six blocks, 0 to 5, the list { 3, 5 } takes out one from the middle and the very last,
    // leaving 0, 1, 2 and 4. The closing layers must then follow block 4 directly.
    f.depth = 6;
    Loaded m(f);
    ASSERT_TRUE(m.runner);
    dv::Tensor<float>       x       = flux_test::seeded({ 3, 2, 16, 1 }, 21);
    dv::Tensor<float>       context = flux_test::seeded({ 32, 4 }, 22);
    const std::vector<int>  skip    = { 3, 5 };
    const std::vector<int>  none;
    const dv::Tensor<float> all     = m.run(x, 600.0f, context, &none);
    const dv::Tensor<float> skipped = m.run(x, 600.0f, context, &skip);
    ASSERT_FALSE(all.empty());
    ASSERT_FALSE(skipped.empty());
    EXPECT_TRUE(close_to(all, m.reference(x, 600.0f, context), 1e-4));
    EXPECT_TRUE(close_to(skipped, m.reference(x, 600.0f, context, "3,5"), 1e-4));
    // Guards the two comparisons above: if the list were ignored, or the blocks had next to no
    // effect, the skipped result would fall within this wider tolerance of the full one.
    EXPECT_FALSE(close_to(skipped, all, 1e-3));

    // another alternative of extra runs every block
    dv::Tensor<float> ts = dv::Tensor<float>::from_vector({ 600.0f });
    // Filled in by hand because run() can only send a SkipLayersExtra.
    DiffusionParams   p;
    p.x         = &x;
    p.timesteps = &ts;
    p.context   = &context;
    // Carries the same { 3, 5 } in a different alternative of extra. The runner must not read it,
    // and the zero tolerance below asks for exactly the values of the full run.
    p.extra     = FluxExtra{ nullptr, &skip };
    EXPECT_TRUE(close_to(m.runner->compute(2, p), all, 0.0));

    // one segment per marked block and the closing one; cut, the same values
    m.runner->always_segment   = true;
    const dv::Tensor<float> cut_all = m.run(x, 600.0f, context, &none);
    // Six blocks run, so there are six marks and 6 + 1 = 7 segments; with two skipped it is 4 + 1
    // = 5. The count describes the latest run, so it must be read before the next one.
    EXPECT_EQ(m.runner->last_segment_count, 7u);
    const dv::Tensor<float> cut_skipped = m.run(x, 600.0f, context, &skip);
    EXPECT_EQ(m.runner->last_segment_count, 5u);
    EXPECT_TRUE(close_to(cut_all, all, 1e-6));
    EXPECT_TRUE(close_to(cut_skipped, skipped, 1e-6));
}

TEST(MOSSImageRunner, RefusesInputsItCannotTake) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    dv::Tensor<float> x       = flux_test::seeded({ 4, 2, 16, 1 }, 21);
    dv::Tensor<float> context = flux_test::seeded({ 32, 3 }, 22);
    dv::Tensor<float> t       = dv::Tensor<float>::from_vector({ 0.5f });
    dv::Tensor<float> empty;
    struct Case {
        const char *        name;
        dv::Tensor<float> * x;
        dv::Tensor<float> * t;
        dv::Tensor<float> * context;
        // Owned by the row itself. Its address is taken only in the loop below, once the vector
        // has stopped growing, because push_back may move the rows and leave an earlier pointer
        // dangling.
        dv::Tensor<float>   bad;
        std::string         message;
    };
    std::vector<Case> cases;
    cases.push_back({ "no_x", nullptr, &t, &context, {}, "MOSS-Image requires latents, timesteps and text features" });
    cases.push_back({ "no_t", &x, nullptr, &context, {}, "MOSS-Image requires latents, timesteps and text features" });
    cases.push_back({ "no_text", &x, &t, nullptr, {}, "MOSS-Image requires latents, timesteps and text features" });
    cases.push_back({ "empty_text", &x, &t, &empty, {}, "MOSS-Image requires latents, timesteps and text features" });
    cases.push_back({ "channels_8", nullptr, &t, &context, flux_test::seeded({ 4, 2, 8, 1 }, 1),
                      "MOSS-Image: x [4, 2, 8, 1] is not a latent [W, H, 16, 1]" });
    cases.push_back({ "batch_2", nullptr, &t, &context, flux_test::seeded({ 4, 2, 16, 2 }, 1),
                      "MOSS-Image: x [4, 2, 16, 2] is not a latent [W, H, 16, 1]" });
    cases.push_back({ "text_width", &x, &t, nullptr, flux_test::seeded({ 24, 3 }, 1),
                      "MOSS-Image: text features [24, 3] are not [32, L, 1]" });
    // The shape { 0 } is a tensor that is present but has no elements. It gets past the check for
    // missing inputs and has a message of its own, unlike the null timestep above.
    cases.push_back({ "no_timestep", &x, nullptr, &context, dv::Tensor<float>({ 0 }),
                      "MOSS-Image: timesteps [0] hold no value" });
    for (Case & k : cases) {
        SCOPED_TRACE(k.name);
        DiffusionParams p;
        p.x         = k.x;
        p.timesteps = k.t;
        p.context   = k.context;
        // A row without a bad tensor has an empty shape and keeps its null pointer, which is then
        // the fault under test. Otherwise bad takes the place of the one null input. The shape is
        // tested because { 0 } has one dimension though it holds no values.
        if (!k.bad.shape().empty()) {
            if (k.x == nullptr) {
                p.x = &k.bad;
            } else if (k.context == nullptr) {
                p.context = &k.bad;
            } else {
                p.timesteps = &k.bad;
            }
        }
        LogCapture log;
        // A refusal is an empty result and one error line, not an exception. The capture is new
        // for each row, so the count cannot include an earlier row's message.
        EXPECT_TRUE(m.runner->compute(2, p).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, k.message), 1u);
    }
}

TEST(MOSSImageRunner, BuildersTableMakesIt) {
    dv_fixture::MOSSImageFixture f;
    f.depth                    = 3;
    const TensorStorageMap map = catalogue_of(f);
    dade_backend_t         cpu = dv_backend_cpu_init();
    {
        // The runner is made in an inner scope so that it is destroyed before the backend it was
        // given is freed.
        const auto made = dv_test::default_factory_runner("MOSSImage::MOSSImageRunner", VERSION_MOSS_IMAGE, map,
                                                          kPrefix, cpu);
        const auto * runner = dynamic_cast<const MOSSImageRunner *>(made.get());
        ASSERT_NE(runner, nullptr);
        EXPECT_EQ(runner->config.dim, 64);
        EXPECT_EQ(runner->config.depth, 3);
        // With depth 3 the last block is "layers.2", so finding it shows that the detected depth
        // reached the model and not just the config.
        EXPECT_EQ(runner->model->blocks.count("layers.2"), 1u);
    }
    dade_backend_free(cpu);
}

// -- the library road --

// A whole reduced checkpoint: the family's text encoder in miniature (a
// delta-rule layer, then an attention layer), the transformer over its
// width and the 32-channel KL autoencoder.
std::vector<dv_fixture::FixtureTensor> whole_checkpoint() {
    // The transformer's text_dim is taken from the encoder's hidden size, since the encoder's
    // output is what the transformer reads. The three parts use separate name roots, so they can
    // share one file without clashing.
    const dv_fixture::LLMFixture llm = dv_fixture::moss_image_llm_fixture();
    dv_fixture::MOSSImageFixture d;
    d.channels = 128;  // 2 x 2 patches of the autoencoder's 32 channels
    d.text_dim = llm.hidden_size;
    std::vector<dv_fixture::FixtureTensor> tensors = dv_fixture::llm_text_tensors(llm, "text_encoders.llm");
    for (std::vector<dv_fixture::FixtureTensor> part :
         { dv_fixture::moss_image_tensors(d, kPrefix),
           dv_fixture::kl_tensors(dv_fixture::KLFixture{ "flux2", 32, true, false }, "first_stage_model") }) {
        tensors.insert(tensors.end(), part.begin(), part.end());
    }
    return tensors;
}

// The family's tokenizer is the published Qwen3.5 file, which no build
// carries: without dv_ctx_params_t::tokenizer the whole checkpoint's load
// is refused, naming the file to give; with a tokenizer file it builds.
TEST(MOSSImageLibrary, LoadNeedsTheTokenizerFile) {
    block_test::TempDir dir;
    const std::string   path = dir.path + "/moss-image.safetensors";
    std::string         error;
    ASSERT_TRUE(dv_fixture::write_fixture_file(path, whole_checkpoint(), 93, &error)) << error;
    dv_ctx_params_t p;
    dv_ctx_params_init(&p);
    p.model_path = path.c_str();
    p.n_threads  = 2;
    LogCapture log;
    dv_ctx_t * ctx = new_dv_ctx(&p);
    // EXPECT rather than ASSERT, so that a context which is built against expectation is still
    // freed below.
    EXPECT_EQ(ctx, nullptr);
    if (ctx) {
        free_dv_ctx(ctx);
    }
    EXPECT_EQ(log.count(DV_LOG_ERROR, "failed to build model runners: MOSS-Image requires the official Qwen3.5 "
                                      "tokenizer.json; set dv_ctx_params_t::tokenizer"),
              1u);

    // the same checkpoint with a tokenizer file builds
    dv_test::TempTokenizerFile tokenizer{ dv_test::byte_level_bpe_document("", {}).dump() };
    // The parameters keep a plain pointer into the tokenizer object's path, so that object must
    // outlive the next new_dv_ctx call. Nothing else in p changes, which ties the different
    // outcome to the tokenizer alone.
    p.tokenizer = tokenizer.path.c_str();
    LogCapture with;
    ctx = new_dv_ctx(&p);
    EXPECT_NE(ctx, nullptr);
    // Error lines fail the test even when a context came back, and they are printed so that the
    // cause can be seen.
    for (const std::string & l : with.at(DV_LOG_ERROR, "")) ADD_FAILURE() << l;
    if (ctx) {
        free_dv_ctx(ctx);
    }
}

// The fixture writer's "moss-image" set (the transformer at width 64 in
// heads of 16, the two-layer Qwen3.5 text encoder, the 32-channel KL
// autoencoder and a generated tokenizer file) as component paths with
// dv_ctx_params_t::tokenizer through this build's factories: a 64 x 64
// picture (seed 7, 4 steps of euler, cfg 4, a negative prompt) against
// tests/reference/moss_image_pipeline_reference.py (numpy) within 2 levels
// per sample and 0.25 on average; another prompt moves it.
TEST(MOSSImageLibrary, PictureEqualsTheNumpyPipeline) {
    // Declared before the engine and therefore destroyed after it, so the engine is gone before
    // the directory with its component files.
    block_test::TempDir dir;
    ZeziriZereduvivDADE engine;
    ASSERT_TRUE(dv_test::init_set_engine(engine, "moss-image", dir.path, nullptr));
    ASSERT_EQ(engine.version, VERSION_MOSS_IMAGE);
    dv_test::expect_set_pictures(engine, "moss_image_pipeline_reference.py", dir.path, "a lighthouse at dusk",
                                 "a red fox in snow", "blurry");
}

} // namespace test_moss_image
