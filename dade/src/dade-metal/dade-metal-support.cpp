// Which graph nodes a Metal device takes: for every operator, the element
// types, layouts and device features under which a kernel exists for it.
// A node answered false runs on another backend, so a wrong "true" would
// reach a kernel that is not there; the answer never compiles anything.
#include "dade-metal-ops.h"

#include "dade-impl.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"

namespace {

// Support is asked for every node a graph holds: the type sets are bit
// masks and the layout tests the inline forms, so a common node's answer
// takes no call.
bool is_one_of(enum dade_type t, uint64_t set) { return dade_metal_type_in(t, set); }

bool is_float_or_half(enum dade_type t) {
    return t == DADE_TYPE_F32 || t == DADE_TYPE_F16;
}

// This mask is shared by the copy, concat, row and attention tests and the LIGHTNING_INDEXER case,
// so a type added here is at once claimed for all of them. Each of those users needs its kernel
// before the set grows.
constexpr uint64_t k_legacy_quants =
    dade_metal_type_set({DADE_TYPE_Q4_0, DADE_TYPE_Q4_1, DADE_TYPE_Q5_0, DADE_TYPE_Q5_1, DADE_TYPE_Q8_0});

bool is_legacy_quant(enum dade_type t) { return is_one_of(t, k_legacy_quants); }

bool is_excluded_weight(enum dade_type t) {
    return is_one_of(t, dade_metal_type_set({DADE_TYPE_TQ1_0, DADE_TYPE_NVFP4, DADE_TYPE_F8_E4M3}));
}

bool rows_contiguous(const dade_tensor * t) { return dade_is_contiguous_rows_inline(t); }

bool contiguous(const dade_tensor * t) { return dade_is_contiguous_inline(t); }

// The copy kernels that exist, by source and destination type.
bool copy_supported(enum dade_type src, enum dade_type dst) {
// Each entry of the extension list becomes one early return, so a build's additions can only add
// pairs to the switch below and never take one away. With the default empty list the expansion
// leaves nothing behind.
#define DADE_METAL_CPY_KERNEL(s, d)                     \
    if (src == DADE_TYPE_##s && dst == DADE_TYPE_##d) { \
        return true;                                    \
    }
    DADE_EXT_METAL_CPY_KERNELS(DADE_METAL_CPY_KERNEL)
#undef DADE_METAL_CPY_KERNEL
    switch (src) {
        // Among the cases of this switch only F32 may be written to a quantised type: F32 to Q4_0
        // is taken, F16 to Q4_0 is not. The relation is not symmetric either, since F32 to IQ4_NL
        // passes while IQ4_NL as a source falls to the default and is refused.
        case DADE_TYPE_F32:
            return is_one_of(
                dst, dade_metal_type_set({DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_BF16, DADE_TYPE_IQ4_NL, DADE_TYPE_I32,
                                          DADE_TYPE_TQ2_0, DADE_TYPE_Q1_0, DADE_TYPE_Q2_0}) |
                         k_legacy_quants);
        case DADE_TYPE_F16:
        case DADE_TYPE_TQ2_0:
        case DADE_TYPE_Q1_0:
        case DADE_TYPE_Q2_0:
            return is_float_or_half(dst);
        case DADE_TYPE_I32:
            return dst == DADE_TYPE_F32 || dst == DADE_TYPE_I32;
        // The bfloat feature is not asked for here because dade_metal_device_supports_op has
        // already refused a BF16 source or output on a device without it. A caller that skipped
        // that gate would have to test the feature itself.
        case DADE_TYPE_BF16:
            return dst == DADE_TYPE_F32 || dst == DADE_TYPE_BF16;
        // A legacy quantised source can only be expanded to F32 or F16. Even Q4_0 to Q4_0 is
        // refused, and so is every source type without a case above.
        default:
            return is_legacy_quant(src) && is_float_or_half(dst);
    }
}

// This set is wider than the sources copy_supported knows: Q4_K rows can be fetched although a
// Q4_K tensor cannot be copied by the switch there. Types left out, such as I8 or TQ1_0, send the
// node to another backend.
bool has_get_rows_kernel(enum dade_type t) {
    constexpr uint64_t k_types =
        k_legacy_quants |
        dade_metal_type_set({DADE_TYPE_F32,    DADE_TYPE_F16,   DADE_TYPE_BF16,    DADE_TYPE_I32,    DADE_TYPE_Q1_0,
                             DADE_TYPE_Q2_0,   DADE_TYPE_MXFP4, DADE_TYPE_Q2_K,    DADE_TYPE_Q3_K,   DADE_TYPE_Q4_K,
                             DADE_TYPE_Q5_K,   DADE_TYPE_Q6_K,  DADE_TYPE_IQ2_XXS, DADE_TYPE_IQ2_XS, DADE_TYPE_IQ3_XXS,
                             DADE_TYPE_IQ3_S,  DADE_TYPE_IQ2_S, DADE_TYPE_IQ1_S,   DADE_TYPE_IQ1_M,  DADE_TYPE_IQ4_NL,
                             DADE_TYPE_IQ4_XS, DADE_TYPE_TQ2_0});
    return is_one_of(t, k_types);
}

// The head sizes and (K, V) pairs that have attention kernels.
bool attention_supported(const dade_metal_device_props & p, const dade_tensor * op) {
    const dade_tensor * q       = op->src[0];
    const dade_tensor * k       = op->src[1];
    const dade_tensor * v       = op->src[2];
    const dade_tensor * mask    = op->src[3];
    const dade_tensor * kv_rows = op->src[5];
    if (!q || !k || !v) {
        return false;
    }
    // A row list brings stricter rules than plain attention. It must be a packed I32 matrix with
    // one line per entry of the query's fourth dimension, a mask must be present, and K and V may
    // have only one entry in that dimension. F32 and BF16 keys, which pass further down without a
    // list, are refused here. V's type needs no test of its own because it must equal K's below.
    if (kv_rows) {
        if (kv_rows->type != DADE_TYPE_I32 || !contiguous(kv_rows) || kv_rows->ne[2] != 1 || kv_rows->ne[3] != 1 ||
            kv_rows->ne[1] != q->ne[3] || !mask || k->ne[3] != 1 || v->ne[3] != 1 ||
            !(k->type == DADE_TYPE_F16 || is_legacy_quant(k->type)) || v->ne[0] % 4 != 0) {
            return false;
        }
    }
    // The query's row length has to be one of the listed sizes exactly; nothing is rounded, so 64
    // and 72 pass and 100 is refused.
    switch (q->ne[0]) {
        case 32:
        case 40:
        case 48:
        case 64:
        case 72:
        case 80:
        case 96:
        case 112:
        case 128:
        case 192:
        case 256:
        case 320:
        case 512:
        case 576:
            break;
        default:
            return false;
    }
    const int64_t dk = k->ne[0];
    const int64_t dv = v->ne[0];
    // Equal K and V row lengths are accepted except at 320 and 576, which exist only in the
    // unequal pairs below. So K 320 with V 256 passes, K 320 with V 320 fails, and K 256 with V
    // 320 fails too because the pairs are ordered.
    bool          pair_ok = dk == dv && dk != 320 && dk != 576;
    const int64_t pairs[][2] = { { 96, 64 }, { 128, 96 }, { 192, 128 }, { 320, 256 }, { 576, 512 } };
    for (const auto & pr : pairs) {
        pair_ok = pair_ok || (dk == pr[0] && dv == pr[1]);
    }
    if (!pair_ok || k->type != v->type) {
        return false;
    }
    // Simdgroup matrices are required whichever attention road the plan would later pick, so a
    // device without them gets no attention node at all, not even one with few query rows.
    if (k->type == DADE_TYPE_F32 || k->type == DADE_TYPE_F16 || is_legacy_quant(k->type)) {
        return p.has_simdgroup_mm;
    }
    if (k->type == DADE_TYPE_BF16) {
        return p.has_bfloat && p.has_simdgroup_mm;
    }
    return false;
}

bool mul_mat_supported(const dade_metal_device_props & p, const dade_tensor * op) {
    const dade_tensor * src0 = op->src[0];
    const dade_tensor * src1 = op->src[1];
    // The requested input precision comes first because it can rule the node out whatever the
    // weights are; once it passes, the remaining tests look only at types, shapes and device
    // features.
    if (!dade_metal_supports_mul_mat_src1_prec(op, p.has_tensor)) {
        return false;
    }
    // weights of a type no product kernel reads (the integer types among
    // them) would reach a getter that has no kernel name for them
    if (!dade_metal_mul_mat_has_kernel(src0->type)) {
        return false;
    }
    // The transform replaces the product, so it has to be asked about before the rules for product
    // kernels. Further down, F32 weights with F16 activations pass only if the matrix-matrix path
    // runs, and the batch limit would apply as well, though the transform uses no product
    // pipeline.
    if (src0->type == DADE_TYPE_F32 && src1->type == DADE_TYPE_F16 &&
        dade_metal_op_mul_mat_use_fwht(op, p.max_theadgroup_memory_size)) {
        return p.has_simdgroup_reduction;
    }
    if (!p.has_simdgroup_reduction || is_excluded_weight(src0->type)) {
        return false;
    }
    // the pipelines bake the batch counts into 16-bit constants
    if (src1->ne[2] > INT16_MAX || src1->ne[3] > INT16_MAX) {
        return false;
    }
    if (src1->type != DADE_TYPE_F16) {
        return true;
    }
    if (src0->type == DADE_TYPE_BF16) {
        return false;
    }
    // Half-precision activations are the narrow case. F16 weights take them on any path, while
    // other weights, F32 and the quantised types included, need the matrix-matrix path, so the
    // same types can be taken at one shape and refused at another.
    return src0->type == DADE_TYPE_F16 || dade_metal_op_mul_mat_use_mm(op, p.has_simdgroup_mm);
}

// Follows mul_mat_supported without the transform and the batch limit. Its F16 rule is stricter:
// here even F16 weights need the matrix-matrix path when the input is F16, where the plain product
// accepts that pair on any path.
bool mul_mat_id_supported(const dade_metal_device_props & p, const dade_tensor * op) {
    const dade_tensor * src0 = op->src[0];
    const dade_tensor * src1 = op->src[1];
    if (!dade_metal_supports_mul_mat_src1_prec(op, p.has_tensor)) {
        return false;
    }
    if (!dade_metal_mul_mat_has_kernel(src0->type)) {
        return false;
    }
    if (!p.has_simdgroup_reduction || is_excluded_weight(src0->type)) {
        return false;
    }
    if (src1->type != DADE_TYPE_F16) {
        return true;
    }
    // Threadgroup memory is part of this answer because the matrix-matrix path must also hold the
    // id map of all experts. A node with F16 input can therefore be refused for its expert count
    // alone, while the same node with F32 input was already accepted above.
    return src0->type != DADE_TYPE_BF16 &&
           dade_metal_op_mul_mat_id_use_mm(op, p.has_simdgroup_mm, p.max_theadgroup_memory_size);
}

// The operators taken whatever their sources and types are.
bool taken_whatever_sources(enum dade_op op) {
    switch (op) {
        case DADE_OP_NONE:
        case DADE_OP_RESHAPE:
        case DADE_OP_VIEW:
        case DADE_OP_PERMUTE:
        case DADE_OP_TRANSPOSE:
        case DADE_OP_CONV_TRANSPOSE_1D:
        case DADE_OP_ARANGE:
        case DADE_OP_ARGSORT:
        case DADE_OP_TOP_K:
        case DADE_OP_RWKV_WKV6:
        case DADE_OP_RWKV_WKV7:
            return true;
        default:
            return false;
    }
}

// The longest row the cumulative-sum kernel takes: its three passes cover
// nth * nth elements with at most 1024 threads per threadgroup.
constexpr int64_t k_cumsum_max_row = int64_t(1024) * 1024;

bool operator_supported(const dade_metal_device_props & p, const dade_tensor * op) {
    const dade_tensor *  s0 = op->src[0];
    const dade_tensor *  s1 = op->src[1];
    const dade_tensor *  s2 = op->src[2];
    const dade_tensor *  s3 = op->src[3];
    const bool           R  = p.has_simdgroup_reduction;
    const bool           M  = p.has_simdgroup_mm;
    const bool           B  = p.has_bfloat;
    const enum dade_type t  = op->type;

    // every operator with a case below reads its first source; the binary
    // ones (and the few with more inputs) test theirs in their case
    if (!s0) {
        return taken_whatever_sources(op->op);
    }
    switch (op->op) {
        case DADE_OP_REPEAT:
            return is_one_of(s0->type, dade_metal_type_set({DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_BF16, DADE_TYPE_I32,
                                                            DADE_TYPE_I16}));
        case DADE_OP_DUP:
        case DADE_OP_SET:
        case DADE_OP_CPY:
        case DADE_OP_CONT:
            return copy_supported(s0->type, t);
        case DADE_OP_ADD:
        case DADE_OP_ADD_ID:
        case DADE_OP_SUB:
        case DADE_OP_MUL:
        // Both operands must share one type, F32 or F16; a mixed pair such as F32 with F16 is
        // refused even though each type alone is fine.
        case DADE_OP_DIV:
            return s1 && is_float_or_half(s0->type) && s1->type == s0->type && rows_contiguous(s0) &&
                   rows_contiguous(s1);
        case DADE_OP_ACC:
            return s1 && s0->type == DADE_TYPE_F32 && rows_contiguous(s0) && rows_contiguous(s1);
        case DADE_OP_SQR:
        case DADE_OP_SQRT:
        case DADE_OP_LOG:
        case DADE_OP_SIN:
        case DADE_OP_COS:
        case DADE_OP_CLAMP:
        case DADE_OP_FILL:
            return rows_contiguous(s0) && is_float_or_half(s0->type);
        case DADE_OP_SUM:
            return R && contiguous(s0);
        case DADE_OP_CUMSUM:
            return R && rows_contiguous(s0) && s0->ne[0] <= k_cumsum_max_row;
        case DADE_OP_SUM_ROWS:
        case DADE_OP_MEAN:
        case DADE_OP_NORM:
        case DADE_OP_L2_NORM:
        case DADE_OP_SOFT_MAX:
            return R && rows_contiguous(s0);
        case DADE_OP_ARGMAX:
        case DADE_OP_SSM_CONV:
        case DADE_OP_SSM_SCAN:
        case DADE_OP_OPT_STEP_ADAMW:
        case DADE_OP_OPT_STEP_SGD:
            return R;
        case DADE_OP_COUNT_EQUAL:
            return s1 && R && s0->type == DADE_TYPE_I32 && s1->type == DADE_TYPE_I32 && t == DADE_TYPE_I64;
        case DADE_OP_CONCAT:
            // Both inputs and the output must agree on one type, since the list below is then
            // asked only about the output's type.
            if (!s1 || s0->type != s1->type || s0->type != t) {
                return false;
            }
            return is_one_of(t, dade_metal_type_set({DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_I8, DADE_TYPE_I16,
                                                     DADE_TYPE_I32, DADE_TYPE_I64}) |
                                    k_legacy_quants) ||
                   (t == DADE_TYPE_BF16 && B);
        case DADE_OP_SILU_BACK:
            return s1 && s0->type == DADE_TYPE_F32 && s1->type == DADE_TYPE_F32 && t == DADE_TYPE_F32 &&
                   contiguous(s0) && contiguous(s1) && contiguous(op) && dade_are_same_shape(s0, s1);
        case DADE_OP_RMS_NORM:
            return R && s0->type == DADE_TYPE_F32 && rows_contiguous(s0);
        case DADE_OP_GROUP_NORM:
            return R && s0->type == DADE_TYPE_F32 && t == DADE_TYPE_F32 && rows_contiguous(s0);
        case DADE_OP_MUL_MAT:
            return s1 && mul_mat_supported(p, op);
        case DADE_OP_MUL_MAT_ID:
            return s1 && s2 && mul_mat_id_supported(p, op);
        case DADE_OP_SCALE:
            return rows_contiguous(s0) &&
                   is_one_of(s0->type, dade_metal_type_set({DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_BF16}));
        case DADE_OP_GET_ROWS:
            return has_get_rows_kernel(s0->type);
        // The accepted targets depend on the type of the rows written: F32 rows may go into half,
        // bfloat or quantised tensors, F16 rows only into F16.
        case DADE_OP_SET_ROWS:
            if (s0->type == DADE_TYPE_F32) {
                return is_one_of(t, dade_metal_type_set({DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_BF16, DADE_TYPE_IQ4_NL,
                                                         DADE_TYPE_TQ2_0}) |
                                        k_legacy_quants);
            }
            return s0->type == DADE_TYPE_F16 && t == DADE_TYPE_F16;
        case DADE_OP_DIAG:
        case DADE_OP_POOL_2D:
        case DADE_OP_UPSCALE:
        case DADE_OP_PAD:
        case DADE_OP_PAD_REFLECT_1D:
        case DADE_OP_TIMESTEP_EMBEDDING:
            return s0->type == DADE_TYPE_F32;
        case DADE_OP_ROPE:
        case DADE_OP_ROPE_BACK:
            return dade_rope_get_truncate(op) && is_float_or_half(s0->type);
        // The tests fall on the second source and the output; the first source only has to exist,
        // and its type is not asked.
        case DADE_OP_IM2COL:
            return s1 && contiguous(s1) && s1->type == DADE_TYPE_F32 && is_float_or_half(t);
        case DADE_OP_COL2IM_1D:
            return is_one_of(s0->type, dade_metal_type_set({DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_BF16})) &&
                   t == s0->type && contiguous(s0) && contiguous(op);
        case DADE_OP_CONV_2D:
            return s1 && contiguous(s0) && is_float_or_half(s0->type) && s1->type == DADE_TYPE_F32 &&
                   t == DADE_TYPE_F32;
        case DADE_OP_CONV_3D:
            return s1 && contiguous(s0) && contiguous(s1) && is_float_or_half(s0->type) && s1->type == DADE_TYPE_F32;
        case DADE_OP_CONV_2D_DW:
            return s1 && is_float_or_half(s0->type) && s1->type == DADE_TYPE_F32 && t == DADE_TYPE_F32;
        case DADE_OP_CONV_TRANSPOSE_2D:
            return s1 && contiguous(s0) && contiguous(s1) && is_float_or_half(s0->type) && s1->type == DADE_TYPE_F32 &&
                   t == DADE_TYPE_F32;
        case DADE_OP_POOL_1D:
            return contiguous(s0) && s0->type == DADE_TYPE_F32;
        case DADE_OP_ROLL:
            return contiguous(s0);
        case DADE_OP_LEAKY_RELU:
            return is_float_or_half(s0->type);
        case DADE_OP_TRI:
            return rows_contiguous(s0);
        case DADE_OP_FLASH_ATTN_EXT:
            return attention_supported(p, op);
        case DADE_OP_SOLVE_TRI:
            return R && s0->type == DADE_TYPE_F32;
        // The row length of the third source must be a multiple of 32: 64 and 96 pass, 48 does
        // not.
        case DADE_OP_GATED_DELTA_NET:
            return R && s2 && s2->ne[0] % 32 == 0;
#if DADE_HAS_INDEXER_OPS
        case DADE_OP_LIGHTNING_INDEXER:
            return s1 && s2 && M && s0->ne[0] == 128 && s0->type == DADE_TYPE_F32 && s2->type == DADE_TYPE_F32 &&
                   t == DADE_TYPE_F32 && s3 && s3->type == DADE_TYPE_F16 && rows_contiguous(s0) &&
                   rows_contiguous(s1) && rows_contiguous(s2) && rows_contiguous(s3) &&
                   (is_float_or_half(s1->type) || is_legacy_quant(s1->type) || (s1->type == DADE_TYPE_BF16 && B));
        case DADE_OP_DSV4_HC_COMB:
            return s1 && s2 && R && s0->type == DADE_TYPE_F32 && s1->type == DADE_TYPE_F32 &&
                   s2->type == DADE_TYPE_F32 && t == DADE_TYPE_F32 && s0->ne[0] == 24 && s1->ne[0] >= 3 &&
                   s2->ne[0] == 24 && rows_contiguous(s0) && rows_contiguous(s1) && rows_contiguous(s2);
        case DADE_OP_DSV4_HC_PRE:
            return s1 && R && s0->type == DADE_TYPE_F32 && s1->type == DADE_TYPE_F32 && t == DADE_TYPE_F32 &&
                   rows_contiguous(s0) && rows_contiguous(s1);
        // The fourth source is optional, and each test on it lets a null through. When present it
        // must be a 4 by 4 F32 matrix, matching the 4 asked of the second and third sources.
        case DADE_OP_DSV4_HC_POST:
            return s1 && s2 && R && s0->type == DADE_TYPE_F32 && s1->type == DADE_TYPE_F32 &&
                   s2->type == DADE_TYPE_F32 && t == DADE_TYPE_F32 && (!s3 || s3->type == DADE_TYPE_F32) &&
                   s1->ne[1] == 4 && s2->ne[0] == 4 && (!s3 || (s3->ne[0] == 4 && s3->ne[1] == 4)) &&
                   rows_contiguous(s0) && rows_contiguous(s1) && rows_contiguous(s2) && (!s3 || rows_contiguous(s3));
#endif
#if DADE_HAS_OP_TOP_K_MASK
        // The stride tests ask that neighbouring elements of a row touch, in the input and in the
        // output, so a transposed view is refused. The second source is required; the third,
        // fourth and fifth may be absent but must have the right type when given.
        case DADE_OP_TOP_K_MASK:
            return is_float_or_half(t) && s0->type == t && s0->nb[0] == dade_type_size_inline(s0->type) &&
                   op->nb[0] == dade_type_size_inline(t) && s1 && s1->type == DADE_TYPE_I32 &&
                   (!s2 || s2->type == DADE_TYPE_F32) && (!s3 || s3->type == DADE_TYPE_I32) &&
                   (!op->src[4] || op->src[4]->type == DADE_TYPE_I32);
#endif
        // The bound is exclusive: a parameter of 21 passes and 22 is refused. Raising it claims a
        // kernel for every value below the new bound, for F32 and F16 alike.
        case DADE_OP_UNARY:
            return dade_get_op_params_i32(op, 0) < 22 && rows_contiguous(s0) && is_float_or_half(s0->type);
        case DADE_OP_GLU:
            return int(dade_get_glu_op(op)) < 7 && dade_is_contiguous_1(s0) && is_float_or_half(s0->type);
        default:
            // the backward, windowing, custom and loss operators, and any
            // operator this backend has no kernel for, are refused
            return taken_whatever_sources(op->op);
    }
}

}  // namespace

