// Host tensor arithmetic: broadcasting from dimension 0, the in-place forms
// that never grow their left tensor, scalar operators, exp, clamp and
// fill_. References: numpy (reference/tensor_reference.py) on seeded
// random shape pairs, bit for bit; known values for the edge cases; every
// failure's exact standard-error line and text. Results must not depend on
// the executor's thread count.

#include "core/tensor_ops.h"

#include "dv_test_support.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace test_tensor_ops {

using dv::Tensor;
using Shape = std::vector<int64_t>;

// Fills by flat index, so dimension 0 runs fastest whatever the rank. The value is computed from i
// rather than added up, which keeps rounding from building up, and the largest index used here,
// 460799, is exact in a float. The loop runs on the calling thread and does not touch the
// executor.
Tensor<float> iota(Shape shape, float start = 0.0f, float step = 1.0f) {
    Tensor<float> t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = start + step * (float) i;
    }
    return t;
}

TEST(TensorOps, BroadcastKnownValues) {
    // [2, 3]: element (i, j) at offset i + 2j
    const Tensor<float> a = iota({ 2, 3 });
    // The extent of 1 in dimension 1 repeats the pair 10, 20 over the three columns: 0 + 10, 1 +
    // 20, 2 + 10, 3 + 20 and so on.
    const Tensor<float> col(Shape{ 2, 1 }, { 10, 20 });
    const Tensor<float> expected(Shape{ 2, 3 }, { 10, 21, 12, 23, 14, 25 });
    EXPECT_TRUE(dv_test::same_tensor(a + col, expected));
    // A shorter shape is filled up with extents of 1 at its end, so [2] acts as [2, 1]. Numpy
    // lines shapes up from the last axis in its own order, which is why the shapes look reversed
    // next to numpy's.
    EXPECT_TRUE(dv_test::same_tensor(a + Tensor<float>(Shape{ 2 }, { 10, 20 }), expected));

    const Tensor<float> v4 = iota({ 4 });
    // Both operands hold four elements, but their ranks differ and the result takes the higher
    // one. The sums are 0 + 100, 1 + 101, 2 + 102 and 3 + 103.
    const Tensor<float> c41 = iota({ 4, 1 }, 100);
    const Tensor<float> s = v4 + c41;  // broadcasting route: shapes differ in rank
    EXPECT_EQ(s.shape(), (Shape{ 4, 1 }));
    EXPECT_TRUE(dv_test::same_tensor(s, Tensor<float>(Shape{ 4, 1 }, { 100, 102, 104, 106 })));

    const Tensor<float> row(Shape{ 1, 3 }, { 1, 2, 3 });
    const Tensor<float> col2(Shape{ 2, 1 }, { 10, 100 });
    // Both sides stretch here, row along dimension 0 and col2 along dimension 1, so the result [2,
    // 3] is the shape of neither. The first two values are 1 * 10 and 1 * 100.
    EXPECT_TRUE(dv_test::same_tensor(row * col2, Tensor<float>(Shape{ 2, 3 }, { 10, 100, 20, 200, 30, 300 })));
    // Subtraction and division also catch swapped operands, which the product above cannot: 10 - 1
    // = 9 comes first, not -9.
    EXPECT_TRUE(dv_test::same_tensor(col2 - row, Tensor<float>(Shape{ 2, 3 }, { 9, 99, 8, 98, 7, 97 })));
    EXPECT_TRUE(dv_test::same_tensor(row / col2, Tensor<float>(Shape{ 2, 3 }, { 0.1f, 0.01f, 0.2f, 0.02f, 0.3f, 0.03f })));

    // An extent of 1 stretches to 0 just as it does to larger extents, so the result is empty and
    // no error is raised.
    const Tensor<float> hollow = Tensor<float>(Shape{ 0, 3 }) + row;
    EXPECT_EQ(hollow.shape(), (Shape{ 0, 3 }));
    EXPECT_EQ(hollow.numel(), 0);

    Tensor<float> t3 = iota({ 3 });
    // In place, the left side keeps its own rank. The trailing extent of 1 on the right adds no
    // elements, so this does not count as growth and t3 stays [3].
    t3 += Tensor<float>(Shape{ 3, 1 }, { 1, 1, 1 });
    EXPECT_TRUE(dv_test::same_tensor(t3, Tensor<float>(Shape{ 3 }, { 1, 2, 3 })));
    EXPECT_EQ(dv::tensor_broadcast_shape({ 0, 3 }, { 1, 3 }), (Shape{ 0, 3 }));
    // At the level of shapes, {} broadcasts with anything shown here. Adding a rank 0 tensor to
    // one with elements still fails, because it has no value to repeat; see the failure table.
    EXPECT_EQ(dv::tensor_broadcast_shape({}, { 2, 1 }), (Shape{ 2, 1 }));
}

