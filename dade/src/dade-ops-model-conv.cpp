// Convolution constructors: im2col-based composite convolutions, the direct
// single-node convolutions and the 1-D fold.

#include "dade-impl.h"

// Output extent of a convolution along one dimension. 2*p stays in 32 bits;
// the division truncates toward zero, so a slightly negative quotient still
// gives 1.
static int64_t dade_conv_output_size(int64_t ins, int64_t ks, int s, int p, int d) {
    // d * (ks - 1) + 1 is the reach of the dilated kernel. For ins 10, ks 3, s 2, p 1, d 1 the
    // quotient is (10 + 2 - 2 - 1) / 2 = 4, giving 5 positions.
    return (ins + 2 * p - d * (ks - 1) - 1) / s + 1;
}

// The im2col result inside the composite convolutions: F32 for a BF16 kernel,
// otherwise F16.
static enum dade_type dade_conv_im2col_type(const struct dade_tensor * a) {
    return a->type == DADE_TYPE_BF16 ? DADE_TYPE_F32 : DADE_TYPE_F16;
}

// The expansion of the full 1-D, 2-D and 3-D convolutions: in the kernel's
// own element type in a build that says so.
static enum dade_type dade_conv_expansion_type(const struct dade_tensor * a) {
#if DADE_HAS_CONV_EXPANSION_IN_KERNEL_TYPE
    // An F32 kernel then gets an F32 expansion, where the other branch would give F16. The
    // depthwise convolutions call dade_conv_im2col_type directly and are not affected by this
    // switch.
    return a->type;
#else
    return dade_conv_im2col_type(a);
#endif
}

// ---------------------------------------------------------------------------
// im2col
// ---------------------------------------------------------------------------

struct dade_tensor * dade_im2col(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b, int s0,
                                 int s1, int p0, int p1, int d0, int d1, bool is_2D, enum dade_type dst_type) {
    if (is_2D) {
        DADE_ASSERT(a->ne[2] == b->ne[2]);
    } else {
        // In 1-D mode the channels sit in ne[1] and the batch in ne[2], which leaves ne[3] unused.
        // dade_conv_1d_dw moves its batch into ne[3], so the next assert limits it to a batch of
        // one.
        DADE_ASSERT(b->ne[1] == a->ne[1]);
        DADE_ASSERT(b->ne[3] == 1);
    }

    // The 1-D callers pass s1 = 0, so the height must not be computed for them: it would divide by
    // zero. The assert on OH skips the 1-D case for the same reason, as OH is 0 there.
    const int64_t OH = is_2D ? dade_conv_output_size(b->ne[1], a->ne[1], s1, p1, d1) : 0;
    const int64_t OW = dade_conv_output_size(b->ne[0], a->ne[0], s0, p0, d0);

    DADE_ASSERT((!is_2D || OH > 0) && "b too small compared to a");
    DADE_ASSERT((OW > 0) && "b too small compared to a");

    // Each column holds one flattened kernel window over all input channels. A 3x3 kernel with 16
    // channels on a [32, 32, 16, 2] input, stride 1 and padding 1, gives [144, 32, 32, 2]. The
    // number of kernels, a->ne[3], plays no part.
    const int64_t ne[4] = {
        is_2D ? (a->ne[2] * a->ne[1] * a->ne[0]) : a->ne[1] * a->ne[0],
        OW,
        is_2D ? OH : b->ne[2],
        is_2D ? b->ne[3] : 1,
    };
    struct dade_tensor * result = dade_new_tensor(ctx, dst_type, 4, ne);

    const int32_t params[] = { s0, s1, p0, p1, d0, d1, (is_2D ? 1 : 0) };
    dade_set_op_params(result, params, sizeof(params));

    result->op     = DADE_OP_IM2COL;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}

