// LLaDA-Image: detection (heads from the split projections, block counts
// through the bounded parser) as a table with its debug line, the sizes a
// runner refuses at construction; the position ids of both graphs as
// tables (caption, padding, image indices, the SigVQ run after the padded
// images); the text-to-image and edit graphs (with and without SigVQ
// tokens) against tests/reference/llada_image_reference.py (numpy); the
// runner's choices: a reference of another shape refused, SigVQ features
// without a reference falling back to text to image with a warning, only
// the first of two references read. Through the library: a whole reduced
// checkpoint refused by new_dv_ctx for the conditioner's fixed sizes, and
// generating through the engine with the conditioner at the set's sizes.

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"
#include "support/recording_residency.h"
#include "support/tensor_catalogue.h"

#include "model/diffusion/llada_image/llada_image.h"
#include "model_loader.h"
#include "image_te_test_util.h"
#include "support/whole_checkpoint.h"

#include "conditioning/conditioner_llada_image.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/image_generation.h"
#include "pipeline/model_builders.h"

#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_llada_image {

using block_test::close_to;
using dv_test::catalogue;
using dv_test::LogCapture;
using LLaDAImage::LLaDAImageConfig;

const std::string kPrefix = "model.diffusion_model";

std::string P(const std::string & n) {
    return kPrefix + "." + n;
}

TEST(LLaDAImageConfig, DetectionTable) {
    // Builds the full-size set with just the key width free. The other sizes follow from the
    // entries: layers.29 gives 30 layers, noise_refiner.1 gives 2 refiners, and a query width of
    // 3840 / 128 gives 30 heads.
    auto full = [](int64_t k_width) {
        return std::vector<dv_test::CatalogueEntry>{ { P("x_embedder.weight"), { 128, 3840 } },
                                                     { P("layers.0.attention.to_q.weight"), { 3840, 3840 } },
                                                     { P("layers.0.attention.to_k.weight"), { 3840, k_width } },
                                                     { P("layers.29.ffn_norm1.x"), { 1 } },
                                                     { P("noise_refiner.1.x"), { 1 } },
                                                     { P("sigvq_embedder.1.weight"), { 4096, 3840 } },
                                                     { P("final_layer.linear.weight"), { 3840, 128 } } };
    };
    struct Case {
        const char *                         name;
        std::vector<dv_test::CatalogueEntry> entries;
        int64_t                              heads, kv, layers, refiners;
    };
    // The key heads are the key width over 128: 3840 gives 30, 1280 gives 10, 640 gives 5. In
    // keys_alone the highest layer index 3 gives 4 layers, while heads and refiners have no tensor
    // to come from and stay at 30 and 2.
    const std::vector<Case> cases = {
        { "defaults", full(3840), 30, 30, 30, 2 },
        { "kv_10", full(1280), 30, 10, 30, 2 },
        { "keys_alone", { { P("layers.0.attention.to_k.weight"), { 3840, 640 } }, { P("layers.3.x"), { 1 } } }, 30, 5,
          4, 2 },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        const LLaDAImageConfig c = LLaDAImageConfig::detect_from_weights(catalogue(k.entries), kPrefix);
        EXPECT_EQ(c.num_heads, k.heads);
        EXPECT_EQ(c.num_kv_heads, k.kv);
        EXPECT_EQ(c.num_layers, k.layers);
        EXPECT_EQ(c.num_refiner_layers, k.refiners);
    }
    // Created after the loop, so the lines logged by the table's own detections are not counted.
    LogCapture log;
    // Run for its log line alone. The caption width 2560 in that line has no tensor in the set, so
    // it shows the default; the semantic width 4096 is read from sigvq_embedder.
    LLaDAImageConfig::detect_from_weights(catalogue(full(1280)), kPrefix);
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "llada_image: num_layers = 30, num_refiner_layers = 2, hidden_size = 3840, "
                                      "num_heads = 30, num_kv_heads = 10, in_channels = 128, out_channels = 128, "
                                      "cap_feat_dim = 2560, semantic_feat_dim = 4096"),
              1u);
}

