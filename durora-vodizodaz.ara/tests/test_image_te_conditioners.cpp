// The Ming-Image and LLaDA-Image conditioners. Ming-Image: the host tables
// of the model description's n = 3 example, the detection refusals with
// their texts on name-and-shape maps (a full-size map passes), the tiny
// encoder's conditioning equal to tests/reference/image_te_ref.py (the
// numpy decoder of llm_decoder_ref.py under precomputed rotary tables, the
// heads and the connector) within 1e-4 of the output scale, the prompt
// limit refused before anything of the sequence's size is built, and
// reference images refused. LLaDA-Image: the template and its 69-character
// fallback, the mask pattern of n = 2, a whole tiny set (language model,
// query former, text projection, SigVQ read through the loader under the
// builders' row's prefixes) whose conditioning of a prompt with two
// reference pictures (only the first read), a 1024 x 768 request giving 768
// prior tokens, equals the numpy conditioner composed of the same
// references; an edit without SigVQ weights refused with its message, SigVQ
// present only for names continuing its prefix with a full stop, the three
// widths checked against each other. Both builders' rows reach the real
// constructors through the default factories.
#include "hf_tokenizer_docs.h"
#include "image_te_test_util.h"
#include "llm_fixture_config.h"
#include "tensor_catalogue.h"

#include "conditioning/conditioner_llada_image.h"
#include "conditioning/conditioner_ming_image.h"
#include "pipeline/image_api.h"
#include "pipeline/model_builders.h"

#include <cmath>

