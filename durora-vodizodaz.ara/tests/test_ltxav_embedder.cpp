// The LTX audio-video text embedder. The host steps between the Gemma and
// the projection (weights, the kept valid tokens, RMS and min-max
// normalisation, the state-innermost interleave) against
// tests/reference/ltxav_text_ref.py (numpy) on injected hidden states; the
// attention mask rows of a 1,024-entry list against known values; the
// Gemma 3/4 detection and the projection layout on name catalogues; the
// projections against plain loops over seeded weights; the load refusal
// of a Gemma whose width or depth the projection does not read; and the
// whole conditioning over the fixture writer's Gemma 4 at width 64 (whole
// vocabulary, 6 layers) composed from the language model's own
// states (its numpy parity lives with the runner's tests), the tested
// host steps and a plain-loop projection.
#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "recording_residency.h"
#include "tensor_catalogue.h"

#include "conditioning/conditioner_ltxav.h"
#include "core/dade_extend_backend.h"
#include "model_loader.h"
#include "tokenizers/gemma_tokenizer.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_ltxav_embedder {

// The two prefixes tie fixtures, catalogues and embedder together; neither ends in a dot, so each
// name adds its own. The load-error test below quotes 'text_encoders.llm' in its expected message
// and has to change along with kLLM.
const char * const kLLM  = "text_encoders.llm";
const char * const kProj = "text_embedding_projection";

TensorStorageMap catalogue_of(const std::vector<dv_fixture::FixtureTensor> & tensors) {
    std::vector<dv_test::CatalogueEntry> entries;
    for (const dv_fixture::FixtureTensor & t : tensors) {
        entries.push_back({ t.name, t.ne, t.type });
    }
    return dv_test::catalogue(entries);
}

// Order matters: plain_projection() reads entries 0 and 1 as the video weight and bias, 2 and 3 as
// the audio pair. Shapes are innermost first, so ne[0] is the input width, and the single layout
// has no bias.
std::vector<dv_fixture::FixtureTensor> projection_tensors(bool dual, const LTXAVSizes & s) {
    const std::string P = std::string(kProj) + ".";
    if (!dual) {
        return { { P + "projection.weight", { s.features(), s.single } } };
    }
    return { { P + "video_aggregate_embed.weight", { s.features(), s.video } },
             { P + "video_aggregate_embed.bias", { s.video }, dv_fixture::Fill::Bias },
             { P + "audio_aggregate_embed.weight", { s.features(), s.audio } },
             { P + "audio_aggregate_embed.bias", { s.audio }, dv_fixture::Fill::Bias } };
}

// out [rows of both blocks, T]: W · (x · scale) + b per block, in double.
dv::Tensor<float> plain_projection(const dv::Tensor<float> & x, bool dual, const LTXAVSizes & s, uint64_t seed) {
    // The expected weights are generated again from the seed instead of being read back from a
    // file. The caller must therefore pass the seed and sizes with which the file was written, or
    // the comparison is between unrelated numbers.
    const std::vector<dv_fixture::FixtureTensor> t = projection_tensors(dual, s);
    struct Block {
        std::vector<float> w, b;
        int64_t            out;
        double             scale;
    };
    std::vector<Block> blocks;
    if (dual) {
        // The scales are literals here, not the runner's kVideoScale and kAudioScale, so a change
        // to those constants makes the results differ instead of moving both sides.
        blocks.push_back({ fixture_values(t[0], seed), fixture_values(t[1], seed), s.video, 1.0327955 });
        blocks.push_back({ fixture_values(t[2], seed), fixture_values(t[3], seed), s.audio, 0.7302968 });
    } else {
        blocks.push_back({ fixture_values(t[0], seed), {}, s.single, 1.0 });
    }
    const int64_t in = x.shape(0), T = x.shape(1);
    int64_t       rows = 0;
    for (const Block & b : blocks) {
        rows += b.out;
    }
    dv::Tensor<float> out({ rows, T });
    for (int64_t tok = 0; tok < T; ++tok) {
        // The row counter runs on across the blocks, so the audio rows of a token start at
        // s.video, right behind its video rows.
        int64_t row = 0;
        for (const Block & b : blocks) {
            for (int64_t o = 0; o < b.out; ++o, ++row) {
                double acc = b.b.empty() ? 0.0 : double(b.b[size_t(o)]);
                for (int64_t i = 0; i < in; ++i) {
                    // The scale multiplies the input and not the finished sum, so the bias stays
                    // unscaled. The weight is stored with the input index fastest: output o starts
                    // at o · in.
                    acc += double(b.w[size_t(o * in + i)]) * double(x[tok * in + i]) * b.scale;
                }
                out[tok * rows + row] = float(acc);
            }
        }
    }
    return out;
}

