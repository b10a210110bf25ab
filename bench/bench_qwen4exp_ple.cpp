// The qwen4exp PLE row gather from E4M3 part files against plain positioned
// reads of the same bytes, in the same run.
//
// Two parts of 100,000 rows of 128 E4M3 bytes each (25.6 MB, written under
// the temporary directory on first use and removed at exit) are mounted on
// a model object; each iteration gathers 50,000 rows at seeded random
// global indices, each row positioned and read on its own and decoded to
// floats (BM_q4x_ple_gather). The anchor (BM_q4x_pread_anchor) preads the
// very bytes of the same rows into one buffer, row by row, without
// decoding. "ratio" of the gather is the anchor's time over the gather's
// (target at least 0.5): both pay one positioned read per row, so the
// ratio measures what the mount's lookup and the decoding add. The files
// stay in the page cache after the first pass: this is the cached case.
#include <benchmark/benchmark.h>

#include "bench_files.h"
#include "bench_main.h"

#include "models/qwen4exp-ple.h"
#include "models/qwen4exp.h"
#include "rodiv.h"

#include "gguf_builder.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int64_t k_width = 128, k_rows_per_part = 100000, k_gather = 50000;

struct Fixture {
    std::string                           dir;
    std::vector<std::string>              paths;
    std::unique_ptr<rodiv_model_qwen4exp> model;
    std::vector<int32_t>                  idx;
    std::vector<int>                      fds;
    std::vector<uint64_t>                 offsets;  // of each part's row 0
    double                                anchor_ns = 0.0;

    Fixture() {
        dir = bench_scratch_dir() + "/q4x_ple";
        if (mkdir(dir.c_str(), 0700) != 0) {
            fprintf(stderr, "bench_qwen4exp_ple: cannot make %s: %s\n", dir.c_str(), strerror(errno));
            exit(1);
        }
        for (int k = 0; k < 2; ++k) {
            gguf_test_files::GgufBuilder b;
            b.set_str("general.architecture", "qwen4exp");
            b.set_f32("qwen4exp.ple_e4m3_scale", 0.5f);
            gguf_test_files::TensorSpec t{ "per_layer_token_embd.weight", DADE_TYPE_I8, { k_width, k_rows_per_part } };
            t.bytes.resize(size_t(k_width * k_rows_per_part));
            for (size_t i = 0; i < t.bytes.size(); ++i) {
                t.bytes[i] = uint8_t((i * 131 + size_t(k)) % 120);
            }
            b.add_tensor(t);
            paths.push_back(dir + "/part-" + std::to_string(k) + ".gguf");
            b.write(paths.back());
            // the row bytes sit at the end of the file
            const int fd = open(paths.back().c_str(), O_RDONLY | O_CLOEXEC);
            fds.push_back(fd);
            offsets.push_back(uint64_t(lseek(fd, 0, SEEK_END)) - uint64_t(k_width * k_rows_per_part));
        }
        model            = std::make_unique<rodiv_model_qwen4exp>(rodiv_model_default_params());
        model->arch      = LLM_ARCH_QWEN4EXP;
        model->ple.n_head  = 1;
        model->ple.width   = uint32_t(k_width);
        model->ple.offsets = { 0 };
        model->ple.sizes   = { uint32_t(2 * k_rows_per_part) };
        std::vector<const char *> c = { paths[0].c_str(), paths[1].c_str() };
        if (rodiv_qwen4exp_set_ple_paths(model.get(), c.data(), 2) != 0) {
            fprintf(stderr, "mount failed: %s\n", rodiv_qwen4exp_ple_error());
        }
        std::mt19937 rng(7);
        for (int64_t i = 0; i < k_gather; ++i) {
            idx.push_back(int32_t(rng() % uint32_t(2 * k_rows_per_part)));
        }
    }
    ~Fixture() {
        model.reset();
        for (int fd : fds) {
            close(fd);
        }
        for (const std::string & p : paths) {
            remove(p.c_str());
        }
        rmdir(dir.c_str());
    }
};

Fixture & fixture() {
    static Fixture f;
    return f;
}

void BM_q4x_pread_anchor(benchmark::State & state) {
    Fixture &            f = fixture();
    std::vector<uint8_t> buf(size_t(k_width * k_gather));
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int64_t i = 0; i < k_gather; ++i) {
            const int64_t v = f.idx[size_t(i)], k = v / k_rows_per_part, r = v % k_rows_per_part;
            if (pread(f.fds[size_t(k)], buf.data() + i * k_width, size_t(k_width),
                      off_t(f.offsets[size_t(k)] + uint64_t(r * k_width))) != k_width) {
                state.SkipWithError("pread failed");
                return;
            }
        }
        f.anchor_ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations() * k_gather);
}

void BM_q4x_ple_gather(benchmark::State & state) {
    Fixture &          f = fixture();
    std::vector<float> out(size_t(k_width * k_gather));
    double             total = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        qwen4exp_ple_gather(f.model.get(), f.idx.data(), f.idx.size(), out.data());
        total += double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
        benchmark::DoNotOptimize(out.data());
    }
    const double per = total / double(state.iterations());
    state.counters["ratio"] = f.anchor_ns > 0.0 ? f.anchor_ns / per : 0.0;
    state.SetItemsProcessed(state.iterations() * k_gather);
}

} // namespace

BENCHMARK(BM_q4x_pread_anchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_q4x_ple_gather)->Unit(benchmark::kMillisecond);

RUNTIME_BENCHMARK_MAIN();
