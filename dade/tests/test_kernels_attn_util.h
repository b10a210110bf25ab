// Fused-attention test fixtures: building FLASH_ATTN_EXT nodes of any shape
// and cache type, and an independent double-precision reference.
#pragma once

#include "kernel_harness.h"

#include "dade-cpu/dade-cpu-traits.h"
#include "dade-cpu/ops-attn.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace attn_test {

// The nodes of these fixtures are computed by the fused-attention kernel.
inline const bool flash_attn_kernel_set = [] {
    kh::set_kernel(DADE_OP_FLASH_ATTN_EXT, dade_compute_forward_flash_attn_ext);
    return true;
}();

// One instruction-set form of the attention routines, held while a
// form_scope of it lives.
struct isa_form {
    const char * name;
    bool         avx2_limit;
    bool         portable;
};

// The forms this processor runs: AVX-512 where present, AVX2, portable.
inline std::vector<isa_form> forms() {
    std::vector<isa_form> f;
    if (dade_cpu_x86_avx512() && dade_ops_use_avx2()) {
        f.push_back({ "AVX-512", false, false });
    }
    if (dade_cpu_x86_avx2() && dade_ops_use_avx2()) {
        f.push_back({ "AVX2", true, false });
    }
    f.push_back({ "portable", false, true });
    return f;
}

struct form_scope {
    explicit form_scope(const isa_form & f) {
        dade::cpu::attn::limit_to_avx2(f.avx2_limit);
        dade_ops_force_portable(f.portable);
    }
    ~form_scope() {
        dade::cpu::attn::limit_to_avx2(false);
        dade_ops_force_portable(false);
    }
    form_scope(const form_scope &)             = delete;
    form_scope & operator=(const form_scope &) = delete;
};

// A FLASH_ATTN_EXT node and its inputs.
struct attn_spec {
    int64_t        DK = 64, DV = 64;
    int64_t        N = 4;             // query rows per head
    int64_t        H = 4, Hkv = 4;    // query heads, key/value heads
    int64_t        S = 1, Skv = 1;    // query sequences, key/value sequences
    int64_t        n_kv = 96;         // cache length
    enum dade_type kt = DADE_TYPE_F16, vt = DADE_TYPE_F16;
    float          scale = 0.125f, max_bias = 0.0f, softcap = 0.0f;
    bool           mask = false;
    int64_t        mask_planes = 1;   // mask->ne[2]: 1 or H
    bool           causal = false;    // mask hides positions after the row's own
    float          masked_frac = 0.0f;
    bool           sinks = false;
    int64_t        n_list = 0;        // > 0: a kv_rows list of this many entries per sequence
    bool           list_negatives = false;
    int32_t        prec = 0;
    uint32_t       seed = 1;
};

struct attn_node {
    dade_tensor * q = nullptr, * k = nullptr, * v = nullptr, * mask = nullptr, * sinks = nullptr;
    dade_tensor * rows = nullptr, * out = nullptr;
};

// Fills a tensor of any type with uniform values in [lo, hi): plain types
// element by element, block types by quantising f32 rows.
inline void fill_any(dade_tensor * t, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    if (!dade_is_quantized(t->type)) {
        kh::fill_uniform(t, seed, lo, hi);
        return;
    }
    std::mt19937                          rng(seed);
    test_util::uniform_float u(lo, hi);
    const dade_from_float_t               from = dade_get_type_traits_cpu(t->type)->from_float;
    std::vector<float>                    row(t->ne[0]);
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
                for (float & x : row) {
                    x = u(rng);
                }
                from(row.data(), kh::elem_ptr(t, 0, i1, i2, i3), t->ne[0]);
            }
}

