// MiniMax-H3's classic runner against the family's staged transformer.
//
// On the fixture writer's tiny transformer made two blocks deep (hidden 64,
// 2 heads of 32, a 17-row AdaLN curve), one classic evaluation of a packed
// latent whose plane (4 · 4 · 3 = 48) does not divide the audio count
// (5 · 2 · 32 = 320), with one condition video at keyframe 0 and a
// text-tag run, equals the staged transformer stage that owns everything
// on the unpacked latents within 1e-5, 4-D and 5-D. The noise levels, the
// curve lookup and the worked layout against known values; spans and
// segments tiling every case of a seeded table; the graph's rotary table
// against the host's; the packing against a plain loop; the refusals of
// the load and the evaluation.
#include "av_runner_test_util.h"
#include "support/builders_call.h"
#include "block_test_util.h"
#include "halden_fixtures.h"
#include "pipeline/model_builders.h"
#include "tokenizers/tokenizer_config.h"

#include "minimax_h3/dit_stage.h"
#include "model/diffusion/minimax_h3/classic_runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace minimax_h3_runner_test {

using av_runner_test::close;
using av_runner_test::logged;
using av_runner_test::wave;
using dv_fixture::Fill;
using dv_fixture::FixtureTensor;
using namespace MiniMaxH3;

constexpr const char * kPrefix = "model.diffusion_model";

// The tiny transformer two blocks deep with a 48-wide text projection; the
// few tensors the whole model holds beyond what a stage reads (the token
// refiner's) are listed from the model's own tree.
std::vector<FixtureTensor> fixture_tensors() {
    dv_fixture::MiniMaxH3Fixture f;
    f.blocks                       = 2;
    std::vector<FixtureTensor> out = dv_fixture::minimax_h3_tensors(f, kPrefix);
    const std::string          p   = std::string(kPrefix) + ".";
    out.push_back({ p + "condition_proj.weight", { 48, f.hidden } });
    out.push_back({ p + "condition_proj.bias", { f.hidden }, Fill::Bias });
    const TensorStorageMap catalogue = block_test::catalogue_of(out);
    dade_backend_t         cpu       = dv_backend_cpu_init();
    {
        MiniMaxH3Runner runner(cpu, catalogue, kPrefix, std::make_shared<dv_test::RecordingResidencyManager>());
        std::map<std::string, dade_tensor *> params;
        runner.get_param_tensors(params, kPrefix);
        for (const auto & [name, t] : params) {
            if (catalogue.count(name) == 0) {
                std::vector<int64_t> ne(t->ne, t->ne + std::max(1, dade_n_dims(t)));
                out.push_back({ name, ne, name.find("norm") != std::string::npos ? Fill::NormOne : Fill::Weight });
            }
        }
    }
    dade_backend_free(cpu);
    return out;
}

std::string fixture_file() {
    static block_test::TempDir dir;
    const std::string          path = dir.path + "/minimax-h3.safetensors";
    if (!std::filesystem::exists(path)) {
        std::string error;
        EXPECT_TRUE(dv_fixture::write_fixture_file(path, fixture_tensors(), 153, &error)) << error;
    }
    return path;
}

struct Classic : av_runner_test::Loaded<MiniMaxH3Runner> {
    Classic() :
        Loaded(fixture_file(), kPrefix, [](dade_backend_t cpu, const TensorStorageMap & map, auto manager) {
            return std::make_unique<MiniMaxH3Runner>(cpu, map, kPrefix, manager);
        }) {}
};

struct Staged : av_runner_test::Loaded<MiniMaxH3Stage::DitStageRunner> {
    Staged() :
        Loaded(fixture_file(), kPrefix, [](dade_backend_t cpu, const TensorStorageMap & map, auto manager) {
            return std::make_unique<MiniMaxH3Stage::DitStageRunner>(cpu, map, kPrefix, manager,
                                                                    Config::detect_from_weights(map, kPrefix),
                                                                    MiniMaxH3Stage::DitStageSpec{ 0, 2, true, true });
        }) {}
};

constexpr int64_t W = 4, H = 4, T = 3, A = 5, L = 6;

