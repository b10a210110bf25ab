// The fused RWKV-7 chains: each node's work is split into units of one row
// (or one head of one row) shared evenly among the threads; a unit reads
// only its own rows, so any split gives the same values.
#include "models/rwkv-nodes.h"

#include "models/fused-node-rows.h"

#include "dade-cpu.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

using fused_rows::frow;
using fused_rows::fvec;
using fused_rows::Span;

// Rows of n_embd f32 values, one per token, with contiguous rows.
void check_rows(const dade_tensor * t, int64_t E, int64_t T) {
    DADE_ASSERT(t->type == DADE_TYPE_F32 && t->nb[0] == sizeof(float));
    DADE_ASSERT(t->ne[0] == E && t->ne[1] * t->ne[2] * t->ne[3] == T);
    DADE_ASSERT(t->ne[2] * t->ne[3] == 1 || dade_is_contiguous(t));
}

// A weight vector as a contiguous f32 tensor (a file may store it in half
// precision: one conversion node then).
dade_tensor * f32_vec(dade_context * ctx, dade_tensor * t, int64_t n) {
    DADE_ASSERT(dade_nelements(t) == n);
    if (t->type != DADE_TYPE_F32) {
        t = dade_cast(ctx, t, DADE_TYPE_F32);
    } else if (!dade_is_contiguous(t)) {
        t = dade_cont(ctx, t);
    }
    return t;
}

// Views of n_embd-wide rows as [n_embd, n_tokens]: a node reads row r at
// data + r * nb[1].
dade_tensor * as_rows(dade_context * ctx, dade_tensor * t) {
    const int64_t T = t->ne[1] * t->ne[2] * t->ne[3];
    if (t->ne[2] * t->ne[3] == 1) {
        return t;
    }
    return dade_reshape_2d(ctx, t, t->ne[0], T);
}

// The row's mean and the scale of its centred values, as the norm operator
// makes them (the squares of the centred values added in float, in index
// order).
float centred_scale(const float * x, int64_t n, float eps, float & mean) {
    mean     = dade_cpu_sum_f32(x, n) / (float) n;
    float ss = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        const float c = x[i] + (-mean);
        ss += c * c;
    }
    return 1.0f / std::sqrt(eps + ss / (float) n);
}

// Normalises row a into d.
void norm_row(const float * a, float * d, const float * w, const float * b, int64_t E, float eps) {
    float       mean  = 0.0f;
    const float scale = centred_scale(a, E, eps, mean);
    for (int64_t i = 0; i < E; ++i) {
        d[i] = (a[i] + (-mean)) * scale * w[i] + b[i];
    }
}

void layer_norm_node(dade_tensor * dst, int ith, int nth, void * ud) {
    float eps = 0;
    std::memcpy(&eps, &ud, sizeof(eps));
    const dade_tensor * x = dst->src[0];
    const Span          s(dst->ne[1], ith, nth);
    for (int64_t t = s.first; t < s.end; ++t) {
        norm_row(frow(x, t), frow(dst, t), fvec(dst->src[1]), fvec(dst->src[2]), dst->ne[0], eps);
    }
}

// src: x, res, w, b; the sum's rows are plane 0, the normed rows plane 1
void add_layer_norm_node(dade_tensor * dst, int ith, int nth, void * ud) {
    float eps = 0;
    std::memcpy(&eps, &ud, sizeof(eps));
    const dade_tensor * x = dst->src[0], * res = dst->src[1];
    const int64_t       E = dst->ne[0], T = dst->ne[1];
    const Span          s(T, ith, nth);
    for (int64_t t = s.first; t < s.end; ++t) {
        const float * a = frow(x, t), * r = frow(res, t);
        float *       sum = frow(dst, t);
        for (int64_t i = 0; i < E; ++i) {
            sum[i] = a[i] + r[i];
        }
        norm_row(sum, frow(dst, T + t), fvec(dst->src[2]), fvec(dst->src[3]), E, eps);
    }
}

// One interpolation row: cur + (x_prev - cur) * m.
void lerp_row(const float * c, const float * x, const float * m, float * d, int64_t E) {
    for (int64_t i = 0; i < E; ++i) {
        const float sx = x[i] - c[i];
        d[i]           = sx * m[i] + c[i];
    }
}

