// Kernels that move f32 values between positions: resampling (nearest,
// bilinear with optional antialiasing, bicubic), padding with zeros or
// circularly, mirror padding of rows and cyclic shifts.

#include "ops-seq.h"

// ---------------------------------------------------------------------------
// UPSCALE
// ---------------------------------------------------------------------------

namespace {

// Both bounds are inclusive, so callers pass an extent minus one as the upper end.
inline int64_t clamp_i64(int64_t v, int64_t lo, int64_t hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// Cubic convolution weight for a tap at distance t in [0, 1] from the sample point. It is 1 at t =
// 0 and 0 at t = 1, so a sample that falls exactly on a source element returns that element.
inline float bicubic_weight1(float t) {
    return fmaf(t, t * fmaf(t, 1.25f, -2.25f), 1.0f);
}

// The outer lobe of the same kernel, for distances in [1, 2]. It is 0 at both ends and negative
// between them (-0.09375 at 1.5), so bicubic output can overshoot the range of the source values.
inline float bicubic_weight2(float t) {
    return fmaf(t, fmaf(t, fmaf(t, -0.75f, 3.75f), -6.0f), 3.0f);
}

} // namespace

// Each destination element is mapped back to a source coordinate by dividing by the scale, so the
// same code enlarges and shrinks. Threads take every nth plane of dimension 2 and write disjoint
// memory; a thread whose index is at or above ne2 does nothing.
void dade_compute_forward_upscale(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    if (src0->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }
    DADE_ASSERT(dst->type == DADE_TYPE_F32);

    // The low byte selects the method and the higher bits are flags: 513 is 512 + 1, method 1 with
    // antialiasing.
    const int32_t mode   = dst->op_params[0];
    const int32_t method = mode & 0xFF;
    if (method != 0 && method != 1 && method != 2) {
        DADE_ABORT("unsupported upscale mode");
    }
    const bool align     = (mode & 256) != 0;
    // The antialias flag takes effect only with method 1; the other methods ignore it.
    const bool antialias = (mode & 512) != 0 && method == 1;

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];

    // Scales are destination over source: going from 4 to 8 elements gives 2, and destination
    // index 5 maps to 5 / 2 = 2.5.
    float sf0 = (float) ne0 / (float) ne00;
    float sf1 = (float) ne1 / (float) ne01;
    float sf2 = (float) ne2 / (float) ne02;
    float sf3 = (float) ne3 / (float) ne03;
    // Half an element, so that centres rather than left edges are aligned: at scale 2, index 0
    // maps to 0.5 / 2 - 0.5 = -0.25.
    float po  = 0.5f;
    if (align) {
        po = 0.0f;
        // With aligned corners the last destination index lands on the last source index: 4 to 7
        // elements gives 6 / 3 = 2, and 6 / 2 = 3. An extent of one keeps the plain ratio, since
        // the formula would divide by zero or yield a scale of zero.
        if (ne0 >= 2 && ne00 >= 2) {
            sf0 = (float) (ne0 - 1) / (float) (ne00 - 1);
        }
        if (ne1 >= 2 && ne01 >= 2) {
            sf1 = (float) (ne1 - 1) / (float) (ne01 - 1);
        }
    }

    // the value of the source at (x, y) of plane (i02, i03), indices clamped
    // into the source so that no rounding of the scale reads outside it
    auto at = [&](int64_t x, int64_t y, int64_t i02, int64_t i03) -> float {
        return *(const float *) dade_ops_at(src0, clamp_i64(x, 0, ne00 - 1), clamp_i64(y, 0, ne01 - 1), i02, i03);
    };

