// Host tensor speed of the image worker against memcpy measured in the same
// run. Every figure carries "vs_memcpy": its bytes per second (reads plus
// writes of the operation) over those of memcpy (a read and a write per
// byte) on the same number of bytes per operand, so 1.0 means "as fast as
// memory moves". Each benchmark installs an executor of the given thread
// count as the calling thread's current one, as the engine does around a
// library call.
//
// Operations that return a new tensor pay for its memory: a fresh 64 MiB or
// 256 MiB block comes from the system, and its pages fault in on first touch
// (the zero fill) and go back when it is freed. Those benchmarks run twice:
// heap:0 with the C library's allocator as it is, heap:1 with large blocks
// kept in the heap between operations (mallopt for the benchmark's
// duration), which leaves the work of the operation itself. The copy of a
// tensor (allocation and memcpy) is the like-for-like anchor of heap:0.
//
//   bench_dv_core --benchmark_filter=Add     (or Permute, Resize, Dispatch)

#include "core/interpolate.h"
#include "core/parallel.h"
#include "core/tensor.h"
#include "core/tensor_ops.h"

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "dv_bench_util.h"

#include <malloc.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

namespace {

using dv_bench::Installed;
using dv_bench::RetainedHeap;

// Bytes per second of memcpy (read + write) between two buffers of `bytes`
// already in memory, on one thread, the mean of ten copies after two: the
// anchor of every ratio below.
double memcpy_rate(size_t bytes) {
    return 2.0 * (double) bytes / dv_bench::memcpy_mean_seconds(bytes);
}

void report(benchmark::State & state, double bytes_moved_per_op, size_t operand_bytes) {
    state.SetBytesProcessed((int64_t) (bytes_moved_per_op * (double) state.iterations()));
    const double rate = memcpy_rate(operand_bytes);
    state.counters["vs_memcpy"] =
        benchmark::Counter(bytes_moved_per_op / rate, benchmark::Counter::kIsIterationInvariantRate);
}

dv::Tensor<float> filled(std::vector<int64_t> shape, float v) {
    dv::Tensor<float> t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = v + (float) (i % 97) * 0.01f;
    }
    return t;
}

constexpr int64_t k16M = 16 * 1024 * 1024;

void BM_Memcpy16M(benchmark::State & state) {
    const size_t bytes = (size_t) k16M * sizeof(float);
    std::vector<char> a(bytes, 1), b(bytes, 2);
    for (auto _ : state) {
        memcpy(b.data(), a.data(), bytes);
        benchmark::ClobberMemory();
    }
    report(state, 2.0 * (double) bytes, bytes);
}
BENCHMARK(BM_Memcpy16M)->Unit(benchmark::kMillisecond)->UseRealTime();

// a += b on 16M floats: two reads and a write per element
void BM_AddSameShape16M(benchmark::State & state) {
    Installed scope((int) state.range(0));
    dv::Tensor<float> a = filled({ 4096, 4096 }, 1.0f);
    const dv::Tensor<float> b = filled({ 4096, 4096 }, 0.0f);
    for (auto _ : state) {
        a += b;
        benchmark::ClobberMemory();
    }
    report(state, 3.0 * (double) k16M * sizeof(float), (size_t) k16M * sizeof(float));
}
BENCHMARK(BM_AddSameShape16M)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// a *= s on 16M floats: a read and a write per element
void BM_MulScalar16M(benchmark::State & state) {
    Installed scope((int) state.range(0));
    dv::Tensor<float> a = filled({ 4096, 4096 }, 1.0f);
    for (auto _ : state) {
        a *= 1.0000001f;
        benchmark::ClobberMemory();
    }
    report(state, 2.0 * (double) k16M * sizeof(float), (size_t) k16M * sizeof(float));
}
BENCHMARK(BM_MulScalar16M)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// a += row on [4096, 4096] with the right side [4096, 1] (varies along
// dimension 0, reused along dimension 1) or [1, 4096] (one value per row):
// the 64 MiB side is read and written once, like the same-shape add's left
// side. Compare the time per operation with BM_AddSameShape16M.
void BM_AddBroadcast16M(benchmark::State & state) {
    Installed scope((int) state.range(0));
    dv::Tensor<float> a = filled({ 4096, 4096 }, 1.0f);
    const dv::Tensor<float> b = state.range(1) == 0 ? filled({ 4096, 1 }, 0.0f) : filled({ 1, 4096 }, 0.0f);
    for (auto _ : state) {
        a += b;
        benchmark::ClobberMemory();
    }
    report(state, 2.0 * (double) k16M * sizeof(float), (size_t) k16M * sizeof(float));
}
BENCHMARK(BM_AddBroadcast16M)->ArgsProduct({ { 1, 2, 8 }, { 0, 1 } })->ArgNames({ "threads", "rhs_1x" })
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// out = a + b into a new tensor of the broadcast shape [4096, 1024, 4]
// from [4096, 1024, 1] + [4096, 1, 4]: the result (zero-filled first) is
// written once, 64 MiB; beside it the same-shape a + b, whose left operand
// is copied into the result first.
void BM_AddBroadcastNew16M(benchmark::State & state) {
    Installed scope((int) state.range(0));
    RetainedHeap heap(state.range(1) != 0);
    const dv::Tensor<float> a = filled({ 4096, 1024, 1 }, 1.0f);
    const dv::Tensor<float> b = filled({ 4096, 1, 4 }, 0.0f);
    for (auto _ : state) {
        dv::Tensor<float> out = a + b;
        benchmark::DoNotOptimize(out.data());
    }
    report(state, 2.0 * (double) k16M * sizeof(float), (size_t) k16M * sizeof(float));
}
BENCHMARK(BM_AddBroadcastNew16M)->ArgsProduct({ { 1, 2, 8 }, { 0, 1 } })->ArgNames({ "threads", "heap" })
    ->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AddSameShapeNew16M(benchmark::State & state) {
    Installed scope((int) state.range(0));
    RetainedHeap heap(state.range(1) != 0);
    const dv::Tensor<float> a = filled({ 4096, 4096 }, 1.0f);
    const dv::Tensor<float> b = filled({ 4096, 4096 }, 0.0f);
    for (auto _ : state) {
        dv::Tensor<float> out = a + b;
        benchmark::DoNotOptimize(out.data());
    }
    report(state, 4.0 * (double) k16M * sizeof(float), (size_t) k16M * sizeof(float));
}
BENCHMARK(BM_AddSameShapeNew16M)->ArgsProduct({ { 1, 2, 8 }, { 0, 1 } })->ArgNames({ "threads", "heap" })
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// A copy of a 64M-float tensor: allocation and memcpy, the like-for-like
// anchor of an operation that returns a new tensor of that size.
void BM_TensorCopy64M(benchmark::State & state) {
    RetainedHeap heap(state.range(0) != 0);
    const dv::Tensor<float> a = filled({ 256, 256, 16, 64 }, 0.0f);
    const size_t bytes = (size_t) a.numel() * sizeof(float);
    for (auto _ : state) {
        dv::Tensor<float> c = a;
        benchmark::DoNotOptimize(c.data());
    }
    report(state, 2.0 * (double) bytes, bytes);
}
BENCHMARK(BM_TensorCopy64M)->Arg(0)->Arg(1)->ArgName("heap")->Unit(benchmark::kMillisecond)->UseRealTime();

