// GLU: every output element is an activation of one input value times a
// gate value. The two operands are two sources of one shape, or the two
// halves of each row of a single source (the swapped flag exchanges them).
// Arithmetic is in f32; f16 and bf16 values are widened first and the
// result rounded once to the source's type.

#include "ops-attn.h"
#include "vec.h"

namespace {

constexpr float k_half        = 0.5f;
constexpr float k_sqrt_2_pi   = 0.7978846f;   // 0x3F4C422A
constexpr float k_gelu_coef_a = 0.044715f;    // 0x3D372713
constexpr float k_gelu_quick  = -1.702f;      // 0xBFD9DB23
constexpr float k_sqrt_1_2    = 0.70710677f;  // 0x3F3504F3
constexpr float k_gelu_lo     = -10.0f;
constexpr float k_gelu_hi     = 10.0f;

inline float slot_f32(const struct dade_tensor * t, int i) {
    float v;
    memcpy(&v, &t->op_params[i], sizeof(v));
    return v;
}

inline float gelu_tanh(float x) {
    const float a = x * k_half;
    const float c = fmaf(x * k_gelu_coef_a, x, 1.0f);
    const float t = tanhf((x * k_sqrt_2_pi) * c);
    return (t + 1.0f) * a;
}

inline float gelu_quick(float x) {
    return (1.0f / (expf(x * k_gelu_quick) + 1.0f)) * x;
}

inline float gelu_erf(float x) {
    return (x * k_half) * (erff(x * k_sqrt_1_2) + 1.0f);
}

inline float silu(float x) {
    return x / (expf(-x) + 1.0f);
}

// x limited from above, g to [-limit, limit]; NaN stays NaN.
inline float clamp_x(float x, float limit) {
    return limit < x ? limit : x;
}

inline float clamp_g(float g, float limit) {
    return g < -limit ? -limit : (limit < g ? limit : g);
}

// f32 GEGLU through the f16 GELU table inside (-10, 10).
inline float geglu_f32(float x, float g) {
    if (x <= k_gelu_lo) {
        return 0.0f;
    }
    if (x >= k_gelu_hi) {
        return x * g;
    }
    const dade_fp16_t h = dade_cpu_f32_to_f16(x);
    return dade_table_f32_f16[dade_table_gelu_f16[h]] * g;
}

struct glu_args {
    enum dade_glu_op op;
    float            alpha;
    float            limit;
};

// One row of nc outputs of element type T.
template <typename T> void glu_row(int nc, T * y, const T * x, const T * g, const glu_args & a) {
    using E = dade_ops_elem<T>;
    for (int i = 0; i < nc; ++i) {
        const float xv = E::to_f32(x[i]);
        float       r;
        switch (a.op) {
            case DADE_GLU_OP_REGLU: {
                r = xv > 0.0f ? xv * E::to_f32(g[i]) : 0.0f;
                break;
            }
            case DADE_GLU_OP_GEGLU:        r = gelu_tanh(xv) * E::to_f32(g[i]); break;
            case DADE_GLU_OP_SWIGLU:       r = silu(xv) * E::to_f32(g[i]); break;
            case DADE_GLU_OP_SWIGLU_OAI: {
                const float xc = clamp_x(xv, a.limit);
                const float gc = clamp_g(E::to_f32(g[i]), a.limit);
                r              = (xc / (expf(-xc * a.alpha) + 1.0f)) * (gc + 1.0f);
                break;
            }
            case DADE_GLU_OP_GEGLU_ERF:    r = gelu_erf(xv) * E::to_f32(g[i]); break;
            case DADE_GLU_OP_GEGLU_QUICK:  r = gelu_quick(xv) * E::to_f32(g[i]); break;
            case DADE_GLU_OP_SWIGLU_CLAMP: {
                const float xc = clamp_x(xv, a.limit);
                const float gc = clamp_g(E::to_f32(g[i]), a.limit);
                r              = (xc / (expf(-xc) + 1.0f)) * gc;
                break;
            }
            default: DADE_ABORT("fatal error");
        }
        y[i] = E::from_f32(r);
    }
}

// f32 rows: GEGLU through the table, SWIGLU and GEGLU_QUICK through the
// backend's vector routines.
template <> void glu_row<float>(int nc, float * y, const float * x, const float * g, const glu_args & a) {
    switch (a.op) {
        case DADE_GLU_OP_GEGLU:
            for (int i = 0; i < nc; ++i) {
                y[i] = geglu_f32(x[i], g[i]);
            }
            return;
        case DADE_GLU_OP_SWIGLU:
            dade_vec_swiglu_f32(nc, y, x, g);
            return;
        case DADE_GLU_OP_GEGLU_QUICK:
            dade_vec_geglu_quick_f32(nc, y, x, g);
            return;
        default:
            break;
    }
    for (int i = 0; i < nc; ++i) {
        const float xv = x[i];
        float       r;
        switch (a.op) {
            case DADE_GLU_OP_REGLU:     r = xv > 0.0f ? xv * g[i] : 0.0f; break;
            case DADE_GLU_OP_SWIGLU_OAI: {
                const float xc = clamp_x(xv, a.limit);
                const float gc = clamp_g(g[i], a.limit);
                r              = (xc / (expf(-xc * a.alpha) + 1.0f)) * (gc + 1.0f);
                break;
            }
            case DADE_GLU_OP_GEGLU_ERF: r = gelu_erf(xv) * g[i]; break;
            case DADE_GLU_OP_SWIGLU_CLAMP: {
                const float xc = clamp_x(xv, a.limit);
                const float gc = clamp_g(g[i], a.limit);
                r              = (xc / (expf(-xc) + 1.0f)) * gc;
                break;
            }
            default: DADE_ABORT("fatal error");
        }
        y[i] = r;
    }
}

// f16 rows: GEGLU and GEGLU_QUICK read the activation from the f16 tables.
template <>
void glu_row<dade_fp16_t>(int nc, dade_fp16_t * y, const dade_fp16_t * x, const dade_fp16_t * g,
                          const glu_args & a) {
    if (a.op == DADE_GLU_OP_GEGLU || a.op == DADE_GLU_OP_GEGLU_QUICK) {
        const dade_fp16_t * table = a.op == DADE_GLU_OP_GEGLU ? dade_table_gelu_f16 : dade_table_gelu_quick_f16;
        for (int i = 0; i < nc; ++i) {
            y[i] = dade_cpu_f32_to_f16(dade_table_f32_f16[g[i]] * dade_table_f32_f16[table[x[i]]]);
        }
        return;
    }
    // the generic form for every other member
    using E = dade_ops_elem<dade_fp16_t>;
    for (int i = 0; i < nc; ++i) {
        const float xv = E::to_f32(x[i]);
        const float gv = E::to_f32(g[i]);
        float       r;
        switch (a.op) {
            case DADE_GLU_OP_REGLU:     r = xv > 0.0f ? xv * gv : 0.0f; break;
            case DADE_GLU_OP_SWIGLU:    r = silu(xv) * gv; break;
            case DADE_GLU_OP_SWIGLU_OAI: {
                const float xc = clamp_x(xv, a.limit);
                const float gc = clamp_g(gv, a.limit);
                r              = (xc / (expf(-xc * a.alpha) + 1.0f)) * (gc + 1.0f);
                break;
            }
            case DADE_GLU_OP_GEGLU_ERF: r = gelu_erf(xv) * gv; break;
            case DADE_GLU_OP_SWIGLU_CLAMP: {
                const float xc = clamp_x(xv, a.limit);
                const float gc = clamp_g(gv, a.limit);
                r              = (xc / (expf(-xc) + 1.0f)) * gc;
                break;
            }
            default: DADE_ABORT("fatal error");
        }
        y[i] = E::from_f32(r);
    }
}

template <typename T> void glu_rows(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];

