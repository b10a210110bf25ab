// AVX2/FMA/F16C forms of the attention and soft-max row routines. Every
// element goes through the same fused multiply-adds in the same order as
// the portable forms, so both store the same bits.
//
// The decode routines keep many independent chains in flight (several keys
// per pass, several accumulator vectors per head) because one chain of
// fused multiply-adds waits on itself, and they widen each f16 chunk once
// for all heads of a group: on processors without AVX-512 the widening
// costs about as much as a multiply-add.

#include "ops-attn-avx2.h"
#include "exp-scale-avx2.h"
#include "fold-avx2.h"
#include "ops-attn-walk.h"
#include "../../ops-attn-rows.h"

#if DADE_OPS_HAVE_AVX2

#include <immintrin.h>
#include <math.h>

#include <algorithm>
#include <type_traits>

namespace dade::cpu::attn::avx2 {

namespace {

using x86::fetch_line;
using x86::line_walk;

// Lanes j + lane < n of an 8-lane block, for the masked loads and stores of
// the last columns.
inline __m256i tail_mask(int rem) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(rem), lanes);
}

// Rows C[0..R) (N floats each) += rows A[0..R) (K floats each) times B.
template <int R> void gemm_rows(float * const * C, const float * const * A, const float * B, int K, int N) {
    int j = 0;
    for (; j + 16 <= N; j += 16) {
        __m256 c0[R], c1[R];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            c0[r] = _mm256_loadu_ps(C[r] + j);
            c1[r] = _mm256_loadu_ps(C[r] + j + 8);
        }
        for (int k = 0; k < K; ++k) {
            const __m256 b0 = _mm256_loadu_ps(B + (int64_t) k * N + j);
            const __m256 b1 = _mm256_loadu_ps(B + (int64_t) k * N + j + 8);
    #pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
                const __m256 a = _mm256_broadcast_ss(A[r] + k);
                c0[r]          = _mm256_fmadd_ps(a, b0, c0[r]);
                c1[r]          = _mm256_fmadd_ps(a, b1, c1[r]);
            }
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            _mm256_storeu_ps(C[r] + j, c0[r]);
            _mm256_storeu_ps(C[r] + j + 8, c1[r]);
        }
    }
    for (; j + 8 <= N; j += 8) {
        __m256 c[R];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            c[r] = _mm256_loadu_ps(C[r] + j);
        }
        for (int k = 0; k < K; ++k) {
            const __m256 b = _mm256_loadu_ps(B + (int64_t) k * N + j);
    #pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
                c[r] = _mm256_fmadd_ps(_mm256_broadcast_ss(A[r] + k), b, c[r]);
            }
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            _mm256_storeu_ps(C[r] + j, c[r]);
        }
    }
    if (j < N) {
        const __m256i m = tail_mask(N - j);
        __m256        c[R];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            c[r] = _mm256_maskload_ps(C[r] + j, m);
        }
        for (int k = 0; k < K; ++k) {
            const __m256 b = _mm256_maskload_ps(B + (int64_t) k * N + j, m);
    #pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
                c[r] = _mm256_fmadd_ps(_mm256_broadcast_ss(A[r] + k), b, c[r]);
            }
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            _mm256_maskstore_ps(C[r] + j, m, c[r]);
        }
    }
}

} // namespace

void simd_gemm_rows(float * const * C, const float * const * A, const float * B, int K, int N, int M) {
    int i = 0;
    for (; i + 6 <= M; i += 6) {
        gemm_rows<6>(C + i, A + i, B, K, N);
    }
    // The rows left over run together: one at a time, a row has two
    // chains of multiply-adds, a quarter of the eight that keep both units
    // busy, so the last four rows of a 64-row tile cost about what sixteen
    // rows in groups do. Each element's chain is the same whatever the rows
    // beside it.
    switch (M - i) {
        case 5: gemm_rows<5>(C + i, A + i, B, K, N); break;
        case 4: gemm_rows<4>(C + i, A + i, B, K, N); break;
        case 3: gemm_rows<3>(C + i, A + i, B, K, N); break;
        case 2: gemm_rows<2>(C + i, A + i, B, K, N); break;
        case 1: gemm_rows<1>(C + i, A + i, B, K, N); break;
        default: break;
    }
}

void acc_fma_f32(int64_t n, float * acc, const float * v, float s) {
    const __m256 vs = _mm256_set1_ps(s);
    int64_t      i  = 0;
    for (; i + 16 <= n; i += 16) {
        _mm256_storeu_ps(acc + i, _mm256_fmadd_ps(_mm256_loadu_ps(v + i), vs, _mm256_loadu_ps(acc + i)));
        _mm256_storeu_ps(acc + i + 8,
                         _mm256_fmadd_ps(_mm256_loadu_ps(v + i + 8), vs, _mm256_loadu_ps(acc + i + 8)));
    }
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(acc + i, _mm256_fmadd_ps(_mm256_loadu_ps(v + i), vs, _mm256_loadu_ps(acc + i)));
    }
    for (; i < n; ++i) {
        acc[i] = fmaf(v[i], s, acc[i]);
    }
}

void acc_fma_f16(int64_t n, float * acc, const dade_fp16_t * v, float s) {
    const __m256 vs = _mm256_set1_ps(s);
    int64_t      i  = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 a = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (v + i)));
        const __m256 b = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (v + i + 8)));
        _mm256_storeu_ps(acc + i, _mm256_fmadd_ps(a, vs, _mm256_loadu_ps(acc + i)));
        _mm256_storeu_ps(acc + i + 8, _mm256_fmadd_ps(b, vs, _mm256_loadu_ps(acc + i + 8)));
    }
    for (; i + 8 <= n; i += 8) {
        const __m256 a = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (v + i)));
        _mm256_storeu_ps(acc + i, _mm256_fmadd_ps(a, vs, _mm256_loadu_ps(acc + i)));
    }
    for (; i < n; ++i) {
        acc[i] = fmaf(_cvtsh_ss(v[i]), s, acc[i]);
    }
}

float max_f32(int64_t n, const float * x) {
    // maxps returns its second operand when the first is NaN, so NaN
    // elements never replace the running maximum
    __m256  m = _mm256_set1_ps(-INFINITY);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        m = _mm256_max_ps(_mm256_loadu_ps(x + i), m);
    }
    float r = dade::cpu::x86::fold_max(m);
    for (; i < n; ++i) {
        r = x[i] > r ? x[i] : r;
    }
    return r;
}

void add_mask_f32(int64_t n, float * x, const float * m, float slope) {
    const __m256 vs = _mm256_set1_ps(slope);
    int64_t      i  = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(x + i, _mm256_fmadd_ps(vs, _mm256_loadu_ps(m + i), _mm256_loadu_ps(x + i)));
    }
    for (; i < n; ++i) {
        x[i] = fmaf(slope, m[i], x[i]);
    }
}

void add_mask_f16(int64_t n, float * x, const dade_fp16_t * m, float slope) {
    const __m256 vs = _mm256_set1_ps(slope);
    int64_t      i  = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 mv = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (m + i)));
        _mm256_storeu_ps(x + i, _mm256_fmadd_ps(vs, mv, _mm256_loadu_ps(x + i)));
    }
    for (; i < n; ++i) {
        x[i] = fmaf(slope, _cvtsh_ss(m[i]), x[i]);
    }
}

uint64_t mask_tile_row(int n, float * out, const dade_fp16_t * m, float slope) {
    const __m256 vs   = _mm256_set1_ps(slope);
    const __m256 ninf = _mm256_set1_ps(-INFINITY);
    uint64_t     live = 0;
    int          j    = 0;
    for (; j + 8 <= n; j += 8) {
        const __m256 v = _mm256_mul_ps(vs, _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (m + j))));
        _mm256_storeu_ps(out + j, v);
        // unordered compare: a NaN counts as not -INFINITY, as in the portable form
        live |= (uint64_t) (uint32_t) _mm256_movemask_ps(_mm256_cmp_ps(v, ninf, _CMP_NEQ_UQ)) << j;
    }
    for (; j < n; ++j) {
        out[j] = slope * _cvtsh_ss(m[j]);
        if (out[j] != -INFINITY) {
            live |= (uint64_t) 1 << j;
        }
    }
    for (; j < 64; ++j) {
        out[j] = -INFINITY;
    }
    return live;
}

bool mask_row_closed(int n, const dade_fp16_t * m) {
    // -INFINITY is one pattern in f16; an open row mostly shows it in its
    // first sixteen columns, so those are read first
    const __m256i ninf = _mm256_set1_epi16((short) 0xFC00);
    int           j    = 0;
    for (; j + 16 <= n; j += 16) {
        const __m256i v = _mm256_loadu_si256((const __m256i *) (m + j));
        if ((uint32_t) _mm256_movemask_epi8(_mm256_cmpeq_epi16(v, ninf)) != 0xFFFFFFFFu) {
            return false;
        }
    }
    for (; j < n; ++j) {
        if (m[j] != 0xFC00) {
            return false;
        }
    }
    return true;
}

