// K-quant super-blocks (q2_K ... q6_K, q8_K), the ternary formats (tq1_0,
// tq2_0) and the scale searches that the quantisers share.
//
// Every computation is single precision with one rounding per operation and
// sums run in index order, so the output bytes are reproducible.
#include "dade-quants-rows.h"
#include "dade-quants-impl.h"

#include <math.h>
#include <string.h>

using namespace dade_quants;

// ---------------------------------------------------------------------------
// Scale searches
// ---------------------------------------------------------------------------

namespace dade_quants {

// Fits x to scale * (L - nmax) with signed levels -nmax..nmax-1, stored shifted to 0..2*nmax-1. It
// tries 19 inverse scales and keeps the one with the best weighted least-squares fit. The returned
// scale may be negative. A null qw means that each value is weighted by its square.
float make_qx_quants(int n, int nmax, const float * x, int8_t * L, const float * qw) {
    const float max = block_signed_absmax(x, n);
    if (fabsf(max) < 1e-15f) {
        // A block that is practically zero returns scale 0, so the stored levels do not affect the
        // decoded values; the test also keeps the division by max below in range.
        for (int i = 0; i < n; ++i) {
            L[i] = 0;
        }
        return 0.0f;
    }
    // The minus sign sends the value of largest magnitude to -nmax, the side with one more level.
    // With nmax = 4 and max = 2, iscale is -2: the value 2 becomes level -4 (stored 0) and -1
    // becomes 2 (stored 6).
    float iscale = -(float) nmax / max;
    float sumlx  = 0.0f;
    float suml2  = 0.0f;
    for (int i = 0; i < n; ++i) {
        const int l = clamp_int(nearest_even_int(iscale * x[i]), -nmax, nmax - 1);
        L[i] = (int8_t) (l + nmax);
        const float w = qw ? qw[i] : x[i] * x[i];
        sumlx += (w * x[i]) * (float) l;
        suml2 += (w * (float) l) * (float) l;
    }
    // Least-squares scale for these levels. best is sumlx^2 / suml2, the amount by which the fit
    // lowers the weighted squared error, so larger is better.
    float scale = suml2 != 0.0f ? sumlx / suml2 : 0.0f;
    float best  = scale * sumlx;
    for (int is = -9; is <= 9; ++is) {
        if (is == 0) {
            continue;
        }
        // Moves the target of the largest value in steps of 0.1 from nmax - 0.9 to nmax + 0.9; the
        // zero step was covered above.
        iscale = -(0.1f * (float) is + (float) nmax) / max;
        sumlx = suml2 = 0.0f;
        for (int i = 0; i < n; ++i) {
            const int   l = clamp_int(nearest_even_int(iscale * x[i]), -nmax, nmax - 1);
            const float w = qw ? qw[i] : x[i] * x[i];
            sumlx += (w * x[i]) * (float) l;
            suml2 += (w * (float) l) * (float) l;
        }
        // Cross-multiplied form of sumlx^2 / suml2 > best. Levels are written only for a candidate
        // that wins, so L stays matched to scale.
        if (suml2 > 0.0f && sumlx * sumlx > best * suml2) {
            for (int i = 0; i < n; ++i) {
                const int l = clamp_int(nearest_even_int(iscale * x[i]), -nmax, nmax - 1);
                L[i] = (int8_t) (l + nmax);
            }
            scale = sumlx / suml2;
            best  = scale * sumlx;
        }
    }
    return scale;
}

// Starts from the same first guess as make_qx_quants, with squared values as weights, but then
// adjusts single levels in place of trying other scales. The result has the same form: levels
// shifted to 0..2*nmax-1 and a scale that may be negative.
float make_q3_refined_quants(int n, int nmax, const float * x, int8_t * L) {
    const float max = block_signed_absmax(x, n);
    if (fabsf(max) < 1e-15f) {
        for (int i = 0; i < n; ++i) {
            L[i] = 0;
        }
        return 0.0f;
    }
    const float iscale = -(float) nmax / max;
    float sumlx = 0.0f;
    float suml2 = 0.0f;
    for (int i = 0; i < n; ++i) {
        const int l = clamp_int(nearest_even_int(iscale * x[i]), -nmax, nmax - 1);
        // Kept signed for now, because the passes below use L as the level itself; the shift by
        // nmax comes at the very end.
        L[i] = (int8_t) l;
        const float w = x[i] * x[i];
        sumlx += (w * x[i]) * (float) l;
        suml2 += (w * (float) l) * (float) l;
    }
    for (int itry = 0; itry < 5; ++itry) {
        int n_changed = 0;
        for (int i = 0; i < n; ++i) {
            const float w   = x[i] * x[i];
            // Takes value i out of the sum, leaving what the other values contribute. The sign
            // test that follows also keeps slx from being a zero divisor.
            float       slx = sumlx - (w * x[i]) * (float) L[i];
            if (slx > 0.0f) {
                float     sl2   = suml2 - (w * (float) L[i]) * (float) L[i];
                // slx / sl2 is the best scale for the other values alone, so this is x[i] divided
                // by that scale and rounded to a level.
                const int new_l = clamp_int(nearest_even_int((x[i] * sl2) / slx), -nmax, nmax - 1);
                if (new_l != L[i]) {
                    slx = slx + (w * x[i]) * (float) new_l;
                    sl2 = sl2 + (w * (float) new_l) * (float) new_l;
                    // The change is accepted only if it raises sumlx^2 / suml2, again compared by
                    // cross-multiplying. Both sums are updated at once, so later values in the
                    // same pass see the new level.
                    if (sl2 > 0.0f && (slx * slx) * suml2 > (sumlx * sumlx) * sl2) {
                        L[i]  = (int8_t) new_l;
                        sumlx = slx;
                        suml2 = sl2;
                        ++n_changed;
                    }
                }
            }
        }
        // A pass without a change would repeat itself exactly, so the loop ends before the limit
        // of five.
        if (!n_changed) {
            break;
        }
    }
    for (int i = 0; i < n; ++i) {
        L[i] = (int8_t) (L[i] + nmax);
    }
    return suml2 > 0.0f ? sumlx / suml2 : 0.0f;
}

// Fits x to scale * L + min with levels 0..nmax and min <= 0, and hands back -min, so that the
// offset is non-negative and can be stored unsigned. It starts from the plain range mapping and
// then tries nstep + 1 inverse scales, refitting scale and min together for each. weights must not
// be null, and Laux is scratch of n entries.
float make_qkx2_quants(int n, int nmax, const float * x, const float * weights, uint8_t * L, float * the_min,
                       uint8_t * Laux, float rmin, float rdelta, int nstep, bool use_mad) {
    float min   = x[0];
    float max   = x[0];
    float sum_w = weights[0];
    float sum_x = sum_w * x[0];
    for (int i = 1; i < n; ++i) {
        if (x[i] < min) {
            min = x[i];
        }
        if (x[i] > max) {
            max = x[i];
        }
        const float w = weights[i];
        sum_w += w;
        sum_x += w * x[i];
    }
    // Zero always stays inside the range, which keeps the returned offset from being negative.
    if (min > 0.0f) {
        min = 0.0f;
    }
    // This holds for all zeros or for equal negative values. With every value at -2, scale is 0
    // and the offset 2, and each value decodes to 0 - 2 exactly.
    if (max == min) {
        for (int i = 0; i < n; ++i) {
            L[i] = 0;
        }
        *the_min = -min;
        return 0.0f;
    }
    // Baseline to beat: the range is divided evenly into nmax steps, with no refit.
    float iscale     = (float) nmax / (max - min);
    float scale      = 1.0f / iscale;
    float best_error = 0.0f;
    for (int i = 0; i < n; ++i) {
        const int l = clamp_int(nearest_even_int(iscale * (x[i] - min)), 0, nmax);
        L[i] = (uint8_t) l;
        float diff = (scale * (float) L[i] + min) - x[i];
        diff = use_mad ? fabsf(diff) : diff * diff;
        best_error += weights[i] * diff;
    }
    for (int is = 0; is <= nstep; ++is) {
        // The number of steps across the range goes from nmax + rmin upwards by rdelta. With nmax
        // = 15, rmin = -1, rdelta = 0.1 and nstep = 20 it runs from 14 to 16.
        iscale = (rdelta * (float) is + rmin + (float) nmax) / (max - min);
        float sum_l  = 0.0f;
        float sum_l2 = 0.0f;
        float sum_xl = 0.0f;
        for (int i = 0; i < n; ++i) {
            const int l = clamp_int(nearest_even_int(iscale * (x[i] - min)), 0, nmax);
            Laux[i] = (uint8_t) l;
            const float w = weights[i];
            sum_l  += w * (float) l;
            sum_l2 += (w * (float) l) * (float) l;
            sum_xl += (w * (float) l) * x[i];
        }
        // Determinant of the normal equations for a weighted straight-line fit. It is zero when
        // all weighted values share one level, and then no line is determined and the candidate is
        // skipped.
        const float D = sum_w * sum_l2 - sum_l * sum_l;
        if (D > 0.0f) {
            float this_scale = (sum_w * sum_xl - sum_x * sum_l) / D;
            float this_min   = (sum_l2 * sum_x - sum_l * sum_xl) / D;
            // A positive offset cannot be stored, so it is pinned to zero and the scale is fitted
            // alone. sum_l2 is not zero here because D is positive.
            if (this_min > 0.0f) {
                this_min   = 0.0f;
                this_scale = sum_xl / sum_l2;
            }
            float cur_error = 0.0f;
            for (int i = 0; i < n; ++i) {
                float diff = (this_scale * (float) Laux[i] + this_min) - x[i];
                // The measure must be the one used for the baseline, or the comparison with
                // best_error would mean nothing. The refit above minimises squared error in both
                // modes.
                diff = use_mad ? fabsf(diff) : diff * diff;
                cur_error += weights[i] * diff;
            }
            // Levels, scale and min are replaced together, so the three results stay consistent
            // with each other.
            if (cur_error < best_error) {
                for (int i = 0; i < n; ++i) {
                    L[i] = Laux[i];
                }
                best_error = cur_error;
                scale      = this_scale;
                min        = this_min;
            }
        }
    }
    *the_min = -min;
    return scale;
}

// The same search with the squared-error measure fixed; the weighted quantisers call it with their
// own step settings.
float make_qkx3_quants(int n, int nmax, const float * x, const float * weights, uint8_t * L, float * the_min,
                       uint8_t * Laux, float rmin, float rdelta, int nstep) {
    return make_qkx2_quants(n, nmax, x, weights, L, the_min, Laux, rmin, rdelta, nstep, false);
}

// Fits non-negative values to scale * L with levels 0..nmax and no offset. The callers use it to
// quantise the sub-block scales and mins themselves. A short search over inverse scales comes
// first, followed by the one-level-at-a-time refinement that make_q3_refined_quants also uses.
float make_qp_quants(int n, int nmax, const float * x, uint8_t * L, const float * w) {
    float max = 0.0f;
    for (int i = 0; i < n; ++i) {
        if (x[i] > max) {
            max = x[i];
        }
    }
    // With no positive value there is nothing to scale; this also covers sub-blocks whose offsets
    // are all zero.
    if (max < 1e-15f) {
        for (int i = 0; i < n; ++i) {
            L[i] = 0;
        }
        return 0.0f;
    }
    float iscale = (float) nmax / max;
    {
        const float scale = 1.0f / iscale;
        float best_mse = 0.0f;
        for (int i = 0; i < n; ++i) {
            const int   l    = nearest_even_int(iscale * x[i]);
            const float diff = x[i] - scale * (float) l;
            best_mse += (w[i] * diff) * diff;
        }
        for (int is = -4; is <= 4; ++is) {
            if (is == 0) {
                continue;
            }
            // Eight alternatives, from nmax - 0.4 to nmax + 0.4 steps for the largest value. Only
            // iscale is remembered; the levels are derived from it once after the search.
            const float iscale_is = (0.1f * (float) is + (float) nmax) / max;
            const float scale_is  = 1.0f / iscale_is;
            float mse = 0.0f;
            for (int i = 0; i < n; ++i) {
                int l = nearest_even_int(iscale_is * x[i]);
                if (l > nmax) {
                    l = nmax;
                }
                const float diff = x[i] - scale_is * (float) l;
                mse += (w[i] * diff) * diff;
            }
            if (mse < best_mse) {
                best_mse = mse;
                iscale   = iscale_is;
            }
        }
    }
    // Levels are limited to 0..nmax; the lower limit only matters for
    // negative input, which the callers never pass.
    float sumlx = 0.0f;
    // From here on the scale is no longer 1 / iscale but sumlx / suml2, the best fit for the
    // chosen levels.
    float suml2 = 0.0f;
    for (int i = 0; i < n; ++i) {
        const int l = clamp_int(nearest_even_int(iscale * x[i]), 0, nmax);
        L[i] = (uint8_t) l;
        sumlx += (w[i] * x[i]) * (float) l;
        suml2 += (w[i] * (float) l) * (float) l;
    }
    for (int itry = 0; itry < 5; ++itry) {
        int n_changed = 0;
        for (int i = 0; i < n; ++i) {
            float slx = sumlx - (w[i] * x[i]) * (float) L[i];
            float sl2 = suml2 - (w[i] * (float) L[i]) * (float) L[i];
            // Both remainders must be positive: slx is the divisor, and sl2 would otherwise
            // describe a fit without any other non-zero level.
            if (slx > 0.0f && sl2 > 0.0f) {
                const int new_l = clamp_int(nearest_even_int((x[i] * sl2) / slx), 0, nmax);
                if (new_l != L[i]) {
                    slx = slx + (w[i] * x[i]) * (float) new_l;
                    sl2 = sl2 + (w[i] * (float) new_l) * (float) new_l;
                    // Same acceptance rule as before: the ratio sumlx^2 / suml2 has to grow.
                    if ((slx * slx) * suml2 > (sumlx * sumlx) * sl2) {
                        L[i]  = (uint8_t) new_l;
                        sumlx = slx;
                        suml2 = sl2;
                        ++n_changed;
                    }
                }
            }
        }
        if (!n_changed) {
            break;
        }
    }
    // Zero if no weighted level is left, for instance when all weights are zero.
    return suml2 > 0.0f ? sumlx / suml2 : 0.0f;
}

} // namespace dade_quants

