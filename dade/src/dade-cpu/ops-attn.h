// Kernels of the transformer path that turn scores into weights and apply
// activations: fused attention (row kernel, key split and tiled products),
// soft-max, gated linear units and the UNARY operator.
#pragma once

#include "ops.h"
#include "ops-attn-rows.h"

// ---------------------------------------------------------------------------
// Kernels
// ---------------------------------------------------------------------------

// FLASH_ATTN_EXT: soft-max attention of every query row over the key/value
// cache in one pass (online soft-max). Uses the pool barrier and the chunk
// counter; every thread of the pool must enter it.
void dade_compute_forward_flash_attn_ext(const struct dade_compute_params * params, struct dade_tensor * dst);
// FLASH_ATTN_EXT's row kernel, the computation of one chunk of rows: the
// flattened query rows [ir0, ir1) over cache positions (or entries of the
// row list) [ic_start, ic_end), written normalised into dst's rows; with
// partials, each row ir's record instead (M, S, then the DV unnormalised
// accumulator values) at partials + ir * partial_stride floats, dst left
// alone. Its scratch is thread ith's slice of the node's work buffer. The
// entry computes the rows with it where a single chunk covers them.
void dade_compute_forward_flash_attn_ext_f16_one_chunk(const struct dade_compute_params * params,
                                                       struct dade_tensor * dst, int ir0, int ir1, int64_t ic_start,
                                                       int64_t ic_end, float * partials, int64_t partial_stride);
// The node's work in about multiply-adds of a matrix product (the executor's
// unit of a task's worth), or -1 when its result depends on how many tasks
// compute it: the key split of long caches with few query rows merges one
// record per task. Every other road computes each query row whole on one task.
int64_t dade_ops_flash_attn_ext_work(const struct dade_tensor * dst);
// Whether the decode's key split of op on nth tasks (2 to DADE_CPU_SHARES)
// starts each task on the range of its thread's place
// (dade_cpu_thread_place), and then the first key rows that the task of
// place `place` reads of it, which lie in one run of bytes: those of its
// range's first positions, or of the first block it makes for the others
// where the mask leaves its range closed. False for other nodes and places.
// The executor's threads ask for them while they wait for the node, as for
// a product's weights (weights-ahead.h).
bool dade_flash_attn_reads_ahead(const struct dade_tensor * op, int nth);
bool dade_flash_attn_share_head(const struct dade_tensor * op, int nth, int place, const char ** from,
                                size_t * bytes);
// Query rows per head up to which a long cache takes the key split: a
// decoded token, or the few tokens of a draft's verification, which read
// the cache once for all their rows instead of once per row and head. The
// split's records then cover every row of every head.
constexpr int64_t DADE_FATTN_SPLIT_MAX_ROWS = 8;

#if defined(DADE_CHECKED_OBJECT) || DADE_HAS_OP_TOP_K_MASK // (declarations: no code of theirs)
// BLOCK_SCORES: a block-sparse attention's block scores (ops-attn-scores.cpp),
// and the work buffer it needs on n_threads threads.
void   dade_compute_forward_block_scores(const struct dade_compute_params * params, struct dade_tensor * dst);
size_t dade_ops_block_scores_work(const struct dade_tensor * dst, int n_threads);
#endif

