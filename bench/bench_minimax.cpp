// The MiniMax decoders against their anchors, through the inference context
// on the CPU in the same run.
//
// BM_minimax01_decode: a generated MiniMax-01 of 16 layers of 1024 (14
// lightning layers of 16 heads of 64, softmax layers 7 and 15 over 4 KV
// heads, two experts of 1408 both used) against a ROdIV of 16 layers of the
// same attention whose feed-forward width (3563) gives the same weight
// bytes, both F16. The memories first take the given cells (8k), then 32
// single-token steps are timed in each of 5 iterations: the ROdIV cache is
// read whole at every step, while MiniMax-01 reads two cache layers and a
// fixed state per lightning layer. Counters: both rates, their ratio
// (target at least 1.0 at 8k cells), the bytes ratio, and from untimed
// steps that time every node, the milliseconds of a step in the fused
// attention, in the products and in everything else, and its nodes.
//
// BM_minimax_m3_prompt: a generated MiniMax-M3 of 4 layers of 1024 (16
// heads of 128 over 4 KV heads, each with an indexer head of 128; blocks of
// 64 positions, the best 16 and the token's own block kept; a dense lead
// layer, then 8 experts of 512 with 2 used and a shared expert; MSA on every
// layer) runs a prompt of the given tokens (4k) from an empty memory in two
// contexts of the same file, both with flash attention: one stream per
// sequence, where the indexer layers attend to their kept blocks (MSA), and
// a unified cache of two sequences, where every layer attends densely. The
// two take turns, one prompt each, after two untimed prompts each (the
// first touches the compute buffers, the second is warm), so that a slow
// spell of the shared machine falls on both alike. Counters: both rates
// from the median prompt of each, their ratio (target at least 1.5 at 4k;
// 6k and 8k show how it grows with the prompt), the ratio of the best
// prompts of each (best_ratio) and each side's slowest prompt over its
// fastest (spread), and from a warm untimed pass of each that times every
// node, the milliseconds of a prompt in the fused attention, in the
// products and in everything else, and of MSA's the indexer's products (its
// projections and, without the block-score node, its scores: within the
// products; the rest of MSA's products are the model's, as dense's), the
// indexer whole (those products and the block-score node) and the block
// selection with its mask (pooling, top-k and the top-k mask, within
// everything else). A pass that times every node runs each node on its own
// and takes longer than a timed prompt: its times are shares, not parts of
// the rates.
//
// Arguments: cells or prompt tokens, threads (0: all the process may use). The
// model files live in the benchmarks' cache folder and are written on first use. The kernels run
// the forms this processor picks.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_cells.h"
#include "bench_rodiv_model.h"
#include "bench_threads.h"
#include "bench_turns.h"

#include "rodiv.h"
#include "tiny_model.h"

#include "dade-ops-basic.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int k_steps = 32;
// timed prompts of each side of BM_minimax_m3_prompt
constexpr int k_turns = 5;

gguf_test_files::TinyModel decode_shape(const std::string & arch) {
    gguf_test_files::TinyModel m = bench_decoder_1024(arch, 16);
    if (arch == "minimax-01") {
        m.full_attn_interval = 8;
        m.n_expert           = 2;
        m.n_expert_used      = 2;
        m.n_ff               = 1408;
    } else {
        // the lightning layers' gate and full-width K and V, 35 x 1024^2
        // weights, spread over the 16 feed-forward blocks
        m.n_ff = 3563;
    }
    return m;
}

gguf_test_files::TinyModel prompt_shape() {
    gguf_test_files::TinyModel m = gguf_test_files::tiny_arch_row("minimax-m3");
    m.n_layer           = 4;
    m.n_embd            = 1024;
    m.n_head            = 16;
    m.n_head_kv         = 4;
    m.n_embd_head       = 128;
    m.n_ff              = 2048;
    m.n_expert          = 8;
    m.n_expert_used     = 2;
    m.n_ff_exp          = 512;
    m.indexer_n_head    = 4;
    m.indexer_head_size = 128;
    m.indexer_top_k     = 16;
    m.indexer_block     = 64;
    m.indexer_local     = 1;
    m.indexer_types     = { 1, 1, 1, 1 };
    m.n_vocab           = 32000;
    m.type              = DADE_TYPE_F16;
    m.weight_scale      = 0.05f;
    return m;
}

// The seconds of every node (BenchNodeClock) in the fused attention, in
// the products and in all, and the nodes. Of MSA's the indexer's: its
// projections (products of weights named "indexer") and its scores (a
// product of two computed operands, or the block-score node); and the block
// selection with its mask (pooling, top-k, the top-k mask).
struct NodeTimes {
    BenchNodeClock clock;
    double         attn = 0, mm = 0, all = 0, index_mm = 0, index = 0, select = 0;
    int64_t        nodes = 0;

