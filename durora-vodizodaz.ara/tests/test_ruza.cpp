// Ruza: detection from tensor names and shapes as a table, each map also in
// reversed order (heads and text layers derived after the walk), and its
// debug line; the feed-forward width; the sizes and block gaps a load
// refuses; the parameter tree's names and shapes for a small
// configuration; the position ids (text spread evenly after the centred
// grid); the model against tests/reference/ruza_reference.py (numpy, which
// reads the weights and inputs files the tests write) with four text
// slices of their own scales, an odd side and one text token; zero
// modulation leaves both streams as they are; the flash path within half
// precision; segments cut at the marks; the runner's refusals of inputs
// it cannot take.

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"
#include "support/image_runner_checks.h"
#include "support/tensor_catalogue.h"

#include "model/diffusion/ruza/ruza_runner.h"
#include "model_loader.h"

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_ruza {

using dv_test::catalogue;
using dv_test::LogCapture;
using block_test::close_to;
using Ruza::RuzaConfig;

using flux_test::kPrefix;
using image_test::P;

// A field that the entries say nothing about keeps its default, so the "empty" row shows all the
// defaults: 48 layers, 4 text slices, 24 heads of 64, 128 channels in and 32 out. The other rows
// differ from it only where their tensors decide a value.
TEST(RuzaConfig, DetectionTableInEitherOrder) {
    struct Case {
        const char *                         name;
        std::vector<dv_test::CatalogueEntry> entries;
        int32_t layers, selected;
        int64_t heads, head_dim, in_channels, out_channels;
    };
    // How the rows come about: txt_in's first size over 2880 is the text layer count (5760 gives
    // 2, 11520 gives 4). The highest block index plus one is num_layers, so blocks 0 and 9 alone
    // give 10. img_in's second size over the head width is the head count (3072 / 128 = 24), and
    // proj_out's second size over 4 is out_channels (64 / 4 = 16). Names outside the prefix change
    // nothing.
    const std::vector<Case> cases = {
        { "empty", {}, 48, 4, 24, 64, 128, 32 },
        { "txt_in_11520", { { P("txt_in.weight"), { 11520, 1536 } } }, 48, 4, 24, 64, 128, 32 },
        { "txt_in_5760", { { P("txt_in.weight"), { 5760, 1536 } } }, 48, 2, 24, 64, 128, 32 },
        // the head width divides img_in's width whichever comes first
        { "head_128",
          { { P("img_in.weight"), { 64, 3072 } }, { P("transformer_blocks.0.attn.norm_q.weight"), { 128 } } },
          1, 4, 24, 128, 64, 32 },
        { "gaps_0_and_9",
          { { P("transformer_blocks.0.img_mod.1.weight"), {} }, { P("transformer_blocks.9.attn.norm_k.weight"), {} },
            { P("proj_out.weight"), { 1536, 64 } } },
          10, 4, 24, 64, 128, 16 },
        { "other_prefix", { { "vae.transformer_blocks.7.x", {} }, { "img_in.weight", { 64, 3072 } } }, 48, 4, 24, 64,
          128, 32 },
    };
    for (const Case & k : cases) {
        // With "head_128" the order matters: dividing as soon as img_in is met, before norm_q has
        // given the head width, would use the default 64 and yield 48 heads instead of 24.
        image_test::in_either_order(k.name, k.entries, [&](const TensorStorageMap & map) {
            const RuzaConfig c = RuzaConfig::detect_from_weights(map, kPrefix);
            EXPECT_EQ(c.num_layers, k.layers);
            EXPECT_EQ(c.selected_layer_count, k.selected);
            EXPECT_EQ(c.num_attention_heads, k.heads);
            EXPECT_EQ(c.attention_head_dim, k.head_dim);
            EXPECT_EQ(c.in_channels, k.in_channels);
            EXPECT_EQ(c.out_channels, k.out_channels);
            // The rotary width stays at 64 in each row, also where the head width is 128; it does
            // not follow the head.
            EXPECT_EQ(c.rot_dim, 64);
        });
    }
}

// Block index 2 alone makes the count 3, and hidden_size is not a field of its own in the table
// above but the product 24 * 64 = 1536.
TEST(RuzaConfig, DebugLineAndMlpWidth) {
    LogCapture log;
    RuzaConfig::detect_from_weights(catalogue({ { P("transformer_blocks.2.x"), {} } }), kPrefix);
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "ruza: num_layers = 3, selected_layer_count = 4, hidden_size = 1536, "
                                      "num_attention_heads = 24, attention_head_dim = 64, in_channels = 128, "
                                      "out_channels = 32"),
              1u);
    // Both widths agree with 8/3 of the input taken down to a multiple of 8: 1000 gives 2666 and
    // then 2664, while 1536 gives exactly 4096. The first value is the one that would notice a
    // change in the rounding.
    EXPECT_EQ(Ruza::mlp_hidden(1000), 2664);
    EXPECT_EQ(Ruza::mlp_hidden(1536), 4096);
}

