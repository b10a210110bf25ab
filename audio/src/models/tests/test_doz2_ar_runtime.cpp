// The song language model on the tiny song model (doz2_song_model.h),
// against the numpy song reference reading the same GGUF: greedy decoding
// token for token with every step's logits for the three heads, the head
// views against slices of the full head, the guided logits of a batched
// CFG decode against two separate numpy decodes combined in float32, the
// prefix keys and values; sampled generation against the Python sampler fed
// the runtime's own logits; then the long-generation refill, the refusals
// and the recovery after a failed first generation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "doz2_song_model.h"
#include "framework/core/tensor_io.h"
#include "framework/debug/logging.h"

namespace test_doz2_ar_runtime {

using namespace doz2_test;
using audio_test::error_message;

namespace {

const std::vector<int32_t> kPrefix = {151643, 40, 1000, 29000, 151000, 151847, 7, 151851};

struct Captured {
    std::vector<std::vector<float>> steps;
    Doz2ArTestHooks hooks() {
        Doz2ArTestHooks h;
        h.on_step_logits = [this](const std::vector<float> & l) { steps.push_back(l); };
        return h;
    }
};

void expect_near_slice(const std::vector<float> & got, const std::vector<float> & want, size_t offset, double tol) {
    ASSERT_LE(offset + got.size(), want.size());
    size_t bad = 0;
    for (size_t i = 0; i < got.size(); i++) {
        const double w = want[offset + i];
        if (std::fabs(got[i] - w) > tol * (1.0 + std::fabs(w)) && bad++ < 5) {
            ADD_FAILURE() << "logit " << i << ": " << got[i] << " against " << w;
        }
    }
    EXPECT_EQ(bad, 0u);
}

// Lines "<key> <value>" of the timing log.
std::vector<std::string> timing_lines(const std::filesystem::path & log, const std::string & key) {
    std::vector<std::string> out;
    for (const std::string & line : audio_test::split_lines(audio_test::read_bytes(log))) {
        const size_t at = line.find("] ");
        if (at != std::string::npos && line.compare(at + 2, key.size() + 1, key + " ") == 0) {
            out.push_back(line.substr(at + 2 + key.size() + 1));
        }
    }
    return out;
}

}  // namespace

// Greedy decoding equals numpy's argmax decoding on every head, and each
// step's logits equal numpy's over the head's rows.
TEST(Doz2ArRuntime, GreedyGenerationEqualsNumpyOnEveryHead) {
    struct Case {
        const char * name;
        Doz2ArSamplingWindow window;
        size_t first_row;  // the head's first row of the full logits
    };
    const Case cases[] = {
        {"semantic head", semantic_window(0, 6), 151852},
        {"ABC head", abc_window(0, 6), 0},
        {"full head", window_of(0, 184704, 151643, 2, 6), 0},
        {"semantic window with another stop token: the full head", window_of(151853, 184621, 151643, 0, 3), 0},
    };
    auto rt = make_runtime(song_model().assets);
    std::vector<std::vector<float>> first;
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Captured cap;
        rt->set_test_hooks(cap.hooks());
        const std::vector<int32_t> got = rt->generate(kPrefix, c.window, 5, {});
        std::vector<float> want;
        const std::string text = song_reference(
            "\"mode\": \"greedy\", \"prefix\": " + ids_json(kPrefix) + ", \"begin\": " +
                std::to_string(c.window.token_begin) + ", \"end\": " + std::to_string(c.window.token_end) +
                ", \"stop\": " + std::to_string(c.window.stop_token) + ", \"min\": " +
                std::to_string(c.window.min_tokens) + ", \"max\": " + std::to_string(c.window.max_tokens),
            &want);
        EXPECT_EQ(got, tokens_of(text));
        ASSERT_EQ(cap.steps.size(), got.size() + (int64_t(got.size()) < c.window.max_tokens ? 1 : 0));
        const size_t V = 184704;
        ASSERT_EQ(want.size(), cap.steps.size() * V);
        for (size_t s = 0; s < cap.steps.size(); s++) {
            SCOPED_TRACE("step " + std::to_string(s));
            expect_near_slice(cap.steps[s], want, s * V + c.first_row, 1e-4);
        }
        if (first.size() < 3) first.push_back(cap.steps[0]);
    }
    // The head views read the full head's rows: their first logits are its slices.
    ASSERT_EQ(first[0].size(), 32769u);
    ASSERT_EQ(first[1].size(), 151849u);
    ASSERT_EQ(first[2].size(), 184704u);
    for (size_t i = 0; i < first[0].size(); i++) ASSERT_NEAR(first[0][i], first[2][151852 + i], 1e-6) << i;
    for (size_t i = 0; i < first[1].size(); i++) ASSERT_NEAR(first[1][i], first[2][i], 1e-6) << i;
}

