// Constructors of SCALE, SET, CPY and CONT, and of the views that reshape,
// slice, permute and transpose a tensor without touching its data.

#include "dade-impl.h"
#include "dade-ops-region.h"

// ---------------------------------------------------------------------------
// Scale
// ---------------------------------------------------------------------------

static struct dade_tensor * dade_scale_impl(struct dade_context * ctx, struct dade_tensor * a, float s, float b,
                                            bool inplace) {
    // Only the rows have to be dense; gaps between rows are accepted.
    DADE_ASSERT(dade_is_contiguous_rows(a));

    struct dade_tensor * result = inplace ? dade_view_tensor(ctx, a) : dade_dup_tensor(ctx, a);

    // Factor first, bias second. dade_scale stores a bias of 0, so the kernel finds both values
    // whichever builder was used.
    const float params[2] = { s, b };
    dade_set_op_params(result, params, sizeof(params));

    result->op     = DADE_OP_SCALE;
    result->src[0] = a;

    return result;
}

struct dade_tensor * dade_scale(struct dade_context * ctx, struct dade_tensor * a, float s) {
    return dade_scale_impl(ctx, a, s, 0.0f, false);
}

struct dade_tensor * dade_scale_inplace(struct dade_context * ctx, struct dade_tensor * a, float s) {
    return dade_scale_impl(ctx, a, s, 0.0f, true);
}

struct dade_tensor * dade_scale_bias(struct dade_context * ctx, struct dade_tensor * a, float s, float b) {
    return dade_scale_impl(ctx, a, s, b, false);
}

struct dade_tensor * dade_scale_bias_inplace(struct dade_context * ctx, struct dade_tensor * a, float s, float b) {
    return dade_scale_impl(ctx, a, s, b, true);
}

// ---------------------------------------------------------------------------
// Set
// ---------------------------------------------------------------------------

static struct dade_tensor * dade_set_impl(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                          size_t nb1, size_t nb2, size_t nb3, size_t offset, bool inplace) {
    // A quick necessary test only: b may have few enough elements and still reach past the end
    // with the given strides and offset, which the region check below covers.
    DADE_ASSERT(dade_nelements(a) >= dade_nelements(b));

    // the backends write into the result: a view of a, or a copy of a
    struct dade_tensor * result = inplace ? dade_view_tensor(ctx, a) : dade_dup_tensor(ctx, a);

    // Offsets stay below 1073741824 bytes, so the value fits the signed 32-bit slot it is stored
    // in.
    DADE_ASSERT(offset < (size_t)(1 << 30));
    // the strides travel in signed 32-bit slots
    DADE_ASSERT(nb1 <= INT32_MAX && nb2 <= INT32_MAX && nb3 <= INT32_MAX);
    // Checked after the result exists, since that tensor is the one written to. The strides
    // describe how b's elements are laid out inside it, not b's own layout.
    DADE_ASSERT(dade_region_inside(result, b, nb1, nb2, nb3, offset));

    // The order is part of the contract with the kernels: three strides, the offset, then the
    // in-place flag. The flag is needed because the result's operation is SET in both cases.
    const int32_t params[5] = { (int32_t) nb1, (int32_t) nb2, (int32_t) nb3, (int32_t) offset, inplace ? 1 : 0 };
    dade_set_op_params(result, params, sizeof(params));

    result->op     = DADE_OP_SET;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}

struct dade_tensor * dade_set(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b, size_t nb1,
                              size_t nb2, size_t nb3, size_t offset) {
    return dade_set_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}

struct dade_tensor * dade_set_inplace(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                      size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return dade_set_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}

// All strides come from a, so only the byte offset places b. For an F32 tensor a with rows of 16
// bytes, offset 16 makes a four-element b replace row 1.
struct dade_tensor * dade_set_1d(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                 size_t offset) {
    return dade_set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, false);
}

struct dade_tensor * dade_set_1d_inplace(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                         size_t offset) {
    return dade_set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, true);
}

// The caller picks the row step; the outer strides are a's. Writing a 2 by 2 b into a 4 by 4 F32
// tensor with nb1 = 16 and offset 20 puts its rows at bytes 20 and 36, that is columns 1 and 2 of
// rows 1 and 2.
struct dade_tensor * dade_set_2d(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                 size_t nb1, size_t offset) {
    return dade_set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, false);
}

struct dade_tensor * dade_set_2d_inplace(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                         size_t nb1, size_t offset) {
    return dade_set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, true);
}

// ---------------------------------------------------------------------------
// Copies
// ---------------------------------------------------------------------------

