// The KL autoencoder's decode on the CPU backend, set against anchors
// measured in the same run:
// - the decode of a 32×32 latent at production width (decoder ch 128, an
//   SD 1.x layout, 256×256 pixels out) as a rate of the floating-point
//   operations of its graph's products, beside an F32 MUL_MAT of the
//   widest level's shape (1152 × 128 by 1152 × 65536): of_mul_mat is the
//   decode's rate over the product's (target at least 0.5);
// - the same latent decoded in tiles of 16 latent pixels (128 image
//   pixels) with the tiler's least overlap, 3×3 tiles:
//   tiled_over_untiled is the time per computed tile pixel of the tiled
//   decode over the untiled one's (target at most 1.2).
// Each figure is the best of the iterations; the benchmark runs at 2 and
// 8 threads.
// - the decode of a 64×64 latent (512×512 pixels, the same widths) beside
//   its convolutions alone as the library's own im2col nodes plus
//   OpenBLAS's cblas_sgemm on the products' shapes and threads (F32
//   operands): over_blas is the decode's time over that anchor's (target
//   at most 1.5), sgemm_share the part of the anchor in its products. Only
//   the products with an im2col operand count as convolutions (the 1×1
//   shortcuts and the attention's products are left to the decode's side).
//   At 4 and all threads, five iterations.
//   Measured (the same machine, AVX2+FMA+F16C, the F32 convolution
//   products of long rows by the dot-product tiles; load 28 to 38, one run
//   each): 4 threads over_blas 1.21 (decode 27.7 s, 91 GFLOP/s; sgemm 12.5
//   s at 199 GFLOP/s, im2col 10.4 s); all threads 0.69 (decode 11.8 s,
//   sgemm 12.9 s, im2col 4.2 s). The 40 convolutions unfold 4 to 1.2 GB
//   each, so im2col is near half of the anchor at 4 threads.
//
// Measured (15-core machine with AVX-512, where the decode's products run
// the AVX2/FMA/F16C dot products, the only vector form they have; other
// builds and tests running beside it, load average 15 to 27):
// - 8 threads, six runs: of_mul_mat 0.66 to 0.82 (decode 127-155
//   GFLOP/s, product 165-223 GFLOP/s); tiled_over_untiled 0.90 to 1.05.
// - 2 threads, three runs: of_mul_mat 0.69 to 0.83 (decode 39-49
//   GFLOP/s, product 57-68 GFLOP/s); tiled_over_untiled 0.97 to 1.13.
// Tiles count every pixel they compute (3×3 tiles of 16 latent pixels,
// 2.25 times the image's latent pixels), as the figure asks. A profile of
// both decodes puts graph building, measuring, workspace allocation and
// the merge together below 0.5% of the samples: the dot products (68%),
// im2col (17%) and the element-wise operations take the rest alike in both,
// and the tiles' smaller attention makes their time per pixel slightly
// lower. Earlier readings of 1.12 to 1.35 on a busier machine were the
// run-to-run noise, not a tile overhead.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_cpu_graph.h"

#include "core/dade_extend_backend.h"
#include "core/log.h"
#include "model/vae/auto_encoder_kl.h"
#include "recording_residency.h"
#include "runtime/tiling.h"

#include "bench_threads.h"

#include <cblas.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace {

using bench_cpu::CpuGraph;

constexpr int64_t kLatent = 32;

// Every node of the decode graph of a latent × latent input, built without
// weights, to `visit`.
void for_each_decode_node(int64_t latent, const std::function<void(const dade_tensor *)> & visit) {
    dade_init_params p   = { dade_tensor_overhead() * 40000 + dade_graph_overhead_custom(20000, false), nullptr, true };
    dade_context *   ctx = dade_init(p);
    AutoEncoderKLModel model(VERSION_SD1, true, false, false, TensorStorageMap(), "first_stage_model");
    model.init(ctx, TensorStorageMap(), "first_stage_model");
    DADERunnerContext rc;
    rc.dade_ctx      = ctx;
    dade_cgraph * gf = dade_new_graph_custom(ctx, 20000, false);
    dade_build_forward_expand(gf, model.decode(&rc, dade_new_tensor_4d(ctx, DADE_TYPE_F32, latent, latent, 4, 1)));
    for (int i = 0; i < gf->n_nodes; ++i) {
        visit(gf->nodes[i]);
    }
    dade_free(ctx);
}