// The caller supplies the result shape because it cannot be recovered from the other arguments
// once a stride exceeds 1: with kernel 3, stride 2 and no padding, inputs of 9 and 10 both give 4
// positions. The parameter layout matches dade_im2col.
struct dade_tensor * dade_im2col_back(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                      const int64_t * ne, int s0, int s1, int p0, int p1, int d0, int d1,
                                      bool is_2D) {
    struct dade_tensor * result = dade_new_tensor(ctx, DADE_TYPE_F32, 4, ne);

    const int32_t params[] = { s0, s1, p0, p1, d0, d1, (is_2D ? 1 : 0) };
    dade_set_op_params(result, params, sizeof(params));

    result->op     = DADE_OP_IM2COL_BACK;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}

struct dade_tensor * dade_im2col_3d(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                    int64_t IC, int s0, int s1, int s2, int p0, int p1, int p2, int d0, int d1,
                                    int d2, enum dade_type dst_type) {
    // Channels and batch share b->ne[3] as IC * N, since the three spatial dimensions use up the
    // others. IC therefore has to be passed in, and it is stored with the parameters.
    const int64_t N  = b->ne[3] / IC;
    const int64_t ID = b->ne[2];
    const int64_t IH = b->ne[1];
    const int64_t IW = b->ne[0];

    const int64_t KD = a->ne[2];
    const int64_t KH = a->ne[1];
    const int64_t KW = a->ne[0];

    const int64_t OD = dade_conv_output_size(ID, KD, s2, p2, d2);
    const int64_t OH = dade_conv_output_size(IH, KH, s1, p1, d1);
    const int64_t OW = dade_conv_output_size(IW, KW, s0, p0, d0);

    DADE_ASSERT((OD > 0) && "b too small compared to a");
    DADE_ASSERT((OH > 0) && "b too small compared to a");
    DADE_ASSERT((OW > 0) && "b too small compared to a");

    // Depth and batch are folded into the last dimension in the same way; dade_conv_3d separates
    // them again by dividing by N.
    const int64_t ne[4] = { KW * KH * KD * IC, OW, OH, OD * N };
    struct dade_tensor * result = dade_new_tensor(ctx, dst_type, 4, ne);

    const int32_t params[] = { s0, s1, s2, p0, p1, p2, d0, d1, d2, (int32_t) IC };
    dade_set_op_params(result, params, sizeof(params));

    result->op     = DADE_OP_IM2COL_3D;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}

// Overlap-adds the columns of a, each holding K samples for each of oc channels, into a signal of
// shape [T_out, oc]. The result keeps the element type of a.
struct dade_tensor * dade_col2im_1d(struct dade_context * ctx, struct dade_tensor * a, int s0, int oc, int p0) {
    DADE_ASSERT(dade_is_matrix(a));
    DADE_ASSERT(dade_is_contiguous(a));
    DADE_ASSERT(a->type == DADE_TYPE_F32 || a->type == DADE_TYPE_F16 || a->type == DADE_TYPE_BF16);
    DADE_ASSERT(s0 > 0);
    DADE_ASSERT(oc > 0);
    DADE_ASSERT(p0 >= 0);

    const int64_t K_OC = a->ne[0];
    const int64_t K    = K_OC / oc;
    // Rejects a column length that oc does not divide: 10 rows with oc 4 give K = 2, and 2 * 4 is
    // not 10.
    DADE_ASSERT(K_OC == K * oc);

    const int64_t T_in  = a->ne[1];
    // Columns start s0 samples apart and p0 samples are cut from both ends. For T_in 10, s0 4, K 8
    // and p0 2 this is 36 + 8 - 4 = 40.
    const int64_t T_out = (T_in - 1) * s0 + K - 2 * p0;
    DADE_ASSERT(K > 0 && T_out > 0);

    struct dade_tensor * result = dade_new_tensor_2d(ctx, a->type, T_out, oc);

    const int32_t params[] = { s0, oc, p0 };
    dade_set_op_params(result, params, sizeof(params));

    result->op     = DADE_OP_COL2IM_1D;
    result->src[0] = a;

    return result;
}

