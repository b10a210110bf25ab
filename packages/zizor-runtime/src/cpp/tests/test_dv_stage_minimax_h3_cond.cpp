// The "minimax-h3" conditioning stages: the token refiner runner against
// numpy minimax_h3_refiner_reference.py over the fixture writer's tiny
// "minimax-h3-tr" file, its hidden-state refusals and the published widths'
// [5120, 1] -> [5376, 1]; the refiner weight check on catalogues; and the
// conditioner adapter's plan, vision weight check, call and request
// refusals with their exact texts, and the text stage's splicing of vision
// blocks and its presentation items through a recording text delegate.

#include "dv_stage.h"
#include "dv_stage_minimax_h3.h"
#include "dv_stage_minimax_h3_cond.h"
#include "dv_stage_weights.h"

#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "recording_residency.h"

#include "core/dade_extend_backend.h"
#include "model_loader.h"

#include <gtest/gtest.h>

#include <cmath>

namespace test_dv_stage_minimax_h3_cond {

using namespace zedudud;
using MiniMaxH3Stage::RefinerStageRunner;

const char * kPrefix = "model.diffusion_model";

StageShape stage_shape(std::vector<BlockRange> ranges, std::vector<std::string> owns) {
    StageShape s;
    s.ranges = std::move(ranges);
    s.owns   = std::move(owns);
    return s;
}

// A refiner runner over a file or a catalogue, its weights on the CPU.
struct Refiner {
    dade_backend_t                                      cpu     = dv_backend_cpu_init();
    std::shared_ptr<dv_test::RecordingResidencyManager> manager = std::make_shared<dv_test::RecordingResidencyManager>();
    std::unique_ptr<RefinerStageRunner>                 runner;
    dade_backend_buffer_t                               weights = nullptr;