TEST(LLaDAImageConfig, SizesNoModelCanTakeFailTheConstruction) {
    struct Case {
        const char *                         name;
        std::vector<dv_test::CatalogueEntry> entries;
        std::string                          message;
    };
    // Traced with heads of 128: width 384 gives 3 query heads and 256 gives 2 key heads, and 3
    // does not divide by 2. A query width of 64 gives 64 / 128 = 0 heads, which has to be refused
    // before a remainder by zero is taken.
    const std::vector<Case> cases = {
        { "hidden_300", { { P("x_embedder.weight"), { 16, 300 } }, { P("layers.0.attention.to_q.weight"), { 300, 256 } } },
          "llada_image: hidden_size 300 is not a multiple of head_dim 128" },
        { "heads_not_grouped",
          { { P("x_embedder.weight"), { 16, 384 } },
            { P("layers.0.attention.to_q.weight"), { 384, 384 } },
            { P("layers.0.attention.to_k.weight"), { 384, 256 } } },
          "llada_image: num_heads 3 is not a multiple of num_kv_heads 2" },
        { "no_heads", { { P("layers.0.attention.to_q.weight"), { 3840, 64 } } },
          "llada_image: num_heads 0 is not a multiple of num_kv_heads 0" },
        { "block_4096", { { P("layers.4096.ffn_norm1.x"), { 1 } } },
          "llada_image: block index in 'model.diffusion_model.layers.4096.ffn_norm1.x' is not below 4096" },
    };
    dade_backend_t cpu     = dv_backend_cpu_init();
    auto           manager = std::make_shared<dv_test::RecordingResidencyManager>();
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        // Kept in a named variable so that the map outlives the runner built from it below.
        const TensorStorageMap map = catalogue(k.entries);
        try {
            // No configuration goes in; the constructor detects it from the map. A refusal may
            // thus come from the parser, as for block 4096, or from the check of the sizes.
            LLaDAImage::LLaDAImageRunner r(cpu, map, kPrefix, manager);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error & e) {
            // The message is searched for within the exception's text, so the constructor may add
            // words around it.
            EXPECT_NE(std::string(e.what()).find(k.message), std::string::npos) << e.what();
        }
    }
    dade_backend_free(cpu);
}

TEST(LLaDAImagePositions, CaptionAndImageRuns) {
    // 77 caption tokens: ids 1 .. 77, 19 zero rows; a 64 x 64 latent at index 97
    const Rope::Ids cap = LLaDAImage::caption_ids(77, 0);
    // 77 is rounded up to the next multiple of 32, which is 96. The padding is part of the
    // sequence and has position ids of its own.
    ASSERT_EQ(cap.size(), 96u);
    // Caption positions start at 1, which leaves the all-zero row to the padding.
    EXPECT_EQ(cap[0], (std::vector<float>{ 1, 0, 0 }));
    EXPECT_EQ(cap[76], (std::vector<float>{ 77, 0, 0 }));
    EXPECT_EQ(cap[77], (std::vector<float>{ 0, 0, 0 }));
    // The layout carries the running number of tokens from one run to the next; here it starts
    // behind the 96 caption rows.
    Rope::PositionLayout layout;
    layout.token_count = 96;
    const Rope::Ids img = LLaDAImage::image_ids(64, 64, 1, 97, layout);
    // 64 x 64 = 4096 is already a multiple of 32, so the image adds no padding: 96 + 4096 = 4192.
    EXPECT_EQ(cap.size() + img.size(), 4192u);
    EXPECT_EQ(img[0], (std::vector<float>{ 97, 0, 0 }));
    // The whole image shares one index on the first axis; row and column count from 0 on the
    // others. Entry 4095 = 63 x 64 + 63 is the last corner.
    EXPECT_EQ(img[4095], (std::vector<float>{ 97, 63, 63 }));
    // 30 x 30: 900 rows and 28 zero rows
    Rope::PositionLayout l30;
    const Rope::Ids      img30 = LLaDAImage::image_ids(30, 30, 1, 33, l30);
    // 900 is rounded up to 29 x 32 = 928.
    ASSERT_EQ(img30.size(), 928u);
    EXPECT_EQ(img30[899], (std::vector<float>{ 33, 29, 29 }));
    EXPECT_EQ(img30[900], (std::vector<float>{ 0, 0, 0 }));
    // image_ids advances the caller's layout, and by the padded length. Code that places a later
    // run from this count must expect the zero rows to be included.
    EXPECT_EQ(l30.token_count, 928);
    // exactly 32 caption tokens: no padding
    EXPECT_EQ(LLaDAImage::caption_ids(32, 0).size(), 32u);
}

// -- the model --