// video values, then the audio's, the last plane padded with zeros
dv::Tensor<float> pack(const dv::Tensor<float> & video, const dv::Tensor<float> & audio, size_t rank) {
    const int64_t      plane = W * H * T, planes = (audio.numel() + plane - 1) / plane;
    std::vector<float> v = video.values();
    v.insert(v.end(), audio.data(), audio.data() + audio.numel());
    v.resize(size_t(plane * (24 + planes)), 0.0f);
    std::vector<int64_t> shape = { W, H, T, 24 + planes };
    if (rank == 5) {
        shape.push_back(1);
    }
    return dv::Tensor<float>(shape, v);
}

TEST(MiniMaxH3Runner, OneEvaluationEqualsTheStagedTransformer) {
    Classic                              classic;
    Staged                               staged;
    const dv::Tensor<float>              video   = wave({ W, H, T, 24 }, 0.37f);
    const dv::Tensor<float>              audio   = wave({ A, 2, 32 }, 0.23f);
    const dv::Tensor<float>              context = wave({ 64, L }, 0.11f, 0.5f);
    const std::vector<dv::Tensor<float>> videos  = { wave({ 4, 4, 1, 24 }, 0.05f) };
    const std::vector<dv::Tensor<float>> audios;
    const dv::Tensor<int>                tags({ L }, { 1, 1, 0, 0, 1, 1 });
    const dv::Tensor<int>                keys({ 1 }, { 0 });
    const float                          X = 5.0f, Y = 3.0f, timestep = 600.0f;

    MiniMaxH3Stage::DitGeometry g;
    g.W = W, g.H = H, g.T = T, g.S = A, g.N = L;
    g.video_shift = X, g.audio_shift = Y, g.fps = 24.0f;
    g.token_tags       = &tags;
    g.condition_videos = { { 4, 4, 1 } };
    g.keyframes        = &keys;
    MiniMaxH3Stage::DitStageRunner::Inputs in;
    in.x                = &video;
    in.sound            = &audio;
    in.context          = &context;
    in.condition_videos = &videos;
    in.condition_audios = &audios;
    in.timestep         = timestep;
    MiniMaxH3Stage::DitStageRunner::Result r;
    ASSERT_TRUE(staged.runner->compute(2, g, in, &r));

    MiniMaxH3Runner::Conditions c;
    c.videos           = &videos;
    c.token_tags       = &tags;
    c.keyframe_indices = &keys;
    for (size_t rank : { 4u, 5u }) {
        SCOPED_TRACE(rank);
        const dv::Tensor<float> x = pack(video, audio, rank);
        const dv::Tensor<float> got =
            classic.runner->compute(2, x, dv::Tensor<float>({ 1 }, { timestep }), context, c, int(A), X, Y);
        ASSERT_FALSE(got.empty());
        ASSERT_EQ(got.shape(), x.shape());
        EXPECT_TRUE(close(got.data(), r.video, 1e-5f));
        EXPECT_TRUE(close(got.data() + r.video.numel(), r.sound, 1e-5f));
        for (int64_t i = r.video.numel() + r.sound.numel(); i < got.numel(); ++i) {
            ASSERT_EQ(got[i], 0.0f) << "padding " << i;
        }
    }
    // the layout's positions are those of the last evaluation: one table
    EXPECT_EQ(classic.runner->rope_builds, 1);
    // through the engine's record, null conditions read as empty ones
    dv::Tensor<float> x = pack(video, audio, 4), t({ 1 }, { timestep }), ctx = context;
    DiffusionParams   p;
    p.x         = &x;
    p.timesteps = &t;
    p.context   = &ctx;
    MiniMaxH3Extra e;
    e.num_audio_latents = int32_t(A);
    e.video_shift       = X;
    e.audio_shift       = Y;
    p.extra             = e;
    const dv::Tensor<float> plain = classic.runner->compute(2, p);
    EXPECT_TRUE(dv_test::same_tensor(plain, classic.runner->compute(2, x, t, context, {}, int(A), X, Y)));
}

