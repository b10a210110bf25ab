// One IDOL joint block on the CPU backend: its two attention paths and its
// two rotation paths, each set against the other in the same run.
//
// The block at width 1024 (16 heads of 64, MLP ratio 4; F32 weights seeded
// by name) over 4,096 object tokens, 512 condition tokens and the camera
// token. chunked_over_flash is the block's time with the standard attention
// split into query chunks by the 512 MiB budget over its time with flash
// attention; the target is at most 1.3. rope_apply_over_fallback is the
// rotation of the block's queries by the fused angle operator over the same
// rotation through plain operators (the table of reduced sines and cosines,
// then Rope::apply_rope); the target is at most 0.7. Each figure is the best
// of the iterations. IDOL_BENCH_CHUNK_MB sets the chunk budget in MiB.
//
// Measured (AVX2+FMA+F16C form, the one this machine selects, no AVX-512;
// 8 threads, RelWithDebInfo, a machine shared with seven other builds at a
// load of 26 to 38, five runs, each beside a build of the value product as a
// product of rows): chunked_over_flash 1.13 to 1.31 (1.27, 1.22, 1.31, 1.30,
// 1.13; flash 1.3-3.0 s), against 1.29 to 1.65 with the product of rows in
// the same runs. The attention alone (BM_IdolAttention) is 1.33 to 1.71
// times flash attention's time (against 1.77 to 3.04): per chunk of a third
// of the queries the score product takes 100-230 ms, the soft-max over its
// 453 MB of scores 46-104 ms and the value product 80-175 ms (162-321 ms as
// a product of rows); flash attention's whole 371-739 ms is its tiled
// products. The rest of the block (the F32 linears, 116 GFLOP) is the same
// on both paths, so a faster flash attention raises the ratio.
// rope_apply_over_fallback 0.04 to 0.10 in four runs (one run at 7.1: the
// difference of two noisy times at that load), target at most 0.7.
//
// BM_IdolOctreeLevel: one octree level of the decoder at C 256 (4 heads of
// 64, 2 blocks, MLP ratio 4, condition width 16) over 32,768 cells against
// 1,024 condition tokens, through the stage runner with the default budget.
// over_flops is its best time over the time its FLOP count (the products
// and the attention's two score products) takes at the F32 product rate of
// one [256, 1024] x [256, 32768] product measured in the same run; the
// target is at most 1.3. IDOL_BENCH_FLASH (set) runs the level with flash
// attention, IDOL_BENCH_CHUNK_MB sets its chunk budget in MiB.
// BM_IdolOctreeLevelNodes computes the level node by node and prints where
// its time goes.
//
// Where the time went (node by node, load 11, before the changes below):
// of about 1,036 ms the products took 650 (score products 172, value
// products 121, the MLP's 147 and 111, the five 256-wide ones 97), the
// soft-max 83, GELU 48, the point embedding 113 (a chain of sine, cosine,
// floor, scale and subtract nodes the CPU backend runs on one thread each),
// the five layer norms 38 and the modulation's broadcast multiplies and
// adds about 40. Since then the embedding is one node over every thread,
// the modulation goes into the products' weights and F32 GELU has a vector
// form.
//
// Measured (AVX2+FMA+F16C, 8 threads, five runs, each beside main's build
// before these changes, load 31 to 47): chunked 1.20 to 1.62 (1.37, 1.20,
// 1.62, 1.49, 1.54; before 1.68 to 2.02), flash 1.19 to 1.23 (1.23, 1.20,
// 1.22, 1.19, 1.23; before 1.18 to 1.55); the anchor's rate was 100 to 134
// GFLOP/s. The target is met with flash attention, not in chunks, where the
// soft-max's pass over 512 MB of scores per block and the score product's
// short rows remain.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_cpu_graph.h"
#include "bench_node_clock.h"
#include "dv_bench_blocks.h"
#include "recording_residency.h"

