// The ltx-2.5 transformer stage: the adapter's and the runner's refusals in
// one table with their exact texts, the hop's size, layout and token spans,
// the position tables against numpy
// (durora-vodizodaz.ara/tests/reference/ltxv_reference.py) with their
// process-wide cache, the runner's state across steps on the fixture
// writer's "ltx-2.5-dit", and shape_json, unheld prefixes and planned bytes
// on data-less catalogues at the published widths.
#include "dv_stage_ltx.h"

#include "dv_stage.h"
#include "fake_stages.h"

#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "recording_residency.h"
#include "tensor_catalogue.h"

#include "core/dade_extend_backend.h"
#include "model_loader.h"

#include <gtest/gtest.h>
#include "runtime_json.h"

#include <cmath>
#include <functional>
#include <limits>

namespace test_dv_stage_ltx {

using namespace zedudud;
using fake_stages::shape;

const std::string kPrefix = "model.diffusion_model";

const std::map<std::string, int64_t> kTinyDims = { { "hidden_size", 64 }, { "audio_hidden_size", 32 },
                                                   { "heads", 2 },        { "audio_heads", 2 },
                                                   { "cross_dim", 64 },   { "audio_cross_dim", 32 } };

// The fixture's tensors as a catalogue, layers blocks, with edits.
TensorStorageMap tiny_catalogue(int32_t layers, const std::function<bool(const std::string &)> & drop = {}) {
    dv_fixture::LtxFixture f;
    f.layers = layers;
    std::vector<dv_test::CatalogueEntry> entries;
    for (const dv_fixture::FixtureTensor & t : dv_fixture::ltx_tensors(f, kPrefix)) {
        if (!drop || !drop(t.name)) {
            entries.push_back({ t.name, t.ne });
        }
    }
    return dv_test::catalogue(entries);
}

std::string block(int i, const std::string & rest) {
    return kPrefix + ".transformer_blocks." + std::to_string(i) + "." + rest;
}

// What a plan and weight check of that declaration on that catalogue say.
std::string load_error(const StageShape & s, const TensorStorageMap & stored) {
    LtxAvDenoiser d;
    std::string   error;
    if (d.plan(s, error) && d.check_weights(stored, kPrefix, error)) {
        return "";
    }
    return error;
}

Ltx25::DitGeometry geometry(int64_t w, int64_t h, int64_t f, int64_t s = 0) {
    Ltx25::DitGeometry g;
    g.width         = w;
    g.height        = h;
    g.frames        = f;
    g.sound_latents = s;
    return g;
}

// The fixture file, written once for the whole program.
const std::string & dit_path() {
    static block_test::TempDir dir;
    static const std::string   path = [] {
        std::string error;
        EXPECT_TRUE(dv_fixture::write_fixture_set("ltx-2.5-dit", dir.path, &error)) << error;
        return dir.path + "/ltx-2.5-dit.safetensors";
    }();
    return path;
}

// A stage runner over the fixture file (blocks [begin, end)) on the CPU.
struct LoadedRunner {
    dade_backend_t                                      cpu     = dv_backend_cpu_init();
    std::shared_ptr<dv_test::RecordingResidencyManager> manager = std::make_shared<dv_test::RecordingResidencyManager>();
    std::shared_ptr<Ltx25::DitStageRunner>              runner;
    dade_backend_buffer_t                               weights = nullptr;