namespace test_image_te_conditioners {

using dv_fixture::LLaDAImageFixture;
using image_te_test::Bench;
using image_te_test::llm_json;
using image_te_test::reduced;
using image_te_test::seeded;
using image_te_test::tensor_json;

// One byte-level id per byte of the text.
struct ByteTokenizerFile {
    // The file is declared before the config because members are initialised in declaration order
    // and the config is built from the file's path.
    dv_test::TempTokenizerFile file{ dv_test::byte_level_bpe_document("", {}).dump() };
    TokenizerConfig            config{ file.path.c_str() };
};

// An encoding failure is recorded with EXPECT, not ASSERT, since a function returning a value
// cannot use ASSERT's bare return; the caller then goes on with whatever ids were produced.
std::vector<int32_t> ids_of(Tokenizer & t, const std::string & text) {
    std::vector<int32_t> ids;
    EXPECT_TRUE(t.encode(text, ids, {}, nullptr));
    return ids;
}

// The comma goes before every entry but the first, so ids 1 and 2 give [1,2] and an empty list
// gives [].
std::string ids_json(const std::vector<int32_t> & ids) {
    std::string s = "[";
    for (size_t i = 0; i < ids.size(); ++i) {
        s += (i ? "," : "") + std::to_string(ids[i]);
    }
    return s + "]";
}

// -- Ming-Image --

TEST(MingImage, HostTablesOfThreePromptTokens) {
    EXPECT_EQ(MingImageEmbedder::prompt_text("a fox"),
              "<role>SYSTEM</role>你是一个友好的AI助手。\n\ndetailed thinking off<|role_end|><role>HUMAN</role>a fox"
              "<|role_end|><role>ASSISTANT</role>");
    // Three prompt ids, one id before the image block, 256 placeholders and one id after it make 3
    // + 1 + 256 + 1 = 261. The placeholders therefore sit at 4 to 259 and the closing id at 260.
    const std::vector<int32_t> seq = MingImageTE::ming_sequence({ 11, 12, 13 }, 256);
    ASSERT_EQ(seq.size(), 261u);
    EXPECT_EQ((std::vector<int32_t>(seq.begin(), seq.begin() + 4)), (std::vector<int32_t>{ 11, 12, 13, 157158 }));
    for (size_t p = 4; p <= 259; ++p) {
        ASSERT_EQ(seq[p], 157157) << p;
    }
    EXPECT_EQ(seq[260], 157159);
    // The mask is 1 on exactly the 256 placeholder positions; the ids on both sides of the block,
    // at 3 and 260, stay 0.
    const std::vector<float> image = MingImageTE::ming_image_mask(3, 256);
    for (size_t p = 0; p < 261; ++p) {
        ASSERT_EQ(image[p], (p >= 4 && p <= 259) ? 1.0f : 0.0f) << p;
    }
    // Position depends on the channel only inside the image block: at the first placeholder the
    // odd channels below 24 get -123 and the others 4. The closing id at index 260 gets position
    // 5, not 260, so the whole block moves the text position on by one step.
    for (int64_t c = 0; c < 32; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(MingImageTE::ming_rope_position(3, 256, 4, c), (c % 2 == 1 && c < 24) ? -123 : 4);
        EXPECT_EQ(MingImageTE::ming_rope_position(3, 256, 260, c), 5);
        EXPECT_EQ(MingImageTE::ming_rope_position(3, 256, 3, c), 3);
    }
    // The table is square and stored row by row, so row 5, column 6 is at 5 * 261 + 6. The samples
    // around the diagonal show that a position sees itself and the one before it, while the next
    // one is closed with minus infinity.
    const std::vector<float> mask = MingImageTE::ming_attention_mask(261);
    EXPECT_EQ(mask[5 * 261 + 5], 0.0f);
    EXPECT_EQ(mask[5 * 261 + 4], 0.0f);
    EXPECT_EQ(mask[5 * 261 + 6], -INFINITY);
    std::vector<float> cos, sin;
    MingImageTE::ming_rope_tables(3, 256, cos, sin);
    // The channel runs fastest, 32 values per position, so channel 1 of position 4 is entry 4 * 32
    // + 1 = 129. The size is asserted first because the reads below index the tables directly.
    ASSERT_EQ(cos.size(), size_t(32 * 261));
    // channel 1 of the first placeholder: -123 times 600000^(-2/64)
    const float angle = -123.0f * (1.0f / std::pow(600000.0f, 2.0f / 64.0f));
    // The comparison allows a few units in the last place, since the same angle may be computed by
    // a slightly different order of float operations.
    EXPECT_FLOAT_EQ(cos[4 * 32 + 1], std::cos(angle));
    EXPECT_FLOAT_EQ(sin[4 * 32 + 1], std::sin(angle));
}

// Detection sees only names, shapes and types here, so each refusal can be provoked by editing one
// catalogue entry, with no weights behind it.
TEST(MingImage, DetectionRefusalsNameTheCause) {
    const std::string P = "text_encoders.llm";
    // The cases below edit this list by position: 1 is the layer that sets the depth, 2 the
    // expert, 4 the query table and the last one the direct projection. A new entry put among them
    // would shift those positions and make a case edit the wrong tensor.
    std::vector<dv_test::CatalogueEntry> full = {
        { P + ".backbone.embed_tokens.weight", { 2048, 157184 } },
        { P + ".backbone.layers.19.input_layernorm.weight", { 2048 } },
        { P + ".backbone.layers.3.mlp.experts.gate_proj.weight", { 2048, 512, 256 }, DADE_TYPE_BF16 },
        { P + ".connector.layers.27.mlp.gate_proj.weight", { 1536, 8960 } },
        { P + ".query_tokens_dict.16x16", { 2048, 256 } },
        { P + ".proj_out.weight", { 1536, 2560 } },
        { P + ".proj_directvlm.1.weight", { 6144, 3840 } },
    };
    using MingImageTE::MingImageTEConfig;
    const MingImageTEConfig c = MingImageTEConfig::detect_from_weights(dv_test::catalogue(full), P);
    // Only layers 3 and 19 are named, yet 20 layers are expected: the depth is the highest layer
    // index plus one, not the number of layers found.
    EXPECT_EQ(c.backbone.num_layers, 20);
    EXPECT_EQ(c.connector.hidden_size, 1536);
    EXPECT_EQ(c.diffusion_dim, 3840);

    // Each case changes a copy of the accepted list in one respect, so the outcome can be put down
    // to that change alone.
    struct Case {
        const char *                          name;
        std::function<void(std::vector<dv_test::CatalogueEntry> &)> edit;
        const char *                          message;  // null: accepted
    };
    // The first three cases mark the limits of the int8 rule: the type is refused on an expert
    // tensor of the backbone, but passes on the backbone's gate and on an expert name under the
    // connector. In the last case layer 19 becomes 18, which leaves 19 layers and falls under the
    // general configuration refusal.
    const std::vector<Case> cases = {
        { "i8 expert", [&](auto & m) { m[2].type = DADE_TYPE_I8; },
          "Ming-Image INT8/W4A8 text encoder experts are not supported; use the BF16 text encoder" },
        { "i8 outside the experts",
          [&](auto & m) { m.push_back({ P + ".backbone.layers.3.mlp.gate.weight", { 2048, 256 }, DADE_TYPE_I8 }); },
          nullptr },
        { "i8 expert outside the backbone",
          [&](auto & m) { m.push_back({ P + ".connector.mlp.experts.x", { 4 }, DADE_TYPE_I8 }); }, nullptr },
        { "no query table", [&](auto & m) { m.erase(m.begin() + 4); },
          "Ming-Image requires the learned queries, connector and both condition projections" },
        { "no direct projection", [&](auto & m) { m.pop_back(); },
          "Ming-Image requires the learned queries, connector and both condition projections" },
        { "128 queries", [&](auto & m) { m[4].ne = { 2048, 128 }; },
          "unsupported Ming-Image text encoder configuration" },
        { "19 layers", [&](auto & m) { m[1].name = P + ".backbone.layers.18.input_layernorm.weight"; },
          "unsupported Ming-Image text encoder configuration" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        // The copy is taken afresh on every turn; otherwise an erased or retyped entry would carry
        // over into the next case.
        std::vector<dv_test::CatalogueEntry> m = full;
        k.edit(m);
        try {
            MingImageTEConfig::detect_from_weights(dv_test::catalogue(m), P);
            // This line is reached only when detection did not throw, which is right only for the
            // cases without a message.
            EXPECT_EQ(k.message, nullptr);
        } catch (const std::runtime_error & e) {
            // A null message must stop the test here, because the comparison below would read it
            // as a C string.
            ASSERT_NE(k.message, nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()), k.message);
        }
    }
    try {
        // The map is the full one that detection accepted above, so what is refused is the missing
        // tokenizer path and not the weights.
        MingImageEmbedder(nullptr, dv_test::catalogue(full), nullptr, TokenizerConfig(nullptr));
        FAIL();
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()), "Ming-Image requires the Ling tokenizer.json; set the tokenizer path");
    }
}

