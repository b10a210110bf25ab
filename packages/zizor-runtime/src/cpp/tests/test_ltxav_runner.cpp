// The LTX audio-video classic runner against the family's staged forms.
//
// On the fixture writer's tiny transformer (video 2 heads of 32, audio 2 of
// 16, two blocks; optionally with both text connectors of two blocks), one
// classic evaluation of a packed latent whose plane (W·H·T = 12) does not
// divide the audio count (640) equals the staged transformer stage that
// owns everything (and, with connectors, the staged connector stages
// before it) on the unpacked latents within 1e-5; with sound and without,
// with connectors and without, a 5-D latent and a context long enough to
// skip the connectors. The tables against plain formulas (the frequency
// ladder, the identity row of the text connector's centre position, short
// rows, audio coordinates, one causal frame), the packing of the latent in
// the graph against a plain loop, and the refusals.
#include "av_runner_test_util.h"
#include "support/builders_call.h"
#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "recording_residency.h"

#include "core/dade_extend_backend.h"
#include "ltx25/ltx25_dit.h"
#include "ltx25/ltx25_text.h"
#include "model/diffusion/ltxv/ltxav_runner.h"
#include "model/diffusion/ltxv/ltxv_rope.h"
#include "model_loader.h"
#include "pipeline/model_builders.h"
#include "tokenizers/tokenizer_config.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ltxav_runner_test {

using av_runner_test::close;
using av_runner_test::logged;
using av_runner_test::wave;
using dv_fixture::FixtureTensor;
template <class R> using Loaded = av_runner_test::Loaded<R>;

constexpr const char * kPrefix = "model.diffusion_model";

// The tiny transformer of two blocks, with both connectors of two blocks
// when asked.
std::vector<FixtureTensor> fixture_tensors(bool connectors) {
    dv_fixture::LtxFixture f;
    f.layers = 2;
    std::vector<FixtureTensor> out = dv_fixture::ltx_tensors(f, kPrefix);
    if (connectors) {
        dv_fixture::LtxTextFixture t;
        t.connector_blocks = 2;
        const auto c = dv_fixture::ltx_text_connector_file(t, 153, "c.safetensors", true, true);
        out.insert(out.end(), c.tensors.begin(), c.tensors.end());
    }
    return out;
}

std::string fixture_file(bool connectors) {
    static block_test::TempDir dir;
    const std::string          path = dir.path + (connectors ? "/ltxav-connectors.safetensors" : "/ltxav.safetensors");
    if (!std::filesystem::exists(path)) {
        std::string error;
        EXPECT_TRUE(dv_fixture::write_fixture_file(path, fixture_tensors(connectors), 152, &error)) << error;
    }
    return path;
}

struct Classic : Loaded<LTXV::LTXAVRunner> {
    explicit Classic(bool connectors) :
        Loaded(fixture_file(connectors), kPrefix, [](dade_backend_t cpu, const TensorStorageMap & map, auto manager) {
            return std::make_unique<LTXV::LTXAVRunner>(cpu, map, kPrefix, manager);
        }) {}
};

struct Staged : Loaded<Ltx25::DitStageRunner> {
    explicit Staged(bool connectors) :
        Loaded(fixture_file(connectors), kPrefix, [](dade_backend_t cpu, const TensorStorageMap & map, auto manager) {
            const LTXV::LTXAVConfig c = LTXV::LTXAVConfig::detect_from_weights(map, kPrefix);
            return std::make_unique<Ltx25::DitStageRunner>(cpu, map, kPrefix, manager, c,
                                                           Ltx25::DitStageSpec{ 0, 2, true, true });
        }) {}
};

// The staged connector of one stream: all of its blocks in one stage.
struct StagedConnector : Loaded<Ltx25::ConnectorStageRunner> {
    StagedConnector(const std::string & name, int64_t dim) :
        Loaded(fixture_file(true), std::string(kPrefix) + "." + name, [&](dade_backend_t cpu, const TensorStorageMap & map, auto manager) {
            Ltx25::ConnectorSpec s;
            s.dim        = dim;
            s.heads      = 2;
            s.num_layers = 2;
            s.block_end  = 2;
            return std::make_unique<Ltx25::ConnectorStageRunner>(cpu, map, std::string(kPrefix) + "." + name, manager,
                                                                 s);
        }) {}
};

