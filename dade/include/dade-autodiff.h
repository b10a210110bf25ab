// Reverse-mode differentiation of compute graphs.
//
// A graph built with gradient arrays (dade_new_graph_custom with grads) that
// holds at least one tensor marked PARAM and one scalar marked LOSS can be
// extended with the nodes that compute the gradient of the loss for every
// tensor between the parameters and the loss. Gradients are ordinary tensors
// made by the operator constructors; the graph keeps, per hash slot, the
// current gradient of a tensor and, where one exists, the persistent
// accumulator into which its gradients are summed in place. Every gradient
// is named "grad for <tensor name>"; look them up with dade_graph_get_grad
// and dade_graph_get_grad_acc.
#pragma once

#include "dade.h"

// Appends the backward nodes to cgraph. grad_accs, optional, runs parallel
// to the graph's nodes: a non-null entry becomes that node's accumulator
// (and gradient). A loss without one gets a new F32 accumulator in ctx.
DADE_API void dade_build_backward_expand(struct dade_context * ctx, struct dade_cgraph * cgraph,
                                         struct dade_tensor ** grad_accs);

// Adds (subtracts) a contribution to the gradient of the tensor in hash slot
// isrc, in place when the slot has an accumulator, and expands the graph by
// the new gradient.
DADE_API void dade_add_or_set(struct dade_context * ctx, struct dade_cgraph * cgraph, size_t isrc,
                              struct dade_tensor * tensor);
DADE_API void dade_sub_or_set(struct dade_context * ctx, struct dade_cgraph * cgraph, size_t isrc,
                              struct dade_tensor * tensor);