namespace {

// Per eight columns of a 64-column row, all-ones lanes where `dead` has the
// column's bit.
void dead_lanes(uint64_t dead, __m256 (&dmask)[8]) {
    const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    for (int b = 0; b < 8; ++b) {
        const __m256i d = _mm256_set1_epi32((int) ((dead >> (8 * b)) & 0xFF));
        dmask[b]        = _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(d, bit), bit));
    }
}

} // namespace

void fix_scores(float * S, const float * M, uint64_t dead, int rows) {
    const __m256 ninf = _mm256_set1_ps(-INFINITY);
    __m256       dmask[8];
    dead_lanes(dead, dmask);
    for (int r = 0; r < rows; ++r) {
        float *       s = S + r * 64;
        const float * m = M ? M + r * 64 : NULL;
        for (int b = 0; b < 8; ++b) {
            __m256 v = _mm256_loadu_ps(s + 8 * b);
            if (m != NULL) {
                const __m256 mv = _mm256_loadu_ps(m + 8 * b);
                v               = _mm256_blendv_ps(_mm256_add_ps(v, mv), ninf, _mm256_cmp_ps(mv, ninf, _CMP_EQ_OQ));
            }
            _mm256_storeu_ps(s + 8 * b, _mm256_blendv_ps(v, ninf, dmask[b]));
        }
    }
}

void block_steps(int rows, float * S, float scale, float * M, float * L, float * const * acc, int64_t n,
                 bool * flagged, const float * mask, uint64_t dead) {
    // each row's 64 scores in eight registers from the product's result to
    // the exponentials: scaled, fixed as fix_scores fixes them, their
    // maximum as max_f32 takes it, then dade_vec_soft_max_f32's steps
    const __m256 vs   = _mm256_set1_ps(scale);
    const __m256 ninf = _mm256_set1_ps(-INFINITY);
    __m256       gone[8];
    dead_lanes(dead, gone);
    for (int t = 0; t < rows; ++t) {
        float * s = S + (int64_t) t * 64;
        __m256  x[8];
        __m256  top = ninf;
#pragma GCC unroll 8
        for (int b = 0; b < 8; ++b) {
            x[b] = _mm256_mul_ps(_mm256_loadu_ps(s + 8 * b), vs);
            if (mask != NULL) {
                const __m256 mv = _mm256_loadu_ps(mask + (int64_t) (t % 64) * 64 + 8 * b);
                x[b]            = _mm256_blendv_ps(_mm256_add_ps(x[b], mv), ninf, _mm256_cmp_ps(mv, ninf, _CMP_EQ_OQ));
            }
            if (dead != 0) {
                x[b] = _mm256_blendv_ps(x[b], ninf, gone[b]);
            }
            top = _mm256_max_ps(x[b], top);
        }
        const float mx = dade::cpu::x86::fold_max(top);
        flagged[t]     = mx == -INFINITY;
        if (flagged[t]) {
            continue; // the caller clears the row before the value product
        }
        const float Mnew = fmaxf(M[t], mx);
        if (Mnew > M[t]) {
            const float  ms = expf(M[t] - Mnew);
            const __m256 vm = _mm256_set1_ps(ms);
            float *      o  = acc[t];
            int64_t      j  = 0;
            for (; j + 8 <= n; j += 8) {
                _mm256_storeu_ps(o + j, _mm256_mul_ps(_mm256_loadu_ps(o + j), vm));
            }
            for (; j < n; ++j) {
                o[j] = o[j] * ms;
            }
            L[t] = L[t] * ms;
        }
        M[t]              = Mnew;
        const __m256 vmax = _mm256_set1_ps(Mnew);
        double       sum  = 0.0;
#pragma GCC unroll 8
        for (int b = 0; b < 8; ++b) {
            const __m256 e = exp8_avx2(_mm256_sub_ps(x[b], vmax));
            _mm256_storeu_ps(s + 8 * b, e);
            // lanes j and j + 4, then (w0 + w2) + (w1 + w3), as the soft-max row folds each eight
            __m128 w = _mm_add_ps(_mm256_castps256_ps128(e), _mm256_extractf128_ps(e, 1));
            w        = _mm_add_ps(w, _mm_movehl_ps(w, w));
            w        = _mm_add_ss(w, _mm_movehdup_ps(w));
            sum += (double) _mm_cvtss_f32(w);
        }
        L[t] = (float) ((double) L[t] + sum);
    }
}

namespace {

// rows[0..7] become columns: r[i] holds element i of the 8 rows.
inline void transpose8(__m256 r[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
    const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
    const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
    const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
    const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44);
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44);
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44);
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44);
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r[0]            = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1]            = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2]            = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3]            = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4]            = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5]            = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6]            = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7]            = _mm256_permute2f128_ps(u3, u7, 0x31);
}

} // namespace

void load_keys_t(float * KT, const void * const * rows, int64_t DK, bool f16) {
    const int64_t DK8 = DK - DK % 8;
    for (int jb = 0; jb < 64; jb += 8) {
        for (int64_t d = 0; d < DK8; d += 8) {
            __m256 r[8];
            for (int i = 0; i < 8; ++i) {
                const void * row = rows[jb + i];
                if (row == NULL) {
                    r[i] = _mm256_setzero_ps();
                } else if (f16) {
                    r[i] = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) ((const dade_fp16_t *) row + d)));
                } else {
                    r[i] = _mm256_loadu_ps((const float *) row + d);
                }
            }
            transpose8(r);
            for (int i = 0; i < 8; ++i) {
                _mm256_storeu_ps(KT + (d + i) * 64 + jb, r[i]);
            }
        }
        for (int64_t d = DK8; d < DK; ++d) {
            for (int i = 0; i < 8; ++i) {
                const void * row = rows[jb + i];
                float        x   = 0.0f;
                if (row != NULL) {
                    x = f16 ? _cvtsh_ss(((const dade_fp16_t *) row)[d]) : ((const float *) row)[d];
                }
                KT[d * 64 + jb + i] = x;
            }
        }
    }
}

namespace {

template <bool F16> inline __m256 load_keys8(const void * krow, int64_t d) {
    if (F16) {
        return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) ((const dade_fp16_t *) krow + d)));
    }
    return _mm256_loadu_ps((const float *) krow + d);
}

