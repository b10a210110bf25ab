// The two layers of every MiniMax-H3 block: self-attention over the packed
// sequence (one fused QKV projection, per-head RMS norms of queries and
// keys, a rotary embedding on the first 2P dimensions of each head) and
// the gated SiLU feed-forward.
//
// Both cut their widest activation (the QKV output, the fc1 output) into
// token pieces when it would not fit the backend's largest buffer and the
// backend cannot take the whole one, with the fewest pieces that fit. The
// feed-forward uses the backend's fused gated SiLU where it may, unless
// ZORV_H3_NO_GLU is set (read once per process); both forms compute the
// same function.
#pragma once

#include "model/common/dade_block.h"

#include <array>
#include <cstdint>

namespace MiniMaxH3 {

// Tokens per piece for an activation `width` wide over x's tokens
// (extent 1), 0 meaning "no split".
int64_t tokens_per_piece(DADERunnerContext * ctx, dade_tensor * x, int64_t width);
// The same for a backend that can hold at most max_bytes in one buffer
// and rows of row_bytes: the fewest pieces of n that fit, as even as that
// count allows; 0 when one piece serves or no piece can.
int64_t tokens_per_piece_for(int64_t n, uint64_t row_bytes, uint64_t max_bytes);

// x [head_dim, heads, N, M] and the rotary table [2, 2, P, N] -> [head_dim,
// N, heads * M]: dimension j < P of a head turned with j + P by pair j's
// angle, the rest passed on.
dade_tensor * apply_partial_rope(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * rope);

class Attention : public DADEBlock {
  public:
    Attention(int64_t dim, int64_t heads, int64_t head_dim, float eps);
    // x [dim, N, M]; rope [2, 2, P, N] or null (no rotation).
    dade_tensor *                forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * rope);
    std::array<dade_tensor *, 3> project_qkv(DADERunnerContext * ctx, dade_tensor * x);
    std::array<dade_tensor *, 3> project_qkv_whole(DADERunnerContext * ctx, dade_tensor * x, bool contiguous);

    int64_t heads;
    int64_t head_dim;
    // The test's seam: a piece size used instead of the backend's answer
    // when positive.
    int64_t forced_piece = 0;
};

class MLP : public UnaryBlock {
  public:
    MLP(int64_t dim, int64_t ffn);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
    dade_tensor * forward_whole(DADERunnerContext * ctx, dade_tensor * x);
    // Whether ZORV_H3_NO_GLU was set when the first forward ran.
    static bool   no_glu();

    int64_t piece_width;
    int64_t forced_piece = 0;  // as in Attention
};

} // namespace MiniMaxH3
