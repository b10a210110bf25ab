// The WAN video autoencoder against the numpy autoencoder of
// tests/reference/wan_vae_reference.py, which reads the same fixture files
// (written by halden's fixture writer) and holds its own list of names
// transcribed from the model's description: names of every configuration;
// the loose blocks (causal convolution with and without cache, its cached
// step over chunks against one convolution of all their frames, a stored
// time kernel of one, the norm, residual, attention and both temporal
// resamplers over their chunks); whole encodes and decodes of the default,
// WAN 2.2 TI2V and Qwen Image 2.1 layouts in 3-D and 2-D form; the frame
// counts and the 2-D chunk rules; stateful temporal tiles against the whole
// decode; the widths the runner reads from the stored shapes. The shortcuts
// and the patchify are checked against their index formulas in plain loops,
// the conversions against their formulas, the full-size configurations on
// data-less maps.
#include "block_test_util.h"
#include "fixture_run.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"

#include "core/dade_extend_backend.h"
#include "model/vae/wan_vae.h"
#include "model_loader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace wan_vae_test {

using dv_test::LogCapture;
using dv_test::RefCase;

// Default tolerance for whole-model comparisons. The Qwen Image 2.1 encode in
// WholeModelEqualsNumpy takes 3e-2 instead; the block tests pass their own, tighter values.
constexpr double  kModelTol = 1e-2;
// Shared by the fixture names, the runner constructors and the hand-built storage maps. The runner
// finds a stored tensor by its full name, so these uses have to agree.
const std::string kPrefix   = "first_stage_model";

using block_test::catalogue_of;

// Anything other than "ti2v" and "qwen21" becomes VERSION_WAN2. That covers "default", but a
// misspelled layout would also run as WAN2 instead of failing here.
ModelVersion version_of(const std::string & layout) {
    return layout == "ti2v" ? VERSION_WAN2_2_TI2V : layout == "qwen21" ? VERSION_QWEN_IMAGE_2_1 : VERSION_WAN2;
}

// Repeatable input without a random generator: element i, counted in storage order, is sin(i *
// step), so values stay within [-1, 1] and vary along the axes. A constant input would hide
// swapped or repeated positions.
dv::Tensor<float> ramp(std::vector<int64_t> shape, float step = 0.37f) {
    dv::Tensor<float> t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = std::sin(float(i) * step);
    }
    return t;
}

// One fixture set written to a temporary directory and a runner over it
// with the weights loaded, at the fixtures' widths.
struct WanRun : dv_test::FixtureRun<WAN::WanVAERunner> {
    // The tests here call write() first: the runner reads its widths and its 2-D or 3-D form from
    // loader.tensor_storage_map during construction, and load_weights() then fills the tensors it
    // declared. A false return means there is nothing to compute with, hence the ASSERT_TRUE
    // around the calls.
    bool build(ModelVersion version, bool decode_only = false) {
        vae = std::make_unique<WAN::WanVAERunner>(cpu, loader.tensor_storage_map, kPrefix, decode_only, version,
                                                  manager);
        return load_weights();
    }

    // Runs one mode of the reference script on the same fixture file the runner loaded, so it has
    // to come after write(), which provides the path. The quotes keep a path with spaces as one
    // argument.
    RefCase reference(const std::string & mode, const std::string & args) {
        std::vector<RefCase> cases = dv_test::reference_cases("wan_vae_reference.py", mode + " '" + path + "' " + args);
        // EXPECT, because gtest's ASSERT macros need a function returning void. The next line
        // therefore has to cope with an empty list itself, and hands back an empty case instead of
        // indexing past the end.
        EXPECT_EQ(cases.size(), 1u);
        return cases.empty() ? RefCase{} : cases[0];
    }
};

// -- names --

TEST(WanVae, NamesEqualReferenceListForEveryConfiguration) {
    for (const char * layout : { "default", "ti2v", "qwen21" }) {
        for (bool two_d : { false, true }) {
            SCOPED_TRACE(std::string(layout) + (two_d ? " 2-D" : " 3-D"));
            std::set<std::string> want;
            for (const auto & w : dv_test::run_reference("wan_vae_reference.py", std::string("names ") + layout +
                                                                                    (two_d ? " 2d" : " 3d") + " 8 8")) {
                // Words of one output line: "name" followed by the tensor's name. Lines of another
                // form are passed over, which is why the set is checked for being non-empty
                // afterwards.
                if (w.size() == 2 && w[0] == "name") {
                    want.insert(w[1]);
                }
            }
            ASSERT_FALSE(want.empty());
            const auto            tensors = dv_fixture::wan_tensors(dv_fixture::wan_fixture(layout, two_d), kPrefix);
            std::set<std::string> file;
            for (const auto & t : tensors) {
                file.insert(t.name);
            }
            // Compares the two independent lists first, fixture writer against reference script.
            // If these differ, a mismatch of the runner below says little about the runner.
            EXPECT_EQ(file, want);
            if (two_d && std::string(layout) == "qwen21") {
                continue;  // refused at run time; its tree is not settled
            }
            dade_backend_t cpu = dv_backend_cpu_init();
            {
                // The inner scope ends the lifetime of both runners before dade_backend_free,
                // since they were built on that backend. The same nesting recurs in the later
                // tests that create a backend by hand.
                WAN::WanVAERunner vae(cpu, catalogue_of(tensors), kPrefix, false, version_of(layout),
                                      std::make_shared<dv_test::RecordingResidencyManager>());
                // two_d is not passed to the constructor; the runner has to work the mode out from
                // the stored shapes in the catalogue.
                EXPECT_EQ(vae.ae.conv_2d_mode, two_d);
                std::map<std::string, dade_tensor *> params;
                vae.get_param_tensors(params);
                std::set<std::string> got;
                for (const auto & [name, t] : params) {
                    got.insert(name);
                }
                EXPECT_EQ(got, want);
                // a decode-only runner asks for no encoder and no conv1
                WAN::WanVAERunner dec(cpu, catalogue_of(tensors), kPrefix, true, version_of(layout),
                                      std::make_shared<dv_test::RecordingResidencyManager>());
                // Emptied before the map is used again, so that no encoder name of the full runner
                // can remain and fail the checks on the decode-only one.
                params.clear();
                dec.get_param_tensors(params);
                for (const auto & [name, t] : params) {
                    // Streams the name because the loop covers the whole parameter map, and a bare
                    // failure would not tell which entry broke the rule.
                    EXPECT_EQ(name.find(".encoder."), std::string::npos) << name;
                    EXPECT_NE(name, kPrefix + ".conv1.weight");
                }
            }
            dade_backend_free(cpu);
        }
    }
}

// -- blocks --

// The loose blocks of the "wan-blocks" file under "blocks.".
struct BlockRun : dv_test::FixtureBlocks {
    BlockRun() : FixtureBlocks("wan-blocks", "blocks", "wan_vae_reference.py", "3") {}
};

TEST(WanVaeBlocks, CausalConvolutionWithAndWithoutCache) {
    BlockRun r;
    using T = WAN::CausalConv3d::Triple;
    {
        // no cache: two zero frames in front, three frames in and out
        WAN::CausalConv3d conv(4, 6, T{ 3, 3, 3 }, T{ 1, 1, 1 }, T{ 1, 1, 1 });
        // The reference case supplies both the input and the expected output, while "conv3" below
        // names the stored weights. The next block reuses those weights with another case.
        const RefCase &   c = r.get("conv_nocache");
        auto y = r.run(conv, "conv3", [&](block_test::BlockRunner & b, DADERunnerContext * ctx) {
            return conv.forward(ctx, b.make_optional_input(c.tensor("x")), nullptr);
        });
        ASSERT_TRUE(y.has_value());
        // Axes run width, height, frames, channels. In time, 2 zero frames + 3 input frames -
        // kernel 3 + 1 gives 3 frames, and the channels go from 4 to 6.
        EXPECT_EQ(y->shape(), (std::vector<int64_t>{ 4, 5, 3, 6 }));
        EXPECT_TRUE(block_test::close_to(*y, c.tensor("y"), 1e-3));
    }
    {
        // a cache of two frames: no zeros
        WAN::CausalConv3d conv(4, 6, T{ 3, 3, 3 }, T{ 1, 1, 1 }, T{ 1, 1, 1 });
        const RefCase &   c = r.get("conv_cache");
        auto y = r.run(conv, "conv3", [&](block_test::BlockRunner & b, DADERunnerContext * ctx) {
            // Passing a tensor instead of null replaces the zero frames in front. Weights and
            // constructor arguments equal those of the case above, so the cache argument is what
            // sets the two apart.
            return conv.forward(ctx, b.make_optional_input(c.tensor("x")), b.make_optional_input(c.tensor("cache")));
        });
        ASSERT_TRUE(y.has_value());
        EXPECT_TRUE(block_test::close_to(*y, c.tensor("y"), 1e-3));
    }
    {
        // a stored time kernel of one: per-frame, no time padding
        WAN::CausalConv3d conv(4, 6, T{ 3, 3, 3 }, T{ 1, 1, 1 }, T{ 1, 1, 1 });
        const RefCase &   c = r.get("conv_t1");
        auto y = r.run(conv, "conv_t1", [&](block_test::BlockRunner & b, DADERunnerContext * ctx) {
            return conv.forward(ctx, b.make_optional_input(c.tensor("x")), nullptr);
        });
        // The block was declared with a time kernel of 3 and time padding of 1. Both are checked
        // after the run because the constructor knows nothing of the stored weight; the change to
        // 1 and 0 happens while the block is set up from it.
        EXPECT_EQ(std::get<0>(conv.kernel_size), 1);
        EXPECT_EQ(std::get<0>(conv.padding), 0);
        ASSERT_TRUE(y.has_value());
        EXPECT_TRUE(block_test::close_to(*y, c.tensor("y"), 1e-3));
    }
}