// SOFT_MAX (scale, optional f16/f32 mask with ALiBi slopes, optional sinks)
// and its gradient SOFT_MAX_BACK.
void dade_compute_forward_soft_max(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_soft_max_ext_back(const struct dade_compute_params * params, struct dade_tensor * dst);

// GLU: activation of one operand times a gate, seven members.
void dade_compute_forward_glu(const struct dade_compute_params * params, struct dade_tensor * dst);

// UNARY: GELU, GELU_QUICK, SILU and GELU_ERF are computed here, every other
// member is handed to the executor's element-wise kernel of that name.
void dade_compute_forward_unary(const struct dade_compute_params * params, struct dade_tensor * dst);

namespace dade::cpu::attn {

// Tiled path of FLASH_ATTN_EXT (ops-attn-tiled.cpp); the caller has checked
// that it applies. Its work area holds tiled_scratch_floats(DK, DV) floats
// per thread. Query heads that read one key/value head through one mask
// plane with one slope go through a tile together, up to TILE_HEADS of them.
constexpr int     TILE_HEADS = 4;
constexpr int64_t tiled_scratch_floats(int64_t DK, int64_t DV) {
    return 64 * (TILE_HEADS + 1) * (DK + DV) + 4096 * (TILE_HEADS + 1) + 16;
}
// The flattened query rows [ir0, ir1), one head per tile.
void flash_attn_tiled(const struct dade_compute_params * params, struct dade_tensor * dst, int64_t ir0,
                      int64_t ir1);
// Whether the node's heads can share tiles, the number of such tiles (units)
// and unit u's computation, which returns the query rows it computed (rows
// times heads).
bool    tiled_takes_head_groups(const struct dade_tensor * dst);
int64_t tiled_head_group_units(const struct dade_tensor * dst);
int64_t flash_attn_tiled_head_group(const struct dade_compute_params * params, struct dade_tensor * dst,
                                    int64_t u);

// Work done by each strategy of FLASH_ATTN_EXT since the process started:
// query rows computed by the row kernel over the whole cache, query rows
// computed by the tiled path, and nodes computed by the key split. Read by
// tests (to show that a shape takes the path meant for it) and benchmarks.
struct path_counts {
    uint64_t row_rows;
    uint64_t tiled_rows;
    uint64_t split_nodes;
    uint64_t handed_blocks; // key split blocks whose key products another task made
};
path_counts paths_taken(void);

// ALiBi slope of head h for max_bias over n_head heads, as both attention
// kernels and the soft-max compute it.
struct alibi {
    uint32_t n_head_log2;
    float    m0;
    float    m1;
    float    max_bias;

    alibi(uint32_t n_head, float max_bias_);
    float slope(uint32_t h) const;
};

// Shape and stride preconditions of FLASH_ATTN_EXT shared by every strategy.
void check_shapes(const struct dade_tensor * dst);

// Extents of a FLASH_ATTN_EXT node: key and value row lengths, query rows
// per head, query heads, and the query heads (2) and sequences (3) that
// share one key (rk) or value (rv) head.
struct fattn_dims {
    int64_t DK, DV, N, neq2;
    int64_t rk2, rk3, rv2, rv3;
};
fattn_dims dims_of(const struct dade_tensor * dst);

// Scalar settings of a FLASH_ATTN_EXT node: the score scale (already divided
// by a non-zero softcap), the softcap and the heads' ALiBi slopes.
struct fattn_scores {
    float scale;
    float softcap;
    alibi ab;

    explicit fattn_scores(const struct dade_tensor * dst);

    // score of a position from its dot product and slope-weighted mask value
    float score(float dot, float mv) const {
        float s = dot * scale;
        if (softcap != 0.0f) {
            s = softcap * tanhf(s);
        }
        return s + mv;
    }
};

// Folds a per-head sink logit s into one row's online soft-max state: the
// running maximum M, the sum S and the DV accumulator values acc.
void add_sink(float s, float & M, float & S, int64_t DV, float * acc);

} // namespace dade::cpu::attn

// ---------------------------------------------------------------------------
// Activations of the GLU and UNARY kernels
// ---------------------------------------------------------------------------
//
// Scalar f32 forms, shared so that a GLU member and the UNARY member of the
// same activation round alike.

namespace dade::cpu::act {

constexpr float k_half        = 0.5f;
constexpr float k_sqrt_2_pi   = 0.7978846f;   // 0x3F4C422A
constexpr float k_gelu_coef_a = 0.044715f;    // 0x3D372713
constexpr float k_gelu_quick  = -1.702f;      // 0xBFD9DB23
constexpr float k_sqrt_1_2    = 0.70710677f;  // 0x3F3504F3
constexpr float k_gelu_lo     = dade_cpu_gelu_lo;
constexpr float k_gelu_hi     = dade_cpu_gelu_hi;

inline float gelu_tanh(float x) {
    const float a = x * k_half;
    const float c = fmaf(x * k_gelu_coef_a, x, 1.0f);
    const float t = tanhf((x * k_sqrt_2_pi) * c);
    return (t + 1.0f) * a;
}

inline float gelu_quick(float x) {
    return (1.0f / (expf(x * k_gelu_quick) + 1.0f)) * x;
}

inline float gelu_erf(float x) {
    return (x * k_half) * (erff(x * k_sqrt_1_2) + 1.0f);
}

inline float silu(float x) {
    return x / (expf(-x) + 1.0f);
}

// GELU of f32 rows: 0 at or below -10, x at or above 10, and the f16 GELU
// table between (NaN included: the entry of its rounded pattern).
inline float gelu_f32(float x) {
    return dade_cpu_gelu_f32(x);
}

} // namespace dade::cpu::act
