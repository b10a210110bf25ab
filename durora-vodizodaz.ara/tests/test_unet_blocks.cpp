// The UNet's spatial transformer (with its cross-attention and image-prompt
// branch) and the motion modules on the CPU against
// tests/reference/unet_reference.py, a numpy reference written from the
// blocks' formulas on seeded weights (1e-3 relative; the 1x1 projections
// read half-precision activations, as the reference does). Each block is
// built through the block tree over a catalogue of the reference's names and
// shapes and must create exactly those names. Then what the numbers alone do
// not show: the projection form following the stored weights, the
// image-prompt layers only on the cross-attention, no extra nodes without
// tokens or at scale 0, and the refusals of frame counts.

#include "block_test_util.h"

#include "core/dade_extend_backend.h"
#include "model/diffusion/unet/animatediff.h"
#include "model/diffusion/unet/unet_transformer.h"
#include "model/diffusion/unet/unet_video.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace test_unet_blocks {

using block_test::BlockRunner;
using block_test::close_to;
using dv_test::RefCase;

constexpr double kTol = 1e-3;

// The reference script runs once, on the first call, and all tests share the result. The vector is
// never changed afterwards, so the pointers find() hands out stay valid for the whole run.
const std::vector<RefCase> & cases() {
    static const std::vector<RefCase> all = dv_test::reference_cases("unet_reference.py", "blocks 7");
    return all;
}

// Words after the first are read as key=value, so "channels=64" gives out["channels"] = "64". A
// word without "=" maps to itself, because eq + 1 then wraps round to 0.
std::map<std::string, std::string> params_of(const RefCase & c) {
    std::map<std::string, std::string> out;
    for (size_t i = 1; i < c.words.size(); ++i) {
        const size_t eq = c.words[i].find('=');
        out[c.words[i].substr(0, eq)] = c.words[i].substr(eq + 1);
    }
    return out;
}

// These labels are a case's inputs and expected results. init() takes every other label for a
// weight, so a new input in the reference script must be listed here or the name comparison will
// fail.
const std::set<std::string> kInputs = { "x", "context", "ip_tokens", "y", "y_no_ip", "emb", "spatial", "temporal" };

// A block under "blk" built from the case's weights: the catalogue holds
// their names and shapes, the runner their values.
struct CaseRun {
    // The runner is built on this backend, so the backend must exist first and be freed last.
    dade_backend_t               cpu = dv_backend_cpu_init();
    std::unique_ptr<BlockRunner> runner;
    const std::string            prefix = "blk";

    CaseRun() { runner = std::make_unique<BlockRunner>(cpu); }
    ~CaseRun() {
        // Members are destroyed only after this body has run, so without the explicit reset the
        // runner would outlive the backend it was built on.
        runner.reset();
        dade_backend_free(cpu);
    }

    // Call it once per block, before run(): it lets the block create its tensors from the stored
    // names and shapes, then fills in their values.
    void init(DADEBlock & block, const RefCase & c) {
        std::vector<dv_test::CatalogueEntry> entries;
        std::map<std::string, std::vector<float>> values;
        std::set<std::string> names;
        for (size_t i = 0; i < c.labels.size(); ++i) {
            // labels and tensors run in parallel, so index i gives a weight's name and its data
            // together.
            if (kInputs.count(c.labels[i]) == 0) {
                const std::string name = prefix + "." + c.labels[i];
                entries.push_back({ name, c.tensors[i].shape() });
                values[name] = c.tensors[i].values();
                names.insert(name);
            }
        }
        // The catalogue has to be complete before this call, since blocks look at the stored
        // shapes to settle their own form, such as linear or convolutional projections.
        runner->init(block, dv_test::catalogue(entries), prefix);
        std::set<std::string> created;
        for (const auto & [name, t] : runner->tensors) {
            created.insert(name);
        }
        // Comparing sets catches both directions: a weight the block never created and a tensor it
        // created that the reference does not have.
        EXPECT_EQ(created, names);
        // Values can be placed only now, because the tensors they go into were created by init
        // above.
        ASSERT_TRUE(runner->place(values));
    }
};

const RefCase * find(const std::string & kind, const std::string & name) {
    return block_test::find_case(cases(), kind, name);
}