    Refiner(const TensorStorageMap & stored, const MiniMaxH3::Config & config, ModelLoader * loader) {
        runner = std::make_unique<RefinerStageRunner>(cpu, stored, kPrefix, manager, config);
        std::map<std::string, dade_tensor *> params;
        runner->model.get_param_tensors(params, kPrefix);
        manager->register_context(runner->params_ctx);
        weights = dade_backend_alloc_ctx_tensors(runner->params_ctx, cpu);
        dade_backend_buffer_clear(weights, 0);
        if (loader != nullptr) {
            EXPECT_TRUE(loader->load_tensors(params, {}, false));
        }
    }
    ~Refiner() {
        runner->runner_end();
        runner.reset();
        dade_backend_buffer_free(weights);
        dade_backend_free(cpu);
    }
};

MiniMaxH3::Config tiny_config() {
    const dv_fixture::MiniMaxH3RefinerFixture f;
    MiniMaxH3::Config                         c = MiniMaxH3Stage::refiner_config();
    c.hidden_size     = f.hidden;
    c.heads           = f.heads;
    c.head_dim        = f.head_dim;
    c.ffn_hidden_size = f.ffn;
    c.text_dim        = f.text;
    return c;
}

// Five tokens of the tiny refiner equal numpy's projection, blocks and
// final norm within 1e-5 of the context's scale; the runner names no
// attention path before its first graph, then the one it built.
TEST(MiniMaxH3Refiner, EqualsNumpy) {
    const std::string path = block_test::fixture_set_file("minimax-h3-tr", "minimax-h3-tr.safetensors");
    ModelLoader       loader;
    ASSERT_TRUE(loader.init_from_file(path, ""));
    Refiner r(loader.tensor_storage_map, tiny_config(), &loader);
    EXPECT_EQ(r.runner->attention_path, nullptr);
    std::vector<dv_test::RefCase> cases =
        dv_test::reference_cases("minimax_h3_refiner_reference.py", "'" + path + "' 5 31");
    ASSERT_EQ(cases.size(), 1u);
    const dv::Tensor<float> & hidden = cases[0].tensor("hidden");
    const dv::Tensor<float> & want   = cases[0].tensor("context");
    ASSERT_EQ(hidden.shape(), (std::vector<int64_t>{ 48, 5 }));
    for (bool flash : { false, true }) {
        SCOPED_TRACE(flash);
        r.runner->flash_attn_enabled = flash;
        const dv::Tensor<float> got  = r.runner->compute(2, hidden);
        ASSERT_EQ(got.shape(), (std::vector<int64_t>{ 64, 5 }));
        float scale = 0, diff = 0;
        for (int64_t i = 0; i < got.numel(); ++i) {
            scale = std::max(scale, std::fabs(want[i]));
            diff  = std::max(diff, std::fabs(got[i] - want[i]));
        }
        // the flash path reads keys and values in half precision
        EXPECT_LT(diff, (flash ? 2e-3f : 1e-5f) * scale);
        EXPECT_STREQ(r.runner->attention_path, flash ? "flash" : "chunked");
    }
}

// At the published widths a hidden state of another rank or width is
// refused with its message and no graph; [5120, 1] gives [5376, 1] (the
// blocks made one head of 8 wide, so the weights stay small).
TEST(MiniMaxH3Refiner, HiddenStateShapes) {
    MiniMaxH3::Config c = MiniMaxH3Stage::refiner_config();
    c.heads             = 1;
    c.head_dim          = 8;
    c.ffn_hidden_size   = 8;
    TensorStorageMap stored;
    stored[std::string(kPrefix) + ".condition_proj.weight"] =
        block_test::storage(std::string(kPrefix) + ".condition_proj.weight", DADE_TYPE_F16, { 5120, 5376 });
    Refiner           r(stored, c, nullptr);
    const std::string head = "minimax-h3 tr stage: the text hidden state must be [5120, n]; got ";
    struct Case {
        std::vector<int64_t> shape;
        const char *         reason;
    };
    for (const Case & k : std::vector<Case>{ { { 5120 }, "another rank" },
                                             { { 5120, 4, 1 }, "another rank" },
                                             { { 4096, 7 }, "a 2-d tensor of another width" },
                                             { { 5120, 0 }, "a 2-d tensor of another width" } }) {
        dv_test::LogCapture log;
        EXPECT_EQ(r.runner->compute(2, dv::Tensor<float>(k.shape)).numel(), 0);
        EXPECT_EQ(log.count(DV_LOG_ERROR, head + k.reason), 1u) << ::testing::PrintToString(k.shape);
    }
    const dv::Tensor<float> out = r.runner->compute(2, dv::Tensor<float>({ 5120, 1 }));
    EXPECT_EQ(out.shape(), (std::vector<int64_t>{ 5376, 1 }));
}

// The published refiner's tensors as a catalogue, block i's with the
// given changes.
TensorStorageMap refiner_catalogue(const std::map<std::string, std::vector<int64_t>> & changed = {},
                                   const std::string & leave_out = "", int blocks = 2) {
    const std::string p = std::string(kPrefix) + ".";
    TensorStorageMap  m;
    auto add = [&](const std::string & n, std::vector<int64_t> ne) {
        const auto it = changed.find(n);
        if (n != leave_out) {
            m[p + n] = block_test::storage(p + n, DADE_TYPE_F16, it == changed.end() ? ne : it->second);
        }
    };
    add("condition_proj.weight", { 5120, 5376 });
    add("condition_proj.bias", { 5376 });
    add("token_refiner.final_norm.weight", { 5376 });
    for (int i = 0; i < blocks; ++i) {
        const std::string b = "token_refiner.blocks." + std::to_string(i) + ".";
        add(b + "attn.qkv_proj.weight", { 5376, 21504 });
        add(b + "attn.out_proj.weight", { 7168, 5376 });
        add(b + "attn.q_norm.weight", { 128 });
        add(b + "attn.k_norm.weight", { 128 });
        add(b + "mlp.fc1.weight", { 5376, 28672 });
        add(b + "mlp.fc2.weight", { 14336, 5376 });
        add(b + "norm1.weight", { 5376 });
        add(b + "norm2.weight", { 5376 });
    }
    return m;
}

TEST(MiniMaxH3Refiner, WeightCheck) {
    struct Case {
        TensorStorageMap stored;
        std::string      message;
    };
    const std::string why = " (the refiner's tensors state the model's widths)";
    const std::string p   = std::string(kPrefix) + ".";
    for (const Case & c : std::vector<Case>{
             { refiner_catalogue(), "" },
             // a third block is not the refiner's and is not examined
             { refiner_catalogue({ { "token_refiner.blocks.2.attn.qkv_proj.weight", { 1, 1 } } }, "", 3), "" },
             { refiner_catalogue({ { "token_refiner.blocks.1.attn.qkv_proj.weight", { 5376, 16128 } } }),
               "'" + p + "token_refiner.blocks.1.attn.qkv_proj.weight' is [5376, 16128] and the declared dimensions "
                         "need [5376, 21504]" + why },
             { refiner_catalogue({}, "condition_proj.bias"), "the file holds no '" + p + "condition_proj.bias'" + why },
             { refiner_catalogue({ { "condition_proj.weight", { 4096, 5376 } } }),
               "'" + p + "condition_proj.weight' is [4096, 5376] and the declared dimensions need [5120, 5376]" +
                   why } }) {
        H3Conditioner tr;
        StageShape    shape;
        shape.ranges = { { "refiner_blocks", 0, 2, 2 } };
        shape.owns   = { "condition_proj", "final_norm" };
        // the published widths declared: none is read off the file
        shape.dims   = { { "hidden_size", 5376 }, { "heads", 56 }, { "head_dim", 128 }, { "ffn_hidden_size", 14336 } };
        std::string error;
        ASSERT_TRUE(tr.plan(shape, error)) << error;
        EXPECT_EQ(tr.check_weights(c.stored, kPrefix, error), c.message.empty()) << error;
        if (!c.message.empty()) {
            EXPECT_EQ(error, c.message);
        }
    }
    MiniMaxH3Stage::DeclaredDims none;
    std::string                  error;
    EXPECT_FALSE(MiniMaxH3Stage::read_refiner_tensors({}, kPrefix, 5120, none, 2, error));
    EXPECT_EQ(error, "a minimax-h3 tr stage needs the model's declared widths and the text width");
}

// A refiner stage that declares no widths reads them off its file: the
// tiny refiner loads through the adapter and its context equals numpy's; a
// width it declares must be the published one.
TEST(MiniMaxH3Refiner, StageReadsItsWidthsOffTheFile) {
    const std::string path = block_test::fixture_set_file("minimax-h3-tr", "minimax-h3-tr.safetensors");
    ModelLoader       loader;
    ASSERT_TRUE(loader.init_from_file(path, ""));
    dade_backend_t                cpu     = dv_backend_cpu_init();
    std::shared_ptr<StageWeights> weights = std::make_shared<StageWeights>();
    {
        H3Conditioner tr;
        std::string   error;
        ASSERT_TRUE(tr.plan(stage_shape({ { "refiner_blocks", 0, 2, 2 } }, { "condition_proj", "final_norm" }), error));
        ASSERT_TRUE(tr.check_weights(loader.tensor_storage_map, kPrefix, error)) << error;
        EXPECT_EQ((std::vector<int64_t>{ tr.refiner_config.text_dim, tr.refiner_config.hidden_size,
                                         tr.refiner_config.heads, tr.refiner_config.head_dim,
                                         tr.refiner_config.ffn_hidden_size }),
                  (std::vector<int64_t>{ 48, 64, 2, 32, 96 }));
        tr.build(cpu, loader.tensor_storage_map, VERSION_MINIMAX_H3, weights);
        ParamMap params;
        tr.get_param_tensors(params);
        ASSERT_TRUE(weights->allocate(params, cpu, error)) << error;
        ASSERT_TRUE(loader.load_tensors(params, {}, false));
        std::vector<dv_test::RefCase> cases =
            dv_test::reference_cases("minimax_h3_refiner_reference.py", "'" + path + "' 3 7");
        ASSERT_EQ(cases.size(), 1u);
        StagedConditionerInputs in;
        in.hidden = cases[0].tensor("hidden");
        ASSERT_TRUE(tr.accepts(in, error)) << error;
        const DiffusionCondition  c    = tr.encode(2, ConditionerParams{}, in);
        const dv::Tensor<float> & want = cases[0].tensor("context");
        ASSERT_EQ(c.c_crossattn.shape(), (std::vector<int64_t>{ 64, 3 }));
        for (int64_t i = 0; i < want.numel(); ++i) {
            EXPECT_NEAR(c.c_crossattn[i], want[i], 1e-5f * std::max(1.0f, std::fabs(want[i])));
        }
        EXPECT_STREQ(tr.attention_path(), "chunked");

        // a projection that keeps the width would leave the context unrefined
        TensorStorageMap square = loader.tensor_storage_map;
        const std::string proj  = std::string(kPrefix) + ".condition_proj.weight";
        square[proj]            = block_test::storage(proj, DADE_TYPE_F32, { 64, 64 });
        H3Conditioner same;
        ASSERT_TRUE(same.plan(stage_shape({ { "refiner_blocks", 0, 2, 2 } }, { "condition_proj", "final_norm" }), error));
        EXPECT_FALSE(same.check_weights(square, kPrefix, error));
        EXPECT_EQ(error, "the refiner's condition projection keeps the width 64, and a context of the hidden width is "
                         "taken as already refined");

        H3Conditioner declared;
        StageShape wide = stage_shape({ { "refiner_blocks", 0, 2, 2 } }, { "condition_proj", "final_norm" });
        wide.dims       = { { "hidden_size", 64 } };
        EXPECT_FALSE(declared.plan(wide, error));
        EXPECT_EQ(error, "hidden_size must be 5376 for minimax-h3 (got 64)");
    }
    weights.reset();
    dade_backend_free(cpu);
}

// -- the conditioner adapter --

TEST(MiniMaxH3Conditioner, PlanRefusals) {
    const std::string one = "a minimax-h3 text stage declares exactly one of layers, refiner_blocks or vision_blocks";
    struct Case {
        StageShape  shape;
        std::string message;
    };
    for (const Case & c : std::vector<Case>{
             { stage_shape({ { "layers", 0, 50, 50 }, { "vision_blocks", 0, 27, 27 } }, { "vision" }), one },
             { stage_shape({ { "blocks", 0, 2, 50 } }, {}), one },
             { stage_shape({ { "vision_blocks", 0, 26, 27 } }, { "vision" }),
               "the vision tower is one stage of all 27 blocks; vision_blocks declares [0, 26) of 27" },
             { stage_shape({ { "vision_blocks", 0, 27, 27 } }, { "embed" }),
               "the vision stage owns the vision group (it is the whole tower and its DeepStack mergers)" },
             { stage_shape({ { "layers", 0, 10, 64 } }, { "embed" }),
               "layers declares 64 layers; MiniMax-H3's text encoder reads the first 50 of Qwen3-VL-32B" },
             { stage_shape({ { "refiner_blocks", 0, 2, 2 } }, { "condition_proj" }),
               "the token refiner stage owns condition_proj and final_norm (it is the whole refiner)" },
             { stage_shape({ { "refiner_blocks", 0, 1, 2 } }, { "condition_proj", "final_norm" }),
               "the token refiner is one stage of all 2 blocks; refiner_blocks declares [0, 1) of 2" },
             { stage_shape({ { "vision_blocks", 0, 27, 27 } }, { "vision" }), "" },
             { stage_shape({ { "layers", 0, 25, 50 } }, { "embed" }), "" } }) {
        H3Conditioner a;
        std::string   error;
        EXPECT_EQ(a.plan(c.shape, error), c.message.empty()) << c.message;
        EXPECT_EQ(error, c.message);
    }
}

// The stages' answers that the registry frames its replies with.
TEST(MiniMaxH3Conditioner, StageKinds) {
    H3Conditioner vis, tr;
    std::string   error;
    ASSERT_TRUE(vis.plan(stage_shape({ { "vision_blocks", 0, 27, 27 } }, { "vision" }), error));
    ASSERT_TRUE(tr.plan(stage_shape({ { "refiner_blocks", 0, 2, 2 } }, { "condition_proj", "final_norm" }), error));
    EXPECT_EQ(vis.shape_json(), ",\"ranges\":[{\"list\":\"vision_blocks\",\"begin\":0,\"end\":27,\"total\":27}],"
                                "\"owns\":[\"vision\"]");
    EXPECT_EQ(tr.shape_json(), ",\"ranges\":[{\"list\":\"refiner_blocks\",\"begin\":0,\"end\":2,\"total\":2}],"
                               "\"owns\":[\"condition_proj\",\"final_norm\"]");
    EXPECT_STREQ(vis.output_name(), "embed");
    EXPECT_EQ(tr.output_name(), nullptr);
    EXPECT_TRUE(tr.emits_context());
    EXPECT_FALSE(vis.emits_context());
    EXPECT_FALSE(tr.reads_named_inputs());
    EXPECT_EQ(tr.attention_path(), nullptr);
    EXPECT_EQ(vis.unheld_prefixes("text_encoders.llm"),
              (PrefixSet{ "text_encoders.llm.model.", "text_encoders.llm.lm_head." }));
    // the refiner stage holds only its own part of a whole transformer file
    TensorStorageMap stored = refiner_catalogue();
    const std::string blk   = std::string(kPrefix) + ".blocks.0.attn.qkv_proj.weight";
    stored[blk]             = block_test::storage(blk, DADE_TYPE_F16, { 5376, 21504 });
    EXPECT_EQ(tr.planned_bytes(stored, kPrefix), tr.planned_bytes(refiner_catalogue(), kPrefix));
    EXPECT_EQ(tr.planned_bytes(refiner_catalogue(), kPrefix), whole_component_bytes(refiner_catalogue(), kPrefix));
}

// A tower catalogue under "text_encoders.llm": blocks [0, blocks), the
// patch and position embeddings, three DeepStack mergers, the merger
// projecting to `width`.
TensorStorageMap tower(int blocks, int64_t width, bool patch = true) {
    const std::string p = "text_encoders.llm.visual.";
    TensorStorageMap  m;
    auto add = [&](const std::string & n, std::vector<int64_t> ne) { m[p + n] = block_test::storage(p + n, DADE_TYPE_F16, ne); };
    if (patch) {
        add("patch_embed.proj.weight", { 16, 16, 3, 1152 });
    }
    add("pos_embed.weight", { 1152, 2304 });
    for (int i = 0; i < blocks; ++i) {
        add("blocks." + std::to_string(i) + ".norm1.weight", { 1152 });
    }
    for (int k = 0; k < 3; ++k) {
        add("deepstack_merger_list." + std::to_string(k) + ".linear_fc2.weight", { 4608, 5120 });
    }
    if (width > 0) {
        add("merger.linear_fc2.weight", { 4608, width });
    }
    return m;
}

TEST(MiniMaxH3Conditioner, VisionWeightCheck) {
    struct Case {
        TensorStorageMap stored;
        std::string      message;
    };
    const std::string tower_text = "; MiniMax-H3's vision stage is Qwen3-VL-32B's tower with its three DeepStack mergers";
    for (const Case & c : std::vector<Case>{
             { tower(27, 5120), "" },
             { tower(26, 5120), "the tower is 27 blocks (Qwen3-VL-32B's); this file's differs" },
             { tower(28, 5120), "the tower is 27 blocks (Qwen3-VL-32B's); this file's differs" },
             { tower(27, 4096), "the merger projects to 4096, and MiniMax-H3's text width is 5120" },
             { tower(27, 0), "the merger projects to nothing, and MiniMax-H3's text width is 5120" },
             { tower(27, 5120, false), "the file holds no 'visual.patch_embed...'" + tower_text } }) {
        H3Conditioner vis;
        std::string   error;
        ASSERT_TRUE(vis.plan(stage_shape({ { "vision_blocks", 0, 27, 27 } }, { "vision" }), error));
        EXPECT_EQ(vis.check_weights(c.stored, "text_encoders.llm", error), c.message.empty()) << error;
        EXPECT_EQ(c.message.empty() ? std::string() : error, c.message);
    }
}

// The vision stage over a tower of Qwen3-VL-32B's patch, 27 blocks and
// width 5120 (a narrow trunk): a picture resized to 448 x 320 answers its
// embedding, three DeepStack features of its shape and the grid [20, 28];
// a frame pair of 640 x 360 and 320 x 180 is one two-frame block at the
// first frame's resized size.
TEST(MiniMaxH3Conditioner, VisionStageAnswersEmbeddingDeepStackAndGrid) {
    const std::string path = block_test::fixture_set_file("minimax-h3-vis", "minimax-h3-vis.safetensors");
    ModelLoader       loader;
    ASSERT_TRUE(loader.init_from_file(path, ""));
    dade_backend_t                cpu     = dv_backend_cpu_init();
    std::shared_ptr<StageWeights> weights = std::make_shared<StageWeights>();
    {
        H3Conditioner vis;
        std::string   error;
        ASSERT_TRUE(vis.plan(stage_shape({ { "vision_blocks", 0, 27, 27 } }, { "vision" }), error));
        ASSERT_TRUE(vis.check_weights(loader.tensor_storage_map, "text_encoders.llm", error)) << error;
        vis.build(cpu, loader.tensor_storage_map, VERSION_MINIMAX_H3, weights);
        ParamMap params;
        vis.get_param_tensors(params);
        ASSERT_TRUE(weights->allocate(params, cpu, error)) << error;
        ASSERT_TRUE(loader.load_tensors(params, {}, false));
        struct Case {
            std::map<std::string, HostTensor> named;
            int64_t                           tokens;
            std::vector<float>                grid;
        };
        HostTensor picture({ 448, 320, 3, 1 }), wide({ 640, 360, 3, 1 }), small({ 320, 180, 3, 1 });
        for (HostTensor * t : { &picture, &wide, &small }) {
            for (int64_t i = 0; i < t->numel(); ++i) {
                (*t)[i] = float((i * 37) % 101) / 100.0f;
            }
        }
        // the pair takes the first frame's resized size, not the second's
        const HostTensor first = LLMEmbedder::h3_resize_for_vision(wide, 32);
        const float      fh = float(first.shape()[1] / 16), fw = float(first.shape()[0] / 16);
        ASSERT_NE(LLMEmbedder::h3_resize_for_vision(small, 32).shape(), first.shape());
        for (const Case & c : std::vector<Case>{ { { { "image", picture } }, 20 * 28 / 4, { 20, 28 } },
                                                 { { { "frame.0", wide }, { "frame.1", small } },
                                                   int64_t(fh / 2) * int64_t(fw / 2), { fh, fw } } }) {
            StagedConditionerInputs in;
            in.named_inputs = c.named;
            ASSERT_TRUE(vis.accepts(in, error)) << error;
            const DiffusionCondition cond = vis.encode(2, ConditionerParams{}, in);
            ASSERT_EQ(cond.c_crossattn.dim(), 2);
            EXPECT_EQ(cond.c_crossattn.shape()[0], 5120);
            std::vector<NamedOutput> extras = vis.take_extra_outputs();
            ASSERT_EQ(extras.size(), 4u);
            for (int k = 0; k < 3; ++k) {
                EXPECT_EQ(extras[size_t(k)].name, "deepstack." + std::to_string(k));
                EXPECT_EQ(extras[size_t(k)].shape, cond.c_crossattn.shape());
            }
            EXPECT_EQ(extras[3].name, "grid");
            EXPECT_EQ(extras[3].shape, (std::vector<int64_t>{ 2 }));
            const int64_t tokens = int64_t(extras[3].data[0] / 2) * int64_t(extras[3].data[1] / 2);
            EXPECT_EQ(cond.c_crossattn.shape()[1], tokens);
            EXPECT_EQ(extras[3].data, c.grid);
            EXPECT_EQ(tokens, c.tokens);
            EXPECT_TRUE(vis.take_extra_outputs().empty());
        }
    }
    weights.reset();
    dade_backend_free(cpu);
}

TEST(MiniMaxH3Conditioner, CallRefusals) {
    H3Conditioner vis, tr;
    std::string   error;
    ASSERT_TRUE(vis.plan(stage_shape({ { "vision_blocks", 0, 27, 27 } }, { "vision" }), error));
    ASSERT_TRUE(tr.plan(stage_shape({ { "refiner_blocks", 0, 2, 2 } }, { "condition_proj", "final_norm" }), error));
    const std::string one_block = "encodes one vision block per call: a picture as `image`, or a video's frame pair "
                                  "as `frame.0` and `frame.1`";
    struct Case {
        std::map<std::string, HostTensor> named;
        bool                              hidden;
        std::string                       message;
    };
    const HostTensor rgb({ 64, 64, 3, 1 });
    for (const Case & c : std::vector<Case>{
             { { { "image", rgb } }, false, "" },
             { { { "frame.0", rgb }, { "frame.1", HostTensor({ 32, 16, 3, 1 }) } }, false, "" },
             { { { "image", rgb }, { "frame.0", rgb } }, false, one_block },
             { { { "frame.0", rgb } }, false, one_block },
             { {}, false, one_block },
             { { { "image", HostTensor({ 64, 64, 4, 1 }) } }, false,
               "reads `image` as an RGB picture [width, height, 3, 1] in [0, 1]" },
             { { { "image", rgb } }, true, "encodes pictures and continues from no hop" } }) {
        StagedConditionerInputs in;
        in.named_inputs = c.named;
        if (c.hidden) {
            in.hidden = HostTensor({ 5120, 1 });
        }
        error.clear();
        EXPECT_EQ(vis.accepts(in, error), c.message.empty()) << c.message;
        EXPECT_EQ(error, c.message);
    }
    StagedConditionerInputs in;
    EXPECT_FALSE(tr.accepts(in, error));
    EXPECT_EQ(error, "refines the text chain's context and needs it as `hidden`");
    in.hidden       = HostTensor({ 5120, 3 });
    in.context_head = HostTensor({ 5120, 1 });
    EXPECT_FALSE(tr.accepts(in, error));
    EXPECT_EQ(error, "does not assemble a context, so contextHead reaches nothing");
    in.context_head = HostTensor();
    error.clear();
    EXPECT_TRUE(tr.accepts(in, error)) << error;
}

// A text delegate that answers as the stage holding (or not holding) the
// token embedding and records what the adapter hands it.
class RecordingText : public IStagedConditioner {
  public:
    explicit RecordingText(bool embed) : embed(embed) {}
    bool plan(const StageShape &, std::string &) override { return true; }
    void build(dade_backend *, const TensorStorageMap &, ModelVersion, const SharedWeights &) override {}
    void set_flash_attention_enabled(bool) override {}
    void get_param_tensors(ParamMap &) override {}
    bool owns(const std::string & group) const override { return group == "embed" && embed; }
    bool emits_context() const override { return true; }
    bool output_is_context_slice() const override { return false; }
    PrefixSet unheld_prefixes(const std::string &) const override { return {}; }
    uint64_t  planned_bytes(const TensorStorageMap &, const std::string &) const override { return 0; }
    bool      accepts(const StagedConditionerInputs &, std::string &) const override { return true; }
    std::string shape_json() const override { return ""; }
    DiffusionCondition encode(int, const ConditionerParams & params, StagedConditionerInputs & in) override {
        ++calls;
        blocks = in.vision_blocks;
        flag   = in.vision_blocks_flag;
        items  = params.presentation_items != nullptr ? *params.presentation_items
                                                      : std::vector<MiniMaxH3PresentationItem>{};
        DiffusionCondition c;
        c.c_crossattn = HostTensor({ 4, 1 });
        return c;
    }