// Eight accumulators reduced at once, each summed as
// ((l0+l4)+(l2+l6))+((l1+l5)+(l3+l7)): lane m of the result is the sum of x[2m] for m < 4 and of
// x[2(m - 4) + 1] for m >= 4.
inline __m256 reduce8(const __m256 * x) {
    __m256 y[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        // [l0+l4, l1+l5, l2+l6, l3+l7 of x[2i] | the same of x[2i+1]]
        y[i] = _mm256_add_ps(_mm256_permute2f128_ps(x[2 * i], x[2 * i + 1], 0x20),
                             _mm256_permute2f128_ps(x[2 * i], x[2 * i + 1], 0x31));
    }
    // (l0+l4)+(l2+l6) and (l1+l5)+(l3+l7) of x[4i], x[4i+2] | of x[4i+1], x[4i+3]
    const __m256 z0 = _mm256_add_ps(_mm256_shuffle_ps(y[0], y[1], _MM_SHUFFLE(1, 0, 1, 0)),
                                    _mm256_shuffle_ps(y[0], y[1], _MM_SHUFFLE(3, 2, 3, 2)));
    const __m256 z1 = _mm256_add_ps(_mm256_shuffle_ps(y[2], y[3], _MM_SHUFFLE(1, 0, 1, 0)),
                                    _mm256_shuffle_ps(y[2], y[3], _MM_SHUFFLE(3, 2, 3, 2)));
    return _mm256_add_ps(_mm256_shuffle_ps(z0, z1, _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm256_shuffle_ps(z0, z1, _MM_SHUFFLE(3, 1, 3, 1)));
}

// A product's elements past the last whole vector, added to its vector
// part s one multiply-add at a time in order.
template <bool F16> inline float dot_tail(float s, const void * krow, const float * q, int64_t t0, int64_t DK) {
    for (int64_t t = t0; t < DK; ++t) {
        const float kv = F16 ? _cvtsh_ss(((const dade_fp16_t *) krow)[t]) : ((const float *) krow)[t];
        s              = fmaf(kv, q[t], s);
    }
    return s;
}

// The next line of each of the nk rows ahead: a lone head's in the order
// across the rows (see line_walk), several heads' along the rows.
template <int NQ> inline void fetch_ahead(line_walk & walk, const void * const * ahead, int nk, int64_t o) {
    if (NQ == 1) {
        fetch_line(ahead, nk, o);
    } else {
        walk.next(nk);
    }
}

// NQ heads times KB keys (NQ * KB <= 8) of one block. A product is two
// chains of dependent multiply-adds; the block's products are independent,
// so their chains go side by side and the adder seldom waits. With TWO,
// chain 0 of every product runs over the whole row first, then chain 1, so
// that the accumulators and the query rows fit the sixteen registers;
// otherwise both chains go together, chunk pair by chunk pair.
template <bool F16, int NQ, int KB, bool TWO>
void dot_block(int64_t DK, const void * const * krows, int nk, const float * const * q, float * out,
               const void * const * ahead) {
    constexpr int     N = NQ * KB;
    constexpr int64_t E = F16 ? 2 : 4;
    __m256            c0[N], c1[N];
    int64_t           fetched = 0; // bytes of one row ahead requested so far (nk lines each time)
    line_walk         walk(ahead, nk, DK * E);
    if (!TWO) {
#pragma GCC unroll 8
        for (int i = 0; i < N; ++i) {
            c0[i] = _mm256_setzero_ps();
            c1[i] = _mm256_setzero_ps();
        }
        int64_t d = 0;
        for (; d + 16 <= DK; d += 16) {
            if (ahead != nullptr && fetched < (d + 16) * E) {
                fetch_ahead<NQ>(walk, ahead, nk, fetched);
                fetched += 64;
            }
            __m256 k0[KB], k1[KB];
#pragma GCC unroll 8
            for (int j = 0; j < KB; ++j) {
                k0[j] = load_keys8<F16>(krows[j], d);
                k1[j] = load_keys8<F16>(krows[j], d + 8);
            }
#pragma GCC unroll 4
            for (int h = 0; h < NQ; ++h) {
                const __m256 q0 = _mm256_loadu_ps(q[h] + d);
                const __m256 q1 = _mm256_loadu_ps(q[h] + d + 8);
#pragma GCC unroll 8
                for (int j = 0; j < KB; ++j) {
                    c0[h * KB + j] = _mm256_fmadd_ps(k0[j], q0, c0[h * KB + j]);
                    c1[h * KB + j] = _mm256_fmadd_ps(k1[j], q1, c1[h * KB + j]);
                }
            }
        }
        if (d + 8 <= DK) {
            __m256 k0[KB];
#pragma GCC unroll 8
            for (int j = 0; j < KB; ++j) {
                k0[j] = load_keys8<F16>(krows[j], d);
            }
#pragma GCC unroll 4
            for (int h = 0; h < NQ; ++h) {
                const __m256 q0 = _mm256_loadu_ps(q[h] + d);
#pragma GCC unroll 8
                for (int j = 0; j < KB; ++j) {
                    c0[h * KB + j] = _mm256_fmadd_ps(k0[j], q0, c0[h * KB + j]);
                }
            }
        }
    }
#pragma GCC unroll 8
    for (int c = 0; TWO && c < 2; ++c) {
        __m256 * a = c == 0 ? c0 : c1;
#pragma GCC unroll 8
        for (int i = 0; i < N; ++i) {
            a[i] = _mm256_setzero_ps();
        }
        for (int64_t d = 8 * c; d + 8 <= DK; d += 16) {
            if (ahead != nullptr && fetched < (d + 16) * E) {
                fetch_ahead<NQ>(walk, ahead, nk, fetched);
                fetched += 64;
            }
            __m256 k[KB];
#pragma GCC unroll 8
            for (int j = 0; j < KB; ++j) {
                k[j] = load_keys8<F16>(krows[j], d);
            }
#pragma GCC unroll 4
            for (int h = 0; h < NQ; ++h) {
                // held in a register for all KB keys: left to itself the
                // compiler folds a fresh load of the query into every
                // multiply-add, and the loads, not the arithmetic, then set
                // the pace (measured about 30% slower for four heads)
                __m256 qv = _mm256_loadu_ps(q[h] + d);
                __asm__("" : "+x"(qv));
#pragma GCC unroll 8
                for (int j = 0; j < KB; ++j) {
                    a[h * KB + j] = _mm256_fmadd_ps(k[j], qv, a[h * KB + j]);
                }
            }
        }
    }
    for (; ahead != nullptr && fetched < DK * E; fetched += 64) {
        fetch_ahead<NQ>(walk, ahead, nk, fetched);
    }
    // product i (head i % NQ, key i / NQ) goes to lane i of the reduction
    __m256 x[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        x[i] = _mm256_setzero_ps();
    }
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) {
        const int h = i % NQ, j = i / NQ;
        const int slot = i < 4 ? 2 * i : 2 * (i - 4) + 1;
        x[slot] = _mm256_add_ps(c0[h * KB + j], c1[h * KB + j]);
    }
    const __m256 rv = reduce8(x);
    if (NQ == 4 && DK % 8 == 0) {
        // key j's four products are the 128-bit lane j of the reduction
        _mm_storeu_ps(out, _mm256_castps256_ps128(rv));
        if (nk > 1) {
            _mm_storeu_ps(out + 8, _mm256_extractf128_ps(rv, 1));
        }
        return;
    }
    alignas(32) float r[8];
    _mm256_store_ps(r, rv);
    const int64_t nv = DK - DK % 8;
    for (int j = 0; j < nk; ++j) {
        for (int h = 0; h < NQ; ++h) {
            out[j * 8 + h] = dot_tail<F16>(r[j * NQ + h], krows[j], q[h], nv, DK);
        }
    }
}

// One chunk of 8 of a chain of four heads by three keys: a[h * 3 + j] plus
// key j times query h, from zero where `first`.
template <bool F16>
__attribute__((always_inline)) inline void chunk_4x3(__m256 * a, const void * const * krows, const float * const * q,
                                                     int64_t d, bool first) {
    __m256 k[3];
#pragma GCC unroll 3
    for (int j = 0; j < 3; ++j) {
        k[j] = load_keys8<F16>(krows[j], d);
    }
#pragma GCC unroll 4
    for (int h = 0; h < 4; ++h) {
        // held in a register for the three keys (see dot_block)
        __m256 qv = _mm256_loadu_ps(q[h] + d);
        __asm__("" : "+x"(qv));
#pragma GCC unroll 3
        for (int j = 0; j < 3; ++j) {
            a[h * 3 + j] = _mm256_fmadd_ps(k[j], qv, first ? _mm256_setzero_ps() : a[h * 3 + j]);
        }
    }
}

// Four heads times three keys: twelve products, so that twelve chains of
// multiply-adds go side by side where dot_block's eight leave the adder
// waiting on its own results. Chain 0 of every product runs over the row
// first, then chain 1, so that the twelve accumulators, three key chunks
// and one query chunk fit the sixteen registers. Each product takes
// dot_block's operations in dot_block's order. Inlined into dot_keys_4's
// loop over the blocks: as a call of its own, each block of three keys paid
// its frame and its loads of the row and query pointers, and for the 1.1B
// model's heads of 64 (eight query heads a key head, 576 positions in the
// second-level cache, one thread) the products took 7% more cycles, about
// 10.6 against 9.9 per head and position.
template <bool F16>
__attribute__((always_inline)) inline void dot_block_4x3(int64_t DK, const void * const * krows, int nk,
                                                         const float * const * q, float * out,
                                                         const void * const * ahead) {
    constexpr int64_t E = F16 ? 2 : 4;
    __m256            c0[12], c1[12];
    int64_t           fetched = 0; // bytes of one row ahead requested so far (nk lines each time)
    line_walk         walk(ahead, nk, DK * E);
#pragma GCC unroll 2
    for (int c = 0; c < 2; ++c) {
        __m256 * a = c == 0 ? c0 : c1;
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i) {
            a[i] = _mm256_setzero_ps();
        }
        const auto chunk = [&](int64_t d) __attribute__((always_inline)) { chunk_4x3<F16>(a, krows, q, d, false); };
        // two chunks of the chain per turn, with one test of the walk: an
        // f16 pair spans one line of a row, and the test and the loop's
        // own count cost as much per chunk as a third of its arithmetic.
        // Without rows ahead the walk is empty and requests nothing: no
        // test of `ahead` in the loop.
        int64_t d = 8 * c;
        for (; d + 24 <= DK; d += 32) {
            if (fetched < (d + 32) * E) {
                walk.next(nk);
                fetched += 64;
            }
            chunk(d);
            chunk(d + 16);
        }
        if (d + 8 <= DK) {
            if (fetched < (d + 16) * E) {
                walk.next(nk);
                fetched += 64;
            }
            chunk(d);
        }
    }
    for (; ahead != nullptr && fetched < DK * E; fetched += 64) {
        walk.next(nk);
    }
    // keys 0 and 1, then key 2: product (head h, key 2 b + u) goes to lane
    // 4 u + h of reduction b
    const int64_t nv = DK - DK % 8;