// Operations of every product of the decode graph: 2 · K per output element.
double decode_flops(int64_t latent = kLatent) {
    double flops = 0.0;
    for_each_decode_node(latent, [&](const dade_tensor * n) {
        if (n->op == DADE_OP_MUL_MAT) {
            flops += 2.0 * double(n->src[0]->ne[0]) * double(dade_nelements(n));
        }
    });
    return flops;
}

void BM_KLDecode32(benchmark::State & state) {
    const int n_threads = int(state.range(0));
    // a failed decode stops the program: its reason goes to standard error
    dv_set_log_callback(
        [](dv_log_level_t level, const char * text, void *) {
            if (level >= DV_LOG_WARN) {
                fputs(text, stderr);
            }
        },
        nullptr);
    const double   flops   = decode_flops();
    dade_backend_t backend = dv_backend_cpu_init();
    dv_backend_cpu_set_n_threads(backend, n_threads);
    {
        auto          manager = std::make_shared<dv_test::RecordingResidencyManager>();
        AutoEncoderKL vae(backend, TensorStorageMap(), "first_stage_model", true, false, VERSION_SD1, manager);
        manager->register_context(vae.params_ctx);
        std::map<std::string, dade_tensor *> tensors;
        vae.get_param_tensors(tensors);
        dade_backend_buffer_t weights = dade_backend_alloc_ctx_tensors(vae.params_ctx, backend);
        std::mt19937          rng(7);
        for (auto & [name, t] : tensors) {
            bench_cpu::fill_scaled(t, rng, name.find("norm") != std::string::npos ? 1.0f : 0.05f);
        }
        dv::Tensor<float> z({ kLatent, kLatent, 4, 1 });
        for (int64_t i = 0; i < z.numel(); ++i) {
            z[i] = float((i * 37) % 101) / 50.0f - 1.0f;
        }
        dv_tiling_params_t tiles = { true, false, 128, 128, 0.0f, 0.0f, 0.0f, nullptr };
        dv_tiling_params_t none  = { false, false, 0, 0, 0.0f, 0.0f, 0.0f, nullptr };

        CpuGraph mm(
            n_threads,
            [&](dade_context * ctx, dade_backend_t) {
                dade_tensor * a = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 1152, 128);
                dade_tensor * b = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 1152, 65536);
                return dade_mul_mat(ctx, a, b);
            },
            bench_cpu::fill_small);
        const double mm_flops = 2.0 * 1152.0 * 128.0 * 65536.0;

        auto time = [&](const dv_tiling_params_t & p) {
            const double t0 = bench_cpu::now_s();
            if (vae.decode(n_threads, z, p, false, false, false, true, false).empty()) {
                abort();
            }
            return bench_cpu::now_s() - t0;
        };
        time(none);
        time(tiles);
        mm.best_of(1);
        double best_plain = 1e30, best_tiled = 1e30, best_mm = 1e30;
        for (auto _ : state) {
            best_plain = std::min(best_plain, time(none));
            best_tiled = std::min(best_tiled, time(tiles));
            best_mm    = std::min(best_mm, mm.best_of(1));
        }
        vae.runner_end();
        // the pixels the tiles computed, overlaps counted once per tile
        int   tile_w = 0, tile_h = 0;
        float overlap = 0.0f;
        if (!vae.get_tile_sizes(tile_w, tile_h, overlap, tiles, kLatent, kLatent)) {
            abort();
        }
        const double tile_pixels = double(dv_tiling_plan_axis(int(kLatent), tile_w, overlap, false).size()) *
                                   double(dv_tiling_plan_axis(int(kLatent), tile_h, overlap, false).size()) *
                                   double(tile_w) * double(tile_h);
        state.counters["decode_GFLOPs"]      = flops / best_plain / 1e9;
        state.counters["mm_GFLOPs"]          = mm_flops / best_mm / 1e9;
        state.counters["of_mul_mat"]         = (flops / best_plain) / (mm_flops / best_mm);
        state.counters["tiled_over_untiled"] = (best_tiled / tile_pixels) / (best_plain / double(kLatent * kLatent));
        state.counters["tiles_px_over_image"] = tile_pixels / double(kLatent * kLatent);
        state.counters["threads"]            = n_threads;
        dade_backend_buffer_free(weights);
    }
    dade_backend_free(backend);
}
BENCHMARK(BM_KLDecode32)->ArgName("threads")->Arg(2)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond);

