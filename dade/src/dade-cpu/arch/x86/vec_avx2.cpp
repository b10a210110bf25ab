// AVX2/FMA/F16C forms of the vector helpers. Every step matches the
// portable forms in vec.cpp: the same lanes, fused steps and folding order.

#include "../../vec.h"
#include "dade-cpu/dade-cpu-kernel.h"
#include "exp-scale-avx2.h"

#include <immintrin.h>
#include <math.h>

namespace {

// lanes j and j+4 first, then (w0 + w1) + (w2 + w3)
inline float fold_p(__m256 v) {
    __m128 w = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    w        = _mm_hadd_ps(w, w); // w0+w1, w2+w3, ...
    w        = _mm_hadd_ps(w, w); // (w0+w1)+(w2+w3)
    return _mm_cvtss_f32(w);
}

// lanes j and j+4 first, then (w0 + w2) + (w1 + w3)
inline float fold_q(__m256 v) {
    __m128 w = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    w        = _mm_add_ps(w, _mm_movehl_ps(w, w));     // w0+w2, w1+w3, ...
    w        = _mm_add_ss(w, _mm_movehdup_ps(w));      // (w0+w2)+(w1+w3)
    return _mm_cvtss_f32(w);
}

// A weight row (of a matrix-vector product) streams from memory once, and
// one thread's hardware prefetcher keeps too few lines in flight to reach
// its share of the bandwidth: the f16 and bf16 weight rows are asked for
// this many bytes ahead. Past the end of a row this reaches into the next row, which in a
// matrix is the next one read. 2 KB ahead is about what the out-of-order
// window has in flight already: 4 KB read a decode's f16 products 6-12%
// faster on one thread and on four (8 and 16 KB lost on four).
constexpr int kPrefetchDistance = 4096;

inline __m256 load_f16(const dade_fp16_t * p) {
    return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) p));
}

inline __m256 load_bf16(const dade_bf16_t * p) {
    const __m256i h = _mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i *) p));
    return _mm256_castsi256_ps(_mm256_slli_epi32(h, 16));
}

inline float f16_to_f32(dade_fp16_t h) {
    return _cvtsh_ss(h);
}

inline float bf16_to_f32(dade_bf16_t h) {
    return dade_fp32_from_bits((uint32_t) h.bits << 16);
}

// The eight-lane exponential (exp-scale-avx2.h).
inline __m256 v_expf(__m256 t) {
    return exp8_avx2(t);
}

} // namespace

namespace dade::cpu::avx2 {

void vec_dot_f32(int n, float * s, const float * x, const float * y) {
    const int nb = n & ~31;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    for (int i = 0; i < nb; i += 32) {
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i),      _mm256_loadu_ps(y + i),      a0);
        a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8),  _mm256_loadu_ps(y + i + 8),  a1);
        a2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 16), _mm256_loadu_ps(y + i + 16), a2);
        a3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 24), _mm256_loadu_ps(y + i + 24), a3);
    }
    float sum = fold_p(_mm256_add_ps(_mm256_add_ps(a0, a2), _mm256_add_ps(a1, a3)));
    for (int i = nb; i < n; ++i) {
        sum = fmaf(x[i], y[i], sum);
    }
    *s = sum;
}

void vec_dot_f16(int n, float * s, const dade_fp16_t * x, const dade_fp16_t * y) {
    const int nb = n & ~31;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    for (int i = 0; i < nb; i += 32) {
        a0 = _mm256_fmadd_ps(load_f16(x + i),      load_f16(y + i),      a0);
        a1 = _mm256_fmadd_ps(load_f16(x + i + 8),  load_f16(y + i + 8),  a1);
        a2 = _mm256_fmadd_ps(load_f16(x + i + 16), load_f16(y + i + 16), a2);
        a3 = _mm256_fmadd_ps(load_f16(x + i + 24), load_f16(y + i + 24), a3);
    }
    double sum = fold_p(_mm256_add_ps(_mm256_add_ps(a0, a2), _mm256_add_ps(a1, a3)));
    for (int i = nb; i < n; ++i) {
        const float p = f16_to_f32(x[i]) * f16_to_f32(y[i]);
        sum += (double) p;
    }
    *s = (float) sum;
}

