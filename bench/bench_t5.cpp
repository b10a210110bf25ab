// A generated T5 of 1024 wide (24 encoder layers of 16 heads, as T5 has
// them, without KV grouping, half of them with gated GELU blocks of 2816
// and half with ReLU blocks, one decoder layer) encoding a 512-token prompt
// through rodiv_encode, against a ROdIV prompt pass of 512 tokens over 21
// layers of the same width and heads (16 query and 16 KV heads, SwiGLU
// blocks of 2816), whose layers hold about the same weight bytes as the T5
// encoder's, in F16 on the CPU in the same run. Target: the T5 encode at
// least 0.7 of the anchor's rate ("ratio"). The counters give both rates,
// their ratio and the ratio of the encoder's layer bytes to the anchor's.
// (Against an anchor of 4 KV heads, whose attention shares each key and
// value head among four query heads, the ratio reads some 0.1 lower: T5's
// heads have no such sharing.)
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

constexpr int k_layers = 24, k_anchor_layers = 21, k_ff = 2816, k_prompt = 512;

gguf_test_files::TinyModel t5_shape() {
    gguf_test_files::TinyModel m = bench_decoder_1024("t5", k_layers);
    m.vocab                      = "test";
    m.n_head_kv                  = m.n_head;
    m.n_dec_layer                = 1;
    m.n_ff                       = k_ff;
    return m;
}

gguf_test_files::TinyModel anchor_shape() {
    gguf_test_files::TinyModel m = bench_decoder_1024("rodiv", k_anchor_layers);
    m.n_head_kv                  = m.n_head;
    m.n_ff                       = k_ff;
    return m;
}

// the layer weights (elements) of the T5 encoder and of the anchor
double encoder_layer_elems() {
    const double E = 1024, F = k_ff;
    // attention 4 E^2 each layer; even layers gate (3 E F), odd ones do not (2 E F)
    return k_layers * 4 * E * E + (k_layers / 2) * (3 + 2) * E * F;
}

double anchor_layer_elems() {
    const double E = 1024, F = k_ff;
    return k_anchor_layers * (4 * E * E + 3 * E * F);
}

BenchLoaded & loaded(bool t5, int threads) {
    const std::string name = t5 ? "t5" : "rodiv";
    rodiv_context_params cp = bench_ctx_params(threads);
    static std::map<std::pair<bool, int>, std::unique_ptr<BenchLoaded>> kept;
    auto & slot = kept[{ t5, threads }];
    if (!slot) {
        slot = bench_load_ctx(bench_model_file("bench_t5_" + name + "_mha_f16", t5 ? t5_shape() : anchor_shape()),
                              name.c_str(), cp);
    }
    return *slot;
}

double timed_encode(BenchLoaded & l, bool & ok) {
    std::vector<rodiv_token> t = bench_tokens(k_prompt);
    const auto               t0 = std::chrono::steady_clock::now();
    ok = rodiv_encode(l.ctx, rodiv_batch_get_one(t.data(), int32_t(t.size()))) == 0 && ok;
    rodiv_synchronize(l.ctx);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_t5_f16_encode512(benchmark::State & state) {
    const int     threads = bench_threads_arg(state.range(0));
    BenchLoaded & anchor  = loaded(false, threads);
    BenchLoaded & t5      = loaded(true, threads);
    double        s_anchor = 0, s_t5 = 0;
    bool          ok       = true;
    for (auto _ : state) {
        s_anchor += bench_timed_decode(anchor, true, ok);
        s_t5 += timed_encode(t5, ok);
    }
    if (!ok) {
        state.SkipWithError("decode or encode failed");
        return;
    }
    const double n                    = double(state.iterations()) * k_prompt;
    state.counters["rodiv_tok_per_s"] = n / s_anchor;
    state.counters["t5_tok_per_s"]    = n / s_t5;
    state.counters["ratio"]           = s_anchor / s_t5;
    state.counters["bytes_ratio"]     = encoder_layer_elems() / anchor_layer_elems();
}

}  // namespace

BENCHMARK(BM_t5_f16_encode512)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

RUNTIME_BENCHMARK_MAIN();
