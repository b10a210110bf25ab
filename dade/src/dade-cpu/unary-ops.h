// Element-wise kernels of one source: the members of UNARY computed here
// and the operators SQR, SQRT, SIN, COS and LOG.
#pragma once

#include "dade-cpu-impl.h"

// Declares two layers of element-wise operators: kernels that take the compute parameters and a
// destination tensor, and scalar functions that map one f32 value. The kernel signature has no
// source argument, so a kernel has to reach its input, and any operator parameter, through params
// and dst. Nearly every kernel has a scalar function of the same short name in dade::cpu::unary,
// and the two have to stay in step when an operator is added or removed.
void dade_compute_forward_abs(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_sgn(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_neg(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_step(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_tanh(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_elu(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_relu(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_sigmoid(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_hardsigmoid(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_exp(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_hardswish(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_sqr(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_sqrt(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_sin(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_cos(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_log(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_expm1(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_softplus(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_floor(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_ceil(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_round(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_trunc(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_xielu(const struct dade_compute_params * params, struct dade_tensor * dst);
#if defined(DADE_CHECKED_OBJECT) || DADE_HAS_UNARY_ROUND_BF16 // (declarations: no code of theirs)
// Declared under the same condition as the scalar round_bf16 below, so code naming either one
// needs that condition too.
void dade_compute_forward_round_bf16(const struct dade_compute_params * params, struct dade_tensor * dst);
#endif

// The scalar functions of the kernels above, for one f32 value.
namespace dade::cpu::unary {
// Several names here match C library functions. Inside this namespace an unqualified exp(x) or
// round(x) finds these declarations first, so a library call there needs the :: prefix or the
// f-suffixed name.
float abs(float x);
float sgn(float x);
float neg(float x);
float step(float x);
float tanh(float x);
float elu(float x);
float relu(float x);
float sigmoid(float x);
float hardsigmoid(float x);
float exp(float x);
float hardswish(float x);
float sqr(float x);
float sqrt(float x);
float sin(float x);
float cos(float x);
float log(float x);
// Not interchangeable with exp(x) - 1: at x = 1e-8 the exponential rounds to 1 in f32 and the
// difference is 0, while the true value is about 1e-8.
float expm1(float x);
float softplus(float x);
// softplus's exponential and log(1 + x), by the fixed operations of
// softplus-fixed.h
float exp_fixed(float x);
float log1p_fixed(float x);
float floor(float x);
float ceil(float x);
float round(float x);
float trunc(float x);
// The one scalar function here with parameters besides x. Its kernel has no arguments for them, so
// they must arrive through params or dst.
float xielu(float x, float alpha_n, float alpha_p, float beta, float eps);
#if defined(DADE_CHECKED_OBJECT) || DADE_HAS_UNARY_ROUND_BF16 // (declarations: no code of theirs)
float round_bf16(float x); // the ROUND_BF16 member
#endif
} // namespace dade::cpu::unary