void vec_dot_bf16(int n, float * s, const dade_bf16_t * x, const dade_bf16_t * y) {
    const int nb = n & ~31;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    const char * ahead = (const char *) x + kPrefetchDistance;
    for (int i = 0; i < nb; i += 32) {
        _mm_prefetch(ahead + 2 * i, _MM_HINT_T0);
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(load_bf16(x + i),      load_bf16(y + i)));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(load_bf16(x + i + 8),  load_bf16(y + i + 8)));
        a2 = _mm256_add_ps(a2, _mm256_mul_ps(load_bf16(x + i + 16), load_bf16(y + i + 16)));
        a3 = _mm256_add_ps(a3, _mm256_mul_ps(load_bf16(x + i + 24), load_bf16(y + i + 24)));
    }
    double sum = fold_q(_mm256_add_ps(_mm256_add_ps(a0, a2), _mm256_add_ps(a1, a3)));
    for (int i = nb; i < n; ++i) {
        const float p = bf16_to_f32(x[i]) * bf16_to_f32(y[i]);
        sum += (double) p;
    }
    *s = (float) sum;
}

void vec_dot_f16_f32(int n, float * s, const dade_fp16_t * x, const float * y) {
    int nb = n & ~31;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    // one 64-byte line of x per block, asked for ahead of its use
    const char * ahead = (const char *) x + kPrefetchDistance;
    for (int i = 0; i < nb; i += 32) {
        _mm_prefetch(ahead + 2 * i, _MM_HINT_T0);
        a0 = _mm256_fmadd_ps(load_f16(x + i),      _mm256_loadu_ps(y + i),      a0);
        a1 = _mm256_fmadd_ps(load_f16(x + i + 8),  _mm256_loadu_ps(y + i + 8),  a1);
        a2 = _mm256_fmadd_ps(load_f16(x + i + 16), _mm256_loadu_ps(y + i + 16), a2);
        a3 = _mm256_fmadd_ps(load_f16(x + i + 24), _mm256_loadu_ps(y + i + 24), a3);
    }
    for (; nb + 8 <= n; nb += 8) {
        a0 = _mm256_fmadd_ps(load_f16(x + nb), _mm256_loadu_ps(y + nb), a0);
    }
    double sum = fold_q(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
    for (int i = nb; i < n; ++i) {
        const float p = f16_to_f32(x[i]) * y[i];
        sum += (double) p;
    }
    *s = (float) sum;
}

// Bytes ahead of a pair of rows that lie one after the other (a matrix's
// rows, see vec_dot_f16_f32_pair), or a whole pair where that is longer.
constexpr size_t kRunLead = 6144;

// Two weight rows of a matrix-vector product at a time, each summed in the
// single-row form's order (four sums over blocks of 32, the rest of the
// eights into the first, the fold, the tail in double): the same bits, with
// the activation's loads shared and two weight streams in flight. On one
// thread a decode token's f16 products read 12.3-12.6 GB/s one row at a
// time and 14.0-14.8 two at a time.
// Where the second row follows the first in memory, the pair's bytes are
// one run, and its lines are asked for as one run too, two lines a block,
// kRunLead bytes (or one pair, where longer) past the run's start and
// moving at the rate the pair is read: the memory then sees one stream in
// order, where a request ahead of each row (below) makes two that jump
// from row to row. Measured on Zen 5 (one process, in turns): GPT-2's f16
// products on one thread 6.2 ms a token against 7.1, its rows of 768 at
// 42 GB/s against 35 (the plain read 43-45), the rows of 3072 at the same
// rate as before; the 1.1B shape's f16 products 0.94-0.95 of the read
// against 0.82; without any request ahead the rows of 768 read at 17 GB/s.
// Rows apart (a view's) ask for each row's lines kPrefetchDistance ahead;
// where that passes the row's end, in the row two further on (the pair
// after this one reads the rows that follow it). The requests stay T0: with
// the non-temporal hint the repacked kernels take (weight-stream-requests.h)
// GPT-2's f16 products on four threads read their weights at 0.86-0.98 of
// the read's rate against 1.03-1.07 (the token 2.80-3.22 ms against
// 2.72-2.88 at bounds within 5%), and on one thread within 1-3%.
static void vec_dot_f16_f32_pair(int n, float * s, const dade_fp16_t * x0, const dade_fp16_t * x1, size_t bx,
                                 const float * y) {
    int    nb = n & ~31;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    __m256 b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps();
    __m256 b2 = _mm256_setzero_ps(), b3 = _mm256_setzero_ps();
    const size_t row  = (size_t) n * sizeof(dade_fp16_t);
    const bool   run  = bx == row;
    const char * lead = (const char *) x0 + (2 * row > kRunLead ? 2 * row : kRunLead);
    for (int i = 0; i < nb; i += 32) {
        if (run) {
            // the pair has read 4 i bytes of its run
            _mm_prefetch(lead + 4 * (size_t) i, _MM_HINT_T0);
            _mm_prefetch(lead + 4 * (size_t) i + 64, _MM_HINT_T0);
        } else {
            size_t ahead = 2 * (size_t) i + kPrefetchDistance;
            if (ahead >= row) {
                ahead += bx;
            }
            _mm_prefetch((const char *) x0 + ahead, _MM_HINT_T0);
            _mm_prefetch((const char *) x1 + ahead, _MM_HINT_T0);
        }
        const __m256 y0 = _mm256_loadu_ps(y + i), y1 = _mm256_loadu_ps(y + i + 8);
        const __m256 y2 = _mm256_loadu_ps(y + i + 16), y3 = _mm256_loadu_ps(y + i + 24);
        a0 = _mm256_fmadd_ps(load_f16(x0 + i),      y0, a0);
        b0 = _mm256_fmadd_ps(load_f16(x1 + i),      y0, b0);
        a1 = _mm256_fmadd_ps(load_f16(x0 + i + 8),  y1, a1);
        b1 = _mm256_fmadd_ps(load_f16(x1 + i + 8),  y1, b1);
        a2 = _mm256_fmadd_ps(load_f16(x0 + i + 16), y2, a2);
        b2 = _mm256_fmadd_ps(load_f16(x1 + i + 16), y2, b2);
        a3 = _mm256_fmadd_ps(load_f16(x0 + i + 24), y3, a3);
        b3 = _mm256_fmadd_ps(load_f16(x1 + i + 24), y3, b3);
    }
    for (; nb + 8 <= n; nb += 8) {
        const __m256 y0 = _mm256_loadu_ps(y + nb);
        a0 = _mm256_fmadd_ps(load_f16(x0 + nb), y0, a0);
        b0 = _mm256_fmadd_ps(load_f16(x1 + nb), y0, b0);
    }
    double sa = fold_q(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
    double sb = fold_q(_mm256_add_ps(_mm256_add_ps(b0, b1), _mm256_add_ps(b2, b3)));
    for (int i = nb; i < n; ++i) {
        const float pa = f16_to_f32(x0[i]) * y[i];
        const float pb = f16_to_f32(x1[i]) * y[i];
        sa += (double) pa;
        sb += (double) pb;
    }
    s[0] = (float) sa;
    s[1] = (float) sb;
}

// A pair in a run asks for lines from one pair or kRunLead bytes past its
// start on, so a run's own requests begin that far into it.
size_t vec_dot_f16_f32_rows_lead(size_t row_bytes) {
    return 2 * row_bytes > kRunLead ? 2 * row_bytes : kRunLead;
}

void vec_dot_f16_f32_rows(int n, float * s, const dade_fp16_t * x, size_t bx, const float * y, int nx) {
    int i = 0;
    for (; i + 2 <= nx; i += 2) {
        const dade_fp16_t * x0 = (const dade_fp16_t *) ((const char *) x + (size_t) i * bx);
        const dade_fp16_t * x1 = (const dade_fp16_t *) ((const char *) x0 + bx);
        vec_dot_f16_f32_pair(n, s + i, x0, x1, bx, y);
    }
    if (i < nx) {
        vec_dot_f16_f32(n, s + i, (const dade_fp16_t *) ((const char *) x + (size_t) i * bx), y);
    }
}

// Two rows of vec_dot_f32 at once, each with its own four chains, folded
// and ended as that form does: the same bits per row, with the two rows'
// chains interleaved (a short row's single chains wait on each other).
static void vec_dot_f32_pair(int n, float * s, const float * x0, const float * x1, const float * y) {
    const int nb = n & ~31;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    __m256 b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps();
    __m256 b2 = _mm256_setzero_ps(), b3 = _mm256_setzero_ps();
    for (int i = 0; i < nb; i += 32) {
        const __m256 y0 = _mm256_loadu_ps(y + i), y1 = _mm256_loadu_ps(y + i + 8);
        const __m256 y2 = _mm256_loadu_ps(y + i + 16), y3 = _mm256_loadu_ps(y + i + 24);
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x0 + i),      y0, a0);
        b0 = _mm256_fmadd_ps(_mm256_loadu_ps(x1 + i),      y0, b0);
        a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x0 + i + 8),  y1, a1);
        b1 = _mm256_fmadd_ps(_mm256_loadu_ps(x1 + i + 8),  y1, b1);
        a2 = _mm256_fmadd_ps(_mm256_loadu_ps(x0 + i + 16), y2, a2);
        b2 = _mm256_fmadd_ps(_mm256_loadu_ps(x1 + i + 16), y2, b2);
        a3 = _mm256_fmadd_ps(_mm256_loadu_ps(x0 + i + 24), y3, a3);
        b3 = _mm256_fmadd_ps(_mm256_loadu_ps(x1 + i + 24), y3, b3);
    }
    float sa = fold_p(_mm256_add_ps(_mm256_add_ps(a0, a2), _mm256_add_ps(a1, a3)));
    float sb = fold_p(_mm256_add_ps(_mm256_add_ps(b0, b2), _mm256_add_ps(b1, b3)));
    for (int i = nb; i < n; ++i) {
        sa = fmaf(x0[i], y[i], sa);
        sb = fmaf(x1[i], y[i], sb);
    }
    s[0] = sa;
    s[1] = sb;
}

