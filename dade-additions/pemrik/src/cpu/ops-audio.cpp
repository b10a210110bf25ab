// CPU kernels of the audio operators: the accumulating product, the fast
// and the asymmetric image-to-column forms, the Snake activation and rounding
// to bfloat16 precision (the diagonal masks are the shared kernel of
// dade-cpu/ops-diag-mask.cpp).
//
// IM2COL_FAST_1D writes the same values as the shared one-dimensional
// IM2COL; it bounds the in-range taps of each output position once instead
// of testing every tap, so that the zero runs and the copied run are plain
// block operations.

#include "dade-cpu-extension.h"
#include "dade-cpu/ops.h"
#include "dade-cpu/unary-ops.h"

#include <math.h>

#include <algorithm>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// ---------------------------------------------------------------------------
// MUL_MAT_ACC
// ---------------------------------------------------------------------------

void dade_compute_forward_mul_mat_acc(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];

    DADE_ASSERT(dst->type == DADE_TYPE_F32);
    DADE_ASSERT(src0->type == DADE_TYPE_F32);
    DADE_ASSERT(src1->type == DADE_TYPE_F32);
    if (params->ith != 0) {
        return;
    }
    const int64_t K = src0->ne[0], M = src0->ne[1], N = src1->ne[1];
    DADE_ASSERT(src1->ne[0] == K);
    DADE_ASSERT(dst->ne[0] == M && dst->ne[1] == N);
    DADE_ASSERT(src0->ne[2] == 1 && src0->ne[3] == 1);
    DADE_ASSERT(src1->ne[2] == 1 && src1->ne[3] == 1);
    DADE_ASSERT(dst->ne[2] == 1 && dst->ne[3] == 1);

    const char * a = (const char *) src0->data;
    const char * b = (const char *) src1->data;
    char *       d = (char *) dst->data;
    for (int64_t i = 0; i < N; ++i) {
        for (int64_t j = 0; j < M; ++j) {
            float x = 0.0f;
            for (int64_t k = 0; k < K; ++k) {
                const float av = *(const float *) (a + k * src0->nb[0] + j * src0->nb[1]);
                const float bv = *(const float *) (b + k * src1->nb[0] + i * src1->nb[1]);
                x              = fmaf(av, bv, x);
            }
            float * out = (float *) (d + j * dst->nb[0] + i * dst->nb[1]);
            *out        = *out + x;
        }
    }
}

// ---------------------------------------------------------------------------
// IM2COL_FAST_1D
// ---------------------------------------------------------------------------

namespace {

// Taps k of one output position whose input position w + k*d0 lies in
// [0, IW): [k_lo, k_hi).
void tap_bounds(int64_t w, int64_t IW, int64_t K, int64_t d0, int64_t * k_lo, int64_t * k_hi) {
    const int64_t den = d0;
    DADE_ASSERT(den > 0);
    *k_lo = w >= 0 ? 0 : (-w + den - 1) / den;
    if (IW > 0 && w < IW) {
        const int64_t hi = (IW - w + den - 1) / den;
        *k_hi            = hi < K ? hi : K;
    } else {
        *k_hi = 0;
    }
}

// n bytes from src to dst through fixed-size moves the compiler writes out,
// the last of them overlapping the one before: a run is one kernel's taps
// of one channel (tens of bytes), and a library call for each of them,
// hundreds of thousands per node, cost as much as the copying.
inline void copy_short(void * dst, const void * src, size_t n) {
    char *       d = (char *) dst;
    const char * s = (const char *) src;
    if (n < 32) {
        dade_ops_copy_short(d, s, n);
        return;
    }
    for (size_t i = 0; i + 32 <= n; i += 32) {
        memcpy(d + i, s + i, 32);
    }
    memcpy(d + n - 32, s + n - 32, 32);
}

// n bytes from src to dst written past the caches where the processor has
// streaming stores (the 16-byte-aligned middle; the ends as plain stores),
// elsewhere copied. Ordered before later stores of the task by
// streaming_done.
void store_streaming(void * dst, const void * src, size_t n) {
    char *       d = (char *) dst;
    const char * s = (const char *) src;
    size_t       i = 0;
#if defined(__SSE2__)
    i = std::min((size_t) ((16 - ((uintptr_t) d & 15)) & 15), n);
    memcpy(d, s, i);
    for (; i + 16 <= n; i += 16) {
        _mm_stream_si128((__m128i *) (d + i), _mm_loadu_si128((const __m128i *) (s + i)));
    }
#endif
    memcpy(d + i, s + i, n - i);
}

void streaming_done() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

template <typename S, typename D> void im2col_fast_rows(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];
    const int64_t K = src0->ne[0], IW = src1->ne[0], IC = src1->ne[1], N = src1->ne[2], OW = dst->ne[1];
    const int64_t s0 = dade_get_op_params_i32(dst, 0);
    const int64_t p0 = dade_get_op_params_i32(dst, 2);
    const int64_t d0 = dade_get_op_params_i32(dst, 4);

