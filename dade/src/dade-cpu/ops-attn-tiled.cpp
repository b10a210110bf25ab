// Tiled path of fused attention: up to 64 query rows of one sequence, for
// one head or for the few heads that read the same key/value head through
// the same mask row, against blocks of 64 cache positions, as dense block
// products with a per-row online soft-max.
//
// The heads of such a group share everything but their queries: a block's
// keys are widened and transposed once, its values widened once and its mask
// rows read once for all of them, and the rows of all the heads stand one
// head under the other in one taller tile, so that each of the block's two
// products runs once for the whole group.
//
// A block's products take only the rows of the tile that see one of its
// positions. Under a causal mask every row of a tile sees the first block
// of its diagonal, so all take part; under a block selection (each row
// keeps a few blocks of its own) most rows of a tile see none of a block's
// positions, and the block's products shrink to the rows that keep it,
// gathered, for every head of the group, into a smaller tile. Each element
// of a product is one chain of fused multiply-adds whatever the other rows,
// and each head's soft-max steps are its own, so a row's result does not
// depend on which rows were gathered beside it or which heads share its
// tile.
//
// Positions that no row of the tile may see (masked to -INFINITY for every
// row, or a negative entry of the row list) are never loaded: their key
// columns and value rows are zero and their scores -INFINITY. Masked scores
// are set to -INFINITY rather than summed with the mask. So an unused cache
// slot holding NaN or infinities changes nothing, and a negative row-list
// entry is skipped as the row kernel skips it.

#include "ops-attn.h"
#include "vec.h"

#include <algorithm>
#include <cmath>

namespace dade::cpu::attn {

namespace {

constexpr int BQ = TILE_Q;
constexpr int BK = TILE_KV;
static_assert(BQ == 64 && BK == 64, "block_steps takes rows of 64 scores and a mask tile of 64 rows");

// One thread's work area (tiled_scratch_floats floats).
struct tile_area {
    float * Qt; // TILE_HEADS x BQ rows of DK: the heads' queries
    float * Ot; // TILE_HEADS x BQ rows of DV: their output accumulators
    float * St; // TILE_HEADS x BQ rows of BK scores, then probabilities
    float * Mt; // BQ x BK slope-weighted mask values
    float * Vt; // BK rows of DV
    float * KT; // DK rows of BK: keys, transposed

