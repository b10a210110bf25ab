// One call of the velocity stage (`ynar_`): the head, 3 body layers and the
// tail at nar_length 256 (254 frames) over a 1,024-position prefix of an
// autoregressive model, on a generated weights file (hidden 2048, MLP
// 2048, f32 weights as a bf16 file widens them), against the same matrix
// products done as plain F16 products through the tensor library in the
// same run: per layer the four attention projections and the three MLP
// matrices, the scores of 16 query heads over 1,280 keys and their sum
// over the values, and the head's and tail's projections.
//
// counter of_products is the products' time over the call's: 1 would mean
// the call costs nothing beyond its products in F16; the call's norms,
// rotary embedding, soft-max, casts and uploads come on top. The kernels
// are the ones this processor picks (the AVX-512 forms where it has them;
// --avx2 holds them to AVX2). Threads: 8, or --threads N.
#include "bench_files.h"
#include "velocity_model.h"
#include "ynar.h"

#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-cpu.h"
#include "dade.h"

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

constexpr int kLayers = 3, kRows = 256, kPrefix = 1024, kMlp = 2048;
int           g_threads = 8;
bool          g_f16     = false;
bool          g_avx2    = false;  // --f16: the file's tensors in f16

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The products of one call as one graph of F16 weights by F32 rows.
struct Products {
    dade_context *        ctx    = nullptr;
    dade_backend_t        cpu    = nullptr;
    dade_backend_buffer_t buffer = nullptr;
    dade_gallocr_t        alloc  = nullptr;
    dade_cgraph *         graph  = nullptr;

    Products() {
        dade_init_params ip{ (size_t) 64 << 20, nullptr, true };
        ctx = dade_init(ip);
        cpu = dade_backend_cpu_init();
        dade_backend_cpu_set_n_threads(cpu, g_threads);
        std::vector<dade_tensor *> outs;
        const auto mm = [&](int64_t in, int64_t out, int64_t rows) {
            dade_tensor * w = dade_new_tensor_2d(ctx, DADE_TYPE_F16, in, out);
            dade_tensor * x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, in, rows);
            dade_set_input(x);
            outs.push_back(dade_mul_mat(ctx, w, x));
        };
        const int64_t h = kRows, T = kPrefix + kRows;
        mm(64, 2048, h);  // head
        mm(2048, 64, h);  // tail
        for (int l = 0; l < kLayers; ++l) {
            mm(2048, 2048, h);
            mm(2048, 1024, h);
            mm(2048, 1024, h);
            mm(2048, 2048, h);
            mm(2048, kMlp, h);
            mm(2048, kMlp, h);
            mm(kMlp, 2048, h);
            dade_tensor * k  = dade_new_tensor_3d(ctx, DADE_TYPE_F16, 128, T, 8);
            dade_tensor * q  = dade_new_tensor_3d(ctx, DADE_TYPE_F32, 128, h, 16);
            dade_tensor * vt = dade_new_tensor_3d(ctx, DADE_TYPE_F16, T, 128, 8);
            dade_tensor * p  = dade_new_tensor_3d(ctx, DADE_TYPE_F32, T, h, 16);
            dade_set_input(q);
            dade_set_input(p);
            outs.push_back(dade_mul_mat(ctx, k, q));
            outs.push_back(dade_mul_mat(ctx, vt, p));
        }
        graph = dade_new_graph_custom(ctx, 1024, false);
        for (dade_tensor * o : outs) {
            dade_build_forward_expand(graph, o);
        }
        buffer = dade_backend_alloc_ctx_tensors(ctx, cpu);
        // small values in every tensor: no product runs into infinities
        for (dade_tensor * t = dade_get_first_tensor(ctx); t; t = dade_get_next_tensor(ctx, t)) {
            std::vector<uint8_t> fill(dade_nbytes(t));
            if (t->type == DADE_TYPE_F16) {
                uint16_t * h16 = (uint16_t *) fill.data();
                for (size_t i = 0; i < fill.size() / 2; ++i) {
                    h16[i] = dade_fp32_to_fp16(0.01f * (float) ((int) (i % 7) - 3));
                }
            } else {
                float * f = (float *) fill.data();
                for (size_t i = 0; i < fill.size() / 4; ++i) {
                    f[i] = 0.01f * (float) ((int) (i % 5) - 2);
                }
            }
            dade_backend_tensor_set(t, fill.data(), 0, fill.size());
        }
    }
    ~Products() {
        dade_backend_buffer_free(buffer);
        dade_backend_free(cpu);
        dade_free(ctx);
    }
    void run() { dade_backend_graph_compute(cpu, graph); }
};

