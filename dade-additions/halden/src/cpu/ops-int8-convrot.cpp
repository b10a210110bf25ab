// CPU kernels of the int8 product with group rotation: QUANTIZE_I8_CONVROT
// (activation rows rotated, quantised and packed with their scales) and the
// MUL_MAT of int8 weights, whose F32 input it quantises first into the work
// buffer the same way.
//
// Each rotation stage adds its four inputs in a fixed order, and the scale,
// its inverse and every scaled value are single products or quotients, so
// the bytes depend on nothing but the row: the portable routines here are
// the reference, the AVX2 ones give the same bytes, and the output is the
// exact integer dot times the two scales plus the bias. The quantised rows
// are recomputed group by group rather than stored rotated, so the scratch
// is one group of floats per thread.

#include "dade-cpu-extension.h"
#include "int8-convrot-rows.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <atomic>

namespace {

bool int8_has_avx2() {
#if DADE_I8_CONVROT_X86
    static const bool yes = dade_cpu_has_avx2() != 0;
    return yes;
#else
    return false;
#endif
}

// The dot products' vector form: 0 none, 1 AVX2, 2 AVX-512 VNNI. A test or
// benchmark may hold it to AVX2.
std::atomic<int> g_i8_dot_limit{ 2 };

int int8_dot_form() {
#if DADE_I8_CONVROT_X86
    // (the library's own AVX-512 flags speak for its kernels, which this
    // build may not carry: the processor is asked, and its answer counts
    // the register state the system keeps)
    static const int best =
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vnni") ? 2
        : dade_cpu_has_avx2() != 0                                                  ? 1
                                                                                    : 0;
    return std::min(best, g_i8_dot_limit.load(std::memory_order_relaxed));
#else
    return 0;
#endif
}

// The group rotation of g values in place: the 1/sqrt(g) factor, then the
// butterfly stages of span 1, 4, 16, ...
void rotate_group(float * x, int g) {
    const float f = 1.0f / sqrtf((float) g);
    for (int i = 0; i < g; ++i) {
        x[i] *= f;
    }
    for (int e = 1; 4 * e <= g; e *= 4) {
        for (int t = 0; t < g; t += 4 * e) {
            for (int l = 0; l < e; ++l) {
                float & u = x[t + l];
                float & v = x[t + e + l];
                float & w = x[t + 2 * e + l];
                float & z = x[t + 3 * e + l];
                const float a = u + v + w - z;
                const float b = u + v - w + z;
                const float c = u - v + w + z;
                const float d = -u + v + w + z;
                u = a;
                v = b;
                w = c;
                z = d;
            }
        }
    }
}

// Largest magnitude of n floats; NaNs are passed over.
float largest_magnitude(const float * x, int64_t n, float h) {
    for (int64_t i = 0; i < n; ++i) {
        const float a = fabsf(x[i]);
        h = a > h ? a : h;
    }
    return h;
}

// Each value / scale rounded to nearest even and held to [-127, 127] (a NaN
// ends at -127, as the vector form's max and min leave it).
void quantize_values(const float * x, int64_t n, float inv, int8_t * q) {
    for (int64_t i = 0; i < n; ++i) {
        float r = nearbyintf(x[i] * inv);
        r = r > -127.0f ? r : -127.0f;
        r = r < 127.0f ? r : 127.0f;
        q[i] = (int8_t) r;
    }
}

const dade_i8_row_steps & row_steps(bool vector) {
#if DADE_I8_CONVROT_X86
    if (vector) {
        return dade_i8_row_steps_avx2;
    }
#else
    (void) vector;
#endif
    return dade_i8_row_steps_portable;
}

// The output elements of dst, interleaved over the threads: row e of the
// quantised input times weight row f, scaled and biased.
struct product {
    const int8_t * x;       // quantised rows, k bytes apart
    const float *  x_scale; // one per row
    const int8_t * w;       // weight rows, k bytes apart
    const float *  w_scale; // one per weight row, or null
    const float *  bias;    // one per weight row, or null
    float *        out;     // [n, rows]
    int64_t        k, n, rows;

    void put(int64_t e, int64_t f, int32_t acc) const {
        float y = (float) acc * x_scale[e];
        if (w_scale != nullptr) {
            y = y * w_scale[f];
        }
        if (bias != nullptr) {
            y = y + bias[f];
        }
        out[e * n + f] = y;
    }

