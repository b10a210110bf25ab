// Pooling, resampling, padding, cyclic shift and window constructors.

#include "dade-impl.h"

#ifndef MAX
// Evaluates the larger argument twice, so the arguments must have no side effects.
#define MAX(a, b) ((a) > (b) ? (a) : (b))
#endif

// Pooled extent, computed in single precision and truncated: a fractional
// last window does not count.
static int64_t dade_pool_output_size(int64_t ins, int ks, int s, float p) {
    // The padding counts on both sides. With kernel 3, stride 2 and no padding, an extent of 7
    // gives 4 / 2 + 1 = 3, and an extent of 8 gives 3.5, also truncated to 3. With padding 1 the
    // extent of 8 gives 4.5 and so 4. The division must stay in floating point until the final
    // cast.
    return (int64_t) (((p + p) + (float) ins - (float) ks) / (float) s + 1.0f);
}

// ---------------------------------------------------------------------------
// Pooling
// ---------------------------------------------------------------------------

struct dade_tensor * dade_pool_1d(struct dade_context * ctx, struct dade_tensor * a, enum dade_op_pool op, int k0,
                                  int s0, int p0) {
    const int64_t ne[4] = {
        dade_pool_output_size(a->ne[0], k0, s0, (float) p0),
        a->ne[1],
        a->ne[2],
        a->ne[3],
    };
    // Refuses a kernel that does not fit: extent 2 with kernel 3, stride 2 and no padding gives
    // 0.5, which truncates to 0.
    DADE_ASSERT(ne[0] > 0);

    struct dade_tensor * result = dade_new_tensor(ctx, DADE_TYPE_F32, 4, ne);

    // The 1D block has four entries, so stride and padding sit at other positions than in the
    // seven-entry 2D block.
    const int32_t params[] = { op, k0, s0, p0 };
    dade_set_op_params(result, params, sizeof(params));

    result->op     = DADE_OP_POOL_1D;
    result->src[0] = a;

    return result;
}

struct dade_tensor * dade_pool_2d(struct dade_context * ctx, struct dade_tensor * a, enum dade_op_pool op, int k0,
                                  int k1, int s0, int s1, float p0, float p1) {
    // The extents use the fractional paddings as given, before they are truncated for storage.
    // With extent 8, kernel 2, stride 1 and padding 0.5 the result keeps 8 columns, although the
    // stored padding is 0.
    const int64_t ne[4] = {
        dade_pool_output_size(a->ne[0], k0, s0, p0),
        dade_pool_output_size(a->ne[1], k1, s1, p1),
        a->ne[2],
        a->ne[3],
    };
    DADE_ASSERT(ne[0] > 0);
    DADE_ASSERT(ne[1] > 0);

    struct dade_tensor * result = dade_new_tensor(ctx, DADE_TYPE_F32, 4, ne);

    // the paddings are kept as integers (truncated toward zero)
    const int32_t params[] = { op, k0, k1, s0, s1, (int32_t) p0, (int32_t) p1 };
    dade_set_op_params(result, params, sizeof(params));

    result->op     = DADE_OP_POOL_2D;
    result->src[0] = a;

    return result;
}

struct dade_tensor * dade_pool_2d_back(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * af,
                                       enum dade_op_pool op, int k0, int k1, int s0, int s1, float p0, float p1) {
    // The shape must come from af because it cannot be worked out from a: extents 7 and 8 both
    // pool to 3 with kernel 3 and stride 2.
    struct dade_tensor * result = dade_new_tensor(ctx, DADE_TYPE_F32, 4, af->ne);

    // Same layout as in dade_pool_2d; a change to one block has to be made in the other as well.
    const int32_t params[] = { op, k0, k1, s0, s1, (int32_t) p0, (int32_t) p1 };
    dade_set_op_params(result, params, sizeof(params));

    result->op     = DADE_OP_POOL_2D_BACK;
    result->src[0] = a;
    result->src[1] = af;

    return result;
}

