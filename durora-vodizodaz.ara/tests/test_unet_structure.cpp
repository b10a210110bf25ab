// The UNet block tree of every version, built from the full-size presets
// without any data: the child keys equal lists transcribed from the layout
// tables, with the widths, heads and depths that tell the variants apart.
// Then the projection form following the stored weights through the whole
// tree, the motion-module child, and the video blocks' construction checks.

#include "model/common/block.h"
#include "model/diffusion/unet/unet.h"
#include "model/diffusion/unet/unet_transformer.h"
#include "model/diffusion/unet/unet_video.h"

#include "dv_test_support.h"
#include "support/tensor_catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace test_unet_structure {

// The prefix goes into detection, init and parameter names; the child keys compared below are
// relative to it.
const std::string P = "model.diffusion_model";

// Collects direct children only, without descending into them. A set makes the comparison
// independent of the order in which the blocks were registered.
std::set<std::string> keys_of(const DADEBlock & b) {
    std::set<std::string> out;
    for (const auto & [k, v] : b.blocks) {
        out.insert(k);
    }
    return out;
}

// "input_blocks.1" with {0, 1} -> "input_blocks.1.0", "input_blocks.1.1"
void add(std::set<std::string> & s, const std::string & base, std::initializer_list<int> subs) {
    for (int i : subs) {
        s.insert(base + "." + std::to_string(i));
    }
}

// The count is 5 fixed keys, 12 and 5 from the down path, 3 in the middle, then 3, 18 and 3 from
// the up path: 49, which ChildKeysOfEveryVersion asserts. The variants that share this tree differ
// in widths, heads or input channels, not in keys.
std::set<std::string> sd1_keys() {
    std::set<std::string> s = { "time_embed.0", "time_embed.2", "input_blocks.0.0", "out.0", "out.2" };
    for (int k : { 1, 2, 4, 5, 7, 8 }) {
        add(s, "input_blocks." + std::to_string(k), { 0, 1 });
    }
    // These entries have a single child: 9 is a downsampler, while 10 and 11 are residual blocks
    // of the deepest level, which carries no transformer.
    for (int k : { 3, 6, 9, 10, 11 }) {
        add(s, "input_blocks." + std::to_string(k), { 0 });
    }
    add(s, "middle_block", { 0, 1, 2 });
    for (int k : { 0, 1, 2 }) {
        add(s, "output_blocks." + std::to_string(k), { 0 });
    }
    for (int k = 3; k < 12; ++k) {
        add(s, "output_blocks." + std::to_string(k), { 0, 1 });
    }
    // An upsampler takes the next free index in its block. Block 2 has no transformer, so it sits
    // at 1; blocks 5 and 8 have one, so it sits at 2.
    s.insert({ "output_blocks.2.1", "output_blocks.5.2", "output_blocks.8.2" });
    return s;
}

// Without middle attention the middle shrinks to its first residual block, which gives 37 keys
// instead of 39.
std::set<std::string> sdxl_keys(bool middle_attention) {
    std::set<std::string> s = { "time_embed.0",     "time_embed.2",     "label_emb.0.0",    "label_emb.0.2",
                                "input_blocks.0.0", "input_blocks.1.0", "input_blocks.2.0", "input_blocks.3.0",
                                "input_blocks.6.0", "out.0",            "out.2" };
    for (int k : { 4, 5, 7, 8 }) {
        add(s, "input_blocks." + std::to_string(k), { 0, 1 });
    }
    // Both branches name the initializer_list type because a bare braced list cannot be an operand
    // of the conditional operator.
    add(s, "middle_block", middle_attention ? std::initializer_list<int>{ 0, 1, 2 } : std::initializer_list<int>{ 0 });
    for (int k = 0; k < 6; ++k) {
        add(s, "output_blocks." + std::to_string(k), { 0, 1 });
    }
    s.insert({ "output_blocks.2.2", "output_blocks.5.2", "output_blocks.6.0", "output_blocks.7.0", "output_blocks.8.0" });
    return s;
}

