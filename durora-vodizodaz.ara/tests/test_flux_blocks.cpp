// The Flux blocks on their own, on the CPU, against the numpy blocks of
// tests/reference/flux_reference.py reading the same weights file (the
// fixture writer's values for the names the block declares) and the inputs
// written beside it: Chroma's pruned double block, single block and last
// layer on a given distilled tensor (the rows they read are fixed numbers,
// so a wrong row base shows), a single block with both MLP switches on (the
// Yak gate wins), and Chroma Radiance's pixel embedder, gated
// per-patch MLP and final convolution on Radiance shapes. Then what a plain
// loop shows: the packed modulation's layout (and that one conditioning
// vector feeds two modulations unchanged), the RMS norm of zero rows, and
// the gated MLP's output unchanged when the generated parameters are scaled.
#include <gtest/gtest.h>

#include "block_test_util.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"

#include "core/dade_extend_backend.h"
#include "model/diffusion/flux/flux.h"
#include "model_loader.h"

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace test_flux_blocks {

using block_test::BlockRunner;
using block_test::close_to;

// One block under the prefix "block", its weights written from its
// declarations and loaded back, run on the CPU.
struct BlockRun {
    // Declared before runner because the constructor body builds the runner on this backend, and
    // members are initialised in declaration order. The struct cannot be copied, since runner is a
    // unique_ptr, so one object frees the backend once.
    dade_backend_t               cpu = dv_backend_cpu_init();
    std::unique_ptr<BlockRunner> runner;
    block_test::TempDir          dir;
    std::string                  weights_path;
    std::string                  inputs_path;

    BlockRun() { runner = std::make_unique<BlockRunner>(cpu); }
    ~BlockRun() {
        // The runner has to go before the backend it was built on. Left to the implicit member
        // destruction it would outlive the call below, because members are destroyed after the
        // destructor body has run.
        runner.reset();
        dade_backend_free(cpu);
    }

    ::testing::AssertionResult load(DADEBlock & block) {
        // Kept as a member because reference() passes the same path to the Python side. load()
        // therefore has to succeed before reference() is called.
        weights_path = dir.path + "/block.safetensors";
        std::string error;
        // The 84 given here must equal the 84 that later tests pass to fixture_values, which
        // recomputes single tensors of this file. The prefix "block" likewise has to match the one
        // given to init below, or the names would not meet.
        if (!dv_fixture::write_fixture_file(weights_path, flux_test::fixture_tensors(flux_test::declared_shapes(block, "block")),
                                            84, &error)) {
            return ::testing::AssertionFailure() << error;
        }
        ModelLoader loader;
        if (!loader.init_from_file(weights_path, "")) {
            return ::testing::AssertionFailure() << "cannot catalogue " << weights_path;
        }
        runner->init(block, loader.tensor_storage_map, "block");
        if (!runner->load(loader)) {
            return ::testing::AssertionFailure() << "cannot load " << weights_path;
        }
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult inputs(const std::vector<std::pair<std::string, dv::Tensor<float>>> & named) {
        // Must run before reference(), which puts this path on its command line. Tests that
        // compute their expectation in C++ skip this step.
        inputs_path = dir.path + "/inputs.safetensors";
        std::vector<block_test::FileWeight> w;
        for (const auto & [name, t] : named) {
            w.push_back({ name, DADE_TYPE_F32, t });
        }
        return block_test::write_weights(inputs_path, block_test::WeightFormat::SAFETENSORS, w);
    }

    // The reference's tensors of this block kind.
    std::map<std::string, dv::Tensor<float>> reference(const std::string & kind, const std::string & words) {
        // Stays empty when the script does not give exactly one case; a later want["out"] then
        // inserts a default tensor. The check is an EXPECT because a gtest ASSERT cannot be used
        // in a function that returns a value.
        std::map<std::string, dv::Tensor<float>> out;
        const auto cases = dv_test::reference_cases("flux_reference.py",
                                                    "block " + kind + " " + weights_path + " " + inputs_path + " " + words);
        EXPECT_EQ(cases.size(), 1u);
        if (cases.size() == 1) {
            for (size_t i = 0; i < cases[0].labels.size(); ++i) {
                // Labels and tensors run in parallel, so label i names tensor i. If a label came
                // twice, the later tensor would replace the earlier one.
                out[cases[0].labels[i]] = cases[0].tensors[i];
            }
        }
        return out;
    }
};

// Keeps the values and their order and swaps the shape alone. The tests give it the reference's
// shape, so their comparisons are about values and say nothing of how the block arranges its
// extents.
dv::Tensor<float> reshaped(const dv::Tensor<float> & t, const std::vector<int64_t> & shape) {
    return dv::Tensor<float>(shape, t.values());
}

// Tokens [from, from + n) of a [hidden, L] result.
dv::Tensor<float> tokens(const dv::Tensor<float> & t, int64_t hidden, int64_t from, int64_t n) {
    // With hidden 128, from 6 and n 4 this copies floats 768 up to 1280. The range must lie inside
    // t, as the iterators are not checked.
    std::vector<float> v(t.values().begin() + from * hidden, t.values().begin() + (from + n) * hidden);
    return dv::Tensor<float>({ hidden, n, 1 }, std::move(v));
}

// hidden 128 of one head: the Flux.1 axes 16/56/56 rotate it.
Flux::FluxConfig chroma_geometry() {
    // Patch size 1 makes each latent position one token, so the 2 x 3 grid used below gives the 6
    // image tokens of ChromaInputs. The axes add up to 16 + 56 + 56 = 128, the full width of the
    // single head.
    Flux::FluxConfig c = flux_test::tiny_config(VERSION_FLUX, 19, 38);
    c.patch_size       = 1;
    return c;
}

// The geometry the reference has to rebuild: 4 text tokens and 2 * 3 = 6 image tokens, the extents
// in ChromaInputs. A change to one needs the same change in the other. The block index is left
// out, and tests of numbered blocks append it.
const std::string kChromaWords = "hidden=128 heads=1 ratio=4 chroma=1 yak=0 silu=0 n_txt=4 h=2 w=3 patch=1 "
                                 "axes=16,56,56 theta=10000 ref_mode=0";

// The 344 rows of vec fit 19 double and 38 single blocks: 38 * 3 = 114 for the single blocks, 19 *
// 6 = 114 for each of the two streams of the double blocks, and 2 for the last layer.
struct ChromaInputs {
    dv::Tensor<float> img = flux_test::seeded({ 128, 6, 1 }, 31);
    dv::Tensor<float> txt = flux_test::seeded({ 128, 4, 1 }, 32);
    dv::Tensor<float> vec = flux_test::seeded({ 128, 1, 344 }, 33, 0.5f);
    dv::Tensor<float> pe  = flux_test::rotary_table(chroma_geometry(), 3, 2, 4, {}, Rope::RefIndexMode::FIXED, {});
};

TEST(FluxBlocks, ChromaPrunedDoubleBlockReadsItsDistilledRows) {
    // The fourth argument is the block's index and must agree with "index=2" below. Index 2 rather
    // than 0 makes the row stride count as well as the base.
    Flux::DoubleStreamBlock block(128, 1, 4.0f, 2, true, true, false, true, false, false);
    BlockRun                r;
    ASSERT_TRUE(r.load(block));
    // The pruned block declares no modulation layer of its own, so its shifts, scales and gates
    // can come from nothing but vec.
    EXPECT_EQ(r.runner->tensors.count("block.img_mod.lin.weight"), 0u);
    ChromaInputs in;
    ASSERT_TRUE(r.inputs({ { "img", in.img }, { "txt", in.txt }, { "vec", in.vec } }));
    auto got = r.runner->run([&](DADERunnerContext * ctx) {
        auto [img, txt] = block.forward(ctx, r.runner->make_optional_input(in.img), r.runner->make_optional_input(in.txt),
                                        r.runner->make_optional_input(in.vec), r.runner->make_optional_input(in.pe),
                                        nullptr, {}, {});
        // The callback hands back one tensor, so both streams are joined along the token axis:
        // image tokens 0 to 5, then text tokens 6 to 9. The two tokens() calls below cut them
        // apart again.
        return dade_concat(ctx->dade_ctx, img, txt, 1);
    });
    ASSERT_TRUE(got.has_value());
    auto want = r.reference("double", kChromaWords + " index=2");
    EXPECT_TRUE(close_to(tokens(*got, 128, 0, 6), want["img"], 1e-4));
    EXPECT_TRUE(close_to(tokens(*got, 128, 6, 4), want["txt"], 1e-4));
    // the records are views of rows 114 + 6i and 228 + 6i
    flux_test::RecordContext rc;
    DADERunnerContext        ctx;
    ctx.dade_ctx           = rc.ctx;
    // Has the extents of ChromaInputs::vec but is never computed; the checks read view offsets,
    // which are fixed when the views are recorded.
    dade_tensor * distilled = dade_new_tensor_3d(rc.ctx, DADE_TYPE_F32, 128, 1, 344);
    const auto    img_mods  = block.get_distil_img_mod(&ctx, distilled);
    const auto    txt_mods  = block.get_distil_txt_mod(&ctx, distilled);
    // A row is 128 floats of 4 bytes, so 512 bytes. For index 2 the image rows start at 114 + 12 =
    // 126. Each record holds shift, scale and gate in that order, so the second record's gate is
    // the sixth row, 131. The text rows start at 228 + 12 = 240 and end at 245.
    EXPECT_EQ(img_mods[0].shift->view_offs, size_t(126) * 512);
    EXPECT_EQ(img_mods[1].gate->view_offs, size_t(131) * 512);
    EXPECT_EQ(txt_mods[0].shift->view_offs, size_t(240) * 512);
    EXPECT_EQ(txt_mods[1].gate->view_offs, size_t(245) * 512);
}

TEST(FluxBlocks, ChromaPrunedSingleBlockAndLastLayer) {
    ChromaInputs in;
    {
        // Each half of the test has its own scope and BlockRun, so the second block's weights and
        // inputs go to a fresh directory. Index 5 has to match "index=5" below.
        Flux::SingleStreamBlock block(128, 1, 4.0f, 5, 0.0f, true, false, true, false, false);
        BlockRun                r;
        ASSERT_TRUE(r.load(block));
        EXPECT_EQ(r.runner->tensors.count("block.modulation.lin.weight"), 0u);
        ASSERT_TRUE(r.inputs({ { "img", in.img }, { "txt", in.txt }, { "vec", in.vec } }));
        auto got = r.runner->run([&](DADERunnerContext * ctx) {
            // Text goes before image here, the opposite of how the double block test joins its
            // results. The rotary table covers the tokens in this order, so swapping the two would
            // rotate them by the wrong positions.
            dade_tensor * x = dade_concat(ctx->dade_ctx, r.runner->make_optional_input(in.txt),
                                          r.runner->make_optional_input(in.img), 1);
            return block.forward(ctx, x, r.runner->make_optional_input(in.vec), r.runner->make_optional_input(in.pe),
                                 nullptr, {});
        });
        ASSERT_TRUE(got.has_value());
        auto want = r.reference("single", kChromaWords + " index=5");
        EXPECT_TRUE(close_to(reshaped(*got, want["out"].shape()), want["out"], 1e-4));
    }
    {
        // The last layer has no index, so the plain words are enough. It takes neither text tokens
        // nor rotary table, and the inputs file holds just img and vec.
        Flux::LastLayer block(128, 1, 64, true, true, 0);
        BlockRun        r;
        ASSERT_TRUE(r.load(block));
        ASSERT_TRUE(r.inputs({ { "img", in.img }, { "vec", in.vec } }));
        auto got = r.runner->run([&](DADERunnerContext * ctx) {
            return block.forward(ctx, r.runner->make_optional_input(in.img), r.runner->make_optional_input(in.vec));
        });
        ASSERT_TRUE(got.has_value());
        auto want = r.reference("last", kChromaWords);
        EXPECT_TRUE(close_to(reshaped(*got, want["out"].shape()), want["out"], 1e-4));
    }
}

// Both MLP switches on: the single-stream block gates with the second half
// (the Yak form), its own modulation on a conditioning vector.
TEST(FluxBlocks, SingleBlockWithBothMlpSwitchesUsesTheYakGate) {
    Flux::SingleStreamBlock block(128, 1, 4.0f, 0, 0.0f, false, false, true, true, true);
    BlockRun                r;
    ASSERT_TRUE(r.load(block));
    // One projection yields query, key and value, 3 * 128, plus an MLP part of 2 * 512 because a
    // gated MLP needs two halves: 1408 in all. The width does not tell which half is the gate; the
    // value comparison below does.
    EXPECT_EQ(r.runner->tensors.at("block.linear1.weight")->ne[1], 3 * 128 + 2 * 512);
    ChromaInputs            in;
    // One vector of the hidden width instead of the 344 distilled rows, since this block computes
    // its modulation with its own layer.
    const dv::Tensor<float> vec = flux_test::seeded({ 128, 1 }, 34);
    ASSERT_TRUE(r.inputs({ { "img", in.img }, { "txt", in.txt }, { "vec", vec } }));
    auto got = r.runner->run([&](DADERunnerContext * ctx) {
        dade_tensor * x = dade_concat(ctx->dade_ctx, r.runner->make_optional_input(in.txt),
                                      r.runner->make_optional_input(in.img), 1);
        return block.forward(ctx, x, r.runner->make_optional_input(vec), r.runner->make_optional_input(in.pe), nullptr,
                             {});
    });
    ASSERT_TRUE(got.has_value());
    auto want = r.reference("single", "hidden=128 heads=1 ratio=4 chroma=0 yak=1 silu=1 n_txt=4 h=2 w=3 patch=1 "
                                      "axes=16,56,56 theta=10000 ref_mode=0 index=0");
    EXPECT_TRUE(close_to(reshaped(*got, want["out"].shape()), want["out"], 1e-4));
}

// Chroma Radiance's shapes: 3 channels, patch 16 (256 pixels), 8
// frequencies (64 features), pixel width 64, ratio 4; 3 patches.
TEST(FluxBlocks, NerfEmbedderMatchesReference) {
    Flux::NerfEmbedder block(3, 64, 8);
    BlockRun           r;
    ASSERT_TRUE(r.load(block));
    const dv::Tensor<float> pixels   = flux_test::seeded({ 3, 256, 3, 1 }, 41);
    // Features for the 256 pixels of one patch, with extent 1 where pixels has 3 patches: the
    // block has to repeat them for each patch.
    const dv::Tensor<float> features = flux_test::seeded({ 64, 256, 1, 1 }, 42);
    ASSERT_TRUE(r.inputs({ { "pixels", pixels }, { "features", features } }));
    auto got = r.runner->run([&](DADERunnerContext * ctx) {
        return block.forward(ctx, r.runner->make_optional_input(pixels), r.runner->make_optional_input(features));
    });
    ASSERT_TRUE(got.has_value());
    auto want = r.reference("nerf_embed", "");
    EXPECT_TRUE(close_to(reshaped(*got, want["out"].shape()), want["out"], 1e-4));
    // zero pixels and features: every pixel gets the bias
    const dv::Tensor<float> zp({ 3, 256, 2, 1 }), zf({ 64, 256, 1, 1 });
    // A second graph on the same loaded weights. With an all-zero input the weight matrix
    // contributes nothing, so the expected values need no reference run.
    auto zero = r.runner->run([&](DADERunnerContext * ctx) {
        return block.forward(ctx, r.runner->make_optional_input(zp), r.runner->make_optional_input(zf));
    });
    ASSERT_TRUE(zero.has_value());
    const auto bias = dv_fixture::fixture_values({ "block.embedder.0.bias", { 64 }, dv_fixture::Fill::Bias }, 84);
    for (int64_t i = 0; i < zero->numel(); ++i) {
        // The 64 output features of a pixel lie next to each other, so i % 64 picks the bias
        // entry: value 130 is feature 2 of the third pixel. Equality is exact because zero
        // products add no rounding, and ASSERT stops at the first mismatch instead of reporting
        // thousands.
        ASSERT_EQ((*zero)[i], bias[size_t(i % 64)]) << i;
    }
}

TEST(FluxBlocks, NerfGluBlockMatchesReferenceAndIgnoresParameterScale) {
    Flux::NerfGLUBlock block(128, 64, 4);
    BlockRun           r;
    ASSERT_TRUE(r.load(block));
    const dv::Tensor<float> x = flux_test::seeded({ 64, 256, 3 }, 43);
    // One conditioning vector for each of the 3 patches, from which the block generates that
    // patch's MLP parameters.
    const dv::Tensor<float> s = flux_test::seeded({ 128, 3 }, 44);
    ASSERT_TRUE(r.inputs({ { "x", x }, { "s", s } }));
    // Shared by both runs, so that the changed generator weights are the single difference between
    // got and scaled.
    auto build = [&](DADERunnerContext * ctx) {
        return block.forward(ctx, r.runner->make_optional_input(x), r.runner->make_optional_input(s));
    };
    auto got = r.runner->run(build);
    ASSERT_TRUE(got.has_value());
    auto want = r.reference("nerf_glu", "nerf_ratio=4");
    EXPECT_TRUE(close_to(reshaped(*got, want["out"].shape()), want["out"], 1e-4));
    // every generated parameter times 3.5: the normalised columns stay
    for (const char * name : { "block.param_generator.weight", "block.param_generator.bias" }) {
        // Weight and bias must be scaled together: the generated parameters are W * s + b, and
        // scaling one term alone would turn the columns instead of stretching them. A column c
        // becomes 3.5 * c, and c / |c| stays as it was.
        dade_tensor *      t = r.runner->tensors.at(name);
        std::vector<float> v(size_t(dade_nelements(t)));
        // The tensor is read and written as 4-byte floats, which requires both generator tensors
        // to be held as F32.
        dade_backend_tensor_get(t, v.data(), 0, v.size() * 4);
        for (float & e : v) {
            e *= 3.5f;
        }
        dade_backend_tensor_set(t, v.data(), 0, v.size() * 4);
    }
    auto scaled = r.runner->run(build);
    ASSERT_TRUE(scaled.has_value());
    // Compared with a tolerance because multiplying by 3.5 and normalising again round differently
    // in the last bits.
    EXPECT_TRUE(close_to(*scaled, *got, 1e-5));
}

TEST(FluxBlocks, NerfFinalConvMatchesReference) {
    Flux::NerfFinalLayerConv block(64, 3);
    BlockRun                 r;
    ASSERT_TRUE(r.load(block));
    // Pins the storage type on which the looser tolerance at the end of this test rests; the other
    // reference comparisons use 1e-4.
    EXPECT_EQ(r.runner->tensors.at("block.conv.weight")->type, DADE_TYPE_F16);
    const dv::Tensor<float> x = flux_test::seeded({ 16, 16, 64, 1 }, 45);
    ASSERT_TRUE(r.inputs({ { "x", x } }));
    auto got = r.runner->run([&](DADERunnerContext * ctx) { return block.forward(ctx, r.runner->make_optional_input(x)); });
    ASSERT_TRUE(got.has_value());
    auto want = r.reference("nerf_conv", "");
    // half-precision weights and patch matrix
    EXPECT_TRUE(close_to(reshaped(*got, want["out"].shape()), want["out"], 2e-3));
}

// The packed layout by a plain loop: chunk k of lin(SiLU(vec)) is the
// [dim] slab at k * dim; two modulations of one vector agree.
TEST(FluxBlocks, PackedModulationLayoutAndInputUnchanged) {
    const int64_t    dim = 32;
    // Built as a double modulation, which gives 6 chunks (shift, scale and gate twice), so the
    // layer maps 32 values to 192.
    Flux::Modulation mod(dim, true, true);
    BlockRun         r;
    ASSERT_TRUE(r.load(mod));
    const dv::Tensor<float> vec = flux_test::seeded({ dim, 1 }, 46, 2.0f);
    auto got = r.runner->run([&](DADERunnerContext * ctx) {
        dade_tensor * v = r.runner->make_optional_input(vec);
        dade_tensor * a = mod.forward_packed(ctx, v);
        dade_tensor * b = mod.forward_packed(ctx, v);
        // The input goes in last so that it is read after both modulations have used it; an
        // activation computed in place would show here and in the second result. The slabs are a
        // in 0 to 5, b in 6 to 11 and v in 12, hence 13 * dim values.
        return dade_concat(ctx->dade_ctx, dade_concat(ctx->dade_ctx, a, b, 2), v, 2);
    });
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->numel(), 13 * dim);
    const auto w = dv_fixture::fixture_values({ "block.lin.weight", { dim, 6 * dim }, dv_fixture::Fill::Weight }, 84);
    const auto b = dv_fixture::fixture_values({ "block.lin.bias", { 6 * dim }, dv_fixture::Fill::Bias }, 84);
    for (int64_t o = 0; o < 6 * dim; ++o) {
        // Computed in double so that the expectation's own rounding stays far below the tolerance.
        // Row o of the weight starts at o * dim; for example o = 33 is element 1 of chunk 1.
        double acc = b[size_t(o)];
        for (int64_t i = 0; i < dim; ++i) {
            const double x = vec[i];
            acc += double(w[size_t(o * dim + i)]) * (x / (1.0 + std::exp(-x)));
        }
        EXPECT_NEAR((*got)[o], acc, 1e-5) << o;
        // Exact, since both calls run the same operations on the same values; any difference means
        // the first call altered its input.
        EXPECT_EQ((*got)[o], (*got)[6 * dim + o]) << o;
    }
    for (int64_t i = 0; i < dim; ++i) {
        EXPECT_EQ((*got)[12 * dim + i], vec[i]) << i;
    }
}

TEST(FluxBlocks, RmsNormOfZeroRowsIsZero) {
    Flux::RMSNorm norm(64);
    BlockRun      r;
    ASSERT_TRUE(r.load(norm));
    const dv::Tensor<float> zeros({ 64, 3 });
    auto got = r.runner->run([&](DADERunnerContext * ctx) { return norm.forward(ctx, r.runner->make_optional_input(zeros)); });
    ASSERT_TRUE(got.has_value());
    for (int64_t i = 0; i < got->numel(); ++i) {
        // A zero row has a root mean square of zero, and dividing by that alone would give NaN,
        // which compares unequal to 0 and fails here. The norm therefore has to keep its divisor
        // above zero.
        ASSERT_EQ((*got)[i], 0.0f) << i;
    }
}

} // namespace test_flux_blocks