void lerp_node(dade_tensor * dst, int ith, int nth, void *) {
    const dade_tensor * cur = dst->src[0], * prev = dst->src[1], * lerp = dst->src[2];
    const int64_t       E = dst->ne[0], T = dst->ne[1], P = dst->ne[2];
    const Span          s(T * P, ith, nth);
    for (int64_t u = s.first; u < s.end; ++u) {
        const int64_t p = u / T, t = u % T;
        lerp_row(frow(cur, t), frow(prev, t), fvec(lerp) + p * E, frow(dst, p * T + t), E);
    }
}

// src: x, res, w, b, x_prev, lerp; a unit is one token: its sum, its norm,
// then its interpolations of the normed row
void add_norm_lerp_node(dade_tensor * dst, int ith, int nth, void * ud) {
    float eps = 0;
    std::memcpy(&eps, &ud, sizeof(eps));
    const dade_tensor * x = dst->src[0], * res = dst->src[1], * prev = dst->src[4];
    const int64_t       E = dst->ne[0], T = dst->ne[1], P = dst->ne[2] - 2;
    const Span          s(T, ith, nth);
    for (int64_t t = s.first; t < s.end; ++t) {
        const float * a = frow(x, t), * r = frow(res, t);
        float *       sum = frow(dst, t), * normed = frow(dst, T + t);
        for (int64_t i = 0; i < E; ++i) {
            sum[i] = a[i] + r[i];
        }
        norm_row(sum, normed, fvec(dst->src[2]), fvec(dst->src[3]), E, eps);
        for (int64_t p = 0; p < P; ++p) {
            lerp_row(normed, frow(prev, t), fvec(dst->src[5]) + p * E, frow(dst, (2 + p) * T + t), E);
        }
    }
}

// src: w, w0, k, a, a0, k_k, k_a; userdata: the head size. A unit is one
// head of one token: its decay (plane 0), keys and correction (planes 1 to
// 3).
void wkv_inputs_node(dade_tensor * dst, int ith, int nth, void * ud) {
    const dade_tensor * w = dst->src[0], * k = dst->src[2], * a = dst->src[3];
    const float *       w0 = fvec(dst->src[1]), * a0 = fvec(dst->src[4]), * k_k = fvec(dst->src[5]),
                * k_a = fvec(dst->src[6]);
    const int64_t E = dst->ne[0], T = dst->ne[1], H = (int64_t) (intptr_t) ud, N = E / H;
    const Span    s(T * N, ith, nth);
    auto          out = [&](int p, int64_t t, int64_t o) { return frow(dst, p * T + t) + o; };
    for (int64_t u = s.first; u < s.end; ++u) {
        const int64_t t = u / N, o = (u % N) * H;
        const float * wr = frow(w, t) + o, * kr = frow(k, t) + o, * ar = frow(a, t) + o;
        float *       decay = out(0, t, o), * k_new = out(1, t, o), * neg_kk = out(2, t, o), * kk_a = out(3, t, o);
        for (int64_t i = 0; i < H; ++i) {
            decay[i] = wr[i] + w0[o + i];
        }
        dade_cpu_sigmoid_f32(decay, decay, H);
        for (int64_t i = 0; i < H; ++i) {
            decay[i] = decay[i] * -0.606531f;
        }
        dade_cpu_exp_f32(decay, decay, H);
        // a' goes to plane 3 first
        for (int64_t i = 0; i < H; ++i) {
            kk_a[i] = ar[i] + a0[o + i];
        }
        dade_cpu_sigmoid_f32(kk_a, kk_a, H);
        // kk before its norm goes to plane 2 first; the squares add in index
        // order in double precision, as the norm operator's do
        double ss = 0.0;
        for (int64_t i = 0; i < H; ++i) {
            const float x = kr[i] * k_k[o + i];
            neg_kk[i]     = x;
            const float sq = x * x;
            ss += (double) sq;
        }
        const float scale = 1.0f / std::fmax(std::sqrt((float) ss), 1e-12f);
        for (int64_t i = 0; i < H; ++i) {
            const float lr = kk_a[i];
            const float kk = scale * neg_kk[i];
            const float ka = kr[i] * k_a[o + i];
            k_new[i]       = kr[i] + (lr * ka - ka);
            neg_kk[i]      = -kk;
            kk_a[i]        = kk * lr;
        }
    }
}

void value_mix_node(dade_tensor * dst, int ith, int nth, void *) {
    const dade_tensor * v = dst->src[0], * first = dst->src[1], * mix = dst->src[2], * v0 = dst->src[3];
    const int64_t       E = dst->ne[0];
    const Span          s(dst->ne[1], ith, nth);
    for (int64_t t = s.first; t < s.end; ++t) {
        const float * x = frow(v, t), * f = frow(first, t), * m = frow(mix, t), * b = fvec(v0);
        float *       d = frow(dst, t);
        for (int64_t i = 0; i < E; ++i) {
            d[i] = m[i] + b[i];
        }
        dade_cpu_sigmoid_f32(d, d, E);
        for (int64_t i = 0; i < E; ++i) {
            d[i] = x[i] + (f[i] - x[i]) * d[i];
        }
    }
}