#pragma GCC unroll 2
    for (int b = 0; b < 2; ++b) {
        __m256 x[8];
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            x[i] = _mm256_setzero_ps();
        }
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            const int h = i % 4, j = 2 * b + i / 4;
            if (j < 3) {
                const int slot = i < 4 ? 2 * i : 2 * (i - 4) + 1;
                x[slot]        = _mm256_add_ps(c0[h * 3 + j], c1[h * 3 + j]);
            }
        }
        const __m256 rv = reduce8(x);
        if (DK % 8 == 0) {
            if (2 * b < nk) {
                _mm_storeu_ps(out + 16 * b, _mm256_castps256_ps128(rv));
            }
            if (2 * b + 1 < nk) {
                _mm_storeu_ps(out + 16 * b + 8, _mm256_extractf128_ps(rv, 1));
            }
            continue;
        }
        alignas(32) float r[8];
        _mm256_store_ps(r, rv);
        for (int u = 0; u < 2 && 2 * b + u < nk; ++u) {
            const int j = 2 * b + u;
            for (int h = 0; h < 4; ++h) {
                out[j * 8 + h] = dot_tail<F16>(r[4 * u + h], krows[j], q[h], nv, DK);
            }
        }
    }
}

// dot_block_4x3 for heads of 64 (the 1.1B model's), the same operations in
// the same order with nothing left to decide while it runs: every turn of
// both chains written out, the rows ahead requested all at once as the
// block starts (the lines the walk requests, in its order), and the third
// key's four products summed in 128-bit halves. In the general form the
// walk's state and the loop's counts took the general registers, so the
// row and query pointers were loaded again from the stack every block, and
// the loop that the compiler kept for the turns moved four accumulators
// through the stack every turn of the second chain; and the third key's
// sums went through a full 8-lane reduction of which half were zeros. A
// block is now about 270 instructions for its 96 multiply-adds, about 180
// a position of eight heads where there were about 270: the products of
// eight heads over 64 positions in the first-level cache took 12.7-13.1 ns
// a position against 17.9-18.1, the decode's core loop 28.6-29.3 against
// 34.7-35.7 (one thread, the forms on alternate rounds of one process). q
// holds the four query rows; its pointers stay in registers over the
// blocks of a call.
template <bool F16>
__attribute__((always_inline)) inline void dot_block_4x3_64(const void * const * krows, const float * const * q,
                                                            float * out, const void * const * ahead) {
    constexpr int64_t DK = 64;
    constexpr int64_t E  = F16 ? 2 : 4;
    if (ahead != nullptr) {
#pragma GCC unroll 3
        for (int j = 0; j < 3; ++j) {
            const char * p = (const char *) ahead[j];
#pragma GCC unroll 4
            for (int64_t o = 0; o < DK * E; o += 64) {
                _mm_prefetch(p + o, _MM_HINT_T0);
            }
        }
    }
    const void * const k[3] = { krows[0], krows[1], krows[2] };
    __m256             c[2][12];
#pragma GCC unroll 2
    for (int ch = 0; ch < 2; ++ch) {
        __m256 * a = c[ch];
#pragma GCC unroll 4
        for (int t = 0; t < 4; ++t) {
            chunk_4x3<F16>(a, k, q, 16 * t + 8 * ch, t == 0);
        }
    }
    // keys 0 and 1: product (head h, key u) to lane 4 u + h, as in
    // dot_block_4x3
    __m256 x[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        const int h = i % 4, j = i / 4;
        const int slot = i < 4 ? 2 * i : 2 * (i - 4) + 1;
        x[slot]        = _mm256_add_ps(c[0][h * 3 + j], c[1][h * 3 + j]);
    }
    const __m256 rv = reduce8(x);
    _mm_storeu_ps(out, _mm256_castps256_ps128(rv));
    _mm_storeu_ps(out + 8, _mm256_extractf128_ps(rv, 1));
    // key 2: the additions of reduce8's lower half with its products in
    // the even slots (the upper half would add only zeros)
    __m128 y[4];
#pragma GCC unroll 4
    for (int h = 0; h < 4; ++h) {
        const __m256 s = _mm256_add_ps(c[0][h * 3 + 2], c[1][h * 3 + 2]);
        y[h]           = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    }
    const __m128 z0 = _mm_add_ps(_mm_shuffle_ps(y[0], y[1], _MM_SHUFFLE(1, 0, 1, 0)),
                                 _mm_shuffle_ps(y[0], y[1], _MM_SHUFFLE(3, 2, 3, 2)));
    const __m128 z1 = _mm_add_ps(_mm_shuffle_ps(y[2], y[3], _MM_SHUFFLE(1, 0, 1, 0)),
                                 _mm_shuffle_ps(y[2], y[3], _MM_SHUFFLE(3, 2, 3, 2)));
    _mm_storeu_ps(out + 16, _mm_add_ps(_mm_shuffle_ps(z0, z1, _MM_SHUFFLE(2, 0, 2, 0)),
                                       _mm_shuffle_ps(z0, z1, _MM_SHUFFLE(3, 1, 3, 1))));
}

// Four heads: keys three at a time, the last one or two through dot_block.
template <bool F16>
void dot_keys_4(int64_t DK, const void * const * krows, int nk, const float * const * q, float * out,
                const void * const * ahead) {
    int j0 = 0;
    if (DK == 64) {
        const float * const qh[4] = { q[0], q[1], q[2], q[3] };
        for (; j0 + 3 <= nk; j0 += 3) {
            dot_block_4x3_64<F16>(krows + j0, qh, out + (int64_t) j0 * 8, ahead != nullptr ? ahead + j0 : nullptr);
        }
    }
    for (; j0 + 3 <= nk; j0 += 3) {
        dot_block_4x3<F16>(DK, krows + j0, 3, q, out + (int64_t) j0 * 8, ahead != nullptr ? ahead + j0 : nullptr);
    }
    if (j0 < nk) {
        const int    n       = nk - j0;
        const void * rows[2] = { krows[j0], krows[j0 + n - 1] };
        dot_block<F16, 4, 2, true>(DK, rows, n, q, out + (int64_t) j0 * 8, ahead != nullptr ? ahead + j0 : nullptr);
    }
}

// Keys in blocks of KB; a last block shorter than KB repeats its last key in
// the missing places and keeps only the keys it has.
template <bool F16, int NQ, int KB, bool TWO>
void dot_keys_n(int64_t DK, const void * const * krows, int nk, const float * const * q, float * out,
                const void * const * ahead) {
    for (int j0 = 0; j0 < nk; j0 += KB) {
        const int    n = nk - j0 < KB ? nk - j0 : KB;
        const void * rows[KB];
        for (int j = 0; j < KB; ++j) {
            rows[j] = krows[j0 + (j < n ? j : n - 1)];
        }
        dot_block<F16, NQ, KB, TWO>(DK, rows, n, q, out + (int64_t) j0 * 8, ahead != nullptr ? ahead + j0 : nullptr);
    }
}

// A lone head takes two keys per block: four or eight side by side keep no
// more multiply-adds busy than the rows arrive from memory, and measured
// 5-10% slower from memory on one thread.
template <bool F16>
void dot_keys_t(int64_t DK, const void * const * krows, int nk, const float * const * q, int nq, float * out,
                const void * const * ahead) {
    switch (nq) {
        case 1: dot_keys_n<F16, 1, 2, false>(DK, krows, nk, q, out, ahead); break;
        case 2: dot_keys_n<F16, 2, 4, true>(DK, krows, nk, q, out, ahead); break;
        case 3: dot_keys_n<F16, 3, 2, true>(DK, krows, nk, q, out, ahead); break;
        default: dot_keys_4<F16>(DK, krows, nk, q, out, ahead); break;
    }
}

} // namespace

void dot_keys(int64_t DK, const void * const * krows, int nk, bool k_f16, const float * const * q, int nq,
              float * out, const void * const * ahead) {
    if (k_f16) {
        dot_keys_t<true>(DK, krows, nk, q, nq, out, ahead);
    } else {
        dot_keys_t<false>(DK, krows, nk, q, nq, out, ahead);
    }
}

