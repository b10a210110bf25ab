// What `corrow` does for a host end to end, on a generated model of
// a 1.1B-parameter shape (hidden 2048, 22 layers, 32 heads, 4 KV heads, ffn
// 5632, vocabulary 32000): init to ready with the memory that stays
// resident, a 512-token prompt, and 128 single-token steps after it, at 1,
// 4, 8 and all threads; beside them a 22-layer model with almost no
// arithmetic, whose time per token is what the executor and the context
// cost by themselves.
//
// A single-token step reads every weight (of the token embedding only its
// token's row) and the cache once, so its bound is the time a plain read of
// that many bytes takes on the same threads. A read pass over a buffer of
// the same size (bench_read_pass) follows every step, so that the steps and
// the reads share whatever the machine's memory does meanwhile (the read
// rate of this kind of machine wanders by more than half between runs a
// minute apart): counter of_bound is the steps' rate over the passes' rate,
// and the closing table gives its median over the repetitions. Beside it,
// where the steps' time goes on their threads (the executor's wait counts,
// which read the clock about three times a unit): units_of_step is the
// share of the steps' time in units of several tasks, tails_of_step the
// share in their tails (from the moment a thread first finds a unit's
// tasks all taken to the end of its last one: the other threads wait),
// serial_of_step the share in units of one task, compute_of_step the share
// in the graph computes (the rest is the context's own work per token:
// graph build or reuse, inputs, the outputs' copy), with the time spent in
// wake-up calls and the waits that went to sleep per token. The
// resident figure is VmRSS after the model load less VmRSS before it, over
// the file's size.
//
// Beside the generated shape, the same prompt and decode rows on a published
// model, SmolLM2-135M-Instruct (30 layers of width 576, 9 heads, 3 KV heads,
// ffn 1536, vocabulary 49152, the head tied to the token embedding) in f16,
// q8_0 and q4_0, when the files the hub tests convert are in the model cache
// folder ($RUNTIME_MODEL_CACHE, else ~/.cache/runtime-models; `ctest -L hub`
// or scripts/corrow-chat make them); the benchmark downloads nothing and
// leaves the rows out, saying so, when the files are not there. Its prompt
// rows' OpenBLAS anchor takes SmolLM2's shapes, its decode rows read the
// whole embedding (the head reads it all). Likewise GPT-2 (124M) f16 decode
// rows with their share of the read bound, the same steps node by node on
// one thread and on four (BM_gpt2_decode_nodes: milliseconds a token by kind
// of node, as BM_prefill512_nodes below gives them, the weight products by
// their weights' shapes with their GB/s), and all-MiniLM-L6-v2 f32
// embeddings of 64 sentences of 16 tokens as sentences per second.
//
// BM_worker_decode128 (q4_0) is the same decode through the `corrow` program
// as a host runs it, a child process on two pipes: one "run" of one token
// id per step, the whole logits row back, timed by the host from the
// request's first byte to the reply's last. In the same row, in turns, the
// same steps in this process's context and a read pass after each, so that
// of_bound (the worker's) and inproc_of_bound are set against the same
// passes; of_inproc is the worker's rate over the in-process rate, eval_ms
// the worker's own evalMs and frame_ms the rest of its round trip (medians),
// channel_ms the part of it outside the request's handler, inproc_ms the
// in-process step's (the median beside eval_ms: the worker's evaluation
// against the same evaluation in this process); the burst_
// counters are the same steps sent back to back, after the turns, set
// against read passes that follow them all. --corrow PATH runs another
// build of the program; with --corrow-b PATH too, BM_worker_ab sets the two
// builds against each other, step by step in turns (below).
// BM_decode_nodes is the generated q4_0 model's steps node by node on one
// thread, by kind of node as GPT-2's.
//
// The default run is q4_0 only, one repetition (a few minutes, most of it
// writing the model file into the benchmarks' cache folder the first time). --full adds q8_0 and
// f16 and three repetitions of every row. A closing table sets the decode
// rates at each thread count side by side. The models run the kernels this
// processor picks (the AVX-512 forms where it has them); --avx2 holds every
// kernel that has a wider form to its AVX2 form (dade_cpu_limit_to_avx2, the
// library's one switch for all of them); --busy N runs the decode rows beside N busy processes (and their
// read anchors too, under the same competition). With BENCH_AB_PLACE set
// in the environment the decode rows' steps take turns with the first
// chunks by place on (a) and off (b) on more than four threads
// (dade_repack_first_by_place), and ab_a_ms, ab_b_ms and ab_a_of_b give
// the medians of each form's steps; BENCH_AB_PLACE=aa keeps it on in both
// turns (the A/A).
//
// Where the build finds OpenBLAS, each prompt row is set against the f32
// products of the same shapes by cblas_sgemm on the same threads, right
// after the row: counter of_openblas is OpenBLAS's time over the prompt's.
// The anchor holds the matrix products only (the prompt's attention, norms
// and the rest come on top of the prompt's side), and one layer's f32
// weights serve all 22 layers in turn, as a model's 3.9 GB of f32 weights
// would not fit beside the other helpers' work; at 512 rows the products
// are bound by arithmetic, not by the weights' reads.
//
// BM_prefill512_nodes (--full, one thread; BM_smollm2_prefill512_nodes for
// the published model) is the same prompt node by node,
// where its time goes beside the products: milliseconds by kind of node,
// with other_ms what is neither a weight product nor attention. Each node
// runs alone there (the executor's joined pairs apart) and its span holds
// its share of the scheduler's work, so the small nodes read high: on the
// Zen 5 machine the f16 prompt's SwiGLU took 42 ms a prompt there against
// about 16 ms by processor samples of the whole prompt.
//
// BM_state_export and BM_state_import move the portable image of a
// 2,048-token seat (8 layers of 512 keys and values, f16 cache: 32 MiB)
// over the worker's own frame channel, as a host meets them: the worker's
// loop, reader thread and handlers run in this process over two pipes (1
// MiB each), the host side reads every reply's payload into its buffer.
// Beside each, in turns, the same bytes cross the same channel with no
// state work: for export a frame of that payload written by the worker's
// frame writer, for import a frame of that payload read by the worker's
// reader and answered at once (an unknown type). Counter of_copy is the
// state row's MB/s over the plain copy's (medians of the turns).
//
// BM_state_file_export and BM_state_file_import move an 8,192-token seat of
// the same model (128 MiB) to and from a state file of the run's own with 64 MiB
// chunks, beside writing the same bytes with plain write calls and one
// fsync, and reading them back with plain read calls (counter of_plain);
// rss_growth_MB is the export's peak resident growth, which the chunked
// writer bounds by one chunk and the 8 MiB staging piece. BM_state_file_delta
// sets a delta of 64 more tokens against the full export of the same seat
// (counter of_full: the delta's time over the full export's). The seat is
// filled by importing an image of four copies of a 2,048-token prompt's
// cells, placed at positions 0 to 8,191: its bytes are a real cache's.

// BM_run_batch_8 sets one "run_batch" of 8 seats x 1 token against the same
// 8 tokens sent as 8 single "run" requests, in turns over the worker's own
// frame channel (as the state rows), on a q4_0 model of 8 layers of width
// 1024 (ffn 2816, vocabulary 32000) with 8 seats: counter of_single is the
// batch's aggregate tokens/s over the single runs'. Each of the 8 seats holds
// a 16-token prompt first; a seat near its 1,024 cells is rewound to it.
// Counter run4_of_run1 is, on the same worker, a "run" of 4 tokens (every
// row kept, as a draft's verification asks) over a run of 1, both rewound
// after each turn.
//
// BM_mtp_decode sets decoding with 3-token drafts of the NextN block against
// plain decoding, in turns over the frame channel, on a qwen35 model (24
// layers of width 1024, ffn 2816, 8 heads, vocabulary 32000, q4_0, one
// NextN block; in two files, the block in the second). A draft token reads
// the NextN block and the head, 26.6 MB, against the model's 186 MB: with
// the 8 layers of the kit's rows the head alone would make a draft cost
// 0.42 of a decode, where a published model's one NextN layer and head
// cost a tenth to a seventh of it. Each drafting step
// is one "mtp_draft" of 3 tokens, one "run" of the sampled token and the 3
// drafts, and a "rewind" that keeps 2 of them, so the accept rate is 2/3
// whatever the random model drafts; a plain step is one "run" of one
// token. Counter of_plain is the drafting side's tokens/s over the plain
// side's (3 tokens per drafting step, 1 per plain step); run4_of_run1 is the
// plain worker's run of 4 tokens (every row kept) over its run of 1, in
// turns after the steps: what a verification costs beyond a step.
//
// BM_lsa_decode sets a single-token step at 4,096 and 16,384 held cells on a
// stage with an attention profile (every layer indexed; window 512, top-k
// 8, blocks of 64) against the same model with full attention, in turns in
// the same run (counter speedup: full attention's time over the profile's;
// each step is rewound so the seat keeps its length). The model is the
// kit's GLM-4 row at width 512 (8 layers, 8 heads of 64 with their own
// keys, half of each head rotated, ffn 512), F32 weights, so that at 16k
// the cache is 4.5 times the weights a step reads; the profile comes from the test
// tree's fixture (tests/reference/lsa_profile.py, run once through
// python3). Counter select_us is the host selection of one token in one
// layer (FlatIndex::select over the seat's filled index), apart from the
// step. The profile's seat is filled token by token (its micro-batch is
// 1), which takes a while at 16k.

#include <benchmark/benchmark.h>

#include "bench_competition.h"
#include "bench_main.h"
#include "bench_membw.h"
#include "bench_files.h"
#include "bench_rodiv_model.h"
#include "bench_threads.h"
#include "proc_status.h"

#include "bench_turns.h"
#include "corrow_frames.h"
#include "corrow_host.h"
#include "dudavo.h"
#include "lsa/runtime.h"
#include "rodiv-context.h"
#include "stage_context.h"
#include "stage_internal.h"
#include "rodiv.h"
#include "tiny_model.h"

#include "dade-cpu/dade-cpu-impl.h"
#include "dade-cpu/repack/repack.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef BENCH_CORROW_OPENBLAS
#    include <cblas.h>

#    include <random>
#    include <thread>
#endif

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

gguf_test_files::TinyModel shape_1b(dade_type type) {
    gguf_test_files::TinyModel m;
    m.n_layer      = 22;
    m.n_embd       = 2048;
    m.n_head       = 32;
    m.n_head_kv    = 4;
    m.n_ff         = 5632;
    m.n_vocab      = 32000;
    m.type         = type;
    m.weight_scale = 0.05f;
    return m;
}

// 22 layers of width 64: the weights are 1.3 MB, the arithmetic negligible.
gguf_test_files::TinyModel near_empty() {
    gguf_test_files::TinyModel m;
    m.n_layer   = 22;
    m.n_embd    = 64;
    m.n_head    = 4;
    m.n_head_kv = 4;
    m.n_ff      = 64;
    m.n_vocab   = 32;
    m.type      = DADE_TYPE_F32;
    return m;
}

std::string shape_1b_path(dade_type type) {
    return bench_model_file(std::string("bench_corrow_1.1b_") + dade_type_name(type),
                            shape_1b(type));
}

std::string near_empty_path() { return bench_model_file("bench_corrow_near_empty", near_empty()); }

// SmolLM2-135M-Instruct's shape, for the OpenBLAS anchor and the cache's
// bytes per position.
gguf_test_files::TinyModel smollm2_shape(dade_type type) {
    gguf_test_files::TinyModel m;
    m.n_layer   = 30;
    m.n_embd    = 576;
    m.n_head    = 9;
    m.n_head_kv = 3;
    m.n_ff      = 1536;
    m.n_vocab   = 49152;
    m.type      = type;
    return m;
}

// A converted file in the model cache folder, or "" when the hub tests have
// not made it: the stem, a revision of twelve characters and the tail, as
// tests/reference/hub_models.py names them (SmolLM2's f16 and q8_0
// conversions and the library's q4_0 of the f16 one).
std::string cached_conversion(const std::string & stem, const std::string & tail) {
    const char *      env  = getenv("RUNTIME_MODEL_CACHE");
    const char *      home = getenv("HOME");
    const std::string dir  = env && *env ? env : std::string(home ? home : "") + "/.cache/runtime-models";
    std::string       found;
    if (DIR * d = opendir(dir.c_str())) {
        while (dirent * e = readdir(d)) {
            const std::string n = e->d_name;
            // the stem, a revision of twelve characters, the tail
            if (n.size() == stem.size() + 12 + tail.size() && n.compare(0, stem.size(), stem) == 0 &&
                n.compare(n.size() - tail.size(), tail.size(), tail) == 0) {
                found = dir + "/" + n;
            }
        }
        closedir(d);
    }
    return found;
}