namespace {

// 6-bit scale and min of 32-value sub-block j of q4_K / q5_K.
inline void get_scale_min_k4(int j, const uint8_t * q, uint8_t * d, uint8_t * m) {
    // Eight scales and eight mins of 6 bits share 12 bytes. Bytes 0-3 hold scales 0-3 and bytes
    // 4-7 hold mins 0-3, each with two spare top bits. Bytes 8-11 hold the low nibbles of entries
    // 4-7, whose top two bits sit in those spare bits.
    if (j < 4) {
        *d = q[j] & 63;
        *m = q[j + 4] & 63;
    } else {
        *d = (uint8_t) ((q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4));
        *m = (uint8_t) ((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
    }
}

// Inverse of get_scale_min_k4. Every code must be at most 63, or it would spill into the spare
// bits of its byte.
inline void pack_scale_min_k4(uint8_t * scales, const uint8_t * ls, const uint8_t * lm) {
    for (int j = 0; j < QK_K / 32; ++j) {
        if (j < 4) {
            scales[j]     = ls[j];
            scales[j + 4] = lm[j];
        } else {
            scales[j + 4] = (uint8_t) ((ls[j] & 0xF) | ((lm[j] & 0xF) << 4));
            // The first four entries assigned these bytes with clear top bits, so adding to them
            // works only in ascending order of j. A scale code ls[4] = 37 is split into 5 in byte
            // 8 and 2 in the top of byte 0.
            scales[j - 4] |= (uint8_t) ((ls[j] >> 4) << 6);
            scales[j] |= (uint8_t) ((lm[j] >> 4) << 6);
        }
    }
}

// 6-bit scale code S_j (0..63) of 16-value sub-block j of q3_K.
inline int q3_K_scale_code(const uint8_t * s, int j) {
    // Bytes 0-7 carry the low nibbles, sub-blocks 0-7 in the low half and 8-15 in the high half.
    // Bytes 8-11 carry the top two bits of four sub-blocks each. For j = 9 the parts come from the
    // high nibble of s[1] and bits 4-5 of s[9].
    const int low  = j < 8 ? (s[j] & 0xF) : (s[j - 8] >> 4);
    const int high = (s[8 + j % 4] >> (2 * (j / 4))) & 3;
    return low | (high << 4);
}

// Sub-blocks 0-7 assign their byte and the rest add to it, so j must ascend. The top bits are only
// ever added, so the caller has to clear s first.
inline void q3_K_pack_scale(uint8_t * s, int j, int code) {
    if (j < 8) {
        s[j] = (uint8_t) (code & 0xF);
    } else {
        s[j - 8] |= (uint8_t) ((code & 0xF) << 4);
    }
    s[8 + j % 4] |= (uint8_t) ((code >> 4) << (2 * (j / 4)));
}

// 2-bit code layout of q2_K / q3_K / tq2_0.
inline void pack_2bit(uint8_t * qs, const uint8_t * L) {
    // Each byte holds four codes that lie 32 positions apart, so 128 values fill 32 bytes. Codes
    // must not exceed 3, because nothing is masked here.
    for (int j = 0; j < QK_K; j += 128) {
        for (int l = 0; l < 32; ++l) {
            qs[j / 4 + l] = (uint8_t) (L[j + l] | (L[j + l + 32] << 2) | (L[j + l + 64] << 4) | (L[j + l + 96] << 6));
        }
    }
}

// 4-bit code layout of q4_K / q5_K.
inline void pack_4bit(uint8_t * qs, const uint8_t * L) {
    // Values l and l + 32 of each group of 64 share a byte, the first in the low nibble.
    for (int j = 0; j < QK_K; j += 64) {
        for (int l = 0; l < 32; ++l) {
            qs[j / 2 + l] = (uint8_t) (L[j + l] | (L[j + l + 32] << 4));
        }
    }
}

// Stores the low four bits like pack_4bit and collects the fifth bits in qh. Byte l of qh serves
// the eight values at distance 32 from each other, with bits 2p and 2p + 1 for group p. A level of
// 20 at p = 1, l = 3 in the first half leaves nibble 4 and sets bit 2 of qh[3].
inline void pack_q5_K(block_q5_K * y, const uint8_t * L) {
    memset(y->qh, 0, sizeof(y->qh));
    uint8_t m1 = 1;
    uint8_t m2 = 2;
    for (int p = 0; p < 4; ++p) {
        for (int l = 0; l < 32; ++l) {
            int a = L[64 * p + l];
            int b = L[64 * p + 32 + l];
            if (a > 15) {
                a -= 16;
                y->qh[l] |= m1;
            }
            if (b > 15) {
                b -= 16;
                y->qh[l] |= m2;
            }
            y->qs[32 * p + l] = (uint8_t) (a | (b << 4));
        }
        m1 = (uint8_t) (m1 << 2);
        m2 = (uint8_t) (m2 << 2);
    }
}

// Expects levels already shifted to 0..63. In each half of 128 values, ql pairs positions l and l
// + 64 (and l + 32 with l + 96) in nibbles, and qh[l] gathers the top two bits of all four.
inline void pack_q6_K(block_q6_K * y, const int8_t * L) {
    uint8_t * ql = y->ql;
    uint8_t * qh = y->qh;
    for (int j = 0; j < QK_K; j += 128) {
        for (int l = 0; l < 32; ++l) {
            const uint8_t q1 = (uint8_t) L[j + l];
            const uint8_t q2 = (uint8_t) L[j + l + 32];
            const uint8_t q3 = (uint8_t) L[j + l + 64];
            const uint8_t q4 = (uint8_t) L[j + l + 96];
            ql[l]      = (uint8_t) ((q1 & 0xF) | ((q3 & 0xF) << 4));
            ql[l + 32] = (uint8_t) ((q2 & 0xF) | ((q4 & 0xF) << 4));
            qh[l]      = (uint8_t) ((q1 >> 4) | ((q2 >> 4) << 2) | ((q3 >> 4) << 4) | ((q4 >> 4) << 6));
        }
        ql += 64;
        qh += 32;
    }
}

// Codes of q2_K against the stored factors (shared by the reference and
// the weighted quantisers).
inline void q2_K_recompute(const block_q2_K * y, const float * x, uint8_t * L) {
    const float d    = fp16_to_fp32(y->d);
    const float dmin = fp16_to_fp32(y->dmin);
    for (int j = 0; j < QK_K / 16; ++j) {
        const float dl = d * (float) (y->scales[j] & 0xF);
        // With a zero scale there is nothing to divide by; the levels from the search stay and
        // decode to the offset alone.
        if (dl == 0.0f) {
            continue;
        }
        const float ml = dmin * (float) (y->scales[j] >> 4);
        for (int ii = 0; ii < 16; ++ii) {
            // Inverse of the decoder's dl * q - ml.
            const int l = nearest_even_int((x[16 * j + ii] + ml) / dl);
            L[16 * j + ii] = (uint8_t) clamp_int(l, 0, 3);
        }
    }
}

// Same idea as q2_K_recompute, but without an offset and with signed scales. It also splits the
// final 3-bit codes into hmask and qs.
inline void q3_K_recompute_and_pack(block_q3_K * y, const float * x, int8_t * L) {
    const float d = fp16_to_fp32(y->d);
    for (int j = 0; j < QK_K / 16; ++j) {
        // Removing 32 gives a multiple in -32..31.
        const int   sc = q3_K_scale_code(y->scales, j) - 32;
        const float dl = d * (float) sc;
        if (dl == 0.0f) {
            continue;
        }
        for (int ii = 0; ii < 16; ++ii) {
            const int l = nearest_even_int(x[16 * j + ii] / dl);
            L[16 * j + ii] = (int8_t) (clamp_int(l, -4, 3) + 4);
        }
    }
    memset(y->hmask, 0, sizeof(y->hmask));
    uint8_t Lu[QK_K];
    for (int v = 0; v < QK_K; ++v) {
        int l = L[v];
        // The third bit goes to hmask, one byte per position modulo 32 and one bit per group of
        // 32, and the other two go through pack_2bit. Code 6 sets its hmask bit and leaves 2,
        // which decodes as 2 + 4 - 4 = 2.
        if (l > 3) {
            y->hmask[v % 32] |= (uint8_t) (1u << (v / 32));
            l -= 4;
        }
        Lu[v] = (uint8_t) l;
    }
    pack_2bit(y->qs, Lu);
}

// Retakes the levels for q4_K and q5_K from the stored 6-bit codes and half-precision factors;
// nmax (15 or 31) is the only difference between the two formats.
inline void q4_K_recompute(const uint8_t * scales, dade_half hd, dade_half hdmin, const float * x, uint8_t * L,
                           int nmax) {
    const float dd   = fp16_to_fp32(hd);
    const float dmin = fp16_to_fp32(hdmin);
    for (int j = 0; j < QK_K / 32; ++j) {
        uint8_t sc, m;
        get_scale_min_k4(j, scales, &sc, &m);
        const float d = dd * (float) sc;
        if (d == 0.0f) {
            continue;
        }
        const float dm = dmin * (float) m;
        for (int ii = 0; ii < 32; ++ii) {
            const int l = nearest_even_int((x[32 * j + ii] + dm) / d);
            L[32 * j + ii] = (uint8_t) clamp_int(l, 0, nmax);
        }
    }
}

// Common last stage for both q6_K quantisers: reduces the 16 sub-block scales to signed bytes
// times one shared factor, retakes the levels from the stored values and packs them.
inline void q6_K_finish(block_q6_K * y, const float * x, const float * scales, int8_t * L) {
    float max_scale = 0.0f;
    float max_abs   = 0.0f;
    for (int ib = 0; ib < QK_K / 16; ++ib) {
        const float abs_scale = fabsf(scales[ib]);
        if (abs_scale > max_abs) {
            max_abs   = abs_scale;
            max_scale = scales[ib];
        }
    }
    // The whole block is cleared, so its factor and scales are zero and it decodes to zeros
    // whatever the codes mean. It also avoids dividing by zero below.
    if (max_abs < 1e-15f) {
        memset(y, 0, sizeof(*y));
        return;
    }
    // The scale of largest magnitude becomes -128, so nothing falls below the int8_t range. A
    // scale of equal size and opposite sign would give 128, which is why only the upper side is
    // limited.
    const float iscale = -128.0f / max_scale;
    y->d = fp32_to_fp16(1.0f / iscale);
    for (int ib = 0; ib < QK_K / 16; ++ib) {
        const int l = nearest_even_int(iscale * scales[ib]);
        y->scales[ib] = (int8_t) (l < 127 ? l : 127);
    }
    // Read back after rounding to half precision, so that the levels match what the decoder will
    // multiply by.
    const float dd = fp16_to_fp32(y->d);
    for (int j = 0; j < QK_K / 16; ++j) {
        const float d = dd * (float) y->scales[j];
        if (d == 0.0f) {
            continue;
        }
        for (int ii = 0; ii < 16; ++ii) {
            const int l = nearest_even_int(x[16 * j + ii] / d);
            L[16 * j + ii] = (int8_t) (clamp_int(l, -32, 31) + 32);
        }
    }
    pack_q6_K(y, L);
}

} // namespace

// ---------------------------------------------------------------------------
// Reference K-quant quantisers
// ---------------------------------------------------------------------------

void quantize_row_q2_K_ref(const float * x, void * vy, int64_t k) {
    // For each super-block: fit scale and offset per 16 values, reduce both to 4-bit codes against
    // the largest of each, then retake the levels from the stored codes and pack them.
    block_q2_K * y  = (block_q2_K *) vy;
    const int64_t nb = k / QK_K;
    uint8_t L[QK_K];
    uint8_t Laux[16];
    float   weights[16];
    float   mins[QK_K / 16];
    float   scales[QK_K / 16];
    const float q4scale = 15.0f;
    for (int64_t i = 0; i < nb; ++i) {
        float max_scale = 0.0f;
        float max_min   = 0.0f;
        for (int j = 0; j < QK_K / 16; ++j) {
            for (int l = 0; l < 16; ++l) {
                weights[l] = fabsf(x[16 * j + l]);
            }
            // Levels 0..3, absolute error and 16 trial steps, from 2.5 to 4 steps across the
            // range. Absolute values as weights make larger inputs count more.
            scales[j] = make_qkx2_quants(16, 3, x + 16 * j, weights, L + 16 * j, &mins[j], Laux, -0.5f, 0.1f, 15,
                                         true);
            if (scales[j] > max_scale) {
                max_scale = scales[j];
            }
            if (mins[j] > max_min) {
                max_min = mins[j];
            }
        }
        if (max_scale > 0.0f) {
            // The largest scale gets code 15. With max_scale = 0.3, iscale is 50 and d is 0.02, so
            // a scale of 0.1 is stored as 5.
            const float iscale = q4scale / max_scale;
            for (int j = 0; j < QK_K / 16; ++j) {
                y[i].scales[j] = (uint8_t) nearest_even_int(iscale * scales[j]);
            }
            y[i].d = fp32_to_fp16(max_scale / q4scale);
        } else {
            // The codes must be cleared here, because the offsets below are combined into the high
            // nibbles with OR.
            memset(y[i].scales, 0, sizeof(y[i].scales));
            y[i].d = fp32_to_fp16(0.0f);
        }
        if (max_min > 0.0f) {
            const float iscale = q4scale / max_min;
            for (int j = 0; j < QK_K / 16; ++j) {
                // Runs after the scale codes, which assigned the bytes with an empty high nibble.
                y[i].scales[j] |= (uint8_t) (nearest_even_int(iscale * mins[j]) << 4);
            }
            y[i].dmin = fp32_to_fp16(max_min / q4scale);
        } else {
            y[i].dmin = fp32_to_fp16(0.0f);
        }
        q2_K_recompute(&y[i], x, L);
        pack_2bit(y[i].qs, L);
        x += QK_K;
    }
}

void quantize_row_q3_K_ref(const float * x, void * vy, int64_t k) {
    block_q3_K * y  = (block_q3_K *) vy;
    const int64_t nb = k / QK_K;
    int8_t L[QK_K];
    float  scales[QK_K / 16];
    for (int64_t i = 0; i < nb; ++i) {
        float max_scale = 0.0f;
        float amax      = 0.0f;
        for (int j = 0; j < QK_K / 16; ++j) {
            // Signed levels -4..3. The sub-block scale may be negative, so the largest is chosen
            // by magnitude and kept with its sign.
            scales[j] = make_q3_refined_quants(16, 4, x + 16 * j, L + 16 * j);
            const float scale = fabsf(scales[j]);
            if (scale > amax) {
                amax      = scale;
                max_scale = scales[j];
            }
        }
        // q3_K_pack_scale adds bits to these bytes, so they have to start at zero for each
        // super-block. If all scales are zero, the codes stay 0 and d = 0 makes the block decode
        // to zeros.
        memset(y[i].scales, 0, sizeof(y[i].scales));
        if (max_scale != 0.0f) {
            // Sends the scale of largest magnitude to -32. With max_scale = 0.8, iscale is -40 and
            // d is -0.025: a scale of -0.4 becomes 16, is stored as 48 and decodes to -0.4.
            const float iscale = -32.0f / max_scale;
            for (int j = 0; j < QK_K / 16; ++j) {
                const int l = clamp_int(nearest_even_int(iscale * scales[j]), -32, 31);
                q3_K_pack_scale(y[i].scales, j, l + 32);
            }
            y[i].d = fp32_to_fp16(1.0f / iscale);
        } else {
            y[i].d = fp32_to_fp16(0.0f);
        }
        q3_K_recompute_and_pack(&y[i], x, L);
        x += QK_K;
    }
}

namespace {

// Does everything for a q4_K or q5_K super-block except packing the levels, which are returned in
// L. The two formats differ in nmax and in the search steps passed in.
void quantize_q4_5_K_ref_block(const float * x, uint8_t * scales_out, dade_half * hd, dade_half * hdmin, uint8_t * L,
                               int nmax, float rmin, float rdelta, int nstep) {
    uint8_t Laux[32];
    float   weights[32];
    float   mins[QK_K / 32];
    float   scales[QK_K / 32];
    float   max_scale = 0.0f;
    float   max_min   = 0.0f;
    for (int j = 0; j < QK_K / 32; ++j) {
        float sum_x2 = 0.0f;
        for (int l = 0; l < 32; ++l) {
            sum_x2 += x[32 * j + l] * x[32 * j + l];
        }
        // Root mean square of the sub-block. Adding it to each absolute value gives small inputs a
        // basic weight while large ones still count more.
        const float av_x = sqrtf(sum_x2 / 32.0f);
        for (int l = 0; l < 32; ++l) {
            weights[l] = av_x + fabsf(x[32 * j + l]);
        }
        scales[j] = make_qkx2_quants(32, nmax, x + 32 * j, weights, L + 32 * j, &mins[j], Laux, rmin, rdelta, nstep,
                                     false);
        if (scales[j] > max_scale) {
            max_scale = scales[j];
        }
        if (mins[j] > max_min) {
            max_min = mins[j];
        }
    }
    // A zero inverse turns all codes into 0 when no sub-block has a positive scale or offset.
    const float inv_scale = max_scale > 0.0f ? 63.0f / max_scale : 0.0f;
    const float inv_min   = max_min > 0.0f ? 63.0f / max_min : 0.0f;
    uint8_t ls[QK_K / 32];
    uint8_t lm[QK_K / 32];
    for (int j = 0; j < QK_K / 32; ++j) {
        // 6-bit codes relative to the largest, which gets 63. The limit below keeps them inside
        // what pack_scale_min_k4 can hold.
        uint8_t a = (uint8_t) nearest_even_int(inv_scale * scales[j]);
        uint8_t b = (uint8_t) nearest_even_int(inv_min * mins[j]);
        ls[j] = a < 63 ? a : 63;
        lm[j] = b < 63 ? b : 63;
    }
    pack_scale_min_k4(scales_out, ls, lm);
    *hd    = fp32_to_fp16(max_scale / 63.0f);
    *hdmin = fp32_to_fp16(max_min / 63.0f);
    // Must come after packing and after both factors are rounded, since it reads all three back.
    q4_K_recompute(scales_out, *hd, *hdmin, x, L, nmax);
}

} // namespace

void quantize_row_q4_K_ref(const float * x, void * vy, int64_t k) {
    block_q4_K * y  = (block_q4_K *) vy;
    const int64_t nb = k / QK_K;
    uint8_t L[QK_K];
    for (int64_t i = 0; i < nb; ++i) {
        // Tries 14 to 16 steps across each sub-block's range in steps of 0.1.
        quantize_q4_5_K_ref_block(x, y[i].scales, &y[i].d, &y[i].dmin, L, 15, -1.0f, 0.1f, 20);
        pack_4bit(y[i].qs, L);
        x += QK_K;
    }
}

void quantize_row_q5_K_ref(const float * x, void * vy, int64_t k) {
    block_q5_K * y  = (block_q5_K *) vy;
    const int64_t nb = k / QK_K;
    uint8_t L[QK_K];
    for (int64_t i = 0; i < nb; ++i) {
        // Levels 0..31 here, tried with 30.5 to 32 steps across the range.
        quantize_q4_5_K_ref_block(x, y[i].scales, &y[i].d, &y[i].dmin, L, 31, -0.5f, 0.1f, 15);
        pack_q5_K(&y[i], L);
        x += QK_K;
    }
}

void quantize_row_q6_K_ref(const float * x, void * vy, int64_t k) {
    block_q6_K * y  = (block_q6_K *) vy;
    const int64_t nb = k / QK_K;
    int8_t L[QK_K];
    float  scales[QK_K / 16];
    for (int64_t i = 0; i < nb; ++i) {
        for (int ib = 0; ib < QK_K / 16; ++ib) {
            // Signed levels -32..31, stored as 0..63. The null pointer selects squared values as
            // weights.
            scales[ib] = make_qx_quants(16, 32, x + 16 * ib, L + 16 * ib, nullptr);
        }
        q6_K_finish(&y[i], x, scales, L);
        x += QK_K;
    }
}

void quantize_row_q8_K_ref(const float * x, void * vy, int64_t k) {
    // One scale for the whole super-block, kept as a float and not reduced to half precision.
    // Besides the codes, the sum of each group of 16 is stored for the dot products.
    block_q8_K * y  = (block_q8_K *) vy;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; ++i) {
        float max  = 0.0f;
        float amax = 0.0f;
        for (int j = 0; j < QK_K; ++j) {
            const float ax = fabsf(x[j]);
            if (ax > amax) {
                amax = ax;
                max  = x[j];
            }
        }
        if (amax == 0.0f) {
            // The dot-product kernels read bsums, so an all-zero block writes
            // them too.
            y[i].d = 0.0f;
            memset(y[i].qs, 0, sizeof(y[i].qs));
            memset(y[i].bsums, 0, sizeof(y[i].bsums));
            x += QK_K;
            continue;
        }
        // The value of largest magnitude becomes -127, so d has the opposite sign to it. With max
        // = 2.54, iscale is -50: an input of 1 is stored as -50 and decodes with d = -0.02 to 1
        // again.
        const float iscale = -127.0f / max;
        for (int j = 0; j < QK_K; ++j) {
            const int v = nearest_even_int(iscale * x[j]);
            y[i].qs[j] = (int8_t) clamp_int(v, -127, 127);
        }
        for (int j = 0; j < QK_K / 16; ++j) {
            int sum = 0;
            for (int ii = 0; ii < 16; ++ii) {
                sum += y[i].qs[16 * j + ii];
            }
            // At most 16 * 127 = 2032 in magnitude, so int16_t is wide enough.
            y[i].bsums[j] = (int16_t) sum;
        }
        y[i].d = 1.0f / iscale;
        x += QK_K;
    }
}

// ---------------------------------------------------------------------------
// K-quant dequantisers
// ---------------------------------------------------------------------------

void dequantize_row_q2_K(const void * vx, float * y, int64_t k) {
    const block_q2_K * x = (const block_q2_K *) vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; ++i) {
        const float d   = fp16_to_fp32(x[i].d);
        const float min = fp16_to_fp32(x[i].dmin);
        for (int j = 0; j < QK_K / 16; ++j) {
            const float dl = d * (float) (x[i].scales[j] & 0xF);
            const float ml = min * (float) (x[i].scales[j] >> 4);
            for (int ii = 0; ii < 16; ++ii) {
                const int v = 16 * j + ii;
                // Finds the code that pack_2bit placed for value v. For v = 200 it is in byte 32 +
                // 8 = 40, shifted by 4 bits, since 200 is in the second 128 and in that half's
                // third group of 32.
                const int q = (x[i].qs[32 * (v / 128) + v % 32] >> (2 * ((v % 128) / 32))) & 3;
                y[v] = dl * (float) q - ml;
            }
        }
        y += QK_K;
    }
}

