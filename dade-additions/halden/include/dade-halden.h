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

// ---------------------------------------------------------------------------
// Int8 products with group rotation
// ---------------------------------------------------------------------------

// Rotates and quantises the rows of a contiguous F32 tensor a [K, rows...]
// into one packed I8 tensor [K, P + S]: R = the product of a's extents 1 to
// 3 rows of K signed bytes (each scaled by its largest absolute rotated
// value / 127 and rounded to nearest even), P - R zero rows (P = R rounded
// up to 4), then S = ceil(4 R / K) rows that hold the R F32 row scales.
// Rotation: each run of group_size values (a power of four dividing K;
// 1 is no rotation) times 1/sqrt(group_size), then log4(group_size)
// butterfly stages, an orthonormal transform.
DADE_API struct dade_tensor * dade_quantize_i8_convrot(struct dade_context * ctx, struct dade_tensor * a,
                                                       int group_size);
// The product of int8 weights [K, N] with one F32 scale per output row and
// an optional F32 bias [N], times input: F32 rows [K, rows...] (quantised
// inside the product, rotated in groups of convrot_group_size unless it is
// 0) or a packed tensor made by dade_quantize_i8_convrot. F32 [N, rows...].
// Rotation of the input only gives the float product when the weights were
// stored rotated by the same group size.
DADE_API struct dade_tensor * dade_mul_mat_i8_tensorwise(struct dade_context * ctx, struct dade_tensor * weight,
                                                         struct dade_tensor * input,
                                                         struct dade_tensor * weight_scale, struct dade_tensor * bias,
                                                         int convrot_group_size);
// Whether dst is such a product whose input is a well-formed packed tensor
// for dst's rows.
DADE_API bool dade_mul_mat_has_packed_i8_input(const struct dade_tensor * dst);
// The packed layout of R rows of K values: rows padded to a multiple of
// four, and the rows after them that hold the scales.
DADE_API int64_t dade_i8_convrot_rows_padded(int64_t rows);
DADE_API int64_t dade_i8_convrot_scale_rows(int64_t rows, int64_t k);
// MUL_MAT parameter slots of the int8 product: the rotation applied to F32
// input, and the group size a packed input was made with (0 for F32 input).
// Holds the CPU int8 product's dot products to their AVX2 form (on), or lets
// them take the best form the processor has (off, the default): for tests
// and benchmarks of each form.
DADE_API void dade_i8_dot_limit_to_avx2(bool on);
#define DADE_I8_SLOT_CONVROT 2
#define DADE_I8_SLOT_PACKED_GROUP 4

// ---------------------------------------------------------------------------
// Scalar addition, declared attention operators and older builder forms
// ---------------------------------------------------------------------------

// Whether t's elements are packed and its planes follow one another (rows
// may be padded): what the scalar addition's kernel walks.
DADE_API bool dade_is_padded_1d(const struct dade_tensor * t);
// a plus the single value of b (all four extents 1), as a new tensor or in
// place (a view of a).
DADE_API struct dade_tensor * dade_add1(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b);
DADE_API struct dade_tensor * dade_add1_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                                struct dade_tensor * b);
// Gradient accumulation of a reduction in the backward builder: the tensor
// at position index of the graph's visited set gets tensor added to its
// gradient, or repeated to its shape as its first gradient.
DADE_API void dade_add1_or_set(struct dade_context * ctx, struct dade_cgraph * cgraph, size_t index,
                               struct dade_tensor * tensor);

// Modes of the SageAttention node.
enum dade_sage_attn_mode {
    DADE_SAGE_ATTN_AUTO        = 0,
    DADE_SAGE_ATTN_2           = 1,
    DADE_SAGE_ATTN_2_PLUS_PLUS = 2,
};
// Attention nodes that no backend of this build computes (every support
// test declines them): q, k F32 and v F16 [features, tokens, heads, batch],
// result F32 [features, heads, tokens, batch]; and q, k, v F32 of the same
// extents with 128 features, result F32 [128, heads, tokens, batch].
DADE_API struct dade_tensor * dade_sage_attn(struct dade_context * ctx, struct dade_tensor * q,
                                             struct dade_tensor * k, struct dade_tensor * v, int mode, float scale);
DADE_API struct dade_tensor * dade_sol_attn(struct dade_context * ctx, struct dade_tensor * q, struct dade_tensor * k,
                                            struct dade_tensor * v, float scale, float tau);

// The rotary node without a frequency-factor tensor, and interpolation to
// four 32-bit target extents: the nodes of dade_rope_ext and
// dade_interpolate.
DADE_API struct dade_tensor * dade_rope_custom(struct dade_context * ctx, struct dade_tensor * a,
                                               struct dade_tensor * b, int n_dims, int mode, int n_ctx_orig,
                                               float freq_base, float freq_scale, float ext_factor,
                                               float attn_factor, float beta_fast, float beta_slow);
DADE_API struct dade_tensor * dade_rope_custom_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                                       struct dade_tensor * b, int n_dims, int mode, int n_ctx_orig,
                                                       float freq_base, float freq_scale, float ext_factor,
                                                       float attn_factor, float beta_fast, float beta_slow);
DADE_API struct dade_tensor * dade_upscale_ext(struct dade_context * ctx, struct dade_tensor * a, int ne0, int ne1,
                                               int ne2, int ne3, int mode);
