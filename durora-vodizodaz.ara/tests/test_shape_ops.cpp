// Slicing, slice_assign, concat, chunk and permute of host tensors: the
// known cases and every failure text, numpy (reference/tensor_reference.py)
// on seeded random shapes bit for bit, round trips that must restore their
// input exactly, and permute against a plain per-element loop on shapes
// that take both of its copy forms (runs and tiles), with 1, 2 and 8
// threads.

#include "core/shape_ops.h"
#include "core/tensor_ops.h"

#include "dv_test_support.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace test_shape_ops {

using dv::Tensor;
using Shape = std::vector<int64_t>;

// Sets each element to its own flat index, so a value read from a result tells which source
// element it came from. In a [4, 6] tensor the value 17 belongs to (1, 4), since 1 + 4 * 4 = 17.
// The shapes used here are small enough for a float to hold every index exactly.
Tensor<float> iota(Shape shape) {
    Tensor<float> t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = (float) i;
    }
    return t;
}

// Draws in flat order from the caller's generator and leaves it advanced, so successive calls give
// different data. Reordering or inserting cases in a test changes the values of the cases after
// them.
Tensor<float> random_tensor(std::mt19937 & gen, Shape shape) {
    Tensor<float> t(std::move(shape));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = u(gen);
    }
    return t;
}

// [4, 6]: element (i, j) at i + 4j, so column j holds 4j .. 4j + 3
TEST(ShapeOps, SliceKnownCases) {
    const Tensor<float> t = iota({ 4, 6 });
    // A negative start counts from the end: -2 on an extent of 6 becomes 4, which selects columns
    // 4 and 5, the flat elements 16 to 23.
    const Tensor<float> s = dv::ops::slice(t, 1, -2, 6);
    EXPECT_EQ(s.shape(), (Shape{ 4, 2 }));
    EXPECT_EQ(s.values(), (std::vector<float>{ 16, 17, 18, 19, 20, 21, 22, 23 }));
    // Equal bounds are a valid empty range. The result keeps its rank and its other extents, with
    // 0 along the sliced dimension.
    const Tensor<float> e = dv::ops::slice(t, 1, 3, 3);
    EXPECT_EQ(e.shape(), (Shape{ 4, 0 }));
    EXPECT_EQ(e.numel(), 0);
    // End -1 becomes 3, which leaves rows 1 and 2 of each column. The kept elements are not
    // contiguous in the input: after 1 and 2 the next one is row 1 of column 1, at 1 + 4 * 1 = 5.
    const Tensor<float> rows = dv::ops::slice(t, 0, 1, -1);
    EXPECT_EQ(rows.shape(), (Shape{ 2, 6 }));
    EXPECT_EQ(rows[0], 1.0f);
    EXPECT_EQ(rows[1], 2.0f);
    EXPECT_EQ(rows[2], 5.0f);

    // -4 is the lowest start an extent of 4 accepts and resolves to 0; one lower is an error, as
    // the failure table shows.
    EXPECT_EQ(dv::ops::resolve_slice_bounds(t, 0, -4, -1), (std::pair<int64_t, int64_t>{ 0, 3 }));
    // A start equal to the extent is accepted as long as the end equals it too, giving an empty
    // range at the very end.
    EXPECT_EQ(dv::ops::resolve_slice_bounds(t, 1, 6, 6), (std::pair<int64_t, int64_t>{ 6, 6 }));
}

TEST(ShapeOps, SliceAssignKnownCase) {
    Tensor<float> dst = iota({ 4, 6 });
    Tensor<float> src(Shape{ 4, 2 });
    src.fill_(-1.0f);
    dv::ops::slice_assign(&dst, 1, 4, 6, src);
    for (int64_t i = 0; i < dst.numel(); ++i) {
        // Columns 4 and 5 begin at flat index 4 * 4 = 16 and run to the end, so everything below
        // 16 must keep its old value.
        EXPECT_EQ(dst[i], i >= 16 ? -1.0f : (float) i) << i;
    }
    // an empty range writes nothing
    Tensor<float> d2 = iota({ 4, 6 });
    dv::ops::slice_assign(&d2, 1, 2, 2, Tensor<float>(Shape{ 4, 0 }));
    EXPECT_TRUE(dv_test::same_tensor(d2, iota({ 4, 6 })));
}