// The keys or values of t (each head's rows end to end) laid out as a
// model's cache holds them: one row a position with every head's side by
// side, viewed with t's shape.
inline dade_tensor * model_rows(struct dade_context * ctx, const dade_tensor * t) {
    const size_t  e     = dade_type_size(t->type);
    dade_tensor * cache = dade_new_tensor_2d(ctx, t->type, t->ne[0] * t->ne[2], t->ne[1]);
    for (int64_t h = 0; h < t->ne[2]; ++h) {
        for (int64_t p = 0; p < t->ne[1]; ++p) {
            memcpy((char *) cache->data + p * cache->nb[1] + h * t->ne[0] * e,
                   (const char *) t->data + p * t->nb[1] + h * t->nb[2], t->ne[0] * e);
        }
    }
    return dade_view_3d(ctx, cache, t->ne[0], t->ne[1], t->ne[2], cache->nb[1], t->ne[0] * e, 0);
}

// Row (i1, i2, i3) of a tensor of any type, as f32.
inline std::vector<float> row_f32(const dade_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    std::vector<float> out(t->ne[0]);
    if (dade_is_quantized(t->type)) {
        dade_get_type_traits(t->type)->to_float(kh::elem_ptr(t, 0, i1, i2, i3), out.data(), t->ne[0]);
    } else {
        for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
            out[i0] = kh::get(t, i0, i1, i2, i3);
        }
    }
    return out;
}

inline attn_node build(struct dade_context * ctx, const attn_spec & s) {
    attn_node n;
    n.q = dade_new_tensor_4d(ctx, DADE_TYPE_F32, s.DK, s.N, s.H, s.S);
    n.k = dade_new_tensor_4d(ctx, s.kt, s.DK, s.n_kv, s.Hkv, s.n_list > 0 ? 1 : s.Skv);
    n.v = dade_new_tensor_4d(ctx, s.vt, s.DV, s.n_kv, s.Hkv, s.n_list > 0 ? 1 : s.Skv);
    kh::fill_uniform(n.q, s.seed, -1.0f, 1.0f);
    fill_any(n.k, s.seed + 1);
    fill_any(n.v, s.seed + 2);

    const int64_t n_pos = s.n_list > 0 ? s.n_list : s.n_kv;
    std::mt19937  rng(s.seed + 3);
    if (s.mask || s.max_bias > 0.0f) {
        n.mask = dade_new_tensor_4d(ctx, DADE_TYPE_F16, n_pos, s.N, s.mask_planes, 1);
        test_util::uniform_float u(0.0f, 1.0f);
        kh::for_each_index(n.mask, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
            float m = -u(rng);
            if (u(rng) < s.masked_frac) {
                m = -INFINITY;
            }
            if (s.causal && i0 > i1 + (n_pos - s.N)) {
                m = -INFINITY;
            }
            kh::set(n.mask, m, i0, i1, i2, i3);
        });
    }
    if (s.n_list > 0) {
        n.rows = dade_new_tensor_2d(ctx, DADE_TYPE_I32, s.n_list, s.S);
        for (int64_t j = 0; j < s.S; ++j) {
            std::vector<int32_t> perm(s.n_kv);
            for (int64_t i = 0; i < s.n_kv; ++i) {
                perm[i] = (int32_t) i;
            }
            std::shuffle(perm.begin(), perm.end(), rng);
            for (int64_t i = 0; i < s.n_list; ++i) {
                int32_t r = perm[i % s.n_kv];
                if (s.list_negatives && i % 5 == 2) {
                    r = -1 - (int32_t) (i % 3);
                }
                ((int32_t *) n.rows->data)[j * s.n_list + i] = r;
            }
        }
    }
    n.out = dade_flash_attn_ext_rows(ctx, n.q, n.k, n.v, n.mask, n.rows, s.scale, s.max_bias, s.softcap);
    if (s.sinks) {
        n.sinks = dade_new_tensor_1d(ctx, DADE_TYPE_F32, s.H);
        kh::fill_uniform(n.sinks, s.seed + 4, 0.0f, 3.0f);
        dade_flash_attn_ext_add_sinks(n.out, n.sinks);
    }
    if (s.prec != 0) {
        n.out->op_params[3] = s.prec;
    }
    return n;
}