struct Loaded : flux_test::LoadedRunner<LLaDAImage::LLaDAImageRunner> {
    block_test::TempDir dir;
    std::string         path;

    Loaded() {
        path = dir.path + "/w.safetensors";
        std::string error;
        // When the write fails the constructor returns with runner still null, which the tests
        // catch with their ASSERT_TRUE.
        if (!dv_fixture::write_fixture_file(path, dv_fixture::llada_image_dit_tensors(dv_fixture::LLaDAImageDiTFixture{},
                                                                                  kPrefix),
                                            79, &error)) {
            ADD_FAILURE() << error;
            return;
        }
        weights = flux_test::load_runner(path, kPrefix, cpu, *manager, true, runner,
                                         [&](const TensorStorageMap & stored) {
                                             // Built without a configuration, so the comparison
                                             // with numpy also depends on detection reading the
                                             // miniature's sizes from the file.
                                             return std::make_unique<LLaDAImage::LLaDAImageRunner>(cpu, stored, kPrefix,
                                                                                                   manager);
                                         });
    }
    ~Loaded() {
        // Guards the case where construction stopped early. The base's runner is destroyed after
        // this body, so the call still reaches a live object.
        if (runner) {
            runner->runner_end();
        }
    }

    dv::Tensor<float> reference(const dv::Tensor<float> & x, const dv::Tensor<float> & t,
                                const dv::Tensor<float> & context, const std::vector<dv::Tensor<float>> & refs,
                                const dv::Tensor<float> & sigvq) {
        std::vector<block_test::FileWeight> extra;
        // The SigVQ tensor is written just when there is one, so the script can tell the graphs
        // apart by the tensor's presence.
        if (!sigvq.empty()) {
            extra.push_back({ "sigvq", DADE_TYPE_F32, sigvq });
        }
        const std::string ipath = flux_test::write_model_inputs(dir.path, x, context, t, refs, extra);
        // An empty path means that the inputs could not be written. The empty result then fails
        // the caller's comparison of shapes.
        if (ipath.empty()) {
            return {};
        }
        return flux_test::reference_out("llada_image_reference.py", "model " + path + " " + ipath);
    }
};

struct Evaluation {
    // The tensors live here and params() hands out pointers to them, so an Evaluation must outlive
    // the compute call that uses its parameters.
    dv::Tensor<float>              x, context, t, sigvq;
    std::vector<dv::Tensor<float>> refs;
    LLaDAImageExtra                extra;

    Evaluation(int64_t W, int64_t H, int64_t L, int64_t M, int n_refs, float time) :
        x(flux_test::seeded({ W, H, 16, 1 }, 31)),
        context(flux_test::seeded({ 64, L }, 32)),
        t(dv::Tensor<float>::from_vector({ time })) {
        // With M of 0 the tensor stays empty, and params() takes that as no SigVQ input.
        if (M > 0) {
            sigvq = flux_test::seeded({ 32, M }, 33);
        }
        for (int i = 0; i < n_refs; ++i) {
            // The seeds depend on the index alone. Two evaluations of the same size thus share
            // their first reference, while a second reference holds other values; the test of two
            // references relies on both.
            refs.push_back(flux_test::seeded({ W, H, 16, 1 }, uint32_t(34 + i)));
        }
    }
    DiffusionParams params() {
        DiffusionParams p;
        p.x           = &x;
        p.timesteps   = &t;
        p.context     = &context;
        // Without references the pointer is null instead of pointing to an empty list.
        p.ref_latents = refs.empty() ? nullptr : &refs;
        if (!sigvq.empty()) {
            // The pointer is filled in before extra is assigned to the parameters; in the other
            // order the runner would get an extra without the features.
            extra.extra_context = &sigvq;
            p.extra             = extra;
        }
        return p;
    }
};

