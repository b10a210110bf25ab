// The flow model's velocity network and solver on a tiny configuration
// (latent 8, hidden 32, 2 layers, 4 query over 2 key/value heads of 8,
// feed-forward 64) over a random F16 prefix of 5 tokens. One evaluation of
// every attention lowering (CPU; the tiled explicit and the flash lowering
// of other backends, reached by tagging the CPU backend as CUDA) equals the
// numpy network of doz2_nar_ref.py; the solver's noise, midpoint steps and
// chunking equal its Python port; refusals are checked by message.
#include <gtest/gtest.h>

#include <cmath>

#include "audio_test_util.h"
#include "audio_weights.h"
#include "framework/core/tensor_io.h"
#include "models/doz2/doz2_nar_network.h"
#include "models/doz2/doz2_nar_runtime.h"
#include "module_test_util.h"
#include "runtime_test_util.h"

namespace test_doz2_nar {

using namespace engine::models::doz2;
using engine::core::BackendType;
using engine::core::TensorShape;
using engine::core::TensorValue;
using audio_test::error_message;

namespace {

constexpr int64_t kP = 5;

// The sizes depend on each other: 4 heads of 8 make the hidden size 32, and each of the 2
// key/value heads serves two query heads. max_latent_frames of 16 is small on purpose, as
// GraphRefusals passes it with 15 frames plus 2 boundary rows.
Doz2ModelConfig tiny_config() {
    Doz2ModelConfig c;
    c.latent_dim = 8;
    c.hidden_size = 32;
    c.num_hidden_layers = 2;
    c.num_attention_heads = 4;
    c.num_key_value_heads = 2;
    c.head_dim = 8;
    c.intermediate_size = 64;
    c.max_latent_frames = 16;
    c.rms_norm_eps = 1e-6f;
    c.rope_theta = 10000.0f;
    c.timestep_shift = 1.5f;
    return c;
}

// Rounds a value to what an F16 tensor can hold. The fixture passes its prefix numbers through
// here first, so the file numpy loads and the backend tensors carry identical values and storage
// adds no difference.
float f16_round(float x) { return dade_fp16_to_fp32(dade_fp32_to_fp16(x)); }

// The network's tensors and the prefix, in one safetensors file that the
// runtime reads and numpy loads; the prefix also as backend tensors.
struct Fixture {
    Doz2ModelConfig config = tiny_config();
    // dir has to stay declared before file, because members are initialized in declaration order
    // and file is built from dir.
    audio_test::ScratchDir dir;
    std::filesystem::path file = dir / "nar.safetensors";
    runtime_test::CpuTensors prefix{1 << 20};
    Doz2ArDevicePrefixState state;
    std::shared_ptr<Doz2Assets> assets = std::make_shared<Doz2Assets>();

    Fixture() {
        const Doz2ModelConfig & c = config;
        const int64_t hd = c.head_dim;
        std::vector<audio_weights::ValuedWeight> ws = audio_weights::doz2_flow_weights({});
        uint32_t seed = 100;
        // Adds one F16 tensor to the file's list and returns its rounded values for the backend
        // copy. The seed rises with each call, so the tensors differ, and the order of the calls
        // fixes which values a tensor gets.
        auto add = [&](const std::string & name, std::vector<int64_t> shape, float scale) {
            int64_t n = 1;
            for (int64_t d : shape) n *= d;
            std::vector<float> v = module_test::random_values((size_t) n, seed++);
            for (float & x : v) x = f16_round(scale * x);
            ws.push_back({{name, "F16", shape}, v});
            return v;
        };
        // Filled as key 0, value 0, key 1, value 1, which is why the copy loop further down reads
        // 2 * i for keys and 2 * i + 1 for values. Changing the order of the parts would swap the
        // two without any shape error.
        std::vector<std::vector<float>> kv;
        for (int64_t i = 0; i < c.num_hidden_layers; i++) {
            for (const char * part : {"key", "value"}) {
                kv.push_back(add("prefix." + std::to_string(i) + "." + part, {1, kP, c.num_key_value_heads, hd},
                                 1.5f));
                const TensorValue t = engine::core::make_tensor(
                    prefix.build, DADE_TYPE_F16, TensorShape::from_dims({1, kP, c.num_key_value_heads, hd}));
                (std::string(part) == "key" ? state.keys : state.values).push_back(t);
            }
        }
        audio_weights::write_safetensors(file, ws);
        // The allocation comes after the tensors have been declared and before they are written:
        // until then they have a shape but no memory.
        prefix.alloc();
        for (size_t i = 0; i < state.keys.size(); i++) {
            engine::core::write_tensor_f16(state.keys[i], kv[2 * i]);
            engine::core::write_tensor_f16(state.values[i], kv[2 * i + 1]);
        }
        state.tokens = kP;
        assets->model = c;
        assets->model_weights = engine::assets::open_tensor_source(file);
    }

