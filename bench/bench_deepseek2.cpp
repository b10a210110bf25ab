// A generated DeepSeek-V2 model of about 0.5B active parameters (absorbed
// latent attention over the key-only cache, routed and shared experts, F16)
// against a dense ROdIV model that reads the same weight bytes per token,
// both decoded through the inference context on the CPU in the same run:
// 32 single-token steps after a 64-token prompt. Each iteration runs the
// ROdIV anchor and then DeepSeek-V2 on the same threads; the counters give
// both rates, their ratio (target at least 0.6), the bytes read per token
// of each, and the cache bytes per cell of the key-only cache beside those
// a per-head key/value cache of the same heads would take.
//
// Argument: threads (0: one per processor). The model files live in the benchmarks' cache folder and
// are written on first use.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_rodiv_model.h"
#include "bench_threads.h"

#include "rodiv-context.h"
#include "rodiv-memory.h"
#include "rodiv-model.h"
#include "rodiv.h"
#include "tiny_model.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int k_layers = 28;

// 28 layers of 1024: 16 heads of 128 + 64 key values and 128 values over a
// 512-value latent, a 512-rank query; one dense lead layer, then 4 experts
// of 1024 with 2 used and one shared expert.
gguf_test_files::TinyModel deepseek2() {
    return bench_latent_moe("deepseek2", k_layers, 4096);
}

// Per layer the DeepSeek-V2 model reads 7.0M weights of attention and 9.4M
// of experts (two routed and the shared one); 28 layers of 1024 with 16/4
// heads and a 4416-wide SwiGLU block read the same 16.4M.
gguf_test_files::TinyModel anchor() {
    gguf_test_files::TinyModel m = gguf_test_files::tiny_arch_row("rodiv");
    m.n_layer      = k_layers;
    m.n_embd       = 1024;
    m.n_head       = 16;
    m.n_head_kv    = 4;
    m.n_ff         = 4416;
    m.n_vocab      = 32000;
    m.type         = DADE_TYPE_F16;
    m.weight_scale = 0.05f;
    m.with_output  = true;
    return m;
}

using Loaded = BenchLoaded;

Loaded & loaded(const std::string & arch, int threads) {
    static std::map<std::pair<std::string, int>, std::unique_ptr<Loaded>> cache;
    auto & slot = cache[{ arch, threads }];
    if (!slot) {
        const std::string path = bench_model_file("bench_" + arch + "_0.5b_active_f16",
                                                  arch == "rodiv" ? anchor() : deepseek2());
        slot = bench_load(path, threads, arch.c_str());
    }
    return *slot;
}

// The weight bytes one token reads: every tensor but the token table, the
// routed experts at the share used.
double bytes_per_token(const rodiv_model * model) {
    const rodiv_hparams & hp    = model->hparams;
    double                bytes = 0;
    for (const auto & [name, t] : rodiv_internal_get_tensor_map(model)) {
        if (name == "token_embd.weight") {
            continue;
        }
        double b = double(dade_nbytes(t));
        if (name.find("_exps.") != std::string::npos) {
            b *= double(hp.n_expert_used(0)) / double(hp.n_expert);
        }
        bytes += b;
    }
    return bytes;
}

bool decode(rodiv_context * ctx, std::vector<rodiv_token> toks) {
    const bool ok = rodiv_decode(ctx, rodiv_batch_get_one(toks.data(), int32_t(toks.size()))) == 0;
    rodiv_synchronize(ctx);
    return ok;
}

// Seconds of 32 steps after a 64-token prompt.
double timed(Loaded & l, bool & ok) {
    rodiv_memory_clear(rodiv_get_memory(l.ctx), true);
    const std::vector<rodiv_token> t = bench_tokens(96);
    ok = decode(l.ctx, std::vector<rodiv_token>(t.begin(), t.begin() + 64)) && ok;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 64; i < 96; ++i) {
        ok = decode(l.ctx, { t[size_t(i)] }) && ok;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_deepseek2_tg32(benchmark::State & state) {
    const int threads = bench_threads_arg(state.range(0));
    Loaded &  base    = loaded("rodiv", threads);
    Loaded &  ds      = loaded("deepseek2", threads);
    double    s_base = 0, s_ds = 0;
    bool      ok = true;
    for (auto _ : state) {
        s_base += timed(base, ok);
        s_ds += timed(ds, ok);
    }
    if (!ok) {
        state.SkipWithError("decode failed");
        return;
    }
    const double n = double(state.iterations()) * 32;
    state.counters["rodiv_tok_per_s"]     = n / s_base;
    state.counters["deepseek2_tok_per_s"] = n / s_ds;
    state.counters["ratio"]               = s_base / s_ds;
    state.counters["bytes_ratio"]         = bytes_per_token(ds.model) / bytes_per_token(base.model);
    state.counters["active_params_M"]     = bytes_per_token(ds.model) / 2e6;

    // the cache: one latent row per cell and layer, against per-head keys
    // and values (f16 both)
    size_t kv_bytes = 0;
    for (const auto & [buft, b] : rodiv_get_memory(ds.ctx)->memory_breakdown()) {
        kv_bytes += b;
    }
    const rodiv_hparams & hp        = ds.model->hparams;
    const double          cells     = double(rodiv_n_ctx(ds.ctx));
    const double          per_head  = double(hp.n_layer()) * hp.n_head(0) *
                                      (hp.n_embd_head_k_mla() + hp.n_embd_head_v_mla()) * 2.0;
    state.counters["kv_bytes_per_cell"]          = double(kv_bytes) / cells;
    state.counters["per_head_kv_bytes_per_cell"] = per_head;
}

} // namespace

BENCHMARK(BM_deepseek2_tg32)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

RUNTIME_BENCHMARK_MAIN();
