// One MiniMax-H3 transformer block on the CPU backend, set against an
// anchor measured in the same run.
//
// The block at hidden 1024 (8 heads of 128, 16 rotary frequencies per axis,
// feed-forward 2816, the curve-table variant's 8-wide time embedding; F32
// weights seeded by name) over 2,048 tokens of two timesteps, the tokens'
// modulation rows cut into 4 spans, then into 64. of_mul_mat is the tensor
// library's own F32 products of the block's four weight shapes over the
// same tokens (each timed alone, summed) over the block's time; the target
// is at least 0.5 (the block also computes its attention over all 2,048
// keys, which the anchor does not). spans64_over_spans4 is the 64-span
// block's time over the 4-span block's; the target is at most 1.2 (the
// block gathers its modulation per token from one row index, so its graph
// is the same for any number of spans). Each figure is the best of the
// iterations.
//
// Measured (AVX2+FMA+F16C form, the one this machine selects, no AVX-512;
// 8 threads, RelWithDebInfo, a machine shared with seven other builds at a
// load of 13 to 18, four runs): of_mul_mat 0.61 to 0.83 (block 78-143
// GFLOP/s of its products, products 127-198 GFLOP/s), target at least 0.5;
// spans64_over_spans4 0.86 to 0.96, target at most 1.2.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_cpu_graph.h"
#include "dv_bench_blocks.h"
#include "recording_residency.h"

#include "core/dade_extend_backend.h"
#include "core/log.h"
#include "model/diffusion/minimax_h3/minimax_h3.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int     kThreads = 8;
constexpr int64_t kTokens  = 2048;

MiniMaxH3::Config block_config() {
    MiniMaxH3::Config c;
    c.hidden_size      = 1024;
    c.heads            = 8;
    c.head_dim         = 128;
    c.ffn_hidden_size  = 2816;
    c.time_embed_dim   = 8;
    c.adaln_curve_grid = 1025;
    c.rope_freqs       = 16;
    return c;
}

class BlockRunner : public DADERunner {
  public:
    BlockRunner(dade_backend * backend, const TensorStorageMap & stored,
                std::shared_ptr<DeviceResidencyManager> manager) :
        DADERunner(backend, std::move(manager)),
        block(block_config()) {
        block.init(params_ctx, stored, "b");
    }
    std::string get_desc() override { return "minimax_h3 block bench"; }
    void        get_param_tensors(std::map<std::string, dade_tensor *> & t, const std::string & prefix) {
        block.get_param_tensors(t, prefix);
    }

    MiniMaxH3::TransformerBlock block;
};

TensorStorageMap f32_catalogue() {
    MiniMaxH3::TransformerBlock shape(block_config());
    TensorStorageMap            map = bench_dv::catalogue(shape, "b");
    for (auto & [name, s] : map) {
        s.type = DADE_TYPE_F32;
    }
    return map;
}

using Seeded = bench_cpu::SeededRunner<BlockRunner, dv_test::RecordingResidencyManager>;

// The block over the tokens with `spans` equal runs of modulation rows.
double block_seconds(Seeded & s, int64_t spans, int reps) {
    static std::vector<float> x, temb, rope;
    if (x.empty()) {
        x.resize(size_t(1024 * kTokens));
        for (size_t i = 0; i < x.size(); ++i) {
            x[i] = std::sin(0.001f * float(i));
        }
        temb = { 0.1f, -0.2f, 0.3f, 0.05f, -0.1f, 0.2f, 0.0f, 0.4f, 0.2f, 0.1f, -0.3f, 0.1f, 0.0f, 0.2f, 0.1f, -0.1f };
        std::vector<float> pos, inv(16);
        for (int64_t k = 0; k < kTokens; ++k) {
            pos.insert(pos.end(), { float(k / 256), float((k / 16) % 16) * 2.0f, float(k % 16) * 2.0f });
        }
        for (size_t j = 0; j < inv.size(); ++j) {
            inv[j] = std::pow(10000.0f, -float(j) / 16.0f);
        }
        rope = MiniMaxH3::host_rope_table(inv, pos);
    }
    std::vector<int32_t> rows(static_cast<size_t>(kTokens));
    for (int64_t k = 0; k < kTokens; ++k) {
        rows[size_t(k)] = int32_t((k * spans / kTokens) % 6);
    }
    BlockRunner & r     = *s.runner;
    auto          build = [&]() -> dade_cgraph * {
        dade_cgraph *     gf  = r.new_graph_custom(8192);
        DADERunnerContext ctx = r.get_context(gf);
        dade_context *    c   = r.compute_ctx;
        auto input = [&](dade_type type, std::vector<int64_t> ne, const void * data) {
            dade_tensor * t = dade_new_tensor(c, type, int(ne.size()), ne.data());
            r.set_backend_tensor_data(t, data);
            return t;
        };
        dade_tensor * out = r.block.forward(&ctx, input(DADE_TYPE_F32, { 1024, kTokens }, x.data()),
                                            input(DADE_TYPE_F32, { 8, 2 }, temb.data()),
                                            input(DADE_TYPE_I32, { kTokens }, rows.data()),
                                            input(DADE_TYPE_F32, { 2, 2, 48, kTokens }, rope.data()));
        dade_build_forward_expand(gf, out);
        return gf;
    };
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
        const double t0 = bench_cpu::now_s();
        if (!r.compute(build, kThreads, false, true)) {
            std::fprintf(stderr, "the MiniMax-H3 block failed\n");
            std::abort();
        }
        best = std::min(best, bench_cpu::now_s() - t0);
    }
    r.runner_end();
    return best;
}

void BM_MiniMaxH3Block(benchmark::State & state) {
    dv_set_log_callback(
        [](dv_log_level_t level, const char * text, void *) {
            if (level >= DV_LOG_WARN) {
                std::fputs(text, stderr);
            }
        },
        nullptr);
    const std::vector<std::pair<int64_t, int64_t>> shapes = {
        { 1024, 3072 }, { 1024, 1024 }, { 1024, 5632 }, { 2816, 1024 }
    };
    double flops = 0;
    for (const auto & [in, out] : shapes) {
        flops += 2.0 * double(in) * double(out) * double(kTokens);
    }
    const TensorStorageMap stored = f32_catalogue();
    Seeded                 s(kThreads, "b", "norm", [&](dade_backend_t cpu, const auto & manager) {
        return std::make_unique<BlockRunner>(cpu, stored, manager);
    });
    bench_cpu::ProductGraphs mm(kThreads, shapes, DADE_TYPE_F32, kTokens, bench_cpu::fill_small);
    block_seconds(s, 4, 1);
    mm.warm();
    double best4 = 1e30, best64 = 1e30;
    for (auto _ : state) {
        best4  = std::min(best4, block_seconds(s, 4, 2));
        best64 = std::min(best64, block_seconds(s, 64, 2));
        mm.run();
    }
    const double mm_time                 = mm.total(1);
    state.counters["block_GFLOPs"]       = flops / best4 / 1e9;
    state.counters["mm_GFLOPs"]          = flops / mm_time / 1e9;
    state.counters["of_mul_mat"]         = mm_time / best4;
    state.counters["spans64_over_spans4"] = best64 / best4;
    state.counters["threads"]            = kThreads;
    state.counters["avx512"]             = __builtin_cpu_supports("avx512f") ? 1 : 0;
}
BENCHMARK(BM_MiniMaxH3Block)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

RUNTIME_BENCHMARK_MAIN();