TEST(ShapeOps, ConcatChunkPermuteKnownCases) {
    const Tensor<float> a = iota({ 2, 3 });
    Tensor<float> b = iota({ 2, 5 });
    // The offset keeps the two inputs apart in the joined values: 0 to 5 can come only from a, 100
    // to 109 only from b.
    b += 100.0f;
    const Tensor<float> c = dv::ops::concat(a, b, 1);
    EXPECT_EQ(c.shape(), (Shape{ 2, 8 }));
    // Along the last dimension, the slowest in memory, concatenation is one whole input after the
    // other: 6 values, then 10.
    EXPECT_EQ(c.values(), (std::vector<float>{ 0, 1, 2, 3, 4, 5, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109 }));

    const std::vector<Tensor<float>> parts = dv::ops::chunk(iota({ 4, 6 }), 3, 1);
    ASSERT_EQ(parts.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(parts[(size_t) k].shape(), (Shape{ 4, 2 }));
        // Each part holds two columns of four, so part k covers the flat values 8k to 8k + 7;
        // checking the first and the last fixes its position.
        EXPECT_EQ(parts[(size_t) k][0], (float) (8 * k));
        EXPECT_EQ(parts[(size_t) k][7], (float) (8 * k + 7));
    }
    // An extent of 0 is divisible by 5, so this is no error, but the result is a list without
    // parts and not five empty tensors.
    EXPECT_TRUE(dv::ops::chunk(Tensor<float>(Shape{ 3, 0 }), 5, 1).empty());

    const Tensor<float> t = iota({ 2, 3, 4 });
    // Result dimension j takes input dimension dims[j], so { 2, 0, 1 } turns [2, 3, 4] into [4, 2,
    // 3]. The loop below reads result (a0, b0, c0) from input (b0, c0, a0).
    const Tensor<float> p = t.permute({ 2, 0, 1 });
    EXPECT_EQ(p.shape(), (Shape{ 4, 2, 3 }));
    for (int64_t a0 = 0; a0 < 4; ++a0) {
        for (int64_t b0 = 0; b0 < 2; ++b0) {
            for (int64_t c0 = 0; c0 < 3; ++c0) {
                EXPECT_EQ(p[p.offset_of({ a0, b0, c0 })], t[t.offset_of({ b0, c0, a0 })]);
            }
        }
    }
    // A default tensor has rank 0 and no elements, and the empty dimension list is its one valid
    // permutation.
    const Tensor<float> r0 = Tensor<float>().permute({});
    EXPECT_EQ(r0.dim(), 0);
    EXPECT_EQ(r0.numel(), 0);
    EXPECT_EQ(Tensor<float>(Shape{ 0, 3 }).permute({ 1, 0 }).shape(), (Shape{ 3, 0 }));
}

