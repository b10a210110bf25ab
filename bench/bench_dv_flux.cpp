// The Flux family's stream blocks on the CPU backend at real width, set
// against anchors measured in the same run: one Flux.2 double-stream and
// one single-stream block (hidden 3072, 24 heads of 128, shared
// modulation, gated SiLU MLPs of ratio 3, no biases) over 1,024 image and
// 256 text tokens, with F32 or F16 weights, with the plain attention
// (flash:0, the runner's default) or the flash one (flash:1), at 1, 4 and
// all threads. The anchor is the block's matrix products alone through
// OpenBLAS's cblas_sgemm on the same shapes and threads (F32 copies of the
// weights): over_blas is the block's time over the anchor's (target at most
// 1.25). Beside them, per case: the same products as a graph of the tensor
// library alone (mm_over_blas, what the products leave of the gap; flash:0
// rows only, the products do not depend on the attention) and the block's
// attention alone on the same heads (attn_share of the block's time).
// Each figure is the best of the repetitions, the sides timed in turns.
// The kernels run the forms the processor picks (the AVX-512 ones where it
// has them); --avx2 holds every kernel that has a wider form to its AVX2
// one (dade_cpu_limit_to_avx2).
//
// Then a whole Flux.2 stage at hidden 3072 (2 double and 4 single blocks,
// embedders, modulation and head, F16 weights) through the runner's
// compute_stage, the call a "run_stage" request makes, against the sum of
// its blocks measured alone on the same threads: stage_over_blocks, target
// at most 1.1. And three chained stages of a Flux.2 klein-shaped model
// (hidden 1024, 2 + 2 blocks) beside one classic compute of the same
// weights: classic_over_chain, target 1 / 1.2 = 0.83.
//
// Beside them, the rotation of the blocks' queries alone (the keys' is the
// same again): the chain of nodes against the fused node with its bits
// that the blocks use; and each block's products alone against OpenBLAS
// (BM_Flux2Products, a minute a case at one thread where a block case
// takes nearly two). halden's library leaves out the blocked float
// products, so these products run through the dot-product tiles
// (matmul-tiles.h), with the bits of the general route's dot products.
//
// BM_Flux2Step times one sampler step of a Flux.2 klein-shaped model at
// hidden 3072 (1 double and 2 single blocks, 1,024 image and 512 text
// tokens) through the runner's classic compute, with F32, F16, BF16 or Q8_0
// weights, Q8_0 either in the backend's own buffer (where halden's loader
// puts a CPU model's weights: halden's build has no blocked products, so
// its q8_0 products take the general dot products) or in the CPU_REPACK
// buffer (re-laid sixteen rows at a time for the byte dot products of the
// VNNI forms). bench/flux2_pytorch.py runs it in turns with diffusers'
// Flux2Transformer2DModel of the same shape in PyTorch f32.
//
// Where the time goes: BM_Flux2BlockNodes and BM_Flux2AttentionNodes time
// a block's graph, or its attention's alone, node by node, each node
// computed alone in graph order, and sum the times by kind of node. A
// single block (F32, plain attention) on one thread, load 17 to 44: the
// weight products 4.37-4.61 s, the attention's score product 267-295 ms,
// its value product (outer products) 160-197, soft-max 37-56, then
// multiplies 16, copies 14, the gated SiLU 6-14,
// layer norms 8-12, the concatenation 9-10, the rotation 6-8, the query
// and key norms 6-7, adds 4-5 ms: beside the products, 0.53-0.60 s, 85% of
// it the attention. With flash attention the fused node takes 318 ms.
//
// After the lane products take four src1 rows against each panel at once
// (each panel vector loaded serves four broadcasts), at load 35 to 40,
// main's kernels in turns: the attention's score product alone at 1,280
// tokens 191-204 ms on one thread (main's 266-273), 84-108 on four (main's
// 117-143); the plain attention alone 394-429 ms on one thread (main's
// 457-478), 189-214 on four (234-259). Attention's share of a block on
// one thread 0.082-0.085 (main's 0.098-0.115); over_blas at 1 thread
// single F32 1.30 (main's 1.31), F16 1.26 (1.24), double F32 1.17 (1.28),
// each within the run's noise of the products (mm_over_blas 1.05-1.14).
//
// The weights are built in memory (a double block holds 245M parameters:
// about 1 GB in F32, the same again for the OpenBLAS copies) and freed
// between cases; no file is written.
//
// Measured on this 15-core AVX2+FMA+F16C machine (no AVX-512; OpenBLAS
// 0.3.21, Zen kernels) with other builds and test runs beside it, load
// average 3 to 45, five repetitions per case in each of two to four runs:
// over_blas at 1 thread 1.34-1.65 (products alone, mm_over_blas, 1.11-1.48:
// the tiles with the dot product's bits run 51-70 GFLOP/s a thread against
// OpenBLAS's 66-89), at 4 threads 0.97-2.05 (mm_over_blas 0.81-1.40; the
// tiles 224-277 GFLOP/s, OpenBLAS 110-332), at all threads 0.51-0.88
// (mm_over_blas 0.44-0.65; the tiles 547-791 GFLOP/s against OpenBLAS's
// 354-473 at load 3 to 8); attention's share 0.07-0.13 (plain) and
// 0.04-0.07 (flash). Before the tiles kept each weight stripe for a range
// of activation blocks: over_blas 1.89-2.22 at 1 thread (products alone
// 1.50-1.86). stage_over_blocks 1.07 at 4 threads (one run; 0.51 at 4 and
// 0.86 at all threads before, the blocks' best of three as noisy as the
// stage).
//
// After the blocks rotate queries and keys by the fused node (the chain
// took 133-202 ms a rotation at 1 thread and 141-152 ms at 4, the fused
// node 2.9-4.2 and 2.1-2.5: fused_over_chain 0.015-0.025), at load 26 to
// 50, five repetitions per case, the side before the change run beside
// it on other cores: over_blas at 1 thread 1.22-1.60 (before 1.38-1.76;
// products alone 1.19-1.42, before 1.33-1.50), at 4 threads 1.07-1.27
// (before, plain attention: 1.04-1.64; products alone 1.02-1.09, before
// 1.00-1.15), at all threads 0.41-0.68 (products alone 0.45-0.56, with
// OpenBLAS at 86-215 GFLOP/s under that load); attention's share 0.07-0.09
// (plain) and 0.05-0.08 (flash) at 1 thread, 0.09-0.12 and 0.05-0.07 at 4.
// Left in the gap at 1 and 4 threads: the products (the tiles at 70-85% of
// OpenBLAS's rate a thread) and the attention; the rest of the block is
// now about 3% of its samples (perf, 1 thread).
//
// After the tiles fetch the next group's weight piece and the block's next
// activation slice into the second-level cache while the tiles run (the
// passes had waited on the last-level cache each time they started on new
// data: a copy of the walk runs at 88 GFLOP/s a thread with everything in
// the second-level cache, at 54-58 on the real sizes; one thread ran a
// 3,072 x 3,072 product over 1,280 rows at 59-63 GFLOP/s before and 71-77
// after, OpenBLAS 83-87), at load 11 to 45 with main's binary in turns,
// five repetitions per case in one run: over_blas at 1 thread 1.07-1.32
// (main's 1.12-1.74; products alone 1.06-1.15, main's 1.12-1.54), at 4
// threads 0.80-1.43 (main's 0.84-1.65; products alone 0.76-1.12, main's
// 1.05-1.40), at all threads 0.60-0.82 (main's 0.57-0.94, OpenBLAS slowed
// by the load); attention's share 0.08-0.11 (plain) and 0.06-0.07 (flash)
// at 1 and 4 threads. What is left at 1 and 4 threads: the products at
// 1.05-1.15 of OpenBLAS and, beside them, 15-20% of the block at 4
// threads, two thirds of it the attention.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_cpu_graph.h"
#include "bench_threads.h"
#include "dv_bench_blocks.h"