    D * out = (D *) dst->data;
    // a task's share is a block of whole expanded rows (one per item and
    // output position, all channels), so that tasks write apart
    int64_t r0, r1;
    dade_ops_block_range(N * OW, params->ith, params->nth, &r0, &r1);
    // With several tasks, each row is built in a buffer of the task's and
    // streamed out to memory: the product after this node reads the rows
    // on whichever cores take them, so plain stores would leave them
    // modified in the writer's caches, and would find them in the readers'
    // caches from the evaluation before; each line then crossed between
    // cores twice. (256 channels, kernel 11, 1,000 frames, 15 threads: the
    // node and its product at 0.74-1.00 of the speed of the product alone,
    // median 0.91, and streamed at 0.82-1.19, median 1.00, over 8
    // alternating rounds. With one task the product reads the rows on the
    // core that wrote them, and streaming measured no faster.)
    const bool                  streamed = params->nth > 1;
    thread_local std::vector<D> row_buf;
    if (streamed) {
        row_buf.resize((size_t) (IC * K));
    }
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t n = r / OW, ow = r % OW;
        const int64_t w = ow * s0 - p0;
        int64_t       k_lo, k_hi;
        tap_bounds(w, IW, K, d0, &k_lo, &k_hi);
        const int64_t zero_end  = k_lo < K ? k_lo : K;
        const int64_t tail_from = k_lo > k_hi ? k_lo : k_hi;
        for (int64_t c = 0; c < IC; ++c) {
            const S * x   = (const S *) ((const char *) src1->data + c * src1->nb[1] + n * src1->nb[2]);
            D *       seg = (streamed ? row_buf.data() : out + r * IC * K) + c * K;
            if (zero_end > 0) {
                memset(seg, 0, sizeof(D) * (size_t) zero_end);
            }
            if constexpr (sizeof(S) == sizeof(D)) {
                if (d0 == 1 && k_hi > k_lo) {
                    copy_short(seg + k_lo, x + w + k_lo, sizeof(D) * (size_t) (k_hi - k_lo));
                } else {
                    for (int64_t k = k_lo; k < k_hi; ++k) {
                        seg[k] = x[w + k * d0];
                    }
                }
            } else if (d0 == 1 && k_hi > k_lo) {
                // f32 data into an f16 expansion: the CPU's row conversion,
                // eight values at a time where the processor allows
                dade_cpu_fp32_to_fp16(x + w + k_lo, seg + k_lo, k_hi - k_lo);
            } else {
                for (int64_t k = k_lo; k < k_hi; ++k) {
                    seg[k] = dade_ops_elem<dade_fp16_t>::from_f32(x[w + k * d0]);
                }
            }
            if (tail_from < K) {
                memset(seg + tail_from, 0, sizeof(D) * (size_t) (K - tail_from));
            }
        }
        if (streamed) {
            store_streaming(out + r * IC * K, row_buf.data(), sizeof(D) * (size_t) (IC * K));
        }
    }
    if (streamed) {
        streaming_done();
    }
}

} // namespace

