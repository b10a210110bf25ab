// Constructors of the row gather and scatter nodes, the diagonal, clamp and
// soft-max with its mask, positional bias and sinks.

#include "dade-impl.h"

// ---------------------------------------------------------------------------
// Rows
// ---------------------------------------------------------------------------

struct dade_tensor * dade_get_rows(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b) {
    // Each slice of a has its own list of indices. With a of [64, 1000, 4, 1], b of [10, 4] picks
    // 10 rows from each of the 4 slices and the result is [64, 10, 4, 1].
    DADE_ASSERT(a->ne[2] == b->ne[1]);
    DADE_ASSERT(a->ne[3] == b->ne[2]);
    // The index dimensions move up by one in the result, behind the row length, so a fourth one
    // would have no place.
    DADE_ASSERT(b->ne[3] == 1);
    DADE_ASSERT(b->type == DADE_TYPE_I32);

    // rows are converted to f32; integer tables stay integer
    const enum dade_type type = a->type == DADE_TYPE_I32 ? DADE_TYPE_I32 : DADE_TYPE_F32;

    struct dade_tensor * result = dade_new_tensor_4d(ctx, type, a->ne[0], b->ne[0], b->ne[1], b->ne[2]);

    result->op     = DADE_OP_GET_ROWS;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}

// Gradient counterpart of dade_get_rows for the plain matrix case: rows of a go back to the row
// numbers listed in b, in an F32 matrix with as many rows as c.
struct dade_tensor * dade_get_rows_back(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                        struct dade_tensor * c) {
    DADE_ASSERT(dade_is_matrix(a) && dade_is_vector(b) && b->type == DADE_TYPE_I32);
    DADE_ASSERT(dade_is_matrix(c) && (a->ne[0] == c->ne[0]));

    // c only gives the shape of the result
    struct dade_tensor * result = dade_new_tensor_2d(ctx, DADE_TYPE_F32, a->ne[0], c->ne[1]);

    result->op     = DADE_OP_GET_ROWS_BACK;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}

// Writes the rows of b into a at the row numbers in c. The row count of a is not tied to that of
// b, since only the listed rows are replaced.
struct dade_tensor * dade_set_rows(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                   struct dade_tensor * c) {
    DADE_ASSERT(a->ne[0] == b->ne[0]);
    DADE_ASSERT(a->ne[2] == b->ne[2]);
    DADE_ASSERT(a->ne[3] == b->ne[3]);
    // Each row of b needs its own target index.
    DADE_ASSERT(b->ne[1] == c->ne[0]);
    // One index list may serve several slices of b: with b->ne[2] = 4, c->ne[1] can be 1, 2 or 4.
    // The same holds for the next dimension.
    DADE_ASSERT(b->ne[2] % c->ne[1] == 0);
    DADE_ASSERT(b->ne[3] % c->ne[2] == 0);
    DADE_ASSERT(c->ne[3] == 1);
    DADE_ASSERT(b->type == DADE_TYPE_F32 || b->type == DADE_TYPE_F16 || b->type == DADE_TYPE_BF16);
    DADE_ASSERT(c->type == DADE_TYPE_I64 || c->type == DADE_TYPE_I32);

    DADE_ASSERT(dade_is_contiguous_rows(a));
    DADE_ASSERT(dade_is_contiguous_rows(b));

    // the rows land in a's memory
    struct dade_tensor * result = dade_view_tensor(ctx, a);

    result->op     = DADE_OP_SET_ROWS;
    // The source order differs from the argument order: the rows come first, then the indices, and
    // the destination a goes last.
    result->src[0] = b;
    result->src[1] = c;
    result->src[2] = a;

    return result;
}

// ---------------------------------------------------------------------------
// Diagonal and clamp
// ---------------------------------------------------------------------------

struct dade_tensor * dade_diag(struct dade_context * ctx, struct dade_tensor * a) {
    // Each input row of n values becomes an n by n matrix, so a second dimension in a would leave
    // no place for the new axis. [3, 1, 2, 1] turns into [3, 3, 2, 1].
    DADE_ASSERT(a->ne[1] == 1);

    struct dade_tensor * result = dade_new_tensor_4d(ctx, a->type, a->ne[0], a->ne[0], a->ne[2], a->ne[3]);

    result->op     = DADE_OP_DIAG;
    result->src[0] = a;

    return result;
}

static struct dade_tensor * dade_clamp_impl(struct dade_context * ctx, struct dade_tensor * a, float min, float max,
                                            bool inplace) {
    // As with the other in-place builders, the view lets the clamped values replace those of a.
    struct dade_tensor * result = inplace ? dade_view_tensor(ctx, a) : dade_dup_tensor(ctx, a);

    // Both bounds are written in one call, min first, and have to be read back in that order.
    const float params[2] = { min, max };
    dade_set_op_params(result, params, sizeof(params));

    result->op     = DADE_OP_CLAMP;
    result->src[0] = a;

    return result;
}

struct dade_tensor * dade_clamp(struct dade_context * ctx, struct dade_tensor * a, float min, float max) {
    return dade_clamp_impl(ctx, a, min, max, false);
}

