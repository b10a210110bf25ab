// The T5 and UMT5 encoders on the CPU against tests/reference/t5_encoder_ref.py,
// a numpy encoder written from the model description (its own bucket
// formula in float32, unscaled attention with the learned bias, gated GELU
// or the original T5's ReLU feed-forward), both reading the fixture
// writer's tiny encoders (width 64, heads of 64, 3 blocks): within 1e-4 of
// the largest reference value, with and without a mask. Then what parity alone does not show: detection on
// name-and-shape maps (defaults, block count, head count, the refusals), the
// bucket table's known values and every distance up to 300, which blocks
// own a bias, and the graph's cut groups.
#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "recording_residency.h"
#include "tensor_catalogue.h"

#include "core/dade_extend_backend.h"
#include "core/graph_cut.h"
#include "model/te/t5.h"
#include "model_loader.h"

#include <cmath>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace test_t5 {

// Checks a T5 text encoder from tensor names up to whole forward passes. The detection tests hand
// invented name-and-shape maps to T5Config, and the bucket tests call the runner's static
// functions, so neither needs weights. The encoder tests go through Model, which writes a fixture
// file, builds the runner over its catalogue, allocates the parameters and loads them. The parity
// test passes the same file path to the reference script through a JSON case, then compares the
// two outputs run by run. The prefix below ties these together: the fixture's tensors, the runner
// and the script must all use it.
const std::string P = "text_encoders.t5xxl.transformer";

// -- detection --

TEST(T5Detection, SizesComeFromTheWeights) {
    const std::string q  = P + ".encoder.block.0.layer.0.SelfAttention.q.weight";
    const std::string wi = P + ".encoder.block.0.layer.1.DenseReluDense.wi_0.weight";
    struct Case {
        const char *                         name;
        std::vector<dv_test::CatalogueEntry> entries;
        bool                                 umt5;
        T5Config                             want;
    };
    T5Config xxl;
    // Starts from the same default configuration as plain T5; just the vocabulary size and the
    // rule for which blocks own a bias are expected to differ.
    T5Config umt5;
    umt5.vocab_size            = 256384;
    umt5.bias_first_block_only = false;
    T5Config twelve            = xxl;
    twelve.num_layers          = 12;
    T5Config wide              = xxl;
    // The head count follows from the query width at 64 per head: 4160 / 64 = 65.
    wide.inner_dim             = 4160;
    wide.num_heads             = 65;
    wide.num_layers            = 1;  // block 0 alone
    T5Config plain             = xxl;
    plain.model_dim            = 512;
    plain.ff_dim               = 2048;
    plain.gated_feed_forward   = false;
    plain.num_layers           = 1;
    // Each size has its own source: shared.weight gives width 512 and vocabulary 1000, the query
    // gives 384 / 64 = 6 heads, wi_0 gives 1024, and block numbers 0 and 1 give two layers. The
    // name with block "x" must not add a layer.
    T5Config small             = xxl;
    small.model_dim            = 512;
    small.vocab_size           = 1000;
    small.inner_dim            = 384;
    small.num_heads            = 6;
    small.ff_dim               = 1024;
    small.num_layers           = 2;
    std::vector<dv_test::CatalogueEntry> blocks;
    // Only layer norms are listed, so the count has to come from the block numbers in the names:
    // the highest is 11, which makes 12 layers.
    for (int i = 0; i < 12; ++i) {
        blocks.push_back({ P + ".encoder.block." + std::to_string(i) + ".layer.1.layer_norm.weight", { 4096 } });
    }
    const std::vector<Case> cases = {
        { "no key tensors: T5-XXL", { { P + ".other.weight", { 8 } } }, false, xxl },
        { "no key tensors, UMT5", {}, true, umt5 },
        { "blocks 0-11", blocks, false, twelve },
        { "query width 4160", { { q, { 4096, 4160 } } }, false, wide },
        { "one ReLU projection: the original T5's feed-forward",
          { { P + ".encoder.block.0.layer.1.DenseReluDense.wi.weight", { 512, 2048 } } }, false, plain },
        { "all sizes, and a name without a dot after the prefix",
          { { P + ".shared.weight", { 512, 1000 } },
            { q, { 512, 384 } },
            { wi, { 512, 1024 } },
            { P + ".encoder.block.1.layer.0.layer_norm.weight", { 512 } },
            { P + ".encoder.block.x.layer.0.layer_norm.weight", { 512 } } },
          false, small },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const T5Config got = T5Config::detect_from_weights(dv_test::catalogue(c.entries), P, c.umt5);
        EXPECT_EQ(got.num_layers, c.want.num_layers);
        EXPECT_EQ(got.model_dim, c.want.model_dim);
        EXPECT_EQ(got.inner_dim, c.want.inner_dim);
        EXPECT_EQ(got.ff_dim, c.want.ff_dim);
        EXPECT_EQ(got.num_heads, c.want.num_heads);
        EXPECT_EQ(got.vocab_size, c.want.vocab_size);
        EXPECT_EQ(got.bias_first_block_only, c.want.bias_first_block_only);
        EXPECT_EQ(got.gated_feed_forward, c.want.gated_feed_forward);
    }
    // the prefix may already end with the dot, or be glued to the name
    const auto glued = dv_test::catalogue({ { "t5shared.weight", { 32, 7 } } });
    // With the prefix "t5" the name "t5shared.weight" still counts as the shared table, and the
    // vocabulary is the second size of { 32, 7 }.
    EXPECT_EQ(T5Config::detect_from_weights(glued, "t5", false).vocab_size, 7);
}

