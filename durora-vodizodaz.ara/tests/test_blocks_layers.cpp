// The layers' outputs on the CPU against tests/reference/blocks_reference.py,
// a numpy reference written from the layers' formulas on seeded inputs:
// within 1e-4 with F32 (and int8) weights, 2e-3 where half precision enters
// (F16 weights, whose products round the activations, and the 2-D and 3-D
// convolutions, whose weights and patch matrices are F16 unless a 2-D one is
// switched to F32). Each
// case's weights are written by the test as a safetensors file (F32 and F16
// tensors) or a GGUF file (int8 tables, and one file with an F16 table and
// a Q4_0 weight), catalogued by the model loader; the layer is built through
// the block tree under a prefix from that catalogue, must create exactly the
// file's names, is filled by the loader and run by a runner with the graph
// input made from a host tensor. Then what the numbers alone cannot show:
// the scale override reaching every product, the weight adapter's routing,
// the int8 lookup of a token outside the table, and the feed-forward block
// cut into pieces of tokens.
#include <gtest/gtest.h>

#include "block_test_util.h"

#include "core/dade_extend_backend.h"
#include "model/common/dade_block.h"

#include "fake_gpu.h"

#include <cstring>
#include <initializer_list>
#include <map>
#include <set>
#include <memory>
#include <string>

namespace test_blocks_layers {

using block_test::BlockRunner;
using block_test::close_to;
using block_test::PlainAdapter;
using dv_test::RefCase;

constexpr double kTolF32 = 1e-4;
constexpr double kTolF16 = 2e-3;

const std::vector<RefCase> & cases() {
    static const std::vector<RefCase> all = dv_test::reference_cases("blocks_reference.py", "layers 7");
    return all;
}

const RefCase * find_case(const std::string & kind, const std::string & name) {
    return block_test::find_case(cases(), kind, name);
}

using Params = std::map<std::string, std::string>;

Params params_of(const RefCase & c) {
    Params out;
    for (size_t i = 1; i < c.words.size(); ++i) {
        const size_t eq = c.words[i].find('=');
        out[c.words[i].substr(0, eq)] = c.words[i].substr(eq + 1);
    }
    return out;
}

bool has(const RefCase & c, const std::string & label) {
    for (const std::string & l : c.labels) {
        if (l == label) {
            return true;
        }
    }
    return false;
}

dade_type type_of(const std::string & name) {
    if (name == "f16") {
        return DADE_TYPE_F16;
    }
    if (name == "i8") {
        return DADE_TYPE_I8;
    }
    if (name == "q4_0") {
        return DADE_TYPE_Q4_0;
    }
    return DADE_TYPE_F32;
}

// One layer case: the case's tensors written to a weights file under
// prefix + "." + label (each in the type the case asks for, F32 otherwise),
// catalogued by the model loader, the block initialised from that catalogue
// under the prefix (with the int8 marks the test sets, since the reader
// leaves them clear), its parameters loaded from the file, and run on the
// CPU with the graph input made from the case's x.
struct LayerRun {
    dade_backend_t                   cpu = dv_backend_cpu_init();
    std::unique_ptr<BlockRunner>     runner;
    std::string                      prefix = "layer";
    block_test::WeightFormat         format = block_test::WeightFormat::SAFETENSORS;
    std::vector<block_test::FileWeight> weights;
    // A file written by the caller instead of one from weights.
    std::string                      given_path;
    std::function<void(TensorStorageMap &)> mark;
    block_test::TempDir              dir;
    dv::Tensor<float>                x;

    LayerRun() { runner = std::make_unique<BlockRunner>(cpu); }
    ~LayerRun() {
        runner.reset();
        dade_backend_free(cpu);
    }