TEST(UNetBlocks, SpatialTransformerEqualsNumpy) {
    // The four cases cross the two projection forms with the image-prompt branch absent and
    // present.
    for (const char * name : { "conv_ip0", "linear_ip0", "conv_ip40", "linear_ip40" }) {
        SCOPED_TRACE(name);
        const RefCase * c = find("spatial_transformer", name);
        ASSERT_NE(c, nullptr);
        auto          p     = params_of(*c);
        const int64_t ch    = std::stoll(p["channels"]);
        const int64_t heads = std::stoll(p["heads"]);
        const bool    lin   = p["form"] == "linear";
        const bool    ip    = p["ip"] != "0";
        // configured the other way round: the stored proj_out decides
        SpatialTransformer st(ch, heads, ch / heads, std::stoll(p["depth"]), std::stoll(p["context_dim"]), !lin);
        CaseRun r;
        r.init(st, *c);
        // Checked after init, which is where the stored weights override the constructor's
        // argument.
        EXPECT_EQ(st.use_linear, lin);
        for (int64_t i = 0; i < st.depth; ++i) {
            // Children are held by name as base-class pointers, so the cast relies on the name
            // standing for that type.
            auto * blk = static_cast<BasicTransformerBlock *>(st.blocks.at("transformer_blocks." + std::to_string(i)).get());
            EXPECT_EQ(static_cast<CrossAttention *>(blk->blocks.at("attn2").get())->has_ip_adapter, ip);
            EXPECT_FALSE(static_cast<CrossAttention *>(blk->blocks.at("attn1").get())->has_ip_adapter);
        }
        // want names the reference output that the run must equal.
        struct Run {
            bool  tokens;
            float scale;
            const char * want;
        };
        std::vector<Run> runs = { { false, 1.0f, "y" } };
        if (ip) {
            // All three runs use the same weights. Only tokens together with a non-zero scale may
            // change the result; leaving out either one must give the output without the branch.
            runs = { { true, 0.7f, "y" }, { true, 0.0f, "y_no_ip" }, { false, 0.7f, "y_no_ip" } };
        }
        std::vector<int> nodes;
        for (const Run & run : runs) {
            auto y = r.runner->run([&](DADERunnerContext * ctx) {
                if (run.tokens) {
                    // Tokens and scale travel in the context rather than as arguments of
                    // forward(), so both are set before it is called.
                    ctx->ip_adapter_tokens = r.runner->make_optional_input(c->tensor("ip_tokens"));
                }
                ctx->ip_adapter_scale = run.scale;
                return st.forward(ctx, r.runner->make_optional_input(c->tensor("x")),
                                  r.runner->make_optional_input(c->tensor("context")));
            });
            ASSERT_TRUE(y.has_value());
            EXPECT_TRUE(close_to(*y, c->tensor(run.want), kTol)) << run.want << " scale " << run.scale;
            // The graph size is taken right after its run, before the next one builds another
            // graph. The checks below depend on the order of runs.
            nodes.push_back(dade_graph_n_nodes(r.runner->last_graph));
        }
        if (ip) {
            EXPECT_GT(nodes[0], nodes[1]);
            EXPECT_EQ(nodes[1], nodes[2]);  // scale 0 builds no image-prompt nodes
        }
    }
}

TEST(UNetBlocks, ProjectionFormWithoutStoredWeightsStaysAsConfigured) {
    for (bool lin : { false, true }) {
        SpatialTransformer st(64, 2, 32, 1, 48, lin);
        CaseRun r;
        r.runner->init(st, TensorStorageMap{}, "blk");
        EXPECT_EQ(st.use_linear, lin);
        // A linear weight has its 64 outputs in ne[1], whereas a 1x1 convolution kernel has its
        // height there, so this extent tells the two forms apart: 64 or 1.
        EXPECT_EQ(r.runner->tensors.at("blk.proj_out.weight")->ne[1], lin ? 64 : 1);
        EXPECT_EQ(r.runner->tensors.count("blk.transformer_blocks.0.attn2.to_k_ip.weight"), 0u);
    }
    // image-prompt weights stored under attn1 give it no branch
    SpatialTransformer st(64, 2, 32, 1, 48, true);
    CaseRun r;
    // The two stored widths differ, 40 and 24, so the width of the created layer shows which entry
    // it was taken from.
    r.runner->init(st, dv_test::catalogue({ { "blk.transformer_blocks.0.attn1.to_k_ip.weight", { 40, 64 } },
                                            { "blk.transformer_blocks.0.attn2.to_k_ip.weight", { 24, 64 } } }),
                   "blk");
    EXPECT_EQ(r.runner->tensors.count("blk.transformer_blocks.0.attn1.to_k_ip.weight"), 0u);
    // to_v_ip is not in the catalogue; its input width of 24 must follow from the to_k_ip stored
    // beside it.
    EXPECT_EQ(r.runner->tensors.at("blk.transformer_blocks.0.attn2.to_v_ip.weight")->ne[0], 24);
}

