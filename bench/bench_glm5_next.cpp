// GLM-5-next's and Granite-hybrid's decode against a ROdIV decoder of about
// the same weight bytes per token, decoded through the inference context on
// the CPU in the same run. GLM-5-next: a generated model of 4 layers of 1024
// over four hyper-connection streams (KDA layers 0 and 2 of 32 heads of 32,
// DSA layers 1 and 3 of 32 latent heads, the pooled-key indexer of 8 heads
// of 64 over pools of 4 keeping 16 pools and the tail; a dense first layer
// of 3072, then 4 experts of 1024 with 2 used and a shared one); Granite-
// hybrid: 4 layers of 1024, Mamba-2 at 0 and 2 (inner 2048, state 16),
// attention at 1 and 3; the anchor: ROdIV's 4 layers of 1024 with a
// feed-forward width of 3072. All F16 with a 32000-token head. The caches
// are first filled to the given cell count through the memory alone, then
// 16 single-token steps are timed, each iteration running the anchor and
// then the model on the same threads. Counters: both rates and their ratio
// (targets: GLM-5-next at least 0.6, Granite-hybrid at least 0.8), the
// weight bytes a token reads in each model (routed experts by the share
// used), and for GLM-5-next the shares of a step taken by the KDA
// recurrence (nodes "kda_*") and the pooled-key scoring and selection
// (nodes "indexer_*"), from an untimed pass timing every node.
// BM_glm5_next_fused_selection times the same steps with the fused
// selection mask on and off at 32k cells.
//
// Arguments: cells, threads (0: one per processor). The model files live in
// the benchmarks' cache folder and are written on first use.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_cells.h"
#include "bench_rodiv_model.h"
#include "bench_threads.h"

#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv.h"
#include "tiny_model.h"

#include "dade.h"

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr int k_steps = 16;

gguf_test_files::TinyModel shaped(const std::string & arch) {
    if (arch == "rodiv") {
        gguf_test_files::TinyModel m = bench_decoder_1024("rodiv", 4);
        m.n_ff                       = 3072;
        return m;
    }
    gguf_test_files::TinyModel m = bench_decoder_1024(arch, 4);
    m.n_nextn                    = 0;
    m.n_ff                       = 3072;
    if (arch == "glm5-next") {
        m.n_head            = 32;
        m.n_head_kv         = 1;
        m.n_embd_head       = 32;
        m.n_lora_q          = 512;
        m.n_ff_exp          = 1024;
        m.indexer_n_head    = 8;
        m.indexer_head_size = 64;
        m.indexer_top_k     = 64;
    }
    return m;
}

std::string file_of(const std::string & arch) { return "bench_" + arch + "_glm5_shaped_4l_f16"; }

std::unique_ptr<BenchLoaded> open(const std::string & arch, int cells, int threads, BenchNodeClock * clock) {
    // swa_full off: window caches of their own size
    return bench_load_filled(bench_model_file(file_of(arch), shaped(arch)), arch.c_str(), cells, threads, false, clock);
}

// The weight bytes a token reads: every tensor but the token table (one
// row), routed experts by the share a token uses.
double bytes_per_token(const rodiv_model * model) {
    const rodiv_hparams & hp    = model->hparams;
    const double          share = hp.n_expert ? double(hp.n_expert_used(0)) / double(hp.n_expert) : 1.0;
    double                n     = 0;
    for (const auto & [name, t] : rodiv_internal_get_tensor_map(model)) {
        if (name.rfind("token_embd", 0) == 0) {
            continue;
        }
        n += double(dade_nbytes(t)) * (name.find("_exps") != std::string::npos ? share : 1.0);
    }
    return n;
}