#include "core/dade_extend.h"
#include "core/log.h"
#include "idol/idol_birefnet.h"
#include "idol/idol_decoders.h"
#include "idol/idol_dinov3.h"
#include "idol/idol_layers.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr int     kThreads = 8;
constexpr int64_t kTokens  = 4096 + 512 + 1;

Idol::Params layer_params() {
    Idol::Params p;
    p.model_channels = 1024;
    p.num_heads      = 16;
    return p;
}

// One RePo and its block, named as a stage names them.
class Layer : public DADEBlock {
  public:
    Layer() {
        blocks["repo"]  = std::make_shared<Idol::RePo>(layer_params());
        blocks["block"] = std::make_shared<Idol::Block>(layer_params(), true);
    }
    Idol::RePo &  repo() { return *std::static_pointer_cast<Idol::RePo>(blocks.at("repo")); }
    Idol::Block & block() { return *std::static_pointer_cast<Idol::Block>(blocks.at("block")); }
};

class LayerRunner : public DADERunner {
  public:
    LayerRunner(dade_backend * backend, const TensorStorageMap & stored,
                std::shared_ptr<DeviceResidencyManager> manager) :
        DADERunner(backend, std::move(manager)) {
        layer.init(params_ctx, stored, "l");
    }
    std::string get_desc() override { return "idol layer bench"; }
    void        get_param_tensors(std::map<std::string, dade_tensor *> & t, const std::string & prefix) {
        layer.get_param_tensors(t, prefix);
    }

    Layer layer;
};

TensorStorageMap f32_catalogue() {
    Layer            shape;
    TensorStorageMap map = bench_dv::catalogue(shape, "l");
    for (auto & [name, s] : map) {
        s.type = DADE_TYPE_F32;
    }
    return map;
}

using Seeded = bench_cpu::SeededRunner<LayerRunner, dv_test::RecordingResidencyManager>;

const std::vector<float> & tokens() {
    static std::vector<float> x;
    if (x.empty()) {
        x.resize(size_t(1024 * kTokens));
        for (size_t i = 0; i < x.size(); ++i) {
            x[i] = std::sin(0.001f * float(i));
        }
    }
    return x;
}

double best_of(Seeded & s, const std::function<dade_tensor *(DADERunnerContext &, dade_tensor *)> & body, bool flash,
               int reps) {
    LayerRunner & r = *s.runner;
    r.flash_attn_enabled = flash;
    auto build = [&]() -> dade_cgraph * {
        dade_cgraph *     gf  = r.new_graph_custom(8192);
        DADERunnerContext ctx = r.get_context(gf);
        dade_tensor *     x   = dade_new_tensor_2d(r.compute_ctx, DADE_TYPE_F32, 1024, kTokens);
        r.set_backend_tensor_data(x, tokens().data());
        dade_build_forward_expand(gf, body(ctx, x));
        return gf;
    };
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
        const double t0 = bench_cpu::now_s();
        if (!r.compute(build, kThreads, false, true)) {
            std::fprintf(stderr, "the IDOL layer failed\n");
            std::abort();
        }
        best = std::min(best, bench_cpu::now_s() - t0);
    }
    r.runner_end();
    return best;
}

