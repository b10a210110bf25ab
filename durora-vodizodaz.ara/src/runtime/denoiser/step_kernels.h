// The fused element loops of the exponential integrators' steps, in a
// portable form and in AVX2 and AVX-512 forms picked at run time.
//
// Each kernel runs one step's whole update over the elements [lo, hi) of
// its tensors, so a step reads each input and writes the latent once. The
// update of an element is written once, in step_formulas.h, as the method's
// single-precision operations in their order; every form evaluates that
// same text on one, eight or sixteen lanes without contraction, so the
// forms store identical bits and the thread count changes none either.
// A null noise pointer means the step adds no noise, a null previous
// prediction that it takes no multistep correction.
#pragma once

#include <stdint.h>

namespace step_kernels {

// x <- ratio * x + up * eps, the ancestral noise of RES steps (ratio 1
// outside the flow form)
struct Noise {
    const float * eps   = nullptr;
    float         ratio = 1.0f;
    float         up    = 0.0f;
};

struct Kernels {
    // out = x + (d - x) * w: RES 2S's midpoint latent
    void (*toward)(float * out, const float * x, const float * d, float w, int64_t lo, int64_t hi);
    // x <- x + ((d - x) * b1 + (d2 - x) * b2) * h, then the noise: the
    // second stage of RES 2S
    void (*res_2s)(float * x, const float * d, const float * d2, float b1, float b2, float h, Noise noise, int64_t lo,
                   int64_t hi);
    // x <- x + ((x - d) / sigma) * delta, then the noise: RES multistep's
    // first-order move
    void (*euler_noise)(float * x, const float * d, float sigma, float delta, Noise noise, int64_t lo, int64_t hi);
    // x <- decay * x + h * (b1 * d + b2 * d_prev), then the noise: RES
    // multistep's second-order move
    void (*res_multistep)(float * x, const float * d, const float * d_prev, float decay, float h, float b1, float b2,
                          Noise noise, int64_t lo, int64_t hi);
    // x <- a * x + b * d; with d_prev, x <- x + (d - d_prev) * corr; with
    // eps, x <- x + eps * up: a DPM++ 2M SDE step
    void (*dpmpp_2m_sde)(float * x, const float * d, const float * d_prev, const float * eps, float a, float b,
                         float corr, float up, int64_t lo, int64_t hi);
};

enum class Form { portable = 0, avx2 = 1, avx512 = 2 };

// The widest form this processor runs, at most the limit.
Form active_form();
// The kernels of active_form().
const Kernels & active();
// The kernels of one form; a form the processor cannot run gives the
// widest one it can, as active() would under that limit.
const Kernels & of(Form form);
// Holds active_form() to at most `form` (tests and benchmarks set the
// forms against each other); set only while no step runs.
void limit_form(Form form);
// "portable", "avx2" or "avx512".
const char * form_name(Form form);

// The forms as the vector sources define them (null where the build does
// not carry the form).
const Kernels *      avx2_kernels();
const Kernels *      avx512_kernels();
extern const Kernels portable_kernels;

} // namespace step_kernels