// The engine's guided euler pass over the classic runner, four steps at
// cfg 4 with a condition video at keyframe 0, against the numpy walk of the
// pass over the staged transformer's outputs at the latents the engine fed
// (the denoiser's audio scaling in and out included).
TEST(MiniMaxH3Runner, GuidedEnginePassEqualsANumpyWalkOverTheStagedTransformer) {
    Classic                   classic;
    Staged                    staged;
    av_runner_test::PassSetup s;
    s.version                = VERSION_MINIMAX_H3;
    const int64_t plane      = W * H * T, C = 24 + 7;
    s.init                   = dv::Tensor<float>({ W, H, T, C });
    s.noise                  = wave({ W, H, T, C }, 0.71f);
    const dv::Tensor<int> tags({ L }, { 1, 1, 0, 0, 1, 1 }), keys({ 1 }, { 0 });
    s.cond.c_crossattn       = wave({ 64, L }, 0.11f, 0.5f);
    s.uncond.c_crossattn     = wave({ 64, L }, 0.29f, 0.5f);
    for (DiffusionCondition * d : { &s.cond, &s.uncond }) {
        d->c_ids_c = tags;
        d->c_ids_b = keys;
    }
    s.ref_latents  = { wave({ 4, 4, 1, 24 }, 0.05f) };
    s.sigmas       = { 1.0f, 0.8f, 0.55f, 0.3f, 0.0f };
    s.audio_length = int(A);
    const av_runner_test::PassRun run = av_runner_test::engine_pass(classic.cpu, *classic.runner, s);
    ASSERT_FALSE(run.out.empty());
    const std::vector<dv::Tensor<float>> audios;
    const dv::Tensor<float> want = av_runner_test::numpy_pass(s, run, 24, [&](const av_runner_test::PassCall & c) {
        const int64_t           V = plane * 24, S2 = A * 2 * 32;
        const dv::Tensor<float> video({ W, H, T, 24 }, std::vector<float>(c.x.data(), c.x.data() + V));
        const dv::Tensor<float> audio({ A, 2, 32 }, std::vector<float>(c.x.data() + V, c.x.data() + V + S2));
        MiniMaxH3Stage::DitGeometry g;
        g.W = W, g.H = H, g.T = T, g.S = A, g.N = L;
        g.video_shift = c.video_shift, g.audio_shift = c.audio_shift, g.fps = 24.0f;
        g.token_tags       = &tags;
        g.condition_videos = { { 4, 4, 1 } };
        g.keyframes        = &keys;
        MiniMaxH3Stage::DitStageRunner::Inputs in;
        in.x                = &video;
        in.sound            = &audio;
        in.context          = c.positive ? &s.cond.c_crossattn : &s.uncond.c_crossattn;
        in.condition_videos = &s.ref_latents;
        in.condition_audios = &audios;
        in.timestep         = c.timestep;
        MiniMaxH3Stage::DitStageRunner::Result r;
        EXPECT_TRUE(staged.runner->compute(2, g, in, &r));
        std::vector<float> out = r.video.values();
        out.insert(out.end(), r.sound.data(), r.sound.data() + r.sound.numel());
        out.resize(size_t(plane * C), 0.0f);
        return dv::Tensor<float>({ W, H, T, C }, out);
    });
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(close(run.out.data(), want, 1e-4f));
}

TEST(MiniMaxH3Runner, NoiseLevelsAndCurve) {
    EXPECT_EQ(noise_levels(0.0f, 12.0f, 3.0f).video, 1e-6f);
    EXPECT_EQ(noise_levels(1000.0f, 12.0f, 3.0f).video, 1.0f);
    EXPECT_EQ(noise_levels(5000.0f, 12.0f, 3.0f).video, 1.0f);
    const NoiseLevels l = noise_levels(500.0f, 3.0f, 1.0f);
    EXPECT_FLOAT_EQ(l.unshifted, 0.25f);
    EXPECT_FLOAT_EQ(l.audio, 0.25f);
    EXPECT_FLOAT_EQ(l.ratio, 3.0f);
    // the audio correction: input · (1 - r) + output · ((r - 1) σa + 1)
    EXPECT_FLOAT_EQ(1.0f - l.ratio, -2.0f);
    EXPECT_FLOAT_EQ((l.ratio - 1.0f) * l.audio + 1.0f, 1.5f);
    // equal shifts: the audio at the video's level, its output as it is
    const NoiseLevels same = noise_levels(370.0f, 3.0f, 3.0f);
    EXPECT_NEAR(same.audio, same.video, 1e-6f);
    EXPECT_EQ(same.ratio, 1.0f);
    std::string       why;
    const CurveLookup k = curve_lookup({ 1.0f, 0.6f }, 5, &why);
    EXPECT_EQ(why, "");
    EXPECT_EQ(k.lower, (std::vector<int32_t>{ 3, 2 }));
    EXPECT_EQ(k.upper, (std::vector<int32_t>{ 4, 3 }));
    ASSERT_EQ(k.fraction.size(), 2u);
    EXPECT_EQ(k.fraction[0], 1.0f);
    EXPECT_NEAR(k.fraction[1], 0.4f, 1e-6f);
}

