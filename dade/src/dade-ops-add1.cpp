// Builders of the worker builds that add the scalar addition ADD1 (the
// gradient step of SUM and MEAN is built on it), with the older forms of
// the rotary and interpolation builders that both keep for callers written
// against them. Compiled by each build that adds ADD1 (DADE_HAS_OP_ADD1),
// never by the main one, whose operator list has no ADD1.

#include "dade-impl.h"
#include "dade-ops-add1.h"
#include "dade-ops-model.h"

// True when elements are packed within a row and rows, matrices and batches follow at regular
// steps. nb[1] is not compared with the row's width, so padding after each row is allowed: an F32
// tensor with extents {3, 4, 1, 1} and strides {4, 16, 64, 64} passes although its rows hold only
// 12 bytes.
bool dade_is_padded_1d(const struct dade_tensor * t) {
    return t->nb[0] == dade_type_size(t->type) && t->nb[2] == t->nb[1] * (size_t) t->ne[1] &&
           t->nb[3] == t->nb[2] * (size_t) t->ne[2];
}

// Makes the node for a plus the single value in b. In place, the result is a view and the sum
// overwrites a's data; otherwise it is a new tensor of a's shape. Nothing is computed here, the
// node only records its operation and sources.
struct dade_tensor * dade_add1_impl(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                    bool inplace) {
    DADE_ASSERT(dade_is_scalar(b));
    DADE_ASSERT(dade_is_padded_1d(a));

    struct dade_tensor * result = inplace ? dade_view_tensor(ctx, a) : dade_dup_tensor(ctx, a);
    result->op     = DADE_OP_ADD1;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

struct dade_tensor * dade_add1(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b) {
    return dade_add1_impl(ctx, a, b, false);
}

struct dade_tensor * dade_add1_inplace(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b) {
    return dade_add1_impl(ctx, a, b, true);
}

// Adds a scalar contribution to the gradient of the tensor in hash slot index; keys, grads and
// grad_accs all share that index. If the first contribution is 2 and the tensor has three
// elements, the gradient is {2, 2, 2}; a second one of 5 makes it {7, 7, 7}.
void dade_add1_or_set(struct dade_context * ctx, struct dade_cgraph * cgraph, size_t index,
                      struct dade_tensor * tensor) {
    struct dade_tensor * src = cgraph->visited_hash_set.keys[index];
    DADE_ASSERT(src);
    DADE_ASSERT(cgraph->grads != NULL);
    if (cgraph->grads[index]) {
        // With an accumulator in the slot, the sum is written over the current gradient's memory,
        // so the total stays in that storage instead of moving to a new tensor.
        const bool accumulate = cgraph->grad_accs != NULL && cgraph->grad_accs[index] != NULL;
        cgraph->grads[index] = dade_add1_impl(ctx, cgraph->grads[index], tensor, accumulate);
    } else {
        // The first contribution is spread to the shape of src, because a gradient has to match
        // its tensor and ADD1 takes its shape from the first operand.
        cgraph->grads[index] = dade_repeat(ctx, tensor, src);
    }
    dade_format_name(cgraph->grads[index], "grad for %s", src->name);
    // Puts the new gradient and whatever it depends on into the graph at once, for the first
    // contribution as for later ones.
    dade_build_forward_expand(cgraph, cgraph->grads[index]);
}

// The NULL fills the optional tensor argument of dade_rope_ext that this older signature lacks;
// all other arguments pass unchanged.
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

// The four extents are the target sizes, not factors.
struct dade_tensor * dade_upscale_ext(struct dade_context * ctx, struct dade_tensor * a, int ne0, int ne1, int ne2,
                                      int ne3, int mode) {
    return dade_interpolate(ctx, a, ne0, ne1, ne2, ne3, (uint32_t) mode);
}