#include "model/diffusion/flux/flux_blocks.h"
#include "core/log.h"
#include "model/common/rope.h"
#include "model/diffusion/flux/flux3.h"
#include "model/diffusion/flux/flux_runner.h"
#include "recording_residency.h"

#include "dade-cpu.h"
#include "dade-cpu/dade-cpu-impl.h"
#include "dade-cpu/matmul-panel.h"
#include "dade-cpu/matmul-tiles.h"
#include "dade-cpu/ops-attn.h"

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using bench_cpu::CpuGraph;
using bench_cpu::fill_small;
using bench_dv::catalogue;
using bench_dv::keep_leaves;

constexpr int64_t kHidden = 3072;
constexpr int64_t kHeads  = 24;
constexpr int64_t kImg    = 1024;
constexpr int64_t kTxt    = 256;
constexpr float   kRatio  = 3.0f;
constexpr int64_t kMlp    = int64_t(float(kHidden) * kRatio);

DADERunnerContext context_of(dade_context * ctx, dade_backend_t backend, bool flash) {
    DADERunnerContext rc;
    rc.dade_ctx           = ctx;
    rc.backend            = backend;
    rc.flash_attn_enabled = flash;
    return rc;
}

// Shared modulation records: views of one packed [hidden, 1, chunks] leaf.
std::vector<Flux::ModulationOut> records(dade_context * ctx, int chunks) {
    return Flux::Modulation::unpack(ctx, dade_new_tensor_3d(ctx, DADE_TYPE_F32, kHidden, 1, chunks), chunks == 6);
}

dade_tensor * rotary(dade_context * ctx, int64_t tokens) {
    return dade_new_tensor_4d(ctx, DADE_TYPE_F32, 2, 2, kHidden / kHeads / 2, tokens);
}

// One weight product: a weight of in x out over tokens rows.
struct Product {
    int64_t in, out, tokens;
};

std::vector<Product> double_products() {
    std::vector<Product> mms;
    for (int64_t tokens : { kImg, kTxt }) {
        mms.push_back({ kHidden, 3 * kHidden, tokens });  // qkv
        mms.push_back({ kHidden, kHidden, tokens });      // proj
        mms.push_back({ kHidden, 2 * kMlp, tokens });     // gated MLP in
        mms.push_back({ kMlp, kHidden, tokens });         // MLP out
    }
    return mms;
}

std::vector<Product> single_products() {
    return {
        { kHidden, 3 * kHidden + 2 * kMlp, kImg + kTxt },  // linear1
        { kHidden + kMlp, kHidden, kImg + kTxt },          // linear2
    };
}

// The products alone as one graph of the tensor library, joined by a sum of
// one element of each so that every product is computed.
dade_tensor * products(dade_context * ctx, const std::vector<Product> & mms, dade_type wtype) {
    dade_tensor * acc = nullptr;
    for (const Product & p : mms) {
        dade_tensor * w = dade_new_tensor_2d(ctx, wtype, p.in, p.out);
        dade_tensor * x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, p.in, p.tokens);
        dade_tensor * y = dade_view_1d(ctx, dade_mul_mat(ctx, w, x), 1, 0);
        acc             = acc == nullptr ? y : dade_add(ctx, acc, y);
    }
    return acc;
}

// The same products by cblas_sgemm on F32 copies of the weights, each
// weight its own buffer as in the block. Values follow a short cycle: the
// time does not depend on them.
struct BlasProducts {
    std::vector<Product>            mms;
    std::vector<std::vector<float>> w;
    std::vector<float>              x, y;

    explicit BlasProducts(std::vector<Product> m) : mms(std::move(m)) {
        size_t widest_in = 0, widest_out = 0, most_tokens = 0;
        for (const Product & p : mms) {
            w.emplace_back(size_t(p.in) * size_t(p.out));
            for (size_t i = 0; i < w.back().size(); ++i) {
                w.back()[i] = float(int(i % 61) - 30) * 1e-3f;
            }
            widest_in   = std::max(widest_in, size_t(p.in));
            widest_out  = std::max(widest_out, size_t(p.out));
            most_tokens = std::max(most_tokens, size_t(p.tokens));
        }
        x.resize(most_tokens * widest_in);
        for (size_t i = 0; i < x.size(); ++i) {
            x[i] = float(int(i % 37) - 18) * 1e-2f;
        }
        y.resize(most_tokens * widest_out);
    }

    double seconds(int threads) {
        openblas_set_num_threads(threads);
        const double t0 = bench_cpu::now_s();
        for (size_t i = 0; i < mms.size(); ++i) {
            const Product & p = mms[i];
            // Y (tokens x out) = X (tokens x in) W^T
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(p.tokens), int(p.out), int(p.in), 1.0f,
                        x.data(), int(p.in), w[i].data(), int(p.in), 0.0f, y.data(), int(p.out));
        }
        return bench_cpu::now_s() - t0;
    }
};

// OpenBLAS's threads poll for work a while after a call, and the side timed
// before ran on the same cores: each side waits for the other's threads to
// settle, outside its time.
void settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// The joint attention of the block alone, its inputs as the block hands
// them over: rotated queries and keys [128, tokens, heads], values
// [128, heads, tokens, 1].
dade_tensor * attention_alone(dade_context * ctx, dade_backend_t backend, bool flash) {
    DADERunnerContext rc = context_of(ctx, backend, flash);
    const int64_t     d  = kHidden / kHeads;
    dade_tensor *     q  = dade_new_tensor_3d(ctx, DADE_TYPE_F32, d, kImg + kTxt, kHeads);
    dade_tensor *     k  = dade_new_tensor_3d(ctx, DADE_TYPE_F32, d, kImg + kTxt, kHeads);
    dade_tensor *     v  = dade_new_tensor_4d(ctx, DADE_TYPE_F32, d, kHeads, kImg + kTxt, 1);
    dade_tensor *     a  = dade_ext_attention_ext(&rc, q, k, v, kHeads, nullptr, true, flash, 1.0f, nullptr);
    return dade_view_1d(ctx, a, 1, 0);
}

