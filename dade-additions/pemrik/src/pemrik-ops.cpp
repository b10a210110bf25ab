// Graph builders of the audio program's added operators and the hint setters.
//
// Every builder checks its operands in a fixed order with DADE_ASSERT (the
// condition text is the message), creates the result, fills the parameter
// slots and records the sources in the operator's order. Hints are never
// written by a builder: callers set them on the finished node.

#include "dade-impl.h"
#include "dade-ops-add1.h"

#include <string.h>

namespace {

struct dade_tensor * new_4d(struct dade_context * ctx, enum dade_type type, int64_t ne0, int64_t ne1, int64_t ne2,
                            int64_t ne3) {
    const int64_t ne[4] = { ne0, ne1, ne2, ne3 };
    return dade_new_tensor(ctx, type, 4, ne);
}

// Output length of a convolution along one dimension (truncating division).
int64_t conv_out(int64_t in, int64_t pad_total, int64_t k, int d, int s) {
    // d * (k - 1) + 1 is the reach of the dilated kernel. With in 10, pad_total 2, k 3, d 1 and s
    // 2 this is 9 / 2 + 1 = 5.
    return (in + pad_total - d * (k - 1) - 1) / s + 1;
}

// Parameter slots of the matrix-product nodes and the hinted shared nodes.
constexpr uint32_t SLOT_MUL_MAT_PREC     = 0;
constexpr uint32_t SLOT_MUL_MAT_LOWERING = 1;
constexpr uint32_t SLOT_CONCAT_LOWERING  = 1;
constexpr uint32_t SLOT_IM2COL_IS_2D     = 6;
// An IM2COL_ASYM node keeps p1 in slot 7. dade_im2col_2d_set_lowering does not accept that
// operator, so the hint cannot overwrite the padding.
constexpr uint32_t SLOT_IM2COL_LOWERING  = 7;
constexpr uint32_t SLOT_IM2COL_3D_LOWER  = 10;
// The first slot after the six paddings that the builder writes to slots 0 to 5.
constexpr uint32_t SLOT_CONV3D_LOWERING  = 6;
// Slot 0 of these nodes holds eps, so the hint takes the next one.
constexpr uint32_t SLOT_RMS_CH_LOWERING  = 1;
constexpr uint32_t SLOT_FLASH_PREC       = 3;
constexpr uint32_t SLOT_SSM_FUSION       = 0;

} // namespace

// ---------------------------------------------------------------------------
// Fused linear and normalisation operators
// ---------------------------------------------------------------------------

struct dade_tensor * dade_mul_mat_add_impl(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                           struct dade_tensor * bias, enum dade_op op) {
    DADE_ASSERT(dade_can_mul_mat(a, b));
    DADE_ASSERT(a->type == DADE_TYPE_I8_S);
    DADE_ASSERT(b->type == DADE_TYPE_I8_S);
    DADE_ASSERT(bias->type == DADE_TYPE_F32);
    // The bias normally has one entry per row of a. When a has a single row but several matrices
    // along dimension 2, the entries count those matrices instead: a of [64, 32, 1] and a of [64,
    // 1, 32] both need 32.
    DADE_ASSERT(bias->ne[0] == (a->ne[1] == 1 && a->ne[2] > 1 ? a->ne[2] : a->ne[1]));

    struct dade_tensor * result = new_4d(ctx, DADE_TYPE_I8_S, a->ne[1], b->ne[1], b->ne[2], b->ne[3]);
    result->op     = op;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = bias;
    return result;
}

struct dade_tensor * dade_mul_mat_add(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                      struct dade_tensor * bias) {
    return dade_mul_mat_add_impl(ctx, a, b, bias, DADE_OP_MUL_MAT_ADD);
}

// Shares the checks, shape and sources of dade_mul_mat_add. The stored operator is the one
// difference, so a kernel has to look at it to know whether the activation applies.
struct dade_tensor * dade_mul_mat_add_relu(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                           struct dade_tensor * bias) {
    return dade_mul_mat_add_impl(ctx, a, b, bias, DADE_OP_MUL_MAT_ADD_RELU);
}

struct dade_tensor * dade_add_scaled(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                     struct dade_tensor * scale) {
    DADE_ASSERT(dade_are_same_shape(a, b));
    DADE_ASSERT(scale->type == DADE_TYPE_F32);
    // One factor per index of dimension 0, shared by all rows. The factors do not vary along the
    // other dimensions.
    DADE_ASSERT(scale->ne[0] == a->ne[0]);

