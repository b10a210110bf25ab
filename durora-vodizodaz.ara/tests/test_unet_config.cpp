// UNet configuration detection over catalogues of names and shapes without
// data: the fifteen version presets as one table transcribed from the
// preset table, each tensor probe overriding what came before in its order,
// the debug line, and the refusals of configurations no block tree can be
// built from.

#include "model/diffusion/unet/unet_config.h"

#include "dv_test_support.h"
#include "support/tensor_catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_unet_config {

using dv_test::catalogue;
using dv_test::CatalogueEntry;

// Runs UNetConfig::detect_from_weights on catalogues of tensor names and shapes and compares the
// returned fields, then feeds such configurations to unet_heads and unet_config_problem. An empty
// catalogue shows the values a version brings by itself, and a tensor with telling dimensions
// shows which field it feeds. Shapes put the input width before the output width: [kw, kh, in,
// out] for a convolution, [in, out] for a linear weight. Each detection returns a new
// configuration, so a variable reused within a test carries nothing over from the call before.
const std::string P = "model.diffusion_model";
// Must stay below P: namespace-scope strings in one source file are initialised in the order they
// are defined. Detection receives P without the dot, while the tensor names are built with D.
const std::string D = P + ".";

// One row per version, filled by position. Neighbouring fields share types, so two swapped numbers
// in a row still compile and show up only as a failed comparison. In each row one of heads and
// head_ch is -1, meaning that the other one decides the split: 8 heads of whatever width results,
// or heads of 64 channels.
struct Preset {
    ModelVersion         version;
    int32_t              in, out, res_blocks;
    std::vector<int32_t> factors, multipliers, depths;
    int32_t              heads, head_ch, context;
    bool                 linear, tiny;
    int32_t              adm;
};

TEST(UNetConfig, PresetsOfEveryVersion) {
    // The vectors are compared whole, so order and length count: { 1, 2, 4 } would not match f3.
    const std::vector<int32_t> f3 = { 4, 2, 1 }, f2 = { 4, 2 }, m4 = { 1, 2, 4, 4 }, m3 = { 1, 2, 4 };
    // d1 has four entries and also serves the tiny versions, whose m3 has three levels; with no
    // tensors to read, their fourth depth is expected to stay.
    const std::vector<int32_t> d1 = { 1, 1, 1, 1 }, dxl = { 1, 2, 10 };
    const std::vector<Preset>  presets = {
        { VERSION_SD1, 4, 4, 2, f3, m4, d1, 8, -1, 768, false, false, 2816 },
        { VERSION_SD1_INPAINT, 9, 4, 2, f3, m4, d1, 8, -1, 768, false, false, 2816 },
        { VERSION_SD1_PIX2PIX, 8, 4, 2, f3, m4, d1, 8, -1, 768, false, false, 2816 },
        { VERSION_SD1_TINY_UNET, 4, 4, 1, f3, m3, d1, 8, -1, 768, false, true, 2816 },
        { VERSION_SD2, 4, 4, 2, f3, m4, d1, -1, 64, 1024, true, false, 2816 },
        { VERSION_SD2_INPAINT, 9, 4, 2, f3, m4, d1, -1, 64, 1024, true, false, 2816 },
        { VERSION_SD2_TINY_UNET, 4, 4, 1, f3, m3, d1, -1, 64, 1024, true, true, 2816 },
        { VERSION_SDXS_512_DS, 4, 4, 1, f2, m3, d1, 8, -1, 768, false, true, 2816 },
        { VERSION_SDXS_09, 4, 4, 1, f3, m3, d1, -1, 64, 1024, true, true, 2816 },
        { VERSION_SDXL, 4, 4, 2, f2, m3, dxl, -1, 64, 2048, true, false, 2816 },
        { VERSION_SDXL_INPAINT, 9, 4, 2, f2, m3, dxl, -1, 64, 2048, true, false, 2816 },
        { VERSION_SDXL_PIX2PIX, 8, 4, 2, f2, m3, dxl, -1, 64, 2048, true, false, 2816 },
        { VERSION_SDXL_VEGA, 4, 4, 2, f2, m3, { 1, 1, 2 }, -1, 64, 2048, true, false, 2816 },
        { VERSION_SDXL_SSD1B, 4, 4, 2, f2, m3, dxl, -1, 64, 2048, true, false, 2816 },
        { VERSION_SVD, 8, 4, 2, f3, m4, d1, -1, 64, 1024, true, false, 768 },
    };
    // Keeps a row from being dropped unnoticed, since the loop below checks just the versions
    // listed.
    ASSERT_EQ(presets.size(), 15u);
    const TensorStorageMap empty;
    for (const Preset & p : presets) {
        SCOPED_TRACE(model_version_to_str[p.version]);
        const UNetConfig c = UNetConfig::detect_from_weights(empty, P, p.version);
        EXPECT_EQ(c.version, p.version);
        EXPECT_EQ(c.in_channels, p.in);
        EXPECT_EQ(c.out_channels, p.out);
        EXPECT_EQ(c.num_res_blocks, p.res_blocks);
        EXPECT_EQ(c.attention_factors, p.factors);
        EXPECT_EQ(c.channel_multipliers, p.multipliers);
        EXPECT_EQ(c.transformer_depths, p.depths);
        EXPECT_EQ(c.num_heads, p.heads);
        EXPECT_EQ(c.num_head_channels, p.head_ch);
        EXPECT_EQ(c.context_dim, p.context);
        EXPECT_EQ(c.linear_projection, p.linear);
        EXPECT_EQ(c.tiny_unet, p.tiny);
        EXPECT_EQ(c.adm_in_channels, p.adm);
        // From here on the expected values are the same for each row, so they are constants and
        // not columns; 1280 is 4 * 320.
        EXPECT_EQ(c.time_embed_dim, 1280);
        EXPECT_EQ(c.model_channels, 320);
        EXPECT_FALSE(c.has_motion_module);
        EXPECT_FALSE(c.motion_module_has_mid_block);
    }
}