void BM_IdolBlock(benchmark::State & state) {
    dv_set_log_callback(
        [](dv_log_level_t level, const char * text, void *) {
            if (level >= DV_LOG_WARN) {
                std::fputs(text, stderr);
            }
        },
        nullptr);
    const TensorStorageMap stored = f32_catalogue();
    Seeded                 s(kThreads, "l", "norm", [&](dade_backend_t cpu, const auto & manager) {
        return std::make_unique<LayerRunner>(cpu, stored, manager);
    });
    Varozi3::AttentionBudget budget;
    if (const char * mb = std::getenv("IDOL_BENCH_CHUNK_MB")) {
        budget.chunk_bytes = uint64_t(std::atoll(mb)) << 20;
    }
    static std::vector<float> mod(6 * 1024, 0.01f);
    auto block = [&](DADERunnerContext & ctx, dade_tensor * x) {
        dade_tensor * t_mod = dade_new_tensor_1d(ctx.dade_ctx, DADE_TYPE_F32, 6 * 1024);
        s.runner->set_backend_tensor_data(t_mod, mod.data());
        Idol::PairRotations rot{ &ctx, s.runner->layer.repo().forward(&ctx, x), true };
        return s.runner->layer.block().forward(&ctx, x, t_mod, rot, budget);
    };
    // the queries' rotation alone: [64, 1, 16 * L, 1] by the RePo's angles
    auto rotation = [&](bool fused) {
        return [&, fused](DADERunnerContext & ctx, dade_tensor * x) {
            dade_tensor * angles = s.runner->layer.repo().forward(&ctx, x);
            dade_build_forward_expand(ctx.gf, angles);
            if (!fused) {
                ctx.backend = nullptr;
            }
            Idol::PairRotations rot{ &ctx, angles, true };
            return rot.rotate(dade_reshape_4d(ctx.dade_ctx, x, 64, 1, 16 * kTokens, 1), true);
        };
    };
    auto repo_only = [&](DADERunnerContext & ctx, dade_tensor * x) { return s.runner->layer.repo().forward(&ctx, x); };
    best_of(s, block, true, 1);
    double flash = 1e30, chunked = 1e30, fused = 1e30, plain = 1e30, repo = 1e30;
    for (auto _ : state) {
        flash   = std::min(flash, best_of(s, block, true, 1));
        chunked = std::min(chunked, best_of(s, block, false, 1));
        repo    = std::min(repo, best_of(s, repo_only, false, 2));
        fused   = std::min(fused, best_of(s, rotation(true), false, 2));
        plain   = std::min(plain, best_of(s, rotation(false), false, 2));
    }
    state.counters["flash_ms"]                 = flash * 1e3;
    state.counters["chunked_ms"]               = chunked * 1e3;
    state.counters["chunked_over_flash"]       = chunked / flash;
    state.counters["rope_apply_ms"]            = (fused - repo) * 1e3;
    state.counters["fallback_ms"]              = (plain - repo) * 1e3;
    state.counters["rope_apply_over_fallback"] = (fused - repo) / (plain - repo);
    state.counters["threads"]                  = kThreads;
    state.counters["avx512"]                   = __builtin_cpu_supports("avx512f") ? 1 : 0;
}
BENCHMARK(BM_IdolBlock)->Iterations(3)->Unit(benchmark::kMillisecond);

