// The fused inkling2 chains. The activations' work is cut into units of 64
// values of one row, shared evenly among the threads (each value costs a
// few transcendental functions, enough to pay for waking them); each unit
// takes its tangents and sigmoids as whole runs through the executor's
// vector forms, then multiplies; the gather is
// a copy of a few thousand values and takes one task. Like the operators,
// the file is built without contracting a multiply and an add into one
// rounding.
#include "models/inkling2-nodes.h"

#include "models/fused-node-rows.h"

#include "dade-cpu.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr int64_t kUnit = 64;

using fused_rows::frow;
using fused_rows::Span;

// The two scales packed into the userdata pointer: beta in the low 32
// bits, lin_beta in the high ones.
void * pack(float beta, float lin_beta) {
    uint32_t b = 0, l = 0;
    std::memcpy(&b, &beta, sizeof(b));
    std::memcpy(&l, &lin_beta, sizeof(l));
    return reinterpret_cast<void *>(uintptr_t((uint64_t(l) << 32) | b));
}

void unpack(void * ud, float & beta, float & lin_beta) {
    const uint64_t v = uint64_t(reinterpret_cast<uintptr_t>(ud));
    const uint32_t b = uint32_t(v), l = uint32_t(v >> 32);
    std::memcpy(&beta, &b, sizeof(beta));
    std::memcpy(&lin_beta, &l, sizeof(lin_beta));
}

template <bool unit> void situ_node(dade_tensor * dst, int ith, int nth, void * ud) {
    float beta = 0, lb = 0;
    unpack(ud, beta, lb);
    // the scales as the chain's scale operators hold them
    const float         inv_beta = 1.0f / beta;
    const float         inv_lb   = lb > 0.0f ? 1.0f / lb : 0.0f;
    const dade_tensor * gu       = dst->src[0];
    const int64_t       F = dst->ne[0], n = dst->ne[1], T = dst->ne[2];
    const int64_t       per_row = (F + kUnit - 1) / kUnit;
    const Span          s(n * T * per_row, ith, nth);
    for (int64_t u = s.first; u < s.end; ++u) {
        const int64_t r = u / per_row, e0 = (u % per_row) * kUnit, e1 = std::min(F, e0 + kUnit);
        const int64_t i1 = r % n, i2 = r / n;
        const float * a  = frow(gu, i1, i2);
        const float * b  = a + F;
        float *       d  = frow(dst, i1, i2);
        const int64_t m = e1 - e0;
        // the transcendental steps a row at a time, then the products
        float th[kUnit], sg[kUnit], up[kUnit];
        for (int64_t i = 0; i < m; ++i) {
            th[i] = a[e0 + i] * inv_beta;
        }
        dade_cpu_tanh_f32(th, th, m);
        dade_cpu_sigmoid_f32(a + e0, sg, m);
        if (lb > 0.0f) {
            for (int64_t i = 0; i < m; ++i) {
                up[i] = b[e0 + i] * inv_lb;
            }
            dade_cpu_tanh_f32(up, up, m);
        }
        for (int64_t i = 0; i < m; ++i) {
            float act = th[i] * sg[i];
            if (!unit) {
                act = act * beta;
            }
            float lin = b[e0 + i];
            if (lb > 0.0f) {
                lin = unit ? up[i] : up[i] * lb;
            }
            d[e0 + i] = act * lin;
        }
    }
}

void gate_mix_node(dade_tensor * dst, int ith, int nth, void *) {
    const dade_tensor * x = dst->src[0], * m = dst->src[1], * g = dst->src[2], * f = dst->src[3];
    const int64_t       E = dst->ne[0], T = dst->ne[1];
    const int64_t       per_row = (E + kUnit - 1) / kUnit;
    const Span          s(T * per_row, ith, nth);
    for (int64_t u = s.first; u < s.end; ++u) {
        const int64_t t = u / per_row, e0 = (u % per_row) * kUnit, e1 = std::min(E, e0 + kUnit);
        const float * xr = frow(x, t), * mr = frow(m, t), * gr = frow(g, t), * fr = frow(f, t);
        float *       d  = frow(dst, t);
        float         tf[kUnit], tg[kUnit];
        dade_cpu_tanh_f32(fr + e0, tf, e1 - e0);
        dade_cpu_tanh_f32(gr + e0, tg, e1 - e0);
        for (int64_t i = e0; i < e1; ++i) {
            const float fx = tf[i - e0] * xr[i];
            const float gm = tg[i - e0] * mr[i];
            const float kept = xr[i] - fx;
            d[i]             = kept + gm;
        }
    }
}

