// The minimax-h3 transformer adapter and its stage runner.
//
// Every refusal of plan, read_request, the weight check and a step in one
// table with its exact text (weight checks on data-less catalogues at the
// published widths; steps on the fixture writer's "minimax-h3-dit", hidden
// 64 as two heads of 32, 3 blocks); a refused request leaves the previous
// condition layout in place; the hop's byte count; a middle stage's shape
// members and unheld prefixes; a full stage's velocity and "velocitySound"
// shapes; the rotary table built once per layout key. The stage's numbers
// against numpy are halden_minimax_h3_stages.py's.
#include "dv_stage_minimax_h3.h"

#include "block_test_util.h"
#include "dv_stage.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "recording_residency.h"

#include "core/dade_extend_backend.h"
#include "model_loader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

using zedudud::H3Denoiser;

zedudud::StageShape shape(int32_t begin, int32_t end, int32_t total, std::vector<std::string> owns,
                          std::map<std::string, int64_t> dims = { { "time_embed_dim", 8 } }) {
    zedudud::StageShape s;
    s.ranges.push_back({ "blocks", begin, end, total });
    s.owns = std::move(owns);
    s.dims = std::move(dims);
    return s;
}

// The published model's tensors of blocks [first, end) and the groups, as
// a catalogue without data.
TensorStorageMap catalogue(int32_t first, int32_t end, int64_t rope = 16) {
    const std::string p = "model.diffusion_model.";
    TensorStorageMap  m;
    auto add = [&](const std::string & n, std::vector<int64_t> ne) { m[p + n] = block_test::storage(p + n, DADE_TYPE_F32, ne); };
    add("adaln_t_table", { 8, 1025 });
    add("rope.inv_freq", { rope });
    add("video_patch_proj.weight", { 96, 5376 });
    add("audio_patch_proj.weight", { 32, 5376 });
    for (int32_t i = first; i < end; ++i) {
        const std::string b = "blocks." + std::to_string(i) + ".";
        add(b + "attn.qkv_proj.weight", { 5376, 21504 });
        add(b + "attn.out_proj.weight", { 7168, 5376 });
        add(b + "attn.q_norm.weight", { 128 });
        add(b + "attn.k_norm.weight", { 128 });
        add(b + "mlp.fc1.weight", { 5376, 28672 });
        add(b + "mlp.fc2.weight", { 14336, 5376 });
        add(b + "norm1.weight", { 5376 });
        add(b + "norm2.weight", { 5376 });
        add(b + "adaln_proj.linear.weight", { 8, 18 * 5376 });
        add(b + "adaln_proj.linear.bias", { 18 * 5376 });
    }
    return m;
}

std::string fixture_path() {
    return block_test::fixture_set_file("minimax-h3-dit", "minimax-h3-dit.safetensors");
}

// An adapter planned, checked and built over the fixture file on the CPU.
struct Stage : block_test::LoadedStage<H3Denoiser> {
    Stage(int32_t first, int32_t end, std::vector<std::string> owns) {
        const std::string prefix = "model.diffusion_model";
        std::string       error;
        ModelLoader       loader;
        EXPECT_TRUE(loader.init_from_file(fixture_path(), ""));
        EXPECT_TRUE(d.plan(shape(first, end, 50, std::move(owns)), error)) << error;
        EXPECT_TRUE(d.check_weights(loader.tensor_storage_map, prefix, error)) << error;
        d.runner = std::make_shared<MiniMaxH3Stage::DitStageRunner>(cpu, loader.tensor_storage_map, prefix, manager,
                                                                     d.config, d.spec);
        load(loader, prefix);
    }
};

dv::Tensor<float> wave(std::vector<int64_t> shape, float step) {
    dv::Tensor<float> t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = 0.5f * std::sin(step * float(i) + 0.2f);
    }
    return t;
}

// One step's registry records for a W x H x T latent with S sound latents
// and N text tokens, every input a first stage reads.
struct Step {
    zedudud::StagedGeometry       g;
    zedudud::StagedDenoiserInputs in;
    Step(int64_t W, int64_t H, int64_t T, int64_t S, int64_t N) {
        g.latent_w = W;
        g.latent_h = H;
        g.latent_t = T;
        g.n_sound  = S;
        g.n_txt    = N;
        in.x        = wave({ W, H, T, 24 }, 0.13f);
        in.sound    = wave({ S, 2, 32 }, 0.29f);
        in.context  = wave({ 64, N }, 0.07f);
        in.timestep = dv::Tensor<float>({ 1 }, { 640.0f });
    }
};

