// Ruza: detection from tensor names and shapes as a table, each map also in
// reversed order (heads and text layers derived after the walk), and its
// debug line; the feed-forward width; the sizes and block gaps a load
// refuses; the parameter tree's names and shapes for a small
// configuration.

#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "support/tensor_catalogue.h"

#include "model/diffusion/ruza/ruza.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_ruza {

using dv_test::catalogue;
using dv_test::LogCapture;
using Ruza::RuzaConfig;

const std::string kPrefix = "model.diffusion_model";

std::string P(const std::string & n) {
    return kPrefix + "." + n;
}

TEST(RuzaConfig, DetectionTableInEitherOrder) {
    struct Case {
        const char *                         name;
        std::vector<dv_test::CatalogueEntry> entries;
        int32_t layers, selected;
        int64_t heads, head_dim, in_channels, out_channels;
    };
    const std::vector<Case> cases = {
        { "empty", {}, 48, 4, 24, 64, 128, 32 },
        { "txt_in_11520", { { P("txt_in.weight"), { 11520, 1536 } } }, 48, 4, 24, 64, 128, 32 },
        { "txt_in_5760", { { P("txt_in.weight"), { 5760, 1536 } } }, 48, 2, 24, 64, 128, 32 },
        // the head width divides img_in's width whichever comes first
        { "head_128",
          { { P("img_in.weight"), { 64, 3072 } }, { P("transformer_blocks.0.attn.norm_q.weight"), { 128 } } },
          1, 4, 24, 128, 64, 32 },
        { "gaps_0_and_9",
          { { P("transformer_blocks.0.img_mod.1.weight"), {} }, { P("transformer_blocks.9.attn.norm_k.weight"), {} },
            { P("proj_out.weight"), { 1536, 64 } } },
          10, 4, 24, 64, 128, 16 },
        { "other_prefix", { { "vae.transformer_blocks.7.x", {} }, { "img_in.weight", { 64, 3072 } } }, 48, 4, 24, 64,
          128, 32 },
    };
    for (const Case & k : cases) {
        for (bool reversed : { false, true }) {
            SCOPED_TRACE(std::string(k.name) + (reversed ? " reversed" : ""));
            std::vector<dv_test::CatalogueEntry> entries = k.entries;
            if (reversed) {
                std::reverse(entries.begin(), entries.end());
            }
            const RuzaConfig c = RuzaConfig::detect_from_weights(catalogue(entries), kPrefix);
            EXPECT_EQ(c.num_layers, k.layers);
            EXPECT_EQ(c.selected_layer_count, k.selected);
            EXPECT_EQ(c.num_attention_heads, k.heads);
            EXPECT_EQ(c.attention_head_dim, k.head_dim);
            EXPECT_EQ(c.in_channels, k.in_channels);
            EXPECT_EQ(c.out_channels, k.out_channels);
            EXPECT_EQ(c.rot_dim, 64);
        }
    }
}

TEST(RuzaConfig, DebugLineAndMlpWidth) {
    LogCapture log;
    RuzaConfig::detect_from_weights(catalogue({ { P("transformer_blocks.2.x"), {} } }), kPrefix);
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "ruza: num_layers = 3, selected_layer_count = 4, hidden_size = 1536, "
                                      "num_attention_heads = 24, attention_head_dim = 64, in_channels = 128, "
                                      "out_channels = 32"),
              1u);
    EXPECT_EQ(Ruza::mlp_hidden(1000), 2664);
    EXPECT_EQ(Ruza::mlp_hidden(1536), 4096);
}

TEST(RuzaConfig, SizesNoModelCanTakeAreRefused) {
    struct Case {
        const char *                         name;
        std::vector<dv_test::CatalogueEntry> entries;
        std::string                          message;
    };
    const std::vector<Case> cases = {
        { "no_text_layer", { { P("txt_in.weight"), { 2000, 1536 } } },
          "ruza: selected_layer_count 0: the context holds no text-encoder layer of 2880 features" },
        { "text_not_whole_layers", { { P("txt_in.weight"), { 4000, 1536 } } },
          "ruza: txt_in's 4000 input features are not whole text layers of 2880" },
        { "img_not_whole_heads",
          { { P("img_in.weight"), { 128, 1000 } }, { P("transformer_blocks.0.attn.norm_q.weight"), { 64 } } },
          "ruza: img_in's width 1000 is not a whole number of heads of 64" },
        { "rotary_past_head",
          { { P("img_in.weight"), { 128, 1024 } }, { P("transformer_blocks.0.attn.norm_q.weight"), { 32 } } },
          "ruza: the rotary width 64 exceeds the head width 32" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        try {
            RuzaConfig::detect_from_weights(catalogue(k.entries), kPrefix).validate();
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()), k.message);
        }
    }
    EXPECT_NO_THROW(RuzaConfig::detect_from_weights(catalogue({}), kPrefix).validate());
    EXPECT_THROW(RuzaConfig::detect_from_weights(catalogue({ { P("transformer_blocks.4096.x"), {} } }), kPrefix),
                 std::runtime_error);
    // every counted block must carry its weights
    const TensorStorageMap gaps = catalogue({ { P("transformer_blocks.0.img_mod.1.weight"), {} },
                                              { P("transformer_blocks.2.img_mod.1.weight"), {} } });
    try {
        Ruza::require_block_weights(RuzaConfig::detect_from_weights(gaps, kPrefix), gaps, kPrefix);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()),
                  "ruza: block 1 of 3 has no weight model.diffusion_model.transformer_blocks.1.img_mod.1.weight");
    }
}

TEST(RuzaModel, ParameterTree) {
    RuzaConfig c;
    c.num_attention_heads  = 2;
    c.attention_head_dim   = 64;
    c.num_layers           = 2;
    c.selected_layer_count = 3;
    c.in_channels          = 8;
    c.out_channels         = 4;
    Ruza::RuzaModel  model(c);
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
    EXPECT_EQ(shape("time_text_embed.timestep_embedder.linear_1.weight"), (V{ 256, 128 }));
    EXPECT_EQ(shape("img_in.weight"), (V{ 8, 128 }));
    EXPECT_EQ(shape("txt_in.weight"), (V{ 3 * 2880, 128 }));
    EXPECT_EQ(shape("txt_norm.2.weight"), (V{ 2880 }));
    EXPECT_EQ(t.count("m.txt_norm.3.weight"), 0u);
    EXPECT_EQ(shape("transformer_blocks.1.img_mod.1.weight"), (V{ 128, 6 * 128 }));
    EXPECT_EQ(shape("transformer_blocks.1.txt_mlp.w1.weight"), (V{ 128, 336 }));
    EXPECT_EQ(shape("transformer_blocks.0.attn.txt_qkv.bias"), (V{ 3 * 128 }));
    EXPECT_EQ(shape("transformer_blocks.0.attn.norm_added_k.weight"), (V{ 64 }));
    EXPECT_EQ(shape("transformer_blocks.0.attn.to_add_out.weight"), (V{ 128, 128 }));
    EXPECT_EQ(shape("norm_out.linear.weight"), (V{ 128, 256 }));
    EXPECT_EQ(shape("proj_out.weight"), (V{ 128, 16 }));
    EXPECT_EQ(t.count("m.transformer_blocks.2.img_mod.1.weight"), 0u);
    dade_free(ctx);
}

} // namespace test_ruza