// ---------------------------------------------------------------------------
// Resampling
// ---------------------------------------------------------------------------

static struct dade_tensor * dade_interpolate_impl(struct dade_context * ctx, struct dade_tensor * a, int64_t ne0,
                                                  int64_t ne1, int64_t ne2, int64_t ne3, int32_t mode) {
    // The low byte of mode selects the method and the bits above it are flags, so the range check
    // must mask the flags off first.
    DADE_ASSERT((mode & 0xFF) < DADE_SCALE_MODE_COUNT);
    // Antialiasing is accepted only together with the bilinear method; other methods must leave
    // the flag clear.
    DADE_ASSERT(!(mode & DADE_SCALE_FLAG_ANTIALIAS) || (mode & 0xFF) == DADE_SCALE_MODE_BILINEAR);
    DADE_ASSERT(a->type == DADE_TYPE_F32);

    struct dade_tensor * result = dade_new_tensor_4d(ctx, a->type, ne0, ne1, ne2, ne3);

    // Stores the method and its flags together. The scale factors are not stored; they follow from
    // the extents of the source and the result.
    dade_set_op_params_i32(result, 0, mode);

    result->op     = DADE_OP_UPSCALE;
    result->src[0] = a;

    return result;
}

struct dade_tensor * dade_upscale(struct dade_context * ctx, struct dade_tensor * a, int scale_factor,
                                  int32_t mode) {
    // Only real enlargement passes here, and only dimensions 0 and 1 grow. An equal or smaller
    // size has to go through dade_interpolate, which takes the target extents directly.
    DADE_ASSERT(scale_factor > 1);
    return dade_interpolate_impl(ctx, a, a->ne[0] * scale_factor, a->ne[1] * scale_factor, a->ne[2], a->ne[3],
                                 mode);
}

struct dade_tensor * dade_interpolate(struct dade_context * ctx, struct dade_tensor * a, int64_t ne0, int64_t ne1,
                                      int64_t ne2, int64_t ne3, int32_t mode) {
    return dade_interpolate_impl(ctx, a, ne0, ne1, ne2, ne3, mode);
}

// ---------------------------------------------------------------------------
// Padding
// ---------------------------------------------------------------------------

static struct dade_tensor * dade_pad_impl(struct dade_context * ctx, struct dade_tensor * a, int lp0, int rp0,
                                          int lp1, int rp1, int lp2, int rp2, int lp3, int rp3, bool circular) {
    // Each extent grows by both of its paddings: a length of 5 with 2 before and 1 after becomes
    // 8.
    struct dade_tensor * result = dade_new_tensor_4d(ctx, a->type,
                                                     a->ne[0] + lp0 + rp0,
                                                     a->ne[1] + lp1 + rp1,
                                                     a->ne[2] + lp2 + rp2,
                                                     a->ne[3] + lp3 + rp3);

    // Before and after amounts alternate in dimension order, and the circular flag comes last, at
    // index 8.
    const int32_t params[] = { lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3, (circular ? 1 : 0) };
    dade_set_op_params(result, params, sizeof(params));

    result->op     = DADE_OP_PAD;
    result->src[0] = a;

    return result;
}

// Pads only at the end of each dimension, since the leading amounts are passed as 0. The elements
// of a therefore keep their indices.
struct dade_tensor * dade_pad(struct dade_context * ctx, struct dade_tensor * a, int p0, int p1, int p2, int p3) {
    return dade_pad_impl(ctx, a, 0, p0, 0, p1, 0, p2, 0, p3, false);
}

struct dade_tensor * dade_pad_circular(struct dade_context * ctx, struct dade_tensor * a, int p0, int p1, int p2,
                                       int p3) {
    return dade_pad_impl(ctx, a, 0, p0, 0, p1, 0, p2, 0, p3, true);
}