void dequantize_row_q3_K(const void * vx, float * y, int64_t k) {
    const block_q3_K * x = (const block_q3_K *) vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; ++i) {
        const float d = fp16_to_fp32(x[i].d);
        int sc[QK_K / 16];
        for (int j = 0; j < QK_K / 16; ++j) {
            // Scale codes are unpacked once per super-block, with the offset of 32 removed.
            sc[j] = q3_K_scale_code(x[i].scales, j) - 32;
        }
        for (int j = 0; j < QK_K / 16; ++j) {
            const float dl = d * (float) sc[j];
            for (int ii = 0; ii < 16; ++ii) {
                const int v   = 16 * j + ii;
                const int low = (x[i].qs[32 * (v / 128) + v % 32] >> (2 * ((v % 128) / 32))) & 3;
                const int hi  = (x[i].hmask[v % 32] >> (v / 32)) & 1;
                // Joins the two low bits with the bit from hmask and shifts the code back to
                // -4..3.
                y[v] = dl * (float) (low + 4 * hi - 4);
            }
        }
        y += QK_K;
    }
}

namespace {

// Decoder shared by q4_K and q5_K. A null qh means that the codes have four bits; otherwise it
// supplies the fifth.
void dequantize_q4_5_K_block(const uint8_t * scales, dade_half hd, dade_half hdmin, const uint8_t * qs,
                             const uint8_t * qh, float * y) {
    const float d   = fp16_to_fp32(hd);
    const float min = fp16_to_fp32(hdmin);
    for (int j = 0; j < QK_K / 32; ++j) {
        uint8_t sc, m;
        get_scale_min_k4(j, scales, &sc, &m);
        const float d1 = d * (float) sc;
        const float m1 = min * (float) m;
        // Sub-blocks 2p and 2p + 1 share the same 32 bytes of qs, in the low and high nibbles.
        const int   p  = j / 2;
        const int   hi = j % 2;
        for (int l = 0; l < 32; ++l) {
            int q = hi ? (qs[32 * p + l] >> 4) : (qs[32 * p + l] & 0xF);
            if (qh) {
                // Bit 2p + hi of qh[l] is worth 16, matching the masks m1 and m2 in pack_q5_K.
                q += ((qh[l] >> (2 * p + hi)) & 1) << 4;
            }
            y[32 * j + l] = d1 * (float) q - m1;
        }
    }
}

} // namespace

