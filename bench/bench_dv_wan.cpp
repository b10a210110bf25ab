// One WAN 2.1 1.3B transformer block (dim 1536, 12 heads of 128, FFN 8960,
// RMS query/key norms, a text cross-attention over 512 tokens, F32
// matrices) over 8,190 video tokens (21 latent frames of 15 x 26 patches)
// with one timestep row, built twice in the same run: with the flash
// attention node and with the plain attention whose score blocks stay
// within 512 MiB (the runners' chunk limit), measured in turns
// (flash_over_chunked is the flash block's best time over the chunked
// one's). Beside them, the block's weight products alone (the same F32
// matrices times 8,190 or 512 tokens): rate_over_products is the block's
// rate of useful work (products and attention) over the products' own
// rate, the target at least 0.5. The kernels run the forms the processor
// picks (AVX-512 where it has them; --avx2 holds every kernel that has a
// wider form to its AVX2 one). The weights are built in memory (about 190
// MB in F32); no file is written.
//
// Measured on this 15-core AVX-512 machine with other builds and tests
// beside it (load average 5 to 6), two iterations per case, each the best
// of its turns: AVX-512 forms at 4 threads flash 1,692 ms against chunked
// 1,797 (flash_over_chunked 0.94), rate_over_products 0.96 (665 against 694
// GFLOP/s); at all 15 threads flash 685 ms against 785 (0.87),
// rate_over_products 2.1 (the products' single timed run lost more to the
// load than the block's best turn); AVX2 forms (--avx2) at 4 threads 2,599
// ms against 2,821 (0.92), rate_over_products 0.95.

#include <benchmark/benchmark.h>

#include "bench_cpu_graph.h"
#include "bench_threads.h"
#include "dv_bench_blocks.h"

#include "model/diffusion/wan/wan.h"

#include <memory>
#include <string>

namespace {

using bench_cpu::CpuGraph;
using bench_cpu::fill_small;
using bench_dv::catalogue;
using bench_dv::keep_leaves;

constexpr int64_t kDim    = 1536;
constexpr int64_t kFfn    = 8960;
constexpr int64_t kHeads  = 12;
constexpr int64_t kTokens = 8190;
constexpr int64_t kText   = 512;

std::unique_ptr<CpuGraph> block_graph(WAN::WanAttentionBlock & block, const TensorStorageMap & weights, int threads,
                                      bool flash) {
    return std::make_unique<CpuGraph>(
        threads,
        [&, flash](dade_context * ctx, dade_backend_t backend) {
            block.init(ctx, weights, "b");
            DADERunnerContext rc;
            rc.dade_ctx           = ctx;
            rc.backend            = backend;
            rc.flash_attn_enabled = flash;
            dade_tensor * x       = dade_new_tensor_3d(ctx, DADE_TYPE_F32, kDim, kTokens, 1);
            dade_tensor * e       = dade_new_tensor_4d(ctx, DADE_TYPE_F32, kDim, 6, 1, 1);
            dade_tensor * pe      = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 2, 2, kDim / kHeads / 2, kTokens);
            dade_tensor * context = dade_new_tensor_3d(ctx, DADE_TYPE_F32, kDim, kText, 1);
            return keep_leaves(block.forward(&rc, x, e, pe, context, 0));
        },
        fill_small, 4096);
}

// Argument: threads (0: all).
void BM_WanBlockFlashAgainstChunked(benchmark::State & state) {
    const int              threads = bench_threads_arg(state.range(0));
    WAN::WanAttentionBlock block(true, kDim, kFfn, kHeads, true, true, 1e-6f);
    const TensorStorageMap weights = catalogue(block, "b", true, DADE_TYPE_F32);
    auto                   flash   = block_graph(block, weights, threads, true);
    auto                   chunked = block_graph(block, weights, threads, false);
    const auto [tf, tc]            = bench_cpu::best_in_turns(state, *flash, *chunked);

    // q, k, v, o of the self-attention, q and o of the cross-attention over
    // the video tokens; its k and v over the text; the two FFN products
    bench_cpu::ProductGraphs video(threads, { { kDim, kDim }, { kDim, kFfn }, { kFfn, kDim } }, DADE_TYPE_F32, kTokens,
                                   fill_small);
    bench_cpu::ProductGraphs text(threads, { { kDim, kDim } }, DADE_TYPE_F32, kText, fill_small);
    video.warm();
    text.warm();
    video.run();
    text.run();
    const double products = video.best[0] * 6 + video.best[1] + video.best[2] + text.best[0] * 2;
    const double product_flops =
        2.0 * double(kTokens) * (6.0 * kDim * kDim + 2.0 * kDim * kFfn) + 2.0 * double(kText) * 2.0 * kDim * kDim;
    const double attention_flops = 4.0 * double(kTokens) * double(kTokens + kText) * kDim;
    const double best            = std::min(tf, tc);
    state.counters["flash_ms"]           = tf * 1e3;
    state.counters["chunked_ms"]         = tc * 1e3;
    state.counters["flash_over_chunked"] = tf / tc;
    state.counters["products_ms"]        = products * 1e3;
    state.counters["product_gflops"]     = product_flops / products * 1e-9;
    state.counters["block_gflops"]       = (product_flops + attention_flops) / best * 1e-9;
    state.counters["rate_over_products"] = ((product_flops + attention_flops) / best) / (product_flops / products);
    state.counters["threads"]            = threads;
}

BENCHMARK(BM_WanBlockFlashAgainstChunked)
    ->ArgNames({ "threads" })
    ->Arg(4)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

} // namespace

int main(int argc, char ** argv) {
    return bench_cpu::main_with_avx2_switch(argc, argv);
}
