// SenseNova U1.5's prompt prefix cache on the CPU backend, with seeded
// weights at the fixture writer's widths (hidden 256, heads of 128, two
// layers of each weight set):
// - a guided run of 20 steps, each step evaluating a conditional and an
//   unconditional prompt of 300 tokens (about the length of the family's
//   query with its system message) over a 128 x 128 or a 256 x 256 image
//   (16 or 64 image tokens): with the cache each prompt's keys and values are computed
//   once; the anchor, measured in the same run, is the same 40
//   evaluations with the cache dropped before each, so every evaluation
//   computes its prefix again. cached_over_uncached is the cached run's
//   time over the anchor's (target at most 0.6), flop_bound the ratio the
//   run would show if every part ran at the same rate.
// - the same run with the language model at the published model's
//   proportions (hidden 1024 in 8 layers of 8 query heads of 128 over 2
//   for keys and values, MLP 3072; patch embedding 1024 channels), the
//   pixel decoder unchanged: the ...PublishedProportions cases.
// - where a cached step's time goes, at both widths: the step, the pixel
//   decoder alone, the language model's weight products alone over the
//   image tokens and one 300-token prefix with its products, with the
//   FLOPs of step and prefix and flop_bound.
// - one prefix of 12,288 tokens (the conditioner's limit): the peak
//   resident memory above the start while it is computed (its causal mask
//   alone is 12,288² floats, 576 MiB), and the runner's compute buffer.
// Each time is the best of the iterations.
//
// Measured (AMD EPYC, 8 threads, RelWithDebInfo, a machine shared with
// other builds at load 5 to 8; the AVX-512 forms the CPU backend picks on
// it, then --avx2):
// - 128 x 128: cached_over_uncached 0.39 to 0.47 (AVX2 0.52), within the
//   0.6 target.
// - 256 x 256: cached 0.228 s beside 0.354 s, 0.64 to 0.66 (AVX2 0.69);
//   0.73 to 0.78 in the same minutes before the pixel shuffle went from
//   three copies to two. A cached step takes 5.2 ms, 3.2 ms of it in the
//   pixel decoder (7.3 ms and 4.6 ms before); a prefix 2.7 ms.
// - The target is out of reach at these widths by the work itself: a
//   step is 1.416 GFLOP, 88 % of it the pixel side (the decoder's two
//   convolutions of fixed widths 1024 and 192 alone 1.208), a 300-token
//   prefix 0.774 GFLOP, so at one rate for all the cached run takes
//   (40 * 1.416 + 2 * 0.774) / (40 * 2.190) = 0.66 of the anchor. At the
//   defaults' widths (hidden 4096, 42 layers) the same run is 0.22 (a
//   prefix of 4,924 GFLOP beside a step of 1,062), and 0.35 here at 128.
// - the 12,288-token prefix: 1.61 s (AVX2 1.70 s), peak resident memory
//   1691 MiB above the start, a compute buffer of 1073 MiB, the mask 576 MiB.
// - at the published proportions (load 2.5 to 4.8; three runs of each
//   form): 128 x 128 cached_over_uncached 0.151 to 0.156, AVX2 0.172 to
//   0.179, flop_bound 0.109; 256 x 256 0.406 to 0.415 (cached 2.84-2.91 s
//   beside 6.97-7.17 s), AVX2 0.302 to 0.317, flop_bound 0.250. A step is
//   4.0 or 16.2 GFLOP, a prefix 60.8. At 256 x 256 the cached step takes
//   64-66 ms, 58 of them in the language model's weight products (a third
//   of the rate the same products reach over the prefix's 300 rows), the
//   decoder 4.5; the AVX2 form's products take 28 ms, so that form comes
//   nearer the bound. The rest of the step (embedding, attention, norms)
//   is 2 to 4 ms. Since the product takes the residues' chains only where
//   they pay (at least 128 src1 rows, and stripes narrowed before tiles are
//   cut), the 256 x 256 step is 28.4 ms (products 23.0), the prefix
//   60.2 ms, cached_over_uncached 0.345 (1.25 s beside 3.64 s); 128 x 128
//   0.212 (its step unchanged at 12.9 ms, the uncached run faster).

#include <benchmark/benchmark.h>

#include "bench_cpu_graph.h"
#include "block_test_util.h"
#include "halden_fixtures.h"
#include "recording_residency.h"

#include "model/diffusion/sensenova/sensenova_u1.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kThreads = 8;