// Shared by both products. A value of 10 or 15 is a demand the device or build must be able to
// meet, so 10 is refused for a plain MUL_MAT and 15 for a MUL_MAT_ID; any other value passes and
// leaves the decision to the type tests.
bool dade_metal_supports_mul_mat_src1_prec(const dade_tensor * op, bool has_tensor) {
    const int prec = int(dade_prec_get_src(op, 1));
    if (prec == 10) {
        // only the expert product of the build with its pre-scaling honours it
        return DADE_HAS_METAL_MUL_MAT_ID_AMAX && op->op == DADE_OP_MUL_MAT_ID;
    }
    if (prec == 15) {
        return has_tensor && op->op == DADE_OP_MUL_MAT && op->src[0]->type != DADE_TYPE_F32;
    }
    return true;
}

// Three gates in turn: bfloat, the operator's own rules, then the scratch size. The first covers
// the output and the first three sources, which is why most cases in operator_supported accept
// BF16 without asking for the feature again.
bool dade_metal_device_supports_op(const dade_metal_device * dev, const dade_tensor * op) {
    const dade_metal_device_props & p = dev->props;
    if (!p.has_bfloat) {
        if (op->type == DADE_TYPE_BF16) {
            return false;
        }
        for (int i = 0; i < 3; ++i) {
            if (op->src[i] && op->src[i]->type == DADE_TYPE_BF16) {
                return false;
            }
        }
    }
    if (!operator_supported(p, op)) {
        return false;
    }
    // a node whose scratch would not fit the address space is refused here
    size_t bytes = 0;
    // Only the success of the size computation matters, and the byte count is dropped. An ADD node
    // is accepted without the call, while an ARGSORT or FLASH_ATTN_EXT node is refused when its
    // output plus scratch overflows. The operator test has to come first, since sizing relies on a
    // node whose sources were already checked.
    return !dade_metal_op_keeps_scratch(op->op) || dade_metal_alloc_size(op, &bytes);
}