void vec_dot_f32_rows(int n, float * s, const float * x, size_t bx, const float * y, int nx) {
    int i = 0;
    for (; i + 2 <= nx; i += 2) {
        const float * x0 = (const float *) ((const char *) x + (size_t) i * bx);
        vec_dot_f32_pair(n, s + i, x0, (const float *) ((const char *) x0 + bx), y);
    }
    if (i < nx) {
        vec_dot_f32(n, s + i, (const float *) ((const char *) x + (size_t) i * bx), y);
    }
}

void vec_silu_f32(int n, float * y, const float * x) {
    const __m256 one  = _mm256_set1_ps(1.0f);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        _mm256_storeu_ps(y + i, _mm256_div_ps(v, _mm256_add_ps(one, v_expf(_mm256_xor_ps(v, sign)))));
    }
    for (; i < n; ++i) {
        const float v = x[i];
        y[i] = v / (1.0f + expf(-v));
    }
}

void vec_swiglu_f32(int n, float * y, const float * x, const float * g) {
    const __m256 one  = _mm256_set1_ps(1.0f);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 s = _mm256_div_ps(v, _mm256_add_ps(one, v_expf(_mm256_xor_ps(v, sign))));
        _mm256_storeu_ps(y + i, _mm256_mul_ps(s, _mm256_loadu_ps(g + i)));
    }
    for (; i < n; ++i) {
        const float v = x[i];
        y[i] = (v / (1.0f + expf(-v))) * g[i];
    }
}