    // The case's tensors other than x, ids and y.
    void take_values(const RefCase & c) {
        for (size_t i = 0; i < c.labels.size(); ++i) {
            const std::string & l = c.labels[i];
            if (l == "x") {
                x = c.tensors[i];
            } else if (l != "y" && l != "y_f32" && l != "ids") {
                weights.push_back({ prefix + "." + l, DADE_TYPE_F32, c.tensors[i] });
            }
        }
    }
    void set_type(const std::string & local_name, dade_type type) {
        for (block_test::FileWeight & w : weights) {
            if (w.name == prefix + "." + local_name) {
                w.type = type;
                return;
            }
        }
        ADD_FAILURE() << "no case tensor " << local_name;
    }
    std::optional<dv::Tensor<float>> run(DADEBlock & block, const std::function<dade_tensor *(DADERunnerContext *)> & f,
                                         const std::function<bool()> & finalize = {}) {
        ModelLoader loader;
        std::string path = given_path;
        if (path.empty() && !weights.empty()) {
            path = dir.path + (format == block_test::WeightFormat::GGUF ? "/layer.gguf" : "/layer.safetensors");
            EXPECT_TRUE(block_test::write_weights(path, format, weights));
        }
        if (!path.empty()) {
            EXPECT_TRUE(loader.init_from_file(path, "")) << path;
        }
        TensorStorageMap storage = loader.tensor_storage_map;
        if (mark) {
            mark(storage);
        }
        runner->init(block, storage, prefix);
        // the block creates exactly the tensors of its names in the file
        std::set<std::string> stored, created;
        for (const auto & [name, ts] : loader.tensor_storage_map) {
            if (name.rfind(prefix + ".", 0) == 0) {
                stored.insert(name);
            }
        }
        for (const auto & [name, t] : runner->tensors) {
            created.insert(name);
            EXPECT_EQ(std::string(t->name), name);
        }
        EXPECT_EQ(created, stored);
        if (created != stored || !runner->load(loader)) {
            return std::nullopt;
        }
        return runner->run(f, finalize);
    }
    // A plain adapter on the runner, recording how the layer calls it.
    std::shared_ptr<PlainAdapter> plain_adapter() {
        auto adapter           = std::make_shared<PlainAdapter>();
        runner->weight_adapter = adapter;
        return adapter;
    }
    std::optional<dv::Tensor<float>> run_unary(UnaryBlock & block) {
        return run(block, [&](DADERunnerContext * ctx) { return block.forward(ctx, runner->make_optional_input(x)); });
    }
};

// The int8 marks of an embedding weight with its rotation group.
std::function<void(TensorStorageMap &)> int8_marks(const std::string & name, int32_t group) {
    return [name, group](TensorStorageMap & storage) {
        const auto it = storage.find(name);
        ASSERT_NE(it, storage.end()) << name;
        TensorStorage & w          = it->second;
        w.is_int8_tensorwise       = true;
        w.int8_convrot             = true;
        w.int8_convrot_group_size  = group;
    };
}

// Each named case of the kind, traced as trace_prefix + name: body gets the
// case, its parameters and a run (of type Run) holding the case's values.
template <typename Run = LayerRun, typename Body>
void each_case(const std::string & kind, std::initializer_list<const char *> names, Body body,
               const std::string & trace_prefix = "") {
    for (const char * name : names) {
        SCOPED_TRACE(trace_prefix + name);
        const RefCase * c = find_case(kind, name);
        ASSERT_NE(c, nullptr);
        Params p = params_of(*c);
        Run    r;
        r.take_values(*c);
        body(*c, p, r);
    }
}

// -- Linear --

TEST(BlocksLayers, LinearMatchesReference) {
    each_case("linear",
              { "plain_f32", "no_bias_f32", "one_scale_f32", "per_feature_scale_f32", "plain_f16", "no_bias_f16",
                "one_scale_f16", "per_feature_scale_f16" },
              [](const RefCase & c, Params & p, LayerRun & r) {
                  r.set_type("weight", type_of(p["wtype"]));
                  Linear lin(std::stoll(p["in"]), std::stoll(p["out"]), p["bias"] == "1");
                  auto   y = r.run_unary(lin);
                  ASSERT_TRUE(y.has_value());
                  EXPECT_EQ(lin.has_weight_scale, has(c, "weight_scale"));
                  EXPECT_EQ(r.runner->tensors.at("layer.weight")->type, type_of(p["wtype"]));
                  EXPECT_TRUE(close_to(*y, c.tensor("y"), p["wtype"] == "f32" ? kTolF32 : kTolF16));
              });
}

std::vector<float> scale_factors(dade_cgraph * gf) {
    std::vector<float> out;
    for (int i = 0; i < gf->n_nodes; ++i) {
        if (gf->nodes[i]->op == DADE_OP_SCALE) {
            float f;
            memcpy(&f, gf->nodes[i]->op_params, sizeof(f));
            out.push_back(f);
        }
    }
    return out;
}

// The scale changes only where the product's input sits in its range, so
// the values stay the reference's; the graph shows which scale was used.
TEST(BlocksLayers, LinearScaleOverride) {
    const RefCase * c = find_case("linear", "plain_f32");
    ASSERT_NE(c, nullptr);
    struct Row {
        const char *       name;
        float              layer_scale;
        float              override_scale;
        std::vector<float> factors;
    } rows[] = {
        { "own scale, no override", 0.25f, 0.0f, { 0.25f, 4.0f } },
        { "override replaces the own scale", 0.25f, 2.0f, { 2.0f, 0.5f } },
        { "unit scale, no product scaling", 1.0f, 0.0f, {} },
        { "override on a unit scale", 1.0f, 2.0f, { 2.0f, 0.5f } },
    };
    for (const Row & row : rows) {
        SCOPED_TRACE(row.name);
        LayerRun r;
        r.take_values(*c);
        r.runner->linear_scale_override = row.override_scale;
        Linear lin(32, 8, true, false, false, row.layer_scale);
        auto   y = r.run_unary(lin);
        ASSERT_TRUE(y.has_value());
        EXPECT_TRUE(close_to(*y, c->tensor("y"), kTolF32));
        EXPECT_EQ(scale_factors(r.runner->last_graph), row.factors);
    }
}

TEST(BlocksLayers, LinearThroughWeightAdapter) {
    for (const char * name : { "plain_f32", "per_feature_scale_f32" }) {
        SCOPED_TRACE(name);
        const RefCase * c = find_case("linear", name);
        ASSERT_NE(c, nullptr);
        LayerRun r;
        r.take_values(*c);
        auto adapter = r.plain_adapter();
        Linear lin(32, 8, true, false, true, 0.5f);
        auto   y = r.run_unary(lin);
        ASSERT_TRUE(y.has_value());
        EXPECT_TRUE(close_to(*y, c->tensor("y"), kTolF32));
        const std::vector<std::string> want = has(*c, "weight_scale")
                                                  ? std::vector<std::string>{ "add layer.", "patch layer.bias" }
                                                  : std::vector<std::string>{ "forward layer." };
        EXPECT_EQ(adapter->summary(), want);
        ASSERT_FALSE(adapter->calls.empty());
        const auto & p = adapter->calls[0].params;
        EXPECT_EQ(p.op_type, WeightAdapter::ForwardParams::OP_LINEAR);
        EXPECT_TRUE(p.linear.force_prec_f32);
        EXPECT_EQ(p.linear.scale, 0.5f);
        EXPECT_EQ(p.conv2d.s0, 1);
        EXPECT_EQ(p.conv2d.scale, 1.0f);
    }
}

// An int8 Linear takes the int8 product, which this build does not have:
// the graph build throws its refusal instead of multiplying the 8-bit codes
// as if they were values.
TEST(BlocksLayers, Int8LinearRefusesInThisBuild) {
    dade_init_params ip  = { 64 * dade_tensor_overhead(), nullptr, true };
    dade_context *   ctx = dade_init(ip);
    TensorStorageMap map;
    map["l.weight"]                    = block_test::storage("l.weight", DADE_TYPE_I8, { 32, 4 });
    map["l.weight"].is_int8_tensorwise = true;
    map["l.weight_scale"]              = block_test::storage("l.weight_scale", DADE_TYPE_F32, { 4 });
    Linear lin(32, 4);
    lin.init(ctx, map, "l");
    DADERunnerContext rc;
    rc.dade_ctx     = ctx;
    std::string what;
    try {
        lin.forward(&rc, dade_new_tensor_2d(ctx, DADE_TYPE_F32, 32, 3));
    } catch (const std::runtime_error & e) {
        what = e.what();
    }
    EXPECT_EQ(what, "INT8 tensorwise/convrot is not supported by this dade build");
    dade_free(ctx);
}

// -- Embedding --

struct EmbeddingRun : LayerRun {
    std::vector<int32_t> ids;
    int64_t              ni = 0, nj = 0;

