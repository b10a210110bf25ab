// Operator names and the element-wise binary constructors: the records they
// lay down (operator, sources, shape, type, parameter slots, views) and the
// aborts of their checks.

#include "test_core_util.h"

#include <set>
#include <string>

namespace test_core_ops {

using namespace core_test;

// Checks a tensor library's graph-building layer by calling a constructor and reading the fields
// of the node it returns; no test evaluates a graph. The first tests walk the operator and family
// enums against expected tables, which a build can swap for its own through a header. The later
// ones create operands in a local context, build nodes from them and compare sources, views, slots
// and memory use. Failed preconditions are tested with gtest death tests that match the text of
// the asserted condition. Tests share only the constant tables, so they can run in any order.
static const bool g_death_config = configure_death_tests();

// The operator tables this test expects. A worker's build of the library
// has its own operator order: its test group names the header with its
// tables in DADE_TEST_OP_TABLES (the same names as below).
#if defined(DADE_TEST_OP_TABLES)
#include DADE_TEST_OP_TABLES
#else
// The position in this table is the operator's enum value, since the test reads kOpNames[i] for
// operator i. A new operator therefore goes in at its enum position, not simply at the end. One
// placed before UNARY moves UNARY from 89 to 90, and the entries of kOpNumbers have to follow.
static const char * const kOpNames[] = {
    "NONE", "DUP", "ADD", "ADD_ID", "ACC", "SUB", "MUL", "DIV", "SQR", "SQRT", "LOG", "SIN", "COS", "SUM",
    "SUM_ROWS", "CUMSUM", "MEAN", "ARGMAX", "COUNT_EQUAL", "REPEAT", "REPEAT_BACK", "CONCAT", "SILU_BACK",
    "NORM", "RMS_NORM", "RMS_NORM_BACK", "GROUP_NORM", "L2_NORM", "MUL_MAT", "MUL_MAT_ID", "OUT_PROD",
    "SCALE", "SET", "CPY", "CONT", "RESHAPE", "VIEW", "PERMUTE", "TRANSPOSE", "GET_ROWS", "GET_ROWS_BACK",
    "SET_ROWS", "DIAG", "SOFT_MAX", "SOFT_MAX_BACK", "ROPE", "ROPE_BACK", "CLAMP", "CONV_TRANSPOSE_1D",
    "IM2COL", "IM2COL_BACK", "IM2COL_3D", "COL2IM_1D", "CONV_2D", "CONV_3D", "CONV_2D_DW",
    "CONV_TRANSPOSE_2D", "POOL_1D", "POOL_2D", "POOL_2D_BACK", "UPSCALE", "PAD", "PAD_REFLECT_1D", "ROLL",
    "ARANGE", "TIMESTEP_EMBEDDING", "ARGSORT", "TOP_K", "LEAKY_RELU", "TRI", "FILL", "FLASH_ATTN_EXT",
    "FLASH_ATTN_BACK", "SSM_CONV", "SSM_SCAN", "WIN_PART", "WIN_UNPART", "GET_REL_POS", "ADD_REL_POS",
    "RWKV_WKV6", "GATED_LINEAR_ATTN", "RWKV_WKV7", "SOLVE_TRI", "GATED_DELTA_NET", "LIGHTNING_INDEXER",
    "DSV4_HC_COMB", "DSV4_HC_PRE", "DSV4_HC_POST", "TOP_K_MASK", "UNARY", "MAP_CUSTOM1", "MAP_CUSTOM2",
    "MAP_CUSTOM3", "CUSTOM", "CROSS_ENTROPY_LOSS", "CROSS_ENTROPY_LOSS_BACK", "OPT_STEP_ADAMW",
    "OPT_STEP_SGD", "GLU", "SLEEP", "BLOCK_SCORES",
};
// Written out by hand so that both sides are pinned to it: a static_assert ties it to the length
// of kOpNames, and a runtime check ties it to DADE_OP_COUNT.
static const int    kOpCount       = 101;
// Counts distinct symbols: 101 operators with one shared pair give 100. A new operator with a
// symbol of its own raises this by one together with kOpCount; one that reuses a symbol raises
// kOpCount alone.
static const size_t kOpSymbolCount = 100; // MUL_MAT and OUT_PROD share "X*Y"
// numbers other code of the build relies on
static const struct { const char * name; int number; } kOpNumbers[] = {
    { "UNARY", 89 }, { "GLU", 98 }, { "SLEEP", 99 },
};
// names of other builds' tables that this one lacks
static const char * const kOpsAbsent[] = { "ADD1", "DIAG_MASK_INF", "MUL_MAT_PACK4", "ROPE_APPLY" };
// symbols of the operators particular to this table
static const struct { const char * name; const char * symbol; } kOpSymbols[] = {
    { "TOP_K_MASK", "top_k_mask(mask, top_k, score, blocks, extra)" },
    { "SLEEP",      "sleep(x)" },
    { "BLOCK_SCORES", "block_scores(q, k, slots, mask)" },
};
// Indexed by dade_unary_op, the value a UNARY node keeps in parameter slot 0, so the order here
// matters as much as the names.
static const char * const kUnaryNames[] = {
    "ABS", "SGN", "NEG", "STEP", "TANH", "ELU", "RELU", "SIGMOID", "GELU", "GELU_QUICK", "SILU",
    "HARDSWISH", "HARDSIGMOID", "EXP", "EXPM1", "SOFTPLUS", "GELU_ERF", "XIELU", "FLOOR", "CEIL", "ROUND",
    "TRUNC",
};
// Indexed by dade_glu_op in the same way. FamilyNames compares the table's length with the enum's
// count before it reads an entry.
static const char * const kGluNames[] = { "REGLU", "GEGLU", "SWIGLU", "SWIGLU_OAI", "GEGLU_ERF", "GEGLU_QUICK",
                                          "SWIGLU_CLAMP" };
#endif

TEST(CoreOps, OperatorNamesInOrder) {
    static_assert(sizeof(kOpNames) / sizeof(kOpNames[0]) == kOpCount, "one name per operator");
    // ASSERT rather than EXPECT, because the loops below index kOpNames up to DADE_OP_COUNT. If
    // the enum were longer than the table, going on would read past the table's end.
    ASSERT_EQ(DADE_OP_COUNT, kOpCount);
    // The set drops repeated symbols, so its final size shows whether two operators have come to
    // share one by accident, for instance after a copied table row.
    std::set<std::string> symbols;
    for (int i = 0; i < DADE_OP_COUNT; i++) {
        EXPECT_STREQ(dade_op_name((dade_op) i), kOpNames[i]) << i;
        // Has to stop the test on null: strlen and the std::string built for the set both need a
        // real string.
        ASSERT_NE(dade_op_symbol((dade_op) i), nullptr);
        EXPECT_GT(strlen(dade_op_symbol((dade_op) i)), 0u);
        symbols.insert(dade_op_symbol((dade_op) i));
    }
    EXPECT_EQ(symbols.size(), kOpSymbolCount);
    for (const auto & n : kOpNumbers) {
        // Keeps the lookup on the next line inside the enum when a number in kOpNumbers is stale.
        ASSERT_LT(n.number, DADE_OP_COUNT) << n.name;
        EXPECT_STREQ(dade_op_name((dade_op) n.number), n.name) << n.number;
    }
    for (const char * gone : kOpsAbsent) {
        for (int i = 0; i < DADE_OP_COUNT; i++) {
            EXPECT_STRNE(dade_op_name((dade_op) i), gone) << i;
        }
    }
}

// The operator of a name, or DADE_OP_COUNT.
static dade_op op_by_name(const char * name) {
    // A linear search by exact, case-sensitive name. A miss yields DADE_OP_COUNT, which is not an
    // operator, so a caller must test for it before using the result, as OperatorSymbols does.
    for (int i = 0; i < DADE_OP_COUNT; i++) {
        if (strcmp(dade_op_name((dade_op) i), name) == 0) {
            return (dade_op) i;
        }
    }
    return DADE_OP_COUNT;
}

TEST(CoreOps, OperatorSymbols) {
    struct Case { dade_op op; const char * symbol; };
    // These expectations stand outside the replaceable tables, so they must hold for each build
    // that compiles this test. Symbols tied to one build belong in kOpSymbols. The doubled
    // backslash in the SET and CPY entries is C escaping; the symbol itself holds a single
    // backslash before the '>'.
    const Case cases[] = {
        { DADE_OP_NONE,            "none" },
        { DADE_OP_ACC,             "view(x,nb,offset)+=y->x" },
        { DADE_OP_SQRT,            "\xe2\x88\x9a" "x" },
        { DADE_OP_SUM,             "\xce\xa3" "x" },
        { DADE_OP_SUM_ROWS,        "\xce\xa3" "x_k" },
        { DADE_OP_MEAN,            "\xce\xa3" "x/n" },
        { DADE_OP_MUL_MAT,         "X*Y" },
        { DADE_OP_OUT_PROD,        "X*Y" },
        { DADE_OP_SET,             "y-\\>view(x)" },
        { DADE_OP_CPY,             "x-\\>y" },
        { DADE_OP_SOLVE_TRI,       "A X = B, A triangular, solve X" },
        { DADE_OP_ARANGE,          "arange(start, stop, step)" },
        { DADE_OP_RWKV_WKV7,       "rwkv_wkv7(r, w, k, v, a, b, s)" },
        { DADE_OP_OPT_STEP_ADAMW,  "adamw(x)" },
    };
    for (const Case & c : cases) {
        EXPECT_STREQ(dade_op_symbol(c.op), c.symbol) << dade_op_name(c.op);
    }
    for (const auto & c : kOpSymbols) {
        // Looked up by name because the operator's number, and even its presence, depends on the
        // table in use. Naming the enumerator here would fail to compile in a build that lacks it.
        const dade_op op = op_by_name(c.name);
        ASSERT_NE(op, DADE_OP_COUNT) << c.name;
        EXPECT_STREQ(dade_op_symbol(op), c.symbol) << c.name;
    }
}

TEST(CoreOps, FamilyNames) {
    // Both lengths are checked before either loop, as a count larger than its table would make the
    // loops read beyond it.
    ASSERT_EQ(DADE_UNARY_OP_COUNT, (int) (sizeof(kUnaryNames) / sizeof(kUnaryNames[0])));
    ASSERT_EQ(DADE_GLU_OP_COUNT, (int) (sizeof(kGluNames) / sizeof(kGluNames[0])));
    for (int i = 0; i < DADE_UNARY_OP_COUNT; i++) {
        EXPECT_STREQ(dade_unary_op_name((dade_unary_op) i), kUnaryNames[i]);
    }
    for (int i = 0; i < DADE_GLU_OP_COUNT; i++) {
        EXPECT_STREQ(dade_glu_op_name((dade_glu_op) i), kGluNames[i]);
    }
}

TEST(CoreOps, DescriptionOfANode) {
    Ctx ctx(1 << 16, true);
    dade_tensor * t = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);

