// Planning rules, support answers and kernel filters of the image worker's
// CPU executor, where they differ from the shared ones.
//
// The rotary application and the diagonal masks run on every thread of the
// pool; their support answers and filters are the same test, so that a node
// the scheduler would place on the CPU is one the kernel computes. The added
// operators without a kernel stop planning in one place, before any node
// runs, with the planner's line naming the operator; the support test
// declines them first, so that the scheduler places none of them on the
// CPU. The copies the build cannot compute are declined by the support test
// and refused by the executor's kernel filter, so no graph reaches an abort
// inside the copy kernel.

#include "dade-cpu-extension.h"

#include <stdio.h>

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
        case DADE_OP_QUANTIZE_I8_CONVROT:
        case DADE_OP_SAGE_ATTN:
        case DADE_OP_SOL_ATTN:
            return true;
        default:
            return false;
    }
}

bool has_added_kernel(enum dade_op op) {
    return op == DADE_OP_ROPE_APPLY || op == DADE_OP_DIAG_MASK_INF || op == DADE_OP_DIAG_MASK_ZERO;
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
// types, and reading them is left to the model loader for now.
bool is_fp8_copy(const struct dade_tensor * node) {
    if (is_fp8(node->type)) {
        return true;
    }
    const struct dade_tensor * src = node->src[0];
    return node->op != DADE_OP_SET_ROWS && src != nullptr && is_fp8(src->type);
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
    // nothing writes an 8-bit float tensor (a view of one writes nothing)
    if ((is_copy(node->op) && is_fp8_copy(node)) || (!is_view(node->op) && is_fp8(node->type))) {
        *supported = false;
        return true;
    }
    // int8 weights wait for their own product
    if (node->op == DADE_OP_MUL_MAT && node->src[0] != nullptr && node->src[0]->type == DADE_TYPE_I8) {
        *supported = false;
        return true;
    }
    return false;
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
