// Element-wise kernels of one source. Each element is widened exactly to
// f32, passed through one scalar function evaluated in single precision,
// and rounded once to the destination type.

#include "unary-ops.h"

#include "ops.h"
#include "softplus-fixed.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

namespace dade::cpu::unary {

// The f-suffixed C functions matter here: inside this namespace a plain abs, exp or round names
// the function being defined, so dropping the suffix would make it call itself.
float abs(float x) { return fabsf(x); }
// Both comparisons fail for a NaN and for either zero, so all of them give +0. step and relu send
// a NaN to 0 the same way, while elu passes it on through expm1f.
float sgn(float x) { return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f); }
float neg(float x) { return -x; }
float step(float x) { return x > 0.0f ? 1.0f : 0.0f; }
float tanh(float x) { return tanhf(x); }
// expm1f keeps the digits that expf(x) - 1 would cancel for x just below 0.
float elu(float x) { return x > 0.0f ? x : expm1f(x); }
float relu(float x) { return x > 0.0f ? x : 0.0f; }
// the exponential by exp_fixed (glibc's expf bits), which the vector form repeats
float sigmoid(float x) { return 1.0f / (1.0f + exp_fixed(-x)); }
// the lower bound first, so that a NaN gives 0
float hardsigmoid(float x) { return fminf(fmaxf((x + 3.0f) / 6.0f, 0.0f), 1.0f); }
float exp(float x) { return expf(x); }
// The factor is hardsigmoid's clamp: x = 1 gives 1 * 4/6, and from x = 3 on the factor is 1, so x
// comes back unchanged. A NaN makes the clamp 0, but the multiplication by x brings the NaN back.
float hardswish(float x) { return x * fminf(fmaxf((x + 3.0f) / 6.0f, 0.0f), 1.0f); }
float sqr(float x) { return x * x; }
float sqrt(float x) { return sqrtf(x); }
float sin(float x) { return sinf(x); }
float cos(float x) { return cosf(x); }
float log(float x) { return logf(x); }
// the exponential and the subtraction are two roundings
float expm1(float x) { return expf(x) - 1.0f; }
// by the fixed operations of softplus-fixed.h, which the vector form repeats
float softplus(float x) { return x > 20.0f ? x : log1p_fixed(exp_fixed(x)); }
float floor(float x) { return floorf(x); }
float ceil(float x) { return ceilf(x); }
// Halves go away from zero, whatever the current rounding mode: 2.5 gives 3 and -2.5 gives -3.
float round(float x) { return roundf(x); }
float trunc(float x) { return truncf(x); }

// For x > 0 this is alpha_p * x^2 + beta * x; with alpha_p = 0.5, beta = 1 and x = 2, fmaf(2, 1,
// 2) gives 4. Otherwise it is alpha_n * (expm1(min(x, eps)) - x) + beta * x. Each fmaf rounds its
// product and sum together, so splitting one into a multiply and an add can change the last bit.
float xielu(float x, float alpha_n, float alpha_p, float beta, float eps) {
    if (x > 0.0f) {
        return fmaf(x, alpha_p * x, beta * x);
    }
    // fminf returns eps when x is a NaN, yet the result is still a NaN, because x itself enters
    // the next line twice.
    const float m = fminf(x, eps);
    return fmaf(expm1f(m) - x, alpha_n, beta * x);
}