    void reset() {
        attn = mm = all = index_mm = index = select = 0;
        nodes                                      = 0;
    }

    NodeTimes() {
        clock.add = [this](const dade_tensor * t, double s) {
            all += s;
            nodes += 1;
            if (t->op == DADE_OP_FLASH_ATTN_EXT) {
                attn += s;
            } else if (t->op == DADE_OP_MUL_MAT || t->op == DADE_OP_MUL_MAT_ID) {
                mm += s;
                const dade_tensor * w = t->src[0];
                if (w->op != DADE_OP_NONE || std::strstr(w->name, "indexer") != nullptr) {
                    index_mm += s;
                    index += s;
                }
            } else if (t->op == DADE_OP_BLOCK_SCORES) {
                index += s;
            } else if (t->op == DADE_OP_POOL_2D || t->op == DADE_OP_TOP_K || t->op == DADE_OP_ARGSORT ||
                       t->op == DADE_OP_TOP_K_MASK) {
                select += s;
            }
        };
    }
};

// the decode benchmark's file of arch, written on first use
std::string model_path(const std::string & arch) {
    return bench_model_file("bench_" + arch + "_16l_1024_f16", decode_shape(arch));
}

void BM_minimax01_decode(benchmark::State & state) {
    const int cells   = int(state.range(0));
    const int threads = bench_threads_arg(state.range(1));
    static std::map<std::pair<int, int>, std::pair<std::unique_ptr<BenchLoaded>, std::unique_ptr<BenchLoaded>>> cache;
    auto & slot = cache[{ cells, threads }];
    if (!slot.first) {
        for (const char * arch : { "rodiv", "minimax-01" }) {
            rodiv_context_params cp = bench_ctx_params(threads);
            cp.n_ctx                = uint32_t(cells + 1024);
            auto & r                = std::string(arch) == "rodiv" ? slot.first : slot.second;
            r                       = bench_load_ctx(model_path(arch), arch, cp);
            bench_fill_cells(r->ctx, cells, arch);
        }
    }
    double s_anchor = 0, s_model = 0;
    bool   ok       = true;
    // the anchor's steps are dropped after each iteration; MiniMax-01's
    // recurrent state keeps them, so it goes on from there (160 cells at most)
    static std::map<std::pair<int, int>, std::pair<int, int>> positions;
    auto & pos = positions.try_emplace({ cells, threads }, cells, cells).first->second;
    for (auto _ : state) {
        s_anchor += bench_timed_steps(slot.first->ctx, pos.first, k_steps, ok);
        s_model += bench_timed_steps(slot.second->ctx, pos.second, k_steps, ok);
    }
    if (!ok) {
        state.SkipWithError("decode failed");
        return;
    }
    const double n                        = double(state.iterations()) * k_steps;
    state.counters["rodiv_tok_per_s"]     = n / s_anchor;
    state.counters["minimax01_tok_per_s"] = n / s_model;
    state.counters["ratio"]               = s_anchor / s_model;
    state.counters["bytes_ratio"] =
        double(rodiv_model_size(slot.second->model)) / double(rodiv_model_size(slot.first->model));
    // milliseconds of a step by kind of node, and the nodes of a step, from
    // untimed steps of contexts that time every node
    for (const char * arch : { "rodiv", "minimax-01" }) {
        NodeTimes            nt;
        rodiv_context_params cp = bench_ctx_params(threads);
        cp.n_ctx                = uint32_t(cells + 1024);
        cp.cb_eval              = BenchNodeClock::eval;
        cp.cb_eval_user_data    = &nt.clock;
        auto probe              = bench_load_ctx(model_path(arch), arch, cp);
        bench_fill_cells(probe->ctx, cells, arch);
        int p   = cells;
        nt.clock.last = std::chrono::steady_clock::now();
        bench_timed_steps(probe->ctx, p, k_steps, ok);
        const std::string n             = std::string(arch) == "rodiv" ? "rodiv" : "minimax01";
        state.counters[n + "_attn_ms"]  = nt.attn * 1e3 / k_steps;
        state.counters[n + "_mm_ms"]    = nt.mm * 1e3 / k_steps;
        state.counters[n + "_other_ms"] = (nt.all - nt.attn - nt.mm) * 1e3 / k_steps;
        state.counters[n + "_nodes"]    = double(nt.nodes) / k_steps;
    }
}

