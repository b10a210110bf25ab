// The image worker's tensor loading against memcpy measured in the same run.
//
// Load: a generated 1 GiB F16 safetensors file (256 tensors of 4 MiB) read
// by the model loader into F16 host tensors, from the memory map (mmap:1)
// or by positioned reads (mmap:0), with 1, 2 and 8 loading threads, from a
// warm page cache. The anchor is one memcpy of the same 1 GiB between two
// warm buffers, timed beside every iteration; "vs_memcpy" is the load's
// bytes per second over the anchor's (target at least 0.7).
//
// E4M3: 256 MiB of 8-bit floats widened to 512 MiB of halves on one thread
// (the loader's inline widening), beside memcpy of the 512 MiB it writes
// (target at least 0.5); "isa" says which form ran (2 AVX2, 0 portable).
//
// The file lives in the benchmarks' cache folder and is written on first use.
//
//   bench_dv_load --benchmark_filter=Load     (or E4M3)

#include "bench_files.h"
#include "model_io/element_convert.h"
#include "model_loader.h"

#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade.h"

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int     kTensors = 256;
constexpr int64_t kRows    = 1024;
constexpr int64_t kCols    = 2048;  // 2048 x 1024 halves: 4 MiB per tensor
constexpr size_t  kTotal   = (size_t) kTensors * kRows * kCols * 2;

// The safetensors file: header then the tensors back to back, each filled
// with finite halves; cached under a key of its layout.
std::string model_path() {
    const std::string layout = "f16 " + std::to_string(kTensors) + " x " + std::to_string(kRows) + " x " +
                               std::to_string(kCols) + ", halves (i % 1000) / 250 - 2";
    return bench_cached_file("bench_dv_load_f16", bench_key(layout), ".safetensors", [](const std::string & path) {
        std::string  header = "{";
        const size_t per    = (size_t) kRows * kCols * 2;
        for (int i = 0; i < kTensors; ++i) {
            char entry[160];
            snprintf(entry, sizeof(entry),
                     "%s\"w.%03d\":{\"dtype\":\"F16\",\"shape\":[%lld,%lld],\"data_offsets\":[%zu,%zu]}",
                     i ? "," : "", i, (long long) kRows, (long long) kCols, per * i, per * (i + 1));
            header += entry;
        }
        header += "}";
        header.append((8 - header.size() % 8) % 8, ' ');
        FILE * f = fopen(path.c_str(), "wb");
        if (f == nullptr) {
            return false;
        }
        const uint64_t n  = header.size();
        bool           ok = fwrite(&n, 8, 1, f) == 1 && fwrite(header.data(), 1, header.size(), f) == header.size();
        std::vector<uint16_t> block(per / 2);
        for (size_t i = 0; i < block.size(); ++i) {
            block[i] = dade_fp32_to_fp16((float) (i % 1000) / 250.0f - 2.0f);
        }
        for (int i = 0; ok && i < kTensors; ++i) {
            ok = fwrite(block.data(), 1, per, f) == per;
        }
        return fclose(f) == 0 && ok;
    });
}

// A warm buffer of `bytes` in the CPU backend's memory (never freed).
uint8_t * warm_buffer(size_t bytes, uint8_t fill) {
    dade_backend_buffer_t b = dade_backend_buft_alloc_buffer(dade_backend_cpu_buffer_type(), bytes);
    if (b == nullptr) {
        return nullptr;
    }
    uint8_t * p = (uint8_t *) dade_backend_buffer_get_base(b);
    memset(p, fill, bytes);
    return p;
}

// Seconds of one memcpy of `bytes` between two warm buffers kept for the
// run. Each benchmark times one beside every iteration of its own, so that
// the ratio compares the two under the same load of the machine.
double memcpy_seconds(size_t bytes) {
    static std::map<size_t, std::pair<uint8_t *, uint8_t *>> buffers;
    auto &                                                    ab = buffers[bytes];
    if (ab.first == nullptr) {
        ab = { warm_buffer(bytes, 1), warm_buffer(bytes, 2) };
    }
    if (ab.first == nullptr || ab.second == nullptr) {
        return 0.0;
    }
    const auto t0 = std::chrono::steady_clock::now();
    memcpy(ab.second, ab.first, bytes);
    benchmark::DoNotOptimize(ab.second);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Seconds since t0.
double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Destination {
    dade_context *                       ctx = nullptr;
    dade_backend_buffer_t                buf = nullptr;
    std::map<std::string, dade_tensor *> by_name;
    Destination() {
        dade_init_params p = { (kTensors + 1) * dade_tensor_overhead(), nullptr, true };
        ctx                = dade_init(p);
        for (int i = 0; i < kTensors; ++i) {
            char name[16];
            snprintf(name, sizeof(name), "w.%03d", i);
            dade_tensor * t = dade_new_tensor_2d(ctx, DADE_TYPE_F16, kCols, kRows);
            dade_set_name(t, name);
            by_name[name] = t;
        }
        buf = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_cpu_buffer_type());
        memset(dade_backend_buffer_get_base(buf), 0, dade_backend_buffer_get_size(buf));
    }
};

Destination & destination() {
    static Destination d;
    return d;
}

void BM_Load(benchmark::State & state) {
    const bool        use_mmap = state.range(0) != 0;
    const int         threads  = (int) state.range(1);
    const std::string path     = model_path();
    static ModelLoader loader;
    static bool        ready = !path.empty() && loader.init_from_file(path, "");
    if (!ready) {
        state.SkipWithError("cannot write or catalogue the model file");
        return;
    }
    Destination & d = destination();
    loader.invalidate_file_data();
    loader.set_n_threads(threads);
    auto cb = [&](const TensorStorage & ts, dade_tensor ** out) {
        *out = d.by_name.at(ts.name);
        return true;
    };
    if (!loader.load_tensors(cb, use_mmap, nullptr, false)) {  // warms the cache and the mapping
        state.SkipWithError("load failed");
        return;
    }
    double load_s = 0.0, memcpy_s = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!loader.load_tensors(cb, use_mmap, nullptr, false)) {
            state.SkipWithError("load failed");
            return;
        }
        const double s = since(t0);
        state.SetIterationTime(s);
        load_s += s;
        memcpy_s += memcpy_seconds(kTotal);
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) kTotal);
    state.counters["vs_memcpy"] = memcpy_s / load_s;
}

void BM_E4M3(benchmark::State & state) {
    const size_t     n   = (size_t) 256 << 20;
    static uint8_t * src = nullptr;
    static uint8_t * dst = nullptr;
    if (src == nullptr) {
        src = warm_buffer(n, 0);
        dst = warm_buffer(2 * n, 0);
        for (size_t i = 0; i < n; ++i) {
            src[i] = (uint8_t) (i * 37);
        }
    }
    double widen_s = 0.0, memcpy_s = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        f8_e4m3_to_f16_vec(src, (uint16_t *) dst, (int64_t) n);
        benchmark::DoNotOptimize(dst);
        const double s = since(t0);
        state.SetIterationTime(s);
        widen_s += s;
        memcpy_s += memcpy_seconds(2 * n);
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) (2 * n));
    state.counters["vs_memcpy"] = memcpy_s / widen_s;
    state.counters["isa"]       = __builtin_cpu_supports("avx2") ? 2 : 0;
}

} // namespace

BENCHMARK(BM_Load)
    ->ArgNames({ "mmap", "threads" })
    ->ArgsProduct({ { 1, 0 }, { 1, 2, 8 } })
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(1.0);
BENCHMARK(BM_E4M3)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(0.5);

RUNTIME_BENCHMARK_MAIN();
