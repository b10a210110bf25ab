// Test harness of the CPU operator kernels.
//
// A `kh::runner` owns a context with tensor data. Tests create inputs in it,
// build nodes with the operator constructors and compute them with
// `compute(out, n_threads)`: the graph of `out` is planned by the CPU
// backend's own dade_graph_plan (which sizes the work buffer), and every
// node is computed by its kernel on n threads that meet at the pool barrier
// between nodes, the way the executor's node loop runs them (including the
// fusion of RMS_NORM with the MUL that consumes it). The work buffer is
// allocated at exactly the planned size with guard bytes after it, so a
// kernel that writes past its reservation is caught.
//
// Every compute starts from the same state: on the first call the graph is
// built, the data of the computed nodes is filled with 0xFF bytes (NaN for
// the float types, so an element that no thread writes shows up) and the
// whole arena is saved; later calls restore it first. This lets in-place
// nodes be recomputed at several thread counts.
//
// Kernels are found by operator in a table (`kh::set_kernel` adds more).
// `run_opts::through_graph` computes with dade_graph_compute instead, for
// graphs whose every node the executor dispatches itself.
#pragma once

#include <gtest/gtest.h>

#include "dade.h"
#include "dade-cpu.h"
#include "dade-cpu/binary-ops.h"
#include "dade-cpu/dade-cpu-impl.h"
#include "dade-cpu/ops.h"
#include "dade-cpu/unary-ops.h"
#include "test_util.h"
#include "table_fn.h"

#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kh {

using kernel_fn = void (*)(const struct dade_compute_params *, struct dade_tensor *);

// ---------------------------------------------------------------------------
// Kernel table
// ---------------------------------------------------------------------------

inline std::map<int, kernel_fn> & kernel_table() {
    static std::map<int, kernel_fn> table = {
        { DADE_OP_DUP, dade_compute_forward_dup },
        { DADE_OP_CPY, dade_compute_forward_cpy },
        { DADE_OP_CONT, dade_compute_forward_cont },
        { DADE_OP_GET_ROWS, dade_compute_forward_get_rows },
        { DADE_OP_SET_ROWS, dade_compute_forward_set_rows },
        { DADE_OP_GET_ROWS_BACK, dade_compute_forward_get_rows_back },
        { DADE_OP_NORM, dade_compute_forward_norm },
        { DADE_OP_RMS_NORM, dade_compute_forward_rms_norm },
        { DADE_OP_RMS_NORM_BACK, dade_compute_forward_rms_norm_back },
        { DADE_OP_GROUP_NORM, dade_compute_forward_group_norm },
        { DADE_OP_L2_NORM, dade_compute_forward_l2_norm },
        { DADE_OP_ROPE, dade_compute_forward_rope },
        { DADE_OP_ROPE_BACK, dade_compute_forward_rope_back },
        { DADE_OP_ADD, dade_compute_forward_add },
        { DADE_OP_ADD_ID, dade_compute_forward_add_id },
        { DADE_OP_ACC, dade_compute_forward_acc },
        { DADE_OP_SCALE, dade_compute_forward_scale },
        { DADE_OP_CLAMP, dade_compute_forward_clamp },
        { DADE_OP_LEAKY_RELU, dade_compute_forward_leaky_relu },
        { DADE_OP_SILU_BACK, dade_compute_forward_silu_back },
        // kernels of the executor itself, for graphs that mix them in
        { DADE_OP_SUB, dade_compute_forward_sub },
        { DADE_OP_MUL, dade_compute_forward_mul },
        { DADE_OP_DIV, dade_compute_forward_div },
    };
    return table;
}

inline void set_kernel(enum dade_op op, kernel_fn fn) {
    kernel_table()[op] = fn;
}

inline kernel_fn kernel_for(const struct dade_tensor * node) {
    auto it = kernel_table().find(node->op);
    return it == kernel_table().end() ? nullptr : it->second;
}

