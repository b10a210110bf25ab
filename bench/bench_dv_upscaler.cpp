// The ESRGAN upscaler on the CPU backend, set against anchors measured in
// the same run:
// - the x4 network of 23 blocks (the configuration of a file that names
//   none of its tensors) on a 256 × 256 image, 1024 × 1024 out, as a rate
//   of the floating-point operations of its graph's products, beside an F32
//   MUL_MAT of its widest convolution's shape (576 × 64 by 576 × 1048576,
//   conv_hr at the output size): of_mul_mat is the network's rate over the
//   product's (target at least 0.5);
// - the same image in tiles of 128 with the upscaler's quarter overlap
//   (3 × 3 tiles, 2.25 times the image's pixels computed):
//   tiled_over_untiled is the tiled time over the untiled one (target at
//   most 2.0), per_tile_pixel the same per computed pixel.
// Each figure is the best of the iterations, on 8 threads.
//
// Measured (15-core machine, AVX-512 form; load 6 to 13, one run): network
// 241 GFLOP/s against the product's 832, of_mul_mat 0.29 (below the
// target: the convolutions run as half-precision patch products, which
// reach about a third of the F32 product's rate here); tiled_over_untiled
// 2.57 with per_tile_pixel 1.14: the 3 × 3 tiles compute 2.25 times the
// image's pixels, so the recompute alone passes the 2.0 bound.

#include <benchmark/benchmark.h>

#include "bench_cpu_graph.h"

#include "core/dade_extend_backend.h"
#include "core/log.h"
#include "model/upscaler/esrgan.h"
#include "recording_residency.h"
#include "runtime/tiling.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <random>

namespace {

constexpr int     kThreads = 8;
constexpr int64_t kSide    = 256;
constexpr int     kTile    = 128;

// Operations of every product of the network's graph on a side × side
// image: 2 · K per output element.
double network_flops(int64_t side) {
    dade_init_params p   = { dade_tensor_overhead() * 70000 + dade_graph_overhead_custom(65536, false), nullptr, true };
    dade_context *   ctx = dade_init(p);
    RRDBNet          net(ESRGANConfig{}, false);
    net.init(ctx, TensorStorageMap(), "");
    DADERunnerContext rc;
    rc.dade_ctx      = ctx;
    dade_cgraph * gf = dade_new_graph_custom(ctx, 65536, false);
    dade_build_forward_expand(gf, net.forward(&rc, dade_new_tensor_4d(ctx, DADE_TYPE_F32, side, side, 3, 1)));
    double flops = 0.0;
    for (int i = 0; i < gf->n_nodes; ++i) {
        const dade_tensor * n = gf->nodes[i];
        if (n->op == DADE_OP_MUL_MAT) {
            flops += 2.0 * double(n->src[0]->ne[0]) * double(dade_nelements(n));
        }
    }
    dade_free(ctx);
    return flops;
}

void BM_EsrganX4Blocks23(benchmark::State & state) {
    dv_set_log_callback(
        [](dv_log_level_t level, const char * text, void *) {
            if (level >= DV_LOG_WARN) {
                fputs(text, stderr);
            }
        },
        nullptr);
    const double   flops   = network_flops(kSide);
    dade_backend_t backend = dv_backend_cpu_init();
    dv_backend_cpu_set_n_threads(backend, kThreads);
    {
        auto   manager = std::make_shared<dv_test::RecordingResidencyManager>();
        ESRGAN esrgan(backend, TensorStorageMap(), manager);
        manager->register_context(esrgan.params_ctx);
        std::map<std::string, dade_tensor *> tensors;
        esrgan.get_param_tensors(tensors);
        dade_backend_buffer_t weights = dade_backend_alloc_ctx_tensors(esrgan.params_ctx, backend);
        std::mt19937          rng(7);
        for (auto & [name, t] : tensors) {
            bench_cpu::fill_scaled(t, rng, 0.03f);
        }
        dv::Tensor<float> x({ kSide, kSide, 3, 1 });
        for (int64_t i = 0; i < x.numel(); ++i) {
            x[i] = float((i * 37) % 101) / 100.0f;
        }
        bench_cpu::CpuGraph mm(
            kThreads,
            [&](dade_context * ctx, dade_backend_t) {
                dade_tensor * a = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 576, 64);
                dade_tensor * b = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 576, 1048576);
                return dade_mul_mat(ctx, a, b);
            },
            bench_cpu::fill_small);
        const double mm_flops = 2.0 * 576.0 * 64.0 * 1048576.0;

        auto whole = [&]() {
            const double t0 = bench_cpu::now_s();
            if (esrgan.compute(kThreads, x).empty()) {
                abort();
            }
            esrgan.runner_end();
            return bench_cpu::now_s() - t0;
        };
        auto tiled = [&]() {
            const double t0  = bench_cpu::now_s();
            auto         out = process_tiles_2d(
                x, int(kSide * 4), int(kSide * 4), 4, kTile, kTile, 0.25f, false, false,
                [&](dv::Tensor<float> t) { return esrgan.compute(kThreads, t); }, true);
            if (out.empty()) {
                abort();
            }
            esrgan.runner_end();
            return bench_cpu::now_s() - t0;
        };
        mm.best_of(1);
        double best_whole = 1e30, best_tiled = 1e30, best_mm = 1e30;
        for (auto _ : state) {
            best_whole = std::min(best_whole, whole());
            best_tiled = std::min(best_tiled, tiled());
            best_mm    = std::min(best_mm, mm.best_of(1));
        }
        const double tile_pixels = double(dv_tiling_plan_axis(int(kSide), kTile, 0.25f, false).size() *
                                          dv_tiling_plan_axis(int(kSide), kTile, 0.25f, false).size()) *
                                   double(kTile * kTile);
        state.counters["esrgan_GFLOPs"]      = flops / best_whole / 1e9;
        state.counters["mm_GFLOPs"]          = mm_flops / best_mm / 1e9;
        state.counters["of_mul_mat"]         = (flops / best_whole) / (mm_flops / best_mm);
        state.counters["tiled_over_untiled"] = best_tiled / best_whole;
        state.counters["per_tile_pixel"]     = (best_tiled / tile_pixels) / (best_whole / double(kSide * kSide));
        state.counters["threads"]            = kThreads;
        dade_backend_buffer_free(weights);
    }
    dade_backend_free(backend);
}
BENCHMARK(BM_EsrganX4Blocks23)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
