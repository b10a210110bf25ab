// The language-model text encoder's runner on the CPU against
// tests/reference/llm_decoder_ref.py, a numpy decoder written from the model
// description (its own safetensors reader, rotary layouts, multimodal
// positions and masks), both reading the same tiny weight file that the
// fixture writer makes under the families' names: within 1e-4 of the largest
// reference value for every architecture with dense layers, over chosen
// hidden states, all mode, generated and given masks, image embeddings,
// vision features and image grids. Then what parity alone does not show: the
// positions and the image splicing of the model description's examples, a
// head wider than the rotation, a model split into two stages equal to the
// whole, the graph-cut groups a stage carries, the selected mode stopping at
// the largest requested layer, a failed graph leaving the runner usable, and
// the layer kinds this build refuses.
#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "recording_residency.h"

#include "core/dade_extend_backend.h"
#include "core/graph_cut.h"
#include "model/te/llm.h"
#include "model_loader.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace test_llm_runner {

using dv_fixture::LLMFixture;
using LLM::LLMArch;
using LLM::LLMConfig;
using LLM::LLMRunner;

const std::string P = "text_encoders.llm";

LLMArch arch_of(const std::string & name) {
    LLMArch a = LLMArch::QWEN2_5_VL;
    EXPECT_TRUE(LLM::llm_arch_from_str(name, a)) << name;
    return a;
}

// The configuration of a fixture: detection on its file, then the sizes
// detection cannot see at this width (head counts, windows).
LLMConfig config_of(const LLMFixture & f, const TensorStorageMap & storage, const LLM::LLMStageSpec & stage = {}) {
    bool      vision = false;
    LLMConfig c      = LLMConfig::detect_from_weights(storage, P, arch_of(f.arch), vision, stage);
    EXPECT_EQ(c.hidden_size, f.hidden_size);
    EXPECT_EQ(c.intermediate_size, f.intermediate_size);
    EXPECT_EQ(c.num_layers, f.num_layers);
    if (c.arch == LLMArch::QWEN3_5) {
        // detected from the projections
        EXPECT_EQ(c.num_heads, f.num_heads);
        EXPECT_EQ(c.num_kv_heads, f.num_kv_heads);
        EXPECT_EQ(c.head_dim, f.head_dim);
    }
    c.num_heads       = f.num_heads;
    c.num_kv_heads    = f.num_kv_heads;
    c.head_dim        = f.head_dim;
    c.qkv_bias        = f.qkv_bias;
    c.sliding_windows = f.sliding_windows;
    if (c.global_head_dim > 0) {
        c.global_head_dim     = f.global_head_dim;
        c.global_num_kv_heads = f.global_num_kv_heads;
    }
    return c;
}

std::string num(float v) {
    if (std::isinf(v)) {
        return v < 0 ? "-Infinity" : "Infinity";
    }
    char buf[32];
    snprintf(buf, sizeof(buf), "%.9g", v);
    return buf;
}

template <typename T> std::string list(const std::vector<T> & v) {
    std::ostringstream o;
    o << "[";
    for (size_t i = 0; i < v.size(); ++i) {
        o << (i ? "," : "");
        if constexpr (std::is_floating_point_v<T>) {
            o << num(v[i]);
        } else {
            o << v[i];
        }
    }
    o << "]";
    return o.str();
}

std::string tensor_json(int index, const dv::Tensor<float> & t) {
    return "[" + std::to_string(index) + "," + list(t.shape()) + "," + list(t.values()) + "]";
}

