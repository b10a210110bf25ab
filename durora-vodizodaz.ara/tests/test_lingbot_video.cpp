// LingBot-Video: detection from tensor names and shapes as a table (depth
// from the block indices, the sparse layers and their fixed expert
// settings, heads from the final width in either order, a patch volume that does not
// divide, names outside the prefix); the position ids and the rotary table
// of a 5-frame 32 x 32 latent with 20 text tokens; the miniature (one dense
// and one mixture-of-experts block of 4 experts in 2 groups) against
// tests/reference/lingbot_video_reference.py (numpy, which reads the weights
// and inputs files the tests write); the inputs compute refuses and the
// weights a load refuses; the builders' factory.

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"
#include "support/tensor_catalogue.h"

#include "model/diffusion/lingbot_video/lingbot_video.h"
#include "model_loader.h"
#include "pipeline/model_builders.h"

#include <cmath>
#include <functional>
#include <set>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_lingbot_video {

using dv_test::catalogue;
using dv_test::LogCapture;
using LingBotVideo::LingBotVideoConfig;

// The prefix carries no trailing dot. The same string names the fixture's tensors and is handed to
// detection and to the runner, so all three have to agree on it.
const std::string kPrefix = "model.diffusion_model";

std::string P(const std::string & n) {
    return kPrefix + "." + n;
}

TEST(LingBotVideoConfig, DetectionTable) {
    // One tensor per block is enough here: the depth comes from the highest block index plus one,
    // so indices 0 to 29 give 30. The remaining fields keep the values of the no_blocks row.
    std::vector<dv_test::CatalogueEntry> thirty;
    for (int i = 0; i < 30; ++i) {
        thirty.push_back({ P("blocks." + std::to_string(i) + ".norm1.weight"), { 2048 } });
    }
    struct Case {
        const char *                         name;
        std::vector<dv_test::CatalogueEntry> entries;
        // Expected values, not inputs. A field whose tensor is absent from entries is expected at
        // the configuration's default, which the no_blocks row shows: depth 24, hidden 2048, 16
        // heads, 16 channels, ffn 6144, no experts.
        int64_t                              depth, hidden, heads, in_channels, ffn, experts;
        std::set<int32_t>                    sparse;
        bool                                 qkv_bias;
    };
    // Traced: patch_embedder { 64, 1024 } gives hidden 1024, and 64 / (1 x 2 x 2) = 16 channels;
    // norm_q of width 128 then gives 1024 / 128 = 8 heads. With 66 the division by 4 leaves a
    // rest, so the channels stay 16 while hidden 512 is still taken. That row has no norm_q, so
    // its heads stay 16.
    const std::vector<Case> cases = {
        { "no_blocks", {}, 24, 2048, 16, 16, 6144, 0, {}, false },
        { "thirty_blocks", thirty, 30, 2048, 16, 16, 6144, 0, {}, false },
        { "sparse_1_3_5",
          { { P("blocks.0.ffn.gate_proj.weight"), { 2048, 4096 } },
            { P("blocks.1.ffn.experts.w1"), { 2048, 64, 8 } },
            { P("blocks.3.ffn.experts.w1"), { 2048, 64, 8 } },
            { P("blocks.5.ffn.experts.w1"), { 2048, 64, 8 } } },
          6, 2048, 16, 16, 4096, 128, { 1, 3, 5 }, false },
        // heads from the final width in either order (a file in name order
        // lists the blocks first)
        { "norm_q_before_patch_embedder",
          { { P("blocks.0.attn.norm_q.weight"), { 128 } }, { P("patch_embedder.weight"), { 64, 1024 } } },
          1, 1024, 8, 16, 6144, 0, {}, false },
        { "patch_embedder_then_norm_q",
          { { P("patch_embedder.weight"), { 64, 1024 } }, { P("blocks.0.attn.norm_q.weight"), { 128 } },
            { P("blocks.0.attn.to_q.bias"), { 1024 } } },
          1, 1024, 8, 16, 6144, 0, {}, true },
        { "patch_volume_does_not_divide", { { P("patch_embedder.weight"), { 66, 512 } } }, 24, 512, 16, 16, 6144, 0,
          {}, false },
        { "outside_the_prefix",
          { { "text_encoders.llm.blocks.40.ffn.experts.w1", { 8, 8, 8 } },
            { "text_encoders.patch_embedder.weight", { 8, 64 } } },
          24, 2048, 16, 16, 6144, 0, {}, false },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        // Detection gets the prefix and has to skip names outside it: the last row holds a block
        // 40 and a patch embedder under text_encoders, and reading either would change depth or
        // width.
        const LingBotVideoConfig c = LingBotVideoConfig::detect_from_weights(catalogue(k.entries), kPrefix);
        EXPECT_EQ(c.depth, k.depth);
        EXPECT_EQ(c.hidden_size, k.hidden);
        EXPECT_EQ(c.heads, k.heads);
        EXPECT_EQ(c.in_channels, k.in_channels);
        EXPECT_EQ(c.ffn_dim, k.ffn);
        // In the sparse row this is 128 although the expert tensors' last dimension is 8: finding
        // an experts tensor marks the block as sparse, and the count is a fixed setting.
        EXPECT_EQ(c.num_experts, k.experts);
        EXPECT_EQ(c.sparse_layers, k.sparse);
        EXPECT_EQ(c.qkv_bias, k.qkv_bias);
        // The head width is the same for each row; detection varies the number of heads, not their
        // size.
        EXPECT_EQ(c.head_dim, 128);
        // The expert settings are compared just for rows with sparse layers; for dense rows the
        // table makes no statement about them.
        if (!k.sparse.empty()) {
            EXPECT_EQ(c.num_experts_per_tok, 8);
            EXPECT_EQ(c.moe_intermediate_size, 768);  // the fixed value, not the tensors' 64
            EXPECT_EQ(c.n_shared_experts, 1);
            EXPECT_EQ(c.n_group, 4);
            EXPECT_EQ(c.topk_group, 2);
            EXPECT_EQ(c.route_scale, 2.5f);
        }
    }
}