namespace {

// exp_row's eight lanes: e^x by the polynomial after reduction by multiples
// of ln 2, +INFINITY above hi, 0 below lo, NaN kept. With ABOVE false the
// upper end is not tested, for the soft-max steps' arguments, which are at
// most 0 or NaN (see the AVX-512 form's exp16): the same bits on every
// input not above hi, a comparison and a blend fewer a position.
template <bool ABOVE = true> inline __m256 exp8(__m256 xv) {
    namespace c = exp_consts;
    const __m256 nn = _mm256_sub_ps(_mm256_fmadd_ps(xv, _mm256_set1_ps(c::log2e), _mm256_set1_ps(c::round)),
                                    _mm256_set1_ps(c::round));
    __m256 r = _mm256_fmadd_ps(nn, _mm256_set1_ps(-c::ln2_hi), xv);
    r        = _mm256_fmadd_ps(nn, _mm256_set1_ps(-c::ln2_lo), r);
    __m256 p = _mm256_set1_ps(c::p0);
    p        = _mm256_fmadd_ps(p, r, _mm256_set1_ps(c::p1));
    p        = _mm256_fmadd_ps(p, r, _mm256_set1_ps(c::p2));
    p        = _mm256_fmadd_ps(p, r, _mm256_set1_ps(c::p3));
    p        = _mm256_fmadd_ps(p, r, _mm256_set1_ps(c::p4));
    p        = _mm256_fmadd_ps(p, r, _mm256_set1_ps(c::p5));
    __m256 e = _mm256_add_ps(_mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r), _mm256_set1_ps(1.0f));
    const __m256i ni  = _mm256_cvtps_epi32(nn);
    const __m256i n1  = _mm256_srai_epi32(ni, 1);
    const __m256i n2  = _mm256_sub_epi32(ni, n1);
    const __m256i b   = _mm256_set1_epi32(127);
    e = _mm256_mul_ps(e, _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n1, b), 23)));
    e = _mm256_mul_ps(e, _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n2, b), 23)));
    // out of range: +INFINITY above, 0 below; NaN kept as it is
    if (ABOVE) {
        e = _mm256_blendv_ps(e, _mm256_set1_ps(INFINITY), _mm256_cmp_ps(xv, _mm256_set1_ps(c::hi), _CMP_GT_OQ));
    }
    e = _mm256_andnot_ps(_mm256_cmp_ps(xv, _mm256_set1_ps(c::lo), _CMP_LT_OQ), e);
    e = _mm256_blendv_ps(e, xv, _mm256_cmp_ps(xv, xv, _CMP_UNORD_Q));
    return e;
}

} // namespace

void exp_row(int64_t n, const float * x, float * y) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, exp8(_mm256_loadu_ps(x + i)));
    }
    if (i < n) {
        portable::exp_row(n - i, x + i, y + i);
    }
}

void online_steps(int n, const float * s, float & M, float & S, float * ms, float * vs) {
    float arg[64] = {}, e[64];
    bool  grew[64];
    float m = M;
    for (int t = 0; t < n; ++t) {
        grew[t] = s[t] > m;
        arg[t]  = grew[t] ? m - s[t] : s[t] - m;
        m       = grew[t] ? s[t] : m;
    }
    exp_row(n, arg, e);
    float sum = S;
    for (int t = 0; t < n; ++t) {
        ms[t] = grew[t] ? e[t] : 1.0f;
        vs[t] = grew[t] ? 1.0f : e[t];
        sum   = fmaf(sum, ms[t], vs[t]);
    }
    M = m;
    S = sum;
}

// acc[i .. i + 8 W) through all rows, held in W registers.
template <int W>
inline void acc_rows_block(float * acc, const float * const * v, const float * ms, const float * vs, int n_rows,
                           int64_t i) {
    __m256 a[W];
#pragma GCC unroll 8
    for (int r = 0; r < W; ++r) {
        a[r] = _mm256_loadu_ps(acc + i + 8 * r);
    }
    for (int t = 0; t < n_rows; ++t) {
        if (ms[t] != 1.0f) {
            const __m256 m = _mm256_set1_ps(ms[t]);
#pragma GCC unroll 8
            for (int r = 0; r < W; ++r) {
                a[r] = _mm256_mul_ps(a[r], m);
            }
        }
        const __m256  w  = _mm256_set1_ps(vs[t]);
        const float * vt = v[t] + i;
#pragma GCC unroll 8
        for (int r = 0; r < W; ++r) {
            a[r] = _mm256_fmadd_ps(_mm256_loadu_ps(vt + 8 * r), w, a[r]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < W; ++r) {
        _mm256_storeu_ps(acc + i + 8 * r, a[r]);
    }
}

namespace {

// The g heads' running maxima and sums in lanes 0..g-1 (zeros past them),
// and back.
inline void heads_to_lanes(int g, const float * M, const float * S, float * m8, float * s8) {
    for (int h = 0; h < 8; ++h) {
        m8[h] = h < g ? M[h] : 0.0f;
        s8[h] = h < g ? S[h] : 0.0f;
    }
}

inline void lanes_to_heads(int g, __m256 m, __m256 sum, float * M, float * S) {
    float m8[8], s8[8];
    _mm256_storeu_ps(m8, m);
    _mm256_storeu_ps(s8, sum);
    for (int h = 0; h < g; ++h) {
        M[h] = m8[h];
        S[h] = s8[h];
    }
}

// Eight lanes a position (five heads or more): each position from its
// scores to its sums in one turn, its exponential inline; the sum's chain
// of multiply-adds, one step a position, then waits on nothing but itself
// while the next positions' exponentials go on (in three passes it ran
// alone).
// With RAW, s holds products and each score is formed as it is read:
// s * scale + the mask's value (+0 without a mask).
template <bool RAW>
void online_steps_lanes8(int n, int g, const float * s, float * M, float * S, float * ms, float * vs,
                         float scale = 1.0f, const float * mask = nullptr) {
    float m8[8], s8[8];
    heads_to_lanes(g, M, S, m8, s8);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 vsc = _mm256_set1_ps(scale);
    __m256       m   = _mm256_loadu_ps(m8);
    __m256       sum = _mm256_loadu_ps(s8);
    for (int t = 0; t < n; ++t) {
        __m256 st = _mm256_loadu_ps(s + t * 8);
        if (RAW) {
            st = _mm256_add_ps(_mm256_mul_ps(st, vsc), _mm256_set1_ps(mask != nullptr ? mask[t] : 0.0f));
        }
        const __m256 grew = _mm256_cmp_ps(st, m, _CMP_GT_OQ);
        const __m256 et   = exp8<false>(_mm256_blendv_ps(_mm256_sub_ps(st, m), _mm256_sub_ps(m, st), grew));
        m                 = _mm256_max_ps(st, m); // as in online_steps_packed
        const __m256 mt   = _mm256_blendv_ps(one, et, grew);
        const __m256 vt   = _mm256_blendv_ps(et, one, grew);
        sum               = _mm256_fmadd_ps(sum, mt, vt);
        _mm256_storeu_ps(ms + t * 8, mt);
        _mm256_storeu_ps(vs + t * 8, vt);
    }
    lanes_to_heads(g, m, sum, M, S);
}

// The steps with the exponentials packed G heads per position (G = 1, 2 or
// 4, at least g): fewer heads than lanes would leave most of every
// exponential's lanes unused.
template <int G>
void online_steps_packed(int n, int g, const float * s, float * M, float * S, float * ms, float * vs) {
    alignas(32) float arg[MAX_STEPS * 8 + 8], e[MAX_STEPS * 8 + 8];
    __m256            grew[MAX_STEPS];
    float             m8[8], s8[8];
    heads_to_lanes(g, M, S, m8, s8);
    __m256 m = _mm256_loadu_ps(m8);
    __m256 prev = _mm256_setzero_ps(); // G == 4: the last even position's arguments
    // exp_row reads whole vectors: the lanes of the last one past the last
    // position hold zeros (one store, not the whole array cleared per call)
    if (n > 0) {
        _mm256_store_ps(arg + (n * G + 7) / 8 * 8 - 8, _mm256_setzero_ps());
    }
    for (int t = 0; t < n; ++t) {
        const __m256 st = _mm256_loadu_ps(s + t * 8);
        grew[t]         = _mm256_cmp_ps(st, m, _CMP_GT_OQ);
        const __m256 x  = _mm256_blendv_ps(_mm256_sub_ps(st, m), _mm256_sub_ps(m, st), grew[t]);
        if (G == 4) {
            // two positions per store: exp_row reads whole vectors, and a
            // read that spans two narrower stores waits for both to retire
            if (t % 2 == 0) {
                prev = x;
            } else {
                _mm256_store_ps(arg + (t - 1) * 4, _mm256_insertf128_ps(prev, _mm256_castps256_ps128(x), 1));
            }
        } else if (G == 2) {
            _mm_storel_pi((__m64 *) (arg + t * 2), _mm256_castps256_ps128(x));
        } else {
            _mm_store_ss(arg + t, _mm256_castps256_ps128(x));
        }
        // st where st > m, else m (NaN too): the blend by grew[t], but one
        // cycle on the chain that runs through every position
        m = _mm256_max_ps(st, m);
    }
    if (G == 4 && n % 2 != 0) {
        _mm_store_ps(arg + (n - 1) * 4, _mm256_castps256_ps128(prev));
    }
    // whole vectors (the lanes past the last position hold zeros); the
    // compiler cannot see that the stores above cover every lane it reads
#if defined(__GNUC__) && !defined(__clang__)
#    pragma GCC diagnostic push
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    exp_row((n * G + 7) / 8 * 8, arg, e);
#if defined(__GNUC__) && !defined(__clang__)
#    pragma GCC diagnostic pop
#endif
    const __m256 one = _mm256_set1_ps(1.0f);
    __m256       sum = _mm256_loadu_ps(s8);
    for (int t = 0; t < n; ++t) {
        __m256 et;
        if (G == 4) {
            et = _mm256_broadcast_ps((const __m128 *) (e + t * 4));
        } else if (G == 2) {
            et = _mm256_castpd_ps(_mm256_broadcast_sd((const double *) (e + t * 2)));
        } else {
            et = _mm256_broadcast_ss(e + t);
        }
        const __m256 mt = _mm256_blendv_ps(one, et, grew[t]);
        const __m256 vt = _mm256_blendv_ps(et, one, grew[t]);
        sum             = _mm256_fmadd_ps(sum, mt, vt);
        _mm256_storeu_ps(ms + t * 8, mt);
        _mm256_storeu_ps(vs + t * 8, vt);
    }
    lanes_to_heads(g, m, sum, M, S);
}

} // namespace

void online_steps_heads(int n, int g, const float * s, float * M, float * S, float * ms, float * vs) {
    if (g <= 1) {
        online_steps_packed<1>(n, g, s, M, S, ms, vs);
    } else if (g <= 2) {
        online_steps_packed<2>(n, g, s, M, S, ms, vs);
    } else if (g <= 4) {
        online_steps_packed<4>(n, g, s, M, S, ms, vs);
    } else {
        online_steps_lanes8<false>(n, g, s, M, S, ms, vs);
    }
}

void online_steps_scores(int n, int g, const float * dot, float scale, const float * mask, float * M, float * S,
                         float * ms, float * vs) {
    if (g > 4) {
        online_steps_lanes8<true>(n, g, dot, M, S, ms, vs, scale, mask);
        return;
    }
    alignas(32) float sc[MAX_STEPS * 8];
    const __m256      vsc = _mm256_set1_ps(scale);
    for (int t = 0; t < n; ++t) {
        const __m256 m = _mm256_set1_ps(mask != nullptr ? mask[t] : 0.0f);
        _mm256_store_ps(sc + t * 8, _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(dot + t * 8), vsc), m));
    }
    online_steps_heads(n, g, sc, M, S, ms, vs);
}