    for (int64_t i3 = 0; i3 < ne3; ++i3) {
        // Dimensions 2 and 3 take the nearest lower source index whatever the method;
        // interpolation happens only within a plane.
        const int64_t i03 = clamp_i64((int64_t) ((float) i3 / sf3), 0, ne03 - 1);
        for (int64_t i2 = params->ith; i2 < ne2; i2 += params->nth) {
            const int64_t i02 = clamp_i64((int64_t) ((float) i2 / sf2), 0, ne02 - 1);
            for (int64_t i1 = 0; i1 < ne1; ++i1) {
                float * out = (float *) dade_ops_at(dst, 0, i1, i2, i3);
                if (method == 0) {
                    // Indices are not negative here, so the cast rounds down; an index rounded
                    // past the end is caught by the clamp in at().
                    const int64_t i01 = (int64_t) ((float) i1 / sf1);
                    for (int64_t i0 = 0; i0 < ne0; ++i0) {
                        const int64_t i00 = (int64_t) ((float) i0 / sf0);
                        *(float *) ((char *) out + i0 * dst->nb[0]) = at(i00, i01, i02, i03);
                    }
                } else if (method == 1 && !antialias) {
                    const float y   = ((float) i1 + po) / sf1 - po;
                    const int64_t y0 = clamp_i64((int64_t) floorf(y), 0, ne01 - 1);
                    // The second row comes from the unclamped floor. For y = -0.25 the floor is
                    // -1, so both rows become 0 and the edge row is repeated; past the far edge
                    // both become ne01 - 1.
                    const int64_t y1 = clamp_i64((int64_t) floorf(y) + 1, 0, ne01 - 1);
                    // The fraction is taken from the clamped row, so it can leave [0, 1] beyond an
                    // edge and has to be limited, or the blend would extrapolate.
                    float         dy = y - (float) y0;
                    dy               = dy < 0.0f ? 0.0f : (dy > 1.0f ? 1.0f : dy);
                    for (int64_t i0 = 0; i0 < ne0; ++i0) {
                        const float   x  = ((float) i0 + po) / sf0 - po;
                        const int64_t x0 = clamp_i64((int64_t) floorf(x), 0, ne00 - 1);
                        const int64_t x1 = clamp_i64((int64_t) floorf(x) + 1, 0, ne00 - 1);
                        float         dx = x - (float) x0;
                        dx               = dx < 0.0f ? 0.0f : (dx > 1.0f ? 1.0f : dx);

                        const float a = at(x0, y0, i02, i03);
                        const float b = at(x1, y0, i02, i03);
                        const float c = at(x0, y1, i02, i03);
                        const float d = at(x1, y1, i02, i03);

                        // The four weights are the products of dx or 1 - dx with dy or 1 - dy and
                        // add up to 1. The order of the fused operations determines the rounding,
                        // so rearranging them can change the low bits of the result.
                        float s = (dx * b) * (1.0f - dy);
                        s       = fmaf(1.0f - dy, (1.0f - dx) * a, s);
                        s       = fmaf((1.0f - dx) * c, dy, s);
                        s       = fmaf(dx * d, dy, s);
                        *(float *) ((char *) out + i0 * dst->nb[0]) = s;
                    }
                } else if (method == 1) {
                    // The triangle filter reaches one source element when enlarging and widens
                    // when shrinking: a scale of 0.5 gives a support of 2, so that skipped
                    // elements still contribute.
                    const float support_y = 1.0f / sf1 > 1.0f ? 1.0f / sf1 : 1.0f;
                    const float support_x = 1.0f / sf0 > 1.0f ? 1.0f / sf0 : 1.0f;
                    const float inv_sy    = 1.0f / support_y;
                    const float inv_sx    = 1.0f / support_x;
                    // Unlike the plain bilinear branch, po is not subtracted here; it is added
                    // back where the window and the distances are computed.
                    const float y         = ((float) i1 + po) / sf1;
                    // The window is half open. With scale 0.5 and i1 = 1, y is 3 and the support
                    // 2, giving rows 1 up to but excluding 5, with weights 0.25, 0.75, 0.75 and
                    // 0.25.
                    int64_t     y_min     = (int64_t) ((y - support_y) + po);
                    int64_t     y_max     = (int64_t) ((support_y + y) + po);
                    y_min                 = y_min < 0 ? 0 : y_min;
                    y_max                 = y_max > ne01 ? ne01 : y_max;
                    for (int64_t i0 = 0; i0 < ne0; ++i0) {
                        float * o = (float *) ((char *) out + i0 * dst->nb[0]);
                        // An empty window has no weights to normalise by, so the element is set to
                        // zero.
                        if (y_min >= y_max) {
                            *o = 0.0f;
                            continue;
                        }
                        const float x     = ((float) i0 + po) / sf0;
                        int64_t     x_min = (int64_t) ((x - support_x) + po);
                        int64_t     x_max = (int64_t) ((support_x + x) + po);
                        x_min             = x_min < 0 ? 0 : x_min;
                        x_max             = x_max > ne00 ? ne00 : x_max;
                        if (x_min >= x_max) {
                            *o = 0.0f;
                            continue;
                        }
                        // Weights are summed as they are applied, and the sum is divided out at
                        // the end. That keeps brightness constant when the window is wider than
                        // one element or cut off at an edge: for i1 = 0 in the example above, the
                        // row weights add up to 1.75 instead of 2.
                        float val = 0.0f, total = 0.0f;
                        for (int64_t sy = y_min; sy < y_max; ++sy) {
                            float wy = 1.0f - fabsf((((float) sy - y) + po) * inv_sy);
                            wy       = wy > 0.0f ? wy : 0.0f;
                            for (int64_t sx = x_min; sx < x_max; ++sx) {
                                float wx = 1.0f - fabsf((((float) sx - x) + po) * inv_sx);
                                wx       = wx > 0.0f ? wx : 0.0f;
                                const float w = wx * wy;
                                if (w <= 0.0f) {
                                    continue;
                                }
                                val   = fmaf(w, at(sx, sy, i02, i03), val);
                                total = total + w;
                            }
                        }
                        *o = total > 0.0f ? val / total : val;
                    }
                } else {
                    const float   y   = ((float) i1 + po) / sf1 - po;
                    const float   fy  = floorf(y);
                    // The index stays unclamped, and the fraction is measured from it, so the four
                    // weights always match their taps; at() repeats the edge element for taps
                    // outside the source.
                    const int64_t y0  = (int64_t) fy;
                    const float   ty  = y - fy;
                    // The taps y0 - 1 to y0 + 2 lie at distances 1 + ty, ty, 1 - ty and 2 - ty. At
                    // ty = 0.5 the weights are -0.09375, 0.59375, 0.59375 and -0.09375, which add
                    // up to 1.
                    const float   wy0 = bicubic_weight2(ty + 1.0f);
                    const float   wy1 = bicubic_weight1(ty);
                    const float   wy2 = bicubic_weight1(1.0f - ty);
                    const float   wy3 = bicubic_weight2(2.0f - ty);
                    for (int64_t i0 = 0; i0 < ne0; ++i0) {
                        const float   x   = ((float) i0 + po) / sf0 - po;
                        const float   fx  = floorf(x);
                        const int64_t x0  = (int64_t) fx;
                        const float   tx  = x - fx;
                        const float   wx0 = bicubic_weight2(tx + 1.0f);
                        const float   wx1 = bicubic_weight1(tx);
                        const float   wx2 = bicubic_weight1(1.0f - tx);
                        const float   wx3 = bicubic_weight2(2.0f - tx);
                        // Interpolates along x within one source row; four such results are then
                        // combined along y, sixteen reads per output element.
                        auto row = [&](int64_t yy) {
                            float r = wx1 * at(x0, yy, i02, i03);
                            r       = fmaf(wx0, at(x0 - 1, yy, i02, i03), r);
                            r       = fmaf(wx2, at(x0 + 1, yy, i02, i03), r);
                            r       = fmaf(wx3, at(x0 + 2, yy, i02, i03), r);
                            return r;
                        };
                        float v = wy1 * row(y0);
                        v       = fmaf(wy0, row(y0 - 1), v);
                        v       = fmaf(wy2, row(y0 + 1), v);
                        v       = fmaf(wy3, row(y0 + 2), v);
                        *(float *) ((char *) out + i0 * dst->nb[0]) = v;
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// PAD
// ---------------------------------------------------------------------------

void dade_compute_forward_pad(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    if (src0->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }
    // the destination is written packed
    DADE_ASSERT(dst->type == DADE_TYPE_F32 && dade_is_contiguous(dst));

    // Paddings are stored as left and right pairs per dimension, followed by the circular flag.
    const int32_t * p        = dst->op_params;
    const int32_t   lp[4]    = { p[0], p[2], p[4], p[6] };
    const int32_t   rp[4]    = { p[1], p[3], p[5], p[7] };
    const bool      circular = p[8] != 0;

    // Every destination element maps to a source element inside the source:
    // the destination's extents are the source's grown by both paddings, and
    // a circular left padding reaches at most once around its dimension.
    for (int d = 0; d < 4; ++d) {
        // Negative paddings can satisfy this check; in the zero-filling mode they crop the source.
        DADE_ASSERT(dst->ne[d] == src0->ne[d] + lp[d] + rp[d]);
        if (circular) {
            DADE_ASSERT(src0->ne[d] > 0 && lp[d] <= src0->ne[d]);
        }
    }

    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t rows = ne1 * ne2 * ne3;
    float *       out  = (float *) dst->data;

    // Rows are numbered across the three outer dimensions and dealt out in turn to the threads. An
    // empty destination has no rows, so the divisions below are not reached.
    for (int64_t r = params->ith; r < rows; r += params->nth) {
        const int64_t i1  = r % ne1;
        const int64_t i2  = (r / ne1) % ne2;
        const int64_t i3  = r / (ne1 * ne2);
        float *       row = out + r * ne0;

        if (circular) {
            // The extent is added before the remainder because C++ keeps the sign of a negative
            // dividend. With 3 elements and a left padding of 2, indices 0, 1, 2 read source
            // positions 1, 2, 0. Right padding may wrap repeatedly.
            const int64_t j1 = (i1 - lp[1] + ne01) % ne01;
            const int64_t j2 = (i2 - lp[2] + ne02) % ne02;
            const int64_t j3 = (i3 - lp[3] + ne03) % ne03;
            for (int64_t i0 = 0; i0 < ne0; ++i0) {
                const int64_t j0 = (i0 - lp[0] + ne00) % ne00;
                row[i0]          = *(const float *) dade_ops_at(src0, j0, j1, j2, j3);
            }
            continue;
        }

        // The row lies in the padding of an outer dimension. It must be finished here, because its
        // source indices would fall outside the source.
        if (i1 < lp[1] || i1 >= ne1 - rp[1] || i2 < lp[2] || i2 >= ne2 - rp[2] || i3 < lp[3] || i3 >= ne3 - rp[3]) {
            memset(row, 0, (size_t) ne0 * sizeof(float));
            continue;
        }
        // Block copies need adjacent source elements. Negative paddings are excluded too: they
        // would become huge sizes as size_t, or make the copy of the full source row run past the
        // destination row.
        if (src0->nb[0] == sizeof(float) && lp[0] >= 0 && rp[0] >= 0) {
            memset(row, 0, (size_t) lp[0] * sizeof(float));
            memcpy(row + lp[0], dade_ops_at(src0, 0, i1 - lp[1], i2 - lp[2], i3 - lp[3]),
                   (size_t) ne00 * sizeof(float));
            memset(row + lp[0] + ne00, 0, (size_t) rp[0] * sizeof(float));
            continue;
        }
        // Element by element for a strided source or a cropped row; with a left padding of -1, i0
        // = 0 reads source element 1.
        for (int64_t i0 = 0; i0 < ne0; ++i0) {
            if (i0 < lp[0] || i0 >= ne0 - rp[0]) {
                row[i0] = 0.0f;
            } else {
                row[i0] = *(const float *) dade_ops_at(src0, i0 - lp[0], i1 - lp[1], i2 - lp[2], i3 - lp[3]);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// PAD_REFLECT_1D
// ---------------------------------------------------------------------------

void dade_compute_forward_pad_reflect_1d(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];

    DADE_ASSERT(src0->type == DADE_TYPE_F32);
    DADE_ASSERT(dst->type == DADE_TYPE_F32);

    const int32_t p0   = dst->op_params[0];
    const int32_t p1   = dst->op_params[1];
    const int64_t ne00 = src0->ne[0];
    const int64_t ne0  = dst->ne[0];

    // the mirrored positions must lie inside the row
    DADE_ASSERT(p0 >= 0 && p1 >= 0 && p0 < ne00 && p1 < ne00);
    DADE_ASSERT(ne0 == ne00 + p0 + p1 && dst->ne[1] == src0->ne[1] && dst->ne[2] == src0->ne[2] &&
                dst->ne[3] == src0->ne[3]);
    // The copy and the plain indexing of d and s below both rely on adjacent elements.
    DADE_ASSERT(src0->nb[0] == sizeof(float) && dst->nb[0] == sizeof(float));

    for (int64_t i3 = 0; i3 < dst->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < dst->ne[2]; ++i2) {
            for (int64_t i1 = params->ith; i1 < dst->ne[1]; i1 += params->nth) {
                float *       d = (float *) dade_ops_at(dst, 0, i1, i2, i3);
                const float * s = (const float *) dade_ops_at(src0, 0, i1, i2, i3);
                // The source row goes in first, because both mirror loops read from the
                // destination.
                memcpy(d + p0, s, (size_t) ne00 * sizeof(float));
                // Mirrors around the first element without repeating it: a b c d with p0 = 2
                // starts c b a b c d. As p0 < ne00, the reads stay within the copied block.
                for (int64_t k = 1; k <= p0; ++k) {
                    d[p0 - k] = d[p0 + k];
                }
                // Index of the last copied element, the axis of the right mirror. With p1 = 1 in
                // that example ne0 is 7 and e is 5, so d[6] takes d[4], which is c.
                const int64_t e = ne0 - p1 - 1;
                for (int64_t k = 1; k <= p1; ++k) {
                    d[e + k] = d[e - k];
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// ROLL
// ---------------------------------------------------------------------------

static inline int64_t dade_roll_wrap(int64_t i, int64_t n) {
    // Adds or subtracts n once, so i must lie in [-n, 2n).
    return i < 0 ? i + n : (i >= n ? i - n : i);
}

// Element i of the destination comes from i - shift in each dimension, so a positive shift moves
// values towards higher indices. Each thread handles one contiguous block of rows.
void dade_compute_forward_roll(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    if (src0->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }
    DADE_ASSERT(dst->type == DADE_TYPE_F32 && dade_are_same_shape(src0, dst));
    DADE_ASSERT(src0->nb[0] == sizeof(float) && dst->nb[0] == sizeof(float));

    const int32_t * shift = dst->op_params;
    // one wrap brings a shifted index back into range only for shifts
    // strictly inside (-ne, ne)
    for (int d = 0; d < 4; ++d) {
        // An empty dimension fails this check as well, since no shift is strictly between 0 and 0.
        DADE_ASSERT(shift[d] > -src0->ne[d] && shift[d] < src0->ne[d]);
    }

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t rows = ne01 * ne02 * ne03;
    // One more than the rounded-down share, so the blocks cover all rows. With 8 rows and 4
    // threads per is 3, giving 0-3, 3-6, 6-8 and an empty block; the limits on r0 and r1 keep late
    // threads in range.
    const int64_t per  = (rows + params->nth) / params->nth;
    const int64_t r0   = params->ith * per < rows ? params->ith * per : rows;
    const int64_t r1   = r0 + per < rows ? r0 + per : rows;

    // Source position that lands at destination index 0. With 5 elements and a shift of 2, s is 3
    // and n is 2: source elements 3 and 4 go to the front, and 0 to 2 follow.
    const int64_t s = dade_roll_wrap(-(int64_t) shift[0], ne00);
    const int64_t n = ne00 - s;

    for (int64_t r = r0; r < r1; ++r) {
        const int64_t i1  = r % ne01;
        const int64_t i2  = (r / ne01) % ne02;
        const int64_t i3  = r / (ne01 * ne02);
        // Given the checked shifts, the difference lies between -(ne01 - 1) and 2 * ne01 - 2,
        // which a single wrap can correct.
        const int64_t i01 = dade_roll_wrap(i1 - shift[1], ne01);
        const int64_t i02 = dade_roll_wrap(i2 - shift[2], ne02);
        const int64_t i03 = dade_roll_wrap(i3 - shift[3], ne03);

        float *       d  = (float *) dade_ops_at(dst, 0, i1, i2, i3);
        const float * sr = (const float *) dade_ops_at(src0, 0, i01, i02, i03);
        memcpy(d, sr + s, (size_t) n * sizeof(float));
        // The part that wrapped around; with a shift of 0, s is 0 and the first copy has already
        // moved the whole row.
        memcpy(d + n, sr, (size_t) s * sizeof(float));
    }
}