    void portable(int ith, int nth) const {
        for (int64_t o = ith; o < n * rows; o += nth) {
            const int64_t e = o / n, f = o % n;
            put(e, f, dade_i8_dot(x + e * k, w + f * k, k));
        }
    }

#if DADE_I8_CONVROT_X86
    // Blocks of kBlockRows input rows by kBlockW weight rows, interleaved
    // over the threads: a block's weights stay in the cache while its rows
    // pass. The sums are the same integers as the portable form's.
    static constexpr int64_t kBlockRows = 32;
    static constexpr int64_t kBlockW    = 16;

    void vector(int ith, int nth, int form) const {
        const int64_t row_blocks = (rows + kBlockRows - 1) / kBlockRows;
        const int64_t w_blocks   = (n + kBlockW - 1) / kBlockW;
        const int64_t tile_rows  = form == 2 ? 4 : 2;
        int32_t       sums[16];
        int32_t       wsum[kBlockW];
        for (int64_t b = ith; b < row_blocks * w_blocks; b += nth) {
            const int64_t f0 = (b % w_blocks) * kBlockW, f1 = std::min(n, f0 + kBlockW);
            const int64_t e0 = (b / w_blocks) * kBlockRows, e1 = std::min(rows, e0 + kBlockRows);
            if (form == 2) {
                dade_i8_row_sums_avx512(w + f0 * k, (int) (f1 - f0), k, wsum);
            }
            for (int64_t e = e0; e < e1; e += tile_rows) {
                const int nx = (int) std::min<int64_t>(tile_rows, e1 - e);
                for (int64_t f = f0; f < f1; f += 4) {
                    const int nw = (int) std::min<int64_t>(4, f1 - f);
                    if (form == 2) {
                        dade_i8_dot_tile_avx512(x + e * k, nx, w + f * k, nw, k, wsum + (f - f0), sums);
                    } else {
                        dade_i8_dot_tile_avx2(x + e * k, nx, w + f * k, nw, k, sums);
                    }
                    for (int a = 0; a < nx; ++a) {
                        for (int c = 0; c < nw; ++c) {
                            put(e + a, f + c, sums[a * nw + c]);
                        }
                    }
                }
            }
        }
    }
#endif

    void run(int ith, int nth, int form) const {
#if DADE_I8_CONVROT_X86
        if (form > 0) {
            vector(ith, nth, form);
            return;
        }
#else
        (void) form;
#endif
        portable(ith, nth);
    }
};

} // namespace

void dade_i8_dot_limit_to_avx2(bool on) {
    g_i8_dot_limit.store(on ? 1 : 2, std::memory_order_relaxed);
}

const struct dade_i8_row_steps dade_i8_row_steps_portable = { rotate_group, largest_magnitude, quantize_values };

float dade_i8_quantize_row(const float * v, int64_t k, int g, int8_t * q,
                           const struct dade_i8_row_steps & steps) {
    float scratch[DADE_I8_MAX_GROUP];
    float h = 0.0f;
    if (g > 0) {
        for (int64_t i = 0; i < k; i += g) {
            memcpy(scratch, v + i, (size_t) g * sizeof(float));
            steps.rotate(scratch, g);
            h = steps.largest(scratch, g, h);
        }
    } else {
        h = steps.largest(v, k, h);
    }
    const float scale = h / 127.0f;
    if (scale == 0.0f) {
        memset(q, 0, (size_t) k);
        return scale;
    }
    const float inv = 1.0f / scale;
    if (g > 0) {
        for (int64_t i = 0; i < k; i += g) {
            memcpy(scratch, v + i, (size_t) g * sizeof(float));
            steps.rotate(scratch, g);
            steps.quantize(scratch, g, inv, q + i);
        }
    } else {
        steps.quantize(v, k, inv, q);
    }
    return scale;
}

int32_t dade_i8_dot(const int8_t * x, const int8_t * w, int64_t k) {
    int32_t acc = 0;
    for (int64_t i = 0; i < k; ++i) {
        acc += (int32_t) x[i] * (int32_t) w[i];
    }
    return acc;
}

