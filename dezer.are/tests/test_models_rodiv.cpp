// The ROdIV class: its size labels, the tensors a stage creates (head
// tensors only on first and last stages, blocks only in the stage's range,
// the tied output head), the optional tensors it takes (biases, rope
// factors shared by every layer, expert blocks) and the refusal of a fused
// Q/K/V weight with a partial set of separate biases. Files come from the
// shared tiny-model generator and load through the public entry point.
#include "models/rodiv.h"
#include "rodiv_test_util.h"
#include "test_gguf_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace test_models_rodiv {

using gguf_test_files::TinyModel;

namespace {

using rodiv_test::ModelPtr;

// Every test gets a fresh temporary directory, removed with its files in TearDown, so files
// written by one test can't be picked up by another.
struct RodivLoad : ::testing::Test {
    std::string dir;
    void SetUp() override {
        rodiv_backend_init();
        dir = gguf_test::make_temp_dir();
    }
    void TearDown() override { gguf_test_files::remove_dir(dir); }

    // Writes m and loads it back under p. A failed write is recorded without ending the test, and
    // the load is still tried. The result is null when the model is refused, which some tests
    // expect, so callers check it before use. Each call writes the same m.gguf; tests that need a
    // hand-built file write their own.
    ModelPtr load(const TinyModel & m, rodiv_model_params p = rodiv_test::cpu_model_params()) {
        const std::string path = dir + "/m.gguf";
        EXPECT_TRUE(gguf_test_files::write_tiny_model(path, m));
        return ModelPtr(rodiv_model_load_from_file(path.c_str(), p));
    }
};

// Collects the names in tensor_map as a set, so a comparison ignores creation order and fails on
// an extra tensor as well as on a missing one.
std::set<std::string> names(const rodiv_model & m) {
    std::set<std::string> out;
    for (const auto & [n, t] : m.tensor_map) {
        out.insert(n);
    }
    return out;
}

TEST(RodivType, LabelsFollowLayersExpertsVocabularyAndHeads) {
    struct Case {
        uint32_t    n_layer, n_expert, n_vocab, n_head, n_head_kv;
        const char * want;
    };
    // Rows that share a layer count show what else decides. With 80 layers, 64 key/value heads for
    // 64 heads give 65B and 8 give 70B. With 32 layers and no experts, a vocabulary of 39999 gives
    // 7B and 40000 gives 8B, while 49152 with as many key/value heads as heads gives 3B. With 40
    // layers, 8 experts give ?B where none give 13B.
    const Case cases[] = {
        { 32, 8, 32000, 32, 8, "8x7B" },   { 56, 8, 32000, 48, 8, "8x22B" }, { 40, 8, 32000, 32, 8, "?B" },
        { 16, 0, 128256, 32, 8, "1B" },    { 22, 0, 32000, 32, 4, "1B" },    { 26, 0, 32000, 32, 8, "3B" },
        { 28, 0, 128256, 24, 8, "3B" },    { 30, 0, 49152, 9, 3, "256M" },   { 32, 0, 49152, 32, 32, "3B" },
        { 32, 0, 39999, 32, 32, "7B" },    { 32, 0, 40000, 32, 8, "8B" },    { 36, 0, 32000, 32, 8, "8B" },
        { 40, 0, 32000, 40, 40, "13B" },   { 48, 0, 32000, 64, 8, "34B" },   { 60, 0, 32000, 52, 52, "30B" },
        { 80, 0, 32000, 64, 64, "65B" },   { 80, 0, 32000, 64, 8, "70B" },   { 2, 0, 32, 4, 2, "?B" },
    };
    for (const Case & c : cases) {
        EXPECT_STREQ(llm_type_name(rodiv_model_rodiv_type(c.n_layer, c.n_expert, c.n_vocab, c.n_head, c.n_head_kv)),
                     c.want)
            << c.n_layer << " layers, " << c.n_expert << " experts, vocabulary " << c.n_vocab;
    }
}

// The result is a half-open pair [start, end). A start of 0 or -3 becomes 0 and an end of 0 or -1
// becomes the layer count, so (2, -1) over 4 layers is [2, 4).
TEST(RodivType, StageRangeBoundsBelowOneMeanTheWholeModel) {
    EXPECT_EQ(rodiv_stage_range(0, 0, 4), std::make_pair(0, 4));
    EXPECT_EQ(rodiv_stage_range(-3, 0, 4), std::make_pair(0, 4));
    EXPECT_EQ(rodiv_stage_range(1, 3, 4), std::make_pair(1, 3));
    EXPECT_EQ(rodiv_stage_range(2, -1, 4), std::make_pair(2, 4));
}

TEST_F(RodivLoad, StagesCreateTheirHeadAndTheirBlocksOnly) {
    struct Case {
        const char * name;
        int          start, end;
        bool         first, last, with_output;
        // The head tensors expected by name; the block tensors are added from want_blocks in the
        // loop.
        std::vector<std::string> want_head;  // of token_embd, output_norm, output
        std::vector<int>         want_blocks;
        // Has a default so that only the rows without an output tensor need to name it.
        bool                     tied = false;
    };
    const Case cases[] = {
        { "whole", 0, 0, true, true, true, { "token_embd.weight", "output_norm.weight", "output.weight" }, { 0, 1, 2, 3 } },
        { "whole, start -3", -3, 0, true, true, true, { "token_embd.weight", "output_norm.weight", "output.weight" },
          { 0, 1, 2, 3 } },
        { "first", 0, 2, true, false, true, { "token_embd.weight" }, { 0, 1 } },
        { "middle", 1, 3, false, false, true, {}, { 1, 2 } },
        { "last", 2, 0, false, true, true, { "token_embd.weight", "output_norm.weight", "output.weight" }, { 2, 3 } },
        { "last, tied", 2, 4, false, true, false, { "token_embd.weight", "output_norm.weight" }, { 2, 3 }, true },
        { "whole, tied", 0, 0, true, true, false, { "token_embd.weight", "output_norm.weight" }, { 0, 1, 2, 3 }, true },
    };
    // The same four-layer model is written for each row; only the output tensor and the stage
    // parameters change.
    for (const Case & c : cases) {
        TinyModel m;
        m.n_layer     = 4;
        m.with_output = c.with_output;
        rodiv_model_params p = rodiv_test::cpu_model_params();
        p.layer_start    = c.start;
        p.layer_end      = c.end;
        p.is_first_stage = c.first;
        p.is_last_stage  = c.last;
        ModelPtr model = load(m, p);
        ASSERT_NE(model, nullptr) << c.name;
        std::set<std::string> want(c.want_head.begin(), c.want_head.end());
        for (int il : c.want_blocks) {
            // The nine weights of a dense block without biases. Stage [1, 3) thus expects 18
            // names, blk.1 and blk.2, and no head tensor.
            for (const char * t : { "attn_norm", "attn_q", "attn_k", "attn_v", "attn_output", "ffn_norm", "ffn_gate",
                                    "ffn_down", "ffn_up" }) {
                want.insert("blk." + std::to_string(il) + "." + t + ".weight");
            }
        }
        // Set equality checks both directions: the stage has all it needs and holds nothing that
        // belongs to another stage.
        EXPECT_EQ(names(*model), want) << c.name;
        for (int il = 0; il < 4; ++il) {
            const bool in = std::find(c.want_blocks.begin(), c.want_blocks.end(), il) != c.want_blocks.end();
            // The layers keep their numbers from the file, not an offset into the stage. For [1,
            // 3), slots 1 and 2 are filled, and slots 0 and 3 exist with null tensors.
            EXPECT_EQ(model->layers[size_t(il)].attn_norm != nullptr, in) << c.name << " layer " << il;
        }
        if (c.tied) {
            // Checked first because two null pointers would pass the equality below.
            ASSERT_NE(model->output, nullptr) << c.name;
            EXPECT_EQ(model->output, model->tok_embd) << c.name;
        }
    }
}

TEST_F(RodivLoad, OptionalTensorsFillTheirSlots) {
    TinyModel m;
    // One letter per separate bias, here all three.
    m.qkv_biases = "qkv";
    m.out_bias   = true;
    m.ffn_bias   = true;
    m.rope_freqs = true;
    ModelPtr model = load(m);
    ASSERT_NE(model, nullptr);
    for (const rodiv_layer & l : model->layers) {
        EXPECT_NE(l.bq, nullptr);
        EXPECT_NE(l.bk, nullptr);
        EXPECT_NE(l.bv, nullptr);
        EXPECT_NE(l.bo, nullptr);
        EXPECT_NE(l.ffn_gate_b, nullptr);
        EXPECT_NE(l.ffn_down_b, nullptr);
        EXPECT_NE(l.ffn_up_b, nullptr);
        // one tensor without a layer number serves every layer
        EXPECT_EQ(l.rope_freqs, model->layers[0].rope_freqs);
    }
    // The loop only compares the layers with each other, which would also hold if every pointer
    // were null.
    EXPECT_NE(model->layers[0].rope_freqs, nullptr);
    EXPECT_EQ(std::string(model->layers[1].rope_freqs->name), "rope_freqs.weight");

    TinyModel e;
    e.n_expert      = 8;
    e.n_expert_used = 2;
    ModelPtr moe    = load(e);
    ASSERT_NE(moe, nullptr);
    EXPECT_NE(moe->layers[1].ffn_gate_inp, nullptr);
    EXPECT_NE(moe->layers[1].ffn_up_exps, nullptr);
    EXPECT_NE(moe->layers[1].ffn_gate_exps, nullptr);
    EXPECT_NE(moe->layers[1].ffn_down_exps, nullptr);
    // In an expert model the stacked ffn_*_exps tensors take the place of the dense feed-forward
    // weights, whose slot stays null.
    EXPECT_EQ(moe->layers[1].ffn_up, nullptr);
}

// A last stage takes the token table only when the file has one; without
// it the output head must be in the file.
TEST_F(RodivLoad, LastStageTakesTheTokenTableOnlyWhenPresent) {
    for (bool with_output : { true, false }) {
        TinyModel m;
        m.n_layer     = 4;
        m.with_output = with_output;
        // Built by hand because the file must lack one tensor that the tiny-model generator lists.
        gguf_test_files::GgufBuilder b;
        gguf_test_files::tiny_rodiv_kv(b, m);
        for (const auto & t : gguf_test_files::tiny_rodiv_tensors(m)) {
            if (t.name != "token_embd.weight") {
                b.add_tensor(t);
            }
        }
        const std::string path = dir + "/last.gguf";
        ASSERT_TRUE(b.write(path));
        rodiv_model_params p = rodiv_test::cpu_model_params();
        p.layer_start        = 2;
        p.is_first_stage     = false;
        // Declared before the load so that it catches the load's messages, and inside the loop so
        // that each case reads only its own.
        rodiv_test::RodivLogCapture log;
        ModelPtr model(rodiv_model_load_from_file(path.c_str(), p));
        EXPECT_EQ(model != nullptr, with_output);
        if (model) {
            EXPECT_EQ(model->tok_embd, nullptr);
            EXPECT_NE(model->output, nullptr);
        } else {
            // Without an output tensor the head is tied to the token table, so the missing tensor
            // named in the error is token_embd.weight.
            EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("token_embd.weight"), std::string::npos)
                << log.text(DADE_LOG_LEVEL_ERROR);
        }
    }
}