using Seeded = bench_cpu::SeededRunner<SenseNovaU1::SenseNovaU1Runner, dv_test::RecordingResidencyManager>;

// The language model at the published model's proportions, a quarter of
// its width and 8 of its 42 layers: queries in 8 heads of 128 over 2 for
// keys and values (32 over 8 there), an MLP three times the width (12,288
// over 4,096). The pixel side keeps the published widths: the decoder's are
// fixed, the patch embedding's 1,024 channels are the model's.
dv_fixture::SenseNovaFixture published_proportions() {
    dv_fixture::SenseNovaFixture f;
    f.hidden        = 1024;
    f.heads         = 8;
    f.kv_heads      = 2;
    f.intermediate  = 3072;
    f.layers        = 8;
    f.vision_hidden = 1024;
    return f;
}

Seeded make_runner(const dv_fixture::SenseNovaFixture & widths = {}) {
    return Seeded(kThreads, "", "norm",
                  [&widths](dade_backend_t cpu, std::shared_ptr<dv_test::RecordingResidencyManager> m) {
                      return std::make_unique<SenseNovaU1::SenseNovaU1Runner>(
                          cpu, block_test::catalogue_of(dv_fixture::sensenova_tensors(widths)), "", m);
                  });
}

dv::Tensor<int> prompt(int first, int n) {
    std::vector<int> ids;
    for (int i = 0; i < n; ++i) {
        ids.push_back((first + 37 * i) % 151000);
    }
    return dv::Tensor<int>::from_vector(ids);
}

dv::Tensor<float> image(int64_t side) {
    dv::Tensor<float> x({ side, side, 3, 1 });
    for (int64_t i = 0; i < x.numel(); ++i) {
        x[i] = float((i * 37) % 101) / 50.0f - 1.0f;
    }
    return x;
}

double status_bytes(const char * key) {
    std::ifstream     in("/proc/self/status");
    std::string       line;
    const std::string want = std::string(key) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(want, 0) == 0) {
            return std::stod(line.substr(want.size())) * 1024.0;
        }
    }
    return 0.0;
}

dv::Tensor<float> step(SenseNovaU1::SenseNovaU1Runner & r, const dv::Tensor<float> & x, float t,
                       const dv::Tensor<int> & ids) {
    dv::Tensor<float> ts  = dv::Tensor<float>::from_vector({ t });
    dv::Tensor<int>   in  = ids;
    dv::Tensor<float> xin = x;
    DiffusionParams   p;
    p.x         = &xin;
    p.timesteps = &ts;
    p.extra     = SenseNovaU1Extra{ &in };
    return r.compute(kThreads, p);
}

// Multiply-adds (times 2) of the language model over n tokens against
// n_keys keys; the causal mask of a prefix saves no work.
double lm_flops(const SenseNovaU1::SenseNovaU1Config & c, double n, double n_keys) {
    const double q = double(c.num_heads * c.head_dim), kv = double(c.num_kv_heads * c.head_dim);
    const double h         = double(c.hidden_size);
    const double per_layer = n * h * (q + 2 * kv) + n * q * h + n * 3 * h * double(c.intermediate_size) +
                             2 * double(c.num_heads) * n * n_keys * double(c.head_dim);
    return 2 * double(c.num_layers) * per_layer;
}

// One step over a side x side image: the patch and token convolutions, the
// two embedders, the language model over the image tokens, the decoder's
// two convolutions (their widths fixed: hidden / 4 -> 1024 and 256 -> 192).
double step_flops(const SenseNovaU1::SenseNovaU1Config & c, double side, double prompt) {
    const double p = side / double(c.patch_size), t = p / double(c.merge_size), n = t * t;
    const double h = double(c.hidden_size), v = double(c.vision_hidden_size);
    const double patch = p * p * double(c.patch_size * c.patch_size * c.in_channels) * v;
    const double dense = n * double(c.merge_size * c.merge_size) * v * h;
    const double embed = 2 * (double(c.timestep_freq_dim) * h + h * h);
    const double conv1 = (2 * t) * (2 * t) * 9 * (h / 4) * 1024;
    const double conv2 = (4 * t) * (4 * t) * 9 * 256 * 192;
    return 2 * (patch + dense + embed + conv1 + conv2) + lm_flops(c, n, prompt + n);
}

