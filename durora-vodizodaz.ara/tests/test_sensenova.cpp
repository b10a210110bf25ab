// SenseNova U1.5: detection on name-and-shape catalogues (as a table, with
// the prefix rule and the defaults); the prompt hash at its two known
// values; the pixel shuffle against its index formula; the noise scale and
// the output factor; the runner's step on the fixture writer's tiny set
// against tests/reference/sensenova_reference.py (numpy, which runs prompt
// and image tokens jointly under a causal prompt mask, no cache); the
// prefix cache's reuse, eviction and its check of the ids behind a hash; the
// inputs the runner refuses.

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"
#include "support/tensor_catalogue.h"

#include "model/diffusion/sensenova/sensenova_u1.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace test_sensenova {

using block_test::close_to;
using dv_test::catalogue;
using dv_test::LogCapture;
using SenseNovaU1::SenseNovaU1Config;
using SenseNovaU1::SenseNovaU1Runner;

// -- configuration --

TEST(SenseNovaConfig, DetectionTable) {
    // Both strings end in a dot, so a table entry is one of them plus the rest of the tensor name.
    // The prefix cases put "m." or "mx." in front of lm.
    const std::string lm = "language_model.model.";
    const std::string pe = "fm_modules.vision_model_mot_gen.embeddings.";
    // The rows fill this struct by position, so the order of the fields is the order of the
    // numbers in the table. A new field has to go at the same place in every row.
    struct Case {
        const char *                         name;
        std::vector<dv_test::CatalogueEntry> entries;
        std::string                          prefix;
        int64_t hidden, vocab, intermediate, heads, kv_heads, layers, patch, channels, vision, merge;
        bool    noise_scale;
    };
    // Shapes are listed innermost dimension first: embed_tokens { 256, 1000 } gives hidden 256 and
    // vocab 1000. Head counts come from the projection widths over a head of 128, so q_proj 384
    // gives 3 heads and k_proj 128 gives 1. The depth is the highest layer index plus one, so
    // layers.6 gives 7. In the prefix case only "m." + lm + "layers.1.x" counts, giving 2; reading
    // the "mx." name would give 4 and the bare one 6.
    const std::vector<Case> cases = {
        { "empty map keeps every default", {}, "", 4096, 151936, 12288, 32, 8, 42, 16, 3, 1024, 2, false },
        { "every detected name",
          { { lm + "embed_tokens.weight", { 256, 1000 } },
            { lm + "layers.0.mlp.gate_proj.weight", { 256, 384 } },
            { lm + "layers.0.self_attn.q_proj.weight", { 256, 384 } },
            { lm + "layers.0.self_attn.k_proj.weight", { 256, 128 } },
            { lm + "layers.6.input_layernorm.weight", { 256 } },
            { pe + "patch_embedding.weight", { 8, 8, 4, 64 } },
            { pe + "dense_embedding.weight", { 4, 4, 64, 256 } },
            { "fm_modules.noise_scale_embedder.mlp.0.weight", { 256, 256 } } },
          "", 256, 1000, 384, 3, 1, 7, 8, 4, 64, 4, true },
        // a name with the wrong rank sets nothing; layers only from the layer list
        { "ranks must match",
          { { lm + "embed_tokens.weight", { 256 } },
            { pe + "patch_embedding.weight", { 8, 8, 4 } },
            { "other.layers.9.x", { 1 } } },
          "", 4096, 151936, 12288, 32, 8, 42, 16, 3, 1024, 2, false },
        // under a prefix only names beginning with it and "." are read
        { "prefix",
          { { "m." + lm + "embed_tokens.weight", { 128, 50 } },
            { "mx." + lm + "layers.3.x", { 1 } },
            { lm + "layers.5.x", { 1 } },
            { "m." + lm + "layers.1.x", { 1 } },
            { "m.fm_modules.noise_scale_embedder.mlp.0.weight", { 256, 128 } } },
          "m", 128, 50, 12288, 32, 8, 2, 16, 3, 1024, 2, true },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        const SenseNovaU1Config c = SenseNovaU1Config::detect_from_weights(catalogue(k.entries), k.prefix);
        EXPECT_EQ(c.hidden_size, k.hidden);
        EXPECT_EQ(c.vocab_size, k.vocab);
        EXPECT_EQ(c.intermediate_size, k.intermediate);
        EXPECT_EQ(c.num_heads, k.heads);
        EXPECT_EQ(c.num_kv_heads, k.kv_heads);
        EXPECT_EQ(c.num_layers, k.layers);
        EXPECT_EQ(c.patch_size, k.patch);
        EXPECT_EQ(c.in_channels, k.channels);
        EXPECT_EQ(c.vision_hidden_size, k.vision);
        EXPECT_EQ(c.merge_size, k.merge);
        EXPECT_EQ(c.has_noise_scale_embedder, k.noise_scale);
        // No row lists a head size because detection never changes it: it is 128 even where the
        // q_proj and k_proj shapes set the head counts.
        EXPECT_EQ(c.head_dim, 128);
    }
}