    std::optional<dv::Tensor<float>> run_ids(Embedding & emb, const dv::Tensor<float> & id_values) {
        ni = id_values.shape(0);
        nj = id_values.dim() > 1 ? id_values.shape(1) : 1;
        ids.clear();
        for (int64_t i = 0; i < id_values.numel(); ++i) {
            ids.push_back(int32_t(id_values[i]));
        }
        return run(
            emb,
            [&](DADERunnerContext * ctx) {
                dade_tensor * t = dade_new_tensor_2d(ctx->dade_ctx, DADE_TYPE_I32, ni, nj);
                ctx->set_backend_tensor_data(t, ids.data());
                return emb.forward(ctx, t);
            },
            [&]() { return emb.lookups_ok(runner->get_desc()); });
    }
};

TEST(BlocksLayers, EmbeddingMatchesReference) {
    each_case<EmbeddingRun>(
        "embedding", { "plain_f32", "plain_f16", "int8_g1_per", "int8_g4_per", "int8_g16_per", "int8_g16_one" },
        [](const RefCase & c, Params & p, EmbeddingRun & r) {
            r.set_type("weight", type_of(p["wtype"]));
            if (p["wtype"] == "i8") {
                // safetensors has no int8 writer here; the marks are the test's
                r.format = block_test::WeightFormat::GGUF;
                r.mark   = int8_marks("layer.weight", std::stoi(p["group"]));
            }
            Embedding emb(std::stoll(p["rows"]), std::stoll(p["dim"]));
            auto      y = r.run_ids(emb, c.tensor("ids"));
            ASSERT_TRUE(y.has_value());
            EXPECT_EQ(emb.int8, p["wtype"] == "i8");
            EXPECT_TRUE(close_to(*y, c.tensor("y"), p["wtype"] == "f16" ? kTolF16 : kTolF32));
        });
}

// A token id outside an int8 table fails the computation with a message;
// its row is never read.
TEST(BlocksLayers, Int8EmbeddingTokenOutsideTable) {
    const RefCase * c = find_case("embedding", "int8_g4_per");
    ASSERT_NE(c, nullptr);
    for (int32_t bad : { 12, -1, 1 << 30 }) {
        SCOPED_TRACE(bad);
        EmbeddingRun r;
        r.take_values(*c);
        r.set_type("weight", DADE_TYPE_I8);
        r.format = block_test::WeightFormat::GGUF;
        r.mark   = int8_marks("layer.weight", 4);
        dv::Tensor<float> ids({ 3, 1 }, { 0.0f, float(bad), 2.0f });
        Embedding          emb(12, 64);
        dv_test::LogCapture log;
        EXPECT_FALSE(r.run_ids(emb, ids).has_value());
        const std::string msg = "block test: token id " + std::to_string(bad) +
                                " lies outside the embedding table of 12 rows";
        EXPECT_EQ(log.count(DV_LOG_ERROR, msg), 1u);
        // the failure was reported once: the record is clear again
        EXPECT_TRUE(emb.lookups_ok("block test"));
    }
}

// convrot over a row twice, each time times 1 / sqrt(G), gives the row back.
TEST(BlocksLayers, ConvrotIsItsOwnInverse) {
    for (int32_t g : { 4, 16, 64 }) {
        SCOPED_TRACE(g);
        std::vector<float> row(128);
        for (size_t i = 0; i < row.size(); ++i) {
            row[i] = float((int(i) * 37) % 19) - 9.0f;
        }
        std::vector<float> t = row;
        const float        f = 1.0f / std::sqrt(float(g));
        for (int pass = 0; pass < 2; ++pass) {
            convrot_rows(t.data(), int64_t(t.size()), g);
            for (float & v : t) {
                v *= f;
            }
        }
        for (size_t i = 0; i < row.size(); ++i) {
            EXPECT_NEAR(t[i], row[i], 1e-5) << i;
        }
    }
    // group 4 on one group, unscaled: the four sums of the sign matrix
    std::vector<float> four = { 1.0f, 2.0f, 3.0f, 5.0f };
    convrot_rows(four.data(), 4, 4);
    EXPECT_EQ(four, (std::vector<float>{ 1.0f, 5.0f, 7.0f, 9.0f }));
    std::vector<float> one = { 1.0f, 2.0f, 3.0f, 5.0f };
    convrot_rows(one.data(), 4, 1);
    EXPECT_EQ(one, (std::vector<float>{ 1.0f, 2.0f, 3.0f, 5.0f }));
}

// One GGUF file with an F16 embedding table and a Q4_0 linear weight: the
// Linear keeps Q4_0 (its 64 inputs are whole blocks) and, its weight and
// input being exact in the quantised blocks, matches within 1e-4.
TEST(BlocksLayers, GgufWithF16AndQ4_0) {
    const RefCase * emb_case = find_case("embedding", "plain_f16");
    const RefCase * lin_case = find_case("linear", "q4_0");
    ASSERT_NE(emb_case, nullptr);
    ASSERT_NE(lin_case, nullptr);
    block_test::TempDir dir;
    const std::string   path = dir.path + "/two.gguf";
    {
        LayerRun a, b;
        a.prefix = "emb";
        a.take_values(*emb_case);
        a.set_type("weight", DADE_TYPE_F16);
        b.prefix = "lin";
        b.take_values(*lin_case);
        b.set_type("weight", DADE_TYPE_Q4_0);
        std::vector<block_test::FileWeight> all = a.weights;
        all.insert(all.end(), b.weights.begin(), b.weights.end());
        ASSERT_TRUE(block_test::write_weights(path, block_test::WeightFormat::GGUF, all));
    }
    {
        EmbeddingRun r;
        r.prefix     = "emb";
        r.given_path = path;
        Embedding emb(10, 16);
        auto      y = r.run_ids(emb, emb_case->tensor("ids"));
        ASSERT_TRUE(y.has_value());
        EXPECT_EQ(r.runner->tensors.at("emb.weight")->type, DADE_TYPE_F16);
        EXPECT_TRUE(close_to(*y, emb_case->tensor("y"), kTolF16));
    }
    {
        LayerRun r;
        r.prefix     = "lin";
        r.given_path = path;
        r.x          = lin_case->tensor("x");
        Linear lin(64, 8, true);
        auto   y = r.run_unary(lin);
        ASSERT_TRUE(y.has_value());
        EXPECT_EQ(r.runner->tensors.at("lin.weight")->type, DADE_TYPE_Q4_0);
        EXPECT_TRUE(close_to(*y, lin_case->tensor("y"), kTolF32));
    }
}

// -- FeedForward --

TEST(BlocksLayers, FeedForwardMatchesReference) {
    each_case("feed_forward",
              { "gelu_f32_fix0", "gelu_f32_fix1", "gelu_f16_fix0", "gelu_f16_fix1", "geglu_f32_fix0", "geglu_f32_fix1",
                "geglu_f16_fix0", "geglu_f16_fix1" },
              [](const RefCase & c, Params & p, LayerRun & r) {
                  r.set_type("net.0.proj.weight", type_of(p["wtype"]));
                  r.set_type("net.2.weight", type_of(p["wtype"]));
                  FeedForward ff(std::stoll(p["dim"]), std::stoll(p["dim_out"]), std::stoll(p["mult"]),
                                 p["act"] == "gelu" ? FeedForward::Activation::GELU : FeedForward::Activation::GEGLU,
                                 p["fix"] == "1", true);
                  auto y = r.run(ff, [&](DADERunnerContext * ctx) {
                      return ff.forward(ctx, r.runner->make_optional_input(r.x));
                  });
                  ASSERT_TRUE(y.has_value());
                  EXPECT_TRUE(close_to(*y, c.tensor("y"), p["wtype"] == "f32" ? kTolF32 : kTolF16));
                  // the precision fix scales net.2's input by 1/128 inside its product
                  const std::vector<float> factors = scale_factors(r.runner->last_graph);
                  EXPECT_EQ(factors,
                            p["fix"] == "1" ? std::vector<float>({ 0.0078125f, 128.0f }) : std::vector<float>{});
              });
}

// The mock MTL device declines GELU and has a largest buffer of 2148 bytes:
// the GEGLU intermediate [64, tokens, 2] of 512 bytes per token goes in
// pieces of 4 tokens. The pieces are computed on the CPU beside the unsplit graph.
TEST(BlocksLayers, FeedForwardInPiecesEqualsUnsplitBitForBit) {
    const RefCase * c = find_case("feed_forward", "geglu_f32_fix0");
    ASSERT_NE(c, nullptr);
    fake_device::reset_mtl();
    dade_backend_t mtl = dade_backend_dev_init(dade_backend_reg_dev_get(fake_device::mtl(), 0), nullptr);
    ASSERT_NE(mtl, nullptr);
    fake_device::Config & cfg = fake_device::mtl_device(0)->cfg;
    cfg.denied_ops            = { "GELU" };
    cfg.max_size              = 4 * 512 + 100;

    std::optional<dv::Tensor<float>> outs[2];
    std::vector<int64_t>             piece_tokens;
    for (int split = 0; split < 2; ++split) {
        LayerRun r;
        r.take_values(*c);
        FeedForward ff(16, 12, 2, FeedForward::Activation::GEGLU, false, true);
        outs[split] = r.run(ff, [&](DADERunnerContext * ctx) {
            dade_tensor * x = r.runner->make_optional_input(r.x);
            if (split == 1) {
                DADERunnerContext probe = *ctx;
                probe.backend           = mtl;
                EXPECT_EQ(ff.tokens_per_piece(&probe, x), 4);
                dade_tensor * y = ff.forward(&probe, x);
                // ((p0 p1) p2) along the tokens
                EXPECT_EQ(y->op, DADE_OP_CONCAT);
                piece_tokens = { y->src[0]->src[0]->ne[1], y->src[0]->src[1]->ne[1], y->src[1]->ne[1] };
                return y;
            }
            return ff.forward(ctx, x);
        });
        ASSERT_TRUE(outs[split].has_value());
    }
    EXPECT_EQ(piece_tokens, (std::vector<int64_t>{ 4, 4, 2 }));
    EXPECT_TRUE(dv_test::same_tensor(*outs[1], *outs[0]));
    EXPECT_TRUE(close_to(*outs[0], c->tensor("y"), kTolF32));
    dade_backend_free(mtl);
    fake_device::reset_mtl();
}

TEST(BlocksLayers, TokensPerPiece) {
    fake_device::reset_mtl();
    dade_backend_t mtl = dade_backend_dev_init(dade_backend_reg_dev_get(fake_device::mtl(), 0), nullptr);
    dade_backend_t cpu = dv_backend_cpu_init();
    ASSERT_NE(mtl, nullptr);
    fake_device::Config & cfg = fake_device::mtl_device(0)->cfg;
    FeedForward           ff(16, 16, 2, FeedForward::Activation::GELU, false, true);  // activation width 32
    ASSERT_EQ(ff.activation_width, 32);
    struct Row {
        const char *             name;
        dade_backend_t           backend;
        std::vector<std::string> denied;
        size_t                   max_size;
        int64_t                  want;
    } rows[] = {
        { "no backend", nullptr, {}, 1000, 0 },
        { "the CPU runs the GELU", cpu, {}, 1000, 0 },
        { "the device runs the GELU", mtl, {}, 1000, 0 },
        { "unbounded buffers", mtl, { "GELU" }, SIZE_MAX, 0 },
        { "no buffer size", mtl, { "GELU" }, 0, 0 },
        // a row is 32 x 2 x 3 x 4 = 768 bytes
        { "a row above the maximum", mtl, { "GELU" }, 767, 0 },
        { "one row", mtl, { "GELU" }, 768, 1 },
        { "three rows", mtl, { "GELU" }, 3 * 768 + 767, 3 },
        { "more than the tokens", mtl, { "GELU" }, 768 * 100, 10 },
    };
    for (const Row & row : rows) {
        SCOPED_TRACE(row.name);
        cfg.denied_ops = row.denied;
        cfg.max_size   = row.max_size;
        dade_init_params ip = { 64 * dade_tensor_overhead(), nullptr, true };
        dade_context *   ctx = dade_init(ip);
        DADERunnerContext rc;
        rc.backend      = row.backend;
        rc.dade_ctx     = ctx;
        dade_tensor * x = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 16, 10, 2, 3);
        EXPECT_EQ(ff.tokens_per_piece(&rc, x), row.want);
        dade_free(ctx);
    }
    dade_backend_free(cpu);
    dade_backend_free(mtl);
    fake_device::reset_mtl();
}

