// The LTX-2.5 transformer stage on the CPU backend.
//
// One block at hidden 1024 (8 heads of 128; audio 512, 8 heads of 64; text
// contexts of the same widths, 256 tokens) over 1,024 video and 256 audio
// tokens, run as a middle stage from a hop (F32 weights, seeded), as a rate
// of the floating-point operations of its weight products beside the tensor
// library's own F32 products of the same shapes over the same token counts,
// each shape timed alone: of_mul_mat is the products' time over the
// stage's, and the target is 0.5. graph_build_ms is the construction of the
// stage's graph inside the call, beside the call's compute_ms.
// positions_over_block is the host time of the four position tables of a
// 6,144-token clip with 64 sound latents at these widths over the block's
// time, for a geometry change of a runner: new tables (never in the cache)
// written into the memory of the ones it gives up; the target is under 0.1.
// fresh_over_block is the same build into memory never touched, the first
// geometry of a process: ~50 MB of new pages (the video table; the video
// side of the cross table is one row group per frame, 64 KB here), faulted
// in from several threads and then written. Both are costs of a geometry,
// set beside one block's compute: a denoising run pays them once per
// geometry (once per process for the fresh one), against 48 blocks at every
// step; a runner keeps its tables across steps, and each step pays only the
// copy of the tables into its graph inputs (and the repeat of the cross
// table's frame rows over their tokens), inside the block's time. Each
// figure is the best of the iterations.
//
// Measured (AVX2+FMA+F16C form, the one this machine selects, no AVX-512; 8
// threads, RelWithDebInfo, a machine shared with other builds at a load of
// 13 to 43, 18 runs): of_mul_mat 0.58-0.83 (block 267-873 ms, 44-143
// GFLOP/s; products 69-195 GFLOP/s); graph_build_ms 0.17-0.27. The tables
// (load 19 to 24, 10 runs): a geometry change 2.8-6.9 ms,
// positions_over_block 0.008-0.015; into fresh memory 13.4-28.7 ms,
// fresh_over_block 0.036-0.067 (block 200-572 ms; beside the block's quiet
// 175 ms the fastest would be 0.077). Before the pages were faulted in from
// several threads and the cross table held a row group per token (75 MB
// written by one thread): 40-52 ms, 0.23-0.29, quiet. BM_LtxFreshPages (5
// runs, load 19-23), touch_ms at 1, 2, 4, 8 writers 52-65, 28-32, 17-23,
// 14-18; populate_ms 35-40, 20-23, 13-15, 11-22.
//
// The text path (same form, load 22-27, 6 runs): the projection slice
// of_mul_mat 0.76-0.92 (slice 330-650 ms, products 250-530 ms); the
// normalisation of 1024 x 3840 x 49 states 745-880 ms against a read of
// 104-167 ms, over_read 4.8-7.6, of which the answer's zero-filled 770 MB
// allocation alone is 700-755 ms: past it the work is 0.7-1.4 reads.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_cpu_graph.h"
#include "dv_bench_blocks.h"
#include "recording_residency.h"

#include "core/log.h"

#include "ltx25/ltx25_dit.h"
#include "ltx25/ltx25_text.h"
#include "model/diffusion/ltxv/ltxav_runner.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int     kThreads = 8;
constexpr int64_t kVideo = 1024, kAudio = 256, kText = 256;
constexpr int64_t D = 1024, A = 512;

LTXV::LTXAVConfig bench_config() {
    LTXV::LTXAVConfig c;
    c.hidden_size               = D;
    c.num_attention_heads       = 8;
    c.attention_head_dim        = 128;
    c.cross_attention_dim       = D;
    c.audio_hidden_size         = A;
    c.audio_num_attention_heads = 8;
    c.audio_attention_head_dim  = 64;
    c.audio_cross_attention_dim = A;
    c.num_layers                = 48;
    c.gated_self_attention      = true;
    c.gated_cross_attention     = true;
    c.cross_attention_adaln     = true;
    return c;
}

// (in, out) of the block's weight products by the tokens they run over.
struct Products {
    int64_t                                  tokens;
    std::vector<std::pair<int64_t, int64_t>> shapes;
};