// The cached step over chunks of 1, 1 and 3 frames equals one convolution
// of the 5 frames: the first chunk is padded with two zero frames, the
// second with one zero frame behind the slot's single frame, the third with
// none behind the slot's two frames; the slot then holds the last two
// frames seen, borrowing the previous slot's last frame after a 1-frame chunk.
TEST(WanVaeBlocks, CachedStepOverChunksEqualsTheWholeConvolution) {
    BlockRun                r;
    const RefCase &         c = r.get("conv_whole");
    const dv::Tensor<float> x = c.tensor("x");
    // Five frames on axis 2, which is what the chunk table below adds up to. Another count would
    // make the slices run out of range or leave frames unread.
    ASSERT_EQ(x.shape(), (std::vector<int64_t>{ 4, 5, 5, 4 }));
    using T = WAN::CausalConv3d::Triple;
    // One step of the stream as a half-open range of frames, start included and end not.
    struct Chunk {
        int64_t start, end;
        int64_t slot_first;  // the slot afterwards: frames slot_first .. end - 1
    };
    // Frames in front plus frames given, less kernel 3, plus 1: chunk 0 has 2 + 1 and gives 1,
    // chunk 1 has 2 + 1 and gives 1, chunk 2 has 2 + 3 and gives 3. Together they make the 5
    // frames of the whole convolution.
    const Chunk chunks[] = { { 0, 1, 0 }, { 1, 2, 0 }, { 2, 5, 3 } };
    for (bool slot : { false, true }) {
        // A graph returns a single tensor, so the joined frames and the slot's contents need
        // separate runs: one for the frames, and three for the slot, each stopping after a
        // different chunk.
        for (size_t after = 0; after < (slot ? 3u : 1u); ++after) {
            SCOPED_TRACE(slot ? "slot after chunk " + std::to_string(after) : std::string("frames"));
            WAN::CausalConv3d conv(4, 6, T{ 3, 3, 3 }, T{ 1, 1, 1 }, T{ 1, 1, 1 });
            auto y = r.run(conv, "conv3", [&](block_test::BlockRunner & b, DADERunnerContext * ctx) {
                dade_context * g     = ctx->dade_ctx;
                dade_tensor *  input = b.make_optional_input(x);
                // One slot, null until the first chunk fills it. The cache is declared outside the
                // chunk loop, so a later chunk is wired to tensors an earlier one produced within
                // the same graph.
                WAN::FeatCache cache(1, nullptr);
                dade_tensor *  out = nullptr;
                for (size_t i = 0; i < 3; ++i) {
                    // The cursor into the cache starts at 0 again for each chunk, because the same
                    // convolution has to find the same slot. cached_conv moves it on by one, which
                    // the check after the call holds it to.
                    int           idx = 0;
                    dade_tensor * part =
                        dade_ext_slice(g, input, 2, chunks[i].start, chunks[i].end, true);
                    dade_tensor * yi = WAN::cached_conv(ctx, conv, part, cache, idx);
                    EXPECT_EQ(idx, 1);
                    out = out == nullptr ? yi : dade_concat(g, out, yi, 2);
                    if (slot && i == after) {
                        // Leaves before the next chunk can replace the slot, so the graph's output
                        // is the state exactly as this chunk left it.
                        return dade_ext_cont(g, cache[0]);
                    }
                }
                return out;
            });
            ASSERT_TRUE(y.has_value());
            if (slot) {
                // The slot holds input frames, not results, so it can be compared exactly. After
                // chunk 1 that is frames 0 and 1, one from each chunk; after chunk 2 it is frames
                // 3 and 4.
                const dv::Tensor<float> want = dv::ops::slice(x, 2, chunks[after].slot_first, chunks[after].end);
                EXPECT_TRUE(dv_test::same_tensor(*y, want));
            } else {
                EXPECT_TRUE(block_test::close_to(*y, c.tensor("y"), 1e-3));
            }
        }
    }
}

// A residual block holds two cached convolutions, with norms and SiLU
// acting frame by frame between them: over chunks of 1, 1 and 3 frames it
// equals numpy's block over the 5 frames at once.
TEST(WanVaeBlocks, ResidualBlockOverChunksEqualsTheWholeClip) {
    BlockRun                r;
    const RefCase &         c = r.get("res_whole");
    const dv::Tensor<float> x = c.tensor("x");
    ASSERT_EQ(x.shape(), (std::vector<int64_t>{ 3, 4, 5, 4 }));
    WAN::ResidualBlock res(4, 6, false);
    auto y = r.run(res, "res", [&](block_test::BlockRunner & b, DADERunnerContext * ctx) {
        dade_context * g     = ctx->dade_ctx;
        dade_tensor *  input = b.make_optional_input(x);
        // One slot for each of the block's two cached convolutions. Both outlive the loop body,
        // while the cursor inside it starts again with every chunk.
        WAN::FeatCache cache(2, nullptr);
        dade_tensor *  out = nullptr;
        // The same split as for the single convolution. The one-frame middle chunk matters: its
        // slots must combine frames of two chunks, or the three-frame chunk after it would see the
        // wrong past.
        for (const auto & [start, end] : std::vector<std::pair<int64_t, int64_t>>{ { 0, 1 }, { 1, 2 }, { 2, 5 } }) {
            int           idx = 0;
            dade_tensor * yi  = res.forward(ctx, dade_ext_slice(g, input, 2, start, end, true), 1, cache, idx);
            // A block advances the cursor by exactly the slots it uses. In a larger model the next
            // block continues from there, so a wrong count would make neighbours read each other's
            // frames.
            EXPECT_EQ(idx, 2);
            out = out == nullptr ? yi : dade_concat(g, out, yi, 2);
        }
        return out;
    });
    ASSERT_TRUE(y.has_value());
    EXPECT_TRUE(block_test::close_to(*y, c.tensor("y"), 1e-3));
}

TEST(WanVaeBlocks, NormResidualAndAttention) {
    BlockRun r;
    // Each name picks both the stored weights and the reference case, so the same RMS_norm of
    // width 4 is run against three different entries of the fixture file.
    for (const char * name : { "norm", "norm_flat", "norm_ne0" }) {
        SCOPED_TRACE(name);
        WAN::RMS_norm   norm(4);
        const RefCase & c = r.get(name);
        auto y = r.run(norm, name, [&](block_test::BlockRunner & b, DADERunnerContext * ctx) {
            return norm.forward(ctx, b.make_optional_input(c.tensor("x")));
        });
        ASSERT_TRUE(y.has_value());
        EXPECT_TRUE(block_test::close_to(*y, c.tensor("y"), 1e-5));
    }
    {
        // two chunks of one graph, the second reading the first's slots
        WAN::ResidualBlock res(4, 6, false);
        const RefCase &    c = r.get("res");
        auto y = r.run(res, "res", [&](block_test::BlockRunner & b, DADERunnerContext * ctx) {
            // Declared inside the graph function since the slots hold tensors of this graph; they
            // would be meaningless in another one.
            WAN::FeatCache cache(2, nullptr);
            int            idx = 0;
            dade_tensor *  y0  = res.forward(ctx, b.make_optional_input(c.tensor("x0")), 1, cache, idx);
            EXPECT_EQ(idx, 2);
            // Back to the first slot, so that the second chunk reads what the first one stored.
            // Without the reset the cursor would stand at 2, past the end of a two-slot cache.
            idx              = 0;
            dade_tensor * y1 = res.forward(ctx, b.make_optional_input(c.tensor("x1")), 1, cache, idx);
            return dade_concat(ctx->dade_ctx, y0, y1, 2);
        });
        ASSERT_TRUE(y.has_value());
        EXPECT_TRUE(block_test::close_to(*y, c.tensor("y"), 1e-3));
    }
    {
        // The attention block takes neither a cache nor a cursor, so it carries nothing from chunk
        // to chunk and adds nothing to the slot count.
        WAN::AttentionBlock attn(6);
        const RefCase &     c = r.get("attn");
        auto y = r.run(attn, "attn", [&](block_test::BlockRunner & b, DADERunnerContext * ctx) {
            return attn.forward(ctx, b.make_optional_input(c.tensor("x")), 1);
        });
        ASSERT_TRUE(y.has_value());
        EXPECT_TRUE(block_test::close_to(*y, c.tensor("y"), 1e-3));
    }
}