void dequantize_row_q4_K(const void * vx, float * y, int64_t k) {
    const block_q4_K * x = (const block_q4_K *) vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; ++i) {
        dequantize_q4_5_K_block(x[i].scales, x[i].d, x[i].dmin, x[i].qs, nullptr, y + i * QK_K);
    }
}

void dequantize_row_q5_K(const void * vx, float * y, int64_t k) {
    const block_q5_K * x = (const block_q5_K *) vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; ++i) {
        dequantize_q4_5_K_block(x[i].scales, x[i].d, x[i].dmin, x[i].qs, x[i].qh, y + i * QK_K);
    }
}

void dequantize_row_q6_K(const void * vx, float * y, int64_t k) {
    const block_q6_K * x = (const block_q6_K *) vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; ++i) {
        const float d = fp16_to_fp32(x[i].d);
        // Each half of 128 values has its own 64 bytes of ql, 32 bytes of qh and 8 scales, as
        // pack_q6_K laid them out.
        for (int h = 0; h < 2; ++h) {
            const uint8_t * ql = x[i].ql + 64 * h;
            const uint8_t * qh = x[i].qh + 32 * h;
            const int8_t *  sc = x[i].scales + 8 * h;
            float *         yh = y + 128 * h;
            for (int l = 0; l < 32; ++l) {
                // Low nibble plus two bits from qh gives 0..63; subtracting 32 restores the signed
                // level.
                const int q1 = ((ql[l] & 0xF) | (((qh[l] >> 0) & 3) << 4)) - 32;
                const int q2 = ((ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4)) - 32;
                const int q3 = ((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32;
                const int q4 = ((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32;
                // A run of 32 values covers two sub-blocks of 16, so the scale index depends on l.
                // For l = 20 the second run is at position 52 and uses sc[3].
                yh[l]      = (d * (float) sc[(l) / 16]) * (float) q1;
                yh[l + 32] = (d * (float) sc[(l + 32) / 16]) * (float) q2;
                yh[l + 64] = (d * (float) sc[(l + 64) / 16]) * (float) q3;
                yh[l + 96] = (d * (float) sc[(l + 96) / 16]) * (float) q4;
            }
        }
        y += QK_K;
    }
}

void dequantize_row_q8_K(const void * vx, float * y, int64_t k) {
    const block_q8_K * x = (const block_q8_K *) vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; ++i) {
        for (int j = 0; j < QK_K; ++j) {
            y[i * QK_K + j] = x[i].d * (float) x[i].qs[j];
        }
    }
}

// ---------------------------------------------------------------------------
// Weighted K-quant quantisers
// ---------------------------------------------------------------------------

namespace {

// Follows the reference q2_K path, but the weights come from quant_weights, and the sub-block
// scales and offsets are themselves quantised by a weighted search rather than by dividing by the
// largest.
void quantize_row_q2_K_weighted(const float * x, block_q2_K * y, int64_t n_per_row, const float * quant_weights) {
    uint8_t L[QK_K];
    uint8_t Laux[16];
    float   mins[QK_K / 16];
    float   scales[QK_K / 16];
    float   sw[QK_K / 16];
    float   weight[16];
    uint8_t Ls[QK_K / 16];
    uint8_t Lm[QK_K / 16];
    for (int64_t i = 0; i < n_per_row / QK_K; ++i) {
        const float * qw = quant_weights + QK_K * i;
        float sum_x2 = 0.0f;
        for (int j = 0; j < QK_K; ++j) {
            sum_x2 += x[j] * x[j];
        }
        const float sigma2 = sum_x2 / (float) QK_K;
        for (int j = 0; j < QK_K / 16; ++j) {
            float sumw = 0.0f;
            for (int l = 0; l < 16; ++l) {
                const float xv = x[16 * j + l];
                // The given importance is multiplied by a magnitude term that does not vanish for
                // small values, because sigma2, the mean square of the super-block, is added under
                // the root.
                weight[l] = qw[16 * j + l] * sqrtf(sigma2 + xv * xv);
                sumw += weight[l];
            }
            // The total weight of a sub-block decides how much its scale and offset count in the
            // two fits below.
            sw[j]     = sumw;
            // 37 trials, from 2.1 to 3.9 steps across the range.
            scales[j] = make_qkx3_quants(16, 3, x + 16 * j, weight, L + 16 * j, &mins[j], Laux, -0.9f, 0.05f, 36);
        }
        // Reduces the 16 scales to codes 0..15 and returns the shared factor; the next line does
        // the same for the offsets.
        const float dm = make_qp_quants(QK_K / 16, 15, scales, Ls, sw);
        const float mm = make_qp_quants(QK_K / 16, 15, mins, Lm, sw);
        y[i].d    = fp32_to_fp16(dm);
        y[i].dmin = fp32_to_fp16(mm);
        for (int j = 0; j < QK_K / 16; ++j) {
            // Both codes are at most 15, so each fits its nibble.
            y[i].scales[j] = (uint8_t) (Ls[j] | (Lm[j] << 4));
        }
        q2_K_recompute(&y[i], x, L);
        pack_2bit(y[i].qs, L);
        x += QK_K;
    }
}

void quantize_row_q3_K_weighted(const float * x, block_q3_K * y, int64_t n_per_row, const float * quant_weights) {
    int8_t L[QK_K];
    float  scales[QK_K / 16];
    float  weight[16];
    float  sw[QK_K / 16];
    int8_t Ls[QK_K / 16];
    for (int64_t i = 0; i < n_per_row / QK_K; ++i) {
        const float * qw = quant_weights + QK_K * i;
        float sum_x2 = 0.0f;
        for (int j = 0; j < QK_K; ++j) {
            sum_x2 += x[j] * x[j];
        }
        const float sigma2 = 2.0f * sum_x2 / (float) QK_K;
        for (int j = 0; j < QK_K / 16; ++j) {
            float sumw = 0.0f;
            for (int l = 0; l < 16; ++l) {
                const float xv = x[16 * j + l];
                weight[l] = qw[16 * j + l] * sqrtf(sigma2 + xv * xv);
                sumw += weight[l];
            }
            sw[j]     = sumw;
            scales[j] = make_qx_quants(16, 4, x + 16 * j, L + 16 * j, weight);
        }
        memset(y[i].scales, 0, sizeof(y[i].scales));
        // The 16 sub-block scales are treated as data and quantised to signed levels -32..31. Ls
        // comes back shifted to 0..63, which is the form q3_K_pack_scale stores, and the shared
        // factor may be negative.
        const float d_block = make_qx_quants(QK_K / 16, 32, scales, Ls, sw);
        for (int j = 0; j < QK_K / 16; ++j) {
            q3_K_pack_scale(y[i].scales, j, Ls[j]);
        }
        y[i].d = fp32_to_fp16(d_block);
        q3_K_recompute_and_pack(&y[i], x, L);
        x += QK_K;
    }
}

// Weighted counterpart of quantize_q4_5_K_ref_block, again used for q4_K and q5_K through nmax. x
// and qw cover one super-block; the levels are returned in L for the caller to pack.
void quantize_row_q4_5_K_weighted_block(const float * x, const float * qw, uint8_t * scales_out, dade_half * hd,
                                        dade_half * hdmin, uint8_t * L, int nmax) {
    uint8_t Laux[32];
    float   weights[32];
    float   mins[QK_K / 32];
    float   scales[QK_K / 32];
    float   sw[QK_K / 32];
    uint8_t Ls[QK_K / 32];
    uint8_t Lm[QK_K / 32];
    float sum_x2 = 0.0f;
    for (int l = 0; l < QK_K; ++l) {
        sum_x2 += x[l] * x[l];
    }
    const float sigma2 = 2.0f * sum_x2 / (float) QK_K;
    for (int j = 0; j < QK_K / 32; ++j) {
        float sumw = 0.0f;
        for (int l = 0; l < 32; ++l) {
            const float xv = x[32 * j + l];
            weights[l] = qw[32 * j + l] * sqrtf(sigma2 + xv * xv);
            sumw += weights[l];
        }
        sw[j]     = sumw;
        // Tries nmax - 0.9 to nmax + 0.9 steps across the range, 0.05 apart, with squared error.
        scales[j] = make_qkx3_quants(32, nmax, x + 32 * j, weights, L + 32 * j, &mins[j], Laux, -0.9f, 0.05f, 36);
    }
    // Scales and offsets are each fitted to 6-bit codes 0..63 with a shared factor, using the
    // sub-block weights.
    const float d_block = make_qp_quants(QK_K / 32, 63, scales, Ls, sw);
    const float m_block = make_qp_quants(QK_K / 32, 63, mins, Lm, sw);
    for (int j = 0; j < QK_K / 32; ++j) {
        Ls[j] = Ls[j] < 63 ? Ls[j] : 63;
        Lm[j] = Lm[j] < 63 ? Lm[j] : 63;
    }
    pack_scale_min_k4(scales_out, Ls, Lm);
    *hd    = fp32_to_fp16(d_block);
    *hdmin = fp32_to_fp16(m_block);
    q4_K_recompute(scales_out, *hd, *hdmin, x, L, nmax);
}

void quantize_row_q4_K_weighted(const float * x, block_q4_K * y, int64_t n_per_row, const float * quant_weights) {
    uint8_t L[QK_K];
    for (int64_t i = 0; i < n_per_row / QK_K; ++i) {
        quantize_row_q4_5_K_weighted_block(x, quant_weights + QK_K * i, y[i].scales, &y[i].d, &y[i].dmin, L, 15);
        pack_4bit(y[i].qs, L);
        x += QK_K;
    }
}

void quantize_row_q5_K_weighted(const float * x, block_q5_K * y, int64_t n_per_row, const float * quant_weights) {
    uint8_t L[QK_K];
    for (int64_t i = 0; i < n_per_row / QK_K; ++i) {
        quantize_row_q4_5_K_weighted_block(x, quant_weights + QK_K * i, y[i].scales, &y[i].d, &y[i].dmin, L, 31);
        pack_q5_K(&y[i], L);
        x += QK_K;
    }
}

void quantize_row_q6_K_weighted(const float * x, block_q6_K * y, int64_t n_per_row, const float * quant_weights) {
    int8_t L[QK_K];
    float  scales[QK_K / 16];
    for (int64_t i = 0; i < n_per_row / QK_K; ++i) {
        const float * qw = quant_weights + QK_K * i;
        for (int ib = 0; ib < QK_K / 16; ++ib) {
            // Uses the importance values directly, without the magnitude term of the other
            // weighted quantisers.
            scales[ib] = make_qx_quants(16, 32, x + 16 * ib, L + 16 * ib, qw + 16 * ib);
        }
        q6_K_finish(&y[i], x, scales, L);
        x += QK_K;
    }
}

// Chooses between the two quantisers of a format. Without imatrix the reference routine gets all
// rows as one run, which works because blocks follow each other without gaps when n_per_row is a
// multiple of QK_K. With imatrix each row is encoded separately, and the same n_per_row weights
// serve every row. Returns the bytes written.
template <typename Block>
size_t quantize_K_rows(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix,
                       void (*ref)(const float *, void *, int64_t),
                       void (*weighted)(const float *, Block *, int64_t, const float *)) {
    const size_t row_size = (size_t) (n_per_row / QK_K) * sizeof(Block);
    if (!imatrix) {
        ref(src, dst, nrows * n_per_row);
        return (size_t) nrows * row_size;
    }
    char * out = (char *) dst;
    for (int64_t r = 0; r < nrows; ++r) {
        weighted(src + r * n_per_row, (Block *) (out + (size_t) r * row_size), n_per_row, imatrix);
    }
    return (size_t) nrows * row_size;
}

} // namespace

size_t quantize_q2_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    return quantize_K_rows<block_q2_K>(src, dst, nrows, n_per_row, imatrix, quantize_row_q2_K_ref,
                                       quantize_row_q2_K_weighted);
}

size_t quantize_q3_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    return quantize_K_rows<block_q3_K>(src, dst, nrows, n_per_row, imatrix, quantize_row_q3_K_ref,
                                       quantize_row_q3_K_weighted);
}

