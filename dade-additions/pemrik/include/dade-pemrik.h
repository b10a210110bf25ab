// What the audio program's build of the tensor library adds to the shared
// interface: the i8_s and i2_s integer types with their in-band scale, the
// fused linear and normalisation operators, the audio convolution,
// activation and rounding operators, the attention operators and the hint
// setters. Included by dade.h at its end in this build (dade-pemrik-config.h).
//
// An i8_s or i2_s tensor carries one f32 scale for all its elements in a
// 32-byte trailer right after its element data (dade_nbytes counts it, a
// row never does): real value = element x scale for i8_s, i2_s_map[code] x
// scale for i2_s.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct dade_tensor;
struct dade_context;
struct dade_cgraph;

// ---------------------------------------------------------------------------
// The integer types
// ---------------------------------------------------------------------------

// dade_type_extra_bytes (dade.h) is 32 for i8_s and i2_s, 0 for every other
// id; dade_type_sizef counts bytes per element without the trailer (1.0 for
// i8_s, 0.25 for i2_s).

// Address of the in-band scale of a whole, contiguous i8_s or i2_s tensor.
static inline float * dade_in_band_scale(const struct dade_tensor * tensor) {
    const size_t extra = dade_type_extra_bytes(tensor->type);
    DADE_ASSERT(extra > 0 && "type has no in-band scale");
    DADE_ASSERT(dade_is_contiguous(tensor));
    return (float *) ((char *) tensor->data + dade_nbytes(tensor) - extra);
}

// i8_s: amax/127 as the scale, codes rounded half to even and clamped to
// +-127; writes n codes then the scale, returns n + 32.
DADE_API size_t dade_i8_s_from_float(const float * x, void * y, int64_t n);
DADE_API void   dade_i8_s_to_float(const void * x, float * y, int64_t n);
// i2_s: amax as the scale, codes 0 (-1), 1 (0), 2 (+1) packed four to a byte
// within 128-value blocks; n must be a multiple of 128. Returns n/4 + 32.
DADE_API size_t dade_i2_s_from_float(const float * x, void * y, int64_t n);
DADE_API void   dade_i2_s_to_float(const void * x, float * y, int64_t n);

// One activation row as i8_s codes without a trailer: returns the scale,
// also stored with the sum of the codes.
DADE_API float dade_i8_s_quantize_act(const float * x, int8_t * q, int64_t n, float * scale, int32_t * sum);

// s[r*bs] = exact int32 dot product of row r (x + r*bx) with y, r < nrc.
DADE_API void dade_vec_dot_i8_i8(int n, int32_t * s, size_t bs, const void * x, size_t bx, const int8_t * y,
                                 int nrc);
// The same over i2_s rows with the raw codes 0..2 (n a multiple of 128):
// the caller subtracts sum(y) to re-centre the codes on -1..1.
DADE_API void dade_vec_dot_i2_i8(int n, int32_t * s, size_t bs, const void * x, size_t bx, const int8_t * y,
                                 int nrc);
// The portable forms behind the two dot products (the references of the
// vector forms).
DADE_API void dade_vec_dot_i8_i8_scalar(int n, int32_t * s, size_t bs, const void * x, size_t bx,
                                        const int8_t * y, int nrc);
DADE_API void dade_vec_dot_i2_i8_scalar(int n, int32_t * s, size_t bs, const void * x, size_t bx,
                                        const int8_t * y, int nrc);

// ---------------------------------------------------------------------------
// Fused linear and normalisation operators
// ---------------------------------------------------------------------------

// i8_s a [K, M] (or depthwise [K, 1, C]) times i8_s b plus the f32 bias,
// requantised to i8_s; the _relu form clamps negative results to 0.
DADE_API struct dade_tensor * dade_mul_mat_add_impl(struct dade_context * ctx, struct dade_tensor * a,
                                                    struct dade_tensor * b, struct dade_tensor * bias,
                                                    enum dade_op op);
