// Runtime support text paths of the image worker.
//
// Prompt parsing must cost time in proportion to the prompt: a bracket-heavy
// prompt (nested round and square brackets, explicit weights, escapes,
// BREAK) is parsed at 64 KiB and at 1 MiB, and BM_PromptParseScaling times
// both in the same iteration and reports "per_byte_ratio", the 1 MiB time
// per byte over the 64 KiB time per byte (1.0 is linear; the target is at
// most 1.5).
//
// The regular-expression wrapper reports MB/s of input for the byte-level
// pre-tokenizer split and a Unicode letter class over the first 1 MB of the
// shared mixed-script corpus.
//
//   bench_dv_support --benchmark_filter=Prompt   (or Regex)
//
// Both paths are scalar code (no instruction-set forms). Figures on a shared
// AMD EPYC (AVX-512 capable, load about 10), medians of three: bracket-heavy
// prompts 14 ns/byte at 64 KiB and 18 ns/byte at 1 MiB, per_byte_ratio 1.03;
// unclosed brackets 100 and 73 ns/byte, per_byte_ratio 1.07; the byte-level
// split 8.2 MB/s and the letter class 17 to 27 MB/s.

#include "core/prompt_attention.h"
#include "core/regex.h"

#include "bench_corpus.h"

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <chrono>
#include <string>

namespace {

// Bracket-heavy text of exactly `bytes` bytes. Kind 0: every fragment opens
// and closes its brackets. Kind 1: "(a" repeated, every bracket left open,
// so that without a bound on the open brackets each piece would be
// multiplied once per bracket before it (quadratic time).
std::string bracket_prompt(size_t bytes, int kind = 0) {
    if (kind == 1) {
        std::string out;
        while (out.size() < bytes) {
            out += "(a";
        }
        out.resize(bytes);
        return out;
    }
    static const char * const fragments[] = {
        "((masterpiece)), ",          "[blurry:0.5] ",        "(detailed \\(eyes\\):1.3) ",
        "[[low quality]] ",           "BREAK ",               "a (red [dress]) ",
        "(((glowing))) city, ",       "[(soft:0.8) light] ",  "\\[not a bracket\\] ",
        "(Bob:-0.25) Builder, ",      "plain words here ",    "(x:1.2.3) ",
    };
    std::string out;
    for (size_t i = 0; out.size() < bytes; ++i) {
        out += fragments[i % (sizeof(fragments) / sizeof(fragments[0]))];
    }
    out.resize(bytes);
    return out;
}

void BM_PromptParse(benchmark::State & state) {
    const std::string prompt = bracket_prompt((size_t) state.range(0) << 10, (int) state.range(1));
    for (auto _ : state) {
        WeightedPrompt pieces = parse_prompt_attention(prompt);
        benchmark::DoNotOptimize(pieces.data());
    }
    state.SetBytesProcessed((int64_t) (prompt.size() * state.iterations()));
    // inverted rate of gigabytes: seconds per gigabyte, that is ns per byte
    state.counters["ns_per_byte"] = benchmark::Counter(
        (double) prompt.size() * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PromptParse)->ArgsProduct({ { 64, 1024 }, { 0, 1 } })->ArgNames({ "KiB", "unclosed" })->Unit(benchmark::kMillisecond)->UseRealTime();

double seconds_to_parse(const std::string & prompt) {
    const auto     t0     = std::chrono::steady_clock::now();
    WeightedPrompt pieces = parse_prompt_attention(prompt);
    benchmark::DoNotOptimize(pieces.data());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Sixteen parses of 64 KiB against one of 1 MiB, interleaved in every
// iteration so that both see the same machine state.
void BM_PromptParseScaling(benchmark::State & state) {
    const std::string small = bracket_prompt(64 << 10, (int) state.range(0));
    const std::string large = bracket_prompt(1 << 20, (int) state.range(0));
    double            t_small = 0.0;
    double            t_large = 0.0;
    for (auto _ : state) {
        for (int i = 0; i < 16; ++i) {
            t_small += seconds_to_parse(small);
        }
        t_large += seconds_to_parse(large);
    }
    state.counters["per_byte_ratio"] = t_large / t_small;
}
BENCHMARK(BM_PromptParseScaling)->Arg(0)->Arg(1)->ArgName("unclosed")->Unit(benchmark::kMillisecond)->UseRealTime();

void regex_rate(benchmark::State & state, const char * pattern) {
    dv::Regex   re;
    std::string error;
    if (!re.compile(pattern, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::string &                         text = bench_corpus::mixed_1mb();
    std::vector<std::pair<uint64_t, uint64_t>> matches;
    for (auto _ : state) {
        if (!re.find_matches(text, matches, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        benchmark::DoNotOptimize(matches.data());
    }
    state.SetBytesProcessed((int64_t) (text.size() * state.iterations()));
    state.counters["matches"] = (double) matches.size();
}

void BM_RegexByteLevelSplit(benchmark::State & state) {
    regex_rate(state, "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+");
}
BENCHMARK(BM_RegexByteLevelSplit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RegexLetters(benchmark::State & state) {
    regex_rate(state, "\\p{L}+");
}
BENCHMARK(BM_RegexLetters)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

RUNTIME_BENCHMARK_MAIN();
