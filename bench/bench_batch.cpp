// Batch validation plus splitting, per token, for 1- and 512-token batches
// over 1 and 8 sequences; and the reuse check of a small block graph (norm,
// Q/K/V, dense and expert feed-forward) against rebuilding that graph. The
// rebuild is the anchor: the check should cost a small fraction of it.
#include "rodiv-batch.h"
#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"

#include <benchmark/benchmark.h>

#include "bench_main.h"

namespace {

// An architecture with nothing to load: only its hyper-parameters are read.
struct bench_model : rodiv_model_base {
    // Forwards the parameters only; both load overrides stay empty, so callers set whatever
    // hyper-parameters they need on hparams directly, as Block does.
    explicit bench_model(const rodiv_model_params & p) : rodiv_model_base(p) {}
    void load_arch_hparams(rodiv_model_loader &) override {}
    void load_arch_tensors(rodiv_model_loader &) override {}
};

// Deals tokens round-robin over the sequences, so each sequence gets consecutive positions from 0:
// with 8 sequences, token 10 goes to sequence 2 at position 1. n_seqs must be at least 1, as it
// divides, and stay within the n_seq_max of 8 set here.
rodiv_batch_ext make_batch(int n_tokens, int n_seqs) {
    rodiv_batch_ext b;
    b.n_batch   = 4096;
    b.n_embd    = 64;
    b.n_seq_max = 8;
    b.n_vocab   = 32000;
    for (int i = 0; i < n_tokens; ++i) {
        rodiv_batch_ext::token t;
        // Ids cycle through 1 to 1000, inside the vocabulary size of 32000.
        t.id      = 1 + i % 1000;
        const int s = i % n_seqs;
        t.pos[0]  = i / n_seqs;
        t.seq_ids = {s};
        // Only the last token asks for an output, which is why Block sets n_outputs to 1.
        t.output  = i == n_tokens - 1;
        b.tokens.push_back(t);
    }
    return b;
}

void BM_InitAndSplit(benchmark::State & state) {
    const int             n_tokens = int(state.range(0));
    const int             n_seqs   = int(state.range(1));
    const rodiv_batch_ext b        = make_batch(n_tokens, n_seqs);
    rodiv_vocab           vocab;
    rodiv_batch_allocr    balloc(1, false);
    // Each iteration starts again from init, because the splitting loop below uses the batch up;
    // the time therefore covers validation and splitting together.
    for (auto _ : state) {
        if (!balloc.init(b, vocab, false)) {
            state.SkipWithError("init failed");
            break;
        }
        // The split itself is the work, so the body is empty; a micro-batch with no tokens marks
        // the end.
        while (balloc.split_equal(512, false, 0).n_tokens > 0) {
        }
    }
    // Counting tokens rather than batches makes the 1-token and 512-token rows comparable.
    state.SetItemsProcessed(state.iterations() * n_tokens);
}
BENCHMARK(BM_InitAndSplit)->Args({1, 1})->Args({512, 1})->Args({8, 8})->Args({512, 8});

// The block graph used by both reuse benchmarks: weights live in a
// metadata-only context, since nothing is computed.
struct Block {
    // params keeps pointers to model and res, so a Block has to stay where it was constructed.
    bench_model        model{rodiv_model_default_params()};
    rodiv_vocab        vocab;
    rodiv_batch_allocr balloc{1, false};
    llm_graph_result   res{8192};
    llm_graph_params   params;
    dade_context *     wctx = nullptr;
    rodiv_layer        layer;
    dade_tensor *      inp = nullptr, *norm = nullptr, *up = nullptr, *gate = nullptr, *down = nullptr;
    dade_tensor *      gate_inp = nullptr, *up_exps = nullptr, *gate_exps = nullptr, *down_exps = nullptr;

