// The LTX audio-video transformer's configuration, video positions and
// blocks. Detection runs on name-and-shape catalogues; the positions and
// the blocks (on the CPU) are held to plain loops written here: the
// modulation values of a table and an embedding, modulation and gates by
// token span, the per-head rotation, a gate logit of 0, the register
// padding of the text connector and the layer with no audio. The whole
// transformer is held to numpy by the stage tests of the worker.
#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "tensor_catalogue.h"

#include "model/diffusion/ltxv/ltxv_model.h"
#include "pipeline/ltxv_positions.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace test_ltxv {

using block_test::BlockRunner;
using LTXV::LTXAVConfig;

const std::string P = "model.diffusion_model";

// A deterministic table with values within ±0.8. The phase tells two tables apart, so inputs
// swapped or read at a wrong offset change the result.
std::vector<float> seeded(size_t n, float phase) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = std::sin(phase + 0.713f * float(i)) * 0.8f;
    }
    return v;
}

// ---- configuration ----

TEST(LtxConfig, DetectionCases) {
    struct Case {
        const char *                         name;
        std::vector<dv_test::CatalogueEntry> entries;
        std::vector<int64_t>                 want;  // in, hidden, heads, head width, layers
        bool                                 logs_empty = false;
    };
    const std::string       B0 = P + ".transformer_blocks.0.";
    std::vector<dv_test::CatalogueEntry> all;  // blocks 0 to 47
    for (int i = 0; i < 48; ++i) {
        all.push_back({ P + ".transformer_blocks." + std::to_string(i) + ".attn1.x", { 1 } });
    }
    // patchify_proj.weight supplies the input channels in its first extent and the hidden size in
    // its second; without it the defaults 128 and 3840 stand. A 3840 read from the weight is split
    // as 32 heads of 120, while the default is 30 of 128. The last row has no dot after its index,
    // so it counts as no block and leaves no hole in the list either.
    const std::vector<Case> cases = {
        { "empty map", {}, { 128, 3840, 30, 128, 0 }, true },
        { "4096 with its gate bias",
          { { P + ".patchify_proj.weight", { 128, 4096 } }, { B0 + "attn1.to_gate_logits.bias", { 32 } } },
          { 128, 4096, 32, 128, 1 } },
        { "4096 without it", { { P + ".patchify_proj.weight", { 128, 4096 } } }, { 128, 4096, 32, 128, 0 } },
        { "3840 without it", { { P + ".patchify_proj.weight", { 64, 3840 } } }, { 64, 3840, 32, 120, 0 } },
        { "blocks 0 to 47", all, { 128, 3840, 30, 128, 48 } },
        { "a name ending at the number", { { P + ".transformer_blocks.5", { 1 } } }, { 128, 3840, 30, 128, 0 } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        dv_test::LogCapture log;
        const LTXAVConfig   got = LTXAVConfig::detect_from_weights(dv_test::catalogue(c.entries), P);
        EXPECT_EQ((std::vector<int64_t>{ got.in_channels, got.hidden_size, got.num_attention_heads,
                                         got.attention_head_dim, got.num_layers }),
                  c.want);
        if (c.logs_empty) {
            EXPECT_EQ(log.count(DV_LOG_DEBUG, "ltxav: num_layers = 0, hidden_size = 3840, num_attention_heads = 30, "
                                              "audio_hidden_size = 2048, audio_num_attention_heads = 32"),
                      1u);
            EXPECT_EQ(got.max_pos, (std::vector<int32_t>{ 20, 2048, 2048 }));
            EXPECT_TRUE(got.has_caption_projection == false && got.video_ff_bias == false);
        }
    }
    // a hole in the list, or an index past the bound, fails naming a tensor
    EXPECT_THROW(
        {
            try {
                // Blocks 0 and 47 exist, so the first missing index is 1.
                LTXAVConfig::detect_from_weights(dv_test::catalogue({ { B0 + "x", { 1 } },
                                                                      { P + ".transformer_blocks.47.attn1.x", { 1 } } }),
                                                 P);
            } catch (const std::runtime_error & e) {
                // The message is checked here and the exception thrown again, because the
                // enclosing EXPECT_THROW has to see it; if nothing is thrown, that macro reports
                // the failure.
                EXPECT_STREQ(e.what(), ("the transformer_blocks. list under '" + P + ".' has no block 1 before '" + P +
                                        ".transformer_blocks.47.attn1.x'")
                                           .c_str());
                throw;
            }
        },
        std::runtime_error);
    EXPECT_THROW(LTXAVConfig::detect_from_weights(
                     dv_test::catalogue({ { P + ".transformer_blocks.4096.attn1.x", { 1 } } }), P),
                 std::runtime_error);
    // ff.net.2.bias alone keeps the video bias on; the audio one is cleared
    const LTXAVConfig c = LTXAVConfig::detect_from_weights(dv_test::catalogue({ { B0 + "ff.net.2.bias", { 4 } } }), P);
    EXPECT_TRUE(c.video_ff_bias);
    EXPECT_FALSE(c.audio_ff_bias);
}

TEST(LtxConfig, AttentionLayoutAndBlockCounts) {
    // Each pair reads width and gate count in, heads and head width out. 7 does not divide 4096,
    // so it is passed over for heads of 128. 2000 is no multiple of 128 and lands on 25 · 80. For
    // 100 the answer is 32 heads of 100 / 32 = 3, rounded down, which covers only 96 of the 100
    // features.
    const std::vector<std::pair<std::pair<int64_t, int64_t>, std::pair<int64_t, int64_t>>> layouts = {
        { { 4096, 7 }, { 32, 128 } }, { { 1536, 0 }, { 12, 128 } }, { { 2000, 0 }, { 25, 80 } },
        { { 100, 0 }, { 32, 3 } },    { { 4096, 32 }, { 32, 128 } },
    };
    for (const auto & [in, want] : layouts) {
        EXPECT_EQ(LTXAVConfig::infer_attention_layout(in.first, in.second), want) << in.first << " " << in.second;
    }
    // the audio connector's count ignores the video connector's names
    const std::string V = P + ".video_embeddings_connector.transformer_1d_blocks.";
    const std::string A = P + ".audio_embeddings_connector.transformer_1d_blocks.";
    // Video indices 0, 1 and 2 give 3 layers, the last known only by a feed-forward name. The
    // audio list has index 0 alone and takes its width, 32, from its own to_q weight and not from
    // the video's 64.
    const LTXAVConfig c = LTXAVConfig::detect_from_weights(
        dv_test::catalogue({ { V + "0.attn1.to_q.weight", { 64, 64 } }, { V + "1.attn1.to_q.weight", { 64, 64 } },
                             { V + "2.ff.x", { 1 } }, { A + "0.attn1.to_q.weight", { 32, 32 } } }),
        P);
    EXPECT_EQ((std::vector<int64_t>{ c.video_connector_layers, c.audio_connector_layers, c.audio_connector_dim }),
              (std::vector<int64_t>{ 3, 1, 32 }));
    EXPECT_TRUE(c.has_video_connector && c.has_audio_connector);
}

// ---- video positions ----

TEST(LtxVideoPositions, SpansOfTargetAndKeyframeTokens) {
    // In a position tensor the two ends of a span are innermost, then the three axes, then the
    // tokens. Axis 0 is time in seconds, axes 1 and 2 are pixel spans. The time span of token 2 is
    // at elements 12 and 13.
    auto spans = [](const dv::Tensor<float> & p, int64_t token, int axis) {
        return std::pair<float, float>{ p[(token * 3 + axis) * 2], p[(token * 3 + axis) * 2 + 1] };
    };
    // Two frames of 1 · 2 tokens plus one keyframe of 2 tokens make the 6 tokens.
    const dv::Tensor<float> causal = dv::pipeline::build_ltxv_video_positions(2, 1, 2, 1, 0, 1, 25, 32, 8, true);
    EXPECT_EQ(causal.shape(), (std::vector<int64_t>{ 2, 3, 6, 1 }));
    // A latent frame covers 8 video frames. The causal shift moves it back by 7 and stops at 0:
    // frame 0 goes from 0..8 to 0..1 and frame 1 from 8..16 to 1..9, which at 25 frames a second
    // is 0 to 0.04 and 0.04 to 0.36. The last two entries are the keyframe, one video frame long.
    const std::vector<std::pair<float, float>> times = { { 0, 0.04f }, { 0, 0.04f }, { 0.04f, 0.36f },
                                                         { 0.04f, 0.36f }, { 0, 0.04f }, { 0, 0.04f } };
    for (int64_t t = 0; t < 6; ++t) {
        EXPECT_NEAR(spans(causal, t, 0).first, times[size_t(t)].first, 1e-7f) << t;
        EXPECT_NEAR(spans(causal, t, 0).second, times[size_t(t)].second, 1e-7f) << t;
        EXPECT_EQ(spans(causal, t, 1), (std::pair<float, float>{ 0, 32 }));
        EXPECT_EQ(spans(causal, t, 2), (std::pair<float, float>{ t % 2 ? 32.0f : 0.0f, t % 2 ? 64.0f : 32.0f }));
    }
    const dv::Tensor<float> plain = dv::pipeline::build_ltxv_video_positions(2, 1, 2, 1, 0, 1, 25, 32, 8, false);
    EXPECT_NEAR(spans(plain, 0, 0).second, 0.32f, 1e-7f);
    EXPECT_NEAR(spans(plain, 2, 0).first, 0.32f, 1e-7f);
    EXPECT_NEAR(spans(plain, 3, 0).second, 0.64f, 1e-7f);
    // keyframes trail the targets and take no causal shift
    const dv::Tensor<float> late = dv::pipeline::build_ltxv_video_positions(1, 1, 1, 2, 96, 1, 24, 32, 8, true);
    EXPECT_NEAR(spans(late, 1, 0).first, 4.0f, 1e-6f);
    EXPECT_NEAR(spans(late, 1, 0).second, 97.0f / 24.0f, 1e-6f);
    EXPECT_NEAR(spans(late, 2, 0).first, 104.0f / 24.0f, 1e-6f);
    // The keyframes start at frame 3, so the second token begins at 3 + 8 = 11. With 2 instead of
    // 1 as the sixth argument its span is 8 frames long, 11 to 19, where the first keyframe token
    // of late covers a single frame.
    const dv::Tensor<float> wide = dv::pipeline::build_ltxv_video_positions(1, 1, 1, 2, 3, 2, 24, 32, 8, true);
    EXPECT_NEAR(spans(wide, 2, 0).first, 11.0f / 24.0f, 1e-6f);
    EXPECT_NEAR(spans(wide, 2, 0).second, 19.0f / 24.0f, 1e-6f);
    // late has 1 + 2 = 3 tokens, so index 3 is the first one out of range. The copy is needed
    // because the setter writes to its argument and late is const.
    dv::Tensor<float> t = late;
    EXPECT_THROW(dv::pipeline::set_ltxv_video_position(t, 3, 0, 0, 0, 0, 0, 0), std::out_of_range);
}

// ---- blocks ----

// Runs build over the runner's placed parameters with the given host inputs.
struct Graph {
    dade_backend_t               cpu = dv_backend_cpu_init();
    std::unique_ptr<BlockRunner> runner{ new BlockRunner(cpu) };
    std::vector<dv::Tensor<float>> held;

    ~Graph() {
        runner.reset();
        dade_backend_free(cpu);
    }
    // Missing dimensions are filled with 1. The tensors passed in are declared outside the build
    // callbacks, so the data pointer handed over here stays valid until run() returns.
    dade_tensor * input(DADERunnerContext * ctx, const dv::Tensor<float> & t) {
        const std::vector<int64_t> & s = t.shape();
        dade_tensor * x = dade_new_tensor_4d(ctx->dade_ctx, DADE_TYPE_F32, s[0], s.size() > 1 ? s[1] : 1,
                                             s.size() > 2 ? s[2] : 1, s.size() > 3 ? s[3] : 1);
        ctx->set_backend_tensor_data(x, t.data());
        return x;
    }
    dv::Tensor<float> run(const std::function<dade_tensor *(DADERunnerContext *)> & build) {
        std::optional<dv::Tensor<float>> got = runner->run(build);
        EXPECT_TRUE(got.has_value());
        return got ? *got : dv::Tensor<float>();
    }
};

TEST(LtxBlocks, TablesAndModulationValues) {
    for (bool adaln : { false, true }) {
        SCOPED_TRACE(adaln ? "9 rows" : "6 rows");
        const int64_t                 D = 8, A = 4, R = adaln ? 9 : 6, T = 2;
        LTXV::BasicAVTransformerBlock b(D, A, 2, 2, 4, 2, D, A, true, adaln, false, true, true);
        Graph                         g;
        g.runner->init(b, TensorStorageMap(), "b");
        // The adaln flag adds the prompt table and three more rows to both scale-shift tables.
        EXPECT_EQ(g.runner->tensors.count("b.prompt_scale_shift_table"), adaln ? 1u : 0u);
        EXPECT_EQ(g.runner->tensors.at("b.scale_shift_table")->ne[1], R);
        EXPECT_EQ(g.runner->tensors.at("b.audio_scale_shift_table")->ne[1], R);
        const std::vector<float> table = seeded(size_t(D * R), 0.1f);
        ASSERT_TRUE(g.runner->place({ { "b.scale_shift_table", table } }));
        const dv::Tensor<float> emb({ D * R, T }, seeded(size_t(D * R * T), 0.7f));
        const dv::Tensor<float> got = g.run([&](DADERunnerContext * ctx) {
            // Reading starts at row 1 and takes R - 1 rows, because a start of 0 would not show an
            // offset applied to the table but not to the embedding.
            auto v = LTXV::BasicAVTransformerBlock::get_ada_values(ctx, g.runner->tensors.at("b.scale_shift_table"),
                                                                    g.input(ctx, emb), D, R, 1, R - 1);
            dade_tensor * out = v[0];
            for (size_t i = 1; i < v.size(); ++i) {
                out = dade_concat(ctx->dade_ctx, out, v[i], 1);
            }
            return out;
        });
        ASSERT_EQ(got.numel(), D * (R - 1) * T);
        // value r (from 1), timestep t, feature j: table row r + embedding chunk r
        for (int64_t r = 1; r < R; ++r) {
            for (int64_t t = 0; t < T; ++t) {
                for (int64_t j = 0; j < D; ++j) {
                    // With 6 rows, r = 2, t = 1 and j = 3: table element 19 plus embedding element
                    // 48 + 19 = 67 must be output element (5 + 1) · 8 + 3 = 51. The match is exact
                    // because a single float addition is involved.
                    const float want = table[size_t(r * D + j)] + emb[t * D * R + r * D + j];
                    ASSERT_EQ(got[((t * (R - 1)) + (r - 1)) * D + j], want) << r << " " << t << " " << j;
                }
            }
        }
    }
}

TEST(LtxBlocks, ModulationAndGatesBySpan) {
    const int64_t           W = 3, N = 10;
    const dv::Tensor<float> x({ W, N, 1 }, seeded(size_t(W * N), 0.2f));
    // The last axis holds two sets of values: set 0 for the middle tokens, set 1 for the head and
    // tail.
    const dv::Tensor<float> shift({ W, 1, 2 }, seeded(size_t(W * 2), 1.1f));
    const dv::Tensor<float> scale({ W, 1, 2 }, seeded(size_t(W * 2), 2.3f));
    struct Case {
        const char *          name;
        LTXV::CleanTokenSpans spans;
        std::vector<int>      index;  // per token
    };
    const std::vector<Case> cases = {
        { "head 2 and tail 3", { N, 2, 3 }, { 1, 1, 0, 0, 0, 0, 0, 1, 1, 1 } },
        { "no head or tail", { N, 0, 0 }, std::vector<int>(N, 0) },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Graph                 g;
        // The spans are a global that modulate() and apply_gate() depend on. The old value is put
        // back before the assertions, which return from the test on failure and would otherwise
        // leave this setting for later tests.
        LTXV::CleanTokenSpans saved = LTXV::clean_token_spans;
        LTXV::clean_token_spans     = c.spans;
        const dv::Tensor<float> mod = g.run([&](DADERunnerContext * ctx) {
            return LTXV::modulate(ctx->dade_ctx, g.input(ctx, x), g.input(ctx, shift), g.input(ctx, scale));
        });
        const dv::Tensor<float> gate = g.run([&](DADERunnerContext * ctx) {
            return LTXV::apply_gate(ctx->dade_ctx, g.input(ctx, x), g.input(ctx, scale));
        });
        LTXV::clean_token_spans = saved;
        for (int64_t n = 0; n < N; ++n) {
            const int64_t k = c.index[size_t(n)];
            for (int64_t j = 0; j < W; ++j) {
                const float v = x[n * W + j], s = shift[k * W + j], a = scale[k * W + j];
                // The modulation takes several roundings, so it gets a tolerance; the gate is one
                // multiplication and must match exactly.
                ASSERT_NEAR(mod[n * W + j], v + v * a + s, 1e-6f) << n << " " << j;
                ASSERT_EQ(gate[n * W + j], v * a) << n << " " << j;
            }
        }
    }
    // spans off: a [·, 1, N] gate applies per token
    Graph                   g;
    const dv::Tensor<float> per({ W, 1, N }, seeded(size_t(W * N), 3.3f));
    const dv::Tensor<float> got = g.run([&](DADERunnerContext * ctx) {
        return LTXV::apply_gate(ctx->dade_ctx, g.input(ctx, x), g.input(ctx, per));
    });
    for (int64_t i = 0; i < W * N; ++i) {
        ASSERT_EQ(got[i], x[i] * per[i]) << i;
    }
}

TEST(LtxBlocks, PerHeadRotaryTables) {
    const int64_t heads = 2, d = 4, N = 3;
    const dv::Tensor<float> x({ heads * d, N, 1 }, seeded(size_t(heads * d * N), 0.4f));
    // One angle per token, head and feature pair: 3 · 2 · 2 = 12, all different, so a head or
    // token that reads another's entry is caught.
    std::vector<float> angles(size_t(N * heads * d / 2));
    for (size_t i = 0; i < angles.size(); ++i) {
        angles[i] = 0.3f * float(i) - 1.0f;
    }
    std::vector<float> table;
    for (float a : angles) {
        // Each angle becomes a 2 × 2 rotation stored as cos, -sin, sin, cos; the 12 of them fill
        // the 48 elements of pe.
        table.insert(table.end(), { std::cos(a), -std::sin(a), std::sin(a), std::cos(a) });
    }
    const dv::Tensor<float> pe({ 2, 2, d / 2, heads * N }, table);
    Graph                   g;
    const dv::Tensor<float> got = g.run([&](DADERunnerContext * ctx) {
        return LTXV::apply_hidden_rope(ctx, g.input(ctx, x), g.input(ctx, pe), heads, d, false);
    });
    ASSERT_EQ(got.numel(), x.numel());
    // head h of token n, pair j: features j and j + d / 2 under angle (n · heads + h) · d / 2 + j
    for (int64_t n = 0; n < N; ++n) {
        for (int64_t h = 0; h < heads; ++h) {
            for (int64_t j = 0; j < d / 2; ++j) {
                const float   a  = angles[size_t((n * heads + h) * d / 2 + j)];
                // Paired features lie half a head apart, not next to each other. Token 1, head 1,
                // pair 0 uses angle (2 + 1) · 2 = 6 on features 8 + 4 = 12 and 12 + 2 = 14.
                const int64_t lo = n * heads * d + h * d + j, hi = lo + d / 2;
                ASSERT_NEAR(got[lo], x[lo] * std::cos(a) - x[hi] * std::sin(a), 1e-6f);
                ASSERT_NEAR(got[hi], x[lo] * std::sin(a) + x[hi] * std::cos(a), 1e-6f);
            }
        }
    }
}

TEST(LtxBlocks, AGateLogitOfZeroMultipliesByExactlyOne) {
    const int64_t         D = 8, N = 5;
    LTXV::CrossAttention  gated(D, D, 2, 4, true, false), plain(D, D, 2, 4, false, false);
    Graph                 g, h;
    g.runner->init(gated, TensorStorageMap(), "a");
    h.runner->init(plain, TensorStorageMap(), "a");
    std::map<std::string, std::vector<float>> values;
    float                                     phase = 0.0f;
    // The names come from the plain attention, and both modules use the prefix "a", so one map
    // gives them equal weights.
    for (const auto & [name, t] : h.runner->tensors) {
        values[name] = seeded(size_t(dade_nelements(t)), phase += 0.5f);
    }
    ASSERT_TRUE(h.runner->place(values));
    // Added only after the plain module has been placed, since it has no such tensors. A zero
    // weight and bias make the logit 0 for whatever input.
    values["a.to_gate_logits.weight"] = std::vector<float>(size_t(D * 2), 0.0f);
    values["a.to_gate_logits.bias"]   = std::vector<float>(2, 0.0f);
    ASSERT_TRUE(g.runner->place(values));
    const dv::Tensor<float> x({ D, N, 1 }, seeded(size_t(D * N), 0.9f));
    auto run = [&](Graph & r, LTXV::CrossAttention & a) {
        return r.run([&](DADERunnerContext * ctx) { return a.forward(ctx, r.input(ctx, x), nullptr, nullptr, nullptr, nullptr); });
    };
    const dv::Tensor<float> a = run(g, gated), b = run(h, plain);
    ASSERT_EQ(a.numel(), b.numel());
    EXPECT_TRUE(dv_test::same_tensor(a, b));
}

TEST(LtxBlocks, RegistersPadTheTextToAMultipleOfTheirCount) {
    const int64_t dim = 2, r = 128;
    struct Case {
        int64_t L, want;
    };
    // The length rises to at least 1,024 and then to a multiple of 128: 300 gives 1024, 1100 gives
    // 9 · 128 = 1152, and 1024 gets no registers at all.
    for (const Case & c : std::vector<Case>{ { 300, 1024 }, { 1100, 1152 }, { 1024, 1024 } }) {
        SCOPED_TRACE(c.L);
        LTXV::Embeddings1DConnector conn(dim, 1, 2, 0, r, false, false);
        Graph                       g;
        g.runner->init(conn, TensorStorageMap(), "c");
        const std::vector<float> reg = seeded(size_t(dim * r), 0.3f);
        ASSERT_TRUE(g.runner->place({ { "c.learnable_registers", reg } }));
        const dv::Tensor<float> x({ dim, c.L, 1 }, seeded(size_t(dim * c.L), 1.7f));
        const dv::Tensor<float> got = g.run([&](DADERunnerContext * ctx) {
            return dade_cont(ctx->dade_ctx, conn.append_registers(ctx, g.input(ctx, x)));
        });
        ASSERT_EQ(got.numel(), dim * c.want);
        for (int64_t p = 0; p < c.want; ++p) {
            for (int64_t j = 0; j < dim; ++j) {
                // The register is chosen by position from the start of the sequence, not of the
                // padding: with 300 text tokens the first padded position takes register 300 % 128
                // = 44, not 0.
                const float want = p < c.L ? x[p * dim + j] : reg[size_t((p % r) * dim + j)];
                ASSERT_EQ(got[p * dim + j], want) << p;
            }
        }
    }
}

TEST(LtxBlocks, ALayerWithoutAudioLeavesTheAudioAlone) {
    const int64_t                 D = 8, A = 4, N = 3, n = 2;
    LTXV::BasicAVTransformerBlock b(D, A, 2, 2, 4, 2, D, A, false, false, false, true, true);
    Graph                         g;
    g.runner->init(b, TensorStorageMap(), "b");
    std::map<std::string, std::vector<float>> values;
    float                                     phase = 0.0f;
    for (const auto & [name, t] : g.runner->tensors) {
        values[name] = seeded(size_t(dade_nelements(t)), phase += 0.3f);
    }
    ASSERT_TRUE(g.runner->place(values));
    const dv::Tensor<float> vx({ D, N, 1 }, seeded(size_t(D * N), 0.1f));
    const dv::Tensor<float> ctxv({ D, n, 1 }, seeded(size_t(D * n), 0.2f));
    // Six modulation rows of D values for one timestep, as this block is built without adaln.
    const dv::Tensor<float> ts({ D * 6, 1 }, seeded(size_t(D * 6), 0.5f));
    std::vector<float>      angles;
    // 2 heads · 3 tokens · 2 pairs make 12 identity matrices, so the rotation changes nothing.
    for (int64_t i = 0; i < 2 * N * 2; ++i) {
        angles.insert(angles.end(), { 1.0f, 0.0f, 0.0f, 1.0f });
    }
    const dv::Tensor<float> pe({ 2, 2, 2, 2 * N }, angles);
    dade_tensor *           audio_in = nullptr;
    const dv::Tensor<float> got = g.run([&](DADERunnerContext * ctx) {
        auto [v, a] = b.forward(ctx, g.input(ctx, vx), nullptr, g.input(ctx, ctxv), nullptr, nullptr,
                                g.input(ctx, ts), nullptr, g.input(ctx, pe), nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        audio_in = a;
        return v;
    });
    EXPECT_EQ(audio_in, nullptr);
    ASSERT_EQ(got.numel(), D * N);
    // Finite output alone would also hold if the block returned its input, so at least one element
    // has to differ.
    bool moved = false;
    for (int64_t i = 0; i < got.numel(); ++i) {
        ASSERT_TRUE(std::isfinite(got[i]));
        moved = moved || got[i] != vx[i];
    }
    EXPECT_TRUE(moved);
}

} // namespace test_ltxv
