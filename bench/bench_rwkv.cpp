// A generated RWKV-7 of about 0.36B parameters in F16 (24 layers of 1024:
// 16 heads of 64, a channel mix of 4096, LoRA ranks 64, 64, 32 and 128 kept
// in f32) against a ROdIV of the same width whose 27 layers hold about the
// same weight bytes, both decoded through the inference context on the CPU
// in the same run: a 512-token prompt and 32 single-token steps. Each
// iteration runs the ROdIV anchor and then RWKV-7 on the same threads; the
// counters give both rates, their ratio (target at least 0.8 for the steps)
// and the bytes ratio. BM_rwkv7_wkv7 times the WKV-7 recurrence alone over
// one layer's heads at 1 and 512 tokens: times the layer count, over the
// step or prompt time, it is the recurrence's share, which is token-serial
// by nature. BM_*_node_times observe every node of 32 steps (each node then
// runs alone) for RWKV-7 and the anchor: the time per step of each kind of
// operator, the products' time against the rest's and the nodes of a step.
// BM_rwkv7_units counts the executor's units of a step for both models (of
// several tasks and of one, with their times) and their computed nodes.
//
// Argument: threads (0: one per processor; the decode steps at 1, 2, 4, 8
// and all, the node clocks at 1, 2 and all, the units at 4, 8 and all). The model files live in the benchmarks' cache folder
// and are written on first use.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_rodiv_model.h"
#include "bench_threads.h"

#include "dade-cpu.h"
#include "dade-ops-model.h"
#include "rodiv.h"
#include "tiny_model.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace {

gguf_test_files::TinyModel shape(const std::string & arch) {
    gguf_test_files::TinyModel m = gguf_test_files::tiny_arch_row(arch);
    m.n_layer      = arch == "rwkv7" ? 24 : 27;
    m.n_embd       = 1024;
    m.n_vocab      = 32000;
    m.type         = DADE_TYPE_F16;
    m.weight_scale = 0.05f;
    m.with_output  = true;
    if (arch == "rwkv7") {
        m.n_ff       = 4096;
        m.wkv_head   = 64;
        m.rwkv_ranks = { 64, 64, 32, 128 };
    } else {
        m.n_head    = 16;
        m.n_head_kv = 4;
        m.n_ff      = 2816;
    }
    return m;
}

BenchLoaded & loaded(const std::string & arch, int threads) {
    const gguf_test_files::TinyModel m = shape(arch);
    return bench_loaded(
        bench_model_file("bench_" + arch + "_1024x" + std::to_string(m.n_layer) + "_f16", m), threads,
        arch.c_str());
}

void run(benchmark::State & state, bool prompt) {
    const int     threads = bench_threads_arg(state.range(0));
    BenchLoaded & anchor  = loaded("rodiv", threads);
    BenchLoaded & model   = loaded("rwkv7", threads);
    bench_decode_pair(state, prompt, anchor, "rodiv", model, "rwkv7");
}

void BM_rwkv7_node_times(benchmark::State & s) { bench_node_times(s, loaded("rwkv7", bench_threads_arg(s.range(0)))); }
void BM_anchor_node_times(benchmark::State & s) { bench_node_times(s, loaded("rodiv", bench_threads_arg(s.range(0)))); }

void BM_rwkv7_units(benchmark::State & s) {
    const int threads = bench_threads_arg(s.range(0));
    bench_decode_units(s, { { "rwkv7", &loaded("rwkv7", threads) }, { "rodiv", &loaded("rodiv", threads) } });
}

void BM_rwkv7_f16_pp512(benchmark::State & s) { run(s, true); }
void BM_rwkv7_f16_tg32(benchmark::State & s) { run(s, false); }

// The recurrence of one layer (16 heads of 64) over range(1) tokens of one
// sequence; the counter is the time per token.
void BM_rwkv7_wkv7(benchmark::State & state) {
    const int     threads = bench_threads_arg(state.range(0));
    const int64_t T = state.range(1), H = 64, N = 16;
    dade_init_params ip  = { size_t(256) << 20, nullptr, false };
    dade_context *   ctx = dade_init(ip);
    dade_tensor *    in[6];
    for (auto & t : in) {
        t = dade_new_tensor_3d(ctx, DADE_TYPE_F32, H, N, T);
        float * d = static_cast<float *>(t->data);
        for (int64_t i = 0; i < dade_nelements(t); ++i) {
            d[i] = 0.5f + 0.4f * float((i * 7919) % 1000) / 1000.0f;
        }
    }
    dade_tensor * st = dade_new_tensor_2d(ctx, DADE_TYPE_F32, H * H * N, 1);
    std::fill_n(static_cast<float *>(st->data), dade_nelements(st), 0.0f);
    dade_tensor * out = dade_rwkv_wkv7(ctx, in[0], in[1], in[2], in[3], in[4], in[5], st);
    dade_cgraph * gf  = dade_new_graph(ctx);
    dade_build_forward_expand(gf, out);
    bench_graph_per_token(state, ctx, gf, threads, T);
    dade_free(ctx);
}

}  // namespace

BENCHMARK(BM_anchor_node_times)->Arg(1)->Arg(2)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_rwkv7_node_times)->Arg(1)->Arg(2)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_rwkv7_units)->Arg(4)->Arg(8)->Arg(0)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_rwkv7_f16_pp512)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_rwkv7_f16_tg32)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_rwkv7_wkv7)->Args({ 0, 1 })->Args({ 0, 512 })->Args({ 2, 1 })->Args({ 2, 512 })
    ->Unit(benchmark::kMicrosecond)->UseRealTime();

RUNTIME_BENCHMARK_MAIN();