TEST(TensorOps, InPlaceOnItselfAndScalars) {
    Tensor<float> x(Shape{ 5 }, { -3, -0.5f, 0, 2, 1e20f });
    // Source and destination are the same storage, so an element must be read before it is
    // overwritten: -3 gives 9. The square of 1e20 is 1e40, beyond the float range, and becomes
    // infinity.
    x *= x;
    EXPECT_TRUE(dv_test::same_tensor(x, Tensor<float>(Shape{ 5 }, { 9, 0.25f, 0, 4, std::numeric_limits<float>::infinity() })));

    // a true division: find values where x / 3 differs from x * (1 / 3)
    std::vector<float> vals;
    for (float v = 1.0f; vals.size() < 8 && v < 1000.0f; v += 1.0f) {
        if (v / 3.0f != v * (1.0f / 3.0f)) {
            vals.push_back(v);
        }
    }
    // Without at least one such value the check below could not tell a division from a
    // multiplication by the reciprocal, and would pass for both.
    ASSERT_FALSE(vals.empty());
    Tensor<float> d = Tensor<float>::from_vector(vals);
    d /= 3.0f;
    for (size_t i = 0; i < vals.size(); ++i) {
        EXPECT_EQ(d[(int64_t) i], vals[i] / 3.0f);
    }

    // The values go 1, 2, 3 to 1.5, 2.5, 3.5, then 0.5, 1.5, 2.5 and finally 2, 6, 10. Each step
    // is exact in binary, so an exact comparison is fair.
    Tensor<float> s = iota({ 3 }, 1);
    s += 0.5f;
    s -= 1.0f;
    s *= 4.0f;
    EXPECT_TRUE(dv_test::same_tensor(s, Tensor<float>(Shape{ 3 }, { 2, 6, 10 })));
    s.fill_(-7.25f);
    EXPECT_TRUE(dv_test::same_tensor(s, Tensor<float>(Shape{ 3 }, { -7.25f, -7.25f, -7.25f })));
}

TEST(TensorOps, ExpAndClamp) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // e^100 fits a double but not a float, so the infinity comes from the narrowing. 88.5 lies
    // just below the point near 88.72 where a float overflows and must stay finite.
    const Tensor<float> x(Shape{ 6 }, { 100, -inf, 0, 1, -1.5f, 88.5f });
    const Tensor<float> y = dv::ops::exp(x);
    EXPECT_EQ(y[0], inf);
    EXPECT_EQ(y[1], 0.0f);
    EXPECT_EQ(y[2], 1.0f);
    for (int i = 3; i < 6; ++i) {
        EXPECT_EQ(y[i], (float) ::exp((double) x[i])) << i;  // double precision, rounded once
    }

    const Tensor<float> c(Shape{ 5 }, { -2, 0.5f, 3, nan, -inf });
    // NaN compares false with both bounds and passes through unchanged, while -inf is an ordinary
    // low value and ends at the minimum.
    const Tensor<float> k = dv::ops::clamp(c, -1.0f, 1.0f);
    EXPECT_EQ(k[0], -1.0f);
    EXPECT_EQ(k[1], 0.5f);
    EXPECT_EQ(k[2], 1.0f);
    EXPECT_TRUE(std::isnan(k[3]));
    EXPECT_EQ(k[4], -1.0f);
    // Equal bounds are valid and turn every number into that bound, yet NaN still passes.
    const Tensor<float> same = dv::ops::clamp(c, 0.25f, 0.25f);
    EXPECT_EQ(same[0], 0.25f);
    EXPECT_EQ(same[2], 0.25f);
    EXPECT_TRUE(std::isnan(same[3]));
}