inline bool is_view_op(enum dade_op op) {
    return op == DADE_OP_NONE || op == DADE_OP_RESHAPE || op == DADE_OP_VIEW || op == DADE_OP_PERMUTE ||
           op == DADE_OP_TRANSPOSE;
}

// ---------------------------------------------------------------------------
// Elements
// ---------------------------------------------------------------------------

using test_util::bits;
using test_util::for_each_index;
using test_util::from_bits;

inline char * elem_ptr(const struct dade_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return (char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Element of a plain-typed tensor as f32 (exact for every plain type but
// i32 beyond 2^24).
inline float get(const struct dade_tensor * t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    const char * p = elem_ptr(t, i0, i1, i2, i3);
    switch (t->type) {
        case DADE_TYPE_F32:     { float v; memcpy(&v, p, 4); return v; }
        case DADE_TYPE_F16:     { dade_fp16_t h; memcpy(&h, p, 2); return dade_fp16_to_fp32(h); }
        case DADE_TYPE_BF16:    { dade_bf16_t h; memcpy(&h, p, 2); return dade_bf16_to_fp32(h); }
#if DADE_HAS_TYPES_Q2_0_F8_E4M3
        case DADE_TYPE_F8_E4M3: return dade_ops_f8_e4m3_to_f32(*(const uint8_t *) p);
#endif
        case DADE_TYPE_I32:     { int32_t v; memcpy(&v, p, 4); return (float) v; }
        default: ADD_FAILURE() << "get: unexpected type " << dade_type_name(t->type); return 0.0f;
    }
}

// Stores v rounded to the tensor's plain type (nearest, ties to even).
inline void set(struct dade_tensor * t, float v, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    char * p = elem_ptr(t, i0, i1, i2, i3);
    switch (t->type) {
        case DADE_TYPE_F32:     memcpy(p, &v, 4); break;
        case DADE_TYPE_F16:     { dade_fp16_t h = dade_fp32_to_fp16(v); memcpy(p, &h, 2); break; }
        case DADE_TYPE_BF16:    { dade_bf16_t h = dade_fp32_to_bf16(v); memcpy(p, &h, 2); break; }
#if DADE_HAS_TYPES_Q2_0_F8_E4M3
        case DADE_TYPE_F8_E4M3: *(uint8_t *) p = dade_ops_f32_to_f8_e4m3(v); break;
#endif
        case DADE_TYPE_I32:     { int32_t i = (int32_t) v; memcpy(p, &i, 4); break; }
        default: ADD_FAILURE() << "set: unexpected type " << dade_type_name(t->type);
    }
}

// Fills a plain-typed tensor with f(rank), rank counted in row-major order.
inline void fill(struct dade_tensor * t, const runtime_test::table_fn<float(int64_t)> & f) {
    int64_t k = 0;
    for_each_index(t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) { set(t, f(k++), i0, i1, i2, i3); });
}

inline void fill_uniform(struct dade_tensor * t, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937                          rng(seed);
    test_util::uniform_float u(lo, hi);
    fill(t, [&](int64_t) { return u(rng); });
}

// Values every float kernel must carry: NaN, infinities, signed zeros,
// subnormals of f32, f16 and bf16, the f16 maximum and its overflow.
inline const std::vector<float> & special_values() {
    static const std::vector<float> v = {
        NAN, -NAN, INFINITY, -INFINITY, 0.0f, -0.0f,
        from_bits(0x00000001u), -from_bits(0x00400000u), // f32 subnormals
        5.9604645e-08f, -6.0975552e-05f,                 // f16 smallest subnormal, largest subnormal
        from_bits(0x00010000u),                          // bf16 subnormal
        65504.0f, -65504.0f, 65520.0f, 70000.0f,         // f16 maximum, first overflow
        1.0f, -2.5f, 3.1415927f, 1e-3f, 448.0f,
    };
    return v;
}

// Calls f(p) with the address of every element (every block, for block
// types) of a tensor, in rank order.
template <typename F> void for_each_block(const struct dade_tensor * t, F f) {
    const int64_t bs = dade_blck_size(t->type);
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1)
                for (int64_t k = 0; k < t->ne[0] / bs; ++k)
                    f((uint8_t *) elem_ptr(t, k, i1, i2, i3));
}

// Four extents as "[ne0, ne1, ne2, ne3]", for failure messages.
inline std::string extents(const int64_t ne[4]) {
    return "[" + std::to_string(ne[0]) + ", " + std::to_string(ne[1]) + ", " + std::to_string(ne[2]) + ", " +
           std::to_string(ne[3]) + "]";
}

// Bytes of a tensor's elements (blocks for block types) in rank order.
inline std::vector<uint8_t> bytes(const struct dade_tensor * t) {
    std::vector<uint8_t> out;
    const size_t         ts = dade_type_size(t->type);
    for_each_block(t, [&](const uint8_t * p) { out.insert(out.end(), p, p + ts); });
    return out;
}

// Elements of a plain-typed tensor as f32, rank order.
inline std::vector<float> values(const struct dade_tensor * t) {
    std::vector<float> out;
    for_each_index(t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) { out.push_back(get(t, i0, i1, i2, i3)); });
    return out;
}

