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
// the layer kinds of the presets. The expert and linear-attention models
// (reduced counts through the config seam) against the same decoder, and
// what parity does not show: routing weights from crafted logits and
// scores, tied groups, the image router, stored element types, full counts
// on name-and-shape maps, refused counts, the two delta-rule layouts,
// causality, zero queries and keys, and stages.
#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "llm_fixture_config.h"
#include "recording_residency.h"
#include "tensor_catalogue.h"

#include "core/dade_extend_backend.h"
#include "core/graph_cut.h"
#include "model/te/llm.h"
#include "model/te/llm_delta_net.h"
#include "model/te/llm_experts.h"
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

// Name prefix shared by the fixture writer, the runner under test and the JSON record for the
// numpy decoder. Expected tensor names in the tests are built from it as well, so a change here
// reaches all sides together.
const std::string P = "text_encoders.llm";

// An unknown name only records a failure, since EXPECT does not return. The caller then goes on
// with the initial QWEN2_5_VL value, so errors that follow an arch_of failure are usually
// consequences of it.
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
    // These comparisons have to come before the assignments further down. They look at what
    // detection read from the weight shapes; after the fixture's numbers are written over them,
    // the head counts would match whatever detection had found.
    EXPECT_EQ(c.hidden_size, f.hidden_size);
    EXPECT_EQ(c.intermediate_size, f.intermediate_size);
    EXPECT_EQ(c.num_layers, f.num_layers);
    if (c.arch == LLMArch::QWEN3_5) {
        // detected from the projections
        EXPECT_EQ(c.num_heads, f.num_heads);
        EXPECT_EQ(c.num_kv_heads, f.num_kv_heads);
        EXPECT_EQ(c.head_dim, f.head_dim);
    }
    // Layers with an index below first_dense_layers get a dense feed-forward, so setting it to the
    // layer count makes the whole model dense. expert_config_of starts from this same function and
    // then hands the result to reduced_group_experts to turn the experts on.
    if (c.arch == LLMArch::LLADA2_MOE || c.arch == LLMArch::BAILING_MOE) {
        // dense layers throughout: the expert feed-forwards are not built here
        c.first_dense_layers = f.num_layers;
    }
    c.num_heads       = f.num_heads;
    c.num_kv_heads    = f.num_kv_heads;
    c.head_dim        = f.head_dim;
    c.qkv_bias        = f.qkv_bias;
    c.sliding_windows = f.sliding_windows;
    // Only a configuration that already has a global head size takes the fixture's numbers. For
    // the other architectures zero stays zero, which keeps the global-head fields out of models
    // that do not use them.
    if (c.global_head_dim > 0) {
        c.global_head_dim     = f.global_head_dim;
        c.global_num_kv_heads = f.global_num_kv_heads;
    }
    return c;
}

// Nine significant digits are enough to read a 32-bit float back to the same bits, so the numpy
// side gets exactly the runner's inputs: 0.1f is written as 0.100000001. Infinities, which the
// masks contain, are spelled as Python's json module reads them, because printf's "inf" would not
// parse.
std::string num(float v) {
    if (std::isinf(v)) {
        return v < 0 ? "-Infinity" : "Infinity";
    }
    char buf[32];
    snprintf(buf, sizeof(buf), "%.9g", v);
    return buf;
}

// Writes a vector as a JSON array: { 1, 3 } becomes "[1,3]" and an empty vector "[]".
// Floating-point elements go through num, since a stream's default six digits would lose bits. num
// takes a float, so a double element is narrowed before it is printed.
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

// An indexed tensor is a triple of first token, shape and flat values, for example [5,[W,6],[...]]
// for six image rows that start at token 5. Image embeddings and the vision features of each layer
// share this form.
std::string tensor_json(int index, const dv::Tensor<float> & t) {
    return "[" + std::to_string(index) + "," + list(t.shape()) + "," + list(t.values()) + "]";
}

// The configuration as the numpy decoder reads it.
std::string config_json(const LLMConfig & c) {
    std::ostringstream o;
    // A stream prints a bool as 1 or 0. This helper spells the JSON literals, so that the decoder
    // receives real booleans and not integers.
    const auto b = [](bool v) { return v ? "true" : "false"; };
    // The architecture's name is found by using the enum value as an index into the name table, so
    // the table must keep the order of the enum. A field added to LLMConfig that changes the
    // arithmetic also has to be written here, or the two decoders compute different models.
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
      << ",\"unit_attention_scale\":" << b(c.unit_attention_scale) << ",\"fused_qkv\":" << b(c.fused_qkv) << ",\"bidirectional\":" << b(c.bidirectional)
      << ",\"rope_thetas\":" << list(c.rope_thetas) << ",\"final_norm\":" << b(c.final_norm)
      << ",\"spatial_merge_size\":" << c.vision.spatial_merge_size << ",\"num_layers\":" << c.num_layers
      << ",\"layer_begin\":" << c.stage.layer_begin << ",\"layer_end\":" << c.stage.layer_end
      << ",\"owns_embed\":" << b(c.stage.owns_embed) << ",\"owns_norm\":" << b(c.stage.owns_norm)
      << ",\"rope_scales\":" << list(c.rope_scales) << ",\"num_experts\":" << c.num_experts
      << ",\"num_experts_per_tok\":" << c.num_experts_per_tok << ",\"first_dense_layers\":" << c.first_dense_layers
      << ",\"num_expert_groups\":" << c.num_expert_groups << ",\"topk_expert_groups\":" << c.topk_expert_groups
      << ",\"routed_scaling_factor\":" << num(c.routed_scaling_factor)
      << ",\"linear_attn_layers\":" << list(std::vector<int>(c.linear_attn_layers.begin(), c.linear_attn_layers.end()))
      << ",\"linear_head_dim\":" << c.linear_head_dim << ",\"linear_num_key_heads\":" << c.linear_num_key_heads
      << ",\"linear_num_value_heads\":" << c.linear_num_value_heads
      << ",\"linear_conv_kernel\":" << c.linear_conv_kernel
      << ",\"linear_attn_converted\":" << b(c.linear_attn_converted) << "}";
    return o.str();
}

// One call of the runner, and its record for the numpy decoder.
struct Call {
    std::string                 name;
    dv::Tensor<int>             ids;
    dv::Tensor<float>           mask;
    // Pairs of the first token an image replaces and its rows, shaped [hidden size, number of
    // tokens].
    LLMRunner::ImageEmbeds      image_embeds;
    // State numbers: k is the output of layer k - 1, and the layer count plus one is the state
    // after the final norm. An empty set asks for the final result alone. The numbers count over
    // the whole model, also in a stage that starts at a later layer.
    std::set<int>               out_layers;
    bool                        all = false;
    // The outer index is the layer after which the features are added, the inner list holds one
    // entry per image. Two outer entries therefore feed layers 0 and 1.
    LLMRunner::DeepstackEmbeds  deepstack;
    std::vector<LLM::ImageGrid> grids;
    // Empty leaves the positions to the runner. When given, the element count has to equal that of
    // the generated positions, which the death test below checks with four positions for five
    // tokens.
    dv::Tensor<int>             position_ids;
    dv::Tensor<float>           image_mask;  // one value per token, for the numpy decoder
    // Goes into the JSON record only. Model::run does not read it and takes the starting states as
    // its own argument, and image_mask is likewise not passed on by run.
    dv::Tensor<float>           hidden_in;   // [W, T]: the decoder starts from these states

    Call() = default;
    // Left non-explicit on purpose of use: the tests write `Call chosen = { "chosen", ids }` and
    // push_back({ "final", ids }), and both need the implicit conversion from a braced list.
    Call(std::string name, dv::Tensor<int> ids) : name(std::move(name)), ids(std::move(ids)) {}

    std::string json() const {
        std::ostringstream o;
        // The name is written without escaping, so call names must not contain quotes or
        // backslashes. A call that starts from hidden states has no ids and writes them as an
        // empty array.
        o << "{\"name\":\"" << name << "\",\"ids\":" << list(ids.values()) << ",\"out_layers\":"
          << list(std::vector<int>(out_layers.begin(), out_layers.end())) << ",\"all\":" << (all ? "true" : "false");
        // The mask, the image mask and the hidden states are written only when present, so the
        // reader can tell an absent mask, which it has to generate, from a given one. The list
        // fields are written even when they are empty.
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
        // Each grid is written in the member order index, size, grid_h, grid_w. Height and width
        // count patches before merging and size counts merged tokens: { 5, 6, 4, 6 } is 4 x 6
        // patches, merged two by two into 2 x 3 = 6 tokens that start at token 5.
        for (size_t i = 0; i < grids.size(); ++i) {
            o << (i ? "," : "") << "[" << grids[i].index << "," << grids[i].size << "," << grids[i].grid_h << ","
              << grids[i].grid_w << "]";
        }
        o << "],\"position_ids\":" << list(position_ids.values());
        if (!image_mask.empty()) {
            o << ",\"image_mask\":" << list(image_mask.values());
        }
        if (!hidden_in.empty()) {
            o << ",\"hidden_in\":{\"shape\":" << list(hidden_in.shape()) << ",\"values\":" << list(hidden_in.values())
              << "}";
        }
        o << "}";
        return o.str();
    }
};

// A fixture's file written and catalogued, a runner built over it (the
// given configuration, detection bypassed) and its parameters loaded.
struct Model {
    // Owned here and freed in the destructor. The runner and the weight buffer both refer to it,
    // so it has to outlive them.
    dade_backend_t                                      cpu = dv_backend_cpu_init();
    block_test::TempDir                                 dir;
    std::string                                         path;
    ModelLoader                                         loader;
    TensorStorageMap                                    storage;
    std::shared_ptr<dv_test::RecordingResidencyManager> manager = std::make_shared<dv_test::RecordingResidencyManager>();
    std::unique_ptr<LLMRunner>                          runner;
    // Filled by load, or directly by a test that places its own values. In both cases the
    // destructor frees it, so a test must not free the buffer itself.
    dade_backend_buffer_t                               weights = nullptr;

    // The default seed matters outside this class: two tests rebuild the embedding table with
    // fixture_values and a literal 80. Changing the default here without changing them makes their
    // expected rows differ from the file.
    explicit Model(const LLMFixture & f, uint64_t seed = 80) {
        path = dir.path + "/llm.safetensors";
        std::string error;
        EXPECT_TRUE(dv_fixture::write_fixture_file(path, dv_fixture::llm_text_tensors(f, P), seed, &error)) << error;
        EXPECT_TRUE(loader.init_from_file(path, ""));
        storage = loader.tensor_storage_map;
    }
    ~Model() {
        // The order is runner, buffer, backend. The runner's parameter tensors live in the buffer
        // and the buffer was allocated on the backend, so the reverse order would leave tensors
        // pointing at freed memory while the runner is torn down.
        runner.reset();
        dade_backend_buffer_free(weights);
        dade_backend_free(cpu);
    }
    // Copying would leave two objects that free the same buffer and backend.
    Model(const Model &)             = delete;
    Model & operator=(const Model &) = delete;

    // The parameters the runner created, by name.
    std::set<std::string> created() {
        // Callers compare this set with the names in the file. Equality catches both directions: a
        // tensor the model forgot to create and one it invented.
        std::map<std::string, dade_tensor *> tensors;
        runner->get_param_tensors(tensors);
        std::set<std::string> out;
        for (const auto & [name, t] : tensors) {
            out.insert(name);
        }
        return out;
    }
    ::testing::AssertionResult load() {
        // The steps depend on each other. The runner must exist, its parameter context is
        // registered with the manager, the tensors then get memory on the backend, and only after
        // that can the loader copy the file's values into them. The buffer is marked as weights at
        // the end.
        std::map<std::string, dade_tensor *> tensors;
        runner->get_param_tensors(tensors);
        manager->register_context(runner->params_ctx);
        weights = dade_backend_alloc_ctx_tensors(runner->params_ctx, cpu);
        // The null check comes first, so a failed allocation stops before the loader would write
        // into tensors that have no memory.
        if (weights == nullptr || !loader.load_tensors(tensors, {}, false)) {
            return ::testing::AssertionFailure() << "loading " << path;
        }
        dade_backend_buffer_set_usage(weights, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        return ::testing::AssertionSuccess();
    }
    // Returns void because ASSERT_TRUE needs that. A failed load ends build but not the test that
    // called it, so the test continues with a runner whose weights were not loaded.
    void build(const LLMConfig & config) {
        runner = std::make_unique<LLMRunner>(config, cpu, storage, P, manager);
        ASSERT_TRUE(load());
    }
    // Runs one call on the existing runner, so several calls in a row also check that a
    // computation leaves no state behind for the next. Without hidden_in the runner starts from
    // the token ids; a later stage passes the previous stage's output here and leaves the ids
    // empty.
    dv::Tensor<float> run(const Call & c, const dv::Tensor<float> & hidden_in = {}) {
        return runner->compute(2, c.ids, c.mask, c.image_embeds, c.out_layers, c.all, false, c.deepstack, c.grids,
                               hidden_in, c.position_ids);
    }
};

// A fixed sequence without a random generator: consecutive ids differ by 37 modulo the vocabulary.
// With salt 0 it begins 11, 48, 85 while the vocabulary is larger than that, and salt 3 moves it
// to 14, 51, 88.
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
    // A linear congruential generator in unsigned 32-bit arithmetic, where overflow wraps and is
    // well defined. The same seed thus gives the same tensor on each platform, which the standard
    // library's distributions do not promise.
    uint32_t          s = seed * 2654435761u + 1;
    for (float & v : t.values()) {
        s = s * 1664525u + 1013904223u;
        // The shift drops the weak low bits and leaves a 24-bit number from 0 to 2^24 - 1.
        // Subtracting 2^23 and dividing by 2^23 maps 0 to -1, 2^23 to 0 and the largest to just
        // below 1. All of these are exact in a float.
        v = float(int32_t(s >> 8) - (1 << 23)) / float(1 << 23);
    }
    return t;
}