TEST(LLaDAImageModel, BothGraphsEqualNumpy) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    EXPECT_EQ(m.runner->get_desc(), "llada_image");
    struct Case {
        const char * name;
        int64_t      W, H, L, M;
        int          refs;
        float        t;
        // The length of the whole sequence with padding, which is checked apart from the values.
        size_t       rows;  // position ids
    };
    // Each run is padded to a multiple of 32 on its own. In the last row the 40 caption tokens
    // become 64 and the 5 x 7 = 35 image tokens become 64, both twice, and the 3 SigVQ tokens
    // become 32: 288 in all.
    const std::vector<Case> cases = {
        { "text_to_image", 6, 5, 7, 0, 0, 650.0f, 32 + 32 },
        { "edit", 8, 8, 10, 0, 1, 420.0f, 192 },
        { "edit_with_sigvq", 8, 8, 10, 5, 1, 420.0f, 224 },
        { "edit_odd_latent_long_caption", 5, 7, 40, 3, 1, 999.0f, 64 + 64 + 64 + 64 + 32 },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        Evaluation              e(k.W, k.H, k.L, k.M, k.refs, k.t);
        const dv::Tensor<float> got  = m.runner->compute(2, e.params());
        // The script reads the same weights file and the same tensors, so a difference comes from
        // the computation and not from the inputs.
        const dv::Tensor<float> want = m.reference(e.x, e.t, e.context, e.refs, e.sigvq);
        // An empty result is how the runner reports a refusal; the checks below would say little
        // about one.
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.shape(), (std::vector<int64_t>{ k.W, k.H, 16, 1 }));
        EXPECT_EQ(got.shape(), want.shape());
        EXPECT_TRUE(close_to(got, want, 1e-4));
        // last_ids holds the position ids of the latest evaluation, so it has to be read before
        // the next compute.
        EXPECT_EQ(m.runner->last_ids.size(), k.rows);
    }
}

TEST(LLaDAImageRunner, EditPositionIdsTable) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    Evaluation e(8, 8, 10, 5, 1, 300.0f);
    // The ids are produced by an evaluation, so compute has to succeed before the table can be
    // read.
    ASSERT_FALSE(m.runner->compute(2, e.params()).empty());
    const Rope::Ids & ids = m.runner->last_ids;
    ASSERT_EQ(ids.size(), 224u);
    // The runs begin at 0, 32, 64, 128 and 192. Ten ids 1 to 10 are followed by an image at index
    // 11, then ids 13 to 22 by an image at 23. These indices ignore padding, but the SigVQ run
    // starts at 193, one past the 192 padded rows before it. Entry 137 = 128 + 9 is row 1, column
    // 1 of an 8-wide image.
    const std::vector<std::pair<size_t, std::vector<float>>> rows = {
        { 0, { 1, 0, 0 } },     { 9, { 10, 0, 0 } },   { 10, { 0, 0, 0 } },   { 32, { 13, 0, 0 } },
        { 41, { 22, 0, 0 } },   { 42, { 0, 0, 0 } },   { 64, { 11, 0, 0 } },  { 127, { 11, 7, 7 } },
        { 128, { 23, 0, 0 } },  { 137, { 23, 1, 1 } }, { 191, { 23, 7, 7 } }, { 192, { 193, 0, 0 } },
        { 196, { 197, 0, 0 } }, { 197, { 0, 0, 0 } },  { 223, { 0, 0, 0 } },
    };
    for (const auto & [i, want] : rows) {
        // The row number is streamed so that a failure names the position in the sequence.
        EXPECT_EQ(ids[i], want) << i;
    }
}

TEST(LLaDAImageRunner, ReferenceChoices) {
    Loaded m;
    ASSERT_TRUE(m.runner);
    {
        // a reference of another size: an error line, nothing computed
        Evaluation e(8, 8, 10, 0, 0, 300.0f);
        // Added by hand because the constructor gives references the target's size. Here the
        // height is 6 against the target's 8.
        e.refs.push_back(flux_test::seeded({ 8, 6, 16, 1 }, 40));
        LogCapture log;
        EXPECT_TRUE(m.runner->compute(2, e.params()).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR,
                            "llada_image: reference latent must match the target shape; use resize_vae_to_target=1"),
                  1u);
        // This is the runner's first evaluation, and the refusal leaves no position ids behind.
        EXPECT_TRUE(m.runner->last_ids.empty());
    }
    {
        // SigVQ features alone: a warning and the text-to-image prediction
        Evaluation e(6, 5, 7, 4, 0, 500.0f);
        LogCapture log;
        const dv::Tensor<float> got = m.runner->compute(2, e.params());
        EXPECT_EQ(log.count(DV_LOG_WARN, "llada_image: SigVQ features without a reference latent are not supported; "
                                         "falling back to text to image"),
                  1u);
        // The overload without references or extra serves as the yardstick. With a tolerance of 0
        // the fallback has to give the very same values, not merely close ones.
        const dv::Tensor<float> plain = m.runner->compute(2, e.x, e.t, e.context);
        ASSERT_FALSE(got.empty());
        EXPECT_TRUE(close_to(got, plain, 0.0));
    }
    {
        // two references: the second is not read
        Evaluation              two(6, 5, 7, 0, 2, 500.0f);
        Evaluation              one(6, 5, 7, 0, 1, 500.0f);
        const dv::Tensor<float> a = m.runner->compute(2, two.params());
        const dv::Tensor<float> b = m.runner->compute(2, one.params());
        ASSERT_FALSE(a.empty());
        EXPECT_TRUE(close_to(a, b, 0.0));
    }
}

