// Where the stochastic sampling methods get their noise: a call with the
// step's (sigma, next sigma) returns a standard-normal tensor shaped like the
// latent.
//
// IIDGaussianNoiseSampler draws fresh values from the sampler's generator on
// every call. BrownianTreeNoiseSampler returns normalised increments of one
// Brownian path W over [t0, t1] (time = sigma), built lazily by seeded
// midpoint bisection: every node's seed is a function of the root seed and
// its path from the root, so W(t) depends on the seed, the interval, the
// generator kind and the shape, never on which times were asked for before.
// The first request takes two values from the sampler's generator to derive
// the root seed; nothing is drawn from it at construction or afterwards.
#pragma once

#include "core/rng.h"
#include "core/tensor.h"

#include <stdint.h>

#include <map>
#include <memory>
#include <vector>

class NoiseSampler {
  public:
    // A new tensor each call; the caller may modify it.
    virtual dv::Tensor<float> operator()(double sigma, double sigma_next) = 0;
    virtual ~NoiseSampler() = default;
};

class IIDGaussianNoiseSampler : public NoiseSampler {
  public:
    // Only x's shape is kept; rng is shared with the caller.
    IIDGaussianNoiseSampler(const dv::Tensor<float> & x, std::shared_ptr<RNG> rng);
    // Both sigmas are ignored.
    dv::Tensor<float> operator()(double sigma, double sigma_next) override;

    std::shared_ptr<RNG> rng;
    std::vector<int64_t> shape;
};

// The SplitMix64 finaliser that derives the tree's seeds.
uint64_t brownian_seed_mix(uint64_t z);

class BrownianTreeNoiseSampler : public NoiseSampler {
  public:
    // t0 < t1; tree_rng becomes the sampler's own and is re-seeded before
    // every draw. Draws nothing.
    BrownianTreeNoiseSampler(const dv::Tensor<float> & x, double t0, double t1, std::shared_ptr<RNG> rng,
                             std::shared_ptr<RNG> tree_rng);
    // (W(hi) - W(lo)) / sqrt(|sigma_next - sigma|), both sigmas clamped into
    // [t0, t1] for W, the normaliser on the unclamped ones.
    dv::Tensor<float> operator()(double sigma, double sigma_next) override;

    // The path value at t (cached per exact t).
    dv::Tensor<float> w(double t);
    // One bisection level between (a, W_a) and (b, W_b) towards t.
    dv::Tensor<float> bridge(double a, double b, const dv::Tensor<float> & w_a, const dv::Tensor<float> & w_b,
                             double t, uint64_t seed, int depth);

    double                               t0;
    double                               t1;
    std::vector<int64_t>                 shape;
    std::shared_ptr<RNG>                 rng;
    std::shared_ptr<RNG>                 tree_rng;
    uint64_t                             root_seed   = 0;
    bool                                 initialised = false;
    dv::Tensor<float>                    w_t1;
    std::map<double, dv::Tensor<float>>  cache;

  private:
    void initialise();
};