    struct dade_tensor * result = dade_new_tensor(ctx, a->type, 4, a->ne);
    result->op     = DADE_OP_ADD_SCALED;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = scale;
    return result;
}

struct dade_tensor * dade_rms_norm_scaled(struct dade_context * ctx, struct dade_tensor * a,
                                          struct dade_tensor * scale, float eps) {
    DADE_ASSERT(a->type == DADE_TYPE_I8_S);
    DADE_ASSERT(scale->type == DADE_TYPE_F32);
    DADE_ASSERT(scale->ne[0] == a->ne[0]);
    // A positive eps keeps the divisor of the norm above zero for a row of zeros. A NaN fails this
    // comparison too.
    DADE_ASSERT(eps > 0.0f);

    struct dade_tensor * result = dade_new_tensor(ctx, DADE_TYPE_I8_S, 4, a->ne);
    dade_set_op_params_f32(result, 0, eps);
    result->op     = DADE_OP_RMS_NORM_SCALED;
    result->src[0] = a;
    result->src[1] = scale;
    return result;
}

struct dade_tensor * dade_mul_mat_acc(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                      struct dade_tensor * acc) {
    DADE_ASSERT(dade_can_mul_mat(a, b));
    DADE_ASSERT(!dade_is_transposed(a));
    DADE_ASSERT(acc->type == DADE_TYPE_F32);
    // acc must already have the exact shape of the product, because its storage becomes the result
    // and nothing is broadcast.
    DADE_ASSERT(acc->ne[0] == a->ne[1] && acc->ne[1] == b->ne[1] && acc->ne[2] == b->ne[2] && acc->ne[3] == b->ne[3]);

    // The result is a view of acc, not a tensor with data of its own, so the sum lands in acc's
    // memory and later readers of acc see it. acc is also recorded as a source, which makes the
    // node depend on whatever computes it.
    struct dade_tensor * result = dade_view_tensor(ctx, acc);
    result->op     = DADE_OP_MUL_MAT_ACC;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = acc;
    return result;
}

struct dade_tensor * dade_mul_mat_pack4(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b) {
    DADE_ASSERT(dade_can_mul_mat(a, b));
    DADE_ASSERT(!dade_is_transposed(a));
    // The row count of a must divide into groups of four: 8 rows make two groups, while 6 rows
    // stop here.
    DADE_ASSERT(a->ne[1] % 4 == 0);

    struct dade_tensor * result = new_4d(ctx, DADE_TYPE_F32, a->ne[1], b->ne[1], b->ne[2], b->ne[3]);
    result->op     = DADE_OP_MUL_MAT_PACK4;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// ---------------------------------------------------------------------------
// Convolution, activation and rounding operators
// ---------------------------------------------------------------------------

struct dade_tensor * dade_snake_1d(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * alpha) {
    DADE_ASSERT(a->type == DADE_TYPE_F32);
    DADE_ASSERT(alpha->type == DADE_TYPE_F32);
    DADE_ASSERT(dade_is_contiguous(a));
    DADE_ASSERT(dade_is_contiguous(alpha));
    DADE_ASSERT(alpha->ne[0] == a->ne[0]);
    // Together with the check before it this makes alpha a plain vector: one value per index of
    // a's dimension 0, reused over the other three dimensions.
    DADE_ASSERT(alpha->ne[1] == 1 && alpha->ne[2] == 1 && alpha->ne[3] == 1);

