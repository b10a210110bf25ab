// Operator constructors of the basic operators: unary functions, gated linear
// units, reductions and repetition, normalisation, matrix products with their
// precision codes, scale/set/copy and the layout views, row gather and
// scatter, clamp and soft-max; plus graph printing, the dot dump and the
// fusion test that backends run before fusing a run of nodes.
//
// Every constructor checks its sources by assertion, creates its result in the
// given context, writes the operator's parameter slots and then sets the
// operator and the sources. None reads or writes tensor data, none returns
// null. The `_inplace` forms return a view of the first source (named
// "<name> (view)") into whose memory the backends write the result.
#pragma once

// Precision codes kept in the parameter slots of products and attention
// nodes. The numbers are exchanged between graph builders and backends.
// They come before the core header: the model-level operator header, which
// the core header pulls in, names them too.
enum dade_prec {
    DADE_PREC_DEFAULT = 0,  // no request
    DADE_PREC_F32     = 10, // single-precision accumulation
    DADE_PREC_Q8_K    = 15, // higher-precision accumulation of products
    DADE_PREC_BF16    = 30, // second operand of policy-listed weights
};

// Kernel hints of a MUL_MAT node (slot 1).
enum dade_mul_mat_hint {
    DADE_MUL_MAT_HINT_NONE     = 0,
    DADE_MUL_MAT_HINT_HADAMARD = 1, // a is a Hadamard rotation matrix
};

#include "dade.h"

// ---------------------------------------------------------------------------
// Unary operators
// ---------------------------------------------------------------------------

