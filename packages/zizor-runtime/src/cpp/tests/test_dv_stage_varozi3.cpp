// Varozi3-Nano's stage models and adapters.
//
// The models run over the fixture writer's "varozi3-nano" set (hidden 256,
// 2 query heads and 1 key/value head of 128, feed-forward 512, 36 layers)
// against the numpy model, durora-vodizodaz.ara/tests/reference/
// varozi3_reference.py, reading the same file: the text stage's hidden state,
// rotated keys and values per layer; the generation stage's velocity and
// sound velocity with text keys and values in front, its rotary table, its
// padding of odd latents and its query blocks. One-token and binding-limit
// cases run at the released widths on a data-less catalogue. The adapters:
// every refusal of plan and of a call in one table, the prefixes a stage
// leaves to others, its shape members, the hop size, the sound extra, and
// the prompt template on the formatted text.
#include "dv_stage_varozi3.h"

#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "recording_residency.h"
#include "tensor_catalogue.h"

#include "core/dade_extend_backend.h"
#include "model_loader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <tuple>

namespace {

using zedudud::Varozi3Conditioner;
using zedudud::Varozi3Denoiser;

constexpr int64_t kHidden = 256;

Varozi3::Dims tiny_dims() {
    Varozi3::Dims d;
    d.hidden   = kHidden;
    d.heads    = 2;
    d.kv_heads = 1;
    d.ffn      = 512;
    return d;
}

// The set, written once for the whole program.
const std::string & fixture_dir() {
    static block_test::TempDir dir;
    static const bool          written = [] {
        std::string error;
        EXPECT_TRUE(dv_fixture::write_fixture_set("varozi3-nano", dir.path, &error)) << error;
        return true;
    }();
    (void) written;
    return dir.path;
}

std::string te_path() { return fixture_dir() + "/varozi3-nano-te.safetensors"; }
std::string dit_path() { return fixture_dir() + "/varozi3-nano-dit.safetensors"; }

dv::Tensor<float> random_tensor(std::vector<int64_t> shape, uint32_t seed, float scale = 1.0f) {
    int64_t n = 1;
    for (int64_t e : shape) {
        n *= e;
    }
    std::mt19937                          rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float>                    v(static_cast<size_t>(n));
    for (float & x : v) {
        x = u(rng);
    }
    return dv::Tensor<float>(std::move(shape), std::move(v));
}

// A runner over a weight file (or a catalogue without data) on the CPU.
template <class Runner> struct Loaded {
    dade_backend_t                                      cpu     = dv_backend_cpu_init();
    std::shared_ptr<dv_test::RecordingResidencyManager> manager = std::make_shared<dv_test::RecordingResidencyManager>();
    std::shared_ptr<Runner>                             runner;
    dade_backend_buffer_t                               weights = nullptr;

    template <class Spec> Loaded(const std::string & path, const TensorStorageMap * catalogue, const char * prefix,
                                 const Spec & spec) {
        ModelLoader loader;
        if (catalogue == nullptr) {
            EXPECT_TRUE(loader.init_from_file(path, ""));
        }
        const TensorStorageMap & map = catalogue ? *catalogue : loader.tensor_storage_map;
        runner                       = std::make_shared<Runner>(cpu, map, prefix, manager, spec);
        manager->register_context(runner->params_ctx);
        std::map<std::string, dade_tensor *> params;
        runner->get_param_tensors(params, prefix);
        weights = dade_backend_alloc_ctx_tensors(runner->params_ctx, cpu);
        dade_backend_buffer_set_usage(weights, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        if (catalogue == nullptr) {
            EXPECT_TRUE(loader.load_tensors(params, {}, false));
        }
    }
    ~Loaded() {
        runner->runner_end();
        runner.reset();
        dade_backend_buffer_free(weights);
        dade_backend_free(cpu);
    }
    Loaded(const Loaded &)             = delete;
    Loaded & operator=(const Loaded &) = delete;
};

using TextRun = Loaded<Varozi3::TextRunner>;
using GenRun  = Loaded<Varozi3::GenRunner>;

Varozi3::TextStageSpec text_spec(int64_t first, int64_t end, bool embed) {
    Varozi3::TextStageSpec s;
    s.first      = first;
    s.end        = end;
    s.owns_embed = embed;
    s.dims       = tiny_dims();
    return s;
}

Varozi3::GenStageSpec gen_spec(int64_t first, int64_t end, bool embedders, bool final_layer) {
    Varozi3::GenStageSpec s;
    s.first       = first;
    s.end         = end;
    s.embedders   = embedders;
    s.final_layer = final_layer;
    s.dims        = tiny_dims();
    return s;
}

// Largest |a - b| / max(1, |b|) over equal shapes.
double rel_error(const dv::Tensor<float> & a, const dv::Tensor<float> & b) {
    EXPECT_EQ(a.shape(), b.shape());
    if (a.shape() != b.shape()) {
        return 1e9;
    }
    double e = 0;
    for (int64_t i = 0; i < a.numel(); ++i) {
        e = std::max(e, std::abs(double(a[i]) - double(b[i])) / std::max(1.0, std::abs(double(b[i]))));
    }
    return e;
}

double max_abs(const dv::Tensor<float> & a) {
    double m = 0;
    for (int64_t i = 0; i < a.numel(); ++i) {
        m = std::max(m, std::abs(double(a[i])));
    }
    return m;
}

std::string write_inputs(const std::string & name, const std::vector<block_test::FileWeight> & inputs) {
    const std::string path = fixture_dir() + "/" + name + ".safetensors";
    EXPECT_TRUE(block_test::write_weights(path, block_test::WeightFormat::SAFETENSORS, inputs));
    return path;
}

// numpy's text stage over the same file.
dv_test::RefCase numpy_text(const std::string & inputs, int64_t first, int64_t end, bool embed) {
    auto cases = dv_test::reference_cases("varozi3_reference.py", "text '" + te_path() + "' '" + inputs + "' " +
                                                                      std::to_string(first) + " " + std::to_string(end) +
                                                                      (embed ? " 1" : " 0"));
    EXPECT_EQ(cases.size(), 1u);
    return cases.empty() ? dv_test::RefCase() : cases[0];
}

// ---- the text stage ---------------------------------------------------------

TEST(Varozi3Text, LayersTwelveToTwentyFourFromAHiddenStateEqualNumpy) {
    TextRun                     t(te_path(), nullptr, "text_encoders.llm", text_spec(12, 24, false));
    const dv::Tensor<float>     hidden = random_tensor({ kHidden, 7, 1 }, 3);  // a third extent of 1 is one sequence
    Varozi3::TextRunner::Result r;
    ASSERT_TRUE(t.runner->compute(2, {}, hidden, &r));
    ASSERT_EQ(r.keys.size(), 12u);
    ASSERT_EQ(r.values.size(), 12u);
    const dv::Tensor<float> flat({ kHidden, 7 }, hidden.values());
    const dv_test::RefCase  ref = numpy_text(write_inputs("text-hidden", { { "hidden", DADE_TYPE_F32, flat } }), 12, 24,
                                             false);
    EXPECT_LT(rel_error(r.hidden, ref.tensor("hidden")), 1e-4);
    EXPECT_GT(max_abs(r.hidden), 0.5);
    for (size_t i = 0; i < 12; ++i) {
        // the first entry is layer 12's: numpy's layer 12 key
        EXPECT_EQ(r.keys[i].shape(), (std::vector<int64_t>{ 128, 7, 1 }));
        EXPECT_EQ(r.values[i].shape(), (std::vector<int64_t>{ 128, 1, 7 }));
        EXPECT_LT(rel_error(r.keys[i], ref.tensor("k." + std::to_string(i))), 1e-4) << i;
        EXPECT_LT(rel_error(r.values[i], ref.tensor("v." + std::to_string(i))), 1e-4) << i;
    }
    EXPECT_STREQ(t.runner->attention_path, "chunked");
    // with flash attention asked for, the CPU runs its node (keys and values
    // in half precision there)
    t.runner->flash_attn_enabled = true;
    Varozi3::TextRunner::Result f;
    ASSERT_TRUE(t.runner->compute(2, {}, hidden, &f));
    EXPECT_STREQ(t.runner->attention_path, "flash");
    EXPECT_LT(rel_error(f.hidden, ref.tensor("hidden")), 2e-2);
}

TEST(Varozi3Text, TokenIdsThroughTheEmbeddingEqualNumpy) {
    TextRun                     t(te_path(), nullptr, "text_encoders.llm", text_spec(0, 2, true));
    const std::vector<int32_t>  ids = { 9707, 151644, 3, 151935, 0, 151645, 151652 };
    Varozi3::TextRunner::Result r;
    ASSERT_TRUE(t.runner->compute(2, ids, {}, &r));
    std::vector<float> as_floats(ids.begin(), ids.end());
    const dv_test::RefCase ref = numpy_text(
        write_inputs("text-ids", { { "ids", DADE_TYPE_F32, dv::Tensor<float>({ 7 }, as_floats) } }), 0, 2, true);
    EXPECT_LT(rel_error(r.hidden, ref.tensor("hidden")), 1e-4);
    EXPECT_LT(rel_error(r.keys[1], ref.tensor("k.1")), 1e-4);
    EXPECT_LT(rel_error(r.values[1], ref.tensor("v.1")), 1e-4);
    // the table the graph read: token i turns every slot by i times its frequency
    ASSERT_EQ(t.runner->rope_table.size(), 7u * 256u);
    const float theta = 6.0f * float(std::pow(5000000.0, -5.0 / 64.0));
    EXPECT_FLOAT_EQ(t.runner->rope_table[6 * 256 + 5 * 4 + 2], float(std::sin(double(theta))));
    // the mask: key above query is -inf
    EXPECT_TRUE(std::isinf(t.runner->mask.data()[0 * 7 + 1]));
    EXPECT_EQ(t.runner->mask.data()[1 * 7 + 0], 0.0f);
}

TEST(Varozi3Text, TwoThousandAndFortyNineTokensRunTheFeedForwardInTwoBlocksAndEqualTheUnsplitModel) {
    TextRun                     t(te_path(), nullptr, "text_encoders.llm", text_spec(30, 31, false));
    const dv::Tensor<float>     hidden = random_tensor({ kHidden, 2049 }, 4);
    Varozi3::TextRunner::Result r;
    ASSERT_TRUE(t.runner->compute(3, {}, hidden, &r));
    const dv_test::RefCase ref = numpy_text(write_inputs("text-2049", { { "hidden", DADE_TYPE_F32, hidden } }), 30, 31,
                                            false);
    EXPECT_LT(rel_error(r.hidden, ref.tensor("hidden")), 1e-4);
    EXPECT_LT(rel_error(r.values[0], ref.tensor("v.0")), 1e-4);
}

// The graph a block builds over n tokens, in a context without data: how
// many nodes of op it holds.
struct NodeCount {
    dade_backend_t cpu = dv_backend_cpu_init();
    dade_context * ctx = nullptr;
    NodeCount() {
        dade_init_params p = { 64 * 1024 * 1024, nullptr, true };
        ctx                = dade_init(p);
    }
    ~NodeCount() {
        dade_free(ctx);
        dade_backend_free(cpu);
    }
    DADERunnerContext context() {
        DADERunnerContext rc;
        rc.dade_ctx = ctx;
        rc.backend  = cpu;
        return rc;
    }
    int count(dade_tensor * out, dade_op op) {
        dade_cgraph * gf = dade_new_graph_custom(ctx, 65536, false);
        dade_build_forward_expand(gf, out);
        int n = 0;
        for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
            n += dade_graph_node(gf, i)->op == op;
        }
        return n;
    }
};

TEST(Varozi3Text, TheFeedForwardAndTheQueriesRunInBlocksOf2048Tokens) {
    const TensorStorageMap none;
    for (int64_t n : { 1, 2048, 2049, 4097 }) {
        const int blocks = int((n + 2047) / 2048);
        {
            NodeCount g;
            Linear    gate(8, 16, false), up(8, 16, false), down(16, 8, false);
            gate.init(g.ctx, none, "g");
            up.init(g.ctx, none, "u");
            down.init(g.ctx, none, "d");
            DADERunnerContext rc = g.context();
            dade_tensor *     y  = Varozi3::swiglu_mlp(&rc, gate, up, down, dade_new_tensor_2d(g.ctx, DADE_TYPE_F32, 8, n));
            EXPECT_EQ(y->ne[1], n);
            EXPECT_EQ(g.count(y, DADE_OP_MUL_MAT), 3 * blocks) << n;
        }
        {
            NodeCount         g;
            Varozi3::GenLayer layer(tiny_dims());
            layer.init(g.ctx, none, "l");
            DADERunnerContext rc = g.context();
            dade_tensor *     y  = layer.forward(&rc, dade_new_tensor_2d(g.ctx, DADE_TYPE_F32, kHidden, n),
                                                 dade_new_tensor_4d(g.ctx, DADE_TYPE_F32, 2, 2, 64, n),
                                                 dade_new_tensor_3d(g.ctx, DADE_TYPE_F32, 128, 3, 1),
                                                 dade_new_tensor_3d(g.ctx, DADE_TYPE_F32, 128, 1, 3),
                                                 Varozi3::AttentionBudget());
            EXPECT_EQ(y->ne[1], n);
            // one softmax per query block; the keys and values projected once
            EXPECT_EQ(g.count(y, DADE_OP_SOFT_MAX), blocks) << n;
        }
    }
}

// The released widths, one layer on a catalogue without data (F16 matrices).
TensorStorageMap full_width_layer(int64_t i) {
    const std::string p = "text_encoders.llm.model.layers." + std::to_string(i) + ".";
    return dv_test::catalogue({ { p + "self_attn.q_proj.weight", { 4096, 4096 }, DADE_TYPE_F16 },
                                { p + "self_attn.k_proj.weight", { 4096, 1024 }, DADE_TYPE_F16 },
                                { p + "self_attn.v_proj.weight", { 4096, 1024 }, DADE_TYPE_F16 },
                                { p + "self_attn.o_proj.weight", { 4096, 4096 }, DADE_TYPE_F16 },
                                { p + "mlp.gate_proj.weight", { 4096, 12288 }, DADE_TYPE_F16 },
                                { p + "mlp.up_proj.weight", { 4096, 12288 }, DADE_TYPE_F16 },
                                { p + "mlp.down_proj.weight", { 12288, 4096 }, DADE_TYPE_F16 } });
}

TEST(Varozi3Text, OneTokenAtTheReleasedWidthsAndTheBindingLimit) {
    const TensorStorageMap map = full_width_layer(35);
    Varozi3::TextStageSpec spec;
    spec.first = 35;
    spec.owns_embed = 0;
    std::string   error;
    Varozi3::Dims settled = tiny_dims();
    ASSERT_TRUE(Varozi3::settle_text_dims(map, "text_encoders.llm", 35, settled, error)) << error;
    EXPECT_EQ((std::vector<int64_t>{ settled.hidden, settled.heads, settled.kv_heads, settled.ffn }),
              (std::vector<int64_t>{ 4096, 32, 8, 12288 }));
    TextRun t("", &map, "text_encoders.llm", spec);
    t.runner->budget.binding_limit = 16384;  // exactly one token's residual stream
    Varozi3::TextRunner::Result r;
    ASSERT_TRUE(t.runner->compute(3, {}, random_tensor({ 4096, 1 }, 5), &r));
    EXPECT_EQ(r.hidden.shape(), (std::vector<int64_t>{ 4096, 1 }));
    ASSERT_EQ(r.keys.size(), 1u);
    EXPECT_EQ(r.keys[0].shape(), (std::vector<int64_t>{ 128, 1, 8 }));
    EXPECT_EQ(r.values[0].shape(), (std::vector<int64_t>{ 128, 8, 1 }));
    EXPECT_EQ(t.runner->rope_table.size(), 256u);
    ASSERT_EQ(t.runner->mask.numel(), 1);
    EXPECT_EQ(t.runner->mask.data()[0], 0.0f);

    dv_test::LogCapture log;
    t.runner->budget.binding_limit = 16383;
    EXPECT_FALSE(t.runner->compute(3, {}, random_tensor({ 4096, 1 }, 5), &r));
    t.runner->budget.binding_limit = 128 * 16384 - 1;
    EXPECT_FALSE(t.runner->compute(3, {}, random_tensor({ 4096, 128 }, 5), &r));
    EXPECT_EQ(log.at(DV_LOG_ERROR),
              (std::vector<std::string>{ "Varozi3 text stage: a 1-token prompt's hidden state is 0 MB and this device "
                                         "binds at most 0 MB per tensor",
                                         "Varozi3 text stage: a 128-token prompt's hidden state is 2 MB and this "
                                         "device binds at most 1 MB per tensor" }));
}

TEST(Varozi3Text, RefusalsAreLoggedBeforeAnyGraph) {
    TextRun                     owns(te_path(), nullptr, "text_encoders.llm", text_spec(0, 1, true));
    TextRun                     cont(te_path(), nullptr, "text_encoders.llm", text_spec(1, 2, false));
    Varozi3::TextRunner::Result r;
    dv_test::LogCapture         log;
    EXPECT_FALSE(owns.runner->compute(1, {}, {}, &r));
    EXPECT_FALSE(owns.runner->compute(1, { 1, 2 }, random_tensor({ kHidden, 2 }, 1), &r));
    EXPECT_FALSE(cont.runner->compute(1, {}, {}, &r));
    EXPECT_FALSE(cont.runner->compute(1, {}, random_tensor({ kHidden - 1, 2 }, 1), &r));
    EXPECT_FALSE(cont.runner->compute(1, {}, random_tensor({ kHidden * 2 }, 1), &r));
    EXPECT_FALSE(cont.runner->compute(1, {}, random_tensor({ kHidden, 2, 2 }, 1), &r));  // two sequences
    // refused before the [L, L] mask (a gibibyte past this length) exists
    EXPECT_FALSE(cont.runner->compute(1, {}, dv::Tensor<float>({ kHidden, 16385 }), &r));
    EXPECT_EQ(cont.runner->mask.numel(), 0);
    const std::string ids    = "Varozi3 text stage: needs token ids and no hidden state";
    const std::string hidden = "Varozi3 text stage: needs a [4096, L] hidden state";
    EXPECT_EQ(log.at(DV_LOG_ERROR),
              (std::vector<std::string>{ ids, ids, hidden, hidden, hidden, hidden,
                                         "Varozi3 text stage: a 16385-token prompt is longer than the 16384 tokens "
                                         "one stage call takes" }));
}

// ---- the generation stage -----------------------------------------------------

struct GenCase {
    const char * name;
    int64_t      w, h, t, clean, sound, text;
    float        fps;
};

// Random K/V constants [128, n_t, 1] and [128, 1, n_t] for layers [first, end).
void random_constants(int64_t layers, int64_t n_t, std::vector<dv::Tensor<float>> & k,
                      std::vector<dv::Tensor<float>> & v) {
    for (int64_t i = 0; i < layers; ++i) {
        k.push_back(random_tensor({ 128, n_t, 1 }, uint32_t(100 + i), 2.0f));
        v.push_back(random_tensor({ 128, 1, n_t }, uint32_t(200 + i)));
    }
}

dv_test::RefCase numpy_gen(const std::string & name, const Varozi3::GenStageSpec & s, const GenCase & c,
                           const std::vector<block_test::FileWeight> & inputs, float timestep) {
    char tail[256];
    snprintf(tail, sizeof tail, " %lld %lld %d %d %lld %lld %lld %lld %lld %lld %.9g %.9g", (long long) s.first,
             (long long) s.end, int(s.embedders), int(s.final_layer), (long long) c.w, (long long) c.h,
             (long long) c.t, (long long) c.clean, (long long) c.sound, (long long) c.text, double(c.fps),
             double(timestep));
    auto cases = dv_test::reference_cases("varozi3_reference.py",
                                          "gen '" + dit_path() + "' '" + write_inputs(name, inputs) + "'" + tail);
    EXPECT_EQ(cases.size(), 1u);
    return cases.empty() ? dv_test::RefCase() : cases[0];
}

TEST(Varozi3Gen, VelocityAndSoundEqualNumpy) {
    const GenCase cases[] = {
        { "odd latent, a clean frame of five, sound", 5, 3, 5, 1, 3, 4, 24.0f },
        { "one frame, no sound", 2, 2, 1, 0, 0, 3, 16.0f },
        { "one sound token", 3, 4, 2, 0, 1, 2, 16.0f },
    };
    GenRun g(dit_path(), nullptr, "model.diffusion_model", gen_spec(0, 3, true, true));
    for (const GenCase & c : cases) {
        SCOPED_TRACE(c.name);
        // the rest of the stack: layers [0, 3) with the embedders and the final layer
        std::vector<dv::Tensor<float>> k, v;
        random_constants(3, c.text, k, v);
        const dv::Tensor<float> x     = random_tensor({ c.w, c.h, c.t, 48 }, 7);
        const dv::Tensor<float> sound = c.sound ? random_tensor({ c.sound, 64 }, 8) : dv::Tensor<float>();
        const Varozi3::GenGeometry geometry{ c.w, c.h, c.t, c.clean, c.sound, c.text, c.fps };
        Varozi3::GenRunner::Result r;
        ASSERT_TRUE(g.runner->compute(2, geometry, x, sound, {}, k, v, 640.0f, &r));
        std::vector<block_test::FileWeight> in = { { "x", DADE_TYPE_F32, x } };
        if (c.sound) {
            in.push_back({ "sound", DADE_TYPE_F32, sound });
        }
        for (size_t i = 0; i < k.size(); ++i) {
            in.push_back({ "k." + std::to_string(i), DADE_TYPE_F32, k[i] });
            in.push_back({ "v." + std::to_string(i), DADE_TYPE_F32, v[i] });
        }
        const dv_test::RefCase ref = numpy_gen("gen-case", g.runner->model.spec, c, in, 640.0f);
        EXPECT_LT(rel_error(r.main, ref.tensor("out")), 1e-4);
        EXPECT_GT(max_abs(r.main), 0.1);
        if (c.sound) {
            EXPECT_LT(rel_error(r.sound, ref.tensor("sound")), 1e-4);
        } else {
            EXPECT_TRUE(r.sound.empty());
        }
        // the clean frames stay zero
        const int64_t frame = c.w * c.h;
        for (int64_t ch = 0; ch < 48; ++ch) {
            for (int64_t t = 0; t < c.clean; ++t) {
                for (int64_t i = 0; i < frame; ++i) {
                    ASSERT_EQ(r.main.data()[(ch * c.t + t) * frame + i], 0.0f);
                }
            }
        }
    }
}

TEST(Varozi3Gen, TwoThousandAndFortyNineTokensInTwoQueryBlocksEqualTheUnsplitModel) {
    // 2 x 2 latents are one token a frame: 2049 frames, 2049 tokens
    const GenCase c = { "2049 tokens", 2, 2, 2049, 0, 0, 3, 24.0f };
    GenRun        g(dit_path(), nullptr, "model.diffusion_model", gen_spec(0, 1, true, false));
    std::vector<dv::Tensor<float>> k, v;
    random_constants(1, c.text, k, v);
    const dv::Tensor<float>    x = random_tensor({ 2, 2, 2049, 48 }, 9);
    Varozi3::GenRunner::Result r;
    ASSERT_TRUE(g.runner->compute(3, { 2, 2, 2049, 0, 0, 3, 24.0f }, x, {}, {}, k, v, 10.0f, &r));
    EXPECT_EQ(r.main.shape(), (std::vector<int64_t>{ kHidden, 2049 }));
    const dv_test::RefCase ref = numpy_gen("gen-2049", g.runner->model.spec, c,
                                           { { "x", DADE_TYPE_F32, x }, { "k.0", DADE_TYPE_F32, k[0] },
                                             { "v.0", DADE_TYPE_F32, v[0] } },
                                           10.0f);
    // numpy runs all 2049 queries as one block
    EXPECT_LT(rel_error(r.main, ref.tensor("out")), 1e-4);
}

TEST(Varozi3Gen, RotaryTableOfTheDocumentedCoordinates) {
    // (t, h, w) of a token, through slots 0 (t), 1 (h) and 2 (w)
    auto angle_of = [](const std::vector<float> & table, int64_t token, int slot) {
        return table[size_t(token * 256 + slot * 4 + 2)];  // sin
    };
    auto sin_at = [](float p, int slot) {
        return float(std::sin(double(p * float(std::pow(5000000.0, -double(slot) / 64.0)))));
    };
    struct Case {
        const char *        name;
        Varozi3::GenGeometry g;
        int64_t              token;
        float                t, h, w;
    } cases[] = {
        { "one frame: fps does not matter", { 4, 4, 1, 0, 0, 7, 1.0f }, 3, 15007.0f, 1.0f, 1.0f },
        { "21 frames at 24 fps: frame i at i + c", { 2, 2, 21, 0, 0, 7, 24.0f }, 20, 15027.0f, 0.0f, 0.0f },
        { "21 frames at 16 fps: 1.5 i + c", { 2, 2, 21, 0, 0, 7, 16.0f }, 20, 15037.0f, 0.0f, 0.0f },
        { "one sound token at c", { 2, 2, 1, 0, 1, 7, 24.0f }, 1, 15007.0f, 0.0f, 0.0f },
        { "sound token 25 of 30 at 24 + c", { 2, 2, 1, 0, 30, 7, 24.0f }, 26, 15031.0f, 0.0f, 0.0f },
        { "row and column of a 5 x 3 frame", { 5, 3, 2, 0, 0, 7, 24.0f }, 6 + 5, 15008.0f, 1.0f, 2.0f },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> table = Varozi3::gen_rope(c.g);
        int64_t P = 0, V = 0, CP = 0, N = 0;
        ASSERT_TRUE(c.g.counts(P, V, CP, N));
        ASSERT_EQ(table.size(), size_t(N * 256));
        EXPECT_NEAR(angle_of(table, c.token, 0), sin_at(c.t, 0), 2e-3);  // t's float spacing is 1e-3
        EXPECT_FLOAT_EQ(angle_of(table, c.token, 60), sin_at(c.t, 60));
        EXPECT_FLOAT_EQ(angle_of(table, c.token, 1), sin_at(c.h, 1));
        EXPECT_FLOAT_EQ(angle_of(table, c.token, 2), sin_at(c.w, 2));
    }
}

TEST(Varozi3Gen, OddLatentsPadToWholePatchesAndUnpatchifyDropsThePadding) {
    const Varozi3::GenGeometry g{ 5, 3, 2, 0, 0, 1, 24.0f };
    int64_t                    P = 0, V = 0, CP = 0, N = 0;
    ASSERT_TRUE(g.counts(P, V, CP, N));
    EXPECT_EQ(P, 6);
    const dv::Tensor<float>  x       = random_tensor({ 5, 3, 2, 48 }, 11);
    const std::vector<float> patches = Varozi3::patchify(x, g);
    ASSERT_EQ(patches.size(), size_t(V * 192));
    // token (t 1, row 1, column 2): its pixel column 5 and row 3 are padding
    const size_t token = size_t((1 * 2 + 1) * 3 + 2) * 192;
    for (int64_t f = 0; f < 192; ++f) {
        const int64_t dy = f / 96, dx = f / 48 % 2, ch = f % 48;
        const float   want = dx == 0 && dy == 0 ? x.data()[((ch * 2 + 1) * 3 + 2) * 5 + 4] : 0.0f;
        ASSERT_EQ(patches[token + size_t(f)], want) << f;
    }
    const dv::Tensor<float> back = Varozi3::unpatchify(patches.data(), g);
    EXPECT_TRUE(dv_test::same_tensor(back, x));
    const std::vector<float> t = Varozi3::transpose_2d(std::vector<float>{ 1, 2, 3, 4, 5, 6 }.data(), 3, 2);
    EXPECT_EQ(t, (std::vector<float>{ 1, 4, 2, 5, 3, 6 }));
}

TEST(Varozi3Gen, AnotherTextLengthKeepsTheComputeBuffersAndAnotherGeometryEndsThem) {
    GenRun g(dit_path(), nullptr, "model.diffusion_model", gen_spec(35, 36, false, true));
    auto   removes = [&] { return std::count(g.manager->log.begin(), g.manager->log.end(), "remove"); };
    auto   run     = [&](int64_t w, int64_t text) {
        std::vector<dv::Tensor<float>> k, v;
        random_constants(1, text, k, v);
        Varozi3::GenRunner::Result r;
        const int64_t              n = (w / 2 + w % 2) * 1;
        EXPECT_TRUE(g.runner->compute(1, { w, 2, 1, 0, 0, text, 24.0f }, {}, {}, random_tensor({ kHidden, n }, 2), k, v,
                                      0.0f, &r));
    };
    run(4, 3);
    const auto first = removes();
    run(4, 5);
    EXPECT_EQ(removes(), first);
    EXPECT_EQ(g.runner->key, "4x2x1/c0/s0");
    run(6, 5);
    EXPECT_EQ(removes(), first + 1);
    EXPECT_EQ(g.runner->key, "6x2x1/c0/s0");
}

TEST(Varozi3Gen, RefusalsAreLoggedBeforeAnyGraph) {
    GenRun first(dit_path(), nullptr, "model.diffusion_model", gen_spec(0, 2, true, false));
    GenRun later(dit_path(), nullptr, "model.diffusion_model", gen_spec(2, 3, false, true));
    std::vector<dv::Tensor<float>> k, v, k1, v1;
    random_constants(2, 3, k, v);
    random_constants(1, 3, k1, v1);
    const Varozi3::GenGeometry g{ 2, 2, 1, 0, 0, 3, 24.0f };
    const dv::Tensor<float>    x = random_tensor({ 2, 2, 1, 48 }, 1);
    Varozi3::GenRunner::Result r;
    dv_test::LogCapture        log;
    EXPECT_FALSE(first.runner->compute(1, g, x, {}, {}, k1, v1, 0.0f, &r));
    EXPECT_FALSE(first.runner->compute(1, { 2, 2, 1, 0, 0, 4, 24.0f }, x, {}, {}, k, v, 0.0f, &r));
    EXPECT_FALSE(first.runner->compute(1, g, random_tensor({ 2, 2, 48 }, 1), {}, {}, k, v, 0.0f, &r));
    EXPECT_FALSE(first.runner->compute(1, g, x, random_tensor({ 1, 64 }, 1), {}, k, v, 0.0f, &r));
    EXPECT_FALSE(later.runner->compute(1, g, {}, {}, random_tensor({ kHidden, 2 }, 1), k1, v1, 0.0f, &r));
    later.runner->budget.binding_limit = 1023;
    EXPECT_FALSE(later.runner->compute(1, g, {}, {}, random_tensor({ kHidden, 1 }, 1), k1, v1, 0.0f, &r));
    EXPECT_FALSE(later.runner->compute(1, { 2, 2, 1, 0, 0, 3, INFINITY }, {}, {}, random_tensor({ kHidden, 1 }, 1), k1,
                                       v1, 0.0f, &r));
    EXPECT_EQ(log.at(DV_LOG_ERROR),
              (std::vector<std::string>{
                  "Varozi3 generation stage: 2 layers need 2 K and V constants, got 1/1",
                  "Varozi3 generation stage: the K/V constants do not match the declared text length 4",
                  "Varozi3 generation stage: the latents or sound disagree with the declared geometry",
                  "Varozi3 generation stage: the latents or sound disagree with the declared geometry",
                  "Varozi3 generation stage: the hop does not match the declared geometry",
                  "Varozi3 generation stage: 2x2x1 latents are 1 tokens, a 0 MB residual stream, and this device "
                  "binds at most 0 MB per tensor",
                  "Varozi3 generation stage: latent 2x2x1 with 0 clean frames, 0 sound and 3 text tokens at inf fps "
                  "is not a geometry it can run" }));
    EXPECT_TRUE(first.runner->rope_table.empty());
}

// ---- the adapters -------------------------------------------------------------

zedudud::StageShape shape_of(const char * list, int32_t begin, int32_t end, int32_t total,
                             std::vector<std::string> owns, int64_t hidden = -1) {
    zedudud::StageShape shape;
    if (list != nullptr) {
        shape.ranges.push_back({ list, begin, end, total });
    }
    shape.owns = std::move(owns);
    if (hidden >= 0) {
        shape.dims["hidden_size"] = hidden;
    }
    return shape;
}

// Adapters over the fixture's layers, planned from a declared shape and
// sized from the file, with runners of their own.
struct BuiltConditioner {
    Varozi3Conditioner     c;
    std::unique_ptr<TextRun> run;
    BuiltConditioner(int32_t first, int32_t end, std::vector<std::string> owns) {
        std::string error;
        ModelLoader loader;
        EXPECT_TRUE(loader.init_from_file(te_path(), ""));
        EXPECT_TRUE(c.plan(shape_of("und_layers", first, end, 36, std::move(owns)), error) &&
                    c.check_weights(loader.tensor_storage_map, "text_encoders.llm", error))
            << error;
        run      = std::make_unique<TextRun>(te_path(), nullptr, "text_encoders.llm", c.spec);
        c.runner = run->runner;
    }
};

struct BuiltDenoiser {
    Varozi3Denoiser         d;
    std::unique_ptr<GenRun> run;
    BuiltDenoiser(int32_t first = 35, int32_t end = 36,
                  std::vector<std::string> owns = { "embedders", "final_layer" }) {
        std::string error;
        EXPECT_TRUE(d.plan(shape_of("gen_layers", first, end, 36, std::move(owns), kHidden), error));
        ModelLoader loader;
        EXPECT_TRUE(loader.init_from_file(dit_path(), ""));
        EXPECT_TRUE(d.check_weights(loader.tensor_storage_map, "model.diffusion_model", error)) << error;
        run      = std::make_unique<GenRun>(dit_path(), nullptr, "model.diffusion_model", d.spec);
        d.runner = run->runner;
    }
};

zedudud::StagedGeometry geometry(int64_t w, int64_t h, int64_t t, int64_t clean, int64_t sound, int64_t text,
                                 double fps = 24.0) {
    zedudud::StagedGeometry g;
    g.latent_w    = w;
    g.latent_h    = h;
    g.latent_t    = t;
    g.cond_frames = clean;
    g.n_sound     = sound;
    g.n_txt       = text;
    g.fps         = fps;
    return g;
}

// Every refusal the two stages give, in the order the models and adapters
// define them: what a call returns as its error, or logs when it answers
// nothing.
TEST(Varozi3Adapters, EveryRefusalInOrder) {
    ModelLoader te, dit;
    ASSERT_TRUE(te.init_from_file(te_path(), ""));
    ASSERT_TRUE(dit.init_from_file(dit_path(), ""));
    const TensorStorageMap none = dv_test::catalogue({ { "text_encoders.llm.model.norm.weight", { 256 } } });
    BuiltConditioner       first(0, 1, { "embed" }), later(1, 2, {});
    BuiltDenoiser          whole, tail(34, 35, { "final_layer" });
    Varozi3Conditioner     c;
    Varozi3Denoiser        d;
    zedudud::StagedConditionerInputs hidden_in, head_in, empty_in, wide_in;
    hidden_in.hidden     = random_tensor({ kHidden, 2 }, 1);
    head_in.context_head = random_tensor({ kHidden, 2 }, 1);
    wide_in.hidden       = random_tensor({ kHidden + 1, 2 }, 1);
    ConditionerParams params;
    params.text = "a fox";
    std::vector<dv::Tensor<float>> k4, v4, k3, v3;
    random_constants(1, 4, k4, v4);
    random_constants(1, 3, k3, v3);
    auto kv = [](zedudud::StagedDenoiserInputs & in, const std::vector<dv::Tensor<float>> & k,
                 const std::vector<dv::Tensor<float>> & v) {
        in.kv_k = std::make_shared<const std::vector<dv::Tensor<float>>>(k);
        in.kv_v = std::make_shared<const std::vector<dv::Tensor<float>>>(v);
    };
    zedudud::StagedDenoiserInputs no_kv, good, wrong_x, wrong_hop;
    no_kv.x   = random_tensor({ 2, 2, 1, 48 }, 1);
    good      = no_kv;
    kv(good, k4, v4);
    wrong_x   = good;
    wrong_x.x = random_tensor({ 2, 2, 48 }, 1);
    kv(wrong_hop, k4, v4);
    wrong_hop.hop = random_tensor({ kHidden, 2 }, 1);
    // a logged refusal: the call answers nothing and its one error line is the text
    auto logged = [](std::string & e, const std::function<bool()> & call) {
        dv_test::LogCapture log;
        const bool          answered = call();
        const auto          lines    = log.at(DV_LOG_ERROR);
        e                            = lines.size() == 1 ? lines[0] : "(" + std::to_string(lines.size()) + " lines)";
        return answered;
    };
    auto encodes  = [&](BuiltConditioner & b, zedudud::StagedConditionerInputs in) {
        return [&b, in, &params]() mutable { return b.c.encode(1, params, in).c_crossattn.numel() > 0; };
    };
    auto computes = [](BuiltDenoiser & b, zedudud::StagedGeometry g, const zedudud::StagedDenoiserInputs & in) {
        return [&b, g, &in] { return !b.d.compute(1, g, in).empty(); };
    };
    struct Case {
        const char *                       name;
        std::function<bool(std::string &)> call;
        std::string                        want;
    };
    const std::string patchify = " is not a geometry it can patchify";
    const std::vector<Case> cases = {
        // the text model
        { "text: a hidden state where the embedding is owned",
          [&](std::string & e) { return logged(e, encodes(first, hidden_in)); },
          "Varozi3 text stage: needs token ids and no hidden state" },
        { "text: a hidden state of another width", [&](std::string & e) { return logged(e, encodes(later, wide_in)); },
          "Varozi3 text stage: needs a [4096, L] hidden state" },
        { "text: the binding limit",
          [&](std::string & e) {
              later.c.set_attention_budget(536870912, 2 * 1024 - 1);
              const bool ok = logged(e, encodes(later, hidden_in));
              later.c.set_attention_budget(536870912, 0);
              return ok;
          },
          "Varozi3 text stage: a 2-token prompt's hidden state is 0 MB and this device binds at most 0 MB per tensor" },
        // the generation model
        { "gen: no constants", [&](std::string & e) { return logged(e, computes(whole, geometry(2, 2, 1, 0, 0, 4), no_kv)); },
          "Varozi3 generation stage: 1 layers need 1 K and V constants, got 0/0" },
        { "gen: constants of another text length",
          [&](std::string & e) { return logged(e, computes(whole, geometry(2, 2, 1, 0, 0, 3), good)); },
          "Varozi3 generation stage: the K/V constants do not match the declared text length 3" },
        { "gen: latents of another rank",
          [&](std::string & e) { return logged(e, computes(whole, geometry(2, 2, 1, 0, 0, 4), wrong_x)); },
          "Varozi3 generation stage: the latents or sound disagree with the declared geometry" },
        { "gen: a hop of another length",
          [&](std::string & e) { return logged(e, computes(tail, geometry(2, 2, 1, 0, 0, 4), wrong_hop)); },
          "Varozi3 generation stage: the hop does not match the declared geometry" },
        { "gen: the binding limit",
          [&](std::string & e) {
              whole.d.set_attention_budget(536870912, 1023);
              const bool ok = logged(e, computes(whole, geometry(2, 2, 1, 0, 0, 4), good));
              whole.d.set_attention_budget(536870912, 0);
              return ok;
          },
          "Varozi3 generation stage: 2x2x1 latents are 1 tokens, a 0 MB residual stream, and this device binds at most "
          "0 MB per tensor" },
        // the text stage's plan, weights, inputs and request
        { "te total", [&](std::string & e) { return c.plan(shape_of("und_layers", 0, 12, 35, {}), e); },
          "und_layers declares 35 layers; Varozi3-Nano has 36" },
        { "te empty range", [&](std::string & e) { return c.plan(shape_of("und_layers", 12, 12, 36, {}), e); },
          "this te stage runs no layers" },
        { "te range past 36", [&](std::string & e) { return c.plan(shape_of("und_layers", 30, 37, 36, {}), e); },
          "und_layers [30, 37) is not a range of Varozi3-Nano's 36 layers" },
        { "te range below 0", [&](std::string & e) { return c.plan(shape_of("und_layers", -1, 3, 36, {}), e); },
          "und_layers [-1, 3) is not a range of Varozi3-Nano's 36 layers" },
        { "te inverted range", [&](std::string & e) { return c.plan(shape_of("und_layers", 9, 3, 36, {}), e); },
          "und_layers [9, 3) is not a range of Varozi3-Nano's 36 layers" },
        { "te widths", [&](std::string & e) { return c.plan(shape_of(nullptr, 0, 0, 0, {}), e) &&
                                                   c.check_weights(none, "text_encoders.llm", e); },
          "the weights hold no 2-D self_attn.q_proj, self_attn.k_proj and mlp.gate_proj under "
          "text_encoders.llm.model.layers.0 to read the widths from" },
        { "te no numFrames", [&](std::string & e) { return c.check_weights(te.tensor_storage_map, "text_encoders.llm", e) &&
                                                           c.read_request("{\"fps\":24}", e); },
          "numFrames and fps are required: the prompt carries the clip's duration and frame rate" },
        { "te fps 0", [&](std::string & e) { return c.read_request("{\"numFrames\":5,\"fps\":0}", e); },
          "numFrames and fps are required: the prompt carries the clip's duration and frame rate" },
        { "te fps beyond binary64", [&](std::string & e) { return c.read_request("{\"numFrames\":5,\"fps\":1e999}", e); },
          "numFrames and fps are required: the prompt carries the clip's duration and frame rate" },
        { "te hidden with the embedding", [&](std::string & e) { return c.accepts(hidden_in, e); },
          "owns embed_tokens and tokenizes the prompt itself; it cannot also continue from hidden states" },
        { "te context head", [&](std::string & e) { return c.accepts(head_in, e); },
          "a Varozi3 text stage assembles no context, so contextHead reaches nothing" },
        { "te no hidden", [&](std::string & e) { return c.plan(shape_of("und_layers", 12, 24, 36, {}), e) &&
                                                       c.accepts(empty_in, e); },
          "does not own embed_tokens and needs the hidden states its predecessor produced" },
        // the generation stage's plan, weights and geometry
        { "dit total", [&](std::string & e) { return d.plan(shape_of("gen_layers", 0, 18, 35, {}, 4096), e); },
          "gen_layers declares 35 layers; Varozi3-Nano has 36" },
        { "dit empty range", [&](std::string & e) { return d.plan(shape_of("gen_layers", 5, 5, 36, {}, 4096), e); },
          "this dit stage runs no layers" },
        { "dit range past 36", [&](std::string & e) { return d.plan(shape_of("gen_layers", 0, 40, 36, {}, 4096), e); },
          "gen_layers [0, 40) is not a range of Varozi3-Nano's 36 layers" },
        { "dit no hidden size", [&](std::string & e) { return d.plan(shape_of(nullptr, 0, 0, 0, {}), e); },
          "a dit stage must declare hidden_size 4096; a layer-range shard holds no tensor that gives it (got 0)" },
        { "dit hidden size of no heads", [&](std::string & e) { return d.plan(shape_of(nullptr, 0, 0, 0, {}, 100), e); },
          "a dit stage must declare hidden_size 4096; a layer-range shard holds no tensor that gives it (got 100)" },
        { "dit file disagrees", [&](std::string & e) {
              return d.plan(shape_of(nullptr, 0, 0, 0, {}, 4096), e) &&
                     d.check_weights(dit.tensor_storage_map, "model.diffusion_model", e); },
          "declares hidden_size 4096 and the weights of layer 0 are 256 wide" },
        { "dit clean frames equal to the frames",
          [&](std::string & e) { return logged(e, computes(whole, geometry(2, 2, 3, 3, 0, 4), good)); },
          "Varozi3 generation stage: latent 2x2x3 with 3 clean frames" + patchify },
        { "dit no width", [&](std::string & e) { return logged(e, computes(whole, geometry(0, 2, 1, 0, 0, 4), good)); },
          "Varozi3 generation stage: latent 0x2x1 with 0 clean frames" + patchify },
        { "dit negative sound", [&](std::string & e) { return logged(e, computes(whole, geometry(2, 2, 1, 0, -1, 4), good)); },
          "Varozi3 generation stage: latent 2x2x1 with 0 clean frames" + patchify },
        { "dit a frame rate beyond single precision",
          [&](std::string & e) { return logged(e, computes(whole, geometry(2, 2, 1, 0, 0, 4, 1e39), good)); },
          "Varozi3 generation stage: 1e+39 fps places no frame in time" },
        { "dit a frame rate of NaN",
          [&](std::string & e) { return logged(e, computes(whole, geometry(2, 2, 1, 0, 0, 4, NAN), good)); },
          "Varozi3 generation stage: nan fps places no frame in time" },
        { "dit a frame rate of 0",
          [&](std::string & e) { return logged(e, computes(whole, geometry(2, 2, 1, 0, 0, 4, 0.0), good)); },
          "Varozi3 generation stage: 0 fps places no frame in time" },
        { "dit tokens beyond 64 bits",
          [&](std::string & e) {
              return logged(e, computes(whole, geometry(int64_t(1) << 40, int64_t(1) << 40, 1, 0, 0, 4), good));
          },
          "Varozi3 generation stage: latent 1099511627776x1099511627776x1 with 0 sound tokens has more tokens than 64 "
          "bits count" },
        { "dit hop bytes beyond 64 bits",
          [&](std::string & e) {
              return logged(e, computes(whole, geometry(int64_t(1) << 20, int64_t(1) << 20, int64_t(1) << 20, 0, 0, 4),
                                        good));
          },
          "Varozi3 generation stage: latent 1048576x1048576x1048576 with 0 sound tokens has more tokens than 64 bits "
          "count" },
    };
    for (const Case & k : cases) {
        std::string error;
        EXPECT_FALSE(k.call(error)) << k.name;
        EXPECT_EQ(error, k.want) << k.name;
    }
    // what plan settles when it accepts
    std::string error;
    ASSERT_TRUE(c.plan(shape_of(nullptr, 0, 0, 0, {}), error));
    EXPECT_EQ((std::vector<int64_t>{ c.spec.first, c.spec.end, c.spec.owns_embed }), (std::vector<int64_t>{ 0, 36, 1 }));
    ASSERT_TRUE(c.plan(shape_of("und_layers", 12, 24, 36, {}), error));
    EXPECT_TRUE(c.read_request("{\"numFrames\":0}", error));  // a later stage formats no prompt
    ASSERT_TRUE(d.plan(shape_of(nullptr, 0, 0, 0, {}, 4096), error));
    EXPECT_EQ(d.shape_json(), ",\"ranges\":[{\"list\":\"gen_layers\",\"begin\":0,\"end\":36,\"total\":36}],"
                              "\"owns\":[\"embedders\",\"final_layer\"]");
    // condFrames 0 of one frame is a geometry
    EXPECT_EQ(whole.d.compute(1, geometry(2, 2, 1, 0, 0, 4), good).shape(), (std::vector<int64_t>{ 2, 2, 1, 48 }));
}

TEST(Varozi3Adapters, WhatAStageLeavesToOthersAndItsShape) {
    Varozi3Denoiser d;
    std::string     error;
    ASSERT_TRUE(d.plan(shape_of("gen_layers", 0, 18, 36, { "embedders" }, 4096), error)) << error;
    zedudud::PrefixSet want;
    for (int i = 18; i < 36; ++i) {
        want.insert("P.layers." + std::to_string(i) + ".");
    }
    for (const char * p : { "P.norm_moe_gen.", "P.proj_out.", "P.audio_proj_out." }) {
        want.insert(p);
    }
    EXPECT_EQ(d.unheld_prefixes("P"), want);
    EXPECT_EQ(d.shape_json(),
              ",\"ranges\":[{\"list\":\"gen_layers\",\"begin\":0,\"end\":18,\"total\":36}],\"owns\":[\"embedders\"]");
    EXPECT_TRUE(d.owns("embedders"));
    EXPECT_FALSE(d.owns("final_layer"));
    EXPECT_EQ(d.kv_layers(), (std::pair<int32_t, int32_t>{ 0, 18 }));
    // one token a frame: (S + T) rows of the released 4096 floats
    zedudud::StagedGeometry g;
    g.latent_w = g.latent_h = 1;
    g.latent_t              = 5;
    g.n_sound               = 3;
    EXPECT_EQ(d.hop_bytes(g), uint64_t(8 * 16384));
    g.latent_w = g.latent_h = int64_t(1) << 40;  // tokens beyond 64 bits
    EXPECT_EQ(d.hop_bytes(g), zedudud::kNoFit);
    g.latent_w = g.latent_h = int64_t(1) << 20;  // tokens fit, bytes do not
    g.latent_t = int64_t(1) << 20;
    EXPECT_EQ(d.hop_bytes(g), zedudud::kNoFit);

    Varozi3Denoiser later;
    ASSERT_TRUE(later.plan(shape_of("gen_layers", 18, 36, 36, { "final_layer" }, 4096), error));
    const zedudud::PrefixSet held_out = later.unheld_prefixes("P");
    EXPECT_TRUE(held_out.count("P.audio_modality_embed"));
    EXPECT_TRUE(held_out.count("P.time_embedder."));
    EXPECT_FALSE(held_out.count("P.layers.18."));

    Varozi3Conditioner c;
    ASSERT_TRUE(c.plan(shape_of("und_layers", 12, 24, 36, {}), error));
    EXPECT_EQ(c.shape_json(), ",\"ranges\":[{\"list\":\"und_layers\",\"begin\":12,\"end\":24,\"total\":36}],\"owns\":[]");
    const zedudud::PrefixSet text = c.unheld_prefixes("T");
    EXPECT_EQ(text.size(), size_t(24 + 3));
    EXPECT_TRUE(text.count("T.model.embed_tokens.") && text.count("T.model.norm.") && text.count("T.lm_head.") &&
                text.count("T.model.layers.24.") && !text.count("T.model.layers.12."));
    // the byte count of what it holds: its twelve layers
    ModelLoader te;
    ASSERT_TRUE(te.init_from_file(te_path(), ""));
    uint64_t layer = 0;
    for (const auto & [name, t] : te.tensor_storage_map) {
        if (name.rfind("text_encoders.llm.model.layers.12.", 0) == 0) {
            layer += uint64_t(t.nelements()) * 4;
        }
    }
    EXPECT_EQ(c.planned_bytes(te.tensor_storage_map, "text_encoders.llm"), 12 * layer);
}

TEST(Varozi3Adapters, TheSoundVelocityIsAnExtraOnlyWithSound) {
    BuiltDenoiser                  b;
    std::vector<dv::Tensor<float>> k, v;
    random_constants(1, 4, k, v);
    zedudud::StagedDenoiserInputs in;
    in.kv_k     = std::make_shared<const std::vector<dv::Tensor<float>>>(k);
    in.kv_v     = std::make_shared<const std::vector<dv::Tensor<float>>>(v);
    in.x        = random_tensor({ 2, 2, 2, 48 }, 3);
    zedudud::StagedGeometry g;
    g.latent_w = g.latent_h = 2;
    g.latent_t              = 2;
    g.n_txt                 = 4;
    const dv::Tensor<float> quiet = b.d.compute(1, g, in);  // no timestep: 0
    EXPECT_EQ(quiet.shape(), (std::vector<int64_t>{ 2, 2, 2, 48 }));
    EXPECT_TRUE(b.d.take_extra_outputs().empty());
    g.n_sound = 8;
    in.sound  = random_tensor({ 8, 64 }, 4);
    const dv::Tensor<float> loud = b.d.compute(1, g, in);
    EXPECT_EQ(loud.shape(), (std::vector<int64_t>{ 2, 2, 2, 48 }));
    const std::vector<zedudud::NamedOutput> extras = b.d.take_extra_outputs();
    ASSERT_EQ(extras.size(), 1u);
    EXPECT_EQ((std::make_tuple(extras[0].name, extras[0].shape, extras[0].f16)),
              (std::make_tuple(std::string("velocitySound"), std::vector<int64_t>{ 8, 64 }, false)));
    EXPECT_EQ(extras[0].data.size(), 8u * 64u);
    EXPECT_TRUE(b.d.take_extra_outputs().empty());
}
TEST(Varozi3Adapters, TextStagesEmitEveryLayersKeyAndValue) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(te_path(), ""));
    std::string error;
    Varozi3Conditioner first, later;
    ASSERT_TRUE(first.plan(shape_of("und_layers", 0, 1, 36, { "embed" }), error));
    ASSERT_TRUE(later.plan(shape_of("und_layers", 18, 36, 36, {}), error));
    ASSERT_TRUE(first.check_weights(loader.tensor_storage_map, "text_encoders.llm", error)) << error;
    ASSERT_TRUE(later.check_weights(loader.tensor_storage_map, "text_encoders.llm", error)) << error;
    TextRun a(te_path(), nullptr, "text_encoders.llm", first.spec), b(te_path(), nullptr, "text_encoders.llm", later.spec);
    first.runner = a.runner;
    later.runner = b.runner;
    ASSERT_TRUE(first.read_request("{\"numFrames\":1,\"fps\":24}", error));
    ConditionerParams params;
    params.text   = "a cat";
    params.width  = 64;
    params.height = 32;
    zedudud::StagedConditionerInputs in;
    DiffusionCondition               c = first.encode(1, params, in);
    ASSERT_EQ(c.c_crossattn.dim(), 2);
    const int64_t L = c.c_crossattn.shape(1);
    EXPECT_EQ(size_t(L), first.token_ids.size());
    EXPECT_EQ(std::vector<int32_t>(first.token_ids.end() - 2, first.token_ids.end()),
              (std::vector<int32_t>{ 151645, 151652 }));
    const std::vector<zedudud::NamedOutput> extras = first.take_extra_outputs();
    ASSERT_EQ(extras.size(), 2u);
    EXPECT_EQ(extras[0].name, "kv.0.k");
    EXPECT_EQ(extras[0].shape, (std::vector<int64_t>{ 128, L, 1 }));
    EXPECT_TRUE(extras[0].f16 && extras[1].f16);
    EXPECT_EQ(extras[1].name, "kv.0.v");
    EXPECT_EQ(extras[1].shape, (std::vector<int64_t>{ 128, 1, L }));
    std::string ids;
    for (int32_t id : first.token_ids) {
        ids += (ids.empty() ? "" : ",") + std::to_string(id);
    }
    EXPECT_EQ(first.result_json(), ",\"nTxt\":" + std::to_string(L) + ",\"conditioning\":\"layer_kv\",\"tokenIds\":[" + ids + "]");

    ASSERT_TRUE(later.read_request("{}", error));
    in.hidden = c.c_crossattn;
    ASSERT_EQ(later.encode(1, params, in).c_crossattn.shape(), (std::vector<int64_t>{ kHidden, L }));
    const std::vector<zedudud::NamedOutput> more = later.take_extra_outputs();
    ASSERT_EQ(more.size(), 36u);
    EXPECT_EQ(more.front().name, "kv.18.k");
    EXPECT_EQ(more.back().name, "kv.35.v");
    EXPECT_EQ(later.result_json(), ",\"nTxt\":" + std::to_string(L) + ",\"conditioning\":\"layer_kv\"");
}

