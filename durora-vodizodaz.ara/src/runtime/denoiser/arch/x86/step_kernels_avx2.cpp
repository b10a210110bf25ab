// The step kernels on eight lanes (AVX2, no FMA: the updates round each
// operation as the portable form does). A range's last part of fewer than
// eight elements goes through masked loads and stores.
//
// The source compiles with -mavx2 and includes nothing but the intrinsics
// and the kernels' own headers, so no shared inline code is built for AVX2.
#include <immintrin.h>

#include "runtime/denoiser/step_kernel_set.h"

namespace step_kernels {

namespace {

struct Avx2Lanes {
    using V                    = __m256;
    static constexpr int width = 8;
    static __m256        load(const float * p) { return _mm256_loadu_ps(p); }
    static void          store(float * p, __m256 v) { _mm256_storeu_ps(p, v); }
    static __m256i       first(int r) {
              return _mm256_cmpgt_epi32(_mm256_set1_epi32(r), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    static __m256 load_part(const float * p, int r) { return _mm256_maskload_ps(p, first(r)); }
    static void   store_part(float * p, __m256 v, int r) { _mm256_maskstore_ps(p, first(r), v); }
};

const Kernels g_avx2 = KernelSet<Avx2Lanes>::table();

} // namespace

const Kernels * avx2_kernels() { return &g_avx2; }

} // namespace step_kernels