// The Python sampler fed the runtime's logits and the seed picks the same
// tokens (semantic and ABC samplers, penalties on).
TEST(Doz2ArRuntime, SampledGenerationEqualsPythonSampler) {
    Doz2SamplingConfig sem;  // the published semantic settings
    sem.temperature = 1.0f;
    sem.top_p = 0.95f;
    sem.top_k = 100;
    sem.repetition_penalty = 1.2f;
    sem.penalty_window = 50;
    const Doz2SamplingConfig abc = doz2_abc_base_sampling();
    struct Case {
        const char * kind;
        Doz2ArSamplingWindow window;
        uint64_t seed;
    };
    const Case cases[] = {{"semantic", semantic_window(3, 14, sem), 0x1234567800000077ull},
                          {"full", abc_window(2, 10, abc), 99}};
    auto rt = make_runtime(song_model().assets);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.kind);
        Captured cap;
        rt->set_test_hooks(cap.hooks());
        const std::vector<int32_t> got = rt->generate(kPrefix, c.window, c.seed, {});
        audio_test::ScratchDir dir;
        std::vector<float> all;
        for (const auto & s : cap.steps) all.insert(all.end(), s.begin(), s.end());
        write_floats(dir / "logits.f32", all);
        const auto & s = c.window.sampling;
        char settings[256];
        std::snprintf(settings, sizeof settings,
                      "\"t\": %.9g, \"p\": %.9g, \"k\": %lld, \"penalty\": %.9g, \"window\": %lld, \"min\": %lld, ",
                      double(s.temperature), double(s.top_p), (long long) s.top_k, double(s.repetition_penalty),
                      (long long) s.penalty_window, (long long) c.window.min_tokens);
        std::vector<int32_t> want = tokens_of(song_reference(
            std::string("\"mode\": \"walk\", \"kind\": \"") + c.kind + "\", \"seed\": " + std::to_string(c.seed) +
            ", " + settings + "\"begin\": " + std::to_string(c.window.token_begin) + ", \"end\": " +
            std::to_string(c.window.token_end) + ", \"stop\": " + std::to_string(c.window.stop_token) +
            ", \"steps\": " + std::to_string(cap.steps.size()) + ", \"logits\": \"" +
            (dir / "logits.f32").string() + "\""));
        if (want.size() == got.size() + 1) {
            EXPECT_EQ(want.back(), c.window.stop_token);
            want.pop_back();
        }
        EXPECT_EQ(got, want);
        EXPECT_GE(got.size(), 3u);
    }
}

// Guidance: a scale of exactly 1 is plain generation (the negative prefix
// unread, even empty); another scale samples the guided logits of one
// batched decode, which equal two separate numpy decodes combined.
TEST(Doz2ArRuntime, GuidedGenerationEqualsTwoDecodesCombined) {
    auto rt = make_runtime(song_model().assets);
    Doz2SamplingConfig s;
    s.temperature = 1.0f;
    s.top_p = 0.9f;
    s.top_k = 50;
    s.repetition_penalty = 1.1f;
    s.penalty_window = 8;
    const Doz2ArSamplingWindow w = semantic_window(0, 9, s);
    EXPECT_EQ(rt->generate_cfg(kPrefix, {}, w, 1.0f, 31, {151900}), rt->generate(kPrefix, w, 31, {151900}));

    const std::vector<int32_t> negative = {151643, 40, 151851};
    const std::vector<int32_t> forced = {151853 + 17, 151853 + 32000};
    Captured cap;
    rt->set_test_hooks(cap.hooks());
    const std::vector<int32_t> got = rt->generate_cfg(kPrefix, negative, w, 3.0f, 31, forced);
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(std::vector<int32_t>(got.begin(), got.begin() + 2), forced);
    std::vector<int32_t> positive = kPrefix, neg = negative;
    positive.insert(positive.end(), forced.begin(), forced.end());
    neg.insert(neg.end(), forced.begin(), forced.end());
    const std::vector<int32_t> sampled(got.begin() + 2, got.end());
    std::vector<float> want;
    song_reference("\"mode\": \"guided\", \"positive\": " + ids_json(positive) + ", \"negative\": " + ids_json(neg) +
                       ", \"tokens\": " + ids_json(sampled) + ", \"scale\": 3.0",
                   &want);
    ASSERT_EQ(want.size(), sampled.size() * 184704);
    ASSERT_GE(cap.steps.size(), sampled.size());
    for (size_t j = 0; j < sampled.size(); j++) {
        SCOPED_TRACE("step " + std::to_string(j));
        expect_near_slice(cap.steps[j], want, j * 184704 + 151852, 4e-4);
    }
}