void vec_gelu_quick_f32(int n, float * y, const float * x) {
    const float  c   = dade_fp32_from_bits(0xbfd9db23u);
    const __m256 vc  = _mm256_set1_ps(c);
    const __m256 one = _mm256_set1_ps(1.0f);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        _mm256_storeu_ps(y + i, _mm256_div_ps(v, _mm256_add_ps(one, v_expf(_mm256_mul_ps(v, vc)))));
    }
    for (; i < n; ++i) {
        const float v = x[i];
        y[i] = v * (1.0f / (1.0f + expf(v * c)));
    }
}

// Eight values at a time: rounded to f16 by the processor (to nearest, ties
// to even, as the scalar conversion), their table entries gathered and
// widened exactly, the two limits blended in. A block holding a NaN goes
// value by value (its f16 pattern may sit at the table's last entry, which
// a four-byte gather would read past).
void vec_gelu_f32(int n, float * y, const float * x) {
    const __m256  lo   = _mm256_set1_ps(dade_cpu_gelu_lo);
    const __m256  hi   = _mm256_set1_ps(dade_cpu_gelu_hi);
    const __m256i low  = _mm256_set1_epi32(0xffff);
    const int *   base = reinterpret_cast<const int *>(dade_table_gelu_f16);
    int           i    = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        if (_mm256_movemask_ps(_mm256_cmp_ps(v, v, _CMP_UNORD_Q)) != 0) {
            for (int j = 0; j < 8; ++j) {
                y[i + j] = dade_cpu_gelu_f32(x[i + j]);
            }
            continue;
        }
        const __m256i h = _mm256_cvtepu16_epi32(_mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
        const __m256i g = _mm256_and_si256(_mm256_i32gather_epi32(base, h, 2), low);
        const __m256i p = _mm256_permute4x64_epi64(_mm256_packus_epi32(g, g), 0x08);
        __m256        r = _mm256_cvtph_ps(_mm256_castsi256_si128(p));
        r               = _mm256_blendv_ps(r, _mm256_setzero_ps(), _mm256_cmp_ps(v, lo, _CMP_LE_OQ));
        r               = _mm256_blendv_ps(r, v, _mm256_cmp_ps(v, hi, _CMP_GE_OQ));
        _mm256_storeu_ps(y + i, r);
    }
    for (; i < n; ++i) {
        y[i] = dade_cpu_gelu_f32(x[i]);
    }
}