// One convolution of the decode: its im2col (input and kernel extents,
// parameters, output type) and its product's shape (m output channels,
// n pixels, k = channels × taps).
struct Conv {
    int64_t   in[4], kernel[4];
    int32_t   params[7];
    dade_type type;
    int64_t   m, n, k;
};

// The convolutions of the decode graph of a latent × latent input.
std::vector<Conv> decode_convs(int64_t latent) {
    std::vector<Conv> convs;
    for_each_decode_node(latent, [&](const dade_tensor * mm) {
        if (mm->op != DADE_OP_MUL_MAT) {
            return;
        }
        for (int side = 0; side < 2; ++side) {
            // the unfolded input reaches the product through reshapes
            const dade_tensor * col = mm->src[side];
            while (col->op == DADE_OP_RESHAPE || col->op == DADE_OP_VIEW) {
                col = col->src[0];
            }
            if (col->op != DADE_OP_IM2COL) {
                continue;
            }
            const dade_tensor * w = mm->src[1 - side];
            Conv                c;
            for (int d = 0; d < 4; ++d) {
                c.kernel[d] = col->src[0]->ne[d];
                c.in[d]     = col->src[1]->ne[d];
            }
            memcpy(c.params, col->op_params, sizeof(c.params));
            c.type = col->type;
            c.k    = col->ne[0];
            c.n    = dade_nelements(col) / col->ne[0];
            c.m    = dade_nelements(w) / w->ne[0];
            convs.push_back(c);
        }
    });
    return convs;
}

// The decode's distinct im2col nodes, each with the number of times the
// decode holds it.
std::vector<std::pair<Conv, int>> distinct(const std::vector<Conv> & convs) {
    std::vector<std::pair<Conv, int>> out;
    for (const Conv & c : convs) {
        auto same = [&](const std::pair<Conv, int> & o) {
            return memcmp(o.first.in, c.in, sizeof(c.in)) == 0 && memcmp(o.first.kernel, c.kernel, sizeof(c.kernel)) == 0 &&
                   memcmp(o.first.params, c.params, sizeof(c.params)) == 0 && o.first.type == c.type;
        };
        auto it = std::find_if(out.begin(), out.end(), same);
        if (it == out.end()) {
            out.push_back({ c, 1 });
        } else {
            ++it->second;
        }
    }
    return out;
}

// Seconds of the decode's im2col nodes, each distinct one as a graph of its
// own on leaves of the same extents (one graph held at a time: the widest
// unfolds 1.2 GB), its best of two computes after one not counted, times
// its count. The values do not change the time: the leaves are left as
// the allocator gives them.
double im2col_seconds(const std::vector<std::pair<Conv, int>> & cols, int n_threads) {
    double total = 0.0;
    for (const auto & entry : cols) {
        const Conv & c = entry.first;  // named, not bound: clang before 16 cannot capture a structured binding
        CpuGraph g(
            n_threads,
            [&](dade_context * ctx, dade_backend_t) {
                dade_tensor * kernel =
                    dade_new_tensor_4d(ctx, DADE_TYPE_F32, c.kernel[0], c.kernel[1], c.kernel[2], c.kernel[3]);
                dade_tensor * in  = dade_new_tensor_4d(ctx, DADE_TYPE_F32, c.in[0], c.in[1], c.in[2], c.in[3]);
                return dade_im2col(ctx, kernel, in, c.params[0], c.params[1], c.params[2], c.params[3], c.params[4],
                                   c.params[5], c.params[6] != 0, c.type);
            },
            [](dade_tensor *, std::mt19937 &) {});
        g.best_of(1);
        total += double(entry.second) * g.best_of(2);
    }
    return total;
}

// The decode's convolution products by cblas_sgemm on F32 operands: the
// widest unfolded input, kernel and output, reused by every product (the
// values do not change the time), held only while timed (the input alone
// is 1.2 GB, and the decode's own buffers stay alive beside it).
struct BlasConvs {
    std::vector<Conv> convs;
    size_t            xs = 0, ws = 0, ys = 0;

    explicit BlasConvs(std::vector<Conv> c) : convs(std::move(c)) {
        for (const Conv & v : convs) {
            xs = std::max(xs, size_t(v.n * v.k));
            ws = std::max(ws, size_t(v.m * v.k));
            ys = std::max(ys, size_t(v.n * v.m));
        }
    }