// Past 5,120 decoded tokens the cache is re-prefilled once; the tokens
// equal a run whose cache holds the whole generation. Forced tokens as
// many as max_tokens come back as they are.
TEST(Doz2ArRuntime, LongGenerationRefillsOnce) {
    audio_test::ScratchDir dir;
    const Doz2ArSamplingWindow w = semantic_window(5200, 5200);
    std::vector<int32_t> refilled;
    {
        auto rt = make_runtime(song_model().assets);
        engine::debug::configure_logging({true, (dir / "log.txt").string()});
        refilled = rt->generate(kPrefix, w, 3, {});
        engine::debug::reset_logging();
    }
    EXPECT_EQ(timing_lines(dir / "log.txt", "doz2.ar.generate.refill_count"), std::vector<std::string>{"1"});
    EXPECT_EQ(timing_lines(dir / "log.txt", "doz2.ar.generate.emitted_tokens"), std::vector<std::string>{"5200"});
    auto rt = make_runtime(song_model().assets);
    Doz2ArTestHooks hooks;
    hooks.refill_steps = 6000;
    rt->set_test_hooks(hooks);
    EXPECT_EQ(rt->generate(kPrefix, w, 3, {}), refilled);

    const std::vector<int32_t> forced = {151853, 151854, 151855};
    EXPECT_EQ(rt->generate(kPrefix, semantic_window(0, 3), 3, forced), forced);
    EXPECT_EQ(rt->generate_cfg(kPrefix, {151643}, semantic_window(0, 3), 2.0f, 3, forced), forced);
}

TEST(Doz2ArRuntime, Refusals) {
    auto rt = make_runtime(song_model().assets);
    const Doz2ArSamplingWindow w = semantic_window(0, 2);
    struct Case {
        const char * name;
        runtime_test::table_fn<void()> call;
        std::string message;
    };
    const Case cases[] = {
        {"empty prefix", [&] { rt->generate({}, w, 1, {}); }, "Doz2 AR prefix must not be empty"},
        {"forced beyond the window", [&] { rt->generate(kPrefix, w, 1, {151853, 151853, 151853}); },
         "Doz2 AR forced tokens exceed the sampling window"},
        {"guided forced beyond the window", [&] { rt->generate_cfg(kPrefix, kPrefix, w, 2.0f, 1, {1, 2, 3}); },
         "Doz2 AR forced tokens exceed the sampling window"},
        {"prefix token past the vocabulary", [&] { rt->generate({1, 184704}, w, 1, {}); },
         "Doz2 AR prefix token id 184704 is outside the vocabulary of 184704"},
        {"negative prefix token below 0", [&] { rt->generate_cfg(kPrefix, {-1}, w, 2.0f, 1, {}); },
         "Doz2 AR prefix token id -1 is outside the vocabulary of 184704"},
        {"forced token past the vocabulary", [&] { rt->generate(kPrefix, w, 1, {200000}); },
         "Doz2 AR forced token id 200000 is outside the vocabulary of 184704"},
        {"state token past the vocabulary", [&] { rt->prefill_state({5, 190000}); },
         "Doz2 AR prefix token id 190000 is outside the vocabulary of 184704"},
        {"prompt plus max_tokens past the positions",
         [&] { rt->generate(kPrefix, semantic_window(0, 24576 - 7), 1, {}); },
         "Doz2 AR prompt plus max_tokens exceeds max_position_embeddings (24577 > 24576)"},
        {"guided prompt plus max_tokens past the positions",
         [&] { rt->generate_cfg({1, 2}, kPrefix, semantic_window(0, 24570), 2.0f, 1, {}); },
         "Doz2 AR prompt plus max_tokens exceeds max_position_embeddings (24578 > 24576)"},
        {"an unbounded max_tokens", [&] { rt->generate(kPrefix, semantic_window(0, INT64_MAX), 1, {}); },
         "Doz2 AR prompt plus max_tokens exceeds max_position_embeddings (8 + 9223372036854775807 > 24576)"},
        {"state prefix past the positions", [&] { rt->prefill_device_state(std::vector<int32_t>(24577, 5)); },
         "Doz2 AR prefix-state tokens exceed max_position_embeddings (24577 > 24576)"},
        {"guided empty prefix", [&] { rt->generate_cfg({}, kPrefix, w, 2.0f, 1, {}); },
         "QwenCausalDecodeRuntime prefill requires tokens"},
    };
    for (const Case & c : cases) EXPECT_EQ(error_message(c.call), c.message) << c.name;
    EXPECT_EQ(error_message([] { Doz2ArRuntime(cpu_context(), nullptr, engine::assets::TensorStorageType::f32, 1, 1, 1); }),
              "Doz2 AR runtime requires assets");
    // Still usable.
    EXPECT_EQ(rt->generate(kPrefix, w, 1, {}).size(), 2u);
}