// userdata: head size, times 4, plus 1 with the group norm and 2 with the gate
void output_node(dade_tensor * dst, int ith, int nth, void * ud) {
    const intptr_t      bits = (intptr_t) ud;
    const bool          ln = bits & 1, gated = bits & 2;
    const int64_t       H = bits >> 2, E = dst->ne[0], T = dst->ne[1], N = E / H;
    const dade_tensor * y = dst->src[0], * k = dst->src[1], * r = dst->src[2], * v = dst->src[3];
    const float *       r_k = fvec(dst->src[4]);
    const float *       ln_w = ln ? fvec(dst->src[5]) : nullptr, * ln_b = ln ? fvec(dst->src[6]) : nullptr;
    const dade_tensor * g    = gated ? dst->src[ln ? 7 : 5] : nullptr;
    const Span          s(T * N, ith, nth);
    std::vector<float>  bonus((size_t) H);
    for (int64_t u = s.first; u < s.end; ++u) {
        const int64_t t = u / N, o = (u % N) * H;
        const float * yr = frow(y, t) + o, * kr = frow(k, t) + o, * rr = frow(r, t) + o, * vr = frow(v, t) + o;
        float *       d = frow(dst, t) + o;
        float         mean = 0.0f, scale = 1.0f;
        if (ln) {
            scale = centred_scale(yr, H, 64e-5f, mean);
        }
        for (int64_t i = 0; i < H; ++i) {
            bonus[size_t(i)] = kr[i] * rr[i] * r_k[o + i];
        }
        const float rk = dade_cpu_sum_f32(bonus.data(), H);
        const float * gr = gated ? frow(g, t) + o : nullptr;
        for (int64_t i = 0; i < H; ++i) {
            float x = yr[i];
            if (ln) {
                x = (x + (-mean)) * scale * ln_w[o + i] + ln_b[o + i];
            }
            x = x + vr[i] * rk;
            d[i] = gated ? x * gr[i] : x;
        }
    }
}

// src: the memory rows (the result), att, ffn
void shift_store_node(dade_tensor * dst, int ith, int nth, void *) {
    const dade_tensor * att = dst->src[1], * ffn = dst->src[2];
    const int64_t       E = dst->ne[0];
    const Span          s(dst->ne[2], ith, nth);
    for (int64_t q = s.first; q < s.end; ++q) {
        std::memcpy(frow(dst, 0, q), frow(att, 0, q), size_t(E) * sizeof(float));
        std::memcpy(frow(dst, 1, q), frow(ffn, 0, q), size_t(E) * sizeof(float));
    }
}

// The element-wise activations, by the userdata.
enum Activation : intptr_t { act_tanh, act_sigmoid, act_relu_sq };

template <typename F> void activate_rows(dade_tensor * dst, int ith, int nth, F f) {
    const dade_tensor * x = dst->src[0];
    const int64_t       E = dst->ne[0];
    const Span          s(dst->ne[1], ith, nth);
    for (int64_t t = s.first; t < s.end; ++t) {
        const float * a = frow(x, t);
        float *       d = frow(dst, t);
        for (int64_t i = 0; i < E; ++i) {
            d[i] = f(a[i]);
        }
    }
}

// f on each of this thread's rows, a whole row at a time.
void map_rows(dade_tensor * dst, int ith, int nth, void (*f)(const float *, float *, int64_t)) {
    const Span s(dst->ne[1], ith, nth);
    for (int64_t t = s.first; t < s.end; ++t) {
        f(frow(dst->src[0], t), frow(dst, t), dst->ne[0]);
    }
}

void activation_node(dade_tensor * dst, int ith, int nth, void * ud) {
    switch ((intptr_t) ud) {
        case act_tanh:
            return map_rows(dst, ith, nth, dade_cpu_tanh_f32);
        case act_sigmoid:
            return map_rows(dst, ith, nth, dade_cpu_sigmoid_f32);
        default:
            // a loop the compiler vectorises: the channel mix's rows are long
            return activate_rows(dst, ith, nth, [](float x) {
                const float p = x > 0.0f ? x : 0.0f;
                return p * p;
            });
    }
}

