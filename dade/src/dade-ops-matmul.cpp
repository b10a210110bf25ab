// Constructors of the matrix products and the setters of their precision
// codes and kernel hint.

#include "dade-impl.h"

// Slots of the product settings.
enum {
    DADE_MUL_MAT_SLOT_PREC_ACC  = 0, // MUL_MAT, MUL_MAT_ID
    DADE_MUL_MAT_SLOT_HINT      = 1, // MUL_MAT
    DADE_MUL_MAT_SLOT_PREC_SRC1 = 3, // MUL_MAT, MUL_MAT_ID
    // Index 3 also holds DADE_MUL_MAT_SLOT_PREC_SRC1 on the matrix products, so its meaning
    // depends on the node's op, and each accessor below tests the op before touching it. On
    // attention nodes, slots 0 to 2 are taken by the scale, max_bias and logit_softcap floats.
    DADE_FLASH_ATTN_SLOT_PREC   = 3, // FLASH_ATTN_EXT
};

// The shared dimension is ne[1], not ne[0]. The batch dimensions of t0 must divide those of t1: 2
// against 6 passes and is reused three times, while 4 against 6 fails.
static inline bool dade_can_out_prod(const struct dade_tensor * t0, const struct dade_tensor * t1) {
    return (t0->ne[1] == t1->ne[1]) &&
           (t1->ne[2] % t0->ne[2] == 0) &&
           (t1->ne[3] % t0->ne[3] == 0);
}

// ne[0] is the dimension summed over, and each remaining extent of b is kept: a [64, 32] with b
// [64, 10, 2] gives [32, 10, 2, 1]. The result is F32 whatever the operand types.
struct dade_tensor * dade_mul_mat(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b) {
    DADE_ASSERT(dade_can_mul_mat(a, b));
    DADE_ASSERT(!dade_is_transposed(a));

    const int64_t ne[DADE_MAX_DIMS] = { a->ne[1], b->ne[1], b->ne[2], b->ne[3] };
    struct dade_tensor * result = dade_new_tensor(ctx, DADE_TYPE_F32, DADE_MAX_DIMS, ne);

    result->op     = DADE_OP_MUL_MAT;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}

// Each token in ne[2] of b picks ids->ne[0] matrices out of as. With as [64, 32, 8], b [64, 1, 10]
// and ids [2, 10] the result is [32, 2, 10, 1], and the single row of b serves both chosen
// experts. The ids are checked for type and shape; their values are not read here.
struct dade_tensor * dade_mul_mat_id(struct dade_context * ctx, struct dade_tensor * as, struct dade_tensor * b,
                                     struct dade_tensor * ids) {
    DADE_ASSERT(!dade_is_transposed(as));
    DADE_ASSERT(ids->type == DADE_TYPE_I32);

    DADE_ASSERT(as->ne[3] == 1);                      // as is 3-D: one matrix per expert
    DADE_ASSERT(b->ne[3] == 1);                       // b is 3-D
    DADE_ASSERT(ids->ne[2] == 1 && ids->ne[3] == 1);  // ids is 2-D
    DADE_ASSERT(ids->ne[1] == b->ne[2]);              // one list of experts per token
    DADE_ASSERT(as->ne[0] == b->ne[0]);               // inner dimensions agree
    DADE_ASSERT(ids->ne[0] % b->ne[1] == 0);          // b's rows repeat over the chosen experts

    const int64_t ne[DADE_MAX_DIMS] = { as->ne[1], ids->ne[0], b->ne[2], 1 };
    struct dade_tensor * result = dade_new_tensor(ctx, DADE_TYPE_F32, DADE_MAX_DIMS, ne);

    result->op     = DADE_OP_MUL_MAT_ID;
    result->src[0] = as;
    result->src[1] = b;
    result->src[2] = ids;

    return result;
}