// An arena below what a graph may need is refused before the graph is
// built, naming the option; the other arena's graphs still run.
TEST(Doz2ArRuntime, SmallGraphArenasAreRefusedByOption) {
    const uint64_t mb = uint64_t(1) << 20;
    const uint64_t needed = engine::modules::qwen_decoder_graph_arena_bound(2);
    const std::string tail = " bytes is below the " + std::to_string(needed) + " bytes its graph may need (doz2.ar_";
    Doz2ArRuntime small_prefill(cpu_context(), song_model().assets, engine::assets::TensorStorageType::f32, 64 * mb,
                                mb, 64 * mb);
    EXPECT_EQ(error_message([&] { small_prefill.generate(kPrefix, semantic_window(0, 2), 1, {}); }),
              "Doz2 AR prefill graph arena of 1048576" + tail + "prefill_graph_arena_mb)");
    EXPECT_EQ(error_message([&] { small_prefill.prefill_state(kPrefix); }),
              "Doz2 AR prefill graph arena of 1048576" + tail + "prefill_graph_arena_mb)");
    Doz2ArRuntime small_decode(cpu_context(), song_model().assets, engine::assets::TensorStorageType::f32, 64 * mb,
                               64 * mb, needed - 1);
    EXPECT_EQ(error_message([&] { small_decode.generate_cfg(kPrefix, kPrefix, semantic_window(0, 2), 2.0f, 1, {}); }),
              "Doz2 AR decode graph arena of " + std::to_string(needed - 1) + tail + "decode_graph_arena_mb)");
    EXPECT_EQ(small_decode.prefill_state(kPrefix).layers.size(), 2u);
    Doz2ArRuntime exact(cpu_context(), song_model().assets, engine::assets::TensorStorageType::f32, 64 * mb, needed,
                        needed);
    EXPECT_EQ(exact.generate(kPrefix, semantic_window(0, 2), 1, {}).size(), 2u);
}

// A first generation that fails while making the head views commits
// nothing; the next call builds everything and generates as a fresh
// runtime does.
TEST(Doz2ArRuntime, FailedFirstGenerationLeavesNothingHalfBuilt) {
    auto rt = make_runtime(song_model().assets);
    Doz2ArTestHooks broken;
    broken.view_context_records = 0;
    rt->set_test_hooks(broken);
    const Doz2ArSamplingWindow w = semantic_window(0, 4);
    EXPECT_EQ(error_message([&] { rt->generate(kPrefix, w, 9, {}); }),
              "failed to initialize Doz2 AR generation weight views");
    rt->set_test_hooks({});
    EXPECT_EQ(rt->generate(kPrefix, w, 9, {}), make_runtime(song_model().assets)->generate(kPrefix, w, 9, {}));
    EXPECT_EQ(rt->generate(kPrefix, abc_window(0, 3), 9, {}).size(), 3u);
}

// The head views refuse a projection without the rows or columns they need.
TEST(Doz2ArRuntime, HeadViewRefusals) {
    dade_context * ctx = dade_init({16 * dade_tensor_overhead(), nullptr, true});
    engine::core::ModuleBuildContext b{ctx, "test", engine::core::BackendType::cpu};
    using engine::core::TensorShape;
    const auto weight = engine::core::make_tensor(b, DADE_TYPE_F32, TensorShape::from_dims({200, 32}));
    const auto flat = engine::core::make_tensor(b, DADE_TYPE_F32, TensorShape::from_dims({6400}));
    const auto v = view_linear_rows(ctx, weight, 150, 50, 32, "ABC lm_head");
    EXPECT_EQ(v.shape.dims[0], 50);
    EXPECT_EQ(v.tensor->view_offs, size_t(150 * 32 * 4));
    EXPECT_EQ(error_message([&] { view_linear_rows(ctx, weight, 151, 50, 32, "ABC lm_head"); }),
              "Doz2 ABC lm_head weight view is invalid");
    EXPECT_EQ(error_message([&] { view_linear_rows(ctx, weight, 0, 50, 16, "semantic lm_head"); }),
              "Doz2 semantic lm_head weight view is invalid");
    EXPECT_EQ(error_message([&] { view_linear_rows(ctx, flat, 0, 1, 6400, "semantic lm_head"); }),
              "Doz2 semantic lm_head weight view is invalid");
    dade_free(ctx);
}

