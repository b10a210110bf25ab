// The language-model encoder's vision towers on the CPU against
// tests/reference/llm_vision_ref.py, a numpy tower written from the model
// description (patches cut pixel by pixel, the convolution as a sum over
// each patch, windowed attention as attention restricted to a window in
// patch order, split-half 2-D rotation, bilinear position resampling, the
// mergers and deep-stack mergers), over the fixture writer's tiny towers of
// both layouts: a 448 x 448 picture and a two-frame video block within 1e-4
// of the output scale. Then what parity alone does not show: the window
// geometry and mask of the model description's examples, the resampling
// corners, the patch rows of a video block, the split kernel against the
// unsplit one, the learned table's side, and the refusals at load and at
// encode (window below one cell, a missing table, a width the heads do not
// divide, too many patches).
#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "recording_residency.h"
#include "tensor_catalogue.h"

#include "model/te/llm.h"
#include "model_loader.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace test_llm_vision {

using dv_fixture::LLMVisionFixture;
using LLM::LLMConfig;
using LLM::LLMRunner;
using LLM::LLMVisionArch;
using LLM::LLMVisionConfig;

const std::string P = "text_encoders.llm";

// The tower's record as the runtime holds it.
LLMVisionConfig vision_of(const LLMVisionFixture & f) {
    LLMVisionConfig v;
    v.arch                     = LLMVisionArch(f.arch);
    v.num_layers               = f.num_layers;
    v.hidden_size              = f.hidden_size;
    v.intermediate_size        = f.intermediate_size;
    v.num_heads                = f.num_heads;
    v.in_channels              = f.in_channels;
    v.out_hidden_size          = f.out_hidden_size;
    v.temporal_patch_size      = f.temporal_patch;
    v.patch_size               = f.patch_size;
    v.spatial_merge_size       = f.merge;
    v.window_size              = f.window_size;
    v.num_position_embeddings  = f.pos_embeddings;
    v.fullatt_block_indexes    = f.fullatt_blocks;
    v.deepstack_visual_indexes = f.deepstack;
    v.split_patch_embed        = f.split_patch_embed;
    return v;
}

// A text encoder holding no text layers, only the tower.
LLMConfig tower_config(const LLMVisionConfig & v, bool separate_qkv) {
    LLMConfig c;
    c.arch                = v.arch == LLMVisionArch::QWEN3_VL ? LLM::LLMArch::QWEN3_VL : LLM::LLMArch::QWEN2_5_VL;
    c.num_layers          = 0;
    c.hidden_size         = v.out_hidden_size;
    c.final_norm          = false;
    c.vision              = v;
    c.has_vision_weights  = true;
    c.vision_separate_qkv = separate_qkv;
    c.stage.num_layers    = 0;
    return c;
}

// The tower's file written and catalogued, a runner over it, its weights
// loaded.
struct Tower {
    dade_backend_t                                      cpu = dv_backend_cpu_init();
    block_test::TempDir                                 dir;
    std::string                                         path;
    ModelLoader                                         loader;
    std::shared_ptr<dv_test::RecordingResidencyManager> manager = std::make_shared<dv_test::RecordingResidencyManager>();
    std::unique_ptr<LLMRunner>                          runner;
    dade_backend_buffer_t                               weights = nullptr;

