// Non-linear 4-bit i-quants (iq4_nl, iq4_xs), the neighbour search of the
// two-bit grids (plain and cached), and the refusal of the grid i-quant
// types, whose codebooks this build does not carry.
#include "dade-quants.h"
#include "dade-quants-impl.h"

#include <float.h>
#include <math.h>
#include <string.h>

using namespace dade_quants;

// The sixteen values a 4-bit code can stand for, in ascending order, which iq4nl_level relies on
// when it turns a count of midpoints into an index. Zero is not an entry; the closest is 1, at
// index 8.
const int8_t kvalues_iq4nl[16] = { -127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113 };

namespace dade_quants {

// Returns the index of the codebook entry nearest to a; an input exactly on a midpoint goes to the
// higher entry. For a = 0, seven midpoints (7 to 101) lie above it, so the result is 15 - 7 = 8.
// The midpoints have to follow any change to kvalues_iq4nl.
int iq4nl_level(float a) {
    // Midpoints between consecutive codebook entries; branch-free count.
    static const float mid[15] = { -115.5f, -93.5f, -74.0f, -57.0f, -42.0f, -28.5f, -16.0f, -4.5f,
                                   7.0f,    19.0f,  31.5f,  45.5f,  61.0f,  79.0f,  101.0f };
    int below = 0;
    for (int k = 0; k < 15; ++k) {
        below += a < mid[k];
    }
    return 15 - below;
}

// Works in blocks of 32. The first pass fits a scale to each block by weighted least squares; the
// second stores that scale directly (n = 32) or reduces the scales to 6-bit multiples of a shared
// one, and then the levels are packed. L needs n entries, scales n / 32 and weight 32;
// quant_weights may be null.
void quantize_row_iq4_nl_impl(int n, const float * x, dade_half * dh, uint8_t * q4, uint16_t * scales_h,
                              uint8_t * scales_l, float * scales, float * weight, uint8_t * L,
                              const float * quant_weights, int ntry) {
    const int block_size = 32;
    float sum_x2 = 0.0f;
    for (int j = 0; j < n; ++j) {
        sum_x2 += x[j] * x[j];
    }
    // Twice the mean square of the input. It is used only together with quant_weights, where it
    // keeps values near zero from losing all their weight.
    const float sigma2 = (2.0f / (float) n) * sum_x2;

    memset(q4, 0, (size_t) n / 2);
    *dh = fp32_to_fp16(0.0f);

    float max_scale  = 0.0f;
    float amax_scale = 0.0f;
    const int ncand = ntry >= 0 ? 2 * ntry + 1 : 0;
    for (int ib = 0; ib < n / block_size; ++ib) {
        const float * xb = x + ib * block_size;
        uint8_t *     Lb = L + ib * block_size;
        if (quant_weights) {
            const float * qw = quant_weights + ib * block_size;
            for (int j = 0; j < block_size; ++j) {
                weight[j] = qw[j] * sqrtf(sigma2 + xb[j] * xb[j]);
            }
        } else {
            for (int j = 0; j < block_size; ++j) {
                weight[j] = xb[j] * xb[j];
            }
        }
        float amax = 0.0f;
        float max  = 0.0f;
        for (int j = 0; j < block_size; ++j) {
            const float ax = fabsf(xb[j]);
            if (ax > amax) {
                amax = ax;
                max  = xb[j];
            }
        }
        // Codes of a block too small to fit decode to zero: level 8 (+1 * d
        // with d = 0) everywhere.
        for (int j = 0; j < block_size; ++j) {
            Lb[j] = 8;
        }
        if (amax < 1e-15f) {
            scales[ib] = 0.0f;
            continue;
        }
        // max keeps its sign, so d0 may be negative. With ntry > 0 this first candidate maps the
        // largest value to +127, beyond the top entry 113, while the further candidates map it
        // near -127.
        const float d0 = ntry > 0 ? max / 127.0f : max / -127.0f;
        const float c0 = 1.0f / d0;

        // All candidates are scored in one pass over the block.
        float cand[16];
        // Sixteen slots hold the first candidate plus 2 * 7 + 1 others, so ntry must not exceed 7.
        float sumqx[16];
        float sumq2[16];
        cand[0] = c0;
        for (int t = 0; t < ncand; ++t) {
            // With ntry = 7 these inverse scales run from -134 / max to -120 / max, which puts the
            // largest value at the codebook's bottom entry.
            cand[1 + t] = (float) (t - ntry - 127) / max;
        }
        const int nc = 1 + ncand;
        for (int c = 0; c < nc; ++c) {
            sumqx[c] = 0.0f;
            sumq2[c] = 0.0f;
        }
        for (int j = 0; j < block_size; ++j) {
            const float w = weight[j];
            for (int c = 0; c < nc; ++c) {
                const int   l = iq4nl_level(cand[c] * xb[j]);
                const float q = (float) kvalues_iq4nl[l];
                // For fixed levels the best scale is sumqx / sumq2, and it lowers the weighted
                // squared error by sumqx^2 / sumq2, so these two sums are enough to rank the
                // candidates.
                sumqx[c] += (w * q) * xb[j];
                sumq2[c] += (w * q) * q;
                if (c == 0) {
                    // Only the first candidate's levels are kept. If another candidate wins they
                    // no longer match the scale, which is why levels are computed again further
                    // down.
                    Lb[j] = (uint8_t) l;
                }
            }
        }
        float d = sumq2[0] > 0.0f ? sumqx[0] / sumq2[0] : 0.0f;
        if (ntry >= 0) {
            float best = sumqx[0] * d;
            for (int c = 1; c < nc; ++c) {
                // Compares sumqx^2 / sumq2 with best by cross-multiplying; sumq2 has to be
                // positive for the inequality to keep its direction.
                if (sumq2[c] > 0.0f && sumqx[c] * sumqx[c] > best * sumq2[c]) {
                    d    = sumqx[c] / sumq2[c];
                    best = sumqx[c] * d;
                }
            }
        }
        scales[ib] = d;
        if (fabsf(d) > amax_scale) {
            amax_scale = fabsf(d);
            max_scale  = d;
        }
    }

    if (n > block_size) {
        // Dividing by -32 sends the scale of largest magnitude to -32, the longer end of the range
        // -32..31. With max_scale = 0.64, dd is -0.02: a scale of 0.32 becomes -16, and -0.64
        // would give 32 and is clamped to 31.
        const float dd = max_scale * (-1.0f / 32.0f);
        *scales_h = 0;
        *dh = fp32_to_fp16(dd);
        const float id = dd != 0.0f ? 1.0f / dd : 0.0f;
        for (int ib = 0; ib < n / block_size; ++ib) {
            int l = clamp_int(nearest_even_int(scales[ib] * id), -32, 31);
            const float dl  = (float) l * dd;
            // A multiple of zero gives idl = 0 and so level 8 throughout; the sub-block decodes to
            // zeros because its scale is zero.
            const float idl = dl != 0.0f ? 1.0f / dl : 0.0f;
            uint8_t *     Lb = L + ib * block_size;
            const float * xb = x + ib * block_size;
            for (int j = 0; j < block_size; ++j) {
                Lb[j] = (uint8_t) iq4nl_level(idl * xb[j]);
            }
            // Shifted to 0..63 so that the code is unsigned. For l = 5 the code is 37, split into
            // low bits 5 and high bits 2. The sixteen bits of scales_h limit a super-block to
            // eight sub-blocks.
            l += 32;
            const uint8_t l_l = (uint8_t) (l & 0xF);
            const uint8_t l_h = (uint8_t) (l >> 4);
            if (ib % 2 == 0) {
                // The even sub-block assigns the byte and the odd one then adds its nibble, so
                // sub-blocks must be visited in ascending order.
                scales_l[ib / 2] = l_l;
            } else {
                scales_l[ib / 2] |= (uint8_t) (l_l << 4);
            }
            *scales_h |= (uint16_t) (l_h << (2 * ib));
        }
    } else {
        *dh = fp32_to_fp16(scales[0]);
        // After a search the levels are taken again with the winning scale. With a negative ntry
        // there was one candidate, and the stored levels already belong to it.
        if (ntry > 0) {
            const float id = scales[0] != 0.0f ? 1.0f / scales[0] : 0.0f;
            for (int j = 0; j < block_size; ++j) {
                L[j] = (uint8_t) iq4nl_level(id * x[j]);
            }
        }
    }

    for (int i = 0; i < n / block_size; ++i) {
        for (int j = 0; j < 16; ++j) {
            q4[16 * i + j] = (uint8_t) (L[32 * i + j] | (L[32 * i + 16 + j] << 4));
        }
    }
}

} // namespace dade_quants