struct dade_tensor * dade_cpy(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b) {
    // Only the element counts have to agree; shape and type may differ between the two tensors.
    DADE_ASSERT(dade_nelements(a) == dade_nelements(b));

    // the copy lands in b's memory
    struct dade_tensor * result = dade_view_tensor(ctx, b);
    // Copying "x" into "kv" is named "kv (copy of x)"; if the target has no name, the result is "x
    // (copy)".
    if (b->name[0] != '\0') {
        dade_format_name(result, "%s (copy of %s)", b->name, a->name);
    } else {
        dade_name_joined(result, a->name, " (copy)");
    }

    result->op     = DADE_OP_CPY;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}

// Converts a to another type through the same CPY operation as dade_cpy, but into fresh storage of
// a's shape, so a itself is unchanged.
struct dade_tensor * dade_cast(struct dade_context * ctx, struct dade_tensor * a, enum dade_type type) {
    struct dade_tensor * result = dade_new_tensor(ctx, type, DADE_MAX_DIMS, a->ne);
    dade_name_joined(result, a->name, " (copy)");

    // a copy into the new tensor itself
    result->op     = DADE_OP_CPY;
    result->src[0] = a;
    // CPY has its target in the second source, and here the target is the node itself. Code that
    // walks the sources has to cope with a node that lists itself.
    result->src[1] = result;

    return result;
}

// Shared by the dade_cont builders. The new tensor keeps a's type but gets strides computed from
// ne, so a permuted or otherwise strided a comes out dense.
static struct dade_tensor * dade_cont_into(struct dade_context * ctx, struct dade_tensor * a, const int64_t * ne) {
    struct dade_tensor * result = dade_new_tensor(ctx, a->type, DADE_MAX_DIMS, ne);
    dade_name_joined(result, a->name, " (cont)");

    result->op     = DADE_OP_CONT;
    result->src[0] = a;

    return result;
}

struct dade_tensor * dade_cont(struct dade_context * ctx, struct dade_tensor * a) {
    return dade_cont_into(ctx, a, a->ne);
}

struct dade_tensor * dade_cont_4d(struct dade_context * ctx, struct dade_tensor * a, int64_t ne0, int64_t ne1,
                                  int64_t ne2, int64_t ne3) {
    // The copy may reshape as long as the element count is kept: a {4, 3} tensor can become {6,
    // 2}. Unlike the reshapes below, a need not be contiguous, since its data is copied.
    DADE_ASSERT(dade_nelements(a) == (ne0*ne1*ne2*ne3));

    const int64_t ne[DADE_MAX_DIMS] = { ne0, ne1, ne2, ne3 };
    return dade_cont_into(ctx, a, ne);
}

struct dade_tensor * dade_cont_1d(struct dade_context * ctx, struct dade_tensor * a, int64_t ne0) {
    return dade_cont_4d(ctx, a, ne0, 1, 1, 1);
}

struct dade_tensor * dade_cont_2d(struct dade_context * ctx, struct dade_tensor * a, int64_t ne0, int64_t ne1) {
    return dade_cont_4d(ctx, a, ne0, ne1, 1, 1);
}

struct dade_tensor * dade_cont_3d(struct dade_context * ctx, struct dade_tensor * a, int64_t ne0, int64_t ne1,
                                  int64_t ne2) {
    return dade_cont_4d(ctx, a, ne0, ne1, ne2, 1);
}

// ---------------------------------------------------------------------------
// Reshapes: views at offset 0 with new extents and fresh contiguous strides
// ---------------------------------------------------------------------------

static struct dade_tensor * dade_reshape_impl(struct dade_context * ctx, struct dade_tensor * a, int n_dims,
                                              const int64_t * ne) {
    // Passing a as the view source makes the result share its memory; the NULL leaves the strides
    // to be derived from the new extents.
    struct dade_tensor * result = dade_new_tensor_impl(ctx, a->type, n_dims, ne, NULL, a, 0);
    dade_name_joined(result, a->name, " (reshaped)");

    result->op     = DADE_OP_RESHAPE;
    result->src[0] = a;

    return result;
}

struct dade_tensor * dade_reshape(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b) {
    // The derived strides assume no gaps and the usual dimension order, so on a permuted or padded
    // tensor they would address the wrong elements. Such a tensor has to go through dade_cont
    // first, or dade_cont_4d and its shorter forms, which do both steps.
    DADE_ASSERT(dade_is_contiguous(a));
    // only b's shape is used
    DADE_ASSERT(dade_nelements(a) == dade_nelements(b));

