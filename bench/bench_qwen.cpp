// Generated Qwen3 models against ROdIV models of the same weight bytes, both
// decoded through the inference context on the CPU in the same run: a
// 512-token prompt and 32 single-token steps. The dense Qwen3 of about 0.5B
// parameters runs in F16 and in Q8_0; Qwen3-MoE (8 experts, 2 used) runs
// against a ROdIV with the same experts, so that both read the same bytes per
// token. Each iteration runs the ROdIV anchor and then the Qwen model on the
// same threads; the counters give both rates and their ratio (target at
// least 0.8).
//
// Argument: threads (0: one per processor). The model files live in the benchmarks' cache folder and
// are written on first use.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_rodiv_model.h"
#include "bench_threads.h"

#include "rodiv.h"
#include "tiny_model.h"

#include <map>
#include <memory>
#include <string>
#include <tuple>

namespace {

// The same matrices on both sides: 32 layers of 1024 with 16/4 heads of 64,
// a 2816-wide feed-forward block and a separate head (the MoE: 16 layers of
// 8 experts 704 wide); Qwen3 adds its per-head norms (128 values a layer).
gguf_test_files::TinyModel shape(const std::string & arch, dade_type type) {
    const bool                 moe = arch == "qwen3moe" || arch == "rodiv-moe";
    gguf_test_files::TinyModel m   = gguf_test_files::tiny_arch_row(arch == "rodiv-moe" ? "rodiv" : arch);
    m.n_layer      = moe ? 16 : 32;
    m.n_embd       = 1024;
    m.n_head       = 16;
    m.n_head_kv    = 4;
    m.n_ff         = moe ? 704 : 2816;
    m.n_vocab      = 32000;
    m.type         = type;
    m.weight_scale = 0.05f;
    m.with_output  = true;
    m.n_expert = m.n_expert_used = 0;
    m.n_ff_exp      = 0;
    m.expert_scales = false;
    if (moe) {
        m.n_expert      = 8;
        m.n_expert_used = 2;
        m.n_ff_exp      = arch == "qwen3moe" ? 704 : 0;
    }
    return m;
}

std::string model_path(const std::string & arch, dade_type type) {
    const bool moe = arch == "qwen3moe" || arch == "rodiv-moe";
    return bench_model_file("bench_" + arch + (moe ? "_16x8x704_" : "_0.5b_") + dade_type_name(type),
                            shape(arch, type));
}

BenchLoaded & loaded(const std::string & arch, dade_type type, int threads) {
    return bench_loaded(model_path(arch, type), threads, arch.c_str());
}

void run(benchmark::State & state, const char * anchor_arch, const char * arch, dade_type type, bool prompt) {
    const int     threads = bench_threads_arg(state.range(0));
    BenchLoaded & anchor  = loaded(anchor_arch, type, threads);
    BenchLoaded & qwen    = loaded(arch, type, threads);
    bench_decode_pair(state, prompt, anchor, "rodiv", qwen, "qwen");
}

void BM_qwen3_f16_pp512(benchmark::State & s) { run(s, "rodiv", "qwen3", DADE_TYPE_F16, true); }
void BM_qwen3_f16_tg32(benchmark::State & s) { run(s, "rodiv", "qwen3", DADE_TYPE_F16, false); }
void BM_qwen3_q8_0_pp512(benchmark::State & s) { run(s, "rodiv", "qwen3", DADE_TYPE_Q8_0, true); }
void BM_qwen3_q8_0_tg32(benchmark::State & s) { run(s, "rodiv", "qwen3", DADE_TYPE_Q8_0, false); }
void BM_qwen3moe_pp512(benchmark::State & s) { run(s, "rodiv-moe", "qwen3moe", DADE_TYPE_F16, true); }
void BM_qwen3moe_tg32(benchmark::State & s) { run(s, "rodiv-moe", "qwen3moe", DADE_TYPE_F16, false); }

} // namespace

BENCHMARK(BM_qwen3_f16_pp512)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_qwen3_f16_tg32)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_qwen3_q8_0_pp512)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_qwen3_q8_0_tg32)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_qwen3moe_pp512)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_qwen3moe_tg32)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

RUNTIME_BENCHMARK_MAIN();
