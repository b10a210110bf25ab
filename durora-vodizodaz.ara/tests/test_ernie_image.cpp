// Ernie-Image: detection from tensor names and shapes as a table, each map
// also in reversed order (the widths are derived after the walk), and its
// debug line; the sizes and layer gaps a runner refuses at construction;
// the position ids and the rotary table's doubled columns; the model
// against tests/reference/ernie_image_reference.py (numpy, which reads the
// weights and inputs files the tests write) with heads wider than the
// rotary features and the split-half pairing, and with 2 x 2 patches; zero modulation leaves every layer's input as it
// is; the flash path within half precision; segments cut at the marks; the
// runner's refusals of inputs it cannot take.

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"
#include "support/image_runner_checks.h"
#include "support/tensor_catalogue.h"

#include "model/diffusion/ernie_image/ernie_image_runner.h"
#include "model_loader.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_ernie_image {

using block_test::close_to;
using dv_test::catalogue;
using dv_test::LogCapture;
using ErnieImage::ErnieImageConfig;

using flux_test::kPrefix;
using image_test::P;

// -- configuration --

TEST(ErnieImageConfig, DetectionTableInEitherOrder) {
    struct Case {
        const char *                         name;
        std::vector<dv_test::CatalogueEntry> entries;
        int64_t hidden, heads, layers, ffn, in_channels, out_channels, patch, text_in_dim;
    };
    // The empty row gives the defaults the other rows fall back to. The layer count is the highest
    // index plus one, so layers 0 and 5 alone make 6. A norm_q width of 128 gives 3072 / 128 = 24
    // heads, while patch_2 has no norm_q and keeps 32. Its final_linear of 64 outputs, spread over
    // 2 x 2 positions, gives 64 / 4 = 16 out_channels.
    const std::vector<Case> cases = {
        { "empty", {}, 4096, 32, 36, 12288, 128, 128, 1, 3072 },
        { "gaps_0_and_5", { { P("layers.0.adaLN_sa_ln.weight"), { 4096 } }, { P("layers.5.mlp.up_proj.weight"), { 4096, 12288 } } },
          4096, 32, 6, 12288, 128, 128, 1, 3072 },
        // the head width gives the heads against the embedder's width,
        // whichever comes first
        { "norm_q_128_of_3072",
          { { P("layers.0.self_attention.norm_q.weight"), { 128 } },
            { P("x_embedder.proj.weight"), { 1, 1, 128, 3072 } } },
          3072, 24, 1, 12288, 128, 128, 1, 3072 },
        // out_channels divides by the patch of the embedder found anywhere
        { "patch_2",
          { { P("final_linear.weight"), { 256, 64 } }, { P("x_embedder.proj.weight"), { 2, 2, 16, 256 } } },
          256, 32, 36, 12288, 16, 16, 2, 3072 },
        { "text_proj_and_ffn",
          { { P("text_proj.weight"), { 64, 4096 } }, { P("layers.0.mlp.gate_proj.weight"), { 4096, 96 } } },
          4096, 32, 1, 96, 128, 128, 1, 64 },
        // shapes of the wrong rank say nothing
        { "wrong_ranks",
          { { P("text_proj.weight"), { 64 } }, { P("x_embedder.proj.weight"), { 2, 2, 16 } },
            { P("final_linear.weight"), { 256 } } },
          4096, 32, 36, 12288, 128, 128, 1, 3072 },
        // other prefixes are not this model's
        { "other_prefix", { { "first_stage_model.layers.9.w", {} }, { "x_embedder.proj.weight", { 2, 2, 16, 256 } } },
          4096, 32, 36, 12288, 128, 128, 1, 3072 },
    };
    for (const Case & k : cases) {
        // The callback runs for the entries as listed and reversed. In norm_q_128_of_3072 the head
        // width comes before the embedder's width, so heads divided during the walk would use the
        // default 4096 and give 32 instead of 24.
        image_test::in_either_order(k.name, k.entries, [&](const TensorStorageMap & map) {
            const ErnieImageConfig c = ErnieImageConfig::detect_from_weights(map, kPrefix);
            EXPECT_EQ(c.hidden_size, k.hidden);
            EXPECT_EQ(c.num_heads, k.heads);
            EXPECT_EQ(c.num_layers, k.layers);
            EXPECT_EQ(c.ffn_hidden_size, k.ffn);
            EXPECT_EQ(c.in_channels, k.in_channels);
            EXPECT_EQ(c.out_channels, k.out_channels);
            EXPECT_EQ(c.patch_size, k.patch);
            EXPECT_EQ(c.text_in_dim, k.text_in_dim);
            // No row changes the rotary axes, and 32 + 48 + 48 = 128 equals rot_dim. patch_2
            // reports them too, although its 256 / 32 = 8 features per head could not hold them:
            // detection only reports sizes, and the runner's constructor refuses them.
            EXPECT_EQ(c.axes_dim, (std::vector<int32_t>{ 32, 48, 48 }));
            EXPECT_EQ(c.rot_dim, 128);
        });
    }
}