TEST(LingBotVideoRunner, PositionIdsAndRotaryTable) {
    const LingBotVideoConfig c;
    // The patch is 1 x 2 x 2, so a 32 x 32 latent frame becomes 16 x 16 = 256 tokens. Five frames
    // make 1280 image tokens, and the 20 text tokens bring the list to 1300.
    const Rope::Ids          ids = LingBotVideo::LingBotVideoRunner::position_ids(c, 5, 32, 32, 20);
    ASSERT_EQ(ids.size(), 1300u);
    // Image tokens come first in the list, yet their time index starts at 21, after the text's 1
    // to 20. List order and position order therefore differ, and code that indexes the list must
    // not assume they match.
    EXPECT_EQ(ids[0], (std::vector<float>{ 21, 0, 0 }));
    EXPECT_EQ(ids[1], (std::vector<float>{ 21, 0, 1 }));
    // The last axis runs fastest: after 16 columns the row index steps, and after 256 tokens the
    // frame index does.
    EXPECT_EQ(ids[16], (std::vector<float>{ 21, 1, 0 }));
    EXPECT_EQ(ids[256], (std::vector<float>{ 22, 0, 0 }));
    // 1279 = 4 x 256 + 15 x 16 + 15: the fifth frame (21 + 4 = 25), last row, last column.
    EXPECT_EQ(ids[1279], (std::vector<float>{ 25, 15, 15 }));
    // Text tokens follow the image and count along the first axis from 1, with zero on both
    // spatial axes.
    EXPECT_EQ(ids[1280], (std::vector<float>{ 1, 0, 0 }));
    EXPECT_EQ(ids[1299], (std::vector<float>{ 20, 0, 0 }));
    // with a base of 1 every frequency is 1: token (25, 15, 15) turns its
    // first 16 pairs by 25 and the 24 of each other axis by 15
    const std::vector<float> table =
        Rope::embed_nd(ids, 1, std::vector<float>(3, float(c.rope_theta)), c.axes_dim);
    // Each token has 64 pairs, half of the head width 128, and each pair stores a 2 x 2 matrix,
    // hence 1300 x 64 x 4 = 332800 floats.
    ASSERT_EQ(table.size(), size_t(1300) * 64 * 4);
    for (int64_t pair = 0; pair < 64; ++pair) {
        // The axes split the 64 pairs as 16 + 24 + 24. The two spatial axes share the angle
        // because the chosen token sits at row 15 and column 15.
        const double angle = pair < 16 ? 25.0 : 15.0;
        // The table is flat: token, then pair, then the four matrix entries. For pair 16 of this
        // token the offset is (1279 x 64 + 16) x 4 = 327488.
        const float *  m   = &table[size_t(1279 * 64 + pair) * 4];
        // The four entries are the rotation matrix row by row: cos, -sin, sin, cos. A transposed
        // table would fail on the two sine entries.
        EXPECT_NEAR(m[0], std::cos(angle), 1e-5) << pair;
        EXPECT_NEAR(m[1], -std::sin(angle), 1e-5) << pair;
        EXPECT_NEAR(m[2], std::sin(angle), 1e-5) << pair;
        EXPECT_NEAR(m[3], std::cos(angle), 1e-5) << pair;
    }
}