// Encodes each block of 32 on its own with 16 candidate scales. quant_weights covers one row and
// is reused for every row, so it does not advance with src. Returns the number of bytes written.
size_t quantize_iq4_nl(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights) {
    DADE_ASSERT(n_per_row%QK4_NL == 0);
    const int64_t nblock = n_per_row / QK4_NL;
    block_iq4_nl * iq4   = (block_iq4_nl *) dst;
    uint8_t  L[QK4_NL];
    float    weight[QK4_NL];
    float    scales[1];
    // Placeholders: with n = 32 the encoder does not touch the 6-bit scale fields.
    uint16_t unused_h;
    uint8_t  unused_l;
    for (int64_t row = 0; row < nrows; ++row) {
        for (int64_t ib = 0; ib < nblock; ++ib) {
            const float * qw = quant_weights ? quant_weights + QK4_NL * ib : nullptr;
            quantize_row_iq4_nl_impl(QK4_NL, src + QK4_NL * ib, &iq4[ib].d, iq4[ib].qs, &unused_h, &unused_l,
                                     scales, weight, L, qw, 7);
        }
        src += n_per_row;
        iq4 += nblock;
    }
    return (size_t) nrows * (size_t) nblock * sizeof(block_iq4_nl);
}

// Passes ntry = -1, so the levels come from the single inverse scale -127 / max and only the scale
// is then refitted; no search takes place.
void quantize_row_iq4_nl_ref(const float * x, void * vy, int64_t k) {
    DADE_ASSERT(k%QK4_NL == 0);
    const int64_t  nblock = k / QK4_NL;
    block_iq4_nl * iq4    = (block_iq4_nl *) vy;
    uint8_t  L[QK4_NL];
    float    weight[QK4_NL];
    float    scales[1];
    uint16_t unused_h;
    uint8_t  unused_l;
    for (int64_t ib = 0; ib < nblock; ++ib) {
        quantize_row_iq4_nl_impl(QK4_NL, x + QK4_NL * ib, &iq4[ib].d, iq4[ib].qs, &unused_h, &unused_l, scales,
                                 weight, L, nullptr, -1);
    }
}