double flops_of(const std::vector<Product> & mms) {
    double f = 0.0;
    for (const Product & p : mms) {
        f += 2.0 * double(p.in) * double(p.out) * double(p.tokens);
    }
    return f;
}

// 0 F32, 1 F16, 2 BF16 (BM_Flux2OneProduct's BF16 rows)
dade_type weight_type(int64_t arg) {
    return arg == 0 ? DADE_TYPE_F32 : arg == 2 ? DADE_TYPE_BF16 : DADE_TYPE_F16;
}

// Times the block graph beside the anchors in turns and sets the counters.
void report(benchmark::State & state, CpuGraph & block, const std::vector<Product> & mms, dade_type wtype,
            bool flash, int threads) {
    BlasProducts blas(mms);
    CpuGraph     attn(threads, [&](dade_context * ctx, dade_backend_t b) { return attention_alone(ctx, b, flash); },
                      fill_small);
    std::unique_ptr<CpuGraph> mm;
    if (!flash) {
        mm = std::make_unique<CpuGraph>(
            threads, [&](dade_context * ctx, dade_backend_t) { return products(ctx, mms, wtype); }, fill_small);
        mm->best_of(1);
    }
    block.best_of(1);
    attn.best_of(1);
    blas.seconds(threads);
    double best_block = 1e30, best_blas = 1e30, best_attn = 1e30, best_mm = 1e30;
    double worst_block = 0.0, worst_blas = 0.0;
    for (auto _ : state) {
        settle();
        const double b = block.best_of(1);
        best_block     = std::min(best_block, b);
        worst_block    = std::max(worst_block, b);
        best_attn      = std::min(best_attn, attn.best_of(1));
        if (mm) {
            best_mm = std::min(best_mm, mm->best_of(1));
        }
        settle();
        const double s = blas.seconds(threads);
        best_blas      = std::min(best_blas, s);
        worst_blas     = std::max(worst_blas, s);
    }
    const double flops               = flops_of(mms);
    state.counters["block_ms"]       = best_block * 1e3;
    state.counters["block_worst_ms"] = worst_block * 1e3;
    state.counters["blas_ms"]        = best_blas * 1e3;
    state.counters["blas_worst_ms"]  = worst_blas * 1e3;
    state.counters["over_blas"]      = best_block / best_blas;
    state.counters["attn_share"]     = best_attn / best_block;
    state.counters["blas_GFLOPs"]    = flops / best_blas / 1e9;
    if (mm) {
        state.counters["mm_over_blas"] = best_mm / best_blas;
        state.counters["mm_GFLOPs"]    = flops / best_mm / 1e9;
    }
    state.counters["threads"] = threads;
    state.SetLabel(std::string(dade_type_name(wtype)) + " openblas " + openblas_get_corename());
}

// The double block's graph: both streams' outputs, one element each.
std::unique_ptr<CpuGraph> double_block_graph(Flux::DoubleStreamBlock & block, const TensorStorageMap & weights,
                                             bool flash, int threads) {
    return std::make_unique<CpuGraph>(
        threads,
        [&](dade_context * ctx, dade_backend_t backend) {
            block.init(ctx, weights, "b");
            DADERunnerContext rc  = context_of(ctx, backend, flash);
            dade_tensor *     img = dade_new_tensor_3d(ctx, DADE_TYPE_F32, kHidden, kImg, 1);
            dade_tensor *     txt = dade_new_tensor_3d(ctx, DADE_TYPE_F32, kHidden, kTxt, 1);
            auto [i, t] = block.forward(&rc, img, txt, nullptr, rotary(ctx, kImg + kTxt), nullptr, records(ctx, 6),
                                        records(ctx, 6));
            return keep_leaves(dade_add(ctx, dade_view_1d(ctx, i, 1, 0), dade_view_1d(ctx, t, 1, 0)));
        },
        fill_small, 2048);
}

std::unique_ptr<CpuGraph> single_block_graph(Flux::SingleStreamBlock & block, const TensorStorageMap & weights,
                                             bool flash, int threads) {
    return std::make_unique<CpuGraph>(
        threads,
        [&](dade_context * ctx, dade_backend_t backend) {
            block.init(ctx, weights, "b");
            DADERunnerContext rc = context_of(ctx, backend, flash);
            dade_tensor *     x  = dade_new_tensor_3d(ctx, DADE_TYPE_F32, kHidden, kImg + kTxt, 1);
            dade_tensor *     y  = block.forward(&rc, x, nullptr, rotary(ctx, kImg + kTxt), nullptr, { records(ctx, 3)[0] });
            return keep_leaves(dade_view_1d(ctx, y, 1, 0));
        },
        fill_small, 2048);
}

Flux::DoubleStreamBlock make_double() {
    return Flux::DoubleStreamBlock(kHidden, kHeads, kRatio, 0, false, false, true, false, false, true);
}

Flux::SingleStreamBlock make_single() {
    return Flux::SingleStreamBlock(kHidden, kHeads, kRatio, 0, 0.0f, false, true, false, false, true);
}

// Arguments: weights (0 F32, 1 F16), flash, threads (0: all).
template <class Block, class Graph>
void block_against_blas(benchmark::State & state, Block block, Graph graph_of, const std::vector<Product> & mms) {
    const dade_type        wtype   = weight_type(state.range(0));
    const bool             flash   = state.range(1) != 0;
    const int              threads = bench_threads_arg(state.range(2));
    const TensorStorageMap weights = catalogue(block, "b", true, wtype);
    auto                   g       = graph_of(block, weights, flash, threads);
    report(state, *g, mms, wtype, flash, threads);
}

void BM_Flux2DoubleBlock(benchmark::State & state) {
    block_against_blas(state, make_double(), double_block_graph, double_products());
}

void BM_Flux2SingleBlock(benchmark::State & state) {
    block_against_blas(state, make_single(), single_block_graph, single_products());
}

// Two switches (0 or 1 each) at 1, 4 and all threads, threads outermost.
void switches_by_threads(benchmark::internal::Benchmark * b, const char * first, const char * second) {
    b->ArgNames({ first, second, "threads" });
    for (int threads : { 1, 4, 0 }) {
        for (int x : { 0, 1 }) {
            for (int y : { 0, 1 }) {
                b->Args({ x, y, threads });
            }
        }
    }
}

