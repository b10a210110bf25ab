// HiDream-O1: the sequence's rotary positions as a table (the worked
// example, pure text, text after an embedded block, a prompt past 4,096,
// the sequences refused); the reference sizes at their worked examples and
// the elongated image refused; the attention mask and the output factor;
// the runner through its language-model seam (the fixture writer's
// "hidream-o1-mini": two Qwen3-VL layers of 128-wide heads) against
// tests/reference/hidream_o1_reference.py (numpy), with and without a
// reference image and an image embedding, on a size off 32 pixels; the
// inputs the runner refuses; the fixed configuration declared on a
// data-less map; the conditioner's ids, types, mask and positions (the
// prompt string exact, a "<|image_pad|>" in the prompt plain text, one
// reference image's worked example with its embedding at its first pad, on
// the fixture writer's tiny tower), the main slot's tokenizer taken (a fake
// one whose special ids are its own) and the requests it refuses.

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"
#include "support/tensor_catalogue.h"

#include "core/interpolate.h"
#include "core/shape_ops.h"
#include "model/diffusion/hidream_o1/hidream_o1.h"
#include "model/diffusion/hidream_o1/hidream_o1_conditioner.h"
#include "support/hf_tokenizer_docs.h"
#include "support/recording_residency.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_hidream_o1 {

using block_test::close_to;
using dv_test::LogCapture;
using HiDreamO1::build_position_ids;
using HiDreamO1::HiDreamO1Runner;

constexpr int32_t kPad   = HiDreamO1::IMAGE_TOKEN_ID;
constexpr int32_t kStart = HiDreamO1::VISION_START_TOKEN_ID;

// The start token counts as one of the block's tokens: block(6) is the start and five pads.
// block(1) is the start alone, without a pad, a shape that several tests below depend on. The
// count must be at least 1, as tokens - 1 is converted to an unsigned size.
std::vector<int32_t> block(int32_t tokens) {
    std::vector<int32_t> b = { kStart };
    b.insert(b.end(), size_t(tokens - 1), kPad);
    return b;
}