void acc_rows(int64_t n, float * acc, const float * const * v, const float * ms, const float * vs, int n_rows) {
    int64_t i = 0;
    for (; i + 64 <= n; i += 64) {
        acc_rows_block<8>(acc, v, ms, vs, n_rows, i);
    }
    for (; i + 32 <= n; i += 32) {
        __m256 a0 = _mm256_loadu_ps(acc + i), a1 = _mm256_loadu_ps(acc + i + 8);
        __m256 a2 = _mm256_loadu_ps(acc + i + 16), a3 = _mm256_loadu_ps(acc + i + 24);
        for (int t = 0; t < n_rows; ++t) {
            if (ms[t] != 1.0f) {
                const __m256 m = _mm256_set1_ps(ms[t]);
                a0 = _mm256_mul_ps(a0, m);
                a1 = _mm256_mul_ps(a1, m);
                a2 = _mm256_mul_ps(a2, m);
                a3 = _mm256_mul_ps(a3, m);
            }
            const __m256  w  = _mm256_set1_ps(vs[t]);
            const float * vt = v[t] + i;
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(vt), w, a0);
            a1 = _mm256_fmadd_ps(_mm256_loadu_ps(vt + 8), w, a1);
            a2 = _mm256_fmadd_ps(_mm256_loadu_ps(vt + 16), w, a2);
            a3 = _mm256_fmadd_ps(_mm256_loadu_ps(vt + 24), w, a3);
        }
        _mm256_storeu_ps(acc + i, a0);
        _mm256_storeu_ps(acc + i + 8, a1);
        _mm256_storeu_ps(acc + i + 16, a2);
        _mm256_storeu_ps(acc + i + 24, a3);
    }
    for (; i + 8 <= n; i += 8) {
        __m256 a = _mm256_loadu_ps(acc + i);
        for (int t = 0; t < n_rows; ++t) {
            if (ms[t] != 1.0f) {
                a = _mm256_mul_ps(a, _mm256_set1_ps(ms[t]));
            }
            a = _mm256_fmadd_ps(_mm256_loadu_ps(v[t] + i), _mm256_set1_ps(vs[t]), a);
        }
        _mm256_storeu_ps(acc + i, a);
    }
    for (; i < n; ++i) {
        float a = acc[i];
        for (int t = 0; t < n_rows; ++t) {
            if (ms[t] != 1.0f) {
                a = a * ms[t];
            }
            a = fmaf(v[t][i], vs[t], a);
        }
        acc[i] = a;
    }
}

namespace {

inline __m256 load_row8(const float * v, int64_t i) {
    return _mm256_loadu_ps(v + i);
}

inline __m256 load_row8(const dade_fp16_t * v, int64_t i) {
    return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (v + i)));
}

inline float row_at(const float * v, int64_t i) {
    return v[i];
}

inline float row_at(const dade_fp16_t * v, int64_t i) {
    return _cvtsh_ss(v[i]);
}

// The rows of acc_heads, with the requests ahead (FETCH) and the rescale
// tests (RISE) compiled in only where the block has them: both tests on
// every row and chunk cost as many instructions as a head's multiply-adds.
template <int HN, int W, bool FETCH, bool RISE, typename T>
__attribute__((always_inline)) inline void acc_heads_rows(__m256 (&a)[HN][W], const T * const * v, const float * ms,
                                                          const float * vs, int n_rows, int64_t i, uint64_t rise_rows,
                                                          int64_t o0, int64_t o1, const void * const * ahead,
                                                          line_walk * walk) {
    for (int t = 0; t < n_rows; ++t) {
        for (int64_t o = o0; FETCH && o < o1; o += 64) {
            if (walk != nullptr) {
                walk->next(1);
            } else {
                _mm_prefetch((const char *) ahead[t] + o, _MM_HINT_T0);
            }
        }
        // the rescale before the row's loads: four heads' twelve
        // accumulators, the row's three chunks and the weight fill the
        // sixteen registers, and a rescale factor live beside them spilled
        // the accumulators to the stack on every row of a block with a
        // rise (most blocks of a decode's first few hundred positions): the
        // 1.1B model's one-thread attention node from the processor's
        // caches took 181-184 us that way, 139-154 us this way.
        // A row with a rise rescales every head: an ms of 1 changes no
        // bit, and a test per head mispredicts wherever the heads' maxima
        // rise at rows of their own, as they do all through the short
        // ranges of many threads. In the 1.1B model's decode, alternate
        // tokens taking either form in one process, the attention's units
        // took 0.887 of the tested form's time on 15 threads (the same form
        // on both turns: 0.991-0.994) and a step 0.988-0.993 (A/A
        // 1.009-1.012); on 4 threads 0.960-0.964 (A/A 1.014-1.018), the
        // step within the noise; on one thread the node from memory the
        // same.
        if (RISE && ((rise_rows >> t) & 1)) {
#pragma GCC unroll 4
            for (int h = 0; h < HN; ++h) {
                const __m256 m = _mm256_set1_ps(ms[t * 8 + h]);
#pragma GCC unroll 8
                for (int r = 0; r < W; ++r) {
                    a[h][r] = _mm256_mul_ps(a[h][r], m);
                }
            }
        }
        __m256 x[W];
#pragma GCC unroll 8
        for (int r = 0; r < W; ++r) {
            x[r] = load_row8(v[t], i + 8 * r);
        }
#pragma GCC unroll 4
        for (int h = 0; h < HN; ++h) {
            const __m256 w = _mm256_set1_ps(vs[t * 8 + h]);
#pragma GCC unroll 8
            for (int r = 0; r < W; ++r) {
                a[h][r] = _mm256_fmadd_ps(x[r], w, a[h][r]);
            }
        }
    }
}

