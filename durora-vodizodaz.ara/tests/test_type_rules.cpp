// Weight types: parsing of the per-tensor rules text, the test of whether a
// tensor may be converted, the choice of each record's target type by the
// loader (first matching rule, else the weight type), the all-or-nothing
// refusal of a bad pattern, and the stored-type statistics and parameter
// sizes. Catalogues are name-and-shape records without files; expected
// values are worked by hand from the block sizes of the types involved.
#include "model_loader.h"
#include "weight_type_rules.h"
#include "weight_type_rule_error.h"

#include "dv_test_support.h"
#include "support/tensor_catalogue.h"

#include "dade.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace test_type_rules {

using dv_test::LogCapture;

// ne lists the row length first. That is the extent that must divide into whole blocks, so { 320,
// 64 } means 64 rows of 320 elements.
TensorStorage record(const std::string & name, std::vector<int64_t> ne, dade_type type = DADE_TYPE_F32) {
    return dv_test::storage_record({ name, std::move(ne), type });
}

// Records enter the map in the order given, and targets() reads them back in that order.
ModelLoader loader_of(const std::vector<TensorStorage> & records) {
    ModelLoader loader;
    for (const TensorStorage & ts : records) {
        loader.add_tensor_storage(ts);
    }
    return loader;
}

// The expected lists rely on the map iterating in insertion order. In sorted order
// blocks.1.attn.weight would come before time_embed.0.weight and the lists further down would not
// match.
std::vector<dade_type> targets(const ModelLoader & loader) {
    std::vector<dade_type> out;
    for (const auto & kv : loader.tensor_storage_map) {
        out.push_back(kv.second.target_type);
    }
    return out;
}

TEST(TypeRules, ParseKeepsValidPiecesAndReportsTheRest) {
    LogCapture log;
    // Splitting at the commas gives four pieces: a valid rule, an empty one, one without "=", and
    // one whose type name has the wrong case, since only "q5_K" is known.
    const std::vector<TensorTypeRule> rules = parse_tensor_type_rules("attn=q8_0,,foo,ff=q5_k");
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].first, "attn");
    EXPECT_EQ(rules[0].second, DADE_TYPE_Q8_0);
    // Warnings come in the order of the pieces, and the empty piece between two commas is dropped
    // without one.
    EXPECT_EQ(log.at(DV_LOG_WARN), (std::vector<std::string>{ "ignoring invalid quant override \"foo\"",
                                                               "ignoring invalid quant override \"ff=q5_k\"" }));
}

TEST(TypeRules, ParseTypeNames) {
    // pattern and type are read only for accepted pieces; refused rows carry an empty string and
    // DADE_TYPE_COUNT as filler.
    struct Case {
        const char * piece;
        bool         accepted;
        const char * pattern;
        dade_type    type;
    };
    // A piece is split at its first "=". Type names are matched exactly: case counts, spaces are
    // not trimmed, and i32 and f64 are not valid targets. An empty pattern is accepted, while an
    // empty type name is not.
    const Case cases[] = {
        { "ff=q5_K", true, "ff", DADE_TYPE_Q5_K },
        { "=f16", true, "", DADE_TYPE_F16 },
        { "x=f32", true, "x", DADE_TYPE_F32 },
        { "x=bf16", true, "x", DADE_TYPE_BF16 },
        { "x=iq4_xs", true, "x", DADE_TYPE_IQ4_XS },
        { "x=mxfp4", true, "x", DADE_TYPE_MXFP4 },
        { "x=f8_e4m3", true, "x", DADE_TYPE_F8_E4M3 },
        { "x=f8_e5m2", true, "x", DADE_TYPE_F8_E5M2 },
        { "a.b=c=q4_0", false, "", DADE_TYPE_COUNT },  // the type name is "c=q4_0"
        { "x=q8_1", false, "", DADE_TYPE_COUNT },
        { "x=q8_K", false, "", DADE_TYPE_COUNT },
        { "x=i32", false, "", DADE_TYPE_COUNT },
        { "x=f64", false, "", DADE_TYPE_COUNT },
        { "x=Q8_0", false, "", DADE_TYPE_COUNT },
        { "x=", false, "", DADE_TYPE_COUNT },
        { "x= f16", false, "", DADE_TYPE_COUNT },
    };
    for (const Case & c : cases) {
        // The capture is created anew for each piece, so the lines it holds come from this one
        // parse.
        LogCapture log;
        const std::vector<TensorTypeRule> rules = parse_tensor_type_rules(c.piece);
        ASSERT_EQ(rules.size(), c.accepted ? 1u : 0u) << c.piece;
        if (c.accepted) {
            EXPECT_EQ(rules[0].first, c.pattern) << c.piece;
            EXPECT_EQ(rules[0].second, c.type) << c.piece;
            EXPECT_TRUE(log.lines.empty()) << c.piece;
        } else {
            // The warning has to quote the whole piece, not just the type name, so that a user can
            // find it in a long rules text.
            EXPECT_EQ(log.count(DV_LOG_WARN, std::string("ignoring invalid quant override \"") + c.piece + "\""), 1u)
                << c.piece;
        }
    }
}