// -- convolutions and norms --

TEST(BlocksLayers, Conv1dMatchesReference) {
    each_case("conv1d", { "g2_s1_p1_d1_f32", "g2_s2_p2_d2_f32", "g2_s1_p1_d1_f16", "g2_s2_p2_d2_f16" },
              [](const RefCase & c, Params & p, LayerRun & r) {
                  r.set_type("weight", type_of(p["wtype"]));
                  // F32 weights keep their patch matrix in F32; F16 ones round it
                  Conv1d conv(std::stoll(p["in"]), std::stoll(p["out"]), std::stoi(p["k"]), std::stoi(p["stride"]),
                              std::stoi(p["pad"]), std::stoi(p["dil"]), true, std::stoll(p["groups"]),
                              p["wtype"] == "f32");
                  auto y = r.run_unary(conv);
                  ASSERT_TRUE(y.has_value());
                  EXPECT_TRUE(close_to(*y, c.tensor("y"), p["wtype"] == "f32" ? kTolF32 : kTolF16));
              });
}

TEST(BlocksLayers, Conv2dMatchesReference) {
    each_case("conv2d", { "k3_p1", "k3x1_s2_p1x0", "k3_d2_p2", "k3_p1_circular" },
              [](const RefCase & c, Params & p, LayerRun & r) {
                  // the layer's weight is F16 whatever the file holds: one case is
                  // converted at load
                  if (c.words[0] != "k3_p1") {
                      r.set_type("weight", DADE_TYPE_F16);
                  }
                  r.runner->circular_x_enabled = p["circular"] == "1";
                  r.runner->circular_y_enabled = p["circular"] == "1";
                  Conv2d conv(std::stoll(p["in"]), std::stoll(p["out"]), { std::stoi(p["kh"]), std::stoi(p["kw"]) },
                              { std::stoi(p["sh"]), std::stoi(p["sw"]) }, { std::stoi(p["ph"]), std::stoi(p["pw"]) },
                              { std::stoi(p["dh"]), std::stoi(p["dw"]) });
                  auto y = r.run_unary(conv);
                  ASSERT_TRUE(y.has_value());
                  EXPECT_TRUE(close_to(*y, c.tensor("y"), kTolF16));
              });
}