// Max |a - b| over max |b|.
::testing::AssertionResult close(const dv::Tensor<float> & a, const dv::Tensor<float> & b, double tol) {
    // The second argument is the reference and supplies the scale, so the two are not
    // interchangeable. With a largest reference value of 50 and a tolerance of 1e-4, each element
    // may be off by 0.005, also those that are close to zero.
    return block_test::close_to_scale(a, b, tol, false);
}

// The numpy decoder's results for the calls, in order.
std::vector<dv::Tensor<float>> reference(const Model & m, const LLMConfig & config, const std::vector<Call> & calls) {
    const std::string case_path = m.dir.path + "/case.json";
    {
        // The inner scope closes the stream, and so flushes the file, before the script is
        // started. Without it the script could read a truncated case.
        std::ofstream o(case_path);
        // All calls go into one case file, so the script starts once per model. It opens the
        // weight file itself from the path written here, which means the model and its temporary
        // directory must still exist.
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
    // A wrong count is recorded but not fatal, and the shorter vector is returned. Callers
    // therefore either bound their loop by its size or assert the size first.
    EXPECT_EQ(out.size(), calls.size());
    return out;
}

// A causal mask that also hides key 2 from every other query.
dv::Tensor<float> given_mask(int n, bool causal) {
    // An additive mask with one row per query: 0 leaves a key visible, minus infinity removes it
    // from the softmax.
    dv::Tensor<float> m({ int64_t(n), int64_t(n) });
    for (int q = 0; q < n; ++q) {
        for (int k = 0; k < n; ++k) {
            // Query 2 keeps its own key, so each query still sees at least itself and no softmax
            // runs over a row of minus infinities. For n = 4 and causal, row 3 is 0, 0, -inf, 0
            // and row 0 is 0, -inf, -inf, -inf.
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
    // With no layers chosen the result is the final state alone.
    calls.push_back({ "final", ids });
    Call chosen = { "chosen", ids };
    // State 3 is the output of layer 2, so a fixture used here needs at least three layers.
    chosen.out_layers = { 1, 3 };
    calls.push_back(chosen);
    Call last = { "normed", ids };
    // One past the last layer's state number selects the normed output by number, which is a
    // different path from asking for nothing.
    last.out_layers = { n + 1 };
    calls.push_back(last);
    Call with_norm = { "chosen_and_normed", ids };
    with_norm.out_layers = { 2, n + 1 };
    calls.push_back(with_norm);
    Call all = { "all", ids };
    all.all = true;
    calls.push_back(all);
    Call masked = { "given_mask", ids };
    // The given mask takes the place of the generated one, so for a causal model it has to contain
    // the causal part itself. A bidirectional model gets only the hidden key.
    masked.mask       = given_mask(n_tokens, !c.bidirectional);
    masked.out_layers = { 2 };
    calls.push_back(masked);
    return calls;
}

// Runs the whole comparison for one dense fixture. The extra callback sees the configuration and
// the calls after they are prepared and before the runner is built, so it can change either one,
// and both decoders receive the change.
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
    // Checked before any arithmetic, because a tensor missing from the model or left over in the
    // file explains a numeric mismatch better than the numbers do.
    for (const auto & [name, ts] : m.storage) {
        stored.insert(name);
    }
    EXPECT_EQ(m.created(), stored);
    const std::vector<dv::Tensor<float>> want = reference(m, config, calls);
    // Bounded by both sizes, since reference may return fewer results than there were calls.
    for (size_t i = 0; i < calls.size() && i < want.size(); ++i) {
        SCOPED_TRACE(calls[i].name);
        const dv::Tensor<float> got = m.run(calls[i]);
        ASSERT_FALSE(got.empty());
        // Several states come back joined along the first dimension. In all mode that is the
        // embedding plus one state per layer, so three layers give 4 x hidden size values per
        // token; for chosen layers it is their number, and an empty choice still yields one state.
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
        // Ten increasing positions with uneven gaps, one per token. A rotation that used the
        // token's index in place of the given position would agree only at position 0, so the
        // comparison would fail.
        explicit_pos.position_ids = dv::Tensor<int>({ 10 }, { 0, 3, 4, 9, 12, 13, 20, 21, 30, 31 });
        calls.push_back(explicit_pos);
    });
}
TEST(LLMRunnerParity, Qwen3VLWithImages) {
    check_parity("qwen3vl", [](LLMConfig & c, std::vector<Call> & calls) {
        // 20 tokens, an image of 2 x 3 merged patches at 5, vision
        // features after layers 0 and 1
        Call img = { "image", ids_of(20, int(c.vocab_size), 3) };
        // The index 5 has to agree with the embeddings and features below, and the 4 x 6 patches
        // with their six rows. Three different seeds are used, so features added after the wrong
        // layer or mistaken for the embedding would show.
        img.grids        = { { 5, 6, 4, 6 } };
        img.image_embeds = { { 5, seeded({ c.hidden_size, 6 }, 1) } };
        img.deepstack    = { { { 5, seeded({ c.hidden_size, 6 }, 2) } }, { { 5, seeded({ c.hidden_size, 6 }, 3) } } };
        img.out_layers   = { 1, 3 };
        calls.push_back(img);
        Call two = { "two_images", ids_of(20, int(c.vocab_size), 5) };
        // Two images with text between them: tokens 2 to 5 are a 2 x 2 merged image and tokens 10
        // to 15 a 3 x 2 one. The second starts at a position that depends on how far the first
        // advanced the count, and it is taller than wide, unlike the image of the call before.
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
// the attention of the expert families over dense layers: one fused
// projection, half of each head rotated
TEST(LLMRunnerParity, LLaDA2DenseLayers) { check_parity("llada2_moe"); }
TEST(LLMRunnerParity, BailingDenseLayers) { check_parity("bailing_moe"); }

// -- the examples of the model description --

TEST(LLMRunnerExamples, Qwen3VLGridPositions) {
    const LLMConfig            c   = LLMConfig::preset(LLMArch::QWEN3_VL);
    const std::vector<int32_t> pos = LLM::llm_positions(c, 20, { { 5, 6, 4, 6 } });
    // Four rows of 20 values, one after the other: temporal, height and width positions, and a
    // fourth row that stays zero.
    ASSERT_EQ(pos.size(), 80u);
    std::vector<int32_t> s0, s1, s2;
    for (int t = 0; t < 20; ++t) {
        const bool image = t >= 5 && t < 11;
        // The image starts at position 5 and spans 2 rows by 3 columns, so the text after it
        // resumes at 5 + max(2, 3) = 8. Its six tokens use up only three positions, which is why
        // token 11 is not at 11.
        const int  after = t - 11 + 8;  // token 11 is at 8
        s0.push_back(t < 5 ? t : image ? 5 : after);
        // Within the image the row is the token's offset divided by the width 3 and the column is
        // the remainder. Token 9 has offset 4 and gets row 5 + 1 = 6, column 5 + 1 = 6.
        s1.push_back(t < 5 ? t : image ? 5 + (t - 5) / 3 : after);
        s2.push_back(t < 5 ? t : image ? 5 + (t - 5) % 3 : after);
    }
    EXPECT_EQ(std::vector<int32_t>(pos.begin(), pos.begin() + 20), s0);
    EXPECT_EQ(std::vector<int32_t>(pos.begin() + 20, pos.begin() + 40), s1);
    EXPECT_EQ(std::vector<int32_t>(pos.begin() + 40, pos.begin() + 60), s2);
    EXPECT_EQ(std::vector<int32_t>(pos.begin() + 60, pos.end()), std::vector<int32_t>(20, 0));
    EXPECT_EQ((std::vector<int32_t>(s1.begin() + 5, s1.begin() + 11)), (std::vector<int32_t>{ 5, 5, 5, 6, 6, 6 }));
    EXPECT_EQ((std::vector<int32_t>(s2.begin() + 5, s2.begin() + 11)), (std::vector<int32_t>{ 5, 6, 7, 5, 6, 7 }));

    // the other multimodal layout ignores grids; the rest count tokens
    const std::vector<int32_t> plain = LLM::llm_positions(LLMConfig::preset(LLMArch::QWEN2_5_VL), 4, { { 1, 2, 2, 4 } });
    // The text layout of three equal rows and a zero row, sixteen values for four tokens.
    EXPECT_EQ(plain, (std::vector<int32_t>{ 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 0, 0, 0 }));
    // An architecture without multimodal positions gets one row only, so the length of the result
    // depends on the architecture.
    EXPECT_EQ(LLM::llm_positions(LLMConfig::preset(LLMArch::GEMMA3_12B), 3, {}), (std::vector<int32_t>{ 0, 1, 2 }));
}

TEST(LLMRunnerExamples, GeneratedMasks) {
    const float inf = INFINITY;
    EXPECT_EQ(LLM::llm_attention_mask(LLMConfig::preset(LLMArch::QWEN3), 3),
              (std::vector<float>{ 0, -inf, -inf, 0, 0, -inf, 0, 0, 0 }));
    for (LLMArch a : { LLMArch::LLADA2_MOE, LLMArch::QWEN2 }) {
        // These two architectures attend in both directions, so nothing is hidden and the nine
        // entries stay zero.
        EXPECT_EQ(LLM::llm_attention_mask(LLMConfig::preset(a), 3), std::vector<float>(9, 0.0f));
    }
    // window 128: query 200 sees key 73, not 72
    const LLMConfig    oss     = LLMConfig::preset(LLMArch::GPT_OSS_20B);
    const int64_t      n       = 256;
    const auto         sliding = LLM::llm_sliding_mask(oss, LLM::llm_attention_mask(oss, n), n);
    // A key stays visible while query minus key is smaller than the window: 200 - 73 = 127 is
    // inside 128 and 200 - 72 = 128 is not. Key 201 lies in the future and is hidden by the causal
    // mask that the window is applied on top of.
    EXPECT_EQ(sliding[200 * n + 72], -inf);
    EXPECT_EQ(sliding[200 * n + 73], 0.0f);
    EXPECT_EQ(sliding[200 * n + 200], 0.0f);
    EXPECT_EQ(sliding[200 * n + 201], -inf);
    // window 1024: the same as the causal mask below 1024 tokens
    const LLMConfig    g       = LLMConfig::preset(LLMArch::GEMMA3_12B);
    // Slightly more than the window, so that only the last six queries can lose keys and the
    // square mask stays affordable.
    const int64_t      m       = 1030;
    const auto         causal  = LLM::llm_attention_mask(g, m);
    const auto         window  = LLM::llm_sliding_mask(g, causal, m);
    int64_t            first   = -1;
    // The scan goes row by row and stops at the first difference. Query 1023 still reaches key 0,
    // at distance 1023, so the first change must be query 1024 with key 0. Comparing with != works
    // on the hidden entries too, because minus infinity equals itself.
    for (int64_t i = 0; i < m * m && first < 0; ++i) {
        if (causal[size_t(i)] != window[size_t(i)]) {
            first = i;
        }
    }
    EXPECT_EQ(first, 1024 * m + 0);  // query 1024, key 0
    // a window pattern without a positive entry changes nothing
    LLMConfig none = g;
    none.sliding_windows = { 0, 0 };
    EXPECT_EQ(LLM::llm_sliding_mask(none, causal, m), causal);
}

// 12 ids with a 4-token image at 5: rows 0 to 4 of the embeddings, the
// image rows, then rows 9 to 11 (a stage holding only the embedding).
TEST(LLMRunnerExamples, ImageEmbedReplacesPlaceholderRows) {
    LLMFixture f = dv_fixture::llm_fixture("qwen3");
    // The file holds the embedding table alone: no layers and no norm.
    f.layer_end  = 0;
    f.norm       = false;
    Model m(f);
    LLM::LLMStageSpec stage;
    stage.enabled     = true;
    // The layer count describes the whole model, while equal begin and end leave this stage
    // without a layer. The stage has to be passed to detection, because the file has no layer
    // tensors from which a count could be read.
    stage.num_layers  = 4;
    stage.layer_begin = stage.layer_end = 0;
    stage.owns_embed  = true;
    bool      vision  = false;
    LLMConfig config  = LLMConfig::detect_from_weights(m.storage, P, LLMArch::QWEN3, vision, stage);
    m.build(config);
    EXPECT_EQ(m.created(), std::set<std::string>{ P + ".model.embed_tokens.weight" });

    const dv::Tensor<int> ids   = ids_of(12, int(f.vocab_size));
    const dv::Tensor<float> img = seeded({ f.hidden_size, 4 }, 9);
    Call c("image", ids);
    c.image_embeds = { { 5, img } };
    // Without layers the only state is the embedding itself, so all mode returns the spliced input
    // rows directly and the output has one hidden size per token.
    c.all          = true;
    const dv::Tensor<float> got = m.run(c);
    ASSERT_EQ(got.shape(), (std::vector<int64_t>{ f.hidden_size, 12 }));
    // Rebuilds the table in memory from the same name, shape, fill kind and seed that the file was
    // written with, so the expected rows do not pass through the loader or the runner.
    const std::vector<float> table =
        dv_fixture::fixture_values({ P + ".model.embed_tokens.weight", { f.hidden_size, f.vocab_size },
                                    dv_fixture::Fill::Embedding },
                                   80);
    for (int t = 0; t < 12; ++t) {
        for (int64_t i = 0; i < f.hidden_size; ++i) {
            // Compared for exact equality, because rows are only looked up or replaced and no
            // arithmetic is applied to them. Tokens 5 to 8 take image rows 0 to 3; token 9 goes
            // back to the table at its own id.
            const float want = t >= 5 && t < 9 ? img[(t - 5) * f.hidden_size + i]
                                               : table[size_t(ids[t] * f.hidden_size + i)];
            ASSERT_EQ(got[t * f.hidden_size + i], want) << t << " " << i;
        }
    }
}

// What each rotation leaves alone: a "qwen3" head of 256 rotates only its
// first 128 values; the partial rotations rotate 2 x rotary_half values;
// Gemma 4's global head rotates rotary_half pairs at the frequencies of the
// whole head.
TEST(LLMRunnerExamples, RotationsOfWideAndPartialHeads) {
    struct Case {
        const char * name;
        LLMArch      arch;
        int          head_dim;
        // Chooses between the two kinds of attention layer a model may have: the full (global) one
        // or the sliding one. For Gemma 4 they differ in head size and base.
        bool         full;
        int          n_dims;   // the span the frequencies are spaced over
        int          rotated;  // pairs that turn
        double       base;
    };
    const std::vector<Case> cases = {
        { "qwen3 head of 256", LLMArch::QWEN3, 256, true, 128, 64, 1e6 },
        { "qwen3.5 head of 256, factor 0.25", LLMArch::QWEN3_5, 256, true, 64, 32, 1e7 },
        { "llada2 head of 128, factor 0.5", LLMArch::LLADA2_MOE, 128, true, 64, 32, 6e5 },
        { "gemma4 global head of 512", LLMArch::GEMMA4_12B, 256, true, 512, 64, 1e6 },
        { "gemma4 sliding head of 256", LLMArch::GEMMA4_12B, 256, false, 256, 128, 1e4 },
    };
    dade_backend_t cpu = dv_backend_cpu_init();
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        LLMConfig config    = LLMConfig::preset(c.arch);
        config.head_dim     = c.head_dim;
        config.num_heads    = 2;
        config.num_kv_heads = 1;
        config.hidden_size  = 64;
        LLM::Attention attn(config, c.full);
        const int64_t  hd = attn.head_dim, T = 3;
        // Gemma 4's global head keeps its own size of 512 from the preset, although head_dim was
        // set to 256 above. The others follow head_dim.
        EXPECT_EQ(hd, c.full && c.arch == LLMArch::GEMMA4_12B ? 512 : c.head_dim);
        const dv::Tensor<float> x   = seeded({ hd, 2, T }, 4);
        // Position 0 gives angle zero, so its token must come out unchanged, while 5 and 17 turn
        // the pairs by clearly different angles.
        std::vector<int32_t>    pos = { 0, 5, 17 };
        block_test::BlockRunner r(cpu);
        auto                    y = r.run([&](DADERunnerContext * ctx) {
            dade_tensor * p = dade_new_tensor_1d(ctx->dade_ctx, DADE_TYPE_I32, T);
            ctx->set_backend_tensor_data(p, pos.data());
            // The last argument selects the base: index 0 for the full layers and 1 for the
            // sliding ones. For Gemma 4 that is 1e6 against 1e4, so a swapped index would show in
            // the angles.
            return attn.rotate(ctx, r.make_optional_input(x), p, c.full ? 0 : 1);
        });
        ASSERT_TRUE(y.has_value());
        // Value i is paired with value i + half, the split-halves layout, not with its neighbour.
        // For Gemma 4's global head half is 256, although only the first 64 pairs turn.
        const int64_t half = c.n_dims / 2;
        double        err  = 0;
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t h = 0; h < 2; ++h) {
                const float * in  = x.data() + (t * 2 + h) * hd;
                const float * out = y->data() + (t * 2 + h) * hd;
                // Starts as a copy of the input, so whatever the loop below does not overwrite is
                // expected to be unchanged. For the global head that covers the values 64 to 255
                // and 320 to 511, inside the span but not rotated.
                std::vector<double> want(in, in + hd);
                for (int64_t i = 0; i < c.rotated; ++i) {
                    // The angle falls with the pair's index: pair 0 turns by the position itself,
                    // 5 radians at position 5. The exponent is divided by the span of the
                    // frequencies and not by the number of rotated pairs, which is what separates
                    // the partial rotation of Gemma 4 from the others.
                    const double a = pos[size_t(t)] * std::pow(c.base, -2.0 * double(i) / c.n_dims);
                    want[size_t(i)]        = in[i] * std::cos(a) - in[i + half] * std::sin(a);
                    want[size_t(i + half)] = in[i] * std::sin(a) + in[i + half] * std::cos(a);
                }
                for (int64_t i = 0; i < hd; ++i) {
                    err = std::max(err, std::fabs(out[i] - want[size_t(i)]));
                }
                // the values past the rotated span keep their bits
                for (int64_t i = c.n_dims; i < hd; ++i) {
                    ASSERT_EQ(dv_test::float_bits(out[i]), dv_test::float_bits(in[i])) << i;
                }
            }
        }
        // An absolute bound is enough here, as the inputs lie in [-1, 1) and a rotation does not
        // make a pair longer.
        EXPECT_LT(err, 2e-5);
    }
    dade_backend_free(cpu);
}

// -- stages --

struct Staged {
    // The fixture has three layers, so a split at 2 leaves two layers in the first stage and one
    // in the second.
    LLMFixture             f = dv_fixture::llm_fixture("qwen3.5");
    std::unique_ptr<Model> whole, first, second;

    // Stages [0, k) with the embedding and [k, n) with the norm, each from
    // a file of its own, through detection.
    explicit Staged(int k) {
        // The three files are written with the same default seed, so a tensor carries the same
        // values in a stage's file as in the whole model's. The comparison of split and whole
        // rests on that.
        whole = std::make_unique<Model>(f);
        LLMFixture a = f, b = f;
        a.layer_end   = k;
        a.norm        = false;
        b.layer_begin = k;
        b.embed       = false;
        first         = std::make_unique<Model>(a);
        second        = std::make_unique<Model>(b);
        // A default stage description is not enabled and means the whole model.
        make(*whole, {});
        make(*first, spec(0, k, true, false));
        make(*second, spec(k, f.num_layers, false, true));
    }
    LLM::LLMStageSpec spec(int begin, int end, bool embed, bool norm) const {
        LLM::LLMStageSpec s;
        s.enabled     = true;
        // The total of the whole model, also for a stage that holds only part of it. The layer
        // range is given in the whole model's numbering.
        s.num_layers  = f.num_layers;
        s.layer_begin = begin;
        s.layer_end   = end;
        s.owns_embed  = embed;
        s.owns_norm   = norm;
        s.owns_context = norm;
        return s;
    }
    // A separate void function, because ASSERT_TRUE cannot be used inside a constructor. It uses
    // the runner constructor that detects the configuration from the storage map, unlike
    // Model::build, which is given one.
    static void make(Model & m, const LLM::LLMStageSpec & s) {
        m.runner = std::make_unique<LLMRunner>(LLMArch::QWEN3_5, m.cpu, m.storage, P, false, m.manager, s);
        ASSERT_TRUE(m.load());
    }
};

TEST(LLMRunnerStages, SplitEqualsWhole) {
    Staged s(2);
    // The helpers above cannot stop this test when they fail, so it checks here that the three
    // runners exist before it uses them.
    ASSERT_TRUE(s.whole->runner && s.first->runner && s.second->runner);
    // each stage created exactly its own file's tensors
    for (Model * m : { s.first.get(), s.second.get() }) {
        std::set<std::string> stored;
        for (const auto & [name, ts] : m->storage) {
            stored.insert(name);
        }
        EXPECT_EQ(m->created(), stored);
    }
    const dv::Tensor<int> ids = ids_of(9, int(s.f.vocab_size));
    const dv::Tensor<float> whole = s.whole->run(Call("whole", ids));
    const dv::Tensor<float> mid   = s.first->run(Call("first", ids));
    // The first stage has no norm and hands over the raw output of its last layer, one hidden size
    // per token. The second stage must receive exactly this, with the final norm applied only at
    // its end.
    ASSERT_EQ(mid.shape(), (std::vector<int64_t>{ s.f.hidden_size, 9 }));
    const dv::Tensor<float> out = s.second->run(Call("second", {}), mid);
    EXPECT_TRUE(close(out, whole, 1e-6));

    // all mode: the first stage's states then the second's are the whole's
    Call all("all", ids);
    all.all = true;
    const dv::Tensor<float> whole_all = s.whole->run(all);
    Call all_second("all", {});
    all_second.all = true;
    const dv::Tensor<float> a = s.first->run(all);
    const dv::Tensor<float> b = s.second->run(all_second, mid);
    // The embedding and two layers make three states, and the second stage adds one for its single
    // layer. It does not repeat the state it was given, otherwise the joined result would hold
    // that state twice.
    ASSERT_EQ(a.shape(), (std::vector<int64_t>{ 3 * s.f.hidden_size, 9 }));
    ASSERT_EQ(b.shape(), (std::vector<int64_t>{ s.f.hidden_size, 9 }));
    dv::Tensor<float> joined({ 4 * s.f.hidden_size, 9 });
    // States lie next to each other within a token, so the two results are joined token by token:
    // three hidden sizes from the first stage, then one from the second. Appending one buffer to
    // the other would mix up the tokens.
    for (int64_t t = 0; t < 9; ++t) {
        std::copy(a.data() + t * a.shape(0), a.data() + (t + 1) * a.shape(0), joined.data() + t * joined.shape(0));
        std::copy(b.data() + t * b.shape(0), b.data() + (t + 1) * b.shape(0),
                  joined.data() + t * joined.shape(0) + a.shape(0));
    }
    EXPECT_TRUE(close(joined, whole_all, 1e-6));

    // a chosen layer of the second stage: state 3 is layer 2's output
    Call third("third", {});
    // The number refers to the whole model, so the second stage receives the same 3 as the whole
    // and not a 1 for its own first layer.
    third.out_layers = { 3 };
    Call third_whole("third", ids);
    third_whole.out_layers = { 3 };
    EXPECT_TRUE(close(s.second->run(third, mid), s.whole->run(third_whole), 1e-6));
}

// The names of the parameters that a built graph actually reaches. A parameter the runner owns but
// the graph does not touch is absent, which is how the test below sees that later layers were left
// out.
std::set<std::string> used_params(LLMRunner & r, dade_cgraph * gf) {
    std::set<std::string> names;
    for (dade_tensor * t : r.collect_used_param_tensors(gf)) {
        names.insert(t->name);
    }
    return names;
}

TEST(LLMRunnerStages, GraphsCarryTheirCutGroupsAndStopAtTheLargestRequest) {
    Staged          s(2);
    const auto      ids = ids_of(6, int(s.f.vocab_size));
    // Only the shape counts here. The graphs are built and inspected but not computed.
    const dv::Tensor<float> hidden({ s.f.hidden_size, 6 });
    struct Case {
        const char *          name;
        Model *               model;
        std::set<int>         out_layers;
        bool                  from_hidden;
        std::set<std::string> groups;
        std::vector<std::string> unused;  // no parameter of these reaches the graph
    };
    const std::vector<Case> cases = {
        { "first stage", s.first.get(), {}, false, { "llm.text.prelude", "llm.text.layers.0", "llm.text.layers.1" }, {} },
        { "second stage", s.second.get(), {}, true, { "llm.text.prelude", "llm.text.layers.2" }, {} },
        { "whole, state 2", s.whole.get(), { 2 }, false, { "llm.text.prelude", "llm.text.layers.0", "llm.text.layers.1" },
          { ".model.layers.2.", ".model.norm." } },
        { "whole, state 1", s.whole.get(), { 1 }, false, { "llm.text.prelude", "llm.text.layers.0" },
          { ".model.layers.1.", ".model.layers.2." } },
        { "whole, final", s.whole.get(), {}, false,
          { "llm.text.prelude", "llm.text.layers.0", "llm.text.layers.1", "llm.text.layers.2" }, {} },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        LLMRunner & r = *c.model->runner;
        // The graph and its tensors live in the compute context, so it has to be allocated before
        // build_graph and gf must not be used after it is freed below. The checks in between are
        // EXPECTs, so a failing one still reaches the release.
        r.alloc_compute_ctx();
        dade_cgraph * gf = r.build_graph(c.from_hidden ? dv::Tensor<int>() : ids, {}, {}, {}, {}, c.out_layers, false,
                                         c.from_hidden ? hidden : dv::Tensor<float>(), {});
        // The sets must be equal, so a group too many fails as well. Asking for state 1 needs only
        // layer 0, and a graph that went on to layer 1 and threw its result away would be caught
        // here.
        EXPECT_EQ(block_test::cut_groups(gf), c.groups);
        const std::set<std::string> used = used_params(r, gf);
        // Without this check an empty set would let the loop below pass without looking at
        // anything.
        EXPECT_FALSE(used.empty());
        for (const std::string & n : used) {
            for (const std::string & u : c.unused) {
                // The patterns end in a dot, so ".model.layers.1." would not also match a layer
                // numbered 10.
                EXPECT_EQ(n.find(u), std::string::npos) << n;
            }
        }
        r.free_compute_ctx();
    }
}

TEST(LLMRunnerStages, FailedGraphGivesEmptyAndTheRunnerComputesAgain) {
    const LLMFixture f = dv_fixture::llm_fixture("qwen2");
    Model            m(f);
    m.build(config_of(f, m.storage));
    const Call              c("c", ids_of(7, int(f.vocab_size)));
    // Computed before the failure and used as the measure afterwards: the runner has to return
    // these same values once the manager answers again.
    const dv::Tensor<float> good = m.run(c);
    ASSERT_FALSE(good.empty());
    // the weights cannot be made ready for this one call
    m.manager->prepare_answer = false;
    dv_test::LogCapture     log;
    const dv::Tensor<float> failed = m.run(c);
    EXPECT_TRUE(failed.empty());
    const std::vector<std::string> errors = log.at(DV_LOG_ERROR);
    ASSERT_FALSE(errors.empty());
    // rfind with position 0 tests for a prefix: the message must begin with the model's
    // description, so that a log from several models tells them apart.
    EXPECT_EQ(errors[0].rfind("qwen2 ", 0), 0u) << errors[0];
    m.manager->prepare_answer = true;
    const dv::Tensor<float> again = m.run(c);
    EXPECT_TRUE(dv_test::same_tensor(again, good));

    // ids with a trailing 1 give a result with one more trailing 1
    Call column("column", c.ids);
    // The same seven ids as a column. Only the shape of the result changes, which the comparison
    // with the first result confirms after the extra dimension is removed again.
    column.ids.reshape_({ 7, 1 });
    dv::Tensor<float> wide = m.run(column);
    EXPECT_EQ(wide.shape(), (std::vector<int64_t>{ f.hidden_size, 7, 1 }));
    EXPECT_TRUE(dv_test::same_tensor(wide.reshape_({ f.hidden_size, 7 }), good));
}

// Other families hand forward_embeds their own rotary tables: tables of
// the "qwen3" rotation (the first 128 values of a 256 head, split in
// halves) give the built-in rotation's result.
TEST(LLMRunnerExamples, RotaryTablesMatchTheBuiltInRotation) {
    const LLMFixture f = dv_fixture::llm_fixture("qwen3");
    Model            m(f);
    const LLMConfig  config = config_of(f, m.storage);
    m.build(config);
    // Half of the 128 rotated values: a table holds one cosine or sine per pair and token.
    const int64_t         T   = 8, a = 64;
    const dv::Tensor<int> ids = ids_of(int(T), int(f.vocab_size));
    const dv::Tensor<float> want = m.run(Call("built-in", ids));
    ASSERT_FALSE(want.empty());

    const std::vector<float> table = dv_fixture::fixture_values(
        { P + ".model.embed_tokens.weight", { f.hidden_size, f.vocab_size }, dv_fixture::Fill::Embedding }, 80);
    // forward_embeds starts after the token lookup, so the test does the lookup itself by copying
    // each id's row from the rebuilt table.
    dv::Tensor<float> x({ f.hidden_size, T });
    for (int64_t t = 0; t < T; ++t) {
        std::copy(table.begin() + ids[t] * f.hidden_size, table.begin() + (ids[t] + 1) * f.hidden_size,
                  x.data() + t * f.hidden_size);
    }
    dv::Tensor<float> cos({ a, 1, T }), sin({ a, 1, T });
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t i = 0; i < a; ++i) {
            // The same frequencies as the built-in rotation with base 1e6 over 128 values. Pair 0
            // turns by t and pair 32 by t / 1000, since 1e6 to the power -0.5 is 0.001.
            const double angle = double(t) * std::pow(1e6, -2.0 * double(i) / 128.0);
            cos[t * a + i]     = float(std::cos(angle));
            sin[t * a + i]     = float(std::sin(angle));
        }
    }
    std::vector<int32_t> pos(size_t(T), 0);  // unused by tables
    // Declared outside the lambda, like pos, so the memory handed to set_backend_tensor_data stays
    // valid until compute has returned.
    const std::vector<float> mask = LLM::llm_attention_mask(config, T);
    LLMRunner & r = *m.runner;
    // The base class is named explicitly because LLMRunner's own compute has other parameters and
    // hides it. This way the test can build a graph around the text model alone.
    auto got = r.DADERunner::compute(
        [&]() {
            dade_cgraph *     gf  = r.new_graph_custom(65536);
            DADERunnerContext ctx = r.get_context(gf);
            dade_tensor *     p   = dade_new_tensor_1d(r.compute_ctx, DADE_TYPE_I32, T);
            dade_tensor *     mk  = dade_new_tensor_2d(r.compute_ctx, DADE_TYPE_F32, T, T);
            r.set_backend_tensor_data(p, pos.data());
            r.set_backend_tensor_data(mk, mask.data());
            // Reaches the text model inside the runner, with the weights already loaded, so both
            // results come from the same parameters and only the source of the rotation differs.
            auto * model = static_cast<LLM::TextModel *>(r.llm.blocks.at("model").get());
            dade_tensor * out = model->forward_embeds(&ctx, r.make_optional_input(x), p, mk, {}, {}, nullptr, false,
                                                      nullptr, r.make_optional_input(cos), r.make_optional_input(sin));
            dade_build_forward_expand(gf, out);
            return gf;
        },
        2, false);
    ASSERT_TRUE(got.has_value());
    // A small tolerance and not bit equality: the tables are computed in double precision and
    // rounded to float, so the last digits may differ from the built-in rotation.
    EXPECT_TRUE(close(*got, want, 1e-5));
}