TEST(RuzaConfig, SizesNoModelCanTakeAreRefused) {
    struct Case {
        const char *                         name;
        std::vector<dv_test::CatalogueEntry> entries;
        std::string                          message;
    };
    // Each row trips one check and passes those before it. 2000 / 2880 is 0 layers, whereas 4000 /
    // 2880 is 1 with 1120 left over, so it needs the remainder check. Width 1024 is 32 whole heads
    // of 32, which leaves only the rotary width of 64 to refuse.
    const std::vector<Case> cases = {
        { "no_text_layer", { { P("txt_in.weight"), { 2000, 1536 } } },
          "ruza: selected_layer_count 0: the context holds no text-encoder layer of 2880 features" },
        { "text_not_whole_layers", { { P("txt_in.weight"), { 4000, 1536 } } },
          "ruza: txt_in's 4000 input features are not whole text layers of 2880" },
        { "img_not_whole_heads",
          { { P("img_in.weight"), { 128, 1000 } }, { P("transformer_blocks.0.attn.norm_q.weight"), { 64 } } },
          "ruza: img_in's width 1000 is not a whole number of heads of 64" },
        { "rotary_past_head",
          { { P("img_in.weight"), { 128, 1024 } }, { P("transformer_blocks.0.attn.norm_q.weight"), { 32 } } },
          "ruza: the rotary width 64 exceeds the head width 32" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        // Detection and validate() run inside the same callable, so a row passes whichever of the
        // two throws, as long as the message matches.
        image_test::expect_throws([&] { RuzaConfig::detect_from_weights(catalogue(k.entries), kPrefix).validate(); },
                                  k.message);
    }
    // The defaults must be a valid configuration themselves, since a map without any known tensor
    // yields exactly them.
    EXPECT_NO_THROW(RuzaConfig::detect_from_weights(catalogue({}), kPrefix).validate());
    // There is no validate() here: a block index of 4096 has to be refused by the detection
    // itself.
    EXPECT_THROW(RuzaConfig::detect_from_weights(catalogue({ { P("transformer_blocks.4096.x"), {} } }), kPrefix),
                 std::runtime_error);
    // every counted block must carry its weights
    const TensorStorageMap gaps = catalogue({ { P("transformer_blocks.0.img_mod.1.weight"), {} },
                                              { P("transformer_blocks.2.img_mod.1.weight"), {} } });
    // Detection counts 3 blocks from the highest index, 2, and does not notice that block 1 is
    // absent. This separate check finds the gap and names the full key, prefix included.
    image_test::expect_throws(
        [&] { Ruza::require_block_weights(RuzaConfig::detect_from_weights(gaps, kPrefix), gaps, kPrefix); },
        "ruza: block 1 of 3 has no weight model.diffusion_model.transformer_blocks.1.img_mod.1.weight");
}

TEST(RuzaModel, ParameterTree) {
    // The hidden width is 2 * 64 = 128, from which most of the shapes below follow. The layer
    // counts, 2 blocks and 3 text slices, differ so that a mix-up between them shows.
    RuzaConfig c;
    c.num_attention_heads  = 2;
    c.attention_head_dim   = 64;
    c.num_layers           = 2;
    c.selected_layer_count = 3;
    c.in_channels          = 8;
    c.out_channels         = 4;
    Ruza::RuzaModel model(c);
    // what the model declares on a context without data
    const flux_test::Shapes t = flux_test::declared_shapes(model, "m");
    auto shape = [&](const std::string & n) { return image_test::declared(t, "m", n); };
    using V = std::vector<int64_t>;
    EXPECT_EQ(shape("time_text_embed.timestep_embedder.linear_1.weight"), (V{ 256, 128 }));
    EXPECT_EQ(shape("img_in.weight"), (V{ 8, 128 }));
    // The text slices enter joined, 3 * 2880 = 8640 features wide, but each has a norm of its own,
    // with indices 0 to 2; hence the check that index 3 is not declared.
    EXPECT_EQ(shape("txt_in.weight"), (V{ 3 * 2880, 128 }));
    EXPECT_EQ(shape("txt_norm.2.weight"), (V{ 2880 }));
    EXPECT_EQ(t.count("m.txt_norm.3.weight"), 0u);
    EXPECT_EQ(shape("transformer_blocks.1.img_mod.1.weight"), (V{ 128, 6 * 128 }));
    // By the rule of mlp_hidden, 128 * 8 / 3 is 341, brought down to 336.
    EXPECT_EQ(shape("transformer_blocks.1.txt_mlp.w1.weight"), (V{ 128, 336 }));
    EXPECT_EQ(shape("transformer_blocks.0.attn.txt_qkv.bias"), (V{ 3 * 128 }));
    // The norm covers a single head, so it has 64 entries and not the hidden width of 128.
    EXPECT_EQ(shape("transformer_blocks.0.attn.norm_added_k.weight"), (V{ 64 }));
    EXPECT_EQ(shape("transformer_blocks.0.attn.to_add_out.weight"), (V{ 128, 128 }));
    EXPECT_EQ(shape("norm_out.linear.weight"), (V{ 128, 256 }));
    // The projection gives four values per output channel, 4 * 4 = 16, the same factor the
    // detection divides by.
    EXPECT_EQ(shape("proj_out.weight"), (V{ 128, 16 }));
    EXPECT_EQ(t.count("m.transformer_blocks.2.img_mod.1.weight"), 0u);
}

// -- the runner and the model --

TEST(RuzaRunner, PositionIds) {
    struct Case {
        const char *       name;
        int64_t            H, W, L;
        std::vector<float> first_image, last_image, text;
    };
    // With s the larger of H / 2 and W / 2 in whole numbers, the text step is L / (L - 1): 3 / 2 =
    // 1.5 for three tokens and 2 for two, so the last token lies at s + L. A single token has no
    // step and sits at s itself, 3 on the 4 by 6 grid. An even side of 64 runs from -32 to 31.
    const std::vector<Case> cases = {
        // L points from s = 32 to s + L: the step is 1.5, not 1
        { "L3_on_64", 64, 64, 3, { 0, -32, -32 }, { 0, 31, 31 }, { 32.0f, 33.5f, 35.0f } },
        { "one_token", 4, 6, 1, { 0, -2, -3 }, { 0, 1, 2 }, { 3.0f } },
        // an odd side: rows -2 ... 2, s the larger half
        { "odd_side_5", 5, 2, 2, { 0, -2, -1 }, { 0, 2, 0 }, { 2.0f, 4.0f } },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        Rope::PositionLayout layout;
        const Rope::Ids      ids = Ruza::RuzaRunner::position_ids(k.H, k.W, k.L, 1, &layout);
        const int64_t        Ni  = k.H * k.W;
        ASSERT_EQ(ids.size(), size_t(Ni + k.L));
        EXPECT_EQ(ids.front(), k.first_image);
        EXPECT_EQ(ids[size_t(Ni - 1)], k.last_image);
        for (int64_t t = 0; t < k.L; ++t) {
            const float v = k.text[size_t(t)];
            // A text token has the same value on all three axes, while image tokens keep 0 on the
            // first and their row and column on the others.
            EXPECT_EQ(ids[size_t(Ni + t)], (std::vector<float>{ v, v, v })) << t;
        }
        EXPECT_EQ(layout.token_count, Ni + k.L);
    }
    // the text follows the image of every sample
    const Rope::Ids two = Ruza::RuzaRunner::position_ids(2, 2, 2, 2);
    // Two samples of 4 image and 2 text tokens make 12 ids. The second sample starts again at
    // index 6 with the grid's corner, and its text at 6 + 4 = 10, so the samples are laid one
    // after the other and not all images first.
    ASSERT_EQ(two.size(), 12u);
    EXPECT_EQ(two[6], (std::vector<float>{ 0, -1, -1 }));
    EXPECT_EQ(two[10], (std::vector<float>{ 1, 1, 1 }));
}

// A tiny Ruza of the fixture writer loaded into a runner on the CPU.
struct Loaded : image_test::FixtureRunner<Ruza::RuzaRunner> {
    // With zero_modulation the tensors whose names contain "_mod.1." are zeroed before the file is
    // loaded, so the runner and the reference see the same zeros. The final norm_out.linear does
    // not match and keeps its values.
    explicit Loaded(const dv_fixture::RuzaFixture & f = {}, bool zero_modulation = false) {
        std::vector<dv_fixture::FixtureTensor> tensors = dv_fixture::ruza_tensors(f, kPrefix);
        if (zero_modulation) {
            image_test::zero_tensors(tensors,
                                     [](const std::string & n) { return n.find("_mod.1.") != std::string::npos; });
        }
        load(tensors, 89, kPrefix, [&](const TensorStorageMap & stored) {
            return std::make_unique<Ruza::RuzaRunner>(cpu, stored, kPrefix, manager);
        });
    }

    // The script gets the path of the file this runner was loaded from, so both sides compute from
    // the same weights.
    dv::Tensor<float> reference(const dv::Tensor<float> & x, const dv::Tensor<float> & t,
                                const dv::Tensor<float> & context) {
        return flux_test::model_reference_out("ruza_reference.py", dir.path, path, x, t, context);
    }
};

// A context of k 2,880-wide slices, slice i scaled by 4^i: a norm over the
// joined slices instead of each apart would shift every slice.
dv::Tensor<float> slices(int64_t k, int64_t L, uint32_t seed) {
    dv::Tensor<float> c = flux_test::seeded({ 2880 * k, L }, seed);
    for (int64_t l = 0; l < L; ++l) {
        for (int64_t f = 0; f < 2880 * k; ++f) {
            // f / 2880 is an integer division that gives the slice index i, and 1 << 2i is 4^i:
            // four slices are scaled by 1, 4, 16 and 64.
            c.data()[l * 2880 * k + f] *= float(1 << (2 * (f / 2880)));
        }
    }
    return c;
}

TEST(RuzaModel, EqualsNumpy) {
    dv_fixture::RuzaFixture four;
    four.text_layers = 4;
    four.blocks      = 1;
    struct Case {
        const char *            name;
        dv_fixture::RuzaFixture f;
        int64_t                 W, H, L;
        float                   t;
    };
    // Sizes are given as W, H, L, the other way round from the position id cases, so "odd_side_5"
    // is 2 wide and 5 high here. An empty {} takes the fixture's defaults.
    const std::vector<Case> cases = {
        { "two_slices", {}, 4, 3, 3, 0.7f },
        { "four_slices", four, 3, 2, 4, 0.25f },
        { "odd_side_5", {}, 2, 5, 2, 0.4f },
        { "one_token", {}, 3, 3, 1, 0.9f },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        Loaded m(k.f);
        ASSERT_TRUE(m.runner);
        EXPECT_EQ(m.runner->get_desc(), "ruza");
        // The count was detected from the stored txt_in width and must match what the fixture
        // wrote; the context below is built for that many slices.
        EXPECT_EQ(m.runner->config.selected_layer_count, k.f.text_layers);
        dv::Tensor<float>       x       = flux_test::seeded({ k.W, k.H, k.f.channels, 1 }, 21);
        dv::Tensor<float>       context = slices(k.f.text_layers, k.L, 22);
        dv::Tensor<float>       t       = dv::Tensor<float>::from_vector({ k.t });
        const dv::Tensor<float> got     = m.runner->compute(2, x, t, context);
        const dv::Tensor<float> want    = m.reference(x, t, context);
        image_test::expect_reference_output(got, want, { k.W, k.H, 4 * k.f.out_channels, 1 });
    }
}

TEST(RuzaModel, ZeroModulationLeavesBothStreamsAsTheyAre) {
    // with every modulation 0 a block adds nothing to either stream: files
    // that differ only in their blocks give the same output
    dv_fixture::RuzaFixture one, three;
    // The block counts differ on purpose: if a block with zeroed modulation still added something,
    // three of them would move the output away from that of one.
    one.blocks   = 1;
    three.blocks = 3;
    Loaded a(one, true), b(three, true);
    ASSERT_TRUE(a.runner && b.runner);
    dv::Tensor<float>       x       = flux_test::seeded({ 3, 2, 16, 1 }, 21);
    dv::Tensor<float>       context = slices(2, 3, 22);
    dv::Tensor<float>       t       = dv::Tensor<float>::from_vector({ 0.6f });
    const dv::Tensor<float> ga      = a.runner->compute(2, x, t, context);
    const dv::Tensor<float> gb      = b.runner->compute(2, x, t, context);
    ASSERT_FALSE(ga.empty());
    EXPECT_TRUE(close_to(ga, gb, 1e-6));
    // Agreement between the two runners alone would also hold if both were wrong in the same way,
    // so one is compared with the reference too, at a wider tolerance since that is a separate
    // implementation.
    EXPECT_TRUE(close_to(ga, a.reference(x, t, context), 1e-4));
}

TEST(RuzaModel, FlashAttentionStaysWithinHalfPrecisionOfNumpy) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    dv::Tensor<float>       x       = flux_test::seeded({ 4, 4, 16, 1 }, 21);
    dv::Tensor<float>       context = slices(2, 5, 22);
    dv::Tensor<float>       t       = dv::Tensor<float>::from_vector({ 0.7f });
    image_test::expect_flash_within_half_precision(
        *m.runner, [&] { return m.runner->compute(2, x, t, context); }, [&] { return m.reference(x, t, context); });
}

