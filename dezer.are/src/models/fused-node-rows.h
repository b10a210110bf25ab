// Row access and thread shares for the models' fused custom nodes: each
// node walks rows of f32 values and gives every thread an equal share.
#pragma once

#include "dade.h"

#include <cstdint>

namespace fused_rows {

// This thread's units [first, end) of n.
struct Span {
    int64_t first, end;
    Span(int64_t n, int ith, int nth) : first(n * ith / nth), end(n * (ith + 1) / nth) {}
};

// Row i1 of plane i2 of an f32 tensor.
inline const float * frow(const dade_tensor * t, int64_t i1, int64_t i2 = 0) {
    return reinterpret_cast<const float *>(static_cast<const char *>(t->data) + i1 * t->nb[1] + i2 * t->nb[2]);
}

inline float * frow(dade_tensor * t, int64_t i1, int64_t i2 = 0) {
    return reinterpret_cast<float *>(static_cast<char *>(t->data) + i1 * t->nb[1] + i2 * t->nb[2]);
}

// A contiguous f32 vector's values.
inline const float * fvec(const dade_tensor * t) { return static_cast<const float *>(t->data); }

}  // namespace fused_rows
