// Host sampling speed on 32k, 152k and 256k candidates: dist alone, the
// chain [top-k 40, dist], the usual chain with penalties, top-p, min-p and
// temperature, and the 129-entry partial sort (the histogram
// road), each beside its anchor, copying the same candidate array into the
// working buffer (every sampling step starts with such a fill). Dist should
// stay within 4x of the copy: BM_dist_apply_only times the sampler alone
// (after the same refill, so the array is as warm as in a real step), which
// is that ratio; BM_dist counts the refill with it, so its ratio to the
// anchor is one more. BM_dist_model_shape is BM_dist on logits shaped like
// a real model's, and BM_dist_from_logits_row builds the array from a
// logits row as rodiv_sampler_sample does instead of copying it.
// BM_dist_turns takes dist and the copy in turns for a ratio that holds
// across the machine's slow spells. BM_select_top40 is top-k 40's
// selection in each instruction-set form (width 1 portable, 8 AVX2, 16
// AVX-512; a form the CPU lacks is skipped); top-k runs the widest.
//
// Grammar masking on synthetic 32k and 150k vocabularies (pieces of one to
// twelve characters: words with and without a leading space, digits, JSON
// punctuation, white-space runs, a few non-ASCII letters) with a
// hand-written JSON grammar, at three points of a document: the opening
// brace, a value, inside a string (where nearly every piece goes on through
// its whole text). BM_grammar_mask_turns times the masking of the whole
// vocabulary in turns with one plain read of the same piece bytes and
// reports their ratio (the aim: within 20x); BM_grammar_top_k40 masks what
// top-k 40 leaves; BM_grammar_ambiguous_stacks reports the stack count of
// a grammar whose every prefix parses many ways.

#include <benchmark/benchmark.h>

#include "bench_files.h"
#include "bench_main.h"

#include <chrono>
#include <new>
#include <random>
#include <vector>

#include "bench_turns.h"
#include "gguf_builder.h"
#include "rodiv-arch.h"
#include "rodiv-grammar.h"
#include "rodiv-model-loader.h"
#include "rodiv-sampler-dist.h"
#include "rodiv-sampler.h"
#include "rodiv-vocab.h"
#include "vocab_fixtures.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <unistd.h>

