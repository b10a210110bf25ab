// A generated Hunyuan V4 flash model (16 layers of 1024 over two streams,
// window and full latent-attention layers alternating, the key-pool indexer
// on the full layers keeping 64 cells, two Engram layers of 4 heads of
// 256-value rows, latent experts of 512, F16), decoded through the
// inference context on the CPU.
//
// BM_hyf_parts: 32 single-token steps after a 64-token prompt through the
// model with its in-model Engram table, and through the same model without
// the table reading its Engram rows from part files mounted in RAM (tier 1),
// the n-gram ids set before every call as the stage library does; "ratio"
// is the parts' time per token over the table's (target below 1.2).
// BM_hyf_build: the same steps over the parts through a context that
// rebuilds its graph for every step and one that reuses it; "build_share"
// is the extra time of the rebuilt steps over the steps with reuse (target
// below 0.10), "reused" the steps that did reuse.
//
// The contexts take their steps in turn, step by step, so that the ratios
// compare times taken under the same load of the machine.
//
// Argument: threads (0: one per processor). The model files and parts live
// in the benchmarks' cache folder and are written on first use.

#include <benchmark/benchmark.h>

#include "bench_files.h"
#include "bench_main.h"

#include "bench_rodiv_model.h"
#include "bench_threads.h"

#include "models/hy-v4-flash-engram.h"
#include "rodiv-context.h"
#include "rodiv-memory.h"
#include "rodiv-model.h"
#include "rodiv.h"
#include "tiny_model.h"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int k_layers = 16;

gguf_test_files::TinyModel hy_v4_flash(bool table) {
    gguf_test_files::TinyModel m = gguf_test_files::tiny_arch_row("hy_v4_flash");
    bench_latent_attention(m);
    m.n_layer           = k_layers;
    m.n_nextn           = 0;
    m.n_ff              = 4096;
    m.n_ff_exp          = 1024;
    m.n_lat             = 512;
    m.n_swa             = 128;
    m.indexer_head_size = 128;
    m.indexer_top_k     = 64;
    m.swa_pattern.assign(size_t(k_layers), 0);
    m.indexer_types.assign(size_t(k_layers), 0);
    for (int il = 0; il < k_layers; ++il) {
        m.swa_pattern[size_t(il)]   = il % 2 == 0 ? 1 : 0;
        m.indexer_types[size_t(il)] = il % 2;
    }
    m.engram_layers = { 2, 9 };
    m.engram_width  = 256;
    m.engram_table  = table;
    return m;
}

const std::string & table_path() {
    static const std::string p = bench_model_file("bench_hy_v4_flash_table_f16", hy_v4_flash(true));
    return p;
}

const std::string & parts_model_path() {
    static const std::string p = bench_model_file("bench_hy_v4_flash_parts_f16", hy_v4_flash(false));
    return p;
}

const std::vector<std::string> & part_paths() {
    static const std::vector<std::string> p = [] {
        // the parts are made from the model's own description
        const gguf_test_files::TinyModel m   = hy_v4_flash(false);
        const std::string                dir = bench_cached_file(
            "bench_hy_v4_flash_engram", bench_key("engram parts of " + gguf_test_files::tiny_model_content_key(m)), "",
            [&](const std::string & tmp) {
                return unlink(tmp.c_str()) == 0 && mkdir(tmp.c_str(), 0700) == 0 &&
                       !gguf_test_files::write_tiny_hyf_parts(tmp + "/hy_v4_flash.", m).empty();
            });
        std::vector<std::string> out;
        for (int g = 0; g < 8; ++g) {
            out.push_back(dir + "/hy_v4_flash.engram-" + std::to_string(g) + ".gguf");
        }
        return out;
    }();
    return p;
}

// The whole model, its parts mounted in RAM when it has no table.
std::unique_ptr<BenchLoaded> load(bool table, int threads) {
    rodiv_log_set(bench_quiet, nullptr);
    std::unique_ptr<BenchLoaded> l = bench_load(table ? table_path() : parts_model_path(), threads, "hy_v4_flash");
    if (!table) {
        std::vector<const char *> paths;
        for (const std::string & p : part_paths()) {
            paths.push_back(p.c_str());
        }
        if (rodiv_hy_v4_flash_engram_mount(l->model, paths.data(), int(paths.size()), 1) != 0 ||
            rodiv_hy_v4_flash_engram_refusal(l->model) != nullptr) {
            fprintf(stderr, "cannot mount the Engram parts: %s\n", rodiv_hy_v4_flash_engram_error());
            abort();
        }
    }
    return l;
}

