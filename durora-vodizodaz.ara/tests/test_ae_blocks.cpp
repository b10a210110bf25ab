// The shared autoencoder and UNet blocks against the numpy reference
// tests/reference/ae_blocks_reference.py, written from the blocks' formulas
// in PyTorch's layout: residual blocks with and without a shortcut, the
// UNet residual block with an embedding and in its temporal form on the
// clip layout, both attention forms, both downsampling forms with their
// output sizes and the circular pad, upsampling, the video residual block's
// blend and the 2-D-then-temporal convolution. Each case's weights carry
// their full names: the block must ask for exactly those names.
#include "block_test_util.h"

#include "core/dade_extend_backend.h"
#include "model/common/block.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace ae_blocks_test {

using block_test::BlockRunner;
using dv_test::RefCase;

// Convolutions take F16 weights and round their input to F16.
constexpr double kTol = 1e-3;

const std::vector<RefCase> & cases() {
    static const std::vector<RefCase> all = dv_test::reference_cases("ae_blocks_reference.py", "7");
    return all;
}

struct BlockRun {
    dade_backend_t               cpu = dv_backend_cpu_init();
    std::unique_ptr<BlockRunner> runner;
    std::map<std::string, std::vector<float>> values;
    dv::Tensor<float>                         x, emb;
    TensorStorageMap                          storage;

    explicit BlockRun(const RefCase & c) {
        runner = std::make_unique<BlockRunner>(cpu);
        for (size_t i = 0; i < c.labels.size(); ++i) {
            const std::string & l = c.labels[i];
            if (l == "x") {
                x = c.tensors[i];
            } else if (l == "emb") {
                emb = c.tensors[i];
            } else if (l != "y") {
                values[l] = c.tensors[i].values();
            }
        }
    }
    ~BlockRun() {
        runner.reset();
        dade_backend_free(cpu);
    }

    // init, then the parameter names must be the case's names exactly.
    bool init(DADEBlock & block) {
        runner->init(block, storage, "b");
        std::set<std::string> want, got;
        for (const auto & [name, v] : values) {
            want.insert(name);
        }
        for (const auto & [name, t] : runner->tensors) {
            got.insert(name);
        }
        EXPECT_EQ(got, want);
        return got == want && runner->place(values);
    }

    std::optional<dv::Tensor<float>> run(DADEBlock & block,
                                         const std::function<dade_tensor *(DADERunnerContext *, dade_tensor *)> & f) {
        if (!init(block)) {
            return std::nullopt;
        }
        // the read-back drops trailing extents of 1
        auto y = runner->run([&](DADERunnerContext * ctx) { return f(ctx, runner->make_optional_input(x)); });
        if (!y) {
            return y;
        }
        return DADERunner::restore_trailing_singleton_dims(std::move(y), size_t(x.dim()));
    }
};

const RefCase & the_case(const std::string & kind, const std::string & name) {
    const RefCase * c = block_test::find_case(cases(), kind, name);
    static const RefCase none;
    return c != nullptr ? *c : none;
}

TEST(AEBlocks, ResnetBlockMatchesReference) {
    for (const char * name : { "c32_32", "c32_64" }) {
        SCOPED_TRACE(name);
        const RefCase & c = the_case("resnet", name);
        BlockRun        r(c);
        const int64_t   out = c.tensor("y").shape(2);
        ResnetBlock     block(32, out);
        // the shortcut exists exactly when the width changes
        EXPECT_EQ(block.blocks.count("nin_shortcut"), out != 32 ? 1u : 0u);
        auto y = r.run(block, [&](DADERunnerContext * ctx, dade_tensor * x) { return block.forward(ctx, x); });
        ASSERT_TRUE(y.has_value());
        EXPECT_TRUE(block_test::close_to(*y, c.tensor("y"), kTol));
    }
}

TEST(AEBlocks, ResBlockWithEmbeddingMatchesReference) {
    const RefCase & c = the_case("resblock2d", "emb16_c32_64");
    BlockRun        r(c);
    ResBlock        block(32, 16, 64);
    ASSERT_TRUE(r.init(block));
    auto y = r.runner->run([&](DADERunnerContext * ctx) {
        return block.forward(ctx, r.runner->make_optional_input(r.x), r.runner->make_optional_input(r.emb));
    });
    ASSERT_TRUE(y.has_value());
    EXPECT_TRUE(block_test::close_to(*y, c.tensor("y"), kTol));
}