std::vector<Products> products() {
    const int64_t I = A;  // the audio-video attentions' inner width
    return {
        { kVideo, { { D, D }, { D, D }, { D, D }, { D, D }, { D, 8 },        // attn1
                    { D, D }, { D, D }, { D, 8 },                            // attn2 query, output, gate
                    { D, I }, { I, D },                                      // audio_to_video query, output
                    { D, I }, { D, I },                                      // video_to_audio keys, values
                    { D, 4 * D }, { 4 * D, D } } },                          // ff
        { kAudio, { { A, A }, { A, A }, { A, A }, { A, A }, { A, 8 },        // audio_attn1
                    { A, A }, { A, A }, { A, 8 },                            // audio_attn2 query, output, gate
                    { A, I }, { A, I },                                      // audio_to_video keys, values
                    { A, I }, { I, A },                                      // video_to_audio query, output
                    { A, 4 * A }, { 4 * A, A } } },                          // audio_ff
        { kText, { { D, D }, { D, D }, { A, A }, { A, A } } },              // the text keys and values
    };
}

struct Stage : bench_cpu::SeededRunner<Ltx25::DitStageRunner, dv_test::RecordingResidencyManager> {
    explicit Stage(const TensorStorageMap & stored) :
        SeededRunner(kThreads, "model.diffusion_model", "norm", [&](dade_backend_t cpu, const auto & manager) {
            return std::make_unique<Ltx25::DitStageRunner>(cpu, stored, "model.diffusion_model", manager,
                                                           bench_config(), Ltx25::DitStageSpec{ 0, 1, false, false });
        }) {}
};

dv::Tensor<float> seeded(std::vector<int64_t> shape, uint32_t seed, float scale) {
    dv::Tensor<float>                     t(std::move(shape));
    std::mt19937                          rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = u(rng);
    }
    return t;
}

void BM_LtxBlock(benchmark::State & state) {
    dv_set_log_callback(
        [](dv_log_level_t level, const char * text, void *) {
            if (level >= DV_LOG_WARN) {
                std::fputs(text, stderr);
            }
        },
        nullptr);
    LTXV::LTXAVModelBlock shape(bench_config(), 0, 1, false, false, false);
    TensorStorageMap      stored = bench_dv::catalogue(shape, "model.diffusion_model");
    for (auto & [name, t] : stored) {
        t.type = DADE_TYPE_F32;
    }
    Stage stage(stored);

    Ltx25::DitGeometry g;
    g.width = 32, g.height = 32, g.frames = 1, g.sound_latents = kAudio;
    const dv::Tensor<float> hop  = seeded({ Ltx25::hop_floats(bench_config(), g) }, 1, 0.5f);
    const dv::Tensor<float> ctx  = seeded({ D, kText }, 2, 1.0f);
    const dv::Tensor<float> actx = seeded({ A, kText }, 3, 1.0f);
    Ltx25::DitStageRunner::Inputs in{ nullptr, nullptr, &hop, &ctx, &actx, 0.5f };
    Ltx25::DitStageRunner::Result result;
    auto call = [&] {
        const double t0 = bench_cpu::now_s();
        if (!stage.runner->compute(kThreads, g, in, result)) {
            std::fprintf(stderr, "the LTX-2.5 stage failed\n");
            std::abort();
        }
        return bench_cpu::now_s() - t0;
    };
    double flops = 0;
    std::vector<std::unique_ptr<bench_cpu::ProductGraphs>> mm;
    for (const Products & p : products()) {
        for (const auto & [i, o] : p.shapes) {
            flops += 2.0 * double(i) * double(o) * double(p.tokens);
        }
        mm.push_back(std::make_unique<bench_cpu::ProductGraphs>(kThreads, p.shapes, DADE_TYPE_F32, p.tokens,
                                                                bench_cpu::fill_small));
    }
    // the tables of a 24 x 16 x 16 clip with sound at these widths
    const LTXV::LTXAVConfig c = bench_config();
    Ltx25::DitGeometry      clip;
    clip.width = 24, clip.height = 16, clip.frames = 16, clip.sound_latents = 64;
    const Ltx25::PositionsInputs key = Ltx25::positions_inputs(c, clip);
    // the first geometry of a process: tables in memory never touched
    auto fresh = [&] {
        const double           t0 = bench_cpu::now_s();
        const Ltx25::Positions p  = Ltx25::build_positions(key);
        benchmark::DoNotOptimize(p.video_pe.data());
        return bench_cpu::now_s() - t0;
    };
    // a geometry change of a runner: the new tables (a clip of the same
    // size at another rate, so never found in the cache) take the place of
    // the ones it gives up
    Ltx25::PositionsInputs other = key;
    other.fps                    = 25.0f;
    std::shared_ptr<const Ltx25::Positions> held = Ltx25::host_positions(other);
    bool                                    flip = false;
    auto change = [&] {
        flip             = !flip;
        const double t0  = bench_cpu::now_s();
        held             = Ltx25::host_positions(flip ? key : other, std::move(held));
        benchmark::DoNotOptimize(held->video_pe.data());
        return bench_cpu::now_s() - t0;
    };
    call();
    for (auto & m : mm) {
        m->warm();
    }
    double best = 1e30, best_build = 1e30, best_positions = 1e30, best_fresh = 1e30;
    for (auto _ : state) {
        best           = std::min(best, call());
        best_build     = std::min(best_build, stage.runner->build_seconds);
        best_positions = std::min(best_positions, change());
        best_fresh     = std::min(best_fresh, fresh());
        for (auto & m : mm) {
            m->run();
        }
    }
    double mm_time = 0;
    for (auto & m : mm) {
        mm_time += m->total(1);
    }
    state.counters["stage_GFLOPs"]         = flops / best / 1e9;
    state.counters["mm_GFLOPs"]            = flops / mm_time / 1e9;
    state.counters["of_mul_mat"]           = mm_time / best;
    state.counters["graph_build_ms"]       = best_build * 1e3;
    state.counters["compute_ms"]           = best * 1e3;
    state.counters["positions_ms"]         = best_positions * 1e3;
    state.counters["positions_over_block"] = best_positions / best;
    state.counters["fresh_positions_ms"]   = best_fresh * 1e3;
    state.counters["fresh_over_block"]     = best_fresh / best;
    state.counters["threads"]              = kThreads;
    state.counters["avx512"]               = __builtin_cpu_supports("avx512f") ? 1 : 0;
}
BENCHMARK(BM_LtxBlock)->Iterations(4)->Unit(benchmark::kMillisecond);

