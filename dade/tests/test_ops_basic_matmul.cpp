// Records built by the matrix products, and the precision codes and kernel
// hint that builders attach to them afterwards.

#include "test_ops_basic_util.h"

namespace test_ops_basic_matmul {

using namespace ops_basic_test;

// A build with MUL_MAT_PACK4 takes its nodes as well (DADE_TEST_MUL_MAT_PACK4).
#if defined(DADE_TEST_MUL_MAT_PACK4)
static const char * const kSetHintCheck = "a->op == DADE_OP_MUL_MAT || a->op == DADE_OP_MUL_MAT_PACK4";
#else
// The expected text follows the build: DADE_TEST_MUL_MAT_PACK4 must be defined exactly when the
// library's check names the second operator, or the two hint rows look for the wrong condition.
static const char * const kSetHintCheck = "a->op == DADE_OP_MUL_MAT";
#endif

namespace {

// The initialiser is what counts here: it applies the death test settings for this source before
// the tests run.
const bool death_configured = configure_death_tests();

const char * const kFile = "dade/src/dade-ops-matmul.cpp";

// {ne0, ne1} with dimension 0 not dense: the transpose of {ne1, ne0}
dade_tensor * transposed(Env & e, int64_t ne0, int64_t ne1) {
    // For (64, 32) this transposes a {32, 64} tensor with strides {4, 128}. The result has extents
    // {64, 32} but strides {128, 4}, so it passes the shape checks and fails only where the layout
    // matters.
    return dade_transpose(e.ctx, e.t(DADE_TYPE_F32, { ne1, ne0 }));
}

// A node of the attention operator, with two other slots already in use.
dade_tensor * fake_flash_attn(Env & e) {
    // The node is a data tensor whose operator is overwritten by hand, so it has no sources. That
    // is enough for the precision functions, which are tested here only through the operator and
    // the slots. The values in slots 0 and 4 reveal a write to the wrong place.
    dade_tensor * t = e.t(DADE_TYPE_F32, { 64, 8 });
    t->op = DADE_OP_FLASH_ATTN_EXT;
    dade_set_op_params_f32(t, 0, 0.125f);
    dade_set_op_params_i32(t, 4, 77);
    return t;
}

// A product's result is F32 whatever the operand types. For MUL_MAT the extents are ne[1] of a,
// followed by ne[1], ne[2] and ne[3] of b.
std::vector<Row> matmul_rows() {
    return {
        { "mul_mat_f16_f32", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F16, { 64, 32 });
              dade_tensor * b = e.t(DADE_TYPE_F32, { 64, 8 });
              return std::make_pair(dade_mul_mat(e.ctx, a, b),
                                    Expect{ DADE_TYPE_F32, { 32, 8, 1, 1 }, {}, DADE_OP_MUL_MAT, {}, { a, b }, "" });
          } },
        { "mul_mat_batch_broadcast_dim2", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 64, 32, 2 });
              dade_tensor * b = e.t(DADE_TYPE_F32, { 64, 8, 6 });
              // The batch extent of b must be a multiple of that of a: 6 % 2 == 0, so the two
              // matrices of a are reused, and the result takes the 6 from b.
              return std::make_pair(dade_mul_mat(e.ctx, a, b),
                                    Expect{ DADE_TYPE_F32, { 32, 8, 6, 1 }, {}, DADE_OP_MUL_MAT, {}, { a, b }, "" });
          } },
        { "mul_mat_batch_broadcast_dim3", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 16, 4, 1, 2 });
              dade_tensor * b = e.t(DADE_TYPE_F32, { 16, 3, 3, 4 });
              // The multiple rule holds for each batch dimension separately: 3 % 1 and 4 % 2 are
              // both 0.
              return std::make_pair(dade_mul_mat(e.ctx, a, b),
                                    Expect{ DADE_TYPE_F32, { 4, 3, 3, 4 }, {}, DADE_OP_MUL_MAT, {}, { a, b }, "" });
          } },
        { "mul_mat_quantised_weight", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_Q4_0, { 64, 32 });
              dade_tensor * b = e.t(DADE_TYPE_F16, { 64, 1 });
              return std::make_pair(dade_mul_mat(e.ctx, a, b),
                                    Expect{ DADE_TYPE_F32, { 32, 1 }, {}, DADE_OP_MUL_MAT, {}, { a, b }, "" });
          } },
        { "mul_mat_strided_rows_of_a", [](Env & e) {
              // not contiguous, but not transposed: accepted
              dade_tensor * x = e.t(DADE_TYPE_F32, { 16, 8 });
              // Rows of 64 bytes are taken 128 apart, so the view has gaps yet stays dense inside
              // a row. It ends at 3 * 128 + 64 = 448 of 512 bytes.
              dade_tensor * a = dade_view_2d(e.ctx, x, 16, 4, 2 * x->nb[1], 0);
              dade_tensor * b = e.t(DADE_TYPE_F32, { 16, 2 });
              return std::make_pair(dade_mul_mat(e.ctx, a, b),
                                    Expect{ DADE_TYPE_F32, { 4, 2 }, {}, DADE_OP_MUL_MAT, {}, { a, b }, "" });
          } },
        { "mul_mat_id_shared_row", [](Env & e) {
              dade_tensor * as  = e.t(DADE_TYPE_F32, { 64, 128, 8 });
              dade_tensor * b   = e.t(DADE_TYPE_F32, { 64, 1, 5 });
              dade_tensor * ids = e.t(DADE_TYPE_I32, { 2, 5 });
              // ids selects 2 matrices for each of 5 tokens, and b offers one row per token, which
              // both selections share since 2 % 1 == 0. The result is ne[1] of as, then ne[0] of
              // ids, then the token count.
              return std::make_pair(dade_mul_mat_id(e.ctx, as, b, ids),
                  Expect{ DADE_TYPE_F32, { 128, 2, 5, 1 }, {}, DADE_OP_MUL_MAT_ID, {}, { as, b, ids }, "" });
          } },
        { "mul_mat_id_row_per_expert", [](Env & e) {
              dade_tensor * as  = e.t(DADE_TYPE_Q8_0, { 64, 16, 8 });
              dade_tensor * b   = e.t(DADE_TYPE_F32, { 64, 2, 3 });
              dade_tensor * ids = e.t(DADE_TYPE_I32, { 4, 3 });
              // Here b has 2 rows per token for 4 ids, allowed because 4 % 2 == 0. The second
              // extent of the result is the 4 from ids, not the 2 from b.
              return std::make_pair(dade_mul_mat_id(e.ctx, as, b, ids),
                  Expect{ DADE_TYPE_F32, { 16, 4, 3, 1 }, {}, DADE_OP_MUL_MAT_ID, {}, { as, b, ids }, "" });
          } },
        { "out_prod_16x4_10x4", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 16, 4 });
              dade_tensor * b = e.t(DADE_TYPE_F32, { 10, 4 });
              // The outer product matches the operands on ne[1], 4 in both, and yields ne[0] of a
              // by ne[0] of b. MUL_MAT matches on ne[0] instead.
              return std::make_pair(dade_out_prod(e.ctx, a, b),
                                    Expect{ DADE_TYPE_F32, { 16, 10, 1, 1 }, {}, DADE_OP_OUT_PROD, {}, { a, b }, "" });
          } },
        { "out_prod_batch", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F16, { 16, 4, 2 });
              dade_tensor * b = e.t(DADE_TYPE_F32, { 10, 4, 6, 1 });
              return std::make_pair(dade_out_prod(e.ctx, a, b),
                                    Expect{ DADE_TYPE_F32, { 16, 10, 6, 1 }, {}, DADE_OP_OUT_PROD, {}, { a, b }, "" });
          } },
        // settings written into finished nodes
        { "mul_mat_prec_acc_10", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F16, { 64, 32 });
              dade_tensor * b = e.t(DADE_TYPE_F32, { 64, 8 });
              dade_tensor * r = dade_mul_mat(e.ctx, a, b);
              // The accumulation code for F32 is 10 and goes to slot 0. A failed EXPECT in a
              // builder marks the test but lets it go on, so the record is still compared
              // afterwards.
              EXPECT_TRUE(dade_prec_set_acc(r, DADE_PREC_F32));
              return std::make_pair(r, Expect{ DADE_TYPE_F32, { 32, 8 }, {}, DADE_OP_MUL_MAT, { 10 }, { a, b }, "" });
          } },
        { "mul_mat_all_three_settings", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F16, { 64, 64 });
              dade_tensor * b = e.t(DADE_TYPE_F32, { 64, 8 });
              dade_tensor * r = dade_mul_mat(e.ctx, a, b);
              // The three setters share the parameter array without overlapping: accumulation in
              // slot 0 (15), hint in slot 1 (1), source precision in slot 3 (30). Slot 2 must stay
              // 0.
              EXPECT_TRUE(dade_prec_set_src(r, DADE_PREC_BF16, 1));
              EXPECT_TRUE(dade_prec_set_acc(r, DADE_PREC_Q8_K));
              dade_mul_mat_set_hint(r, DADE_MUL_MAT_HINT_HADAMARD);
              return std::make_pair(r, Expect{ DADE_TYPE_F32, { 64, 8 }, {}, DADE_OP_MUL_MAT, { 15, 1, 0, 30 },
                                               { a, b }, "" });
          } },
        { "mul_mat_id_prec_src_30", [](Env & e) {
              dade_tensor * as  = e.t(DADE_TYPE_F32, { 64, 128, 8 });
              dade_tensor * b   = e.t(DADE_TYPE_F32, { 64, 1, 5 });
              dade_tensor * ids = e.t(DADE_TYPE_I32, { 2, 5 });
              dade_tensor * r   = dade_mul_mat_id(e.ctx, as, b, ids);
              EXPECT_TRUE(dade_prec_set_src(r, DADE_PREC_BF16, 1));
              // Only source 1 has a precision. Asking for source 0 returns false and must leave
              // the 30 already in slot 3 alone.
              EXPECT_FALSE(dade_prec_set_src(r, DADE_PREC_F32, 0));
              return std::make_pair(r, Expect{ DADE_TYPE_F32, { 128, 2, 5 }, {}, DADE_OP_MUL_MAT_ID, { 0, 0, 0, 30 },
                                               { as, b, ids }, "" });
          } },
        { "add_ignores_precision", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 4, 3 });
              dade_tensor * b = e.t(DADE_TYPE_F32, { 4, 1 });
              dade_tensor * r = dade_add(e.ctx, a, b);
              // An operator without precision settings answers false, and its slots must stay 0,
              // because for other operators the same slots carry other meanings.
              EXPECT_FALSE(dade_prec_set_acc(r, DADE_PREC_F32));
              EXPECT_FALSE(dade_prec_set_src(r, DADE_PREC_F32, 1));
              return std::make_pair(r, Expect{ DADE_TYPE_F32, { 4, 3 }, {}, DADE_OP_ADD, {}, { a, b }, "" });
          } },
        { "out_prod_ignores_precision", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 16, 4 });
              dade_tensor * b = e.t(DADE_TYPE_F32, { 10, 4 });
              dade_tensor * r = dade_out_prod(e.ctx, a, b);
              // OUT_PROD is a matrix product as well, yet it takes neither setting; only the
              // return value tells the caller that the request was dropped.
              EXPECT_FALSE(dade_prec_set_acc(r, DADE_PREC_F32));
              EXPECT_FALSE(dade_prec_set_src(r, DADE_PREC_F32, 1));
              return std::make_pair(r, Expect{ DADE_TYPE_F32, { 16, 10 }, {}, DADE_OP_OUT_PROD, {}, { a, b }, "" });
          } },
    };
}