// The userdata: 1 when att holds the heads' rows {D, H, T}, value e of a
// token at head e / D.
void sigmoid_gate_node(dade_tensor * dst, int ith, int nth, void * ud) {
    const bool          heads = ud != nullptr;
    const dade_tensor * att = dst->src[0], * g = dst->src[1];
    const int64_t       E = dst->ne[0], T = dst->ne[1], D = heads ? att->ne[0] : E;
    const Span          s(T, ith, nth);
    for (int64_t t = s.first; t < s.end; ++t) {
        const float * gr = frow(g, t);
        float *       d  = frow(dst, t);
        for (int64_t e0 = 0; e0 < E; e0 += kUnit) {
            const int64_t m = std::min(kUnit, E - e0);
            float         sg[kUnit];
            dade_cpu_sigmoid_f32(gr + e0, sg, m);
            for (int64_t i = 0; i < m; ++i) {
                const int64_t e = e0 + i;
                const float   a = heads ? frow(att, e / D, t)[e % D] : frow(att, t)[e];
                d[e]            = a * sg[i];
            }
        }
    }
}

// A scale carried in a node's userdata pointer: its bits in the low 32.
uint32_t scale_bits(float scale) {
    uint32_t sb = 0;
    std::memcpy(&sb, &scale, sizeof(sb));
    return sb;
}

void * pack_scale(float scale) {
    return reinterpret_cast<void *>(uintptr_t(scale_bits(scale)));
}

float unpack_scale(void * ud) {
    float          scale = 0;
    const uint32_t sb    = uint32_t(uint64_t(reinterpret_cast<uintptr_t>(ud)));
    std::memcpy(&scale, &sb, sizeof(scale));
    return scale;
}

// The scale packed into the userdata pointer's low 32 bits.
void rel_bias_rows_node(dade_tensor * dst, int ith, int nth, void * ud) {
    const float         scale = unpack_scale(ud);
    const dade_tensor * kb = dst->src[0], * idx = dst->src[1], * sink = dst->src[2], * base = dst->src[3];
    const int64_t       n_kv = dst->ne[0], H = dst->ne[2], X1 = kb->ne[0];
    const int32_t *     ix   = static_cast<const int32_t *>(idx->data);
    const Span          s(H, ith, nth);
    for (int64_t h = s.first; h < s.end; ++h) {
        const float * src = frow(kb, h);
        float *       d   = frow(dst, 0, h);
        const float * b   = base ? frow(base, 0, h) : nullptr;
        const float   sk  = sink ? fused_rows::fvec(sink)[h] : 0.0f;
        for (int64_t c = 0; c < n_kv; ++c) {
            const int32_t j = ix[c];
            DADE_ASSERT(j >= 0 && j < X1);
            float v = src[j];
            if (sink) {
                v = v - sk;
            }
            if (scale != 1.0f) {
                v = v * scale;
            }
            d[c] = b ? b[c] + v : v;
        }
    }
}

// The scale in the low 32 bits, K in the high ones.
void conv_taps_node(dade_tensor * dst, int ith, int nth, void * ud) {
    const float   scale = unpack_scale(ud);
    const int64_t K     = int64_t(uint64_t(reinterpret_cast<uintptr_t>(ud)) >> 32);
    const dade_tensor * y = dst->src[0], * u = dst->src[1], * proj = dst->src[2];
    const int64_t       C = dst->ne[0], T = dst->ne[1], S = u->ne[2], Ts = T / S;
    const int64_t       per_group = C / (proj->ne[0] / K);
    const Span          s(T, ith, nth);
    for (int64_t r = s.first; r < s.end; ++r) {
        const int64_t seq = r / Ts, step = r % Ts;
        const float * yr = frow(y, r);
        const float * pr = frow(proj, r);
        float *       d  = frow(dst, r);
        for (int64_t c = 0; c < C; ++c) {
            // channel c's inputs over time, the current step at K - 1 + step
            const float * in  = frow(u, c, seq) + step;
            const float * tap = pr + (c / per_group) * K;
            float         acc = in[K - 1] * (tap[0] * scale);
            for (int64_t i = 1; i < K; ++i) {
                acc = acc + in[K - 1 - i] * (tap[i] * scale);
            }
            d[c] = yr[c] + acc;
        }
    }
}

