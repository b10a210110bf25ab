// Planning rules, support answers and kernel filters of the image worker's
// CPU executor, where they differ from the shared ones.
//
// The added operators with kernels (the rotary application, the diagonal
// masks and the int8 quantiser) run on every thread of the pool; their
// support answers and filters are the same test, so that a node the
// scheduler would place on the CPU is one the kernel computes. The two
// declared attention operators have no kernel: planning one stops in one
// place, before any node runs, with the planner's line naming the
// operator, and the support test declines them first, so that the
// scheduler places none of them on the CPU. Products of int8 weights go to
// their own kernel before the shared routes; copies out of the 8-bit float
// types to theirs. Copies into the 8-bit types are declined by the support
// test and refused by the executor's kernel filter, so no graph reaches an
// abort inside the copy kernel.

#include "dade-cpu-extension.h"
#include "mul-mat-bf16.h"

#include "dade-cpu/ops.h"

#include <stdio.h>

#include <algorithm>

namespace {

[[noreturn]] void not_implemented(const struct dade_tensor * node) {
    fprintf(stderr, "%s: op not implemented: ", "dade_get_n_tasks");
    fprintf(stderr, "%s\n", dade_op_name(node->op));
    DADE_ABORT("fatal error");
}

// An added operator that has no CPU kernel in this build.
bool lacks_kernel(enum dade_op op) {
    // (ADD1 is the main build's kernel, with its own support check)
    switch (op) {
        case DADE_OP_SAGE_ATTN:
        case DADE_OP_SOL_ATTN:
            return true;
        default:
            return false;
    }
}

bool has_added_kernel(enum dade_op op) {
    return op == DADE_OP_ROPE_APPLY || op == DADE_OP_DIAG_MASK_INF || op == DADE_OP_DIAG_MASK_ZERO ||
           op == DADE_OP_QUANTIZE_I8_CONVROT;
}

bool is_fp8(enum dade_type t) {
    return t == DADE_TYPE_F8_E4M3 || t == DADE_TYPE_F8_E5M2;
}

bool is_copy(enum dade_op op) {
    return op == DADE_OP_DUP || op == DADE_OP_CPY || op == DADE_OP_CONT || op == DADE_OP_SET_ROWS;
}

bool is_view(enum dade_op op) {
    return op == DADE_OP_NONE || op == DADE_OP_RESHAPE || op == DADE_OP_VIEW || op == DADE_OP_PERMUTE ||
           op == DADE_OP_TRANSPOSE;
}

// A copy that the build cannot compute: nothing writes the 8-bit float
// types, and they are read only into F32, F16 and BF16.
bool is_fp8_copy(const struct dade_tensor * node) {
    if (is_fp8(node->type)) {
        return true;
    }
    const struct dade_tensor * src = node->src[0];
    return node->op != DADE_OP_SET_ROWS && src != nullptr && is_fp8(src->type) && !dade_halden_fp8_copy_takes(node);
}

bool is_i8_product(const struct dade_tensor * node) {
    return node->op == DADE_OP_MUL_MAT && node->src[0] != nullptr && node->src[0]->type == DADE_TYPE_I8;
}

// An F32 vector of n values, or nothing.
bool fits_row_values(const struct dade_tensor * t, int64_t n) {
    return t == nullptr || (t->type == DADE_TYPE_F32 && dade_is_contiguous(t) && dade_nelements(t) == n);
}

} // namespace

bool dade_halden_n_tasks(const struct dade_tensor * node, int n_threads, int * n_tasks) {
    if (lacks_kernel(node->op)) {
        not_implemented(node);
    }
    if (has_added_kernel(node->op)) {
        *n_tasks = n_threads;
        return true;
    }
    return false;
}

bool dade_halden_supports_op(const struct dade_tensor * node, bool * supported) {
    if (lacks_kernel(node->op)) {
        *supported = false;
        return true;
    }
    if (node->op == DADE_OP_ROPE_APPLY) {
        *supported = dade_halden_takes_rope_apply(node, false);
        return true;
    }
    if (node->op == DADE_OP_DIAG_MASK_INF || node->op == DADE_OP_DIAG_MASK_ZERO) {
        *supported = dade_halden_takes_diag_mask(node, false);
        return true;
    }
    if (is_copy(node->op) && node->op != DADE_OP_SET_ROWS && dade_halden_fp8_copy_takes(node)) {
        *supported = true;
        return true;
    }
    // nothing writes an 8-bit float tensor (a view of one writes nothing)
    if ((is_copy(node->op) && is_fp8_copy(node)) || (!is_view(node->op) && is_fp8(node->type))) {
        *supported = false;
        return true;
    }
    if (is_i8_product(node)) {
        *supported = dade_halden_takes_i8_product(node, false);
        return true;
    }
    if (node->op == DADE_OP_QUANTIZE_I8_CONVROT) {
        *supported = dade_halden_takes_i8_quantize(node, false);
        return true;
    }
    return false;
}

bool dade_halden_work_size(const struct dade_tensor * node, int n_tasks, size_t * size) {
    if (const size_t tiles = dade_halden_bf16_tiles_work_size(node)) {
        // the shared route's room too, for a compute in reference mode
        const auto tiled = dade_cpu_kernel_table.tiled_wdata_size;
        *size = std::max(tiles, dade_mul_mat_work_size(node, n_tasks) + (tiled ? tiled(n_tasks, node) : 0));
        return true;
    }
    if (!is_i8_product(node) || node->src[1] == nullptr || node->src[1]->type != DADE_TYPE_F32) {
        return false;
    }
    // the quantised rows, then one scale per row
    const struct dade_tensor * src1 = node->src[1];
    *size = ((size_t) dade_nelements(src1) + 3) / 4 * 4 + sizeof(float) * (size_t) dade_nrows(src1);
    return true;
}