// Every config here is a copy of the default one with one size changed, or the result of detection
// on a single name, so the message can be traced to that one size. The default config has to pass
// first, or the later messages would prove nothing.
TEST(SenseNovaConfig, SizesNoModelCanTakeAreRefused) {
    SenseNovaU1Config ok;
    EXPECT_EQ(ok.problem(), "");
    SenseNovaU1Config odd = ok;
    // 4098 is 4 x 1024 + 2, so it leaves a remainder of 2.
    odd.hidden_size       = 4098;
    EXPECT_EQ(odd.problem(), "hidden 4098 is not a multiple of 4, which the pixel decoder's first shuffle needs");
    SenseNovaU1Config groups = ok;
    groups.num_kv_heads      = 3;
    EXPECT_EQ(groups.problem(), "heads 32 are not a multiple of the key/value heads 3");
    SenseNovaU1Config stride = ok;
    // The merge size stays at its default of 2, so the token shrinks from 16 x 2 = 32 pixels to 8
    // x 2 = 16.
    stride.patch_size        = 8;
    EXPECT_EQ(stride.problem(),
              "an image token of 16 pixels (patch 8 x merge 2): the pixel decoder rebuilds 32 pixels per token");
    // a layer number past every depth, up to one that overflows 64 bits
    for (const char * n : { "5000", "99999999999999999999999" }) {
        // The catalogue holds only this one name, so all sizes but the layer count keep their
        // defaults and the depth alone causes the refusal. Index 5000 means 5001 layers, past the
        // limit of 4096.
        const auto deep = SenseNovaU1Config::detect_from_weights(
            catalogue({ { std::string("language_model.model.layers.") + n + ".x", { 1 } } }), "");
        EXPECT_NE(deep.problem().find("every size must be positive (layers at most 4096)"), std::string::npos) << n;
    }
    SenseNovaU1Config none = ok;
    // Zero is a multiple of the 8 key/value heads, so the divisibility rule alone would let it
    // through; the check for positive sizes has to catch it.
    none.num_heads         = 0;
    EXPECT_NE(none.problem().find("every size must be positive"), std::string::npos);
}

// The argument of noise_scale is the number of image tokens, each 32 x 32 pixels. For 1024 tokens
// it is sqrt(1024 / 64) / 16 = 4 / 16 = 0.25; for 1 << 20 tokens the same formula gives 128 / 16 =
// 8, which the maximum cuts to 1.
TEST(SenseNovaConfig, NoiseScaleAndOutputFactor) {
    const SenseNovaU1Config c;
    EXPECT_EQ(c.noise_scale(1024), 0.25f);  // 1024 x 1024 pixels
    EXPECT_EQ(c.noise_scale(4), 0.015625f);  // 64 x 64: sqrt(4 / 64) / 16
    EXPECT_EQ(c.noise_scale(1 << 20), 1.0f);  // bounded by the maximum
    // The three values fit 1 / max(1 - t, 0.02). At t = 1 the gap would be zero, and the floor of
    // 0.02 turns the division into a factor of 50; at t = 0.5 the gap is 0.5 and the factor 2.
    EXPECT_EQ(c.output_factor(1.0f), 50.0f);
    EXPECT_EQ(c.output_factor(0.5f), 2.0f);
    EXPECT_EQ(c.output_factor(0.0f), 1.0f);
}