// The list form against a plain per-element loop: along each dimension of a
// 3-D shape, parts of extents 2, 0, 3 and 1 (an empty part among them), each
// output element found in the part its coordinate falls in; one part alone
// comes back unchanged.
TEST(ShapeOps, ConcatOfAListPlacesEveryPart) {
    const std::vector<int64_t> extents = { 2, 0, 3, 1 };
    for (size_t dim = 0; dim < 3; ++dim) {
        SCOPED_TRACE(dim);
        std::vector<Tensor<float>> parts;
        for (size_t q = 0; q < extents.size(); ++q) {
            Shape shape = { 3, 4, 2 };
            shape[dim]  = extents[q];
            parts.push_back(iota(shape));
            // A part has at most 3 * 4 * 3 = 36 elements, so steps of 100 keep the values of
            // different parts from overlapping, and an element taken from the wrong part shows.
            parts.back() += 100.0f * float(q);
        }
        const Tensor<float> out = dv::ops::concat(parts, dim);
        Shape               want = { 3, 4, 2 };
        // The sum of the extents, 2 + 0 + 3 + 1.
        want[dim]                = 6;
        ASSERT_EQ(out.shape(), want);
        for (int64_t i = 0; i < want[0]; ++i) {
            for (int64_t j = 0; j < want[1]; ++j) {
                for (int64_t k = 0; k < want[2]; ++k) {
                    std::vector<int64_t> at = { i, j, k };
                    size_t               q  = 0;
                    // Turns the output coordinate into a part number and a coordinate inside that
                    // part. Coordinate 4 drops to 2 after part 0, stays 2 past the empty part 1,
                    // and stops in part 2 at index 2. The walk cannot run past the list, because
                    // the coordinate is below the sum of the extents.
                    while (at[dim] >= extents[q]) {
                        at[dim] -= extents[q++];
                    }
                    ASSERT_EQ(out[out.offset_of({ i, j, k })], parts[q][parts[q].offset_of(at)]) << i << j << k;
                }
            }
        }
        EXPECT_TRUE(dv_test::same_tensor(dv::ops::concat(std::vector<Tensor<float>>{ parts[0] }, dim), parts[0]));
    }
}

