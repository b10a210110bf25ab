// Builders of the diagonal masks (DIAG_MASK_INF, DIAG_MASK_ZERO): an F32
// tensor whose elements (i, j) with i > j + n_past (column i, row j of each
// matrix) become -inf or 0. Compiled by each build that adds the masks
// (DADE_HAS_OPS_DIAG_MASK: the image and audio workers'), never by the main
// one, whose operator list has none; each build's public header declares
// them. A build may have them refuse at once what its kernel would refuse
// mid-graph (DADE_HAS_DIAG_MASK_BUILD_CHECKS).

#include "dade-impl.h"

#if !DADE_HAS_OPS_DIAG_MASK
#    error "the diagonal masks' builders belong to a build that adds the masks"
#endif
// Read by these builders alone: the masks' builders refuse non-F32 input and
// in-place masks of non-contiguous views.
#ifndef DADE_HAS_DIAG_MASK_BUILD_CHECKS
#    define DADE_HAS_DIAG_MASK_BUILD_CHECKS 0
#endif

namespace {

struct dade_tensor * diag_mask_node(struct dade_context * ctx, enum dade_op op, struct dade_tensor * a, int n_past,
                                    bool inplace) {
#if DADE_HAS_DIAG_MASK_BUILD_CHECKS
    // the kernel reads and writes f32 only; refusing other types here keeps a
    // graph from stopping halfway through; and the build's in-place masks
    // are of whole tensors
    DADE_ASSERT(a->type == DADE_TYPE_F32);
    if (inplace) {
        DADE_ASSERT(dade_is_contiguous(a));
    }
#endif
    struct dade_tensor * result = inplace ? dade_view_tensor(ctx, a) : dade_dup_tensor(ctx, a);
    dade_set_op_params_i32(result, 0, n_past);
    result->op     = op;
    result->src[0] = a;
    return result;
}

} // namespace

struct dade_tensor * dade_diag_mask_inf(struct dade_context * ctx, struct dade_tensor * a, int n_past) {
    return diag_mask_node(ctx, DADE_OP_DIAG_MASK_INF, a, n_past, false);
}

struct dade_tensor * dade_diag_mask_inf_inplace(struct dade_context * ctx, struct dade_tensor * a, int n_past) {
    return diag_mask_node(ctx, DADE_OP_DIAG_MASK_INF, a, n_past, true);
}

struct dade_tensor * dade_diag_mask_zero(struct dade_context * ctx, struct dade_tensor * a, int n_past) {
    return diag_mask_node(ctx, DADE_OP_DIAG_MASK_ZERO, a, n_past, false);
}

struct dade_tensor * dade_diag_mask_zero_inplace(struct dade_context * ctx, struct dade_tensor * a, int n_past) {
    return diag_mask_node(ctx, DADE_OP_DIAG_MASK_ZERO, a, n_past, true);
}
