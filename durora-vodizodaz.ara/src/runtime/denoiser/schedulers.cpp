// The seventeen noise schedules and their two interpolation helpers.
//
// Every formula is written in the order its definition gives, in 32-bit
// float unless noted, and this file is compiled without contraction into
// fused multiply-adds: a schedule's values are compared bit for bit with
// their definition. Where the formula has a 0/0 or 0·inf at its first index
// (one step, or a zero sigma range), the value the formula tends to is
// written out instead, so that no NaN reaches a sampler.

#include "runtime/denoiser/schedulers.h"

#include "core/log.h"
#include "core/util.h"

#include <math.h>

#include <algorithm>
#include <string>

namespace {

// Floats a schedule argument may take: a finite number, so that no NaN or
// infinity reaches the sigmas.
bool parse_finite_float(const std::string & text, float & out) {
    // The text is parsed into a local first, so a rejected value leaves out untouched. The
    // argument parsers pass their fields here directly and rely on this to keep the earlier value.
    float v = 0.0f;
    if (!parse_strict_float(text, v) || !std::isfinite(v)) {
        return false;
    }
    out = v;
    return true;
}

// e / (1/t - 1 + e): the flow time t shifted by exponent mu = ln e. For a
// shift too large for a float, e is infinite and the quotient would be
// inf/inf; its limit is 1.
float time_shift(float e, float t) {
    if (std::isinf(e)) {
        return 1.0f;
    }
    // With e = 1 this returns t unchanged, and a larger e pushes t towards 1: e = 3, t = 0.5 gives
    // 3 / (2 - 1 + 3) = 0.75. The ends 0 and 1 stay where they are for a finite positive e, so a
    // shift bends the schedule without moving its ends.
    return e / (1.0f / t - 1.0f + e);
}

// Reference levels, 11 each, high to low.
const std::vector<float> & ays_levels(ModelVersion version) {
    // The tables are built on the first call and handed out by reference for the rest of the run.
    // Eleven levels describe ten steps.
    static const std::vector<float> sd15 = { 14.614641f, 6.474576f,  3.8636746f,  2.6946151f,  1.8841921f,  1.3943805f,
                                             0.9642584f, 0.6523686f, 0.39774564f, 0.15152326f, 0.029167159f };
    static const std::vector<float> sdxl = { 14.614641f, 6.3184485f, 3.768179f,   2.181148f,   1.3405244f,  0.8620721f,
                                             0.5550693f, 0.37985408f, 0.23323642f, 0.11141882f, 0.029167159f };
    static const std::vector<float> svd  = { 700.0f, 54.5f, 15.886f, 7.977f, 4.248f, 1.789f,
                                             0.981f, 0.403f, 0.173f,  0.034f, 0.002f };
    // An empty table is the signal for "no reference levels"; AYSScheduler::get_sigmas tests for
    // it before it uses the result.
    static const std::vector<float> none;
    switch (version) {
        case VERSION_SD1:
        case VERSION_SD1_INPAINT:
        case VERSION_SD1_PIX2PIX:
        case VERSION_SD1_TINY_UNET:
        case VERSION_SDXS_512_DS:
            return sd15;
        case VERSION_SDXL:
        case VERSION_SDXL_INPAINT:
        case VERSION_SDXL_PIX2PIX:
        case VERSION_SDXL_VEGA:
        case VERSION_SDXL_SSD1B:
            return sdxl;
        case VERSION_SVD:
            return svd;
        default:
            return none;
    }
}

// GITS reference levels for coefficient 1.20: row k holds the n = k + 2
// step schedule, n + 1 sigmas high to low.
const std::vector<std::vector<float>> & gits_noise_1_20() {
    // There are 19 rows, for n = 2 to 20, and GITSScheduler::get_sigmas reads rows[n - 2] under
    // that same range check. Adding or removing a row means changing the check too.
    static const std::vector<std::vector<float>> rows = {
        { 14.614641f, 0.803307f, 0.02916753f },
        { 14.614641f, 1.5627164f, 0.52423614f, 0.02916753f },
        { 14.614641f, 2.3632607f, 0.9219232f, 0.36617002f, 0.02916753f },
        { 14.614641f, 2.8448498f, 1.2415324f, 0.5951632f, 0.25053367f, 0.02916753f },
        { 14.614641f, 5.855201f, 2.050391f, 0.9535092f, 0.4557369f, 0.17026083f, 0.02916753f },
        { 14.614641f, 5.855201f, 2.4507027f, 1.2415324f, 0.64427125f, 0.29807833f, 0.09824532f, 0.02916753f },
        { 14.614641f, 5.855201f, 2.4507027f, 1.3696446f, 0.803307f, 0.4557369f, 0.25053367f, 0.09824532f,
          0.02916753f },
        { 14.614641f, 5.855201f, 2.8448498f, 1.6155815f, 0.9535092f, 0.5951632f, 0.36617002f, 0.19894916f,
          0.09824532f, 0.02916753f },
        { 14.614641f, 5.855201f, 2.8448498f, 1.6705002f, 1.0889534f, 0.7480705f, 0.5011838f, 0.32104823f,
          0.19894916f, 0.09824532f, 0.02916753f },
        { 14.614641f, 5.855201f, 2.955964f, 1.8488066f, 1.2415324f, 0.83188516f, 0.5951632f, 0.41087446f,
          0.27464288f, 0.17026083f, 0.09824532f, 0.02916753f },
        { 14.614641f, 5.855201f, 3.0727797f, 1.9803514f, 1.3696446f, 0.9535092f, 0.6951509f, 0.5011838f,
          0.36617002f, 0.25053367f, 0.17026083f, 0.09824532f, 0.02916753f },
        { 14.614641f, 6.773091f, 3.4613945f, 2.3632607f, 1.5627164f, 1.0889534f, 0.803307f, 0.5951632f,
          0.4557369f, 0.34370604f, 0.25053367f, 0.17026083f, 0.09824532f, 0.02916753f },
        { 14.614641f, 6.773091f, 3.4613945f, 2.4507027f, 1.6155815f, 1.162866f, 0.86115354f, 0.64427125f,
          0.5011838f, 0.38853383f, 0.29807833f, 0.22545385f, 0.17026083f, 0.09824532f, 0.02916753f },
        { 14.614641f, 7.4900165f, 4.654728f, 3.0727797f, 2.123506f, 1.5117927f, 1.0889534f, 0.83188516f,
          0.64427125f, 0.5011838f, 0.38853383f, 0.29807833f, 0.22545385f, 0.17026083f, 0.09824532f, 0.02916753f },
        { 14.614641f, 7.4900165f, 4.654728f, 3.0727797f, 2.123506f, 1.5117927f, 1.0889534f, 0.83188516f,
          0.64427125f, 0.5011838f, 0.41087446f, 0.32104823f, 0.25053367f, 0.19894916f, 0.13792117f, 0.09824532f,
          0.02916753f },
        { 14.614641f, 7.4900165f, 4.654728f, 3.0727797f, 2.123506f, 1.5117927f, 1.0889534f, 0.83188516f,
          0.64427125f, 0.5011838f, 0.41087446f, 0.34370604f, 0.27464288f, 0.22545385f, 0.17026083f, 0.13792117f,
          0.09824532f, 0.02916753f },
        { 14.614641f, 7.4900165f, 4.654728f, 3.0727797f, 2.1998854f, 1.6155815f, 1.2015727f, 0.9219232f,
          0.7213385f, 0.5711902f, 0.4557369f, 0.36617002f, 0.29807833f, 0.25053367f, 0.19894916f, 0.17026083f,
          0.13792117f, 0.09824532f, 0.02916753f },
        { 14.614641f, 7.4900165f, 4.654728f, 3.0727797f, 2.1998854f, 1.6155815f, 1.2415324f, 0.9535092f,
          0.7480705f, 0.5951632f, 0.4783645f, 0.38853383f, 0.32104823f, 0.27464288f, 0.22545385f, 0.19894916f,
          0.17026083f, 0.13792117f, 0.09824532f, 0.02916753f },
        { 14.614641f, 7.4900165f, 4.654728f, 3.0727797f, 2.1998854f, 1.6155815f, 1.2415324f, 0.9535092f,
          0.7480705f, 0.5951632f, 0.5011838f, 0.41087446f, 0.34370604f, 0.29807833f, 0.25053367f, 0.22545385f,
          0.19894916f, 0.17026083f, 0.13792117f, 0.09824532f, 0.02916753f },
    };
    return rows;
}

// count positions 0, step, 2·step, ... with step = 1/(count - 1), the sum
// accumulated in float; one position is 0 alone.
std::vector<float> even_positions(size_t count) {
    std::vector<float> xs(count, 0.0f);
    if (count > 1) {
        const float step = 1.0f / (float) (count - 1);
        for (size_t k = 1; k < count; ++k) {
            // Five positions are 0, 0.25, 0.5, 0.75, 1. For counts whose step is not exact in
            // binary the running sum may end slightly off 1, which linear_interp absorbs by
            // clamping the end points. Writing k * step instead would change the low bits.
            xs[k] = xs[k - 1] + step;
        }
    }
    return xs;
}

} // namespace

