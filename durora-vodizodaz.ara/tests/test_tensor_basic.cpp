// The host tensor's record: construction, shape and index functions, the
// in-place shape edits and value semantics, with every failure checked for
// its exact standard-error line and exception text. Known values come from
// the memory order (dimension 0 fastest); the element-count overflow case
// shows the product that would wrap to a small count being refused.

#include "core/tensor.h"

#include "dv_test_support.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace test_tensor_basic {

using dv::Tensor;
using Shape = std::vector<int64_t>;

// Rank 0 is the empty tensor here, not a scalar: the default constructor and an explicit empty
// shape give the same state, and the count of {} is 0 rather than the empty product 1. Code that
// multiplies extents starting from 1 has to treat this shape as a case of its own.
TEST(TensorBasic, EmptyShapesHoldNoElements) {
    Tensor<float> def;
    Tensor<float> rank0(Shape{});
    for (const Tensor<float> * t : { &def, &rank0 }) {
        EXPECT_EQ(t->dim(), 0);
        EXPECT_EQ(t->numel(), 0);
        EXPECT_TRUE(t->values().empty());
    }
    EXPECT_EQ(dv::tensor_numel({}), 0);
    EXPECT_EQ(dv::tensor_shape_to_string({}), "[]");

    // An extent of 0 stays in the shape while the count drops to 0, so this tensor has rank 3 and
    // no elements. An empty tensor therefore cannot be told by its rank.
    Tensor<int> hollow(Shape{ 2, 0, 3 });
    EXPECT_EQ(hollow.shape(), (Shape{ 2, 0, 3 }));
    EXPECT_EQ(hollow.numel(), 0);
    Tensor<unsigned char> zero(Shape{ 0 });
    EXPECT_EQ(zero.dim(), 1);
    EXPECT_EQ(zero.numel(), 0);
}

TEST(TensorBasic, ShapeConstructorZeroFills) {
    Tensor<float> t(Shape{ 2, 3, 4 });
    EXPECT_EQ(t.numel(), 24);
    for (int64_t i = 0; i < t.numel(); ++i) {
        // The bits are compared rather than the value: -0.0f equals 0.0f under ==, but its sign
        // bit would fail here.
        EXPECT_EQ(dv_test::float_bits(t[i]), 0u) << i;
    }
    EXPECT_EQ(dv::tensor_shape_to_string(t.shape()), "[2, 3, 4]");
}

TEST(TensorBasic, ShapeAndDataAreTakenOver) {
    std::vector<float> values = { 1, 2, 3, 4, 5, 6 };
    // The address is read before the move, because the vector gives up its buffer afterwards. An
    // equal address after construction shows that the tensor owns that same buffer.
    const float * storage = values.data();
    Tensor<float> t(Shape{ 2, 3 }, std::move(values));
    EXPECT_EQ(t.data(), storage);  // no copy
    EXPECT_EQ(t[5], 6.0f);

    // braced lists name a shape (and values) directly
    const Tensor<float> braced({ 2, 3 }, { 1, 2, 3, 4, 5, 6 });
    EXPECT_EQ(braced.shape(), (Shape{ 2, 3 }));
    // A lone braced list is read as a shape, so { 4, 1 } means 4 x 1 = 4 elements and not two
    // values.
    EXPECT_EQ(Tensor<int>({ 4, 1 }).numel(), 4);

    // The result has rank 1, with the vector's length as its one extent. An empty vector gives
    // shape [0] of rank 1, which differs from the rank 0 of a default tensor.
    Tensor<float> v = Tensor<float>::from_vector({ 0.5f, -1.0f, 2.0f });
    EXPECT_EQ(v.shape(), (Shape{ 3 }));
    EXPECT_EQ(v.values(), (std::vector<float>{ 0.5f, -1.0f, 2.0f }));
    EXPECT_EQ(Tensor<float>::from_vector({}).shape(), (Shape{ 0 }));
}

TEST(TensorBasic, CopyIsDeepMoveLeavesEmpty) {
    Tensor<int> a(Shape{ 2, 2 }, { 1, 2, 3, 4 });
    Tensor<int> b = a;
    // The write goes through the copy, so a shared buffer would show up as a[0] == 9.
    b[0] = 9;
    EXPECT_EQ(a[0], 1);
    Tensor<int> c = std::move(a);
    EXPECT_EQ(c.shape(), (Shape{ 2, 2 }));
    EXPECT_EQ(a.dim(), 0);  // the moved-from state is the empty tensor
    EXPECT_EQ(a.numel(), 0);
    // Move assignment onto an existing tensor is separate code from the move construction of c, so
    // the emptied source is checked for both. The 9 written into b has to arrive in d.
    Tensor<int> d;
    d = std::move(b);
    EXPECT_EQ(d[0], 9);
    EXPECT_EQ(b.dim(), 0);
    EXPECT_EQ(b.numel(), 0);
}

