// Helpers of the audio-video runner tests: a runner loaded from a weights
// file onto the CPU, seeded inputs, an element-wise comparison that names
// the first misfit, the search of the error log for a refusal, and a
// guided engine pass over a classic runner set against the numpy walk of
// the same pass over staged outputs (reference/av_runner_pass_reference.py).
#pragma once

#include "dv_test_support.h"
#include "recording_residency.h"

#include "block_test_util.h"
#include "core/dade_extend_backend.h"
#include "model_loader.h"
#include "pipeline/diffusion_engine.h"
#include "runtime/denoiser/random_generators.h"

#include "dade-backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace av_runner_test {

// A runner made by make(backend, catalogue, manager) from the file at path,
// its parameters (named under prefix) in one CPU weights buffer filled by
// the loader. The runner is ended and freed before its buffer.
template <class R> struct Loaded {
    dade_backend_t                                      cpu     = dv_backend_cpu_init();
    std::shared_ptr<dv_test::RecordingResidencyManager> manager = std::make_shared<dv_test::RecordingResidencyManager>();
    ModelLoader                                         loader;
    std::unique_ptr<R>                                  runner;
    dade_backend_buffer_t                               weights = nullptr;

    template <class Make> Loaded(const std::string & path, const std::string & prefix, Make make) {
        EXPECT_TRUE(loader.init_from_file(path, ""));
        runner = make(cpu, loader.tensor_storage_map, manager);
        manager->register_context(runner->params_ctx);
        std::map<std::string, dade_tensor *> params;
        if constexpr (requires { runner->get_param_tensors(params, prefix); }) {
            runner->get_param_tensors(params, prefix);
        } else if constexpr (requires { runner->block; }) {
            runner->block.get_param_tensors(params, prefix);  // stage runners over one block tree
        } else {
            runner->transformer.get_param_tensors(params, prefix);
        }
        weights = dade_backend_alloc_ctx_tensors(runner->params_ctx, cpu);
        dade_backend_buffer_set_usage(weights, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        EXPECT_TRUE(loader.load_tensors(params, {}, false));
    }
    ~Loaded() {
        runner->runner_end();
        runner.reset();
        dade_backend_buffer_free(weights);
        dade_backend_free(cpu);
    }
    Loaded(const Loaded &)             = delete;
    Loaded & operator=(const Loaded &) = delete;
};

// scale · sin(step · i + 0.3) at flat index i.
inline dv::Tensor<float> wave(std::vector<int64_t> shape, float step, float scale = 1.0f) {
    dv::Tensor<float> t(shape);
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = scale * std::sin(step * float(i) + 0.3f);
    }
    return t;
}

// got[0 .. want's count) against want within tol; a reference of zeros
// alone proves nothing and fails.
inline ::testing::AssertionResult close(const float * got, const dv::Tensor<float> & want, float tol) {
    float worst = 0.0f, largest = 0.0f;
    for (int64_t i = 0; i < want.numel(); ++i) {
        const float d = std::fabs(got[i] - want[i]);
        if (!(d <= tol)) {
            return ::testing::AssertionFailure() << "element " << i << ": " << got[i] << " vs " << want[i];
        }
        worst   = std::max(worst, d);
        largest = std::max(largest, std::fabs(want[i]));
    }
    if (want.numel() > 0 && largest == 0.0f) {
        return ::testing::AssertionFailure() << "the reference holds only zeros";
    }
    return ::testing::AssertionSuccess() << "worst " << worst << " of values up to " << largest;
}