    double seconds(int threads) const {
        std::vector<float> x(xs), w(ws), y(ys);
        for (size_t i = 0; i < x.size(); ++i) {
            x[i] = float(int(i % 37) - 18) * 1e-2f;
        }
        for (size_t i = 0; i < w.size(); ++i) {
            w[i] = float(int(i % 61) - 30) * 1e-3f;
        }
        std::fill(y.begin(), y.end(), 0.0f);
        openblas_set_num_threads(threads);
        const double t0 = bench_cpu::now_s();
        for (const Conv & c : convs) {
            // Y (pixels x out) = X (pixels x k) W^T
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(c.n), int(c.m), int(c.k), 1.0f, x.data(),
                        int(c.k), w.data(), int(c.k), 0.0f, y.data(), int(c.m));
        }
        return bench_cpu::now_s() - t0;
    }
};

// OpenBLAS's threads poll for work a while after a call: each side waits
// for the other's threads to settle, outside its time.
void settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// Argument: threads (0: all).
void BM_KLDecode64AgainstBlas(benchmark::State & state) {
    constexpr int64_t latent    = 64;
    const int         n_threads = bench_threads_arg(state.range(0));
    dv_set_log_callback(
        [](dv_log_level_t level, const char * text, void *) {
            if (level >= DV_LOG_WARN) {
                fputs(text, stderr);
            }
        },
        nullptr);
    const std::vector<Conv> convs = decode_convs(latent);
    double                  conv_flops = 0.0;
    for (const Conv & c : convs) {
        conv_flops += 2.0 * double(c.m) * double(c.n) * double(c.k);
    }
    dade_backend_t backend = dv_backend_cpu_init();
    dv_backend_cpu_set_n_threads(backend, n_threads);
    {
        auto          manager = std::make_shared<dv_test::RecordingResidencyManager>();
        AutoEncoderKL vae(backend, TensorStorageMap(), "first_stage_model", true, false, VERSION_SD1, manager);
        dade_backend_buffer_t weights = bench_cpu::seed_runner_weights(vae, *manager, backend, "norm", 0.05f);
        dv::Tensor<float>     z({ latent, latent, 4, 1 });
        for (int64_t i = 0; i < z.numel(); ++i) {
            z[i] = float((i * 37) % 101) / 50.0f - 1.0f;
        }
        const dv_tiling_params_t none = { false, false, 0, 0, 0.0f, 0.0f, 0.0f, nullptr };
        auto                     time = [&]() {
            const double t0 = bench_cpu::now_s();
            if (vae.decode(n_threads, z, none, false, false, false, true, false).empty()) {
                abort();
            }
            return bench_cpu::now_s() - t0;
        };
        double best_decode = 1e30, worst_decode = 0.0, best_blas = 1e30, worst_blas = 0.0, best_cols = 1e30;
        const std::vector<std::pair<Conv, int>> cols = distinct(convs);
        {
            const BlasConvs blas(convs);
            time();
            blas.seconds(n_threads);
            for (auto _ : state) {
                settle();
                const double d = time();
                best_decode    = std::min(best_decode, d);
                worst_decode   = std::max(worst_decode, d);
                best_cols      = std::min(best_cols, im2col_seconds(cols, n_threads));
                settle();
                const double b = blas.seconds(n_threads);
                best_blas      = std::min(best_blas, b);
                worst_blas     = std::max(worst_blas, b);
            }
        }
        vae.runner_end();
        const double anchor              = best_blas + best_cols;
        state.counters["decode_ms"]       = best_decode * 1e3;
        state.counters["decode_worst_ms"] = worst_decode * 1e3;
        state.counters["blas_ms"]         = best_blas * 1e3;
        state.counters["blas_worst_ms"]   = worst_blas * 1e3;
        state.counters["im2col_ms"]       = best_cols * 1e3;
        state.counters["over_blas"]       = best_decode / anchor;
        state.counters["sgemm_share"]     = best_blas / anchor;
        state.counters["blas_GFLOPs"]     = conv_flops / best_blas / 1e9;
        state.counters["decode_GFLOPs"]   = decode_flops(latent) / best_decode / 1e9;
        state.counters["convs"]           = double(convs.size());
        state.counters["threads"]         = n_threads;
        state.SetLabel(std::string("openblas ") + openblas_get_corename());
        dade_backend_buffer_free(weights);
    }
    dade_backend_free(backend);
}
BENCHMARK(BM_KLDecode64AgainstBlas)->ArgName("threads")->Arg(4)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

RUNTIME_BENCHMARK_MAIN();