// ---------------------------------------------------------------------------
// Interpolation helpers
// ---------------------------------------------------------------------------

std::vector<double> linear_interp(std::vector<float> new_x, std::vector<float> xs, std::vector<float> ys) {
    // The result starts as zeros, and a position the walk below never places keeps its 0.
    std::vector<double> out(new_x.size(), 0.0);
    if (xs.size() != ys.size()) {
        LOG_ERROR("Linear Interpolation Failed: length mismatch");
        return out;
    }
    // With fewer than two points there is no segment to interpolate on, so zeros go back without
    // an error line. log_linear_interpolation would turn them into ones through exp, hence its
    // demand for at least two values.
    if (new_x.empty() || xs.size() < 2) {
        return out;
    }
    // Two position lists built by separate running sums can disagree in the last bit at 1. Without
    // the clamp an end point just outside the polyline would match no segment and stay 0. The
    // first and last points are the ones adjusted; interior points are expected to lie inside
    // already.
    if (new_x.front() < xs.front()) {
        new_x.front() = xs.front();
    }
    if (new_x.back() > xs.back()) {
        new_x.back() = xs.back();
    }
    size_t i = 0;
    size_t j = 0;
    // Both indices move forward and never back, so the cost is the sum of the two lengths. This is
    // why both lists must be non-decreasing: a point lying before the current segment would send j
    // to the end and leave the remaining results at 0.
    while (i < new_x.size() && j + 1 < xs.size()) {
        // The test is closed at both ends, so a point on a shared knot is taken by the segment to
        // its left, with c = 1 and the value ys[j + 1].
        if (new_x[i] >= xs[j] && new_x[i] <= xs[j + 1]) {
            // The differences are taken in float and the quotient in double; that order is part of
            // the result's exact bits. A point at 0.3 between knots 0.25 and 0.5 has c near 0.2
            // and mixes a fifth of the right value with four fifths of the left.
            const double c = (double) (new_x[i] - xs[j]) / (double) (xs[j + 1] - xs[j]);
            out[i]         = ys[j + 1] * c + (1.0 - c) * ys[j];
            // j stays put, because several new points can fall in the same segment when a schedule
            // is stretched to more steps.
            ++i;
        } else {
            ++j;
        }
    }
    return out;
}

