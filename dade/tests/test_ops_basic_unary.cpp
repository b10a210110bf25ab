// Records built by the unary constructors: SQR ... COS, the UNARY family with
// its member in slot 0, xIELU's folded coefficients, LEAKY_RELU, SILU_BACK.

#include "test_ops_basic_util.h"

#include <math.h>

namespace test_ops_basic_unary {

using namespace ops_basic_test;

namespace {

// Builds nodes with the unary constructors and compares the records they leave in the graph with
// records written out by hand. Two small tables, one for operators that share the UNARY op and one
// for operators with an op of their own, are expanded into rows, and hand-written rows cover the
// special cases. The table macro turns those rows, and a second list of calls that must abort,
// into parameterised tests; the plain tests at the end compare nodes with one another. The
// initialiser below configures death tests during static initialisation, ahead of the tests.
const bool death_configured = configure_death_tests();

// Source file that the abort message must name; run_death_row combines it with the condition text,
// so moving the asserted constructors to another file means changing this path.
const char * const kFile = "dade/src/dade-ops-unary.cpp";

using UnaryFn = dade_tensor * (*)(dade_context *, dade_tensor *);

// Pairs a named constructor with the enumerator it must store. The name becomes part of a
// GoogleTest parameter name, so it may hold only letters, digits and underscores and must stay
// unique in the table.
struct Member {
    const char *       name;
    UnaryFn            fn;
    UnaryFn            fn_inplace; // null when there is no in-place form
    dade_unary_op      member;
};

// An entry here feeds both the generated rows and the comparison of named and generic forms. XIELU
// is absent because its constructor takes four extra floats and does not fit UnaryFn.
const Member kMembers[] = {
    { "abs",         dade_abs,         dade_abs_inplace,         DADE_UNARY_OP_ABS },
    { "sgn",         dade_sgn,         dade_sgn_inplace,         DADE_UNARY_OP_SGN },
    { "neg",         dade_neg,         dade_neg_inplace,         DADE_UNARY_OP_NEG },
    { "step",        dade_step,        dade_step_inplace,        DADE_UNARY_OP_STEP },
    { "tanh",        dade_tanh,        dade_tanh_inplace,        DADE_UNARY_OP_TANH },
    { "elu",         dade_elu,         dade_elu_inplace,         DADE_UNARY_OP_ELU },
    { "relu",        dade_relu,        dade_relu_inplace,        DADE_UNARY_OP_RELU },
    { "sigmoid",     dade_sigmoid,     dade_sigmoid_inplace,     DADE_UNARY_OP_SIGMOID },
    { "gelu",        dade_gelu,        dade_gelu_inplace,        DADE_UNARY_OP_GELU },
    { "gelu_quick",  dade_gelu_quick,  dade_gelu_quick_inplace,  DADE_UNARY_OP_GELU_QUICK },
    { "silu",        dade_silu,        dade_silu_inplace,        DADE_UNARY_OP_SILU },
    { "hardswish",   dade_hardswish,   nullptr,                  DADE_UNARY_OP_HARDSWISH },
    { "hardsigmoid", dade_hardsigmoid, nullptr,                  DADE_UNARY_OP_HARDSIGMOID },
    { "exp",         dade_exp,         dade_exp_inplace,         DADE_UNARY_OP_EXP },
    { "expm1",       dade_expm1,       dade_expm1_inplace,       DADE_UNARY_OP_EXPM1 },
    { "softplus",    dade_softplus,    dade_softplus_inplace,    DADE_UNARY_OP_SOFTPLUS },
    { "gelu_erf",    dade_gelu_erf,    dade_gelu_erf_inplace,    DADE_UNARY_OP_GELU_ERF },
    { "floor",       dade_floor,       dade_floor_inplace,       DADE_UNARY_OP_FLOOR },
    { "ceil",        dade_ceil,        dade_ceil_inplace,        DADE_UNARY_OP_CEIL },
    { "round",       dade_round,       dade_round_inplace,       DADE_UNARY_OP_ROUND },
    { "trunc",       dade_trunc,       dade_trunc_inplace,       DADE_UNARY_OP_TRUNC },
};

// Unlike Member, the expected value is the node's op itself, and both function pointers must be
// set because unary_rows calls fn_inplace here without a null check.
struct OwnOp {
    const char * name;
    UnaryFn      fn;
    UnaryFn      fn_inplace;
    dade_op      op;
};

const OwnOp kOwnOps[] = {
    { "sqr",  dade_sqr,  dade_sqr_inplace,  DADE_OP_SQR },
    { "sqrt", dade_sqrt, dade_sqrt_inplace, DADE_OP_SQRT },
    { "log",  dade_log,  dade_log_inplace,  DADE_OP_LOG },
    { "sin",  dade_sin,  dade_sin_inplace,  DADE_OP_SIN },
    { "cos",  dade_cos,  dade_cos_inplace,  DADE_OP_COS },
};

// Expected value for the folded XIELU coefficients. Above 20 the exact result differs from x by
// about 2e-9, far less than a float can resolve there, and returning x also keeps expf from
// overflowing for large inputs.
float softplus_ref(float x) {
    return x > 20.0f ? x : logf(expf(x) + 1.0f);
}

// Rows are only built here and run later, each in an Env of its own, so a lambda must create its
// tensors from the Env it is given and may not keep references to locals of this function.
std::vector<Row> unary_rows() {
    std::vector<Row> rows;

    // every named member: slot 0 holds its number; out of place a new
    // tensor of a's type and extents, in place a view of a
    for (const Member & m : kMembers) {
        // The member is captured by value so that the row carries its own copy after the loop has
        // ended. The F16 input shows that the result takes its type from the operand instead of
        // defaulting to F32.
        rows.push_back({ std::string(m.name) + "_f16_new", [m](Env & e) {
            dade_tensor * a = e.t(DADE_TYPE_F16, { 6, 3, 2 }, "x");
            return std::make_pair(m.fn(e.ctx, a),
                Expect{ DADE_TYPE_F16, { 6, 3, 2 }, {}, DADE_OP_UNARY, { (int32_t) m.member }, { a }, "" });
        } });
        // Without this test the members that have no in-place form, hardswish and hardsigmoid,
        // would yield rows that call a null pointer.
        if (m.fn_inplace) {
            rows.push_back({ std::string(m.name) + "_inplace_view", [m](Env & e) {
                dade_tensor * a = e.t(DADE_TYPE_F32, { 6, 3 }, "x");
                return std::make_pair(m.fn_inplace(e.ctx, a),
                    Expect{ DADE_TYPE_F32, { 6, 3 }, {}, DADE_OP_UNARY, { (int32_t) m.member }, { a }, "x (view)", a });
            } });
        }
    }

    // These operators are identified by op alone, so the expected parameter list is empty where
    // the UNARY rows have a member number.
    for (const OwnOp & o : kOwnOps) {
        rows.push_back({ std::string(o.name) + "_new", [o](Env & e) {
            dade_tensor * a = e.t(DADE_TYPE_F16, { 5, 4 }, "x");
            return std::make_pair(o.fn(e.ctx, a), Expect{ DADE_TYPE_F16, { 5, 4 }, {}, o.op, {}, { a }, "" });
        } });
        rows.push_back({ std::string(o.name) + "_inplace_view", [o](Env & e) {
            dade_tensor * a = e.t(DADE_TYPE_F32, { 5, 4 }, "x");
            return std::make_pair(o.fn_inplace(e.ctx, a),
                                  Expect{ DADE_TYPE_F32, { 5, 4 }, {}, o.op, {}, { a }, "x (view)", a });
        } });
    }

    // The literal 8 pins the numeric value of the GELU member. The generated rows take their
    // number from the enumerator and would still pass if the enum were renumbered; this row would
    // not.
    rows.push_back({ "gelu_f32_8x2", [](Env & e) {
        dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 2 });
        return std::make_pair(dade_gelu(e.ctx, a), Expect{ DADE_TYPE_F32, { 8, 2 }, {}, DADE_OP_UNARY, { 8 }, { a }, "" });
    } });
    rows.push_back({ "silu_inplace_named_ffn", [](Env & e) {
        dade_tensor * a = e.t(DADE_TYPE_F32, { 16, 3 }, "ffn");
        return std::make_pair(dade_silu_inplace(e.ctx, a),
                              Expect{ DADE_TYPE_F32, { 16, 3 }, {}, DADE_OP_UNARY, { 10 }, { a }, "ffn (view)", a });
    } });
    // An in-place call on a view records two different tensors: the source is the view a, while
    // the view owner is base, which holds the data.
    rows.push_back({ "silu_inplace_of_view_resolves_to_owner", [](Env & e) {
        dade_tensor * base = e.t(DADE_TYPE_F32, { 16, 4 }, "base");
        // Skips two rows of 16 floats. A row is 16 * 4 = 64 bytes, so the view starts at byte 128,
        // and the in-place result must report that same offset from base.
        dade_tensor * a    = dade_view_2d(e.ctx, base, 16, 2, base->nb[1], 2 * base->nb[1]);
        return std::make_pair(dade_silu_inplace(e.ctx, a),
                              Expect{ DADE_TYPE_F32, { 16, 2 }, { 4, 64, 128, 128 }, DADE_OP_UNARY, { 10 }, { a },
                                      "base (view) (view)", base, 128 });
    } });
    // SQR takes an operand that the UNARY constructors reject in unary_death_rows. The extents {4,
    // 3} come out as {3, 4}.
    rows.push_back({ "sqr_of_transposed_accepted", [](Env & e) {
        dade_tensor * a = dade_transpose(e.ctx, e.t(DADE_TYPE_F32, { 4, 3 }));
        return std::make_pair(dade_sqr(e.ctx, a), Expect{ DADE_TYPE_F32, { 3, 4 }, {}, DADE_OP_SQR, {}, { a }, "" });
    } });
    // The generic entry point must store the enumerator it is passed in slot 0, here 4 for TANH.
    rows.push_back({ "unary_tanh_generic", [](Env & e) {
        dade_tensor * a = e.t(DADE_TYPE_F32, { 7 });
        return std::make_pair(dade_unary(e.ctx, a, DADE_UNARY_OP_TANH),
                              Expect{ DADE_TYPE_F32, { 7 }, {}, DADE_OP_UNARY, { 4 }, { a }, "" });
    } });
    rows.push_back({ "unary_inplace_generic", [](Env & e) {
        dade_tensor * a = e.t(DADE_TYPE_F32, { 7 }, "h");
        return std::make_pair(dade_unary_inplace(e.ctx, a, DADE_UNARY_OP_EXP),
                              Expect{ DADE_TYPE_F32, { 7 }, {}, DADE_OP_UNARY, { 13 }, { a }, "h (view)", a });
    } });
    // Slot 0 holds the member number 17 and the floats follow as bit patterns. With softplus(0.8)
    // about 1.171, slot 1 is 0.5 + 1.171 = 1.671, slot 2 is 1.171, and the last two arguments are
    // stored unchanged.
    rows.push_back({ "xielu_folds_softplus", [](Env & e) {
        dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 2 });
        const float sp = softplus_ref(0.8f);
        return std::make_pair(dade_xielu(e.ctx, a, 0.8f, 0.8f, 0.5f, -1e-6f),
            Expect{ DADE_TYPE_F32, { 8, 2 }, {}, DADE_OP_UNARY,
                    { 17, fbits(0.5f + sp), fbits(sp), fbits(0.5f), fbits(-1e-6f) }, { a }, "" });
    } });
    // The first coefficient is over the cutoff of 20, so it is not folded and slot 1 is exactly 25
    // + 0.5 = 25.5. The second is under it and still goes through softplus, which shows that the
    // two are decided separately.
    rows.push_back({ "xielu_large_alpha_passes_unchanged", [](Env & e) {
        dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 2 });
        return std::make_pair(dade_xielu(e.ctx, a, 25.0f, 0.8f, 0.5f, -1e-6f),
            Expect{ DADE_TYPE_F32, { 8, 2 }, {}, DADE_OP_UNARY,
                    { 17, fbits(25.5f), fbits(softplus_ref(0.8f)), fbits(0.5f), fbits(-1e-6f) }, { a }, "" });
    } });
    // Both coefficients exceed 20, giving 30 + 1 = 31 and 21. The transposed operand is accepted
    // here although dade_unary aborts on it.
    rows.push_back({ "xielu_of_transposed_unchecked", [](Env & e) {
        dade_tensor * a = dade_transpose(e.ctx, e.t(DADE_TYPE_F32, { 4, 3 }));
        return std::make_pair(dade_xielu(e.ctx, a, 30.0f, 21.0f, 1.0f, 0.0f),
            Expect{ DADE_TYPE_F32, { 3, 4 }, {}, DADE_OP_UNARY, { 17, fbits(31.0f), fbits(21.0f), fbits(1.0f), 0 },
                    { a }, "" });
    } });
    // LEAKY_RELU has its own op, so slot 0 carries the bits of the slope and not a member number.
    // The last argument selects between a new tensor and a view of a.
    rows.push_back({ "leaky_relu_new", [](Env & e) {
        dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 2 }, "x");
        return std::make_pair(dade_leaky_relu(e.ctx, a, 0.1f, false),
                              Expect{ DADE_TYPE_F32, { 8, 2 }, {}, DADE_OP_LEAKY_RELU, { fbits(0.1f) }, { a }, "" });
    } });
    rows.push_back({ "leaky_relu_inplace_view", [](Env & e) {
        dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 2 }, "x");
        return std::make_pair(dade_leaky_relu(e.ctx, a, 0.1f, true),
            Expect{ DADE_TYPE_F32, { 8, 2 }, {}, DADE_OP_LEAKY_RELU, { fbits(0.1f) }, { a }, "x (view)", a });
    } });
    // The operands differ in type on purpose: the result must follow a (F16), not b (F32), and
    // both must be recorded as sources in this order.
    rows.push_back({ "silu_back", [](Env & e) {
        dade_tensor * a = e.t(DADE_TYPE_F16, { 8, 3 });
        dade_tensor * b = e.t(DADE_TYPE_F32, { 8, 3 });
        return std::make_pair(dade_silu_back(e.ctx, a, b),
                              Expect{ DADE_TYPE_F16, { 8, 3 }, {}, DADE_OP_SILU_BACK, {}, { a, b }, "" });
    } });
    return rows;
}