// Columns [from, to) of a context [D, L].
dv::Tensor<float> columns(const dv::Tensor<float> & t, int64_t from, int64_t to) {
    const int64_t     D = t.shape(0), L = t.shape(1);
    dv::Tensor<float> out({ to - from, L });
    for (int64_t l = 0; l < L; ++l) {
        for (int64_t d = from; d < to; ++d) {
            out[l * (to - from) + d - from] = t[l * D + d];
        }
    }
    return out;
}

constexpr int64_t W = 3, H = 2, T = 2, S = 5;  // plane 12, audio 16 · 5 · 8 = 640 values

// The packed latent of a video and an audio latent: the audio's values
// after the video's, the last plane padded with zeros.
dv::Tensor<float> pack(const dv::Tensor<float> & video, const dv::Tensor<float> & audio, int64_t rank) {
    const int64_t plane = W * H * T, A = audio.numel(), planes = (A + plane - 1) / plane;
    std::vector<float> v = video.values();
    v.insert(v.end(), audio.data(), audio.data() + A);
    v.resize(size_t(plane * (128 + planes)), 0.0f);
    std::vector<int64_t> shape = { W, H, T, 128 + planes };
    if (rank == 5) {
        shape.push_back(1);
    }
    return dv::Tensor<float>(shape, v);
}

struct Case {
    const char * name;
    bool         connectors;
    bool         sound;
    int64_t      tokens;  // text tokens; 1024 or more skips the connectors
    int64_t      rank;
};

TEST(LTXAVRunner, OneEvaluationEqualsTheStagedTransformer) {
    const std::vector<Case> cases = {
        { "sound", false, true, 7, 4 },
        { "no sound", false, false, 7, 4 },
        { "sound and connectors", true, true, 7, 4 },
        { "connectors without sound, 5-D", true, false, 7, 5 },
        { "a long context skips the connectors", true, true, 1024, 4 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Classic                 classic(c.connectors);
        Staged                  staged(c.connectors);
        const dv::Tensor<float> video   = wave({ W, H, T, 128 }, 0.37f);
        const dv::Tensor<float> audio   = wave({ 16, S, 8 }, 0.23f);
        const dv::Tensor<float> context = wave({ 96, c.tokens }, 0.11f, 0.5f);
        const float             sigma   = 0.62f;
        const dv::Tensor<float> x       = c.sound ? pack(video, audio, c.rank) : pack(video, dv::Tensor<float>(), c.rank);
        const dv::Tensor<float> t({ 1 }, { sigma });
        const dv::Tensor<float> none;
        const dv::Tensor<float> got =
            classic.runner->compute(2, x, t, context, none, none, c.sound ? int(S) : 0, 25.0f, none);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.shape(), x.shape());

        dv::Tensor<float> vctx = columns(context, 0, 64), actx = columns(context, 64, 96);
        if (c.connectors && c.tokens < 1024) {
            StagedConnector v("video_embeddings_connector", 64), a("audio_embeddings_connector", 32);
            vctx = v.runner->compute(2, vctx);
            actx = a.runner->compute(2, actx);
            ASSERT_EQ(vctx.shape(1), 1024);
            EXPECT_EQ(classic.runner->table_key.video_connector_length, 1024);
        } else {
            EXPECT_EQ(classic.runner->table_key.video_connector_length, 0);
            EXPECT_TRUE(classic.runner->video_connector_pe.empty());
        }
        Ltx25::DitGeometry g;
        g.width         = W;
        g.height        = H;
        g.frames        = T;
        g.sound_latents = c.sound ? S : 0;
        g.fps           = 25.0f;
        Ltx25::DitStageRunner::Inputs in;
        in.latents       = &video;
        in.sound         = c.sound ? &audio : nullptr;
        in.context       = &vctx;
        in.audio_context = c.sound ? &actx : nullptr;
        in.sigma         = sigma;
        Ltx25::DitStageRunner::Result r;
        ASSERT_TRUE(staged.runner->compute(2, g, in, r));
        EXPECT_TRUE(close(got.data(), r.video, 1e-5f));
        if (c.sound) {
            EXPECT_TRUE(close(got.data() + r.video.numel(), r.sound, 1e-5f));
            for (int64_t i = r.video.numel() + r.sound.numel(); i < got.numel(); ++i) {
                ASSERT_EQ(got[i], 0.0f) << "padding " << i;
            }
            EXPECT_EQ(got.shape(3), 128 + 54);
        } else {
            EXPECT_EQ(got.shape(3), 128);
        }
    }
}

