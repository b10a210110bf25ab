// Reverse-mode differentiation: appends to a forward graph the nodes that
// compute the gradient of its loss.
//
// A forward pass decides which nodes need a gradient (parameters, losses and
// everything that depends on them through a differentiable source); then the
// nodes are visited from the last to the first, and each one hands every
// source that needs it a contribution built from its own gradient. Several
// contributions to one tensor are summed by ADD nodes, in place into the
// tensor's accumulator when it has one, so that the gradients of several
// evaluations add up.

#include "dade-autodiff.h"
#include "dade-impl.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <stdio.h>

#include <memory>

namespace {

// Names a new gradient after its tensor and puts it into the graph.
void dade_grad_publish(struct dade_cgraph * cgraph, size_t isrc) {
    struct dade_tensor * src = cgraph->visited_hash_set.keys[isrc];
    dade_format_name(cgraph->grads[isrc], "grad for %s", src->name);
    dade_build_forward_expand(cgraph, cgraph->grads[isrc]);
}

// Places `tensor` into the region of the slot's gradient given by the byte
// strides and offset; without a gradient yet, into a zero tensor of the
// source's shape.
void dade_acc_or_set(struct dade_context * ctx, struct dade_cgraph * cgraph, size_t isrc,
                     struct dade_tensor * tensor, size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    struct dade_tensor * src = cgraph->visited_hash_set.keys[isrc];
    DADE_ASSERT(src);
    if (cgraph->grads[isrc]) {
        cgraph->grads[isrc] = cgraph->grad_accs[isrc]
                                  ? dade_acc_inplace(ctx, cgraph->grads[isrc], tensor, nb1, nb2, nb3, offset)
                                  : dade_acc(ctx, cgraph->grads[isrc], tensor, nb1, nb2, nb3, offset);
    } else {
        struct dade_tensor * a_zero = dade_scale(ctx, src, 0.0f);
        cgraph->grads[isrc] = dade_acc(ctx, a_zero, tensor, nb1, nb2, nb3, offset);
    }
    dade_grad_publish(cgraph, isrc);
}

struct dade_backward_ctx {
    struct dade_context * ctx;
    struct dade_cgraph *  cgraph;
    const bool *          grads_needed;
};

// The slot of a source, or DADE_HASHSET_FULL when it is absent or unknown.
size_t dade_src_slot(const struct dade_cgraph * cgraph, const struct dade_tensor * src) {
    if (!src) {
        return DADE_HASHSET_FULL;
    }
    const size_t i = dade_hash_find(&cgraph->visited_hash_set, src);
    if (i == DADE_HASHSET_FULL || !dade_bitset_get(cgraph->visited_hash_set.used, i)) {
        return DADE_HASHSET_FULL;
    }
    return i;
}

// The strided region of an ACC or SET node as a view of g with b's extents.
struct dade_tensor * dade_region_of(struct dade_context * ctx, struct dade_tensor * g, const struct dade_tensor * t,
                                    const struct dade_tensor * b) {
    const size_t nb1    = (size_t) t->op_params[0];
    const size_t nb2    = (size_t) t->op_params[1];
    const size_t nb3    = (size_t) t->op_params[2];
    const size_t offset = (size_t) t->op_params[3];
    return dade_view_4d(ctx, g, b->ne[0], b->ne[1], b->ne[2], b->ne[3], nb1, nb2, nb3, offset);
}

void dade_compute_backward(const dade_backward_ctx & bc, int i) {
    struct dade_context * ctx    = bc.ctx;
    struct dade_cgraph *  cgraph = bc.cgraph;

    struct dade_tensor * tensor = cgraph->nodes[i];
    struct dade_tensor * grad   = dade_graph_get_grad(cgraph, tensor);
    if (!grad) {
        return;
    }

    struct dade_tensor * src0 = tensor->src[0];
    struct dade_tensor * src1 = tensor->src[1];
    struct dade_tensor * src2 = tensor->src[2];

    const size_t isrc0 = dade_src_slot(cgraph, src0);
    const size_t isrc1 = dade_src_slot(cgraph, src1);
    const size_t isrc2 = dade_src_slot(cgraph, src2);

    const bool src0_needs_grads = isrc0 != DADE_HASHSET_FULL && bc.grads_needed[isrc0];
    const bool src1_needs_grads = isrc1 != DADE_HASHSET_FULL && bc.grads_needed[isrc1];
    const bool src2_needs_grads = isrc2 != DADE_HASHSET_FULL && bc.grads_needed[isrc2];

    switch (tensor->op) {
        case DADE_OP_DUP: {
            if (src0_needs_grads) {
                dade_add_or_set(ctx, cgraph, isrc0, grad);
            }
        } break;
        case DADE_OP_ADD: {
            if (src0_needs_grads) {
                dade_add_or_set(ctx, cgraph, isrc0, grad);
            }
            if (src1_needs_grads) {
                struct dade_tensor * tmp = grad;
                if (!dade_are_same_shape(src0, src1)) {
                    tmp = dade_repeat_back(ctx, tmp, src1);
                }
                dade_add_or_set(ctx, cgraph, isrc1, tmp);
            }
        } break;
        case DADE_OP_SUB: {
            if (src0_needs_grads) {
                dade_add_or_set(ctx, cgraph, isrc0, grad);
            }
            if (src1_needs_grads) {
                dade_sub_or_set(ctx, cgraph, isrc1, grad);
            }
        } break;
        case DADE_OP_MUL: {
            if (src0_needs_grads) {
                dade_add_or_set(ctx, cgraph, isrc0, dade_mul(ctx, grad, src1));
            }
            if (src1_needs_grads) {
                struct dade_tensor * tmp = dade_mul(ctx, src0, grad);
                if (!dade_are_same_shape(src0, src1)) {
                    tmp = dade_repeat_back(ctx, tmp, src1);
                }
                dade_add_or_set(ctx, cgraph, isrc1, tmp);
            }
        } break;
        case DADE_OP_DIV: {
            if (src0_needs_grads) {
                dade_add_or_set(ctx, cgraph, isrc0, dade_div(ctx, grad, src1));
            }
            if (src1_needs_grads) {
                dade_sub_or_set(ctx, cgraph, isrc1, dade_mul(ctx, grad, dade_div(ctx, tensor, src1)));
            }
        } break;
        case DADE_OP_ACC: {
            if (src0_needs_grads) {
                dade_add_or_set(ctx, cgraph, isrc0, grad);
            }
            if (src1_needs_grads) {
                struct dade_tensor * v = dade_region_of(ctx, grad, tensor, src1);
                dade_add_or_set(ctx, cgraph, isrc1, dade_reshape(ctx, dade_cont(ctx, v), src1));
            }
        } break;
        case DADE_OP_SQR: {
            if (src0_needs_grads) {
                dade_add_or_set(ctx, cgraph, isrc0, dade_scale(ctx, dade_mul(ctx, src0, grad), 2.0f));
            }
        } break;
        case DADE_OP_SQRT: {
            if (src0_needs_grads) {
                dade_add_or_set(ctx, cgraph, isrc0, dade_scale(ctx, dade_div(ctx, grad, tensor), 0.5f));
            }
        } break;
        case DADE_OP_LOG: {
            if (src0_needs_grads) {
                dade_add_or_set(ctx, cgraph, isrc0, dade_div(ctx, grad, src0));
            }
        } break;
        case DADE_OP_SIN: {
            if (src0_needs_grads) {
                dade_add_or_set(ctx, cgraph, isrc0, dade_mul(ctx, grad, dade_cos(ctx, src0)));
            }
        } break;
        case DADE_OP_COS: {
            if (src0_needs_grads) {
                dade_sub_or_set(ctx, cgraph, isrc0, dade_mul(ctx, grad, dade_sin(ctx, src0)));
            }
        } break;
#if DADE_HAS_ADD1_GRADS
        // the one-element gradient of a sum (and of a mean over a single
        // row) is added as a scalar: ADD1 of the old gradient
        case DADE_OP_SUM: {
            if (src0_needs_grads) {
                dade_add1_or_set(ctx, cgraph, isrc0, grad);
            }
        } break;
        case DADE_OP_MEAN: {
            if (src0_needs_grads) {
                const float factor = 1.0f / (float) src0->ne[0];
                struct dade_tensor * g = dade_scale(ctx, grad, factor);
                if (dade_is_scalar(g)) {
                    dade_add1_or_set(ctx, cgraph, isrc0, g);
                } else {
                    // ADD1 takes one value: a mean of several rows adds its
                    // gradient row by row
                    dade_add_or_set(ctx, cgraph, isrc0, dade_repeat(ctx, g, src0));
                }
            }
        } break;
        case DADE_OP_SUM_ROWS:
        case DADE_OP_REPEAT_BACK: {
#else
        case DADE_OP_SUM:
        case DADE_OP_SUM_ROWS:
        case DADE_OP_REPEAT_BACK: {
#endif
            if (src0_needs_grads) {
                dade_add_or_set(ctx, cgraph, isrc0, dade_repeat(ctx, grad, src0));
            }
        } break;
#if !DADE_HAS_ADD1_GRADS
        case DADE_OP_MEAN: {
            if (src0_needs_grads) {
                const float factor = 1.0f / (float) src0->ne[0];
                dade_add_or_set(ctx, cgraph, isrc0, dade_repeat(ctx, dade_scale(ctx, grad, factor), src0));
            }
        } break;
#endif
        case DADE_OP_REPEAT: {
            if (src0_needs_grads) {
                dade_add_or_set(ctx, cgraph, isrc0, dade_repeat_back(ctx, grad, src0));
            }
        } break;
        case DADE_OP_RMS_NORM: {
            if (src0_needs_grads) {
                const float eps = dade_get_op_params_f32(tensor, 0);
                dade_add_or_set(ctx, cgraph, isrc0, dade_rms_norm_back(ctx, grad, src0, eps));
            }
        } break;
#if DADE_HAS_OP_MUL_MAT_PACK4
        case DADE_OP_MUL_MAT_PACK4:
#endif
        case DADE_OP_MUL_MAT: {
            // src0 [K, M] shared by groups of src1 [K, N] matrices; grad [M, N]
            if (src0_needs_grads) {
                DADE_ASSERT(grad->ne[2] == src1->ne[2]);
                DADE_ASSERT(grad->ne[3] == src1->ne[3]);
                struct dade_tensor * tmp = dade_out_prod(ctx, src1, grad);

                if (!dade_are_same_shape(tmp, src0)) {
                    // src0 was broadcast over dimension 2: fold the nr2
                    // consecutive matrices that shared one of its matrices
                    DADE_ASSERT(tmp->ne[0] == src0->ne[0]);
                    DADE_ASSERT(tmp->ne[1] == src0->ne[1]);
                    DADE_ASSERT(tmp->ne[3] == 1);

                    const int64_t nr2 = tmp->ne[2] / src0->ne[2];
                    const size_t  nb2 = tmp->nb[2] * nr2;
                    const size_t  nb3 = tmp->nb[2];

                    tmp = dade_view_4d(ctx, tmp, src0->ne[0], src0->ne[1], src0->ne[2], nr2, tmp->nb[1], nb2, nb3, 0);
                    tmp = dade_repeat_back(ctx, tmp, src0);
                }
                dade_add_or_set(ctx, cgraph, isrc0, tmp);
            }
            if (src1_needs_grads) {
                dade_add_or_set(ctx, cgraph, isrc1, dade_out_prod(ctx, src0, dade_transpose(ctx, grad)));
            }
        } break;
        case DADE_OP_SCALE: {
            if (src0_needs_grads) {
                const float s = dade_get_op_params_f32(tensor, 0);
                dade_add_or_set(ctx, cgraph, isrc0, dade_scale(ctx, grad, s));
            }
        } break;
        case DADE_OP_SET: {
            if (src0_needs_grads || src1_needs_grads) {
                DADE_ASSERT(src0->type == tensor->type);
                DADE_ASSERT(!cgraph->grads[isrc0] || cgraph->grads[isrc0]->type == grad->type);
                DADE_ASSERT(!cgraph->grads[isrc1] || !src1_needs_grads || cgraph->grads[isrc1]->type == grad->type);

                struct dade_tensor * v = dade_region_of(ctx, grad, tensor, src1);
                if (src0_needs_grads) {
                    // the overwritten region never reaches the result
                    const size_t nb1    = (size_t) tensor->op_params[0];
                    const size_t nb2    = (size_t) tensor->op_params[1];
                    const size_t nb3    = (size_t) tensor->op_params[2];
                    const size_t offset = (size_t) tensor->op_params[3];
                    dade_add_or_set(ctx, cgraph, isrc0, dade_acc(ctx, grad, dade_neg(ctx, v), nb1, nb2, nb3, offset));
                }
                if (src1_needs_grads) {
                    dade_add_or_set(ctx, cgraph, isrc1, dade_reshape(ctx, dade_cont(ctx, v), src1));
                }
            }
        } break;
        case DADE_OP_CPY: {
            // the target's old values do not reach the result
            if (src0_needs_grads) {
                dade_add_or_set(ctx, cgraph, isrc0, dade_reshape(ctx, grad, src0));
            }
        } break;
        case DADE_OP_CONT: {
            if (src0_needs_grads) {
                DADE_ASSERT(!cgraph->grads[isrc0] || dade_is_contiguous(cgraph->grads[isrc0]));
                DADE_ASSERT(dade_is_contiguous(grad));
                DADE_ASSERT(dade_nelements(tensor) == dade_nelements(src0));
                dade_add_or_set(ctx, cgraph, isrc0,
                                dade_are_same_shape(tensor, src0) ? grad : dade_reshape(ctx, grad, src0));
            }
        } break;
        case DADE_OP_RESHAPE: {
            if (src0_needs_grads) {
                struct dade_tensor * grad_cont = dade_is_contiguous(grad) ? grad : dade_cont(ctx, grad);
                dade_add_or_set(ctx, cgraph, isrc0, dade_reshape(ctx, grad_cont, src0));
            }
        } break;
        case DADE_OP_VIEW: {
            if (src0_needs_grads) {
                size_t offset = (size_t) ((uint64_t) (uint32_t) tensor->op_params[0] |
                                          ((uint64_t) (uint32_t) tensor->op_params[1] << 32));
                size_t nb1 = tensor->nb[1];
                size_t nb2 = tensor->nb[2];
                size_t nb3 = tensor->nb[3];

                if (cgraph->grads[isrc0] && src0->type != cgraph->grads[isrc0]->type) {
                    // the gradient is F32 while the viewed tensor may be
                    // narrower: restate the byte layout in its element size
                    const size_t ng = dade_element_size(cgraph->grads[isrc0]);
                    const size_t n0 = dade_element_size(src0);
                    DADE_ASSERT(offset % n0 == 0);
                    DADE_ASSERT(nb1 % n0 == 0);
                    DADE_ASSERT(nb2 % n0 == 0);
                    DADE_ASSERT(nb3 % n0 == 0);
                    offset = (offset / n0) * ng;
                    nb1    = (nb1 / n0) * ng;
                    nb2    = (nb2 / n0) * ng;
                    nb3    = (nb3 / n0) * ng;
                }

                dade_acc_or_set(ctx, cgraph, isrc0, grad, nb1, nb2, nb3, offset);
            }
        } break;
        case DADE_OP_PERMUTE: {
            if (src0_needs_grads) {
                int32_t axb[4];
                for (int k = 0; k < 4; ++k) {
                    axb[tensor->op_params[k] & 3] = k; // the inverse permutation
                }
                dade_add_or_set(ctx, cgraph, isrc0, dade_permute(ctx, grad, axb[0], axb[1], axb[2], axb[3]));
            }
        } break;
        case DADE_OP_TRANSPOSE: {
            if (src0_needs_grads) {
                dade_add_or_set(ctx, cgraph, isrc0, dade_transpose(ctx, grad));
            }
        } break;
        case DADE_OP_GET_ROWS: {
            if (src0_needs_grads) {
                dade_add_or_set(ctx, cgraph, isrc0, dade_get_rows_back(ctx, grad, src1, src0));
            }
        } break;
        case DADE_OP_SOFT_MAX: {
            if (src0_needs_grads) {
                const float scale    = dade_get_op_params_f32(tensor, 0);
                const float max_bias = dade_get_op_params_f32(tensor, 1);
                dade_add_or_set(ctx, cgraph, isrc0, dade_soft_max_ext_back(ctx, grad, tensor, scale, max_bias));
            }
            DADE_ASSERT((!src1 || !src1_needs_grads) && "backward pass for softmax mask not implemented");
        } break;
#if DADE_HAS_DIAG_MASK_GRADS
        case DADE_OP_DIAG_MASK_INF:
        case DADE_OP_DIAG_MASK_ZERO: {
            if (src0_needs_grads) {
                const int n_past = dade_get_op_params_i32(tensor, 0);
                dade_add_or_set(ctx, cgraph, isrc0, dade_diag_mask_zero(ctx, grad, n_past));
            }
        } break;
#endif
        case DADE_OP_ROPE: {
            if (src0_needs_grads) {
                const int   n_dims     = dade_get_op_params_i32(tensor, 1);
                const int   mode       = dade_get_op_params_i32(tensor, 2);
                const int   n_ctx_orig = dade_get_op_params_i32(tensor, 4);
                const float freq_base   = dade_get_op_params_f32(tensor, 5);
                const float freq_scale  = dade_get_op_params_f32(tensor, 6);
                const float ext_factor  = dade_get_op_params_f32(tensor, 7);
                const float attn_factor = dade_get_op_params_f32(tensor, 8);
                const float beta_fast   = dade_get_op_params_f32(tensor, 9);
                const float beta_slow   = dade_get_op_params_f32(tensor, 10);
                int         sections[4];
                for (int k = 0; k < 4; ++k) {
                    sections[k] = dade_get_op_params_i32(tensor, 11 + k);
                }

                struct dade_tensor * rope_back =
                    grad->ne[2] == src1->ne[0]
                        ? dade_rope_ext_back(ctx, grad, src1, src2, n_dims, mode, n_ctx_orig, freq_base, freq_scale,
                                             ext_factor, attn_factor, beta_fast, beta_slow)
                        : dade_rope_multi_back(ctx, grad, src1, src2, n_dims, sections, mode, n_ctx_orig, freq_base,
                                               freq_scale, ext_factor, attn_factor, beta_fast, beta_slow);
                dade_rope_set_truncate(rope_back, dade_rope_get_truncate(tensor));
                dade_add_or_set(ctx, cgraph, isrc0, rope_back);
            }
            DADE_ASSERT((!src2 || !src2_needs_grads) && "gradients for freq factors not implemented");
        } break;
#if DADE_HAS_OP_IM2COL_FAST_1D
        case DADE_OP_IM2COL_FAST_1D:
#endif
        case DADE_OP_IM2COL: {
            if (src1_needs_grads) {
                const int32_t s0    = dade_get_op_params_i32(tensor, 0);
                const int32_t s1    = dade_get_op_params_i32(tensor, 1);
                const int32_t p0    = dade_get_op_params_i32(tensor, 2);
                const int32_t p1    = dade_get_op_params_i32(tensor, 3);
                const int32_t d0    = dade_get_op_params_i32(tensor, 4);
                const int32_t d1    = dade_get_op_params_i32(tensor, 5);
                const bool    is_2D = dade_get_op_params_i32(tensor, 6) == 1;
                dade_add_or_set(ctx, cgraph, isrc1,
                                dade_im2col_back(ctx, grad, src0, src1->ne, s0, s1, p0, p1, d0, d1, is_2D));
            }
        } break;
        case DADE_OP_POOL_2D: {
            if (src0_needs_grads) {
                const enum dade_op_pool op = (enum dade_op_pool) dade_get_op_params_i32(tensor, 0);
                const int32_t           k0 = dade_get_op_params_i32(tensor, 1);
                const int32_t           k1 = dade_get_op_params_i32(tensor, 2);
                const int32_t           s0 = dade_get_op_params_i32(tensor, 3);
                const int32_t           s1 = dade_get_op_params_i32(tensor, 4);
                const int32_t           p0 = dade_get_op_params_i32(tensor, 5);
                const int32_t           p1 = dade_get_op_params_i32(tensor, 6);
                dade_add_or_set(ctx, cgraph, isrc0,
                                dade_pool_2d_back(ctx, grad, src0, op, k0, k1, s0, s1, (float) p0, (float) p1));
            }
        } break;
        case DADE_OP_TRI: {
            if (src0_needs_grads) {
                const enum dade_tri_type type = (enum dade_tri_type) dade_get_op_params_i32(tensor, 0);
                dade_add_or_set(ctx, cgraph, isrc0, dade_tri(ctx, grad, type));
            }
        } break;
        case DADE_OP_WIN_PART:
        case DADE_OP_WIN_UNPART: {
            // no rule: the window operators are not differentiable here
            DADE_ASSERT(tensor->op == DADE_OP_UNARY);
        } break;
        case DADE_OP_UNARY: {
            switch (dade_get_unary_op(tensor)) {
                case DADE_UNARY_OP_ABS: {
                    if (src0_needs_grads) {
                        dade_add_or_set(ctx, cgraph, isrc0, dade_mul(ctx, dade_sgn(ctx, src0), grad));
                    }
                } break;
                case DADE_UNARY_OP_SGN:
                case DADE_UNARY_OP_STEP:
                    break; // zero almost everywhere
                case DADE_UNARY_OP_NEG: {
                    if (src0_needs_grads) {
                        dade_sub_or_set(ctx, cgraph, isrc0, grad);
                    }
                } break;
                case DADE_UNARY_OP_RELU: {
                    if (src0_needs_grads) {
                        dade_add_or_set(ctx, cgraph, isrc0, dade_mul(ctx, dade_step(ctx, src0), grad));
                    }
                } break;
                case DADE_UNARY_OP_SILU: {
                    if (src0_needs_grads) {
                        dade_add_or_set(ctx, cgraph, isrc0, dade_silu_back(ctx, grad, src0));
                    }
                } break;
                case DADE_UNARY_OP_EXP: {
                    if (src0_needs_grads) {
                        dade_add_or_set(ctx, cgraph, isrc0, dade_mul(ctx, tensor, grad));
                    }
                } break;
                case DADE_UNARY_OP_EXPM1: {
                    if (src0_needs_grads) {
                        dade_add_or_set(ctx, cgraph, isrc0, dade_mul(ctx, grad, dade_exp(ctx, src0)));
                    }
                } break;
                case DADE_UNARY_OP_SOFTPLUS: {
                    if (src0_needs_grads) {
                        dade_add_or_set(ctx, cgraph, isrc0, dade_mul(ctx, grad, dade_sigmoid(ctx, src0)));
                    }
                } break;
                default: {
                    fprintf(stderr, "%s: unsupported unary op for backward pass: %s\n", "dade_compute_backward",
                            dade_unary_op_name(dade_get_unary_op(tensor)));
                    DADE_ABORT("fatal error");
                }
            }
        } break;
        case DADE_OP_CROSS_ENTROPY_LOSS: {
            if (src0_needs_grads) {
                dade_add_or_set(ctx, cgraph, isrc0, dade_cross_entropy_loss_back(ctx, grad, src0, src1));
            }
            DADE_ASSERT(!src1_needs_grads && "backward pass for labels not implemented");
        } break;
        case DADE_OP_GLU: {
            switch (dade_get_glu_op(tensor)) {
                case DADE_GLU_OP_SWIGLU: {
                    if (src0_needs_grads) {
                        DADE_ASSERT(src1 && "backward pass only implemented for split swiglu");
                        dade_add_or_set(ctx, cgraph, isrc0, dade_silu_back(ctx, dade_mul(ctx, grad, src1), src0));
                    }
                    if (src1_needs_grads) {
                        dade_add_or_set(ctx, cgraph, isrc1, dade_mul(ctx, dade_silu(ctx, src0), grad));
                    }
                } break;
                default: {
                    DADE_ABORT("unsupported glu op for backward pass: %s", dade_glu_op_name(dade_get_glu_op(tensor)));
                }
            }
        } break;
        case DADE_OP_NONE: {
            // nothing to do: a parameter or an input
        } break;
        default: {
            DADE_ABORT("%s: unsupported dade op for backward pass: %s\n", "dade_compute_backward",
                       dade_op_name(tensor->op));
        }
    }

    // a source that received nothing (the target of a copy, the indices of
    // a gather) has no gradient to compare
    if (src0_needs_grads && cgraph->grads[isrc0]) {
        DADE_ASSERT(!src0_needs_grads || dade_are_same_shape(src0, cgraph->grads[isrc0]));
    }
    if (src1_needs_grads && cgraph->grads[isrc1]) {
        DADE_ASSERT(!src1_needs_grads || dade_are_same_shape(src1, cgraph->grads[isrc1]));
    }
    if (src2_needs_grads && cgraph->grads[isrc2]) {
        DADE_ASSERT(!src2_needs_grads || dade_are_same_shape(src2, cgraph->grads[isrc2]));
    }
}

// Whether source j of a node never carries a gradient (indices, kernels of
// an im2col, the targets of copies, arguments of piecewise constants).
bool dade_src_ignored(const struct dade_tensor * node, int j) {
    switch (node->op) {
        case DADE_OP_IM2COL:
        case DADE_OP_IM2COL_BACK:
#if DADE_HAS_OP_IM2COL_FAST_1D
        case DADE_OP_IM2COL_FAST_1D:
#endif
            return j == 0;
        case DADE_OP_UNARY: {
            const enum dade_unary_op uop = dade_get_unary_op(node);
            return j == 0 && (uop == DADE_UNARY_OP_SGN || uop == DADE_UNARY_OP_STEP);
        }
        case DADE_OP_CPY:
        case DADE_OP_GET_ROWS:
        case DADE_OP_GET_ROWS_BACK:
        case DADE_OP_ROPE:
            return j == 1;
        default:
            return false;
    }
}

} // namespace

void dade_add_or_set(struct dade_context * ctx, struct dade_cgraph * cgraph, size_t isrc,
                     struct dade_tensor * tensor) {
    struct dade_tensor * src = cgraph->visited_hash_set.keys[isrc];
    DADE_ASSERT(src);
    if (cgraph->grads[isrc]) {
        cgraph->grads[isrc] = cgraph->grad_accs[isrc] ? dade_add_inplace(ctx, cgraph->grads[isrc], tensor)
                                                      : dade_add(ctx, cgraph->grads[isrc], tensor);
    } else {
        cgraph->grads[isrc] = tensor;
    }
    dade_grad_publish(cgraph, isrc);
}

void dade_sub_or_set(struct dade_context * ctx, struct dade_cgraph * cgraph, size_t isrc,
                     struct dade_tensor * tensor) {
    struct dade_tensor * src = cgraph->visited_hash_set.keys[isrc];
    DADE_ASSERT(src);
    if (cgraph->grads[isrc]) {
        cgraph->grads[isrc] = cgraph->grad_accs[isrc] ? dade_sub_inplace(ctx, cgraph->grads[isrc], tensor)
                                                      : dade_sub(ctx, cgraph->grads[isrc], tensor);
    } else {
        cgraph->grads[isrc] = dade_neg(ctx, tensor);
    }
    dade_grad_publish(cgraph, isrc);
}

void dade_build_backward_expand(struct dade_context * ctx, struct dade_cgraph * cgraph,
                                struct dade_tensor ** grad_accs) {
    DADE_ASSERT(cgraph->n_nodes > 0);
    DADE_ASSERT(cgraph->grads);
    DADE_ASSERT(cgraph->grad_accs);

