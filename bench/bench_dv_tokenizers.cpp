// The image worker's tokenizers: construction against parsing, and Gemma's
// whole-segment merges against prompt length.
//
// BM_Build/<name> builds each compiled-in tokenizer and, in the same
// iteration, parses its text alone (the JSON reader over the vocabulary or
// tokenizer file, and the merges text cut into rules), and reports
// "build_over_parse", the build time over the parse time (target at most 4).
//
// BM_GemmaScaling encodes a 500-character and a 4,000-character prompt with
// no special token in it (one word of 4,000 symbols for Gemma, which merges
// whole segments) in the same iteration and reports "per_char_ratio", the
// time per character at 4,000 over that at 500 (target at most 2). Before
// timing, it checks the ids of both prompts against the plain merge loop
// (every round rescans all pairs) written out here, and reports
// "ids_match" (1 when equal).
//
//   bench_dv_tokenizers --benchmark_filter=Build   (or Gemma)
//
// Scalar code (no instruction-set forms; the machine's AVX-512 goes unused
// here). Figures on a shared 15-core AMD EPYC under load from other builds,
// medians of three runs, build ms / parse ms = build_over_parse:
//   CLIP 28 / 8.5 = 3.35, Qwen2 78 / 22.5 = 3.28, Gemma 634 / 451 = 1.40,
//   Mistral 230 / 181 = 1.27, T5 27.7 / 11.9 = 2.30, UMT5 253 / 99 = 2.56;
//   Gemma 0.35 us per character at 500, 0.29 at 4,000: per_char_ratio
//   0.81 to 0.83, ids_match 1 (2,166 ids for the 4,000 characters).

#include "core/util.h"
#include "tokenizers/clip_tokenizer.h"
#include "tokenizers/gemma_tokenizer.h"
#include "tokenizers/mistral_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"
#include "tokenizers/t5_unigram_tokenizer.h"
#include "tokenizers/vocab_data.h"

#include "bench_corpus.h"

#include <benchmark/benchmark.h>

#include "bench_main.h"
#include "runtime_json.h"

#include <stdio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

double seconds_of(const std::function<void()> & fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The merges text cut into (left, right) rules, as every loader reads it.
size_t parse_merges(const std::string & text) {
    size_t rules = 0;
    for (const std::u32string & line : BPETokenizer::split_utf32(text, U'\n')) {
        const size_t sp = line.find(U' ');
        std::pair<std::u32string, std::u32string> rule(line.substr(0, sp), sp == std::u32string::npos ? line : line.substr(sp + 1));
        benchmark::DoNotOptimize(rule);
        rules++;
    }
    return rules;
}

struct Subject {
    const char * name;
    std::function<std::unique_ptr<Tokenizer>()> build;
    std::function<void()>                       parse;
};

const std::vector<Subject> & subjects() {
    static const std::vector<Subject> all = {
        { "CLIP", [] { return std::make_unique<CLIPTokenizer>(); },
          [] { benchmark::DoNotOptimize(parse_merges(load_clip_merges())); } },
        { "Qwen2", [] { return std::make_unique<Qwen2Tokenizer>(); },
          [] { benchmark::DoNotOptimize(parse_merges(load_qwen2_merges())); } },
        { "Gemma", [] { return std::make_unique<GemmaTokenizer>(); },
          [] {
              benchmark::DoNotOptimize(nlohmann::json::parse(load_gemma_vocab_json()));
              benchmark::DoNotOptimize(parse_merges(load_gemma_merges()));
          } },
        { "Mistral", [] { return std::make_unique<MistralTokenizer>(); },
          [] {
              benchmark::DoNotOptimize(nlohmann::json::parse(load_mistral_vocab_json()));
              benchmark::DoNotOptimize(parse_merges(load_mistral_merges()));
          } },
        { "T5", [] { return std::make_unique<T5UniGramTokenizer>(false); },
          [] { benchmark::DoNotOptimize(nlohmann::json::parse(load_t5_tokenizer_json())); } },
        { "UMT5", [] { return std::make_unique<T5UniGramTokenizer>(true); },
          [] { benchmark::DoNotOptimize(nlohmann::json::parse(load_umt5_tokenizer_json())); } },
    };
    return all;
}

void BM_Build(benchmark::State & state) {
    const Subject & s = subjects()[size_t(state.range(0))];
    state.SetLabel(s.name);
    double build = 0, parse = 0;
    for (auto _ : state) {
        std::unique_ptr<Tokenizer> built;
        build += seconds_of([&] { built = s.build(); });
        benchmark::DoNotOptimize(built.get());
        built.reset();  // freeing the tables is not part of the build
        parse += seconds_of(s.parse);
    }
    state.counters["build_ms"]         = 1e3 * build / double(state.iterations());
    state.counters["parse_ms"]         = 1e3 * parse / double(state.iterations());
    state.counters["build_over_parse"] = build / parse;
}
BENCHMARK(BM_Build)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->Iterations(3);

// The first `chars` characters of the shared corpus with line feeds, line
// ends and tabs made spaces (each is a Gemma special token).
std::string gemma_prompt(size_t chars) {
    std::string bytes = bench_corpus::mixed_2mb().substr(0, 8 * chars);
    while (!bytes.empty() && (bytes.back() & 0xC0) == 0x80) {
        bytes.pop_back();
    }
    bytes.pop_back();  // a lead byte or a whole one-byte character
    std::u32string text = utf8_to_utf32(bytes);
    for (char32_t & c : text) {
        if (c == U'\n' || c == U'\r' || c == U'\t') {
            c = U' ';
        }
    }
    text.resize(chars);
    return utf32_to_utf8(text);
}

// The plain merge loop: each round rescans every adjacent pair.
std::vector<std::u32string> plain_bpe(const BPETokenizer & t, const std::u32string & word) {
    std::vector<std::u32string> symbols;
    for (char32_t c : word) {
        symbols.emplace_back(1, c);
    }
    while (symbols.size() > 1) {
        int32_t best = -1;
        size_t  at   = 0;
        for (size_t i = 1; i < symbols.size(); ++i) {
            const auto it = t.bpe_ranks.find({ symbols[i - 1], symbols[i] });
            if (it != t.bpe_ranks.end() && (best < 0 || it->second < best)) {
                best = it->second;
                at   = i - 1;
            }
        }
        if (best < 0) {
            break;
        }
        const std::u32string left = symbols[at], right = symbols[at + 1];
        std::vector<std::u32string> next;
        for (size_t i = 0; i < symbols.size(); ++i) {
            if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
                next.push_back(left + right);
                ++i;
            } else {
                next.push_back(symbols[i]);
            }
        }
        symbols = std::move(next);
    }
    return symbols;
}

