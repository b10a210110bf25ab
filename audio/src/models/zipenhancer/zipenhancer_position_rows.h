// The row kernel of ZipEnhancer's fused positional term
// (graph_position_scores): the portable form and the AVX2 form beside it
// (arch/x86/), exposed so that a test can hold the vector form to the
// portable one bit for bit.
#pragma once

#include <cstdint>

namespace engine::audio::zipenhancer::detail {

// y[k] = x[k] + (((c[0][k] p[0] + c[1][k] p[1]) + c[2][k] p[2]) + c[3][k] p[3])
// for k in [0, n), each product and sum rounded on its own; y may be x.
void position_row(float * y, const float * x, const float * const * c, const float * p, int64_t n);
void position_row_avx2(float * y, const float * x, const float * const * c, const float * p, int64_t n);
// True when the AVX2 form may run here.
bool position_row_has_avx2();

}  // namespace engine::audio::zipenhancer::detail