// Member order matters: the bench is built from the fixture, and the conditioner comes last so
// that it is destroyed before the bench, the tokenizer file and the config it was built from.
struct Ming {
    dv_fixture::MingImageFixture f = dv_fixture::ming_image_fixture();
    Bench                        b{ dv_fixture::ming_image_tensors(f, "text_encoders.llm") };
    ByteTokenizerFile            tok;
    MingImageTE::MingImageTEConfig config;
    std::unique_ptr<MingImageEmbedder> cond;

    // The sizes are handed to the constructor explicitly, because sizes detected from the tiny set
    // are refused as an unsupported configuration. The constructor then gathers the parameters by
    // name and has the bench load them.
    Ming() {
        const TensorStorageMap & map = b.loader.tensor_storage_map;
        config.backbone      = reduced(map, "text_encoders.llm.backbone.", LLM::LLMArch::BAILING_MOE, f.backbone);
        config.connector     = reduced(map, "text_encoders.llm.connector.", LLM::LLMArch::QWEN2, f.connector);
        config.queries       = f.queries;
        config.caption_dim   = f.caption_dim;
        config.diffusion_dim = f.diffusion_dim;
        cond = std::make_unique<MingImageEmbedder>(b.cpu, map, b.manager, tok.config, config);
        std::map<std::string, dade_tensor *> params;
        cond->get_param_tensors(params);
        // Equal counts tie the model to the file: a tensor the model does not claim, or a
        // parameter the file does not hold, would make them differ.
        EXPECT_EQ(params.size(), map.size());
        EXPECT_TRUE(b.load({ cond->text_runner.get() }, params));
    }
};