std::vector<float> log_linear_interpolation(std::vector<float> values, size_t new_len) {
    const size_t m = values.size();
    // Nothing to produce or nothing to stretch gives an empty result, which also keeps the m - 1 -
    // k index below from wrapping.
    if (new_len == 0 || m == 0) {
        return {};
    }
    std::vector<float> xs = even_positions(m);
    std::vector<float> ys(m);
    for (size_t k = 0; k < m; ++k) {
        // The levels are read from low to high, so position 0 is the lowest one, and the last loop
        // turns the result round again. Stretching {8, 2} to three values interpolates ln 2, ln 4,
        // ln 8 and returns 8, 4, 2. The logarithm requires every level to be above 0.
        ys[k] = logf(values[m - 1 - k]);
    }
    const std::vector<double> r = linear_interp(even_positions(new_len), std::move(xs), std::move(ys));
    std::vector<float>        out(new_len);
    for (size_t k = 0; k < new_len; ++k) {
        // When new_len is 1 the single position is 0, so the result is the lowest level, not the
        // highest. The reference schedules meet this at n = 0 and overwrite that value with 0.
        out[k] = (float) exp(r[new_len - 1 - k]);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Schedules on the denoiser's time axis or sigma range
// ---------------------------------------------------------------------------

std::vector<float> DiscreteScheduler::get_sigmas(uint32_t n, float, float, t_to_sigma_t t_to_sigma) {
    // What zero steps return differs between the schedules: an empty list here and in several
    // others, a lone 0 in some, a lone 1 in the Flux and LLaDA ones. A caller that reads the first
    // value has to allow for the empty list.
    if (n == 0) {
        return {};
    }
    // One step would divide by n - 1 = 0 below, and 0 times the infinite step is NaN, so the start
    // of the axis is written out.
    if (n == 1) {
        return { t_to_sigma(999.0f), 0.0f };
    }
    std::vector<float> out;
    out.reserve((size_t) n + 1);
    // Dividing by n - 1 puts the last step on timestep 0 itself: n = 4 has a step of -333 and
    // visits 999, 666, 333, 0. The closing sigma of 0 is added after that.
    const float step = -999.0f / (float) (n - 1);
    for (uint32_t i = 0; i < n; ++i) {
        out.push_back(t_to_sigma((float) i * step + 999.0f));
    }
    out.push_back(0.0f);
    return out;
}

std::vector<float> KarrasScheduler::get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t) {
    std::vector<float> out((size_t) n + 1, 0.0f);
    const float        rho = 7.0f;
    const float        a   = powf(sigma_max, 1.0f / rho);
    // The floor of 1e-6 keeps a zero or negative sigma_min from giving a zero or NaN root, so the
    // last ramp value stays above the final 0.
    const float        b   = powf(std::max(sigma_min, 1e-6f), 1.0f / rho);
    if (n == 1) {
        out[0] = powf(a, rho);  // i/(n - 1) is 0/0 here; the ramp starts at a
        return out;
    }
    for (uint32_t i = 0; i < n; ++i) {
        // For sigma_max = 128 and sigma_min = 1 the roots are 2 and 1, so n = 3 gives 128, 1.5^7
        // or about 17.1, and 1, followed by the 0 the vector was filled with. The halfway step
        // lands far below the arithmetic mean, which gathers the steps at low noise.
        out[i] = powf(a + (float) i / (float) (n - 1) * (b - a), rho);
    }
    return out;
}

std::vector<float> ExponentialScheduler::get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t) {
    if (n == 0) {
        return { 0.0f };
    }
    const float        l_max = logf(sigma_max);
    const float        l_min = logf(sigma_min);
    // From 16 to 1 in five steps the logarithm falls by ln 2 a step, giving 16, 8, 4, 2, 1 and the
    // final 0. With a sigma_min of 0 the step is minus infinity, and every value after the first
    // becomes exp(-inf) = 0.
    const float        step  = -(l_max - l_min) / (float) (n - 1);
    std::vector<float> out;
    out.reserve((size_t) n + 1);
    // The first value is exp(l_max) whatever step is: for one step, or a
    // sigma_min of 0, step is not finite and 0·step would be NaN.
    out.push_back(expf(l_max));
    for (uint32_t i = 1; i < n; ++i) {
        out.push_back(expf((float) i * step + l_max));
    }
    out.push_back(0.0f);
    return out;
}

std::vector<float> SGMUniformScheduler::get_sigmas(uint32_t n, float, float, t_to_sigma_t t_to_sigma) {
    if (n == 0) {
        return { 0.0f };
    }
    std::vector<float> out;
    out.reserve((size_t) n + 1);
    // The axis is cut into n parts instead of n - 1, so one step needs no special case and
    // timestep 0 is not visited: n = 4 asks for 999, 749.25, 499.5 and 249.75.
    const float step = 999.0f / (float) n;
    float       t    = 999.0f;
    for (uint32_t k = 0; k < n; ++k) {
        out.push_back(t_to_sigma(t));
        // The timestep is lowered by repeated subtraction, rounding as it goes. Computing 999 - k
        // * step would give other low bits for some n.
        t -= step;
    }
    out.push_back(0.0f);
    return out;
}

