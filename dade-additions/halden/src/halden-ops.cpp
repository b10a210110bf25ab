// Builders of the operators this build adds for its model families (the
// fused rotary application; the diagonal masks' are the shared
// dade-ops-diag-mask.cpp) and the precision setters of existing nodes.
//
// The setters only store a value in a parameter slot. The soft-max precision
// of an attention node has a slot of its own: slot 4 of FLASH_ATTN_EXT is the
// key bound of its sparse-mask road, which a precision value must never be
// taken for.

#include "dade-impl.h"

namespace {

// Slots of the precision settings (dade_flash_attn_ext_get_prec reads 3).
enum {
    kMulMatSlotPrec       = 0,
    kFlashAttnSlotPrec    = 3,
    kFlashAttnSlotSoftmax = DADE_FLASH_ATTN_SLOT_SOFTMAX_PREC,
};
static_assert(kFlashAttnSlotSoftmax != 4, "slot 4 is the attention's key bound");

struct dade_tensor * rope_apply_node(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * table,
                                     bool interleaved, bool angles, bool rounded = false) {
    const int64_t ne[3] = { a->ne[0], a->ne[2], a->ne[1] * a->ne[3] };
    struct dade_tensor * result = dade_new_tensor(ctx, DADE_TYPE_F32, 3, ne);
    dade_set_op_params_i32(result, 0, interleaved ? 1 : 0);
    dade_set_op_params_i32(result, 1, angles ? 1 : 0);
    dade_set_op_params_i32(result, 2, rounded ? 1 : 0);
    result->op     = DADE_OP_ROPE_APPLY;
    result->src[0] = a;
    result->src[1] = table;
    return result;
}

// The operands of the matrix-table forms (the messages name a and pe).
void check_matrix_operands(const struct dade_tensor * a, const struct dade_tensor * pe) {
    DADE_ASSERT(a->type == DADE_TYPE_F32 && pe->type == DADE_TYPE_F32);
    DADE_ASSERT(a->ne[0] % 2 == 0);
    DADE_ASSERT(pe->ne[0] == 2 && pe->ne[1] == 2);
    DADE_ASSERT(pe->ne[2] == a->ne[0]/2 && pe->ne[3] == a->ne[2]);
}

} // namespace

struct dade_tensor * dade_rope_apply(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * pe,
                                     bool interleaved) {
    check_matrix_operands(a, pe);
    return rope_apply_node(ctx, a, pe, interleaved, false);
}

struct dade_tensor * dade_rope_apply_rounded(struct dade_context * ctx, struct dade_tensor * a,
                                             struct dade_tensor * pe, bool interleaved) {
    check_matrix_operands(a, pe);
    return rope_apply_node(ctx, a, pe, interleaved, false, true);
}

struct dade_tensor * dade_rope_apply_angles(struct dade_context * ctx, struct dade_tensor * a,
                                            struct dade_tensor * theta, bool interleaved) {
    DADE_ASSERT(a->type == DADE_TYPE_F32 && theta->type == DADE_TYPE_F32);
    DADE_ASSERT(a->ne[0] % 2 == 0);
    DADE_ASSERT(theta->ne[0] == a->ne[0]/2 && theta->ne[1] == a->ne[2] && theta->ne[2] == 1 && theta->ne[3] == 1);
    return rope_apply_node(ctx, a, theta, interleaved, true);
}

bool dade_prec_set_softmax(struct dade_tensor * t, enum dade_prec prec) {
    if (t->op != DADE_OP_FLASH_ATTN_EXT) {
        return false;
    }
    dade_set_op_params_i32(t, kFlashAttnSlotSoftmax, (int32_t) prec);
    return true;
}

void dade_mul_mat_set_prec(struct dade_tensor * a, enum dade_prec prec) {
    DADE_ASSERT(a->op == DADE_OP_MUL_MAT);
    dade_set_op_params_i32(a, kMulMatSlotPrec, (int32_t) prec);
}

void dade_flash_attn_ext_set_prec(struct dade_tensor * a, enum dade_prec prec) {
    DADE_ASSERT(a->op == DADE_OP_FLASH_ATTN_EXT);
    dade_set_op_params_i32(a, kFlashAttnSlotPrec, (int32_t) prec);
}