std::vector<int32_t> concat(std::vector<std::vector<int32_t>> parts) {
    std::vector<int32_t> out;
    for (const auto & p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Gives n values counting up from the first argument: range(0, 3) is 0, 1, 2. The second argument
// is a count, not an end.
std::vector<int32_t> range(int32_t from, int32_t n) {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < n; ++i) {
        out.push_back(from + i);
    }
    return out;
}

// -- positions --

TEST(HiDreamO1Positions, Table) {
    // Each grid is { frames, rows, columns } in merged tokens, with one entry in types per grid.
    // The vectors t, h and w are the expected temporal, row and column positions, one value per
    // token.
    struct Case {
        const char *                      name;
        std::vector<int32_t>              ids;
        std::vector<std::vector<int32_t>> grids;
        std::vector<int32_t>              types;
        std::vector<int32_t>              t, h, w;
    };
    const std::vector<int32_t> prompt = { 10, 11, 12 };
    // In the worked example the block's six tokens share the temporal value 4096, while rows add 0
    // or 1 and columns 0 to 2 to that base. The start token is inside the grid of a type-1 block,
    // so 2 x 3 covers one start and five pads. For type 0 it stays outside as ordinary text: there
    // four pads alone fill the 2 x 2 grid.
    const std::vector<Case>    cases = {
        // three prompt tokens, then the generated block of 2 x 3
        { "worked example", concat({ prompt, block(6) }), { { 1, 2, 3 } }, { 1 },
          concat({ range(0, 3), std::vector<int32_t>(6, 4096) }),
          concat({ range(0, 3), { 4096, 4096, 4096, 4097, 4097, 4097 } }),
          concat({ range(0, 3), { 4096, 4097, 4098, 4096, 4097, 4098 } }) },
        // a reference-pixel block after it takes one more than the largest temporal value
        { "reference after the generated block", concat({ prompt, block(2), block(2) }), { { 1, 1, 2 }, { 1, 2, 1 } },
          { 1, 1 }, concat({ range(0, 3), { 4096, 4096, 4097, 4097 } }),
          concat({ range(0, 3), { 4096, 4096, 4097, 4098 } }), concat({ range(0, 3), { 4096, 4097, 4097, 4097 } }) },
        // no image token: pure text whatever the blocks say
        { "pure text", { 5, 6, 7, 8 }, { { 1, 9, 9 } }, { 1 }, range(0, 4), range(0, 4), range(0, 4) },
        // an embedded block of 2 x 2 after "<|vision_start|>" at 2; the text
        // after it continues at the block's base + 1, under its row and column positions
        { "type-0 continuation", { 1, kStart, kPad, kPad, kPad, kPad, 9, 9 }, { { 1, 2, 2 } }, { 0 },
          { 0, 1, 2, 2, 2, 2, 3, 4 }, { 0, 1, 2, 2, 3, 3, 3, 4 }, { 0, 1, 2, 3, 2, 3, 3, 4 } },
        { "empty", {}, {}, {}, {}, {}, {} },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        // The result is one flat list of four rows of L values: temporal, row, column, and a last
        // row that stays zero. The slices below cut it at multiples of L.
        const std::vector<int32_t> got = build_position_ids(k.ids, k.grids, k.types);
        const size_t               L   = k.ids.size();
        ASSERT_EQ(got.size(), 4 * L);
        EXPECT_EQ(std::vector<int32_t>(got.begin(), got.begin() + L), k.t);
        EXPECT_EQ(std::vector<int32_t>(got.begin() + L, got.begin() + 2 * L), k.h);
        EXPECT_EQ(std::vector<int32_t>(got.begin() + 2 * L, got.begin() + 3 * L), k.w);
        EXPECT_EQ(std::vector<int32_t>(got.begin() + 3 * L, got.end()), std::vector<int32_t>(L, 0));
    }
}

TEST(HiDreamO1Positions, PromptsPastTheGeneratedBase) {
    // 5,000 prompt tokens: their positions pass 4,096, the block keeps its base
    const std::vector<int32_t> ids = concat({ range(0, 5000), block(4) });
    const std::vector<int32_t> got = build_position_ids(ids, { { 1, 2, 2 } }, { 1 });
    ASSERT_EQ(got.size(), 4 * ids.size());
    // With 5,004 tokens, index 5000 is the block's first temporal value. Index ids.size() + 5003
    // lies in the second row, at the block's last token, which sits in row 1 of the grid and so
    // gets 4096 + 1.
    EXPECT_EQ(got[4999], 4999);
    EXPECT_EQ(got[5000], 4096);
    EXPECT_EQ(got[ids.size() + 5003], 4097);
}

TEST(HiDreamO1Positions, MisfitBlocksAreRefused) {
    struct Case {
        const char *                      name;
        std::vector<int32_t>              ids;
        std::vector<std::vector<int32_t>> grids;
        std::vector<int32_t>              types;
        std::string                       message;
    };
    // A start token without a pad is not recognised as a block when others follow, so in the first
    // case the positions found number 4 for 5 tokens. The last grid multiplies to 10,000,000,000
    // tokens, more than 32 bits hold, and must still be reported as too long.
    const std::vector<Case> cases = {
        // a 32 x 32 generated image (one token, no pad) followed by a reference block
        { "one-token block followed by others", concat({ { 1, 2 }, block(1), block(2) }), { { 1, 1, 1 }, { 1, 1, 2 } },
          { 1, 1 },
          "hidream_o1 position ids: the blocks found number 4 positions for 5 tokens (a one-token image block "
          "followed by others is not a block)" },
        { "no grid for the block", concat({ { 1 }, block(3) }), {}, {},
          "hidream_o1 position ids: image block 0 at token 2 has no grid and type (0 grids, 0 types)" },
        { "a block past the sequence", concat({ { 1 }, block(3) }), { { 1, 100000, 100000 } }, { 1 },
          "hidream_o1 position ids: image block 0 of 1 x 100000 x 100000 tokens runs past the sequence of 4" },
    };
    // A refusal shows in two ways: an empty result and exactly one error line with the full
    // message. The capture is made anew for each case, so an earlier case's line cannot be
    // counted.
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture log;
        EXPECT_TRUE(build_position_ids(k.ids, k.grids, k.types).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, k.message), 1u);
    }
}

// -- reference sizes --

TEST(HiDreamO1Sizes, ResizeToAreaWorkedExamples) {
    // Shapes are width, height, channels, count. At full area the sides come near 800 x 1312,
    // which is 1,049,600 pixels and just above 1024 x 1024 = 1,048,576; 800 x 1280 is 1,024,000
    // and fits.
    const dv::Tensor<float> tall = flux_test::seeded({ 801, 1314, 3, 1 }, 3);
    const dv::Tensor<float> got  = HiDreamO1::resize_to_area(tall, 1024);
    ASSERT_EQ(got.shape(), (std::vector<int64_t>{ 800, 1280, 3, 1 }));
    // the cover is 800 x 1312 and rows 16 to 1295 are kept
    const dv::Tensor<float> cover =
        dv::ops::interpolate(tall, { 800, 1312, 3, 1 }, dv::ops::InterpolateMode::Bicubic);
    // The slice's end is exclusive, so 16 to 1296 keeps 1280 rows and drops 16 at each end. The
    // tolerance of 0 demands the same values as resizing to the cover and cropping, not merely
    // similar ones.
    EXPECT_TRUE(close_to(got, dv::ops::slice(cover, 1, 16, 1296), 0.0));
    // An area of 384 x 384 in the ratio 800 to 1280 is about 304 x 486, and each side goes down to
    // a multiple of 32.
    EXPECT_EQ(HiDreamO1::vision_size(800, 1280, 384), (std::pair<int64_t, int64_t>{ 288, 480 }));
    // 9 x 15 patches of 32 pixels. The conditioner test with one reference image expects this same
    // number of pads and embedding columns.
    EXPECT_EQ((288 / 32) * (480 / 32), 135);

    const dv::Tensor<float> wide = flux_test::seeded({ 1024, 768, 3, 1 }, 4);
    EXPECT_EQ(HiDreamO1::resize_to_area(wide, 1024).shape(), (std::vector<int64_t>{ 1152, 864, 3, 1 }));
    EXPECT_EQ(HiDreamO1::vision_size(1152, 864, 384), (std::pair<int64_t, int64_t>{ 416, 320 }));
    // never below 32 on a side
    EXPECT_EQ(HiDreamO1::vision_size(4000, 32, 192), (std::pair<int64_t, int64_t>{ 2144, 32 }));
}

