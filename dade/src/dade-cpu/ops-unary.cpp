// UNARY: one element-wise function of the node's only source, chosen by the
// member in op_params slot 0. GELU, GELU_QUICK, SILU and GELU_ERF are
// computed here in f32, f16 and bf16 variants; every other member goes to
// the executor's element-wise kernel of the same name.

#include "kernels.h"
#include "ops-attn.h"
#include "unary-ops.h"
#include "vec.h"

using namespace dade::cpu::act;

namespace {

// One row of n elements; element i of y from element i of x only, so y may
// be x.
template <typename T> void unary_row(enum dade_unary_op op, int n, T * y, const T * x) {
    using E = dade_ops_elem<T>;
    for (int i = 0; i < n; ++i) {
        const float v = E::to_f32(x[i]);
        float       r;
        switch (op) {
            case DADE_UNARY_OP_GELU:       r = gelu_tanh(v); break;
            case DADE_UNARY_OP_GELU_QUICK: r = gelu_quick(v); break;
            case DADE_UNARY_OP_SILU:       r = silu(v); break;
            case DADE_UNARY_OP_GELU_ERF:   r = gelu_erf(v); break;
            default:                       DADE_ABORT("fatal error");
        }
        y[i] = E::from_f32(r);
    }
}

template <> void unary_row<float>(enum dade_unary_op op, int n, float * y, const float * x) {
    switch (op) {
        case DADE_UNARY_OP_GELU:       dade_vec_gelu_f32(n, y, x); return;
        case DADE_UNARY_OP_GELU_QUICK: dade_vec_gelu_quick_f32(n, y, x); return;
        case DADE_UNARY_OP_SILU:       dade_vec_silu_f32(n, y, x); return;
        case DADE_UNARY_OP_GELU_ERF:
            for (int i = 0; i < n; ++i) {
                y[i] = gelu_erf(x[i]);
            }
            return;
        default: DADE_ABORT("fatal error");
    }
}

template <> void unary_row<dade_fp16_t>(enum dade_unary_op op, int n, dade_fp16_t * y, const dade_fp16_t * x) {
    switch (op) {
        case DADE_UNARY_OP_GELU:
            for (int i = 0; i < n; ++i) {
                y[i] = dade_table_gelu_f16[x[i]];
            }
            return;
        case DADE_UNARY_OP_GELU_QUICK:
            for (int i = 0; i < n; ++i) {
                y[i] = dade_table_gelu_quick_f16[x[i]];
            }
            return;
        case DADE_UNARY_OP_SILU:
            for (int i = 0; i < n; ++i) {
                y[i] = dade_cpu_f32_to_f16(silu(dade_table_f32_f16[x[i]]));
            }
            return;
        case DADE_UNARY_OP_GELU_ERF:
            for (int i = 0; i < n; ++i) {
                y[i] = dade_cpu_f32_to_f16(gelu_erf(dade_table_f32_f16[x[i]]));
            }
            return;
        default: DADE_ABORT("fatal error");
    }
}

template <typename T>
void unary_rows(const struct dade_compute_params * params, struct dade_tensor * dst, enum dade_unary_op op) {
    const struct dade_tensor * src0 = dst->src[0];

    // rows are written as the source's element type, and each destination
    // row must hold a source row
    DADE_ASSERT(dst->type == src0->type);
    DADE_ASSERT(dade_are_same_shape(src0, dst));

    const int64_t nr = dade_nrows(src0);
    const int     n  = (int) src0->ne[0];

    if (n < 1) {
        return;
    }
    // elements [c0, c1) of row ir
    const auto run = [&](int64_t ir, int64_t c0, int64_t c1) {
        int64_t i1, i2, i3;
        dade_ops_row_index(ir, src0->ne[1], src0->ne[2], &i1, &i2, &i3);
        const T * x = (const T *) dade_ops_row(src0, i1, i2, i3);
        T *       y = (T *) dade_ops_row(dst, i1, i2, i3);
        unary_row<T>(op, (int) (c1 - c0), y + c0, x + c0);
    };
    if (nr < params->nth) {
        // a decoded token's one row: in pieces among the tasks (the f32 and
        // f16 GELUs look each value up in a table whose lines the products
        // before have pushed out of every cache)
        dade_ops_row_pieces pieces(params, nr, n);
        for (int64_t ir, c0, c1; pieces.next(&ir, &c0, &c1);) {
            run(ir, c0, c1);
        }
        return;
    }
    dade_ops_rows rows(params, nr);
    for (int64_t ir0, ir1; rows.next(&ir0, &ir1);) {
        for (int64_t ir = ir0; ir < ir1; ++ir) {
            run(ir, 0, n);
        }
    }
}

} // namespace

void dade_compute_forward_unary(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const enum dade_unary_op op = dade_get_unary_op(dst);
    switch (op) {
        case DADE_UNARY_OP_GELU:
        case DADE_UNARY_OP_GELU_QUICK:
        case DADE_UNARY_OP_SILU:
        case DADE_UNARY_OP_GELU_ERF:
            break;
        default:
            if ((uint32_t) op >= DADE_UNARY_OP_COUNT) {
                DADE_ABORT("fatal error");
            }
            // the element-wise members: the executor's own kernels
            dade_cpu_forward_unary_elementwise(params, dst);
            return;
    }
    switch (dst->src[0]->type) {
        case DADE_TYPE_F32:  unary_rows<float>(params, dst, op); break;
        case DADE_TYPE_F16:  unary_rows<dade_fp16_t>(params, dst, op); break;
#if DADE_HAS_UNARY_BF16 // else f32 and f16 only
        case DADE_TYPE_BF16: unary_rows<dade_bf16_t>(params, dst, op); break;
#endif
        default:             DADE_ABORT("fatal error");
    }
}
