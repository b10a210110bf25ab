// One sampling pass of the engine over host runners: the numbers of whole
// passes against reference/engine_reference.py, batched against separate
// evaluations, cancellation and failures, the loop's option tables, and the
// side-input records each family receives.
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "graph_test_util.h"
#include "recording_residency.h"
#include "vae_test_util.h"

#include "core/log.h"
#include "core/parallel.h"
#include "core/tensor_ops.h"
#include "pipeline/diffusion_engine.h"
#include "runtime/denoiser/random_generators.h"

#include <math.h>

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace test_diffusion_engine_pass {

using dv_test::LogCapture;
using graph_test::CpuBackend;

// Output 0.5 * x + c per batch entry, c the first context value of that
// entry (entries lie along the last dimension of x and of the context).
class GaussRunner : public DiffusionModelRunner {
  public:
    explicit GaussRunner(dade_backend * backend) :
        DiffusionModelRunner(backend, "model.diffusion_model", std::make_shared<dv_test::RecordingResidencyManager>()) {}
    std::string get_desc() override { return "gauss"; }
    void get_param_tensors(std::map<std::string, dade_tensor *> &, const std::string &) override {}

    struct Call {
        int64_t           batch;
        size_t            extra_index;
        dv::Tensor<float> x;
        DiffusionParams   params;  // pointers valid only during the call
        const dv::Tensor<float> * ip_tokens = nullptr;
        float             ip_scale  = 0;
        uint64_t          qwen_slot = 0;
        float             video_shift = 0;
        float             timestep    = 0;  // the first one
        float             context     = 0;  // the first context value
    };
    std::vector<Call>           calls;
    std::function<bool(int)>    fail;      // by call index
    std::function<void(int)>    on_call;

    dv::Tensor<float> compute(int, const DiffusionParams & p) override {
        const int index = (int) calls.size();
        Call      c;
        c.x           = *p.x;
        c.batch       = p.x->shape().back();
        c.extra_index = p.extra.index();
        c.timestep    = p.timesteps != nullptr && !p.timesteps->empty() ? (*p.timesteps)[0] : -1.0f;
        c.context     = p.context != nullptr ? (*p.context)[0] : 0.0f;
        if (auto * u = std::get_if<UNetExtra>(&p.extra)) {
            c.ip_tokens = u->ip_adapter_tokens;
            c.ip_scale  = u->ip_adapter_scale;
        }
        if (auto * q = std::get_if<QwenImage21Extra>(&p.extra)) {
            c.qwen_slot = q->slot;
        }
        if (auto * m = std::get_if<MiniMaxH3Extra>(&p.extra)) {
            c.video_shift = m->video_shift;
        }
        calls.push_back(c);
        if (on_call) {
            on_call(index);
        }
        if (fail && fail(index)) {
            return dv::Tensor<float>();
        }
        dv::Tensor<float> out = *p.x;
        const int64_t     per = out.numel() / c.batch;
        for (int64_t b = 0; b < c.batch; ++b) {
            float cval = 0.0f;
            if (p.context != nullptr) {
                cval = (*p.context)[b * (p.context->numel() / c.batch)];
            }
            for (int64_t i = b * per; i < (b + 1) * per; ++i) {
                out[i] = out[i] * 0.5f + cval;
            }
        }
        return out;
    }
};

struct Pass {
    std::unique_ptr<ZeziriZereduvivDADE> engine;
    std::shared_ptr<GaussRunner>         runner;
    std::shared_ptr<DiffusionModelRunner> base;
    DiffusionCondition                   cond, uncond, img_cond;
    dv_guidance_params_t                 guidance{};
    dv::Tensor<float>                    init, noise, mask;
    std::vector<float>                   sigmas;
    sample_method_t                      method = SAMPLE_METHOD_EULER;
    std::string                          extra;
    dv_cache_params_t                    cache{};
    bool                                 use_cache     = false;
    bool                                 final_preview = false;
    float                                eta           = 1.0f;

    Pass(dade_backend * backend, ModelVersion version, bool with_uncond = true) {
        engine = std::make_unique<ZeziriZereduvivDADE>();
        dv_ctx_params_t p;
        dv_ctx_params_init(&p);
        engine->model_config = std::make_unique<ZeziriZereduvivDADE::ModelConfig>(p);
        engine->version      = version;
        runner               = std::make_shared<GaussRunner>(backend);
        base                 = runner;
        engine->diffusion_model = base;  // the SD 2 family's probe: eps
        EXPECT_TRUE(engine->build_denoiser());
        runner->calls.clear();
        auto rng = std::make_shared<PhiloxRNG>();
        rng->manual_seed(42);
        engine->sampler_rng = rng;
        cond.c_crossattn    = dv::Tensor<float>({ 2, 1, 1 });
        cond.c_crossattn.fill_(0.3f);
        if (with_uncond) {
            uncond.c_crossattn = dv::Tensor<float>({ 2, 1, 1 });
            uncond.c_crossattn.fill_(-0.2f);
        }
        guidance.txt_cfg = 5.0f;
        guidance.img_cfg = 5.0f;
        guidance.slg.layer_start = 0.01f;
        guidance.slg.layer_end   = 0.2f;
        init                     = dv::Tensor<float>({ 8, 8, 4, 1 });
        noise                    = dv::Tensor<float>({ 8, 8, 4, 1 });
        for (int64_t i = 0; i < init.numel(); ++i) {
            init[i]  = 0.01f * (float) (i % 17);
            noise[i] = 0.1f * (float) (i % 7) - 0.3f;
        }
        dv_cache_params_init(&cache);
        const bool flow = engine->is_flow_denoiser();
        for (int i = 0; i <= 10; ++i) {
            sigmas.push_back(flow ? 1.0f - 0.1f * (float) i : 10.0f - (float) i);
        }
    }

    dv::Tensor<float> run() {
        return engine->sample(base, false, init, noise, cond, uncond, img_cond, dv::Tensor<float>(), 1.0f, guidance,
                              eta, 0, method, engine->is_flow_denoiser(), extra.empty() ? nullptr : extra.c_str(),
                              sigmas, {}, RefImageParams(), mask, dv::Tensor<float>(), 1.0f, 0, 0.0f,
                              use_cache ? &cache : nullptr, final_preview, dv::Tensor<float>());
    }
};

::testing::AssertionResult close_to(const dv::Tensor<float> & got, const dv::Tensor<float> & want) {
    if (got.numel() != want.numel()) {
        return ::testing::AssertionFailure() << "count " << got.numel() << " vs " << want.numel();
    }
    for (int64_t i = 0; i < got.numel(); ++i) {
        if (!(fabsf(got[i] - want[i]) <= 1e-5f * std::max(1.0f, fabsf(want[i])))) {
            return ::testing::AssertionFailure() << "element " << i << ": " << got[i] << " vs " << want[i];
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(DiffusionEnginePass, GuidedMaskedPassesEqualTheReference) {
    CpuBackend cpu;
    const auto cases = dv_test::reference_cases("engine_reference.py", "pass");
    ASSERT_EQ(cases.size(), 3u);
    const std::vector<float> eps_sigmas  = { 14.6f, 9.7f, 6.5f, 4.3f, 2.8f, 1.8f, 1.1f, 0.6f, 0.3f, 0.1f, 0.0f };
    const std::vector<float> flow_sigmas = { 1.0f, 0.95f, 0.88f, 0.8f, 0.7f, 0.58f, 0.45f, 0.32f, 0.2f, 0.09f, 0.0f };
    for (const dv_test::RefCase & c : cases) {
        const bool flow = c.words[0] == "flow";
        Pass       p(cpu, flow ? VERSION_SD3 : VERSION_SD1);
        p.method = c.kind == "euler_a" ? SAMPLE_METHOD_EULER_A : SAMPLE_METHOD_EULER;
        p.init   = c.tensor("init");
        p.noise  = c.tensor("noise");
        p.mask   = c.tensor("mask");
        p.sigmas = flow ? flow_sigmas : eps_sigmas;
        dv::Tensor<float> out = p.run();
        ASSERT_FALSE(out.empty()) << c.kind;
        EXPECT_TRUE(close_to(out, c.tensor("out"))) << c.kind << " " << c.words[0];
        // SD 1.x evaluates both conditions in one batch of two
        EXPECT_EQ(p.runner->calls.size(), flow ? 20u : 10u);
    }
}

// The Euler pass with guidance and a mask, one plain loop per operation in
// the order of the rules (each product, sum and quotient rounded on its
// own), over the denoiser's scalings and noise scaling: the engine's fused
// and batched forms must give the same bits.
dv::Tensor<float> euler_guided_masked_loop(const Pass & p) {
    const Denoiser & den = *p.engine->denoiser;
    dv::Tensor<float> x0 = den.process_latent_in(p.init);
    if (x0.empty()) {
        x0 = p.init;
    }
    dv::Tensor<float> x   = den.noise_scaling(p.sigmas[0], p.noise, x0);
    const int64_t     n   = x.numel();
    const float       pos = p.cond.c_crossattn[0], neg = p.uncond.c_crossattn[0];
    const float       g   = p.guidance.txt_cfg;
    for (size_t k = 0; k + 1 < p.sigmas.size(); ++k) {
        const float              sigma = p.sigmas[k], next = p.sigmas[k + 1];
        const std::vector<float> s     = den.get_scalings(sigma);
        for (int64_t i = 0; i < n; ++i) {
            const float x_in = x[i] * s[2];
            const float c    = x_in * 0.5f + pos;  // the runner, per condition
            const float u    = x_in * 0.5f + neg;
            const float t    = (c - u) * g;
            const float o    = u + t;
            const float a    = o * s[1];
            const float b    = x[i] * s[0];
            const float d    = a + b;
            const float kept = d * p.mask[i];
            const float orig = x0[i] * (1.0f - p.mask[i]);
            const float dm   = kept + orig;
            x[i]             = x[i] + ((x[i] - dm) / sigma) * (next - sigma);
        }
    }
    return den.process_latent_out(std::move(x));
}

TEST(DiffusionEnginePass, GuidedMaskedEulerEqualsAPlainLoopBitForBit) {
    CpuBackend cpu;
    for (bool batch : { true, false }) {
        for (int64_t side : { 8, 96 }) {  // one piece, and several for two threads
            Pass p(cpu, VERSION_SD1);
            p.engine->model_config->batch_cond_uncond = batch;
            p.init  = dv::Tensor<float>({ side, side, 4, 1 });
            p.noise = dv::Tensor<float>({ side, side, 4, 1 });
            p.mask  = dv::Tensor<float>({ side, side, 4, 1 });
            for (int64_t i = 0; i < p.init.numel(); ++i) {
                p.init[i]  = 0.01f * (float) (i % 17);
                p.noise[i] = 0.1f * (float) (i % 7) - 0.3f;
                p.mask[i]  = i % 3 == 0 ? 0.25f : i % 5 == 0 ? 0.0f : 1.0f;
            }
            dv::ParallelExecutor two(2);
            dv::ParallelExecutor * saved  = dv::parallel_detail::executor;
            dv::parallel_detail::executor = &two;
            const dv::Tensor<float> out   = p.run();
            dv::parallel_detail::executor = saved;
            EXPECT_TRUE(dv_test::same_tensor(out, euler_guided_masked_loop(p))) << batch << " " << side;
            EXPECT_EQ(p.runner->calls.size(), batch ? 10u : 20u);
        }
    }
}

TEST(DiffusionEnginePass, BatchedEvaluationEqualsTwoSingleOnes) {
    CpuBackend cpu;
    Pass       batched(cpu, VERSION_SD1);
    Pass       single(cpu, VERSION_SD1);
    single.engine->model_config->batch_cond_uncond = false;
    const dv::Tensor<float> a = batched.run();
    const dv::Tensor<float> b = single.run();
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(dv_test::same_tensor(a, b));
    ASSERT_EQ(batched.runner->calls.size(), 10u);
    EXPECT_EQ(batched.runner->calls[0].batch, 2);
    EXPECT_EQ(batched.runner->calls[0].ip_tokens, nullptr);
    ASSERT_EQ(single.runner->calls.size(), 20u);

    // adapter tokens differ per condition: no batch, each kind its tokens
    Pass ip(cpu, VERSION_SD1);
    ip.engine->ip_adapter_cond_tokens   = dv::Tensor<float>({ 4, 2 });
    ip.engine->ip_adapter_uncond_tokens = dv::Tensor<float>({ 4, 2 });
    ip.engine->ip_adapter_scale         = 0.7f;
    ASSERT_FALSE(ip.run().empty());
    ASSERT_EQ(ip.runner->calls.size(), 20u);
    EXPECT_EQ(ip.runner->calls[0].batch, 1);
    EXPECT_EQ(ip.runner->calls[0].ip_tokens, &ip.engine->ip_adapter_cond_tokens);
    EXPECT_EQ(ip.runner->calls[1].ip_tokens, &ip.engine->ip_adapter_uncond_tokens);
    EXPECT_EQ(ip.runner->calls[0].ip_scale, 0.7f);
    EXPECT_EQ(ip.runner->calls[0].extra_index, 1u);

    // an edit model's image-only evaluation is a negative one: the
    // unconditional tokens
    Pass edit(cpu, VERSION_SD1_PIX2PIX);
    edit.img_cond.c_crossattn              = dv::Tensor<float>({ 2, 1, 1 });
    edit.guidance.img_cfg                  = 2.0f;
    edit.engine->ip_adapter_cond_tokens    = dv::Tensor<float>({ 4, 2 });
    edit.engine->ip_adapter_uncond_tokens  = dv::Tensor<float>({ 4, 2 });
    ASSERT_FALSE(edit.run().empty());
    ASSERT_EQ(edit.runner->calls.size(), 30u);
    EXPECT_EQ(edit.runner->calls[0].ip_tokens, &edit.engine->ip_adapter_cond_tokens);
    EXPECT_EQ(edit.runner->calls[1].ip_tokens, &edit.engine->ip_adapter_uncond_tokens);
    EXPECT_EQ(edit.runner->calls[2].ip_tokens, &edit.engine->ip_adapter_uncond_tokens);
    // without tokens the scale is 1
    EXPECT_EQ(batched.runner->calls[0].ip_scale, 1.0f);
}

TEST(DiffusionEnginePass, AFailedBatchFallsBackToSeparateEvaluations) {
    CpuBackend cpu;
    Pass       p(cpu, VERSION_SD1);
    p.runner->fail = [&](int i) { return p.runner->calls[(size_t) i].batch == 2; };
    Pass single(cpu, VERSION_SD1);
    single.engine->model_config->batch_cond_uncond = false;
    LogCapture log;
    const dv::Tensor<float> out = p.run();
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(dv_test::same_tensor(out, single.run()));
    EXPECT_EQ(log.count(DV_LOG_ERROR, "batched diffusion model compute failed"), 10u);
    EXPECT_EQ(p.runner->calls.size(), 30u);
}

struct ProgressLog {
    std::vector<int> steps;
    static void cb(int step, int, float, void * data) { static_cast<ProgressLog *>(data)->steps.push_back(step); }
};

TEST(DiffusionEnginePass, CancelFromAnotherThreadDuringStepThree) {
    CpuBackend cpu;
    Pass       p(cpu, VERSION_SD3, false);
    p.sigmas.clear();
    for (int i = 0; i <= 20; ++i) {
        p.sigmas.push_back(1.0f - 0.05f * (float) i);
    }
    p.runner->on_call = [&](int i) {
        if (i == 2) {  // step 3
            std::thread t([&] { p.engine->set_cancel_flag(DV_CANCEL_ALL); });
            t.join();
        }
    };
    ProgressLog progress;
    dv_set_progress_callback(&ProgressLog::cb, &progress);
    LogCapture log;
    const dv::Tensor<float> out = p.run();
    dv_set_progress_callback(nullptr, nullptr);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(p.runner->calls.size(), 3u);
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "cancelling generation"), 1u);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "Diffusion model sampling failed"), 1u);
    EXPECT_EQ(progress.steps, (std::vector<int>{ 0, 1, 2, 3 }));
}