TEST(MingImage, ConditioningEqualsNumpy) {
    Ming                       m;
    const std::string          prompt = "a red fox";
    // The whole wrapped prompt is tokenised here, not just the user's text, because the
    // conditioner adds the template itself. These ids feed the numpy reference and also give the
    // expected length of the direct condition.
    const std::vector<int32_t> ids    = ids_of(*m.cond->tokenizer, MingImageEmbedder::prompt_text(prompt));
    ConditionerParams          p;
    p.text                                  = prompt;
    // The reference list is present but empty, which must still count as text-to-image; only a
    // list holding a picture is refused.
    const std::vector<dv::Tensor<float>> no_refs;
    p.ref_images                            = &no_refs;
    const DiffusionCondition c              = m.cond->get_learned_condition(2, p);
    // The two outputs have different lengths and widths: one caption row per learned query, and in
    // the single extra context one row per prompt token at the diffusion width.
    ASSERT_EQ(c.c_crossattn.shape(), (std::vector<int64_t>{ m.f.caption_dim, m.f.queries }));
    ASSERT_EQ(c.c_contexts.size(), 1u);
    ASSERT_EQ(c.c_contexts[0].shape(), (std::vector<int64_t>{ m.f.diffusion_dim, int64_t(ids.size()) }));
    // The script gets the path of the same weight file the conditioner was loaded from, together
    // with the reduced configuration, so both sides compute from identical tensors.
    const std::string json = "{\"kind\":\"ming\",\"weights\":\"" + m.b.path +
                             "\",\"prefix\":\"text_encoders.llm\",\"config\":{\"queries\":" +
                             std::to_string(m.f.queries) + ",\"backbone\":" +
                             llm_json("bailing_moe", m.config.backbone) + ",\"connector\":" +
                             llm_json("qwen2", m.config.connector) + "},\"ids\":" + ids_json(ids) + "}";
    const auto refs = image_te_test::reference(m.b.dir, json);
    ASSERT_EQ(refs.size(), 1u);
    const dv::Tensor<float> & y = refs[0].tensor("y");  // [diffusion, Q + n]
    const int64_t             Dd = m.f.diffusion_dim, Q = m.f.queries;
    dv::Tensor<float>         caption({ m.f.caption_dim, Q }), direct({ Dd, int64_t(ids.size()) });
    // The reference packs both outputs in one table of diffusion width, with the query rows first.
    // The narrower caption rows are filled up with zeros, so the first caption_dim values of each
    // are copied out and the rest are checked to be zero.
    for (int64_t q = 0; q < Q; ++q) {
        for (int64_t r = 0; r < m.f.caption_dim; ++r) {
            caption.data()[q * m.f.caption_dim + r] = y.data()[q * Dd + r];
        }
        for (int64_t r = m.f.caption_dim; r < Dd; ++r) {
            ASSERT_EQ(y.data()[q * Dd + r], 0.0f);
        }
    }
    // The prompt rows start after the Q query rows, at offset Q * Dd, and already have the full
    // width, so they are copied in one piece.
    std::copy(y.data() + Q * Dd, y.data() + y.numel(), direct.data());
    EXPECT_TRUE(block_test::close_to_scale(c.c_crossattn, caption, 1e-4));
    EXPECT_TRUE(block_test::close_to_scale(c.c_contexts[0], direct, 1e-4));
}

TEST(MingImage, LongPromptsAndReferencesAreRefused) {
    Ming                m;
    const size_t        template_ids = ids_of(*m.cond->tokenizer, MingImageEmbedder::prompt_text("")).size();
    ConditionerParams   p;
    // With one id per byte, each added letter is one token. Filling up the template's own count to
    // the limit plus one gives 32511 ids, the shortest prompt that must be refused.
    p.text = std::string(size_t(MingImageTE::kMaxPromptTokens) + 1 - template_ids, 'a');
    ASSERT_EQ(ids_of(*m.cond->tokenizer, MingImageEmbedder::prompt_text(p.text)).size(), 32511u);
    dv_test::LogCapture log;
    EXPECT_TRUE(m.cond->get_learned_condition(2, p).empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR, "Ming-Image prompt exceeds the text encoder context length"), 1u);
    // nothing of the sequence's size was built
    EXPECT_EQ(m.cond->text_runner->peak_compute_bytes.size(), 0u);

    // The prompt is short and the picture tiny, so neither size can be the cause: the presence of
    // one picture is enough for the refusal.
    const std::vector<dv::Tensor<float>> one = { seeded({ 8, 8, 3, 1 }, 1) };
    ConditionerParams                    edit;
    edit.text       = "a fox";
    edit.ref_images = &one;
    EXPECT_TRUE(m.cond->get_learned_condition(2, edit).empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR, "Ming-Image currently supports text-to-image only"), 1u);
}