// "upsample3d": chunk 0 keeps its frame, chunk 1 doubles one frame with a
// zero frame in front of it in the slot, chunk 2 doubles two frames.
// "downsample3d": chunk 0 passes through in time, a 4-frame chunk halves.
TEST(WanVaeBlocks, TemporalResamplersOverChunks) {
    BlockRun r;
    {
        const RefCase & c = r.get("up3d");
        // As in the convolution test, a graph gives back one tensor, so the slot and the joined
        // frames are read in two separate runs.
        for (bool slot : { false, true }) {
            SCOPED_TRACE(slot ? "slot after chunk 1" : "frames");
            WAN::Resample up(6, "upsample3d", false, false);
            auto y = r.run(up, "up3d", [&](block_test::BlockRunner & b, DADERunnerContext * ctx) {
                WAN::FeatCache cache(1, nullptr);
                int            idx = 0;
                // The last argument is the number of the chunk. It has to be passed besides the
                // cache, since the resampler treats chunk 0 differently from those that follow.
                dade_tensor *  y0  = up.forward(ctx, b.make_optional_input(c.tensor("x0")), 1, cache, idx, 0);
                EXPECT_EQ(y0->ne[2], 1);
                // Chunk 0 leaves the slot null. Chunk 1 therefore cannot take its past from the
                // slot and starts from a zero frame, which is what the "slot" comparison checks.
                EXPECT_EQ(cache[0], nullptr);
                idx              = 0;
                dade_tensor * y1 = up.forward(ctx, b.make_optional_input(c.tensor("x1")), 1, cache, idx, 1);
                EXPECT_EQ(y1->ne[2], 2);
                if (slot) {
                    return cache[0];
                }
                idx              = 0;
                dade_tensor * y2 = up.forward(ctx, b.make_optional_input(c.tensor("x2")), 1, cache, idx, 2);
                // Two frames in, four out. With the 1 and 2 frames of the earlier chunks the
                // joined clip has 7 frames, which matches 1 + 2 * 3 for chunks of 1, 1 and 2
                // frames.
                EXPECT_EQ(y2->ne[2], 4);
                return dade_concat(ctx->dade_ctx, dade_concat(ctx->dade_ctx, y0, y1, 2), y2, 2);
            });
            ASSERT_TRUE(y.has_value());
            // The mode of the run decides which reference tensor applies: the slot after chunk 1,
            // or the frames of all three chunks.
            EXPECT_TRUE(block_test::close_to(*y, c.tensor(slot ? "slot" : "y"), 1e-3));
        }
        // the slot's first frame is the zero frame, exactly
        const dv::Tensor<float> & s = c.tensor("slot");
        for (int64_t i = 0; i < s.numel(); ++i) {
            const std::vector<int64_t> at = dv::tensor_unravel_index(i, s.shape());
            if (at[2] == 0) {
                ASSERT_EQ(s[i], 0.0f);
            }
        }
    }
    {
        const RefCase & c = r.get("down3d");
        // Returning early for chunk 0 gives its output by itself; the second round computes both
        // chunks in one graph but returns the second one's output.
        for (int chunk : { 0, 1 }) {
            SCOPED_TRACE(chunk);
            WAN::Resample down(6, "downsample3d", false, false);
            auto y = r.run(down, "down3d", [&](block_test::BlockRunner & b, DADERunnerContext * ctx) {
                WAN::FeatCache cache(1, nullptr);
                int            idx = 0;
                dade_tensor *  y0  = down.forward(ctx, b.make_optional_input(c.tensor("x0")), 1, cache, idx, 0);
                EXPECT_EQ(idx, 1);
                // Compares pointers: the slot holds the very tensor that chunk 0 returned, so what
                // is remembered is the frame after resampling in space, not the input frame.
                EXPECT_EQ(cache[0], y0);
                if (chunk == 0) {
                    return y0;
                }
                idx = 0;
                // Reads the slot that chunk 0 filled, which is why y0 is built in this graph even
                // though its own value is not returned here.
                return down.forward(ctx, b.make_optional_input(c.tensor("x1")), 1, cache, idx, 1);
            });
            ASSERT_TRUE(y.has_value());
            EXPECT_TRUE(block_test::close_to(*y, c.tensor(chunk == 0 ? "y0" : "y1"), 1e-3));
        }
    }
}

// The shortcuts move values only (and average them): exact against their
// index formulas on integer-valued inputs.
TEST(WanVaeBlocks, ShortcutsFollowTheirIndexFormulas) {
    dade_backend_t cpu = dv_backend_cpu_init();
    {
        block_test::BlockRunner runner(cpu);
        // in and out are channel counts, ft and fs the factors in time and in space, and T the
        // number of input frames.
        struct Case {
            const char * name;
            int64_t      in, out;
            int          ft, fs;
            int64_t      T;
        };
        for (const Case & k : { Case{ "avg 1 frame at ft 2", 4, 8, 2, 2, 1 }, Case{ "avg 3 frames", 4, 4, 2, 2, 3 },
                                Case{ "avg space only", 6, 12, 1, 2, 2 } }) {
            SCOPED_TRACE(k.name);
            const int64_t     W = 4, H = 6;
            dv::Tensor<float> x({ W, H, k.T, k.in });
            for (int64_t i = 0; i < x.numel(); ++i) {
                // Whole numbers from -14 to 14. The period of 29 shares no factor with the axis
                // sizes, so the pattern does not line up with an axis, and sums of such values are
                // exact in float.
                x[i] = float(i % 29) - 14.0f;
            }
            WAN::AvgDown3D avg(k.in, k.out, k.ft, k.fs);
            auto           y = runner.run([&](DADERunnerContext * ctx) { return avg.forward(ctx, runner.make_optional_input(x), 1); });
            ASSERT_TRUE(y.has_value());
            // Frames needed in front to reach a multiple of ft. One frame at ft 2 gets 1 and gives
            // one output frame, three frames get 1 and give two. The outer remainder turns a full
            // ft back into 0 when the count already divides.
            const int64_t pad = (k.ft - k.T % k.ft) % k.ft, T2 = (k.T + pad) / k.ft;
            ASSERT_EQ(y->shape(), (std::vector<int64_t>{ W / k.fs, H / k.fs, T2, k.out }));
            // Values averaged into one output channel: 4 * 2 * 2 * 2 / 8 = 4 in the first case,
            // then 8, then 2. The channel counts have to divide evenly for this to be a whole
            // number.
            const int64_t group = k.in * k.ft * k.fs * k.fs / k.out;
            for (int64_t o = 0; o < k.out; ++o) {
                for (int64_t t = 0; t < T2; ++t) {
                    for (int64_t h = 0; h < H / k.fs; ++h) {
                        for (int64_t w = 0; w < W / k.fs; ++w) {
                            double sum = 0;
                            for (int64_t g = 0; g < group; ++g) {
                                // e numbers the folded channels with the width offset running
                                // fastest, then height, then time, then the input channel. In the
                                // first case o = 1, g = 1 gives e = 5, so kw = 1, kh = 0, kt = 1,
                                // c = 0, and with one frame of padding ti = 0 + 1 - 1 = 0.
                                int64_t       e  = o * group + g;
                                const int64_t kw = e % k.fs;
                                e /= k.fs;
                                const int64_t kh = e % k.fs;
                                e /= k.fs;
                                const int64_t kt = e % k.ft;
                                const int64_t c  = e / k.ft;
                                const int64_t ti = t * k.ft + kt - pad;  // frames before 0 are zeros
                                // A negative index falls in the padding and adds nothing, yet the
                                // division below still uses the whole group. A padded first frame
                                // is thus scaled down, not averaged over fewer values.
                                sum += ti < 0 ? 0.0 : x[x.offset_of({ w * k.fs + kw, h * k.fs + kh, ti, c })];
                            }
                            // Whole-number sums over groups of 4, 8 and 2 divide exactly in
                            // binary, so the small tolerance leaves no room for a value taken from
                            // the wrong place.
                            ASSERT_NEAR((*y)[y->offset_of({ w, h, t, o })], sum / double(group), 1e-6);
                        }
                    }
                }
            }
        }
        // The fields have the meaning they have in Case above; first marks the opening chunk of a
        // clip, which gives up its leading duplicates.
        struct Up {
            const char * name;
            int64_t      in, out;
            int          ft, fs;
            int64_t      T;
            bool         first;
        };
        for (const Up & k : { Up{ "dup 2 frames", 8, 4, 2, 2, 2, false }, Up{ "dup first chunk", 8, 4, 2, 2, 1, true },
                              Up{ "dup space only", 8, 8, 1, 2, 2, true } }) {
            SCOPED_TRACE(k.name);
            const int64_t     W = 3, H = 2;
            dv::Tensor<float> x({ W, H, k.T, k.in });
            for (int64_t i = 0; i < x.numel(); ++i) {
                // Every element differs, so an output value names the one input position it came
                // from. The counts are small enough for float to hold them exactly.
                x[i] = float(i);
            }
            WAN::DupUp3D  dup(k.in, k.out, k.ft, k.fs);
            auto          y = runner.run([&](DADERunnerContext * ctx) {
                return dup.forward(ctx, runner.make_optional_input(x), k.first, 1);
            });
            ASSERT_TRUE(y.has_value());
            // An opening chunk loses ft - 1 leading frames: one frame at ft 2 becomes two and
            // keeps one. With ft 1 there is nothing to drop, even when first is set.
            const int64_t drop = k.first ? k.ft - 1 : 0;
            ASSERT_EQ(y->shape(), (std::vector<int64_t>{ W * k.fs, H * k.fs, k.T * k.ft - drop, k.out }));
            // How often one input channel is repeated to fill the expanded channels: 4 * 2 * 2 * 2
            // / 8 = 4 in the first two cases and 8 * 1 * 2 * 2 / 8 = 4 in the third.
            const int64_t repeats = k.out * k.ft * k.fs * k.fs / k.in;
            for (int64_t i = 0; i < y->numel(); ++i) {
                const std::vector<int64_t> at = dv::tensor_unravel_index(i, y->shape());
                // Adding drop turns the output frame back into its index before the cut. For an
                // opening chunk of one frame, output frame 0 is expanded frame 1, which still
                // comes from input frame 0.
                const int64_t ow = at[0], oh = at[1], ot = at[2] + drop, o = at[3];
                // The same channel order as in the averaging, built up instead of taken apart. In
                // the first case o = 1, ot = 1, oh = 0, ow = 1 gives ((2 + 1) * 2 + 0) * 2 + 1 =
                // 13, and 13 / 4 makes input channel 3.
                const int64_t e = ((o * k.ft + ot % k.ft) * k.fs + oh % k.fs) * k.fs + ow % k.fs;
                ASSERT_EQ((*y)[i], x[x.offset_of({ ow / k.fs, oh / k.fs, ot / k.ft, e / repeats })]) << i;
            }
        }
    }
    dade_backend_free(cpu);
}