// ---------------------------------------------------------------------------
// Composite convolutions
// ---------------------------------------------------------------------------

struct dade_tensor * dade_conv_1d(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b, int s0,
                                  int p0, int d0) {
    // [IC*K, OL, N, 1]
    struct dade_tensor * im2col = dade_im2col(ctx, a, b, s0, 0, p0, 0, d0, 0, false, dade_conv_expansion_type(a));

    // [OL*N, OC]; the operands are made one after the other, in this order
    struct dade_tensor * cols = dade_reshape_2d(ctx, im2col, im2col->ne[0], im2col->ne[2] * im2col->ne[1]);
    // Flattens each kernel to IC*K values, the same length as an im2col column, so that one matrix
    // product computes every window against every kernel.
    struct dade_tensor * kern = dade_reshape_2d(ctx, a, a->ne[0] * a->ne[1], a->ne[2]);
    // With cols as the first operand, the output positions land in ne[0] and the kernels in ne[1].
    // Swapping the operands would give [OC, OL*N], and the reshape below would then mix up
    // positions and channels.
    struct dade_tensor * result = dade_mul_mat(ctx, cols, kern);

    // [OL, N, OC]
    result = dade_reshape_3d(ctx, result, im2col->ne[1], im2col->ne[2], a->ne[2]);

    // [OL, OC, N]
    return dade_cont(ctx, dade_permute(ctx, result, 0, 2, 1, 3));
}

// Half the kernel as padding keeps the length when K is odd and both stride and dilation are 1: K
// 3 gives p0 1, and an input of 100 stays 100. An even K yields one more: K 4 gives p0 2 and 101.
struct dade_tensor * dade_conv_1d_ph(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                     int s0, int d0) {
    return dade_conv_1d(ctx, a, b, s0, (int) (a->ne[0] / 2), d0);
}

struct dade_tensor * dade_conv_1d_dw(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                     int s0, int p0, int d0) {
    // a [K, 1, C], b [IL, C, 1]: one input channel per kernel
    struct dade_tensor * new_b = dade_reshape_4d(ctx, b, b->ne[0], 1, b->ne[1], b->ne[2]);

    // The channel count of new_b is 1 and C sits in the batch position, so im2col returns [K, OL,
    // C, 1] with the channels kept apart.
    struct dade_tensor * im2col = dade_im2col(ctx, a, new_b, s0, 0, p0, 0, d0, 0, false, dade_conv_im2col_type(a));

    // C is in ne[2] of both operands, so each channel meets its own kernel and nothing is summed
    // across channels. The product is [OL, 1, C, 1], and the reshape drops the 1.
    struct dade_tensor * result = dade_mul_mat(ctx, im2col, a);

    // [OL, C, 1]
    return dade_reshape_3d(ctx, result, result->ne[0], result->ne[2], 1);
}

// Same padding rule as dade_conv_1d_ph, applied per channel.
struct dade_tensor * dade_conv_1d_dw_ph(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                        int s0, int d0) {
    return dade_conv_1d_dw(ctx, a, b, s0, (int) (a->ne[0] / 2), d0);
}

struct dade_tensor * dade_conv_2d(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b, int s0,
                                  int s1, int p0, int p1, int d0, int d1) {
    // [IC*KH*KW, OW, OH, N]
    struct dade_tensor * im2col = dade_im2col(ctx, a, b, s0, s1, p0, p1, d0, d1, true, dade_conv_expansion_type(a));

    // [N*OH*OW, OC]
    struct dade_tensor * cols =
        dade_reshape_2d(ctx, im2col, im2col->ne[0], im2col->ne[3] * im2col->ne[2] * im2col->ne[1]);
    // Kernel values are flattened in width, height, channel order, matching the KW*KH*IC length of
    // the im2col columns.
    struct dade_tensor * kern = dade_reshape_2d(ctx, a, a->ne[0] * a->ne[1] * a->ne[2], a->ne[3]);
    // The im2col result goes first, as in dade_conv_1d, so positions come out in ne[0] and can be
    // split back into OW, OH and N. OC ends up outermost, hence the permute that swaps it with N.
    struct dade_tensor * result = dade_mul_mat(ctx, cols, kern);

    // [OW, OH, N, OC]
    result = dade_reshape_4d(ctx, result, im2col->ne[1], im2col->ne[2], im2col->ne[3], a->ne[3]);

    // [OW, OH, OC, N]
    return dade_cont(ctx, dade_permute(ctx, result, 0, 1, 3, 2));
}

