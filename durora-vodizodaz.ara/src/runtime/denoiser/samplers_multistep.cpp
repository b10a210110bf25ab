// The linear multistep methods in sigma: "ipndm", "ipndm_v" and "lms".
//
// Each step evaluates once, forms d = (x - D) / sigma and combines it with
// up to three earlier derivatives. iPNDM uses the fixed Adams-Bashforth
// weights (its variable-step form corrects only the second-order one);
// LMS integrates the Lagrange basis through the recent sigmas over the
// step with a midpoint rule, so its weights follow any spacing. The
// derivative is written over the denoised tensor's storage, which the
// history then keeps, so a step allocates nothing beyond its evaluation.

#include "runtime/denoiser/sampling.h"

#include "core/log.h"
#include "core/util.h"
#include "runtime/denoiser/sampler_loops.h"

#include <algorithm>
#include <deque>
#include <utility>

using namespace sampler_loops;

namespace {

// The fixed iPNDM weights of orders 1 to 4, newest derivative first, and
// their denominators; order 2 of the variable-step form replaces its row.
struct Combination {
    float weight[4];
    float denominator;
};
constexpr Combination kIpndm[4] = {
    { { 1.0f, 0.0f, 0.0f, 0.0f }, 1.0f },
    { { 3.0f, -1.0f, 0.0f, 0.0f }, 2.0f },
    { { 23.0f, -16.0f, 5.0f, 0.0f }, 12.0f },
    { { 55.0f, -59.0f, 37.0f, -9.0f }, 24.0f },
};

template <bool Variable>
dv::Tensor<float> sample_ipndm_form(const DenoiseCallback & model, dv::Tensor<float> x,
                                    const std::vector<float> & sigmas) {
    std::deque<dv::Tensor<float>> history;  // oldest first, at most 3
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float       sigma = sigmas[i], sigma_next = sigmas[i + 1];
        dv::Tensor<float> d     = denoise(model, x, sigma, (int) i + 1);
        if (d.empty()) {
            return {};
        }
        const float  delta = sigma_next - sigma;
        const size_t order = history.size() + 1;
        Combination  c     = kIpndm[order - 1];
        if (Variable && order == 2) {
            const float rho = delta / (sigma - sigmas[i - 1]);
            c               = { { rho + 2.0f, rho, 0.0f, 0.0f }, 2.0f };
        }
        float *       px = x.data();
        float *       pd = d.data();  // D in, d out
        const float * p1 = order > 1 ? history[order - 2].data() : nullptr;
        const float * p2 = order > 2 ? history[order - 3].data() : nullptr;
        const float * p3 = order > 3 ? history[0].data() : nullptr;
        const int64_t n  = x.numel();
        // Each term is its own scaled copy, summed left to right, divided,
        // then scaled by the step; order 1 moves along d itself.
        switch (order) {
            case 1:
                each_element(n, [=](int64_t k) {
                    const float dk = (px[k] - pd[k]) / sigma;
                    pd[k]          = dk;
                    px[k]          = px[k] + delta * dk;
                });
                break;
            case 2:
                // ipndm's (3 d - d1) / 2; ipndm_v's ((rho + 2) d - rho d1) / 2
                each_element(n, [=](int64_t k) {
                    const float dk = (px[k] - pd[k]) / sigma;
                    pd[k]          = dk;
                    const float w1 = Variable ? c.weight[1] * p1[k] : p1[k];
                    px[k]          = px[k] + delta * ((c.weight[0] * dk - w1) / c.denominator);
                });
                break;
            case 3:
                each_element(n, [=](int64_t k) {
                    const float dk = (px[k] - pd[k]) / sigma;
                    pd[k]          = dk;
                    px[k] = px[k] + delta * ((c.weight[0] * dk + c.weight[1] * p1[k] + c.weight[2] * p2[k]) /
                                             c.denominator);
                });
                break;
            default:
                each_element(n, [=](int64_t k) {
                    const float dk = (px[k] - pd[k]) / sigma;
                    pd[k]          = dk;
                    px[k]          = px[k] + delta * ((c.weight[0] * dk + c.weight[1] * p1[k] + c.weight[2] * p2[k] +
                                              c.weight[3] * p3[k]) /
                                             c.denominator);
                });
                break;
        }
        if (history.size() == 3) {
            history.pop_front();
        }
        history.push_back(std::move(d));
    }
    return x;
}

} // namespace

dv::Tensor<float> sample_ipndm(const DenoiseCallback & model, dv::Tensor<float> x, const std::vector<float> & sigmas) {
    return sample_ipndm_form<false>(model, std::move(x), sigmas);
}

dv::Tensor<float> sample_ipndm_v(const DenoiseCallback & model, dv::Tensor<float> x,
                                 const std::vector<float> & sigmas) {
    return sample_ipndm_form<true>(model, std::move(x), sigmas);
}

// ---------------------------------------------------------------------------
// LMS
// ---------------------------------------------------------------------------

