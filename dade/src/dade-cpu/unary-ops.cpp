// Element-wise kernels of one source. Each element is widened exactly to
// f32, passed through one scalar function evaluated in single precision,
// and rounded once to the destination type.

#include "unary-ops.h"

#include <math.h>
#include <stdio.h>

namespace dade::cpu::unary {

float abs(float x) { return fabsf(x); }
float sgn(float x) { return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f); }
float neg(float x) { return -x; }
float step(float x) { return x > 0.0f ? 1.0f : 0.0f; }
float tanh(float x) { return tanhf(x); }
float elu(float x) { return x > 0.0f ? x : expm1f(x); }
float relu(float x) { return x > 0.0f ? x : 0.0f; }
float sigmoid(float x) { return 1.0f / (1.0f + expf(-x)); }
// the lower bound first, so that a NaN gives 0
float hardsigmoid(float x) { return fminf(fmaxf((x + 3.0f) / 6.0f, 0.0f), 1.0f); }
float exp(float x) { return expf(x); }
float hardswish(float x) { return x * fminf(fmaxf((x + 3.0f) / 6.0f, 0.0f), 1.0f); }
float sqr(float x) { return x * x; }
float sqrt(float x) { return sqrtf(x); }
float sin(float x) { return sinf(x); }
float cos(float x) { return cosf(x); }
float log(float x) { return logf(x); }
// the exponential and the subtraction are two roundings
float expm1(float x) { return expf(x) - 1.0f; }
float softplus(float x) { return x > 20.0f ? x : log1pf(expf(x)); }
float floor(float x) { return floorf(x); }
float ceil(float x) { return ceilf(x); }
float round(float x) { return roundf(x); }
float trunc(float x) { return truncf(x); }

float xielu(float x, float alpha_n, float alpha_p, float beta, float eps) {
    if (x > 0.0f) {
        return fmaf(x, alpha_p * x, beta * x);
    }
    const float m = fminf(x, eps);
    return fmaf(expm1f(m) - x, alpha_n, beta * x);
}

} // namespace dade::cpu::unary

namespace {

// Row loop shared by both dispatchers; f maps one f32 value.
template <typename src0_t, typename dst_t, typename F>
void unary_rows(const dade_compute_params * params, dade_tensor * dst, const F & f) {
    const dade_tensor * src0 = dst->src[0];

    const int64_t ne0  = dst->ne[0];
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2];
    const size_t  nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const size_t  nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];

    // A task takes whole rows; with fewer rows than tasks each row is cut
    // into as many parts (of whole 16-value blocks, so that two tasks seldom
    // write one cache line) as the tasks allow. Each value is computed alone,
    // so the cut changes no result.
    const int64_t nr    = dade_nrows(src0);
    const int64_t parts = nr >= params->nth ? 1 : params->nth / nr;
    const int64_t part  = ((ne0 + parts - 1) / parts + 15) / 16 * 16;
    const int64_t items = nr * parts;
    const int64_t di    = (items + params->nth - 1) / params->nth;
    const int64_t it0   = di * params->ith;
    const int64_t it1   = it0 + di < items ? it0 + di : items;
    if (it0 >= it1 || ne0 == 0) {
        return;
    }

    for (int64_t it = it0; it < it1; ++it) {
        const int64_t ir  = it / parts;
        const int64_t e0  = (it - ir * parts) * part;
        const int64_t e1  = e0 + part < ne0 ? e0 + part : ne0;
        const int64_t i03 = ir / (ne02 * ne01);
        const int64_t i02 = (ir - i03 * ne02 * ne01) / ne01;
        const int64_t i01 = ir - i03 * ne02 * ne01 - i02 * ne01;

        const src0_t * x = (const src0_t *) ((const char *) src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03);
        dst_t *        y = (dst_t *) ((char *) dst->data + i01 * nb1 + i02 * nb2 + i03 * nb3);
        for (int64_t i = e0; i < e1; ++i) {
            y[i] = dade_cpu_from_f32<dst_t>(f(dade_cpu_to_f32(x[i])));
        }
    }
}

template <typename src0_t, typename dst_t, typename F>
void apply_unary_op(const dade_compute_params * params, dade_tensor * dst, const F & f) {
    const dade_tensor * src0 = dst->src[0];
    DADE_ASSERT(dade_is_contiguous_rows(src0) && dade_is_contiguous_rows(dst) && dade_are_same_shape(src0, dst));
    const size_t nb0  = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    DADE_ASSERT(nb0 == sizeof(dst_t));
    DADE_ASSERT(nb00 == sizeof(src0_t));
    unary_rows<src0_t, dst_t>(params, dst, f);
}

template <typename src0_t, typename dst_t, typename F>
void apply_unary_op_functor(const dade_compute_params * params, dade_tensor * dst, const F & f) {
    const dade_tensor * src0 = dst->src[0];
    DADE_ASSERT(dade_is_contiguous_1(src0) && dade_is_contiguous_1(dst) && dade_are_same_shape(src0, dst));
    const size_t nb0  = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    DADE_ASSERT(nb0 == sizeof(dst_t));
    DADE_ASSERT(nb00 == sizeof(src0_t));
    unary_rows<src0_t, dst_t>(params, dst, f);
}

[[noreturn]] void unsupported(const char * dispatcher, const dade_tensor * dst) {
    fprintf(stderr, "%s: unsupported types: dst: %s, src0: %s\n", dispatcher, dade_type_name(dst->type),
            dade_type_name(dst->src[0]->type));
    DADE_ABORT("fatal error");
}