TEST(TypeRules, ConversionEligibility) {
    // The flag is set by hand because record() takes only name, shape and type. The F16 target in
    // its row accepts any row length and the name is an ordinary one, so neither of those explains
    // the refusal.
    TensorStorage int8 = record("blocks.0.weight", { 320, 64 }, DADE_TYPE_I8);
    int8.is_int8_tensorwise = true;
    // what labels the row in a failure message; several rows share one tensor name, so the name
    // alone would not tell them apart.
    struct Case {
        const char *  what;
        TensorStorage ts;
        dade_type     type;
        bool          convert;
    };
    // Block sizes decide the first rows. Q4_0 packs 32 elements: 320 is 10 blocks, 100 leaves 4
    // over. Q4_K packs 256: 320 leaves 64 over, 512 is 2. From "bias" on, the rows have 320
    // elements and a target they fit, so a refusal comes from the name. "in_bias" converts, which
    // shows that ".bias" must be a whole last part and that a single dimension is no obstacle.
    const Case cases[] = {
        { "whole blocks", record("blocks.0.attn.weight", { 320, 64 }), DADE_TYPE_Q4_0, true },
        { "partial block", record("blocks.0.attn.weight", { 100, 64 }), DADE_TYPE_Q4_0, false },
        { "partial super-block", record("blocks.0.attn.weight", { 320, 64 }), DADE_TYPE_Q4_K, false },
        { "whole super-blocks", record("blocks.0.attn.weight", { 512, 64 }), DADE_TYPE_Q4_K, true },
        { "any row for a float type", record("blocks.0.attn.weight", { 100, 64 }), DADE_TYPE_F16, true },
        { "the type it has", record("blocks.0.attn.weight", { 64 }, DADE_TYPE_Q8_0), DADE_TYPE_Q8_0, true },
        { "no type", record("blocks.0.attn.weight", { 320 }), DADE_TYPE_COUNT, false },
        { "int8 tensorwise", int8, DADE_TYPE_F16, false },
        { "bias", record("blocks.0.attn.bias", { 320 }), DADE_TYPE_Q4_0, false },
        { "bias-like word", record("blocks.0.attn.in_bias", { 320 }), DADE_TYPE_Q4_0, true },
        { "scale", record("blocks.0.norm.scale", { 320 }), DADE_TYPE_F16, false },
        { "weight scale", record("blocks.0.weight_scale", { 320 }), DADE_TYPE_F16, false },
        { "pad token", record("cap_pad_token", { 320 }), DADE_TYPE_F16, false },
        { "image input", record("img_in.weight", { 320, 3 }), DADE_TYPE_Q4_0, false },
        { "text input", record("m.txt_in.weight", { 320, 3 }), DADE_TYPE_Q4_0, false },
        { "time input", record("time_in.in_layer.weight", { 320, 3 }), DADE_TYPE_Q4_0, false },
        { "vector input", record("vector_in.out.weight", { 320, 3 }), DADE_TYPE_Q4_0, false },
        { "guidance input", record("guidance_in.w", { 320, 3 }), DADE_TYPE_Q4_0, false },
        { "final layer", record("final_layer.linear.weight", { 320, 3 }), DADE_TYPE_Q4_0, false },
        { "patch embedder", record("x_embedder.proj.weight", { 320, 3 }), DADE_TYPE_Q4_0, false },
        { "timestep embedder", record("t_embedder.mlp.0.weight", { 320, 3 }), DADE_TYPE_Q4_0, false },
        { "label embedder", record("y_embedder.w", { 320, 3 }), DADE_TYPE_Q4_0, false },
        { "position embedding", record("pos_embed", { 320, 3 }), DADE_TYPE_Q4_0, false },
        { "context embedder", record("context_embedder.weight", { 320, 3 }), DADE_TYPE_Q4_0, false },
        { "time embedding", record("model.diffusion_model.time_embed.0.weight", { 320, 3 }), DADE_TYPE_Q4_0,
          false },
        { "label embedding", record("label_emb.0.0.weight", { 320, 3 }), DADE_TYPE_Q4_0, false },
        { "any embedding", record("te.token_embedding.weight", { 320, 3 }), DADE_TYPE_Q4_0, false },
        { "modulation table", record("blocks.0.scale_shift_table", { 320, 3 }), DADE_TYPE_Q4_0, false },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(tensor_should_be_converted(c.ts, c.type), c.convert) << c.what << ": " << c.ts.name;
    }
}