size_t quantize_iq4_xs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights) {
    DADE_ASSERT(n_per_row%QK_K == 0);
    const int64_t  nblock = n_per_row / QK_K;
    block_iq4_xs * iq4    = (block_iq4_xs *) dst;
    uint8_t L[QK_K];
    // Scratch for one 32-value sub-block, refilled for each, whereas L and scales span the whole
    // super-block.
    float   weight[32];
    float   scales[QK_K / 32];
    for (int64_t row = 0; row < nrows; ++row) {
        for (int64_t ibl = 0; ibl < nblock; ++ibl) {
            const float * qw = quant_weights ? quant_weights + QK_K * ibl : nullptr;
            quantize_row_iq4_nl_impl(QK_K, src + QK_K * ibl, &iq4[ibl].d, iq4[ibl].qs, &iq4[ibl].scales_h,
                                     iq4[ibl].scales_l, scales, weight, L, qw, 7);
        }
        src += n_per_row;
        iq4 += nblock;
    }
    return (size_t) nrows * (size_t) nblock * sizeof(block_iq4_xs);
}

// Unlike the iq4_nl reference routine, this runs the full scale search, with the squared values as
// weights. The input is treated as one row, so k must be a multiple of QK_K.
void quantize_row_iq4_xs_ref(const float * x, void * vy, int64_t k) {
    quantize_iq4_xs(x, vy, 1, k, nullptr);
}

void dequantize_row_iq4_nl(const void * vx, float * y, int64_t k) {
    const block_iq4_nl * x = (const block_iq4_nl *) vx;
    const int64_t nb = k / QK4_NL;
    for (int64_t i = 0; i < nb; ++i) {
        const float d = fp16_to_fp32(x[i].d);
        for (int j = 0; j < QK4_NL / 2; ++j) {
            y[j]              = d * (float) kvalues_iq4nl[x[i].qs[j] & 0xF];
            y[j + QK4_NL / 2] = d * (float) kvalues_iq4nl[x[i].qs[j] >> 4];
        }
        y += QK4_NL;
    }
}