TEST(WanVaeBlocks, PatchifyChannelFormulaAndExactInverse) {
    dade_backend_t cpu = dv_backend_cpu_init();
    {
        block_test::BlockRunner runner(cpu);
        const int64_t           W = 64, H = 64, T = 2, C = 3, p = 2;
        dv::Tensor<float>       x = ramp({ W, H, T, C }, 0.013f);
        auto y = runner.run([&](DADERunnerContext * ctx) {
            return WAN::WanVAE::patchify(ctx->dade_ctx, runner.make_optional_input(x), p, 1);
        });
        ASSERT_TRUE(y.has_value());
        // Each 2 x 2 patch moves into the channels: 64 / 2 = 32 on both sides and 3 * 2 * 2 = 12
        // channels. Frames are untouched.
        ASSERT_EQ(y->shape(), (std::vector<int64_t>{ 32, 32, T, 12 }));
        for (int64_t i = 0; i < x.numel(); ++i) {
            const std::vector<int64_t> at = dv::tensor_unravel_index(i, x.shape());
            // Here the width offset outranks the height offset, the reverse of the order inside
            // the shortcuts. Channel 1 at w = 1, h = 0 lands in 1 * 4 + 1 * 2 + 0 = 6; with the
            // two swapped it would be 5.
            const int64_t              oc = at[3] * p * p + (at[0] % p) * p + at[1] % p;
            ASSERT_EQ((*y)[y->offset_of({ at[0] / p, at[1] / p, at[2], oc })], x[i]) << i;
        }
        auto back = runner.run([&](DADERunnerContext * ctx) {
            return WAN::WanVAE::unpatchify(
                ctx->dade_ctx, WAN::WanVAE::patchify(ctx->dade_ctx, runner.make_optional_input(x), p, 1), p, 1);
        });
        ASSERT_TRUE(back.has_value());
        // The pair just moves values, so the round trip has to be exact. It would also pass if
        // both directions shared a wrong order, which is what the formula check above rules out.
        EXPECT_TRUE(dv_test::same_tensor(*back, x));
    }
    dade_backend_free(cpu);
}

// -- the whole model --

TEST(WanVae, FrameCounts) {
    WanRun r;
    ASSERT_TRUE(r.write("wan-default"));
    ASSERT_TRUE(r.build(VERSION_WAN2));
    // The latent count is 1 + (frames - 1) / 4 in whole numbers. Four frames give 1 + 0 = 1 and
    // six give 1 + 1 = 2, so frames short of a full group of four add no latent frame.
    for (const auto & [frames, latent] : std::vector<std::pair<int64_t, int64_t>>{ { 1, 1 }, { 4, 1 }, { 5, 2 }, { 6, 2 } }) {
        SCOPED_TRACE(frames);
        dv::Tensor<float> z = r.vae->_compute(2, ramp({ 16, 16, frames, 3, 1 }), false);
        EXPECT_EQ(z.shape(), (std::vector<int64_t>{ 2, 2, latent, 16, 1 }));
    }
    dv::Tensor<float> y = r.vae->_compute(2, ramp({ 2, 2, 2, 16, 1 }), true);
    // The way back is 1 + 4 * (latent - 1): two latent frames give 5 frames, and 2 x 2 grows by 8
    // to 16 x 16.
    EXPECT_EQ(y.shape(), (std::vector<int64_t>{ 16, 16, 5, 3, 1 }));
}

TEST(WanVae, WholeModelEqualsNumpy) {
    // w, h and t describe the input of the direction tested: latent sizes for a decode, pixels and
    // frames for an encode.
    struct Case {
        const char * set;
        const char * layout;
        bool         decode;
        int          w, h, t;
    };
    // The Qwen Image 2.1 encode has a single frame because the runner refuses to encode video for
    // it, and there is no 2-D set of that layout here because it is refused as well.
    const Case cases[] = {
        { "wan-default", "default", true, 2, 2, 2 },   { "wan-default", "default", false, 16, 16, 5 },
        // a third latent frame: its chunk reads slots that a 1-frame chunk filled
        { "wan-default", "default", true, 2, 1, 3 },
        { "wan-default-2d", "default", true, 2, 2, 2 }, { "wan-default-2d", "default", false, 16, 8, 5 },
        { "wan-ti2v", "ti2v", true, 2, 1, 2 },          { "wan-ti2v", "ti2v", false, 32, 32, 5 },
        { "wan-ti2v-2d", "ti2v", true, 1, 2, 2 },       { "wan-ti2v-2d", "ti2v", false, 32, 16, 5 },
        { "wan-qwen21", "qwen21", true, 2, 2, 2 },      { "wan-qwen21", "qwen21", false, 32, 32, 1 },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(std::string(k.set) + (k.decode ? " decode" : " encode"));
        WanRun r;
        ASSERT_TRUE(r.write(k.set));
        ASSERT_TRUE(r.build(version_of(k.layout)));
        // Runs after write(), since the script opens the file found at path. The script supplies
        // the input too, so both sides compute from the same numbers.
        const RefCase c = r.reference(k.decode ? "decode" : "encode", "5 " + std::to_string(k.w) + " " +
                                                                          std::to_string(k.h) + " " + std::to_string(k.t));
        dv::Tensor<float> x = c.tensor("x");
        // The reference works on width, height, frames, channels, whereas the runner takes a fifth
        // axis for the batch. The expected output gets the same axis below so that the shapes
        // compare.
        x.unsqueeze_(4);
        dv::Tensor<float> y = r.vae->_compute(2, x, k.decode);
        ASSERT_FALSE(y.empty());
        dv::Tensor<float> want = c.tensor("y");
        want.unsqueeze_(4);
        // Every case lands within about 1e-3 of its output's scale: the F16
        // rounding of the convolution inputs flips by one unit where the
        // F32 activations and numpy's float64 ones straddle a rounding
        // edge, and the flips add up over the depth. The five-stage encoder
        // of Qwen Image 2.1 gives outputs up to about 22, so that bound
        // puts a few elements near 1 about 1.5% off; numpy with its
        // activations rounded to float32 differs from itself as much, with
        // or without the 1/128 scale.
        const bool deep_encode = std::string(k.layout) == "qwen21" && !k.decode;
        EXPECT_TRUE(block_test::close_to(y, want, deep_encode ? 3e-2 : kModelTol));
        // Bounds the error against the scale of the whole output, next to the check above. It
        // keeps the looser tolerance of the deep encode from admitting large errors.
        EXPECT_TRUE(block_test::close_to_scale(y, want, 2e-3));
    }
}

