// DeepSeek-V3.2's sparse decode against DeepSeek-V2 of the same weights:
// a generated model of 4 layers of 1024 (16 heads over a 512-value latent
// with a 64-value rotary part, an indexer of 64 heads of 128 keeping 2048
// cells) and the same file written without its indexer, decoded through the
// inference context on the CPU in the same run. The caches are first filled
// to the given cell count through the memory alone (the cells' contents do
// not change the work a step does), then 16 single-token steps are timed,
// each iteration running DeepSeek-V2 and then DeepSeek-V3.2 on the same
// threads. Counters: both rates, their ratio (the sparse form must not be
// slower at 32k cells) and the indexer's share of a sparse step (with the
// shares of its scores and of the top-k selection), the shares of the top-k
// mask and of the attention, and the attention's share of a dense step,
// measured in untimed passes that time every node of the graph.
//
// Arguments: cells, threads (0: one per processor). The model files live in
// the benchmarks' cache folder and are written on first use. The kernels run the forms this
// processor picks (the AVX-512 forms where it has them, the indexer's
// scores among them); --avx2 holds every kernel that has a wider form to its
// AVX2 form (dade_cpu_limit_to_avx2).

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_cells.h"
#include "bench_rodiv_model.h"
#include "bench_threads.h"

#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv.h"
#include "tiny_model.h"

#include "dade-cpu.h"

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int k_steps = 16;

gguf_test_files::TinyModel shaped(const std::string & arch) {
    gguf_test_files::TinyModel m = bench_latent_moe(arch, 4, 2048);
    m.gating_func                = 1;
    if (arch == "deepseek32") {
        m.indexer_n_head    = 64;
        m.indexer_head_size = 128;
        m.indexer_top_k     = 2048;
    }
    return m;
}

using Run = BenchLoaded;

// The seconds of every node (BenchNodeClock), summed for the indexer's
// nodes, the top-k mask, the attention and all.
struct NodeTimes {
    BenchNodeClock clock;
    double         indexer = 0, score = 0, select = 0, mask = 0, attn = 0, all = 0;

    NodeTimes() {
        clock.add = [this](const dade_tensor * t, double s) {
            all += s;
            const char * name = t->name;
            if (strncmp(name, "indexer", 7) == 0 || strncmp(name, "top_k", 5) == 0) {
                indexer += s;
            }
            if (strncmp(name, "indexer_score", 13) == 0) {
                score += s;
            }
            if (strncmp(name, "top_k", 5) == 0) {
                select += s;
            }
            if (t->op == DADE_OP_TOP_K_MASK) {
                mask += s;
            }
            if (t->op == DADE_OP_FLASH_ATTN_EXT) {
                attn += s;
            }
        };
    }
};

std::unique_ptr<Run> open(const std::string & arch, int cells, int threads, NodeTimes * times) {
    return bench_load_filled(bench_model_file("bench_" + arch + "_shaped_4l_f16", shaped(arch)),
                             arch.c_str(), cells, threads, bench_ctx_params(threads).swa_full,
                             times ? &times->clock : nullptr);
}

void BM_deepseek32_decode(benchmark::State & state) {
    const int cells   = int(state.range(0));
    const int threads = bench_threads_arg(state.range(1));
    static std::map<std::pair<int, int>, std::pair<std::unique_ptr<Run>, std::unique_ptr<Run>>> cache;
    auto & slot = cache[{ cells, threads }];
    if (!slot.first) {
        slot.first  = open("deepseek2", cells, threads, nullptr);
        slot.second = open("deepseek32", cells, threads, nullptr);
    }
    double s_dense = 0, s_sparse = 0;
    bool   ok      = true;
    int pos_dense = cells, pos_sparse = cells;
    for (auto _ : state) {
        s_dense += bench_timed_steps(slot.first->ctx, pos_dense, k_steps, ok);
        s_sparse += bench_timed_steps(slot.second->ctx, pos_sparse, k_steps, ok);
    }
    // the indexer's share, from a context whose every node is timed; the
    // attention's share of both models beside it
    NodeTimes nt, nt_dense;
    for (NodeTimes * p : { &nt, &nt_dense }) {
        std::unique_ptr<Run> probe = open(p == &nt ? "deepseek32" : "deepseek2", cells, threads, p);
        p->clock.last              = std::chrono::steady_clock::now();
        int pos = cells;
        bench_timed_steps(probe->ctx, pos, k_steps, ok);
    }
    if (!ok) {
        state.SkipWithError("decode failed");
        return;
    }
    const double n = double(state.iterations()) * k_steps;
    state.counters["deepseek2_tok_per_s"]  = n / s_dense;
    state.counters["deepseek32_tok_per_s"] = n / s_sparse;
    state.counters["ratio"]                = s_dense / s_sparse;
    state.counters["indexer_share"]        = nt.all > 0 ? nt.indexer / nt.all : 0.0;
    state.counters["score_share"]          = nt.all > 0 ? nt.score / nt.all : 0.0;
    state.counters["top_k_share"]          = nt.all > 0 ? nt.select / nt.all : 0.0;
    state.counters["top_k_mask_share"]     = nt.all > 0 ? nt.mask / nt.all : 0.0;
    state.counters["attn_share"]           = nt.all > 0 ? nt.attn / nt.all : 0.0;
    state.counters["deepseek2_attn_share"] = nt_dense.all > 0 ? nt_dense.attn / nt_dense.all : 0.0;
    // milliseconds per step of each node kind, sparse and dense
    const double steps                     = k_steps;
    state.counters["score_ms"]             = nt.score * 1e3 / steps;
    state.counters["attn_ms"]              = nt.attn * 1e3 / steps;
    state.counters["deepseek2_attn_ms"]    = nt_dense.attn * 1e3 / steps;
    state.counters["step_ms"]              = nt.all * 1e3 / steps;
    state.counters["deepseek2_step_ms"]    = nt_dense.all * 1e3 / steps;
}

} // namespace

BENCHMARK(BM_deepseek32_decode)
    ->Args({ 4096, 0 })
    ->Args({ 32768, 0 })
    ->Args({ 4096, 2 })
    ->Args({ 32768, 2 })
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char ** argv) {
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--avx2") == 0) {
            dade_cpu_limit_to_avx2(true);
        } else {
            args.push_back(argv[i]);
        }
    }
    int n = int(args.size());
    if (!bench_initialize(&n, args.data())) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
