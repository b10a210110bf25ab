// The tokenizer-file tokenizer on a file written from the Qwen2 merges (the
// form of the tests' agreement check: "Split" on the Qwen2 pattern,
// "ByteLevel" without regex, the special tokens as added tokens).
//
// BM_HFEncodeVsPreTokenize encodes the first megabyte of the shared mixed
// corpus and, in the same iteration, only pre-tokenises it with the same
// steps; "encode_over_pre" is the encode time over the pre-tokenisation
// time (the target is at most 10: the added-token scan, the word model and
// the merge loop together cost at most nine times the regex split).
//
// BM_HFLetterRunScaling encodes one run of random letters, a single piece
// for the pattern, at 8 KB (eight times) and at 64 KB in every iteration;
// "per_byte_ratio" is the 64 KB time per byte over the 8 KB time per byte
// (1.0 is linear; the target is at most 1.25, which a merge loop that
// rescanned the pairs after every merge would miss by far). The 64 KB run
// is the 8 KB one eight times over, so that both meet the same pairs and
// the ratio shows the merge loop's growth, not the cache of the merge
// table: "per_byte_ratio_distinct", over 64 KB of other random letters,
// adds the misses of a working set of pairs that grows with the text.
//
//   bench_dv_hf_tokenizer --benchmark_filter=HF
//
// Scalar code throughout (no instruction-set forms). Figures on a shared
// AMD EPYC (AVX-512 capable, load about 11), medians of three: encoding
// 3.7 MB/s against 7.2 MB/s for the pre-tokenisation alone,
// encode_over_pre 1.8; letter runs 410 ns/byte at 8 KB and 317 ns/byte at
// 64 KB, per_byte_ratio 0.71 (0.7 to 0.9 over repeated runs), with distinct
// letters 1.2 to 1.5.

#include "tokenizers/hf_tokenizer_impl.h"
#include "tokenizers/qwen2_tokenizer.h"
#include "tokenizers/vocab_data.h"

#include "bench_corpus.h"
#include "support/hf_tokenizer_docs.h"

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <chrono>
#include <memory>
#include <random>
#include <string>

namespace {

const nlohmann::json & qwen2_document() {
    static const nlohmann::json doc =
        dv_test::byte_level_bpe_document(load_qwen2_merges(), Qwen2Tokenizer().special_tokens);
    return doc;
}

HFTokenizer & qwen2_file_tokenizer() {
    static std::unique_ptr<HFTokenizer> t = [] {
        dv_test::TempTokenizerFile file(qwen2_document().dump());
        return std::make_unique<HFTokenizer>(file.path);
    }();
    return *t;
}

template <typename F> double seconds(F && f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_HFEncodeVsPreTokenize(benchmark::State & state) {
    HFTokenizer &     t = qwen2_file_tokenizer();
    HFTokenizer::Impl pre;
    pre.parse_steps(qwen2_document().at("pre_tokenizer"), "pre_tokenizer", pre.pre_tokenizers, 0);
    const std::string &      text = bench_corpus::mixed_1mb();
    std::vector<int32_t>     ids;
    std::vector<std::string> pieces;
    std::string              error;
    double                   t_encode = 0.0, t_pre = 0.0;
    for (auto _ : state) {
        t_encode += seconds([&] {
            if (!t.encode(text, ids, nullptr, &error)) {
                state.SkipWithError(error.c_str());
            }
        });
        t_pre += seconds([&] {
            if (!pre.pre_tokenize(text, pieces, &error)) {
                state.SkipWithError(error.c_str());
            }
        });
        benchmark::DoNotOptimize(ids.data());
        benchmark::DoNotOptimize(pieces.data());
    }
    state.SetBytesProcessed((int64_t) (text.size() * state.iterations()));
    state.counters["encode_MBps"]     = (double) text.size() * state.iterations() / t_encode * 1e-6;
    state.counters["pre_MBps"]        = (double) text.size() * state.iterations() / t_pre * 1e-6;
    state.counters["encode_over_pre"] = t_encode / t_pre;
    state.counters["ids"]             = (double) ids.size();
}
BENCHMARK(BM_HFEncodeVsPreTokenize)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string letters(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string  s(n, 'a');
    for (char & c : s) {
        c = static_cast<char>('a' + rng() % 26);
    }
    return s;
}

double seconds_to_encode(HFTokenizer & t, const std::string & text) {
    std::vector<int32_t> ids;
    std::string          error;
    const double         s = seconds([&] { t.encode(text, ids, nullptr, &error); });
    benchmark::DoNotOptimize(ids.data());
    return s;
}

void BM_HFLetterRunScaling(benchmark::State & state) {
    HFTokenizer &     t     = qwen2_file_tokenizer();
    const std::string small = letters(8 << 10, 1);
    std::string       large;
    for (int i = 0; i < 8; ++i) {
        large += small;
    }
    const std::string distinct = letters(64 << 10, 2);
    double            t_small = 0.0, t_large = 0.0, t_distinct = 0.0;
    for (auto _ : state) {
        for (int i = 0; i < 8; ++i) {
            t_small += seconds_to_encode(t, small);
        }
        t_large += seconds_to_encode(t, large);
        t_distinct += seconds_to_encode(t, distinct);
    }
    state.counters["ns_per_byte_8k"]          = t_small / (8.0 * small.size() * state.iterations()) * 1e9;
    state.counters["ns_per_byte_64k"]         = t_large / ((double) large.size() * state.iterations()) * 1e9;
    state.counters["per_byte_ratio"]          = t_large / t_small;
    state.counters["per_byte_ratio_distinct"] = t_distinct / t_small;
}
BENCHMARK(BM_HFLetterRunScaling)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

RUNTIME_BENCHMARK_MAIN();
