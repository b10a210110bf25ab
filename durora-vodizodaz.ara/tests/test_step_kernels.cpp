// The exponential integrators' step kernels: every form (portable, AVX2,
// AVX-512) stores, bit for bit, what a plain loop over the method's
// single-precision formula gives, at every length and start (the vector
// forms' masked last part included) and never writes outside its range;
// the form the samplers take follows the limit; and RES multistep, RES 2S
// and DPM++ 2M SDE runs give the same latent under every form and thread
// count.
//
// The reference is the formula written out here, element by element; the
// numpy ports of the methods are compared in test_sampling.cpp.

#include "runtime/denoiser/step_kernels.h"

#include "runtime/denoiser/sampling.h"

#include "dv_test_support.h"
#include "sampling_test_util.h"

#include <gtest/gtest.h>

#include <math.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace test_step_kernels {

using step_kernels::Form;
using step_kernels::Kernels;
using step_kernels::Noise;

namespace {

// Holds the kernels' form limit for a scope and restores the widest after.
struct FormLimit {
    explicit FormLimit(Form f) { step_kernels::limit_form(f); }
    ~FormLimit() { step_kernels::limit_form(Form::avx512); }
};

const Form kForms[] = { Form::portable, Form::avx2, Form::avx512 };

// Ordinary values and the awkward ones: signed zeros, subnormals, values
// whose products overflow, infinities (which make default NaNs; no NaN is
// an input, so every NaN of a result has the one default pattern).
float input_value(int which, int64_t i) {
    static const float kOdd[] = { 0.0f, -0.0f, 1e-40f, -3e-39f, 3e38f, -2.5e38f, INFINITY, -INFINITY };
    if ((i * 7 + which) % 23 == 5) {
        return kOdd[(size_t) (i + which) % 8];
    }
    return sinf(0.37f * (float) i + 1.3f * (float) which) * (1.0f + (float) ((i + which) % 5));
}

// One kernel under test: `run` calls it on the buffers over [lo, hi) (out
// starts as a copy of x; the in-place kernels update it, "toward" writes it
// from x), `element` is the formula for one element.
struct Case {
    const char * name;
    std::function<void(const Kernels &, float *, const float *, const float *, const float *, const float *, int64_t,
                       int64_t)>
                                                             run;
    std::function<float(float x, float d, float p, float e)> element;
};

// coefficients of the cases
constexpr float kW = 0.3125f, kB1 = 0.61f, kB2 = -0.23f, kH = 0.6931f, kRatio = 0.97f, kUp = 0.41f;
constexpr float kSigma = 1.7f, kDelta = -0.45f, kDecay = 0.5f, kA = 0.28f, kB = 0.69f, kCorr = -0.173f;

float noised(float v, float e) { return kRatio * v + kUp * e; }

std::vector<Case> cases() {
    std::vector<Case> c;
    c.push_back({"toward",
                 [](const Kernels & k, float * out, const float * x, const float * d, const float *, const float *,
                    int64_t lo, int64_t hi) { k.toward(out, x, d, kW, lo, hi); },
                 [](float x, float d, float, float) { return x + (d - x) * kW; }});
    for (bool on : { false, true }) {
        c.push_back({on ? "res_2s with noise" : "res_2s",
                     [on](const Kernels & k, float * out, const float *, const float * d, const float * p,
                          const float * e, int64_t lo, int64_t hi) {
                         k.res_2s(out, d, p, kB1, kB2, kH, Noise{on ? e : nullptr, kRatio, kUp}, lo, hi);
                     },
                     [on](float x, float d, float p, float e) {
                         const float v = x + ((d - x) * kB1 + (p - x) * kB2) * kH;
                         return on ? noised(v, e) : v;
                     }});
        c.push_back({on ? "euler with noise" : "euler",
                     [on](const Kernels & k, float * out, const float *, const float * d, const float *,
                          const float * e, int64_t lo, int64_t hi) {
                         k.euler_noise(out, d, kSigma, kDelta, Noise{on ? e : nullptr, kRatio, kUp}, lo, hi);
                     },
                     [on](float x, float d, float, float e) {
                         const float v = x + ((x - d) / kSigma) * kDelta;
                         return on ? noised(v, e) : v;
                     }});
        c.push_back({on ? "res_multistep with noise" : "res_multistep",
                     [on](const Kernels & k, float * out, const float *, const float * d, const float * p,
                          const float * e, int64_t lo, int64_t hi) {
                         k.res_multistep(out, d, p, kDecay, kH, kB1, kB2, Noise{on ? e : nullptr, kRatio, kUp}, lo, hi);
                     },
                     [on](float x, float d, float p, float e) {
                         const float v = kDecay * x + kH * (kB1 * d + kB2 * p);
                         return on ? noised(v, e) : v;
                     }});
    }
    const char * sde_names[] = {"dpmpp_2m_sde", "dpmpp_2m_sde corrected", "dpmpp_2m_sde with noise",
                                "dpmpp_2m_sde corrected with noise"};
    for (int variant = 0; variant < 4; ++variant) {
        const bool correct = (variant & 1) != 0, on = (variant & 2) != 0;
        c.push_back({sde_names[variant],
                     [=](const Kernels & k, float * out, const float *, const float * d, const float * p,
                         const float * e, int64_t lo, int64_t hi) {
                         k.dpmpp_2m_sde(out, d, correct ? p : nullptr, on ? e : nullptr, kA, kB, kCorr, kUp, lo, hi);
                     },
                     [=](float x, float d, float p, float e) {
                         float v = kA * x + kB * d;
                         if (correct) {
                             v = v + (d - p) * kCorr;
                         }
                         return on ? v + e * kUp : v;
                     }});
    }
    return c;
}

} // namespace

