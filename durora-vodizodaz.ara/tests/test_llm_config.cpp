// Detection of the language-model encoder configuration on name-and-shape
// catalogues at full size (no file, no data): the edge cases as one table,
// every architecture preset as a table of fields, the stage conditions and
// the refusals of weights that describe no model, and the exact debug, info,
// warning and error lines.
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "tensor_catalogue.h"

#include "model/te/llm_config.h"

#include <functional>
#include <string>
#include <vector>

namespace test_llm_config {

using dv_test::CatalogueEntry;
using dv_test::catalogue;
using LLM::LLMArch;
using LLM::LLMConfig;
using LLM::LLMStageSpec;

// The prefix handed to detection together with the catalogue. Tensor names are built from it, so
// they match; the case "other prefix ignored" uses a name under another prefix and expects 0
// layers, which holds detection to names that begin with this string.
const std::string P = "text_encoders.llm";

// Spells a full layer tensor name: layer(3, "input_layernorm.weight") gives
// "text_encoders.llm.model.layers.3.input_layernorm.weight". The refusal tests build their
// expected messages with it as well, so the name quoted in an error has to be the name that went
// in, character for character.
std::string layer(int l, const std::string & rest) {
    return P + ".model.layers." + std::to_string(l) + "." + rest;
}

// An enabled stage over the half-open range [begin, end) of an n-layer model; begin == end means
// it holds no text layer. The norm and context flags are left as the struct sets them, and the
// [10,20) case expects both to read "no" in the log line. A test that needs them sets them on the
// returned value.
LLMStageSpec stage_of(int64_t n, int64_t begin, int64_t end, bool embed = false, bool vision = false) {
    LLMStageSpec s;
    s.enabled     = true;
    s.num_layers  = n;
    s.layer_begin = begin;
    s.layer_end   = end;
    s.owns_embed  = embed;
    s.owns_vision = vision;
    return s;
}

// A text model of n layers at width w (embedding and layer-0 MLP).
std::vector<CatalogueEntry> text_model(int n, int64_t w, int64_t mlp = 1024, int64_t vocab = 1000) {
    // Shapes list the input width first, so { w, vocab } gives the hidden size in the first place
    // and the vocabulary in the second. The gate projection follows the same order: { w, mlp }
    // puts the MLP width second. Swapping a pair would make detection report the two sizes
    // exchanged.
    std::vector<CatalogueEntry> e = { { P + ".model.embed_tokens.weight", { w, vocab } } };
    for (int l = 0; l < n; ++l) {
        e.push_back({ layer(l, "mlp.gate_proj.weight"), { w, mlp } });
    }
    return e;
}

// A tower with fused query, key and value: 3840 is 3 * 1280. Detection counts blocks by their
// number, so b has to run from 0 to blocks - 1 for the count to come out as blocks. The second
// size of the merger tensor is the projector's output width, which is compared with the width of
// the text model.
std::vector<CatalogueEntry> vision_tower(int blocks, int64_t out) {
    std::vector<CatalogueEntry> e;
    for (int b = 0; b < blocks; ++b) {
        e.push_back({ P + ".visual.blocks." + std::to_string(b) + ".attn.qkv.weight", { 1280, 3840 } });
    }
    e.push_back({ P + ".visual.merger.mlp.2.weight", { 5120, out } });
    return e;
}

std::vector<CatalogueEntry> join(std::vector<CatalogueEntry> a, const std::vector<CatalogueEntry> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What one detection run left behind. The vision flag goes in as the caller's wish and comes back
// as the decision, so after a run it tells whether the tower is in use. The four lists hold the
// lines logged at each level, in full, so that a check can compare a whole list and notice an
// extra line as well as a missing one.
struct Detected {
    LLMConfig                  config;
    bool                       vision = false;
    std::vector<std::string>   debug, info, warn, error;
};

Detected detect(const std::vector<CatalogueEntry> & entries, LLMArch arch, bool want_vision,
                const LLMStageSpec & stage = {}) {
    // The capture has to exist before detection runs, or its lines would be lost. Being local to
    // this call, it also keeps the lines of one case out of the next.
    dv_test::LogCapture log;
    Detected            d;
    // Detection takes the flag by reference and may clear it, so the wish is stored in the result
    // first and that same field is passed on.
    d.vision = want_vision;
    d.config = LLMConfig::detect_from_weights(catalogue(entries), P, arch, d.vision, stage);
    d.debug  = log.at(DV_LOG_DEBUG);
    d.info   = log.at(DV_LOG_INFO);
    d.warn   = log.at(DV_LOG_WARN);
    d.error  = log.at(DV_LOG_ERROR);
    return d;
}

TEST(LLMConfigDetect, EdgeCases) {
    // One row of the edge-case table: the inputs of detect() and a function that checks just the
    // fields the case is about. The other fields are not compared here; the preset test further
    // down covers them for an empty map.
    struct Case {
        const char *                          name;
        LLMArch                               arch;
        std::vector<CatalogueEntry>           entries;
        bool                                  want_vision;
        LLMStageSpec                          stage;
        std::function<void(const Detected &)> check;
    };
    const std::vector<Case> cases = {
        { "empty map", LLMArch::QWEN3, {}, true, {},
          [](const Detected & d) {
              EXPECT_EQ(d.config.num_layers, 0);
              // With no tensors at all the preset's width stands. That differs from a map which
              // has layers but no embedding: the [10, 20) case below expects 2560 for the same
              // architecture.
              EXPECT_EQ(d.config.hidden_size, 3584);
              EXPECT_EQ(d.config.num_heads, 32);
              EXPECT_FALSE(d.vision);
              EXPECT_EQ(d.warn, std::vector<std::string>{ "no vision weights detected, vision disabled" });
              // A default stage, not enabled, is completed by detection: its range ends at the
              // detected layer count, here 0, and it owns the embedding, the norm and the context.
              // Later code can then read the stage without asking whether the model was split.
              EXPECT_EQ(d.config.stage.layer_end, 0);
              EXPECT_TRUE(d.config.stage.owns_embed && d.config.stage.owns_norm && d.config.stage.owns_context);
          } },
        { "empty map, enabled stage", LLMArch::QWEN2_5_VL, {}, false, stage_of(36, 0, 4, true),
          [](const Detected & d) { EXPECT_EQ(d.config.num_layers, 36); } },
        { "layers 3 and 17", LLMArch::QWEN2_5_VL,
          { { layer(3, "input_layernorm.weight"), { 3584 } }, { layer(17, "input_layernorm.weight"), { 3584 } } }, false,
          {}, [](const Detected & d) { EXPECT_EQ(d.config.num_layers, 18); } },
        { "stage [10, 20) of 36", LLMArch::QWEN3,
          [] {
              // A stage's file holds just its own layers, here 10 to 19, and no embedding. The
              // list is built in a lambda called on the spot, since a braced table entry cannot
              // hold a loop.
              std::vector<CatalogueEntry> e;
              for (int l = 10; l < 20; ++l) {
                  e.push_back({ layer(l, "mlp.gate_proj.weight"), { 2560, 9728 } });
              }
              return e;
          }(),
          false, stage_of(36, 10, 20),
          [](const Detected & d) {
              // The highest layer number present is 19, which by itself would count as 20 layers.
              // The stage names the size of the whole model, and that number wins.
              EXPECT_EQ(d.config.num_layers, 36);
              EXPECT_EQ(d.config.hidden_size, 2560);  // the fallback width without an embedding
              EXPECT_EQ(d.config.intermediate_size, 9728);
              EXPECT_EQ(d.config.vocab_size, 152064);  // the preset's
              EXPECT_EQ(d.config.num_heads, 32);
              EXPECT_EQ(d.config.stage.layer_begin, 10);
              EXPECT_EQ(d.config.stage.layer_end, 20);
              EXPECT_FALSE(d.config.stage.owns_embed);
              EXPECT_EQ(d.info, std::vector<std::string>{ "llm stage: layers [10,20) of 36 embed=no norm=no context=no" });
          } },
        { "vision stage without layers", LLMArch::QWEN3_VL, vision_tower(27, 4096), true, stage_of(36, 0, 0, false, true),
          [](const Detected & d) {
              // The stage holds no text layer and no embedding, so there is no text tensor to take
              // the width from. Vision stays on because the stage owns the tower, and the
              // projector's output of 4096 stands in for the missing hidden size instead of being
              // checked against one.
              EXPECT_TRUE(d.vision);
              EXPECT_EQ(d.config.hidden_size, 4096);  // from the projector
              EXPECT_EQ(d.config.vision.num_layers, 27);
          } },
        { "qwen3 with 28 layers", LLMArch::QWEN3, text_model(28, 1024), false, {},
          [](const Detected & d) { EXPECT_EQ(d.config.num_heads, 16); } },
        { "qwen3 with 36 layers", LLMArch::QWEN3, text_model(36, 2560), false, {},
          [](const Detected & d) { EXPECT_EQ(d.config.num_heads, 32); } },
        { "qwen3vl 64 layers of 5120", LLMArch::QWEN3_VL, text_model(64, 5120), false, {},
          [](const Detected & d) {
              // At width 5120 the head count is 64, at width 4096 it is 32, as the case with 64
              // layers of 4096 shows. The width decides, not the number of layers: the 50-layer
              // model below also gets 64.
              EXPECT_EQ(d.config.num_heads, 64);
              EXPECT_TRUE(d.config.final_norm);
          } },
        { "qwen3vl 50 layers of 5120", LLMArch::QWEN3_VL, text_model(50, 5120), false, {},
          [](const Detected & d) {
              EXPECT_EQ(d.config.num_heads, 64);
              // The same width as the case above with 50 layers instead of 64, and the final norm
              // is off. Since 64 layers of 4096 keep it on, the layer count is what switches it
              // and not the width.
              EXPECT_FALSE(d.config.final_norm);
          } },
        { "qwen3vl 64 layers of 4096", LLMArch::QWEN3_VL, text_model(64, 4096), false, {},
          [](const Detected & d) {
              EXPECT_EQ(d.config.num_heads, 32);
              EXPECT_TRUE(d.config.final_norm);
          } },
        { "qwen3vl tower of 27 blocks", LLMArch::QWEN3_VL, join(text_model(2, 4096), vision_tower(27, 4096)), true, {},
          [](const Detected & d) {
              EXPECT_TRUE(d.vision);
              // The blocks that feed the deep stack are chosen by the number of blocks in the
              // tower: 27 give 8, 16 and 24, and 24 give 5, 11 and 17. For 32 blocks the list
              // stays empty, while the tower itself is still detected.
              EXPECT_EQ(d.config.vision.deepstack_visual_indexes, (std::vector<int>{ 8, 16, 24 }));
          } },
        { "qwen3vl tower of 24 blocks", LLMArch::QWEN3_VL, join(text_model(2, 4096), vision_tower(24, 4096)), true, {},
          [](const Detected & d) {
              EXPECT_EQ(d.config.vision.deepstack_visual_indexes, (std::vector<int>{ 5, 11, 17 }));
          } },
        { "qwen3vl tower of 32 blocks", LLMArch::QWEN3_VL, join(text_model(2, 4096), vision_tower(32, 4096)), true, {},
          [](const Detected & d) {
              EXPECT_EQ(d.config.vision.num_layers, 32);
              EXPECT_TRUE(d.config.vision.deepstack_visual_indexes.empty());
          } },
        { "projector of 2048 against 4096", LLMArch::QWEN3_VL, join(text_model(2, 4096), vision_tower(24, 2048)), true,
          {},
          [](const Detected & d) {
              // A projector that does not fit turns vision off but is no reason to refuse the text
              // model: its width and layer count are still reported. The mismatch goes to the
              // error log and no exception is thrown.
              EXPECT_FALSE(d.vision);
              EXPECT_EQ(d.config.hidden_size, 4096);
              EXPECT_EQ(d.config.num_layers, 2);
              EXPECT_EQ(d.error, std::vector<std::string>{
                                     "vision projector output size (2048) does not match LLM hidden size (4096), the "
                                     "vision weights (mmproj) likely belong to a different LLM variant, vision disabled" });
          } },
        { "vision weights without a projector", LLMArch::QWEN2_5_VL,
          join(text_model(2, 3584), { { P + ".visual.blocks.0.attn.q_proj.weight", { 1280, 1280 } } }), true, {},
          [](const Detected & d) {
              EXPECT_FALSE(d.vision);
              // Two different facts: the file does hold vision tensors, yet vision cannot be used
              // because nothing projects the tower's output to the text width. The separate query
              // tensor name is still recorded as split query, key and value.
              EXPECT_TRUE(d.config.has_vision_weights);
              EXPECT_TRUE(d.config.vision_separate_qkv);
              EXPECT_EQ(d.warn, std::vector<std::string>{
                                    "no vision projector (visual.merger) among the vision weights, vision disabled" });
          } },
        { "vision shapes", LLMArch::QWEN2_5_VL,
          join(text_model(1, 3584),
               { { P + ".visual.patch_embed.proj.0.weight", { 16, 16, 3, 1152 } },
                 { P + ".visual.patch_embed.proj.1.weight", { 16, 16, 3, 1152 } },
                 { P + ".visual.blocks.0.mlp.linear_fc1.weight", { 1152, 4304 } },
                 { P + ".visual.merger.linear_fc2.weight", { 4608, 3584 } } }),
          true, {},
          [](const Detected & d) {
              // The projector under its other name, merger.linear_fc2, gives 3584, the width of
              // the text model, so vision stays on. The patch tensor { 16, 16, 3, 1152 } gives
              // patch size, channels and tower width in that order.
              EXPECT_TRUE(d.vision);
              EXPECT_EQ(d.config.vision.patch_size, 16);
              EXPECT_EQ(d.config.vision.in_channels, 3);
              EXPECT_EQ(d.config.vision.hidden_size, 1152);
              EXPECT_EQ(d.config.vision.intermediate_size, 4304);
              // Two patch tensors, proj.0 and proj.1, mark a split patch embedding. The block
              // count of 1 below comes from an MLP tensor, so a block is counted without an
              // attention tensor being present.
              EXPECT_TRUE(d.config.vision.split_patch_embed);
              EXPECT_EQ(d.config.vision.num_layers, 1);
          } },
        { "qwen3.5 with A", LLMArch::QWEN3_5,
          { { layer(0, "linear_attn.A"), { 32 } },
            { layer(0, "linear_attn.norm.weight"), { 128 } },
            { layer(0, "linear_attn.conv1d.weight"), { 4, 8192 } },
            { layer(0, "linear_attn.in_proj_z.weight"), { 4096, 4096 } },
            { layer(0, "linear_attn.in_proj_qkv.weight"), { 4096, 8192 } },
            { layer(2, "linear_attn.conv1d.weight"), { 4, 8192 } },
            { layer(3, "self_attn.q_norm.weight"), { 256 } },
            { layer(3, "self_attn.q_proj.weight"), { 4096, 8192 } },
            { layer(3, "self_attn.k_proj.weight"), { 4096, 512 } } },
          false, {},
          [](const Detected & d) {
              // The name tells the two forms apart: "A" marks converted weights, whose norms need
              // no added one, and "A_log" in the next case marks unconverted ones, where one is
              // added. The sizes of the two tensors are equal, so nothing but the name can decide.
              EXPECT_TRUE(d.config.linear_attn_converted);
              EXPECT_FALSE(d.config.norm_add_one);
              EXPECT_EQ(d.config.head_dim, 256);
              // The query projection is 8192 wide and the head 256, and 8192 / (2 * 256) = 16:
              // this projection is twice as wide as its heads. The key projection is not doubled,
              // 512 / 256 = 2. Dividing both in the same way would give 32 query heads.
              EXPECT_EQ(d.config.num_heads, 16);
              EXPECT_EQ(d.config.num_kv_heads, 2);
              EXPECT_EQ(d.config.linear_head_dim, 128);
              EXPECT_EQ(d.config.linear_conv_kernel, 4);
              // The value part is 4096 wide and 4096 / 128 = 32 heads. The fused tensor of 8192
              // holds that part and two equal ones for query and key: (8192 - 4096) / 128 = 32,
              // halved to 16 key heads. This needs the head width from the norm tensor and the
              // value width from in_proj_z.
              EXPECT_EQ(d.config.linear_num_value_heads, 32);
              EXPECT_EQ(d.config.linear_num_key_heads, 16);
              // Layers 0 and 2 carry linear_attn tensors and layer 3 carries self_attn ones, so
              // the set is gathered from the names. Layer 1 has no tensor at all and is not
              // assumed to belong.
              EXPECT_EQ(d.config.linear_attn_layers, (std::set<int>{ 0, 2 }));
          } },
        { "qwen3.5 with A_log", LLMArch::QWEN3_5, { { layer(0, "linear_attn.A_log"), { 32 } } }, false, {},
          [](const Detected & d) {
              EXPECT_FALSE(d.config.linear_attn_converted);
              EXPECT_TRUE(d.config.norm_add_one);
          } },
        { "dense layer 0 in an expert model", LLMArch::LLADA2_MOE,
          { { layer(0, "mlp.gate_proj.weight"), { 2048, 5632 } },
            { layer(1, "mlp.experts.gate_up_proj.weight"), { 2048, 1024, 256 } },
            { layer(1, "mlp.shared_experts.gate_proj.weight"), { 2048, 512 } } },
          false, {},
          [](const Detected & d) {
              // Layer 0's dense projection gives the MLP width, although layer 1 brings 512 from
              // its shared expert. In the next case layer 0 has experts instead, and 512 is half
              // of the 1024 in their gate_up tensor.
              EXPECT_EQ(d.config.intermediate_size, 5632);
              EXPECT_EQ(d.config.hidden_size, 2048);
          } },
        { "experts of layer 0", LLMArch::LLADA2_MOE,
          { { layer(0, "mlp.experts.gate_up_proj.weight"), { 2048, 1024, 256 } } }, false, {},
          [](const Detected & d) { EXPECT_EQ(d.config.intermediate_size, 512); } },
        { "name without a layer number", LLMArch::QWEN3, { { P + ".model.layers.norm.weight", { 8 } } }, false, {},
          [](const Detected & d) { EXPECT_EQ(d.config.num_layers, 0); } },
        { "other prefix ignored", LLMArch::QWEN3, { { "text_encoders.t5xxl.layers.40.x", { 8 } } }, false, {},
          [](const Detected & d) { EXPECT_EQ(d.config.num_layers, 0); } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        c.check(detect(c.entries, c.arch, c.want_vision, c.stage));
    }
}

TEST(LLMConfigDetect, DebugLineNamesTheSizes) {
    // Four different sizes on purpose: if two were equal, a debug line that printed them in the
    // wrong places could still match.
    const Detected d = detect(text_model(3, 1024, 3072, 5000), LLMArch::QWEN3, false);
    EXPECT_EQ(d.debug, std::vector<std::string>{
                           "llm: num_layers = 3, vocab_size = 5000, hidden_size = 1024, intermediate_size = 3072" });
    EXPECT_TRUE(d.info.empty());  // no stage line for a whole model
    EXPECT_EQ(d.config.stage.layer_end, 3);

    // A stage may cover the whole model and is still announced as a stage, because it is enabled.
    // Norm and context are set by hand since stage_of() has no arguments for them, so the line can
    // show "yes" three times.
    LLMStageSpec s = stage_of(8, 0, 8, true);
    s.owns_norm    = true;
    s.owns_context = true;
    const Detected st = detect(text_model(8, 64), LLMArch::QWEN3, false, s);
    EXPECT_EQ(st.info, std::vector<std::string>{ "llm stage: layers [0,8) of 8 embed=yes norm=yes context=yes" });
}

// Each broken stage condition is refused, quoting it; detection never ends
// the process.
TEST(LLMConfigDetect, StageConditionsAreRefused) {
    struct Case {
        const char *                name;
        LLMStageSpec                stage;
        bool                        want_vision;
        std::vector<CatalogueEntry> entries;
        // The text of the broken condition as the refusal quotes it, between double quotes. A
        // reworded or reordered condition in the detection code has to be changed here too.
        const char *                condition;
    };
    // Each row breaks the condition it names: end 37 exceeds 36, begin 20 lies after end 10, and a
    // tensor of layer 39 means 40 layers in a stage of a 36-layer model. The vision row fails
    // because begin 0 and end 1 leave one text layer in a stage that owns the tower but not the
    // embedding. Vision is requested in that row alone.
    const std::vector<Case> cases = {
        { "no layers in the model", stage_of(0, 0, 0, true), false, {}, "stage.num_layers > 0" },
        { "begin below 0", stage_of(36, -1, 4, true), false, {},
          "stage.layer_begin >= 0 && stage.layer_end <= stage.num_layers" },
        { "end past the model", stage_of(36, 30, 37, true), false, {},
          "stage.layer_begin >= 0 && stage.layer_end <= stage.num_layers" },
        { "begin after end", stage_of(36, 20, 10, true), false, {}, "stage.layer_begin <= stage.layer_end" },
        { "vision stage holding a layer", stage_of(36, 0, 1, false, true), true, vision_tower(24, 4096),
          "!enable_vision || stage.owns_embed || (stage.owns_vision && stage.layer_begin == stage.layer_end)" },
        { "tensors reaching layer 40 of 36", stage_of(36, 30, 36, true), false,
          { { layer(39, "input_layernorm.weight"), { 8 } } }, "config.num_layers <= stage.num_layers" },
        { "a model of 2^40 layers", stage_of(int64_t(1) << 40, 0, int64_t(1) << 40, true), false, {},
          "stage.num_layers <= 4096" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh variable for each case: the table is const and detection wants a flag it can
        // write to.
        bool vision = c.want_vision;
        try {
            LLMConfig::detect_from_weights(catalogue(c.entries), P, LLMArch::QWEN3, vision, c.stage);
            // Reached when nothing was thrown. The failure is recorded without leaving the test,
            // so the remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const LLM::LLMConfigError & e) {
            const std::string what = e.what();
            // The search includes both quotation marks, so a longer condition that merely contains
            // this one does not count. The text around the quotation is left free.
            EXPECT_NE(what.find(std::string("breaks the condition \"") + c.condition + "\""), std::string::npos)
                << what;
        }
    }
    // the same vision stage without layers passes
    bool vision = true;
    // The counterpart of the refused vision row: with begin == end the last part of the condition
    // holds. Without this check, a rule that refused every vision stage would go unnoticed.
    EXPECT_NO_THROW(LLMConfig::detect_from_weights(catalogue(vision_tower(24, 4096)), P, LLMArch::QWEN3, vision,
                                                   stage_of(36, 0, 0, false, true)));
}

TEST(LLMConfigDetect, WeightsThatDescribeNoModelAreRefused) {
    struct Case {
        const char *                name;
        LLMArch                     arch;
        std::vector<CatalogueEntry> entries;
        std::string                 message;
    };
    // The largest index is 4095, which makes 4096 layers. A block number of twenty nines does not
    // fit in 64 bits, so the message has to repeat the digits from the name and not a wrapped
    // number. The last row gives (4224 - 4096) / 128 = 1 for query and key together, and half of 1
    // is no whole head.
    const std::vector<Case> cases = {
        { "layer number far too large", LLMArch::QWEN3,
          { { layer(2000000000, "input_layernorm.weight"), { 8 } } },
          "the weights are refused: tensor \"" + layer(2000000000, "input_layernorm.weight") +
              "\" has the number 2000000000 after \"layers.\", above the largest index 4095" },
        { "layer 4096", LLMArch::QWEN3, { { layer(4096, "x"), { 8 } } },
          "the weights are refused: tensor \"" + layer(4096, "x") +
              "\" has the number 4096 after \"layers.\", above the largest index 4095" },
        { "block number too large", LLMArch::QWEN3_VL,
          { { P + ".visual.blocks.99999999999999999999.attn.qkv.weight", { 8 } } },
          "the weights are refused: tensor \"" + P +
              ".visual.blocks.99999999999999999999.attn.qkv.weight\" has the number 99999999999999999999 after "
              "\"visual.blocks.\", above the largest index 4095" },
        { "qwen3.5 head width 0", LLMArch::QWEN3_5,
          { { layer(3, "self_attn.q_norm.weight"), { 0 } }, { layer(3, "self_attn.q_proj.weight"), { 4096, 8192 } } },
          "the weights are refused: tensor \"" + layer(3, "self_attn.q_proj.weight") +
              "\" gives query heads 8192 / 0, which is not a positive whole number" },
        { "qwen3.5 heads that do not divide", LLMArch::QWEN3_5,
          { { layer(3, "self_attn.q_norm.weight"), { 256 } }, { layer(3, "self_attn.k_proj.weight"), { 4096, 500 } } },
          "the weights are refused: tensor \"" + layer(3, "self_attn.k_proj.weight") +
              "\" gives key/value heads 500 / 256, which is not a positive whole number" },
        { "qwen3.5 linear key heads that do not divide", LLMArch::QWEN3_5,
          { { layer(0, "linear_attn.norm.weight"), { 128 } },
            { layer(0, "linear_attn.in_proj_z.weight"), { 4096, 4096 } },
            { layer(0, "linear_attn.in_proj_qkv.weight"), { 4096, 4096 + 128 } } },
          "the weights are refused: tensor \"" + layer(0, "linear_attn.in_proj_qkv.weight") +
              "\" gives linear-attention key heads 1 / 2, which is not a positive whole number" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        bool vision = false;
        try {
            LLMConfig::detect_from_weights(catalogue(c.entries), P, c.arch, vision, {});
            ADD_FAILURE() << "accepted";
        } catch (const LLM::LLMConfigError & e) {
            // Here the whole message is compared, because it is what tells a user which tensor is
            // to blame and which two numbers did not divide.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// Each architecture's preset, as detection leaves it on an empty map.
TEST(LLMConfigDetect, PresetsByArchitecture) {
    // One architecture's preset. The fields every preset has are listed by value, and what is
    // particular to one is checked by the function at the end. It must be set in each row, since
    // calling an empty std::function throws.
    struct Row {
        LLMArch            arch;
        int64_t            hidden, mlp;
        int                heads, kv, hd;
        int64_t            vocab, max_pos;
        float              eps;
        std::vector<float> thetas, scales;
        std::function<void(const LLMConfig &)> other;
    };
    const std::vector<float> d_theta = { 1000000.0f }, d_scale = { 1.0f };
    // Shared by two rows: one uses it directly, the other copies it into its own lambda and adds
    // the checks for the global layers. A change to a common value therefore shows up in both.
    const auto gemma3_like = [](const LLMConfig & c) {
        EXPECT_FALSE(c.qkv_bias);
        EXPECT_TRUE(c.qk_norm);
        EXPECT_FALSE(c.norm_add_one);
        EXPECT_TRUE(c.embed_scale);
        EXPECT_EQ(c.mlp_activation, LLM::MLPActivation::GELU);
        EXPECT_EQ(c.sliding_windows, (std::vector<int>{ 1024, 1024, 1024, 1024, 1024, 0 }));
    };
    // Both expert models use these checks. Their rows differ in vocabulary and position limit, and
    // in one flag tested beside the call: one is bidirectional and the other is not.
    const auto llada = [](const LLMConfig & c) {
        EXPECT_FALSE(c.qkv_bias);
        EXPECT_FALSE(c.o_proj_bias);
        EXPECT_TRUE(c.qk_norm);
        EXPECT_TRUE(c.fused_qkv);
        EXPECT_FLOAT_EQ(c.partial_rotary_factor, 0.5f);
        EXPECT_EQ(c.num_experts, 256);
        EXPECT_EQ(c.num_experts_per_tok, 8);
        EXPECT_EQ(c.moe_intermediate_size, 512);
        EXPECT_EQ(c.num_shared_experts, 1);
        EXPECT_EQ(c.first_dense_layers, 1);
        EXPECT_EQ(c.num_expert_groups, 8);
        EXPECT_EQ(c.topk_expert_groups, 4);
        EXPECT_FLOAT_EQ(c.routed_scaling_factor, 2.5f);
    };
    const std::vector<Row> rows = {
        { LLMArch::QWEN2_5_VL, 3584, 18944, 28, 4, 128, 152064, 128000, 1e-6f, d_theta, d_scale,
          [](const LLMConfig & c) {
              EXPECT_TRUE(c.qkv_bias);
              EXPECT_FALSE(c.qk_norm);
              EXPECT_TRUE(c.final_norm);
              EXPECT_FALSE(c.bidirectional);
          } },
        { LLMArch::QWEN3, 3584, 18944, 32, 8, 128, 152064, 128000, 1e-6f, d_theta, d_scale,
          [](const LLMConfig & c) {
              EXPECT_FALSE(c.qkv_bias);
              EXPECT_TRUE(c.qk_norm);
          } },
        { LLMArch::QWEN3_VL, 3584, 18944, 32, 8, 128, 152064, 262144, 1e-6f, { 5000000.0f }, d_scale,
          [](const LLMConfig & c) {
              EXPECT_TRUE(c.qk_norm);
              EXPECT_EQ(c.vision.arch, LLM::LLMVisionArch::QWEN3_VL);
          } },
        { LLMArch::QWEN3_5, 4096, 12288, 16, 4, 256, 248320, 262144, 1e-6f, { 10000000.0f }, d_scale,
          [](const LLMConfig & c) {
              EXPECT_FALSE(c.qkv_bias);
              EXPECT_TRUE(c.qk_norm);
              EXPECT_TRUE(c.norm_add_one);  // no A tensor
              EXPECT_FLOAT_EQ(c.partial_rotary_factor, 0.25f);
          } },
        { LLMArch::MISTRAL_SMALL3_2, 3584, 18944, 32, 8, 128, 152064, 128000, 1e-5f, d_theta, d_scale,
          [](const LLMConfig & c) { EXPECT_FALSE(c.qkv_bias); } },
        { LLMArch::MINISTRAL3_3B, 3584, 18944, 32, 8, 128, 152064, 128000, 1e-5f, d_theta, d_scale,
          [](const LLMConfig & c) { EXPECT_FALSE(c.qkv_bias); } },
        { LLMArch::GEMMA3_12B, 3584, 18944, 16, 8, 256, 152064, 131072, 1e-6f, { 1000000.0f, 10000.0f },
          { 8.0f, 1.0f }, gemma3_like },
        { LLMArch::GEMMA2_2B, 2304, 9216, 8, 4, 256, 256000, 8192, 1e-6f, d_theta, d_scale,
          [](const LLMConfig & c) {
              EXPECT_FALSE(c.qk_norm);
              EXPECT_TRUE(c.norm_add_one);
              EXPECT_TRUE(c.embed_scale);
              EXPECT_EQ(c.mlp_activation, LLM::MLPActivation::GELU);
              EXPECT_TRUE(c.sliding_windows.empty());
          } },
        { LLMArch::GEMMA4_12B, 3584, 18944, 16, 8, 256, 152064, 262144, 1e-6f, { 1000000.0f, 10000.0f },
          { 1.0f, 1.0f },
          [gemma3_like](const LLMConfig & c) {
              gemma3_like(c);
              EXPECT_EQ(c.global_head_dim, 512);
              EXPECT_EQ(c.global_num_kv_heads, 1);
              EXPECT_FLOAT_EQ(c.global_partial_rotary_factor, 0.25f);
              EXPECT_TRUE(c.k_eq_v && c.v_norm && c.use_layer_scalar && c.unit_attention_scale);
          } },
        { LLMArch::GPT_OSS_20B, 2880, 2880, 64, 8, 64, 201088, 131072, 1e-5f, { 150000.0f }, { 32.0f },
          [](const LLMConfig & c) {
              EXPECT_TRUE(c.qkv_bias);
              EXPECT_TRUE(c.o_proj_bias);
              EXPECT_FALSE(c.qk_norm);
              EXPECT_EQ(c.sliding_windows, (std::vector<int>{ 128, 0 }));
              EXPECT_EQ(c.num_experts, 32);
              EXPECT_EQ(c.num_experts_per_tok, 4);
          } },
        { LLMArch::LLADA2_MOE, 2048, 5120, 16, 4, 128, 173568, 16384, 1e-6f, { 600000.0f }, d_scale,
          [llada](const LLMConfig & c) {
              llada(c);
              EXPECT_TRUE(c.bidirectional);
          } },
        { LLMArch::BAILING_MOE, 2048, 5120, 16, 4, 128, 157184, 32768, 1e-6f, { 600000.0f }, d_scale,
          [llada](const LLMConfig & c) {
              llada(c);
              EXPECT_FALSE(c.bidirectional);
          } },
        { LLMArch::QWEN2, 1536, 8960, 12, 2, 128, 151936, 32768, 1e-6f, d_theta, d_scale,
          [](const LLMConfig & c) {
              EXPECT_TRUE(c.bidirectional);
              EXPECT_TRUE(c.qkv_bias);
          } },
    };
    // The table must have one row for every enumerator before ARCH_COUNT. An architecture added
    // without a row stops the test here, before the loop.
    ASSERT_EQ(rows.size(), size_t(LLMArch::ARCH_COUNT));
    for (const Row & r : rows) {
        SCOPED_TRACE(LLM::llm_arch_to_str[int(r.arch)]);
        bool            vision = false;
        const LLMConfig c      = LLMConfig::detect_from_weights({}, P, r.arch, vision, {});
        EXPECT_EQ(c.arch, r.arch);
        EXPECT_EQ(c.num_layers, 0);
        EXPECT_EQ(c.hidden_size, r.hidden);
        EXPECT_EQ(c.intermediate_size, r.mlp);
        EXPECT_EQ(c.num_heads, r.heads);
        EXPECT_EQ(c.num_kv_heads, r.kv);
        EXPECT_EQ(c.head_dim, r.hd);
        EXPECT_EQ(c.vocab_size, r.vocab);
        EXPECT_EQ(c.max_position_embeddings, r.max_pos);
        EXPECT_FLOAT_EQ(c.rms_norm_eps, r.eps);
        // The vectors are compared with ==, without a tolerance. That works because the expected
        // numbers are float literals such as 5000000.0f and the preset is not the result of
        // arithmetic that could round.
        EXPECT_EQ(c.rope_thetas, r.thetas);
        EXPECT_EQ(c.rope_scales, r.scales);
        r.other(c);
    }
}

TEST(LLMConfigDetect, ArchitectureNames) {
    // The order is the order of the enumerators, as llm_arch_to_str is indexed by the enumerator's
    // number. An architecture put in the middle of the enum moves every later name, and the loop
    // below then fails in both directions of the conversion.
    const std::vector<std::string> names = { "qwen2.5vl",  "qwen3",       "qwen3vl",    "qwen3.5",     "mistral_small3.2",
                                             "ministral3.3b", "gemma3_12b", "gemma2_2b", "gemma4_12b", "gpt_oss_20b",
                                             "llada2_moe", "bailing_moe", "qwen2" };
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(LLM::llm_arch_to_str[i], names[i]);
        LLMArch a = LLMArch::QWEN2;
        EXPECT_TRUE(LLM::llm_arch_from_str(names[i], a));
        EXPECT_EQ(int(a), int(i));
    }
    LLMArch a = LLMArch::QWEN2;
    // An unknown name is reported through the return value, with no exception, so a caller has to
    // look at it before using the enumerator.
    EXPECT_FALSE(LLM::llm_arch_from_str("qwen4", a));
}

} // namespace test_llm_config
