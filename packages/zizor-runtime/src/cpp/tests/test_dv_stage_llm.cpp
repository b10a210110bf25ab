// The language-model te stage adapter: plans with and without a "layers"
// range, the prefixes a stage leaves unheld (built here by a plain loop),
// the vision-tower and input refusals in their order, the shape fragment,
// the planned weight bytes against a Python sum over a fixture file's
// safetensors header, the context-slice answer against the extraction
// layers of the last call, and a whole-model stage run through
// "encode_prompt" equal to the classic road's get_learned_condition over
// the fixture writer's tiny flux2-klein text encoder.

#include "dv_stage_impl.h"
#include "dv_stage_llm.h"

#include "block_test_util.h"
#include "core/dade_extend_backend.h"
#include "halden_fixtures.h"
#include "model_loader.h"
#include "recording_residency.h"
#include "tokenizers/qwen2_tokenizer.h"

#include <gtest/gtest.h>
#include "runtime_json.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace test_dv_stage_llm {

using namespace zedudud;

const std::string kPrefix = "text_encoders.llm";

StageShape layers(int32_t begin, int32_t end, int32_t total, std::vector<std::string> owns) {
    StageShape s;
    s.ranges.push_back({ "layers", begin, end, total });
    s.owns = std::move(owns);
    return s;
}

LLMConditioner planned(ModelVersion v, const StageShape & shape) {
    LLMConditioner c(v);
    std::string    error;
    EXPECT_TRUE(c.plan(shape, error)) << error;
    return c;
}

// The compiled-in tokenizer, read once.
std::shared_ptr<Tokenizer> qwen2() {
    static std::shared_ptr<Tokenizer> t = std::make_shared<Qwen2Tokenizer>();
    return t;
}

HostTensor some(int64_t n) {
    return HostTensor({ n }, std::vector<float>((size_t) n, 0.5f));
}

TEST(LLMConditioner, WholeModelWithoutALayersRange) {
    LLMConditioner c(VERSION_FLUX2_KLEIN);
    std::string    error;
    StageShape     other;
    other.ranges.push_back({ "blocks", 0, 2, 4 });  // a range of another list plans nothing
    other.owns = { "norm" };
    ASSERT_TRUE(c.plan(other, error));
    EXPECT_FALSE(c.stage.enabled);
    EXPECT_EQ(c.shape_json(), "");
    for (const char * g : { "embed", "norm", "context" }) {
        EXPECT_TRUE(c.owns(g)) << g;
    }
    EXPECT_FALSE(c.owns("visual"));
    EXPECT_TRUE(c.emits_context());
    EXPECT_FALSE(c.takes_ref_dims());
    StagedConditionerInputs in;
    in.hidden = some(4);
    EXPECT_FALSE(c.accepts(in, error));
    EXPECT_EQ(error, "owns embed_tokens and encodes the prompt itself; it cannot also continue from hidden states");
    EXPECT_EQ(c.unheld_prefixes(kPrefix), (PrefixSet{ "text_encoders.llm.visual." }));
}