size_t quantize_q4_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    return quantize_K_rows<block_q4_K>(src, dst, nrows, n_per_row, imatrix, quantize_row_q4_K_ref,
                                       quantize_row_q4_K_weighted);
}

size_t quantize_q5_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    return quantize_K_rows<block_q5_K>(src, dst, nrows, n_per_row, imatrix, quantize_row_q5_K_ref,
                                       quantize_row_q5_K_weighted);
}

size_t quantize_q6_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    return quantize_K_rows<block_q6_K>(src, dst, nrows, n_per_row, imatrix, quantize_row_q6_K_ref,
                                       quantize_row_q6_K_weighted);
}

// ---------------------------------------------------------------------------
// Ternary formats
// ---------------------------------------------------------------------------

namespace {

// Trit of v * id: round half away from zero, plus one; NaN gives the zero
// trit.
inline int ternary_trit(float v) {
    // Gives 0, 1 or 2 for -1, 0 and +1. Because the input is already divided by the block's
    // largest magnitude, values of at least half that magnitude become non-zero.
    const float r = roundf(v);
    if (r > 0.5f) {
        return 2;
    }
    if (r < -0.5f) {
        return 0;
    }
    return 1;
}

// Maps a five-digit base-3 number 0..242 to a byte as the ceiling of n * 256 / 243. Treated as a
// fraction of 256, the byte gives up one digit after another when multiplied by 3. The largest
// input, 242, gives 255.
inline uint8_t tq1_encode(int n) {
    return (uint8_t) ((n * 256 + 242) / 243);
}

inline float ternary_amax(const float * x) {
    float amax = 0.0f;
    for (int j = 0; j < QK_K; ++j) {
        const float v = fabsf(x[j]);
        amax = amax > v ? amax : v;
    }
    return amax;
}

} // namespace