// The attention with sinks of "gpt_oss_20b" (its scores in single
// precision, grouped heads, one extra softmax logit per head, biases on
// every projection) against a plain loop, with rotary tables so that the
// loop needs no rotation rule of its own.
TEST(LLMRunnerExamples, AttentionWithSinks) {
    LLMConfig config    = LLMConfig::preset(LLMArch::GPT_OSS_20B);
    config.hidden_size  = 32;
    config.num_heads    = 4;
    config.num_kv_heads = 2;
    config.head_dim     = 16;
    LLM::Attention attn(config, false);
    ASSERT_TRUE(attn.has_sinks);
    // Width 32, four query heads over two key and value heads of 16, so two query heads share each
    // key head. a is half a head and the length of a row of the rotary tables.
    const int64_t W = 32, H = 4, KV = 2, hd = 16, a = 8, T = 6;

    dade_backend_t          cpu = dv_backend_cpu_init();
    {
        block_test::BlockRunner r(cpu);
        r.init(attn, {}, "attn");
        std::map<std::string, std::vector<float>> values;
        // The shapes are taken from the layer itself, so the random values fit whatever parameters
        // it created. The sinks have no "weight" in their name and get the bias fill.
        for (const auto & [name, t] : r.tensors) {
            std::vector<int64_t> ne;
            for (int d = 0; d < dade_n_dims(t); ++d) {
                ne.push_back(t->ne[d]);
            }
            values[name] = dv_fixture::fixture_values({ name, ne, name.find("weight") != std::string::npos
                                                                        ? dv_fixture::Fill::Weight
                                                                        : dv_fixture::Fill::Bias },
                                                      3);
        }
        ASSERT_EQ(values.count("attn.sinks"), 1u);
        ASSERT_EQ(values.count("attn.o_proj.bias"), 1u);
        ASSERT_TRUE(r.place(values));
        const dv::Tensor<float> x = seeded({ W, T }, 11);
        dv::Tensor<float>       cos({ a, 1, T }), sin({ a, 1, T });
        for (int64_t i = 0; i < a * T; ++i) {
            // The flat index splits into token i / a and pair i % a. Pair 0 turns by the token's
            // position and the later ones by falling powers of the base.
            const double angle = double(i / a) * std::pow(150000.0, -double(i % a) / a);
            cos[i] = float(std::cos(angle));
            sin[i] = float(std::sin(angle));
        }
        LLMConfig causal = config;
        causal.bidirectional = false;
        dv::Tensor<float> mask({ T, T }, LLM::llm_attention_mask(causal, T));
        // Row 5, column 1: the last query may not see key 1, although a causal mask allows it. An
        // attention that made its own causal mask and ignored the given one would fail here.
        mask[5 * T + 1] = -INFINITY;  // a hole the loop must see too
        auto y = r.run([&](DADERunnerContext * ctx) {
            return attn.forward(ctx, r.make_optional_input(x), nullptr, r.make_optional_input(mask), 1,
                                r.make_optional_input(cos), r.make_optional_input(sin));
        });
        ASSERT_TRUE(y.has_value());

        // A plain matrix product plus bias in double precision. The weights are stored one output
        // after another, each with its in_n input values, hence the index o * in_n + i.
        const auto proj = [&](const std::string & n, const std::vector<double> & in, int64_t out_n) {
            const std::vector<float> & w = values["attn." + n + ".weight"];
            const std::vector<float> & b = values["attn." + n + ".bias"];
            const int64_t              in_n = int64_t(in.size());
            std::vector<double>        out(static_cast<size_t>(out_n));
            for (int64_t o = 0; o < out_n; ++o) {
                double acc = b[size_t(o)];
                for (int64_t i = 0; i < in_n; ++i) {
                    acc += double(w[size_t(o * in_n + i)]) * in[size_t(i)];
                }
                out[size_t(o)] = acc;
            }
            return out;
        };
        // Turns the values d and a + d of each head by the tables' row for token t. The vector is
        // taken by value, so the projection handed in is not altered.
        const auto rotate = [&](std::vector<double> v, int64_t heads, int64_t t) {
            for (int64_t h = 0; h < heads; ++h) {
                for (int64_t d = 0; d < a; ++d) {
                    const double x1 = v[size_t(h * hd + d)], x2 = v[size_t(h * hd + a + d)];
                    const double c = cos[t * a + d], s = sin[t * a + d];
                    v[size_t(h * hd + d)]     = x1 * c - x2 * s;
                    v[size_t(h * hd + a + d)] = x2 * c + x1 * s;
                }
            }
            return v;
        };
        std::vector<std::vector<double>> q, k, v;
        for (int64_t t = 0; t < T; ++t) {
            const std::vector<double> xt(x.data() + t * W, x.data() + (t + 1) * W);
            q.push_back(rotate(proj("q_proj", xt, H * hd), H, t));
            k.push_back(rotate(proj("k_proj", xt, KV * hd), KV, t));
            // The values are not rotated, only queries and keys are.
            v.push_back(proj("v_proj", xt, KV * hd));
        }
        double err = 0, scale = 0;
        for (int64_t tq = 0; tq < T; ++tq) {
            std::vector<double> out(static_cast<size_t>(H * hd), 0.0);
            for (int64_t h = 0; h < H; ++h) {
                // Query heads 0 and 1 read key head 0, heads 2 and 3 read key head 1.
                const int64_t       g = h / (H / KV);
                std::vector<double> sc(static_cast<size_t>(T));
                // The maximum starts from the sink's logit, so that the sink takes part in the
                // shift that keeps the exponents at or below zero. Subtracting one constant from
                // all logits does not change a softmax.
                double              m = values["attn.sinks"][size_t(h)];
                for (int64_t tk = 0; tk < T; ++tk) {
                    double dot = 0;
                    for (int64_t d = 0; d < hd; ++d) {
                        dot += q[size_t(tq)][size_t(h * hd + d)] * k[size_t(tk)][size_t(g * hd + d)];
                    }
                    // The scale is the square root of 16, so the dot product is divided by 4. A
                    // hidden key gets minus infinity and its exponential below becomes exactly 0.
                    sc[size_t(tk)] = dot / std::sqrt(double(hd)) + mask[tq * T + tk];
                    m              = std::max(m, sc[size_t(tk)]);
                }
                // The sink adds to the denominator but has no value vector, so the weights over
                // the tokens sum to less than one. With one visible key at logit 0 and a sink at
                // 0, the key's value would count for one half. The sink also keeps the sum above
                // zero.
                double sum = std::exp(values["attn.sinks"][size_t(h)] - m);
                for (double & e : sc) {
                    e = std::exp(e - m);
                    sum += e;
                }
                for (int64_t tk = 0; tk < T; ++tk) {
                    for (int64_t d = 0; d < hd; ++d) {
                        out[size_t(h * hd + d)] += sc[size_t(tk)] / sum * v[size_t(tk)][size_t(g * hd + d)];
                    }
                }
            }
            const std::vector<double> o = proj("o_proj", out, W);
            for (int64_t i = 0; i < W; ++i) {
                // The largest error over all tokens is measured against the largest expected
                // output. If all the expected values were zero, the strict comparison below would
                // fail and not pass by accident.
                err   = std::max(err, std::fabs((*y)[tq * W + i] - o[size_t(i)]));
                scale = std::max(scale, std::fabs(o[size_t(i)]));
            }
        }
        EXPECT_LT(err, 1e-5 * scale) << "scale " << scale;
    }
    dade_backend_free(cpu);
}

