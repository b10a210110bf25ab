// The clef decision model (vudo) over a generated Qwen3.5 stack of about
// 0.47B parameters in F16 (the shape of bench_qwen35: 32 layers of 1024, 24
// gated delta-net and 8 gated attention layers) with a head 256 wide (4
// heads, one routing and one field block), against a qwen35 file of the
// same stack weights (the kit seeds each tensor by its name) in the same
// run: a 512-token batch annotated with 8 questions of 4 options each
// through the decision model, and the same 512 tokens as a qwen35 prompt.
// Counters: both rates, their ratio (the decision model's speed over the
// prompt's; target at least 0.8), the graph's share of the annotated batch
// (the decision model builds a graph for every batch: building, allocating
// and setting its inputs, of which the input setting holds the span
// pooling matrices) and each part in milliseconds.
//
// Argument: threads (0: one per processor). The model files live in the benchmarks' cache folder,
// are written on first use and removed at the end.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_rodiv_model.h"
#include "bench_threads.h"

#include "rodiv-context.h"
#include "rodiv.h"
#include "tiny_model.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

gguf_test_files::TinyModel shape(const std::string & arch) {
    gguf_test_files::TinyModel m = bench_decoder_1024(arch, 32);
    m.n_ff          = 2816;
    m.n_rot         = 16;
    m.rope_sections = { 4, 2, 2, 0 };
    m.ssm_k_heads   = 8;
    m.ssm_v_heads   = 16;
    m.ssm_head      = 64;
    m.ssm_kernel    = 4;
    if (arch == "vudo") {
        m.dec_width = 256;
        m.dec_heads = 4;
        m.dec_ff    = 512;
    }
    return m;
}

std::string path_of(const std::string & arch) { return "bench_" + arch + "_decision_1024x32_f16"; }

BenchLoaded & loaded(const std::string & arch, int threads) {
    static std::map<std::pair<std::string, int>, std::unique_ptr<BenchLoaded>> cache;
    auto & slot = cache[{ arch, threads }];
    if (!slot) {
        const std::string path = bench_model_file(path_of(arch), shape(arch));
        if (arch == "vudo") {
            // an embeddings context: one score a token
            rodiv_model_params mp = rodiv_model_default_params();
            slot                  = std::make_unique<BenchLoaded>();
            rodiv_log_set(bench_quiet, nullptr);
            slot->model            = rodiv_model_load_from_file(path.c_str(), mp);
            rodiv_context_params p = bench_ctx_params(threads);
            p.embeddings           = true;
            p.pooling_type         = 0;
            slot->ctx = slot->model ? rodiv_init_from_model(slot->model, p) : nullptr;
            if (!slot->ctx) {
                fprintf(stderr, "bench_vudo: the decision model cannot be loaded\n");
                abort();
            }
        } else {
            slot = bench_load(path, threads, arch.c_str());
        }
    }
    return *slot;
}

// 56 plain tokens, then 8 times: a question of 12 tokens (kinds 0, 1, 2 in
// turn) and 4 options of 8 tokens each with 2 plain tokens after each.
std::vector<int32_t> orders() {
    std::vector<int32_t> o(56, 0);
    for (int q = 0; q < 8; ++q) {
        o.insert(o.end(), 12, 1 + q % 3);
        for (int k = 0; k < 4; ++k) {
            o.insert(o.end(), 8, 4);
            o.insert(o.end(), 2, 0);
        }
    }
    return o;
}

// Seconds of one annotated 512-token batch.
double timed_decision(rodiv_context * ctx, const std::vector<rodiv_token> & toks, const std::vector<int32_t> & ord,
                      bool & ok) {
    rodiv_batch_ext * b = rodiv_batch_ext_init(ctx);
    for (size_t i = 0; i < toks.size(); ++i) {
        const int32_t   k    = rodiv_batch_ext_add_token(b, 0, toks[i]);
        const rodiv_pos p[4] = { rodiv_pos(i), rodiv_pos(i), rodiv_pos(i), 0 };
        ok = rodiv_batch_ext_set_pos(b, k, p) && ok;
        ok = rodiv_batch_ext_set_output_embd(b, k, true) && ok;
        ok = rodiv_batch_ext_set_decision_order(b, k, rodiv_decision_order(ord[i])) && ok;
    }
    const auto t0 = std::chrono::steady_clock::now();
    ok            = ctx->decode(*b) == 0 && ok;
    rodiv_synchronize(ctx);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rodiv_batch_ext_free(b);
    return s;
}

void BM_vudo_f16_decision512(benchmark::State & state) {
    const int                      threads  = bench_threads_arg(state.range(0));
    BenchLoaded &                  anchor   = loaded("qwen35", threads);
    BenchLoaded &                  decision = loaded("vudo", threads);
    const std::vector<rodiv_token> toks     = bench_tokens(512);
    const std::vector<int32_t>     ord      = orders();
    bool                           ok       = true;
    double                         s_anchor = 0, s_model = 0, graph = 0, build = 0, alloc = 0, inputs = 0;
    rodiv_stage_phase_times        pt{};
    for (auto _ : state) {
        s_anchor += bench_timed_decode(anchor, true, ok);
        rodiv_stage_phase_times_take(decision.ctx, &pt);
        s_model += timed_decision(decision.ctx, toks, ord, ok);
        rodiv_stage_phase_times_take(decision.ctx, &pt);
        graph += 1e-6 * double(pt.t_graph_us);
        build += 1e-6 * double(pt.t_build_us);
        alloc += 1e-6 * double(pt.t_alloc_us);
        inputs += 1e-6 * double(pt.t_inputs_us);
    }
    if (!ok) {
        state.SkipWithError("a decode failed");
        return;
    }
    const double n                   = double(state.iterations());
    state.counters["qwen35_tok_per_s"] = 512 * n / s_anchor;
    state.counters["vudo_tok_per_s"]   = 512 * n / s_model;
    state.counters["ratio"]            = s_anchor / s_model;
    state.counters["graph_share"]      = graph / s_model;
    state.counters["build_ms"]         = 1e3 * build / n;
    state.counters["alloc_ms"]         = 1e3 * alloc / n;
    state.counters["inputs_ms"]        = 1e3 * inputs / n;
}

} // namespace

BENCHMARK(BM_vudo_f16_decision512)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char ** argv) {
    if (!bench_initialize(&argc, argv)) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
