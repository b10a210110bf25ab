// The Engram row gather of "hy_v4_flash": 50,000 rows of 1 KiB (f8_e4m3,
// decoded to float32) from four part tables of 8 MiB, in RAM (tier 1) and
// from warm mapped files (tier 0), each timed against an anchor measured in
// the same iterations: a plain loop that decodes the same rows from an
// in-memory copy of the tables, split into the same chunks on the same
// worker pool. Counter "vs_loop" = anchor time / gather time; target at
// least 0.7. The gather's own costs beyond the anchor are the job sort, the
// page ranges and the page touch (tier 0) and the bounds checks.
//
// The part files live in the benchmarks' cache folder (bench_files.h) and
// are written on first use.

#include <benchmark/benchmark.h>

#include "bench_files.h"
#include "bench_main.h"

#include "hyf_engram_fixture.h"
#include "models/hy-v4-flash-pool.h"

#include <stdio.h>
#include <sys/stat.h>

#include <chrono>
#include <random>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;

constexpr int     kRows  = 50000;
constexpr int64_t kWidth = 1024;
constexpr int64_t kTable = 8192;  // rows per head

hyf_test::meta_spec bench_spec() {
    hyf_test::meta_spec s;
    s.width = uint32_t(kWidth);
    s.sizes.assign(4, kTable);
    return s;
}

// The four heads' part files, cached under a key of the fixture's shape
// (the parts' bytes follow from it).
std::vector<std::string> part_paths(const hyf_test::flash_fixture & f) {
    const std::string key = bench_key("hyf engram parts: width " + std::to_string(kWidth) + ", 4 tables of " +
                                      std::to_string(kTable) + ", shards 0..8");
    const std::string dir = bench_cached_file("bench_hyf_engram", key, "", [&](const std::string & tmp) {
        if (unlink(tmp.c_str()) != 0 || mkdir(tmp.c_str(), 0700) != 0) {
            return false;
        }
        for (int64_t g = 0; g < 4; ++g) {
            engram_test_files::write_part(tmp + "/head-" + std::to_string(g) + ".gguf", f.part(g));
        }
        return true;
    });
    std::vector<std::string> paths;
    for (int64_t g = 0; g < 4; ++g) {
        paths.push_back(dir + "/head-" + std::to_string(g) + ".gguf");
    }
    return paths;
}

std::vector<hyf_job> bench_jobs() {
    std::mt19937         rng(7);
    std::vector<hyf_job> jobs;
    for (int i = 0; i < kRows; ++i) {
        jobs.push_back({ int32_t(rng() % 4), int32_t(rng() % kTable), int64_t(i) });
    }
    return jobs;
}

void run_gather(benchmark::State & state, int tier) {
    hyf_test::flash_fixture f(bench_spec(), 0, 8);
    const std::vector<std::string> paths = part_paths(f);
    if (f.mount(paths, tier) != 0) {
        state.SkipWithError(rodiv_hy_v4_flash_engram_error());
        return;
    }
    // the anchor's tables: the same bytes, in memory
    std::vector<std::vector<uint8_t>> tables;
    for (int64_t g = 0; g < 4; ++g) {
        tables.push_back(engram_test_files::part_table(f.part(g)));
    }
    const std::vector<hyf_job> jobs = bench_jobs();
    std::vector<float>         out(size_t(kRows) * kWidth);
    std::vector<float>         ref(size_t(kRows) * kWidth);
    const dade_to_float_t      to_float = dade_get_type_traits(DADE_TYPE_F8_E4M3)->to_float;
    const hyf_chunking         plan     = hyf_copy_chunking(kRows, false);
    const hyf_pool::job_fn     anchor   = [&](uint64_t c) {
        for (size_t i = size_t(c * kRows / plan.chunks); i < size_t((c + 1) * kRows / plan.chunks); ++i) {
            const hyf_job & j = jobs[i];
            to_float(tables[size_t(j.head)].data() + size_t(j.row) * kWidth, ref.data() + j.dst * kWidth, kWidth);
        }
    };
    hyf_engram_state * st;
    {
        std::lock_guard<std::mutex> lock(g_hyf_mtx);
        st = &g_hyf_engram[f.model.get()];
    }
    std::string err;
    std::vector<hyf_job> work = jobs;
    {
        std::lock_guard<std::mutex> lock(g_hyf_mtx);
        hyf_gather(*st, work, out.data(), kWidth, err);  // warms the pages of tier 0
    }
    double t_gather = 0.0, t_anchor = 0.0;
    for (auto _ : state) {
        work = jobs;
        const auto a = clk::now();
        {
            std::lock_guard<std::mutex> lock(g_hyf_mtx);
            if (!hyf_gather(*st, work, out.data(), kWidth, err)) {
                state.SkipWithError(err.c_str());
                break;
            }
        }
        const auto b = clk::now();
        hyf_get_pool().run(plan.chunks, anchor);
        const auto c = clk::now();
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(ref.data());
        t_gather += std::chrono::duration<double>(b - a).count();
        t_anchor += std::chrono::duration<double>(c - b).count();
        state.SetIterationTime(std::chrono::duration<double>(b - a).count());
    }
    state.counters["vs_loop"] = t_gather > 0 ? t_anchor / t_gather : 0.0;
    state.SetBytesProcessed(int64_t(state.iterations()) * kRows * kWidth);
    rodiv_hy_v4_flash_engram_clear(f.model.get());
}

void BM_gather_tier1(benchmark::State & state) { run_gather(state, 1); }
void BM_gather_tier0_warm(benchmark::State & state) { run_gather(state, 0); }

BENCHMARK(BM_gather_tier1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gather_tier0_warm)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

RUNTIME_BENCHMARK_MAIN();