// The callers' preconditions end the process with the expression quoted.
TEST(LLMRunnerDeathTest, BrokenPreconditionsAreAssertions) {
    // In this style the child process starts the test program again and runs the test up to the
    // death statement, in place of continuing from a fork of a process that may have threads
    // running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const LLMFixture f = dv_fixture::llm_fixture("qwen3");
    Model            m(f);
    m.build(config_of(f, m.storage));
    Call wrong("positions", ids_of(5, int(f.vocab_size)));
    wrong.position_ids = dv::Tensor<int>({ 4 }, { 0, 1, 2, 3 });
    // The pattern is a regular expression matched against the error output, so brackets, dots and
    // bars of the quoted condition are escaped. Rewording the condition in the runner breaks this
    // test.
    EXPECT_DEATH(m.run(wrong), "position_ids.numel\\(\\) == static_cast<int64_t>\\(input_pos_vec.size\\(\\)\\)");
    Call nothing("nothing", {});
    // Neither ids nor hidden states: the graph would have no input to start from.
    EXPECT_DEATH(m.run(nothing), "input_ids != nullptr \\|\\| hidden_in != nullptr");

    // a stage without the embedding given image embeds
    Staged s(2);
    // Image rows replace rows of the embedding table's output, which a stage without the table
    // does not have. The hidden states are given, so the check on the missing input passes and the
    // one on the image is reached.
    Call   img("image", {});
    img.image_embeds = { { 0, seeded({ s.f.hidden_size, 2 }, 1) } };
    EXPECT_DEATH(s.second->run(img, dv::Tensor<float>({ s.f.hidden_size, 4 })),
                 "embeds \\|\\| image_embeds_tensor.empty\\(\\)");
    // an image grid past the prompt
    const LLMConfig vl = LLMConfig::preset(LLMArch::QWEN3_VL);
    // The image covers tokens 5 to 10 and so ends at 11, past the eight tokens of the prompt.
    EXPECT_DEATH(LLM::llm_positions(vl, 8, { { 5, 6, 4, 6 } }), "grid.index >= 0 && end <= n_tokens");
    // 4 x 6 patches merge into 2 x 3 = 6 tokens, so a stated size of 5 contradicts the grid even
    // though the image would fit into the prompt.
    EXPECT_DEATH(LLM::llm_positions(vl, 20, { { 5, 5, 4, 6 } }),
                 "grid_h > 0 && grid_w > 0 && grid.size == grid_h \\* grid_w");
}