// 2-D mode encodes frames 0, 1, 5, 9 only and decodes each later latent
// frame to four copies.
TEST(WanVae, TwoDimensionalModeChunks) {
    WanRun r;
    ASSERT_TRUE(r.write("wan-default-2d"));
    ASSERT_TRUE(r.build(VERSION_WAN2));
    // Thirteen frames give four latent frames: frame 0 by itself, then the groups 1-4, 5-8 and
    // 9-12, of which 2-D mode reads the first frame.
    dv::Tensor<float> x = ramp({ 8, 8, 13, 3, 1 }, 0.11f);
    dv::Tensor<float> other = x;
    for (int64_t i = 0; i < other.numel(); ++i) {
        const int64_t t = dv::tensor_unravel_index(i, other.shape())[2];
        if (t != 0 && t != 1 && t != 5 && t != 9) {
            // Alters just the frames that should be ignored. If one of them reached the encoder, a
            // and b would differ and the exact comparison below would fail.
            other[i] = -other[i] + 0.5f;
        }
    }
    // Opened before the first compute call, so that both the encode and the decode warnings fall
    // within the capture.
    LogCapture        log;
    dv::Tensor<float> a = r.vae->_compute(2, x, false);
    dv::Tensor<float> b = r.vae->_compute(2, other, false);
    ASSERT_EQ(a.shape(), (std::vector<int64_t>{ 1, 1, 4, 16, 1 }));
    EXPECT_TRUE(dv_test::same_tensor(a, b));
    // and each of those frames counts
    for (int64_t kept : { 0, 1, 5, 9 }) {
        dv::Tensor<float> changed = x;
        for (int64_t i = 0; i < changed.numel(); ++i) {
            if (dv::tensor_unravel_index(i, changed.shape())[2] == kept) {
                // The converse check: flattening one frame that is read has to change the result.
                // Without it, an encoder that ignored its input would pass the comparison above.
                changed[i] = 0.25f;
            }
        }
        EXPECT_FALSE(dv_test::same_tensor(r.vae->_compute(2, changed, false), a)) << kept;
    }
    EXPECT_GE(log.count(DV_LOG_WARN, "Using 2D VAE to encode video, expect poor results"), 1u);

    dv::Tensor<float> y = r.vae->_compute(2, ramp({ 2, 2, 2, 16, 1 }), true);
    ASSERT_EQ(y.shape(), (std::vector<int64_t>{ 16, 16, 5, 3, 1 }));
    // Frame 0 comes from the first latent frame and frames 1 to 4 from the second. Comparing 2, 3
    // and 4 with frame 1 shows the copies are exact.
    for (int64_t t = 2; t < 5; ++t) {
        EXPECT_TRUE(dv_test::same_tensor(dv::ops::slice(y, 2, t, t + 1), dv::ops::slice(y, 2, 1, 2))) << t;
    }
    EXPECT_GE(log.count(DV_LOG_WARN, "Using 2D VAE to decode video, expect poor results"), 1u);
}

// -- the runner --

TEST(WanVae, StatefulTilesEqualTheWholeDecode) {
    WanRun r;
    ASSERT_TRUE(r.write("wan-default"));
    ASSERT_TRUE(r.build(VERSION_WAN2));
    EXPECT_TRUE(r.vae->supports_temporal_tiling(VAETemporalDirection::DECODE));
    // Tiling in time is offered for decoding alone, with four output frames per latent frame as
    // its scale.
    EXPECT_FALSE(r.vae->supports_temporal_tiling(VAETemporalDirection::ENCODE));
    EXPECT_EQ(r.vae->get_temporal_tile_output_scale(VAETemporalDirection::DECODE), 4);

    const dv::Tensor<float> z     = ramp({ 2, 2, 5, 16, 1 }, 0.29f);
    const dv::Tensor<float> whole = r.vae->_compute(2, z, true);
    // Five latent frames give 1 + 4 * 4 = 17 frames.
    ASSERT_EQ(whole.shape(), (std::vector<int64_t>{ 16, 16, 17, 3, 1 }));
    struct Case {
        int                      tile_frames;
        std::vector<std::string> lines;
    };
    // Five frames in tiles of 3 need 2 tiles, the last one shorter; tiles of 2 need 3. A size of 0
    // acts like 1 and gives 5 tiles. For sizes 1 and 0 the last line is enough, as it names both
    // the tile and the total.
    const Case cases[] = {
        { 3, { "Wan VAE temporal tile 1/2: latent frames [0, 3)", "Wan VAE temporal tile 2/2: latent frames [3, 5)" } },
        { 2,
          { "Wan VAE temporal tile 1/3: latent frames [0, 2)", "Wan VAE temporal tile 2/3: latent frames [2, 4)",
            "Wan VAE temporal tile 3/3: latent frames [4, 5)" } },
        { 1, { "Wan VAE temporal tile 5/5: latent frames [4, 5)" } },
        { 0, { "Wan VAE temporal tile 5/5: latent frames [4, 5)" } },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.tile_frames);
        LogCapture        log;
        // an overlap in the settings is dropped: the tiles never overlap
        dv::Tensor<float> tiled =
            r.vae->_compute_temporal_tiled(2, z, VAETemporalDirection::DECODE, { k.tile_frames, 1 });
        // The tiles are separate graphs, and equality with the whole decode depends on the cache
        // slots passing from one to the next. A tile started without them would differ at the
        // seam.
        EXPECT_TRUE(block_test::close_to(tiled, whole, 1e-5));
        const std::vector<std::string> debug = log.at(DV_LOG_DEBUG);
        for (const std::string & line : k.lines) {
            EXPECT_EQ(log.count(DV_LOG_DEBUG, line), 1u) << line << "\n" << testing::PrintToString(debug);
        }
        if (k.tile_frames == 2) {
            ASSERT_GE(debug.size(), 2u);
            // Checks order as well as content: the summary has to be the first debug line and the
            // first tile the second. The size is tested just above, so the indexing cannot run
            // past the end.
            EXPECT_EQ(debug[0], "Wan VAE stateful temporal tiling: tile_frames=2, total latent frames=5, tiles=3");
            EXPECT_EQ(debug[1], "Wan VAE temporal tile 1/3: latent frames [0, 2)");
        }
        // After the last tile, neither the slots kept for the next graph nor those waiting to be
        // kept may remain. Leftovers would make the next clip start from the end of this one.
        EXPECT_TRUE(r.vae->runner_cache.committed.empty());
        EXPECT_TRUE(r.vae->runner_cache.staged.empty());
    }
    // the base's decode takes the tiled road for a video
    dv_tiling_params_t params{};
    params.temporal          = true;
    params.extra_tiling_args = "temporal_tile_frames=2";
    EXPECT_EQ(r.vae->decode(2, z, params, true, false, false, true).shape(), whole.shape());
}

// The runner reports the compute memory its workspace holds, which keeps
// its largest buffer from graph to graph; measured from a released
// workspace, the tiles' largest graph needs less than the whole decode's
// graph, and the gap grows with the frames one graph holds.
TEST(WanVae, TiledDecodeHoldsLessComputeMemory) {
    WanRun r;
    ASSERT_TRUE(r.write("wan-default"));
    ASSERT_TRUE(r.build(VERSION_WAN2));
    // Reads the runner's record for the CPU backend, with 0 standing for no entry yet. The
    // ASSERT_GT below turns that case into a failure.
    auto held = [&] {
        const auto it = r.vae->peak_compute_bytes.find(r.cpu);
        return it == r.vae->peak_compute_bytes.end() ? uint64_t(0) : it->second;
    };
    // Starts at 1, so the first comparison asks no more than tiled below whole; the second asks
    // for a lower ratio at 9 frames than at 5.
    double last_ratio = 1.0;
    for (int64_t frames : { 5, 9 }) {
        SCOPED_TRACE(frames);
        const dv::Tensor<float> z = ramp({ 2, 2, frames, 16, 1 }, 0.29f);
        // Releases the workspace before each measurement. In the second round it would otherwise
        // still hold the large buffer of the first round's whole decode, and the tiled figure
        // would equal the whole one.
        r.vae->runner_end();
        ASSERT_FALSE(r.vae->_compute_temporal_tiled(2, z, VAETemporalDirection::DECODE, { 2, 0 }).empty());
        const uint64_t tiled = held();
        r.vae->runner_end();
        ASSERT_FALSE(r.vae->_compute(2, z, true).empty());
        const uint64_t whole = held();
        ASSERT_GT(tiled, 0u);
        EXPECT_LT(tiled, whole);
        const double ratio = double(tiled) / double(whole);
        EXPECT_LT(ratio, last_ratio);
        last_ratio = ratio;
        // a tiled decode after a whole one reports the buffer it still holds
        ASSERT_FALSE(r.vae->_compute_temporal_tiled(2, z, VAETemporalDirection::DECODE, { 2, 0 }).empty());
        EXPECT_EQ(held(), whole);
    }
    r.vae->runner_end();
}

