// Payload tensors of the stage verbs, each beside a memcpy of the same
// bytes timed in turns in the same run ("ratio" is memcpy's time over the
// operation's):
// - materialise_input of a 256 MiB input, binary32 and binary16 (the
//   binary16 one reads 256 MiB of halves and writes 512 MiB of floats; its
//   memcpy anchor copies the 256 MiB it reads);
// - a "stage_result" frame built around a 256 MiB tensor.
// The memcpy destination is allocated and touched once; each operation
// makes its output afresh, as the verbs do, so it also pays for the fresh
// pages the kernel clears. The binary16 conversion is the tensor library's
// CPU row conversion, picked at run time: its AVX2 + F16C form where the
// processor has it (it has no AVX-512 form), the portable loop otherwise.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_turns.h"
#include "dv_stage_payload.h"

#include <string.h>

#include <vector>

namespace {

constexpr size_t kBytes = size_t(256) << 20;

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        // halves in the normal range, floats likewise
        v[i] = (uint8_t) (i % 2 ? 0x3c : i * 7);
    }
    return v;
}

void report(benchmark::State & state, const bench_turns & t, size_t bytes) {
    const double op = bench_median(t.a), copy = bench_median(t.b);
    state.counters["op_GBps"]     = (double) bytes / op / 1e9;
    state.counters["memcpy_GBps"] = (double) bytes / copy / 1e9;
    state.counters["ratio"]       = copy / op;
    state.counters["spread"]      = std::max(bench_spread(t.a), bench_spread(t.b));
}

void BM_MaterialiseInput(benchmark::State & state) {
    const bool                 f16     = state.range(0) == 16;
    const std::vector<uint8_t> payload = pattern(kBytes + 64);
    std::vector<uint8_t>       dst(kBytes, 1);
    zedudud::InputTensor       in;
    in.name        = "x";
    in.f16         = f16;
    in.byte_offset = 64;
    in.shape       = { (int64_t) (kBytes / (f16 ? 2 : 4)) };
    for (auto _ : state) {
        zedudud::HostTensor out;
        std::string         error;
        const bench_turns   t = bench_take_turns(
            [&] {
                zedudud::HostTensor fresh;
                if (!zedudud::materialise_input(in, payload.data(), payload.size(), fresh, error)) {
                    state.SkipWithError(error.c_str());
                }
                benchmark::DoNotOptimize(fresh.data());
            },
            [&] {
                memcpy(dst.data(), payload.data() + 64, kBytes);
                benchmark::DoNotOptimize(dst.data());
            },
            5, 0.2);
        report(state, t, kBytes);
    }
}
BENCHMARK(BM_MaterialiseInput)->Arg(32)->Arg(16)->ArgNames({ "bits" })->Iterations(1)->Unit(benchmark::kSecond);

void BM_StageResultFrame(benchmark::State & state) {
    std::vector<float> values(kBytes / 4);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = (float) (i % 1000) * 0.5f;
    }
    const int64_t             planes = (int64_t) (values.size() / 65536);
    const zedudud::HostTensor tensor({ 64, 1024, planes }, std::move(values));
    std::vector<uint8_t>      dst(kBytes, 1);
    for (auto _ : state) {
        const bench_turns t = bench_take_turns(
            [&] {
                dvproto::Frame f = zedudud::result_frame_with_extras("dit", "velocity", "sample", tensor, 1.5,
                                                                     ",\"hopExtraRows\":16", {});
                benchmark::DoNotOptimize(f.payload.data());
            },
            [&] {
                memcpy(dst.data(), tensor.data(), kBytes);
                benchmark::DoNotOptimize(dst.data());
            },
            5, 0.2);
        report(state, t, kBytes);
    }
}
BENCHMARK(BM_StageResultFrame)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

RUNTIME_BENCHMARK_MAIN();
