// split_text_chunks in each mode on 1 MiB and 16 MiB texts of mixed ASCII
// sentences, CJK runs and bracketed cues; bytes per second should match
// between the sizes (the chunker is linear).
#include "framework/text/chunking.h"

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <random>
#include <string>

namespace {

std::string make_text(size_t bytes) {
    static const char * kPieces[] = {"hello ", "world, ", "again. ", "[laugh] ", "日本語の文章、", "です。",
                                     "short ", "line.\n", "<break> ", "question? "};
    std::mt19937 rng(7);
    std::string text = "(calm) ";
    while (text.size() < bytes) text += kPieces[rng() % 10];
    return text;
}

void BM_Chunk(benchmark::State & state) {
    const auto mode = static_cast<engine::text::TextChunkMode>(state.range(0));
    const std::string text = make_text(static_cast<size_t>(state.range(1)) << 20);
    for (auto _ : state) {
        auto chunks = engine::text::split_text_chunks(text, 200, mode);
        benchmark::DoNotOptimize(chunks.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.SetLabel(engine::text::text_chunk_mode_name(mode));
}

}  // namespace

BENCHMARK(BM_Chunk)->ArgsProduct({{0, 1, 2, 3}, {1, 16}})->Unit(benchmark::kMillisecond);

RUNTIME_BENCHMARK_MAIN();