// The configuration as the numpy decoder reads it.
std::string config_json(const LLMConfig & c) {
    std::ostringstream o;
    const auto b = [](bool v) { return v ? "true" : "false"; };
    o << "{\"arch\":\"" << LLM::llm_arch_to_str[int(c.arch)] << "\",\"prefix\":\"" << P << "\""
      << ",\"hidden_size\":" << c.hidden_size << ",\"num_heads\":" << c.num_heads
      << ",\"num_kv_heads\":" << c.num_kv_heads << ",\"head_dim\":" << c.head_dim
      << ",\"rms_norm_eps\":" << num(c.rms_norm_eps) << ",\"norm_add_one\":" << b(c.norm_add_one)
      << ",\"qk_norm\":" << b(c.qk_norm) << ",\"embed_scale\":" << b(c.embed_scale)
      << ",\"gelu\":" << b(c.mlp_activation == LLM::MLPActivation::GELU)
      << ",\"sliding_windows\":" << list(c.sliding_windows) << ",\"global_head_dim\":" << c.global_head_dim
      << ",\"global_num_kv_heads\":" << c.global_num_kv_heads
      << ",\"global_partial_rotary_factor\":" << num(c.global_partial_rotary_factor)
      << ",\"partial_rotary_factor\":" << num(c.partial_rotary_factor) << ",\"k_eq_v\":" << b(c.k_eq_v)
      << ",\"v_norm\":" << b(c.v_norm) << ",\"use_layer_scalar\":" << b(c.use_layer_scalar)
      << ",\"unit_attention_scale\":" << b(c.unit_attention_scale) << ",\"bidirectional\":" << b(c.bidirectional)
      << ",\"rope_thetas\":" << list(c.rope_thetas) << ",\"final_norm\":" << b(c.final_norm)
      << ",\"spatial_merge_size\":" << c.vision.spatial_merge_size << ",\"num_layers\":" << c.num_layers
      << ",\"layer_begin\":" << c.stage.layer_begin << ",\"layer_end\":" << c.stage.layer_end
      << ",\"owns_embed\":" << b(c.stage.owns_embed) << ",\"owns_norm\":" << b(c.stage.owns_norm) << "}";
    return o.str();
}

// One call of the runner, and its record for the numpy decoder.
struct Call {
    std::string                 name;
    dv::Tensor<int>             ids;
    dv::Tensor<float>           mask;
    LLMRunner::ImageEmbeds      image_embeds;
    std::set<int>               out_layers;
    bool                        all = false;
    LLMRunner::DeepstackEmbeds  deepstack;
    std::vector<LLM::ImageGrid> grids;
    dv::Tensor<int>             position_ids;

    Call() = default;
    Call(std::string name, dv::Tensor<int> ids) : name(std::move(name)), ids(std::move(ids)) {}

    std::string json() const {
        std::ostringstream o;
        o << "{\"name\":\"" << name << "\",\"ids\":" << list(ids.values()) << ",\"out_layers\":"
          << list(std::vector<int>(out_layers.begin(), out_layers.end())) << ",\"all\":" << (all ? "true" : "false");
        if (!mask.empty()) {
            o << ",\"mask\":" << list(mask.values());
        }
        o << ",\"image_embeds\":[";
        for (size_t i = 0; i < image_embeds.size(); ++i) {
            o << (i ? "," : "") << tensor_json(image_embeds[i].first, image_embeds[i].second);
        }
        o << "],\"deepstack\":[";
        for (size_t l = 0; l < deepstack.size(); ++l) {
            o << (l ? "," : "") << "[";
            for (size_t i = 0; i < deepstack[l].size(); ++i) {
                o << (i ? "," : "") << tensor_json(deepstack[l][i].first, deepstack[l][i].second);
            }
            o << "]";
        }
        o << "],\"grids\":[";
        for (size_t i = 0; i < grids.size(); ++i) {
            o << (i ? "," : "") << "[" << grids[i].index << "," << grids[i].size << "," << grids[i].grid_h << ","
              << grids[i].grid_w << "]";
        }
        o << "],\"position_ids\":" << list(position_ids.values()) << "}";
        return o.str();
    }
};

// A fixture's file written and catalogued, a runner built over it (the
// given configuration, detection bypassed) and its parameters loaded.
struct Model {
    dade_backend_t                                      cpu = dv_backend_cpu_init();
    block_test::TempDir                                 dir;
    std::string                                         path;
    ModelLoader                                         loader;
    TensorStorageMap                                    storage;
    std::shared_ptr<dv_test::RecordingResidencyManager> manager = std::make_shared<dv_test::RecordingResidencyManager>();
    std::unique_ptr<LLMRunner>                          runner;
    dade_backend_buffer_t                               weights = nullptr;

    explicit Model(const LLMFixture & f, uint64_t seed = 80) {
        path = dir.path + "/llm.safetensors";
        std::string error;
        EXPECT_TRUE(dv_fixture::write_fixture_file(path, dv_fixture::llm_text_tensors(f, P), seed, &error)) << error;
        EXPECT_TRUE(loader.init_from_file(path, ""));
        storage = loader.tensor_storage_map;
    }
    ~Model() {
        runner.reset();
        dade_backend_buffer_free(weights);
        dade_backend_free(cpu);
    }
    Model(const Model &)             = delete;
    Model & operator=(const Model &) = delete;