// ---------------------------------------------------------------------------
// Layouts
// ---------------------------------------------------------------------------

// A view with the given extents whose rows lie `pad` elements apart beyond
// their length (padded rows), cut from a larger tensor.
inline struct dade_tensor * padded(struct dade_context * ctx, enum dade_type type, int64_t ne0, int64_t ne1,
                                   int64_t ne2 = 1, int64_t ne3 = 1, int64_t pad = 3) {
    const int64_t        bs   = dade_blck_size(type);
    struct dade_tensor * base = dade_new_tensor_4d(ctx, type, ne0 + pad * bs, ne1, ne2, ne3);
    return dade_view_4d(ctx, base, ne0, ne1, ne2, ne3, base->nb[1], base->nb[2], base->nb[3], 0);
}

// A tensor of the given extents whose dimensions 0 and 1 are swapped in
// memory (element stride = row length), made as a transposed view.
inline struct dade_tensor * transposed(struct dade_context * ctx, enum dade_type type, int64_t ne0, int64_t ne1,
                                       int64_t ne2 = 1, int64_t ne3 = 1) {
    struct dade_tensor * base = dade_new_tensor_4d(ctx, type, ne1, ne0, ne2, ne3);
    return dade_transpose(ctx, base);
}

// ---------------------------------------------------------------------------
// Running
// ---------------------------------------------------------------------------

struct run_opts {
    bool   use_ref       = false;
    bool   fusion        = true;     // fuse RMS_NORM + MUL as the executor does (dade_cpu_disable_fusion applies)
    bool   through_graph = false;    // dade_graph_compute instead of the harness's own loop
    size_t work_size     = SIZE_MAX; // bytes of work buffer to give; SIZE_MAX: what the plan reserves
    struct dade_threadpool * pool = nullptr; // through_graph: the pool to compute on (null: one for the compute)
};

struct run_info {
    size_t planned   = 0;     // work size of the backend's plan
    size_t given     = 0;     // work size handed to the kernels
    bool   canary_ok = true;  // no byte past the work buffer was written
    bool   fused     = false; // a fused RMS_NORM + MUL ran
};

// True when the executor dispatches every node of the graph itself.
inline bool executor_has_kernels(const struct dade_cgraph * gf, bool use_ref = false) {
    for (int i = 0; i < gf->n_nodes; ++i) {
        const struct dade_tensor * n = gf->nodes[i];
        if (is_view_op(n->op) || !(n->flags & DADE_TENSOR_FLAG_COMPUTE) || dade_is_empty(n)) {
            continue;
        }
        if (!dade_cpu_node_has_kernel(n, use_ref)) {
            return false;
        }
    }
    return true;
}

class runner {
  public:
    explicit runner(size_t mib = 16) {
        dade_cpu_init();
        ctx = dade_init({ mib << 20, nullptr, false });
    }
    ~runner() { dade_free(ctx); }
    runner(const runner &)             = delete;
    runner & operator=(const runner &) = delete;