    std::shared_ptr<Doz2NarWeights> weights() {
        return load_doz2_nar_weights(prefix.exec.backend(), BackendType::cpu, assets->model_weights,
                                     engine::assets::TensorStorageType::f32, 1 << 20, config);
    }
    // The type given here selects the attention lowering, while the backend stays the fixture's
    // CPU backend. That is how the lowerings for other devices run on a machine without one.
    Doz2NarGraphSettings settings(BackendType type, bool flash, int64_t tile_rows,
                                  std::shared_ptr<Doz2NarWeights> w) {
        Doz2NarGraphSettings s;
        s.backend = prefix.exec.backend();
        s.backend_type = type;
        s.config = config;
        s.weights = std::move(w);
        s.graph_arena_bytes = 64u << 20;
        s.flash_attention = flash;
        s.attention_tile_rows = tile_rows;
        s.threads = 2;
        return s;
    }
    // Builds a Python script that loads the fixture's file as w, sets up cfg and then runs body,
    // which has to leave its answer in r. Sizes are taken from the config, but eps, theta and
    // shift are literals, so a change to them in tiny_config has to be repeated here.
    std::string numpy(const std::string & body) const {
        const Doz2ModelConfig & c = config;
        return "import sys\nsys.path.insert(0, '" QWEN_REFERENCE_DIR "')\nsys.path.insert(0, '" AUDIO_MODELS_TESTS_DIR
               "')\nimport qwen_decoder_ref as q\nimport doz2_nar_ref as nar\nw = q.load('" +
               file.string() + "')\ncfg = {'layers': " + std::to_string(c.num_hidden_layers) +
               ", 'heads': " + std::to_string(c.num_attention_heads) +
               ", 'kv_heads': " + std::to_string(c.num_key_value_heads) +
               ", 'head_dim': " + std::to_string(c.head_dim) + ", 'eps': 1e-6, 'theta': 10000.0, 'shift': 1.5}\n" +
               body;
    }
};

}  // namespace

// One evaluation (F = 6, N = 8) equals numpy for every lowering; the tiled
// lowering with 3-row tiles splits the 8 rows 3, 3, 2.
TEST(Doz2Nar, VelocityEqualsNumpyForEveryLowering) {
    Fixture fx;
    // F latent frames are framed by two boundary rows, so the network sees N = 8 rows of 8 values.
    const int64_t F = 6, N = F + 2, D = fx.config.latent_dim;
    const std::vector<float> rows = module_test::random_values((size_t) (N * D), 7);
    const std::vector<float> time = doz2_nar_time_embedding(0.7f, 1.5f);
    const std::vector<double> want = runtime_test::numpy_values(
        fx.numpy("rows = np.array(" + runtime_test::floats_literal(rows) + ").reshape(" + std::to_string(N) + ", " +
                 std::to_string(D) + ")\ntime = np.array(" + runtime_test::floats_literal(time) +
                 ")\nr = nar.velocity(w, cfg, rows, time)"));
    // One set of weights serves all the cases, so a difference between them can come from the
    // lowering alone.
    const auto weights = fx.weights();
    struct Case {
        const char * name;
        BackendType type;
        bool flash;
        int64_t tile_rows;
        std::vector<int64_t> tiles;
    };
    // The tile lists are part of the expectation: 8 rows in tiles of at most 3 give {3, 3, 2}, and
    // the flash lowering reports no tiles even though 3 is requested. The second case asks for
    // flash on the CPU type and still has to get tiles.
    const Case cases[] = {
        {"cpu, one tile", BackendType::cpu, false, 0, {8}},
        {"cpu, flash ignored, 3-row tiles", BackendType::cpu, true, 3, {3, 3, 2}},
        {"explicit, 3-row tiles", BackendType::cuda, false, 3, {3, 3, 2}},
        {"explicit, 3 GiB rule", BackendType::cuda, false, 0, {8}},
        {"flash", BackendType::cuda, true, 3, {}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Doz2NarGraph g(fx.settings(c.type, c.flash, c.tile_rows, weights), F, fx.state);
        EXPECT_EQ(g.rows(), N);
        // Each row attends to the 5 prefix tokens and to all 8 rows of its own, 13 in total.
        EXPECT_EQ(g.attended(), kP + N);
        EXPECT_EQ(g.attention_tiles(), c.tiles);
        const std::vector<float> got = g.run(rows, time);
        runtime_test::expect_close(got, want, 1e-4);
        // A second run over the same graph gives the same values.
        EXPECT_EQ(g.run(rows, time), got);
    }
}

TEST(Doz2Nar, AttentionTiles) {
    // 24578 rows over 25 tiles is 983 each with 3 left over, and the first tiles take the extra
    // ones: 3 * 984 + 22 * 983 = 24578. The resize keeps the three existing entries and appends
    // the rest.
    std::vector<int64_t> full(3, 984);
    full.resize(25, 983);
    struct Case {
        const char * name;
        int64_t rows, heads, attended, tile_rows;
        std::vector<int64_t> tiles;
    };
    // The tile count is the row count divided by the limit, rounded up, and the rows are then
    // spread evenly: 10 rows by 4 need 3 tiles, so {4, 3, 3} and not {4, 4, 2}. A limit of 0 or -1
    // selects the 3 GiB rule. When a single row is already too large, as in the last case, tiles
    // of one row are still produced.
    const Case cases[] = {
        {"10 rows by 4", 10, 4, 20, 4, {4, 3, 3}},
        {"an exact multiple", 8, 4, 20, 4, {4, 4}},
        {"rows equal to R", 4, 4, 20, 4, {4}},
        {"3 GiB rule, small", 10, 16, 1000, 0, {10}},
        // 16 heads x 49154 keys x 4 bytes a row: 1023 rows fit, so 25 tiles.
        {"3 GiB rule, full context", 24578, 16, 49154, -1, full},
        {"one row past 3 GiB", 3, 1, (int64_t(3) << 30) / 4 + 1, 0, {1, 1, 1}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(doz2_nar_attention_tiles(c.rows, c.heads, c.attended, c.tile_rows), c.tiles);
    }
}

TEST(Doz2Nar, GraphRefusals) {
    Fixture fx;
    const auto weights = fx.weights();
    const auto s = fx.settings(BackendType::cpu, false, 0, weights);
    // The broken states below are copies, so fx.state stays valid for the other cases and for the
    // graph built at the end.
    Doz2ArDevicePrefixState one_layer = fx.state;
    one_layer.keys.pop_back();
    Doz2ArDevicePrefixState f32 = fx.state;
    // Same shape as the key tensor it replaces, so the element type is the one thing wrong. It is
    // created after the prefix was allocated and is never written, which is enough because the
    // graph has to refuse it before any evaluation.
    f32.keys[1] = engine::core::make_tensor(fx.prefix.build, DADE_TYPE_F32,
                                            TensorShape::from_dims({1, kP, 2, 8}));
    Doz2ArDevicePrefixState longer = fx.state;
    longer.tokens = kP + 1;
    Doz2ArDevicePrefixState empty = fx.state;
    empty.tokens = 0;
    auto small = s;
    small.graph_arena_bytes = 1 << 16;
    struct Case {
        const char * name;
        Doz2NarGraphSettings settings;
        int64_t frames;
        const Doz2ArDevicePrefixState * state;
        std::string message;
    };
    // The numbers sit right at the limits: 15 frames need 17 rows from a table of 16, and the
    // state that claims 6 tokens has tensors for 5. The small arena is 1 << 16 bytes, the 65536 in
    // the message.
    const Case cases[] = {
        {"no frames", s, 0, &fx.state, "Doz2 NAR graph requires positive shapes"},
        {"no prefix", s, 3, &empty, "Doz2 NAR graph requires positive shapes"},
        {"a layer missing", s, 3, &one_layer, "Doz2 NAR prefix cache layer count mismatch"},
        {"an F32 prefix", s, 3, &f32, "Doz2 NAR prefix cache tensor shape mismatch"},
        {"another P", s, 3, &longer, "Doz2 NAR prefix cache tensor shape mismatch"},
        {"N past the table", s, 15, &fx.state, "Slice range is out of bounds"},
        {"arena too small", small, 3, &fx.state,
         "Doz2 NAR graph arena of 65536 bytes is too small for 3 frames over 5 prefix tokens (full at the embedding)"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_message([&] { Doz2NarGraph g(c.settings, c.frames, *c.state); }), c.message);
    }
    // 3 frames make 5 rows of 8, so a correct step takes 40 values and a time embedding of 256.
    // Each call below is one value short in one of the two inputs.
    Doz2NarGraph g(s, 3, fx.state);
    EXPECT_EQ(error_message([&] { g.run(std::vector<float>(39), std::vector<float>(256)); }),
              "Doz2 NAR step input shape mismatch");
    EXPECT_EQ(error_message([&] { g.run(std::vector<float>(40), std::vector<float>(255)); }),
              "Doz2 NAR step input shape mismatch");
}

// Noise: the Python polar method over its own MT19937; seeds that differ
// above bit 31 give equal noise.
TEST(Doz2Nar, NoiseEqualsPythonPort) {
    // The polar method yields normal values in pairs, so the odd count also covers a last pair of
    // which one half is used.
    const std::vector<float> got = doz2_nar_noise(12345, 1001);
    const std::vector<double> want = runtime_test::numpy_values(
        "import sys\nsys.path.insert(0, '" QWEN_REFERENCE_DIR "')\nsys.path.insert(0, '" AUDIO_MODELS_TESTS_DIR
        "')\nimport doz2_nar_ref as nar\n"
        "r = nar.noise(12345, 1001)");
    runtime_test::expect_close(got, want, 2e-7);
    // 7 << 32 changes the upper half of the seed alone. The next line shows that a change in the
    // low half does matter, so the equality here is not due to the seed being ignored.
    EXPECT_EQ(doz2_nar_noise(12345 + (uint64_t(7) << 32), 1001), got);
    EXPECT_NE(doz2_nar_noise(12346, 1001), got);
    EXPECT_FLOAT_EQ(doz2_nar_lambda(1.0f), 15.942385f);
    EXPECT_EQ(doz2_nar_lambda(0.5f), 0.0f);
}

// The solver: 0 steps return the noise (the prefix state still asked for),
// one and two midpoint steps equal numpy; chunks hold the prompt, their own
// codes and the end token, and their noise slices follow each other.
TEST(Doz2Nar, SolverEqualsNumpy) {
    Fixture fx;
    engine::core::ExecutionContext exec(engine::core::BackendConfig{BackendType::cpu, 0, 2});
    Doz2NarRuntime rt(exec, fx.assets, engine::assets::TensorStorageType::f32, 1 << 20, 64u << 20, false, 0);
    std::vector<std::vector<int>> asked;
    // Records the tokens it was asked for and returns the fixture's prefix whatever they are. All
    // chunks therefore share one prefix, which is what lets numpy solve them from a single file.
    const auto provider = [&](const std::vector<int> & tokens) {
        asked.push_back(tokens);
        return fx.state;
    };
    const std::vector<int> codes = {3, 1, 4, 1, 5, 9, 2};
    const int64_t D = fx.config.latent_dim;
    const std::vector<float> noise = doz2_nar_noise(99, codes.size() * (size_t) D);
    // The noise argument is empty, so it is drawn from seed 99, and with 0 steps it comes back
    // unchanged: 7 codes of 8 values. The context of 24576 fits everything in one chunk, hence the
    // single request.
    EXPECT_EQ(rt.synthesize({7, 8}, codes, provider, {}, 99, 0, 24576), noise);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].size(), 2u + codes.size() + 1u);
    EXPECT_EQ(asked[0].back(), 151852);
    // A code c becomes token 151853 + c, placed right after the two prompt tokens; the list closes
    // with the end token 151852.
    EXPECT_EQ(asked[0][2], 151853 + 3);

    // Context 2 + 3 + 6: chunks of 3 codes, [0, 3), [3, 6), [6, 7).
    asked.clear();
    for (int64_t steps : {1, 2}) {
        SCOPED_TRACE(steps);
        asked.clear();
        // Noise is now handed in, so the seed of 0 plays no part. In a context of 11 the prompt
        // takes 2 and 3 more are reserved, and the remaining 6 are shared by 3 codes at two places
        // each.
        const std::vector<float> got = rt.synthesize({7, 8}, codes, provider, noise, 0, steps, 11);
        ASSERT_EQ(asked.size(), 3u);
        EXPECT_EQ(asked[0], (std::vector<int>{7, 8, 151856, 151854, 151857, 151852}));
        EXPECT_EQ(asked[2], (std::vector<int>{7, 8, 151855, 151852}));
        std::string body = "noise = np.array(" + runtime_test::floats_literal(noise) + ").reshape(-1, 8)\nr = []\n";
        // Numpy solves each slice by itself and joins the results, so a chunk that started again
        // at the beginning of the noise would differ from the second slice on.
        body += "for a, b in [(0, 3), (3, 6), (6, 7)]:\n    r.append(nar.solve(w, cfg, noise[a:b], " +
                std::to_string(steps) + "))\nr = np.concatenate(r)";
        runtime_test::expect_close(got, runtime_test::numpy_values(fx.numpy(body)), 1e-4);
    }
}

TEST(Doz2Nar, ChunkingAndRefusals) {
    // {context, prompt, positional table rows, codes per chunk}
    const int64_t cases[][4] = {
        {24576, 1000, 24576, 11786},
        {1004, 1000, 24576, 0},
        // a table shorter than the context bounds the chunk: its frames
        // and two boundary rows must fit it
        {24576, 10, 64, 62},
        {24576, 10, 3, 1},
        {24576, 10, 2, 0},
        {20, 10, 64, 3},
    };
    for (const auto & c : cases) {
        // The expected sizes follow the smaller of (context - prompt - 3) / 2, rounded down, and
        // table - 2. For 24576 and 1000 the first is 11786; for 1004 and 1000 it is 1 / 2 = 0;
        // with a table of 64 the second wins at 62.
        EXPECT_EQ(doz2_nar_chunk_codes(c[0], c[1], c[2]), c[3]) << c[0] << " " << c[1] << " " << c[2];
    }
    Fixture fx;
    engine::core::ExecutionContext exec(engine::core::BackendConfig{BackendType::cpu, 0, 1});
    Doz2NarRuntime rt(exec, fx.assets, engine::assets::TensorStorageType::f32, 1 << 20, 64u << 20, false, 0);
    int asked = 0;
    const auto provider = [&](const std::vector<int> &) {
        ++asked;
        return fx.state;
    };
    const std::vector<int> codes = {1, 2};
    // A prompt of 1000 in a context of 1004 leaves no room for a code, the second row of the table
    // above. The call after it has room but no codes and gets the same message.
    EXPECT_EQ(error_message([&] { rt.synthesize(std::vector<int>(1000, 5), codes, provider, {}, 1, 1, 1004); }),
              "Doz2 NAR chunk leaves no acoustic context");
    EXPECT_EQ(error_message([&] { rt.synthesize({}, {}, provider, {}, 1, 1, 24576); }),
              "Doz2 NAR chunk leaves no acoustic context");
    // Two codes of 8 values need 16 numbers, and 15 is not even a whole number of frames.
    EXPECT_EQ(error_message([&] { rt.synthesize({}, codes, provider, std::vector<float>(15), 1, 1, 24576); }),
              "Doz2 nar_noise_file frame count does not match semantic codec count");
    // The provider was never called: all three refusals come before any prefix is requested, the
    // step that costs a language model pass in real use.
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(error_message([&] {
                  Doz2NarRuntime none(exec, nullptr, engine::assets::TensorStorageType::f32, 1 << 20, 1 << 20, false,
                                      0);
              }),
              "Doz2 NAR runtime requires assets");
}

// The song fixture writer's flow package loads back under "model_weights"
// and gives the velocity of the safetensors weights it was made from.
TEST(Doz2Nar, FixtureGgufPackageLoadsBack) {
    Fixture fx;
    const auto path = audio_weights::write_doz2_flow_gguf(fx.dir / "model.gguf", {});
    const auto gguf = engine::assets::open_tensor_source(path, "model_weights");
    // Loaded with the same storage type, f32, as fx.weights(), so the container the weights came
    // from is the one difference between the two graphs.
    const auto from_gguf = load_doz2_nar_weights(fx.prefix.exec.backend(), BackendType::cpu, gguf,
                                                 engine::assets::TensorStorageType::f32, 1 << 20, fx.config);
    // 3 frames plus 2 boundary rows make the 5 rows of 8 values.
    const std::vector<float> rows = module_test::random_values(5 * 8, 11);
    const std::vector<float> time = doz2_nar_time_embedding(-1.0f, 1.5f);
    Doz2NarGraph a(fx.settings(BackendType::cpu, false, 0, fx.weights()), 3, fx.state);
    Doz2NarGraph b(fx.settings(BackendType::cpu, false, 0, from_gguf), 3, fx.state);
    // No tolerance is needed, as both graphs have the same shape and settings. A tensor that was
    // renamed, transposed or rounded while the package was written would change the output.
    EXPECT_EQ(a.run(rows, time), b.run(rows, time));
}

}  // namespace test_doz2_nar