// Scaling 3000 x 2 to the area of 96 x 96 gives about 3718 x 2.5, and the short side rounds down
// to 0 multiples of 32. Here, unlike in vision_size, the short side is not raised to 32; the call
// throws, and the conditioner turns the same text into its own error message.
TEST(HiDreamO1Sizes, ImageTooElongatedForTheAreaIsRefused) {
    const dv::Tensor<float> strip = flux_test::seeded({ 3000, 2, 3, 1 }, 5);
    try {
        HiDreamO1::resize_to_area(strip, 96);
        // Reached only when nothing was thrown; without it an accepted strip would pass the test
        // silently.
        ADD_FAILURE() << "no refusal";
    } catch (const std::invalid_argument & e) {
        EXPECT_EQ(std::string(e.what()),
                  "resize_to_area: a reference of 3000 x 2 within 96 x 96 rounds to 3712 x 0: too elongated for "
                  "32-pixel sides");
    }
}

// -- the runner --

TEST(HiDreamO1Runner, MaskFromTokenTypesAndTheFactor) {
    const float inf = std::numeric_limits<float>::infinity();
    const auto  m   = HiDreamO1Runner::attention_mask(dv::Tensor<int>::from_vector({ 0, 0, 1 }));
    // The mask is row by row, one row per token that looks. Type 0 tokens see themselves and what
    // came before; the type 1 token in the last row sees everything. 0 lets a pair through and
    // minus infinity shuts it out, as the mask is added before the softmax.
    EXPECT_EQ(m, (std::vector<float>{ 0, -inf, -inf, 0, 0, -inf, 0, 0, 0 }));
    // The two values fit 1 / (1 - t): 0.5 gives 2, and at 1, where the division would be by zero,
    // the factor stops at 1,000,000.
    EXPECT_EQ(HiDreamO1Runner::velocity_factor(1.0f), 1e6f);
    EXPECT_EQ(HiDreamO1Runner::velocity_factor(0.5f), 2.0f);
}

TEST(HiDreamO1Runner, FixedConfigurationIsDeclaredOnADataLessMap) {
    // the published sizes on an empty catalogue: every tensor a record, no data
    dade_backend_t                       cpu = dv_backend_cpu_init();
    std::map<std::string, dade_tensor *> params;
    auto r = std::make_unique<HiDreamO1Runner>(cpu, TensorStorageMap{}, "model", nullptr);
    // Only shapes can be checked here, since the storage map is empty. In ne the first entry is
    // the row length, so the token table is 151936 rows of 4096 values.
    r->get_param_tensors(params, "model");
    EXPECT_EQ(r->get_desc(), "hidream_o1");
    ASSERT_EQ(params.count("model.language_model.embed_tokens.weight"), 1u);
    EXPECT_EQ(params["model.language_model.embed_tokens.weight"]->ne[0], 4096);
    EXPECT_EQ(params["model.language_model.embed_tokens.weight"]->ne[1], 151936);
    // Layer 35 present and layer 36 absent pin the decoder's depth at 36 layers, counted from 0.
    EXPECT_EQ(params.count("model.language_model.layers.35.self_attn.q_norm.weight"), 1u);
    EXPECT_EQ(params.count("model.language_model.layers.36.self_attn.q_norm.weight"), 0u);
    // 3072 is 32 x 32 pixels times 3 channels, one patch. The final layer has to give back the
    // same number of values, which is checked below.
    EXPECT_EQ(params["model.x_embedder.proj1.weight"]->ne[0], 3072);
    EXPECT_EQ(params["model.x_embedder.proj1.weight"]->ne[1], 1024);
    EXPECT_EQ(params["model.final_layer2.linear.weight"]->ne[1], 3072);
    EXPECT_EQ(params["model.t_embedder1.mlp.0.weight"]->ne[0], 256);
    // The runner goes before the backend it was built on.
    r.reset();
    dade_backend_free(cpu);
}

// Fields that are not replaced keep the values of the fixed configuration. The replaced ones have
// to match the sizes the fixture writer used, because the weights it wrote are loaded into a
// runner of these shapes.
LLM::LLMConfig seam_config() {
    // the fixed configuration's fields at the fixture's sizes
    LLM::LLMConfig c      = HiDreamO1::HiDreamO1Config::fixed().llm;
    const auto     f      = dv_fixture::hidream_o1_llm_fixture();
    c.num_layers          = f.num_layers;
    c.hidden_size         = f.hidden_size;
    c.intermediate_size   = f.intermediate_size;
    c.num_heads           = f.num_heads;
    c.num_kv_heads        = f.num_kv_heads;
    c.head_dim            = f.head_dim;
    c.vocab_size          = f.vocab_size;
    return c;
}