// Covers a named constructor, an in-place one, one without an in-place form and the generic call,
// so that the contiguous-rows check is shown to hold on each of these routes.
std::vector<DeathRow> unary_death_rows() {
    // The rows copy this helper with [=]; capturing it by reference would leave them with a
    // dangling reference once this function returns.
    auto transposed = [](Env & e) { return dade_transpose(e.ctx, e.t(DADE_TYPE_F32, { 4, 3 })); };
    return {
        { "relu_transposed",         [=](Env & e) { dade_relu(e.ctx, transposed(e)); }, kFile,
          "dade_is_contiguous_rows(a)" },
        { "silu_inplace_transposed", [=](Env & e) { dade_silu_inplace(e.ctx, transposed(e)); }, kFile,
          "dade_is_contiguous_rows(a)" },
        { "hardswish_transposed",    [=](Env & e) { dade_hardswish(e.ctx, transposed(e)); }, kFile,
          "dade_is_contiguous_rows(a)" },
        { "unary_transposed",        [=](Env & e) { dade_unary(e.ctx, transposed(e), DADE_UNARY_OP_ABS); }, kFile,
          "dade_is_contiguous_rows(a)" },
    };
}

} // namespace

// GoogleTest lists the instantiated suites as Rows/UnaryOps and Rows/UnaryOpsDeath, which keeps
// them apart from the plain UnaryOps tests that follow.
OPS_BASIC_TABLE_TESTS(UnaryOps, unary_rows, unary_death_rows);

