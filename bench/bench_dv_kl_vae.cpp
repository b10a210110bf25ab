// The KL autoencoder's decode on the CPU backend, set against anchors
// measured in the same run:
// - the decode of a 32×32 latent at production width (decoder ch 128, an
//   SD 1.x layout, 256×256 pixels out) as a rate of the floating-point
//   operations of its graph's products, beside an F32 MUL_MAT of the
//   widest level's shape (1152 × 128 by 1152 × 65536): of_mul_mat is the
//   decode's rate over the product's (target at least 0.5);
// - the same latent decoded in tiles of 16 latent pixels (128 image
//   pixels) with the tiler's least overlap, 3×3 tiles:
//   tiled_over_untiled is the time per computed tile pixel of the tiled
//   decode over the untiled one's (target at most 1.2).
// Each figure is the best of the iterations; the benchmark runs at 2 and
// 8 threads.
//
// Measured (15-core machine with AVX-512, where the decode's products run
// the AVX2/FMA/F16C dot products, the only vector form they have; other
// builds and tests running beside it, load average 15 to 27):
// - 8 threads, six runs: of_mul_mat 0.66 to 0.82 (decode 127-155
//   GFLOP/s, product 165-223 GFLOP/s); tiled_over_untiled 0.90 to 1.05.
// - 2 threads, three runs: of_mul_mat 0.69 to 0.83 (decode 39-49
//   GFLOP/s, product 57-68 GFLOP/s); tiled_over_untiled 0.97 to 1.13.
// Tiles count every pixel they compute (3×3 tiles of 16 latent pixels,
// 2.25 times the image's latent pixels), as the figure asks. A profile of
// both decodes puts graph building, measuring, workspace allocation and
// the merge together below 0.5% of the samples: the dot products (68%),
// im2col (17%) and the element-wise operations take the rest alike in both,
// and the tiles' smaller attention makes their time per pixel slightly
// lower. Earlier readings of 1.12 to 1.35 on a busier machine were the
// run-to-run noise, not a tile overhead.

#include <benchmark/benchmark.h>

#include "bench_cpu_graph.h"

#include "core/dade_extend_backend.h"
#include "core/log.h"
#include "model/vae/auto_encoder_kl.h"
#include "recording_residency.h"
#include "runtime/tiling.h"

#include <algorithm>
#include <random>
#include <vector>

namespace {

using bench_cpu::CpuGraph;

constexpr int64_t kLatent = 32;

// Operations of every product of the decode graph: 2 · K per output element.
double decode_flops() {
    dade_init_params p   = { dade_tensor_overhead() * 40000 + dade_graph_overhead_custom(20000, false), nullptr, true };
    dade_context *   ctx = dade_init(p);
    AutoEncoderKLModel model(VERSION_SD1, true, false, false, TensorStorageMap(), "first_stage_model");
    model.init(ctx, TensorStorageMap(), "first_stage_model");
    DADERunnerContext rc;
    rc.dade_ctx      = ctx;
    dade_cgraph * gf = dade_new_graph_custom(ctx, 20000, false);
    dade_build_forward_expand(gf, model.decode(&rc, dade_new_tensor_4d(ctx, DADE_TYPE_F32, kLatent, kLatent, 4, 1)));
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

void BM_KLDecode32(benchmark::State & state) {
    const int n_threads = int(state.range(0));
    // a failed decode stops the program: its reason goes to standard error
    dv_set_log_callback(
        [](dv_log_level_t level, const char * text, void *) {
            if (level >= DV_LOG_WARN) {
                fputs(text, stderr);
            }
        },
        nullptr);
    const double   flops   = decode_flops();
    dade_backend_t backend = dv_backend_cpu_init();
    dv_backend_cpu_set_n_threads(backend, n_threads);
    {
        auto          manager = std::make_shared<dv_test::RecordingResidencyManager>();
        AutoEncoderKL vae(backend, TensorStorageMap(), "first_stage_model", true, false, VERSION_SD1, manager);
        manager->register_context(vae.params_ctx);
        std::map<std::string, dade_tensor *> tensors;
        vae.get_param_tensors(tensors);
        dade_backend_buffer_t weights = dade_backend_alloc_ctx_tensors(vae.params_ctx, backend);
        std::mt19937          rng(7);
        for (auto & [name, t] : tensors) {
            bench_cpu::fill_scaled(t, rng, name.find("norm") != std::string::npos ? 1.0f : 0.05f);
        }
        dv::Tensor<float> z({ kLatent, kLatent, 4, 1 });
        for (int64_t i = 0; i < z.numel(); ++i) {
            z[i] = float((i * 37) % 101) / 50.0f - 1.0f;
        }
        dv_tiling_params_t tiles = { true, false, 128, 128, 0.0f, 0.0f, 0.0f, nullptr };
        dv_tiling_params_t none  = { false, false, 0, 0, 0.0f, 0.0f, 0.0f, nullptr };

        CpuGraph mm(
            n_threads,
            [&](dade_context * ctx, dade_backend_t) {
                dade_tensor * a = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 1152, 128);
                dade_tensor * b = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 1152, 65536);
                return dade_mul_mat(ctx, a, b);
            },
            bench_cpu::fill_small);
        const double mm_flops = 2.0 * 1152.0 * 128.0 * 65536.0;

        auto time = [&](const dv_tiling_params_t & p) {
            const double t0 = bench_cpu::now_s();
            if (vae.decode(n_threads, z, p, false, false, false, true, false).empty()) {
                abort();
            }
            return bench_cpu::now_s() - t0;
        };
        time(none);
        time(tiles);
        mm.best_of(1);
        double best_plain = 1e30, best_tiled = 1e30, best_mm = 1e30;
        for (auto _ : state) {
            best_plain = std::min(best_plain, time(none));
            best_tiled = std::min(best_tiled, time(tiles));
            best_mm    = std::min(best_mm, mm.best_of(1));
        }
        vae.runner_end();
        // the pixels the tiles computed, overlaps counted once per tile
        int   tile_w = 0, tile_h = 0;
        float overlap = 0.0f;
        if (!vae.get_tile_sizes(tile_w, tile_h, overlap, tiles, kLatent, kLatent)) {
            abort();
        }
        const double tile_pixels = double(dv_tiling_plan_axis(int(kLatent), tile_w, overlap, false).size()) *
                                   double(dv_tiling_plan_axis(int(kLatent), tile_h, overlap, false).size()) *
                                   double(tile_w) * double(tile_h);
        state.counters["decode_GFLOPs"]      = flops / best_plain / 1e9;
        state.counters["mm_GFLOPs"]          = mm_flops / best_mm / 1e9;
        state.counters["of_mul_mat"]         = (flops / best_plain) / (mm_flops / best_mm);
        state.counters["tiled_over_untiled"] = (best_tiled / tile_pixels) / (best_plain / double(kLatent * kLatent));
        state.counters["tiles_px_over_image"] = tile_pixels / double(kLatent * kLatent);
        state.counters["threads"]            = n_threads;
        dade_backend_buffer_free(weights);
    }
    dade_backend_free(backend);
}
BENCHMARK(BM_KLDecode32)->ArgName("threads")->Arg(2)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