const char * kShifts = "\"videoShift\":3,\"audioShift\":5";

TEST(MiniMaxH3Stage, Refusals) {
    struct Case {
        const char *                              name;
        std::function<bool(std::string &)>        run;
        std::string                               want;
    };
    H3Denoiser d;
    const std::vector<Case> cases = {
        { "no blocks", [&](std::string & e) { zedudud::StageShape s; return d.plan(s, e); },
          "a minimax-h3 dit stage declares no blocks range" },
        { "48 blocks", [&](std::string & e) { return d.plan(shape(0, 10, 48, {}), e); },
          "blocks declares 48 layers; MiniMax-H3 has 50" },
        { "empty range", [&](std::string & e) { return d.plan(shape(3, 3, 50, {}), e); },
          "a minimax-h3 dit stage must hold at least one block" },
        { "heads 40", [&](std::string & e) { return d.plan(shape(0, 1, 50, {}, { { "time_embed_dim", 8 }, { "heads", 40 } }), e); },
          "heads must be 56 for minimax-h3 (got 40)" },
        { "no time_embed_dim", [&](std::string & e) { return d.plan(shape(0, 1, 50, {}, {}), e); },
          "time_embed_dim must be 8 for minimax-h3 (got 0)" },
        { "video shift alone", [&](std::string & e) { return d.read_request("{\"videoShift\":3}", e); },
          "needs the schedule's flow shifts, videoShift and audioShift; a shift defaulted here is a schedule that is "
          "plausible and wrong" },
        { "keyframe 1000001", [&](std::string & e) { return d.read_request(std::string("{") + kShifts + ",\"keyframeIndices\":[1000001]}", e); },
          "keyframeIndices holds frame indices (0 is the first frame); got 1000001" },
        { "keyframe -1", [&](std::string & e) { return d.read_request(std::string("{") + kShifts + ",\"keyframeIndices\":[-1]}", e); },
          "keyframeIndices holds frame indices (0 is the first frame); got -1" },
        { "kind Image", [&](std::string & e) { return d.read_request(std::string("{") + kShifts + ",\"referenceBlocks\":[{\"kind\":\"Image\",\"video\":0}]}", e); },
          "a reference block is an image, a video, an audio or a video_audio; got 'Image'" },
        { "tag 2", [&](std::string & e) { return d.read_request(std::string("{") + kShifts + ",\"tokenTags\":[1,0,2]}", e); },
          "tokenTags holds 1 for a text token and 0 for a token the encoder placed an image at; got 2" },
        { "video w 0", [&](std::string & e) { return d.read_request(std::string("{") + kShifts + ",\"conditionVideos\":[{\"w\":0,\"h\":2,\"t\":1}]}", e); },
          "conditionVideos entries need a positive w, h and t (latent units)" },
        { "audio 0", [&](std::string & e) { return d.read_request(std::string("{") + kShifts + ",\"conditionAudios\":[0]}", e); },
          "conditionAudios holds the length of each reference audio in latents, and a length is positive" },
        { "time embedder", [&](std::string & e) {
              H3Denoiser h;
              TensorStorageMap m = catalogue(0, 1);
              m["model.diffusion_model.time_embedder.proj_in.weight"] =
                  block_test::storage("model.diffusion_model.time_embedder.proj_in.weight", DADE_TYPE_F32, { 256, 5376 });
              return h.plan(shape(0, 1, 50, { "embedders" }), e) && h.check_weights(m, "model.diffusion_model", e);
          },
          "the file holds 'model.diffusion_model.time_embedder.proj_in.weight', the full AdaLN variant; the stage "
          "engine runs the curve-table variant only (the two read the same block names and compute different "
          "modulations)" },
        { "22 frequencies", [&](std::string & e) {
              H3Denoiser h;
              return h.plan(shape(0, 1, 50, {}), e) && h.check_weights(catalogue(0, 1, 22), "model.diffusion_model", e);
          },
          "the file holds no usable 'rope.inv_freq' (three axes of frequencies must fit in a head)" },
        { "block missing", [&](std::string & e) {
              H3Denoiser h;
              return h.plan(shape(0, 2, 50, {}), e) && h.check_weights(catalogue(0, 1), "model.diffusion_model", e);
          },
          "the file holds no 'model.diffusion_model.blocks.1.attn.qkv_proj.weight' (a block's own tensors state the "
          "model's widths)" },
        { "declared width", [&](std::string & e) {
              H3Denoiser h;
              TensorStorageMap m = catalogue(0, 1);
              m["model.diffusion_model.blocks.0.norm2.weight"].ne[0] = 5375;
              return h.plan(shape(0, 1, 50, {}, { { "time_embed_dim", 8 }, { "hidden_size", 5376 } }), e) &&
                     h.check_weights(m, "model.diffusion_model", e);
          },
          "'model.diffusion_model.blocks.0.norm2.weight' is [5375] and the declared dimensions need [5376] (a block's "
          "own tensors state the model's widths)" },
    };
    for (const Case & c : cases) {
        std::string error;
        EXPECT_FALSE(c.run(error)) << c.name;
        EXPECT_EQ(error, c.want) << c.name;
    }
    std::string error;
    H3Denoiser  h;
    EXPECT_TRUE(h.plan(shape(0, 2, 50, { "embedders" }), error)) << error;
    EXPECT_TRUE(h.check_weights(catalogue(0, 2), "model.diffusion_model", error)) << error;
    EXPECT_EQ(h.config.hidden_size, 5376);
    EXPECT_EQ(h.config.heads, 56);
    EXPECT_EQ(h.config.time_embed_dim, 8);
    EXPECT_EQ(h.config.adaln_curve_grid, 1025);
    EXPECT_EQ(h.config.rope_freqs, 16);
    EXPECT_TRUE(zedudud::h3_read_dit_tensors(zedudud::h3_shapes_under(catalogue(0, 2), "model.diffusion_model"),
                                             "model.diffusion_model", 0, 2, true, false, error))
        << error;
    // separate q/k/v as the diffusers names convert (the query under
    // qkv_proj.weight, key and value as its parts 1 and 2) read as fused
    TensorStorageMap split = catalogue(0, 2);
    for (int i = 0; i < 2; ++i) {
        const std::string n = "model.diffusion_model.blocks." + std::to_string(i) + ".attn.qkv_proj.weight";
        split[n]            = block_test::storage(n, DADE_TYPE_F32, { 5376, 7168 });
        for (const char * part : { ".1", ".2" }) {
            split[n + part] = block_test::storage(n + part, DADE_TYPE_F32, { 5376, 7168 });
        }
    }
    H3Denoiser parts;
    EXPECT_TRUE(parts.plan(shape(0, 2, 50, { "embedders" }), error)) << error;
    EXPECT_TRUE(parts.check_weights(split, "model.diffusion_model", error)) << error;
    EXPECT_EQ(parts.config.heads, 56);
    EXPECT_TRUE(zedudud::h3_read_dit_tensors(zedudud::h3_shapes_under(split, "model.diffusion_model"),
                                             "model.diffusion_model", 0, 2, true, false, error))
        << error;
}

