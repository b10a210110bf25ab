// Throughput of the pre-tokenizer splitters in MB/s of input, beside the
// anchor (decoding the same text and reading every code point's flags), the
// engine path over the same expressions, and the first-call build of the
// flags array.
//
// The splitters should keep at least a third of the anchor's rate without
// byte-level mapping: each decodes once and walks every code point a bounded
// number of times. Each splitter row reports that share as "vs_anchor".

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_corpus.h"
#include "unicode.h"
#include "unicode_split_exprs.h"

namespace {

const std::string & corpus() { return bench_corpus::mixed_2mb(); }

// The anchor: decoding the corpus and reading every code point's flags.
void decode_and_read_flags(const std::string & text) {
    const std::vector<uint32_t> cpts = unicode_cpts_from_utf8(text);
    uint32_t acc = 0;
    for (uint32_t cpt : cpts) {
        acc += unicode_cpt_flags_from_cpt(cpt).as_uint();
    }
    benchmark::DoNotOptimize(acc);
}

void BM_anchor_decode_flags(benchmark::State & state) {
    const std::string & text = corpus();
    for (auto _ : state) {
        decode_and_read_flags(text);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}

double elapsed_seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Each iteration also runs the anchor, untimed, right before the splitter:
// on a shared, loaded machine the load drifts between benchmarks, so the
// ratio of the two ("vs_anchor", the splitter's rate over the anchor's) is
// taken from the same moments.
void BM_splitter(benchmark::State & state) {
    const std::string & text = corpus();
    const std::vector<std::string> exprs = {unicode_test::k_rows[state.range(0)]};
    const bool byte_level = state.range(1) != 0;
    double anchor = 0;
    double splitter = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        decode_and_read_flags(text);
        anchor += elapsed_seconds(t0);
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(unicode_regex_split(text, exprs, byte_level));
        const double seconds = elapsed_seconds(t1);
        splitter += seconds;
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
    state.counters["vs_anchor"] = splitter > 0 ? anchor / splitter : 0;
}

// The same expressions through the regular-expression engine (never used for
// these texts, shown for scale).
void BM_engine(benchmark::State & state) {
    const std::string & text = corpus();
    const std::vector<std::string> exprs = {unicode_test::via_engine(unicode_test::k_rows[state.range(0)])};
    for (auto _ : state) {
        benchmark::DoNotOptimize(unicode_regex_split(text, exprs));
    }
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}

// The flags array is a function-local static, so only a fresh thread of a
// fresh process sees its build; this reports the first query of this process.
void BM_flags_first_call(benchmark::State & state) {
    static double first_ms = -1;
    if (first_ms < 0) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(unicode_cpt_flags_from_cpt('a'));
        first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(unicode_cpt_flags_from_cpt('a'));
    }
    state.counters["first_call_ms"] = first_ms;
}

}  // namespace

// Registered first so that it runs before anything queries flags.
BENCHMARK(BM_flags_first_call)->Iterations(1);
BENCHMARK(BM_anchor_decode_flags)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_splitter)
    ->ArgsProduct({{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {0, 1}})
    ->ArgNames({"row", "byte_level"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_engine)->Arg(1)->Arg(3)->Arg(4)->Arg(5)->Arg(9)->ArgName("row")->UseRealTime()->Unit(benchmark::kMillisecond);

RUNTIME_BENCHMARK_MAIN();