// -- the library road --

// A whole checkpoint of the reduced conditioning set and the transformer
// (32 latent channels) through new_dv_ctx's model_path. The
// conditioner's query former, text projection and SigVQ have the family's
// fixed sizes, so a reduced set cannot be built: the context is refused
// with the construction's reason, and nothing stops the caller.
TEST(LLaDAImageLibrary, ReducedConditionerRefusedByTheContext) {
    const dv_fixture::LLaDAImageFixture cond;
    dv_fixture::LLaDAImageDiTFixture    dit;
    // The transformer's input widths are taken from the conditioner's fixture, so the two parts
    // fit each other and the refusal has to come from the fixed sizes.
    dit.cap_feat_dim      = cond.tp_output;
    dit.semantic_feat_dim = cond.vq_prior;
    dit.channels          = 32;
    std::vector<dv_fixture::FixtureTensor> tensors = dv_fixture::llada_image_tensors(cond, true);
    for (dv_fixture::FixtureTensor & t : dv_fixture::llada_image_dit_tensors(dit, kPrefix)) {
        // The list belongs to the loop's temporary, which lives until the loop ends, so its
        // elements can be moved out.
        tensors.push_back(std::move(t));
    }
    const auto log = dv_test::refused_context(tensors, 83);
    // the file is read in name order, the caption embedder before the SigVQ
    // embedder: still LLaDA-Image, not Z-Image
    EXPECT_EQ(log->count(DV_LOG_INFO, "Version: LLaDA-Image "), 1u);
    // The reduced language model is 32 wide while the other two parts keep their 2048. The version
    // line above shows that the file had been recognised before the building failed.
    EXPECT_EQ(log->count(DV_LOG_ERROR, "failed to build model runners: LLaDA-Image's language model is 32 wide, but "
                                       "its query former is 2048 and its text projection 2048"),
              1u);
}

// The reduced set generating through the engine of the library road: the
// whole checkpoint (conditioner with SigVQ, transformer, the 32-channel KL
// autoencoder with its encoder) as model_path with this build's factories,
// save that the conditioner is built at the set's sizes (the seam the
// builders' registry offers; the family's own sizes are fixed). Pictures of
// 64 x 64, 2 steps, a negative prompt at cfg 3, against
// tests/reference/llada_image_pipeline_reference.py (numpy).
struct Road {
    block_test::TempDir                 dir;
    const dv_fixture::LLaDAImageFixture cond;
    std::string                         path;
    dv::model_builders::Factories       factories = dv::model_builders::default_factories();
    // Empty until the conditioner's factory runs inside engine.init. reference() dereferences it,
    // so it may be called only after a successful construction.
    std::optional<LLaDAImageSizes>      sizes;
    dv_test::TempTokenizerFile          tokenizer{ dv_test::byte_level_bpe_document("", {}).dump() };
    // Declared after the factories and the tokenizer file, so it is destroyed before them. The
    // engine holds a pointer to the factories, and moving this member above them would leave that
    // pointer dangling during destruction.
    ZeziriZereduvivDADE                 engine;
    // A view of the engine's conditioner, not an owner. It stays null when any step of the
    // constructor fails, and the tests assert on it first.
    LLaDAImageEmbedder *                embedder = nullptr;
    static constexpr const char *       kNegative = "blurry";