TEST(TypeRules, WeightTypeAndRulesChooseTargets) {
    // DADE_TYPE_COUNT stands for "none" twice here: as wtype it means no weight type was asked
    // for, in expected it means the record gets no target.
    struct Case {
        const char *           what;
        dade_type              wtype;
        const char *           rules;
        std::vector<dade_type> expected;  // per record below, in catalogue order
    };
    // blocks.0.attn.weight (320), blocks.0.ff.weight (100), time_embed.0.weight
    // (320), blocks.1.attn.weight (512)
    const dade_type NONE = DADE_TYPE_COUNT;
    // A target needs both a choice and an eligible tensor. With "ff=q4_0" over F16, the ff record
    // matches its rule but its 100-wide rows do not fit Q4_0, so it gets nothing, although F16
    // would have fitted. With "blocks\\.1=q4_K,attn=f16", the last record matches both rules and
    // takes the first, its 512 elements being 2 blocks of 256. time_embed is refused by name in
    // every row, even under the empty pattern.
    const Case      cases[] = {
        { "weight type alone", DADE_TYPE_Q4_0, "", { DADE_TYPE_Q4_0, NONE, NONE, DADE_TYPE_Q4_0 } },
        { "no weight type, no rules", NONE, "", { NONE, NONE, NONE, NONE } },
        { "a rule over the weight type", DADE_TYPE_Q4_0, "attn=q8_0", { DADE_TYPE_Q8_0, NONE, NONE, DADE_TYPE_Q8_0 } },
        { "the first matching rule wins", NONE, "blocks\\.1=q4_K,attn=f16",
          { DADE_TYPE_F16, NONE, NONE, DADE_TYPE_Q4_K } },
        { "a matching rule never falls back", DADE_TYPE_F16, "ff=q4_0", { DADE_TYPE_F16, NONE, NONE, DADE_TYPE_F16 } },
        { "an empty pattern matches every name", DADE_TYPE_Q4_0, "=bf16",
          { DADE_TYPE_BF16, DADE_TYPE_BF16, NONE, DADE_TYPE_BF16 } },
        { "one letter: a search", NONE, "k=f16", { DADE_TYPE_F16, DADE_TYPE_F16, NONE, DADE_TYPE_F16 } },
        { "anchored whole name", NONE, "^blocks\\.0\\.attn\\.weight$=f16", { DADE_TYPE_F16, NONE, NONE, NONE } },
        { "skipped pieces leave the rest", NONE, "bad,attn=q8_0,x=nope", { DADE_TYPE_Q8_0, NONE, NONE, DADE_TYPE_Q8_0 } },
    };
    for (const Case & c : cases) {
        // The shapes are chosen to differ in what they allow: 320 fits blocks of 32 only, 100 fits
        // neither block size, and 512 fits both 32 and 256.
        ModelLoader loader = loader_of({ record("blocks.0.attn.weight", { 320, 8 }), record("blocks.0.ff.weight", { 100, 8 }),
                                         record("time_embed.0.weight", { 320, 8 }),
                                         record("blocks.1.attn.weight", { 512, 8 }) });
        // Read after the records are added, so that only the call under test is counted. The
        // counter must rise by exactly one per successful call, even when no record ends up with a
        // target.
        const uint64_t generation = loader.generation;
        loader.set_wtype_override(c.wtype, c.rules);
        EXPECT_EQ(targets(loader), c.expected) << c.what;
        EXPECT_EQ(loader.generation, generation + 1) << c.what;
        EXPECT_EQ(loader.wtype_override, c.wtype) << c.what;
        // The text is kept as given, skipped pieces included, and not rebuilt from the rules that
        // parsed.
        EXPECT_EQ(loader.tensor_type_rules, c.rules) << c.what;
        // Setting again from scratch clears what the last choice set.
        loader.set_wtype_override(DADE_TYPE_COUNT, "");
        // Targets are worked out afresh on each call. If records without a choice were merely left
        // alone, the earlier types would still be here.
        EXPECT_EQ(targets(loader), (std::vector<dade_type>{ NONE, NONE, NONE, NONE })) << c.what;
    }
}

