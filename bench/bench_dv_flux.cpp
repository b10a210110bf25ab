// The Flux family's stream blocks on the CPU backend, set against an anchor
// measured in the same run: one Flux.2-shaped double-stream and one
// single-stream block (hidden 1024, 8 heads of 128, shared modulation,
// gated SiLU MLPs of ratio 3, no biases, F16 weights) over 1,024 image and
// 128 text tokens, each as a rate of its matrix products' floating-point
// operations beside a graph of exactly those products alone (the same F16
// weights and F32 activations): of_mul_mat is the products' time over the
// block's, so it is what the attention, norms, rotations, modulation and
// copies around the products leave of the library's own rate. Each block
// runs with the plain attention (flash:0, the runner's default) and with
// the flash attention the stage adapters can switch on (flash:1).
// Each figure is the best of the repetitions.
//
// Measured on this 15-core AVX-512 machine (8 threads pinned to 8 cores
// while other builds ran beside it, load 15 to 20), where the F16 products
// run the AVX2 form of the F16 dot product (its only vector form; 73% of a
// single block's time in a profile) and the flash attention its AVX-512
// form, over three runs: double block of_mul_mat 0.55 to 0.61 (flash:0)
// and 0.81 to 0.82 (flash:1), block 74-133 GFLOP/s against products
// 120-220 GFLOP/s; single block 0.55 to 0.64 (flash:0) and 0.65 to 0.84
// (flash:1). The target is 0.5.

#include <benchmark/benchmark.h>

#include "bench_cpu_graph.h"

#include "model/diffusion/flux/flux_blocks.h"

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using bench_cpu::CpuGraph;
using bench_cpu::fill_small;

constexpr int     kThreads = 8;
constexpr int64_t kHidden  = 1024;
constexpr int64_t kHeads   = 8;
constexpr int64_t kImg     = 1024;
constexpr int64_t kTxt     = 128;
constexpr float   kRatio   = 3.0f;

// F16 for every matrix the block declares under prefix.
TensorStorageMap f16_weights(DADEBlock & block, const std::string & prefix) {
    dade_init_params p   = { 4096 * dade_tensor_overhead(), nullptr, true };
    dade_context *   ctx = dade_init(p);
    block.init(ctx, TensorStorageMap(), prefix);
    std::map<std::string, dade_tensor *> tensors;
    block.get_param_tensors(tensors, prefix);
    TensorStorageMap map;
    for (const auto & [name, t] : tensors) {
        if (dade_n_dims(t) == 2) {
            TensorStorage s;
            s.name   = name;
            s.type   = DADE_TYPE_F16;
            s.n_dims = 2;
            s.ne[0]  = t->ne[0];
            s.ne[1]  = t->ne[1];
            map[name] = s;
        }
    }
    dade_free(ctx);
    return map;
}

DADERunnerContext context_of(dade_context * ctx, dade_backend_t backend, bool flash) {
    DADERunnerContext rc;
    rc.dade_ctx           = ctx;
    rc.backend            = backend;
    rc.flash_attn_enabled = flash;
    return rc;
}

// Shared modulation records: views of one packed [hidden, 1, chunks] leaf.
std::vector<Flux::ModulationOut> records(dade_context * ctx, int chunks) {
    return Flux::Modulation::unpack(ctx, dade_new_tensor_3d(ctx, DADE_TYPE_F32, kHidden, 1, chunks), chunks == 6);
}

dade_tensor * rotary(dade_context * ctx, int64_t tokens) {
    return dade_new_tensor_4d(ctx, DADE_TYPE_F32, 2, 2, kHidden / kHeads / 2, tokens);
}

// The products (weight in x out over tokens) alone, joined by a sum of one
// element of each so that every product is computed.
dade_tensor * products(dade_context * ctx, const std::vector<std::pair<std::pair<int64_t, int64_t>, int64_t>> & mms) {
    dade_tensor * acc = nullptr;
    for (const auto & [shape, tokens] : mms) {
        dade_tensor * w = dade_new_tensor_2d(ctx, DADE_TYPE_F16, shape.first, shape.second);
        dade_tensor * x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, shape.first, tokens);
        dade_tensor * y = dade_view_1d(ctx, dade_mul_mat(ctx, w, x), 1, 0);
        acc             = acc == nullptr ? y : dade_add(ctx, acc, y);
    }
    return acc;
}