// Each call breaks the rule whose condition text it names. Checks made earlier must be satisfied
// by the operands, so changing an extent here can make a row stop at another check.
std::vector<DeathRow> matmul_death_rows() {
    auto f32 = [](Env & e, std::vector<int64_t> ne) { return e.t(DADE_TYPE_F32, ne); };
    auto i32 = [](Env & e, std::vector<int64_t> ne) { return e.t(DADE_TYPE_I32, ne); };
    return {
        { "mul_mat_batch_not_multiple", [=](Env & e) {
              // 3 % 2 leaves 1, so the two matrices of a cannot be spread evenly over the three of
              // b.
              dade_mul_mat(e.ctx, f32(e, { 64, 32, 2 }), f32(e, { 64, 8, 3 }));
          }, kFile, "dade_can_mul_mat(a, b)" },
        { "mul_mat_inner_mismatch", [=](Env & e) {
              dade_mul_mat(e.ctx, f32(e, { 64, 32 }), f32(e, { 32, 8 }));
          }, kFile, "dade_can_mul_mat(a, b)" },
        { "mul_mat_dim3_not_multiple", [=](Env & e) {
              dade_mul_mat(e.ctx, f32(e, { 8, 2, 1, 2 }), f32(e, { 8, 2, 1, 3 }));
          }, kFile, "dade_can_mul_mat(a, b)" },
        { "mul_mat_transposed_a", [=](Env & e) {
              // The extents {64, 32} and {64, 8} are compatible, so dade_can_mul_mat holds and the
              // call gets as far as the layout check.
              dade_mul_mat(e.ctx, transposed(e, 64, 32), f32(e, { 64, 8 }));
          }, kFile, "!dade_is_transposed(a)" },
        { "mul_mat_id_transposed_as", [=](Env & e) {
              // This call breaks two rules, a transposed as and I64 ids. Expecting the first text
              // fixes the order: layout is checked before the index type.
              dade_mul_mat_id(e.ctx, transposed(e, 64, 32), f32(e, { 64, 1, 5 }), e.t(DADE_TYPE_I64, { 2, 5 }));
          }, kFile, "!dade_is_transposed(as)" },
        { "mul_mat_id_ids_i64", [=](Env & e) {
              dade_mul_mat_id(e.ctx, f32(e, { 64, 128, 8 }), f32(e, { 64, 1, 5 }), e.t(DADE_TYPE_I64, { 2, 5 }));
          }, kFile, "ids->type == DADE_TYPE_I32" },
        { "mul_mat_id_as_4d", [=](Env & e) {
              dade_mul_mat_id(e.ctx, f32(e, { 64, 16, 8, 2 }), f32(e, { 64, 1, 5 }), i32(e, { 2, 5 }));
          }, kFile, "as->ne[3] == 1" },
        { "mul_mat_id_b_4d", [=](Env & e) {
              dade_mul_mat_id(e.ctx, f32(e, { 64, 16, 8 }), f32(e, { 64, 1, 5, 2 }), i32(e, { 2, 5 }));
          }, kFile, "b->ne[3] == 1" },
        { "mul_mat_id_ids_3d", [=](Env & e) {
              dade_mul_mat_id(e.ctx, f32(e, { 64, 16, 8 }), f32(e, { 64, 1, 5 }), i32(e, { 2, 5, 2 }));
          }, kFile, "ids->ne[2] == 1 && ids->ne[3] == 1" },
        { "mul_mat_id_tokens_mismatch", [=](Env & e) {
              dade_mul_mat_id(e.ctx, f32(e, { 64, 16, 8 }), f32(e, { 64, 1, 5 }), i32(e, { 2, 4 }));
          }, kFile, "ids->ne[1] == b->ne[2]" },
        { "mul_mat_id_inner_mismatch", [=](Env & e) {
              dade_mul_mat_id(e.ctx, f32(e, { 64, 16, 8 }), f32(e, { 32, 1, 5 }), i32(e, { 2, 5 }));
          }, kFile, "as->ne[0] == b->ne[0]" },
        { "mul_mat_id_rows_not_divisor", [=](Env & e) {
              // 2 % 3 is 2, so the two ids of a token cannot be matched to three rows of b. The
              // token counts and inner extents agree and are not what fails.
              dade_mul_mat_id(e.ctx, f32(e, { 64, 128, 8 }), f32(e, { 64, 3, 5 }), i32(e, { 2, 5 }));
          }, kFile, "ids->ne[0] % b->ne[1] == 0" },
        { "out_prod_shape", [=](Env & e) {
              dade_out_prod(e.ctx, f32(e, { 16, 4 }), f32(e, { 10, 5 }));
          }, kFile, "dade_can_out_prod(a, b)" },
        { "out_prod_batch_not_multiple", [=](Env & e) {
              // The rows agree on ne[1] = 4, but 6 % 4 leaves 2, so the batch rule is the one at
              // fault.
              dade_out_prod(e.ctx, f32(e, { 16, 4, 4 }), f32(e, { 10, 4, 6 }));
          }, kFile, "dade_can_out_prod(a, b)" },
        { "out_prod_transposed_a", [=](Env & e) {
              dade_out_prod(e.ctx, transposed(e, 16, 4), f32(e, { 10, 4 }));
          }, kFile, "!dade_is_transposed(a)" },
        { "prec_set_src_index_10", [=](Env & e) {
              // Indices run from 0 to 9. 10 is the first one out of range, while 9 is accepted by
              // the getter in the test further down.
              dade_prec_set_src(dade_mul_mat(e.ctx, f32(e, { 8, 2 }), f32(e, { 8, 2 })), DADE_PREC_F32, 10);
          }, kFile, "idx >= 0 && idx < DADE_MAX_SRC" },
        { "prec_set_src_index_negative", [=](Env & e) {
              dade_prec_set_src(dade_mul_mat(e.ctx, f32(e, { 8, 2 }), f32(e, { 8, 2 })), DADE_PREC_F32, -1);
          }, kFile, "idx >= 0 && idx < DADE_MAX_SRC" },
        { "prec_set_src_index_checked_on_any_node", [=](Env & e) {
              // A data tensor would only earn a false return for a valid index. The abort shows
              // that the index is checked before the operator is looked at.
              dade_prec_set_src(f32(e, { 8, 2 }), DADE_PREC_F32, 10);
          }, kFile, "idx >= 0 && idx < DADE_MAX_SRC" },
        { "prec_get_src_index_10", [=](Env & e) {
              dade_prec_get_src(dade_mul_mat(e.ctx, f32(e, { 8, 2 }), f32(e, { 8, 2 })), 10);
          }, kFile, "idx >= 0 && idx < DADE_MAX_SRC" },
        { "prec_get_src_index_negative", [=](Env & e) {
              dade_prec_get_src(f32(e, { 8, 2 }), -1);
          }, kFile, "idx >= 0 && idx < DADE_MAX_SRC" },
        { "set_hint_on_mul_mat_id", [=](Env & e) {
              // MUL_MAT_ID accepts a source precision but no hint. Unlike the precision setters,
              // which return false on a foreign operator, the hint setter aborts.
              dade_tensor * r = dade_mul_mat_id(e.ctx, f32(e, { 64, 16, 8 }), f32(e, { 64, 1, 5 }), i32(e, { 2, 5 }));
              dade_mul_mat_set_hint(r, 1);
          }, kFile, kSetHintCheck },
        { "set_hint_on_data_tensor", [=](Env & e) { dade_mul_mat_set_hint(f32(e, { 8 }), 0); }, kFile,
          kSetHintCheck },
    };
}

} // namespace