// Writes the small model into a temporary directory and loads it from there. A constructor cannot
// use ASSERT, so a failed write is recorded and leaves the runner empty; each test therefore
// checks m.runner before it uses it.
struct Loaded : flux_test::LoadedRunner<HiDreamO1Runner> {
    block_test::TempDir dir;
    std::string         path;

    Loaded() {
        path = dir.path + "/hidream-o1-mini.safetensors";
        std::string error;
        if (!dv_fixture::write_fixture_set("hidream-o1-mini", dir.path, &error)) {
            ADD_FAILURE() << error;
            return;
        }
        weights = flux_test::load_runner(path, "model", cpu, *manager, true, runner, [&](const TensorStorageMap & s) {
            return std::make_unique<HiDreamO1Runner>(cpu, s, "model", manager, seam_config());
        });
    }
    // Runs before the base class is torn down, so the runner, its backend and its manager are
    // still alive when runner_end is called. The check covers a fixture that failed to load.
    ~Loaded() {
        if (runner) {
            runner->runner_end();
        }
    }
};

// One request as the conditioner makes it: n prompt ids, the generated
// block and one block per reference, types and mask from n.
struct Request {
    dv::Tensor<float>                                    x, t;
    dv::Tensor<int>                                      ids, pos, types, mask;
    // Each entry pairs the prompt index of the first embedded token with a tensor of width x token
    // count.
    std::vector<std::pair<int32_t, dv::Tensor<float>>> embeds;
    std::vector<dv::Tensor<float>>                       refs;

    Request(int64_t W, int64_t H, float time, std::vector<int> prompt, std::vector<dv::Tensor<float>> references) :
        refs(std::move(references)) {
        x   = flux_test::seeded({ W, H, 3, 1 }, 41, 0.5f);
        t   = dv::Tensor<float>::from_vector({ time });
        ids = dv::Tensor<int>::from_vector(prompt);
        std::vector<int32_t>              seq(prompt.begin(), prompt.end());
        std::vector<std::vector<int32_t>> grids;
        // Sides are rounded up to whole patches, so 40 pixels count as (40 + 31) / 32 = 2. The
        // grid is stored rows before columns, the reverse of the width and height order of the
        // shapes.
        auto add = [&](int64_t w, int64_t h) {
            const int32_t gw = int32_t((w + 31) / 32), gh = int32_t((h + 31) / 32);
            const auto    b  = block(gw * gh);
            seq.insert(seq.end(), b.begin(), b.end());
            grids.push_back({ 1, gh, gw });
        };
        // The target's block comes first and the references follow in the order of refs. Positions
        // depend on this order, as each later block is placed after the largest temporal value so
        // far.
        add(W, H);
        for (const auto & r : refs) {
            add(r.shape(0), r.shape(1));
        }
        const std::vector<int32_t> p = build_position_ids(seq, grids, std::vector<int32_t>(grids.size(), 1));
        pos = dv::Tensor<int>::from_vector(std::vector<int>(p.begin(), p.end()));
        // n is the prompt's length and L that of the whole sequence. The types begin one token
        // earlier than the mask: 5 prompt tokens and 2 patches give types 0 0 0 0 1 1 1 but mask 0
        // 0 0 0 0 1 1. So the last prompt token already sees the whole sequence, yet is not
        // counted as a patch.
        const int64_t    n = int64_t(prompt.size()), L = int64_t(seq.size());
        std::vector<int> ty, mk;
        for (int64_t i = 0; i < L; ++i) {
            ty.push_back(i >= n - 1 ? 1 : 0);
            mk.push_back(i >= n ? 1 : 0);
        }
        types = dv::Tensor<int>::from_vector(ty);
        mask  = dv::Tensor<int>::from_vector(mk);
    }

    dv::Tensor<float> run(HiDreamO1Runner & r) {
        return r.compute(2, x, t, ids, pos, types, mask, embeds, refs);
    }

