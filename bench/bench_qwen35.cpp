// A generated Qwen3.5 hybrid of about 0.47B parameters in F16 (32 layers of
// 1024: 24 gated delta-net layers, 8 gated attention layers turning 16 of
// their 64 dimensions, a 2816-wide feed-forward block) against a Qwen3 of
// the same width whose 36 layers hold about the same weight bytes, both
// decoded through the inference context on the CPU in the same run: a
// 512-token prompt and 32 single-token steps. Each iteration runs the Qwen3
// anchor and then the hybrid on the same threads; the counters give both
// rates, their ratio (target at least 0.6 for the steps) and the bytes
// ratio. A third benchmark gives the graph build's share of the hybrid's
// single-token steps with the graph rebuilt for each. The steps run once
// more with the delta-rule kernel held to its AVX2 form (the rest of the
// library keeps its best form), for processors whose best form is AVX-512.
//
// Argument: threads (0: one per processor). The model files live in /tmp and
// are written on first use.

#include <benchmark/benchmark.h>

#include "bench_rodiv_model.h"
#include "bench_threads.h"

#include "dade-cpu/ops-seq.h"
#include "rodiv.h"
#include "tiny_model.h"

#include <map>
#include <memory>
#include <string>
#include <utility>

namespace {

gguf_test_files::TinyModel shape(const std::string & arch) {
    gguf_test_files::TinyModel m = gguf_test_files::tiny_arch_row(arch);
    m.n_layer      = arch == "qwen35" ? 32 : 36;
    m.n_embd       = 1024;
    m.n_head       = 16;
    m.n_head_kv    = 4;
    m.n_ff         = 2816;
    m.n_vocab      = 32000;
    m.type         = DADE_TYPE_F16;
    m.weight_scale = 0.05f;
    m.with_output  = true;
    if (arch == "qwen35") {
        m.n_rot         = 16;
        m.rope_sections = { 4, 2, 2, 0 };
        m.ssm_k_heads   = 8;
        m.ssm_v_heads   = 16;
        m.ssm_head      = 64;
        m.ssm_kernel    = 4;
    }
    return m;
}

BenchLoaded & loaded(const std::string & arch, int threads) {
    static std::map<std::pair<std::string, int>, std::unique_ptr<BenchLoaded>> cache;
    auto & slot = cache[{ arch, threads }];
    if (!slot) {
        const std::string path = bench_model_file("/tmp/bench_" + arch + "_1024x" +
                                                      std::to_string(shape(arch).n_layer) + "_f16.gguf",
                                                  shape(arch));
        slot = bench_load(path, threads, arch.c_str());
    }
    return *slot;
}

void run(benchmark::State & state, bool prompt) {
    const int     threads = bench_threads_arg(state.range(0));
    BenchLoaded & anchor  = loaded("qwen3", threads);
    BenchLoaded & hybrid  = loaded("qwen35", threads);
    bench_decode_pair(state, prompt, anchor, "qwen3", hybrid, "qwen35");
}

void BM_qwen35_f16_pp512(benchmark::State & s) { run(s, true); }
void BM_qwen35_f16_tg32(benchmark::State & s) { run(s, false); }
void BM_qwen35_f16_tg32_delta_avx2(benchmark::State & s) {
    dade_gated_delta_net_limit_to_avx2(true);
    run(s, false);
    dade_gated_delta_net_limit_to_avx2(false);
}
// the graph build's share of a single-token step of the hybrid (target
// below 0.10)
void BM_qwen35_f16_build(benchmark::State & s) {
    bench_build_share(s, loaded("qwen35", bench_threads_arg(s.range(0))).ctx, 64, 32);
}

} // namespace

BENCHMARK(BM_qwen35_f16_pp512)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_qwen35_f16_tg32)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_qwen35_f16_tg32_delta_avx2)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_qwen35_f16_build)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
