// How the image worker's CPU rules join the shared executor: kernels.cpp
// calls dade_cpu_extension_fill at the end of building the kernel table.
//
// The seven operators this build adds have no CPU kernels yet: planning a
// node of one stops the program with the planner's "op not implemented"
// line, and the support test declines them, so the scheduler never places
// one on the CPU. Nothing writes the 8-bit float types, and their copies
// into wider floats have no kernel yet: copies into or out of them, and
// products of int8 weights, are declined and refused the same way.
#pragma once

#include "dade-cpu/kernels.h"

// Planned task count of the added operators (stops the program), false for
// the others.
bool dade_halden_n_tasks(const struct dade_tensor * node, int n_threads, int * n_tasks);
// The support answers that differ from the shared ones; false for the nodes
// the shared rules answer.
bool dade_halden_supports_op(const struct dade_tensor * node, bool * supported);
// Copies (and row stores) of 8-bit float sources or destinations are refused
// before a graph runs.
bool dade_halden_takes_copy(const struct dade_tensor * node, bool use_ref);

constexpr void dade_cpu_extension_fill(dade_cpu_kernels & k) {
    k.plan_n_tasks        = dade_halden_n_tasks;
    k.supports_op         = dade_halden_supports_op;
    k.takes[DADE_OP_DUP]  = dade_halden_takes_copy;
    k.takes[DADE_OP_CPY]  = dade_halden_takes_copy;
    k.takes[DADE_OP_CONT] = dade_halden_takes_copy;
    k.takes[DADE_OP_SET_ROWS] = dade_halden_takes_copy;
}