    struct dade_tensor * result = dade_new_tensor(ctx, DADE_TYPE_F32, 4, a->ne);
    result->op     = DADE_OP_SNAKE_1D;
    result->src[0] = a;
    result->src[1] = alpha;
    return result;
}

struct dade_tensor * dade_im2col_asym(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                      int32_t s0, int32_t s1, int32_t left, int32_t right, int32_t p1, int32_t d0,
                                      int32_t d1, bool is_2D, enum dade_type dst_type) {
    // The matching dimension of a and b is the input channels. A 2-D kernel has them in dimension
    // 2, after width and height; a 1-D kernel has them in dimension 1, which leaves dimension 2 of
    // b for the batch and requires dimension 3 to be 1.
    if (is_2D) {
        DADE_ASSERT(a->ne[2] == b->ne[2]);
    } else {
        DADE_ASSERT(a->ne[1] == b->ne[1]);
        DADE_ASSERT(b->ne[3] == 1);
    }
    // Dimension 1 is padded by p1 on both sides; separate amounts exist for dimension 0 alone.
    // Widening to 64 bits before the arithmetic keeps large paddings from overflowing. The 1-D
    // case has no height, so OH is 0 there and the check below skips it.
    const int64_t OH = is_2D ? conv_out(b->ne[1], 2 * (int64_t) p1, a->ne[1], d1, s1) : 0;
    // Padding on the left alone can keep the length: width 16, left 2, right 0, kernel 3, dilation
    // 1 and stride 1 give 16 + 2 - 2 - 1 + 1 = 16.
    const int64_t OW = conv_out(b->ne[0], (int64_t) left + right, a->ne[0], d0, s0);
    DADE_ASSERT((!is_2D || OH > 0) && "b too small compared to a");
    DADE_ASSERT((OW > 0) && "b too small compared to a");

    // Dimension 0 is one flattened patch, ready to be multiplied with a flattened kernel. A 2-D
    // kernel of [3, 3, 16, 32] gives patches of 144 values in a result of [144, OW, OH, N]; the
    // 1-D form is [K*IC, OW, N, 1].
    struct dade_tensor * result =
        is_2D ? new_4d(ctx, dst_type, a->ne[0] * a->ne[1] * a->ne[2], OW, OH, b->ne[3])
              : new_4d(ctx, dst_type, a->ne[0] * a->ne[1], OW, b->ne[2], 1);
    // The order is fixed, since kernels read the slots by number. is_2D sits in slot 6, the same
    // slot as SLOT_IM2COL_IS_2D, and p1 comes after it.
    const int32_t params[8] = { s0, s1, left, right, d0, d1, is_2D ? 1 : 0, p1 };
    dade_set_op_params(result, params, sizeof(params));
    result->op     = DADE_OP_IM2COL_ASYM;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

struct dade_tensor * dade_conv_1d_fast_1d_im2col(struct dade_context * ctx, struct dade_tensor * a,
                                                 struct dade_tensor * b, int s0, int p0, int d0) {
    // [IC*K, OW, N]: the shared expansion, computed by the fast kernel
    struct dade_tensor * im2col = dade_im2col(ctx, a, b, s0, 0, p0, 0, d0, 0, false, a->type);
    // Only the operator is replaced, after the node is built, so the shape, parameters and sources
    // set by dade_im2col stay as they are.
    im2col->op = DADE_OP_IM2COL_FAST_1D;

    const int64_t OW = im2col->ne[1], N = im2col->ne[2], OC = a->ne[2];
    // Positions and batch items are folded into one dimension so that a single matrix product
    // covers the whole batch. Dimension 0 stays at IC*K, which has to equal that of the flattened
    // kernel.
    struct dade_tensor * cols = dade_reshape_2d(ctx, im2col, im2col->ne[0], OW * N);
    struct dade_tensor * kern = dade_reshape_2d(ctx, a, a->ne[0] * a->ne[1], OC);
    // [OW*N, OC]: per output channel the positions of item 0, then item 1, ...
    struct dade_tensor * prod = dade_mul_mat(ctx, cols, kern);
    // With one item the product is already [OW, OC], so a reshape is enough and the reordering
    // below is not needed.
    if (N == 1) {
        return dade_reshape_3d(ctx, prod, OW, OC, 1);
    }
    // The product has the items inside each channel, but the result needs the channels inside each
    // item. With OW 5, N 2 and OC 3, prod is [10, 3], own is [5, 2, 3] and the permuted result is
    // [5, 3, 2]. Reshaping prod straight to [5, 3, 2] would have the right size but mix items with
    // channels. The permute changes just the view, and dade_cont then lays the data out in that
    // order.
    struct dade_tensor * own = dade_reshape_3d(ctx, prod, OW, N, OC);
    return dade_cont(ctx, dade_permute(ctx, own, 0, 2, 1, 3));
}

struct dade_tensor * dade_conv_3d_concat_pad_spatial_gemm_ex(struct dade_context * ctx, struct dade_tensor * a,
                                                             struct dade_tensor * b, struct dade_tensor * w,
                                                             int32_t lp0, int32_t rp0, int32_t lp1, int32_t rp1,
                                                             int32_t lp2, int32_t rp2, enum dade_type dst_type) {
    DADE_ASSERT(a->type == DADE_TYPE_F32 || a->type == DADE_TYPE_F16);
    DADE_ASSERT(b->type == DADE_TYPE_F32 || b->type == DADE_TYPE_F16);
    DADE_ASSERT(w->type == DADE_TYPE_F32);
    DADE_ASSERT(dst_type == DADE_TYPE_F16 || dst_type == DADE_TYPE_F32);
    DADE_ASSERT(a->ne[0] == b->ne[0]);
    DADE_ASSERT(a->ne[1] == b->ne[1]);
    // a and b are joined along dimension 2, so that is the one dimension in which they may differ.
    // Dimension 3 holds the input channels.
    DADE_ASSERT(a->ne[3] == b->ne[3]);
    // The size formulas below subtract 2, which is right only for a kernel of 3 in each direction
    // at stride 1.
    DADE_ASSERT(w->ne[0] == 3 && w->ne[1] == 3 && w->ne[2] == 3);
    DADE_ASSERT(lp0 >= 0 && rp0 >= 0 && lp1 >= 0 && rp1 >= 0 && lp2 >= 0 && rp2 >= 0);
    const int64_t ic = a->ne[3];
    // Dimension 3 of w is input channels times output channels. With ic 64 and w->ne[3] 2048 the
    // result gets 32 output channels.
    DADE_ASSERT(w->ne[3] % ic == 0);
    const int64_t ow = a->ne[0] + lp0 + rp0 - 2;
    const int64_t oh = a->ne[1] + lp1 + rp1 - 2;
    // The depths of both inputs count. A two-deep a joined to a five-deep b without padding gives
    // 2 + 5 - 2 = 5, so a can stand in for the leading padding of b.
    const int64_t od = a->ne[2] + b->ne[2] + lp2 + rp2 - 2;
    DADE_ASSERT(ow > 0 && oh > 0 && od > 0);

    struct dade_tensor * result = new_4d(ctx, dst_type, ow, oh, od, w->ne[3] / ic);
    // These fill slots 0 to 5 as a low and high pair per dimension. Slot 6 is left to
    // dade_conv_3d_concat_pad_spatial_gemm_set_lowering.
    const int32_t params[6] = { lp0, rp0, lp1, rp1, lp2, rp2 };
    dade_set_op_params(result, params, sizeof(params));
    result->op     = DADE_OP_CONV_3D_CONCAT_PAD_SPATIAL_GEMM;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = w;
    return result;
}

struct dade_tensor * dade_conv_3d_concat_pad_spatial_gemm(struct dade_context * ctx, struct dade_tensor * a,
                                                          struct dade_tensor * b, struct dade_tensor * w, int32_t lp0,
                                                          int32_t rp0, int32_t lp1, int32_t rp1, int32_t lp2,
                                                          int32_t rp2) {
    return dade_conv_3d_concat_pad_spatial_gemm_ex(ctx, a, b, w, lp0, rp0, lp1, rp1, lp2, rp2, DADE_TYPE_F32);
}

namespace {

// Shared by the three channel norms below. It checks nothing itself, so each caller has to verify
// the lengths of gamma and bias first.
struct dade_tensor * rms_norm_channels_node(struct dade_context * ctx, enum dade_op op, struct dade_tensor * a,
                                            struct dade_tensor * bias, struct dade_tensor * gamma, float eps) {
    struct dade_tensor * result = dade_new_tensor(ctx, DADE_TYPE_F32, 4, a->ne);
    dade_set_op_params_f32(result, 0, eps);
    result->op     = op;
    result->src[0] = a;
    // The position of gamma depends on the bias: src[2] when there is one, src[1] otherwise. A
    // kernel must choose the source by operator, since reading src[1] as gamma in the bias form
    // would pick up the bias.
    if (bias) {
        result->src[1] = bias;
        result->src[2] = gamma;
    } else {
        result->src[1] = gamma;
    }
    return result;
}

} // namespace

struct dade_tensor * dade_rms_norm_channels(struct dade_context * ctx, struct dade_tensor * a,
                                            struct dade_tensor * gamma, float eps) {
    // The channels are dimension 3 of a, the slowest one, so gamma has one entry per index there
    // and not per row element.
    DADE_ASSERT(gamma->ne[0] == a->ne[3]);
    return rms_norm_channels_node(ctx, DADE_OP_RMS_NORM_CHANNELS, a, NULL, gamma, eps);
}

struct dade_tensor * dade_rms_norm_channels_silu(struct dade_context * ctx, struct dade_tensor * a,
                                                 struct dade_tensor * gamma, float eps) {
    DADE_ASSERT(gamma->ne[0] == a->ne[3]);
    return rms_norm_channels_node(ctx, DADE_OP_RMS_NORM_CHANNELS_SILU, a, NULL, gamma, eps);
}

// The one form that passes a bias to the helper. The bias and gamma each need one entry per
// channel, and the separate operator tells a kernel that three sources are present.
struct dade_tensor * dade_rms_norm_channels_add_bias_silu(struct dade_context * ctx, struct dade_tensor * a,
                                                          struct dade_tensor * bias, struct dade_tensor * gamma,
                                                          float eps) {
    DADE_ASSERT(bias->ne[0] == a->ne[3]);
    DADE_ASSERT(gamma->ne[0] == a->ne[3]);
    return rms_norm_channels_node(ctx, DADE_OP_RMS_NORM_CHANNELS_ADD_BIAS_SILU, a, bias, gamma, eps);
}

struct dade_tensor * dade_rope_interleaved_pairs(struct dade_context * ctx, struct dade_tensor * even,
                                                 struct dade_tensor * odd, struct dade_tensor * cos,
                                                 struct dade_tensor * sin) {
    DADE_ASSERT(even->type == odd->type);
    DADE_ASSERT(cos->type == DADE_TYPE_F32 && sin->type == DADE_TYPE_F32);
    // Element counts are compared here, not shapes, so the four operands may arrange the same
    // number of values differently.
    DADE_ASSERT(dade_nelements(even) == dade_nelements(odd));
    DADE_ASSERT(dade_nelements(even) == dade_nelements(cos));
    DADE_ASSERT(dade_nelements(even) == dade_nelements(sin));

    // Dimension 0 of the result holds the pair, and the other dimensions come from even: inputs of
    // [1, 32, 8, 1] give [2, 32, 8, 1].
    struct dade_tensor * result = new_4d(ctx, even->type, 2, even->ne[1], even->ne[2], even->ne[3]);
    result->op     = DADE_OP_ROPE_INTERLEAVED_PAIRS;
    result->src[0] = even;
    result->src[1] = odd;
    result->src[2] = cos;
    result->src[3] = sin;
    return result;
}

struct dade_tensor * dade_round_bf16(struct dade_context * ctx, struct dade_tensor * a) {
    DADE_ASSERT(a->type == DADE_TYPE_F32 || a->type == DADE_TYPE_F16 || a->type == DADE_TYPE_BF16);
    DADE_ASSERT(dade_is_contiguous_rows(a));

    // The result is f32 for all three accepted input types, so a node that reads it needs no bf16
    // support.
    struct dade_tensor * result = dade_new_tensor(ctx, DADE_TYPE_F32, 4, a->ne);
    // The node uses the general unary operator, and slot 0 names the function. Without it a kernel
    // could not tell this node from other unary ones.
    dade_set_op_params_i32(result, 0, (int32_t) DADE_UNARY_OP_ROUND_BF16);
    result->op     = DADE_OP_UNARY;
    result->src[0] = a;
    return result;
}

// Changes the count alone; the node array is left as it is. Raising the count therefore requires
// that the caller has already filled the entries it brings into use, and size is the upper limit.
void dade_graph_set_n_nodes(struct dade_cgraph * cgraph, int n_nodes) {
    DADE_ASSERT(n_nodes >= 0);
    DADE_ASSERT(n_nodes <= cgraph->size);
    cgraph->n_nodes = n_nodes;
}

// ---------------------------------------------------------------------------
// Attention operators
// ---------------------------------------------------------------------------

namespace {

// Builds the part the two attention forms have in common. The result is f16 even when q is i8. The
// callers do the checks beforehand and fill the sources afterwards, since one form has three and
// the other five. A q of [64, 1024, 8, 2] gives a result of [64, 8, 1024, 2].
struct dade_tensor * sage_node(struct dade_context * ctx, enum dade_op op, struct dade_tensor * q, float scale,
                               bool flag) {
    // heads and positions swapped, as in the flash-attention result
    struct dade_tensor * result = new_4d(ctx, DADE_TYPE_F16, q->ne[0], q->ne[2], q->ne[1], q->ne[3]);
    // Slot 0 holds the bits of a float and slot 1 an integer, so each must be read back with the
    // matching accessor.
    dade_set_op_params_f32(result, 0, scale);
    dade_set_op_params_i32(result, 1, flag ? 1 : 0);
    result->op = op;
    return result;
}

} // namespace

struct dade_tensor * dade_sage_attn2(struct dade_context * ctx, struct dade_tensor * q, struct dade_tensor * k,
                                     struct dade_tensor * v, float scale, bool flag) {
    DADE_ASSERT(q->type == DADE_TYPE_F16);
    DADE_ASSERT(k->type == DADE_TYPE_F16);
    DADE_ASSERT(v->type == DADE_TYPE_F16);
    DADE_ASSERT(dade_is_contiguous(q));
    DADE_ASSERT(dade_is_contiguous(k));
    DADE_ASSERT(dade_is_contiguous(v));
    DADE_ASSERT(q->ne[0] == k->ne[0]);
    DADE_ASSERT(q->ne[0] == v->ne[0]);
    // k and v describe the same positions and heads, so these two sizes must agree. The number of
    // positions in q is free, which allows cross attention.
    DADE_ASSERT(k->ne[1] == v->ne[1]);
    DADE_ASSERT(k->ne[2] == v->ne[2]);
    DADE_ASSERT(q->ne[3] == k->ne[3]);
    DADE_ASSERT(q->ne[3] == v->ne[3]);
    // q may have more heads than k and v as long as they divide evenly: 32 query heads over 8 key
    // heads let four query heads share each key head.
    DADE_ASSERT(q->ne[2] % k->ne[2] == 0);
    // Other head sizes stop here, so a caller has to test the size before choosing this operator.
    DADE_ASSERT(q->ne[0] == 64 || q->ne[0] == 128);
    DADE_ASSERT(scale > 0.0f);

    struct dade_tensor * result = sage_node(ctx, DADE_OP_SAGE_ATTN2, q, scale, flag);
    result->src[0] = q;
    result->src[1] = k;
    result->src[2] = v;
    return result;
}

struct dade_tensor * dade_sage_attn2_i8(struct dade_context * ctx, struct dade_tensor * q_i8,
                                        struct dade_tensor * k_i8, struct dade_tensor * v,
                                        struct dade_tensor * q_scale, struct dade_tensor * k_scale, float scale,
                                        bool flag) {
    DADE_ASSERT(q_i8->type == DADE_TYPE_I8);
    DADE_ASSERT(k_i8->type == DADE_TYPE_I8);
    // Only q and k are quantised. v stays f16, as the result does.
    DADE_ASSERT(v->type == DADE_TYPE_F16);
    DADE_ASSERT(q_scale->type == DADE_TYPE_F32);
    DADE_ASSERT(k_scale->type == DADE_TYPE_F32);
    DADE_ASSERT(dade_is_contiguous(q_i8));
    DADE_ASSERT(dade_is_contiguous(k_i8));
    DADE_ASSERT(dade_is_contiguous(v));
    DADE_ASSERT(dade_is_contiguous(q_scale));
    DADE_ASSERT(dade_is_contiguous(k_scale));
    DADE_ASSERT(q_i8->ne[0] == k_i8->ne[0]);
    DADE_ASSERT(q_i8->ne[0] == v->ne[0]);
    DADE_ASSERT(k_i8->ne[1] == v->ne[1]);
    DADE_ASSERT(k_i8->ne[2] == v->ne[2]);
    DADE_ASSERT(q_i8->ne[3] == k_i8->ne[3]);
    DADE_ASSERT(q_i8->ne[3] == v->ne[3]);
    DADE_ASSERT(q_i8->ne[2] % k_i8->ne[2] == 0);
    DADE_ASSERT(q_i8->ne[0] == 64 || q_i8->ne[0] == 128);
    // There are four scales for each block of 128 query positions, and a partial last block counts
    // as a whole one. 300 positions give (300 + 127) / 128 = 3 blocks and thus 12 scales, repeated
    // for each head and batch item by the two checks below.
    DADE_ASSERT(q_scale->ne[0] == ((q_i8->ne[1] + 127) / 128) * 4);
    DADE_ASSERT(q_scale->ne[1] == q_i8->ne[2]);
    DADE_ASSERT(q_scale->ne[2] == q_i8->ne[3]);
    // Keys have one scale per block of 64 positions, again rounded up: 300 positions need (300 +
    // 63) / 64 = 5. The head count is that of k, which can be smaller than that of q.
    DADE_ASSERT(k_scale->ne[0] == (k_i8->ne[1] + 63) / 64);
    DADE_ASSERT(k_scale->ne[1] == k_i8->ne[2]);
    DADE_ASSERT(k_scale->ne[2] == k_i8->ne[3]);
    DADE_ASSERT(scale > 0.0f);

    struct dade_tensor * result = sage_node(ctx, DADE_OP_SAGE_ATTN2_I8, q_i8, scale, flag);
    result->src[0] = q_i8;
    result->src[1] = k_i8;
    result->src[2] = v;
    result->src[3] = q_scale;
    result->src[4] = k_scale;
    return result;
}

struct dade_tensor * dade_convrot_linear(struct dade_context * ctx, struct dade_tensor * weight_i8,
                                         struct dade_tensor * input, struct dade_tensor * weight_scale,
                                         struct dade_tensor * bias, int32_t group_size) {
    const int64_t in_features  = weight_i8->ne[0];
    const int64_t out_features = weight_i8->ne[1];
    DADE_ASSERT(weight_i8->type == DADE_TYPE_I8);
    DADE_ASSERT(input->type == DADE_TYPE_F32);
    DADE_ASSERT(weight_scale->type == DADE_TYPE_F32);
    // The bias is optional. A null one passes this and the two later bias checks and is stored as
    // a null source.
    DADE_ASSERT(bias == NULL || bias->type == DADE_TYPE_F32);
    DADE_ASSERT(dade_is_contiguous(weight_i8));
    DADE_ASSERT(dade_is_contiguous(input));
    DADE_ASSERT(dade_is_contiguous(weight_scale));
    DADE_ASSERT(bias == NULL || dade_is_contiguous(bias));
    DADE_ASSERT(group_size > 0);
    DADE_ASSERT(input->ne[0] == in_features);
    // Each input row must split into whole groups: 4096 features with a group size of 256 make 16
    // groups.
    DADE_ASSERT(in_features % group_size == 0);
    // One scale per output feature. Counting elements lets the scales come as a row or as a
    // column.
    DADE_ASSERT(dade_nelements(weight_scale) == out_features);
    DADE_ASSERT(bias == NULL || bias->ne[0] == out_features);

    struct dade_tensor * result = new_4d(ctx, DADE_TYPE_F32, out_features, input->ne[1], input->ne[2], input->ne[3]);
    dade_set_op_params_i32(result, 0, group_size);
    result->op     = DADE_OP_CONVROT_LINEAR;
    result->src[0] = weight_i8;
    result->src[1] = input;
    result->src[2] = weight_scale;
    // This may be null, so a kernel has to test src[3] before reading it.
    result->src[3] = bias;
    return result;
}

struct dade_tensor * dade_flash_attn_ext_with_bias_mask(struct dade_context * ctx, struct dade_tensor * q,
                                                        struct dade_tensor * k, struct dade_tensor * v,
                                                        struct dade_tensor * bias, struct dade_tensor * mask,
                                                        float scale, float max_bias, float logit_softcap) {
    DADE_ASSERT(bias);
    DADE_ASSERT(q && k && v);
    // The bias is laid out like an attention mask: key positions in dimension 0 and query
    // positions in dimension 1.
    DADE_ASSERT(q->ne[1] == bias->ne[1]);
    DADE_ASSERT(k->ne[1] == bias->ne[0]);
    // Heads and batch items of the bias may be fewer than those of q if they divide evenly, so a
    // bias with 1 in dimension 2 serves all heads.
    DADE_ASSERT(q->ne[2] % bias->ne[2] == 0);
    DADE_ASSERT(q->ne[3] % bias->ne[3] == 0);
    if (mask) {
        DADE_ASSERT(mask->type == DADE_TYPE_F16 || mask->type == DADE_TYPE_F32);
        DADE_ASSERT(mask->ne[0] == bias->ne[0]);
        DADE_ASSERT(mask->ne[1] == bias->ne[1]);
        // The mask in turn may be smaller than the bias in these two dimensions, but not larger,
        // because it is repeated to the shape of the bias below.
        DADE_ASSERT(bias->ne[2] % mask->ne[2] == 0);
        DADE_ASSERT(bias->ne[3] % mask->ne[3] == 0);
    }

    // the attention scales the mask's sum by nothing: fold scale into the
    // bias so that the soft-max sees scale*(q.k + bias) + mask
    struct dade_tensor * b = dade_is_contiguous(bias) ? bias : dade_cont(ctx, bias);
    // With scale 0.125, a product q.k of 8 and a bias of 2, m holds 0.25. The attention adds it to
    // 0.125 * 8 = 1 and gets 1.25, the same as 0.125 * (8 + 2).
    struct dade_tensor * m = dade_scale(ctx, b, scale);
    if (mask) {
        struct dade_tensor * mm = dade_are_same_shape(mask, m) ? mask : dade_repeat(ctx, mask, m);
        // The mask is added after the scaling, so its entries reach the soft-max at their own
        // size.
        m = dade_add(ctx, m, mm);
    }
    if (!dade_is_contiguous(m)) {
        m = dade_cont(ctx, m);
    }
    // The narrowing to f16 comes last, so that the scaling and the addition are done before it. An
    // m that is already f16 skips the cast.
    if (m->type != DADE_TYPE_F16) {
        m = dade_cast(ctx, m, DADE_TYPE_F16);
        if (!dade_is_contiguous(m)) {
            m = dade_cont(ctx, m);
        }
    }
    return dade_flash_attn_ext(ctx, q, k, v, m, scale, max_bias, logit_softcap);
}

// ---------------------------------------------------------------------------
// Hints
// ---------------------------------------------------------------------------

void dade_mul_mat_set_prec(struct dade_tensor * a, enum dade_prec prec) {
    // Slot numbers are reused between operators; slot 0, for example, is eps in the norm nodes.
    // The check keeps a hint from overwriting such a value. It also means the product node itself
    // must be passed: dade_conv_1d_fast_1d_im2col returns a reshape or a copy, which fails here.
    DADE_ASSERT(a->op == DADE_OP_MUL_MAT || a->op == DADE_OP_MUL_MAT_PACK4);
    dade_set_op_params_i32(a, SLOT_MUL_MAT_PREC, (int32_t) prec);
}

void dade_mul_mat_set_lowering(struct dade_tensor * a, int32_t lowering) {
    // The lowering has its own slot beside the precision, so both hints can be set on one node in
    // either order.
    DADE_ASSERT(a->op == DADE_OP_MUL_MAT || a->op == DADE_OP_MUL_MAT_PACK4);
    dade_set_op_params_i32(a, SLOT_MUL_MAT_LOWERING, lowering);
}

void dade_concat_set_lowering(struct dade_tensor * tensor, int32_t lowering) {
    DADE_ASSERT(tensor->op == DADE_OP_CONCAT);
    dade_set_op_params_i32(tensor, SLOT_CONCAT_LOWERING, lowering);
}

void dade_im2col_2d_set_lowering(struct dade_tensor * tensor, int32_t lowering) {
    DADE_ASSERT(tensor->op == DADE_OP_IM2COL || tensor->op == DADE_OP_IM2COL_FAST_1D);
    // Slot 6 must say that the node is 2-D. The assertion spells the number out, and the
    // static_assert below stops the build if the constant is moved without it.
    DADE_ASSERT(dade_get_op_params_i32(tensor, 6) == 1);
    static_assert(SLOT_IM2COL_IS_2D == 6, "the check above names slot 6");
    dade_set_op_params_i32(tensor, SLOT_IM2COL_LOWERING, lowering);
}

void dade_im2col_3d_set_lowering(struct dade_tensor * tensor, int32_t lowering) {
    DADE_ASSERT(tensor->op == DADE_OP_IM2COL_3D);
    dade_set_op_params_i32(tensor, SLOT_IM2COL_3D_LOWER, lowering);
}

void dade_conv_3d_concat_pad_spatial_gemm_set_lowering(struct dade_tensor * tensor, int32_t lowering) {
    // The builder writes slots 0 to 5 only, so setting this hint leaves the paddings intact.
    DADE_ASSERT(tensor->op == DADE_OP_CONV_3D_CONCAT_PAD_SPATIAL_GEMM);
    dade_set_op_params_i32(tensor, SLOT_CONV3D_LOWERING, lowering);
}

void dade_rms_norm_channels_set_lowering(struct dade_tensor * tensor, int32_t lowering) {
    // All three norms come from the same helper and have the same slots, so one setter serves
    // them. eps in slot 0 is untouched.
    DADE_ASSERT(tensor->op == DADE_OP_RMS_NORM_CHANNELS || tensor->op == DADE_OP_RMS_NORM_CHANNELS_SILU ||
                tensor->op == DADE_OP_RMS_NORM_CHANNELS_ADD_BIAS_SILU);
    dade_set_op_params_i32(tensor, SLOT_RMS_CH_LOWERING, lowering);
}

void dade_flash_attn_ext_set_prec(struct dade_tensor * a, enum dade_prec prec) {
    DADE_ASSERT(a->op == DADE_OP_FLASH_ATTN_EXT);
    dade_set_op_params_i32(a, SLOT_FLASH_PREC, (int32_t) prec);
}

void dade_ssm_scan_set_fusion(struct dade_tensor * tensor, int32_t fusion) {
    // The fusion hint is an integer in slot 0, a slot that means something else in other nodes, so
    // no other operator is accepted.
    DADE_ASSERT(tensor->op == DADE_OP_SSM_SCAN);
    dade_set_op_params_i32(tensor, SLOT_SSM_FUSION, fusion);
}