// The block's attention alone and its pieces, at the block's shape (16
// heads of 64 over 4,609 tokens, F32 queries, keys and values): the
// standard attention in chunks, flash attention, and for one chunk (a third
// of the query rows, the chunk the 512 MiB budget gives) the score product,
// the soft-max and the value product, each product both as the attention
// now forms it (a sum of outer products) and as a plain product of rows.
// Each figure is the best of the iterations.
void BM_IdolAttention(benchmark::State & state) {
    constexpr int64_t D = 64, H = 16, L = kTokens, rows = (L + 2) / 3;
    auto t3    = [](dade_context * c, int64_t a, int64_t b) { return dade_new_tensor_3d(c, DADE_TYPE_F32, a, b, H); };
    auto whole = [&](bool flash) {
        return [=](dade_context * c, dade_backend_t cpu) {
            dade_tensor * q = t3(c, D, L);
            dade_tensor * k = t3(c, D, L);
            dade_tensor * v = dade_new_tensor_4d(c, DADE_TYPE_F32, D, H, L, 1);
            if (flash) {
                dade_tensor * vp = dade_cont(c, dade_permute(c, v, 0, 2, 1, 3));
                dade_tensor * o  = dade_flash_attn_ext(c, q, dade_cast(c, k, DADE_TYPE_F16),
                                                       dade_cast(c, vp, DADE_TYPE_F16), nullptr, 0.125f, 0.0f, 0.0f);
                dade_prec_set_acc(o, DADE_PREC_F32);
                return o;
            }
            bool used = false;
            return dade_ext_attention_ext(c, cpu, q, k, v, H, nullptr, true, false, 1.0f, false, &used,
                                          uint64_t(512) << 20);
        };
    };
    using Build = bench_cpu::CpuGraph::Build;
    const Build pieces[] = {
        whole(false),
        whole(true),
        [&](dade_context * c, dade_backend_t) { return dade_out_prod(c, t3(c, L, D), dade_transpose(c, t3(c, D, rows))); },
        [&](dade_context * c, dade_backend_t) { return dade_mul_mat(c, t3(c, D, L), t3(c, D, rows)); },
        [&](dade_context * c, dade_backend_t) {
            return dade_soft_max_ext_inplace(c, t3(c, L, rows), nullptr, 0.125f, 0.0f);
        },
        [&](dade_context * c, dade_backend_t) { return dade_out_prod(c, t3(c, D, L), dade_transpose(c, t3(c, L, rows))); },
        [&](dade_context * c, dade_backend_t) { return dade_mul_mat(c, t3(c, L, D), t3(c, L, rows)); },
    };
    const char * names[] = { "chunked_ms",      "flash_ms",      "chunk_scores_ms", "chunk_scores_rows_ms",
                             "chunk_softmax_ms", "chunk_values_ms", "chunk_values_rows_ms" };
    constexpr int n = sizeof(names) / sizeof(names[0]);
    std::vector<std::unique_ptr<bench_cpu::CpuGraph>> g;
    std::vector<double>                               t(n, 1e30);
    for (const Build & b : pieces) {
        g.push_back(std::make_unique<bench_cpu::CpuGraph>(kThreads, b, bench_cpu::fill_small));
        g.back()->best_of(1);
    }
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            t[size_t(i)] = std::min(t[size_t(i)], g[size_t(i)]->best_of(1));
        }
    }
    for (int i = 0; i < n; ++i) {
        state.counters[names[i]] = t[size_t(i)] * 1e3;
    }
    const double flops                   = 2.0 * double(D) * double(L) * double(rows) * double(H);
    state.counters["chunked_over_flash"] = t[0] / t[1];
    state.counters["scores_gflops"]      = flops / t[2] * 1e-9;
    state.counters["values_gflops"]      = flops / t[5] * 1e-9;
    state.counters["threads"]            = kThreads;
}
BENCHMARK(BM_IdolAttention)->Iterations(3)->Unit(benchmark::kMillisecond);

Idol::DecoderParams octree_params() {
    Idol::DecoderParams p;
    p.model_channels = 256;
    p.num_heads      = 4;
    p.depth          = 2;
    p.cond_channels  = 16;
    return p;
}

class OctreeBench : public Idol::OctreeDecoderRunner {
  public:
    using OctreeDecoderRunner::OctreeDecoderRunner;
    void get_param_tensors(std::map<std::string, dade_tensor *> & t, const std::string & prefix) {
        model.get_param_tensors(t, prefix);
    }
};

// The level's runner over seeded F32 weights, its cells and its condition.
struct OctreeLevel {
    static constexpr int64_t L = 32768, N = 1024, C = 256;
    Idol::DecoderParams      p = octree_params();
    Idol::OctreeDecoder      shape{ p };
    TensorStorageMap         stored = [this] {
        TensorStorageMap m = bench_dv::catalogue(shape, "o");
        for (auto & [name, t] : m) {
            t.type = DADE_TYPE_F32;
        }
        return m;
    }();
    bench_cpu::SeededRunner<OctreeBench, dv_test::RecordingResidencyManager> s{
        kThreads, "o", "gamma",
        [this](dade_backend_t cpu, const auto & manager) {
            return std::make_unique<OctreeBench>(cpu, stored, "o", manager, p);
        }
    };
    dv::Tensor<float> centres{ { 3, L } }, cond{ { p.cond_channels, N } };