    bool                                   embed;
    int                                    calls = 0;
    std::vector<VisionBlock>               blocks;
    bool                                   flag = false;
    std::vector<MiniMaxH3PresentationItem> items;
};

struct TextStage {
    H3Conditioner   a;
    RecordingText * text;
    explicit TextStage(bool embed) {
        auto t = std::make_unique<RecordingText>(embed);
        text   = t.get();
        a.text = std::move(t);
    }
};

const char * kPictureAndVideo = "{\"visionItems\":[{\"kind\":\"picture\",\"grid\":[4,6]},"
                                "{\"kind\":\"video\",\"grid\":[2,4],\"timestamps\":[0,0.5,0.5,1.0]},"
                                "{\"kind\":\"audio\",\"grid\":[3]}]}";

// Block n's four tensors of t tokens, the embedding's first value n.
void send_block(StagedConditionerInputs & in, size_t n, int64_t t) {
    HostTensor embed({ 5120, t });
    embed[0]                                     = float(n);
    in.named_inputs["embed." + std::to_string(n)] = embed;
    for (int k = 0; k < 3; ++k) {
        in.named_inputs["deepstack." + std::to_string(n) + "." + std::to_string(k)] = HostTensor({ 5120, t });
    }
}

// A picture of grid [4, 6], a video of two frame pairs and an audio make
// three vision blocks (6, 2 and 2 tokens) spliced in order, and three
// presentation items: one 1 x 1 frame, four frames with the four
// timestamps, none.
TEST(MiniMaxH3Conditioner, TextStageSplicesTheVisionBlocks) {
    TextStage   s(true);
    std::string error;
    ASSERT_TRUE(s.a.read_request(kPictureAndVideo, error)) << error;
    StagedConditionerInputs in;
    send_block(in, 0, 6);
    send_block(in, 1, 2);
    send_block(in, 2, 2);
    EXPECT_EQ(s.a.encode(1, ConditionerParams{}, in).c_crossattn.numel(), 4);
    ASSERT_EQ(s.text->calls, 1);
    ASSERT_EQ(s.text->blocks.size(), 3u);
    const int32_t grids[3][2] = { { 4, 6 }, { 2, 4 }, { 2, 4 } };
    for (size_t n = 0; n < 3; ++n) {
        const VisionBlock & b = s.text->blocks[n];
        EXPECT_EQ(b.grid_h, grids[n][0]);
        EXPECT_EQ(b.grid_w, grids[n][1]);
        ASSERT_EQ(b.tensors.size(), 4u);
        EXPECT_EQ(b.tensors[0][0], float(n));
        EXPECT_EQ(b.tensors[3].shape(), b.tensors[0].shape());
    }
    EXPECT_TRUE(s.text->flag);
    ASSERT_EQ(s.text->items.size(), 3u);
    EXPECT_EQ(s.text->items[0].kind, 0);
    ASSERT_EQ(s.text->items[0].tensors.size(), 1u);
    EXPECT_EQ(s.text->items[0].tensors[0].shape(), (std::vector<int64_t>{ 1, 1, 3, 1 }));
    EXPECT_EQ(s.text->items[1].kind, 1);
    EXPECT_EQ(s.text->items[1].tensors.size(), 4u);
    EXPECT_EQ(s.text->items[1].values, (std::vector<float>{ 0.0f, 0.5f, 0.5f, 1.0f }));
    EXPECT_EQ(s.text->items[2].kind, 2);
    EXPECT_TRUE(s.text->items[2].tensors.empty());
    EXPECT_TRUE(in.named_inputs.empty());

    // without vision items nothing is presented
    ASSERT_TRUE(s.a.read_request("{}", error));
    StagedConditionerInputs plain;
    s.a.encode(1, ConditionerParams{}, plain);
    EXPECT_FALSE(s.text->flag);
    EXPECT_TRUE(s.text->items.empty());
    EXPECT_TRUE(s.text->blocks.empty());
}

TEST(MiniMaxH3Conditioner, TextStageRefusesMisfitBlocks) {
    struct Case {
        bool                                            embed;
        const char *                                    request;
        std::function<void(StagedConditionerInputs &)> send;
        std::string                                     message;
    };
    const char * picture = "{\"visionItems\":[{\"kind\":\"picture\",\"grid\":[4,4]}]}";
    for (const Case & c : std::vector<Case>{
             { true, picture,
               [](StagedConditionerInputs & in) {
                   send_block(in, 0, 4);
                   in.named_inputs.erase("deepstack.0.2");
               },
               "minimax-h3 te: the prompt places vision block 0 and `deepstack.0.2` was not sent" },
             { true, picture, [](StagedConditionerInputs & in) { send_block(in, 0, 5); },
               "minimax-h3 te: vision block 0 is [5120, 5] where its 4x4 grid makes 4 tokens" },
             { true, picture,
               [](StagedConditionerInputs & in) {
                   send_block(in, 0, 4);
                   in.named_inputs["embed.0"] = HostTensor({ 5120, 4, 1 });
               },
               "minimax-h3 te: vision block 0 is [-1, -1] where its 4x4 grid makes 4 tokens" },
             { true, picture,
               [](StagedConditionerInputs & in) {
                   send_block(in, 0, 4);
                   in.named_inputs["deepstack.0.1"] = HostTensor({ 5120, 3 });
               },
               "minimax-h3 te: DeepStack feature 1 of block 0 is not the embedding's shape" },
             { true, "{}", [](StagedConditionerInputs & in) { send_block(in, 0, 4); },
               "minimax-h3 te: `deepstack.0.0` reaches nothing on this stage (no vision block of the prompt names "
               "it)" },
             { false, picture, [](StagedConditionerInputs & in) { send_block(in, 0, 4); },
               "minimax-h3 te: `deepstack.0.0` reaches nothing on this stage (only the stage that splices the "
               "encodings in is sent them)" } }) {
        TextStage   s(c.embed);
        std::string error;
        ASSERT_TRUE(s.a.read_request(c.request, error)) << error;
        StagedConditionerInputs in;
        c.send(in);
        dv_test::LogCapture log;
        EXPECT_EQ(s.a.encode(1, ConditionerParams{}, in).c_crossattn.numel(), 0);
        EXPECT_EQ(s.text->calls, 0);
        EXPECT_EQ(log.count(DV_LOG_ERROR, c.message), 1u) << c.message;
    }
}

TEST(MiniMaxH3Conditioner, VisionItemRefusals) {
    const std::string grid = "a picture or video carries the [grid height, grid width] its vision stage answered, in "
                             "patches and a multiple of the 2x2 merge";
    const std::string ts   = "a video item lists the start and end seconds of each frame pair it presents, flat and "
                             "in pairs";
    struct Case {
        std::string item;
        std::string message;
    };
    for (const Case & c : std::vector<Case>{
             { "{\"kind\":\"picture\",\"grid\":[3,4]}", grid },
             { "{\"kind\":\"picture\",\"grid\":[0,4]}", grid },
             { "{\"kind\":\"picture\",\"grid\":[2]}", grid },
             { "{\"kind\":\"video\",\"grid\":[2,2],\"timestamps\":[0,0.5,1]}", ts },
             { "{\"kind\":\"video\",\"grid\":[2,2]}", ts },
             { "{\"kind\":\"picture\",\"grid\":[2,2],\"timestamps\":[]}", "timestamps belong to a video" },
             { "{\"kind\":\"audio\",\"timestamps\":[0,1]}", "timestamps belong to a video" },
             { "{\"kind\":\"image\",\"grid\":[2,2]}", "a vision item is a picture, a video or an audio; got 'image'" },
             { "{\"kind\":\"picture\",\"grid\":[65536,2]}",
               "a vision item's grid [65536, 2] passes the tower's largest side of 32768 patches" },
             { "{\"kind\":\"audio\",\"grid\":[3,3,3]}", "" },
             { "{\"kind\":\"audio\"}", "" } }) {
        TextStage   s(true);
        std::string error;
        EXPECT_EQ(s.a.read_request("{\"visionItems\":[" + c.item + "]}", error), c.message.empty()) << c.item;
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(s.a.vision_items.size(), c.message.empty() ? 1u : 0u) << c.item;
    }
}

}  // namespace test_dv_stage_minimax_h3_cond
