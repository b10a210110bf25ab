// The executor's kernel table (see kernels.h).

#include "kernels.h"
#include "binary-ops.h"
#include "unary-ops.h"

namespace {

bool takes_add(const dade_tensor * node, bool) {
    const dade_type t = node->src[0]->type;
    return t == DADE_TYPE_F32 || t == DADE_TYPE_F16 || t == DADE_TYPE_BF16;
}

bool takes_unary(const dade_tensor * node, bool) {
    switch (dade_get_unary_op(node)) {
        case DADE_UNARY_OP_ABS:
        case DADE_UNARY_OP_SGN:
        case DADE_UNARY_OP_NEG:
        case DADE_UNARY_OP_STEP:
        case DADE_UNARY_OP_TANH:
        case DADE_UNARY_OP_ELU:
        case DADE_UNARY_OP_RELU:
        case DADE_UNARY_OP_SIGMOID:
        case DADE_UNARY_OP_HARDSWISH:
        case DADE_UNARY_OP_HARDSIGMOID:
        case DADE_UNARY_OP_EXP:
        case DADE_UNARY_OP_EXPM1:
        case DADE_UNARY_OP_SOFTPLUS:
        case DADE_UNARY_OP_XIELU:
        case DADE_UNARY_OP_FLOOR:
        case DADE_UNARY_OP_CEIL:
        case DADE_UNARY_OP_ROUND:
        case DADE_UNARY_OP_TRUNC:
            return true;
        default:
            return false;
    }
}

bool takes_mul_mat(const dade_tensor * node, bool use_ref);

bool takes_mul_mat_id(const dade_tensor * node, bool) {
    return dade_mul_mat_has_kernel(node);
}

constexpr dade_cpu_kernels make_table() {
    dade_cpu_kernels k{};
    k.forward[DADE_OP_ADD]        = dade_cpu_forward_add_float;
    k.takes[DADE_OP_ADD]          = takes_add;
    k.forward[DADE_OP_SUB]        = dade_compute_forward_sub;
    k.forward[DADE_OP_MUL]        = dade_compute_forward_mul;
    k.forward[DADE_OP_DIV]        = dade_compute_forward_div;
    k.forward[DADE_OP_SQR]        = dade_compute_forward_sqr;
    k.forward[DADE_OP_SQRT]       = dade_compute_forward_sqrt;
    k.forward[DADE_OP_LOG]        = dade_compute_forward_log;
    k.forward[DADE_OP_SIN]        = dade_compute_forward_sin;
    k.forward[DADE_OP_COS]        = dade_compute_forward_cos;
    k.forward[DADE_OP_MUL_MAT]    = dade_compute_forward_mul_mat;
    k.takes[DADE_OP_MUL_MAT]      = takes_mul_mat;
    k.forward[DADE_OP_MUL_MAT_ID] = dade_compute_forward_mul_mat_id;
    k.takes[DADE_OP_MUL_MAT_ID]   = takes_mul_mat_id;
    k.forward[DADE_OP_UNARY]      = dade_cpu_forward_unary_elementwise;
    k.takes[DADE_OP_UNARY]        = takes_unary;
    return k;
}

bool takes_mul_mat(const dade_tensor * node, bool use_ref) {
    if (node->op_params[1] == 1 && !use_ref) {
        return dade_cpu_kernel_table.fwht != nullptr;
    }
    return dade_mul_mat_has_kernel(node);
}

} // namespace

const dade_cpu_kernels dade_cpu_kernel_table = make_table();

void dade_cpu_forward_add_float(const dade_compute_params * params, dade_tensor * dst) {
    dade_compute_forward_add_non_quantized(params, dst);
}

void dade_cpu_forward_unary_elementwise(const dade_compute_params * params, dade_tensor * dst) {
    switch (dade_get_unary_op(dst)) {
        case DADE_UNARY_OP_ABS:         dade_compute_forward_abs(params, dst); break;
        case DADE_UNARY_OP_SGN:         dade_compute_forward_sgn(params, dst); break;
        case DADE_UNARY_OP_NEG:         dade_compute_forward_neg(params, dst); break;
        case DADE_UNARY_OP_STEP:        dade_compute_forward_step(params, dst); break;
        case DADE_UNARY_OP_TANH:        dade_compute_forward_tanh(params, dst); break;
        case DADE_UNARY_OP_ELU:         dade_compute_forward_elu(params, dst); break;
        case DADE_UNARY_OP_RELU:        dade_compute_forward_relu(params, dst); break;
        case DADE_UNARY_OP_SIGMOID:     dade_compute_forward_sigmoid(params, dst); break;
        case DADE_UNARY_OP_HARDSWISH:   dade_compute_forward_hardswish(params, dst); break;
        case DADE_UNARY_OP_HARDSIGMOID: dade_compute_forward_hardsigmoid(params, dst); break;
        case DADE_UNARY_OP_EXP:         dade_compute_forward_exp(params, dst); break;
        case DADE_UNARY_OP_EXPM1:       dade_compute_forward_expm1(params, dst); break;
        case DADE_UNARY_OP_SOFTPLUS:    dade_compute_forward_softplus(params, dst); break;
        case DADE_UNARY_OP_XIELU:       dade_compute_forward_xielu(params, dst); break;
        case DADE_UNARY_OP_FLOOR:       dade_compute_forward_floor(params, dst); break;
        case DADE_UNARY_OP_CEIL:        dade_compute_forward_ceil(params, dst); break;
        case DADE_UNARY_OP_ROUND:       dade_compute_forward_round(params, dst); break;
        case DADE_UNARY_OP_TRUNC:       dade_compute_forward_trunc(params, dst); break;
        default:                        DADE_ABORT("fatal error");
    }
}