    struct dade_context * ctx;

    // The graph of `out` (built on the first compute).
    struct dade_cgraph * graph() const { return gf; }

    // Computes out's graph on n threads from the saved starting state.
    run_info compute(struct dade_tensor * out, int n_threads, const run_opts & o = run_opts()) {
        if (gf == nullptr) {
            freeze(out);
        } else {
            EXPECT_EQ(out, frozen_out) << "a runner computes one graph";
            restore();
        }

        run_info info;
        dade_cplan plan = dade_graph_plan(gf, n_threads, o.through_graph ? o.pool : nullptr);
        info.planned    = plan.work_size;
        info.given      = o.work_size == SIZE_MAX ? plan.work_size : o.work_size;

        // guard bytes on both sides of the work buffer
        const size_t guard = 4096;
        std::vector<uint8_t> buf(info.given + 2 * guard + 64, 0xA5);
        uint8_t * base = buf.data() + guard;
        base += (64 - ((uintptr_t) base % 64)) % 64;
        const size_t lead = (size_t) (base - buf.data());

        if (o.through_graph) {
            plan.work_data = info.given ? base : nullptr;
            plan.work_size = info.given;
            plan.n_threads = n_threads;
            plan.use_ref   = o.use_ref;
            EXPECT_EQ(dade_graph_compute(gf, &plan), DADE_STATUS_SUCCESS);
        } else {
            info.fused = run_direct(n_threads, info.given ? base : nullptr, info.given, o);
        }

        for (size_t i = 0; i < lead; ++i) {
            info.canary_ok = info.canary_ok && buf[i] == 0xA5;
        }
        for (size_t i = lead + info.given; i < buf.size(); ++i) {
            info.canary_ok = info.canary_ok && buf[i] == 0xA5;
        }
        return info;
    }

    // Computes at 1, 2, 3 and 8 threads; the bytes of `out` (and of the other
    // tensors listed) must be the same at every count when `identical`.
    // Returns the single-thread bytes of `out`; leaves the single-thread
    // results in place.
    std::vector<uint8_t> compute_all(struct dade_tensor * out, bool identical = true,
                                     std::vector<const struct dade_tensor *> also = {},
                                     const run_opts & o = run_opts()) {
        std::vector<uint8_t>              ref;
        std::vector<std::vector<uint8_t>> ref_also;
        for (int n : { 8, 3, 2, 1 }) {
            const run_info info = compute(out, n, o);
            EXPECT_TRUE(info.canary_ok) << "work buffer overrun at " << n << " threads";
            std::vector<uint8_t> b = bytes(out);
            if (ref.empty()) {
                ref = b;
                for (auto * t : also) {
                    ref_also.push_back(bytes(t));
                }
                continue;
            }
            if (identical) {
                EXPECT_TRUE(b == ref) << "result at " << n << " threads differs from the result at more threads";
                for (size_t k = 0; k < also.size(); ++k) {
                    EXPECT_TRUE(bytes(also[k]) == ref_also[k]) << "tensor " << k << " differs at " << n << " threads";
                }
            }
            ref = b;
        }
        return ref;
    }

  private:
    struct dade_cgraph * gf         = nullptr;
    struct dade_tensor * frozen_out = nullptr;
    std::vector<uint8_t> saved;

    void freeze(struct dade_tensor * out) {
        gf = dade_new_graph(ctx);
        dade_build_forward_expand(gf, out);
        frozen_out = out;
        for (int i = 0; i < gf->n_nodes; ++i) {
            struct dade_tensor * n = gf->nodes[i];
            if (!is_view_op(n->op) && n->view_src == nullptr && n->data != nullptr) {
                memset(n->data, 0xFF, dade_nbytes(n));
            }
        }
        const uint8_t * mem = (const uint8_t *) dade_get_mem_buffer(ctx);
        saved.assign(mem, mem + dade_used_mem(ctx));
    }