// The texts carry the bounds after negative values are resolved: start -5 on extent 4 is reported
// as -1, and end -2 on extent 6 as 4. Several cases break two rules at once to fix the order of
// the checks, such as a concat with unequal ranks and dimension 5, which must report the ranks.
// Reordering checks in the operations therefore fails here even if each text stays the same.
TEST(ShapeOps, FailuresReportTheirExactMessage) {
    const Tensor<float> t46 = iota({ 4, 6 });
    const Tensor<float> t4 = iota({ 4 });
    const std::vector<dv_test::ErrorCase> cases = {
        { "slice dim past the rank", [&] { dv::ops::slice(t46, 2, 0, 1); },
          "Tensor slice dimension out of range: dim=2, rank=2, input_shape=[4, 6]" },
        { "start below -e stays negative", [&] { dv::ops::resolve_slice_bounds(t4, 0, -5, 4); },
          "Tensor slice bounds out of range: dim=0, start=-1, end=4, input_shape=[4]" },
        { "start after end", [&] { dv::ops::resolve_slice_bounds(t4, 0, 3, 2); },
          "Tensor slice bounds out of range: dim=0, start=3, end=2, input_shape=[4]" },
        { "end past the extent", [&] { dv::ops::slice(t46, 1, 0, 7); },
          "Tensor slice bounds out of range: dim=1, start=0, end=7, input_shape=[4, 6]" },
        { "end adjusted", [&] { dv::ops::slice(t46, 1, 5, -2); },
          "Tensor slice bounds out of range: dim=1, start=5, end=4, input_shape=[4, 6]" },
        { "null destination", [&] { dv::ops::slice_assign<float>(nullptr, 0, 0, 1, t4); },
          "Tensor slice_assign requires non-null dst" },
        { "assign bounds before shapes", [&] { Tensor<float> d = t46; dv::ops::slice_assign(&d, 1, 0, 9, t4); },
          "Tensor slice bounds out of range: dim=1, start=0, end=9, input_shape=[4, 6]" },
        { "assign dim past the rank", [&] { Tensor<float> d = t46; dv::ops::slice_assign(&d, 3, 0, 1, t4); },
          "Tensor slice dimension out of range: dim=3, rank=2, input_shape=[4, 6]" },
        { "assign rank", [&] { Tensor<float> d = t46; dv::ops::slice_assign(&d, 1, 4, 6, iota({ 8 })); },
          "Tensor slice_assign requires matching rank: dst_shape=[4, 6], src_shape=[8]" },
        { "assign shape", [&] { Tensor<float> d = t46; dv::ops::slice_assign(&d, 1, 4, 6, iota({ 4, 3 })); },
          "Tensor slice_assign requires matching source shape: dst_shape=[4, 6], src_shape=[4, 3], "
          "expected_src_shape=[4, 2]" },
        { "concat rank before dim", [&] { dv::ops::concat(t46, t4, 5); },
          "Tensor concat requires same rank: lhs_dim=2, rhs_dim=1, lhs_shape=[4, 6], rhs_shape=[4]" },
        { "concat dim", [&] { dv::ops::concat(t46, t46, 2); },
          "Tensor concat dimension out of range: dim=2, rank=2, lhs_shape=[4, 6]" },
        { "concat other extents", [&] { dv::ops::concat(iota({ 2, 3 }), iota({ 3, 3 }), 1); },
          "Tensor concat requires matching non-concat dimensions: dim=1, lhs_shape=[2, 3], rhs_shape=[3, 3]" },
        { "concat of no parts", [&] { dv::ops::concat(std::vector<Tensor<float>>{}, 1); },
          "Tensor concat requires at least one tensor: dim=1" },
        { "concat of a list, a later part's extents",
          [&] { dv::ops::concat(std::vector<Tensor<float>>{ iota({ 2, 3 }), iota({ 2, 1 }), iota({ 3, 3 }) }, 1); },
          "Tensor concat requires matching non-concat dimensions: dim=1, lhs_shape=[2, 3], rhs_shape=[3, 3]" },
        { "chunk count", [&] { dv::ops::chunk(t46, 0, 1); },
          "Tensor chunk requires chunks > 0: chunks=0, tensor_shape=[4, 6]" },
        { "chunk count negative before dim", [&] { dv::ops::chunk(t46, -2, 9); },
          "Tensor chunk requires chunks > 0: chunks=-2, tensor_shape=[4, 6]" },
        { "chunk dim", [&] { dv::ops::chunk(t46, 2, 2); },
          "Tensor chunk dimension out of range: dim=2, rank=2, tensor_shape=[4, 6]" },
        { "chunk divisibility", [&] { dv::ops::chunk(t46, 4, 1); },
          "Tensor chunk requires the dimension size to be divisible by chunks: dim=1, dim_size=6, chunks=4, "
          "tensor_shape=[4, 6]" },
        { "permute repeated", [&] { iota({ 2, 3, 4 }).permute({ 0, 0, 1 }); },
          "Tensor permute dimensions must be a valid permutation: tensor_shape=[2, 3, 4]" },
        { "permute out of range", [&] { iota({ 2, 3, 4 }).permute({ 0, 1, 3 }); },
          "Tensor permute dimensions must be a valid permutation: tensor_shape=[2, 3, 4]" },
        { "permute count", [&] { iota({ 2, 3, 4 }).permute({ 0, 1 }); },
          "Tensor permute requires one dimension index per axis: tensor_shape=[2, 3, 4], dims_size=2" },
    };
    // The lambdas hold t46 and t4 by reference, so they have to run while this function's locals
    // are alive.
    dv_test::expect_tensor_errors(cases);
}

TEST(ShapeOps, FailingSliceAssignLeavesTheDestination) {
    Tensor<float> d = iota({ 4, 6 });
    // Keeps stderr output of the expected failure out of the test log. The capture must be ended
    // before another one starts, and the non-fatal EXPECT_THROW lets the closing call run even
    // when the expectation fails.
    testing::internal::CaptureStderr();
    EXPECT_THROW(dv::ops::slice_assign(&d, 1, 4, 6, iota({ 4, 3 })), std::invalid_argument);
    testing::internal::GetCapturedStderr();
    // The source has three columns for a range of two. The shape must be rejected before the first
    // element is written, or the destination would be left half changed.
    EXPECT_TRUE(dv_test::same_tensor(d, iota({ 4, 6 })));
}