// Along the frames only, zeros beyond the clip; a one-frame clip still
// gives one frame.
TEST(AEBlocks, TemporalResBlockOnClipLayout) {
    for (const char * name : { "t4", "t1" }) {
        SCOPED_TRACE(name);
        const RefCase & c = the_case("resblock3d", name);
        BlockRun        r(c);
        ResBlock        block(32, 0, 32, { 3, 1 }, 3, false, true);
        EXPECT_EQ(block.blocks.count("emb_layers.1"), 0u);
        auto y = r.run(block, [&](DADERunnerContext * ctx, dade_tensor * x) { return block.forward(ctx, x); });
        ASSERT_TRUE(y.has_value());
        EXPECT_TRUE(block_test::close_to(*y, c.tensor("y"), kTol));
    }
}

// An embedding of [emb_channels, T, B] swapped onto the clip's channel axis
// adds one vector per frame and clip.
TEST(AEBlocks, TemporalResBlockWithSwappedEmbedding) {
    const RefCase & c = the_case("resblock3d", "t3_emb16");
    BlockRun        r(c);
    ResBlock        block(32, 16, 32, { 3, 1 }, 3, true, false);
    ASSERT_TRUE(r.init(block));
    auto y = r.runner->run([&](DADERunnerContext * ctx) {
        return block.forward(ctx, r.runner->make_optional_input(r.x), r.runner->make_optional_input(r.emb));
    });
    ASSERT_TRUE(y.has_value());
    EXPECT_TRUE(block_test::close_to(*y, c.tensor("y"), kTol));
}

// Both forms; the file's proj_out record decides the form whatever the
// constructor said.
TEST(AEBlocks, AttnBlockFormsMatchReference) {
    struct Case {
        const char * name;
        bool         constructed_linear;
        int          record_dims;
    };
    for (const Case & k : { Case{ "conv", false, 0 }, Case{ "conv", true, 4 }, Case{ "linear", false, 2 },
                            Case{ "linear", true, 0 } }) {
        SCOPED_TRACE(std::string(k.name) + " constructed " + (k.constructed_linear ? "linear" : "conv"));
        const RefCase & c = the_case("attn", k.name);
        BlockRun        r(c);
        if (k.record_dims == 2) {
            r.storage["b.proj_out.weight"] = block_test::storage("b.proj_out.weight", DADE_TYPE_F32, { 32, 32 });
        } else if (k.record_dims == 4) {
            r.storage["b.proj_out.weight"] =
                block_test::storage("b.proj_out.weight", DADE_TYPE_F16, { 1, 1, 32, 32 });
        }
        AttnBlock block(32, k.constructed_linear);
        auto y = r.run(block, [&](DADERunnerContext * ctx, dade_tensor * x) { return block.forward(ctx, x); });
        EXPECT_EQ(block.linear_projection, std::string(k.name) == "linear");
        ASSERT_TRUE(y.has_value());
        EXPECT_TRUE(block_test::close_to(*y, c.tensor("y"), kTol));
    }
}

// A 3-D record, or none, keeps the constructed form.
TEST(AEBlocks, AttnBlockKeepsFormWithout2dOr4dRecord) {
    for (bool linear : { false, true }) {
        for (bool record : { false, true }) {
            dade_init_params ip  = { 64 * dade_tensor_overhead(), nullptr, true };
            dade_context *   ctx = dade_init(ip);
            TensorStorageMap map;
            if (record) {
                map["a.proj_out.weight"] = block_test::storage("a.proj_out.weight", DADE_TYPE_F16, { 32, 32, 1 });
            }
            AttnBlock block(32, linear);
            block.init(ctx, map, "a");
            EXPECT_EQ(block.linear_projection, linear);
            std::map<std::string, dade_tensor *> t;
            block.get_param_tensors(t, "a");
            ASSERT_EQ(t.count("a.q.weight"), 1u);
            EXPECT_EQ(dade_n_dims(t["a.q.weight"]), linear ? 2 : 4);
            dade_free(ctx);
        }
    }
}

