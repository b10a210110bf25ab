// How the image worker's CPU rules join the shared executor: kernels.cpp
// calls dade_cpu_extension_fill at the end of building the kernel table.
//
// Four of the seven operators this build adds have CPU kernels: the fused
// rotary application (ops-rope-apply.cpp), the two diagonal masks
// (ops-diag-mask.cpp) and the int8 activation quantiser
// (ops-int8-convrot.cpp); their filters refuse, before a graph runs, the
// nodes the kernels cannot compute. The two declared attention operators
// have none: planning a node of one stops the program with the planner's
// "op not implemented" line, and the support test declines them, so the
// scheduler never places one on the CPU. Products of int8 weights and
// copies out of the 8-bit float types have kernels of their own in front
// of the shared ones; nothing writes the 8-bit float types, so copies into
// them are declined and refused the same way.
#pragma once

#include "dade-cpu/kernels.h"

void dade_compute_forward_rope_apply(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_diag_mask_inf(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_diag_mask_zero(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_quantize_i8_convrot(const struct dade_compute_params * params, struct dade_tensor * dst);
// MUL_MAT of int8 weights (with their scales and bias) and F32 or packed
// int8 input.
void dade_compute_forward_mul_mat_i8_f32(const struct dade_compute_params * params, struct dade_tensor * dst);
// MUL_MAT: the int8 products, then the shared routes.
void dade_halden_compute_forward_mul_mat(const struct dade_compute_params * params, struct dade_tensor * dst);
// DUP, CPY and CONT: copies out of the 8-bit float types, then the shared
// copy kernel.
void dade_halden_compute_forward_copy(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_halden_compute_forward_fp8_copy(const struct dade_compute_params * params, struct dade_tensor * dst);
// Whether node is a copy of an 8-bit float source into F32, F16 or BF16.
bool dade_halden_fp8_copy_takes(const struct dade_tensor * node);

// Planned task count of the added operators (stops the program for those
// without a kernel), false for the others.
bool dade_halden_n_tasks(const struct dade_tensor * node, int n_threads, int * n_tasks);
// The support answers that differ from the shared ones; false for the nodes
// the shared rules answer.
bool dade_halden_supports_op(const struct dade_tensor * node, bool * supported);
// Work size of the int8 product of F32 input (its quantised rows and
// scales); false for the other nodes.
bool dade_halden_work_size(const struct dade_tensor * node, int n_tasks, size_t * size);
// Copies (and row stores) into the 8-bit float types, and copies out of them
// into other types than F32, F16 and BF16, are refused before a graph runs.
bool dade_halden_takes_copy(const struct dade_tensor * node, bool use_ref);
// The nodes the rotary and mask kernels compute: F32 throughout, a
// contiguous rotary result.
bool dade_halden_takes_rope_apply(const struct dade_tensor * node, bool use_ref);
bool dade_halden_takes_diag_mask(const struct dade_tensor * node, bool use_ref);
// The int8 nodes the kernels compute, and MUL_MAT nodes as a whole.
bool dade_halden_takes_i8_quantize(const struct dade_tensor * node, bool use_ref);
bool dade_halden_takes_i8_product(const struct dade_tensor * node, bool use_ref);
bool dade_halden_takes_mul_mat(const struct dade_tensor * node, bool use_ref);

constexpr void dade_cpu_extension_fill(dade_cpu_kernels & k) {
    k.plan_n_tasks        = dade_halden_n_tasks;
    k.plan_work_size      = dade_halden_work_size;
    k.supports_op         = dade_halden_supports_op;
    k.takes[DADE_OP_DUP]  = dade_halden_takes_copy;
    k.takes[DADE_OP_CPY]  = dade_halden_takes_copy;
    k.takes[DADE_OP_CONT] = dade_halden_takes_copy;
    k.takes[DADE_OP_SET_ROWS] = dade_halden_takes_copy;
    k.forward[DADE_OP_DUP]  = dade_halden_compute_forward_copy;
    k.forward[DADE_OP_CPY]  = dade_halden_compute_forward_copy;
    k.forward[DADE_OP_CONT] = dade_halden_compute_forward_copy;
    k.forward[DADE_OP_MUL_MAT] = dade_halden_compute_forward_mul_mat;
    k.takes[DADE_OP_MUL_MAT]   = dade_halden_takes_mul_mat;
    k.forward[DADE_OP_QUANTIZE_I8_CONVROT] = dade_compute_forward_quantize_i8_convrot;
    k.takes[DADE_OP_QUANTIZE_I8_CONVROT]   = dade_halden_takes_i8_quantize;
    k.forward[DADE_OP_ROPE_APPLY]     = dade_compute_forward_rope_apply;
    k.takes[DADE_OP_ROPE_APPLY]       = dade_halden_takes_rope_apply;
    k.forward[DADE_OP_DIAG_MASK_INF]  = dade_compute_forward_diag_mask_inf;
    k.takes[DADE_OP_DIAG_MASK_INF]    = dade_halden_takes_diag_mask;
    k.forward[DADE_OP_DIAG_MASK_ZERO] = dade_compute_forward_diag_mask_zero;
    k.takes[DADE_OP_DIAG_MASK_ZERO]   = dade_halden_takes_diag_mask;
}
