// Fixtures of the training-loop tests: the CPU backend behind a scheduler,
// a model whose parameters and inputs live in a static CPU buffer, a small
// two-layer perceptron, and host access to tensors in backend buffers.
#pragma once

#include "test_util.h"

#include "dade-alloc.h"
#include "dade-cpu.h"
#include "dade-opt.h"
#include "dade-opt-impl.h"
#include "dade-ops-basic.h"

#include <cmath>
#include <random>
#include <vector>

namespace opt_test {

using test_util::assert_re;
using test_util::configure_death_tests;
using test_util::re_literal;

// One CPU backend (two threads) behind a scheduler.
struct Cpu {
    dade_backend_t       backend;
    dade_backend_sched_t sched;
    Cpu() {
        backend = dade_backend_cpu_init();
        dade_backend_cpu_set_n_threads(backend, 2);
        sched = dade_backend_sched_new(&backend, nullptr, 1, 2 * DADE_DEFAULT_GRAPH_SIZE, false, false);
    }
    ~Cpu() {
        dade_backend_sched_free(sched);
        dade_backend_free(backend);
    }
    Cpu(const Cpu &) = delete;
    Cpu & operator=(const Cpu &) = delete;
};

inline dade_context * records_context(size_t n_tensors, size_t extra = 0) {
    struct dade_init_params p = { n_tensors * dade_tensor_overhead() + extra, nullptr, true };
    return dade_init(p);
}

inline void set(dade_tensor * t, const std::vector<float> & v) {
    dade_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

inline std::vector<float> get(const dade_tensor * t) {
    std::vector<float> v((size_t) dade_nelements(t));
    dade_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

inline std::vector<float> uniform(size_t n, uint32_t seed, float lo, float hi) {
    std::mt19937                          rng(seed);
    test_util::uniform_float d(lo, hi);
    std::vector<float>                    v(n);
    for (float & x : v) x = d(rng);
    return v;
}

// y = w2 silu(w1 x + b1) + b2 over batches of `batch` points; the
// parameters and the inputs are in a CPU buffer of their own, graphs in a
// records-only compute context. Parameters start from `seed`.
struct Mlp {
    static constexpr int64_t n_in = 1, n_hidden = 16, n_out = 1;

    int64_t               batch;
    dade_context *        ctx_params;
    dade_backend_buffer_t buf;
    dade_context *        ctx_compute;
    dade_tensor *         w1, * b1, * w2, * b2, * x, * y;

    Mlp(int64_t batch_, uint32_t seed, bool static_inputs = true) : batch(batch_) {
        ctx_params = records_context(8);
        w1 = dade_new_tensor_2d(ctx_params, DADE_TYPE_F32, n_in, n_hidden);
        b1 = dade_new_tensor_1d(ctx_params, DADE_TYPE_F32, n_hidden);
        w2 = dade_new_tensor_2d(ctx_params, DADE_TYPE_F32, n_hidden, n_out);
        b2 = dade_new_tensor_1d(ctx_params, DADE_TYPE_F32, n_out);
        const char * names[] = { "w1", "b1", "w2", "b2" };
        dade_tensor * ps[]   = { w1, b1, w2, b2 };
        for (int i = 0; i < 4; ++i) {
            dade_set_name(ps[i], names[i]);
            dade_set_param(ps[i]);
        }
        x = static_inputs ? dade_new_tensor_2d(ctx_params, DADE_TYPE_F32, n_in, batch) : nullptr;
        buf = dade_backend_alloc_ctx_tensors_from_buft(ctx_params, dade_backend_cpu_buffer_type());
        for (int i = 0; i < 4; ++i) {
            set(ps[i], uniform((size_t) dade_nelements(ps[i]), seed + i, -1.0f, 1.0f));
        }
        ctx_compute = records_context(4 * DADE_DEFAULT_GRAPH_SIZE, 4 * dade_graph_overhead_custom(DADE_DEFAULT_GRAPH_SIZE, true));
        y = static_inputs ? forward(ctx_compute, x) : nullptr;
    }
    ~Mlp() {
        dade_free(ctx_compute);
        dade_backend_buffer_free(buf);
        dade_free(ctx_params);
    }
    Mlp(const Mlp &) = delete;
    Mlp & operator=(const Mlp &) = delete;

    dade_tensor * forward(dade_context * ctx, dade_tensor * in) const {
        dade_tensor * h = dade_silu(ctx, dade_add(ctx, dade_mul_mat(ctx, w1, in), b1));
        return dade_add(ctx, dade_mul_mat(ctx, w2, h), b2);
    }

    std::vector<float> params() const {
        std::vector<float> all;
        for (const dade_tensor * p : { w1, b1, w2, b2 }) {
            const std::vector<float> v = get(p);
            all.insert(all.end(), v.begin(), v.end());
        }
        return all;
    }

    // Plain double-precision forward of one input with the current parameters.
    double predict(double xv) const {
        const std::vector<float> p = params();
        const float * pw1 = p.data(), * pb1 = pw1 + n_hidden, * pw2 = pb1 + n_hidden, * pb2 = pw2 + n_hidden;
        double out = pb2[0];
        for (int j = 0; j < n_hidden; ++j) {
            const double a = pw1[j] * xv + pb1[j];
            out += pw2[j] * a / (1.0 + std::exp(-a));
        }
        return out;
    }
};

// The toy regression target.
inline double target(double x) {
    return 0.8 * x * x - 0.3 * x;
}

} // namespace opt_test