std::string smollm2_path(dade_type type) {
    return cached_conversion("HuggingFaceTB--SmolLM2-135M-Instruct-",
                             type == DADE_TYPE_Q4_0 ? "-f16-to-q4_0.gguf"
                                                    : std::string("-") + dade_type_name(type) + ".gguf");
}

// GPT-2 (124M: 12 layers of 768, learned positions, the head tied to the
// token rows) in f16, and all-MiniLM-L6-v2 (a 6-layer BERT encoder of 384)
// in f32, as the hub tests convert them.
std::string gpt2_path() { return cached_conversion("openai-community--gpt2-", "-f16.gguf"); }
std::string minilm_path() { return cached_conversion("sentence-transformers--all-MiniLM-L6-v2-", "-f32.gguf"); }

double file_bytes(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? double(st.st_size) : 0.0;
}

// One model and context per file, kept for the run; the thread count is set
// per row.
BenchLoaded & loaded(const std::string & path) { return bench_loaded(path, bench_all_threads(), nullptr); }

bool decode(rodiv_context * ctx, std::vector<rodiv_token> toks) {
    return rodiv_decode(ctx, rodiv_batch_get_one(toks.data(), int32_t(toks.size()))) == 0;
}

// By (row name, threads), for the closing table: the best decode rate and
// each repetition's share of the read bound.
std::map<std::pair<std::string, int>, std::pair<double, std::vector<double>>> & decode_rates() {
    static std::map<std::pair<std::string, int>, std::pair<double, std::vector<double>>> r;
    return r;
}

const int kPrompt = 512;
const int kSteps  = 128;

// Busy processes beside the decode rows (--busy N).
int g_busy = 0;
// The worker program of the rows through frames (--corrow PATH: another
// build of it, to set two side by side).
const char * g_corrow_program = BENCH_CORROW_PROGRAM;

void BM_init(benchmark::State & state) {
    const dade_type   type = dade_type(state.range(0));
    const std::string path = shape_1b_path(type);
    rodiv_log_set(bench_quiet, nullptr);
    rodiv_backend_init();
    double load_s = 0, ready_s = 0, rss = 0;
    for (auto _ : state) {
        const long long before = proc_status_bytes("VmRSS");
        const auto      t0     = std::chrono::steady_clock::now();
        rodiv_model *   model  = rodiv_model_load_from_file(path.c_str(), rodiv_model_default_params());
        if (model == nullptr) {
            state.SkipWithError("cannot load the model");
            return;
        }
        const auto t1 = std::chrono::steady_clock::now();
        rss           = double(proc_status_bytes("VmRSS") - before);
        rodiv_context_params cp = rodiv_context_default_params();
        cp.n_ctx                = 1024;
        cp.n_batch = cp.n_ubatch = 512;
        cp.n_seq_max             = 1;
        cp.n_threads = cp.n_threads_batch = bench_all_threads();
        rodiv_context * ctx                = rodiv_init_from_model(model, cp);
        // ready: the context made and one warm-up step run, as corrow's init
        const bool ok = ctx != nullptr && decode(ctx, { 1 });
        const auto t2 = std::chrono::steady_clock::now();
        rodiv_free(ctx);
        rodiv_model_free(model);
        if (!ok) {
            state.SkipWithError("cannot make the context");
            return;
        }
        load_s += std::chrono::duration<double>(t1 - t0).count();
        ready_s += std::chrono::duration<double>(t2 - t0).count();
    }
    const double n            = double(state.iterations());
    const double file         = file_bytes(path);
    state.counters["load_s"]  = load_s / n;
    state.counters["ready_s"] = ready_s / n;
    state.counters["file_MB"] = file / 1e6;
    state.counters["rss_MB"]  = rss / 1e6;
    state.counters["rss_of_file"] = rss / file;
    state.SetLabel(dade_type_name(type));
}

#ifdef BENCH_CORROW_OPENBLAS
// Seconds of the prompt's matrix products in f32 by cblas_sgemm on
// n_threads: per layer the query, key, value and output projections and the
// gate, up and down projections over kPrompt rows, then the output head on
// the last row (the only logits a prompt asks for).
double openblas_prompt_seconds(const gguf_test_files::TinyModel & m, int rows, int n_threads) {
    const int d = m.n_embd, kv = m.n_head_kv * (m.n_embd / m.n_head), ff = m.n_ff;
    struct product {
        int out, in;
    };
    const product layer[] = { { d, d }, { kv, d }, { kv, d }, { d, d }, { ff, d }, { ff, d }, { d, ff } };
    static std::vector<std::vector<float>> w;
    static std::vector<float>              head;
    static std::vector<int>                made_for;  // the shape the weights above are of
    std::mt19937                           rng(1);
    std::uniform_real_distribution<float>  u(-0.05f, 0.05f);
    const std::vector<int>                 shape = { d, kv, ff, m.n_vocab };
    if (made_for != shape) {
        made_for = shape;
        w.clear();
        for (const product & p : layer) {
            w.emplace_back(size_t(p.out) * size_t(p.in));
            for (float & x : w.back()) {
                x = u(rng);
            }
        }
        head.resize(size_t(m.n_vocab) * size_t(d));
        for (float & x : head) {
            x = u(rng);
        }
    }
    std::vector<float> x(size_t(rows) * size_t(ff)), y(size_t(rows) * size_t(ff));
    for (float & v : x) {
        v = u(rng);
    }
    openblas_set_num_threads(n_threads);
    // OpenBLAS's threads poll for work a while after a call; the prompt row
    // before ran on the same cores, let its threads settle too
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    for (int l = 0; l < m.n_layer; ++l) {
        for (size_t i = 0; i < std::size(layer); ++i) {
            // Y (rows x out) = X (rows x in) W^T
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, layer[i].out, layer[i].in, 1.0f, x.data(),
                        layer[i].in, w[i].data(), layer[i].in, 0.0f, y.data(), layer[i].out);
        }
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, 1, m.n_vocab, d, 1.0f, x.data(), d, head.data(), d, 0.0f,
                y.data(), m.n_vocab);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
#endif

