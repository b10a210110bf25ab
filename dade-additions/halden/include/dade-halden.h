// What the image worker's build of the tensor library adds to the shared
// interface. Included by dade.h at its end in this build
// (dade-halden-config.h).
#pragma once

#include "dade-halden-fp8.h"

// ---------------------------------------------------------------------------
// Fused rotary application
// ---------------------------------------------------------------------------

// a [d, H, L, B] (features, heads, positions, batch; any strides, d even)
// rotated pair by pair and returned contiguous as [d, L, H*B] (position in
// dimension 1, head + H * batch in dimension 2), the layout attention reads.
// Pairs are (2j, 2j+1) when interleaved, else (j, j + d/2).
//
// pe [2, 2, d/2, L] holds for pair j at position l the matrix m(k, r) =
// pe[k, r, j, l], the coefficient of input k in output r (a rotation by t:
// cos t, -sin t, sin t, cos t in memory order). Interleaved pairs apply the
// whole matrix; split halves read only m(0,0) = cos and m(0,1) = sin.
DADE_API struct dade_tensor * dade_rope_apply(struct dade_context * ctx, struct dade_tensor * a,
                                              struct dade_tensor * pe, bool interleaved);
// The same rotation with each product rounded before the sum (no fused
// multiply-add): the bits of the same rotation built from permutes, repeats,
// multiplies and an add or subtract of the two rounded products, in one
// pass that reads the table in place.
DADE_API struct dade_tensor * dade_rope_apply_rounded(struct dade_context * ctx, struct dade_tensor * a,
                                                      struct dade_tensor * pe, bool interleaved);
// The same rotation by angles: theta [d/2, L] in radians, reduced to about
// [-pi, pi] before their sines and cosines are taken.
DADE_API struct dade_tensor * dade_rope_apply_angles(struct dade_context * ctx, struct dade_tensor * a,
                                                     struct dade_tensor * theta, bool interleaved);

// ---------------------------------------------------------------------------
// Diagonal masks
// ---------------------------------------------------------------------------

// An F32 tensor whose elements (i, j) with i > j + n_past (column i, row j of
// each matrix) are set to -inf or 0; the others keep a's values. n_past must
// not be negative (checked when the node runs). The in-place forms write
// into a, which must be contiguous.
DADE_API struct dade_tensor * dade_diag_mask_inf(struct dade_context * ctx, struct dade_tensor * a, int n_past);
DADE_API struct dade_tensor * dade_diag_mask_inf_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                                         int n_past);
DADE_API struct dade_tensor * dade_diag_mask_zero(struct dade_context * ctx, struct dade_tensor * a, int n_past);
DADE_API struct dade_tensor * dade_diag_mask_zero_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                                          int n_past);

// ---------------------------------------------------------------------------
// Precision setters
// ---------------------------------------------------------------------------

// The soft-max precision asked of a FLASH_ATTN_EXT node, kept in a slot of
// its own (no kernel of this build reads it, and none reads it as a bound);
// false, and the node untouched, for any other operator.
DADE_API bool dade_prec_set_softmax(struct dade_tensor * t, enum dade_prec prec);
// The accumulation precision of a MUL_MAT node (slot 0) and of a
// FLASH_ATTN_EXT node (slot 3, read back by dade_flash_attn_ext_get_prec);
// any other operator ends the process.
DADE_API void dade_mul_mat_set_prec(struct dade_tensor * a, enum dade_prec prec);
DADE_API void dade_flash_attn_ext_set_prec(struct dade_tensor * a, enum dade_prec prec);
// The slot dade_prec_set_softmax writes.
#define DADE_FLASH_ATTN_SLOT_SOFTMAX_PREC 5