    tile_area(float * base, int64_t DK, int64_t DV) {
        Qt = base;
        Ot = Qt + TILE_HEADS * BQ * DK;
        St = Ot + TILE_HEADS * BQ * DV;
        Mt = St + TILE_HEADS * BQ * BK;
        Vt = Mt + BQ * BK;
        KT = Vt + BK * DV;
    }
};

// Query rows [row, row + rows) of one head of sequence iq3: one tile of the
// tall tile.
struct tile_unit {
    int64_t head;
    int64_t row;
    int     rows;
};

// Query tiles taken through the cache together where no mask tells their
// rows apart: a block's keys are transposed and its values widened once for
// all of them (four: a quarter of the transposes and widening of one tile
// at a time, where two left half).
constexpr int QUERY_TILES = 4;
static_assert(QUERY_TILES <= TILE_HEADS, "the work area holds TILE_HEADS tiles");

// The g units of sequence iq3, all reading one key/value head with one
// slope: either heads of one group over the same query rows, through one
// mask plane where there is a mask, or query tiles of one head without a
// mask.
void tile_rows(const struct dade_tensor * dst, const fattn_scores & sc, const tile_area & a, int64_t iq3,
               const tile_unit * units, int g) {
    const struct dade_tensor * q       = dst->src[0];
    const struct dade_tensor * k       = dst->src[1];
    const struct dade_tensor * v       = dst->src[2];
    const struct dade_tensor * mask    = dst->src[3];
    const struct dade_tensor * sinks   = dst->src[4];
    const struct dade_tensor * kv_rows = dst->src[5];

    const auto [DK, DV, N, neq2, rk2, rk3, rv2, rv3] = dims_of(dst);
    (void) neq2;
    const int64_t n_kv  = kv_rows ? kv_rows->ne[0] : k->ne[1];
    const bool    f16kv = k->type == DADE_TYPE_F16;

    // a mask's rows are those of the units' shared query rows
    const int64_t h0 = units[0].head, iq1 = units[0].row;
    const int     Qrows = units[0].rows;
    DADE_ASSERT(mask == NULL || g == 1 || units[g - 1].row == iq1);

    const float     slope = sc.ab.slope((uint32_t) h0);
    // a positive slope of at most 1 keeps -INFINITY and never makes it of a
    // number (0 would turn -INFINITY into NaN, which counts as open)
    const bool      slope_keeps_closed = slope > 0.0f && std::isfinite(slope) && slope <= 1.0f;
    const int32_t * rows  = kv_rows ? (const int32_t *) ((const char *) kv_rows->data + iq3 * kv_rows->nb[1]) : NULL;

    const int64_t ik2 = h0 / rk2, ik3 = iq3 / rk3;
    const int64_t iv2 = h0 / rv2, iv3 = iq3 / rv3;
    const char *  kbase = (const char *) k->data + ik2 * k->nb[2] + ik3 * k->nb[3];
    const char *  vbase = (const char *) v->data + iv2 * v->nb[2] + iv3 * v->nb[3];

    float   M[TILE_HEADS][BQ];
    float   S[TILE_HEADS][BQ];
    // by row of a block's products: whether all its scores are -INFINITY,
    // and where its query, accumulator and scores are
    bool          flagged[TILE_HEADS * BQ];
    const float * qrow[TILE_HEADS * BQ];
    float *       orow[TILE_HEADS * BQ];
    float *       srow[TILE_HEADS * BQ];
    int64_t cache_row[BK];
    int     taken[BQ]; // the rows that see one of a block's positions, in order

    for (int h = 0; h < g; ++h) {
        for (int r = 0; r < BQ; ++r) {
            M[h][r] = -INFINITY;
            S[h][r] = 0.0f;
        }
        const tile_unit & u  = units[h];
        float *           Qh = a.Qt + h * BQ * DK;
        for (int r = 0; r < u.rows; ++r) {
            const char * pq = (const char *) q->data + (u.row + r) * q->nb[1] + u.head * q->nb[2] + iq3 * q->nb[3];
            memcpy(Qh + r * DK, pq, sizeof(float) * DK);
        }
        if (u.rows < BQ) {
            memset(Qh + u.rows * DK, 0, sizeof(float) * (BQ - u.rows) * DK);
        }
    }
    memset(a.Ot, 0, sizeof(float) * g * BQ * DV);
    memset(a.Mt, 0, sizeof(float) * BQ * BK);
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
                                           (h0 % mask->ne[2]) * mask->nb[2] + (iq3 % mask->ne[3]) * mask->nb[3]) +
                    ic;
                if (ic + 2 * BK <= n_kv) {
                    // the next block's mask row, two lines, requested while
                    // this block's products run: consecutive rows lie a
                    // whole mask row apart, too far for the processor to
                    // guess
                    __builtin_prefetch(mp + BK, 0, 3);
                    __builtin_prefetch(mp + BK + 32, 0, 3);
                }
                // a row closed over the whole block takes no part and its
                // values are not widened: the common case under a block
                // selection
                if (slope_keeps_closed && mask_row_closed(kv_tile, mp)) {
                    continue;
                }
                const uint64_t sees = mask_tile_row(kv_tile, a.Mt + nt * BK, mp, slope) & live;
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

        // keys, transposed and widened, and values widened; dead columns
        // and rows are zero
        const void * krows[BK];
        for (int j = 0; j < BK; ++j) {
            krows[j] = (live >> j) & 1 ? (const void *) (kbase + cache_row[j] * k->nb[1]) : NULL;
        }
        load_keys_t(a.KT, krows, DK, f16kv);
        for (int j = 0; j < BK; ++j) {
            float * vrow = a.Vt + j * DV;
            if (!((live >> j) & 1)) {
                memset(vrow, 0, sizeof(float) * DV);
            } else if (f16kv) {
                dade_cpu_fp16_to_fp32((const dade_fp16_t *) (vbase + cache_row[j] * v->nb[1]), vrow, DV);
            } else {
                memcpy(vrow, vbase + cache_row[j] * v->nb[1], sizeof(float) * DV);
            }
        }