struct dade_tensor * dade_pad_ext(struct dade_context * ctx, struct dade_tensor * a, int lp0, int rp0, int lp1,
                                  int rp1, int lp2, int rp2, int lp3, int rp3) {
    return dade_pad_impl(ctx, a, lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3, false);
}

struct dade_tensor * dade_pad_ext_circular(struct dade_context * ctx, struct dade_tensor * a, int lp0, int rp0,
                                           int lp1, int rp1, int lp2, int rp2, int lp3, int rp3) {
    return dade_pad_impl(ctx, a, lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3, true);
}

struct dade_tensor * dade_pad_reflect_1d(struct dade_context * ctx, struct dade_tensor * a, int p0, int p1) {
    DADE_ASSERT(p0 >= 0);
    DADE_ASSERT(p1 >= 0);

    // a reflection never repeats the edge element, so it cannot reach further
    // than the row is long
    DADE_ASSERT(p0 < a->ne[0]);
    // A row of 4 allows at most 3 on either side: a b c d with p0 = 3 becomes d c b a b c d.
    DADE_ASSERT(p1 < a->ne[0]);

    DADE_ASSERT(dade_is_contiguous(a));
    DADE_ASSERT(a->type == DADE_TYPE_F32);

    struct dade_tensor * result =
        dade_new_tensor_4d(ctx, a->type, a->ne[0] + p0 + p1, a->ne[1], a->ne[2], a->ne[3]);

    // Only the two paddings of dimension 0 are stored, because the other dimensions keep their
    // extents.
    const int32_t params[] = { p0, p1 };
    dade_set_op_params(result, params, sizeof(params));

    result->op     = DADE_OP_PAD_REFLECT_1D;
    result->src[0] = a;

    return result;
}

// ---------------------------------------------------------------------------
// Cyclic shift
// ---------------------------------------------------------------------------

struct dade_tensor * dade_roll(struct dade_context * ctx, struct dade_tensor * a, int shift0, int shift1,
                               int shift2, int shift3) {
    // Elements must lie directly next to each other along dimension 0; the strides of the higher
    // dimensions are not restricted here.
    DADE_ASSERT(a->nb[0] == dade_type_size(a->type));
    // Shifts may be negative but must stay below one full turn: an extent of 5 allows -4 to 4, and
    // an extent of 1 allows only 0. A caller with a larger shift has to reduce it first.
    DADE_ASSERT(shift0 > -a->ne[0] && shift0 < a->ne[0]);
    DADE_ASSERT(shift1 > -a->ne[1] && shift1 < a->ne[1]);
    DADE_ASSERT(shift2 > -a->ne[2] && shift2 < a->ne[2]);
    DADE_ASSERT(shift3 > -a->ne[3] && shift3 < a->ne[3]);

    struct dade_tensor * result = dade_dup_tensor(ctx, a);

    const int32_t params[] = { shift0, shift1, shift2, shift3 };
    dade_set_op_params(result, params, sizeof(params));

    result->op     = DADE_OP_ROLL;
    result->src[0] = a;

    return result;
}

// ---------------------------------------------------------------------------
// Windowed vision attention helpers
// ---------------------------------------------------------------------------

struct dade_tensor * dade_win_part(struct dade_context * ctx, struct dade_tensor * a, int w) {
    DADE_ASSERT(a->ne[3] == 1);
    DADE_ASSERT(a->type == DADE_TYPE_F32);

    // padding of dimensions 1 and 2 up to multiples of w
    const int64_t px = (w - a->ne[1] % w) % w;
    // The outer % w turns a padding of w into 0 when the extent is already a multiple. With w =
    // 14, an extent of 64 leaves 8 and needs 6, while 28 leaves 0 and gives 14 % 14 = 0.
    const int64_t py = (w - a->ne[2] % w) % w;

    // Exact division, as the padded extent is a multiple of w: (6 + 64) / 14 = 5. A 64 by 64 input
    // thus gives 25 windows.
    const int64_t npx = (px + a->ne[1]) / w;
    const int64_t npy = (py + a->ne[2]) / w;
    const int64_t np  = npx * npy;