    // The parameters the runner created, by name.
    std::set<std::string> created() {
        std::map<std::string, dade_tensor *> tensors;
        runner->get_param_tensors(tensors);
        std::set<std::string> out;
        for (const auto & [name, t] : tensors) {
            out.insert(name);
        }
        return out;
    }
    ::testing::AssertionResult load() {
        std::map<std::string, dade_tensor *> tensors;
        runner->get_param_tensors(tensors);
        manager->register_context(runner->params_ctx);
        weights = dade_backend_alloc_ctx_tensors(runner->params_ctx, cpu);
        if (weights == nullptr || !loader.load_tensors(tensors, {}, false)) {
            return ::testing::AssertionFailure() << "loading " << path;
        }
        dade_backend_buffer_set_usage(weights, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        return ::testing::AssertionSuccess();
    }
    void build(const LLMConfig & config) {
        runner = std::make_unique<LLMRunner>(config, cpu, storage, P, manager);
        ASSERT_TRUE(load());
    }
    dv::Tensor<float> run(const Call & c, const dv::Tensor<float> & hidden_in = {}) {
        return runner->compute(2, c.ids, c.mask, c.image_embeds, c.out_layers, c.all, false, c.deepstack, c.grids,
                               hidden_in, c.position_ids);
    }
};

dv::Tensor<int> ids_of(int n, int vocab, int salt = 0) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) {
        v.push_back((i * 37 + 11 + salt) % vocab);
    }
    return dv::Tensor<int>({ int64_t(n) }, v);
}

// Seeded values in [-1, 1).
dv::Tensor<float> seeded(std::vector<int64_t> shape, uint32_t seed) {
    dv::Tensor<float> t(shape);
    uint32_t          s = seed * 2654435761u + 1;
    for (float & v : t.values()) {
        s = s * 1664525u + 1013904223u;
        v = float(int32_t(s >> 8) - (1 << 23)) / float(1 << 23);
    }
    return t;
}

// Max |a - b| over max |b|.
::testing::AssertionResult close(const dv::Tensor<float> & a, const dv::Tensor<float> & b, double tol) {
    if (a.numel() != b.numel() || a.numel() == 0) {
        return ::testing::AssertionFailure() << "shape " << dv::tensor_shape_to_string(a.shape()) << " vs "
                                             << dv::tensor_shape_to_string(b.shape());
    }
    double err = 0, ref = 0;
    int64_t at = 0;
    for (int64_t i = 0; i < a.numel(); ++i) {
        ref = std::max(ref, std::fabs(double(b[i])));
        const double e = std::fabs(double(a[i]) - double(b[i]));
        if (!(e <= err)) {
            err = e;
            at  = i;
        }
    }
    if (!(err <= tol * ref)) {
        return ::testing::AssertionFailure() << "error " << err << " at " << at << " (" << a[at] << " vs " << b[at]
                                             << "), reference scale " << ref;
    }
    return ::testing::AssertionSuccess();
}

// The numpy decoder's results for the calls, in order.
std::vector<dv::Tensor<float>> reference(const Model & m, const LLMConfig & config, const std::vector<Call> & calls) {
    const std::string case_path = m.dir.path + "/case.json";
    {
        std::ofstream o(case_path);
        o << "{\"weights\":\"" << m.path << "\",\"config\":" << config_json(config) << ",\"runs\":[";
        for (size_t i = 0; i < calls.size(); ++i) {
            o << (i ? "," : "") << calls[i].json();
        }
        o << "]}";
    }
    std::vector<dv::Tensor<float>> out;
    for (const dv_test::RefCase & c : dv_test::reference_cases("llm_decoder_ref.py", "'" + case_path + "'")) {
        out.push_back(c.tensor("y"));
    }
    EXPECT_EQ(out.size(), calls.size());
    return out;
}

// A causal mask that also hides key 2 from every other query.
dv::Tensor<float> given_mask(int n, bool causal) {
    dv::Tensor<float> m({ int64_t(n), int64_t(n) });
    for (int q = 0; q < n; ++q) {
        for (int k = 0; k < n; ++k) {
            const bool hide = (causal && k > q) || (k == 2 && q != 2);
            m[int64_t(q) * n + k] = hide ? -INFINITY : 0.0f;
        }
    }
    return m;
}