TEST(DiffusionEnginePass, ARunnerFailureEndsThePass) {
    CpuBackend cpu;
    Pass       p(cpu, VERSION_SD3, false);
    p.runner->fail = [](int i) { return i == 3; };  // step 4
    LogCapture log;
    EXPECT_TRUE(p.run().empty());
    EXPECT_EQ(p.runner->calls.size(), 4u);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "diffusion model compute failed"), 1u);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "Diffusion model sampling failed"), 1u);
}

TEST(DiffusionEnginePass, GuidanceSchedules) {
    CpuBackend cpu;
    struct Case {
        const char *             text;
        std::vector<std::string> warnings;
        std::vector<std::string> infos;
        const char *             debug;
    };
    const Case cases[] = {
        { "guidance_schedule=5x2+3x2", {}, { "padding guidance_schedule with cfg_scale" },
          "using guidance schedule: [5.000000, 5.000000, 3.000000, 3.000000, 7.000000, 7.000000, 7.000000, "
          "7.000000, 7.000000, 7.000000]" },
        { "guidance_schedule=4x12",
          { "guidance_schedule length (12) is greater than number of steps (10)",
            "truncating guidance_schedule to match step count" },
          {},
          "using guidance schedule: [4.000000, 4.000000, 4.000000, 4.000000, 4.000000, 4.000000, 4.000000, "
          "4.000000, 4.000000, 4.000000]" },
        { "guidance_schedule=2x11",
          { "guidance_schedule length (11) is greater than number of steps (10)",
            "truncating guidance_schedule to match step count" },
          {}, nullptr },
    };
    for (const Case & c : cases) {
        Pass p(cpu, VERSION_SD3);
        p.guidance.txt_cfg = 7.0f;
        p.extra            = c.text;
        LogCapture log;
        ASSERT_FALSE(p.run().empty());
        EXPECT_EQ(log.at(DV_LOG_WARN), c.warnings) << c.text;
        std::vector<std::string> infos;
        for (const std::string & s : log.at(DV_LOG_INFO)) {
            if (s.rfind("running in", 0) != 0) {
                infos.push_back(s);
            }
        }
        EXPECT_EQ(infos, c.infos) << c.text;
        if (c.debug != nullptr) {
            EXPECT_EQ(log.count(DV_LOG_DEBUG, c.debug), 1u) << c.text;
        }
    }
    // the schedule reaches the guider: 1 at a step skips the negative pass
    Pass p(cpu, VERSION_SD3);
    p.extra = "guidance_schedule=1x3+5x7";
    ASSERT_FALSE(p.run().empty());
    EXPECT_EQ(p.runner->calls.size(), 3u + 14u);
}