// The messages are compared whole, so any change of wording in the detection code has to be
// repeated here. 4100 leaves a remainder of 4 when divided by 64. The block number 2000000000
// still fits a 32-bit int, so it is the index limit that refuses it and not a failed number
// conversion.
TEST(T5Detection, RefusesWeightsItCannotBuild) {
    const std::string q = P + ".encoder.block.0.layer.0.SelfAttention.q.weight";
    struct Case {
        const char *                         name;
        std::vector<dv_test::CatalogueEntry> entries;
        std::string                          message;
    };
    const std::vector<Case> cases = {
        { "query width 4100", { { q, { 4096, 4100 } } },
          "the T5 weights are refused: tensor \"" + q +
              "\" has the query width 4100, which is not a multiple of the head width 64" },
        { "block number past the bound", { { P + ".encoder.block.2000000000.layer.0.layer_norm.weight", { 8 } } },
          "the T5 weights are refused: tensor \"" + P +
              ".encoder.block.2000000000.layer.0.layer_norm.weight\" has a block number above the largest index 4095" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The result is dropped on purpose: getting past this call means nothing was thrown,
            // which the next line reports as a failure.
            T5Config::detect_from_weights(dv_test::catalogue(c.entries), P, false);
            ADD_FAILURE() << "not refused";
        } catch (const T5ConfigError & e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // the runner refuses at construction, before any graph
    dade_backend_t cpu = dv_backend_cpu_init();
    EXPECT_THROW(T5Runner(cpu, dv_test::catalogue(cases[0].entries), P, false, nullptr), T5ConfigError);
    dade_backend_free(cpu);
}

// -- buckets --

TEST(T5Buckets, KnownValues) {
    // With 32 buckets each direction has 16, and keys after the query are shifted by 16: -8 gives
    // 8, +8 gives 24. The first 8 of each half are exact distances, the rest logarithmic up to
    // 128: for -16, 8 + 8 * ln(16/8) / ln(128/8) = 10. Between -90 and -91 the value steps from 14
    // to 15, where it stays however far the distance goes.
    const std::vector<std::pair<int, int>> cases = {
        { 0, 0 }, { 1, 17 }, { -1, 1 }, { -8, 8 }, { 8, 24 }, { -16, 10 },
        { -90, 14 }, { -91, 15 }, { -200, 15 }, { 200, 31 },
    };
    for (const auto & [rel, bucket] : cases) {
        EXPECT_EQ(T5Runner::_relative_position_bucket({ rel }, true, 32, 128)[0], bucket) << rel;
    }
    // row i holds the keys of query i: (query 0, key 2) is +2, (query 2, key 0) is -2
    const std::vector<int> table = T5Runner::compute_relative_position_bucket(3, 4);
    EXPECT_EQ(table, (std::vector<int>{ 0, 17, 18, 19, 1, 0, 17, 18, 2, 1, 0, 17 }));
}

TEST(T5Buckets, EveryDistanceUpTo300EqualsNumpy) {
    std::vector<int> rel;
    std::vector<int> want;
    for (const dv_test::RefCase & c : dv_test::reference_cases("t5_encoder_ref.py", "--buckets 300")) {
        ASSERT_EQ(c.words.size(), 2u);
        rel.push_back(std::stoi(c.words[0]));
        want.push_back(std::stoi(c.words[1]));
    }
    // Distances -300 to 300 are 2 * 300 + 1 = 601 values. Without this check a script that printed
    // too little would leave a short list that could still compare equal.
    ASSERT_EQ(rel.size(), 601u);
    EXPECT_EQ(T5Runner::_relative_position_bucket(rel, true, 32, 128), want);
}

// -- the encoder --

// A fixture set's file written and catalogued, the runner built over it
// and its parameters loaded.
struct Model {
    dade_backend_t                                      cpu = dv_backend_cpu_init();
    block_test::TempDir                                 dir;
    std::string                                         path;
    ModelLoader                                         loader;
    std::shared_ptr<dv_test::RecordingResidencyManager> manager = std::make_shared<dv_test::RecordingResidencyManager>();
    std::unique_ptr<T5Runner>                           runner;
    dade_backend_buffer_t                               weights = nullptr;

    // The order matters: the catalogue must exist before the runner can size itself, the runner's
    // context before a buffer can be allocated for it, and the buffer before load_tensors has
    // memory to write to. Failures are recorded with EXPECT because a constructor cannot use the
    // ASSERT macros, which return.
    explicit Model(const dv_fixture::T5Fixture & f) {
        path = dir.path + "/t5.safetensors";
        std::string error;
        EXPECT_TRUE(dv_fixture::write_fixture_file(path, dv_fixture::t5_tensors(f, P), 81, &error)) << error;
        EXPECT_TRUE(loader.init_from_file(path, ""));
        runner = std::make_unique<T5Runner>(cpu, loader.tensor_storage_map, P, f.umt5, manager);
        std::map<std::string, dade_tensor *> tensors;
        runner->get_param_tensors(tensors);
        manager->register_context(runner->params_ctx);
        weights = dade_backend_alloc_ctx_tensors(runner->params_ctx, cpu);
        EXPECT_NE(weights, nullptr);
        EXPECT_TRUE(loader.load_tensors(tensors, {}, false));
        dade_backend_buffer_set_usage(weights, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
    }
    // Releases in reverse order of use: the runner's tensors point into the weights buffer, and
    // the buffer belongs to the backend. Leaving the runner to its member destructor would destroy
    // it after both were freed.
    ~Model() {
        runner.reset();
        dade_backend_buffer_free(weights);
        dade_backend_free(cpu);
    }
    // A copy would free the same buffer and backend a second time.
    Model(const Model &)             = delete;
    Model & operator=(const Model &) = delete;
};

// One prompt for both sides. An empty mask means no mask: the JSON then has no "mask" key, and the
// runner receives the empty tensor.
struct T5Run {
    std::string       name;
    dv::Tensor<int>   ids;
    dv::Tensor<float> mask;
};

// Writes infinities as the words Python's json module reads, since a stream would print "inf".
// Numbers keep the stream's default six significant digits, so whole numbers below 1000000 come
// out exact.
std::string list_json(const std::vector<float> & v) {
    std::ostringstream o;
    o << "[";
    for (size_t i = 0; i < v.size(); ++i) {
        o << (i ? "," : "");
        if (std::isinf(v[i])) {
            o << (v[i] < 0 ? "-Infinity" : "Infinity");
        } else {
            o << v[i];
        }
    }
    return o.str() + "]";
}

std::vector<dv::Tensor<float>> reference(const Model & m, const dv_fixture::T5Fixture & f, const std::vector<T5Run> & runs) {
    const std::string case_path = m.dir.path + "/case.json";
    {
        // The stream lives in its own block so that the file is flushed and closed before the
        // script opens it.
        std::ofstream o(case_path);
        o << "{\"weights\":\"" << m.path << "\",\"config\":{\"prefix\":\"" << P << "\",\"umt5\":"
          << (f.umt5 ? "true" : "false") << ",\"num_layers\":" << f.num_layers << ",\"num_heads\":"
          << f.inner_dim / 64 << "},\"runs\":[";
        for (size_t i = 0; i < runs.size(); ++i) {
            // Token ids are copied to float just so that the one list writer serves both ids and
            // masks.
            std::vector<float> ids(runs[i].ids.values().begin(), runs[i].ids.values().end());
            o << (i ? "," : "") << "{\"name\":\"" << runs[i].name << "\",\"ids\":" << list_json(ids);
            if (!runs[i].mask.empty()) {
                o << ",\"mask\":" << list_json(runs[i].mask.values());
            }
            o << "}";
        }
        o << "]}";
    }
    std::vector<dv::Tensor<float>> out;
    for (const dv_test::RefCase & c : dv_test::reference_cases("t5_encoder_ref.py", "'" + case_path + "'")) {
        out.push_back(c.tensor("y"));
    }
    // ASSERT cannot be used in a function that returns a value, so a wrong count is only recorded
    // here; a caller must check the size again before indexing.
    EXPECT_EQ(out.size(), runs.size());
    return out;
}

// Max |a - b| over max |b|.
::testing::AssertionResult close(const dv::Tensor<float> & a, const dv::Tensor<float> & b, double tol) {
    return block_test::close_to_scale(a, b, tol, false);
}

// Repeatable, spread-out ids within the table: 5, 42, 79 and so on, wrapped at vocab, which must
// be above zero.
dv::Tensor<int> ids_of(int n, int vocab) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) {
        v.push_back((i * 37 + 5) % vocab);
    }
    return dv::Tensor<int>({ int64_t(n) }, v);
}

// Hides key 1 from every query but itself, and the last key from query 0.
dv::Tensor<float> given_mask(int n) {
    dv::Tensor<float> m({ int64_t(n), int64_t(n) });
    for (int q = 0; q < n; ++q) {
        for (int k = 0; k < n; ++k) {
            // For n = 9, query 0 loses keys 1 and 8 and the other queries, except query 1, lose
            // key 1. Each query keeps its own key, so no softmax row is entirely -infinity; that
            // needs n of at least 2, because with n = 1 the single key would be hidden.
            const bool hide            = (k == 1 && q != 1) || (q == 0 && k == n - 1);
            m[int64_t(q) * n + k]      = hide ? -INFINITY : 0.0f;
        }
    }
    return m;
}

TEST(T5Encoder, EqualsNumpyWithAndWithoutMask) {
    struct Variant {
        const char * name;
        bool         umt5;
        bool         gated;
    };
    for (const Variant & variant : { Variant{ "t5", false, true }, Variant{ "umt5", true, true },
                                     Variant{ "t5 with the ReLU feed-forward", false, false } }) {
        SCOPED_TRACE(variant.name);
        dv_fixture::T5Fixture f;
        f.umt5  = variant.umt5;
        f.gated = variant.gated;
        Model m(f);
        EXPECT_EQ(m.runner->config.num_layers, 3);
        EXPECT_EQ(m.runner->config.num_heads, 2);
        EXPECT_EQ(m.runner->config.gated_feed_forward, variant.gated);
        EXPECT_EQ(m.runner->get_desc(), "t5");
        // 20 tokens reach the logarithmic buckets
        const std::vector<T5Run> runs = {
            { "plain", ids_of(20, int(f.vocab_size)), {} },
            { "masked", ids_of(9, int(f.vocab_size)), given_mask(9) },
            { "one token", ids_of(1, int(f.vocab_size)), {} },
        };
        const std::vector<dv::Tensor<float>> want = reference(m, f, runs);
        ASSERT_EQ(want.size(), runs.size());
        for (size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE(runs[i].name);
            const dv::Tensor<float> got = m.runner->compute(2, runs[i].ids, runs[i].mask, false);
            // The width is the first and fastest-running dimension, then the tokens, then a batch
            // of one.
            ASSERT_EQ(got.shape(), (std::vector<int64_t>{ f.model_dim, runs[i].ids.numel(), int64_t(1) }));
            EXPECT_TRUE(close(got, want[i], 1e-4));
        }
        // the mask matters: the same prompt without it differs
        const dv::Tensor<float> unmasked = m.runner->compute(2, runs[1].ids, {}, false);
        // The tolerance is a hundred times looser than for parity, so the mask has to change the
        // output clearly and not just by rounding.
        EXPECT_FALSE(close(unmasked, want[1], 1e-2));
    }
}

// An id past the embedding table's rows (a file whose table is shorter
// than the tokenizer's vocabulary; a zero-row table stopped the process in
// the lookup) or a negative one: refused with an error line before any
// graph, and the runner then encodes as before.
TEST(T5Encoder, IdsPastTheEmbeddingTableAreRefused) {
    dv_fixture::T5Fixture f;
    Model                 m(f);
    const int             rows = int(f.vocab_size);
    // Valid ids run from 0 to rows - 1, so rows itself is the first one outside. The bad id sits
    // between two good ones, which a check of only the first or last id would miss.
    for (int bad : { rows, rows + 1000, -1 }) {
        SCOPED_TRACE(bad);
        dv_test::LogCapture log;
        EXPECT_TRUE(m.runner->compute(2, dv::Tensor<int>({ 3 }, { 5, bad, 7 }), {}, false).empty());
        // Comparing the whole list of error lines also proves that there is exactly one.
        EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ "t5: token id " + std::to_string(bad) +
                                                                  " is outside the embedding table's " +
                                                                  std::to_string(rows) + " rows (shared.weight)" });
    }
    EXPECT_EQ(m.runner->compute(2, ids_of(4, rows), {}, false).shape(),
              (std::vector<int64_t>{ f.model_dim, 4, int64_t(1) }));
}