TEST(LTXAVRunner, VideoOnlyFrameRateAndTableCache) {
    Classic                 classic(false);
    const dv::Tensor<float> video   = wave({ W, H, T, 128 }, 0.37f);
    const dv::Tensor<float> audio   = wave({ 16, S, 8 }, 0.23f);
    const dv::Tensor<float> context = wave({ 96, 7 }, 0.11f, 0.5f);
    const dv::Tensor<float> t({ 1 }, { 0.4f }), none;
    const dv::Tensor<float> packed  = pack(video, audio, 4);
    auto run = [&](const dv::Tensor<float> & x, int n, float fps) {
        return classic.runner->compute(2, x, t, context, none, none, n, fps, none);
    };
    // audio_length 0 ignores the extra planes; exactly in_channels planes
    // with an audio length is the video alone too
    const dv::Tensor<float> alone = run(packed, 0, 24.0f);
    ASSERT_EQ(alone.shape(), (std::vector<int64_t>{ W, H, T, 128 }));
    EXPECT_TRUE(dv_test::same_tensor(run(video, S, 24.0f), alone));
    EXPECT_TRUE(classic.runner->tables.audio_pe.empty());
    // a frame rate of 0 or below positions at 24 frames per second
    const int64_t builds = classic.runner->table_builds;
    EXPECT_TRUE(dv_test::same_tensor(run(video, 0, 0.0f), alone));
    EXPECT_TRUE(dv_test::same_tensor(run(video, 0, -3.0f), alone));
    EXPECT_EQ(classic.runner->table_builds, builds);  // one key, one build
    EXPECT_FALSE(dv_test::same_tensor(run(video, 0, 12.0f), alone));
    EXPECT_EQ(classic.runner->table_builds, builds + 1);
    // a separately given audio latent replaces the packed one
    const dv::Tensor<float> other = wave({ 16, S, 8, 1 }, 0.19f);
    const dv::Tensor<float> a = run(pack(video, other, 4), S, 24.0f);
    const dv::Tensor<float> b = classic.runner->compute(2, packed, t, context, other, none, S, 24.0f, none);
    EXPECT_TRUE(dv_test::same_tensor(a, b));
}

// Explicit positions that give each token its grid interval (time from
// the causal frame starts at the frame rate, height and width by the scale
// factors) place it where the grid does: the same prediction.
TEST(LTXAVRunner, GridPositionsGiveTheGridsPrediction) {
    Classic                 classic(false);
    const dv::Tensor<float> video   = wave({ W, H, T, 128 }, 0.37f);
    const dv::Tensor<float> audio   = wave({ 16, S, 8 }, 0.23f);
    const dv::Tensor<float> x       = pack(video, audio, 4);
    const dv::Tensor<float> context = wave({ 96, 7 }, 0.11f, 0.5f);
    const dv::Tensor<float> t({ 1 }, { 0.4f }), none;
    const float             r = 25.0f;
    dv::Tensor<float>       positions({ 2, 3, W * H * T });
    for (int64_t f = 0; f < T; ++f) {
        for (int64_t y = 0; y < H; ++y) {
            for (int64_t c = 0; c < W; ++c) {
                float * q = positions.data() + ((f * H + y) * W + c) * 6;
                q[0]      = std::max(float(f) * 8.0f + 1.0f - 8.0f, 0.0f) / r;
                q[1]      = std::max(float(f + 1) * 8.0f + 1.0f - 8.0f, 0.0f) / r;
                q[2] = float(y) * 32.0f, q[3] = float(y + 1) * 32.0f;
                q[4] = float(c) * 32.0f, q[5] = float(c + 1) * 32.0f;
            }
        }
    }
    const dv::Tensor<float> grid  = classic.runner->compute(2, x, t, context, none, none, int(S), r, none);
    const dv::Tensor<float> given = classic.runner->compute(2, x, t, context, none, none, int(S), r, positions);
    ASSERT_FALSE(grid.empty());
    EXPECT_TRUE(close(given.data(), grid, 1e-6f));
    // and other positions move it
    positions[0] += 0.5f;
    EXPECT_FALSE(close(classic.runner->compute(2, x, t, context, none, none, int(S), r, positions).data(), grid, 1e-6f));
}