TEST(LLMConditioner, PlansARange) {
    struct Case {
        const char * name;
        StageShape   shape;
        std::string  error;
    };
    const std::vector<Case> cases = {
        { "begin_equals_end", layers(9, 9, 28, { "embed" }), "this te stage runs no layers" },
        { "begin_after_end", layers(10, 9, 28, {}), "this te stage runs no layers" },
        { "empty_model", layers(0, 0, 0, {}), "this te stage runs no layers" },
        { "one_layer", layers(27, 28, 28, { "norm", "context" }), "" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        LLMConditioner c(VERSION_FLUX2_KLEIN);
        std::string    error;
        EXPECT_EQ(c.plan(k.shape, error), k.error.empty());
        EXPECT_EQ(error, k.error);
    }
    const LLMConditioner c = planned(VERSION_FLUX2_KLEIN, layers(27, 28, 28, { "context", "norm", "norm" }));
    EXPECT_TRUE(c.stage.enabled);
    EXPECT_EQ(c.stage.num_layers, 28);
    EXPECT_EQ(c.stage.layer_begin, 27);
    EXPECT_EQ(c.stage.layer_end, 28);
    EXPECT_FALSE(c.owns("embed"));
    EXPECT_TRUE(c.owns("norm"));
    EXPECT_TRUE(c.owns("context"));
    EXPECT_TRUE(c.stage.owns_vision);
    // MiniMax-H3's tower belongs to its own adapter
    EXPECT_FALSE(planned(VERSION_MINIMAX_H3, layers(0, 25, 50, { "embed" })).stage.owns_vision);
    // the owned names in their fixed order, whatever the request's
    EXPECT_EQ(c.shape_json(), ",\"ranges\":[{\"list\":\"layers\",\"begin\":27,\"end\":28,\"total\":28}],"
                              "\"owns\":[\"norm\",\"context\"]");
    const nlohmann::json j = nlohmann::json::parse("{\"stage\":\"te\"" + c.shape_json() + "}");
    EXPECT_EQ(j["owns"].size(), 2u);
    EXPECT_EQ(planned(VERSION_FLUX2_KLEIN, layers(0, 9, 28, {})).shape_json(),
              ",\"ranges\":[{\"list\":\"layers\",\"begin\":0,\"end\":9,\"total\":28}],\"owns\":[]");
}

TEST(LLMConditioner, UnheldPrefixesOfAMiddleRange) {
    LLMConditioner c = planned(VERSION_QWEN_IMAGE_2_1, layers(12, 24, 36, { "context" }));
    PrefixSet      want{ kPrefix + ".model.embed_tokens.", kPrefix + ".model.norm.", kPrefix + ".visual." };
    for (int i = 0; i < 36; ++i) {
        if (i < 12 || i >= 24) {
            want.insert(kPrefix + ".model.layers." + std::to_string(i) + ".");
        }
    }
    const PrefixSet got = c.unheld_prefixes(kPrefix);
    EXPECT_EQ(got.size(), 27u);
    EXPECT_EQ(got, want);
    // a first stage with the tower asked for holds it
    LLMConditioner first = planned(VERSION_QWEN_IMAGE_2_1, layers(0, 12, 36, { "embed" }));
    std::string    error;
    ASSERT_TRUE(first.set_vision_tower(true, error)) << error;
    EXPECT_EQ(first.unheld_prefixes(kPrefix).count(kPrefix + ".visual."), 0u);
    EXPECT_EQ(first.unheld_prefixes(kPrefix).size(), 24u + 1u);  // the other layers and the norm
    EXPECT_EQ(llm_vision_unheld_prefixes("p", true), PrefixSet{});
    EXPECT_EQ(llm_vision_unheld_prefixes("p", false), PrefixSet{ "p.visual." });
}

TEST(LLMConditioner, VisionTowerRequests) {
    struct Case {
        const char * name;
        ModelVersion version;
        bool         ranged;
        bool         embed;
        std::string  error;  // of set_vision_tower(true); empty: granted
    };
    const std::string not_vl   = "has no vision tower: only Qwen Image 2.1 and Fibo 2.0 edit use Qwen3-VL";
    const std::string no_embed = "does not own embed_tokens, and the vision tower runs in front of the first layers: "
                                 "load it on the stage that embeds the prompt";
    const std::vector<Case> cases = {
        { "flux2_klein_whole", VERSION_FLUX2_KLEIN, false, true, not_vl },
        { "flux3_klein_first", VERSION_FLUX3_IMAGE_KLEIN, true, true, not_vl },
        { "flux2_klein_continuation", VERSION_FLUX2_KLEIN, true, false, not_vl },
        { "qwen21_continuation", VERSION_QWEN_IMAGE_2_1, true, false, no_embed },
        { "fibo2_continuation", VERSION_FIBO2_EDIT, true, false, no_embed },
        { "qwen21_first", VERSION_QWEN_IMAGE_2_1, true, true, "" },
        { "fibo2_whole", VERSION_FIBO2_EDIT, false, true, "" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        LLMConditioner c(k.version);
        std::string    error;
        if (k.ranged) {
            ASSERT_TRUE(c.plan(layers(k.embed ? 0 : 4, 8, 8, k.embed ? std::vector<std::string>{ "embed" }
                                                                      : std::vector<std::string>{}),
                               error));
        }
        EXPECT_EQ(c.set_vision_tower(true, error), k.error.empty());
        EXPECT_EQ(error, k.error);
        EXPECT_EQ(c.vision_tower_requested, k.error.empty());
        EXPECT_TRUE(c.set_vision_tower(false, error));
        EXPECT_FALSE(c.vision_tower_requested);
        EXPECT_FALSE(c.vision_tower());
    }
}

// A first qwen-image-2.1 stage with the tower adds the deep-stack features
// after its first layers: one that ends before the last of them is refused
// at load instead of dropping them (or stopping the worker at the first
// encode); one that holds them builds.
TEST(LLMConditioner, DeepStackNeedsItsLayersOnTheTowerStage) {
    TensorStorageMap stored;
    const auto add = [&](const std::string & name, std::vector<int64_t> ne) {
        TensorStorage t;
        t.name   = name;
        t.type   = DADE_TYPE_F32;
        t.n_dims = int32_t(ne.size());
        for (size_t i = 0; i < ne.size(); ++i) {
            t.ne[i] = ne[i];
        }
        stored[name] = t;
    };
    add(kPrefix + ".model.embed_tokens.weight", { 64, 128 });
    add(kPrefix + ".model.layers.0.mlp.gate_proj.weight", { 64, 96 });
    // 27 blocks: detection gives the deep stack {8, 16, 24}
    add(kPrefix + ".visual.blocks.26.norm1.weight", { 1152 });
    add(kPrefix + ".visual.pos_embed.weight", { 1152, 2304 });
    add(kPrefix + ".visual.merger.linear_fc2.weight", { 4608, 64 });
    dade_backend_t cpu = dv_backend_cpu_init();
    for (int end : { 2, 3 }) {
        SCOPED_TRACE(end);
        LLMConditioner c = planned(VERSION_QWEN_IMAGE_2_1, layers(0, end, 36, { "embed" }));
        std::string    error;
        ASSERT_TRUE(c.set_vision_tower(true, error)) << error;
        std::string refusal;
        try {
            c.build(cpu, stored, VERSION_QWEN_IMAGE_2_1, nullptr);
        } catch (const std::runtime_error & e) {
            refusal = e.what();
        }
        if (end == 2) {
            EXPECT_EQ(refusal, "a qwen-image-2.1 stage with the vision tower adds its 3 deep-stack features after "
                               "layers 0 to 2, and this stage ends at layer 2; let it hold at least 3 layers");
        } else {
            EXPECT_EQ(refusal, "");
            EXPECT_TRUE(c.vision_tower());
        }
    }
    dade_backend_free(cpu);
}

TEST(LLMConditioner, AcceptsInItsOrder) {
    const std::string both = "was given a reference image as pixels and as a size; the stage that holds the vision "
                             "tower takes pixels, every later stage a size";
    const std::string missing = "was asked for a vision tower its file does not hold";
    const std::string no_tower =
        "holds no vision tower, so it cannot be given a reference image: load the stage that embeds the prompt with "
        "visionTower, and send the pixels to it alone";
    const std::string sizes = "was given a reference image's size, which only a stage that continues a chain needs; "
                              "the stage that embeds the prompt takes the pixels";
    const std::string own  = "owns embed_tokens and encodes the prompt itself; it cannot also continue from hidden "
                             "states";
    const std::string need = "does not own embed_tokens and needs the hidden states its predecessor produced";
    const std::string head = "does not assemble the context, so contextHead reaches nothing \xE2\x80\x94 send it to "
                             "the stage that does";
    enum Stage { Whole, First, Middle, Last };
    struct Case {
        const char * name;
        ModelVersion version;
        Stage        stage;
        bool         requested, built;  // the vision tower
        bool         pixels, sizes, hidden, context_head;
        std::string  error;
    };
    const ModelVersion Q = VERSION_QWEN_IMAGE_2_1, K = VERSION_FLUX2_KLEIN;
    const std::vector<Case> cases = {
        { "both_forms_first", Q, First, true, true, true, true, false, false, both },
        { "both_forms_before_hidden", Q, Middle, false, false, true, true, false, false, both },
        { "pixels_tower_missing", Q, First, true, false, true, false, false, false, missing },
        { "pixels_no_tower", K, Whole, false, false, true, false, false, false, no_tower },
        { "pixels_later_stage", Q, Middle, false, false, true, false, true, false, no_tower },
        { "pixels_first_with_tower", Q, First, true, true, true, false, false, false, "" },
        { "sizes_continuation", Q, Middle, false, false, false, true, true, false, "" },
        { "sizes_fibo2_last", VERSION_FIBO2_EDIT, Last, false, false, false, true, true, true, "" },
        { "sizes_first", Q, First, false, false, false, true, false, false, sizes },
        { "sizes_klein_continuation", K, Middle, false, false, false, true, true, false, sizes },
        { "hidden_to_the_first", K, First, false, false, false, false, true, false, own },
        { "hidden_to_whole", Q, Whole, false, false, false, false, true, false, own },
        { "no_hidden_to_a_middle", K, Middle, false, false, false, false, false, false, need },
        { "head_to_a_middle", K, Middle, false, false, false, false, true, true, head },
        { "head_to_the_first", K, First, false, false, false, false, false, true, head },
        { "head_to_the_last", K, Last, false, false, false, false, true, true, "" },
        { "head_to_whole", K, Whole, false, false, false, false, false, true, "" },
        { "nothing_to_the_first", K, First, false, false, false, false, false, false, "" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        LLMConditioner c(k.version);
        std::string    error;
        if (k.stage == First) {
            ASSERT_TRUE(c.plan(layers(0, 9, 28, { "embed" }), error));
        } else if (k.stage == Middle) {
            ASSERT_TRUE(c.plan(layers(9, 18, 28, {}), error));
        } else if (k.stage == Last) {
            ASSERT_TRUE(c.plan(layers(18, 28, 28, { "norm", "context" }), error));
        }
        c.vision_tower_requested = k.requested;
        c.vision_tower_built     = k.built;
        StagedConditionerInputs in;
        if (k.pixels) {
            in.ref_pixels.push_back(HostTensor({ 2, 2, 4, 1 }));
        }
        if (k.sizes) {
            in.ref_sizes.emplace_back(512, 512);
        }
        if (k.hidden) {
            in.hidden = some(8);
        }
        if (k.context_head) {
            in.context_head = some(8);
        }
        EXPECT_EQ(c.accepts(in, error), k.error.empty());
        EXPECT_EQ(error, k.error);
    }
}

TEST(LLMConditioner, ContextSliceIsTheLastCallsExtractionLayer) {
    struct Case {
        const char *  name;
        StageShape    shape;
        std::set<int> extraction;
        bool          slice;
    };
    const std::vector<Case> cases = {
        { "ends_at_an_extraction_layer", layers(0, 9, 28, { "embed" }), { 9, 18, 27 }, true },
        { "second_slice", layers(9, 18, 28, {}), { 9, 18, 27 }, true },
        { "ends_between", layers(0, 10, 28, { "embed" }), { 9, 18, 27 }, false },
        { "owns_the_context", layers(18, 27, 28, { "context" }), { 9, 18, 27 }, false },
        { "no_call_yet", layers(0, 9, 28, { "embed" }), {}, false },
        { "other_layers", layers(0, 9, 28, { "embed" }), { 12, 24 }, false },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        LLMConditioner c = planned(VERSION_FLUX2_KLEIN, k.shape);
        EXPECT_FALSE(c.output_is_context_slice());  // no embedder yet
        c.embedder = std::make_shared<LLMEmbedder>(VERSION_FLUX2_KLEIN, nullptr, qwen2());
        c.embedder->extraction_layers = k.extraction;
        EXPECT_EQ(c.output_is_context_slice(), k.slice);
    }
    LLMConditioner whole(VERSION_FLUX2_KLEIN);
    whole.embedder = std::make_shared<LLMEmbedder>(VERSION_FLUX2_KLEIN, nullptr, qwen2());
    whole.embedder->extraction_layers = { 0, 9 };
    EXPECT_FALSE(whole.output_is_context_slice());
}

// A tiny qwen3 file with four tensors outside the text model's layers: a
// vision block, a digit-less layer marker, a name outside the prefix and a
// tensor whose name only contains the embed marker.
struct LLMFile {
    block_test::TempDir dir;
    std::string         path;
    TensorStorageMap    stored;
    LLMFile() {
        path                   = dir.path + "/llm.safetensors";
        dv_fixture::LLMFixture f = dv_fixture::llm_fixture("qwen3");
        f.num_layers           = 4;
        auto tensors           = dv_fixture::llm_text_tensors(f, kPrefix);
        tensors.push_back({ kPrefix + ".visual.blocks.0.norm1.weight", { 32 }, dv_fixture::Fill::NormOne });
        tensors.push_back({ kPrefix + ".visual.merger.linear_fc2.weight", { 32, 64 }, dv_fixture::Fill::Weight,
                            DADE_TYPE_F16 });
        tensors.push_back({ kPrefix + ".model.layers.extra.weight", { 4, 3 }, dv_fixture::Fill::Weight,
                            DADE_TYPE_BF16 });
        tensors.push_back({ "text_encoders.t5xxl.shared.weight", { 8 }, dv_fixture::Fill::Bias });
        std::string error;
        EXPECT_TRUE(dv_fixture::write_fixture_file(path, tensors, 85, &error)) << error;
        ModelLoader loader;
        EXPECT_TRUE(loader.init_from_file(path, ""));
        stored = loader.tensor_storage_map;
    }
};

// Python's sum of the header's byte spans for what a stage holds.
uint64_t python_planned_bytes(const std::string & dir, const std::string & path, int begin, int end, bool embed,
                              bool norm, bool vision, bool ranged) {
    static const char * script = R"PY(
import json, re, struct, sys
path = sys.argv[1]
begin, end, embed, norm, vision, ranged = map(int, sys.argv[2:8])
with open(path, "rb") as f:
    n = struct.unpack("<Q", f.read(8))[0]
    header = json.loads(f.read(n))
total = 0
for name, t in header.items():
    if name == "__metadata__" or not name.startswith("text_encoders.llm"):
        continue
    if not vision and name.startswith("text_encoders.llm.visual."):
        continue
    if ranged:
        layer = re.search(r"model\.layers\.(\d+)", name)
        if layer:
            if not begin <= int(layer.group(1)) < end:
                continue
        elif (".model.embed_tokens." in name and not embed) or (".model.norm." in name and not norm):
            continue
    total += t["data_offsets"][1] - t["data_offsets"][0]
print(total)
)PY";
    char args[64];
    snprintf(args, sizeof(args), " %d %d %d %d %d %d", begin, end, embed, norm, vision, ranged);
    return dv_test::run_python_count(dir + "/sum.py", script, "'" + path + "'" + args);
}

TEST(LLMConditioner, PlannedBytesEqualAPythonSumOverTheHeader) {
    LLMFile f;
    struct Case {
        const char *             name;
        ModelVersion             version;
        int                      begin, end;
        std::vector<std::string> owns;
        bool                     ranged, vision;
    };
    const std::vector<Case> cases = {
        { "whole", VERSION_FLUX2_KLEIN, 0, 4, {}, false, false },
        { "whole_with_tower", VERSION_QWEN_IMAGE_2_1, 0, 4, {}, false, true },
        { "first_with_tower", VERSION_QWEN_IMAGE_2_1, 0, 2, { "embed" }, true, true },
        { "middle", VERSION_FLUX2_KLEIN, 1, 3, {}, true, false },
        { "last", VERSION_FLUX2_KLEIN, 3, 4, { "norm", "context" }, true, false },
        { "all_layers_no_parts", VERSION_FLUX2_KLEIN, 0, 4, {}, true, false },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        LLMConditioner c(k.version);
        std::string    error;
        if (k.ranged) {
            ASSERT_TRUE(c.plan(layers(k.begin, k.end, 4, k.owns), error));
        }
        if (k.vision) {
            ASSERT_TRUE(c.set_vision_tower(true, error)) << error;
        }
        const bool embed = std::find(k.owns.begin(), k.owns.end(), "embed") != k.owns.end();
        const bool norm  = std::find(k.owns.begin(), k.owns.end(), "norm") != k.owns.end();
        const uint64_t want =
            python_planned_bytes(f.dir.path, f.path, k.begin, k.end, embed, norm, k.vision, k.ranged);
        EXPECT_GT(want, 0u);
        EXPECT_EQ(c.planned_bytes(f.stored, kPrefix), want);
    }
    // extents whose product leaves 64 bits saturate instead of wrapping
    TensorStorageMap huge;
    TensorStorage    t;
    t.type  = DADE_TYPE_F32;
    t.ne[0] = int64_t(1) << 40;
    t.ne[1] = int64_t(1) << 30;
    huge[kPrefix + ".model.embed_tokens.weight"] = t;
    EXPECT_EQ(LLMConditioner(VERSION_FLUX2_KLEIN).planned_bytes(huge, kPrefix), UINT64_MAX);
}

// The whole flux2-klein text encoder as a te stage, through the registry
// on the CPU, against the embedder the classic road builds over the same
// weights.
TEST(LLMConditioner, AWholeStageEncodesAsTheClassicRoad) {
    block_test::TempDir dir;
    std::string         error;
    ASSERT_TRUE(dv_fixture::write_fixture_set("llm-flux2-klein", dir.path, &error)) << error;
    const std::string path = dir.path + "/llm-flux2-klein.safetensors";

    Registry           r;
    const auto         none = [](const dvproto::Frame &) {};
    const std::string  load = R"({"stageId":"te","role":"te","version":"flux2-klein","requireGpu":false,)"
                              R"("nThreads":2,"modelPath":")" +
                             path + "\"}";
    const dvproto::Frame ready = r.handle("load_stage", load, nullptr, 0, none);
    ASSERT_EQ(ready.json.rfind("{\"type\":\"stage_ready\"", 0), 0u) << ready.json;
    const std::string    prompt = "a red fox in the snow";
    const dvproto::Frame reply =
        r.handle("encode_prompt", R"({"stageId":"te","prompt":")" + prompt + "\"}", nullptr, 0, none);
    ASSERT_EQ(reply.json.rfind(R"({"type":"stage_result","stageId":"te","name":"context","phase":"text_encode",)"
                               R"("dtype":"f32","shape":[192,512],)",
                               0),
              0u)
        << reply.json;
    EXPECT_EQ(reply.json.find("contextSlice"), std::string::npos);
    ASSERT_EQ(reply.payload.size(), size_t(192 * 512 * 4));
    r.dispose();

    // the classic road: the embedder over the file's weights
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path, ""));
    dade_backend_t cpu     = dv_backend_cpu_init();
    auto           manager = std::make_shared<dv_test::RecordingResidencyManager>();
    {
        LLMEmbedder e(cpu, loader.tensor_storage_map, VERSION_FLUX2_KLEIN, "", false, manager, TokenizerConfig(nullptr),
                      {});
        std::map<std::string, dade_tensor *> tensors;
        e.get_param_tensors(tensors);
        dade_backend_buffer_t b = dade_backend_alloc_ctx_tensors(e.llm->params_ctx, cpu);
        ASSERT_NE(b, nullptr);
        ASSERT_TRUE(loader.load_tensors(tensors, {}, false));
        ConditionerParams p;
        p.text                 = prompt;
        const DiffusionCondition classic = e.get_learned_condition(2, p);
        ASSERT_EQ(classic.c_crossattn.shape(), (std::vector<int64_t>{ 192, 512 }));
        std::vector<float> staged(192 * 512);
        memcpy(staged.data(), reply.payload.data(), reply.payload.size());
        double err = 0, scale = 0;
        for (size_t i = 0; i < staged.size(); ++i) {
            scale = std::max(scale, std::fabs((double) classic.c_crossattn.data()[i]));
            err   = std::max(err, std::fabs((double) staged[i] - classic.c_crossattn.data()[i]));
        }
        EXPECT_GT(scale, 0.1);
        EXPECT_LE(err, 1e-6 * scale);
        dade_backend_buffer_free(b);
    }
    dade_backend_free(cpu);
}

}  // namespace test_dv_stage_llm