    // The node is edited by hand instead of being built by a constructor, so the test depends only
    // on the op field and slot 0. For UNARY and GLU the description is the family member named by
    // that slot, not the operator's own name.
    t->op = DADE_OP_UNARY;
    dade_set_op_params_i32(t, 0, DADE_UNARY_OP_SILU);
    EXPECT_STREQ(dade_op_desc(t), "SILU");
    EXPECT_EQ(dade_get_unary_op(t), DADE_UNARY_OP_SILU);

    t->op = DADE_OP_GLU;
    dade_set_op_params_i32(t, 0, DADE_GLU_OP_SWIGLU);
    EXPECT_STREQ(dade_op_desc(t), "SWIGLU");
    EXPECT_EQ(dade_get_glu_op(t), DADE_GLU_OP_SWIGLU);

    // Slot 0 still holds the SWIGLU value from the step above. The expected "MUL_MAT" shows that
    // the slot is ignored for an operator outside the two families.
    t->op = DADE_OP_MUL_MAT;
    EXPECT_STREQ(dade_op_desc(t), "MUL_MAT");
}

TEST(CoreOpsDeathTest, FamilyMemberOfAnotherOperatorAborts) {
    // The statement runs in a child process, so the context is created inside it and the abort
    // leaves the parent test running. Slot 0 is not set here: the getter has to reject the
    // operator whatever the slot holds.
    EXPECT_DEATH(
        {
            Ctx ctx(1 << 16, true);
            dade_tensor * t = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
            t->op = DADE_OP_GLU;
            dade_get_unary_op(t);
        },
        core_assert_re("tensor->op == DADE_OP_UNARY"));
    EXPECT_DEATH(
        {
            Ctx ctx(1 << 16, true);
            dade_tensor * t = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
            t->op = DADE_OP_UNARY;
            dade_get_glu_op(t);
        },
        core_assert_re("tensor->op == DADE_OP_GLU"));
}

