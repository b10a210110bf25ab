// A generated Gemma 3 model of about 0.5B parameters (F16) against a ROdIV
// model of the same weight bytes, both decoded through the inference context
// on the CPU in the same run: a 512-token prompt and 32 single-token steps.
// Each iteration runs the ROdIV anchor and then Gemma 3 on the same threads,
// and the counters give both rates and their ratio (target at least 0.8).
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
#include <vector>

namespace {

// The same matrices in both: 32 layers of 1024 with 16/4 heads, a 2816-wide
// feed-forward block and a separate head; Gemma 3 adds its norms (a few
// thousand values) and a 512-position window on five of every six layers.
gguf_test_files::TinyModel shape(const std::string & arch) {
    gguf_test_files::TinyModel m = gguf_test_files::tiny_arch_row(arch);
    m.n_layer      = 32;
    m.n_embd       = 1024;
    m.n_head       = 16;
    m.n_head_kv    = 4;
    m.n_ff         = 2816;
    m.n_vocab      = 32000;
    m.type         = DADE_TYPE_F16;
    m.weight_scale = 0.05f;
    m.with_output  = true;
    if (arch == "gemma3") {
        m.n_swa         = 512;
        m.final_softcap = -1;
    }
    return m;
}

std::string model_path(const std::string & arch) {
    return bench_model_file("bench_" + arch + "_0.5b_f16", shape(arch));
}

using Loaded = BenchLoaded;

Loaded & loaded(const std::string & arch, int threads) {
    static std::map<std::pair<std::string, int>, std::unique_ptr<Loaded>> cache;
    auto & slot = cache[{ arch, threads }];
    if (!slot) {
        slot = bench_load(model_path(arch), threads, arch.c_str());
    }
    return *slot;
}

void run(benchmark::State & state, bool prompt) {
    const int threads = bench_threads_arg(state.range(0));
    Loaded &  anchor  = loaded("rodiv", threads);
    Loaded &  gemma3  = loaded("gemma3", threads);
    bench_decode_pair(state, prompt, anchor, "rodiv", gemma3, "gemma3");
}

void BM_gemma3_pp512(benchmark::State & state) { run(state, true); }
void BM_gemma3_tg32(benchmark::State & state) { run(state, false); }

} // namespace

BENCHMARK(BM_gemma3_pp512)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_gemma3_tg32)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

RUNTIME_BENCHMARK_MAIN();
