// The step kernels on sixteen lanes (AVX-512F; contraction stays off, so
// the updates round each operation as the portable form does). A range's
// last part of fewer than sixteen elements goes through masked loads and
// stores.
//
// The source compiles with -mavx512f and includes nothing but the
// intrinsics and the kernels' own headers, so no shared inline code is
// built for AVX-512.
#include <immintrin.h>

#include "runtime/denoiser/step_kernel_set.h"

namespace step_kernels {

namespace {

struct Avx512Lanes {
    using V                    = __m512;
    static constexpr int width = 16;
    static __m512        load(const float * p) { return _mm512_loadu_ps(p); }
    static void          store(float * p, __m512 v) { _mm512_storeu_ps(p, v); }
    static __mmask16     first(int r) { return (__mmask16) ((1u << r) - 1u); }
    static __m512        load_part(const float * p, int r) { return _mm512_maskz_loadu_ps(first(r), p); }
    static void          store_part(float * p, __m512 v, int r) { _mm512_mask_storeu_ps(p, first(r), v); }
};

const Kernels g_avx512 = KernelSet<Avx512Lanes>::table();

} // namespace

const Kernels * avx512_kernels() { return &g_avx512; }

} // namespace step_kernels