    return dade_reshape_impl(ctx, a, DADE_MAX_DIMS, b->ne);
}

struct dade_tensor * dade_reshape_1d(struct dade_context * ctx, struct dade_tensor * a, int64_t ne0) {
    DADE_ASSERT(dade_is_contiguous(a));
    // Extents are taken literally here and in the variants below: there is no placeholder such as
    // -1 for a size to be inferred.
    DADE_ASSERT(dade_nelements(a) == ne0);

    const int64_t ne[1] = { ne0 };
    return dade_reshape_impl(ctx, a, 1, ne);
}

struct dade_tensor * dade_reshape_2d(struct dade_context * ctx, struct dade_tensor * a, int64_t ne0, int64_t ne1) {
    DADE_ASSERT(dade_is_contiguous(a));
    DADE_ASSERT(dade_nelements(a) == ne0*ne1);

    const int64_t ne[2] = { ne0, ne1 };
    return dade_reshape_impl(ctx, a, 2, ne);
}

struct dade_tensor * dade_reshape_3d(struct dade_context * ctx, struct dade_tensor * a, int64_t ne0, int64_t ne1,
                                     int64_t ne2) {
    DADE_ASSERT(dade_is_contiguous(a));
    DADE_ASSERT(dade_nelements(a) == ne0*ne1*ne2);

    const int64_t ne[3] = { ne0, ne1, ne2 };
    return dade_reshape_impl(ctx, a, 3, ne);
}

struct dade_tensor * dade_reshape_4d(struct dade_context * ctx, struct dade_tensor * a, int64_t ne0, int64_t ne1,
                                     int64_t ne2, int64_t ne3) {
    DADE_ASSERT(dade_is_contiguous(a));
    DADE_ASSERT(dade_nelements(a) == ne0*ne1*ne2*ne3);

    const int64_t ne[4] = { ne0, ne1, ne2, ne3 };
    return dade_reshape_impl(ctx, a, 4, ne);
}

// ---------------------------------------------------------------------------
// Views at a byte offset
// ---------------------------------------------------------------------------

// With explicit strides nb[0] becomes the type's block size, which is only
// right when a's dimension 0 is dense. Tensor creation checks that the view
// stays inside a.
static struct dade_tensor * dade_view_impl(struct dade_context * ctx, struct dade_tensor * a, int n_dims,
                                           const int64_t * ne, const size_t * nb, size_t offset) {
    DADE_ASSERT(nb == NULL || a->nb[0] == dade_type_size(a->type));

    struct dade_tensor * result = dade_new_tensor_impl(ctx, a->type, n_dims, ne, nb, a, offset);
    dade_name_joined(result, a->name, " (view)");

    // the 64-bit offset in slots 0 (low half) and 1 (high half)
    dade_set_op_params_i32(result, 0, (int32_t) (uint32_t) ((uint64_t) offset & 0xFFFFFFFFu));
    // An offset of 4294967312 is stored as 16 in slot 0 and 1 in slot 1. A reader has to treat the
    // low half as unsigned again before joining them, because a half of 0x80000000 or more looks
    // negative in its slot.
    dade_set_op_params_i32(result, 1, (int32_t) (uint32_t) ((uint64_t) offset >> 32));

    result->op     = DADE_OP_VIEW;
    result->src[0] = a;

    return result;
}

// Without explicit strides the view is taken as dense, and the check on a's element stride in
// dade_view_impl does not apply.
struct dade_tensor * dade_view_1d(struct dade_context * ctx, struct dade_tensor * a, int64_t ne0, size_t offset) {
    const int64_t ne[1] = { ne0 };
    return dade_view_impl(ctx, a, 1, ne, NULL, offset);
}

// Offset and nb1 are in bytes. A {3, 2} window on an F32 {8, 4} tensor with nb1 = 32 and offset 8
// starts its rows at bytes 8 and 40.
struct dade_tensor * dade_view_2d(struct dade_context * ctx, struct dade_tensor * a, int64_t ne0, int64_t ne1,
                                  size_t nb1, size_t offset) {
    const int64_t ne[2] = { ne0, ne1 };
    // The outer dimensions have extent 1, so their strides are just the size of the whole matrix:
    // {4, 32, 64, 64} in the example above.
    const size_t  nb[DADE_MAX_DIMS] = { dade_type_size(a->type), nb1, nb1*ne1, nb1*ne1 };
    return dade_view_impl(ctx, a, 2, ne, nb, offset);
}