// Nodes split their rows among tasks. A single row of a token (a norm of
// one row) is less work than waking the other threads costs, so nodes
// below 4,096 values take one task; the interpolation planes of a step
// (5-8 rows of the width) are split: on every core a step otherwise spent
// its one-task nodes reading, on one thread, rows the products had just
// written on the others. A larger node of a single token's row (a norm that
// makes its interpolations, the channel mix's activation) cannot be shared
// and still takes every thread: measured on all cores, that was faster than
// one task, the other threads being awake for the product that follows.
int tasks_for(int64_t values) {
    return values < 4096 ? 1 : DADE_N_TASKS_MAX;
}

dade_tensor * node(dade_context * ctx, int64_t E, int64_t T, int64_t planes, std::initializer_list<dade_tensor *> args,
                   dade_custom_op_t fun, intptr_t ud = 0) {
    dade_tensor * a[DADE_MAX_SRC];
    int           n = 0;
    for (dade_tensor * t : args) {
        a[n++] = t;
    }
    return dade_custom_4d(ctx, DADE_TYPE_F32, E, T, planes, 1, a, n, fun, tasks_for(E * T * planes), (void *) ud);
}

}  // namespace

dade_tensor * rwkv_layer_norm(dade_context * ctx, dade_tensor * x, dade_tensor * w, dade_tensor * b, float eps) {
    dade_tensor * rows = as_rows(ctx, x);
    const int64_t E = rows->ne[0], T = rows->ne[1];
    check_rows(rows, E, T);
    void * ud = nullptr;
    std::memcpy(&ud, &eps, sizeof(eps));
    dade_tensor * args[3] = { rows, f32_vec(ctx, w, E), f32_vec(ctx, b, E) };
    dade_tensor * y = dade_custom_4d(ctx, DADE_TYPE_F32, E, T, 1, 1, args, 3, layer_norm_node, tasks_for(E * T), ud);
    return dade_reshape_4d(ctx, y, x->ne[0], x->ne[1], x->ne[2], x->ne[3]);
}

dade_tensor * rwkv_add_layer_norm(dade_context * ctx, dade_tensor * x, dade_tensor * res, dade_tensor * w,
                                  dade_tensor * b, float eps) {
    x               = as_rows(ctx, x);
    res             = as_rows(ctx, res);
    const int64_t E = x->ne[0], T = x->ne[1];
    check_rows(x, E, T);
    check_rows(res, E, T);
    void * ud = nullptr;
    std::memcpy(&ud, &eps, sizeof(eps));
    dade_tensor * args[4] = { x, res, f32_vec(ctx, w, E), f32_vec(ctx, b, E) };
    return dade_custom_4d(ctx, DADE_TYPE_F32, E, T, 2, 1, args, 4, add_layer_norm_node, tasks_for(E * T), ud);
}

dade_tensor * rwkv_add_norm_lerp(dade_context * ctx, dade_tensor * x, dade_tensor * res, dade_tensor * w,
                                 dade_tensor * b, float eps, dade_tensor * x_prev, dade_tensor * lerp) {
    x               = as_rows(ctx, x);
    res             = as_rows(ctx, res);
    x_prev          = as_rows(ctx, x_prev);
    const int64_t E = x->ne[0], T = x->ne[1], P = dade_nelements(lerp) / E;
    for (const dade_tensor * t : { x, res, x_prev }) {
        check_rows(t, E, T);
    }
    void * ud = nullptr;
    std::memcpy(&ud, &eps, sizeof(eps));
    dade_tensor * args[6] = { x, res, f32_vec(ctx, w, E), f32_vec(ctx, b, E), x_prev, f32_vec(ctx, lerp, E * P) };
    return dade_custom_4d(ctx, DADE_TYPE_F32, E, T, 2 + P, 1, args, 6, add_norm_lerp_node, tasks_for(E * T * (2 + P)),
                          ud);
}

dade_tensor * rwkv7_lerp_planes(dade_context * ctx, dade_tensor * cur, dade_tensor * x_prev, dade_tensor * lerp) {
    cur               = as_rows(ctx, cur);
    x_prev            = as_rows(ctx, x_prev);
    const int64_t E = cur->ne[0], T = cur->ne[1], P = dade_nelements(lerp) / E;
    check_rows(cur, E, T);
    check_rows(x_prev, E, T);
    return node(ctx, E, T, P, { cur, x_prev, f32_vec(ctx, lerp, E * P) }, lerp_node);
}