TEST(CoreOps, ParameterSlots) {
    Ctx ctx(1 << 16, true);
    dade_tensor * t = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    // The index counts 32-bit slots, not bytes. Floats and integers share the same storage, and 15
    // is the last of the 16 slots.
    dade_set_op_params_f32(t, 3, -1.5f);
    dade_set_op_params_i32(t, 15, -7);
    // Read as an integer, -1.5f is sign bit 1, exponent 127 and fraction .5, which gives
    // 0xBFC00000. A setter that converted the value instead of copying its bits would store -1
    // here.
    EXPECT_EQ((uint32_t) t->op_params[3], 0xBFC00000u); // the float's bits
    EXPECT_EQ(dade_get_op_params_f32(t, 3), -1.5f);
    EXPECT_EQ(dade_get_op_params_i32(t, 15), -7);

    const int32_t block[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
    // The size is in bytes: 16 values of 4 bytes make 64, which overwrites all the slots,
    // including the two set above.
    dade_set_op_params(t, block, sizeof(block));
    EXPECT_EQ(memcmp(t->op_params, block, sizeof(block)), 0);
    const int32_t two[2] = { 42, 43 };
    // Copies 8 bytes, so slots 0 and 1 become 42 and 43 while slot 2 keeps the 3 from the full
    // block.
    dade_set_op_params(t, two, sizeof(two));
    EXPECT_EQ(t->op_params[1], 43);
    EXPECT_EQ(t->op_params[2], 3); // slots behind the copied bytes are left alone
}

TEST(CoreOpsDeathTest, ParameterBlockForNoTensorAborts) {
    const int32_t v = 1;
    // This check sits in a header, not in the source file that core_assert_re stands for, so the
    // pattern names the file explicitly.
    EXPECT_DEATH(dade_set_op_params(nullptr, &v, sizeof(v)), assert_re("dade/src/dade-impl.h", "tensor != NULL"));
}

// ---------------------------------------------------------------------------

namespace {

using BinaryFn = dade_tensor * (*)(dade_context *, dade_tensor *, dade_tensor *);

// One constructor under test with the operator it must record. The inplace field selects which
// expectations BinaryNodes applies to the name, the view, the data pointer and the memory used.
struct BinaryForm {
    const char * name;
    BinaryFn     fn;
    dade_op      op;
    bool         inplace;
};

// Both forms of an operation record the same operator; an in-place node differs only by being a
// view of its first operand. A new element-wise constructor added here is covered by BinaryNodes
// and by the tiling death test.
const BinaryForm kBinaryForms[] = {
    { "add",         dade_add,         DADE_OP_ADD, false },
    { "add_inplace", dade_add_inplace, DADE_OP_ADD, true },
    { "sub",         dade_sub,         DADE_OP_SUB, false },
    { "sub_inplace", dade_sub_inplace, DADE_OP_SUB, true },
    { "mul",         dade_mul,         DADE_OP_MUL, false },
    { "mul_inplace", dade_mul_inplace, DADE_OP_MUL, true },
    { "div",         dade_div,         DADE_OP_DIV, false },
    { "div_inplace", dade_div_inplace, DADE_OP_DIV, true },
};

} // namespace

TEST(CoreOps, BinaryNodes) {
    for (const BinaryForm & f : kBinaryForms) {
        SCOPED_TRACE(f.name);
        // A fresh context for each form, this time with tensor data, since the data pointers and
        // the memory used are compared below.
        Ctx ctx(1 << 16);
        dade_tensor * a = dade_set_name(dade_new_tensor_2d(ctx, DADE_TYPE_F32, 4, 3), "a");
        dade_tensor * b = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 4, 1);
        // Set on the operand so that the later flags check can tell a result that starts at 0 from
        // one that copies its source's flags.
        a->flags = DADE_TENSOR_FLAG_PARAM;
        // Must be read after both operands exist and before the constructor runs, so that the
        // difference is the cost of the result alone.
        const size_t used = dade_used_mem(ctx);

        dade_tensor * r = f.fn(ctx, a, b);
        EXPECT_EQ(r->op, f.op);
        EXPECT_EQ(r->type, DADE_TYPE_F32);
        EXPECT_TRUE(dade_are_same_shape(r, a));
        EXPECT_EQ(r->src[0], a);
        EXPECT_EQ(r->src[1], b);
        for (int i = 2; i < DADE_MAX_SRC; i++) {
            EXPECT_EQ(r->src[i], nullptr);
        }
        // For these operators even the in-place forms leave all slots at zero. ACC differs: it
        // records the in-place choice in slot 4.
        for (int i = 0; i < 16; i++) {
            EXPECT_EQ(r->op_params[i], 0);
        }
        EXPECT_EQ(r->flags, 0); // constructors set no flags
        if (f.inplace) {
            EXPECT_STREQ(r->name, "a (view)");
            EXPECT_EQ(r->view_src, a);
            EXPECT_EQ(r->data, a->data);
            // A view pays for its record only, as it uses the data of a. The plain form adds its
            // own data: 4 * 3 floats of 4 bytes, 48 bytes.
            EXPECT_EQ(dade_used_mem(ctx) - used, dade_tensor_overhead());
        } else {
            EXPECT_STREQ(r->name, "");
            EXPECT_EQ(r->view_src, nullptr);
            EXPECT_NE(r->data, a->data);
            EXPECT_EQ(dade_used_mem(ctx) - used, dade_tensor_overhead() + 48);
        }

        // a single value is tiled over everything; an empty pair is accepted
        dade_tensor * s = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 1, 1, 1, 1);
        EXPECT_EQ(f.fn(ctx, a, s)->src[1], s);
        dade_tensor * e1 = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 0, 3);
        dade_tensor * e2 = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 0, 1);
        EXPECT_TRUE(dade_is_empty(f.fn(ctx, e1, e2)));
    }
}