// -- what this build refuses --

TEST(LLMRunnerRefusals, LayerKindsAndVisionOfOtherBuilds) {
    // every layer kind of the presets builds: the expert feed-forwards and
    // the linear attention included
    struct Case {
        const char *          name;
        LLMArch               arch;
        int                   layer;
        LLM::FeedForwardKind  ffn;
        bool                  linear;
    };
    const std::vector<Case> cases = {
        { "gpt_oss_20b layer", LLMArch::GPT_OSS_20B, 0, LLM::FeedForwardKind::GPT_OSS_EXPERTS, false },
        { "llada2_moe dense layer 0", LLMArch::LLADA2_MOE, 0, LLM::FeedForwardKind::DENSE, false },
        { "llada2_moe expert layer", LLMArch::LLADA2_MOE, 1, LLM::FeedForwardKind::LLADA2_EXPERTS, false },
        { "bailing_moe expert layer", LLMArch::BAILING_MOE, 3, LLM::FeedForwardKind::LLADA2_EXPERTS, false },
        { "qwen3.5 linear layer", LLMArch::QWEN3_5, 1, LLM::FeedForwardKind::DENSE, true },
        { "qwen3.5 full layer", LLMArch::QWEN3_5, 3, LLM::FeedForwardKind::DENSE, false },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        LLMConfig config          = LLMConfig::preset(c.arch);
        // Set for all the cases, also for architectures that have no linear attention. The
        // gpt_oss_20b case is layer 0, which is in the set, and must still get ordinary attention.
        config.linear_attn_layers = { 0, 1, 2 };
        LLM::TransformerBlock block(config, c.layer);
        EXPECT_EQ(block.ffn, c.ffn);
        EXPECT_EQ(block.linear_attention, c.linear);
        // Exactly one of the two attention children exists. Their names are part of the parameter
        // names, so the wrong child would also look for the wrong tensors in a file.
        EXPECT_EQ(block.blocks.count("linear_attn"), c.linear ? 1u : 0u);
        EXPECT_EQ(block.blocks.count("self_attn"), c.linear ? 0u : 1u);
        // the dense layer of an expert model carries a fused projection
        if (c.arch == LLMArch::LLADA2_MOE && c.layer == 0) {
            auto * attn = static_cast<LLM::Attention *>(block.blocks.at("self_attn").get());
            EXPECT_EQ(attn->blocks.count("query_key_value"), 1u);
            // Counted in pairs: 32 pairs are 64 values, half of a head of 128.
            EXPECT_EQ(attn->rotary_half, 32);
        }
    }

    // a runner that keeps vision builds the tower as its child "visual";
    // vision without weights is dropped
    dade_backend_t cpu     = dv_backend_cpu_init();
    auto           manager = std::make_shared<dv_test::RecordingResidencyManager>();
    // Names and shapes without data are enough, since the runner's constructor only reads the map.
    // The single visual block is what makes the tower one layer deep below.
    const TensorStorageMap with_tower = dv_test::catalogue(
        { { P + ".model.embed_tokens.weight", { 64, 128 } }, { P + ".model.layers.0.mlp.gate_proj.weight", { 64, 96 } },
          { P + ".visual.blocks.0.attn.qkv.weight", { 32, 96 } }, { P + ".visual.merger.mlp.2.weight", { 128, 64 } } });
    {
        LLMRunner r(LLMArch::QWEN3_VL, cpu, with_tower, P, true, manager, {});
        EXPECT_TRUE(r.enable_vision);
        ASSERT_NE(r.llm.vision_model(), nullptr);
        EXPECT_EQ(r.llm.vision_model()->num_layers, 1);
    }
    {
        dv_test::LogCapture log;
        // Vision is requested but the map has no tensor for it. The runner must turn the feature
        // off rather than create a tower that no file can fill.
        LLMRunner r(LLMArch::QWEN3_VL, cpu, dv_test::catalogue({ { P + ".model.embed_tokens.weight", { 64, 128 } } }), P,
                    true, manager, {});
        EXPECT_FALSE(r.enable_vision);
        EXPECT_EQ(r.llm.blocks.count("visual"), 0u);
        EXPECT_EQ(r.get_desc(), "qwen3vl");
    }
    // a broken stage description reaches the caller as an error
    LLM::LLMStageSpec bad;
    bad.enabled    = true;
    bad.num_layers = 1;
    // The range ends at layer 2 of a model with one layer.
    bad.layer_end  = 2;
    EXPECT_THROW(LLMRunner(LLMArch::QWEN3, cpu, with_tower, P, false, manager, bad), LLM::LLMConfigError);
    dade_backend_free(cpu);
}


// -- routed experts and the gated delta rule --

// An expert or linear-attention fixture's configuration: detection, then
// the reduced counts through the config seam (the presets fix 32 or 256
// experts).
LLMConfig expert_config_of(const LLMFixture & f, const TensorStorageMap & storage) {
    // config_of first makes the two grouped-expert families dense, so reduced_group_experts has to
    // run after it. In the opposite order the experts would be switched off again.
    LLMConfig c = config_of(f, storage);
    if (c.arch == LLMArch::GPT_OSS_20B) {
        c.num_experts         = f.num_experts;
        c.num_experts_per_tok = 2;
    } else if (c.arch == LLMArch::LLADA2_MOE || c.arch == LLMArch::BAILING_MOE) {
        dv_test::reduced_group_experts(c, f);
        // The factor is not among the reduced sizes and has to survive the change. It scales the
        // experts' output on both sides, and 2.5 is exact in a float, so it can be compared for
        // equality.
        EXPECT_EQ(c.routed_scaling_factor, 2.5f);
    }
    return c;
}

std::vector<Call> expert_calls(const LLMConfig & c) {
    const dv::Tensor<int> ids = ids_of(10, int(c.vocab_size));
    std::vector<Call>     calls;
    calls.push_back({ "final", ids });
    Call all = { "all", ids };
    all.all  = true;
    calls.push_back(all);
    Call masked = { "given_mask", ids };
    // Uses the same hidden key as the dense parity calls, here with the final state as the result.
    masked.mask = given_mask(10, !c.bidirectional);
    calls.push_back(masked);
    // The shortest prompt: a mask of one entry, a routing decision for one token and a delta rule
    // without any past.
    calls.push_back({ "one token", ids_of(1, int(c.vocab_size), 3) });
    return calls;
}

TEST(LLMRunnerExperts, EqualNumpy) {
    struct Case {
        const char * name;
        std::string  arch;
        bool         fused;
        bool         two_d;
    };
    // Each expert layout a file may have appears once: gate and up apart or interleaved in one
    // tensor, and the expert index either as a dimension of its own or folded into the rows.
    const std::vector<Case> cases = {
        { "gpt_oss_20b, separate gate and up", "gpt_oss_20b", false, false },
        { "gpt_oss_20b, fused interleaved gate_up", "gpt_oss_20b", true, false },
        { "llada2_moe, [H, M, E] experts", "llada2_moe", false, false },
        { "llada2_moe, fused [H, 2M x E] experts", "llada2_moe", true, true },
        { "qwen3.5, one linear and one full layer", "qwen3.5", false, false },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        LLMFixture f    = dv_fixture::llm_expert_fixture(c.arch);
        f.fused_gate_up = c.fused;
        f.experts_2d    = c.two_d;
        Model     m(f, 81);
        LLMConfig config = expert_config_of(f, m.storage);
        if (c.arch == "qwen3.5") {
            // config_of does not set these fields, so the values checked here come from detection
            // on the tensor names and shapes. Layer 0 is the linear one and layer 1 the full one.
            EXPECT_EQ(config.linear_attn_layers, (std::set<int>{ 0 }));
            EXPECT_EQ(config.linear_num_key_heads, 2);
            EXPECT_EQ(config.linear_num_value_heads, 4);
            EXPECT_EQ(config.linear_head_dim, 16);
            EXPECT_EQ(config.linear_conv_kernel, 4);
            EXPECT_FALSE(config.linear_attn_converted);
        }
        m.build(config);
        std::set<std::string> stored;
        for (const auto & [name, ts] : m.storage) {
            stored.insert(name);
        }
        EXPECT_EQ(m.created(), stored);
        const std::vector<Call>              calls = expert_calls(config);
        const std::vector<dv::Tensor<float>> want  = reference(m, config, calls);
        for (size_t i = 0; i < calls.size() && i < want.size(); ++i) {
            SCOPED_TRACE(calls[i].name);
            EXPECT_TRUE(close(m.run(calls[i]), want[i], 1e-4));
        }
    }
}

// The same gpt_oss_20b experts stored fused (rows alternating gate and up)
// and separate give the same output.
TEST(LLMRunnerExperts, FusedGateUpEqualsSeparate) {
    LLMFixture separate = dv_fixture::llm_expert_fixture("gpt_oss_20b");
    LLMFixture fused    = separate;
    fused.fused_gate_up = true;
    Model a(separate, 81), b(fused, 81);
    a.build(expert_config_of(separate, a.storage));
    // The second file already has values of its own, which are random and unrelated to the first's
    // interleaving. They are all overwritten below from model a, so the comparison is between
    // layouts and not between weights.
    b.build(expert_config_of(fused, b.storage));
    // b's interleaved rows from a's gate and up
    std::map<std::string, dade_tensor *> ta, tb;
    a.runner->get_param_tensors(ta);
    b.runner->get_param_tensors(tb);
    // Copies a tensor out as floats, which is right for these fixtures because their tensors are
    // stored in single precision. The buffer is sized by the element count.
    const auto get = [](dade_tensor * t) {
        std::vector<float> v(size_t(dade_nelements(t)));
        dade_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        return v;
    };
    const int64_t H = separate.hidden_size, I = separate.intermediate_size, E = separate.num_experts;
    for (int l = 0; l < separate.num_layers; ++l) {
        const std::string p = P + ".model.layers." + std::to_string(l) + ".mlp.experts.";
        // A weight row has one value per hidden input, a bias row a single value. The same
        // interleaving loop serves both with the row length as its parameter.
        for (const auto & [what, row] : { std::pair<std::string, int64_t>{ "weight", H }, { "bias", 1 } }) {
            const std::vector<float> g = get(ta.at(p + "gate_proj." + what));
            const std::vector<float> u = get(ta.at(p + "up_proj." + what));
            std::vector<float>       gu(size_t(2 * I * E * row));
            for (int64_t e = 0; e < E; ++e) {
                for (int64_t i = 0; i < I; ++i) {
                    for (int64_t h = 0; h < row; ++h) {
                        gu[size_t(((e * 2 * I) + 2 * i) * row + h)]     = g[size_t((e * I + i) * row + h)];
                        gu[size_t(((e * 2 * I) + 2 * i + 1) * row + h)] = u[size_t((e * I + i) * row + h)];
                    }
                }
            }
            dade_backend_tensor_set(tb.at(p + "gate_up_proj." + what), gu.data(), 0, gu.size() * sizeof(float));
        }
        // The down projections have the same names and shapes in both layouts and are copied
        // unchanged.
        for (const char * n : { "down_proj.weight", "down_proj.bias" }) {
            const std::vector<float> v = get(ta.at(p + n));
            dade_backend_tensor_set(tb.at(p + n), v.data(), 0, v.size() * sizeof(float));
        }
    }
    // and every other tensor the same
    for (const auto & [name, t] : tb) {
        if (name.find(".mlp.experts.") == std::string::npos) {
            const std::vector<float> v = get(ta.at(name));
            dade_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
        }
    }
    // Only the split of gate and up differs by now, so a difference above rounding would come from
    // reading the interleaved rows in the wrong order.
    const Call call("c", ids_of(7, int(separate.vocab_size)));
    EXPECT_TRUE(close(b.run(call), a.run(call), 1e-6));
}