// Operators of their own (no checks).
DADE_API struct dade_tensor * dade_sqr(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_sqr_inplace(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_sqrt(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_sqrt_inplace(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_log(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_log_inplace(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_sin(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_sin_inplace(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_cos(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_cos_inplace(struct dade_context * ctx, struct dade_tensor * a);

// The UNARY family: the member is kept in slot 0. Rows of `a` must be dense.
DADE_API struct dade_tensor * dade_unary(struct dade_context * ctx, struct dade_tensor * a, enum dade_unary_op op);
DADE_API struct dade_tensor * dade_unary_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                                 enum dade_unary_op op);

DADE_API struct dade_tensor * dade_abs(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_abs_inplace(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_sgn(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_sgn_inplace(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_neg(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_neg_inplace(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_step(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_step_inplace(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_tanh(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_tanh_inplace(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_elu(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_elu_inplace(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_relu(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_relu_inplace(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_sigmoid(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_sigmoid_inplace(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_gelu(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_gelu_inplace(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_gelu_quick(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_gelu_quick_inplace(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_silu(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_silu_inplace(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_hardswish(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_hardsigmoid(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_exp(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_exp_inplace(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_expm1(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_expm1_inplace(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_softplus(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_softplus_inplace(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_gelu_erf(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_gelu_erf_inplace(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_floor(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_floor_inplace(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_ceil(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_ceil_inplace(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_round(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_round_inplace(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_trunc(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_trunc_inplace(struct dade_context * ctx, struct dade_tensor * a);

// xIELU with learned alpha_n, alpha_p: the node carries the final coefficients
// beta + softplus(alpha_n) and softplus(alpha_p), then beta and eps.
DADE_API struct dade_tensor * dade_xielu(struct dade_context * ctx, struct dade_tensor * a, float alpha_n,
                                         float alpha_p, float beta, float eps);

DADE_API struct dade_tensor * dade_leaky_relu(struct dade_context * ctx, struct dade_tensor * a,
                                              float negative_slope, bool inplace);

// Gradient of SiLU: a is the gradient at the SiLU output, b the SiLU input.
DADE_API struct dade_tensor * dade_silu_back(struct dade_context * ctx, struct dade_tensor * a,
                                             struct dade_tensor * b);

// ---------------------------------------------------------------------------
// Gated linear units
// ---------------------------------------------------------------------------

// Single-tensor form: each row of a holds the activation input and the
// multiplier side by side (halves; `swapped` exchanges their roles).
DADE_API struct dade_tensor * dade_glu(struct dade_context * ctx, struct dade_tensor * a, enum dade_glu_op op,
                                       bool swapped);
// Split form: activation of a, multiplied by b (same shape and type).
DADE_API struct dade_tensor * dade_glu_split(struct dade_context * ctx, struct dade_tensor * a,
                                             struct dade_tensor * b, enum dade_glu_op op);

DADE_API struct dade_tensor * dade_reglu(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_reglu_swapped(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_reglu_split(struct dade_context * ctx, struct dade_tensor * a,
                                               struct dade_tensor * b);
DADE_API struct dade_tensor * dade_geglu(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_geglu_swapped(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_geglu_split(struct dade_context * ctx, struct dade_tensor * a,
                                               struct dade_tensor * b);
DADE_API struct dade_tensor * dade_swiglu(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_swiglu_swapped(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_swiglu_split(struct dade_context * ctx, struct dade_tensor * a,
                                                struct dade_tensor * b);
DADE_API struct dade_tensor * dade_geglu_erf(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_geglu_erf_swapped(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_geglu_erf_split(struct dade_context * ctx, struct dade_tensor * a,
                                                   struct dade_tensor * b);
DADE_API struct dade_tensor * dade_geglu_quick(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_geglu_quick_swapped(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_geglu_quick_split(struct dade_context * ctx, struct dade_tensor * a,
                                                     struct dade_tensor * b);

// b may be null (single-tensor form, not swapped).
DADE_API struct dade_tensor * dade_swiglu_oai(struct dade_context * ctx, struct dade_tensor * a,
                                              struct dade_tensor * b, float alpha, float limit);
DADE_API struct dade_tensor * dade_swiglu_clamp(struct dade_context * ctx, struct dade_tensor * a,
                                                struct dade_tensor * b, float limit);

// ---------------------------------------------------------------------------
// Reductions, repetition and concatenation
// ---------------------------------------------------------------------------

DADE_API struct dade_tensor * dade_sum(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_sum_rows(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_cumsum(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_mean(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_argmax(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_count_equal(struct dade_context * ctx, struct dade_tensor * a,
                                               struct dade_tensor * b);
// a tiled to b's shape (b gives only the shape)
DADE_API struct dade_tensor * dade_repeat(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b);
DADE_API struct dade_tensor * dade_repeat_4d(struct dade_context * ctx, struct dade_tensor * a, int64_t ne0,
                                             int64_t ne1, int64_t ne2, int64_t ne3);
// sums a tiling of b's shape back into b's shape (b gives only the shape)
DADE_API struct dade_tensor * dade_repeat_back(struct dade_context * ctx, struct dade_tensor * a,
                                               struct dade_tensor * b);
DADE_API struct dade_tensor * dade_concat(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                          int dim);

// ---------------------------------------------------------------------------
// Normalisation
// ---------------------------------------------------------------------------

DADE_API struct dade_tensor * dade_norm(struct dade_context * ctx, struct dade_tensor * a, float eps);
DADE_API struct dade_tensor * dade_norm_inplace(struct dade_context * ctx, struct dade_tensor * a, float eps);
DADE_API struct dade_tensor * dade_rms_norm(struct dade_context * ctx, struct dade_tensor * a, float eps);
DADE_API struct dade_tensor * dade_rms_norm_inplace(struct dade_context * ctx, struct dade_tensor * a, float eps);
// a: gradient at the forward output, b: the forward input
DADE_API struct dade_tensor * dade_rms_norm_back(struct dade_context * ctx, struct dade_tensor * a,
                                                 struct dade_tensor * b, float eps);
DADE_API struct dade_tensor * dade_group_norm(struct dade_context * ctx, struct dade_tensor * a, int n_groups,
                                              float eps);
DADE_API struct dade_tensor * dade_group_norm_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                                      int n_groups, float eps);
DADE_API struct dade_tensor * dade_l2_norm(struct dade_context * ctx, struct dade_tensor * a, float eps);
DADE_API struct dade_tensor * dade_l2_norm_inplace(struct dade_context * ctx, struct dade_tensor * a, float eps);

// ---------------------------------------------------------------------------
// Matrix products and precision hints (codes: enum dade_prec above)
// ---------------------------------------------------------------------------

// F32 result {a->ne[1], b->ne[1], b->ne[2], b->ne[3]}; a's matrices are shared
// by consecutive groups of b's.
DADE_API struct dade_tensor * dade_mul_mat(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b);
// as: one matrix per expert; ids: I32 {chosen per token, tokens}.
DADE_API struct dade_tensor * dade_mul_mat_id(struct dade_context * ctx, struct dade_tensor * as,
                                              struct dade_tensor * b, struct dade_tensor * ids);
DADE_API struct dade_tensor * dade_out_prod(struct dade_context * ctx, struct dade_tensor * a,
                                            struct dade_tensor * b);

// Setters return whether the node's operator has such a setting.
DADE_API bool           dade_prec_set_acc(struct dade_tensor * a, enum dade_prec prec);
DADE_API bool           dade_prec_set_src(struct dade_tensor * a, enum dade_prec prec, int idx);
DADE_API enum dade_prec dade_prec_get_acc(const struct dade_tensor * a);
DADE_API enum dade_prec dade_prec_get_src(const struct dade_tensor * a, int idx);
DADE_API void           dade_mul_mat_set_hint(struct dade_tensor * a, int32_t hint);

// ---------------------------------------------------------------------------
// Scale, set, copy and layout
// ---------------------------------------------------------------------------

// a * s + b element-wise
DADE_API struct dade_tensor * dade_scale(struct dade_context * ctx, struct dade_tensor * a, float s);
DADE_API struct dade_tensor * dade_scale_inplace(struct dade_context * ctx, struct dade_tensor * a, float s);
DADE_API struct dade_tensor * dade_scale_bias(struct dade_context * ctx, struct dade_tensor * a, float s, float b);
DADE_API struct dade_tensor * dade_scale_bias_inplace(struct dade_context * ctx, struct dade_tensor * a, float s,
                                                      float b);

// a with b written into the region of a's data at byte `offset` with the byte
// strides nb1, nb2, nb3. The region must lie inside a and the strides must fit
// in 31 bits.
DADE_API struct dade_tensor * dade_set(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                       size_t nb1, size_t nb2, size_t nb3, size_t offset);
DADE_API struct dade_tensor * dade_set_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                               struct dade_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                                               size_t offset);
DADE_API struct dade_tensor * dade_set_1d(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                          size_t offset);
DADE_API struct dade_tensor * dade_set_1d_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                                  struct dade_tensor * b, size_t offset);
DADE_API struct dade_tensor * dade_set_2d(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                          size_t nb1, size_t offset);
DADE_API struct dade_tensor * dade_set_2d_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                                  struct dade_tensor * b, size_t nb1, size_t offset);

// a converted into b (the result is a view of b)
DADE_API struct dade_tensor * dade_cpy(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b);
DADE_API struct dade_tensor * dade_cast(struct dade_context * ctx, struct dade_tensor * a, enum dade_type type);

DADE_API struct dade_tensor * dade_cont(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_cont_1d(struct dade_context * ctx, struct dade_tensor * a, int64_t ne0);
DADE_API struct dade_tensor * dade_cont_2d(struct dade_context * ctx, struct dade_tensor * a, int64_t ne0,
                                           int64_t ne1);
DADE_API struct dade_tensor * dade_cont_3d(struct dade_context * ctx, struct dade_tensor * a, int64_t ne0,
                                           int64_t ne1, int64_t ne2);
DADE_API struct dade_tensor * dade_cont_4d(struct dade_context * ctx, struct dade_tensor * a, int64_t ne0,
                                           int64_t ne1, int64_t ne2, int64_t ne3);

// Views of a contiguous a with new extents (b gives only the shape).
DADE_API struct dade_tensor * dade_reshape(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b);
DADE_API struct dade_tensor * dade_reshape_1d(struct dade_context * ctx, struct dade_tensor * a, int64_t ne0);
DADE_API struct dade_tensor * dade_reshape_2d(struct dade_context * ctx, struct dade_tensor * a, int64_t ne0,
                                              int64_t ne1);
DADE_API struct dade_tensor * dade_reshape_3d(struct dade_context * ctx, struct dade_tensor * a, int64_t ne0,
                                              int64_t ne1, int64_t ne2);
DADE_API struct dade_tensor * dade_reshape_4d(struct dade_context * ctx, struct dade_tensor * a, int64_t ne0,
                                              int64_t ne1, int64_t ne2, int64_t ne3);

// Views at a byte offset of a; strides in bytes.
DADE_API struct dade_tensor * dade_view_1d(struct dade_context * ctx, struct dade_tensor * a, int64_t ne0,
                                           size_t offset);
DADE_API struct dade_tensor * dade_view_2d(struct dade_context * ctx, struct dade_tensor * a, int64_t ne0,
                                           int64_t ne1, size_t nb1, size_t offset);
DADE_API struct dade_tensor * dade_view_3d(struct dade_context * ctx, struct dade_tensor * a, int64_t ne0,
                                           int64_t ne1, int64_t ne2, size_t nb1, size_t nb2, size_t offset);
DADE_API struct dade_tensor * dade_view_4d(struct dade_context * ctx, struct dade_tensor * a, int64_t ne0,
                                           int64_t ne1, int64_t ne2, int64_t ne3, size_t nb1, size_t nb2,
                                           size_t nb3, size_t offset);

// Source dimension i becomes result dimension axis_i.
DADE_API struct dade_tensor * dade_permute(struct dade_context * ctx, struct dade_tensor * a, int axis0, int axis1,
                                           int axis2, int axis3);
DADE_API struct dade_tensor * dade_transpose(struct dade_context * ctx, struct dade_tensor * a);

// ---------------------------------------------------------------------------
// Row gather and scatter, diagonal, clamp and soft-max
// ---------------------------------------------------------------------------

// Rows b[i, j, k] of the tables (j, k) of a; b is I32 {n, ne2, ne3}.
DADE_API struct dade_tensor * dade_get_rows(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b);
// c gives only the shape of the result {a->ne[0], c->ne[1]}.
DADE_API struct dade_tensor * dade_get_rows_back(struct dade_context * ctx, struct dade_tensor * a,
                                                 struct dade_tensor * b, struct dade_tensor * c);
// Writes the rows of b into the rows c[...] of a; returns a view of a.
DADE_API struct dade_tensor * dade_set_rows(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                            struct dade_tensor * c);

DADE_API struct dade_tensor * dade_diag(struct dade_context * ctx, struct dade_tensor * a);

DADE_API struct dade_tensor * dade_clamp(struct dade_context * ctx, struct dade_tensor * a, float min, float max);
DADE_API struct dade_tensor * dade_clamp_inplace(struct dade_context * ctx, struct dade_tensor * a, float min,
                                                 float max);

DADE_API struct dade_tensor * dade_soft_max(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_soft_max_inplace(struct dade_context * ctx, struct dade_tensor * a);
// mask may be null (then max_bias must be 0)
DADE_API struct dade_tensor * dade_soft_max_ext(struct dade_context * ctx, struct dade_tensor * a,
                                                struct dade_tensor * mask, float scale, float max_bias);
DADE_API struct dade_tensor * dade_soft_max_ext_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                                        struct dade_tensor * mask, float scale, float max_bias);
// Attaches one F32 sink logit per head (src[2]); null clears it.
DADE_API void dade_soft_max_add_sinks(struct dade_tensor * a, struct dade_tensor * sinks);
// a: incoming gradient, b: the forward output
DADE_API struct dade_tensor * dade_soft_max_ext_back(struct dade_context * ctx, struct dade_tensor * a,
                                                     struct dade_tensor * b, float scale, float max_bias);
DADE_API struct dade_tensor * dade_soft_max_ext_back_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                                             struct dade_tensor * b, float scale, float max_bias);

// ---------------------------------------------------------------------------
// Graph printing, dot dump and fusion test
// ---------------------------------------------------------------------------

// Lists the nodes and leafs through the log at the information level.
DADE_API void dade_graph_print(const struct dade_cgraph * cgraph);
// Writes a Graphviz file of gb; gf (optional) tells forward nodes apart.
// Logs an error and writes nothing when the file cannot be opened.
DADE_API void dade_graph_dump_dot(const struct dade_cgraph * gb, const struct dade_cgraph * gf,
                                  const char * filename);
// Whether nodes node_idxs[0..count) (expected operators ops) can be computed
// as one unit whose only results visible outside are the nodes at the
// indices `outputs` (at least one).
DADE_API bool dade_can_fuse_subgraph_ext(const struct dade_cgraph * cgraph, const int * node_idxs, int count,
                                         const enum dade_op * ops, const int * outputs, int num_outputs);
