// Rotary position helpers: the frequencies, the rotation tables of both
// layouts and the graph rotation (both pairings; the chain and the fused
// rotary node) against
// tests/reference/blocks_reference.py (numpy rotations); the id generators'
// grids, reference-image layouts and joins from the known values of their
// rules; the circular rewrite of the values, whose rounded frequencies make
// whole turns over an image; and the vision tower's window order with its
// checks.
#include <gtest/gtest.h>

#include "block_test_util.h"

#include "core/dade_extend_backend.h"
#include "model/common/rope.h"
#include "model/diffusion/model.h"

#include "test_util.h"

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace test_blocks_rope {

using block_test::BlockRunner;
using block_test::close_to;
using dv_test::RefCase;

// The call sits in the initializer of a namespace-scope constant, so the death-test setup runs
// while the program's statics are initialized and needs no line in each test.
const bool death_tests = test_util::configure_death_tests();

// The static is filled on the first call and kept until the process ends, so the reference
// script's cases are fetched once and the reference returned here stays valid for all tests.
const std::vector<RefCase> & cases() {
    static const std::vector<RefCase> all = dv_test::reference_cases("blocks_reference.py", "rope 11");
    return all;
}

// The callers check the pointer with ASSERT_NE before they read tensors from it, so a missing case
// ends the test with a failure rather than a null dereference.
const RefCase * find_case(const std::string & kind, const std::string & name) {
    return block_test::find_case(cases(), kind, name);
}

// The result has one extent, the length of the vector. A reference with more extents has to be
// flattened the same way before the two are compared.
dv::Tensor<float> as_tensor(const std::vector<float> & v) {
    return dv::Tensor<float>({ int64_t(v.size()) }, v);
}

// A width of d holds d / 2 rotated pairs, one frequency each. For d = 16 and theta 10000 the ratio
// between neighbours is 10000^(-1/8), about 0.316, so the list runs 1, 0.316, 0.1 and so on down
// to about 0.0003.
TEST(BlocksRope, Frequencies) {
    for (const auto & [name, dim, theta] : { std::tuple{ "d16", 16, 10000.0f }, std::tuple{ "d6", 6, 256.0f },
                                             std::tuple{ "d2", 2, 10000.0f }, std::tuple{ "d3", 3, 10000.0f } }) {
        SCOPED_TRACE(name);
        const RefCase * c = find_case("frequencies", name);
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(close_to(as_tensor(Rope::rope_frequencies(dim, theta)), c->tensor("omega"), 1e-6));
    }
    const std::vector<float> w = Rope::rope_frequencies(16, 10000.0f);
    ASSERT_EQ(w.size(), 8u);
    EXPECT_EQ(w[0], 1.0f);
    for (size_t i = 1; i < w.size(); ++i) {
        EXPECT_NEAR(w[i] / w[i - 1], std::pow(10000.0, -1.0 / 8), 1e-6);
    }
    // Widths below 2 hold no complete pair and give an empty list rather than an error. An odd
    // width drops its last element: 3 gives the one frequency that 2 would.
    EXPECT_TRUE(Rope::rope_frequencies(1, 10000.0f).empty());
    EXPECT_TRUE(Rope::rope_frequencies(0, 10000.0f).empty());
    EXPECT_EQ(Rope::rope_frequencies(3, 10000.0f), std::vector<float>{ 1.0f });
}

TEST(BlocksRope, EmbedNdTables) {
    const RefCase * c = find_case("embed_nd", "three_axes");
    ASSERT_NE(c, nullptr);
    // Extent 0 is the one that varies fastest, so the three axis values of token r lie together at
    // r * 3, r * 3 + 1 and r * 3 + 2.
    const dv::Tensor<float> & idt = c->tensor("ids");  // [3 axes, tokens]
    Rope::Ids                 ids(size_t(idt.shape(1)), std::vector<float>(3));
    for (int64_t r = 0; r < idt.shape(1); ++r) {
        for (int64_t a = 0; a < 3; ++a) {
            ids[size_t(r)][size_t(a)] = idt[r * 3 + a];
        }
    }
    // These widths give 2 + 3 + 3 = 8 frequencies per token, listed axis by axis; that is where
    // the axis sequence checked below comes from.
    const std::vector<int32_t>   axes = { 4, 6, 6 };
    std::vector<Rope::Frequency> freqs;
    const std::vector<float>     m = Rope::embed_nd(ids, 2, 10000.0f, axes, Rope::EmbedNDLayout::MATRIX_2X2, &freqs);
    // The matrix reference goes through values() and as_tensor, so both sides are flat lists and
    // only the order of the numbers has to agree.
    EXPECT_TRUE(close_to(as_tensor(m), as_tensor(c->tensor("matrix").values()), 1e-5));
    // This overload takes a list of thetas. One entry is given for three axes, and the result
    // still has to match the reference over all of them.
    const std::vector<float> t = Rope::embed_nd(ids, 2, std::vector<float>{ 10000.0f }, axes,
                                                Rope::EmbedNDLayout::COS_SIN_TABLES);
    EXPECT_TRUE(close_to(as_tensor(t), c->tensor("tables"), 1e-5));
    ASSERT_EQ(freqs.size(), 8u);
    const int64_t want_axes[] = { 0, 0, 1, 1, 1, 2, 2, 2 };
    for (size_t k = 0; k < freqs.size(); ++k) {
        EXPECT_EQ(freqs[k].axis, want_axes[k]) << k;
    }
    // Index 2 is the first frequency of axis 1. It is 1 again because the powers of theta start
    // afresh on each axis and do not run on from the axis before.
    EXPECT_EQ(freqs[2].omega, 1.0f);
    // no thetas: 10000 on every axis
    EXPECT_EQ(Rope::embed_nd(ids, 2, std::vector<float>{}, axes), m);
}

// The chain against numpy, and the library's fused rotary node against the
// chain: within a rounding or two (the fused node adds its second product
// onto the first without rounding the first), pair layout by pair layout,
// over two batch items.
TEST(BlocksRope, ApplyRopeMatchesNumpyRotations) {
    const RefCase * c = find_case("apply_rope", "d8");
    ASSERT_NE(c, nullptr);
    dade_backend_t cpu = dv_backend_cpu_init();
    {
        // The inner block ends the runner's life before dade_backend_free, since the runner was
        // built on that backend.
        BlockRunner runner(cpu);
        for (bool interleaved : { true, false }) {
            SCOPED_TRACE(interleaved);
            // Slot 0 holds the chain's result and slot 1 the fused node's, the same index as the
            // loop variable.
            std::optional<dv::Tensor<float>> y[2];
            for (int fused = 0; fused < 2; ++fused) {
                // The inputs are made inside the callback, so each run builds its own tensors in
                // the context it is handed and shares none with the run before.
                y[fused] = runner.run([&](DADERunnerContext * ctx) {
                    dade_tensor * x  = runner.make_optional_input(c->tensor("x"));
                    dade_tensor * pe = runner.make_optional_input(c->tensor("pe"));
                    return fused ? dade_rope_apply(ctx->dade_ctx, x, pe, interleaved)
                                 : dade_cont(ctx->dade_ctx, Rope::apply_rope(ctx, x, pe, interleaved));
                });
                ASSERT_TRUE(y[fused].has_value());
                EXPECT_TRUE(close_to(*y[fused], c->tensor(interleaved ? "interleaved" : "halves"), 1e-5));
            }
            // Each result was held to 1e-5 against numpy; the two are held much closer to each
            // other. 3e-7 is about two and a half times the float spacing at 1, which leaves room
            // for the different rounding but not for a different formula.
            EXPECT_TRUE(close_to(*y[1], *y[0], 3e-7));
        }
    }
    dade_backend_free(cpu);
}

// The fused node that keeps the chain's roundings against the chain, bit
// for bit: both pair layouts, head widths whose pairs leave tails to the
// vector rows (19 and 71 pairs), a permuted source as the blocks hand it
// over, two batch items, at 1, 3 and 8 threads.
TEST(BlocksRope, FusedRotationHasTheChainsBits) {
    // d is the head width, so d / 2 is the number of rotated pairs; L is the number of tokens.
    struct Shape {
        int64_t d, heads, L, batch;
    };
    dade_backend_t cpu = dv_backend_cpu_init();
    {
        BlockRunner runner(cpu);
        // The third shape has a head width of 2, a single pair, which is the smallest head that
        // can be rotated at all.
        for (const Shape & sh : { Shape{ 38, 3, 7, 1 }, Shape{ 142, 5, 9, 2 }, Shape{ 2, 2, 3, 1 } }) {
            // The rotations take 4 floats for each of d / 2 pairs and L tokens, hence 2 * d * L: 4
            // * 19 * 7 = 532 for the first shape. Heads and batch items are not in the product
            // because they share the same rotations.
            std::vector<float> xv(size_t(sh.d * sh.heads * sh.L * sh.batch)), pv(size_t(2 * sh.d * sh.L));
            for (size_t i = 0; i < xv.size(); ++i) {
                xv[i] = std::sin(0.37f * float(i) + 0.1f) * 1.7f;
            }
            for (int64_t l = 0; l < sh.L; ++l) {
                for (int64_t j = 0; j < sh.d / 2; ++j) {
                    // The angle grows with the token and shrinks by 1.3 per pair, so the matrices
                    // differ across both. The added 0.2 keeps token 0 from being the identity
                    // rotation, which would hide a swapped pair or sign there.
                    const float a = 0.9f * float(l) / std::pow(1.3f, float(j)) + 0.2f;
                    // The matrices are laid out token by token, with the pair index running
                    // faster: for d = 38, token 1 and pair 2 start at 4 * (19 + 2) = 84.
                    float *     m = pv.data() + size_t(4 * (l * sh.d / 2 + j));
                    // The order is cos, -sin, sin, cos, one row of the matrix after the other. The
                    // sine with its plain sign is therefore at offset 2, which the circular test
                    // below also relies on.
                    m[0] = std::cos(a), m[1] = -std::sin(a), m[2] = std::sin(a), m[3] = std::cos(a);
                }
            }
            // the source as a view of [d, L, heads, batch]: what a block's
            // product gives
            const dv::Tensor<float> x({ sh.d, sh.L, sh.heads, sh.batch }, xv);
            const dv::Tensor<float> pe({ 2, 2, sh.d / 2, sh.L }, pv);
            for (bool interleaved : { true, false }) {
                // The bits have to be the same however the rows are split over threads, so each
                // thread count compares the fused node with a chain run at the same count.
                for (int threads : { 1, 3, 8 }) {
                    SCOPED_TRACE(::testing::Message() << "d " << sh.d << (interleaved ? " interleaved" : " halves")
                                                      << " at " << threads << " threads");
                    std::optional<dv::Tensor<float>> y[2];
                    for (int fused = 0; fused < 2; ++fused) {
                        y[fused] = runner.run(
                            [&](DADERunnerContext * ctx) {
                                // Swapping extents 1 and 2 turns [d, L, heads, batch] into [d,
                                // heads, L, batch] without moving data, so the rows of one head
                                // are not adjacent to those of the next and the kernel has to
                                // follow the strides.
                                dade_tensor * xt = dade_permute(ctx->dade_ctx, runner.make_optional_input(x), 0, 2, 1, 3);
                                dade_tensor * pt = runner.make_optional_input(pe);
                                if (!fused) {
                                    return dade_cont(ctx->dade_ctx, Rope::apply_rope(ctx, xt, pt, interleaved));
                                }
                                dade_tensor * out = Rope::apply_rope_fused(ctx, xt, pt, interleaved);
                                // apply_rope_fused can fall back to the chain, as the case without
                                // a backend below shows. Without this check a fallback would
                                // compare the chain with itself and pass.
                                EXPECT_EQ(out->op, DADE_OP_ROPE_APPLY);
                                return out;
                            },
                            {}, threads);
                        ASSERT_TRUE(y[fused].has_value());
                    }
                    ASSERT_EQ(y[0]->shape(), y[1]->shape());
                    int differ = 0;
                    for (int64_t i = 0; i < y[0]->numel(); ++i) {
                        // The bytes are compared because == would take 0.0 and -0.0 as equal and a
                        // NaN as different from itself. Counting first gives one message with the
                        // total instead of one per element.
                        differ += std::memcmp(&(*y[0])[i], &(*y[1])[i], sizeof(float)) != 0;
                    }
                    EXPECT_EQ(differ, 0) << "of " << y[0]->numel();
                }
            }
        }
        // without a backend to ask, the chain
        DADERunnerContext bare;
        test_util::Context ctx(1 << 20, true);
        bare.dade_ctx = ctx;
        // The shapes fit each other: a head width of 8 needs 4 pairs, and 3 tokens need 3 sets of
        // them. The graph is only built and never run; the kind of the resulting node is all that
        // is checked.
        dade_tensor * out = Rope::apply_rope_fused(&bare, dade_new_tensor_4d(ctx, DADE_TYPE_F32, 8, 2, 3, 1),
                                                   dade_new_tensor_4d(ctx, DADE_TYPE_F32, 2, 2, 4, 3), true);
        EXPECT_NE(out->op, DADE_OP_ROPE_APPLY);
    }
    dade_backend_free(cpu);
}

// -- id generators --

std::vector<float> row(float a, float b, float c) {
    // The values stand in the order of the id axes: the image index, the row, then the column.
    return { a, b, c };
}

TEST(BlocksRope, ImageGrid) {
    Rope::PositionLayout layout;
    // Patch 2 turns 32 x 48 latent pixels into 16 x 24 tokens. The column runs fastest, so the
    // second row of patches starts at id 24.
    const Rope::Ids      ids = Rope::gen_flux_img_ids(32, 48, 2, 1, 3, 0, 0, 0, false, &layout);
    ASSERT_EQ(ids.size(), 16u * 24u);
    EXPECT_EQ(ids.front(), row(0, 0, 0));
    EXPECT_EQ(ids[1], row(0, 0, 1));
    EXPECT_EQ(ids[24], row(0, 1, 0));
    EXPECT_EQ(ids.back(), row(0, 15, 23));
    ASSERT_EQ(layout.regions.size(), 1u);
    EXPECT_EQ(layout.regions[0].begin, 0);
    EXPECT_EQ(layout.regions[0].count, 16 * 24);
    EXPECT_EQ(layout.regions[0].height, 16.0f);
    EXPECT_EQ(layout.regions[0].width, 24.0f);
    EXPECT_EQ(layout.token_count, 16 * 24);

    // Centring subtracts half the grid: 16 rows run from -8 to 7 and 24 columns from -12 to 11.
    // The index stays 3, and the fourth axis, which the grid does not use, stays 0.
    const Rope::Ids centred = Rope::gen_flux_img_ids(32, 48, 2, 2, 4, 3, 0, 0, true);
    ASSERT_EQ(centred.size(), 2u * 16u * 24u);
    EXPECT_EQ(centred.front(), (std::vector<float>{ 3, -8, -12, 0 }));
    EXPECT_EQ(centred[16 * 24 - 1], (std::vector<float>{ 3, 7, 11, 0 }));
    // the second batch item repeats the first
    EXPECT_EQ(centred[16 * 24], centred[0]);

    // 33 rows of latent pixels round to 17 patch rows
    EXPECT_EQ(Rope::gen_flux_img_ids(33, 4, 2, 1, 3).size(), 17u * 2u);
    // offsets shift the grid
    EXPECT_EQ(Rope::gen_flux_img_ids(4, 4, 2, 1, 3, 1, 5, 7).front(), row(1, 5, 7));
}

TEST(BlocksRope, TextIds) {
    // The list names the axes that carry the token number, here 0 and 2, while axis 1 stays 0.
    // Counting restarts for each batch item: id 4 is token 1 of the second item.
    const Rope::Ids ids = Rope::gen_flux_txt_ids(2, 3, 3, { 0, 2 });
    ASSERT_EQ(ids.size(), 6u);
    EXPECT_EQ(ids[0], row(0, 0, 0));
    EXPECT_EQ(ids[2], row(2, 0, 2));
    EXPECT_EQ(ids[4], row(1, 0, 1));
}

TEST(BlocksRope, ConcatIdsPerBatchItem) {
    auto one = [](float v) { return std::vector<float>{ v }; };
    // With a batch of 2, a has two rows per item and b has three. Each item takes its rows of a
    // and then its rows of b; appending b whole would put rows of item 1 among those of item 0.
    const Rope::Ids a = { one(0), one(1), one(2), one(3) };
    const Rope::Ids b = { one(10), one(11), one(12), one(13), one(14), one(15) };
    const Rope::Ids want = { one(0), one(1), one(10), one(11), one(12), one(2), one(3), one(13), one(14), one(15) };
    EXPECT_EQ(Rope::concat_ids(a, b, 2), want);
}

// References in latent pixels, height x width, given by graph tensors whose
// extents 0 and 1 are the width and the height.
using Refs = block_test::RefLatents;

TEST(BlocksRope, ReferenceImageLayouts) {
    Refs refs({ { 64, 64 }, { 32, 96 }, { 64, 16 } });
    // tokens per image with patch 2
    const size_t n0 = 32 * 32, n1 = 16 * 48, n2 = 32 * 8;
    // Fixed offsets count latent pixels although the ids step by patches: the first image covers
    // rows 0 to 31, yet the second starts at 64. Decrease steps before the first image, so a start
    // of 1 gives 0, -1, -2. At half scale the indices 1, 2, 3 become 0.5, 1, 1.5 and lose their
    // fraction, so the last two images share index 1.
    struct Row {
        const char *            name;
        Rope::RefIndexMode      mode;
        int                     start;
        float                   scale;
        std::vector<std::vector<float>> firsts;  // first id row of each image
    } rows[] = {
        // the second goes below the first; the third to the right, since
        // 96 + 64 > 96 + 16
        { "fixed", Rope::RefIndexMode::FIXED, 1, 1.0f, { row(1, 0, 0), row(1, 64, 0), row(1, 0, 96) } },
        { "increase", Rope::RefIndexMode::INCREASE, 1, 1.0f, { row(1, 0, 0), row(2, 0, 0), row(3, 0, 0) } },
        { "decrease", Rope::RefIndexMode::DECREASE, 1, 1.0f, { row(0, 0, 0), row(-1, 0, 0), row(-2, 0, 0) } },
        { "increase at half scale", Rope::RefIndexMode::INCREASE, 1, 0.5f, { row(0, 0, 0), row(1, 0, 0), row(1, 0, 0) } },
    };
    for (const Row & r : rows) {
        SCOPED_TRACE(r.name);
        Rope::PositionLayout layout;
        const Rope::Ids ids = Rope::gen_refs_ids(2, 1, 3, r.start, refs.latents, r.mode, r.scale, false, 0, &layout);
        ASSERT_EQ(ids.size(), n0 + n1 + n2);
        EXPECT_EQ(ids[0], r.firsts[0]);
        // The images follow each other without gaps, so the first id of an image sits at the sum
        // of the token counts before it: 1024 for the second and 1792 for the third.
        EXPECT_EQ(ids[n0], r.firsts[1]);
        EXPECT_EQ(ids[n0 + n1], r.firsts[2]);
        ASSERT_EQ(layout.regions.size(), 3u);
        EXPECT_EQ(layout.regions[2].begin, int64_t(n0 + n1));
        EXPECT_EQ(layout.token_count, int64_t(n0 + n1 + n2));
    }
    // centring is off in the fixed layout, on as asked otherwise
    const Rope::Ids fixed = Rope::gen_refs_ids(2, 1, 3, 1, refs.latents, Rope::RefIndexMode::FIXED, 1.0f, true, 0);
    EXPECT_EQ(fixed[0], row(1, 0, 0));
    const Rope::Ids inc = Rope::gen_refs_ids(2, 1, 3, 1, refs.latents, Rope::RefIndexMode::INCREASE, 1.0f, true, 0);
    // The first reference has 64 / 2 = 32 patches a side, so its centred grid starts at -16 on
    // both axes.
    EXPECT_EQ(inc[0], row(1, -16, -16));
}

TEST(BlocksRope, FluxIdsAndEmbedding) {
    Refs refs({ { 8, 8 } });
    // text first (no region), then the image at index 0, then the reference
    Rope::PositionLayout layout;
    const Rope::Ids ids = Rope::gen_flux_ids(8, 12, 2, 2, 3, 5, { 1 }, refs.latents, Rope::RefIndexMode::INCREASE,
                                             1.0f, false, &layout);
    // One batch item holds 5 text tokens, 24 image tokens and 16 reference tokens, 45 in all; the
    // ids repeat that block for each item.
    const size_t per = 5 + 4 * 6 + 4 * 4;
    ASSERT_EQ(ids.size(), 2 * per);
    EXPECT_EQ(ids[3], row(0, 3, 0));
    EXPECT_EQ(ids[5], row(0, 0, 0));
    EXPECT_EQ(ids[5 + 24], row(1, 0, 0));
    EXPECT_EQ(ids[per + 3], ids[3]);
    // The layout describes a single batch item, so its token count is 45 although there are 90
    // ids, and its region starts are offsets within the item.
    EXPECT_EQ(layout.token_count, int64_t(per));
    ASSERT_EQ(layout.regions.size(), 2u);
    EXPECT_EQ(layout.regions[0].begin, 5);
    EXPECT_EQ(layout.regions[1].begin, 5 + 24);

    // diagonal text: rows and columns count the text; the image at index 1
    // starts after it
    const Rope::Ids diag = Rope::gen_flux_ids(8, 12, 2, 1, 3, 5, {}, {}, Rope::RefIndexMode::FIXED, 1.0f, true);
    // Text token 4 sits at row 4 and column 4, and the image's first patch continues at 5, 5, so
    // text and image positions do not overlap.
    EXPECT_EQ(diag[4], row(0, 4, 4));
    EXPECT_EQ(diag[5], row(1, 5, 5));

    const Rope::Embedding e = Rope::gen_flux_pe(8, 12, 2, 2, 5, {}, refs.latents, Rope::RefIndexMode::INCREASE, 1.0f,
                                                10000, { 4, 6, 6 }, false);
    EXPECT_EQ(e.batch_size, 2);
    EXPECT_EQ(e.ids.size(), 2 * per);
    EXPECT_EQ(e.frequencies.size(), 8u);
    // Each of the 8 frequencies takes a 2 x 2 matrix per id, so the 90 ids need 90 * 8 * 4 = 2880
    // values.
    EXPECT_EQ(e.values.size(), e.ids.size() * 8 * 4);
    EXPECT_EQ(e.positions.token_count, int64_t(per));
    EXPECT_EQ(e.values, Rope::embed_nd(e.ids, 2, 10000.0f, { 4, 6, 6 }));
}

// -- circular images --

class CircularRunner : public DiffusionModelRunner {
  public:
    // This is the least that makes the base class concrete: no parameters, and a compute that
    // returns an empty tensor. The tests only use the finish_rope_pe it inherits.
    explicit CircularRunner(dade_backend * backend) : DiffusionModelRunner(backend, "model", nullptr) {}
    std::string       get_desc() override { return "circular"; }
    dv::Tensor<float> compute(int, const DiffusionParams &) override { return {}; }
    void              get_param_tensors(std::map<std::string, dade_tensor *> &, const std::string &) override {}
};

// A test declares the fixture before its runner. Locals are destroyed in reverse order, so the
// runner is gone before the backend is freed, also when an ASSERT leaves the test early.
struct CircularFixture {
    dade_backend_t cpu = dv_backend_cpu_init();
    ~CircularFixture() { dade_backend_free(cpu); }
};

TEST(BlocksRope, CircularOffLeavesValues) {
    CircularFixture f;
    CircularRunner  r(f.cpu);
    Rope::Embedding e;
    e.values     = { 1, 2, 3 };
    e.batch_size = 0;  // inconsistent on purpose: nothing is checked
    EXPECT_EQ(r.finish_rope_pe(e), (std::vector<float>{ 1, 2, 3 }));
}

// A region 8 tokens wide: the column frequency 1.0 makes round(8 / 2pi) = 1
// turn over it, so its angle advances by 2pi / 8 per column and comes back
// after 8; 0.1 rounds to no turn at all. Text tokens and the other axis keep
// their values.
TEST(BlocksRope, CircularFrequenciesMakeWholeTurns) {
    CircularFixture f;
    for (int layout = 0; layout < 2; ++layout) {
        // Axis 1 holds the rows and goes with the vertical switch, axis 2 the columns and the
        // horizontal one. Only one switch is on at a time, so the other axis shows whether the
        // rewrite strays.
        for (int axis_on = 1; axis_on <= 2; ++axis_on) {
            SCOPED_TRACE(std::to_string(layout) + " axis " + std::to_string(axis_on));
            CircularRunner r(f.cpu);
            r.circular_y_enabled = axis_on == 1;
            r.circular_x_enabled = axis_on == 2;
            // 16 x 16 latent pixels, patch 2: an 8 x 8 grid after 3 text tokens
            Rope::Embedding e = Rope::gen_flux_pe(16, 16, 2, 2, 3, {}, {}, Rope::RefIndexMode::FIXED, 1.0f, 10000,
                                                  { 2, 8, 8 }, false);
            const auto      lay = layout == 0 ? Rope::EmbedNDLayout::MATRIX_2X2 : Rope::EmbedNDLayout::COS_SIN_TABLES;
            // gen_flux_pe fills its values as matrices, so for the table layout the layout field
            // and the values are replaced together; finish_rope_pe has to find them in agreement.
            e.layout            = lay;
            e.values            = Rope::embed_nd(e.ids, 2, 10000.0f, { 2, 8, 8 }, lay);
            const std::vector<float> before = e.values;
            // F is 1 + 4 + 4 = 9 frequencies per token, and R counts the ids of both batch items,
            // 2 * (3 + 64) = 134.
            const size_t             F      = e.frequencies.size();
            const size_t             R      = e.ids.size();
            const std::vector<float> after  = r.finish_rope_pe(e);
            ASSERT_EQ(after.size(), before.size());
            // Both layouts take 4 floats per id and frequency. Matrices keep the cosine at offset
            // 0 and the sine at 2. Tables hold all cosines first, two slots for each, and the
            // sines start at 2 * R * F = 2412. For g = 1 and k = 2 the cosine is at 44 or 22 and
            // the sine at 46 or 2434.
            auto cosv = [&](const std::vector<float> & v, size_t g, size_t k) {
                return lay == Rope::EmbedNDLayout::MATRIX_2X2 ? v[4 * (g * F + k)] : v[2 * (g * F + k)];
            };
            auto sinv = [&](const std::vector<float> & v, size_t g, size_t k) {
                return lay == Rope::EmbedNDLayout::MATRIX_2X2 ? v[4 * (g * F + k) + 2] : v[2 * R * F + 2 * (g * F + k)];
            };
            const size_t pos_len = R / 2;
            for (size_t g = 0; g < R; ++g) {
                // The remainder by the 67 tokens of one item finds the text tokens in the second
                // item too, so the rewrite is checked for every batch item.
                const bool text = g % pos_len < 3;
                for (size_t k = 0; k < F; ++k) {
                    const Rope::Frequency & fr = e.frequencies[k];
                    // Values outside the rewrite are compared exactly, since they have to be left
                    // alone and not computed again.
                    if (text || fr.axis != axis_on) {
                        EXPECT_EQ(cosv(after, g, k), cosv(before, g, k)) << g << " " << k;
                        EXPECT_EQ(sinv(after, g, k), sinv(before, g, k)) << g << " " << k;
                        continue;
                    }
                    const double pos   = e.ids[g][size_t(axis_on)];
                    const double turns = std::round(fr.omega * 8.0 / (2 * M_PI));
                    // At column 2 the frequency 1.0 gives 2 pi * 1 * 2 / 8 = pi / 2, a cosine of
                    // 0, where the unrounded frequency had cos(2), about -0.42.
                    const double angle = 2 * M_PI * turns * pos / 8.0;
                    EXPECT_NEAR(cosv(after, g, k), std::cos(angle), 1e-5) << g << " " << k;
                    EXPECT_NEAR(sinv(after, g, k), std::sin(angle), 1e-5) << g << " " << k;
                    if (fr.omega == 1.0f) {
                        EXPECT_EQ(turns, 1.0);
                        // the rotation after one period equals that at the start
                        EXPECT_NEAR(std::cos(2 * M_PI * turns * (pos + 8) / 8.0), std::cos(angle), 1e-9);
                    }
                    if (fr.omega < 0.5f) {
                        // No turns means an angle of 0 at every position, so the cosine is exactly
                        // 1 and needs no tolerance.
                        EXPECT_EQ(cosv(after, g, k), 1.0f);
                    }
                }
            }
        }
    }
}

TEST(BlocksRope, CircularChecksEndTheProcess) {
    // Each row breaks one rule of a consistent embedding and names the condition that has to stop
    // it. The start is 2 items of 3 + 16 = 19 tokens: 38 ids, 5 frequencies and 760 values.
    // Dropping an id leaves 37, which 2 does not divide; one token more in the region makes 17
    // where only 16 follow the text.
    struct Row {
        const char *                              name;
        std::function<void(Rope::Embedding &)>    spoil;
        const char *                              cond;
    } rows[] = {
        { "no batch", [](Rope::Embedding & e) { e.batch_size = 0; }, "embedding.batch_size > 0" },
        { "rows not per batch item", [](Rope::Embedding & e) { e.ids.pop_back(); },
          "embedding.ids.size() % embedding.batch_size == 0" },
        { "token count", [](Rope::Embedding & e) { e.positions.token_count += 1; },
          "embedding.positions.token_count == pos_len" },
        { "values", [](Rope::Embedding & e) { e.values.pop_back(); },
          "embedding.values.size() == embedding.ids.size() * half_dim * 4" },
        { "region past the tokens", [](Rope::Embedding & e) { e.positions.regions[0].count += 1; },
          "region.begin <= pos_len && region.count <= pos_len - region.begin" },
        { "region before the tokens", [](Rope::Embedding & e) { e.positions.regions[0].begin = -2; },
          "region.begin >= 0" },
        { "axis past the ids", [](Rope::Embedding & e) { for (auto & id : e.ids) id.resize(2); },
          "frequency.axis < embedding.ids[i].size()" },
    };
    for (const Row & row : rows) {
        SCOPED_TRACE(row.name);
        // The backend, the runner and the embedding are made inside the death statement, so they
        // exist in the process that is expected to die. Matching the condition's text makes the
        // test fail if another check stops it first.
        EXPECT_DEATH(
            {
                CircularFixture f;
                CircularRunner  r(f.cpu);
                r.circular_x_enabled = true;
                Rope::Embedding e    = Rope::gen_flux_pe(8, 8, 2, 2, 3, {}, {}, Rope::RefIndexMode::FIXED, 1.0f, 10000,
                                                         { 2, 4, 4 }, false);
                row.spoil(e);
                r.finish_rope_pe(e);
            },
            test_util::assert_re(row.cond));
    }
}

// -- the vision tower's windows --

TEST(BlocksRope, Qwen2vlWindowOrder) {
    // a 4 x 4 grid of 2 x 2 windows, numbered row-major, moved to the
    // places the window index gives
    const std::vector<int> window_index = { 2, 0, 3, 1 };
    Rope::Ids              want(16, std::vector<float>(2));
    int                    wdx = 0;
    for (int top = 0; top < 4; top += 2) {
        for (int left = 0; left < 4; left += 2, ++wdx) {
            for (int i = 0; i < 2; ++i) {
                for (int j = 0; j < 2; ++j) {
                    // Each window fills four adjacent slots, starting at four times its place.
                    // Window 0 goes to place 2 and fills slots 8 to 11, while window 1, whose top
                    // left is row 0 and column 2, goes to place 0, so the first id is (0, 2).
                    want[size_t(4 * window_index[size_t(wdx)] + i * 2 + j)] = { float(top + i), float(left + j) };
                }
            }
        }
    }
    // Both sides come from the same arithmetic on the same positions, so they are compared
    // exactly; a difference means another order.
    EXPECT_EQ(Rope::gen_qwen2vl_pe(4, 4, 2, window_index, 10000, { 4, 4 }), Rope::embed_nd(want, 1, 10000.0f, { 4, 4 }));
    // an empty grid has no values to place
    EXPECT_TRUE(Rope::gen_qwen2vl_pe(0, 4, 2, {}, 10000, { 4, 4 }).empty());
}

// Four windows need four entries, so a list of two runs out at the third window. A place of 7
// would start at slot 28 of a grid with 16 slots, and a place of -1 at slot -4.
TEST(BlocksRope, Qwen2vlChecksWindowIndexBeforeReading) {
    struct Row {
        const char *     name;
        std::vector<int> window_index;
        const char *     cond;
    } rows[] = {
        { "too few windows", { 0, 1 }, "w_pos < int64_t(window_index.size())" },
        { "a place past the grid", { 0, 1, 2, 7 }, "i < grid_h * grid_w" },
        { "a negative place", { 0, -1, 2, 3 }, "i < grid_h * grid_w" },
    };
    for (const Row & row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_DEATH(Rope::gen_qwen2vl_pe(4, 4, 2, row.window_index, 10000, { 4, 4 }), test_util::assert_re(row.cond));
    }
}

} // namespace test_blocks_rope