void dequantize_row_iq4_xs(const void * vx, float * y, int64_t k) {
    const block_iq4_xs * x = (const block_iq4_xs *) vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; ++i) {
        const float d = fp16_to_fp32(x[i].d);
        for (int b = 0; b < QK_K / 32; ++b) {
            // Joins the nibble from scales_l with the two bits from scales_h. For b = 3 these are
            // the high nibble of scales_l[1] and bits 6 and 7 of scales_h. The next line removes
            // the offset of 32.
            const int ls = ((x[i].scales_l[b / 2] >> (4 * (b % 2))) & 0xF) | (((x[i].scales_h >> (2 * b)) & 3) << 4);
            const float     dl = d * (float) (ls - 32);
            const uint8_t * qs = x[i].qs + 16 * b;
            for (int j = 0; j < 16; ++j) {
                y[j]      = dl * (float) kvalues_iq4nl[qs[j] & 0xF];
                y[j + 16] = dl * (float) kvalues_iq4nl[qs[j] >> 4];
            }
            y += 32;
        }
    }
}

// ---------------------------------------------------------------------------
// Grid i-quant types
// ---------------------------------------------------------------------------

bool dade_quants_type_is_grid_iquant(enum dade_type type) {
    // This list has to agree with grid_type_name and with the refusing routines at the end.
    switch (type) {
        case DADE_TYPE_IQ2_XXS:
        case DADE_TYPE_IQ2_XS:
        case DADE_TYPE_IQ2_S:
        case DADE_TYPE_IQ3_XXS:
        case DADE_TYPE_IQ3_S:
        case DADE_TYPE_IQ1_S:
        case DADE_TYPE_IQ1_M:
            return true;
        default:
            return false;
    }
}