// The first touch of new memory the size of the clip's video table above
// (50 MB) by 1, 2, 4 or 8 writers, each its own share, in a mapping never
// touched:
// touch_ms writes it as it is (each page faulted in by its first write);
// populate_ms has each writer fault its share in first (MADV_POPULATE_WRITE,
// as the tables' build does) and then write it. The kernel faults distinct
// pages in side by side, so the time falls with the writers until the
// memory system, or a machine shared with other work, sets the pace.
void BM_LtxFreshPages(benchmark::State & state) {
    const int    writers = int(state.range(0));
    const size_t bytes   = size_t(50) << 20;
    auto write = [&](bool populate_first) {
        const double t0 = bench_cpu::now_s();
        void *       p  = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            std::fprintf(stderr, "no mapping of %zu bytes\n", bytes);
            std::abort();
        }
        char * base  = static_cast<char *>(p);
        auto   share = [&](int k) {
            const size_t a = bytes * size_t(k) / size_t(writers) / 4096 * 4096;
            const size_t b = k + 1 == writers ? bytes : bytes * size_t(k + 1) / size_t(writers) / 4096 * 4096;
            if (populate_first) {
                madvise(base + a, b - a, MADV_POPULATE_WRITE);
            }
            std::memset(base + a, 1, b - a);
        };
        std::vector<std::thread> others;
        for (int k = 1; k < writers; ++k) {
            others.emplace_back(share, k);
        }
        share(0);
        for (std::thread & t : others) {
            t.join();
        }
        const double t = bench_cpu::now_s() - t0;
        munmap(p, bytes);
        return t;
    };
    double best_touch = 1e30, best_populate = 1e30;
    for (auto _ : state) {
        best_touch    = std::min(best_touch, write(false));
        best_populate = std::min(best_populate, write(true));
    }
    state.counters["writers"]     = writers;
    state.counters["touch_ms"]    = best_touch * 1e3;
    state.counters["populate_ms"] = best_populate * 1e3;
}
BENCHMARK(BM_LtxFreshPages)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(5)->Unit(benchmark::kMillisecond);