// Switched to F32 the layer keeps F32 weights and patches: the same numpy
// cases (strides, padding, dilation) within the F32 bound, which the F16
// form misses; a weight adapter patches its weight and bias instead.
TEST(BlocksLayers, Conv2dInF32) {
    each_case("conv2d", { "k3_p1", "k3x1_s2_p1x0", "k3_d2_p2" }, [](const RefCase & c, Params & p, LayerRun & r) {
        Conv2d conv(std::stoll(p["in"]), std::stoll(p["out"]), { std::stoi(p["kh"]), std::stoi(p["kw"]) },
                    { std::stoi(p["sh"]), std::stoi(p["sw"]) }, { std::stoi(p["ph"]), std::stoi(p["pw"]) },
                    { std::stoi(p["dh"]), std::stoi(p["dw"]) });
        conv.f32 = true;
        auto y   = r.run_unary(conv);
        ASSERT_TRUE(y.has_value());
        EXPECT_EQ(conv.params["weight"]->type, DADE_TYPE_F32);
        EXPECT_TRUE(close_to(*y, c.tensor("y_f32"), kTolF32));
    });
    const RefCase * c = find_case("conv2d", "k3x1_s2_p1x0");
    ASSERT_NE(c, nullptr);
    LayerRun r;
    r.take_values(*c);
    auto   adapter = r.plain_adapter();
    Conv2d conv(4, 6, { 3, 1 }, { 2, 2 }, { 1, 0 });
    conv.f32 = true;
    auto y   = r.run_unary(conv);
    ASSERT_TRUE(y.has_value());
    EXPECT_TRUE(close_to(*y, c->tensor("y_f32"), kTolF32));
    EXPECT_EQ(adapter->summary(), (std::vector<std::string>{ "patch layer.weight", "patch layer.bias" }));
}