namespace dade_quants {

namespace {

// Byte i of a grid point.
inline int grid_byte(uint64_t point, int i) {
    return (int) (uint8_t) (point >> (8 * i));
}

// The levels of grid point `index` into L.
inline void grid_levels(const uint64_t * grid, int index, int8_t * L) {
    for (int i = 0; i < 8; ++i) {
        // Undoes the mapping 2 * l + 1: bytes 1, 3, 5 and 7 become levels 0, 1, 2 and 3.
        L[i] = (int8_t) ((grid_byte(grid[index], i) - 1) / 2);
    }
}

} // namespace

// Exhaustive search: neighbours[0] is the number of candidates and the entries after it are
// indices into grid. The point with the least weighted squared error to xval wins; its levels go
// to L and its index is returned.
int iq2_find_best_neighbour(const uint16_t * neighbours, const uint64_t * grid, const float * xval,
                            const float * weight, float scale, int8_t * L) {
    const int num_neighbors = neighbours[0];
    DADE_ASSERT(num_neighbors > 0);
    float best_d2    = FLT_MAX;
    int   grid_index = -1;
    for (int j = 1; j <= num_neighbors; ++j) {
        const uint64_t point = grid[neighbours[j]];
        float          d2    = 0.0f;
        for (int i = 0; i < 8; ++i) {
            const float q    = (float) grid_byte(point, i);
            const float diff = q * scale - xval[i];
            d2 += (weight[i] * diff) * diff;
        }
        // The strict test lets the earliest of equal candidates win. A NaN error is not accepted,
        // so grid_index stays -1 if every error is NaN, which the assertion below checks.
        if (d2 < best_d2) {
            best_d2    = d2;
            grid_index = neighbours[j];
        }
    }
    DADE_ASSERT(grid_index >= 0);
    grid_levels(grid, grid_index, L);
    return grid_index;
}

// Prepares the cache for one set of eight values and weights, and must run again whenever either
// changes. The sums of magnitudes feed the rounding bound. The tables split w * (q * s - x)^2 into
// parts free of the scale s: square is w * q^2 and cross is 2 * w * x * q.
void iq2_neighbour_cache_reset(iq2_neighbour_cache * cache, const float * xval, const float * waux) {
    // Marks the cache as holding no neighbour list, so u must not take this value.
    cache->cached_u = 0xFFFFFFFFu;
    cache->last_pos = 0;
    cache->sum_w = cache->sum_wx = cache->sum_wx2 = 0.0;
    cache->sum_w1 = cache->sum_w1x = cache->sum_w1x2 = 0.0;
    for (int i = 0; i < 8; ++i) {
        const double w  = (double) waux[i];
        const double x  = (double) xval[i];
        const double aw = fabs(w), ax = fabs(x);
        cache->sum_w += aw;
        cache->sum_wx += aw * ax;
        cache->sum_wx2 += (aw * ax) * ax;
        cache->sum_w1 += aw + 1.0;
        cache->sum_w1x += (aw + 1.0) * ax;
        cache->sum_w1x2 += ((aw + 1.0) * ax) * ax;
        for (int q = 0; q < 8; ++q) {
            cache->cross[i][q]  = (x * (2.0 * w)) * (double) q;
            cache->square[i][q] = (w * (double) q) * (double) q;
        }
    }
}

// Gives the same answer as the plain search but reuses per-candidate sums while only the scale
// changes. u identifies the neighbour list: the same u must come with the same neighbours and grid
// until the next reset. Whenever rounding could change the outcome, the plain search decides.
int iq2_find_best_neighbour_cached(iq2_neighbour_cache * cache, uint32_t u, const uint16_t * neighbours,
                                   const uint64_t * grid, const float * xval, const float * weight, float scale,
                                   int8_t * L) {
    const int n = neighbours[0];
    // The negated test also sends a NaN scale to the plain search.
    if (!(scale > 0.0f) || n == 0 || n > 512) {
        return iq2_find_best_neighbour(neighbours, grid, xval, weight, scale, L);
    }

    // The bound of the plain search's rounding, in the units of the scores:
    // U1 bounds the sum of the magnitudes of its terms (levels up to 7), U0
    // covers the absolute rounding near the bottom of the range.
    const double t  = (double) scale;
    const double a  = 7.0 * t;
    const double b  = 1.0 + a;
    const double U1 = cache->sum_wx2 + (cache->sum_w * (a * a) + cache->sum_wx * (a + a));
    const double U0 = cache->sum_w1x2 + (cache->sum_w1 * (b * b) + cache->sum_w1x * (b + b));
    // Written as a negation so that NaN bounds fall back too. The limit keeps the plain search's
    // single-precision errors well away from overflow.
    if (!(U1 < 0x1p100 && U0 < 0x1p100)) {
        return iq2_find_best_neighbour(neighbours, grid, xval, weight, scale, L);
    }
    // Divided by the scale because the scores are errors divided by the scale.
    const double tol = (U1 * 0x1p-18 + U0 * 0x1p-100) / t;
    if (!(tol > 0.0)) {
        return iq2_find_best_neighbour(neighbours, grid, xval, weight, scale, L);
    }

    // A new neighbour list: add up both tables for each candidate once. Later calls with the same
    // u need only one multiplication and one subtraction per score.
    if (cache->cached_u != u) {
        for (int c = 0; c < n; ++c) {
            const uint64_t point = grid[neighbours[1 + c]];
            double         sc = 0.0, sq = 0.0;
            for (int i = 0; i < 8; ++i) {
                // (levels above 7 cannot come from a two-bit grid; the mask
                // keeps a malformed one inside the tables)
                const int q = grid_byte(point, i) & 7;
                sc += cache->cross[i][q];
                sq += cache->square[i][q];
            }
            cache->sum_cross[c]  = sc;
            cache->sum_square[c] = sq;
        }
        cache->cached_u = u;
        cache->last_pos = 0;
    }

    // e_c = (error_c - sum w x^2) / scale orders the candidates as the plain
    // search's error does
    const auto score = [&](int c) { return cache->sum_square[c] * t - cache->sum_cross[c]; };
    // whether c alone scores within tol of its own score
    const auto alone_within = [&](int c) {
        const double limit = score(c) + tol;
        int          near  = 0;
        // c counts itself, so a total of one means that no rival is close or better. Counting
        // stops at two, which already settles the answer.
        for (int k = 0; k < n && near < 2; ++k) {
            near += score(k) <= limit;
        }
        return near == 1;
    };

    // The previous winner is tried first. If it stands alone it is also the minimum, since a lower
    // score would have been counted, and the full pass is skipped.
    int winner = cache->last_pos < n ? cache->last_pos : 0;
    if (!alone_within(winner)) {
        int    best = winner;
        double e    = score(best);
        for (int c = 0; c < n; ++c) {
            const double ec = score(c);
            if (ec < e) {
                e    = ec;
                best = c;
            }
        }
        // Two candidates are too close to separate here, so the plain search picks, with its own
        // rounding and tie order. last_pos is left as it was.
        if (!alone_within(best)) {
            return iq2_find_best_neighbour(neighbours, grid, xval, weight, scale, L);
        }
        cache->last_pos = best;
        winner          = best;
    }
    const int grid_index = neighbours[1 + winner];
    grid_levels(grid, grid_index, L);
    return grid_index;
}

} // namespace dade_quants