std::vector<int32_t> plain_gemma_ids(const GemmaTokenizer & t, const std::string & prompt) {
    std::vector<int32_t> ids;
    for (const std::u32string & s : plain_bpe(t, utf8_to_utf32(t.normalize(prompt)))) {
        const auto it = t.encoder.find(s);
        if (it != t.encoder.end()) {
            ids.push_back(it->second);
            continue;
        }
        for (unsigned char c : utf32_to_utf8(s)) {
            char name[8];
            snprintf(name, sizeof(name), "<0x%02X>", unsigned(c));
            const auto bt = t.encoder.find(utf8_to_utf32(name));
            ids.push_back(bt != t.encoder.end() ? bt->second : t.unk_token_id);
        }
    }
    return ids;
}

void BM_GemmaScaling(benchmark::State & state) {
    static GemmaTokenizer gemma;
    const std::string     small = gemma_prompt(500), large = gemma_prompt(4000);
    std::vector<int32_t>  ids_small, ids_large;
    gemma.encode(small, ids_small, nullptr, nullptr);
    gemma.encode(large, ids_large, nullptr, nullptr);
    const bool match = ids_small == plain_gemma_ids(gemma, small) && ids_large == plain_gemma_ids(gemma, large);
    double     t_small = 0, t_large = 0;
    for (auto _ : state) {
        std::vector<int32_t> ids;
        t_small += seconds_of([&] { gemma.encode(small, ids, nullptr, nullptr); });
        t_large += seconds_of([&] { gemma.encode(large, ids, nullptr, nullptr); });
        benchmark::DoNotOptimize(ids);
    }
    state.counters["us_per_char_500"]  = 1e6 * t_small / 500.0 / double(state.iterations());
    state.counters["us_per_char_4000"] = 1e6 * t_large / 4000.0 / double(state.iterations());
    state.counters["per_char_ratio"]   = (t_large / 4000.0) / (t_small / 500.0);
    state.counters["ids_match"]        = match ? 1 : 0;
    state.counters["ids_4000"]         = double(ids_large.size());
}
BENCHMARK(BM_GemmaScaling)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

RUNTIME_BENCHMARK_MAIN();
