// Builders the library offers beside its model operators: the scalar
// addition ADD1 (and the gradient step of SUM and MEAN built on it), two
// attention operators that only record a node, since no backend of this
// build computes them, and older forms of the rotary and interpolation
// builders kept for callers written against them.

#include "dade-impl.h"

#include <math.h>

namespace {

struct dade_tensor * add1_node(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                               bool inplace) {
    DADE_ASSERT(dade_is_scalar(b));
    DADE_ASSERT(dade_is_padded_1d(a));
    struct dade_tensor * result = inplace ? dade_view_tensor(ctx, a) : dade_dup_tensor(ctx, a);
    result->op     = DADE_OP_ADD1;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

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

bool dade_is_padded_1d(const struct dade_tensor * t) {
    return t->nb[0] == dade_type_size(t->type) && t->nb[2] == t->ne[1] * t->nb[1] && t->nb[3] == t->ne[2] * t->nb[2];
}

struct dade_tensor * dade_add1(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b) {
    return add1_node(ctx, a, b, false);
}

struct dade_tensor * dade_add1_inplace(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b) {
    return add1_node(ctx, a, b, true);
}

void dade_add1_or_set(struct dade_context * ctx, struct dade_cgraph * cgraph, size_t index,
                      struct dade_tensor * tensor) {
    struct dade_tensor * src = cgraph->visited_hash_set.keys[index];
    DADE_ASSERT(src);
    if (cgraph->grads[index] != NULL) {
        const bool accumulate = cgraph->grad_accs != NULL && cgraph->grad_accs[index] != NULL;
        cgraph->grads[index]  = add1_node(ctx, cgraph->grads[index], tensor, accumulate);
    } else {
        cgraph->grads[index] = dade_repeat(ctx, tensor, src);
    }
    dade_format_name(cgraph->grads[index], "grad for %s", src->name);
    dade_build_forward_expand(cgraph, cgraph->grads[index]);
}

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

struct dade_tensor * dade_rope_custom(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                      int n_dims, int mode, int n_ctx_orig, float freq_base, float freq_scale,
                                      float ext_factor, float attn_factor, float beta_fast, float beta_slow) {
    return dade_rope_ext(ctx, a, b, NULL, n_dims, mode, n_ctx_orig, freq_base, freq_scale, ext_factor, attn_factor,
                         beta_fast, beta_slow);
}

struct dade_tensor * dade_rope_custom_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                              struct dade_tensor * b, int n_dims, int mode, int n_ctx_orig,
                                              float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                              float beta_fast, float beta_slow) {
    return dade_rope_ext_inplace(ctx, a, b, NULL, n_dims, mode, n_ctx_orig, freq_base, freq_scale, ext_factor,
                                 attn_factor, beta_fast, beta_slow);
}

struct dade_tensor * dade_upscale_ext(struct dade_context * ctx, struct dade_tensor * a, int ne0, int ne1, int ne2,
                                      int ne3, int mode) {
    return dade_interpolate(ctx, a, ne0, ne1, ne2, ne3, (int32_t) mode);
}