    Tower(const std::vector<dv_fixture::FixtureTensor> & tensors, const LLMConfig & config, uint64_t seed = 85) {
        path = dir.path + "/tower.safetensors";
        std::string error;
        EXPECT_TRUE(dv_fixture::write_fixture_file(path, tensors, seed, &error)) << error;
        EXPECT_TRUE(loader.init_from_file(path, ""));
        runner = std::make_unique<LLMRunner>(config, cpu, loader.tensor_storage_map, P, manager, true);
        std::map<std::string, dade_tensor *> params;
        runner->get_param_tensors(params);
        manager->register_context(runner->params_ctx);
        weights = dade_backend_alloc_ctx_tensors(runner->params_ctx, cpu);
        EXPECT_TRUE(weights != nullptr && loader.load_tensors(params, {}, false));
        dade_backend_buffer_set_usage(weights, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
    }
    explicit Tower(const LLMVisionFixture & f) :
        Tower(dv_fixture::llm_vision_tensors(f, P), tower_config(vision_of(f), f.separate_qkv)) {}
    ~Tower() {
        runner.reset();
        dade_backend_buffer_free(weights);
        dade_backend_free(cpu);
    }
    Tower(const Tower &)             = delete;
    Tower & operator=(const Tower &) = delete;
};

// Smooth pixels in about [-1, 1] that differ per channel and frame.
dv::Tensor<float> pixels(std::vector<int64_t> shape) {
    dv::Tensor<float> t(shape);
    const int64_t     W = shape[0], H = shape[1];
    for (int64_t i = 0; i < t.numel(); ++i) {
        const int64_t x = i % W, y = (i / W) % H, plane = i / (W * H);
        t[i] = float(std::sin(0.05 * double(x) + 0.031 * double(y) * double(plane + 1) + 0.7 * double(plane)));
    }
    return t;
}

struct Input {
    std::string          name;
    dv::Tensor<float>    input;  // [W, H, C] or [W, H, T, C, 1]
};

// The numpy tower's outputs for each run, in order.
std::vector<std::vector<dv::Tensor<float>>> reference(const Tower & t, const LLMVisionFixture & f,
                                                      const std::vector<Input> & runs) {
    const std::string case_path = t.dir.path + "/case.json";
    {
        std::ofstream o(case_path);
        o << "{\"weights\":\"" << t.path << "\",\"config\":" << dv_fixture::llm_vision_fixture_json(f, P)
          << ",\"runs\":[";
        for (size_t i = 0; i < runs.size(); ++i) {
            const std::string raw = t.dir.path + "/" + runs[i].name + ".f32";
            std::ofstream     r(raw, std::ios::binary);
            r.write(reinterpret_cast<const char *>(runs[i].input.data()),
                    std::streamsize(runs[i].input.numel() * sizeof(float)));
            std::vector<int64_t> shape = runs[i].input.shape();
            shape.resize(runs[i].input.dim() == 5 ? 4 : 3);
            o << (i ? "," : "") << "{\"name\":\"" << runs[i].name << "\",\"pixels\":\"" << raw << "\",\"shape\":[";
            for (size_t k = 0; k < shape.size(); ++k) {
                o << (k ? "," : "") << shape[k];
            }
            o << "]}";
        }
        o << "]}";
    }
    std::vector<std::vector<dv::Tensor<float>>> out;
    for (const dv_test::RefCase & c : dv_test::reference_cases("llm_vision_ref.py", "'" + case_path + "'")) {
        out.push_back(c.tensors);
    }
    EXPECT_EQ(out.size(), runs.size());
    return out;
}

void expect_parity(const LLMVisionFixture & f, const std::vector<Input> & runs) {
    Tower t(f);
    const auto want = reference(t, f, runs);
    ASSERT_EQ(want.size(), runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(runs[i].name);
        const bool video = runs[i].input.dim() == 5;
        const std::vector<dv::Tensor<float>> got =
            video ? t.runner->encode_video_block_outputs(2, runs[i].input, false)
                  : t.runner->encode_image_outputs(2, runs[i].input, false);
        ASSERT_EQ(got.size(), f.deepstack.size() + 1);
        ASSERT_EQ(want[i].size(), got.size());
        for (size_t k = 0; k < got.size(); ++k) {
            SCOPED_TRACE("output " + std::to_string(k));
            EXPECT_TRUE(block_test::close_to_scale(got[k], want[i][k], 1e-4));
        }
        if (!video) {
            EXPECT_TRUE(block_test::close_to_scale(t.runner->encode_image(2, runs[i].input, false), want[i][0], 1e-4));
        }
    }
}

// Layout 0 at patch 14: the fused q/k/v, the split patch embedding, 16
// windows of 4 x 4 merged cells with block 1 attending globally.
// 448 x 392 makes merged rows of 14: the last row of windows is 2 cells
// high, so the windows differ in length and attend through the mask.
TEST(LLMVision, WindowedTowerEqualsNumpyOnA448Picture) {
    expect_parity(dv_fixture::llm_vision_fixture(0),
                  { { "picture", pixels({ 448, 448, 3 }) }, { "uneven", pixels({ 448, 392, 3 }) } });
    // a 32 x 32 patch grid merged to 256 tokens, in raster order; windows
    // of one length attend as a batch, without the mask
    Tower t(dv_fixture::llm_vision_fixture(0));
    EXPECT_EQ(t.runner->encode_image(1, pixels({ 448, 448, 3 }), false).shape(), (std::vector<int64_t>{ 64, 256 }));
    EXPECT_TRUE(t.runner->vision_buffers.window_mask_vec.empty());
    EXPECT_EQ(t.runner->encode_image(1, pixels({ 448, 392, 3 }), false).shape(), (std::vector<int64_t>{ 64, 224 }));
    EXPECT_EQ(t.runner->vision_buffers.window_mask_vec.size(), size_t(896 * 896));
}

// Layout 1 at patch 16: separate q/k/v, the 3-D patch embedding, the 8 x 8
// table resampled to 28 x 28 patches, deep stack {2, 1} (block 1's output,
// made by merger 1, comes first).
TEST(LLMVision, DeepStackTowerEqualsNumpyOnAPictureAndAVideoBlock) {
    expect_parity(dv_fixture::llm_vision_fixture(1),
                  { { "picture", pixels({ 448, 448, 3 }) }, { "video", pixels({ 96, 64, 2, 3, 1 }) } });
}

// -- what parity does not show --

// The three graphs share the tower: a picture's merger output is the first
// of its outputs, and a video block holding the picture in both frames cuts
// the same patch rows and takes the same road, so every output has the
// picture's bits. Layout 0 hands out the merger output alone.
TEST(LLMVision, PictureAndVideoGraphsAgreeBitForBit) {
    const auto same_bits = [](const dv::Tensor<float> & a, const dv::Tensor<float> & b) {
        return a.shape() == b.shape() && std::memcmp(a.data(), b.data(), size_t(a.numel()) * sizeof(float)) == 0;
    };
    for (int arch : { 0, 1 }) {
        SCOPED_TRACE("layout " + std::to_string(arch));
        const LLMVisionFixture f = dv_fixture::llm_vision_fixture(arch);
        Tower                  t(f);
        const int64_t          W = 4 * f.patch_size * f.merge, H = 2 * f.patch_size * f.merge, C = f.in_channels;
        const dv::Tensor<float> picture = pixels({ W, H, C });
        const dv::Tensor<float> merged  = t.runner->encode_image(2, picture, false);
        const std::vector<dv::Tensor<float>> outs = t.runner->encode_image_outputs(2, picture, false);
        ASSERT_EQ(outs.size(), arch == 1 ? f.deepstack.size() + 1 : 1u);
        EXPECT_TRUE(same_bits(merged, outs[0]));
        if (arch == 0) {
            continue;
        }
        dv::Tensor<float> video({ W, H, 2, C, 1 });
        for (int64_t c = 0; c < C; ++c) {
            for (int64_t fr = 0; fr < 2; ++fr) {
                std::memcpy(video.data() + (c * 2 + fr) * H * W, picture.data() + c * H * W,
                            size_t(H * W) * sizeof(float));
            }
        }
        const std::vector<dv::Tensor<float>> block = t.runner->encode_video_block_outputs(2, video, false);
        ASSERT_EQ(block.size(), outs.size());
        for (size_t k = 0; k < outs.size(); ++k) {
            EXPECT_TRUE(same_bits(block[k], outs[k])) << "output " << k;
        }
    }
}


TEST(LLMVision, SplitKernelEqualsTheUnsplitOne) {
    LLMVisionFixture split = dv_fixture::llm_vision_fixture(0);
    const std::vector<dv_fixture::FixtureTensor> tensors = dv_fixture::llm_vision_tensors(split, P);
    const int64_t P14 = split.patch_size, C = split.in_channels, H = split.hidden_size;
    std::vector<float> kernels[2];
    std::vector<dv_fixture::FixtureTensor> unsplit;
    for (const dv_fixture::FixtureTensor & t : tensors) {
        const size_t at = t.name.find("patch_embed.proj.");
        if (at != std::string::npos) {
            kernels[t.name[at + 17] - '0'] = dv_fixture::fixture_values(t, 85);
        } else {
            unsplit.push_back(t);
        }
    }
    std::vector<float> joined(size_t(P14 * P14 * 2 * C * H));
    for (int64_t t = 0; t < 2; ++t) {
        for (int64_t ch = 0; ch < C * H; ++ch) {
            std::copy_n(kernels[t].data() + ch * P14 * P14, P14 * P14,
                        joined.data() + (ch * 2 + t) * P14 * P14);
        }
    }
    unsplit.push_back({ P + ".visual.patch_embed.proj.weight", { P14, P14, 2, C * H }, dv_fixture::Fill::Weight,
                        DADE_TYPE_F32, 0, joined });
    LLMVisionFixture whole  = split;
    whole.split_patch_embed = false;
    Tower a(tensors, tower_config(vision_of(split), false));
    Tower b(unsplit, tower_config(vision_of(whole), false));
    const dv::Tensor<float> picture = pixels({ 112, 56, 3 });
    const dv::Tensor<float> want    = a.runner->encode_image(2, picture, false);
    // the same half-precision products, summed in two groups instead of one
    EXPECT_TRUE(block_test::close_to_scale(b.runner->encode_image(2, picture, false), want, 5e-5));
}

TEST(LLMVision, WindowGeometryAndMask) {
    struct Case {
        const char *         name;
        int64_t              mh, mw, ws;
        std::vector<int64_t> cells;
    };
    const Case cases[] = {
        { "448 x 448 at patch 14: 16 windows of 4 x 4", 16, 16, 4, std::vector<int64_t>(16, 16) },
        { "10 x 6 merged with ws 4", 10, 6, 4, { 16, 8, 16, 8, 8, 4 } },
        { "2 x 3, smaller than one window", 2, 3, 4, { 6 } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const LLM::VisionWindows w = LLM::vision_windows(c.mh, c.mw, c.ws);
        EXPECT_EQ(w.cells, c.cells);
        ASSERT_EQ(w.window_index.size(), size_t(c.mh * c.mw));
        // a permutation, and the inverse undoes it; each window's cells in
        // row order inside the window
        for (size_t k = 0; k < w.window_index.size(); ++k) {
            EXPECT_EQ(w.inverse[size_t(w.window_index[k])], int32_t(k));
        }
        std::vector<int64_t> lengths;
        for (int64_t cells : w.cells) {
            lengths.push_back(cells * 4);
        }
        const int64_t      n = c.mh * c.mw * 4;
        std::vector<float> mask;
        LLM::vision_window_mask(lengths, n, mask);
        ASSERT_EQ(mask.size(), size_t(n * n));
        // the reference: token i of window a sees token j exactly when j is
        // in a as well
        std::vector<int64_t> window_of;
        for (size_t a = 0; a < lengths.size(); ++a) {
            window_of.insert(window_of.end(), size_t(lengths[a]), int64_t(a));
        }
        int64_t wrong = 0;
        for (int64_t i = 0; i < n; ++i) {
            for (int64_t j = 0; j < n; ++j) {
                const float want = window_of[size_t(i)] == window_of[size_t(j)]
                                       ? 0.0f
                                       : -std::numeric_limits<float>::infinity();
                wrong += mask[size_t(i * n + j)] != want;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
    // the first window of the 10 x 6 grid takes rows 0..3 of columns 0..3
    const LLM::VisionWindows w = LLM::vision_windows(10, 6, 4);
    EXPECT_EQ(std::vector<int32_t>(w.window_index.begin(), w.window_index.begin() + 6),
              (std::vector<int32_t>{ 0, 1, 2, 3, 6, 7 }));
    EXPECT_EQ(std::vector<int32_t>(w.window_index.begin() + 16, w.window_index.begin() + 18),
              (std::vector<int32_t>{ 4, 5 }));
}

TEST(LLMVision, PositionTableSideAndCorners) {
    struct Case {
        int32_t count;
        int32_t side;
    };
    for (const Case c : { Case{ 2304, 48 }, Case{ 2000, 44 }, Case{ 0, 0 } }) {
        LLMVisionConfig v = vision_of(dv_fixture::llm_vision_fixture(1));
        v.num_position_embeddings = c.count;
        LLM::VisionModel tower(true, v, 1e-6f);
        EXPECT_EQ(tower.num_grid_per_side, c.side) << c.count;
        EXPECT_EQ(tower.pos_embedder() == nullptr, c.count == 0) << c.count;
    }
    // rows from 44 * 44 = 1936 on are never read, whatever the grid
    for (const auto & [gh, gw] : { std::pair<int64_t, int64_t>{ 64, 64 }, { 2, 128 }, { 6, 4 } }) {
        LLM::VisionPosCorners k;
        LLM::vision_pos_corners(44, gh, gw, 2, k);
        for (int c = 0; c < 4; ++c) {
            ASSERT_EQ(k.index[c].size(), size_t(gh * gw));
            EXPECT_LT(*std::max_element(k.index[c].begin(), k.index[c].end()), 1936);
        }
        // the first patch on row 0, the last (in patch order) on the last row
        EXPECT_EQ(k.index[0].front(), 0);
        EXPECT_EQ(k.weight[0].front(), 1.0f);
        for (int c = 1; c < 4; ++c) {
            EXPECT_EQ(k.weight[c].front(), 0.0f);
            EXPECT_EQ(k.index[c].back(), 1935);
        }
        EXPECT_EQ(k.index[0].back(), 1935);
        EXPECT_EQ(k.weight[0].back() + k.weight[1].back() + k.weight[2].back() + k.weight[3].back(), 1.0f);
    }
}

TEST(LLMVision, VideoBlockPatchRows) {
    LLMVisionConfig v = vision_of(dv_fixture::llm_vision_fixture(1));
    // 100 pixels at patch 16: 6 columns, the last 4 pixel columns unread
    dv::Tensor<float> frames = pixels({ 100, 32, 2, 3, 1 });
    const dv::Tensor<float> rows = LLMRunner::process_video_block_tensor(frames, v);
    ASSERT_EQ(rows.shape(), (std::vector<int64_t>{ 16 * 16 * 3 * 2, 12 }));
    for (int64_t plane = 0; plane < 6; ++plane) {
        for (int64_t y = 0; y < 32; ++y) {
            for (int64_t x = 96; x < 100; ++x) {
                frames[(plane * 32 + y) * 100 + x] = 1e6f;
            }
        }
    }
    EXPECT_EQ(LLMRunner::process_video_block_tensor(frames, v).values(), rows.values());
    // patch (hb 0, wb 1, iy 1, ix 0) is row 6: channel 2, frame 1, pixel
    // row 3, column 5 of that patch
    const int64_t col = (1 * 2 + 0) * 16 + 5, row = (0 * 2 + 1) * 16 + 3;
    EXPECT_EQ(rows[6 * 1536 + ((2 * 2 + 1) * 16 + 3) * 16 + 5], frames[((2 * 2 + 1) * 32 + row) * 100 + col]);
    // a block narrower than one merge group: all zero
    const dv::Tensor<float> narrow = LLMRunner::process_video_block_tensor(pixels({ 16, 32, 2, 3, 1 }), v);
    EXPECT_EQ(narrow.numel(), 1536 * 2);
    EXPECT_TRUE(std::all_of(narrow.values().begin(), narrow.values().end(), [](float x) { return x == 0.0f; }));
}

TEST(LLMVision, RefusedTowersAndRequests) {
    const auto refusal = [](LLMVisionConfig v, const std::vector<dv_fixture::FixtureTensor> & tensors) {
        block_test::TempDir dir;
        const std::string   path = dir.path + "/t.safetensors";
        std::string         error;
        EXPECT_TRUE(dv_fixture::write_fixture_file(path, tensors, 1, &error)) << error;
        ModelLoader loader;
        EXPECT_TRUE(loader.init_from_file(path, ""));
        dade_backend_t cpu = dv_backend_cpu_init();
        std::string    what;
        try {
            LLMRunner r(tower_config(v, false), cpu, loader.tensor_storage_map, P, nullptr, true);
        } catch (const BlockLoadError & e) {
            what = e.what();
        }
        dade_backend_free(cpu);
        return what;
    };
    const LLMVisionFixture zero = dv_fixture::llm_vision_fixture(0);
    const LLMVisionFixture one  = dv_fixture::llm_vision_fixture(1);
    {
        LLMVisionConfig v = vision_of(zero);
        v.window_size     = 27;  // below one merged cell of 2 x 2 patches of 14
        EXPECT_EQ(refusal(v, dv_fixture::llm_vision_tensors(zero, P)),
                  "the vision tower cannot be built: its attention window of 27 pixels is smaller than one merged "
                  "cell of 2x2 patches of 14 pixels");
    }
    {
        LLMVisionConfig v = vision_of(zero);
        v.num_heads       = 3;
        EXPECT_EQ(refusal(v, dv_fixture::llm_vision_tensors(zero, P)),
                  "the vision tower cannot be built: its width 64 is not a multiple of its 3 heads with a head width "
                  "divisible by 4 (the 2-D rotation turns rows and columns by halves)");
    }
    {
        std::vector<dv_fixture::FixtureTensor> tensors = dv_fixture::llm_vision_tensors(one, P);
        tensors.erase(std::remove_if(tensors.begin(), tensors.end(),
                                     [](const dv_fixture::FixtureTensor & t) {
                                         return t.name.find("pos_embed") != std::string::npos;
                                     }),
                      tensors.end());
        EXPECT_EQ(refusal(vision_of(one), tensors), "the vision tower has 64 learned positions and the weights hold "
                                                    "no text_encoders.llm.visual.pos_embed.weight");
    }
    {
        // a layout-1 tower without a table builds and cannot encode
        LLMVisionFixture f = one;
        f.pos_embeddings   = 0;
        Tower             t(f);
        dv_test::LogCapture log;
        EXPECT_TRUE(t.runner->encode_image_outputs(1, pixels({ 64, 64, 3 }), false).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, "vision tower: this tower has no learned position table, which its layout "
                                          "needs"),
                  1u);
    }
    Tower t(one);
    struct Bad {
        const char *      name;
        dv::Tensor<float> input;
        const char *      message;
    };
    const Bad bad[] = {
        { "over 16384 patches", dv::Tensor<float>({ 2080, 2048, 3 }),
          "vision tower: a picture of 130x128 patches makes 16640 patch tokens; at most 16384 are encoded at once" },
        { "a side off the cell", dv::Tensor<float>({ 48, 64, 3 }),
          "vision tower: a 48x64 picture is not cut into whole 32x32 cells" },
        { "four channels", dv::Tensor<float>({ 64, 64, 4 }), "vision tower: a picture must be [width, height, 3(, 1)]" },
        { "a video block of three frames", dv::Tensor<float>({ 64, 64, 3, 3, 1 }),
          "vision tower: a video block must be [width, height, 2, 3, 1]" },
        { "a video block of 3 x 2 patches", dv::Tensor<float>({ 48, 32, 2, 3, 1 }),
          "vision tower: a 48x32 video block makes a 3x2 patch grid, not whole 2x2 groups" },
    };
    for (const Bad & b : bad) {
        SCOPED_TRACE(b.name);
        dv_test::LogCapture log;
        const bool video = b.input.dim() == 5;
        EXPECT_TRUE(video ? t.runner->encode_video_block_outputs(1, b.input, false).empty()
                          : t.runner->encode_image(1, b.input, false).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, b.message), 1u);
    }
}

TEST(LLMVisionDeathTest, VisionModelOfATextOnlyEncoder) {
    LLMConfig c = tower_config(vision_of(dv_fixture::llm_vision_fixture(1)), true);
    LLM::LLM  text_only(c, false, false);
    EXPECT_DEATH(text_only.vision_model(), "enable_vision");
}

// The full-size layouts as data-less name-and-shape maps: detection and the
// tower's parameters without weights behind them.
TEST(LLMVision, FullSizeTowersFromTheirNames) {
    struct Case {
        const char *     name;
        LLM::LLMArch     arch;
        int              arch_v;
        int              blocks;
        std::vector<int> deepstack;
    };
    const Case cases[] = {
        { "Qwen2.5-VL: 32 blocks, four global", LLM::LLMArch::QWEN2_5_VL, 0, 32, {} },
        { "Qwen3-VL: 27 blocks, deep stack 8, 16, 24", LLM::LLMArch::QWEN3_VL, 1, 27, { 8, 16, 24 } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        LLMVisionFixture f  = dv_fixture::llm_vision_fixture(c.arch_v);
        f.num_layers        = c.blocks;
        f.hidden_size       = c.arch_v == 0 ? 1280 : 1152;
        f.intermediate_size = c.arch_v == 0 ? 3420 : 4304;
        f.num_heads         = 16;
        f.out_hidden_size   = c.arch_v == 0 ? 3584 : 4096;
        f.patch_size        = c.arch_v == 0 ? 14 : 16;
        f.pos_embeddings    = c.arch_v == 0 ? 0 : 2304;
        f.deepstack         = c.deepstack;
        std::vector<dv_test::CatalogueEntry> entries;
        for (const dv_fixture::FixtureTensor & t : dv_fixture::llm_vision_tensors(f, P)) {
            entries.push_back({ t.name, t.ne });
        }
        entries.push_back({ P + ".model.embed_tokens.weight", { f.out_hidden_size, 1000 } });
        const TensorStorageMap map    = dv_test::catalogue(entries);
        bool                   vision = true;
        const LLMConfig        config = LLMConfig::detect_from_weights(map, P, c.arch, vision, {});
        EXPECT_TRUE(vision);
        EXPECT_EQ(config.vision.num_layers, c.blocks);
        EXPECT_EQ(config.vision.deepstack_visual_indexes, c.deepstack);
        EXPECT_EQ(config.vision.fullatt_block_indexes, (std::set<int>{ 7, 15, 23, 31 }));
        EXPECT_EQ(config.vision.hidden_size, f.hidden_size);
        EXPECT_EQ(config.vision.patch_size, f.patch_size);
        LLM::VisionModel tower(config.vision_separate_qkv, config.vision, 1e-6f);
        EXPECT_EQ(tower.blocks.count("deepstack_merger_list." + std::to_string(c.deepstack.size())), 0u);
        EXPECT_EQ(tower.blocks.count("blocks." + std::to_string(c.blocks - 1)), 1u);
        EXPECT_EQ(tower.num_grid_per_side, c.arch_v == 0 ? 0 : 48);
    }
}

} // namespace test_llm_vision