    LoadedRunner(int32_t begin, int32_t end, bool embedders, bool final_layer) {
        ModelLoader loader;
        EXPECT_TRUE(loader.init_from_file(dit_path(), ""));
        LtxAvDenoiser d;
        std::string   error;
        std::vector<std::string> owns;
        if (embedders) {
            owns.push_back("embedders");
        }
        if (final_layer) {
            owns.push_back("final_layer");
        }
        EXPECT_TRUE(d.plan(shape({ { "blocks", begin, end, 48 } }, owns, kTinyDims), error)) << error;
        EXPECT_TRUE(d.check_weights(loader.tensor_storage_map, kPrefix, error)) << error;
        runner = std::make_shared<Ltx25::DitStageRunner>(cpu, loader.tensor_storage_map, kPrefix, manager, d.config,
                                                         Ltx25::DitStageSpec{ begin, end, embedders, final_layer });
        manager->register_context(runner->params_ctx);
        std::map<std::string, dade_tensor *> params;
        runner->model.get_param_tensors(params, kPrefix);
        weights = dade_backend_alloc_ctx_tensors(runner->params_ctx, cpu);
        dade_backend_buffer_set_usage(weights, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        EXPECT_TRUE(loader.load_tensors(params, {}, false));
    }
    ~LoadedRunner() {
        runner->runner_end();
        runner.reset();
        dade_backend_buffer_free(weights);
        dade_backend_free(cpu);
    }
    LoadedRunner(const LoadedRunner &)             = delete;
    LoadedRunner & operator=(const LoadedRunner &) = delete;
};

dv::Tensor<float> filled(std::vector<int64_t> shape, float start) {
    dv::Tensor<float> t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = std::sin(start + 0.37f * float(i));
    }
    return t;
}

TEST(LtxStage, RefusalsWithTheirTexts) {
    const std::string P = kPrefix + ".transformer_blocks.";
    LtxAvDenoiser     built;
    std::string       error;
    ASSERT_TRUE(built.plan(shape({ { "blocks", 0, 3, 48 } }, { "embedders", "final_layer" }, kTinyDims), error));
    ASSERT_TRUE(built.check_weights(tiny_catalogue(3), kPrefix, error)) << error;

    // a step on an adapter whose runner sits on a data-less catalogue: every
    // case is refused before a graph is built
    dade_backend_t cpu = dv_backend_cpu_init();
    const TensorStorageMap three = tiny_catalogue(3);
    built.build(cpu, three, kPrefix, nullptr);
    LtxAvDenoiser middle;
    ASSERT_TRUE(middle.plan(shape({ { "blocks", 1, 2, 48 } }, {}, kTinyDims), error));
    ASSERT_TRUE(middle.check_weights(three, kPrefix, error)) << error;
    middle.build(cpu, three, kPrefix, nullptr);

    auto step = [&](LtxAvDenoiser & d, StagedGeometry g, StagedDenoiserInputs in) {
        dv_test::LogCapture log;
        EXPECT_TRUE(d.compute(1, g, in).empty());
        std::string last;
        for (const auto & l : log.lines) {
            if (l.level == DV_LOG_ERROR) {
                last = dv_test::LogCapture::message_of(l.text);
            }
        }
        return last;
    };
    StagedGeometry g;
    g.latent_w = 2;
    g.latent_h = 2;
    g.latent_t = 2;
    g.n_txt    = 256;
    StagedDenoiserInputs in;
    in.timestep = dv::Tensor<float>::from_vector({ 0.5f });
    in.x        = filled({ 2, 2, 2, 128 }, 0.0f);
    in.context_constants =
        std::make_shared<const std::vector<HostTensor>>(std::vector<HostTensor>{ filled({ 64, 300 }, 1.0f) });
    StagedGeometry with_ref = g;
    with_ref.ref_hw         = { { 2, 2 } };
    StagedGeometry fps = g;
    fps.latent_t        = 3;
    fps.keyframe_frames = 1;
    fps.keyframe_index  = 8;
    fps.fps             = 23.976;
    StagedGeometry late = fps;
    late.fps            = 24.0;
    // L = (3 - 1) · 8 - 8 = 8, the clip's last pixel frame
    StagedGeometry hop_g = g;
    hop_g.n_txt          = 300;
    StagedDenoiserInputs hop6 = in;
    hop6.hop = dv::Tensor<float>({ int64_t(Ltx25::hop_floats(built.config, LtxAvDenoiser::dit_geometry(hop_g))), 1, 1,
                                   1, 1, 1 });

    struct Case {
        const char *                 name;
        std::function<std::string()> says;
        std::string                  text;
    };
    const std::vector<Case> cases = {
        { "47 layers", [&] { return load_error(shape({ { "blocks", 0, 3, 47 } }, {}, kTinyDims), three); },
          "blocks declares 47 layers; LTX-2.5 has 48" },
        { "empty range", [&] { return load_error(shape({ { "blocks", 10, 10, 48 } }, {}, kTinyDims), three); },
          "an ltx-2.5 dit stage must hold at least one block" },
        { "no heads",
          [&] {
              auto dims = kTinyDims;
              dims.erase("heads");
              return load_error(shape({ { "blocks", 0, 3, 48 } }, {}, dims), three);
          },
          "heads must be 2 for ltx-2.5 (got 0)" },
        { "block 3 without audio_attn2.to_k",
          [&] {
              return load_error(shape({ { "blocks", 2, 5, 48 } }, {}, kTinyDims),
                                tiny_catalogue(6, [&](const std::string & n) {
                                    return n == block(3, "audio_attn2.to_k.weight");
                                }));
          },
          "block 3 is declared and the file has no " + P + "3.audio_attn2.to_k.weight" },
        { "blocks 4 and 5 disagree on gates",
          [&] {
              return load_error(shape({ { "blocks", 4, 6, 48 } }, {}, kTinyDims),
                                tiny_catalogue(6, [&](const std::string & n) {
                                    return n.rfind(P + "5.", 0) == 0 && n.find("to_gate_logits") != std::string::npos;
                                }));
          },
          "blocks 4 and 5 disagree on gated attention" },
        { "a gap in the block list",
          [&] {
              return load_error(shape({ { "blocks", 0, 2, 48 } }, {}, kTinyDims),
                                tiny_catalogue(4, [&](const std::string & n) { return n.rfind(P + "2.", 0) == 0; }));
          },
          "the transformer_blocks. list under '" + kPrefix + ".' has no block 2 before '" + P +
              "3.attn1.q_norm.weight'" },
        { "a block index of 4096",
          [&] {
              TensorStorageMap m = three;
              m[P + "4096.x"]    = dv_test::storage_record({ P + "4096.x", { 1 } });
              return load_error(shape({ { "blocks", 0, 2, 48 } }, {}, kTinyDims), m);
          },
          "block index in '" + P + "4096.x' is not below 4096" },
        { "a width the heads leave a remainder of",
          [&] {
              TensorStorageMap m = tiny_catalogue(1, [](const std::string & n) {
                  return n.find("to_gate_logits") != std::string::npos;
              });
              m[block(0, "attn1.to_q.weight")].ne[0] = 100;
              auto dims = kTinyDims;
              dims["hidden_size"] = 100;
              dims["heads"]       = 32;
              dims["audio_heads"] = 32;
              return load_error(shape({ { "blocks", 0, 1, 48 } }, {}, dims), m);
          },
          "the video width 100 does not split into 32 heads of an even width (3 each leaves 4)" },
        { "one refHw entry", [&] { return step(built, with_ref, in); },
          "ltx-2.5: a reference latent is not part of this family; an input image conditions the clip's first frame "
          "and is declared as condFrames" },
        { "300 context tokens for 256", [&] { return step(built, g, in); },
          "ltx-2.5: this step declares 256 context tokens, and the contexts it names hold 300" },
        { "fps 23.976 with keyframes", [&] { return built.refuse_geometry(fps); },
          "a keyframe is positioned in whole frames per second, and this step declares 23.976000" },
        { "keyframe at the last pixel frame",
          [&] {
              StagedGeometry last = late;
              last.keyframe_index = 8;
              return built.refuse_geometry(last);
          },
          "" },
        { "keyframe past the last pixel frame",
          [&] {
              StagedGeometry past = late;
              past.keyframe_index = 9;
              return built.refuse_geometry(past);
          },
          "a keyframe at pixel frame 9 is outside the clip's 1..8" },
        { "a keyframe index without keyframes",
          [&] {
              StagedGeometry k = g;
              k.keyframe_index = 3;
              return built.refuse_geometry(k);
          },
          "a keyframe index without keyframes" },
        { "a hop of rank 6",
          [&] { return step(middle, hop_g, hop6); },
          "ltx-2.5 dit stage: the hop is " + std::to_string(hop6.hop.numel()) + " floats and this geometry needs " +
              std::to_string(hop6.hop.numel()) },
        { "a middle stage without a hop",
          [&] {
              StagedDenoiserInputs none = hop6;
              none.hop                  = HostTensor();
              return step(middle, hop_g, none);
          },
          "ltx-2.5 dit stage: the hop is 0 floats and this geometry needs " + std::to_string(hop6.hop.numel()) },
        { "a latent past the token cap",
          [&] {
              StagedGeometry big = g;
              big.latent_w       = int64_t(1) << 31;
              big.latent_h       = int64_t(1) << 31;
              big.latent_t       = 4;
              return built.refuse_geometry(big);
          },
          "a 2147483648x2147483648x4 latent is more than the 131072 video tokens a stage runs" },
        { "a latent just past the token cap",
          [&] {
              StagedGeometry big = g;
              big.latent_w       = 128;
              big.latent_h       = 128;
              big.latent_t       = 9;
              return built.refuse_geometry(big);
          },
          "a 128x128x9 latent is more than the 131072 video tokens a stage runs" },
        { "no timestep",
          [&] {
              std::string e;
              EXPECT_FALSE(built.read_request("{\"type\":\"run_stage\"}", e));
              EXPECT_TRUE(built.read_request("{\"timestep\":0.5}", e));
              return e;
          },
          "names no timestep; an ltx-2.5 step denoises at the sigma it declares" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.says(), c.text);
    }
    built.runner.reset();
    middle.runner.reset();
    dade_backend_free(cpu);
}

TEST(LtxStage, HopSizeSpansAndLayout) {
    LTXV::LTXAVConfig c;
    c.hidden_size       = 3840;
    c.audio_hidden_size = 2048;
    auto modulation = [&](bool adaln, bool two) {
        c.cross_attention_adaln = adaln;
        Ltx25::DitGeometry g    = geometry(1, 1, 3);
        g.clean_frames          = two ? 1 : 0;
        return Ltx25::hop_floats(c, g) - 3840 * 3;
    };
    EXPECT_EQ(modulation(false, false), 70656);
    EXPECT_EQ(modulation(false, true), 116736);
    EXPECT_EQ(modulation(true, false), 100096);
    EXPECT_EQ(modulation(true, true), 157696);

    Ltx25::DitGeometry g = geometry(24, 16, 16);
    g.clean_frames       = 2;
    const LTXV::CleanTokenSpans s = Ltx25::token_spans(g);
    EXPECT_EQ((std::vector<int64_t>{ s.tokens, s.head, s.tail }), (std::vector<int64_t>{ 6144, 768, 0 }));
    EXPECT_EQ(Ltx25::video_timesteps(g, 0.7f), (std::vector<float>{ 0.7f, 0.0f }));
    std::vector<int> doubled;
    int              k = 1;
    for (const Ltx25::ModulationPiece & p : Ltx25::modulation_layout(c)) {
        if (p.per_video_timestep) {
            doubled.push_back(k);
        }
        ++k;
    }
    EXPECT_EQ(doubled, (std::vector<int>{ 1, 3, 5, 7 }));
    EXPECT_EQ(Ltx25::token_spans(geometry(24, 16, 16)).tokens, 0);

    // the counts leave 64 bits: the hop is refused, never wrapped
    c.hidden_size = int64_t(1) << 44;
    EXPECT_EQ(Ltx25::hop_floats(c, geometry(1024, 1024, 1)), -1);
    LtxAvDenoiser d;
    d.config = c;
    StagedGeometry sg;
    sg.latent_w = 1024;
    sg.latent_h = 1024;
    sg.n_txt    = 1;
    EXPECT_EQ(d.hop_bytes(sg), std::numeric_limits<uint64_t>::max());
}

TEST(LtxStage, PositionTablesEqualNumpyAndAreShared) {
    struct Key {
        int64_t w, h, f, kf, ki, sound;
        float   fps;
        int64_t hidden, heads, audio_hidden, audio_heads;
        bool    midpoints, causal;
    };
    const std::vector<Key> keys = {
        { 4, 3, 3, 0, 0, 5, 24.0f, 64, 2, 32, 2, true, true },
        { 3, 2, 4, 1, 17, 3, 24.0f, 64, 2, 32, 2, true, true },
        { 2, 2, 2, 0, 0, 2, 25.0f, 64, 2, 32, 2, false, true },
        { 2, 3, 2, 0, 0, 0, 24.0f, 96, 3, 32, 2, true, false },
        { 2, 1, 2, 0, 0, 1, 30.0f, 10, 1, 8, 1, true, true },   // one frequency per axis
        { 1, 2, 3, 0, 0, 2, 24.0f, 4, 1, 4, 2, true, true },    // below 6: identity rows
    };
    std::string args = "positions";
    for (const Key & k : keys) {
        char text[160];
        snprintf(text, sizeof(text), " %lld,%lld,%lld,%lld,%lld,%lld,%g,%lld,%lld,%lld,%lld,%lld,%d,%d",
                 (long long) k.w, (long long) k.h, (long long) k.f, (long long) k.kf, (long long) k.ki,
                 (long long) k.sound, double(k.fps), (long long) k.hidden, (long long) k.heads,
                 (long long) k.audio_hidden, (long long) k.audio_hidden, (long long) k.audio_heads, k.midpoints,
                 k.causal);
        args += text;
    }
    const std::vector<dv_test::RefCase> ref = dv_test::reference_cases("ltxv_reference.py", args);
    ASSERT_EQ(ref.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        const Key & k = keys[i];
        SCOPED_TRACE(ref[i].words.empty() ? "" : ref[i].words[0]);
        Ltx25::PositionsInputs in;
        in.width = k.w, in.height = k.h, in.frames = k.f, in.keyframe_frames = k.kf, in.keyframe_index = k.ki;
        in.sound_latents = k.sound, in.fps = k.fps, in.hidden_size = k.hidden, in.num_attention_heads = k.heads;
        in.audio_hidden_size = k.audio_hidden, in.audio_cross_attention_dim = k.audio_hidden;
        in.audio_num_attention_heads = k.audio_heads, in.max_pos = { 20, 2048, 2048 }, in.audio_max_pos = { 20 };
        in.positions_use_midpoints = k.midpoints, in.causal_first_frame = k.causal;
        const Ltx25::Positions p = Ltx25::build_positions(in);
        // the video side of the cross table holds one row group per frame,
        // which every token of the frame takes
        ASSERT_EQ(p.cross_video_pe.size() % size_t(k.f), 0u);
        const size_t       group = p.cross_video_pe.size() / size_t(k.f);
        std::vector<float> cross_video;
        for (int64_t t = 0; t < k.f; ++t) {
            for (int64_t token = 0; token < k.w * k.h; ++token) {
                cross_video.insert(cross_video.end(), p.cross_video_pe.begin() + std::ptrdiff_t(size_t(t) * group),
                                   p.cross_video_pe.begin() + std::ptrdiff_t(size_t(t + 1) * group));
            }
        }
        const std::pair<const char *, const std::vector<float> *> tables[] = {
            { "video_pe", &p.video_pe }, { "audio_pe", &p.audio_pe }, { "cross_video_pe", &cross_video },
            { "cross_audio_pe", &p.cross_audio_pe } };
        for (const auto & [name, values] : tables) {
            if (k.sound == 0 && std::string(name) != "video_pe") {
                EXPECT_TRUE(values->empty()) << name;
                continue;
            }
            const dv::Tensor<float> & want = ref[i].tensor(name);
            ASSERT_EQ(int64_t(values->size()), want.numel()) << name;
            for (int64_t j = 0; j < want.numel(); ++j) {
                ASSERT_NEAR((*values)[size_t(j)], want[j], 2e-6f) << name << " " << j;
            }
        }
        if (k.hidden < 6) {
            for (size_t j = 0; j < p.video_pe.size(); j += 4) {
                ASSERT_EQ(p.video_pe[j], 1.0f);
                ASSERT_EQ(p.video_pe[j + 2], 0.0f);
            }
        }
    }

    // latent frame 1 at 24 fps spans pixel frames 1 to 9: (1/24 + 9/24) / 2
    // seconds, the time fraction that over 20; the first angle triple is
    // pi/2 times (2 p - 1) on each axis
    Ltx25::PositionsInputs in;
    in.width = 1, in.height = 1, in.frames = 2, in.hidden_size = 6, in.num_attention_heads = 1;
    in.max_pos = { 20, 2048, 2048 }, in.audio_max_pos = { 20 };
    const Ltx25::Positions p   = Ltx25::build_positions(in);
    const float            t1  = (1.0f / 24.0f + 9.0f / 24.0f) * 0.5f;
    EXPECT_NEAR(t1, 0.2083333f, 1e-6f);
    const float            pt  = 2.0f * (t1 / 20.0f) - 1.0f;
    const float            ph  = 2.0f * (16.0f / 2048.0f) - 1.0f;
    EXPECT_NEAR(p.video_pe[12 + 2], std::sin(1.57079637f * pt), 1e-6f);  // token 1, pair 0: time
    EXPECT_NEAR(p.video_pe[12 + 6], std::sin(1.57079637f * ph), 1e-6f);  // token 1, pair 1: height

    // the cache: keys from two geometries that differ in clean frames alone
    LTXV::LTXAVConfig c;
    c.hidden_size = 64, c.num_attention_heads = 2, c.audio_hidden_size = 32, c.audio_cross_attention_dim = 32;
    c.audio_num_attention_heads = 2;
    Ltx25::DitGeometry a = geometry(3, 2, 3, 2), b = a;
    b.clean_frames       = 1;
    std::shared_ptr<const Ltx25::Positions> first = Ltx25::host_positions(Ltx25::positions_inputs(c, a));
    const Ltx25::Positions *                seen  = first.get();
    EXPECT_EQ(Ltx25::host_positions(Ltx25::positions_inputs(c, b)).get(), seen);
    Ltx25::DitGeometry other = a;
    other.sound_latents      = 3;
    EXPECT_NE(Ltx25::host_positions(Ltx25::positions_inputs(c, other)).get(), seen);
    const std::vector<float> kept = first->video_pe;
    const std::weak_ptr<const Ltx25::Positions> gone = first;
    first.reset();
    EXPECT_TRUE(gone.expired());  // the cache keeps nothing alive
    std::shared_ptr<const Ltx25::Positions> again = Ltx25::host_positions(Ltx25::positions_inputs(c, a));
    EXPECT_EQ(again->video_pe, kept);  // rebuilt after release, with the same values

    // the key's order: a vector that is a prefix of another comes first
    Ltx25::PositionsInputs x = Ltx25::positions_inputs(c, a), y = x;
    y.max_pos.push_back(1);
    EXPECT_TRUE(x < y);
    EXPECT_FALSE(y < x);
}

// Tables written into the memory of earlier ones equal tables built afresh,
// whatever the earlier ones held: more or fewer tokens (under half: new
// memory, so a short clip keeps no long clip's memory), sound or none, and
// tables large enough to be shared out over two and four writer threads (a
// thread per 4 MiB, rows split unevenly).
TEST(LtxStage, PositionTablesRewrittenInPlaceEqualFreshOnes) {
    LTXV::LTXAVConfig c;
    c.hidden_size = 64, c.num_attention_heads = 2, c.audio_hidden_size = 32, c.audio_cross_attention_dim = 32;
    c.audio_num_attention_heads = 2;
    struct Case {
        const char *       name;
        Ltx25::DitGeometry before, after;
        bool               in_place;  // the new video table lies where the old one was (else: unknown)
    };
    const Case cases[] = {
        { "fewer tokens", geometry(4, 3, 3, 5), geometry(4, 3, 2, 2), true },
        { "under half the tokens: new memory", geometry(4, 3, 3, 5), geometry(3, 2, 2, 2), false },
        { "more tokens", geometry(3, 2, 2, 2), geometry(4, 3, 3, 5), false },
        { "sound dropped", geometry(4, 3, 3, 5), geometry(4, 3, 3, 0), true },
        { "sound added", geometry(4, 3, 3, 0), geometry(4, 3, 2, 4), true },
        { "two threads", geometry(32, 32, 16, 8), geometry(32, 32, 16, 6), true },
        { "four threads, uneven", geometry(48, 40, 24, 8), geometry(41, 37, 23, 3), true },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        const Ltx25::PositionsInputs in   = Ltx25::positions_inputs(c, k.after);
        const Ltx25::Positions       want = Ltx25::build_positions(in);
        Ltx25::Positions             old  = Ltx25::build_positions(Ltx25::positions_inputs(c, k.before));
        const float *                was  = old.video_pe.data();
        const Ltx25::Positions       got  = Ltx25::build_positions(in, std::move(old));
        if (k.in_place) {
            EXPECT_EQ(got.video_pe.data(), was);
        }
        EXPECT_EQ(got.video_pe, want.video_pe);
        EXPECT_EQ(got.audio_pe, want.audio_pe);
        EXPECT_EQ(got.cross_video_pe, want.cross_video_pe);
        EXPECT_EQ(got.cross_audio_pe, want.cross_audio_pe);
        // a short clip's tables never keep a long clip's memory
        for (const std::vector<float> * t : { &got.video_pe, &got.audio_pe, &got.cross_video_pe, &got.cross_audio_pe }) {
            EXPECT_LE(t->capacity(), 2 * t->size());
        }
    }
}

// The cache takes over the memory of retiring tables only when no one else
// holds them: tables still shared with another stage stay as they were.
TEST(LtxStage, RetiringPositionTablesAreReusedOnlyWhenNoOneHoldsThem) {
    LTXV::LTXAVConfig c;
    c.hidden_size = 64, c.num_attention_heads = 2, c.audio_hidden_size = 32, c.audio_cross_attention_dim = 32;
    c.audio_num_attention_heads = 2;
    const Ltx25::PositionsInputs a = Ltx25::positions_inputs(c, geometry(4, 3, 3, 5));
    const Ltx25::PositionsInputs b = Ltx25::positions_inputs(c, geometry(4, 3, 2, 5));
    const Ltx25::Positions       want_a = Ltx25::build_positions(a), want_b = Ltx25::build_positions(b);

    std::shared_ptr<const Ltx25::Positions> mine  = Ltx25::host_positions(a);
    std::shared_ptr<const Ltx25::Positions> other = mine;  // a second stage on the same geometry
    const float *                           was   = mine->video_pe.data();
    mine = Ltx25::host_positions(b, std::move(mine));
    EXPECT_NE(mine->video_pe.data(), was);
    EXPECT_EQ(other->video_pe, want_a.video_pe);  // untouched under its holder
    EXPECT_EQ(other->cross_video_pe, want_a.cross_video_pe);
    EXPECT_EQ(mine->video_pe, want_b.video_pe);

    // the last holder of a's tables moves to b: b is live, found as it is,
    // and a's tables are let go
    const std::weak_ptr<const Ltx25::Positions> gone = other;
    other = Ltx25::host_positions(b, std::move(other));
    EXPECT_EQ(other.get(), mine.get());
    EXPECT_TRUE(gone.expired());

    // a sole holder moving to a new geometry of no more tokens lends its
    // memory
    other.reset();
    const Ltx25::PositionsInputs d    = Ltx25::positions_inputs(c, geometry(4, 3, 2, 3));
    const Ltx25::Positions       want = Ltx25::build_positions(d);
    was                               = mine->video_pe.data();
    mine                              = Ltx25::host_positions(d, std::move(mine));
    EXPECT_EQ(mine->video_pe.data(), was);
    EXPECT_EQ(mine->video_pe, want.video_pe);
    EXPECT_EQ(mine->audio_pe, want.audio_pe);
    EXPECT_EQ(mine->cross_video_pe, want.cross_video_pe);
    EXPECT_EQ(mine->cross_audio_pe, want.cross_audio_pe);
    EXPECT_EQ(Ltx25::host_positions(d).get(), mine.get());
}

TEST(LtxStage, SigmaOnlyChangesKeepTheRunnersState) {
    LoadedRunner       r(0, 3, true, true);
    Ltx25::DitGeometry g = geometry(3, 2, 2, 2);
    const auto         x = filled({ 3, 2, 2, 128 }, 0.1f), s = filled({ 16, 2, 8 }, 0.2f);
    const auto         ctx = filled({ 64, 4 }, 0.3f), actx = filled({ 32, 4 }, 0.4f);
    Ltx25::DitStageRunner::Inputs in{ &x, &s, nullptr, &ctx, &actx, 0.5f };
    Ltx25::DitStageRunner::Result one, two;
    ASSERT_TRUE(r.runner->compute(1, g, in, one));
    const std::string                       key       = r.runner->geometry_key;
    const std::shared_ptr<const Ltx25::Positions> positions = r.runner->positions;
    EXPECT_EQ(key, "3x2x2/s2/c4/fps24.000000/k0/kf0@0");
    EXPECT_STREQ(r.runner->attention_path, "chunked");
    in.sigma = 0.25f;
    ASSERT_TRUE(r.runner->compute(1, g, in, two));
    EXPECT_EQ(r.runner->geometry_key, key);
    EXPECT_EQ(r.runner->positions, positions);
    EXPECT_TRUE(r.runner->runner_started);  // the compute state stays for the next step
    EXPECT_NE(one.video.values(), two.video.values());
    EXPECT_EQ(one.sound.shape(), (std::vector<int64_t>{ 16, 2, 8 }));

    // a change of the context length alone: a new key, the same tables
    const auto ctx5 = filled({ 64, 5 }, 0.3f), actx5 = filled({ 32, 5 }, 0.4f);
    in.context       = &ctx5;
    in.audio_context = &actx5;
    ASSERT_TRUE(r.runner->compute(1, g, in, two));
    EXPECT_NE(r.runner->geometry_key, key);
    EXPECT_EQ(r.runner->positions, positions);

    // a step with a clean frame builds under its spans and puts the previous
    // ones back
    LTXV::clean_token_spans = { 7, 1, 2 };
    Ltx25::DitGeometry clean = g;
    clean.clean_frames       = 1;
    ASSERT_TRUE(r.runner->compute(1, clean, in, two));
    EXPECT_EQ((std::vector<int64_t>{ LTXV::clean_token_spans.tokens, LTXV::clean_token_spans.head,
                                     LTXV::clean_token_spans.tail }),
              (std::vector<int64_t>{ 7, 1, 2 }));
    LTXV::clean_token_spans = {};

    // a first stage without sound refuses a sound tensor and takes an empty one
    Ltx25::DitGeometry silent = geometry(3, 2, 2, 0);
    in.context                = &ctx;
    in.audio_context          = nullptr;
    EXPECT_FALSE(r.runner->compute(1, silent, in, two));
    const dv::Tensor<float> none;
    in.sound = &none;
    ASSERT_TRUE(r.runner->compute(1, silent, in, two));
    EXPECT_TRUE(two.sound.empty());
}

// A catalogue at the published widths, blocks [0, 48) with four tensors
// each and the groups' tensors, no data.
TensorStorageMap published_catalogue() {
    std::vector<dv_test::CatalogueEntry> e;
    for (int i = 0; i < 48; ++i) {
        e.push_back({ block(i, "attn1.to_q.weight"), { 4096, 4096 }, DADE_TYPE_BF16 });
        e.push_back({ block(i, "attn1.to_gate_logits.weight"), { 4096, 32 }, DADE_TYPE_BF16 });
        e.push_back({ block(i, "attn1.to_gate_logits.bias"), { 32 } });
        e.push_back({ block(i, "attn2.to_k.weight"), { 4096, 4096 }, DADE_TYPE_Q8_0 });
        e.push_back({ block(i, "audio_attn1.to_q.weight"), { 2048, 2048 }, DADE_TYPE_BF16 });
        e.push_back({ block(i, "audio_attn1.to_gate_logits.bias"), { 32 } });
        e.push_back({ block(i, "audio_attn2.to_k.weight"), { 2048, 2048 }, DADE_TYPE_BF16 });
        e.push_back({ block(i, "ff.net.0.proj.bias"), { 16384 } });
        e.push_back({ block(i, "audio_ff.net.0.proj.bias"), { 8192 } });
    }
    for (const char * n : { ".patchify_proj.weight", ".adaln_single.linear.weight", ".av_ca_a2v_gate_adaln_single.linear.weight",
                            ".proj_out.weight", ".scale_shift_table", ".audio_scale_shift_table",
                            ".video_embeddings_connector.learnable_registers", ".keyframes_abs_pos_embedding" }) {
        e.push_back({ kPrefix + n, { 4096, 128 } });
    }
    e.push_back({ "text_embedding_projection.video_aggregate_embed.weight", { 4096, 4096 } });
    return dv_test::catalogue(e);
}

TEST(LtxStage, ShapeUnheldPrefixesAndPlannedBytesAtThePublishedWidths) {
    const TensorStorageMap                stored = published_catalogue();
    const std::map<std::string, int64_t> dims   = { { "hidden_size", 4096 }, { "audio_hidden_size", 2048 },
                                                    { "heads", 32 },         { "audio_heads", 32 },
                                                    { "cross_dim", 4096 },   { "audio_cross_dim", 2048 } };
    struct Case {
        const char *             name;
        int32_t                  begin, end;
        std::vector<std::string> owns;
        const char *             json;
        size_t                   unheld;
    };
    const std::vector<Case> cases = {
        { "first half", 0, 24, { "embedders" },
          ",\"ranges\":[{\"list\":\"blocks\",\"begin\":0,\"end\":24,\"total\":48}],\"owns\":[\"embedders\"]", 24 + 2 + 6 },
        { "middle", 20, 30, {},
          ",\"ranges\":[{\"list\":\"blocks\",\"begin\":20,\"end\":30,\"total\":48}],\"owns\":[]", 38 + 2 + 8 + 6 },
        { "whole", 0, 48, { "final_layer", "embedders" },
          ",\"ranges\":[{\"list\":\"blocks\",\"begin\":0,\"end\":48,\"total\":48}],\"owns\":[\"embedders\",\"final_layer\"]",
          2 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        LtxAvDenoiser d;
        std::string   error;
        ASSERT_TRUE(d.plan(shape({ { "blocks", c.begin, c.end, 48 } }, c.owns, dims), error));
        ASSERT_TRUE(d.check_weights(stored, kPrefix, error)) << error;
        EXPECT_EQ(d.shape_json(), c.json);
        EXPECT_TRUE(nlohmann::json::accept("{\"stage\":\"d\"" + d.shape_json() + "}")) << d.shape_json();
        EXPECT_EQ((std::vector<int64_t>{ d.config.hidden_size, d.config.num_attention_heads, d.config.attention_head_dim,
                                         d.config.audio_hidden_size, d.config.audio_num_attention_heads,
                                         d.config.audio_attention_head_dim, d.config.num_layers }),
                  (std::vector<int64_t>{ 4096, 32, 128, 2048, 32, 64, 48 }));
        const PrefixSet unheld = d.unheld_prefixes(kPrefix);
        EXPECT_EQ(unheld.size(), c.unheld);
        EXPECT_EQ(unheld.count(kPrefix + ".video_embeddings_connector."), 1u);
        // a plain sum over the tensors the stage holds
        uint64_t want = 0;
        for (const auto & [name, t] : stored) {
            if (name.rfind(kPrefix, 0) != 0) {
                continue;
            }
            bool held = true;
            for (const std::string & u : unheld) {
                held = held && name.rfind(u, 0) != 0;
            }
            uint64_t n = 1;
            for (int64_t x : t.ne) {
                n *= uint64_t(x);
            }
            want += held ? (t.type == DADE_TYPE_BF16 ? 2 * n : t.type == DADE_TYPE_Q8_0 ? n / 32 * 34 : 4 * n) : 0;
        }
        EXPECT_EQ(d.planned_bytes(stored, kPrefix), want);
    }
}

TEST(LtxStage, TheFamilyRowBuildsTheAdapter) {
    for (const StagedFamily & f : staged_families()) {
        if (std::string(f.name) == "ltx-2.5") {
            std::unique_ptr<IStagedDenoiser> d = f.make_denoiser(f.version);
            ASSERT_NE(dynamic_cast<LtxAvDenoiser *>(d.get()), nullptr);
            EXPECT_FALSE(d->hands_hop_on_device());
            EXPECT_TRUE(d->reads_context_constants() && d->denoises_clips() && d->serves_keyframes());
            return;
        }
    }
    FAIL() << "no ltx-2.5 row";
}

}  // namespace test_dv_stage_ltx
