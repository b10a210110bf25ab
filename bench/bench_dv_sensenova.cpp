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
//   time over the anchor's (target at most 0.6).
// - one prefix of 12,288 tokens (the conditioner's limit): the peak
//   resident memory above the start while it is computed (its causal mask
//   alone is 12,288² floats, 576 MiB), and the runner's compute buffer.
// Each time is the best of the iterations.
//
// Measured (AMD EPYC, 8 threads, RelWithDebInfo, a machine shared with
// other builds at load 6 to 7; the AVX-512 forms the CPU backend picks on
// it, then --avx2):
// - 128 x 128: cached 0.126 s beside 0.246 s, cached_over_uncached 0.51
//   (AVX2: 0.134 s beside 0.286 s, 0.47), within the 0.6 target.
// - 256 x 256: 0.269 s beside 0.395 s, 0.68 (AVX2: 0.401 s beside 0.484 s,
//   0.83): the pixel side (patch embedding, the decoder's convolutions at
//   128 x 128) outweighs the prefix at these widths, and the target is not
//   met there.
// - the 12,288-token prefix: 1.37 s (AVX2 1.55 s), peak resident memory
//   1691 MiB above the start, a compute buffer of 1073 MiB, the mask 576 MiB.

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

Seeded make_runner() {
    return Seeded(kThreads, "", "norm", [](dade_backend_t cpu, std::shared_ptr<dv_test::RecordingResidencyManager> m) {
        return std::make_unique<SenseNovaU1::SenseNovaU1Runner>(
            cpu, block_test::catalogue_of(dv_fixture::sensenova_tensors(dv_fixture::SenseNovaFixture{})), "", m);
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

void BM_PrefixCacheGuidedRun(benchmark::State & state) {
    bench_cpu::log_warnings_to_stderr();
    Seeded                  s      = make_runner();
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
    state.counters["image_tokens"]         = double(state.range(0) / 32 * (state.range(0) / 32));
    state.counters["threads"]              = kThreads;
}
BENCHMARK(BM_PrefixCacheGuidedRun)->Arg(128)->Arg(256)->Iterations(2)->Unit(benchmark::kMillisecond);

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