    Road() {
        dv_fixture::LLaDAImageDiTFixture dit;
        // The widths the transformer expects from the conditioner are set from the conditioner's
        // own fixture; different values would not fit together at the first evaluation.
        dit.cap_feat_dim      = cond.tp_output;
        dit.semantic_feat_dim = cond.vq_prior;
        dit.channels          = 128;
        std::vector<dv_fixture::FixtureTensor> tensors = dv_fixture::llada_image_tensors(cond, true);
        for (std::vector<dv_fixture::FixtureTensor> part :
             { dv_fixture::llada_image_dit_tensors(dit, kPrefix),
               dv_fixture::kl_tensors(dv_fixture::KLFixture{ "flux2", 32, true, true }, "first_stage_model") }) {
            tensors.insert(tensors.end(), part.begin(), part.end());
        }
        path = dir.path + "/llada-image.safetensors";
        std::string error;
        if (!dv_fixture::write_fixture_file(path, tensors, 87, &error)) {
            ADD_FAILURE() << error;
            return;
        }
        using dv::model_builders::FactoryCall;
        // Replaces one entry of the default registry and leaves the others as they are. The lambda
        // captures this, so a Road must stay where it was constructed; a copy's factory would
        // still write to the first object's sizes.
        factories.conditioners["LLaDAImageEmbedder"] = [this](const FactoryCall & c) -> std::shared_ptr<Conditioner> {
            sizes.emplace();
            // The language model's sizes are derived from the tensors in the file, the other three
            // parts' sizes from the fixture. The same values are later written into the script's
            // configuration.
            sizes->llm = image_te_test::reduced(*c.context.tensors, c.spec.prefix, LLM::LLMArch::LLADA2_MOE,
                                                dv_fixture::llada_image_llm_fixture(cond));
            sizes->query_former    = image_te_test::qf_config(cond);
            sizes->text_projection = image_te_test::tp_config(cond);
            sizes->sigvq           = image_te_test::vq_config(cond);
            return std::make_shared<LLaDAImageEmbedder>(c.backend, *c.context.tensors, c.spec.prefix,
                                                        c.spec.arg("queryformer"), c.spec.arg("projection"),
                                                        c.spec.arg("vq"), c.context.residency, c.tokenizers, *sizes);
        };
        // The defaults are set first and the test's fields after them; the reverse order would
        // wipe the path and the tokenizer.
        dv_ctx_params_t cp;
        dv_ctx_params_init(&cp);
        // A plain pointer into the member string, which must not change or go away while init
        // reads it.
        cp.model_path          = path.c_str();
        cp.tokenizer           = tokenizer.path.c_str();
        cp.n_threads           = 2;
        // Must be set before init, which is where the model parts are built; set later, the
        // replaced conditioner factory would not be used.
        engine.model_factories = &factories;
        LogCapture log;
        if (!engine.init(&cp)) {
            // Reports the last error line the library logged, or an empty text if there was none,
            // since back() on an empty list is undefined.
            ADD_FAILURE() << (log.at(DV_LOG_ERROR).empty() ? std::string() : log.at(DV_LOG_ERROR).back());
            return;
        }
        // The cast gives null if the engine built some other kind of conditioner, which would mean
        // that the replaced factory was not reached.
        embedder = dynamic_cast<LLaDAImageEmbedder *>(engine.cond_stage_model.get());
        EXPECT_NE(embedder, nullptr);
    }

    // The picture's bytes; empty when the library refuses.
    std::vector<uint8_t> generate(const char * prompt, const std::vector<uint8_t> * reference = nullptr) {
        dv_img_gen_params_t p = dv_test::picture_request(prompt, kNegative);
        // The image struct takes a mutable pointer, hence the cast. It stays null without a
        // reference, and the request then does not refer to the struct at all.
        dv_image_t          ref{ 64, 64, 3, reference ? const_cast<uint8_t *>(reference->data()) : nullptr };
        if (reference) {
            // Points to a local, which is valid because the picture is generated before this
            // function returns.
            p.ref_images       = &ref;
            p.ref_images_count = 1;
        }
        return dv_test::generate_picture(&engine, p, 3);
    }