void quantize_row_tq1_0_ref(const float * x, void * vy, int64_t k) {
    block_tq1_0 * y  = (block_tq1_0 *) vy;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; ++i) {
        const float amax = ternary_amax(x);
        // An all-zero block gets id = 0, so every trit is the zero one and no division by zero
        // occurs.
        const float id   = amax != 0.0f ? 1.0f / amax : 0.0f;
        y[i].d = fp32_to_fp16(amax);
        // The 256 values are split as 32 bytes of five trits (160), 16 bytes of five (80) and 4
        // bytes of four (16). The trits of one byte come from positions 32, 16 or 4 apart.
        for (int m = 0; m < 32; ++m) {
            int n = 0;
            for (int d = 0; d < 5; ++d) {
                // The first value becomes the most significant digit, which is the one the decoder
                // gets first.
                n = n * 3 + ternary_trit(x[m + 32 * d] * id);
            }
            y[i].qs[m] = tq1_encode(n);
        }
        for (int m = 0; m < 16; ++m) {
            int n = 0;
            for (int d = 0; d < 5; ++d) {
                n = n * 3 + ternary_trit(x[160 + m + 16 * d] * id);
            }
            y[i].qs[32 + m] = tq1_encode(n);
        }
        for (int j = 0; j < 4; ++j) {
            int n = 0;
            for (int d = 0; d < 4; ++d) {
                n = n * 3 + ternary_trit(x[240 + j + 4 * d] * id);
            }
            // Only four trits are left per byte. Multiplying by 3 moves them to the top four
            // digits, so the decoder can treat them like the others and stop one digit early.
            y[i].qh[j] = tq1_encode(n * 3);
        }
        x += QK_K;
    }
}