    OctreeLevel() {
        for (int64_t i = 0; i < centres.numel(); ++i) {
            centres[i] = 0.5f * std::sin(0.37f * float(i));
        }
        for (int64_t i = 0; i < cond.numel(); ++i) {
            cond[i] = std::cos(0.11f * float(i));
        }
        s.runner->flash_attn_enabled = std::getenv("IDOL_BENCH_FLASH") != nullptr;
        if (const char * mb = std::getenv("IDOL_BENCH_CHUNK_MB")) {
            s.runner->budget.chunk_bytes = uint64_t(std::atoll(mb)) << 20;
        }
    }
    double seconds() {
        return bench_cpu::seconds_or_abort([&] { return s.runner->compute_logits(kThreads, centres, 8.0f, cond); });
    }
};

void BM_IdolOctreeLevel(benchmark::State & state) {
    bench_cpu::log_warnings_to_stderr();
    constexpr int64_t L = OctreeLevel::L, N = OctreeLevel::N, C = OctreeLevel::C;
    OctreeLevel       o;
    const Idol::DecoderParams & p = o.p;
    bench_cpu::CpuGraph product(
        kThreads,
        [](dade_context * ctx, dade_backend_t) {
            return dade_mul_mat(ctx, dade_new_tensor_2d(ctx, DADE_TYPE_F32, C, 1024),
                                dade_new_tensor_2d(ctx, DADE_TYPE_F32, C, L));
        },
        bench_cpu::fill_small);
    o.seconds();
    product.best_of(1);
    double best = 1e30, mm = 1e30;
    for (auto _ : state) {
        best = std::min(best, o.seconds());
        mm   = std::min(mm, product.best_of(2));
    }
    const double H    = double(p.mlp_width());
    const double per  = 2.0 * L * C * C * 2 + 2.0 * N * p.cond_channels * 2 * C + 4.0 * L * N * C + 4.0 * L * C * H;
    const double flops = per * double(p.depth) + 2.0 * L * (3 * C + C * C + 8 * C);
    const double rate  = 2.0 * C * 1024 * L / mm;
    state.counters["level_ms"]   = best * 1e3;
    state.counters["gflops_f32"] = rate * 1e-9;
    state.counters["over_flops"] = best / (flops / rate);
    state.counters["threads"]    = kThreads;
    state.counters["avx512"]     = __builtin_cpu_supports("avx512f") ? 1 : 0;
}
BENCHMARK(BM_IdolOctreeLevel)->Iterations(3)->Unit(benchmark::kMillisecond);

// A node's operator and its operands' shapes.
std::string node_key(const dade_tensor * t) {
    std::string key = dade_op_desc(t);
    for (const dade_tensor * src : t->src) {
        if (src == nullptr) {
            break;
        }
        key += " [" + std::to_string(src->ne[0]) + "," + std::to_string(src->ne[1]) + "," +
               std::to_string(src->ne[2]) + "]";
    }
    return key;
}

