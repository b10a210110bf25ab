// Records built by the reductions, the running sum, repetition and its
// reverse, and concatenation.

#include "test_ops_basic_util.h"

namespace test_ops_basic_reduce {

using namespace ops_basic_test;

namespace {

// The initialiser is there for its side effect: configure_death_tests() runs during static
// initialisation, so no test body has to call it.
const bool death_configured = configure_death_tests();

// Each death row below names this file together with the text of the condition that must fail.
// Moving a check to another source file, or rewording its condition, means updating the rows.
const char * const kFile = "dade/src/dade-ops-reduce.cpp";

// Accepted inputs and the record each must produce. The lambdas capture nothing and build their
// tensors from the Env they are given, so rows do not depend on one another or on their order.
std::vector<Row> reduce_rows() {
    return {
        { "sum_f16_3x4", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F16, { 3, 4 });
              return std::make_pair(dade_sum(e.ctx, a), Expect{ DADE_TYPE_F16, { 1 }, {}, DADE_OP_SUM, {}, { a }, "" });
          } },
        { "sum_rows_f16_5x2x3", [](Env & e) {
              // Only dimension 0 collapses: { 5, 2, 3 } gives one value for each of the 2 x 3
              // rows, and the F16 type is kept.
              dade_tensor * a = e.t(DADE_TYPE_F16, { 5, 2, 3 });
              return std::make_pair(dade_sum_rows(e.ctx, a),
                                    Expect{ DADE_TYPE_F16, { 1, 2, 3, 1 }, {}, DADE_OP_SUM_ROWS, {}, { a }, "" });
          } },
        { "sum_rows_4d", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 5, 2, 3, 2 });
              return std::make_pair(dade_sum_rows(e.ctx, a),
                                    Expect{ DADE_TYPE_F32, { 1, 2, 3, 2 }, {}, DADE_OP_SUM_ROWS, {}, { a }, "" });
          } },
        { "mean_f16_is_f32", [](Env & e) {
              // Unlike the two sums, which keep F16, the mean of an F16 tensor is recorded as F32.
              // Dimension 0 collapses to 1 and the 4 rows remain.
              dade_tensor * a = e.t(DADE_TYPE_F16, { 3, 4 });
              return std::make_pair(dade_mean(e.ctx, a),
                                    Expect{ DADE_TYPE_F32, { 1, 4, 1, 1 }, {}, DADE_OP_MEAN, {}, { a }, "" });
          } },
        { "cumsum_f32", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 6, 2, 3 });
              return std::make_pair(dade_cumsum(e.ctx, a),
                                    Expect{ DADE_TYPE_F32, { 6, 2, 3 }, {}, DADE_OP_CUMSUM, {}, { a }, "" });
          } },
        { "argmax_10x4", [](Env & e) {
              // One I32 index per row: 4 rows of 10 values give { 4 }, so the row dimension moves
              // down to dimension 0.
              dade_tensor * a = e.t(DADE_TYPE_F32, { 10, 4 });
              return std::make_pair(dade_argmax(e.ctx, a), Expect{ DADE_TYPE_I32, { 4 }, {}, DADE_OP_ARGMAX, {}, { a }, "" });
          } },
        { "argmax_longest_row", [](Env & e) {
              // The longest row the check lets through; argmax_row_2_31 is one element longer and
              // must abort. At 4 bytes a value the two rows would come to almost 16 GiB, and this
              // row takes its tensor from e.r and passes e.rec instead of using e.t and e.ctx.
              dade_tensor * a = e.r(DADE_TYPE_F32, { INT32_MAX, 2 });
              return std::make_pair(dade_argmax(e.rec, a), Expect{ DADE_TYPE_I32, { 2 }, {}, DADE_OP_ARGMAX, {}, { a }, "" });
          } },
        { "count_equal_vector_and_column", [](Env & e) {
              // { 10 } and { 10, 1 } count as the same shape, because unused trailing dimensions
              // have extent 1. The result is a single I64 whatever the operand shape.
              dade_tensor * a = e.t(DADE_TYPE_I32, { 10 });
              dade_tensor * b = e.t(DADE_TYPE_I32, { 10, 1 });
              return std::make_pair(dade_count_equal(e.ctx, a, b),
                                    Expect{ DADE_TYPE_I64, { 1 }, {}, DADE_OP_COUNT_EQUAL, {}, { a, b }, "" });
          } },
        { "repeat_1x4_to_8x4x3", [](Env & e) {
              // b supplies only the target shape. The result takes its type from a (F16, not F32),
              // and b is not recorded as a source.
              dade_tensor * a = e.t(DADE_TYPE_F16, { 1, 4 });
              dade_tensor * b = e.t(DADE_TYPE_F32, { 8, 4, 3 });
              return std::make_pair(dade_repeat(e.ctx, a, b),
                                    Expect{ DADE_TYPE_F16, { 8, 4, 3, 1 }, {}, DADE_OP_REPEAT, {}, { a }, "" });
          } },
        { "repeat_empty_onto_empty", [](Env & e) {
              // 5 is not a multiple of 3, yet the call is accepted because both tensors are empty.
              // An empty tensor onto a non-empty one is refused, see repeat_empty_onto_nonempty.
              dade_tensor * a = e.t(DADE_TYPE_F32, { 0, 3 });
              dade_tensor * b = e.t(DADE_TYPE_F32, { 0, 5 });
              return std::make_pair(dade_repeat(e.ctx, a, b),
                                    Expect{ DADE_TYPE_F32, { 0, 5 }, {}, DADE_OP_REPEAT, {}, { a }, "" });
          } },
        { "repeat_4d_2x4_to_8x4", [](Env & e) {
              // The target extents come as numbers instead of a tensor, but the record is the same
              // DADE_OP_REPEAT with a as its one source.
              dade_tensor * a = e.t(DADE_TYPE_F32, { 2, 4 });
              return std::make_pair(dade_repeat_4d(e.ctx, a, 8, 4, 1, 1),
                                    Expect{ DADE_TYPE_F32, { 8, 4, 1, 1 }, {}, DADE_OP_REPEAT, {}, { a }, "" });
          } },
        { "repeat_4d_all_dims", [](Env & e) {
              // Each dimension is a whole multiple of its source extent: 4 = 2 x 2, 5 = 5 x 1, 6 =
              // 2 x 3 and 7 = 7 x 1.
              dade_tensor * a = e.t(DADE_TYPE_I32, { 2, 1, 3, 1 });
              return std::make_pair(dade_repeat_4d(e.ctx, a, 4, 5, 6, 7),
                                    Expect{ DADE_TYPE_I32, { 4, 5, 6, 7 }, {}, DADE_OP_REPEAT, {}, { a }, "" });
          } },
        { "repeat_4d_empty_any_extents", [](Env & e) {
              // With an empty source dade_repeat_4d accepts extents that are no multiple of it,
              // even non-empty ones. This differs from dade_repeat, which aborts for { 0, 4 } onto
              // { 8, 4 }.
              dade_tensor * a = e.t(DADE_TYPE_F32, { 0, 3 });
              return std::make_pair(dade_repeat_4d(e.ctx, a, 7, 5, 3, 1),
                                    Expect{ DADE_TYPE_F32, { 7, 5, 3, 1 }, {}, DADE_OP_REPEAT, {}, { a }, "" });
          } },
        { "repeat_back_8x4_to_1x4", [](Env & e) {
              // The reverse of repeat: the shape shrinks to that of b while the type still comes
              // from a. As with repeat, b is left out of the sources.
              dade_tensor * a = e.t(DADE_TYPE_F16, { 8, 4 });
              dade_tensor * b = e.t(DADE_TYPE_F32, { 1, 4 });
              return std::make_pair(dade_repeat_back(e.ctx, a, b),
                                    Expect{ DADE_TYPE_F16, { 1, 4, 1, 1 }, {}, DADE_OP_REPEAT_BACK, {}, { a }, "" });
          } },
        { "concat_dim1", [](Env & e) {
              // Only the joined dimension may differ: 3 + 5 = 8 in dimension 1. The dimension
              // number is stored as the op parameter.
              dade_tensor * a = e.t(DADE_TYPE_F32, { 4, 3 });
              dade_tensor * b = e.t(DADE_TYPE_F32, { 4, 5 });
              return std::make_pair(dade_concat(e.ctx, a, b, 1),
                                    Expect{ DADE_TYPE_F32, { 4, 8, 1, 1 }, {}, DADE_OP_CONCAT, { 1 }, { a, b }, "" });
          } },
        { "concat_dim0", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F16, { 4, 3, 2 });
              dade_tensor * b = e.t(DADE_TYPE_F16, { 6, 3, 2 });
              return std::make_pair(dade_concat(e.ctx, a, b, 0),
                                    Expect{ DADE_TYPE_F16, { 10, 3, 2 }, {}, DADE_OP_CONCAT, { 0 }, { a, b }, "" });
          } },
        { "concat_dim3", [](Env & e) {
              // Dimension 3 is the highest one accepted, and 1 + 4 = 5 there; concat_dim4 covers
              // the first value out of range.
              dade_tensor * a = e.t(DADE_TYPE_F32, { 2, 3, 2, 1 });
              dade_tensor * b = e.t(DADE_TYPE_F32, { 2, 3, 2, 4 });
              return std::make_pair(dade_concat(e.ctx, a, b, 3),
                                    Expect{ DADE_TYPE_F32, { 2, 3, 2, 5 }, {}, DADE_OP_CONCAT, { 3 }, { a, b }, "" });
          } },
    };
}

