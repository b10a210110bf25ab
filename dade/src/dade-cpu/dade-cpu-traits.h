// The CPU backend's per-type table: how float rows are converted into the
// type that a weight type's dot product expects, and which dot product to use.
#pragma once

#include "dade.h"

#include <stddef.h>
#include <stdint.h>

typedef void (*dade_vec_dot_t)(int n, float * s, size_t bs, const void * x, size_t bx, const void * y,
                               size_t by, int nrc);

struct dade_type_traits_cpu {
    dade_from_float_t from_float;   // converts k floats into vec_dot_type, or null
    dade_vec_dot_t    vec_dot;      // dot product of a row of this type with a vec_dot_type row, or null
    enum dade_type    vec_dot_type; // type of the second operand of vec_dot
    int64_t           nrows;        // rows per vec_dot call: 1 with a vec_dot, else 0
};

// Row of `type` (no range check: type must be below DADE_TYPE_COUNT).
const struct dade_type_traits_cpu * dade_get_type_traits_cpu(enum dade_type type);