// d = x times the backend's RMS norm factor of x (epsilon eps).
void rms_row(const float * x, int64_t E, float eps, float * d) {
    const float scale = dade_cpu_rms_scale_f32(x, E, eps);
    for (int64_t e = 0; e < E; ++e) {
        d[e] = x[e] * scale;
    }
}

// d = (x times the backend's RMS norm factor of x) times w, as the fused
// norm and product of the backend (d may be x).
void weighted_rms_row(const float * x, const float * w, int64_t E, float eps, float * d) {
    const float f = dade_cpu_rms_scale_f32(x, E, eps);
    for (int64_t e = 0; e < E; ++e) {
        d[e] = (x[e] * f) * w[e];
    }
}

void control_inputs_node(dade_tensor * dst, int, int, void *) {
    const dade_tensor * t = dst->src[0], * m = dst->src[1];
    const int64_t       E = dst->ne[0], n = t->ne[1];
    for (int64_t j = 0; j < 3; ++j) {
        rms_row(frow(t, n == 1 ? 0 : j), E, 1e-6f, frow(dst, 2 * j));
        rms_row(frow(m, j), E, 1e-6f, frow(dst, 2 * j + 1));
    }
    rms_row(frow(m, 3), E, 1e-6f, frow(dst, 6));
}

// The stacked keys: the earlier keys' columns copied, x's normalised
// column first or last (the userdata: 1 first, 0 last).
void mix_stack_node(dade_tensor * dst, int, int, void * ud) {
    const bool          first = reinterpret_cast<uintptr_t>(ud) != 0;
    const dade_tensor * x = dst->src[0], * prev = dst->src[1];
    const int64_t       E = dst->ne[0], k = prev ? prev->ne[1] : 0;
    const int64_t       at = first ? 0 : k;
    for (int64_t i = 0; i < k; ++i) {
        std::memcpy(frow(dst, first ? i + 1 : i), frow(prev, i), size_t(E) * sizeof(float));
    }
    rms_row(frow(x, 0), E, 1e-6f, frow(dst, at));
}

// The stacked keys of a residual sum: the earlier keys' columns copied,
// then a + b normalised, then a + b itself.
void mix_stack_sum_node(dade_tensor * dst, int, int, void *) {
    const dade_tensor * a = dst->src[0], * b = dst->src[1], * prev = dst->src[2];
    const int64_t       E = dst->ne[0], k = prev ? prev->ne[1] : 0;
    for (int64_t i = 0; i < k; ++i) {
        std::memcpy(frow(dst, i), frow(prev, i), size_t(E) * sizeof(float));
    }
    const float * ar  = frow(a, 0);
    const float * br  = frow(b, 0);
    float *       sum = frow(dst, k + 1);
    for (int64_t e = 0; e < E; ++e) {
        sum[e] = ar[e] + br[e];
    }
    rms_row(sum, E, 1e-6f, frow(dst, k));
}

// Query j's weights into w[j k, (j + 1) k) from its logits, a strided row
// of lg {q, k}.
void mix_soft_max(const dade_tensor * lg, float scale, float * w) {
    const int64_t q = lg->ne[0], k = lg->ne[1];
    for (int64_t j = 0; j < q; ++j) {
        float * wj = w + j * k;
        for (int64_t i = 0; i < k; ++i) {
            wj[i] = frow(lg, i)[j];
        }
        dade_cpu_soft_max_f32(wj, wj, k, scale);
    }
}

// The scale in the low 32 bits.
void mix_weights_node(dade_tensor * dst, int, int, void * ud) {
    mix_soft_max(dst->src[0], unpack_scale(ud), static_cast<float *>(dst->data));
}

// The backend's f32 dot product adds a run shorter than its blocks of 32
// values by fused multiply-adds in index order from +0.
constexpr int64_t DOT_BLOCK = 32;