TEST(UNetBlocks, MotionModuleEqualsNumpy) {
    for (const char * name : { "f16", "f32", "f1" }) {
        SCOPED_TRACE(name);
        const RefCase * c = find("motion_module", name);
        ASSERT_NE(c, nullptr);
        auto p = params_of(*c);
        AnimateDiff::MotionModule mm(std::stoll(p["channels"]), std::stoll(p["heads"]), std::stoi(p["groups"]),
                                     std::stoi(p["rows"]));
        CaseRun r;
        r.init(mm, *c);
        // The frame count is passed separately and must equal the last extent of x.
        const int64_t frames = std::stoll(p["frames"]);
        auto y = r.runner->run([&](DADERunnerContext * ctx) {
            return mm.forward(ctx, r.runner->make_optional_input(c->tensor("x")), frames);
        });
        ASSERT_TRUE(y.has_value());
        // With a single frame the last extent is 1 and may be missing from the result's shape, so
        // the result is brought back to four dimensions before comparing.
        EXPECT_TRUE(close_to(DADERunner::restore_trailing_singleton_dims(y, 4), c->tensor("y"), kTol));
    }
}

// Graph building alone, on a context that holds no data.
TEST(UNetBlocks, MotionModuleRefusesFrameCounts) {
    dade_init_params ip  = { 64 * 1024 * 1024, nullptr, true };
    dade_context *   ctx = dade_init(ip);
    AnimateDiff::MotionModule mm(64, 8, 32, 32);
    // With an empty catalogue the module takes its shapes from the constructor: 64 channels and a
    // position table of 32 rows.
    mm.init(ctx, TensorStorageMap{}, "m");
    DADERunnerContext rc;
    rc.dade_ctx = ctx;
    // The last extent is the number of frames. Sixteen frames announced as 8 fail the first check;
    // 33 announced as 33 pass it and reach the limit of the position table.
    dade_tensor * x16 = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 2, 2, 64, 16);
    dade_tensor * x33 = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 2, 2, 64, 33);
    try {
        mm.forward(&rc, x16, 8);
        // Reached only if forward() did not throw; without it a missing refusal would pass
        // unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const UNetGraphError & e) {
        EXPECT_STREQ(e.what(), "motion module: x->ne[3] == num_frames failed (16, 8)");
    }
    try {
        mm.forward(&rc, x33, 33);
        ADD_FAILURE() << "no error";
    } catch (const UNetGraphError & e) {
        EXPECT_STREQ(e.what(), "motion module: 33 frames, the position table holds 32");
    }
    dade_free(ctx);
}

TEST(UNetBlocks, MotionModelChildrenAndBlockMapping) {
    AnimateDiff::MotionModuleConfig cfg;
    for (bool mid : { false, true }) {
        cfg.has_mid_block = mid;
        AnimateDiff::AnimateDiffModel model(cfg);
        // 4 levels with 2 modules each going down and 3 each going up make 8 + 12 = 20 children;
        // the middle block adds one.
        EXPECT_EQ(model.blocks.size(), mid ? 21u : 20u);
        // module() returns null for a name that was not created, so callers can test for an absent
        // module.
        EXPECT_EQ(model.module("mid_block.motion_modules.0") != nullptr, mid);
    }
    // cfg still has the middle block switched on from the last turn of the loop.
    AnimateDiff::AnimateDiffModel model(cfg);
    // input blocks 0..11 of the SD 1.x layout (4 levels, 2 residual steps)
    const std::vector<std::string> down = { "",
                                            "down_blocks.0.motion_modules.0",
                                            "down_blocks.0.motion_modules.1",
                                            "",
                                            "down_blocks.1.motion_modules.0",
                                            "down_blocks.1.motion_modules.1",
                                            "",
                                            "down_blocks.2.motion_modules.0",
                                            "down_blocks.2.motion_modules.1",
                                            "",
                                            "down_blocks.3.motion_modules.0",
                                            "down_blocks.3.motion_modules.1" };
    for (int64_t k = 0; k < 12; ++k) {
        SCOPED_TRACE(k);
        // Every third block, k = 0, 3, 6 and 9, has no motion module and gives an empty name. For
        // the others the level is (k - 1) / 3 and the module (k - 1) % 3: k = 5 gives
        // down_blocks.1, module 1.
        EXPECT_EQ(AnimateDiff::down_module_name(k, 4, 2), down[size_t(k)]);
        const std::string up = AnimateDiff::up_module_name(k, 4, 2);
        // Going up, each level has three blocks and none is skipped: k = 7 gives up_blocks.2,
        // module 1.
        EXPECT_EQ(up, "up_blocks." + std::to_string(k / 3) + ".motion_modules." + std::to_string(k % 3));
        EXPECT_NE(model.module(up), nullptr);
        if (!down[size_t(k)].empty()) {
            EXPECT_NE(model.module(down[size_t(k)]), nullptr);
        }
    }
    // Twelve is one past the last output block, 4 levels times 3, and must give an empty name
    // rather than one that does not exist.
    EXPECT_EQ(AnimateDiff::up_module_name(12, 4, 2), "");
}