template <float (*fn)(float)>
void unary_op(const dade_compute_params * params, dade_tensor * dst) {
    const dade_type ts = dst->src[0]->type, td = dst->type;
    auto f = [](float x) { return fn(x); };
    if (ts == DADE_TYPE_BF16 && td == DADE_TYPE_BF16) {
        apply_unary_op<dade_bf16_t, dade_bf16_t>(params, dst, f);
    } else if (ts == DADE_TYPE_BF16 && td == DADE_TYPE_F32) {
        apply_unary_op<dade_bf16_t, float>(params, dst, f);
    } else if (ts == DADE_TYPE_F16 && td == DADE_TYPE_F16) {
        apply_unary_op<dade_fp16_t, dade_fp16_t>(params, dst, f);
    } else if (ts == DADE_TYPE_F16 && td == DADE_TYPE_F32) {
        apply_unary_op<dade_fp16_t, float>(params, dst, f);
    } else if (ts == DADE_TYPE_F32 && td == DADE_TYPE_F32) {
        apply_unary_op<float, float>(params, dst, f);
    } else {
        unsupported("unary_op", dst);
    }
}

template <typename F>
void unary_op_functor(const dade_compute_params * params, dade_tensor * dst, const F & f) {
    const dade_type ts = dst->src[0]->type, td = dst->type;
    if (ts == DADE_TYPE_BF16 && td == DADE_TYPE_BF16) {
        apply_unary_op_functor<dade_bf16_t, dade_bf16_t>(params, dst, f);
    } else if (ts == DADE_TYPE_BF16 && td == DADE_TYPE_F32) {
        apply_unary_op_functor<dade_bf16_t, float>(params, dst, f);
    } else if (ts == DADE_TYPE_F16 && td == DADE_TYPE_F16) {
        apply_unary_op_functor<dade_fp16_t, dade_fp16_t>(params, dst, f);
    } else if (ts == DADE_TYPE_F16 && td == DADE_TYPE_F32) {
        apply_unary_op_functor<dade_fp16_t, float>(params, dst, f);
    } else if (ts == DADE_TYPE_F32 && td == DADE_TYPE_F32) {
        apply_unary_op_functor<float, float>(params, dst, f);
    } else {
        unsupported("unary_op_functor", dst);
    }
}

} // namespace

namespace u = dade::cpu::unary;

void dade_compute_forward_abs(const dade_compute_params * p, dade_tensor * d)         { unary_op<u::abs>(p, d); }
void dade_compute_forward_sgn(const dade_compute_params * p, dade_tensor * d)         { unary_op<u::sgn>(p, d); }
void dade_compute_forward_neg(const dade_compute_params * p, dade_tensor * d)         { unary_op<u::neg>(p, d); }
void dade_compute_forward_step(const dade_compute_params * p, dade_tensor * d)        { unary_op<u::step>(p, d); }
void dade_compute_forward_tanh(const dade_compute_params * p, dade_tensor * d)        { unary_op<u::tanh>(p, d); }
void dade_compute_forward_elu(const dade_compute_params * p, dade_tensor * d)         { unary_op<u::elu>(p, d); }
void dade_compute_forward_relu(const dade_compute_params * p, dade_tensor * d)        { unary_op<u::relu>(p, d); }
void dade_compute_forward_sigmoid(const dade_compute_params * p, dade_tensor * d)     { unary_op<u::sigmoid>(p, d); }
void dade_compute_forward_hardsigmoid(const dade_compute_params * p, dade_tensor * d) { unary_op<u::hardsigmoid>(p, d); }
void dade_compute_forward_exp(const dade_compute_params * p, dade_tensor * d)         { unary_op<u::exp>(p, d); }
void dade_compute_forward_hardswish(const dade_compute_params * p, dade_tensor * d)   { unary_op<u::hardswish>(p, d); }
void dade_compute_forward_sqr(const dade_compute_params * p, dade_tensor * d)         { unary_op<u::sqr>(p, d); }
void dade_compute_forward_sqrt(const dade_compute_params * p, dade_tensor * d)        { unary_op<u::sqrt>(p, d); }
void dade_compute_forward_sin(const dade_compute_params * p, dade_tensor * d)         { unary_op<u::sin>(p, d); }
void dade_compute_forward_cos(const dade_compute_params * p, dade_tensor * d)         { unary_op<u::cos>(p, d); }
void dade_compute_forward_log(const dade_compute_params * p, dade_tensor * d)         { unary_op<u::log>(p, d); }
void dade_compute_forward_expm1(const dade_compute_params * p, dade_tensor * d)       { unary_op<u::expm1>(p, d); }
void dade_compute_forward_softplus(const dade_compute_params * p, dade_tensor * d)    { unary_op<u::softplus>(p, d); }
void dade_compute_forward_floor(const dade_compute_params * p, dade_tensor * d)       { unary_op<u::floor>(p, d); }
void dade_compute_forward_ceil(const dade_compute_params * p, dade_tensor * d)        { unary_op<u::ceil>(p, d); }
void dade_compute_forward_round(const dade_compute_params * p, dade_tensor * d)       { unary_op<u::round>(p, d); }
void dade_compute_forward_trunc(const dade_compute_params * p, dade_tensor * d)       { unary_op<u::trunc>(p, d); }
#if DADE_HAS_UNARY_ROUND_BF16
void dade_compute_forward_round_bf16(const dade_compute_params * p, dade_tensor * d)  { unary_op<u::round_bf16>(p, d); }
#endif

void dade_compute_forward_xielu(const dade_compute_params * params, dade_tensor * dst) {
    const float alpha_n = dade_get_op_params_f32(dst, 1);
    const float alpha_p = dade_get_op_params_f32(dst, 2);
    const float beta    = dade_get_op_params_f32(dst, 3);
    const float eps     = dade_get_op_params_f32(dst, 4);
    unary_op_functor(params, dst,
                     [=](float x) { return u::xielu(x, alpha_n, alpha_p, beta, eps); });
}