TEST(TypeRules, InvalidPatternChangesNothing) {
    struct Case {
        const char * what;
        std::string  rules;
        std::string  message;
    };
    // One byte over the limit: 1024 + 1 = 1025, the length quoted in the message below.
    const std::string long_pattern(kMaxTensorTypeRulePattern + 1, 'a');
    // Each bad pattern has a valid type name, so it passes the parser and fails only when
    // compiled. The messages are prefixes; what follows the colon is left open. A back-reference
    // is legal in the standard library's default regex grammar, yet it must be refused here.
    const Case        cases[] = {
        // The valid first rule matches the first record, so choosing records
        // one by one would change it before reaching the bad pattern.
        { "unbalanced group", "a\\.=q8_0,(=f16", "invalid tensor type rule pattern '(': " },
        { "bad repetition", "a\\.=q8_0,*x=f16", "invalid tensor type rule pattern '*x': " },
        { "too long", "a\\.=q8_0," + long_pattern + "=f16",
          "tensor type rule pattern of 1025 bytes exceeds the limit of 1024 bytes" },
        { "back-reference", "a\\.=q8_0,(a)\\1=f16", "invalid tensor type rule pattern '(a)\\1': " },
    };
    for (const Case & c : cases) {
        ModelLoader loader = loader_of({ record("a.weight", { 64, 2 }), record("b.weight", { 64, 2 }) });
        // An earlier choice is put in place first: Q4_0 for a.weight and Q5_0 for b.weight. The
        // failing call asks for Q8_0 and F16 instead, so a partial change to either record would
        // show.
        loader.set_wtype_override(DADE_TYPE_Q4_0, "b=q5_0");
        const std::vector<dade_type> before = targets(loader);
        const uint64_t               generation = loader.generation;
        // Capturing starts after the setup call, so the single error line counted below belongs to
        // the refused one.
        LogCapture                   log;
        std::string                  what;
        // If nothing is thrown, what stays empty and the prefix check after the block fails, so no
        // separate failure is needed here.
        try {
            loader.set_wtype_override(DADE_TYPE_F16, c.rules);
        } catch (const std::regex_error & e) {
            what = e.what();
        }
        EXPECT_EQ(what.substr(0, c.message.size()), c.message) << c.what;
        // From here on each part of the loader's state must be as the setup left it: targets,
        // counter, weight type and rules text.
        EXPECT_EQ(targets(loader), before) << c.what;
        EXPECT_EQ(loader.generation, generation) << c.what;
        EXPECT_EQ(loader.wtype_override, DADE_TYPE_Q4_0) << c.what;
        EXPECT_EQ(loader.tensor_type_rules, "b=q5_0") << c.what;
        ASSERT_EQ(log.at(DV_LOG_ERROR).size(), 1u) << c.what;
        // The logged line and the exception carry the same text, so a caller that swallows the
        // exception still leaves the full reason in the log.
        EXPECT_EQ(log.at(DV_LOG_ERROR)[0], what) << c.what;
    }
    // The longest pattern allowed still compiles.
    ModelLoader loader = loader_of({ record(std::string(kMaxTensorTypeRulePattern, 'a'), { 64 }) });
    // Pattern and name are the same run of 1024 letters, so the rule must both compile and match.
    loader.set_wtype_override(DADE_TYPE_COUNT, std::string(kMaxTensorTypeRulePattern, 'a') + "=f16");
    EXPECT_EQ(targets(loader), (std::vector<dade_type>{ DADE_TYPE_F16 }));
}

