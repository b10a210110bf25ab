// Daroz: detection from tensor names and shapes as a table, each map also
// in reversed order, and its debug line; the feed-forward widths; the sizes,
// rotary axes and block gaps a load refuses; the parameter tree's names
// and shapes for a small configuration.

#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "support/tensor_catalogue.h"

#include "model/diffusion/daroz/daroz.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_daroz {

using Daroz::DarozConfig;
using dv_test::catalogue;
using dv_test::LogCapture;

const std::string kPrefix = "model.diffusion_model";

std::string P(const std::string & n) {
    return kPrefix + "." + n;
}

TEST(DarozConfig, DetectionTableInEitherOrder) {
    struct Case {
        const char *                         name;
        std::vector<dv_test::CatalogueEntry> entries;
        int64_t hidden, heads, kv_heads, head_dim, in_channels, out_channels, modulation, layers, dbl, refiners;
        std::vector<int32_t> axes;
        int64_t              caption;
    };
    const std::vector<Case> cases = {
        { "empty", {}, 3360, 28, 7, 120, 16, 16, 1024, 1, 0, 1, { 40, 40, 40 }, 4096 },
        // head width 96: 32 heads of 3072 and 8 key/value heads of a 768-wide key
        { "head_96",
          { { P("single_stream_layers.0.attn.norm_q.weight"), { 96 } },
            { P("single_stream_layers.0.attn.to_k.weight"), { 3072, 768 } },
            { P("time_caption_embed.caption_embedder.1.weight"), { 2560, 3072 } } },
          3072, 32, 8, 96, 16, 16, 1024, 1, 0, 1, { 32, 32, 32 }, 2560 },
        { "double_stream_head",
          { { P("double_stream_layers.0.img_self_attn.norm_q.weight"), { 120 } },
            { P("double_stream_layers.0.img_instruct_attn.processor.img_to_k.weight"), { 3360, 960 } },
            { P("double_stream_layers.1.img_norm1.linear.weight"), { 1024, 4 * 3360 } } },
          3360, 28, 8, 120, 16, 16, 1024, 1, 2, 1, { 40, 40, 40 }, 4096 },
        { "x_embedder_2304",
          { { P("x_embedder.weight"), { 64, 2304 } }, { P("norm_out.linear_2.weight"), { 2304, 64 } } },
          2304, 28, 7, 120, 16, 16, 1024, 1, 0, 1, { 40, 40, 40 }, 4096 },
        { "hidden_768", { { P("x_embedder.weight"), { 128, 768 } } }, 768, 28, 7, 120, 32, 16, 768, 1, 0, 1,
          { 40, 40, 40 }, 4096 },
        // refiners of different depths build the deepest in all three
        { "refiners_3_and_2",
          { { P("noise_refiner.2.attn.to_q.weight"), {} }, { P("context_refiner.1.attn.to_q.weight"), {} },
            { P("single_stream_layers.5.norm2.weight"), {} } },
          3360, 28, 7, 120, 16, 16, 1024, 6, 0, 3, { 40, 40, 40 }, 4096 },
        // a head width that is no multiple of 3 keeps the axes (refused at load)
        { "head_100", { { P("single_stream_layers.0.attn.norm_q.weight"), { 100 } } }, 3360, 33, 7, 100, 16, 16,
          1024, 1, 0, 1, { 40, 40, 40 }, 4096 },
    };
    for (const Case & k : cases) {
        for (bool reversed : { false, true }) {
            SCOPED_TRACE(std::string(k.name) + (reversed ? " reversed" : ""));
            std::vector<dv_test::CatalogueEntry> entries = k.entries;
            if (reversed) {
                std::reverse(entries.begin(), entries.end());
            }
            const DarozConfig c = DarozConfig::detect_from_weights(catalogue(entries), kPrefix);
            EXPECT_EQ(c.hidden, k.hidden);
            EXPECT_EQ(c.heads, k.heads);
            EXPECT_EQ(c.kv_heads, k.kv_heads);
            EXPECT_EQ(c.head_dim, k.head_dim);
            EXPECT_EQ(c.rope_dim, k.head_dim);
            EXPECT_EQ(c.in_channels, k.in_channels);
            EXPECT_EQ(c.out_channels, k.out_channels);
            EXPECT_EQ(c.modulation_dim, k.modulation);
            EXPECT_EQ(c.layers, k.layers);
            EXPECT_EQ(c.double_stream_layers, k.dbl);
            EXPECT_EQ(c.refiner_layers, k.refiners);
            EXPECT_EQ(c.rope_axes, k.axes);
            EXPECT_EQ(c.caption_dim, k.caption);
        }
    }
}

