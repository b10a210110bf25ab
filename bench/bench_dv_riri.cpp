// Riri-3B's per-step host inputs against one trunk step, in the same run:
// the tables a graph of a 512 x 512 image binds (the trunk's rotary rows
// over 300 text tokens and the 32 x 32 patch grid at p 16, the pixel
// blocks' table, the 262,144 pixel positions of 16 features, the 300 x 300
// text mask), made fresh and as the runner keeps them while the image size
// and the mask stay (RiriRunner::cached_host_inputs over a runner of the
// model's names and extents), against one two-stream trunk
// block at hidden 256 (4 heads of 64, 2 key/value heads, feed-forward 768,
// F16 matrices) over the same 300 + 1,024 tokens. host_over_trunk is the
// fresh tables' best time over the block's, cached_over_trunk the kept
// ones' (target at most 0.1: a sampler's steps share one size and mask).
// The block at 1, 4 and all threads; the kernels run the forms the
// processor picks (AVX-512 where it has them; --avx2 holds every kernel
// that has a wider form to its AVX2 one). The weights are built in memory;
// no file is written.
//
// Measured on this 15-core AVX-512 machine with other builds and tests
// beside it (load average 5 to 9), three iterations per case, each the
// best of its turns: AVX-512 forms, trunk 41 ms at 1 thread, 18 ms at 4,
// 24 ms at all 15; fresh tables 40 ms (host_over_trunk 0.97, 2.2, 1.7),
// kept tables cached_over_trunk 3e-5 to 6e-5; AVX2 forms (--avx2) trunk 57,
// 20 and 30 ms, cached_over_trunk 3e-5 to 5e-5. Made fresh, the tables
// would cost as much as a trunk block; kept by shape they cost nothing.

#include <benchmark/benchmark.h>

#include "bench_cpu_graph.h"
#include "bench_threads.h"
#include "dv_bench_blocks.h"

#include "model/diffusion/riri/riri_runner.h"
#include "model_io/tensor_storage.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using bench_cpu::CpuGraph;
using bench_cpu::fill_small;
using bench_dv::catalogue;
using bench_dv::keep_leaves;

constexpr int64_t kSide = 512;

Riri::RiriConfig config() {
    Riri::RiriConfig c;
    c.hidden_size    = 256;
    c.depth          = 1;
    c.dual_depth     = 1;
    c.head_dim       = 64;
    c.heads          = 4;
    c.kv_heads       = 2;
    c.mlp_hidden_dim = 768;
    c.patch_size     = 16;
    c.text_dim       = 2560;
    c.text_tokens    = 300;
    c.text_layers    = 12;
    c.text_mlp_dim   = 32;
    c.pixel_dim      = 16;
    c.pixel_attn_dim = 64;
    c.pixel_heads    = 2;
    c.pixel_depth    = 1;
    return c;
}

std::unique_ptr<CpuGraph> trunk_graph(Riri::TrunkBlock & block, const TensorStorageMap & weights, int threads) {
    const Riri::RiriConfig c = block.config;
    const int64_t          N = (kSide / c.patch_size) * (kSide / c.patch_size), nt = c.text_tokens;
    return std::make_unique<CpuGraph>(
        threads,
        [&, c, N, nt](dade_context * ctx, dade_backend_t backend) {
            block.init(ctx, weights, "b");
            DADERunnerContext rc;
            rc.dade_ctx       = ctx;
            rc.backend        = backend;
            dade_tensor * img = dade_new_tensor_3d(ctx, DADE_TYPE_F32, c.hidden_size, N, 1);
            dade_tensor * txt = dade_new_tensor_3d(ctx, DADE_TYPE_F32, c.hidden_size, nt, 1);
            dade_tensor * mi  = dade_new_tensor_3d(ctx, DADE_TYPE_F32, 6 * c.hidden_size, 1, 1);
            dade_tensor * mt  = dade_new_tensor_3d(ctx, DADE_TYPE_F32, 6 * c.hidden_size, 1, 1);
            dade_tensor * pe  = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 2, 2, c.head_dim / 2, nt + N);
            auto [i, t]       = block.forward(&rc, img, txt, mi, mt, pe);
            return keep_leaves(dade_add(ctx, dade_view_1d(ctx, i, 1, 0), dade_view_1d(ctx, t, 1, 0)));
        },
        fill_small, 4096);
}

// The best of reps calls, in seconds.
template <class F> double best_seconds(F && f, int reps) {
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        const double t0 = bench_cpu::now_s();
        f();
        best = std::min(best, bench_cpu::now_s() - t0);
    }
    return best;
}

// Argument: threads of the trunk block (0: all).
void BM_RiriHostInputsOverTrunkStep(benchmark::State & state) {
    const int              threads = bench_threads_arg(state.range(0));
    const Riri::RiriConfig c       = config();
    Riri::TrunkBlock       block(c, true);
    const TensorStorageMap weights = catalogue(block, "b", false, DADE_TYPE_F16);
    auto                   trunk   = trunk_graph(block, weights, threads);
    std::vector<float>     y(size_t(c.text_tokens), 0.0f);
    std::fill(y.begin(), y.begin() + 40, 1.0f);
    // a runner over the names and extents of the whole model (no weights
    // placed): its cache is what a sampler's steps meet
    Riri::RiriModel        model(c);
    const TensorStorageMap names = catalogue(model, "model.diffusion_model", false, DADE_TYPE_F16);
    dade_backend_t         cpu   = dade_backend_cpu_init();
    auto runner = std::make_unique<Riri::RiriRunner>(cpu, names, "model.diffusion_model", nullptr);
    size_t                 sink = runner->cached_host_inputs(kSide, kSide, y.data()).pe.size();
    double                 trunk_s = 1e30, fresh_s = 1e30, cached_s = 1e30;
    for (auto _ : state) {
        trunk_s  = std::min(trunk_s, trunk->best_of(1));
        fresh_s  = std::min(fresh_s, best_seconds(
                                         [&] {
                                             sink += Riri::RiriRunner::host_inputs(c, kSide, kSide, y.data())
                                                         .pixel_pos.size();
                                         },
                                         1));
        cached_s = std::min(cached_s, best_seconds(
                                          [&] { sink += runner->cached_host_inputs(kSide, kSide, y.data()).pe.size(); },
                                          1));
    }
    benchmark::DoNotOptimize(sink);
    state.counters["trunk_ms"]          = trunk_s * 1e3;
    state.counters["host_ms"]           = fresh_s * 1e3;
    state.counters["host_over_trunk"]   = fresh_s / trunk_s;
    state.counters["cached_over_trunk"] = cached_s / trunk_s;
    state.counters["threads"]           = threads;
    runner.reset();
    dade_backend_free(cpu);
}

BENCHMARK(BM_RiriHostInputsOverTrunkStep)
    ->ArgNames({ "threads" })
    ->Arg(1)
    ->Arg(4)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

} // namespace

int main(int argc, char ** argv) {
    return bench_cpu::main_with_avx2_switch(argc, argv);
}