void block_args(benchmark::internal::Benchmark * b) {
    switches_by_threads(b, "f16", "flash");
}
BENCHMARK(BM_Flux2DoubleBlock)->Apply(block_args)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flux2SingleBlock)->Apply(block_args)->Iterations(5)->Unit(benchmark::kMillisecond);

// Where a graph's time goes: its nodes one by one, each computed alone in
// graph order (the inputs then hold what the nodes before wrote), best of
// three, summed in seconds by kind (the operator and the result's type,
// and for products whether src0 is a weight (a leaf matrix) or the
// attention's).
// Nodes the backend would join with the next do not join here, so the sum
// is a little above the whole graph's time.
std::map<std::string, double> node_times(CpuGraph & g) {
    std::map<std::string, double> by_kind;
    for (int i = 0; i < dade_graph_n_nodes(g.gf); ++i) {
        dade_tensor * n = dade_graph_node(g.gf, i);
        if (n->op == DADE_OP_NONE || n->op == DADE_OP_VIEW || n->op == DADE_OP_RESHAPE || n->op == DADE_OP_PERMUTE ||
            n->op == DADE_OP_TRANSPOSE) {
            continue;
        }
        std::string kind = dade_op_desc(n);
        if (n->op == DADE_OP_MUL_MAT) {
            kind += n->src[0]->op == DADE_OP_NONE && n->src[0]->ne[2] == 1 ? "_weights" : "_attention";
        }
        kind += std::string("_") + dade_type_name(n->type);
        dade_cgraph one  = dade_graph_view(g.gf, i, i + 1);
        double      best = 1e30;
        for (int r = 0; r < 3; ++r) {
            const double t0 = bench_cpu::now_s();
            if (dade_backend_graph_compute(g.backend, &one) != DADE_STATUS_SUCCESS) {
                abort();
            }
            best = std::min(best, bench_cpu::now_s() - t0);
        }
        by_kind[kind] += best;
    }
    return by_kind;
}

// The node times as counters in milliseconds, with their sum (nodes_ms)
// and the whole graph's best time (graph_ms).
void report_nodes(benchmark::State & state, CpuGraph & g, int threads) {
    g.best_of(1);
    std::map<std::string, double> by_kind;
    double                        whole = 1e30;
    for (auto _ : state) {
        whole   = std::min(whole, g.best_of(1));
        by_kind = node_times(g);
    }
    double sum = 0.0;
    for (const auto & [kind, s] : by_kind) {
        state.counters[kind] = s * 1e3;
        sum += s;
    }
    state.counters["graph_ms"] = whole * 1e3;
    state.counters["nodes_ms"] = sum * 1e3;
    state.counters["threads"]  = threads;
}

// Where a block's time goes beside its products, node kind by node kind.
// Arguments: block (0 double, 1 single), weights (0 F32, 1 F16), flash,
// threads (0: all).
void BM_Flux2BlockNodes(benchmark::State & state) {
    const bool                single  = state.range(0) != 0;
    const dade_type           wtype   = weight_type(state.range(1));
    const bool                flash   = state.range(2) != 0;
    const int                 threads = bench_threads_arg(state.range(3));
    Flux::DoubleStreamBlock   dbl     = make_double();
    Flux::SingleStreamBlock   sgl     = make_single();
    const TensorStorageMap    weights = single ? catalogue(sgl, "b", true, wtype) : catalogue(dbl, "b", true, wtype);
    std::unique_ptr<CpuGraph> g       = single ? single_block_graph(sgl, weights, flash, threads)
                                               : double_block_graph(dbl, weights, flash, threads);
    report_nodes(state, *g, threads);
}
BENCHMARK(BM_Flux2BlockNodes)
    ->ArgNames({ "single", "f16", "flash", "threads" })
    ->ArgsProduct({ { 0, 1 }, { 0, 1 }, { 0, 1 }, { 1, 4, 0 } })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The blocks' joint attention alone (1,280 tokens, 24 heads of 128), node
// kind by node kind. Arguments: flash, threads (0: all).
void BM_Flux2AttentionNodes(benchmark::State & state) {
    const bool flash   = state.range(0) != 0;
    const int  threads = bench_threads_arg(state.range(1));
    CpuGraph   g(threads, [&](dade_context * ctx, dade_backend_t b) { return attention_alone(ctx, b, flash); },
                 fill_small);
    report_nodes(state, g, threads);
}
BENCHMARK(BM_Flux2AttentionNodes)
    ->ArgNames({ "flash", "threads" })
    ->ArgsProduct({ { 0, 1 }, { 1, 4, 0 } })
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The products of each block alone, the graph of the tensor library against
// OpenBLAS on the same shapes and threads, in turns (the blocks' own
// mm_over_blas without the rest of their cases, for measuring the products'
// kernels). Arguments: block (0 double, 1 single), weights (0 F32, 1 F16),
// threads (0: all).
struct ProductsBothWays {
    std::vector<Product> mms;
    dade_type            wtype;
    int                  threads;
    BlasProducts         blas;
    CpuGraph             mm;

    ProductsBothWays(std::vector<Product> m, dade_type w, int t)
        : mms(std::move(m)), wtype(w), threads(t), blas(mms),
          mm(threads, [this](dade_context * ctx, dade_backend_t) { return products(ctx, mms, wtype); }, fill_small) {
        mm.best_of(1);
        blas.seconds(threads);
    }
};

void BM_Flux2Products(benchmark::State & state) {
    ProductsBothWays     both(state.range(0) == 0 ? double_products() : single_products(), weight_type(state.range(1)),
                              bench_threads_arg(state.range(2)));
    const std::vector<Product> & mms     = both.mms;
    const dade_type              wtype   = both.wtype;
    const int                    threads = both.threads;
    BlasProducts &               blas    = both.blas;
    CpuGraph &                   mm      = both.mm;
    double best_mm = 1e30, best_blas = 1e30;
    for (auto _ : state) {
        settle();
        best_mm = std::min(best_mm, mm.best_of(1));
        settle();
        best_blas = std::min(best_blas, blas.seconds(threads));
    }
    const double flops             = flops_of(mms);
    state.counters["mm_ms"]        = best_mm * 1e3;
    state.counters["blas_ms"]      = best_blas * 1e3;
    state.counters["mm_over_blas"] = best_mm / best_blas;
    state.counters["mm_GFLOPs"]    = flops / best_mm / 1e9;
    state.counters["blas_GFLOPs"]  = flops / best_blas / 1e9;
    state.counters["threads"]      = threads;
    state.SetLabel(std::string(dade_type_name(wtype)) + " openblas " + openblas_get_corename());
}

void products_args(benchmark::internal::Benchmark * b) {
    switches_by_threads(b, "single", "f16");
}
BENCHMARK(BM_Flux2Products)->Apply(products_args)->Iterations(5)->Unit(benchmark::kMillisecond);