// For a UNARY node the description must be the member's name, since the op alone would read the
// same for GELU and SILU. SQR is described by its op.
TEST(UnaryOps, DescribesMemberByName) {
    Env e;
    dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 2 });
    EXPECT_STREQ(dade_op_desc(dade_gelu(e.ctx, a)), "GELU");
    EXPECT_STREQ(dade_op_desc(dade_silu(e.ctx, a)), "SILU");
    EXPECT_STREQ(dade_op_desc(dade_sqr(e.ctx, a)), "SQR");
    EXPECT_EQ(dade_get_unary_op(dade_xielu(e.ctx, a, 1, 1, 1, 1)), DADE_UNARY_OP_XIELU);
}

// A named constructor must be interchangeable with dade_unary given the same member. The data
// pointers are left out of the comparison because the two results are separate tensors.
TEST(UnaryOps, GenericAndNamedFormsBuildIdenticalRecords) {
    Env e;
    dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 2 }, "x");
    for (const Member & m : kMembers) {
        SCOPED_TRACE(m.name);
        dade_tensor * named   = m.fn(e.ctx, a);
        dade_tensor * generic = dade_unary(e.ctx, a, m.member);
        EXPECT_NE(named, generic);
        EXPECT_EQ(named->type, generic->type);
        EXPECT_EQ(0, memcmp(named->ne, generic->ne, sizeof(named->ne)));
        EXPECT_EQ(0, memcmp(named->nb, generic->nb, sizeof(named->nb)));
        EXPECT_EQ(named->op, generic->op);
        // Compares the whole array, so slots that the operator does not use must also match and
        // may not hold leftover bytes.
        EXPECT_EQ(0, memcmp(named->op_params, generic->op_params, sizeof(named->op_params)));
        EXPECT_EQ(0, memcmp(named->src, generic->src, sizeof(named->src)));
        EXPECT_STREQ(named->name, generic->name);
    }
}

TEST(UnaryOps, OutOfPlaceResultHasItsOwnData) {
    Env e;
    dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 2 }, "x");
    dade_tensor * r = dade_relu(e.ctx, a);
    // Asserted first because a null pointer would also differ from a->data and let the next check
    // pass without proving anything.
    ASSERT_NE(r->data, nullptr);
    EXPECT_NE(r->data, a->data);
    EXPECT_EQ(r->view_src, nullptr);
}

}  // namespace test_ops_basic_unary
