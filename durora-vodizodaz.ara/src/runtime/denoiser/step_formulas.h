// The per-element updates of the exponential integrators' steps, written
// once for every kernel form.
//
// V is float in the portable form and a vector of floats (GCC's vector
// extension, __m256 or __m512) in the wide ones: the operators then act on
// every lane and a float operand stands for itself in each lane, so one
// text gives the same single-precision operations in the same order on one
// lane or sixteen. Each update's order is its whole-tensor formula's; the
// sources that include this compile without contraction.
#pragma once

namespace step_formulas {

template <typename V>
inline V toward(V x, V d, float w) {
    return x + (d - x) * w;
}

template <typename V>
inline V res_2s(V x, V d, V d2, float b1, float b2, float h) {
    return x + ((d - x) * b1 + (d2 - x) * b2) * h;
}

template <typename V>
inline V euler(V x, V d, float sigma, float delta) {
    return x + ((x - d) / sigma) * delta;
}

template <typename V>
inline V res_multistep(V x, V d, V d_prev, float decay, float h, float b1, float b2) {
    return decay * x + h * (b1 * d + b2 * d_prev);
}

template <typename V>
inline V ancestral_noise(V v, V eps, float ratio, float up) {
    return ratio * v + up * eps;
}

template <typename V>
inline V sde_first(V x, V d, float a, float b) {
    return a * x + b * d;
}

template <typename V>
inline V sde_correct(V v, V d, V d_prev, float corr) {
    return v + (d - d_prev) * corr;
}

template <typename V>
inline V sde_noise(V v, V eps, float up) {
    return v + eps * up;
}

} // namespace step_formulas
