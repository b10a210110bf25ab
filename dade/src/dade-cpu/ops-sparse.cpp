// Sparse-attention selection. LIGHTNING_INDEXER scores every key position
// for every query token: sum over index heads of weight * ReLU(q . k), plus
// an additive f16 mask. TOP_K_MASK turns a list of selected positions (or
// blocks of positions) into an attention mask that keeps the mask's values
// there and holds minus infinity everywhere else.

#include "ops-misc.h"
#include "quants.h"
#include "vec.h"

#include <algorithm>

namespace {

inline int32_t at_i32(const struct dade_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    int32_t v;
    memcpy(&v, dade_ops_at(t, i0, i1, i2, i3), sizeof(v));
    return v;
}

} // namespace

void dade_compute_forward_lightning_indexer(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * q       = dst->src[0];
    const struct dade_tensor * k       = dst->src[1];
    const struct dade_tensor * weights = dst->src[2];
    const struct dade_tensor * mask    = dst->src[3];

    DADE_ASSERT(dst->type == DADE_TYPE_F32 && q->type == DADE_TYPE_F32 && weights->type == DADE_TYPE_F32);
    DADE_ASSERT(mask->type == DADE_TYPE_F16);
    DADE_ASSERT(dst->nb[0] == sizeof(float) && q->nb[0] == sizeof(float) && weights->nb[0] == sizeof(float));
    DADE_ASSERT(k->nb[0] == dade_type_size(k->type));
    DADE_ASSERT(mask->nb[0] == sizeof(dade_fp16_t));

    const dade_to_float_t to_float = k->type == DADE_TYPE_F32 ? NULL : dade_ops_to_float(k->type);
    DADE_ASSERT((k->type == DADE_TYPE_F32 || to_float != NULL) && "lightning indexer: unsupported K-type");

    const int64_t D = q->ne[0], H = q->ne[1], T = q->ne[2], S = q->ne[3];
    const int64_t N = k->ne[2], S_m = mask->ne[3];

    // the extents every read below relies on
    DADE_ASSERT(k->ne[0] == D && k->ne[3] == S && weights->ne[0] == H && weights->ne[1] == T &&
                weights->ne[3] == S && mask->ne[0] == N && mask->ne[1] == T && S_m > 0 && S % S_m == 0);
    DADE_ASSERT(dst->ne[0] == N && dst->ne[1] == T && dst->ne[3] == S);

    if (S <= 0 || T <= 0) {
        return;
    }

#if DADE_OPS_HAVE_AVX2
    // eight positions at a time over f32 or f16 keys, sixteen on AVX-512
    // (the same bits)
    const bool tiled = dade_ops_use_avx2() && D % 8 == 0 && (k->type == DADE_TYPE_F32 || k->type == DADE_TYPE_F16);
    const bool wide  = tiled && dade_cpu_x86_avx512() && !dade_cpu_quants_limited_to_avx2();
#else
    const bool tiled = false, wide = false;
#endif
    const int32_t n     = (int32_t) N;
    const int32_t nth   = params->nth, ith = params->ith;
    // tiled, each thread's slice starts at a multiple of the block, so that
    // a position is scored by the same form whatever the thread count
    const int32_t block = wide ? 16 : tiled ? 8 : 1;
    const int32_t dr    = ((n + nth - 1) / nth + block - 1) / block * block;
    const int32_t p0  = dr * ith;
    const int32_t p1  = p0 + dr < n ? p0 + dr : n;
    if (p0 >= p1) {
        return;
    }

    float * scratch = NULL;
    if (to_float != NULL || wide) {
        // the plan reserves eight keys of D floats per thread (one for the
        // portable form; the sixteen-position form lays out f32 keys there
        // too) and a cache line between
        const int64_t slice = 8 * D + DADE_OPS_SLICE_PAD;
        DADE_ASSERT(params->wdata != NULL && params->wsize >= (size_t) nth * (size_t) slice * sizeof(float));
        scratch = (float *) params->wdata + (int64_t) ith * slice;
    }

    for (int64_t s = 0; s < S; ++s) {
        for (int64_t t = 0; t < T; ++t) {
            int32_t p = p0;
#if DADE_OPS_HAVE_AVX2
            if (tiled) {
                const char *  qt = (const char *) dade_ops_at(q, 0, 0, t, s);
                const float * wt = (const float *) dade_ops_at(weights, 0, t, 0, s);
                const bool    hf = k->type == DADE_TYPE_F16;
                const size_t  key_bytes = (size_t) D * dade_type_size(k->type);
                // sixteen at a time, then eight: a slice's last block of
                // eight lies where it lies at any thread count
                for (int32_t step = wide ? 16 : 8; step >= 8; step -= 8) {
                    for (; p + step <= p1; p += step) {
                        const void * keys[16];
                        for (int j = 0; j < step; ++j) {
                            keys[j] = dade_ops_at(k, 0, 0, p + j, s);
                        }
                        // the next block's keys are requested while this
                        // one is scored: read from memory when needed, they
                        // held up a quarter of the time
                        for (int32_t j = p + step; j < p + 2 * step && j < p1; ++j) {
                            const char * row = (const char *) dade_ops_at(k, 0, 0, j, s);
                            for (size_t o = 0; o < key_bytes; o += 64) {
                                __builtin_prefetch(row + o, 0, 3);
                            }
                        }
                        float out[16];
                        if (step == 16) {
                            dade::cpu::ops_misc_avx512::lightning16(D, H, qt, q->nb[1], wt, keys, hf, scratch, out);
                        } else {
                            dade::cpu::ops_misc_avx2::lightning8(D, H, qt, q->nb[1], wt, keys, hf, scratch, out);
                        }
                        for (int j = 0; j < step; ++j) {
                            dade_fp16_t m;
                            memcpy(&m, dade_ops_at(mask, p + j, t, 0, s % S_m), sizeof(m));
                            *(float *) dade_ops_at(dst, p + j, t, 0, s) = out[j] + dade_cpu_f16_to_f32(m);
                        }
                    }
                }
            }
#endif
            for (; p < p1; ++p) {
                const float * key;
                if (to_float != NULL) {
                    to_float(dade_ops_at(k, 0, 0, p, s), scratch, D);
                    key = scratch;
                } else {
                    key = (const float *) dade_ops_at(k, 0, 0, p, s);
                }
                float acc = 0.0f;
                for (int64_t h = 0; h < H; ++h) {
                    float d = 0.0f;
                    dade_vec_dot_f32((int) D, &d, 0, dade_ops_at(q, 0, h, t, s), 0, key, 0, 1);
                    const float r = d > 0.0f ? d : 0.0f; // a NaN product gives 0
                    acc           = fmaf(r, *(const float *) dade_ops_at(weights, h, t, 0, s), acc);
                }
                dade_fp16_t m;
                memcpy(&m, dade_ops_at(mask, p, t, 0, s % S_m), sizeof(m));
                *(float *) dade_ops_at(dst, p, t, 0, s) = acc + dade_cpu_f16_to_f32(m);
            }
        }
    }
}