TEST(LTXAVRunner, ConnectorTablesCoverWholeRegisterTiles) {
    Classic classic(true);
    const dv::Tensor<float> video = wave({ 2, 2, 1, 128 }, 0.37f), t({ 1 }, { 0.5f }), none;
    for (auto [tokens, length] : { std::pair<int64_t, int64_t>{ 3000, 3072 }, { 100, 1024 } }) {
        // a context as wide as the video connector goes through it whatever
        // its length
        const dv::Tensor<float> context = wave({ 64, tokens }, 0.013f, 0.5f);
        ASSERT_FALSE(classic.runner->compute(2, video, t, context, none, none, 0, 24.0f, none).empty()) << tokens;
        EXPECT_EQ(classic.runner->table_key.video_connector_length, length);
        EXPECT_EQ(int64_t(classic.runner->video_connector_pe.size()), length * 2 * 16 * 4);
    }
}

TEST(LTXAVRunner, Refusals) {
    Classic                 classic(false);
    const dv::Tensor<float> video   = wave({ W, H, T, 128 }, 0.37f);
    const dv::Tensor<float> audio   = wave({ 16, S, 8 }, 0.23f);
    const dv::Tensor<float> packed  = pack(video, audio, 4);
    const dv::Tensor<float> context = wave({ 96, 7 }, 0.11f, 0.5f);
    const dv::Tensor<float> t({ 1 }, { 0.4f }), none;
    struct Refusal {
        const char *      name;
        dv::Tensor<float> x, timesteps, context, audio, positions;
        int               audio_length;
        const char *      message;
    };
    const std::vector<Refusal> cases = {
        { "rank 3", wave({ W, H, 128 }, 0.1f), t, context, none, none, 0, "is not [W, H, T, C] or [W, H, T, C, 1]" },
        { "batch 2", wave({ W, H, T, 128, 2 }, 0.1f), t, context, none, none, 0, "is not [W, H, T, C]" },
        { "few channels", wave({ W, H, T, 64 }, 0.1f), t, context, none, none, 0, "fewer than the 128 video channels" },
        { "short audio", packed, t, context, none, none, int(S) + 1, "audio frames need 768" },
        { "audio without frames", video, t, context, wave({ 16, S, 8 }, 0.2f), none, 0, "was given with 0 audio frames" },
        { "audio of other frames", video, t, context, wave({ 16, 4, 8 }, 0.2f), none, int(S), "is not [16, 5, 8]" },
        { "no timesteps", packed, none, context, none, none, int(S), "are not one or more finite values" },
        { "nan timestep", packed, dv::Tensor<float>({ 1 }, { NAN }), context, none, none, int(S), "finite values" },
        { "no context", packed, t, none, none, none, int(S), "is not [D, L] with L >= 1 tokens" },
        { "narrow context", packed, t, wave({ 48, 7 }, 0.1f), none, none, int(S), "the blocks read 64 and 32" },
        { "positions", packed, t, context, none, wave({ 2, 3, 11 }, 0.1f), int(S), "are not [2, 3, 12]" },
    };
    for (const Refusal & r : cases) {
        dv_test::LogCapture log;
        EXPECT_TRUE(classic.runner->compute(2, r.x, r.timesteps, r.context, r.audio, none, r.audio_length, 24.0f,
                                            r.positions)
                        .empty())
            << r.name;
        EXPECT_TRUE(logged(log, r.message)) << r.name;
    }
    // the typed entry refuses a record of another family
    DiffusionParams p;
    dv::Tensor<float> x = packed, ts = t;
    p.x         = &x;
    p.timesteps = &ts;
    dv_test::LogCapture log;
    EXPECT_TRUE(classic.runner->compute(2, p).empty());
    EXPECT_TRUE(logged(log, "extra inputs missing"));
    // and works through the record
    dv::Tensor<float> ctx = context;
    p.context             = &ctx;
    p.extra               = LTXAVExtra{ nullptr, nullptr, int32_t(S), 24.0f, nullptr };
    EXPECT_TRUE(dv_test::same_tensor(classic.runner->compute(2, p),
                                     classic.runner->compute(2, packed, t, context, none, none, int(S), 24.0f, none)));
}

