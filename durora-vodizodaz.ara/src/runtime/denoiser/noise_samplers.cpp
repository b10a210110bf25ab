// The independent and the Brownian-tree noise samplers.
//
// A tree query descends at most 24 levels from [t0, t1], drawing one
// latent-sized normal tensor per level from the tree generator seeded with
// that node's seed, and ends in a linear interpolation inside its last cell.
// Only the queried times are cached; a sampling run asks for each interior
// time twice (as the end of one step and the start of the next), so every
// time is computed once.

#include "runtime/denoiser/noise_samplers.h"

#include "core/parallel.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <utility>

namespace {

constexpr int64_t kGrain = 65536;
constexpr int     kTreeDepth = 24;

uint32_t bits_of(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

// out[i] = a[i] * wa + b[i] * wb
dv::Tensor<float> weighted_sum(const dv::Tensor<float> & a, float wa, const dv::Tensor<float> & b, float wb) {
    dv::Tensor<float> out(a.shape());
    const float * pa = a.data();
    const float * pb = b.data();
    float *       po = out.data();
    dv::parallel_for(0, out.numel(), kGrain, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) {
            po[i] = pa[i] * wa + pb[i] * wb;
        }
    });
    return out;
}

} // namespace

IIDGaussianNoiseSampler::IIDGaussianNoiseSampler(const dv::Tensor<float> & x, std::shared_ptr<RNG> r) :
    rng(std::move(r)),
    shape(x.shape()) {}

dv::Tensor<float> IIDGaussianNoiseSampler::operator()(double, double) { return dv::Tensor<float>::randn(shape, rng); }

uint64_t brownian_seed_mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

BrownianTreeNoiseSampler::BrownianTreeNoiseSampler(const dv::Tensor<float> & x, double start, double end,
                                                   std::shared_ptr<RNG> r, std::shared_ptr<RNG> tree) :
    t0(start),
    t1(end),
    shape(x.shape()),
    rng(std::move(r)),
    tree_rng(std::move(tree)) {}

void BrownianTreeNoiseSampler::initialise() {
    if (!rng) {
        // the same refusal as every other draw from a missing generator
        (void) dv::Tensor<float>::randn({ 2 }, rng);
    }
    const std::vector<float> v   = rng->randn(2);
    const uint64_t           raw = (uint64_t) bits_of(v[0]) | ((uint64_t) bits_of(v[1]) << 32);
    root_seed                    = brownian_seed_mix(raw + 0x9e3779b97f4a7c15ull);
    if (tree_rng) {
        tree_rng->manual_seed(brownian_seed_mix(raw + 0xbf58476d1ce4e5b9ull));
    }
    dv::Tensor<float> z = dv::Tensor<float>::randn(shape, tree_rng);
    const float       s = sqrtf((float) (t1 - t0));
    float *           p = z.data();
    dv::parallel_for(0, z.numel(), kGrain, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) {
            p[i] = p[i] * s;
        }
    });
    w_t1        = std::move(z);
    initialised = true;
}

dv::Tensor<float> BrownianTreeNoiseSampler::bridge(double a, double b, const dv::Tensor<float> & w_a,
                                                   const dv::Tensor<float> & w_b, double t, uint64_t seed,
                                                   int depth) {
    const double width = b - a;
    if (depth <= 0 || width < 1e-9) {
        const float f = b > a ? (float) ((t - a) / width) : 0.5f;
        return weighted_sum(w_a, 1.0f - f, w_b, f);
    }
    tree_rng->manual_seed(seed);
    dv::Tensor<float> w_m = dv::Tensor<float>::randn(shape, tree_rng);
    const double      m   = (a + b) * 0.5;
    const float       sd  = (float) sqrt((m - a) * (b - m) / width);
    const float *     pa  = w_a.data();
    const float *     pb  = w_b.data();
    float *           pm  = w_m.data();
    dv::parallel_for(0, w_m.numel(), kGrain, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) {
            pm[i] = (pa[i] + pb[i]) * 0.5f + pm[i] * sd;
        }
    });
    if (t == m) {
        return w_m;
    }
    if (t < m) {
        return bridge(a, m, w_a, w_m, t, brownian_seed_mix(seed + 1), depth - 1);
    }
    return bridge(m, b, w_m, w_b, t, brownian_seed_mix(seed + 2), depth - 1);
}

dv::Tensor<float> BrownianTreeNoiseSampler::w(double t) {
    auto it = cache.find(t);
    if (it != cache.end()) {
        return it->second;
    }
    dv::Tensor<float> value = bridge(t0, t1, dv::Tensor<float>(shape), w_t1, t, root_seed, kTreeDepth);
    cache.emplace(t, value);
    return value;
}

dv::Tensor<float> BrownianTreeNoiseSampler::operator()(double sigma, double sigma_next) {
    if (!initialised) {
        initialise();
    }
    const double t_lo = std::min(t1, std::max(t0, std::min(sigma, sigma_next)));
    const double t_hi = std::min(t1, std::max(t0, std::max(sigma, sigma_next)));
    dv::Tensor<float> out = w(t_hi);
    const dv::Tensor<float> lo = w(t_lo);
    const float k = 1.0f / sqrtf((float) std::max(1e-12, fabs(sigma_next - sigma)));
    float *       po = out.data();
    const float * pl = lo.data();
    dv::parallel_for(0, out.numel(), kGrain, [&](int64_t a, int64_t b) {
        for (int64_t i = a; i < b; ++i) {
            po[i] = (po[i] - pl[i]) * k;
        }
    });
    return out;
}