// The configuration of the fixture's miniature.
LingBotVideoConfig tiny(const dv_fixture::LingBotVideoFixture & f) {
    // Starts from the default configuration; fields not set below, such as the head width and the
    // rotary settings, keep their defaults.
    LingBotVideoConfig c;
    c.in_channels = c.out_channels = f.channels;
    // The width follows from the heads so that heads x 128 equals hidden_size, a condition the
    // runner's constructor checks. With the fixture's 2 heads it is 256.
    c.hidden_size                  = f.heads * 128;
    c.heads                        = f.heads;
    // This is the number of blocks, not the highest index plus one. The two agree for a gapless
    // list; for { 0, 2 } it gives 2, which is why the gap case below sets the depth to 3 itself.
    c.depth                        = int64_t(f.block_list.size());
    c.ffn_dim                      = f.ffn;
    c.text_dim                     = f.text_dim;
    c.freq_dim                     = f.freq_dim;
    c.qkv_bias                     = f.qkv_bias;
    c.num_experts                  = f.experts;
    // Four experts in two groups leave two per group. With one group kept and two experts per
    // token, the kept group is used whole, so the choice of group settles the choice of experts.
    c.num_experts_per_tok          = 2;
    c.moe_intermediate_size        = f.expert_inner;
    c.n_shared_experts             = 1;
    c.route_scale                  = 2.5f;
    c.n_group                      = 2;
    c.topk_group                   = 1;
    for (int64_t i : f.sparse) {
        c.sparse_layers.insert(int32_t(i));
    }
    // The indices are passed beside the depth so that the constructor can tell a missing block
    // from a shorter model.
    for (int64_t i : f.block_list) {
        c.block_indices.insert(i);
    }
    return c;
}

// A miniature of the fixture writer loaded into a runner on the CPU.
struct Loaded : flux_test::LoadedRunner<LingBotVideo::LingBotVideoRunner> {
    block_test::TempDir dir;
    std::string         path;

    // On a failed write the runner stays null and the failure is already recorded. Tests therefore
    // assert on runner before they use the object.
    explicit Loaded(const dv_fixture::LingBotVideoFixture & f = {}) {
        path = dir.path + "/w.safetensors";
        std::string error;
        if (!dv_fixture::write_fixture_file(path, dv_fixture::lingbot_video_tensors(f, kPrefix), 31, &error)) {
            ADD_FAILURE() << error;
            return;
        }
        // A local that the lambda below captures by reference and passes by address, so it has to
        // outlive the load_runner call.
        const LingBotVideoConfig c = tiny(f);
        weights = flux_test::load_runner(path, kPrefix, cpu, *manager, true, runner,
                                         [&](const TensorStorageMap & stored) {
                                             // The configuration is given explicitly because
                                             // detection would set the fixed 128 experts, and the
                                             // miniature has 4.
                                             return std::make_unique<LingBotVideo::LingBotVideoRunner>(
                                                 cpu, stored, kPrefix, manager, "", &c);
                                         });
    }
    ~Loaded() {
        // The runner is null when the constructor gave up early. This body runs before the base's
        // members are destroyed, so the runner is still alive here.
        if (runner) {
            runner->runner_end();
        }
    }

    dv::Tensor<float> reference(const dv::Tensor<float> & x, const dv::Tensor<float> & t,
                                const dv::Tensor<float> & context) {
        // The script takes the latent without its batch dimension. Dropping it loses nothing while
        // the batch is 1; a larger batch would no longer match the count of values.
        dv::Tensor<float> x4({ x.shape(0), x.shape(1), x.shape(2), x.shape(3) }, x.values());
        return flux_test::model_reference_out("lingbot_video_reference.py", dir.path, path, x4, t, context);
    }
};