TEST(TensorBasic, OffsetAndUnravelFollowTheMemoryOrder) {
    Tensor<float> t(Shape{ 2, 3 });
    // With dimension 0 fastest the strides of [2, 3] are 1 and 2: (1, 2) lies at 1 + 2 * 2 = 5 and
    // (1, 0) at 1. Swapped strides would give 5 and 3, so the second check is the one that tells
    // the orders apart.
    EXPECT_EQ(t.offset_of({ 1, 2 }), 5);
    EXPECT_EQ(t.offset_of({ 1, 0 }), 1);
    // The inverse peels off dimension 0 first: 5 % 2 = 1, then 5 / 2 = 2 is the index in dimension
    // 1.
    EXPECT_EQ(dv::tensor_unravel_index(5, { 2, 3 }), (Shape{ 1, 2 }));
    // every flat index of a rank-4 shape round-trips through both functions
    Tensor<float> u(Shape{ 3, 1, 4, 2 });
    for (int64_t i = 0; i < u.numel(); ++i) {
        EXPECT_EQ(u.offset_of(dv::tensor_unravel_index(i, u.shape())), i);
    }
    // An empty coordinate matches rank 0 and gives offset 0, although the tensor has no element
    // there. A valid offset thus does not prove that there is something to read.
    EXPECT_EQ(Tensor<float>().offset_of({}), 0);
    EXPECT_TRUE(dv::tensor_unravel_index(0, {}).empty());
}

TEST(TensorBasic, ShapeEdits) {
    Tensor<float> t(Shape{ 2, 3 }, { 0, 1, 2, 3, 4, 5 });
    // The count stays 6, so the edit changes the extents and leaves the flat order alone: t[4] is
    // still 4.
    t.reshape_({ 3, 2 });
    EXPECT_EQ(t.shape(), (Shape{ 3, 2 }));
    EXPECT_EQ(t[4], 4.0f);

    Tensor<float> a(Shape{ 2, 3 });
    EXPECT_EQ(a.unsqueeze_(0).shape(), (Shape{ 1, 2, 3 }));
    Tensor<float> b(Shape{ 2, 3 });
    // A position equal to the rank is allowed and appends an extent of 1. One further, 3 on a rank
    // of 2, is refused in the failure table below.
    EXPECT_EQ(b.unsqueeze_(2).shape(), (Shape{ 2, 3, 1 }));
    Tensor<float> c(Shape{ 2, 1, 3 });
    EXPECT_EQ(c.squeeze_(1).shape(), (Shape{ 2, 3 }));

    Tensor<float> e(Shape{ 0, 5 });
    // Both counts are 0, which is what the reshape compares. The next line goes on from [5, 0] to
    // rank 0 and passes for the same reason, since {} counts 0 elements.
    EXPECT_EQ(e.reshape_({ 5, 0 }).shape(), (Shape{ 5, 0 }));
    EXPECT_EQ(e.reshape_({}).shape(), (Shape{}));
}