// The guided run's cached_over_uncached if every part ran at the same
// rate: 20 steps of two prompts, the two prompts' prefixes computed once
// each in the cached run and at every one of the 40 evaluations in the
// anchor.
double flop_bound(const SenseNovaU1::SenseNovaU1Config & c, double side, double prompt) {
    const double S = step_flops(c, side, prompt), P = lm_flops(c, prompt, prompt);
    return (40 * S + 2 * P) / (40 * (S + P));
}

void guided_run(benchmark::State & state, const dv_fixture::SenseNovaFixture & widths) {
    bench_cpu::log_warnings_to_stderr();
    Seeded                  s      = make_runner(widths);
    auto &                  r      = *s.runner;
    const dv::Tensor<float> x      = image(state.range(0));
    const dv::Tensor<int>   cond   = prompt(1000, 300);
    const dv::Tensor<int>   uncond = prompt(2000, 300);
    auto run = [&](bool cached) {
        dv::Tensor<float> last;
        for (int i = 0; i < 20; ++i) {
            for (const dv::Tensor<int> * ids : { &cond, &uncond }) {
                if (!cached) {
                    r.free_cache_ctx_and_buffer();
                    r.cached_prefixes.clear();
                    r.cached_prefix_ids.clear();
                }
                last = step(r, x, float(i) / 20.0f, *ids);
                if (last.empty()) {
                    return last;
                }
            }
        }
        return last;
    };
    double best_cached = 1e30, best_uncached = 1e30;
    for (auto _ : state) {
        r.free_cache_ctx_and_buffer();
        r.cached_prefixes.clear();
        r.cached_prefix_ids.clear();
        best_cached   = std::min(best_cached, bench_cpu::seconds_or_abort([&] { return run(true); }));
        best_uncached = std::min(best_uncached, bench_cpu::seconds_or_abort([&] { return run(false); }));
    }
    state.counters["cached_s"]             = best_cached;
    state.counters["uncached_s"]           = best_uncached;
    state.counters["cached_over_uncached"] = best_cached / best_uncached;
    state.counters["flop_bound"]           = flop_bound(r.config, double(state.range(0)), 300);
    state.counters["image_tokens"]         = double(state.range(0) / 32 * (state.range(0) / 32));
    state.counters["threads"]              = kThreads;
}

void BM_PrefixCacheGuidedRun(benchmark::State & state) { guided_run(state, {}); }
BENCHMARK(BM_PrefixCacheGuidedRun)->Arg(128)->Arg(256)->Iterations(2)->Unit(benchmark::kMillisecond);

// The same run with the language model at the published proportions.
void BM_PrefixCacheGuidedRunPublishedProportions(benchmark::State & state) {
    guided_run(state, published_proportions());
}
BENCHMARK(BM_PrefixCacheGuidedRunPublishedProportions)
    ->Arg(128)
    ->Arg(256)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// Where a cached step's time goes: the whole step against the pixel
