// The LTX-2.5 text path's pieces against known values and plain loops: the
// tokenised prompt (the compiled-in Gemma tokenizer), the additive mask, the
// state normalisation (a loop in double), the connector's rotary table
// (angles in double, the quadruples from cos and sin), the registers after
// seven tokens (the fixture writer's seeded values), a mask saturating in
// half precision, and the adapter's widths settled from catalogues. The
// stages over frames against numpy are halden_ltx_text_stages.py.
#include "dv_stage_ltx.h"

#include "ltx25/ltx25_text.h"

#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "recording_residency.h"
#include "tensor_catalogue.h"

#include "core/dade_extend.h"
#include "core/dade_extend_backend.h"
#include "model_loader.h"
#include "tokenizers/gemma_tokenizer.h"

#include <gtest/gtest.h>

#include "dade-cpu.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace test_dv_stage_ltx_text {

using namespace zedudud;

GemmaTokenizer & gemma() {
    // The tokenizer is made on the first call and shared by the tests; the static pointer keeps
    // the returned reference valid between them.
    static std::shared_ptr<GemmaTokenizer> t = Ltx25::host_gemma_tokenizer();
    return *t;
}

// "cat" then " cat" n - 1 times: n tokens.
std::string cats(int n) {
    std::string s = "cat";
    for (int i = 1; i < n; ++i) {
        s += " cat";
    }
    return s;
}

// Pins the 1024-slot layout: padding in front, then the BOS, then the prompt's tokens up to the
// last slot. The same TextPrompt is passed to each call, so what an earlier prompt left in it must
// not leak into the next.
TEST(LtxText, TokenisationFillsTheLayout) {
    std::vector<int32_t> ids;
    std::string          error;
    ASSERT_TRUE(gemma().encode(cats(5), ids, nullptr, &error));
    ASSERT_EQ(ids.size(), 5u);  // what the cases below count on

    Ltx25::TextPrompt p;
    // An empty prompt is still one valid token: the BOS, id 2, sits in slot 1023 and the slots
    // before it hold padding id 0 with a mask of 0.
    ASSERT_TRUE(Ltx25::tokenize_prompt(gemma(), "", &p));
    ASSERT_EQ(p.ids.size(), 1024u);
    EXPECT_EQ(p.valid_tokens, 1);
    EXPECT_EQ(p.ids[1023], 2);
    EXPECT_EQ(p.ids[0], 0);
    EXPECT_EQ(p.attention_mask[1023], 1.0f);
    EXPECT_EQ(p.attention_mask[1022], 0.0f);
    EXPECT_FALSE(p.weighted);

    // The largest prompt that fits: 1023 tokens and the BOS make 1024, so no padding is left and
    // the BOS moves to slot 0.
    ASSERT_TRUE(Ltx25::tokenize_prompt(gemma(), cats(1023), &p));
    EXPECT_EQ(p.valid_tokens, 1024);
    EXPECT_EQ(p.ids[0], 2);

    std::string why;
    EXPECT_FALSE(Ltx25::tokenize_prompt(gemma(), cats(1024), &p, &why));
    EXPECT_EQ(why, "the prompt is 1025 tokens with its BOS, and a prompt takes at most 1024");
    // A refused prompt keeps its ids uncut and unpadded, 1024 tokens plus the BOS, so p must not
    // be used as a filled layout after a false return.
    EXPECT_EQ(p.ids.size(), 1025u);  // filled as far as the steps got

    ASSERT_TRUE(Ltx25::tokenize_prompt(gemma(), "a (red:-1) fox", &p));
    EXPECT_TRUE(p.weighted);
    // "red" is encoded on its own: its one token carries the weight
    ASSERT_TRUE(gemma().encode("red", ids, nullptr, &error));
    // The count of one below rests on "red" being a single token; with two, the weight would
    // appear twice.
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(std::count(p.weights.begin(), p.weights.end(), -1.0f), 1);
    // Weights and ids share their indices, padding included, so the slot that holds -1 must also
    // hold the id of "red".
    EXPECT_EQ(p.ids[size_t(std::find(p.weights.begin(), p.weights.end(), -1.0f) - p.weights.begin())], ids[0]);
    // The text after the closing bracket goes back to weight 1.
    EXPECT_EQ(p.weights.back(), 1.0f);
}

