// The row kernel of the Snake activations, y = x + sin(a x)^2 / d for one
// channel's row of frames, in a portable form and vector forms beside it
// (arch/x86/), picked at run time. The portable form rounds as the graph of
// element-wise nodes it replaces does (product, sine, square, quotient,
// sum); the vector forms take the sine from their own polynomial, within a
// few units in the last place of the library's, and give the same bits as
// each other.
#pragma once

#include <cstdint>

namespace engine::modules::detail {

enum class SnakeForm { portable, avx2, avx512 };

// y[k] = x[k] + sin(x[k] a)^2 / d for k in [0, n); y may be x.
void snake_row(float * y, const float * x, int64_t n, float a, float d);
void snake_row_avx2(float * y, const float * x, int64_t n, float a, float d);
void snake_row_avx512(float * y, const float * x, int64_t n, float a, float d);

// Whether the processor runs a form.
bool snake_form_available(SnakeForm form);
// The widest form available and within the limit (by default none: the
// widest the processor runs). Benchmarks lower the limit to time the AVX2
// form on a processor with AVX-512; set only while no graph runs.
SnakeForm snake_best_form();
void set_snake_form_limit(SnakeForm widest);

using SnakeRowFn = void (*)(float *, const float *, int64_t, float, float);
SnakeRowFn snake_row_fn(SnakeForm form);

}  // namespace engine::modules::detail