// Both probe names are kept without the prefix so that tests can use them under D or bare.
const std::string kDownProbe = "motion_module.down_blocks.0.motion_modules.0.temporal_transformer.proj_in.weight";
const std::string kMidProbe  = "motion_module.mid_block.motion_modules.0.temporal_transformer.proj_in.weight";

TEST(UNetConfig, ProbesOverrideInTheirOrder) {
    // weights win over the preset
    UNetConfig c = UNetConfig::detect_from_weights(catalogue({ { D + "input_blocks.0.0.weight", { 3, 3, 9, 64 } } }),
                                                   P, VERSION_SD1);
    // The shape { 3, 3, 9, 64 } gives 9 inputs in place of SD 1.x's 4, and 64 model channels. With
    // no time_embed tensor present the embedding width follows from these: 4 * 64 = 256.
    EXPECT_EQ(c.in_channels, 9);
    EXPECT_EQ(c.model_channels, 64);
    EXPECT_EQ(c.time_embed_dim, 256);

    // time_embed over input_blocks, label_emb over both
    const CatalogueEntry in_conv = { D + "input_blocks.0.0.weight", { 3, 3, 4, 64 } };
    // 200 is deliberately not 4 * 48 = 192, so a width derived from model_channels cannot pass for
    // one read from the tensor. The 300 of label0 differs from both.
    const CatalogueEntry time0   = { D + "time_embed.0.weight", { 48, 200 } };
    const CatalogueEntry label0  = { D + "label_emb.0.0.weight", { 96, 300 } };
    c = UNetConfig::detect_from_weights(catalogue({ in_conv, time0 }), P, VERSION_SDXL);
    EXPECT_EQ(c.model_channels, 48);
    EXPECT_EQ(c.time_embed_dim, 200);
    EXPECT_EQ(c.adm_in_channels, 2816);  // no label tensor: the preset stays
    // The tensors are listed in the reverse of the order in which they take effect, so the outcome
    // must not depend on their place in the catalogue. The label tensor sets the embedding width
    // to 300 and the label width to 96, but leaves model_channels at the 48 of time0.
    c = UNetConfig::detect_from_weights(catalogue({ label0, time0, in_conv }), P, VERSION_SDXL);
    EXPECT_EQ(c.model_channels, 48);
    EXPECT_EQ(c.time_embed_dim, 300);
    EXPECT_EQ(c.adm_in_channels, 96);
    // SVD is the row whose label width is not 2816, which shows that the value kept is the
    // version's own.
    EXPECT_EQ(UNetConfig::detect_from_weights(TensorStorageMap{}, P, VERSION_SVD).adm_in_channels, 768);

    // a probe of another rank is ignored
    c = UNetConfig::detect_from_weights(
        catalogue({ { D + "input_blocks.0.0.weight", { 4, 64 } }, { D + "out.2.weight", { 64, 3 } } }), P, VERSION_SD1);
    // Had the two-dimensional shapes been read, 64 would replace 320 and the output count would no
    // longer be 4.
    EXPECT_EQ(c.in_channels, 4);
    EXPECT_EQ(c.model_channels, 320);
    EXPECT_EQ(c.out_channels, 4);
    c = UNetConfig::detect_from_weights(catalogue({ { D + "out.2.weight", { 3, 3, 64, 8 } } }), P, VERSION_SD1);
    // The output count is the last dimension of the four; the 64 before it is the input width.
    EXPECT_EQ(c.out_channels, 8);
}