    // Hands the same request to the numpy script through a safetensors file. Ids, positions, types
    // and mask travel as 32-bit floats, which hold whole numbers of this size exactly. An
    // embedding and its position share an index in their names, "embed.0" and "embed_at.0". If the
    // file cannot be written, the result is an empty tensor.
    dv::Tensor<float> reference(const std::string & dir, const std::string & weights) {
        auto f = [](const dv::Tensor<int> & v) {
            return dv::Tensor<float>::from_vector(std::vector<float>(v.data(), v.data() + v.numel()));
        };
        std::vector<block_test::FileWeight> w = { { "x", DADE_TYPE_F32, x },         { "timesteps", DADE_TYPE_F32, t },
                                                  { "ids", DADE_TYPE_F32, f(ids) },  { "pos", DADE_TYPE_F32, f(pos) },
                                                  { "types", DADE_TYPE_F32, f(types) }, { "mask", DADE_TYPE_F32, f(mask) } };
        for (size_t i = 0; i < refs.size(); ++i) {
            w.push_back({ "ref." + std::to_string(i), DADE_TYPE_F32, refs[i] });
        }
        for (size_t i = 0; i < embeds.size(); ++i) {
            w.push_back({ "embed." + std::to_string(i), DADE_TYPE_F32, embeds[i].second });
            w.push_back({ "embed_at." + std::to_string(i), DADE_TYPE_F32,
                          dv::Tensor<float>::from_vector({ float(embeds[i].first) }) });
        }
        const std::string ipath = dir + "/inputs.safetensors";
        if (!block_test::write_weights(ipath, block_test::WeightFormat::SAFETENSORS, w)) {
            ADD_FAILURE() << "cannot write " << ipath;
            return {};
        }
        return flux_test::reference_out("hidream_o1_reference.py", "model " + weights + " " + ipath);
    }
};

TEST(HiDreamO1Runner, TwoLayerDecoderThroughTheSeamEqualsNumpy) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    {
        SCOPED_TRACE("text only, 64 x 32");
        // 64 x 32 pixels are two patches, so the sequence has 5 + 2 = 7 tokens.
        Request q(64, 32, 0.3f, { 3, 17, 200, 5, 9 }, {});
        const dv::Tensor<float> got = q.run(*m.runner);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.shape(), (std::vector<int64_t>{ 64, 32, 3, 1 }));
        EXPECT_TRUE(close_to(got, q.reference(m.dir.path, m.path), 1e-4));
    }
    {
        SCOPED_TRACE("a reference image and an embedding, 40 x 32 padded to 64 x 32");
        // The target's 40 pixels are padded to two patches, and the reference, 32 wide and 64
        // high, adds two more in one column: 7 + 2 + 2 = 11 tokens. The output must come back at
        // the 40 pixels asked for, not at the padded 64.
        Request q(40, 32, 0.8f, { 3, 17, 200, 201, 202, 5, 9 }, { flux_test::seeded({ 32, 64, 3, 1 }, 42, 0.5f) });
        // Three columns starting at index 2 cover the prompt ids 200, 201 and 202; the width of
        // 256 is the small model's hidden size.
        q.embeds.push_back({ 2, flux_test::seeded({ 256, 3 }, 43) });
        const dv::Tensor<float> got = q.run(*m.runner);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.shape(), (std::vector<int64_t>{ 40, 32, 3, 1 }));
        EXPECT_TRUE(close_to(got, q.reference(m.dir.path, m.path), 1e-4));
    }
}

TEST(HiDreamO1Runner, RefusesInputsThatDoNotDescribeOneSequence) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    struct Case {
        const char *                   name;
        std::function<void(Request &)> change;
        std::string                    message;
    };
    // Each change breaks one agreement of a request with 5 prompt tokens, 2 patches and 7 x 4 = 28
    // positions. Six types would need 24 positions. A 96-pixel target has 3 patches, making 8
    // tokens. Id 512 is the first one past a table of rows 0 to 511. Two embedding columns at
    // index 4 reach index 5, while the prompt ends at 4.
    const std::vector<Case> cases = {
        { "a token type short", [](Request & q) { q.types = dv::Tensor<int>::from_vector({ 0, 0, 0, 1, 1, 1 }); },
          "hidream_o1: input_pos holds 28 positions for 6 token types (24 expected)" },
        { "positions short", [](Request & q) { q.pos = dv::Tensor<int>::from_vector({ 1, 2 }); },
          "hidream_o1: input_pos holds 2 positions for 7 token types (28 expected)" },
        { "a target of other patches", [](Request & q) { q.x = flux_test::seeded({ 96, 32, 3, 1 }, 1); },
          "hidream_o1: 5 prompt tokens and 3 patch tokens do not make the 7 tokens of the token types (a size off "
          "32 pixels counts its padded patches)" },
        { "an id past the table", [](Request & q) { q.ids.data()[1] = 512; },
          "hidream_o1: prompt id 512 at 1 is outside the token table of 512 rows" },
        { "an embedding past the prompt", [](Request & q) { q.embeds.push_back({ 4, flux_test::seeded({ 256, 2 }, 2) }); },
          "hidream_o1: image embedding 0 [256, 2] at 4 does not fit the prompt of 5 tokens after position 0" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        // The request is built anew for each case, so one change does not carry over into the
        // next; only the runner is shared.
        Request q(64, 32, 0.5f, { 3, 17, 200, 5, 9 }, {});
        k.change(q);
        LogCapture log;
        EXPECT_TRUE(q.run(*m.runner).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, k.message), 1u);
    }
}

} // namespace test_hidream_o1

