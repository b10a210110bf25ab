// AVX2 form of the q8_0 product tiles (matmul-q8-tiles.h), for processors
// without AVX-512 VNNI, where the q8_0 dot product runs its AVX2 form.
//
// Every step is that form's: a block's eight lanes from the weight bytes'
// magnitudes times the activation bytes with the weights' signs (pairs of
// products as 16-bit sums, then pairs of those as 32-bit ones), converted
// and multiplied by the block's dx·dy into the accumulator of its place in
// a four-block step, the tail blocks into the first and the same final sum.
// The integers are the same for any bytes (an activation's -128 too), so no
// row is left to the dot product. A tile of 1 weight row by 2 activation
// rows holds its 8 accumulators and its operands in the 16 registers; what
// it saves over the dot product is a weight block's magnitudes taken once
// for both rows and every block's scales widened once a call.
#include "dade-common.h"
#include "dade-cpu/matmul-q8-tiles.h"
#include "q8-0-row-end-avx2.h"

#include <immintrin.h>

#include <vector>

namespace {

constexpr int kTileCols = 2;

// One block of weight row x against C activation rows into accumulators a[.][k].
template <int C>
inline void block_step(const block_q8_0 * x, const block_q8_0 * const * y, int b, float dx, const float * const * dy,
                       __m256 (&a)[C][4], int k) {
    const __m256i qx = load256(x[b].qs);
    const __m256i ax = _mm256_sign_epi8(qx, qx);
#pragma GCC unroll 4
    for (int j = 0; j < C; ++j) {
        const __m256i sy = _mm256_sign_epi8(load256(y[j][b].qs), qx);
        const __m256  v  = _mm256_cvtepi32_ps(_mm256_madd_epi16(_mm256_set1_epi16(1), _mm256_maddubs_epi16(ax, sy)));
        a[j][k]          = _mm256_fmadd_ps(_mm256_set1_ps(dx * dy[j][b]), v, a[j][k]);
    }
}

template <int C>
void tile(const block_q8_0 * x, const float * dx, const block_q8_0 * const * y, const float * const * dy, int nb,
          float * const * d, int i) {
    __m256 a[C][4];
    for (int j = 0; j < C; ++j) {
        for (int k = 0; k < 4; ++k) {
            a[j][k] = _mm256_setzero_ps();
        }
    }
    int b = 0;
    for (; b + 3 < nb; b += 4) {
        block_step<C>(x, y, b, dx[b], dy, a, 0);
        block_step<C>(x, y, b + 1, dx[b + 1], dy, a, 1);
        block_step<C>(x, y, b + 2, dx[b + 2], dy, a, 2);
        block_step<C>(x, y, b + 3, dx[b + 3], dy, a, 3);
    }
    for (; b < nb; ++b) {
        block_step<C>(x, y, b, dx[b], dy, a, 0);
    }
    for (int j = 0; j < C; ++j) {
        d[j][i] = q8_0_sum_avx2(a[j][0], a[j][1], a[j][2], a[j][3]);
    }
}

} // namespace

namespace dade::cpu::avx2 {

uint64_t q8_0_tiles(int n, const void * x, size_t bx, int nx, const void * const * y, float * const * d, int ny) {
    const int nb = n / QK8_0;
    // every block's scale as a float, once a call: the weight rows' and
    // the activation rows', per thread and sized by the call
    static thread_local std::vector<float> dxs, dys;
    dxs.resize((size_t) nx * nb);
    dys.resize((size_t) ny * nb);
    for (int i = 0; i < nx; ++i) {
        const block_q8_0 * xi = (const block_q8_0 *) ((const char *) x + (size_t) i * bx);
        widen_scales(xi, nb, dxs.data() + (size_t) i * nb);
    }
    for (int j = 0; j < ny; ++j) {
        widen_scales((const block_q8_0 *) y[j], nb, dys.data() + (size_t) j * nb);
    }
    for (int j0 = 0; j0 < ny; j0 += kTileCols) {
        const int          c = ny - j0 < kTileCols ? ny - j0 : kTileCols;
        const block_q8_0 * cy[kTileCols];
        const float *      cdy[kTileCols];
        for (int j = 0; j < c; ++j) {
            cy[j]  = (const block_q8_0 *) y[j0 + j];
            cdy[j] = dys.data() + (size_t) (j0 + j) * nb;
        }
        for (int i = 0; i < nx; ++i) {
            const block_q8_0 * xi  = (const block_q8_0 *) ((const char *) x + (size_t) i * bx);
            const float *      cdx = dxs.data() + (size_t) i * nb;
            if (c == 2) {
                tile<2>(xi, cdx, cy, cdy, nb, d + j0, i);
            } else {
                tile<1>(xi, cdx, cy, cdy, nb, d + j0, i);
            }
        }
    }
    return 0;
}

} // namespace dade::cpu::avx2