    DADE_ASSERT(dade_is_contiguous_1(src0));
    DADE_ASSERT(dade_is_contiguous_1(dst));
    if (src1 != NULL) {
        DADE_ASSERT(dade_is_contiguous_1(src1));
        DADE_ASSERT(src0->type == src1->type);
    }

    const int swapped = src1 == NULL ? dst->op_params[1] : 0;

    const int nc = (int) (src1 != NULL ? src0->ne[0] : src0->ne[0] / 2);
    const int nr = (int) dade_nrows(src0);

    DADE_ASSERT(dst->ne[0] == nc);
    DADE_ASSERT(dade_nrows(dst) == nr);
    // rows are written as the source's element type
    DADE_ASSERT(dst->type == src0->type);

    const glu_args args = { dade_get_glu_op(dst), slot_f32(dst, 2), slot_f32(dst, 3) };

    const int dr  = (nr + params->nth - 1) / params->nth;
    const int ir0 = dr * params->ith;
    const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    if (ir0 >= ir1 || nc < 1) {
        return;
    }

    for (int r = ir0; r < ir1; ++r) {
        const T * row0 = (const T *) ((const char *) src0->data + (int64_t) r * src0->nb[1]);
        const T * x;
        const T * g;
        if (src1 != NULL) {
            x = row0;
            g = (const T *) ((const char *) src1->data + (int64_t) r * src1->nb[1]);
        } else if (swapped) {
            x = row0 + nc;
            g = row0;
        } else {
            x = row0;
            g = row0 + nc;
        }
        T * y = (T *) ((char *) dst->data + (int64_t) r * dst->nb[1]);
        glu_row<T>(nc, y, x, g, args);
    }
}

} // namespace

void dade_compute_forward_glu(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const uint32_t op = (uint32_t) dade_get_glu_op(dst);
    if (op > DADE_GLU_OP_SWIGLU_CLAMP) {
        DADE_ABORT("fatal error");
    }
    switch (dst->src[0]->type) {
        case DADE_TYPE_F32:  glu_rows<float>(params, dst); break;
        case DADE_TYPE_F16:  glu_rows<dade_fp16_t>(params, dst); break;
        case DADE_TYPE_BF16: glu_rows<dade_bf16_t>(params, dst); break;
        default:             DADE_ABORT("fatal error");
    }
}
