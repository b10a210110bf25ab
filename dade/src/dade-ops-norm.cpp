// Constructors of the normalisation operators. None checks its input: the
// backends decide which shapes and types they normalise.

#include "dade-impl.h"

// NORM, RMS_NORM, L2_NORM: one float slot, the epsilon.
static struct dade_tensor * dade_norm_eps_impl(struct dade_context * ctx, struct dade_tensor * a, enum dade_op op,
                                               float eps, bool inplace) {
    // The in-place form makes the result a view of a, so evaluating the node overwrites a's data;
    // the other form gets a tensor of its own with a's type and shape.
    struct dade_tensor * result = inplace ? dade_view_tensor(ctx, a) : dade_dup_tensor(ctx, a);

    // The parameter is written as raw bytes, so the evaluation must read it back as a float from
    // the start of the parameter area.
    dade_set_op_params(result, &eps, sizeof(eps));

    result->op     = op;
    result->src[0] = a;

    return result;
}

struct dade_tensor * dade_norm(struct dade_context * ctx, struct dade_tensor * a, float eps) {
    return dade_norm_eps_impl(ctx, a, DADE_OP_NORM, eps, false);
}

// Other nodes that still need the old values of a must not run after this one, which holds for
// each in-place variant here.
struct dade_tensor * dade_norm_inplace(struct dade_context * ctx, struct dade_tensor * a, float eps) {
    return dade_norm_eps_impl(ctx, a, DADE_OP_NORM, eps, true);
}

struct dade_tensor * dade_rms_norm(struct dade_context * ctx, struct dade_tensor * a, float eps) {
    return dade_norm_eps_impl(ctx, a, DADE_OP_RMS_NORM, eps, false);
}

struct dade_tensor * dade_rms_norm_inplace(struct dade_context * ctx, struct dade_tensor * a, float eps) {
    return dade_norm_eps_impl(ctx, a, DADE_OP_RMS_NORM, eps, true);
}

struct dade_tensor * dade_l2_norm(struct dade_context * ctx, struct dade_tensor * a, float eps) {
    return dade_norm_eps_impl(ctx, a, DADE_OP_L2_NORM, eps, false);
}

struct dade_tensor * dade_l2_norm_inplace(struct dade_context * ctx, struct dade_tensor * a, float eps) {
    return dade_norm_eps_impl(ctx, a, DADE_OP_L2_NORM, eps, true);
}

// The result has the shape of a, and b is recorded as second source. eps occupies the same place
// as in the forward node, so both directions can be given the same value.
struct dade_tensor * dade_rms_norm_back(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                        float eps) {
    struct dade_tensor * result = dade_dup_tensor(ctx, a);

    dade_set_op_params(result, &eps, sizeof(eps));

    result->op     = DADE_OP_RMS_NORM_BACK;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}

// Separate from the epsilon-only builder because it has two parameters of different type.
static struct dade_tensor * dade_group_norm_impl(struct dade_context * ctx, struct dade_tensor * a, int n_groups,
                                                 float eps, bool inplace) {
    struct dade_tensor * result = inplace ? dade_view_tensor(ctx, a) : dade_dup_tensor(ctx, a);

    // The group count takes slot 0, which moves the epsilon to slot 1; reading it from slot 0 as
    // for the other norms would yield the bits of an integer.
    dade_set_op_params_i32(result, 0, n_groups);
    dade_set_op_params_f32(result, 1, eps);

    result->op     = DADE_OP_GROUP_NORM;
    result->src[0] = a;

    return result;
}

struct dade_tensor * dade_group_norm(struct dade_context * ctx, struct dade_tensor * a, int n_groups, float eps) {
    return dade_group_norm_impl(ctx, a, n_groups, eps, false);
}

struct dade_tensor * dade_group_norm_inplace(struct dade_context * ctx, struct dade_tensor * a, int n_groups,
                                             float eps) {
    return dade_group_norm_impl(ctx, a, n_groups, eps, true);
}