TEST(CoreOps, InplaceOnAViewSharesTheOwner) {
    Ctx ctx(1 << 16);
    dade_tensor * base = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 32);
    const int64_t ne[1] = { 8 };
    // The view covers 8 floats from byte 16 of base, that is elements 4 to 11 of 32.
    dade_tensor * v = dade_new_tensor_impl(ctx, DADE_TYPE_F32, 1, ne, nullptr, base, 16);
    dade_set_name(v, "part");
    dade_tensor * b = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 1);

    dade_tensor * r = dade_mul_inplace(ctx, v, b);
    EXPECT_STREQ(r->name, "part (view)");
    // A view of a view points at the tensor that owns the data, with the offset counted from
    // there, so no chain of views builds up. The operand passed in, v, is still what src[0] and
    // the name refer to.
    EXPECT_EQ(r->view_src, base);
    EXPECT_EQ(r->view_offs, 16u);
    EXPECT_EQ(r->data, v->data);
    EXPECT_EQ(r->src[0], v);
}

TEST(CoreOps, RecordsOnlyResultsHaveNoData) {
    Ctx ctx(1 << 16, true);
    dade_tensor * a = dade_new_tensor_2d(ctx, DADE_TYPE_F16, 8, 2);
    // The same tensor may serve as both operands. The result takes the operands' F16 type, so a
    // row of 8 values is 16 bytes.
    dade_tensor * r = dade_add(ctx, a, a);
    EXPECT_EQ(r->data, nullptr);
    EXPECT_EQ(r->type, DADE_TYPE_F16);
    EXPECT_EQ(r->nb[1], 16u);
}