// The context's direct-convolution switch gives one convolution node in
// place of the patch matrix and its product.
TEST(BlocksLayers, Conv2dDirectSwitch) {
    for (bool direct : { false, true }) {
        SCOPED_TRACE(direct);
        dade_init_params ip  = { 256 * dade_tensor_overhead() + dade_graph_overhead_custom(256, false), nullptr, true };
        dade_context *   ctx = dade_init(ip);
        Conv2d           conv(4, 6, { 3, 3 }, { 1, 1 }, { 1, 1 });
        conv.init(ctx, TensorStorageMap(), "conv");
        DADERunnerContext rc;
        rc.dade_ctx              = ctx;
        rc.conv2d_direct_enabled = direct;
        dade_tensor * y  = conv.forward(&rc, dade_new_tensor_4d(ctx, DADE_TYPE_F32, 9, 7, 4, 2));
        dade_cgraph * gf = dade_new_graph_custom(ctx, 256, false);
        dade_build_forward_expand(gf, y);
        int convs = 0, products = 0;
        for (int i = 0; i < gf->n_nodes; ++i) {
            convs += gf->nodes[i]->op == DADE_OP_CONV_2D;
            products += gf->nodes[i]->op == DADE_OP_MUL_MAT;
        }
        EXPECT_EQ(convs, direct ? 1 : 0);
        EXPECT_EQ(products, direct ? 0 : 1);
        EXPECT_EQ(std::vector<int64_t>(y->ne, y->ne + 4), (std::vector<int64_t>{ 9, 7, 6, 2 }));
        dade_free(ctx);
    }
}