        // head h's rows are rows h * nt .. h * nt + nt - 1 of the tall tile,
        // whose queries and accumulators stay where they are in Qt and Ot
        const int tall = g * nt;
        for (int h = 0; h < g; ++h) {
            for (int i = 0; i < nt; ++i) {
                const int t = h * nt + i;
                qrow[t]     = a.Qt + (h * BQ + taken[i]) * DK;
                orow[t]     = a.Ot + (h * BQ + taken[i]) * DV;
                srow[t]     = a.St + t * BK;
            }
        }

        simd_gemm_rows(srow, qrow, a.KT, (int) DK, BK, tall, true);

        // a block whose rows are not gathered and that no cap touches (every
        // block of a causal prompt) takes its soft-max steps, the mask's and
        // the dead columns' fixes among them, in one pass over each row:
        // row t's running maximum and sum are M's and S's element t, its
        // mask row Mt's row t mod 64 (nt is 64)
        const bool plain = !gathered && sc.softcap == 0.0f;
        if (!plain || !block_steps(tall, a.St, sc.scale, &M[0][0], &S[0][0], orow, DV, flagged,
                                   mask != NULL ? a.Mt : NULL, ~live)) {
            dade_ops_scale_row(tall * BK, a.St, a.St, sc.scale);
            if (sc.softcap != 0.0f) {
                for (int i = 0; i < tall * BK; ++i) {
                    a.St[i] = tanhf(a.St[i]);
                }
                dade_ops_scale_row(tall * BK, a.St, a.St, sc.softcap);
            }

            // without a mask, a block whose columns are all live has nothing to
            // fix (the pass would store every score back as it is)
            if (mask != NULL || ~live != 0) {
                for (int h = 0; h < g; ++h) {
                    // the heads share the mask rows
                    fix_scores(a.St + h * nt * BK, mask != NULL ? a.Mt : NULL, ~live, nt);
                }
            }

            for (int h = 0; h < g; ++h) {
                for (int i = 0; i < nt; ++i) {
                    const int   t  = h * nt + i;
                    const int   r  = taken[i];
                    const float mx = max_f32(BK, srow[t]);
                    flagged[t]     = mx == -INFINITY;
                    if (flagged[t]) {
                        continue;
                    }
                    const float Mnew = fmaxf(M[h][r], mx);
                    if (Mnew > M[h][r]) {
                        const float ms = expf(M[h][r] - Mnew);
                        dade_ops_scale_row(DV, orow[t], orow[t], ms);
                        S[h][r] = S[h][r] * ms;
                    }
                    M[h][r]          = Mnew;
                    const double sum = dade_vec_soft_max_f32(BK, srow[t], srow[t], Mnew);
                    S[h][r]          = (float) ((double) S[h][r] + sum);
                }
            }
        }

        for (int t = 0; t < tall; ++t) {
            if (flagged[t]) {
                memset(srow[t], 0, sizeof(float) * BK);
            }
        }

        simd_gemm_rows(orow, srow, a.Vt, BK, (int) DV, tall);
    }

    for (int h = 0; h < g; ++h) {
        const tile_unit & u  = units[h];
        float *           Oh = a.Ot + h * BQ * DV;
        if (sinks != NULL) {
            const float s = ((const float *) sinks->data)[u.head];
            for (int r = 0; r < u.rows; ++r) {
                add_sink(s, M[h][r], S[h][r], DV, Oh + r * DV);
            }
        }
        for (int r = 0; r < u.rows; ++r) {
            const float inv = S[h][r] == 0.0f ? 0.0f : 1.0f / S[h][r];
            dade_ops_scale_row(DV, Oh + r * DV, Oh + r * DV, inv);
            memcpy((char *) dst->data + ((iq3 * N + u.row + r) * dst->ne[1] + u.head) * dst->nb[1], Oh + r * DV,
                   sizeof(float) * DV);
        }
    }
}

// The query heads that read key/value head kh, in groups of at most
// TILE_HEADS: the number of groups per key/value head.
int64_t groups_per_kv_head(int64_t rk2) {
    return (rk2 + TILE_HEADS - 1) / TILE_HEADS;
}

} // namespace