TEST(ErnieImageConfig, DebugLine) {
    // The capture has to exist before detection runs, or the line is lost. A name alone counts as
    // a layer: layers.1.x has no shape and still gives 1 + 1 = 2.
    LogCapture log;
    ErnieImageConfig::detect_from_weights(catalogue({ { P("layers.1.x"), {} } }), kPrefix);
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "ernie_image: num_layers = 2, hidden_size = 4096, num_heads = 32, "
                                      "ffn_hidden_size = 12288, in_channels = 128, out_channels = 128"),
              1u);
}

TEST(ErnieImageConfig, SizesNoModelCanTakeAreRefused) {
    struct Case {
        const char *                         name;
        std::vector<dv_test::CatalogueEntry> entries;
        std::string                          message;
    };
    // Every row lists this weight for layer 0, so a size row cannot be refused merely because
    // layer 0 lacks it. Only the gap row is meant to reach the message about a missing layer
    // weight.
    const std::string q0 = P("layers.0.self_attention.to_q.weight");
    // The head count is a truncating division. 256 / 64 gives 4 heads, each narrower than the 128
    // rotary features; 300 / 7 gives 42, but 42 x 7 = 294; 128 / 256 gives 0. In no_out_channels,
    // 3 / (2 x 2) gives 0. The gap row has layers 0 and 2, so 3 are counted and layer 1 is
    // reported.
    const std::vector<Case> cases = {
        { "rotary_wider_than_heads",
          { { P("x_embedder.proj.weight"), { 1, 1, 16, 256 } }, { P("layers.0.self_attention.norm_q.weight"), { 64 } },
            { q0, { 256, 256 } } },
          "ernie_image: the rotary width 128 exceeds the head width 64" },
        { "head_not_dividing",
          { { P("x_embedder.proj.weight"), { 1, 1, 16, 300 } }, { P("layers.0.self_attention.norm_q.weight"), { 7 } },
            { q0, { 300, 300 } } },
          "ernie_image: hidden_size 300 is not a whole number of heads (num_heads 42)" },
        { "head_wider_than_width",
          { { P("x_embedder.proj.weight"), { 1, 1, 16, 128 } }, { P("layers.0.self_attention.norm_q.weight"), { 256 } },
            { q0, { 128, 128 } } },
          "ernie_image: hidden_size 128 is not a whole number of heads (num_heads 0)" },
        { "no_out_channels",
          { { P("x_embedder.proj.weight"), { 2, 2, 16, 256 } }, { P("final_linear.weight"), { 256, 3 } },
            { P("layers.0.self_attention.norm_q.weight"), { 128 } }, { q0, { 256, 256 } } },
          "ernie_image: hidden_size 256, in_channels 16, out_channels 0, text_in_dim 3072, ffn_hidden_size 12288 "
          "and patch_size 2 must be positive" },
        // every counted layer must carry its weights
        { "gap",
          { { P("x_embedder.proj.weight"), { 1, 1, 16, 256 } }, { P("layers.0.self_attention.norm_q.weight"), { 128 } },
            { q0, { 256, 256 } }, { P("layers.2.self_attention.to_q.weight"), { 256, 256 } } },
          "ernie_image: layer 1 of 3 has no weight model.diffusion_model.layers.1.self_attention.to_q.weight" },
    };
    dade_backend_t cpu = dv_backend_cpu_init();
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        // The runner lives only inside the callback, so whatever was built is gone before the
        // backend is freed after the loop.
        image_test::expect_throws([&] { ErnieImage::ErnieImageRunner r(cpu, catalogue(k.entries), kPrefix, nullptr); },
                                  k.message, "built");
    }
    dade_backend_free(cpu);
    // layer numbers go through the bounded parser
    EXPECT_THROW(ErnieImageConfig::detect_from_weights(catalogue({ { P("layers.4096.x"), {} } }), kPrefix),
                 std::runtime_error);
    // 4095 is the highest layer number taken and gives 4096 layers, although the map names just
    // one of them. Detection does not look for gaps; that is left to the runner's constructor.
    EXPECT_EQ(ErnieImageConfig::detect_from_weights(catalogue({ { P("layers.4095.x"), {} } }), kPrefix).num_layers,
              4096);
}