// One Gemma stage's projection slice of one state (3840 -> 4096 + 2048 at
// 1024 tokens, F32 weights) beside the library's F32 products of the two
// shapes: of_mul_mat is their time over the slice's, the target at least
// 0.6.
void BM_LtxProjectionSlice(benchmark::State & state) {
    constexpr int64_t W = 3840, T = 1024;
    Ltx25::ProjectionSlice shape(1, W, 4096, 2048, false);
    TensorStorageMap       stored = bench_dv::catalogue(shape, "text_embedding_projection");
    for (auto & [name, t] : stored) {
        t.type = DADE_TYPE_F32;
    }
    bench_cpu::SeededRunner<Ltx25::ProjectionSliceRunner, dv_test::RecordingResidencyManager> slice(
        kThreads, "text_embedding_projection", "norm", [&](dade_backend_t cpu, const auto & manager) {
            return std::make_unique<Ltx25::ProjectionSliceRunner>(cpu, stored, "text_embedding_projection", manager,
                                                                  1, W, 4096, 2048, false);
        });
    const dv::Tensor<float> states = seeded({ W, T }, 4, 1.0f);
    const dv::Tensor<float> head   = seeded({ 6144, T }, 5, 1.0f);
    auto call = [&] {
        const double            t0  = bench_cpu::now_s();
        const dv::Tensor<float> out = slice.runner->compute(kThreads, states, head);
        if (out.numel() != 6144 * T) {
            std::fprintf(stderr, "the projection slice failed\n");
            std::abort();
        }
        return bench_cpu::now_s() - t0;
    };
    bench_cpu::ProductGraphs mm(kThreads, { { W, 4096 }, { W, 2048 } }, DADE_TYPE_F32, T, bench_cpu::fill_small);
    call();
    mm.warm();
    double best = 1e30;
    for (auto _ : state) {
        best = std::min(best, call());
        mm.run();
    }
    const double mm_time       = mm.total(1);
    state.counters["slice_ms"]   = best * 1e3;
    state.counters["mm_ms"]      = mm_time * 1e3;
    state.counters["of_mul_mat"] = mm_time / best;
    state.counters["avx512"]     = __builtin_cpu_supports("avx512f") ? 1 : 0;
}
BENCHMARK(BM_LtxProjectionSlice)->Iterations(6)->Unit(benchmark::kMillisecond);

// The host normalisation of a whole prompt's 49 states (1024 x 3840 x 49,
// every token valid, unweighted) beside a plain read of the same bytes (a
// sum over them): over_read is the normalisation's time over the read's,
// the target at most 3. The normalisation writes over the states it is
// handed, as the stage hands them: each round normalises the last round's
// answer again (same shape, same work).
void BM_LtxNormalizeStates(benchmark::State & state) {
    constexpr int64_t W = 3840, T = 1024, S = 49;
    dv::Tensor<float> hidden = seeded({ S * W, T }, 6, 1.0f);
    Ltx25::TextPrompt prompt;
    prompt.valid_tokens = T;
    auto normalise = [&] {
        const double t0 = bench_cpu::now_s();
        hidden          = Ltx25::normalize_states(std::move(hidden), int(S), prompt);
        benchmark::DoNotOptimize(hidden.data());
        const double t = bench_cpu::now_s() - t0;
        if (hidden.numel() != S * W * T) {
            std::fprintf(stderr, "the normalisation failed\n");
            std::abort();
        }
        return t;
    };
    auto read = [&] {
        const double  t0 = bench_cpu::now_s();
        const float * d  = hidden.data();
        float         acc[8] = {};
        for (int64_t i = 0; i + 8 <= hidden.numel(); i += 8) {
            for (int k = 0; k < 8; ++k) {
                acc[k] += d[i + k];
            }
        }
        benchmark::DoNotOptimize(acc);
        return bench_cpu::now_s() - t0;
    };
    // what a fresh zero-filled answer of the same 770 MB would cost alone
    // (the normalisation no longer makes one)
    auto allocate = [&] {
        const double       t0 = bench_cpu::now_s();
        std::vector<float> out(size_t(hidden.numel()));
        benchmark::DoNotOptimize(out.data());
        return bench_cpu::now_s() - t0;
    };
    double best = 1e30, best_read = 1e30, best_alloc = 1e30;
    for (auto _ : state) {
        best       = std::min(best, normalise());
        best_read  = std::min(best_read, read());
        best_alloc = std::min(best_alloc, allocate());
    }
    state.counters["normalize_ms"]   = best * 1e3;
    state.counters["read_ms"]        = best_read * 1e3;
    state.counters["fresh_alloc_ms"] = best_alloc * 1e3;
    state.counters["over_read"]      = best / best_read;
}
BENCHMARK(BM_LtxNormalizeStates)->Iterations(3)->Unit(benchmark::kMillisecond);

