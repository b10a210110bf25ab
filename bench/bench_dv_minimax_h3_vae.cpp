// The MiniMax-H3 video autoencoder's chunked decode, set against anchors
// measured in the same run:
// - walk_chunks over 8 chunks with fakes that sleep X per decode and Y per
//   sink call: overlapped_over_max is the overlapped walk's time over
//   n·max(X, Y) (target at most 1.15), sequential_over_sum the sequential
//   walk's over n·(X + Y) (about 1), for (X, Y) of (20, 20), (30, 10) and
//   (10, 30) ms;
// - a tiny decoder (width 128, 2 blocks) decoding 24 latent frames of 4×4
//   (73 frames of 64×64), its frames collected into one video as the
//   runner's decode collects them: peak_over_bound is the largest host
//   memory the decode held above its start over 1.5 times one decoded
//   chunk's frames plus the output (target below 1). Host memory is counted
//   by this program's operator new; the graph's buffers are the backend's
//   and are not host tensors. one_chunk_decode_over_chunk is the host
//   memory the base's spatially tiled decode of one chunk holds over that
//   chunk's frames, from released compute resources, for scale. Run with
//   ZORV_VAE_NO_ASYNC_FRAMES set for the sequential walk's figure.
//
// Measured (AVX2+FMA+F16C, the forms the CPU backend picks on this machine;
// RelWithDebInfo, a machine shared with other builds, load 47-50, five
// runs):
// - overlapped_over_max 1.201-1.257 at (20, 20) (the best possible is 9/8 =
//   1.125: the first decode and the last hand-over overlap nothing; the
//   rest is sleeps waking late on a loaded machine), 1.049-1.061 at
//   (30, 10), 1.050-1.098 at (10, 30); sequential_over_sum 1.004-1.014;
// - peak_over_bound 0.993-0.998 overlapped, 0.982 sequential;
//   one_chunk_decode_over_chunk 1.05: one tile covering the frame is
//   decoded straight into the output, and a chunk's piece is cut and
//   blended in the chunk's own storage.
// Each figure is the best of the iterations.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_cpu_graph.h"

#include "core/log.h"
#include "model/vae/minimax_h3_vae/minimax_h3_vae.h"
#include "recording_residency.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <thread>

namespace {

std::atomic<int64_t> g_live{ 0 };
std::atomic<int64_t> g_peak{ 0 };

void note(int64_t delta) {
    const int64_t now = g_live.fetch_add(delta) + delta;
    int64_t       seen = g_peak.load();
    while (now > seen && !g_peak.compare_exchange_weak(seen, now)) {
    }
}

}  // namespace

// Every allocation carries its size ahead of it, so the live total is exact.
void * operator new(size_t n) {
    void * p = std::malloc(n + 16);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    *static_cast<size_t *>(p) = n;
    note(int64_t(n));
    return static_cast<char *>(p) + 16;
}

void operator delete(void * p) noexcept {
    if (p != nullptr) {
        char * base = static_cast<char *>(p) - 16;
        note(-int64_t(*reinterpret_cast<size_t *>(base)));
        std::free(base);
    }
}

void operator delete(void * p, size_t) noexcept {
    operator delete(p);
}