    Block() {
        rodiv_backend_init();
        const int n_embd = 64, n_ff = 128, n_exp = 8, n_tok = 8;
        auto &    hp     = model.hparams;
        // Two layers, because build() makes the dense feed-forward as layer 0 and the expert one
        // as layer 1.
        hp.n_layer_all   = 2;
        hp.n_embd        = n_embd;
        hp.n_expert      = n_exp;
        // Set for layer 1 alone, the expert layer; it matches the 2 of 8 experts passed to
        // build_moe_ffn.
        hp.n_expert_used_arr[1] = 2;
        hp.f_norm_rms_eps = 1e-6f;

        // Room for 64 tensor headers, well above the 12 tensors made below; no_alloc is true, so
        // their data stays unallocated and the graph can be built but not computed.
        dade_init_params ip = {64 * dade_tensor_overhead(), nullptr, true};
        wctx                = dade_init(ip);
        // The first size is the row length, so a weight's first size matches the width it is
        // applied to: up takes 64 values to 128, down takes 128 back to 64.
        auto mat = [&](int64_t a, int64_t b, int64_t c = 1) { return dade_new_tensor_3d(wctx, DADE_TYPE_F32, a, b, c); };
        inp        = mat(n_embd, n_tok);
        norm       = mat(n_embd, 1);
        layer.wq   = mat(n_embd, n_embd);
        layer.wk   = mat(n_embd, n_embd);
        layer.wv   = mat(n_embd, n_embd);
        up         = mat(n_embd, n_ff);
        gate       = mat(n_embd, n_ff);
        down       = mat(n_ff, n_embd);
        gate_inp   = mat(n_embd, n_exp);
        up_exps    = mat(n_embd, n_ff, n_exp);
        gate_exps  = mat(n_embd, n_ff, n_exp);
        down_exps  = mat(n_ff, n_embd, n_exp);

        rodiv_batch_ext b = make_batch(n_tok, 1);
        balloc.init(b, vocab, false);
        params.model     = &model;
        params.ubatch    = balloc.split_simple(n_tok);
        params.n_outputs = 1;
        params.res       = &res;
    }
    ~Block() { dade_free(wctx); }

    // Clears res and builds into it again through params.res, so it can be called repeatedly on
    // one Block. The weights in wctx are reused; only the graph's own tensors are made anew.
    void build() {
        res.reset();
        llm_graph_context g(params);
        dade_tensor *     x = dade_reshape_2d(g.ctx0, inp, inp->ne[0], inp->ne[1]);
        dade_tensor *     cur = g.build_norm(x, dade_reshape_1d(g.ctx0, norm, norm->ne[0]), nullptr, LLM_NORM_RMS, 0);
        // 16 × 4 gives the embedding width of 64, so the values for 8 tokens hold 512 elements and
        // can be reshaped to cur's 64 × 8 before the addition.
        llm_graph_qkv     qkv = g.build_qkv(layer, cur, 16, 4, 4, 0);
        cur = dade_add(g.ctx0, cur, dade_reshape_2d(g.ctx0, dade_cont(g.ctx0, qkv.v), cur->ne[0], cur->ne[1]));
        dade_tensor * ffn = g.build_ffn(cur, dade_reshape_2d(g.ctx0, up, up->ne[0], up->ne[1]), nullptr, nullptr,
                                        dade_reshape_2d(g.ctx0, gate, gate->ne[0], gate->ne[1]), nullptr, nullptr,
                                        dade_reshape_2d(g.ctx0, down, down->ne[0], down->ne[1]), nullptr, nullptr,
                                        nullptr, LLM_FFN_SILU, LLM_FFN_PAR, 0);
        dade_tensor * moe = g.build_moe_ffn(ffn, dade_reshape_2d(g.ctx0, gate_inp, gate_inp->ne[0], gate_inp->ne[1]),
                                            up_exps, gate_exps, down_exps, nullptr, 8, 2, LLM_FFN_SILU, true, 1.0f,
                                            RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, 1);
        dade_build_forward_expand(g.gf, moe);
        // The count of 1 has to agree with params.n_outputs, since the reuse check is made against
        // those same params.
        res.add_input(std::make_unique<llm_graph_input_out_ids>(1u));
        res.set_outputs(params);
    }
};

void BM_ReuseCheck(benchmark::State & state) {
    Block block;
    // Built once outside the timed loop, and then checked against the very params it was built
    // from.
    block.build();
    for (auto _ : state) {
        benchmark::DoNotOptimize(block.res.can_reuse(block.params));
    }
}
BENCHMARK(BM_ReuseCheck);

// Block's construction, with its weights and batch split, falls outside the timing; an iteration
// costs the reset and the graph building, with no compute.
void BM_Rebuild(benchmark::State & state) {
    Block block;
    for (auto _ : state) {
        block.build();
        benchmark::DoNotOptimize(block.res.get_gf());
    }
}
BENCHMARK(BM_Rebuild);

}  // namespace

RUNTIME_BENCHMARK_MAIN();
