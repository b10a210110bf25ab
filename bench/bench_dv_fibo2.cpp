// The Fibo2 stage call's host work on the hop at the published geometry
// (a 64 x 48 packed latent, 512 text tokens: 12,610 rows of 3584, 181 MB),
// each beside memcpy of the same bytes, the two timed in turns in the same
// run ("vs_memcpy" is the step's time over the copy's; target at most 3):
//   - pack: the context (6 bundles of 512 tokens of 7680) into the hop's
//     9,216 context rows, each token padded with zeros to three rows
//     (anchor: a copy of the 132 MB of rows);
//   - unpack: the context rebuilt from those rows by a stage that reads it
//     (anchor: a copy of the 94 MB of context);
//   - copy: the outgoing hop joined from the graph's 3,394 head rows and the
//     context rows passed on (anchor: a copy of the 181 MB hop); the hop is
//     a new tensor each step, whose fresh pages the kernel maps and clears
//     (in huge pages, asked for before the first touch), so a second anchor
//     copies into a fresh buffer of small pages ("vs_fresh_memcpy");
//   - latent: the 128-channel latent unpacked to 32 channels and packed
//     back (anchor: two copies of its 1.5 MB).
// The steps are copies and zero fills with no instruction-set form of their
// own; the figures hold for AVX2 and AVX-512 machines alike.
//
// Measured on this 15-core AVX-512 machine (AMD EPYC, load 12-13), runs of
// each: pack 0.78-0.80 (4.8-5.7 ms), unpack 1.18-1.26 (6 ms), latent 2.6
// (0.13 ms); the copy 1.53-2.18 against a warm destination (14-21 ms; one
// run of six at 4.5 with a spread of 7.8 between its turns) and 0.20-0.35
// against a fresh one of small pages (76 ms). In small pages the copy took
// 77 to 83 ms, 8.7 to 9.2 of the warm copy: nearly all of it the kernel
// mapping and clearing the new hop's 44,000 pages.
//
//   bench_dv_fibo2 --benchmark_filter=Hop

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_turns.h"
#include "model/diffusion/fibo2/fibo2_stage.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const Fibo2::Config   kConfig   = Fibo2::production_config();
const Fibo2::Geometry kGeometry = { 64, 48, 512, {} };

std::vector<float> filled(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = float(int(i % 1009) - 504) / 256.0f;
    }
    return v;
}

// Runs step and the anchor (a copy of bytes) in turns and sets the counters.
void turns(benchmark::State & state, const std::function<void()> & step, size_t bytes) {
    std::vector<char> from(bytes, 1), to(bytes, 0);
    const auto        anchor = [&] {
        memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
    };
    for (auto _ : state) {
        const bench_turns t = bench_take_turns(step, anchor, 7, 0.2);
        const double      a = bench_median(t.a), b = bench_median(t.b);
        state.counters["step_ms"]   = a * 1e3;
        state.counters["memcpy_ms"] = b * 1e3;
        state.counters["vs_memcpy"] = a / b;
        state.counters["spread"]    = std::max(bench_spread(t.a), bench_spread(t.b));
    }
}

void BM_HopPack(benchmark::State & state) {
    const Fibo2::Sequence    s       = Fibo2::fibo_seq(kConfig, kGeometry);
    const std::vector<float> context = filled(size_t(kConfig.bundles() * 512 * kConfig.context_dim));
    std::vector<float>       rows(size_t(s.context_rows * kConfig.hidden_size));
    turns(
        state,
        [&] {
            Fibo2::context_to_rows(kConfig, context.data(), 512, rows.data());
            benchmark::DoNotOptimize(rows.data());
        },
        rows.size() * sizeof(float));
}
BENCHMARK(BM_HopPack)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HopUnpack(benchmark::State & state) {
    const Fibo2::Sequence s = Fibo2::fibo_seq(kConfig, kGeometry);
    std::vector<float>    context(size_t(kConfig.bundles() * 512 * kConfig.context_dim));
    std::vector<float>    rows(size_t(s.context_rows * kConfig.hidden_size));
    Fibo2::context_to_rows(kConfig, filled(context.size()).data(), 512, rows.data());
    turns(
        state,
        [&] {
            Fibo2::rows_to_context(kConfig, rows.data(), 512, context.data());
            benchmark::DoNotOptimize(context.data());
        },
        context.size() * sizeof(float));
}
BENCHMARK(BM_HopUnpack)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HopCopy(benchmark::State & state) {
    const Fibo2::Sequence    s    = Fibo2::fibo_seq(kConfig, kGeometry);
    const int64_t            d    = kConfig.hidden_size;
    const std::vector<float> head = filled(size_t((s.main + 2) * d));
    const std::vector<float> rows = filled(size_t(s.context_rows * d));
    turns(
        state,
        [&] {
            std::vector<float> hop = Fibo2::join_hop(head.data(), int64_t(head.size()), rows);
            benchmark::DoNotOptimize(hop.data());
        },
        size_t(s.hop_rows * d) * sizeof(float));
    const size_t n = size_t(s.hop_rows * d);
    const auto step = [&] {
        std::vector<float> hop = Fibo2::join_hop(head.data(), int64_t(head.size()), rows);
        benchmark::DoNotOptimize(hop.data());
    };
    const std::vector<float> all = filled(n);
    const auto               fresh = [&] {
        std::unique_ptr<float[]> to(new float[n]);
        memcpy(to.get(), all.data(), n * sizeof(float));
        benchmark::DoNotOptimize(to.get());
    };
    const bench_turns t                  = bench_take_turns(step, fresh, 7, 0.2);
    state.counters["fresh_memcpy_ms"] = bench_median(t.b) * 1e3;
    state.counters["vs_fresh_memcpy"] = bench_median(t.a) / bench_median(t.b);
}
BENCHMARK(BM_HopCopy)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HopLatent(benchmark::State & state) {
    const dv::Tensor<float> packed({ 64, 48, 128, 1 }, filled(size_t(64 * 48 * 128)));
    std::vector<float>      unpacked, back;
    turns(
        state,
        [&] {
            int64_t W = 0, H = 0;
            Fibo2::fibo_unpack_latent(packed, unpacked, W, H);
            Fibo2::fibo_pack_latent(unpacked.data(), W, H, back);
            benchmark::DoNotOptimize(back.data());
        },
        2 * size_t(packed.numel()) * sizeof(float));
}
BENCHMARK(BM_HopLatent)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

RUNTIME_BENCHMARK_MAIN();