TEST(RuzaModel, SegmentsCutAtTheMarksEqualTheWholeGraph) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    dv::Tensor<float>       x       = flux_test::seeded({ 4, 2, 16, 1 }, 21);
    dv::Tensor<float>       context = slices(2, 3, 22);
    dv::Tensor<float>       t       = dv::Tensor<float>::from_vector({ 0.6f });
    // The expected 4 segments rest on the fixture's default of two blocks; a different default
    // there changes this number.
    image_test::expect_segments_equal_whole(*m.runner, [&] { return m.runner->compute(2, x, t, context); },
                                            [](size_t segments) {
                                                // the prelude, the two blocks and the closing segment
                                                EXPECT_EQ(segments, 4u);
                                            });
}

TEST(RuzaRunner, RefusesInputsItCannotTake) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    dv::Tensor<float> x       = flux_test::seeded({ 4, 4, 16, 1 }, 21);
    dv::Tensor<float> context = slices(2, 3, 22);
    dv::Tensor<float> t       = dv::Tensor<float>::from_vector({ 0.5f });
    dv::Tensor<float> empty;
    // Each row replaces one input of a call that is otherwise valid, so the message can come only
    // from that input. A fifth dimension is refused even when its size is 1, whereas the context
    // may leave out its last one: slices() gives [5760, L], which the other tests run with.
    const std::vector<image_test::InputRefusal> cases = {
        { "five_dims", flux_test::seeded({ 4, 4, 16, 1, 1 }, 1), t, context,
          "ruza: x [4, 4, 16, 1, 1] is not a latent [W, H, 16, 1]" },
        { "batch_2", flux_test::seeded({ 4, 4, 16, 2 }, 1), t, context,
          "ruza: x [4, 4, 16, 2]: x->ne[3] == 1 failed (one image per call)" },
        { "channels_8", flux_test::seeded({ 4, 4, 8, 1 }, 1), t, context,
          "ruza: x [4, 4, 8, 1] is not a latent [W, H, 16, 1]" },
        { "two_timesteps", x, dv::Tensor<float>::from_vector({ 0.5f, 0.5f }), context,
          "ruza: timesteps [2] must hold the one timestep of the image" },
        { "no_context", x, t, empty, "ruza: the prompt context is required: !context_tensor.empty() failed" },
        { "one_slice", x, t, flux_test::seeded({ 2880, 3 }, 1), "ruza: context [2880, 3] is not [5760, L, 1]" },
        { "context_batch_2", x, t, flux_test::seeded({ 5760, 3, 2 }, 1),
          "ruza: context [5760, 3, 2] is not [5760, L, 1]" },
    };
    image_test::expect_input_refusals(*m.runner, cases);
    // A missing latent is checked apart from the table, with only the timestep handed over.
    image_test::expect_latent_required(*m.runner, t, "ruza");
}

} // namespace test_ruza