OPS_BASIC_TABLE_TESTS(MatmulOps, matmul_rows, matmul_death_rows);

TEST(MatmulPrecision, GettersReadTheSlotsOfTheirOperator) {
    Env e;
    dade_tensor * mm = dade_mul_mat(e.ctx, e.t(DADE_TYPE_F32, { 8, 4 }), e.t(DADE_TYPE_F32, { 8, 2 }));
    // A fresh product has empty slots, and 0 reads as the default precision for both getters.
    EXPECT_EQ(dade_prec_get_acc(mm), DADE_PREC_DEFAULT);
    EXPECT_EQ(dade_prec_get_src(mm, 1), DADE_PREC_DEFAULT);

    EXPECT_TRUE(dade_prec_set_acc(mm, DADE_PREC_F32));
    EXPECT_EQ(dade_prec_get_acc(mm), DADE_PREC_F32);
    EXPECT_EQ(dade_prec_get_src(mm, 1), DADE_PREC_DEFAULT); // acc never touches slot 3

    EXPECT_TRUE(dade_prec_set_src(mm, DADE_PREC_BF16, 1));
    EXPECT_EQ(dade_prec_get_src(mm, 1), DADE_PREC_BF16);
    EXPECT_EQ(dade_prec_get_src(mm, 0), DADE_PREC_DEFAULT);
    // 9 is the highest legal index. It passes the range check and gets the default, since only
    // source 1 has a stored code.
    EXPECT_EQ(dade_prec_get_src(mm, 9), DADE_PREC_DEFAULT);
    EXPECT_EQ(dade_prec_get_acc(mm), DADE_PREC_F32); // src never touches slot 0

    // a later call overwrites
    EXPECT_TRUE(dade_prec_set_acc(mm, DADE_PREC_Q8_K));
    EXPECT_EQ(dade_prec_get_acc(mm), DADE_PREC_Q8_K);

    // another operator with a non-zero slot 0 answers 0
    dade_tensor * cat = dade_concat(e.ctx, e.t(DADE_TYPE_F32, { 4, 3 }), e.t(DADE_TYPE_F32, { 4, 5 }), 1);
    // This confirms the premise of the next two checks: the concat dimension 1 really sits in slot
    // 0, so a getter that ignored the operator would return it as a precision.
    EXPECT_EQ(cat->op_params[0], 1);
    EXPECT_EQ(dade_prec_get_acc(cat), DADE_PREC_DEFAULT);
    EXPECT_EQ(dade_prec_get_src(cat, 1), DADE_PREC_DEFAULT);
}