// One expert layer run alone, its parameters given by name.
struct ExpertLayer {
    dade_backend_t                           cpu = dv_backend_cpu_init();
    std::unique_ptr<block_test::BlockRunner> r   = std::make_unique<block_test::BlockRunner>(cpu);
    // The block runner works on the backend and has to be gone before the backend is freed. Plain
    // member destruction would come only after this body.
    ~ExpertLayer() {
        r.reset();
        dade_backend_free(cpu);
    }
};

// "gpt_oss_20b": the chosen logits are softmaxed among themselves. The
// down projections are zero and each expert's down bias is one-hot at its
// own index, so the output of a token is its routing weights by expert.
TEST(LLMRunnerExperts, GptOssWeightsAreASoftmaxOfTheChosenLogits) {
    LLMConfig config           = LLMConfig::preset(LLMArch::GPT_OSS_20B);
    config.hidden_size         = 8;
    config.intermediate_size   = 4;
    config.num_experts         = 8;
    config.num_experts_per_tok = 2;
    // The hidden size equals the number of experts, so that each expert can own one output index.
    const int64_t H = 8, E = 8;
    struct Case {
        const char *       name;
        std::vector<float> logits;
        int                a, b;  // the two chosen experts
    };
    // The first three cases have the same leaders 3 and 1 and must give the same weights, 0.881
    // and 0.119, however close the other logits are. A softmax over all eight would give smaller
    // weights in the second case, where the rest carry real mass.
    const std::vector<Case> cases = {
        { "two clear leaders", { 3, 1, -5, -5, -5, -5, -5, -5 }, 0, 1 },
        { "others much closer", { 3, 1, 0.5f, 0.9f, -0.2f, 0, 0.7f, 0.1f }, 0, 1 },
        { "others far below", { 3, 1, -80, -90, -70, -60, -85, -99 }, 0, 1 },
        { "leaders elsewhere", { 0, 0, 0, 2, 0, 0, -1, 2.5f }, 7, 3 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        ExpertLayer    t;
        LLM::GPTOSSMLP mlp(config);
        t.r->init(mlp, {}, "mlp");
        std::vector<float> down_bias(size_t(H * E), 0.0f);
        for (int64_t e = 0; e < E; ++e) {
            // Expert e's row of biases gets its one at output e. The routing weight of an expert
            // is then simply read off at its index.
            down_bias[size_t(e * H + e)] = 1.0f;
        }
        // The router's bias alone sets the logits here, so they are the same for each token and do
        // not depend on x. The random input confirms that nothing else leaks into the result.
        ASSERT_TRUE(t.r->place({ { "mlp.router.bias", c.logits }, { "mlp.experts.down_proj.bias", down_bias } }));
        const dv::Tensor<float> x = seeded({ H, 3 }, 5);
        auto y = t.r->run([&](DADERunnerContext * ctx) { return mlp.forward(ctx, t.r->make_optional_input(x)); });
        ASSERT_TRUE(y.has_value());
        // Only the two chosen logits enter: for 2.5 and 2 the weights are 0.622 and 0.378, and the
        // order of a and b follows the larger logit.
        const double ea = std::exp(double(c.logits[size_t(c.a)])), eb = std::exp(double(c.logits[size_t(c.b)]));
        for (int64_t tok = 0; tok < 3; ++tok) {
            double sum = 0;
            for (int64_t e = 0; e < E; ++e) {
                const double want = e == c.a ? ea / (ea + eb) : e == c.b ? eb / (ea + eb) : 0.0;
                EXPECT_NEAR((*y)[tok * H + e], want, 1e-6) << "token " << tok << " expert " << e;
                sum += (*y)[tok * H + e];
            }
            EXPECT_NEAR(sum, 1.0, 1e-6);
        }
    }
}

// "llada2_moe": the expert bias moves the choice, the weights stay the
// renormalised sigmoid scores (times 2.5). Expert e's output is one-hot at
// index e (gate 10, up 1, down one-hot), so a token's output shows which
// experts were chosen and with what weight.
TEST(LLMRunnerExperts, LLaDA2BiasChoosesScoresWeigh) {
    LLMConfig config             = LLMConfig::preset(LLMArch::LLADA2_MOE);
    config.hidden_size           = 4;
    config.moe_intermediate_size = 1;
    config.num_experts           = 4;
    config.num_experts_per_tok   = 2;
    // A single group that is kept switches the group limit off, and without shared experts the
    // output consists of the routed experts alone.
    config.num_expert_groups     = 1;
    config.topk_expert_groups    = 1;
    config.num_shared_experts    = 0;
    const int64_t H = 4, E = 4;
    const std::vector<float> logits = { 2, 1, 0, -1 };
    struct Case {
        const char *       name;
        std::vector<float> bias;
        int                a, b;
    };
    const std::vector<Case> cases = {
        { "no bias: the two best scores", { 0, 0, 0, 0 }, 0, 1 },
        { "a bias lifts the worst score", { 0, 0, 0, 5 }, 0, 3 },
        { "a bias sinks the best", { -3, 0, 0, 0 }, 1, 2 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        ExpertLayer       t;
        LLM::LLaDA2MoEMLP mlp(config);
        t.r->init(mlp, {}, "mlp");
        std::vector<float> gate(size_t(H * E), 0.0f), gp(size_t(H * E), 0.0f), up(size_t(H * E), 0.0f),
            down(size_t(H * E), 0.0f);
        for (int64_t e = 0; e < E; ++e) {
            // Only the first input column is filled and x is 1 there, so the router's logit of
            // expert e is exactly logits[e].
            gate[size_t(e * H)]  = logits[size_t(e)];  // the logit from x[0] = 1
            gp[size_t(e * H)]    = 10.0f;
            up[size_t(e * H)]    = 1.0f;
            // The hidden width inside an expert is 1, so its down projection is one column of H
            // values, with the one at output e.
            down[size_t(e * H + e)] = 1.0f;
        }
        ASSERT_TRUE(t.r->place({ { "mlp.gate.weight", gate },
                                 { "mlp.gate.expert_bias", c.bias },
                                 { "mlp.experts.gate_proj.weight", gp },
                                 { "mlp.experts.up_proj.weight", up },
                                 { "mlp.experts.down_proj.weight", down } }));
        const dv::Tensor<float> x({ H, 1 }, { 1, 0, 0, 0 });
        auto y = t.r->run([&](DADERunnerContext * ctx) { return mlp.forward(ctx, t.r->make_optional_input(x), nullptr); });
        ASSERT_TRUE(y.has_value());
        const auto   sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
        // Inside an expert the gate passes through x * sigmoid(x) and is multiplied by the up
        // value 1, which gives about 9.9995.
        const double act = 10.0 * sig(10.0);
        // The scores come from the logits without the bias. With no bias, sigmoid(2) = 0.881 and
        // sigmoid(1) = 0.731 renormalise to 0.546 and 0.454, so output 0 is 2.5 x 0.546 x 9.9995,
        // about 13.66. With expert 3 lifted, its score stays 0.269 and its weight is 0.234.
        const double sa = sig(logits[size_t(c.a)]), sb = sig(logits[size_t(c.b)]);
        for (int64_t e = 0; e < E; ++e) {
            const double w = e == c.a ? sa / (sa + sb) : e == c.b ? sb / (sa + sb) : 0.0;
            EXPECT_NEAR((*y)[e], 2.5 * w * act, 1e-5) << "expert " << e;
        }
    }
}

// Groups of two experts; a group's score is the sum of its two values and
// the groups reaching the second-best score are kept (ties included).
TEST(LLMRunnerExperts, GroupLimitedMaskKeepsTies) {
    LLMConfig config             = LLMConfig::preset(LLMArch::LLADA2_MOE);
    config.hidden_size           = 4;
    config.moe_intermediate_size = 2;
    config.num_experts           = 8;
    config.num_experts_per_tok   = 2;
    config.num_expert_groups     = 4;
    config.topk_expert_groups    = 2;
    config.num_shared_experts    = 0;
    struct Case {
        const char *       name;
        std::vector<float> scores;  // 8 experts, groups {0,1} {2,3} {4,5} {6,7}
        std::vector<bool>  kept;    // per group
    };
    // Worked sums for the first case: 0.3, 1.7, 0.6 and 0.75, so the second best is 0.75 and
    // groups 1 and 3 stay. In the tie the sums are 1.7, 0.9, 0.9 and 0.2 and three groups reach
    // 0.9. In the last, group 2 wins with 0.9 over 0.6, although its best single score is lower
    // than group 1's.
    const std::vector<Case> cases = {
        { "distinct", { 0.1f, 0.2f, 0.9f, 0.8f, 0.3f, 0.3f, 0.7f, 0.05f }, { false, true, false, true } },
        { "a tie with the second", { 0.9f, 0.8f, 0.5f, 0.4f, 0.4f, 0.5f, 0.1f, 0.1f }, { true, true, true, false } },
        { "all tied", { 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f }, { true, true, true, true } },
        { "the group's best pair, not its first", { 0.0f, 1.0f, 0.6f, 0.0f, 0.45f, 0.45f, 0.2f, 0.3f },
          { true, false, true, false } },
    };
    ExpertLayer       t;
    LLM::LLaDA2MoEMLP mlp(config);
    t.r->init(mlp, {}, "mlp");
    // Nothing is placed by name because the mask depends on the scores alone, not on the weights
    // of the layer.
    ASSERT_TRUE(t.r->place({}));
    // Each case is one column, so the four cases go through the layer as four tokens and must not
    // influence one another.
    dv::Tensor<float> scores({ 8, int64_t(cases.size()) });
    for (size_t i = 0; i < cases.size(); ++i) {
        std::copy(cases[i].scores.begin(), cases[i].scores.end(), scores.data() + i * 8);
    }
    auto y = t.r->run([&](DADERunnerContext * ctx) {
        return mlp.group_limited_mask(ctx, t.r->make_optional_input(scores), int64_t(cases.size()));
    });
    ASSERT_TRUE(y.has_value());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        for (int64_t e = 0; e < 8; ++e) {
            // The mask is added to the scores: 0 keeps an expert and a large negative number rules
            // it out. It is finite, unlike the attention masks, and the test pins the exact value.
            // Both experts of a group share its fate, hence e / 2.
            EXPECT_EQ((*y)[int64_t(i) * 8 + e], cases[i].kept[size_t(e / 2)] ? 0.0f : -1e30f) << "expert " << e;
        }
    }
}

// "bailing_moe"'s image router: an all-zero image mask routes exactly as
// the text router alone, an all-one mask exactly as the image router and
// its bias alone.
TEST(LLMRunnerExperts, BailingImageMaskPicksTheRouter) {
    LLMConfig config             = LLMConfig::preset(LLMArch::BAILING_MOE);
    config.hidden_size           = 16;
    config.moe_intermediate_size = 8;
    config.num_experts           = 8;
    config.num_experts_per_tok   = 2;
    config.num_expert_groups     = 4;
    config.topk_expert_groups    = 2;
    config.num_shared_experts    = 1;
    // The same layer and counts without an image router. It serves as the plain single-router
    // model that the two extreme masks have to reproduce.
    LLMConfig text               = config;
    text.arch                    = LLMArch::LLADA2_MOE;
    const int64_t T = 6;

    std::map<std::string, std::vector<float>> values;
    {
        // Built only to learn the names and shapes of the parameters. The values made from them
        // are then shared by all the runs below.
        ExpertLayer       probe;
        LLM::LLaDA2MoEMLP mlp(config);
        probe.r->init(mlp, {}, "mlp");
        for (const auto & [name, tensor] : probe.r->tensors) {
            std::vector<int64_t> ne;
            for (int d = 0; d < dade_n_dims(tensor); ++d) {
                ne.push_back(tensor->ne[d]);
            }
            values[name] = dv_fixture::fixture_values(
                { name, ne, name.find("bias") != std::string::npos ? dv_fixture::Fill::Bias : dv_fixture::Fill::Weight },
                7);
        }
    }
    const dv::Tensor<float> x = seeded({ 16, T }, 9);
    const auto run = [&](const LLMConfig & c, std::map<std::string, std::vector<float>> v, const dv::Tensor<float> & m) {
        ExpertLayer       t;
        LLM::LLaDA2MoEMLP mlp(c);
        t.r->init(mlp, {}, "mlp");
        // A text layer has no image router, so its two tensors are taken out before the values are
        // placed. The map is passed by value, which leaves the caller's copy complete.
        if (c.arch != LLMArch::BAILING_MOE) {
            v.erase("mlp.image_gate.weight");
            v.erase("mlp.image_gate.expert_bias");
        }
        EXPECT_TRUE(t.r->place(v));
        auto y = t.r->run([&](DADERunnerContext * ctx) {
            return mlp.forward(ctx, t.r->make_optional_input(x), m.empty() ? nullptr : t.r->make_optional_input(m));
        });
        return y.has_value() ? *y : dv::Tensor<float>();
    };
    const dv::Tensor<float> zeros({ T }, std::vector<float>(size_t(T), 0.0f));
    const dv::Tensor<float> ones({ T }, std::vector<float>(size_t(T), 1.0f));
    const dv::Tensor<float> as_text = run(text, values, {});
    auto image_values = values;
    // Moves the image router's weight and bias into the place of the text router, so a
    // single-router layer can give the expected result for the all-one mask.
    image_values["mlp.gate.weight"]      = values["mlp.image_gate.weight"];
    image_values["mlp.gate.expert_bias"] = values["mlp.image_gate.expert_bias"];
    const dv::Tensor<float> as_image = run(text, image_values, {});
    ASSERT_FALSE(as_text.empty());
    // Equality without tolerance: a token's mask value has to select one router's result, and no
    // trace of the other may remain in the sum.
    EXPECT_TRUE(dv_test::same_tensor(run(config, values, zeros), as_text));
    EXPECT_TRUE(dv_test::same_tensor(run(config, values, ones), as_image));
    // Guards the two checks above. If both routers led to the same output, the equalities would
    // hold even when the mask was ignored.
    EXPECT_FALSE(close(as_image, as_text, 1e-3));
}

// The whole "bailing_moe" model through forward_embeds with an image mask
// the test gives: text, image and mixed tokens against numpy.
TEST(LLMRunnerExperts, BailingThroughForwardEmbedsEqualsNumpy) {
    const LLMFixture f = dv_fixture::llm_expert_fixture("bailing_moe");
    Model            m(f, 81);
    const LLMConfig  config = expert_config_of(f, m.storage);
    const int64_t    T      = 8;
    // The model starts from these states and not from ids, so the same states go to the numpy
    // decoder through hidden_in.
    const dv::Tensor<float> hidden = seeded({ f.hidden_size, T }, 21);
    std::vector<Call>       calls;
    for (const auto & [name, mask] : std::vector<std::pair<std::string, std::vector<float>>>{
             { "text", std::vector<float>(size_t(T), 0.0f) },
             { "image", std::vector<float>(size_t(T), 1.0f) },
             { "mixed", { 0, 0, 1, 1, 1, 0, 1, 0 } } }) {
        Call c(name, {});
        c.hidden_in  = hidden;
        c.image_mask = dv::Tensor<float>({ T }, mask);
        calls.push_back(c);
    }
    const std::vector<dv::Tensor<float>> want = reference(m, config, calls);
    // Asserted because the loop below indexes the results without looking at their number.
    ASSERT_EQ(want.size(), calls.size());

    // Uses the model's backend, file and loader but not its runner, which is never built here.
    // Declared after m, it is destroyed first, while the backend still exists.
    block_test::BlockRunner r(m.cpu);
    LLM::TextModel          model(config, "llm.text");
    r.init(model, m.storage, P + ".model");
    ASSERT_TRUE(r.load(m.loader));
    const std::vector<int32_t> pos  = LLM::llm_positions(config, T, {});
    const std::vector<float>   mask = LLM::llm_attention_mask(config, T);
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(calls[i].name);
        auto y = r.run([&](DADERunnerContext * ctx) {
            dade_tensor * p = dade_new_tensor_1d(ctx->dade_ctx, DADE_TYPE_I32, int64_t(pos.size()));
            ctx->set_backend_tensor_data(p, pos.data());
            dade_tensor * am = dade_new_tensor_2d(ctx->dade_ctx, DADE_TYPE_F32, T, T);
            ctx->set_backend_tensor_data(am, mask.data());
            // The image mask is the argument before the two rotary tables; those stay null, so the
            // positions drive the built-in rotation.
            return model.forward_embeds(ctx, r.make_optional_input(hidden), p, am, {}, {}, nullptr, false,
                                        r.make_optional_input(calls[i].image_mask), nullptr, nullptr);
        });
        ASSERT_TRUE(y.has_value());
        EXPECT_TRUE(close(*y, want[i], 1e-4));
    }
}

