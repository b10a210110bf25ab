// The builders of dade-ops-add1.cpp that the worker builds' own sources call
// (their public headers declare the rest).
#pragma once

#include "dade.h"

bool                 dade_is_padded_1d(const struct dade_tensor * t);
struct dade_tensor * dade_add1_impl(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                    bool inplace);