TEST(DarozConfig, DebugLine) {
    LogCapture log;
    DarozConfig::detect_from_weights(catalogue({}), kPrefix);
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "daroz_image: layers=1, double_stream_layers=0, refiner_layers=1, hidden=3360, "
                                      "heads=28, kv_heads=7, head_dim=120, in_channels=16, out_channels=16"),
              1u);
}

TEST(DarozConfig, FeedForwardWidths) {
    EXPECT_EQ(Daroz::ffn_inner(4 * 3360, 256), 13568);
    EXPECT_EQ(Daroz::ffn_inner(4 * 2304, 256), 9216);
    EXPECT_EQ(Daroz::ffn_inner(256, 256), 256);
}

TEST(DarozConfig, SizesNoModelCanTakeAreRefused) {
    struct Case {
        const char *                         name;
        std::vector<dv_test::CatalogueEntry> entries;
        std::string                          message;
    };
    const std::vector<Case> cases = {
        { "axes_not_the_head", { { P("single_stream_layers.0.attn.norm_q.weight"), { 100 } } },
          "daroz_image: hidden 3360 is not a whole number of heads of 100 (heads 33)" },
        { "axes_sum",
          { { P("x_embedder.weight"), { 64, 3200 } }, { P("single_stream_layers.0.attn.norm_q.weight"), { 100 } },
            { P("single_stream_layers.0.attn.to_k.weight"), { 3200, 800 } } },
          "daroz_image: the rotary axes sum to 120, not the head width 100" },
        { "kv_not_dividing",
          { { P("single_stream_layers.0.attn.norm_q.weight"), { 120 } },
            { P("single_stream_layers.0.attn.to_k.weight"), { 3360, 600 } } },
          "daroz_image: heads 28 is not a multiple of kv_heads 5" },
        { "no_channels", { { P("x_embedder.weight"), { 2, 64 } } },
          "daroz_image: hidden 64, in_channels 0, out_channels 16 and caption_dim 4096 must be positive" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        try {
            DarozConfig::detect_from_weights(catalogue(k.entries), kPrefix).validate();
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()), k.message);
        }
    }
    EXPECT_NO_THROW(DarozConfig::detect_from_weights(catalogue({}), kPrefix).validate());
    // block numbers go through the bounded parser
    EXPECT_THROW(DarozConfig::detect_from_weights(catalogue({ { P("noise_refiner.4096.x"), {} } }), kPrefix),
                 std::runtime_error);
    EXPECT_EQ(
        DarozConfig::detect_from_weights(catalogue({ { P("double_stream_layers.4095.x"), {} } }), kPrefix)
            .double_stream_layers,
        4096);
}

TEST(DarozConfig, EveryCountedBlockCarriesItsWeights) {
    std::vector<dv_test::CatalogueEntry> entries;
    for (const char * r : { "noise_refiner.0", "ref_image_refiner.0", "context_refiner.0", "single_stream_layers.0",
                            "single_stream_layers.2" }) {
        entries.push_back({ P(std::string(r) + ".attn.to_q.weight"), {} });
    }
    entries.push_back({ P("double_stream_layers.0.img_instruct_attn.processor.img_to_q.weight"), {} });
    const TensorStorageMap map = catalogue(entries);
    const DarozConfig      c   = DarozConfig::detect_from_weights(map, kPrefix);
    EXPECT_EQ(c.layers, 3);
    try {
        Daroz::require_block_weights(c, map, kPrefix);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()),
                  "daroz_image: the file has no weight model.diffusion_model.single_stream_layers.1.attn.to_q.weight");
    }
    entries.push_back({ P("single_stream_layers.1.attn.to_q.weight"), {} });
    EXPECT_NO_THROW(Daroz::require_block_weights(c, catalogue(entries), kPrefix));
}

