// The shared harness of the benchmarks over generated language models
// (bench_rodiv_model.h), compiled once for all of them with their options.
#include "bench_rodiv_model.h"

#include "bench_files.h"

#include "rodiv-context.h"

#include "dade-cpu.h"
#include "dade-cpu/dade-cpu-impl.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>

// Turns a synthetic model shape into a cached file, loads it with a context and times decodes on
// it, filling the benchmark counters from the sums. The shape helpers feed bench_model_file, whose
// path goes to bench_loaded, and the measuring loops then work on the BenchLoaded it returns. Most
// loops go through bench_timed_decode and bench_decode, which clear a shared ok flag on failure so
// that the caller can report an error instead of rates. Loaded contexts are shared between
// benchmarks, so a run starts by clearing the context's memory, and settings changed for a
// measurement are set back before returning.
std::string bench_model_file(const std::string & stem, const gguf_test_files::TinyModel & m) {
    return bench_cached_file(stem, gguf_test_files::tiny_model_content_key(m), ".gguf",
                             [&](const std::string & tmp) { return gguf_test_files::write_tiny_model(tmp, m); });
}

// Overwrites only the attention, vocabulary and weight fields, so it has to run after the
// architecture row is fetched; layers and feed-forward sizes stay with the caller. Each head's
// keys are 128 + 64 = 192 wide, which makes 16 * 192 = 3072 over all heads, three times the
// embedding width.
void bench_latent_attention(gguf_test_files::TinyModel & m) {
    m.n_embd       = 1024;
    m.n_head       = 16;
    m.n_lora_q     = 512;
    m.n_lora_kv    = 512;
    m.n_rot        = 64;
    m.mla_nope     = 128;
    m.mla_v        = 128;
    // Must not drop below 32000, because bench_tokens produces ids up to 31999 whatever the model.
    m.n_vocab      = 32000;
    m.type         = DADE_TYPE_F16;
    m.weight_scale = 0.05f;
}

// Fields not assigned here keep the values of the architecture's row, n_ff among them. The head
// width of 64 is 1024 / 16, so n_embd, n_head and n_embd_head have to change together.
gguf_test_files::TinyModel bench_decoder_1024(const std::string & arch, int n_layer) {
    gguf_test_files::TinyModel m = gguf_test_files::tiny_arch_row(arch);
    m.n_layer      = n_layer;
    m.n_embd       = 1024;
    m.n_head       = 16;
    m.n_head_kv    = 4;
    m.n_embd_head  = 64;
    m.n_vocab      = 32000;
    m.type         = DADE_TYPE_F16;
    m.weight_scale = 0.05f;
    m.with_output  = true;
    return m;
}

gguf_test_files::TinyModel bench_latent_moe(const std::string & arch, int n_layer, int n_ff) {
    gguf_test_files::TinyModel m = gguf_test_files::tiny_arch_row(arch);
    bench_latent_attention(m);
    m.n_layer         = n_layer;
    m.n_ff            = n_ff;
    m.n_dense_lead    = 1;
    m.n_expert        = 4;
    m.n_expert_used   = 2;
    m.n_ff_exp        = 1024;
    m.n_expert_shared = 1;
    m.n_nextn         = 0;
    m.with_output     = true;
    return m;
}

rodiv_context_params bench_ctx_params(int threads) {
    rodiv_context_params cp = rodiv_context_default_params();
    // The longest run here is the 512-token prompt, which fits one batch and one micro-batch
    // exactly. A caller of bench_build_share_steps has to keep n_prompt within 512, as the prompt
    // goes in as a single batch, and n_prompt + n_steps within 1024.
    cp.n_ctx                = 1024;
    cp.n_batch = cp.n_ubatch = 512;
    cp.n_seq_max             = 1;
    cp.n_threads = cp.n_threads_batch = threads;
    return cp;
}

std::unique_ptr<BenchLoaded> bench_load(const std::string & path, int threads, const char * name) {
    return bench_load_ctx(path, name, bench_ctx_params(threads));
}