// The scale in the low 32 bits, the norm's epsilon in the high ones. Each
// query's weights made from its logits, then for each row e its values
// across the k sources as one dot product: the product of the transposed
// stack without the transposed copy. A mix has a few sources, so the sums
// are the dot product's short runs, added a source at a time over the
// task's rows (a call per value cost more than the sums); longer ones
// gather each run and call the dot product. With norm weights (src 2, one
// task) the single query's result is then RMS-normed and multiplied by
// them, as the fused norm and product of the backend.
void mix_weighted_node(dade_tensor * dst, int ith, int nth, void * ud) {
    const dade_tensor * keys = dst->src[0], * lg = dst->src[1], * nw = dst->src[2];
    const int64_t       E = dst->ne[0], q = dst->ne[1], k = keys->ne[1];
    float               scale = 0, eps = 0;
    unpack(ud, scale, eps);
    std::vector<float> w(static_cast<size_t>(q * k));
    mix_soft_max(lg, scale, w.data());
    const Span s(E * q, ith, nth);
    if (k < DOT_BLOCK) {
        for (int64_t r = s.first; r < s.end;) {
            const int64_t j = r / E, e0 = r % E, n = std::min(E - e0, s.end - r);
            float *       d = frow(dst, j) + e0;
            std::fill(d, d + n, 0.0f);
            for (int64_t i = 0; i < k; ++i) {
                dade_cpu_axpy_f32(frow(keys, i) + e0, w[size_t(j * k + i)], d, n);
            }
            r += n;
        }
    } else {
        std::vector<float> run(static_cast<size_t>(k));
        for (int64_t r = s.first; r < s.end; ++r) {
            const int64_t j = r / E, e = r % E;
            for (int64_t i = 0; i < k; ++i) {
                run[size_t(i)] = frow(keys, i)[e];
            }
            frow(dst, j)[e] = dade_cpu_dot_f32(run.data(), w.data() + j * k, k);
        }
    }
    if (nw) {
        weighted_rms_row(frow(dst, 0), fused_rows::fvec(nw), E, eps, frow(dst, 0));
    }
}

// Three rows, each RMS-normed with its own weights (src 3 to 5): the
// epsilon in the high 32 bits.
void weighted_norms_node(dade_tensor * dst, int, int, void * ud) {
    float unused = 0, eps = 0;
    unpack(ud, unused, eps);
    for (int64_t j = 0; j < 3; ++j) {
        weighted_rms_row(frow(dst->src[j], 0), fused_rows::fvec(dst->src[3 + j]), dst->ne[0], eps, frow(dst, j));
    }
}

// Row i1 of plane i2 of a tensor of any element type.
const void * row_at(const dade_tensor * t, int64_t i1, int64_t i2) {
    return static_cast<const char *>(t->data) + i1 * t->nb[1] + i2 * t->nb[2];
}

// Row xr of D values (times the weights of row i1, i2 of w, or none)
// divided by its norm, at least bound, times outer and times f (unless
// outer and f are 1) into d. wf: room for a widened half-precision row.
void clip_row(const float * xr, const dade_tensor * w, int64_t i1, int64_t i2, int64_t D, float bound, float outer,
              float f, bool has_f, std::vector<float> & wf, float * d) {
    const float * wr = nullptr;
    if (w && w->type == DADE_TYPE_F16) {
        // stored in half precision: widened exactly, as a cast would
        wf.resize(size_t(D));
        dade_cpu_fp16_to_fp32(static_cast<const dade_fp16_t *>(row_at(w, i1 % w->ne[1], i2 % w->ne[2])), wf.data(),
                              D);
        wr = wf.data();
    } else if (w) {
        wr = frow(w, i1 % w->ne[1], i2 % w->ne[2]);
    }
    // the product with the weights first, then the norm's sum of squares
    // in index order
    double sum = 0.0;
    for (int64_t i = 0; i < D; ++i) {
        const float v  = wr ? xr[i] * wr[i] : xr[i];
        d[i]           = v;
        const float sq = v * v;
        sum += double(sq);
    }
    const float scale = 1.0f / std::fmax(std::sqrt(float(sum)), bound);
    for (int64_t i = 0; i < D; ++i) {
        d[i] = d[i] * scale;
    }
    if (outer != 1.0f) {
        for (int64_t i = 0; i < D; ++i) {
            d[i] = d[i] * outer;
        }
    }
    if (has_f) {
        for (int64_t i = 0; i < D; ++i) {
            d[i] = d[i] * f;
        }
    }
}

