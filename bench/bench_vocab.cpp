// Tokenizing and detokenizing speed of the generated SentencePiece and BPE
// vocabularies on a 2 MB mixed corpus, each beside its anchor: cutting the
// same corpus into words alone (BPE) or decoding its code points alone (SPM).
// Tokenizing should keep at least a tenth of its anchor's rate.
//
// The growth runs tokenize 1 MB and 4 MB of one repeated character, of text
// without white space and of text dense with 1,000 special-token texts; the
// time per MB at 4 MB should stay within 1.25x of that at 1 MB. The load of
// a synthetic 256k-token vocabulary with merges runs beside reading its
// metadata alone.
//
// The families' runs tokenize the first 1 MB of the corpus with the Unigram
// (character map, merged spaces) and WordPiece fixtures beside the BPE one
// on the same text: each should keep at least half of BPE's rate.

#include <benchmark/benchmark.h>

#include "bench_files.h"
#include "bench_main.h"

#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "gguf_builder.h"
#include "rodiv-arch.h"
#include "rodiv-model-loader.h"
#include "rodiv-vocab.h"
#include "unicode.h"
#include "vocab_fixtures.h"

namespace {

using gguf_test_files::GgufBuilder;

// Takes every log message and drops it, so that output from the loads does not mix with the result
// table; main installs it before a vocabulary is first built.
void quiet_log(dade_log_level, const char *, void *) {}

// Owns a scratch directory and the file in it: the destructor removes the directory. It is handed
// around by unique_ptr, since a copy would remove the same directory a second time.
struct LoadedFile {
    std::string dir;
    std::string path;
    ~LoadedFile() { gguf_test_files::remove_dir(dir); }
};

// The caller must hold the returned object for as long as it reads path; dropping it deletes the
// file.
std::unique_ptr<LoadedFile> write_file(const std::function<void(GgufBuilder &)> & fill) {
    auto f  = std::make_unique<LoadedFile>();
    std::string  tmpl = bench_scratch_dir() + "/vocab_XXXXXX";
    // mkdtemp writes the chosen name over the X's in tmpl, so dir may only be taken from it after
    // the call succeeds.
    if (mkdtemp(tmpl.data()) == nullptr) {
        fprintf(stderr, "bench_vocab: cannot make a directory under %s\n", tmpl.c_str());
        exit(1);
    }
    f->dir = tmpl;
    f->path = f->dir + "/vocab.gguf";
    GgufBuilder b;
    fill(b);
    b.write(f->path);
    return f;
}

// Builds the loader without a vocabulary. Both load benchmarks go through here, which makes this
// step their common part.
std::unique_ptr<rodiv_model_loader> open(const std::string & path) {
    return std::make_unique<rodiv_model_loader>(nullptr, nullptr, nullptr, path, std::vector<std::string>{}, nullptr,
                                                RODIV_LOAD_MODE_NONE, false, false, false, false, nullptr, nullptr);
}

// Leaves only the vocabulary alive: on return the loader is destroyed first and the scratch
// directory after it, because f is declared before ml.
std::unique_ptr<rodiv_vocab> load(const std::function<void(GgufBuilder &)> & fill) {
    auto f  = write_file(fill);
    auto ml = open(f->path);
    auto v  = std::make_unique<rodiv_vocab>();
    v->load(*ml, LLM_KV(ml->get_arch()));
    return v;
}

// Built on the first call and then shared by all BPE runs until the program ends.
const rodiv_vocab & bpe() {
    static auto v = load([](GgufBuilder & b) {
        vocab_fixtures::write_bpe(b);
        b.set_bool("tokenizer.dade.clean_spaces", false);
    });
    return *v;
}

const rodiv_vocab & spm() {
    static auto v = load(vocab_fixtures::write_spm);
    return *v;
}

// The BPE fixture with 1,000 user-defined tokens "<|sp_N|>".
const rodiv_vocab & bpe_specials() {
    static auto v = load([](GgufBuilder & b) {
        vocab_fixtures::Vocab voc = vocab_fixtures::bpe_vocab();
        // N runs from 0 to 999, the same range growth_text draws from, so each complete special
        // text it writes is a token here.
        for (int i = 0; i < 1000; ++i) {
            voc.add("<|sp_" + std::to_string(i) + "|>", 0.0f, vocab_fixtures::TT_USER_DEFINED);
        }
        b.set_str("general.architecture", "rodiv");
        vocab_fixtures::write_vocab(b, "gpt2", voc);
        b.set_str("tokenizer.dade.pre", "rodiv-bpe");
    });
    return *v;
}

const std::string & corpus() { return bench_corpus::mixed_2mb(); }

// Takes the bytes and tokens of one iteration and assumes that all iterations did the same work.
// The bytes are those of the text in both directions, so tokenizing and detokenizing rates compare
// directly.
void rates(benchmark::State & state, size_t bytes, size_t tokens) {
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
    state.counters["tokens/s"] = benchmark::Counter(double(state.iterations() * tokens), benchmark::Counter::kIsRate);
}

void BM_bpe_anchor_split(benchmark::State & state) {
    const std::string & text = corpus();
    bool byte_encode = true;
    // The patterns follow the pre type of the same vocabulary that BM_bpe_tokenize uses, and are
    // fetched before the loop so that only the cutting is timed.
    const auto patterns = llm_tokenizer_bpe::patterns_for(bpe().get_pre_type(), byte_encode);
    size_t words = 0;
    for (auto _ : state) {
        words = unicode_regex_split(text, patterns, byte_encode).size();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
    state.counters["words"] = double(words);
}

void BM_bpe_tokenize(benchmark::State & state) {
    const std::string & text = corpus();
    size_t n = 0;
    for (auto _ : state) {
        n = bpe().tokenize(text, false, false).size();
    }
    rates(state, text.size(), n);
}

void BM_bpe_detokenize(benchmark::State & state) {
    // Tokenized ahead of the loop, so the timing holds detokenizing alone.
    const std::vector<rodiv_token> ids = bpe().tokenize(corpus(), false, false);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bpe().detokenize(ids, false));
    }
    rates(state, corpus().size(), ids.size());
}