TEST(CoreOpsDeathTest, BinaryShapesThatDoNotTileAbort) {
    for (const BinaryForm & f : kBinaryForms) {
        // 3 does not divide 4, so b cannot be tiled along the first dimension, although its single
        // row would fit the second.
        EXPECT_DEATH(
            {
                Ctx ctx(1 << 16, true);
                f.fn(ctx, dade_new_tensor_2d(ctx, DADE_TYPE_F32, 4, 3), dade_new_tensor_2d(ctx, DADE_TYPE_F32, 3, 1));
            },
            core_assert_re("dade_can_repeat(b, a)"))
            << f.name;
        // A zero extent cannot fill a non-empty a. BinaryNodes shows the other side of the rule:
        // an empty b is accepted when a is empty too.
        EXPECT_DEATH(
            {
                Ctx ctx(1 << 16, true);
                f.fn(ctx, dade_new_tensor_2d(ctx, DADE_TYPE_F32, 4, 3), dade_new_tensor_2d(ctx, DADE_TYPE_F32, 0, 3));
            },
            core_assert_re("dade_can_repeat(b, a)"))
            << f.name;
    }
}

TEST(CoreOps, AddCast) {
    Ctx ctx(1 << 16, true);
    dade_tensor * a = dade_new_tensor_2d(ctx, DADE_TYPE_Q4_0, 64, 4);
    dade_tensor * b = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 64, 1);
    // The result has the shape of a but the type passed in, so the quantized 64 x 4 operand gives
    // rows of 64 floats, 256 bytes each.
    dade_tensor * r = dade_add_cast(ctx, a, b, DADE_TYPE_F32);
    EXPECT_EQ(r->op, DADE_OP_ADD);
    EXPECT_EQ(r->type, DADE_TYPE_F32);
    EXPECT_EQ(r->ne[0], 64);
    EXPECT_EQ(r->ne[1], 4);
    EXPECT_EQ(r->nb[1], 256u);
    EXPECT_EQ(r->src[0], a);
    EXPECT_EQ(r->src[1], b);
    EXPECT_EQ(r->view_src, nullptr);

    // The first operand may also be one of the two half-precision types. The requested type
    // decides the result, even where it differs from the operand's, as with BF16 to F16.
    for (dade_type t : { DADE_TYPE_F16, DADE_TYPE_BF16 }) {
        dade_tensor * h = dade_new_tensor_2d(ctx, t, 64, 4);
        EXPECT_EQ(dade_add_cast(ctx, h, b, DADE_TYPE_F16)->type, DADE_TYPE_F16);
    }
}

