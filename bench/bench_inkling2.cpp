// inkling2_loop's decode against the ROdIV anchor of about 0.5B parameters
// (32 layers of 1024, a 4224-wide SwiGLU block), decoded through the
// inference context on the CPU in the same run. The looped model: 12
// physical layers of 1024 in residual blocks of 4, the core 4-7 run three
// times (20 execution positions), 16 query and 4 KV heads of 64, window
// layers of 512 beside full-attention ones, 8 experts of 1792 with 4 used,
// gates of rank 64; about 0.57B parameters stored, F16, with a 32000-token
// head. A token reads each stored layer's weights once per execution
// (routed experts by their used share): about as many bytes as the anchor.
// Each iteration times 32 single-token steps after a one-token prompt of
// the anchor, then of the model; two more benchmarks clock both steps node
// by node, and one more counts the executor's units of both steps.
// Counters: both rates, their ratio (target
// at least 0.8), the weight bytes a token reads in each and their ratio,
// and this process's fusion level (read once per process: run the program
// with RODIV_INKLING2_NO_FUSION set, with RODIV_INKLING2_FUSION=exact and
// without either for levels 0, 1 and 2).
//
// Argument: threads (0: one per processor). The model files live in the benchmarks' cache folder
// and are written on first use.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_rodiv_model.h"
#include "bench_threads.h"

#include "models/inkling2.h"
#include "rodiv-model.h"
#include "rodiv.h"
#include "tiny_model.h"

#include "dade.h"
#include "dade-cpu/dade-cpu-impl.h"

#include <string>

namespace {

gguf_test_files::TinyModel looped() {
    gguf_test_files::TinyModel m = bench_decoder_1024("inkling2_loop", 12);
    m.swa_pattern                = { 1, 1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1 };
    m.n_swa                      = 512;
    m.n_expert                   = 8;
    m.n_expert_used              = 4;
    m.n_ff_exp                   = 1792;
    m.loop_rank                  = 64;
    return m;
}

// The weight bytes a token reads: every stored layer's tensors once per
// execution position that runs it (routed experts by the share a token
// uses), the rest once, the token table by one row (left out).
double bytes_per_token(const rodiv_model * model) {
    const rodiv_hparams & hp    = model->hparams;
    const double          share = hp.n_expert ? double(hp.n_expert_used(0)) / double(hp.n_expert) : 1.0;
    std::vector<int>      runs(hp.n_layer_all, 0);
    const auto *          ink = dynamic_cast<const rodiv_model_inkling2 *>(model);
    for (int p = 0; p < int(hp.n_layer()); ++p) {
        runs[size_t(ink ? ink->step(p).phys : p)] += 1;
    }
    double n = 0;
    for (const auto & [name, t] : rodiv_internal_get_tensor_map(model)) {
        if (name.rfind("token_embd", 0) == 0) {
            continue;
        }
        double times = 1;
        if (name.rfind("blk.", 0) == 0) {
            times = runs[size_t(std::stoi(name.substr(4)))];
            if (name.find(".loop_") != std::string::npos) {
                times -= 1;  // read by the later passes only
            }
        }
        n += double(dade_nbytes(t)) * times * (name.find("_exps") != std::string::npos ? share : 1.0);
    }
    return n;
}

void BM_inkling2_loop_decode(benchmark::State & state) {
    const int     threads = bench_threads_arg(state.range(0));
    BenchLoaded & anchor  = bench_anchor_32x4224(threads);
    BenchLoaded & model =
        bench_loaded(bench_model_file("bench_inkling2_loop_12x1024_f16", looped()), threads, "inkling2_loop");
    bench_decode_pair(state, false, anchor, "rodiv", model, "inkling2_loop");
    const double b_anchor = bytes_per_token(anchor.model), b_model = bytes_per_token(model.model);
    state.counters["rodiv_MB_per_token"]         = b_anchor / 1e6;
    state.counters["inkling2_loop_MB_per_token"] = b_model / 1e6;
    state.counters["read_ratio"]                 = b_model / b_anchor;
    state.counters["fusion_level"]               = inkling2_fusion_level();
}

// Where a step's time goes: the model's and the anchor's 32 steps node by
// node (bench_node_times), each kind of operator's time per step and the
// node count of a step's graph.
void BM_inkling2_loop_node_times(benchmark::State & state) {
    const int threads = bench_threads_arg(state.range(0));
    bench_node_times(state, bench_loaded(bench_model_file("bench_inkling2_loop_12x1024_f16", looped()),
                                         threads, "inkling2_loop"));
    state.counters["fusion_level"] = inkling2_fusion_level();
}

void BM_anchor_node_times(benchmark::State & state) {
    bench_node_times(state, bench_anchor_32x4224(bench_threads_arg(state.range(0))));
}

// The executor's units a step runs (of several tasks and of one) and the
// time they take, for the model and the anchor in turn: a decode step's
// nodes become units, and each unit of several tasks costs the threads a
// hand-over whatever its work.
void BM_inkling2_loop_units(benchmark::State & state) {
    const int     threads = bench_threads_arg(state.range(0));
    BenchLoaded & anchor  = bench_anchor_32x4224(threads);
    BenchLoaded & model =
        bench_loaded(bench_model_file("bench_inkling2_loop_12x1024_f16", looped()), threads, "inkling2_loop");
    bench_decode_units(state, { { "inkling2_loop", &model }, { "rodiv", &anchor } });
    state.counters["fusion_level"] = inkling2_fusion_level();
}

}  // namespace

BENCHMARK(BM_inkling2_loop_decode)->Arg(0)->Arg(1)->Arg(4)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_inkling2_loop_node_times)->Arg(1)->Arg(4)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_inkling2_loop_units)->Arg(4)->Arg(8)->Arg(0)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_anchor_node_times)->Arg(1)->Arg(4)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

RUNTIME_BENCHMARK_MAIN();