// The engine's guided euler pass over the classic runner, four steps at
// cfg 4, against the numpy walk of the pass over the staged transformer's
// outputs at the latents the engine fed.
TEST(LTXAVRunner, GuidedEnginePassEqualsANumpyWalkOverTheStagedTransformer) {
    Classic                classic(false);
    Staged                 staged(false);
    av_runner_test::PassSetup s;
    s.version          = VERSION_LTXAV;
    const int64_t C    = 128 + 54;
    s.init             = dv::Tensor<float>({ W, H, T, C });
    s.noise            = wave({ W, H, T, C }, 0.71f);
    s.cond.c_crossattn   = wave({ 96, 7 }, 0.11f, 0.5f);
    s.uncond.c_crossattn = wave({ 96, 7 }, 0.29f, 0.5f);
    s.sigmas           = { 1.0f, 0.8f, 0.55f, 0.3f, 0.0f };
    s.audio_length     = int(S);
    s.frame_rate       = 25.0f;
    const av_runner_test::PassRun run = av_runner_test::engine_pass(classic.cpu, *classic.runner, s);
    ASSERT_FALSE(run.out.empty());
    const int64_t plane = W * H * T, V = plane * 128, AV = 16 * S * 8;
    const dv::Tensor<float> want = av_runner_test::numpy_pass(s, run, 128, [&](const av_runner_test::PassCall & c) {
        const dv::Tensor<float> video({ W, H, T, 128 }, std::vector<float>(c.x.data(), c.x.data() + V));
        const dv::Tensor<float> audio({ 16, S, 8 }, std::vector<float>(c.x.data() + V, c.x.data() + V + AV));
        const dv::Tensor<float> & context = c.positive ? s.cond.c_crossattn : s.uncond.c_crossattn;
        const dv::Tensor<float>   vctx = columns(context, 0, 64), actx = columns(context, 64, 96);
        Ltx25::DitGeometry g;
        g.width = W, g.height = H, g.frames = T, g.sound_latents = S, g.fps = 25.0f;
        Ltx25::DitStageRunner::Inputs in;
        in.latents = &video, in.sound = &audio, in.context = &vctx, in.audio_context = &actx, in.sigma = c.timestep;
        Ltx25::DitStageRunner::Result r;
        EXPECT_TRUE(staged.runner->compute(2, g, in, r));
        std::vector<float> out = r.video.values();
        out.insert(out.end(), r.sound.data(), r.sound.data() + r.sound.numel());
        out.resize(size_t(plane * C), 0.0f);
        return dv::Tensor<float>({ W, H, T, C }, out);
    });
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(close(run.out.data(), want, 1e-4f));
}

// ---- tables -------------------------------------------------------------------

// cos, -sin, sin, cos of a at table entry e.
void expect_rotation(const std::vector<float> & table, size_t e, double a, double tol = 2e-6) {
    ASSERT_LT(4 * e + 3, table.size());
    EXPECT_NEAR(table[4 * e], std::cos(a), tol) << e;
    EXPECT_NEAR(table[4 * e + 1], -std::sin(a), tol) << e;
    EXPECT_NEAR(table[4 * e + 2], std::sin(a), tol) << e;
    EXPECT_NEAR(table[4 * e + 3], std::cos(a), tol) << e;
}