namespace {

// A request cannot buy more than this: the coefficients cost divisions x
// order^2 single-precision operations per step.
constexpr int kLmsMaxOrder     = 4;
constexpr int kLmsMaxDivisions = 100000;

struct LmsSettings {
    int max_order = 4;
    int shift     = 1;
    int divisions = 1000;
};

LmsSettings lms_settings(const SampleArgs & args) {
    LmsSettings s;
    for (const auto & kv : args) {
        int * target = kv.first == "lms_max_order" ? &s.max_order
                       : kv.first == "lms_shift"   ? &s.shift
                       : kv.first == "lms_divisions" ? &s.divisions
                                                     : nullptr;
        if (target == nullptr) {
            continue;
        }
        int v = 0;
        if (!parse_strict_int(kv.second, v)) {
            LOG_WARN("ignoring invalid lms extra sample arg '%s=%s'", kv.first.c_str(), kv.second.c_str());
            continue;
        }
        if (target == &s.max_order) {
            if (v > kLmsMaxOrder) {
                LOG_WARN("lms_max_order %d is above %d; using %d", v, kLmsMaxOrder, kLmsMaxOrder);
                v = kLmsMaxOrder;
            }
            s.max_order = v < 2 ? 1 : v;
        } else if (target == &s.shift) {
            s.shift = v < 1 ? 0 : v;
        } else {
            if (v > kLmsMaxDivisions) {
                LOG_WARN("lms_divisions %d is above %d; using %d", v, kLmsMaxDivisions, kLmsMaxDivisions);
                v = kLmsMaxDivisions;
            }
            s.divisions = v;
        }
    }
    return s;
}

// The first `cur` coefficients of step i; returns how many of them the
// step uses. Nodes that coincide would divide by zero in the Lagrange
// basis: the step then combines only the newest nodes that are pairwise
// distinct, a lower order instead of NaN.
int lms_coefficients(const std::vector<float> & sigmas, size_t i, int cur, int divisions, float * c) {
    const float step = sigmas[i + 1] - sigmas[i];
    if (divisions == 0) {
        for (int j = 0; j < cur; ++j) {
            c[j] = step;
        }
        return cur;
    }
    if (divisions < 0) {
        for (int j = 0; j < cur; ++j) {
            c[j] = 0.0f;
        }
        return cur;
    }
    int distinct = 1;
    while (distinct < cur) {
        bool clash = false;
        for (int k = 0; k < distinct; ++k) {
            clash = clash || sigmas[i - (size_t) distinct] == sigmas[i - (size_t) k];
        }
        if (clash) {
            break;
        }
        ++distinct;
    }
    const float w     = step / (float) divisions;
    const float start = sigmas[i] + w * 0.5f;
    for (int j = 0; j < distinct; ++j) {
        const float node = sigmas[i - (size_t) j];
        float       sum  = 0.0f;
        for (int q = 0; q < divisions; ++q) {
            const float tau = (float) q * w + start;
            float       l   = 1.0f;
            for (int k = 0; k < distinct; ++k) {
                if (k != j) {
                    const float other = sigmas[i - (size_t) k];
                    l                 = l * ((tau - other) / (node - other));
                }
            }
            sum = sum + l;
        }
        c[j] = w * sum;
    }
    return distinct;
}

} // namespace

dv::Tensor<float> sample_lms(const DenoiseCallback & model, dv::Tensor<float> x, const std::vector<float> & sigmas,
                             const SampleArgs & args) {
    const LmsSettings s = lms_settings(args);
    // M = min(max order, n - 1); the schedule's length only matters below 5
    const int order = std::min(s.max_order, (int) std::min<size_t>(sigmas.size(), kLmsMaxOrder + 1) - 1);
    LOG_DEBUG("linear multi-step sampler: lms_max_order = %i, lms_shift = %i, lms_divisions = %i", order, s.shift,
              s.divisions);
    std::deque<dv::Tensor<float>> history;  // oldest first, at most order - 1
    float                         c[kLmsMaxOrder] = {};
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float       sigma = sigmas[i];
        dv::Tensor<float> d     = denoise(model, x, sigma, (int) i + 1);
        if (d.empty()) {
            return {};
        }
        const int cur  = std::min((int) i + 1, order);
        const int used = lms_coefficients(sigmas, i, cur, s.divisions, c);
        // The derivative paired with c_k: max(1, k - shift) steps back.
        const int64_t stored = (int64_t) history.size();
        const float * older[kLmsMaxOrder] = {};
        for (int k = 1; k < used; ++k) {
            older[k] = history[(size_t) std::min(stored - k + s.shift, stored - 1)].data();
        }
        float *       px = x.data();
        float *       pd = d.data();  // D in, d out
        const float   c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3];
        const float * h1 = older[1];
        const float * h2 = older[2];
        const float * h3 = older[3];
        each_element(x.numel(), [=](int64_t k) {
            const float dk = (px[k] - pd[k]) / sigma;
            pd[k]          = dk;
            float v        = px[k] + dk * c0;
            if (used > 1) {
                v = v + h1[k] * c1;
            }
            if (used > 2) {
                v = v + h2[k] * c2;
            }
            if (used > 3) {
                v = v + h3[k] * c3;
            }
            px[k] = v;
        });
        if (order >= 2) {
            if ((int) history.size() == order - 1) {
                history.pop_front();
            }
            history.push_back(std::move(d));
        }
    }
    return x;
}