// -- prompt hash --

TEST(SenseNovaPrefix, PromptHashKnownValues) {
    const int32_t one[] = { 1 }, two[] = { 1, 2 };
    EXPECT_EQ(SenseNovaU1::prompt_hash(one, 1), 7473252553770807545ull);
    EXPECT_EQ(SenseNovaU1::prompt_hash(two, 2), 3907637463310097734ull);
    // The key is a fixed tag followed by the hash in unsigned decimal. The runner's cache entries
    // extend it with a layer index and a tensor name, such as ".0.k", so a change of this format
    // also breaks the lookups in the prefix cache test.
    EXPECT_EQ(SenseNovaU1::prefix_key(7473252553770807545ull), "snu15.7473252553770807545");
    // the count enters: {1, 0} is not {1} followed by nothing
    const int32_t pad[] = { 1, 0 };
    EXPECT_NE(SenseNovaU1::prompt_hash(pad, 2), SenseNovaU1::prompt_hash(one, 1));
}

// -- pixel shuffle --

TEST(SenseNovaBlocks, PixelShuffleEqualsItsIndexFormula) {
    struct Case {
        int64_t w, h, r, C;  // C output channels
    };
    // sides apart; the decoder's factors; a row longer than the copies'
    // tiles of 16 values, and the last shuffle's three channels, over
    // several threads
    const std::vector<Case> cases = {{3, 2, 2, 2}, {3, 2, 8, 2}, {20, 3, 2, 3}, {4, 5, 8, 3}};
    // The backend is created outside the inner block and freed after it, so the runner that uses
    // it is destroyed first.
    dade_backend_t          cpu   = dv_backend_cpu_init();
    {
        block_test::BlockRunner runner(cpu);
        for (const Case & k : cases) {
            SCOPED_TRACE(testing::Message() << k.w << " x " << k.h << ", r " << k.r << ", " << k.C << " channels");
            const int64_t           w = k.w, h = k.h, r = k.r, C = k.C;
            // The input carries r * r channels for each output channel. For { 3, 2, 2, 2 } it is 3
            // x 2 with 8 channels, and the result is 6 x 4 with 2 channels: 48 values on both
            // sides.
            const dv::Tensor<float> x   = flux_test::seeded({w, h, C * r * r, 1}, 5);
            auto                    got = runner.run(
                [&](DADERunnerContext * ctx) {
                    return SenseNovaU1::pixel_shuffle(ctx, runner.make_optional_input(x), int(r));
                },
                {}, 4);
            ASSERT_TRUE(got.has_value());
            ASSERT_EQ(got->shape(), (std::vector<int64_t>{w * r, h * r, C}));
            // Dimension 0 varies fastest, so a flat index is (channel * height + row) * width +
            // column. With w 3, h 2, r 2 and output c 1, y 3, xx 4: i is 1 and j is 0, the input
            // channel is 1 * 4 + 1 * 2 + 0 = 6, the row 1 and the column 2, so output value 46
            // must equal input value (6 * 2 + 1) * 3 + 2 = 41. The shuffle only moves values, so
            // the comparison is exact.
            for (int64_t c = 0; c < C; ++c) {
                for (int64_t y = 0; y < h * r; ++y) {
                    for (int64_t xx = 0; xx < w * r; ++xx) {
                        const int64_t i = y % r, j = xx % r;
                        const float   want =
                            x[((c * r * r + i * r + j) * h + y / r) * w + xx / r];
                        ASSERT_EQ((*got)[(c * h * r + y) * w * r + xx], want) << c << " " << y << " " << xx;
                    }
                }
            }
        }
    }
    dade_backend_free(cpu);
}

// -- the runner on the tiny set --

struct Loaded : flux_test::LoadedRunner<SenseNovaU1Runner> {
    block_test::TempDir dir;
    std::string         path;