namespace {

// Page-aligned rows: the source and working arrays of every benchmark sit
// at the same offsets within their pages, whatever the allocator handed out
// before, so that no benchmark gets a copy with a luckier alignment than
// the anchor's.
template <typename T> struct page_allocator {
    using value_type = T;
    page_allocator() = default;
    template <typename U> page_allocator(const page_allocator<U> &) {}
    T * allocate(size_t n) { return static_cast<T *>(::operator new(n * sizeof(T), std::align_val_t(4096))); }
    void deallocate(T * p, size_t) { ::operator delete(p, std::align_val_t(4096)); }
    bool operator==(const page_allocator &) const { return true; }
};
using candidates = std::vector<rodiv_token_data, page_allocator<rodiv_token_data>>;

candidates make_candidates(int64_t n) {
    std::mt19937                    rng(1234);
    std::normal_distribution<float> d(0.0f, 3.0f);
    candidates                      out(n);
    for (int64_t i = 0; i < n; ++i) {
        out[i] = {(rodiv_token) i, d(rng), 0.0f};
    }
    return out;
}

// Logits shaped like a language model's: Student's t with 4 degrees of
// freedom, scale 1.5, a bell around 0 with a heavy upper tail, so that the
// largest logit stands 15 to 25 above the bulk, a handful of candidates lie
// within a few units of it and nearly all the probability is theirs, while
// most of the row sits far below it.
candidates make_model_candidates(int64_t n) {
    std::mt19937                       rng(4321);
    std::student_t_distribution<float> d(4.0f);
    candidates                         out(n);
    for (int64_t i = 0; i < n; ++i) {
        out[i] = {(rodiv_token) i, 1.5f * d(rng), 0.0f};
    }
    return out;
}

// Each iteration refills the working buffer from the source, as sampling
// from a fresh logits row does; the anchor does only that.
template <typename F> void run(benchmark::State & state, F step, candidates (*make)(int64_t) = make_candidates) {
    const auto                    src = make(state.range(0));
    candidates                    cur(src.size());
    for (auto _ : state) {
        std::copy(src.begin(), src.end(), cur.begin());
        rodiv_token_data_array a = {cur.data(), cur.size(), -1, false};
        step(a);
        benchmark::DoNotOptimize(a.selected);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_copy_anchor(benchmark::State & state) {
    run(state, [](rodiv_token_data_array &) {});
}

void BM_dist(benchmark::State & state) {
    rodiv_sampler * s = rodiv_sampler_init_dist(42);
    run(state, [&](rodiv_token_data_array & a) { rodiv_sampler_apply(s, &a); });
    rodiv_sampler_free(s);
}

void BM_dist_model_shape(benchmark::State & state) {
    rodiv_sampler * s = rodiv_sampler_init_dist(42);
    run(state, [&](rodiv_token_data_array & a) { rodiv_sampler_apply(s, &a); }, make_model_candidates);
    rodiv_sampler_free(s);
}

// Dist's own share: the same steps as BM_dist, the clock read around the
// sampler alone, so that the refill is neither counted twice against the
// anchor nor hidden in the ratio.
void BM_dist_apply_only(benchmark::State & state) {
    const auto                    src = make_candidates(state.range(0));
    candidates                    cur(src.size());
    rodiv_sampler *               s = rodiv_sampler_init_dist(42);
    for (auto _ : state) {
        std::copy(src.begin(), src.end(), cur.begin());
        rodiv_token_data_array a = {cur.data(), cur.size(), -1, false};
        benchmark::ClobberMemory();
        const auto t0 = std::chrono::steady_clock::now();
        rodiv_sampler_apply(s, &a);
        benchmark::DoNotOptimize(a.selected);
        benchmark::ClobberMemory();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    rodiv_sampler_free(s);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Dist against the copy taken in turns, batch by batch (bench_take_turns):
// the two sides meet the machine's slow spells alike, so their ratio holds
// where separate rows, each timed at its own moments, can differ by a
// spell. The copy side refills the working array; the dist side runs the
// sampler on that array, whose logits it leaves as they were, so every run
// does the same work on an array as warm as after a refill. `ratio` is the
// median dist batch over the median copy batch.
void BM_dist_turns(benchmark::State & state) {
    const auto      src = make_candidates(state.range(0));
    candidates      cur(src.size());
    rodiv_sampler * s = rodiv_sampler_init_dist(42);
    std::copy(src.begin(), src.end(), cur.begin());
    const bench_turns t = bench_take_turns(
        [&] {
            std::copy(src.begin(), src.end(), cur.begin());
            benchmark::ClobberMemory();
        },
        [&] {
            rodiv_token_data_array a = {cur.data(), cur.size(), -1, false};
            rodiv_sampler_apply(s, &a);
            benchmark::DoNotOptimize(a.selected);
            benchmark::ClobberMemory();
        },
        15, 0.02);
    rodiv_sampler_free(s);
    const double copy = bench_median(t.a), dist = bench_median(t.b);
    for (auto _ : state) {
        state.SetIterationTime(dist);
    }
    state.counters["copy_us"]     = copy * 1e6;
    state.counters["dist_us"]     = dist * 1e6;
    state.counters["copy_spread"] = bench_spread(t.a);
    state.counters["dist_spread"] = bench_spread(t.b);
    state.counters["ratio"]       = dist / copy;
}

// A sampling step as rodiv_sampler_sample makes it from a full logits row:
// the candidate array built anew from the row (ids and logits), then the
// sampler; BM_logits_row_fill is the build alone. Beside the copy anchor
// these show what the refill of BM_dist stands for.
template <typename F> void run_from_row(benchmark::State & state, F step) {
    const auto         src = make_candidates(state.range(0));
    std::vector<float> logits(src.size());
    for (size_t i = 0; i < src.size(); ++i) {
        logits[i] = src[i].logit;
    }
    candidates cur(src.size());
    for (auto _ : state) {
        for (size_t i = 0; i < cur.size(); ++i) {
            cur[i] = {(rodiv_token) i, logits[i], 0.0f};
        }
        rodiv_token_data_array a = {cur.data(), cur.size(), -1, false};
        step(a);
        benchmark::DoNotOptimize(a.selected);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_logits_row_fill(benchmark::State & state) {
    run_from_row(state, [](rodiv_token_data_array &) {});
}

void BM_dist_from_logits_row(benchmark::State & state) {
    rodiv_sampler * s = rodiv_sampler_init_dist(42);
    run_from_row(state, [&](rodiv_token_data_array & a) { rodiv_sampler_apply(s, &a); });
    rodiv_sampler_free(s);
}

// Dist's stages one at a time on the same row: the largest logit, the
// exponentials with their in-order total, and the normalisation.
void BM_dist_stage(benchmark::State & state) {
    auto                 cur = make_candidates(state.range(0));
    const size_t         n   = cur.size();
    std::vector<float>   p(n);
    std::vector<double>  sums((n + rodiv_dist_block - 1) / rodiv_dist_block);
    const float          mx    = rodiv_dist_max_logit(cur.data(), n);
    const double         total = rodiv_dist_exp_sum(cur.data(), n, mx, p.data(), sums.data());
    for (auto _ : state) {
        switch (state.range(1)) {
            case 0: benchmark::DoNotOptimize(rodiv_dist_max_logit(cur.data(), n)); break;
            case 1: benchmark::DoNotOptimize(rodiv_dist_exp_sum(cur.data(), n, mx, p.data(), sums.data(), true)); break;
            default: rodiv_dist_normalise(cur.data(), p.data(), n, total); break;
        }
        benchmark::ClobberMemory();
    }
}

void BM_top_k40_dist(benchmark::State & state) {
    rodiv_sampler * chain = rodiv_sampler_chain_init(rodiv_sampler_chain_default_params());
    rodiv_sampler_chain_add(chain, rodiv_sampler_init_top_k(40));
    rodiv_sampler_chain_add(chain, rodiv_sampler_init_dist(42));
    run(state, [&](rodiv_token_data_array & a) { rodiv_sampler_apply(chain, &a); });
    rodiv_sampler_free(chain);
}

// The usual chain [penalties, top-k 40, top-p 0.95, min-p 0.05, temp 0.8,
// dist] (64 tokens of history) against the copy of the row, in turns;
// `ratio` is the median chain step over the median copy (the aim: within
// 5x). The chain side refills its own working array first, since top-k
// shortens and reorders it; that refill is the copy itself, so the ratio
// counts one copy more than the chain's own work.
void BM_full_chain_turns(benchmark::State & state) {
    const auto      src   = make_candidates(state.range(0));
    const int32_t   n     = (int32_t) src.size();
    rodiv_sampler * chain = rodiv_sampler_chain_init(rodiv_sampler_chain_default_params());
    rodiv_sampler_chain_add(chain, rodiv_sampler_init_penalties(n, 64, 1.1f, 0.0f, 0.0f));
    rodiv_sampler_chain_add(chain, rodiv_sampler_init_top_k(40));
    rodiv_sampler_chain_add(chain, rodiv_sampler_init_top_p(0.95f, 1));
    rodiv_sampler_chain_add(chain, rodiv_sampler_init_min_p(0.05f, 1));
    rodiv_sampler_chain_add(chain, rodiv_sampler_init_temp(0.8f));
    rodiv_sampler_chain_add(chain, rodiv_sampler_init_dist(42));
    std::mt19937 rng(5);
    for (int i = 0; i < 64; ++i) {
        rodiv_sampler_accept(chain, (rodiv_token) (rng() % (uint32_t) n));
    }
    candidates        cur(src.size()), work(src.size());
    const bench_turns t = bench_take_turns(
        [&] {
            std::copy(src.begin(), src.end(), cur.begin());
            benchmark::ClobberMemory();
        },
        [&] {
            std::copy(src.begin(), src.end(), work.begin());
            rodiv_token_data_array a = {work.data(), work.size(), -1, false};
            rodiv_sampler_apply(chain, &a);
            benchmark::DoNotOptimize(a.selected);
            benchmark::ClobberMemory();
        },
        15, 0.02);
    rodiv_sampler_free(chain);
    const double copy = bench_median(t.a), step = bench_median(t.b);
    for (auto _ : state) {
        state.SetIterationTime(step);
    }
    state.counters["copy_us"]  = copy * 1e6;
    state.counters["chain_us"] = step * 1e6;
    state.counters["ratio"]    = step / copy;
}

void BM_select_top40(benchmark::State & state) {
    const int width = (int) state.range(1);
    bool      ran   = true;
    run(state, [&](rodiv_token_data_array & a) { ran = rodiv_token_data_array_select_top(&a, 40, width); });
    if (!ran) {
        state.SkipWithError("this CPU lacks the form");
    }
}

void BM_partial_sort_129(benchmark::State & state) {
    run(state, [](rodiv_token_data_array & a) { rodiv_token_data_array_partial_sort_inplace(&a, 129); });
}

// ---------------------------------------------------------------------------
// Grammar masking
// ---------------------------------------------------------------------------

// n tokens: "<unk>", "<s>", "</s>", then distinct synthetic pieces.
std::unique_ptr<rodiv_vocab> synthetic_vocab(size_t n) {
    std::mt19937 rng(77);
    auto         pick = [&](size_t k) { return size_t(rng() % k); };
    static const char * const punct[]  = {"{", "}", "[", "]", "\"", ":", ",", "\":", "\",", "{\"", "\"}", "},",
                                          "],", ".", "-", "_", "(", ")", "\\", "\\n", "/", "=", "+", "*"};
    static const char * const extra[]  = {"\xC3\xA9", "\xC3\xA0", "\xC3\xBC", "\xE4\xB8\xAD", "\xE6\x96\x87", "\xCE\xB1"};
    vocab_fixtures::Vocab v;
    v.add("<unk>", 0.0f, vocab_fixtures::TT_UNKNOWN);
    v.add("<s>", 0.0f, vocab_fixtures::TT_CONTROL);
    v.add("</s>", 0.0f, vocab_fixtures::TT_CONTROL);
    std::set<std::string> seen;
    while (v.tokens.size() < n) {
        std::string piece;
        switch (pick(10)) {
            case 0: piece = punct[pick(std::size(punct))]; break;
            case 1: piece = std::to_string(pick(1000)); break;
            case 2: piece = std::string(1 + pick(8), pick(2) ? ' ' : '\n'); break;
            case 3: piece = extra[pick(std::size(extra))]; break;
            default: {
                const size_t len = 1 + pick(pick(3) ? 7 : 11);
                piece            = pick(2) ? vocab_fixtures::k_space_mark : "";
                for (size_t i = 0; i < len; ++i) {
                    piece += char((pick(8) ? 'a' : 'A') + pick(26));
                }
                if (pick(12) == 0) {
                    piece += extra[pick(std::size(extra))];
                }
            }
        }
        if (seen.insert(piece).second) {
            v.add(piece, -float(v.tokens.size()));
        }
    }
    gguf_test_files::GgufBuilder b;
    b.set_str("general.architecture", "rodiv");
    vocab_fixtures::write_vocab(b, "rodiv", v);
    const std::string path = bench_scratch_dir() + "/sampler_vocab_" + std::to_string(n) + ".gguf";
    b.write(path);
    rodiv_log_set([](dade_log_level, const char *, void *) {}, nullptr);
    auto vocab = std::make_unique<rodiv_vocab>();
    {
        rodiv_model_loader ml(nullptr, nullptr, nullptr, path, {}, nullptr, RODIV_LOAD_MODE_NONE, false, false, false,
                              false, nullptr, nullptr);
        vocab->load(ml, LLM_KV(ml.get_arch()));
    }
    rodiv_log_set(nullptr, nullptr);
    std::remove(path.c_str());
    return vocab;
}

const rodiv_vocab & vocab_of(size_t n) {
    static std::map<size_t, std::unique_ptr<rodiv_vocab>> vocabs;
    auto & v = vocabs[n];
    if (!v) {
        v = synthetic_vocab(n);
    }
    return *v;
}

const char * const k_json_grammar = R"(root   ::= object
value  ::= object | array | string | number | ("true" | "false" | "null") ws
object ::= "{" ws ( string ":" ws value ("," ws string ":" ws value)* )? "}" ws
array  ::= "[" ws ( value ("," ws value)* )? "]" ws
string ::= "\"" ( [^"\\\x7F\x00-\x1F] | "\\" (["\\/bfnrt] | "u" [0-9a-fA-F]{4}) )* "\"" ws
number ::= ("-"? ([0-9] | [1-9] [0-9]{0,15})) ("." [0-9]+)? ([eE] [-+]? [0-9]{1,15})? ws
ws     ::= | " " | "\n" [ \t]{0,20}
)";

// The text before each masked point: the opening brace, a value, a string.
const char * const k_json_prefixes[] = {"", "{\"name\": ", "{\"name\": \"Al"};

rodiv_grammar * json_grammar(const rodiv_vocab & vocab, int point) {
    rodiv_grammar * g = rodiv_grammar_init_impl(&vocab, k_json_grammar, "root", false, nullptr, 0, nullptr, 0);
    if (!g) {
        std::abort();
    }
    rodiv_grammar_accept_str(*g, k_json_prefixes[point]);
    return g;
}

candidates vocab_row(const rodiv_vocab & vocab) {
    const auto src = make_candidates(vocab.n_tokens());
    return src;
}

// One pass over every piece's bytes, as masking must at least read them.
uint64_t read_pieces(const rodiv_vocab & vocab) {
    uint64_t sum = 0;
    for (uint32_t id = 0, n = vocab.n_tokens(); id < n; ++id) {
        for (unsigned char c : vocab.token_to_piece(rodiv_token(id))) {
            sum += c;
        }
    }
    return sum;
}

void BM_grammar_read_pieces(benchmark::State & state) {
    const rodiv_vocab & vocab = vocab_of(size_t(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(read_pieces(vocab));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The masking of a row, each run on a fresh copy of it.
void BM_grammar_mask(benchmark::State & state) {
    const rodiv_vocab & vocab = vocab_of(size_t(state.range(0)));
    rodiv_grammar *     g     = json_grammar(vocab, int(state.range(1)));
    const candidates    src   = vocab_row(vocab);
    candidates          cur(src.size());
    size_t              kept = 0;
    for (auto _ : state) {
        std::copy(src.begin(), src.end(), cur.begin());
        rodiv_token_data_array a = {cur.data(), cur.size(), -1, false};
        rodiv_grammar_apply_impl(*g, &a);
        benchmark::ClobberMemory();
    }
    for (const rodiv_token_data & d : cur) {
        kept += std::isfinite(d.logit);
    }
    state.counters["kept"]   = double(kept);
    state.counters["stacks"] = double(g->stacks.size());
    rodiv_grammar_free_impl(g);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Masking against the plain read, in turns; `ratio` is the median masking
// batch over the median read batch (the copy of the row is outside both).
void BM_grammar_mask_turns(benchmark::State & state) {
    const rodiv_vocab & vocab = vocab_of(size_t(state.range(0)));
    rodiv_grammar *     g     = json_grammar(vocab, int(state.range(1)));
    const candidates    src   = vocab_row(vocab);
    candidates          cur(src);
    const bench_turns   t = bench_take_turns([&] { benchmark::DoNotOptimize(read_pieces(vocab)); },
                                             [&] {
                                                 rodiv_token_data_array a = {cur.data(), cur.size(), -1, false};
                                                 rodiv_grammar_apply_impl(*g, &a);
                                                 benchmark::ClobberMemory();
                                             },
                                             11, 0.05);
    rodiv_grammar_free_impl(g);
    const double read = bench_median(t.a), mask = bench_median(t.b);
    for (auto _ : state) {
        state.SetIterationTime(mask);
    }
    state.counters["read_us"] = read * 1e6;
    state.counters["mask_us"] = mask * 1e6;
    state.counters["ratio"]   = mask / read;
}

// Top-k 40, then the grammar over what it leaves.
void BM_grammar_top_k40(benchmark::State & state) {
    const rodiv_vocab & vocab = vocab_of(size_t(state.range(0)));
    rodiv_grammar *     g     = json_grammar(vocab, int(state.range(1)));
    rodiv_sampler *     top_k = rodiv_sampler_init_top_k(40);
    const candidates    src   = vocab_row(vocab);
    candidates          cur(src.size());
    for (auto _ : state) {
        std::copy(src.begin(), src.end(), cur.begin());
        rodiv_token_data_array a = {cur.data(), cur.size(), -1, false};
        rodiv_sampler_apply(top_k, &a);
        rodiv_grammar_apply_impl(*g, &a);
        benchmark::ClobberMemory();
    }
    rodiv_sampler_free(top_k);
    rodiv_grammar_free_impl(g);
}

// A grammar whose every prefix of letters parses in many ways: words of one
// to three letters, each optionally followed by a space.
void BM_grammar_ambiguous_stacks(benchmark::State & state) {
    const rodiv_vocab & vocab = vocab_of(32000);
    rodiv_grammar *     g     = rodiv_grammar_init_impl(
        &vocab, "root ::= (w \" \"?)*\nw ::= [a-z] | [a-z] [a-z] | [a-z] [a-z] [a-z] | [a-z]{2} [a-z]?", "root", false,
        nullptr, 0, nullptr, 0);
    rodiv_grammar_accept_str(*g, std::string(size_t(state.range(0)), 'a'));
    const candidates src = vocab_row(vocab);
    candidates       cur(src.size());
    for (auto _ : state) {
        std::copy(src.begin(), src.end(), cur.begin());
        rodiv_token_data_array a = {cur.data(), cur.size(), -1, false};
        rodiv_grammar_apply_impl(*g, &a);
        benchmark::ClobberMemory();
    }
    state.counters["stacks"] = double(g->stacks.size());
    rodiv_grammar_free_impl(g);
}

// Building a DRY sampler with the usual breakers over a synthetic
// vocabulary: every piece is rendered once and scanned per breaker (the
// aim at 150k tokens: under 20 ms).
void BM_dry_init(benchmark::State & state) {
    const rodiv_vocab & vocab      = vocab_of(size_t(state.range(0)));
    const char *        breakers[] = {"\n", ":", "\"", "*"};
    for (auto _ : state) {
        rodiv_sampler * s = rodiv_sampler_init_dry(&vocab, 0.8f, 1.75f, 2, 4096, breakers, 4);
        benchmark::DoNotOptimize(s);
        rodiv_sampler_free(s);
    }
}

}  // namespace

#define SIZES ->Arg(32000)->Arg(152064)->Arg(256000)
BENCHMARK(BM_copy_anchor) SIZES;
BENCHMARK(BM_dist) SIZES;
BENCHMARK(BM_dist_apply_only) SIZES->UseManualTime();
BENCHMARK(BM_dist_turns) SIZES->UseManualTime()->Iterations(1);
BENCHMARK(BM_dist_model_shape) SIZES;
BENCHMARK(BM_logits_row_fill) SIZES;
BENCHMARK(BM_dist_from_logits_row) SIZES;
BENCHMARK(BM_dist_stage)->ArgsProduct({{32000, 152064, 256000}, {0, 1, 2}})->ArgNames({"n", "stage"});
BENCHMARK(BM_top_k40_dist) SIZES;
BENCHMARK(BM_partial_sort_129) SIZES;
BENCHMARK(BM_select_top40)->ArgsProduct({{32000, 152064, 256000}, {1, 8, 16}});
BENCHMARK(BM_full_chain_turns) SIZES->UseManualTime()->Iterations(1);
BENCHMARK(BM_dry_init)->Arg(150000)->Unit(benchmark::kMillisecond);

#define GRAMMAR_SIZES ->ArgsProduct({{32000, 150000}, {0, 1, 2}})->ArgNames({"n", "point"})
BENCHMARK(BM_grammar_read_pieces)->Arg(32000)->Arg(150000);
BENCHMARK(BM_grammar_mask) GRAMMAR_SIZES->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_grammar_mask_turns) GRAMMAR_SIZES->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_grammar_top_k40) GRAMMAR_SIZES->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_grammar_ambiguous_stacks)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond);

RUNTIME_BENCHMARK_MAIN();