TEST(T5Encoder, BlocksOwningABias) {
    for (const bool umt5 : { false, true }) {
        SCOPED_TRACE(umt5 ? "umt5" : "t5");
        dv_fixture::T5Fixture f;
        f.umt5 = umt5;
        Model                                m(f);
        std::map<std::string, dade_tensor *> tensors;
        m.runner->get_param_tensors(tensors);
        std::set<int> owners;
        for (const auto & [name, t] : tensors) {
            if (name.find("relative_attention_bias") != std::string::npos) {
                // Reads the block number as the single character after the prefix, which holds
                // only while the fixture has fewer than ten blocks.
                owners.insert(name[P.size() + std::string(".encoder.block.").size()] - '0');
            }
        }
        EXPECT_EQ(owners, umt5 ? (std::set<int>{ 0, 1, 2 }) : (std::set<int>{ 0 }));
    }
}

TEST(T5Encoder, GraphCarriesItsCutGroups) {
    dv_fixture::T5Fixture f;
    Model                 m(f);
    // Here the test itself does what a normal compute call would hide: the context must exist
    // before build_graph creates tensors in it, and it is freed only after the last look at the
    // graph.
    m.runner->alloc_compute_ctx();
    dade_cgraph *         gf = m.runner->build_graph(ids_of(5, int(f.vocab_size)), {});
    EXPECT_EQ(block_test::cut_groups(gf),
              (std::set<std::string>{ "t5.prelude", "t5.block.0", "t5.block.1", "t5.block.2" }));
    // Five tokens give 5 queries by 5 keys, one bucket per pair.
    EXPECT_EQ(m.runner->relative_position_bucket_vec.size(), 25u);
    m.runner->free_compute_ctx();
}

} // namespace test_t5