TEST(ErnieImageRunner, PositionIds) {
    // image tokens carry the text length first; text tokens count along axis 0
    const Rope::Ids ids = ErnieImage::ErnieImageRunner::position_ids(2, 3, 7, 1);
    // The arguments 2, 3 and 7 are rows, columns and text length: 6 image tokens come first, then
    // 7 text tokens. Columns run fastest, so token 5 is row 5 / 3 = 1, column 5 % 3 = 2. The text
    // counts from 0 to 6, which keeps it below the 7 the image tokens carry on axis 0.
    ASSERT_EQ(ids.size(), size_t(2 * 3 + 7));
    EXPECT_EQ(ids.front(), (std::vector<float>{ 7, 0, 0 }));
    EXPECT_EQ(ids[1], (std::vector<float>{ 7, 0, 1 }));
    EXPECT_EQ(ids[3], (std::vector<float>{ 7, 1, 0 }));
    EXPECT_EQ(ids[5], (std::vector<float>{ 7, 1, 2 }));
    EXPECT_EQ(ids[6], (std::vector<float>{ 0, 0, 0 }));
    EXPECT_EQ(ids.back(), (std::vector<float>{ 6, 0, 0 }));
    const Rope::Ids one = ErnieImage::ErnieImageRunner::position_ids(1, 1, 4, 1);
    ASSERT_EQ(one.size(), 5u);
    EXPECT_EQ(one[0], (std::vector<float>{ 4, 0, 0 }));
}

// -- the model --

// A tiny Ernie-Image of the fixture writer loaded into a runner on the CPU.
struct Loaded : image_test::FixtureRunner<ErnieImage::ErnieImageRunner> {
    // Builds the runner from the fixture's stored tensors. The zeroing has to come before load,
    // because the same stored weights later feed the numpy reference and both sides must see the
    // zeros.
    explicit Loaded(const dv_fixture::ErnieImageFixture & f = {}, bool zero_modulation = false) {
        std::vector<dv_fixture::FixtureTensor> tensors = dv_fixture::ernie_image_tensors(f, kPrefix);
        if (zero_modulation) {
            image_test::zero_tensors(tensors, [](const std::string & n) {
                return n.rfind(P("adaLN_modulation.1."), 0) == 0;
            });
        }
        load(tensors, 83, kPrefix, [&](const TensorStorageMap & stored) {
            return std::make_unique<ErnieImage::ErnieImageRunner>(cpu, stored, kPrefix, manager);
        });
    }

    dv::Tensor<float> reference(const dv::Tensor<float> & x, const dv::Tensor<float> & t,
                                const dv::Tensor<float> & context) {
        return flux_test::model_reference_out("ernie_image_reference.py", dir.path, path, x, t, context);
    }
};

dv_fixture::ErnieImageFixture patched_fixture() {
    // Two heads, 256 / 128, and 2 x 2 patches of 8 channels, so one token covers 2 x 2 x 8 = 32
    // latent values. A latent for this model needs even sides and 8 channels; the refusal test
    // relies on both.
    dv_fixture::ErnieImageFixture f;
    f.hidden   = 256;  // head width 128: every feature turned
    f.channels = 8;
    f.patch    = 2;
    f.layers   = 1;
    return f;
}

