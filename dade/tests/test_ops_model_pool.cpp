// Pooling, resampling, padding, cyclic shift and window constructors.

#include "test_ops_model_util.h"

namespace test_ops_model_pool {

namespace {

using namespace ops_model_test;

// Checks the nodes built for pooling, upscaling and interpolation, padding, rolling, window
// splitting and relative positions. Most of the work lies in the output shapes, so the input sizes
// are picked to make rounding, padding and limits visible. Valid calls go to run_rows with the
// expected node, and bad calls go to run_death_rows with the text of the condition they break.
// Several bad calls break two conditions at once and so also fix the order of the checks.
const char * const kFile = "dade/src/dade-ops-model-pool.cpp";

class PoolTest : public OpsModelTest {};

TEST_F(PoolTest, ConstructorTable) {
    // F16 on purpose: the pooling rows expect an F32 result all the same.
    dade_tensor * v10  = t2(DADE_TYPE_F16, 10, 4);
    // An odd size makes fractional padding matter. With kernel 2, stride 2 and padding 0.5 on both
    // sides, 7 becomes (1 + 7 - 2) / 2 + 1 = 4, the size of grad below.
    dade_tensor * img  = t4(DADE_TYPE_F32, 7, 7, 3, 1);
    dade_tensor * grad = t4(DADE_TYPE_F32, 4, 4, 3, 1);
    dade_tensor * up   = t4(DADE_TYPE_F32, 8, 6, 3, 1);
    dade_tensor * p16  = t4(DADE_TYPE_F16, 4, 3, 2, 1);
    // Reflection leaves out the edge element itself, so a row of 5 can supply at most 4 on either
    // side: 5 + 4 + 4 = 13.
    dade_tensor * r5   = t2(DADE_TYPE_F32, 5, 2);
    // The roll row shifts by -4, 3, 0 and 1. Apart from the unshifted third dimension, these are
    // the largest steps allowed for sizes 5, 4 and 2, namely size minus one.
    dade_tensor * rl   = t4(DADE_TYPE_I32, 5, 4, 3, 2);
    // 64 is not a multiple of 14: 64 % 14 = 8, so 6 are added to reach 70, or 5 windows per side
    // and 25 in all.
    dade_tensor * emb  = t4(DADE_TYPE_F32, 768, 64, 64, 1);
    // Both sides are multiples of 14, so no padding may be added. Taking 14 - 28 % 14 without a
    // further modulo would give 14 and an extra, empty window.
    dade_tensor * emb2 = t4(DADE_TYPE_F32, 8, 28, 14, 1);
    // Has the shape that win_part gives for emb. Undoing it needs the target size 64 x 64, because
    // the 6 padded rows and columns cannot be told from the window count.
    dade_tensor * win  = t4(DADE_TYPE_F32, 768, 14, 14, 25);
    // A table for size 14 needs one row per relative offset from -13 to 13, which makes 2 * 14 - 1
    // = 27.
    dade_tensor * rel  = t2(DADE_TYPE_F16, 64, 27);
    // 196 is 14 * 14, so the bias tensors pw and ph match it with 14, 14, 14 and the head count
    // 12.
    dade_tensor * attn = named(t4(DADE_TYPE_F32, 196, 196, 12, 1), "attn");
    dade_tensor * pw   = t4(DADE_TYPE_F32, 14, 14, 14, 12);
    dade_tensor * ph   = t4(DADE_TYPE_F32, 14, 14, 14, 12);

    // pool_2d computes the shape from the exact padding but stores it truncated: with 1.5, (3 + 7
    // - 2) / 2 + 1 = 5, whereas the stored 1 would give 4. Pad parameters alternate left and right
    // for each dimension and end with the circular flag, so pad fills the odd words 1, 3, 5 and 7.
    // Scale modes keep the base mode in the low byte and flags above it: 0x101 is bilinear with
    // aligned corners.
    const std::vector<Row> rows = {
        { "pool_1d max: (10 - 3) / 2 + 1 = 4",
          [&] { return dade_pool_1d(ctx, v10, DADE_OP_POOL_MAX, 3, 2, 0); },
          { DADE_TYPE_F32, { 4, 4 }, {}, DADE_OP_POOL_1D, { 0, 3, 2, 0 }, { v10 } } },
        { "pool_1d average with padding: (2 + 10 - 3) / 2 + 1 = 5.5 truncates to 5",
          [&] { return dade_pool_1d(ctx, v10, DADE_OP_POOL_AVG, 3, 2, 1); },
          { DADE_TYPE_F32, { 5, 4 }, {}, DADE_OP_POOL_1D, { 1, 3, 2, 1 }, { v10 } } },
        { "pool_2d with paddings 0.5: (1 + 7 - 2) / 2 + 1 = 4, paddings stored as 0",
          [&] { return dade_pool_2d(ctx, img, DADE_OP_POOL_MAX, 2, 2, 2, 2, 0.5f, 0.5f); },
          { DADE_TYPE_F32, { 4, 4, 3, 1 }, {}, DADE_OP_POOL_2D, { 0, 2, 2, 2, 2, 0, 0 }, { img } } },
        { "pool_2d with paddings 1.5 and 1: stored truncated",
          [&] { return dade_pool_2d(ctx, img, DADE_OP_POOL_AVG, 2, 3, 2, 1, 1.5f, 1.0f); },
          { DADE_TYPE_F32, { 5, 7, 3, 1 }, {}, DADE_OP_POOL_2D, { 1, 2, 3, 2, 1, 1, 1 }, { img } } },
        { "pool_2d_back has the pooling input's shape",
          [&] { return dade_pool_2d_back(ctx, grad, img, DADE_OP_POOL_AVG, 2, 2, 2, 2, 0.5f, 0.0f); },
          { DADE_TYPE_F32, { 7, 7, 3, 1 }, {}, DADE_OP_POOL_2D_BACK, { 1, 2, 2, 2, 2, 0, 0 }, { grad, img } } },
        { "upscale by 2", [&] { return dade_upscale(ctx, up, 2, DADE_SCALE_MODE_NEAREST); },
          { DADE_TYPE_F32, { 16, 12, 3, 1 }, {}, DADE_OP_UPSCALE, { 0 }, { up } } },
        { "upscale bilinear with aligned corners",
          [&] { return dade_upscale(ctx, up, 3, (int) DADE_SCALE_MODE_BILINEAR | (int) DADE_SCALE_FLAG_ALIGN_CORNERS); },
          { DADE_TYPE_F32, { 24, 18, 3, 1 }, {}, DADE_OP_UPSCALE, { 0x101 }, { up } } },
        { "interpolate bilinear antialiased to any shape",
          [&] { return dade_interpolate(ctx, up, 5, 4, 3, 2, 0x201); },
          { DADE_TYPE_F32, { 5, 4, 3, 2 }, {}, DADE_OP_UPSCALE, { 0x201 }, { up } } },
        { "interpolate bicubic", [&] { return dade_interpolate(ctx, up, 9, 9, 1, 1, DADE_SCALE_MODE_BICUBIC); },
          { DADE_TYPE_F32, { 9, 9 }, {}, DADE_OP_UPSCALE, { 2 }, { up } } },
        { "pad right by (1, 0, 0, 2)", [&] { return dade_pad(ctx, p16, 1, 0, 0, 2); },
          { DADE_TYPE_F16, { 5, 3, 2, 3 }, {}, DADE_OP_PAD, { 0, 1, 0, 0, 0, 0, 0, 2, 0 }, { p16 } } },
        { "pad_circular", [&] { return dade_pad_circular(ctx, p16, 1, 0, 0, 2); },
          { DADE_TYPE_F16, { 5, 3, 2, 3 }, {}, DADE_OP_PAD, { 0, 1, 0, 0, 0, 0, 0, 2, 1 }, { p16 } } },
        { "pad_ext, both sides", [&] { return dade_pad_ext(ctx, p16, 1, 2, 3, 4, 0, 1, 2, 0); },
          { DADE_TYPE_F16, { 7, 10, 3, 3 }, {}, DADE_OP_PAD, { 1, 2, 3, 4, 0, 1, 2, 0, 0 }, { p16 } } },
        { "pad_ext_circular", [&] { return dade_pad_ext_circular(ctx, p16, 1, 2, 3, 4, 0, 1, 2, 0); },
          { DADE_TYPE_F16, { 7, 10, 3, 3 }, {}, DADE_OP_PAD, { 1, 2, 3, 4, 0, 1, 2, 0, 1 }, { p16 } } },
        { "pad_reflect_1d by (2, 4)", [&] { return dade_pad_reflect_1d(ctx, r5, 2, 4); },
          { DADE_TYPE_F32, { 11, 2 }, {}, DADE_OP_PAD_REFLECT_1D, { 2, 4 }, { r5 } } },
        { "pad_reflect_1d up to ne0 - 1 on each side", [&] { return dade_pad_reflect_1d(ctx, r5, 4, 4); },
          { DADE_TYPE_F32, { 13, 2 }, {}, DADE_OP_PAD_REFLECT_1D, { 4, 4 }, { r5 } } },
        { "roll by the extreme shifts", [&] { return dade_roll(ctx, rl, -4, 3, 0, 1); },
          { DADE_TYPE_I32, { 5, 4, 3, 2 }, {}, DADE_OP_ROLL, { -4, 3, 0, 1 }, { rl } } },
        { "win_part: px = py = 6, npx = npy = 5", [&] { return dade_win_part(ctx, emb, 14); },
          { DADE_TYPE_F32, { 768, 14, 14, 25 }, {}, DADE_OP_WIN_PART, { 5, 5, 14 }, { emb } } },
        { "win_part without padding", [&] { return dade_win_part(ctx, emb2, 14); },
          { DADE_TYPE_F32, { 8, 14, 14, 2 }, {}, DADE_OP_WIN_PART, { 2, 1, 14 }, { emb2 } } },
        { "win_unpart crops to w0 x h0", [&] { return dade_win_unpart(ctx, win, 64, 64, 14); },
          { DADE_TYPE_F32, { 768, 64, 64 }, {}, DADE_OP_WIN_UNPART, { 14 }, { win } } },
        { "get_rel_pos", [&] { return dade_get_rel_pos(ctx, rel, 14, 14); },
          { DADE_TYPE_F16, { 64, 14, 14 }, {}, DADE_OP_GET_REL_POS, {}, { rel } } },
        { "add_rel_pos", [&] { return dade_add_rel_pos(ctx, attn, pw, ph); },
          { DADE_TYPE_F32, { 196, 196, 12, 1 }, {}, DADE_OP_ADD_REL_POS, { 0 }, { attn, pw, ph } } },
        { "add_rel_pos_inplace", [&] { return dade_add_rel_pos_inplace(ctx, attn, pw, ph); },
          { DADE_TYPE_F32, { 196, 196, 12, 1 }, {}, DADE_OP_ADD_REL_POS, { 1 }, { attn, pw, ph }, "attn (view)",
            attn } },
    };
    run_rows(rows);
}

TEST_F(PoolTest, ConstructorMisuse) {
    // A kernel of 11 gives (10 - 11) / 2 + 1 = 0.5, which truncates to 0 and is refused. Integer
    // division would turn -1 / 2 into 0 and yield a length of 1, so the row guards the
    // floating-point formula.
    dade_tensor * v10  = t2(DADE_TYPE_F32, 10, 4);
    // Height 1 under a 2 x 2 kernel leaves 7 - 2 + 1 = 6 columns but 1 - 2 + 1 = 0 rows, so the
    // width check passes and the height check fires.
    dade_tensor * flat = t4(DADE_TYPE_F32, 7, 1, 3, 1);
    dade_tensor * up   = t4(DADE_TYPE_F32, 8, 6, 3, 1);
    // Scaled by 1 it breaks both the factor and the type condition, and the factor must be
    // reported. Scaled by 2 it breaks the type condition alone.
    dade_tensor * up16 = t4(DADE_TYPE_F16, 8, 6, 3, 1);
    dade_tensor * r5   = t2(DADE_TYPE_F32, 5, 2);
    dade_tensor * r5h  = t2(DADE_TYPE_F16, 5, 2);
    // Exchanged strides put more than one element size between neighbours in a row. That trips the
    // contiguity check of pad_reflect_1d and the nb[0] check of roll, where zero shifts keep the
    // range checks satisfied.
    dade_tensor * r5t  = swapped01(DADE_TYPE_F32, 5, 2);
    dade_tensor * rl   = t4(DADE_TYPE_F32, 5, 4, 3, 2);
    dade_tensor * emb4 = t4(DADE_TYPE_F32, 768, 64, 64, 2);
    // The last dimension is 1, so win_part gets past its batch check and stops at the type.
    dade_tensor * emb16 = t4(DADE_TYPE_F16, 768, 64, 64, 1);
    dade_tensor * rel  = t2(DADE_TYPE_F16, 64, 26);
    // The right height for size 14, so get_rel_pos(14, 7) fails on qh == kh alone. rel above is
    // one row short and tests the height.
    dade_tensor * rel27 = t2(DADE_TYPE_F16, 64, 27);
    dade_tensor * attn = t4(DADE_TYPE_F32, 196, 196, 12, 1);
    dade_tensor * attnt = swapped01(DADE_TYPE_F32, 196, 196);
    dade_tensor * pw   = t4(DADE_TYPE_F32, 14, 14, 14, 12);
    dade_tensor * ph   = t4(DADE_TYPE_F32, 14, 14, 14, 12);
    // Passed with ph16 it expects the complaint about ph, and passed with the F32 ph the one about
    // pw. Together the two rows show that ph's type is checked first.
    dade_tensor * pw16 = t4(DADE_TYPE_F16, 14, 14, 14, 12);
    dade_tensor * ph16 = t4(DADE_TYPE_F16, 14, 14, 14, 12);
    // 11 in place of 12. Next to pw it is a shape mismatch; given as both biases it passes that
    // check and reaches the head count.
    dade_tensor * pwx  = t4(DADE_TYPE_F32, 14, 14, 14, 11);
    // 13 * 13 = 169 misses 196 while the height product 14 * 14 still fits. pw7 and ph7 do the
    // reverse: the width fits and 7 * 14 = 98 does not.
    dade_tensor * pw13 = t4(DADE_TYPE_F32, 13, 14, 14, 12);
    dade_tensor * ph13 = t4(DADE_TYPE_F32, 13, 14, 14, 12);
    dade_tensor * pw7  = t4(DADE_TYPE_F32, 14, 7, 14, 12);
    dade_tensor * ph7  = t4(DADE_TYPE_F32, 14, 7, 14, 12);
    // The strides are changed on a view because other rows need pw itself contiguous.
    dade_tensor * pwt  = dade_view_tensor(ctx, pw);
    // The outer strides double together, from 56, 784, 10976 to 112, 1568, 21952 bytes, while
    // nb[0] stays 4. Rows keep their elements adjacent with a gap after each, and the shape still
    // equals that of ph.
    pwt->nb[1] *= 2; pwt->nb[2] *= 2; pwt->nb[3] *= 2;

    // Holds when the antialias flag is clear or the base mode is bilinear. 0x200 and 0x202 fail
    // it, while 0x201 is accepted in the table above.
    const std::string aa = "!(mode & DADE_SCALE_FLAG_ANTIALIAS) || (mode & 0xFF) == DADE_SCALE_MODE_BILINEAR";
    // Roll limits are strict on both ends: a shift by the full size is refused in either
    // direction, and each dimension has a row of its own. Interpolation mode 3 is the first value
    // past bicubic, which is 2.
    run_death_rows(kFile, {
        { "pool_1d: (10 - 12) / 2 + 1 = 0", [&] { dade_pool_1d(ctx, v10, DADE_OP_POOL_MAX, 12, 2, 0); },
          "ne[0] > 0" },
        { "pool_1d: 0.5 truncates to 0", [&] { dade_pool_1d(ctx, v10, DADE_OP_POOL_MAX, 11, 2, 0); }, "ne[0] > 0" },
        { "pool_2d: no output column", [&] { dade_pool_2d(ctx, up, DADE_OP_POOL_MAX, 9, 1, 1, 1, 0, 0); },
          "ne[0] > 0" },
        { "pool_2d: no output row", [&] { dade_pool_2d(ctx, flat, DADE_OP_POOL_MAX, 2, 2, 1, 1, 0, 0); },
          "ne[1] > 0" },
        { "upscale by 1", [&] { dade_upscale(ctx, up, 1, 0); }, "scale_factor > 1" },
        { "upscale of F16 by 1 reports the factor first", [&] { dade_upscale(ctx, up16, 1, 0); },
          "scale_factor > 1" },
        { "upscale of F16", [&] { dade_upscale(ctx, up16, 2, 0); }, "a->type == DADE_TYPE_F32" },
        { "interpolate nearest antialiased", [&] { dade_interpolate(ctx, up, 4, 3, 3, 1, 0x200); }, aa },
        { "interpolate bicubic antialiased", [&] { dade_interpolate(ctx, up, 4, 3, 3, 1, 0x202); }, aa },
        { "interpolate mode 3", [&] { dade_interpolate(ctx, up, 4, 3, 3, 1, 3); },
          "(mode & 0xFF) < DADE_SCALE_MODE_COUNT" },
        { "interpolate of F16", [&] { dade_interpolate(ctx, up16, 4, 3, 3, 1, 1); }, "a->type == DADE_TYPE_F32" },
        { "pad_reflect_1d left padding of ne0", [&] { dade_pad_reflect_1d(ctx, r5, 5, 0); }, "p0 < a->ne[0]" },
        { "pad_reflect_1d right padding of ne0", [&] { dade_pad_reflect_1d(ctx, r5, 0, 5); }, "p1 < a->ne[0]" },
        { "pad_reflect_1d negative left", [&] { dade_pad_reflect_1d(ctx, r5, -1, 0); }, "p0 >= 0" },
        { "pad_reflect_1d negative right", [&] { dade_pad_reflect_1d(ctx, r5, 0, -1); }, "p1 >= 0" },
        { "pad_reflect_1d of a transposed tensor", [&] { dade_pad_reflect_1d(ctx, r5t, 1, 1); },
          "dade_is_contiguous(a)" },
        { "pad_reflect_1d of F16", [&] { dade_pad_reflect_1d(ctx, r5h, 1, 1); }, "a->type == DADE_TYPE_F32" },
        { "roll with sparse rows", [&] { dade_roll(ctx, r5t, 0, 0, 0, 0); },
          "a->nb[0] == dade_type_size(a->type)" },
        { "roll by ne0", [&] { dade_roll(ctx, rl, 5, 0, 0, 0); }, "shift0 > -a->ne[0] && shift0 < a->ne[0]" },
        { "roll by -ne1", [&] { dade_roll(ctx, rl, 0, -4, 0, 0); }, "shift1 > -a->ne[1] && shift1 < a->ne[1]" },
        { "roll by ne2", [&] { dade_roll(ctx, rl, 0, 0, 3, 0); }, "shift2 > -a->ne[2] && shift2 < a->ne[2]" },
        { "roll by -ne3", [&] { dade_roll(ctx, rl, 0, 0, 0, -2); }, "shift3 > -a->ne[3] && shift3 < a->ne[3]" },
        { "win_part of a batch", [&] { dade_win_part(ctx, emb4, 14); }, "a->ne[3] == 1" },
        { "win_part of F16", [&] { dade_win_part(ctx, emb16, 14); }, "a->type == DADE_TYPE_F32" },
        { "win_unpart of F16", [&] { dade_win_unpart(ctx, emb16, 64, 64, 14); }, "a->type == DADE_TYPE_F32" },
        { "get_rel_pos with qh != kh", [&] { dade_get_rel_pos(ctx, rel27, 14, 7); }, "qh == kh" },
        { "get_rel_pos with the wrong table height", [&] { dade_get_rel_pos(ctx, rel, 14, 14); },
          "2*MAX(qh, kh) - 1 == a->ne[1]" },
        { "add_rel_pos with different bias shapes", [&] { dade_add_rel_pos(ctx, attn, pw, pwx); },
          "dade_are_same_shape(pw, ph)" },
        { "add_rel_pos of a transposed a", [&] { dade_add_rel_pos(ctx, attnt, pw, ph); }, "dade_is_contiguous(a)" },
        { "add_rel_pos with a strided pw", [&] { dade_add_rel_pos(ctx, attn, pwt, ph); },
          "dade_is_contiguous(pw)" },
        { "add_rel_pos with a strided ph", [&] { dade_add_rel_pos(ctx, attn, pw, pwt); },
          "dade_is_contiguous(ph)" },
        { "add_rel_pos with F16 ph", [&] { dade_add_rel_pos(ctx, attn, pw16, ph16); },
          "ph->type == DADE_TYPE_F32" },
        { "add_rel_pos with F16 pw only after the ph checks pass", [&] { dade_add_rel_pos(ctx, attn, pw16, ph); },
          "pw->type == DADE_TYPE_F32" },
        { "add_rel_pos with the wrong head count", [&] { dade_add_rel_pos_inplace(ctx, attn, pwx, pwx); },
          "pw->ne[3] == a->ne[2]" },
        { "add_rel_pos with the wrong width", [&] { dade_add_rel_pos(ctx, attn, pw13, ph13); },
          "pw->ne[0]*pw->ne[0] == a->ne[0]" },
        { "add_rel_pos with the wrong height", [&] { dade_add_rel_pos(ctx, attn, pw7, ph7); },
          "pw->ne[1]*pw->ne[2] == a->ne[1]" },
    });
}

} // namespace

}  // namespace test_ops_model_pool