TEST(DiffusionEnginePass, SkippedEvaluationsAndIncompatibleOptions) {
    CpuBackend cpu;
    {
        Pass p(cpu, VERSION_SD3);
        p.guidance.txt_cfg = 1.0f;
        ASSERT_FALSE(p.run().empty());
        EXPECT_EQ(p.runner->calls.size(), 10u);  // no negative pass
    }
    {
        // an edit model: txt_cfg = img_cfg skips the negative pass
        Pass p(cpu, VERSION_SD3);
        p.img_cond.c_crossattn = dv::Tensor<float>({ 2, 1, 1 });
        p.guidance.txt_cfg = p.guidance.img_cfg = 4.0f;
        ASSERT_FALSE(p.run().empty());
        EXPECT_EQ(p.runner->calls.size(), 20u);
        // img_cfg 1 skips the image pass instead
        Pass q(cpu, VERSION_SD3);
        q.img_cond.c_crossattn = dv::Tensor<float>({ 2, 1, 1 });
        q.guidance.img_cfg     = 1.0f;
        ASSERT_FALSE(q.run().empty());
        EXPECT_EQ(q.runner->calls.size(), 20u);
    }
    {
        Pass                 p(cpu, VERSION_SDXL);
        std::vector<int32_t> layers = { 7, 8 };
        p.guidance.slg.layers       = layers.data();
        p.guidance.slg.layer_count  = 2;
        p.guidance.slg.scale        = 2.5f;
        LogCapture log;
        ASSERT_FALSE(p.run().empty());
        EXPECT_EQ(log.count(DV_LOG_WARN, "SLG is incompatible with this model type"), 1u);
        EXPECT_EQ(p.runner->calls.size(), 10u);  // batched, no skip-layer pass
    }
    {
        Pass                 p(cpu, VERSION_SD3);
        std::vector<int32_t> layers = { 7, 8 };
        p.guidance.slg.layers       = layers.data();
        p.guidance.slg.layer_count  = 2;
        p.guidance.slg.scale        = 2.5f;
        p.guidance.slg.layer_start  = 0.0f;
        p.guidance.slg.layer_end    = 1.0f;
        ASSERT_FALSE(p.run().empty());
        // trunc(0) < step < trunc(11): every step runs a third, skip-layer pass
        EXPECT_EQ(p.runner->calls.size(), 30u);
    }
    {
        Pass p(cpu, VERSION_SD3);
        p.method          = SAMPLE_METHOD_EULER_CFG_PP;
        p.use_cache       = true;
        p.cache.mode      = 6;
        LogCapture log;
        // the CFG++ methods themselves are not in the sampling layer yet:
        // only the set-up's refusal of the forecaster is seen here
        (void) p.run();
        EXPECT_EQ(log.count(DV_LOG_WARN, "Spectrum cache requested but not supported for CFG++ samplers"), 1u);
    }
}

