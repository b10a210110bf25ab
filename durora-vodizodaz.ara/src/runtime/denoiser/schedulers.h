// Noise schedules: each turns a step count n into the falling noise levels
// (sigmas) a sampling run walks, normally n values and a final 0.
//
// Ten schedules place their steps on the denoiser's discrete time axis
// (0 .. 999) and ask its timestep-to-sigma mapping, or spread them over its
// sigma range; seven follow published reference levels (Align-Your-Steps,
// GITS) or a flow-matching time shift (LTX2, Logit-Normal, Flux2, Flux,
// LLaDA-Image) and need neither. Arithmetic is 32-bit float where a step does
// not say otherwise, so that a schedule equals its definition to the last
// bit; the Beta quantile and the inverse normal work in 64 bits.
//
// Schedules with arguments read them from the request's key=value text;
// an unknown key is passed over silently, a value that does not parse or
// breaks the schedule's rule (NaN and infinity included) is ignored with a
// warning naming the schedule, the key and the value.
#pragma once

#include "pipeline/model_version.h"

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <vector>

// The denoiser's mapping from a timestep on the 0 .. 999 axis to a sigma.
using t_to_sigma_t = std::function<float(float)>;

class SigmaScheduler {
  public:
    virtual ~SigmaScheduler() = default;
    virtual std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) = 0;
};

// Timesteps evenly from 999 to 0.
class DiscreteScheduler : public SigmaScheduler {
  public:
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

// Even steps in sigma^(1/7) (rho = 7) from sigma_max to sigma_min.
class KarrasScheduler : public SigmaScheduler {
  public:
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

// Geometric from sigma_max to sigma_min.
class ExponentialScheduler : public SigmaScheduler {
  public:
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

class SGMUniformScheduler : public SigmaScheduler {
  public:
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

class SimpleScheduler : public SigmaScheduler {
  public:
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

class SmoothStepScheduler : public SigmaScheduler {
  public:
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

class KLOptimalScheduler : public SigmaScheduler {
  public:
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

// Steps of a 50-step grid of stride 20 (999, 979, ... 19).
class LCMScheduler : public SigmaScheduler {
  public:
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

// Timesteps at the quantiles of a Beta(alpha, beta) distribution; repeated
// timesteps are dropped, so the result can be shorter than n + 1.
class BetaScheduler : public SigmaScheduler {
  public:
    double alpha = 0.6;
    double beta  = 0.6;

    // Keys "alpha" and "beta": floats above 0.
    void parse_extra_sample_args(const char * text);
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;

    // The p-quantile of Beta(a, b) by at most max_iter Newton steps from 0.5.
    static double beta_ppf(double p, double a, double b, int max_iter);
    // The regularised incomplete beta function I_x(a, b), as a continued
    // fraction (modified Lentz); no symmetry swap happens inside.
    static double incbeta(double x, double a, double b);
};

// Two arctangent ramps joined at the middle of the sigma range.
class BongTangentScheduler : public SigmaScheduler {
  public:
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
    // count values falling from start to end along one ramp.
    static std::vector<float> get_bong_tangent_sigmas(int count, float slope, float pivot, float start, float end);
};

// Published reference levels of the SD 1.5, SDXL and SVD families, stretched
// to n steps. A version without reference levels gets the discrete schedule.
class AYSScheduler : public SigmaScheduler {
  public:
    ModelVersion version = VERSION_SD1;

    explicit AYSScheduler(ModelVersion v) : version(v) {}
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

// The reference levels for coefficient 1.20, one row per step count from 2
// to 20; other counts stretch the nearest row.
class GITSScheduler : public SigmaScheduler {
  public:
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

// Flow time shifted by a line through (1024 tokens, base_shift) and (4096
// tokens, max_shift), then optionally stretched so that the last non-zero
// value is `terminal`.
class LTX2Scheduler : public SigmaScheduler {
  public:
    int32_t tokens     = 4096;
    float   max_shift  = 2.05f;
    float   base_shift = 0.95f;
    bool    stretch    = true;
    float   terminal   = 0.1f;

    void parse_extra_sample_args(const char * text);
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

// Sigmas at the quantiles of a logit-normal distribution, clamped to the
// bounds of [logsnr_min, logsnr_max].
class LogitNormalScheduler : public SigmaScheduler {
  public:
    float mean             = 0.0f;
    float std              = 1.75f;
    float logsnr_min       = -15.0f;
    float logsnr_max       = 18.0f;
    bool  resolution_aware = true;
    float sigma_upper      = 1.0f;
    float sigma_lower      = 0.0f;

    // Keys "mu" (the mean), "std", "logsnr_min", "logsnr_max" and
    // "resolution_aware" (text may be null), then the mean's shift for the
    // image's token count.
    void parse_extra_sample_args(int image_seq_len, const char * text);
    // Derives sigma_upper and sigma_lower from the two logsnr bounds.
    void set_sigma_bounds();
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;

    // Acklam's rational approximation of the standard normal quantile:
    // -infinity for p <= 0, +infinity for p >= 1.
    static double normal_ppf(double p);
};

// Flux.2's shift: a fit in the token count that moves with the step count
// below 4301 tokens.
class Flux2Scheduler : public SigmaScheduler {
  public:
    int32_t image_seq_len = 0;

    explicit Flux2Scheduler(int32_t seq_len) : image_seq_len(seq_len) {}
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

// Flux's shift: the line through (base_seq_len, base_shift) and
// (max_seq_len, max_shift).
class FluxScheduler : public SigmaScheduler {
  public:
    int32_t image_seq_len  = 0;
    int32_t base_seq_len   = 256;
    int32_t max_seq_len    = 4096;
    float   base_shift     = 0.5f;
    float   max_shift      = 1.15f;
    float   shift_terminal = 0.0f;

    explicit FluxScheduler(int32_t seq_len) : image_seq_len(seq_len) {}
    void parse_extra_sample_args(const char * text);
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

class LLaDAImageScheduler : public SigmaScheduler {
  public:
    bool uniform = false;

    void parse_extra_sample_args(const char * text);
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

// `values` (falling, at least two) stretched to new_len values, linear in the
// logarithm; the ends stay the ends up to rounding.
std::vector<float> log_linear_interpolation(std::vector<float> values, size_t new_len);

// ys at the points new_x on the polyline (xs, ys); both position lists must
// be non-decreasing. Zeros, after an error line, when xs and ys differ in
// size.
std::vector<double> linear_interp(std::vector<float> new_x, std::vector<float> xs, std::vector<float> ys);