// Element types of the expert tensors: the stored one while the rows fit
// its blocks, float otherwise or when the map lacks the tensor.
TEST(LLMRunnerExperts, ExpertsKeepTheirStoredType) {
    struct Case {
        const char * name;
        int64_t      width;  // intermediate size: the down projection's rows
        dade_type    stored;
        dade_type    gate_up, down;
    };
    // Quantised rows must consist of whole blocks. The gate and up rows are 64 wide in each case
    // and keep their type; the down rows are as wide as the intermediate size, and 48 does not
    // fill whole q8_0 blocks, so that tensor alone falls back to float. f16 has no such limit.
    const std::vector<Case> cases = {
        { "q8_0, rows of 64", 64, DADE_TYPE_Q8_0, DADE_TYPE_Q8_0, DADE_TYPE_Q8_0 },
        { "q8_0, down rows of 48", 48, DADE_TYPE_Q8_0, DADE_TYPE_Q8_0, DADE_TYPE_F32 },
        { "f16 fits any row", 48, DADE_TYPE_F16, DADE_TYPE_F16, DADE_TYPE_F16 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        LLMConfig config           = LLMConfig::preset(LLMArch::GPT_OSS_20B);
        config.hidden_size         = 64;
        config.intermediate_size   = c.width;
        config.num_experts         = 4;
        config.num_experts_per_tok = 2;
        const std::string p        = "mlp.";
        const TensorStorageMap map = dv_test::catalogue({
            { p + "router.weight", { 64, 4 }, c.stored },
            { p + "experts.gate_up_proj.weight", { 64, 2 * c.width, 4 }, c.stored },
            { p + "experts.down_proj.weight", { c.width, 64, 4 }, c.stored },
        });
        dade_init_params ip  = { size_t(1) << 20, nullptr, true };
        dade_context *   ctx = dade_init(ip);
        LLM::GPTOSSMLP   mlp(config);
        mlp.init(ctx, map, "mlp");
        // The fused layout is recognised by the name in the map; nothing in the configuration
        // announces it.
        EXPECT_TRUE(mlp.fused_gate_up);
        EXPECT_EQ(mlp.params.at("experts.gate_up_proj.weight")->type, c.gate_up);
        EXPECT_EQ(mlp.params.at("experts.down_proj.weight")->type, c.down);
        // The map has no entry for the bias, so it gets the float default.
        EXPECT_EQ(mlp.params.at("experts.gate_up_proj.bias")->type, DADE_TYPE_F32);
        EXPECT_EQ(mlp.params.at("router.weight")->type, c.stored);
        dade_free(ctx);
    }
    // the rule on its own: absent means float
    EXPECT_EQ(LLM::expert_storage_type(TensorStorageMap(), "x", 64), DADE_TYPE_F32);
}

// The full LLaDA2 counts on a name-and-shape map: 256 experts stored as
// [H, M x E] and [M, H x E] are accepted and created so; a stored tensor
// of another size refuses the model when the runner is built.
TEST(LLMRunnerExperts, FullCountsOnNameAndShapeMaps) {
    const LLMConfig preset = LLMConfig::preset(LLMArch::LLADA2_MOE);
    const int64_t   H = preset.hidden_size, M = preset.moe_intermediate_size, E = preset.num_experts;
    // The expected error text below contains this count literally, so another preset value should
    // stop the test here and not there.
    ASSERT_EQ(E, 256);
    const std::string p = P + ".model.layers.1.mlp.";
    // Produces a map in which only the size of the down projection varies, given as a total
    // element count and divided by M into rows. The router and the shared experts are not listed
    // and are still created from the configuration.
    const auto map = [&](int64_t down_elements) {
        return dv_test::catalogue({ { p + "experts.gate_up_proj.weight", { H, 2 * M * E } },
                                    { p + "experts.down_proj.weight", { M, down_elements / M } } });
    };
    dade_init_params ip = { size_t(64) << 20, nullptr, true };
    {
        dade_context *        ctx = dade_init(ip);
        LLM::TransformerBlock block(preset, 1);
        block.init(ctx, map(H * E * M), P + ".model.layers.1");
        auto * mlp = static_cast<LLM::LLaDA2MoEMLP *>(block.blocks.at("mlp").get());
        EXPECT_TRUE(mlp->fused_gate_up);
        const dade_tensor * gu = mlp->params.at("experts.gate_up_proj.weight");
        // The tensor is created with the two dimensions it is stored with. Splitting off the
        // expert dimension is left to the forward pass.
        EXPECT_EQ(dade_n_dims(gu), 2);
        EXPECT_EQ(gu->ne[1], 2 * M * E);
        const dade_tensor * down = mlp->params.at("experts.down_proj.weight");
        EXPECT_EQ(down->ne[0], M);
        EXPECT_EQ(down->ne[1], H * E);
        EXPECT_EQ(mlp->params.at("gate.weight")->ne[1], E);
        EXPECT_EQ(mlp->blocks.count("shared_experts"), 1u);
        dade_free(ctx);
    }
    {
        dade_context *        ctx = dade_init(ip);
        LLM::TransformerBlock block(preset, 1);
        try {
            // One expert too few, so the stored element count no longer equals M x H x 256.
            block.init(ctx, map(H * (E - 1) * M), P + ".model.layers.1");
            ADD_FAILURE() << "accepted";
        } catch (const BlockLoadError & e) {
            // The whole message is compared, so it has to name the tensor, the broken condition,
            // the stored count and the expected factors. Whoever loads a wrong file can then see
            // which of them is off.
            EXPECT_EQ(std::string(e.what()),
                      p + "experts.down_proj.weight: storage->second.nelements() == in_dim * out_dim * num_experts does "
                          "not hold (" + std::to_string(H * (E - 1) * M) + " elements, expected " + std::to_string(M) +
                          " x " + std::to_string(H) + " x 256)");
        }
        dade_free(ctx);
    }
}

// Counts that would end the process inside a forward refuse the layer at
// construction, naming the condition.
TEST(LLMRunnerExperts, BrokenCountsRefuseTheLayer) {
    struct Case {
        const char * name;
        LLMArch      arch;
        std::function<void(LLMConfig &)> change;
        std::string  condition;
    };
    const std::vector<Case> cases = {
        { "gpt_oss_20b without experts", LLMArch::GPT_OSS_20B, [](LLMConfig & c) { c.num_experts = 0; },
          "num_experts > 0 && num_experts_per_tok > 0" },
        { "gpt_oss_20b choosing none", LLMArch::GPT_OSS_20B, [](LLMConfig & c) { c.num_experts_per_tok = 0; },
          "num_experts > 0 && num_experts_per_tok > 0" },
        { "more chosen than experts", LLMArch::GPT_OSS_20B, [](LLMConfig & c) { c.num_experts_per_tok = 33; },
          "num_experts_per_tok <= num_experts" },
        { "no groups", LLMArch::LLADA2_MOE, [](LLMConfig & c) { c.num_expert_groups = 0; },
          "n_group > 0 && topk_group > 0 && num_experts % n_group == 0" },
        { "no kept groups", LLMArch::LLADA2_MOE, [](LLMConfig & c) { c.topk_expert_groups = 0; },
          "n_group > 0 && topk_group > 0 && num_experts % n_group == 0" },
        { "groups not dividing", LLMArch::BAILING_MOE, [](LLMConfig & c) { c.num_expert_groups = 7; },
          "n_group > 0 && topk_group > 0 && num_experts % n_group == 0" },
        { "more kept groups than groups", LLMArch::LLADA2_MOE, [](LLMConfig & c) { c.topk_expert_groups = 9; },
          "topk_group <= n_group" },
        { "groups of one expert", LLMArch::LLADA2_MOE, [](LLMConfig & c) { c.num_expert_groups = 256; },
          "num_experts / n_group >= 2" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        LLMConfig config = LLMConfig::preset(c.arch);
        c.change(config);
        try {
            // Layer 3 is an expert layer in all three presets used here. The refusal has to come
            // from the constructor, before any tensor is created.
            LLM::TransformerBlock block(config, 3);
            ADD_FAILURE() << "built";
        } catch (const LLM::LLMConfigError & e) {
            const std::string what = e.what();
            // Only the beginning of the message is compared, up to the opening bracket. The actual
            // numbers that follow it may vary from case to case.
            EXPECT_EQ(what.rfind("the expert layer is refused: its configuration breaks the condition \"" +
                                     c.condition + "\" (",
                                 0),
                      0u)
                << what;
        }
    }
    // through the runner: the caller gets the error, no layer is built
    LLMConfig config           = LLMConfig::preset(LLMArch::GPT_OSS_20B);
    // This constructor takes the configuration as given, so the stage range has to be filled in by
    // hand. The error arises while layer 0 is built, and a range without a layer would have
    // nothing to refuse.
    config.num_layers          = 1;
    config.num_experts_per_tok = 0;
    config.stage.num_layers    = 1;
    config.stage.layer_end     = 1;
    config.stage.owns_embed    = true;
    config.stage.owns_norm     = true;
    dade_backend_t cpu         = dv_backend_cpu_init();
    EXPECT_THROW(LLMRunner(config, cpu, {}, P, std::make_shared<dv_test::RecordingResidencyManager>()),
                 LLM::LLMConfigError);
    dade_backend_free(cpu);
}

// "bailing_moe" needs the image mask of its caller; x of a batch above one
// is refused by the delta rule. Both are preconditions of the callers.
TEST(LLMRunnerDeathTest, ExpertAndDeltaRulePreconditions) {
    LLMConfig config             = LLMConfig::preset(LLMArch::BAILING_MOE);
    config.hidden_size           = 8;
    config.moe_intermediate_size = 2;
    config.num_experts           = 8;
    config.num_experts_per_tok   = 2;
    config.num_expert_groups     = 4;
    config.topk_expert_groups    = 2;
    // The layer is set up inside the statement, so that it exists only in the process that ends.
    // The last argument of forward is the missing image mask.
    EXPECT_DEATH(
        {
            ExpertLayer       t;
            LLM::LLaDA2MoEMLP mlp(config);
            t.r->init(mlp, {}, "mlp");
            t.r->place({});
            const dv::Tensor<float> x({ 8, 2 });
            t.r->run([&](DADERunnerContext * ctx) { return mlp.forward(ctx, t.r->make_optional_input(x), nullptr); });
        },
        "image_mask != nullptr");
    LLMConfig q              = LLMConfig::preset(LLMArch::QWEN3_5);
    q.hidden_size            = 8;
    q.linear_head_dim        = 4;
    q.linear_num_key_heads   = 1;
    q.linear_num_value_heads = 2;
    // The input has 8 values, 3 tokens and a batch of 2 in its third dimension; the delta rule
    // takes one sequence at a time.
    EXPECT_DEATH(
        {
            ExpertLayer         t;
            LLM::Qwen35DeltaNet net(q);
            t.r->init(net, {}, "la");
            t.r->place({});
            const dv::Tensor<float> x({ 8, 3, 2 });
            t.r->run([&](DADERunnerContext * ctx) { return net.forward(ctx, t.r->make_optional_input(x)); });
        },
        "x->ne\\[2\\] == 1");
}

// -- the gated delta rule --

// The values of every parameter of a runner, by name.
std::map<std::string, std::vector<float>> param_values(LLMRunner & r) {
    std::map<std::string, dade_tensor *> tensors;
    r.get_param_tensors(tensors);
    std::map<std::string, std::vector<float>> out;
    for (const auto & [name, t] : tensors) {
        // The values are read out as floats, so the stored type has to be single precision for the
        // byte count and the numbers to be right.
        EXPECT_EQ(t->type, DADE_TYPE_F32) << name;
        std::vector<float> v(size_t(dade_nelements(t)));
        dade_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        out[name] = v;
    }
    return out;
}

// The converted layout of the native model: A = -exp(A_log), the kernel
// without its unit dimension, the norms stored with their plus-one, and
// the value heads reordered so that value head h' = i·nk + j, which the
// operator pairs with key head j, is native head j·r + i.
TEST(LLMRunnerDeltaNet, NativeAndConvertedLayoutsAgree) {
    const LLMFixture f = dv_fixture::llm_expert_fixture("qwen3.5");
    Model            native(f, 81);
    const LLMConfig  nc = expert_config_of(f, native.storage);
    native.build(nc);
    LLMConfig cc             = nc;
    // The two switches belong together: a converted file stores the norm weights with one already
    // added, so adding it again in the model would scale the states wrongly.
    cc.linear_attn_converted = true;
    cc.norm_add_one          = false;
    Model converted(f, 81);
    // The parameters are created but not loaded, because the file on disk has the native layout.
    // Memory is allocated by hand and filled from the converted values below. The buffer goes into
    // the model's weights member, so its destructor releases it.
    converted.runner = std::make_unique<LLMRunner>(cc, converted.cpu, converted.storage, P, converted.manager);
    std::map<std::string, dade_tensor *> tensors;
    converted.runner->get_param_tensors(tensors);
    converted.weights = dade_backend_alloc_ctx_tensors(converted.runner->params_ctx, converted.cpu);
    ASSERT_NE(converted.weights, nullptr);

    std::map<std::string, std::vector<float>> v  = param_values(*native.runner);
    const int64_t                             hd = nc.linear_head_dim, nk = nc.linear_num_key_heads;
    const int64_t                             nv = nc.linear_num_value_heads, r = nv / nk, W = nc.hidden_size;
    // Maps a converted head to its native one. With two key heads and two value heads for each,
    // the converted heads 0, 1, 2, 3 are the native heads 0, 2, 1, 3.
    const auto native_head = [&](int64_t h) { return (h % nk) * r + h / nk; };
    // rows of `width` values per head, heads in blocks of `rows_per_head`
    const auto permute_rows = [&](const std::vector<float> & src, int64_t first_row, int64_t rows_per_head,
                                  int64_t width) {
        // Starts from a copy, so the rows before first_row, such as the queries and keys, keep
        // their places and only the blocks of the value heads move.
        std::vector<float> out = src;
        for (int64_t h = 0; h < nv; ++h) {
            for (int64_t i = 0; i < rows_per_head * width; ++i) {
                out[size_t((first_row + h * rows_per_head) * width + i)] =
                    src[size_t((first_row + native_head(h) * rows_per_head) * width + i)];
            }
        }
        return out;
    };
    const std::string la = P + ".model.layers.0.linear_attn.";
    std::map<std::string, std::vector<float>> cv;
    for (const auto & [name, values] : v) {
        std::vector<float> x = values;
        if (name == la + "in_proj_qkv.weight") {
            // The rows hold queries, then keys, then values. Queries and keys take nk x hd rows
            // each, so the values begin at row 2 x 2 x 16 = 64.
            x = permute_rows(values, 2 * nk * hd, hd, W);
        } else if (name == la + "conv1d.weight") {
            // The convolution has one kernel per channel in the same order as the rows above, so
            // its value channels move with their heads.
            x = permute_rows(values, 2 * nk * hd, hd, nc.linear_conv_kernel);
        } else if (name == la + "in_proj_z.weight") {
            x = permute_rows(values, 0, hd, W);
        } else if (name == la + "in_proj_a.weight" || name == la + "in_proj_b.weight") {
            // One row per value head here, and the full width of inputs per row.
            x = permute_rows(values, 0, 1, W);
        } else if (name == la + "dt_bias") {
            x = permute_rows(values, 0, 1, 1);
        } else if (name == la + "A_log") {
            x = permute_rows(values, 0, 1, 1);
            for (float & a : x) {
                a = -std::exp(a);
            }
            cv[la + "A"] = x;
            // Leaves before the common assignment at the end of the loop, as this tensor is stored
            // under a new name and must not appear under the old one as well.
            continue;
        } else if (name == la + "out_proj.weight") {
            // columns: each output row holds nv blocks of hd inputs
            for (int64_t o = 0; o < W; ++o) {
                // The value heads are the inputs of this projection, so here the blocks move
                // within each row and not the rows themselves. Permuting only one side of the
                // layer would pair a head's output with another head's weights.
                for (int64_t h = 0; h < nv; ++h) {
                    for (int64_t d = 0; d < hd; ++d) {
                        x[size_t(o * nv * hd + h * hd + d)] = values[size_t(o * nv * hd + native_head(h) * hd + d)];
                    }
                }
            }
        } else if (name.size() > 11 && name.compare(name.size() - 11, 11, "norm.weight") == 0 &&
                   name != la + "norm.weight") {
            // Reached for names that end in "norm.weight", except the linear attention's own norm,
            // which has no plus-one in the native layout and is copied as it is.
            for (float & w : x) {
                w += 1.0f;
            }
        }
        cv[name] = x;
    }
    // Together with the lookups by name below, equal counts show that the conversion produced each
    // parameter of the converted model and none besides. A tensor left unset would otherwise hold
    // whatever the fresh buffer contained.
    ASSERT_EQ(cv.size(), tensors.size());
    for (const auto & [name, t] : tensors) {
        ASSERT_EQ(cv.count(name), 1u) << name;
        ASSERT_EQ(int64_t(cv[name].size()), dade_nelements(t)) << name;
        dade_backend_tensor_set(t, cv[name].data(), 0, cv[name].size() * sizeof(float));
    }
    // The native kernel has a unit dimension in addition; the values and their order are the same.
    EXPECT_EQ(dade_n_dims(tensors.at(la + "conv1d.weight")), 2);
    const Call call("c", ids_of(9, int(f.vocab_size)));
    EXPECT_TRUE(close(converted.run(call), native.run(call), 1e-5));
}

// Layer 0 (the linear one) alone: token t sees tokens 0 .. t only.
TEST(LLMRunnerDeltaNet, TokensSeeOnlyTheirPast) {
    const LLMFixture f = dv_fixture::llm_expert_fixture("qwen3.5");
    Model            m(f, 81);
    m.build(expert_config_of(f, m.storage));
    const auto state1 = [&](const std::vector<int> & ids) {
        Call c("c", dv::Tensor<int>({ int64_t(ids.size()) }, ids));
        // State 1 is the output of layer 0, so the full attention of layer 1 has no part in the
        // result.
        c.out_layers = { 1 };
        return m.run(c);
    };
    const int64_t W    = f.hidden_size;
    const auto    base = state1({ 5, 9, 13, 17, 21, 25 });
    const auto    late = state1({ 5, 9, 13, 40, 41, 42 });  // tokens 3.. changed
    const auto    mid  = state1({ 5, 60, 13, 17, 21, 25 });  // token 1 changed
    ASSERT_EQ(base.numel(), 6 * W);
    const auto token_equal = [&](const dv::Tensor<float> & a, const dv::Tensor<float> & b, int64_t t) {
        for (int64_t i = 0; i < W; ++i) {
            // A mixed bound: relative for large values and absolute near zero. It is loose enough
            // for rounding and far below the effect of a changed token.
            if (std::fabs(a[t * W + i] - b[t * W + i]) > 1e-6f * (1.0f + std::fabs(b[t * W + i]))) {
                return false;
            }
        }
        return true;
    };
    for (int64_t t = 0; t < 3; ++t) {
        EXPECT_TRUE(token_equal(late, base, t)) << "token " << t;
    }
    // The counterpart of the loop above. If the changed token did not alter its own output, the
    // equality of the earlier ones would say nothing about causality.
    EXPECT_FALSE(token_equal(late, base, 3));
    EXPECT_TRUE(token_equal(mid, base, 0));
    EXPECT_FALSE(token_equal(mid, base, 1));
    // Token 2 is unchanged itself, so a difference here shows that the layer carries the past
    // forward.
    EXPECT_FALSE(token_equal(mid, base, 2));
}

// Zero queries and keys (their rows of in_proj_qkv zero) stay finite: the
// normalisation divides by sqrt(0 + 1e-6).
TEST(LLMRunnerDeltaNet, ZeroQueriesAndKeysStayFinite) {
    LLMConfig config              = LLMConfig::preset(LLMArch::QWEN3_5);
    config.hidden_size            = 16;
    config.linear_head_dim        = 8;
    config.linear_num_key_heads   = 1;
    config.linear_num_value_heads = 2;
    // Both layouts are run, since they bring their decay parameter in different forms.
    for (const bool converted : { false, true }) {
        SCOPED_TRACE(converted ? "converted" : "native");
        config.linear_attn_converted = converted;
        ExpertLayer         t;
        LLM::Qwen35DeltaNet net(config);
        t.r->init(net, {}, "la");
        std::map<std::string, std::vector<float>> values;
        for (const auto & [name, tensor] : t.r->tensors) {
            std::vector<int64_t> ne;
            for (int d = 0; d < dade_n_dims(tensor); ++d) {
                ne.push_back(tensor->ne[d]);
            }
            values[name] = dv_fixture::fixture_values({ name, ne, dv_fixture::Fill::Weight }, 4);
        }
        std::vector<float> & qkv = values["la.in_proj_qkv.weight"];
        // One key head of 8 gives 8 query rows and 8 key rows of 16 inputs each, the first 256
        // values. The value rows after them stay random, so the output is not trivially zero.
        std::fill(qkv.begin(), qkv.begin() + 2 * 8 * 16, 0.0f);  // the query and key rows
        ASSERT_TRUE(t.r->place(values));
        const dv::Tensor<float> x = seeded({ 16, 5, 1 }, 2);
        auto y = t.r->run([&](DADERunnerContext * ctx) { return net.forward(ctx, t.r->make_optional_input(x)); });
        ASSERT_TRUE(y.has_value());
        ASSERT_EQ(y->numel(), 16 * 5);
        for (int64_t i = 0; i < y->numel(); ++i) {
            ASSERT_TRUE(std::isfinite((*y)[i])) << i;
        }
    }
}

// Split equals whole with the expert and linear-attention layers: stages
// over their own files, the configuration through the seam.
TEST(LLMRunnerStages, ExpertAndLinearStagesSplitEqualsWhole) {
    for (const std::string arch : { "gpt_oss_20b", "qwen3.5" }) {
        SCOPED_TRACE(arch);
        const LLMFixture f = dv_fixture::llm_expert_fixture(arch);
        LLMFixture       a = f, b = f;
        // Splits after layer 0. For qwen3.5 this puts the linear layer in the first stage and the
        // full one in the second.
        a.layer_end        = 1;
        a.norm             = false;
        b.layer_begin      = 1;
        b.embed            = false;
        // The same seed for the three files, so that the stages hold the same weights as the
        // whole.
        Model     whole(f, 81), first(a, 81), second(b, 81);
        LLMConfig c = expert_config_of(f, whole.storage);
        whole.build(c);
        LLM::LLMStageSpec s;
        s.enabled    = true;
        s.num_layers = f.num_layers;
        // Both start from the whole model's configuration and so inherit the reduced expert
        // counts, which the stage files alone would not give.
        LLMConfig c1 = c, c2 = c;
        // The shared stage description is assigned first and the individual fields after it; the
        // other way round the assignment would wipe them.
        c1.stage = s;
        c1.stage.layer_end  = 1;
        c1.stage.owns_embed = true;
        c2.stage = s;
        c2.stage.layer_begin  = 1;
        c2.stage.layer_end    = f.num_layers;
        c2.stage.owns_norm    = true;
        c2.stage.owns_context = true;
        first.build(c1);
        second.build(c2);
        const dv::Tensor<int>   ids = ids_of(8, int(f.vocab_size));
        const dv::Tensor<float> mid = first.run(Call("first", ids));
        // The second stage gets no ids, only the first stage's raw output, and applies the final
        // norm. Compared at 1e-6 because the arithmetic is the same and is only cut in two.
        EXPECT_TRUE(close(second.run(Call("second", {}), mid), whole.run(Call("whole", ids)), 1e-6));
    }
}

} // namespace test_llm_runner