namespace {

using MiniMaxH3VAE::MiniMaxH3VideoVAERunner;
using MiniMaxH3VAE::WalkForm;

void BM_WalkOverlap(benchmark::State & state) {
    const int64_t X = state.range(0), Y = state.range(1);
    const int     n = 8;
    double        best_over = 1e9, best_seq = 1e9;
    for (auto _ : state) {
        for (WalkForm form : { WalkForm::kOverlapped, WalkForm::kSequential }) {
            dv::Tensor<float> z({ 1, 1, 2 + 5 * n, 1, 1 });
            auto decode = [&](const dv::Tensor<float> &) {
                std::this_thread::sleep_for(std::chrono::milliseconds(X));
                return dv::Tensor<float>({ 1, 1, 28, 1, 1 });
            };
            auto sink = [&](const dv::Tensor<float> &, int64_t, int64_t) {
                std::this_thread::sleep_for(std::chrono::milliseconds(Y));
                return true;
            };
            const double t0 = bench_cpu::now_s();
            if (!MiniMaxH3VideoVAERunner::walk_chunks(z, decode, sink, form)) {
                abort();
            }
            const double s = bench_cpu::now_s() - t0;
            if (form == WalkForm::kOverlapped) {
                best_over = std::min(best_over, s / (n * 1e-3 * double(std::max(X, Y))));
            } else {
                best_seq = std::min(best_seq, s / (n * 1e-3 * double(X + Y)));
            }
        }
    }
    state.counters["overlapped_over_max"] = best_over;
    state.counters["sequential_over_sum"] = best_seq;
}

TensorStorage entry(const std::string & name, std::vector<int64_t> ne) {
    TensorStorage s;
    s.name   = name;
    s.type   = DADE_TYPE_F32;
    s.n_dims = int32_t(ne.size());
    for (size_t i = 0; i < ne.size(); ++i) {
        s.ne[i] = ne[i];
    }
    return s;
}

// Latent frames of 4 x 4 decode to frames of 64 x 64: a chunk's frames
// (1.4 MB) then outweigh the runner's and the graph's own bookkeeping
// (about 0.2 MB whatever the frame size), which at 1 x 1 latents (86 KB
// chunks) was most of what the figure measured.
constexpr int64_t kLatentSide = 4;

void BM_ChunkedDecodeHostMemory(benchmark::State & state) {
    dv_set_log_callback(
        [](dv_log_level_t level, const char * text, void *) {
            if (level >= DV_LOG_WARN) {
                fputs(text, stderr);
            }
        },
        nullptr);
    const std::string p = "first_stage_model.decoder.";
    TensorStorageMap  shapes;
    for (TensorStorage s : { entry(p + "x_embedder.bias", { 128 }), entry(p + "register_tokens", { 128, 4 }),
                             entry(p + "transformer_blocks.0.attn.to_qkv.weight", { 128, 384 }),
                             entry(p + "transformer_blocks.1.attn.to_qkv.weight", { 128, 384 }),
                             entry(p + "transformer_blocks.0.ff.w2.weight", { 128, 128 }) }) {
        shapes[s.name] = s;
    }
    dade_backend_t backend = dv_backend_cpu_init();
    dv_backend_cpu_set_n_threads(backend, 4);
    double best = 1e9;
    {
        auto                    manager = std::make_shared<dv_test::RecordingResidencyManager>();
        MiniMaxH3VideoVAERunner vae(backend, shapes, "first_stage_model", manager, true);
        manager->register_context(vae.params_ctx);
        std::map<std::string, dade_tensor *> tensors;
        vae.get_param_tensors(tensors);
        dade_backend_buffer_t weights = dade_backend_alloc_ctx_tensors(vae.params_ctx, backend);
        std::mt19937          rng(7);
        for (auto & [name, t] : tensors) {
            bench_cpu::fill_scaled(t, rng, name.find("norm") != std::string::npos ? 1.0f : 0.05f);
        }
        dv::Tensor<float> z({ kLatentSide, kLatentSide, 24, 24, 1 });
        for (int64_t i = 0; i < z.numel(); ++i) {
            z[i] = float((i * 37) % 101) / 50.0f - 1.0f;
        }
        const double frame_bytes  = double(16 * kLatentSide) * double(16 * kLatentSide) * 3 * sizeof(float);
        const double chunk_bytes  = 28.0 * frame_bytes;
        const double output_bytes = double(MiniMaxH3VideoVAERunner::frame_cap(24)) * frame_bytes;
        dv_tiling_params_t tiling{};
        // The tests' residency manager records every call it gets, a few
        // hundred bytes per graph; the sink drops those records so that
        // they do not count as the decode's memory. It collects the frames
        // into one preallocated video, as the runner's decode does.
        auto forget = [&] {
            manager->log.clear();
            manager->log.shrink_to_fit();
            manager->fit_requests.clear();
            manager->fit_requests.shrink_to_fit();
            manager->ensure_requests.clear();
            manager->ensure_requests.shrink_to_fit();
            manager->eviction_orders.clear();
            manager->eviction_orders.shrink_to_fit();
            manager->protected_lists.clear();
            manager->protected_lists.shrink_to_fit();
        };
        for (auto _ : state) {
            forget();
            const int64_t     start = g_live.load();
            dv::Tensor<float> video;
            g_peak.store(start);
            const bool ok = vae.decode_frames(
                4, z, tiling,
                [&](const dv::Tensor<float> & piece, int64_t first, int64_t total) {
                    forget();
                    const std::vector<int64_t> & s = piece.shape();
                    if (video.empty()) {
                        video = dv::Tensor<float>({ s[0], s[1], total, s[3], s[4] });
                    }
                    dv::ops::slice_assign(&video, 2, first, first + s[2], piece);
                    return true;
                },
                false, false, false);
            if (!ok) {
                abort();
            }
            best = std::min(best, double(g_peak.load() - start) / (1.5 * chunk_bytes + output_bytes));
        }
        // the base's spatially tiled decode of one chunk alone, for scale
        const dv::Tensor<float> chunk = dv::ops::slice(z, 2, 0, 7);
        double                  alone = 1e9;
        for (int i = 0; i < 3; ++i) {
            vae.runner_end();  // from released compute resources, as each decode starts
            const int64_t start = g_live.load();
            g_peak.store(start);
            vae.VAE::decode(4, chunk, vae.resolve_tiling_params(tiling), true, false, false, false, false);
            alone = std::min(alone, double(g_peak.load() - start) / chunk_bytes);
        }
        state.counters["one_chunk_decode_over_chunk"] = alone;
        vae.runner_end();
        dade_backend_buffer_free(weights);
    }
    dade_backend_free(backend);
    state.counters["peak_over_bound"] = best;
}

BENCHMARK(BM_WalkOverlap)->Args({ 20, 20 })->Args({ 30, 10 })->Args({ 10, 30 })->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ChunkedDecodeHostMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

RUNTIME_BENCHMARK_MAIN();