// -- LLaDA-Image --

TEST(LLaDAImage, TemplateAndMask) {
    // Text made up only of spaces, tabs and line ends counts as empty and selects the fallback,
    // which ends in a full stop where the normal template has a colon and the text.
    const std::string fallback = LLaDAImageEmbedder::prompt_text(" \t\n ");
    EXPECT_EQ(fallback, "<role>HUMAN</role> Generate an image.\n<role>ASSISTANT</role>\n<IMAGE1>");
    EXPECT_EQ(fallback.size(), 69u);
    // White space is trimmed at both ends only; the double space inside the prompt has to survive.
    EXPECT_EQ(LLaDAImageEmbedder::prompt_text("  a red  fox \n"),
              "<role>HUMAN</role> Generate an image: a red  fox\n<role>ASSISTANT</role>\n<IMAGE1>");
    // Two prompt positions and 256 queries make 258. Prompt rows see the whole prompt, later
    // tokens included, but no query; query rows see everything. So row 1, column 2 is masked and
    // row 2, column 1 is open.
    const std::vector<float> mask = LLaDAImageEmbedder::attention_mask(2, 256);
    ASSERT_EQ(mask.size(), size_t(258 * 258));
    const float masked = -std::numeric_limits<float>::max() / 4;
    for (int64_t i = 0; i < 258; ++i) {
        for (int64_t j = 0; j < 258; ++j) {
            ASSERT_EQ(mask[size_t(i * 258 + j)], (i < 2 && j >= 2) ? masked : 0.0f) << i << " " << j;
        }
    }
    // The masked value is finite, a quarter of the largest float: 3.402823e38 / 4 = 8.507059e37,
    // with a minus sign. This is unlike the Ming-Image mask, which uses infinity.
    EXPECT_NEAR(masked, -8.507059e37, 1e31);
    try {
        // The weight map is empty too, and still the tokenizer is the cause that gets named, so a
        // user is told about the missing path first.
        LLaDAImageEmbedder(nullptr, TensorStorageMap{}, "text_encoders.llm", "queryformer", "text_projection", "sigvq",
                           nullptr, TokenizerConfig(nullptr));
        FAIL();
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()),
                  "LLaDA-Image requires an external LLaDA2 tokenizer.json; set dv_ctx_params_t::tokenizer");
    }
}

// The parameters are a member because the builders' context holds a pointer to them, and the
// factory test at the end uses them again. The fixture precedes the bench built from it, and the
// conditioner is last so that it is destroyed first.
struct LLaDA {
    LLaDAImageFixture f;
    Bench             b;
    ByteTokenizerFile tok;
    LLaDAImageSizes   sizes;
    std::unique_ptr<LLaDAImageEmbedder> cond;

    dv_ctx_params_t                   params;
    dv::model_builders::RunnerSpec    row;

