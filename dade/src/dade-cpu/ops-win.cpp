// Windowed attention over a grid of feature vectors: WIN_PART cuts a [C, W,
// H] grid into square windows (zero padding to whole windows), WIN_UNPART
// puts windows back and drops the padding, GET_REL_POS expands a table of
// relative-position embeddings per (query, key) pair and ADD_REL_POS adds
// height and width terms to attention scores. All four address their
// tensors as densely packed arrays: element (i0, i1, i2, i3) is number
// ((i3*ne2 + i2)*ne1 + i1)*ne0 + i0.

#include "ops-misc.h"

void dade_compute_forward_win_part(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    if (src0->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }
    if (params->ith != 0) {
        return;
    }

    const int32_t npx = dst->op_params[0];
    const int32_t npy = dst->op_params[1];
    const int32_t w   = dst->op_params[2];

    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];

    // The dense addressing reads positions from indices alone: both tensors
    // must be packed, each window must hold the w x w cells of C values the
    // grid position is computed with, and dst must have room for every
    // window written.
    DADE_ASSERT(dade_is_contiguous(src0) && dade_is_contiguous(dst) && dst->type == DADE_TYPE_F32);
    DADE_ASSERT(ne0 == ne00 && ne1 == w && ne2 == w && (int64_t) npx * npy <= dst->ne[3]);

    const float * x = (const float *) src0->data;
    float *       y = (float *) dst->data;

    for (int64_t py = 0; py < npy; ++py) {
        for (int64_t px = 0; px < npx; ++px) {
            const int64_t i3 = py * npx + px;
            for (int64_t i2 = 0; i2 < ne2; ++i2) {
                const int64_t gy = py * w + i2;
                for (int64_t i1 = 0; i1 < ne1; ++i1) {
                    const int64_t gx = px * w + i1;
                    float *       yc = y + ((i3 * ne2 + i2) * ne1 + i1) * ne0;
                    if (gy >= ne02 || gx >= ne01) {
                        memset(yc, 0, (size_t) ne0 * sizeof(float));
                        continue;
                    }
                    memcpy(yc, x + (gy * ne01 + gx) * ne00, (size_t) ne0 * sizeof(float));
                }
            }
        }
    }
}

void dade_compute_forward_win_unpart(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    if (src0->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }
    if (params->ith != 0) {
        return;
    }

    const int64_t w   = dst->op_params[0];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    if (w <= 0 || ne0 <= 0 || ne1 <= 0 || ne2 <= 0) {
        return;
    }
    const int64_t npx = (ne1 + (w - ne1 % w) % w) / w;
    const int64_t npy = (ne2 + (w - ne2 % w) % w) / w;

    // Every window read must exist in src0, with w x w cells of C values.
    DADE_ASSERT(dade_is_contiguous(src0) && dade_is_contiguous(dst) && dst->type == DADE_TYPE_F32);
    DADE_ASSERT(ne00 == ne0 && ne01 == w && ne02 == w && npx * npy <= src0->ne[3]);

    const float * x = (const float *) src0->data;
    float *       y = (float *) dst->data;

    for (int64_t i2 = 0; i2 < ne2; ++i2) {
        const int64_t ip2 = i2 / w, i02 = i2 % w;
        for (int64_t i1 = 0; i1 < ne1; ++i1) {
            const int64_t ip1 = i1 / w, i01 = i1 % w;
            const int64_t i03 = ip2 * npx + ip1;
            memcpy(y + (i2 * ne1 + i1) * ne0, x + ((i03 * ne02 + i02) * ne01 + i01) * ne00,
                   (size_t) ne0 * sizeof(float));
        }
    }
}

void dade_compute_forward_get_rel_pos(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    if (src0->type != DADE_TYPE_F16 && src0->type != DADE_TYPE_BF16) {
        DADE_ABORT("fatal error");
    }
    if (params->ith != 0) {
        return;
    }

    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const int64_t ne00 = src0->ne[0];
    if (ne0 <= 0 || ne1 <= 0 || ne2 <= 0) {
        return;
    }
    // the rows read, (ne1 - 1 - i1) + i2, all lie in the table
    DADE_ASSERT(dade_is_contiguous(src0) && dade_is_contiguous(dst) && dade_element_size(dst) == 2);
    DADE_ASSERT(ne00 == ne0 && ne1 + ne2 - 1 <= src0->ne[1]);

    const uint16_t * x = (const uint16_t *) src0->data;
    uint16_t *       y = (uint16_t *) dst->data;
    for (int64_t i2 = 0; i2 < ne2; ++i2) {
        for (int64_t i1 = 0; i1 < ne1; ++i1) {
            const int64_t pos = (ne1 - 1 - i1) + i2;
            memcpy(y + (i2 * ne1 + i1) * ne0, x + pos * ne00, (size_t) ne0 * sizeof(uint16_t));
        }
    }
}

void dade_compute_forward_add_rel_pos(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * pw   = dst->src[1];
    const struct dade_tensor * ph   = dst->src[2];
    if (src0->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }

    const bool inplace = dst->op_params[0] != 0;

    const int64_t K = pw->ne[0], q1 = pw->ne[1], q2 = pw->ne[2];
    // every score block lies in dst: K*K scores per query, q1*q2 queries,
    // one batch entry per slice
    DADE_ASSERT(dade_is_contiguous(dst) && dade_is_contiguous(pw) && dade_is_contiguous(ph));
    DADE_ASSERT(pw->type == DADE_TYPE_F32 && ph->type == DADE_TYPE_F32 && dade_are_same_shape(pw, ph));
    DADE_ASSERT(dade_are_same_shape(src0, dst) && dst->ne[0] == K * K && dst->ne[1] == q1 * q2 &&
                dst->ne[2] == pw->ne[3]);

    if (!inplace) {
        if (params->ith == 0) {
            memcpy(dst->data, src0->data, dade_nbytes(dst));
        }
        dade_barrier(params->threadpool);
    }

    const int32_t B  = (int32_t) pw->ne[3];
    const int32_t dr = (B + params->nth - 1) / params->nth;
    const int32_t b0 = dr * params->ith;
    const int32_t b1 = b0 + dr < B ? b0 + dr : B;

    float *       y  = (float *) dst->data;
    const float * aw = (const float *) pw->data;
    const float * ah = (const float *) ph->data;

    for (int64_t i13 = b0; i13 < b1; ++i13) {
        for (int64_t i12 = 0; i12 < q2; ++i12) {
            for (int64_t i11 = 0; i11 < q1; ++i11) {
                const int64_t p   = ((i13 * q2 + i12) * q1 + i11) * K;
                float *       blk = y + p * K;
                for (int64_t i10 = 0; i10 < K; ++i10) {
                    const float a = aw[p + i10];
                    const float b = ah[p + i10];
                    for (int64_t j = 0; j < K; ++j) {
                        blk[i10 * K + j] += b;
                        blk[j * K + i10] += a;
                    }
                }
            }
        }
    }
}