void dade_compute_forward_im2col_fast_1d(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0];
    if (dst->type == DADE_TYPE_F16) {
        DADE_ASSERT(src0->type == DADE_TYPE_F16);
        DADE_ASSERT(src1->type == DADE_TYPE_F16 || src1->type == DADE_TYPE_F32);
        DADE_ASSERT(nb00 == sizeof(dade_fp16_t));
        DADE_ASSERT(nb10 == dade_type_size(src1->type));
        if (src1->type == DADE_TYPE_F16) {
            im2col_fast_rows<dade_fp16_t, dade_fp16_t>(params, dst);
        } else {
            im2col_fast_rows<float, dade_fp16_t>(params, dst);
        }
    } else if (dst->type == DADE_TYPE_F32) {
        DADE_ASSERT(src1->type == DADE_TYPE_F32);
        DADE_ASSERT(nb10 == sizeof(float));
        im2col_fast_rows<float, float>(params, dst);
    } else {
        DADE_ABORT("fatal error");
    }
}

// ---------------------------------------------------------------------------
// IM2COL_ASYM
// ---------------------------------------------------------------------------

void dade_compute_forward_im2col_asym(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];
    DADE_ASSERT(src1->type == DADE_TYPE_I8_S);
    DADE_ASSERT(dst->type == DADE_TYPE_I8_S);
    const bool is_2D = dade_get_op_params_i32(dst, 6) == 1;
    DADE_ASSERT(!is_2D && "dade_im2col_asym: only the 1D case is implemented");

    const int64_t K = src0->ne[0], IC = src0->ne[1], IW = src1->ne[0], OW = dst->ne[1], N = src1->ne[2];
    const int64_t s0   = dade_get_op_params_i32(dst, 0);
    const int64_t left = dade_get_op_params_i32(dst, 2);
    const int64_t d0   = dade_get_op_params_i32(dst, 4);

    int8_t *     out = (int8_t *) dst->data;
    const char * in  = (const char *) src1->data;
    int64_t      i0, i1;
    dade_ops_block_range(OW * N, params->ith, params->nth, &i0, &i1);
    for (int64_t i = i0; i < i1; ++i) {
        const int64_t n = i / OW, ow = i % OW;
        for (int64_t c = 0; c < IC; ++c) {
            const int8_t * x = (const int8_t *) (in + c * src1->nb[1] + n * src1->nb[2]);
            for (int64_t k = 0; k < K; ++k) {
                const int64_t pos          = ow * s0 - left + k * d0;
                out[(i * IC + c) * K + k] = pos >= 0 && pos < IW ? x[pos] : 0;
            }
        }
    }
    if (params->ith == 0) {
        // the columns keep the data's scale
        *dade_in_band_scale(dst) = *dade_in_band_scale(src1);
    }
}

// ---------------------------------------------------------------------------
// SNAKE_1D
// ---------------------------------------------------------------------------

void dade_compute_forward_snake_1d(const struct dade_compute_params * params, struct dade_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];
    DADE_ASSERT(dst->type == DADE_TYPE_F32);
    DADE_ASSERT(src0->type == DADE_TYPE_F32);
    DADE_ASSERT(src1->type == DADE_TYPE_F32);
    DADE_ASSERT(dade_is_contiguous(src0));
    DADE_ASSERT(dade_is_contiguous(src1));
    DADE_ASSERT(dade_is_contiguous(dst));
    DADE_ASSERT(src0->ne[2] == 1 && src0->ne[3] == 1);
    DADE_ASSERT(src1->ne[0] == src0->ne[0] && src1->ne[1] == 1);

    const int64_t C = src0->ne[0], rows = src0->ne[1];
    const float * x     = (const float *) src0->data;
    const float * alpha = (const float *) src1->data;
    float *       y     = (float *) dst->data;
    for (int64_t i = 0; i < rows; ++i) {
        for (int64_t c = 0; c < C; ++c) {
            const float v = x[i * C + c];
            const float a = alpha[c];
            const float s = sinf(v * a);
            y[i * C + c]  = v + (s * s) / a;
        }
    }
}

// ---------------------------------------------------------------------------
// ROUND_BF16
// ---------------------------------------------------------------------------

float dade::cpu::unary::round_bf16(float x) {
    uint32_t u;
    memcpy(&u, &x, sizeof(u));
    if ((u & 0x7fffffffu) > 0x7f800000u) {
        u = ((u >> 16) | 0x40u) << 16; // quiet NaN, sign and top mantissa bits kept
    } else {
        u = (u + 0x7fffu + ((u >> 16) & 1u)) & 0xffff0000u;
    }
    float r;
    memcpy(&r, &u, sizeof(r));
    return r;
}
