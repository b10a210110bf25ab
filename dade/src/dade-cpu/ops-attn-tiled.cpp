// Tiled path of fused attention: up to 64 query rows of one head and one
// sequence against blocks of 64 cache positions, as dense block products
// with a per-row online soft-max.
//
// A block's products take only the rows of the tile that see one of its
// positions. Under a causal mask every row of a tile sees the first block
// of its diagonal, so all take part; under a block selection (each row
// keeps a few blocks of its own) most rows of a tile see none of a block's
// positions, and the block's products shrink to the rows that keep it,
// gathered into a smaller tile. Each element of a product is one chain of
// fused multiply-adds whatever the other rows, so a row's result does not
// depend on which rows were gathered beside it.
//
// Positions that no row of the tile may see (masked to -INFINITY for every
// row, or a negative entry of the row list) are never loaded: their key
// columns and value rows are zero and their scores -INFINITY. Masked scores
// are set to -INFINITY rather than summed with the mask. So an unused cache
// slot holding NaN or infinities changes nothing, and a negative row-list
// entry is skipped as the row kernel skips it.

#include "ops-attn.h"
#include "vec.h"

namespace dade::cpu::attn {

void flash_attn_tiled(const struct dade_compute_params * params, struct dade_tensor * dst, int64_t ir0,
                      int64_t ir1) {
    const struct dade_tensor * q       = dst->src[0];
    const struct dade_tensor * k       = dst->src[1];
    const struct dade_tensor * v       = dst->src[2];
    const struct dade_tensor * mask    = dst->src[3];
    const struct dade_tensor * sinks   = dst->src[4];
    const struct dade_tensor * kv_rows = dst->src[5];

    check_shapes(dst);
    DADE_ASSERT(k->type == v->type);

    const auto [DK, DV, N, neq2, rk2, rk3, rv2, rv3] = dims_of(dst);
    const fattn_scores sc(dst);

    const int64_t n_kv  = kv_rows ? kv_rows->ne[0] : k->ne[1];
    const bool    f16kv = k->type == DADE_TYPE_F16;

    constexpr int BQ = TILE_Q;
    constexpr int BK = TILE_KV;

    float * base  = (float *) params->wdata + (int64_t) params->ith * tiled_scratch_floats(DK, DV);
    float * Qt    = base;              // BQ rows of DK
    float * St    = Qt + BQ * DK;      // BQ x BK scores, then probabilities
    float * Mt    = St + BQ * BK;      // BQ x BK slope-weighted mask values
    float * Ot    = Mt + BQ * BK;      // BQ rows of DV: output accumulator
    float * Vt    = Ot + BQ * DV;      // BK rows of DV
    float * KT    = Vt + BK * DV;      // DK rows of BK: keys, transposed
    float * Qg    = KT + DK * BK;      // the rows of a block that see it, gathered: BQ rows of DK
    float * Og    = Qg + BQ * DK;      // and their accumulators: BQ rows of DV

    float M[BQ];
    float S[BQ];
    bool  flagged[BQ]; // by row of the block's products
    int64_t cache_row[BK];
    int      taken[BQ];    // the rows that see one of them, in order

    int64_t ir = ir0;
    while (ir < ir1) {
        const int64_t iq3 = ir / (neq2 * N);
        const int64_t iq2 = (ir - iq3 * neq2 * N) / N;
        const int64_t iq1 = (ir - iq3 * neq2 * N) % N;

        const int64_t tile_rows = (ir1 - ir) < (N - iq1) ? (ir1 - ir) : (N - iq1);
        DADE_ASSERT(tile_rows > 0);
        const int Qrows = (int) (tile_rows < BQ ? tile_rows : BQ);

        const float     slope = sc.ab.slope((uint32_t) iq2);
        const int32_t * rows  = kv_rows ? (const int32_t *) ((const char *) kv_rows->data + iq3 * kv_rows->nb[1]) : NULL;

        const int64_t ik2 = iq2 / rk2, ik3 = iq3 / rk3;
        const int64_t iv2 = iq2 / rv2, iv3 = iq3 / rv3;
        const char *  kbase = (const char *) k->data + ik2 * k->nb[2] + ik3 * k->nb[3];
        const char *  vbase = (const char *) v->data + iv2 * v->nb[2] + iv3 * v->nb[3];

        for (int r = 0; r < BQ; ++r) {
            M[r] = -INFINITY;
            S[r] = 0.0f;
        }
        memset(Ot, 0, sizeof(float) * BQ * DV);
        memset(Mt, 0, sizeof(float) * BQ * BK);

        for (int r = 0; r < Qrows; ++r) {
            const char * pq = (const char *) q->data + (iq1 + r) * q->nb[1] + iq2 * q->nb[2] + iq3 * q->nb[3];
            memcpy(Qt + r * DK, pq, sizeof(float) * DK);
        }
        if (Qrows < BQ) {
            memset(Qt + Qrows * DK, 0, sizeof(float) * (BQ - Qrows) * DK);
        }
        // the key and value tiles are written whole for every block

        for (int64_t ic = 0; ic < n_kv; ic += BK) {
            const int kv_tile = (int) (n_kv - ic < BK ? n_kv - ic : BK);

            // positions that no row may see
            uint64_t live = 0;
            for (int j = 0; j < kv_tile; ++j) {
                cache_row[j] = rows ? (int64_t) rows[ic + j] : ic + j;
                if (cache_row[j] >= 0) {
                    // an entry past the cache would read outside the keys
                    DADE_ASSERT(cache_row[j] < k->ne[1] && cache_row[j] < v->ne[1]);
                    live |= (uint64_t) 1 << j;
                }
            }
            // rows that see none of the block's positions take no part: with
            // a mask each row's values go to the next free row of Mt
            int nt = 0;
            if (mask != NULL) {
                uint64_t seen = 0;
                for (int r = 0; r < Qrows; ++r) {
                    const dade_fp16_t * mp =
                        (const dade_fp16_t *) ((const char *) mask->data + (iq1 + r) * mask->nb[1] +
                                               (iq2 % mask->ne[2]) * mask->nb[2] + (iq3 % mask->ne[3]) * mask->nb[3]) +
                        ic;
                    const uint64_t sees = mask_tile_row(kv_tile, Mt + nt * BK, mp, slope) & live;
                    seen |= sees;
                    if (sees != 0) {
                        taken[nt++] = r;
                    }
                }
                live &= seen;
            }
            if (live == 0) {
                continue; // every row is masked over the whole block
            }
            // all rows (the rows past Qrows are zero and unmasked) or the
            // gathered ones
            const bool gathered = mask != NULL && nt < Qrows;
            if (!gathered) {
                // every row has its own row of Mt
                for (int r = 0; r < BQ; ++r) {
                    taken[r] = r;
                }
                nt = BQ;
            }

            // keys, transposed and widened; dead columns are zero
            const void * krows[BK];
            for (int j = 0; j < BK; ++j) {
                krows[j] = (live >> j) & 1 ? (const void *) (kbase + cache_row[j] * k->nb[1]) : NULL;
            }
            load_keys_t(KT, krows, DK, f16kv);

            // the gathered rows' queries and accumulators side by side
            const float * Qa = Qt;
            float *       Oa = Ot;
            if (gathered) {
                for (int i = 0; i < nt; ++i) {
                    memcpy(Qg + i * DK, Qt + taken[i] * DK, sizeof(float) * DK);
                    memcpy(Og + i * DV, Ot + taken[i] * DV, sizeof(float) * DV);
                }
                Qa = Qg;
                Oa = Og;
            }

            memset(St, 0, sizeof(float) * nt * BK);
            simd_gemm(St, Qa, KT, (int) DK, BK, nt);

            dade_ops_scale_row(nt * BK, St, St, sc.scale);
            if (sc.softcap != 0.0f) {
                for (int i = 0; i < nt * BK; ++i) {
                    St[i] = tanhf(St[i]);
                }
                dade_ops_scale_row(nt * BK, St, St, sc.softcap);
            }

            // rows past nt hold stale values that nothing reads
            fix_scores(St, mask != NULL ? Mt : NULL, ~live);

            for (int i = 0; i < nt; ++i) {
                const int   r    = taken[i];
                float *     srow = St + i * BK;
                const float mx   = max_f32(BK, srow);
                flagged[i]       = mx == -INFINITY;
                if (flagged[i]) {
                    continue;
                }
                const float Mnew = fmaxf(M[r], mx);
                if (Mnew > M[r]) {
                    const float ms = expf(M[r] - Mnew);
                    dade_ops_scale_row(DV, Oa + i * DV, Oa + i * DV, ms);
                    S[r] = S[r] * ms;
                }
                M[r]             = Mnew;
                const double sum = dade_vec_soft_max_f32(BK, srow, srow, Mnew);
                S[r]             = (float) ((double) S[r] + sum);
            }

            for (int j = 0; j < BK; ++j) {
                float * vrow = Vt + j * DV;
                if (!((live >> j) & 1)) {
                    memset(vrow, 0, sizeof(float) * DV);
                } else if (f16kv) {
                    dade_cpu_fp16_to_fp32((const dade_fp16_t *) (vbase + cache_row[j] * v->nb[1]), vrow, DV);
                } else {
                    memcpy(vrow, vbase + cache_row[j] * v->nb[1], sizeof(float) * DV);
                }
            }

            for (int i = 0; i < nt; ++i) {
                if (flagged[i]) {
                    memset(St + i * BK, 0, sizeof(float) * BK);
                }
            }

            simd_gemm(Oa, St, Vt, BK, (int) DV, nt);
            for (int i = 0; gathered && i < nt; ++i) {
                memcpy(Ot + taken[i] * DV, Og + i * DV, sizeof(float) * DV);
            }
        }

        if (sinks != NULL) {
            const float s = ((const float *) sinks->data)[iq2];
            for (int r = 0; r < Qrows; ++r) {
                add_sink(s, M[r], S[r], DV, Ot + r * DV);
            }
        }

        for (int r = 0; r < Qrows; ++r) {
            const float inv = S[r] == 0.0f ? 0.0f : 1.0f / S[r];
            dade_ops_scale_row(DV, Ot + r * DV, Ot + r * DV, inv);
            memcpy((char *) dst->data + ((iq3 * N + iq1 + r) * dst->ne[1] + iq2) * dst->nb[1], Ot + r * DV,
                   sizeof(float) * DV);
        }

        ir += Qrows;
    }
}

} // namespace dade::cpu::attn