void count_preview(int, int, dv_image_t *, bool, void *) {}

TEST(DiffusionEnginePass, PreviewIntervalsReachTheSeam) {
    CpuBackend cpu;
    struct Case {
        int              interval;
        bool             final_preview;
        sample_method_t  method;
        std::vector<int> steps;
    };
    const Case cases[] = {
        { 0, true, SAMPLE_METHOD_EULER, { 10 } },
        { 0, false, SAMPLE_METHOD_EULER, {} },
        { -3, false, SAMPLE_METHOD_EULER, { 3 } },
        { 2, false, SAMPLE_METHOD_EULER, { 2, 4, 6, 8, 10 } },
        // a two-evaluation method: first evaluations -2, -4 ... too; the
        // last step, ending at 0, has only its first evaluation
        { 2, false, SAMPLE_METHOD_HEUN, { -2, 2, -4, 4, -6, 6, -8, 8, -10 } },
    };
    for (const Case & c : cases) {
        Pass p(cpu, VERSION_SD3, false);
        p.method        = c.method;
        p.final_preview = c.final_preview;
        dv_set_preview_callback(&count_preview, PREVIEW_PROJ, c.interval, true, false, nullptr);
        LogCapture log;
        ASSERT_FALSE(p.run().empty());
        dv_set_preview_callback(nullptr, PREVIEW_NONE, 1, false, false, nullptr);
        std::vector<int> steps;
        for (const auto & call : p.engine->preview_calls) {
            EXPECT_FALSE(call.noisy);
            steps.push_back(call.step);
        }
        EXPECT_EQ(steps, c.steps) << c.interval;
        // a 4-channel latent of SD3.x has no projection: one line per preview
        EXPECT_EQ(log.count(DV_LOG_WARN, "No latent to RGB projection known for this model"), c.steps.size());
    }
}