// The exponential of softplus-fixed.h: the reduction and the series in
// double precision, each multiply-add fused, rounded once to f32.
float exp_fixed(float x) {
    namespace sf = softplus_fixed;
    uint32_t ux;
    memcpy(&ux, &x, sizeof ux);
    // Exponent and top three mantissa bits, with the sign shifted out of reach of the mask, so one
    // integer compare covers both signs: 88.0f is 0x42b00000 and gives 0x42b, the first value past
    // the limit below.
    const uint32_t top = (ux >> 20) & 0x7ff;
    if (top > 0x42a) {  // |x| >= 88, an infinity or a NaN
        // Minus infinity has to be caught before the next test, whose x + x would return it
        // instead of 0. That sum is right for plus infinity and keeps a NaN a NaN.
        if (ux == 0xff800000u) {
            return 0.0f;
        }
        if (top >= 0x7f8) {
            return x + x;
        }
        if (x > sf::exp_over) {
            return INFINITY;
        }
        // The order counts: the lower bound is tested first, so only inputs between the two bounds
        // reach the next test and give the smallest subnormal, 2^-149. Inputs that pass all the
        // tests take the ordinary path below.
        if (x < sf::exp_under) {
            return 0.0f;
        }
        if (x < sf::exp_least) {
            return 0x1p-149f;
        }
    }
    const double xd = x;
    // Adding the large shift constant pushes the fraction of the scaled x out of the double, which
    // leaves the rounded integer k in the low bits of kd. ki reads k from those bits, and
    // subtracting the shift again gives k as a double. Arithmetic that is allowed to reassociate
    // would cancel the shift and break this.
    double       kd = fma(sf::exp_inv_ln2_32, xd, sf::exp_shift);
    uint64_t     ki;
    memcpy(&ki, &kd, sizeof ki);
    kd                = kd - sf::exp_shift;
    // r is what is left of the scaled x after taking k away. The fused form subtracts from the
    // exact product, so no rounding of the product gets into r.
    const double   r  = fma(sf::exp_inv_ln2_32, xd, -kd);
    // k splits into 32 * q + i. The index i picks the table entry, and k << 47 adds q to the
    // exponent field at bit 52, plus i << 47, which the entries have to allow for. For k = 37, i
    // is 5 and the shift adds (1 << 52) + (5 << 47). Unsigned arithmetic makes a negative k work
    // too, by wrapping.
    const uint64_t t  = sf::exp_table.bits[ki % 32] + (ki << 47);
    double         sc;
    memcpy(&sc, &t, sizeof sc);
    const double z  = fma(sf::exp_c0, r, sf::exp_c1);
    const double r2 = r * r;
    // With z this builds 1 + c2 * r + c1 * r^2 + c0 * r^3. The vector form must give the same
    // bits, so the grouping and the fused steps have to stay as they are.
    double       y  = fma(r, sf::exp_c2, 1.0);
    y               = fma(z, r2, y);
    return (float) (y * sc);
}

// log(1 + x) by the single-precision reduction 1 + x = 2^k (1 + f), with f
// in [sqrt(2)/2 - 1, sqrt(2) - 1) and a correction term c for the rounding
// of 1 + x, and log(1 + f) from s = f / (2 + f) by an odd series.
float log1p_fixed(float x) {
    namespace sf = softplus_fixed;
    int32_t hx;
    memcpy(&hx, &x, sizeof hx);
    const int32_t ax = hx & 0x7fffffff;
    float         f = 0.0f, c = 0.0f, u;
    int32_t       k = 1, hu = 0;
    // The compare is on signed bit patterns, so every negative x, whose pattern is a negative
    // integer, enters this branch as well.
    if (hx < 0x3ed413d7) {  // x < 0.41422
        if (ax >= 0x3f800000) {  // x <= -1, or a NaN with its sign set
            if (x == -1.0f) {
                return -INFINITY;
            }
            // 0 / 0 makes the NaN for x below -1, and a NaN input stays a NaN.
            return (x - x) / (x - x);
        }
        if (ax < 0x31000000) {  // |x| < 2^-29
            // Below 2^-54 x itself is the answer, which also keeps the sign of a zero; from there
            // up to 2^-29 two terms of the series are enough.
            return ax < 0x24800000 ? x : x - x * x * 0.5f;
        }
        // Among negative floats a larger integer pattern means a larger magnitude, so the <=
        // admits the values nearer to zero than the bound. Here x is already a usable f: k = 0
        // skips the reduction, and hu = 1 only keeps the short path for hu == 0 from being taken.
        if (hx > 0 || hx <= (int32_t) 0xbe95f61f) {  // -0.2929 < x < 0.41422
            k  = 0;
            f  = x;
            hu = 1;
        }
    } else if (hx >= 0x7f800000) {
        return x + x;
    }
    if (k != 0) {
        if (hx < 0x5a000000) {
            u = 1.0f + x;
            memcpy(&hu, &u, sizeof hu);
            k = (hu >> 23) - 127;
            // c recovers what rounding 1 + x lost, with the subtraction chosen by which of the two
            // terms is larger. For x = 2^24, u rounds back to 2^24, u - x is 0 and c becomes 1,
            // then 2^-24 after the division by u.
            c = k > 0 ? 1.0f - (u - x) : x - (u - 1.0f);
            c /= u;
        } else {
            // From 2^53 on, adding 1 cannot change a float, so x stands in for 1 + x and needs no
            // correction.
            u = x;
            memcpy(&hu, &u, sizeof hu);
            k = (hu >> 23) - 127;
            c = 0.0f;
        }
        hu &= 0x007fffff;
        int32_t m;
        // The mantissa is compared with that of sqrt(2) to keep f small. For x = 2, u is 3 with k
        // = 1 and mantissa 0x400000, so k becomes 2, m is 0.75 and f is -0.25: 3 = 2^2 * 0.75.
        if (hu < 0x3504f7) {
            m = hu | 0x3f800000;  // u in [1, sqrt(2))
        } else {
            k += 1;
            m  = hu | 0x3f000000;  // u / 2 in [sqrt(2)/2, 1)
            hu = (0x00800000 - hu) >> 2;
        }
        memcpy(&u, &m, sizeof u);
        f = u - 1.0f;
    }
    const float hfsq = 0.5f * f * f;
    const float kf   = (float) k;
    // hu is 0 when u is an exact power of two, or so close below one that the shift by 2 dropped
    // the difference. For x = 1, u is 2, so f = 0 and k = 1, and the result is just ln 2 from its
    // two parts.
    if (hu == 0) {  // |f| < 2^-20
        if (f == 0.0f) {
            if (k == 0) {
                return 0.0f;
            }
            c += kf * sf::log1p_ln2_lo;
            return kf * sf::log1p_ln2_hi + c;
        }
        const float r = hfsq * (1.0f - 0.66666666666666666f * f);
        return k == 0 ? f - r : kf * sf::log1p_ln2_hi - ((r - (kf * sf::log1p_ln2_lo + c)) - f);
    }
    const float * lp = sf::log1p_lp;
    const float   s  = f / (2.0f + f);
    const float   z  = s * s;
    const float   r  = z * (lp[0] + z * (lp[1] + z * (lp[2] + z * (lp[3] + z * (lp[4] + z * (lp[5] + z * lp[6]))))));
    if (k == 0) {
        return f - (hfsq - s * (hfsq + r));
    }
    // The small terms, the low part of k * ln 2 and c among them, are summed first and the large
    // high part comes last, so that they are not rounded away one by one. Regrouping this changes
    // bits.
    return kf * sf::log1p_ln2_hi - ((hfsq - (s * (hfsq + r) + (kf * sf::log1p_ln2_lo + c))) - f);
}

} // namespace dade::cpu::unary

