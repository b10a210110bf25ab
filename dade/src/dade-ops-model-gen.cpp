// Constructors of generated values and orders: ranges, timestep embeddings,
// triangular masks, constant fills, argsort and top-k.

#include "dade-impl.h"

#include <math.h>

struct dade_tensor * dade_arange(struct dade_context * ctx, float start, float stop, float step) {
    DADE_ASSERT(stop > start);
    // a zero, negative or undefined step would give an endless or negative
    // element count
    DADE_ASSERT(step > 0);

    // Rounding up leaves stop itself out but counts a partial last step: start 0, stop 1 and step
    // 0.3 give 3.33 and so 4 elements (0, 0.3, 0.6, 0.9), while step 0.25 gives exactly 4.
    const int64_t steps = (int64_t) ceilf((stop - start) / step);

    struct dade_tensor * result = dade_new_tensor_1d(ctx, DADE_TYPE_F32, steps);

    dade_set_op_params_f32(result, 0, start);
    dade_set_op_params_f32(result, 1, stop);
    dade_set_op_params_f32(result, 2, step);

    result->op = DADE_OP_ARANGE;

    return result;
}

struct dade_tensor * dade_timestep_embedding(struct dade_context * ctx, struct dade_tensor * timesteps, int dim,
                                             int max_period) {
    // One row of dim values per timestep: 4 timesteps with dim 320 give a 320 by 4 tensor.
    struct dade_tensor * result = dade_new_tensor_2d(ctx, DADE_TYPE_F32, dim, timesteps->ne[0]);

    dade_set_op_params_i32(result, 0, dim);
    dade_set_op_params_i32(result, 1, max_period);

    result->op     = DADE_OP_TIMESTEP_EMBEDDING;
    result->src[0] = timesteps;

    return result;
}

struct dade_tensor * dade_tri(struct dade_context * ctx, struct dade_tensor * a, enum dade_tri_type type) {
    DADE_ASSERT(a->type == DADE_TYPE_F32 || a->type == DADE_TYPE_F16 || a->type == DADE_TYPE_BF16);
    DADE_ASSERT(dade_is_contiguous(a));
    // Only the first two dimensions must form a square; the others are free, so a stack of
    // matrices is accepted.
    DADE_ASSERT(a->ne[0] == a->ne[1]);

    struct dade_tensor * result = dade_dup_tensor(ctx, a);

    dade_set_op_params_i32(result, 0, type);

    result->op     = DADE_OP_TRI;
    result->src[0] = a;

    return result;
}

static struct dade_tensor * dade_fill_impl(struct dade_context * ctx, struct dade_tensor * a, bool inplace,
                                           float c) {
    DADE_ASSERT(a->type == DADE_TYPE_F32 || a->type == DADE_TYPE_F16);
    DADE_ASSERT(dade_is_contiguous(a));

    struct dade_tensor * result = inplace ? dade_view_tensor(ctx, a) : dade_dup_tensor(ctx, a);

    // The value is stored as a 32-bit float even when a is F16, so the conversion is left to the
    // evaluation of the node.
    dade_set_op_params_f32(result, 0, c);

    result->op     = DADE_OP_FILL;
    result->src[0] = a;

    return result;
}

struct dade_tensor * dade_fill(struct dade_context * ctx, struct dade_tensor * a, float c) {
    return dade_fill_impl(ctx, a, false, c);
}

struct dade_tensor * dade_fill_inplace(struct dade_context * ctx, struct dade_tensor * a, float c) {
    return dade_fill_impl(ctx, a, true, c);
}

struct dade_tensor * dade_argsort(struct dade_context * ctx, struct dade_tensor * a, enum dade_sort_order order) {
    // the indices are stored as 32-bit integers
    DADE_ASSERT(a->ne[0] <= INT32_MAX);

    struct dade_tensor * result = dade_new_tensor(ctx, DADE_TYPE_I32, DADE_MAX_DIMS, a->ne);

    // The direction has to be stored, since the result has the same type and shape for either
    // order.
    dade_set_op_params_i32(result, 0, order);

    result->op     = DADE_OP_ARGSORT;
    result->src[0] = a;

    return result;
}

// Sorts whole rows in descending order and then exposes the first k indices through a view, so the
// full index tensor is needed even for a small k.
struct dade_tensor * dade_argsort_top_k(struct dade_context * ctx, struct dade_tensor * a, int k) {
    DADE_ASSERT(a->ne[0] >= k);

    struct dade_tensor * result = dade_argsort(ctx, a, DADE_SORT_ORDER_DESC);

    // the first k columns, with the rows of the full argsort
    return dade_view_4d(ctx, result, k, result->ne[1], result->ne[2], result->ne[3],
                        result->nb[1], result->nb[2], result->nb[3], 0);
}

// Uses a dedicated op and gives a tensor of its own instead of a view on a full sort. k is not
// stored as a parameter and shows only in the first extent of the result. No sort order is
// recorded either; dade_argsort_top_k is the form that asks for descending order.
struct dade_tensor * dade_top_k(struct dade_context * ctx, struct dade_tensor * a, int k) {
    DADE_ASSERT(a->ne[0] >= k);

    struct dade_tensor * result = dade_new_tensor_4d(ctx, DADE_TYPE_I32, k, a->ne[1], a->ne[2], a->ne[3]);

    result->op     = DADE_OP_TOP_K;
    result->src[0] = a;

    return result;
}