    // A failure is recorded with ADD_FAILURE and the constructor returns early, since gtest's
    // ASSERT macros cannot be used in a constructor. The runner then stays null, which is why each
    // test begins by asserting m.runner.
    explicit Loaded(dv_fixture::SenseNovaFixture record = {}) {
        path = dir.path + "/sensenova.safetensors";
        std::string error;
        if (!dv_fixture::write_fixture_file(path, dv_fixture::sensenova_tensors(record), 151, &error)) {
            ADD_FAILURE() << error;
            return;
        }
        weights = flux_test::load_runner(path, "", cpu, *manager, true, runner, [&](const TensorStorageMap & stored) {
            return std::make_unique<SenseNovaU1Runner>(cpu, stored, "", manager);
        });
    }
    // This body runs before the members of the base are destroyed, so runner_end is called while
    // the runner still exists. The test for null covers a fixture that failed to load.
    ~Loaded() {
        if (runner) {
            runner->runner_end();
        }
    }

    // Runs one step. The parameters hold plain pointers to x and to the locals ts and in, so they
    // are good only until this function returns. The ids are copied because the extra takes a
    // pointer to a non-const tensor; x is passed without a copy through the const_cast. An empty
    // result means that the runner refused the input.
    dv::Tensor<float> step(const dv::Tensor<float> & x, float t, const dv::Tensor<int> & ids) {
        dv::Tensor<float> ts = dv::Tensor<float>::from_vector({ t });
        dv::Tensor<int>   in = ids;
        DiffusionParams   p;
        p.x         = const_cast<dv::Tensor<float> *>(&x);
        p.timesteps = &ts;
        p.extra     = SenseNovaU1Extra{ &in };
        return runner->compute(2, p);
    }

    // Runs the numpy script on the same weights file the runner was loaded from, so both sides
    // share one set of weights. Each call overwrites inputs.safetensors, so calls must follow one
    // another.
    dv::Tensor<float> reference(const dv::Tensor<float> & x, float t, const std::vector<int> & ids) {
        // The ids travel as 32-bit floats, which hold integers exactly up to 2^24 = 16777216, far
        // above the highest id of 151935.
        std::vector<float> id_values(ids.begin(), ids.end());
        const std::string  ipath = dir.path + "/inputs.safetensors";
        if (!block_test::write_weights(ipath, block_test::WeightFormat::SAFETENSORS,
                                       { { "x", DADE_TYPE_F32, x },
                                         { "timesteps", DADE_TYPE_F32, dv::Tensor<float>::from_vector({ t }) },
                                         { "ids", DADE_TYPE_F32, dv::Tensor<float>::from_vector(id_values) } })) {
            ADD_FAILURE() << "cannot write " << ipath;
            return {};
        }
        return flux_test::reference_out("sensenova_reference.py", "model " + path + " " + ipath);
    }
};

dv::Tensor<int> ids_of(const std::vector<int> & ids) {
    return dv::Tensor<int>::from_vector(ids);
}

TEST(SenseNovaRunner, CachedStepEqualsTheJointNumpyPass) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    EXPECT_EQ(m.runner->get_desc(), "SenseNova U1.5");
    EXPECT_EQ(m.runner->config.num_layers, 2);
    EXPECT_EQ(m.runner->config.num_heads, 2);
    EXPECT_EQ(m.runner->config.num_kv_heads, 1);
    EXPECT_EQ(m.runner->config.vision_hidden_size, 64);
    struct Case {
        const char *     name;
        int64_t          W, H;
        float            t;
        std::vector<int> ids;
    };
    // Both cases go through one runner, so the second step runs with the first prompt's prefix
    // already cached and must not be affected by it. At t 0.99 the gap of 0.01 is below the floor
    // of 0.02.
    const std::vector<Case> cases = {
        // rows and columns apart, a prompt of several tokens, ids high in the table
        { "wide", 64, 32, 0.3f, { 151644, 872, 198, 9707, 151645, 151670 } },
        // one token: a 1 x 1 prompt mask; t near 1 takes the minimum gap
        { "one_token", 32, 64, 0.99f, { 1 } },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        const dv::Tensor<float> x    = flux_test::seeded({ k.W, k.H, 3, 1 }, 31);
        const dv::Tensor<float> got  = m.step(x, k.t, ids_of(k.ids));
        const dv::Tensor<float> want = m.reference(x, k.t, k.ids);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.shape(), (std::vector<int64_t>{ k.W, k.H, 3, 1 }));
        // The tolerance allows for rounding, as the two sides do the same arithmetic in different
        // ways and orders. Repeated runs of the runner itself are compared with tolerance 0.0 in
        // the cache tests.
        EXPECT_TRUE(close_to(got, want, 1e-4));
    }
}

