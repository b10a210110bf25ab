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

// The output elements of dst (row e of the quantised input times weight
// row f, scaled and biased), interleaved over the threads in the portable
// form and in blocks in the vector forms.
struct product {
    const int8_t * x;       // quantised rows, k bytes apart
    const float *  x_scale; // one per row
    const int8_t * w;       // weight rows, k bytes apart
    const float *  w_scale; // one per weight row, or null
    const float *  bias;    // one per weight row, or null
    float *        out;     // [n, rows]
    int64_t        k, n, rows;
    bool           x_may_hold_min;  // input bytes of -128 (not the quantiser's)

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
    // Jobs of up to kJobRows input rows by kJobW weight rows: inside a job
    // each register tile's weight rows (and in the AVX2 form their
    // magnitudes, taken once) stay in the first-level cache while the job's
    // input rows pass them, and the two blocks stay in the core's own
    // cache. Blocks halve (down to four tiles) until there are two jobs a
    // thread. Each thread's first job is its index; with `claim` the next
    // ones come from the pool's chunk counter (at nth from the node's
    // start), as the float products take theirs, so a thread that the
    // system holds back leaves its jobs to the others; without, each takes
    // every nth. The sums are the portable form's integers whatever the
    // split. Register tiles: kTileRows input rows by 4 weight rows in the
    // AVX-512 VNNI form, by 2 in the AVX2 form.
    static constexpr int64_t kJobRows  = 64;
    static constexpr int64_t kJobW     = 64;
    static constexpr int64_t kTileRows = 4;
    // The longest row whose AVX2 weight magnitudes a thread keeps (two rows
    // on its stack); longer rows have them taken at each step.
    static constexpr int64_t kMagnitudesK = 8192;

    void vector(const struct dade_compute_params * params, bool claim, int form) const {
        const int64_t nth       = params->nth;
        const int64_t tile_rows = kTileRows;
        const int64_t tile_w    = form == 2 ? 4 : 2;
        int64_t       job_rows = kJobRows, job_w = kJobW;
        const auto    jobs_of = [&] { return ((rows + job_rows - 1) / job_rows) * ((n + job_w - 1) / job_w); };
        while (jobs_of() < 2 * nth && (job_w > 4 * tile_w || job_rows > 4 * tile_rows)) {
            if (job_w >= job_rows && job_w > 4 * tile_w) {
                job_w /= 2;
            } else {
                job_rows /= 2;
            }
        }
        const int64_t row_blocks = (rows + job_rows - 1) / job_rows;
        const int64_t jobs       = jobs_of();
        int32_t       sums[16];
        int32_t       wsum[kJobW];
        int64_t       wsum_block = -1;
        int8_t        magnitudes[2 * kMagnitudesK];
        const auto    next_job = [&](int64_t j) {
            return claim ? (int64_t) dade_threadpool_chunk_add(params->threadpool, 1) : j + nth;
        };
        for (int64_t j = params->ith; j < jobs; j = next_job(j)) {
            const int64_t wb = j / row_blocks;
            const int64_t f0 = wb * job_w, f1 = std::min(n, f0 + job_w);
            const int64_t e0 = (j % row_blocks) * job_rows, e1 = std::min(rows, e0 + job_rows);
            if (form == 2 && wb != wsum_block) {
                dade_i8_row_sums_avx512(w + f0 * k, (int) (f1 - f0), k, wsum);
                wsum_block = wb;
            }
            // the input tiles holding -128, which the AVX2 tiles cannot take
            bool plain[kJobRows / kTileRows] = {};
            if (form == 1 && x_may_hold_min) {
                for (int64_t e = e0; e < e1; e += tile_rows) {
                    plain[(e - e0) / tile_rows] = dade_i8_holds_min_avx2(x + e * k, std::min(tile_rows, e1 - e) * k);
                }
            }
            for (int64_t f = f0; f < f1; f += tile_w) {
                const int nw = (int) std::min(tile_w, f1 - f);
                // the AVX2 tiles' weight magnitudes, once for all input rows
                const int8_t * mag = nullptr;
                if (form == 1 && k <= kMagnitudesK) {
                    dade_i8_magnitudes_avx2(w + f * k, nw * k, magnitudes);
                    mag = magnitudes;
                }
                for (int64_t e = e0; e < e1; e += tile_rows) {
                    const int nx = (int) std::min(tile_rows, e1 - e);
                    if (plain[(e - e0) / tile_rows]) {
                        for (int a = 0; a < nx; ++a) {
                            for (int c = 0; c < nw; ++c) {
                                sums[a * nw + c] = dade_i8_dot(x + (e + a) * k, w + (f + c) * k, k);
                            }
                        }
                    } else if (form == 2) {
                        dade_i8_dot_tile_avx512(x + e * k, nx, w + f * k, nw, k, wsum + (f - f0), sums);
                    } else {
                        dade_i8_dot_tile_avx2(x + e * k, nx, w + f * k, nw, k, mag, sums);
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

    void run(const struct dade_compute_params * params, bool claim, int form) const {
#if DADE_I8_CONVROT_X86
        if (form > 0) {
            vector(params, claim, form);
            return;
        }
#else
        (void) claim;
        (void) form;
#endif
        portable(params->ith, params->nth);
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
        // a packed tensor is the quantiser's only by convention
        p.x_may_hold_min = true;
    } else {
        int8_t * q      = (int8_t *) params->wdata;
        char *   scales = (char *) params->wdata + scale_offset;
        for (int64_t r = params->ith; r < rows; r += params->nth) {
            const float * row = (const float *) src1->data + r * k;
            const float   s   = dade_i8_quantize_row(row, k, convrot_group_size, q + r * k, steps);
            memcpy(scales + r * sizeof(float), &s, sizeof(float));
        }
        // the output jobs' counter is set before the one barrier
        if (!params->chunks_preset && params->ith == 0) {
            dade_threadpool_chunk_set(params->threadpool, params->nth);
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
    // a packed input has no barrier to set the counter behind
    p.run(params, !prequantized || params->chunks_preset, params->use_ref ? 0 : int8_dot_form());
}