// The bound in the low 32 bits, the outer scale in the high ones.
void clip_rows_node(dade_tensor * dst, int ith, int nth, void * ud) {
    const uint64_t bits = uint64_t(reinterpret_cast<uintptr_t>(ud));
    const uint32_t bb = uint32_t(bits), ob = uint32_t(bits >> 32);
    float          bound = 0, outer = 0;
    std::memcpy(&bound, &bb, sizeof(bound));
    std::memcpy(&outer, &ob, sizeof(outer));
    const dade_tensor * x = dst->src[0], * w = dst->src[1], * per_token = dst->src[2];
    const int64_t       D = dst->ne[0], R1 = dst->ne[1], R2 = dst->ne[2];
    const Span          s(R1 * R2, ith, nth);
    std::vector<float>  wf;
    for (int64_t r = s.first; r < s.end; ++r) {
        const int64_t i1 = r % R1, i2 = r / R1;
        const float   f  = per_token ? frow(per_token, 0, i2)[0] : 1.0f;
        clip_row(frow(x, i1, i2), w, i1, i2, D, bound, outer, f, per_token != nullptr, wf, frow(dst, i1, i2));
    }
}

// The packed rows of inkling2_attn_rows; the bounds behind the userdata.
template <bool rel_unit> void attn_rows_node(dade_tensor * dst, int, int, void * ud) {
    const inkling2_row_bounds & b = *static_cast<const inkling2_row_bounds *>(ud);
    const dade_tensor * q = dst->src[0], * wq = dst->src[1], * k = dst->src[2], * v = dst->src[3];
    const dade_tensor * r = dst->src[4], * wr = dst->src[5], * ls = dst->src[6];
    const int64_t       D = q->ne[0], H = q->ne[1], Hkv = k->ne[1], R = r->ne[0];
    const float         f = ls ? fused_rows::fvec(ls)[0] : 1.0f;
    float *             d = static_cast<float *>(dst->data);
    std::vector<float>  wf;
    for (int64_t h = 0; h < H; ++h, d += D) {
        clip_row(frow(q, h), wq, h, 0, D, b.qk_clip, 1.0f, f, ls != nullptr, wf, d);
    }
    for (int64_t h = 0; h < Hkv; ++h, d += D) {
        clip_row(frow(k, h), nullptr, h, 0, D, b.qk_clip, b.qk_clip, 1.0f, false, wf, d);
    }
    for (int64_t h = 0; h < Hkv; ++h, d += D) {
        rms_row(frow(v, h), D, b.eps, d);
    }
    for (int64_t h = 0; h < H; ++h, d += R) {
        clip_row(frow(r, h), wr, h, 0, R, b.rel_clip, rel_unit ? 1.0f : b.rel_clip, f, ls != nullptr, wf, d);
    }
}

int tasks_for(int64_t values) { return values < 1024 ? 1 : DADE_N_TASKS_MAX; }

// rows of ne[0] f32 values, contiguous within the row
void check_rows(const dade_tensor * t, int64_t E, int64_t T) {
    DADE_ASSERT(t->type == DADE_TYPE_F32 && t->nb[0] == sizeof(float));
    DADE_ASSERT(t->ne[0] == E && t->ne[1] == T && t->ne[2] == 1 && t->ne[3] == 1);
}

}  // namespace

dade_tensor * inkling2_situ_merged(dade_context * ctx, dade_tensor * gu, float beta, float lin_beta, bool unit) {
    DADE_ASSERT(gu->type == DADE_TYPE_F32 && gu->nb[0] == sizeof(float) && gu->ne[0] % 2 == 0 && gu->ne[3] == 1);
    DADE_ASSERT(!unit || lin_beta > 0.0f);
    const int64_t F = gu->ne[0] / 2, n = gu->ne[1], T = gu->ne[2];
    dade_tensor * args[1] = { gu };
    return dade_custom_4d(ctx, DADE_TYPE_F32, F, n, T, 1, args, 1, unit ? situ_node<true> : situ_node<false>,
                          tasks_for(F * n * T), pack(beta, lin_beta));
}