TEST(ErnieImageModel, EqualsNumpy) {
    struct Case {
        const char *                  name;
        dv_fixture::ErnieImageFixture f;
        int64_t                       W, H, L;
        float                         t;
    };
    // The sequence is W / patch times H / patch image tokens plus L: 4 x 3 + 5 = 17, 1 + 2 = 3,
    // and 3 x 2 + 3 = 9. The unequal sides of the first and last rows make a swap of width and
    // height show.
    const std::vector<Case> cases = {
        // heads of 160 features: the last 32 of each pass unturned
        { "unrotated_tail", {}, 4, 3, 5, 0.7f },
        { "one_token", {}, 1, 1, 2, 0.25f },
        { "patch_2", patched_fixture(), 6, 4, 3, 0.4f },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        Loaded m(k.f);
        ASSERT_TRUE(m.runner);
        EXPECT_EQ(m.runner->get_desc(), "ernie_image");
        // The text projection exists only where the context width differs from the model width.
        // For patch_2 a 64-wide context meets a width of 256, so the block must be there.
        EXPECT_EQ(m.runner->model->blocks.count("text_proj"), k.f.text_dim != k.f.hidden ? 1u : 0u);
        dv::Tensor<float>       x       = flux_test::seeded({ k.W, k.H, k.f.channels, 1 }, 21);
        dv::Tensor<float>       context = flux_test::seeded({ k.f.text_dim, k.L }, 22);
        dv::Tensor<float>       t       = dv::Tensor<float>::from_vector({ k.t });
        const dv::Tensor<float> got     = m.runner->compute(2, x, t, context);
        const dv::Tensor<float> want    = m.reference(x, t, context);
        image_test::expect_reference_output(got, want, { k.W, k.H, k.f.channels, 1 });
    }
}

TEST(ErnieImageModel, RotaryTableDoublesEachAngleAndRebuildsPerGrid) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    dv::Tensor<float> context = flux_test::seeded({ 64, 3 }, 22);
    dv::Tensor<float> t       = dv::Tensor<float>::from_vector({ 0.5f });
    ASSERT_FALSE(m.runner->compute(2, flux_test::seeded({ 2, 2, 128, 1 }, 21), t, context).empty());
    // R is the rotary width and S the sequence length. The table holds S x R cosines followed by S
    // x R sines, 2 x 7 x 128 = 1792 values, so the sines start at index 896. compute fills it,
    // which is why a call has to succeed first.
    const int64_t R = 128, S = 2 * 2 + 3;
    ASSERT_EQ(m.runner->pe_vec.size(), size_t(2 * S * R));
    const std::vector<float> & pe = m.runner->pe_vec;
    // R is even, so stepping by two never pairs the last column of one token with the first of the
    // next.
    for (int64_t c = 0; c < 2 * S * R; c += 2) {
        ASSERT_EQ(pe[size_t(c)], pe[size_t(c + 1)]) << c;
    }
    // the first image token's first axis turns by its position L = 3
    EXPECT_NEAR(pe[0], std::cos(3.0f), 1e-6);
    EXPECT_NEAR(pe[size_t(S * R)], std::sin(3.0f), 1e-6);
    // a second grid rebuilds the table
    ASSERT_FALSE(m.runner->compute(2, flux_test::seeded({ 3, 1, 128, 1 }, 21), t, context).empty());
    // 3 x 1 image tokens and 3 text tokens make 6 rows, 1536 values. A table kept from the first
    // call would still have 1792.
    EXPECT_EQ(m.runner->pe_vec.size(), size_t(2 * (3 + 3) * R));
}

TEST(ErnieImageModel, ZeroModulationLeavesEveryLayerInputAsItIs) {
    // with all six shared vectors 0 a layer adds nothing: two files that
    // differ only in their layers' weights give the same output
    dv_fixture::ErnieImageFixture one, two;
    // One model keeps the fixture's two layers and the other gets three. The comparison needs the
    // tensors outside the layers to be equal in both files, so it rests on the fixture writer
    // filling them independently of the layer count.
    two.layers = 3;
    Loaded a(one, true), b(two, true);
    ASSERT_TRUE(a.runner && b.runner);
    dv::Tensor<float>       x       = flux_test::seeded({ 3, 2, 128, 1 }, 21);
    dv::Tensor<float>       context = flux_test::seeded({ 64, 4 }, 22);
    dv::Tensor<float>       t       = dv::Tensor<float>::from_vector({ 0.6f });
    const dv::Tensor<float> ga      = a.runner->compute(2, x, t, context);
    const dv::Tensor<float> gb      = b.runner->compute(2, x, t, context);
    ASSERT_FALSE(ga.empty());
    EXPECT_TRUE(close_to(ga, gb, 1e-6));
    // The two runners would also agree if both went wrong in the same way, so one is checked
    // against numpy as well, with a looser tolerance for another implementation's rounding.
    EXPECT_TRUE(close_to(ga, a.reference(x, t, context), 1e-4));
}

