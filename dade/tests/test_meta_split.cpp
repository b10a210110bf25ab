// Split states: weight answers and their checks, the operator rules for
// matrix products, reshapes, views, permutes and attention, the per-buffer
// cache and the trace line.

#include "test_meta_util.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

namespace test_meta_split {

using namespace meta_test;

namespace {

// Evaluated during static initialization, ahead of the death tests in this file.
const bool death_ok = backend_test::configure_death_tests();

// Tensors are only marked as placed (no per-device tensors, no memory): a
// weight buffer and a compute buffer over n devices.
struct SplitFixture {
    // The destructor's body frees both buffers before any member is destroyed, so the plan and the
    // context still exist at that moment.
    Plan plan;
    Ctx ctx{ true, 4 << 20 };
    dade_backend_buffer_t wbuf = nullptr;
    dade_backend_buffer_t cbuf = nullptr;
    size_t n = 0;

    // The meta device is created with this fixture's plan as user data, so questions about weights
    // end up in plan.states. The buffers matter for their usage: tensors in wbuf get their state
    // from the callback, tensors in cbuf from their operator and sources. Their size of 64 bytes
    // need not fit the tensors, because no data is stored.
    explicit SplitFixture(size_t n_dev) : n(n_dev) {
        dade_backend_buffer_type_t buft = dade_backend_dev_buffer_type(meta_device(n, &plan));
        wbuf = dade_backend_buft_alloc_buffer(buft, 64);
        cbuf = dade_backend_buft_alloc_buffer(buft, 64);
        dade_backend_buffer_set_usage(wbuf, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        dade_backend_buffer_set_usage(cbuf, DADE_BACKEND_BUFFER_USAGE_COMPUTE);
    }
    ~SplitFixture() {
        dade_backend_buffer_free(wbuf);
        dade_backend_buffer_free(cbuf);
    }

    // A weight with the given state.
    struct dade_tensor * weight(const char * name, std::vector<int64_t> ne, const SplitState & s,
                                enum dade_type type = DADE_TYPE_F32) {
        // The state is filed under the tensor's name. Within one fixture, a second weight of the
        // same name would replace the entry, so weights with different states need different
        // names.
        struct dade_tensor * t = dade_new_tensor(ctx, type, (int) ne.size(), ne.data());
        dade_set_name(t, name);
        plan.states[name] = s;
        return mark(t, wbuf);
    }
    // A graph input in the compute buffer.
    struct dade_tensor * input(const char * name, std::vector<int64_t> ne) {
        // An input has no operator and no entry in the plan; the rules treat it as a whole copy on
        // each device.
        struct dade_tensor * t = dade_new_tensor(ctx, DADE_TYPE_F32, (int) ne.size(), ne.data());
        dade_set_name(t, name);
        return mark(t, cbuf);
    }
    // Wraps the result of an operator. The name appears in messages and trace lines, which is why
    // the tests that compare such text pass their own.
    struct dade_tensor * node(struct dade_tensor * t, const char * name = "node") {
        dade_set_name(t, name);
        return mark(t, cbuf);
    }
    // With reduced set, a result that each device holds as a partial sum is reported as it looks
    // after the sums are added up, MIRRORED. With false the raw state, PARTIAL, is returned.
    SplitState of(const struct dade_tensor * t, bool reduced = true) {
        return dade_backend_meta_get_split_state(t, reduced);
    }
    // Folds a state into one extent per device, counting segments and their repeats: extents 2 and
    // 6 repeated six times give 12 and 36.
    std::vector<int64_t> ext(const SplitState & s) const { return extents(s, n); }
};

typedef std::vector<int64_t> V;

}  // namespace

TEST(MetaSplit, AxisNames) {
    EXPECT_STREQ(dade_backend_meta_split_axis_name(DADE_BACKEND_SPLIT_AXIS_0), "0");
    EXPECT_STREQ(dade_backend_meta_split_axis_name(DADE_BACKEND_SPLIT_AXIS_3), "3");
    EXPECT_STREQ(dade_backend_meta_split_axis_name(DADE_BACKEND_SPLIT_AXIS_MIRRORED), "MIRRORED");
    EXPECT_STREQ(dade_backend_meta_split_axis_name(DADE_BACKEND_SPLIT_AXIS_PARTIAL), "PARTIAL");
    EXPECT_STREQ(dade_backend_meta_split_axis_name(DADE_BACKEND_SPLIT_AXIS_NONE), "NONE");
    EXPECT_STREQ(dade_backend_meta_split_axis_name(DADE_BACKEND_SPLIT_AXIS_UNKNOWN), "UNKNOWN");
    // A value outside the enumeration aborts; no substitute name is returned.
    EXPECT_DEATH(dade_backend_meta_split_axis_name((enum dade_backend_meta_split_axis) 5), "fatal error");
}

TEST(MetaSplit, InputsArangeAndEmptyTensors) {
    SplitFixture f(2);
    struct dade_tensor * x = f.input("x", { 4, 3 });
    EXPECT_EQ(f.of(x).axis, DADE_BACKEND_SPLIT_AXIS_MIRRORED);
    struct dade_tensor * r = f.node(dade_arange(f.ctx, 0.0f, 4.0f, 1.0f));
    EXPECT_EQ(f.of(r).axis, DADE_BACKEND_SPLIT_AXIS_MIRRORED);

    // no elements: UNKNOWN whatever the operator, and the callback is not asked
    struct dade_tensor * e = f.weight("e", { 0, 4 }, split(0, { 1, 1 }));
    // The weight has a recorded state, so an unchanged call count proves that the check for
    // emptiness comes before the callback.
    const int calls = f.plan.calls;
    EXPECT_EQ(f.of(e).axis, DADE_BACKEND_SPLIT_AXIS_UNKNOWN);
    EXPECT_EQ(f.plan.calls, calls);
    struct dade_tensor * en = f.node(dade_new_tensor_2d(f.ctx, DADE_TYPE_F32, 0, 3));
    // This operator has no split rule and would abort for a tensor with elements, as a later test
    // expects. Getting UNKNOWN here shows that emptiness is also checked before the operator.
    en->op = DADE_OP_SLEEP;
    EXPECT_EQ(f.of(en).axis, DADE_BACKEND_SPLIT_AXIS_UNKNOWN);
}

// W [8, 6] times x [8, 4] gives y [6, 4]. Dimension 0 of both operands is summed away, dimension 1
// of W becomes dimension 0 of y, and dimension 1 of x stays dimension 1. The expected axes of the
// table follow from this.
TEST(MetaSplit, MatrixProductTable) {
    struct Case {
        const char * what;
        SplitState   w;        // W [8, 6]
        bool         x_weight; // x [8, 4]: a weight with state xs, else an input (MIRRORED)
        SplitState   xs;
        // The state before any reduction. It differs from axis_reduced in the first case alone,
        // where each device has summed only over its own columns.
        enum dade_backend_meta_split_axis axis_clear;
        enum dade_backend_meta_split_axis axis_reduced;
        V            ext;      // extents of a dimension-split result
    };
    // In the first case device 0 sums over 3 of the 8 columns and device 1 over 5, so each holds a
    // partial sum of y. The two segmented weights reach the same extents in different ways: 1 + 1
    // and 2 + 2 rows from two segments, or 1 x 2 and 2 x 2 rows from one repeated segment.
    const std::vector<Case> cases = {
        { "0x0", split(0, { 3, 5 }), true, split(0, { 3, 5 }), DADE_BACKEND_SPLIT_AXIS_PARTIAL,
          DADE_BACKEND_SPLIT_AXIS_MIRRORED, {} },
        { "1xM", split(1, { 2, 4 }), false, mirrored(), DADE_BACKEND_SPLIT_AXIS_0, DADE_BACKEND_SPLIT_AXIS_0, { 2, 4 } },
        // segments of the weight: each device still gets its share of rows
        { "1(seg)xM", segmented(1, { { 1, 2 }, { 1, 2 } }, { 1, 1 }), false, mirrored(), DADE_BACKEND_SPLIT_AXIS_0,
          DADE_BACKEND_SPLIT_AXIS_0, { 2, 4 } },
        { "1(rep)xM", segmented(1, { { 1, 2 } }, { 2 }), false, mirrored(), DADE_BACKEND_SPLIT_AXIS_0,
          DADE_BACKEND_SPLIT_AXIS_0, { 2, 4 } },
        { "Mx1", mirrored(), true, split(1, { 1, 3 }), DADE_BACKEND_SPLIT_AXIS_1, DADE_BACKEND_SPLIT_AXIS_1, { 1, 3 } },
        { "MxM", mirrored(), false, mirrored(), DADE_BACKEND_SPLIT_AXIS_MIRRORED, DADE_BACKEND_SPLIT_AXIS_MIRRORED, {} },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture per case lets the names W and x take new states and starts with an empty
        // cache.
        SplitFixture f(2);
        struct dade_tensor * w = f.weight("W", { 8, 6 }, c.w);
        struct dade_tensor * x = c.x_weight ? f.weight("x", { 8, 4 }, c.xs) : f.input("x", { 8, 4 });
        struct dade_tensor * y = f.node(dade_mul_mat(f.ctx, w, x), "y");
        const SplitState clear = f.of(y, false);
        const SplitState red   = f.of(y, true);
        EXPECT_EQ(clear.axis, c.axis_clear);
        EXPECT_EQ(red.axis, c.axis_reduced);
        if (!c.ext.empty()) {
            EXPECT_EQ(f.ext(clear), c.ext);
            // Even when the weight has several segments, the product is reported with a single one
            // that holds each device's total.
            EXPECT_EQ(clear.n_segments, 1u);
        }
        // asking again answers from the cache, separately for both flags
        EXPECT_EQ(f.of(y, false).axis, c.axis_clear);
    }
}

// Split along dimension 2, each device multiplies the matrix pair it holds, so no reduction is
// needed and the result keeps the split.
TEST(MetaSplit, MatrixProductOfBatchedSplits) {
    SplitFixture f(2);
    struct dade_tensor * w = f.weight("W", { 8, 6, 2 }, split(2, { 1, 1 }));
    struct dade_tensor * x = f.weight("x", { 8, 4, 2 }, split(2, { 1, 1 }));
    struct dade_tensor * y = f.node(dade_mul_mat(f.ctx, w, x), "y");
    EXPECT_EQ(f.of(y).axis, DADE_BACKEND_SPLIT_AXIS_2);
    EXPECT_EQ(f.ext(f.of(y)), (V{ 1, 1 }));

    // A whole x has the matching matrices available on each device, so the split of W alone
    // decides the result.
    struct dade_tensor * xm = f.input("xm", { 8, 4, 2 });
    struct dade_tensor * ym = f.node(dade_mul_mat(f.ctx, w, xm), "ym");
    EXPECT_EQ(f.of(ym).axis, DADE_BACKEND_SPLIT_AXIS_2);
}

TEST(MetaSplit, MatrixProductRefusals) {
    {
        SplitFixture f(2);
        // Device 0 would hold 4 of the 8 summed columns of W but all 8 values of x, so the pieces
        // do not fit together. The message prints axes as numbers; 10 is the one shown for the
        // mirrored x.
        struct dade_tensor * w = f.weight("W", { 8, 6 }, split(0, { 4, 4 }));
        struct dade_tensor * x = f.input("x", { 8, 4 });
        struct dade_tensor * y = f.node(dade_mul_mat(f.ctx, w, x), "y");
        EXPECT_DEATH(f.of(y), re_literal("unsupported mul_mat split states: node=y src0=W axis=0 src1=x axis=10"));
    }
    {
        SplitFixture f(2);
        struct dade_tensor * w = f.weight("W", { 8, 6 }, split(0, { 4, 4 }));
        // Both operands are split along the summed dimension, but with different shares: device 0
        // would have 4 columns of W against 2 values of x. The same axis is not enough, the whole
        // states must be equal.
        struct dade_tensor * x = f.weight("x", { 8, 4 }, split(0, { 2, 6 }));
        struct dade_tensor * y = f.node(dade_mul_mat(f.ctx, w, x), "y");
        EXPECT_DEATH(f.of(y), assert_re("split_states_equal(src_ss[0], src_ss[1])"));
    }
}

TEST(MetaSplit, WeightAnswersAreChecked) {
    SplitFixture f(2);
    // quantized rows split along dimension 0 must keep whole blocks
    struct dade_tensor * q = f.weight("q", { 64, 2 }, split(0, { 16, 48 }), DADE_TYPE_Q4_0);
    EXPECT_DEATH(f.of(q), assert_re("ret.ne[s*n_bufs + j] % granularity == 0"));
    // The failing query ran in the child process of the death test and left nothing in this
    // process's cache. The corrected entry is therefore really asked for.
    f.plan.states["q"] = split(0, { 32, 32 });
    EXPECT_EQ(f.of(q).axis, DADE_BACKEND_SPLIT_AXIS_0);
    // other dimensions have no granularity
    struct dade_tensor * q1 = f.weight("q1", { 64, 3 }, split(1, { 1, 2 }), DADE_TYPE_Q4_0);
    EXPECT_EQ(f.ext(f.of(q1)), (V{ 1, 2 }));

    // The shares 2 + 2 cover only 4 of the 6 rows, and a split has to account for the whole
    // dimension.
    struct dade_tensor * s = f.weight("s", { 8, 6 }, split(1, { 2, 2 }));
    EXPECT_DEATH(f.of(s), assert_re("ne_sum == tensor->ne[ret.axis]"));

    struct dade_tensor * p = f.weight("p", { 8, 6 }, partial({ 1, 1 }));
    EXPECT_EQ(f.of(p).axis, DADE_BACKEND_SPLIT_AXIS_PARTIAL);
    // A partial state divides no dimension, so its extents are not summed against the tensor. Its
    // repeat count is still checked and must be 1.
    SplitState p2 = partial({ 1, 1 });
    p2.nr[0] = 2;
    struct dade_tensor * pp = f.weight("pp", { 8, 6 }, p2);
    EXPECT_DEATH(f.of(pp), assert_re("ret.nr[0] == 1"));
}

// The count bounds the loops over a state's segments, so both ends of the range are tested: 17 and
// 0 are refused, 16 passes. Replacing the plan entry between the checks is enough, because the
// aborted queries happen in child processes and cache nothing here.
TEST(MetaSplit, WeightSegmentCountIsRangeChecked) {
    SplitFixture f(2);
    SplitState bad = split(1, { 3, 3 });
    bad.n_segments = 17;
    struct dade_tensor * w = f.weight("w", { 8, 6 }, bad);
    EXPECT_DEATH(f.of(w), assert_re("ret.n_segments >= 1 && ret.n_segments <= DADE_BACKEND_META_MAX_SEGMENTS"));
    bad.n_segments = 0;
    f.plan.states["w"] = bad;
    EXPECT_DEATH(f.of(w), assert_re("ret.n_segments >= 1 && ret.n_segments <= DADE_BACKEND_META_MAX_SEGMENTS"));
    // mirrored answers are checked too: the count is part of every state
    SplitState m = mirrored();
    m.n_segments = 99;
    f.plan.states["w"] = m;
    EXPECT_DEATH(f.of(w), assert_re("ret.n_segments >= 1 && ret.n_segments <= DADE_BACKEND_META_MAX_SEGMENTS"));
    // sixteen segments are fine
    SplitState ok = state(DADE_BACKEND_SPLIT_AXIS_1);
    for (int s = 0; s < 16; s++) {
        // The first three segments give one row to each device and the other thirteen are empty.
        // This adds up to 3 + 3 = 6 rows, so empty segments are valid and count towards the limit.
        ok.ne[s * 2 + 0] = s < 3 ? 1 : 0;
        ok.ne[s * 2 + 1] = s < 3 ? 1 : 0;
        ok.nr[s] = 1;
    }
    ok.n_segments = 16;
    f.plan.states["w"] = ok;
    EXPECT_EQ(f.ext(f.of(w)), (V{ 3, 3 }));
}

TEST(MetaSplit, ReshapeRule) {
    SplitFixture f(2);
    // [4096, 32] split along 1 flattened: each device holds 4096 x its share
    struct dade_tensor * a = f.weight("a", { 4096, 32 }, split(1, { 12, 20 }));
    struct dade_tensor * r = f.node(dade_reshape_1d(f.ctx, a, 131072), "r");
    EXPECT_EQ(f.of(r).axis, DADE_BACKEND_SPLIT_AXIS_0);
    // The shares are 49152 and 81920 elements, which add up to the 131072 of the flat tensor. Each
    // device's rows lie next to each other, so one segment without repeats describes them.
    EXPECT_EQ(f.ext(f.of(r)), (V{ 4096 * 12, 4096 * 20 }));

    // a column split flattened: the device pieces repeat once per row
    struct dade_tensor * b = f.weight("b", { 8, 6 }, split(0, { 2, 6 }));
    struct dade_tensor * rb = f.node(dade_reshape_1d(f.ctx, b, 48), "rb");
    // Flattened, the elements alternate: 2 for device 0, 6 for device 1, six times over. A plain
    // split of 12 and 36 would have the same totals but would claim that device 0 owns the first
    // 12 elements, so the repeat count has to be kept.
    const SplitState sb = f.of(rb);
    EXPECT_EQ(sb.axis, DADE_BACKEND_SPLIT_AXIS_0);
    EXPECT_EQ(sb.nr[0], 6u);
    EXPECT_EQ(sb.ne[0], 2);
    EXPECT_EQ(sb.ne[1], 6);
    EXPECT_EQ(f.ext(sb), (V{ 12, 36 }));

    // a whole row per device, viewed as rows of a new dimension
    struct dade_tensor * c = f.weight("c", { 8, 6 }, split(0, { 8, 0 }));
    // Dimension 0 keeps its length of 8 and device 0 has all of it, so the new dimension of length
    // 1 can carry the split: 8 / 8 = 1 for device 0 and 0 / 8 = 0 for device 1.
    struct dade_tensor * rc = f.node(dade_reshape_3d(f.ctx, c, 8, 1, 6), "rc");
    EXPECT_EQ(f.of(rc).axis, DADE_BACKEND_SPLIT_AXIS_1);
    EXPECT_EQ(f.ext(f.of(rc)), (V{ 1, 0 }));

    // splitting dimension 0 into two keeps the split on the outer part
    struct dade_tensor * d = f.weight("d", { 8, 6 }, split(0, { 4, 4 }));
    // The row of 8 becomes 2 groups of 4. Each share of 4 is exactly one group, so the extents
    // along the new dimension are 1 and 1.
    struct dade_tensor * rd = f.node(dade_reshape_3d(f.ctx, d, 4, 2, 6), "rd");
    EXPECT_EQ(f.of(rd).axis, DADE_BACKEND_SPLIT_AXIS_1);
    EXPECT_EQ(f.ext(f.of(rd)), (V{ 1, 1 }));

    // mirrored stays mirrored; a mirrored copy into a tensor keeps the state
    struct dade_tensor * m = f.input("m", { 8, 6 });
    EXPECT_EQ(f.of(f.node(dade_reshape_1d(f.ctx, m, 48), "rm")).axis, DADE_BACKEND_SPLIT_AXIS_MIRRORED);
    // The copy has the same shape as its source, so rows stay rows and the split along dimension 1
    // survives.
    EXPECT_EQ(f.of(f.node(dade_cont(f.ctx, a), "ca")).axis, DADE_BACKEND_SPLIT_AXIS_1);
}

TEST(MetaSplit, ViewRule) {
    SplitFixture f(2);
    struct dade_tensor * s = f.weight("S", { 8, 6 }, split(1, { 2, 4 }));
    // the first columns of every row: same layout, the view keeps the state
    struct dade_tensor * v1 = f.node(dade_view_2d(f.ctx, s, 4, 6, s->nb[1], 0), "v1");
    EXPECT_EQ(f.of(v1).axis, DADE_BACKEND_SPLIT_AXIS_1);
    EXPECT_EQ(f.ext(f.of(v1)), (V{ 2, 4 }));

    // contiguous on contiguous: as a reshape
    struct dade_tensor * v2 = f.node(dade_view_1d(f.ctx, s, 48, 0), "v2");
    // Both sides are contiguous and cover the same 48 elements, so the row shares are scaled by
    // the row length: 8 x 2 = 16 and 8 x 4 = 32.
    EXPECT_EQ(f.of(v2).axis, DADE_BACKEND_SPLIT_AXIS_0);
    EXPECT_EQ(f.ext(f.of(v2)), (V{ 16, 32 }));

    // neither permuted: the dimension whose next stride matches
    struct dade_tensor * s3 = f.weight("S3", { 4, 6, 2 }, split(1, { 3, 3 }));
    // The split dimension of S3 is followed by the stride nb[2]. In the view that stride is nb[1],
    // which follows dimension 0, so the split lands there. The shares are scaled to the new
    // length: 3 out of 6 become 2 out of 4.
    struct dade_tensor * v3 = f.node(dade_view_2d(f.ctx, s3, 4, 2, s3->nb[2], 0), "v3");
    EXPECT_EQ(f.of(v3).axis, DADE_BACKEND_SPLIT_AXIS_0);
    EXPECT_EQ(f.ext(f.of(v3)), (V{ 2, 2 }));

    // a transposing view of a column split: the split moves to dimension 1
    struct dade_tensor * c = f.weight("C", { 4, 6 }, split(0, { 2, 2 }));
    struct dade_tensor * vt = dade_view_2d(f.ctx, c, 6, 4, 4 * sizeof(float), 0);
    // The strides are exchanged by hand to make the view a transpose: a step along dimension 0
    // skips a row of C, 4 floats, and a step along dimension 1 skips one float. This has to be
    // done before the state is asked for, since the rule works from the strides.
    vt->nb[0] = 4 * sizeof(float);
    vt->nb[1] = sizeof(float);
    f.node(vt, "vt");
    EXPECT_EQ(f.of(vt).axis, DADE_BACKEND_SPLIT_AXIS_1);
    EXPECT_EQ(f.ext(f.of(vt)), (V{ 2, 2 }));

    // a split along 3 seen through a view at the same offset
    struct dade_tensor * s4 = f.weight("S4", { 2, 2, 2, 2 }, split(3, { 1, 1 }));
    // The view's rows step by nb[3], so its dimension 1 runs over dimension 3 of the source and
    // inherits the split.
    struct dade_tensor * v4 = f.node(dade_view_2d(f.ctx, s4, 2, 2, s4->nb[3], 0), "v4");
    EXPECT_EQ(f.of(v4).axis, DADE_BACKEND_SPLIT_AXIS_1);
    EXPECT_EQ(f.ext(f.of(v4)), (V{ 1, 1 }));
    // The same view moved by one float. The match along dimension 3 is accepted at the source's
    // own offset and refused here, so the query aborts.
    struct dade_tensor * v5 = f.node(dade_view_2d(f.ctx, s4, 2, 2, s4->nb[3], 4), "v5");
    EXPECT_DEATH(f.of(v5), "view of permuted tensor not implemented");

    // views of mirrored tensors stay mirrored
    struct dade_tensor * m = f.input("m", { 8, 6 });
    // The offset of 16 bytes and the smaller shape do not matter when each device holds the full
    // source.
    EXPECT_EQ(f.of(f.node(dade_view_2d(f.ctx, m, 4, 3, m->nb[1], 16), "vm")).axis, DADE_BACKEND_SPLIT_AXIS_MIRRORED);

    // a plain view record (no operator) has its source's state, extents included
    struct dade_tensor * pv = f.node(dade_view_tensor(f.ctx, s), "pv");
    EXPECT_EQ(f.of(pv).axis, DADE_BACKEND_SPLIT_AXIS_1);
    EXPECT_EQ(f.ext(f.of(pv)), (V{ 2, 4 }));
}

TEST(MetaSplit, PermuteAndTranspose) {
    SplitFixture f(2);
    struct dade_tensor * a = f.weight("A", { 4, 6, 2 }, split(0, { 1, 3 }));
    // The arguments say where each source dimension goes: 0 moves to 2, 1 to 0 and 2 to 1. The
    // split on dimension 0 therefore arrives at 2, and the extents move along unchanged.
    struct dade_tensor * p = f.node(dade_permute(f.ctx, a, 2, 0, 1, 3), "p");
    EXPECT_EQ(f.of(p).axis, DADE_BACKEND_SPLIT_AXIS_2);
    EXPECT_EQ(f.ext(f.of(p)), (V{ 1, 3 }));

    struct dade_tensor * b = f.weight("B", { 8, 6 }, split(1, { 2, 4 }));
    struct dade_tensor * t = f.node(dade_transpose(f.ctx, b), "t");
    EXPECT_EQ(f.of(t).axis, DADE_BACKEND_SPLIT_AXIS_0);
    EXPECT_EQ(f.ext(f.of(t)), (V{ 2, 4 }));

    struct dade_tensor * c = f.weight("C", { 4, 6, 2 }, split(2, { 1, 1 }));
    // A transpose exchanges dimensions 0 and 1, so a split along 2 stays where it is.
    EXPECT_EQ(f.of(f.node(dade_transpose(f.ctx, c), "tc")).axis, DADE_BACKEND_SPLIT_AXIS_2);

    struct dade_tensor * m = f.input("m", { 4, 6 });
    EXPECT_EQ(f.of(f.node(dade_transpose(f.ctx, m), "tm")).axis, DADE_BACKEND_SPLIT_AXIS_MIRRORED);

    // a repeated split with several segments cannot be permuted
    struct dade_tensor * s = f.weight("S", { 8, 6 }, segmented(1, { { 1, 1 }, { 1, 0 } }, { 2, 2 }));
    EXPECT_DEATH(f.of(f.node(dade_transpose(f.ctx, s), "ts")),
                 assert_re("src_ss[0].n_segments == 1 || src_ss[0].nr[0] == 1"));
}

// Heads are dimension 2 of q, k and v and dimension 1 of the output. A split of the queries is
// accepted along the heads only. Keys and values must then be both split or both whole, while
// whole queries demand whole keys as well. The mask has to be whole in each case.
TEST(MetaSplit, AttentionRule) {
    struct Case {
        const char * what;
        SplitState q, k, v;
        bool mask_split;
        // The text of the assertion that should fail. The cases that carry one list NONE as a
        // filler for the axis, which is not compared.
        const char * death; // null: result expected
        enum dade_backend_meta_split_axis axis;
    };
    const std::vector<Case> cases = {
        { "heads", split(2, { 2, 2 }), split(2, { 2, 2 }), split(2, { 2, 2 }), false, nullptr, DADE_BACKEND_SPLIT_AXIS_1 },
        { "heads, whole kv", split(2, { 1, 3 }), mirrored(), mirrored(), false, nullptr, DADE_BACKEND_SPLIT_AXIS_1 },
        { "whole", mirrored(), mirrored(), mirrored(), false, nullptr, DADE_BACKEND_SPLIT_AXIS_MIRRORED },
        { "mixed kv", split(2, { 2, 2 }), split(2, { 2, 2 }), mirrored(), false, "kv_split || kv_mirrored",
          DADE_BACKEND_SPLIT_AXIS_NONE },
        { "split mask", split(2, { 2, 2 }), split(2, { 2, 2 }), split(2, { 2, 2 }), true,
          "tensor->src[3] == nullptr || src_ss[3].axis == DADE_BACKEND_SPLIT_AXIS_MIRRORED", DADE_BACKEND_SPLIT_AXIS_NONE },
        { "whole q, split k", mirrored(), split(2, { 2, 2 }), split(2, { 2, 2 }), false,
          "src_ss[1].axis == DADE_BACKEND_SPLIT_AXIS_MIRRORED", DADE_BACKEND_SPLIT_AXIS_NONE },
        { "q split by rows", split(1, { 2, 2 }), mirrored(), mirrored(), false,
          "src_ss[0].axis == DADE_BACKEND_SPLIT_AXIS_2", DADE_BACKEND_SPLIT_AXIS_NONE },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        SplitFixture f(2);
        struct dade_tensor * q = f.weight("q", { 8, 4, 4 }, c.q);
        struct dade_tensor * k = f.weight("k", { 8, 6, 4 }, c.k);
        struct dade_tensor * v = f.weight("v", { 8, 6, 4 }, c.v);
        // The mask has 6 keys by 4 queries. Its split version divides the queries, and it comes
        // with an otherwise valid head split so that the check on the mask is the one that fails.
        struct dade_tensor * mask = f.weight("mask", { 6, 4, 1 }, c.mask_split ? split(1, { 2, 2 }) : mirrored(),
                                             DADE_TYPE_F16);
        struct dade_tensor * o = f.node(dade_flash_attn_ext(f.ctx, q, k, v, mask, 1.0f, 0.0f, 0.0f), "o");
        if (c.death != nullptr) {
            EXPECT_DEATH(f.of(o), assert_re(c.death));
            continue;
        }
        const SplitState s = f.of(o);
        EXPECT_EQ(s.axis, c.axis);
        if (c.axis == DADE_BACKEND_SPLIT_AXIS_1) {
            // the output's heads follow the queries' heads
            EXPECT_EQ(f.ext(s), extents(c.q, 2));
        }
    }
}

TEST(MetaSplit, OtherRules) {
    SplitFixture f(2);
    struct dade_tensor * a = f.weight("A", { 8, 6 }, split(0, { 4, 4 }));
    // Dimension 0 has length 1, so each device can spread the same value over its 4 columns of A.
    // The full tensor below has 8 columns and would not match a piece of 4.
    struct dade_tensor * b = f.input("b", { 1, 6 });
    struct dade_tensor * full = f.input("full", { 8, 6 });
    // a broadcast operand along the split dimension keeps the split
    EXPECT_EQ(f.of(f.node(dade_add(f.ctx, a, b), "ab")).axis, DADE_BACKEND_SPLIT_AXIS_0);
    // a split and a whole operand of the same shape do not combine
    struct dade_tensor * af = f.node(dade_add(f.ctx, a, full), "af");
    EXPECT_DEATH(f.of(af), assert_re("ret.axis != DADE_BACKEND_SPLIT_AXIS_UNKNOWN"));
    // row reductions cannot run over a split row
    struct dade_tensor * n = f.node(dade_rms_norm(f.ctx, a, 1e-5f), "n");
    EXPECT_DEATH(f.of(n), assert_re("src_ss[0].axis != DADE_BACKEND_SPLIT_AXIS_0"));
    struct dade_tensor * r = f.weight("R", { 8, 6 }, split(1, { 2, 4 }));
    // Split along dimension 1, each device holds complete rows and can normalize them on its own,
    // so the split passes through with its extents.
    EXPECT_EQ(f.ext(f.of(f.node(dade_rms_norm(f.ctx, r, 1e-5f), "nr"))), (V{ 2, 4 }));
    // element-wise operators pass a split on
    struct dade_tensor * sc = f.node(dade_scale(f.ctx, r, 2.0f), "sc");
    EXPECT_EQ(f.of(sc).axis, DADE_BACKEND_SPLIT_AXIS_1);
    EXPECT_EQ(f.ext(f.of(sc)), (V{ 2, 4 }));
    // but those that move data around refuse them
    struct dade_tensor * dup = f.node(dade_dup(f.ctx, r), "dup");
    EXPECT_DEATH(f.of(dup), assert_re("ret.axis != DADE_BACKEND_SPLIT_AXIS_UNKNOWN"));

    for (enum dade_op op : { DADE_OP_COL2IM_1D, DADE_OP_SLEEP }) {
        // The tensor is made by hand and given the operator afterwards. Its source is a mirrored
        // input with a valid state, so the abort comes from the operator itself.
        struct dade_tensor * t = f.node(dade_new_tensor_2d(f.ctx, DADE_TYPE_F32, 4, 4), "unsupported");
        t->op = op;
        t->src[0] = full;
        EXPECT_DEATH(f.of(t), re_literal(std::string("dade op not implemented: ") + dade_op_name(op)));
    }
}

// A view whose source lies in an ordinary CPU buffer has no split and answers NONE. The source h
// itself is not a view, so asking for its state through the meta device aborts.
TEST(MetaSplit, HostViewsAndForeignTensors) {
    SplitFixture f(2);
    dade_backend_t cpu = dade_backend_cpu_init();
    Ctx hctx;
    struct dade_tensor * h = dade_new_tensor_1d(hctx, DADE_TYPE_F32, 16);
    dade_backend_buffer_t hb = dade_backend_alloc_ctx_tensors(hctx, cpu);
    struct dade_tensor * hv = dade_view_1d(hctx, h, 8, 0);
    // Initializing the view attaches it to the buffer of h; the checks below need that placement.
    ASSERT_EQ(dade_backend_view_init(hv), DADE_STATUS_SUCCESS);
    EXPECT_TRUE(dade_backend_meta_is_host_view(hv));
    EXPECT_FALSE(dade_backend_meta_is_host_view(h));
    EXPECT_EQ(f.of(hv).axis, DADE_BACKEND_SPLIT_AXIS_NONE);
    EXPECT_DEATH(f.of(h), assert_re("dade_backend_meta_is_host_view(tensor)"));
    dade_backend_buffer_free(hb);
    dade_backend_free(cpu);
}

// The callback counter makes cache hits visible: a query that raises it was not answered from the
// cache.
TEST(MetaSplit, CacheFollowsTensorRecords) {
    SplitFixture f(2);
    struct dade_tensor * a = f.weight("A", { 8, 6 }, split(1, { 2, 4 }));
    struct dade_tensor * b = f.weight("B", { 8, 6 }, mirrored());
    f.of(a);
    f.of(b);
    EXPECT_EQ(f.plan.calls, 2);
    f.of(a);
    f.of(b);
    EXPECT_EQ(f.plan.calls, 2);

    // a changed record: unchanged tensors asked first are still cache hits,
    // the changed one empties the whole cache
    a->flags |= DADE_TENSOR_FLAG_OUTPUT;
    f.of(b);
    EXPECT_EQ(f.plan.calls, 2);
    f.of(a);
    EXPECT_EQ(f.plan.calls, 3);
    f.of(b);
    EXPECT_EQ(f.plan.calls, 4);

    // the new answer is used after a change
    f.plan.states["A"] = split(1, { 5, 1 });
    EXPECT_EQ(f.ext(f.of(a)), (V{ 2, 4 }));
    // Any difference in the record will do. The pointer value is a mere marker that makes the
    // record unequal, so the plan is asked again and its new shares 5 and 1 appear.
    a->extra = (void *) 1;
    EXPECT_EQ(f.ext(f.of(a)), (V{ 5, 1 }));
    a->extra = nullptr;
}

TEST(MetaSplit, TraceLine) {
    // The variable is set just while the fixture is built. The trace lines still come after it has
    // been removed, so the setting is read during creation and kept. Removing it at once keeps
    // later tests from tracing.
    setenv("DADE_META_DEBUG", "1", 1);
    SplitFixture f(2);
    unsetenv("DADE_META_DEBUG");
    struct dade_tensor * w = f.weight("W", { 8, 6 }, split(1, { 2, 4 }));
    struct dade_tensor * x = f.input("x", { 8, 3 });
    struct dade_tensor * y = f.node(dade_mul_mat(f.ctx, w, x), "y");
    // Capturing starts after the graph is built, so what it collects comes from the queries below.
    LogCapture log;
    // The sources are asked first and are then in the cache, so the query for y adds just its own
    // line.
    f.of(w);
    f.of(x);
    f.of(y, false);
    f.of(y, false); // a cache hit writes nothing
    std::vector<std::string> lines;
    for (const auto & l : log.lines) {
        // rfind with position 0 matches at the start of the text only, which makes it a prefix
        // test; other log output is left out of the count.
        if (l.second.rfind("SPLIT_STATE", 0) == 0) {
            EXPECT_EQ(l.first, DADE_LOG_LEVEL_DEBUG);
            lines.push_back(l.second);
        }
    }
    ASSERT_EQ(lines.size(), 3u);
    // A line lists the sources, then the tensor with its operator, axis and one entry of extent x
    // repeats per device. A weight has no sources, hence the empty braces.
    EXPECT_EQ(lines[0], "SPLIT_STATE: {} -> W[NONE, 1, {2x1, 4x1}]\n");
    // A mirrored state has no extents along an axis, so it prints 0x1 for each device.
    EXPECT_EQ(lines[1], "SPLIT_STATE: {} -> x[NONE, MIRRORED, {0x1, 0x1}]\n");
    // The row split of W has become dimension 0 of the product, with the extents 2 and 4
    // unchanged.
    EXPECT_EQ(lines[2], "SPLIT_STATE: {W[NONE, 1, {2x1, 4x1}], x[NONE, MIRRORED, {0x1, 0x1}]} -> y[MUL_MAT, 0, {2x1, 4x1}]\n");
}

}  // namespace test_meta_split