    explicit LLaDA(bool with_sigvq) : f(fixture()), b(dv_fixture::llada_image_tensors(f, with_sigvq)) {
        const TensorStorageMap & map = b.loader.tensor_storage_map;
        // the builders' row: its class and the four prefixes it hands on
        dv_ctx_params_init(&params);
        dv::model_builders::Context context;
        context.config  = &params;
        context.version = VERSION_LLADA_IMAGE;
        context.tensors = &map;
        // The row is copied into a member, so it stays usable after the local context is gone.
        row             = dv::model_builders::core_runner_specs(context).first;
        EXPECT_EQ(row.cls, "LLaDAImageEmbedder");
        sizes.llm = reduced(map, "text_encoders.llm", LLM::LLMArch::LLADA2_MOE, dv_fixture::llada_image_llm_fixture(f));
        sizes.query_former    = image_te_test::qf_config(f);
        sizes.text_projection = image_te_test::tp_config(f);
        sizes.sigvq           = image_te_test::vq_config(f);
        // The prefixes come from the row and not from literals, so a wrong argument name or a
        // swapped prefix in the builders shows up in the check below or as unmatched tensors.
        cond = std::make_unique<LLaDAImageEmbedder>(b.cpu, map, row.prefix, row.arg("queryformer"),
                                                    row.arg("projection"), row.arg("vq"), b.manager, tok.config, sizes);
        EXPECT_EQ(cond->llm_prefix + " " + cond->query_former_prefix + " " + cond->text_projection_prefix + " " +
                      cond->sigvq_prefix,
                  "text_encoders.llm queryformer text_projection sigvq");
        // This map of tensors hides the member of the same name, which holds the context
        // parameters, until the end of the constructor.
        std::map<std::string, dade_tensor *> params;
        cond->get_param_tensors(params);
        EXPECT_EQ(params.size(), map.size());
        std::vector<DADERunner *> runners = { cond->llm.get(), cond->query_former.get(), cond->text_projection.get() };
        // Without SigVQ tensors in the set the conditioner holds no such runner, and a null
        // pointer must not get into the list to be loaded.
        if (cond->sigvq) {
            runners.push_back(cond->sigvq.get());
        }
        EXPECT_TRUE(b.load(runners, params));
    }
    // SigVQ's Part-size patch over a 4 x 4 position grid: a 1024 x 768
    // request reads the picture at 512 x 384, 32 x 24 patches
    static LLaDAImageFixture fixture() {
        LLaDAImageFixture f;
        f.vq_patch = 16;
        return f;
    }
};

TEST(LLaDAImage, EditConditioningEqualsNumpy) {
    LLaDA                          l(true);
    ASSERT_NE(l.cond->sigvq, nullptr);
    const std::string              prompt = " a red fox ";
    const std::vector<int32_t>     ids    = ids_of(*l.cond->tokenizer, LLaDAImageEmbedder::prompt_text(prompt));
    // The two pictures differ in size and seed, and only the first is given to the numpy
    // reference, so using the second one in any way would break the comparison.
    const std::vector<dv::Tensor<float>> refs_in = { seeded({ 100, 80, 3, 1 }, 4, 0.0f, 1.0f),
                                                     seeded({ 64, 64, 3, 1 }, 5, 0.0f, 1.0f) };
    ConditionerParams p;
    p.text       = prompt;
    p.width      = 1024;
    p.height     = 768;
    p.ref_images = &refs_in;
    const DiffusionCondition c = l.cond->get_learned_condition(2, p);
    // The context covers the prompt tokens followed by the learned queries, hence the sum of the
    // two counts.
    const int64_t            L = int64_t(ids.size()) + l.f.queries;
    ASSERT_EQ(c.c_crossattn.shape(), (std::vector<int64_t>{ l.f.tp_output, L }));
    ASSERT_EQ(c.c_contexts.size(), 1u);
    // Half of 1024 x 768 is 512 x 384, and patches of 16 give 32 * 24 = 768 rows. The number
    // follows the requested size, not the 100 x 80 picture.
    ASSERT_EQ(c.c_contexts[0].shape(), (std::vector<int64_t>{ l.f.vq_prior, 768, 1 }));
    const std::string json = "{\"kind\":\"llada\",\"weights\":\"" + l.b.path + "\",\"config\":{\"llm\":" +
                             llm_json("llada2_moe", *l.sizes.llm) + ",\"qf\":{\"hidden\":" + std::to_string(l.f.width) +
                             ",\"heads\":" + std::to_string(l.f.qf_heads) + ",\"layers\":1,\"queries\":" +
                             std::to_string(l.f.queries) + "},\"tp\":{\"heads\":" + std::to_string(l.f.tp_heads) +
                             ",\"layers\":" + std::to_string(l.f.tp_layers) + "},\"vq\":{\"patch\":16,\"grid\":" +
                             std::to_string(l.f.vq_grid) + ",\"heads\":" + std::to_string(l.f.vq_heads) +
                             ",\"layers\":" + std::to_string(l.f.vq_layers) + "},\"size\":[512,384]},\"ids\":" +
                             ids_json(ids) + ",\"image\":" + tensor_json(refs_in[0]) + "}";
    const auto refs = image_te_test::reference(l.b.dir, json);
    ASSERT_EQ(refs.size(), 1u);
    // Choosing a code is a discrete step: if two codes were almost equally near, rounding alone
    // could pick the other one and change a whole row, far beyond the tolerance. The seed must
    // therefore leave a clear margin.
    ASSERT_GT(refs[0].tensor("gap").data()[0], 5e-5f) << "a near tie between two codes: choose another seed";
    EXPECT_TRUE(block_test::close_to_scale(c.c_crossattn, refs[0].tensor("context"), 1e-4, false));
    EXPECT_TRUE(block_test::close_to_scale(c.c_contexts[0], refs[0].tensor("prior"), 1e-4, false));
    // 768 patches over 16 codes: patches of one code get the very same token
    const dv::Tensor<float> & want  = refs[0].tensor("prior");
    const int64_t             width = l.f.vq_prior;
    // Row i occupies the values from i * width up to (i + 1) * width; copying them out lets two
    // rows be compared exactly with ==.
    const auto                row   = [&](const dv::Tensor<float> & t, int64_t i) {
        return std::vector<float>(t.data() + i * width, t.data() + (i + 1) * width);
    };
    // Wherever the reference repeats its first row, the conditioner must repeat its own bit for
    // bit, with no tolerance. The count makes sure that at least one such pair was found, since
    // otherwise the loop would pass without comparing anything.
    size_t shared = 0;
    for (int64_t i = 1; i < 768; ++i) {
        if (row(want, i) == row(want, 0)) {
            ++shared;
            EXPECT_EQ(row(c.c_contexts[0], i), row(c.c_contexts[0], 0)) << i;
        }
    }
    EXPECT_GT(shared, 0u);

    // a request beyond what the position table covers is refused before the
    // picture is resized
    ConditionerParams big = p;
    // 4098 halves to 2049, one pixel over the 2048 allowed per side, while the height stays valid;
    // this is the smallest even width that is refused.
    big.width             = 2 * 2048 + 2;
    dv_test::LogCapture log;
    EXPECT_TRUE(l.cond->get_learned_condition(2, big).empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR, "LLaDA-Image edit of 4098 x 768 is refused: the reference image is read at half "
                                      "the size, at most 2048 pixels on each side"),
              1u);
}

