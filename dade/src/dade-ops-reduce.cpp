// Constructors of the reductions (SUM, SUM_ROWS, MEAN, ARGMAX, COUNT_EQUAL),
// the running sum, repetition and its reverse, and concatenation.

#include "dade-impl.h"

// Each function derives the result shape from its operands and records the op code and sources;
// the reduction, tiling or joining is done when the node is evaluated. The result type is part of
// the contract: some nodes keep the type of a, while the mean, the index of a maximum and the
// count of equal elements have fixed types. Where an operand only supplies a shape, as b does in
// the repeat functions, it is not recorded as a source, so the node does not depend on its data.
struct dade_tensor * dade_sum(struct dade_context * ctx, struct dade_tensor * a) {
    struct dade_tensor * result = dade_new_tensor_1d(ctx, a->type, 1);

    result->op     = DADE_OP_SUM;
    result->src[0] = a;

    return result;
}

struct dade_tensor * dade_sum_rows(struct dade_context * ctx, struct dade_tensor * a) {
    // Only the first dimension collapses: [5, 3, 2, 1] becomes [1, 3, 2, 1], one sum per row.
    const int64_t ne[DADE_MAX_DIMS] = { 1, a->ne[1], a->ne[2], a->ne[3] };
    struct dade_tensor * result = dade_new_tensor(ctx, a->type, DADE_MAX_DIMS, ne);

    result->op     = DADE_OP_SUM_ROWS;
    result->src[0] = a;

    return result;
}

struct dade_tensor * dade_cumsum(struct dade_context * ctx, struct dade_tensor * a) {
    DADE_ASSERT(a->type == DADE_TYPE_F32);

    // A running sum has as many values as its input, so the shape is kept whole.
    struct dade_tensor * result = dade_new_tensor(ctx, DADE_TYPE_F32, DADE_MAX_DIMS, a->ne);

    result->op     = DADE_OP_CUMSUM;
    result->src[0] = a;

    return result;
}

struct dade_tensor * dade_mean(struct dade_context * ctx, struct dade_tensor * a) {
    const int64_t ne[DADE_MAX_DIMS] = { 1, a->ne[1], a->ne[2], a->ne[3] };
    // The shape equals that of dade_sum_rows, but the type is fixed to F32 because the mean of
    // integers need not be an integer.
    struct dade_tensor * result = dade_new_tensor(ctx, DADE_TYPE_F32, DADE_MAX_DIMS, ne);

    result->op     = DADE_OP_MEAN;
    result->src[0] = a;

    return result;
}

struct dade_tensor * dade_argmax(struct dade_context * ctx, struct dade_tensor * a) {
    DADE_ASSERT(dade_is_matrix(a));
    // the index of a row element is stored as a 32-bit integer
    DADE_ASSERT(a->ne[0] <= INT32_MAX);

    // One index per row: a of [10, 4] gives 4 indices.
    struct dade_tensor * result = dade_new_tensor_1d(ctx, DADE_TYPE_I32, a->ne[1]);

    result->op     = DADE_OP_ARGMAX;
    result->src[0] = a;

    return result;
}

struct dade_tensor * dade_count_equal(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b) {
    DADE_ASSERT(dade_are_same_shape(a, b));

    // The count can reach the total number of elements, which may exceed 32 bits, hence the 64-bit
    // scalar.
    struct dade_tensor * result = dade_new_tensor_1d(ctx, DADE_TYPE_I64, 1);

    result->op     = DADE_OP_COUNT_EQUAL;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}

// Tiles a until it fills the shape of b.
struct dade_tensor * dade_repeat(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b) {
    DADE_ASSERT(dade_can_repeat(a, b));

    struct dade_tensor * result = dade_new_tensor(ctx, a->type, DADE_MAX_DIMS, b->ne);

    result->op     = DADE_OP_REPEAT;
    result->src[0] = a;

    return result;
}

struct dade_tensor * dade_repeat_4d(struct dade_context * ctx, struct dade_tensor * a, int64_t ne0, int64_t ne1,
                                    int64_t ne2, int64_t ne3) {
    // an empty tensor tiles onto anything; otherwise each extent must be a
    // multiple of a's (a non-empty a has no extent 0 to divide by)
    const bool can_repeat = dade_is_empty(a) || (
        (ne0 % a->ne[0] == 0) &&
        (ne1 % a->ne[1] == 0) &&
        (ne2 % a->ne[2] == 0) &&
        (ne3 % a->ne[3] == 0));
    DADE_ASSERT(can_repeat);

    // Same node as from dade_repeat, with the target shape given as numbers. An a of [2, 3, 1, 1]
    // can be tiled to [4, 3, 5, 1], but not to [5, 3, 5, 1], as 5 % 2 is 1.
    struct dade_tensor * result = dade_new_tensor_4d(ctx, a->type, ne0, ne1, ne2, ne3);

    result->op     = DADE_OP_REPEAT;
    result->src[0] = a;

    return result;
}

// Reverse of dade_repeat, so the check swaps its arguments: here a is the large tensor and b gives
// the smaller shape it is folded back to.
struct dade_tensor * dade_repeat_back(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b) {
    DADE_ASSERT(dade_can_repeat(b, a));

    struct dade_tensor * result = dade_new_tensor(ctx, a->type, DADE_MAX_DIMS, b->ne);

    result->op     = DADE_OP_REPEAT_BACK;
    result->src[0] = a;

    return result;
}

struct dade_tensor * dade_concat(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b, int dim) {
    DADE_ASSERT(dim >= 0 && dim < DADE_MAX_DIMS);
    DADE_ASSERT(a->type == b->type);

    int64_t ne[DADE_MAX_DIMS];
    // Extents add up along dim and must agree elsewhere; continue skips the equality check for the
    // joined axis. With dim = 1, [4, 2] and [4, 3] give ne[1] = 5 and the shape [4, 5].
    for (int d = 0; d < DADE_MAX_DIMS; ++d) {
        if (d == dim) {
            ne[d] = a->ne[d] + b->ne[d];
            continue;
        }
        DADE_ASSERT(a->ne[d] == b->ne[d]);
        ne[d] = a->ne[d];
    }

    struct dade_tensor * result = dade_new_tensor(ctx, a->type, DADE_MAX_DIMS, ne);

    // The axis is stored because the evaluation has to know where b's data begins.
    dade_set_op_params_i32(result, 0, dim);

    result->op     = DADE_OP_CONCAT;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}
