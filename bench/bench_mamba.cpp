// A generated Mamba2 of about 0.38B parameters in F16 (48 layers of 1024:
// 32 heads of 64 channels over an inner width of 2048, one B/C group, a
// state of 128 per channel, a kernel of 4) against a ROdIV of the same
// width whose 28 layers hold about the same weight bytes, both decoded
// through the inference context on the CPU in the same run: a 512-token
// prompt and 32 single-token steps. Each iteration runs the ROdIV anchor
// and then the state-space model on the same threads; the counters give
// both rates, their ratio (targets at least 0.8 for the steps and 0.5 for
// the prompt) and the bytes ratio.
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
#include <utility>

namespace {

gguf_test_files::TinyModel shape(const std::string & arch) {
    gguf_test_files::TinyModel m = gguf_test_files::tiny_arch_row(arch);
    m.n_layer      = arch == "mamba2" ? 48 : 28;
    m.n_embd       = 1024;
    m.n_head       = 16;
    m.n_head_kv    = 4;
    m.n_ff         = 2816;
    m.n_vocab      = 32000;
    m.type         = DADE_TYPE_F16;
    m.weight_scale = 0.05f;
    m.with_output  = true;
    if (arch == "mamba2") {
        m.mamba_state  = 128;
        m.mamba_head   = 64;
        m.mamba_groups = 1;
        m.ssm_kernel   = 4;
    }
    return m;
}

BenchLoaded & loaded(const std::string & arch, int threads) {
    const gguf_test_files::TinyModel m = shape(arch);
    return bench_loaded(
        bench_model_file("bench_" + arch + "_1024x" + std::to_string(m.n_layer) + "_f16", m), threads,
        arch.c_str());
}

void run(benchmark::State & state, bool prompt) {
    const int     threads = bench_threads_arg(state.range(0));
    BenchLoaded & anchor  = loaded("rodiv", threads);
    BenchLoaded & model   = loaded("mamba2", threads);
    bench_decode_pair(state, prompt, anchor, "rodiv", model, "mamba2");
}

void BM_mamba2_f16_pp512(benchmark::State & s) { run(s, true); }
void BM_mamba2_f16_tg32(benchmark::State & s) { run(s, false); }

}  // namespace

BENCHMARK(BM_mamba2_f16_pp512)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_mamba2_f16_tg32)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

RUNTIME_BENCHMARK_MAIN();