void flash_attn_tiled(const struct dade_compute_params * params, struct dade_tensor * dst, int64_t ir0,
                      int64_t ir1) {
    check_shapes(dst);
    DADE_ASSERT(dst->src[1]->type == dst->src[2]->type);

    const auto [DK, DV, N, neq2, rk2, rk3, rv2, rv3] = dims_of(dst);
    const fattn_scores sc(dst);
    const tile_area    a((float *) params->wdata + (int64_t) params->ith * tiled_scratch_floats(DK, DV), DK, DV);

    int64_t ir = ir0;
    while (ir < ir1) {
        const int64_t iq3 = ir / (neq2 * N);
        const int64_t iq2 = (ir - iq3 * neq2 * N) / N;
        const int64_t iq1 = (ir - iq3 * neq2 * N) % N;

        int64_t tile_rows_left = (ir1 - ir) < (N - iq1) ? (ir1 - ir) : (N - iq1);
        DADE_ASSERT(tile_rows_left > 0);
        // the head's next tiles of this range beside the first where no
        // mask row tells them apart
        tile_unit units[QUERY_TILES];
        int       g   = 0;
        int64_t   row = iq1;
        do {
            const int rows = (int) (tile_rows_left < BQ ? tile_rows_left : BQ);
            units[g++]     = { iq2, row, rows };
            row += rows;
            ir += rows;
            tile_rows_left -= rows;
        } while (dst->src[3] == NULL && g < QUERY_TILES && tile_rows_left > 0);
        tile_rows(dst, sc, a, iq3, units, g);
    }
}

bool tiled_takes_head_groups(const struct dade_tensor * dst) {
    const struct dade_tensor * mask = dst->src[3];
    const auto [DK, DV, N, neq2, rk2, rk3, rv2, rv3] = dims_of(dst);
    (void) DK;
    (void) DV;
    (void) N;
    (void) neq2;
    const fattn_scores sc(dst);
    // one slope for every head: no ALiBi
    return rk2 > 1 && rk2 == rv2 && rk3 == rv3 && (mask == NULL || mask->ne[2] == 1) && sc.ab.max_bias == 0.0f;
}

int64_t tiled_head_group_units(const struct dade_tensor * dst) {
    const auto [DK, DV, N, neq2, rk2, rk3, rv2, rv3] = dims_of(dst);
    return dst->src[0]->ne[3] * (neq2 / rk2) * groups_per_kv_head(rk2) * ((N + BQ - 1) / BQ);
}

int64_t flash_attn_tiled_head_group(const struct dade_compute_params * params, struct dade_tensor * dst,
                                    int64_t u) {
    const auto [DK, DV, N, neq2, rk2, rk3, rv2, rv3] = dims_of(dst);
    const fattn_scores sc(dst);
    const tile_area    a((float *) params->wdata + (int64_t) params->ith * tiled_scratch_floats(DK, DV), DK, DV);

    // the last tiles first: under a causal mask they see the most positions,
    // and the tasks that take the small ones last even out
    const int64_t n_tiles = (N + BQ - 1) / BQ;
    const int64_t n_sub   = groups_per_kv_head(rk2);
    const int64_t tile    = n_tiles - 1 - u % n_tiles;
    const int64_t sub     = u / n_tiles % n_sub;
    const int64_t kh      = u / (n_tiles * n_sub) % (neq2 / rk2);
    const int64_t iq3     = u / (n_tiles * n_sub * (neq2 / rk2));
    const int64_t h0      = kh * rk2 + sub * TILE_HEADS;
    const int     g       = (int) std::min<int64_t>(TILE_HEADS, (kh + 1) * rk2 - h0);
    const int64_t iq1     = tile * BQ;
    const int     Qrows   = (int) std::min<int64_t>(BQ, N - iq1);
    tile_unit     units[TILE_HEADS];
    for (int h = 0; h < g; ++h) {
        units[h] = { h0 + h, iq1, Qrows };
    }
    tile_rows(dst, sc, a, iq3, units, g);
    return (int64_t) Qrows * g;
}

} // namespace dade::cpu::attn