// Two padded slots followed by two tokens. A key is blocked for being padding and for coming after
// the query; each reason adds -FLT_MAX / 4, so a key blocked twice holds -FLT_MAX / 2, which is
// still finite.
TEST(LtxText, MaskBlocksPaddingAndLaterKeys) {
    const dv::Tensor<float> m = Ltx25::text_attention_mask({ 0, 0, 1, 1 });
    ASSERT_EQ(m.shape(), (std::vector<int64_t>{ 4, 4 }));
    const float q = -FLT_MAX / 4, h = -FLT_MAX / 2;
    uint32_t    bits;
    std::memcpy(&bits, &q, 4);
    // FLT_MAX is 0x7F7FFFFF. Dividing by 4 lowers the exponent field by 2, from 254 to 252, and
    // leaves the mantissa as it is; with the sign bit set that gives 0xFE7FFFFF, so the value is
    // exact and not rounded.
    EXPECT_EQ(bits, 0xFE7FFFFFu);
    // Keys run fastest, so a query's row is 4 neighbouring floats and query 3 starts at 3 * 4 =
    // 12.
    const std::vector<float> query0(m.data(), m.data() + 4), query3(m.data() + 12, m.data() + 16);
    // Key 0 is padding, key 1 is padding and later, keys 2 and 3 are later. Query 0 thus has no
    // open key at all, which matters for the softmax in the half precision test.
    EXPECT_EQ(query0, (std::vector<float>{ q, h, q, q }));
    EXPECT_EQ(query3, (std::vector<float>{ q, q, 0, 0 }));
    EXPECT_EQ(Ltx25::text_attention_mask({}).numel(), 0);
}

// Four of the six columns are valid, so tokens 0 to 3 come from columns 2 to 5. The layout changes
// on the way: a column holds its states one after another, the answer interleaves them by feature.
// Feature 1 of state 2 is read at 2 * 3840 + 1 = 7681 and written at 1 * 3 + 2 = 5.
TEST(LtxText, NormalizeStatesAgainstALoopInDouble) {
    const int     S = 3, W = 3840, n = 6;
    Ltx25::TextPrompt p;
    p.valid_tokens = 4;
    // Indexed by column, not by valid token: the 2 and the -1 belong to columns 3 and 4, which are
    // tokens 1 and 2 of the answer.
    p.weights      = { 1, 1, 1, 2, -1, 1 };
    p.weighted     = true;
    dv::Tensor<float> hidden({ S * W, n });
    for (int64_t i = 0; i < hidden.numel(); ++i) {
        hidden[i] = std::sin(0.01f * float(i)) * float(1 + i % 7);
    }
    const dv::Tensor<float> got = Ltx25::normalize_states(hidden, S, p);
    ASSERT_EQ(got.shape(), (std::vector<int64_t>{ S * W, 4 }));
    for (int t = 0; t < 4; ++t) {
        const int src = n - 4 + t;
        for (int s = 0; s < S; ++s) {
            double sum = 0;
            for (int j = 0; j < W; ++j) {
                const double v = hidden[int64_t(src) * S * W + s * W + j];
                sum += v * v;
            }
            // One over the root mean square of the state's features. The 1e-6 is inside the root,
            // so a state of zeros is scaled by 1000 instead of dividing by zero.
            const double scale = 1.0 / std::sqrt(sum / W + 1e-6);
            // a positive weight is normalised away; a negative one flips
            const double sign = p.weights[size_t(src)] < 0 ? -1.0 : 1.0;
            // A stride of 97 samples 40 of the 3840 features; the sum above still runs over all of
            // them.
            for (int j = 0; j < W; j += 97) {
                const double want = sign * hidden[int64_t(src) * S * W + s * W + j] * scale;
                // The tolerance is absolute up to a magnitude of 1 and relative beyond it.
                ASSERT_NEAR(got[int64_t(t) * S * W + j * S + s], want, 1e-5 * std::max(1.0, std::fabs(want)))
                    << "token " << t << " state " << s << " feature " << j;
            }
        }
    }
}