TEST(MiniMaxH3Runner, TheWorkedLayout) {
    const dv::Tensor<int> none;
    std::string           why;
    const PackedSequenceLayout l =
        build_layout_for_shapes(10, 2, 8, 8, 4, { { 8, 8, 1 } }, {}, dv::Tensor<int>({ 1 }, { 0 }), {}, none, 0.3f,
                                0.6f, &why);
    ASSERT_EQ(why, "");
    EXPECT_EQ(l.timesteps, (std::vector<float>{ 0.3f, 0.6f, 0.999f, 1.0f }));
    EXPECT_EQ(l.tokens(), 66);
    struct Seg {
        int64_t start, end;
        int32_t kind, index;
    };
    const std::vector<Seg> segments = { { 0, 10, 0, -1 }, { 10, 26, 1, 0 }, { 26, 34, 3, -1 }, { 34, 66, 4, -1 } };
    ASSERT_EQ(l.segments.size(), segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        EXPECT_EQ(l.segments[i].start, segments[i].start) << i;
        EXPECT_EQ(l.segments[i].end, segments[i].end) << i;
        EXPECT_EQ(l.segments[i].kind, segments[i].kind) << i;
        EXPECT_EQ(l.segments[i].source_index, segments[i].index) << i;
    }
    const std::vector<TokenModulationSpan> spans = { { 0, 10, 1 }, { 10, 26, 6 }, { 26, 34, 5 }, { 34, 66, 0 } };
    ASSERT_EQ(l.modulation_spans.size(), spans.size());
    for (size_t i = 0; i < spans.size(); ++i) {
        EXPECT_EQ(l.modulation_spans[i].start, spans[i].start) << i;
        EXPECT_EQ(l.modulation_spans[i].end, spans[i].end) << i;
        EXPECT_EQ(l.modulation_spans[i].row, spans[i].row) << i;
    }
    EXPECT_EQ(l.audio_span.start, 26);
    EXPECT_EQ(l.audio_span.end, 34);
    EXPECT_EQ(l.audio_span.row, 1);
    EXPECT_EQ(l.video_span.start, 34);
    EXPECT_EQ(l.video_span.end, 66);
    EXPECT_EQ(l.video_span.row, 0);
}

// Spans and segments cover [0, N) in order without a gap or an overlap in
// every case of a seeded table of shapes, tags, conditions and blocks.
TEST(MiniMaxH3Runner, SpansAndSegmentsTileTheSequence) {
    std::mt19937 rng(20270102);
    auto         pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    int          laid = 0;
    for (int round = 0; round < 200; ++round) {
        const int64_t                    n = pick(0, 9), frames = pick(1, 7), h = 2 * pick(1, 4), w = 2 * pick(1, 4);
        const int64_t                    sound = pick(0, 6);
        std::vector<ConditionVideoShape> videos;
        std::vector<int64_t>             audios;
        for (int i = pick(0, 2); i > 0; --i) {
            videos.push_back({ 2 * pick(1, 3), 2 * pick(1, 3), pick(1, 3) });
        }
        for (int i = pick(0, 2); i > 0; --i) {
            audios.push_back(pick(0, 5));
        }
        std::vector<MiniMaxH3ReferenceBlock> blocks;
        std::vector<int>                     keys;
        if (pick(0, 1) == 1) {
            for (int i = pick(1, 3); i > 0; --i) {
                const int32_t kind = pick(0, 3);
                blocks.push_back({ kind, videos.empty() ? -1 : pick(0, int(videos.size()) - 1),
                                   audios.empty() ? -1 : pick(0, int(audios.size()) - 1) });
            }
        } else {
            for (size_t i = 0; i < videos.size(); ++i) {
                keys.push_back(pick(0, 3));
            }
        }
        std::vector<int> tags(static_cast<size_t>(n));
        for (int & t : tags) {
            t = pick(0, 1);
        }
        std::string                why;
        const PackedSequenceLayout l = build_layout_for_shapes(
            n, frames, h, w, sound, videos, audios,
            keys.empty() ? dv::Tensor<int>() : dv::Tensor<int>({ int64_t(keys.size()) }, keys), blocks,
            tags.empty() ? dv::Tensor<int>() : dv::Tensor<int>({ n }, tags), pick(0, 10) / 10.0f,
            pick(0, 10) / 10.0f, &why);
        if (!why.empty()) {
            continue;  // a block naming what it may not: refused, nothing to tile
        }
        ++laid;
        const int64_t N  = l.tokens();
        int64_t       at = 0;
        for (const TokenModulationSpan & s : l.modulation_spans) {
            ASSERT_EQ(s.start, at) << round;
            ASSERT_GE(s.end, s.start) << round;
            at = s.end;
        }
        ASSERT_EQ(at, N) << round;
        at = 0;
        for (const SequenceSegment & s : l.segments) {
            ASSERT_EQ(s.start, at) << round;
            ASSERT_GE(s.end, s.start) << round;
            at = s.end;
        }
        ASSERT_EQ(at, N) << round;
    }
    EXPECT_GT(laid, 100);
}

