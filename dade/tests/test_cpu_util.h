// Helpers of the CPU executor tests: contexts with tensor data, filling and
// reading tensors of any float type, computing a graph on a chosen number
// of threads.
#pragma once

#include "dade.h"
#include "dade-cpu.h"
#include "dade-ops-basic.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace cpu_test {

struct context : test_util::Context {
    explicit context(size_t mib = 64, bool no_alloc = false) : Context(mib * 1024 * 1024, no_alloc) {}
};

using test_util::bits;
using test_util::for_each_index;
using test_util::LogCapture;

// Same bits, or both NaN.
inline bool same_value(float a, float b) {
    return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b));
}

// Reads element (i0, i1, i2, i3) of an F32, F16 or BF16 tensor as f32,
// converting with the core's conversions.
inline float get(const dade_tensor * t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    const char * p = (const char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
    switch (t->type) {
        case DADE_TYPE_F32:  { float v; memcpy(&v, p, 4); return v; }
        case DADE_TYPE_F16:  { dade_fp16_t h; memcpy(&h, p, 2); return dade_fp16_to_fp32(h); }
        case DADE_TYPE_BF16: { dade_bf16_t h; memcpy(&h, p, 2); return dade_bf16_to_fp32(h); }
        default: ADD_FAILURE() << "unexpected type"; return 0.0f;
    }
}

inline void set(dade_tensor * t, float v, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    char * p = (char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
    switch (t->type) {
        case DADE_TYPE_F32:  memcpy(p, &v, 4); break;
        case DADE_TYPE_F16:  { dade_fp16_t h = dade_fp32_to_fp16(v); memcpy(p, &h, 2); break; }
        case DADE_TYPE_BF16: { dade_bf16_t h = dade_fp32_to_bf16(v); memcpy(p, &h, 2); break; }
        default: ADD_FAILURE() << "unexpected type";
    }
}

inline void fill_uniform(dade_tensor * t, std::mt19937 & rng, float lo, float hi) {
    test_util::uniform_float u(lo, hi);
    for_each_index(t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) { set(t, u(rng), i0, i1, i2, i3); });
}

// Bytes of a tensor's elements in index order (strides followed).
inline std::vector<uint8_t> snapshot(const dade_tensor * t) {
    std::vector<uint8_t> out;
    const size_t es = dade_type_size(t->type);
    for_each_index(t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        const uint8_t * p = (const uint8_t *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
        out.insert(out.end(), p, p + es);
    });
    return out;
}

// Plans and computes the graph on n_threads (a pool made for the call, or
// the given pool).
inline dade_status compute(dade_cgraph * gf, int n_threads, dade_threadpool * pool = nullptr,
                           dade_abort_callback cb = nullptr, void * cb_data = nullptr, bool use_ref = false) {
    dade_cplan plan = dade_graph_plan(gf, n_threads, pool);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data           = work.empty() ? nullptr : work.data();
    plan.abort_callback      = cb;
    plan.abort_callback_data = cb_data;
    plan.use_ref             = use_ref;
    return dade_graph_compute(gf, &plan);
}

inline dade_cgraph * graph_of(dade_context * ctx, std::initializer_list<dade_tensor *> outs) {
    dade_cgraph * gf = dade_new_graph(ctx);
    for (dade_tensor * t : outs) {
        dade_build_forward_expand(gf, t);
    }
    return gf;
}

} // namespace cpu_test