// A stride equal to the kernel size cuts the input into patches that do not overlap. A 16x16
// kernel on a 224x224 input gives 208 / 16 + 1 = 14 positions per side; a remainder smaller than
// the kernel is dropped.
struct dade_tensor * dade_conv_2d_sk_p0(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b) {
    return dade_conv_2d(ctx, a, b, (int) a->ne[0], (int) a->ne[1], 0, 0, 1, 1);
}

// With odd kernel sides the output keeps the input's width and height: 3x3 pads by 1, 5x5 by 2.
struct dade_tensor * dade_conv_2d_s1_ph(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b) {
    return dade_conv_2d(ctx, a, b, 1, 1, (int) (a->ne[0] / 2), (int) (a->ne[1] / 2), 1, 1);
}

struct dade_tensor * dade_conv_2d_dw(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                     int s0, int s1, int p0, int p1, int d0, int d1) {
    // a [KW, KH, 1, C], b [IW, IH, C, N]: every channel is its own batch entry
    struct dade_tensor * new_a = dade_reshape_4d(ctx, a, a->ne[0], a->ne[1], 1, a->ne[2] * a->ne[3]);
    // Channels move into the batch dimension, leaving one channel per entry. This matches the 1 in
    // ne[2] of new_a, which dade_im2col asserts on.
    struct dade_tensor * b4    = dade_reshape_4d(ctx, b, b->ne[0], b->ne[1], 1, b->ne[2] * b->ne[3]);

    // [KH*KW, OW, OH, C*N]
    struct dade_tensor * im2col =
        dade_im2col(ctx, new_a, b4, s0, s1, p0, p1, d0, d1, true, dade_conv_im2col_type(a));

    // Splits C*N apart again, so that ne[2] is the channel and ne[3] the batch, while all output
    // positions are merged into ne[1].
    struct dade_tensor * new_b =
        dade_reshape_4d(ctx, im2col, im2col->ne[0], im2col->ne[2] * im2col->ne[1], b->ne[2], b->ne[3]);

    // The kernels become [KW*KH, 1, C, 1]: one row per channel, with C in ne[2] to line up with
    // new_b.
    new_a = dade_reshape_4d(ctx, new_a, new_a->ne[0] * new_a->ne[1], new_a->ne[2], new_a->ne[3], 1);

    // Here the kernel is the first operand, unlike in the full convolutions, because its batch
    // extent of 1 has to be repeated over the N of new_b. The product is [1, OH*OW, C, N], so the
    // reshape can restore the image without a permute.
    struct dade_tensor * result = dade_mul_mat(ctx, new_a, new_b);

    // [OW, OH, C, N]
    return dade_reshape_4d(ctx, result, im2col->ne[1], im2col->ne[2], b->ne[2], b->ne[3]);
}

