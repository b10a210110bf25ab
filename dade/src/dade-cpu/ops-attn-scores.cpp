// BLOCK_SCORES: the block scores with which a block-sparse attention picks
// the key blocks each query token keeps (see dade_block_scores): per block
// of positions, token and head, the largest q . k + mask over the positions
// the token sees.
//
// The one idea: the scores are the tiled attention's products without its
// soft-max. Tokens go in groups whose query rows form one packed matrix,
// positions in tiles of 64 whose key rows are widened and transposed once
// per group (load_keys_t), and each tile that some token of the group sees
// is one product of the group's rows with it (simd_gemm). A tile no token
// of the group sees costs no product, so a causal mask halves the work that
// a product over every position would take, and no score matrix is stored.

#include "ops-attn.h"

#include <algorithm>

namespace {

using namespace dade::cpu::attn;

// Tokens per group: from 16 (16 tokens of 4 heads fill a 64-row tile) to
// 64, as many as leave each thread two groups or more. Every key tile is
// widened and transposed once per group, so longer groups take fewer of
// them (a 512-token micro-batch on 4 threads: a quarter); each score is one
// chain of multiply-adds whatever the group, so the group length does not
// change a bit.
constexpr int64_t MIN_GROUP_TOKENS = 16;
constexpr int64_t MAX_GROUP_TOKENS = 64;

int64_t group_tokens(int64_t T, int n_threads) {
    const int64_t g = T / (2 * (int64_t) n_threads) / MIN_GROUP_TOKENS * MIN_GROUP_TOKENS;
    return std::clamp(g, MIN_GROUP_TOKENS, MAX_GROUP_TOKENS);
}

// Floats of one thread's scratch: the transposed key tile and the scores.
int64_t scores_scratch_floats(int64_t D, int64_t H) {
    return D * TILE_KV + MAX_GROUP_TOKENS * H * TILE_KV + DADE_OPS_SLICE_PAD;
}

} // namespace

size_t dade_ops_block_scores_work(const struct dade_tensor * dst, int n_threads) {
    const struct dade_tensor * q = dst->src[0];
    return sizeof(float) * (size_t) n_threads * (size_t) scores_scratch_floats(q->ne[0], q->ne[1]);
}

void dade_compute_forward_block_scores(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * q     = dst->src[0];
    const struct dade_tensor * k     = dst->src[1];
    const struct dade_tensor * slots = dst->src[2];
    const struct dade_tensor * mask  = dst->src[3];
    const int32_t              block = dade_get_op_params_i32(dst, 0);

    const int64_t D = q->ne[0], H = q->ne[1], T = q->ne[2];
    const int64_t P = slots->ne[0], NB = dst->ne[0], N = k->ne[1];
    // the extents every read below relies on (the constructor's checks)
    DADE_ASSERT(block > 0 && NB * block == P && dst->ne[1] == H && dst->ne[2] == T);
    DADE_ASSERT(dst->nb[0] == sizeof(float) && dade_is_contiguous(dst));
    DADE_ASSERT(q->nb[1] == (size_t) D * sizeof(float) && q->nb[2] == (size_t) H * q->nb[1]);
    DADE_ASSERT(k->type == DADE_TYPE_F16 || k->type == DADE_TYPE_F32);
    DADE_ASSERT(mask->ne[0] == P && mask->ne[1] == T && mask->nb[0] == sizeof(float));
    DADE_ASSERT(params->wdata != NULL && params->wsize >= dade_ops_block_scores_work(dst, params->nth));

    const bool      f16   = k->type == DADE_TYPE_F16;
    const int32_t * slot  = (const int32_t *) slots->data;
    float *         KT    = (float *) params->wdata + (int64_t) params->ith * scores_scratch_floats(D, H);
    float *         C     = KT + D * TILE_KV;
    float *         out   = (float *) dst->data;
    const int64_t   GT    = group_tokens(T, params->nth);
    const int64_t   n_grp = (T + GT - 1) / GT;

    // groups interleaved over the threads: a causal mask gives later groups
    // more tiles, and neighbours differ by little
    for (int64_t g = params->ith; g < n_grp; g += params->nth) {
        const int64_t t0 = g * GT, t1 = std::min(T, t0 + GT);
        const int     M  = (int) ((t1 - t0) * H);
        std::fill(out + t0 * H * NB, out + t1 * H * NB, -INFINITY);
        const float * A = (const float *) ((const char *) q->data + t0 * q->nb[2]);
        for (int64_t x0 = 0; x0 < P; x0 += TILE_KV) {
            const int n = (int) std::min<int64_t>(TILE_KV, P - x0);
            // the tile's positions some token of the group sees and a key
            // row holds: the largest mask value over the group's tokens
            // first, one pass of maxima over each mask row (a NaN value
            // leaves a position unseen, which adds no score either way)
            float top[TILE_KV];
            std::fill(top, top + n, -INFINITY);
            for (int64_t t = t0; t < t1; ++t) {
                const float * m = (const float *) ((const char *) mask->data + t * mask->nb[1]) + x0;
                for (int j = 0; j < n; ++j) {
                    top[j] = m[j] > top[j] ? m[j] : top[j];
                }
            }
            uint64_t seen = 0;
            for (int j = 0; j < n; ++j) {
                seen |= (uint64_t) (top[j] != -INFINITY) << j;
            }
            const void * rows[TILE_KV] = {};
            for (uint64_t b = seen; b != 0; b &= b - 1) {
                const int     j = __builtin_ctzll(b);
                const int32_t r = slot[x0 + j];
                if (r >= 0 && r < N) {
                    rows[j] = (const char *) k->data + r * k->nb[1];
                } else {
                    seen &= ~((uint64_t) 1 << j);
                }
            }
            if (seen == 0) {
                continue;
            }
            load_keys_t(KT, rows, D, f16);
            std::fill(C, C + (int64_t) M * TILE_KV, 0.0f);
            simd_gemm(C, A, KT, (int) D, TILE_KV, M);
            // Each row's scores plus its mask, a run of whole vectors; a
            // position the token does not see gets -inf (or NaN from an
            // infinite product) and one no key row holds -inf, neither of
            // which a maximum that ignores NaN takes. Then the maximum of
            // each block's part of the tile.
            const uint64_t every = n == 64 ? ~(uint64_t) 0 : ((uint64_t) 1 << n) - 1;
            for (int64_t t = t0; t < t1; ++t) {
                const float * m = (const float *) ((const char *) mask->data + t * mask->nb[1]) + x0;
                for (int64_t h = 0; h < H; ++h) {
                    float * c = C + ((t - t0) * H + h) * TILE_KV;
                    float * o = out + (t * H + h) * NB;
                    add_mask_f32(n, c, m, 1.0f);
                    for (uint64_t b = every & ~seen; b != 0; b &= b - 1) {
                        c[__builtin_ctzll(b)] = -INFINITY;
                    }
                    for (int j = 0; j < n;) {
                        const int64_t bi = (x0 + j) / block;
                        const int     e  = (int) std::min<int64_t>(n, (bi + 1) * block - x0);
                        const float   s  = max_f32(e - j, c + j);
                        o[bi]            = s > o[bi] ? s : o[bi];
                        j                = e;
                    }
                }
            }
        }
    }
}