// The rotation of the blocks' queries (and, the same again, keys) alone:
// [128, 24 heads, 1,280 tokens] by the joint table, as the chain of nodes
// (Rope::apply_rope: permute copies, repeats, multiplies on two-element
// rows, an add) and as the fused node with the chain's bits that the blocks
// use (Rope::apply_rope_fused), timed in turns, best of the repetitions.
// chain_ms and fused_ms are one rotation's times. Argument: threads (0: all).
void BM_Flux2Rotation(benchmark::State & state) {
    const int threads = bench_threads_arg(state.range(0));
    auto      graph   = [&](bool fused) {
        return CpuGraph(
            threads,
            [fused](dade_context * ctx, dade_backend_t backend) {
                DADERunnerContext rc = context_of(ctx, backend, false);
                dade_tensor *     q  = dade_new_tensor_4d(ctx, DADE_TYPE_F32, kHidden / kHeads, kHeads, kImg + kTxt, 1);
                dade_tensor *     pe = rotary(ctx, kImg + kTxt);
                return fused ? Rope::apply_rope_fused(&rc, q, pe, true) : Rope::apply_rope(&rc, q, pe, true);
            },
            fill_small);
    };
    CpuGraph chain = graph(false), fused = graph(true);
    const auto [best_chain, best_fused] = bench_cpu::best_in_turns(state, chain, fused);
    state.counters["chain_ms"]         = best_chain * 1e3;
    state.counters["fused_ms"]         = best_fused * 1e3;
    state.counters["fused_over_chain"] = best_fused / best_chain;
    state.counters["threads"]          = threads;
}
BENCHMARK(BM_Flux2Rotation)->ArgName("threads")->Arg(1)->Arg(4)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond);

// -- the staged road --

struct StagedModel : bench_cpu::SeededRunner<Flux::FluxRunner, dv_test::RecordingResidencyManager> {
    // the values of a tensor follow from its name, so every stage holds
    // the whole model's values
    StagedModel(int threads, const TensorStorageMap & stored, const Flux::FluxStageSpec & stage,
                dade_backend_buffer_type_t matrices = nullptr) :
        SeededRunner(
            threads, "m", "scale",
            [&](dade_backend_t cpu, const auto & manager) {
                return std::make_unique<Flux::FluxRunner>(cpu, stored, "m", VERSION_FLUX2_KLEIN, manager, nullptr,
                                                          stage);
            },
            matrices) {}
};

Flux::FluxStageSpec staged(int depth, int depth_single, int db, int de, int sb, int se, bool first, bool head,
                           int64_t hidden, int64_t ctx) {
    Flux::FluxStageSpec s;
    s.enabled             = true;
    s.depth               = depth;
    s.depth_single_blocks = depth_single;
    s.double_begin        = db;
    s.double_end          = de;
    s.single_begin        = sb;
    s.single_end          = se;
    s.owns_embedders = s.owns_modulation = first;
    s.owns_head                          = head;
    s.hidden_size                        = hidden;
    s.context_in_dim                     = ctx;
    return s;
}

// The catalogue of a Flux.2 klein-shaped model of the given width and
// depths (heads of 128), matrices of matrix_type.
TensorStorageMap klein_catalogue(int64_t hidden, int depth, int depth_single, dade_type matrix_type) {
    Flux::FluxConfig c    = Flux::FluxConfig::detect_from_weights(TensorStorageMap(), "m", VERSION_FLUX2_KLEIN);
    c.hidden_size         = hidden;
    c.num_heads           = int32_t(hidden / 128);
    c.context_in_dim      = hidden;
    c.depth               = depth;
    c.depth_single_blocks = depth_single;
    Flux::apply_stage(c, Flux::FluxStageSpec(), TensorStorageMap(), "m");
    Flux::Flux shape_of(c);
    return catalogue(shape_of, "m", false, matrix_type);
}

struct StageInputs {
    dv::Tensor<float> x, context;

    StageInputs(int64_t side, int64_t hidden, int64_t txt) : x({ side, side, 128, 1 }), context({ hidden, txt, 1 }) {
        std::mt19937                          rng(85);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (int64_t i = 0; i < x.numel(); ++i) {
            x[i] = u(rng);
        }
        for (int64_t i = 0; i < context.numel(); ++i) {
            context[i] = u(rng);
        }
    }
};

// One classic compute of the whole model (what a sampler step asks), in
// seconds; a failure stops the case.
double classic_seconds(benchmark::State & state, StagedModel & m, int threads, const StageInputs & in,
                       const dv::Tensor<float> & t) {
    const double      t0  = bench_cpu::now_s();
    dv::Tensor<float> out = m.runner->compute(threads, in.x, t, in.context, {}, {}, {}, {},
                                              Rope::RefIndexMode::INCREASE, {}, {}, 1.0f);
    if (out.empty()) {
        state.SkipWithError("the classic compute failed");
    }
    return bench_cpu::now_s() - t0;
}

void log_failures() {
    // a failed compute says why on standard error
    dv_set_log_callback(
        [](dv_log_level_t level, const char * text, void *) {
            if (level >= DV_LOG_WARN) {
                std::fputs(text, stderr);
            }
        },
        nullptr);
}

// A whole hidden-3072 stage of 2 double and 4 single blocks (embedders,
// modulation and head its own, F16 weights, plain attention) through
// compute_stage over 1,024 image and 256 text tokens, against one double
// and one single block of the same shapes measured alone as graphs, the
// sum counted as 2 double + 4 single. Argument: threads (0: all).
void BM_Flux2StageAgainstBlocks(benchmark::State & state) {
    log_failures();
    const int threads = bench_threads_arg(state.range(0));
    double    best_double = 1e30, best_single = 1e30;
    {
        Flux::DoubleStreamBlock block   = make_double();
        const TensorStorageMap  weights = catalogue(block, "b", true, DADE_TYPE_F16);
        auto                    g       = double_block_graph(block, weights, false, threads);
        g->best_of(1);
        best_double = g->best_of(3);
    }
    {
        Flux::SingleStreamBlock block   = make_single();
        const TensorStorageMap  weights = catalogue(block, "b", true, DADE_TYPE_F16);
        auto                    g       = single_block_graph(block, weights, false, threads);
        g->best_of(1);
        best_single = g->best_of(3);
    }
    const double           blocks = 2.0 * best_double + 4.0 * best_single;
    const TensorStorageMap stored = klein_catalogue(kHidden, 2, 4, DADE_TYPE_F16);
    StagedModel            model(threads, stored, staged(2, 4, 0, 2, 0, 4, true, true, kHidden, kHidden));
    const int64_t          side = 32;  // 1,024 image tokens at patch 1
    const StageInputs      in(side, kHidden, kTxt);
    const dv::Tensor<float>               t = dv::Tensor<float>::from_vector({ 0.5f });
    const Flux::FluxRunner::StageGeometry g{ side, side, kTxt, {} };
    auto                                  run = [&]() {
        const double      t0  = bench_cpu::now_s();
        dv::Tensor<float> out = model.runner->compute_stage(threads, g, t, in.x, in.context, {}, {}, {}, {});
        if (out.empty()) {
            state.SkipWithError("the stage failed");
        }
        return bench_cpu::now_s() - t0;
    };
    run();  // the first call of a geometry sets up the runner's use
    double best_stage = 1e30, worst_stage = 0.0;
    for (auto _ : state) {
        const double s = run();
        best_stage     = std::min(best_stage, s);
        worst_stage    = std::max(worst_stage, s);
    }
    state.counters["stage_ms"]          = best_stage * 1e3;
    state.counters["stage_worst_ms"]    = worst_stage * 1e3;
    state.counters["double_ms"]         = best_double * 1e3;
    state.counters["single_ms"]         = best_single * 1e3;
    state.counters["stage_over_blocks"] = best_stage / blocks;
    state.counters["threads"]           = threads;
}
BENCHMARK(BM_Flux2StageAgainstBlocks)->ArgName("threads")->Arg(4)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond);