    const int    n_nodes_f = cgraph->n_nodes;
    const size_t hash_size = cgraph->visited_hash_set.size;
    memset(cgraph->grads, 0, hash_size * sizeof(struct dade_tensor *));
    memset(cgraph->grad_accs, 0, hash_size * sizeof(struct dade_tensor *));
    std::unique_ptr<bool[]> needed(new bool[hash_size]());
    bool *                  grads_needed = needed.get();

    {
        bool any_params = false;
        bool any_loss   = false;
        for (int i = 0; i < n_nodes_f; ++i) {
            struct dade_tensor * node = cgraph->nodes[i];
            any_params = any_params || (node->flags & DADE_TENSOR_FLAG_PARAM);
            any_loss   = any_loss || (node->flags & DADE_TENSOR_FLAG_LOSS);
        }
        DADE_ASSERT(any_params && "no trainable parameters found, did you forget to call dade_set_param?");
        DADE_ASSERT(any_loss && "no training loss found, did you forget to call dade_set_loss?");
    }

    for (int i = 0; i < n_nodes_f; ++i) {
        struct dade_tensor * node = cgraph->nodes[i];

        if (node->type == DADE_TYPE_I32) {
            continue;
        }

        bool node_needs_grad = (node->flags & DADE_TENSOR_FLAG_PARAM) || (node->flags & DADE_TENSOR_FLAG_LOSS);
        for (int j = 0; j < DADE_MAX_SRC && !node_needs_grad; ++j) {
            if (!node->src[j] || dade_src_ignored(node, j)) {
                continue;
            }
            const size_t isrc = dade_src_slot(cgraph, node->src[j]);
            if (isrc == DADE_HASHSET_FULL || !grads_needed[isrc]) {
                continue;
            }
            DADE_ASSERT(node->src[j]->type == DADE_TYPE_F32 || node->src[j]->type == DADE_TYPE_F16);
            node_needs_grad = true;
        }
        if (!node_needs_grad) {
            continue;
        }

        // in-place results share the memory of their source: the backward
        // pass would need the overwritten values
        DADE_ASSERT(!node->view_src || node->op == DADE_OP_CPY || node->op == DADE_OP_SET_ROWS ||
                    node->op == DADE_OP_VIEW || node->op == DADE_OP_RESHAPE || node->op == DADE_OP_PERMUTE ||
                    node->op == DADE_OP_TRANSPOSE);

        const size_t ihash = dade_hash_find(&cgraph->visited_hash_set, node);
        DADE_ASSERT(ihash != DADE_HASHSET_FULL);
        DADE_ASSERT(dade_bitset_get(cgraph->visited_hash_set.used, ihash));

        if (grad_accs && grad_accs[i]) {
            cgraph->grad_accs[ihash] = grad_accs[i];
            cgraph->grads[ihash]     = cgraph->grad_accs[ihash];
        } else if (node->flags & DADE_TENSOR_FLAG_LOSS) {
            // the seed of the backward pass: dade_graph_reset sets it to 1
            cgraph->grad_accs[ihash] = dade_new_tensor(ctx, DADE_TYPE_F32, DADE_MAX_DIMS, node->ne);
            cgraph->grads[ihash]     = cgraph->grad_accs[ihash];
            dade_format_name(cgraph->grads[ihash], "grad for %s", node->name);
        }
        grads_needed[ihash] = true;
    }

    const dade_backward_ctx bc = { ctx, cgraph, grads_needed };
    for (int i = n_nodes_f - 1; i >= 0; --i) {
        // nodes appended by this loop lie beyond n_nodes_f and are not visited
        dade_compute_backward(bc, i);
    }
}
