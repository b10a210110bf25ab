// A generated Gemma 4 model of about 0.5B parameters (F16) whose last 12 of
// 24 layers read the caches of layers 10 and 11, decoded through the
// inference context on the CPU. pp512: a 512-token prompt with one output,
// pruned (the last 12 layers run on the output row alone) against the same
// model with pruning switched off (the input of layer 12 captured), in the
// same run; the counters give both times, their ratio and the bound
// kv_from_start / n_layer + 0.15 it should stay under. tg32: 32 single-token
// steps against a ROdIV model of about the same weight bytes (target at
// least 0.8). The model has no per-layer inputs: their table would be
// cold rows read per token, measured apart.
//
// Argument: threads (0: one per processor). The model files live in the benchmarks' cache folder and
// are written on first use.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_rodiv_model.h"
#include "bench_threads.h"

#include "rodiv.h"
#include "tiny_model.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int k_layers  = 24;
constexpr int k_kv_from = 12;

gguf_test_files::TinyModel shape(const std::string & arch) {
    gguf_test_files::TinyModel m = gguf_test_files::tiny_arch_row(arch);
    m.n_layer      = k_layers;
    m.n_embd       = 1024;
    m.n_head       = 8;
    m.n_head_kv    = 2;
    m.n_ff         = 2816;
    m.n_vocab      = 32000;
    m.type         = DADE_TYPE_F16;
    m.weight_scale = 0.05f;
    m.with_output  = true;
    m.rope_freqs   = arch == "gemma4";  // the full layers' shared table
    if (arch == "gemma4") {
        // window layers but every sixth (so layers 10 and 11 are one of each)
        m.n_embd_head     = 128;
        m.n_embd_head_swa = 128;
        m.n_swa           = 512;
        m.n_per_layer     = 0;
        m.n_shared_kv     = k_layers - k_kv_from;
        m.no_v_layers     = {};
        m.swa_pattern.assign(k_layers, 1);
        for (int il = 5; il < k_layers; il += 6) {
            m.swa_pattern[size_t(il)] = 0;
        }
    }
    return m;
}

std::string model_path(const std::string & arch) {
    return bench_model_file("bench_" + arch + "_g4_0.5b_f16", shape(arch));
}

BenchLoaded & loaded(const std::string & arch, int threads) {
    return bench_loaded(model_path(arch), threads, arch.c_str());
}

// A second context over the loaded gemma4 model with pruning off.
rodiv_context * unpruned(BenchLoaded & g, int threads) {
    static std::map<int, rodiv_context *> ctxs;
    rodiv_context *& c = ctxs[threads];
    if (c == nullptr) {
        c = rodiv_init_from_model(g.model, bench_ctx_params(threads));
        if (c != nullptr) {
            rodiv_set_embeddings_layer_inp(c, k_kv_from, true);
        }
    }
    return c;
}

double prompt_seconds(rodiv_context * ctx, bool & ok) {
    rodiv_memory_clear(rodiv_get_memory(ctx), true);
    const std::vector<rodiv_token> t  = bench_tokens(512);
    const auto                     t0 = std::chrono::steady_clock::now();
    ok = bench_decode(ctx, t) && ok;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_gemma4_pp512_pruned(benchmark::State & state) {
    const int       threads = bench_threads_arg(state.range(0));
    BenchLoaded &   g       = loaded("gemma4", threads);
    rodiv_context * whole   = unpruned(g, threads);
    if (whole == nullptr) {
        state.SkipWithError("no unpruned context");
        return;
    }
    double s_pruned = 0, s_whole = 0;
    bool   ok       = true;
    for (auto _ : state) {
        s_whole += prompt_seconds(whole, ok);
        s_pruned += prompt_seconds(g.ctx, ok);
    }
    if (!ok) {
        state.SkipWithError("decode failed");
        return;
    }
    const double n                     = double(state.iterations());
    state.counters["pruned_ms"]        = 1e3 * s_pruned / n;
    state.counters["unpruned_ms"]      = 1e3 * s_whole / n;
    state.counters["ratio"]            = s_pruned / s_whole;
    state.counters["bound"]            = double(k_kv_from) / k_layers + 0.15;
}

void BM_gemma4_tg32(benchmark::State & state) {
    const int threads = bench_threads_arg(state.range(0));
    bench_decode_pair(state, false, loaded("rodiv", threads), "rodiv", loaded("gemma4", threads), "gemma4");
}

} // namespace

BENCHMARK(BM_gemma4_pp512_pruned)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_gemma4_tg32)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

RUNTIME_BENCHMARK_MAIN();