TEST(TensorOps, FailuresReportTheirExactMessage) {
    // [2, 3] + [3] fails because 2 meets 3 in dimension 0, a pair numpy would accept. An extent of
    // 0 stretches from 1 but not from 3 or 2. In the two "cannot grow" rows the shapes do
    // broadcast; what is refused is a result larger than the left side.
    const std::vector<dv_test::ErrorCase> cases = {
        { "dims match from dimension 0", [] { (void) (iota({ 2, 3 }) + iota({ 3 })); },
          "Tensor shapes are not broadcastable: lhs_shape=[2, 3], rhs_shape=[3]" },
        { "in place, not broadcastable", [] { Tensor<float> a = iota({ 2, 3 }); a -= iota({ 4 }); },
          "Tensor shapes are not broadcastable: lhs_shape=[2, 3], rhs_shape=[4]" },
        { "rank 0 with elements", [] { (void) (Tensor<float>() + iota({ 3 })); },
          "Tensor broadcast requires non-empty inputs and matching strides" },
        { "empty right side", [] { (void) (iota({ 3 }) * Tensor<float>(Shape{ 0 })); },
          "Tensor shapes are not broadcastable: lhs_shape=[3], rhs_shape=[0]" },
        { "empty right side of extent 1", [] { Tensor<float> a = iota({ 3, 2 }); a /= Tensor<float>(Shape{ 1, 0 }); },
          "Tensor shapes are not broadcastable: lhs_shape=[3, 2], rhs_shape=[1, 0]" },
        { "destination cannot grow", [] { Tensor<float> a = iota({ 1, 3 }); a += iota({ 2, 3 }); },
          "Tensor broadcast cannot expand the destination: input_shape=[2, 3], output_shape=[1, 3]" },
        { "destination cannot grow a rank", [] { Tensor<float> a = iota({ 3 }); a *= iota({ 3, 2 }); },
          "Tensor broadcast cannot expand the destination: input_shape=[3, 2], output_shape=[3]" },
        { "clamp bounds reversed", [] { (void) dv::ops::clamp(iota({ 2 }), 1.0f, 0.0f); },
          "Tensor clamp requires min_value <= max_value" },
        { "loop over a negative extent",
          [] { dv::tensor_for_each_broadcast_offset({ 2, -1 }, { 2 }, { 1 }, { 2 }, { 1 },
                                                    [](int64_t, int64_t, int64_t) {}); },
          "Tensor shape must be non-negative, got shape=[2, -1]" },
        { "loop with strides of another rank",
          [] { dv::tensor_for_each_broadcast_offset({ 2, 2 }, { 2, 2 }, { 1 }, { 2, 2 }, { 1, 2 },
                                                    [](int64_t, int64_t, int64_t) {}); },
          "Tensor broadcast requires non-empty inputs and matching strides" },
        { "loop input with a negative extent",
          [] { dv::tensor_for_each_broadcast_offset({ 2 }, { 2 }, { 1 }, { -1 }, { 1 },
                                                    [](int64_t, int64_t, int64_t) {}); },
          "Tensor shape must be non-negative, got shape=[-1]" },
    };
    dv_test::expect_tensor_errors(cases);
}

TEST(TensorOps, FailingInPlaceOperatorsLeaveTheLeftSide) {
    Tensor<float> a = iota({ 1, 3 });
    // A deep copy, so it keeps the values from before the failing operators whatever they do to a.
    const Tensor<float> before = a;
    testing::internal::CaptureStderr();
    EXPECT_THROW(a += iota({ 2, 3 }), std::invalid_argument);
    EXPECT_THROW(a *= iota({ 3, 3 }), std::invalid_argument);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(dv_test::same_tensor(a, before));
}

