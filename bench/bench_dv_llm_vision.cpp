// The language-model encoder's vision tower on the CPU backend, set against
// an anchor measured in the same run: a 1024 x 1024 picture through a
// windowed (layout-0) tower of width 1280 with 32 blocks (16 heads of 80,
// gated MLP 3420, patch 16, merge 2, windows of 4 x 4 merged cells, blocks
// 7, 15, 23 and 31 global) with F16 weights, the whole encode_image call
// (patch rows, window layout and mask, rotary table, graph build and run)
// on 8 threads, beside the tensor library's F16-by-F32 products of the
// blocks' weight shapes over the 4096 patch tokens, 32 times (each shape
// timed alone). vs_mul_mat is the call's time over the products'; the
// target is at most 1.5 (windowed attention, the patch embedding and the
// merger are the extra). Each figure is the best of the repetitions.
//
// Measured (AVX2+FMA+F16C, the form this machine selects; 8 threads, other
// builds running beside it at a load of 22 to 32): vs_mul_mat 1.20, 1.16
// and 1.47 over three runs (tower 23.1-34.9 s, products 19.2-30.2 s, i.e.
// 171-269 GFLOP/s). The 64 windows of 4 x 4 merged cells are of one length
// and attend as a batch; as one masked attention over all 4096 tokens the
// ratio was 2.39.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_cpu_graph.h"
#include "recording_residency.h"

#include "model/te/llm.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int     kThreads = 8;
constexpr int64_t kWidth   = 1280;
constexpr int64_t kMLP     = 3420;
constexpr int     kBlocks  = 32;
constexpr int64_t kSide    = 1024;
constexpr int64_t kPatches = (kSide / 16) * (kSide / 16);

LLM::LLMConfig tower_config() {
    LLM::LLMConfig c             = LLM::LLMConfig::preset(LLM::LLMArch::QWEN2_5_VL);
    c.num_layers                 = 0;
    c.final_norm                 = false;
    c.hidden_size                = 3584;
    c.vision.hidden_size         = kWidth;
    c.vision.intermediate_size   = kMLP;
    c.vision.num_layers          = kBlocks;
    c.vision.num_heads           = 16;
    c.vision.patch_size          = 16;
    c.vision.window_size         = 128;
    c.vision.out_hidden_size     = 3584;
    c.vision.split_patch_embed   = true;
    c.has_vision_weights         = true;
    c.stage.num_layers           = 0;
    return c;
}

void BM_VisionTower1024(benchmark::State & state) {
    bench_cpu::log_warnings_to_stderr();
    const LLM::LLMConfig config = tower_config();
    dade_backend_t cpu = dv_backend_cpu_init();
    dv_backend_cpu_set_n_threads(cpu, kThreads);
    // every product weight stored as F16: the names of a first build
    TensorStorageMap storage;
    {
        LLM::LLMRunner probe(config, cpu, storage, "v", nullptr, true);
        std::map<std::string, dade_tensor *> params;
        probe.get_param_tensors(params);
        for (const auto & [name, t] : params) {
            if (dade_n_dims(t) == 2) {
                TensorStorage ts;
                ts.name          = name;
                ts.type          = DADE_TYPE_F16;
                storage[ts.name] = ts;
            }
        }
    }
    auto manager = std::make_shared<dv_test::RecordingResidencyManager>();
    auto tower   = std::make_unique<LLM::LLMRunner>(config, cpu, storage, "v", manager, true);
    dade_backend_buffer_t weights = bench_cpu::seed_runner_weights(*tower, *manager, cpu, "norm", 0.03f);
    dade_backend_buffer_set_usage(weights, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
    dv::Tensor<float> picture({ kSide, kSide, 3, 1 });
    std::mt19937      rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float & v : picture.values()) {
        v = u(rng);
    }
    const std::vector<std::pair<int64_t, int64_t>> shapes = {
        { kWidth, 3 * kWidth }, { kWidth, kWidth }, { kWidth, kMLP }, { kWidth, kMLP }, { kMLP, kWidth },
    };
    bench_cpu::ProductGraphs mm(kThreads, shapes, DADE_TYPE_F16, kPatches, bench_cpu::fill_small);
    mm.warm();
    const auto encode = [&] { return tower->encode_image(kThreads, picture, false); };
    bench_cpu::seconds_or_abort(encode);
    double best = 1e30;
    for (auto _ : state) {
        best = std::min(best, bench_cpu::seconds_or_abort(encode));
        mm.run();
    }
    const double mm_time = mm.total(kBlocks);
    double       flops   = 0;
    for (const auto & [in, out] : shapes) {
        flops += 2.0 * double(in) * double(out) * double(kPatches) * kBlocks;
    }
    state.counters["tower_ms"]     = best * 1e3;
    state.counters["mm_ms"]        = mm_time * 1e3;
    state.counters["mm_GFLOPs"]    = flops / mm_time / 1e9;
    state.counters["vs_mul_mat"]   = best / mm_time;
    state.counters["threads"]      = kThreads;
    state.counters["avx512"]       = __builtin_cpu_supports("avx512f") ? 1 : 0;
    tower.reset();
    dade_backend_buffer_free(weights);
    dade_backend_free(cpu);
}
BENCHMARK(BM_VisionTower1024)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

RUNTIME_BENCHMARK_MAIN();