TEST(LTXAVTables, OneDimensionalTables) {
    // widths 2 and 3 hold one pair: the single frequency pi / 2
    for (int64_t dim : { 2, 3 }) {
        const std::vector<float> t = LTXV::build_1d_rope_matrix(3, dim, 1, 10000.0f, 4.0f, true);
        ASSERT_EQ(t.size(), 12u) << dim;
        for (int64_t i = 0; i < 3; ++i) {
            expect_rotation(t, size_t(i), M_PI / 2 * (2.0 * i / 4.0 - 1.0));
        }
        const std::vector<float> f = LTXV::build_1d_rope_matrix_from_coords({ 0.5f }, dim, 1, 10000.0f, 2.0f);
        expect_rotation(f, 0, M_PI / 2 * (2.0 * 0.5 / 2.0 - 1.0));
    }
    // the published text connector: 4096 positions of 30 heads, 64 pairs each
    const std::vector<float> c = LTXV::build_1d_rope_matrix(4096, 3840, 30, 10000.0f, 4096.0f, false);
    ASSERT_EQ(c.size(), size_t(122880) * 64 * 4);
    for (size_t row = 61440; row < 61470; ++row) {  // position 2048 sits at the centre: no rotation
        for (size_t j = 0; j < 64; ++j) {
            const float * q = c.data() + (row * 64 + j) * 4;
            ASSERT_TRUE(q[0] == 1.0f && q[1] == 0.0f && q[2] == 0.0f && q[3] == 1.0f) << row << " " << j;
        }
    }
    EXPECT_NE(c[(61439 * 64 + 0) * 4 + 2], 0.0f);
    EXPECT_NE(c[(61470 * 64 + 0) * 4 + 2], 0.0f);
    // position 0 turns each pair by minus its frequency: head h, pair j is
    // frequency k = 64 h + j of the 1920
    for (size_t h : { 0, 7, 29 }) {
        for (size_t j : { 0, 31, 63 }) {
            const double k = double(64 * h + j);
            const double f = std::exp(k / 1919.0 * std::log(10000.0)) * (M_PI / 2);
            expect_rotation(c, h * 64 + j, -f, 5e-6 * std::max(1.0, f / 100.0));
        }
    }
    // a short frequency row: the missing pairs are identity rotations
    const std::vector<float> s = LTXV::build_rope_matrix_from_frequencies({ { 0.5f }, { 0.25f, 1.0f, 2.0f } }, 6);
    ASSERT_EQ(s.size(), 24u);
    expect_rotation(s, 0, 0.5);
    expect_rotation(s, 1, 0.0, 0.0);
    expect_rotation(s, 2, 0.0, 0.0);
    expect_rotation(s, 5, 2.0);
}

TEST(LTXAVTables, AudioCoordinatesAndOneCausalFrame) {
    // width 2, one head, bound 1: the angle is pi / 2 · (2c - 1) of the coordinate c
    const std::vector<double> starts = { 0, 0.01, 0.05, 0.09 }, mids = { 0.005, 0.03, 0.07, 0.11 };
    for (bool midpoint : { false, true }) {
        const std::vector<float> t = LTXV::build_audio_rope_matrix(4, 2, 1, 10000.0f, 1, midpoint);
        ASSERT_EQ(t.size(), 16u);
        for (size_t i = 0; i < 4; ++i) {
            const double c = midpoint ? mids[i] : starts[i];
            expect_rotation(t, i, M_PI / 2 * (2 * c - 1));
        }
    }
    // one frame with the causal shift and the midpoint setting: every token
    // at time (0 + 1 / r) / 2, its time pairs after the 2 padding pairs of a
    // 64-wide row (10 frequencies per axis, the time first of each triple)
    LTXV::LTXAVConfig c;
    c.hidden_size              = 64;
    c.num_attention_heads      = 2;
    c.attention_head_dim       = 32;
    LTXV::LTXAVTableKey key;
    key.width = 2, key.height = 3, key.frames = 1, key.frame_rate = 25.0f;
    LTXV::LTXAVTables tables;
    ASSERT_EQ(LTXV::build_ltxav_tables(c, key, tables), "");
    ASSERT_EQ(tables.video_pe.size(), size_t(6 * 32 * 4));
    const double time = (0.0 + 1.0 / 25.0) / 2.0;
    for (size_t token = 0; token < 6; ++token) {
        expect_rotation(tables.video_pe, token * 32 + 0, 0.0, 0.0);
        expect_rotation(tables.video_pe, token * 32 + 1, 0.0, 0.0);
        for (size_t k = 0; k < 10; ++k) {
            const double f = k == 0 ? M_PI / 2 : std::exp(k / 9.0 * std::log(10000.0)) * (M_PI / 2);
            expect_rotation(tables.video_pe, token * 32 + 2 + 3 * k, f * (2 * time / 20.0 - 1), 1e-5 * std::max(1.0, f));
        }
    }
    // the cap counts tokens, not rows of heads: 30 heads over the 6,144
    // tokens of a 768 x 512 clip of 121 frames are 184,320 rows and fit
    LTXV::LTXAVConfig wide = c;
    wide.hidden_size = 120, wide.num_attention_heads = 30, wide.attention_head_dim = 4;
    LTXV::LTXAVTableKey clip;
    clip.width = 24, clip.height = 16, clip.frames = 16;
    ASSERT_EQ(LTXV::build_ltxav_tables(wide, clip, tables), "");
    EXPECT_EQ(tables.video_pe.size(), size_t(6144) * 30 * 2 * 4);
    // counts past the cap are refused, not allocated
    key.width = key.height = int64_t(1) << 9;
    EXPECT_NE(LTXV::build_ltxav_tables(c, key, tables).find("is more than the 131072 video tokens"), std::string::npos);
    key.width = key.height = int64_t(1) << 40;
    EXPECT_NE(LTXV::build_ltxav_tables(c, key, tables), "");
}