    // The windows are stacked along dimension 3, which is why a must have extent 1 there.
    const int64_t ne[4] = { a->ne[0], w, w, np };
    struct dade_tensor * result = dade_new_tensor(ctx, DADE_TYPE_F32, 4, ne);

    const int32_t params[] = { (int32_t) npx, (int32_t) npy, w };
    dade_set_op_params(result, params, sizeof(params));

    result->op     = DADE_OP_WIN_PART;
    result->src[0] = a;

    return result;
}

// The caller must pass the unpadded size, because the number of windows does not reveal it: with w
// = 14, extents from 57 to 70 all give 5 windows.
struct dade_tensor * dade_win_unpart(struct dade_context * ctx, struct dade_tensor * a, int w0, int h0, int w) {
    DADE_ASSERT(a->type == DADE_TYPE_F32);

    const int64_t ne[4] = { a->ne[0], w0, h0, 1 };
    // The dimension count is 3, so the trailing 1 in ne is not among the extents asked for.
    struct dade_tensor * result = dade_new_tensor(ctx, DADE_TYPE_F32, 3, ne);

    dade_set_op_params_i32(result, 0, w);

    result->op     = DADE_OP_WIN_UNPART;
    result->src[0] = a;

    return result;
}

struct dade_tensor * dade_get_rel_pos(struct dade_context * ctx, struct dade_tensor * a, int qh, int kh) {
    DADE_ASSERT(qh == kh);
    // Two positions in a range of n differ by -(n - 1) to n - 1, which makes 2n - 1 distinct
    // offsets: a size of 14 needs 27 rows in a.
    DADE_ASSERT(2*MAX(qh, kh) - 1 == a->ne[1]);

    const int64_t ne[4] = { a->ne[0], kh, qh, 1 };
    struct dade_tensor * result = dade_new_tensor(ctx, DADE_TYPE_F16, 3, ne);

    result->op     = DADE_OP_GET_REL_POS;
    result->src[0] = a;

    return result;
}

static struct dade_tensor * dade_add_rel_pos_impl(struct dade_context * ctx, struct dade_tensor * a,
                                                  struct dade_tensor * pw, struct dade_tensor * ph, bool inplace) {
    DADE_ASSERT(dade_are_same_shape(pw, ph));
    DADE_ASSERT(dade_is_contiguous(a));
    DADE_ASSERT(dade_is_contiguous(pw));
    DADE_ASSERT(dade_is_contiguous(ph));
    DADE_ASSERT(ph->type == DADE_TYPE_F32);
    DADE_ASSERT(pw->type == DADE_TYPE_F32);
    // These three checks tie the tables to a: pw of 14, 14, 14, 25 requires a to be 196, 196, 25
    // in its first three dimensions.
    DADE_ASSERT(pw->ne[3] == a->ne[2]);
    DADE_ASSERT(pw->ne[0]*pw->ne[0] == a->ne[0]);
    DADE_ASSERT(pw->ne[1]*pw->ne[2] == a->ne[1]);

    struct dade_tensor * result = inplace ? dade_view_tensor(ctx, a) : dade_dup_tensor(ctx, a);

    // The flag is stored because both forms share the same op and the same sources.
    dade_set_op_params_i32(result, 0, inplace ? 1 : 0);

    result->op     = DADE_OP_ADD_REL_POS;
    result->src[0] = a;
    result->src[1] = pw;
    result->src[2] = ph;

    return result;
}

struct dade_tensor * dade_add_rel_pos(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * pw,
                                      struct dade_tensor * ph) {
    return dade_add_rel_pos_impl(ctx, a, pw, ph, false);
}

struct dade_tensor * dade_add_rel_pos_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                              struct dade_tensor * pw, struct dade_tensor * ph) {
    return dade_add_rel_pos_impl(ctx, a, pw, ph, true);
}
