// A generated Hunyuan V4 model of about 0.5B active parameters (two
// residual streams, latent attention with sinks and its gate, the indexer
// on every other layer keeping 64 cells, routed and shared experts, F16),
// decoded through the inference context on the CPU.
//
// BM_hy_v4_build: 32 single-token steps after a 64-token prompt with the
// graph rebuilt for every step; "build_share" is the time the context spends
// building, allocating and feeding the graph over the steps' time (target
// below 0.10), "builds_per_step" shows that each step rebuilt.
// BM_hy_v4_split: the same steps through the whole model and through two
// stages [0, 14) and [14, 28) handing hop rows; "ratio" is the split's time
// per token over the whole model's (target below 1.2).
//
// Argument: threads (0: one per processor). The model file lives in the benchmarks' cache folder and
// is written on first use.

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
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int k_layers = 28;

// 28 layers of 1024: 16 heads of 128 + 64 key values and 128 values over a
// 512-value latent, a 512-rank query; one dense lead layer, then 4 experts
// of 1024 with 2 used and one shared expert; 8 indexer heads of 128.
gguf_test_files::TinyModel hy_v4() {
    gguf_test_files::TinyModel m = gguf_test_files::tiny_arch_row("hy_v4");
    bench_latent_attention(m);
    m.n_layer           = k_layers;
    m.n_ff              = 4096;
    m.n_ff_exp          = 1024;
    m.indexer_head_size = 128;
    m.indexer_top_k     = 64;
    m.indexer_types.assign(size_t(k_layers), 0);
    for (int il = 0; il < k_layers; il += 2) {
        m.indexer_types[size_t(il)] = 1;
    }
    return m;
}

using Stage = BenchLoaded;

std::unique_ptr<Stage> stage(const std::string & path, int start, int end, bool first, bool last, int threads) {
    rodiv_log_set(bench_quiet, nullptr);
    rodiv_backend_init();
    auto               s = std::make_unique<Stage>();
    rodiv_model_params mp = rodiv_model_default_params();
    mp.layer_start        = start;
    mp.layer_end          = end;
    mp.is_first_stage     = first;
    mp.is_last_stage      = last;
    s->model              = rodiv_model_load_from_file(path.c_str(), mp);
    if (!s->model) {
        fprintf(stderr, "cannot load the hy_v4 stage [%d, %d)\n", start, end);
        abort();
    }
    rodiv_context_params cp = bench_ctx_params(threads);
    cp.embeddings                     = !last;
    cp.stage_layer_range              = { start, end };
    cp.is_last_stage                  = last;
    s->ctx                            = rodiv_init_from_model(s->model, cp);
    if (!s->ctx) {
        fprintf(stderr, "cannot create the hy_v4 stage context\n");
        abort();
    }
    return s;
}

const std::string & model_path() {
    static const std::string p = bench_model_file("bench_hy_v4_0.5b_active_f16", hy_v4());
    return p;
}

// One call of tokens (or rows of width w) at positions pos..; the output
// rows of a stage that does not end the model, else nothing.
bool run(rodiv_context * ctx, const std::vector<rodiv_token> & toks, const std::vector<float> & rows, int32_t w,
         rodiv_pos pos, std::vector<float> * out) {
    const int32_t n = rows.empty() ? int32_t(toks.size()) : int32_t(rows.size() / size_t(w));
    rodiv_batch   b = rodiv_batch_init(n, rows.empty() ? 0 : w, 1);
    for (int32_t i = 0; i < n; ++i) {
        if (rows.empty()) {
            b.token[i] = toks[size_t(i)];
        }
        b.pos[i]       = pos + i;
        b.n_seq_id[i]  = 1;
        b.seq_id[i][0] = 0;
        b.logits[i]    = 1;
    }
    if (!rows.empty()) {
        memcpy(b.embd, rows.data(), rows.size() * sizeof(float));
    }
    b.n_tokens    = n;
    const bool ok = rodiv_decode(ctx, b) == 0;
    rodiv_synchronize(ctx);
    rodiv_batch_free(b);
    if (ok && out) {
        const int32_t ow = rodiv_model_n_embd_out(rodiv_get_model(ctx));
        out->clear();
        for (int32_t i = 0; i < n; ++i) {
            const float * r = rodiv_get_embeddings_ith(ctx, i);
            out->insert(out->end(), r, r + ow);
        }
    }
    return ok;
}

// Seconds of 32 steps after a 64-token prompt through the chain of stages.
double timed(const std::vector<Stage *> & chain, bool & ok) {
    for (Stage * s : chain) {
        rodiv_memory_clear(rodiv_get_memory(s->ctx), true);
    }
    const std::vector<rodiv_token> t = bench_tokens(96);
    auto call = [&](std::vector<rodiv_token> toks, rodiv_pos pos) {
        std::vector<float> rows;
        for (size_t k = 0; k < chain.size(); ++k) {
            const bool last = k + 1 == chain.size();
            std::vector<float> next;
            const int32_t w = k == 0 ? 0 : rodiv_model_n_embd_out(rodiv_get_model(chain[k - 1]->ctx));
            ok = run(chain[k]->ctx, toks, rows, w, pos, last ? nullptr : &next) && ok;
            rows.swap(next);
        }
    };
    call(std::vector<rodiv_token>(t.begin(), t.begin() + 64), 0);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 64; i < 96; ++i) {
        call({ t[size_t(i)] }, i);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_hy_v4_build(benchmark::State & state) {
    const int threads = bench_threads_arg(state.range(0));
    auto      whole   = stage(model_path(), 0, 0, true, true, threads);
    bench_build_share(state, whole->ctx, 64, 32);
}

void BM_hy_v4_split(benchmark::State & state) {
    const int threads = bench_threads_arg(state.range(0));
    auto      whole   = stage(model_path(), 0, 0, true, true, threads);
    auto      a       = stage(model_path(), 0, k_layers / 2, true, false, threads);
    auto      b       = stage(model_path(), k_layers / 2, 0, false, true, threads);
    double    s_whole = 0, s_split = 0;
    bool      ok      = true;
    for (auto _ : state) {
        s_whole += timed({ whole.get() }, ok);
        s_split += timed({ a.get(), b.get() }, ok);
    }
    if (!ok) {
        state.SkipWithError("decode failed");
        return;
    }
    const double n                = double(state.iterations()) * 32;
    state.counters["whole_tok_per_s"] = n / s_whole;
    state.counters["split_tok_per_s"] = n / s_split;
    state.counters["ratio"]           = s_split / s_whole;
}

} // namespace

BENCHMARK(BM_hy_v4_build)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_hy_v4_split)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

RUNTIME_BENCHMARK_MAIN();