// The query row as the key type's dot product sees it: unchanged for f32,
// f16 and f8 keys, rounded through the dot product's operand type otherwise.
inline std::vector<float> query_as_dotted(const std::vector<float> & q, enum dade_type kt) {
    const enum dade_type vdt = dade_get_type_traits_cpu(kt)->vec_dot_type;
    if (vdt == DADE_TYPE_F32) {
        return q;
    }
    std::vector<uint8_t> buf(dade_row_size(vdt, (int64_t) q.size()) + 64);
    dade_get_type_traits_cpu(vdt)->from_float(q.data(), buf.data(), (int64_t) q.size());
    std::vector<float> out(q.size());
    if (vdt == DADE_TYPE_BF16) {
        for (size_t i = 0; i < q.size(); ++i) {
            out[i] = dade_bf16_to_fp32(((const dade_bf16_t *) buf.data())[i]);
        }
    } else if (vdt == DADE_TYPE_Q8_K) {
        // blocks of 256: f32 scale, 256 signed bytes, 16 partial sums
        for (size_t b = 0; b < q.size() / 256; ++b) {
            const uint8_t * blk = buf.data() + b * 292;
            float           d;
            memcpy(&d, blk, 4);
            for (size_t i = 0; i < 256; ++i) {
                out[b * 256 + i] = d * (float) (int8_t) blk[4 + i];
            }
        }
    } else {
        dade_get_type_traits(vdt)->to_float(buf.data(), out.data(), (int64_t) q.size());
    }
    return out;
}

// ALiBi slope of head h, in double precision from its definition.
inline double ref_slope(double max_bias, int64_t n_head, int64_t h) {
    if (!(max_bias > 0.0)) {
        return 1.0;
    }
    int64_t p = 1;
    while (p * 2 <= n_head) {
        p *= 2;
    }
    if (h < p) {
        return std::pow(std::pow(2.0, -max_bias / (double) p), (double) (h + 1));
    }
    return std::pow(std::pow(2.0, -0.5 * max_bias / (double) p), (double) (2 * (h - p) + 1));
}

// Reference output of the node in [DV, H, N, S] order: for each query row
// the soft-max over the visible positions (and the sink) of the scaled,
// soft-capped, slope-masked scores, applied to the value rows; zeros for a
// row that sees nothing. Positions masked to -INFINITY and negative list
// entries are not visited.
// The key and value rows of one key head, each read as f32 once: every query
// head of the group (and every query row) reads the same rows, tens of
// thousands of heads in the widest case.
struct kv_rows {
    const dade_tensor *             t;
    int64_t                         i2 = -1, i3 = -1;
    std::vector<std::vector<float>> rows;

    explicit kv_rows(const dade_tensor * tensor) : t(tensor) {}

    const std::vector<float> & get(int64_t row, int64_t ik2, int64_t ik3) {
        if (ik2 != i2 || ik3 != i3) {
            i2 = ik2;
            i3 = ik3;
            rows.assign((size_t) t->ne[1], {});
        }
        std::vector<float> & r = rows[(size_t) row];
        if (r.empty()) {
            r = row_f32(t, row, ik2, ik3);
        }
        return r;
    }
};