void dade_compute_forward_quantize_i8_convrot(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src = dst->src[0];
    DADE_ASSERT(src->type == DADE_TYPE_F32);
    DADE_ASSERT(dst->type == DADE_TYPE_I8);
    DADE_ASSERT(dade_is_contiguous(src));
    DADE_ASSERT(dade_is_contiguous(dst));
    const int     group_size  = dade_get_op_params_i32(dst, 0);
    const int64_t k           = src->ne[0];
    const int64_t rows        = dade_nrows(src);
    const int64_t rows_padded = dade_i8_convrot_rows_padded(rows);
    const int64_t scale_rows  = dade_i8_convrot_scale_rows(rows, k);
    DADE_ASSERT(group_size > 0 && group_size <= 256 && k % group_size == 0);
    DADE_ASSERT(dst->ne[0] == k && dst->ne[1] == rows_padded + scale_rows);

    const dade_i8_row_steps & steps = row_steps(!params->use_ref && int8_has_avx2());
    int8_t *   q      = (int8_t *) dst->data;
    char *     scales = (char *) dst->data + k * rows_padded;
    for (int64_t r = params->ith; r < rows; r += params->nth) {
        const float s = dade_i8_quantize_row((const float *) src->data + r * k, k, group_size, q + r * k, steps);
        memcpy(scales + r * sizeof(float), &s, sizeof(float));
    }
    if (params->ith == 0) {
        memset(q + rows * k, 0, (size_t) ((rows_padded - rows) * k));
    }
}

void dade_compute_forward_mul_mat_i8_f32(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];
    const struct dade_tensor * src2 = dst->src[2];
    const struct dade_tensor * src3 = dst->src[3];
    DADE_ASSERT(src0->type == DADE_TYPE_I8);
    DADE_ASSERT(src1->type == DADE_TYPE_F32 || src1->type == DADE_TYPE_I8);
    DADE_ASSERT(dst->type == DADE_TYPE_F32);
    DADE_ASSERT(src0->ne[2] == 1 && src0->ne[3] == 1);
    DADE_ASSERT(dade_is_contiguous(src0));
    DADE_ASSERT(dade_is_contiguous(src1));
    DADE_ASSERT(dade_is_contiguous(dst));

    const int64_t k            = src0->ne[0];
    const int64_t n            = src0->ne[1];
    const bool    prequantized = src1->type == DADE_TYPE_I8;
    const int64_t rows         = prequantized ? dst->ne[1] * dst->ne[2] * dst->ne[3] : dade_nrows(src1);
    if (prequantized) {
        DADE_ASSERT(!prequantized || dade_mul_mat_has_packed_i8_input(dst));
    } else {
        DADE_ASSERT(src1->ne[0] == k);
    }
    const int convrot_group_size = dade_get_op_params_i32(dst, DADE_I8_SLOT_CONVROT);
    DADE_ASSERT(convrot_group_size == 0 || (convrot_group_size <= 256 && k % convrot_group_size == 0));
    const size_t scale_offset = ((size_t) dade_nelements(src1) + 3) / 4 * 4;
    DADE_ASSERT(prequantized || params->wsize >= scale_offset + (size_t) rows * sizeof(float));

    const bool                vector = !params->use_ref && int8_has_avx2();
    const dade_i8_row_steps & steps  = row_steps(vector);
    product                   p{};
    if (prequantized) {
        p.x       = (const int8_t *) src1->data;
        p.x_scale = (const float *) ((const char *) src1->data + k * dade_i8_convrot_rows_padded(rows));
    } else {
        int8_t * q      = (int8_t *) params->wdata;
        char *   scales = (char *) params->wdata + scale_offset;
        for (int64_t r = params->ith; r < rows; r += params->nth) {
            const float * row = (const float *) src1->data + r * k;
            const float   s   = dade_i8_quantize_row(row, k, convrot_group_size, q + r * k, steps);
            memcpy(scales + r * sizeof(float), &s, sizeof(float));
        }
        dade_barrier(params->threadpool);
        p.x       = q;
        p.x_scale = (const float *) scales;
    }
    p.w       = (const int8_t *) src0->data;
    p.w_scale = src2 != nullptr ? (const float *) src2->data : nullptr;
    p.bias    = src3 != nullptr ? (const float *) src3->data : nullptr;
    p.out     = (float *) dst->data;
    p.k       = k;
    p.n       = n;
    p.rows    = rows;
    p.run(params->ith, params->nth, params->use_ref ? 0 : int8_dot_form());
}
