// The low-rank effect of run-time LoRA pairs added into a linear layer's
// output rows on the CPU, as one graph node per layer: for each row x of
// the input, d = down · x (the rank-sized vector) and then y += up · d,
// each pair's strength folded into its up. The pairs of several files are
// stacked along the rank, so any number of files costs one pass over the
// rows. Both steps run across the rank or the outputs with a broadcast
// value of the other operand (x for down, d for up), over several rows at
// once: no serial chain of the rank's length, and each load of a factor
// serves every row of the block.
#pragma once

#include "dade.h"

#include <cstdint>
#include <vector>

namespace lora_rows {

// One file's pair for one layer: down (inputs, rank), up (rank, outputs),
// F32 or F16, and the pair's scale times the file's multiplier.
struct Pair {
    dade_tensor * down;
    dade_tensor * up;
    float         scale;
};

// At most this many pairs go into one node (its sources: y, x and a down
// and an up each).
constexpr size_t kMaxPairs = 3;

// The rank of the stacked factors is padded to a multiple of this with
// zero rows, so that the vector form always works on full groups.
constexpr int64_t kRankGroup = 8;

// Rows [0, rows) of x (K values each, row i at x + i · xs) and of y (N
// values each, at y + i · ys): y += upt' · (downt' · x). downt is down
// transposed (K rows of R values), upt up transposed and scaled (R rows of
// N values); d is scratch of kRowBlock · R values. R is a multiple of
// kRankGroup.
struct Rows {
    const float * x;
    int64_t       xs;
    float *       y;
    int64_t       ys;
    int64_t       rows;
    int64_t       K, N, R;
    const float * downt;
    const float * upt;
    float *       d;
};

// Rows taken together by the vector form: each load of a factor serves
// all of them.
constexpr int kRowBlock = 6;

void add_rows_portable(const Rows & r);
void add_rows_avx2(const Rows & r);
// the vector form where the CPU runs it, else the portable one
void add_rows(const Rows & r);

// Whether the rows of y = linear(x, w) can take pairs through
// add_low_rank: F32 rows of x and y over the same batch.
bool fits(const dade_tensor * x, const dade_tensor * y);

// y with every pair's effect added in place (one node per kMaxPairs
// pairs; 2-D F32 or F16 factors whose shapes fit); the node runs on the
// CPU backend only.
dade_tensor * add_low_rank(dade_context * ctx, dade_tensor * y, dade_tensor * x, const std::vector<Pair> & pairs);

}  // namespace lora_rows