TEST(TensorOps, EmptyOutputsRunTheChecksButNoBody) {
    int calls = 0;
    // The arguments are the output shape, then shape and strides of the left and of the right
    // input, then the body. Strides are running products of the extents before them: [0, 3] gives
    // 1 and 1 * 0 = 0, [1, 3] gives 1 and 1.
    dv::tensor_for_each_broadcast_offset({ 0, 3 }, { 0, 3 }, { 1, 0 }, { 1, 3 }, { 1, 1 },
                                         [&](int64_t, int64_t, int64_t) { ++calls; });
    EXPECT_EQ(calls, 0);
    // the expand check still runs when nothing would be computed
    dv_test::expect_tensor_error(
        [] { dv::tensor_for_each_broadcast_offset({ 0, 3 }, { 0, 3 }, { 1, 0 }, { 0, 4 }, { 1, 0 },
                                                  [](int64_t, int64_t, int64_t) {}); },
        "Tensor broadcast cannot expand the destination: input_shape=[0, 4], output_shape=[0, 3]");
}

TEST(TensorOps, BroadcastLoopOffsetsAgainstAPlainLoop) {
    // every output index once, with the offsets a per-element unravel gives
    const Shape out = { 3, 4, 2, 5 };
    // This shape has one dimension fewer than the output, so the missing last extent counts as 1
    // and the input repeats along dimension 3.
    const Shape ls = { 3, 1, 2 };
    const Shape rs = { 1, 4, 1, 5 };
    // These are the dense strides of the inputs themselves: [3, 1, 2] gives 1, 3, 3 and [1, 4, 1,
    // 5] gives 1, 1, 4, 4. The loop has to ignore a stride where the extent is 1, or it would step
    // past the input.
    const std::vector<int64_t> lst = { 1, 3, 3 }, rst = { 1, 1, 4, 4 };
    const int64_t n = dv::tensor_numel(out);
    std::vector<int> seen((size_t) n, 0);
    std::vector<int64_t> lo((size_t) n), ro((size_t) n);
    // The body stores by output index and checks nothing itself, so the test does not assume an
    // order of the calls.
    dv::tensor_for_each_broadcast_offset(out, ls, lst, rs, rst, [&](int64_t i, int64_t l, int64_t r) {
        seen[(size_t) i] += 1;
        lo[(size_t) i] = l;
        ro[(size_t) i] = r;
    });
    for (int64_t i = 0; i < n; ++i) {
        const Shape c = dv::tensor_unravel_index(i, out);
        // Dimensions of extent 1 drop out of the sum. For output (2, 1, 1, 3) the left offset is 2
        // + 3 * 1 = 5, the last of its 6 elements, and the right one is 1 + 4 * 3 = 13.
        const int64_t el = c[0] + 3 * c[2];
        const int64_t er = c[1] + 4 * c[3];
        EXPECT_EQ(seen[(size_t) i], 1) << i;
        EXPECT_EQ(lo[(size_t) i], el) << i;
        EXPECT_EQ(ro[(size_t) i], er) << i;
    }
}

// A name other than add, sub or mul means division, so a misspelt operator would be computed as a
// quotient.
Tensor<float> apply(const std::string & op, const Tensor<float> & a, const Tensor<float> & b) {
    if (op == "add") return a + b;
    if (op == "sub") return a - b;
    if (op == "mul") return a * b;
    return a / b;
}

// The in-place twin of apply, with the same fallback to division; a receives the result.
void apply_inplace(const std::string & op, Tensor<float> & a, const Tensor<float> & b) {
    if (op == "add") a += b;
    else if (op == "sub") a -= b;
    else if (op == "mul") a *= b;
    else a /= b;
}

TEST(TensorOps, MatchesNumpyOnRandomShapePairs) {
    for (int seed : { 1, 2, 3 }) {
        const std::vector<dv_test::RefCase> cases = dv_test::reference_cases("tensor_reference.py", "arithmetic " + std::to_string(seed));
        // The exact count guards against a script that prints too little: with no cases the loop
        // below would pass without comparing anything.
        ASSERT_EQ(cases.size(), 360u);
        for (const dv_test::RefCase & c : cases) {
            const Tensor<float> & lhs = c.tensor("lhs");
            const Tensor<float> & rhs = c.tensor("rhs");
            // The trace names kind, operator and both shapes, since a failure among 360 random
            // cases could not be placed without them.
            SCOPED_TRACE(c.kind + " " + c.words[0] + " " + dv::tensor_shape_to_string(lhs.shape()) + " " +
                         dv::tensor_shape_to_string(rhs.shape()));
            if (c.kind == "binary") {
                EXPECT_TRUE(dv_test::same_tensor(apply(c.words[0], lhs, rhs), c.tensor("out")));
            } else {
                // The reference case is constant, so the operator works on a copy of its left
                // tensor.
                Tensor<float> l = lhs;
                apply_inplace(c.words[0], l, rhs);
                EXPECT_TRUE(dv_test::same_tensor(l, c.tensor("out")));
            }
        }
    }
}