dade_tensor * inkling2_gate_mix(dade_context * ctx, dade_tensor * x, dade_tensor * m, dade_tensor * g,
                                dade_tensor * f) {
    const int64_t E = x->ne[0], T = x->ne[1];
    for (const dade_tensor * t : { x, m, g, f }) {
        check_rows(t, E, T);
    }
    dade_tensor * args[4] = { x, m, g, f };
    // two tangents per value: a token's gates (up to three rows of a few
    // thousand values) take less on one thread than the threads' hand-over
    return dade_custom_4d(ctx, DADE_TYPE_F32, E, T, 1, 1, args, 4, gate_mix_node, E * T < 4096 ? 1 : DADE_N_TASKS_MAX,
                          nullptr);
}

dade_tensor * inkling2_sigmoid_gate(dade_context * ctx, dade_tensor * att, dade_tensor * g) {
    const int64_t E = att->ne[0], T = att->ne[1];
    check_rows(att, E, T);
    check_rows(g, E, T);
    dade_tensor * args[2] = { att, g };
    // one exponential per value: one task until the rows are many
    return dade_custom_4d(ctx, DADE_TYPE_F32, E, T, 1, 1, args, 2, sigmoid_gate_node, E * T < 32768 ? 1 : DADE_N_TASKS_MAX,
                          nullptr);
}

dade_tensor * inkling2_sigmoid_gate_heads(dade_context * ctx, dade_tensor * att, dade_tensor * g) {
    const int64_t D = att->ne[0], H = att->ne[1], T = att->ne[2];
    DADE_ASSERT(att->type == DADE_TYPE_F32 && att->nb[0] == sizeof(float) && att->ne[3] == 1);
    check_rows(g, D * H, T);
    dade_tensor * args[2] = { att, g };
    return dade_custom_4d(ctx, DADE_TYPE_F32, D * H, T, 1, 1, args, 2, sigmoid_gate_node,
                          D * H * T < 32768 ? 1 : DADE_N_TASKS_MAX, reinterpret_cast<void *>(uintptr_t(1)));
}

dade_tensor * inkling2_rel_bias_rows(dade_context * ctx, dade_tensor * kb, dade_tensor * idx, dade_tensor * sink,
                                     float scale, dade_tensor * base) {
    DADE_ASSERT(kb->type == DADE_TYPE_F32 && kb->nb[0] == sizeof(float) && kb->ne[2] * kb->ne[3] == 1);
    DADE_ASSERT(idx->type == DADE_TYPE_I32 && idx->ne[1] * idx->ne[2] * idx->ne[3] == 1);
    DADE_ASSERT(!sink || (sink->type == DADE_TYPE_F32 && dade_is_contiguous(sink) && dade_nelements(sink) == kb->ne[1]));
    DADE_ASSERT(!base || (base->type == DADE_TYPE_F32 && base->nb[0] == sizeof(float) && base->ne[0] == idx->ne[0] &&
                          base->ne[1] == 1 && base->ne[2] == kb->ne[1] && base->ne[3] == 1));
    dade_tensor * args[4] = { kb, idx, sink, base };
    return dade_custom_4d(ctx, DADE_TYPE_F32, idx->ne[0], 1, kb->ne[1], 1, args, base ? 4 : sink ? 3 : 2,
                          rel_bias_rows_node, 1, pack_scale(scale));
}

dade_tensor * inkling2_conv_taps(dade_context * ctx, dade_tensor * y, dade_tensor * u, dade_tensor * proj, int64_t K,
                                 float scale) {
    const int64_t C = y->ne[0], T = y->ne[1];
    check_rows(y, C, T);
    check_rows(proj, proj->ne[0], T);
    DADE_ASSERT(K >= 1 && K < (int64_t(1) << 30) && proj->ne[0] % K == 0 && C % (proj->ne[0] / K) == 0);
    DADE_ASSERT(u->type == DADE_TYPE_F32 && u->nb[0] == sizeof(float) && u->ne[1] == C && u->ne[3] == 1);
    DADE_ASSERT(T % u->ne[2] == 0 && u->ne[0] == K - 1 + T / u->ne[2]);
    void *        ud      = reinterpret_cast<void *>(uintptr_t((uint64_t(K) << 32) | scale_bits(scale)));
    dade_tensor * args[3] = { y, u, proj };
    // a few multiply-adds per value: one task until the rows are many
    return dade_custom_4d(ctx, DADE_TYPE_F32, C, T, 1, 1, args, 3, conv_taps_node, C * T * K < 32768 ? 1 : DADE_N_TASKS_MAX,
                          ud);
}