TEST(MiniMaxH3Stage, ARefusedRequestKeepsThePreviousLayout) {
    H3Denoiser  d;
    std::string error;
    ASSERT_TRUE(d.read_request(std::string("{") + kShifts + ",\"keyframeIndices\":[0,1000000]}", error)) << error;
    EXPECT_EQ(d.keyframes.numel(), 2);
    ASSERT_TRUE(d.read_request(std::string("{") + kShifts +
                                   ",\"conditionVideos\":[{\"w\":4,\"h\":4,\"t\":1}],\"keyframeIndices\":[0],"
                                   "\"tokenTags\":[1,0]}",
                               error))
        << error;
    for (const char * bad : { ",\"conditionVideos\":[{\"w\":2,\"h\":2,\"t\":1}],\"tokenTags\":[3]",
                              ",\"conditionVideos\":[],\"keyframeIndices\":[-1]",
                              ",\"referenceBlocks\":[{\"kind\":\"image\",\"video\":0},{\"kind\":\"film\"}]" }) {
        EXPECT_FALSE(d.read_request(std::string("{\"videoShift\":2,\"audioShift\":2") + bad + "}", error)) << bad;
        ASSERT_EQ(d.condition_videos.size(), 1u) << bad;
        EXPECT_EQ(d.condition_videos[0].width, 4) << bad;
        EXPECT_EQ(d.keyframes.numel(), 1) << bad;
        EXPECT_EQ(d.token_tags.numel(), 2) << bad;
        EXPECT_TRUE(d.reference_blocks.empty()) << bad;
        EXPECT_EQ(d.video_shift, 3.0f) << bad;
    }
}

