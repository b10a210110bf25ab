// The fused Snake-beta kernel: y = x + sin(x · a)² / b over a row of
// samples with one a and b per row (a channel), read and written once.
//
// sin is computed by the kernel itself, the same way in every form: the
// argument reduced by the nearest whole multiple of π in three exact steps
// (sin² has period π, so no sign is tracked), then its Taylor series to
// the 13th power; an argument past kSnakeReducedBound, where the reduction
// stops being exact, or not finite goes to the C library's sinf. Every step
// is one rounded float operation in a fixed order, so the vector form gives
// the portable form's bytes.
#pragma once

#include "dade.h"

#include <cstdint>
#include <vector>

namespace LTXV {

constexpr float kSnakeReducedBound = 16384.0f;

// The constants every form reads. π as 3.140625 + 9.675025939941406e-4 +
// 1.5099580e-7: the first two parts have 8 and 11 significant bits, so k
// times each is exact for the k below the bound. The series' coefficients
// 1/3! .. 1/13!, each rounded once.
namespace snake {
constexpr float kPiA   = 3.140625f;
constexpr float kPiB   = 9.67502593994140625e-4f;
constexpr float kPiC   = 1.50995799e-7f;
constexpr float kInvPi = 0.318309886183790671538f;
constexpr float kC3 = 1.0f / 6.0f, kC5 = 1.0f / 120.0f, kC7 = 1.0f / 5040.0f, kC9 = 1.0f / 362880.0f,
                kC11 = 1.0f / 39916800.0f, kC13 = 1.0f / 6227020800.0f;
}  // namespace snake

// The portable form, the reference of the others.
void snake_beta_row_portable(const float * x, float * y, int64_t n, float a, float b);
#if defined(__x86_64__) || defined(__i386__)
void snake_beta_row_avx2(const float * x, float * y, int64_t n, float a, float b);
#endif
// The fastest form the machine runs (AVX2 where present).
void snake_beta_row(const float * x, float * y, int64_t n, float a, float b);

// x [T, C, ...] F32 with alpha and beta [C] F32 holding natural logarithms:
// x + sin(x · e^alpha)² / (e^beta + eps), one node (the CPU's custom
// operator) over all threads.
dade_tensor * snake_beta(dade_context * ctx, dade_tensor * x, dade_tensor * alpha, dade_tensor * beta, float eps);

// The resampling filters around the activation have twelve taps. Each of
// their outputs is the chain a convolution through im2col gives an output
// channel of one filter (dade_vec_dot_f32 over rows of twelve): from +0, a
// fused multiply-add per tap in the taps' order.
constexpr int kResampleTaps = 12;

// out[k] = scale · chain over i = 0 .. 11 of src[i][k] · w[i], k in [0, n).
void resample_chain_portable(const float * const * src, const float * w, float scale, float * out, int64_t n);
#if defined(__x86_64__) || defined(__i386__)
void resample_chain_avx2(const float * const * src, const float * w, float scale, float * out, int64_t n);
#endif

// The anti-aliased activation of one channel row x [T], outputs [m0, m1)
// into out[m0 .. m1): replicate-padded by 5, zero-stuffed and filtered up by
// `up` (as the transposed convolution: the filter reversed, the zeros as the
// samples times 0), doubled, kept from 15, activated by a and b,
// replicate-padded by 5 and 6 and low-passed by `down`, every second sample.
// The graph of those steps gives the same bits. scratch holds the span's
// upsampled samples; avx2 picks the vector forms.
void snake_resampled_span(const float * x, int64_t T, int64_t m0, int64_t m1, const float * up, const float * down,
                          float a, float b, float * out, std::vector<float> & scratch, bool avx2);

// x [T, C, 1, 1] F32 through that activation, up and down [12] F32, alpha and
// beta [C] F32 as snake_beta reads them: one node over all threads, spans
// of a channel row apiece, reading x and writing the result once.
dade_tensor * snake_beta_resampled(dade_context * ctx, dade_tensor * x, dade_tensor * up, dade_tensor * down,
                                   dade_tensor * alpha, dade_tensor * beta, float eps);

}  // namespace LTXV