TEST(TensorBasic, FailuresReportTheirExactMessage) {
    const Shape s23 = { 2, 3 };
    // Some rows pin the order or limit of a check. In { 4, 0, -2 } the 0 must not end the scan
    // before the negative extent. 3037000500 squared is just above INT64_MAX. 65536 to the fourth
    // is 2^64, which would wrap to 0 and then agree with the empty data passed beside it.
    const std::vector<dv_test::ErrorCase> cases = {
        { "negative extent", [] { Tensor<float> t(Shape{ 2, -1 }); },
          "Tensor shape must be non-negative, got shape=[2, -1]" },
        { "negative extent with data", [] { Tensor<int> t(Shape{ -3 }, {}); },
          "Tensor shape must be non-negative, got shape=[-3]" },
        { "numel of a negative extent", [] { dv::tensor_numel({ 4, 0, -2 }); },
          "Tensor shape must be non-negative, got shape=[4, 0, -2]" },
        // 2^32 x 2^32 wraps to 0 in 64 bits: without the check this shape
        // would make an empty tensor that claims 2^64 elements
        { "element count beyond 64 bits", [] { Tensor<float> t(Shape{ 4294967296, 4294967296 }); },
          "Tensor shape must be non-negative, got shape=[4294967296, 4294967296]" },
        { "element count beyond 64 bits, numel", [] { dv::tensor_numel({ 3037000500, 3037000500 }); },
          "Tensor shape must be non-negative, got shape=[3037000500, 3037000500]" },
        { "element count beyond 64 bits, with data",
          [] { Tensor<unsigned char> t(Shape{ 65536, 65536, 65536, 65536 }, {}); },
          "Tensor shape must be non-negative, got shape=[65536, 65536, 65536, 65536]" },
        { "five values for six", [] { Tensor<float> t(Shape{ 2, 3 }, { 1, 2, 3, 4, 5 }); },
          "Tensor data size does not match shape: data.size()=5, shape=[2, 3], numel=6" },
        { "one value for rank 0", [] { Tensor<float> t(Shape{}, { 1 }); },
          "Tensor data size does not match shape: data.size()=1, shape=[], numel=0" },
        { "offset past an extent", [s23] { Tensor<float>(s23).offset_of({ 2, 0 }); },
          "Tensor index out of range: shape=[2, 3]" },
        { "negative coordinate", [s23] { Tensor<float>(s23).offset_of({ 0, -1 }); },
          "Tensor index out of range: shape=[2, 3]" },
        { "too few coordinates", [s23] { Tensor<float>(s23).offset_of({ 1 }); },
          "Tensor index rank mismatch: coord_rank=1, shape=[2, 3]" },
        { "reshape to another count", [s23] { Tensor<float>(s23).reshape_({ 4 }); },
          "Tensor reshape changes element count: from shape=[2, 3] (numel=6) to shape=[4] (numel=4)" },
        { "reshape to a negative extent", [s23] { Tensor<float>(s23).reshape_({ -6 }); },
          "Tensor shape must be non-negative, got shape=[-6]" },
        { "reshape with elements to rank 0", [s23] { Tensor<float>(s23).reshape_({}); },
          "Tensor reshape changes element count: from shape=[2, 3] (numel=6) to shape=[] (numel=0)" },
        { "unsqueeze past the rank", [s23] { Tensor<float>(s23).unsqueeze_(3); },
          "Tensor unsqueeze dimension out of range: dim=3, shape=[2, 3]" },
        { "squeeze of an extent of 2", [s23] { Tensor<float>(s23).squeeze_(0); },
          "Tensor squeeze requires dimension size 1: dim=0, shape=[2, 3]" },
        { "squeeze past the rank", [s23] { Tensor<float>(s23).squeeze_(2); },
          "Tensor squeeze dimension out of range: dim=2, shape=[2, 3]" },
        { "unravel over an extent of 0", [] { dv::tensor_unravel_index(0, { 3, 0 }); },
          "Tensor unravel_index requires positive shape: shape=[3, 0]" },
    };
    dv_test::expect_tensor_errors(cases);
}

TEST(TensorBasic, FailedEditsChangeNothing) {
    Tensor<float> t(Shape{ 2, 3 }, { 0, 1, 2, 3, 4, 5 });
    // This is a separate copy of the values, so the later comparison does not hold the tensor's
    // storage against itself.
    const std::vector<float> before = t.values();
    // The five edits run one after another on the same tensor, so a partial change left by one
    // would also upset those after it. They cover a different count, a negative extent, a position
    // past the rank for both edits, and a squeeze of an extent of 3.
    const std::vector<std::function<void()>> edits = {
        [&] { t.reshape_({ 4 }); }, [&] { t.reshape_({ 2, -3 }); }, [&] { t.unsqueeze_(5); },
        [&] { t.squeeze_(1); },     [&] { t.squeeze_(7); },
    };
    for (const auto & edit : edits) {
        // GoogleTest allows one stderr capture at a time, so each pass has to end its capture
        // before the next begins. The text is dropped here, as the exact lines are checked in the
        // test above.
        testing::internal::CaptureStderr();
        EXPECT_THROW(edit(), std::invalid_argument);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(t.shape(), (Shape{ 2, 3 }));
        EXPECT_EQ(t.values(), before);
    }
}

// In the last case the first two extents alone give 2^80. A running product that refused as soon
// as it left 64 bits would reject the shape before it reached the 0.
TEST(TensorBasic, LargeButRepresentableCountsPassTheCheck) {
    // the product is checked, not a bound on the extents: 2^62 elements is a
    // valid count (the allocation, not the check, would fail for it)
    EXPECT_EQ(dv::tensor_numel({ 1LL << 31, 1LL << 31 }), 1LL << 62);
    // The limit is inclusive: INT64_MAX itself is a valid count.
    EXPECT_EQ(dv::tensor_numel({ INT64_MAX }), INT64_MAX);
    // an extent of 0 makes the product 0 wherever it stands
    EXPECT_EQ(dv::tensor_numel({ 1LL << 40, 1LL << 40, 0 }), 0);
}

} // namespace test_tensor_basic
