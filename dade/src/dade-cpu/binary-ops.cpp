// Element-wise binary kernels. Every element is conv_dst(op(f32(a), f32(b))):
// both operands widened exactly, one single-precision operation, one
// rounding to the destination type.

#include "binary-ops.h"
#include "dade-cpu-impl.h"
#include "ops.h"
#include "vec.h"

#include <stdio.h>

#include <type_traits>

namespace {

// Each of these four structs carries one operation twice: apply for the scalar loops in this file,
// and kind for the AVX2 row functions, which take the operation as an argument. The two must name
// the same operation, or a result would depend on which processor ran it.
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

// The single value is the right-hand operand, which matters for SUB and DIV: a[k] - b and a[k] /
// b, not the reverse. It arrives already widened to f32, so one function serves every type of
// src1.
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

// Kept apart from row_f16_f32 so that dade_cpu_binary_row_f16_f32 reaches this scalar loop even on
// a processor with AVX2, where row_f16_f32 would take the vector form.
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

// Runs one node for one fixed triple of types. Rows are counted over dimensions 1 to 3 of src0,
// and each row takes one of three paths by src1's layout: one value for the row, packed elements
// repeated along it, or elements read through their stride.
template <typename Op, typename src0_t, typename src1_t, typename dst_t>
void apply_binary_op(const dade_compute_params * params, dade_tensor * dst) {
    const dade_tensor * src0 = dst->src[0];
    const dade_tensor * src1 = dst->src[1];

    // src1 must fit a whole number of times into src0 in each dimension. The remainders that pick
    // src1's row and the exact division ne00 / ne10 below rest on this.
    DADE_ASSERT(dade_can_repeat(src1, src0) && dade_are_same_shape(src0, dst));

    const size_t nb0  = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    // d and a are indexed as plain arrays, so dst and src0 must be packed within a row. Their
    // higher strides are free, and src1 has a path of its own for elements that lie apart.
    DADE_ASSERT(nb0 == sizeof(dst_t));
    DADE_ASSERT(nb00 == sizeof(src0_t));

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0  = dst->ne[0];
    const size_t  nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const size_t  nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const size_t  nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];

    const bool src1_rows = dade_is_contiguous_rows(src1);

    dade_ops_rows rows(params, dade_nrows(src0));
    for (int64_t ir0, ir1; rows.next(&ir0, &ir1);) {
        for (int64_t r = ir0; r < ir1; ++r) {
            // Splits the flat row number into its three indices. With ne01 = 4 and ne02 = 3, row
            // 17 gives i03 = 17 / 12 = 1, i02 = (17 - 12) / 4 = 1 and i01 = 17 - 12 - 4 = 1.
            const int64_t i03 = r / (ne01 * ne02);
            const int64_t i02 = (r - i03 * ne01 * ne02) / ne01;
            const int64_t i01 = r - i03 * ne01 * ne02 - i02 * ne01;

            // Wraps each index to src1's extent, which is the broadcast over the outer dimensions:
            // with ne11 = 2, rows 0, 1, 2, 3 read src1's rows 0, 1, 0, 1, and an extent of 1
            // always gives index 0.
            const int64_t i13 = i03 % ne13;
            const int64_t i12 = i02 % ne12;
            const int64_t i11 = i01 % ne11;

            dst_t *        d = (dst_t *) ((char *) dst->data + i01 * nb1 + i02 * nb2 + i03 * nb3);
            const src0_t * a = (const src0_t *) ((const char *) src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03);
            const char *   b = (const char *) src1->data + i11 * nb11 + i12 * nb12 + i13 * nb13;

            if (src1_rows && ne10 == 1) {
                // one value of src1 for the whole row (a scale per head): one
                // pass over the row rather than a row call per element
                const float bv = dade_cpu_to_f32(*(const src1_t *) b);
                // Only src0 and dst have to be f32 here, since bv is widened whatever src1's type.
                if constexpr (std::is_same_v<src0_t, float> && std::is_same_v<dst_t, float>) {
                    row_scalar_f32<Op>(ne00, d, a, bv);
                } else {
                    for (int64_t k = 0; k < ne00; ++k) {
                        d[k] = dade_cpu_from_f32<dst_t>(Op::apply(dade_cpu_to_f32(a[k]), bv));
                    }
                }
            } else if (src1_rows) {
                const src1_t * bb  = (const src1_t *) b;
                // src1's row is laid end to end along src0's. With ne00 = 12 and ne10 = 4 there
                // are three passes, and the last (c = 2) combines a[8..11] with bb[0..3].
                const int64_t  nr0 = ne00 / ne10;
                for (int64_t c = 0; c < nr0; ++c) {
                    // The choice has to be made at compile time: the row functions take exact
                    // pointer types, so an ordinary if would not compile for the other type
                    // triples.
                    if constexpr (std::is_same_v<src0_t, float> && std::is_same_v<src1_t, float> &&
                                  std::is_same_v<dst_t, float>) {
                        row_f32<Op>(ne10, d + c * ne10, a + c * ne10, bb);
                    } else if constexpr (std::is_same_v<src0_t, dade_fp16_t> && std::is_same_v<src1_t, float> &&
                                         std::is_same_v<dst_t, dade_fp16_t>) {
                        row_f16_f32<Op>(ne10, d + c * ne10, a + c * ne10, bb);
                    } else {
                        for (int64_t k = 0; k < ne10; ++k) {
                            d[c * ne10 + k] = dade_cpu_from_f32<dst_t>(
                                Op::apply(dade_cpu_to_f32(a[c * ne10 + k]), dade_cpu_to_f32(bb[k])));
                        }
                    }
                }
            } else {
                for (int64_t i = 0; i < ne0; ++i) {
                    // The remainder repeats src1 along the row and nb10 steps over its gaps: with
                    // ne10 = 4, element 9 of dst reads src1's element 1, nb10 bytes from b.
                    const src1_t bv = *(const src1_t *) (b + (i % ne10) * nb10);
                    d[i] = dade_cpu_from_f32<dst_t>(Op::apply(dade_cpu_to_f32(a[i]), dade_cpu_to_f32(bv)));
                }
            }
        }
    }
}