TEST(SenseNovaRunner, WithoutNoiseScaleEmbedderEqualsNumpy) {
    dv_fixture::SenseNovaFixture record;
    record.noise_scale_embedder = false;
    Loaded m(record);
    ASSERT_TRUE(m.runner);
    EXPECT_FALSE(m.runner->config.has_noise_scale_embedder);
    EXPECT_EQ(m.runner->model->noise_scale_embedder(), nullptr);
    const dv::Tensor<float> x   = flux_test::seeded({ 32, 32, 3, 1 }, 32);
    const std::vector<int>  ids = { 3, 4, 5 };
    EXPECT_TRUE(close_to(m.step(x, 0.5f, ids_of(ids)), m.reference(x, 0.5f, ids), 1e-4));
    // Checked after a step, so it shows that computing without the embedder leaves this buffer
    // unfilled, not merely that it starts empty.
    EXPECT_TRUE(m.runner->noise_scale_data.empty());
}

// The counter prefix_computations tells reuse from recomputation, which the outputs cannot do as
// they are equal either way. It goes to 1 for a, 2 for b, stays at 2 through the alternation and
// the reshaped a, then goes to 3 for c and 4 when a returns after being dropped.
TEST(SenseNovaRunner, PrefixCacheReusesTwoPromptsAndDropsBothForAThird) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    const dv::Tensor<float> x = flux_test::seeded({ 32, 32, 3, 1 }, 33);
    const dv::Tensor<int>   a = ids_of({ 10, 11, 12 }), b = ids_of({ 20, 21 }), c = ids_of({ 30 });
    const dv::Tensor<float> first = m.step(x, 0.4f, a);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(m.step(x, 0.4f, b).empty());
    // guidance alternates the two prompts: each prefix computed once
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(close_to(m.step(x, 0.4f, a), first, 0.0));
        ASSERT_FALSE(m.step(x, 0.4f, b).empty());
    }
    EXPECT_EQ(m.runner->prefix_computations, 2u);
    EXPECT_EQ(m.runner->cached_prefixes.size(), 2u);
    // the same ids in another shape are the same prompt
    dv::Tensor<int> a_column = a;
    // The hash takes only the data and the count of the ids, so the extra dimension changes
    // neither the key nor the stored ids.
    a_column.unsqueeze_(1);
    EXPECT_TRUE(close_to(m.step(x, 0.4f, a_column), first, 0.0));
    EXPECT_EQ(m.runner->prefix_computations, 2u);
    // a third prompt drops both and computes only itself
    ASSERT_FALSE(m.step(x, 0.4f, c).empty());
    EXPECT_EQ(m.runner->prefix_computations, 3u);
    EXPECT_EQ(m.runner->cached_prefixes.size(), 1u);
    // The key is rebuilt from the ids to look into the cache directly. The count must be the real
    // number of ids, since it is part of the hash; a wrong one would name an absent entry and let
    // the null check pass for nothing.
    const std::string key_a = SenseNovaU1::prefix_key(SenseNovaU1::prompt_hash(a.data(), 3));
    EXPECT_EQ(m.runner->runner_cache.get(key_a + ".0.k"), nullptr);
    const std::string key_c = SenseNovaU1::prefix_key(SenseNovaU1::prompt_hash(c.data(), 1));
    dade_tensor *     k0    = m.runner->runner_cache.get(key_c + ".1.k");
    ASSERT_NE(k0, nullptr);
    // 128 is the size of one head; the other two dimensions are 1 because prompt c has one id and
    // the tiny model has one key/value head.
    EXPECT_EQ(k0->ne[0], 128);
    EXPECT_EQ(k0->ne[1], 1);
    EXPECT_EQ(k0->ne[2], 1);
    // and the first prompt again is computed again, with the same result
    EXPECT_TRUE(close_to(m.step(x, 0.4f, a), first, 0.0));
    EXPECT_EQ(m.runner->prefix_computations, 4u);
}

