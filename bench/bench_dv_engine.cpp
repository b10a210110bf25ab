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
// The anchor is memcpy of one latent (1 MiB) measured in the same run;
// "per_step_vs_copy" is the host time of one step over it, at most 16 the
// target.
//
//   bench_dv_engine --benchmark_filter=Pass

#include "core/tensor.h"
#include "pipeline/diffusion_engine.h"

#include <benchmark/benchmark.h>

#include "dv_bench_util.h"

#include "dade-cpu.h"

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
        double seconds = 0;
        for (auto _ : state) {
            const auto        t0  = std::chrono::steady_clock::now();
            dv::Tensor<float> out = engine.sample(runner, false, init, noise, cond, uncond, DiffusionCondition(),
                                                  dv::Tensor<float>(), 1.0f, guidance, 0.0f, 0, SAMPLE_METHOD_EULER,
                                                  false, nullptr, sigmas, {}, RefImageParams(), mask,
                                                  dv::Tensor<float>(), 1.0f, 0, 0.0f, nullptr, false,
                                                  dv::Tensor<float>());
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            benchmark::DoNotOptimize(out.data());
        }
        const double copy = dv_bench::memcpy_mean_seconds((size_t) init.numel() * sizeof(float));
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

BENCHMARK_MAIN();