// Turns the tensors' run-time types into one instantiation of apply_binary_op. An F32 src0 needs
// F32 throughout; a half-precision src0 takes an F32 src1 with a dst of F32 or its own type, or
// its own type in all three places.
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
    // Each accepted triple has returned by now, so every other one ends here, F16 with F16 into
    // F32 among them.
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

// Starts with no product and no sum; then is null through its member initialiser. In that state
// dade_cpu_sum_rows makes just the sum it is given.
thread_local struct dade_cpu_product_sum dade_cpu_sum_after = { nullptr, nullptr, false };

namespace {

// Elements [e0, e1) of row r (counted over dimensions 1 to 3) of t.
template <typename T> T * row_elements(const dade_tensor * t, int64_t r, int64_t e0) {
    const int64_t n1 = t->ne[1], n2 = t->ne[2];
    const int64_t i3 = r / (n1 * n2);
    const int64_t i2 = (r - i3 * n1 * n2) / n1;
    const int64_t i1 = r - i3 * n1 * n2 - i2 * n1;
    // Steps by the size of a float whatever nb[0] says, so the tensor must be packed F32 along
    // dimension 0: e0 = 8 moves 32 bytes into the row.
    return (T *) ((char *) t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3] + (size_t) e0 * sizeof(float));
}

// Reads both operands at the same row and element as the sum, with no wrapping, so both must have
// the sum's full shape.
void add_rows(dade_tensor * sum, int64_t e0, int64_t e1, int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
        // the operands in the kernel's order: the same row function, the same bits
        row_f32<op_add>(e1 - e0, row_elements<float>(sum, r, e0), row_elements<const float>(sum->src[0], r, e0),
                        row_elements<const float>(sum->src[1], r, e0));
    }
}

} // namespace

void dade_cpu_sum_rows(struct dade_tensor * sum, int64_t e0, int64_t e1, int64_t r0, int64_t r1) {
    add_rows(sum, e0, e1, r0, r1);
    // The reader counts only when this thread's record names this very sum; a record left for
    // another sum is ignored.
    dade_tensor * then = dade_cpu_sum_after.sum == sum ? dade_cpu_sum_after.then : nullptr;
    if (then == nullptr) {
        return;
    }
    if (then->op == DADE_OP_ADD) {
        // Has to follow the first add_rows, because the reader takes the elements just stored in
        // sum. Its other operand must already hold its values in this range.
        add_rows(then, e0, e1, r0, r1);
        return;
    }
    // the f32 GELU's row function, which its kernel gives a piece of a row
    // just as it gives a whole one
    DADE_ASSERT(then->op == DADE_OP_UNARY && dade_get_unary_op(then) == DADE_UNARY_OP_GELU);
    for (int64_t r = r0; r < r1; ++r) {
        // The row function takes an int count, so a piece e1 - e0 must fit in one.
        dade_vec_gelu_f32((int) (e1 - e0), row_elements<float>(then, r, e0), row_elements<const float>(sum, r, e0));
    }
}

void dade_compute_forward_add_non_quantized(const dade_compute_params * params, dade_tensor * dst) {
    binary_op<op_add>(params, dst);
}

// src0 is the left operand and fixes the result's shape. A one-element src0 against a longer src1
// fails the shape assertion, although ADD or MUL could have its operands swapped.
void dade_compute_forward_sub(const dade_compute_params * params, dade_tensor * dst) {
    binary_op<op_sub>(params, dst);
}

void dade_compute_forward_mul(const dade_compute_params * params, dade_tensor * dst) {
    binary_op<op_mul>(params, dst);
}

// op_div::apply has no test for a zero divisor: in IEEE arithmetic 1 / 0 gives infinity and 0 / 0
// gives NaN, and both are stored like other results.
void dade_compute_forward_div(const dade_compute_params * params, dade_tensor * dst) {
    binary_op<op_div>(params, dst);
}