void tally_preview(int, int, dv_image_t *, bool, void * data) {
    ++*(int *) data;
}

// Whatever a preview does (nothing with previews off, pictures, a failed
// allocation, a failed decode), the pass returns the same latent.
TEST(DiffusionEnginePass, PreviewsNeverChangeTheResult) {
    CpuBackend        cpu;
    Pass              plain(cpu, VERSION_SD1, false);
    const dv::Tensor<float> want = plain.run();
    ASSERT_FALSE(want.empty());
    struct Case {
        preview_t    mode;
        bool         fail_alloc, fail_decode;
        int          callbacks;
        dv_log_level_t level;
        const char * line;
    };
    const Case cases[] = {
        { PREVIEW_NONE, false, false, 0, DV_LOG_WARN, nullptr },
        { PREVIEW_PROJ, false, false, 2, DV_LOG_WARN, nullptr },
        { PREVIEW_PROJ, true, false, 0, DV_LOG_WARN, "preview skipped at step 5: cannot allocate 192 bytes of pixels" },
        { PREVIEW_VAE, false, true, 1, DV_LOG_ERROR, "preview decode failed at step 5" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(dv_preview_name(c.mode));
        Pass p(cpu, VERSION_SD1, false);
        auto vae                = std::make_shared<dv_test::RecordingVAE>(VERSION_SD1, cpu.backend);
        vae->empty_at           = c.fail_decode ? 1 : 0;
        p.engine->first_stage_model = vae;
        if (c.fail_alloc) {
            p.engine->preview_alloc = [](size_t) -> void * { return nullptr; };
        }
        int calls = 0;
        dv_set_preview_callback(&tally_preview, c.mode, 5, true, false, &calls);
        LogCapture log;
        const dv::Tensor<float> got = p.run();
        dv_set_preview_callback(nullptr, PREVIEW_NONE, 1, false, false, nullptr);
        EXPECT_TRUE(dv_test::same_tensor(got, want));
        EXPECT_EQ(calls, c.callbacks);
        EXPECT_EQ(p.engine->preview_calls.size(), 2u);  // the loop's points are the same
        if (c.line != nullptr) {
            EXPECT_EQ(log.count(c.level, c.line), 1u);
        }
    }
}

TEST(DiffusionEnginePass, HiDreamScalesTheNoiseByEta) {
    CpuBackend cpu;
    Pass       p(cpu, VERSION_HIDREAM_O1, false);
    p.eta = 0.5f;
    p.init.fill_(0.0f);
    ASSERT_FALSE(p.run().empty());
    ASSERT_FALSE(p.runner->calls.empty());
    // sigma 1: the first model input is the (halved) noise itself
    const dv::Tensor<float> & x = p.runner->calls[0].x;
    for (int64_t i = 0; i < x.numel(); ++i) {
        ASSERT_EQ(x[i], p.noise[i] * 0.5f) << i;
    }
    EXPECT_EQ(p.runner->calls[0].extra_index, 8u);
}

TEST(DiffusionEnginePass, FamilyRecordsOfEachEvaluation) {
    CpuBackend cpu;
    {
        Pass p(cpu, VERSION_MINIMAX_H3, false);
        p.init  = dv::Tensor<float>({ 4, 4, 1, 24 });
        p.noise = dv::Tensor<float>({ 4, 4, 1, 24 });
        ASSERT_FALSE(p.run().empty());
        ASSERT_FALSE(p.runner->calls.empty());
        EXPECT_EQ(p.runner->calls[0].extra_index, 10u);
        EXPECT_EQ(p.runner->calls[0].video_shift, 12.0f);  // no shift applied: +inf
    }
    {
        Pass p(cpu, VERSION_QWEN_IMAGE_2_1);
        ASSERT_FALSE(p.run().empty());
        ASSERT_EQ(p.runner->calls.size(), 20u);
        for (size_t i = 0; i < p.runner->calls.size(); ++i) {
            EXPECT_EQ(p.runner->calls[i].extra_index, 6u);
            EXPECT_EQ(p.runner->calls[i].qwen_slot, i % 2 == 0 ? 1u : 2u) << i;
        }
    }
    // every version's evaluations carry its own alternative (written from
    // the record table: versions not listed there carry none)
    auto want_index = [](int v) -> size_t {
        if (v <= 13) return 1;
        switch (v) {
            case 15: case 56: return 2;
            case 16: case 17: case 18: case 19: case 20: case 31: case 32: case 38: case 42: case 45: return 3;
            case 55: return 4;
            case 30: return 5;
            case 28: return 6;
            case 21: case 22: case 23: case 24: return 7;
            case 35: return 8;
            case 33: return 9;
            case 34: return 10;
            case 41: return 11;
            case 48: return 12;
            case 29: return 13;
            case 49: return 14;
            case 52: return 15;
            default: return 0;
        }
    };
    for (int v = 0; v < VERSION_COUNT; ++v) {
        Pass p(cpu, (ModelVersion) v);
        const int64_t ch = p.engine->get_latent_channel();
        p.init  = dv::Tensor<float>({ 4, 4, ch, 1 });
        p.noise = dv::Tensor<float>({ 4, 4, ch, 1 });
        p.sigmas.resize(3);
        p.sigmas.back() = 0.0f;
        if (v == VERSION_SEFI_IMAGE) {
            // its dual schedule comes from the denoiser's own tables
            p.sigmas = p.engine->denoiser->get_sigmas(2, 16, SCHEDULER_DISCRETE, (ModelVersion) v, nullptr);
        }
        ASSERT_FALSE(p.run().empty()) << model_version_to_str[v];
        ASSERT_FALSE(p.runner->calls.empty()) << model_version_to_str[v];
        for (const auto & call : p.runner->calls) {
            EXPECT_EQ(call.extra_index, want_index(v)) << model_version_to_str[v];
        }
    }
}

} // namespace test_diffusion_engine_pass