std::vector<size_t> dims_of(const std::vector<std::string> & words) {
    std::vector<size_t> d;
    for (const std::string & w : words) {
        // std::stoul throws on a word that is not a number, so a malformed permutation ends the
        // test instead of being read as 0.
        d.push_back((size_t) std::stoul(w));
    }
    return d;
}

TEST(ShapeOps, MatchNumpyOnRandomShapes) {
    for (int seed : { 11, 12 }) {
        const auto cases = dv_test::reference_cases("tensor_reference.py", "shape " + std::to_string(seed));
        // Without a fixed count, a reference run that produced few or no cases would pass
        // unnoticed.
        ASSERT_EQ(cases.size(), 200u);
        for (const dv_test::RefCase & c : cases) {
            std::string words;
            for (const std::string & w : c.words) {
                words += " " + w;
            }
            SCOPED_TRACE(c.kind + words);
            if (c.kind == "slice") {
                const Tensor<float> & in = c.tensor("in");
                // The words are dimension, start and end; the bounds are parsed as signed numbers
                // so that negative ones survive.
                EXPECT_TRUE(dv_test::same_tensor(
                    dv::ops::slice(in, std::stoul(c.words[0]), std::stoll(c.words[1]), std::stoll(c.words[2])),
                    c.tensor("out")));
            } else if (c.kind == "slice_assign") {
                // slice_assign writes in place and the case is const, so it works on a copy.
                Tensor<float> dst = c.tensor("dst");
                dv::ops::slice_assign(&dst, std::stoul(c.words[0]), std::stoll(c.words[1]), std::stoll(c.words[2]),
                                      c.tensor("src"));
                EXPECT_TRUE(dv_test::same_tensor(dst, c.tensor("out")));
            } else if (c.kind == "concat") {
                EXPECT_TRUE(dv_test::same_tensor(dv::ops::concat(c.tensor("lhs"), c.tensor("rhs"), std::stoul(c.words[0])),
                                                 c.tensor("out")));
            } else if (c.kind == "chunk") {
                const int64_t n = std::stoll(c.words[0]);
                const auto pieces = dv::ops::chunk(c.tensor("in"), n, std::stoul(c.words[1]));
                // Fatal, because the loop below indexes the list up to n.
                ASSERT_EQ((int64_t) pieces.size(), n);
                for (int64_t k = 0; k < n; ++k) {
                    EXPECT_TRUE(dv_test::same_tensor(pieces[(size_t) k], c.tensor("piece" + std::to_string(k))));
                }
            } else if (c.kind == "permute") {
                EXPECT_TRUE(dv_test::same_tensor(c.tensor("in").permute(dims_of(c.words)), c.tensor("out")));
            } else {
                ADD_FAILURE() << "unknown case " << c.kind;
            }
        }
    }
}

// The element of the permuted result at flat index i, by the definition:
// result coordinate j is input coordinate dims[j].
float permuted_element(const Tensor<float> & in, const Shape & out_shape, const std::vector<size_t> & dims, int64_t i) {
    const Shape c = dv::tensor_unravel_index(i, out_shape);
    Shape ic(c.size());
    for (size_t j = 0; j < c.size(); ++j) {
        // With dims { 2, 0, 1 }, result coordinate (a, b, c) gives ic[2] = a, ic[0] = b and ic[1]
        // = c, which is input element (b, c, a).
        ic[dims[j]] = c[j];
    }
    return in[in.offset_of(ic)];
}

