// Pooling: maximum and average windows along rows (POOL_1D) and over planes
// (POOL_2D), and the gradient of the two-dimensional form (POOL_2D_BACK).
// POOL_1D and POOL_2D_BACK are planned as one task (thread 0 does all the
// work); POOL_2D's output rows are shared out among the threads (a
// block-sparse attention pools a score row per query token and head).

#include "ops-seq.h"

#include <float.h>

#include <algorithm>

namespace {

// Element of an f32 or f16 source as f32.
inline float pool_load(const char * p, bool f16) {
    if (f16) {
        // The half is copied out bytewise because p is a plain byte address; its 16 bits then
        // index the conversion table directly.
        dade_fp16_t h;
        memcpy(&h, p, sizeof(h));
        return dade_table_f32_f16[h];
    }
    float v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// Method 0 (maximum) and 1 (average) exist; anything else is refused rather
// than answered with zeros.
inline void pool_check_method(int32_t method) {
    if (method != 0 && method != 1) {
        DADE_ABORT("fatal error");
    }
}

// Sources are f32, or f16; the values of a row are contiguous.
inline bool pool_check_source(const struct dade_tensor * src) {
    if (src->type != DADE_TYPE_F32 && src->type != DADE_TYPE_F16) {
        DADE_ABORT("fatal error");
    }
    // The pooling loops step through a row by the type's size and not by nb[0], so a source with
    // gaps between its elements has to stop here. The higher strides are left unchecked, since
    // each row's address is looked up separately.
    DADE_ASSERT(src->nb[0] == dade_type_size(src->type));
    return src->type == DADE_TYPE_F16;
}

} // namespace

// ---------------------------------------------------------------------------
// POOL_1D
// ---------------------------------------------------------------------------

void dade_compute_forward_pool_1d(const struct dade_compute_params * params, struct dade_tensor * dst) {
    // Thread 0 alone writes dst, so the loops below need no split and no barrier.
    if (params->ith != 0) {
        return;
    }
    const struct dade_tensor * src = dst->src[0];
    const int32_t              method = dst->op_params[0];
    const int32_t              k0     = dst->op_params[1];
    const int32_t              s0     = dst->op_params[2];
    const int32_t              p0     = dst->op_params[3];

    pool_check_method(method);
    const bool f16 = pool_check_source(src);
    DADE_ASSERT(dst->type == DADE_TYPE_F32 && dst->nb[0] == sizeof(float));
    // Only the row length may change. OW is taken from dst as it stands and not recomputed from
    // window, stride and padding; the bounds test in the window loop keeps reads inside the row
    // for whatever OW the caller planned.
    DADE_ASSERT(dst->ne[1] == src->ne[1] && dst->ne[2] == src->ne[2] && dst->ne[3] == src->ne[3]);

    const int64_t IW = src->ne[0];
    const int64_t OW = dst->ne[0];
    const size_t  es = dade_type_size(src->type);

    for (int64_t i3 = 0; i3 < src->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < src->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < src->ne[1]; ++i1) {
                const char * in  = dade_ops_at(src, 0, i1, i2, i3);
                float *      out = (float *) dade_ops_at(dst, 0, i1, i2, i3);
                for (int64_t k = 0; k < OW; ++k) {
                    // Windows may begin before the row and run past its end. With IW = 4, k0 = 3,
                    // s0 = 2 and p0 = 1, output 0 starts at -1 and sees elements 0 and 1, while
                    // output 1 starts at 1 and sees elements 1, 2 and 3.
                    const int64_t start = k * s0 - p0;
                    float         m     = -FLT_MAX;
                    float         sum   = 0.0f;
                    int64_t       count = 0;
                    for (int64_t j = 0; j < k0; ++j) {
                        const int64_t x = start + j;
                        // Padding positions are skipped, not read as zeros: they can't win the
                        // maximum and they don't enter count.
                        if (x < 0 || x >= IW) {
                            continue;
                        }
                        const float v = pool_load(in + x * (int64_t) es, f16);
                        // Both results are gathered in one pass and the method picks one
                        // afterwards. The comparison is false when either side is a NaN, so a NaN
                        // replaces m and the next element then replaces the NaN.
                        m             = m > v ? m : v;
                        sum += v;
                        ++count;
                    }
                    if (method == 0) {
                        out[k] = m;
                    } else {
                        // The average divides by the elements really seen, unlike POOL_2D, which
                        // divides by the full window. For the row 1, 2, 3, 4 and the windows
                        // traced above, the results are 3 / 2 = 1.5 and 9 / 3 = 3. A window lying
                        // wholly in the padding gives 0.
                        out[k] = count > 0 ? sum / (float) count : 0.0f;
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// POOL_2D
// ---------------------------------------------------------------------------

void dade_compute_forward_pool_2d(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src    = dst->src[0];
    const int32_t              method = dst->op_params[0];
    const int32_t              k0     = dst->op_params[1];
    const int32_t              k1     = dst->op_params[2];
    const int32_t              s0     = dst->op_params[3];
    const int32_t              s1     = dst->op_params[4];
    const int32_t              p0     = dst->op_params[5];
    const int32_t              p1     = dst->op_params[6];

    pool_check_method(method);
    const bool f16 = pool_check_source(src);
    DADE_ASSERT(dst->type == DADE_TYPE_F32 && dst->nb[0] == sizeof(float));
    DADE_ASSERT(dst->ne[2] == src->ne[2] && dst->ne[3] == src->ne[3]);

    const int64_t IW = src->ne[0], IH = src->ne[1];
    const int64_t OW = dst->ne[0], OH = dst->ne[1];
    const size_t  es  = dade_type_size(src->type);
    // The divisor is the whole window area, padding included, and is the same for every output.
    // POOL_2D_BACK uses the same divisor, so the two must change together.
    const float   div = (float) (k0 * k1);

    // output rows (oy, i2, i3) in order, a contiguous share per thread
    const int64_t nr  = OH * dst->ne[2] * dst->ne[3];
    // The share is rounded up and both ends are clamped to nr, so late threads may get a short or
    // empty range. With nr = 5 and nth = 4, per is 2 and the ranges are 0-2, 2-4, 4-5 and 5-5. No
    // output row belongs to two threads, so no locking is needed.
    const int64_t per = (nr + params->nth - 1) / params->nth;
    const int64_t r0  = std::min<int64_t>(nr, per * params->ith);
    const int64_t r1  = std::min<int64_t>(nr, r0 + per);
    for (int64_t r = r0; r < r1; ++r) {
        // The flat row number is unpacked with oy running fastest. With OH = 4 and ne[2] = 3, r =
        // 17 gives oy = 1, i2 = 4 % 3 = 1 and i3 = 17 / 12 = 1. A zero extent makes nr zero, so
        // these divisions are then never reached.
        const int64_t oy = r % OH, i2 = r / OH % dst->ne[2], i3 = r / (OH * dst->ne[2]);
        float *       out = (float *) dade_ops_at(dst, 0, oy, i2, i3);
        for (int64_t ox = 0; ox < OW; ++ox) {
            const int64_t x0  = ox * s0 - p0;
            const int64_t y0  = oy * s1 - p1;
            float         m   = -FLT_MAX;
            float         sum = 0.0f;
            for (int64_t ky = 0; ky < k1; ++ky) {
                const int64_t y = y0 + ky;
                // A window row above or below the plane is dropped before its address is formed,
                // so dade_ops_at is called only with rows that exist.
                if (y < 0 || y >= IH) {
                    continue;
                }
                const char * row = dade_ops_at(src, 0, y, i2, i3);
                for (int64_t kx = 0; kx < k0; ++kx) {
                    const int64_t x = x0 + kx;
                    if (x < 0 || x >= IW) {
                        continue;
                    }
                    const float v = pool_load(row + x * (int64_t) es, f16);
                    m             = m > v ? m : v;
                    sum += v;
                }
            }
            // With a 2 x 2 window and padding 1 on both axes, the corner window covers one real
            // element, and its average is that element / 4. A maximum over a window with no real
            // element stays at -FLT_MAX.
            out[ox] = method == 0 ? m : sum / div;
        }
    }
}

// ---------------------------------------------------------------------------
// POOL_2D_BACK
// ---------------------------------------------------------------------------

void dade_compute_forward_pool_2d_back(const struct dade_compute_params * params, struct dade_tensor * dst) {
    // Windows overlap when the stride is smaller than the window, so several outputs add into the
    // same destination element; a split by output rows would make threads race on it.
    if (params->ith != 0) {
        return;
    }
    const struct dade_tensor * grad   = dst->src[0]; // gradient of the pooled output
    const struct dade_tensor * fwd    = dst->src[1]; // the forward input
    const int32_t              method = dst->op_params[0];
    const int32_t              k0     = dst->op_params[1];
    const int32_t              k1     = dst->op_params[2];
    const int32_t              s0     = dst->op_params[3];
    const int32_t              s1     = dst->op_params[4];
    const int32_t              p0     = dst->op_params[5];
    const int32_t              p1     = dst->op_params[6];

    DADE_ASSERT(method == 0 || method == 1);
    if (dst->type != DADE_TYPE_F32 && dst->type != DADE_TYPE_F16) {
        DADE_ABORT("fatal error");
    }
    const bool f16 = dst->type == DADE_TYPE_F16;
    DADE_ASSERT(dst->nb[0] == dade_type_size(dst->type));
    DADE_ASSERT(grad->type == DADE_TYPE_F32 && grad->nb[0] == sizeof(float));
    // one gradient plane per destination plane; the forward input has the
    // destination's type and shape (it is read at its own strides)
    DADE_ASSERT(grad->ne[2] == dst->ne[2] && grad->ne[3] == dst->ne[3]);
    DADE_ASSERT(fwd->type == dst->type && dade_are_same_shape(fwd, dst) && fwd->nb[0] == dst->nb[0]);

    // The names keep their forward meaning: IW and IH are the size of the plane that was pooled,
    // here dst, and OW and OH that of the pooled output, here grad.
    const int64_t IW = dst->ne[0], IH = dst->ne[1];
    const int64_t OW = grad->ne[0], OH = grad->ne[1];
    const size_t  es = dade_type_size(dst->type);

    for (int64_t i3 = 0; i3 < dst->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < dst->ne[2]; ++i2) {
            for (int64_t y = 0; y < IH; ++y) {
                // Gradients are added up below, so dst must start at zero. Clearing goes row by
                // row to leave any gap between rows untouched, and zero bytes are 0.0 in both
                // element types.
                memset(dade_ops_at(dst, 0, y, i2, i3), 0, (size_t) IW * es);
            }
        }
    }
    // This test follows the clearing, so an empty window still leaves a defined, all-zero
    // gradient.
    if (k0 < 1 || k1 < 1) {
        return;
    }

    // Adds g to one destination element. For f16 the sum is rounded back to half precision after
    // every addition, so the order in which the windows are visited is part of the result.
    auto add = [&](char * p, float g) {
        if (f16) {
            dade_fp16_t h;
            memcpy(&h, p, sizeof(h));
            h = dade_cpu_f32_to_f16(dade_table_f32_f16[h] + g);
            memcpy(p, &h, sizeof(h));
        } else {
            float v;
            memcpy(&v, p, sizeof(v));
            v += g;
            memcpy(p, &v, sizeof(v));
        }
    };

    const float div = (float) (k0 * k1);
    for (int64_t i3 = 0; i3 < dst->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < dst->ne[2]; ++i2) {
            for (int64_t oy = 0; oy < OH; ++oy) {
                const float * grow = (const float *) dade_ops_at(grad, 0, oy, i2, i3);
                for (int64_t ox = 0; ox < OW; ++ox) {
                    const float   g  = grow[ox];
                    const int64_t x0 = ox * s0 - p0;
                    const int64_t y0 = oy * s1 - p1;
                    if (method == 1) {
                        // Each real element gets g / (k0 * k1), the weight it had in the forward
                        // average. The shares of padding positions are dropped, not spread over
                        // the rest: a 2 x 2 corner window with one real element passes on g / 4
                        // only.
                        const float share = g / div;
                        for (int64_t ky = 0; ky < k1; ++ky) {
                            const int64_t y = y0 + ky;
                            if (y < 0 || y >= IH) {
                                continue;
                            }
                            for (int64_t kx = 0; kx < k0; ++kx) {
                                const int64_t x = x0 + kx;
                                if (x < 0 || x >= IW) {
                                    continue;
                                }
                                add(dade_ops_at(dst, x, y, i2, i3), share);
                            }
                        }
                    } else {
                        // The position of the maximum isn't stored by the forward pass, so it is
                        // searched for again in the forward input.
                        float   best = -FLT_MAX;
                        int64_t bx = -1, by = -1;
                        for (int64_t ky = 0; ky < k1; ++ky) {
                            const int64_t y = y0 + ky;
                            if (y < 0 || y >= IH) {
                                continue;
                            }
                            for (int64_t kx = 0; kx < k0; ++kx) {
                                const int64_t x = x0 + kx;
                                if (x < 0 || x >= IW) {
                                    continue;
                                }
                                const float v = pool_load(dade_ops_at(fwd, x, y, i2, i3), f16);
                                // The strict comparison keeps the first of equal maxima in scan
                                // order, rows before columns, so the whole gradient goes to one
                                // element and is not divided among ties. A NaN never compares
                                // greater and is never chosen.
                                if (v > best) {
                                    best = v;
                                    bx   = x;
                                    by   = y;
                                }
                            }
                        }
                        // bx stays -1 when nothing in the window exceeded -FLT_MAX, as with a
                        // window wholly in the padding; its gradient is then dropped.
                        if (bx >= 0) {
                            add(dade_ops_at(dst, bx, by, i2, i3), g);
                        }
                    }
                }
            }
        }
    }
}