std::vector<float> SimpleScheduler::get_sigmas(uint32_t n, float, float, t_to_sigma_t t_to_sigma) {
    if (n == 0) {
        return {};
    }
    std::vector<float> out;
    out.reserve((size_t) n + 1);
    const float step = 1000.0f / (float) n;
    for (uint32_t i = 0; i < n; ++i) {
        // Truncation keeps the timesteps whole: n = 3 has offsets 0, 333.3 and 666.7, hence 999,
        // 666 and 333. Above 1000 steps neighbouring timesteps repeat and are kept, so the length
        // stays n + 1.
        int t = 999 - (int) truncf((float) i * step);
        // For very large n the float product can round up to 1000: with n = 33554432 the last i
        // converts to n itself, which gives t = -1.
        if (t < 0) {
            t = 0;
        }
        out.push_back(t_to_sigma((float) t));
    }
    out.push_back(0.0f);
    return out;
}

std::vector<float> SmoothStepScheduler::get_sigmas(uint32_t n, float, float, t_to_sigma_t t_to_sigma) {
    if (n == 0) {
        return {};
    }
    if (n == 1) {
        return { t_to_sigma(999.0f), 0.0f };
    }
    std::vector<float> out;
    out.reserve((size_t) n + 1);
    for (uint32_t i = 0; i < n; ++i) {
        const float x = 1.0f - (float) i / (float) n;
        // The cubic 3x² - 2x³ is flat at both ends, so steps crowd near 999 and near 0 and spread
        // out in the middle. For n = 4, x runs 1, 0.75, 0.5, 0.25 and the rounded timesteps are
        // 999, 843, 500, 156; roundf takes the half in 499.5 away from zero.
        const float s = (3.0f - 2.0f * x) * (x * x) * 999.0f;
        out.push_back(t_to_sigma(roundf(s)));
    }
    out.push_back(0.0f);
    return out;
}

std::vector<float> KLOptimalScheduler::get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t) {
    if (n == 0) {
        return {};
    }
    if (n == 1) {
        return { sigma_max, 0.0f };
    }
    // The ramp is even in the arctangent of sigma, which squeezes an arbitrarily large sigma_max
    // into an angle below pi/2.
    const float        alpha_max = atanf(sigma_max);
    const float        alpha_min = atanf(std::max(sigma_min, 1e-6f));
    std::vector<float> out;
    out.reserve((size_t) n + 1);
    for (uint32_t i = 0; i < n; ++i) {
        const float w = (float) i / (float) (n - 1);
        // For sigma_max = 1 and sigma_min = 0, three steps give angles of about 0.785, 0.393 and
        // 0.000001, so the sigmas are about 1, 0.414 and 0.000001 before the final 0. One step
        // returned earlier because w would be 0/0.
        out.push_back(tanf(w * alpha_min + (1.0f - w) * alpha_max));
    }
    out.push_back(0.0f);
    return out;
}

std::vector<float> LCMScheduler::get_sigmas(uint32_t n, float, float, t_to_sigma_t t_to_sigma) {
    std::vector<float> out;
    out.reserve((size_t) n + 1);
    for (uint32_t i = 0; i < n; ++i) {
        // 50·i / n below 50 for i < n; in 64 bits so that no n wraps it
        const uint64_t k = (uint64_t) 50 * i / n;
        // Since k lies in 0 .. 49, t lies in 19 .. 999. For n = 4, k is 0, 12, 25, 37 and the
        // timesteps are 999, 759, 499, 259. More than 50 steps repeat grid points, and zero steps
        // skip the loop and its division.
        const int      t = (50 - (int) k) * 20 - 1;
        out.push_back(t_to_sigma((float) t));
    }
    out.push_back(0.0f);
    return out;
}

// ---------------------------------------------------------------------------
// Beta
// ---------------------------------------------------------------------------

double BetaScheduler::incbeta(double x, double a, double b) {
    // The two ends are answered directly because log(x) or log(1 - x) below would be infinite
    // there.
    if (x <= 0.0) {
        return 0.0;
    }
    if (x >= 1.0) {
        return 1.0;
    }
    // The recurrence takes reciprocals of c and d. Replacing a near-zero value by this small
    // number keeps the next reciprocal finite, and the effect cancels out in the product.
    const double tiny = 1e-30;
    const double qab  = a + b;
    const double qap  = a + 1.0;
    const double qam  = a - 1.0;
    double       c    = 1.0;
    double       d    = 1.0 - qab * x / qap;
    if (fabs(d) < tiny) {
        d = tiny;
    }
    d        = 1.0 / d;
    double h = d;
    // Each pass applies two terms of the fraction, the even one and then the odd one, and
    // multiplies both corrections into h. The fraction converges quickly for x below (a + 1) / (a
    // + b + 2); callers beyond that should swap the arguments as beta_ppf does.
    for (int m = 1; m <= 200; ++m) {
        const int m2 = 2 * m;
        // even coefficient
        double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
        d         = 1.0 + aa * d;
        if (fabs(d) < tiny) {
            d = tiny;
        }
        c = 1.0 + aa / c;
        if (fabs(c) < tiny) {
            c = tiny;
        }
        d = 1.0 / d;
        h *= d * c;
        // odd coefficient
        aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
        d  = 1.0 + aa * d;
        if (fabs(d) < tiny) {
            d = tiny;
        }
        c = 1.0 + aa / c;
        if (fabs(c) < tiny) {
            c = tiny;
        }
        d                = 1.0 / d;
        const double del = d * c;
        h *= del;
        // The fraction counts as converged when the odd term changes h by a relative amount below
        // 3e-7; otherwise the loop ends after 200 passes with the value reached.
        if (fabs(del - 1.0) < 3e-7) {
            break;
        }
    }
    // This is x^a (1 - x)^b / (a B(a, b)), formed in logarithms so that the gamma functions do not
    // overflow for large a or b. For a = b = 1 the fraction gives 1 / (1 - x) and this factor x (1
    // - x), so the result is x, as the uniform distribution requires.
    const double front = exp(a * log(x) + b * log(1.0 - x) - (lgamma(a) + lgamma(b) - lgamma(a + b))) / a;
    return h * front;
}