void quantize_row_tq2_0_ref(const float * x, void * vy, int64_t k) {
    block_tq2_0 * y  = (block_tq2_0 *) vy;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; ++i) {
        const float amax = ternary_amax(x);
        const float id   = amax != 0.0f ? 1.0f / amax : 0.0f;
        y[i].d = fp32_to_fp16(amax);
        for (int h = 0; h < 2; ++h) {
            for (int m = 0; m < 32; ++m) {
                int q = 0;
                for (int l = 0; l < 4; ++l) {
                    // Two bits per trit, four values 32 apart in one byte, the same arrangement as
                    // pack_2bit.
                    q |= ternary_trit(x[128 * h + 32 * l + m] * id) << (2 * l);
                }
                y[i].qs[32 * h + m] = (uint8_t) q;
            }
        }
        x += QK_K;
    }
}

void dequantize_row_tq1_0(const void * vx, float * y, int64_t k) {
    const block_tq1_0 * x = (const block_tq1_0 *) vx;
    const int64_t nb = k / QK_K;
    static const uint8_t pow3[5] = { 1, 3, 9, 27, 81 };
    for (int64_t i = 0; i < nb; ++i) {
        const float d = fp16_to_fp32(x[i].d);
        // The digit loop is outside the byte loop, so values come out in their original order and
        // y can simply advance.
        for (int n = 0; n < 5; ++n) {
            for (int m = 0; m < 32; ++m) {
                // Multiplying by 3^n in 8 bits drops the first n digits, and the next line then
                // reads the leading digit. Digits 2,0,1,1,2 make 176, stored as 186: 186 * 3 >> 8
                // is 2; then 186 * 3 leaves 46 in 8 bits, and 46 * 3 >> 8 is 0.
                const uint8_t q = (uint8_t) (x[i].qs[m] * pow3[n]);
                const int     t = ((uint16_t) q * 3) >> 8;
                *y++ = (float) (t - 1) * d;
            }
        }
        for (int n = 0; n < 5; ++n) {
            for (int m = 0; m < 16; ++m) {
                const uint8_t q = (uint8_t) (x[i].qs[32 + m] * pow3[n]);
                const int     t = ((uint16_t) q * 3) >> 8;
                *y++ = (float) (t - 1) * d;
            }
        }
        // These bytes hold four real digits; the fifth is the padding zero from the encoder and is
        // not read.
        for (int n = 0; n < 4; ++n) {
            for (int j = 0; j < 4; ++j) {
                const uint8_t q = (uint8_t) (x[i].qh[j] * pow3[n]);
                const int     t = ((uint16_t) q * 3) >> 8;
                *y++ = (float) (t - 1) * d;
            }
        }
    }
}

