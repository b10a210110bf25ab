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
//
// Then the staged road: three chained stages of a Flux.2 klein-shaped
// model (hidden 1024, 2 + 2 blocks, 1,024 image and 128 text tokens, F16
// matrices) with the hops carried on the host, beside one classic compute
// of the same weights; classic_over_chain is the classic time over the
// chain's, target 1 / 1.2 = 0.83. Measured on the same machine (AVX-512
// build, the F16 products in their AVX2 form; 8 threads, load 4 to 6):
// 0.95, 1.00 and 0.96 over three runs (chain 748-823 ms, classic 709-795
// ms).

#include <benchmark/benchmark.h>

#include "bench_cpu_graph.h"
#include "dv_bench_blocks.h"

#include "model/diffusion/flux/flux_blocks.h"
#include "core/log.h"
#include "model/diffusion/flux/flux_runner.h"
#include "recording_residency.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using bench_cpu::CpuGraph;
using bench_cpu::fill_small;
using bench_dv::catalogue;

constexpr int     kThreads = 8;
constexpr int64_t kHidden  = 1024;
constexpr int64_t kHeads   = 8;
constexpr int64_t kImg     = 1024;
constexpr int64_t kTxt     = 128;
constexpr float   kRatio   = 3.0f;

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
    const TensorStorageMap  weights = catalogue(block, "b", true);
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
    const TensorStorageMap  weights = catalogue(block, "b", true);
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

// -- the staged road --

// A Flux.2 klein-shaped model at hidden 1024 (8 heads, 2 double and 2
// single blocks, context 1024) in three stages as the registry runs them
// (embedders, modulation and the double blocks; single block 0; single
// block 1 and the final layer), each stage's hop handed to the next on the
// host, against one classic compute of the whole model on the same
// weights. classic_over_chain is the classic time over the chain's; the
// target is 1 / 1.2 = 0.83.
struct StagedModel : bench_cpu::SeededRunner<Flux::FluxRunner, dv_test::RecordingResidencyManager> {
    // the values of a tensor follow from its name, so every stage holds
    // the whole model's values
    StagedModel(const TensorStorageMap & stored, const Flux::FluxStageSpec & stage) :
        SeededRunner(kThreads, "m", "scale", [&](dade_backend_t cpu, const auto & manager) {
            return std::make_unique<Flux::FluxRunner>(cpu, stored, "m", VERSION_FLUX2_KLEIN, manager, nullptr, stage);
        }) {}
};

Flux::FluxStageSpec staged(int db, int de, int sb, int se, bool first, bool head, int64_t hidden, int64_t ctx) {
    Flux::FluxStageSpec s;
    s.enabled             = true;
    s.depth               = 2;
    s.depth_single_blocks = 2;
    s.double_begin        = db;
    s.double_end          = de;
    s.single_begin        = sb;
    s.single_end          = se;
    s.owns_embedders = s.owns_modulation = first;
    s.owns_head                          = head;
    s.hidden_size                        = hidden;
    s.context_in_dim                     = ctx;
    return s;
}

void BM_Flux2StagesAgainstClassic(benchmark::State & state) {
    // a failed compute says why on standard error
    dv_set_log_callback(
        [](dv_log_level_t level, const char * text, void *) {
            if (level >= DV_LOG_WARN) {
                std::fputs(text, stderr);
            }
        },
        nullptr);
    const int64_t    side = 32;  // 1,024 image tokens at patch 1
    Flux::FluxConfig c    = Flux::FluxConfig::detect_from_weights(TensorStorageMap(), "m", VERSION_FLUX2_KLEIN);
    c.hidden_size         = kHidden;
    c.num_heads           = int32_t(kHeads);
    c.context_in_dim      = kHidden;
    c.depth               = 2;
    c.depth_single_blocks = 2;
    Flux::apply_stage(c, Flux::FluxStageSpec(), TensorStorageMap(), "m");
    Flux::Flux             shape_of(c);
    const TensorStorageMap stored = catalogue(shape_of, "m");

    StagedModel                    whole(stored, Flux::FluxStageSpec());
    std::vector<std::unique_ptr<StagedModel>> stages;
    stages.push_back(std::make_unique<StagedModel>(stored, staged(0, 2, 0, 0, true, false, kHidden, kHidden)));
    stages.push_back(std::make_unique<StagedModel>(stored, staged(0, 0, 0, 1, false, false, kHidden, kHidden)));
    stages.push_back(std::make_unique<StagedModel>(stored, staged(0, 0, 1, 2, false, true, kHidden, kHidden)));

    std::mt19937                          rng(85);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    dv::Tensor<float>                     x({ side, side, 128, 1 }), context({ kHidden, kTxt, 1 });
    for (int64_t i = 0; i < x.numel(); ++i) {
        x[i] = u(rng);
    }
    for (int64_t i = 0; i < context.numel(); ++i) {
        context[i] = u(rng);
    }
    const dv::Tensor<float>              t = dv::Tensor<float>::from_vector({ 0.5f });
    const Flux::FluxRunner::StageGeometry g{ side, side, kTxt, {} };

    auto classic = [&]() {
        const double      t0  = bench_cpu::now_s();
        dv::Tensor<float> out = whole.runner->compute(kThreads, x, t, context, {}, {}, {}, {},
                                                      Rope::RefIndexMode::INCREASE, {}, {}, 1.0f);
        if (out.empty()) {
            state.SkipWithError("the classic compute failed");
        }
        return bench_cpu::now_s() - t0;
    };
    auto chain = [&]() {
        const double      t0  = bench_cpu::now_s();
        dv::Tensor<float> hop = stages[0]->runner->compute_stage(kThreads, g, t, x, context, {}, {}, {}, {});
        hop                   = stages[1]->runner->compute_stage(kThreads, g, {}, {}, {}, hop, {}, {}, {});
        dv::Tensor<float> out = stages[2]->runner->compute_stage(kThreads, g, {}, {}, {}, hop, {}, {}, {});
        if (out.empty()) {
            state.SkipWithError("the chained stages failed");
        }
        return bench_cpu::now_s() - t0;
    };
    classic();  // the first call of a geometry sets up the runner's use
    chain();
    double best_classic = 1e30, best_chain = 1e30;
    for (auto _ : state) {
        best_classic = std::min(best_classic, classic());
        best_chain   = std::min(best_chain, chain());
    }
    state.counters["classic_ms"]         = best_classic * 1e3;
    state.counters["chain_ms"]           = best_chain * 1e3;
    state.counters["classic_over_chain"] = best_classic / best_chain;
    state.counters["threads"]            = kThreads;
}
BENCHMARK(BM_Flux2StagesAgainstClassic)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