std::unique_ptr<BenchLoaded> bench_load_ctx(const std::string & path, const char * name,
                                            const rodiv_context_params & cp) {
    // The log sink is replaced before anything is loaded, and for the whole process, so later
    // loads stay quiet too; the failure messages below go straight to stderr.
    rodiv_log_set(bench_quiet, nullptr);
    rodiv_backend_init();
    auto l   = std::make_unique<BenchLoaded>();
    l->model = rodiv_model_load_from_file(path.c_str(), rodiv_model_default_params());
    if (!l->model) {
        fprintf(stderr, "cannot load %s\n", name ? name : "the model");
        abort();
    }
    // The context is built on the model and must go first, which the destructor of BenchLoaded
    // does; the caller owns both through the returned pointer.
    l->ctx = rodiv_init_from_model(l->model, cp);
    if (!l->ctx) {
        if (name) {
            fprintf(stderr, "cannot create the %s context\n", name);
        } else {
            fprintf(stderr, "cannot create the context\n");
        }
        abort();
    }
    return l;
}

BenchLoaded & bench_anchor_32x4224(int threads) {
    gguf_test_files::TinyModel m = bench_decoder_1024("rodiv", 32);
    // Set before the file is requested, since the shape determines both the content key and the
    // weights written.
    m.n_ff                       = 4224;
    return bench_loaded(bench_model_file("bench_rodiv_32x1024x4224_f16", m), threads, "rodiv");
}

BenchLoaded & bench_loaded(const std::string & path, int threads, const char * name) {
    // The thread count is part of the key because it is fixed in the context's parameters, so the
    // same path at 2 and at 4 threads is loaded twice. The name is not part of it and serves only
    // the error message of the first load. Returned references stay valid as the map grows,
    // because each slot owns its object by pointer.
    static std::map<std::pair<std::string, int>, std::unique_ptr<BenchLoaded>> cache;
    std::unique_ptr<BenchLoaded> & slot = cache[{ path, threads }];
    if (!slot) {
        slot = bench_load(path, threads, name);
    }
    return *slot;
}

std::vector<rodiv_token> bench_tokens(int n) {
    std::vector<rodiv_token> t(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        // The ids run 13, 7932, 15851, 23770, 31689, then wrap to 39608 - 32000 = 7608. As 7919
        // shares no factor with 32000, no id repeats within the first 32000 tokens.
        t[size_t(i)] = (i * 7919 + 13) % 32000;
    }
    return t;
}

// Taking the tokens by value gives the batch a writable buffer that lives until the wait is over.
// The wait also makes a caller's clock cover the computation and not just its submission.
bool bench_decode(rodiv_context * ctx, std::vector<rodiv_token> toks) {
    const bool ok = rodiv_decode(ctx, rodiv_batch_get_one(toks.data(), int32_t(toks.size()))) == 0;
    rodiv_synchronize(ctx);
    return ok;
}