// A video latent of 64M floats [W 256, H 256, C 16, F 64] to channels first
// (dims 2, 0, 1, 3: tiles) and back (dims 1, 2, 0, 3: runs of W x H); the
// result is allocated (zero-filled) and written, the input read once.
void BM_PermuteLatent64M(benchmark::State & state) {
    Installed scope((int) state.range(0));
    RetainedHeap heap(state.range(2) != 0);
    const bool to_channels_first = state.range(1) == 0;
    const dv::Tensor<float> a = to_channels_first ? filled({ 256, 256, 16, 64 }, 0.0f) : filled({ 16, 256, 256, 64 }, 0.0f);
    const std::vector<size_t> dims = to_channels_first ? std::vector<size_t>{ 2, 0, 1, 3 } : std::vector<size_t>{ 1, 2, 0, 3 };
    const size_t bytes = (size_t) a.numel() * sizeof(float);
    for (auto _ : state) {
        dv::Tensor<float> p = a.permute(dims);
        benchmark::DoNotOptimize(p.data());
    }
    report(state, 2.0 * (double) bytes, bytes);
}
BENCHMARK(BM_PermuteLatent64M)->ArgsProduct({ { 1, 2, 8 }, { 0, 1 }, { 0, 1 } })->ArgNames({ "threads", "back", "heap" })
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// An RGB image [1024, 1024, 3] to [2048, 2048, 3]: output Mpixel/s.
void BM_Resize1024To2048(benchmark::State & state) {
    Installed scope((int) state.range(0));
    const auto mode = (dv::ops::InterpolateMode) state.range(1);
    const dv::Tensor<float> img = filled({ 1024, 1024, 3 }, 0.0f);
    for (auto _ : state) {
        dv::Tensor<float> r = dv::ops::interpolate(img, { 2048, 2048, 3 }, mode);
        benchmark::DoNotOptimize(r.data());
    }
    state.counters["Mpixel/s"] = benchmark::Counter(2048.0 * 2048.0 / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Resize1024To2048)->ArgsProduct({ { 1, 2, 8 }, { (int) dv::ops::InterpolateMode::Bicubic,
                                                             (int) dv::ops::InterpolateMode::Lanczos } })
    ->ArgNames({ "threads", "mode" })->Unit(benchmark::kMillisecond)->UseRealTime();

// One parallel_for over `chunks` grains of an empty body: the cost of waking
// the workers and waiting for them.
void BM_DispatchEmpty(benchmark::State & state) {
    Installed scope(8);
    const int64_t chunks = state.range(0);
    dv::parallel_for(0, chunks, 1, [](int64_t, int64_t) {});  // workers started
    for (auto _ : state) {
        dv::parallel_for(0, chunks, 1, [](int64_t b, int64_t e) { benchmark::DoNotOptimize(b + e); });
    }
}
BENCHMARK(BM_DispatchEmpty)->Arg(1)->Arg(2)->Arg(8)->UseRealTime();

} // namespace

RUNTIME_BENCHMARK_MAIN();