// a packs its channels as IC*OC in ne[3] and b packs IC*N there, so both must be multiples of IC.
// The result is packed the same way, as OC*N.
struct dade_tensor * dade_conv_3d(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                  int64_t IC, int s0, int s1, int s2, int p0, int p1, int p2, int d0, int d1,
                                  int d2) {
    // [KW*KH*KD*IC, OW, OH, N*OD]
    struct dade_tensor * im2col =
        dade_im2col_3d(ctx, a, b, IC, s0, s1, s2, p0, p1, p2, d0, d1, d2, dade_conv_expansion_type(a));

    // With IC 4, a kernel tensor of ne[3] 32 has 8 output channels, and an input of ne[3] 8 is a
    // batch of 2.
    const int64_t OC = a->ne[3] / IC;
    const int64_t N  = b->ne[3] / IC;

    // [N*OD*OH*OW, OC]
    struct dade_tensor * cols =
        dade_reshape_2d(ctx, im2col, im2col->ne[0], im2col->ne[1] * im2col->ne[2] * im2col->ne[3]);
    // IC moves from the outermost dimension into the row, so each row is one complete kernel
    // across all input channels, as long as an im2col column.
    struct dade_tensor * kern = dade_reshape_2d(ctx, a, IC * a->ne[0] * a->ne[1] * a->ne[2], OC);
    struct dade_tensor * result = dade_mul_mat(ctx, cols, kern);

    // Exact, because dade_im2col_3d built this extent as OD * N with the same N. Width and height
    // stay merged below, since splitting them as well would need five dimensions.
    const int64_t OD = im2col->ne[3] / N;

    // [OW*OH, OD, N, OC]
    result = dade_reshape_4d(ctx, result, im2col->ne[1] * im2col->ne[2], OD, N, OC);

    // [OW*OH, OD, OC, N]
    result = dade_cont(ctx, dade_permute(ctx, result, 0, 1, 3, 2));

    // [OW, OH, OD, OC*N]
    return dade_reshape_4d(ctx, result, im2col->ne[1], im2col->ne[2], OD, OC * N);
}

// ---------------------------------------------------------------------------
// Direct convolutions
// ---------------------------------------------------------------------------

struct dade_tensor * dade_conv_transpose_1d(struct dade_context * ctx, struct dade_tensor * a,
                                            struct dade_tensor * b, int s0, int p0, int d0) {
    // b is [length, channels] with no batch, which is why the result has 1 in its last two
    // dimensions. The kernel keeps output channels in ne[1] and input channels in ne[2].
    DADE_ASSERT(dade_is_matrix(b));
    DADE_ASSERT(a->ne[2] == b->ne[1]);
    DADE_ASSERT(a->ne[3] == 1);

    // Padding and dilation are accepted as arguments but fixed to 0 and 1; the size formula and
    // the stored parameters below rely on exactly these values.
    DADE_ASSERT(p0 == 0);
    DADE_ASSERT(d0 == 1);

    // Each input sample starts a copy of the kernel s0 further on: length 10, s0 2 and kernel 4
    // give 9 * 2 + 4 = 22.
    const int64_t ne[4] = { (b->ne[0] - 1) * s0 + a->ne[0], a->ne[1], 1, 1 };
    struct dade_tensor * result = dade_new_tensor(ctx, DADE_TYPE_F32, 4, ne);

    const int32_t params[] = { s0, 0, 1 };
    dade_set_op_params(result, params, sizeof(params));

    result->op     = DADE_OP_CONV_TRANSPOSE_1D;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}

// Yields the same [OW, OH, OC, N] shape as dade_conv_2d, but as a single node with no im2col
// buffer or matrix product in the graph. The result takes the type of b, not a fixed F32.
struct dade_tensor * dade_conv_2d_direct(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                         int s0, int s1, int p0, int p1, int d0, int d1) {
    DADE_ASSERT(a->ne[2] == b->ne[2]);

    const int64_t ne[4] = {
        dade_conv_output_size(b->ne[0], a->ne[0], s0, p0, d0),
        dade_conv_output_size(b->ne[1], a->ne[1], s1, p1, d1),
        a->ne[3],
        b->ne[3],
    };
    struct dade_tensor * result = dade_new_tensor(ctx, b->type, 4, ne);

    const int32_t params[] = { s0, s1, p0, p1, d0, d1 };
    dade_set_op_params(result, params, sizeof(params));

    result->op     = DADE_OP_CONV_2D;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}

