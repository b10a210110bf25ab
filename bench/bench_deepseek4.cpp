// DeepSeek-V4's decode against a ROdIV decoder of the same weight bytes per
// token: a generated DeepSeek-V4 model of 4 layers of 1024 (ratios {0, 4,
// 128, 4}, 16 heads of 128 values rotated in their last 64, a 128-token
// window, an indexer of 8 heads of 64 keeping 512 rows, 4 experts of 1024
// with 2 used and a shared one; about 12.0M weights a token reads per layer)
// and a ROdIV decoder of 4 layers of 1024 whose feed-forward width of 3072
// makes its layers read as many (12.1M), both F16 with a 32000-token head,
// decoded through the inference context on the CPU in the same run. The
// caches are first filled to the given cell count through the memory alone,
// then 16 single-token steps are timed, each iteration running ROdIV and
// then DeepSeek-V4 on the same threads. Counters: both rates and their
// ratio (a target of at least 0.6), the shares of a DeepSeek-V4 step taken
// by the compressors (new rows, pooling, copies: nodes "*_state_*") and by
// the lightning indexer (nodes "lid_*"), from an untimed pass timing every
// node. BM_deepseek4_fused_hc times the same steps with the fused
// hyper-connection operators on and off. Besides one thread per processor
// the decode runs on 4 and 8: DeepSeek-V4's step has several times the
// anchor's nodes, each ended by a barrier, so on a machine other jobs share
// a thread descheduled inside a node stalls it far more often than the
// anchor (on such a machine the all-threads ratio measured 0.43-0.69, the
// 4-thread one 0.95-1.06, with the experts' products reading as fast per
// byte as the anchor's).
//
// BM_deepseek41_decode does the same for DeepSeek-V4.1 (the kit row's six
// layers, ratios {0, 1, 1, 2, 2, 2}, shaped like the DeepSeek-V4 model, with
// its Engram layers 1 and 4) against a ROdIV decoder of six such layers, at
// 4k and 32k cells, on the path RODIV_DSV41_SPARSE picks for the process
// (counter "sparse"): run the program once with the switch unset (the fast
// path) and once with RODIV_DSV41_SPARSE=0 (the general path) and compare
// the rates. Further counters: the shares of a step taken by the indexer
// ("idx_*"), the candidate scoring ("cand_*") and the Engram gather
// ("engram_rows*"), and the compute buffer's bytes, in which the indexer's
// chunk buffers live.
//
// Arguments: cells, threads (0: one per processor). The model files live in
// the benchmarks' cache folder and are written on first use.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_cells.h"
#include "bench_rodiv_model.h"
#include "bench_threads.h"

#include "models/deepseek41.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv.h"
#include "tiny_model.h"

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr int k_steps = 16;

gguf_test_files::TinyModel shaped(const std::string & arch) {
    if (arch == "rodiv" || arch == "rodiv6") {
        gguf_test_files::TinyModel m = bench_decoder_1024("rodiv", arch == "rodiv6" ? 6 : 4);
        m.n_ff                       = 3072;
        return m;
    }
    gguf_test_files::TinyModel m = gguf_test_files::tiny_arch_row(arch);
    m.n_layer           = arch == "deepseek41" ? 6 : 4;
    m.n_nextn           = 0;
    m.n_embd            = 1024;
    m.n_head            = 16;
    m.n_embd_head       = 128;
    m.n_rot             = 64;
    m.n_lora_q          = 512;
    m.n_ff_exp          = 1024;
    m.n_swa             = 128;
    m.indexer_n_head    = 8;
    m.indexer_head_size = 64;
    m.indexer_top_k     = 512;
    m.n_vocab           = 32000;
    m.type              = DADE_TYPE_F16;
    m.weight_scale      = 0.05f;
    return m;
}

using Run = BenchLoaded;

// The seconds of every node, summed for the compressors, the indexer and all.
struct NodeTimes {
    BenchNodeClock clock;
    double         comp = 0, indexer = 0, all = 0, cand = 0, engram = 0;

    NodeTimes() {
        clock.add = [this](const dade_tensor * t, double s) {
            all += s;
            const char * name = t->name;
            indexer += strncmp(name, "idx_", 4) == 0 ? s : 0.0;
            cand += strncmp(name, "cand_", 5) == 0 ? s : 0.0;
            engram += strncmp(name, "engram_rows", 11) == 0 ? s : 0.0;
            if (strstr(name, "_state_") != nullptr) {
                comp += s;
            }
            if (strncmp(name, "lid_", 4) == 0 && strstr(name, "_state_") == nullptr) {
                indexer += s;
            }
        };
    }
};

std::unique_ptr<Run> open(const std::string & arch, int cells, int threads, NodeTimes * times) {
    // swa_full off: the raw window's cache of its own size
    return bench_load_filled(bench_model_file("bench_" + arch + "_dsv4_shaped_4l_f16", shaped(arch)),
                             arch.c_str(), cells, threads, false, times ? &times->clock : nullptr);
}