// A Flux.2 klein-shaped model at hidden 1024 (8 heads, 2 double and 2
// single blocks, context 1024) in three stages as the registry runs them
// (embedders, modulation and the double blocks; single block 0; single
// block 1 and the final layer), each stage's hop handed to the next on the
// host, against one classic compute of the whole model on the same
// weights, on 8 threads. classic_over_chain is the classic time over the
// chain's; the target is 1 / 1.2 = 0.83.
void BM_Flux2StagesAgainstClassic(benchmark::State & state) {
    log_failures();
    constexpr int     threads = 8;
    constexpr int64_t hidden = 1024, txt = 128, side = 32;
    const TensorStorageMap stored = klein_catalogue(hidden, 2, 2, DADE_TYPE_F16);

    StagedModel                               whole(threads, stored, Flux::FluxStageSpec());
    std::vector<std::unique_ptr<StagedModel>> stages;
    stages.push_back(std::make_unique<StagedModel>(threads, stored, staged(2, 2, 0, 2, 0, 0, true, false, hidden, hidden)));
    stages.push_back(std::make_unique<StagedModel>(threads, stored, staged(2, 2, 0, 0, 0, 1, false, false, hidden, hidden)));
    stages.push_back(std::make_unique<StagedModel>(threads, stored, staged(2, 2, 0, 0, 1, 2, false, true, hidden, hidden)));

    const StageInputs                     in(side, hidden, txt);
    const dv::Tensor<float>               t = dv::Tensor<float>::from_vector({ 0.5f });
    const Flux::FluxRunner::StageGeometry g{ side, side, txt, {} };

    auto classic = [&]() { return classic_seconds(state, whole, threads, in, t); };
    auto chain = [&]() {
        const double      t0  = bench_cpu::now_s();
        dv::Tensor<float> hop = stages[0]->runner->compute_stage(threads, g, t, in.x, in.context, {}, {}, {}, {});
        hop                   = stages[1]->runner->compute_stage(threads, g, {}, {}, {}, hop, {}, {}, {});
        dv::Tensor<float> out = stages[2]->runner->compute_stage(threads, g, {}, {}, {}, hop, {}, {}, {});
        if (out.empty()) {
            state.SkipWithError("the chained stages failed");
        }
        return bench_cpu::now_s() - t0;
    };
    classic();  // the first call of a geometry sets up the runner's use
    chain();
    double best_classic = 1e30, best_chain = 1e30;
    for (auto _ : state) {
        best_classic = std::min(best_classic, classic());
        best_chain   = std::min(best_chain, chain());
    }
    state.counters["classic_ms"]         = best_classic * 1e3;
    state.counters["chain_ms"]           = best_chain * 1e3;
    state.counters["classic_over_chain"] = best_classic / best_chain;
    state.counters["threads"]            = threads;
}
BENCHMARK(BM_Flux2StagesAgainstClassic)->Iterations(5)->Unit(benchmark::kMillisecond);

// One of the blocks' weight products alone, finer than BM_Flux2Products:
// many repetitions, the median of each side, OpenBLAS's sgemm on the same
// shape in turns. Arguments: in (k), out (weight rows), tokens, weights
// (0 F32, 1 F16, 2 BF16: halden's BF16 tiles against the F32 ones on the
// same anchor), threads (0: all).
double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t h = v.size() / 2;
    return v.size() % 2 == 1 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

void BM_Flux2OneProduct(benchmark::State & state) {
    ProductsBothWays    both({ { state.range(0), state.range(1), state.range(2) } }, weight_type(state.range(3)),
                             bench_threads_arg(state.range(4)));
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        settle();
        ours.push_back(both.mm.best_of(1));
        settle();
        theirs.push_back(both.blas.seconds(both.threads));
    }
    const dade_type wtype   = both.wtype;
    const int       threads = both.threads;
    const double    flops   = flops_of(both.mms);
    const double mid               = median_of(ours), blas_mid = median_of(theirs);
    state.counters["mm_ms"]        = mid * 1e3;
    state.counters["mm_min_ms"]    = *std::min_element(ours.begin(), ours.end()) * 1e3;
    state.counters["mm_max_ms"]    = *std::max_element(ours.begin(), ours.end()) * 1e3;
    state.counters["blas_ms"]      = blas_mid * 1e3;
    state.counters["mm_over_blas"] = mid / blas_mid;
    state.counters["mm_GFLOPs"]    = flops / mid / 1e9;
    state.counters["threads"]      = threads;
    state.SetLabel(std::string(dade_type_name(wtype)) + " openblas " + openblas_get_corename());
}

// The shapes of the blocks' products: rows of 3,072, 9,216 and 12,288,
// and the single block's widest (27,648 weight rows).
void one_product_args(benchmark::internal::Benchmark * b) {
    b->ArgNames({ "in", "out", "tokens", "f16", "threads" });
    for (int threads : { 1, 4 }) {
        b->Args({ 3072, 3072, 1280, 0, threads });
        b->Args({ 9216, 3072, 1024, 0, threads });
        b->Args({ 12288, 3072, 1280, 0, threads });
        b->Args({ 3072, 3072, 1280, 1, threads });
        b->Args({ 3072, 27648, 1280, 0, threads });
        b->Args({ 3072, 27648, 1280, 1, threads });
        b->Args({ 3072, 3072, 1280, 2, threads });
        b->Args({ 3072, 27648, 1280, 2, threads });
    }
}
BENCHMARK(BM_Flux2OneProduct)->Apply(one_product_args)->Iterations(21)->Unit(benchmark::kMillisecond);