void prefill512(benchmark::State & state, const std::string & path, const gguf_test_files::TinyModel & shape) {
    const dade_type type    = dade_type(state.range(0));
    const int       threads = bench_threads_arg(state.range(1));
    BenchLoaded &   l       = loaded(path);
    rodiv_set_n_threads(l.ctx, threads, threads);
    const std::vector<rodiv_token> toks = bench_tokens(kPrompt);
    double                         seconds = 0;
    for (auto _ : state) {
        rodiv_memory_clear(rodiv_get_memory(l.ctx), true);
#ifdef BENCH_CORROW_OPENBLAS
        // the repetition before ended with OpenBLAS, whose threads poll for
        // work a while after a call: as its row waits for ours, this one
        // waits for its threads to settle (outside the row's time)
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        state.ResumeTiming();
#endif
        const auto t0 = std::chrono::steady_clock::now();
        if (!decode(l.ctx, toks)) {
            state.SkipWithError("decode failed");
            return;
        }
        rodiv_synchronize(l.ctx);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["tok_per_s"] =
        benchmark::Counter(double(state.iterations()) * kPrompt, benchmark::Counter::kIsRate);
#ifdef BENCH_CORROW_OPENBLAS
    // the faster of two: on a shared machine OpenBLAS's spinning threads
    // lose more to a busy neighbour than the executor's do
    const double blas = std::min(openblas_prompt_seconds(shape, kPrompt, threads),
                                 openblas_prompt_seconds(shape, kPrompt, threads));
    state.counters["openblas_s"]  = blas;
    state.counters["of_openblas"] = blas / (seconds / double(state.iterations()));
    state.SetLabel(std::string(dade_type_name(type)) + " openblas " + openblas_get_corename());
#else
    state.SetLabel(dade_type_name(type));
#endif
}

void BM_prefill512(benchmark::State & state) {
    const dade_type type = dade_type(state.range(0));
    prefill512(state, shape_1b_path(type), shape_1b(type));
}

void BM_smollm2_prefill512(benchmark::State & state) {
    const dade_type type = dade_type(state.range(0));
    prefill512(state, smollm2_path(type), smollm2_shape(type));
}

// The prompt with every node observed, so each node runs alone (the
// executor's joined pairs, such as a norm and its multiplication, run
// apart, and each node's span holds its share of the scheduler's work):
// milliseconds by kind of node (the operator and the result's type, the
// products split into the weights' and the attention's), their sum
// (nodes_ms), and other_ms, what is neither a weight product nor attention.
// Runs setup() untimed and then work() once an iteration with every node
// of work()'s graphs timed (built anew each time: a reused graph would not
// call back), and sets the milliseconds by kind of node, over `per` units
// of work an iteration, as counters: nodes_ms their sum, other_ms what is
// neither a weight product nor attention. False when either failed.
// With by_rows the weight products are parted by their weights' shapes too
// (row length x rows: GPT-2's 768x2304, 768x768, 768x3072, 3072x768 and the
// head's 768x50257), each with its rate of reading them (GB/s): which
// products miss their bytes' time.
bool nodes_by_kind(benchmark::State & state, BenchLoaded & l, double per, const std::function<bool()> & setup,
                   const std::function<bool()> & work, bool by_rows = false) {
    std::map<std::string, double> ms;
    std::map<std::string, double> bytes; // the weights read, by kind
    BenchNodeClock                clock;
    clock.from_ask = true;
    clock.add      = [&ms, &bytes, by_rows](const dade_tensor * t, double s) {
        std::string kind = dade_op_desc(t);
        const bool  weights = t->op == DADE_OP_MUL_MAT && t->src[0]->op == DADE_OP_NONE;
        if (t->op == DADE_OP_MUL_MAT) {
            kind += weights ? "_weights" : "_attention";
        }
        if (weights && by_rows) {
            kind += "_" + std::to_string(t->src[0]->ne[0]) + "x" + std::to_string(t->src[0]->ne[1]);
            bytes[kind + "_" + dade_type_name(t->type)] += double(dade_nbytes(t->src[0]));
        }
        ms[kind + "_" + dade_type_name(t->type)] += 1e3 * s;
    };
    l.ctx->graph_reuse_disable = true;
    bool ok                    = true;
    for (auto _ : state) {
        state.PauseTiming();
        l.ctx->cparams.cb_eval = nullptr;
        ok                     = setup() && ok;
        l.ctx->cparams.cb_eval           = BenchNodeClock::eval;
        l.ctx->cparams.cb_eval_user_data = &clock;
        state.ResumeTiming();
        ok = work() && ok;
    }
    l.ctx->cparams.cb_eval     = nullptr;
    l.ctx->graph_reuse_disable = false;
    if (!ok) {
        state.SkipWithError("decode failed");
        return false;
    }
    const double n   = double(state.iterations()) * per;
    double       sum = 0, other = 0;
    for (const auto & [kind, t] : ms) {
        state.counters[kind] = t / n;
        if (bytes.count(kind) != 0 && t > 0) {
            state.counters[kind + "_GBps"] = bytes[kind] / (t / 1e3) / 1e9;
        }
        sum += t / n;
        const bool weights   = kind.rfind("MUL_MAT_weights", 0) == 0;
        const bool attention = kind.rfind("MUL_MAT_attention", 0) == 0 || kind.rfind("FLASH_ATTN_EXT", 0) == 0 ||
                               kind.rfind("SOFT_MAX", 0) == 0;
        other += weights || attention ? 0 : t / n;
    }
    state.counters["nodes_ms"] = sum;
    state.counters["other_ms"] = other;
    return true;
}

void prefill512_nodes(benchmark::State & state, const std::string & path) {
    const dade_type type    = dade_type(state.range(0));
    const int       threads = bench_threads_arg(state.range(1));
    BenchLoaded &   l       = loaded(path);
    rodiv_set_n_threads(l.ctx, threads, threads);
    const std::vector<rodiv_token> toks = bench_tokens(kPrompt);
    const auto clear = [&] {
        rodiv_memory_clear(rodiv_get_memory(l.ctx), true);
        return true;
    };
    if (nodes_by_kind(state, l, 1.0, clear, [&] { return decode(l.ctx, toks); })) {
        state.SetLabel(dade_type_name(type));
    }
}

void BM_prefill512_nodes(benchmark::State & state) {
    prefill512_nodes(state, shape_1b_path(dade_type(state.range(0))));
}

void BM_smollm2_prefill512_nodes(benchmark::State & state) {
    prefill512_nodes(state, smollm2_path(dade_type(state.range(0))));
}

// The token embedding's rows but one, which a single-token step never reads
// (the file holds the output matrix apart).
double embedding_unread(const gguf_test_files::TinyModel & m) {
    return double(dade_row_size(m.type, m.n_embd)) * double(m.n_vocab - 1);
}

// Bytes of keys and values one position holds over all layers, f16 cache.
double kv_row_f16(const gguf_test_files::TinyModel & m) {
    return double(m.n_layer) * 2.0 * double(m.n_head_kv * (m.n_embd / m.n_head)) * 2.0;
}

// What a single-token step reads after `prompt` tokens, on average over
// kSteps steps: the weights but `unread`, and the cache.
double step_bytes(const rodiv_model * model, double unread, double kv_row, int prompt) {
    return double(rodiv_model_size(model)) - unread + kv_row * (prompt + 0.5 * kSteps);
}

// kSteps single-token steps after a prompt of `prompt` tokens; the rate and
// its share of the read bound at the same threads. kv_row: bytes of keys
// and values one position holds over all layers; unread: bytes of the file's
// weights a step does not read (the token embedding but the token's row).
void decode_steps(benchmark::State & state, const std::string & path, const std::string & row, int threads,
                  int prompt, double kv_row, double unread) {
    BenchLoaded & l = loaded(path);
    rodiv_set_n_threads(l.ctx, threads, threads);
    std::vector<rodiv_token> toks = bench_tokens(prompt + kSteps);
    const int n_vocab = rodiv_vocab_n_tokens(rodiv_model_get_vocab(l.model));
    for (rodiv_token & t : toks) {
        t %= n_vocab;
    }
    const double         bytes   = step_bytes(l.model, unread, kv_row, prompt);
    double       seconds = 0;  // the steps'
    double       read_s  = 0;  // the read passes', one after each step
    double       read_b  = 0;
    competition  busy(g_busy);
    dade_cpu_wait_counts waits = {};
    rodiv_stage_phase_times phases = {};  // the steps' (the context's own times)
    const bool          ab_place = getenv("BENCH_AB_PLACE") != nullptr;
    const bool          ab_same  = ab_place && std::string(getenv("BENCH_AB_PLACE")) == "aa";
    std::vector<double> ab_s[2];
    int                 ab_round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        rodiv_memory_clear(rodiv_get_memory(l.ctx), true);
        if (!decode(l.ctx, std::vector<rodiv_token>(toks.begin(), toks.begin() + prompt))) {
            state.SkipWithError("prompt failed");
            return;
        }
        rodiv_synchronize(l.ctx);
        rodiv_stage_phase_times prompt_phases;
        rodiv_stage_phase_times_take(l.ctx, &prompt_phases);
        state.ResumeTiming();
        dade_cpu_count_waits(true);
        for (int i = 0; i < kSteps; ++i) {
            const int form = (i + ab_round) & 1;
            if (ab_place) {
                dade::cpu::repack::dade_repack_first_by_place = form == 0 || ab_same;
            }
            const auto t0 = std::chrono::steady_clock::now();
            if (!decode(l.ctx, { toks[size_t(prompt + i)] })) {
                state.SkipWithError("decode failed");
                return;
            }
            rodiv_synchronize(l.ctx);
            const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            seconds += dt;
            ab_s[form].push_back(dt);
            state.PauseTiming();
            const auto [s, b] = bench_read_pass(size_t(bytes), threads);
            read_s += s;
            read_b += b;
            state.ResumeTiming();
        }
        ++ab_round;
        dade::cpu::repack::dade_repack_first_by_place = true;
        const dade_cpu_wait_counts c = dade_cpu_wait_counts_get();
        dade_cpu_count_waits(false);
        dade_cpu_wait_counts_add(&waits, &c);
        rodiv_stage_phase_times p;
        rodiv_stage_phase_times_take(l.ctx, &p);
        phases.t_decode_us += p.t_decode_us;
        phases.t_submit_us += p.t_submit_us;
        phases.t_graph_us += p.t_graph_us;
        phases.t_sync_us += p.t_sync_us;
    }
    const double steps = double(state.iterations()) * kSteps;
    const double tps   = steps / seconds;
    // the passes read whole shares, a few bytes short of `bytes`
    const double bound = read_s > 0 ? (read_b / read_s) / bytes : 0.0;
    state.counters["tok_per_s"]       = tps;
    state.counters["ms_per_tok"]      = 1e3 / tps;
    state.counters["bound_tok_per_s"] = bound;
    state.counters["of_bound"]        = bound > 0 ? tps / bound : 0.0;
    if (ab_place) {
        state.counters["ab_a_ms"]   = bench_median(ab_s[0]) * 1e3;
        state.counters["ab_b_ms"]   = bench_median(ab_s[1]) * 1e3;
        state.counters["ab_a_of_b"] = bench_median(ab_s[0]) / bench_median(ab_s[1]);
    }
    // where the steps' time went (the executor's wait counts): units of
    // several tasks, their tails, units of one task, and the wake-up calls
    const double step_ns = seconds * 1e9;
    state.counters["units_of_step"]  = double(waits.unit_ns) / step_ns;
    state.counters["tails_of_step"]  = double(waits.tail_ns) / step_ns;
    state.counters["serial_of_step"] = double(waits.serial_ns) / step_ns;
    // the graph computes' share: the rest is the context's work around them
    // (graph build or reuse, inputs, the outputs' copy)
    state.counters["compute_of_step"] = double(waits.compute_ns) / step_ns;
    // the products' units and the attention's, and the products' own rate
    // of reading their weights against the read passes'
    state.counters["products_of_step"] = double(waits.product_ns) / step_ns;
    state.counters["attn_of_step"]     = double(waits.attn_ns) / step_ns;
    state.counters["products_of_read"] =
        waits.product_ns > 0 && read_b > 0 ? (double(waits.product_bytes) / double(waits.product_ns)) /
                                                 (read_b / read_s / 1e9)
                                           : 0.0;
    state.counters["wake_us_per_tok"] = double(waits.wake_ns) / 1e3 / steps;
    state.counters["sleeps_per_tok"]  = double(waits.sleeps) / steps;
    // the kept plan's check of the graph's records, and the kickoff's
    // wake-up of the workers asleep through the read pass since the step before
    state.counters["check_us_per_tok"]   = double(waits.check_ns) / 1e3 / steps;
    state.counters["kickoff_us_per_tok"] = double(waits.kickoff_ns) / 1e3 / steps;
    // the context's own work a token outside the scheduler's compute (the
    // batch, the memory, the graph's reuse and inputs, the outputs' copy),
    // of it the graph's reuse and inputs and the logits' copy, and the
    // scheduler's share of its compute beyond the graph computes
    state.counters["context_us_per_tok"] = double(phases.t_decode_us - phases.t_submit_us) / steps;
    state.counters["graph_us_per_tok"]   = double(phases.t_graph_us) / steps;
    state.counters["outputs_us_per_tok"] = double(phases.t_sync_us) / steps;
    state.counters["sched_us_per_tok"] =
        (double(phases.t_submit_us) - double(waits.compute_ns) / 1e3) / steps;
    auto & [best, ratios] = decode_rates()[{ row, threads }];
    best                  = std::max(best, tps);  // the best repetition
    ratios.push_back(bound > 0 ? tps / bound : 0.0);
}

void BM_decode128(benchmark::State & state) {
    const dade_type type    = dade_type(state.range(0));
    const int       threads = bench_threads_arg(state.range(1));
    const auto      m       = shape_1b(type);
    decode_steps(state, shape_1b_path(type), std::string("decode ") + dade_type_name(type), threads, kPrompt,
                 kv_row_f16(m), embedding_unread(m));
    state.SetLabel(dade_type_name(type));
}

void BM_smollm2_decode128(benchmark::State & state) {
    const dade_type type    = dade_type(state.range(0));
    const int       threads = bench_threads_arg(state.range(1));
    const auto      m       = smollm2_shape(type);
    decode_steps(state, smollm2_path(type), std::string("smollm2 decode ") + dade_type_name(type), threads, kPrompt,
                 kv_row_f16(m), 0.0);
    state.SetLabel(dade_type_name(type));
}

// A step reads the position table's one row of the 1024.
void BM_gpt2_decode128(benchmark::State & state) {
    const int    threads = bench_threads_arg(state.range(0));
    const double kv_row  = 12.0 * 2.0 * 768.0 * 2.0;
    decode_steps(state, gpt2_path(), "gpt2 decode f16", threads, kPrompt, kv_row, 1023.0 * 768.0 * 2.0);
    state.SetLabel("f16");
}

// Decode steps node by node (one thread unless given): milliseconds a
// token by kind of node, as BM_prefill512_nodes gives them for the prompt.
// On several threads each node is a compute of its own, its kickoff in its
// time.
bool decode_nodes(benchmark::State & state, const std::string & path, int threads = 1, bool by_rows = false) {
    BenchLoaded & l = loaded(path);
    rodiv_set_n_threads(l.ctx, threads, threads);
    std::vector<rodiv_token> toks    = bench_tokens(kPrompt + kSteps);
    const int                n_vocab = rodiv_vocab_n_tokens(rodiv_model_get_vocab(l.model));
    for (rodiv_token & t : toks) {
        t %= n_vocab;
    }
    const auto prompt = [&] {
        rodiv_memory_clear(rodiv_get_memory(l.ctx), true);
        return decode(l.ctx, std::vector<rodiv_token>(toks.begin(), toks.begin() + kPrompt));
    };
    const auto steps = [&] {
        bool ok = true;
        for (int i = 0; i < kSteps && ok; ++i) {
            ok = decode(l.ctx, { toks[size_t(kPrompt + i)] });
        }
        return ok;
    };
    return nodes_by_kind(state, l, kSteps, prompt, steps, by_rows);
}

// GPT-2's products by their weights' rows, on 1 thread and on 4.
void BM_gpt2_decode_nodes(benchmark::State & state) {
    if (decode_nodes(state, gpt2_path(), bench_threads_arg(state.range(0)), true)) {
        state.SetLabel("f16");
    }
}

// The generated 1.1B shape's steps (q4_0): where a one-thread token goes
// beside its weights' reads.
void BM_decode_nodes(benchmark::State & state) {
    if (decode_nodes(state, shape_1b_path(DADE_TYPE_Q4_0))) {
        state.SetLabel("q4_0");
    }
}