TEST(CoreOpsDeathTest, AddCastChecks) {
    // Here b would tile a without trouble, so only the type of a, plain F32, can trigger the
    // abort.
    EXPECT_DEATH(
        {
            Ctx ctx(1 << 16, true);
            dade_add_cast(ctx, dade_new_tensor_2d(ctx, DADE_TYPE_F32, 64, 4), dade_new_tensor_2d(ctx, DADE_TYPE_F32, 64, 1),
                          DADE_TYPE_F32);
        },
        core_assert_re("dade_is_quantized(a->type) || a->type == DADE_TYPE_F16 || a->type == DADE_TYPE_BF16"));
    // whole rows only, although plain tiling would accept {1, 4}
    EXPECT_DEATH(
        {
            Ctx ctx(1 << 16, true);
            dade_add_cast(ctx, dade_new_tensor_2d(ctx, DADE_TYPE_Q4_0, 64, 4), dade_new_tensor_2d(ctx, DADE_TYPE_F32, 1, 4),
                          DADE_TYPE_F32);
        },
        core_assert_re("dade_can_repeat_rows(b, a)"));
}

TEST(CoreOps, AddId) {
    Ctx ctx(1 << 16, true);
    dade_tensor * a = dade_new_tensor_3d(ctx, DADE_TYPE_F32, 16, 4, 3);
    dade_tensor * b = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 16, 8);
    // One index for each row of a: 4 rows in each of 3 layers. The 8 rows of b need not match any
    // extent of a; only the row length of 16 has to agree.
    dade_tensor * ids = dade_new_tensor_2d(ctx, DADE_TYPE_I32, 4, 3);
    dade_tensor * r = dade_add_id(ctx, a, b, ids);
    EXPECT_EQ(r->op, DADE_OP_ADD_ID);
    EXPECT_TRUE(dade_are_same_shape(r, a));
    EXPECT_EQ(r->src[0], a);
    EXPECT_EQ(r->src[1], b);
    EXPECT_EQ(r->src[2], ids);
    EXPECT_EQ(r->view_src, nullptr);
}