// A block's graph with the executor's wait counts, per compute: the units
// of several tasks and their tails (from the first task that found no work
// left to the unit's end), the units of one task, the time between units,
// the units that hold a product (the attention's score product too), and
// the waits that slept. Arguments: block (0 double, 1 single), flash,
// threads (0: all); F32 weights.
// A block of either kind with F32 weights and its graph (the graph reads
// the block and its weights, declared before it).
struct F32BlockGraph {
    Flux::DoubleStreamBlock   dbl = make_double();
    Flux::SingleStreamBlock   sgl = make_single();
    TensorStorageMap          weights;
    std::unique_ptr<CpuGraph> g;

    F32BlockGraph(bool single, bool flash, int threads)
        : weights(single ? catalogue(sgl, "b", true, DADE_TYPE_F32) : catalogue(dbl, "b", true, DADE_TYPE_F32)),
          g(single ? single_block_graph(sgl, weights, flash, threads)
                   : double_block_graph(dbl, weights, flash, threads)) {}
};

void BM_Flux2BlockWaits(benchmark::State & state) {
    const int                 threads = bench_threads_arg(state.range(2));
    F32BlockGraph             block(state.range(0) != 0, state.range(1) != 0, threads);
    std::unique_ptr<CpuGraph> & g     = block.g;
    g->best_of(1);
    dade_cpu_wait_counts sum   = {};
    double               whole = 0.0;
    for (auto _ : state) {
        dade_cpu_count_waits(true);
        whole += g->best_of(1);
        const dade_cpu_wait_counts c = dade_cpu_wait_counts_get();
        dade_cpu_count_waits(false);
        dade_cpu_wait_counts_add(&sum, &c);
    }
    const double n  = double(state.iterations());
    const double ms = 1e-6 / n;
    state.counters["graph_ms"]       = whole * 1e3 / n;
    state.counters["compute_ms"]     = double(sum.compute_ns) * ms;
    state.counters["units"]          = double(sum.units) / n;
    state.counters["units_ms"]       = double(sum.unit_ns) * ms;
    state.counters["tails_ms"]       = double(sum.tail_ns) * ms;
    state.counters["serial_units"]   = double(sum.serial_units) / n;
    state.counters["serial_ms"]      = double(sum.serial_ns) * ms;
    state.counters["between_ms"]     = (double(sum.compute_ns) - double(sum.unit_ns) - double(sum.serial_ns)) * ms;
    state.counters["products_ms"]    = double(sum.product_ns) * ms;
    state.counters["attn_ms"]        = double(sum.attn_ns) * ms;
    state.counters["sleeps"]         = double(sum.sleeps) / n;
    state.counters["wakes"]          = double(sum.wakes) / n;
    state.counters["yields"]         = double(sum.yields) / n;
    state.counters["threads"]        = threads;
}
BENCHMARK(BM_Flux2BlockWaits)
    ->ArgNames({ "single", "flash", "threads" })
    ->ArgsProduct({ { 0, 1 }, { 0, 1 }, { 1, 4, 0 } })
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// A block's weight products in its graph against the same products alone,
// in one process and in turns, so that the machine's drift between runs does
// not enter the comparison. Per round: the whole block with the executor's
// wait counts (in_graph_ms: its units that hold a product, a small node
// grouped with one among them, less the attention's score product timed
// alone; not at one thread, whose computes are not counted), the block's products as a graph of
// their own (alone_ms, BM_Flux2Products' graph), and each weight product of
// the block's graph computed on the graph's own tensors three ways: right
// after its own run (self_ms), right after the node before it (after_node_ms:
// that node's results in the caches, its threads' lines where it left them)
// and right after every node since the product before (after_nodes_ms: the
// attention's scores before the output projection). Medians over the rounds;
// F32 weights. Arguments: block (0 double, 1 single), flash, threads (0:
// all).
void BM_Flux2ProductsInGraph(benchmark::State & state) {
    const bool                 single  = state.range(0) != 0;
    const int                  threads = bench_threads_arg(state.range(2));
    F32BlockGraph              block(single, state.range(1) != 0, threads);
    std::unique_ptr<CpuGraph> & g      = block.g;
    const std::vector<Product> mms     = single ? single_products() : double_products();
    CpuGraph mm(threads, [&](dade_context * ctx, dade_backend_t) { return products(ctx, mms, DADE_TYPE_F32); },
                fill_small);
    // nodes a..b-1 of the block's graph as one compute, in seconds
    const auto run = [&](int a, int b) {
        if (b <= a) {
            return 0.0;
        }
        dade_cgraph  part = dade_graph_view(g->gf, a, b);
        const double t0   = bench_cpu::now_s();
        if (dade_backend_graph_compute(g->backend, &part) != DADE_STATUS_SUCCESS) {
            abort();
        }
        return bench_cpu::now_s() - t0;
    };
    const auto computed = [&](int i) {
        const enum dade_op op = dade_graph_node(g->gf, i)->op;
        return op != DADE_OP_NONE && op != DADE_OP_VIEW && op != DADE_OP_RESHAPE && op != DADE_OP_PERMUTE &&
               op != DADE_OP_TRANSPOSE;
    };
    std::vector<int> weight_products;
    int              score = -1; // the attention's score product
    for (int i = 0; i < dade_graph_n_nodes(g->gf); ++i) {
        const dade_tensor * n = dade_graph_node(g->gf, i);
        if (n->op == DADE_OP_MUL_MAT) {
            if (n->src[0]->op == DADE_OP_NONE && n->src[0]->ne[2] == 1) {
                weight_products.push_back(i);
            } else {
                score = i;
            }
        }
    }
    g->best_of(1);
    mm.best_of(1);
    std::vector<double> in_graph, alone, self, after_node, after_nodes;
    for (auto _ : state) {
        dade_cpu_count_waits(true);
        g->best_of(1);
        const dade_cpu_wait_counts c = dade_cpu_wait_counts_get();
        dade_cpu_count_waits(false);
        alone.push_back(mm.best_of(1));
        double score_s = 0.0;
        if (score >= 0) {
            run(score, score + 1);
            score_s = run(score, score + 1);
        }
        if (c.product_units > 0) { // none on one thread: such a compute is not counted
            in_graph.push_back(double(c.product_ns) * 1e-9 - score_s);
        }
        double s = 0.0, n = 0.0, ns = 0.0;
        int    prev = -1;
        for (int i : weight_products) {
            int before = i - 1;
            while (before > 0 && !computed(before)) {
                --before;
            }
            run(i, i + 1);
            s += run(i, i + 1);
            run(before, before + 1);
            n += run(i, i + 1);
            run(prev + 1, i);
            ns += run(i, i + 1);
            prev = i;
        }
        self.push_back(s);
        after_node.push_back(n);
        after_nodes.push_back(ns);
    }
    if (!in_graph.empty()) {
        state.counters["in_graph_ms"] = median_of(in_graph) * 1e3;
    }
    state.counters["alone_ms"]       = median_of(alone) * 1e3;
    state.counters["self_ms"]        = median_of(self) * 1e3;
    state.counters["after_node_ms"]  = median_of(after_node) * 1e3;
    state.counters["after_nodes_ms"] = median_of(after_nodes) * 1e3;
    state.counters["threads"]        = threads;
}
BENCHMARK(BM_Flux2ProductsInGraph)
    ->ArgNames({ "single", "flash", "threads" })
    ->ArgsProduct({ { 0, 1 }, { 0, 1 }, { 1, 4, 0 } })
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);

