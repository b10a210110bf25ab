// Planning rules, kernel filters and copy rules of the audio program's CPU
// executor, where they differ from the shared ones.
//
// The planner asks dade_pemrik_n_tasks and dade_pemrik_work_size first; a
// false answer falls through to the shared rules. Operators that have a
// builder but no CPU kernel stop the program at planning, before any node
// runs, so a CPU graph holding one fails in one place.

#include "dade-cpu-extension.h"
#include "dade-cpu/dade-cpu-traits.h"
#include "dade-cpu/matmul.h"

#include <stdio.h>

namespace {

[[noreturn]] void not_implemented(const struct dade_tensor * node) {
    fprintf(stderr, "%s: op not implemented: ", "dade_get_n_tasks");
    if (node->op >= 0 && node->op < DADE_OP_COUNT) {
        fprintf(stderr, "%s\n", dade_op_name(node->op));
    } else {
        fprintf(stderr, "%d\n", (int) node->op);
    }
    DADE_ABORT("fatal error");
}

bool is_in_band(enum dade_type t) {
    return t == DADE_TYPE_I8_S || t == DADE_TYPE_I2_S;
}

bool is_mul_mat(enum dade_op op) {
    return op == DADE_OP_MUL_MAT || op == DADE_OP_MUL_MAT_PACK4;
}

// Work buffer of the i2_s product: activation codes (rounded up to 4 bytes),
// then one f32 scale and one int32 code sum per activation row.
size_t i2_s_work_size(const struct dade_tensor * node) {
    const struct dade_tensor * src1 = node->src[1];
    const size_t nrows_y  = (size_t) (src1->ne[1] * src1->ne[2] * src1->ne[3]);
    const size_t qy_bytes = ((size_t) src1->ne[0] * nrows_y + 3) & ~(size_t) 3;
    return qy_bytes + nrows_y * (sizeof(float) + sizeof(int32_t));
}

// Whether a copy destination's in-band slot is that of the tensor it views:
// a view into part of a larger tensor would put the scale inside the viewed
// tensor's elements.
bool owns_in_band_slot(const struct dade_tensor * dst) {
    const struct dade_tensor * root = dst->view_src ? dst->view_src : dst;
    if (root == dst) {
        return true;
    }
    if (!dade_is_contiguous(dst) || !dade_is_contiguous(root)) {
        return false;
    }
    return (const char *) dst->data + dade_nbytes(dst) == (const char *) root->data + dade_nbytes(root);
}

} // namespace

bool dade_pemrik_n_tasks(const struct dade_tensor * node, int n_threads, int * n_tasks) {
    switch (node->op) {
        case DADE_OP_ADD1:
        case DADE_OP_MUL_MAT_PACK4:
        case DADE_OP_DIAG_MASK_INF:
        case DADE_OP_DIAG_MASK_ZERO:
        case DADE_OP_IM2COL_FAST_1D:
        case DADE_OP_ADD_SCALED:
        case DADE_OP_RMS_NORM_SCALED:
        case DADE_OP_MUL_MAT_ADD:
        case DADE_OP_MUL_MAT_ADD_RELU:
        case DADE_OP_IM2COL_ASYM:
            *n_tasks = n_threads;
            return true;
        case DADE_OP_MUL_MAT_ACC:
        case DADE_OP_SNAKE_1D:
        case DADE_OP_GET_ROWS:
        case DADE_OP_SET_ROWS:
            *n_tasks = 1;
            return true;
        case DADE_OP_UNARY:
            if (dade_get_unary_op(node) == DADE_UNARY_OP_ROUND_BF16) {
                *n_tasks = 1;
                return true;
            }
            return false;
        case DADE_OP_SAGE_ATTN2:
        case DADE_OP_SAGE_ATTN2_I8:
        case DADE_OP_CONVROT_LINEAR:
        case DADE_OP_CONV_3D_CONCAT_PAD_SPATIAL_GEMM:
        case DADE_OP_RMS_NORM_CHANNELS:
        case DADE_OP_RMS_NORM_CHANNELS_SILU:
        case DADE_OP_RMS_NORM_CHANNELS_ADD_BIAS_SILU:
        case DADE_OP_ROPE_INTERLEAVED_PAIRS:
        case DADE_OP_COL2IM_1D:
            not_implemented(node);
        default:
            return false;
    }
}

bool dade_pemrik_work_size(const struct dade_tensor * node, int n_tasks, size_t * size) {
    switch (node->op) {
        case DADE_OP_ADD_SCALED:
        case DADE_OP_RMS_NORM_SCALED:
        case DADE_OP_MUL_MAT_ADD:
        case DADE_OP_MUL_MAT_ADD_RELU:
            // f32 results before requantisation, then the requantiser's scratch
            *size = sizeof(float) * ((size_t) dade_nelements(node) + (size_t) n_tasks);
            return true;
        case DADE_OP_ADD1:
            // as ADD: quantised rows through f32
            *size = dade_is_quantized(node->src[0]->type) ? sizeof(float) * (size_t) n_tasks * (size_t) node->src[0]->ne[0]
                                                           : 0;
            return true;
        case DADE_OP_MUL_MAT:
        case DADE_OP_MUL_MAT_PACK4:
            if (node->src[0]->type == DADE_TYPE_I2_S) {
                *size = i2_s_work_size(node);
                return true;
            }
            if (node->op == DADE_OP_MUL_MAT_PACK4) {
                // as MUL_MAT: room for src1 in the weights' dot-product type
                *size = dade_mul_mat_work_size(node, n_tasks);
                return true;
            }
            return false;
        default:
            return false;
    }
}

bool dade_pemrik_takes_mul_mat(const struct dade_tensor * node, bool use_ref) {
    if (node->op_params[1] == 1 && !use_ref) {
        return true; // the Walsh-Hadamard transform checks its own input
    }
    if (node->src[0]->type == DADE_TYPE_I2_S) {
        return true;
    }
    // i8_s weights have no dot product in the CPU type table: refused here,
    // with the operator and type named, rather than inside the product
    return dade_mul_mat_has_kernel(node);
}

bool dade_pemrik_takes_copy(const struct dade_tensor * node, bool) {
    const struct dade_tensor * src = node->src[0];
    if (is_in_band(src->type) && node->type != src->type) {
        return false; // no row dequantiser: i8_s and i2_s leave only as themselves
    }
    if (is_in_band(node->type) && node->type == src->type && !owns_in_band_slot(node)) {
        return false; // the scale would land in the viewed tensor's data
    }
    return true;
}

bool dade_pemrik_mul_mat_route(const struct dade_compute_params * params, struct dade_tensor * dst) {
    if (!is_mul_mat(dst->op) || dst->src[0]->type != DADE_TYPE_I2_S) {
        return false;
    }
    dade_compute_forward_mul_mat_i2_s(params, dst);
    return true;
}

void dade_pemrik_dup_in_band_scale(const struct dade_compute_params * params, struct dade_tensor * dst) {
    if (!is_in_band(dst->type) || params->ith != 0) {
        return;
    }
    const struct dade_tensor * src  = dst->src[0];
    const struct dade_tensor * root = src->view_src ? src->view_src : src;
    *dade_in_band_scale(dst) = *dade_in_band_scale(root);
}