TEST(MiniMaxH3Stage, ShapeAndBytes) {
    // the family table's row makes this adapter, which hands its hop on
    EXPECT_TRUE(zedudud::family_hands_hop_on_device("minimax-h3"));
    H3Denoiser  d;
    std::string error;
    ASSERT_TRUE(d.plan(shape(10, 30, 50, {}), error)) << error;
    EXPECT_EQ(d.shape_json(), ",\"ranges\":[{\"list\":\"blocks\",\"begin\":10,\"end\":30,\"total\":50}],\"owns\":[]");
    const zedudud::PrefixSet unheld = d.unheld_prefixes("p");
    EXPECT_EQ(unheld.size(), 30u + 5u);
    for (const char * p : { "p.blocks.0.", "p.blocks.9.", "p.blocks.30.", "p.blocks.49.", "p.condition_proj.",
                            "p.token_refiner.", "p.video_patch_proj.", "p.audio_patch_proj.", "p.final_layer." }) {
        EXPECT_EQ(unheld.count(p), 1u) << p;
    }
    EXPECT_EQ(unheld.count("p.blocks.10."), 0u);
    ASSERT_TRUE(d.read_request(std::string("{") + kShifts + "}", error));
    zedudud::StagedGeometry g;
    g.latent_w = g.latent_h = 32;
    g.latent_t = 2;
    g.n_sound  = 10;
    g.n_txt    = 100;
    EXPECT_EQ(d.hop_bytes(g), 13590528u);
    g.latent_w = MiniMaxH3Stage::kMaxLatentSide + 2;
    EXPECT_EQ(d.hop_bytes(g), zedudud::kNoFit) << "a side past the cap";
    g.latent_w = 32;
    g.n_sound  = int64_t(1) << 40;
    EXPECT_EQ(d.hop_bytes(g), zedudud::kNoFit);
    ASSERT_TRUE(d.plan(shape(0, 50, 50, { "final_layer", "embedders" }), error));
    EXPECT_EQ(d.shape_json(),
              ",\"ranges\":[{\"list\":\"blocks\",\"begin\":0,\"end\":50,\"total\":50}],\"owns\":[\"embedders\","
              "\"final_layer\"]");
}

TEST(MiniMaxH3Stage, AFullStageAnswersBothVelocities) {
    Stage s(0, 3, { "embedders", "final_layer" });
    std::string error;
    ASSERT_TRUE(s.d.read_request(std::string("{") + kShifts + "}", error)) << error;
    Step step(32, 32, 2, 10, 5);
    const zedudud::HostTensor v = s.d.compute(2, step.g, step.in);
    EXPECT_EQ(v.shape(), (std::vector<int64_t>{ 32, 32, 2, 24 }));
    const std::vector<zedudud::NamedOutput> extras = s.d.take_extra_outputs();
    ASSERT_EQ(extras.size(), 1u);
    EXPECT_EQ(extras[0].name, "velocitySound");
    EXPECT_EQ(extras[0].shape, (std::vector<int64_t>{ 10, 2, 32 }));
    EXPECT_EQ(std::string(s.d.attention_path()), "chunked");
}

TEST(MiniMaxH3Stage, TheRotaryTableIsBuiltOncePerLayout) {
    Stage       s(0, 3, { "embedders", "final_layer" });
    std::string error;
    ASSERT_TRUE(s.d.read_request(std::string("{") + kShifts + ",\"tokenTags\":[1,1,0]}", error)) << error;
    Step step(4, 2, 1, 2, 3);
    ASSERT_FALSE(s.d.compute(1, step.g, step.in).empty());
    step.in.timestep = dv::Tensor<float>({ 1 }, { 300.0f });
    ASSERT_FALSE(s.d.compute(1, step.g, step.in).empty());
    EXPECT_EQ(s.d.runner->rope_builds, 1);
    ASSERT_TRUE(s.d.read_request(std::string("{") + kShifts + ",\"tokenTags\":[1,0,1]}", error)) << error;
    ASSERT_FALSE(s.d.compute(1, step.g, step.in).empty());
    EXPECT_EQ(s.d.runner->rope_builds, 2) << "other tags, another key";
}