void BM_deepseek4_decode(benchmark::State & state) {
    const int cells   = int(state.range(0));
    const int threads = bench_threads_arg(state.range(1));
    static std::map<std::pair<int, int>, std::pair<std::unique_ptr<Run>, std::unique_ptr<Run>>> cache;
    auto & slot = cache[{ cells, threads }];
    if (!slot.first) {
        slot.first  = open("rodiv", cells, threads, nullptr);
        slot.second = open("deepseek4", cells, threads, nullptr);
    }
    double s_base = 0, s_dsv4 = 0;
    bool   ok     = true;
    int    pos_base = cells, pos_dsv4 = cells;
    for (auto _ : state) {
        s_base += bench_timed_steps(slot.first->ctx, pos_base, k_steps, ok);
        s_dsv4 += bench_timed_steps(slot.second->ctx, pos_dsv4, k_steps, ok);
    }
    NodeTimes            nt;
    std::unique_ptr<Run> probe = open("deepseek4", cells, threads, &nt);
    nt.clock.last              = std::chrono::steady_clock::now();
    int pos                    = cells;
    bench_timed_steps(probe->ctx, pos, k_steps, ok);
    if (!ok) {
        state.SkipWithError("decode failed");
        return;
    }
    const double n = double(state.iterations()) * k_steps;
    state.counters["rodiv_tok_per_s"]     = n / s_base;
    state.counters["deepseek4_tok_per_s"] = n / s_dsv4;
    state.counters["ratio"]               = s_base / s_dsv4;
    state.counters["compressor_share"]    = nt.all > 0 ? nt.comp / nt.all : 0.0;
    state.counters["indexer_share"]       = nt.all > 0 ? nt.indexer / nt.all : 0.0;
    state.counters["step_ms"]             = nt.all * 1e3 / k_steps;
}

void BM_deepseek4_fused_hc(benchmark::State & state) {
    const int cells   = int(state.range(0));
    const int threads = bench_threads_arg(state.range(1));
    static std::map<std::pair<int, int>, std::unique_ptr<Run>> cache;
    auto & r = cache[{ cells, threads }];
    if (!r) {
        r = open("deepseek4", cells, threads, nullptr);
    }
    rodiv_context & c = *r->ctx;
    double s_fused = 0, s_plain = 0;
    bool   ok      = true;
    int    pos     = cells;
    for (auto _ : state) {
        for (bool fused : { true, false }) {
            c.cparams.fused_dsv4_hc_pre = c.cparams.fused_dsv4_hc_comb = c.cparams.fused_dsv4_hc_post = fused;
            (fused ? s_fused : s_plain) += bench_timed_steps(r->ctx, pos, k_steps, ok);
        }
    }
    c.cparams.fused_dsv4_hc_pre = c.cparams.fused_dsv4_hc_comb = c.cparams.fused_dsv4_hc_post = true;
    if (!ok) {
        state.SkipWithError("decode failed");
        return;
    }
    const double n = double(state.iterations()) * k_steps;
    state.counters["fused_tok_per_s"] = n / s_fused;
    state.counters["plain_tok_per_s"] = n / s_plain;
    state.counters["fused_speedup"]   = s_plain / s_fused;
}

void BM_deepseek41_decode(benchmark::State & state) {
    const int cells   = int(state.range(0));
    const int threads = bench_threads_arg(state.range(1));
    std::unique_ptr<Run> base = open("rodiv6", cells, threads, nullptr);
    std::unique_ptr<Run> v41  = open("deepseek41", cells, threads, nullptr);
    double s_base = 0, s_v41 = 0;
    bool   ok     = true;
    int    pos_base = cells, pos_v41 = cells;
    for (auto _ : state) {
        s_base += bench_timed_steps(base->ctx, pos_base, k_steps, ok);
        s_v41 += bench_timed_steps(v41->ctx, pos_v41, k_steps, ok);
    }
    dade_backend_sched_t sched  = v41->ctx->get_sched();
    const double         buf_mb = double(dade_backend_sched_get_buffer_size(
                                      sched, dade_backend_sched_get_backend(sched, 0))) / (1024.0 * 1024.0);
    v41.reset();
    base.reset();
    NodeTimes            nt;
    std::unique_ptr<Run> probe = open("deepseek41", cells, threads, &nt);
    nt.clock.last              = std::chrono::steady_clock::now();
    int pos                    = cells;
    bench_timed_steps(probe->ctx, pos, k_steps, ok);
    if (!ok) {
        state.SkipWithError("decode failed");
        return;
    }
    const double n = double(state.iterations()) * k_steps;
    state.counters["sparse"]               = dsv41_sparse_enabled() ? 1 : 0;
    state.counters["rodiv_tok_per_s"]      = n / s_base;
    state.counters["deepseek41_tok_per_s"] = n / s_v41;
    state.counters["ratio"]                = s_base / s_v41;
    state.counters["indexer_share"]        = nt.all > 0 ? nt.indexer / nt.all : 0.0;
    state.counters["candidate_share"]      = nt.all > 0 ? nt.cand / nt.all : 0.0;
    state.counters["engram_share"]         = nt.all > 0 ? nt.engram / nt.all : 0.0;
    state.counters["compute_buffer_MiB"]   = buf_mb;
    state.counters["step_ms"]              = nt.all * 1e3 / k_steps;
}

} // namespace

BENCHMARK(BM_deepseek41_decode)->Args({ 4096, 0 })->Args({ 32768, 0 })->Iterations(3)->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_deepseek4_decode)->Args({ 4096, 0 })->Args({ 4096, 4 })->Args({ 4096, 8 })->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_deepseek4_fused_hc)->Args({ 4096, 0 })->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

RUNTIME_BENCHMARK_MAIN();
