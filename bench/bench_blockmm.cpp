// Blocked float matrix products against OpenBLAS.
//
// The same f32 product, C = W × Xᵀ with a 4096 × 4096 weight and M activation
// rows (prompt shapes), square products of 512 to 4096 and the 1.1B model's
// weights by a 512-token prompt, computed by the CPU executor (whose MUL_MAT
// driver hands f32 slices to the blocked road) and by OpenBLAS's cblas_sgemm
// on its AVX2 kernels, at one thread and at all threads, in the same run; the
// OpenBLAS core name is the label. BM_f16 is the f16 model's product: f16
// weights by f32 activations, against OpenBLAS's f32 product of the same
// values (it has no f16 product), the anchor of the f16 model's prefill;
// BM_q8_0 the q8_0 model's: q8_0 weights by f32 activations, which the
// executor converts to q8_0 before its block-quantised tiles take them
// (the conversion is in the time), against the f32 product of the values
// before they were quantised. BM_q8_0_repacked is the same product with the
// weight uploaded into a CPU_REPACK buffer, as a model load places a q8_0
// weight where the processor has a layout for it (the re-laid sixteen-row
// tiles; the activations quantised once per product, in the time), and
// BM_q4_0_repacked the q4_0 model's road beside it (against the f32 product
// of the values before they were quantised). The 1.1B model's products run
// at 1, 4 and all threads, SmolLM2-135M's (the f16 rows) at one.
//
// Where the processor runs AVX-512, each row also takes the AVX2 forms in
// turns (counter avx2_GFLOP/s): the float rows hold the blocked road's float
// tiles to AVX2, the quantised ones every kernel (dade_cpu_limit_to_avx2).

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_threads.h"
#include "bench_turns.h"

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <unistd.h>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-cpu.h"
#include "dade-cpu/blockmm/sgemm.h"
#include "dade-ops-basic.h"
#include "dade-quantize.h"
#include "dade.h"

