// Element-wise binary kernels. Every element is conv_dst(op(f32(a), f32(b))):
// both operands widened exactly, one single-precision operation, one
// rounding to the destination type.

#include "binary-ops.h"
#include "dade-cpu-impl.h"

#include <stdio.h>

#include <algorithm>
#include <type_traits>

namespace {

struct op_add {
    static constexpr dade_cpu_binary_kind kind = DADE_CPU_BINARY_ADD;
    static float apply(float a, float b) { return a + b; }
};
struct op_sub {
    static constexpr dade_cpu_binary_kind kind = DADE_CPU_BINARY_SUB;
    static float apply(float a, float b) { return a - b; }
};
struct op_mul {
    static constexpr dade_cpu_binary_kind kind = DADE_CPU_BINARY_MUL;
    static float apply(float a, float b) { return a * b; }
};
struct op_div {
    static constexpr dade_cpu_binary_kind kind = DADE_CPU_BINARY_DIV;
    static float apply(float a, float b) { return a / b; }
};

template <typename Op>
void row_f32(int64_t n, float * dst, const float * a, const float * b) {
    if (dade_cpu_x86_avx2()) {
        dade::cpu::avx2::binary_row_f32(Op::kind, n, dst, a, b);
        return;
    }
    for (int64_t k = 0; k < n; ++k) {
        dst[k] = Op::apply(a[k], b[k]);
    }
}

template <typename Op>
void row_scalar_f32(int64_t n, float * dst, const float * a, float b) {
    if (dade_cpu_x86_avx2()) {
        dade::cpu::avx2::binary_row_scalar_f32(Op::kind, n, dst, a, b);
        return;
    }
    for (int64_t k = 0; k < n; ++k) {
        dst[k] = Op::apply(a[k], b);
    }
}

template <typename Op>
void portable_row_f16_f32(int64_t n, dade_fp16_t * dst, const dade_fp16_t * a, const float * b) {
    for (int64_t k = 0; k < n; ++k) {
        dst[k] = dade_cpu_from_f32<dade_fp16_t>(Op::apply(dade_cpu_to_f32(a[k]), b[k]));
    }
}

template <typename Op>
void row_f16_f32(int64_t n, dade_fp16_t * dst, const dade_fp16_t * a, const float * b) {
    if (dade_cpu_x86_avx2()) {
        dade::cpu::avx2::binary_row_f16_f32(Op::kind, n, dst, a, b);
        return;
    }
    portable_row_f16_f32<Op>(n, dst, a, b);
}

// Rows shorter than this are joined with the rows that continue them.
constexpr int64_t JOINED_ROW_MIN = 1024;

// How many consecutive src0 rows (a product of its leading row extents)
// continue one another in all three operands: each tensor packed across
// them and src1 not repeated along them, up to rows of JOINED_ROW_MIN
// elements. Short rows (a rotation's pairs) then take one call for many
// elements. Each thread still computes the same rows as without joining
// (row r by thread r / ceil(rows / nth), which the executor relies on to
// leave out barriers between such nodes), and every element is the same
// operation on the same two values.
int64_t joined_rows(const dade_tensor * src0, const dade_tensor * src1, const dade_tensor * dst) {
    // src1's row is read as packed elements once joined: a one-element row
    // of a permuted view may have any element stride
    if (src1->ne[0] != src0->ne[0] || src1->nb[0] != dade_type_size(src1->type)) {
        return 1;
    }
    const auto packed_at = [](const dade_tensor * t, int d) {
        return t->nb[d] == t->nb[d - 1] * (size_t) t->ne[d - 1];
    };
    int64_t rows = 1, len = src0->ne[0];
    for (int d = 1; d < 4 && len < JOINED_ROW_MIN; ++d) {
        if (src1->ne[d] != src0->ne[d] || !packed_at(src0, d) || !packed_at(src1, d) || !packed_at(dst, d)) {
            break;
        }
        rows *= src0->ne[d];
        len *= src0->ne[d];
    }
    return rows;
}

template <typename Op, typename src0_t, typename src1_t, typename dst_t>
void apply_binary_op(const dade_compute_params * params, dade_tensor * dst) {
    const dade_tensor * src0 = dst->src[0];
    const dade_tensor * src1 = dst->src[1];

    DADE_ASSERT(dade_can_repeat(src1, src0) && dade_are_same_shape(src0, dst));

    const size_t nb0  = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    DADE_ASSERT(nb0 == sizeof(dst_t));
    DADE_ASSERT(nb00 == sizeof(src0_t));

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const size_t  nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const size_t  nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const size_t  nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];

    const int64_t nr  = dade_nrows(src0);
    const int64_t dr  = (nr + params->nth - 1) / params->nth;
    const int64_t ir0 = dr * params->ith;
    const int64_t ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    if (ir0 >= ir1) {
        return;
    }

    const bool    src1_rows = dade_is_contiguous_rows(src1);
    const int64_t group     = joined_rows(src0, src1, dst);