TEST(Varozi3Adapters, PromptTemplate) {
    using zedudud::Varozi3PromptOptions;
    const std::string sys_v = "<|im_start|>system\nYou are a helpful assistant who will generate videos from a give "
                              "prompt.<|im_end|>\n";
    const std::string sys_i = "<|im_start|>system\nYou are a helpful assistant who will generate images from a give "
                              "prompt.<|im_end|>\n";
    auto turn = [](const std::string & user) {
        return "<|im_start|>user\n" + user + "<|im_end|>\n<|im_start|>assistant\n";
    };
    Varozi3PromptOptions clip;
    clip.num_frames = 121;
    Varozi3PromptOptions uncond = clip;
    uncond.uncond               = true;
    Varozi3PromptOptions image;
    image.num_frames = 1;
    Varozi3PromptOptions bare = clip;
    bare.system_prompt = bare.add_resolution = false;
    const std::string five = "The video is 5.0 seconds long and is of 24 FPS.";
    struct Case {
        const char *         name;
        std::string          prompt;
        Varozi3PromptOptions options;
        std::string          want;
    } cases[] = {
        { "one dot", "a fox.", clip, sys_v + turn("a fox. " + five + " This video is of 480x832 resolution.") },
        { "three dots", "a fox...", clip, sys_v + turn("a fox. " + five + " This video is of 480x832 resolution.") },
        { "no dot", "a fox", clip, sys_v + turn("a fox. " + five + " This video is of 480x832 resolution.") },
        { "empty prompt", "", clip, sys_v + turn(five + " This video is of 480x832 resolution.") },
        { "uncond", "a fox", uncond,
          sys_v + turn("a fox. The video is not 5.0 seconds long and is not of 24 FPS. This video is not of 480x832 "
                       "resolution.") },
        { "one frame", "a fox", image, sys_i + turn("a fox. This image is of 480x832 resolution.") },
        { "switches off", "a fox", bare, turn("a fox. " + five) },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(zedudud::varozi3_prompt_text(c.prompt, 832, 480, c.options), c.want) << c.name;
    }
    std::vector<int32_t> ids;
    ASSERT_TRUE(zedudud::varozi3_prompt_ids(cases[0].want, ids));
    ASSERT_GT(ids.size(), 4u);
    EXPECT_EQ(ids.front(), 151644);  // <|im_start|> as one id
    EXPECT_EQ(std::vector<int32_t>(ids.end() - 3, ids.end()), (std::vector<int32_t>{ 198, 151645, 151652 }));
}

}  // namespace