DADE_API struct dade_tensor * dade_mul_mat_add(struct dade_context * ctx, struct dade_tensor * a,
                                               struct dade_tensor * b, struct dade_tensor * bias);
DADE_API struct dade_tensor * dade_mul_mat_add_relu(struct dade_context * ctx, struct dade_tensor * a,
                                                    struct dade_tensor * b, struct dade_tensor * bias);
// (a x sa) * scale[i0] + b x sb, one rounding, requantised to i8_s.
DADE_API struct dade_tensor * dade_add_scaled(struct dade_context * ctx, struct dade_tensor * a,
                                              struct dade_tensor * b, struct dade_tensor * scale);
// Root-mean-square normalisation of i8_s rows times per-feature gains.
DADE_API struct dade_tensor * dade_rms_norm_scaled(struct dade_context * ctx, struct dade_tensor * a,
                                                   struct dade_tensor * scale, float eps);
// acc += a^T b in place; the node is a view of acc.
DADE_API struct dade_tensor * dade_mul_mat_acc(struct dade_context * ctx, struct dade_tensor * a,
                                               struct dade_tensor * b, struct dade_tensor * acc);
// MUL_MAT for a first operand of a multiple of four rows.
DADE_API struct dade_tensor * dade_mul_mat_pack4(struct dade_context * ctx, struct dade_tensor * a,
                                                 struct dade_tensor * b);
// a plus the single value of b.
DADE_API struct dade_tensor * dade_add1_impl(struct dade_context * ctx, struct dade_tensor * a,
                                             struct dade_tensor * b, bool inplace);
DADE_API struct dade_tensor * dade_add1(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b);
DADE_API struct dade_tensor * dade_add1_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                                struct dade_tensor * b);
// Gradient accumulation of a reduction: the node at hash-set position index
// gets tensor added to its gradient (or repeated to its shape as the first).
DADE_API void dade_add1_or_set(struct dade_context * ctx, struct dade_cgraph * cgraph, size_t index,
                               struct dade_tensor * tensor);

// ---------------------------------------------------------------------------
// Convolution, activation and rounding operators
// ---------------------------------------------------------------------------

// x + sin(x*alpha)^2 / alpha per channel (dimension 0) of an f32 tensor.
DADE_API struct dade_tensor * dade_snake_1d(struct dade_context * ctx, struct dade_tensor * a,
                                            struct dade_tensor * alpha);
// Image-to-column with separate left and right padding of dimension 0.
DADE_API struct dade_tensor * dade_im2col_asym(struct dade_context * ctx, struct dade_tensor * a,
                                               struct dade_tensor * b, int32_t s0, int32_t s1, int32_t left,
                                               int32_t right, int32_t p1, int32_t d0, int32_t d1, bool is_2D,
                                               enum dade_type dst_type);
// 1-D convolution of b [IW, IC, N] with the kernel a [K, IC, OC] through
// IM2COL_FAST_1D and one product: f32 [OW, OC, N].
DADE_API struct dade_tensor * dade_conv_1d_fast_1d_im2col(struct dade_context * ctx, struct dade_tensor * a,
                                                          struct dade_tensor * b, int s0, int p0, int d0);
DADE_API struct dade_tensor * dade_conv_3d_concat_pad_spatial_gemm_ex(
    struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b, struct dade_tensor * w, int32_t lp0,
    int32_t rp0, int32_t lp1, int32_t rp1, int32_t lp2, int32_t rp2, enum dade_type dst_type);
DADE_API struct dade_tensor * dade_conv_3d_concat_pad_spatial_gemm(struct dade_context * ctx, struct dade_tensor * a,
                                                                   struct dade_tensor * b, struct dade_tensor * w,
                                                                   int32_t lp0, int32_t rp0, int32_t lp1, int32_t rp1,
                                                                   int32_t lp2, int32_t rp2);
DADE_API struct dade_tensor * dade_rms_norm_channels(struct dade_context * ctx, struct dade_tensor * a,
                                                     struct dade_tensor * gamma, float eps);