namespace {



// W: m rows of k floats; X: n rows of k floats.
// (With f16 weights, W holds the values f16 rounds them to.)
struct operands {
    int64_t            m, n, k;
    std::vector<float> w, x, c;
    operands(int64_t m_, int64_t n_, int64_t k_, bool f16) : m(m_), n(n_), k(k_), w(m_ * k_), x(n_ * k_), c(m_ * n_) {
        std::mt19937                          rng(1);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (auto & v : w) {
            v = f16 ? dade_fp16_to_fp32(dade_fp32_to_fp16(u(rng))) : u(rng);
        }
        for (auto & v : x) {
            v = u(rng);
        }
    }
};

double openblas_seconds(operands & o, int n_threads) {
    openblas_set_num_threads(n_threads);
    const auto t0 = std::chrono::steady_clock::now();
    // C (n × m, row-major) = X (n × k) × Wᵀ
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, (int) o.n, (int) o.m, (int) o.k, 1.0f, o.x.data(), (int) o.k,
                o.w.data(), (int) o.k, 0.0f, o.c.data(), (int) o.m);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Holds the AVX2 forms while alive: for float weights the blocked road's
// float tiles, for quantised ones every kernel with a wider form.
struct avx2_turn {
    bool quantised;
    explicit avx2_turn(dade_type wtype) : quantised(dade_is_quantized(wtype)) {
        if (quantised) {
            dade_cpu_limit_to_avx2(true);
        } else {
            blockmm_float_form_limit = BLOCKMM_FLOAT_AVX2;
        }
    }
    ~avx2_turn() {
        if (quantised) {
            dade_cpu_limit_to_avx2(false);
        } else {
            blockmm_float_form_limit = BLOCKMM_FLOAT_AVX512;
        }
    }
};

void run_product(benchmark::State & state, dade_type wtype, bool repacked = false) {
    const int64_t m = state.range(0), n = state.range(1), k = state.range(2);
    const int     n_threads = bench_threads_arg(state.range(3));
    const size_t  wbytes    = dade_row_size(wtype, k) * (size_t) m;
    operands      o(m, n, k, wtype == DADE_TYPE_F16);

    // Operands on 64-byte boundaries, as a model's weights and activations
    // lie in backend buffers; a context only promises 16 bytes.
    std::unique_ptr<void, decltype(&free)>  wbuf(aligned_alloc(64, (wbytes + 63) / 64 * 64), &free);
    std::unique_ptr<float, decltype(&free)> xbuf((float *) aligned_alloc(64, (size_t) (n * k) * 4), &free);
    dade_init_params p   = {(size_t) (m * n) * 4 + 16 * 1024 * 1024, nullptr, false};
    dade_context *   ctx = dade_init(p);
    dade_set_no_alloc(ctx, true);
    dade_tensor * w = dade_new_tensor_2d(ctx, wtype, k, m);
    dade_tensor * x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, k, n);
    dade_set_no_alloc(ctx, false);
    w->data              = wbuf.get();
    x->data              = xbuf.get();
    if (wtype == DADE_TYPE_F16) {
        dade_fp32_to_fp16_row(o.w.data(), (dade_fp16_t *) w->data, (int64_t) o.w.size());
    } else if (dade_is_quantized(wtype)) {
        dade_quantize_chunk(wtype, o.w.data(), w->data, 0, m, k, nullptr);
    } else {
        memcpy(w->data, o.w.data(), o.w.size() * 4);
    }
    memcpy(x->data, o.x.data(), o.x.size() * 4);
    dade_cgraph * gf = dade_new_graph(ctx);
    // the weight uploaded once into a CPU_REPACK buffer, which re-lays it
    dade_context *        wctx = nullptr;
    dade_backend_buffer_t rbuf = nullptr;
    if (repacked) {
        dade_init_params wp = {dade_tensor_overhead() * 2, nullptr, true};
        wctx                = dade_init(wp);
        dade_tensor * wr    = dade_new_tensor_2d(wctx, wtype, k, m);
        dade_set_name(wr, "weight");
        rbuf = dade_backend_alloc_ctx_tensors_from_buft(wctx, dade_backend_cpu_repack_buffer_type());
        dade_backend_tensor_set(wr, w->data, 0, dade_nbytes(w));
        if (wr->extra == nullptr) {
            state.SkipWithError("no re-laid layout for this weight on this processor");
            dade_backend_buffer_free(rbuf);
            dade_free(wctx);
            dade_free(ctx);
            return;
        }
        w = wr;
    }
    dade_build_forward_expand(gf, dade_mul_mat(ctx, w, x));
    dade_threadpool_params tpp  = dade_threadpool_params_default(n_threads);
    dade_threadpool *      pool = dade_threadpool_new(&tpp);
    dade_cplan             plan = dade_graph_plan(gf, n_threads, pool);
    std::vector<uint8_t>   work(plan.work_size);
    plan.work_data = work.empty() ? nullptr : work.data();

    // Untimed first runs of both: the output's pages are first touched here
    // (64 MiB for 4096 × 4096), which the large rows would otherwise count.
    dade_graph_compute(gf, &plan);
    openblas_seconds(o, n_threads);
    // The machine is shared and its load drifts over seconds, so the two
    // products take turns, a batch of runs each per iteration (a batch lasts
    // at least about 50 ms), and the figures are the medians of their own
    // batches: a slow spell falls on both alike.
    const double flops = 2.0 * (double) m * (double) n * (double) k;
    const int    batch = std::max(1, (int) std::ceil(0.05 / (flops / (90e9 * n_threads))));
    std::vector<double> ours_s, blas_s, avx2_s;
    // where the AVX-512 form runs, the AVX2 form takes turns with it
    const bool wide = dade_cpu_x86_avx512();
    for (auto _ : state) {
        // OpenBLAS's worker threads poll for work for a while after every
        // call with several threads; a compute started meanwhile shares the
        // cores with them. Let them fall asleep first.
        if (n_threads > 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        const auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < batch; ++r) {
            dade_graph_compute(gf, &plan);
        }
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / batch;
        state.SetIterationTime(t);
        ours_s.push_back(t);
        if (wide) {
            // the same product on the AVX2 form, for the gain of the wider one
            avx2_turn  held(wtype);
            const auto t1 = std::chrono::steady_clock::now();
            for (int r = 0; r < batch; ++r) {
                dade_graph_compute(gf, &plan);
            }
            avx2_s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count() / batch);
        }
        double b = 0;
        for (int r = 0; r < batch; ++r) {
            b += openblas_seconds(o, n_threads);
        }
        blas_s.push_back(b / batch);
    }
    const double ours  = flops / bench_median(ours_s) * 1e-9;
    const double blas  = flops / bench_median(blas_s) * 1e-9;
    state.counters["GFLOP/s"]          = ours;
    state.counters["openblas_GFLOP/s"] = blas;
    state.counters["ratio"]            = ours / blas;
    if (wide) {
        state.counters["avx2_GFLOP/s"] = flops / bench_median(avx2_s) * 1e-9;
    }
    // spread of the runs: the slowest batch over the fastest
    state.counters["spread"]          = bench_spread(ours_s);
    state.counters["openblas_spread"] = bench_spread(blas_s);
    state.counters["threads"] = n_threads;
    state.SetLabel(openblas_get_corename());

    dade_threadpool_free(pool);
    dade_free(ctx);
    if (rbuf != nullptr) {
        dade_backend_buffer_free(rbuf);
        dade_free(wctx);
    }
}