inline std::vector<double> reference(const attn_spec & s, const attn_node & n) {
    const int64_t       n_pos = s.n_list > 0 ? s.n_list : s.n_kv;
    std::vector<double> out((size_t) (s.DV * s.H * s.N * s.S), 0.0);
    kv_rows             k_rows(n.k), v_rows(n.v);
    for (int64_t iq3 = 0; iq3 < s.S; ++iq3)
        for (int64_t iq2 = 0; iq2 < s.H; ++iq2)
            for (int64_t iq1 = 0; iq1 < s.N; ++iq1) {
                const std::vector<float> q  = query_as_dotted(row_f32(n.q, iq1, iq2, iq3), s.kt);
                const int64_t            ik2 = iq2 / (s.H / s.Hkv);
                const int64_t            ik3 = s.n_list > 0 ? 0 : iq3 / (s.S / s.Skv);
                const double             slope = ref_slope(s.max_bias, s.H, iq2);

                // the visible positions: each one's key row and masked term
                std::vector<double>        sc;
                std::vector<int64_t>       rows;
                std::vector<const float *> keys;
                for (int64_t ic = 0; ic < n_pos; ++ic) {
                    double mv = 0.0;
                    if (n.mask) {
                        const float m = kh::get(n.mask, ic, iq1, iq2 % n.mask->ne[2], iq3 % n.mask->ne[3]);
                        if (m == -INFINITY) {
                            continue;
                        }
                        mv = slope * (double) m;
                    }
                    int64_t row = ic;
                    if (n.rows) {
                        row = ((const int32_t *) n.rows->data)[iq3 * s.n_list + ic];
                        if (row < 0) {
                            continue;
                        }
                    }
                    sc.push_back(mv);
                    rows.push_back(row);
                    keys.push_back(k_rows.get(row, ik2, ik3).data());
                }
                // their scores, each dot product summed in index order; four
                // positions side by side, so that their additions overlap
                const auto score = [&](double d, size_t j) {
                    d *= s.scale;
                    if (s.softcap != 0.0f) {
                        d = s.softcap * std::tanh(d / s.softcap);
                    }
                    sc[j] = d + sc[j];
                };
                size_t at = 0;
                for (; at + 4 <= sc.size(); at += 4) {
                    double d0 = 0.0, d1 = 0.0, d2 = 0.0, d3 = 0.0;
                    for (int64_t i = 0; i < s.DK; ++i) {
                        d0 += (double) q[i] * (double) keys[at][i];
                        d1 += (double) q[i] * (double) keys[at + 1][i];
                        d2 += (double) q[i] * (double) keys[at + 2][i];
                        d3 += (double) q[i] * (double) keys[at + 3][i];
                    }
                    score(d0, at);
                    score(d1, at + 1);
                    score(d2, at + 2);
                    score(d3, at + 3);
                }
                for (; at < sc.size(); ++at) {
                    double d = 0.0;
                    for (int64_t i = 0; i < s.DK; ++i) {
                        d += (double) q[i] * (double) keys[at][i];
                    }
                    score(d, at);
                }
                double mx = -INFINITY;
                for (double x : sc) {
                    mx = std::max(mx, x);
                }
                double sink = -INFINITY;
                if (n.sinks) {
                    sink = ((const float *) n.sinks->data)[iq2];
                    mx   = std::max(mx, sink);
                }
                if (mx == -INFINITY) {
                    continue; // nothing visible: zeros
                }
                double              sum = n.sinks ? std::exp(sink - mx) : 0.0;
                std::vector<double> acc((size_t) s.DV, 0.0);
                for (size_t j = 0; j < sc.size(); ++j) {
                    const double             w  = std::exp(sc[j] - mx);
                    const std::vector<float> & vr = v_rows.get(rows[j], ik2, ik3);
                    sum += w;
                    for (int64_t i = 0; i < s.DV; ++i) {
                        acc[i] += w * (double) vr[i];
                    }
                }
                double * o = &out[(size_t) (((iq3 * s.N + iq1) * s.H + iq2) * s.DV)];
                for (int64_t i = 0; i < s.DV; ++i) {
                    o[i] = acc[i] / sum;
                }
            }
    return out;
}

// The one-chunk row kernel called alone on thread 0 of one task, with the
// work slice the node's rows need: query rows [ir0, ir1) over positions
// [ic0, ic1), written to out or, with partials, as records stride floats
// apart.
inline void one_chunk(dade_tensor * out, int64_t ir0, int64_t ir1, int64_t ic0, int64_t ic1,
                      float * partials = nullptr, int64_t stride = 0) {
    const int64_t       DK = out->src[1]->ne[0], DV = out->src[2]->ne[0];
    std::vector<float>  work((size_t) (DK + 2 * DV + 16));
    dade_compute_params p = { 0, 1, work.size() * sizeof(float), work.data(), nullptr, false };
    dade_compute_forward_flash_attn_ext_f16_one_chunk(&p, out, (int) ir0, (int) ir1, ic0, ic1, partials, stride);
}