dade_tensor * inkling2_control_inputs(dade_context * ctx, dade_tensor * t, dade_tensor * m) {
    const int64_t E = t->ne[0];
    DADE_ASSERT(t->ne[1] == 1 || t->ne[1] == 3);
    check_rows(t, E, t->ne[1]);
    check_rows(m, E, 4);
    dade_tensor * args[2] = { t, m };
    return dade_custom_4d(ctx, DADE_TYPE_F32, E, 7, 1, 1, args, 2, control_inputs_node, 1, nullptr);
}

dade_tensor * inkling2_mix_stack(dade_context * ctx, dade_tensor * prev, dade_tensor * x, bool first) {
    const int64_t E = x->ne[0];
    check_rows(x, E, 1);
    if (prev) {
        check_rows(prev, E, prev->ne[1]);
    }
    dade_tensor * args[2] = { x, prev };
    return dade_custom_4d(ctx, DADE_TYPE_F32, E, (prev ? prev->ne[1] : 0) + 1, 1, 1, args, prev ? 2 : 1,
                          mix_stack_node, 1, reinterpret_cast<void *>(uintptr_t(first ? 1 : 0)));
}

dade_tensor * inkling2_mix_weights(dade_context * ctx, dade_tensor * lg, float scale) {
    check_rows(lg, lg->ne[0], lg->ne[1]);
    dade_tensor * args[1] = { lg };
    return dade_custom_4d(ctx, DADE_TYPE_F32, lg->ne[1], lg->ne[0], 1, 1, args, 1, mix_weights_node, 1,
                          pack_scale(scale));
}

dade_tensor * inkling2_mix_weighted(dade_context * ctx, dade_tensor * keys, dade_tensor * lg, float scale) {
    const int64_t E = keys->ne[0], k = keys->ne[1], q = lg->ne[0];
    check_rows(keys, E, k);
    check_rows(lg, q, k);
    dade_tensor * args[2] = { keys, lg };
    // a few multiply-adds per value: one task until the rows are many
    return dade_custom_4d(ctx, DADE_TYPE_F32, E, q, 1, 1, args, 2, mix_weighted_node,
                          E * q * k < 32768 ? 1 : DADE_N_TASKS_MAX, pack_scale(scale));
}

dade_tensor * inkling2_mix_stack_sum(dade_context * ctx, dade_tensor * prev, dade_tensor * a, dade_tensor * b) {
    const int64_t E = a->ne[0];
    check_rows(a, E, 1);
    check_rows(b, E, 1);
    if (prev) {
        check_rows(prev, E, prev->ne[1]);
    }
    dade_tensor * args[3] = { a, b, prev };
    return dade_custom_4d(ctx, DADE_TYPE_F32, E, (prev ? prev->ne[1] : 0) + 2, 1, 1, args, prev ? 3 : 2,
                          mix_stack_sum_node, 1, nullptr);
}

dade_tensor * inkling2_mix_weighted_norm(dade_context * ctx, dade_tensor * keys, dade_tensor * lg, float scale,
                                         dade_tensor * w, float eps) {
    const int64_t E = keys->ne[0], k = keys->ne[1];
    check_rows(keys, E, k);
    check_rows(lg, 1, k);
    DADE_ASSERT(w->type == DADE_TYPE_F32 && dade_is_contiguous(w) && dade_nelements(w) == E);
    dade_tensor * args[3] = { keys, lg, w };
    // the norm needs the whole row: one task
    return dade_custom_4d(ctx, DADE_TYPE_F32, E, 1, 1, 1, args, 3, mix_weighted_node, 1, pack(scale, eps));
}