double BetaScheduler::beta_ppf(double p, double a, double b, int max_iter) {
    double x = 0.5;
    if (max_iter <= 0) {
        return x;
    }
    const double log_beta = lgamma(a) + lgamma(b) - lgamma(a + b);
    auto         cdf_at   = [&](double v) {
        if (v == 1.0) {
            return 1.0;
        }
        // Past the threshold the identity I_x(a, b) = 1 - I_(1-x)(b, a) moves the evaluation to
        // the side where the continued fraction converges fast. For a = b = 0.6 the switch happens
        // at x = 0.5.
        return v < (a + 1.0) / (a + b + 2.0) ? incbeta(v, a, b) : 1.0 - incbeta(1.0 - v, b, a);
    };
    for (int it = 0; it < max_iter; ++it) {
        const double cdf = cdf_at(x);
        if (fabs(cdf - p) < 1e-10) {
            return x;
        }
        const double pdf = exp((a - 1.0) * log(x) + (b - 1.0) * log(1.0 - x) - log_beta);
        // A Newton step divides the error in the distribution function by its derivative, the Beta
        // density computed just above.
        x                = x - (cdf - p) / pdf;
        // The comparisons are negated so that a NaN, which fails every comparison, also lands on
        // the lower clamp. Staying strictly inside 0 and 1 keeps both logarithms in the density
        // finite on the next pass.
        if (!(x > 0.0)) {
            x = 1e-10;
        } else if (!(x < 1.0)) {
            x = 0.9999999999;
        }
    }
    // The last Newton step has not been tested yet, so it is checked here, with a looser bound of
    // 1e-7. A good Newton result is returned as it is, and bisection runs just for the ones that
    // missed.
    if (fabs(cdf_at(x) - p) < 1e-7) {
        return x;
    }
    // Newton from 0.5 can bounce between the two clamps when the density
    // is steep at one end (alpha = 3.5, beta = 2 at p = 0.99 ends at 1e-10
    // against 0.963), which would put a timestep at the wrong end of the
    // axis. The distribution function is monotone: bisect it instead.
    double lo = 0.0, hi = 1.0;
    for (int it = 0; it < 64; ++it) {
        // For p in 0 .. 1 the quantile stays between lo, where the function is below p, and hi,
        // where it is not. Sixty-four halvings shrink the interval to about 5e-20.
        x                = 0.5 * (lo + hi);
        const double cdf = cdf_at(x);
        if (fabs(cdf - p) < 1e-10) {
            break;
        }
        (cdf < p ? lo : hi) = x;
    }
    return x;
}

void BetaScheduler::parse_extra_sample_args(const char * text) {
    for (const auto & [key, value] : parse_key_value_args(text, "beta scheduler arg")) {
        // The null pointer marks an unknown key, which is skipped without a warning before its
        // value is parsed.
        double * field = key == "alpha" ? &alpha : key == "beta" ? &beta : nullptr;
        if (field == nullptr) {
            continue;
        }
        // The value passes through float before it is stored as double, so an explicit "alpha=0.6"
        // becomes about 0.600000024 and is not bit-identical to the default 0.6.
        float v = 0.0f;
        if (!parse_finite_float(value, v) || !(v > 0.0f)) {
            LOG_WARN("ignoring invalid beta scheduler arg '%s=%s'", key.c_str(), value.c_str());
            continue;
        }
        *field = (double) v;
    }
}

std::vector<float> BetaScheduler::get_sigmas(uint32_t n, float, float, t_to_sigma_t t_to_sigma) {
    if (n == 0) {
        return {};
    }
    if (n == 1) {
        return { t_to_sigma(999.0f), 0.0f };
    }
    std::vector<float> out;
    out.reserve((size_t) n + 1);
    // No timestep is negative, so -1 lets the first one through. p falls with i, so equal
    // timesteps are neighbours and comparing with the previous one is enough.
    long last = -1;
    for (uint32_t i = 0; i < n; ++i) {
        const double p = 1.0 - (double) i / (double) n;
        const double x = beta_ppf(p, alpha, beta, 30);
        // With alpha = beta = 1 the quantile is p itself, so n = 4 gives 999, 749, 500 and 250,
        // the third from 499.5 rounded away from zero. The defaults of 0.6 put more density at
        // both ends, which crowds the steps there.
        const long   t = lround(x * 999.0);
        if (t != last) {
            out.push_back(t_to_sigma((float) t));
            last = t;
        }
    }
    out.push_back(0.0f);
    return out;
}

// ---------------------------------------------------------------------------
// Bong tangent
// ---------------------------------------------------------------------------

std::vector<float> BongTangentScheduler::get_bong_tangent_sigmas(int count, float slope, float pivot, float start,
                                                                 float end) {
    std::vector<float> out;
    if (count <= 0) {
        return out;
    }
    out.reserve((size_t) count);
    const float two_over_pi = 0.63661975f;
    // For a positive slope g falls from near 1 to near 0 and passes 0.5 at v = pivot, where it is
    // steepest.
    auto        g = [&](float v) { return (two_over_pi * atanf(-slope * (v - pivot)) + 1.0f) * 0.5f; };
    const float s_max = g(0.0f);
    const float s_min = g((float) (count - 1));
    const float range = s_max - s_min;
    // A curve too flat to divide by its range is replaced by a straight line. A single value also
    // comes this way, since g(0) and g(count - 1) are then the same, and it returns start.
    if (fabsf(range) >= 1e-8f) {
        for (int i = 0; i < count; ++i) {
            // Subtracting s_min and scaling by the range makes the ramp meet start at i = 0 and
            // end at the last i, whatever part of the arctangent is covered. The reciprocal is
            // multiplied, not divided, and the rounding depends on that.
            out.push_back((g((float) i) - s_min) * (1.0f / range) * (start - end) + end);
        }
    } else if (count == 1) {
        out.push_back(start);
    } else {
        for (int i = 0; i < count; ++i) {
            out.push_back((float) i / (float) (count - 1) * (end - start) + start);
        }
    }
    return out;
}