// Block numbers have gaps here: input blocks 2, 5 and 8 are absent, and output blocks 2 and 5 hold
// just an upsampler, at the index it has in the larger tree. Those two therefore have no ".0"
// child, and the skip count in ChildKeysOfEveryVersion depends on that.
std::set<std::string> tiny_keys(bool width_320_attention) {
    std::set<std::string> s = { "time_embed.0", "time_embed.2", "input_blocks.0.0", "input_blocks.1.0",
                                "input_blocks.3.0", "input_blocks.6.0", "output_blocks.2.1", "output_blocks.5.2",
                                "out.0", "out.2", "output_blocks.6.0", "output_blocks.7.0" };
    for (int k : { 4, 7 }) {
        add(s, "input_blocks." + std::to_string(k), { 0, 1 });
    }
    for (int k : { 0, 1, 3, 4 }) {
        add(s, "output_blocks." + std::to_string(k), { 0, 1 });
    }
    if (width_320_attention) {
        s.insert({ "input_blocks.1.1", "output_blocks.6.1", "output_blocks.7.1" });
    }
    return s;
}

// With the default empty map there are no stored weights to detect from, so the tree follows the
// version alone. Passing a catalogue lets names and shapes alter it.
UnetModelBlock build(ModelVersion v, const TensorStorageMap & m = {}) {
    return UnetModelBlock(UNetConfig::detect_from_weights(m, P, v));
}

// Null means either that the key is absent or that the child is of another type. The pointer
// belongs to u, so a temporary tree may be used only within the same full expression.
template <typename T> T * as(const UnetModelBlock & u, const std::string & k) {
    auto it = u.blocks.find(k);
    return it == u.blocks.end() ? nullptr : dynamic_cast<T *>(it->second.get());
}

// n_head times d_head is the transformer's inner width, for example 8 * 40 = 320.
struct TransformerWant {
    const char * key;
    int64_t      n_head, d_head, depth;
};

void expect_transformers(const UnetModelBlock & u, const std::vector<TransformerWant> & want) {
    for (const TransformerWant & w : want) {
        SCOPED_TRACE(w.key);
        const SpatialTransformer * st = as<SpatialTransformer>(u, w.key);
        // In a void helper ASSERT leaves the helper only: a missing transformer skips the rest of
        // this list, and the calling test goes on.
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->n_head, w.n_head);
        EXPECT_EQ(st->d_head, w.d_head);
        EXPECT_EQ(st->depth, w.depth);
    }
}

TEST(UNetStructure, ChildKeysOfEveryVersion) {
    struct Case {
        ModelVersion          version;
        std::set<std::string> keys;
    };
    // Seen by keys alone, the video tree is the SD 1.x one plus the label embedding. That its
    // children are of the video classes is checked in WidthsHeadsAndDepths.
    std::set<std::string> svd = sd1_keys();
    svd.insert({ "label_emb.0.0", "label_emb.0.2" });
    const std::vector<Case> cases = {
        { VERSION_SD1, sd1_keys() },          { VERSION_SD1_INPAINT, sd1_keys() },
        { VERSION_SD1_PIX2PIX, sd1_keys() },  { VERSION_SD2, sd1_keys() },
        { VERSION_SD2_INPAINT, sd1_keys() },  { VERSION_SD1_TINY_UNET, tiny_keys(true) },
        { VERSION_SD2_TINY_UNET, tiny_keys(true) }, { VERSION_SDXS_512_DS, tiny_keys(false) },
        { VERSION_SDXS_09, tiny_keys(true) }, { VERSION_SDXL, sdxl_keys(true) },
        { VERSION_SDXL_INPAINT, sdxl_keys(true) }, { VERSION_SDXL_PIX2PIX, sdxl_keys(true) },
        { VERSION_SDXL_VEGA, sdxl_keys(false) }, { VERSION_SDXL_SSD1B, sdxl_keys(false) },
        { VERSION_SVD, svd },
    };
    // Guards the expected list itself, since a mistyped duplicate would vanish silently in a set.
    ASSERT_EQ(sd1_keys().size(), 49u);
    for (const Case & c : cases) {
        SCOPED_TRACE(model_version_to_str[c.version]);
        const UnetModelBlock u = build(c.version);
        EXPECT_EQ(keys_of(u), c.keys);
        // every skip pushed on the way down is popped by one up-path block
        const size_t ups = std::count_if(c.keys.begin(), c.keys.end(), [](const std::string & k) {
            // Prefix and suffix are both tested: "output_blocks.10.0" counts, "output_blocks.2.1"
            // does not. This gives 12 for the SD 1.x keys, 9 for SDXL and 6 for the tiny trees.
            return k.rfind("output_blocks.", 0) == 0 && k.size() > 2 && k.compare(k.size() - 2, 2, ".0") == 0;
        });
        EXPECT_EQ(u.skip_widths().size(), ups);
    }
}