// Calls that must abort, each with the condition expected to stop it. Where a constructor has
// several checks, the inputs satisfy the others, so that the named condition is the one that
// fires.
std::vector<DeathRow> reduce_death_rows() {
    return {
        { "cumsum_f16", [](Env & e) { dade_cumsum(e.ctx, e.t(DADE_TYPE_F16, { 4 })); }, kFile,
          "a->type == DADE_TYPE_F32" },
        { "argmax_3d", [](Env & e) { dade_argmax(e.ctx, e.t(DADE_TYPE_F32, { 10, 4, 2 })); }, kFile,
          "dade_is_matrix(a)" },
        { "argmax_row_2_31", [](Env & e) { dade_argmax(e.rec, e.r(DADE_TYPE_F32, { (int64_t) 1 << 31, 2 })); },
          kFile, "a->ne[0] <= INT32_MAX" },
        { "count_equal_shapes", [](Env & e) {
              // One element more in b is enough to fail; a missing trailing dimension is not, see
              // count_equal_vector_and_column.
              dade_count_equal(e.ctx, e.t(DADE_TYPE_I32, { 10 }), e.t(DADE_TYPE_I32, { 11 }));
          }, kFile, "dade_are_same_shape(a, b)" },
        { "repeat_not_multiple", [](Env & e) {
              // Dimension 0 fits, since 8 is a multiple of 1, but 6 % 4 = 2 in dimension 1.
              dade_repeat(e.ctx, e.t(DADE_TYPE_F32, { 1, 4 }), e.t(DADE_TYPE_F32, { 8, 6 }));
          }, kFile, "dade_can_repeat(a, b)" },
        { "repeat_empty_onto_nonempty", [](Env & e) {
              dade_repeat(e.ctx, e.t(DADE_TYPE_F32, { 0, 4 }), e.t(DADE_TYPE_F32, { 8, 4 }));
          }, kFile, "dade_can_repeat(a, b)" },
        { "repeat_4d_ne0_7", [](Env & e) { dade_repeat_4d(e.ctx, e.t(DADE_TYPE_F32, { 2, 4 }), 7, 4, 1, 1); },
          kFile, "can_repeat" },
        { "repeat_4d_ne3", [](Env & e) { dade_repeat_4d(e.ctx, e.t(DADE_TYPE_F32, { 2, 1, 1, 2 }), 2, 1, 1, 3); },
          kFile, "can_repeat" },
        { "repeat_back_not_multiple", [](Env & e) {
              // The condition has its arguments swapped compared with dade_repeat: here b is the
              // small tensor that must tile a, and 8 % 3 = 2.
              dade_repeat_back(e.ctx, e.t(DADE_TYPE_F32, { 8, 4 }), e.t(DADE_TYPE_F32, { 3, 4 }));
          }, kFile, "dade_can_repeat(b, a)" },
        { "concat_dim0_mismatch", [](Env & e) {
              // The same shapes pass in concat_dim1. Joining along dimension 0 instead requires
              // dimension 1 to match, and 3 differs from 5.
              dade_concat(e.ctx, e.t(DADE_TYPE_F32, { 4, 3 }), e.t(DADE_TYPE_F32, { 4, 5 }), 0);
          }, kFile, "a->ne[d] == b->ne[d]" },
        { "concat_dim4", [](Env & e) {
              dade_concat(e.ctx, e.t(DADE_TYPE_F32, { 4, 3 }), e.t(DADE_TYPE_F32, { 4, 5 }), 4);
          }, kFile, "dim >= 0 && dim < DADE_MAX_DIMS" },
        { "concat_dim_negative", [](Env & e) {
              // A negative dimension does not count from the end; it is refused like one that is
              // too large.
              dade_concat(e.ctx, e.t(DADE_TYPE_F32, { 4, 3 }), e.t(DADE_TYPE_F32, { 4, 5 }), -1);
          }, kFile, "dim >= 0 && dim < DADE_MAX_DIMS" },
        { "concat_types", [](Env & e) {
              // The shapes are valid for dimension 1, which leaves the type mismatch as the only
              // reason to abort; no operand is converted.
              dade_concat(e.ctx, e.t(DADE_TYPE_F16, { 4, 3 }), e.t(DADE_TYPE_F32, { 4, 5 }), 1);
          }, kFile, "a->type == b->type" },
    };
}

} // namespace

OPS_BASIC_TABLE_TESTS(ReduceOps, reduce_rows, reduce_death_rows);

}  // namespace test_ops_basic_reduce