std::vector<float> BongTangentScheduler::get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t) {
    if (n == 0) {
        return {};
    }
    // Two extra values are needed because the join is dropped once, leaving n + 1, and the last of
    // those is replaced by 0. For n = 20 there are 22: 13 in the first ramp, 12 after the drop,
    // and 9 in the second, 21 together.
    const int   steps    = (int) n + 2;
    const float s        = (float) steps;
    const float middle   = (sigma_max - sigma_min) * 0.5f + sigma_min;
    const float p        = 0.6f * s;
    const int   midpoint = (int) truncf((p + p) * 0.5f);
    // The slope is 8 / s, so slope times length stays the same and the curve keeps its shape at
    // any step count.
    const float slope    = 0.2f / (s / 40.0f);
    // This equals midpoint, so the first ramp is steepest towards its end and the second, with a
    // pivot of 0, at its start: the sigmas move fastest around the join.
    const int   pivot    = (int) truncf(p);

    std::vector<float> out = get_bong_tangent_sigmas(midpoint, slope, (float) pivot, sigma_max, middle);
    // The first ramp ends at middle and the second begins there; without this the joint value
    // would appear twice.
    if (!out.empty()) {
        out.pop_back();
    }
    const std::vector<float> second =
        get_bong_tangent_sigmas(steps - midpoint, slope, (float) (pivot - midpoint), middle, sigma_min);
    out.insert(out.end(), second.begin(), second.end());
    out.resize((size_t) n + 1, sigma_min);
    out[n] = 0.0f;
    return out;
}

// ---------------------------------------------------------------------------
// Reference-level schedules
// ---------------------------------------------------------------------------

std::vector<float> AYSScheduler::get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) {
    // This switch does nothing but log. The levels are picked by the separate switch in
    // ays_levels, so a new version has to be entered in both. The SD2 versions warn here, have no
    // levels there, and take the discrete schedule.
    switch (version) {
        case VERSION_SD1:
        case VERSION_SD1_INPAINT:
        case VERSION_SD1_PIX2PIX:
        case VERSION_SD1_TINY_UNET:
        case VERSION_SDXS_512_DS:
            LOG_INFO("AYS_SCHEDULER using SD1.5 noise levels");
            break;
        case VERSION_SD2:
        case VERSION_SD2_INPAINT:
        case VERSION_SD2_TINY_UNET:
        case VERSION_SDXS_09:
            LOG_WARN("AYS_SCHEDULER not designed for SD2.X models");
            break;
        case VERSION_SDXL:
        case VERSION_SDXL_INPAINT:
        case VERSION_SDXL_PIX2PIX:
        case VERSION_SDXL_VEGA:
        case VERSION_SDXL_SSD1B:
            LOG_INFO("AYS_SCHEDULER using SDXL noise levels");
            break;
        case VERSION_SVD:
            LOG_INFO("AYS_SCHEDULER using SVD noise levels");
            break;
        default:
            LOG_ERROR("Version not compatible with AYS_SCHEDULER scheduler");
            break;
    }
    const std::vector<float> & levels = ays_levels(version);
    if (levels.empty()) {
        // No reference levels: a schedule of zeros would hand back the
        // initial noise as the result, so the run walks the discrete one.
        return DiscreteScheduler().get_sigmas(n, sigma_min, sigma_max, std::move(t_to_sigma));
    }
    // Ten steps match the 11 levels and copy the table as it stands, free of the rounding that a
    // trip through logarithms would add.
    std::vector<float> out = (size_t) n + 1 == levels.size() ? levels : log_linear_interpolation(levels, (size_t) n + 1);
    // The lowest reference level gives way to 0 so that the run ends without noise. It still
    // matters before that, as the lower anchor of the interpolation.
    out[n] = 0.0f;
    return out;
}

std::vector<float> GITSScheduler::get_sigmas(uint32_t n, float, float sigma_max, t_to_sigma_t) {
    // sigma_max serves as a gate here; the sigmas come from the table whatever its size.
    if (sigma_max <= 0.0f) {
        return {};
    }
    const auto & rows = gits_noise_1_20();
    std::vector<float> out;
    if (n >= 2 && n <= 20) {
        // The row is copied because its last value is overwritten below, and the static table must
        // stay intact for later calls.
        out = rows[n - 2];
    } else {
        // Outside the table the nearest row is stretched: row 20 above it,
        // row 2 below (one step keeps the highest level, none gives (0)).
        out = log_linear_interpolation(n > 20 ? rows.back() : rows.front(), (size_t) n + 1);
    }
    out[n] = 0.0f;
    return out;
}

// ---------------------------------------------------------------------------
// Flow-matching schedules
// ---------------------------------------------------------------------------