TEST(WanVae, ConvolutionTypeFromTheDecoderWeight) {
    struct Case {
        const char *         name;
        std::vector<int64_t> ne;  // empty: absent
        bool                 two_d;
    };
    // A 2-D weight keeps input and output channels on axes of their own. A 3-D one needs three
    // axes for its kernel, so the two counts share the fourth as 16 * 384. With no weight stored,
    // the answer is 3-D.
    for (const Case & k : { Case{ "2-D weight", { 3, 3, 16, 384 }, true }, Case{ "3-D weight", { 3, 3, 3, 16 * 384 }, false },
                            Case{ "absent", {}, false } }) {
        SCOPED_TRACE(k.name);
        TensorStorageMap map;
        if (!k.ne.empty()) {
            const std::string name = kPrefix + ".decoder.conv1.weight";
            map[name]              = block_test::storage(name, DADE_TYPE_F16, k.ne);
        }
        // Capturing starts before the runner exists because the convolution type is logged while
        // it is constructed.
        LogCapture     log;
        dade_backend_t cpu = dv_backend_cpu_init();
        {
            WAN::WanVAERunner vae(cpu, map, kPrefix, true, VERSION_WAN2,
                                  std::make_shared<dv_test::RecordingResidencyManager>());
            EXPECT_EQ(vae.ae.conv_2d_mode, k.two_d);
            EXPECT_EQ(log.count(DV_LOG_DEBUG, std::string("Wan VAE convolution type: ") + (k.two_d ? "2D" : "3D")), 1u);
        }
        dade_backend_free(cpu);
    }
}

// The base widths come from the file: every declared parameter takes the
// stored shape of the fixture's tensor of that name, at widths other than
// the version's and other than each other.
TEST(WanVae, WidthsComeFromTheStoredShapes) {
    struct Case {
        const char * layout;
        bool         two_d;
        int64_t      dim, dec_dim;
        bool         encoder;
    };
    // The two widths differ within each case, so a runner that used one for both halves would be
    // caught. The last case has no encoder in the file and is loaded for decoding only.
    const Case cases[] = {
        { "default", false, 8, 12, true }, { "default", true, 4, 8, true }, { "ti2v", false, 12, 8, true },
        { "qwen21", false, 8, 4, true },   { "default", false, 8, 12, false },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(std::string(k.layout) + (k.two_d ? " 2-D " : " 3-D ") + std::to_string(k.dim) + "/" +
                     std::to_string(k.dec_dim) + (k.encoder ? "" : " decoder only"));
        dv_fixture::WanFixture f = dv_fixture::wan_fixture(k.layout, k.two_d);
        f.dim                    = k.dim;
        f.dec_dim                = k.dec_dim;
        f.encoder                = k.encoder;
        const auto     tensors   = dv_fixture::wan_tensors(f, kPrefix);
        dade_backend_t cpu       = dv_backend_cpu_init();
        {
            WAN::WanVAERunner vae(cpu, catalogue_of(tensors), kPrefix, !k.encoder, version_of(k.layout),
                                  std::make_shared<dv_test::RecordingResidencyManager>());
            EXPECT_EQ(vae.ae.dec_dim, k.dec_dim);
            // The decoder runs from wide to narrow, so its base width is the last entry; the
            // encoder runs the other way and has it first.
            EXPECT_EQ(std::static_pointer_cast<WAN::Decoder3d>(vae.ae.blocks["decoder"])->dims.back(), k.dec_dim);
            if (k.encoder) {
                EXPECT_EQ(vae.ae.dim, k.dim);
                EXPECT_EQ(std::static_pointer_cast<WAN::Encoder3d>(vae.ae.blocks["encoder"])->dims.front(), k.dim);
            }
            std::map<std::string, dade_tensor *> params;
            vae.get_param_tensors(params);
            // Equal counts, together with finding every stored name below, mean that the runner
            // declares neither too few nor too many parameters.
            EXPECT_EQ(params.size(), tensors.size());
            for (const dv_fixture::FixtureTensor & t : tensors) {
                const auto it = params.find(t.name);
                ASSERT_NE(it, params.end()) << t.name;
                std::vector<int64_t> want = t.ne;
                // Stored shapes may have fewer than four axes while a tensor in the graph has
                // four, so the rest is filled with ones: a bias of { 8 } compares as { 8, 1, 1, 1
                // }.
                want.resize(4, 1);
                EXPECT_EQ(std::vector<int64_t>(it->second->ne, it->second->ne + 4), want) << t.name;
            }
        }
        dade_backend_free(cpu);
    }
}

// Without the two tensors, or with sizes no configuration takes, the
// version's widths stand.
TEST(WanVae, WidthsFallBackToTheVersion) {
    struct Case {
        const char *         name;
        ModelVersion         version;
        std::vector<int64_t> bias, gamma;  // empty: absent
        int64_t              dim, dec_dim;
    };
    // The accepted range ends at 65536 inclusive; 65537 and 0 both fall back. The gamma appears
    // flat as well as with its width on the last axis, since its form in the file varies.
    const Case cases[] = {
        { "absent", VERSION_WAN2, {}, {}, 96, 96 },
        { "absent, TI2V", VERSION_WAN2_2_TI2V, {}, {}, 160, 256 },
        { "past 65536", VERSION_WAN2, { 65537 }, { 1, 1, 1, 65537 }, 96, 96 },
        { "65536 itself", VERSION_WAN2, { 65536 }, { 65536 }, 65536, 65536 },
        { "empty", VERSION_WAN2, { 0 }, { 0, 1, 1, 1 }, 96, 96 },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        TensorStorageMap map;
        if (!k.bias.empty()) {
            // The encoder's width is read from this bias and the decoder's from the gamma below,
            // which is why the two can fall back separately.
            const std::string name = kPrefix + ".encoder.conv1.bias";
            map[name]              = block_test::storage(name, DADE_TYPE_F32, k.bias);
        }
        if (!k.gamma.empty()) {
            const std::string name = kPrefix + ".decoder.head.0.gamma";
            map[name]              = block_test::storage(name, DADE_TYPE_F32, k.gamma);
        }
        const WAN::WanVAEWidths w =
            WAN::WanVAERunner::detect_widths(map, kPrefix, WAN::wan_vae_config(k.version, false));
        // The detected widths are fed back into the configuration and the result is what gets
        // checked, as that is where the version's numbers take the place of an unusable size.
        const WAN::WanVAEConfig c = WAN::wan_vae_config(k.version, false, w.dim, w.dec_dim);
        EXPECT_EQ(c.dim, k.dim);
        EXPECT_EQ(c.dec_dim, k.dec_dim);
    }
}

TEST(WanVae, ImageEncodesAsOneFrame) {
    WanRun r;
    ASSERT_TRUE(r.write("wan-default"));
    ASSERT_TRUE(r.build(VERSION_WAN2));
    dv::Tensor<float> image = ramp({ 16, 24, 3, 1 });
    dv::Tensor<float> z     = r.vae->_compute(2, image, false);
    // An image goes in with four axes and comes out with four: 16 x 24 shrinks by 8 to 2 x 3, with
    // 16 latent channels and no frame axis.
    ASSERT_EQ(z.shape(), (std::vector<int64_t>{ 2, 3, 16, 1 }));
    dv::Tensor<float> video = image;
    // The same values in the same storage order with a frame axis of one added, so the two encodes
    // differ in form alone and have to agree exactly.
    video.reshape_({ 16, 24, 1, 3, 1 });
    dv::Tensor<float> zv = r.vae->_compute(2, video, false);
    zv.reshape_({ 2, 3, 16, 1 });
    EXPECT_TRUE(dv_test::same_tensor(z, zv));
    EXPECT_EQ(r.vae->get_encoder_output_channels(3), 16);
    EXPECT_TRUE(dv_test::same_tensor(r.vae->vae_output_to_latents(z, nullptr), z));
}

