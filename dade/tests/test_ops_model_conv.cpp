// Convolution and im2col constructors: the single nodes, their misuse, and the
// node chains of the composite convolutions.

#include "test_ops_model_util.h"

namespace test_ops_model_conv {

namespace {

using namespace ops_model_test;

// The misuse tables pass this source path to run_death_rows together with the assertion texts they
// expect.
const char * const kFile = "dade/src/dade-ops-model-conv.cpp";

class ConvTest : public OpsModelTest {};

// Each row has a lambda that builds one node, then the expected type, extents, strides, operator,
// parameters and sources. Empty strides stand for a contiguous result. The lambdas capture by
// reference, so the tensors have to live until run_rows returns. A 2-D input reads as width,
// height, channels, batch, and the 144 in the im2col rows is one patch, 3 * 3 * 16.
TEST_F(ConvTest, SingleNodeTable) {
    dade_tensor * k2   = t4(DADE_TYPE_F16, 3, 3, 16, 32);
    dade_tensor * in2  = t4(DADE_TYPE_F32, 64, 64, 16, 2);
    dade_tensor * k1   = t3(DADE_TYPE_F16, 3, 4, 8);
    // Width 2 is less than the kernel extent 3. With stride 2 the output width is (2 - 2 - 1) / 2
    // + 1, and since integer division truncates -1 / 2 to 0, one column remains. With stride 1 the
    // same input gives -1 + 1 = 0, which SingleNodeMisuse expects to be refused.
    dade_tensor * in1s = t3(DADE_TYPE_F32, 2, 4, 1);
    dade_tensor * in1  = t3(DADE_TYPE_F32, 10, 4, 3);
    dade_tensor * k3   = t4(DADE_TYPE_F16, 3, 3, 3, 32);
    // Four dimensions must hold five, so dimension 3 is a product: IC * N = 4 * 2 = 8 here, IC *
    // OC = 4 * 8 = 32 in the kernel. The unfolded result joins depth and batch in the same way.
    // With strides 1, 2, 3 the extents (10 - 2 - 1) / s + 1 are 8, 4 and 3, and 3 * 2 gives the 6
    // in that row.
    dade_tensor * in3  = t4(DADE_TYPE_F32, 10, 10, 10, 8);
    dade_tensor * cols = t2(DADE_TYPE_F32, 12, 10);
    dade_tensor * cols16 = t2(DADE_TYPE_BF16, 12, 10);
    dade_tensor * kt1  = t3(DADE_TYPE_F16, 3, 8, 4);
    dade_tensor * int1 = t2(DADE_TYPE_F32, 10, 4);
    // Kernel and input types differ so that the row can tell which one the result takes. With
    // stride 2 and dilation 2 the extent is (64 - 4 - 1) / 2 + 1 = 30.
    dade_tensor * kc   = t4(DADE_TYPE_F32, 3, 3, 16, 32);
    dade_tensor * inc  = t4(DADE_TYPE_F16, 64, 64, 16, 2);
    dade_tensor * kdw  = t4(DADE_TYPE_F32, 3, 3, 1, 16);
    dade_tensor * indw = t4(DADE_TYPE_F32, 32, 32, 16, 2);
    // A transposed convolution has its kernel channels the other way round: 8 output channels in
    // dimension 2, and 16 input channels in dimension 3 that must match int2's dimension 2. With
    // stride 2 the extents are (10 - 1) * 2 + 4 = 22 and (12 - 1) * 2 + 4 = 26.
    dade_tensor * kt2  = t4(DADE_TYPE_F16, 4, 4, 8, 16);
    dade_tensor * int2 = t4(DADE_TYPE_F32, 10, 12, 16, 1);

    // channels innermost: a [16, 32, 32, 2] buffer read as [32, 32, 16, 2]
    dade_tensor * chl = dade_view_tensor(ctx, t4(DADE_TYPE_F32, 16, 32, 32, 2));
    chl->ne[0] = 32; chl->ne[1] = 32; chl->ne[2] = 16; chl->ne[3] = 2;
    // Byte strides for 4-byte floats: neighbouring channels are 4 apart, columns 16 * 4 = 64, rows
    // 64 * 32 = 2048 and batches 2048 * 32 = 65536. They belong to the extents set just above, so
    // both must change together. The depthwise row expects its result to have the same four
    // strides.
    chl->nb[0] = 64; chl->nb[1] = 64 * 32; chl->nb[2] = 4; chl->nb[3] = 64 * 32 * 32;

    const int64_t back_ne[4] = { 5, 6, 7, 8 };
    // Distinct parameters reveal a swapped argument, as 1 to 6 do in the im2col_back row. The 9s
    // in the 1-D batch row are stride, padding and dilation of the second axis: they are stored as
    // given but leave the shape alone, whose width is (10 - 2 - 1) / 1 + 1 = 8.
    const std::vector<Row> rows = {
        { "im2col 2-D, stride 1, same padding",
          [&] { return dade_im2col(ctx, k2, in2, 1, 1, 1, 1, 1, 1, true, DADE_TYPE_F16); },
          { DADE_TYPE_F16, { 144, 64, 64, 2 }, {}, DADE_OP_IM2COL, { 1, 1, 1, 1, 1, 1, 1 }, { k2, in2 } } },
        { "im2col 2-D, stride 2: (64 + 2 - 2 - 1) / 2 + 1 = 32",
          [&] { return dade_im2col(ctx, k2, in2, 2, 2, 1, 1, 1, 1, true, DADE_TYPE_F32); },
          { DADE_TYPE_F32, { 144, 32, 32, 2 }, {}, DADE_OP_IM2COL, { 2, 2, 1, 1, 1, 1, 1 }, { k2, in2 } } },
        { "im2col 2-D, dilation 2: (64 - 4 - 1) / 1 + 1 = 60",
          [&] { return dade_im2col(ctx, k2, in2, 1, 1, 0, 0, 2, 2, true, DADE_TYPE_F16); },
          { DADE_TYPE_F16, { 144, 60, 60, 2 }, {}, DADE_OP_IM2COL, { 1, 1, 0, 0, 2, 2, 1 }, { k2, in2 } } },
        { "im2col 1-D, quotient (2 - 2 - 1) / 2 truncates to 0, so OW = 1",
          [&] { return dade_im2col(ctx, k1, in1s, 2, 0, 0, 0, 1, 0, false, DADE_TYPE_F16); },
          { DADE_TYPE_F16, { 12, 1, 1, 1 }, {}, DADE_OP_IM2COL, { 2, 0, 0, 0, 1, 0, 0 }, { k1, in1s } } },
        { "im2col 1-D over a batch of 3",
          [&] { return dade_im2col(ctx, k1, in1, 1, 9, 0, 9, 1, 9, false, DADE_TYPE_F16); },
          { DADE_TYPE_F16, { 12, 8, 3, 1 }, {}, DADE_OP_IM2COL, { 1, 9, 0, 9, 1, 9, 0 }, { k1, in1 } } },
        { "im2col_back takes the caller's extents",
          [&] { return dade_im2col_back(ctx, k2, in2, back_ne, 1, 2, 3, 4, 5, 6, true); },
          { DADE_TYPE_F32, { 5, 6, 7, 8 }, {}, DADE_OP_IM2COL_BACK, { 1, 2, 3, 4, 5, 6, 1 }, { k2, in2 } } },
        { "im2col_3d, IC 4, N 2",
          [&] { return dade_im2col_3d(ctx, k3, in3, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1, DADE_TYPE_F32); },
          { DADE_TYPE_F32, { 108, 10, 10, 20 }, {}, DADE_OP_IM2COL_3D, { 1, 1, 1, 1, 1, 1, 1, 1, 1, 4 },
            { k3, in3 } } },
        { "im2col_3d with strides 1, 2, 3 and no padding",
          [&] { return dade_im2col_3d(ctx, k3, in3, 4, 1, 2, 3, 0, 0, 0, 1, 1, 1, DADE_TYPE_F16); },
          { DADE_TYPE_F16, { 108, 8, 4, 6 }, {}, DADE_OP_IM2COL_3D, { 1, 2, 3, 0, 0, 0, 1, 1, 1, 4 },
            { k3, in3 } } },
        { "col2im_1d: K 3, T_out 9*2 + 3 - 2 = 19", [&] { return dade_col2im_1d(ctx, cols, 2, 4, 1); },
          { DADE_TYPE_F32, { 19, 4 }, {}, DADE_OP_COL2IM_1D, { 2, 4, 1 }, { cols } } },
        { "col2im_1d keeps a BF16 type", [&] { return dade_col2im_1d(ctx, cols16, 1, 12, 0); },
          { DADE_TYPE_BF16, { 10, 12 }, {}, DADE_OP_COL2IM_1D, { 1, 12, 0 }, { cols16 } } },
        { "conv_transpose_1d: (10 - 1) * 2 + 3 = 21", [&] { return dade_conv_transpose_1d(ctx, kt1, int1, 2, 0, 1); },
          { DADE_TYPE_F32, { 21, 8, 1, 1 }, {}, DADE_OP_CONV_TRANSPOSE_1D, { 2, 0, 1 }, { kt1, int1 } } },
        { "conv_2d_direct takes b's type",
          [&] { return dade_conv_2d_direct(ctx, kc, inc, 1, 1, 1, 1, 1, 1); },
          { DADE_TYPE_F16, { 64, 64, 32, 2 }, {}, DADE_OP_CONV_2D, { 1, 1, 1, 1, 1, 1 }, { kc, inc } } },
        { "conv_2d_direct, stride 2 and dilation 2",
          [&] { return dade_conv_2d_direct(ctx, kc, inc, 2, 2, 0, 0, 2, 2); },
          { DADE_TYPE_F16, { 30, 30, 32, 2 }, {}, DADE_OP_CONV_2D, { 2, 2, 0, 0, 2, 2 }, { kc, inc } } },
        { "conv_2d_dw_direct on a contiguous input is contiguous",
          [&] { return dade_conv_2d_dw_direct(ctx, kdw, indw, 1, 1, 1, 1, 1, 1); },
          { DADE_TYPE_F32, { 32, 32, 16, 2 }, {}, DADE_OP_CONV_2D_DW, { 1, 1, 1, 1, 1, 1 }, { kdw, indw } } },
        { "conv_2d_dw_direct keeps a channels-innermost layout",
          [&] { return dade_conv_2d_dw_direct(ctx, kdw, chl, 1, 1, 1, 1, 1, 1); },
          { DADE_TYPE_F32, { 32, 32, 16, 2 }, { 64, 64 * 32, 4, 4 * 32 * 32 * 16 }, DADE_OP_CONV_2D_DW,
            { 1, 1, 1, 1, 1, 1 }, { kdw, chl } } },
        { "conv_3d_direct: IC 4, OC 8, N 2 gives 16 in dimension 3",
          [&] { return dade_conv_3d_direct(ctx, k3, in3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 4, 2, 8); },
          { DADE_TYPE_F32, { 10, 10, 10, 16 }, {}, DADE_OP_CONV_3D, { 1, 1, 1, 1, 1, 1, 1, 1, 1, 4, 2, 8 },
            { k3, in3 } } },
        { "conv_transpose_2d_p0, stride 2",
          [&] { return dade_conv_transpose_2d_p0(ctx, kt2, int2, 2); },
          { DADE_TYPE_F32, { 22, 26, 8, 1 }, {}, DADE_OP_CONV_TRANSPOSE_2D, { 2 }, { kt2, int2 } } },
    };
    run_rows(rows);
}

// Rows name the assertion expected to stop the call. Where an input breaks two conditions, the row
// also fixes their order: kdw2 has a wrong dimension 2 and also 16 channels against the 8 of indw,
// and dimension 2 is the one to be reported.
TEST_F(ConvTest, SingleNodeMisuse) {
    dade_tensor * k2   = t4(DADE_TYPE_F16, 3, 3, 16, 32);
    dade_tensor * in2c = t4(DADE_TYPE_F32, 64, 64, 8, 2);
    dade_tensor * in2h = t4(DADE_TYPE_F32, 64, 2, 16, 2);
    dade_tensor * k1   = t3(DADE_TYPE_F16, 3, 4, 8);
    dade_tensor * in1s = t3(DADE_TYPE_F32, 2, 4, 1);
    dade_tensor * in1c = t3(DADE_TYPE_F32, 10, 5, 1);
    dade_tensor * in14 = t4(DADE_TYPE_F32, 10, 4, 1, 2);
    dade_tensor * k3   = t4(DADE_TYPE_F16, 3, 3, 3, 32);
    dade_tensor * in3d = t4(DADE_TYPE_F32, 10, 10, 2, 8);
    // Depth 2 alone would leave no output depth, and depth is checked first, so the row using this
    // input pads the depth by 1: (2 + 2 - 2 - 1) / 1 + 1 = 2. The height, unpadded, is then the
    // extent that comes to 0.
    dade_tensor * in3h = t4(DADE_TYPE_F32, 10, 2, 2, 8);
    dade_tensor * in3w = t4(DADE_TYPE_F32, 2, 10, 10, 8);
    dade_tensor * cols = t2(DADE_TYPE_F32, 12, 10);
    dade_tensor * cols3 = t3(DADE_TYPE_F32, 12, 10, 2);
    dade_tensor * colsi = t2(DADE_TYPE_I32, 12, 10);
    dade_tensor * colst = swapped01(DADE_TYPE_F32, 12, 10);
    dade_tensor * kt1  = t3(DADE_TYPE_F16, 3, 8, 4);
    dade_tensor * kt14 = t4(DADE_TYPE_F16, 3, 8, 4, 2);
    dade_tensor * int1 = t2(DADE_TYPE_F32, 10, 4);
    dade_tensor * int13 = t3(DADE_TYPE_F32, 10, 4, 2);
    dade_tensor * int1c = t2(DADE_TYPE_F32, 10, 5);
    dade_tensor * kdw  = t4(DADE_TYPE_F32, 3, 3, 1, 16);
    dade_tensor * kdw2 = t4(DADE_TYPE_F32, 3, 3, 2, 16);
    dade_tensor * indw = t4(DADE_TYPE_F32, 32, 32, 8, 2);
    dade_tensor * kt2  = t4(DADE_TYPE_F16, 4, 4, 8, 16);
    dade_tensor * int2 = t4(DADE_TYPE_F32, 10, 12, 15, 1);

    // a block type laid out channels innermost
    dade_tensor * qchl = dade_view_tensor(ctx, t4(DADE_TYPE_Q4_0, 32, 4, 2, 1));
    // Dimension 2 gets the smallest stride, 18, below the 72 of dimension 0 and the 288 of
    // dimension 1, which makes the layout channels innermost. The kernel kq has 1 in dimension 2
    // and 2 in dimension 3, matching the two channels, so the channel checks pass and the block
    // size check is reached.
    qchl->nb[0] = 72; qchl->nb[1] = 288; qchl->nb[2] = 18; qchl->nb[3] = 576;
    dade_tensor * kq = t4(DADE_TYPE_F32, 3, 3, 1, 2);

    const std::string small_w = "(OW > 0) && \"b too small compared to a\"";
    // For col2im_1d, 5 channels give K = 12 / 5 = 2, and 2 * 5 = 10 is not 12; padding 11 gives
    // (10 - 1) * 2 + 3 - 22 = -1 output steps. For conv_3d_direct, 4 * 4 = 16 misses the kernel's
    // 32 and 4 * 3 = 12 misses the input's 8.
    run_death_rows(kFile, {
        { "im2col 2-D channel mismatch",
          [&] { dade_im2col(ctx, k2, in2c, 1, 1, 1, 1, 1, 1, true, DADE_TYPE_F16); }, "a->ne[2] == b->ne[2]" },
        { "im2col 1-D channel mismatch",
          [&] { dade_im2col(ctx, k1, in1c, 1, 0, 0, 0, 1, 0, false, DADE_TYPE_F16); }, "b->ne[1] == a->ne[1]" },
        { "im2col 1-D with a fourth dimension",
          [&] { dade_im2col(ctx, k1, in14, 1, 0, 0, 0, 1, 0, false, DADE_TYPE_F16); }, "b->ne[3] == 1" },
        { "im2col 1-D, stride 1 leaves no output",
          [&] { dade_im2col(ctx, k1, in1s, 1, 0, 0, 0, 1, 0, false, DADE_TYPE_F16); }, small_w },
        { "im2col 2-D, no output row",
          [&] { dade_im2col(ctx, k2, in2h, 1, 1, 1, 0, 1, 1, true, DADE_TYPE_F16); },
          "(!is_2D || OH > 0) && \"b too small compared to a\"" },
        { "im2col_3d, no output depth (checked first)",
          [&] { dade_im2col_3d(ctx, k3, in3d, 4, 1, 1, 1, 0, 0, 0, 1, 1, 1, DADE_TYPE_F16); },
          "(OD > 0) && \"b too small compared to a\"" },
        { "im2col_3d, no output row",
          [&] { dade_im2col_3d(ctx, k3, in3h, 4, 1, 1, 1, 0, 0, 1, 1, 1, 1, DADE_TYPE_F16); },
          "(OH > 0) && \"b too small compared to a\"" },
        { "im2col_3d, no output column",
          [&] { dade_im2col_3d(ctx, k3, in3w, 4, 1, 1, 1, 0, 0, 0, 1, 1, 1, DADE_TYPE_F16); }, small_w },
        { "col2im_1d of a 3-D tensor", [&] { dade_col2im_1d(ctx, cols3, 2, 4, 1); }, "dade_is_matrix(a)" },
        { "col2im_1d of a transposed tensor", [&] { dade_col2im_1d(ctx, colst, 2, 4, 1); },
          "dade_is_contiguous(a)" },
        { "col2im_1d of I32", [&] { dade_col2im_1d(ctx, colsi, 2, 4, 1); },
          "a->type == DADE_TYPE_F32 || a->type == DADE_TYPE_F16 || a->type == DADE_TYPE_BF16" },
        { "col2im_1d stride 0", [&] { dade_col2im_1d(ctx, cols, 0, 4, 1); }, "s0 > 0" },
        { "col2im_1d no channels", [&] { dade_col2im_1d(ctx, cols, 2, 0, 1); }, "oc > 0" },
        { "col2im_1d negative padding", [&] { dade_col2im_1d(ctx, cols, 2, 4, -1); }, "p0 >= 0" },
        { "col2im_1d channels not dividing the rows", [&] { dade_col2im_1d(ctx, cols, 2, 5, 1); },
          "K_OC == K * oc" },
        { "col2im_1d padding eats the output", [&] { dade_col2im_1d(ctx, cols, 2, 4, 11); },
          "K > 0 && T_out > 0" },
        { "conv_transpose_1d of a 3-D input", [&] { dade_conv_transpose_1d(ctx, kt1, int13, 2, 0, 1); },
          "dade_is_matrix(b)" },
        { "conv_transpose_1d channel mismatch", [&] { dade_conv_transpose_1d(ctx, kt1, int1c, 2, 0, 1); },
          "a->ne[2] == b->ne[1]" },
        { "conv_transpose_1d 4-D kernel", [&] { dade_conv_transpose_1d(ctx, kt14, int1, 2, 0, 1); },
          "a->ne[3] == 1" },
        { "conv_transpose_1d with padding", [&] { dade_conv_transpose_1d(ctx, kt1, int1, 2, 1, 1); }, "p0 == 0" },
        { "conv_transpose_1d with dilation", [&] { dade_conv_transpose_1d(ctx, kt1, int1, 2, 0, 2); }, "d0 == 1" },
        { "conv_2d_direct channel mismatch",
          [&] { dade_conv_2d_direct(ctx, k2, in2c, 1, 1, 1, 1, 1, 1); }, "a->ne[2] == b->ne[2]" },
        { "conv_2d_dw_direct kernel with two input channels",
          [&] { dade_conv_2d_dw_direct(ctx, kdw2, indw, 1, 1, 1, 1, 1, 1); }, "a->ne[2] == 1" },
        { "conv_2d_dw_direct channel mismatch",
          [&] { dade_conv_2d_dw_direct(ctx, kdw, indw, 1, 1, 1, 1, 1, 1); }, "a->ne[3] == b->ne[2]" },
        { "conv_2d_dw_direct channels innermost with a block type",
          [&] { dade_conv_2d_dw_direct(ctx, kq, qchl, 1, 1, 1, 1, 1, 1); }, "dade_blck_size(result->type) == 1" },
        { "conv_3d_direct kernel not IC*OC",
          [&] { dade_conv_3d_direct(ctx, k3, in3d, 1, 1, 1, 1, 1, 1, 1, 1, 1, 4, 2, 4); },
          "a->ne[3] == (int64_t) c * oc" },
        { "conv_3d_direct input not IC*N",
          [&] { dade_conv_3d_direct(ctx, k3, in3d, 1, 1, 1, 1, 1, 1, 1, 1, 1, 4, 3, 8); },
          "b->ne[3] == (int64_t) c * n" },
        { "conv_transpose_2d_p0 channel mismatch", [&] { dade_conv_transpose_2d_p0(ctx, kt2, int2, 2); },
          "a->ne[3] == b->ne[2]" },
    });
}

// The node chains of the composite convolutions. Each step is checked in full
// (operator, shape, strides, parameters, sources, name, view source).
class ConvChainTest : public OpsModelTest {
protected:
    // A reshape of x (a view of x's data with contiguous strides).
    static Expect reshape_of(const dade_tensor * x, std::vector<int64_t> ne) {
        // A view of a view is recorded against the tensor that owns the data, not the view in
        // between. In Conv2dDepthwise a4 is a view of a, so the base of its reshape ar is a, while
        // the source stays a4.
        const dade_tensor * base = x->view_src ? x->view_src : x;
        return { x->type, ne, {}, DADE_OP_RESHAPE, {}, { x }, std::string(x->name) + " (reshaped)", base };
    }
};

TEST_F(ConvChainTest, Conv1d) {
    dade_tensor * a = t3(DADE_TYPE_F16, 3, 4, 8);   // K 3, IC 4, OC 8
    dade_tensor * b = t3(DADE_TYPE_F32, 10, 4, 2);  // IL 10, IC 4, N 2

    // With padding 1 the output length is (10 + 2 - 2 - 1) / 1 + 1 = 10. The unfold gives K * IC =
    // 12 values per position, the reshape joins length and batch to 10 * 2 = 20 columns, and the
    // product with 8 flattened kernels is [20, 8]. The later steps split off the batch and put the
    // channels before it.
    dade_tensor * out = dade_conv_1d(ctx, a, b, 1, 1, 1);

    // cont <- permute <- reshape <- mul_mat <- (reshape <- im2col, reshape <- a)
    dade_tensor * perm = out->src[0];
    // The walk goes from the result back to the unfold, and a pointer is asserted before it is
    // followed, since a null one would crash the test program instead of failing this test.
    ASSERT_NE(perm, nullptr);
    dade_tensor * r3 = perm->src[0];
    ASSERT_NE(r3, nullptr);
    dade_tensor * mm = r3->src[0];
    ASSERT_NE(mm, nullptr);
    dade_tensor * cols = mm->src[0];
    dade_tensor * kern = mm->src[1];
    ASSERT_NE(cols, nullptr);
    ASSERT_NE(kern, nullptr);
    dade_tensor * im = cols->src[0];
    ASSERT_NE(im, nullptr);

    { SCOPED_TRACE("im2col"); check_node(im, { DADE_TYPE_F16, { 12, 10, 2, 1 }, {}, DADE_OP_IM2COL,
                                                { 1, 0, 1, 0, 1, 0, 0 }, { a, b } }); }
    { SCOPED_TRACE("columns"); check_node(cols, reshape_of(im, { 12, 20 })); }
    { SCOPED_TRACE("kernel"); check_node(kern, reshape_of(a, { 12, 8 })); }
    { SCOPED_TRACE("product"); check_node(mm, { DADE_TYPE_F32, { 20, 8 }, {}, DADE_OP_MUL_MAT, {},
                                                 { cols, kern } }); }
    { SCOPED_TRACE("reshape"); check_node(r3, reshape_of(mm, { 10, 2, 8 })); }
    {
        SCOPED_TRACE("permute");
        // r3 is [10, 2, 8] with strides 4, 40, 80, 640. Exchanging axes 1 and 2 gives the channels
        // stride 80 and the batch stride 40. The product has no name, hence the bare suffixes, and
        // it owns the data, so mm is the view source. The cont that follows makes the strides
        // contiguous again.
        check_node(perm, { DADE_TYPE_F32, { 10, 8, 2, 1 }, { 4, 80, 40, 640 }, DADE_OP_PERMUTE, { 0, 2, 1, 3 },
                            { r3 }, " (reshaped) (permuted)", mm });
    }
    { SCOPED_TRACE("cont"); check_node(out, { DADE_TYPE_F32, { 10, 8, 2 }, {}, DADE_OP_CONT, {}, { perm },
                                               " (reshaped) (permuted) (cont)" }); }

    // Five steps along source 0 lead from the result to the unfold: permute, reshape, product,
    // columns, im2col.
    dade_tensor * a_bf = t3(DADE_TYPE_BF16, 3, 4, 8);
    dade_tensor * a_f32 = t3(DADE_TYPE_F32, 3, 4, 8);
#if defined(DADE_TEST_CONV_EXPANDS_IN_KERNEL_TYPE)
    // a build that unfolds in the kernel's own type
    EXPECT_EQ(dade_conv_1d(ctx, a_bf, b, 1, 0, 1)->src[0]->src[0]->src[0]->src[0]->src[0]->type, DADE_TYPE_BF16);
    EXPECT_EQ(dade_conv_1d(ctx, a_f32, b, 1, 0, 1)->src[0]->src[0]->src[0]->src[0]->src[0]->type, DADE_TYPE_F32);
#else
    // a BF16 kernel unfolds into F32, an F32 kernel into F16
    EXPECT_EQ(dade_conv_1d(ctx, a_bf, b, 1, 0, 1)->src[0]->src[0]->src[0]->src[0]->src[0]->type, DADE_TYPE_F32);
    EXPECT_EQ(dade_conv_1d(ctx, a_f32, b, 1, 0, 1)->src[0]->src[0]->src[0]->src[0]->src[0]->type, DADE_TYPE_F16);
#endif

    // half padding: a kernel of extent 5 pads by 2
    dade_tensor * a5 = t3(DADE_TYPE_F16, 5, 4, 8);
    // The padding is half the kernel extent, 5 / 2 = 2. Parameters 0, 2 and 4 are stride, padding
    // and dilation of the first axis; 1, 3 and 5 belong to the second axis, which conv_1d leaves
    // at 0.
    dade_tensor * ph = dade_conv_1d_ph(ctx, a5, b, 2, 1);
    dade_tensor * ph_im = ph->src[0]->src[0]->src[0]->src[0]->src[0];
    EXPECT_EQ(ph_im->op, DADE_OP_IM2COL);
    EXPECT_EQ(ph_im->op_params[0], 2);
    EXPECT_EQ(ph_im->op_params[2], 2);
    EXPECT_EQ(ph_im->op_params[4], 1);
    EXPECT_EQ(ph->ne[0], 5); // (10 + 4 - 4 - 1) / 2 + 1
}

TEST_F(ConvChainTest, Conv1dDepthwise) {
    dade_tensor * a = t3(DADE_TYPE_F32, 3, 1, 6);   // K 3, C 6
    dade_tensor * b = t3(DADE_TYPE_F32, 10, 6, 1);  // IL 10, C 6

    // Channels must not mix, so the input becomes [10, 1, 6, 1], six signals of one channel. The
    // unfold gives 3 values at (10 - 2 - 1) / 1 + 1 = 8 positions, and the product pairs the
    // channels of im and a along dimension 2. They are in order already, so a reshape finishes the
    // chain without a permute.
    dade_tensor * out = dade_conv_1d_dw(ctx, a, b, 1, 0, 1);
    dade_tensor * mm = out->src[0];
    ASSERT_NE(mm, nullptr);
    dade_tensor * im = mm->src[0];
    ASSERT_NE(im, nullptr);
    dade_tensor * b4 = im->src[1];
    ASSERT_NE(b4, nullptr);

    { SCOPED_TRACE("input"); check_node(b4, reshape_of(b, { 10, 1, 6, 1 })); }
    { SCOPED_TRACE("im2col"); check_node(im, { DADE_TYPE_F16, { 3, 8, 6, 1 }, {}, DADE_OP_IM2COL,
                                                { 1, 0, 0, 0, 1, 0, 0 }, { a, b4 } }); }
    { SCOPED_TRACE("product"); check_node(mm, { DADE_TYPE_F32, { 8, 1, 6, 1 }, {}, DADE_OP_MUL_MAT, {},
                                                 { im, a } }); }
    { SCOPED_TRACE("result"); check_node(out, reshape_of(mm, { 8, 6, 1 })); }

    // Half padding of 5 / 2 = 2 at stride 1 keeps the length: (10 + 4 - 4 - 1) / 1 + 1 = 10. The
    // unfold is two steps from the result in this chain.
    dade_tensor * ph = dade_conv_1d_dw_ph(ctx, t3(DADE_TYPE_F32, 5, 1, 6), b, 1, 1);
    EXPECT_EQ(ph->src[0]->src[0]->op_params[2], 2);
    EXPECT_EQ(ph->ne[0], 10);
}

TEST_F(ConvChainTest, Conv2d) {
    dade_tensor * a = t4(DADE_TYPE_F16, 3, 3, 4, 8);    // KW KH IC OC
    dade_tensor * b = t4(DADE_TYPE_F32, 16, 16, 4, 2);  // IW IH IC N

    // The 1-D chain with height added: patches of 3 * 3 * 4 = 36 values at 16 * 16 * 2 = 512
    // positions, times 8 kernels. The permute then exchanges the last two axes of r4, so OC 8 with
    // stride 2048 comes before N 2 with stride 1024.
    dade_tensor * out = dade_conv_2d(ctx, a, b, 1, 1, 1, 1, 1, 1);
    dade_tensor * perm = out->src[0];
    ASSERT_NE(perm, nullptr);
    dade_tensor * r4 = perm->src[0];
    ASSERT_NE(r4, nullptr);
    dade_tensor * mm = r4->src[0];
    ASSERT_NE(mm, nullptr);
    dade_tensor * cols = mm->src[0];
    dade_tensor * kern = mm->src[1];
    ASSERT_NE(cols, nullptr);
    dade_tensor * im = cols->src[0];
    ASSERT_NE(im, nullptr);

    { SCOPED_TRACE("im2col"); check_node(im, { DADE_TYPE_F16, { 36, 16, 16, 2 }, {}, DADE_OP_IM2COL,
                                                { 1, 1, 1, 1, 1, 1, 1 }, { a, b } }); }
    { SCOPED_TRACE("columns"); check_node(cols, reshape_of(im, { 36, 512 })); }
    { SCOPED_TRACE("kernel"); check_node(kern, reshape_of(a, { 36, 8 })); }
    { SCOPED_TRACE("product"); check_node(mm, { DADE_TYPE_F32, { 512, 8 }, {}, DADE_OP_MUL_MAT, {},
                                                 { cols, kern } }); }
    { SCOPED_TRACE("reshape"); check_node(r4, reshape_of(mm, { 16, 16, 2, 8 })); }
    {
        SCOPED_TRACE("permute");
        check_node(perm, { DADE_TYPE_F32, { 16, 16, 8, 2 }, { 4, 64, 2048, 1024 }, DADE_OP_PERMUTE,
                            { 0, 1, 3, 2 }, { r4 }, " (reshaped) (permuted)", mm });
    }
    { SCOPED_TRACE("cont"); check_node(out, { DADE_TYPE_F32, { 16, 16, 8, 2 }, {}, DADE_OP_CONT, {}, { perm },
                                               " (reshaped) (permuted) (cont)" }); }

    // stride = kernel, no padding; stride 1 with half padding
    dade_tensor * a2 = t4(DADE_TYPE_F16, 2, 2, 4, 8);
    // A 2 x 2 kernel at stride 2 tiles the input without overlap, giving (16 - 1 - 1) / 2 + 1 = 8
    // on both axes.
    dade_tensor * sk = dade_conv_2d_sk_p0(ctx, a2, b);
    dade_tensor * sk_im = sk->src[0]->src[0]->src[0]->src[0]->src[0];
    EXPECT_EQ(std::vector<int32_t>(sk_im->op_params, sk_im->op_params + 7),
              (std::vector<int32_t>{ 2, 2, 0, 0, 1, 1, 1 }));
    EXPECT_EQ(sk->ne[0], 8);
    EXPECT_EQ(sk->ne[1], 8);
    EXPECT_EQ(sk->ne[2], 8);
    EXPECT_EQ(sk->ne[3], 2);

    // Width 3 and height 5 differ, so the paddings are 1 and 2 and exchanged axes would show in
    // the parameters.
    dade_tensor * a35 = t4(DADE_TYPE_F16, 3, 5, 4, 8);
    dade_tensor * s1 = dade_conv_2d_s1_ph(ctx, a35, b);
    dade_tensor * s1_im = s1->src[0]->src[0]->src[0]->src[0]->src[0];
    EXPECT_EQ(std::vector<int32_t>(s1_im->op_params, s1_im->op_params + 7),
              (std::vector<int32_t>{ 1, 1, 1, 2, 1, 1, 1 }));
    EXPECT_EQ(s1->ne[0], 16);
    EXPECT_EQ(s1->ne[1], 16);
}

TEST_F(ConvChainTest, Conv2dDepthwise) {
    dade_tensor * a = t4(DADE_TYPE_BF16, 3, 3, 1, 6);   // KW KH 1 C
    dade_tensor * b = t4(DADE_TYPE_F32, 16, 16, 6, 2);  // IW IH C N

    // Channels and batch are folded into 6 * 2 = 12 images of one channel, so a patch has 3 * 3 *
    // 1 = 9 values. The columns are split back to [9, 256, 6, 2], and the kernel as [9, 1, 6, 1]
    // lines up with the 6 channels and serves both batch entries. The kernel is source 0 of the
    // product here, unlike in the 1-D depthwise chain, so the 256 positions land in dimension 1.
    dade_tensor * out = dade_conv_2d_dw(ctx, a, b, 1, 1, 1, 1, 1, 1);
    dade_tensor * mm = out->src[0];
    ASSERT_NE(mm, nullptr);
    dade_tensor * ar = mm->src[0];
    dade_tensor * imr = mm->src[1];
    ASSERT_NE(ar, nullptr);
    ASSERT_NE(imr, nullptr);
    dade_tensor * im = imr->src[0];
    ASSERT_NE(im, nullptr);
    dade_tensor * a4 = im->src[0];
    dade_tensor * b4 = im->src[1];
    ASSERT_NE(a4, nullptr);
    ASSERT_NE(b4, nullptr);

    { SCOPED_TRACE("kernel"); check_node(a4, reshape_of(a, { 3, 3, 1, 6 })); }
    { SCOPED_TRACE("input"); check_node(b4, reshape_of(b, { 16, 16, 1, 12 })); }
    { SCOPED_TRACE("im2col (F32 for a BF16 kernel)");
      check_node(im, { DADE_TYPE_F32, { 9, 16, 16, 12 }, {}, DADE_OP_IM2COL, { 1, 1, 1, 1, 1, 1, 1 }, { a4, b4 } }); }
    { SCOPED_TRACE("columns"); check_node(imr, reshape_of(im, { 9, 256, 6, 2 })); }
    { SCOPED_TRACE("kernel rows"); check_node(ar, reshape_of(a4, { 9, 1, 6, 1 })); }
    { SCOPED_TRACE("product"); check_node(mm, { DADE_TYPE_F32, { 1, 256, 6, 2 }, {}, DADE_OP_MUL_MAT, {},
                                                 { ar, imr } }); }
    { SCOPED_TRACE("result"); check_node(out, reshape_of(mm, { 16, 16, 6, 2 })); }
}

TEST_F(ConvChainTest, Conv3d) {
    dade_tensor * a = t4(DADE_TYPE_F16, 3, 3, 3, 32);    // KW KH KD IC*OC (4*8)
    dade_tensor * b = t4(DADE_TYPE_F32, 10, 10, 10, 8);  // IW IH ID IC*N (4*2)

    // Patches of 3 * 3 * 3 * 4 = 108 values are taken at 10 * 10 * 10 * 2 = 2000 positions. Width,
    // height, depth, batch and channels are one axis too many for the permute, so width and height
    // travel as one axis of 100 while batch and channels change places.
    dade_tensor * out = dade_conv_3d(ctx, a, b, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1);
    // The result is a reshape of the cont, so this chain is one step longer than the 2-D one. The
    // cont has to come first, as the permuted strides 4, 400, 8000, 4000 are not contiguous. The
    // reshape separates width and height again and joins OC * N = 8 * 2 = 16.
    dade_tensor * cont = out->src[0];
    ASSERT_NE(cont, nullptr);
    dade_tensor * perm = cont->src[0];
    ASSERT_NE(perm, nullptr);
    dade_tensor * r4 = perm->src[0];
    ASSERT_NE(r4, nullptr);
    dade_tensor * mm = r4->src[0];
    ASSERT_NE(mm, nullptr);
    dade_tensor * cols = mm->src[0];
    dade_tensor * kern = mm->src[1];
    ASSERT_NE(cols, nullptr);
    dade_tensor * im = cols->src[0];
    ASSERT_NE(im, nullptr);

    { SCOPED_TRACE("im2col_3d"); check_node(im, { DADE_TYPE_F16, { 108, 10, 10, 20 }, {}, DADE_OP_IM2COL_3D,
                                                   { 1, 1, 1, 1, 1, 1, 1, 1, 1, 4 }, { a, b } }); }
    { SCOPED_TRACE("columns"); check_node(cols, reshape_of(im, { 108, 2000 })); }
    { SCOPED_TRACE("kernel"); check_node(kern, reshape_of(a, { 108, 8 })); }
    { SCOPED_TRACE("product"); check_node(mm, { DADE_TYPE_F32, { 2000, 8 }, {}, DADE_OP_MUL_MAT, {},
                                                 { cols, kern } }); }
    { SCOPED_TRACE("reshape"); check_node(r4, reshape_of(mm, { 100, 10, 2, 8 })); }
    {
        SCOPED_TRACE("permute");
        check_node(perm, { DADE_TYPE_F32, { 100, 10, 8, 2 }, { 4, 400, 8000, 4000 }, DADE_OP_PERMUTE,
                            { 0, 1, 3, 2 }, { r4 }, " (reshaped) (permuted)", mm });
    }
    { SCOPED_TRACE("cont"); check_node(cont, { DADE_TYPE_F32, { 100, 10, 8, 2 }, {}, DADE_OP_CONT, {}, { perm },
                                                " (reshaped) (permuted) (cont)" }); }
    { SCOPED_TRACE("result"); check_node(out, reshape_of(cont, { 10, 10, 10, 16 })); }
}

TEST_F(ConvChainTest, CompositeMisuseReachesTheUnfold) {
    dade_tensor * a = t3(DADE_TYPE_F16, 3, 4, 8);
    dade_tensor * tiny = t3(DADE_TYPE_F32, 2, 4, 1);
    // Kernel extent 3 against width 2 leaves (2 - 2 - 1) / 1 + 1 = 0 columns. The composite call
    // is expected to stop with the same assertion as a direct im2col, on which the rest of its
    // chain depends.
    run_death_rows(kFile, {
        { "conv_1d over an input shorter than the kernel",
          [&] { dade_conv_1d(ctx, a, tiny, 1, 0, 1); }, "(OW > 0) && \"b too small compared to a\"" },
    });
}

} // namespace

}  // namespace test_ops_model_conv
