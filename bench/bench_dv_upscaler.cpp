// The ESRGAN upscaler on the CPU backend, set against anchors measured in
// the same run:
// - the x4 network of 23 blocks (the configuration of a file that names
//   none of its tensors) on a 256 × 256 image, 1024 × 1024 out, as a rate
//   of the floating-point operations of its graph's convolutions, beside an
//   F32 MUL_MAT of its widest convolution's shape (576 × 64 by 576 ×
//   1048576, conv_hr at the output size): of_mul_mat is the network's rate
//   over the product's (target at least 0.5);
// - tiles of 128 with the upscaler's quarter overlap against one piece:
//   tiled_over_untiled is the tiled time over the untiled one (target at
//   most 2.0, the recompute bound), recompute the pixels the tiles compute
//   over the image's, per_tile_pixel the time per computed pixel tiled over
//   untiled. On 256 × 256 the tiler's rules (at least one shared pixel
//   between neighbours) give 3 × 3 tiles a half tile apart, 2.25 times the
//   pixels, above the bound unless a tile's pixel costs under 0.89 of an
//   untiled one; on 512 × 512
//   (BM_EsrganTiledQuarterOverlap) they give 5 × 5 tiles exactly a quarter
//   tile over each other, 1.5625 times the pixels.
// Each figure is the best of the iterations, on 8 threads. --avx2 holds
// every kernel with a wider form to its AVX2 one.
//
// Measured (15-core machine, load 5-7, two runs each): AVX-512 form,
// network 950-1030 GFLOP/s against the product's 920, of_mul_mat 1.03-1.15
// (0.58 while the direct convolution's accumulators lived on the stack:
// every multiply-add loaded and stored its accumulator; 0.24-0.29 before
// the convolutions ran direct); 256 x 256 tiled_over_untiled 2.00-2.04,
// per_tile_pixel 0.89-0.91; 512 x 512 1.52. AVX2 form (--avx2): network
// 660-700 GFLOP/s against 765-820, of_mul_mat 0.86 (was 0.38-0.44);
// 256 x 256 tiled_over_untiled 2.22-2.26 (per_tile_pixel 0.99-1.01, the
// 2.25 of the tiles' pixels); 512 x 512 1.63-1.76.

#include <benchmark/benchmark.h>

#include "bench_cpu_graph.h"

#include "core/dade_extend_backend.h"
#include "core/log.h"
#include "model/upscaler/esrgan.h"
#include "recording_residency.h"
#include "runtime/tiling.h"

#include <algorithm>
#include <memory>

namespace {

constexpr int     kThreads = 8;
constexpr int64_t kSide    = 256;
constexpr int     kTile    = 128;

// Operations of the network's convolutions on a side × side image, counted
// on the graph built with its convolutions as patch products (a runner
// context with the direct switch off): 2 · K per output element.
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

double flops_per_second(double flops, double seconds) {
    return flops / seconds / 1e9;
}

// The network on a CPU backend of kThreads threads with seeded weights
// (ESRGAN has no tensor named with "norm", so every one is at 0.03).
struct Esrgan {
    bench_cpu::SeededRunner<ESRGAN, dv_test::RecordingResidencyManager> seeded{
        kThreads, "", "norm", [](dade_backend_t cpu, std::shared_ptr<dv_test::RecordingResidencyManager> manager) {
            return std::make_unique<ESRGAN>(cpu, TensorStorageMap(), manager);
        }
    };
    ESRGAN & net = *seeded.runner;

    static dv::Tensor<float> image(int64_t side) {
        dv::Tensor<float> x({ side, side, 3, 1 });
        for (int64_t i = 0; i < x.numel(); ++i) {
            x[i] = float((i * 37) % 101) / 100.0f;
        }
        return x;
    }

    double whole(const dv::Tensor<float> & x) {
        const double s = bench_cpu::seconds_or_abort([&] { return net.compute(kThreads, x); });
        net.runner_end();
        return s;
    }

    double tiled(const dv::Tensor<float> & x) {
        const int    side = int(x.shape()[0]);
        const double s    = bench_cpu::seconds_or_abort([&] {
            return process_tiles_2d(
                x, side * 4, side * 4, 4, kTile, kTile, 0.25f, false, false,
                [&](dv::Tensor<float> t) { return net.compute(kThreads, t); }, true);
        });
        net.runner_end();
        return s;
    }

    // Pixels the tiles of a side × side image compute over the image's.
    static double recompute(int side) {
        const double per_axis = double(dv_tiling_plan_axis(side, kTile, 0.25f, false).size()) * kTile / side;
        return per_axis * per_axis;
    }
};

void tiling_counters(benchmark::State & state, int side, double best_whole, double best_tiled) {
    state.counters["tiled_over_untiled"] = best_tiled / best_whole;
    state.counters["recompute"]          = Esrgan::recompute(side);
    state.counters["per_tile_pixel"]     = best_tiled / best_whole / Esrgan::recompute(side);
    state.counters["threads"]            = kThreads;
}

void BM_EsrganX4Blocks23(benchmark::State & state) {
    bench_cpu::log_warnings_to_stderr();
    const double        flops = network_flops(kSide);
    Esrgan              e;
    dv::Tensor<float>   x = Esrgan::image(kSide);
    bench_cpu::CpuGraph mm(
        kThreads,
        [&](dade_context * ctx, dade_backend_t) {
            dade_tensor * a = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 576, 64);
            dade_tensor * b = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 576, 1048576);
            return dade_mul_mat(ctx, a, b);
        },
        bench_cpu::fill_small);
    const double mm_flops = 2.0 * 576.0 * 64.0 * 1048576.0;
    mm.best_of(1);
    double best_whole = 1e30, best_tiled = 1e30, best_mm = 1e30;
    for (auto _ : state) {
        best_whole = std::min(best_whole, e.whole(x));
        best_tiled = std::min(best_tiled, e.tiled(x));
        best_mm    = std::min(best_mm, mm.best_of(1));
    }
    state.counters["esrgan_GFLOPs"] = flops_per_second(flops, best_whole);
    state.counters["mm_GFLOPs"]     = flops_per_second(mm_flops, best_mm);
    state.counters["of_mul_mat"]    = (flops / best_whole) / (mm_flops / best_mm);
    tiling_counters(state, int(kSide), best_whole, best_tiled);
}
BENCHMARK(BM_EsrganX4Blocks23)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_EsrganTiledQuarterOverlap(benchmark::State & state) {
    bench_cpu::log_warnings_to_stderr();
    constexpr int     side = 512;
    Esrgan            e;
    dv::Tensor<float> x          = Esrgan::image(side);
    double            best_whole = 1e30, best_tiled = 1e30;
    for (auto _ : state) {
        best_whole = std::min(best_whole, e.whole(x));
        best_tiled = std::min(best_tiled, e.tiled(x));
    }
    tiling_counters(state, side, best_whole, best_tiled);
}
BENCHMARK(BM_EsrganTiledQuarterOverlap)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char ** argv) {
    return bench_cpu::main_with_avx2_switch(argc, argv);
}