TEST(MiniMaxH3Runner, GraphRotaryTableEqualsTheHosts) {
    Config cfg;
    cfg.rope_freqs                = 4;
    cfg.adaln_curve_grid          = 0;
    MiniMaxH3Transformer3DModel m(cfg, StageOwnership{ 0, 0, false, false, false, true });
    dade_backend_t              cpu = dv_backend_cpu_init();
    {
        block_test::BlockRunner runner(cpu);
        runner.init(m, TensorStorageMap(), kPrefix);
        const std::vector<float> inv = { 1.0f, 0.31f, 0.07f, 0.0123f };
        ASSERT_TRUE(runner.place({ { std::string(kPrefix) + ".rope.inv_freq", inv } }));
        std::string                why;
        const PackedSequenceLayout l = build_layout_for_shapes(5, 3, 4, 6, 3, { { 4, 2, 2 } }, {},
                                                               dv::Tensor<int>({ 1 }, { 2 }), {}, dv::Tensor<int>(),
                                                               0.4f, 0.7f, &why);
        ASSERT_EQ(why, "");
        const int64_t N = l.tokens();
        const auto    got = runner.run([&](DADERunnerContext * ctx) {
            dade_tensor * pos = dade_new_tensor_2d(runner.compute_ctx, DADE_TYPE_F32, 3, N);
            runner.set_backend_tensor_data(pos, l.positions.data());
            return build_rope(ctx, m, pos);
        });
        ASSERT_TRUE(got.has_value());
        const std::vector<float> host = host_rope_table(m.read_rope_inv_freq(), l.positions);
        ASSERT_EQ(got->numel(), int64_t(host.size()));
        EXPECT_EQ(got->shape(), (std::vector<int64_t>{ 2, 2, 12, N }));
        EXPECT_TRUE(close(got->data(), dv::Tensor<float>({ int64_t(host.size()) }, host), 1e-6f));
    }
    dade_backend_free(cpu);
}

TEST(MiniMaxH3Runner, MergeIsSplitsInverseWithAZeroTail) {
    const TensorStorageMap catalogue = block_test::catalogue_of(fixture_tensors());
    dade_backend_t         cpu       = dv_backend_cpu_init();
    {
        MiniMaxH3Runner         runner(cpu, catalogue, kPrefix, std::make_shared<dv_test::RecordingResidencyManager>());
        block_test::BlockRunner graph(cpu);
        struct Plane {
            int64_t w, h, t, audio, planes;
        };
        // 250 values over planes of 100: 3 planes, the last 50 zero; a
        // multiple of the plane adds none
        for (const Plane & p : { Plane{ 10, 5, 2, 250, 3 }, Plane{ 4, 4, 3, 320, 7 }, Plane{ 4, 2, 2, 64, 4 } }) {
            const dv::Tensor<float> video = wave({ p.w, p.h, p.t, 24 }, 0.01f);
            const dv::Tensor<float> audio = wave({ p.audio }, 0.07f);
            const auto got = graph.run([&](DADERunnerContext * ctx) {
                return runner.merge_av_latents(ctx->dade_ctx, graph.make_optional_input(video),
                                               graph.make_optional_input(audio));
            });
            ASSERT_TRUE(got.has_value());
            ASSERT_EQ(got->numel(), p.w * p.h * p.t * (24 + p.planes));
            for (int64_t i = 0; i < got->numel(); ++i) {
                const int64_t a    = i - video.numel();
                const float   want = a < 0 ? video[i] : a < p.audio ? audio[a] : 0.0f;
                ASSERT_EQ((*got)[i], want) << i;
            }
            if (p.audio % 64 == 0) {
                for (size_t rank : { 4u, 5u }) {
                    std::vector<int64_t> shape = { p.w, p.h, p.t, 24 + p.planes };
                    if (rank == 5) {
                        shape.push_back(1);
                    }
                    dv::Tensor<float> packed(shape, got->values()), v, s;
                    ASSERT_EQ(runner.split_av_latents(packed, int(p.audio / 64), v, s), "");
                    EXPECT_EQ(v.values(), video.values());
                    EXPECT_EQ(s.values(), audio.values());
                    EXPECT_EQ(s.shape(), (std::vector<int64_t>{ p.audio / 64, 2, 32, 1 }));
                }
            }
        }
    }
    dade_backend_free(cpu);
}