TEST(DarozImageModel, ParameterTree) {
    DarozConfig c;
    c.hidden               = 48;
    c.heads                = 4;
    c.kv_heads             = 2;
    c.head_dim             = 12;
    c.ffn_multiple         = 64;
    c.caption_dim          = 20;
    c.modulation_dim       = 48;
    c.layers               = 2;
    c.double_stream_layers = 1;
    c.refiner_layers       = 1;
    c.in_channels          = 4;
    c.out_channels         = 3;
    Daroz::DarozImageModel model(c);
    dade_init_params p{ 4096 * dade_tensor_overhead(), nullptr, true };
    dade_context *   ctx = dade_init(p);
    model.init(ctx, TensorStorageMap{}, "m");
    std::map<std::string, dade_tensor *> t;
    model.get_param_tensors(t, "m");
    auto shape = [&](const std::string & n) -> std::vector<int64_t> {
        const auto it = t.find("m." + n);
        if (it == t.end()) {
            ADD_FAILURE() << "no " << n;
            return {};
        }
        std::vector<int64_t> s;
        for (int d = 0; d < dade_n_dims(it->second); ++d) {
            s.push_back(it->second->ne[d]);
        }
        return s;
    };
    using V = std::vector<int64_t>;
    EXPECT_EQ(shape("image_index_embedding"), (V{ 48, 5 }));
    EXPECT_EQ(shape("x_embedder.weight"), (V{ 16, 48 }));
    EXPECT_EQ(shape("ref_image_patch_embedder.bias"), (V{ 48 }));
    EXPECT_EQ(shape("time_caption_embed.timestep_embedder.linear_1.weight"), (V{ 256, 48 }));
    EXPECT_EQ(shape("time_caption_embed.caption_embedder.0.weight"), (V{ 20 }));
    EXPECT_EQ(shape("time_caption_embed.caption_embedder.1.weight"), (V{ 20, 48 }));
    // the context refiner's first norm is a plain one, the others modulate
    EXPECT_EQ(shape("context_refiner.0.norm1.weight"), (V{ 48 }));
    EXPECT_EQ(shape("noise_refiner.0.norm1.linear.weight"), (V{ 48, 4 * 48 }));
    EXPECT_EQ(shape("ref_image_refiner.0.norm1.norm.weight"), (V{ 48 }));
    EXPECT_EQ(shape("single_stream_layers.1.attn.to_k.weight"), (V{ 48, 24 }));
    EXPECT_EQ(shape("single_stream_layers.1.feed_forward.linear_1.weight"), (V{ 48, 192 }));
    EXPECT_EQ(shape("double_stream_layers.0.img_instruct_attn.processor.instruct_to_v.weight"), (V{ 48, 24 }));
    EXPECT_EQ(shape("double_stream_layers.0.img_instruct_attn.processor.img_out.weight"), (V{ 48, 48 }));
    EXPECT_EQ(shape("double_stream_layers.0.img_norm3.linear.bias"), (V{ 4 * 48 }));
    EXPECT_EQ(shape("double_stream_layers.0.instruct_ffn_norm2.weight"), (V{ 48 }));
    EXPECT_EQ(shape("norm_out.linear_1.weight"), (V{ 48, 48 }));
    EXPECT_EQ(shape("norm_out.linear_2.weight"), (V{ 48, 12 }));
    EXPECT_EQ(t.count("m.norm_out.norm.weight"), 0u);  // the output layer norm has no parameters
    EXPECT_EQ(t.count("m.context_refiner.0.norm1.linear.weight"), 0u);
    EXPECT_EQ(t.count("m.single_stream_layers.2.attn.to_q.weight"), 0u);
    dade_free(ctx);
}

} // namespace test_daroz