TEST(LingBotVideoModel, EqualsNumpy) {
    struct Case {
        const char * name;
        int64_t      W, H, T, L;
        // The time is written as a fraction and scaled by 1000 when the tensor is made: 0.6
        // becomes 600.
        float        t;
    };
    // The first latent makes 2 x 2 x 2 = 8 image tokens beside 3 text tokens, the second 3 x 1 x 1
    // = 3 beside a single one. The second is not square, so exchanging width and height would
    // show.
    const std::vector<Case> cases = {
        { "two_frames", 4, 4, 2, 3, 0.6f },
        { "one_frame_one_token", 6, 2, 1, 1, 0.15f },
    };
    // One runner serves both cases, so the second evaluation also covers a change of shape after a
    // first graph.
    Loaded m;
    ASSERT_TRUE(m.runner);
    EXPECT_EQ(m.runner->get_desc(), "lingbot_video");
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        dv::Tensor<float>       x       = flux_test::seeded({ k.W, k.H, k.T, 4, 1 }, 11);
        dv::Tensor<float>       context = flux_test::seeded({ 32, k.L, 1 }, 12);
        dv::Tensor<float>       t       = dv::Tensor<float>::from_vector({ k.t * 1000.0f });
        const dv::Tensor<float> got     = m.runner->compute(2, x, t, context);
        // A refused input comes back as an empty tensor, not as an exception, so this has to hold
        // before shape and values are compared.
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.shape(), (std::vector<int64_t>{ k.W, k.H, k.T, 4, 1 }));
        EXPECT_TRUE(block_test::close_to_scale(got, m.reference(x, t, context), 1e-4, false));
    }
}

TEST(LingBotVideoRunner, RefusesInputsItCannotTake) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    // The valid baseline: the first four cases and the last each replace one input of it, so the
    // expected message has one cause.
    const dv::Tensor<float> x       = flux_test::seeded({ 4, 4, 1, 4, 1 }, 1);
    const dv::Tensor<float> t       = dv::Tensor<float>::from_vector({ 500.0f });
    const dv::Tensor<float> context = flux_test::seeded({ 32, 2, 1 }, 2);
    struct Case {
        const char *      name;
        dv::Tensor<float> x, context;
        const char *      message;
    };
    // Width 5 is not a multiple of the patch's 2; 8 channels stand against the model's 4; a
    // context width of 16 stands against the text width 32.
    const std::vector<Case> cases = {
        { "no_text", x, {}, "lingbot_video: the text conditioning is required; the evaluation has none" },
        { "batch_of_two", flux_test::seeded({ 4, 4, 1, 4, 2 }, 3), context,
          "lingbot_video: x [4, 4, 1, 4, 2] holds a batch of 2; one latent per call" },
        { "width_off_the_grid", flux_test::seeded({ 5, 4, 1, 4, 1 }, 4), context,
          "lingbot_video: x [5, 4, 1, 4, 1]: frames, height and width must be multiples of the patch 1 x 2 x 2" },
        { "other_channels", flux_test::seeded({ 4, 4, 1, 8, 1 }, 5), context,
          "lingbot_video: x [4, 4, 1, 8, 1] is not a latent [W, H, T, 4, 1]" },
        { "context_width", x, flux_test::seeded({ 16, 2, 1 }, 6),
          "lingbot_video: context [16, 2, 1] is not [32, L, 1]" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh capture per case, so the count of one belongs to this call and not to an earlier
        // refusal.
        LogCapture log;
        EXPECT_TRUE(m.runner->compute(1, k.x, t, k.context).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, k.message), 1u);
    }
    // and through the sampler's entry, without a context
    dv::Tensor<float> xm = x, tm = t;
    DiffusionParams   params;
    params.x         = &xm;
    params.timesteps = &tm;
    EXPECT_TRUE(m.runner->compute(1, params).empty());
    // The same runner still evaluates a valid input after the refusals, so a refused call leaves
    // it usable.
    EXPECT_EQ(m.runner->compute(1, x, t, context).shape(), (std::vector<int64_t>{ 4, 4, 1, 4, 1 }));
}