TEST(CoreOpsDeathTest, AddIdChecksInOrder) {
    struct Case { int64_t b0, ids0, ids1; dade_type ids_type; const char * cond; };
    // The I64 type is wrong in all four cases, so the first three pass only while the type is
    // checked last. Each of those also breaks one shape rule and keeps the ones before it: with
    // ids0 = 5, for example, b0 = 16 gets past the first check. Reordering the checks in
    // dade_add_id changes which condition is reported and fails this test.
    const Case cases[] = {
        { 15, 4, 3, DADE_TYPE_I64, "a->ne[0] == b->ne[0]" },
        { 16, 5, 3, DADE_TYPE_I64, "a->ne[1] == ids->ne[0]" },
        { 16, 4, 2, DADE_TYPE_I64, "a->ne[2] == ids->ne[1]" },
        { 16, 4, 3, DADE_TYPE_I64, "ids->type == DADE_TYPE_I32" },
    };
    for (const Case & c : cases) {
        EXPECT_DEATH(
            {
                Ctx ctx(1 << 16, true);
                dade_add_id(ctx, dade_new_tensor_3d(ctx, DADE_TYPE_F32, 16, 4, 3),
                            dade_new_tensor_2d(ctx, DADE_TYPE_F32, c.b0, 8),
                            dade_new_tensor_2d(ctx, c.ids_type, c.ids0, c.ids1));
            },
            core_assert_re(c.cond));
    }
}