namespace {

// Row loop shared by both dispatchers: row(x, y, n) maps the n values from x
// to y.
template <typename src0_t, typename dst_t, typename R>
void unary_row_spans(const dade_compute_params * params, dade_tensor * dst, const R & row) {
    // Nothing is checked here: the callers must already have asserted equal shapes and element
    // strides that match src0_t and dst_t.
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
    // With 8 tasks and 3 rows of 100 values, parts is 2 and part is 50 rounded up to 64, so each
    // row is cut into [0, 64) and [64, 100) and there are 6 items.
    const int64_t parts = nr >= params->nth ? 1 : params->nth / nr;
    const int64_t part  = ((ne0 + parts - 1) / parts + 15) / 16 * 16;
    if (ne0 == 0) {
        return;
    }
    dade_ops_rows items(params, nr * parts);
    for (int64_t it0, it1; items.next(&it0, &it1);) {
        for (int64_t it = it0; it < it1; ++it) {
            // An item number holds the row and the part within it: with 2 parts of 64 values, item
            // 5 is row 2 from value 64 on.
            const int64_t ir  = it / parts;
            const int64_t e0  = (it - ir * parts) * part;
            const int64_t e1  = e0 + part < ne0 ? e0 + part : ne0;
            // The row number is unfolded with the slowest dimension first: for ne01 = 4 and ne02 =
            // 3, row 17 is i03 = 1, i02 = 1, i01 = 1.
            const int64_t i03 = ir / (ne02 * ne01);
            const int64_t i02 = (ir - i03 * ne02 * ne01) / ne01;
            const int64_t i01 = ir - i03 * ne02 * ne01 - i02 * ne01;

            // Strides are in bytes, hence the char pointers. Source and destination use their own,
            // so their rows may be spaced differently.
            const src0_t * x = (const src0_t *) ((const char *) src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03);
            dst_t *        y = (dst_t *) ((char *) dst->data + i01 * nb1 + i02 * nb2 + i03 * nb3);
            row(x + e0, y + e0, e1 - e0);
        }
    }
}

// f maps one f32 value.
template <typename src0_t, typename dst_t, typename F>
void unary_rows(const dade_compute_params * params, dade_tensor * dst, const F & f) {
    unary_row_spans<src0_t, dst_t>(params, dst, [&](const src0_t * x, dst_t * y, int64_t n) {
        for (int64_t i = 0; i < n; ++i) {
            y[i] = dade_cpu_from_f32<dst_t>(f(dade_cpu_to_f32(x[i])));
        }
    });
}

// The stride asserts make x[i] and y[i] in the row loop step from one element to the next; a
// tensor with spread-out elements stops here instead of being misread.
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

// Differs from apply_unary_op only in its layout check, dade_is_contiguous_1 in place of
// dade_is_contiguous_rows.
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

// fn is a template argument, so each operation gets its own row loop with a direct call. The
// destination has the source's type or is f32; any other pair, such as f32 to f16, aborts.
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

// Takes the same type pairs as unary_op, but f is an object and can carry values known only at run
// time.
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

// f32 rows take the row routine row (a vector form, with fn's bits); the
// other type pairs map each value by fn
template <float (*fn)(float)>
void unary_op_f32_rows(const dade_compute_params * params, dade_tensor * dst,
                       void (*row)(int64_t, float *, const float *)) {
    const dade_tensor * src0 = dst->src[0];
    if (src0->type != DADE_TYPE_F32 || dst->type != DADE_TYPE_F32) {
        unary_op<fn>(params, dst);
        return;
    }
    DADE_ASSERT(dade_is_contiguous_rows(src0) && dade_is_contiguous_rows(dst) && dade_are_same_shape(src0, dst));
    DADE_ASSERT(src0->nb[0] == sizeof(float) && dst->nb[0] == sizeof(float));
    // row takes the count first and the destination before the source. It receives spans, not
    // always whole rows, so its result for a value must not depend on where the span starts.
    unary_row_spans<float, float>(params, dst, [row](const float * x, float * y, int64_t n) { row(n, y, x); });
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
void dade_compute_forward_sigmoid(const dade_compute_params * p, dade_tensor * d) {
    unary_op_f32_rows<u::sigmoid>(p, d, dade_ops_sigmoid_row);
}
void dade_compute_forward_hardsigmoid(const dade_compute_params * p, dade_tensor * d) { unary_op<u::hardsigmoid>(p, d); }
void dade_compute_forward_exp(const dade_compute_params * p, dade_tensor * d)         { unary_op<u::exp>(p, d); }
void dade_compute_forward_hardswish(const dade_compute_params * p, dade_tensor * d)   { unary_op<u::hardswish>(p, d); }
void dade_compute_forward_sqr(const dade_compute_params * p, dade_tensor * d)         { unary_op<u::sqr>(p, d); }
void dade_compute_forward_sqrt(const dade_compute_params * p, dade_tensor * d)        { unary_op<u::sqrt>(p, d); }
void dade_compute_forward_sin(const dade_compute_params * p, dade_tensor * d)         { unary_op<u::sin>(p, d); }
void dade_compute_forward_cos(const dade_compute_params * p, dade_tensor * d)         { unary_op<u::cos>(p, d); }
void dade_compute_forward_log(const dade_compute_params * p, dade_tensor * d)         { unary_op<u::log>(p, d); }
void dade_compute_forward_expm1(const dade_compute_params * p, dade_tensor * d)       { unary_op<u::expm1>(p, d); }
void dade_compute_forward_softplus(const dade_compute_params * p, dade_tensor * d) {
    unary_op_f32_rows<u::softplus>(p, d, dade_ops_softplus_row);
}
void dade_compute_forward_floor(const dade_compute_params * p, dade_tensor * d)       { unary_op<u::floor>(p, d); }
void dade_compute_forward_ceil(const dade_compute_params * p, dade_tensor * d)        { unary_op<u::ceil>(p, d); }
void dade_compute_forward_round(const dade_compute_params * p, dade_tensor * d)       { unary_op<u::round>(p, d); }
void dade_compute_forward_trunc(const dade_compute_params * p, dade_tensor * d)       { unary_op<u::trunc>(p, d); }
#if DADE_HAS_UNARY_ROUND_BF16
// Despite the name, this accepts all the type pairs of unary_op, not just bf16.
void dade_compute_forward_round_bf16(const dade_compute_params * p, dade_tensor * d)  { unary_op<u::round_bf16>(p, d); }
#endif

// The four parameters come from slots 1 to 4 of the op params, in this order, and are read once
// per call. The lambda copies them, and since a plain function pointer could not carry them, this
// goes through unary_op_functor.
void dade_compute_forward_xielu(const dade_compute_params * params, dade_tensor * dst) {
    const float alpha_n = dade_get_op_params_f32(dst, 1);
    const float alpha_p = dade_get_op_params_f32(dst, 2);
    const float beta    = dade_get_op_params_f32(dst, 3);
    const float eps     = dade_get_op_params_f32(dst, 4);
    unary_op_functor(params, dst,
                     [=](float x) { return u::xielu(x, alpha_n, alpha_p, beta, eps); });
}