TEST(MiniMaxH3Runner, Refusals) {
    Classic                 classic;
    const dv::Tensor<float> video   = wave({ W, H, T, 24 }, 0.37f);
    const dv::Tensor<float> audio   = wave({ A, 2, 32 }, 0.23f);
    const dv::Tensor<float> packed  = pack(video, audio, 4);
    const dv::Tensor<float> context = wave({ 64, L }, 0.11f, 0.5f);
    const dv::Tensor<float> t({ 1 }, { 600.0f }), none;
    const std::vector<dv::Tensor<float>> odd_video = { wave({ 3, 4, 1, 24 }, 0.1f) };
    const dv::Tensor<int>                short_tags({ 2 }, { 1, 1 });
    struct Refusal {
        const char *                           name;
        dv::Tensor<float>                      x, timesteps, context;
        const std::vector<dv::Tensor<float>> * videos;
        const dv::Tensor<int> *                tags;
        int                                    audio_length;
        float                                  video_shift;
        const char *                           message;
    };
    const std::vector<Refusal> cases = {
        { "no audio", packed, t, context, nullptr, nullptr, 0, 5.0f, "a clip has audio: 0 audio latents" },
        { "short latent", packed, t, context, nullptr, nullptr, int(A) + 30, 5.0f, "audio latents need" },
        { "rank 3", wave({ W, H, 24 }, 0.1f), t, context, nullptr, nullptr, int(A), 5.0f, "is not [W, H, T, C]" },
        { "one cell wide", wave({ 1, 4, 1, 24 + 80 }, 0.1f), t, context, nullptr, nullptr, int(A), 5.0f,
          "a 1x4x1 target is not whole 2x2 patches" },
        { "odd height", wave({ 4, 3, 1, 24 + 40 }, 0.1f), t, context, nullptr, nullptr, int(A), 5.0f,
          "a 4x3x1 target" },
        { "context width", packed, t, wave({ 40, L }, 0.1f), nullptr, nullptr, int(A), 5.0f, "is not [48 or 64, L]" },
        { "no context", packed, t, none, nullptr, nullptr, int(A), 5.0f, "the text context [] is not" },
        { "nan timestep", packed, dv::Tensor<float>({ 1 }, { NAN }), context, nullptr, nullptr, int(A), 5.0f,
          "is not a finite value" },
        { "zero shift", packed, t, context, nullptr, nullptr, int(A), 0.0f, "are not positive finite values" },
        { "odd condition", packed, t, context, &odd_video, nullptr, int(A), 5.0f, "condition video 0 [3, 4, 1, 24]" },
        { "short tags", packed, t, context, nullptr, &short_tags, int(A), 5.0f, "2 text tags for 6 text tokens" },
    };
    for (const Refusal & r : cases) {
        dv_test::LogCapture         log;
        MiniMaxH3Runner::Conditions c;
        c.videos     = r.videos;
        c.token_tags = r.tags;
        EXPECT_TRUE(classic.runner->compute(2, r.x, r.timesteps, r.context, c, r.audio_length, r.video_shift, 3.0f)
                        .empty())
            << r.name;
        EXPECT_TRUE(logged(log, r.message)) << r.name;
    }
    dv_test::LogCapture log;
    DiffusionParams     p;
    dv::Tensor<float>   x = packed, ts = t;
    p.x         = &x;
    p.timesteps = &ts;
    EXPECT_TRUE(classic.runner->compute(2, p).empty());
    EXPECT_TRUE(logged(log, "context missing, extra inputs missing"));
}