// Seconds of every node, summed for the KDA recurrence, the indexer and all.
struct NodeTimes {
    BenchNodeClock clock;
    double         kda = 0, indexer = 0, all = 0;
    NodeTimes() {
        clock.add = [this](const dade_tensor * t, double s) {
            all += s;
            kda += strncmp(t->name, "kda_", 4) == 0 ? s : 0.0;
            indexer += strncmp(t->name, "indexer_", 8) == 0 ? s : 0.0;
        };
    }
    // the steps of r (whose context this clock times) from cells on
    bool probe(std::unique_ptr<BenchLoaded> r, int cells) {
        bool ok    = true;
        int  pos   = cells;
        clock.last = std::chrono::steady_clock::now();
        bench_timed_steps(r->ctx, pos, k_steps, ok);
        return ok;
    }
    double share(double s) const { return all > 0 ? s / all : 0.0; }
};

void decode_against_anchor(benchmark::State & state, const std::string & arch) {
    const int cells   = int(state.range(0));
    const int threads = bench_threads_arg(state.range(1));
    std::unique_ptr<BenchLoaded> base  = open("rodiv", cells, threads, nullptr);
    std::unique_ptr<BenchLoaded> model = open(arch, cells, threads, nullptr);
    double s_base = 0, s_model = 0;
    bool   ok     = true;
    int    pos_base = cells, pos_model = cells;
    for (auto _ : state) {
        s_base += bench_timed_steps(base->ctx, pos_base, k_steps, ok);
        s_model += bench_timed_steps(model->ctx, pos_model, k_steps, ok);
    }
    const double b_base = bytes_per_token(base->model), b_model = bytes_per_token(model->model);
    model.reset();
    base.reset();
    NodeTimes nt;
    if (arch == "glm5-next") {
        ok = nt.probe(open(arch, cells, threads, &nt.clock), cells) && ok;
        state.counters["kda_share"]     = nt.share(nt.kda);
        state.counters["indexer_share"] = nt.share(nt.indexer);
    }
    if (ok) {
        const double n                         = double(state.iterations()) * k_steps;
        state.counters["rodiv_tok_per_s"]      = n / s_base;
        state.counters[arch + "_tok_per_s"]    = n / s_model;
        state.counters["ratio"]                = s_base / s_model;
        state.counters["rodiv_MB_per_token"]   = b_base / 1e6;
        state.counters[arch + "_MB_per_token"] = b_model / 1e6;
    } else {
        state.SkipWithError("decode failed");
    }
}

void BM_glm5_next_decode(benchmark::State & state) { decode_against_anchor(state, "glm5-next"); }
void BM_granitehybrid_decode(benchmark::State & state) { decode_against_anchor(state, "granitehybrid"); }

void BM_glm5_next_fused_selection(benchmark::State & state) {
    const int                    cells   = int(state.range(0));
    const int                    threads = bench_threads_arg(state.range(1));
    std::unique_ptr<BenchLoaded> r       = open("glm5-next", cells, threads, nullptr);
    rodiv_context &              c       = *r->ctx;
    const bool                   can     = c.cparams.fused_top_k_mask;
    double                       s_fused = 0, s_plain = 0;
    bool                         ok      = true;
    int                          pos     = cells;
    for (auto _ : state) {
        for (bool fused : { true, false }) {
            c.cparams.fused_top_k_mask = fused && can;
            (fused ? s_fused : s_plain) += bench_timed_steps(r->ctx, pos, k_steps, ok);
        }
    }
    c.cparams.fused_top_k_mask = can;
    if (!ok || !can) {
        state.SkipWithError(ok ? "the fused selection mask is not available" : "decode failed");
        return;
    }
    const double n = double(state.iterations()) * k_steps;
    state.counters["fused_tok_per_s"] = n / s_fused;
    state.counters["plain_tok_per_s"] = n / s_plain;
    state.counters["fused_speedup"]   = s_plain / s_fused;
}

}  // namespace

BENCHMARK(BM_glm5_next_decode)->Args({ 4096, 0 })->Args({ 32768, 0 })->Args({ 4096, 4 })->Args({ 32768, 4 })
    ->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_glm5_next_fused_selection)->Args({ 32768, 0 })->Args({ 32768, 4 })->Iterations(3)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_granitehybrid_decode)->Args({ 4096, 0 })->Args({ 4096, 4 })->Iterations(3)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

RUNTIME_BENCHMARK_MAIN();