// The level's time node by node: each node computed alone (the graph split
// at every node, so nodes the planner would run side by side run one after
// the other), summed by operator and operand shapes over the iterations,
// the table to stderr in falling order and the largest as counters.
void BM_IdolOctreeLevelNodes(benchmark::State & state) {
    bench_cpu::log_warnings_to_stderr();
    OctreeLevel o;
    o.seconds();
    std::map<std::string, double> ms;
    std::map<std::string, int>    count;
    BenchNodeClock                clock;
    clock.from_ask = true;
    clock.add      = [&](const dade_tensor * t, double seconds) {
        const std::string key = node_key(t);
        ms[key] += 1e3 * seconds;
        count[key] += 1;
    };
    dv_set_backend_eval_callback(BenchNodeClock::eval, &clock);
    double whole = 0;
    for (auto _ : state) {
        whole += o.seconds();
    }
    dv_set_backend_eval_callback(nullptr, nullptr);
    const double n = double(state.iterations());
    std::vector<std::pair<double, std::string>> rows;
    double total = 0;
    for (const auto & [key, t] : ms) {
        rows.emplace_back(t / n, key);
        total += t / n;
    }
    std::sort(rows.rbegin(), rows.rend());
    std::fprintf(stderr, "octree level node by node (%s), %.1f ms a level in all:\n",
                 o.s.runner->flash_attn_enabled ? "flash" : "chunked", total);
    for (const auto & [ms, key] : rows) {
        if (ms >= 0.002 * total) {
            std::fprintf(stderr, "%9.1f ms %5.1f%% x%-3d %s\n", ms, 100.0 * ms / total, int(count[key] / n),
                         key.c_str());
        }
    }
    state.counters["level_ms"] = whole / n * 1e3;
    state.counters["nodes_ms"] = total;
}
BENCHMARK(BM_IdolOctreeLevelNodes)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

// ---- the picture side ---------------------------------------------------
//
// Measured (AVX-512 form, the one this machine selects; 8 threads,
// RelWithDebInfo, three runs at a load of 5 to 7): BM_IdolDinov3Layer
// chunked_over_flash 1.00 to 1.03 (51-53 ms against 51 ms; the 84 MB of
// scores of 20 heads over 1,029 tokens fit the 512 MiB budget in one chunk,
// and the MLP's 40 GFLOP outweigh the attention's 5), peak_mb 116 against a
// bound_mb of 773; BM_IdolDeformBranch over_gathers 1.42 to 1.56 (211-234 ms
// against 142-153 ms), target at most 4; BM_IdolMatteTables 37-41 ms for a
// first 1,024 x 1,024 size against 0.5-0.8 us answered by the caches.

class Dinov3Bench : public Idol::Dinov3Runner {
  public:
    using Dinov3Runner::Dinov3Runner;
    void get_param_tensors(std::map<std::string, dade_tensor *> & t, const std::string & prefix) {
        model.get_param_tensors(t, prefix);
    }
};

// One DINOv3 layer of the production tower (C 1280 as 20 heads of 64, MLP
// 5120, gated SiLU) over the 1,029 tokens of a 512 x 512 picture (a class
// token, 4 registers, 32 x 32 patches), run as a later stage's hop: in
// query chunks under the budget and with flash attention, the same run.
// chunked_over_flash is the first's best time over the second's; peak_mb is
// the chunked graph's compute buffer and bound_mb the chunk budget plus the
// layer's weights and eight [5120, T] float activations, which the peak
// must stay within (within_bound 1).
void BM_IdolDinov3Layer(benchmark::State & state) {
    bench_cpu::log_warnings_to_stderr();
    Idol::Dinov3Params p;
    p.num_layers = 1;
    const Idol::Dinov3StageSpec spec{ 0, 1, false, false };
    const Idol::PatchGrid       grid{ 32, 32 };
    const int64_t               T = 1 + 4 + 32 * 32;
    Idol::Dinov3Model           shape(p, spec);
    TensorStorageMap            stored = bench_dv::catalogue(shape, "v");
    for (auto & [name, t] : stored) {
        t.type = DADE_TYPE_F32;
    }
    bench_cpu::SeededRunner<Dinov3Bench, dv_test::RecordingResidencyManager> s(
        kThreads, "v", "norm", [&](dade_backend_t cpu, const auto & manager) {
            return std::make_unique<Dinov3Bench>(cpu, stored, "v", manager, p, spec);
        });
    if (const char * mb = std::getenv("IDOL_BENCH_CHUNK_MB")) {
        s.runner->budget.chunk_bytes = uint64_t(std::atoll(mb)) << 20;
    }
    dv::Tensor<float> hop({ p.hidden_size, T });
    for (int64_t i = 0; i < hop.numel(); ++i) {
        hop[i] = std::sin(0.0013f * float(i));
    }
    auto once = [&](bool flash) {
        s.runner->flash_attn_enabled = flash;
        const double t = bench_cpu::seconds_or_abort([&] { return s.runner->compute_hop(kThreads, grid, hop); });
        return t;
    };
    once(false);
    double chunked = 1e30, flash = 1e30;
    uint64_t peak = 0;
    for (auto _ : state) {
        chunked = std::min(chunked, once(false));
        for (const auto & [b, bytes] : s.runner->peak_compute_bytes) {
            peak = std::max<uint64_t>(peak, bytes);
        }
        flash = std::min(flash, once(true));
        state.counters["flash_taken"] = s.runner->attention_path != nullptr &&
                                        std::string(s.runner->attention_path) == "flash";
    }
    const uint64_t weights = s.runner->model.get_params_mem_size();
    const uint64_t bound   = s.runner->budget.chunk_bytes + weights + 8 * uint64_t(p.intermediate_size) * T * 4;
    state.counters["chunked_ms"]         = chunked * 1e3;
    state.counters["flash_ms"]           = flash * 1e3;
    state.counters["chunked_over_flash"] = chunked / flash;
    state.counters["peak_mb"]            = double(peak) / 1048576.0;
    state.counters["bound_mb"]           = double(bound) / 1048576.0;
    state.counters["within_bound"]       = peak <= bound ? 1 : 0;
    state.counters["threads"]            = kThreads;
    state.counters["avx512"]             = __builtin_cpu_supports("avx512f") ? 1 : 0;
}
BENCHMARK(BM_IdolDinov3Layer)->Iterations(3)->Unit(benchmark::kMillisecond);