struct dade_tensor * dade_conv_2d_dw_direct(struct dade_context * ctx, struct dade_tensor * a,
                                            struct dade_tensor * b, int s0, int s1, int p0, int p1, int d0,
                                            int d1) {
    // The depthwise kernel is [KW, KH, 1, C]. Unlike dade_conv_2d_dw, which merges ne[2] and ne[3]
    // of the kernel, this one insists on the 1 in ne[2].
    DADE_ASSERT(a->ne[2] == 1);
    DADE_ASSERT(a->ne[3] == b->ne[2]);

    const int64_t ne[4] = {
        dade_conv_output_size(b->ne[0], a->ne[0], s0, p0, d0),
        dade_conv_output_size(b->ne[1], a->ne[1], s1, p1, d1),
        b->ne[2],
        b->ne[3],
    };
    struct dade_tensor * result = dade_new_tensor(ctx, b->type, 4, ne);

    if (dade_is_contiguous_channels(b)) {
        // keep the input's channels-innermost layout for the output
        DADE_ASSERT(dade_blck_size(result->type) == 1);
        const size_t type_size = dade_type_size(result->type);
        // Channels become the innermost step, then width, then height. For an F32 result of [8, 6,
        // 4, 2] the strides are nb[0] 16, nb[1] 128 and nb[2] 4. nb[3] needs no change, because
        // one image takes 8 * 6 * 4 * 4 = 768 bytes in either order.
        result->nb[0] = result->ne[2] * type_size;
        result->nb[1] = result->ne[0] * result->nb[0];
        result->nb[2] = type_size;
    }

    const int32_t params[] = { s0, s1, p0, p1, d0, d1 };
    dade_set_op_params(result, params, sizeof(params));

    result->op     = DADE_OP_CONV_2D_DW;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}

// c, n and oc are passed explicitly because ne[3] of both operands packs two counts. They are also
// stored after the nine stride, padding and dilation values, since the tensor shapes alone do not
// tell them apart.
struct dade_tensor * dade_conv_3d_direct(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                         int s0, int s1, int s2, int p0, int p1, int p2, int d0, int d1, int d2,
                                         int c, int n, int oc) {
    // The cast makes the product 64-bit before it is compared with ne[3]; the same is done for the
    // result extent below.
    DADE_ASSERT(a->ne[3] == (int64_t) c * oc);
    DADE_ASSERT(b->ne[3] == (int64_t) c * n);

    const int64_t ne[4] = {
        dade_conv_output_size(b->ne[0], a->ne[0], s0, p0, d0),
        dade_conv_output_size(b->ne[1], a->ne[1], s1, p1, d1),
        dade_conv_output_size(b->ne[2], a->ne[2], s2, p2, d2),
        (int64_t) oc * n,
    };
    struct dade_tensor * result = dade_new_tensor(ctx, DADE_TYPE_F32, 4, ne);

    const int32_t params[] = { s0, s1, s2, p0, p1, p2, d0, d1, d2, c, n, oc };
    dade_set_op_params(result, params, sizeof(params));

    result->op     = DADE_OP_CONV_3D;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}

struct dade_tensor * dade_conv_transpose_2d_p0(struct dade_context * ctx, struct dade_tensor * a,
                                               struct dade_tensor * b, int stride) {
    // Channel roles are swapped compared with dade_conv_2d: the input channels are in a->ne[3] and
    // the output channels in a->ne[2].
    DADE_ASSERT(a->ne[3] == b->ne[2]);

    // No padding is trimmed, so a 2x2 kernel with stride 2 exactly doubles the image: 16 gives 15
    // * 2 + 2 = 32.
    const int64_t ne[4] = {
        (b->ne[0] - 1) * stride + a->ne[0],
        (b->ne[1] - 1) * stride + a->ne[1],
        a->ne[2],
        b->ne[3],
    };
    struct dade_tensor * result = dade_new_tensor(ctx, DADE_TYPE_F32, 4, ne);

    // One stride serves both directions and is the sole parameter stored, in slot 0.
    dade_set_op_params_i32(result, 0, stride);

    result->op     = DADE_OP_CONV_TRANSPOSE_2D;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}