bool dade_halden_takes_i8_quantize(const struct dade_tensor * node, bool) {
    const struct dade_tensor * src = node->src[0];
    if (src == nullptr || src->type != DADE_TYPE_F32 || node->type != DADE_TYPE_I8 || !dade_is_contiguous(src) ||
        !dade_is_contiguous(node)) {
        return false;
    }
    const int     g    = dade_get_op_params_i32(node, 0);
    const int64_t k    = src->ne[0];
    const int64_t rows = dade_nrows(src);
    // the packed layout the kernel writes (a node made by hand may differ)
    return g >= 1 && g <= 256 && k % g == 0 && node->ne[0] == k &&
           node->ne[1] == dade_i8_convrot_rows_padded(rows) + dade_i8_convrot_scale_rows(rows, k) &&
           node->ne[2] == 1 && node->ne[3] == 1;
}

bool dade_halden_takes_i8_product(const struct dade_tensor * node, bool) {
    const struct dade_tensor * src0 = node->src[0];
    const struct dade_tensor * src1 = node->src[1];
    if (src1 == nullptr) {
        return false;
    }
    const bool packed = dade_mul_mat_has_packed_i8_input(node);
    // F32 rows of the weights' length, the result one value per weight row
    // and input row (so that the kernel writes inside it)
    const bool f32_rows = src1->type == DADE_TYPE_F32 && src1->ne[0] == src0->ne[0] && node->ne[0] == src0->ne[1] &&
                          node->ne[1] == src1->ne[1] && node->ne[2] == src1->ne[2] && node->ne[3] == src1->ne[3];
    const int64_t k = src0->ne[0], n = src0->ne[1];
    const int     g = dade_get_op_params_i32(node, DADE_I8_SLOT_CONVROT);
    return (packed || f32_rows) && node->type == DADE_TYPE_F32 && src0->ne[2] == 1 && src0->ne[3] == 1 &&
           dade_is_contiguous(src0) && dade_is_contiguous(src1) && dade_is_contiguous(node) &&
           fits_row_values(node->src[2], n) && fits_row_values(node->src[3], n) &&
           (g == 0 || (g > 0 && g <= 256 && k % g == 0));
}

bool dade_halden_takes_mul_mat(const struct dade_tensor * node, bool use_ref) {
    if (is_i8_product(node)) {
        return dade_halden_takes_i8_product(node, use_ref);
    }
    if (node->op_params[1] == 1 && !use_ref) {
        return dade_cpu_kernel_table.fwht != nullptr;
    }
    return dade_mul_mat_has_kernel(node);
}

void dade_halden_compute_forward_mul_mat(const struct dade_compute_params * params, struct dade_tensor * dst) {
    // a packed int8 input goes to its kernel before anything else; int8
    // weights with F32 input after the Hadamard hint (the tiled products
    // never take int8 weights)
    if (dade_mul_mat_has_packed_i8_input(dst)) {
        dade_compute_forward_mul_mat_i8_f32(params, dst);
        return;
    }
    const bool hadamard = dst->op_params[1] == 1 && !params->use_ref;
    if (!hadamard && is_i8_product(dst) && dst->src[1]->type == DADE_TYPE_F32) {
        dade_compute_forward_mul_mat_i8_f32(params, dst);
        return;
    }
    if (dade_halden_bf16_tiles(params, dst)) {
        return;
    }
    dade_compute_forward_mul_mat(params, dst);
}

void dade_halden_compute_forward_copy(const struct dade_compute_params * params, struct dade_tensor * dst) {
    if (dade_halden_fp8_copy_takes(dst)) {
        dade_halden_compute_forward_fp8_copy(params, dst);
        return;
    }
    dade_compute_forward_dup(params, dst);
}

bool dade_halden_takes_copy(const struct dade_tensor * node, bool) {
    return !is_fp8_copy(node);
}

bool dade_halden_takes_rope_apply(const struct dade_tensor * node, bool) {
    const struct dade_tensor * a     = node->src[0];
    const struct dade_tensor * table = node->src[1];
    if (a == nullptr || table == nullptr || a->type != DADE_TYPE_F32 || table->type != DADE_TYPE_F32 ||
        node->type != DADE_TYPE_F32 || !dade_is_contiguous(node)) {
        return false;
    }
    // the extents the builders give, so that a node made by hand reads and
    // writes nothing outside its tensors
    const int64_t d = a->ne[0], L = a->ne[2];
    const bool angles = dade_get_op_params_i32(node, 1) != 0;
    const bool table_fits =
        angles ? table->ne[0] == d / 2 && table->ne[1] == L && table->ne[2] == 1 && table->ne[3] == 1
               : table->ne[0] == 2 && table->ne[1] == 2 && table->ne[2] == d / 2 && table->ne[3] == L;
    return d % 2 == 0 && table_fits && node->ne[0] == d && node->ne[1] == L && node->ne[2] == a->ne[1] * a->ne[3] &&
           node->ne[3] == 1;
}

bool dade_halden_takes_diag_mask(const struct dade_tensor * node, bool) {
    // both forms address the matrices as one run of planes (the copying one
    // also copies all bytes at once)
    const struct dade_tensor * a = node->src[0];
    return a != nullptr && a->type == DADE_TYPE_F32 && node->type == DADE_TYPE_F32 && dade_is_contiguous(a) &&
           dade_is_contiguous(node) && dade_are_same_shape(a, node);
}