// Through the adapter the convolution keeps its geometry (width first), the
// context's switches and its scale.
TEST(BlocksLayers, Conv2dThroughWeightAdapter) {
    const RefCase * c = find_case("conv2d", "k3x1_s2_p1x0");
    ASSERT_NE(c, nullptr);
    LayerRun r;
    r.take_values(*c);
    auto adapter                 = r.plain_adapter();
    r.runner->circular_x_enabled = true;
    Conv2d conv(4, 6, { 3, 1 }, { 2, 2 }, { 1, 0 });
    conv.scale = 0.5f;
    auto y     = r.run_unary(conv);
    ASSERT_TRUE(y.has_value());
    // circular x with no width padding changes nothing here
    EXPECT_TRUE(close_to(*y, c->tensor("y"), kTolF16));
    ASSERT_EQ(adapter->summary(), std::vector<std::string>{ "forward layer." });
    const auto & p = adapter->calls[0].params;
    EXPECT_EQ(p.op_type, WeightAdapter::ForwardParams::OP_CONV2D);
    EXPECT_EQ(std::vector<int>({ p.conv2d.s0, p.conv2d.s1, p.conv2d.p0, p.conv2d.p1, p.conv2d.d0, p.conv2d.d1 }),
              std::vector<int>({ 2, 2, 0, 1, 1, 1 }));
    EXPECT_TRUE(p.conv2d.circular_x);
    EXPECT_FALSE(p.conv2d.circular_y);
    EXPECT_EQ(p.conv2d.scale, 0.5f);
    EXPECT_FALSE(p.linear.force_prec_f32);
    EXPECT_EQ(p.linear.scale, 1.0f);
}