TEST(StepKernels, EveryFormStoresTheFormulasBitsAtAnyLengthAndStart) {
    const int64_t     lengths[] = { 1, 2, 7, 8, 9, 15, 16, 17, 23, 31, 32, 33, 47, 100, 1037 };
    const int64_t     starts[]  = { 0, 1, 3, 13 };
    constexpr int64_t kGuard    = 40;
    constexpr float   kFill     = -777.0f;
    for (const Case & c : cases()) {
        for (Form form : kForms) {
            const Kernels & k = step_kernels::of(form);
            for (int64_t n : lengths) {
                for (int64_t lo : starts) {
                    SCOPED_TRACE(std::string(c.name) + " " + step_kernels::form_name(form) + " n " + std::to_string(n) +
                                 " lo " + std::to_string(lo));
                    const int64_t      size = lo + n + kGuard;
                    std::vector<float> x(size), d(size), p(size), e(size);
                    for (int64_t i = 0; i < size; ++i) {
                        x[i] = input_value(0, i);
                        d[i] = input_value(1, i);
                        p[i] = input_value(2, i);
                        e[i] = input_value(3, i);
                    }
                    // "toward" writes a buffer of its own; the rest update x
                    const bool         separate = std::string(c.name) == "toward";
                    std::vector<float> out      = separate ? std::vector<float>(size, kFill) : x;
                    c.run(k, out.data(), x.data(), d.data(), p.data(), e.data(), lo, lo + n);
                    for (int64_t i = 0; i < size; ++i) {
                        const bool  inside = i >= lo && i < lo + n;
                        const float want   = inside ? c.element(x[i], d[i], p[i], e[i]) : (separate ? kFill : x[i]);
                        ASSERT_EQ(dv_test::float_bits(out[i]), dv_test::float_bits(want))
                            << "element " << i << (inside ? "" : " (outside the range)") << ": " << out[i] << " vs "
                            << want;
                    }
                }
            }
        }
    }
}

