// Loading a generated 32-block model of about 1 GiB from a warm page cache.
//
// Mapped loads bind the weights to the file mapping without copying, so
// their time should hardly grow with the file: the 2 GiB load is the anchor
// of the 1 GiB one (target under 1.2x). A load that reads the file into
// allocated buffers ("none") is set beside a plain sequential read of the
// same file into fresh memory (target at least 70% of its rate). Validating
// every weight on all threads is set beside the machine's read bandwidth
// over the same bytes.
//
// Saving a loaded 1 GB F16 model (rodiv_model_save_to_file: the metadata,
// every tensor, one fsync and a rename) is set beside writing the same bytes
// with one write and one fsync (target at least 0.8x of its rate). The
// feed-forward width sets the size: BENCH_SAVE_FF (default 4096, about
// 1 GB) makes CI's run smaller.
//
// The model files live in the benchmarks' cache folder and are written on first use.

#include <benchmark/benchmark.h>

#include "bench_files.h"
#include "bench_main.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "bench_rodiv_model.h"
#include "bench_threads.h"
#include "tiny_model.h"
#include "rodiv.h"
#include "models/rodiv.h"

namespace {

// 32 blocks; the feed-forward width sets the size.
std::string model_path(int n_ff) {
    gguf_test_files::TinyModel m;
    m.n_layer   = 32;
    m.n_embd    = 1024;
    m.n_head    = 8;
    m.n_head_kv = 8;
    m.n_ff      = n_ff;
    m.n_vocab   = 1024;
    return bench_model_file("bench_model_load_" + std::to_string(n_ff), m);
}

const int k_ff_1g = 1408;  // about 1 GiB
const int k_ff_2g = 4240;  // about 2 GiB

size_t file_size(const std::string & path) {
    struct stat st;
    stat(path.c_str(), &st);
    return size_t(st.st_size);
}

void warm(const std::string & path) {
    std::vector<char> buf(size_t(64) << 20);
    FILE * f = fopen(path.c_str(), "rb");
    while (fread(buf.data(), 1, buf.size(), f) == buf.size()) {
    }
    fclose(f);
}

rodiv_model_params params(rodiv_load_mode mode, bool check) {
    rodiv_model_params p = rodiv_model_default_params();
    p.split_mode        = RODIV_SPLIT_MODE_NONE;
    p.main_gpu          = -1;
    p.load_mode         = mode;
    p.check_tensors     = check;
    p.progress_callback = [](float, void *) { return true; };
    return p;
}

void load(benchmark::State & state, int n_ff, rodiv_load_mode mode, bool check) {
    rodiv_backend_init();
    const std::string path = model_path(n_ff);
    warm(path);
    rodiv_log_set(bench_quiet, nullptr);
    for (auto _ : state) {
        rodiv_model * m = rodiv_model_load_from_file(path.c_str(), params(mode, check));
        if (!m) {
            state.SkipWithError("load failed");
            break;
        }
        rodiv_model_free(m);
    }
    rodiv_log_set(nullptr, nullptr);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file_size(path)));
}

void BM_LoadMapped_1GiB(benchmark::State & s) { load(s, k_ff_1g, RODIV_LOAD_MODE_MMAP, false); }
void BM_LoadMapped_2GiB(benchmark::State & s) { load(s, k_ff_2g, RODIV_LOAD_MODE_MMAP, false); }
void BM_LoadNone_1GiB(benchmark::State & s) { load(s, k_ff_1g, RODIV_LOAD_MODE_NONE, false); }
void BM_CheckTensors_1GiB(benchmark::State & s) { load(s, k_ff_1g, RODIV_LOAD_MODE_MMAP, true); }

