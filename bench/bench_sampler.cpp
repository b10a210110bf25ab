// Host sampling speed on 32k, 152k and 256k candidates: dist alone, the
// chain [top-k 40, dist] and the 129-entry partial sort (the histogram
// road), each beside its anchor, copying the same candidate array into the
// working buffer (every sampling step starts with such a fill). Dist should
// stay within 4x of the copy: BM_dist_apply_only times the sampler alone
// (after the same refill, so the array is as warm as in a real step), which
// is that ratio; BM_dist counts the refill with it, so its ratio to the
// anchor is one more. BM_dist_model_shape is BM_dist on logits shaped like
// a real model's, and BM_dist_from_logits_row builds the array from a
// logits row as rodiv_sampler_sample does instead of copying it.
// BM_dist_turns takes dist and the copy in turns for a ratio that holds
// across the machine's slow spells.

#include <benchmark/benchmark.h>

#include <chrono>
#include <new>
#include <random>
#include <vector>

#include "bench_turns.h"
#include "rodiv-sampler-dist.h"
#include "rodiv-sampler.h"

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

void BM_partial_sort_129(benchmark::State & state) {
    run(state, [](rodiv_token_data_array & a) { rodiv_token_data_array_partial_sort_inplace(&a, 129); });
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

BENCHMARK_MAIN();