void BM_spm_anchor_decode(benchmark::State & state) {
    const std::string & text = corpus();
    for (auto _ : state) {
        benchmark::DoNotOptimize(unicode_cpts_from_utf8(text));
    }
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}

void BM_spm_tokenize(benchmark::State & state) {
    const std::string & text = corpus();
    size_t n = 0;
    for (auto _ : state) {
        n = spm().tokenize(text, false, false).size();
    }
    rates(state, text.size(), n);
}

void BM_spm_detokenize(benchmark::State & state) {
    const std::vector<rodiv_token> ids = spm().tokenize(corpus(), false, false);
    for (auto _ : state) {
        benchmark::DoNotOptimize(spm().detokenize(ids, false));
    }
    rates(state, corpus().size(), ids.size());
}

const rodiv_vocab & ugm() {
    static auto v = load([](GgufBuilder & b) { vocab_fixtures::write_ugm(b, true); });
    return *v;
}

const rodiv_vocab & wpm() {
    static auto v = load(vocab_fixtures::write_wpm);
    return *v;
}

// range(0): 0 BPE, 1 Unigram, 2 WordPiece.
void BM_family_tokenize_1mb(benchmark::State & state) {
    // Cut by bytes, at 1,048,576, so a multi-byte character lying across the cut is left
    // incomplete. All three families get this same text.
    static const std::string text = corpus().substr(0, size_t(1) << 20);
    // Bound before the loop, which keeps building the fixture out of the timing.
    const rodiv_vocab & v = state.range(0) == 0 ? bpe() : state.range(0) == 1 ? ugm() : wpm();
    size_t n = 0;
    for (auto _ : state) {
        n = v.tokenize(text, false, false).size();
    }
    rates(state, text.size(), n);
}

// Inputs of the growth runs: range(0) picks the kind, range(1) the MB.
std::string growth_text(int kind, size_t mb) {
    const size_t n = mb << 20;
    std::string  s;
    // The loops below can pass n by at most 11 bytes less one: "<|sp_999|>" is 10 bytes and "x"
    // one more. The spare 16 avoid a reallocation.
    s.reserve(n + 16);
    // The fixed seed repeats the text in every run and makes the 1 MB text of a kind the beginning
    // of its 4 MB text, so the two differ in length only.
    std::mt19937 rng(7);
    if (kind == 0) {
        s.assign(n, 'a');
    } else if (kind == 1) {
        // Letters with a digit after about one in seven, and never a space.
        while (s.size() < n) {
            s += char('a' + rng() % 26);
            if (rng() % 7 == 0) {
                s += char('0' + rng() % 10);
            }
        }
    } else {
        while (s.size() < n) {
            s += "<|sp_" + std::to_string(rng() % 1000) + "|>";
            if (rng() % 3 == 0) {
                s += "x";
            }
        }
    }
    // Trims the overshoot to exactly n bytes; for the special texts this can leave a partial one
    // at the end.
    s.resize(n);
    return s;
}

