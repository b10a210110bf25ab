// The fused run-time LoRA rows over eight values at a time, kRowBlock rows
// together. down · x runs across the rank: for each input k, x's value is
// broadcast against k's row of down transposed (16 ranks, two vectors), so
// every accumulator is a chain of its own and each load of the factor
// serves all the rows of the block. up · d runs the same way across 16
// outputs at a time against d's broadcast values. Sums are in another order
// than the portable form's, so the results agree to rounding, not to the
// bit.
#include "model/adapter/lora_rows.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace lora_rows {

namespace {

// acc[t][..] += sum over k < steps of w[k][0 .. 8·G) · b[t][k], for the
// MR rows of b (bs apart) and rows of w ws apart: the one step of both
// products, with w the factor transposed and b the rows' values.
template <int MR, int G>
__attribute__((target("avx2,fma"))) inline void broadcast_steps(__m256 (&acc)[MR][G], const float * w, int64_t ws,
                                                                const float * b, int64_t bs, int64_t steps) {
    for (int64_t k = 0; k < steps; ++k, w += ws) {
        __m256 wv[G];
#pragma GCC unroll 8
        for (int v = 0; v < G; ++v) {
            wv[v] = _mm256_loadu_ps(w + 8 * v);
        }
#pragma GCC unroll 8
        for (int t = 0; t < MR; ++t) {
            const __m256 bt = _mm256_broadcast_ss(b + t * bs + k);
#pragma GCC unroll 8
            for (int v = 0; v < G; ++v) {
                acc[t][v] = _mm256_fmadd_ps(wv[v], bt, acc[t][v]);
            }
        }
    }
}

// d[t][g .. g + 8·G) of the block's MR rows
template <int MR, int G>
__attribute__((target("avx2,fma"))) inline void down_block(const Rows & r, const float * x, int64_t g) {
    __m256 acc[MR][G];
#pragma GCC unroll 8
    for (int t = 0; t < MR; ++t) {
#pragma GCC unroll 8
        for (int v = 0; v < G; ++v) {
            acc[t][v] = _mm256_setzero_ps();
        }
    }
    broadcast_steps<MR, G>(acc, r.downt + g, r.R, x, r.xs, r.K);
#pragma GCC unroll 8
    for (int t = 0; t < MR; ++t) {
#pragma GCC unroll 8
        for (int v = 0; v < G; ++v) {
            _mm256_storeu_ps(r.d + t * r.R + g + 8 * v, acc[t][v]);
        }
    }
}

// y[t][n .. n + 8·G) += sum over j of upt[j][..] · d[t][j]
template <int MR, int G>
__attribute__((target("avx2,fma"))) inline void up_block(const Rows & r, float * y, int64_t n) {
    const int64_t ys = r.ys;  // a local: the stores below could alias the record
    __m256        acc[MR][G];
#pragma GCC unroll 8
    for (int t = 0; t < MR; ++t) {
#pragma GCC unroll 8
        for (int v = 0; v < G; ++v) {
            acc[t][v] = _mm256_loadu_ps(y + t * ys + n + 8 * v);
        }
    }
    broadcast_steps<MR, G>(acc, r.upt + n, r.N, r.d, r.R, r.R);
#pragma GCC unroll 8
    for (int t = 0; t < MR; ++t) {
#pragma GCC unroll 8
        for (int v = 0; v < G; ++v) {
            _mm256_storeu_ps(y + t * ys + n + 8 * v, acc[t][v]);
        }
    }
}

template <int MR>
__attribute__((target("avx2,fma"))) void block(const Rows & r, const float * x, float * y) {
    // the rows of y were last written by the layer's product, mostly on
    // other cores: ask for them before the down step, which does not
    // touch them
    for (int t = 0; t < MR; ++t) {
        for (int64_t n = 0; n < r.N; n += 16) {
            _mm_prefetch(reinterpret_cast<const char *>(y + t * r.ys + n), _MM_HINT_T0);
        }
    }
    int64_t g = 0;
    for (; g + 16 <= r.R; g += 16) {
        down_block<MR, 2>(r, x, g);
    }
    if (g < r.R) {
        down_block<MR, 1>(r, x, g);
    }
    int64_t n = 0;
    for (; n + 16 <= r.N; n += 16) {
        up_block<MR, 2>(r, y, n);
    }
    if (n + 8 <= r.N) {
        up_block<MR, 1>(r, y, n);
        n += 8;
    }
    for (; n < r.N; ++n) {
        #pragma GCC unroll 8
        for (int t = 0; t < MR; ++t) {
            float s = y[t * r.ys + n];
            for (int64_t j = 0; j < r.R; ++j) {
                s += r.upt[j * r.N + n] * r.d[t * r.R + j];
            }
            y[t * r.ys + n] = s;
        }
    }
}

}  // namespace

__attribute__((target("avx2,fma"))) void add_rows_avx2(const Rows & r) {
    static_assert(kRowBlock == 6, "the blocks below go up to six rows");
    int64_t i = 0;
    for (; i + kRowBlock <= r.rows; i += kRowBlock) {
        block<6>(r, r.x + i * r.xs, r.y + i * r.ys);
    }
    const float * x = r.x + i * r.xs;
    float *       y = r.y + i * r.ys;
    switch (r.rows - i) {
        case 5: block<5>(r, x, y); break;
        case 4: block<4>(r, x, y); break;
        case 3: block<3>(r, x, y); break;
        case 2: block<2>(r, x, y); break;
        case 1: block<1>(r, x, y); break;
        default: break;
    }
}

}  // namespace lora_rows

#endif
