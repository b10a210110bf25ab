// Planning rules and support answers of the image worker's CPU executor,
// where they differ from the shared ones.
//
// The added operators stop planning in one place, before any node runs,
// with the planner's line naming the operator; the support test declines
// them first, so that the scheduler places none of them on the CPU. The
// copies the build cannot compute are declined by the support test and
// refused by the executor's kernel filter, so no graph reaches an abort
// inside the copy kernel.

#include "dade-cpu-extension.h"

#include <stdio.h>

namespace {

[[noreturn]] void not_implemented(const struct dade_tensor * node) {
    fprintf(stderr, "%s: op not implemented: ", "dade_get_n_tasks");
    fprintf(stderr, "%s\n", dade_op_name(node->op));
    DADE_ABORT("fatal error");
}

bool is_added(enum dade_op op) {
    switch (op) {
        case DADE_OP_ADD1:
        case DADE_OP_DIAG_MASK_INF:
        case DADE_OP_DIAG_MASK_ZERO:
        case DADE_OP_QUANTIZE_I8_CONVROT:
        case DADE_OP_SAGE_ATTN:
        case DADE_OP_SOL_ATTN:
        case DADE_OP_ROPE_APPLY:
            return true;
        default:
            return false;
    }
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

bool dade_halden_n_tasks(const struct dade_tensor * node, int, int *) {
    if (is_added(node->op)) {
        not_implemented(node);
    }
    return false;
}

bool dade_halden_supports_op(const struct dade_tensor * node, bool * supported) {
    if (is_added(node->op)) {
        *supported = false;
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