// The answer is written over the states: with padding in front, token t
// writes the column token t - (n - V) reads, so a wrong order or two
// threads racing would normalise already normalised columns. Every shift
// from none to nearly all, over several threads (V / 16 of them), against
// the same loop in double.
TEST(LtxText, NormalizeStatesInPlaceEveryShift) {
    struct Case {
        const char * name;
        int          n, valid;
        bool         weighted;
    };
    const Case cases[] = {
        { "no padding", 96, 96, false },     { "one pad", 96, 95, false },     { "pads under a thread's share", 96, 84, true },
        { "half padded", 96, 48, false },    { "mostly padded", 96, 17, true }, { "weighted, no padding", 64, 64, true },
    };
    const int S = 2, W = 40;
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Ltx25::TextPrompt p;
        p.valid_tokens = c.valid;
        p.weighted     = c.weighted;
        for (int i = 0; i < c.n; ++i) {
            // Columns 0, 5, 10 and so on are negative, which exposes a weight looked up by token
            // instead of by column: with 12 pads, token 3 comes from column 15 and must flip,
            // while the weight at index 3 is positive.
            p.weights.push_back(c.weighted ? (i % 5 == 0 ? -1.5f : 0.5f + 0.01f * float(i)) : 1.0f);
        }
        dv::Tensor<float> hidden({ S * W, c.n });
        for (int64_t i = 0; i < hidden.numel(); ++i) {
            // The amplitude changes from one state to the next, so a scale taken from a
            // neighbouring state or token gives a visibly different answer.
            hidden[i] = std::sin(0.37f * float(i)) * float(1 + (i / W) % 5);
        }
        // Copied before the move, because the call below may overwrite the states and the expected
        // values need them unchanged.
        const dv::Tensor<float> kept = hidden;
        const dv::Tensor<float> got  = Ltx25::normalize_states(std::move(hidden), S, p);
        ASSERT_EQ(got.shape(), (std::vector<int64_t>{ S * W, c.valid }));
        for (int t = 0; t < c.valid; ++t) {
            // The column token t is read from: with 96 columns and 84 valid tokens, token 0 reads
            // column 12.
            const int64_t src = c.n - c.valid + t;
            for (int s = 0; s < S; ++s) {
                double sum = 0;
                for (int j = 0; j < W; ++j) {
                    const double v = kept[src * S * W + s * W + j];
                    sum += v * v;
                }
                const double sign = p.weights[size_t(src)] < 0 ? -1.0 : 1.0;
                // States are only 40 wide here, so the features are compared without a stride and
                // a single overwritten one is found.
                for (int j = 0; j < W; ++j) {
                    const double want = sign * kept[src * S * W + s * W + j] / std::sqrt(sum / W + 1e-6);
                    ASSERT_NEAR(got[int64_t(t) * S * W + j * S + s], want, 1e-5 * std::max(1.0, std::fabs(want)))
                        << "token " << t << " state " << s << " feature " << j;
                }
            }
        }
    }
}

TEST(LtxText, ConnectorRotaryTable) {
    // A width of 4096 gives one frequency for each pair of features, 2048 in all, rising from pi /
    // 2 to 10000 * pi / 2.
    const std::vector<double> f = Ltx25::connector_frequencies(4096);
    ASSERT_EQ(f.size(), 2048u);
    EXPECT_DOUBLE_EQ(f.front(), M_PI / 2);
    EXPECT_NEAR(f.back(), 10000 * M_PI / 2, 1e-9 * 10000);
    // With a width of 2 there is a single frequency and no last one to step towards; the answer
    // must be the start value, not the result of a division by zero steps.
    EXPECT_EQ(Ltx25::connector_frequencies(2), std::vector<double>{ M_PI / 2 });

    Ltx25::ConnectorSpec spec;  // 4096 wide, 32 heads of 128: 64 pairs a head
    const std::vector<float> table = Ltx25::connector_rope(spec, 1024);
    // Four floats for each of 1024 * 32 * 64 pairs. The 32 heads of 64 pairs use up the 2048
    // frequencies exactly, so heads do not share frequencies.
    ASSERT_EQ(table.size(), size_t(1024) * 32 * 64 * 4);
    struct Case {
        int64_t token, head, pair;
        double  position;
    };
    // The expected positions lie on -1 + token / 2048: token 512 gives -0.75, and the last token,
    // 1023, gives -1025 / 2048, just short of -0.5.
    for (const Case & c : { Case{ 0, 0, 0, -1.0 }, Case{ 0, 31, 63, -1.0 }, Case{ 1023, 31, 63, -1025.0 / 2048 },
                            Case{ 512, 7, 5, -0.75 } }) {
        // Frequencies are numbered through the heads, so head 7, pair 5 uses number 7 * 64 + 5 =
        // 453. The angle is rounded to float before the cosine as the table's is: near 7862, the
        // largest angle here at token 1023, floats are about 0.0005 apart, far more than the 1e-6
        // allowed below.
        const double angle = double(float(f[size_t(c.head * 64 + c.pair)] * c.position));
        const float * q     = &table[size_t(((c.token * 32 + c.head) * 64 + c.pair) * 4)];
        // The quadruple is a 2 x 2 rotation matrix, row by row: cos, -sin, sin, cos.
        EXPECT_NEAR(q[0], std::cos(angle), 1e-6) << c.token << "/" << c.head << "/" << c.pair;
        EXPECT_NEAR(q[1], -std::sin(angle), 1e-6);
        EXPECT_NEAR(q[2], std::sin(angle), 1e-6);
        EXPECT_NEAR(q[3], std::cos(angle), 1e-6);
    }
}