dade_tensor * rwkv7_wkv_inputs(dade_context * ctx, dade_tensor * w, dade_tensor * w0, dade_tensor * k, dade_tensor * a,
                               dade_tensor * a0, dade_tensor * k_k, dade_tensor * k_a, int64_t head_size) {
    w               = as_rows(ctx, w);
    k               = as_rows(ctx, k);
    a               = as_rows(ctx, a);
    const int64_t E = k->ne[0], T = k->ne[1];
    DADE_ASSERT(head_size > 0 && E % head_size == 0);
    for (const dade_tensor * t : { w, k, a }) {
        check_rows(t, E, T);
    }
    return node(ctx, E, T, 4,
                { w, f32_vec(ctx, w0, E), k, a, f32_vec(ctx, a0, E), f32_vec(ctx, k_k, E), f32_vec(ctx, k_a, E) },
                wkv_inputs_node, (intptr_t) head_size);
}

dade_tensor * rwkv7_value_mix(dade_context * ctx, dade_tensor * v, dade_tensor * first, dade_tensor * mix,
                              dade_tensor * v0) {
    v               = as_rows(ctx, v);
    first           = as_rows(ctx, first);
    mix             = as_rows(ctx, mix);
    const int64_t E = v->ne[0], T = v->ne[1];
    for (const dade_tensor * t : { v, first, mix }) {
        check_rows(t, E, T);
    }
    return node(ctx, E, T, 1, { v, first, mix, f32_vec(ctx, v0, E) }, value_mix_node);
}

dade_tensor * rwkv7_output(dade_context * ctx, dade_tensor * y, dade_tensor * k, dade_tensor * r, dade_tensor * v,
                           dade_tensor * r_k, dade_tensor * ln_w, dade_tensor * ln_b, dade_tensor * g,
                           int64_t head_size) {
    y               = as_rows(ctx, y);
    k               = as_rows(ctx, k);
    r               = as_rows(ctx, r);
    v               = as_rows(ctx, v);
    const int64_t E = y->ne[0], T = y->ne[1];
    DADE_ASSERT(head_size > 0 && E % head_size == 0);
    for (const dade_tensor * t : { y, k, r, v }) {
        check_rows(t, E, T);
    }
    const bool ln = ln_w && ln_b;
    dade_tensor * args[8];
    int           n = 0;
    for (dade_tensor * t : { y, k, r, v }) {
        args[n++] = t;
    }
    args[n++] = f32_vec(ctx, r_k, E);
    if (ln) {
        args[n++] = f32_vec(ctx, ln_w, E);
        args[n++] = f32_vec(ctx, ln_b, E);
    }
    if (g) {
        g = as_rows(ctx, g);
        check_rows(g, E, T);
        args[n++] = g;
    }
    const intptr_t ud = (intptr_t) head_size * 4 + (ln ? 1 : 0) + (g ? 2 : 0);
    return dade_custom_4d(ctx, DADE_TYPE_F32, E, T, 1, 1, args, n, output_node, tasks_for(E * T), (void *) ud);
}

dade_tensor * rwkv_shift_store(dade_context * ctx, dade_tensor * dst, dade_tensor * att, dade_tensor * ffn) {
    const int64_t E = dst->ne[0], S = dst->ne[2];
    DADE_ASSERT(dst->type == DADE_TYPE_F32 && dade_is_contiguous(dst) && dst->ne[1] == 2 && dst->ne[3] == 1);
    for (const dade_tensor * t : { att, ffn }) {
        DADE_ASSERT(t->type == DADE_TYPE_F32 && t->nb[0] == sizeof(float));
        DADE_ASSERT(t->ne[0] == E && t->ne[1] == 1 && t->ne[2] == S && t->ne[3] == 1);
    }
    dade_tensor * args[2] = { att, ffn };
    return dade_custom_inplace(ctx, dst, args, 2, shift_store_node, 1, nullptr);
}

namespace {

dade_tensor * activation(dade_context * ctx, dade_tensor * x, Activation kind) {
    x               = as_rows(ctx, x);
    const int64_t E = x->ne[0], T = x->ne[1];
    check_rows(x, E, T);
    return node(ctx, E, T, 1, { x }, activation_node, kind);
}

}  // namespace

dade_tensor * rwkv7_tanh(dade_context * ctx, dade_tensor * x) { return activation(ctx, x, act_tanh); }
dade_tensor * rwkv7_sigmoid(dade_context * ctx, dade_tensor * x) { return activation(ctx, x, act_sigmoid); }
dade_tensor * rwkv7_relu_sq(dade_context * ctx, dade_tensor * x) { return activation(ctx, x, act_relu_sq); }