// More than 4,096 runs of equal tags is refused before any graph is built.
TEST(MiniMaxH3Stage, AtMost4096Spans) {
    Stage             s(0, 3, { "embedders", "final_layer" });
    const int64_t     N = 4096;
    std::string       tags;
    for (int64_t i = 0; i < N; ++i) {
        tags += (i ? "," : "") + std::to_string(i % 2);
    }
    std::string error;
    ASSERT_TRUE(s.d.read_request(std::string("{") + kShifts + ",\"tokenTags\":[" + tags + "]}", error)) << error;
    Step                step(2, 2, 1, 1, N);
    dv_test::LogCapture log;
    EXPECT_TRUE(s.d.compute(1, step.g, step.in).empty());
    ASSERT_FALSE(log.at(DV_LOG_ERROR).empty());
    EXPECT_EQ(log.at(DV_LOG_ERROR).back(),
              "minimax-h3 dit stage: the layout has 4098 modulation spans and a step holds at most 4096 (every run of "
              "equal tokenTags is one)");
}

TEST(MiniMaxH3Stage, StepRefusals) {
    Stage first(0, 1, { "embedders" });
    Stage middle(1, 2, {});
    struct Case {
        const char *                             name;
        Stage *                                  stage;
        const char *                             request;
        std::function<void(Step &)>              edit;
        std::string                              want;
    };
    const std::string one_video = std::string(kShifts) + ",\"conditionVideos\":[{\"w\":2,\"h\":2,\"t\":1}],"
                                                         "\"keyframeIndices\":[0]";
    const std::vector<Case> cases = {
        { "two refHw", &first, one_video.c_str(),
          [](Step & s) { s.g.ref_hw = { { 2, 2 }, { 2, 2 } }; s.in.refs = { wave({ 2, 2, 1, 24 }, 0.3f), wave({ 2, 2, 1, 24 }, 0.3f) }; },
          "minimax-h3: refHw names 2 references and conditionVideos 1" },
        { "31 x 32", &first, kShifts, [](Step & s) { s.g.latent_w = 31; s.g.latent_h = 32; s.in.x = wave({ 31, 32, 1, 24 }, 0.1f); },
          "minimax-h3 dit stage: a 31x32x1 latent with 2 sound latents and 3 text tokens is not a clip (the latent "
          "extents are multiples of the 2x2 patch, and a clip has sound)" },
        { "no sound", &first, kShifts, [](Step & s) { s.g.n_sound = 0; s.in.sound = {}; },
          "minimax-h3 dit stage: a 4x4x1 latent with 0 sound latents and 3 text tokens is not a clip (the latent "
          "extents are multiples of the 2x2 patch, and a clip has sound)" },
        { "fps 25", &first, kShifts, [](Step & s) { s.g.fps = 25.0; },
          "minimax-h3 dit stage: H3 runs at 24 fps and positions its tokens by it (got 25.000000)" },
        { "hop one short", &middle, kShifts,
          [](Step & s) { s.in = {}; s.in.hop = dv::Tensor<float>({ 64 * 11 - 1 }); s.in.timestep = dv::Tensor<float>({ 1 }, { 500.0f }); },
          "minimax-h3 dit stage: the hop is 703 floats and this geometry needs 704" },
        { "raw context", &first, kShifts, [](Step & s) { s.in.context = wave({ 5120, 3 }, 0.1f); },
          "minimax-h3 dit stage: the refined context must be [64, 3]" },
        { "two keyframes at 4", &first,
          "\"videoShift\":3,\"audioShift\":5,\"conditionVideos\":[{\"w\":2,\"h\":2,\"t\":1},{\"w\":2,\"h\":2,\"t\":1}],"
          "\"keyframeIndices\":[4,4]",
          [](Step & s) { s.g.ref_hw = { { 2, 2 }, { 2, 2 } }; s.in.refs = { wave({ 2, 2, 1, 24 }, 0.3f), wave({ 2, 2, 1, 24 }, 0.4f) }; },
          "minimax-h3 dit stage: two keyframes at frame 4 would sit at one position" },
        { "condFrames", &first, kShifts, [](Step & s) { s.g.cond_frames = 1; },
          "minimax-h3: condFrames is LTX-2.5's leading clean frames; H3 conditions on keyframe and reference tokens "
          "inside its sequence, declared as conditionVideos" },
        { "refHw size", &first, one_video.c_str(),
          [](Step & s) { s.g.ref_hw = { { 4, 2 } }; s.in.refs = { wave({ 4, 2, 1, 24 }, 0.3f) }; },
          "minimax-h3: refHw entry 0 is 4x2 and conditionVideos says 2x2" },
        { "reference video extents", &first, one_video.c_str(),
          [](Step & s) { s.g.ref_hw = { { 2, 2 } }; s.in.refs = { wave({ 2, 2, 2, 24 }, 0.3f) }; },
          "minimax-h3 dit stage: condition video 0 disagrees with its declared 2x2x1 extents" },
        { "tags", &first, "\"videoShift\":3,\"audioShift\":5,\"tokenTags\":[1,1]", [](Step &) {},
          "minimax-h3 dit stage: 2 text tags for 3 text tokens; there is one per token" },
        { "audio without block", &first, "\"videoShift\":3,\"audioShift\":5,\"conditionAudios\":[3]",
          [](Step & s) { s.in.ref_audio = { wave({ 3, 2, 32 }, 0.2f) }; },
          "minimax-h3 dit stage: reference audio is placed by a reference block, and none was sent" },
        { "video named twice", &first,
          "\"videoShift\":3,\"audioShift\":5,\"conditionVideos\":[{\"w\":2,\"h\":2,\"t\":1}],\"referenceBlocks\":"
          "[{\"kind\":\"video\",\"video\":0},{\"kind\":\"image\",\"video\":0}]",
          [](Step & s) { s.g.ref_hw = { { 2, 2 } }; s.in.refs = { wave({ 2, 2, 1, 24 }, 0.3f) }; },
          "minimax-h3 dit stage: every condition video is placed by exactly one reference block" },
        { "video_audio without audio", &first,
          "\"videoShift\":3,\"audioShift\":5,\"conditionVideos\":[{\"w\":2,\"h\":2,\"t\":1}],\"referenceBlocks\":"
          "[{\"kind\":\"video_audio\",\"video\":0,\"audio\":-1}]",
          [](Step & s) { s.g.ref_hw = { { 2, 2 } }; s.in.refs = { wave({ 2, 2, 1, 24 }, 0.3f) }; },
          "minimax-h3 dit stage: a reference block (kind 3) names video 0 and audio -1, which is not what its kind "
          "reads of 1 videos and 0 audios" },
    };
    for (const Case & c : cases) {
        std::string error;
        ASSERT_TRUE(c.stage->d.read_request(std::string("{") + c.request + "}", error)) << c.name << ": " << error;
        Step step(4, 4, 1, 2, 3);
        c.edit(step);
        dv_test::LogCapture log;
        EXPECT_TRUE(c.stage->d.compute(1, step.g, step.in).empty()) << c.name;
        const std::vector<std::string> errors = log.at(DV_LOG_ERROR);
        ASSERT_FALSE(errors.empty()) << c.name;
        EXPECT_EQ(errors.back(), c.want) << c.name;
    }
    // accepted: reference blocks {video 0} and {audio 0} over one video and one audio
    std::string error;
    ASSERT_TRUE(first.d.read_request(
        std::string("{") + kShifts +
            ",\"conditionVideos\":[{\"w\":2,\"h\":2,\"t\":2}],\"conditionAudios\":[3],\"referenceBlocks\":"
            "[{\"kind\":\"video\",\"video\":0},{\"kind\":\"audio\",\"audio\":0}]}",
        error));
    Step step(4, 4, 1, 2, 3);
    step.g.ref_hw  = { { 2, 2 } };
    step.in.refs      = { wave({ 2, 2, 2, 24 }, 0.3f) };
    step.in.ref_audio = { wave({ 3, 2, 32 }, 0.2f) };
    const zedudud::HostTensor hop = first.d.compute(1, step.g, step.in);
    EXPECT_EQ(hop.shape(), (std::vector<int64_t>{ 64, 3 + 2 + 6 + 4 + 4 }));
}

}  // namespace