::testing::AssertionResult close_to(const dv::Tensor<float> & got, const dv::Tensor<float> & want, double tol) {
    if (got.shape() != want.shape()) {
        return ::testing::AssertionFailure() << "shape " << dv::tensor_shape_to_string(got.shape()) << " vs "
                                             << dv::tensor_shape_to_string(want.shape());
    }
    for (int64_t i = 0; i < got.numel(); ++i) {
        // The tolerance is relative above magnitude 1 and absolute below it: with tol 1e-5 a
        // wanted 200 allows 0.002, a wanted 0.01 allows 0.00001. The test is written as a negated
        // <= so that a NaN, for which the comparison is false, counts as a failure.
        if (!(std::fabs(double(got[i]) - double(want[i])) <= tol * std::max(1.0, std::fabs(double(want[i]))))) {
            return ::testing::AssertionFailure() << "element " << i << ": " << got[i] << " vs " << want[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// -- host steps --------------------------------------------------------------

TEST(LTXAVText, MaskRowsOfAThousandTwentyFourEntries) {
    // Five valid tokens sit at the end, entries 1019 to 1023, behind 1,019 padding entries, the
    // same front padding that tokenize() produces.
    std::vector<float> mask(1024, 0.0f);
    for (size_t i = 1019; i < 1024; ++i) {
        mask[i] = 1.0f;
    }
    const dv::Tensor<float> m = llm_prompt_mask(mask);
    ASSERT_EQ(m.shape(), (std::vector<int64_t>{ 1024, 1024 }));
    // Two penalties can fall on one entry: the key is padding, or it comes after the query. The
    // second constant is twice the first, the sum of both, and still a finite float. The values
    // are built from bits so that the comparisons below can be exact.
    const float one  = dv_test::bits_float(0xFE7FFFFFu);  // -8.5070587e37
    const float both = dv_test::bits_float(0xFEFFFFFFu);  // -1.7014117e38
    EXPECT_EQ(one, -8.5070587e37f);
    auto row = [&](int64_t q, int64_t k) { return m[q * 1024 + k]; };
    for (int64_t k = 0; k < 1024; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(row(1023, k), k < 1019 ? one : 0.0f);
        // The first valid token sees itself alone: keys below 1019 are padding, keys 1020 to 1023
        // come later, and each side carries a single penalty.
        EXPECT_EQ(row(1019, k), k < 1019 ? one : k == 1019 ? 0.0f : one);
        // Row 0 is itself a padding query. Key 0 is padding but not later, keys 1 to 1018 are
        // both, and keys 1019 to 1023 are only later, so no entry of this row is 0.
        EXPECT_EQ(row(0, k), k == 0 ? one : k < 1019 ? both : one);
    }
}

TEST(LTXAVText, NormalisationAndInterleaveEqualNumpy) {
    const std::vector<dv_test::RefCase> cases = dv_test::reference_cases("ltxav_text_ref.py", "");
    ASSERT_EQ(cases.size(), 3u);
    for (const dv_test::RefCase & c : cases) {
        SCOPED_TRACE(c.words[0]);
        const int64_t            states = std::stoll(c.words[1].substr(7));
        const int64_t            valid  = std::stoll(c.words[2].substr(6));
        const dv::Tensor<float> &hidden = c.tensor("hidden"), &w = c.tensor("weights");
        const std::vector<float> weights = w.values();
        // The last argument picks the normalisation: true gives RMS, which goes with the
        // two-projection layout, false gives min-max, which goes with the single one.
        EXPECT_TRUE(close_to(ltxav_feature_rows(hidden, weights, states, valid, true), c.tensor("rms"), 2e-6));
        EXPECT_TRUE(close_to(ltxav_feature_rows(hidden, weights, states, valid, false), c.tensor("minmax"), 1e-5));
    }
}

// -- detection and layout ------------------------------------------------------

TEST(LTXAVEmbedder, GemmaGenerationDetection) {
    const std::string L = std::string(kLLM) + ".model.layers.";
    auto              q = [&](int layer, int64_t width) {
        return dv_test::CatalogueEntry{ L + std::to_string(layer) + ".self_attn.q_proj.weight", { 3840, width } };
    };
    struct Case {
        const char *                         name;
        std::vector<dv_test::CatalogueEntry> entries;
        LLM::LLMArch                         want;
    };
    const dv_test::CatalogueEntry scalar{ L + "0.layer_scalar", { 1 } };
    // A scalar on layer 0 is enough for Gemma 4. Without it, layer 5 must be exactly twice as wide
    // as layer 0: 8192 against 4096 counts, 6144 does not. A missing layer 0 or 5, or a scalar on
    // layer 1 only, falls back to Gemma 3.
    const std::vector<Case>       cases = {
        { "a layer scalar, equal widths", { scalar, q(0, 4096), q(5, 4096) }, LLM::LLMArch::GEMMA4_12B },
        { "a layer scalar alone", { scalar }, LLM::LLMArch::GEMMA4_12B },
        { "layer 5 twice as wide", { q(0, 4096), q(5, 8192) }, LLM::LLMArch::GEMMA4_12B },
        { "equal widths", { q(0, 4096), q(5, 4096) }, LLM::LLMArch::GEMMA3_12B },
        { "wider, not twice", { q(0, 4096), q(5, 6144) }, LLM::LLMArch::GEMMA3_12B },
        { "no layer 5", { q(0, 4096), q(4, 8192) }, LLM::LLMArch::GEMMA3_12B },
        { "no layer 0", { q(5, 8192) }, LLM::LLMArch::GEMMA3_12B },
        { "a layer scalar of layer 1 only", { { L + "1.layer_scalar", { 1 } }, q(0, 4096), q(5, 4096) },
          LLM::LLMArch::GEMMA3_12B },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LTXAVEmbedder::detect_gemma_arch(dv_test::catalogue(c.entries), kLLM), c.want);
    }
}

TEST(LTXAVEmbedder, ProjectionLayoutByTheVideoWeightAlone) {
    const LTXAVSizes  s{ 3, 4, 5, 3, 6 };
    const std::string P = std::string(kProj) + ".";
    struct Case {
        const char *              name;
        std::vector<std::string>  names;
        bool                      dual;
    };
    // Some rows are near misses for a looser rule: an audio weight without its video partner, or a
    // video bias without its weight, must still give the single layout, and a video weight wins
    // over a projection.weight beside it.
    const std::vector<Case> cases = {
        { "both aggregates", { "video_aggregate_embed.weight", "audio_aggregate_embed.weight" }, true },
        { "the video weight alone", { "video_aggregate_embed.weight" }, true },
        { "beside a single projection", { "projection.weight", "video_aggregate_embed.weight" }, true },
        { "the audio weight and a single projection", { "audio_aggregate_embed.weight", "projection.weight" }, false },
        { "a video bias only", { "video_aggregate_embed.bias" }, false },
    };
    dade_backend_t cpu = dv_backend_cpu_init();
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> names;
        for (const std::string & n : c.names) {
            names.push_back(P + n);
        }
        LTXAVTextProjectionRunner runner(cpu, dv_test::catalogue_of_names(names), kProj, nullptr, s);
        EXPECT_EQ(runner.projection.dual_aggregate, c.dual);
        std::map<std::string, dade_tensor *> params;
        runner.projection.get_param_tensors(params, kProj);
        std::vector<std::string> got;
        for (const auto & [name, t] : params) {
            got.push_back(name);
        }
        // std::map iterates in sorted order, so audio comes before video and bias before weight,
        // unlike in projection_tensors(). All four names are expected even where the catalogue
        // held the video weight alone.
        const std::vector<std::string> want =
            c.dual ? std::vector<std::string>{ P + "audio_aggregate_embed.bias", P + "audio_aggregate_embed.weight",
                                               P + "video_aggregate_embed.bias", P + "video_aggregate_embed.weight" }
                   : std::vector<std::string>{ P + "projection.weight" };
        EXPECT_EQ(got, want);
    }
    dade_backend_free(cpu);
    // Compared as bits because the projection test allows 1e-5, which would let a change in the
    // last place of either constant through.
    EXPECT_EQ(dv_test::float_bits(LTXAVTextProjection::kVideoScale), 0x3F8432A5u);
    EXPECT_EQ(dv_test::float_bits(LTXAVTextProjection::kAudioScale), 0x3F3AF4BBu);
}

// A projection runner over one seeded file.
struct Projection {
    dade_backend_t                                      cpu = dv_backend_cpu_init();
    block_test::TempDir                                 dir;
    ModelLoader                                         loader;
    std::shared_ptr<dv_test::RecordingResidencyManager> manager = std::make_shared<dv_test::RecordingResidencyManager>();
    std::unique_ptr<LTXAVTextProjectionRunner>          runner;
    dade_backend_buffer_t                      weights = nullptr;

    Projection(bool dual, const LTXAVSizes & s, uint64_t seed) {
        const std::string path = dir.path + "/projection.safetensors";
        std::string       error;
        EXPECT_TRUE(dv_fixture::write_fixture_file(path, projection_tensors(dual, s), seed, &error)) << error;
        EXPECT_TRUE(loader.init_from_file(path, ""));
        runner = std::make_unique<LTXAVTextProjectionRunner>(cpu, loader.tensor_storage_map, kProj, manager, s);
        std::map<std::string, dade_tensor *> params;
        runner->projection.get_param_tensors(params, kProj);
        manager->register_context(runner->params_ctx);
        // The declared tensors have no memory until this call. load_tensors() below writes through
        // the pointers collected in params, so the allocation has to come first.
        weights = dade_backend_alloc_ctx_tensors(runner->params_ctx, cpu);
        EXPECT_TRUE(loader.load_tensors(params, {}, false));
    }
    ~Projection() {
        // Members are destroyed only after this body, so without the reset the runner would still
        // exist when the buffer and the backend it was built on are freed.
        runner.reset();
        dade_backend_buffer_free(weights);
        dade_backend_free(cpu);
    }
    Projection(const Projection &)             = delete;
    Projection & operator=(const Projection &) = delete;
};

TEST(LTXAVEmbedder, ProjectionsEqualPlainLoops) {
    const LTXAVSizes s{ 3, 8, 6, 4, 5 };
    dv::Tensor<float> x({ s.features(), 3 });
    for (int64_t i = 0; i < x.numel(); ++i) {
        x[i] = std::sin(0.37f * float(i)) * 1.5f;
    }
    for (bool dual : { true, false }) {
        SCOPED_TRACE(dual ? "video then audio" : "single");
        Projection              p(dual, s, 41);
        const dv::Tensor<float> got = p.runner->compute(1, x, true);
        ASSERT_EQ(got.shape(), (std::vector<int64_t>{ dual ? s.video + s.audio : s.single, 3 }));
        EXPECT_TRUE(close_to(got, plain_projection(x, dual, s, 41), 1e-5));
    }
}

// -- construction ---------------------------------------------------------------

TEST(LTXAVEmbedder, GemmaOfAnotherWidthOrDepthIsALoadError) {
    dv_fixture::LLMFixture f = dv_fixture::llm_fixture("gemma3_12b");
    const TensorStorageMap tiny = catalogue_of(dv_fixture::llm_text_tensors(f, kLLM));
    struct Case {
        const char *             name;
        LTXAVSizes               sizes;
        std::vector<std::string> words;
    };
    const std::string layers = std::to_string(f.num_layers), states = std::to_string(f.num_layers + 1);
    // By default the projection reads 49 states of 3840 features, so the first row is wrong in
    // depth too, yet the width is what must be reported. The second row sets the width to the
    // fixture's 64 so that only the depth is left to fail.
    const std::vector<Case> cases = {
        { "the full sizes", {}, { "'text_encoders.llm' is 64 features wide", "states of 3840 features" } },
        { "the width matches, the depth does not", { 49, 64, 8, 8, 8 },
          { "gives " + states + " hidden states (" + layers + " layers)", "projection reads 49" } },
    };
    dade_backend_t cpu = dv_backend_cpu_init();
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        try {
            LTXAVEmbedder e(cpu, tiny, kLLM, kProj, nullptr, TokenizerConfig(nullptr), c.sizes);
            ADD_FAILURE() << "built";
        } catch (const std::runtime_error & e) {
            for (const std::string & w : c.words) {
                EXPECT_NE(std::string(e.what()).find(w), std::string::npos) << e.what();
            }
        }
    }
    dade_backend_free(cpu);
}

TEST(LTXAVEmbedder, FullSizeGemmaThreeBuildsOnADataLessMap) {
    dv_fixture::LLMFixture f = dv_fixture::llm_fixture("gemma3_12b");
    // 48 layers give 49 states, which together with the width of 3840 is what the default
    // LTXAVSizes expect; changing either makes the constructor throw.
    f.num_layers             = 48;
    f.hidden_size            = 3840;
    f.intermediate_size      = 15360;
    f.num_heads              = 16;
    f.num_kv_heads           = 8;
    f.head_dim               = 256;
    f.vocab_size             = 262208;
    f.sliding_windows        = { 1024, 1024, 1024, 1024, 1024, 0 };
    std::vector<dv_fixture::FixtureTensor> tensors = dv_fixture::llm_text_tensors(f, kLLM);
    dade_backend_t                         cpu     = dv_backend_cpu_init();
    for (bool dual : { true, false }) {
        SCOPED_TRACE(dual ? "two projections" : "one projection");
        // Each pass starts from a fresh copy. Adding to the shared list would leave the video
        // weight of the first pass in the second, and that weight alone selects the two-projection
        // layout.
        std::vector<dv_fixture::FixtureTensor> all = tensors;
        for (const dv_fixture::FixtureTensor & t : projection_tensors(dual, LTXAVSizes{})) {
            all.push_back(t);
        }
        LTXAVEmbedder e(cpu, catalogue_of(all), kLLM, kProj, nullptr, TokenizerConfig(nullptr));
        EXPECT_EQ(e.llm->config.arch, LLM::LLMArch::GEMMA3_12B);
        EXPECT_EQ(e.dual_aggregate, dual);
        EXPECT_NE(dynamic_cast<GemmaTokenizer *>(e.tokenizer.get()), nullptr);
        std::map<std::string, dade_tensor *> params;
        e.get_param_tensors(params);
        const std::string P = std::string(kProj) + (dual ? ".video_aggregate_embed.weight" : ".projection.weight");
        ASSERT_EQ(params.count(P), 1u);
        // 49 states of 3840 features laid side by side: 49 · 3840 = 188160.
        EXPECT_EQ(params[P]->ne[0], 188160);
        EXPECT_EQ(params[P]->ne[1], dual ? 4096 : 3840);
        std::map<std::string, dade_tensor *> split;
        e.get_layer_split_param_tensors(split);
        // The projection is left out of the layer-split set. The size check below shows that
        // nothing else is: the two sets differ by exactly the 4 tensors of the projection pair or
        // the 1 of the single projection.
        EXPECT_EQ(split.count(P), 0u);
        EXPECT_EQ(split.size() + (dual ? 4 : 1), params.size());
    }
    dade_backend_free(cpu);
}

// -- the whole conditioning -------------------------------------------------------

// The LTX text path's Gemma 4 at width 64 with the whole vocabulary, cut
// to 6 layers (7 states: the full 49 are the data-less case's), and a
// projection file of each layout, written once.
struct GemmaFiles {
    block_test::TempDir dir;
    // Seven states of width 64 make 448 features per token. The 7 has to stay one above the 6
    // layers set below, or the embedder's constructor refuses the file.
    LTXAVSizes          sizes{ 7, 64, 24, 16, 20 };
    std::string         gemma = dir.path + "/gemma.safetensors";
    bool                ok    = true;

    GemmaFiles() {
        std::string                error;
        dv_fixture::LLMFixture     f = dv_fixture::ltx_text_gemma_fixture(dv_fixture::LtxTextFixture{});
        f.num_layers                 = 6;
        ok = dv_fixture::write_fixture_file(gemma, dv_fixture::llm_text_tensors(f, kLLM), 5, &error);
        for (bool dual : { true, false }) {
            // The && stops at the first failed write, which keeps that write's text in error for
            // the message below. Seed 7 is repeated in composed() and has to match.
            ok = ok && dv_fixture::write_fixture_file(projection(dual), projection_tensors(dual, sizes), 7, &error);
        }
        EXPECT_TRUE(ok) << error;
    }
    std::string projection(bool dual) const { return dir.path + (dual ? "/dual.safetensors" : "/single.safetensors"); }
};

const GemmaFiles & gemma_files() {
    // The function-local static writes the files on first use and keeps them for the whole run, so
    // both layouts and both tests that build an Embedder read the same Gemma.
    static const GemmaFiles files;
    return files;
}

struct Embedder {
    dade_backend_t                                      cpu = dv_backend_cpu_init();
    ModelLoader                                         loader;
    std::shared_ptr<dv_test::RecordingResidencyManager> manager = std::make_shared<dv_test::RecordingResidencyManager>();
    std::unique_ptr<LTXAVEmbedder>                      cond;
    std::vector<dade_backend_buffer_t>                  buffers;

    explicit Embedder(bool dual) {
        const GemmaFiles & files = gemma_files();
        EXPECT_TRUE(files.ok);
        EXPECT_TRUE(loader.init_from_file(files.gemma, ""));
        EXPECT_TRUE(loader.init_from_file(files.projection(dual), ""));
        cond = std::make_unique<LTXAVEmbedder>(cpu, loader.tensor_storage_map, kLLM, kProj, manager,
                                               TokenizerConfig(nullptr), files.sizes);
        std::map<std::string, dade_tensor *> params;
        cond->get_param_tensors(params);
        // Each runner owns a parameter context of its own, so each gets its own registration and
        // buffer. Both must be allocated before load_tensors() fills the shared params map.
        for (DADERunner * r : std::vector<DADERunner *>{ cond->llm.get(), cond->projection_runner.get() }) {
            manager->register_context(r->params_ctx);
            buffers.push_back(dade_backend_alloc_ctx_tensors(r->params_ctx, cpu));
        }
        EXPECT_TRUE(loader.load_tensors(params, {}, false));
    }
    ~Embedder() {
        cond.reset();
        for (dade_backend_buffer_t b : buffers) {
            dade_backend_buffer_free(b);
        }
        dade_backend_free(cpu);
    }
    Embedder(const Embedder &)             = delete;
    Embedder & operator=(const Embedder &) = delete;

    // The context composed from the language model's own states, the host
    // steps and the plain-loop projection.
    dv::Tensor<float> composed(const std::string & text, bool dual) {
        // The embedder's own tokenizer is used, so this reference does not test the tokens; the
        // padding test below does that. The range spans the whole text so that the emphasis markup
        // is read.
        const LLMTokens   t = cond->tokenize(text, { 0, int(text.size()) });
        const int64_t     n = int64_t(t.ids.size());
        dv::Tensor<float> all =
            cond->llm->compute(2, dv::Tensor<int>({ n }, std::vector<int>(t.ids.begin(), t.ids.end())),
                               llm_prompt_mask(t.mask), {}, {}, true, false, {}, {}, {}, {});
        int64_t valid = 0;
        for (float m : t.mask) {
            valid += m > 0.0f ? 1 : 0;
        }
        // dual doubles as the normalisation switch here: RMS for two projections, min-max for one.
        const dv::Tensor<float> rows = ltxav_feature_rows(all, t.weights, gemma_files().sizes.states, valid, dual);
        return plain_projection(rows, dual, gemma_files().sizes, 7);
    }
};

TEST(LTXAVEmbedder, TokensPaddedInFrontWithTheirWeights) {
    Embedder          e(true);
    const LLMTokens   empty = e.cond->tokenize("", { 0, 0 });
    ASSERT_EQ(empty.ids.size(), 1024u);
    EXPECT_EQ(empty.ids.back(), e.cond->tokenizer->bos_token_id);
    EXPECT_EQ(empty.ids.front(), 0);
    EXPECT_EQ(std::count(empty.mask.begin(), empty.mask.end(), 1.0f), 1);
    EXPECT_EQ(empty.mask.back(), 1.0f);

    const std::string text = "a (red:1.5) cat";
    const LLMTokens   t    = e.cond->tokenize(text, { 0, int(text.size()) });
    std::vector<int32_t> a, red, cat;
    ASSERT_TRUE(e.cond->tokenizer->encode("a ", a, {}, nullptr));
    ASSERT_TRUE(e.cond->tokenizer->encode("red", red, {}, nullptr));
    ASSERT_TRUE(e.cond->tokenizer->encode(" cat", cat, {}, nullptr));
    // The leading 1 is the begin id. If each piece were one token, j would be 4, the begin id
    // would sit at 1020 and "red" at 1022.
    const size_t j = 1 + a.size() + red.size() + cat.size();
    ASSERT_EQ(t.ids.size(), 1024u);
    for (size_t i = 0; i < 1024; ++i) {
        // For a padding entry this unsigned subtraction wraps round to a huge value, so is_red
        // tests i + j >= 1024 before it uses at.
        const size_t at = i + j - 1024;  // position among the valid entries
        SCOPED_TRACE(i);
        EXPECT_EQ(t.mask[i], i + j >= 1024 ? 1.0f : 0.0f);
        const bool is_red = i + j >= 1024 && at >= 1 + a.size() && at < 1 + a.size() + red.size();
        EXPECT_EQ(t.weights[i], is_red ? 1.5f : 1.0f);
    }
    EXPECT_EQ(t.ids[1024 - j], e.cond->tokenizer->bos_token_id);
    EXPECT_EQ(t.ids[1024 - j + 1 + a.size()], red[0]);

    // a prompt beyond 1,024 tokens is kept whole: no padding, nothing cut
    std::string long_text;
    for (int i = 0; i < 2000; ++i) {
        long_text += i % 2 ? " cat" : " red";
    }
    std::vector<int32_t> long_ids;
    ASSERT_TRUE(e.cond->tokenizer->encode(long_text, long_ids, {}, nullptr));
    ASSERT_GT(long_ids.size(), 1024u);
    const LLMTokens whole = e.cond->tokenize(long_text, { 0, int(long_text.size()) });
    EXPECT_EQ(whole.ids.size(), long_ids.size() + 1);
    EXPECT_EQ(std::count(whole.mask.begin(), whole.mask.end(), 1.0f), int64_t(whole.ids.size()));
    EXPECT_EQ(whole.ids.front(), e.cond->tokenizer->bos_token_id);

    // without an emphasis range the markup is text
    const LLMTokens raw = e.cond->tokenize(text, { -1, 0 });
    EXPECT_EQ(std::count(raw.weights.begin(), raw.weights.end(), 1.0f), 1024);
    // The brackets, the colon and the number are encoded as text here, so more entries are valid
    // than the j counted with the markup removed.
    EXPECT_GT(std::count(raw.mask.begin(), raw.mask.end(), 1.0f), int64_t(j));
}

TEST(LTXAVEmbedder, ConditioningOfEachLayout) {
    for (bool dual : { true, false }) {
        SCOPED_TRACE(dual ? "two projections: RMS" : "one projection: min-max");
        Embedder          e(dual);
        const LTXAVSizes  s     = gemma_files().sizes;
        const int64_t     width = dual ? s.video + s.audio : s.single;
        ConditionerParams params;
        params.text                   = "a (red:1.5) cat";
        const DiffusionCondition cond = e.cond->get_learned_condition(2, params);
        ASSERT_FALSE(cond.c_crossattn.empty());
        EXPECT_TRUE(cond.c_vector.empty());
        EXPECT_EQ(cond.c_crossattn.shape(0), width);
        // close_to() checks the whole shape, so this also fixes the token count, which the width
        // check above leaves open.
        EXPECT_TRUE(close_to(cond.c_crossattn, e.composed(params.text, dual), 1e-4));
        if (dual) {
            // the empty prompt keeps its begin id: one token
            params.text = "";
            EXPECT_EQ(e.cond->get_learned_condition(2, params).c_crossattn.shape(), (std::vector<int64_t>{ width, 1 }));
            // a prompt whose attention mask would pass 1 GiB is refused
            // before the Gemma runs
            params.text.clear();
            // Two words a turn make 16,400 words, past 16,384 at one token each. The mask holds
            // one float per token pair, and 16384 · 16384 · 4 bytes is exactly 1 GiB.
            for (int i = 0; i < 8200; ++i) {
                params.text += " red cat";
            }
            const size_t       n = e.cond->tokenize(params.text, { 0, int(params.text.size()) }).ids.size();
            dv_test::LogCapture log;
            EXPECT_TRUE(e.cond->get_learned_condition(2, params).empty());
            EXPECT_GT(n, size_t(kLLMMaxPromptTokens));
            EXPECT_EQ(log.count(DV_LOG_ERROR, "ltxav text encoder: the prompt makes " + std::to_string(n) +
                                                  " tokens; at most 16384 fit the attention mask"),
                      1u);
        }
        e.cond->runner_end();
    }
}

} // namespace test_ltxav_embedder