TEST(UNetConfig, ContextWidthFromTheFirstTwoDimensionalKeyProjection) {
    struct Case {
        const char *                name;
        std::vector<CatalogueEntry> tensors;
        int32_t                     want;
    };
    const std::vector<Case> cases = {
        { "first in map order",
          { { D + "output_blocks.3.1.transformer_blocks.0.attn2.to_k.weight", { 40, 64 } },
            { D + "input_blocks.1.1.transformer_blocks.0.attn2.to_k.weight", { 56, 64 } } },
          40 },
        { "a 4-d match is skipped",
          { { D + "input_blocks.1.1.transformer_blocks.0.attn2.to_k.weight", { 1, 1, 40, 64 } },
            { D + "input_blocks.2.1.transformer_blocks.0.attn2.to_k.weight", { 56, 64 } } },
          56 },
        { "outside the prefix",
          { { "control_model.input_blocks.1.1.transformer_blocks.0.attn2.to_k.weight", { 40, 64 } } },
          768 },
        { "self-attention keys do not count", { { D + "input_blocks.1.1.transformer_blocks.0.attn1.to_k.weight", { 40, 64 } } },
          768 },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(UNetConfig::detect_from_weights(catalogue(k.tensors), P, VERSION_SD1).context_dim, k.want);
    }
}

// The middle flag depends on the down flag: a middle probe alone sets neither. The case with both
// lists the middle one first, so the order of the names must not matter. The shapes are identical
// throughout, leaving the names to decide.
TEST(UNetConfig, MotionProbes) {
    struct Case {
        const char *             name;
        std::vector<std::string> names;
        bool                     has, mid;
    };
    const std::vector<Case> cases = {
        { "down only", { D + kDownProbe }, true, false },
        { "down and middle", { D + kMidProbe, D + kDownProbe }, true, true },
        { "middle without down", { D + kMidProbe }, false, false },
        { "without the prefix", { kDownProbe, kMidProbe }, false, false },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        const UNetConfig c = UNetConfig::detect_from_weights(dv_test::catalogue_of_names(k.names, { 320, 320 }), P,
                                                             VERSION_SD1);
        EXPECT_EQ(c.has_motion_module, k.has);
        EXPECT_EQ(c.motion_module_has_mid_block, k.mid);
    }
}

TEST(UNetConfig, EmptyPrefixReadsBareNames) {
    const TensorStorageMap m = catalogue({
        { "input_blocks.0.0.weight", { 3, 3, 8, 32 } },
        { "first_stage_model.decoder.attn2.to_k.weight", { 24, 32 } },
        { "input_blocks.1.1.transformer_blocks.0.attn2.to_k.weight", { 40, 32 } },
        { kDownProbe, { 320, 320 } },
    });
    // An empty prefix adds no leading dot, so names are looked up exactly as they stand.
    const UNetConfig c = UNetConfig::detect_from_weights(m, "", VERSION_SD1);
    EXPECT_EQ(c.in_channels, 8);
    EXPECT_EQ(c.model_channels, 32);
    // The decoder's key projection comes before the UNet's own in the catalogue, so its 24 is
    // taken and not the 40.
    EXPECT_EQ(c.context_dim, 24);  // every tensor takes part in the scan
    EXPECT_TRUE(c.has_motion_module);
    // with a prefix the bare names are not found
    EXPECT_EQ(UNetConfig::detect_from_weights(m, P, VERSION_SD1).in_channels, 4);
}

TEST(UNetConfig, DebugLine) {
    // Must exist before detection runs, since the line is logged during the call. Comparing with a
    // one-element vector also requires that each detection logs exactly one debug line.
    dv_test::LogCapture log;
    UNetConfig::detect_from_weights(catalogue({ { D + "input_blocks.0.0.weight", { 3, 3, 4, 32 } } }), P,
                                    VERSION_SD1_TINY_UNET);
    EXPECT_EQ(log.at(DV_LOG_DEBUG),
              std::vector<std::string>{ "unet: in_channels = 4, out_channels = 4, model_channels = 32, time_embed_dim = "
                                        "128, context_dim = 768, adm_in_channels = 2816, num_res_blocks = 1, tiny_unet "
                                        "= true" });
    // Without this the second comparison would still see the line of the first detection.
    log.lines.clear();
    UNetConfig::detect_from_weights(TensorStorageMap{}, P, VERSION_SDXL);
    EXPECT_EQ(log.at(DV_LOG_DEBUG),
              std::vector<std::string>{ "unet: in_channels = 4, out_channels = 4, model_channels = 320, time_embed_dim = "
                                        "1280, context_dim = 2048, adm_in_channels = 2816, num_res_blocks = 2, "
                                        "tiny_unet = false" });
}

