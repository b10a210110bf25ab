// Grammar masking of one rule of many literal alternatives (20,000, 80,000
// and 200,000 words of letters after a shared "w") over the 558-token
// byte-level vocabulary of the test kit: the first mask of a fresh grammar
// (a clone of the built one, so the piece table is built again too), where
// the pieces that start with "w" meet every alternative at once. The mask
// was quadratic in the alternatives (80,000 took 32 s); it should stay
// well under a second at 80,000 and grow with the alternatives' number.
// BM_grammar_build_alternatives times the construction (parse, factoring,
// the start's stacks) for scale; the counter "stacks" is the stack count
// after the shared letter.

#include <benchmark/benchmark.h>

#include "bench_files.h"
#include "bench_main.h"

#include "gguf_builder.h"
#include "rodiv-arch.h"
#include "rodiv-grammar.h"
#include "rodiv-model-loader.h"
#include "rodiv-vocab.h"
#include "vocab_fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const rodiv_vocab & bytes_vocab() {
    static std::unique_ptr<rodiv_vocab> vocab = [] {
        gguf_test_files::GgufBuilder b;
        vocab_fixtures::write_bpe(b);
        const std::string path = bench_scratch_dir() + "/grammar_vocab.gguf";
        b.write(path);
        rodiv_log_set([](dade_log_level, const char *, void *) {}, nullptr);
        auto v = std::make_unique<rodiv_vocab>();
        {
            rodiv_model_loader ml(nullptr, nullptr, nullptr, path, {}, nullptr, RODIV_LOAD_MODE_NONE, false, false,
                                  false, false, nullptr, nullptr);
            v->load(ml, LLM_KV(ml.get_arch()));
        }
        std::remove(path.c_str());
        return v;
    }();
    return *vocab;
}

// "root ::= "wa" | "wb" | ...": "w" and each number in base 26 as letters.
std::string alternatives(size_t n) {
    std::string text = "root ::= ";
    for (size_t i = 0; i < n; ++i) {
        text += i ? " | \"w" : "\"w";
        for (size_t k = i;; k /= 26) {
            text += char('a' + k % 26);
            if (k < 26) {
                break;
            }
        }
        text += "\"";
    }
    return text + "\n";
}

rodiv_grammar * build(const std::string & text) {
    rodiv_grammar * g =
        rodiv_grammar_init_impl(&bytes_vocab(), text.c_str(), "root", false, nullptr, 0, nullptr, 0);
    if (!g) {
        std::abort();
    }
    return g;
}

void BM_grammar_first_mask_alternatives(benchmark::State & state) {
    const rodiv_vocab &           vocab = bytes_vocab();
    rodiv_grammar *               g     = build(alternatives(size_t(state.range(0))));
    std::vector<rodiv_token_data> row(vocab.n_tokens());
    for (auto _ : state) {
        state.PauseTiming();
        for (uint32_t id = 0; id < row.size(); ++id) {
            row[id] = {rodiv_token(id), 0.0f, 0.0f};
        }
        rodiv_grammar * fresh = rodiv_grammar_clone_impl(*g);
        fresh->pieces.reset();
        state.ResumeTiming();
        rodiv_token_data_array cur = {row.data(), row.size(), -1, false};
        rodiv_grammar_apply_impl(*fresh, &cur);
        benchmark::DoNotOptimize(row.data());
        state.PauseTiming();
        rodiv_grammar_free_impl(fresh);
        state.ResumeTiming();
    }
    rodiv_grammar_accept_str(*g, "w");
    state.counters["stacks"] = double(g->stacks.size());
    rodiv_grammar_free_impl(g);
}

void BM_grammar_build_alternatives(benchmark::State & state) {
    const std::string text = alternatives(size_t(state.range(0)));
    for (auto _ : state) {
        rodiv_grammar_free_impl(build(text));
    }
}

BENCHMARK(BM_grammar_first_mask_alternatives)->Arg(20000)->Arg(80000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_grammar_build_alternatives)->Arg(80000)->Unit(benchmark::kMillisecond);

}  // namespace

RUNTIME_BENCHMARK_MAIN();