TEST(MiniMaxH3Runner, LoadRefusals) {
    struct Case {
        const char * name;
        std::function<void(std::vector<FixtureTensor> &)> edit;
        const char * message;
    };
    const std::string p = std::string(kPrefix) + ".";
    const std::vector<Case> cases = {
        { "one-row curve",
          [&](std::vector<FixtureTensor> & t) {
              for (FixtureTensor & f : t) {
                  if (f.name == p + "adaln_t_table") {
                      f.ne = { 8, 1 };
                  }
              }
          },
          "an AdaLN curve table of 1 rows has no two rows to interpolate" },
        { "a hole in the blocks",
          [&](std::vector<FixtureTensor> & t) {
              for (FixtureTensor & f : t) {
                  if (f.name.rfind(p + "blocks.1.", 0) == 0) {
                      f.name = p + "blocks.3." + f.name.substr(p.size() + 9);
                  }
              }
          },
          "has no block 1 before block 2" },
        { "frequencies past the head",
          [&](std::vector<FixtureTensor> & t) {
              for (FixtureTensor & f : t) {
                  if (f.name == p + "rope.inv_freq") {
                      f.ne = { 6 };
                  }
              }
          },
          "6 rotary frequencies per axis do not fit a head of 32" },
    };
    std::vector<FixtureTensor> base = dv_fixture::minimax_h3_tensors(dv_fixture::MiniMaxH3Fixture{}, kPrefix);
    for (const Case & c : cases) {
        std::vector<FixtureTensor> t = base;
        c.edit(t);
        dade_backend_t cpu = dv_backend_cpu_init();
        try {
            MiniMaxH3Runner r(cpu, block_test::catalogue_of(t), kPrefix,
                              std::make_shared<dv_test::RecordingResidencyManager>());
            ADD_FAILURE() << c.name << ": built";
        } catch (const std::runtime_error & e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
        dade_backend_free(cpu);
    }
    // count_blocks counts distinct indices, as the detection's layer count
    EXPECT_EQ(Config::count_blocks(block_test::catalogue_of(base), p + "blocks."), 3);
    EXPECT_EQ(Config::detect_from_weights(block_test::catalogue_of(base), kPrefix).num_layers, 3);
}

// Separate q/k/v, as the diffusers names convert (the query under
// qkv_proj.weight, key and value as its parts 1 and 2), count the heads of
// all three, as the fused projection does.
TEST(MiniMaxH3Config, SplitProjectionsCountTheHeadsOfAllParts) {
    std::vector<FixtureTensor> base = dv_fixture::minimax_h3_tensors(dv_fixture::MiniMaxH3Fixture{}, kPrefix);
    std::vector<FixtureTensor> split;
    for (const FixtureTensor & f : base) {
        if (f.name.size() > 20 && f.name.compare(f.name.size() - 20, 20, "attn.qkv_proj.weight") == 0) {
            for (const char * part : { "", ".1", ".2" }) {
                split.push_back({ f.name + part, { f.ne[0], f.ne[1] / 3 } });
            }
        } else {
            split.push_back(f);
        }
    }
    const Config fused = Config::detect_from_weights(block_test::catalogue_of(base), kPrefix);
    const Config parts = Config::detect_from_weights(block_test::catalogue_of(split), kPrefix);
    EXPECT_GT(fused.heads, 0);
    EXPECT_EQ(parts.heads, fused.heads);
    EXPECT_EQ(parts.head_dim, fused.head_dim);
}


// The builders' table makes the real runner from a catalogue under the
// model's prefix.
TEST(MiniMaxH3Runner, TheBuildersFactoryMakesIt) {
    const TensorStorageMap catalogue = block_test::catalogue_of(fixture_tensors());
    dade_backend_t         cpu       = dv_backend_cpu_init();
    {
        const std::shared_ptr<DiffusionModelRunner> runner = dv_test::default_factory_runner(
            "MiniMaxH3::MiniMaxH3Runner", VERSION_COUNT, catalogue, kPrefix, cpu, std::make_shared<dv_test::RecordingResidencyManager>());
        ASSERT_NE(runner, nullptr);
        EXPECT_EQ(runner->get_desc(), "minimax_h3");
        EXPECT_EQ(runner->prefix, kPrefix);
    }
    dade_backend_free(cpu);
}

} // namespace minimax_h3_runner_test