// Whether an error line holds part.
inline bool logged(const dv_test::LogCapture & log, const std::string & part) {
    for (const auto & l : log.lines) {
        if (l.level == DV_LOG_ERROR && l.text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// One evaluation the engine asked of the runner.
struct PassCall {
    dv::Tensor<float> x;
    float             timestep = 0.0f;
    bool              positive = false;
    float             video_shift = 0.0f, audio_shift = 0.0f;  // MiniMax-H3's
};

// The classic runner under the engine, each call recorded.
class RecordingRunner : public DiffusionModelRunner {
  public:
    RecordingRunner(dade_backend * backend, DiffusionModelRunner & inner, const dv::Tensor<float> * positive) :
        DiffusionModelRunner(backend, inner.prefix, std::make_shared<dv_test::RecordingResidencyManager>()),
        inner(inner),
        positive(positive) {}
    std::string get_desc() override { return inner.get_desc(); }
    void get_param_tensors(std::map<std::string, dade_tensor *> & t, const std::string & p) override {
        inner.get_param_tensors(t, p);
    }
    dv::Tensor<float> compute(int n_threads, const DiffusionParams & p) override {
        PassCall c;
        c.x        = *p.x;
        c.timestep = (*p.timesteps)[0];
        c.positive = p.context == positive;
        if (const auto * e = std::get_if<MiniMaxH3Extra>(&p.extra)) {
            c.video_shift = e->video_shift;
            c.audio_shift = e->audio_shift;
        }
        calls.push_back(std::move(c));
        return inner.compute(n_threads, p);
    }

    DiffusionModelRunner &    inner;
    const dv::Tensor<float> * positive;
    std::vector<PassCall>     calls;
};

struct PassSetup {
    ModelVersion                   version = VERSION_LTXAV;
    dv::Tensor<float>              init, noise;
    DiffusionCondition             cond, uncond;
    std::vector<dv::Tensor<float>> ref_latents;
    std::vector<float>             sigmas;
    float                          cfg          = 4.0f;
    int                            audio_length = 0;
    float                          frame_rate   = 24.0f;
};

// The engine's euler pass with guidance over the runner, the calls it made
// and the audio factor of its denoiser's latent in (1 but for MiniMax-H3).
struct PassRun {
    dv::Tensor<float>     out;
    std::vector<PassCall> calls;
    float                 factor = 1.0f;
};

inline PassRun engine_pass(dade_backend * backend, DiffusionModelRunner & classic, PassSetup & s) {
    ZeziriZereduvivDADE engine;
    dv_ctx_params_t     p;
    dv_ctx_params_init(&p);
    engine.model_config = std::make_unique<ZeziriZereduvivDADE::ModelConfig>(p);
    engine.version      = s.version;
    auto recorder       = std::make_shared<RecordingRunner>(backend, classic, &s.cond.c_crossattn);
    std::shared_ptr<DiffusionModelRunner> base = recorder;
    engine.diffusion_model                     = base;
    EXPECT_TRUE(engine.build_denoiser());
    auto rng = std::make_shared<PhiloxRNG>();
    rng->manual_seed(42);
    engine.sampler_rng = rng;
    dv_guidance_params_t guidance{};
    guidance.txt_cfg = s.cfg;
    guidance.img_cfg = s.cfg;
    PassRun run;
    run.out = engine.sample(base, false, s.init, s.noise, s.cond, s.uncond, DiffusionCondition(), dv::Tensor<float>(),
                            1.0f, guidance, 1.0f, 0, SAMPLE_METHOD_EULER, engine.is_flow_denoiser(), nullptr, s.sigmas,
                            s.ref_latents, RefImageParams(), dv::Tensor<float>(), dv::Tensor<float>(), 1.0f,
                            s.audio_length, s.frame_rate, nullptr, false, dv::Tensor<float>());
    run.calls = recorder->calls;
    if (const auto * h3 = dynamic_cast<const H3AVFlowDenoiser *>(engine.denoiser.get())) {
        run.factor = h3->shift / h3->audio_shift;
    }
    return run;
}

// The numpy walk of the pass over staged(call) for each recorded call, in
// the packed layout; empty (after a failure) when the walk drifts from the
// latents the engine fed.
inline dv::Tensor<float> numpy_pass(const PassSetup & s, const PassRun & run, int64_t video_channels,
                                    const std::function<dv::Tensor<float>(const PassCall &)> & staged) {
    const size_t steps = s.sigmas.size() - 1;
    EXPECT_EQ(run.calls.size(), 2 * steps);
    if (run.calls.size() != 2 * steps) {
        return {};
    }
    block_test::TempDir dir;
    auto write = [&](const std::string & name, const void * data, size_t bytes) {
        std::ofstream(dir.path + "/" + name, std::ios::binary).write(static_cast<const char *>(data), std::streamsize(bytes));
    };
    auto floats = [&](const std::string & name, const dv::Tensor<float> & t) {
        write(name, t.data(), size_t(t.numel()) * sizeof(float));
    };
    const std::vector<int64_t> & shape = s.init.shape();
    write("shape.i64", shape.data(), shape.size() * sizeof(int64_t));
    floats("init", s.init);
    floats("noise", s.noise);
    write("sigmas", s.sigmas.data(), s.sigmas.size() * sizeof(float));
    for (size_t k = 0; k < steps; ++k) {
        const PassCall & a = run.calls[2 * k], &b = run.calls[2 * k + 1];
        EXPECT_NE(a.positive, b.positive) << "step " << k;
        const PassCall & pos = a.positive ? a : b;
        const PassCall & neg = a.positive ? b : a;
        floats("x" + std::to_string(k), pos.x);
        floats("positive" + std::to_string(k), staged(pos));
        floats("negative" + std::to_string(k), staged(neg));
    }
    char args[256];
    snprintf(args, sizeof args, "'%s' %zu %.9g %lld %.9g 1e-4", dir.path.c_str(), steps, double(s.cfg),
             (long long) video_channels, double(run.factor));
    const auto cases = dv_test::reference_cases("av_runner_pass_reference.py", args);
    EXPECT_EQ(cases.size(), 1u);
    if (cases.size() != 1 || cases[0].kind != "pass") {
        ADD_FAILURE() << "the numpy walk: " << (cases.empty() ? "nothing" : cases[0].kind + " " + cases[0].words[0]);
        return {};
    }
    return cases[0].tensor("out");
}

} // namespace av_runner_test