double flops_of(const std::vector<std::pair<std::pair<int64_t, int64_t>, int64_t>> & mms) {
    double f = 0.0;
    for (const auto & [shape, tokens] : mms) {
        f += 2.0 * double(shape.first) * double(shape.second) * double(tokens);
    }
    return f;
}

void report(benchmark::State & state, CpuGraph & block, CpuGraph & mm, double flops) {
    block.best_of(1);
    mm.best_of(1);
    double best_block = 1e30, best_mm = 1e30;
    for (auto _ : state) {
        best_block = std::min(best_block, block.best_of(1));
        best_mm    = std::min(best_mm, mm.best_of(1));
    }
    state.counters["block_GFLOPs"] = flops / best_block / 1e9;
    state.counters["mm_GFLOPs"]    = flops / best_mm / 1e9;
    state.counters["of_mul_mat"]   = best_mm / best_block;
    state.counters["threads"]      = kThreads;
}

void BM_Flux2DoubleBlock(benchmark::State & state) {
    const int64_t           mlp = int64_t(float(kHidden) * kRatio);
    Flux::DoubleStreamBlock block(kHidden, kHeads, kRatio, 0, false, false, true, false, false, true);
    const TensorStorageMap  weights = f16_weights(block, "b");
    CpuGraph                g(
        kThreads,
        [&](dade_context * ctx, dade_backend_t backend) {
            block.init(ctx, weights, "b");
            DADERunnerContext rc = context_of(ctx, backend, state.range(0) != 0);
            dade_tensor *     img = dade_new_tensor_3d(ctx, DADE_TYPE_F32, kHidden, kImg, 1);
            dade_tensor *     txt = dade_new_tensor_3d(ctx, DADE_TYPE_F32, kHidden, kTxt, 1);
            auto [i, t] = block.forward(&rc, img, txt, nullptr, rotary(ctx, kImg + kTxt), nullptr, records(ctx, 6),
                                        records(ctx, 6));
            return dade_add(ctx, dade_view_1d(ctx, i, 1, 0), dade_view_1d(ctx, t, 1, 0));
        },
        fill_small, 2048);
    std::vector<std::pair<std::pair<int64_t, int64_t>, int64_t>> mms;
    for (int64_t tokens : { kImg, kTxt }) {
        mms.push_back({ { kHidden, 3 * kHidden }, tokens });  // qkv
        mms.push_back({ { kHidden, kHidden }, tokens });      // proj
        mms.push_back({ { kHidden, 2 * mlp }, tokens });      // gated MLP in
        mms.push_back({ { mlp, kHidden }, tokens });          // MLP out
    }
    CpuGraph mm(kThreads, [&](dade_context * ctx, dade_backend_t) { return products(ctx, mms); }, fill_small);
    report(state, g, mm, flops_of(mms));
}
BENCHMARK(BM_Flux2DoubleBlock)->ArgName("flash")->Arg(0)->Arg(1)->Iterations(6)->Unit(benchmark::kMillisecond);

void BM_Flux2SingleBlock(benchmark::State & state) {
    const int64_t           mlp = int64_t(float(kHidden) * kRatio);
    Flux::SingleStreamBlock block(kHidden, kHeads, kRatio, 0, 0.0f, false, true, false, false, true);
    const TensorStorageMap  weights = f16_weights(block, "b");
    CpuGraph                g(
        kThreads,
        [&](dade_context * ctx, dade_backend_t backend) {
            block.init(ctx, weights, "b");
            DADERunnerContext rc = context_of(ctx, backend, state.range(0) != 0);
            dade_tensor *     x  = dade_new_tensor_3d(ctx, DADE_TYPE_F32, kHidden, kImg + kTxt, 1);
            dade_tensor *     y  = block.forward(&rc, x, nullptr, rotary(ctx, kImg + kTxt), nullptr, { records(ctx, 3)[0] });
            return dade_view_1d(ctx, y, 1, 0);
        },
        fill_small, 2048);
    const std::vector<std::pair<std::pair<int64_t, int64_t>, int64_t>> mms = {
        { { kHidden, 3 * kHidden + 2 * mlp }, kImg + kTxt },  // linear1
        { { kHidden + mlp, kHidden }, kImg + kTxt },          // linear2
    };
    CpuGraph mm(kThreads, [&](dade_context * ctx, dade_backend_t) { return products(ctx, mms); }, fill_small);
    report(state, g, mm, flops_of(mms));
}
BENCHMARK(BM_Flux2SingleBlock)->ArgName("flash")->Arg(0)->Arg(1)->Iterations(6)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
