// The default generator and the random tensor constructors. The values are
// produced one after another on the calling thread, so their order never
// depends on a thread count.
#include "core/rng.h"

#include <math.h>

#include <string>

namespace {

constexpr uint32_t kModulus = 2147483647u;  // 2^31 - 1

// 48271 * x mod (2^31 - 1) without leaving 32-bit arithmetic.
uint32_t lcg_next(uint32_t x) {
    const int32_t t = 48271 * (int32_t) (x % 44488u) - 3399 * (int32_t) (x / 44488u);
    return t >= 0 ? (uint32_t) t : (uint32_t) (t + (int32_t) kModulus);
}

// A draw in [1, 2^31 - 2] as a single-precision value in [-1, 1].
float uniform_of(uint32_t x) {
    const float f = (float) (x - 1);
    const float c = f * 0x1p-31f;
    return (c + c) - 1.0f;
}

} // namespace

void STDDefaultRNG::manual_seed(unsigned long long seed) {
    const uint32_t s = (uint32_t) (seed & 0xFFFFFFFFull) % kModulus;
    state_ = s == 0 ? 1 : s;
}

std::vector<float> STDDefaultRNG::randn(unsigned int n) {
    std::vector<float> out;
    bool has_second = false;
    float second = 0.0f;
    while (out.size() < n) {
        if (has_second) {
            out.push_back(second);
            has_second = false;
            continue;
        }
        float u1, u2, s;
        do {
            state_ = lcg_next(state_);
            u1 = uniform_of(state_);
            state_ = lcg_next(state_);
            u2 = uniform_of(state_);
            s = u1 * u1 + u2 * u2;
        } while (s > 1.0f || s == 0.0f);
        const float l = logf(s);
        const float m = -2.0f * l;
        const float q = m / s;
        const float F = sqrtf(q);
        out.push_back(u1 * F);
        second = u2 * F;
        has_second = true;
    }
    return out;
}

std::shared_ptr<RNG> STDDefaultRNG::clone() const {
    return std::make_shared<STDDefaultRNG>(*this);
}

namespace dv {

template <typename T>
Tensor<T> Tensor<T>::randn(std::vector<int64_t> shape, const std::shared_ptr<RNG> & rng) {
    if (!rng) {
        tensor_throw_invalid_argument("Tensor randn requires a valid RNG");
    }
    const int64_t n = tensor_numel(shape);
    // The request to the generator is 32 bits wide, so a count of 2^32 or
    // more can never be filled: it fails with the length check's message for
    // the low 32 bits it would have drawn, before drawing them (up to 2^32 - 1
    // values, 16 GiB, only to be refused) and with the generator untouched.
    if ((uint64_t) n > 0xFFFFFFFFull) {
        tensor_throw_invalid_argument("Tensor data size does not match shape: data.size()=" +
                                      std::to_string((uint64_t) n & 0xFFFFFFFFull) +
                                      ", shape=" + tensor_shape_to_string(shape) + ", numel=" + std::to_string(n));
    }
    std::vector<float> values = rng->randn((unsigned int) n);
    return Tensor(std::move(shape), std::move(values));
}

template <typename T>
Tensor<T> Tensor<T>::randn_like(const Tensor & like, const std::shared_ptr<RNG> & rng) {
    return Tensor::randn(like.shape(), rng);
}

template Tensor<float> Tensor<float>::randn(std::vector<int64_t> shape, const std::shared_ptr<RNG> & rng);
template Tensor<float> Tensor<float>::randn_like(const Tensor<float> & like, const std::shared_ptr<RNG> & rng);

template <>
Tensor<float> randn_like<float>(const Tensor<float> & like, const std::shared_ptr<RNG> & rng) {
    return Tensor<float>::randn(like.shape(), rng);
}

} // namespace dv
