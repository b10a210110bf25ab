// Standard-normal noise: the generator interface RNG (held by shared
// handle) and its default, bit-exact implementation STDDefaultRNG, with the
// tensor constructors that fill a host tensor from a generator in memory
// order. A seed must reproduce the same image, so STDDefaultRNG fixes every
// rounding: the minimal standard linear congruential generator (48271,
// modulus 2^31 - 1, Schrage's method) feeding the polar method in single
// precision (the C library's logf and sqrtf).
#pragma once

#include "core/tensor.h"

#include <memory>
#include <vector>

class RNG {
  public:
    virtual ~RNG() = default;
    // Resets the state from a seed.
    virtual void manual_seed(unsigned long long seed) = 0;
    // n standard-normal values; advances the state.
    virtual std::vector<float> randn(unsigned int n) = 0;
    // A new, independent generator in the same state.
    virtual std::shared_ptr<RNG> clone() const = 0;
};

class STDDefaultRNG : public RNG {
  public:
    // Only the low 32 bits of the seed count; (seed mod 2^32) mod (2^31 - 1),
    // 0 becoming 1.
    void manual_seed(unsigned long long seed) override;
    // Values come in pairs from fresh draws; the second value of the last
    // pair of an odd count is dropped, never carried into the next call.
    std::vector<float> randn(unsigned int n) override;
    std::shared_ptr<RNG> clone() const override;

    uint32_t state() const { return state_; }

  private:
    uint32_t state_ = 1;  // in [1, 2^31 - 2]
};

namespace dv {

// dv::Tensor<float>::randn with the shape of `like`.
template <typename T> Tensor<T> randn_like(const Tensor<T> & like, const std::shared_ptr<RNG> & rng);
template <> Tensor<float> randn_like<float>(const Tensor<float> & like, const std::shared_ptr<RNG> & rng);

} // namespace dv