// The key split's output for a node of one sequence on nt tasks, made from
// the row kernel as the split is defined, in dst's order (DV values a head,
// the heads of a row, then the rows). One query row: the cache's positions
// (the whole view, closed ones and all) cut into ranges of ceil(n / nt), the
// row kernel's record of each head over each range, and each head's records
// folded in range order: a record with S = 0 or an empty range passed over,
// else M' = max(M, Mt), a = e^(M - M'), b = e^(Mt - M'), each value
// fma(Vt, b, acc * a), S = fma(St, b, S * a); then the values times 1/S
// (zeros where S stays 0). Several rows: the row kernel over every position,
// whatever nt. out's data is overwritten.
inline std::vector<float> split_by_ranges(dade_tensor * out, int nt) {
    const int64_t N = out->src[0]->ne[1], H = out->src[0]->ne[2];
    const int64_t DV = out->src[2]->ne[0], n = out->src[1]->ne[1];
    if (N > 1) {
        one_chunk(out, 0, N * H, 0, n);
        return kh::values(out);
    }
    const int64_t      per    = (n + nt - 1) / nt;
    const int64_t      stride = DV + 2;
    std::vector<float> rec((size_t) (H * stride)), acc((size_t) (H * DV), 0.0f);
    std::vector<float> M((size_t) H, -INFINITY), S((size_t) H, 0.0f);
    for (int64_t t = 0; t < nt; ++t) {
        const int64_t kv0 = t * per;
        if (kv0 >= n) {
            continue;
        }
        one_chunk(out, 0, H, kv0, std::min(kv0 + per, n), rec.data(), stride);
        for (int64_t h = 0; h < H; ++h) {
            const float * r = rec.data() + h * stride;
            if (r[1] == 0.0f) {
                continue;
            }
            const float Mn = fmaxf(M[(size_t) h], r[0]);
            const float a  = expf(M[(size_t) h] - Mn);
            const float b  = expf(r[0] - Mn);
            for (int64_t i = 0; i < DV; ++i) {
                float & x = acc[(size_t) (h * DV + i)];
                x         = fmaf(r[2 + i], b, x * a);
            }
            S[(size_t) h] = fmaf(r[1], b, S[(size_t) h] * a);
            M[(size_t) h] = Mn;
        }
    }
    for (int64_t h = 0; h < H; ++h) {
        const float inv = S[(size_t) h] == 0.0f ? 0.0f : 1.0f / S[(size_t) h];
        for (int64_t i = 0; i < DV; ++i) {
            acc[(size_t) (h * DV + i)] *= inv;
        }
    }
    return acc;
}

// Whether t's floats hold v's bits, element for element.
inline bool same_bits(const dade_tensor * t, const std::vector<float> & v) {
    const std::vector<uint8_t> b = kh::bytes(t);
    return b.size() == v.size() * sizeof(float) && memcmp(b.data(), v.data(), b.size()) == 0;
}

// Largest difference |got - ref| beyond atol + rtol*|ref| (0 when all fit),
// and the count of elements of got that are not finite.
struct diff {
    double worst     = 0.0;
    size_t nonfinite = 0;
};

inline diff compare(const dade_tensor * out, const std::vector<double> & ref, double atol, double rtol) {
    diff                     d;
    const std::vector<float> got = kh::values(out);
    EXPECT_EQ(got.size(), ref.size());
    for (size_t i = 0; i < got.size() && i < ref.size(); ++i) {
        if (!std::isfinite(got[i])) {
            ++d.nonfinite;
            continue;
        }
        const double e = std::fabs((double) got[i] - ref[i]) - (atol + rtol * std::fabs(ref[i]));
        d.worst        = std::max(d.worst, e);
    }
    return d;
}

} // namespace attn_test
