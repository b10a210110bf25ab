// A generated EXAONE-MoE of about 0.5B active parameters (F16) against a
// ROdIV that reads the same weight bytes per token, both decoded through
// the inference context on the CPU in the same run: 32 single-token steps
// after a one-token prompt, and a 512-token prompt. Both have 16 layers of
// 1024 with 16 query and 4 KV heads of 64; EXAONE-MoE's dense lead layer
// and the ROdIV's every layer are 8448 wide, EXAONE-MoE's other 15 layers
// route to 2 of 4 experts of 2816 plus a shared expert of that width (three
// blocks of 2816 read per token, as the anchor's 8448). EXAONE-MoE adds
// the router and its bias, per-head Q/K norms and a 128-position window on
// three layers of four. Each iteration runs the anchor and then EXAONE-MoE
// on the same threads; the counters give both rates, their ratio (target
// at least 0.8 for the steps) and the ratio of the files' weight bytes
// (the experts left unread make it larger than 1).
// The Laguna rows run the same shape against the same anchor: its window
// layers are as many (the first of each four full), and it adds the
// softplus attention gate (per head on even layers, per element on odd
// ones, as the kit writes it) to the same router, bias and Q/K norms.
//
// Argument: threads (0: one per processor). The model files live in the benchmarks' cache folder,
// are written on first use and are kept for later runs (about 1.6 and 1.1
// GB; remove them when done).

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_rodiv_model.h"
#include "bench_threads.h"

#include "rodiv.h"
#include "tiny_model.h"

#include <string>

namespace {

constexpr int k_dense_ff  = 8448;
constexpr int k_expert_ff = 2816;  // three of them per token: two routed, one shared

gguf_test_files::TinyModel shape(const std::string & arch) {
    gguf_test_files::TinyModel m = bench_decoder_1024(arch, 16);
    m.n_ff                       = k_dense_ff;
    if (arch == "exaone-moe" || arch == "laguna") {
        m.n_nextn       = 0;
        m.n_swa         = 128;
        m.n_dense_lead  = 1;
        m.n_expert      = 4;
        m.n_expert_used = 2;
        m.n_ff_exp      = k_expert_ff;
        m.n_ff_shexp    = 0;  // the shared expert takes the experts' width
    }
    return m;
}

BenchLoaded & loaded(const std::string & arch, int threads) {
    return bench_loaded(bench_model_file("bench_" + arch + "_16l_1024_active_f16", shape(arch)), threads,
                        arch.c_str());
}

void run(benchmark::State & state, bool prompt, const std::string & arch = "exaone-moe") {
    const int     threads = bench_threads_arg(state.range(0));
    BenchLoaded & anchor  = loaded("rodiv", threads);
    BenchLoaded & moe     = loaded(arch, threads);
    bench_decode_pair(state, prompt, anchor, "rodiv", moe, arch == "laguna" ? "laguna" : "exaone_moe");
}

void BM_exaone_moe_tg32(benchmark::State & state) { run(state, false); }
void BM_exaone_moe_pp512(benchmark::State & state) { run(state, true); }
void BM_laguna_tg32(benchmark::State & state) { run(state, false, "laguna"); }
void BM_laguna_pp512(benchmark::State & state) { run(state, true, "laguna"); }

}  // namespace

BENCHMARK(BM_exaone_moe_tg32)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_exaone_moe_pp512)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_laguna_tg32)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_laguna_pp512)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

RUNTIME_BENCHMARK_MAIN();