struct dade_tensor * dade_view_3d(struct dade_context * ctx, struct dade_tensor * a, int64_t ne0, int64_t ne1,
                                  int64_t ne2, size_t nb1, size_t nb2, size_t offset) {
    const int64_t ne[3] = { ne0, ne1, ne2 };
    // The last stride follows from the third dimension, nb2*ne2, as only dimension 3 is left
    // without a value from the caller.
    const size_t  nb[DADE_MAX_DIMS] = { dade_type_size(a->type), nb1, nb2, nb2*ne2 };
    return dade_view_impl(ctx, a, 3, ne, nb, offset);
}

struct dade_tensor * dade_view_4d(struct dade_context * ctx, struct dade_tensor * a, int64_t ne0, int64_t ne1,
                                  int64_t ne2, int64_t ne3, size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    const int64_t ne[4] = { ne0, ne1, ne2, ne3 };
    const size_t  nb[DADE_MAX_DIMS] = { dade_type_size(a->type), nb1, nb2, nb3 };
    return dade_view_impl(ctx, a, 4, ne, nb, offset);
}

// ---------------------------------------------------------------------------
// Permute and transpose
// ---------------------------------------------------------------------------

struct dade_tensor * dade_permute(struct dade_context * ctx, struct dade_tensor * a, int axis0, int axis1, int axis2,
                                  int axis3) {
    // Each axis argument is a position in the result: axis0 says where a's dimension 0 goes, not
    // which dimension becomes the first.
    DADE_ASSERT(axis0 >= 0 && axis0 < DADE_MAX_DIMS);
    DADE_ASSERT(axis1 >= 0 && axis1 < DADE_MAX_DIMS);
    DADE_ASSERT(axis2 >= 0 && axis2 < DADE_MAX_DIMS);
    DADE_ASSERT(axis3 >= 0 && axis3 < DADE_MAX_DIMS);

    // Together with the ranges above, distinct axes form a true permutation. A repeated axis would
    // overwrite one entry and leave another extent at 0.
    DADE_ASSERT(axis0 != axis1);
    DADE_ASSERT(axis0 != axis2);
    DADE_ASSERT(axis0 != axis3);
    DADE_ASSERT(axis1 != axis2);
    DADE_ASSERT(axis1 != axis3);
    DADE_ASSERT(axis2 != axis3);

    // the view bound is checked here, with a's own extents and strides
    struct dade_tensor * result = dade_view_tensor(ctx, a);
    dade_name_joined(result, a->name, " (permuted)");

    int64_t ne[DADE_MAX_DIMS] = { 0, 0, 0, 0 };
    size_t  nb[DADE_MAX_DIMS] = { 0, 0, 0, 0 };

    // Extents {8, 4, 2, 1} with axes (1, 2, 0, 3) become {2, 8, 4, 1}, and the F32 strides {4, 32,
    // 128, 256} become {128, 4, 32, 256}. Extent and stride have to move together, or the view
    // would step through the wrong elements.
    ne[axis0] = a->ne[0];
    ne[axis1] = a->ne[1];
    ne[axis2] = a->ne[2];
    ne[axis3] = a->ne[3];

    nb[axis0] = a->nb[0];
    nb[axis1] = a->nb[1];
    nb[axis2] = a->nb[2];
    nb[axis3] = a->nb[3];

    for (int i = 0; i < DADE_MAX_DIMS; ++i) {
        // Local arrays hold the new order until here; the view's data pointer is left alone, since
        // a permutation reaches exactly the same elements.
        result->ne[i] = ne[i];
        result->nb[i] = nb[i];
    }

    const int32_t params[4] = { axis0, axis1, axis2, axis3 };
    dade_set_op_params(result, params, sizeof(params));

    result->op     = DADE_OP_PERMUTE;
    result->src[0] = a;

    return result;
}

// Swaps dimensions 0 and 1 and leaves 2 and 3 as the view copied them. An F32 {5, 3} tensor with
// strides {4, 20} becomes {3, 5} with {20, 4}. Unlike dade_permute it stores no parameters, as the
// swap is fixed.
struct dade_tensor * dade_transpose(struct dade_context * ctx, struct dade_tensor * a) {
    struct dade_tensor * result = dade_view_tensor(ctx, a);
    dade_name_joined(result, a->name, " (transposed)");

    result->ne[0] = a->ne[1];
    result->ne[1] = a->ne[0];

    // The element stride is now a's row stride, so the result generally fails the dense test in
    // dade_view_impl and needs dade_cont before a view with explicit strides.
    result->nb[0] = a->nb[1];
    result->nb[1] = a->nb[0];

    result->op     = DADE_OP_TRANSPOSE;
    result->src[0] = a;

    return result;
}