namespace test_hidream_o1 {

// -- the conditioner --

// The tiny layout-1 tower of the fixture writer (no deep stack) as the
// conditioner's vision part.
LLM::LLMConfig tower_config() {
    // The configuration has to describe the same tower as the tensors that Conditioned declares,
    // which come from the same fixture and layout. A size changed on one side only would no longer
    // match the other.
    dv_fixture::LLMVisionFixture f = dv_fixture::llm_vision_fixture(1);
    LLM::LLMConfig               c = HiDreamO1::HiDreamO1Config::fixed().llm;
    c.vision.arch                    = LLM::LLMVisionArch(f.arch);
    c.vision.num_layers              = f.num_layers;
    c.vision.hidden_size             = f.hidden_size;
    c.vision.intermediate_size       = f.intermediate_size;
    c.vision.num_heads               = f.num_heads;
    c.vision.in_channels             = f.in_channels;
    c.vision.out_hidden_size         = f.out_hidden_size;
    c.vision.temporal_patch_size     = f.temporal_patch;
    c.vision.patch_size              = f.patch_size;
    c.vision.spatial_merge_size      = f.merge;
    c.vision.num_position_embeddings = f.pos_embeddings;
    // Goes together with f.deepstack.clear() in Conditioned: neither the configuration nor the
    // tensor catalogue then has a deep stack.
    c.vision.deepstack_visual_indexes.clear();
    return c;
}

// Builds a conditioner with a working vision tower from declared tensors only, without a model
// file. The tests that use it check ids, shapes and value bounds, not the embedding's values, so
// any finite weights will do.
struct Conditioned {
    dade_backend_t                                      cpu     = dv_backend_cpu_init();
    std::shared_ptr<dv_test::RecordingResidencyManager> manager = std::make_shared<dv_test::RecordingResidencyManager>();
    std::unique_ptr<HiDreamO1::HiDreamO1Conditioner>    cond;
    dade_backend_buffer_t                               weights = nullptr;

    // The optional argument is the path of a tokenizer file; with nullptr no file is named. It has
    // to be a constructor argument because the conditioner takes its tokenizer when it is built.
    explicit Conditioned(const char * tokenizer_option = nullptr) {
        dv_fixture::LLMVisionFixture f = dv_fixture::llm_vision_fixture(1);
        f.deepstack.clear();
        f.separate_qkv = false;  // the family's tower fuses them
        const TensorStorageMap map = block_test::catalogue_of(dv_fixture::llm_vision_tensors(f, "model"));
        cond = std::make_unique<HiDreamO1::HiDreamO1Conditioner>(cpu, map, manager,
                                                                 TokenizerConfig(tokenizer_option), tower_config());
        auto & r = *cond->vision_runner;
        manager->register_context(r.params_ctx);
        std::map<std::string, dade_tensor *> params;
        cond->get_param_tensors(params);
        for (const auto & kv : map) {
            EXPECT_EQ(params.count(kv.first), 1u) << kv.first;
        }
        // Until this call the parameters are declared without storage. One buffer is allocated for
        // the whole context, and only then can the loop below write values.
        weights = dade_backend_alloc_ctx_tensors(r.params_ctx, cpu);
        for (auto & [name, t] : params) {
            std::vector<float> v(size_t(dade_nelements(t)));
            for (size_t i = 0; i < v.size(); ++i) {
                // Norm weights are 1. The others repeat a fixed pattern of 13 steps between -0.12
                // and 0.12: index 0 gives -0.12, and index 1 gives 7919 % 13 = 2, so 0.02 x -4 =
                // -0.08. The same weights arise on each run.
                v[i] = name.find("norm") != std::string::npos ? 1.0f : 0.02f * float(int((i * 7919) % 13) - 6);
            }
            // Half-precision tensors take two bytes per value, so the floats are converted first;
            // copying them directly would write twice the tensor's size.
            if (t->type == DADE_TYPE_F16) {
                std::vector<dade_fp16_t> h(v.size());
                dade_fp32_to_fp16_row(v.data(), h.data(), int64_t(v.size()));
                dade_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(dade_fp16_t));
            } else {
                EXPECT_EQ(t->type, DADE_TYPE_F32) << name;
                dade_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
            }
        }
    }
    // The order matters: the conditioner holds tensors that live in the buffer, and the buffer
    // belongs to the backend, so they go in that order.
    ~Conditioned() {
        cond.reset();
        dade_backend_buffer_free(weights);
        dade_backend_free(cpu);
    }

    // With specials true, a text such as "<|im_end|>" becomes its single special id; with false
    // the same characters are encoded as ordinary text. The template is encoded the first way and
    // the user's prompt the second.
    std::vector<int32_t> enc(const std::string & text, bool specials = true) {
        std::vector<int32_t> ids;
        EXPECT_TRUE(cond->encode(text, specials, ids));
        return ids;
    }
};

// What the template puts after the user's text. It ends in "<|tms_token|>", so that token sits at
// index n - 1, where the token types switch to 1.
const std::string kTail = "<|im_end|>\n<|im_start|>assistant\n<|boi_token|><|tms_token|>";

