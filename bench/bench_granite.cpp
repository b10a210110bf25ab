// The Granite decoders on the CPU through the inference context, each
// against an anchor measured in the same run: a granitemoe model (16 layers
// of 1024, 8 experts 704 wide of which 2 are used, no shared expert; about
// 0.38B F16 weights, 0.14B read per token) against a ROdIV expert model of the
// same matrices, so both read the same bytes per token; and a graniteswitch
// model (16 dense layers of 1024, a feed-forward 2816 wide, 3 adapters of
// rank 16 on every projection) against a granite model of the same base
// weights: the switch adds the per-token adapter products (two gathered
// products per projection) and rebuilds its graph for every batch, whose
// share of a step BM_graniteswitch_build reports. Each iteration runs the
// anchor and then the model on the same threads; the counters give both
// rates and their ratio (targets at least 0.8 and 0.7).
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

namespace {

gguf_test_files::TinyModel moe_shape(const std::string & arch) {
    gguf_test_files::TinyModel m = bench_decoder_1024(arch, 16);
    m.n_ff          = 704;
    m.n_expert      = 8;
    m.n_expert_used = 2;
    m.n_ff_shexp    = arch == "granitemoe" ? 0 : -1;
    return m;
}

gguf_test_files::TinyModel dense_shape(const std::string & arch) {
    gguf_test_files::TinyModel m = bench_decoder_1024(arch, 16);
    m.n_ff = 2816;
    m.deepstack_map.clear();
    if (arch == "graniteswitch") {
        m.adapter_rank = 16;
    }
    return m;
}

BenchLoaded & moe(const std::string & arch, int threads) {
    return bench_loaded(bench_model_file("bench_" + arch + "_16x8x704_f16", moe_shape(arch)), threads,
                        arch.c_str());
}

BenchLoaded & dense(const std::string & arch, int threads) {
    return bench_loaded(bench_model_file("bench_" + arch + "_16x2816_f16", dense_shape(arch)), threads,
                        arch.c_str());
}

void BM_granitemoe_tg32(benchmark::State & state) {
    const int threads = bench_threads_arg(state.range(0));
    bench_decode_pair(state, false, moe("rodiv", threads), "rodiv", moe("granitemoe", threads), "granitemoe");
}

void BM_graniteswitch_tg32(benchmark::State & state) {
    const int threads = bench_threads_arg(state.range(0));
    bench_decode_pair(state, false, dense("granite", threads), "granite", dense("graniteswitch", threads),
                      "graniteswitch");
}

void BM_graniteswitch_build(benchmark::State & state) {
    const int threads = bench_threads_arg(state.range(0));
    bench_build_share(state, dense("graniteswitch", threads).ctx, 64, 32);
}

} // namespace

BENCHMARK(BM_granitemoe_tg32)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_graniteswitch_tg32)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_graniteswitch_build)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

RUNTIME_BENCHMARK_MAIN();
