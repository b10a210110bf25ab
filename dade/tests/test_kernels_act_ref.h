// Double-precision references of the activations that the GLU and UNARY
// kernels compute, with the constants as the kernels hold them.
#pragma once

#include "dade.h"

#include <cmath>

namespace act_ref {

inline constexpr double k_sqrt_2_pi = 0.7978846;
inline constexpr double k_coef_a    = 0.044715;
inline constexpr double k_quick     = 1.702;

// x rounded to f16 and back: the index of an f16 table entry.
inline double round_f16(double x) {
    return dade_fp16_to_fp32(dade_fp32_to_fp16((float) x));
}

inline double gelu_tanh(double x) {
    return 0.5 * x * (1.0 + std::tanh(k_sqrt_2_pi * x * (1.0 + k_coef_a * x * x)));
}

inline double gelu_erf(double x) {
    return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
}

inline double silu(double x) {
    return x / (1.0 + std::exp(-x));
}

inline double gelu_quick(double x) {
    return x / (1.0 + std::exp(-k_quick * x));
}

} // namespace act_ref