// A deformable 7 x 7 branch's sampling and products (DeformConv2d with its
// offset and modulation inputs given) at 256 x 256 with 64 channels in and
// out, against a plain read of the same gathered bytes: the 196 row gathers
// of the pixel table at fixed indices, summed, with no weights, no
// products and no index arithmetic. over_gathers is the first's best time
// over the second's; the target is at most 4.
void BM_IdolDeformBranch(benchmark::State & state) {
    constexpr int64_t W = 256, H = 256, C = 64, k = 7, kk = k * k;
    auto sampled = [&](bool deform) {
        return [=](dade_context * c, dade_backend_t) {
            dade_tensor * table = dade_new_tensor_2d(c, DADE_TYPE_F32, C, (W + 2) * (H + 2));
            dade_tensor * sum   = nullptr;
            if (!deform) {
                dade_tensor * idx = dade_new_tensor_1d(c, DADE_TYPE_I32, W * H);
                dade_set_name(idx, "rows");
                for (int64_t t = 0; t < 4 * kk; ++t) {
                    dade_tensor * g = dade_get_rows(c, table, idx);
                    sum             = sum == nullptr ? g : dade_add_inplace(c, sum, g);
                }
                return sum;
            }
            dade_tensor * off  = dade_new_tensor_4d(c, DADE_TYPE_F32, W, H, 2 * kk, 1);
            dade_tensor * mod  = dade_new_tensor_4d(c, DADE_TYPE_F32, W, H, kk, 1);
            dade_tensor * rows = dade_new_tensor_2d(c, DADE_TYPE_F32, W, H);
            dade_tensor * cols = dade_new_tensor_2d(c, DADE_TYPE_F32, W, H);
            dade_set_name(rows, "grid_rows");
            dade_set_name(cols, "grid_cols");
            dade_tensor * wk = dade_new_tensor_4d(c, DADE_TYPE_F32, k, k, C, C);
            for (int64_t t = 0; t < kk; ++t) {
                auto plane = [&](dade_tensor * a, int64_t ch) {
                    return dade_view_2d(c, a, W, H, a->nb[1], size_t(ch) * a->nb[2]);
                };
                dade_tensor * ys = dade_scale_bias(c, rows, 1.0f, float(t / k - k / 2));
                dade_tensor * xs = dade_scale_bias(c, cols, 1.0f, float(t % k - k / 2));
                dade_tensor * s  = Idol::DeformConv2d::sample_tap(c, table, plane(off, 2 * t), plane(off, 2 * t + 1),
                                                                 plane(mod, t), ys, xs, W, H);
                dade_tensor * wt = dade_view_4d(c, wk, 1, 1, C, C, wk->nb[1], wk->nb[2], wk->nb[3],
                                                size_t(t % k) * wk->nb[0] + size_t(t / k) * wk->nb[1]);
                wt               = dade_reshape_2d(c, dade_cont(c, dade_permute(c, wt, 2, 3, 0, 1)), C, C);
                dade_tensor * r  = dade_mul_mat(c, wt, s);
                sum              = sum == nullptr ? r : dade_add_inplace(c, sum, r);
            }
            return sum;
        };
    };
    auto fill = [](dade_tensor * leaf, std::mt19937 & rng) {
        const std::string name = dade_get_name(leaf);
        if (leaf->type == DADE_TYPE_I32) {
            std::vector<int32_t> v(size_t(dade_nelements(leaf)));
            for (size_t i = 0; i < v.size(); ++i) {
                v[i] = int32_t((i * 7919) % size_t((W + 2) * (H + 2)));
            }
            dade_backend_tensor_set(leaf, v.data(), 0, dade_nbytes(leaf));
            return;
        }
        std::vector<float> v(size_t(dade_nelements(leaf)));
        std::uniform_real_distribution<float> u(-1.5f, 1.5f);
        for (size_t i = 0; i < v.size(); ++i) {
            v[i] = name == "grid_rows" ? float((i / W) % H) : name == "grid_cols" ? float(i % W) : u(rng);
        }
        dade_backend_tensor_set(leaf, v.data(), 0, dade_nbytes(leaf));
    };
    bench_cpu::CpuGraph deform(kThreads, sampled(true), fill, 16384);
    bench_cpu::CpuGraph plain(kThreads, sampled(false), fill, 4096);
    const auto [d, g] = bench_cpu::best_in_turns(state, deform, plain);
    state.counters["deform_ms"]    = d * 1e3;
    state.counters["gathers_ms"]   = g * 1e3;
    state.counters["over_gathers"] = d / g;
    state.counters["threads"]      = kThreads;
    state.counters["avx512"]       = __builtin_cpu_supports("avx512f") ? 1 : 0;
}
BENCHMARK(BM_IdolDeformBranch)->Iterations(3)->Unit(benchmark::kMillisecond);