void LTX2Scheduler::parse_extra_sample_args(const char * text) {
    for (const auto & [key, value] : parse_key_value_args(text, "ltx2 scheduler arg")) {
        // ok stays true for a key that matches no branch, which is how unknown keys pass without a
        // warning.
        bool ok = true;
        if (key == "max_shift") {
            ok = parse_finite_float(value, max_shift);
        } else if (key == "base_shift") {
            ok = parse_finite_float(value, base_shift);
        } else if (key == "terminal") {
            ok = parse_finite_float(value, terminal);
        } else if (key == "stretch") {
            ok = parse_strict_bool(value, stretch);
        }
        if (!ok) {
            LOG_WARN("ignoring invalid ltx2 scheduler arg '%s=%s'", key.c_str(), value.c_str());
        }
    }
}

std::vector<float> LTX2Scheduler::get_sigmas(uint32_t n, float, float, t_to_sigma_t) {
    if (n == 0) {
        return { 0.0f };
    }
    const float k     = (max_shift - base_shift) / 3072.0f;
    // The line is written as slope and intercept. With the defaults, 1024 tokens give 0.95, 2560
    // give 1.5 and 4096 give 2.05; token counts outside that span extrapolate without a clamp.
    const float shift = (float) tokens * k + (-1024.0f * k + base_shift);
    const float e     = expf(shift);
    // terminal is accepted as any finite number when parsed and limited here, so the divisor 1 -
    // t_end below is at least about 0.01.
    const float t_end = std::min(std::max(terminal, 0.0f), 0.99f);
    LOG_DEBUG("LTX2 scheduler: tokens=%d, shift=%.4f, stretch=%d, terminal=%.4f", tokens, (double) shift,
              stretch ? 1 : 0, (double) t_end);

    std::vector<float> out((size_t) n + 1);
    for (uint32_t i = 0; i <= n; ++i) {
        float s = 1.0f - (float) i / (float) n;
        if (s != 0.0f) {
            s = time_shift(e, s);
        }
        out[i] = s;
    }
    // With a single step out[n - 1] is the starting 1, which leaves no distance to scale.
    if (stretch && n >= 2) {
        const float q = (1.0f - out[n - 1]) / (1.0f - t_end);
        // A huge shift can round the last non-zero value to 1, which makes q 0; the schedule is
        // then left unstretched instead of dividing by it.
        if (q > 1e-8f) {
            for (uint32_t i = 0; i < n; ++i) {
                // Distances from 1 are scaled, so the start stays at 1 and out[n - 1] lands on
                // t_end. Without a shift, n = 4 and a terminal of 0.1 give q = 0.75 / 0.9, and
                // 0.75, 0.5, 0.25 become 0.7, 0.4, 0.1.
                out[i] = 1.0f - (1.0f - out[i]) / q;
            }
        }
    }
    out[n] = 0.0f;
    return out;
}

double LogitNormalScheduler::normal_ppf(double p) {
    if (p <= 0.0) {
        return -INFINITY;
    }
    if (p >= 1.0) {
        return INFINITY;
    }
    // Acklam's coefficients; relative error below 1.15e-9 over (0, 1).
    static const double a[6] = { -3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                                 1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00 };
    static const double b[5] = { -5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                 6.680131188771972e+01,  -1.328068155288572e+01 };
    static const double c[6] = { -7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                 -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00 };
    static const double d[4] = { 7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                 3.754408661907416e+00 };
    const double p_low  = 0.02425;
    const double p_high = 1.0 - p_low;
    // The tails use a fraction in sqrt(-2 ln p) and the middle one in (p - 0.5)². The upper tail
    // reuses the lower one's coefficients on 1 - p with the sign turned, as the distribution is
    // symmetric.
    if (p < p_low) {
        const double q = sqrt(-2.0 * log(p));
        return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
               ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
    }
    if (p > p_high) {
        const double q = sqrt(-2.0 * log(1.0 - p));
        return -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
               ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
    }
    // At p = 0.5, q is 0 and so is the result, so the middle step of an even count sits at the
    // logistic function of the mean.
    const double q = p - 0.5;
    const double r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
}

void LogitNormalScheduler::parse_extra_sample_args(int image_seq_len, const char * text) {
    for (const auto & [key, value] : parse_key_value_args(text, "logit-normal scheduler arg")) {
        bool ok = true;
        if (key == "mu") {
            ok = parse_finite_float(value, mean);
        } else if (key == "std") {
            ok = parse_finite_float(value, std);
        } else if (key == "logsnr_min") {
            ok = parse_finite_float(value, logsnr_min);
        } else if (key == "logsnr_max") {
            ok = parse_finite_float(value, logsnr_max);
        } else if (key == "resolution_aware") {
            ok = parse_strict_bool(value, resolution_aware);
        }
        if (!ok) {
            LOG_WARN("ignoring invalid logit-normal scheduler arg '%s=%s'", key.c_str(), value.c_str());
        }
    }
    // This runs after the loop, so it sees the parsed resolution_aware and shifts an explicit "mu"
    // as well. 4096 tokens add 0.5 ln 4, about 0.693, and 1024 add nothing. The shift is added to
    // the stored mean, so a second call adds it again.
    if (image_seq_len > 0 && resolution_aware) {
        mean += 0.5f * logf((float) image_seq_len / 1024.0f);
    }
}

void LogitNormalScheduler::set_sigma_bounds() {
    // get_sigmas does not call this, so it has to run after the arguments are parsed and before
    // the schedule is built; until then the bounds are 1 and 0. The defaults give about 0.99988
    // above and 0.00055 below.
    sigma_upper = 1.0f / (1.0f + expf(-logsnr_max / 2.0f));
    sigma_lower = 1.0f / (1.0f + expf(-logsnr_min / 2.0f));
}