TEST(TypeRules, NestedPatternsAndLongNames) {
    // A backtracking matcher recurses per character and nesting level: this
    // pattern over a 256-byte name overflows its stack.
    const std::string nested = std::string(300, '(') + "a" + std::string(300, ')') + "*x";
    // The pattern is 300 + 1 + 300 + 2 = 603 bytes, within the length limit. It asks for any run
    // of "a" followed by "x", which this name is from end to end.
    const std::string name   = std::string(255, 'a') + "x";
    ModelLoader       loader = loader_of({ record(name, { 64 }), record("blocks.0.weight", { 64 }) });
    loader.set_wtype_override(DADE_TYPE_COUNT, nested + "=f16");
    // The second record has no "x" in its name and no weight type to fall back on, so it stays
    // without a target.
    EXPECT_EQ(targets(loader), (std::vector<dade_type>{ DADE_TYPE_F16, DADE_TYPE_COUNT }));

    // Names up to the limit are searched; a longer one refuses the rules
    // and changes nothing, while a weight type alone needs no search.
    const std::string longest = "a" + std::string(kMaxTensorTypeRuleName - 2, '.') + "b";
    // The name is 1 + 4094 + 1 = 4096 bytes, and the pattern has to span all of it, from the first
    // letter to the last.
    ModelLoader       fits    = loader_of({ record(longest, { 64 }) });
    fits.set_wtype_override(DADE_TYPE_COUNT, "a.*b=f16");
    EXPECT_EQ(targets(fits), (std::vector<dade_type>{ DADE_TYPE_F16 }));

    // With "c" added the name has 4097 bytes and still contains a match, so length is the only
    // ground for refusing it.
    const std::string too_long = longest + "c";
    // The short name comes first. If lengths were checked record by record while choosing, it
    // would already have turned to F16 when the long one was reached.
    ModelLoader       big      = loader_of({ record("blocks.0.weight", { 64 }), record(too_long, { 64 }) });
    big.set_wtype_override(DADE_TYPE_Q8_0, "");
    EXPECT_EQ(targets(big), (std::vector<dade_type>{ DADE_TYPE_Q8_0, DADE_TYPE_Q8_0 }));
    LogCapture  log;
    std::string what;
    try {
        big.set_wtype_override(DADE_TYPE_F16, "a.*b=f16");
    } catch (const TensorTypeRuleError & e) {
        what = e.what();
    }
    // The message quotes just the first 64 bytes of the name and then dots, which keeps the log
    // line short for a name of thousands of bytes.
    EXPECT_EQ(what, "tensor name of 4097 bytes exceeds the type rules' limit of 4096 bytes: '" + too_long.substr(0, 64) +
                        "...'");
    EXPECT_EQ(log.count(DV_LOG_ERROR, what), 1u);
    EXPECT_EQ(targets(big), (std::vector<dade_type>{ DADE_TYPE_Q8_0, DADE_TYPE_Q8_0 }));
    // The text is still empty from the earlier call with Q8_0, so the refused rules were not
    // stored.
    EXPECT_EQ(big.tensor_type_rules, "");
}

