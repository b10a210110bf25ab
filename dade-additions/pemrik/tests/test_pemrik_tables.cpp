// The audio program's operator, unary, gated-linear and type tables, the
// sources and parameter slots its builders record, the builders' refusals
// (death tests on the exact assertion text) and the hint setters.
//
// Reference: the tables below are written out by hand from the build's
// definition; nothing is read back from the library to build them.

#include "test_util.h"
#include "dade-impl.h"
#include "dade-autodiff.h"

#include <string>
#include <vector>

namespace test_pemrik_tables {

namespace {

using test_util::assert_re;

// As a namespace-scope initialiser this call runs before the tests of this file, which include
// death tests of the builders and the setters.
const bool death_setup = test_util::configure_death_tests();

// Defaults to 8 MiB with tensor data allocated. Tests that just inspect nodes pass no_alloc =
// true: builders record shapes, sources and parameters without data, but nothing in such a context
// can be computed or filled.
struct Ctx : test_util::Context {
    explicit Ctx(size_t mem = 8u << 20, bool no_alloc = false) : Context(mem, no_alloc) {}
};

dade_tensor * t4(dade_context * ctx, dade_type type, int64_t a, int64_t b = 1, int64_t c = 1, int64_t d = 1) {
    return dade_new_tensor_4d(ctx, type, a, b, c, d);
}

// ---------------------------------------------------------------------------
// Operator table
// ---------------------------------------------------------------------------

// The full order and the unary and gated-linear names are checked by the
// shared operator-table test built for this variant (test_core_ops).

TEST(PemrikTables, AddedOperatorsNumbersAndSymbols) {
    // The numbers are literals on purpose. Inserting an operator ahead of one of these shifts its
    // value, for example ADD_SCALED from 102 to 103, and the row then fails. Symbols are not
    // unique: ADD1 shares "x+y" with ADD, MUL_MAT_PACK4 shares "X*Y" with MUL_MAT, and
    // IM2COL_FAST_1D shares "im2col(x)" with IM2COL.
    struct Row { dade_op op; int number; const char * symbol; };
    const Row rows[] = {
        { DADE_OP_ADD1, 4, "x+y" },
        { DADE_OP_MUL_MAT_PACK4, 30, "X*Y" },
        { DADE_OP_DIAG_MASK_INF, 45, "diag_mask_inf(x)" },
        { DADE_OP_DIAG_MASK_ZERO, 46, "diag_mask_zero(x)" },
        { DADE_OP_IM2COL_FAST_1D, 54, "im2col(x)" },
        { DADE_OP_SAGE_ATTN2, 77, "sage_attn2(q, k, v)" },
        { DADE_OP_SAGE_ATTN2_I8, 78, "sage_attn2_i8(q_i8, k_i8, v, q_scale, k_scale)" },
        { DADE_OP_CONVROT_LINEAR, 101, "convrot_linear(weight_i8, input, weight_scale, bias)" },
        { DADE_OP_ADD_SCALED, 102, "a*scale+b" },
        { DADE_OP_RMS_NORM_SCALED, 103, "rms_norm(x)*scale" },
        { DADE_OP_MUL_MAT_ADD, 104, "a*b+bias" },
        { DADE_OP_MUL_MAT_ADD_RELU, 105, "relu(a*b+bias)" },
        { DADE_OP_IM2COL_ASYM, 106, "im2col_asym(x)" },
        { DADE_OP_CONV_3D_CONCAT_PAD_SPATIAL_GEMM, 107, "conv_3d_concat_pad_spatial_gemm(x)" },
        { DADE_OP_RMS_NORM_CHANNELS, 108, "rms_norm_channels(x)" },
        { DADE_OP_RMS_NORM_CHANNELS_SILU, 109, "rms_norm_channels_silu(x)" },
        { DADE_OP_RMS_NORM_CHANNELS_ADD_BIAS_SILU, 110, "rms_norm_channels_add_bias_silu(x)" },
        { DADE_OP_ROPE_INTERLEAVED_PAIRS, 111, "rope_interleaved_pairs(even, odd, cos, sin)" },
        { DADE_OP_MUL_MAT_ACC, 112, "mul_mat_acc(a, b, acc)" },
        { DADE_OP_SNAKE_1D, 113, "snake_1d(a, alpha)" },
    };
    for (const Row & r : rows) {
        // The number is checked along with the symbol, since a shared symbol alone would not show
        // that two operators had changed places.
        EXPECT_EQ((int) r.op, r.number) << r.symbol;
        EXPECT_STREQ(dade_op_symbol(r.op), r.symbol) << r.number;
    }
    // shared operators keep their symbols
    EXPECT_STREQ(dade_op_symbol(DADE_OP_MUL_MAT), "X*Y");
    EXPECT_STREQ(dade_op_symbol(DADE_OP_ADD), "x+y");
    EXPECT_STREQ(dade_op_symbol(DADE_OP_IM2COL), "im2col(x)");
    EXPECT_STREQ(dade_op_symbol(DADE_OP_GLU), "glu(x)");
}

// ---------------------------------------------------------------------------
// Type table and sizes
// ---------------------------------------------------------------------------

TEST(PemrikTables, IntegerTypeRows) {
    // Fatal because the rest depends on it: ids 42 and 43 are the last two types, and 44 is used
    // below as a value just past the table.
    ASSERT_EQ((int) DADE_TYPE_COUNT, 44);
    // blck counts elements per block and size bytes per block. extra is the trailer, counted once
    // per tensor and left out of sizef: i2_s gives 32/128 = 0.25 bytes per element.
    struct Row { dade_type type; int id; const char * name; int64_t blck; size_t size; size_t extra; double sizef; };
    const Row rows[] = {
        { DADE_TYPE_I8_S, 42, "i8_s", 1, 1, 32, 1.0 },
        { DADE_TYPE_I2_S, 43, "i2_s", 128, 32, 32, 0.25 },
    };
    for (const Row & r : rows) {
        EXPECT_EQ((int) r.type, r.id);
        const dade_type_traits * t = dade_get_type_traits(r.type);
        EXPECT_STREQ(t->type_name, r.name);
        EXPECT_EQ(t->blck_size, r.blck);
        EXPECT_EQ(t->type_size, r.size);
        EXPECT_TRUE(t->is_quantized);
        // Both types count as quantised yet have no conversion functions in the table, so code
        // that goes through the traits must check these pointers before calling them.
        EXPECT_EQ(t->to_float, nullptr);
        EXPECT_EQ(t->from_float_ref, nullptr);
        EXPECT_EQ(dade_type_extra_bytes(r.type), r.extra);
        EXPECT_EQ(dade_type_sizef(r.type), r.sizef);
    }
    // the shared rows below 42 are unchanged
    EXPECT_STREQ(dade_type_name(DADE_TYPE_Q1_0), "q1_0");
    EXPECT_EQ(dade_type_extra_bytes(DADE_TYPE_Q1_0), 0u);
    // 44 equals DADE_TYPE_COUNT, one past the last row, and the call must answer 0 for it.
    EXPECT_EQ(dade_type_extra_bytes((dade_type) 44), 0u);
    EXPECT_EQ(dade_type_extra_bytes(DADE_TYPE_F32), 0u);
}

TEST(PemrikTables, SizesCountTheTrailer) {
    Ctx ctx;
    // 10 one-byte codes plus the 32-byte trailer make 42 bytes, which padding rounds up to 48. The
    // tensor still counts as contiguously allocated, although it is longer than its elements.
    dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_I8_S, 10);
    EXPECT_EQ(dade_nbytes(a), 42u);
    EXPECT_EQ(dade_nbytes_pad(a), 48u);
    EXPECT_TRUE(dade_is_contiguously_allocated(a));
    // A row of 256 weights takes two blocks of 32 bytes, 64 in all. Four rows give 256 bytes, and
    // one trailer for the whole tensor makes 288; row size and stride do not include it.
    dade_tensor * b = dade_new_tensor_2d(ctx, DADE_TYPE_I2_S, 256, 4);
    EXPECT_EQ(dade_row_size(DADE_TYPE_I2_S, 256), 64u);
    EXPECT_EQ(b->nb[1], 64u);
    EXPECT_EQ(dade_nbytes(b), 288u);
    // the arena reserves the trailer: the next tensor starts after it
    dade_tensor * c = dade_new_tensor_1d(ctx, DADE_TYPE_I8_S, 10);
    const char * a_end = (const char *) a->data + dade_nbytes(a);
    EXPECT_GE((const char *) c->data, a_end);
    // a full view fits its root, trailer included
    dade_tensor * v = dade_view_1d(ctx, a, 10, 0);
    EXPECT_EQ(dade_nbytes(v), 42u);
    // shared types have nothing after their elements
    EXPECT_EQ(dade_nbytes(dade_new_tensor_1d(ctx, DADE_TYPE_F32, 10)), 40u);
}

// ---------------------------------------------------------------------------
// Sources and parameter slots of the added builders
// ---------------------------------------------------------------------------

void expect_sources(const dade_tensor * node, std::vector<const dade_tensor *> srcs, const char * what) {
    // Walks the full source array, so a source recorded beyond the expected list fails as well as
    // a wrong or missing one. Pointers are compared: the builder must record the very tensors it
    // was given.
    for (size_t i = 0; i < DADE_MAX_SRC; ++i) {
        EXPECT_EQ(node->src[i], i < srcs.size() ? srcs[i] : nullptr) << what << " source " << i;
    }
}

int32_t slot(const dade_tensor * t, int i) { return t->op_params[i]; }
// Parameter slots are int32, and a float parameter is stored in one by its bits. It has to be
// copied out as here; converting the integer's value would give an unrelated number.
float   slot_f(const dade_tensor * t, int i) { float f; memcpy(&f, &t->op_params[i], 4); return f; }

TEST(PemrikBuilders, SourcesResultsAndSlots) {
    // Built without data: the test reads operator, type, sizes, sources and slots and computes
    // nothing.
    Ctx ctx(8u << 20, true);
    dade_tensor * wa = t4(ctx, DADE_TYPE_I8_S, 64, 8);
    dade_tensor * xb = t4(ctx, DADE_TYPE_I8_S, 64, 5);
    dade_tensor * bias8 = t4(ctx, DADE_TYPE_F32, 8);

    // 8 weight rows against 5 activation rows of the same length 64 give an 8 by 5 result, in i8_s
    // like the operands.
    dade_tensor * mma = dade_mul_mat_add(ctx, wa, xb, bias8);
    EXPECT_EQ(mma->op, DADE_OP_MUL_MAT_ADD);
    EXPECT_EQ(mma->type, DADE_TYPE_I8_S);
    EXPECT_EQ(mma->ne[0], 8); EXPECT_EQ(mma->ne[1], 5);
    expect_sources(mma, { wa, xb, bias8 }, "MUL_MAT_ADD");
    // This operator takes no parameters, so its 16 slots must stay zero.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(slot(mma, i), 0);
    dade_tensor * mmr = dade_mul_mat_add_relu(ctx, wa, xb, bias8);
    EXPECT_EQ(mmr->op, DADE_OP_MUL_MAT_ADD_RELU);

    // depthwise: one weight row per plane, one bias value per plane
    dade_tensor * dw = t4(ctx, DADE_TYPE_I8_S, 16, 1, 3);
    dade_tensor * dx = t4(ctx, DADE_TYPE_I8_S, 16, 7, 3);
    dade_tensor * b3 = t4(ctx, DADE_TYPE_F32, 3);
    // The weights have one row and more than one plane, which selects the depthwise form: one
    // output value per input row and plane, so 1, 7, 3. The bias length is then matched to the 3
    // planes and not to the single weight row.
    dade_tensor * dn = dade_mul_mat_add(ctx, dw, dx, b3);
    EXPECT_EQ(dn->ne[0], 1); EXPECT_EQ(dn->ne[1], 7); EXPECT_EQ(dn->ne[2], 3);

    dade_tensor * g = t4(ctx, DADE_TYPE_F32, 64);
    // The same tensor serves as both operands, and must be recorded in both source positions.
    dade_tensor * as = dade_add_scaled(ctx, xb, xb, g);
    EXPECT_EQ(as->op, DADE_OP_ADD_SCALED);
    expect_sources(as, { xb, xb, g }, "ADD_SCALED");

    dade_tensor * rn = dade_rms_norm_scaled(ctx, xb, g, 1e-5f);
    EXPECT_EQ(rn->op, DADE_OP_RMS_NORM_SCALED);
    // eps is compared exactly, because the slot must hold the same float bits that were passed in.
    EXPECT_EQ(slot_f(rn, 0), 1e-5f);
    expect_sources(rn, { xb, g }, "RMS_NORM_SCALED");

    dade_tensor * fa = t4(ctx, DADE_TYPE_F32, 6, 4);
    dade_tensor * fb = t4(ctx, DADE_TYPE_F32, 6, 3);
    // Named before the operator is built, since the view takes its name from acc at that moment.
    dade_tensor * acc = dade_set_name(t4(ctx, DADE_TYPE_F32, 4, 3), "acc");
    dade_tensor * mac = dade_mul_mat_acc(ctx, fa, fb, acc);
    EXPECT_EQ(mac->op, DADE_OP_MUL_MAT_ACC);
    // The result is a view of acc, so computing the node writes into acc's storage; acc is also a
    // source, which keeps a node that produces it ahead of this one in a graph.
    EXPECT_EQ(mac->view_src, acc);
    EXPECT_STREQ(mac->name, "acc (view)");
    expect_sources(mac, { fa, fb, acc }, "MUL_MAT_ACC");

    dade_tensor * p4 = dade_mul_mat_pack4(ctx, fa, fb);
    EXPECT_EQ(p4->op, DADE_OP_MUL_MAT_PACK4);
    EXPECT_EQ(p4->type, DADE_TYPE_F32);
    EXPECT_EQ(p4->ne[0], 4); EXPECT_EQ(p4->ne[1], 3);

    dade_tensor * one = t4(ctx, DADE_TYPE_F32, 1);
    dade_tensor * a1 = dade_add1(ctx, fa, one);
    EXPECT_EQ(a1->op, DADE_OP_ADD1);
    // The plain form gets storage of its own. The inplace form below is a view of its first
    // operand, so computing it overwrites that operand.
    EXPECT_EQ(a1->view_src, nullptr);
    expect_sources(a1, { fa, one }, "ADD1");
    EXPECT_EQ(dade_add1_inplace(ctx, fa, one)->view_src, fa);

    dade_tensor * alpha = t4(ctx, DADE_TYPE_F32, 6);
    dade_tensor * sn = dade_snake_1d(ctx, fa, alpha);
    EXPECT_EQ(sn->op, DADE_OP_SNAKE_1D);
    expect_sources(sn, { fa, alpha }, "SNAKE_1D");

    // IM2COL_ASYM: the right padding where the shared operator keeps p1, p1 in slot 7
    dade_tensor * k = t4(ctx, DADE_TYPE_F32, 3, 4, 2);
    dade_tensor * d = t4(ctx, DADE_TYPE_I8_S, 10, 4, 2);
    // The values for the second dimension, 9, 7 and 5, do not affect the one-dimensional result's
    // shape. They differ from one another so that a parameter written to the wrong slot is
    // noticed.
    dade_tensor * ia = dade_im2col_asym(ctx, k, d, 2, 9, 2, 0, 7, 1, 5, false, DADE_TYPE_I8_S);
    EXPECT_EQ(ia->op, DADE_OP_IM2COL_ASYM);
    // Slots in order: stride 2 and 9, left padding 2, right padding 0, dilation 1 and 5, the
    // two-dimensional flag 0, and last the second dimension's padding 7. Compared with the call,
    // the 7 has moved from fifth place to the end.
    const int32_t want_asym[8] = { 2, 9, 2, 0, 1, 5, 0, 7 };
    for (int i = 0; i < 8; ++i) EXPECT_EQ(slot(ia, i), want_asym[i]) << i;
    // OW = (10 + 2 + 0 - 1*(3-1) - 1) / 2 + 1 = 5
    EXPECT_EQ(ia->ne[0], 12); EXPECT_EQ(ia->ne[1], 5); EXPECT_EQ(ia->ne[2], 2);
    // The kernel tensor is a source although the node's shape uses just its sizes: 12 is the
    // kernel width 3 times 4 channels.
    expect_sources(ia, { k, d }, "IM2COL_ASYM");

    // the fast 1-D convolution: the expansion node in the kernel's type
    dade_tensor * ck = t4(ctx, DADE_TYPE_F16, 3, 4, 5);
    dade_tensor * cd = t4(ctx, DADE_TYPE_F32, 10, 4, 2);
    // Stride, padding and dilation are 1, so the output length is (10 + 2 - 2 - 1)/1 + 1 = 10. The
    // 5 comes from the kernel's last dimension and the 2 from the input's planes.
    dade_tensor * conv = dade_conv_1d_fast_1d_im2col(ctx, ck, cd, 1, 1, 1);
    EXPECT_EQ(conv->ne[0], 10); EXPECT_EQ(conv->ne[1], 5); EXPECT_EQ(conv->ne[2], 2);
    // Follows the exact chain of nodes the builder makes. Adding or removing a node between the
    // product and the result means changing this walk as well.
    const dade_tensor * mm = conv->src[0]->src[0]->src[0]; // cont <- permute <- reshape <- mul_mat
    ASSERT_NE(mm, nullptr);
    // Gives null when the walk did not land on the product, so the ASSERT that follows stops the
    // test before a wrong node is read. The extra src[0] steps over the reshape between the
    // product and its expansion.
    const dade_tensor * col = mm->op == DADE_OP_MUL_MAT ? mm->src[0]->src[0] : nullptr;
    ASSERT_NE(col, nullptr);
    EXPECT_EQ(col->op, DADE_OP_IM2COL_FAST_1D);
    EXPECT_EQ(col->type, DADE_TYPE_F16);
    // Slots in order: stride 1 and 0, padding 1 and 0, dilation 1 and 0, and flag 0 for one
    // dimension. The second of each pair stays 0.
    const int32_t want_col[7] = { 1, 0, 1, 0, 1, 0, 0 };
    for (int i = 0; i < 7; ++i) EXPECT_EQ(slot(col, i), want_col[i]) << i;

    dade_tensor * r3a = t4(ctx, DADE_TYPE_F32, 4, 4, 2, 3);
    dade_tensor * r3b = t4(ctx, DADE_TYPE_F16, 4, 4, 3, 3);
    dade_tensor * r3w = t4(ctx, DADE_TYPE_F32, 3, 3, 3, 6);
    // The two inputs are joined along the third dimension, 2 + 3 = 5, and the 3 by 3 by 3 kernel
    // without padding gives 4 - 2 = 2, 2 and 5 - 2 = 3. The last size is the kernel's 6 divided by
    // the inputs' 3 channels. The inputs may differ in type, here f32 and f16.
    dade_tensor * c3 = dade_conv_3d_concat_pad_spatial_gemm(ctx, r3a, r3b, r3w, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(c3->op, DADE_OP_CONV_3D_CONCAT_PAD_SPATIAL_GEMM);
    EXPECT_EQ(c3->ne[0], 2); EXPECT_EQ(c3->ne[1], 2); EXPECT_EQ(c3->ne[2], 3); EXPECT_EQ(c3->ne[3], 2);
    expect_sources(c3, { r3a, r3b, r3w }, "CONV_3D_CONCAT_PAD_SPATIAL_GEMM");
    // The paddings are 1 to 6 so that slot i must hold i + 1; equal values would hide a swap. The
    // last argument sets the result type apart from the operands' types.
    dade_tensor * c3p = dade_conv_3d_concat_pad_spatial_gemm_ex(ctx, r3a, r3b, r3w, 1, 2, 3, 4, 5, 6, DADE_TYPE_F16);
    EXPECT_EQ(c3p->type, DADE_TYPE_F16);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(slot(c3p, i), i + 1) << i;

    dade_tensor * gam = t4(ctx, DADE_TYPE_F32, 3);
    // gam has 3 values to match the input's last dimension, and is passed both as the gain and as
    // the bias.
    dade_tensor * rc = dade_rms_norm_channels_add_bias_silu(ctx, r3a, gam, gam, 0.5f);
    EXPECT_EQ(rc->op, DADE_OP_RMS_NORM_CHANNELS_ADD_BIAS_SILU);
    EXPECT_EQ(slot_f(rc, 0), 0.5f);
    EXPECT_EQ(dade_rms_norm_channels(ctx, r3a, gam, 0.5f)->op, DADE_OP_RMS_NORM_CHANNELS);
    EXPECT_EQ(dade_rms_norm_channels_silu(ctx, r3a, gam, 0.5f)->op, DADE_OP_RMS_NORM_CHANNELS_SILU);

    dade_tensor * ev = t4(ctx, DADE_TYPE_F32, 1, 4, 2);
    // Even and odd inputs of row length 1 are woven into rows of length 2; the other sizes are
    // kept.
    dade_tensor * rp = dade_rope_interleaved_pairs(ctx, ev, ev, ev, ev);
    EXPECT_EQ(rp->ne[0], 2); EXPECT_EQ(rp->ne[1], 4); EXPECT_EQ(rp->ne[2], 2);

    // An f16 input must still give an f32 node. ROUND_BF16 has no operator of its own: it is a
    // UNARY node whose slot 0 holds the function's number, 22, and the description is taken from
    // that function.
    dade_tensor * rb = dade_round_bf16(ctx, t4(ctx, DADE_TYPE_F16, 5, 2));
    EXPECT_EQ(rb->op, DADE_OP_UNARY);
    EXPECT_EQ(rb->type, DADE_TYPE_F32);
    EXPECT_EQ(slot(rb, 0), 22);
    EXPECT_STREQ(dade_op_desc(rb), "ROUND_BF16");

    dade_tensor * dm = dade_diag_mask_inf(ctx, fa, 3);
    EXPECT_EQ(dm->op, DADE_OP_DIAG_MASK_INF);
    EXPECT_EQ(slot(dm, 0), 3);
    // The inplace form is a view of fa, so computing it would change fa's elements.
    dade_tensor * dz = dade_diag_mask_zero_inplace(ctx, fa, 1);
    EXPECT_EQ(dz->op, DADE_OP_DIAG_MASK_ZERO);
    EXPECT_EQ(dz->view_src, fa);

    dade_tensor * q = t4(ctx, DADE_TYPE_F16, 64, 5, 8, 1);
    dade_tensor * kv = t4(ctx, DADE_TYPE_F16, 64, 7, 2, 1);
    // q has sizes 64, 5, 8 and the result has ne[1] = 8 and ne[2] = 5, so the two are swapped. The
    // keys have 2 where q has 8, a difference the builder accepts here.
    dade_tensor * sa = dade_sage_attn2(ctx, q, kv, kv, 0.125f, true);
    EXPECT_EQ(sa->op, DADE_OP_SAGE_ATTN2);
    EXPECT_EQ(sa->type, DADE_TYPE_F16);
    EXPECT_EQ(sa->ne[1], 8); EXPECT_EQ(sa->ne[2], 5);
    EXPECT_EQ(slot_f(sa, 0), 0.125f);
    EXPECT_EQ(slot(sa, 1), 1);
    expect_sources(sa, { q, kv, kv }, "SAGE_ATTN2");

    dade_tensor * qi = t4(ctx, DADE_TYPE_I8, 64, 200, 4, 1);
    dade_tensor * ki = t4(ctx, DADE_TYPE_I8, 64, 100, 2, 1);
    dade_tensor * vi = t4(ctx, DADE_TYPE_F16, 64, 100, 2, 1);
    // The first size of each scale tensor follows from the block counts the builder checks: for q,
    // (200 + 127)/128 = 2 blocks times 4 gives 8; for k, (100 + 63)/64 = 2.
    dade_tensor * qs = t4(ctx, DADE_TYPE_F32, 8, 4, 1);
    dade_tensor * ks = t4(ctx, DADE_TYPE_F32, 2, 2, 1);
    dade_tensor * s8 = dade_sage_attn2_i8(ctx, qi, ki, vi, qs, ks, 1.0f, false);
    EXPECT_EQ(s8->op, DADE_OP_SAGE_ATTN2_I8);
    EXPECT_EQ(slot(s8, 1), 0);
    expect_sources(s8, { qi, ki, vi, qs, ks }, "SAGE_ATTN2_I8");

    dade_tensor * wi = t4(ctx, DADE_TYPE_I8, 128, 6);
    dade_tensor * in = t4(ctx, DADE_TYPE_F32, 128, 3);
    dade_tensor * ws = t4(ctx, DADE_TYPE_F32, 6);
    // The bias is optional. With nullptr the fourth source must stay empty, which expect_sources
    // confirms from its three-entry list. The group size 64 divides the row length 128.
    dade_tensor * cr = dade_convrot_linear(ctx, wi, in, ws, nullptr, 64);
    EXPECT_EQ(cr->op, DADE_OP_CONVROT_LINEAR);
    EXPECT_EQ(cr->ne[0], 6); EXPECT_EQ(cr->ne[1], 3);
    EXPECT_EQ(slot(cr, 0), 64);
    expect_sources(cr, { wi, in, ws }, "CONVROT_LINEAR");
}

TEST(PemrikBuilders, GraphSetNodesAndOlderForms) {
    Ctx ctx(8u << 20, true);
    dade_tensor * a = t4(ctx, DADE_TYPE_F32, 4, 3);
    dade_tensor * b = dade_sqr(ctx, dade_sqr(ctx, a));
    // a is an input and not a node, so the two squarings make 2 nodes. Room is reserved for 16,
    // and no gradients are kept.
    dade_cgraph * g = dade_new_graph_custom(ctx, 16, false);
    dade_build_forward_expand(g, b);
    ASSERT_EQ(dade_graph_n_nodes(g), 2);
    // Shortens the graph from the end: the inner square stays as node 0 and the outer one drops
    // out of the count.
    dade_graph_set_n_nodes(g, 1);
    EXPECT_EQ(dade_graph_n_nodes(g), 1);
    EXPECT_EQ(dade_graph_node(g, 0), b->src[0]);

    dade_tensor * pos = t4(ctx, DADE_TYPE_I32, 3);
    dade_tensor * x = t4(ctx, DADE_TYPE_F32, 8, 2, 3);
    // This older form has no argument for a third source, so src[2] must stay null.
    dade_tensor * r = dade_rope_custom(ctx, x, pos, 8, 0, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    EXPECT_EQ(r->op, DADE_OP_ROPE);
    EXPECT_EQ(r->src[2], nullptr);
    EXPECT_EQ(dade_rope_custom_inplace(ctx, x, pos, 8, 0, 0, 1e4f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f)->view_src, x);
    // Takes the target sizes themselves, 16, 4, 3, 1, and not factors: the 8 by 2 input becomes 16
    // by 4.
    dade_tensor * u = dade_upscale_ext(ctx, x, 16, 4, 3, 1, 0);
    EXPECT_EQ(u->op, DADE_OP_UPSCALE);
    EXPECT_EQ(u->ne[0], 16); EXPECT_EQ(u->ne[1], 4);
}

TEST(PemrikBuilders, AddOneOrSetAccumulatesGradients) {
    Ctx ctx(8u << 20, true);
    dade_tensor * x = dade_set_name(t4(ctx, DADE_TYPE_F32, 4, 3), "x");
    // The last argument asks for gradient storage, which dade_add1_or_set writes to.
    dade_cgraph * g = dade_new_graph_custom(ctx, 64, true);
    dade_build_forward_expand(g, x);
    // dade_add1_or_set takes the tensor's position in the graph's hash set and not the tensor, so
    // x must have been expanded into the graph before it is looked up.
    const size_t i = dade_hash_find(&g->visited_hash_set, x);
    dade_tensor * d1 = t4(ctx, DADE_TYPE_F32, 1);
    // No gradient is stored for x yet, so the one-element d1 is repeated to x's shape and becomes
    // the gradient.
    dade_add1_or_set(ctx, g, i, d1);
    dade_tensor * first = dade_graph_get_grad(g, x);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->op, DADE_OP_REPEAT);
    EXPECT_STREQ(first->name, "grad for x");
    dade_tensor * d2 = t4(ctx, DADE_TYPE_F32, 1);
    // A gradient now exists, so the second scalar is added to it with ADD1 and needs no repeat of
    // its own. The earlier gradient becomes src[0], and the new node replaces it as the one stored
    // for x.
    dade_add1_or_set(ctx, g, i, d2);
    dade_tensor * second = dade_graph_get_grad(g, x);
    EXPECT_EQ(second->op, DADE_OP_ADD1);
    EXPECT_EQ(second->src[0], first);
    EXPECT_EQ(second->src[1], d2);
    // Index -1 is the last node: the sum was also appended to the graph, so computing the graph
    // reaches it.
    EXPECT_EQ(dade_graph_node(g, -1), second);
}

// ---------------------------------------------------------------------------
// Backward rules
// ---------------------------------------------------------------------------

const dade_tensor * grad_of(dade_cgraph * g, const dade_tensor * t) {
    // Not fatal, because the helper returns a value. The tensor's name goes into the message,
    // which is why the tensors looked up through it are named when they are built.
    const dade_tensor * gr = dade_graph_get_grad(g, t);
    EXPECT_NE(gr, nullptr) << t->name;
    return gr;
}

// One loss joins two branches so that a single backward pass covers both: packed product, mask and
// sum on one side, fast convolution, reshape and mean on the other. The test looks at which
// operators the gradient graph is made of; without data there are no values to check.
TEST(PemrikBackward, AddedOperatorsFollowTheirSharedForms) {
    Ctx ctx(16u << 20, true);
    dade_tensor * x = dade_set_name(t4(ctx, DADE_TYPE_F32, 8, 4), "x");
    // x and d are marked as parameters before the graph is built, because the backward pass
    // follows the paths that lead to parameters. w and k are not marked.
    dade_set_param(x);
    dade_tensor * w = dade_set_name(t4(ctx, DADE_TYPE_F32, 8, 4), "w");
    // w's 4 rows meet the packed product's rule that their number is a multiple of 4.
    dade_tensor * y = dade_set_name(dade_mul_mat_pack4(ctx, w, x), "y");
    dade_tensor * m = dade_set_name(dade_diag_mask_inf(ctx, y, 1), "m");
    dade_tensor * s = dade_set_name(dade_sum(ctx, m), "s");

    dade_tensor * d = dade_set_name(t4(ctx, DADE_TYPE_F32, 12, 3), "d");
    dade_set_param(d);
    dade_tensor * k = t4(ctx, DADE_TYPE_F32, 3, 3, 2);
    dade_tensor * conv = dade_conv_1d_fast_1d_im2col(ctx, k, d, 1, 1, 1);
    // Flattens the 12 by 2 convolution result into one row of 24. The mean is taken per row, so it
    // comes out as one value that can be added to the sum.
    dade_tensor * row = dade_reshape_1d(ctx, dade_cont(ctx, conv), dade_nelements(conv));
    dade_tensor * mean = dade_set_name(dade_mean(ctx, row), "mean");

    dade_tensor * loss = dade_add(ctx, s, mean);
    // The loss has to be marked and the forward graph expanded before the backward pass, which
    // starts from the loss and walks the existing nodes in reverse.
    dade_set_loss(loss);
    dade_cgraph * g = dade_new_graph_custom(ctx, 1024, true);
    dade_build_forward_expand(g, loss);
    dade_build_backward_expand(ctx, g, nullptr);

    // SUM: the loss's one value repeated to m's shape
    EXPECT_EQ(grad_of(g, m)->op, DADE_OP_REPEAT);
    // DIAG_MASK_*: DIAG_MASK_ZERO of the incoming gradient, same n_past
    const dade_tensor * gy = grad_of(g, y);
    EXPECT_EQ(gy->op, DADE_OP_DIAG_MASK_ZERO);
    EXPECT_EQ(gy->op_params[0], 1);
    // MUL_MAT_PACK4 as MUL_MAT: the second operand's gradient is an outer product
    EXPECT_EQ(grad_of(g, x)->op, DADE_OP_OUT_PROD);
    // MEAN of one row: scaled, then repeated as the first contribution
    const dade_tensor * grow = grad_of(g, row);
    EXPECT_EQ(grow->op, DADE_OP_REPEAT);
    EXPECT_EQ(grow->src[0]->op, DADE_OP_SCALE);
    // IM2COL_FAST_1D as IM2COL
    EXPECT_EQ(grad_of(g, d)->op, DADE_OP_IM2COL_BACK);
}

TEST(PemrikBackward, ASecondScalarContributionIsAddedWithAdd1) {
    Ctx ctx(16u << 20, true);
    dade_tensor * x = dade_set_name(t4(ctx, DADE_TYPE_F32, 6), "x");
    dade_set_param(x);
    // The sum and the mean of x each send one value back to it: 1 from the sum and 1/6 from the
    // mean of six elements. The first to arrive is repeated to x's shape, and the second is added
    // with ADD1.
    dade_tensor * a = dade_sum(ctx, x);
    dade_tensor * b = dade_mean(ctx, x);
    dade_tensor * loss = dade_add(ctx, a, b);
    dade_set_loss(loss);
    dade_cgraph * g = dade_new_graph_custom(ctx, 256, true);
    dade_build_forward_expand(g, loss);
    dade_build_backward_expand(ctx, g, nullptr);
    const dade_tensor * gx = grad_of(g, x);
    EXPECT_EQ(gx->op, DADE_OP_ADD1);
    // The scalar in src[1] shows that the second contribution was left as one value and not
    // repeated first.
    EXPECT_TRUE(dade_is_scalar(gx->src[1]));
}

// ---------------------------------------------------------------------------
// Hint setters
// ---------------------------------------------------------------------------

TEST(PemrikHints, SettersWriteTheirSlotOnly) {
    Ctx ctx(8u << 20, true);
    dade_tensor * a = t4(ctx, DADE_TYPE_F32, 8, 4);
    dade_tensor * b = t4(ctx, DADE_TYPE_F32, 8, 3);
    dade_tensor * mm = dade_mul_mat(ctx, a, b);
    dade_tensor * p4 = dade_mul_mat_pack4(ctx, a, b);
    dade_tensor * cc = dade_concat(ctx, a, a, 1);
    dade_tensor * k2 = t4(ctx, DADE_TYPE_F32, 3, 3, 2);
    dade_tensor * x2 = t4(ctx, DADE_TYPE_F32, 8, 8, 2);
    dade_tensor * i2 = dade_im2col(ctx, k2, x2, 1, 1, 0, 0, 1, 1, true, DADE_TYPE_F32);
    dade_tensor * w3 = t4(ctx, DADE_TYPE_F32, 3, 3, 3, 4);
    dade_tensor * c3 = dade_conv_3d_concat_pad_spatial_gemm(ctx, t4(ctx, DADE_TYPE_F32, 4, 4, 2, 2),
                                                            t4(ctx, DADE_TYPE_F32, 4, 4, 2, 2), w3, 0, 0, 0, 0, 0, 0);
    dade_tensor * rc = dade_rms_norm_channels(ctx, x2, t4(ctx, DADE_TYPE_F32, 1), 1e-6f);
    dade_tensor * q = t4(ctx, DADE_TYPE_F32, 64, 5, 4, 1);
    dade_tensor * kv = t4(ctx, DADE_TYPE_F16, 64, 7, 4, 1);
    dade_tensor * fa = dade_flash_attn_ext(ctx, q, kv, kv, nullptr, 1.0f, 0.0f, 0.0f);

    // set is a plain function pointer, which the setters taking int32_t fit directly. Those taking
    // a dade_prec are wrapped in lambdas without captures, which convert to the same pointer type.
    struct Case { const char * what; dade_tensor * node; int slot; void (*set)(dade_tensor *, int32_t); };
    const Case cases[] = {
        { "mul_mat_set_prec", mm, 0, [](dade_tensor * t, int32_t v) { dade_mul_mat_set_prec(t, (dade_prec) v); } },
        { "mul_mat_set_prec pack4", p4, 0, [](dade_tensor * t, int32_t v) { dade_mul_mat_set_prec(t, (dade_prec) v); } },
        { "mul_mat_set_lowering", mm, 1, dade_mul_mat_set_lowering },
        { "mul_mat_set_lowering pack4", p4, 1, dade_mul_mat_set_lowering },
        { "mul_mat_set_hint pack4", p4, 1, dade_mul_mat_set_hint },
        { "concat_set_lowering", cc, 1, dade_concat_set_lowering },
        { "im2col_2d_set_lowering", i2, 7, dade_im2col_2d_set_lowering },
        { "conv_3d_..._set_lowering", c3, 6, dade_conv_3d_concat_pad_spatial_gemm_set_lowering },
        { "rms_norm_channels_set_lowering", rc, 1, dade_rms_norm_channels_set_lowering },
        { "flash_attn_ext_set_prec", fa, 3, [](dade_tensor * t, int32_t v) { dade_flash_attn_ext_set_prec(t, (dade_prec) v); } },
    };
    for (const Case & c : cases) {
        // The slots are saved for each case, because mm and p4 appear more than once and keep what
        // earlier cases wrote. Besides the target slot, the other 15 must still hold these saved
        // values.
        int32_t before[16];
        memcpy(before, c.node->op_params, sizeof(before));
        // 77 is stored as it is: the setters pass the number through to the slot.
        c.set(c.node, 77);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(c.node->op_params[i], i == c.slot ? 77 : before[i]) << c.what << " slot " << i;
        }
    }
}

TEST(PemrikHintsDeathTest, SettersCheckTheOperator) {
    Ctx ctx(8u << 20, true);
    dade_tensor * a = t4(ctx, DADE_TYPE_F32, 8, 4);
    dade_tensor * b = t4(ctx, DADE_TYPE_F32, 8, 3);
    // MUL_MAT_ACC is close to the products the setters accept but is not one of them, so it shows
    // that the check names exact operators.
    dade_tensor * acc = dade_mul_mat_acc(ctx, a, b, t4(ctx, DADE_TYPE_F32, 4, 3));
    EXPECT_DEATH(dade_mul_mat_set_lowering(acc, 2),
                 assert_re("a->op == DADE_OP_MUL_MAT || a->op == DADE_OP_MUL_MAT_PACK4"));
    EXPECT_DEATH(dade_mul_mat_set_prec(acc, DADE_PREC_F32),
                 assert_re("a->op == DADE_OP_MUL_MAT || a->op == DADE_OP_MUL_MAT_PACK4"));
    dade_tensor * conv = dade_conv_1d_fast_1d_im2col(ctx, t4(ctx, DADE_TYPE_F32, 3, 2, 2),
                                                     t4(ctx, DADE_TYPE_F32, 9, 2), 1, 0, 1);
    // Follows first sources down from the result until the expansion node. The loop ends because
    // that node lies on this chain, as SourcesResultsAndSlots checks step by step.
    dade_tensor * col = conv->src[0];
    while (col->op != DADE_OP_IM2COL_FAST_1D) col = col->src[0];
    // The operator is accepted here, so the second condition decides: slot 6 holds the
    // two-dimensional flag, and it is 0 for this one-dimensional expansion. The next check fails
    // on the operator itself.
    EXPECT_DEATH(dade_im2col_2d_set_lowering(col, 1), assert_re("dade_get_op_params_i32(tensor, 6) == 1"));
    EXPECT_DEATH(dade_im2col_2d_set_lowering(a, 1),
                 assert_re("tensor->op == DADE_OP_IM2COL || tensor->op == DADE_OP_IM2COL_FAST_1D"));
    EXPECT_DEATH(dade_concat_set_lowering(a, 1), assert_re("tensor->op == DADE_OP_CONCAT"));
    EXPECT_DEATH(dade_im2col_3d_set_lowering(a, 1), assert_re("tensor->op == DADE_OP_IM2COL_3D"));
    EXPECT_DEATH(dade_ssm_scan_set_fusion(a, 1), assert_re("tensor->op == DADE_OP_SSM_SCAN"));
    EXPECT_DEATH(dade_flash_attn_ext_set_prec(a, DADE_PREC_F32), assert_re("a->op == DADE_OP_FLASH_ATTN_EXT"));
    EXPECT_DEATH(dade_conv_3d_concat_pad_spatial_gemm_set_lowering(a, 1),
                 assert_re("tensor->op == DADE_OP_CONV_3D_CONCAT_PAD_SPATIAL_GEMM"));
    // The expected text is split over two literals, which the compiler joins into one condition.
    // The space before the line break is part of it.
    EXPECT_DEATH(dade_rms_norm_channels_set_lowering(a, 1),
                 assert_re("tensor->op == DADE_OP_RMS_NORM_CHANNELS || tensor->op == DADE_OP_RMS_NORM_CHANNELS_SILU || "
                           "tensor->op == DADE_OP_RMS_NORM_CHANNELS_ADD_BIAS_SILU"));
    EXPECT_DEATH(dade_mul_mat_set_hint(acc, 1), assert_re("a->op == DADE_OP_MUL_MAT || a->op == DADE_OP_MUL_MAT_PACK4"));
}

// ---------------------------------------------------------------------------
// Builder refusals
// ---------------------------------------------------------------------------

TEST(PemrikBuildersDeathTest, RefusalsNameTheirCondition) {
    // One context serves the whole table. Each refusal runs in a child process, so tensors built
    // inside a case do not use up this arena.
    Ctx ctx(8u << 20, true);
    dade_tensor * w8 = t4(ctx, DADE_TYPE_I8_S, 64, 8);
    dade_tensor * x8 = t4(ctx, DADE_TYPE_I8_S, 64, 5);
    dade_tensor * f32_8 = t4(ctx, DADE_TYPE_F32, 8);
    dade_tensor * f32_64 = t4(ctx, DADE_TYPE_F32, 64);
    // The 6 rows are deliberate: not a multiple of 4, they trigger the packed product's refusal
    // while still suiting the other cases.
    dade_tensor * fa = t4(ctx, DADE_TYPE_F32, 64, 6);
    dade_tensor * fb = t4(ctx, DADE_TYPE_F32, 64, 3);

    // run is a plain function pointer, so the lambdas cannot capture. The shared operands reach
    // them through the array passed as second argument.
    struct Case { const char * cond; void (*run)(dade_context *, dade_tensor **); };
    // The cases refer to these tensors by index, t[0] for w8 up to t[5] for fb, so a new entry
    // belongs at the end; one put in the middle would silently change what later indices mean.
    dade_tensor * T[] = { w8, x8, f32_8, f32_64, fa, fb };
    // Each case is built to fail at the condition it names, so its other arguments must pass the
    // checks made before that. For q_scale, k_scale has its proper 2 while q_scale has 4 where
    // ((200 + 127)/128)*4 = 8 is needed. For OW, the length is (3 - 4 - 1)/1 + 1 = -1. For the
    // group size, 96 % 64 leaves 32. Changing an operand can make an earlier check answer instead.
    const Case cases[] = {
        { "dade_can_mul_mat(a, b)", [](dade_context * c, dade_tensor ** t) { dade_mul_mat_add(c, t[0], t4(c, DADE_TYPE_I8_S, 32, 5), t[2]); } },
        { "a->type == DADE_TYPE_I8_S", [](dade_context * c, dade_tensor ** t) { dade_mul_mat_add(c, t4(c, DADE_TYPE_F32, 64, 8), t[1], t[2]); } },
        { "b->type == DADE_TYPE_I8_S", [](dade_context * c, dade_tensor ** t) { dade_mul_mat_add_relu(c, t[0], t[5], t[2]); } },
        { "bias->type == DADE_TYPE_F32", [](dade_context * c, dade_tensor ** t) { dade_mul_mat_add(c, t[0], t[1], t4(c, DADE_TYPE_F16, 8)); } },
        { "bias->ne[0] == (a->ne[1] == 1 && a->ne[2] > 1 ? a->ne[2] : a->ne[1])", [](dade_context * c, dade_tensor ** t) { dade_mul_mat_add(c, t[0], t[1], t[3]); } },
        { "dade_are_same_shape(a, b)", [](dade_context * c, dade_tensor ** t) { dade_add_scaled(c, t[0], t[1], t[3]); } },
        { "scale->type == DADE_TYPE_F32", [](dade_context * c, dade_tensor ** t) { dade_add_scaled(c, t[1], t[1], t4(c, DADE_TYPE_F16, 64)); } },
        { "scale->ne[0] == a->ne[0]", [](dade_context * c, dade_tensor ** t) { dade_add_scaled(c, t[1], t[1], t[2]); } },
        { "a->type == DADE_TYPE_I8_S", [](dade_context * c, dade_tensor ** t) { dade_rms_norm_scaled(c, t[4], t[3], 1e-5f); } },
        { "eps > 0.0f", [](dade_context * c, dade_tensor ** t) { dade_rms_norm_scaled(c, t[1], t[3], 0.0f); } },
        { "!dade_is_transposed(a)", [](dade_context * c, dade_tensor ** t) { dade_tensor * a = dade_transpose(c, t4(c, DADE_TYPE_F32, 6, 64)); dade_mul_mat_acc(c, a, t[5], t4(c, DADE_TYPE_F32, 6, 3)); } },
        { "acc->type == DADE_TYPE_F32", [](dade_context * c, dade_tensor ** t) { dade_mul_mat_acc(c, t[4], t[5], t4(c, DADE_TYPE_F16, 6, 3)); } },
        { "acc->ne[0] == a->ne[1] && acc->ne[1] == b->ne[1] && acc->ne[2] == b->ne[2] && acc->ne[3] == b->ne[3]", [](dade_context * c, dade_tensor ** t) { dade_mul_mat_acc(c, t[4], t[5], t4(c, DADE_TYPE_F32, 3, 6)); } },
        { "a->ne[1] % 4 == 0", [](dade_context * c, dade_tensor ** t) { dade_mul_mat_pack4(c, t[4], t[5]); } },
        { "dade_is_scalar(b)", [](dade_context * c, dade_tensor ** t) { dade_add1(c, t[4], t4(c, DADE_TYPE_F32, 2)); } },
        { "dade_is_padded_1d(a)", [](dade_context * c, dade_tensor ** t) { dade_add1(c, dade_transpose(c, t[4]), t4(c, DADE_TYPE_F32, 1)); } },
        { "alpha->ne[0] == a->ne[0]", [](dade_context * c, dade_tensor ** t) { dade_snake_1d(c, t[4], t[2]); } },
        { "alpha->ne[1] == 1 && alpha->ne[2] == 1 && alpha->ne[3] == 1", [](dade_context * c, dade_tensor ** t) { dade_snake_1d(c, t[4], t4(c, DADE_TYPE_F32, 64, 2)); } },
        { "(OW > 0) && \"b too small compared to a\"", [](dade_context * c, dade_tensor **) { dade_im2col_asym(c, t4(c, DADE_TYPE_F32, 5, 2), t4(c, DADE_TYPE_I8_S, 3, 2), 1, 1, 0, 0, 0, 1, 1, false, DADE_TYPE_I8_S); } },
        { "cos->type == DADE_TYPE_F32 && sin->type == DADE_TYPE_F32", [](dade_context * c, dade_tensor **) { dade_tensor * e = t4(c, DADE_TYPE_F32, 1, 4); dade_rope_interleaved_pairs(c, e, e, t4(c, DADE_TYPE_F16, 1, 4), e); } },
        { "a->type == DADE_TYPE_F32 || a->type == DADE_TYPE_F16 || a->type == DADE_TYPE_BF16", [](dade_context * c, dade_tensor **) { dade_round_bf16(c, t4(c, DADE_TYPE_I32, 4)); } },
        { "n_nodes <= cgraph->size", [](dade_context * c, dade_tensor **) { dade_graph_set_n_nodes(dade_new_graph_custom(c, 8, false), 9); } },
        { "n_nodes >= 0", [](dade_context * c, dade_tensor **) { dade_graph_set_n_nodes(dade_new_graph_custom(c, 8, false), -1); } },
        { "q->ne[0] == 64 || q->ne[0] == 128", [](dade_context * c, dade_tensor **) { dade_tensor * q = t4(c, DADE_TYPE_F16, 96, 5, 2); dade_sage_attn2(c, q, q, q, 1.0f, false); } },
        { "scale > 0.0f", [](dade_context * c, dade_tensor **) { dade_tensor * q = t4(c, DADE_TYPE_F16, 64, 5, 2); dade_sage_attn2(c, q, q, q, 0.0f, false); } },
        { "k_scale->ne[0] == (k_i8->ne[1] + 63) / 64", [](dade_context * c, dade_tensor **) { dade_sage_attn2_i8(c, t4(c, DADE_TYPE_I8, 64, 200, 4), t4(c, DADE_TYPE_I8, 64, 100, 2), t4(c, DADE_TYPE_F16, 64, 100, 2), t4(c, DADE_TYPE_F32, 8, 4), t4(c, DADE_TYPE_F32, 1, 2), 1.0f, false); } },
        { "q_scale->ne[0] == ((q_i8->ne[1] + 127) / 128) * 4", [](dade_context * c, dade_tensor **) { dade_sage_attn2_i8(c, t4(c, DADE_TYPE_I8, 64, 200, 4), t4(c, DADE_TYPE_I8, 64, 100, 2), t4(c, DADE_TYPE_F16, 64, 100, 2), t4(c, DADE_TYPE_F32, 4, 4), t4(c, DADE_TYPE_F32, 2, 2), 1.0f, false); } },
        { "in_features % group_size == 0", [](dade_context * c, dade_tensor **) { dade_convrot_linear(c, t4(c, DADE_TYPE_I8, 96, 6), t4(c, DADE_TYPE_F32, 96, 2), t4(c, DADE_TYPE_F32, 6), nullptr, 64); } },
        { "w->ne[0] == 3 && w->ne[1] == 3 && w->ne[2] == 3", [](dade_context * c, dade_tensor **) { dade_tensor * a = t4(c, DADE_TYPE_F32, 4, 4, 2, 2); dade_conv_3d_concat_pad_spatial_gemm(c, a, a, t4(c, DADE_TYPE_F32, 3, 3, 1, 2), 0, 0, 0, 0, 0, 0); } },
        { "gamma->ne[0] == a->ne[3]", [](dade_context * c, dade_tensor **) { dade_rms_norm_channels(c, t4(c, DADE_TYPE_F32, 4, 4, 2, 3), t4(c, DADE_TYPE_F32, 2), 1e-6f); } },
        { "bias", [](dade_context * c, dade_tensor **) { dade_tensor * q = t4(c, DADE_TYPE_F32, 64, 5, 2); dade_flash_attn_ext_with_bias_mask(c, q, q, q, nullptr, nullptr, 1.0f, 0.0f, 0.0f); } },
        { "k->ne[1] == bias->ne[0]", [](dade_context * c, dade_tensor **) { dade_tensor * q = t4(c, DADE_TYPE_F32, 64, 5, 2); dade_flash_attn_ext_with_bias_mask(c, q, q, q, t4(c, DADE_TYPE_F32, 4, 5), nullptr, 1.0f, 0.0f, 0.0f); } },
    };
    for (const Case & c : cases) {
        // cond is the assertion's source text, so rewording a condition in the library, even
        // without changing its meaning, means updating its row here.
        EXPECT_DEATH(c.run(ctx, T), assert_re(c.cond)) << c.cond;
    }
}

} // namespace

}  // namespace test_pemrik_tables