// Anchor of "none": the whole file read in order into fresh memory.
void BM_SequentialRead_1GiB(benchmark::State & state) {
    const std::string path = model_path(k_ff_1g);
    warm(path);
    const size_t n = file_size(path);
    for (auto _ : state) {
        char * buf = static_cast<char *>(malloc(n));
        FILE * f = fopen(path.c_str(), "rb");
        size_t got = 0;
        while (got < n) {
            const size_t r = fread(buf + got, 1, std::min(n - got, size_t(64) << 20), f);
            if (r == 0) {
                break;
            }
            got += r;
        }
        fclose(f);
        benchmark::DoNotOptimize(buf[n / 2]);
        free(buf);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

// Anchor of validation: reading 1 GiB of resident memory on all threads.
void BM_ReadBandwidth_1GiB(benchmark::State & state) {
    const size_t n = file_size(model_path(k_ff_1g)) / sizeof(uint64_t);
    std::vector<uint64_t> data(n, 1);
    const unsigned n_threads = (unsigned) bench_all_threads();
    for (auto _ : state) {
        std::vector<uint64_t> sums(n_threads);
        std::vector<std::thread> ts;
        for (unsigned t = 0; t < n_threads; ++t) {
            ts.emplace_back([&, t] {
                uint64_t s = 0;
                for (size_t i = n * t / n_threads; i < n * (t + 1) / n_threads; ++i) {
                    s += data[i];
                }
                sums[t] = s;
            });
        }
        for (auto & th : ts) {
            th.join();
        }
        benchmark::DoNotOptimize(sums.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n * sizeof(uint64_t)));
}

// The F16 model the save benchmarks write: 32 blocks of 1024.
std::string save_model_path() {
    const char * env = getenv("BENCH_SAVE_FF");
    gguf_test_files::TinyModel m;
    m.n_layer   = 32;
    m.n_embd    = 1024;
    m.n_head    = 8;
    m.n_head_kv = 8;
    m.n_ff      = env ? atoi(env) : 4096;
    m.n_vocab   = 1024;
    m.type      = DADE_TYPE_F16;
    return bench_model_file("bench_model_save_" + std::to_string(m.n_ff), m);
}

void BM_SaveF16_1GB(benchmark::State & state) {
    rodiv_backend_init();
    const std::string path = save_model_path();
    warm(path);
    rodiv_log_set(bench_quiet, nullptr);
    rodiv_model * m = rodiv_model_load_from_file(path.c_str(), params(RODIV_LOAD_MODE_MMAP, false));
    if (!m) {
        state.SkipWithError("load failed");
        return;
    }
    const std::string out = bench_scratch_dir() + "/saved.gguf";
    for (auto _ : state) {
        if (!rodiv_model_save_to_file(m, out.c_str())) {
            state.SkipWithError("save failed");
            break;
        }
    }
    rodiv_model_free(m);
    rodiv_log_set(nullptr, nullptr);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file_size(out)));
    unlink(out.c_str());
}

// Anchor of the save: the file's bytes, already in memory, written to a
// fresh file with write calls and one fsync.
void BM_WriteFsync_1GB(benchmark::State & state) {
    const std::string path = save_model_path();
    const size_t      n    = file_size(path);
    std::vector<char> bytes(n);
    FILE * f = fopen(path.c_str(), "rb");
    const size_t got = fread(bytes.data(), 1, n, f);
    fclose(f);
    const std::string out = bench_scratch_dir() + "/written.gguf";
    for (auto _ : state) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        size_t    done = 0;
        while (fd >= 0 && done < got) {
            const ssize_t w = write(fd, bytes.data() + done, got - done);
            if (w <= 0) {
                break;
            }
            done += size_t(w);
        }
        if (fd < 0 || done != got || fsync(fd) != 0) {
            state.SkipWithError("write failed");
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(got));
    unlink(out.c_str());
}

} // namespace

BENCHMARK(BM_SaveF16_1GB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteFsync_1GB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadMapped_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadMapped_2GiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadNone_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SequentialRead_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckTensors_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadBandwidth_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime();

RUNTIME_BENCHMARK_MAIN();