// Sums over ne[1], which both operands share, and keeps ne[0] of each: a [4, 3] with b [5, 3]
// gives [4, 5]. The batch extents come from b, because a is the one that may be repeated.
struct dade_tensor * dade_out_prod(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b) {
    DADE_ASSERT(dade_can_out_prod(a, b));
    DADE_ASSERT(!dade_is_transposed(a));

    const int64_t ne[DADE_MAX_DIMS] = { a->ne[0], b->ne[0], b->ne[2], b->ne[3] };
    struct dade_tensor * result = dade_new_tensor(ctx, DADE_TYPE_F32, DADE_MAX_DIMS, ne);

    result->op     = DADE_OP_OUT_PROD;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}

// ---------------------------------------------------------------------------
// Precision codes and the kernel hint
// ---------------------------------------------------------------------------

static inline bool dade_is_mul_mat_op(enum dade_op op) {
    return op == DADE_OP_MUL_MAT || op == DADE_OP_MUL_MAT_ID;
}

// Needs a node whose op is already set, since the op selects the slot. Any other op is left
// unchanged and reported with false, so a caller may try this on an arbitrary node.
bool dade_prec_set_acc(struct dade_tensor * a, enum dade_prec prec) {
    if (dade_is_mul_mat_op(a->op)) {
        dade_set_op_params_i32(a, DADE_MUL_MAT_SLOT_PREC_ACC, (int32_t) prec);
        return true;
    }
    if (a->op == DADE_OP_FLASH_ATTN_EXT) {
        dade_set_op_params_i32(a, DADE_FLASH_ATTN_SLOT_PREC, (int32_t) prec);
        return true;
    }
    return false;
}

// Of the sources, src[1] of a matrix product is the one with a precision slot. Any other valid
// index, and attention nodes too, return false with nothing written; an index outside the source
// array trips the assert.
bool dade_prec_set_src(struct dade_tensor * a, enum dade_prec prec, int idx) {
    DADE_ASSERT(idx >= 0 && idx < DADE_MAX_SRC);

    if (dade_is_mul_mat_op(a->op) && idx == 1) {
        dade_set_op_params_i32(a, DADE_MUL_MAT_SLOT_PREC_SRC1, (int32_t) prec);
        return true;
    }
    return false;
}

// Mirrors dade_prec_set_acc slot for slot; the two must change together. An op without a slot
// reads as DADE_PREC_DEFAULT, so the caller cannot tell it from a node set to that value.
enum dade_prec dade_prec_get_acc(const struct dade_tensor * a) {
    if (dade_is_mul_mat_op(a->op)) {
        return (enum dade_prec) dade_get_op_params_i32(a, DADE_MUL_MAT_SLOT_PREC_ACC);
    }
    if (a->op == DADE_OP_FLASH_ATTN_EXT) {
        return (enum dade_prec) dade_get_op_params_i32(a, DADE_FLASH_ATTN_SLOT_PREC);
    }
    return DADE_PREC_DEFAULT;
}

enum dade_prec dade_prec_get_src(const struct dade_tensor * a, int idx) {
    DADE_ASSERT(idx >= 0 && idx < DADE_MAX_SRC);

    if (dade_is_mul_mat_op(a->op) && idx == 1) {
        return (enum dade_prec) dade_get_op_params_i32(a, DADE_MUL_MAT_SLOT_PREC_SRC1);
    }
    return DADE_PREC_DEFAULT;
}

// Unlike the precision setters, a wrong op here is an assertion failure, not a false return.
// MUL_MAT_ID is refused as well, although it shares both precision slots with MUL_MAT.
void dade_mul_mat_set_hint(struct dade_tensor * a, int32_t hint) {
#if DADE_HAS_OP_MUL_MAT_PACK4
    DADE_ASSERT(a->op == DADE_OP_MUL_MAT || a->op == DADE_OP_MUL_MAT_PACK4);
#else
    DADE_ASSERT(a->op == DADE_OP_MUL_MAT);
#endif
    dade_set_op_params_i32(a, DADE_MUL_MAT_SLOT_HINT, hint);
}