    // The numpy pipeline's picture of the same call.
    std::vector<uint8_t> reference(const char * prompt, const std::vector<uint8_t> * picture = nullptr) const {
        const dv_fixture::LLaDAImageFixture & f = cond;
        // The sizes go to the script as JSON, taken from the same fixture and the same optional
        // the factory filled, so both sides compute with one set of numbers.
        const std::string config = "{\"llm\":" + image_te_test::llm_json("llada2_moe", *sizes->llm) +
                                   ",\"qf\":{\"hidden\":" + std::to_string(f.width) + ",\"heads\":" +
                                   std::to_string(f.qf_heads) + ",\"layers\":1,\"queries\":" + std::to_string(f.queries) +
                                   "},\"tp\":{\"heads\":" + std::to_string(f.tp_heads) + ",\"layers\":" +
                                   std::to_string(f.tp_layers) + "},\"vq\":{\"patch\":" + std::to_string(f.vq_patch) +
                                   ",\"grid\":" + std::to_string(f.vq_grid) + ",\"heads\":" + std::to_string(f.vq_heads) +
                                   ",\"layers\":" + std::to_string(f.vq_layers) + "}}";
        Tokenizer & t = *embedder->tokenizer;
        // The prompts are turned into ids by the library's own tokenizer and prompt text. The
        // script starts from ids, so this comparison does not test the tokenizer. Seed, steps, cfg
        // and size have to match what generate() requests.
        std::string json = "{\"weights\":\"" + path + "\",\"config\":" + config + ",\"ids\":" +
                           dv_test::ids_json(t, LLaDAImageEmbedder::prompt_text(prompt)) + ",\"negative_ids\":" +
                           dv_test::ids_json(t, LLaDAImageEmbedder::prompt_text(kNegative)) +
                           ",\"seed\":7,\"steps\":2,\"cfg\":3,\"width\":64,\"height\":64";
        if (picture) {
            // The stream is a temporary that closes at the end of the statement, so the bytes are
            // on disk before the script is started.
            std::ofstream(dir.path + "/reference.bin", std::ios::binary)
                .write(reinterpret_cast<const char *>(picture->data()), std::streamsize(picture->size()));
            json += ",\"reference\":\"" + dir.path + "/reference.bin\"";
        }
        // The closing brace is added here, after the optional reference entry, so that both forms
        // are complete JSON.
        return dv_test::pipeline_reference("llada_image_pipeline_reference.py", dir.path, json + "}");
    }
};

// cfg 1 instead of 3 moves the text-to-image picture by 18 levels.
TEST(LLaDAImageLibrary, TextToImageEqualsTheNumpyPipeline) {
    Road road;
    // A fatal check, because reference() dereferences the embedder without testing it.
    ASSERT_NE(road.embedder, nullptr);
    const std::vector<uint8_t> lib = road.generate("a red fox");
    // The expected size is 64 x 64 pixels with 3 bytes each, 12288 in all. A refused generation
    // returns no bytes and fails on it.
    dv_test::expect_the_numpy_picture(lib, road.reference("a red fox"), 64 * 64 * 3);
    // Equality with numpy alone would not show that the text matters. Another prompt has to move
    // at least one byte by more than 8 levels.
    EXPECT_GT(dv_test::largest_change(road.generate("a blue boat"), lib), 8);
}

// An edit of a reference picture of the target's size: the reference latent
// through the KL encoder joins both predictions, the SigVQ tokens of the
// picture at half size the prompt's (the negative prompt is conditioned
// without the picture); another reference gives another picture.
TEST(LLaDAImageLibrary, EditEqualsTheNumpyPipeline) {
    Road road;
    ASSERT_NE(road.embedder, nullptr);
    // Without the SigVQ part the edit would run without the picture's tokens, and the comparison
    // would no longer cover them.
    ASSERT_NE(road.embedder->sigvq, nullptr);
    auto picture = [](uint32_t seed) {
        std::vector<uint8_t> bytes(64 * 64 * 3);
        for (size_t i = 0; i < bytes.size(); ++i) {
            // A linear congruential step that wraps modulo 2^32, which is well defined for
            // unsigned values, so the picture is the same on every platform.
            seed     = seed * 1664525u + 1013904223u;
            // The top byte is taken because the low bits of such a generator repeat after short
            // periods. From seed 11 the first state is 1032213998, which gives the byte 61.
            bytes[i] = uint8_t(seed >> 24);
        }
        return bytes;
    };
    const std::vector<uint8_t> ref = picture(11);
    const std::vector<uint8_t> lib = road.generate("a red fox", &ref);
    dv_test::expect_the_numpy_picture(lib, road.reference("a red fox", &ref), 64 * 64 * 3);
    // The same prompt without the reference has to differ clearly, which shows that the picture
    // influences the result.
    EXPECT_GT(dv_test::largest_change(lib, road.generate("a red fox")), 8);
    const std::vector<uint8_t> other = picture(12);
    // Seed 12 gives other pixels at the same size, so the change comes from the content of the
    // reference and not from its mere presence.
    EXPECT_GT(dv_test::largest_change(lib, road.generate("a red fox", &other)), 8);
}

} // namespace test_llada_image