// The same conditioner is used for both requests: text alone works without SigVQ and yields no
// extra context, and adding a picture to that request turns it into a refusal.
TEST(LLaDAImage, WithoutSigVQOnlyTextToImage) {
    LLaDA l(false);
    EXPECT_EQ(l.cond->sigvq, nullptr);
    ConditionerParams p;
    p.text = "a fox";
    const DiffusionCondition text = l.cond->get_learned_condition(2, p);
    EXPECT_FALSE(text.c_crossattn.empty());
    EXPECT_TRUE(text.c_contexts.empty());
    const std::vector<dv::Tensor<float>> one = { seeded({ 64, 64, 3, 1 }, 4, 0.0f, 1.0f) };
    p.ref_images                             = &one;
    p.width = p.height = 128;
    dv_test::LogCapture log;
    EXPECT_TRUE(l.cond->get_learned_condition(2, p).empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR, "LLaDA-Image editing requires connectors with SigVQ weights"), 1u);

    // a sequence beyond the model's positions is refused before its mask
    ConditionerParams longer;
    // The 16400 letters alone exceed 16384 positions, before the template and the 4 queries are
    // added. The exact token count is taken from the tokenizer so that the expected message need
    // not hard-code the template's length.
    longer.text    = std::string(16400, 'a');
    const size_t n = ids_of(*l.cond->tokenizer, LLaDAImageEmbedder::prompt_text(longer.text)).size();
    EXPECT_TRUE(l.cond->get_learned_condition(2, longer).empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR, "LLaDA-Image prompt of " + std::to_string(n) +
                                          " tokens and 4 queries exceeds the language model's 16384 positions"),
              1u);
}