std::vector<float> LogitNormalScheduler::get_sigmas(uint32_t n, float, float, t_to_sigma_t) {
    LOG_INFO("LOGIT_NORMAL_SCHEDULER using mean=%.4f, std=%.4f, logsnr_min=%.4f, logsnr_max=%.4f", (double) mean,
             (double) std, (double) logsnr_min, (double) logsnr_max);
    if (n == 0) {
        return { 0.0f };
    }
    std::vector<float> out((size_t) n + 1);
    for (uint32_t i = 0; i <= n; ++i) {
        const float u     = (float) i / (float) n;
        const float z     = (float) normal_ppf((double) u);
        // z rises from minus to plus infinity and enters with a minus sign, so the sigmas fall for
        // a positive std. With mean 0 and n = 2 the values are sigma_upper, 0.5 and, after the
        // overwrite below, 0.
        const float sigma = 1.0f / (1.0f + expf(-(mean - z * std)));
        // std::min keeps its first argument when the second is NaN (a std
        // of 0 times an infinite quantile at either end): the upper bound.
        out[i] = std::max(sigma_lower, std::min(sigma_upper, sigma));
    }
    out[n] = 0.0f;
    return out;
}

std::vector<float> Flux2Scheduler::get_sigmas(uint32_t n, float, float, t_to_sigma_t) {
    const float L = (float) image_seq_len;
    float       mu;
    if (image_seq_len >= 4301) {
        mu = 0.00016927f * L + 0.45666666f;
    } else {
        // m200 and m10 are the shifts for 200 and 10 steps, and mu is read off the line through
        // them at n. For 4096 tokens they are about 1.15 and 2.256, so 20 steps get about 2.198:
        // fewer steps, stronger shift.
        const float m200 = 0.00016927f * L + 0.45666666f;
        const float m10  = 0.000087380955f * L + 1.8983333f;
        const float a    = (m200 - m10) / 190.0f;
        mu               = (float) n * a + (m200 - 200.0f * a);
    }
    LOG_DEBUG("Flux2 scheduler: image_seq_len=%d, steps=%u, mu=%.3f", image_seq_len, n, (double) mu);
    if (n == 0) {
        return { 1.0f };
    }
    const float        e = expf(mu);
    std::vector<float> out((size_t) n + 1);
    for (uint32_t i = 0; i <= n; ++i) {
        const float t = 1.0f - (float) i / (float) n;
        out[i]        = t <= 0.0f ? 0.0f : t >= 1.0f ? 1.0f : time_shift(e, t);
    }
    out[n] = 0.0f;
    return out;
}

void FluxScheduler::parse_extra_sample_args(const char * text) {
    for (const auto & [key, value] : parse_key_value_args(text, "flux scheduler arg")) {
        bool ok = true;
        if (key == "base_shift") {
            ok = parse_finite_float(value, base_shift);
        } else if (key == "max_shift") {
            ok = parse_finite_float(value, max_shift);
        }
        if (!ok) {
            LOG_WARN("ignoring invalid flux scheduler arg '%s=%s'", key.c_str(), value.c_str());
        }
    }
}

std::vector<float> FluxScheduler::get_sigmas(uint32_t n, float, float, t_to_sigma_t) {
    // The line has to have some length: max_seq_len and base_seq_len must differ. With the
    // defaults, 256 tokens give 0.5, 2176 give 0.825 and 4096 give 1.15, and other counts
    // extrapolate.
    const float k  = (max_shift - base_shift) / (float) (max_seq_len - base_seq_len);
    const float mu = (float) image_seq_len * k + (base_shift - (float) base_seq_len * k);
    LOG_DEBUG("Flux scheduler: image_seq_len=%d, steps=%u, mu=%.3f, shift_terminal=%.3f", image_seq_len, n,
              (double) mu, (double) shift_terminal);
    if (n == 0) {
        return { 1.0f };
    }
    const float        e = expf(mu);
    std::vector<float> out((size_t) n + 1);
    for (uint32_t i = 0; i <= n; ++i) {
        const float t = 1.0f - (float) i / (float) n;
        // For mu = 1.15, e is about 3.158 and four steps give about 1, 0.905, 0.760, 0.513 and 0,
        // so most of the steps are spent at high noise.
        out[i]        = t <= 0.0f ? 0.0f : time_shift(e, t);
    }
    out[n] = 0.0f;
    return out;
}

void LLaDAImageScheduler::parse_extra_sample_args(const char * text) {
    for (const auto & [key, value] : parse_key_value_args(text, "llada_image scheduler arg")) {
        // The key is compared first, so the values of other keys are not parsed and raise no
        // warning.
        if (key == "uniform" && !parse_strict_bool(value, uniform)) {
            LOG_WARN("ignoring invalid llada_image scheduler arg '%s=%s'", key.c_str(), value.c_str());
        }
    }
}

std::vector<float> LLaDAImageScheduler::get_sigmas(uint32_t n, float, float, t_to_sigma_t) {
    if (n == 0) {
        return { 1.0f };
    }
    std::vector<float> out;
    out.reserve((size_t) n + 1);
    for (uint32_t i = 0; i < n; ++i) {
        const float u = (float) i / (float) n;
        if (uniform) {
            out.push_back(1.0f - u);
        } else {
            // The offset starts the curve at t = 0.001, so the first sigma is about 0.9999, not
            // exactly 1 as in the uniform case. With t between 0 and 1 every power below has a
            // base in that range, and the three reversals make the sigmas fall as u rises.
            const float t = u * 0.999f + 0.001f;
            out.push_back(1.0f - powf(1.0f - powf(1.0f - powf(t, 1.17f), 0.8f), 1.1f));
        }
    }
    out.push_back(0.0f);
    return out;
}