#if DADE_HAS_OP_TOP_K_MASK
void dade_compute_forward_top_k_mask(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * mask   = dst->src[0];
    const struct dade_tensor * top_k  = dst->src[1];
    const struct dade_tensor * score  = dst->src[2];
    const struct dade_tensor * blocks = dst->src[3];
    const struct dade_tensor * extra  = dst->src[4];

    DADE_ASSERT(mask->type == DADE_TYPE_F16 || mask->type == DADE_TYPE_F32);
    DADE_ASSERT(dst->type == mask->type);
    const size_t esize = dade_type_size(mask->type);
    DADE_ASSERT(dst->nb[0] == esize && mask->nb[0] == esize);

    const int64_t n  = dst->ne[0];
    const int64_t m1 = mask->ne[1], m2 = mask->ne[2], m3 = mask->ne[3];
    // the extents every read below relies on
    DADE_ASSERT(top_k->type == DADE_TYPE_I32 && mask->ne[0] == n && m1 > 0 && m2 > 0 && m3 > 0);
    DADE_ASSERT(top_k->ne[1] == dst->ne[1] && top_k->ne[2] == dst->ne[2] && top_k->ne[3] == dst->ne[3]);
    if (score != NULL) {
        DADE_ASSERT(score->type == DADE_TYPE_F32 && score->ne[1] == dst->ne[1] && score->ne[2] == dst->ne[2] &&
                    score->ne[3] == dst->ne[3]);
    }
    if (blocks != NULL) {
        DADE_ASSERT(blocks->type == DADE_TYPE_I32 && (score == NULL || blocks->ne[1] == score->ne[0]));
    }
    if (extra != NULL) {
        DADE_ASSERT(extra->type == DADE_TYPE_I32 && extra->ne[1] == dst->ne[1] && extra->ne[2] == dst->ne[2] &&
                    extra->ne[3] == dst->ne[3]);
    }

    const int64_t C = blocks != NULL ? blocks->ne[1] : score != NULL ? score->ne[0] : n;

    // Rows to threads; with fewer rows than threads (a decoded token has
    // one) every thread takes all rows but only its share of the columns,
    // cut at cache lines, and opens only the positions inside it.
    const int64_t nr    = dade_nrows(dst);
    const int     nth   = params->nth, ith = params->ith;
    const bool    cols  = nr < nth;
    const int64_t line  = 64 / (int64_t) esize;
    const int64_t share = cols ? ((n + nth - 1) / nth + line - 1) / line * line : n;
    const int64_t x0    = cols ? std::min<int64_t>(n, share * ith) : 0;
    const int64_t x1    = cols ? std::min<int64_t>(n, x0 + share) : n;
    if (x0 >= x1) {
        return;
    }
    for (int64_t ir = cols ? 0 : ith; ir < nr; ir += cols ? 1 : nth) {
        int64_t i1, i2, i3;
        dade_ops_row_index(ir, dst->ne[1], dst->ne[2], &i1, &i2, &i3);
        char *       y = (char *) dade_ops_at(dst, 0, i1, i2, i3);
        const char * m = dade_ops_at(mask, 0, i1 % m1, i2 % m2, i3 % m3);

        if (mask->type == DADE_TYPE_F16) {
            std::fill((dade_fp16_t *) y + x0, (dade_fp16_t *) y + x1, (dade_fp16_t) 0xfc00);
        } else {
            std::fill((float *) y + x0, (float *) y + x1, -INFINITY);
        }

        // one element of the mask's type: the mask's and dst's rows are
        // packed (the constructor and the checks above)
        auto open = [&](int64_t x) {
            if (x >= x0 && x < x1) {
                if (esize == sizeof(dade_fp16_t)) {
                    ((dade_fp16_t *) y)[x] = ((const dade_fp16_t *) m)[x];
                } else {
                    ((float *) y)[x] = ((const float *) m)[x];
                }
            }
        };

        for (int64_t i = 0; i < top_k->ne[0]; ++i) {
            const int32_t c = at_i32(top_k, i, i1, i2, i3);
            if (c < 0 || c >= C) {
                continue;
            }
            if (score != NULL) {
                const float sv = *(const float *) dade_ops_at(score, c, i1, i2, i3);
                if (isnan(sv) || sv == -INFINITY) {
                    continue;
                }
            }
            if (blocks != NULL) {
                // a block's positions mostly lie in runs of consecutive
                // columns (a cache filled in order): each run is one copy
                const char *  bc = (const char *) blocks->data + c * blocks->nb[1];
                const int64_t nj = blocks->ne[0];
                auto          at = [&](int64_t j) {
                    int32_t x;
                    memcpy(&x, bc + j * blocks->nb[0], sizeof(x));
                    return x;
                };
                for (int64_t j = 0; j < nj;) {
                    const int32_t x = at(j);
                    int64_t       r = 1;
                    while (j + r < nj && at(j + r) == x + r) {
                        ++r;
                    }
                    j += r;
                    // the run's columns inside [x0, x1) and [0, n)
                    const int64_t a = std::max<int64_t>({ (int64_t) x, x0, 0 });
                    const int64_t b = std::min<int64_t>({ (int64_t) x + r, x1, n });
                    if (a < b) {
                        memcpy(y + a * esize, m + a * esize, (size_t) (b - a) * esize);
                    }
                }
            } else if (c < n) {
                open(c);
            }
        }
        if (extra != NULL) {
            for (int64_t i = 0; i < extra->ne[0]; ++i) {
                const int32_t x = at_i32(extra, i, i1, i2, i3);
                if (x >= 0 && x < n) {
                    open(x);
                }
            }
        }
    }
}
#endif