void BM_f32(benchmark::State & state) {
    run_product(state, DADE_TYPE_F32);
}

void BM_f16(benchmark::State & state) {
    run_product(state, DADE_TYPE_F16);
}

void BM_q8_0(benchmark::State & state) {
    run_product(state, DADE_TYPE_Q8_0);
}

void BM_q8_0_repacked(benchmark::State & state) {
    run_product(state, DADE_TYPE_Q8_0, true);
}

void BM_q4_0_repacked(benchmark::State & state) {
    run_product(state, DADE_TYPE_Q4_0, true);
}

void names(benchmark::internal::Benchmark * b) {
    b->ArgNames({"m", "n", "k", "threads"})->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);
}

// the 1.1B model's weights (attention, feed-forward up and down) by a
// 512-token prompt
void model_args(benchmark::internal::Benchmark * b, int64_t t) {
    for (auto mk : {std::pair<int64_t, int64_t>{2048, 2048}, {5632, 2048}, {2048, 5632}}) {
        b->Args({mk.first, 512, mk.second, t});
    }
}

// SmolLM2-135M's weights (query and output, key and value, gate and up,
// down) by a 512-token prompt at one thread: rows of 576 and 1536 values
void smollm2_args(benchmark::internal::Benchmark * b) {
    for (auto mk : {std::pair<int64_t, int64_t>{576, 576}, {192, 576}, {1536, 576}, {576, 1536}}) {
        b->Args({mk.first, 512, mk.second, 1});
    }
}

void args(benchmark::internal::Benchmark * b) {
    for (int64_t t : {1, 0}) { // 0: all threads
        for (int64_t M : {32, 128, 512}) {
            b->Args({4096, M, 4096, t});
        }
        for (int64_t s : {512, 1024, 2048, 4096}) {
            b->Args({s, s, s, t});
        }
    }
    for (int64_t t : {1, 4, 0}) {
        model_args(b, t);
    }
    names(b);
}

void f16_args(benchmark::internal::Benchmark * b) {
    for (int64_t t : {1, 0}) {
        b->Args({4096, 512, 4096, t});
    }
    for (int64_t t : {1, 4, 0}) {
        model_args(b, t);
    }
    names(b);
}

// the f16 rows: SmolLM2-135M's products too
void f16_model_args(benchmark::internal::Benchmark * b) {
    smollm2_args(b);
    f16_args(b);
}

} // namespace

BENCHMARK(BM_f32)->Apply(args);
BENCHMARK(BM_f16)->Apply(f16_model_args);
BENCHMARK(BM_q8_0)->Apply(f16_args);
BENCHMARK(BM_q8_0_repacked)->Apply(f16_args);
BENCHMARK(BM_q4_0_repacked)->Apply(f16_args);

// OpenBLAS picks its kernels when it loads: run on its AVX2 ("Haswell")
// kernels, the instruction set of the blocked road, by starting again with
// the choice in the environment.
int main(int argc, char ** argv) {
    if (getenv("OPENBLAS_CORETYPE") == nullptr) {
        setenv("OPENBLAS_CORETYPE", "Haswell", 1);
        execv("/proc/self/exe", argv);
    }
    if (!bench_initialize(&argc, argv)) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