// ---- packing ------------------------------------------------------------------

TEST(LTXAVRunner, MergeIsSplitsInverseWithAZeroTail) {
    const TensorStorageMap catalogue = block_test::catalogue_of(fixture_tensors(false));
    dade_backend_t         cpu       = dv_backend_cpu_init();
    {
        LTXV::LTXAVRunner     runner(cpu, catalogue, kPrefix, std::make_shared<dv_test::RecordingResidencyManager>());
        block_test::BlockRunner graph(cpu);
        struct Plane {
            int64_t w, h, t, audio, planes;
        };
        // 250 values over planes of 100: 3 planes, the last 50 zero; a
        // multiple of the plane adds no padding
        for (const Plane & p : { Plane{ 10, 5, 2, 250, 3 }, Plane{ 3, 2, 2, 640, 54 }, Plane{ 4, 2, 2, 128, 8 } }) {
            const dv::Tensor<float> video = wave({ p.w, p.h, p.t, 128 }, 0.01f);
            const dv::Tensor<float> audio = wave({ p.audio }, 0.07f);
            const auto got = graph.run([&](DADERunnerContext * ctx) {
                return runner.merge_av_latents(ctx->dade_ctx, graph.make_optional_input(video),
                                               graph.make_optional_input(audio));
            });
            ASSERT_TRUE(got.has_value());
            const int64_t plane = p.w * p.h * p.t;
            ASSERT_EQ(got->numel(), plane * (128 + p.planes));
            for (int64_t i = 0; i < got->numel(); ++i) {
                const int64_t a = i - video.numel();
                const float   want = a < 0 ? video[i] : a < p.audio ? audio[a] : 0.0f;
                ASSERT_EQ((*got)[i], want) << i;
            }
            // and the split takes both back out of the packed latent
            if (p.audio % 128 == 0) {
                dv::Tensor<float> packed({ p.w, p.h, p.t, 128 + p.planes }, got->values()), v, a;
                ASSERT_EQ(runner.split_av_latents(packed, int(p.audio / 128), v, a), "");
                EXPECT_TRUE(dv_test::same_tensor(v, video));
                EXPECT_EQ(a.values(), audio.values());
                EXPECT_EQ(a.shape(), (std::vector<int64_t>{ 16, p.audio / 128, 8, 1 }));
            }
        }
        // without audio the video comes back alone
        dade_init_params ip  = { 8 * dade_tensor_overhead(), nullptr, true };
        dade_context *   ctx = dade_init(ip);
        dade_tensor *    v   = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 2, 2, 1, 128);
        EXPECT_EQ(runner.merge_av_latents(ctx, v, nullptr), v);
        EXPECT_EQ(runner.merge_av_latents(ctx, v, dade_new_tensor_4d(ctx, DADE_TYPE_F32, 16, 0, 8, 1)), v);
        dade_free(ctx);
    }
    dade_backend_free(cpu);
}


// The builders' table makes the real runner from a catalogue under the
// model's prefix.
TEST(LTXAVRunner, TheBuildersFactoryMakesIt) {
    const TensorStorageMap catalogue = block_test::catalogue_of(fixture_tensors(true));
    dade_backend_t         cpu       = dv_backend_cpu_init();
    {
        const std::shared_ptr<DiffusionModelRunner> runner = dv_test::default_factory_runner(
            "LTXV::LTXAVRunner", VERSION_COUNT, catalogue, kPrefix, cpu, std::make_shared<dv_test::RecordingResidencyManager>());
        ASSERT_NE(runner, nullptr);
        EXPECT_EQ(runner->get_desc(), "ltxav");
        EXPECT_EQ(runner->prefix, kPrefix);
    }
    dade_backend_free(cpu);
}

} // namespace ltxav_runner_test