TEST(WanVae, RefusesInputsTheGraphCannotTake) {
    struct Case {
        const char *         name;
        ModelVersion         version;
        bool                 decode_only;
        bool                 decode;
        std::vector<int64_t> shape;
        std::string          message;
    };
    // The limits are tested one step past the edge: 129 against 128 latent frames and 162 against
    // 161 frames. The 1024 latent frames stand for 1 + 4 * 1023 = 4093 frames, hence that case's
    // name.
    const Case cases[] = {
        { "encode on decode-only", VERSION_WAN2, true, false, { 8, 8, 1, 3, 1 },
          "wan_vae: cannot encode: this autoencoder was loaded for decoding only" },
        { "rank 0", VERSION_WAN2, false, true, {}, "wan_vae: input of rank 0, expected 1 to 5 dimensions" },
        { "rank 6", VERSION_WAN2, false, true, { 1, 1, 1, 16, 1, 1 }, "wan_vae: input of rank 6, expected 1 to 5 dimensions" },
        { "batch 2", VERSION_WAN2, false, true, { 2, 2, 1, 16, 2 },
          "wan_vae: batch of 2 in [2, 2, 1, 16, 2], one image or video at a time" },
        { "image batch 3", VERSION_WAN2, false, false, { 8, 8, 3, 3 },
          "wan_vae: batch of 3 in [8, 8, 3, 3], one image or video at a time" },
        { "Qwen Image 2.1 video encode", VERSION_QWEN_IMAGE_2_1, false, false, { 16, 16, 5, 4, 1 },
          "wan_vae: Qwen Image 2.1 encodes single images only, got 5 frames" },
        // one graph repeats the decoder per latent frame; 1024 of them
        // stopped the process in the graph's context
        { "a clip past one decode graph", VERSION_WAN2, true, true, { 1, 1, 129, 16, 1 },
          "wan_vae: decodes at most 128 latent frames in one graph, got 129" },
        { "4093 frames", VERSION_WAN2, true, true, { 1, 1, 1024, 16, 1 },
          "wan_vae: decodes at most 128 latent frames in one graph, got 1024" },
        { "a clip past one encode graph", VERSION_WAN2, false, false, { 1, 1, 162, 3, 1 },
          "wan_vae: encodes at most 161 frames in one graph, got 162" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        dade_backend_t cpu = dv_backend_cpu_init();
        {
            // Built over an empty map with no weights loaded, so the refusal has to come before
            // the weights are touched.
            WAN::WanVAERunner vae(cpu, TensorStorageMap(), kPrefix, k.decode_only, k.version,
                                  std::make_shared<dv_test::RecordingResidencyManager>());
            LogCapture        log;
            // A tensor of rank 0 is the default-constructed one, so the empty shape needs a branch
            // of its own.
            dv::Tensor<float> x = k.shape.empty() ? dv::Tensor<float>() : dv::Tensor<float>(k.shape);
            EXPECT_TRUE(vae._compute(1, x, k.decode).empty());
            // Exactly one error with the full text: an empty result alone could come from any
            // failure, for instance the absent weights.
            EXPECT_EQ(log.count(DV_LOG_ERROR, k.message), 1u) << testing::PrintToString(log.at(DV_LOG_ERROR));
        }
        dade_backend_free(cpu);
    }
    // Qwen Image 2.1 with 2-D convolutions, in either direction
    TensorStorageMap map;
    const std::string name = kPrefix + ".decoder.conv1.weight";
    // Four separate axes, the form of a 2-D convolution, which puts the runner into 2-D mode as in
    // ConvolutionTypeFromTheDecoderWeight.
    map[name]              = block_test::storage(name, DADE_TYPE_F16, { 3, 3, 64, 64 });
    dade_backend_t cpu     = dv_backend_cpu_init();
    {
        WAN::WanVAERunner vae(cpu, map, kPrefix, true, VERSION_QWEN_IMAGE_2_1,
                              std::make_shared<dv_test::RecordingResidencyManager>());
        LogCapture log;
        // The plain and the tiled entry both have to refuse, each logging the message once, which
        // makes the count of two below.
        EXPECT_TRUE(vae._compute(1, dv::Tensor<float>({ 2, 2, 1, 64, 1 }), true).empty());
        EXPECT_TRUE(vae._compute_temporal_tiled(1, dv::Tensor<float>({ 2, 2, 3, 64, 1 }), VAETemporalDirection::DECODE,
                                                { 2, 0 })
                        .empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, "wan_vae: Qwen Image 2.1 with 2-D convolutions has temporal resamplers it "
                                          "cannot run"),
                  2u);
    }
    dade_backend_free(cpu);
}

// What a request is weighed against before any work: the clip a decode
// graph holds, whole or in the temporal tiles asked for, the clip an encode
// graph holds, and the widest
// activation of the published decoders (Wan 2.1: 96 channels at full size;
// Wan 2.2: 256 over 2 x 2 patches), four frames at a time after the first.
TEST(WanVae, DecodeLimitsAskedBeforeWork) {
    dade_backend_t cpu = dv_backend_cpu_init();
    {
        WAN::WanVAERunner wan21(cpu, TensorStorageMap(), kPrefix, true, VERSION_WAN2,
                                std::make_shared<dv_test::RecordingResidencyManager>());
        WAN::WanVAERunner wan22(cpu, TensorStorageMap(), kPrefix, true, VERSION_WAN2_2_TI2V,
                                std::make_shared<dv_test::RecordingResidencyManager>());
        dv_tiling_params_t whole{};
        EXPECT_EQ(wan21.decode_refusal(128, whole), "");
        EXPECT_EQ(wan21.decode_refusal(1024, whole),
                  "wan_vae decodes at most 128 latent frames in one graph, and the clip has 1024; decode it in "
                  "temporal tiles (vae_tiling_params.temporal) or ask for fewer frames");
        // Tiling lifts the limit on the clip's length, but the size of one tile is held to the
        // same 128 frames: 1024 frames pass with the default size and are refused at 200.
        dv_tiling_params_t tiles = whole;
        tiles.temporal           = true;
        EXPECT_EQ(wan21.decode_refusal(1024, tiles), "");
        tiles.extra_tiling_args = "temporal_tile_frames=200";
        EXPECT_EQ(wan21.decode_refusal(1024, tiles),
                  "wan_vae decodes at most 128 latent frames in one graph, and its temporal tiles have 200");

        EXPECT_EQ(wan21.encode_refusal(161), "");
        EXPECT_EQ(wan21.encode_refusal(4093), "wan_vae encodes at most 161 frames in one graph, and the request's "
                                              "conditioning clip has 4093; ask for fewer frames");

        // The cast on the first factor carries the product out in 64 bits; 1024 * 1024 * 96 * 4 *
        // 8 = 3221225472 would overflow a 32-bit int. A single frame, on the next line, drops the
        // factor 4 for frames.
        EXPECT_EQ(wan21.decode_activation_bytes(1024, 1024, 21), uint64_t(1024) * 1024 * 96 * 4 * 8);
        EXPECT_EQ(wan21.decode_activation_bytes(1024, 1024, 1), uint64_t(1024) * 1024 * 96 * 8);
        // The second decoder works on 2 x 2 patches, so both sides are halved to 512 while the
        // channels rise to 256.
        EXPECT_EQ(wan22.decode_activation_bytes(1024, 1024, 21), uint64_t(512) * 512 * 256 * 4 * 8);
        // 16384 x 16384: 412 GB for the published 2.1 decoder
        EXPECT_EQ(wan21.decode_activation_bytes(16384, 16384, 2), uint64_t(16384) * 16384 * 96 * 4 * 8);
        // A side of zero gives zero bytes instead of a wrapped or negative number.
        EXPECT_EQ(wan21.decode_activation_bytes(0, 16, 2), 0u);
    }
    dade_backend_free(cpu);
}

// A norm's gamma keeps the file's layout only when it holds the norm's
// width: a stored gamma of another count (a file with a zero-size one
// stopped the process in the decoder's product) gets the width's own
// tensor, which the load then refuses as a shape mismatch.
TEST(WanVae, AGammaOfAnotherWidthIsNotTakenFromTheFile) {
    const std::string name = kPrefix + ".decoder.middle.0.residual.0.gamma";
    struct Case {
        std::vector<int64_t> stored;
        int                  dims;  // of the runner's tensor
    };
    // The stored counts are 0, 5 and 384 against a width of 384. The first two are replaced by a
    // flat tensor of one axis; the third matches and keeps its three axes.
    for (const Case & c : { Case{ { 1, 1, 1, 0 }, 1 }, Case{ { 1, 1, 5 }, 1 }, Case{ { 1, 1, 384 }, 3 } }) {
        SCOPED_TRACE(testing::PrintToString(c.stored));
        TensorStorageMap map;
        map[name]          = block_test::storage(name, DADE_TYPE_F32, c.stored);
        dade_backend_t cpu = dv_backend_cpu_init();
        {
            WAN::WanVAERunner vae(cpu, map, kPrefix, true, VERSION_WAN2,
                                  std::make_shared<dv_test::RecordingResidencyManager>());
            std::map<std::string, dade_tensor *> tensors;
            vae.get_param_tensors(tensors);
            // Has to stop the test on failure: operator[] below would insert a null pointer for an
            // absent name, and the element count would then read through it.
            ASSERT_EQ(tensors.count(name), 1u);
            EXPECT_EQ(dade_nelements(tensors[name]), 384);
            EXPECT_EQ(dade_n_dims(tensors[name]), c.dims);
        }
        dade_backend_free(cpu);
    }
}

// -- conversions --