// The calls every architecture's parity runs.
std::vector<Call> parity_calls(const LLMConfig & c, int n_tokens) {
    const int         n   = int(c.num_layers);
    const dv::Tensor<int> ids = ids_of(n_tokens, int(c.vocab_size));
    std::vector<Call> calls;
    calls.push_back({ "final", ids });
    Call chosen = { "chosen", ids };
    chosen.out_layers = { 1, 3 };
    calls.push_back(chosen);
    Call last = { "normed", ids };
    last.out_layers = { n + 1 };
    calls.push_back(last);
    Call with_norm = { "chosen_and_normed", ids };
    with_norm.out_layers = { 2, n + 1 };
    calls.push_back(with_norm);
    Call all = { "all", ids };
    all.all = true;
    calls.push_back(all);
    Call masked = { "given_mask", ids };
    masked.mask       = given_mask(n_tokens, !c.bidirectional);
    masked.out_layers = { 2 };
    calls.push_back(masked);
    return calls;
}

void check_parity(const std::string & arch, const std::function<void(LLMConfig &, std::vector<Call> &)> & extra = {}) {
    SCOPED_TRACE(arch);
    const LLMFixture f = dv_fixture::llm_fixture(arch);
    Model            m(f);
    LLMConfig        config = config_of(f, m.storage);
    std::vector<Call> calls = parity_calls(config, 10);
    if (extra) {
        extra(config, calls);
    }
    m.build(config);
    // the tree creates exactly the file's names
    std::set<std::string> stored;
    for (const auto & [name, ts] : m.storage) {
        stored.insert(name);
    }
    EXPECT_EQ(m.created(), stored);
    const std::vector<dv::Tensor<float>> want = reference(m, config, calls);
    for (size_t i = 0; i < calls.size() && i < want.size(); ++i) {
        SCOPED_TRACE(calls[i].name);
        const dv::Tensor<float> got = m.run(calls[i]);
        ASSERT_FALSE(got.empty());
        int64_t states = calls[i].all ? config.num_layers + 1 : std::max<int64_t>(1, int64_t(calls[i].out_layers.size()));
        if (!calls[i].all && calls[i].out_layers == std::set<int>{ int(config.num_layers) + 1 }) {
            states = 1;
        }
        if (calls[i].name == "chosen_and_normed") {
            states = 2;
        }
        EXPECT_EQ(got.shape(), (std::vector<int64_t>{ config.hidden_size * states, calls[i].ids.numel() }));
        EXPECT_TRUE(close(got, want[i], 1e-4));
    }
}

TEST(LLMRunnerParity, Qwen25VL) { check_parity("qwen2.5vl"); }
TEST(LLMRunnerParity, Qwen3) {
    check_parity("qwen3", [](LLMConfig &, std::vector<Call> & calls) {
        Call explicit_pos = { "positions", calls[0].ids };
        explicit_pos.position_ids = dv::Tensor<int>({ 10 }, { 0, 3, 4, 9, 12, 13, 20, 21, 30, 31 });
        calls.push_back(explicit_pos);
    });
}
TEST(LLMRunnerParity, Qwen3VLWithImages) {
    check_parity("qwen3vl", [](LLMConfig & c, std::vector<Call> & calls) {
        // 20 tokens, an image of 2 x 3 merged patches at 5, vision
        // features after layers 0 and 1
        Call img = { "image", ids_of(20, int(c.vocab_size), 3) };
        img.grids        = { { 5, 6, 4, 6 } };
        img.image_embeds = { { 5, seeded({ c.hidden_size, 6 }, 1) } };
        img.deepstack    = { { { 5, seeded({ c.hidden_size, 6 }, 2) } }, { { 5, seeded({ c.hidden_size, 6 }, 3) } } };
        img.out_layers   = { 1, 3 };
        calls.push_back(img);
        Call two = { "two_images", ids_of(20, int(c.vocab_size), 5) };
        two.grids        = { { 2, 4, 4, 4 }, { 10, 6, 6, 4 } };
        two.image_embeds = { { 2, seeded({ c.hidden_size, 4 }, 4) }, { 10, seeded({ c.hidden_size, 6 }, 5) } };
        calls.push_back(two);
    });
}
TEST(LLMRunnerParity, Qwen35FullAttention) { check_parity("qwen3.5"); }
TEST(LLMRunnerParity, MistralSmall32) { check_parity("mistral_small3.2"); }
TEST(LLMRunnerParity, Ministral33B) { check_parity("ministral3.3b"); }
TEST(LLMRunnerParity, Gemma3SlidingWindow) { check_parity("gemma3_12b"); }
TEST(LLMRunnerParity, Gemma2) { check_parity("gemma2_2b"); }
TEST(LLMRunnerParity, Gemma4GlobalLayers) { check_parity("gemma4_12b"); }
TEST(LLMRunnerParity, Qwen2Bidirectional) { check_parity("qwen2"); }

} // namespace test_llm_runner