TEST(LingBotVideoRunner, WeightsTheLoadRefuses) {
    dv_fixture::LingBotVideoFixture f;
    struct Case {
        const char *                               name;
        // The two edits act at different stages: fixture changes which tensors exist, config
        // changes what the runner is told about them. A mismatch between the two is what several
        // cases refuse.
        std::function<void(LingBotVideoConfig &)> config;
        std::function<void(dv_fixture::LingBotVideoFixture &)> fixture;
        const char *                               message;
    };
    // Traced: 4 heads x 128 = 512 is not 256. Blocks { 0, 2 } under depth 3 lack block 1. With 8
    // experts in 4 groups there are still two per group, so the refusal comes from the router's
    // shape.
    const std::vector<Case> cases = {
        { "heads_off_the_head_width", [](LingBotVideoConfig & c) { c.heads = 4; }, nullptr,
          "lingbot_video: head_dim 128 x heads 4 is not hidden_size 256" },
        { "gap_at_block_1", [](LingBotVideoConfig & c) { c.block_indices = { 0, 2 }; c.depth = 3; c.sparse_layers = {}; },
          [](dv_fixture::LingBotVideoFixture & x) { x.block_list = { 0, 2 }; x.sparse = {}; },
          "lingbot_video: block 1 of 3 has no tensors (model.diffusion_model.blocks.1.*)" },
        { "index_past_the_bound", [](LingBotVideoConfig & c) { c.block_indices.insert(1024); }, nullptr,
          "lingbot_video: a block index of at least 1024 is past the largest depth taken" },
        { "experts_of_another_count", [](LingBotVideoConfig & c) { c.num_experts = 8; c.n_group = 4; }, nullptr,
          "lingbot_video: model.diffusion_model.blocks.1.ffn.router.weight is [256, 4], not [256, 8]" },
    };
    dade_backend_t cpu = dv_backend_cpu_init();
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        dv_fixture::LingBotVideoFixture fx = f;
        // A case without a fixture edit holds an empty std::function, and calling one would throw
        // std::bad_function_call.
        if (k.fixture) {
            k.fixture(fx);
        }
        // The order matters: tiny reads the edited fixture, and the case's own change comes last,
        // or tiny would overwrite it.
        LingBotVideoConfig c = tiny(fx);
        k.config(c);
        std::vector<dv_test::CatalogueEntry> entries;
        for (const dv_fixture::FixtureTensor & t : dv_fixture::lingbot_video_tensors(fx, kPrefix)) {
            // Names and shapes suffice, since the refusal is expected while the runner is
            // constructed, before any weight data is needed.
            entries.push_back({ t.name, t.ne });
        }
        try {
            LingBotVideo::LingBotVideoRunner r(cpu, catalogue(entries), kPrefix, nullptr, "", &c);
            // Reached when the constructor does not throw; without it an accepted bad set would
            // pass unnoticed.
            ADD_FAILURE() << "built";
        } catch (const std::runtime_error & e) {
            // The whole text is compared, so rewording a message in the runner means changing this
            // table too.
            EXPECT_EQ(std::string(e.what()), k.message);
        }
    }
    // a sparse layer without one of its expert tensors
    std::vector<dv_test::CatalogueEntry> entries;
    for (const dv_fixture::FixtureTensor & t : dv_fixture::lingbot_video_tensors(f, kPrefix)) {
        // Block 1 is the fixture's sparse block. All its other tensors remain, so the message has
        // to name this one.
        if (t.name != P("blocks.1.ffn.experts.w2")) {
            entries.push_back({ t.name, t.ne });
        }
    }
    const LingBotVideoConfig c = tiny(f);
    try {
        LingBotVideo::LingBotVideoRunner r(cpu, catalogue(entries), kPrefix, nullptr, "", &c);
        ADD_FAILURE() << "built";
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()), "lingbot_video: the sparse layer's tensor "
                                         "model.diffusion_model.blocks.1.ffn.experts.w2 is missing");
    }
    // the file as detection sees it: the fixed 128 experts are not the file's 4
    const std::vector<dv_test::CatalogueEntry> whole = [&] {
        std::vector<dv_test::CatalogueEntry> out;
        for (const dv_fixture::FixtureTensor & t : dv_fixture::lingbot_video_tensors(f, kPrefix)) {
            out.push_back({ t.name, t.ne });
        }
        return out;
    }();
    try {
        // No configuration is passed, so the runner detects its own: the experts tensors switch on
        // the fixed count of 128, which the router's 4 contradicts.
        LingBotVideo::LingBotVideoRunner r(cpu, catalogue(whole), kPrefix, nullptr);
        ADD_FAILURE() << "built";
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()),
                  "lingbot_video: model.diffusion_model.blocks.1.ffn.router.weight is [256, 4], not [256, 128]");
    }
    // The runners above are local to their try blocks, so none still holds the backend when it is
    // freed.
    dade_backend_free(cpu);
}

TEST(LingBotVideoRunner, TheBuildersHaveItsFactory) {
    // The registry is looked up by this exact string; renaming the key would leave the model
    // without a builder even though its class still compiles.
    EXPECT_EQ(dv::model_builders::default_factories().diffusion_models.count("LingBotVideo::LingBotVideoRunner"), 1u);
}

} // namespace test_lingbot_video