TEST(UNetStructure, WidthsHeadsAndDepths) {
    const UnetModelBlock sd1 = build(VERSION_SD1);
    // The head count stays at 8 and the head width grows with the level: 320, 640 and 1280 divided
    // by 8 give 40, 80 and 160.
    expect_transformers(sd1, { { "input_blocks.1.1", 8, 40, 1 }, { "input_blocks.4.1", 8, 80, 1 },
                               { "middle_block.1", 8, 160, 1 }, { "output_blocks.11.1", 8, 40, 1 } });
    EXPECT_FALSE(as<SpatialTransformer>(sd1, "input_blocks.1.1")->use_linear);
    EXPECT_EQ(as<ResBlock>(sd1, "input_blocks.4.0")->channels, 320);
    EXPECT_EQ(as<ResBlock>(sd1, "input_blocks.4.0")->out_channels, 640);
    // An up-path block's input is the running width plus the popped skip. Block 5 gets 1280 + 640
    // = 1920, block 9 gets 640 + 320 = 960 and block 11 gets 320 + 320 = 640.
    EXPECT_EQ(as<ResBlock>(sd1, "output_blocks.5.0")->channels, 1920);
    EXPECT_EQ(as<ResBlock>(sd1, "output_blocks.9.0")->channels, 960);
    EXPECT_EQ(as<ResBlock>(sd1, "output_blocks.11.0")->channels, 640);
    EXPECT_EQ(as<Conv2d>(sd1, "input_blocks.0.0")->in_channels, 4);
    EXPECT_EQ(as<Linear>(sd1, "time_embed.0")->in_features, 320);
    EXPECT_EQ(as<Linear>(sd1, "time_embed.0")->out_features, 1280);
    EXPECT_NE(as<DownSampleBlock>(sd1, "input_blocks.9.0"), nullptr);
    EXPECT_NE(as<UpSampleBlock>(sd1, "output_blocks.8.2"), nullptr);
    // Listed in push order, so the up path consumes it from the back: output block 0 takes the
    // last 1280 and output block 11 the first 320.
    const std::vector<int64_t> skips = { 320, 320, 320, 320, 640, 640, 640, 1280, 1280, 1280, 1280, 1280 };
    EXPECT_EQ(sd1.skip_widths(), skips);

    const UnetModelBlock sd2 = build(VERSION_SD2);
    // Here the head width is fixed at 64 and the count follows the level: 320 / 64 = 5, 640 / 64 =
    // 10, 1280 / 64 = 20.
    expect_transformers(sd2, { { "input_blocks.1.1", 5, 64, 1 }, { "input_blocks.4.1", 10, 64, 1 },
                               { "middle_block.1", 20, 64, 1 } });
    EXPECT_TRUE(as<SpatialTransformer>(sd2, "input_blocks.1.1")->use_linear);
    EXPECT_EQ(as<SpatialTransformer>(sd2, "input_blocks.1.1")->context_dim, 1024);

    const UnetModelBlock xl = build(VERSION_SDXL);
    expect_transformers(xl, { { "input_blocks.4.1", 10, 64, 2 }, { "input_blocks.7.1", 20, 64, 10 },
                              { "middle_block.1", 20, 64, 10 }, { "output_blocks.2.1", 20, 64, 10 },
                              { "output_blocks.5.1", 10, 64, 2 } });
    EXPECT_EQ(as<Linear>(xl, "label_emb.0.0")->in_features, 2816);
    // Block 2 pops the 640 skip left by the second downsampler, 1280 + 640 = 1920; block 6 adds a
    // 320 skip to 640.
    EXPECT_EQ(as<ResBlock>(xl, "output_blocks.2.0")->channels, 1920);
    EXPECT_EQ(as<ResBlock>(xl, "output_blocks.6.0")->channels, 960);
    EXPECT_EQ(as<Linear>(sd1, "label_emb.0.0"), nullptr);

    expect_transformers(build(VERSION_SDXL_VEGA), { { "input_blocks.4.1", 10, 64, 1 }, { "input_blocks.7.1", 20, 64, 2 },
                                                    { "output_blocks.0.1", 20, 64, 2 } });
    // Depth varies inside a level here, 4, 4, 10 and then 2, 1, 1 on the way up, so it has to be
    // looked up per block and not per level.
    expect_transformers(build(VERSION_SDXL_SSD1B),
                        { { "input_blocks.4.1", 10, 64, 2 }, { "input_blocks.5.1", 10, 64, 2 },
                          { "input_blocks.7.1", 20, 64, 4 }, { "input_blocks.8.1", 20, 64, 4 },
                          { "output_blocks.0.1", 20, 64, 4 }, { "output_blocks.1.1", 20, 64, 4 },
                          { "output_blocks.2.1", 20, 64, 10 }, { "output_blocks.3.1", 10, 64, 2 },
                          { "output_blocks.4.1", 10, 64, 1 }, { "output_blocks.5.1", 10, 64, 1 } });
    // The first level has one head of the full 320 width, while the deeper ones keep heads of 64.
    expect_transformers(build(VERSION_SDXS_09), { { "input_blocks.1.1", 1, 320, 1 }, { "input_blocks.4.1", 10, 64, 1 },
                                                  { "output_blocks.0.1", 20, 64, 1 } });
    EXPECT_EQ(as<Conv2d>(build(VERSION_SD1_INPAINT), "input_blocks.0.0")->in_channels, 9);
    EXPECT_EQ(as<Conv2d>(build(VERSION_SDXL_PIX2PIX), "input_blocks.0.0")->in_channels, 8);

    const UnetModelBlock svd = build(VERSION_SVD);
    EXPECT_EQ(as<Conv2d>(svd, "input_blocks.0.0")->in_channels, 8);
    EXPECT_EQ(as<Linear>(svd, "label_emb.0.0")->in_features, 768);
    for (const char * k : { "input_blocks.1.0", "middle_block.0", "middle_block.2", "output_blocks.11.0" }) {
        EXPECT_NE(as<VideoResBlock>(svd, k), nullptr) << k;
    }
    for (const char * k : { "input_blocks.1.1", "middle_block.1", "output_blocks.11.1" }) {
        EXPECT_NE(as<SpatialVideoTransformer>(svd, k), nullptr) << k;
    }
    // The same helper serves the video tree because its transformers also cast to
    // SpatialTransformer.
    expect_transformers(svd, { { "input_blocks.1.1", 5, 64, 1 }, { "input_blocks.4.1", 10, 64, 1 },
                               { "middle_block.1", 20, 64, 1 } });
    const std::set<std::string> video_children = { "norm", "proj_in", "proj_out", "transformer_blocks.0",
                                                   "time_stack.0", "time_pos_embed.0", "time_pos_embed.2",
                                                   "time_mixer" };
    EXPECT_EQ(keys_of(*as<SpatialVideoTransformer>(svd, "input_blocks.1.1")), video_children);
    // The extra parentheses keep the commas of the braced list from being read as macro argument
    // separators.
    EXPECT_EQ(keys_of(*as<VideoResBlock>(svd, "input_blocks.1.0")),
              (std::set<std::string>{ "in_layers.0", "in_layers.2", "emb_layers.1", "out_layers.0", "out_layers.3",
                                      "time_stack", "time_mixer" }));
}

