// A generated GPT-2 of about 0.4B parameters (F16, learned positions)
// against a ROdIV model of the same weight bytes, both decoded through the
// inference context on the CPU in the same run: a 512-token prompt and 32
// single-token steps. Each iteration runs the ROdIV anchor and then GPT-2
// on the same threads; the counters give both rates and their ratio
// (target at least 0.8 for the steps).
//
// Argument: threads (0: one per processor). --avx2 holds every kernel that
// has a wider form to its AVX2 form, so that both forms' figures come from
// one machine. The model files live in the benchmarks' cache folder and are written on first use.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_rodiv_model.h"
#include "bench_threads.h"

#include "dade-cpu.h"
#include "rodiv.h"
#include "tiny_model.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int k_positions = 1024;

// 24 layers of 1024 with 16 heads of 64 (as many key/value heads) and a
// separate head in both. ROdIV's gate, up and down matrices 2816 wide hold
// the bytes of GPT-2's up and down pair 4224 wide; GPT-2 adds its position
// table, its biases and its norms' biases (a few megabytes).
gguf_test_files::TinyModel shape(const std::string & arch) {
    gguf_test_files::TinyModel m = bench_decoder_1024(arch, 24);
    m.n_head_kv                  = 16;
    m.n_ff                       = arch == "gpt2" ? 4224 : 2816;
    if (arch == "gpt2") {
        // a table of as many rows as the context holds
        m.omit = "position_embd.weight,";
        gguf_test_files::TensorSpec pos{ "position_embd.weight", DADE_TYPE_F16, { 1024, k_positions }, true };
        pos.scale       = m.weight_scale;
        m.extra_tensors = { pos };
        m.extra_kv = [](gguf_test_files::GgufBuilder & b) { b.set_u32("gpt2.context_length", k_positions); };
    }
    return m;
}

BenchLoaded & loaded(const std::string & arch, int threads) {
    return bench_loaded(bench_model_file("bench_" + arch + "_24x1024_f16", shape(arch)), threads,
                        arch.c_str());
}

void run(benchmark::State & state, bool prompt) {
    const int threads = bench_threads_arg(state.range(0));
    bench_decode_pair(state, prompt, loaded("rodiv", threads), "rodiv", loaded("gpt2", threads), "gpt2");
}

void BM_gpt2_pp512(benchmark::State & state) { run(state, true); }
void BM_gpt2_tg32(benchmark::State & state) { run(state, false); }

} // namespace

BENCHMARK(BM_gpt2_pp512)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_gpt2_tg32)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char ** argv) {
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--avx2") == 0) {
            dade_cpu_limit_to_avx2(true);
        } else {
            args.push_back(argv[i]);
        }
    }
    int n = int(args.size());
    if (!bench_initialize(&n, args.data())) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