    for (int64_t r = ir0, c = 1; r < ir1; r += c) {
        // rows r .. r + c - 1 as one
        c = std::min(ir1 - r, group - r % group);
        const int64_t i03 = r / (ne01 * ne02);
        const int64_t i02 = (r - i03 * ne01 * ne02) / ne01;
        const int64_t i01 = r - i03 * ne01 * ne02 - i02 * ne01;

        const int64_t i13 = i03 % ne13;
        const int64_t i12 = i02 % ne12;
        const int64_t i11 = i01 % ne11;

        dst_t *        d = (dst_t *) ((char *) dst->data + i01 * nb1 + i02 * nb2 + i03 * nb3);
        const src0_t * a = (const src0_t *) ((const char *) src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03);
        const char *   b = (const char *) src1->data + i11 * nb11 + i12 * nb12 + i13 * nb13;

        const int64_t n0 = c * ne00, n1 = c > 1 ? n0 : ne10;
        if (src1_rows && n1 == 1) {
            // one value of src1 for the whole row (a scale per head): one
            // pass over the row rather than a row call per element
            const float bv = dade_cpu_to_f32(*(const src1_t *) b);
            if constexpr (std::is_same_v<src0_t, float> && std::is_same_v<dst_t, float>) {
                row_scalar_f32<Op>(n0, d, a, bv);
            } else {
                for (int64_t k = 0; k < n0; ++k) {
                    d[k] = dade_cpu_from_f32<dst_t>(Op::apply(dade_cpu_to_f32(a[k]), bv));
                }
            }
        } else if (src1_rows) {
            const src1_t * bb  = (const src1_t *) b;
            const int64_t  nr0 = n0 / n1;
            for (int64_t q = 0; q < nr0; ++q) {
                if constexpr (std::is_same_v<src0_t, float> && std::is_same_v<src1_t, float> &&
                              std::is_same_v<dst_t, float>) {
                    row_f32<Op>(n1, d + q * n1, a + q * n1, bb);
                } else if constexpr (std::is_same_v<src0_t, dade_fp16_t> && std::is_same_v<src1_t, float> &&
                                     std::is_same_v<dst_t, dade_fp16_t>) {
                    row_f16_f32<Op>(n1, d + q * n1, a + q * n1, bb);
                } else {
                    for (int64_t k = 0; k < n1; ++k) {
                        d[q * n1 + k] = dade_cpu_from_f32<dst_t>(
                            Op::apply(dade_cpu_to_f32(a[q * n1 + k]), dade_cpu_to_f32(bb[k])));
                    }
                }
            }
        } else {
            for (int64_t i = 0; i < n0; ++i) {
                const src1_t bv = *(const src1_t *) (b + (i % n1) * nb10);
                d[i] = dade_cpu_from_f32<dst_t>(Op::apply(dade_cpu_to_f32(a[i]), dade_cpu_to_f32(bv)));
            }
        }
    }
}

template <typename Op>
void binary_op(const dade_compute_params * params, dade_tensor * dst) {
    const dade_tensor * src0 = dst->src[0];
    const dade_tensor * src1 = dst->src[1];
    const dade_type t0 = src0->type, t1 = src1->type, td = dst->type;

    if (t0 == DADE_TYPE_F32) {
        if (t1 == DADE_TYPE_F32 && td == DADE_TYPE_F32) {
            return apply_binary_op<Op, float, float, float>(params, dst);
        }
    } else if (t0 == DADE_TYPE_F16) {
        if (t1 == DADE_TYPE_F32 && td == DADE_TYPE_F32) {
            return apply_binary_op<Op, dade_fp16_t, float, float>(params, dst);
        }
        if (t1 == DADE_TYPE_F32 && td == DADE_TYPE_F16) {
            return apply_binary_op<Op, dade_fp16_t, float, dade_fp16_t>(params, dst);
        }
        if (t1 == DADE_TYPE_F16 && td == DADE_TYPE_F16) {
            return apply_binary_op<Op, dade_fp16_t, dade_fp16_t, dade_fp16_t>(params, dst);
        }
    } else if (t0 == DADE_TYPE_BF16) {
        if (t1 == DADE_TYPE_F32 && td == DADE_TYPE_F32) {
            return apply_binary_op<Op, dade_bf16_t, float, float>(params, dst);
        }
        if (t1 == DADE_TYPE_F32 && td == DADE_TYPE_BF16) {
            return apply_binary_op<Op, dade_bf16_t, float, dade_bf16_t>(params, dst);
        }
        if (t1 == DADE_TYPE_BF16 && td == DADE_TYPE_BF16) {
            return apply_binary_op<Op, dade_bf16_t, dade_bf16_t, dade_bf16_t>(params, dst);
        }
    }
    DADE_ABORT("%s: unsupported types: dst: %s, src0: %s, src1: %s\n", "binary_op", dade_type_name(td),
               dade_type_name(t0), dade_type_name(t1));
}

} // namespace

void dade_cpu_binary_row_f16_f32(enum dade_cpu_binary_kind kind, int64_t n, dade_fp16_t * dst, const dade_fp16_t * a,
                                 const float * b) {
    switch (kind) {
        case DADE_CPU_BINARY_ADD: return portable_row_f16_f32<op_add>(n, dst, a, b);
        case DADE_CPU_BINARY_SUB: return portable_row_f16_f32<op_sub>(n, dst, a, b);
        case DADE_CPU_BINARY_MUL: return portable_row_f16_f32<op_mul>(n, dst, a, b);
        case DADE_CPU_BINARY_DIV: return portable_row_f16_f32<op_div>(n, dst, a, b);
    }
}

void dade_compute_forward_add_non_quantized(const dade_compute_params * params, dade_tensor * dst) {
    binary_op<op_add>(params, dst);
}

void dade_compute_forward_sub(const dade_compute_params * params, dade_tensor * dst) {
    binary_op<op_sub>(params, dst);
}

void dade_compute_forward_mul(const dade_compute_params * params, dade_tensor * dst) {
    binary_op<op_mul>(params, dst);
}

void dade_compute_forward_div(const dade_compute_params * params, dade_tensor * dst) {
    binary_op<op_div>(params, dst);
}