    void restore() { memcpy(dade_get_mem_buffer(ctx), saved.data(), saved.size()); }

    // The executor's node loop on threads of our own; the pool only serves
    // the barrier and the chunk counter.
    bool run_direct(int n_threads, void * wdata, size_t wsize, const run_opts & o) {
        struct dade_threadpool_params tpp = dade_threadpool_params_default(1);
        struct dade_threadpool *      tp  = dade_threadpool_new(&tpp);
        tp->graph_word.store(n_threads);
        tp->chunk_counter.value.store(0);

        std::atomic<bool> fused{false};
        auto              worker = [&](int ith) {
            struct dade_compute_params p;
            p.ith        = ith;
            p.nth        = n_threads;
            p.wsize      = wsize;
            p.wdata      = wdata;
            p.threadpool = tp;
            p.use_ref    = o.use_ref;
            for (int i = 0; i < gf->n_nodes; ++i) {
                struct dade_tensor * node = gf->nodes[i];
                if (is_view_op(node->op) || !(node->flags & DADE_TENSOR_FLAG_COMPUTE)) {
                    continue;
                }
                if (o.fusion && !dade_cpu_disable_fusion && !o.use_ref && node->op == DADE_OP_RMS_NORM &&
                    dade_cpu_can_fuse_rms_norm_mul(gf, i)) {
                    dade_compute_forward_rms_norm_mul_fused(&p, node, gf->nodes[i + 1]);
                    fused = true;
                    ++i;
                } else if (!dade_is_empty(node)) {
                    kernel_fn fn = kernel_for(node);
                    if (fn == nullptr) {
                        if (ith == 0) {
                            ADD_FAILURE() << "no kernel for " << dade_op_name(node->op);
                        }
                    } else {
                        fn(&p, node);
                    }
                }
                dade_barrier(tp);
            }
        };
        std::vector<std::thread> threads;
        for (int j = 1; j < n_threads; ++j) {
            threads.emplace_back(worker, j);
        }
        worker(0);
        for (auto & t : threads) {
            t.join();
        }
        tp->graph_word.store(1);
        dade_threadpool_free(tp);
        return fused;
    }
};

// ---------------------------------------------------------------------------
// Death tests
// ---------------------------------------------------------------------------

using test_util::configure_death_tests;
using test_util::re_literal;

// The abort message of a failed DADE_ASSERT(cond) in a kernel source.
inline std::string assert_re(const std::string & cond) {
    return "dade/src/dade-cpu/ops[^:]*:[0-9]+: " + re_literal("DADE_ASSERT(" + cond + ") failed");
}

// An abort with a message of the kernels' own.
inline std::string abort_re(const std::string & msg) {
    return "dade/src/dade-cpu/ops[^:]*:[0-9]+: " + re_literal(msg);
}

// Computes `out` once, the n_threads calls of each node made one after the
// other on this thread (for death tests: the abort ends the child process;
// the barrier returns at once, so no kernel may rely on it here).
inline void compute_once(struct dade_context * ctx, struct dade_tensor * out, int n_threads = 1) {
    dade_cgraph * gf = dade_new_graph(ctx);
    dade_build_forward_expand(gf, out);
    std::vector<uint8_t> work(1 << 20);
    struct dade_threadpool_params tpp = dade_threadpool_params_default(1);
    struct dade_threadpool *      tp  = dade_threadpool_new(&tpp);
    tp->graph_word.store(1);
    for (int ith = 0; ith < n_threads; ++ith) {
        struct dade_compute_params p = { ith, n_threads, work.size(), work.data(), tp, false };
        for (int i = 0; i < gf->n_nodes; ++i) {
            struct dade_tensor * node = gf->nodes[i];
            if (is_view_op(node->op) || !(node->flags & DADE_TENSOR_FLAG_COMPUTE)) {
                continue;
            }
            kernel_fn fn = kernel_for(node);
            if (fn != nullptr) {
                fn(&p, node);
            }
        }
    }
    dade_threadpool_free(tp);
}

} // namespace kh