TEST(HiDreamO1Conditioner, TextPromptIdsTypesMaskAndPositions) {
    Conditioned       c;
    ConditionerParams p;
    p.text   = "a lighthouse at dusk";
    p.width  = 96;
    p.height = 64;
    const DiffusionCondition d = c.cond->get_learned_condition(2, p);
    ASSERT_FALSE(d.c_input_ids.empty());
    // the prompt string exact: one encode of the whole of it gives the same ids
    const std::vector<int32_t> whole = c.enc("<|im_start|>user\n" + p.text + kTail);
    EXPECT_EQ(std::vector<int32_t>(d.c_input_ids.data(), d.c_input_ids.data() + d.c_input_ids.numel()), whole);
    // 96 x 64 pixels are 3 columns and 2 rows of patches. c_input_ids holds the prompt alone,
    // while the types in c_ids_c and the mask in c_ids_d run over prompt and patches.
    const int64_t n = d.c_input_ids.numel(), P = 3 * 2, L = n + P;
    ASSERT_EQ(d.c_ids_c.numel(), L);
    ASSERT_EQ(d.c_ids_d.numel(), L);
    for (int64_t i = 0; i < L; ++i) {
        EXPECT_EQ(d.c_ids_c.data()[i], i >= n - 1 ? 1 : 0) << i;
        EXPECT_EQ(d.c_ids_d.data()[i], i >= n ? 1 : 0) << i;
    }
    // Rebuilds the full sequence, which the condition does not return, by adding the generated
    // block to the prompt's ids. Its positions must then equal c_ids_b.
    std::vector<int32_t> seq = whole;
    seq.push_back(kStart);
    seq.insert(seq.end(), size_t(P - 1), kPad);
    const std::vector<int32_t> pos = build_position_ids(seq, { { 1, 2, 3 } }, { 1 });
    EXPECT_EQ(std::vector<int32_t>(d.c_ids_b.data(), d.c_ids_b.data() + d.c_ids_b.numel()), pos);
    EXPECT_TRUE(d.c_placed_embeds.empty());
    EXPECT_TRUE(d.c_ref_latents.empty());
}

TEST(HiDreamO1Conditioner, ImagePadInThePromptIsPlainText) {
    Conditioned       c;
    ConditionerParams p;
    p.text   = "draw <|image_pad|><|vision_start|> here";
    p.width  = 64;
    p.height = 64;
    const DiffusionCondition d = c.cond->get_learned_condition(2, p);
    ASSERT_FALSE(d.c_input_ids.empty());
    const std::vector<int32_t> ids(d.c_input_ids.data(), d.c_input_ids.data() + d.c_input_ids.numel());
    // A pad or start id that came from the user's words would look like part of an image block to
    // the position code, so the count of both must be 0 when there is no reference image.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), kPad), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), kStart), 0);
    // The expected ids are put together from three encodes, with special tokens recognised in the
    // template's two parts and not in the text between them.
    std::vector<int32_t> want = c.enc("<|im_start|>user\n");
    const auto           text = c.enc(p.text, false);
    want.insert(want.end(), text.begin(), text.end());
    const auto tail = c.enc(kTail);
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(ids, want);
    // 64 x 64 pixels add 2 x 2 = 4 patch tokens to the prompt.
    EXPECT_EQ(d.c_ids_c.numel(), int64_t(ids.size()) + 4);
}

TEST(HiDreamO1Conditioner, OneReferenceImageWorkedExample) {
    Conditioned       c;
    ConditionerParams p;
    p.text   = "the same, at night";
    p.width  = 1024;
    p.height = 1024;
    std::vector<dv::Tensor<float>> refs = { flux_test::seeded({ 801, 1314, 3, 1 }, 9, 0.5f) };
    for (int64_t i = 0; i < refs[0].numel(); ++i) {
        refs[0][i] += 0.5f;  // pixels in [0, 1]
    }
    p.ref_images               = &refs;
    const DiffusionCondition d = c.cond->get_learned_condition(2, p);
    ASSERT_FALSE(d.c_input_ids.empty());
    const std::vector<int32_t> ids(d.c_input_ids.data(), d.c_input_ids.data() + d.c_input_ids.numel());
    std::vector<int32_t>       want = c.enc("<|im_start|>user\n");
    // Taken before anything is appended: the start token goes to index want.size(), so the first
    // pad is one further. This is the index at which the embedding has to be placed.
    const size_t               first_pad = want.size() + 1;
    want.push_back(kStart);
    want.insert(want.end(), 135, kPad);
    // After the image come its end token, the user's text as plain text, and the tail. The image
    // therefore stands before the text inside the user's turn.
    for (const auto & part : { c.enc("<|vision_end|>"), c.enc(p.text, false), c.enc(kTail) }) {
        want.insert(want.end(), part.begin(), part.end());
    }
    EXPECT_EQ(ids, want);
    ASSERT_EQ(d.c_placed_embeds.size(), 1u);
    EXPECT_EQ(size_t(d.c_placed_embeds[0].first), first_pad);
    EXPECT_EQ(ids[first_pad], kPad);
    EXPECT_EQ(ids[first_pad - 1], kStart);
    // One column of 64 values, the tower's output width, for each of the 135 pads; a different
    // count would leave pads without an embedding or columns without a pad.
    EXPECT_EQ(d.c_placed_embeds[0].second.shape(), (std::vector<int64_t>{ 64, 135 }));
    ASSERT_EQ(d.c_ref_latents.size(), 1u);
    EXPECT_EQ(d.c_ref_latents[0].shape(), (std::vector<int64_t>{ 800, 1280, 3, 1 }));
    // Bicubic resizing can overshoot the range of its input, so the limits are checked over all
    // values instead of being taken for granted from pixels in [0, 1].
    float lo = 1e9f, hi = -1e9f;
    for (int64_t i = 0; i < d.c_ref_latents[0].numel(); ++i) {
        lo = std::min(lo, d.c_ref_latents[0][i]);
        hi = std::max(hi, d.c_ref_latents[0][i]);
    }
    EXPECT_GE(lo, -1.0f);
    EXPECT_LE(hi, 1.0f);
    const int64_t n = int64_t(ids.size());
    // The target has 32 x 32 = 1024 patches. The reference is counted at its 800 x 1280 pixel
    // size, 25 x 40 = 1000 patches, not at the smaller size the vision tower sees; its 135 pads
    // are already part of n.
    EXPECT_EQ(d.c_ids_c.numel(), n + 1024 + 1000);
    EXPECT_EQ(d.c_ids_b.numel(), 4 * (n + 1024 + 1000));
}