dade_tensor * inkling2_weighted_norms(dade_context * ctx, dade_tensor * x0, dade_tensor * x1, dade_tensor * x2,
                                      dade_tensor * w0, dade_tensor * w1, dade_tensor * w2, float eps) {
    const int64_t E = x0->ne[0];
    for (const dade_tensor * x : { x0, x1, x2 }) {
        check_rows(x, E, 1);
    }
    for (const dade_tensor * w : { w0, w1, w2 }) {
        DADE_ASSERT(w->type == DADE_TYPE_F32 && dade_is_contiguous(w) && dade_nelements(w) == E);
    }
    dade_tensor * args[6] = { x0, x1, x2, w0, w1, w2 };
    // three rows of a token: one task
    return dade_custom_4d(ctx, DADE_TYPE_F32, E, 3, 1, 1, args, 6, weighted_norms_node, 1, pack(0.0f, eps));
}

dade_tensor * inkling2_clip_rows(dade_context * ctx, dade_tensor * x, dade_tensor * w, float bound, float outer,
                                 dade_tensor * per_token) {
    DADE_ASSERT(x->type == DADE_TYPE_F32 && x->nb[0] == sizeof(float) && x->ne[3] == 1);
    DADE_ASSERT(bound >= 0.0f);
    if (w) {
        DADE_ASSERT((w->type == DADE_TYPE_F32 || w->type == DADE_TYPE_F16) && w->nb[0] == dade_type_size(w->type) &&
                    w->ne[3] == 1);
        DADE_ASSERT(w->ne[0] == x->ne[0] && x->ne[1] % w->ne[1] == 0 && x->ne[2] % w->ne[2] == 0);
    }
    if (per_token) {
        DADE_ASSERT(per_token->type == DADE_TYPE_F32 && dade_nelements(per_token) == x->ne[2] &&
                    per_token->ne[0] == 1 && per_token->ne[1] == 1);
    }
    uint32_t bb = 0, ob = 0;
    std::memcpy(&bb, &bound, sizeof(bb));
    std::memcpy(&ob, &outer, sizeof(ob));
    void *        ud      = reinterpret_cast<void *>(uintptr_t((uint64_t(ob) << 32) | bb));
    dade_tensor * args[3] = { x, w, per_token };
    // a few operations per value: one task until the rows are many
    return dade_custom_4d(ctx, DADE_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], 1, args, per_token ? 3 : w ? 2 : 1,
                          clip_rows_node,
                          dade_nelements(x) < 32768 ? 1 : DADE_N_TASKS_MAX, ud);
}

dade_tensor * inkling2_attn_rows(dade_context * ctx, dade_tensor * q, dade_tensor * wq, dade_tensor * k,
                                 dade_tensor * v, dade_tensor * r, dade_tensor * wr, dade_tensor * ls,
                                 const inkling2_row_bounds * bounds, bool rel_unit) {
    const int64_t D = q->ne[0], H = q->ne[1], Hkv = k->ne[1], R = r->ne[0];
    for (const dade_tensor * t : { q, k, v, r }) {
        DADE_ASSERT(t->type == DADE_TYPE_F32 && t->nb[0] == sizeof(float) && t->ne[2] == 1 && t->ne[3] == 1);
    }
    DADE_ASSERT(k->ne[0] == D && v->ne[0] == D && v->ne[1] == Hkv && r->ne[1] == H);
    for (const dade_tensor * w : { wq, wr }) {
        DADE_ASSERT((w->type == DADE_TYPE_F32 || w->type == DADE_TYPE_F16) && w->nb[0] == dade_type_size(w->type));
    }
    DADE_ASSERT(wq->ne[0] == D && wq->ne[1] == H && wr->ne[0] == R && wr->ne[1] == H);
    DADE_ASSERT(!ls || (ls->type == DADE_TYPE_F32 && dade_nelements(ls) == 1));
    DADE_ASSERT(bounds != nullptr);
    dade_tensor * args[7] = { q, wq, k, v, r, wr, ls };
    // a token's rows: fewer values than waking the threads pays for
    return dade_custom_4d(ctx, DADE_TYPE_F32, D * H + 2 * D * Hkv + R * H, 1, 1, 1, args, ls ? 7 : 6,
                          rel_unit ? attn_rows_node<true> : attn_rows_node<false>, 1,
                          const_cast<inkling2_row_bounds *>(bounds));
}