void vec_geglu_quick_f32(int n, float * y, const float * x, const float * g) {
    const float  c   = dade_fp32_from_bits(0xbfd9db23u);
    const __m256 vc  = _mm256_set1_ps(c);
    const __m256 one = _mm256_set1_ps(1.0f);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 q = _mm256_div_ps(v, _mm256_add_ps(one, v_expf(_mm256_mul_ps(v, vc))));
        _mm256_storeu_ps(y + i, _mm256_mul_ps(q, _mm256_loadu_ps(g + i)));
    }
    for (; i < n; ++i) {
        const float v = x[i];
        y[i] = ((1.0f / (1.0f + expf(v * c))) * v) * g[i];
    }
}

double vec_soft_max_f32(int n, float * y, const float * x, float max) {
    const __m256 vmax = _mm256_set1_ps(max);
    double sum = 0.0;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = v_expf(_mm256_sub_ps(_mm256_loadu_ps(x + i), vmax));
        _mm256_storeu_ps(y + i, v);
        sum += (double) fold_q(v);
    }
    for (; i < n; ++i) {
        const float v = expf(x[i] - max);
        y[i] = v;
        sum += (double) v;
    }
    return sum;
}

double vec_cvar_f32(int n, float * y, const float * x, float mean) {
    const __m256 vmean = _mm256_set1_ps(mean);
    double sum = 0.0;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x + i), vmean);
        _mm256_storeu_ps(y + i, d);
        sum += (double) fold_q(_mm256_mul_ps(d, d));
    }
    for (; i < n; ++i) {
        const float d = x[i] - mean;
        y[i] = d;
        sum += (double) (d * d);
    }
    return sum / (double) n;
}

} // namespace dade::cpu::avx2