// The classic road's evaluation (LTXV::LTXAVRunner: the packed latent
// split, the contexts split by width, the tables of its geometry kept,
// embedders, one block and the final layer in one graph, the output packed)
// beside the staged step of one stage owning the same parts on the same
// seeded weights and geometry (32 x 32 video tokens, 256 audio frames,
// 256 text tokens), each the best of its iterations; classic_over_staged
// is the first's time over the second's, and the target is at most 1.1.
// Measured (an AVX-512 machine, avx512f/bw/dq/vl, the form the tensor
// library selects on it; 8 threads, RelWithDebInfo, load 5 to 6, 5 runs):
// classic 66.1-68.2 ms, staged 66.3-67.9 ms, classic_over_staged
// 0.993-1.007.
void BM_LtxClassicOverStaged(benchmark::State & state) {
    LTXV::LTXAVConfig c = bench_config();
    c.num_layers        = 1;
    LTXV::LTXAVModelBlock shape(c, 0, 1, true, true, true);
    TensorStorageMap      stored = bench_dv::catalogue(shape, "model.diffusion_model");
    for (auto & [name, t] : stored) {
        t.type = DADE_TYPE_F32;
    }
    using Classic = bench_cpu::SeededRunner<LTXV::LTXAVRunner, dv_test::RecordingResidencyManager>;
    Classic classic(kThreads, "model.diffusion_model", "norm", [&](dade_backend_t cpu, const auto & manager) {
        return std::make_unique<LTXV::LTXAVRunner>(cpu, stored, "model.diffusion_model", manager, &c);
    });
    using StagedRunner = bench_cpu::SeededRunner<Ltx25::DitStageRunner, dv_test::RecordingResidencyManager>;
    StagedRunner staged(kThreads, "model.diffusion_model", "norm", [&](dade_backend_t cpu, const auto & manager) {
        return std::make_unique<Ltx25::DitStageRunner>(cpu, stored, "model.diffusion_model", manager, c,
                                                       Ltx25::DitStageSpec{ 0, 1, true, true });
    });
    const int64_t W = 32, H = 32, T = 1, S = kAudio, plane = W * H * T;
    const int64_t audio_values = 16 * S * 8, planes = (audio_values + plane - 1) / plane;
    const dv::Tensor<float> video = seeded({ W, H, T, 128 }, 4, 1.0f);
    const dv::Tensor<float> sound = seeded({ 16, S, 8 }, 5, 1.0f);
    const dv::Tensor<float> ctx   = seeded({ D, kText }, 2, 1.0f);
    const dv::Tensor<float> actx  = seeded({ A, kText }, 3, 1.0f);
    std::vector<float> packed_values = video.values(), both = ctx.values();
    packed_values.insert(packed_values.end(), sound.data(), sound.data() + sound.numel());
    packed_values.resize(size_t(plane * (128 + planes)), 0.0f);
    const dv::Tensor<float> packed({ W, H, T, 128 + planes }, packed_values);
    // the classic context: each token's video features, then its audio ones
    dv::Tensor<float> context({ D + A, kText });
    for (int64_t l = 0; l < kText; ++l) {
        std::copy_n(ctx.data() + l * D, D, context.data() + l * (D + A));
        std::copy_n(actx.data() + l * A, A, context.data() + l * (D + A) + D);
    }
    const dv::Tensor<float> t({ 1 }, { 0.5f }), none;
    Ltx25::DitGeometry g;
    g.width = W, g.height = H, g.frames = T, g.sound_latents = S;
    Ltx25::DitStageRunner::Inputs in;
    in.latents = &video, in.sound = &sound, in.context = &ctx, in.audio_context = &actx, in.sigma = 0.5f;
    Ltx25::DitStageRunner::Result result;
    auto run_classic = [&] {
        const double t0 = bench_cpu::now_s();
        if (classic.runner->compute(kThreads, packed, t, context, none, none, int(S), 24.0f, none).empty()) {
            std::fprintf(stderr, "the classic LTX audio-video evaluation failed\n");
            std::abort();
        }
        return bench_cpu::now_s() - t0;
    };
    auto run_staged = [&] {
        const double t0 = bench_cpu::now_s();
        if (!staged.runner->compute(kThreads, g, in, result)) {
            std::fprintf(stderr, "the LTX-2.5 stage failed\n");
            std::abort();
        }
        return bench_cpu::now_s() - t0;
    };
    run_classic();
    run_staged();
    double best_classic = 1e30, best_staged = 1e30;
    for (auto _ : state) {
        best_classic = std::min(best_classic, run_classic());
        best_staged  = std::min(best_staged, run_staged());
    }
    state.counters["classic_ms"]          = best_classic * 1e3;
    state.counters["staged_ms"]           = best_staged * 1e3;
    state.counters["classic_over_staged"] = best_classic / best_staged;
    state.counters["threads"]             = kThreads;
    state.counters["avx512"]              = __builtin_cpu_supports("avx512f") ? 1 : 0;
}
BENCHMARK(BM_LtxClassicOverStaged)->Iterations(6)->Unit(benchmark::kMillisecond);

} // namespace

RUNTIME_BENCHMARK_MAIN();