struct Call {
    std::string           path;
    ynar_context *        c = nullptr;
    std::vector<float>    x, t, out;
    std::vector<int32_t>  pos;

    Call() {
        path = bench_scratch_dir() + "/velocity.gguf";
        gguf_test_files::VelocityModel m;
        m.n_layers = kLayers;
        m.mlp      = kMlp;
        m.pos_rows = kRows;
        if (g_f16) {
            m.type = DADE_TYPE_F16;
        }
        if (!gguf_test_files::write_velocity_model(path, m)) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            exit(1);
        }
        ynar_params p{};
        p.model_path  = path.c_str();
        p.layer_start = 0;
        p.layer_end   = kLayers;
        p.flags       = YNAR_OWNS_HEAD | YNAR_OWNS_TAIL;
        p.n_threads   = g_threads;
        c             = ynar_create(&p);
        if (!c || ynar_load_stage(c) != YNAR_OK) {
            fprintf(stderr, "velocity stage: %s\n", ynar_get_error());
            exit(1);
        }
        std::vector<uint16_t> prefix((size_t) kPrefix * 2048 * kLayers);
        for (size_t i = 0; i < prefix.size(); ++i) {
            prefix[i] = dade_fp32_to_fp16(0.5f * sinf(0.37f * (float) i));
        }
        ynar_set_ar_prefix(c, kPrefix, prefix.data(), prefix.size() * 2);
        x.resize((size_t) kRows * 64);
        for (size_t i = 0; i < x.size(); ++i) {
            x[i] = sinf(0.1f * (float) i);
        }
        t.assign(256, 0.25f);
        for (int i = 0; i < kRows; ++i) {
            pos.push_back(kPrefix + i);
        }
        out.resize((size_t) (kRows - 2) * 64);
    }
    ~Call() {
        ynar_destroy(c);
        unlink(path.c_str());
    }
    bool run() {
        return ynar_velocity(c, x.data(), t.data(), pos.data(), kRows, out.data(), (int32_t) out.size()) == YNAR_OK;
    }
};

void BM_velocity_call(benchmark::State & state) {
    static Call     call;
    static Products products;
    if (!call.run()) {  // the graph is built once, by the first call
        state.SkipWithError(ynar_get_error());
        return;
    }
    products.run();
    double call_ms = 0, products_ms = 0;
    for (auto _ : state) {
        const double t0 = now_ms();
        call.run();
        const double t1 = now_ms();
        products.run();
        const double t2 = now_ms();
        call_ms += t1 - t0;
        products_ms += t2 - t1;
        state.SetIterationTime((t1 - t0) / 1000.0);
    }
    state.counters["call_ms"]     = call_ms / (double) state.iterations();
    state.counters["products_ms"] = products_ms / (double) state.iterations();
    state.counters["of_products"] = products_ms / call_ms;
    // the library picks its AVX-512 forms where the processor has them
    // (dade_cpu_has_avx512 reports the AVX2 set only)
    const char * isa = g_avx2 ? "AVX2" : __builtin_cpu_supports("avx512f") ? "AVX-512" : "AVX2";
    state.SetLabel(std::string(isa) + ", " + std::to_string(g_threads) + " threads" + (g_f16 ? ", f16 file" : ""));
}
BENCHMARK(BM_velocity_call)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char ** argv) {
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--avx2") == 0) {
            dade_cpu_limit_to_avx2(true);
            g_avx2 = true;
        } else if (strcmp(argv[i], "--f16") == 0) {
            g_f16 = true;
        } else if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            g_threads = atoi(argv[++i]);
        } else {
            rest.push_back(argv[i]);
        }
    }
    int n = (int) rest.size();
    if (!bench_initialize(&n, rest.data())) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