struct dade_tensor * dade_clamp_inplace(struct dade_context * ctx, struct dade_tensor * a, float min, float max) {
    return dade_clamp_impl(ctx, a, min, max, true);
}

// ---------------------------------------------------------------------------
// Soft-max
// ---------------------------------------------------------------------------

static struct dade_tensor * dade_soft_max_impl(struct dade_context * ctx, struct dade_tensor * a,
                                               struct dade_tensor * mask, bool inplace, float scale,
                                               float max_bias) {
    // The check covers the in-place forms too, whose result shares the packed layout of a.
    DADE_ASSERT(dade_is_contiguous(a));

    if (mask) {
        DADE_ASSERT(mask->type == DADE_TYPE_F16 || mask->type == DADE_TYPE_F32);
        DADE_ASSERT(dade_is_contiguous(mask));
        DADE_ASSERT(mask->ne[0] == a->ne[0]);
        DADE_ASSERT(mask->ne[1] >= a->ne[1]); // a mask may have more rows than a
        // The mask is reused over the outer dimensions: for a->ne[2] = 32 a mask extent of 1
        // serves all heads, 32 gives each its own, and 5 is refused.
        DADE_ASSERT(a->ne[2]%mask->ne[2] == 0);
        DADE_ASSERT(a->ne[3]%mask->ne[3] == 0);
    }

    // With max_bias at 0 or below no bias applies and the mask stays optional.
    if (max_bias > 0.0f) {
        // the positional bias weights the mask
        DADE_ASSERT(mask);
    }

    struct dade_tensor * result = inplace ? dade_view_tensor(ctx, a) : dade_dup_tensor(ctx, a);

    const float params[2] = { scale, max_bias };
    dade_set_op_params(result, params, sizeof(params));

    result->op     = DADE_OP_SOFT_MAX;
    result->src[0] = a;
    // A missing mask is stored as NULL in src[1]. Slot 2 is not set here, because
    // dade_soft_max_add_sinks fills it later and expects it to be empty.
    result->src[1] = mask;

    return result;
}

// Scale 1 and bias 0 make this the plain soft-max; with no bias the missing mask passes the check
// in the builder.
struct dade_tensor * dade_soft_max(struct dade_context * ctx, struct dade_tensor * a) {
    return dade_soft_max_impl(ctx, a, NULL, false, 1.0f, 0.0f);
}

struct dade_tensor * dade_soft_max_inplace(struct dade_context * ctx, struct dade_tensor * a) {
    return dade_soft_max_impl(ctx, a, NULL, true, 1.0f, 0.0f);
}

// Full form with mask, scale and bias. The mask may still be NULL if max_bias is not positive.
struct dade_tensor * dade_soft_max_ext(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * mask,
                                       float scale, float max_bias) {
    return dade_soft_max_impl(ctx, a, mask, false, scale, max_bias);
}

struct dade_tensor * dade_soft_max_ext_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                               struct dade_tensor * mask, float scale, float max_bias) {
    return dade_soft_max_impl(ctx, a, mask, true, scale, max_bias);
}

// Changes an existing soft-max node instead of building a new one, so it has to be called after
// the constructor and before the graph is evaluated.
void dade_soft_max_add_sinks(struct dade_tensor * a, struct dade_tensor * sinks) {
    // detaching must not clear a source of some other operator
    DADE_ASSERT(a->op == DADE_OP_SOFT_MAX);
    // NULL detaches the sinks. Replacing them therefore takes two calls, first with NULL and then
    // with the new tensor, because attaching over existing sinks fails the assert below.
    if (!sinks) {
        a->src[2] = NULL;
        return;
    }

    DADE_ASSERT(a->src[2] == NULL);             // sinks are attached once
    // The head count is read from the source of the node, so a soft-max over 32 heads needs 32
    // sinks.
    DADE_ASSERT(a->src[0]->ne[2] == sinks->ne[0]); // one sink per head
    DADE_ASSERT(sinks->type == DADE_TYPE_F32);

    a->src[2] = sinks;
}

// Builder of the backward nodes. It records b in src[1], the slot that holds the mask in the
// forward node, so code that walks the sources must look at the op code first.
static struct dade_tensor * dade_soft_max_ext_back_impl(struct dade_context * ctx, struct dade_tensor * a,
                                                        struct dade_tensor * b, float scale, float max_bias,
                                                        bool inplace) {
    struct dade_tensor * result = inplace ? dade_view_tensor(ctx, a) : dade_dup_tensor(ctx, a);

    // Same order as in the forward node, scale before max_bias, so both should be given the same
    // pair of values.
    const float params[2] = { scale, max_bias };
    dade_set_op_params(result, params, sizeof(params));

    result->op     = DADE_OP_SOFT_MAX_BACK;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}

struct dade_tensor * dade_soft_max_ext_back(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                            float scale, float max_bias) {
    return dade_soft_max_ext_back_impl(ctx, a, b, scale, max_bias, false);
}

// The result takes over the memory of a, which must not be needed afterwards.
struct dade_tensor * dade_soft_max_ext_back_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                                    struct dade_tensor * b, float scale, float max_bias) {
    return dade_soft_max_ext_back_impl(ctx, a, b, scale, max_bias, true);
}