TEST(UNetConfig, HeadsRule) {
    // A default-constructed configuration splits like SD 1.x, by a fixed count: 640 / 8 = 80
    // channels per head.
    UNetConfig sd1;
    EXPECT_EQ(unet_heads(sd1, 640, true).n_head, 8);
    EXPECT_EQ(unet_heads(sd1, 640, true).d_head, 80);
    UNetConfig sdxs = UNetConfig::detect_from_weights(TensorStorageMap{}, P, VERSION_SDXS_09);
    // 64 channels per head would give 320 / 64 = 5 heads, but here width 320 with a true flag gets
    // a single head of 320. Changing either argument restores the division: 5 heads with false,
    // 1280 / 64 = 20 at the greater width.
    EXPECT_EQ(unet_heads(sdxs, 320, true).n_head, 1);
    EXPECT_EQ(unet_heads(sdxs, 320, true).d_head, 320);
    EXPECT_EQ(unet_heads(sdxs, 320, false).n_head, 5);
    EXPECT_EQ(unet_heads(sdxs, 1280, true).n_head, 20);
    // SD 2.x also has heads of 64, yet the same arguments give the ordinary 5 heads, so the single
    // head does not follow from the head size alone.
    UNetConfig sd2 = UNetConfig::detect_from_weights(TensorStorageMap{}, P, VERSION_SD2);
    EXPECT_EQ(unet_heads(sd2, 320, true).n_head, 5);
    EXPECT_EQ(unet_heads(sd2, 320, true).d_head, 64);
}

TEST(UNetConfig, ConfigurationsNoTreeCanBeBuiltFrom) {
    // Walks the enumerators by value, so a version placed between these two is covered without an
    // edit here and is expected to be buildable. An empty string means that no problem was found.
    for (int v = VERSION_SD1; v <= VERSION_SVD; ++v) {
        SCOPED_TRACE(model_version_to_str[v]);
        const UNetConfig c = UNetConfig::detect_from_weights(TensorStorageMap{}, P, ModelVersion(v));
        if (v == VERSION_SDXS_09) {
            EXPECT_EQ(unet_config_problem(c),
                      "unet: version \"SDXS (09)\" is not supported: its self-attention key and value projections "
                      "take 1024 features over a 320-wide sequence");
        } else {
            EXPECT_EQ(unet_config_problem(c), "");
        }
    }
    struct Case {
        const char *                name;
        std::vector<CatalogueEntry> tensors;
        ModelVersion                version;
        std::string                 want;
    };
    // Each width isolates one rule. 40 splits into 8 heads of 5 but leaves 8 over when divided by
    // 32; 96 is 3 * 32 but no multiple of 64; 32 passes both under SD 1.x with 8 heads of 4. The
    // motion cases need the exact level widths: 32 channels give 32, 64, 128, 128, and SDXL's 320,
    // 640, 1280 lack the fourth level.
    const std::vector<Case> cases = {
        { "groups", { { D + "input_blocks.0.0.weight", { 3, 3, 4, 40 } } }, VERSION_SD1,
          "unet: level 0 width 40 is not a multiple of the 32 norm groups" },
        { "heads of 64", { { D + "input_blocks.0.0.weight", { 3, 3, 4, 96 } } }, VERSION_SD2,
          "unet: level 0 width 96 does not split into heads (-1 heads, 64 channels per head)" },
        { "eight heads", { { D + "input_blocks.0.0.weight", { 3, 3, 4, 32 } } }, VERSION_SD1, "" },
        { "motion modules on a reduced UNet",
          { { D + "input_blocks.0.0.weight", { 3, 3, 4, 32 } }, { D + kDownProbe, { 320, 320 } } }, VERSION_SD1,
          "unet: motion modules need level widths 320, 640, 1280, 1280; the UNet has model_channels = 32 over 4 "
          "levels" },
        { "motion modules on SDXL", { { D + kDownProbe, { 320, 320 } } }, VERSION_SDXL,
          "unet: motion modules need level widths 320, 640, 1280, 1280; the UNet has model_channels = 320 over 3 "
          "levels" },
        { "motion modules on SD 1.x", { { D + kDownProbe, { 320, 320 } } }, VERSION_SD1, "" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(unet_config_problem(UNetConfig::detect_from_weights(catalogue(k.tensors), P, k.version)), k.want);
    }
}

}  // namespace test_unet_config