// The blend of the video residual block: mix_factor 0 gives the mean of the
// per-frame and the temporal result.
TEST(UNetBlocks, VideoResBlockEqualsNumpy) {
    for (const char * name : { "mix0", "mix1.3" }) {
        SCOPED_TRACE(name);
        const RefCase * c = find("video_resblock", name);
        ASSERT_NE(c, nullptr);
        auto          p  = params_of(*c);
        const int64_t ch = std::stoll(p["channels"]);
        VideoResBlock vr(ch, std::stoll(p["emb"]), ch, { 3, 3 }, 3, 2);
        CaseRun       r;
        r.init(vr, *c);
        auto y = r.runner->run([&](DADERunnerContext * ctx) {
            // The batch holds the frames one after another, and the frame count tells the block
            // how to regroup them for its temporal part.
            return vr.forward(ctx, r.runner->make_optional_input(c->tensor("x")),
                              r.runner->make_optional_input(c->tensor("emb")), std::stoll(p["frames"]));
        });
        ASSERT_TRUE(y.has_value());
        EXPECT_TRUE(close_to(*y, c->tensor("y"), kTol));
        if (std::string(name) == "mix0") {
            // A copy of the reference's per-frame result, averaged in place with the temporal one.
            // This checks the even blend from its two parts, independently of the script's own y.
            dv::Tensor<float> mean = c->tensor("spatial");
            for (int64_t i = 0; i < mean.numel(); ++i) {
                mean[i] = 0.5f * (mean[i] + c->tensor("temporal")[i]);
            }
            EXPECT_TRUE(close_to(*y, mean, kTol));
        }
    }
}

// Every frame has its own context; the temporal blocks see only the first.
TEST(UNetBlocks, SpatialVideoTransformerEqualsNumpy) {
    for (const char * name : { "linear", "conv" }) {
        SCOPED_TRACE(name);
        const RefCase * c = find("spatial_video_transformer", name);
        ASSERT_NE(c, nullptr);
        auto          p     = params_of(*c);
        const int64_t ch    = std::stoll(p["channels"]);
        const int64_t heads = std::stoll(p["heads"]);
        // The constructor is again given the opposite form, so use_linear below can be right only
        // if the stored projection decided it.
        SpatialVideoTransformer st(ch, heads, ch / heads, 1, std::stoll(p["context_dim"]),
                                   std::string(name) != "linear", 1, 10000);
        CaseRun r;
        r.init(st, *c);
        EXPECT_EQ(st.use_linear, std::string(name) == "linear");
        auto y = r.runner->run([&](DADERunnerContext * ctx) {
            return st.forward(ctx, r.runner->make_optional_input(c->tensor("x")),
                              r.runner->make_optional_input(c->tensor("context")), std::stoll(p["frames"]));
        });
        ASSERT_TRUE(y.has_value());
        EXPECT_TRUE(close_to(*y, c->tensor("y"), kTol));
    }
}

TEST(UNetBlocks, VideoBlocksRefuseFrameCounts) {
    dade_init_params ip  = { 64 * 1024 * 1024, nullptr, true };
    dade_context *   ctx = dade_init(ip);
    DADERunnerContext rc;
    rc.dade_ctx = ctx;
    VideoResBlock vr(32, 24, 32);
    vr.init(ctx, TensorStorageMap{}, "v");
    try {
        // A batch of 5 leaves 2 over when divided by 3 frames, so it cannot be regrouped.
        vr.forward(&rc, dade_new_tensor_4d(ctx, DADE_TYPE_F32, 2, 2, 32, 5), dade_new_tensor_2d(ctx, DADE_TYPE_F32, 24, 5), 3);
        ADD_FAILURE() << "no error";
    } catch (const UNetGraphError & e) {
        EXPECT_STREQ(e.what(), "video residual block: a batch of 5 is not a multiple of 3 frames");
    }
    SpatialVideoTransformer st(64, 2, 32, 1, 24, true);
    st.init(ctx, TensorStorageMap{}, "s");
    try {
        // x and its context agree on a batch of 6, so the frame count alone is at fault. Six is a
        // multiple of 3, which the residual block's check would let through, but the transformer
        // requires the batch to equal the frame count.
        st.forward(&rc, dade_new_tensor_4d(ctx, DADE_TYPE_F32, 2, 2, 64, 6),
                   dade_new_tensor_3d(ctx, DADE_TYPE_F32, 24, 4, 6), 3);
        ADD_FAILURE() << "no error";
    } catch (const UNetGraphError & e) {
        EXPECT_STREQ(e.what(), "spatial video transformer: n == timesteps failed (6, 3)");
    }
    dade_free(ctx);
}

}  // namespace test_unet_blocks