TEST(ErnieImageModel, FlashAttentionStaysWithinHalfPrecisionOfNumpy) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    dv::Tensor<float>       x       = flux_test::seeded({ 4, 4, 128, 1 }, 21);
    dv::Tensor<float>       context = flux_test::seeded({ 64, 5 }, 22);
    dv::Tensor<float>       t       = dv::Tensor<float>::from_vector({ 0.7f });
    image_test::expect_flash_within_half_precision(
        *m.runner, [&] { return m.runner->compute(2, x, t, context); }, [&] { return m.reference(x, t, context); });
}

TEST(ErnieImageModel, SegmentsCutAtTheMarksEqualTheWholeGraph) {
    // The default fixture has two layers, which fixes the count of 4 expected below: 1 + 2 + 1.
    // With another layer count that number has to change too.
    Loaded m;
    ASSERT_TRUE(m.runner);
    dv::Tensor<float>       x       = flux_test::seeded({ 4, 2, 128, 1 }, 21);
    dv::Tensor<float>       context = flux_test::seeded({ 64, 3 }, 22);
    dv::Tensor<float>       t       = dv::Tensor<float>::from_vector({ 0.6f });
    image_test::expect_segments_equal_whole(*m.runner, [&] { return m.runner->compute(2, x, t, context); },
                                            [](size_t segments) {
                                                // the prelude, the two layers and the closing segment
                                                EXPECT_EQ(segments, 4u);
                                            });
}

TEST(ErnieImageRunner, RefusesInputsItCannotTake) {
    // The patch has to be 2 here: with a patch of 1 a side of 5 would be whole and odd_side would
    // not be refused. x, t and context form one valid set, and each row spoils just one of them,
    // so the message can only come from that one.
    Loaded m(patched_fixture());
    ASSERT_TRUE(m.runner);
    dv::Tensor<float> x       = flux_test::seeded({ 4, 4, 8, 1 }, 21);
    dv::Tensor<float> context = flux_test::seeded({ 64, 5 }, 22);
    dv::Tensor<float> t       = dv::Tensor<float>::from_vector({ 0.5f });
    dv::Tensor<float> empty;
    const std::vector<image_test::InputRefusal> cases = {
        { "five_dims", flux_test::seeded({ 4, 4, 8, 1, 1 }, 1), t, context,
          "ernie_image: x [4, 4, 8, 1, 1] is not a latent [W, H, 8, 1]" },
        { "batch_2", flux_test::seeded({ 4, 4, 8, 2 }, 1), t, context,
          "ernie_image: x [4, 4, 8, 2]: x->ne[3] == 1 failed (one image per call)" },
        { "channels_4", flux_test::seeded({ 4, 4, 4, 1 }, 1), t, context,
          "ernie_image: x [4, 4, 4, 1] is not a latent [W, H, 8, 1]" },
        { "odd_side", flux_test::seeded({ 5, 4, 8, 1 }, 1), t, context,
          "ernie_image: x [5, 4, 8, 1]: its sides are not whole patches of 2" },
        { "two_timesteps", x, dv::Tensor<float>::from_vector({ 0.5f, 0.5f }), context,
          "ernie_image: timesteps [2] must hold the one timestep of the image" },
        { "no_context", x, t, empty, "ernie_image: the prompt context is required: !context_tensor.empty() failed" },
        { "context_width", x, t, flux_test::seeded({ 32, 5 }, 1),
          "ernie_image: context [32, 5] is not [64, L, 1]" },
        { "context_batch_2", x, t, flux_test::seeded({ 64, 5, 2 }, 1),
          "ernie_image: context [64, 5, 2] is not [64, L, 1]" },
    };
    image_test::expect_input_refusals(*m.runner, cases);
    image_test::expect_latent_required(*m.runner, t, "ernie_image");
}

} // namespace test_ernie_image