TEST(BlocksLayers, Conv3dMatchesReference) {
    each_case("conv3d", { "k3_p1", "k3_s2_p0x1x1" }, [](const RefCase & c, Params & p, LayerRun & r) {
        r.set_type("weight", DADE_TYPE_F16);
        // circular padding is a 2-D convolution switch only
        r.runner->circular_x_enabled = true;
        r.runner->circular_y_enabled = true;
        Conv3d conv(std::stoll(p["in"]), std::stoll(p["out"]), { 3, 3, 3 },
                    { std::stoi(p["st"]), std::stoi(p["sh"]), std::stoi(p["sw"]) },
                    { std::stoi(p["pt"]), std::stoi(p["ph"]), std::stoi(p["pw"]) });
        auto y = r.run_unary(conv);
        ASSERT_TRUE(y.has_value());
        EXPECT_TRUE(close_to(*y, c.tensor("y"), kTolF16));
    });
}

TEST(BlocksLayers, NormsMatchReference) {
    each_case(
        "layer_norm", { "affine_bias", "affine", "plain" },
        [](const RefCase & c, Params & p, LayerRun & r) {
            LayerNorm ln(std::stoll(p["dim"]), 1e-5f, p["affine"] == "1", p["bias"] == "1");
            auto      y = r.run_unary(ln);
            ASSERT_TRUE(y.has_value());
            EXPECT_TRUE(close_to(*y, c.tensor("y"), kTolF32));
        },
        "layer_norm ");
    each_case(
        "rms_norm", { "affine", "plain" },
        [](const RefCase & c, Params & p, LayerRun & r) {
            RMSNorm rms(std::stoll(p["dim"]), 1e-6f, p["affine"] == "1");
            auto    y = r.run_unary(rms);
            ASSERT_TRUE(y.has_value());
            EXPECT_TRUE(close_to(*y, c.tensor("y"), kTolF32));
        },
        "rms_norm ");
    {
        SCOPED_TRACE("group_norm32");
        const RefCase * c = find_case("group_norm32", "c64");
        ASSERT_NE(c, nullptr);
        LayerRun    r;
        r.take_values(*c);
        GroupNorm32 gn(64);
        auto        y = r.run(gn, [&](DADERunnerContext * ctx) { return gn.forward(ctx, r.runner->make_optional_input(r.x)); });
        ASSERT_TRUE(y.has_value());
        EXPECT_TRUE(close_to(*y, c->tensor("y"), kTolF32));
    }
}

// The norms ask the adapter for their parameters under their full names.
TEST(BlocksLayers, NormsPatchTheirParameters) {
    const RefCase * c = find_case("layer_norm", "affine_bias");
    ASSERT_NE(c, nullptr);
    LayerRun r;
    r.take_values(*c);
    auto adapter = r.plain_adapter();
    LayerNorm ln(24);
    auto      y = r.run_unary(ln);
    ASSERT_TRUE(y.has_value());
    EXPECT_TRUE(close_to(*y, c->tensor("y"), kTolF32));
    EXPECT_EQ(adapter->summary(), (std::vector<std::string>{ "patch layer.weight", "patch layer.bias" }));
}

} // namespace test_blocks_layers