// LongRoPE files carry two factor tensors, shared by every layer.
TEST_F(RodivLoad, LongRopeTakesBothFactorTensors) {
    TinyModel m;
    gguf_test_files::GgufBuilder b;
    gguf_test_files::tiny_rodiv_kv(b, m);
    b.set_str("rodiv.rope.scaling.type", "longrope");
    b.add_tensors(gguf_test_files::tiny_rodiv_tensors(m));
    // Rotary embedding turns the values of a head in pairs, with one factor per pair, hence half
    // the head width.
    const int64_t half = m.head_dim() / 2;
    b.add_tensor({ "rope_factors_long.weight", DADE_TYPE_F32, { half }, true });
    b.add_tensor({ "rope_factors_short.weight", DADE_TYPE_F32, { half }, true });
    const std::string path = dir + "/long.gguf";
    ASSERT_TRUE(b.write(path));
    ModelPtr model(rodiv_model_load_from_file(path.c_str(), rodiv_test::cpu_model_params()));
    ASSERT_NE(model, nullptr);
    EXPECT_NE(model->layers[0].rope_long, nullptr);
    EXPECT_NE(model->layers[0].rope_short, nullptr);
    // Sharing means the very same tensor pointer; the non-null checks on layer 0 keep two nulls
    // from passing.
    EXPECT_EQ(model->layers[1].rope_long, model->layers[0].rope_long);
    EXPECT_EQ(model->layers[1].rope_short, model->layers[0].rope_short);
    EXPECT_EQ(model->layers[0].rope_freqs, nullptr);
}