// The fixture writer's connectors file, written once.
const std::string & connectors_path() {
    // Static as well, and declared first, since the initialiser of path writes into this directory
    // and later callers read from it.
    static block_test::TempDir dir;
    static const std::string   path = [] {
        // Takes the last file of the set, so the connectors file has to stay last there.
        const dv_fixture::FixtureFile & f = dv_fixture::find_fixture_set("ltx-2.5-text")->files.back();
        std::string                     error;
        // A failed write is reported here but the path is still returned; the caller's own check
        // on opening the file is what stops its test.
        EXPECT_TRUE(dv_fixture::write_fixture_file(dir.path + "/" + f.file_name, f.tensors, f.seed, &error)) << error;
        return dir.path + "/" + f.file_name;
    }();
    return path;
}

TEST(LtxText, SevenTokensThenTheRegisterTiles) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(connectors_path(), ""));
    const std::string prefix = "model.diffusion_model.video_embeddings_connector";
    dade_backend_t    cpu    = dv_backend_cpu_init();
    auto              manager = std::make_shared<dv_test::RecordingResidencyManager>();
    // no blocks: what the first stage hands its first block
    Ltx25::ConnectorSpec spec{ 64, 2, 128, 8, 0, 0, false, true };
    {
        Ltx25::ConnectorStageRunner runner(cpu, loader.tensor_storage_map, prefix, manager, spec);
        manager->register_context(runner.params_ctx);
        std::map<std::string, dade_tensor *> params;
        // Collected under the prefix the file uses, because the loader pairs tensors by name.
        runner.block.get_param_tensors(params, prefix);
        // The buffer must exist before load_tensors, which writes the file's values into these
        // tensors.
        dade_backend_buffer_t weights = dade_backend_alloc_ctx_tensors(runner.params_ctx, cpu);
        ASSERT_TRUE(loader.load_tensors(params, {}, false));
        dv::Tensor<float> text({ 64, 7 });
        for (int64_t i = 0; i < text.numel(); ++i) {
            // Each element has its own value, 0 to 447, so a shifted or transposed copy cannot
            // pass.
            text[i] = float(i);
        }
        const dv::Tensor<float> got = runner.compute(1, text);
        ASSERT_EQ(got.shape(), (std::vector<int64_t>{ 64, 1024 }));
        const dv_fixture::FixtureTensor reg{ prefix + ".learnable_registers", { 64, 128 }, dv_fixture::Fill::Embedding };
        // The registers are computed again rather than read back from the file. Name, shape, fill
        // and the number passed here must therefore agree with the fixture set, or the comparison
        // fails although the runner is right.
        const std::vector<float> values = dv_fixture::fixture_values(reg, 153);
        for (int64_t t = 0; t < 1024; ++t) {
            for (int64_t j = 0; j < 64; ++j) {
                // The registers are tiled from token 0 and the text covers the front, so the index
                // is t % 128 and not (t - 7) % 128: token 7 gets register 7, registers 0 to 6
                // first appear at token 128.
                const float want = t < 7 ? float(t * 64 + j) : values[size_t((t % 128) * 64 + j)];
                ASSERT_EQ(got[t * 64 + j], want) << "token " << t << " feature " << j;
            }
        }
        // 64 features over 2 heads are 32 a head, thus 16 pairs of four floats for each token and
        // head.
        EXPECT_EQ(runner.rope.size(), size_t(1024) * 2 * 16 * 4);
        runner.runner_end();
        dade_backend_buffer_free(weights);
    }
    dade_backend_free(cpu);
}