// The n-gram ids of tokens from..to of t set for a consumer (the token and
// the two before it), then the call; a failure clears ok.
void call(BenchLoaded & l, const std::vector<rodiv_token> & t, int from, int to, bool & ok) {
    if (rodiv_hy_v4_flash_engram_consumer(l.model) != 0) {
        std::vector<int32_t> seqs, poss, ids;
        for (int i = from; i < to; ++i) {
            seqs.push_back(0);
            poss.push_back(i);
            for (int k = 0; k < 3; ++k) {
                ids.push_back(i >= k ? t[size_t(i - k)] : -1);
            }
        }
        ok = rodiv_hy_v4_flash_engram_set_ids(l.model, to - from, seqs.data(), poss.data(), ids.data()) == 0 && ok;
    }
    ok = bench_decode(l.ctx, std::vector<rodiv_token>(t.begin() + from, t.begin() + to)) && ok;
    const char * err = rodiv_hy_v4_flash_engram_run_error(l.model);
    ok               = (err == nullptr || *err == 0) && ok;
}

double seconds_of(const std::function<void()> & f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A 64-token prompt through every context, then 32 single-token steps, each
// step through every context in turn, so that a load that comes and goes
// on the machine weighs on all of them alike. Adds each context's seconds
// of steps to secs and, when given, the graph phase of its steps (in
// microseconds, from the context's phase counter) to graph_us[k][0..3]:
// the whole phase, building, allocating and input setting.
void steps(const std::vector<BenchLoaded *> & ls, std::vector<double> & secs, bool & ok,
           std::vector<std::array<double, 4>> * graph_us = nullptr) {
    const std::vector<rodiv_token> t = bench_tokens(96);
    rodiv_stage_phase_times        pt{};
    for (BenchLoaded * l : ls) {
        rodiv_memory_clear(rodiv_get_memory(l->ctx), true);
        call(*l, t, 0, 64, ok);
        rodiv_stage_phase_times_take(l->ctx, &pt);
    }
    for (int i = 64; i < 96; ++i) {
        for (size_t k = 0; k < ls.size(); ++k) {
            secs[k] += seconds_of([&] { call(*ls[k], t, i, i + 1, ok); });
        }
    }
    for (size_t k = 0; graph_us && k < ls.size(); ++k) {
        rodiv_stage_phase_times_take(ls[k]->ctx, &pt);
        const int64_t parts[4] = { pt.t_graph_us, pt.t_build_us, pt.t_alloc_us, pt.t_inputs_us };
        for (int j = 0; j < 4; ++j) {
            (*graph_us)[k][size_t(j)] += double(parts[j]);
        }
    }
}

void BM_hyf_parts(benchmark::State & state) {
    const int           threads = bench_threads_arg(state.range(0));
    auto                table   = load(true, threads);
    auto                parts   = load(false, threads);
    std::vector<double> secs(2, 0.0);
    bool                ok = true;
    for (auto _ : state) {
        steps({ table.get(), parts.get() }, secs, ok);
    }
    if (!ok) {
        state.SkipWithError("decode failed");
        return;
    }
    const double n                    = double(state.iterations()) * 32;
    state.counters["table_tok_per_s"] = n / secs[0];
    state.counters["parts_tok_per_s"] = n / secs[1];
    state.counters["ratio"]           = secs[1] / secs[0];
}

// Two contexts over the one model with its parts: one reuses its graph,
// the other rebuilds it for every step.
void BM_hyf_build(benchmark::State & state) {
    const int threads = bench_threads_arg(state.range(0));
    auto      parts   = load(false, threads);
    BenchLoaded rebuilt;
    rebuilt.ctx = rodiv_init_from_model(parts->model, bench_ctx_params(threads));
    if (!rebuilt.ctx) {
        state.SkipWithError("cannot create the second context");
        return;
    }
    rebuilt.model                     = parts->model;
    rebuilt.ctx->graph_reuse_disable  = true;
    parts->ctx->graph_reuse_disable   = false;
    std::vector<double>                secs(2, 0.0);
    std::vector<std::array<double, 4>> graph_us(2, std::array<double, 4>{});
    bool                               ok     = true;
    int32_t                            reused = 0;
    for (auto _ : state) {
        const int32_t r0 = parts->ctx->n_reused;
        steps({ parts.get(), &rebuilt }, secs, ok, &graph_us);
        reused += parts->ctx->n_reused - r0;
    }
    rebuilt.model = nullptr;  // the first context's model
    if (!ok) {
        state.SkipWithError("decode failed");
        return;
    }
    const double n                = double(state.iterations()) * 32;
    state.counters["step_ms"]     = 1e3 * secs[0] / n;
    state.counters["build_share"] = (secs[1] - secs[0]) / secs[0];
    state.counters["reused"]      = double(reused) / double(state.iterations());
    // the rebuilt steps' graph phase, in parts, and its share of a reused
    // step: the part of build_share that the phase counter sees, the rest
    // being the compute's extra cost of a new graph
    state.counters["graph_ms"]    = 1e-3 * graph_us[1][0] / n;
    state.counters["build_ms"]    = 1e-3 * graph_us[1][1] / n;
    state.counters["alloc_ms"]    = 1e-3 * graph_us[1][2] / n;
    state.counters["inputs_ms"]   = 1e-3 * graph_us[1][3] / n;
    state.counters["graph_share"] = 1e-6 * (graph_us[1][0] - graph_us[0][0]) / secs[0];
}

} // namespace

BENCHMARK(BM_hyf_parts)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_hyf_build)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

RUNTIME_BENCHMARK_MAIN();