TEST(StepKernels, TheSamplersFormFollowsTheLimit) {
    {
        FormLimit limit(Form::portable);
        EXPECT_EQ(step_kernels::active_form(), Form::portable);
        EXPECT_EQ(&step_kernels::active(), &step_kernels::portable_kernels);
    }
    {
        FormLimit limit(Form::avx2);
        EXPECT_LE((int) step_kernels::active_form(), (int) Form::avx2);
        EXPECT_EQ(&step_kernels::active(), &step_kernels::of(Form::avx2));
    }
    EXPECT_EQ(&step_kernels::active(), &step_kernels::of(Form::avx512));
#if defined(__x86_64__)
    // every x86-64 build carries the two vector forms; which ones run here
    // is the processor's answer
    EXPECT_NE(step_kernels::avx2_kernels(), nullptr);
    EXPECT_NE(step_kernels::avx512_kernels(), nullptr);
    if (__builtin_cpu_supports("avx512f")) {
        EXPECT_EQ(step_kernels::active_form(), Form::avx512);
        EXPECT_EQ(&step_kernels::of(Form::avx512), step_kernels::avx512_kernels());
    }
#endif
    EXPECT_STREQ(step_kernels::form_name(Form::avx2), "avx2");
}

TEST(StepKernels, SamplersGiveOneLatentUnderEveryFormAndThreadCount) {
    // three grains and an odd remainder: three threads cut the loops at
    // element counts that are no multiple of a vector
    using namespace test_sampling;
    dv::Tensor<float> x({ 3 * 65536 + 21 });
    for (int64_t i = 0; i < x.numel(); ++i) {
        x[i] = 4.0f * sinf(0.0137f * (float) i) + 0.25f * (float) (i % 5);
    }
    struct Run {
        const char *    name;
        sample_method_t method;
        bool            flow;
        float           eta;
    };
    const Run runs[] = {
        { "res_multistep ve", SAMPLE_METHOD_RES_MULTISTEP, false, 0.8f },
        { "res_multistep flow", SAMPLE_METHOD_RES_MULTISTEP, true, 0.8f },
        { "res_2s ve", SAMPLE_METHOD_RES_2S, false, 0.8f },
        { "res_2s flow", SAMPLE_METHOD_RES_2S, true, 0.8f },
        { "res_2s eta 0", SAMPLE_METHOD_RES_2S, false, 0.0f },
        { "dpm++2m_sde", SAMPLE_METHOD_DPMPP2M_SDE, false, 1.0f },
        { "dpm++2m_sde eta 0", SAMPLE_METHOD_DPMPP2M_SDE, false, 0.0f },
        { "dpm++2m_sde_bt", SAMPLE_METHOD_DPMPP2M_SDE_BT, false, 0.6f },
    };
    dv::ParallelExecutor pool(3);
    for (const Run & r : runs) {
        SCOPED_TRACE(r.name);
        const std::vector<float> sigmas = r.flow ? std::vector<float>{0.95f, 0.7f, 0.45f, 0.2f, 0.0f}
                                                 : std::vector<float>{6.0f, 3.0f, 1.5f, 0.7f, 0.2f, 0.0f};
        auto                     run    = [&](Form form, bool threaded) {
            FormLimit limit(form);
            Gaussian  g;
            g.flow = r.flow;
            std::unique_ptr<dv_test::ExecutorScope> scope;
            if (threaded) {
                scope = std::make_unique<dv_test::ExecutorScope>(&pool);
            }
            return sample_k_diffusion(r.method, g.callback(false), x, sigmas, philox(11), r.eta, r.flow, nullptr,
                                                             nullptr);
        };
        const dv::Tensor<float> want = run(Form::portable, false);
        ASSERT_EQ(want.numel(), x.numel());
        for (Form form : kForms) {
            for (bool threaded : { false, true }) {
                EXPECT_TRUE(dv_test::same_tensor(run(form, threaded), want))
                    << step_kernels::form_name(form) << (threaded ? " on three threads" : " inline");
            }
        }
    }
}

} // namespace test_step_kernels
