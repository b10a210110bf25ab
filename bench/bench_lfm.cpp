// A generated LFM2 of about 0.49B parameters in F16 (24 layers of 1024: a
// short convolution of width 3 in two of every three layers, grouped-query
// attention of 16 heads over 4 KV heads in the third, SwiGLU blocks of
// 4608) and a generated Jamba of about 0.52B (16 layers of 1024: Mamba-1
// over an inner width of 2048 with a state of 16, attention at layers 4
// and 12, four experts of 2816 with two used on the odd layers), each
// against a ROdIV of the same width whose layers hold about the same
// weight bytes, decoded through the inference context on the CPU in the
// same run: 32 single-token steps (target at least 0.8 of the anchor's
// rate) and a 512-token prompt. The counters give both rates, their ratio
// and the bytes ratio.
//
// Argument: threads (0: one per processor). The model files live in the benchmarks' cache folder and
// are written on first use.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_rodiv_model.h"
#include "bench_threads.h"

#include "rodiv.h"
#include "tiny_model.h"

#include <string>
#include <vector>

namespace {

gguf_test_files::TinyModel shape(const std::string & name) {
    const std::string          arch = name.substr(0, name.find('-'));
    gguf_test_files::TinyModel m    = bench_decoder_1024(arch, 24);
    if (arch == "lfm2") {
        m.n_ff    = 4608;
        m.n_swa   = 0;
        m.recurrent_layers.clear();
        for (int il = 0; il < m.n_layer; ++il) {
            m.recurrent_layers.push_back(il % 3 != 2);
        }
    } else if (arch == "jamba") {
        m.n_layer = 16;
        m.n_ff    = 2816;
        m.mamba_dt_rank = 64;
        m.recurrent_layers.assign(16, 1);
        m.recurrent_layers[4] = m.recurrent_layers[12] = 0;
    } else {
        // the anchors: ROdIV layers of 1024 with SwiGLU blocks of 2816
        m.n_layer = name == "rodiv-lfm2" ? 38 : 40;
        m.n_ff    = 2816;
    }
    return m;
}

BenchLoaded & loaded(const std::string & name, int threads) {
    const gguf_test_files::TinyModel m = shape(name);
    return bench_loaded(bench_model_file("bench_lfm_" + name + "_f16", m), threads, name.c_str());
}

void run(benchmark::State & state, const std::string & arch, bool prompt) {
    const int     threads = bench_threads_arg(state.range(0));
    BenchLoaded & anchor  = loaded("rodiv-" + arch, threads);
    BenchLoaded & model   = loaded(arch, threads);
    bench_decode_pair(state, prompt, anchor, "rodiv", model, arch);
}

void BM_lfm2_f16_tg32(benchmark::State & s) { run(s, "lfm2", false); }
void BM_lfm2_f16_pp512(benchmark::State & s) { run(s, "lfm2", true); }
void BM_jamba_f16_tg32(benchmark::State & s) { run(s, "jamba", false); }
void BM_jamba_f16_pp512(benchmark::State & s) { run(s, "jamba", true); }

}  // namespace

BENCHMARK(BM_lfm2_f16_tg32)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_lfm2_f16_pp512)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_jamba_f16_tg32)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_jamba_f16_pp512)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

RUNTIME_BENCHMARK_MAIN();
