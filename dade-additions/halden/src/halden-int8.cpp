// Builders of the int8 product with group rotation: the activation quantiser
// that packs rotated int8 rows with their scales into one tensor, the
// product node that carries the weights' scales and bias as extra sources,
// and the test by which the CPU recognises a product of packed input.
//
// A packed tensor keeps the scales in the rows after the padded int8 rows,
// so that one tensor (one buffer, one scheduler decision) carries both.

#include "dade-impl.h"

namespace {

// The largest power-of-four factor divided out of n: 1 for a power of four
// (and for 1 itself), 0 for 0, anything else for the rest.
int power_of_four_rest(int n) {
    while (n > 1 && n % 4 == 0) {
        n /= 4;
    }
    return n;
}

} // namespace

int64_t dade_i8_convrot_rows_padded(int64_t rows) {
    return (rows + 3) / 4 * 4;
}

int64_t dade_i8_convrot_scale_rows(int64_t rows, int64_t k) {
    return k > 0 ? (4 * rows + k - 1) / k : 0;
}

struct dade_tensor * dade_quantize_i8_convrot(struct dade_context * ctx, struct dade_tensor * a, int group_size) {
    DADE_ASSERT(a->type == DADE_TYPE_F32);
    DADE_ASSERT(dade_is_contiguous(a));
    DADE_ASSERT(group_size > 0 && a->ne[0] % group_size == 0);
    const int n = power_of_four_rest(group_size);
    DADE_ASSERT(n == 1);

    const int64_t k    = a->ne[0];
    const int64_t rows = a->ne[1] * a->ne[2] * a->ne[3];
    struct dade_tensor * result = dade_new_tensor_2d(
        ctx, DADE_TYPE_I8, k, dade_i8_convrot_rows_padded(rows) + dade_i8_convrot_scale_rows(rows, k));
    dade_set_op_params_i32(result, 0, group_size);
    result->op     = DADE_OP_QUANTIZE_I8_CONVROT;
    result->src[0] = a;
    return result;
}

struct dade_tensor * dade_mul_mat_i8_tensorwise(struct dade_context * ctx, struct dade_tensor * weight,
                                                struct dade_tensor * input, struct dade_tensor * weight_scale,
                                                struct dade_tensor * bias, int convrot_group_size) {
    DADE_ASSERT(weight->type == DADE_TYPE_I8);
    DADE_ASSERT(input->type == DADE_TYPE_F32 || input->type == DADE_TYPE_I8);
    DADE_ASSERT(weight_scale != NULL && weight_scale->type == DADE_TYPE_F32);
    DADE_ASSERT(dade_is_contiguous(weight_scale));
    DADE_ASSERT(dade_nelements(weight_scale) == weight->ne[1]);
    DADE_ASSERT(bias == NULL || (bias->type == DADE_TYPE_F32 && dade_is_contiguous(bias)));
    DADE_ASSERT(bias == NULL || dade_nelements(bias) == weight->ne[1]);
    DADE_ASSERT(convrot_group_size == 0 || weight->ne[0] % convrot_group_size == 0);
    const int n = power_of_four_rest(convrot_group_size);
    DADE_ASSERT(n == 0 || n == 1);

    // the rows the product stands for: a packed input's source, or the input
    struct dade_tensor * logical_input = input;
    int32_t packed_group = 0;
    if (input->type == DADE_TYPE_I8) {
        DADE_ASSERT(input->op == DADE_OP_QUANTIZE_I8_CONVROT);
        DADE_ASSERT(input->src[0] != NULL);
        const struct dade_tensor * source = input->src[0];
        const int64_t rows        = source->ne[1] * source->ne[2] * source->ne[3];
        const int64_t rows_padded = dade_i8_convrot_rows_padded(rows);
        const int64_t scale_rows  = dade_i8_convrot_scale_rows(rows, source->ne[0]);
        DADE_ASSERT(input->ne[0] == weight->ne[0]);
        DADE_ASSERT(input->ne[1] == rows_padded + scale_rows);
        logical_input = input->src[0];
        packed_group = dade_get_op_params_i32(input, 0);
    }
    DADE_ASSERT(dade_can_mul_mat(weight, logical_input));

    const int64_t ne[DADE_MAX_DIMS] = { weight->ne[1], logical_input->ne[1], logical_input->ne[2], logical_input->ne[3] };
    struct dade_tensor * result = dade_new_tensor(ctx, DADE_TYPE_F32, DADE_MAX_DIMS, ne);
    dade_set_op_params_i32(result, DADE_I8_SLOT_CONVROT, convrot_group_size);
    dade_set_op_params_i32(result, DADE_I8_SLOT_PACKED_GROUP, packed_group);
    result->op     = DADE_OP_MUL_MAT;
    result->src[0] = weight;
    result->src[1] = input;
    result->src[2] = weight_scale;
    result->src[3] = bias;
    return result;
}

bool dade_mul_mat_has_packed_i8_input(const struct dade_tensor * dst) {
    if (dst == NULL || dst->op != DADE_OP_MUL_MAT || dst->src[0] == NULL || dst->src[1] == NULL ||
        dade_get_op_params_i32(dst, DADE_I8_SLOT_PACKED_GROUP) <= 0) {
        return false;
    }
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];
    if (src0->type != DADE_TYPE_I8 || src1->type != DADE_TYPE_I8 || dst->type != DADE_TYPE_F32) {
        return false;
    }
    const int64_t k    = src0->ne[0];
    const int64_t rows = dst->ne[1] * dst->ne[2] * dst->ne[3];
    return k > 0 && dst->ne[0] == src0->ne[1] && dade_is_contiguous(src1) && src1->ne[0] == k &&
           src1->ne[1] == dade_i8_convrot_scale_rows(rows, k) + dade_i8_convrot_rows_padded(rows) &&
           src1->ne[2] == 1 && src1->ne[3] == 1;
}