// HN heads (1 to 4), W vectors of each accumulator from i on, over all
// rows: each value chunk is widened once for all heads, and the HN * W
// chains go side by side (a lone head takes eight vectors, so that its
// multiply-adds do not wait on each other). Row t rescales only where bit t
// of `rise_rows` says that some head's maximum rose there.
template <int HN, int W, typename T>
__attribute__((always_inline)) inline void acc_heads(float * const * acc, const T * const * v, const float * ms,
                                                     const float * vs, int n_rows, int64_t i, uint64_t rise_rows,
                                                     const void * const * ahead, line_walk * walk) {
    // the lines of the rows ahead that hold the same elements
    const int64_t o0 = ((int64_t) sizeof(T) * i + 63) / 64 * 64;
    const int64_t o1 = (int64_t) sizeof(T) * (i + 8 * W);
    __m256        a[HN][W];
#pragma GCC unroll 4
    for (int h = 0; h < HN; ++h) {
#pragma GCC unroll 8
        for (int r = 0; r < W; ++r) {
            a[h][r] = _mm256_loadu_ps(acc[h] + i + 8 * r);
        }
    }
    const bool fetch = ahead != nullptr && o0 < o1;
    if (rise_rows == 0) {
        if (fetch) {
            acc_heads_rows<HN, W, true, false>(a, v, ms, vs, n_rows, i, rise_rows, o0, o1, ahead, walk);
        } else {
            acc_heads_rows<HN, W, false, false>(a, v, ms, vs, n_rows, i, rise_rows, o0, o1, ahead, walk);
        }
    } else if (fetch) {
        acc_heads_rows<HN, W, true, true>(a, v, ms, vs, n_rows, i, rise_rows, o0, o1, ahead, walk);
    } else {
        acc_heads_rows<HN, W, false, true>(a, v, ms, vs, n_rows, i, rise_rows, o0, o1, ahead, walk);
    }
#pragma GCC unroll 4
    for (int h = 0; h < HN; ++h) {
#pragma GCC unroll 8
        for (int r = 0; r < W; ++r) {
            _mm256_storeu_ps(acc[h] + i + 8 * r, a[h][r]);
        }
    }
}

template <int HN, typename T>
void acc_heads_row(int64_t n, float * const * acc, const T * const * v, const float * ms, const float * vs,
                   int n_rows, uint64_t rise_rows, const void * const * ahead) {
    // HN * W accumulators, W value chunks and a weight in the sixteen
    // registers
    constexpr int W = HN == 1 ? 8 : HN == 2 ? 4 : HN == 3 ? 2 : 3;
    // Each call requests, for every row ahead, the lines that its columns
    // start: a lone head those very lines, several heads as many lines
    // again, taken along the walk (see line_walk)
    line_walk     walk(ahead, n_rows, (int64_t) sizeof(T) * n);
    line_walk *   wp = HN > 1 && ahead != nullptr ? &walk : nullptr;
    int64_t       i  = 0;
    for (; i + 8 * W <= n; i += 8 * W) {
        acc_heads<HN, W>(acc, v, ms, vs, n_rows, i, rise_rows, ahead, wp);
    }
    // four heads' last two vectors (a row of 64 after two passes of three)
    // in one pass: eight chains keep the multiply-adds busy, where the
    // four of a pass of one wait on each other
    if (W > 2 && HN == 4 && i + 16 <= n) {
        acc_heads<HN, 2>(acc, v, ms, vs, n_rows, i, rise_rows, ahead, wp);
        i += 16;
    }
    for (; i + 8 <= n; i += 8) {
        acc_heads<HN, 1>(acc, v, ms, vs, n_rows, i, rise_rows, ahead, wp);
    }
    for (int64_t o = ((int64_t) sizeof(T) * i + 63) / 64 * 64; ahead != nullptr && o < (int64_t) sizeof(T) * n;
         o += 64) {
        if (wp != nullptr) {
            wp->next(n_rows);
            continue;
        }
        for (int t = 0; t < n_rows; ++t) {
            _mm_prefetch((const char *) ahead[t] + o, _MM_HINT_T0);
        }
    }
    for (; i < n; ++i) {
        for (int h = 0; h < HN; ++h) {
            float a = acc[h][i];
            for (int t = 0; t < n_rows; ++t) {
                if (ms[t * 8 + h] != 1.0f) {
                    a = a * ms[t * 8 + h];
                }
                a = fmaf(row_at(v[t], i), vs[t * 8 + h], a);
            }
            acc[h][i] = a;
        }
    }
}

template <typename T>
void acc_rows_heads_t(int64_t n, int g, float * const * acc, const T * const * v, const float * ms, const float * vs,
                      int n_rows, const void * const * ahead) {
    // after the first positions the maximum rarely rises: rows without a
    // rise skip the rescale tests
    const __m256 one   = _mm256_set1_ps(1.0f);
    const int    heads = (1 << g) - 1;
    uint64_t     rises = 0; // bit t: some head's maximum rose at row t
    for (int t = 0; t < n_rows; ++t) {
        const int ne = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(ms + t * 8), one, _CMP_NEQ_UQ));
        rises |= (uint64_t) ((ne & heads) != 0) << t;
    }
    for (int h0 = 0; h0 < g; h0 += 4) {
        const int            hn = g - h0 < 4 ? g - h0 : 4;
        const void * const * a  = h0 == 0 ? ahead : nullptr;
        switch (hn) {
            case 1: acc_heads_row<1>(n, acc + h0, v, ms + h0, vs + h0, n_rows, rises, a); break;
            case 2: acc_heads_row<2>(n, acc + h0, v, ms + h0, vs + h0, n_rows, rises, a); break;
            case 3: acc_heads_row<3>(n, acc + h0, v, ms + h0, vs + h0, n_rows, rises, a); break;
            default: acc_heads_row<4>(n, acc + h0, v, ms + h0, vs + h0, n_rows, rises, a); break;
        }
    }
}

} // namespace

void acc_rows_heads(int64_t n, int g, float * const * acc, const float * const * v, const float * ms,
                    const float * vs, int n_rows, const void * const * ahead) {
    acc_rows_heads_t(n, g, acc, v, ms, vs, n_rows, ahead);
}

void acc_rows_heads_f16(int64_t n, int g, float * const * acc, const dade_fp16_t * const * v, const float * ms,
                        const float * vs, int n_rows, const void * const * ahead) {
    acc_rows_heads_t(n, g, acc, v, ms, vs, n_rows, ahead);
}

void merge_row(int64_t n, float * acc, const float * rec, float a, float b) {
    const __m256 va = _mm256_set1_ps(a);
    const __m256 vb = _mm256_set1_ps(b);
    int64_t      i  = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(acc + i, _mm256_fmadd_ps(_mm256_loadu_ps(rec + i), vb, _mm256_mul_ps(_mm256_loadu_ps(acc + i), va)));
    }
    for (; i < n; ++i) {
        acc[i] = fmaf(rec[i], b, acc[i] * a);
    }
}

namespace {

// Lone heads side by side (lone_block): the products in tiles of four heads
// by two positions (the two chains of dot_block, reduced eight at once),
// the soft-max steps with one lane a head, the value sums a head at a time
// (acc_heads'). Heads of 64 whose rows of a position lie one after the
// other (GPT-2's) take the forms compiled for that width and stride (DC =
// 64), every offset a constant, as the AVX-512 forms do.

// Products of heads [h0, h0 + 4) by positions t0 and t0 + 1 (past the last
// head or position, the last one again) into s[t * 16 + h].
template <bool F16, int64_t DC>
__attribute__((always_inline)) inline void lone_dots(const x86::lone_block & b, int h0, int t0, float * s) {
    const int64_t DK = DC > 0 ? DC : b.DK;
    const size_t  hk = DC > 0 ? (size_t) DC * (F16 ? 2 : 4) : b.hk;
    __m256        x[8];
#pragma GCC unroll 2
    for (int j = 0; j < 2; ++j) {
        const char * kr[4];
        const float * q[4];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            const int h = std::min(h0 + i, b.H - 1);
            q[i]        = b.q[h];
            kr[i]       = b.k[std::min(t0 + j, b.n - 1)] + (size_t) h * hk;
        }
        __m256 c0[4], c1[4];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            c0[i] = _mm256_setzero_ps();
            c1[i] = _mm256_setzero_ps();
        }
#pragma GCC unroll 4
        for (int64_t d = 0; d < DK; d += 16) {
#pragma GCC unroll 4
            for (int i = 0; i < 4; ++i) {
                c0[i] = _mm256_fmadd_ps(load_keys8<F16>(kr[i], d), _mm256_loadu_ps(q[i] + d), c0[i]);
                c1[i] = _mm256_fmadd_ps(load_keys8<F16>(kr[i], d + 8), _mm256_loadu_ps(q[i] + d + 8), c1[i]);
            }
        }
        // head i of position j: lane 4 j + i of the reduction
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            x[2 * i + j] = _mm256_add_ps(c0[i], c1[i]);
        }
    }
    const __m256 r = reduce8(x);
    _mm_storeu_ps(s + t0 * 16 + h0, _mm256_castps256_ps128(r));
    _mm_storeu_ps(s + (t0 + 1) * 16 + h0, _mm256_extractf128_ps(r, 1));
}

