// Flux configuration detection and the stage merge on catalogues of names
// and shapes only (no file, no data): the values each case must give are
// those the weights' names and extents imply, written out per case; the
// refusals must be exceptions that quote the broken condition, never an
// ended process; and the debug and information lines are checked word for
// word.
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "tensor_catalogue.h"

#include "model/diffusion/flux/flux_config.h"

#include <functional>
#include <string>
#include <vector>

namespace test_flux_config {

using dv_test::catalogue;
using dv_test::CatalogueEntry;
using dv_test::LogCapture;
using Flux::FluxConfig;
using Flux::FluxStageSpec;

// Without the trailing dot, as detect_from_weights and apply_stage take it; n() adds the dot when
// it builds a full name.
const std::string P = "model.diffusion_model";

std::string n(const std::string & local) {
    return P + "." + local;
}

// Double blocks [0, d) and single blocks [0, s) with Flux.1's tensors of
// hidden 3072 and 24 heads of 128.
std::vector<CatalogueEntry> flux1_entries(int d, int s) {
    // Extents are listed input width first: txt_in maps a context of 4096 to the hidden width
    // 3072. Detection reads both numbers from this one entry.
    std::vector<CatalogueEntry> e = { { n("img_in.weight"), { 64, 3072 } }, { n("txt_in.weight"), { 4096, 3072 } } };
    for (int i = 0; i < d; ++i) {
        // The 9216 is 3 * 3072 for query, key and value. The key norm in the next entry has the
        // width of one head, so 3072 / 128 gives the 24 heads.
        e.push_back({ n("double_blocks." + std::to_string(i) + ".img_attn.qkv.weight"), { 3072, 9216 } });
        e.push_back({ n("double_blocks." + std::to_string(i) + ".txt_attn.norm.key_norm.scale"), { 128 } });
    }
    for (int j = 0; j < s; ++j) {
        e.push_back({ n("single_blocks." + std::to_string(j) + ".norm.key_norm.scale"), { 128 } });
    }
    return e;
}

// Returns the message of a refusal, or an empty string when fn returns normally, so comparing with
// "" checks that nothing was thrown. Other exception types pass through and fail the test.
std::string what_of(const std::function<void()> & fn) {
    try {
        fn();
    } catch (const std::runtime_error & e) {
        // Converted to a std::string here, while the exception object still exists; the pointer
        // from what() would not outlive the handler.
        return e.what();
    }
    return "";
}

// Each case carries its own check because the cases look at different fields. Fields that a check
// does not mention are left open.
struct DetectCase {
    const char *                          name;
    ModelVersion                          version;
    std::vector<CatalogueEntry>           entries;
    std::function<void(const FluxConfig &)> check;
};

TEST(FluxConfig, DetectionFromNamesAndShapes) {
    std::vector<CatalogueEntry> with_guidance = flux1_entries(19, 38);
    // Guidance is recognised by the presence of this name; flux1_entries leaves it out, so other
    // catalogues built from it detect guidance_embed as false.
    with_guidance.push_back({ n("guidance_in.in_layer.weight"), { 256, 3072 } });
    std::vector<CatalogueEntry> flux2 = {
        { n("txt_in.weight"), { 7680, 3072 } },
        { n("double_blocks.0.txt_attn.norm.key_norm.scale"), { 128 } },
        { n("double_blocks.0.img_attn.norm.key_norm.scale"), { 128 } },
        { n("single_blocks.0.norm.key_norm.scale"), { 128 } },
    };
    const std::vector<DetectCase> cases = {
        { "flux1_19_double_38_single", VERSION_FLUX, with_guidance,
          [](const FluxConfig & c) {
              // The depth is the highest block number plus one, so blocks 0 to 18 give 19.
              EXPECT_EQ(c.depth, 19);
              EXPECT_EQ(c.depth_single_blocks, 38);
              EXPECT_TRUE(c.guidance_embed);
              EXPECT_EQ(c.hidden_size, 3072);
              EXPECT_EQ(c.context_in_dim, 4096);
              EXPECT_EQ(c.num_heads, 24);
              EXPECT_FALSE(c.is_chroma);
          } },
        { "highest_double_block_7", VERSION_FLUX, { { n("double_blocks.7.img_attn.qkv.weight"), { 3072, 9216 } } },
          [](const FluxConfig & c) {
              // Block 7 alone gives 7 + 1 = 8. Gaps are accepted, as the number found counts and
              // not how many blocks there are.
              EXPECT_EQ(c.depth, 8);
              EXPECT_EQ(c.depth_single_blocks, 0);
              EXPECT_FALSE(c.guidance_embed);
              EXPECT_EQ(c.num_heads, 24);  // no key norm: the start value stays
          } },
        { "flux2_widths_and_heads", VERSION_FLUX2, flux2,
          [](const FluxConfig & c) {
              // The version by itself starts from 4096, as VersionAdjustments shows, so 7680 can
              // have come from nothing but the extents of txt_in.weight.
              EXPECT_EQ(c.context_in_dim, 7680);
              EXPECT_EQ(c.hidden_size, 3072);
              EXPECT_EQ(c.num_heads, 24);
              EXPECT_EQ(c.patch_size, 1);
              EXPECT_EQ(c.axes_dim, (std::vector<int32_t>{ 32, 32, 32, 32 }));
              // The four axes of 32 add up to 128, the head width that the key norms of this
              // catalogue give.
              EXPECT_EQ(c.axes_dim_sum, 128);
              EXPECT_EQ(c.depth, 1);
              EXPECT_EQ(c.depth_single_blocks, 1);
          } },
        { "radiance_kernel_16_patch_16", VERSION_CHROMA_RADIANCE, { { n("img_in_patch.weight"), { 16, 16, 3, 3072 } } },
          [](const FluxConfig & c) {
              // The kernel equals the patch size of 16, so the patch is real. In the two cases
              // that follow the kernel is half the patch size: 8 for 16, and 16 for the 32 that
              // the marker asks for.
              EXPECT_EQ(c.patch_size, 16);
              EXPECT_FALSE(c.fake_x2_patch);
              EXPECT_EQ(c.in_channels, 3);
          } },
        { "radiance_kernel_8_patch_16", VERSION_CHROMA_RADIANCE, { { n("img_in_patch.weight"), { 8, 8, 3, 3072 } } },
          [](const FluxConfig & c) {
              EXPECT_EQ(c.patch_size, 16);
              EXPECT_TRUE(c.fake_x2_patch);
          } },
        { "radiance_kernel_16_marker_32", VERSION_CHROMA_RADIANCE,
          { { n("img_in_patch.weight"), { 16, 16, 3, 3072 } }, { n("__32x32__"), {} } },
          [](const FluxConfig & c) {
              // The marker entry has no extents; its name alone raises the patch size from 16 to
              // 32, and the kernel of 16 then passes as 32 / 2.
              EXPECT_EQ(c.patch_size, 32);
              EXPECT_TRUE(c.fake_x2_patch);
          } },
        { "double_blocks_without_digits", VERSION_FLUX, { { n("double_blocks.x.weight"), { 4 } } },
          [](const FluxConfig & c) { EXPECT_EQ(c.depth, 1); } },
        { "other_prefix_ignored", VERSION_FLUX,
          { { "first_stage_model.double_blocks.30.w", { 4 } }, { "cond.txt_in.weight", { 7, 9 } },
            { n("single_blocks.2.w"), { 4 } } },
          [](const FluxConfig & c) {
              // Block 30 and the 7 x 9 txt_in lie under other prefixes. Had they been read, the
              // depth would be 31 and the context width 7; instead both keep their start values,
              // while single block 2 gives 3.
              EXPECT_EQ(c.depth, 0);
              EXPECT_EQ(c.depth_single_blocks, 3);
              EXPECT_EQ(c.context_in_dim, 4096);
          } },
        { "head_size_from_any_key_norm", VERSION_FLUX,
          { { n("txt_in.weight"), { 4096, 3072 } }, { n("double_blocks.3.img_attn.norm.key_norm.scale"), { 64 } } },
          [](const FluxConfig & c) { EXPECT_EQ(c.num_heads, 48); } },
        { "chroma_pulid_x0_markers", VERSION_FLUX,
          { { n("distilled_guidance_layer.in_proj.weight"), { 64, 5120 } }, { n("pulid_ca.0.to_q.weight"), { 3072, 2048 } },
            { n("__x0__"), {} } },
          [](const FluxConfig & c) {
              // The version passed is plain VERSION_FLUX, so Chroma is recognised by the weights'
              // names and not by the version.
              EXPECT_TRUE(c.is_chroma);
              EXPECT_TRUE(c.pulid_enabled);
              EXPECT_TRUE(c.x0_prediction);
          } },
        { "block_number_1023_allowed", VERSION_FLUX, { { n("single_blocks.1023.w"), { 4 } } },
          [](const FluxConfig & c) { EXPECT_EQ(c.depth_single_blocks, 1024); } },
    };
    for (const DetectCase & dc : cases) {
        SCOPED_TRACE(dc.name);
        // A refusal here would leave the loop as an exception, so the remaining cases would not
        // run; the trace above names the case when a check fails.
        dc.check(FluxConfig::detect_from_weights(catalogue(dc.entries), P, dc.version));
    }
}

// What the version alone decides, one row for each version. Values that follow from shared are not
// repeated in the rows but checked in the two branches of the loop.
struct VersionCase {
    ModelVersion version;
    int64_t      in_channels;
    int64_t      out_channels;
    int32_t      patch;
    int64_t      vector_in;
    int64_t      context;
    bool         shared;
    // For versions without shared modulation this is matched against text_input_norm && yak_mlp,
    // so false states that the two are not both on.
    bool         flag;  // the version's own switch (see the check)
};

TEST(FluxConfig, VersionAdjustments) {
    const std::vector<VersionCase> cases = {
        { VERSION_FLUX, 64, 64, 2, 768, 4096, false, false },
        { VERSION_FLUX_FILL, 384, 64, 2, 768, 4096, false, false },
        { VERSION_FLUX_CONTROL, 128, 64, 2, 768, 4096, false, false },
        { VERSION_FLEX_2, 196, 64, 2, 768, 4096, false, false },
        { VERSION_CHROMA_RADIANCE, 3, 64, 16, 768, 4096, false, false },
        { VERSION_FLUX2, 128, 128, 1, 0, 4096, true, true },
        { VERSION_FLUX2_KLEIN, 128, 128, 1, 0, 4096, true, true },
        { VERSION_OVIS_IMAGE, 64, 64, 2, 0, 4096, false, true },
        { VERSION_LONGCAT_IMAGE, 64, 64, 2, 0, 3584, false, false },
        { VERSION_SEFI_IMAGE, 144, 144, 1, 0, 4096, true, true },
    };
    for (const VersionCase & vc : cases) {
        SCOPED_TRACE(model_version_to_str[vc.version]);
        // An empty catalogue leaves nothing to detect, so the values come from the version or from
        // the detection start. Radiance passes too: its kernel check needs a patch embedding to
        // look at.
        const FluxConfig c = FluxConfig::detect_from_weights(TensorStorageMap(), P, vc.version);
        EXPECT_EQ(c.version, vc.version);
        EXPECT_EQ(c.in_channels, vc.in_channels);
        EXPECT_EQ(c.out_channels, vc.out_channels);
        EXPECT_EQ(c.patch_size, vc.patch);
        EXPECT_EQ(c.vector_in_dim, vc.vector_in);
        EXPECT_EQ(c.context_in_dim, vc.context);
        EXPECT_EQ(c.shared_modulation, vc.shared);
        // Zero blocks and no guidance are where detection starts, whatever the version; the
        // weights' names raise them.
        EXPECT_EQ(c.depth, 0);
        EXPECT_FALSE(c.guidance_embed);
        // Shared modulation stands for the whole Flux.2 family here. A new version in the table
        // with shared set must also meet the MLP, rotary and bias values of this branch.
        if (vc.shared) {  // the Flux.2 set
            EXPECT_FLOAT_EQ(c.mlp_ratio, 3.0f);
            EXPECT_EQ(c.rope_theta, 2000);
            EXPECT_EQ(c.axes_dim_sum, 128);
            EXPECT_FALSE(c.qkv_bias);
            EXPECT_TRUE(c.no_linear_bias);
            EXPECT_FLOAT_EQ(c.ref_position_scale, 10.0f);
            EXPECT_TRUE(c.silu_gated_mlp);
            EXPECT_EQ(c.dual_timestep, vc.version == VERSION_SEFI_IMAGE);
        } else {
            EXPECT_FLOAT_EQ(c.mlp_ratio, 4.0f);
            EXPECT_EQ(c.rope_theta, 10000);
            EXPECT_EQ(c.axes_dim, (std::vector<int32_t>{ 16, 56, 56 }));
            EXPECT_TRUE(c.qkv_bias);
            EXPECT_FALSE(c.no_linear_bias);
            EXPECT_EQ(c.text_input_norm && c.yak_mlp, vc.flag);
        }
    }
    // the placeholder's member values differ from the detection start
    const FluxConfig placeholder;
    EXPECT_EQ(placeholder.version, VERSION_FLUX);
    EXPECT_EQ(placeholder.depth, 19);
    EXPECT_EQ(placeholder.depth_single_blocks, 38);
    EXPECT_TRUE(placeholder.guidance_embed);
}

TEST(FluxConfig, DetectionRefusals) {
    struct Case {
        const char *                name;
        ModelVersion                version;
        std::vector<CatalogueEntry> entries;
        std::string                 message;
    };
    // Each message quotes the condition and then the offending numbers. Kernel 12 is neither 16
    // nor half of it; 3000 % 128 leaves 56. The twenty-digit block number exceeds a 64-bit
    // integer, so it has to be refused without wrapping to a small value, and the message quotes
    // the name instead of a parsed number.
    const std::vector<Case> cases = {
        { "radiance_kernel_12", VERSION_CHROMA_RADIANCE, { { n("img_in_patch.weight"), { 12, 12, 3, 3072 } } },
          "flux: the radiance patch embedding: config.patch_size == 2 * actual_radiance_patch_size does not hold "
          "(patch size 16, kernel 12)" },
        { "double_block_1024", VERSION_FLUX, { { n("double_blocks.1024.w"), { 4 } } },
          "flux: block number in 'model.diffusion_model.double_blocks.1024.w': block < 1024 does not hold (a model "
          "holds at most 1024 blocks of a kind)" },
        { "width_not_whole_heads", VERSION_FLUX,
          { { n("txt_in.weight"), { 4096, 3000 } }, { n("single_blocks.0.norm.key_norm.scale"), { 128 } } },
          "flux: the attention heads: hidden_size % head_dim == 0 && hidden_size >= head_dim does not hold (hidden "
          "3000, head width 128)" },
        { "width_below_one_head", VERSION_FLUX,
          { { n("txt_in.weight"), { 4096, 64 } }, { n("single_blocks.0.norm.key_norm.scale"), { 128 } } },
          "flux: the attention heads: hidden_size % head_dim == 0 && hidden_size >= head_dim does not hold (hidden "
          "64, head width 128)" },
        { "single_block_of_many_digits", VERSION_FLUX, { { n("single_blocks.99999999999999999999.w"), { 4 } } },
          "flux: block number in 'model.diffusion_model.single_blocks.99999999999999999999.w': block < 1024 does not "
          "hold (a model holds at most 1024 blocks of a kind)" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // Full equality covers the wording and also the case that nothing is thrown, where what_of
        // gives an empty string.
        EXPECT_EQ(what_of([&] { FluxConfig::detect_from_weights(catalogue(c.entries), P, c.version); }), c.message);
    }
}

TEST(FluxConfig, DetectionDebugLines) {
    // 2 double and 3 single blocks without guidance, plus a kernel of 8 against the Radiance patch
    // size of 16 and the x0 marker, so that each optional debug line appears once.
    std::vector<CatalogueEntry> e = flux1_entries(2, 3);
    e.push_back({ n("img_in_patch.weight"), { 8, 8, 3, 3072 } });
    e.push_back({ n("__x0__"), {} });
    // Created right before the call, since it gathers what is logged while it exists.
    LogCapture log;
    FluxConfig::detect_from_weights(catalogue(e), P, VERSION_CHROMA_RADIANCE);
    // Compares the whole list, so an additional debug line or another order fails as well. The
    // summary has to come last, after the values it prints are settled.
    EXPECT_EQ(log.at(DV_LOG_DEBUG),
              (std::vector<std::string>{ "actual radiance patch size: 8", "using x0 prediction", "using fake x2 patch size",
                                         "flux: depth = 2, depth_single_blocks = 3, guidance_embed = false, "
                                         "context_in_dim = 4096, hidden_size = 3072, num_heads = 24" }));
}

// -- the stage merge --

FluxStageSpec stage_of(int depth, int single, int db, int de, int sb, int se, bool groups, int64_t hidden = 3072,
                       int64_t context = 4096) {
    // Ranges are half-open: stage_of(19, 38, 0, 10, 0, 0, false) declares double blocks 0 to 9 of
    // 19 and no single block. The one groups argument sets all three ownership flags together, and
    // the default widths are those of flux1_entries.
    FluxStageSpec s;
    s.enabled             = true;
    s.depth               = depth;
    s.depth_single_blocks = single;
    s.double_begin        = db;
    s.double_end          = de;
    s.single_begin        = sb;
    s.single_end          = se;
    s.owns_embedders      = groups;
    s.owns_modulation     = groups;
    s.owns_head           = groups;
    s.hidden_size         = hidden;
    s.context_in_dim      = context;
    return s;
}

// A shard holding double blocks [0, 10) and nothing else.
TensorStorageMap shard() {
    // Holds key norms, from which the head width of 128 follows, but no txt_in.weight, so the
    // hidden and context widths have to come from the declaration.
    std::vector<CatalogueEntry> e;
    for (int i = 0; i < 10; ++i) {
        e.push_back({ n("double_blocks." + std::to_string(i) + ".txt_attn.norm.key_norm.scale"), { 128 } });
    }
    return catalogue(e);
}

TEST(FluxStageMerge, DeclarationTakenOverAndChecked) {
    const TensorStorageMap map = shard();
    FluxConfig             c   = FluxConfig::detect_from_weights(map, P, VERSION_FLUX2_KLEIN);
    // Detection sees just the shard's blocks, 9 + 1 = 10. The merge below replaces this with the
    // declared depth of the whole model.
    EXPECT_EQ(c.depth, 10);
    // no txt_in.weight: the widths are not compared with the start values
    LogCapture log;
    // The widths 2048 and 1024 differ from the usual ones on purpose: if the merge kept the
    // detected values, the checks below would show it.
    Flux::apply_stage(c, stage_of(19, 38, 0, 10, 0, 0, false, 2048, 1024), map, P);
    EXPECT_EQ(c.depth, 19);
    EXPECT_EQ(c.depth_single_blocks, 38);
    EXPECT_EQ(c.hidden_size, 2048);
    EXPECT_EQ(c.context_in_dim, 1024);
    // Worked out anew from the declared width and the shard's key norm: 2048 / 128 = 16. Keeping
    // the head count found by detection would no longer fit the width.
    EXPECT_EQ(c.num_heads, 16);
    EXPECT_TRUE(c.stage.enabled);
    EXPECT_EQ(c.stage.double_end, 10);
    EXPECT_EQ(log.at(DV_LOG_INFO), (std::vector<std::string>{
                                       "flux stage: double [0,10) single [0,0) embedders=no modulation=no head=no" }));
}

TEST(FluxStageMerge, RefusalsQuoteTheCondition) {
    // Has a txt_in.weight, unlike shard(), so the merge has real widths of 3072 and 4096 to
    // compare the declared ones with.
    const TensorStorageMap with_txt_in = [] {
        auto e = flux1_entries(2, 2);
        return catalogue(e);
    }();
    struct Case {
        const char *         name;
        TensorStorageMap     map;
        // Changes the detected config before the merge. The Chroma and PuLID cases use it to set a
        // flag that the shard's names do not give.
        std::function<void(FluxConfig &)> edit;
        FluxStageSpec        stage;
        std::string          message;
    };
    auto none = [](FluxConfig &) {};
    FluxStageSpec mixed = stage_of(19, 38, 0, 2, 0, 0, true);
    // stage_of sets the three flags alike, so this one is cleared by hand to get embedders without
    // modulation.
    mixed.owns_modulation = false;
    // The messages also pin the order of the checks. With depth 0 the shard's 10 blocks would
    // break the depth comparison too, yet the stage's own values are reported first. In
    // depth_below_weights, block 9 needs a depth of 10, one more than declared. In no_key_norm the
    // stage is refused although plain detection accepts such weights and keeps its start value of
    // 24 heads.
    const std::vector<Case> cases = {
        { "depth_below_weights", shard(), none, stage_of(9, 0, 0, 9, 0, 0, false),
          "flux stage: config.depth <= stage.depth does not hold (the weights hold double block 9, declared depth 9)" },
        { "declared_hidden_differs", with_txt_in, none, stage_of(19, 38, 0, 2, 0, 2, true, 2048),
          "flux stage: config.hidden_size == stage.hidden_size does not hold (weights 3072, declared 2048)" },
        { "declared_context_differs", with_txt_in, none, stage_of(19, 38, 0, 2, 0, 2, true, 3072, 7680),
          "flux stage: config.context_in_dim == stage.context_in_dim does not hold (weights 4096, declared 7680)" },
        { "chroma", shard(), [](FluxConfig & c) { c.is_chroma = true; }, stage_of(19, 38, 0, 10, 0, 0, false),
          "flux stage: !config.is_chroma does not hold (Chroma weights cannot run as stages)" },
        { "pulid", shard(), [](FluxConfig & c) { c.pulid_enabled = true; }, stage_of(19, 38, 0, 10, 0, 0, false),
          "flux stage: !config.pulid_enabled does not hold (PuLID weights cannot run as stages)" },
        { "embedders_without_modulation", shard(), none, mixed,
          "flux stage: stage.owns_embedders == stage.owns_modulation does not hold (embedders owned, modulation not "
          "owned)" },
        { "zero_depth", shard(), none, stage_of(0, 38, 0, 0, 0, 0, false),
          "flux stage: stage.depth > 0 && stage.depth_single_blocks >= 0 does not hold (depth 0, single blocks 38)" },
        { "double_range_past_depth", shard(), none, stage_of(19, 38, 0, 20, 0, 0, false),
          "flux stage: stage.double_begin >= 0 && stage.double_end <= stage.depth does not hold (double [0,20) of 19)" },
        { "single_range_reversed", shard(), none, stage_of(19, 38, 0, 10, 5, 3, false),
          "flux stage: stage.single_begin <= stage.single_end does not hold (single [5,3) of 38)" },
        { "no_width", shard(), none, stage_of(19, 38, 0, 10, 0, 0, false, 0),
          "flux stage: stage.hidden_size > 0 && stage.context_in_dim > 0 does not hold (hidden 0, context 4096)" },
        { "too_many_blocks", shard(), none, stage_of(2000, 38, 0, 10, 0, 0, false),
          "flux stage: stage.depth <= 1024 && stage.depth_single_blocks <= 1024 does not hold (depth 2000, single "
          "blocks 38)" },
        { "declared_width_not_whole_heads", shard(), none, stage_of(19, 38, 0, 10, 0, 0, false, 3000),
          "flux: the attention heads: hidden_size % head_dim == 0 && hidden_size >= head_dim does not hold (hidden "
          "3000, head width 128)" },
        { "no_key_norm", catalogue({ { n("double_blocks.3.img_attn.qkv.weight"), { 3072, 9216 } } }), none,
          stage_of(19, 38, 0, 10, 0, 0, false),
          "flux stage: head_dim > 0 does not hold (no norm.key_norm.scale tensor under model.diffusion_model)" },
    };
    for (const Case & cs : cases) {
        SCOPED_TRACE(cs.name);
        // Detected afresh for each case, so nothing a refused merge may have changed reaches the
        // next one.
        FluxConfig c = FluxConfig::detect_from_weights(cs.map, P, VERSION_FLUX2_KLEIN);
        // Has to follow detection, which returns a new config, and precede the merge that judges
        // the flag.
        cs.edit(c);
        EXPECT_EQ(what_of([&] { Flux::apply_stage(c, cs.stage, cs.map, P); }), cs.message);
    }
}

TEST(FluxStageMerge, DisabledStageHoldsTheWholeModel) {
    const TensorStorageMap map = catalogue(flux1_entries(19, 38));
    FluxConfig             c   = FluxConfig::detect_from_weights(map, P, VERSION_FLUX);
    c.is_chroma                = true;  // would be refused by an enabled stage
    // Not enabled, so the negative depth, reversed range and missing head below have to be ignored
    // rather than refused. Each of them differs from the value expected afterwards, which shows
    // that the merge overwrites them.
    FluxStageSpec garbage;
    garbage.depth        = -5;
    garbage.double_begin = 40;
    garbage.double_end   = 3;
    garbage.hidden_size  = -1;
    garbage.owns_head    = false;
    LogCapture log;
    EXPECT_EQ(what_of([&] { Flux::apply_stage(c, garbage, map, P); }), "");
    EXPECT_FALSE(c.stage.enabled);
    // With the stage disabled the data runs the other way: the stage is filled from the config, so
    // later code can read ranges and ownership without asking whether stages are in use.
    EXPECT_EQ(c.stage.depth, 19);
    EXPECT_EQ(c.stage.depth_single_blocks, 38);
    EXPECT_EQ(c.stage.double_begin, 0);
    EXPECT_EQ(c.stage.double_end, 19);
    EXPECT_EQ(c.stage.single_begin, 0);
    EXPECT_EQ(c.stage.single_end, 38);
    EXPECT_TRUE(c.stage.owns_embedders && c.stage.owns_modulation && c.stage.owns_head);
    EXPECT_EQ(c.stage.hidden_size, 3072);
    EXPECT_EQ(c.stage.context_in_dim, 4096);
    // The stage summary is logged for enabled stages; a whole model adds no information line.
    EXPECT_TRUE(log.at(DV_LOG_INFO).empty());
}

} // namespace test_flux_config