TEST(TensorOps, ResultsDoNotDependOnTheThreadCount) {
    // large enough for 8 chunks on every route
    const Tensor<float> a = iota({ 512, 300, 3 }, -1.0f, 1.0f / 4096.0f);
    const Tensor<float> b = iota({ 512, 300, 3 }, 2.0f, -1.0f / 8192.0f);
    // With an extent of 1 in the middle, each of the 1536 values serves 300 output elements, which
    // takes these operators through the broadcasting route rather than the one for equal shapes.
    const Tensor<float> rowb = iota({ 512, 1, 3 }, 0.5f, 0.001f);
    std::vector<std::vector<Tensor<float>>> results;
    for (int threads : { 1, 2, 8 }) {
        // The executor is declared before the scope that holds its address and is therefore
        // destroyed after it.
        dv::ParallelExecutor ex(threads);
        dv_test::ExecutorScope scope(&ex);
        std::vector<Tensor<float>> r;
        // The order of the pushes matters: the element checks at the end pick entries 0, 2 and 4,
        // which are a + b, a * rowb and the chain of in-place operators.
        r.push_back(a + b);
        r.push_back(a / b);
        r.push_back(a * rowb);
        r.push_back(rowb - a);
        Tensor<float> t = a;
        t -= rowb;
        t *= 1.5f;
        t /= 3.0f;
        r.push_back(t);
        r.push_back(dv::ops::exp(a));
        r.push_back(dv::ops::clamp(b, 0.0f, 1.5f));
        results.push_back(std::move(r));
        if (threads == 8) {
            // The calling thread does a share of the work, so 8 threads start 7 workers. This also
            // proves that the run was really split; otherwise equal results would show nothing.
            EXPECT_EQ(ex.started_workers(), 7);
        }
    }
    // The run with one thread is the baseline for the other two.
    for (size_t k = 0; k < results[0].size(); ++k) {
        EXPECT_TRUE(dv_test::same_tensor(results[0][k], results[1][k])) << k;
        EXPECT_TRUE(dv_test::same_tensor(results[0][k], results[2][k])) << k;
    }
    // and each equals the element rule one element at a time
    for (int64_t i = 0; i < a.numel(); i += 997) {
        const Shape c = dv::tensor_unravel_index(i, a.shape());
        // The middle extent of rowb is 1, so its index c[1] drops out and the stride of dimension
        // 2 is 512 * 1.
        const float r = rowb[c[0] + 512 * c[2]];
        EXPECT_EQ(results[2][0][i], a[i] + b[i]);
        EXPECT_EQ(results[2][2][i], a[i] * r);
        // The parentheses repeat the order of the in-place operators, since folding 1.5 / 3 into
        // one factor could round differently.
        EXPECT_EQ(results[2][4][i], ((a[i] - r) * 1.5f) / 3.0f);
    }
}

TEST(TensorOps, SplitOnlyFromTwoGrains) {
    for (const int64_t n : { 131071, 131072 }) {
        // A new executor for each size lets the worker count start from 0. As iota fills with a
        // plain loop, workers can only come from the addition below.
        dv::ParallelExecutor ex(8);
        dv_test::ExecutorScope scope(&ex);
        Tensor<float> a = iota({ n });
        a += a;
        // 131071 elements hold one grain of 65536: inline; 131072 make two
        // chunks, which takes one pool thread
        EXPECT_EQ(ex.started_workers(), n == 131071 ? 0 : 1) << n;
        // The last element belongs to the last chunk, so it would keep its old value if that chunk
        // were dropped. Both the index and its double are exact in a float.
        EXPECT_EQ(a[n - 1], 2.0f * (float) (n - 1));
    }
}

} // namespace test_tensor_ops
