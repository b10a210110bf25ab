// What the benchmarks over generated language models share: the model file,
// written once into the benchmarks' cache folder and kept for later runs, the latent-attention shape
// of the DeepSeek-V2 family, a silent log sink, a model with its context
// loaded for decoding, a prompt of spread token ids, the graph build's
// share of a single-token step, and a clock over every node of a graph. Compiled once, in bench_rodiv_model.cpp (the
// library bench_rodiv_model), for every program that includes it.
#pragma once

#include "bench_node_clock.h"
#include "rodiv.h"
#include "tiny_model.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The path of m's model file in the benchmarks' cache folder, named by the
// stem and m's content key, written from m first when it is not there yet
// (bench_cached_file: never half a file, whatever runs at once); ends the
// program when it cannot be written.
std::string bench_model_file(const std::string & stem, const gguf_test_files::TinyModel & m);

// The 1024-wide latent attention of the DeepSeek-V2 family: 16 heads of
// 128 + 64 key values and 128 values over a 512-value latent, a 512-rank
// query, a 32000-token vocabulary, F16 weights at scale 0.05.
void bench_latent_attention(gguf_test_files::TinyModel & m);

// arch's kit row as a decoder of n_layer layers of 1024 with 16 query and
// 4 KV heads of 64, a 32000-token vocabulary, an output matrix of its own,
// F16 weights at scale 0.05 (the feed-forward blocks left to the caller).
gguf_test_files::TinyModel bench_decoder_1024(const std::string & arch, int n_layer);

// arch's model of n_layer layers of that attention: one dense lead layer of
// width n_ff, then 4 experts of 1024 with 2 used and one shared expert, no
// NextN layer, an output matrix of its own.
gguf_test_files::TinyModel bench_latent_moe(const std::string & arch, int n_layer, int n_ff);

// Runs gf on ctx's tensors with the given threads in every iteration and
// reports "us_per_token": the time per run over n_tokens (one operator's
// cost per token at a model's shape, read against its steps and prompts).
void bench_graph_per_token(benchmark::State & state, struct dade_context * ctx, struct dade_cgraph * gf,
                           int threads, int64_t n_tokens);

inline void bench_quiet(enum dade_log_level, const char *, void *) {}

struct BenchLoaded {
    rodiv_model *   model = nullptr;
    rodiv_context * ctx   = nullptr;
    ~BenchLoaded() {
        rodiv_free(ctx);
        rodiv_model_free(model);
    }
};

// A 1024-cell context for one sequence, 512-row batches and the given
// threads.
rodiv_context_params bench_ctx_params(int threads);

// The model at path with a 1024-cell context for one sequence, 512-row
// batches and the given threads, the logs silenced; aborts, naming the model
// by name (or as "the model" when name is null), when either cannot be made.
std::unique_ptr<BenchLoaded> bench_load(const std::string & path, int threads, const char * name);

// The same with a context of the given settings.
std::unique_ptr<BenchLoaded> bench_load_ctx(const std::string & path, const char * name,
                                            const rodiv_context_params & cp);

// bench_load's model at path for the given threads, loaded once per path
// and thread count and kept for the program's life (the benchmarks' models
// serve every iteration and every argument that shares them).
BenchLoaded & bench_loaded(const std::string & path, int threads, const char * name);

// The ROdIV anchor of about 0.5B parameters (F16) that the Step-3.5 and
// xing4_0 programs race: 32 layers of 1024 with a 4224-wide SwiGLU block,
// written to the cache on first use and loaded for threads.
BenchLoaded & bench_anchor_32x4224(int threads);

// n token ids spread over a 32000-token vocabulary.
std::vector<rodiv_token> bench_tokens(int n);

// One decode of the tokens as one batch, waited for.
bool bench_decode(rodiv_context * ctx, std::vector<rodiv_token> toks);

// Seconds of one 512-token prompt, or of 32 single-token steps after a
// one-token prompt, from an empty memory; a failed decode clears ok.
double bench_timed_decode(BenchLoaded & l, bool prompt, bool & ok);

// Times the anchor and the model alike in every iteration and reports both
// rates under "<name>_tok_per_s", the model's speed as a ratio to the
// anchor's and the ratio of their weight bytes.
void bench_decode_pair(benchmark::State & state, bool prompt, BenchLoaded & anchor, const std::string & anchor_name,
                       BenchLoaded & model, const std::string & model_name);

// The graph's part of single-token decode steps with the graph rebuilt for
// every step, read from the context's own phase counter: the time it spends
// building the graph, allocating it and setting its inputs, against the
// steps' whole time (the decode calls and their wait). The input setting is
// in the counter too, so the share is at most what building costs; "builds"
// shows that every step did rebuild.
struct BenchBuildShare {
    double  step_s  = 0;  // every measured step, wall time
    double  graph_s = 0;  // of which building, allocating and input setting
    double  build_s  = 0; // the three parts of graph_s
    double  alloc_s  = 0;
    double  inputs_s = 0;
    int64_t steps   = 0;
    int64_t builds  = 0;
};

// n_steps single-token steps after an n_prompt-token prompt from an empty
// memory, the context's graph reuse switched off for them and restored
// afterwards; adds into acc; a failed decode clears ok.
void bench_build_share_steps(rodiv_context * ctx, int n_prompt, int n_steps, BenchBuildShare & acc, bool & ok);

// The benchmark loop over bench_build_share_steps: counters "step_ms" (one
// step), "graph_ms" (its build, allocation and input setting; "build_ms",
// "alloc_ms" and "inputs_ms" each of them), "build_share" (graph_ms over
// step_ms; a target such as below 0.10 is read from it) and
// "builds_per_step" (1 when every step rebuilt).
void bench_build_share(benchmark::State & state, rodiv_context * ctx, int n_prompt = 64, int n_steps = 32);

// One model's 32 single-token steps with every node observed, so each node
// runs alone and its time is the span between the scheduler's question and
// its report (the sums exceed a free-running step). Counters per step: each
// kind of operator over 1% of the step as "<op>_us" (the rest summed as
// "other_us"), "step_us", the matrix products' "product_us" against the
// rest's "non_product_us", and "nodes", the node count of a step's graph.
void bench_node_times(benchmark::State & state, BenchLoaded & l);

// The executor's units a step runs for each model in turn (32 steps a
// model an iteration): a decode step's nodes become units, and each unit
// of several tasks costs the threads a hand-over whatever its work, while
// in a unit of one task the other threads wait. Counters per step, each
// name prefixed with the model's: "_units" and "_unit_us" (of several
// tasks), "_tail_us" (their tails: from the moment a thread first finds a
// unit's tasks all taken to the end of its last one, the others waiting),
// "_serial_units" and "_serial_us" (of one), "_sleeps" (waits that went to
// sleep), "_wake_us" (the wake-up calls that found a sleeper, on the threads
// that made them) and "_computed", the computed (not view) nodes of its step
// graph.
void bench_decode_units(benchmark::State & state, const std::vector<std::pair<std::string, BenchLoaded *>> & models);