// 64 sentences of 16 tokens, each its own batch from an empty memory, as
// the worker runs one sentence after another for scripts/corrow-embed (the
// hidden rows out, unpooled); sentences_per_s over the run.
void BM_minilm_embed64(benchmark::State & state) {
    const int            threads = bench_threads_arg(state.range(0));
    rodiv_context_params cp      = bench_ctx_params(threads);
    cp.n_ctx                     = 512;
    cp.embeddings                = true;
    cp.pooling_type              = 0;
    static std::map<int, std::unique_ptr<BenchLoaded>> kept;
    auto & slot = kept[threads];
    if (!slot) {
        slot = bench_load_ctx(minilm_path(), "all-MiniLM-L6-v2", cp);
    }
    BenchLoaded &            l    = *slot;
    std::vector<rodiv_token> toks = bench_tokens(64 * 16);
    const int n_vocab = rodiv_vocab_n_tokens(rodiv_model_get_vocab(l.model));
    for (rodiv_token & t : toks) {
        t %= n_vocab;
    }
    double seconds = 0;
    for (auto _ : state) {
        for (int s = 0; s < 64; ++s) {
            const auto t0 = std::chrono::steady_clock::now();
            rodiv_memory_clear(rodiv_get_memory(l.ctx), true);
            if (!decode(l.ctx, std::vector<rodiv_token>(toks.begin() + s * 16, toks.begin() + (s + 1) * 16))) {
                state.SkipWithError("encode failed");
                return;
            }
            rodiv_synchronize(l.ctx);
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
    }
    state.counters["sentences_per_s"] = double(state.iterations()) * 64.0 / seconds;
    state.SetLabel("f32");
}

void BM_near_empty(benchmark::State & state) {
    const int  threads = bench_threads_arg(state.range(0));
    const auto m       = near_empty();
    const double kv_row = double(m.n_layer) * 2.0 * double(m.n_embd) * 2.0;
    decode_steps(state, near_empty_path(), "near-empty", threads, 1, kv_row, embedding_unread(m));
}

// What the reports add. Run: a single-token evaluation with the run
// reply's report members (the residency increase and the lookahead
// report) against the same evaluation without them, the two taking turns.
// Init: the worker's whole init request of the tiny model (its ready reply
// written to /dev/null, the previous stage destroyed outside the time);
// then, on the stage it made, the parts the reports add are timed apart:
// the ready reply's report calls with their text (attention record,
// buffers with the footprint, residency, load timings) and the placement
// pass that creation runs (once more, after the context's own reservation
// was repeated and the operator list emptied, so that the pass meets the
// scheduler as creation leaves it). init_added_percent is those parts over
// the request without them.
void BM_reports_run(benchmark::State & state) {
    rodiv_log_set(bench_quiet, nullptr);
    gguf_test_files::TinyModel m;
    m.n_layer              = 4;
    const std::string path = bench_model_file("bench_corrow_reports_tiny", m);
    dudavo_params p{};
    p.model_path      = path.c_str();
    p.is_first_stage  = 1;
    p.is_last_stage   = 1;
    p.n_ctx           = 4096;
    p.n_gpu_layers    = -1;
    p.flash_attn_type = -1;
    p.type_k = p.type_v = -1;
    dudavo_context * stage = dudavo_create(&p);
    if (!stage || dudavo_begin_generation(stage, 1, 1) != DUDAVO_OK) {
        state.SkipWithError("cannot create the stage");
        return;
    }
    HostState hs;
    hs.stage = stage;
    std::vector<float> out((size_t) dudavo_vocab_size(stage));
    int32_t            pos = 0;
    const auto         step = [&](bool reports) {
        if (pos >= 4000) {
            dudavo_begin_generation(stage, 1, 1);
            pos = 0;
        }
        const int32_t id = 1 + pos % 30;
        dudavo_eval_tokens(stage, &id, 1, &pos, 1, out.data(), (int32_t) out.size());
        ++pos;
        if (reports) {
            benchmark::DoNotOptimize(residency_since_report(hs) + lookahead_json(stage));
        }
    };
    bench_turns t;
    for (auto _ : state) {
        t = bench_take_turns([&] { step(true); }, [&] { step(false); }, 7, 0.2);
    }
    state.counters["with_ms"]     = bench_median(t.a) * 1e3;
    state.counters["without_ms"]  = bench_median(t.b) * 1e3;
    state.counters["overhead_ms"] = (bench_median(t.a) - bench_median(t.b)) * 1e3;

    // init: the whole request, then the parts the reports add, apart
    const int null_fd = open("/dev/null", O_WRONLY);
    set_frame_output_fd(null_fd);
    const std::string init = "{\"type\":\"init\",\"modelPath\":\"" + path +
                             "\",\"isFirstStage\":true,\"isLastStage\":true,\"nCtx\":4096,\"requireGpu\":false}";
    HostState           ih;
    std::vector<double> init_s, report_s, place_s;
    for (int r = 0; r < 15; ++r) {
        {
            std::lock_guard<std::mutex> lock(g_prefetch_mu);
            g_prefetch_ctx = nullptr;
        }
        dudavo_destroy(ih.stage);
        ih.stage      = nullptr;
        const auto t0 = std::chrono::steady_clock::now();
        if (!handle_init(ih, init) || !ih.stage) {
            state.SkipWithError("the init request failed");
            break;
        }
        const auto              t1 = std::chrono::steady_clock::now();
        dudavo_context *        s  = ih.stage;
        dudavo_attn_info        a{};
        dudavo_memory_buffers   b{};
        dudavo_expert_residency e{};
        dudavo_load_timings     l{};
        dudavo_attn_info_get(s, 0, &a, sizeof(a));
        dudavo_memory_buffers_get(s, &b);
        dudavo_expert_residency_get(s, &e);
        dudavo_load_timings_get(s, &l, sizeof(l));
        benchmark::DoNotOptimize(attn_info_json(a, dudavo_cpu_ops(s)) + memory_buffers_json(b) +
                                 expert_residency_json(e, nullptr) + std::to_string(l.model_load_ms));
        const auto t2 = std::chrono::steady_clock::now();
        s->ctx->sched_need_reserve = true;
        s->ctx->sched_reserve();
        s->cpu_ops.clear();
        s->first_cpu_op = -1;
        const auto t3   = std::chrono::steady_clock::now();
        measure_placement(s);
        const auto t4 = std::chrono::steady_clock::now();
        init_s.push_back(std::chrono::duration<double>(t1 - t0).count());
        report_s.push_back(std::chrono::duration<double>(t2 - t1).count());
        place_s.push_back(std::chrono::duration<double>(t4 - t3).count());
    }
    {
        std::lock_guard<std::mutex> lock(g_prefetch_mu);
        g_prefetch_ctx = nullptr;
    }
    dudavo_destroy(ih.stage);
    set_frame_output_fd(1);
    close(null_fd);
    if (init_s.empty()) {
        dudavo_destroy(stage);
        return;
    }
    const double init_ms = bench_median(init_s), place = bench_median(place_s), reports = bench_median(report_s);
    state.counters["init_ms"]            = init_ms * 1e3;
    state.counters["init_reports_ms"]    = reports * 1e3;
    state.counters["init_placement_ms"]  = place * 1e3;
    state.counters["init_added_percent"] = 100.0 * (reports + place) / (init_ms - reports - place);
    dudavo_destroy(stage);
}

void print_rates() {
    std::string last;
    for (auto & [key, rate] : decode_rates()) {
        if (key.first != last) {
            printf("%s%s:", last.empty() ? "" : "\n", key.first.c_str());
            last = key.first;
        }
        std::vector<double> & r = rate.second;
        std::sort(r.begin(), r.end());
        printf("  %d thr %.2f tok/s (%.3f ms) %.2f of read", key.second, rate.first, 1e3 / rate.first,
               r.empty() ? 0.0 : r[r.size() / 2]);
    }
    if (!last.empty()) {
        printf("\n");
    }
}


// ---------------------------------------------------------------------------
// Seat state over frames
// ---------------------------------------------------------------------------

gguf_test_files::TinyModel state_shape() {
    gguf_test_files::TinyModel m;
    m.n_layer      = 8;
    m.n_embd       = 512;
    m.n_head       = 8;
    m.n_head_kv    = 8;
    m.n_ff         = 256;
    m.n_vocab      = 32;
    m.type         = DADE_TYPE_F16;
    m.weight_scale = 0.05f;
    return m;
}

const int kStateTokens = 2048;

bool put_all(int fd, const void * p, size_t n) {
    const uint8_t * b = (const uint8_t *) p;
    while (n > 0) {
        const ssize_t w = write(fd, b, n);
        if (w <= 0) {
            return false;
        }
        b += w;
        n -= (size_t) w;
    }
    return true;
}

bool get_all(int fd, void * p, size_t n) {
    uint8_t * b = (uint8_t *) p;
    while (n > 0) {
        const ssize_t r = read(fd, b, n);
        if (r <= 0) {
            return false;
        }
        b += r;
        n -= (size_t) r;
    }
    return true;
}

// The host's ends of a worker's two pipes: requests out, replies in.
struct FrameClient {
    int                  to_worker = -1, from_worker = -1;
    int                  reply_fd = -1;     // an in-process worker's reply pipe, else -1
    std::vector<uint8_t> payload;           // the host's buffer, reused
    size_t               payload_size = 0;  // of the last reply

    bool send(const std::string & json, const void * data = nullptr, size_t n = 0) {
        if (reply_fd >= 0) {
            set_frame_output_fd(reply_fd);
        }
        uint8_t        h[12];
        const uint64_t jl = json.size();
        for (int i = 0; i < 4; ++i) {
            h[i] = (uint8_t) (jl >> (8 * i));
        }
        for (int i = 0; i < 8; ++i) {
            h[4 + i] = (uint8_t) ((uint64_t) n >> (8 * i));
        }
        // A small request goes out in one write, as a host writes a frame:
        // three writes wake the worker's reader three times (on one
        // processor each wake-up ran before the host's next write)
        if (12 + json.size() + n <= kOneWrite) {
            out.assign(h, h + 12);
            out.insert(out.end(), json.begin(), json.end());
            out.insert(out.end(), (const uint8_t *) data, (const uint8_t *) data + n);
            return put_all(to_worker, out.data(), out.size());
        }
        return put_all(to_worker, h, 12) && put_all(to_worker, json.data(), json.size()) &&
               (n == 0 || put_all(to_worker, data, n));
    }
    static constexpr size_t kOneWrite = 64 * 1024;
    std::vector<uint8_t>    out;  // a small request's bytes, reused

    // The next reply's JSON text; its payload into `payload`.
    std::string reply() {
        uint8_t h[12];
        if (!get_all(from_worker, h, 12)) {
            return std::string();
        }
        uint32_t jl = 0;
        uint64_t pl = 0;
        for (int i = 0; i < 4; ++i) {
            jl |= (uint32_t) h[i] << (8 * i);
        }
        for (int i = 0; i < 8; ++i) {
            pl |= (uint64_t) h[4 + i] << (8 * i);
        }
        std::string json(jl, '\0');
        if (payload.size() < pl) {
            payload.resize(pl);
        }
        if (!get_all(from_worker, json.data(), jl) || !get_all(from_worker, payload.data(), pl)) {
            return std::string();
        }
        payload_size = pl;
        return json;
    }

    std::string call(const std::string & json, const void * data = nullptr, size_t n = 0) {
        return send(json, data, n) ? reply() : std::string();
    }
};

// The worker's loop in this process, and the host's ends of its pipes.
// Workers share the process's frame writer: each request points it at its
// own worker's reply pipe (one request runs at a time), so that two of them
// can take turns.
struct FrameHost : FrameClient {
    HostState    state;
    FrameQueue * queue = nullptr;  // its reader thread is detached
    std::thread  loop;

    FrameHost() {
        int req[2], rep[2];
        if (pipe(req) != 0 || pipe(rep) != 0) {
            return;
        }
        for (int fd : {req[1], rep[1]}) {
            fcntl(fd, F_SETPIPE_SZ, 1 << 20);
        }
        to_worker   = req[1];
        from_worker = rep[0];
        reply_fd    = rep[1];
        set_frame_output_fd(rep[1]);
        queue = new FrameQueue(req[0]);
        loop  = std::thread([this] { run_request_loop(*queue, state); });
    }
    ~FrameHost() {
        close(to_worker);
        if (loop.joinable()) {
            loop.join();
        }
    }
};

bool has_type(const std::string & reply, const char * type) {
    return reply.find(std::string("\"type\":\"") + type + "\"") != std::string::npos;
}

// The `corrow` program as a host runs it: a child process whose standard
// input and output are the two pipes (the system's default size), its log
// to /dev/null. Ends with "dispose" and waits for the exit.
struct WorkerProcess : FrameClient {
    pid_t pid = -1;

    explicit WorkerProcess(const char * program) {
        int req[2], rep[2];
        if (pipe2(req, O_CLOEXEC) != 0) {
            return;
        }
        if (pipe2(rep, O_CLOEXEC) != 0) {
            close(req[0]);
            close(req[1]);
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, req[0], 0);
        posix_spawn_file_actions_adddup2(&fa, rep[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        char * const argv[] = {const_cast<char *>(program), nullptr};
        if (posix_spawn(&pid, program, &fa, nullptr, argv, environ) != 0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&fa);
        close(req[0]);
        close(rep[1]);
        to_worker   = req[1];
        from_worker = rep[0];
    }
    // The hello, an init of the whole model at path on threads, and a begun
    // seat, as a host starts one; false where any reply is not the one due.
    bool seat(const std::string & path, int threads) {
        const std::string init = "{\"type\":\"init\",\"requireGpu\":false,\"modelPath\":\"" + path +
                                 "\",\"isFirstStage\":true,\"isLastStage\":true,\"nCtx\":1024,\"nThreads\":" +
                                 std::to_string(threads) + "}";
        return pid >= 0 && has_type(reply(), "hello") && has_type(call(init), "ready") &&
               has_type(call("{\"type\":\"begin\"}"), "began");
    }
    ~WorkerProcess() {
        if (pid > 0) {
            send("{\"type\":\"dispose\"}");
        }
        close(to_worker);
        close(from_worker);
        if (pid > 0) {
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
};

double reply_ms(const std::string & reply, const char * key) {
    const std::string k  = std::string("\"") + key + "\":";
    const size_t      at = reply.find(k);
    return at == std::string::npos ? 0.0 : strtod(reply.c_str() + at + k.size(), nullptr);
}

// kSteps single-token steps of the generated 1.1B shape in q4_0 through the
// `corrow` program, as a host sends them (one "run" of one token id, the
// whole logits row back), beside the same steps in this process's context
// and a read pass after each: worker step, pass, in-process step, pass, in
// turn, at the same cache length. The worker's time is the host's, from the
// request's first byte written to the reply's last byte read.
void BM_worker_decode128(benchmark::State & state) {
    signal(SIGPIPE, SIG_IGN);
    const int         threads = bench_threads_arg(state.range(0));
    const auto        m       = shape_1b(DADE_TYPE_Q4_0);
    const std::string path    = shape_1b_path(DADE_TYPE_Q4_0);
    BenchLoaded &     l       = loaded(path);
    rodiv_set_n_threads(l.ctx, threads, threads);
    WorkerProcess     w(g_corrow_program);
    if (!w.seat(path, threads)) {
        state.SkipWithError("the corrow program did not start its seat");
        return;
    }
    std::vector<rodiv_token> toks    = bench_tokens(kPrompt + 2 * kSteps);
    const int                n_vocab = rodiv_vocab_n_tokens(rodiv_model_get_vocab(l.model));
    for (rodiv_token & t : toks) {
        t %= n_vocab;
    }
    // the interleaved steps' bytes; the back-to-back steps come after them
    const double bytes       = step_bytes(l.model, embedding_unread(m), kv_row_f16(m), kPrompt);
    const double burst_bytes = step_bytes(l.model, embedding_unread(m), kv_row_f16(m), kPrompt + kSteps);
    double       worker_s = 0, inproc_s = 0, read_s = 0, read_b = 0;
    double       burst_s = 0, burst_inproc_s = 0, burst_read_s = 0, burst_read_b = 0;
    // the worker's evalMs, the rest of each round trip, and of that the
    // part outside the handler (the request's way in, the reply's way out)
    struct hop_times {
        std::vector<double> eval_ms, frame_ms, channel_ms, inproc_ms;
    } turns, burst;
    const std::string prompt =
        "{\"type\":\"run\",\"kind\":\"tokens\",\"nTokens\":" + std::to_string(kPrompt) + ",\"logitsToKeep\":1}";
    bool       ok          = true;
    const auto worker_step = [&](int at, hop_times & h) {
        const rodiv_token id = toks[size_t(at)];
        const auto        t0 = std::chrono::steady_clock::now();
        const std::string r  = w.call(
             "{\"type\":\"run\",\"kind\":\"tokens\",\"nTokens\":1,\"positions\":[" + std::to_string(at) + "]}", &id, 4);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ok             = ok && has_type(r, "result") && w.payload_size == size_t(n_vocab) * 4;
        h.eval_ms.push_back(reply_ms(r, "evalMs"));
        h.frame_ms.push_back(s * 1e3 - h.eval_ms.back());
        h.channel_ms.push_back(s * 1e3 - reply_ms(r, "totalMs"));
        return s;
    };
    const auto inproc_step = [&](int at) {
        const auto t0 = std::chrono::steady_clock::now();
        ok            = ok && decode(l.ctx, {toks[size_t(at)]});
        rodiv_synchronize(l.ctx);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    for (auto _ : state) {
        state.PauseTiming();
        rodiv_memory_clear(rodiv_get_memory(l.ctx), true);
        if (!has_type(w.call("{\"type\":\"rewind\",\"nKeep\":0}"), "rewound") ||
            !has_type(w.call(prompt, toks.data(), size_t(kPrompt) * 4), "result") ||
            !decode(l.ctx, std::vector<rodiv_token>(toks.begin(), toks.begin() + kPrompt))) {
            state.SkipWithError("prompt failed");
            return;
        }
        rodiv_synchronize(l.ctx);
        state.ResumeTiming();
        for (int i = 0; i < kSteps && ok; ++i) {
            worker_s += worker_step(kPrompt + i, turns);
            state.PauseTiming();
            const auto [s, b] = bench_read_pass(size_t(bytes), threads);
            read_s += s;
            read_b += b;
            state.ResumeTiming();
            const double s_in = inproc_step(kPrompt + i);
            inproc_s += s_in;
            turns.inproc_ms.push_back(s_in * 1e3);
            state.PauseTiming();
            const auto [s2, b2] = bench_read_pass(size_t(bytes), threads);
            read_s += s2;
            read_b += b2;
            state.ResumeTiming();
        }
        // back to back, as a host streams tokens: the pool's threads meet
        // the next step after the host's turn, not after a read pass
        for (int i = 0; i < kSteps && ok; ++i) {
            burst_s += worker_step(kPrompt + kSteps + i, burst);
        }
        for (int i = 0; i < kSteps && ok; ++i) {
            burst_inproc_s += inproc_step(kPrompt + kSteps + i);
        }
        state.PauseTiming();
        for (int i = 0; i < kSteps; ++i) {
            const auto [s, b] = bench_read_pass(size_t(burst_bytes), threads);
            burst_read_s += s;
            burst_read_b += b;
        }
        state.ResumeTiming();
    }
    if (!ok) {
        state.SkipWithError("a step failed");
        return;
    }
    const double steps = double(state.iterations()) * kSteps;
    const double tps = steps / worker_s, inproc_tps = steps / inproc_s;
    const double bound                      = read_s > 0 ? (read_b / read_s) / bytes : 0.0;
    const double burst_bound                = burst_read_s > 0 ? (burst_read_b / burst_read_s) / burst_bytes : 0.0;
    state.counters["tok_per_s"]             = tps;
    state.counters["ms_per_tok"]            = 1e3 / tps;
    state.counters["of_bound"]              = bound > 0 ? tps / bound : 0.0;
    state.counters["inproc_of_bound"]       = bound > 0 ? inproc_tps / bound : 0.0;
    state.counters["of_inproc"]             = tps / inproc_tps;
    state.counters["eval_ms"]               = bench_median(turns.eval_ms);
    state.counters["frame_ms"]              = bench_median(turns.frame_ms);
    state.counters["channel_ms"]            = bench_median(turns.channel_ms);
    state.counters["inproc_ms"]             = bench_median(turns.inproc_ms);
    state.counters["burst_frame_ms"]        = bench_median(burst.frame_ms);
    state.counters["burst_channel_ms"]      = bench_median(burst.channel_ms);
    state.counters["burst_of_bound"]        = burst_bound > 0 ? steps / burst_s / burst_bound : 0.0;
    state.counters["burst_inproc_of_bound"] = burst_bound > 0 ? steps / burst_inproc_s / burst_bound : 0.0;
    state.counters["burst_of_inproc"]       = burst_inproc_s / burst_s;
    auto & [best, ratios]                   = decode_rates()[{"worker decode q4_0", threads}];
    best                                    = std::max(best, tps);
    ratios.push_back(bound > 0 ? tps / bound : 0.0);
    state.SetLabel("q4_0");
}

// The second `corrow` of BM_worker_ab (--corrow-b PATH), null without one.
const char * g_corrow_b = nullptr;

// Two builds of `corrow` (--corrow, --corrow-b) serving the same steps in
// turns, each step followed by a read pass, the order rotating from step to
// step: the builds meet the same memory, the same load and the same cold
// caches, so that a change of a few hundredths of a millisecond a step
// shows through the machine's drift (the two builds in separate runs of
// BM_worker_decode128 move by more than that from run to run). Counters:
// each build's medians (a_ and b_: the host's round trip, the worker's
// evalMs, the part of the round trip outside the handler), the medians of
// the steps' paired differences (d_: b's step less a's step of the same
// position), and b_of_a, the b build's summed round trips over a's.
void BM_worker_ab(benchmark::State & state) {
    signal(SIGPIPE, SIG_IGN);
    const int         threads = bench_threads_arg(state.range(0));
    const auto        m       = shape_1b(DADE_TYPE_Q4_0);
    const std::string path    = shape_1b_path(DADE_TYPE_Q4_0);
    BenchLoaded &     l       = loaded(path);
    WorkerProcess   wa(g_corrow_program), wb(g_corrow_b);
    WorkerProcess * ws[2] = { &wa, &wb };
    for (WorkerProcess * w : ws) {
        if (!w->seat(path, threads)) {
            state.SkipWithError("a corrow program did not start its seat");
            return;
        }
    }
    const int                n_vocab = rodiv_vocab_n_tokens(rodiv_model_get_vocab(l.model));
    std::vector<rodiv_token> toks    = bench_tokens(kPrompt + kSteps);
    for (rodiv_token & t : toks) {
        t %= n_vocab;
    }
    const double      bytes = step_bytes(l.model, embedding_unread(m), kv_row_f16(m), kPrompt);
    const std::string prompt =
        "{\"type\":\"run\",\"kind\":\"tokens\",\"nTokens\":" + std::to_string(kPrompt) + ",\"logitsToKeep\":1}";
    std::vector<double> rt[2], ev[2], ch[2];
    bool                ok   = true;
    const auto          step = [&](int k, int at) {
        const rodiv_token id = toks[size_t(at)];
        const auto        t0 = std::chrono::steady_clock::now();
        const std::string r  = ws[k]->call(
             "{\"type\":\"run\",\"kind\":\"tokens\",\"nTokens\":1,\"positions\":[" + std::to_string(at) + "]}", &id, 4);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        ok              = ok && has_type(r, "result") && ws[k]->payload_size == size_t(n_vocab) * 4;
        rt[k].push_back(ms);
        ev[k].push_back(reply_ms(r, "evalMs"));
        ch[k].push_back(ms - reply_ms(r, "totalMs"));
    };
    for (auto _ : state) {
        for (WorkerProcess * w : ws) {
            if (!has_type(w->call("{\"type\":\"rewind\",\"nKeep\":0}"), "rewound") ||
                !has_type(w->call(prompt, toks.data(), size_t(kPrompt) * 4), "result")) {
                state.SkipWithError("prompt failed");
                return;
            }
        }
        for (int i = 0; i < kSteps && ok; ++i) {
            for (int j = 0; j < 2; ++j) {
                step((i + j) % 2, kPrompt + i);
                bench_read_pass(size_t(bytes), threads);
            }
        }
    }
    if (!ok) {
        state.SkipWithError("a step failed");
        return;
    }
    const auto paired = [](const std::vector<double> & a, const std::vector<double> & b) {
        std::vector<double> d(a.size());
        for (size_t i = 0; i < a.size(); ++i) {
            d[i] = b[i] - a[i];
        }
        return bench_median(d);
    };
    const char * names[2][3] = { { "a_rt_ms", "a_eval_ms", "a_channel_ms" }, { "b_rt_ms", "b_eval_ms", "b_channel_ms" } };
    for (int k = 0; k < 2; ++k) {
        state.counters[names[k][0]] = bench_median(rt[k]);
        state.counters[names[k][1]] = bench_median(ev[k]);
        state.counters[names[k][2]] = bench_median(ch[k]);
    }
    state.counters["d_rt_ms"]      = paired(rt[0], rt[1]);
    state.counters["d_eval_ms"]    = paired(ev[0], ev[1]);
    state.counters["d_channel_ms"] = paired(ch[0], ch[1]);
    double sum[2]                  = { 0, 0 };
    for (int k = 0; k < 2; ++k) {
        for (double v : rt[k]) {
            sum[k] += v;
        }
    }
    state.counters["b_of_a"] = sum[1] / sum[0];
    state.SetLabel("q4_0");
}

// A worker serving the state model, with a seat of kStateTokens tokens.
FrameHost * state_host(std::string & why) {
    static std::unique_ptr<FrameHost> host;
    if (host) {
        return host.get();
    }
    rodiv_log_set(bench_quiet, nullptr);
    const std::string path = bench_model_file("bench_corrow_state_8x512", state_shape());
    auto              h    = std::make_unique<FrameHost>();
    const std::string init = "{\"type\":\"init\",\"requireGpu\":false,\"modelPath\":\"" + path +
                             "\",\"isFirstStage\":true,\"isLastStage\":true,\"nCtx\":" +
                             std::to_string(kStateTokens) + ",\"nThreads\":" + std::to_string(bench_all_threads()) + "}";
    if (!has_type(h->call(init), "ready") || !has_type(h->call("{\"type\":\"begin\"}"), "began")) {
        why = "the worker did not start the seat";
        return nullptr;
    }
    std::vector<int32_t> ids((size_t) kStateTokens);
    for (int i = 0; i < kStateTokens; ++i) {
        ids[(size_t) i] = 1 + i % 30;
    }
    const std::string run = "{\"type\":\"run\",\"kind\":\"tokens\",\"nTokens\":" + std::to_string(kStateTokens) +
                            ",\"logitsToKeep\":1}";
    if (has_type(h->call(run, ids.data(), ids.size() * 4), "error")) {
        why = "the prompt failed";
        return nullptr;
    }
    host = std::move(h);
    return host.get();
}

void report_turns(benchmark::State & state, const bench_turns & t, double bytes) {
    const double row = bench_median(t.a), copy = bench_median(t.b);
    state.counters["MB_per_s"]      = bytes / row / 1e6;
    state.counters["copy_MB_per_s"] = bytes / copy / 1e6;
    state.counters["of_copy"]       = copy / row;
    state.counters["state_MB"]      = bytes / 1e6;
}

void BM_state_export(benchmark::State & state) {
    std::string why;
    FrameHost * h = state_host(why);
    if (!h) {
        state.SkipWithError(why.c_str());
        return;
    }
    if (!has_type(h->call("{\"type\":\"state_export\"}"), "state_exported")) {
        state.SkipWithError("state_export failed");
        return;
    }
    const std::vector<uint8_t> image(h->payload.begin(), h->payload.begin() + (ptrdiff_t) h->payload_size);
    bool ok = true;
    for (auto _ : state) {
        const bench_turns t = bench_take_turns(
            [&] { ok = ok && has_type(h->call("{\"type\":\"state_export\"}"), "state_exported"); },
            [&] {
                // the worker's frame writer, on a thread of its own, while
                // the host reads
                std::thread writer([&] { write_frame("{\"type\":\"copy\"}", image.data(), image.size()); });
                ok = ok && has_type(h->reply(), "copy");
                writer.join();
            },
            5, 0.25);
        report_turns(state, t, (double) image.size());
    }
    if (!ok) {
        state.SkipWithError("a reply was not the one asked for");
    }
}

void BM_state_import(benchmark::State & state) {
    std::string why;
    FrameHost * h = state_host(why);
    if (!h) {
        state.SkipWithError(why.c_str());
        return;
    }
    if (!has_type(h->call("{\"type\":\"state_export\"}"), "state_exported")) {
        state.SkipWithError("state_export failed");
        return;
    }
    const std::vector<uint8_t> image(h->payload.begin(), h->payload.begin() + (ptrdiff_t) h->payload_size);
    bool                       ok = true;
    for (auto _ : state) {
        const bench_turns t = bench_take_turns(
            [&] {
                ok = ok && has_type(h->call("{\"type\":\"state_import\"}", image.data(), image.size()),
                                    "state_imported");
            },
            [&] { ok = ok && has_type(h->call("{\"type\":\"copy\"}", image.data(), image.size()), "error"); }, 5,
            0.25);
        report_turns(state, t, (double) image.size());
    }
    if (!ok) {
        state.SkipWithError("a reply was not the one asked for");
    }
}


// ---------------------------------------------------------------------------
// State files
// ---------------------------------------------------------------------------

const int kFileTokens = 8192;

// The image of a one-stream attention seat, its N cells repeated `times`
// times at positions 0 .. times x N - 1 (records: position, 1, sequence).
std::vector<uint8_t> repeat_cells(const std::vector<uint8_t> & image, int times) {
    auto u32 = [&](size_t at) {
        uint32_t v;
        memcpy(&v, image.data() + at, 4);
        return v;
    };
    std::vector<uint8_t> out(image.begin(), image.begin() + 12);
    auto put = [&](const void * p, size_t n) { out.insert(out.end(), (const uint8_t *) p, (const uint8_t *) p + n); };
    const uint32_t n = u32(12), all = n * (uint32_t) times;
    put(&all, 4);
    for (uint32_t j = 0; j < all; ++j) {
        const uint32_t rec[3] = { j, 1, u32(16 + 8) };
        put(rec, 12);
    }
    size_t at = 16 + (size_t) n * 12;
    put(image.data() + at, 16);
    const uint32_t layers = u32(at + 4);
    at += 16;
    for (uint32_t b = 0; b < 2 * layers; ++b) {
        uint64_t row;
        memcpy(&row, image.data() + at + 4, 8);
        put(image.data() + at, 12);
        at += 12;
        for (int t = 0; t < times; ++t) {
            put(image.data() + at, (size_t) (row * n));
        }
        at += (size_t) (row * n);
    }
    return out;
}

// A worker with one seat of kFileTokens tokens (and room for 64 more).
FrameHost * file_host(std::string & why) {
    static std::unique_ptr<FrameHost> host;
    if (host) {
        return host.get();
    }
    rodiv_log_set(bench_quiet, nullptr);
    const std::string path = bench_model_file("bench_corrow_state_8x512", state_shape());
    auto              h    = std::make_unique<FrameHost>();
    const std::string init = "{\"type\":\"init\",\"requireGpu\":false,\"modelPath\":\"" + path +
                             "\",\"isFirstStage\":true,\"isLastStage\":true,\"nCtx\":" +
                             std::to_string(kFileTokens + 64) + ",\"nThreads\":" + std::to_string(bench_all_threads()) +
                             "}";
    if (!has_type(h->call(init), "ready") || !has_type(h->call("{\"type\":\"begin\"}"), "began")) {
        why = "the worker did not start the seat";
        return nullptr;
    }
    std::vector<int32_t> ids((size_t) kStateTokens);
    for (int i = 0; i < kStateTokens; ++i) {
        ids[(size_t) i] = 1 + i % 30;
    }
    const std::string run = "{\"type\":\"run\",\"kind\":\"tokens\",\"nTokens\":" + std::to_string(kStateTokens) +
                            ",\"logitsToKeep\":1}";
    if (has_type(h->call(run, ids.data(), ids.size() * 4), "error") ||
        !has_type(h->call("{\"type\":\"state_export\"}"), "state_exported")) {
        why = "the prompt failed";
        return nullptr;
    }
    const std::vector<uint8_t> big = repeat_cells(
        std::vector<uint8_t>(h->payload.begin(), h->payload.begin() + (ptrdiff_t) h->payload_size),
        kFileTokens / kStateTokens);
    if (!has_type(h->call("{\"type\":\"state_import\"}", big.data(), big.size()), "state_imported")) {
        why = "the seat of " + std::to_string(kFileTokens) + " tokens could not be imported";
        return nullptr;
    }
    host = std::move(h);
    return host.get();
}

// This run's own files (the scratch folder goes with the run).
const std::string kStateFile = bench_scratch_dir() + "/seat.state";
const std::string kPlainFile = bench_scratch_dir() + "/seat.plain";

// A member's value in a reply ("bytes":N), 0 when absent.
uint64_t reply_number(const std::string & reply, const char * key) {
    const size_t at = reply.find(std::string("\"") + key + "\":");
    return at == std::string::npos ? 0 : strtoull(reply.c_str() + at + strlen(key) + 3, nullptr, 10);
}

// The manifest members of an export reply, as an import request's.
std::string manifest_members(const std::string & reply) {
    const size_t a = reply.find("\"bytes\":"), b = reply.find(",\"ms\":");
    return reply.substr(a, b - a);
}

std::string export_file_request() {
    return std::string("{\"type\":\"state_export_file\",\"path\":\"") + kStateFile + "\",\"chunkBytes\":67108864}";
}

bool plain_write(const std::vector<uint8_t> & bytes) {
    const int fd = open(kPlainFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const bool ok = fd >= 0 && put_all(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

bool plain_read(std::vector<uint8_t> & buffer, uint64_t bytes) {
    const int fd = open(kPlainFile.c_str(), O_RDONLY);
    bool      ok = fd >= 0;
    for (uint64_t done = 0; ok && done < bytes;) {
        const size_t n = (size_t) std::min<uint64_t>(bytes - done, buffer.size());
        ok             = get_all(fd, buffer.data(), n);
        done += n;
    }
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

// The file host, its seat exported once to kStateFile (the reply in
// *reply) and the file's bytes read back into *same; null with the reason
// in *why when any of it fails.
FrameHost * exported_file_host(std::string * reply, std::vector<uint8_t> * same, std::string * why) {
    FrameHost * h = file_host(*why);
    if (!h) {
        return nullptr;
    }
    *reply               = h->call(export_file_request());
    const uint64_t bytes = reply_number(*reply, "bytes");
    if (!has_type(*reply, "state_exported_file") || bytes == 0) {
        *why = "state_export_file failed";
        return nullptr;
    }
    same->resize(bytes);
    FILE *     f  = fopen(kStateFile.c_str(), "rb");
    const bool ok = f && fread(same->data(), 1, same->size(), f) == same->size();
    if (f) {
        fclose(f);
    }
    if (!ok) {
        *why = "cannot read the state file back";
        return nullptr;
    }
    return h;
}

void BM_state_file_export(benchmark::State & state) {
    std::string          why, first;
    std::vector<uint8_t> same;
    FrameHost *          h = exported_file_host(&first, &same, &why);
    if (!h) {
        state.SkipWithError(why.c_str());
        return;
    }
    const uint64_t bytes = same.size();
    // the export's peak resident growth, from a reset high-water mark
    double rss_growth = 0;
    if (FILE * f = fopen("/proc/self/clear_refs", "w")) {
        fputs("5", f);
        fclose(f);
        const long long before = proc_status_bytes("VmRSS");
        h->call(export_file_request());
        rss_growth = double(proc_status_bytes("VmHWM") - before);
    }
    bool ok = true;
    for (auto _ : state) {
        const bench_turns t = bench_take_turns(
            [&] { ok = ok && has_type(h->call(export_file_request()), "state_exported_file"); },
            [&] { ok = ok && plain_write(same); }, 3, 0.5);
        state.counters["MB_per_s"]       = double(bytes) / bench_median(t.a) / 1e6;
        state.counters["plain_MB_per_s"] = double(bytes) / bench_median(t.b) / 1e6;
        state.counters["of_plain"]       = bench_median(t.b) / bench_median(t.a);
    }
    state.counters["state_MB"]      = double(bytes) / 1e6;
    state.counters["rss_growth_MB"] = rss_growth / 1e6;
    state.counters["rss_bound_MB"]  = double(64 + 8) * 1048576 / 1e6;
    if (!ok) {
        state.SkipWithError("a reply was not the one asked for");
    }
}

void BM_state_file_import(benchmark::State & state) {
    std::string          why, reply;
    std::vector<uint8_t> same;
    FrameHost *          h = exported_file_host(&reply, &same, &why);
    if (!h) {
        state.SkipWithError(why.c_str());
        return;
    }
    const uint64_t bytes = same.size();
    if (!plain_write(same)) {
        state.SkipWithError("cannot copy the state file");
        return;
    }
    std::vector<uint8_t>().swap(same);
    const std::string    import = std::string("{\"type\":\"state_import_file\",\"path\":\"") + kStateFile + "\"," +
                               manifest_members(reply) + "}";
    std::vector<uint8_t> buffer(64u << 20);
    bool                 ok = true;
    for (auto _ : state) {
        const bench_turns t = bench_take_turns([&] { ok = ok && has_type(h->call(import), "state_imported"); },
                                               [&] { ok = ok && plain_read(buffer, bytes); }, 3, 0.5);
        state.counters["MB_per_s"]       = double(bytes) / bench_median(t.a) / 1e6;
        state.counters["plain_MB_per_s"] = double(bytes) / bench_median(t.b) / 1e6;
        state.counters["of_plain"]       = bench_median(t.b) / bench_median(t.a);
    }
    state.counters["state_MB"] = double(bytes) / 1e6;
    if (!ok) {
        state.SkipWithError("a reply was not the one asked for");
    }
}

void BM_state_file_delta(benchmark::State & state) {
    std::string why;
    FrameHost * h = file_host(why);
    if (!h) {
        state.SkipWithError(why.c_str());
        return;
    }
    // 64 more tokens after the seat's 8,192
    std::vector<int32_t> ids(64, 5);
    std::string          positions;
    for (int i = 0; i < 64; ++i) {
        positions += (i ? "," : "") + std::to_string(kFileTokens + i);
    }
    const std::string run = "{\"type\":\"run\",\"kind\":\"tokens\",\"nTokens\":64,\"logitsToKeep\":1,\"positions\":[" +
                            positions + "]}";
    if (h->call("{\"type\":\"state_export\",\"maxBytes\":1}").find("\"replyBytes\"") == std::string::npos ||
        has_type(h->call(run, ids.data(), ids.size() * 4), "error")) {
        state.SkipWithError("the 64 further tokens failed");
        return;
    }
    const std::string delta = std::string("{\"type\":\"state_export_file\",\"path\":\"") + kStateFile +
                              ".delta\",\"recurrentPath\":\"" + kStateFile + ".rec\",\"fromTokens\":" +
                              std::to_string(kFileTokens) + ",\"chunkBytes\":67108864}";
    const std::string first = h->call(delta);
    if (!has_type(first, "state_exported_file")) {
        state.SkipWithError(("the delta export failed: " + first).c_str());
        return;
    }
    bool ok = true;
    for (auto _ : state) {
        const bench_turns t = bench_take_turns(
            [&] { ok = ok && has_type(h->call(delta), "state_exported_file"); },
            [&] { ok = ok && has_type(h->call(export_file_request()), "state_exported_file"); }, 3, 0.5);
        state.counters["delta_ms"] = bench_median(t.a) * 1e3;
        state.counters["full_ms"]  = bench_median(t.b) * 1e3;
        state.counters["of_full"]  = bench_median(t.a) / bench_median(t.b);
    }
    state.counters["delta_MB"] = double(reply_number(first, "bytes")) / 1e6;
    if (!ok) {
        state.SkipWithError("a reply was not the one asked for");
    }
}


// ---------------------------------------------------------------------------
// Batched steps over frames
// ---------------------------------------------------------------------------

gguf_test_files::TinyModel batch_shape() {
    gguf_test_files::TinyModel m;
    m.n_layer      = 8;
    m.n_embd       = 1024;
    m.n_head       = 16;
    m.n_head_kv    = 4;
    m.n_ff         = 2816;
    m.n_vocab      = 32000;
    m.type         = DADE_TYPE_Q4_0;
    m.weight_scale = 0.05f;
    return m;
}

const int kBatchSeats = 8, kBatchPrompt = 16, kBatchCells = 1024;

std::string int_array(const std::vector<int> & v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        s += (i ? "," : "") + std::to_string(v[i]);
    }
    return s + "]";
}

void BM_run_batch_8(benchmark::State & state) {
    rodiv_log_set(bench_quiet, nullptr);
    const std::string path = bench_model_file("bench_corrow_batch_8x1024_q4_0", batch_shape());
    FrameHost         h;
    const std::string init = "{\"type\":\"init\",\"requireGpu\":false,\"modelPath\":\"" + path +
                             "\",\"isFirstStage\":true,\"isLastStage\":true,\"nSeqMax\":" +
                             std::to_string(kBatchSeats) + ",\"nCtx\":" + std::to_string(kBatchSeats * kBatchCells) +
                             ",\"nThreads\":" + std::to_string(bench_all_threads()) + "}";
    if (!has_type(h.call(init), "ready")) {
        state.SkipWithError("the worker did not start");
        return;
    }
    std::vector<int32_t> prompt((size_t) kBatchPrompt);
    for (int i = 0; i < kBatchPrompt; ++i) {
        prompt[(size_t) i] = 1 + 37 * i % 30000;
    }
    bool ok = true;
    for (int s = 0; s < kBatchSeats; ++s) {
        const std::string seq = ",\"seq\":" + std::to_string(s) + "}";
        ok = ok && has_type(h.call("{\"type\":\"begin\"" + seq), "began") &&
             has_type(h.call("{\"type\":\"run\",\"kind\":\"tokens\",\"nTokens\":" +
                                 std::to_string(kBatchPrompt) + ",\"logitsToKeep\":1" + seq,
                             prompt.data(), prompt.size() * 4),
                      "result");
    }
    if (!ok) {
        state.SkipWithError("the prompts failed");
        return;
    }
    int  pos  = kBatchPrompt;
    auto next = [&] {
        if (pos + 1 >= kBatchCells) {
            for (int s = 0; s < kBatchSeats; ++s) {
                ok = ok && has_type(h.call("{\"type\":\"rewind\",\"nKeep\":" + std::to_string(kBatchPrompt) +
                                           ",\"seq\":" + std::to_string(s) + "}"),
                                    "rewound");
            }
            pos = kBatchPrompt;
        }
        return pos++;
    };
    std::vector<int> seqs;
    for (int s = 0; s < kBatchSeats; ++s) {
        seqs.push_back(s);
    }
    const std::vector<int32_t> ids((size_t) kBatchSeats, 7);
    for (auto _ : state) {
        const bench_turns t = bench_take_turns(
            [&] {
                const int p = next();
                const std::string req =
                    "{\"type\":\"run_batch\",\"kind\":\"tokens\",\"seqs\":" + int_array(seqs) +
                    ",\"epochs\":" + int_array(std::vector<int>(kBatchSeats, 1)) +
                    ",\"nTokens\":" + int_array(std::vector<int>(kBatchSeats, 1)) +
                    ",\"keeps\":" + int_array(std::vector<int>(kBatchSeats, 1)) +
                    ",\"positions\":" + int_array(std::vector<int>(kBatchSeats, p)) + "}";
                ok = ok && has_type(h.call(req, ids.data(), ids.size() * 4), "result_batch");
            },
            [&] {
                const int p = next();
                for (int s = 0; s < kBatchSeats; ++s) {
                    const std::string req = "{\"type\":\"run\",\"kind\":\"tokens\",\"nTokens\":1,\"positions\":[" +
                                            std::to_string(p) + "],\"seq\":" + std::to_string(s) + "}";
                    ok = ok && has_type(h.call(req, ids.data(), 4), "result");
                }
            },
            5, 0.5);
        const double batch = bench_median(t.a), single = bench_median(t.b);
        state.counters["batch_tok_per_s"]  = kBatchSeats / batch;
        state.counters["single_tok_per_s"] = kBatchSeats / single;
        state.counters["of_single"]        = single / batch;
        // a run of n tokens on seat 0 at the prompt's end, then the seat
        // back to its prompt
        const auto run_of = [&](int n) {
            const std::vector<int32_t> four = { 7, 8, 9, 10 };
            std::string                positions;
            for (int i = 0; i < n; ++i) {
                positions += (i ? "," : "") + std::to_string(kBatchPrompt + i);
            }
            ok = ok && has_type(h.call("{\"type\":\"run\",\"kind\":\"tokens\",\"nTokens\":" + std::to_string(n) +
                                           ",\"positions\":[" + positions + "],\"seq\":0}",
                                       four.data(), (size_t) n * 4),
                                "result") &&
                 has_type(h.call("{\"type\":\"rewind\",\"nKeep\":" + std::to_string(kBatchPrompt) + ",\"seq\":0}"),
                          "rewound");
        };
        for (int s = 0; s < kBatchSeats; ++s) {
            ok = ok && has_type(h.call("{\"type\":\"rewind\",\"nKeep\":" + std::to_string(kBatchPrompt) +
                                       ",\"seq\":" + std::to_string(s) + "}"),
                                "rewound");
        }
        pos                  = kBatchPrompt;
        const bench_turns v = bench_take_turns([&] { run_of(4); }, [&] { run_of(1); }, 5, 0.5);
        state.counters["run4_of_run1"] = bench_median(v.a) / bench_median(v.b);
    }
    if (!ok) {
        state.SkipWithError("a reply was not the one asked for");
    }
}

gguf_test_files::TinyModel mtp_shape() {
    gguf_test_files::TinyModel m = gguf_test_files::tiny_arch_row("qwen35");
    m.n_layer      = 24;
    m.n_embd       = 1024;
    m.n_ff         = 2816;
    m.n_head       = 8;
    m.n_head_kv    = 2;
    m.n_vocab      = 32000;
    m.n_nextn      = 1;
    m.type         = DADE_TYPE_Q4_0;
    m.weight_scale = 0.05f;
    return m;
}

// A worker over the qwen35 model, with a drafter of `draft` tokens when not
// 0, its seat holding a 16-token prompt.
bool start_mtp_worker(FrameHost & h, int draft) {
    static std::vector<std::string> files;
    if (files.empty()) {
        const gguf_test_files::TinyModel m   = mtp_shape();
        const std::string                dir = bench_cached_file(
            "bench_corrow_mtp_qwen35_24l_q4_0", gguf_test_files::tiny_model_content_key(m), "",
            [&](const std::string & tmp) {
                return unlink(tmp.c_str()) == 0 && mkdir(tmp.c_str(), 0700) == 0 &&
                       gguf_test_files::write_tiny_model_splits(tmp + "/model", m).size() == 2;
            });
        files = { dir + "/model-00001-of-00002.gguf", dir + "/model-00002-of-00002.gguf" };
    }
    std::string init = "{\"type\":\"init\",\"requireGpu\":false,\"modelPath\":\"" + files[0] + "\",\"mergePaths\":[\"" + files[1] +
                       "\"],\"isFirstStage\":true,\"isLastStage\":true,\"nCtx\":4096,\"nThreads\":" +
                       std::to_string(bench_all_threads());
    if (draft > 0) {
        init += ",\"mtpPath\":\"" + files[0] + "\",\"mtpDraftMax\":" + std::to_string(draft);
    }
    std::vector<int32_t> prompt((size_t) kBatchPrompt);
    for (int i = 0; i < kBatchPrompt; ++i) {
        prompt[(size_t) i] = 1 + 37 * i % 30000;
    }
    return has_type(h.call(init + "}"), "ready") && has_type(h.call("{\"type\":\"begin\"}"), "began") &&
           has_type(h.call("{\"type\":\"run\",\"kind\":\"tokens\",\"nTokens\":" + std::to_string(kBatchPrompt) +
                               ",\"logitsToKeep\":1}",
                           prompt.data(), prompt.size() * 4),
                    "result");
}

std::string token_run(const std::vector<int32_t> & ids, int pos) {
    std::string p = "[";
    for (size_t i = 0; i < ids.size(); ++i) {
        p += (i ? "," : "") + std::to_string(pos + (int) i);
    }
    return "{\"type\":\"run\",\"kind\":\"tokens\",\"nTokens\":" + std::to_string(ids.size()) + ",\"positions\":" +
           p + "]}";
}

// The tokens of a draft reply ("tokens":[a,b,c]).
std::vector<int32_t> drafted(const std::string & reply) {
    std::vector<int32_t> out;
    const size_t         at = reply.find("\"tokens\":[");
    if (at == std::string::npos) {
        return out;
    }
    for (size_t i = at + 10; i < reply.size() && reply[i] != ']';) {
        char * end = nullptr;
        out.push_back((int32_t) strtol(reply.c_str() + i, &end, 10));
        i = (size_t) (end - reply.c_str());
        if (reply[i] == ',') {
            ++i;
        }
    }
    return out;
}

void BM_mtp_decode(benchmark::State & state) {
    rodiv_log_set(bench_quiet, nullptr);
    constexpr int kDraft = 3, kKeep = 2, kLimit = 4000;
    FrameHost     drafting, plain;
    if (!start_mtp_worker(drafting, kDraft) || !start_mtp_worker(plain, 0)) {
        state.SkipWithError("the workers did not start");
        return;
    }
    bool ok = true;
    int  held_d = kBatchPrompt, held_p = kBatchPrompt;
    auto restart = [&](FrameHost & h, int & held) {
        if (held + kDraft + 1 >= kLimit) {
            ok   = ok && has_type(h.call("{\"type\":\"rewind\",\"nKeep\":" + std::to_string(kBatchPrompt) + "}"),
                                  "rewound");
            held = kBatchPrompt;
        }
    };
    for (auto _ : state) {
        const bench_turns t = bench_take_turns(
            [&] {
                restart(drafting, held_d);
                const std::string reply = drafting.call("{\"type\":\"mtp_draft\",\"token\":7,\"nPast\":" +
                                                        std::to_string(held_d) + ",\"nMax\":3}");
                std::vector<int32_t> step = { 7 };
                for (int32_t d : drafted(reply)) {
                    step.push_back(d);
                }
                ok = ok && step.size() == kDraft + 1 &&
                     has_type(drafting.call(token_run(step, held_d), step.data(), step.size() * 4), "result");
                held_d += 1 + kKeep;
                ok = ok && has_type(drafting.call("{\"type\":\"rewind\",\"nKeep\":" + std::to_string(held_d) + "}"),
                                    "rewound");
            },
            [&] {
                restart(plain, held_p);
                const std::vector<int32_t> one = { 7 };
                ok = ok && has_type(plain.call(token_run(one, held_p), one.data(), 4), "result");
                held_p += 1;
            },
            5, 0.5);
        const double step = bench_median(t.a), single = bench_median(t.b);
        state.counters["draft_tok_per_s"] = (1 + kKeep) / step;
        state.counters["plain_tok_per_s"] = 1 / single;
        state.counters["of_plain"]        = (1 + kKeep) / step * single;
        // the plain worker's recurrent state cannot be taken back a step:
        // its runs go on from where they are
        const auto run_of = [&](int n) {
            restart(plain, held_p);
            const std::vector<int32_t> ids((size_t) n, 7);
            ok = ok && has_type(plain.call(token_run(ids, held_p), ids.data(), ids.size() * 4), "result");
            held_p += n;
        };
        const bench_turns v = bench_take_turns([&] { run_of(4); }, [&] { run_of(1); }, 5, 0.5);
        state.counters["run4_of_run1"] = bench_median(v.a) / bench_median(v.b);
    }
    if (!ok) {
        state.SkipWithError("a reply was not the one asked for");
    }
}

} // namespace

namespace {

gguf_test_files::TinyModel lsa_shape() {
    gguf_test_files::TinyModel m = gguf_test_files::tiny_arch_row("glm4");
    m.n_layer      = 8;
    m.n_embd       = 512;
    m.n_head       = 8;
    m.n_head_kv    = 8;
    m.n_rot        = 32;
    m.n_ff         = 512;
    m.n_vocab      = 2048;
    m.type         = DADE_TYPE_F32;  // a file of one type: the profile names it
    m.weight_scale = 0.05f;
    return m;
}

// The profile's document path and id, written by the test tree's fixture.
std::pair<std::string, std::string> lsa_profile_files() {
    static std::pair<std::string, std::string> made;
    if (!made.first.empty()) {
        return made;
    }
    static const char kSpec[] =
        "{\"layer_count\": 8, \"query_heads\": 8, \"kv_heads\": 8, \"head_dim\": 64, \"rotary_dim\": 32, "
        "\"indexed\": [0, 1, 2, 3, 4, 5, 6, 7], \"max_context\": 16777216, \"precision\": \"F32\", "
        "\"parameters\": {\"indexDim\": 32, \"poolSize\": 8, \"bucketSize\": 16, \"bucketCap\": 32, "
        "\"blockSize\": 64, \"windowSize\": 512, \"sinkSize\": 0, \"topK\": 8, \"topP\": 8}}";
    // the fixture writes the profile into a folder and prints its document
    // path and id, kept beside it for later runs (the document names its
    // files relative to itself, so the folder may be renamed)
    const auto write = [](const std::string & tmp) {
        if (unlink(tmp.c_str()) != 0 || mkdir(tmp.c_str(), 0700) != 0) {
            return false;
        }
        const std::string spec = tmp + "/spec.json";
        FILE *            f    = fopen(spec.c_str(), "w");
        if (!f || fputs(kSpec, f) < 0 || fclose(f) != 0) {
            return false;
        }
        const std::string cmd = std::string("python3 '") + BENCH_LSA_PROFILE_PY + "' '" + tmp + "/profile' '" + spec + "'";
        FILE *            p   = popen(cmd.c_str(), "r");
        char              line[512];
        std::string       out;
        while (p && fgets(line, sizeof line, p)) {
            out += line;
        }
        if (!p || pclose(p) != 0 || out.find('\n') == std::string::npos) {
            return false;
        }
        FILE * o = fopen((tmp + "/made.txt").c_str(), "w");
        return o && fputs(out.c_str(), o) >= 0 && fclose(o) == 0;
    };
    const std::string dir = bench_cached_file("bench_corrow_lsa_mha", bench_key(kSpec), "", write);
    FILE *            f   = fopen((dir + "/made.txt").c_str(), "r");
    char              line[512];
    std::string       out;
    while (f && fgets(line, sizeof line, f)) {
        out += line;
    }
    if (f) {
        fclose(f);
    }
    // the document lies where the fixture wrote it, now in the cached folder
    const std::string first = dir + "/profile/profile.json";
    made = { first, out.substr(out.find('\n') + 1, 71) };
    return made;
}

dudavo_context * lsa_stage(const std::string & model, int n_ctx, const std::pair<std::string, std::string> * prof) {
    dudavo_params p{};
    p.model_path      = model.c_str();
    p.is_first_stage  = 1;
    p.is_last_stage   = 1;
    p.n_ctx           = n_ctx;
    p.n_threads       = 4;
    p.n_gpu_layers    = 0;
    p.flash_attn_type = 1;
    p.type_k = p.type_v = -1;
    if (!prof) {
        return dudavo_create(&p);
    }
    dudavo_lsa_params l{};
    l.version                      = 1;
    l.attention_profile_path       = prof->first.c_str();
    l.attention_profile_id         = prof->second.c_str();
    l.attention_model_fingerprint  = "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    l.attention_bundle_fingerprint = "sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
    l.n_seq_max                    = 1;
    return dudavo_create_lsa(&p, &l);
}

// n tokens into the stage's seat, in pieces of at most 512.
bool lsa_fill(dudavo_context * s, int n, int vocab) {
    if (dudavo_begin_generation(s, 1, 1) != 0) {
        return false;
    }
    std::vector<float> out((size_t) vocab);
    for (int at = 0; at < n;) {
        const int            m = std::min(512, n - at);
        std::vector<int32_t> ids, pos;
        for (int i = 0; i < m; ++i) {
            ids.push_back(1 + ((at + i) * 7) % (vocab - 1));
            pos.push_back(at + i);
        }
        dudavo_set_next_logits_to_keep(s, 1);
        if (dudavo_eval_tokens(s, ids.data(), m, pos.data(), 1, out.data(), (int32_t) out.size()) != 0) {
            return false;
        }
        at += m;
    }
    return true;
}

double lsa_step_ms(dudavo_context * s, int at, int vocab) {
    std::vector<float> out((size_t) vocab);
    int32_t            tok = 5, pos = at;
    const auto         t0  = std::chrono::steady_clock::now();
    const int          st  = dudavo_eval_tokens(s, &tok, 1, &pos, 1, out.data(), (int32_t) out.size());
    const double       ms  = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    dudavo_rewind_state(s, at, 1);
    return st == 0 ? ms : -1.0;
}

void BM_lsa_decode(benchmark::State & state) {
    const int   cells = (int) state.range(0);
    const auto  m     = lsa_shape();
    const std::string model = bench_model_file("bench_corrow_lsa_glm4_mha", m);
    const auto  prof  = lsa_profile_files();
    if (prof.first.empty()) {
        state.SkipWithError("the profile fixture could not be written (python3 and tests/reference needed)");
        return;
    }
    rodiv_log_set(bench_quiet, nullptr);
    std::unique_ptr<dudavo_context, void (*)(dudavo_context *)> sparse(lsa_stage(model, cells + 64, &prof),
                                                                       dudavo_destroy);
    std::unique_ptr<dudavo_context, void (*)(dudavo_context *)> full(lsa_stage(model, cells + 64, nullptr),
                                                                     dudavo_destroy);
    if (!sparse || !full) {
        state.SkipWithError(dudavo_get_error());
        return;
    }
    if (!lsa_fill(sparse.get(), cells, m.n_vocab) || !lsa_fill(full.get(), cells, m.n_vocab)) {
        state.SkipWithError(dudavo_get_error());
        return;
    }
    std::vector<double> t_sparse, t_full;
    for (auto _ : state) {
        t_sparse.push_back(lsa_step_ms(sparse.get(), cells, m.n_vocab));
        t_full.push_back(lsa_step_ms(full.get(), cells, m.n_vocab));
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double ms_sparse = median(t_sparse), ms_full = median(t_full);
    // one layer's selection at the seat's last position
    const zorv_lsa::LayerAttention & layer = *sparse->lsa->layers().begin()->second;
    const zorv_lsa::FlatIndex &      ix    = layer.index(0);
    std::vector<float>               q(32, 0.0f);
    const int                        reps  = 200;
    const auto                       t0    = std::chrono::steady_clock::now();
    size_t                           picked = 0;
    for (int r = 0; r < reps; ++r) {
        for (size_t i = 0; i < q.size(); ++i) {
            q[i] = (float) ((i * 31 + (size_t) r * 17) % 13) - 6.0f;
        }
        float n = 0.0f;
        for (float v : q) {
            n += v * v;
        }
        for (float & v : q) {
            v /= sqrtf(n);
        }
        picked += ix.select(q, ix.length() - 1).size();
    }
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / reps;
    benchmark::DoNotOptimize(picked);
    state.counters["profile_ms"] = ms_sparse;
    state.counters["full_ms"]    = ms_full;
    state.counters["speedup"]    = ms_full / ms_sparse;
    state.counters["select_us"]  = us;
}

} // namespace

int main(int argc, char ** argv) {
    bool                full = false;
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--full") == 0) {
            full = true;
        } else if (strcmp(argv[i], "--busy") == 0 && i + 1 < argc) {
            g_busy = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--corrow") == 0 && i + 1 < argc) {
            g_corrow_program = argv[++i];
        } else if (strcmp(argv[i], "--corrow-b") == 0 && i + 1 < argc) {
            g_corrow_b = argv[++i];
        } else if (strcmp(argv[i], "--avx2") == 0) {
            dade_cpu_limit_to_avx2(true);
        } else {
            args.push_back(argv[i]);
        }
    }
    std::vector<dade_type> types = { DADE_TYPE_Q4_0 };
    if (full) {
        types.push_back(DADE_TYPE_Q8_0);
        types.push_back(DADE_TYPE_F16);
    }
    const int reps    = full ? 3 : 1;
    const int all     = bench_all_threads();
    std::vector<int> threads = { 1, 4, 8 };
    if (all > 8) {
        threads.push_back(0);
    }
    for (dade_type t : types) {
        benchmark::RegisterBenchmark("BM_init", BM_init)->Arg(t)->Iterations(1)->Repetitions(reps)
            ->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    for (dade_type t : types) {
        for (int n : threads) {
            // the prompt at one thread takes long; the full run has it
            if (n == 1 && !full) {
                continue;
            }
            benchmark::RegisterBenchmark("BM_prefill512", BM_prefill512)->Args({ t, n })->Iterations(1)
                ->Repetitions(reps)->Unit(benchmark::kMillisecond)->UseRealTime();
        }
        if (full) {
            benchmark::RegisterBenchmark("BM_prefill512_nodes", BM_prefill512_nodes)->Args({ t, 1 })
                ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
        }
        for (int n : threads) {
            benchmark::RegisterBenchmark("BM_decode128", BM_decode128)->Args({ t, n })->Iterations(1)
                ->Repetitions(reps)->Unit(benchmark::kMillisecond)->UseRealTime();
        }
        if (t == DADE_TYPE_Q4_0) {
            benchmark::RegisterBenchmark("BM_decode_nodes", BM_decode_nodes)->Iterations(1)
                ->Unit(benchmark::kMillisecond)->UseRealTime();
            for (int n : threads) {
                benchmark::RegisterBenchmark("BM_worker_decode128", BM_worker_decode128)
                    ->Arg(n)
                    ->Iterations(1)
                    ->Repetitions(reps)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
                if (g_corrow_b) {
                    benchmark::RegisterBenchmark("BM_worker_ab", BM_worker_ab)
                        ->Arg(n)
                        ->Iterations(3)
                        ->Unit(benchmark::kMillisecond)
                        ->UseRealTime();
                }
            }
        }
    }
    // the published model in every type, when the hub tests have converted it
    for (dade_type t : { DADE_TYPE_F16, DADE_TYPE_Q8_0, DADE_TYPE_Q4_0 }) {
        if (smollm2_path(t).empty()) {
            printf("SmolLM2 %s rows left out: no converted file in the model cache folder (ctest -L hub makes it)\n",
                   dade_type_name(t));
            continue;
        }
        for (int n : threads) {
            if (n == 1 && !full) {
                continue;
            }
            benchmark::RegisterBenchmark("BM_smollm2_prefill512", BM_smollm2_prefill512)->Args({ t, n })
                ->Iterations(1)->Repetitions(reps)->Unit(benchmark::kMillisecond)->UseRealTime();
        }
        if (full) {
            benchmark::RegisterBenchmark("BM_smollm2_prefill512_nodes", BM_smollm2_prefill512_nodes)
                ->Args({ t, 1 })->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
        }
        for (int n : threads) {
            benchmark::RegisterBenchmark("BM_smollm2_decode128", BM_smollm2_decode128)->Args({ t, n })
                ->Iterations(1)->Repetitions(reps)->Unit(benchmark::kMillisecond)->UseRealTime();
        }
    }
    // GPT-2 and the sentence encoder, when the hub tests have converted them
    if (gpt2_path().empty()) {
        printf("GPT-2 rows left out: no converted file in the model cache folder (ctest -L manual -R gpt2 makes it)\n");
    } else {
        for (int n : threads) {
            benchmark::RegisterBenchmark("BM_gpt2_decode128", BM_gpt2_decode128)->Arg(n)->Iterations(1)
                ->Repetitions(reps)->Unit(benchmark::kMillisecond)->UseRealTime();
        }
        for (int n : { 1, 4 }) {
            benchmark::RegisterBenchmark("BM_gpt2_decode_nodes", BM_gpt2_decode_nodes)->Arg(n)->Iterations(1)
                ->Unit(benchmark::kMillisecond)->UseRealTime();
        }
    }
    if (minilm_path().empty()) {
        printf("all-MiniLM-L6-v2 rows left out: no converted file in the model cache folder (ctest -L hub makes it)\n");
    } else {
        for (int n : threads) {
            benchmark::RegisterBenchmark("BM_minilm_embed64", BM_minilm_embed64)->Arg(n)->Iterations(2)
                ->Repetitions(reps)->Unit(benchmark::kMillisecond)->UseRealTime();
        }
    }
    for (int n : threads) {
        benchmark::RegisterBenchmark("BM_near_empty", BM_near_empty)->Arg(n)->Iterations(4)->Repetitions(reps)
            ->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    benchmark::RegisterBenchmark("BM_reports_run", BM_reports_run)->Iterations(1)->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_state_export", BM_state_export)->Iterations(1)->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_state_import", BM_state_import)->Iterations(1)->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_state_file_export", BM_state_file_export)->Iterations(1)
        ->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_state_file_import", BM_state_file_import)->Iterations(1)
        ->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_state_file_delta", BM_state_file_delta)->Iterations(1)
        ->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_run_batch_8", BM_run_batch_8)->Iterations(1)->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_mtp_decode", BM_mtp_decode)->Iterations(1)->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    for (int cells : { 4096, 16384 }) {
        benchmark::RegisterBenchmark("BM_lsa_decode", BM_lsa_decode)->Arg(cells)->Iterations(32)
            ->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    int n_args = int(args.size());
    if (!bench_initialize(&n_args, args.data())) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_rates();
    return 0;
}