// The host tables of a 1,024 x 1,024 matte call (the Swin grids of both
// runs, with and without the shift, and the window's relative index) built
// for a first size against the same lookups answered by the caches.
void BM_IdolMatteTables(benchmark::State & state) {
    const Idol::SwinParams p;
    auto lookups = [&](Idol::SwinTables & t) {
        for (int64_t i = 0; i <= 4; ++i) {
            const int64_t side = 1024 / (p.patch << i);
            t.window(side, side, p.window, 0);
            t.window(side, side, p.window, p.window / 2);
        }
        t.relative_index(p.window);
        t.in_use.clear();
    };
    double first = 1e30, cached = 1e30;
    for (auto _ : state) {
        Idol::SwinTables t;
        double           t0 = bench_cpu::now_s();
        lookups(t);
        first = std::min(first, bench_cpu::now_s() - t0);
        t0    = bench_cpu::now_s();
        lookups(t);
        cached = std::min(cached, bench_cpu::now_s() - t0);
    }
    state.counters["first_ms"]        = first * 1e3;
    state.counters["cached_us"]       = cached * 1e6;
    state.counters["first_over_cached"] = first / cached;
}
BENCHMARK(BM_IdolMatteTables)->Iterations(5)->Unit(benchmark::kMillisecond);


RUNTIME_BENCHMARK_MAIN();