DADE_API struct dade_tensor * dade_rms_norm_channels_silu(struct dade_context * ctx, struct dade_tensor * a,
                                                          struct dade_tensor * gamma, float eps);
DADE_API struct dade_tensor * dade_rms_norm_channels_add_bias_silu(struct dade_context * ctx,
                                                                   struct dade_tensor * a,
                                                                   struct dade_tensor * bias,
                                                                   struct dade_tensor * gamma, float eps);
DADE_API struct dade_tensor * dade_rope_interleaved_pairs(struct dade_context * ctx, struct dade_tensor * even,
                                                          struct dade_tensor * odd, struct dade_tensor * cos,
                                                          struct dade_tensor * sin);
// f32 values rounded to bfloat16 precision (UNARY ROUND_BF16); always f32.
DADE_API struct dade_tensor * dade_round_bf16(struct dade_context * ctx, struct dade_tensor * a);
// Entries above the diagonal shifted by n_past set to -inf or 0.
DADE_API struct dade_tensor * dade_diag_mask_inf(struct dade_context * ctx, struct dade_tensor * a, int n_past);
DADE_API struct dade_tensor * dade_diag_mask_inf_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                                         int n_past);
DADE_API struct dade_tensor * dade_diag_mask_zero(struct dade_context * ctx, struct dade_tensor * a, int n_past);
DADE_API struct dade_tensor * dade_diag_mask_zero_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                                          int n_past);
// Older builder forms: the rotary builder without frequency factors, and
// interpolation to four target sizes.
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
// Cuts the graph to its first n_nodes nodes.
DADE_API void dade_graph_set_n_nodes(struct dade_cgraph * cgraph, int n_nodes);

// ---------------------------------------------------------------------------
// Attention operators and hints
// ---------------------------------------------------------------------------

DADE_API struct dade_tensor * dade_sage_attn2(struct dade_context * ctx, struct dade_tensor * q,
                                              struct dade_tensor * k, struct dade_tensor * v, float scale, bool flag);
DADE_API struct dade_tensor * dade_sage_attn2_i8(struct dade_context * ctx, struct dade_tensor * q_i8,
                                                 struct dade_tensor * k_i8, struct dade_tensor * v,
                                                 struct dade_tensor * q_scale, struct dade_tensor * k_scale,
                                                 float scale, bool flag);
DADE_API struct dade_tensor * dade_convrot_linear(struct dade_context * ctx, struct dade_tensor * weight_i8,
                                                  struct dade_tensor * input, struct dade_tensor * weight_scale,
                                                  struct dade_tensor * bias, int32_t group_size);
// softmax(scale * (q.k + bias) + mask) . v through the shared flash attention.
DADE_API struct dade_tensor * dade_flash_attn_ext_with_bias_mask(struct dade_context * ctx, struct dade_tensor * q,
                                                                 struct dade_tensor * k, struct dade_tensor * v,
                                                                 struct dade_tensor * bias, struct dade_tensor * mask,
                                                                 float scale, float max_bias, float logit_softcap);

// Hints: stored in a fixed parameter slot after the node is built.
DADE_API void dade_mul_mat_set_prec(struct dade_tensor * a, enum dade_prec prec);
DADE_API void dade_mul_mat_set_lowering(struct dade_tensor * a, int32_t lowering);
DADE_API void dade_concat_set_lowering(struct dade_tensor * tensor, int32_t lowering);
DADE_API void dade_im2col_2d_set_lowering(struct dade_tensor * tensor, int32_t lowering);
DADE_API void dade_im2col_3d_set_lowering(struct dade_tensor * tensor, int32_t lowering);
DADE_API void dade_conv_3d_concat_pad_spatial_gemm_set_lowering(struct dade_tensor * tensor, int32_t lowering);
DADE_API void dade_rms_norm_channels_set_lowering(struct dade_tensor * tensor, int32_t lowering);
DADE_API void dade_flash_attn_ext_set_prec(struct dade_tensor * a, enum dade_prec prec);
DADE_API void dade_ssm_scan_set_fusion(struct dade_tensor * tensor, int32_t fusion);