TEST(ShapeOps, PermuteAgainstAPlainLoopAndItsInverse) {
    std::mt19937 gen(5);
    const struct {
        Shape               shape;
        std::vector<size_t> dims;
    } cases[] = {
        { { 70, 45, 3 }, { 2, 0, 1 } },          // channel-last: tiles, edges on both sides
        { { 3, 70, 45 }, { 1, 2, 0 } },          // back: runs of 70 x 45
        { { 33, 65, 2, 3 }, { 1, 0, 3, 2 } },    // tiles with an outer walk
        { { 5, 1, 7, 1, 2 }, { 4, 3, 2, 1, 0 } },
        { { 1, 1, 1 }, { 2, 1, 0 } },
        { { 128, 96, 8, 2 }, { 2, 0, 1, 3 } },   // several grains: a parallel loop
        { { 8, 128, 96, 2 }, { 1, 2, 0, 3 } },
        { { 300, 257 }, { 1, 0 } },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(dv::tensor_shape_to_string(c.shape));
        const Tensor<float> in = random_tensor(gen, c.shape);
        std::vector<size_t> inverse(c.dims.size());
        for (size_t j = 0; j < c.dims.size(); ++j) {
            // For { 2, 0, 1 } this gives { 1, 2, 0 }; applying the two in turn puts every
            // dimension back in place.
            inverse[c.dims[j]] = j;
        }
        std::vector<Tensor<float>> by_threads;
        for (int threads : { 1, 2, 8 }) {
            dv::ParallelExecutor ex(threads);
            // Declared after the executor it points to, so it is destroyed first and the executor
            // outlives its use.
            dv_test::ExecutorScope scope(&ex);
            Tensor<float> p = in.permute(c.dims);
            const Tensor<float> back = p.permute(inverse);
            EXPECT_TRUE(dv_test::same_tensor(back, in)) << threads;
            // The move comes last because the round trip above still reads p.
            by_threads.push_back(std::move(p));
        }
        const Tensor<float> & p = by_threads[0];
        for (int64_t i = 0; i < p.numel(); ++i) {
            // Only the single-threaded result is compared with the definition; the other two are
            // then compared with it, which covers them as well. The check is fatal, so a wrong
            // copy stops at its first element instead of reporting tens of thousands.
            ASSERT_EQ(p[i], permuted_element(in, p.shape(), c.dims, i)) << "element " << i;
        }
        EXPECT_TRUE(dv_test::same_tensor(by_threads[1], p));
        EXPECT_TRUE(dv_test::same_tensor(by_threads[2], p));
    }
}

TEST(ShapeOps, ChunkThenConcatRestoresTheInput) {
    std::mt19937 gen(8);
    // The last two cases are the extremes: nine chunks of one element each, and a single chunk
    // that is the whole input, for which the joining loop does not run.
    const struct {
        Shape   shape;
        int64_t chunks;
        size_t  dim;
    } cases[] = {
        { { 6, 4, 3 }, 3, 0 }, { { 6, 4, 3 }, 2, 1 }, { { 6, 4, 3 }, 3, 2 }, { { 16, 16, 4, 2 }, 2, 3 }, { { 9 }, 9, 0 },
        { { 5, 7 }, 1, 1 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(dv::tensor_shape_to_string(c.shape) + " dim " + std::to_string(c.dim));
        const Tensor<float> in = random_tensor(gen, c.shape);
        const auto pieces = dv::ops::chunk(in, c.chunks, c.dim);
        ASSERT_EQ((int64_t) pieces.size(), c.chunks);
        Tensor<float> joined = pieces[0];
        for (size_t k = 1; k < pieces.size(); ++k) {
            // Joins pairwise from the left, so the left side grows while the right stays one piece
            // wide, and the order of the pieces must be kept.
            joined = dv::ops::concat(joined, pieces[k], c.dim);
        }
        EXPECT_TRUE(dv_test::same_tensor(joined, in));
        // and slicing each piece back out finds the same elements
        const int64_t piece = c.shape[c.dim] / c.chunks;
        for (int64_t k = 0; k < c.chunks; ++k) {
            // Piece k covers the half-open range from k * piece to (k + 1) * piece. Extent 4 in
            // two chunks gives 0 to 2 and 2 to 4.
            EXPECT_TRUE(dv_test::same_tensor(dv::ops::slice(in, c.dim, k * piece, (k + 1) * piece), pieces[(size_t) k]));
        }
    }
}

} // namespace test_shape_ops