TEST(WanVae, LatentConversionsRoundTrip) {
    // Null tables mark a version that uses one factor for all channels instead of a mean and
    // deviation per channel.
    struct Case {
        ModelVersion version;
        int64_t      channels;
        const float *mean, *std;
    };
    for (const Case & k : { Case{ VERSION_WAN2, 16, WAN::kWanLatentMean16, WAN::kWanLatentStd16 },
                            Case{ VERSION_WAN2_2_TI2V, 48, WAN::kWanLatentMean48, WAN::kWanLatentStd48 },
                            Case{ VERSION_QWEN_IMAGE_2_1, 64, WAN::kWanLatentMean64, WAN::kWanLatentStd64 },
                            Case{ VERSION_MING_IMAGE, 16, nullptr, nullptr } }) {
        SCOPED_TRACE(model_version_to_str[k.version]);
        dade_backend_t cpu = dv_backend_cpu_init();
        {
            WAN::WanVAERunner vae(cpu, TensorStorageMap(), kPrefix, true, k.version,
                                  std::make_shared<dv_test::RecordingResidencyManager>());
            for (bool video : { false, true }) {
                // The channel axis is the fourth for a video and the third for an image. Both
                // forms run because the conversion has to find that axis from the shape.
                dv::Tensor<float> x   = video ? ramp({ 2, 3, 2, k.channels, 1 }) : ramp({ 2, 3, k.channels, 1 });
                dv::Tensor<float> enc = vae.vae_to_diffusion_latents(x);
                ASSERT_EQ(enc.shape(), x.shape());
                for (int64_t i = 0; i < x.numel(); ++i) {
                    const int64_t c    = dv::tensor_unravel_index(i, x.shape())[video ? 3 : 2];
                    // Towards diffusion the mean is subtracted before dividing by the deviation,
                    // channel by channel. Without tables the value is multiplied by 8.0064.
                    const float   want = k.mean ? (x[i] - k.mean[c]) / k.std[c] : x[i] * 8.0064f;
                    ASSERT_NEAR(enc[i], want, 1e-5) << i;
                }
                // The way back is checked as the inverse of the way there, whose values were just
                // checked against the formula.
                EXPECT_TRUE(block_test::close_to(vae.diffusion_to_vae_latents(enc), x, 1e-6));
            }
        }
        dade_backend_free(cpu);
    }
    // Single entries compared with literal numbers. The loop above takes its expected values from
    // these same tables, so it could not notice an altered entry.
    EXPECT_EQ(WAN::kWanLatentMean16[15], -0.2921f);
    EXPECT_EQ(WAN::kWanLatentStd48[47], 0.7744f);
    EXPECT_EQ(WAN::kWanLatentMean64[52], -5.0179f);
    EXPECT_EQ(WAN::kWanLatentStd64[0], 3.2001f);
    // 32 channels, and 64 outside Qwen Image 2.1
    for (const auto & [version, channels] : std::vector<std::pair<ModelVersion, int64_t>>{ { VERSION_WAN2, 32 },
                                                                                            { VERSION_WAN2, 64 } }) {
        dade_backend_t cpu = dv_backend_cpu_init();
        {
            WAN::WanVAERunner vae(cpu, TensorStorageMap(), kPrefix, true, version,
                                  std::make_shared<dv_test::RecordingResidencyManager>());
            LogCapture        log;
            // One call in image form and one in video form, in opposite directions; each logs the
            // message once, which makes two. The 64 channels are refused here because the version
            // decides which counts are accepted.
            EXPECT_TRUE(vae.diffusion_to_vae_latents(ramp({ 2, 2, channels, 1 })).empty());
            EXPECT_TRUE(vae.vae_to_diffusion_latents(ramp({ 2, 2, 1, channels, 1 })).empty());
            EXPECT_EQ(log.count(DV_LOG_ERROR, "unexpected latent channel dimension " + std::to_string(channels) +
                                                  " for version " + std::to_string(int(version))),
                      2u);
        }
        dade_backend_free(cpu);
    }
}

// -- full size, data-less --

TEST(WanVae, FullSizeConfigurations) {
    struct Case {
        ModelVersion         version;
        bool                 two_d;
        std::vector<int64_t> enc_dims, dec_dims;
        int                  dec_slots, enc_slots;
        float                scale;
    };
    // Widths are multiples of a base: 96 times 1, 1, 2, 4, 4 for the first encoder, and 144 times
    // 8, 8, 8, 4, 2, 1 for the last decoder. The 2-D form of Qwen Image 2.1 uses two slots fewer
    // in each direction. The scale 0.0078125 is 1 / 128.
    const Case cases[] = {
        { VERSION_WAN2, false, { 96, 96, 192, 384, 384 }, { 384, 384, 384, 192, 96 }, 33, 28, 1.0f },
        { VERSION_QWEN_IMAGE_LAYERED, false, { 96, 96, 192, 384, 384 }, { 384, 384, 384, 192, 96 }, 33, 28, 1.0f },
        { VERSION_WAN2_2_TI2V, false, { 160, 160, 320, 640, 640 }, { 1024, 1024, 1024, 512, 256 }, 34, 26, 1.0f },
        { VERSION_QWEN_IMAGE_2_1, false, { 96, 96, 192, 384, 768, 768 }, { 1152, 1152, 1152, 576, 288, 144 }, 39, 29,
          0.0078125f },
        { VERSION_QWEN_IMAGE_2_1, true, { 96, 96, 192, 384, 768, 768 }, { 1152, 1152, 1152, 576, 288, 144 }, 37, 27,
          0.0078125f },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(std::string(model_version_to_str[k.version]) + (k.two_d ? " 2-D" : ""));
        WAN::WanVAE vae(false, k.version, k.two_d);
        // The caches are sized from these counts, and the blocks walk them with a cursor. A count
        // that is too small would send the last convolution past the end.
        EXPECT_EQ(vae.dec_cache_slots, k.dec_slots);
        EXPECT_EQ(vae.enc_cache_slots, k.enc_slots);
        EXPECT_EQ(std::static_pointer_cast<WAN::Encoder3d>(vae.blocks["encoder"])->dims, k.enc_dims);
        EXPECT_EQ(std::static_pointer_cast<WAN::Decoder3d>(vae.blocks["decoder"])->dims, k.dec_dims);
        std::vector<DADEBlock *> all;
        vae.get_all_blocks(all);
        for (DADEBlock * b : all) {
            // Both kinds of convolution are looked at, since a model mixes them; blocks of other
            // types are passed over.
            if (auto * c2 = dynamic_cast<Conv2d *>(b)) {
                ASSERT_EQ(c2->scale, k.scale);
            } else if (auto * c3 = dynamic_cast<WAN::CausalConv3d *>(b)) {
                ASSERT_EQ(c3->scale, k.scale);
            }
        }
    }
    // the declared shapes on a data-less map
    dade_backend_t cpu = dv_backend_cpu_init();
    {
        WAN::WanVAERunner vae(cpu, TensorStorageMap(), kPrefix, false, VERSION_WAN2_2_TI2V,
                              std::make_shared<dv_test::RecordingResidencyManager>());
        std::map<std::string, dade_tensor *> t;
        vae.get_param_tensors(t);
        auto ne = [&](const std::string & name) {
            // at() throws for a name that does not exist, which gtest reports as a failure,
            // whereas operator[] would hand back a null pointer to read from.
            dade_tensor * x = t.at(kPrefix + "." + name);
            return std::vector<int64_t>(x->ne, x->ne + 4);
        };
        // Three image channels over 2 x 2 patches make 12 inputs. The fourth axis of a 3-D weight
        // holds inputs times outputs, here 12 * 160.
        EXPECT_EQ(ne("encoder.conv1.weight"), (std::vector<int64_t>{ 3, 3, 3, 12 * 160 }));
        EXPECT_EQ(ne("decoder.conv1.weight"), (std::vector<int64_t>{ 3, 3, 3, 48 * 1024 }));
        EXPECT_EQ(ne("decoder.head.2.weight"), (std::vector<int64_t>{ 3, 3, 3, 256 * 12 }));
        // The kernel is 3 in time and 1 x 1 in space. It doubles 1024 channels to 2048, enough for
        // two frames of 1024 each.
        EXPECT_EQ(ne("decoder.upsamples.0.upsamples.3.time_conv.weight"), (std::vector<int64_t>{ 1, 1, 3, 1024 * 2048 }));
        // The resampler's spatial convolution is 2-D even in the 3-D model, so its inputs and
        // outputs keep separate axes.
        EXPECT_EQ(ne("decoder.upsamples.0.upsamples.3.resample.1.weight"), (std::vector<int64_t>{ 3, 3, 1024, 1024 }));
        // One projection yields query, key and value together: 3 * 640 = 1920.
        EXPECT_EQ(ne("encoder.middle.1.to_qkv.weight"), (std::vector<int64_t>{ 1, 1, 640, 1920 }));
        // 96 is twice the 48 latent channels, and the layer maps 96 to 96. The encoder output
        // reported below is 48, half of that.
        EXPECT_EQ(ne("conv1.weight"), (std::vector<int64_t>{ 1, 1, 1, 96 * 96 }));
        EXPECT_EQ(ne("decoder.head.0.gamma"), (std::vector<int64_t>{ 256, 1, 1, 1 }));
        EXPECT_EQ(vae.get_encoder_output_channels(3), 48);
    }
    dade_backend_free(cpu);
}

} // namespace wan_vae_test