void BM_growth(benchmark::State & state) {
    const int    kind = int(state.range(0));
    const size_t mb   = size_t(state.range(1));
    const bool   spm_family = state.range(2) != 0;
    const std::string text = growth_text(kind, mb);
    // The 1,000 added tokens exist on the BPE side only; the SPM runs of kind 2 read the same text
    // with their usual fixture.
    const rodiv_vocab & v = spm_family ? spm() : kind == 2 ? bpe_specials() : bpe();
    for (auto _ : state) {
        benchmark::DoNotOptimize(v.tokenize(text, false, false));
    }
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
    // The inverted rate is time over megabytes: 2 iterations of 4 MB in 0.8 s give 8 / 0.8 = 10,
    // inverted 0.1 s per MB. Linear growth shows the same figure at both sizes.
    state.counters["s_per_MB"] = benchmark::Counter(double(state.iterations() * mb),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A synthetic vocabulary of 256k tokens and as many merges.
const LoadedFile & big_vocab() {
    // Static, because the load benchmarks reopen the file in each iteration; it is removed when
    // the program ends.
    static auto f = write_file([](GgufBuilder & b) {
        std::vector<std::string> tokens;
        std::vector<std::string> merges;
        tokens.reserve(262144);
        for (int i = 0; i < 256; ++i) {
            tokens.push_back(vocab_fixtures::byte_symbol(uint8_t(i)));
        }
        for (int i = 256; i < 262144; ++i) {
            tokens.push_back("w" + std::to_string(i));
            // Up to seven merges share a left half, while the right half is unique, so no pair
            // repeats: 700 to 706 all begin with "w100", followed by "x700" to "x706".
            merges.push_back("w" + std::to_string(i / 7) + " x" + std::to_string(i));
        }
        b.set_str("general.architecture", "rodiv");
        b.set_str("tokenizer.dade.model", "gpt2");
        b.set_str("tokenizer.dade.pre", "gpt-4o");
        b.set_arr_str("tokenizer.dade.tokens", tokens);
        b.set_arr_str("tokenizer.dade.merges", merges);
    });
    return *f;
}

void BM_load_anchor_metadata(benchmark::State & state) {
    const std::string & path = big_vocab().path;
    for (auto _ : state) {
        benchmark::DoNotOptimize(open(path));
    }
}

void BM_load_vocab_256k(benchmark::State & state) {
    const std::string & path = big_vocab().path;
    for (auto _ : state) {
        // A new loader and vocabulary each time, so the figure includes the anchor's work and the
        // destruction of both; what exceeds the anchor is the vocabulary's share.
        auto ml = open(path);
        rodiv_vocab v;
        v.load(*ml, LLM_KV(ml->get_arch()));
        benchmark::DoNotOptimize(v.n_tokens());
    }
}

} // namespace

BENCHMARK(BM_bpe_anchor_split)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bpe_tokenize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bpe_detokenize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_spm_anchor_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_spm_tokenize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_spm_detokenize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_family_tokenize_1mb)->Arg(0)->Arg(1)->Arg(2)->ArgName("family")->Unit(benchmark::kMillisecond);
// Gives 3 x 2 x 2 = 12 runs, with the iteration count fixed instead of chosen by the library.
BENCHMARK(BM_growth)
    ->ArgsProduct({ { 0, 1, 2 }, { 1, 4 }, { 0, 1 } })
    ->ArgNames({ "kind", "MB", "spm" })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_load_anchor_metadata)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_load_vocab_256k)->Unit(benchmark::kMillisecond);

int main(int argc, char ** argv) {
    rodiv_log_set(quiet_log, nullptr);
    if (!bench_initialize(&argc, argv)) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