TEST(HiDreamO1Conditioner, TakesTheMainSlotsTokenizer) {
    // a fake byte-level tokenizer of two rules with the template's special
    // tokens: its ids, not Qwen2's, make the prompt
    const std::vector<std::string> specials = { "<|im_start|>", "<|im_end|>", "<|vision_end|>", "<|boi_token|>",
                                                "<|tms_token|>" };
    dv_test::TempTokenizerFile     file(dv_test::byte_level_bpe_document("a b\nab c\n", specials).dump());
    ASSERT_FALSE(file.path.empty());
    Conditioned       c(file.path.c_str());
    ConditionerParams p;
    p.text   = "abc";
    p.width  = 32;
    p.height = 64;
    const DiffusionCondition d = c.cond->get_learned_condition(2, p);
    ASSERT_FALSE(d.c_input_ids.empty());
    const std::vector<int32_t> ids(d.c_input_ids.data(), d.c_input_ids.data() + d.c_input_ids.numel());
    // The ids are laid out as 256 single bytes, then the two merges, "ab" as 256 and "abc" as 257,
    // then the special tokens in list order. "<|im_start|>" is thus 258, and the last two in the
    // list are 261 and 262.
    const int32_t              first_special = 256 + 2;
    EXPECT_EQ(ids.front(), first_special);                                   // "<|im_start|>"
    EXPECT_EQ(std::vector<int32_t>(ids.end() - 2, ids.end()),
              (std::vector<int32_t>{ first_special + 3, first_special + 4 }));  // boi, tms
    EXPECT_NE(std::find(ids.begin(), ids.end(), 257), ids.end());            // "abc" as the rule "ab c"
    EXPECT_EQ(d.c_ids_c.numel(), int64_t(ids.size()) + 2);
}

TEST(HiDreamO1Conditioner, RequestsItCannotServeGiveAnEmptyCondition) {
    Conditioned                    c;
    // The cases below keep pointers to these two lists, so the lists have to outlive the loop.
    std::vector<dv::Tensor<float>> strip = { flux_test::seeded({ 3000, 2, 3, 1 }, 10) };
    std::vector<dv::Tensor<float>> one   = { flux_test::seeded({ 64, 64, 3, 1 }, 11) };
    struct Case {
        const char *                           name;
        int                                    w, h;
        const std::vector<dv::Tensor<float>> * refs;
        std::string                            message;
    };
    // The conditioner is stricter than the runner, which accepts a width of 40 and pads it. A 32 x
    // 32 target is one start token without a pad, which the position code does not recognise
    // before other blocks; so it is refused only together with references. In the last case the
    // exception thrown by resize_to_area comes back as an error line naming the reference's index.
    const std::vector<Case> cases = {
        { "a side off 32", 40, 32, nullptr,
          "hidream_o1 conditioner: a target of 40 x 32 pixels: both sides must be multiples of 32" },
        { "a one-token target with a reference", 32, 32, &one,
          "hidream_o1 conditioner: a 32 x 32 target with reference images: its one-token block is not recognised "
          "before the references' blocks" },
        { "a reference too elongated", 96, 96, &strip,
          "hidream_o1 conditioner: reference 0: resize_to_area: a reference of 3000 x 2 within 96 x 96 rounds to "
          "3712 x 0: too elongated for 32-pixel sides" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        ConditionerParams p;
        p.text       = "x";
        p.width      = k.w;
        p.height     = k.h;
        p.ref_images = k.refs;
        LogCapture log;
        // every member empty: the generation road fails the request ("failed
        // to encode prompt") before the runner is reached
        EXPECT_TRUE(c.cond->get_learned_condition(2, p).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, k.message), 1u);
    }
}

} // namespace test_hidream_o1