TEST(SenseNovaRunner, AHashOfAnotherPromptsIdsIsNotReused) {
    // A 64-bit collision stood in for by the record: prompt a's entries
    // listed under its hash with other ids, as a colliding prompt leaves them.
    Loaded m;
    ASSERT_TRUE(m.runner);
    const dv::Tensor<float> x    = flux_test::seeded({ 32, 32, 3, 1 }, 34);
    const dv::Tensor<int>   a    = ids_of({ 7, 8 }), b = ids_of({ 9, 10 });
    const dv::Tensor<float> want = m.step(x, 0.2f, a);
    const dv::Tensor<float> b_out = m.step(x, 0.2f, b);
    const uint64_t          ha   = SenseNovaU1::prompt_hash(a.data(), 2);
    // Only the record of ids changes; the cached tensors under this hash are still those of prompt
    // a. The next step with a finds its hash, sees { 9, 10 } instead of { 7, 8 } and has to
    // compute the prefix again.
    m.runner->cached_prefix_ids[ha] = { 9, 10 };
    // Capturing starts after the first two steps, so the count below covers only the step that
    // meets the mismatch.
    LogCapture log;
    const dv::Tensor<float> got = m.step(x, 0.2f, a);
    EXPECT_TRUE(close_to(got, want, 0.0));
    // Shows that the two prompts give visibly different images, so using one prompt's prefix for
    // the other would change the result. The equality above cannot show the recomputation, as a's
    // tensors were still in the cache; the counter and the warning do.
    EXPECT_FALSE(close_to(b_out, want, 1e-3));
    EXPECT_EQ(m.runner->prefix_computations, 3u);
    EXPECT_EQ(log.count(DV_LOG_WARN, "SenseNova U1.5: prompt hash " + std::to_string(ha) +
                                         " names another prompt's prefix; recomputing"),
              1u);
}

TEST(SenseNovaRunner, RefusesWhatTheGraphCannotServe) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    struct Case {
        const char *         name;
        std::vector<int64_t> shape;
        std::vector<int>     ids;
        std::string          message;
    };
    // Each row breaks one rule and keeps the rest valid, so its message is the only one expected.
    // 48 is a multiple of the patch size 16 but not of the 32-pixel token. 151936 is the first id
    // past the table, whose last row is 151935, and it stands second to show that the message
    // gives the position of the bad id.
    const std::vector<Case> cases = {
        { "width", { 48, 32, 3, 1 }, { 1 }, "SenseNova U1.5: image 48 x 32: both sides must be multiples of 32 pixels" },
        { "height", { 32, 40, 3, 1 }, { 1 }, "SenseNova U1.5: image 32 x 40: both sides must be multiples of 32 pixels" },
        { "batch", { 32, 32, 3, 2 }, { 1 }, "SenseNova U1.5: x [32, 32, 3, 2] is not one image of 3 channels" },
        { "id past the table", { 32, 32, 3, 1 }, { 5, 151936 },
          "SenseNova U1.5: prompt id 151936 at 1 is outside the token table of 151936 rows" },
        { "negative id", { 32, 32, 3, 1 }, { -1 },
          "SenseNova U1.5: prompt id -1 at 0 is outside the token table of 151936 rows" },
        { "no ids", { 32, 32, 3, 1 }, {},
          "SenseNova U1.5: the prompt's ids are required (one to five dimensions, at least one id)" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        // A new capture for each case keeps the messages of earlier cases out of the count.
        LogCapture              log;
        const dv::Tensor<float> x = flux_test::seeded(k.shape, 35);
        // A row without ids passes a default-constructed tensor, the form that absent ids take
        // here.
        EXPECT_TRUE(m.step(x, 0.5f, k.ids.empty() ? dv::Tensor<int>() : ids_of(k.ids)).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, k.message), 1u);
    }
    // One runner serves all the cases, so zero here means that every refusal came before any
    // prefix was computed.
    EXPECT_EQ(m.runner->prefix_computations, 0u);
}

} // namespace test_sensenova
