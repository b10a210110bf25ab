// Two attention operators this build offers that only record a node, since
// no backend of it computes them. (ADD1's builders and the older rotary and
// interpolation forms are dade/src/dade-ops-add1.cpp, shared with the audio
// program's build.)

#include "dade-impl.h"

#include <math.h>

namespace {

// An attention result [features, heads, tokens, batch] of q's extents.
struct dade_tensor * attention_node(struct dade_context * ctx, enum dade_op op, struct dade_tensor * q,
                                    struct dade_tensor * k, struct dade_tensor * v, int64_t features, float p0,
                                    int32_t p1, float p1f, bool p1_is_float) {
    struct dade_tensor * result = dade_new_tensor_4d(ctx, DADE_TYPE_F32, features, q->ne[2], q->ne[1], q->ne[3]);
    dade_set_op_params_f32(result, 0, p0);
    if (p1_is_float) {
        dade_set_op_params_f32(result, 1, p1f);
    } else {
        dade_set_op_params_i32(result, 1, p1);
    }
    result->op     = op;
    result->src[0] = q;
    result->src[1] = k;
    result->src[2] = v;
    return result;
}

} // namespace

struct dade_tensor * dade_sage_attn(struct dade_context * ctx, struct dade_tensor * q, struct dade_tensor * k,
                                    struct dade_tensor * v, int mode, float scale) {
    DADE_ASSERT(q->type == DADE_TYPE_F32 && k->type == DADE_TYPE_F32 && v->type == DADE_TYPE_F16);
    DADE_ASSERT(dade_is_contiguous(q) && dade_is_contiguous(k) && dade_is_contiguous(v));
    DADE_ASSERT(q->ne[0] == k->ne[0] && dade_are_same_shape(k, v));
    DADE_ASSERT(q->ne[2] % k->ne[2] == 0 && q->ne[3] == k->ne[3]);
    DADE_ASSERT(isfinite(scale) && scale > 0.0f);
    DADE_ASSERT(mode >= DADE_SAGE_ATTN_AUTO && mode <= DADE_SAGE_ATTN_2_PLUS_PLUS);
    return attention_node(ctx, DADE_OP_SAGE_ATTN, q, k, v, q->ne[0], scale, mode, 0.0f, false);
}

struct dade_tensor * dade_sol_attn(struct dade_context * ctx, struct dade_tensor * q, struct dade_tensor * k,
                                   struct dade_tensor * v, float scale, float tau) {
    DADE_ASSERT(q->type == DADE_TYPE_F32 && k->type == DADE_TYPE_F32 && v->type == DADE_TYPE_F32);
    DADE_ASSERT(dade_is_contiguous(q) && dade_is_contiguous(k) && dade_is_contiguous(v));
    DADE_ASSERT(q->ne[0] == 128 && q->ne[1] > 0 && dade_are_same_shape(q, k) && dade_are_same_shape(q, v));
    DADE_ASSERT(isfinite(scale) && scale > 0.0f && isfinite(tau));
    return attention_node(ctx, DADE_OP_SOL_ATTN, q, k, v, 128, scale, 0, tau, true);
}