TEST(CoreOps, AccParameterSlots) {
    Ctx ctx(1 << 16);
    dade_tensor * a = dade_set_name(dade_new_tensor_2d(ctx, DADE_TYPE_F32, 8, 4), "a");
    dade_tensor * b = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 2, 2);

    // The four numbers are three strides and an offset, all in bytes. A row of a is 8 * 4 = 32
    // bytes and the whole tensor 4 * 32 = 128.
    dade_tensor * r = dade_acc(ctx, a, b, 32, 128, 128, 8);
    EXPECT_EQ(r->op, DADE_OP_ACC);
    EXPECT_EQ(r->type, DADE_TYPE_F32);
    EXPECT_EQ(r->view_src, nullptr);
    EXPECT_EQ(r->src[0], a);
    EXPECT_EQ(r->src[1], b);
    // Slots 0 to 3 hold the strides and the offset in argument order, and slot 4 is the in-place
    // mark, 0 here. The entries not written out are zero-initialized, so memcmp also proves that
    // slots 5 to 15 are clear.
    const int32_t expected[16] = { 32, 128, 128, 8, 0 };
    EXPECT_EQ(memcmp(r->op_params, expected, sizeof(expected)), 0);

    // The offset of 64 is two rows of 32 bytes. Besides being a view of a, the result carries a 1
    // in slot 4.
    dade_tensor * ri = dade_acc_inplace(ctx, a, b, 32, 128, 128, 64);
    EXPECT_EQ(ri->view_src, a);
    EXPECT_STREQ(ri->name, "a (view)");
    EXPECT_EQ(ri->op_params[3], 64);
    EXPECT_EQ(ri->op_params[4], 1);
    for (int i = 5; i < 16; i++) {
        EXPECT_EQ(ri->op_params[i], 0);
    }
}

TEST(CoreOpsDeathTest, AccChecks) {
    // The lambdas capture nothing, so they convert to plain function pointers and each case can
    // build its own operands inside the child process.
    struct Case { const char * cond; void (*make)(dade_context *); };
    const Case cases[] = {
        { "dade_nelements(b) <= dade_nelements(a)",
          [](dade_context * c) {
              dade_acc(c, dade_new_tensor_1d(c, DADE_TYPE_F32, 4), dade_new_tensor_1d(c, DADE_TYPE_F32, 5), 16, 16, 16, 0);
          } },
        { "dade_is_contiguous(a)",
          [](dade_context * c) {
              dade_tensor * a = dade_new_tensor_2d(c, DADE_TYPE_F32, 4, 3);
              // Swapping extents and strides by hand turns a into a transposed layout without
              // adding a node: extents {3, 4} with strides {16, 4}. It still has 12 elements, so
              // the size check passes and contiguity is the rule that fails.
              std::swap(a->ne[0], a->ne[1]);
              std::swap(a->nb[0], a->nb[1]);
              dade_acc(c, a, dade_new_tensor_1d(c, DADE_TYPE_F32, 2), 16, 16, 16, 0);
          } },
        { "a->type == DADE_TYPE_F32",
          [](dade_context * c) {
              dade_acc(c, dade_new_tensor_1d(c, DADE_TYPE_F16, 4), dade_new_tensor_1d(c, DADE_TYPE_F32, 2), 8, 8, 8, 0);
          } },
        { "b->type == DADE_TYPE_F32",
          [](dade_context * c) {
              dade_acc(c, dade_new_tensor_1d(c, DADE_TYPE_F32, 4), dade_new_tensor_1d(c, DADE_TYPE_F16, 2), 16, 16, 16, 0);
          } },
        { "offset < (size_t)(1 << 30)",
          [](dade_context * c) {
              // The limit is exclusive, so exactly 1 << 30 must already abort. The offset ends up
              // in a 32-bit signed slot, and the limit keeps it within that range.
              dade_acc(c, dade_new_tensor_1d(c, DADE_TYPE_F32, 4), dade_new_tensor_1d(c, DADE_TYPE_F32, 2), 16, 16, 16,
                       (size_t) 1 << 30);
          } },
        { "offset < (size_t)(1 << 30)",
          [](dade_context * c) {
              // The in-place form goes through the same check. The cast comes before the shift
              // because 1 << 31 does not fit in an int.
              dade_acc_inplace(c, dade_new_tensor_1d(c, DADE_TYPE_F32, 4), dade_new_tensor_1d(c, DADE_TYPE_F32, 2), 16,
                               16, 16, (size_t) 1 << 31);
          } },
    };
    for (const Case & k : cases) {
        EXPECT_DEATH(
            {
                Ctx ctx(1 << 16, true);
                k.make(ctx);
            },
            core_assert_re(k.cond));
    }
}

}  // namespace test_core_ops