// Value sums of head h, W vectors of its accumulator from i; with RISE the
// head's maximum rose somewhere in the block. The block's fields are read
// into locals: the requests ahead write memory, and the compiler would read
// every field again after each.
template <bool F16, int64_t DC, int W, bool RISE>
__attribute__((always_inline)) inline void lone_values(const x86::lone_block & b, int h, int64_t i0, const float * ms,
                                                       const float * vs, const uint16_t * grew, int ld,
                                                       x86::spread_walk & ahead) {
    using T = std::conditional_t<F16, dade_fp16_t, float>;
    const int64_t        i    = DC > 0 ? 0 : i0; // heads of DC: one pass of the whole row
    const char * const * rows = b.v;
    const int            n    = b.n;
    const size_t         o    = (size_t) h * (DC > 0 ? (size_t) DC * sizeof(T) : b.hv);
    float *              acc  = b.acc[h];
    __m256               a[W];
#pragma GCC unroll 8
    for (int r = 0; r < W; ++r) {
        a[r] = _mm256_loadu_ps(acc + i + 8 * r);
    }
    for (int t = 0; t < n; ++t) {
        ahead.next();
        const T * v = (const T *) (rows[t] + o);
        if (RISE && ((grew[t] >> h) & 1)) {
            const __m256 m = _mm256_set1_ps(ms[t * ld + h]);
#pragma GCC unroll 8
            for (int r = 0; r < W; ++r) {
                a[r] = _mm256_mul_ps(a[r], m);
            }
        }
        const __m256 w = _mm256_set1_ps(vs[t * ld + h]);
#pragma GCC unroll 8
        for (int r = 0; r < W; ++r) {
            a[r] = _mm256_fmadd_ps(load_row8(v, i + 8 * r), w, a[r]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < W; ++r) {
        _mm256_storeu_ps(acc + i + 8 * r, a[r]);
    }
}

template <bool F16, int64_t DC, int W>
void lone_values_rise(const x86::lone_block & b, int h, int64_t i, const float * ms, const float * vs,
                      const uint16_t * grew, unsigned rises, int ld, x86::spread_walk & ahead) {
    if ((rises >> h) & 1) {
        lone_values<F16, DC, W, true>(b, h, i, ms, vs, grew, ld, ahead);
    } else {
        lone_values<F16, DC, W, false>(b, h, i, ms, vs, grew, ld, ahead);
    }
}

// The block's products into s[t * 16 + h] (and the row its last tile
// writes past the last position), the next block's keys requested meanwhile.
template <bool F16, int64_t DC> void lone_dots_block(const x86::lone_block & b, float * s) {
    x86::spread_walk kahead(b.k_ahead, b.nk >= 0 ? b.nk : b.na, b.span, (int64_t) (b.H + 3) / 4 * ((b.n + 1) / 2));
    for (int t0 = 0; t0 < b.n; t0 += 2) {
        for (int h0 = 0; h0 < b.H; h0 += 4) {
            kahead.next();
            lone_dots<F16, DC>(b, h0, t0, s);
        }
    }
}

template <bool F16, int64_t DC> void lone_heads_t(const x86::lone_block & b) {
    alignas(32) float own[(MAX_STEPS + 2) * 16];
    alignas(32) float arg[MAX_STEPS * 16], e[MAX_STEPS * 16];
    alignas(32) float ms[MAX_STEPS * 16], vs[MAX_STEPS * 16];
    uint16_t          grew[MAX_STEPS] = {};
    const float *     s = b.dots;
    if (s == nullptr) {
        lone_dots_block<F16, DC>(b, own);
        s = own;
    }
    // one lane a head, in halves of eight (ld lanes a position); lanes past
    // the last head hold 0
    const int    halves = (b.H + 7) / 8;
    const int    ld     = 8 * halves;
    const __m256 scale  = _mm256_set1_ps(b.scale);
    const __m256 one    = _mm256_set1_ps(1.0f);
    for (int c = 0; c < halves; ++c) {
        alignas(32) float   m8[8];
        alignas(32) int32_t on[8];
        for (int h = 0; h < 8; ++h) {
            const int hh = 8 * c + h;
            m8[h]        = hh < b.H ? b.M[hh] : 0.0f;
            on[h]        = hh < b.H ? -1 : 0;
        }
        const __m256 lanes = _mm256_castsi256_ps(_mm256_load_si256((const __m256i *) on));
        __m256       m     = _mm256_load_ps(m8);
        for (int t = 0; t < b.n; ++t) {
            // the walk's score, dot * scale + the mask's value (0 without one)
            const __m256 st = _mm256_and_ps(
                _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(s + t * 16 + 8 * c), scale),
                              _mm256_set1_ps(b.mask != nullptr ? b.mask[t] : 0.0f)),
                lanes);
            const __m256 up = _mm256_cmp_ps(st, m, _CMP_GT_OQ);
            _mm256_store_ps(arg + t * ld + 8 * c, _mm256_blendv_ps(_mm256_sub_ps(st, m), _mm256_sub_ps(m, st), up));
            grew[t] = (uint16_t) (grew[t] | (_mm256_movemask_ps(up) << (8 * c)));
            m       = _mm256_max_ps(st, m);
        }
        _mm256_store_ps(m8, m);
        for (int h = 0; h < 8 && 8 * c + h < b.H; ++h) {
            b.M[8 * c + h] = m8[h];
        }
    }
    // every lane of the n positions is stored above; the compiler cannot
    // see it
#if defined(__GNUC__) && !defined(__clang__)
#    pragma GCC diagnostic push
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    exp_row((int64_t) b.n * ld, arg, e);
#if defined(__GNUC__) && !defined(__clang__)
#    pragma GCC diagnostic pop
#endif
    for (int c = 0; c < halves; ++c) {
        alignas(32) float s8[8];
        for (int h = 0; h < 8; ++h) {
            s8[h] = 8 * c + h < b.H ? b.S[8 * c + h] : 0.0f;
        }
        __m256 sum = _mm256_load_ps(s8);
        for (int t = 0; t < b.n; ++t) {
            const __m256 et = _mm256_load_ps(e + t * ld + 8 * c);
            const __m256 up = _mm256_castsi256_ps(_mm256_cmpgt_epi32(
                _mm256_and_si256(_mm256_set1_epi32((grew[t] >> (8 * c)) & 0xFF), _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128)),
                _mm256_setzero_si256()));
            const __m256 mt = _mm256_blendv_ps(one, et, up);
            const __m256 vt = _mm256_blendv_ps(et, one, up);
            sum             = _mm256_fmadd_ps(sum, mt, vt);
            _mm256_store_ps(ms + t * ld + 8 * c, mt);
            _mm256_store_ps(vs + t * ld + 8 * c, vt);
        }
        _mm256_store_ps(s8, sum);
        for (int h = 0; h < 8 && 8 * c + h < b.H; ++h) {
            b.S[8 * c + h] = s8[h];
        }
    }
    unsigned rises = 0;
    for (int t = 0; t < b.n; ++t) {
        rises |= grew[t];
    }
    const int64_t    DV = DC > 0 ? DC : b.DV;
    x86::spread_walk vahead(b.v_ahead, b.na, b.span, (DV + 63) / 64 * b.H * b.n);
    for (int h = 0; h < b.H; ++h) {
        int64_t i = 0;
        for (; i + 64 <= DV; i += 64) {
            lone_values_rise<F16, DC, 8>(b, h, i, ms, vs, grew, rises, ld, vahead);
        }
        for (; i < DV; i += 16) {
            lone_values_rise<F16, DC, 2>(b, h, i, ms, vs, grew, rises, ld, vahead);
        }
    }
}

} // namespace

void lone_heads_block(const x86::lone_block & b) {
    const size_t e = b.f16 ? 2 : 4;
    if (b.DK == 64 && b.DV == 64 && b.hk == 64 * e && b.hv == 64 * e) {
        (b.f16 ? lone_heads_t<true, 64> : lone_heads_t<false, 64>)(b);
    } else {
        (b.f16 ? lone_heads_t<true, 0> : lone_heads_t<false, 0>)(b);
    }
}

// The products take the form lone_heads_block takes for the block.
void lone_heads_dots(const x86::lone_block & b, float * s) {
    const size_t e = b.f16 ? 2 : 4;
    if (b.DK == 64 && b.DV == 64 && b.hk == 64 * e && b.hv == 64 * e) {
        (b.f16 ? lone_dots_block<true, 64> : lone_dots_block<false, 64>)(b, s);
    } else {
        (b.f16 ? lone_dots_block<true, 0> : lone_dots_block<false, 0>)(b, s);
    }
}

} // namespace dade::cpu::attn::avx2

#endif