// decoder alone (from a token grid), against the language model's weight
// products over the image tokens (F32 weights, as the runner's here) and
// against one prefix of 300 tokens with its products (step_mm_ms,
// prefix_mm_ms), each the best of 10, and the guided run's flop_bound: at
// the fixture widths the decoder's fixed-width convolutions outweigh the
// prefix, so the bound itself lies above 0.6 at 256 x 256.
void cached_step_parts(benchmark::State & state, const dv_fixture::SenseNovaFixture & widths) {
    bench_cpu::log_warnings_to_stderr();
    Seeded                  s    = make_runner(widths);
    auto &                  r    = *s.runner;
    const int64_t           side = state.range(0), tw = side / 32;
    const dv::Tensor<float> x   = image(side);
    const dv::Tensor<int>   ids = prompt(1000, 300);
    dv::Tensor<float>       grid({tw, tw, r.config.hidden_size, 1});
    for (int64_t i = 0; i < grid.numel(); ++i) {
        grid[i] = float((i * 13) % 29) / 29.0f - 0.5f;
    }
    auto decoder = [&]() {
        auto out = r.DADERunner::compute(
            [&]() {
                dade_cgraph *     gf  = r.new_graph_custom(4096);
                dade_tensor *     in  = r.make_optional_input(grid);
                DADERunnerContext ctx = r.get_context(nullptr);
                dade_build_forward_expand(gf, r.model->pixel_decoder()->forward(&ctx, in));
                return gf;
            },
            kThreads, false, false);
        return out ? std::move(*out) : dv::Tensor<float>();
    };
    auto prefix = [&]() {
        r.free_cache_ctx_and_buffer();
        r.cached_prefixes.clear();
        r.cached_prefix_ids.clear();
        std::string  key;
        const double t0 = bench_cpu::now_s();
        if (!r.ensure_prefix_cache(kThreads, ids, &key)) {
            abort();
        }
        return bench_cpu::now_s() - t0;
    };
    // The language model's weight products alone over the step's image
    // tokens and over the prefix's, one graph each, at every layer.
    const SenseNovaU1::SenseNovaU1Config &         c = r.config;
    const int64_t                                  q = c.num_heads * c.head_dim, kv = c.num_kv_heads * c.head_dim;
    const std::vector<std::pair<int64_t, int64_t>> layer = {{c.hidden_size, q},
                                                            {c.hidden_size, kv},
                                                            {c.hidden_size, kv},
                                                            {q, c.hidden_size},
                                                            {c.hidden_size, c.intermediate_size},
                                                            {c.hidden_size, c.intermediate_size},
                                                            {c.intermediate_size, c.hidden_size}};
    bench_cpu::ProductGraphs step_products(kThreads, layer, DADE_TYPE_F32, tw * tw, bench_cpu::fill_small);
    bench_cpu::ProductGraphs prefix_products(kThreads, layer, DADE_TYPE_F32, 300, bench_cpu::fill_small);
    step_products.warm();
    prefix_products.warm();
    double best_step = 1e30, best_decoder = 1e30, best_prefix = 1e30;
    for (auto _ : state) {
        for (int i = 0; i < 10; ++i) {
            best_prefix  = std::min(best_prefix, prefix());
            best_step    = std::min(best_step, bench_cpu::seconds_or_abort([&] { return step(r, x, 0.5f, ids); }));
            best_decoder = std::min(best_decoder, bench_cpu::seconds_or_abort(decoder));
            step_products.run();
            prefix_products.run();
        }
    }
    const double S = step_flops(r.config, double(side), 300), P = lm_flops(r.config, 300, 300);
    state.counters["step_ms"]           = best_step * 1e3;
    state.counters["decoder_ms"]        = best_decoder * 1e3;
    state.counters["prefix_ms"]         = best_prefix * 1e3;
    state.counters["decoder_over_step"] = best_decoder / best_step;
    state.counters["step_mm_ms"]        = step_products.total(double(c.num_layers)) * 1e3;
    state.counters["prefix_mm_ms"]      = prefix_products.total(double(c.num_layers)) * 1e3;
    state.counters["step_GFLOP"]        = S * 1e-9;
    state.counters["prefix_GFLOP"]      = P * 1e-9;
    state.counters["flop_bound"]        = flop_bound(r.config, double(side), 300);
    state.counters["threads"]           = kThreads;
}

void BM_CachedStepParts(benchmark::State & state) { cached_step_parts(state, {}); }
BENCHMARK(BM_CachedStepParts)->Arg(128)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CachedStepPartsPublishedProportions(benchmark::State & state) {
    cached_step_parts(state, published_proportions());
}
BENCHMARK(BM_CachedStepPartsPublishedProportions)->Arg(128)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PrefixOf12288Tokens(benchmark::State & state) {
    bench_cpu::log_warnings_to_stderr();
    Seeded                  s   = make_runner();
    auto &                  r   = *s.runner;
    const dv::Tensor<int>   ids = prompt(3000, 12288);
    const dv::Tensor<float> x   = image(32);
    double                  best = 1e30, rss = 0.0;
    for (auto _ : state) {
        r.runner_end();
        r.cached_prefixes.clear();
        r.cached_prefix_ids.clear();
        std::ofstream("/proc/self/clear_refs") << "5";
        const double start = status_bytes("VmRSS");
        best               = std::min(best, bench_cpu::seconds_or_abort([&] { return step(r, x, 0.5f, ids); }));
        rss                = std::max(rss, status_bytes("VmHWM") - start);
    }
    state.counters["prefix_s"]        = best;
    state.counters["rss_peak_MiB"]    = rss / (1 << 20);
    state.counters["compute_MiB"]     = double(bench_cpu::peak_compute_bytes(r, s.cpu)) / (1 << 20);
    state.counters["mask_MiB"]        = double(12288) * 12288 * sizeof(float) / (1 << 20);
    state.counters["threads"]         = kThreads;
}
BENCHMARK(BM_PrefixOf12288Tokens)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char ** argv) {
    return bench_cpu::main_with_avx2_switch(argc, argv);
}