// Keys and values of a prefix: the host state equals numpy's rounded to
// bfloat16 within one bfloat16 unit; the device state holds the same
// values; one graph per length, kept when a build fails.
TEST(Doz2ArRuntime, PrefixStatesEqualNumpy) {
    auto rt = make_runtime(song_model().assets);
    audio_test::ScratchDir dir;
    engine::debug::configure_logging({true, (dir / "log.txt").string()});
    const std::vector<int32_t> prefix = {151643, 40, 1000, 151853 + 5, 151853 + 32767, 151852};
    const engine::runtime::TransformerKVState host = rt->prefill_state(prefix);
    const Doz2ArDevicePrefixState device = rt->prefill_device_state(prefix);
    EXPECT_EQ(timing_lines(dir / "log.txt", "doz2.ar.prefix_state.graph.build_ms").size(), 1u);

    std::vector<float> want;
    song_reference("\"mode\": \"kv\", \"prefix\": " + ids_json(prefix), &want);
    const size_t row = 6 * 2 * 8;
    ASSERT_EQ(host.layers.size(), 2u);
    ASSERT_EQ(want.size(), 4 * row);
    EXPECT_EQ(host.current_end, 6);
    ASSERT_EQ(device.tokens, 6);
    ASSERT_EQ(device.keys.size(), 2u);
    for (size_t l = 0; l < 2; l++) {
        const std::vector<float> * got[2] = {&host.layers[l].keys, &host.layers[l].values};
        const std::vector<float> dev[2] = {engine::core::read_tensor_float(device.keys[l].tensor),
                                           engine::core::read_tensor_float(device.values[l].tensor)};
        EXPECT_EQ(host.layers[l].valid_steps, 6);
        EXPECT_EQ(device.keys[l].tensor->type, DADE_TYPE_F16);
        EXPECT_EQ(device.keys[l].shape.dims[1], 6);
        for (int j = 0; j < 2; j++) {
            ASSERT_EQ(got[j]->size(), row);
            EXPECT_EQ(dev[j], *got[j]);
            for (size_t i = 0; i < row; i++) {
                const float w = want[(2 * l + size_t(j)) * row + i];
                const float g = (*got[j])[i];
                uint32_t wb, gb;
                std::memcpy(&wb, &w, 4);
                std::memcpy(&gb, &g, 4);
                EXPECT_EQ(gb & 0xFFFFu, 0u);
                // one bfloat16 unit apart at most: neighbouring patterns
                EXPECT_LE(std::abs(int64_t(gb >> 16) - int64_t(wb >> 16)), 1) << "layer " << l << " at " << i;
            }
        }
    }
    // The same length reuses the graph; an empty list fails as it is built
    // and leaves the old graph and its device tensors in place.
    rt->prefill_state(prefix);
    EXPECT_EQ(error_message([&] { rt->prefill_state({}); }), "Tensor dimensions must be positive");
    EXPECT_EQ(engine::core::read_tensor_float(device.keys[1].tensor), host.layers[1].keys);
    rt->prefill_device_state(prefix);
    EXPECT_EQ(timing_lines(dir / "log.txt", "doz2.ar.prefix_state.graph.build_ms").size(), 1u);
    const engine::runtime::TransformerKVState shorter = rt->prefill_state({151643, 40, 1000});
    EXPECT_EQ(timing_lines(dir / "log.txt", "doz2.ar.prefix_state.graph.build_ms").size(), 2u);
    // Released graphs are built again on demand; the weights stay.
    const std::vector<int32_t> before = rt->generate(kPrefix, semantic_window(0, 3), 4, {});
    rt->release_runtime_graphs();
    EXPECT_EQ(rt->prefill_state(prefix).layers[0].keys, host.layers[0].keys);
    EXPECT_EQ(timing_lines(dir / "log.txt", "doz2.ar.prefix_state.graph.build_ms").size(), 3u);
    EXPECT_EQ(rt->generate(kPrefix, semantic_window(0, 3), 4, {}), before);
    EXPECT_EQ(timing_lines(dir / "log.txt", "doz2.ar.ensure_generation_ms").size(), 1u);
    engine::debug::reset_logging();
    EXPECT_EQ(shorter.layers[1].values.size(), size_t(3 * 2 * 8));
}

}  // namespace test_doz2_ar_runtime