TEST(LtxText, AMaskInHalfPrecisionSaturates) {
    // the flash road converts the mask; a blocked entry must stay finite
    dade_init_params p   = { size_t(64) << 20, nullptr, false };
    dade_context *   ctx = dade_init(p);
    const int64_t    D = 8, L = 4;
    dade_tensor *    q    = dade_new_tensor_3d(ctx, DADE_TYPE_F32, D, L, 1);
    dade_tensor *    k    = dade_new_tensor_3d(ctx, DADE_TYPE_F32, D, L, 1);
    dade_tensor *    v    = dade_new_tensor_3d(ctx, DADE_TYPE_F32, D, L, 1);
    dade_tensor *    mask = dade_new_tensor_2d(ctx, DADE_TYPE_F32, L, L);
    for (dade_tensor * t : { q, k, v }) {
        for (int64_t i = 0; i < D * L; ++i) {
            static_cast<float *>(t->data)[i] = 0.1f * float(i % 5);
        }
    }
    const dv::Tensor<float> m = Ltx25::text_attention_mask({ 0, 0, 1, 1 });
    std::memcpy(mask->data, m.data(), sizeof(float) * L * L);
    bool          flash = false;
    dade_tensor * out   = dade_ext_attention_ext(ctx, nullptr, q, k, v, 1, mask, false, true, 1.0f, false, &flash, 0);
    // Without the flash road the mask is not converted and the checks below would have nothing to
    // look at.
    ASSERT_TRUE(flash);
    dade_cgraph * gf = dade_new_graph(ctx);
    dade_build_forward_expand(gf, out);
    dade_graph_compute_with_ctx(ctx, gf, 1);
    bool saw_half_mask = false;
    for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
        dade_tensor * t = dade_graph_node(gf, i);
        // Found by type and shape: the mask is 4 x 4, while the queries, keys and values are 8
        // wide.
        if (t->type == DADE_TYPE_F16 && t->ne[0] == L && t->ne[1] == L) {
            saw_half_mask = true;
            const dade_fp16_t * h = static_cast<const dade_fp16_t *>(t->data);
            // -FLT_MAX / 4 is about -8.5e37, far outside half precision, and a plain conversion
            // would give minus infinity. Clamped to -65504 it still blocks the key.
            EXPECT_EQ(dade_fp16_to_fp32(h[0]), -65504.0f);   // query 0, key 0: -FLT_MAX/4
            EXPECT_EQ(dade_fp16_to_fp32(h[1]), -65504.0f);   // key 1: -FLT_MAX/2
            EXPECT_EQ(dade_fp16_to_fp32(h[15]), 0.0f);       // query 3, key 3
        }
    }
    EXPECT_TRUE(saw_half_mask);
    // Query 0 is the critical one: its four keys are blocked, and a softmax over nothing but minus
    // infinity is NaN. With four equal finite entries it stays defined.
    for (int64_t i = 0; i < dade_nelements(out); ++i) {
        ASSERT_TRUE(std::isfinite(dade_get_f32_1d(out, int(i)))) << i;
    }
    dade_free(ctx);
}