namespace {

const char * grid_type_name(enum dade_type type) {
    switch (type) {
        case DADE_TYPE_IQ2_XXS: return "iq2_xxs";
        case DADE_TYPE_IQ2_XS:  return "iq2_xs";
        case DADE_TYPE_IQ2_S:   return "iq2_s";
        case DADE_TYPE_IQ3_XXS: return "iq3_xxs";
        case DADE_TYPE_IQ3_S:   return "iq3_s";
        case DADE_TYPE_IQ1_S:   return "iq1_s";
        case DADE_TYPE_IQ1_M:   return "iq1_m";
        default:                return "?";
    }
}

} // namespace

// The size_t routines generated below have no return statement after this call, so it has to end
// the program and not return.
void dade_quants_grid_unsupported(const char * what, enum dade_type type) {
    dade_abort(__FILE__, __LINE__,
               "%s: type %s is not supported: this build has no codebook for the grid i-quant types", what,
               grid_type_name(type));
}

// Defines the decoder and the quantiser of one grid type. For iq2_s these are dequantize_row_iq2_s
// and quantize_iq2_s, and the stringised name appears in the message.
#define DADE_GRID_UNSUPPORTED_ROUTINES(name, TYPE)                                                               \
    void dequantize_row_##name(const void *, float *, int64_t) {                                                 \
        dade_quants_grid_unsupported("dequantize_row_" #name, TYPE);                                             \
    }                                                                                                             \
    size_t quantize_##name(const float *, void *, int64_t, int64_t, const float *) {                             \
        dade_quants_grid_unsupported("quantize_" #name, TYPE);                                                   \
    }

DADE_GRID_UNSUPPORTED_ROUTINES(iq2_xxs, DADE_TYPE_IQ2_XXS)
DADE_GRID_UNSUPPORTED_ROUTINES(iq2_xs, DADE_TYPE_IQ2_XS)
DADE_GRID_UNSUPPORTED_ROUTINES(iq2_s, DADE_TYPE_IQ2_S)
DADE_GRID_UNSUPPORTED_ROUTINES(iq3_xxs, DADE_TYPE_IQ3_XXS)
DADE_GRID_UNSUPPORTED_ROUTINES(iq3_s, DADE_TYPE_IQ3_S)
DADE_GRID_UNSUPPORTED_ROUTINES(iq1_s, DADE_TYPE_IQ1_S)
DADE_GRID_UNSUPPORTED_ROUTINES(iq1_m, DADE_TYPE_IQ1_M)

#undef DADE_GRID_UNSUPPORTED_ROUTINES

void quantize_row_iq3_xxs_ref(const float *, void *, int64_t) {
    // The macro does not cover the reference row routines, so the three that exist are written
    // out.
    dade_quants_grid_unsupported("quantize_row_iq3_xxs_ref", DADE_TYPE_IQ3_XXS);
}

void quantize_row_iq3_s_ref(const float *, void *, int64_t) {
    dade_quants_grid_unsupported("quantize_row_iq3_s_ref", DADE_TYPE_IQ3_S);
}

void quantize_row_iq2_s_ref(const float *, void *, int64_t) {
    dade_quants_grid_unsupported("quantize_row_iq2_s_ref", DADE_TYPE_IQ2_S);
}