// W' = (W - 2) / 2 + 1 with the asymmetric pad, (W - 1) / 2 + 1 without;
// with circular x the appended column repeats the first.
TEST(AEBlocks, DownSampleBothFormsMatchReference) {
    struct Case {
        const char * name;
        int64_t      out_w;
    };
    for (const Case & k : { Case{ "w64_asym", 32 }, Case{ "w65_asym", 32 }, Case{ "w65_sym", 33 },
                            Case{ "w64_sym", 32 }, Case{ "w8_asym_circular", 4 } }) {
        SCOPED_TRACE(k.name);
        const RefCase & c = the_case("down", k.name);
        BlockRun        r(c);
        const bool      asym = std::string(k.name).find("asym") != std::string::npos;
        r.runner->circular_x_enabled = std::string(k.name).find("circular") != std::string::npos;
        DownSampleBlock block(4, 6, asym);
        auto y = r.run(block, [&](DADERunnerContext * ctx, dade_tensor * x) { return block.forward(ctx, x); });
        ASSERT_TRUE(y.has_value());
        EXPECT_EQ(y->shape(0), k.out_w);
        EXPECT_TRUE(block_test::close_to(*y, c.tensor("y"), kTol));
    }
}

TEST(AEBlocks, UpSampleMatchesReference) {
    const RefCase & c = the_case("up", "c4_6");
    BlockRun        r(c);
    UpSampleBlock   block(4, 6);
    auto y = r.run(block, [&](DADERunnerContext * ctx, dade_tensor * x) { return block.forward(ctx, x); });
    ASSERT_TRUE(y.has_value());
    EXPECT_TRUE(block_test::close_to(*y, c.tensor("y"), kTol));
}

// A mix factor of 0 blends the two paths half and half.
TEST(AEBlocks, VideoResnetBlockBlendsTemporalPath) {
    for (const char * name : { "mix0", "mix0.7" }) {
        SCOPED_TRACE(name);
        const RefCase &  c = the_case("video_resnet", name);
        BlockRun         r(c);
        VideoResnetBlock block(32, 32, 3);
        auto y = r.run(block, [&](DADERunnerContext * ctx, dade_tensor * x) { return block.forward(ctx, x); });
        ASSERT_TRUE(y.has_value());
        EXPECT_TRUE(block_test::close_to(*y, c.tensor("y"), kTol));
    }
}

// The mix factor keeps the file's element type; f32 when the file has none.
TEST(AEBlocks, MixFactorTypeFollowsFile) {
    for (dade_type type : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
        dade_init_params ip  = { 256 * dade_tensor_overhead(), nullptr, true };
        dade_context *   ctx = dade_init(ip);
        TensorStorageMap map;
        if (type == DADE_TYPE_F16) {
            map["v.mix_factor"] = block_test::storage("v.mix_factor", DADE_TYPE_F16, { 1 });
        }
        VideoResnetBlock video(32, 32);
        video.init(ctx, map, "v");
        EXPECT_EQ(video.params["mix_factor"]->type, type);
        AlphaBlender blender;
        blender.init(ctx, map, "v");
        EXPECT_EQ(blender.params["mix_factor"]->type, DADE_TYPE_F32);
        dade_free(ctx);
    }
}

TEST(AEBlocks, AE3DConvMatchesReference) {
    const RefCase & c = the_case("ae3dconv", "c4_8");
    BlockRun        r(c);
    AE3DConv        block(4, 8, { 3, 3 }, 3, { 1, 1 }, { 1, 1 });
    EXPECT_EQ(block.get_desc(), "Conv2d");
    auto y = r.run(block, [&](DADERunnerContext * ctx, dade_tensor * x) { return block.forward(ctx, x); });
    ASSERT_TRUE(y.has_value());
    EXPECT_TRUE(block_test::close_to(*y, c.tensor("y"), kTol));
}

TEST(AEBlocks, AlphaBlenderIsSigmoidOfMixFactor) {
    dade_backend_t cpu = dv_backend_cpu_init();
    {
        BlockRunner  runner(cpu);
        AlphaBlender blender;
        runner.init(blender, {}, "b");
        ASSERT_TRUE(runner.place({ { "b.mix_factor", { 1.5f } } }));
        auto y = runner.run([&](DADERunnerContext * ctx) { return blender.get_alpha(ctx); });
        ASSERT_TRUE(y.has_value());
        ASSERT_EQ(y->numel(), 1);
        EXPECT_NEAR((*y)[0], 1.0 / (1.0 + std::exp(-1.5)), 1e-6);
    }
    dade_backend_free(cpu);
}

} // namespace ae_blocks_test