TEST(MatmulPrecision, AttentionNodeKeepsAccumulationInSlot3) {
    Env e;
    dade_tensor * fa = fake_flash_attn(e);
    EXPECT_TRUE(dade_prec_set_acc(fa, DADE_PREC_F32));
    // Slot 3 carries the accumulation code on this operator but the source precision on a product.
    // Setters and getters therefore have to pick the slot by operator; slot 0 already holds the
    // scale here.
    EXPECT_EQ(fa->op_params[3], 10);
    EXPECT_EQ(fa->op_params[0], fbits(0.125f)); // scale untouched
    EXPECT_EQ(fa->op_params[4], 77);
    EXPECT_EQ(dade_prec_get_acc(fa), DADE_PREC_F32);

    // the source precision is a product setting only
    EXPECT_FALSE(dade_prec_set_src(fa, DADE_PREC_BF16, 1));
    // The refused call must not have written its 30 over the 10. The getter on the next line
    // likewise must not present that 10 as a source precision.
    EXPECT_EQ(fa->op_params[3], 10);
    EXPECT_EQ(dade_prec_get_src(fa, 1), DADE_PREC_DEFAULT);
}

TEST(MatmulPrecision, ProductsDescribeThemselves) {
    Env e;
    dade_tensor * mm = dade_mul_mat(e.ctx, e.t(DADE_TYPE_F32, { 8, 4 }), e.t(DADE_TYPE_F32, { 8, 2 }));
    EXPECT_STREQ(dade_op_desc(mm), "MUL_MAT");
    // Both products print with the same symbol, so the symbol alone does not tell them apart; the
    // description does.
    EXPECT_STREQ(dade_op_symbol(DADE_OP_MUL_MAT), dade_op_symbol(DADE_OP_OUT_PROD));
}

}  // namespace test_ops_basic_matmul