// Presence is decided by the constructor from names alone, so a catalogue without data is enough
// and nothing is loaded or run.
TEST(LLaDAImage, SigVQPresenceNeedsTheFullStop) {
    ByteTokenizerFile tok;
    dade_backend_t    cpu = dv_backend_cpu_init();
    for (const auto & [name, present] : std::vector<std::pair<std::string, bool>>{ { "sigvqx.a", false },
                                                                                   { "sigvq.a", true } }) {
        SCOPED_TRACE(name);
        LLaDAImageFixture f;
        std::vector<dv_test::CatalogueEntry> entries;
        for (const auto & t : dv_fixture::llada_image_tensors(f, false)) {
            entries.push_back({ t.name, t.ne, t.type });
        }
        // Both names begin with the letters of the prefix, but only sigvq.a goes on with the
        // separator. A plain comparison of the beginning would take sigvqx.a for a SigVQ tensor as
        // well.
        entries.push_back({ name, { 4 } });
        LLaDAImageSizes sizes;
        sizes.llm = reduced(dv_test::catalogue(entries), "text_encoders.llm", LLM::LLMArch::LLADA2_MOE,
                            dv_fixture::llada_image_llm_fixture(f));
        // Both widths are set to that of the tiny language model; left at their full sizes, they
        // would make the constructor refuse before the presence check could be seen.
        sizes.query_former.hidden_size    = f.width;
        sizes.text_projection.hidden_size = f.width;
        LLaDAImageEmbedder c(cpu, dv_test::catalogue(entries), "text_encoders.llm", "queryformer",
                             "text_projection", "sigvq", nullptr, tok.config, sizes);
        EXPECT_EQ(c.sigvq != nullptr, present);
        // widths that differ are refused naming them
        sizes.text_projection.hidden_size = f.width + 8;
        try {
            LLaDAImageEmbedder(cpu, dv_test::catalogue(entries), "text_encoders.llm", "queryformer",
                               "text_projection", "sigvq", nullptr, tok.config, sizes);
            ADD_FAILURE() << "constructed";
        } catch (const std::runtime_error & e) {
            EXPECT_NE(std::string(e.what()).find("32 wide, but its query former is 32 and its text projection 40"),
                      std::string::npos)
                << e.what();
        }

    }
}

// The builders' default factories make both conditioners: over the tiny
// sets they reach the constructors, which refuse the reduced sizes naming
// them (the families' sizes are fixed).
TEST(ImageTEConditioners, DefaultFactoriesReachTheConstructors) {
    struct Case {
        ModelVersion version;
        const char * cls;
        const char * message;
    };
    // Both tiny sets are built, but the first also lends its parameters, manager, backend and
    // tokenizer to the Ming-Image case; the two cases differ only in version and weight map.
    LLaDA             l(false);
    Ming              m;
    // In the LLaDA-Image message 32 is the width of the tiny language model, while 2048 is the
    // fixed width of the other two parts, because no reduced sizes pass through the factory.
    const std::vector<Case> cases = {
        { VERSION_LLADA_IMAGE, "LLaDAImageEmbedder",
          "LLaDA-Image's language model is 32 wide, but its query former is 2048 and its text projection 2048" },
        { VERSION_MING_IMAGE, "MingImageEmbedder", "unsupported Ming-Image text encoder configuration" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.cls);
        const TensorStorageMap & map = c.version == VERSION_MING_IMAGE ? m.b.loader.tensor_storage_map
                                                                       : l.b.loader.tensor_storage_map;
        dv::model_builders::Context context;
        context.config    = &l.params;
        context.version   = c.version;
        context.tensors   = &map;
        context.residency = l.b.manager;
        const dv::model_builders::RunnerSpec spec = dv::model_builders::core_runner_specs(context).first;
        ASSERT_EQ(spec.cls, c.cls);
        const std::map<std::string, std::string> embeddings;
        const dv::model_builders::FactoryCall    call{ spec, context, l.b.cpu, l.tok.config, embeddings };
        try {
            // A class without a registered factory makes at() throw std::out_of_range, which is
            // not a runtime_error. It escapes the handler below and fails the test, so it cannot
            // be mistaken for the expected refusal.
            dv::model_builders::default_factories().conditioners.at(spec.cls)(call);
            ADD_FAILURE() << "constructed";
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

} // namespace test_image_te_conditioners