TEST(LtxText, TheAdapterSettlesWidthsAndRefusesAShapeThatWouldAbort) {
    const std::string B = "model.diffusion_model.video_embeddings_connector.transformer_1d_blocks.0.attn1.";
    struct Case {
        const char *   name;
        int64_t        dim, heads;
        const char *   says;  // empty: accepted
    };
    // The width and the head count come from the stored shapes, the heads from the second side of
    // to_gate_logits. 64 / 2 = 32 passes, 64 / 3 leaves a remainder, and 96 / 32 = 3 divides but
    // is odd, so its features cannot be rotated in pairs.
    for (const Case & c : { Case{ "two heads of 32", 64, 2, "" },
                            Case{ "three heads leave a remainder", 64, 3,
                                  "the connector width 64 does not split into 3 heads of an even width" },
                            Case{ "heads of an odd width", 96, 32,
                                  "the connector width 96 does not split into 32 heads of an even width" } }) {
        SCOPED_TRACE(c.name);
        LtxConditioner a;
        std::string    error;
        StageShape     s;
        // List name, first index, end and total: this stage holds the whole connector, blocks 0 to
        // 7.
        s.ranges = { { "video_connector", 0, 8, 8 } };
        s.owns   = { "registers" };
        // The plan comes before check_weights, which judges the file for the part this stage was
        // given.
        ASSERT_TRUE(a.plan(s, error)) << error;
        const TensorStorageMap stored = dv_test::catalogue(
            { { B + "to_q.weight", { c.dim, c.dim } },
              { B + "to_gate_logits.weight", { c.dim, c.heads } },
              { "model.diffusion_model.video_embeddings_connector.learnable_registers", { c.dim, 128 } } });
        EXPECT_EQ(a.check_weights(stored, "", error), std::string(c.says).empty());
        // An accepted row compares two empty strings, so the text in error is pinned for refusals
        // alone.
        EXPECT_EQ(std::string(c.says).empty() ? std::string() : error, c.says);
        if (std::string(c.says).empty()) {
            EXPECT_EQ(a.spec.dim, c.dim);
            EXPECT_EQ(a.spec.heads, c.heads);
        }
        EXPECT_FALSE(a.owns("embed") || a.owns("context") || a.owns(""));
        EXPECT_TRUE(a.owns("registers"));
        EXPECT_EQ(a.attention_path(), nullptr);  // before the first call
    }
    // a Gemma stage: widths from its projection slice, 17 states
    LtxConditioner g;
    std::string    error;
    StageShape     s;
    // The end is exclusive: layers 0 to 15 of 48 are held. Sixteen layers give 17 states, the
    // input to the first layer and the output of each.
    s.ranges = { { "gemma_layers", 0, 16, 48 } };
    s.owns   = { "embed" };
    ASSERT_TRUE(g.plan(s, error)) << error;
    const TensorStorageMap stored =
        dv_test::catalogue({ { "text_embedding_projection.video_aggregate_embed.weight", { 17 * 64, 64 } },
                             { "text_embedding_projection.audio_aggregate_embed.weight", { 17 * 64, 32 } },
                             { "text_encoders.llm.model.layers.16.mlp.up_proj.weight", { 64, 96 } },
                             { "text_encoders.llm.model.layers.3.mlp.up_proj.weight", { 64, 96 } },
                             { "text_encoders.llm.model.norm.weight", { 64 } } });
    ASSERT_TRUE(g.check_weights(stored, "", error)) << error;
    EXPECT_EQ(g.gemma_width, 64);
    EXPECT_EQ(g.video_dim, 64);
    EXPECT_EQ(g.audio_dim, 32);
    EXPECT_TRUE(g.held("text_encoders.llm.model.layers.3.mlp.up_proj.weight"));
    // Layer 16 is the first one past the range, and the closing norm is not held either, though
    // both are in the catalogue.
    EXPECT_FALSE(g.held("text_encoders.llm.model.layers.16.mlp.up_proj.weight"));
    EXPECT_FALSE(g.held("text_encoders.llm.model.norm.weight"));
    EXPECT_FALSE(g.held("text_embedding_projection.video_aggregate_embed.bias"));
    // Both projections, 17 * 64 * (64 + 32) = 104448 values, and layer 3's 64 * 96 = 6144, at 4
    // bytes each: 442368 bytes. Tensors that are not held must not be counted.
    EXPECT_EQ(g.planned_bytes(stored, ""), uint64_t(17 * 64 * 96 + 64 * 96) * 4);
    // The leading comma is part of the answer: this is a fragment to follow other members of a
    // JSON object, not an object itself.
    EXPECT_EQ(g.shape_json(), ",\"ranges\":[{\"list\":\"gemma_layers\",\"begin\":0,\"end\":16,\"total\":48}],"
                              "\"owns\":[\"embed\"]");
    EXPECT_EQ(g.attention_path(), nullptr);
}

TEST(LtxText, TheFamilyRowBuildsTheAdapter) {
    for (const StagedFamily & f : staged_families()) {
        if (std::string(f.name) == "ltx-2.5") {
            for (const char * role : { "te", "tcv", "tca" }) {
                std::unique_ptr<IStagedConditioner> c = f.make_conditioner(f.version, role);
                // A cast of a null pointer is null, so a factory that returns nothing fails this
                // line with its role instead of crashing.
                EXPECT_NE(dynamic_cast<LtxConditioner *>(c.get()), nullptr) << role;
            }
            return;
        }
    }
    FAIL() << "no ltx-2.5 row";
}

}  // namespace test_dv_stage_ltx_text