double bench_timed_decode(BenchLoaded & l, bool prompt, bool & ok) {
    rodiv_memory_clear(rodiv_get_memory(l.ctx), true);
    // The step case needs 33 ids: the first fills the memory before the clock starts, and the
    // other 32 are timed.
    const std::vector<rodiv_token> t = bench_tokens(prompt ? 512 : 33);
    if (!prompt) {
        // The decode stands left of the && so that it still runs after an earlier failure, while
        // ok, once false, stays false.
        ok = bench_decode(l.ctx, { t[0] }) && ok;
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (prompt) {
        ok = bench_decode(l.ctx, t) && ok;
    } else {
        for (int i = 1; i <= 32; ++i) {
            ok = bench_decode(l.ctx, { t[size_t(i)] }) && ok;
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void bench_decode_pair(benchmark::State & state, bool prompt, BenchLoaded & anchor, const std::string & anchor_name,
                              BenchLoaded & model, const std::string & model_name) {
    double s_anchor = 0, s_model = 0;
    bool   ok       = true;
    for (auto _ : state) {
        s_anchor += bench_timed_decode(anchor, prompt, ok);
        s_model += bench_timed_decode(model, prompt, ok);
    }
    if (!ok) {
        state.SkipWithError("decode failed");
        return;
    }
    // With 3 iterations of 32 steps n is 96; an anchor time of 2.0 s and a model time of 2.5 s
    // give 48 and 38.4 tokens per second, a ratio of 0.8.
    const double n = double(state.iterations()) * (prompt ? 512 : 32);
    state.counters[anchor_name + "_tok_per_s"] = n / s_anchor;
    state.counters[model_name + "_tok_per_s"]  = n / s_model;
    state.counters["ratio"]                    = s_anchor / s_model;
    state.counters["bytes_ratio"] = double(rodiv_model_size(model.model)) / double(rodiv_model_size(anchor.model));
}

void bench_build_share_steps(rodiv_context * ctx, int n_prompt, int n_steps, BenchBuildShare & acc, bool & ok) {
    const bool reuse_off     = ctx->graph_reuse_disable;
    ctx->graph_reuse_disable = true;
    rodiv_memory_clear(rodiv_get_memory(ctx), true);
    const std::vector<rodiv_token> t = bench_tokens(n_prompt + n_steps);
    ok = bench_decode(ctx, std::vector<rodiv_token>(t.begin(), t.begin() + n_prompt)) && ok;
    rodiv_stage_phase_times pt{};
    // Taking the times here discards what the prompt's own graph added, so the second take below
    // covers the single-token steps alone.
    rodiv_stage_phase_times_take(ctx, &pt);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = n_prompt; i < n_prompt + n_steps; ++i) {
        ok = bench_decode(ctx, { t[size_t(i)] }) && ok;
    }
    acc.step_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rodiv_stage_phase_times_take(ctx, &pt);
    acc.graph_s += 1e-6 * double(pt.t_graph_us);
    acc.build_s += 1e-6 * double(pt.t_build_us);
    acc.alloc_s += 1e-6 * double(pt.t_alloc_us);
    acc.inputs_s += 1e-6 * double(pt.t_inputs_us);
    acc.steps += n_steps;
    acc.builds += pt.n_graph_builds;
    ctx->graph_reuse_disable = reuse_off;
}

void bench_build_share(benchmark::State & state, rodiv_context * ctx, int n_prompt, int n_steps) {
    BenchBuildShare acc;
    bool            ok = true;
    for (auto _ : state) {
        bench_build_share_steps(ctx, n_prompt, n_steps, acc, ok);
    }
    // The step count is checked as well because it divides every counter below.
    if (!ok || acc.steps == 0) {
        state.SkipWithError("decode failed");
        return;
    }
    state.counters["step_ms"]         = 1e3 * acc.step_s / double(acc.steps);
    state.counters["graph_ms"]        = 1e3 * acc.graph_s / double(acc.steps);
    state.counters["build_ms"]        = 1e3 * acc.build_s / double(acc.steps);
    state.counters["alloc_ms"]        = 1e3 * acc.alloc_s / double(acc.steps);
    state.counters["inputs_ms"]       = 1e3 * acc.inputs_s / double(acc.steps);
    // For 32 steps taking 0.64 s, of which 0.032 s is graph work, step_ms is 20, graph_ms is 1 and
    // the share is 0.05.
    state.counters["build_share"]     = acc.graph_s / acc.step_s;
    state.counters["builds_per_step"] = double(acc.builds) / double(acc.steps);
}

void bench_graph_per_token(benchmark::State & state, struct dade_context * ctx, struct dade_cgraph * gf,
                           int threads, int64_t n_tokens) {
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        dade_graph_compute_with_ctx(ctx, gf, threads);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["us_per_token"] = 1e6 * seconds / double(state.iterations()) / double(n_tokens);
}

void bench_node_times(benchmark::State & state, BenchLoaded & l) {
    std::map<std::string, double> us;
    BenchNodeClock                clock;
    clock.from_ask = true;
    clock.add      = [&us](const dade_tensor * t, double s) { us[dade_op_desc(t)] += 1e6 * s; };
    bool ok                          = true;
    l.ctx->cparams.cb_eval           = BenchNodeClock::eval;
    // The clock is a local while the context outlives this call, so the callback has to be removed
    // before every return, the failure path included.
    l.ctx->cparams.cb_eval_user_data = &clock;
    // Without reuse each step builds its graph while the observer is set.
    l.ctx->graph_reuse_disable       = true;
    for (auto _ : state) {
        bench_timed_decode(l, false, ok);
    }
    // a graph built without the observer, before any later benchmark keeps one
    l.ctx->cparams.cb_eval = nullptr;
    bench_timed_decode(l, false, ok);
    l.ctx->graph_reuse_disable = false;
    if (!ok) {
        state.SkipWithError("decode failed");
        return;
    }
    // the untimed first step is in the sums too
    const double steps = double(state.iterations()) * 33;
    double       total = 0, product = 0, other = 0;
    // The total has to be complete before the second pass can apply the 1% limit: with a total of
    // 50000 us, an operator below 500 us is folded into the rest.
    for (const auto & [op, t] : us) {
        total += t;
        product += op == "MUL_MAT" || op == "MUL_MAT_ID" ? t : 0;
    }
    for (const auto & [op, t] : us) {
        if (t < 0.01 * total) {
            other += t;
        } else {
            state.counters[op + "_us"] = t / steps;
        }
    }
    state.counters["other_us"]       = other / steps;
    state.counters["step_us"]        = total / steps;
    state.counters["product_us"]     = product / steps;
    state.counters["non_product_us"] = (total - product) / steps;
    // The last decode was the unobserved single-token run above, so this counts the nodes of a
    // one-token graph.
    state.counters["nodes"]          = dade_graph_n_nodes(l.ctx->get_gf_res_prev()->get_gf());
}

void bench_decode_units(benchmark::State & state, const std::vector<std::pair<std::string, BenchLoaded *>> & models) {
    std::vector<dade_cpu_wait_counts> c(models.size());
    bool                              ok = true;
    for (auto _ : state) {
        for (size_t i = 0; i < models.size(); ++i) {
            // Counting is switched on and off around each model's run, and the counts are read
            // before the next model starts, so that each model's work lands in its own entry.
            dade_cpu_count_waits(true);
            bench_timed_decode(*models[i].second, false, ok);
            const dade_cpu_wait_counts w = dade_cpu_wait_counts_get();
            dade_cpu_count_waits(false);
            c[i].units += w.units;
            c[i].unit_ns += w.unit_ns;
            c[i].serial_units += w.serial_units;
            c[i].serial_ns += w.serial_ns;
            c[i].tail_ns += w.tail_ns;
            c[i].sleeps += w.sleeps;
            c[i].wake_ns += w.wake_ns;
            c[i].yields += w.yields;
            c[i].yield_ns += w.yield_ns;
        }
    }
    if (!ok) {
        state.SkipWithError("decode failed");
        return;
    }
    // the untimed first step is in the counts too
    const double steps = double(state.iterations()) * 33;
    for (size_t i = 0; i < models.size(); ++i) {
        // The names must differ, since the counters are keyed by them and a repeated name would
        // overwrite the earlier model's values.
        const std::string & name = models[i].first;
        state.counters[name + "_units"]        = double(c[i].units) / steps;
        state.counters[name + "_unit_us"]      = 1e-3 * double(c[i].unit_ns) / steps;
        state.counters[name + "_serial_units"] = double(c[i].serial_units) / steps;
        state.counters[name + "_serial_us"]    = 1e-3 * double(c[i].serial_ns) / steps;
        state.counters[name + "_tail_us"]      = 1e-3 * double(c[i].tail_ns) / steps;
        state.counters[name + "_sleeps"]       = double(c[i].sleeps) / steps;
        state.counters[name + "_wake_us"]      = 1e-3 * double(c[i].wake_ns) / steps;
        state.counters[name + "_yields"]       = double(c[i].yields) / steps;
        state.counters[name + "_yield_us"]     = 1e-3 * double(c[i].yield_ns) / steps;
        dade_cgraph * gf       = models[i].second->ctx->get_gf_res_prev()->get_gf();
        int           computed = 0;
        for (int n = 0; n < dade_graph_n_nodes(gf); ++n) {
            const dade_op op = dade_graph_node(gf, n)->op;
            // Operators that only reinterpret existing data count as 0. The result describes one
            // graph, the last single-token step's, and so is not divided by the steps.
            computed += op == DADE_OP_NONE || op == DADE_OP_RESHAPE || op == DADE_OP_VIEW || op == DADE_OP_PERMUTE ||
                                op == DADE_OP_TRANSPOSE
                            ? 0
                            : 1;
        }
        state.counters[name + "_computed"] = computed;
    }
}