// The fused product adds the three biases as one concatenated row; with
// only some of them the rest of the row would be missing.
TEST_F(RodivLoad, FusedQkvTakesAllOrNoneOfTheSeparateBiases) {
    struct Case {
        const char * biases;
        bool         fused_bias;
        bool         loads;
    };
    // The first three rows load: no bias at all, three separate ones, or one fused bias. The last
    // three give one or two separate biases and are refused.
    const Case cases[] = {
        { "", false, true }, { "qkv", false, true }, { "", true, true },
        { "q", false, false }, { "kv", false, false }, { "qv", false, false },
    };
    for (const Case & c : cases) {
        TinyModel m;
        m.fused_qkv      = true;
        m.qkv_biases     = c.biases;
        m.qkv_fused_bias = c.fused_bias;
        rodiv_test::RodivLogCapture log;
        ModelPtr model = load(m);
        EXPECT_EQ(model != nullptr, c.loads) << c.biases;
        if (c.loads) {
            EXPECT_NE(model->layers[0].wqkv, nullptr);
            // A fused bias and separate ones fill different slots, so each slot must be set
            // exactly when its own kind is in the file.
            EXPECT_EQ(model->layers[0].bqkv != nullptr, c.fused_bias);
            EXPECT_EQ(model->layers[0].bq != nullptr, std::string(c.biases) == "qkv");
        } else {
            // The number of letters is the number of biases present: "kv" expects "has 2 of the 3"
            // in the message. Layer 0 is the one named, although every layer has the same gap.
            const int n = int(std::string(c.biases).size());
            EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR)
                          .find("layer 0: the fused Q/K/V weight has " + std::to_string(n) +
                                " of the 3 separate Q/K/V biases; give all three or none"),
                      std::string::npos)
                << log.text(DADE_LOG_LEVEL_ERROR);
        }
    }
}

} // namespace

}  // namespace test_models_rodiv