// A FLUX.3 joint block (hidden 3072, 24 heads of 128, feed-forward 9216,
// two segments with their own modulation: 4,096 image and 512 text tokens)
// beside the Flux.2 single-stream block of the same width over the same
// 4,608 tokens, F16 weights, plain attention, the two timed in turns in
// one run: flux3_over_flux2, target at most 1.2. Both blocks hold the same
// products (122.6M multiply-adds a token); the FLUX.3 block adds its
// per-segment norms, modulation and gates and the concatenations that
// join them. Argument: threads (0: all). Measured on this 15-core AVX-512
// machine at load 12, three turns: 0.96 at 4 threads (1,626 ms against
// 1,687), 1.05 at all threads (617 ms against 586).
std::unique_ptr<CpuGraph> flux3_joint_graph(Flux3::Block & block, const TensorStorageMap & weights, int64_t img,
                                            int64_t txt, int threads) {
    return std::make_unique<CpuGraph>(
        threads,
        [&, img, txt](dade_context * ctx, dade_backend_t backend) {
            block.init(ctx, weights, "b");
            DADERunnerContext rc   = context_of(ctx, backend, false);
            dade_tensor *     x    = dade_new_tensor_3d(ctx, DADE_TYPE_F32, kHidden, img + txt, 1);
            auto              mods = { records(ctx, 3)[0], records(ctx, 3)[0] };
            dade_tensor *     y    = block.forward(&rc, x, rotary(ctx, img + txt), mods, { img, txt });
            return keep_leaves(dade_view_1d(ctx, y, 1, 0));
        },
        fill_small, 2048);
}

void BM_Flux3JointBlockAgainstFlux2Single(benchmark::State & state) {
    log_failures();
    const int          threads = bench_threads_arg(state.range(0));
    const int64_t      img = 4096, txt = 512;
    Flux3::Flux3Config c;  // the published widths
    Flux3::Block       joint(c);
    const TensorStorageMap joint_weights = catalogue(joint, "b", true, DADE_TYPE_F16);
    auto                   g3            = flux3_joint_graph(joint, joint_weights, img, txt, threads);
    Flux::SingleStreamBlock single = make_single();
    const TensorStorageMap  single_weights = catalogue(single, "b", true, DADE_TYPE_F16);
    auto                    g2 = std::make_unique<CpuGraph>(
        threads,
        [&](dade_context * ctx, dade_backend_t backend) {
            single.init(ctx, single_weights, "b");
            DADERunnerContext rc = context_of(ctx, backend, false);
            dade_tensor *     x  = dade_new_tensor_3d(ctx, DADE_TYPE_F32, kHidden, img + txt, 1);
            dade_tensor *     y  = single.forward(&rc, x, nullptr, rotary(ctx, img + txt), nullptr, { records(ctx, 3)[0] });
            return keep_leaves(dade_view_1d(ctx, y, 1, 0));
        },
        fill_small, 2048);
    g3->best_of(1);
    g2->best_of(1);
    double best3 = 1e30, best2 = 1e30;
    for (auto _ : state) {
        best3 = std::min(best3, g3->best_of(1));
        best2 = std::min(best2, g2->best_of(1));
    }
    state.counters["flux3_ms"]         = best3 * 1e3;
    state.counters["flux2_single_ms"]  = best2 * 1e3;
    state.counters["flux3_over_flux2"] = best3 / best2;
    state.counters["threads"]          = threads;
}
BENCHMARK(BM_Flux3JointBlockAgainstFlux2Single)
    ->ArgName("threads")
    ->Arg(4)
    ->Arg(0)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// -- one sampler step of a Flux.2-shaped model --

// A Flux.2 klein-shaped model at hidden 3072 (24 heads of 128, context
// width 3072, embedders, shared modulation and head) of 1 double and 2
// single blocks, one classic compute (what a sampler step asks) over a
// 32 x 32 latent (1,024 image tokens) and 512 text tokens: the shape
// bench/flux2_pytorch.py builds in diffusers to time PyTorch's forward on
// the same threads. Arguments: weights (0 F32, 1 F16, 2 BF16, 3 Q8_0 in the
// backend's buffer, as halden's loader places them, 4 Q8_0 in the
// CPU_REPACK buffer, re-laid sixteen rows at a time for the byte dot
// products), threads (0: all). Counters: step_ms (best), step_median_ms.
constexpr int kStepDouble = 1, kStepSingle = 2;
constexpr int64_t kStepTxt = 512;

void BM_Flux2Step(benchmark::State & state) {
    log_failures();
    static const dade_type types[] = { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_BF16, DADE_TYPE_Q8_0, DADE_TYPE_Q8_0 };
    const int64_t          w       = state.range(0);
    const int              threads = bench_threads_arg(state.range(1));
    const bool             relaid  = w == 4;
    const TensorStorageMap stored  = klein_catalogue(kHidden, kStepDouble, kStepSingle, types[w]);
    StagedModel             model(threads, stored, Flux::FluxStageSpec(),
                                  relaid ? dade_backend_cpu_repack_buffer_type() : nullptr);
    const StageInputs       in(32, kHidden, kStepTxt);
    const dv::Tensor<float> t = dv::Tensor<float>::from_vector({ 0.5f });
    classic_seconds(state, model, threads, in, t);  // the first call of a geometry sets up the runner's use
    std::vector<double> times;
    for (auto _ : state) {
        times.push_back(classic_seconds(state, model, threads, in, t));
    }
    state.counters["step_ms"]        = *std::min_element(times.begin(), times.end()) * 1e3;
    state.counters["step_median_ms"] = median_of(times) * 1e3;
    state.counters["threads"]        = threads;
    state.SetLabel(std::string(dade_type_name(types[w])) + (relaid ? " CPU_REPACK" : ""));
}
BENCHMARK(BM_Flux2Step)
    ->ArgNames({ "weights", "threads" })
    ->ArgsProduct({ { 0, 1, 2, 3, 4 }, { 1, 4 } })
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char ** argv) {
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--avx2") == 0) {
            // every kernel that has a wider form takes its AVX2 one
            dade_cpu_limit_to_avx2(true);
        } else {
            args.push_back(argv[i]);
        }
    }
    int n = (int) args.size();
    if (!bench_initialize(&n, args.data())) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