TEST(TypeRules, StatisticsCountLoadedTypesPerComponent) {
    ModelLoader loader = loader_of({
        record("model.diffusion_model.a.weight", { 64 }, DADE_TYPE_Q8_0),
        record("model.diffusion_model.b.weight", { 64 }, DADE_TYPE_F16),
        record("unet.c.weight", { 64 }, DADE_TYPE_F16),
        record("cond_stage_model.transformer.vae.x", { 64 }, DADE_TYPE_F32),
        record("te.text_model.y", { 64 }, DADE_TYPE_BF16),
        record("text_encoders.t5xxl.z", { 64 }, DADE_TYPE_Q8_0),
        record("conditioner.embedders.0.w", { 64 }, DADE_TYPE_F16),
        record("first_stage_model.decoder.w", { 64 }, DADE_TYPE_F32),
        record("other.w", { 64 }, DADE_TYPE_F32),
    });
    // Target types do not count.
    loader.set_wtype_override(DADE_TYPE_Q4_0, "");
    // The nine records split 3 + 3 + 2 + 1. "other.w" belongs to no component and is counted only
    // here.
    const WeightTypeStat all = { { DADE_TYPE_F32, 3 }, { DADE_TYPE_F16, 3 }, { DADE_TYPE_Q8_0, 2 }, { DADE_TYPE_BF16, 1 } };
    EXPECT_EQ(loader.get_wtype_stat(), all);
    const WeightTypeStat cond = { { DADE_TYPE_F32, 1 }, { DADE_TYPE_F16, 1 }, { DADE_TYPE_Q8_0, 1 }, { DADE_TYPE_BF16, 1 } };
    // Four naming schemes count as conditioner: cond_stage_model, te, text_encoders and
    // conditioner, here with one record and one type each.
    EXPECT_EQ(loader.get_conditioner_wtype_stat(), cond);
    const WeightTypeStat diffusion = { { DADE_TYPE_F16, 2 }, { DADE_TYPE_Q8_0, 1 } };
    // Both the "model.diffusion_model." and the "unet." names are counted, giving F16 twice and
    // Q8_0 once.
    EXPECT_EQ(loader.get_diffusion_model_wtype_stat(), diffusion);
    // The text-encoder name holding "vae." counts here too.
    const WeightTypeStat vae = { { DADE_TYPE_F32, 2 } };
    // Components can overlap, so their sums are no check on the total. Here 4 + 3 + 2 is also 9,
    // but only because one record counts twice and "other.w" not at all.
    EXPECT_EQ(loader.get_vae_wtype_stat(), vae);
    EXPECT_TRUE(ModelLoader().get_wtype_stat().empty());
}

TEST(TypeRules, ParamsMemSize) {
    // With no records the sum is 0: the alignment allowance is added per tensor, not once for the
    // whole.
    EXPECT_EQ(ModelLoader().get_params_mem_size(nullptr, DADE_TYPE_Q8_0), 0);
    // Sizes as stored: 64 x 2 x 4 = 512, 64 x 4 = 256 and 48 x 2 x 2 = 192 bytes.
    ModelLoader loader = loader_of({ record("blocks.0.weight", { 64, 2 }, DADE_TYPE_F32),
                                     record("blocks.0.bias", { 64 }, DADE_TYPE_F32),
                                     record("blocks.1.weight", { 48, 2 }, DADE_TYPE_F16) });
    // Rules and target types are not considered.
    loader.set_wtype_override(DADE_TYPE_COUNT, "blocks=f16");
    // As stored: 512 + 256 + 192 bytes, each plus 128 of alignment.
    EXPECT_EQ(loader.get_params_mem_size(nullptr, DADE_TYPE_COUNT), 128 * 3 + 512 + 256 + 192);
    // Q8_0 where allowed: 128 elements = 4 blocks of 34 bytes; the bias and
    // the 48-wide rows stay.
    EXPECT_EQ(loader.get_params_mem_size(nullptr), 128 * 3 + 512 + 256 + 192);
    // Only the first weight shrinks, from 512 to 136 bytes. The bias is refused by name, and a row
    // of 48 is one and a half blocks of 32, so the total falls from 1344 to 968.
    EXPECT_EQ(loader.get_params_mem_size(nullptr, DADE_TYPE_Q8_0), 128 * 3 + 4 * 34 + 256 + 192);
}

} // namespace test_type_rules
