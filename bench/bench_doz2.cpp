// The song front end, each beside the anchor it is compared with in the
// same run:
// - loading the song vocabulary (151,643 tiktoken lines, about a million
//   merge-rank entries; target under 0.5 s) beside reading the same file
//   into memory;
// - one sampler step over 184,704 logits (the default model's vocabulary)
//   at top_k 100, top_p 0.95, with a 50-token penalty span (target under
//   0.5 ms), beside one std::max_element over the same logits.
#include <benchmark/benchmark.h>

#include "bench_files.h"
#include "bench_main.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <unistd.h>

#include "audio_weights.h"
#include "models/doz2/doz2_sampler.h"
#include "models/doz2/doz2_text_tokenizer.h"

using namespace engine::models::doz2;

namespace {

const std::filesystem::path & vocabulary() {
    static const std::filesystem::path path = [] {
        const auto dir = std::filesystem::path(bench_scratch_dir()) / "doz2";
        std::filesystem::create_directories(dir);
        const auto p = dir / "doz2-qwen.tiktoken";
        audio_weights::write_doz2_tiktoken(p, BENCH_QWEN2_MERGES);
        return p;
    }();
    return path;
}

const std::vector<float> & logits() {
    static const std::vector<float> v = [] {
        std::vector<float> out(184704);
        std::mt19937 rng(5);
        std::normal_distribution<float> d(0.0f, 3.0f);
        for (float & x : out) x = d(rng);
        return out;
    }();
    return v;
}

void BM_VocabularyLoad(benchmark::State & state) {
    size_t ranks = 0;
    for (auto _ : state) {
        const Doz2TextTokenizer t(vocabulary());
        ranks = t.vocabulary().merge_ranks.size();
    }
    state.counters["merge_ranks"] = double(ranks);
}

void BM_VocabularyFileRead(benchmark::State & state) {
    for (auto _ : state) {
        std::ifstream in(vocabulary(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        benchmark::DoNotOptimize(text.str().size());
    }
}

void BM_SamplerStep184704TopK100(benchmark::State & state) {
    Doz2ArSamplingWindow w{0, 151643, 151848, 0, 4096, {}};
    std::vector<int32_t> history(60);
    for (size_t i = 0; i < history.size(); ++i) history[i] = int32_t(i * 2477 % 151643);
    Doz2SamplerScratch scratch;
    std::mt19937 rng(9);
    std::vector<float> l(logits().size());
    for (auto _ : state) {
        // The runtime refills the logits before every step; so does this.
        std::copy(logits().begin(), logits().end(), l.begin());
        benchmark::DoNotOptimize(sample_token(l, history, w, rng, scratch));
    }
}

void BM_MaxElement184704(benchmark::State & state) {
    std::vector<float> l(logits().size());
    for (auto _ : state) {
        std::copy(logits().begin(), logits().end(), l.begin());
        benchmark::DoNotOptimize(std::max_element(l.begin(), l.end()));
    }
}

}  // namespace

BENCHMARK(BM_VocabularyLoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_VocabularyFileRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SamplerStep184704TopK100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MaxElement184704)->Unit(benchmark::kMicrosecond);

RUNTIME_BENCHMARK_MAIN();
