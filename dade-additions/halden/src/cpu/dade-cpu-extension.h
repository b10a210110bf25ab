// How the image worker's CPU rules join the shared executor: kernels.cpp
// calls dade_cpu_extension_fill at the end of building the kernel table.
//
// Three of the seven operators this build adds have CPU kernels: the fused
// rotary application (ops-rope-apply.cpp) and the two diagonal masks
// (ops-diag-mask.cpp); their filters refuse, before a graph runs, the nodes
// the kernels cannot compute. The other four have none yet: planning a node
// of one stops the program with the planner's "op not implemented" line,
// and the support test declines them, so the scheduler never places one on
// the CPU. Nothing writes the 8-bit float types, and their copies into
// wider floats have no kernel yet: copies into or out of them, and products
// of int8 weights, are declined and refused the same way.
#pragma once

#include "dade-cpu/kernels.h"

void dade_compute_forward_rope_apply(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_diag_mask_inf(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_diag_mask_zero(const struct dade_compute_params * params, struct dade_tensor * dst);

// Planned task count of the added operators (stops the program for those
// without a kernel), false for the others.
bool dade_halden_n_tasks(const struct dade_tensor * node, int n_threads, int * n_tasks);
// The support answers that differ from the shared ones; false for the nodes
// the shared rules answer.
bool dade_halden_supports_op(const struct dade_tensor * node, bool * supported);
// Copies (and row stores) of 8-bit float sources or destinations are refused
// before a graph runs.
bool dade_halden_takes_copy(const struct dade_tensor * node, bool use_ref);
// The nodes the rotary and mask kernels compute: F32 throughout, a
// contiguous rotary result.
bool dade_halden_takes_rope_apply(const struct dade_tensor * node, bool use_ref);
bool dade_halden_takes_diag_mask(const struct dade_tensor * node, bool use_ref);

constexpr void dade_cpu_extension_fill(dade_cpu_kernels & k) {
    k.plan_n_tasks        = dade_halden_n_tasks;
    k.supports_op         = dade_halden_supports_op;
    k.takes[DADE_OP_DUP]  = dade_halden_takes_copy;
    k.takes[DADE_OP_CPY]  = dade_halden_takes_copy;
    k.takes[DADE_OP_CONT] = dade_halden_takes_copy;
    k.takes[DADE_OP_SET_ROWS] = dade_halden_takes_copy;
    k.forward[DADE_OP_ROPE_APPLY]     = dade_compute_forward_rope_apply;
    k.takes[DADE_OP_ROPE_APPLY]       = dade_halden_takes_rope_apply;
    k.forward[DADE_OP_DIAG_MASK_INF]  = dade_compute_forward_diag_mask_inf;
    k.takes[DADE_OP_DIAG_MASK_INF]    = dade_halden_takes_diag_mask;
    k.forward[DADE_OP_DIAG_MASK_ZERO] = dade_compute_forward_diag_mask_zero;
    k.takes[DADE_OP_DIAG_MASK_ZERO]   = dade_halden_takes_diag_mask;
}