TEST(UNetStructure, MotionModulesAddOneChild) {
    // A single motion-module name is enough to add the child. The other keys must stay as they are
    // in the tree built without it.
    const TensorStorageMap m = dv_test::catalogue(
        { { P + ".motion_module.down_blocks.0.motion_modules.0.temporal_transformer.proj_in.weight", { 320, 320 } } });
    for (ModelVersion v : { VERSION_SD1, VERSION_SDXL }) {
        std::set<std::string> want = keys_of(build(v));
        want.insert("motion_module");
        const UnetModelBlock u = build(v, m);
        EXPECT_EQ(keys_of(u), want);
        EXPECT_EQ(as<AnimateDiff::AnimateDiffModel>(u, "motion_module")->blocks.size(), 20u);
    }
}

// Every transformer picks its projection form from its own stored weight.
TEST(UNetStructure, ProjectionFormFollowsEachStoredWeight) {
    dade_init_params ip  = { 64 * 1024 * 1024, nullptr, true };
    dade_context *   ctx = dade_init(ip);
    const std::string base = P + ".input_blocks.";
    // Block 7.1 is left out on purpose: with no stored weight it must keep the convolution that is
    // the SD 1.x default.
    const TensorStorageMap m = dv_test::catalogue({
        { base + "1.1.proj_out.weight", { 320, 320 } },        // linear in an SD 1.x tree
        { base + "4.1.proj_out.weight", { 1, 1, 640, 640 } },  // stays convolution
    });
    UnetModelBlock u = build(VERSION_SD1, m);
    u.init(ctx, m, P);
    EXPECT_TRUE(as<SpatialTransformer>(u, "input_blocks.1.1")->use_linear);
    EXPECT_FALSE(as<SpatialTransformer>(u, "input_blocks.4.1")->use_linear);
    EXPECT_FALSE(as<SpatialTransformer>(u, "input_blocks.7.1")->use_linear);
    std::map<std::string, dade_tensor *> params;
    u.get_param_tensors(params, P);
    // The catalogue lists proj_out only, yet proj_in must take the same form. The output width is
    // at ne[1] for a linear weight and at ne[2] or ne[3] positions for a convolution, so the rank
    // shows in the index used.
    EXPECT_EQ(params.at(base + "1.1.proj_in.weight")->ne[1], 320);  // [in, out]
    EXPECT_EQ(params.at(base + "4.1.proj_in.weight")->ne[2], 640);  // [1, 1, in, out]
    EXPECT_EQ(params.count(P + ".input_blocks.1.1.transformer_blocks.0.attn2.to_k.weight"), 1u);
    EXPECT_EQ(params.at(P + ".out.2.weight")->ne[3], 4);
    dade_free(ctx);
}

TEST(UNetStructure, VideoTransformerConstructionChecks) {
    try {
        // Two heads of 32 match the 64 channels, so the sole mismatch is depth 2 against a time
        // depth of 1.
        SpatialVideoTransformer st(64, 2, 32, 2, 48, true, 1, 10000);
        ADD_FAILURE() << "built";
    } catch (const BlockLoadError & e) {
        EXPECT_STREQ(e.what(), "spatial video transformer: depth == time_depth failed (2, 1)");
    }
    try {
        // Depths agree at 1 here, so construction reaches the width check, where 2 * 16 = 32
        // differs from 64.
        SpatialVideoTransformer st(64, 2, 16, 1, 48, true, 1, 10000);
        ADD_FAILURE() << "built";
    } catch (const BlockLoadError & e) {
        EXPECT_STREQ(e.what(), "spatial video transformer: in_channels == inner_dim failed (64, 32)");
    }
}

}  // namespace test_unet_structure