void dequantize_row_tq2_0(const void * vx, float * y, int64_t k) {
    const block_tq2_0 * x = (const block_tq2_0 *) vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; ++i) {
        const float d = fp16_to_fp32(x[i].d);
        for (int h = 0; h < 2; ++h) {
            for (int l = 0; l < 4; ++l) {
                for (int m = 0; m < 32; ++m) {
                    // Codes 0, 1 and 2 become -d, 0 and d.
                    const int t = (x[i].qs[32 * h + m] >> (2 * l)) & 3;
                    y[128 * h + 32 * l + m] = (float) (t - 1) * d;
                }
            }
        }
        y += QK_K;
    }
}

// The last parameter is ignored, as the ternary mapping uses no weights. All rows are encoded as
// one run, so n_per_row must be a multiple of QK_K for blocks to line up with rows.
size_t quantize_tq1_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float *) {
    quantize_row_tq1_0_ref(src, dst, nrows * n_per_row);
    return (size_t) nrows * (size_t) (n_per_row / QK_K) * sizeof(block_tq1_0);
}

size_t quantize_tq2_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float *) {
    quantize_row_tq2_0_ref(src, dst, nrows * n_per_row);
    return (size_t) nrows * (size_t) (n_per_row / QK_K) * sizeof(block_tq2_0);
}