rodiv_context_params prompt_params(int tokens, int threads, bool msa, NodeTimes * times) {
    rodiv_context_params cp = bench_ctx_params(threads);
    cp.flash_attn_type      = RODIV_FLASH_ATTN_TYPE_ENABLED;
    cp.n_batch              = uint32_t(tokens);
    cp.n_seq_max            = msa ? 1 : 2;
    cp.kv_unified           = !msa;
    cp.n_ctx                = uint32_t(tokens + 256) * cp.n_seq_max;
    if (times) {
        cp.cb_eval           = BenchNodeClock::eval;
        cp.cb_eval_user_data = &times->clock;
    }
    return cp;
}

double timed_prompt(rodiv_context * ctx, int tokens, bool & ok) {
    rodiv_memory_clear(rodiv_get_memory(ctx), true);
    const std::vector<rodiv_token> t  = bench_tokens(tokens);
    const auto                     t0 = std::chrono::steady_clock::now();
    ok                                = bench_decode(ctx, t) && ok;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_minimax_m3_prompt(benchmark::State & state) {
    const int         tokens  = int(state.range(0));
    const int         threads = bench_threads_arg(state.range(1));
    const std::string path    = bench_model_file("bench_minimax-m3_4l_1024_f16", prompt_shape());
    static std::map<std::pair<int, int>, std::pair<std::unique_ptr<BenchLoaded>, std::unique_ptr<BenchLoaded>>> cache;
    auto & slot = cache[{ tokens, threads }];
    if (!slot.first) {
        slot.first  = bench_load_ctx(path, "dense", prompt_params(tokens, threads, false, nullptr));
        slot.second = bench_load_ctx(path, "MSA", prompt_params(tokens, threads, true, nullptr));
    }
    bool        ok = true;
    bench_turns t;
    for (auto _ : state) {
        t = bench_take_turns([&] { timed_prompt(slot.first->ctx, tokens, ok); },
                             [&] { timed_prompt(slot.second->ctx, tokens, ok); }, k_turns, 0.0);
    }
    NodeTimes nt_dense, nt_msa;
    for (NodeTimes * p : { &nt_dense, &nt_msa }) {
        std::unique_ptr<BenchLoaded> probe =
            bench_load_ctx(path, "probe", prompt_params(tokens, threads, p == &nt_msa, p));
        // the first prompt of a context also touches its compute buffers:
        // the second is timed
        timed_prompt(probe->ctx, tokens, ok);
        p->reset();
        p->clock.last = std::chrono::steady_clock::now();
        timed_prompt(probe->ctx, tokens, ok);
    }
    if (!ok) {
        state.SkipWithError("decode failed");
        return;
    }
    const double dense = bench_median(t.a), msa = bench_median(t.b);
    state.counters["dense_tok_per_s"] = tokens / dense;
    state.counters["msa_tok_per_s"]   = tokens / msa;
    state.counters["ratio"]           = dense / msa;
    // the best prompt of each: on a shared machine a burst of other work
    // lengthens some prompts, seldom the best of each
    state.counters["best_ratio"] =
        *std::min_element(t.a.begin(), t.a.end()) / *std::min_element(t.b.begin(), t.b.end());
    state.counters["dense_spread"] = bench_spread(t.a);
    state.counters["msa_spread"]   = bench_spread(t.b);
    // milliseconds of a prompt: fused attention, products, everything else;
    // of MSA's products the indexer's, of the rest the block selection
    for (const auto & [name, nt] : { std::pair<const char *, NodeTimes *>{ "dense", &nt_dense }, { "msa", &nt_msa } }) {
        state.counters[std::string(name) + "_attn_ms"]  = nt->attn * 1e3;
        state.counters[std::string(name) + "_mm_ms"]    = nt->mm * 1e3;
        state.counters[std::string(name) + "_other_ms"] = (nt->all - nt->attn - nt->mm) * 1e3;
    }
    state.counters["msa_index_mm_ms"] = nt_msa.index_mm * 1e3;
    // the products of the weights both modes have: to set against dense_mm_ms
    state.counters["msa_model_mm_ms"] = (nt_msa.mm - nt_msa.index_mm) * 1e3;
    state.counters["msa_index_ms"]    = nt_msa.index * 1e3;
    state.counters["msa_select_ms"]   = nt_msa.select * 1e3;
}

} // namespace

BENCHMARK(BM_minimax01_decode)
    ->Args({ 8192, 4 })
    ->Args({ 8192, 2 })
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_minimax_m3_prompt)
    ->Args({ 4096, 4 })
    ->Args({ 4096, 2 })
    ->Args({ 6144, 4 })
    ->Args({ 8192, 4 })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

RUNTIME_BENCHMARK_MAIN();
