// Host cost of one sampling pass of the engine: 20 Euler steps with
// classifier-free guidance (a negative condition, txt_cfg 5) and a denoise
// mask over a 128 x 128 x 16 latent, on a runner that returns its input, so
// that the figure is the engine's own per-step work (scalings, model input,
// batching and splitting the two conditions, guidance, the denoised latent,
// the mask blend, the sampler's update).
//
// heap:1 keeps large blocks in the heap (as a worker that has run a pass
// before does), so the figure leaves out the page faults of fresh buffers.
//
// The anchor is memcpy of one latent (1 MiB) between two buffers already in
// memory, timed beside every pass so that both see the same load;
// "per_step_vs_copy" is the host time of one step over it, at most 16 the
// target.
//
// Measured on the 15-core AMD EPYC of the build machine, portable form (the
// engine's, sampler's and guider's loops are x86-64 baseline SSE2; no AVX2 or
// AVX-512 form of them exists; glibc's memcpy runs its AVX-512 form), other
// jobs running (load 7 to 14), medians of five, three runs:
//   threads:1 heap:1   13.8 - 15.7
//   threads:2 heap:1   11.9 - 14.8
//   threads:1 heap:0   18.7 - 24.0
// Before the batch was written straight from the latent, the batched
// conditions built once, the negative half copied into storage kept from
// step to step and the denoised latent joined with its mask blend, the same
// machine gave 25, 29 and 102 (against an anchor timed once after the run).
// What is left per step: the batch of two (one read, two writes), the
// runner's own output (two latents), the negative half (one copy), the
// guider's output (a zeroed tensor, two reads), the denoised latent with its
// mask (four reads, one write) and the Euler update (two reads, one write,
// a division per element).
//
//   bench_dv_engine --benchmark_filter=Pass

#include "core/tensor.h"
#include "pipeline/diffusion_engine.h"

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "dv_bench_util.h"

#include "dade-cpu.h"

#include <string.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

class IdentityRunner : public DiffusionModelRunner {
  public:
    explicit IdentityRunner(dade_backend * backend) : DiffusionModelRunner(backend, "model.diffusion_model", nullptr) {}
    std::string get_desc() override { return "identity"; }
    dv::Tensor<float> compute(int, const DiffusionParams & params) override { return *params.x; }
    void get_param_tensors(std::map<std::string, dade_tensor *> &, const std::string &) override {}
};

void BM_EulerPassCfgMask128x128x16(benchmark::State & state) {
    dade_backend * backend = dade_backend_cpu_init();
    {
        dv_bench::Installed    scope((int) state.range(0));
        dv_bench::RetainedHeap heap(state.range(1) != 0);
        ZeziriZereduvivDADE engine;
        dv_ctx_params_t     p;
        dv_ctx_params_init(&p);
        engine.model_config = std::make_unique<ZeziriZereduvivDADE::ModelConfig>(p);
        engine.version      = VERSION_SD1;
        engine.build_denoiser();
        std::shared_ptr<DiffusionModelRunner> runner = std::make_shared<IdentityRunner>(backend);

        DiffusionCondition cond, uncond;
        cond.c_crossattn   = dv::Tensor<float>({ 768, 77, 1 });
        uncond.c_crossattn = dv::Tensor<float>({ 768, 77, 1 });
        cond.c_crossattn.fill_(0.25f);
        dv_guidance_params_t guidance{};
        guidance.txt_cfg = 5.0f;
        guidance.img_cfg = 5.0f;
        const std::vector<int64_t> shape = { 128, 128, 16, 1 };
        dv::Tensor<float>          init(shape), noise(shape), mask(shape);
        for (int64_t i = 0; i < init.numel(); ++i) {
            init[i]  = (float) (i % 31) * 0.01f;
            noise[i] = (float) (i % 13) * 0.1f - 0.6f;
            mask[i]  = (i / 128) % 2 == 0 ? 1.0f : 0.5f;
        }
        std::vector<float> sigmas;
        for (int i = 0; i <= 20; ++i) {
            sigmas.push_back(14.0f * (1.0f - (float) i / 20.0f));
        }
        // The anchor is timed beside every pass, so that both see the same
        // load of the machine: ten copies of one latent between two buffers
        // already in memory, after two.
        std::vector<char> a((size_t) init.numel() * sizeof(float), 1), b(a.size(), 2);
        double            seconds = 0, copy_seconds = 0;
        int64_t           copies  = 0;
        for (auto _ : state) {
            const auto        t0  = std::chrono::steady_clock::now();
            dv::Tensor<float> out = engine.sample(runner, false, init, noise, cond, uncond, DiffusionCondition(),
                                                  dv::Tensor<float>(), 1.0f, guidance, 0.0f, 0, SAMPLE_METHOD_EULER,
                                                  false, nullptr, sigmas, {}, RefImageParams(), mask,
                                                  dv::Tensor<float>(), 1.0f, 0, 0.0f, nullptr, false,
                                                  dv::Tensor<float>());
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            benchmark::DoNotOptimize(out.data());
            memcpy(b.data(), a.data(), a.size());
            memcpy(a.data(), b.data(), a.size());
            const auto c0 = std::chrono::steady_clock::now();
            for (int rep = 0; rep < 10; ++rep) {
                memcpy(rep % 2 ? a.data() : b.data(), rep % 2 ? b.data() : a.data(), a.size());
                benchmark::ClobberMemory();
            }
            copy_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
            copies += 10;
        }
        const double copy = copy_seconds / (double) copies;
        state.counters["threads"]          = (double) state.range(0);
        state.counters["per_step_vs_copy"] = seconds / (double) state.iterations() / 20.0 / copy;
    }
    dade_backend_free(backend);
}
BENCHMARK(BM_EulerPassCfgMask128x128x16)
    ->Args({ 1, 0 })
    ->Args({ 1, 1 })
    ->Args({ 2, 1 })
    ->ArgNames({ "threads", "heap" })->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

RUNTIME_BENCHMARK_MAIN();