namespace test_diffusion_engine_pass {

// Counts its hooks; from step `substitute_from` on it replaces the
// positive condition by its own.
class CountingExtension : public GenerationExtension {
  public:
    bool is_enabled() const override { return true; }
    const DiffusionCondition & before_condition(int step, const DiffusionCondition & cond) override {
        return substitute_from > 0 && step >= substitute_from ? own : cond;
    }
    void before_diffusion(DiffusionParams & params, int) override {
        ++hooks;
        contexts.push_back(params.context != nullptr ? (*params.context)[0] : 0.0f);
    }
    int                substitute_from = 0;
    DiffusionCondition own;
    int                hooks = 0;
    std::vector<float> contexts;
};

TEST(DiffusionEnginePass, AStepCacheHitRunsNoHook) {
    CpuBackend cpu;
    Pass       p(cpu, VERSION_SD3, false);
    auto       ext = std::make_shared<CountingExtension>();
    p.engine->generation_extensions.push_back(ext);
    p.use_cache           = true;
    p.cache.mode          = 1;  // EasyCache
    p.cache.reuse_threshold = 100.0f;
    p.cache.start_percent = 0.0f;
    p.cache.end_percent   = 1.0f;
    ASSERT_FALSE(p.run().empty());
    const int computed = (int) p.runner->calls.size();
    EXPECT_LT(computed, 10);  // some steps came from the cache
    EXPECT_EQ(ext->hooks, computed);
}

// A negative or image-only evaluation skipped at a step drops its step-cache
// entry: at the next step that reuses outputs, that condition is computed
// again rather than handed its output of two steps before.
TEST(DiffusionEnginePass, ASkippedEvaluationDropsItsCacheEntry) {
    CpuBackend cpu;
    struct Case {
        const char *       name;
        const char *       schedule;  // the cfg of step 3 skips one evaluation
        bool               uncond, img_cond;
        float              img_cfg;
        std::vector<float> both;  // context values of the steps that compute all
        float              skipped;
    };
    const float pos = 0.3f, neg = -0.2f, img = 0.6f;
    const Case  cases[] = {
        { "negative at cfg 1", "guidance_schedule=5x2+1x1+5x7", true, false, 5.0f, { pos, neg }, neg },
        { "negative at cfg = img_cfg", "guidance_schedule=5x2+3x1+5x7", true, true, 3.0f, { pos, neg, img }, neg },
        { "image-only at cfg 1", "guidance_schedule=5x2+1x1+5x7", false, true, 5.0f, { pos, img }, img },
    };
    for (const Case & c : cases) {
        Pass p(cpu, VERSION_SD3, c.uncond);
        p.extra = c.schedule;
        if (c.img_cond) {
            p.img_cond.c_crossattn = dv::Tensor<float>({ 2, 1, 1 });
            p.img_cond.c_crossattn.fill_(img);
        }
        p.guidance.img_cfg      = c.img_cfg;
        p.use_cache             = true;
        p.cache.mode            = 1;  // EasyCache: reuses outputs from step 3 on
        p.cache.reuse_threshold = 100.0f;
        p.cache.start_percent   = 0.0f;
        p.cache.end_percent     = 1.0f;
        ASSERT_FALSE(p.run().empty()) << c.name;
        // the conditions evaluated at each step, told apart by timestep
        std::map<int, std::vector<float>> by_step;
        for (const auto & call : p.runner->calls) {
            int step = 0;
            for (int k = 1; k < (int) p.sigmas.size(); ++k) {
                if (call.timestep == p.engine->prepare_sample_timesteps(p.sigmas[(size_t) k - 1], 0)[0]) {
                    step = k;
                }
            }
            by_step[step].push_back(call.context);
        }
        // steps 1 and 2 compute everything, step 3 nothing (the skipped
        // evaluation is not run, the others come from the cache), step 4
        // the skipped condition alone, whose entry step 3 dropped
        const std::map<int, std::vector<float>> want = { { 1, c.both }, { 2, c.both }, { 4, { c.skipped } } };
        EXPECT_EQ(by_step, want) << c.name;
    }
}

TEST(DiffusionEnginePass, ASubstituteConditionReplacesThePositiveOne) {
    CpuBackend cpu;
    Pass       p(cpu, VERSION_SD3);
    auto       ext         = std::make_shared<CountingExtension>();
    ext->substitute_from   = 4;
    ext->own.c_crossattn   = dv::Tensor<float>({ 2, 1, 1 });
    ext->own.c_crossattn.fill_(0.9f);
    p.engine->generation_extensions.push_back(ext);
    ASSERT_FALSE(p.run().empty());
    ASSERT_EQ(ext->contexts.size(), 20u);
    EXPECT_EQ(ext->contexts[4], 0.3f);   // step 3 positive
    EXPECT_EQ(ext->contexts[5], -0.2f);  // step 3 negative
    EXPECT_EQ(ext->contexts[6], 0.9f);   // step 4: the substitute
    EXPECT_EQ(ext->contexts[7], -0.2f);
}

} // namespace test_diffusion_engine_pass
