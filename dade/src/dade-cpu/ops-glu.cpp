// GLU: every output element is an activation of one input value times a
// gate value. The two operands are two sources of one shape, or the two
// halves of each row of a single source (the swapped flag exchanges them).
// Arithmetic is in f32; f16 and bf16 values are widened first and the
// result rounded once to the source's type.

#include "ops-attn.h"
#include "vec.h"

#include <algorithm>

using namespace dade::cpu::act;

namespace {

// x limited from above, g to [-limit, limit]; NaN stays NaN.
inline float clamp_x(float x, float limit) {
    return limit < x ? limit : x;
}

inline float clamp_g(float g, float limit) {
    return g < -limit ? -limit : (limit < g ? limit : g);
}

// f32 GEGLU through the f16 GELU table inside (-10, 10); 0 at or below -10
// whatever the gate (an infinite or NaN gate included).
inline float geglu_f32(float x, float g) {
    if (x <= k_gelu_lo) {
        return 0.0f;
    }
    return gelu_f32(x) * g;
}

struct glu_args {
    enum dade_glu_op op;
    float            alpha;
    float            limit;
};

// Member a.op of activation input x and gate g, in f32.
inline float glu_value(const glu_args & a, float x, float g) {
    switch (a.op) {
        case DADE_GLU_OP_REGLU:       return x > 0.0f ? x * g : 0.0f;
        case DADE_GLU_OP_GEGLU:       return gelu_tanh(x) * g;
        case DADE_GLU_OP_SWIGLU:      return silu(x) * g;
        case DADE_GLU_OP_SWIGLU_OAI: {
            const float xc = clamp_x(x, a.limit);
            const float gc = clamp_g(g, a.limit);
            return (xc / (expf(-xc * a.alpha) + 1.0f)) * (gc + 1.0f);
        }
        case DADE_GLU_OP_GEGLU_ERF:   return gelu_erf(x) * g;
        case DADE_GLU_OP_GEGLU_QUICK: return gelu_quick(x) * g;
#if DADE_HAS_GLU_SWIGLU_CLAMP
        case DADE_GLU_OP_SWIGLU_CLAMP: {
            const float xc = clamp_x(x, a.limit);
            const float gc = clamp_g(g, a.limit);
            return (xc / (expf(-xc) + 1.0f)) * gc;
        }
#endif
        default: DADE_ABORT("fatal error");
    }
}

// One row of nc outputs of element type T through glu_value.
template <typename T> void glu_row_generic(int nc, T * y, const T * x, const T * g, const glu_args & a) {
    using E = dade_ops_elem<T>;
    for (int i = 0; i < nc; ++i) {
        y[i] = E::from_f32(glu_value(a, E::to_f32(x[i]), E::to_f32(g[i])));
    }
}

template <typename T> void glu_row(int nc, T * y, const T * x, const T * g, const glu_args & a) {
    glu_row_generic<T>(nc, y, x, g, a);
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
        case DADE_GLU_OP_SWIGLU:      dade_vec_swiglu_f32(nc, y, x, g); return;
        case DADE_GLU_OP_GEGLU_QUICK: dade_vec_geglu_quick_f32(nc, y, x, g); return;
        default:                      glu_row_generic<float>(nc, y, x, g, a); return;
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
    glu_row_generic<dade_fp16_t>(nc, y, x, g, a);
}

// True when t has src0's extents in dimensions 1 to 3, so that one row index
// addresses the same row of both.
bool same_rows(const struct dade_tensor * t, const struct dade_tensor * src0) {
    return t->ne[1] == src0->ne[1] && t->ne[2] == src0->ne[2] && t->ne[3] == src0->ne[3];
}

template <typename T> void glu_rows(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];

    DADE_ASSERT(dade_is_contiguous_1(src0));
    DADE_ASSERT(dade_is_contiguous_1(dst));
    if (src1 != NULL) {
        DADE_ASSERT(dade_is_contiguous_1(src1));
        DADE_ASSERT(src0->type == src1->type);
        DADE_ASSERT(same_rows(src1, src0));
    }

    const int swapped = src1 == NULL ? dade_get_op_params_i32(dst, 1) : 0;

    const int     nc = (int) (src1 != NULL ? src0->ne[0] : src0->ne[0] / 2);
    const int64_t nr = dade_nrows(src0);

    DADE_ASSERT(dst->ne[0] == nc);
    DADE_ASSERT(same_rows(dst, src0));
    // rows are written as the source's element type
    DADE_ASSERT(dst->type == src0->type);

    const glu_args args = { dade_get_glu_op(dst), dade_get_op_params_f32(dst, 2), dade_get_op_params_f32(dst, 3) };

    if (nc < 1) {
        return;
    }

    // a decoded token's one row is cut into pieces among the tasks
    dade_ops_row_pieces pieces(params, nr, nc);
    for (int64_t ir, c0, c1; pieces.next(&ir, &c0, &c1);) {
        int64_t i1, i2, i3;
        dade_ops_row_index(ir, src0->ne[1], src0->ne[2], &i1, &i2, &i3);
        const T * row0 = (const T *) dade_ops_row(src0, i1, i2, i3);
        const T * x;
        const T * g;
        if (src1 != NULL) {
            x = row0;
            g = (const T *) dade_ops_row(src1, i1, i2, i3);
        } else if (swapped) {
            x = row0 + nc;
            g = row0;
        } else {
            x = row0;
            g = row0 + nc;
        }
        T * y = (T *) dade_ops_row(dst, i1, i2, i3);
        glu_row<T>((int) (c1 - c0), y + c0, x + c0, g + c0, args);
    }
}

} // namespace

void dade_compute_forward_glu(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const uint32_t op = (uint32_t) dade_get_glu_op(dst);
    if (op >= DADE_GLU_OP_COUNT) {
        DADE_ABORT("fatal error");
    }
    switch (dst->src[0]->type) {
        case DADE_TYPE_F32:  glu_rows<float>(params, dst); break;
        case DADE_TYPE_F16:  glu_rows<dade_fp16_t>(params, dst); break;
        case DADE_TYPE_BF16: glu_rows<dade_bf16_t>(params, dst); break;
        default:             DADE_ABORT("fatal error");
    }
}
